/* Comparisons whose time depends only on the length, a small constant-time map from 32-byte keys,
 * and the keyed hash every hash table of the process uses. */
#ifndef MOX_COMMON_DI_OPS_H
#define MOX_COMMON_DI_OPS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/util.h"

/* The difference a[i] - b[i] at the lowest differing index (only its sign matters), or 0. */
int mox_memcmp(const void *a, const void *b, size_t len);
/* 1 when the sz bytes are equal, else 0 (1 for sz == 0). */
int mox_memeq(const void *a, const void *b, size_t sz);
#define mox_memneq(a, b, sz) (!mox_memeq((a), (b), (sz)))
/* 1 when all sz bytes are zero, else 0 (1 for sz == 0). */
int safe_mem_is_zero(const void *mem, size_t sz);

/* The plain comparisons, for data that is neither secret nor chosen by a peer. Spelled out so
 * that a reader sees which of the two a call site picked. */
#define fast_memcmp(a, b, c) (memcmp((a), (b), (c)))
#define fast_memeq(a, b, c) (0 == memcmp((a), (b), (c)))
#define fast_memneq(a, b, c) (0 != memcmp((a), (b), (c)))

#define DIMAP_KEY_LEN 32

/* A map from 32-byte keys to non-null values whose search time depends only on its size. The
 * map is a pointer to its first entry; null is the empty map. */
struct di_digest256_map_t {
    di_digest256_map_t *next;
    uint8_t key[DIMAP_KEY_LEN];
    void *val;
};
typedef void (*dimap_free_fn)(void *);

/* Frees every entry, passing each value to free_fn when that is non-null. Null is a no-op. */
void dimap_free_(di_digest256_map_t *map, dimap_free_fn free_fn);
#define dimap_free(map, free_fn)                                                                   \
    do {                                                                                           \
        dimap_free_((map), (free_fn));                                                             \
        (map) = nullptr;                                                                           \
    } while (0)
/* Copies key; does not take ownership of val. key must not be present and val must be non-null. */
void dimap_add_entry(di_digest256_map_t **map, const uint8_t *key, void *val);
/* Borrowed: the value stored under key, or dflt_val. */
void *dimap_search(const di_digest256_map_t *map, const uint8_t *key, void *dflt_val);

template <typename T>
static inline T *dimap_search_as(const di_digest256_map_t *map, const uint8_t *key,
                                 T *dflt_val = nullptr)
{
    return static_cast<T *>(
        dimap_search(map, key, const_cast<void *>(static_cast<const void *>(dflt_val))));
}

/* The 128-bit SipHash key, as two little-endian halves of the 16 key bytes. */
struct sipkey {
    uint64_t k0;
    uint64_t k1;
};
#define SIPHASH_KEY_LEN 16

/* SipHash-2-4 of the bytes under an explicit key. */
uint64_t siphash24(const void *src, size_t src_sz, const sipkey *key);
/* Sets the process-wide key; must be called exactly once, before any hash table is used. */
void siphash_set_global_key(const sipkey *key);
/* Fills a sipkey from 16 key bytes. */
void siphash_key_from_bytes(sipkey *key_out, const uint8_t *bytes);
/* SipHash-2-4 under the process-wide key; the key must have been set. */
uint64_t siphash24g(const void *src, size_t src_sz);

#ifdef DI_OPS_PRIVATE
/* Forgets the process-wide key, so that tests can set another one. */
void siphash_unset_global_key(void);
int siphash_global_key_is_set(void);
#endif

#endif
