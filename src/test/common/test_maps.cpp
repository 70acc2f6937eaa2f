/*
 * Checks the string-keyed and digest-keyed hash maps, the bucket table template beneath them and
 * the digest membership filter, reading private fields as well as public results. The hash key is
 * set once for the process before the tests run, and after that each test builds its own
 * container, fills it, checks it and frees it. The small helpers turn an integer into a distinct
 * key, so a test can work out from a loop index which entry it should find. Map values are mostly
 * addresses in static arrays, compared as pointers and never read, so such maps are freed with a
 * null free function. The consistency check is called after the larger changes, because damage to
 * counts or chains may not show in a lookup.
 */
#define MAPS_PRIVATE
#define DI_OPS_PRIVATE
#include "common/maps.h"
#include "common/ht.h"
#include "common/di_ops.h"
#include "common/util.h"
#include "or/link/cell_st.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

// Gives siphash its process-wide key before the first test. The key is a constant, so bucket order
// and filter bits do not change from run to run when it is installed here.
class SiphashKeyEnv : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // A key that is already present is kept, so this can share a process with other setup code
        // that installs one.
        if (!siphash_global_key_is_set()) {
            sipkey k = {0x0123456789abcdefull, 0xfedcba9876543210ull};
            siphash_set_global_key(&k);
        }
    }
};
// Registration has to happen during static initialisation, ahead of RUN_ALL_TESTS. The framework
// takes ownership of the object and deletes it, so nothing here frees it.
const auto *siphash_env = ::testing::AddGlobalTestEnvironment(new SiphashKeyEnv);

// Distinct integers give distinct keys. The longest 32-bit value needs 4 + 11 characters and a
// terminator, well inside the 32 bytes.
std::string key_name(int i)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "key-%d", i);
    return buf;
}

// The integer's own bytes go first in native order, zeros fill the middle and the last byte is a
// fixed non-zero value. Two different integers therefore always give different digests.
void digest_for(int i, char out[20])
{
    memset(out, 0, 20);
    memcpy(out, &i, sizeof(i));
    out[19] = (char)0x5a;
}

/* A bare instance of the table over a record with a hash the test controls. */
struct rec_t {
    // The link lives inside the record, so the table stores no copies: a record must outlive its
    // stay in the table. The link also caches the hash, which the consistency test alters on
    // purpose.
    HT_ENTRY(rec_t) node;
    unsigned id;
};
// Depends on the id alone, so records that compare equal also hash equal, as the table requires.
// Id 5 hashes to 35 and id 7 to 49, which makes their buckets easy to predict.
unsigned rec_hash(const rec_t *r)
{
    return r->id * 7u;
}
// Two separate records with one id count as equal. The duplicate and replace checks rely on this
// to tell which of the two the table returns.
int rec_eq(const rec_t *a, const rec_t *b)
{
    return a->id == b->id;
}
using rec_table = ht_table<rec_t, &rec_t::node, rec_hash, rec_eq>;

} // namespace

TEST(Maps, PrimesAndLoadLimits)
{
    const unsigned expected[24] = {53,       97,       193,      389,       769,       1543,
                                   3079,     6151,     12289,    24593,     49157,     98317,
                                   196613,   393241,   786433,   1572869,   3145739,   6291469,
                                   12582917, 25165843, 50331653, 100663319, 201326611, 402653189};
    ASSERT_EQ(strmap_impl::N_PRIMES, 24);
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(strmap_impl::PRIMES[i], expected[i]);
        /* 0.6 of the length, truncated, computed here in floating point. */
        EXPECT_EQ(strmap_impl::load_limit_for(expected[i]), (unsigned)(expected[i] * 0.6)) << i;
    }
    // Worked by hand: 53 * 0.6 is 31.8, so 31 entries fit, and 1543 * 0.6 is 925.8, so 925 fit.
    const unsigned limits[][2] = {{53, 31},   {97, 58},   {193, 115},
                                  {389, 233}, {769, 461}, {1543, 925}};
    for (const auto &l : limits)
        EXPECT_EQ(digestmap_impl::load_limit_for(l[0]), l[1]);
}

TEST(Maps, NewMapAllocatesNothingUntilFirstSet)
{
    strmap_t *map = strmap_new();
    EXPECT_EQ(map->head.hth_table, nullptr);
    // An index of -1 marks a table with no buckets yet. Lookup, removal and iteration must all
    // cope with that state and leave it as it is.
    EXPECT_EQ(map->head.hth_prime_idx, -1);
    EXPECT_EQ(strmap_get(map, "absent"), nullptr);
    EXPECT_EQ(strmap_remove(map, "absent"), nullptr);
    EXPECT_EQ(map->head.hth_table, nullptr);
    EXPECT_EQ(strmap_iter_init(map), nullptr);
    EXPECT_TRUE(strmap_isempty(map));
    strmap_assert_ok(map);
    strmap_free(map, nullptr);
    // Freeing also clears the caller's pointer, which is why the second call receives null.
    EXPECT_EQ(map, nullptr);
    strmap_free(map, nullptr); /* null is accepted */
}

TEST(Maps, GrowthThroughPrimeSizesAtLoadSixTenths)
{
    /* Insertion number limit+1 of each size moves the table to the next prime. */
    struct Step {
        int insertion;
        unsigned length_after;
    };
    // The pairs sit on both sides of each boundary: insertion 31 still fits in 53 buckets, while
    // insertion 32 moves to 97.
    const Step steps[] = {{1, 53},     {31, 53},    {32, 97},    {58, 97},     {59, 193},
                          {115, 193},  {116, 389},  {233, 389},  {234, 769},   {461, 769},
                          {462, 1543}, {925, 1543}, {926, 3079}, {1847, 3079}, {1848, 6151}};
    strmap_t *map = strmap_new();
    // Needs at least as many elements as the highest insertion number in the steps, 1848.
    static int vals[2000];
    int inserted = 0;
    for (const auto &st : steps) {
        // Carries on from the previous step instead of starting again, so one map passes through
        // all the sizes.
        while (inserted < st.insertion) {
            EXPECT_EQ(strmap_set(map, key_name(inserted).c_str(), &vals[inserted]), nullptr);
            ++inserted;
        }
        EXPECT_EQ(map->head.hth_table_length, st.length_after) << "after " << inserted;
        EXPECT_EQ(map->head.hth_load_limit, strmap_impl::load_limit_for(st.length_after));
        EXPECT_EQ(strmap_size(map), inserted);
    }
    strmap_assert_ok(map);
    for (int i = 0; i < inserted; ++i)
        ASSERT_EQ(strmap_get(map, key_name(i).c_str()), &vals[i]) << i;
    EXPECT_EQ(strmap_get(map, key_name(inserted).c_str()), nullptr);

    /* Replacing a key at the load limit still grows first, as any set does. */
    digestmap_t *dm = digestmap_new();
    char d[20];
    for (int i = 0; i < 31; ++i) {
        digest_for(i, d);
        digestmap_set(dm, d, &vals[i]);
    }
    EXPECT_EQ(dm->head.hth_table_length, 53u);
    digest_for(0, d);
    EXPECT_EQ(digestmap_set(dm, d, &vals[1]), &vals[0]);
    EXPECT_EQ(digestmap_size(dm), 31);
    EXPECT_EQ(dm->head.hth_table_length, 97u);
    digestmap_assert_ok(dm);
    digestmap_free(dm, nullptr);
    strmap_free(map, nullptr);
}

TEST(Maps, GrowSkipsPrimesForLargeRequestsAndStopsAtTheLast)
{
    // The template is used directly here, so init() must come before any other call, and clear()
    // gives the buckets back.
    rec_table t;
    t.init();
    EXPECT_EQ(t.rep_is_bad(), 0);
    // A return of 0 means success. The request is a number of entries, not of buckets, so the
    // first prime whose load limit reaches 1000 is chosen: 3079, with a limit of 1847.
    EXPECT_EQ(t.grow(1000), 0);
    EXPECT_EQ(t.hth_table_length, 3079u); /* 1543 only holds 925 */
    EXPECT_EQ(t.hth_prime_idx, 6);
    EXPECT_EQ(t.grow(100), 0); /* already large enough */
    EXPECT_EQ(t.hth_table_length, 3079u);
    EXPECT_EQ(t.rep_is_bad(), 0);
    t.clear();
    EXPECT_EQ(t.hth_table, nullptr);
    EXPECT_EQ(t.rep_is_bad(), 0);

    /* At the last prime nothing more happens, whatever is asked for. */
    rec_table last;
    last.init();
    // Only the fields are set, and no buckets exist. This reaches the last-prime case without
    // allocating hundreds of millions of buckets, and the odd limit of 7 would reveal any update.
    last.hth_prime_idx = rec_table::N_PRIMES - 1;
    last.hth_load_limit = 7;
    EXPECT_EQ(last.grow(4000000000u), 0);
    EXPECT_EQ(last.hth_table, nullptr);
    EXPECT_EQ(last.hth_load_limit, 7u);
}

TEST(Maps, SetReplaceRemoveSemantics)
{
    static int a, b, c;
    strmap_t *map = strmap_new();
    EXPECT_EQ(strmap_set(map, "k", &a), nullptr);
    // A set returns the value it displaced, or null for a new key. The map does not free the old
    // value, so the caller has to deal with it.
    EXPECT_EQ(strmap_set(map, "k", &b), &a);
    EXPECT_EQ(strmap_size(map), 1);
    EXPECT_EQ(strmap_get(map, "k"), &b);
    EXPECT_EQ(strmap_get_as<int>(map, "k"), &b);
    EXPECT_EQ(strmap_set_as(map, "k", &c), &b);

    /* The map keeps its own copy of the key. */
    char buf[8] = "mutable";
    strmap_set(map, buf, &a);
    buf[0] = 'X';
    EXPECT_EQ(strmap_get(map, "mutable"), &a);
    EXPECT_EQ(strmap_get(map, buf), nullptr);

    EXPECT_EQ(strmap_remove(map, "absent"), nullptr);
    EXPECT_EQ(strmap_remove_as<int>(map, "k"), &c);
    EXPECT_EQ(strmap_get(map, "k"), nullptr);
    EXPECT_EQ(strmap_remove(map, "k"), nullptr);
    EXPECT_EQ(strmap_size(map), 1);

    /* Keys differ by case unless the _lc forms are used. */
    EXPECT_EQ(strmap_set_lc(map, "KeyName", &a), nullptr);
    // The _lc set stored the key in lower case, so an exact lookup finds "keyname" but not the
    // spelling that was passed in.
    EXPECT_EQ(strmap_get(map, "keyname"), &a);
    EXPECT_EQ(strmap_get(map, "KeyName"), nullptr);
    EXPECT_EQ(strmap_get_lc(map, "KEYNAME"), &a);
    EXPECT_EQ(strmap_remove_lc(map, "kEyNaMe"), &a);
    EXPECT_EQ(strmap_get(map, "keyname"), nullptr);

    EXPECT_EQ(strmap_set(map, "", &b), nullptr); /* the empty key is a key like any other */
    EXPECT_EQ(strmap_get(map, ""), &b);
    strmap_assert_ok(map);
    strmap_free(map, nullptr);
}

TEST(Maps, DigestMapsCompareWholeKeys)
{
    static int v1, v2;
    digestmap_t *dm = digestmap_new();
    char d1[20], d2[20];
    memset(d1, 7, sizeof(d1));
    memcpy(d2, d1, sizeof(d2));
    d2[19] ^= 1; /* differs only in the last byte */
    EXPECT_EQ(digestmap_set(dm, d1, &v1), nullptr);
    EXPECT_EQ(digestmap_get(dm, d2), nullptr);
    EXPECT_EQ(digestmap_set(dm, d2, &v2), nullptr);
    EXPECT_EQ(digestmap_get_as<int>(dm, d1), &v1);
    EXPECT_EQ(digestmap_get(dm, d2), &v2);
    d1[0] = 0; /* the map copied the key */
    char orig[20];
    memset(orig, 7, sizeof(orig));
    // A fresh copy of the original bytes is needed because d1 has just been changed.
    EXPECT_EQ(digestmap_get(dm, orig), &v1);
    EXPECT_EQ(digestmap_remove_as<int>(dm, orig), &v1);
    EXPECT_EQ(digestmap_size(dm), 1);
    EXPECT_EQ(digestmap_set_as(dm, d2, &v1), &v2);
    digestmap_assert_ok(dm);
    digestmap_free(dm, nullptr);

    digest256map_t *m = digest256map_new();
    uint8_t k1[32], k2[32];
    memset(k1, 0xee, sizeof(k1));
    memcpy(k2, k1, sizeof(k2));
    k2[31] = 0; /* beyond the 20 bytes a short digest would look at */
    EXPECT_EQ(digest256map_set(m, k1, &v1), nullptr);
    EXPECT_EQ(digest256map_set(m, k2, &v2), nullptr);
    EXPECT_EQ(digest256map_size(m), 2);
    EXPECT_EQ(digest256map_get_as<int>(m, k1), &v1);
    EXPECT_EQ(digest256map_get(m, k2), &v2);
    EXPECT_EQ(digest256map_set_as(m, k2, &v1), &v2);
    EXPECT_EQ(digest256map_remove_as<int>(m, k1), &v1);
    EXPECT_EQ(digest256map_remove(m, k1), nullptr);
    EXPECT_FALSE(digest256map_isempty(m));
    digest256map_assert_ok(m);
    digest256map_free(m, nullptr);
}

TEST(Maps, FreeHandsEveryValueToTheFreeFunction)
{
    strmap_t *map = strmap_new();
    for (int i = 0; i < 100; ++i)
        strmap_set(map, key_name(i).c_str(), mox_strdup("value"));
    strmap_free(map, mox_free_); /* a leak would show under the sanitizer */

    digest256map_t *m = digest256map_new();
    uint8_t k[32] = {0};
    for (int i = 0; i < 100; ++i) {
        // The index stays below 100, so it fits in one byte and the 100 keys are distinct.
        k[0] = (uint8_t)i;
        digest256map_set(m, k, mox_malloc(10));
    }
    digest256map_free(m, mox_free_);

    digestmap_t *dm = digestmap_new();
    char d[20];
    for (int i = 0; i < 100; ++i) {
        digest_for(i, d);
        digestmap_set(dm, d, mox_malloc(3));
    }
    digestmap_free(dm, mox_free_);
}

TEST(Maps, IterationWithRemovalStaysConsistent)
{
    static int vals[500];
    strmap_t *map = strmap_new();
    for (int i = 0; i < 500; ++i)
        strmap_set(map, key_name(i).c_str(), &vals[i]);

    /* Remove the odd entries during the walk; each entry must be visited exactly once. */
    std::multiset<std::string> seen;
    STRMAP_FOREACH_MODIFY(map, key, int *, val)
    {
        seen.insert(key);
        // The value points into vals, so subtracting the base recovers the index the key was made
        // from.
        int i = (int)(val - vals);
        EXPECT_EQ(key_name(i), key);
        if (i % 2)
            MAP_DEL_CURRENT(key);
    }
    STRMAP_FOREACH_END;
    EXPECT_EQ(seen.size(), 500u);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 500u);
    EXPECT_EQ(strmap_size(map), 250);
    strmap_assert_ok(map);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(strmap_get(map, key_name(i).c_str()), i % 2 ? nullptr : &vals[i]) << i;

    /* A plain walk sees each of the rest once, in a fixed order for a fixed table. */
    std::vector<std::string> order1, order2;
    STRMAP_FOREACH(map, key, int *, val)
    {
        (void)val;
        // The key is copied into a string, so the recorded order does not depend on the map's
        // storage.
        order1.push_back(key);
    }
    STRMAP_FOREACH_END;
    for (strmap_iter_t *it = strmap_iter_init(map); !strmap_iter_done(it);
         it = strmap_iter_next(map, it)) {
        const char *k;
        void *v;
        strmap_iter_get(it, &k, &v);
        order2.push_back(k);
    }
    EXPECT_EQ(order1.size(), 250u);
    EXPECT_EQ(order1, order2);

    /* Removing everything with next_rmv leaves an empty map that keeps its buckets. */
    strmap_iter_t *it = strmap_iter_init(map);
    int removed = 0;
    while (!strmap_iter_done(it)) {
        // This call removes the current entry and also returns the next position, so no separate
        // advance may follow it.
        it = strmap_iter_next_rmv(map, it);
        ++removed;
    }
    EXPECT_EQ(removed, 250);
    EXPECT_TRUE(strmap_isempty(map));
    EXPECT_NE(map->head.hth_table, nullptr);
    // The table reached 1543 buckets at insertion 462, and removing entries does not shrink it.
    EXPECT_EQ(map->head.hth_table_length, 1543u);
    strmap_assert_ok(map);
    EXPECT_EQ(strmap_iter_init(map), nullptr);
    strmap_free(map, nullptr);

    /* The digest maps walk the same way. */
    digestmap_t *dm = digestmap_new();
    char d[20];
    for (int i = 0; i < 80; ++i) {
        digest_for(i, d);
        digestmap_set(dm, d, &vals[i]);
    }
    int visited = 0;
    DIGESTMAP_FOREACH_MODIFY(dm, k, int *, v)
    {
        char expect[20];
        digest_for((int)(v - vals), expect);
        EXPECT_EQ(memcmp(k, expect, 20), 0);
        ++visited;
        if (visited % 3 == 0)
            MAP_DEL_CURRENT(k);
    }
    DIGESTMAP_FOREACH_END;
    EXPECT_EQ(visited, 80);
    // Every third visit deletes: visits 3, 6, up to 78 make 26 removals, leaving 54.
    EXPECT_EQ(digestmap_size(dm), 80 - 26);
    digestmap_assert_ok(dm);
    digestmap_free(dm, nullptr);

    digest256map_t *m = digest256map_new();
    uint8_t key32[32] = {0};
    for (int i = 0; i < 40; ++i) {
        key32[5] = (uint8_t)i;
        digest256map_set(m, key32, &vals[i]);
    }
    visited = 0;
    DIGEST256MAP_FOREACH(m, k, int *, v)
    {
        EXPECT_EQ(k[5], (uint8_t)(v - vals));
        ++visited;
    }
    DIGEST256MAP_FOREACH_END;
    EXPECT_EQ(visited, 40);
    // Deletes on every visit, so the walk must find its next entry even as the map empties under
    // it.
    DIGEST256MAP_FOREACH_MODIFY(m, k, int *, v)
    {
        MAP_DEL_CURRENT(k);
    }
    DIGEST256MAP_FOREACH_END;
    EXPECT_TRUE(digest256map_isempty(m));
    digest256map_free(m, nullptr);
}

// Applies the same random operations to the map and to a std::map and compares them at every step.
// The fixed seed makes a failure repeatable, and 6000 steps over 300 keys cause many replacements
// and removals of absent keys.
TEST(Maps, ChurnAgainstReference)
{
    std::mt19937 rng(42);
    std::map<std::string, int *> ref;
    static int vals[300];
    strmap_t *map = strmap_new();
    for (int step = 0; step < 6000; ++step) {
        int i = (int)(rng() % 300);
        std::string k = key_name(i);
        switch (rng() % 3) {
        case 0: {
            int *old = strmap_set_as(map, k.c_str(), &vals[i]);
            auto pos = ref.find(k);
            // The comparison must come before the reference is updated, since the map returns the
            // value from before the set.
            ASSERT_EQ(old, pos == ref.end() ? nullptr : pos->second);
            ref[k] = &vals[i];
            break;
        }
        case 1: {
            int *old = strmap_remove_as<int>(map, k.c_str());
            auto pos = ref.find(k);
            ASSERT_EQ(old, pos == ref.end() ? nullptr : pos->second);
            if (pos != ref.end())
                ref.erase(pos);
            break;
        }
        default: {
            auto pos = ref.find(k);
            ASSERT_EQ(strmap_get(map, k.c_str()), pos == ref.end() ? nullptr : pos->second);
            break;
        }
        }
        ASSERT_EQ(strmap_size(map), (int)ref.size());
    }
    strmap_assert_ok(map);
    strmap_free(map, nullptr);
}

TEST(Maps, TemplateInsertReplaceFilterAndConsistencyCodes)
{
    rec_table t;
    t.init();
    // The table links to these records in place, so the array has to live until the table is done
    // with them.
    rec_t r[120];
    for (unsigned i = 0; i < 120; ++i)
        r[i].id = i;

    /* insert pushes onto the front of the bucket without looking for duplicates. */
    rec_t dup = {{nullptr, 0}, 5};
    for (int i = 0; i < 60; ++i)
        t.insert(&r[i]);
    t.insert(&dup);
    EXPECT_EQ(t.size(), 61u);
    EXPECT_EQ(t.hth_table[rec_hash(&dup) % t.hth_table_length], &dup);
    EXPECT_EQ(t.find(&r[5]), &dup); /* the front entry answers */
    // Removal matches by equality, not by address: asking for r[5] takes out dup, the first equal
    // entry in the chain.
    EXPECT_EQ(t.remove(&r[5]), &dup);
    EXPECT_EQ(t.find(&r[5]), &r[5]);
    EXPECT_EQ(t.rep_is_bad(), 0);

    /* replace swaps an equal entry in place and hands back the old one. */
    rec_t other5 = {{nullptr, 0}, 5};
    EXPECT_EQ(t.replace(&other5), &r[5]);
    EXPECT_EQ(t.find(&r[5]), &other5);
    EXPECT_EQ(t.size(), 60u);
    // With no equal entry to swap, replace adds the record and returns null, so the size goes up
    // by one.
    EXPECT_EQ(t.replace(&r[100]), nullptr);
    EXPECT_EQ(t.size(), 61u);
    EXPECT_EQ(t.rep_is_bad(), 0);

    /* foreach_fn drops the entries its function picks. */
    t.foreach_fn([](rec_t *e, void *) -> int { return e->id % 2 == 0; }, nullptr);
    // Of 61 entries, the 30 even ids below 60 and id 100 are dropped. Id 5 survives as other5, not
    // as r[5].
    EXPECT_EQ(t.size(), 30u); /* the odd ids 1..59 */
    for (unsigned i = 0; i < 60; ++i)
        EXPECT_EQ(t.find(&r[i]) != nullptr, i % 2 == 1) << i;
    EXPECT_EQ(t.rep_is_bad(), 0);

    /* Each broken rule has its own code. */
    rec_table bad = t;
    bad.hth_n_entries += 1;
    EXPECT_EQ(bad.rep_is_bad(), 6);
    bad = t;
    bad.hth_load_limit -= 1;
    EXPECT_EQ(bad.rep_is_bad(), 5);
    bad = t;
    bad.hth_table_length += 1;
    EXPECT_EQ(bad.rep_is_bad(), 4);
    bad = t;
    // A limit of 1 breaks two rules, since it is below the 30 entries held and is not the limit
    // for this length. Code 3 comes back rather than 5, so the entry count is tested first.
    bad.hth_load_limit = 1;
    EXPECT_EQ(bad.rep_is_bad(), 3);
    bad = t;
    bad.hth_prime_idx = -1;
    EXPECT_EQ(bad.rep_is_bad(), 2);
    rec_table empty;
    empty.init();
    empty.hth_n_entries = 1;
    EXPECT_EQ(empty.rep_is_bad(), 1);

    // At this point there are 193 buckets and the hash of r[7] is 49, so b is 49. A cached hash
    // that disagrees with the hash function is reported as 1000 plus the bucket, here 1049.
    const unsigned b = r[7].node.hte_hash % t.hth_table_length;
    r[7].node.hte_hash += 1;
    EXPECT_EQ(t.rep_is_bad(), 1000 + (int)b);
    r[7].node.hte_hash -= 1;
    /* Move r[7] by hand into a neighbouring empty bucket. */
    unsigned nb = (b + 1) % t.hth_table_length;
    while (t.hth_table[nb])
        nb = (nb + 1) % t.hth_table_length;
    // The record is unlinked normally and then planted in the wrong bucket with its correct hash,
    // so that only its position is wrong. Bucket 50 is free, giving code 10050.
    t.remove(&r[7]);
    t.hth_table[nb] = &r[7];
    // remove lowered the count, so it is raised by hand; otherwise the count would be wrong as
    // well.
    t.hth_n_entries++;
    EXPECT_EQ(t.rep_is_bad(), 10000 + (int)nb);
    // The entry has to be taken out by hand too, because a normal removal would look in its proper
    // bucket and miss it.
    t.hth_table[nb] = nullptr;
    t.hth_n_entries--;
    EXPECT_EQ(t.rep_is_bad(), 0);
    t.clear();
}

TEST(MapsDeathTest, NullArgumentsAreFatal)
{
    strmap_t *map = strmap_new();
    static int v;
    // The statement given to EXPECT_DEATH runs in a child process, so the abort leaves this map
    // unchanged. The text is matched against what the child writes to stderr.
    EXPECT_DEATH(strmap_set(map, "k", nullptr), "Assertion val failed");
    EXPECT_DEATH(strmap_set(map, nullptr, &v), "Assertion key failed");
    EXPECT_DEATH(strmap_get(nullptr, "k"), "Assertion map failed");
    strmap_set(map, "k", &v);
    /* A map whose entry count was corrupted fails its check. */
    map->head.hth_n_entries = 5;
    EXPECT_DEATH(strmap_assert_ok(map), "rep_is_bad");
    // The true count goes back before the map is freed.
    map->head.hth_n_entries = 1;
    strmap_free(map, nullptr);
}

TEST(Maps, DigestSetSizesAndMembership)
{
    struct Case {
        int max_elements;
        int mask;
    };
    // The bit count is 32 times the largest power of two not above the size, and the mask is one
    // less. For 1000 that is 512 * 32 = 16384, so 16383; at 1024 it doubles. Zero is handled like
    // 1.
    const Case cases[] = {{0, 31}, {1, 31}, {2, 63}, {3, 63}, {1000, 16383}, {1024, 32767}};
    for (const auto &tc : cases) {
        digestset_t *s = digestset_new(tc.max_elements);
        EXPECT_EQ(s->mask, tc.mask) << tc.max_elements;
        digestset_free(s);
        EXPECT_EQ(s, nullptr);
    }
    digestset_t *none = nullptr;
    digestset_free(none);

    digestset_t *set = digestset_new(1000);
    char d[20];
    for (int i = 0; i < 1000; ++i) {
        digest_for(i, d);
        digestset_add(set, d);
    }
    for (int i = 0; i < 1000; ++i) {
        digest_for(i, d);
        // A filter may wrongly report a digest as present but must never miss one that was added,
        // so every lookup has to succeed.
        ASSERT_TRUE(digestset_contains(set, d)) << i;
    }

    /* The four bits follow from the keyed hash as the filter's layout says. */
    digest_for(3, d);
    unsigned bits[4];
    digestset_bits_(set, d, bits);
    const uint64_t x = siphash24g(d, 20);
    // One 64-bit hash supplies all four positions: its low half, then that half plus the hash
    // shifted right by 16, 32 and 48 bits. Sums may wrap at 32 bits without harm, because the mask
    // keeps only the low 14 bits.
    const uint32_t lo = (uint32_t)x, hi = (uint32_t)(x >> 32);
    EXPECT_EQ(bits[0], lo & 16383u);
    EXPECT_EQ(bits[1], (uint32_t)(lo + (uint32_t)(x >> 16)) & 16383u);
    EXPECT_EQ(bits[2], (uint32_t)(lo + hi) & 16383u);
    EXPECT_EQ(bits[3], (uint32_t)(lo + (hi >> 16)) & 16383u);
    digestset_free(set);
}

TEST(Maps, DigestSetFalsePositiveRateNearDesign)
{
    /* Filled to its stated size, the filter has m = 16384 bits for n = 1000 digests and sets
     * k = 4 bits each: a false positive rate of (1 - e^(-kn/m))^k, about 0.22%. */
    const int n = 1000;
    digestset_t *set = digestset_new(n);
    const double m = (double)set->mask + 1;
    // The exponent is 4000 / 16384, about 0.244, so some 21.7% of the bits are set, and that to
    // the fourth power is about 0.0022.
    const double design = std::pow(1.0 - std::exp(-4.0 * n / m), 4.0);
    std::mt19937 rng(2024);
    std::set<std::string> members;
    char d[20];
    // Counts distinct members, so a repeated random digest would not leave the filter short of its
    // stated size.
    while ((int)members.size() < n) {
        for (char &c : d)
            c = (char)rng();
        members.insert(std::string(d, 20));
        digestset_add(set, d);
    }
    const int probes = 200000;
    int false_pos = 0;
    for (int i = 0; i < probes; ++i) {
        for (char &c : d)
            c = (char)rng();
        // Real members are skipped, because a hit on one of them is correct and not a false
        // positive.
        if (members.count(std::string(d, 20)))
            continue;
        false_pos += digestset_contains(set, d);
    }
    const double rate = (double)false_pos / probes;
    // About 440 hits are expected from 200000 probes, and the bounds allow roughly 110 to 880, far
    // wider than random spread. The lower bound matters too: a much smaller rate would mean the
    // filter is not laid out as the formula assumes.
    EXPECT_LT(rate, design * 2.0) << "rate " << rate << " design " << design;
    EXPECT_GT(rate, design / 4.0) << "rate " << rate << " design " << design;
    digestset_free(set);
}
