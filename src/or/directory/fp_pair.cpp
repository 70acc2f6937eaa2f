/*
 * Maps an ordered pair of digests to a caller's pointer by joining a hash table of entries to the
 * shared map_ops template. The table gets its hash and equality functions from here, and
 * fp_pair_keys tells the template how to place a key in an entry. The public functions forward to
 * that template, and the by-digests variants first build a pair on the stack. Iterators point at
 * the link holding an entry, so reading one takes two dereferences.
 */
#define MAPS_PRIVATE
#include "or/directory/fp_pair.h"

#include <cstring>

#include "common/di_ops.h"
#include "common/maps.h"
#include "common/util.h"

struct fp_pair_map_entry_t {
    HT_ENTRY(fp_pair_map_entry_t) node;
    void *val;
    fp_pair_t key;
};

static unsigned fp_pair_map_entry_hash(const fp_pair_map_entry_t *e)
{
    // Hashes the raw bytes of the whole pair, so equal keys must match in every byte of the
    // struct, and the 64-bit result is cut to unsigned.
    return (unsigned)siphash24g(&e->key, sizeof(fp_pair_t));
}

static int fp_pair_map_entries_eq(const fp_pair_map_entry_t *a, const fp_pair_map_entry_t *b)
{
    return mox_memeq(&a->key, &b->key, sizeof(fp_pair_t));
}

using fp_pair_map_impl = ht_table<fp_pair_map_entry_t, &fp_pair_map_entry_t::node,
                                  fp_pair_map_entry_hash, fp_pair_map_entries_eq>;

struct fp_pair_map_t {
    fp_pair_map_impl head;
};

namespace
{

/* The key is stored by value, so there is nothing to release. */
struct fp_pair_keys {
    using entry = fp_pair_map_entry_t;
    using key = fp_pair_t;
    // Fills in the key alone, so hashing and comparing a search entry must not read its val or
    // node.
    static void point_search_at(entry *search, const fp_pair_t *k)
    {
        memcpy(&search->key, k, sizeof(fp_pair_t));
    }
    static void copy_in(entry *e, const fp_pair_t *k) { memcpy(&e->key, k, sizeof(fp_pair_t)); }
    static void release(entry *) {}
};

using fp_pair_ops = map_ops<fp_pair_map_t, fp_pair_keys>;

/* The pair of two digests given apart. */
fp_pair_t fp_pair_of(const char *first, const char *second)
{
    mox_assert(first);
    mox_assert(second);
    fp_pair_t k;
    memcpy(k.first, first, DIGEST_LEN);
    memcpy(k.second, second, DIGEST_LEN);
    return k;
}

} // namespace

fp_pair_map_t *fp_pair_map_new(void)
{
    return fp_pair_ops::make();
}

void *fp_pair_map_set(fp_pair_map_t *map, const fp_pair_t *key, void *val)
{
    return fp_pair_ops::set(map, key, val);
}

void *fp_pair_map_set_by_digests(fp_pair_map_t *map, const char *first, const char *second,
                                 void *val)
{
    // A stack pair is enough here because the entry keeps its own copy of the key bytes.
    const fp_pair_t k = fp_pair_of(first, second);
    return fp_pair_ops::set(map, &k, val);
}

void *fp_pair_map_get(const fp_pair_map_t *map, const fp_pair_t *key)
{
    return fp_pair_ops::get(map, key);
}

void *fp_pair_map_get_by_digests(const fp_pair_map_t *map, const char *first, const char *second)
{
    const fp_pair_t k = fp_pair_of(first, second);
    return fp_pair_ops::get(map, &k);
}

void *fp_pair_map_remove(fp_pair_map_t *map, const fp_pair_t *key)
{
    return fp_pair_ops::remove(map, key);
}

void fp_pair_map_free_(fp_pair_map_t *map, void (*free_val)(void *))
{
    fp_pair_ops::free_map(map, free_val);
}

int fp_pair_map_isempty(const fp_pair_map_t *map)
{
    return fp_pair_ops::isempty(map);
}

int fp_pair_map_size(const fp_pair_map_t *map)
{
    return fp_pair_ops::size(map);
}

void fp_pair_map_assert_ok(const fp_pair_map_t *map)
{
    fp_pair_ops::assert_ok(map);
}

fp_pair_map_iter_t *fp_pair_map_iter_init(fp_pair_map_t *map)
{
    return fp_pair_ops::iter_init(map);
}

fp_pair_map_iter_t *fp_pair_map_iter_next(fp_pair_map_t *map, fp_pair_map_iter_t *iter)
{
    return fp_pair_ops::iter_next(map, iter);
}

fp_pair_map_iter_t *fp_pair_map_iter_next_rmv(fp_pair_map_t *map, fp_pair_map_iter_t *iter)
{
    return fp_pair_ops::iter_next_rmv(map, iter);
}

void fp_pair_map_iter_get(fp_pair_map_iter_t *iter, fp_pair_t *key_out, void **val_out)
{
    mox_assert(iter);
    // The end iterator is null and has no entry to read, so callers test fp_pair_map_iter_done
    // first.
    mox_assert(*iter);
    if (key_out)
        memcpy(key_out, &(*iter)->key, sizeof(fp_pair_t));
    if (val_out)
        *val_out = (*iter)->val;
}

int fp_pair_map_iter_done(fp_pair_map_iter_t *iter)
{
    return iter == nullptr;
}
