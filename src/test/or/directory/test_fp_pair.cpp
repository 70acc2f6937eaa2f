#include "or/directory/fp_pair.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/util.h"
#include "support/test_options.h"

namespace
{

/* A pair whose halves are filled from two numbers, so that pairs differ where a test wants. */
fp_pair_t pair_of(unsigned a, unsigned b)
{
    fp_pair_t p;
    memset(&p, 0, sizeof(p));
    memcpy(p.first, &a, sizeof(a));
    memcpy(p.second, &b, sizeof(b));
    return p;
}

std::string key_text(const fp_pair_t &p)
{
    return std::string(reinterpret_cast<const char *>(&p), sizeof(p));
}

/* The map hashes under the process-wide key, which start-up sets in a running process. */
class FpPairMap : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { install_test_siphash_key(); }
};
using FpPairMapDeathTest = FpPairMap;

struct MapHolder {
    fp_pair_map_t *map = fp_pair_map_new();
    ~MapHolder() { fp_pair_map_free(map, nullptr); }
};

TEST_F(FpPairMap, SetGetReplaceRemove)
{
    MapHolder h;
    int v1 = 1, v2 = 2, v3 = 3;
    const fp_pair_t k = pair_of(7, 8);
    EXPECT_TRUE(fp_pair_map_isempty(h.map));
    EXPECT_EQ(nullptr, fp_pair_map_get(h.map, &k));
    EXPECT_EQ(nullptr, fp_pair_map_remove(h.map, &k));

    EXPECT_EQ(nullptr, fp_pair_map_set(h.map, &k, &v1));
    EXPECT_EQ(&v1, fp_pair_map_set(h.map, &k, &v2));
    EXPECT_EQ(1, fp_pair_map_size(h.map));
    EXPECT_EQ(&v2, fp_pair_map_get(h.map, &k));
    EXPECT_EQ(&v2, fp_pair_map_get_by_digests(h.map, k.first, k.second));

    /* Pairs that differ only in one half are other keys. */
    const fp_pair_t other_second = pair_of(7, 9);
    const fp_pair_t other_first = pair_of(6, 8);
    EXPECT_EQ(nullptr, fp_pair_map_get(h.map, &other_second));
    EXPECT_EQ(nullptr, fp_pair_map_get(h.map, &other_first));
    EXPECT_EQ(nullptr,
              fp_pair_map_set_by_digests(h.map, other_second.first, other_second.second, &v3));
    EXPECT_EQ(2, fp_pair_map_size(h.map));
    EXPECT_EQ(&v3, fp_pair_map_get(h.map, &other_second));
    EXPECT_EQ(&v2, fp_pair_map_get(h.map, &k));

    EXPECT_EQ(&v2, fp_pair_map_remove(h.map, &k));
    EXPECT_EQ(nullptr, fp_pair_map_get(h.map, &k));
    EXPECT_EQ(nullptr, fp_pair_map_remove(h.map, &k));
    EXPECT_EQ(1, fp_pair_map_size(h.map));
    fp_pair_map_assert_ok(h.map);
}

/* The key is copied: changing the caller's pair after set does not move the entry. */
TEST_F(FpPairMap, KeyIsCopied)
{
    MapHolder h;
    int v = 1;
    fp_pair_t k = pair_of(1, 2);
    (void)fp_pair_map_set(h.map, &k, &v);
    k.second[0] ^= 1;
    EXPECT_EQ(nullptr, fp_pair_map_get(h.map, &k));
    const fp_pair_t original = pair_of(1, 2);
    EXPECT_EQ(&v, fp_pair_map_get(h.map, &original));
}

/* Enough entries to grow the table many times; every key is found and the table stays
 * consistent, then every key can be removed again. */
TEST_F(FpPairMap, ManyEntriesThroughGrowth)
{
    MapHolder h;
    constexpr unsigned N = 5000;
    std::vector<int> vals(N);
    for (unsigned i = 0; i < N; ++i) {
        const fp_pair_t k = pair_of(i / 10, i % 10);
        ASSERT_EQ(nullptr, fp_pair_map_set(h.map, &k, &vals[i]));
    }
    fp_pair_map_assert_ok(h.map);
    EXPECT_EQ((int)N, fp_pair_map_size(h.map));
    for (unsigned i = 0; i < N; ++i) {
        const fp_pair_t k = pair_of(i / 10, i % 10);
        ASSERT_EQ(&vals[i], fp_pair_map_get(h.map, &k)) << i;
    }
    for (unsigned i = 0; i < N; i += 2) {
        const fp_pair_t k = pair_of(i / 10, i % 10);
        ASSERT_EQ(&vals[i], fp_pair_map_remove(h.map, &k));
    }
    fp_pair_map_assert_ok(h.map);
    EXPECT_EQ((int)N / 2, fp_pair_map_size(h.map));
    for (unsigned i = 0; i < N; ++i) {
        const fp_pair_t k = pair_of(i / 10, i % 10);
        ASSERT_EQ(i % 2 ? &vals[i] : nullptr, fp_pair_map_get(h.map, &k)) << i;
    }
}

/* Iteration visits each entry once with its key and value; removing while iterating visits
 * every remaining entry exactly once and leaves the rest. */
TEST_F(FpPairMap, IterationAndRemovalDuringIt)
{
    MapHolder h;
    constexpr unsigned N = 300;
    std::vector<int> vals(N);
    std::map<std::string, int *> want;
    for (unsigned i = 0; i < N; ++i) {
        const fp_pair_t k = pair_of(i, i * 31);
        (void)fp_pair_map_set(h.map, &k, &vals[i]);
        want[key_text(k)] = &vals[i];
    }

    std::map<std::string, int *> seen;
    for (fp_pair_map_iter_t *it = fp_pair_map_iter_init(h.map); !fp_pair_map_iter_done(it);
         it = fp_pair_map_iter_next(h.map, it)) {
        fp_pair_t k;
        void *v = nullptr;
        fp_pair_map_iter_get(it, &k, &v);
        EXPECT_TRUE(seen.emplace(key_text(k), static_cast<int *>(v)).second);
        /* Either output may be left out. */
        void *v_only = nullptr;
        fp_pair_map_iter_get(it, nullptr, &v_only);
        EXPECT_EQ(v, v_only);
        fp_pair_map_iter_get(it, &k, nullptr);
    }
    EXPECT_EQ(want, seen);

    /* Remove the entries whose value index is odd, as they come. */
    std::map<std::string, int> visits;
    fp_pair_map_iter_t *it = fp_pair_map_iter_init(h.map);
    while (!fp_pair_map_iter_done(it)) {
        fp_pair_t k;
        void *v;
        fp_pair_map_iter_get(it, &k, &v);
        ++visits[key_text(k)];
        const long idx = static_cast<int *>(v) - vals.data();
        if (idx % 2)
            it = fp_pair_map_iter_next_rmv(h.map, it);
        else
            it = fp_pair_map_iter_next(h.map, it);
    }
    EXPECT_EQ(N, visits.size());
    for (const auto &[k, n] : visits)
        EXPECT_EQ(1, n);
    fp_pair_map_assert_ok(h.map);
    EXPECT_EQ((int)N / 2, fp_pair_map_size(h.map));
    for (unsigned i = 0; i < N; ++i) {
        const fp_pair_t k = pair_of(i, i * 31);
        EXPECT_EQ(i % 2 ? nullptr : &vals[i], fp_pair_map_get(h.map, &k)) << i;
    }
}

int n_freed = 0;
void count_free(void *p)
{
    ++n_freed;
    mox_free_(p);
}

TEST_F(FpPairMap, FreeWithAndWithoutValueFree)
{
    fp_pair_map_t *map = fp_pair_map_new();
    for (unsigned i = 0; i < 20; ++i) {
        const fp_pair_t k = pair_of(i, 0);
        (void)fp_pair_map_set(map, &k, mox_malloc(4));
    }
    n_freed = 0;
    fp_pair_map_free(map, count_free);
    EXPECT_EQ(nullptr, map);
    EXPECT_EQ(20, n_freed);

    /* Without free_val the values stay the caller's. */
    int v = 42;
    map = fp_pair_map_new();
    const fp_pair_t k = pair_of(1, 1);
    (void)fp_pair_map_set(map, &k, &v);
    fp_pair_map_free(map, nullptr);
    EXPECT_EQ(42, v);
    fp_pair_map_free(map, count_free); /* null is accepted */
    EXPECT_EQ(20, n_freed);
}

TEST_F(FpPairMapDeathTest, NullArgumentsAreRefused)
{
    MapHolder h;
    int v = 1;
    const fp_pair_t k = pair_of(1, 2);
    EXPECT_DEATH(fp_pair_map_set(h.map, &k, nullptr), "Assertion val failed");
    EXPECT_DEATH(fp_pair_map_set(h.map, nullptr, &v), "Assertion key failed");
    EXPECT_DEATH(fp_pair_map_set(nullptr, &k, &v), "Assertion map failed");
    EXPECT_DEATH(fp_pair_map_set_by_digests(h.map, nullptr, k.second, &v),
                 "Assertion first failed");
    EXPECT_DEATH(fp_pair_map_get_by_digests(h.map, k.first, nullptr), "Assertion second failed");
}

} // namespace
