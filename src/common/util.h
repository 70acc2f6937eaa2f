/* Allocation that never returns null, the assertion handler, and small arithmetic helpers. */
#ifndef MOX_COMMON_UTIL_H
#define MOX_COMMON_UTIL_H

#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdlib>

#define MOX_MUST_CHECK [[nodiscard]]

/* The bound on the size of any single object. */
#define SIZE_T_CEILING ((size_t)(SSIZE_MAX - 16))

/* Reduces a source path to the part after its last separator. Borrowed; points into path. */
const char *mox_fix_source_file(const char *path);

/* Logs the two assertion lines at err in the BUG domain. The caller aborts afterwards. */
void mox_assertion_failed_(const char *fname, unsigned int line, const char *func,
                           const char *expr);

/* Fatal invariant check: logs where it failed, then aborts without clean-up. */
#define mox_assert(expr)                                                                    \
    do {                                                                                    \
        if (__builtin_expect(!(expr), 0)) {                                                 \
            mox_assertion_failed_(mox_fix_source_file(__FILE__), __LINE__, __func__, #expr); \
            abort();                                                                        \
        }                                                                                   \
    } while (0)

#define mox_assert_nonfatal_unreached() MOX_BUG(1)
#define mox_assert_unreached() mox_assert(0)

/* Assertion that does not log, for code the logging module itself runs. */
#define raw_assert(expr)                                                                    \
    do {                                                                                    \
        if (__builtin_expect(!(expr), 0)) {                                                 \
            mox_raw_assertion_failed_(mox_fix_source_file(__FILE__), __LINE__, __func__,    \
                                      #expr);                                               \
            abort();                                                                        \
        }                                                                                   \
    } while (0)
void mox_raw_assertion_failed_(const char *fname, unsigned int line, const char *func,
                               const char *expr);

/* Non-fatal check: when cond holds, logs a BUG warning naming it and yields true so that the
 * caller can recover, as in `if (MOX_BUG(p == nullptr)) return -1;`. */
#define MOX_BUG(cond)                                                                        \
    (__builtin_expect(!!(cond), 0)                                                          \
         ? (mox_bug_occurred_(mox_fix_source_file(__FILE__), __LINE__, __func__, #cond), true) \
         : false)
void mox_bug_occurred_(const char *fname, unsigned int line, const char *func, const char *expr);

/* Allocation: every result is released with mox_free; none is ever null. */
void *mox_malloc_(size_t size);          /* caller frees */
void *mox_malloc_zero_(size_t size);     /* caller frees */
void *mox_calloc_(size_t nmemb, size_t size); /* caller frees */
void *mox_realloc_(void *ptr, size_t size);   /* caller frees the result */
void *mox_reallocarray_(void *ptr, size_t sz1, size_t sz2); /* caller frees the result */
char *mox_strdup_(const char *s);        /* caller frees */
char *mox_strndup_(const char *s, size_t n); /* caller frees */
void *mox_memdup_(const void *mem, size_t len); /* caller frees */
void *mox_memdup_nulterm_(const void *mem, size_t len); /* caller frees */
void mox_free_(void *p);
void mox_log_mallinfo(int severity);

/* Cleanses sz bytes at mem in a way the compiler cannot drop, then sets them to byte. A size of 0
 * does nothing; otherwise mem must be non-null and sz below SIZE_T_CEILING. */
void memwipe(void *mem, uint8_t byte, size_t sz);

#define mox_malloc(size) mox_malloc_(size)
#define mox_malloc_zero(size) mox_malloc_zero_(size)
#define mox_calloc(nmemb, size) mox_calloc_(nmemb, size)
#define mox_realloc(ptr, size) mox_realloc_(ptr, size)
#define mox_reallocarray(ptr, sz1, sz2) mox_reallocarray_(ptr, sz1, sz2)
#define mox_strdup(s) mox_strdup_(s)
#define mox_strndup(s, n) mox_strndup_(s, n)
#define mox_memdup(s, n) mox_memdup_(s, n)
#define mox_memdup_nulterm(s, n) mox_memdup_nulterm_(s, n)
/* Frees p and sets it to null. */
#define mox_free(p)                                                                          \
    do {                                                                                    \
        mox_free_(p);                                                                       \
        (p) = nullptr;                                                                      \
    } while (0)

/* Arithmetic helpers. */
double mox_mathlog(double d);
long mox_lround(double d);
int64_t mox_llround(double d);
int mox_log2(uint64_t u);
uint64_t round_to_power_of_2(uint64_t u);
unsigned round_to_next_multiple_of(unsigned number, unsigned divisor);
uint32_t round_uint32_to_next_multiple_of(uint32_t number, uint32_t divisor);
uint64_t round_uint64_to_next_multiple_of(uint64_t number, uint64_t divisor);
int64_t round_int64_to_next_multiple_of(int64_t number, int64_t divisor);
int n_bits_set_u8(uint8_t v);
int64_t clamp_double_to_int64(double d);

/* Non-cryptographic generator; each record belongs to one thread. */
struct mox_weak_rng_t {
    uint32_t state;
};
void mox_init_weak_random(mox_weak_rng_t *rng, unsigned seed);
int32_t mox_weak_random(mox_weak_rng_t *rng);
int32_t mox_weak_random_range(mox_weak_rng_t *rng, int32_t top);

/* Laplace noise for published statistics. */
int64_t sample_laplace_distribution(double mu, double b, double p);
int64_t add_laplace_noise(int64_t signal, double random, double delta_f, double epsilon);

/* A deleter for std::unique_ptr that calls a module's *_free function. */
template <auto Fn> struct c_deleter {
    template <typename T> void operator()(T *p) const { Fn(p); }
};

#endif
