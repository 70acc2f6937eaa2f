/* Digests, HMAC, SHAKE256 and the handshake key expansions. */

/* Running digests are read, and at times copied, once per relay cell and hop. The low-level SHA
 * contexts are plain structs, so a copy is one memcpy and a read is a stack copy and a final;
 * EVP_MD_CTX_copy_ex goes through the provider and is about nine times slower per copy
 * (bench_crypto measures both). The low-level contexts are deprecated, so their use stays inside
 * this file. */
#define OPENSSL_SUPPRESS_DEPRECATED
#define CRYPTO_DIGEST_PRIVATE
#include "common/crypto/crypto_digest.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/smartlist.h"

// Computes digests and keyed hashes of byte strings, in one call or piece by piece, and expands
// handshake secrets into key bytes. A running digest is a tagged union: algorithm picks the
// member, with SHA-1, SHA-256 and SHA-512 stored inline and SHA-3 behind an owned library context.
// The block is only as long as that member needs, so copies go by crypto_digest_alloc_bytes, not
// by sizeof or struct assignment. Reading a digest or squeezing the XOF finishes a copy, so the
// absorbed state survives. Fetched library algorithms are shared process-wide through local
// statics.
struct crypto_digest_t {
    digest_algorithm_t algorithm;
    union {
        SHA_CTX sha1;
        SHA256_CTX sha2;
        SHA512_CTX sha512;
        /* SHA-3 is not on the per-cell path; the library's context is enough. */
        EVP_MD_CTX *sha3;
    } d;
};

// A SHAKE256 stream used in two phases: absorb everything, then squeeze as often as needed.
// Between calls pos <= out_len holds, and bytes from pos up to out_len are already computed but
// not yet handed out.
struct crypto_xof_t {
    /* Holds everything absorbed and is never finished: the library of this generation cannot
     * squeeze a SHAKE context twice, so each longer squeeze finishes a copy. */
    EVP_MD_CTX *absorb;
    /* The output stream produced so far, and how much of it the caller has taken. */
    uint8_t *out;
    size_t out_len;
    size_t pos;
    // Set by the first squeeze, even one of length 0, and not cleared again; from then on
    // crypto_xof_add_bytes asserts, since more input would change the output already taken.
    int squeezing;
};

namespace
{

/* Fetched once: an implicit fetch on every use costs a lock and a table look-up. Never freed;
 * the library releases its providers at exit. */
const EVP_MD *md_for(digest_algorithm_t alg)
{
    // Each case has its own static, so an algorithm is fetched only when first asked for, under
    // the one-time initialisation C++ guarantees for local statics. A failed fetch is remembered
    // as null and not tried again.
    switch (alg) {
    case DIGEST_SHA1: {
        static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        return md;
    }
    case DIGEST_SHA256: {
        static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return md;
    }
    case DIGEST_SHA512: {
        static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
        return md;
    }
    case DIGEST_SHA3_256: {
        static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
        return md;
    }
    case DIGEST_SHA3_512: {
        static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
        return md;
    }
    }
    mox_assert_unreached();
    return nullptr;
}

const EVP_MD *md_shake256(void)
{
    static EVP_MD *md = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    return md;
}

/* One digest through a low-level context on the stack, wiped after. */
template <typename CTX, int (*INIT)(CTX *), int (*UPDATE)(CTX *, const void *, size_t),
          int (*FINAL)(unsigned char *, CTX *)>
void lowlevel_oneshot(unsigned char *out, const char *m, size_t len)
{
    CTX c;
    INIT(&c);
    UPDATE(&c, m, len);
    FINAL(out, &c);
    // The context can still hold the chaining state of the message, which a plain return would
    // leave on the stack.
    memwipe(&c, 0, sizeof(c));
}

/* The digest of m in one call. SHA-1 and SHA-256 take the low-level contexts, on the stack:
 * the library's one-shot call makes and frees a context (two allocations) each time, which
 * costs more than hashing a text of a few hundred bytes such as a microdescriptor. */
int digest_oneshot(digest_algorithm_t alg, char *out, const char *m, size_t len)
{
    // m must be non-null even when len is 0, unlike the HMAC and key expansion inputs, where a
    // null pointer is accepted with length 0.
    mox_assert(out);
    mox_assert(m);
    auto *u = reinterpret_cast<unsigned char *>(out);
    switch (alg) {
    case DIGEST_SHA1:
        lowlevel_oneshot<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final>(u, m, len);
        return 0;
    case DIGEST_SHA256:
        lowlevel_oneshot<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>(u, m, len);
        return 0;
    default:
        break;
    }
    // SHA-512 and both SHA-3 variants come here. This is the path that can return -1; the two
    // cases above return 0.
    const EVP_MD *md = md_for(alg);
    if (!md ||
        EVP_Digest(m, len, reinterpret_cast<unsigned char *>(out), nullptr, md, nullptr) != 1) {
        crypto_log_errors(LOG_WARN, "computing a digest");
        return -1;
    }
    return 0;
}

// Tells whether the union holds a pointer instead of an inline context. Free, dup and assign must
// branch on this, because a byte copy of a SHA-3 object would leave two owners of one library
// context.
int is_sha3(digest_algorithm_t alg)
{
    return alg == DIGEST_SHA3_256 || alg == DIGEST_SHA3_512;
}

// Allocates the shortened block and starts the algorithm in it. A SHA-3 context that cannot be
// started is fatal, so the public constructors have no failure to report.
crypto_digest_t *digest_new_internal(digest_algorithm_t alg)
{
    auto *r = static_cast<crypto_digest_t *>(mox_malloc_zero(crypto_digest_alloc_bytes(alg)));
    r->algorithm = alg;
    switch (alg) {
    case DIGEST_SHA1:
        SHA1_Init(&r->d.sha1);
        break;
    case DIGEST_SHA256:
        SHA256_Init(&r->d.sha2);
        break;
    case DIGEST_SHA512:
        SHA512_Init(&r->d.sha512);
        break;
    case DIGEST_SHA3_256:
    case DIGEST_SHA3_512: {
        const EVP_MD *md = md_for(alg);
        r->d.sha3 = EVP_MD_CTX_new();
        if (!md || !r->d.sha3 || EVP_DigestInit_ex(r->d.sha3, md, nullptr) != 1) {
            crypto_log_errors(LOG_ERR, "starting a SHA-3 digest");
            mox_assert_unreached();
        }
        break;
    }
    }
    return r;
}

// One-call HMAC that writes DIGEST256_LEN bytes to out. key_len is narrowed to int for the
// library, so the caller has to bound it first, as crypto_hmac_sha256 does.
void hmac_sha256_raw(uint8_t *out, const uint8_t *key, size_t key_len, const uint8_t *msg,
                     size_t msg_len)
{
    static const uint8_t empty = 0;
    unsigned int len = 0;
    /* A zero-length key or message may come with a null pointer; the library wants one. */
    if (!HMAC(md_for(DIGEST_SHA256), key_len ? key : &empty, (int)key_len, msg_len ? msg : &empty,
              msg_len, out, &len) ||
        len != DIGEST256_LEN) {
        crypto_log_errors(LOG_ERR, "computing an HMAC");
        mox_assert_unreached();
    }
}

} // namespace

// Bytes a digest object of this algorithm occupies: the offset of the union plus the one member in
// use. On a 64-bit build that is 8 + 96 = 104 for SHA-1 and 8 + 216 = 224 for SHA-512. Allocation,
// copying and wiping must all use this figure, since going by the full struct size would run past
// the end of a shorter object.
size_t crypto_digest_alloc_bytes(digest_algorithm_t alg)
{
    constexpr size_t head = offsetof(crypto_digest_t, d);
    switch (alg) {
    case DIGEST_SHA1:
        return head + sizeof(SHA_CTX);
    case DIGEST_SHA256:
        return head + sizeof(SHA256_CTX);
    case DIGEST_SHA512:
        return head + sizeof(SHA512_CTX);
    case DIGEST_SHA3_256:
    case DIGEST_SHA3_512:
        return head + sizeof(EVP_MD_CTX *);
    }
    mox_assert_unreached();
    return 0;
}

digest_algorithm_t crypto_digest_get_algorithm(const crypto_digest_t *digest)
{
    mox_assert(digest);
    return digest->algorithm;
}

// SHA-1 goes through the low-level context. digest receives DIGEST_LEN raw bytes, with no
// terminating NUL.
int crypto_digest(char *digest, const char *m, size_t len)
{
    return digest_oneshot(DIGEST_SHA1, digest, m, len);
}

// The assertion ties the algorithm to the output size: a 512-bit algorithm let through here would
// write 64 bytes into a buffer the caller sized for 32.
int crypto_digest256(char *digest, const char *m, size_t len, digest_algorithm_t algorithm)
{
    mox_assert(algorithm == DIGEST_SHA256 || algorithm == DIGEST_SHA3_256);
    return digest_oneshot(algorithm, digest, m, len);
}

int crypto_digest512(char *digest, const char *m, size_t len, digest_algorithm_t algorithm)
{
    mox_assert(algorithm == DIGEST_SHA512 || algorithm == DIGEST_SHA3_512);
    return digest_oneshot(algorithm, digest, m, len);
}

int crypto_common_digests(common_digests_t *ds_out, const char *m, size_t len)
{
    mox_assert(ds_out);
    // Cleared first so that bytes the digests do not reach have a defined value, such as any part
    // of the SHA-1 entry after its 20 bytes.
    memset(ds_out, 0, sizeof(*ds_out));
    if (crypto_digest(ds_out->d[DIGEST_SHA1], m, len) < 0)
        return -1;
    if (crypto_digest256(ds_out->d[DIGEST_SHA256], m, len, DIGEST_SHA256) < 0)
        return -1;
    return 0;
}

namespace
{
struct digest_name_t {
    digest_algorithm_t alg;
    const char *name;
};
// Both lookups search by field, so the order of rows is free. Names match exactly and with case:
// "SHA256" is not found, "sha256" is.
constexpr digest_name_t digest_names[] = {
    {DIGEST_SHA1, "sha1"},         {DIGEST_SHA256, "sha256"},     {DIGEST_SHA512, "sha512"},
    {DIGEST_SHA3_256, "sha3-256"}, {DIGEST_SHA3_512, "sha3-512"},
};
// Catches an algorithm added to the enum without a row here. It compares counts only, so a
// duplicated row in place of a new one would pass.
static_assert(sizeof(digest_names) / sizeof(digest_names[0]) == N_DIGEST_ALGORITHMS);
} // namespace

const char *crypto_digest_algorithm_get_name(digest_algorithm_t alg)
{
    for (const auto &d : digest_names)
        if (d.alg == alg)
            return d.name;
    return "??unknown_digest??";
}

// Returns the algorithm as an int so that -1 can mean an unknown name; test for a negative value
// before converting the result to digest_algorithm_t.
int crypto_digest_algorithm_parse_name(const char *name)
{
    mox_assert(name);
    for (const auto &d : digest_names)
        if (!strcmp(d.name, name))
            return d.alg;
    return -1;
}

// Full output length of the algorithm, which is also the upper limit crypto_digest_get_digest puts
// on out_len.
size_t crypto_digest_algorithm_get_length(digest_algorithm_t alg)
{
    switch (alg) {
    case DIGEST_SHA1:
        return DIGEST_LEN;
    case DIGEST_SHA256:
    case DIGEST_SHA3_256:
        return DIGEST256_LEN;
    case DIGEST_SHA512:
    case DIGEST_SHA3_512:
        return DIGEST512_LEN;
    }
    mox_assert_unreached();
    return 0;
}

crypto_digest_t *crypto_digest_new(void)
{
    return digest_new_internal(DIGEST_SHA1);
}

crypto_digest_t *crypto_digest256_new(digest_algorithm_t algorithm)
{
    mox_assert(algorithm == DIGEST_SHA256 || algorithm == DIGEST_SHA3_256);
    return digest_new_internal(algorithm);
}

crypto_digest_t *crypto_digest512_new(digest_algorithm_t algorithm)
{
    mox_assert(algorithm == DIGEST_SHA512 || algorithm == DIGEST_SHA3_512);
    return digest_new_internal(algorithm);
}

// Releases the SHA-3 context first, while the pointer to it is still readable, then wipes and
// frees the block. Null is a no-op.
void crypto_digest_free_(crypto_digest_t *digest)
{
    if (!digest)
        return;
    if (is_sha3(digest->algorithm))
        EVP_MD_CTX_free(digest->d.sha3);
    // The size depends on algorithm, which the wipe clears, so it is taken beforehand.
    const size_t bytes = crypto_digest_alloc_bytes(digest->algorithm);
    memwipe(digest, 0, bytes);
    mox_free_(digest);
}

void crypto_digest_add_bytes(crypto_digest_t *digest, const char *data, size_t len)
{
    mox_assert(digest);
    mox_assert(data);
    switch (digest->algorithm) {
    case DIGEST_SHA1:
        SHA1_Update(&digest->d.sha1, data, len);
        break;
    case DIGEST_SHA256:
        SHA256_Update(&digest->d.sha2, data, len);
        break;
    case DIGEST_SHA512:
        SHA512_Update(&digest->d.sha512, data, len);
        break;
    case DIGEST_SHA3_256:
    case DIGEST_SHA3_512:
        if (EVP_DigestUpdate(digest->d.sha3, data, len) != 1) {
            crypto_log_errors(LOG_ERR, "adding to a SHA-3 digest");
            mox_assert_unreached();
        }
        break;
    }
}

// Writes the first out_len bytes of the digest of everything added so far. A shorter out_len
// truncates: 4 gives the leading 4 of SHA-1's 20 bytes. More data can be added afterwards, and the
// next read covers the old and new data together.
void crypto_digest_get_digest(crypto_digest_t *digest, char *out, size_t out_len)
{
    // Sized for the longest digest, because the final calls write their full length whatever
    // out_len is; only the requested part is then copied out.
    unsigned char r[DIGEST512_LEN];
    mox_assert(digest);
    mox_assert(out);
    mox_assert(out_len <= crypto_digest_algorithm_get_length(digest->algorithm));

    /* Finish a copy so that the running state goes on. */
    switch (digest->algorithm) {
    case DIGEST_SHA1: {
        SHA_CTX tmp = digest->d.sha1;
        SHA1_Final(r, &tmp);
        memwipe(&tmp, 0, sizeof(tmp));
        break;
    }
    case DIGEST_SHA256: {
        SHA256_CTX tmp = digest->d.sha2;
        SHA256_Final(r, &tmp);
        memwipe(&tmp, 0, sizeof(tmp));
        break;
    }
    case DIGEST_SHA512: {
        SHA512_CTX tmp = digest->d.sha512;
        SHA512_Final(r, &tmp);
        memwipe(&tmp, 0, sizeof(tmp));
        break;
    }
    case DIGEST_SHA3_256:
    case DIGEST_SHA3_512: {
        EVP_MD_CTX *tmp = EVP_MD_CTX_new();
        if (!tmp || EVP_MD_CTX_copy_ex(tmp, digest->d.sha3) != 1 ||
            EVP_DigestFinal_ex(tmp, r, nullptr) != 1) {
            crypto_log_errors(LOG_ERR, "reading a SHA-3 digest");
            mox_assert_unreached();
        }
        EVP_MD_CTX_free(tmp);
        break;
    }
    }
    memcpy(out, r, out_len);
    memwipe(r, 0, sizeof(r));
}

// Makes an independent object with the same running state; the caller owns it and frees it
// separately.
crypto_digest_t *crypto_digest_dup(const crypto_digest_t *digest)
{
    mox_assert(digest);
    const size_t bytes = crypto_digest_alloc_bytes(digest->algorithm);
    auto *r = static_cast<crypto_digest_t *>(mox_memdup(digest, bytes));
    // The byte copy also duplicated the SHA-3 pointer. It has to be replaced with a context of its
    // own, or adding to one object would change the other and freeing both would free the context
    // twice.
    if (is_sha3(digest->algorithm)) {
        r->d.sha3 = EVP_MD_CTX_new();
        if (!r->d.sha3 || EVP_MD_CTX_copy_ex(r->d.sha3, digest->d.sha3) != 1) {
            crypto_log_errors(LOG_ERR, "copying a SHA-3 digest");
            mox_assert_unreached();
        }
    }
    return r;
}

// Overwrites the state of into with that of from, without allocating a new digest object. Both
// must run the same algorithm, because the block behind into is only long enough for its own.
void crypto_digest_assign(crypto_digest_t *into, const crypto_digest_t *from)
{
    mox_assert(into);
    mox_assert(from);
    mox_assert(into->algorithm == from->algorithm);
    // memcpy is undefined for overlapping blocks, and assigning an object to itself has nothing to
    // do anyway.
    if (into == from)
        return;
    // Copies the state into the context that into already owns. Copying the pointer would leak
    // that context and leave both objects sharing one.
    if (is_sha3(from->algorithm)) {
        if (EVP_MD_CTX_copy_ex(into->d.sha3, from->d.sha3) != 1) {
            crypto_log_errors(LOG_ERR, "copying a SHA-3 digest");
            mox_assert_unreached();
        }
        return;
    }
    memcpy(into, from, crypto_digest_alloc_bytes(from->algorithm));
}

// Saves the running state in caller-provided memory, with no allocation. SHA-3 is excluded because
// its state lies behind a pointer that a byte copy would only alias, and SHA-512 because the
// buffer is checked only against the size of SHA-256, the larger of the two permitted contexts.
void crypto_digest_checkpoint(crypto_digest_checkpoint_t *checkpoint, const crypto_digest_t *digest)
{
    mox_assert(checkpoint);
    mox_assert(digest);
    mox_assert(digest->algorithm == DIGEST_SHA1 || digest->algorithm == DIGEST_SHA256);
    const size_t bytes = crypto_digest_alloc_bytes(digest->algorithm);
    static_assert(offsetof(crypto_digest_t, d) + sizeof(SHA256_CTX) <=
                  CRYPTO_DIGEST_CHECKPOINT_BYTES);
    memcpy(checkpoint->mem, digest, bytes);
}

// Puts digest back to the saved state, dropping whatever was added since. The checkpoint is only
// read, so one can be restored several times.
void crypto_digest_restore(crypto_digest_t *digest, const crypto_digest_checkpoint_t *checkpoint)
{
    mox_assert(digest);
    mox_assert(checkpoint);
    digest_algorithm_t alg;
    // The saved bytes are no typed object, so the tag is copied out instead of read through a cast
    // pointer. It must be checked before the copy below, whose length depends on it.
    memcpy(&alg, checkpoint->mem + offsetof(crypto_digest_t, algorithm), sizeof(alg));
    mox_assert(alg == digest->algorithm);
    memcpy(digest, checkpoint->mem, crypto_digest_alloc_bytes(alg));
}

void crypto_digest_smartlist(char *digest_out, size_t len_out, const smartlist_t *lst,
                             const char *append, digest_algorithm_t alg)
{
    crypto_digest_smartlist_prefix(digest_out, len_out, nullptr, lst, append, alg);
}

// Hashes prepend, the list's strings in order and append, as if they were one string. No
// separators or terminating NULs go in, so the list "ab", "c" gives the same digest as the single
// string "abc". A null prepend or append is skipped, and len_out may be shorter than the full
// digest.
void crypto_digest_smartlist_prefix(char *digest_out, size_t len_out, const char *prepend,
                                    const smartlist_t *lst, const char *append,
                                    digest_algorithm_t alg)
{
    mox_assert(digest_out);
    mox_assert(lst);
    // Checked here because digest_new_internal treats an unknown algorithm as fatal. The output is
    // filled with 0xff so that the caller does not read uninitialised bytes.
    if ((int)alg < 0 || (int)alg >= N_DIGEST_ALGORITHMS) {
        log_warn(LD_BUG, "Called with unknown algorithm %d", (int)alg);
        memset(digest_out, 0xff, len_out);
        return;
    }
    crypto_digest_t *d = digest_new_internal(alg);
    if (prepend)
        crypto_digest_add_bytes(d, prepend, strlen(prepend));
    for (int i = 0; i < smartlist_len(lst); ++i) {
        const char *s = smartlist_get_as<const char>(lst, i);
        crypto_digest_add_bytes(d, s, strlen(s));
    }
    if (append)
        crypto_digest_add_bytes(d, append, strlen(append));
    crypto_digest_get_digest(d, digest_out, len_out);
    crypto_digest_free(d);
}

void crypto_hmac_sha256(char *hmac_out, const char *key, size_t key_len, const char *msg,
                        size_t msg_len)
{
    mox_assert(hmac_out);
    mox_assert(key || key_len == 0);
    mox_assert(msg || msg_len == 0);
    mox_assert(key_len < INT_MAX);
    mox_assert(msg_len < INT_MAX);
    hmac_sha256_raw(reinterpret_cast<uint8_t *>(hmac_out), reinterpret_cast<const uint8_t *>(key),
                    key_len, reinterpret_cast<const uint8_t *>(msg), msg_len);
}

// Output is SHA-1(key | 0) | SHA-1(key | 1) | ..., cut to key_out_len. Asking for 72 bytes takes
// four rounds, which copy 20, 20, 20 and 12. The counter is a single byte, so there are 256
// distinct blocks, or 5120 bytes, before the stream would repeat.
int crypto_expand_key_material_TAP(const uint8_t *key_in, size_t key_in_len, uint8_t *key_out,
                                   size_t key_out_len)
{
    mox_assert(key_in || key_in_len == 0);
    mox_assert(key_out || key_out_len == 0);
    mox_assert(key_out_len <= CRYPTO_TAP_MAX_KEY_OUT);
    mox_assert(key_in_len < SIZE_T_CEILING);

    int rv = 0;
    char digest[DIGEST_LEN];
    // One extra byte holds the counter, so the key is copied once and only the last byte changes
    // between rounds. The bound on key_in_len keeps the addition from wrapping.
    char *tmp = static_cast<char *>(mox_malloc(key_in_len + 1));
    if (key_in_len)
        memcpy(tmp, key_in, key_in_len);

    size_t done = 0;
    for (unsigned i = 0; done < key_out_len; ++i) {
        tmp[key_in_len] = (char)i;
        if (crypto_digest(digest, tmp, key_in_len + 1) < 0) {
            rv = -1;
            break;
        }
        const size_t n = key_out_len - done < DIGEST_LEN ? key_out_len - done : DIGEST_LEN;
        memcpy(key_out + done, digest, n);
        done += n;
    }

    memwipe(tmp, 0, key_in_len + 1);
    mox_free(tmp);
    memwipe(digest, 0, sizeof(digest));
    return rv;
}

// HKDF with SHA-256 through the library, running extract and expand in one call. key_out must be
// non-null even for length 0, which returns before the library is involved. A library failure is
// fatal, so the return value is 0.
int crypto_expand_key_material_rfc5869_sha256(const uint8_t *key_in, size_t key_in_len,
                                              const uint8_t *salt_in, size_t salt_in_len,
                                              const uint8_t *info_in, size_t info_in_len,
                                              uint8_t *key_out, size_t key_out_len)
{
    mox_assert(key_in || key_in_len == 0);
    mox_assert(salt_in || salt_in_len == 0);
    mox_assert(info_in || info_in_len == 0);
    mox_assert(key_out);
    mox_assert(info_in_len <= CRYPTO_RFC5869_MAX_INFO);
    mox_assert(key_out_len <= CRYPTO_RFC5869_MAX_KEY_OUT);
    mox_assert(key_in_len < INT_MAX && salt_in_len < INT_MAX);
    if (key_out_len == 0)
        return 0;

    static EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    /* The library refuses a missing key and salt; empty ones are still keys of length 0. */
    static uint8_t empty = 0;
    EVP_KDF_CTX *kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    char digest_name[] = "SHA256";
    // The parameters hold pointers to the caller's buffers and to digest_name, not copies, so all
    // of them must stay alive until the derive call returns. The casts are there because the
    // constructors take non-const pointers.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(key_in_len ? key_in : &empty), key_in_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<uint8_t *>(salt_in_len ? salt_in : &empty),
                                          salt_in_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                          const_cast<uint8_t *>(info_in_len ? info_in : &empty),
                                          info_in_len),
        OSSL_PARAM_construct_end(),
    };
    if (!kctx || EVP_KDF_derive(kctx, key_out, key_out_len, params) != 1) {
        crypto_log_errors(LOG_ERR, "expanding key material");
        mox_assert_unreached();
    }
    EVP_KDF_CTX_free(kctx);
    return 0;
}

/* ---- HMAC-SHA256 under a fixed key ---- */

/* The library's HMAC and KDF objects are set up anew on every call (a fifth of a circuit
 * handshake); a key known in advance is padded and absorbed once here instead. */
struct crypto_hmac_sha256_key_t {
    SHA256_CTX inner; /* after key ^ ipad */
    SHA256_CTX outer; /* after key ^ opad */
};

namespace
{

constexpr size_t SHA256_BLOCK_LEN = 64;

// Turns a key into the two half-finished hashes HMAC starts from. A key longer than 64 bytes is
// replaced by its digest: one of 65 bytes becomes 32 digest bytes and 32 zeros, while one of
// exactly 64 is used as it stands.
void hmac_key_setup(crypto_hmac_sha256_key_t *k, const uint8_t *key, size_t key_len)
{
    uint8_t block[SHA256_BLOCK_LEN] = {};
    if (key_len > SHA256_BLOCK_LEN)
        SHA256(key, key_len, block);
    else if (key_len)
        memcpy(block, key, key_len);
    uint8_t pad[SHA256_BLOCK_LEN];
    for (size_t i = 0; i < SHA256_BLOCK_LEN; ++i)
        pad[i] = block[i] ^ 0x36;
    SHA256_Init(&k->inner);
    SHA256_Update(&k->inner, pad, sizeof(pad));
    for (size_t i = 0; i < SHA256_BLOCK_LEN; ++i)
        pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&k->outer);
    SHA256_Update(&k->outer, pad, sizeof(pad));
    memwipe(block, 0, sizeof(block));
    memwipe(pad, 0, sizeof(pad));
}

/* The HMAC of the concatenation of up to three pieces (null pieces have length 0). */
void hmac_keyed(uint8_t *out, const crypto_hmac_sha256_key_t *k, const uint8_t *m1, size_t l1,
                const uint8_t *m2, size_t l2, const uint8_t *m3, size_t l3)
{
    // Works on a copy, so the prepared key stays unchanged and can serve any number of messages.
    SHA256_CTX c = k->inner;
    if (l1)
        SHA256_Update(&c, m1, l1);
    if (l2)
        SHA256_Update(&c, m2, l2);
    if (l3)
        SHA256_Update(&c, m3, l3);
    uint8_t inner[DIGEST256_LEN];
    SHA256_Final(inner, &c);
    c = k->outer;
    SHA256_Update(&c, inner, sizeof(inner));
    // out is written only after every piece has been absorbed, so it may be the same buffer as m1.
    // The expansion loop below relies on this when it feeds t back into itself.
    SHA256_Final(out, &c);
    memwipe(inner, 0, sizeof(inner));
    memwipe(&c, 0, sizeof(c));
}

} // namespace

// Prepares a key for repeated use. The result is wiped and freed by crypto_hmac_sha256_key_free_,
// and the caller's key bytes are not needed after this returns.
crypto_hmac_sha256_key_t *crypto_hmac_sha256_key_new(const uint8_t *key, size_t key_len)
{
    mox_assert(key || key_len == 0);
    auto *k = static_cast<crypto_hmac_sha256_key_t *>(mox_malloc(sizeof(crypto_hmac_sha256_key_t)));
    hmac_key_setup(k, key, key_len);
    return k;
}

void crypto_hmac_sha256_key_free_(crypto_hmac_sha256_key_t *key)
{
    if (!key)
        return;
    memwipe(key, 0, sizeof(*key));
    mox_free_(key);
}

// Gives the same result as crypto_hmac_sha256 for the same key and message, without absorbing the
// key again.
void crypto_hmac_sha256_with_key(uint8_t *hmac_out, const crypto_hmac_sha256_key_t *key,
                                 const uint8_t *msg, size_t msg_len)
{
    mox_assert(hmac_out && key);
    mox_assert(msg || msg_len == 0);
    hmac_keyed(hmac_out, key, msg, msg_len, nullptr, 0, nullptr, 0);
}

// The same HKDF expansion as crypto_expand_key_material_rfc5869_sha256, for a salt prepared
// beforehand with crypto_hmac_sha256_key_new. It uses only the low-level contexts and allocates
// nothing.
int crypto_expand_key_material_rfc5869_sha256_with_salt(const crypto_hmac_sha256_key_t *salt,
                                                        const uint8_t *key_in, size_t key_in_len,
                                                        const uint8_t *info_in, size_t info_in_len,
                                                        uint8_t *key_out, size_t key_out_len)
{
    mox_assert(salt);
    mox_assert(key_in || key_in_len == 0);
    mox_assert(info_in || info_in_len == 0);
    mox_assert(key_out || key_out_len == 0);
    mox_assert(info_in_len <= CRYPTO_RFC5869_MAX_INFO);
    mox_assert(key_out_len <= CRYPTO_RFC5869_MAX_KEY_OUT);
    if (key_out_len == 0)
        return 0;
    uint8_t prk[DIGEST256_LEN];
    // Extract step: the salt is the HMAC key and the input secret is the message. The resulting
    // prk then keys every round of the expansion, so it is padded and absorbed once as well.
    hmac_keyed(prk, salt, key_in, key_in_len, nullptr, 0, nullptr, 0);
    crypto_hmac_sha256_key_t prk_key;
    hmac_key_setup(&prk_key, prk, sizeof(prk));
    memwipe(prk, 0, sizeof(prk));

    uint8_t t[DIGEST256_LEN];
    // The first block has no predecessor. Length 0 makes hmac_keyed skip t, which is still
    // uninitialised at that point.
    size_t t_len = 0;
    // Each block is the HMAC of the previous block, info and a counter starting at 1. For 72 bytes
    // the rounds copy 32, 32 and 8. The counter byte reaches at most 255, which limits the output
    // to 255 * 32 = 8160 bytes.
    for (unsigned i = 1; key_out_len; ++i) {
        const uint8_t counter = (uint8_t)i;
        hmac_keyed(t, &prk_key, t, t_len, info_in, info_in_len, &counter, 1);
        t_len = sizeof(t);
        const size_t n = key_out_len < sizeof(t) ? key_out_len : sizeof(t);
        memcpy(key_out, t, n);
        key_out += n;
        key_out_len -= n;
    }
    memwipe(t, 0, sizeof(t));
    memwipe(&prk_key, 0, sizeof(prk_key));
    return 0;
}

// Starts an empty stream in the absorbing phase; the output buffer is not allocated until the
// first non-empty squeeze.
crypto_xof_t *crypto_xof_new(void)
{
    auto *xof = static_cast<crypto_xof_t *>(mox_malloc_zero(sizeof(crypto_xof_t)));
    xof->absorb = EVP_MD_CTX_new();
    const EVP_MD *md = md_shake256();
    if (!md || !xof->absorb || EVP_DigestInit_ex(xof->absorb, md, nullptr) != 1) {
        crypto_log_errors(LOG_ERR, "starting SHAKE256");
        mox_assert_unreached();
    }
    return xof;
}

void crypto_xof_add_bytes(crypto_xof_t *xof, const uint8_t *data, size_t len)
{
    mox_assert(xof);
    mox_assert(data || len == 0);
    mox_assert(!xof->squeezing);
    if (len && EVP_DigestUpdate(xof->absorb, data, len) != 1) {
        crypto_log_errors(LOG_ERR, "adding to SHAKE256");
        mox_assert_unreached();
    }
}

// Hands out the next len bytes of the stream. Splitting a request does not change the output:
// squeezing 10 and then 22 bytes gives the same 32 bytes as one squeeze of 32.
void crypto_xof_squeeze_bytes(crypto_xof_t *xof, uint8_t *out, size_t len)
{
    mox_assert(xof);
    mox_assert(out || len == 0);
    // Keeps pos + len from wrapping, which would make need look small and let the copy run past
    // the buffer.
    mox_assert(len < SIZE_T_CEILING - xof->pos);
    xof->squeezing = 1;
    if (len == 0)
        return;

    const size_t need = xof->pos + len;
    if (need > xof->out_len) {
        /* Doubling keeps the re-squeezing of the prefix linear in the total output. */
        size_t new_len = xof->out_len * 2;
        // A first squeeze of 32 bytes produces 136, one SHAKE256 block. If the total then reaches
        // 200, the doubled size of 272 is used; a jump to 1000 takes 1000 directly.
        if (new_len < need)
            new_len = need;
        if (new_len < 136)
            new_len = 136;
        auto *buf = static_cast<uint8_t *>(mox_malloc(new_len));
        EVP_MD_CTX *tmp = EVP_MD_CTX_new();
        if (!tmp || EVP_MD_CTX_copy_ex(tmp, xof->absorb) != 1 ||
            EVP_DigestFinalXOF(tmp, buf, new_len) != 1) {
            crypto_log_errors(LOG_ERR, "squeezing SHAKE256");
            mox_assert_unreached();
        }
        EVP_MD_CTX_free(tmp);
        // The new buffer starts with the same bytes as the old one, because a longer SHAKE output
        // extends a shorter one. The old buffer can therefore be wiped and dropped while pos stays
        // valid.
        if (xof->out) {
            memwipe(xof->out, 0, xof->out_len);
            mox_free(xof->out);
        }
        xof->out = buf;
        xof->out_len = new_len;
    }
    memcpy(out, xof->out + xof->pos, len);
    xof->pos += len;
}

// Wipes the whole output buffer, including bytes produced but not taken, before freeing it. Null
// is a no-op, and a stream that was not squeezed has no buffer to release.
void crypto_xof_free_(crypto_xof_t *xof)
{
    if (!xof)
        return;
    EVP_MD_CTX_free(xof->absorb);
    if (xof->out) {
        memwipe(xof->out, 0, xof->out_len);
        mox_free(xof->out);
    }
    memwipe(xof, 0, sizeof(*xof));
    mox_free_(xof);
}
