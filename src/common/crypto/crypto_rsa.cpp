/* RSA keys over the library's EVP interface. The byte forms are PKCS#1 throughout: DER and PEM of
 * RSAPublicKey and RSAPrivateKey, read and written through the library's generic PEM armour so
 * that no other structure, no encrypted PEM and no passphrase prompt can slip in. */
/* Reading a key's exponent or probing for its private part through the parameter interface
 * costs about 5 microseconds, six times the decoding of the key; documents bring thousands of
 * keys. Keys decoded from DER carry the library's own RSA record, whose accessors are
 * deprecated, so their use stays inside this file. */
#define OPENSSL_SUPPRESS_DEPRECATED
#define CRYPTO_RSA_PRIVATE
#include "common/crypto/crypto_rsa.h"

#include "common/crypto/aes.h"
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct crypto_pk_t {
    /* At least 1 while the object lives. Not atomic: an object never crosses threads. */
    int refs;
    /* Null until a key is generated or read, and for a deferred key until its first use (see
     * pk_evp). */
    mutable EVP_PKEY *key;
    /* Whether key holds its private part; kept with key so that the hot paths need not ask. */
    int is_private;
    /* The signature-recovery context of key, set up on first use and kept with it: checking a
     * directory's signatures is most of a cache's public-key work, and setting a context up
     * costs more than the operation itself. Null until then, and after any failure. */
    mutable EVP_PKEY_CTX *verify_ctx;
    /* A deferred key: a public key read from DER in its one canonical form, whose library object
     * is made on first use. Documents bring thousands of keys (every relay's onion key) that are
     * only checked for size and exponent and mostly never used, and making the library's object
     * costs several times the parse. Those checks are answered from the DER's own fields. The
     * bytes sit behind the object, in the same allocation; der_len is 0 once key is made, and
     * for every other key. */
    mutable size_t der_len;
    int der_bits;        /* bits of the modulus */
    int der_exponent_ok; /* the public exponent is 65537 */
    unsigned char der[];
};

static const char PEM_NAME_PUBLIC[] = "RSA PUBLIC KEY";
static const char PEM_NAME_PRIVATE[] = "RSA PRIVATE KEY";

/* The library's own RSA record of a key decoded from DER, or null for a key that lives in a
 * provider (asking one for it would make a copy). Borrowed from key. */
static const RSA *pk_legacy_rsa(const EVP_PKEY *key)
{
    if (EVP_PKEY_get0_provider(key) != nullptr)
        return nullptr;
    return EVP_PKEY_get0_RSA(key);
}

/* True when the library key holds the private exponent. */
static int evp_key_has_private(const EVP_PKEY *key)
{
    if (const RSA *rsa = pk_legacy_rsa(key)) {
        const BIGNUM *legacy_d = nullptr;
        RSA_get0_key(rsa, nullptr, nullptr, &legacy_d);
        return legacy_d != nullptr;
    }
    BIGNUM *d = nullptr;
    /* A failed look-up on a public key queues an error that is no error of ours. */
    ERR_set_mark();
    const int found = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d != nullptr;
    ERR_pop_to_mark();
    BN_clear_free(d);
    return found;
}

/* Replaces env's key; takes ownership of key, which may be null. */
static void pk_set_key(crypto_pk_t *env, EVP_PKEY *key)
{
    EVP_PKEY_CTX_free(env->verify_ctx);
    env->verify_ctx = nullptr;
    EVP_PKEY_free(env->key);
    env->key = key;
    env->der_len = 0;
    env->is_private = key ? evp_key_has_private(key) : 0;
}

static EVP_PKEY *pk_parse_public_der(const unsigned char *der, size_t len);

/* Whether env holds a key, made or deferred. */
static bool pk_has_key(const crypto_pk_t *env)
{
    return env->key != nullptr || env->der_len != 0;
}

/* env's library key, made now from the DER of a deferred key. Borrowed; valid until env is freed
 * or gets another key; null for no key. */
static EVP_PKEY *pk_evp(const crypto_pk_t *env)
{
    if (!env->key && env->der_len) {
        /* The DER was checked to be canonical, which the library always reads: only a failed
         * allocation inside it can bring us here without a key. */
        env->key = pk_parse_public_der(env->der, env->der_len);
        if (!env->key) {
            crypto_log_errors(LOG_ERR, "making a deferred public key");
            mox_assert_unreached();
        }
        env->der_len = 0;
    }
    return env->key;
}

crypto_pk_t *crypto_pk_new(void)
{
    auto *env = static_cast<crypto_pk_t *>(mox_malloc_zero(sizeof(crypto_pk_t)));
    env->refs = 1;
    return env;
}

crypto_pk_t *crypto_new_pk_from_evp_pkey_(EVP_PKEY *key)
{
    mox_assert(key != nullptr);
    mox_assert(EVP_PKEY_is_a(key, "RSA"));
    crypto_pk_t *env = crypto_pk_new();
    pk_set_key(env, key);
    return env;
}

void crypto_pk_free_(crypto_pk_t *env)
{
    if (!env)
        return;
    if (--env->refs > 0)
        return;
    mox_assert(env->refs == 0);
    pk_set_key(env, nullptr);
    memwipe(env, 0xf0, sizeof(*env));
    mox_free_(env);
}

crypto_pk_t *crypto_pk_dup_key(crypto_pk_t *env)
{
    mox_assert(env != nullptr);
    mox_assert(env->refs > 0);
    ++env->refs;
    return env;
}

int crypto_pk_get_refs_(const crypto_pk_t *env)
{
    return env->refs;
}

EVP_PKEY *crypto_pk_get0_evp_pkey_(const crypto_pk_t *env)
{
    mox_assert(env != nullptr);
    return pk_evp(env);
}

/* A new library key holding only the public half of key. Caller frees; null on failure. */
static EVP_PKEY *evp_public_copy(const EVP_PKEY *key)
{
    OSSL_PARAM *params = nullptr;
    EVP_PKEY *out = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;
    if (EVP_PKEY_todata(key, EVP_PKEY_PUBLIC_KEY, &params) == 1 &&
        (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
        EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        /* done */
    } else {
        EVP_PKEY_free(out);
        out = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return out;
}

crypto_pk_t *crypto_pk_copy_full(crypto_pk_t *env)
{
    mox_assert(env != nullptr);
    mox_assert(pk_has_key(env));
    EVP_PKEY *copy = EVP_PKEY_dup(pk_evp(env));
    if (!copy) {
        crypto_log_errors(LOG_ERR, env->is_private ? "Duplicating a private key"
                                                   : "Duplicating a public key");
        log_err(LD_CRYPTO, "Unable to duplicate a %s key: openssl failed.",
                env->is_private ? "private" : "public");
        return nullptr;
    }
    crypto_pk_t *res = crypto_pk_new();
    pk_set_key(res, copy);
    return res;
}

EVP_PKEY *crypto_pk_get_evp_pkey_(crypto_pk_t *env, int private_)
{
    mox_assert(env != nullptr);
    if (!pk_has_key(env))
        return nullptr;
    if (private_) {
        if (!env->is_private)
            return nullptr;
        return EVP_PKEY_dup(env->key);
    }
    return evp_public_copy(pk_evp(env));
}

int crypto_pk_generate_key_with_bits(crypto_pk_t *env, int bits)
{
    mox_assert(env != nullptr);
    pk_set_key(env, nullptr);
    EVP_PKEY *key = nullptr;
    BIGNUM *e = BN_new();
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    const int ok = e && ctx && BN_set_word(e, 65537) && EVP_PKEY_keygen_init(ctx) == 1 &&
                   EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
                   EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 &&
                   EVP_PKEY_generate(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    BN_free(e);
    if (!ok) {
        EVP_PKEY_free(key);
        crypto_log_errors(LOG_WARN, "generating RSA key");
        return -1;
    }
    pk_set_key(env, key);
    return 0;
}

int crypto_pk_check_key(crypto_pk_t *env)
{
    mox_assert(env != nullptr);
    mox_assert(pk_has_key(env));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pk_evp(env), nullptr);
    int r = ctx ? EVP_PKEY_check(ctx) : -1;
    EVP_PKEY_CTX_free(ctx);
    if (r == 1)
        return 1;
    crypto_log_errors(LOG_WARN, "checking RSA key");
    return r == 0 ? 0 : -1;
}

int crypto_pk_key_is_private(const crypto_pk_t *env)
{
    mox_assert(env != nullptr);
    return env->key != nullptr && env->is_private;
}

/* The modulus (which_n) or public exponent of key. Caller frees with BN_free. */
static BIGNUM *evp_key_get_bn(const EVP_PKEY *key, const char *name)
{
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1)
        return nullptr;
    return bn;
}

int crypto_pk_public_exponent_ok(crypto_pk_t *env)
{
    mox_assert(env != nullptr);
    mox_assert(pk_has_key(env));
    if (!env->key)
        return env->der_exponent_ok;
    if (const RSA *rsa = pk_legacy_rsa(env->key)) {
        const BIGNUM *legacy_e = nullptr;
        RSA_get0_key(rsa, nullptr, &legacy_e, nullptr);
        return legacy_e != nullptr && BN_is_word(legacy_e, 65537);
    }
    BIGNUM *e = evp_key_get_bn(env->key, OSSL_PKEY_PARAM_RSA_E);
    const int ok = e != nullptr && BN_is_word(e, 65537);
    BN_free(e);
    return ok;
}

size_t crypto_pk_keysize(const crypto_pk_t *env)
{
    mox_assert(env != nullptr);
    mox_assert(pk_has_key(env));
    if (!env->key)
        return (size_t)(env->der_bits + 7) / 8;
    const int size = EVP_PKEY_get_size(env->key);
    mox_assert(size > 0);
    return (size_t)size;
}

int crypto_pk_num_bits(crypto_pk_t *env)
{
    mox_assert(env != nullptr);
    mox_assert(pk_has_key(env));
    if (!env->key)
        return env->der_bits;
    return EVP_PKEY_get_bits(env->key);
}

int crypto_pk_cmp_keys(const crypto_pk_t *a, const crypto_pk_t *b)
{
    const int a_is_non_null = (a != nullptr) && pk_has_key(a);
    const int b_is_non_null = (b != nullptr) && pk_has_key(b);
    const int an_argument_is_null = !a_is_non_null | !b_is_non_null;
    /* Which of two keys is absent must not show in the timing. */
    const int result = mox_memcmp(&a_is_non_null, &b_is_non_null, sizeof(a_is_non_null));
    if (an_argument_is_null)
        return result;

    BIGNUM *a_n = evp_key_get_bn(pk_evp(a), OSSL_PKEY_PARAM_RSA_N);
    BIGNUM *b_n = evp_key_get_bn(pk_evp(b), OSSL_PKEY_PARAM_RSA_N);
    BIGNUM *a_e = evp_key_get_bn(pk_evp(a), OSSL_PKEY_PARAM_RSA_E);
    BIGNUM *b_e = evp_key_get_bn(pk_evp(b), OSSL_PKEY_PARAM_RSA_E);
    mox_assert(a_n && b_n && a_e && b_e);
    int r = BN_cmp(a_n, b_n);
    if (r == 0)
        r = BN_cmp(a_e, b_e);
    BN_free(a_n);
    BN_free(b_n);
    BN_free(a_e);
    BN_free(b_e);
    return r;
}

int crypto_pk_eq_keys(const crypto_pk_t *a, const crypto_pk_t *b)
{
    return crypto_pk_cmp_keys(a, b) == 0;
}

/* DER forms. */

/* The DER RSAPublicKey of key. Caller frees with OPENSSL_free; -1 on failure. */
static int pk_public_der(const EVP_PKEY *key, unsigned char **der_out)
{
    *der_out = nullptr;
    const int len = i2d_PublicKey(key, der_out);
    if (len <= 0) {
        OPENSSL_free(*der_out);
        *der_out = nullptr;
        return -1;
    }
    return len;
}

/* The DER RSAPrivateKey of key. Caller frees with OPENSSL_clear_free; -1 on failure. */
static int pk_private_der(const EVP_PKEY *key, unsigned char **der_out)
{
    *der_out = nullptr;
    const int len = i2d_PrivateKey(key, der_out);
    if (len <= 0) {
        OPENSSL_free(*der_out);
        *der_out = nullptr;
        return -1;
    }
    return len;
}

/* A public key from exactly one DER RSAPublicKey of len bytes; null on failure. */
static EVP_PKEY *pk_parse_public_der(const unsigned char *der, size_t len)
{
    if (len >= INT_MAX)
        return nullptr;
    const unsigned char *p = der;
    EVP_PKEY *key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, (long)len);
    if (key && (p != der + len || EVP_PKEY_get_size(key) <= 0)) {
        /* Trailing bytes: not one RSAPublicKey. A zero modulus, which the library reads, is no
         * key at all: every use of its size would fail an assertion. */
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

/* A private key from a DER RSAPrivateKey of len bytes; null on failure or when the result is
 * not private. */
static EVP_PKEY *pk_parse_private_der(const unsigned char *der, size_t len)
{
    if (len >= INT_MAX)
        return nullptr;
    const unsigned char *p = der;
    EVP_PKEY *key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, (long)len);
    if (key && (!EVP_PKEY_is_a(key, "RSA") || !evp_key_has_private(key))) {
        EVP_PKEY_free(key);
        key = nullptr;
    }
    return key;
}

int crypto_pk_asn1_encode(const crypto_pk_t *pk, char *dest, size_t dest_len)
{
    mox_assert(pk != nullptr);
    mox_assert(dest != nullptr);
    mox_assert(pk_has_key(pk));
    unsigned char *der = nullptr;
    const int len = pk_public_der(pk_evp(pk), &der);
    if (len < 0) {
        crypto_log_errors(LOG_WARN, "encoding public key");
        return -1;
    }
    int result = -1;
    if ((size_t)len <= dest_len) {
        memcpy(dest, der, (size_t)len);
        result = len;
    }
    OPENSSL_free(der);
    return result;
}

/* Canonical DER, as every writer makes it: what a deferred key may hold. */

/* Reads one tag-and-length header at *p (before end) with tag `tag` and a length in its shortest
 * form (at most two length bytes), whose content lies within end. The content's length, or -1;
 * *p moves to the content. */
static long der_read_header(const unsigned char **p, const unsigned char *end, unsigned char tag)
{
    const unsigned char *q = *p;
    if (end - q < 2 || q[0] != tag)
        return -1;
    long len;
    if (q[1] < 0x80) {
        len = q[1];
        q += 2;
    } else if (q[1] == 0x81) {
        if (end - q < 3 || q[2] < 0x80)
            return -1;
        len = q[2];
        q += 3;
    } else if (q[1] == 0x82) {
        if (end - q < 4 || q[2] == 0)
            return -1;
        len = (long)q[2] << 8 | q[3];
        q += 4;
    } else {
        return -1;
    }
    if (end - q < len)
        return -1;
    *p = q;
    return len;
}

/* Reads a positive INTEGER in its shortest form at *p: *value_out and *value_len_out get its
 * magnitude without the sign byte. false for anything else (zero, negative, padded). */
static bool der_read_positive_integer(const unsigned char **p, const unsigned char *end,
                                      const unsigned char **value_out, size_t *value_len_out)
{
    const long len = der_read_header(p, end, 0x02);
    if (len < 1)
        return false;
    const unsigned char *v = *p;
    size_t n = (size_t)len;
    if (v[0] & 0x80)
        return false;
    if (v[0] == 0) {
        if (n < 2 || !(v[1] & 0x80))
            return false;
        ++v;
        --n;
    }
    *p += len;
    *value_out = v;
    *value_len_out = n;
    return true;
}

/* A deferred key for len bytes of DER that are one RSAPublicKey in canonical form: a SEQUENCE
 * of two positive INTEGERs, nothing around them. The library reads every such text, giving the
 * key whose fields are read here. Null for any other text, which the library must judge. */
static crypto_pk_t *pk_new_deferred(const unsigned char *der, size_t len)
{
    const unsigned char *p = der, *const end = der + len;
    const unsigned char *n, *e;
    size_t n_len, e_len;
    const long seq_len = der_read_header(&p, end, 0x30);
    if (seq_len < 0 || p + seq_len != end || !der_read_positive_integer(&p, end, &n, &n_len) ||
        !der_read_positive_integer(&p, end, &e, &e_len) || p != end)
        return nullptr;
    /* The leading byte is not zero, so it holds the top bit. */
    const int bits = (int)(8 * (n_len - 1)) + (32 - __builtin_clz((unsigned)n[0]));
    static const unsigned char E_65537[] = {0x01, 0x00, 0x01};
    auto *env = static_cast<crypto_pk_t *>(mox_malloc_zero(sizeof(crypto_pk_t) + len));
    env->refs = 1;
    memcpy(env->der, der, len);
    env->der_len = len;
    env->der_bits = bits;
    env->der_exponent_ok = e_len == sizeof(E_65537) && !memcmp(e, E_65537, sizeof(E_65537));
    return env;
}

crypto_pk_t *crypto_pk_asn1_decode(const char *str, size_t len)
{
    mox_assert(str != nullptr);
    /* The two-byte lengths above bound a canonical key to 64 KiB; longer texts go the long way. */
    if (crypto_pk_t *deferred = pk_new_deferred(reinterpret_cast<const unsigned char *>(str), len))
        return deferred;
    EVP_PKEY *key = pk_parse_public_der(reinterpret_cast<const unsigned char *>(str), len);
    if (!key) {
        crypto_log_errors(LOG_WARN, "decoding public key");
        return nullptr;
    }
    crypto_pk_t *env = crypto_pk_new();
    pk_set_key(env, key);
    return env;
}

crypto_pk_t *crypto_pk_asn1_decode_canonical(const char *str, size_t len)
{
    mox_assert(str != nullptr);
    return pk_new_deferred(reinterpret_cast<const unsigned char *>(str), len);
}

/* PEM forms. */

/* PEM armour around der under name, as a new zero-terminated string (caller frees; wipe it when
 * it holds a secret) with its length in *len_out. -1 on failure. */
static int pk_pem_armour(const char *name, const unsigned char *der, int der_len, char **out,
                         size_t *len_out)
{
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return -1;
    int result = -1;
    if (PEM_write_bio(bio, name, "", der, der_len) > 0) {
        char *mem = nullptr;
        const long mem_len = BIO_get_mem_data(bio, &mem);
        if (mem_len > 0 && mem) {
            *out = static_cast<char *>(mox_memdup_nulterm(mem, (size_t)mem_len));
            *len_out = (size_t)mem_len;
            memwipe(mem, 0, (size_t)mem_len);
            result = 0;
        }
    }
    BIO_free(bio);
    return result;
}

/* The DER inside the first PEM object of the len bytes at src, when that object is called name
 * and carries no headers (so is not encrypted). Caller frees with OPENSSL_clear_free; -1 on
 * failure. */
static long pk_pem_unarmour(const char *name, const char *src, size_t len, unsigned char **der)
{
    *der = nullptr;
    if (len >= INT_MAX)
        return -1;
    BIO *bio = BIO_new_mem_buf(src, (int)len);
    if (!bio)
        return -1;
    char *got_name = nullptr, *header = nullptr;
    unsigned char *data = nullptr;
    long data_len = 0;
    long result = -1;
    if (PEM_read_bio(bio, &got_name, &header, &data, &data_len) == 1 && data_len > 0 &&
        strcmp(got_name, name) == 0 && header[0] == '\0') {
        *der = data;
        data = nullptr;
        result = data_len;
    }
    if (data)
        OPENSSL_clear_free(data, (size_t)data_len);
    OPENSSL_free(got_name);
    OPENSSL_free(header);
    BIO_free(bio);
    return result;
}

int crypto_pk_write_public_key_to_string(crypto_pk_t *env, char **dest, size_t *len)
{
    mox_assert(env != nullptr);
    mox_assert(dest != nullptr);
    mox_assert(len != nullptr);
    *dest = nullptr;
    *len = 0;
    unsigned char *der = nullptr;
    const int der_len = pk_has_key(env) ? pk_public_der(pk_evp(env), &der) : -1;
    if (der_len < 0 || pk_pem_armour(PEM_NAME_PUBLIC, der, der_len, dest, len) < 0) {
        OPENSSL_free(der);
        crypto_log_errors(LOG_WARN, "writing RSA key to string");
        return -1;
    }
    OPENSSL_free(der);
    return 0;
}

int crypto_pk_write_private_key_to_string(crypto_pk_t *env, char **dest, size_t *len)
{
    mox_assert(env != nullptr);
    mox_assert(dest != nullptr);
    mox_assert(len != nullptr);
    *dest = nullptr;
    *len = 0;
    unsigned char *der = nullptr;
    const int der_len = env->is_private ? pk_private_der(env->key, &der) : -1;
    const int r = der_len < 0 ? -1 : pk_pem_armour(PEM_NAME_PRIVATE, der, der_len, dest, len);
    if (der)
        OPENSSL_clear_free(der, (size_t)der_len);
    if (r < 0) {
        crypto_log_errors(LOG_WARN, "writing RSA key to string");
        return -1;
    }
    return 0;
}

int crypto_pk_read_public_key_from_string(crypto_pk_t *env, const char *src, size_t len)
{
    mox_assert(env != nullptr);
    mox_assert(src != nullptr);
    pk_set_key(env, nullptr);
    unsigned char *der = nullptr;
    const long der_len = pk_pem_unarmour(PEM_NAME_PUBLIC, src, len, &der);
    EVP_PKEY *key = der_len > 0 ? pk_parse_public_der(der, (size_t)der_len) : nullptr;
    if (der)
        OPENSSL_free(der);
    if (!key) {
        crypto_log_errors(LOG_WARN, "reading public key from string");
        return -1;
    }
    pk_set_key(env, key);
    return 0;
}

int crypto_pk_read_private_key_from_string(crypto_pk_t *env, const char *s, ssize_t len)
{
    mox_assert(env != nullptr);
    mox_assert(s != nullptr);
    mox_assert(len >= -1);
    pk_set_key(env, nullptr);
    const size_t n = len < 0 ? strlen(s) : (size_t)len;
    unsigned char *der = nullptr;
    const long der_len = pk_pem_unarmour(PEM_NAME_PRIVATE, s, n, &der);
    EVP_PKEY *key = der_len > 0 ? pk_parse_private_der(der, (size_t)der_len) : nullptr;
    if (der)
        OPENSSL_clear_free(der, (size_t)der_len);
    if (!key) {
        crypto_log_errors(LOG_WARN, "Error parsing private key");
        return -1;
    }
    pk_set_key(env, key);
    return 0;
}

int crypto_pk_base64_encode(const crypto_pk_t *pk, char **priv_out)
{
    mox_assert(pk != nullptr);
    mox_assert(priv_out != nullptr);
    *priv_out = nullptr;
    if (!pk->is_private)
        return -1;
    unsigned char *der = nullptr;
    const int der_len = pk_private_der(pk->key, &der);
    if (der_len < 0) {
        crypto_log_errors(LOG_WARN, "encoding private key");
        return -1;
    }
    const size_t enc_len = base64_encode_size((size_t)der_len, 0);
    char *out = static_cast<char *>(mox_malloc(enc_len + 1));
    const int r =
        base64_encode(out, enc_len + 1, reinterpret_cast<const char *>(der), (size_t)der_len, 0);
    OPENSSL_clear_free(der, (size_t)der_len);
    if (r < 0 || (size_t)r != enc_len) {
        memwipe(out, 0, enc_len + 1);
        mox_free(out);
        return -1;
    }
    *priv_out = out;
    return 0;
}

crypto_pk_t *crypto_pk_base64_decode(const char *str, size_t len)
{
    mox_assert(str != nullptr);
    mox_assert(len < SIZE_T_CEILING);
    /* base64_decode wants room for three quarters of the input, whatever it decodes to. */
    const size_t der_room = len + 1;
    char *der = static_cast<char *>(mox_malloc(der_room));
    const int der_len = base64_decode(der, der_room, str, len);
    crypto_pk_t *result = nullptr;
    if (der_len <= 0) {
        log_warn(LD_CRYPTO, "Stored RSA private key seems corrupted (base64).");
        goto done;
    }
    {
        EVP_PKEY *key =
            pk_parse_private_der(reinterpret_cast<const unsigned char *>(der), (size_t)der_len);
        if (!key) {
            crypto_log_errors(LOG_WARN, "decoding private key");
            goto done;
        }
        result = crypto_pk_new();
        pk_set_key(result, key);
        if (crypto_pk_check_key(result) <= 0)
            crypto_pk_free(result);
    }
done:
    memwipe(der, 0, der_room);
    mox_free(der);
    return result;
}

/* Digests and fingerprints. */

int crypto_pk_get_digest(const crypto_pk_t *pk, char *digest_out)
{
    mox_assert(pk != nullptr);
    mox_assert(digest_out != nullptr);
    mox_assert(pk_has_key(pk));
    unsigned char *der = nullptr;
    const int len = pk_public_der(pk_evp(pk), &der);
    if (len < 0) {
        crypto_log_errors(LOG_WARN, "encoding public key");
        return -1;
    }
    const int r = crypto_digest(digest_out, reinterpret_cast<const char *>(der), (size_t)len);
    OPENSSL_free(der);
    return r < 0 ? -1 : 0;
}

int crypto_pk_get_common_digests(crypto_pk_t *pk, common_digests_t *digests_out)
{
    mox_assert(pk != nullptr);
    mox_assert(digests_out != nullptr);
    mox_assert(pk_has_key(pk));
    unsigned char *der = nullptr;
    const int len = pk_public_der(pk_evp(pk), &der);
    if (len < 0) {
        crypto_log_errors(LOG_WARN, "encoding public key");
        return -1;
    }
    const int r =
        crypto_common_digests(digests_out, reinterpret_cast<const char *>(der), (size_t)len);
    OPENSSL_free(der);
    return r < 0 ? -1 : 0;
}

void crypto_add_spaces_to_fp(char *out, size_t outlen, const char *in)
{
    mox_assert(out != nullptr);
    mox_assert(in != nullptr);
    mox_assert(outlen > 0);
    mox_assert(outlen < SIZE_T_CEILING);
    char *const end = out + outlen - 1; /* the terminator's place */
    int n = 0;
    while (*in && out < end) {
        *out++ = *in++;
        if (++n == 4 && *in && out < end) {
            n = 0;
            *out++ = ' ';
        }
    }
    *out = '\0';
}

int crypto_pk_get_fingerprint(crypto_pk_t *pk, char *fp_out, int add_space)
{
    mox_assert(fp_out != nullptr);
    char digest[DIGEST_LEN];
    char hexdigest[HEX_DIGEST_LEN + 1];
    if (crypto_pk_get_digest(pk, digest) < 0)
        return -1;
    base16_encode(hexdigest, sizeof(hexdigest), digest, DIGEST_LEN);
    if (add_space)
        crypto_add_spaces_to_fp(fp_out, FINGERPRINT_LEN + 1, hexdigest);
    else
        memcpy(fp_out, hexdigest, HEX_DIGEST_LEN + 1);
    return 0;
}

int crypto_pk_get_hashed_fingerprint(crypto_pk_t *pk, char *fp_out)
{
    mox_assert(fp_out != nullptr);
    char digest[DIGEST_LEN], hashed_digest[DIGEST_LEN];
    if (crypto_pk_get_digest(pk, digest) < 0)
        return -1;
    if (crypto_digest(hashed_digest, digest, DIGEST_LEN) < 0)
        return -1;
    base16_encode(fp_out, HEX_DIGEST_LEN + 1, hashed_digest, DIGEST_LEN);
    return 0;
}

/* Public-key operations. */

/* The preconditions every operation shares. */
static void pk_check_op_args(const crypto_pk_t *env, const char *to, size_t tolen, const char *from,
                             size_t fromlen)
{
    mox_assert(env != nullptr);
    mox_assert(pk_has_key(env));
    mox_assert(from != nullptr);
    mox_assert(to != nullptr);
    mox_assert(fromlen < INT_MAX);
    mox_assert(tolen < INT_MAX);
    mox_assert(tolen >= crypto_pk_keysize(env));
}

/* Sets ctx up for RSAES-OAEP with SHA-1, MGF1-SHA1 and no label. */
static int pk_set_oaep(EVP_PKEY_CTX *ctx)
{
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1;
}

int crypto_pk_public_encrypt(crypto_pk_t *env, char *to, size_t tolen, const char *from,
                             size_t fromlen, int padding)
{
    pk_check_op_args(env, to, tolen, from, fromlen);
    mox_assert(padding == PK_OAEP_PADDING);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pk_evp(env), nullptr);
    size_t outlen = tolen;
    const int ok = ctx && EVP_PKEY_encrypt_init(ctx) == 1 && pk_set_oaep(ctx) &&
                   EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(to), &outlen,
                                    reinterpret_cast<const unsigned char *>(from), fromlen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        crypto_log_errors(LOG_WARN, "performing RSA encryption");
        return -1;
    }
    return (int)outlen;
}

int crypto_pk_private_decrypt(crypto_pk_t *env, char *to, size_t tolen, const char *from,
                              size_t fromlen, int padding, int warnOnFailure)
{
    pk_check_op_args(env, to, tolen, from, fromlen);
    mox_assert(padding == PK_OAEP_PADDING);
    if (!env->is_private)
        return -1;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, env->key, nullptr);
    size_t outlen = tolen;
    const int ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && pk_set_oaep(ctx) &&
                   EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char *>(to), &outlen,
                                    reinterpret_cast<const unsigned char *>(from), fromlen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        crypto_log_errors(warnOnFailure ? LOG_WARN : LOG_DEBUG, "performing RSA decryption");
        return -1;
    }
    return (int)outlen;
}

int crypto_pk_private_sign(const crypto_pk_t *env, char *to, size_t tolen, const char *from,
                           size_t fromlen)
{
    pk_check_op_args(env, to, tolen, from, fromlen);
    if (!env->is_private)
        return -1;
    /* No digest is set: the padding goes straight around the bytes given, with no DigestInfo. */
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, env->key, nullptr);
    size_t siglen = tolen;
    const int ok = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                   EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                   EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char *>(to), &siglen,
                                 reinterpret_cast<const unsigned char *>(from), fromlen) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        crypto_log_errors(LOG_WARN, "generating RSA signature");
        return -1;
    }
    return (int)siglen;
}

/* env's signature-recovery context, set up for PKCS#1 v1.5 type 1; null on failure. Borrowed;
 * valid until env's key changes or the context is dropped. */
static EVP_PKEY_CTX *pk_verify_ctx(const crypto_pk_t *env)
{
    if (env->verify_ctx)
        return env->verify_ctx;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pk_evp(env), nullptr);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) {
        EVP_PKEY_CTX_free(ctx);
        return nullptr;
    }
    env->verify_ctx = ctx;
    return ctx;
}

int crypto_pk_public_checksig(const crypto_pk_t *env, char *to, size_t tolen, const char *from,
                              size_t fromlen)
{
    pk_check_op_args(env, to, tolen, from, fromlen);
    EVP_PKEY_CTX *ctx = pk_verify_ctx(env);
    size_t outlen = tolen;
    const int ok =
        ctx && EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char *>(to), &outlen,
                                       reinterpret_cast<const unsigned char *>(from), fromlen) == 1;
    if (!ok) {
        /* Start from a fresh context next time rather than trust one that failed. */
        EVP_PKEY_CTX_free(env->verify_ctx);
        env->verify_ctx = nullptr;
        crypto_log_errors(LOG_INFO, "checking RSA signature");
        return -1;
    }
    return (int)outlen;
}

int crypto_pk_private_sign_digest(crypto_pk_t *env, char *to, size_t tolen, const char *from,
                                  size_t fromlen)
{
    mox_assert(from != nullptr);
    char digest[DIGEST_LEN];
    if (crypto_digest(digest, from, fromlen) < 0)
        return -1;
    const int r = crypto_pk_private_sign(env, to, tolen, digest, DIGEST_LEN);
    memwipe(digest, 0, sizeof(digest));
    return r;
}

int crypto_pk_public_checksig_digest(crypto_pk_t *env, const char *data, size_t datalen,
                                     const char *sig, size_t siglen)
{
    mox_assert(env != nullptr);
    mox_assert(data != nullptr);
    mox_assert(sig != nullptr);
    mox_assert(datalen < SIZE_T_CEILING);
    mox_assert(siglen < SIZE_T_CEILING);
    char digest[DIGEST_LEN];
    if (crypto_digest(digest, data, datalen) < 0) {
        log_warn(LD_BUG, "couldn't compute digest");
        return -1;
    }
    const size_t buflen = crypto_pk_keysize(env);
    char *buf = static_cast<char *>(mox_malloc(buflen));
    int result = -1;
    const int r = crypto_pk_public_checksig(env, buf, buflen, sig, siglen);
    if (r != DIGEST_LEN)
        log_warn(LD_CRYPTO, "Invalid signature");
    else if (mox_memneq(buf, digest, DIGEST_LEN))
        log_warn(LD_CRYPTO, "Signature mismatched with digest.");
    else
        result = 0;
    mox_free(buf);
    return result;
}

int crypto_pk_public_hybrid_encrypt(crypto_pk_t *env, char *to, size_t tolen, const char *from,
                                    size_t fromlen, int padding, int force)
{
    mox_assert(env != nullptr);
    mox_assert(from != nullptr);
    mox_assert(to != nullptr);
    mox_assert(fromlen < SIZE_T_CEILING);
    mox_assert(padding == PK_OAEP_PADDING);
    const size_t pkeylen = crypto_pk_keysize(env);
    if (!force && fromlen + PK_OAEP_PADDING_OVERHEAD <= pkeylen)
        return crypto_pk_public_encrypt(env, to, tolen, from, fromlen, padding);

    mox_assert(pkeylen > PK_HYBRID_OVERHEAD);
    /* The plaintext part of the RSA block, and what follows under AES. */
    const size_t head_len = pkeylen - PK_HYBRID_OVERHEAD;
    mox_assert(fromlen > head_len);
    mox_assert(fromlen < INT_MAX - PK_HYBRID_OVERHEAD);
    mox_assert(tolen >= fromlen + PK_HYBRID_OVERHEAD);
    mox_assert(tolen >= pkeylen);
    const size_t tail_len = fromlen - head_len;

    char key[CIPHER_KEY_LEN];
    crypto_rand(key, sizeof(key));
    crypto_cipher_t *cipher = crypto_cipher_new(key);
    const size_t block_len = pkeylen - PK_OAEP_PADDING_OVERHEAD;
    char *block = static_cast<char *>(mox_malloc(block_len));
    memcpy(block, key, CIPHER_KEY_LEN);
    memcpy(block + CIPHER_KEY_LEN, from, head_len);

    int result = -1;
    const int outlen = crypto_pk_public_encrypt(env, to, tolen, block, block_len, padding);
    if (outlen == (int)pkeylen &&
        crypto_cipher_encrypt(cipher, to + outlen, from + head_len, tail_len) == 0)
        result = outlen + (int)tail_len;

    memwipe(block, 0, block_len);
    mox_free(block);
    memwipe(key, 0, sizeof(key));
    crypto_cipher_free(cipher);
    return result;
}

int crypto_pk_private_hybrid_decrypt(crypto_pk_t *env, char *to, size_t tolen, const char *from,
                                     size_t fromlen, int padding, int warnOnFailure)
{
    mox_assert(env != nullptr);
    mox_assert(from != nullptr);
    mox_assert(to != nullptr);
    mox_assert(fromlen < INT_MAX);
    mox_assert(tolen < INT_MAX);
    mox_assert(padding == PK_OAEP_PADDING);
    const size_t pkeylen = crypto_pk_keysize(env);
    if (fromlen <= pkeylen)
        return crypto_pk_private_decrypt(env, to, tolen, from, fromlen, padding, warnOnFailure);

    char *buf = static_cast<char *>(mox_malloc(pkeylen));
    crypto_cipher_t *cipher = nullptr;
    int result = -1;
    const int outlen =
        crypto_pk_private_decrypt(env, buf, pkeylen, from, pkeylen, padding, warnOnFailure);
    const size_t tail_len = fromlen - pkeylen;
    if (outlen < 0) {
        log_fn(warnOnFailure ? LOG_WARN : LOG_DEBUG, LD_CRYPTO, "Error decrypting public-key data");
        goto done;
    }
    if (outlen < CIPHER_KEY_LEN) {
        log_fn(warnOnFailure ? LOG_WARN : LOG_INFO, LD_CRYPTO, "No room for a symmetric key");
        goto done;
    }
    /* The sender chose how much of the RSA block carries data, so the total is the sender's to
     * choose too: refuse what does not fit rather than trusting the caller's sizing. */
    if ((size_t)outlen - CIPHER_KEY_LEN > tolen || tail_len > tolen - (outlen - CIPHER_KEY_LEN)) {
        log_fn(warnOnFailure ? LOG_WARN : LOG_INFO, LD_CRYPTO,
               "Hybrid-encrypted data too long for its buffer");
        goto done;
    }
    cipher = crypto_cipher_new(buf);
    memcpy(to, buf + CIPHER_KEY_LEN, (size_t)outlen - CIPHER_KEY_LEN);
    if (crypto_cipher_decrypt(cipher, to + (outlen - CIPHER_KEY_LEN), from + pkeylen, tail_len) !=
        0)
        goto done;
    result = outlen - CIPHER_KEY_LEN + (int)tail_len;
done:
    memwipe(buf, 0, pkeylen);
    mox_free(buf);
    crypto_cipher_free(cipher);
    return result;
}

/* Key files. */

int crypto_pk_read_private_key_from_filename(crypto_pk_t *env, const char *keyfile)
{
    mox_assert(env != nullptr);
    mox_assert(keyfile != nullptr);
    char *contents = read_file_to_str(keyfile, RFTS_BIN, nullptr);
    if (!contents) {
        log_warn(LD_CRYPTO, "Error reading private key from \"%s\"", keyfile);
        return -1;
    }
    const size_t len = strlen(contents);
    const int r = crypto_pk_read_private_key_from_string(env, contents, -1);
    memwipe(contents, 0, len);
    mox_free(contents);
    if (r < 0)
        return -1;
    return crypto_pk_check_key(env) == 1 ? 0 : -1;
}

int crypto_pk_write_private_key_to_filename(crypto_pk_t *env, const char *fname)
{
    mox_assert(env != nullptr);
    mox_assert(fname != nullptr);
    mox_assert(crypto_pk_key_is_private(env));
    char *pem = nullptr;
    size_t len = 0;
    unsigned char *der = nullptr;
    const int der_len = pk_private_der(env->key, &der);
    const int armoured =
        der_len < 0 ? -1 : pk_pem_armour(PEM_NAME_PRIVATE, der, der_len, &pem, &len);
    if (der)
        OPENSSL_clear_free(der, (size_t)der_len);
    if (armoured < 0) {
        crypto_log_errors(LOG_WARN, "writing private key");
        return -1;
    }
    const int r = write_bytes_to_file(fname, pem, len, 0);
    memwipe(pem, 0, len);
    mox_free(pem);
    return r;
}
