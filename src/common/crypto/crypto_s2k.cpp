/*
 * Derives key bytes from a passphrase under a stored salt and work factor, and checks a passphrase
 * against a stored specifier and key. The paths meet in secret_to_key_compute_key:
 * secret_to_key_new calls it with a specifier it has just written, while secret_to_key_check goes
 * through secret_to_key_derivekey, which first splits the specifier into type and body. Both sides
 * take their lengths from s2k_types, so what one writes has the layout the other expects. Nothing
 * is kept between calls.
 */
#define CRYPTO_S2K_PRIVATE
#include "common/crypto/crypto_s2k.h"

#include <climits>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util.h"

#define S2K_TYPE_RFC2440 0
#define S2K_TYPE_PBKDF2 1
#define S2K_TYPE_SCRYPT 2
#define S2K_N_TYPES 3

#define S2K_PBKDF2_SALT_LEN 16
#define S2K_SCRYPT_SALT_LEN 16
/* The PBKDF2 work factor written into new specifiers: 2^17 iterations. */
#define S2K_PBKDF2_DEFAULT_LOG2_ITERS 17
// The exponent is one byte read from the stored value. Without this bound, a shift by 64 or more
// would be undefined and a large count would keep the process busy almost without end; 31 means
// 2147483648 iterations.
#define S2K_PBKDF2_MAX_LOG2_ITERS 31
/* Room for every key this module derives in one comparison. */
#define S2K_MAX_KEY_LEN 32

/* Per type: the body after the type byte and the key a stored value carries. */
struct s2k_type_info {
    size_t body_len;
    size_t key_len;
};
// Indexed by the type byte, so the rows must follow the S2K_TYPE_ numbers. Whole stored values
// come to 1+9+20 = 30, 1+17+20 = 38 and 1+18+32 = 51 bytes, none of which is the 29 bytes of a
// legacy value.
static constexpr s2k_type_info s2k_types[S2K_N_TYPES] = {
    {S2K_RFC2440_SPECIFIER_LEN, DIGEST_LEN},
    {S2K_PBKDF2_SALT_LEN + 1, DIGEST_LEN},
    {S2K_SCRYPT_SALT_LEN + 2, DIGEST256_LEN},
};
static_assert(sizeof(s2k_types) / sizeof(s2k_types[0]) == S2K_N_TYPES);

/* Salted input repeated into a work buffer of about this size, so that even a short secret costs
 * few calls into the digest. */
#define S2K_RFC2440_CHUNK 4096

void secret_to_key_rfc2440(char *key_out, size_t key_out_len, const char *secret, size_t secret_len,
                           const char *s2k_specifier)
{
    mox_assert(key_out);
    mox_assert(s2k_specifier);
    mox_assert(secret || secret_len == 0);
    // Keeps unit and reps * unit from overflowing size_t.
    mox_assert(secret_len < SIZE_T_CEILING - S2K_RFC2440_CHUNK);
    size_t count = s2k_rfc2440_bytes_hashed((uint8_t)s2k_specifier[S2K_RFC2440_SALT_LEN]);

    /* The hashed stream is salt || secret over and over; a buffer holding whole repetitions of it
     * can be fed in pieces without losing the phase. */
    const size_t unit = S2K_RFC2440_SALT_LEN + secret_len;
    size_t reps = S2K_RFC2440_CHUNK / unit;
    // Happens when the secret has 4089 bytes or more, since 8 + 4089 is already above 4096; one
    // whole repetition is then the smallest buffer that keeps the phase.
    if (reps == 0)
        reps = 1;
    const size_t buflen = reps * unit;
    auto *buf = static_cast<char *>(mox_malloc(buflen));
    for (size_t i = 0; i < reps; ++i) {
        memcpy(buf + i * unit, s2k_specifier, S2K_RFC2440_SALT_LEN);
        if (secret_len)
            memcpy(buf + i * unit + S2K_RFC2440_SALT_LEN, secret, secret_len);
    }
    crypto_digest_t *d = crypto_digest_new();
    while (count) {
        // With a 5-byte secret, unit is 13, 315 repetitions fit and buflen is 4095. Count byte 96
        // asks for 65536 bytes: 16 full buffers make 65520, and the last piece is 16 bytes, cut in
        // the middle of a repetition.
        const size_t n = count < buflen ? count : buflen;
        crypto_digest_add_bytes(d, buf, n);
        count -= n;
    }
    char digest[DIGEST_LEN];
    crypto_digest_get_digest(d, digest, sizeof(digest));
    crypto_digest_free(d);

    // Up to 20 bytes are a plain prefix of the digest. A longer key comes wholly out of the
    // expansion, so the short form is not a prefix of the long one.
    if (key_out_len <= DIGEST_LEN) {
        memcpy(key_out, digest, key_out_len);
    } else {
        crypto_expand_key_material_rfc5869_sha256(
            reinterpret_cast<const uint8_t *>(digest), sizeof(digest),
            reinterpret_cast<const uint8_t *>(s2k_specifier), S2K_RFC2440_SALT_LEN,
            reinterpret_cast<const uint8_t *>(S2K_RFC2440_EXPAND_LABEL),
            sizeof(S2K_RFC2440_EXPAND_LABEL) - 1, reinterpret_cast<uint8_t *>(key_out),
            key_out_len);
    }
    // Both the digest and the buffer, which holds copies of the secret, are wiped before their
    // memory is given up.
    memwipe(digest, 0, sizeof(digest));
    memwipe(buf, 0, buflen);
    mox_free(buf);
}

/* PBKDF2-HMAC-SHA1 through the library's KDF interface, which takes the iteration count as a
 * 64-bit number (2^31 does not fit the older int interface). 0 or S2K_ERR_FAILED. */
static int s2k_pbkdf2_sha1(uint8_t *key_out, size_t key_out_len, const char *secret,
                           size_t secret_len, const uint8_t *salt, size_t salt_len, uint64_t iters)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_PBKDF2, nullptr);
    EVP_KDF_CTX *kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context keeps its own reference to the fetched KDF, so ours can go at once; freeing null
    // does nothing.
    EVP_KDF_free(kdf);
    if (!kctx) {
        crypto_log_errors(LOG_WARN, "setting up PBKDF2");
        return S2K_ERR_FAILED;
    }
    /* Short salts and few iterations are what old specifiers hold; the library must not refuse
     * them. */
    int no_checks = 1;
    // A writable array because the parameter constructor takes a non-const pointer. The length 0
    // passed with it makes the library measure the string.
    char digest_name[] = "SHA1";
    // The array holds pointers to the locals and arguments, not copies, so they have to stay alive
    // and unchanged until EVP_KDF_derive returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<char *>(secret ? secret : ""), secret_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                          const_cast<uint8_t *>(salt ? salt : key_out), salt_len),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iters),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &no_checks),
        OSSL_PARAM_construct_end(),
    };
    int ok = EVP_KDF_derive(kctx, key_out, key_out_len, params);
    EVP_KDF_CTX_free(kctx);
    if (ok != 1) {
        crypto_log_errors(LOG_WARN, "deriving a key with PBKDF2");
        return S2K_ERR_FAILED;
    }
    return 0;
}

// The library judges n, r and p: an n that is not a power of two above 1, or a memory need over
// the cap, ends in -1.
int secret_to_key_scrypt_raw(uint8_t *key_out, size_t key_out_len, const char *secret,
                             size_t secret_len, const uint8_t *salt, size_t salt_len, uint64_t n,
                             uint64_t r, uint64_t p)
{
    mox_assert(key_out);
    /* A limit of 0 lets the library apply its own default memory cap. */
    if (EVP_PBE_scrypt(secret ? secret : "", secret_len, salt, salt_len, n, r, p, 0, key_out,
                       key_out_len) != 1) {
        crypto_log_errors(LOG_WARN, "deriving a key with scrypt");
        return -1;
    }
    return 0;
}

// Checks lengths and parameters before any hashing, so that bad stored data gives an error code
// and not a failed assertion further down. For type 1 the last body byte is the exponent and the
// rest is salt: a 17-byte body ending in 17 means 16 salt bytes and 131072 iterations.
int secret_to_key_compute_key(uint8_t *key_out, size_t key_out_len, const uint8_t *body,
                              size_t body_len, const char *secret, size_t secret_len, int type)
{
    mox_assert(key_out);
    if (key_out_len > INT_MAX)
        return S2K_ERR_BAD_LEN;
    switch (type) {
    case S2K_TYPE_RFC2440:
        if (body_len != S2K_RFC2440_SPECIFIER_LEN || key_out_len > CRYPTO_RFC5869_MAX_KEY_OUT)
            return S2K_ERR_BAD_LEN;
        secret_to_key_rfc2440(reinterpret_cast<char *>(key_out), key_out_len, secret, secret_len,
                              reinterpret_cast<const char *>(body));
        return 0;
    case S2K_TYPE_PBKDF2: {
        // The test for an empty body comes first because body_len - 1 would wrap around. A body of
        // one byte is accepted and means an empty salt.
        if (body_len < 1 || body_len - 1 > INT_MAX || secret_len > INT_MAX)
            return S2K_ERR_BAD_LEN;
        const uint8_t log2_iters = body[body_len - 1];
        if (log2_iters > S2K_PBKDF2_MAX_LOG2_ITERS)
            return S2K_ERR_BAD_PARAMS;
        return s2k_pbkdf2_sha1(key_out, key_out_len, secret, secret_len, body, body_len - 1,
                               (uint64_t)1 << log2_iters);
    }
    case S2K_TYPE_SCRYPT:
        return S2K_ERR_NO_SCRYPT;
    default:
        return S2K_ERR_BAD_ALGORITHM;
    }
}

int secret_to_key_make_specifier(uint8_t *buf, size_t buf_len, unsigned flags)
{
    mox_assert(buf || buf_len == 0);
    const int type = (flags & S2K_FLAG_PBKDF2) ? S2K_TYPE_PBKDF2 : S2K_TYPE_RFC2440;
    const size_t body_len = s2k_types[type].body_len;
    // One byte more than the body is needed for the type: type 1 takes 18 bytes, so a buffer of 17
    // is refused.
    if (buf_len <= body_len)
        return S2K_ERR_TRUNCATED;
    buf[0] = (uint8_t)type;
    // Fills the whole body, work factor byte included; the assignment after it must come second to
    // put the real work factor there.
    crypto_rand(buf + 1, body_len);
    buf[body_len] =
        type == S2K_TYPE_PBKDF2 ? S2K_PBKDF2_DEFAULT_LOG2_ITERS : S2K_RFC2440_DEFAULT_COUNT;
    return (int)body_len + 1;
}

int secret_to_key_new(uint8_t *buf, size_t buf_len, size_t *len_out, const char *secret,
                      size_t secret_len, unsigned flags)
{
    mox_assert(len_out);
    *len_out = 0;
    int spec_len = secret_to_key_make_specifier(buf, buf_len, flags);
    if (spec_len < 0)
        return spec_len;
    const size_t key_len = s2k_types[buf[0]].key_len;
    // Cannot wrap, because the specifier has already fitted into buf_len. On this return buf holds
    // the specifier but *len_out is still 0. Type 0 needs 30 bytes in all and type 1 needs 38.
    if (buf_len - (size_t)spec_len < key_len)
        return S2K_ERR_TRUNCATED;
    int r = secret_to_key_compute_key(buf + spec_len, key_len, buf + 1, (size_t)spec_len - 1,
                                      secret, secret_len, buf[0]);
    if (r < 0)
        return r;
    *len_out = (size_t)spec_len + key_len;
    return 0;
}

/* Splits a specifier into type and body. 0, or an S2K error for a malformed one. */
static int s2k_split_specifier(const uint8_t *spec, size_t spec_len, int *type_out,
                               const uint8_t **body_out, size_t *body_len_out)
{
    // Length decides before the first byte is looked at: a legacy specifier begins with random
    // salt, which may look like a type number. Typed specifiers have 10, 18 or 19 bytes, so 9 is
    // unambiguous.
    if (spec_len == S2K_RFC2440_SPECIFIER_LEN) {
        *type_out = S2K_TYPE_RFC2440;
        *body_out = spec;
        *body_len_out = spec_len;
        return 0;
    }
    if (spec_len == 0)
        return S2K_ERR_BAD_LEN;
    // Must come before the byte is used as an index into s2k_types.
    if (spec[0] >= S2K_N_TYPES)
        return S2K_ERR_BAD_ALGORITHM;
    if (spec_len != 1 + s2k_types[spec[0]].body_len)
        return S2K_ERR_BAD_LEN;
    *type_out = spec[0];
    *body_out = spec + 1;
    *body_len_out = spec_len - 1;
    return 0;
}

int secret_to_key_derivekey(uint8_t *key_out, size_t key_out_len, const uint8_t *spec,
                            size_t spec_len, const char *secret, size_t secret_len)
{
    mox_assert(spec || spec_len == 0);
    int type = 0;
    const uint8_t *body = nullptr;
    size_t body_len = 0;
    int r = s2k_split_specifier(spec, spec_len, &type, &body, &body_len);
    if (r < 0)
        return r;
    if (type == S2K_TYPE_SCRYPT)
        return S2K_ERR_NO_SCRYPT;
    return secret_to_key_compute_key(key_out, key_out_len, body, body_len, secret, secret_len,
                                     type);
}

int secret_to_key_check(const uint8_t *spec_and_key, size_t spec_and_key_len, const char *secret,
                        size_t secret_len)
{
    mox_assert(spec_and_key || spec_and_key_len == 0);
    int type;
    size_t spec_len;
    // The same length-first rule as for bare specifiers, here with the 20-byte key added: 29 bytes
    // can only be the legacy form.
    if (spec_and_key_len == S2K_RFC2440_SPECIFIER_LEN + DIGEST_LEN) {
        type = S2K_TYPE_RFC2440;
        spec_len = S2K_RFC2440_SPECIFIER_LEN;
    } else {
        if (spec_and_key_len == 0)
            return S2K_ERR_BAD_LEN;
        if (spec_and_key[0] >= S2K_N_TYPES)
            return S2K_ERR_BAD_ALGORITHM;
        type = spec_and_key[0];
        spec_len = 1 + s2k_types[type].body_len;
        if (spec_and_key_len != spec_len + s2k_types[type].key_len)
            return S2K_ERR_BAD_LEN;
    }
    const size_t key_len = s2k_types[type].key_len;
    static_assert(DIGEST256_LEN <= S2K_MAX_KEY_LEN);
    uint8_t derived[S2K_MAX_KEY_LEN];
    int r = secret_to_key_derivekey(derived, key_len, spec_and_key, spec_len, secret, secret_len);
    // Compared without an early exit; memcmp could return sooner the earlier the bytes differ, and
    // so tell how much of the key matched.
    if (r == 0 && !mox_memeq(derived, spec_and_key + spec_len, key_len))
        r = S2K_ERR_BAD_SECRET;
    // Reached after a failed derivation and a mismatch too, so no derived bytes stay on the stack.
    memwipe(derived, 0, sizeof(derived));
    return r;
}
