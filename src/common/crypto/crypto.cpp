/* Set-up of the cryptographic library and the process's randomness. */

/* Engines and the generator-method check have no replacement outside the deprecated interface;
 * keep its use local to this file. */
#define OPENSSL_SUPPRESS_DEPRECATED
#define CRYPTO_PRIVATE
#include "common/crypto/crypto.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/random.h>

#include <event2/util.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#ifndef OPENSSL_NO_ENGINE
#include <openssl/engine.h>
#endif

#include "common/crypto/aes.h"
#include "common/binascii.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"

namespace
{

// Set on entry to crypto_early_init and cleared again when that fails, so a later call retries;
// crypto_global_cleanup clears it too.
int crypto_early_initialized_ = 0;
int crypto_global_initialized_ = 0;
// Unlike the two flags above, this one survives crypto_global_cleanup: a second initialization
// keeps the first hash key, because a new global key would change the hash of everything already
// stored under the old one.
int have_seeded_siphash_ = 0;
// Both version strings are owned here, built on first request by their getters and freed in
// crypto_global_cleanup.
char *crypto_openssl_version_str_ = nullptr;
char *crypto_openssl_header_version_str_ = nullptr;

/* Attempts at the operating system's entropy before an all-zero answer counts as a failure. */
constexpr int OS_ENTROPY_ATTEMPTS = 3;
/* Shorter answers may legitimately be all zero. */
constexpr size_t OS_ENTROPY_ZERO_CHECK_MIN = 16;
/* OS entropy mixed into the library's generator on each reseed. */
constexpr size_t RESEED_BYTES = 32;
/* crypto_strongest_rand hashes this much of each source per 64 output bytes. */
constexpr size_t STRONGEST_BLOCK = DIGEST512_LEN;

// The default entropy source behind crypto_strongest_rand_raw: fills all of out and returns 0, or
// returns -1 with errno left as getrandom set it, which the caller logs. With flags 0 the call
// blocks until the kernel's pool has been initialized.
int os_getrandom(uint8_t *out, size_t len)
{
    size_t done = 0;
    while (done < len) {
        // One call may return fewer bytes than asked for. If 512 are wanted and 256 arrive, done
        // becomes 256 and the next call fills the second half.
        ssize_t r = getrandom(out + done, len - done, 0);
        if (r < 0) {
            // A signal that arrives before any byte was delivered is no failure; the same request
            // is made again.
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += (size_t)r;
    }
    return 0;
}

// Null selects os_getrandom. Both hooks are atomic because random bytes can be requested from
// several threads.
std::atomic<crypto_os_entropy_fn_t> os_entropy_fn_{nullptr};
// Null selects the library's generator. When set, it replaces the source of crypto_rand and so of
// every helper built on it, but not the operating system's half of crypto_strongest_rand.
std::atomic<crypto_rand_fn_t> rand_fn_override_{nullptr};

/* Branch-free, so that the test leaks nothing about the bytes it looks at. */
int all_zero(const uint8_t *p, size_t n)
{
    // The OR of all bytes stays 0 only if each byte is 0. The loop has no early exit, so its
    // running time depends on n alone.
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc |= p[i];
    return acc == 0;
}

#ifndef OPENSSL_NO_ENGINE
/* Takes over the reference to e, which may be null. */
void log_engine(const char *fn, ENGINE *e)
{
    if (e) {
        const char *name = ENGINE_get_name(e);
        const char *id = ENGINE_get_id(e);
        log_notice(LD_CRYPTO, "Default OpenSSL engine for %s is %s [%s]", fn, name ? name : "?",
                   id ? id : "?");
        ENGINE_free(e);
    } else {
        log_info(LD_CRYPTO, "Using default implementation for %s", fn);
    }
}

/* A structural reference to the engine accelName, loaded from accelDir when that is given, or
 * null. */
ENGINE *try_load_engine(const char *accelName, const char *accelDir)
{
    if (accelDir) {
        log_info(LD_CRYPTO, "Trying to load dynamic OpenSSL engine \"%s\" via path \"%s\".",
                 accelName, accelDir);
        // The "dynamic" engine is a loader: it is configured by commands and, once LOAD succeeds,
        // the same handle stands for the loaded engine.
        ENGINE *e = ENGINE_by_id("dynamic");
        if (!e)
            return nullptr;
        // The order matters: LOAD acts on the settings made before it, so it comes last. DIR_LOAD
        // 2 makes the directories given with DIR_ADD the only place searched. The first command
        // that fails stops the chain, and the half-configured handle is released.
        if (!ENGINE_ctrl_cmd_string(e, "ID", accelName, 0) ||
            !ENGINE_ctrl_cmd_string(e, "DIR_LOAD", "2", 0) ||
            !ENGINE_ctrl_cmd_string(e, "DIR_ADD", accelDir, 0) ||
            !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
            ENGINE_free(e);
            return nullptr;
        }
        return e;
    }
    log_info(LD_CRYPTO, "Initializing dynamic OpenSSL engine \"%s\" acceleration support.",
             accelName);
    return ENGINE_by_id(accelName);
}

void init_engines(const char *accelName, const char *accelDir)
{
    log_info(LD_CRYPTO, "Initializing OpenSSL engine support.");
    // The built-in engines must be loaded before the next call, which registers the algorithms of
    // every engine known at that point. Only ENGINE_set_default below gives the engine named by
    // accelName precedence over the others.
    ENGINE_load_builtin_engines();
    ENGINE_register_all_complete();

    if (accelName) {
        ENGINE *e = try_load_engine(accelName, accelDir);
        /* A missing engine leaves its reasons in the queue; they would otherwise be blamed on
         * the next TLS operation. */
        crypto_log_errors(LOG_INFO, "loading an OpenSSL engine");
        if (!e) {
            log_warn(LD_CRYPTO, "Unable to load dynamic OpenSSL engine \"%s\".", accelName);
        } else {
            log_info(LD_CRYPTO, "Loaded dynamic OpenSSL engine \"%s\".", accelName);
            log_info(LD_CRYPTO, "Loaded OpenSSL hardware acceleration engine, setting default "
                                "ciphers.");
            // ENGINE_METHOD_ALL includes the random generator, so this may replace the library's
            // own; crypto_global_init calls crypto_force_rand_ssleay afterwards to undo that.
            ENGINE_set_default(e, ENGINE_METHOD_ALL);
            // The default tables hold references of their own, so dropping this one does not
            // unload an engine that was set as default.
            ENGINE_free(e);
        }
    }

    log_engine("RSA", ENGINE_get_default_RSA());
    log_engine("DH", ENGINE_get_default_DH());
    log_engine("ECDH", ENGINE_get_default_EC());
    log_engine("ECDSA", ENGINE_get_default_EC());
    log_engine("RAND", ENGINE_get_default_RAND());
    log_engine("RAND (which we will not use)", ENGINE_get_default_RAND());
    log_engine("SHA1", ENGINE_get_digest_engine(NID_sha1));
    log_engine("3DES-CBC", ENGINE_get_cipher_engine(NID_des_ede3_cbc));
    log_engine("AES-128-ECB", ENGINE_get_cipher_engine(NID_aes_128_ecb));
    log_engine("AES-128-CBC", ENGINE_get_cipher_engine(NID_aes_128_cbc));
    log_engine("AES-128-CTR", ENGINE_get_cipher_engine(NID_aes_128_ctr));
    log_engine("AES-128-GCM", ENGINE_get_cipher_engine(NID_aes_128_gcm));
    log_engine("AES-256-CBC", ENGINE_get_cipher_engine(NID_aes_256_cbc));
    log_engine("AES-256-GCM", ENGINE_get_cipher_engine(NID_aes_256_gcm));
    crypto_log_errors(LOG_INFO, "reporting OpenSSL engines");
}
#else
/* This library was built without engines: the built-in implementations serve everything. */
void init_engines(const char *accelName, const char *)
{
    log_info(LD_CRYPTO, "Initializing OpenSSL engine support.");
    if (accelName)
        log_warn(LD_CRYPTO, "Unable to load dynamic OpenSSL engine \"%s\".", accelName);
    // The same labels in the same order as the engine-enabled variant logs, so that the log reads
    // alike in both builds. Keep the two lists in step.
    static const char *const algs[] = {"RSA",         "DH",          "ECDH",
                                       "ECDSA",       "RAND",        "RAND (which we will not use)",
                                       "SHA1",        "3DES-CBC",    "AES-128-ECB",
                                       "AES-128-CBC", "AES-128-CTR", "AES-128-GCM",
                                       "AES-256-CBC", "AES-256-GCM"};
    for (const char *alg : algs)
        log_info(LD_CRYPTO, "Using default implementation for %s", alg);
}
#endif

} // namespace

// Cuts the bare version out of the library's banner: "OpenSSL X.Y.Z more text" gives "X.Y.Z". Text
// without the "OpenSSL " prefix is copied whole, and with no space after the version everything
// behind the prefix is kept. The caller frees the result in each case.
char *crypto_parse_openssl_version_str(const char *raw)
{
    static const char prefix[] = "OpenSSL ";
    const size_t prefix_len = sizeof(prefix) - 1;
    if (strncmp(raw, prefix, prefix_len) != 0)
        return mox_strdup(raw);
    const char *start = raw + prefix_len;
    const char *end = strchr(start, ' ');
    if (!end)
        return mox_strdup(start);
    return mox_strndup(start, (size_t)(end - start));
}

// Returns 1 when another random method was installed and has been replaced, 0 when the default was
// already in place. crypto_global_init takes 1 as the signal to seed again.
int crypto_force_rand_ssleay(void)
{
    const RAND_METHOD *default_method = RAND_OpenSSL();
    if (RAND_get_rand_method() != default_method) {
        log_notice(LD_CRYPTO, "It appears that one of our engines has provided a replacement the "
                              "OpenSSL RNG. Resetting it to the default implementation.");
        RAND_set_rand_method(default_method);
        return 1;
    }
    return 0;
}

// Brings up the library, its generator and the global hash key, in that order, since each step
// needs the one before. Repeated calls return 0 at once. On failure it returns -1 with the flag
// cleared, so that the next call starts over.
int crypto_early_init(void)
{
    if (crypto_early_initialized_)
        return 0;
    crypto_early_initialized_ = 1;

    /* The library has locked itself since 1.1.0, so there is no lock table to build. */
    if (!OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                 OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG,
                             nullptr)) {
        crypto_log_errors(LOG_ERR, "initializing OpenSSL");
        crypto_early_initialized_ = 0;
        return -1;
    }

    // Number and text of the running library are both compared with those of the headers. A
    // mismatch is only logged; start-up goes on.
    const unsigned long run_num = OpenSSL_version_num();
    const char *run_text = OpenSSL_version(OPENSSL_VERSION);
    if (run_num == (unsigned long)OPENSSL_VERSION_NUMBER &&
        !strcmp(run_text, OPENSSL_VERSION_TEXT)) {
        log_info(LD_CRYPTO, "OpenSSL version matches version from headers (%lx: %s).", run_num,
                 run_text);
    } else {
        log_warn(LD_CRYPTO,
                 "OpenSSL version from headers does not match the version we're running with. "
                 "If you get weird crashes, that might be why. (Compiled with %lx: %s; running "
                 "with %lx: %s).",
                 (unsigned long)OPENSSL_VERSION_NUMBER, OPENSSL_VERSION_TEXT, run_num, run_text);
    }

    // Comes before seeding, because RAND_poll and RAND_seed feed whichever method is installed at
    // the time.
    crypto_force_rand_ssleay();

    if (crypto_seed_rng() < 0) {
        /* Leave the door open: a later call must not report an unseeded generator as ready. */
        crypto_early_initialized_ = 0;
        return -1;
    }

    // Needs the seeded generator above. The raw bytes and the derived key are wiped from the stack
    // once the global copy is set, since whoever knows the key can construct hash collisions.
    if (!have_seeded_siphash_) {
        uint8_t keybytes[SIPHASH_KEY_LEN];
        sipkey key;
        crypto_rand(keybytes, sizeof(keybytes));
        siphash_key_from_bytes(&key, keybytes);
        siphash_set_global_key(&key);
        have_seeded_siphash_ = 1;
        memwipe(keybytes, 0, sizeof(keybytes));
        memwipe(&key, 0, sizeof(key));
    }

    /* Before any worker thread exists, so that the choices are only read afterwards. */
    curve25519_init();
    ed25519_init();
    return 0;
}

// Runs crypto_early_init itself if that has not happened yet, then the optional engine set-up.
// Engines are used only when useAccel is positive; accelName and accelDir are ignored otherwise,
// and either may be null.
int crypto_global_init(int useAccel, const char *accelName, const char *accelDir)
{
    if (crypto_global_initialized_)
        return 0;
    if (crypto_early_init() < 0)
        return -1;
    crypto_global_initialized_ = 1;

    if (useAccel > 0)
        init_engines(accelName, accelDir);
    else
        log_info(LD_CRYPTO, "NOT using OpenSSL engine support.");

    // Engine set-up may have installed a different generator. If so, the default is put back and
    // given fresh entropy before anything else draws from it.
    if (crypto_force_rand_ssleay()) {
        if (crypto_seed_rng() < 0)
            return -1;
    }

    // Both only report and return 0, so their results are dropped; the argument is ignored.
    evaluate_evp_for_aes(-1);
    evaluate_ctr_for_aes();
    return 0;
}

int crypto_global_cleanup(void)
{
    /* The library frees its algorithm tables, error texts, engines and configuration modules by
     * itself at exit, and cannot be brought back once told to do so earlier; only this thread's
     * error queue goes now. */
    OPENSSL_thread_stop();
    crypto_dh_free_all();
    // Strings handed out earlier by the two version getters are invalid from here on.
    mox_free(crypto_openssl_version_str_);
    mox_free(crypto_openssl_header_version_str_);
    crypto_early_initialized_ = 0;
    crypto_global_initialized_ = 0;
    return 0;
}

// Releases the library's state for the calling thread only, so a worker has to call it itself,
// after its last use of the library.
void crypto_thread_cleanup(void)
{
    OPENSSL_thread_stop();
}

// The string is built on the first call and cached without a lock, so that call must not run at
// the same time as another. The result is borrowed and lasts until crypto_global_cleanup.
const char *crypto_openssl_get_version_str(void)
{
    if (!crypto_openssl_version_str_)
        crypto_openssl_version_str_ =
            crypto_parse_openssl_version_str(OpenSSL_version(OPENSSL_VERSION));
    return crypto_openssl_version_str_;
}

const char *crypto_openssl_get_header_version_str(void)
{
    if (!crypto_openssl_header_version_str_)
        crypto_openssl_header_version_str_ = crypto_parse_openssl_version_str(OPENSSL_VERSION_TEXT);
    return crypto_openssl_header_version_str_;
}

void crypto_set_os_entropy_fn_for_testing(crypto_os_entropy_fn_t fn)
{
    os_entropy_fn_.store(fn);
}

void crypto_set_rand_fn_for_testing(crypto_rand_fn_t fn)
{
    rand_fn_override_.store(fn);
}

// Fills out straight from the operating system, bypassing the library's generator. Returns 0, or
// -1 with out all zero. Lengths above MAX_STRONGEST_RAND_SIZE are a caller error and hit the
// assertion.
int crypto_strongest_rand_raw(uint8_t *out, size_t out_len)
{
    mox_assert(out);
    mox_assert(out_len <= MAX_STRONGEST_RAND_SIZE);
    // Clearing first lets the all-zero test below also catch a source that reports success without
    // writing anything.
    memset(out, 0, out_len);

    crypto_os_entropy_fn_t fn = os_entropy_fn_.load(std::memory_order_relaxed);
    if (!fn)
        fn = os_getrandom;
    // Only an all-zero answer is tried again; a reported error ends the function at once. For 16
    // random bytes, zero throughout has a chance of 1 in 2^128, so a genuine answer is practically
    // never rejected.
    for (int i = 0; i < OS_ENTROPY_ATTEMPTS; ++i) {
        if (fn(out, out_len) < 0) {
            // Saved first, because wiping and logging may overwrite errno.
            int e = errno;
            memwipe(out, 0, out_len);
            /* getrandom is this platform's only source: there is no provider to acquire, so the
             * first warning names the call that failed and why. */
            log_warn(LD_CRYPTO, "Can't get entropy from getrandom(): %s", strerror(e));
            log_warn(LD_CRYPTO, "Cannot get strong entropy: no entropy source found.");
            return -1;
        }
        if (out_len < OS_ENTROPY_ZERO_CHECK_MIN || !all_zero(out, out_len))
            return 0;
    }
    log_warn(LD_CRYPTO, "Strong OS entropy returned all zero buffer.");
    return -1;
}

// Feeds the generator from two independent sources, the library's own poll and RESEED_BYTES from
// the operating system. One of them is enough, provided the generator then reports itself seeded;
// otherwise the result is -1.
int crypto_seed_rng(void)
{
    uint8_t buf[RESEED_BYTES];

    const int rand_poll_ok = RAND_poll();
    if (!rand_poll_ok)
        log_warn(LD_CRYPTO, "RAND_poll() failed.");

    const int load_entropy_ok = crypto_strongest_rand_raw(buf, sizeof(buf)) == 0;
    if (load_entropy_ok)
        RAND_seed(buf, (int)sizeof(buf));
    memwipe(buf, 0, sizeof(buf));

    if ((rand_poll_ok || load_entropy_ok) && RAND_status() == 1)
        return 0;
    return -1;
}

// Fills to with n bytes and has no failure return: if the library cannot deliver, the process
// stops. n must stay below INT_MAX because RAND_bytes takes an int; n of 0 does nothing.
void crypto_rand(char *to, size_t n)
{
    mox_assert(n < INT_MAX);
    mox_assert(to);
    if (n == 0)
        return;
    crypto_rand_fn_t override = rand_fn_override_.load(std::memory_order_relaxed);
    if (override) {
        override(reinterpret_cast<uint8_t *>(to), n);
        return;
    }
    const int r = RAND_bytes(reinterpret_cast<unsigned char *>(to), (int)n);
    if (r != 1) {
        /* Callers make keys and nonces from these bytes; going on with whatever is in the buffer
         * would be worse than stopping. */
        crypto_log_errors(LOG_ERR, "generating random data");
        mox_assert(r == 1);
    }
}

// Each output block is the SHA-512 of 64 bytes from the library's generator followed by 64 bytes
// from the operating system, so it stays unpredictable as long as either source is. A request for
// 100 bytes takes two rounds, giving 64 and then 36 bytes. Failure aborts the process instead of
// returning.
void crypto_strongest_rand(uint8_t *out, size_t out_len)
{
    uint8_t inp[STRONGEST_BLOCK * 2];
    uint8_t tmp[DIGEST512_LEN];
    mox_assert(out || out_len == 0);

    while (out_len) {
        crypto_rand(inp, STRONGEST_BLOCK);
        if (crypto_strongest_rand_raw(inp + STRONGEST_BLOCK, STRONGEST_BLOCK) < 0) {
            memwipe(inp, 0, sizeof(inp));
            log_err(LD_CRYPTO,
                    "Failed to load strong entropy when generating an important key. Exiting.");
            /* Long-term keys are never made from weaker randomness. */
            abort();
        }
        const size_t n = out_len < DIGEST512_LEN ? out_len : DIGEST512_LEN;
        if (crypto_digest512(reinterpret_cast<char *>(tmp), reinterpret_cast<const char *>(inp),
                             sizeof(inp), DIGEST_SHA512) < 0) {
            memwipe(inp, 0, sizeof(inp));
            log_err(LD_CRYPTO,
                    "Failed to load strong entropy when generating an important key. Exiting.");
            abort();
        }
        memcpy(out, tmp, n);
        out += n;
        out_len -= n;
    }
    // tmp still holds the last output block and inp the material it was made from, so both are as
    // sensitive as the key itself.
    memwipe(tmp, 0, sizeof(tmp));
    memwipe(inp, 0, sizeof(inp));
}

// Uniform in 0 to max - 1. The upper limit on max keeps the result within int, and max of 0 is
// refused because it would divide by zero.
int crypto_rand_int(unsigned int max)
{
    mox_assert(max <= ((unsigned int)INT_MAX) + 1);
    mox_assert(max > 0);

    /* Values at or above the cutoff would make the low residues more likely. */
    const unsigned int cutoff = UINT_MAX - (UINT_MAX % max);
    unsigned int val;
    for (;;) {
        crypto_rand(reinterpret_cast<char *>(&val), sizeof(val));
        if (val < cutoff)
            return (int)(val % max);
    }
}

// Uniform from min up to but not including max: for 5 and 8 it draws 0 to 2 and returns 5 to 7. An
// empty range hits the assertion.
int crypto_rand_int_range(unsigned int min, unsigned int max)
{
    mox_assert(min < max);
    mox_assert(max <= INT_MAX);
    return (int)(min + (unsigned int)crypto_rand_int(max - min));
}

// The rejection method of crypto_rand_int with 64-bit values: a draw at or above the largest
// usable multiple of max is thrown away.
uint64_t crypto_rand_uint64(uint64_t max)
{
    mox_assert(max < UINT64_MAX);
    mox_assert(max > 0);
    const uint64_t cutoff = UINT64_MAX - (UINT64_MAX % max);
    uint64_t val;
    for (;;) {
        crypto_rand(reinterpret_cast<char *>(&val), sizeof(val));
        if (val < cutoff)
            return val % max;
    }
}

uint64_t crypto_rand_uint64_range(uint64_t min, uint64_t max)
{
    mox_assert(min < max);
    return min + crypto_rand_uint64(max - min);
}

// Works in unsigned arithmetic, where wrapping is defined, so negative times are fine. For min -5
// and max 5 the width is 10; a draw of 7 added to the wrapped -5 gives 2. max itself is never
// returned.
time_t crypto_rand_time_range(time_t min, time_t max)
{
    mox_assert(min < max);
    /* The width of a signed range always fits the unsigned type. */
    const uint64_t width = (uint64_t)max - (uint64_t)min;
    return (time_t)((uint64_t)min + crypto_rand_uint64(width));
}

// Dividing by 2^32 gives a value from 0 up to but not including 1, in steps of 2^-32. A double
// holds each of these exactly, so rounding cannot produce 1.0.
double crypto_rand_double(void)
{
    uint32_t u;
    crypto_rand(reinterpret_cast<char *>(&u), sizeof(u));
    return u / 4294967296.0;
}

// Returns prefix, then a random number of base32 characters, then suffix, in a new string the
// caller frees. Both length bounds are inclusive and silently cut to
// CRYPTO_RANDOM_HOSTNAME_MAX_RAND_LEN; a negative bound hits the assertion.
char *crypto_random_hostname(int min_rand_len, int max_rand_len, const char *prefix,
                             const char *suffix)
{
    mox_assert(prefix);
    mox_assert(suffix);
    if (max_rand_len > CRYPTO_RANDOM_HOSTNAME_MAX_RAND_LEN)
        max_rand_len = CRYPTO_RANDOM_HOSTNAME_MAX_RAND_LEN;
    if (min_rand_len > max_rand_len)
        min_rand_len = max_rand_len;
    mox_assert(min_rand_len >= 0);

    // The range helper leaves out its upper end, hence the + 1; it also keeps the range non-empty
    // when both bounds are equal.
    const int randlen =
        crypto_rand_int_range((unsigned int)min_rand_len, (unsigned int)max_rand_len + 1);
    const size_t prefixlen = strlen(prefix);
    const size_t suffixlen = strlen(suffix);

    /* base32 turns every 5 bytes into 8 characters. */
    size_t rand_bytes_len = ((size_t)randlen * 5 + 7) / 8;
    // Rounding up to whole groups of 5 bytes makes the encoding come out without a partial group.
    // For randlen 20, 13 bytes are needed and 15 drawn; they encode to 24 characters, of which the
    // first 20 are used.
    if (rand_bytes_len % 5)
        rand_bytes_len += 5 - (rand_bytes_len % 5);
    // The extra 5 bytes leave room for the rounding above, which adds at most 4; encoded has space
    // for the full encoding plus the NUL.
    uint8_t rand_bytes[(CRYPTO_RANDOM_HOSTNAME_MAX_RAND_LEN * 5 + 7) / 8 + 5];
    char encoded[sizeof(rand_bytes) * 8 / 5 + 1];
    crypto_rand(rand_bytes, rand_bytes_len);
    base32_encode(encoded, sizeof(encoded), reinterpret_cast<const char *>(rand_bytes),
                  rand_bytes_len);

    const size_t resultlen = prefixlen + suffixlen + (size_t)randlen + 16;
    char *result = static_cast<char *>(mox_malloc(resultlen));
    memcpy(result, prefix, prefixlen);
    memcpy(result + prefixlen, encoded, (size_t)randlen);
    // Copies the suffix together with its NUL, which ends the whole string.
    memcpy(result + prefixlen + randlen, suffix, suffixlen + 1);
    return result;
}

// A uniformly chosen element, still owned by whoever owned it before, or null for an empty list.
// The length test is needed because crypto_rand_int refuses 0.
void *smartlist_choose(const smartlist_t *sl)
{
    const int len = smartlist_len(sl);
    if (len)
        return smartlist_get(sl, crypto_rand_int((unsigned int)len));
    return nullptr;
}

void smartlist_shuffle(smartlist_t *sl)
{
    /* Fisher-Yates, from the end down. */
    for (int i = smartlist_len(sl) - 1; i > 0; --i) {
        // j may equal i, so an element can stay where it is; leaving that case out would make some
        // orders impossible. With three elements the draws are 1 of 3 and then 1 of 2, six
        // outcomes for six orders.
        const int j = crypto_rand_int((unsigned int)(i + 1));
        smartlist_swap(sl, i, j);
    }
}

// Only the seed comes from the strong generator. The weak one starts from a single unsigned int,
// so its output must not serve as key material.
void crypto_seed_weak_rng(mox_weak_rng_t *rng)
{
    unsigned int seed;
    crypto_rand(reinterpret_cast<char *>(&seed), sizeof(seed));
    mox_init_weak_random(rng, seed);
}

// Returns -1 if libevent's own set-up failed, yet still mixes in 32 bytes from crypto_rand in that
// case. Those bytes come from the generator seeded by crypto_early_init, so that has to run first.
int mox_init_libevent_rng(void)
{
    int rv = 0;
    char buf[256];
    if (evutil_secure_rng_init() < 0)
        rv = -1;
    crypto_rand(buf, 32);
    evutil_secure_rng_add_bytes(buf, 32);
    /* Stir: what libevent hands out first is no longer directly what we gave it. */
    evutil_secure_rng_get_bytes(buf, sizeof(buf));
    memwipe(buf, 0, sizeof(buf));
    return rv;
}
