/* Hash maps from strings, 20-byte digests and 32-byte digests to untyped non-null values, and a
 * Bloom filter of 20-byte digests. The maps own their entries and key copies, never the values. */
#ifndef MOX_COMMON_MAPS_H
#define MOX_COMMON_MAPS_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

/* Callers handle these types through pointers only; their layouts appear when MAPS_PRIVATE is
   defined. */
struct strmap_t;
struct digestmap_t;
struct digest256map_t;
struct strmap_entry_t;
struct digestmap_entry_t;
struct digest256map_entry_t;

/* An iterator names the link that holds the current entry; null is the end. */
typedef strmap_entry_t *strmap_iter_t;
typedef digestmap_entry_t *digestmap_iter_t;
typedef digest256map_entry_t *digest256map_iter_t;

/* Caller frees with strmap_free. No bucket array is made until the first set. */
strmap_t *strmap_new(void);
/* Borrowed: the value under key, or null. */
void *strmap_get(const strmap_t *map, const char *key);
/* Stores val (non-null; not owned) under key (copied). Returns the value it replaced, or null. */
void *strmap_set(strmap_t *map, const char *key, void *val);
/* Removes the entry; returns its value (the caller's again), or null when absent. */
void *strmap_remove(strmap_t *map, const char *key);
/* The same on a lower-cased copy of key. */
void *strmap_get_lc(const strmap_t *map, const char *key);
/* Keys differing only in case share one entry, so the returned old value may have been stored
   under another spelling. */
void *strmap_set_lc(strmap_t *map, const char *key, void *val);
void *strmap_remove_lc(strmap_t *map, const char *key);
int strmap_size(const strmap_t *map);
int strmap_isempty(const strmap_t *map);
/* Asserts that the table's own consistency check finds nothing wrong; the map must not be null. */
void strmap_assert_ok(const strmap_t *map);
/* Frees the map, passing every value to free_val when that is non-null. Null is a no-op. */
void strmap_free_(strmap_t *map, void (*free_val)(void *));
/* Also nulls the caller's variable, so a second free is a no-op. The argument is expanded twice
   and assigned to, so it must be a plain variable or field without side effects. The do/while form
   makes the macro one statement, usable in an if without braces. */
#define strmap_free(map, free_val)                                                                 \
    do {                                                                                           \
        strmap_free_((map), (free_val));                                                           \
        (map) = nullptr;                                                                           \
    } while (0)
/* The result can already be the end, as with an empty map, so test it with strmap_iter_done before
   reading from it. */
strmap_iter_t *strmap_iter_init(strmap_t *map);
/* iter must not be null: stepping past the end fails an assertion. */
strmap_iter_t *strmap_iter_next(strmap_t *map, strmap_iter_t *iter);
/* Removes and frees the current entry (not its value); returns the iterator of the next. */
strmap_iter_t *strmap_iter_next_rmv(strmap_t *map, strmap_iter_t *iter);
/* *keyp is borrowed; valid until the entry is removed. */
void strmap_iter_get(strmap_iter_t *iter, const char **keyp, void **valp);
int strmap_iter_done(strmap_iter_t *iter);

/* The same operations with 20-byte keys. */
digestmap_t *digestmap_new(void);
/* Reads exactly 20 bytes from key; no terminator is needed, and zero bytes are part of the key. */
void *digestmap_get(const digestmap_t *map, const char *key);
/* When the digest is already present only the value changes; the entry and its key bytes stay in
   place. */
void *digestmap_set(digestmap_t *map, const char *key, void *val);
void *digestmap_remove(digestmap_t *map, const char *key);
int digestmap_size(const digestmap_t *map);
int digestmap_isempty(const digestmap_t *map);
void digestmap_assert_ok(const digestmap_t *map);
/* Null is a no-op. With a null free_val the values are left alone, so the caller must still hold
   them elsewhere or they leak. */
void digestmap_free_(digestmap_t *map, void (*free_val)(void *));
#define digestmap_free(map, free_val)                                                              \
    do {                                                                                           \
        digestmap_free_((map), (free_val));                                                        \
        (map) = nullptr;                                                                           \
    } while (0)
digestmap_iter_t *digestmap_iter_init(digestmap_t *map);
digestmap_iter_t *digestmap_iter_next(digestmap_t *map, digestmap_iter_t *iter);
digestmap_iter_t *digestmap_iter_next_rmv(digestmap_t *map, digestmap_iter_t *iter);
/* The key points at the 20 bytes inside the entry. They have no terminator, so do not treat them
   as a C string, and copy them if they must outlive the entry. */
void digestmap_iter_get(digestmap_iter_t *iter, const char **keyp, void **valp);
int digestmap_iter_done(digestmap_iter_t *iter);

/* The same operations with 32-byte keys. */
digest256map_t *digest256map_new(void);
/* Reads exactly 32 bytes from key. */
void *digest256map_get(const digest256map_t *map, const uint8_t *key);
void *digest256map_set(digest256map_t *map, const uint8_t *key, void *val);
void *digest256map_remove(digest256map_t *map, const uint8_t *key);
int digest256map_size(const digest256map_t *map);
int digest256map_isempty(const digest256map_t *map);
void digest256map_assert_ok(const digest256map_t *map);
void digest256map_free_(digest256map_t *map, void (*free_val)(void *));
#define digest256map_free(map, free_val)                                                           \
    do {                                                                                           \
        digest256map_free_((map), (free_val));                                                     \
        (map) = nullptr;                                                                           \
    } while (0)
digest256map_iter_t *digest256map_iter_init(digest256map_t *map);
digest256map_iter_t *digest256map_iter_next(digest256map_t *map, digest256map_iter_t *iter);
digest256map_iter_t *digest256map_iter_next_rmv(digest256map_t *map, digest256map_iter_t *iter);
/* The key points at the 32 bytes inside the entry and dies with it. */
void digest256map_iter_get(digest256map_iter_t *iter, const uint8_t **keyp, void **valp);
int digest256map_iter_done(digest256map_iter_t *iter);

/* Typed access, so that call sites need no casts. */
template <typename T> static inline T *strmap_get_as(const strmap_t *map, const char *key)
{
    /* The map does not record T, so it must be the very type the value was stored as. Storing a
       derived pointer and reading it as a base skips the pointer adjustment the compiler would
       otherwise make. */
    return static_cast<T *>(strmap_get(map, key));
}
template <typename T> static inline T *strmap_set_as(strmap_t *map, const char *key, T *val)
{
    /* The replaced value is cast to T as well, so the old and new values under a key must have the
       same type. T cannot be const, because the map takes a plain void pointer. */
    return static_cast<T *>(strmap_set(map, key, val));
}
template <typename T> static inline T *strmap_remove_as(strmap_t *map, const char *key)
{
    return static_cast<T *>(strmap_remove(map, key));
}
template <typename T> static inline T *digestmap_get_as(const digestmap_t *map, const char *key)
{
    return static_cast<T *>(digestmap_get(map, key));
}
template <typename T> static inline T *digestmap_set_as(digestmap_t *map, const char *key, T *val)
{
    return static_cast<T *>(digestmap_set(map, key, val));
}
template <typename T> static inline T *digestmap_remove_as(digestmap_t *map, const char *key)
{
    return static_cast<T *>(digestmap_remove(map, key));
}
template <typename T>
static inline T *digest256map_get_as(const digest256map_t *map, const uint8_t *key)
{
    return static_cast<T *>(digest256map_get(map, key));
}
template <typename T>
static inline T *digest256map_set_as(digest256map_t *map, const uint8_t *key, T *val)
{
    return static_cast<T *>(digest256map_set(map, key, val));
}
template <typename T>
static inline T *digest256map_remove_as(digest256map_t *map, const uint8_t *key)
{
    return static_cast<T *>(digest256map_remove(map, key));
}

/* Walks every entry of a map:
 *   STRMAP_FOREACH(map, name, conn_t *, conn) {
 *       ...
 *   } STRMAP_FOREACH_END;
 * The _MODIFY forms allow MAP_DEL_CURRENT(keyvar), which removes the current entry (not its
 * value) when the body ends. No other change to the map is allowed during a walk. */
#define MAP_FOREACH(prefix, map, keytype, keyvar, valtype, valvar)                                 \
    do {                                                                                           \
        prefix##_iter_t *keyvar##_iter;                                                            \
        for (keyvar##_iter = prefix##_iter_init(map); !prefix##_iter_done(keyvar##_iter);          \
             keyvar##_iter = prefix##_iter_next((map), keyvar##_iter)) {                           \
            keytype keyvar;                                                                        \
            void *valvar##_voidp;                                                                  \
            valtype valvar;                                                                        \
            prefix##_iter_get(keyvar##_iter, &keyvar, &valvar##_voidp);                            \
            valvar = static_cast<valtype>(valvar##_voidp);                                         \
            (void)keyvar;                                                                          \
            (void)valvar;

/* The removal happens in the loop's step expression, after the body, so the key stays readable for
   the rest of the body even once it is marked. A continue still removes a marked entry, but a
   break leaves the loop before the step and the entry stays. The flag is cleared at the start of
   each turn, so a mark affects one entry only. */
#define MAP_FOREACH_MODIFY(prefix, map, keytype, keyvar, valtype, valvar)                          \
    do {                                                                                           \
        prefix##_iter_t *keyvar##_iter;                                                            \
        int keyvar##_del = 0;                                                                      \
        for (keyvar##_iter = prefix##_iter_init(map); !prefix##_iter_done(keyvar##_iter);          \
             keyvar##_iter = keyvar##_del ? prefix##_iter_next_rmv((map), keyvar##_iter)           \
                                          : prefix##_iter_next((map), keyvar##_iter)) {            \
            keytype keyvar;                                                                        \
            void *valvar##_voidp;                                                                  \
            valtype valvar;                                                                        \
            keyvar##_del = 0;                                                                      \
            prefix##_iter_get(keyvar##_iter, &keyvar, &valvar##_voidp);                            \
            valvar = static_cast<valtype>(valvar##_voidp);                                         \
            (void)keyvar;                                                                          \
            (void)valvar;

/* Only sets the flag that the _MODIFY loop declared, so keyvar must be the same name as given to
   that loop. In nested walks this name picks which walk removes its entry. The value is not freed;
   the body must do that if it is no longer wanted. */
#define MAP_DEL_CURRENT(keyvar)                                                                    \
    do {                                                                                           \
        keyvar##_del = 1;                                                                          \
    } while (0)

/* Closes the loop body and then the do block opened by the walk macro, so the two must be paired.
   The iterator's name is built from the key variable, which lets walks with different key names
   nest. */
#define MAP_FOREACH_END                                                                            \
    }                                                                                              \
    }                                                                                              \
    while (0)

#define STRMAP_FOREACH(map, keyvar, valtype, valvar)                                               \
    MAP_FOREACH(strmap, map, const char *, keyvar, valtype, valvar)
#define STRMAP_FOREACH_MODIFY(map, keyvar, valtype, valvar)                                        \
    MAP_FOREACH_MODIFY(strmap, map, const char *, keyvar, valtype, valvar)
#define STRMAP_FOREACH_END MAP_FOREACH_END
#define DIGESTMAP_FOREACH(map, keyvar, valtype, valvar)                                            \
    MAP_FOREACH(digestmap, map, const char *, keyvar, valtype, valvar)
#define DIGESTMAP_FOREACH_MODIFY(map, keyvar, valtype, valvar)                                     \
    MAP_FOREACH_MODIFY(digestmap, map, const char *, keyvar, valtype, valvar)
#define DIGESTMAP_FOREACH_END MAP_FOREACH_END
/* Keys arrive as unsigned bytes here, unlike the two other maps, which give const char pointers. */
#define DIGEST256MAP_FOREACH(map, keyvar, valtype, valvar)                                         \
    MAP_FOREACH(digest256map, map, const uint8_t *, keyvar, valtype, valvar)
#define DIGEST256MAP_FOREACH_MODIFY(map, keyvar, valtype, valvar)                                  \
    MAP_FOREACH_MODIFY(digest256map, map, const uint8_t *, keyvar, valtype, valvar)
#define DIGEST256MAP_FOREACH_END MAP_FOREACH_END

/* A bit array: bit i is bit i % 32 of word i / 32. */
typedef uint32_t bitarray_t;
/* Caller frees with bitarray_free. All bits clear. */
static inline bitarray_t *bitarray_init_zero(unsigned int n_bits)
{
    /* Rounds up to whole words: 32 bits need 1 word and 33 need (33 + 31) / 32 = 2. Widening to
       size_t first keeps the addition from wrapping for huge counts where size_t is 64 bits. Zero
       bits still get one word, so a zero-sized allocation is never requested. */
    size_t words = ((size_t)n_bits + 31) / 32;
    return static_cast<bitarray_t *>(mox_calloc(words ? words : 1, sizeof(bitarray_t)));
}
static inline void bitarray_free_(bitarray_t *ba)
{
    mox_free_(ba);
}
static inline void bitarray_set(bitarray_t *b, unsigned bit)
{
    /* The upper part of the number picks the word and the low five bits pick the place in it: bit
       37 is bit 5 of word 1. There is no bounds check, so bit must be below the count given to
       bitarray_init_zero. */
    b[bit >> 5] |= (1u << (bit & 31));
}
static inline void bitarray_clear(bitarray_t *b, unsigned bit)
{
    /* The inverted mask leaves the other 31 bits of the word as they were. */
    b[bit >> 5] &= ~(1u << (bit & 31));
}
/* Non-zero when the bit is set. */
static inline unsigned bitarray_is_set(const bitarray_t *b, unsigned bit)
{
    /* Yields the masked bit itself, not 1: a set bit 37 gives 32. Compare the result with zero
       only. */
    return b[bit >> 5] & (1u << (bit & 31));
}

/* A Bloom filter of 20-byte digests: "possibly present" or "certainly absent". */
struct digestset_t {
    /* digestset_new makes the bit count a power of two, so all low bits are ones here, such as
       16383 for 16384 bits, and ANDing with it always gives a valid position. */
    int mask; /* the bit count minus one */
    /* Owned by the set and released by digestset_free_. */
    bitarray_t *ba;
};
/* Caller frees with digestset_free. Sized for about max_elements digests. */
digestset_t *digestset_new(int max_elements);
/* Accepts null; otherwise it releases the bit array before the record that points to it. */
void digestset_free_(digestset_t *set);
#define digestset_free(set)                                                                        \
    do {                                                                                           \
        digestset_free_(set);                                                                      \
        (set) = nullptr;                                                                           \
    } while (0)
/* Reads 20 bytes of digest. Going far beyond the planned number of elements loses nothing already
   added but makes false positives more frequent, since the array does not grow. */
void digestset_add(digestset_t *set, const char *digest);
/* 1 when the digest may have been added, 0 when it certainly was not. */
int digestset_contains(const digestset_t *set, const char *digest);

#ifdef MAPS_PRIVATE
#include "common/ht.h"

/* Both the key arrays and the copying, hashing and comparing code use these lengths, so they must
   describe the real size of callers' buffers. */
#define MAP_DIGEST_LEN 20
#define MAP_DIGEST256_LEN 32

/* The string key is a separate allocation owned by the entry, so it must be released before the
   entry itself is freed. */
struct strmap_entry_t {
    /* The table's link data sits inside the entry, so storing a key needs no separate node. */
    HT_ENTRY(strmap_entry_t) node;
    /* Never null in a stored entry, because set asserts it; that is what lets a null from get mean
       "absent". */
    void *val;
    char *key;
};
/* The key is held inline, so freeing the entry frees it too. */
struct digestmap_entry_t {
    HT_ENTRY(digestmap_entry_t) node;
    void *val;
    char key[MAP_DIGEST_LEN];
};
struct digest256map_entry_t {
    HT_ENTRY(digest256map_entry_t) node;
    void *val;
    uint8_t key[MAP_DIGEST256_LEN];
};

/* These are declared ahead of the table types because those take them as template arguments. They
   may read only the key: lookups pass a search entry whose other fields are not filled in. */
unsigned strmap_entry_hash(const strmap_entry_t *e);
int strmap_entries_eq(const strmap_entry_t *a, const strmap_entry_t *b);
unsigned digestmap_entry_hash(const digestmap_entry_t *e);
int digestmap_entries_eq(const digestmap_entry_t *a, const digestmap_entry_t *b);
unsigned digest256map_entry_hash(const digest256map_entry_t *e);
int digest256map_entries_eq(const digest256map_entry_t *a, const digest256map_entry_t *b);

using strmap_impl =
    ht_table<strmap_entry_t, &strmap_entry_t::node, strmap_entry_hash, strmap_entries_eq>;
using digestmap_impl = ht_table<digestmap_entry_t, &digestmap_entry_t::node, digestmap_entry_hash,
                                digestmap_entries_eq>;
using digest256map_impl = ht_table<digest256map_entry_t, &digest256map_entry_t::node,
                                   digest256map_entry_hash, digest256map_entries_eq>;

/* map_ops reaches the table through the name head, so every map record must use it. */
struct strmap_t {
    strmap_impl head;
};
struct digestmap_t {
    digestmap_impl head;
};
struct digest256map_t {
    digest256map_impl head;
};

/* The operations every map shares, over Map (a record whose `head` is its ht_table) and Keys
 * (how a key is copied into an entry and released: entry, key, point_search_at, copy_in,
 * release). Entries hold `val`; the map owns its entries, never the values. */
template <typename Map, typename Keys> struct map_ops {
    using entry = typename Keys::entry;
    using key_type = typename Keys::key;

    static Map *make()
    {
        /* Raw allocation runs no constructor, so init must set up the table before anything else
           touches the map. */
        Map *m = static_cast<Map *>(mox_malloc(sizeof(Map)));
        m->head.init();
        return m;
    }

    /* Builds a search entry on the stack with just its key filled in, which is enough for hashing
       and comparing. */
    static void *get(const Map *map, const key_type *key)
    {
        mox_assert(map);
        mox_assert(key);
        entry search;
        Keys::point_search_at(&search, key);
        entry *found = map->head.find(&search);
        return found ? found->val : nullptr;
    }

    /* Replacing keeps the existing entry and its key copy and swaps only the value, handing the
       old one back to the caller. Setting the same pointer again therefore returns that pointer,
       which the caller must not free while it is still stored. */
    static void *set(Map *map, const key_type *key, void *val)
    {
        mox_assert(map);
        mox_assert(key);
        mox_assert(val);
        /* Must come before the slot is looked up: the slot is the address of a link in the table,
           and growing afterwards could leave it stale. */
        map->head.grow_for_insert();
        entry search;
        Keys::point_search_at(&search, key);
        /* Computed once and used both to find the slot and to link the new entry. */
        const unsigned hash = map->head.hash_of(&search);
        entry **slot = map->head.find_p_hashed(&search, hash);
        /* A filled slot means the key is present; an empty one is where the new entry is to be
           linked. */
        if (*slot) {
            void *old = (*slot)->val;
            (*slot)->val = val;
            return old;
        }
        entry *e = static_cast<entry *>(mox_malloc_zero(sizeof(entry)));
        /* The key and value are complete before link_at makes the entry reachable. */
        Keys::copy_in(e, key);
        e->val = val;
        map->head.link_at(slot, e, hash);
        return nullptr;
    }

    /* The value is read out before the entry is freed. The key passed in is only compared, so it
       remains the caller's. */
    static void *remove(Map *map, const key_type *key)
    {
        mox_assert(map);
        mox_assert(key);
        entry search;
        Keys::point_search_at(&search, key);
        entry *e = map->head.remove(&search);
        if (!e)
            return nullptr;
        void *val = e->val;
        Keys::release(e);
        mox_free_(e);
        return val;
    }

    /* Unlinks and frees entries one at a time, then the table, then the record. */
    static void free_map(Map *map, void (*free_val)(void *))
    {
        if (!map)
            return;
        entry **ent = map->head.start();
        while (ent) {
            entry *e = *ent;
            /* Advance first: stepping needs the entry's link data, which is gone once the entry is
               freed. */
            ent = map->head.next_rmv(ent);
            /* The entry is already unlinked when the callback runs, but the walk is still under
               way, so free_val must not change this map. */
            if (free_val)
                free_val(e->val);
            Keys::release(e);
            mox_free_(e);
        }
        mox_assert(map->head.empty());
        map->head.clear();
        mox_free_(map);
    }

    /* The value is neither freed nor returned, so fetch it with the get function beforehand or the
       last pointer to it may be lost. A key pointer obtained from this entry is invalid
       afterwards, and so is the old iterator; continue with the returned one. */
    static entry **iter_next_rmv(Map *map, entry **iter)
    {
        mox_assert(map);
        mox_assert(iter);
        entry *e = *iter;
        iter = map->head.next_rmv(iter);
        Keys::release(e);
        mox_free_(e);
        return iter;
    }

    static int size(const Map *map)
    {
        mox_assert(map);
        return (int)map->head.size();
    }
    static int isempty(const Map *map)
    {
        mox_assert(map);
        return map->head.empty();
    }
    /* rep_is_bad reports non-zero for a damaged table, hence the negation. */
    static void assert_ok(const Map *map)
    {
        mox_assert(map);
        mox_assert(!map->head.rep_is_bad());
    }
    static entry **iter_init(Map *map)
    {
        mox_assert(map);
        return map->head.start();
    }
    /* Needs the current entry still linked; to drop it while walking, use iter_next_rmv in place
       of this step. */
    static entry **iter_next(Map *map, entry **iter)
    {
        mox_assert(map);
        mox_assert(iter);
        return map->head.next(iter);
    }
};

/* The four filter bits of a digest. */
void digestset_bits_(const digestset_t *set, const char *digest, unsigned out[4]);
#endif

#endif
