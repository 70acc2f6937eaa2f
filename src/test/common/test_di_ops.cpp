/*
 * Checks a keyed hash, memory comparisons and a map with 32-byte keys, against published vectors,
 * the C library and hand-made edge cases. The hash is tested with an explicit key and with the
 * process-wide key, which must be unset before it is set again, so the tests that use it clear it
 * before and after. Comparisons are tried with differences at each position, since one that ended
 * early or skipped a byte would otherwise pass. Refusals by assertion run as death tests in a
 * child process and leave the parent's state as it was.
 */
#define DI_OPS_PRIVATE
#include "common/di_ops.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>

namespace
{

/* SipHash-2-4 with the key 00 01 .. 0f over the messages 00, 00 01, ... 00 .. 3e: the 64
 * reference values of the function's designers, as little-endian 64-bit words. */
const uint64_t SIPHASH_REFERENCE[64] = {
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
    0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
    0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
    0x3f2acc7f57c29bdbull, 0x699ae9f52cbe4794ull, 0x4bc1b3f0968dd39cull, 0xbb6dc91da77961bdull,
    0xbed65cf21aa2ee98ull, 0xd0f2cbb02e3b67c7ull, 0x93536795e3a33e88ull, 0xa80c038ccd5ccec8ull,
    0xb8ad50c6f649af94ull, 0xbce192de8a85b8eaull, 0x17d835b85bbb15f3ull, 0x2f2e6163076bcfadull,
    0xde4daaaca71dc9a5ull, 0xa6a2506687956571ull, 0xad87a3535c49ef28ull, 0x32d892fad841c342ull,
    0x7127512f72f27cceull, 0xa7f32346f95978e3ull, 0x12e0b01abb051238ull, 0x15e034d40fa197aeull,
    0x314dffbe0815a3b4ull, 0x027990f029623981ull, 0xcadcd4e59ef40c4dull, 0x9abfd8766a33735cull,
    0x0e3ea96b5304a7d0ull, 0xad0c42d6fc585992ull, 0x187306c89bc215a9ull, 0xd4a60abcf3792b95ull,
    0xf935451de4f21df2ull, 0xa9538f0419755787ull, 0xdb9acddff56ca510ull, 0xd06c98cd5c0975ebull,
    0xe612a3cb9ecba951ull, 0xc766e62cfcadaf96ull, 0xee64435a9752fe72ull, 0xa192d576b245165aull,
    0x0a8787bf8ecb74b2ull, 0x81b3e73d20b49b6full, 0x7fa8220ba3b2eceaull, 0x245731c13ca42499ull,
    0xb78dbfaf3a8d83bdull, 0xea1ad565322a1a0bull, 0x60e61c23a3795013ull, 0x6606d7e446282b93ull,
    0x6ca4ecb15c5f91e1ull, 0x9f626da15c9625f3ull, 0xe51b38608ef25f57ull, 0x958a324ceb064572ull,
};

sipkey reference_key()
{
    uint8_t kb[16];
    for (int i = 0; i < 16; ++i)
        kb[i] = (uint8_t)i;
    sipkey k;
    siphash_key_from_bytes(&k, kb);
    return k;
}

} // namespace

TEST(DiOps, SiphashReferenceVectors)
{
    const sipkey k = reference_key();
    // The key bytes are read in little-endian order, so byte 0 becomes the lowest byte of k0 and
    // byte 8 the lowest of k1.
    EXPECT_EQ(k.k0, 0x0706050403020100ull);
    EXPECT_EQ(k.k1, 0x0f0e0d0c0b0a0908ull);
    uint8_t msg[64];
    for (int i = 0; i < 64; ++i)
        msg[i] = (uint8_t)i;
    // Entry i is the hash of the first i bytes, so entry 0 belongs to the empty message. Lengths 0
    // to 63 cover each possible remainder of an 8-byte block several times.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(siphash24(msg, (size_t)i, &k), SIPHASH_REFERENCE[i]) << "length " << i;

    /* The process-wide form hashes the same way under the same key. */
    siphash_unset_global_key();
    // Setting a key while one is set would abort, hence the unset before it; the one at the end
    // leaves a clean start for the next test.
    siphash_set_global_key(&k);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(siphash24g(msg, (size_t)i), SIPHASH_REFERENCE[i]) << "length " << i;
    siphash_unset_global_key();
}

TEST(DiOps, GlobalKeyDecidesTheHash)
{
    siphash_unset_global_key();
    // The keys differ in a single bit of the second word, so a hash that left out k1 would give
    // equal values.
    sipkey a = {0x1111, 0x2222}, b = {0x1111, 0x2223};
    siphash_set_global_key(&a);
    const uint64_t ha = siphash24g("fingerprint", 11);
    EXPECT_EQ(siphash24g("fingerprint", 11), ha); /* stable within a process */
    siphash_unset_global_key();
    siphash_set_global_key(&b);
    EXPECT_NE(siphash24g("fingerprint", 11), ha); /* another key, another value */
    siphash_unset_global_key();
}

TEST(DiOpsDeathTest, GlobalKeyMustBeSetExactlyOnce)
{
    siphash_unset_global_key();
    EXPECT_DEATH(siphash24g("x", 1), "the_siphash_key_is_set");
    sipkey k = {1, 2};
    // Set in the parent, so the child that the next death test starts already has a key and its
    // second set must abort.
    siphash_set_global_key(&k);
    EXPECT_DEATH(siphash_set_global_key(&k), "! ?the_siphash_key_is_set");
    siphash_unset_global_key();
}

TEST(DiOps, MemcmpGivesSignOfFirstDifference)
{
    struct Case {
        const char *a;
        const char *b;
        size_t len;
        int sign;
        int exact;
    };
    // The exact column is the difference of the first unequal bytes taken as unsigned: 0xff
    // against 0x00 gives 255, where signed chars would give -1.
    const Case cases[] = {
        {"abc", "abd", 3, -1, -1},       {"b", "a", 1, 1, 1},
        {"ac", "bb", 2, -1, -1}, /* the first difference decides */
        {"abc", "abc", 3, 0, 0},         {"", "", 0, 0, 0},
        {"\xff", "\x00", 1, 1, 255},     {"\x00", "\xff", 1, -1, -255},
        {"za\xff", "zb\x00", 3, -1, -1}, {"xyz", "xyA", 2, 0, 0}, /* only len bytes count */
    };
    for (const auto &tc : cases) {
        int r = mox_memcmp(tc.a, tc.b, tc.len);
        EXPECT_EQ(r, tc.exact) << tc.a << " vs " << tc.b;
        EXPECT_EQ((r > 0) - (r < 0), tc.sign);
    }

    /* Sign always agrees with memcmp over random data with planted equal prefixes. */
    std::mt19937 rng(5);
    for (int round = 0; round < 2000; ++round) {
        uint8_t x[24], y[24];
        for (int i = 0; i < 24; ++i)
            x[i] = y[i] = (uint8_t)rng();
        // Up to two bytes are overwritten. A change can repeat the old value or fall behind len,
        // so equal inputs stay common among the rounds.
        int flips = (int)(rng() % 3);
        for (int f = 0; f < flips; ++f)
            y[rng() % 24] = (uint8_t)rng();
        size_t len = rng() % 25;
        int ref = memcmp(x, y, len);
        int got = mox_memcmp(x, y, len);
        // Only signs are compared, as the C standard leaves the size of memcmp's result open.
        ASSERT_EQ((got > 0) - (got < 0), (ref > 0) - (ref < 0));
        ASSERT_EQ(mox_memeq(x, y, len), ref == 0 ? 1 : 0);
    }
}

TEST(DiOps, MemeqAndZeroChecks)
{
    // With length 0 nothing is compared, so any two inputs count as equal and any input as all
    // zero.
    EXPECT_EQ(mox_memeq("a", "b", 0), 1);
    EXPECT_EQ(safe_mem_is_zero("abc", 0), 1);
    EXPECT_EQ(mox_memeq("abc", "abc", 3), 1);
    EXPECT_EQ(mox_memeq("abc", "abC", 3), 0);
    EXPECT_TRUE(mox_memneq("abc", "abC", 3));
    uint8_t z[40] = {0};
    EXPECT_EQ(safe_mem_is_zero(z, sizeof(z)), 1);
    for (size_t i = 0; i < sizeof(z); ++i) {
        // The cast drops the bit shifted out of 0x80, so bit becomes 0 and the loop ends after
        // eight rounds, one for each bit.
        for (uint8_t bit = 1; bit; bit = (uint8_t)(bit << 1)) {
            z[i] = bit;
            ASSERT_EQ(safe_mem_is_zero(z, sizeof(z)), 0) << i;
            z[i] = 0;
        }
    }
    /* Every single-bit difference is seen, whatever its position. */
    uint8_t a[33], b[33];
    memset(a, 0x5a, sizeof(a));
    for (size_t i = 0; i < sizeof(a); ++i) {
        memcpy(b, a, sizeof(a));
        b[i] ^= 0x80;
        ASSERT_EQ(mox_memeq(a, b, sizeof(a)), 0) << i;
        // The first i bytes end just before the changed one, so they must still be equal.
        ASSERT_EQ(mox_memeq(a, b, i), 1) << i;
    }
}

TEST(DiOps, DigestMapSearchesEveryEntry)
{
    di_digest256_map_t *map = nullptr;
    // A null map is an empty one. The key here is shorter than 32 bytes, so the default has to
    // come back without the key being read.
    EXPECT_EQ(dimap_search(map, reinterpret_cast<const uint8_t *>("x"), (void *)"dflt"),
              (void *)"dflt");

    static int vals[5];
    uint8_t keys[5][32];
    for (int i = 0; i < 5; ++i) {
        memset(keys[i], 0xa0, 32);
        // Key 0 differs in its last byte and key 4 in byte 27, so a comparison of leading bytes
        // alone would mix them up.
        keys[i][31 - i] = (uint8_t)i; /* keys differ at varying depths */
        dimap_add_entry(&map, keys[i], &vals[i]);
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(dimap_search(map, keys[i], nullptr), &vals[i]) << i;
    EXPECT_EQ(dimap_search_as<int>(map, keys[2]), &vals[2]);

    uint8_t absent[32];
    memset(absent, 0xa0, 32);
    static int dflt;
    EXPECT_EQ(dimap_search(map, absent, &dflt), &dflt);
    absent[0] = 0; /* differs only in the first byte */
    memcpy(absent + 1, keys[2] + 1, 31);
    EXPECT_EQ(dimap_search(map, absent, &dflt), &dflt);

    /* The newest entry is at the front. */
    EXPECT_EQ(map->val, &vals[4]);

    // Static because a lambda without captures cannot reach a local variable; it is set to zero
    // separately so that repeated runs count afresh.
    static int freed;
    freed = 0;
    dimap_free(map, [](void *) { ++freed; });
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(freed, 5);
    dimap_free(map, nullptr); /* null is accepted */

    /* Without a free function the values are left alone. */
    dimap_add_entry(&map, keys[0], &vals[0]);
    dimap_free(map, nullptr);
}

TEST(DiOpsDeathTest, DigestMapRefusesDuplicatesAndNull)
{
    di_digest256_map_t *map = nullptr;
    uint8_t k[32] = {1};
    static int v;
    dimap_add_entry(&map, k, &v);
    // Duplicates are found by the key's content. The abort happens in the child, so the map here
    // still holds its one entry.
    EXPECT_DEATH(dimap_add_entry(&map, k, &v), "! ?old_val");
    uint8_t k2[32] = {2};
    // A stored null would look the same as a failed search with a null default.
    EXPECT_DEATH(dimap_add_entry(&map, k2, nullptr), "Assertion val failed");
    dimap_free(map, nullptr);
}
