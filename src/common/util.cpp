/*
 * Provides heap allocation whose failure ends the process, the reporting behind failed assertions,
 * and small numeric routines. The zeroing, array and duplicating allocators go through mox_malloc_
 * or mox_realloc_, which check the size and hand a null result to out_of_memory; mox_strdup_ makes
 * that null check itself. The assertion handlers here only report, and the mox_assert macro does
 * the abort. The Laplace functions work in double and come back to integers through the saturating
 * clamp_double_to_int64. The one state carried between calls is the caller's mox_weak_rng_t, which
 * mox_init_weak_random sets before numbers are drawn.
 */
#include "common/util.h"
#include "common/log.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

const char *mox_fix_source_file(const char *path)
{
    const char *a = strrchr(path, '/');
    const char *b = strrchr(path, '\\');
    // The later separator wins, so a path that mixes both kinds is still cut at its last one; a
    // path with neither comes back whole.
    const char *last = a > b ? a : b;
    return last ? last + 1 : path;
}

void mox_assertion_failed_(const char *fname, unsigned int line, const char *func,
                           const char *expr)
{
    char buf[256];
    log_fn_(LOG_ERR, LD_BUG, func, "%s:%u: %s: Assertion %s failed; aborting.", fname, line, func,
            expr);
    snprintf(buf, sizeof(buf), "Assertion %s failed in %s at %s:%u", expr, func, fname, line);
    log_backtrace(LOG_ERR, LD_BUG, buf);
}

void mox_raw_assertion_failed_(const char *fname, unsigned int line, const char *func,
                               const char *expr)
{
    fprintf(stderr, "%s:%u: %s: Assertion %s failed; aborting.\n", fname, line, func, expr);
}

void mox_bug_occurred_(const char *fname, unsigned int line, const char *func, const char *expr)
{
    log_fn_(LOG_WARN, LD_BUG, func, "Non-fatal assertion %s failed in %s at %s:%u", expr, func,
            fname, line);
}

[[noreturn]] static void out_of_memory(const char *what)
{
    log_fn_(LOG_ERR, LD_MM, __func__, "Out of memory on %s(). Dying.", what);
    exit(1);
}

void *mox_malloc_(size_t size)
{
    mox_assert(size < SIZE_T_CEILING);
    /* Some runtimes answer a zero-byte request with null; never hand that to a caller. */
    void *result = malloc(size ? size : 1);
    if (!result)
        out_of_memory("malloc");
    return result;
}

void *mox_malloc_zero_(size_t size)
{
    void *result = mox_malloc_(size);
    memset(result, 0, size);
    return result;
}

/* True when a * b fits in a size_t. */
static inline bool size_mul_check(size_t a, size_t b)
{
    // This is 2^32 when size_t has 64 bits. Two factors below it have a product below 2^64, so the
    // common case needs no division.
    constexpr size_t SQRT_SIZE_MAX_P1 = ((size_t)1) << (sizeof(size_t) * 4);
    if (a < SQRT_SIZE_MAX_P1 && b < SQRT_SIZE_MAX_P1)
        return true;
    return b == 0 || a <= SIZE_MAX / b;
}

void *mox_calloc_(size_t nmemb, size_t size)
{
    mox_assert(size_mul_check(nmemb, size));
    return mox_malloc_zero_(nmemb * size);
}

void *mox_realloc_(void *ptr, size_t size)
{
    mox_assert(size < SIZE_T_CEILING);
    // A zero size becomes one byte, because realloc(ptr, 0) may free ptr and return null, which
    // the check below would take for exhausted memory.
    void *result = realloc(ptr, size ? size : 1);
    if (!result)
        out_of_memory("realloc");
    return result;
}

void *mox_reallocarray_(void *ptr, size_t sz1, size_t sz2)
{
    mox_assert(size_mul_check(sz1, sz2));
    return mox_realloc_(ptr, sz1 * sz2);
}

char *mox_strdup_(const char *s)
{
    mox_assert(s);
    char *dup = strdup(s);
    if (!dup)
        out_of_memory("strdup");
    return dup;
}

char *mox_strndup_(const char *s, size_t n)
{
    mox_assert(s);
    mox_assert(n < SIZE_T_CEILING);
    char *dup = static_cast<char *>(mox_malloc_(n + 1));
    strncpy(dup, s, n);
    // strncpy writes no terminator when s has n or more characters, so it is set here. For a
    // shorter s the rest of the n bytes is already zero filled.
    dup[n] = '\0';
    return dup;
}

void *mox_memdup_(const void *mem, size_t len)
{
    mox_assert(len < SIZE_T_CEILING);
    mox_assert(mem);
    void *dup = mox_malloc_(len);
    memcpy(dup, mem, len);
    return dup;
}

void *mox_memdup_nulterm_(const void *mem, size_t len)
{
    mox_assert(len < SIZE_T_CEILING + 1);
    mox_assert(mem);
    char *dup = static_cast<char *>(mox_malloc_(len + 1));
    memcpy(dup, mem, len);
    dup[len] = '\0';
    return dup;
}

void mox_free_(void *p)
{
    free(p);
}

void mox_log_mallinfo(int severity)
{
    (void)severity;
}

void memwipe(void *mem, uint8_t byte, size_t sz)
{
    if (sz == 0)
        return;
    mox_assert(mem);
    mox_assert(sz < SIZE_T_CEILING);
    OPENSSL_cleanse(mem, sz);
    memset(mem, byte, sz);
    /* Keeps the fill even when the memory is about to be freed. */
    __asm__ __volatile__("" : : "r"(mem) : "memory");
}

double mox_mathlog(double d)
{
    return log(d);
}

long mox_lround(double d)
{
    return lround(d);
}

int64_t mox_llround(double d)
{
    return (int64_t)llround(d);
}

int mox_log2(uint64_t u)
{
    if (u == 0)
        return 0;
    // The builtin is undefined for 0, hence the early return. For u = 10 there are 60 leading
    // zeros, giving 3.
    return 63 - __builtin_clzll(u);
}

uint64_t round_to_power_of_2(uint64_t u)
{
    if (u == 0)
        return 1;
    int lg2 = mox_log2(u);
    uint64_t low = ((uint64_t)1) << lg2;
    // With the top bit set there is no higher power to compare, and a shift by 64 would be
    // undefined.
    if (lg2 == 63)
        return low;
    uint64_t high = ((uint64_t)1) << (lg2 + 1);
    // A tie goes down: 6 is 2 away from both 4 and 8 and gives 4, while 7 gives 8.
    return (high - u < u - low) ? high : low;
}

unsigned round_to_next_multiple_of(unsigned number, unsigned divisor)
{
    return round_uint32_to_next_multiple_of(number, divisor);
}

uint32_t round_uint32_to_next_multiple_of(uint32_t number, uint32_t divisor)
{
    mox_assert(divisor > 0);
    // Saturates before the addition below can wrap. In the normal case 10 with divisor 4 becomes
    // 13, and taking off 13 % 4 leaves 12.
    if (number > UINT32_MAX - divisor + 1)
        return UINT32_MAX;
    number += divisor - 1;
    number -= number % divisor;
    return number;
}

uint64_t round_uint64_to_next_multiple_of(uint64_t number, uint64_t divisor)
{
    mox_assert(divisor > 0);
    if (number > UINT64_MAX - divisor + 1)
        return UINT64_MAX;
    number += divisor - 1;
    number -= number % divisor;
    return number;
}

int64_t round_int64_to_next_multiple_of(int64_t number, int64_t divisor)
{
    mox_assert(divisor > 0);
    if (number > INT64_MAX - divisor + 1)
        return INT64_MAX;
    // Remainders of negative numbers are negative or zero, so subtracting one already rounds up:
    // -7 with divisor 4 has remainder -3 and gives -4.
    if (number >= 0)
        number += divisor - 1;
    number -= number % divisor;
    return number;
}

int n_bits_set_u8(uint8_t v)
{
    static const int nybble_table[] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
    return nybble_table[v & 15] + nybble_table[v >> 4];
}

int64_t clamp_double_to_int64(double d)
{
    if (std::isnan(d))
        return 0;
    int exponent;
    (void)frexp(d, &exponent);
    if (std::isinf(d) || exponent >= 64)
        return std::signbit(d) ? INT64_MIN : INT64_MAX;
    /* -2^63 has exponent 64 too, so every value here fits. */
    return (int64_t)d;
}

void mox_init_weak_random(mox_weak_rng_t *rng, unsigned seed)
{
    rng->state = (uint32_t)(seed & 0x7fffffff);
}

int32_t mox_weak_random(mox_weak_rng_t *rng)
{
    rng->state = (rng->state * 1103515245u + 12345u) & 0x7fffffff;
    return (int32_t)rng->state;
}

int32_t mox_weak_random_range(mox_weak_rng_t *rng, int32_t top)
{
    mox_assert(top > 0);
    // For top = 10 the divisor is 214748364, so the largest draws divide to 10. The loop throws
    // those away, which leaves each result the same number of draws.
    const int32_t divisor = 0x7fffffff / top;
    int32_t result;
    do {
        result = mox_weak_random(rng) / divisor;
    } while (result >= top);
    return result;
}

int64_t sample_laplace_distribution(double mu, double b, double p)
{
    mox_assert(p >= 0.0 && p < 1.0);
    if (p == 0.0)
        return INT64_MIN;
    double s = (p > 0.5) ? 1.0 : -1.0;
    // Inverse of the distribution function: p = 0.5 gives mu, and p = 0.75 gives mu + b * 0.693.
    double result = mu - b * s * mox_mathlog(1.0 - 2.0 * fabs(p - 0.5));
    return clamp_double_to_int64(result);
}

int64_t add_laplace_noise(int64_t signal, double random, double delta_f, double epsilon)
{
    mox_assert(epsilon > 0.0 && epsilon <= 1.0);
    mox_assert(delta_f > 0.0);
    int64_t noise = sample_laplace_distribution(0.0, delta_f / epsilon, random);
    // Both tests rearrange the sum so that they cannot overflow themselves; the result sticks at
    // the nearer limit.
    if (noise > 0 && signal > INT64_MAX - noise)
        return INT64_MAX;
    if (noise < 0 && signal < INT64_MIN - noise)
        return INT64_MIN;
    return signal + noise;
}
