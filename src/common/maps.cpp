/*
 * Provides three hash maps with pointer values, plus a Bloom filter of digests, behind plain
 * functions. Each public map function forwards to a map_ops instance, and a small key policy tells
 * that shared code how a key is stored and released. The hash and equality functions here are the
 * ones the table types name as template arguments, so each pair must agree on which key bytes
 * count. MAPS_PRIVATE has to be defined before the header is included, since it exposes the entry
 * layouts and map_ops. The filter is separate from the maps: adding and testing both derive the
 * same bit positions from one hash.
 */
#define MAPS_PRIVATE
#include "common/maps.h"
#include "common/di_ops.h"
#include "common/util.h"
#include "common/util_string.h"

#include <cstring>

// Covers the characters before the terminator and keeps the low bits of the hash. Strings that
// strmap_entries_eq calls equal must hash alike, or a lookup would miss them.
unsigned strmap_entry_hash(const strmap_entry_t *e)
{
    return (unsigned)siphash24g(e->key, strlen(e->key));
}

// Case matters here: "Exit" and "exit" are two keys unless both go through the _lc functions.
int strmap_entries_eq(const strmap_entry_t *a, const strmap_entry_t *b)
{
    return !strcmp(a->key, b->key);
}

unsigned digestmap_entry_hash(const digestmap_entry_t *e)
{
    // A digest is raw bytes that may include zeros, so the length is fixed rather than found with
    // strlen.
    return (unsigned)siphash24g(e->key, MAP_DIGEST_LEN);
}

int digestmap_entries_eq(const digestmap_entry_t *a, const digestmap_entry_t *b)
{
    return mox_memeq(a->key, b->key, MAP_DIGEST_LEN);
}

unsigned digest256map_entry_hash(const digest256map_entry_t *e)
{
    return (unsigned)siphash24g(e->key, MAP_DIGEST256_LEN);
}

int digest256map_entries_eq(const digest256map_entry_t *a, const digest256map_entry_t *b)
{
    return mox_memeq(a->key, b->key, MAP_DIGEST256_LEN);
}

namespace
{

/* What differs between the three maps: how a key gets into an entry and out again. */
struct str_keys {
    using entry = strmap_entry_t;
    using key = char;
    static void point_search_at(entry *search, const char *k)
    {
        // Borrows the caller's string, which spares an allocation per lookup. The const_cast is
        // needed only because the field is also used for owned keys; a search entry must never be
        // passed to release.
        search->key = const_cast<char *>(k);
    }
    // The entry gets its own duplicate, so the caller may free or change its string right after a
    // set.
    static void copy_in(entry *e, const char *k) { e->key = mox_strdup(k); }
    static void release(entry *e) { mox_free(e->key); }
    static const char *key_of(const entry *e) { return e->key; }
};
// The key bytes live inside the entry, so they are freed with it and release has nothing to do.
// Each copy reads 20 bytes, which the caller must supply.
struct digest_keys {
    using entry = digestmap_entry_t;
    using key = char;
    static void point_search_at(entry *search, const char *k)
    {
        memcpy(search->key, k, MAP_DIGEST_LEN);
    }
    static void copy_in(entry *e, const char *k) { memcpy(e->key, k, MAP_DIGEST_LEN); }
    static void release(entry *) {}
    static const char *key_of(const entry *e) { return e->key; }
};
// As digest_keys, but with 32 unsigned bytes per key.
struct digest256_keys {
    using entry = digest256map_entry_t;
    using key = uint8_t;
    static void point_search_at(entry *search, const uint8_t *k)
    {
        memcpy(search->key, k, MAP_DIGEST256_LEN);
    }
    static void copy_in(entry *e, const uint8_t *k) { memcpy(e->key, k, MAP_DIGEST256_LEN); }
    static void release(entry *) {}
    static const uint8_t *key_of(const entry *e) { return e->key; }
};

using str_ops = map_ops<strmap_t, str_keys>;
using digest_ops = map_ops<digestmap_t, digest_keys>;
using digest256_ops = map_ops<digest256map_t, digest256_keys>;

} // namespace

/* strmap_t */

strmap_t *strmap_new(void)
{
    return str_ops::make();
}
void *strmap_get(const strmap_t *map, const char *key)
{
    return str_ops::get(map, key);
}
void *strmap_set(strmap_t *map, const char *key, void *val)
{
    return str_ops::set(map, key, val);
}
void *strmap_remove(strmap_t *map, const char *key)
{
    return str_ops::remove(map, key);
}

// Finds only keys stored in lower case: an entry stored as "Foo" by strmap_set is missed, because
// the search is for "foo".
void *strmap_get_lc(const strmap_t *map, const char *key)
{
    // Checked here because the key is duplicated before strmap_get can make its own check.
    mox_assert(key);
    char *lc = mox_strdup(key);
    mox_strlower(lc);
    void *v = strmap_get(map, lc);
    mox_free(lc);
    return v;
}

// "Foo" and "FOO" share the entry "foo", so the second call returns the first one's value.
void *strmap_set_lc(strmap_t *map, const char *key, void *val)
{
    mox_assert(key);
    char *lc = mox_strdup(key);
    mox_strlower(lc);
    void *v = strmap_set(map, lc, val);
    // The temporary can go because a newly made entry holds its own duplicate of the key.
    mox_free(lc);
    return v;
}

void *strmap_remove_lc(strmap_t *map, const char *key)
{
    mox_assert(key);
    char *lc = mox_strdup(key);
    mox_strlower(lc);
    void *v = strmap_remove(map, lc);
    mox_free(lc);
    return v;
}

int strmap_size(const strmap_t *map)
{
    return str_ops::size(map);
}
int strmap_isempty(const strmap_t *map)
{
    return str_ops::isempty(map);
}
void strmap_assert_ok(const strmap_t *map)
{
    str_ops::assert_ok(map);
}
void strmap_free_(strmap_t *map, void (*free_val)(void *))
{
    str_ops::free_map(map, free_val);
}
strmap_iter_t *strmap_iter_init(strmap_t *map)
{
    return str_ops::iter_init(map);
}
strmap_iter_t *strmap_iter_next(strmap_t *map, strmap_iter_t *iter)
{
    return str_ops::iter_next(map, iter);
}
strmap_iter_t *strmap_iter_next_rmv(strmap_t *map, strmap_iter_t *iter)
{
    return str_ops::iter_next_rmv(map, iter);
}
// The iterator points at a link, so one dereference reaches the entry. The end iterator is null
// and fails the first assertion; test with strmap_iter_done before calling.
void strmap_iter_get(strmap_iter_t *iter, const char **keyp, void **valp)
{
    mox_assert(iter);
    mox_assert(*iter);
    mox_assert(keyp);
    mox_assert(valp);
    *keyp = (*iter)->key;
    *valp = (*iter)->val;
}
int strmap_iter_done(strmap_iter_t *iter)
{
    return iter == nullptr;
}

/* digestmap_t */

digestmap_t *digestmap_new(void)
{
    return digest_ops::make();
}
void *digestmap_get(const digestmap_t *map, const char *key)
{
    return digest_ops::get(map, key);
}
void *digestmap_set(digestmap_t *map, const char *key, void *val)
{
    return digest_ops::set(map, key, val);
}
void *digestmap_remove(digestmap_t *map, const char *key)
{
    return digest_ops::remove(map, key);
}
int digestmap_size(const digestmap_t *map)
{
    return digest_ops::size(map);
}
int digestmap_isempty(const digestmap_t *map)
{
    return digest_ops::isempty(map);
}
void digestmap_assert_ok(const digestmap_t *map)
{
    digest_ops::assert_ok(map);
}
void digestmap_free_(digestmap_t *map, void (*free_val)(void *))
{
    digest_ops::free_map(map, free_val);
}
digestmap_iter_t *digestmap_iter_init(digestmap_t *map)
{
    return digest_ops::iter_init(map);
}
digestmap_iter_t *digestmap_iter_next(digestmap_t *map, digestmap_iter_t *iter)
{
    return digest_ops::iter_next(map, iter);
}
digestmap_iter_t *digestmap_iter_next_rmv(digestmap_t *map, digestmap_iter_t *iter)
{
    return digest_ops::iter_next_rmv(map, iter);
}
void digestmap_iter_get(digestmap_iter_t *iter, const char **keyp, void **valp)
{
    mox_assert(iter);
    mox_assert(*iter);
    mox_assert(keyp);
    mox_assert(valp);
    *keyp = (*iter)->key;
    *valp = (*iter)->val;
}
int digestmap_iter_done(digestmap_iter_t *iter)
{
    return iter == nullptr;
}

/* digest256map_t */

digest256map_t *digest256map_new(void)
{
    return digest256_ops::make();
}
void *digest256map_get(const digest256map_t *map, const uint8_t *key)
{
    return digest256_ops::get(map, key);
}
void *digest256map_set(digest256map_t *map, const uint8_t *key, void *val)
{
    return digest256_ops::set(map, key, val);
}
void *digest256map_remove(digest256map_t *map, const uint8_t *key)
{
    return digest256_ops::remove(map, key);
}
int digest256map_size(const digest256map_t *map)
{
    return digest256_ops::size(map);
}
int digest256map_isempty(const digest256map_t *map)
{
    return digest256_ops::isempty(map);
}
void digest256map_assert_ok(const digest256map_t *map)
{
    digest256_ops::assert_ok(map);
}
void digest256map_free_(digest256map_t *map, void (*free_val)(void *))
{
    digest256_ops::free_map(map, free_val);
}
digest256map_iter_t *digest256map_iter_init(digest256map_t *map)
{
    return digest256_ops::iter_init(map);
}
digest256map_iter_t *digest256map_iter_next(digest256map_t *map, digest256map_iter_t *iter)
{
    return digest256_ops::iter_next(map, iter);
}
digest256map_iter_t *digest256map_iter_next_rmv(digest256map_t *map, digest256map_iter_t *iter)
{
    return digest256_ops::iter_next_rmv(map, iter);
}
void digest256map_iter_get(digest256map_iter_t *iter, const uint8_t **keyp, void **valp)
{
    mox_assert(iter);
    mox_assert(*iter);
    mox_assert(keyp);
    mox_assert(valp);
    *keyp = (*iter)->key;
    *valp = (*iter)->val;
}
int digest256map_iter_done(digest256map_iter_t *iter)
{
    return iter == nullptr;
}

/* digestset_t */

/* The largest bit count whose mask still fits the signed 32-bit field. */
static constexpr int DIGESTSET_MAX_LOG2_BITS = 31;

digestset_t *digestset_new(int max_elements)
{
    /* Between 16 and 32 bits per expected element; 4 bits are set per digest. */
    int n_bits_log2 = 0;
    // Counts the shifts down to 1, which is the base-2 logarithm rounded down: 1000 gives 9. Zero
    // and negative sizes are treated as 1.
    for (unsigned v = max_elements > 1 ? (unsigned)max_elements : 1u; v > 1; v >>= 1)
        ++n_bits_log2;
    // Adding 5 multiplies the rounded-down count by 32. For 1000 elements, 9 + 5 = 14 gives 16384
    // bits, about 16 each; for 1024, 10 + 5 = 15 gives 32768, exactly 32 each.
    n_bits_log2 += 5;
    // Takes effect from 2^27 elements; beyond that count the bits per element drop below 16.
    if (n_bits_log2 > DIGESTSET_MAX_LOG2_BITS)
        n_bits_log2 = DIGESTSET_MAX_LOG2_BITS;
    const uint64_t n_bits = (uint64_t)1 << n_bits_log2;

    digestset_t *r = static_cast<digestset_t *>(mox_malloc(sizeof(digestset_t)));
    r->mask = (int)(n_bits - 1);
    r->ba = bitarray_init_zero((unsigned)n_bits);
    return r;
}

void digestset_free_(digestset_t *set)
{
    if (!set)
        return;
    bitarray_free_(set->ba);
    mox_free_(set);
}

// Gets four positions from one hash by adding overlapping parts of it to the low word. The mask
// acts as a modulo because the bit count is a power of two, and wrapping additions do no harm.
// With mask 16383 and hash 0x0004000300020001 the positions are 1, 3, 4 and 5. Positions may
// coincide, so a digest can set fewer than four bits.
void digestset_bits_(const digestset_t *set, const char *digest, unsigned out[4])
{
    const uint64_t x = siphash24g(digest, MAP_DIGEST_LEN);
    const uint32_t lo = (uint32_t)x;
    const uint32_t hi = (uint32_t)(x >> 32);
    const uint32_t mask = (uint32_t)set->mask;
    out[0] = lo & mask;
    out[1] = (lo + (uint32_t)(x >> 16)) & mask;
    out[2] = (lo + hi) & mask;
    out[3] = (lo + (hi >> 16)) & mask;
}

// Bits are only ever set, so adding a digest twice changes nothing and a single digest cannot be
// taken out again.
void digestset_add(digestset_t *set, const char *digest)
{
    mox_assert(set);
    mox_assert(digest);
    unsigned bits[4];
    digestset_bits_(set, digest, bits);
    for (unsigned b : bits)
        bitarray_set(set->ba, b);
}

// One clear bit proves the digest was never added. Four set bits may come from other digests, so 1
// is not proof.
int digestset_contains(const digestset_t *set, const char *digest)
{
    mox_assert(set);
    mox_assert(digest);
    unsigned bits[4];
    digestset_bits_(set, digest, bits);
    for (unsigned b : bits)
        if (!bitarray_is_set(set->ba, b))
            return 0;
    return 1;
}
