#define DI_OPS_PRIVATE
#include "common/di_ops.h"
#include "common/util.h"

#include <sodium.h>

#include <cstring>

int mox_memcmp(const void *a, const void *b, size_t len)
{
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    int retval = 0;
    /* From the last byte to the first, so the difference at the lowest index is the one left
     * standing; the mask keeps the earlier result only where the bytes are equal. */
    size_t i = len;
    while (i--) {
        const int v1 = x[i];
        const int v2 = y[i];
        const int dif = v1 - v2;
        /* The equality test works on the XOR, which lies in 0..255: minus one borrows into
         * bit 8 only from 0. (Testing dif itself would also borrow for negative dif.) */
        const unsigned equal_p = (((unsigned)(v1 ^ v2) - 1u) >> 8) & 1u;
        const int mask = -(int)equal_p;
        retval = (retval & mask) + dif;
    }
    return retval;
}

int mox_memeq(const void *a, const void *b, size_t sz)
{
    const uint8_t *ba = static_cast<const uint8_t *>(a);
    const uint8_t *bb = static_cast<const uint8_t *>(b);
    /* OR of the XORs, eight bytes at a time where possible: the OR is zero exactly when every
     * byte pair is equal, and no step depends on where a difference lies. */
    uint64_t any_difference = 0;
    size_t i = 0;
    for (; i + 8 <= sz; i += 8) {
        uint64_t x, y;
        memcpy(&x, ba + i, 8);
        memcpy(&y, bb + i, 8);
        any_difference |= x ^ y;
    }
    for (; i < sz; ++i)
        any_difference |= (uint64_t)(ba[i] ^ bb[i]);
    /* Fold to one byte, then 1 exactly when it is 0: 0 - 1 borrows into bit 8, 1..255 do not. */
    any_difference |= any_difference >> 32;
    any_difference |= any_difference >> 16;
    any_difference |= any_difference >> 8;
    const unsigned low = (unsigned)(any_difference & 0xff);
    return (int)(((low - 1) >> 8) & 1u);
}

int safe_mem_is_zero(const void *mem, size_t sz)
{
    const uint8_t *p = static_cast<const uint8_t *>(mem);
    uint8_t total = 0;
    for (size_t i = 0; i < sz; ++i)
        total |= p[i];
    return (int)((((unsigned)total - 1) >> 8) & 1u);
}

void dimap_free_(di_digest256_map_t *map, dimap_free_fn free_fn)
{
    while (map) {
        di_digest256_map_t *next = map->next;
        if (free_fn)
            free_fn(map->val);
        memset(map, 0, sizeof(*map));
        mox_free_(map);
        map = next;
    }
}

void dimap_add_entry(di_digest256_map_t **map, const uint8_t *key, void *val)
{
    mox_assert(map);
    mox_assert(key);
    di_digest256_map_t *new_ent;
    {
        void *old_val = dimap_search(*map, key, nullptr);
        mox_assert(!old_val);
        mox_assert(val);
    }
    new_ent = static_cast<di_digest256_map_t *>(mox_malloc_zero(sizeof(di_digest256_map_t)));
    new_ent->next = *map;
    memcpy(new_ent->key, key, DIMAP_KEY_LEN);
    new_ent->val = val;
    *map = new_ent;
}

void *dimap_search(const di_digest256_map_t *map, const uint8_t *key, void *dflt_val)
{
    uintptr_t result = (uintptr_t)dflt_val;
    while (map) {
        /* mox_memeq's answer is 1 or 0, so -answer is all ones on a match. */
        uintptr_t r = (uintptr_t)mox_memeq(map->key, key, DIMAP_KEY_LEN);
        r -= 1; /* all zeros on a match, all ones otherwise */
        result = ((result ^ (uintptr_t)map->val) & r) ^ (uintptr_t)map->val;
        map = map->next;
    }
    return (void *)result;
}

/* The process-wide key. Set once on the main thread before workers exist; read-only after. */
static sipkey the_siphash_key;
static uint8_t the_siphash_key_bytes[SIPHASH_KEY_LEN];
static int the_siphash_key_is_set = 0;

static_assert(crypto_shorthash_siphash24_KEYBYTES == SIPHASH_KEY_LEN);
static_assert(crypto_shorthash_siphash24_BYTES == 8);

static void sipkey_to_bytes(const sipkey *key, uint8_t *out)
{
    for (int i = 0; i < 8; ++i) {
        out[i] = (uint8_t)(key->k0 >> (8 * i));
        out[8 + i] = (uint8_t)(key->k1 >> (8 * i));
    }
}

void siphash_key_from_bytes(sipkey *key_out, const uint8_t *bytes)
{
    mox_assert(key_out);
    mox_assert(bytes);
    uint64_t k0 = 0, k1 = 0;
    for (int i = 7; i >= 0; --i) {
        k0 = (k0 << 8) | bytes[i];
        k1 = (k1 << 8) | bytes[8 + i];
    }
    key_out->k0 = k0;
    key_out->k1 = k1;
}

static uint64_t siphash24_with_key_bytes(const void *src, size_t src_sz, const uint8_t *kbytes)
{
    unsigned char out[crypto_shorthash_siphash24_BYTES];
    crypto_shorthash_siphash24(out, static_cast<const unsigned char *>(src),
                               (unsigned long long)src_sz, kbytes);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | out[i];
    return v;
}

uint64_t siphash24(const void *src, size_t src_sz, const sipkey *key)
{
    mox_assert(key);
    uint8_t kbytes[SIPHASH_KEY_LEN];
    sipkey_to_bytes(key, kbytes);
    uint64_t v = siphash24_with_key_bytes(src, src_sz, kbytes);
    sodium_memzero(kbytes, sizeof(kbytes));
    return v;
}

void siphash_set_global_key(const sipkey *key)
{
    mox_assert(!the_siphash_key_is_set);
    mox_assert(key);
    the_siphash_key.k0 = key->k0;
    the_siphash_key.k1 = key->k1;
    sipkey_to_bytes(key, the_siphash_key_bytes);
    the_siphash_key_is_set = 1;
}

uint64_t siphash24g(const void *src, size_t src_sz)
{
    mox_assert(the_siphash_key_is_set);
    return siphash24_with_key_bytes(src, src_sz, the_siphash_key_bytes);
}

void siphash_unset_global_key(void)
{
    sodium_memzero(&the_siphash_key, sizeof(the_siphash_key));
    sodium_memzero(the_siphash_key_bytes, sizeof(the_siphash_key_bytes));
    the_siphash_key_is_set = 0;
}

int siphash_global_key_is_set(void)
{
    return the_siphash_key_is_set;
}
