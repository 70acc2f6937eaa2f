/*
 * Exercises the allocation, rounding, clamping, random and noise helpers with fixed inputs and
 * expected results, many of them at the edges of the integer types. Each test builds its own data,
 * so the tests can run in any order. The last one is the only one with a second thread: the test
 * body and a worker share a probe object on the test's stack, which passes a mutex and two result
 * fields between them.
 */
#include "common/util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <unistd.h>

TEST(Util, SizeCeilingIsSignedMaxLess16)
{
    EXPECT_EQ(SIZE_T_CEILING, (size_t)SSIZE_MAX - 16);
}

TEST(Util, AllocationHelpers)
{
    // The bound of 10 exceeds the text, so the copy ends at the terminator; the bound of 3 below
    // cuts "abcdef" to "abc".
    char *s = mox_strndup("abc", 10);
    EXPECT_STREQ(s, "abc");
    mox_free(s);
    // mox_free also resets the variable it is given, so it needs an assignable pointer; a plain
    // value such as nullptr goes to mox_free_.
    EXPECT_EQ(s, nullptr);
    s = mox_strndup("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    mox_free(s);

    auto *z = static_cast<unsigned char *>(mox_calloc(100, 3));
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(z[i], 0);
    mox_free(z);

    /* A zero-byte request still yields a block that can be freed. */
    void *p = mox_malloc(0);
    EXPECT_NE(p, nullptr);
    mox_free(p);

    char *m = static_cast<char *>(mox_memdup_nulterm("xyz", 2));
    EXPECT_STREQ(m, "xy");
    mox_free(m);
    mox_free_(nullptr);
}

TEST(UtilDeathTest, OverflowingProductAsserts)
{
    // 65536 * 2^48 is 2^64, which wraps to 0 in a 64-bit size_t; unchecked, it would pass as a
    // tiny request.
    EXPECT_DEATH(
        {
            void *p = mox_calloc(65536, (size_t)1 << 48);
            mox_free(p);
        },
        "size_mul_check\\(nmemb, size\\)");
    // The limit is exclusive: the ceiling itself is already refused.
    EXPECT_DEATH(
        {
            void *p = mox_malloc(SIZE_T_CEILING);
            mox_free(p);
        },
        "size < SIZE_T_CEILING");
}

TEST(Util, FixSourceFile)
{
    EXPECT_STREQ(mox_fix_source_file("a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(mox_fix_source_file("a\\b/c\\d.cpp"), "d.cpp");
    EXPECT_STREQ(mox_fix_source_file("plain.cpp"), "plain.cpp");
}

TEST(Util, Log2AndPowersOfTwo)
{
    // Ties go down: 3 lies midway between 2 and 4 and gives 2, while 7 is nearer to 8. UINT64_MAX
    // gives 2^63 because 2^64 does not fit. The logarithm rounds down, and 0 is treated like 1.
    struct {
        uint64_t in, pow2;
        int lg;
    } cases[] = {
        {0, 1, 0},
        {1, 1, 0},
        {3, 2, 1},
        {6, 4, 2},
        {7, 8, 2},
        {13, 16, 3},
        {UINT64_MAX, (uint64_t)1 << 63, 63},
        {(uint64_t)1 << 63, (uint64_t)1 << 63, 63},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(round_to_power_of_2(c.in), c.pow2) << c.in;
        EXPECT_EQ(mox_log2(c.in), c.lg) << c.in;
    }
}

TEST(Util, RoundToMultiples)
{
    // The next multiple of 4 would be 2^32, so the result saturates at UINT32_MAX. One less,
    // 4294967292, is already a multiple and stays.
    EXPECT_EQ(round_uint32_to_next_multiple_of(UINT32_MAX - 2, 4), UINT32_MAX);
    EXPECT_EQ(round_uint32_to_next_multiple_of(UINT32_MAX - 3, 4), UINT32_MAX - 3);
    EXPECT_EQ(round_uint32_to_next_multiple_of(0, 4), 0u);
    EXPECT_EQ(round_uint32_to_next_multiple_of(5, 4), 8u);
    EXPECT_EQ(round_to_next_multiple_of(9, 3), 9u);
    EXPECT_EQ(round_uint64_to_next_multiple_of(UINT64_MAX - 2, 4), UINT64_MAX);
    EXPECT_EQ(round_uint64_to_next_multiple_of(UINT64_MAX - 3, 4), UINT64_MAX - 3);
    EXPECT_EQ(round_uint64_to_next_multiple_of(10, 7), 14u);
    // Rounding goes towards positive infinity, so -7 becomes -6 and not -9.
    EXPECT_EQ(round_int64_to_next_multiple_of(-7, 3), -6);
    EXPECT_EQ(round_int64_to_next_multiple_of(-6, 3), -6);
    EXPECT_EQ(round_int64_to_next_multiple_of(7, 3), 9);
    EXPECT_EQ(round_int64_to_next_multiple_of(INT64_MAX - 1, 3), INT64_MAX);
}

TEST(Util, BitsAndClamp)
{
    EXPECT_EQ(n_bits_set_u8(0), 0);
    EXPECT_EQ(n_bits_set_u8(0xff), 8);
    EXPECT_EQ(n_bits_set_u8(0xa5), 4);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(clamp_double_to_int64(NAN), 0);
    EXPECT_EQ(clamp_double_to_int64(inf), INT64_MAX);
    EXPECT_EQ(clamp_double_to_int64(-inf), INT64_MIN);
    // 2^63 is one more than INT64_MAX, the first double that must be clamped.
    EXPECT_EQ(clamp_double_to_int64(ldexp(1.0, 63)), INT64_MAX);
    EXPECT_EQ(clamp_double_to_int64(-ldexp(1.0, 64)), INT64_MIN);
    EXPECT_EQ(clamp_double_to_int64(3.99), 3);
    EXPECT_EQ(clamp_double_to_int64(-3.99), -3);
    EXPECT_EQ(mox_lround(2.5), 3);
    EXPECT_EQ(mox_llround(-2.5), -3);
}

TEST(Util, WeakRandom)
{
    mox_weak_rng_t rng;
    mox_init_weak_random(&rng, 0xffffffffu);
    // Seeding drops the top bit, which keeps the state within 31 bits.
    EXPECT_EQ(rng.state, 0x7fffffffu);
    uint32_t before = rng.state;
    EXPECT_EQ(mox_weak_random_range(&rng, 1), 0);
    // A range of 1 has one possible answer, yet the generator must still advance.
    EXPECT_NE(rng.state, before);
    int seen[10] = {0};
    for (int i = 0; i < 10000; ++i) {
        int32_t v = mox_weak_random_range(&rng, 10);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 10);
        seen[v]++;
    }
    // 10000 draws over 10 values average 1000 each; 700 leaves room for chance.
    for (int v : seen)
        EXPECT_GT(v, 700);
    mox_init_weak_random(&rng, 1);
    EXPECT_EQ(mox_weak_random(&rng), (int32_t)((1u * 1103515245u + 12345u) & 0x7fffffff));
}

TEST(Util, Laplace)
{
    EXPECT_EQ(sample_laplace_distribution(5.0, 1.0, 0.0), INT64_MIN);
    // 0.5 is the median of the distribution, so the result is the mean, 7.
    EXPECT_EQ(sample_laplace_distribution(7.0, 2.0, 0.5), 7);
    EXPECT_GT(sample_laplace_distribution(0.0, 1.0, 0.9), 0);
    EXPECT_LT(sample_laplace_distribution(0.0, 1.0, 0.1), 0);
    // Noise is positive above 0.5 and negative below it; at either end of the range the sum
    // saturates instead of wrapping.
    EXPECT_EQ(add_laplace_noise(INT64_MAX, 0.99, 1.0, 0.5), INT64_MAX);
    EXPECT_EQ(add_laplace_noise(INT64_MIN, 0.01, 1.0, 0.5), INT64_MIN);
    EXPECT_EQ(add_laplace_noise(100, 0.5, 1.0, 1.0), 100);
}

#include "common/compat_threads.h"

#include <atomic>

namespace
{
// saw_main is a plain int guarded by lock, and -1 means the worker has not written it. done is
// atomic because the test polls it without the lock.
struct thread_probe_t {
    mox_mutex_t *lock;
    std::atomic<int> done{0};
    int saw_main = -1;
};
} // namespace

static void probe_thread(void *arg)
{
    auto *p = static_cast<thread_probe_t *>(arg);
    mox_mutex_acquire(p->lock);
    p->saw_main = in_main_thread();
    mox_mutex_release(p->lock);
    // Set only after the release, so a test that sees 1 knows the worker has finished with the
    // mutex and may free it.
    p->done = 1;
}

TEST(CompatThreads, RecursiveMutexAndMainThread)
{
    mox_threads_init();
    EXPECT_TRUE(in_main_thread());
    thread_probe_t probe;
    probe.lock = mox_mutex_new();
    /* Held twice by this thread: the worker gets it only after both releases. */
    mox_mutex_acquire(probe.lock);
    mox_mutex_acquire(probe.lock);
    ASSERT_EQ(spawn_func(probe_thread, &probe), 0);
    mox_mutex_release(probe.lock);
    // Gives the worker about 200 ms to get in wrongly while one of the two holds remains.
    for (int i = 0; i < 200 && !probe.done; ++i)
        usleep(1000);
    EXPECT_EQ(probe.done.load(), 0);
    mox_mutex_release(probe.lock);
    for (int i = 0; i < 5000 && !probe.done; ++i)
        usleep(1000);
    ASSERT_EQ(probe.done.load(), 1);
    mox_mutex_acquire(probe.lock);
    EXPECT_EQ(probe.saw_main, 0);
    mox_mutex_release(probe.lock);
    mox_mutex_free(probe.lock);
}
