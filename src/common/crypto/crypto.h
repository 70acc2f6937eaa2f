/* Set-up of the cryptographic library and every source of randomness the daemon uses. The random
 * functions may be called from any thread; the set-up and clean-up run on the main thread only.
 * The library's error reports (common/crypto_log.h) and memwipe (common/util.h) sit below, so that
 * the foundation can use them without this layer; this header includes both. */
#ifndef MOX_COMMON_CRYPTO_CRYPTO_H
#define MOX_COMMON_CRYPTO_CRYPTO_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/crypto_log.h"
#include "common/util.h"

struct smartlist_t;

/* The largest request to the operating system's entropy source in one call. */
#define MAX_STRONGEST_RAND_SIZE 256
/* The largest random part of crypto_random_hostname. */
#define CRYPTO_RANDOM_HOSTNAME_MAX_RAND_LEN 63

/* Loads the library's tables, seeds its generator and installs the process-wide hash-table key.
 * 0 on success and when already done; -1 when the generator cannot be seeded. */
MOX_MUST_CHECK int crypto_early_init(void);
/* Runs the early set-up if needed, then optional hardware engines (useAccel > 0; accelName and
 * accelDir may be null) and the choice of the counter-mode implementation. 0 on success and when
 * already done; -1 when the early part or a needed reseed fails. */
MOX_MUST_CHECK int crypto_global_init(int useAccel, const char *accelName, const char *accelDir);
/* Releases the library's global state and our cached texts. Always 0. No cryptographic call may
 * follow. */
int crypto_global_cleanup(void);
/* Releases the calling thread's error queue in the library; for threads that end. */
void crypto_thread_cleanup(void);

/* The library's version as running and as compiled in ("3.0.22"). Borrowed; valid until
 * crypto_global_cleanup. */
const char *crypto_openssl_get_version_str(void);
const char *crypto_openssl_get_header_version_str(void);

/* n strong random bytes from the library's generator. n must be below INT_MAX. A generator that
 * cannot deliver is fatal. */
void crypto_rand(char *to, size_t n);
static inline void crypto_rand(uint8_t *to, size_t n)
{
    crypto_rand(reinterpret_cast<char *>(to), n);
}
/* Bytes from the library's generator mixed with the operating system's entropy, for long-term
 * keys. Ends the process when the operating system cannot give entropy. */
void crypto_strongest_rand(uint8_t *out, size_t out_len);
/* Reseeds the library's generator from its own sources and the operating system's. 0 on
 * success, -1 when neither source worked or the generator is still not seeded. */
MOX_MUST_CHECK int crypto_seed_rng(void);

/* Uniform values; every bound violation is fatal. */
/* [0, max), max in 1 .. 2^31. */
int crypto_rand_int(unsigned int max);
/* [min, max), min < max <= INT_MAX. */
int crypto_rand_int_range(unsigned int min, unsigned int max);
/* [0, max), max in 1 .. 2^64 - 2. */
uint64_t crypto_rand_uint64(uint64_t max);
/* [min, max), min < max. */
uint64_t crypto_rand_uint64_range(uint64_t min, uint64_t max);
/* [min, max), min < max. */
time_t crypto_rand_time_range(time_t min, time_t max);
/* [0, 1). */
double crypto_rand_double(void);

/* prefix, then between min_rand_len and max_rand_len (capped at 63) lower-case base32
 * characters, then suffix. Caller frees. */
char *crypto_random_hostname(int min_rand_len, int max_rand_len, const char *prefix,
                             const char *suffix);

/* A uniformly chosen element, or null for an empty list. Borrowed from the list. */
void *smartlist_choose(const smartlist_t *sl);
/* Permutes the list in place, every order equally likely. */
void smartlist_shuffle(smartlist_t *sl);

/* Seeds a weak generator from 4 strong random bytes. */
void crypto_seed_weak_rng(mox_weak_rng_t *rng);
/* Seeds libevent's secure generator from ours. 0, or -1 when libevent's initialisation failed. */
MOX_MUST_CHECK int mox_init_libevent_rng(void);

#ifdef CRYPTO_PRIVATE
/* Fills out_len (at most MAX_STRONGEST_RAND_SIZE) bytes from the operating system, retrying an
 * all-zero answer. 0 on success, -1 (logged) on failure. */
MOX_MUST_CHECK int crypto_strongest_rand_raw(uint8_t *out, size_t out_len);

/* The operating system's entropy call: fills all len bytes and returns 0, or returns -1 with
 * errno set. Tests replace it; null restores getrandom. */
typedef int (*crypto_os_entropy_fn_t)(uint8_t *out, size_t len);
void crypto_set_os_entropy_fn_for_testing(crypto_os_entropy_fn_t fn);

/* The bytes behind crypto_rand. Tests replace it to make the draws predictable; null restores
 * the library's generator. */
typedef void (*crypto_rand_fn_t)(uint8_t *out, size_t len);
void crypto_set_rand_fn_for_testing(crypto_rand_fn_t fn);

/* The version number out of a library version text: what follows "OpenSSL " up to the next
 * blank, or any other text whole. Caller frees. */
char *crypto_parse_openssl_version_str(const char *raw);

/* 1 when the library's generator had been replaced and was put back, else 0. */
int crypto_force_rand_ssleay(void);
#endif

#endif
