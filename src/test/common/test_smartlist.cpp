/*
 * Exercises the smartlist pointer container through GoogleTest: growth, deletion, set operations,
 * lookup, sorting, splitting and joining strings, iteration macros, the binary heap kept inside a
 * list, and the nth-element helpers for plain arrays. Lists hold bare pointers, so a test either
 * stores addresses of its own variables or fills the list with heap copies through add_strings and
 * releases them with free_strings. The list itself is released by the sl_ptr deleter when the test
 * ends. Many tests look directly at the list and capacity fields, because unused slots must be
 * null and lengths alone would not show that. Larger behaviours are compared with a reference from
 * the standard library, driven by generators with fixed seeds so that runs repeat.
 */
#include "common/smartlist.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{

using sl_ptr = std::unique_ptr<smartlist_t, c_deleter<smartlist_free_>>;

// The deleter releases the list, not what its slots point to. That is why static and stack
// addresses may be stored, and why heap strings need free_strings before the list goes away.
sl_ptr new_list()
{
    return sl_ptr(smartlist_new());
}

/* The strings of a list, in order. */
std::vector<std::string> strings_of(const smartlist_t *sl)
{
    std::vector<std::string> v;
    // Each slot must hold a non-null, NUL-terminated string, since a std::string is built from it.
    // The result is a set of copies, so it stays valid after the list's strings are freed.
    for (const char *s : smartlist_items<const char>(sl))
        v.emplace_back(s);
    return v;
}

// Use this on lists whose elements came from the mox allocator, never on lists of static or stack
// addresses. Clearing afterwards drops the dangling pointers, so a test can refill the same list.
void free_strings(smartlist_t *sl)
{
    SMARTLIST_FOREACH(sl, char *, cp, mox_free_(cp));
    smartlist_clear(sl);
}

// Stores a heap copy of each literal, because free_strings and list calls that free dropped
// elements would otherwise be handed string literals.
void add_strings(smartlist_t *sl, std::initializer_list<const char *> items)
{
    for (const char *s : items)
        smartlist_add(sl, mox_strdup(s));
}

} // namespace

TEST(Smartlist, NewListAndGrowthZeroesNewSlots)
{
    auto sl = new_list();
    EXPECT_EQ(smartlist_len(sl.get()), 0);
    EXPECT_EQ(sl->capacity, 16);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(sl->list[i], nullptr);

    static int items[40];
    for (int i = 0; i < 16; ++i)
        smartlist_add(sl.get(), &items[i]);
    EXPECT_EQ(sl->capacity, 16);
    // The seventeenth element no longer fits in 16 slots, so the capacity doubles to 32. Slots 17
    // to 31 are new and must read as null, while the first 17 pointers must survive the move.
    smartlist_add(sl.get(), &items[16]);
    EXPECT_EQ(sl->capacity, 32);
    EXPECT_EQ(smartlist_len(sl.get()), 17);
    for (int i = 17; i < 32; ++i)
        EXPECT_EQ(sl->list[i], nullptr) << i;
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(smartlist_get(sl.get(), i), &items[i]);

    /* Clearing keeps the capacity and nulls the used slots. */
    smartlist_clear(sl.get());
    EXPECT_EQ(smartlist_len(sl.get()), 0);
    EXPECT_EQ(sl->capacity, 32);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(sl->list[i], nullptr);

    // A null list must be accepted by the free call; returning without a crash is the whole check.
    smartlist_t *null_list = nullptr;
    smartlist_free(null_list);
}

TEST(Smartlist, EnsureCapacityDoublesThenClampsAtMax)
{
    auto sl = new_list();
    // Capacity goes up by doubling from 16: 32, 64, then 128, the first value that holds 100. A
    // request for 129 later needs one more doubling, to 256.
    smartlist_ensure_capacity(sl.get(), 100);
    EXPECT_EQ(sl->capacity, 128);
    smartlist_ensure_capacity(sl.get(), 50);
    EXPECT_EQ(sl->capacity, 128); /* never shrinks */
    smartlist_ensure_capacity(sl.get(), 129);
    EXPECT_EQ(sl->capacity, 256);
    // The limit is one less than a power of two, so doubling from 16 never lands on it exactly:
    // 2^29 is below it and 2^30 is already above.
    EXPECT_EQ(SMARTLIST_MAX_CAPACITY, (1 << 30) - 1);
}

TEST(SmartlistDeathTest, CapacityBeyondMaxAsserts)
{
    auto sl = new_list();
    // The death check runs the statement in a child process and matches the text of the failed
    // assertion, so rewording that assertion in the list code makes this test fail.
    EXPECT_DEATH(smartlist_ensure_capacity(sl.get(), (size_t)SMARTLIST_MAX_CAPACITY + 1),
                 "size <= MAX_CAPACITY");
}

// Runs one operation per case on a fresh (a, b, c) and compares the whole list afterwards,
// including the null slots behind the end.
TEST(Smartlist, DeletionOrders)
{
    // Static storage lets the lambdas below use these addresses without a capture, which they need
    // in order to convert to plain function pointers.
    static char a, b, c, d;
    struct Case {
        const char *what;
        void (*op)(smartlist_t *);
        std::vector<void *> expected;
    };
    // Unordered deletion fills the hole with the last element, so deleting slot 0 of (a, b, c)
    // gives (c, b). The keeporder form shifts the rest down and gives (b, c). Removing by value
    // follows the unordered rule, and removing an absent or null pointer changes nothing.
    const Case cases[] = {
        {"del 0", [](smartlist_t *sl) { smartlist_del(sl, 0); }, {&c, &b}},
        {"del last", [](smartlist_t *sl) { smartlist_del(sl, 2); }, {&a, &b}},
        {"del middle", [](smartlist_t *sl) { smartlist_del(sl, 1); }, {&a, &c}},
        {"keeporder 0", [](smartlist_t *sl) { smartlist_del_keeporder(sl, 0); }, {&b, &c}},
        {"keeporder last", [](smartlist_t *sl) { smartlist_del_keeporder(sl, 2); }, {&a, &b}},
        {"remove absent", [](smartlist_t *sl) { smartlist_remove(sl, &d); }, {&a, &b, &c}},
        {"remove null", [](smartlist_t *sl) { smartlist_remove(sl, nullptr); }, {&a, &b, &c}},
        {"remove first", [](smartlist_t *sl) { smartlist_remove(sl, &a); }, {&c, &b}},
        {"pop", [](smartlist_t *sl) { EXPECT_EQ(smartlist_pop_last(sl), &c); }, {&a, &b}},
        {"reverse", [](smartlist_t *sl) { smartlist_reverse(sl); }, {&c, &b, &a}},
        {"insert 0", [](smartlist_t *sl) { smartlist_insert(sl, 0, &d); }, {&d, &a, &b, &c}},
        {"insert 1", [](smartlist_t *sl) { smartlist_insert(sl, 1, &d); }, {&a, &d, &b, &c}},
        {"insert end", [](smartlist_t *sl) { smartlist_insert(sl, 3, &d); }, {&a, &b, &c, &d}},
    };
    for (const auto &tc : cases) {
        auto sl = new_list();
        smartlist_add(sl.get(), &a);
        smartlist_add(sl.get(), &b);
        smartlist_add(sl.get(), &c);
        tc.op(sl.get());
        // This stops the test on a wrong length, because the loop below indexes the expected
        // vector by the list's length and could run past its end.
        ASSERT_EQ(smartlist_len(sl.get()), (int)tc.expected.size()) << tc.what;
        for (int i = 0; i < smartlist_len(sl.get()); ++i)
            EXPECT_EQ(smartlist_get(sl.get(), i), tc.expected[i]) << tc.what << " slot " << i;
        /* Every vacated slot is null again. */
        for (int i = smartlist_len(sl.get()); i < sl->capacity; ++i)
            EXPECT_EQ(sl->list[i], nullptr) << tc.what << " slot " << i;
    }
}

TEST(Smartlist, RemoveEveryOccurrenceIncludingMovedOnes)
{
    static char a, b, c;
    auto sl = new_list();
    /* (a, b, a, c, a): the last a moves into slot 0 and must itself be removed. */
    for (void *p : {(void *)&a, (void *)&b, (void *)&a, (void *)&c, (void *)&a})
        smartlist_add(sl.get(), p);
    // Slot 0 first receives the last a, giving (a, b, a, c). Removing that one brings c forward,
    // giving (c, b, a), and dropping the final a leaves (c, b). Moving on from slot 0 after the
    // first removal would leave an a behind.
    smartlist_remove(sl.get(), &a);
    ASSERT_EQ(smartlist_len(sl.get()), 2);
    EXPECT_FALSE(smartlist_contains(sl.get(), &a));
    EXPECT_EQ(smartlist_get(sl.get(), 0), &c);
    EXPECT_EQ(smartlist_get(sl.get(), 1), &b);
    EXPECT_EQ(sl->list[2], nullptr);

    EXPECT_EQ(smartlist_pop_last(sl.get()), &b);
    EXPECT_EQ(smartlist_pop_last(sl.get()), &c);
    // Popping an empty list returns null and is not an error, unlike popping an empty heap, which
    // asserts.
    EXPECT_EQ(smartlist_pop_last(sl.get()), nullptr);
}

TEST(Smartlist, StringRemoveFreesEveryCopy)
{
    auto sl = new_list();
    add_strings(sl.get(), {"x", "y", "x", "z", "x"});
    // The same hole filling applies here: (x, y, x, z, x) becomes (x, y, x, z), then (z, y, x),
    // then (z, y). The three copies of x must be freed by this call, since free_strings sees just
    // the two survivors.
    smartlist_string_remove(sl.get(), "x");
    EXPECT_EQ(strings_of(sl.get()), (std::vector<std::string>{"z", "y"}));
    free_strings(sl.get());
}

TEST(Smartlist, AddAllIntersectSubtractOverlap)
{
    static char a, b, c, d;
    auto s1 = new_list(), s2 = new_list();
    smartlist_add(s1.get(), &a);
    smartlist_add(s1.get(), &b);
    smartlist_add(s2.get(), &c);
    smartlist_add(s2.get(), &b);
    // The lists are (a, b) and (c, b); the shared address of b is enough for an overlap.
    EXPECT_TRUE(smartlist_overlap(s1.get(), s2.get()));

    smartlist_add_all(s1.get(), s2.get()); /* a b c b */
    ASSERT_EQ(smartlist_len(s1.get()), 4);
    EXPECT_EQ(smartlist_get(s1.get(), 2), &c);
    EXPECT_EQ(smartlist_get(s1.get(), 3), &b);

    smartlist_add(s1.get(), &d);
    // The list is a, b, c, b, d before this call. Both copies of b stay along with c, so
    // intersecting does not remove duplicates and the length is 3.
    smartlist_intersect(s1.get(), s2.get()); /* drops a and d */
    EXPECT_EQ(smartlist_len(s1.get()), 3);
    EXPECT_FALSE(smartlist_contains(s1.get(), &a));
    EXPECT_FALSE(smartlist_contains(s1.get(), &d));

    // Subtracting takes out both copies of b as well as c, which empties the list. An empty list
    // overlaps nothing.
    smartlist_subtract(s1.get(), s2.get());
    EXPECT_EQ(smartlist_len(s1.get()), 0);
    EXPECT_FALSE(smartlist_overlap(s1.get(), s2.get()));

    /* Growing past the first capacity through add_all. */
    auto big = new_list();
    // The second list still has its two elements after the set operations, so ten appends give 20,
    // which needs one doubling from 16 to 32.
    for (int i = 0; i < 10; ++i)
        smartlist_add_all(big.get(), s2.get());
    EXPECT_EQ(smartlist_len(big.get()), 20);
    EXPECT_EQ(big->capacity, 32);
    for (int i = 20; i < 32; ++i)
        EXPECT_EQ(big->list[i], nullptr);
}

TEST(Smartlist, Queries)
{
    auto sl = new_list();
    add_strings(sl.get(), {"Alpha", "beta", "17", "-3"});
    EXPECT_TRUE(smartlist_contains_string(sl.get(), "beta"));
    // The plain lookup is case-sensitive. The _case form ignores case but still compares whole
    // strings, so "alph" does not match "Alpha".
    EXPECT_FALSE(smartlist_contains_string(sl.get(), "Beta"));
    EXPECT_TRUE(smartlist_contains_string_case(sl.get(), "BETA"));
    EXPECT_TRUE(smartlist_contains_string_case(sl.get(), "alpha"));
    EXPECT_FALSE(smartlist_contains_string_case(sl.get(), "alph"));
    EXPECT_EQ(smartlist_string_pos(sl.get(), "17"), 2);
    EXPECT_EQ(smartlist_string_pos(sl.get(), "18"), -1);
    // The number is compared with the elements by its decimal text, so 17 finds "17", and 3 does
    // not match "-3".
    EXPECT_TRUE(smartlist_contains_int_as_string(sl.get(), 17));
    EXPECT_TRUE(smartlist_contains_int_as_string(sl.get(), -3));
    EXPECT_FALSE(smartlist_contains_int_as_string(sl.get(), 3));
    EXPECT_EQ(smartlist_pos(sl.get(), smartlist_get(sl.get(), 1)), 1);
    EXPECT_EQ(smartlist_pos(sl.get(), "Alpha"), -1); /* pointer equality, not text */

    /* A null list counts as empty. */
    EXPECT_EQ(smartlist_pos(nullptr, "x"), -1);
    EXPECT_EQ(smartlist_string_pos(nullptr, "x"), -1);
    EXPECT_FALSE(smartlist_contains_string(nullptr, "x"));
    EXPECT_FALSE(smartlist_contains_string_case(nullptr, "x"));
    EXPECT_FALSE(smartlist_contains_digest(nullptr, "x"));
    // The strings have to be freed before the stack buffers go in, because free_strings would pass
    // those buffers to the allocator too.
    free_strings(sl.get());

    char d1[20], d2[20], d3[21];
    memset(d1, 1, sizeof(d1));
    memset(d2, 2, sizeof(d2));
    memset(d3, 1, sizeof(d3));
    d3[20] = 9; /* only the first 20 bytes count */
    smartlist_add(sl.get(), d1);
    // d3 differs from d1 in address and in its 21st byte, so a match shows that contents are
    // compared and that the comparison stops after 20 bytes.
    EXPECT_TRUE(smartlist_contains_digest(sl.get(), d3));
    EXPECT_FALSE(smartlist_contains_digest(sl.get(), d2));
    smartlist_clear(sl.get());
}

TEST(Smartlist, StringsAndIntsEq)
{
    auto a = new_list(), b = new_list();
    // Two null lists are equal, but a null list differs from an empty one. This is stricter than
    // the lookups, where null acts as empty.
    EXPECT_TRUE(smartlist_strings_eq(nullptr, nullptr));
    EXPECT_FALSE(smartlist_strings_eq(a.get(), nullptr));
    EXPECT_FALSE(smartlist_strings_eq(nullptr, b.get()));
    EXPECT_TRUE(smartlist_strings_eq(a.get(), b.get()));
    add_strings(a.get(), {"p", "q"});
    add_strings(b.get(), {"p"});
    EXPECT_FALSE(smartlist_strings_eq(a.get(), b.get()));
    add_strings(b.get(), {"q"});
    EXPECT_TRUE(smartlist_strings_eq(a.get(), b.get()));
    free_strings(b.get());
    // The same strings in another order are not equal, since the comparison goes slot by slot.
    add_strings(b.get(), {"q", "p"});
    EXPECT_FALSE(smartlist_strings_eq(a.get(), b.get()));
    free_strings(a.get());
    free_strings(b.get());

    int x1 = 5, x2 = 5, y = 6;
    smartlist_add(a.get(), &x1);
    smartlist_add(b.get(), &x2);
    // x1 and x2 are separate variables that both hold 5, so equality here depends on the
    // pointed-to values and not on the pointers.
    EXPECT_TRUE(smartlist_ints_eq(a.get(), b.get()));
    smartlist_set(b.get(), 0, &y);
    EXPECT_FALSE(smartlist_ints_eq(a.get(), b.get()));
    EXPECT_TRUE(smartlist_ints_eq(nullptr, nullptr));
    EXPECT_FALSE(smartlist_ints_eq(a.get(), nullptr));
    smartlist_clear(a.get());
    smartlist_clear(b.get());
}

namespace
{
// Returns -1, 0 or 1 by subtracting two comparison results; 5 against 6 gives 0 - 1 = -1.
// Subtracting the integers themselves could overflow for values far apart.
int cmp_int_slots(const int *a, const int *b)
{
    return (*a > *b) - (*a < *b);
}
// The search key comes first and the list element second. Swapping them would reverse the sign and
// send the binary search the wrong way.
int cmp_key_int(const int *key, const int *elt)
{
    return (*key > *elt) - (*key < *elt);
}
} // namespace

TEST(Smartlist, SortVariants)
{
    auto sl = new_list();
    add_strings(sl.get(), {"pear", "apple", "Zebra", "apple", "fig"});
    // Strings sort by byte value, so the capital Z comes before the lower-case letters. Sorting
    // keeps both copies of "apple".
    smartlist_sort_strings(sl.get());
    EXPECT_EQ(strings_of(sl.get()),
              (std::vector<std::string>{"Zebra", "apple", "apple", "fig", "pear"}));
    free_strings(sl.get());

    /* Digests sort by their bytes as unsigned values. */
    static uint8_t d[4][32];
    // Unsigned order is 00, 01, 80, ff, which is rows 3, 1, 0, 2. With signed bytes, 80 and ff
    // would be negative and come first.
    const uint8_t firsts[4] = {0x80, 0x01, 0xff, 0x00};
    for (int i = 0; i < 4; ++i) {
        memset(d[i], 0x11, sizeof(d[i]));
        d[i][0] = firsts[i];
        smartlist_add(sl.get(), d[i]);
    }
    smartlist_sort_digests(sl.get());
    EXPECT_EQ(smartlist_get(sl.get(), 0), d[3]);
    EXPECT_EQ(smartlist_get(sl.get(), 1), d[1]);
    EXPECT_EQ(smartlist_get(sl.get(), 2), d[0]);
    EXPECT_EQ(smartlist_get(sl.get(), 3), d[2]);

    /* digests256 looks at byte 31, digests (20 bytes) does not. */
    smartlist_clear(sl.get());
    static uint8_t e[2][32];
    memset(e, 0, sizeof(e));
    e[0][31] = 2;
    e[1][31] = 1;
    smartlist_add(sl.get(), e[0]);
    smartlist_add(sl.get(), e[1]);
    // The two rows are equal in their first 31 bytes and were added in descending order, so only a
    // comparison that reaches the last byte swaps them.
    smartlist_sort_digests256(sl.get());
    EXPECT_EQ(smartlist_get(sl.get(), 0), e[1]);
    smartlist_clear(sl.get());

    static int arr[8];
    // The addresses go in from highest to lowest; sorting by pointer must bring them back to array
    // order.
    for (int i = 7; i >= 0; --i)
        smartlist_add(sl.get(), &arr[i]);
    smartlist_sort_pointers(sl.get());
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(smartlist_get(sl.get(), i), &arr[i]);
    smartlist_clear(sl.get());

    /* An empty list is left alone. */
    smartlist_sort_strings(sl.get());
    EXPECT_EQ(smartlist_len(sl.get()), 0);

    /* Typed comparison through the adapter, against std::sort on the same values. */
    std::mt19937 rng(7);
    std::vector<int> vals(300);
    for (int &v : vals)
        v = (int)(rng() % 1000) - 500;
    // The list stores addresses inside vals, so the vector must not grow from here on, or the
    // pointers would dangle.
    for (int &v : vals)
        smartlist_add(sl.get(), &v);
    smartlist_sort(sl.get(), smartlist_slot_cmp<int, cmp_int_slots>);
    std::vector<int> ref = vals;
    std::sort(ref.begin(), ref.end());
    // Values are compared, not addresses: 300 draws from -500 to 499 may repeat, and the order
    // among equal elements is not fixed.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(*smartlist_get_as<int>(sl.get(), i), ref[i]);
    smartlist_clear(sl.get());
}

TEST(Smartlist, BsearchIdxGivesInsertionPoint)
{
    static int vals[] = {10, 20, 30};
    auto sl = new_list();
    auto cmp = smartlist_key_cmp<int, int, cmp_key_int>;
    int found = -1;
    int key = 1;
    // Searching an empty list reports not found with insertion point 0.
    EXPECT_EQ(smartlist_bsearch_idx(sl.get(), &key, cmp, &found), 0);
    EXPECT_EQ(found, 0);

    for (int &v : vals)
        smartlist_add(sl.get(), &v);
    struct Case {
        int key;
        int found;
        int idx;
    };
    // Each row is key, found flag, index. For a key that is present the index is its slot. For a
    // missing one it is where the key would be inserted: 15 belongs at 1, between 10 and 20, and
    // 35 belongs at 3, which equals the length.
    const Case cases[] = {{20, 1, 1}, {5, 0, 0},  {15, 0, 1}, {35, 0, 3},
                          {10, 1, 0}, {30, 1, 2}, {25, 0, 2}};
    for (const auto &tc : cases) {
        // The flag is reset to a value the search never reports, so a result left over from the
        // previous case cannot pass.
        found = -1;
        EXPECT_EQ(smartlist_bsearch_idx(sl.get(), &tc.key, cmp, &found), tc.idx) << tc.key;
        EXPECT_EQ(found, tc.found) << tc.key;
        int *hit = smartlist_bsearch_as<int>(sl.get(), &tc.key, cmp);
        if (tc.found)
            EXPECT_EQ(hit, &vals[tc.idx]);
        else
            EXPECT_EQ(hit, nullptr);
    }

    /* Every insertion point over a longer list, against std::lower_bound. */
    smartlist_clear(sl.get());
    static int evens[50];
    for (int i = 0; i < 50; ++i) {
        evens[i] = 2 * i;
        smartlist_add(sl.get(), &evens[i]);
    }
    // The range runs one below the smallest element and past the largest, 98. For example, 7 is
    // missing and gives index 4, where 8 sits; 99 and 100 both give 50.
    for (int k = -1; k <= 100; ++k) {
        int idx = smartlist_bsearch_idx(sl.get(), &k, cmp, &found);
        int ref = (int)(std::lower_bound(evens, evens + 50, k) - evens);
        ASSERT_EQ(idx, ref) << k;
        ASSERT_EQ(found, (k >= 0 && k < 100 && k % 2 == 0) ? 1 : 0) << k;
    }
    smartlist_clear(sl.get());
}

TEST(Smartlist, UniqKeepsFirstOfEachRun)
{
    auto sl = new_list();
    add_strings(sl.get(), {"a", "a", "b", "b", "b", "c"});
    // The addresses are saved before the call because equal strings look alike; only the pointers
    // can tell which copy of a run was kept.
    char *first_a = smartlist_get_as<char>(sl.get(), 0);
    char *first_b = smartlist_get_as<char>(sl.get(), 2);
    smartlist_uniq_strings(sl.get()); /* the sanitizer reports a leak if copies are not freed */
    EXPECT_EQ(strings_of(sl.get()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(smartlist_get(sl.get(), 0), first_a);
    EXPECT_EQ(smartlist_get(sl.get(), 1), first_b);
    EXPECT_EQ(sl->list[3], nullptr);
    free_strings(sl.get());

    /* With a custom free function, each dropped element reaches it once. */
    static int vals[] = {1, 1, 2, 3, 3, 3};
    for (int &v : vals)
        smartlist_add(sl.get(), &v);
    // Static so that the captureless callback can count in it.
    static int freed;
    freed = 0;
    smartlist_uniq(sl.get(), smartlist_slot_cmp<int, cmp_int_slots>, [](void *) { ++freed; });
    // One extra 1 and two extra 3s are dropped, which makes three calls. The survivors are the
    // first of each run, at vals[0], vals[2] and vals[3].
    EXPECT_EQ(freed, 3);
    ASSERT_EQ(smartlist_len(sl.get()), 3);
    EXPECT_EQ(smartlist_get(sl.get(), 0), &vals[0]);
    EXPECT_EQ(smartlist_get(sl.get(), 1), &vals[2]);
    EXPECT_EQ(smartlist_get(sl.get(), 2), &vals[3]);
    smartlist_clear(sl.get());

    /* Digest forms free their copies too. */
    for (int i = 0; i < 3; ++i) {
        // These blocks come from the allocator because the digest form frees duplicates itself.
        // The contents are 3, 3 and 7, so one block is dropped and two remain for the test to
        // free.
        uint8_t *dig = static_cast<uint8_t *>(mox_malloc(32));
        memset(dig, i == 2 ? 7 : 3, 32);
        smartlist_add(sl.get(), dig);
    }
    smartlist_uniq_digests256(sl.get());
    EXPECT_EQ(smartlist_len(sl.get()), 2);
    SMARTLIST_FOREACH(sl.get(), void *, p, mox_free_(p));
    smartlist_clear(sl.get());
    for (int i = 0; i < 3; ++i) {
        uint8_t *dig = static_cast<uint8_t *>(mox_malloc(20));
        memset(dig, 4, 20);
        smartlist_add(sl.get(), dig);
    }
    smartlist_uniq_digests(sl.get());
    EXPECT_EQ(smartlist_len(sl.get()), 1);
    SMARTLIST_FOREACH(sl.get(), void *, p, mox_free_(p));
    smartlist_clear(sl.get());
}

// Equal strings must be neighbours in the input, because the winner is the longest run. On a tie
// the later run wins, so (a, a, b, b) gives b with count 2.
TEST(Smartlist, MostFrequentTiesGoToLastRun)
{
    struct Case {
        std::vector<const char *> sorted;
        const char *winner;
        int count;
    };
    const Case cases[] = {
        {{}, nullptr, 0},
        {{"a"}, "a", 1},
        {{"a", "a", "b", "b"}, "b", 2},
        {{"a", "a", "a", "b", "b"}, "a", 3},
        {{"a", "b", "b", "c"}, "b", 2},
        {{"a", "b", "c"}, "c", 1},
        {{"a", "b", "b", "c", "c"}, "c", 2},
    };
    for (const auto &tc : cases) {
        auto sl = new_list();
        // The literals go in without copying and are never freed, so this list must be cleared and
        // not passed to free_strings.
        for (const char *s : tc.sorted)
            smartlist_add(sl.get(), const_cast<char *>(s));
        // Starting at -1 shows that the count is written even for an empty list, where 0 is
        // expected.
        int count = -1;
        const char *r = smartlist_get_most_frequent_string_(sl.get(), &count);
        if (tc.winner)
            EXPECT_STREQ(r, tc.winner);
        else
            EXPECT_EQ(r, nullptr);
        EXPECT_EQ(count, tc.count);
        // This compares addresses, so both forms must return the same element and not just equal
        // text.
        EXPECT_EQ(smartlist_get_most_frequent_string(sl.get()), r);
        smartlist_clear(sl.get());
    }

    static uint8_t d1[32], d2[32];
    memset(d1, 1, 32);
    memset(d2, 2, 32);
    auto sl = new_list();
    smartlist_add(sl.get(), d1);
    smartlist_add(sl.get(), d2);
    smartlist_add(sl.get(), d2);
    EXPECT_EQ(smartlist_get_most_frequent_digest256(sl.get()), d2);
}

TEST(Smartlist, SplitWithEveryFlag)
{
    // A null sep splits at whitespace, and a max of 0 means no limit. With a positive max the last
    // piece keeps the unsplit rest, so "a:b:c" with max 2 gives "a" and "b:c".
    struct Case {
        const char *str;
        const char *sep;
        int flags;
        int max;
        std::vector<std::string> expected;
    };
    const int TRIM = SPLIT_TRIM_SPACE, SKIP = SPLIT_SKIP_EMPTY, DEL = SPLIT_DELETE_SPACES;
    // The flags act in a fixed order: trim, then the empty check, then deletion of inner spaces.
    // In "a b,  ,c" the middle piece is two spaces. With DEL and SKIP it passes the check and then
    // shrinks to an empty string, which stays. Adding TRIM empties it before the check, so it is
    // dropped. Separators match from the left, so "ab;;;cd" split at ";;" leaves ";cd".
    const Case cases[] = {
        {"a,,b", ",", 0, 0, {"a", "", "b"}},
        {"a,,b", ",", SKIP, 0, {"a", "b"}},
        {"a,b,", ",", 0, 0, {"a", "b", ""}},
        {"a,b,", ",", SKIP, 0, {"a", "b"}},
        {"", ",", 0, 0, {""}},
        {"", ",", SKIP, 0, {}},
        {"", nullptr, 0, 0, {""}},
        {",", ",", 0, 0, {"", ""}},
        {" a b ", nullptr, TRIM | SKIP, 0, {"a", "b"}},
        {" a b ", nullptr, 0, 0, {"", "a", "b", ""}},
        {"a \t b\t\tc", nullptr, 0, 0, {"a", "b", "c"}},
        {"a:b:c", ":", 0, 2, {"a", "b:c"}},
        {"a:b:c", ":", 0, 1, {"a:b:c"}},
        {"a:b:c", ":", 0, 3, {"a", "b", "c"}},
        {"a:b:c", ":", 0, 9, {"a", "b", "c"}},
        {"::a:b:c", ":", SKIP, 2, {"a", "b:c"}}, /* skipped pieces do not count */
        {" x , y ,z ", ",", TRIM, 0, {"x", "y", "z"}},
        {" x ,\r\n, z", ",", TRIM | SKIP, 0, {"x", "z"}},
        {"\v\fx\t", ",", TRIM, 0, {"x"}},
        {" a b , c d ", ",", DEL, 0, {"ab", "cd"}},
        {" a b , c d ", ",", DEL | TRIM, 0, {"ab", "cd"}},
        {"a b,  ,c", ",", DEL, 0, {"ab", "", "c"}},
        {"a b,  ,c", ",", DEL | SKIP, 0, {"ab", "", "c"}}, /* emptiness is judged before */
        {"a b,  ,c", ",", DEL | SKIP | TRIM, 0, {"ab", "c"}},
        {"k=v;;k2=v2", ";;", 0, 0, {"k=v", "k2=v2"}},
        {"ab;;;cd", ";;", 0, 0, {"ab", ";cd"}},
        {"abc", "", 0, 0, {"abc"}}, /* an empty separator never matches */
    };
    for (const auto &tc : cases) {
        auto sl = new_list();
        smartlist_add(sl.get(), mox_strdup("pre")); /* pieces are appended */
        int n = smartlist_split_string(sl.get(), tc.str, tc.sep, tc.flags, tc.max);
        std::vector<std::string> got = strings_of(sl.get());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0], "pre");
        got.erase(got.begin());
        EXPECT_EQ(got, tc.expected) << "'" << tc.str << "' flags " << tc.flags << " max " << tc.max;
        // The return value counts the pieces this call appended, so "pre" is not part of it.
        EXPECT_EQ(n, (int)tc.expected.size()) << tc.str;
        free_strings(sl.get());
    }
}

TEST(Smartlist, JoinStrings)
{
    auto sl = new_list();
    size_t len = 99;
    // With the terminate argument set, even an empty list yields one joiner. Without it, the
    // result is an empty string that still has to be freed.
    char *s = smartlist_join_strings(sl.get(), ", ", 1, &len);
    EXPECT_STREQ(s, ", ");
    EXPECT_EQ(len, 2u);
    mox_free(s);
    s = smartlist_join_strings(sl.get(), ", ", 0, &len);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(len, 0u);
    mox_free(s);

    add_strings(sl.get(), {"a", "bc", "", "d"});
    struct Case {
        const char *join;
        int terminate;
        const char *expected;
    };
    // The empty element still takes its place, which is why two commas meet in "a,bc,,d".
    // Terminating adds one more joiner after the last element.
    const Case cases[] = {
        {",", 0, "a,bc,,d"}, {",", 1, "a,bc,,d,"}, {"", 0, "abcd"}, {"\n", 1, "a\nbc\n\nd\n"}};
    for (const auto &tc : cases) {
        s = smartlist_join_strings(sl.get(), tc.join, tc.terminate, &len);
        EXPECT_STREQ(s, tc.expected);
        EXPECT_EQ(len, strlen(tc.expected));
        mox_free(s);
    }

    /* The counted form copies NUL bytes of the joiner too. */
    s = smartlist_join_strings2(sl.get(), "X\0Y", 3, 1, &len);
    const char expected[] = "aX\0YbcX\0YX\0YdX\0Y";
    // The joined text has 16 bytes: four from the elements and four joiners of three. The sizeof
    // includes the array's own terminator, hence the minus one. A string comparison would stop at
    // the first embedded NUL, so the bytes are compared with memcmp.
    ASSERT_EQ(len, sizeof(expected) - 1);
    EXPECT_EQ(memcmp(s, expected, len), 0);
    EXPECT_EQ(s[len], '\0');
    mox_free(s);

    // The length output is optional and may be null.
    s = smartlist_join_strings(sl.get(), "-", 0, nullptr);
    EXPECT_STREQ(s, "a-bc--d");
    mox_free(s);
    free_strings(sl.get());

    /* Split and join undo each other when no flags are given. */
    const char *texts[] = {"", "x", "x,y", ",x,,y,"};
    for (const char *t : texts) {
        // Empty pieces must be kept for the round trip: ",x,,y," splits into five pieces, three of
        // them empty. The empty text gives a single empty piece, which joins back to an empty
        // string.
        EXPECT_GE(smartlist_split_string(sl.get(), t, ",", 0, 0), 1);
        s = smartlist_join_strings(sl.get(), ",", 0, nullptr);
        EXPECT_STREQ(s, t);
        mox_free(s);
        free_strings(sl.get());
    }
}

TEST(Smartlist, ForeachMacrosAllowDeletionDuringTheWalk)
{
    static int vals[10];
    auto sl = new_list();
    for (int i = 0; i < 10; ++i) {
        vals[i] = i;
        smartlist_add(sl.get(), &vals[i]);
    }

    /* Drop the odd ones with unordered deletion: each element is visited exactly once. */
    int visits = 0;
    SMARTLIST_FOREACH_BEGIN(sl.get(), int *, ip)
    {
        ++visits;
        // Deleting 1 moves 9 into the current slot, and the walk must look at that slot again; 9
        // is deleted too, then 8 moves in and stays. The list ends as (0, 8, 2, 6, 4).
        if (*ip % 2)
            SMARTLIST_DEL_CURRENT(sl.get(), ip);
    }
    SMARTLIST_FOREACH_END(ip);
    EXPECT_EQ(visits, 10);
    ASSERT_EQ(smartlist_len(sl.get()), 5);
    SMARTLIST_FOREACH(sl.get(), int *, ip, EXPECT_EQ(*ip % 2, 0));

    /* Ordered deletion keeps the order of the survivors. */
    std::vector<int> order;
    // The expected order is read from the list just before the deletion, because the unordered
    // pass above has already shuffled it. It comes out as 8, 2, 6.
    for (int *ip : smartlist_items<int>(sl.get()))
        if (*ip != 0 && *ip != 4)
            order.push_back(*ip);
    SMARTLIST_FOREACH_BEGIN(sl.get(), int *, ip)
    {
        if (*ip == 0 || *ip == 4)
            SMARTLIST_DEL_CURRENT_KEEPORDER(sl.get(), ip);
    }
    SMARTLIST_FOREACH_END(ip);
    std::vector<int> left;
    for (int *ip : smartlist_items<int>(sl.get()))
        left.push_back(*ip);
    EXPECT_EQ(left, order);
    ASSERT_EQ(left.size(), 3u);

    /* Replace in place and walk backwards. */
    SMARTLIST_FOREACH_BEGIN(sl.get(), int *, ip)
    {
        // The loop macro builds the index name from the loop variable, so ip gives ip_sl_idx.
        // Renaming one means renaming the other.
        if (ip_sl_idx == 0)
            SMARTLIST_REPLACE_CURRENT(sl.get(), ip, &vals[9]);
    }
    SMARTLIST_FOREACH_END(ip);
    EXPECT_EQ(smartlist_get(sl.get(), 0), &vals[9]);
    std::vector<int> backwards;
    SMARTLIST_FOREACH_REVERSE_BEGIN(sl.get(), int *, ip)
    {
        backwards.push_back(*ip);
    }
    SMARTLIST_FOREACH_END(ip);
    ASSERT_EQ(backwards.size(), 3u);
    // The list is now (9, 2, 6), so walking backwards gives 6, 2, 9. The first entry of left still
    // has the replaced value, so slot 0 is checked against 9 instead.
    EXPECT_EQ(backwards[2], 9);
    EXPECT_EQ(backwards[0], left[2]);
    EXPECT_EQ(backwards[1], left[1]);
}

namespace
{
// An element of the heap tests. The value decides the order, and serial is the item's index in its
// array. The heap functions maintain heap_idx, which is the item's current slot while it is queued
// and -1 otherwise.
struct heap_item {
    int value;
    int serial;
    int heap_idx;
};
// Smaller values come out first. The serial is ignored, so items with equal values are ties and
// may leave the heap in any order.
int cmp_heap_items(const heap_item *a, const heap_item *b)
{
    return (a->value > b->value) - (a->value < b->value);
}
constexpr auto HEAP_CMP = smartlist_item_cmp<heap_item, cmp_heap_items>;
// Tells the heap functions where the slot index lives inside an item. All calls on one heap must
// use the same comparator and offset, or the stored indexes and the order stop agreeing.
constexpr ptrdiff_t HEAP_OFF = offsetof(heap_item, heap_idx);
} // namespace

TEST(Smartlist, HeapPopsInAscendingOrder)
{
    auto sl = new_list();
    // Sized once at the start, since the heap stores addresses of the items and a growing vector
    // would move them.
    std::vector<heap_item> items(64);
    std::mt19937 rng(11);
    for (int i = 0; i < 64; ++i) {
        items[i] = {(int)(rng() % 50), i, -1};
        smartlist_pqueue_add(sl.get(), HEAP_CMP, HEAP_OFF, &items[i]);
        smartlist_pqueue_assert_ok(sl.get(), HEAP_CMP, HEAP_OFF);
    }
    int last = -1;
    for (int i = 0; i < 64; ++i) {
        heap_item *it = smartlist_pqueue_pop_as<heap_item>(sl.get(), HEAP_CMP, HEAP_OFF);
        // Not strictly greater: 64 items draw from 50 possible values, so some must repeat.
        EXPECT_GE(it->value, last);
        last = it->value;
        EXPECT_EQ(it->heap_idx, -1);
        smartlist_pqueue_assert_ok(sl.get(), HEAP_CMP, HEAP_OFF);
        // The slot just given up at the end must be null again, as with ordinary deletion.
        EXPECT_EQ(sl->list[smartlist_len(sl.get())], nullptr);
    }
    EXPECT_EQ(smartlist_len(sl.get()), 0);
}

TEST(Smartlist, HeapRemoveRestoresOrderBothWays)
{
    /* Built by hand so that the last item is smaller than the removed item's parent: the heap
     * (1, 50, 2, 60, 70, 3, 4) with 60 removed moves 4 under 50, and 4 must rise. */
    const int layout[] = {1, 50, 2, 60, 70, 3, 4};
    std::vector<heap_item> items(7);
    auto sl = new_list();
    for (int i = 0; i < 7; ++i) {
        // smartlist_add knows nothing of heap_idx, so it is filled in by hand with the slot
        // number. The layout is already a valid heap, with the children of slot i at 2i + 1 and 2i
        // + 2.
        items[i] = {layout[i], i, i};
        smartlist_add(sl.get(), &items[i]);
    }
    smartlist_pqueue_assert_ok(sl.get(), HEAP_CMP, HEAP_OFF);
    smartlist_pqueue_remove(sl.get(), HEAP_CMP, HEAP_OFF, &items[3]);
    EXPECT_EQ(items[3].heap_idx, -1);
    smartlist_pqueue_assert_ok(sl.get(), HEAP_CMP, HEAP_OFF);
    // After 4 lands in slot 3 below 50, the two swap, giving (1, 4, 2, 50, 70, 3). The item
    // holding 4 is items[6], now in slot 1.
    EXPECT_EQ(smartlist_get(sl.get(), 1), &items[6]);

    /* Removing the last slot only shortens the heap. */
    heap_item *tail = smartlist_get_as<heap_item>(sl.get(), smartlist_len(sl.get()) - 1);
    smartlist_pqueue_remove(sl.get(), HEAP_CMP, HEAP_OFF, tail);
    EXPECT_EQ(tail->heap_idx, -1);
    EXPECT_EQ(smartlist_len(sl.get()), 5);
    smartlist_pqueue_assert_ok(sl.get(), HEAP_CMP, HEAP_OFF);

    /* Removing the root from a larger heap sends the moved item down. */
    smartlist_pqueue_remove(sl.get(), HEAP_CMP, HEAP_OFF, &items[0]);
    smartlist_pqueue_assert_ok(sl.get(), HEAP_CMP, HEAP_OFF);
    // The heap was (1, 4, 2, 50, 70). Removing 1 puts 70 at the root, and it sinks past 2, the
    // smaller child, giving (2, 4, 70, 50).
    EXPECT_EQ(smartlist_get_as<heap_item>(sl.get(), 0)->value, 2);
}

// Applies random adds, pops and removals to the heap and to a multiset that serves as the model,
// and compares them as it goes. A step whose operation does not apply, such as adding an item
// already queued, changes neither.
TEST(Smartlist, HeapUnderChurnMatchesReference)
{
    constexpr int N = 200;
    std::vector<heap_item> items(N);
    std::vector<bool> queued(N, false);
    std::multiset<std::pair<int, int>> ref; /* (value, serial) */
    auto sl = new_list();
    std::mt19937 rng(1234);
    for (int i = 0; i < N; ++i)
        items[i] = {0, i, -1};

    for (int step = 0; step < 5000; ++step) {
        int op = (int)(rng() % 3);
        int i = (int)(rng() % N);
        if (op == 0 && !queued[i]) {
            // The value changes only while the item is outside the heap; altering a queued item
            // would break the order without the heap noticing.
            items[i].value = (int)(rng() % 100);
            smartlist_pqueue_add(sl.get(), HEAP_CMP, HEAP_OFF, &items[i]);
            queued[i] = true;
            ref.insert({items[i].value, i});
        } else if (op == 1 && !ref.empty()) {
            heap_item *it = smartlist_pqueue_pop_as<heap_item>(sl.get(), HEAP_CMP, HEAP_OFF);
            /* Equal values may come out in any order; the value must be the least. */
            ASSERT_EQ(it->value, ref.begin()->first);
            // The pair identifies the exact item that came out. Erasing the first entry instead
            // could drop a different item with the same value, and the model would drift from the
            // heap.
            auto pos = ref.find({it->value, it->serial});
            ASSERT_NE(pos, ref.end());
            ref.erase(pos);
            ASSERT_EQ(it->heap_idx, -1);
            queued[it->serial] = false;
        } else if (op == 2 && queued[i]) {
            ASSERT_GE(items[i].heap_idx, 0);
            // Removal finds the item through heap_idx, so the index must still name the right slot
            // after the moves made by other adds and pops.
            ASSERT_EQ(smartlist_get(sl.get(), items[i].heap_idx), &items[i]);
            smartlist_pqueue_remove(sl.get(), HEAP_CMP, HEAP_OFF, &items[i]);
            ASSERT_EQ(items[i].heap_idx, -1);
            ref.erase(ref.find({items[i].value, i}));
            queued[i] = false;
        }
        ASSERT_EQ(smartlist_len(sl.get()), (int)ref.size());
        if (step % 16 == 0)
            smartlist_pqueue_assert_ok(sl.get(), HEAP_CMP, HEAP_OFF);
    }
    smartlist_pqueue_assert_ok(sl.get(), HEAP_CMP, HEAP_OFF);
    // Draining checks that what is left also comes out in ascending order and that both sides run
    // empty together.
    while (smartlist_len(sl.get())) {
        heap_item *it = smartlist_pqueue_pop_as<heap_item>(sl.get(), HEAP_CMP, HEAP_OFF);
        ASSERT_EQ(it->value, ref.begin()->first);
        ref.erase(ref.find({it->value, it->serial}));
    }
    EXPECT_TRUE(ref.empty());
}

TEST(SmartlistDeathTest, PreconditionsAreFatal)
{
    auto sl = new_list();
    // Each death statement runs in a child process, so the list in this process is unchanged and
    // can be used for the next check.
    EXPECT_DEATH(smartlist_pqueue_pop(sl.get(), HEAP_CMP, HEAP_OFF), "sl->num_used");
    heap_item stray = {1, 0, -1};
    // An index of -1 marks an item that is not queued, so it cannot be removed.
    EXPECT_DEATH(smartlist_pqueue_remove(sl.get(), HEAP_CMP, HEAP_OFF, &stray), "idx >= 0");
    heap_item a = {1, 0, -1}, b = {2, 1, -1};
    smartlist_pqueue_add(sl.get(), HEAP_CMP, HEAP_OFF, &a);
    smartlist_pqueue_add(sl.get(), HEAP_CMP, HEAP_OFF, &b);
    stray.heap_idx = 1;
    // The stray item claims slot 1, which holds b. The check compares the slot with the item and
    // so refuses a stale or foreign index.
    EXPECT_DEATH(smartlist_pqueue_remove(sl.get(), HEAP_CMP, HEAP_OFF, &stray),
                 "sl->list\\[idx\\] == item");
    /* A heap whose order was broken behind its back is caught. */
    a.value = 5;
    // The root now holds 5 above a child of 2. The brackets and parentheses in the pattern are
    // escaped because it is a regular expression.
    EXPECT_DEATH(smartlist_pqueue_assert_ok(sl.get(), HEAP_CMP, HEAP_OFF),
                 "compare\\(sl->list\\[PARENT\\(i\\)\\], sl->list\\[i\\]\\) <= 0");
    a.value = 1;
    // With two elements, deletion accepts slots 0 and 1, while insertion also accepts 2, which
    // appends. Each call here is one past its limit.
    EXPECT_DEATH(smartlist_del(sl.get(), 2), "idx < sl->num_used");
    EXPECT_DEATH(smartlist_insert(sl.get(), 3, &a), "idx <= sl->num_used");
    int arr[2] = {1, 2};
    EXPECT_DEATH(find_nth_int(arr, 2, 2), "nth < n_elements");
    EXPECT_DEATH(find_nth_int(arr, 2, -1), "nth >= 0");
}

TEST(Smartlist, FindNthSortsInPlace)
{
    int a[] = {5, 1, 3};
    // The position counts from zero after sorting: (5, 1, 3) becomes (1, 3, 5) and slot 1 holds 3.
    // The caller's array stays sorted afterwards, so its earlier order is lost.
    EXPECT_EQ(find_nth_int(a, 3, 1), 3);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[1], 3);
    EXPECT_EQ(a[2], 5);

    time_t t[] = {300, 100, 200, 400};
    EXPECT_EQ(find_nth_time(t, 4, 0), 100);
    // Four sorted values have their lower middle at slot (4 - 1) / 2 = 1, which holds 200. No
    // average with 300 is taken.
    EXPECT_EQ(median_time(t, 4), 200); /* the lower middle of an even count */

    uint32_t u[] = {0xffffffffu, 0, 7};
    EXPECT_EQ(find_nth_uint32(u, 3, 2), 0xffffffffu); /* unsigned order, not signed */
    int32_t s[] = {-5, 7, -100};
    EXPECT_EQ(find_nth_int32(s, 3, 0), -100);
    long l[] = {3, -2};
    EXPECT_EQ(find_nth_long(l, 2, 1), 3);

    double d[] = {2.5, -1.0, 0.5};
    EXPECT_EQ(find_nth_double(d, 3, 1), 0.5);
    EXPECT_EQ(d[0], -1.0);
    /* A NaN compares equal to everything; sorting must still terminate and keep all values. */
    double dn[] = {1.0, NAN, 0.0};
    // Where the values end up is not defined once a NaN takes part, so the result is ignored and
    // only the survival of the NaN is checked.
    double r = find_nth_double(dn, 3, 0);
    (void)r;
    int nans = 0;
    for (double x : dn)
        nans += std::isnan(x) ? 1 : 0;
    EXPECT_EQ(nans, 1);
    int m[] = {9, 8, 7, 6, 5};
    // An odd count has one middle: the sorted values are 5 to 9, and slot 2 holds 7.
    EXPECT_EQ(median_int(m, 5), 7);
}
