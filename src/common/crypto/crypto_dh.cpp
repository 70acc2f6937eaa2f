/* Diffie-Hellman over the library's EVP interface. The groups are built once, validated, and kept
 * as parameter objects that every new Diffie-Hellman object references. */
#define CRYPTO_DH_PRIVATE
#include "common/crypto/crypto_dh.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <climits>
#include <cstring>

struct crypto_dh_t {
    /* Domain parameters only until a key pair is generated; then the key pair. We own one
     * reference. */
    EVP_PKEY *dh;
    /* Which group: decides the prime that peer values are checked against. */
    int dh_type;
    /* True once dh holds a key pair. */
    int have_keys;
};

/* The second Oakley group of RFC 2409, section 6.2. */
static const char OAKLEY_PRIME_2[] = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
                                     "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
                                     "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
                                     "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
                                     "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381"
                                     "FFFFFFFFFFFFFFFF";

/* Our own safe prime for the TLS contexts; p = 23 mod 24, so 2 generates the subgroup of order
 * (p-1)/2. */
static const char TLS_DH_PRIME[] =
    "CA0E0C2F7432A9B75CCF20898495BD56DBBB933BA7B5B5C8D8983E1D5FDD3F82"
    "B45880D0086385DEB8399CE78BF845F7E9545B52952BE15C24B035134DB4AACC"
    "EBAF2394C4157822250285925049073D448EB9ACBFC7F61F99DB1015F48A823E"
    "1033B23182725EB665E5C9951655054566F011823083E0EC303BF694405BA39F";

/* Process-wide group state; built on the main thread before any worker thread exists, then only
 * read. */
static BIGNUM *dh_param_p = nullptr;
static BIGNUM *dh_param_p_tls = nullptr;
static BIGNUM *dh_param_g = nullptr;
static EVP_PKEY *dh_params_circuit = nullptr;
static EVP_PKEY *dh_params_tls = nullptr;

/* A library object of the group (p, g): domain parameters alone when pub is null, else also the
 * public value. Caller frees with EVP_PKEY_free; null on failure. */
static EVP_PKEY *dh_make_pkey(const BIGNUM *p, const BIGNUM *g, const BIGNUM *pub)
{
    EVP_PKEY *pkey = nullptr;
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    int ok = bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) &&
             OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    if (ok && pub)
        ok = OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub);
    if (ok && !pub)
        ok = OSSL_PARAM_BLD_push_int(bld, OSSL_PKEY_PARAM_DH_PRIV_LEN, DH_PRIVATE_KEY_BITS);
    if (ok)
        ok = (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr;
    if (ok)
        ok = (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr)) != nullptr;
    if (ok)
        ok = EVP_PKEY_fromdata_init(ctx) == 1;
    if (ok)
        ok = EVP_PKEY_fromdata(ctx, &pkey, pub ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS,
                               params) == 1;
    if (!ok) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

/* 0 when the library's parameter check finds nothing wrong with (p, g), else -1. The check flags
 * generator 2 as unsuitable for primes of the form 24k+11 and 24k+23 although 2 does generate the
 * large subgroup there, so that finding alone is ignored. */
int crypto_dh_validate_params_(const BIGNUM *p, const BIGNUM *g)
{
    EVP_PKEY *params = dh_make_pkey(p, g, nullptr);
    if (!params)
        return -1;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    int result = -1;
    if (ctx) {
        const int checked = EVP_PKEY_param_check(ctx);
        const BN_ULONG p_mod_24 = BN_mod_word(p, 24);
        const bool generator_exception = BN_is_word(g, 2) && (p_mod_24 == 11 || p_mod_24 == 23);
        int findings = 0, ignored = 0;
        unsigned long err;
        while ((err = ERR_get_error()) != 0) {
            if (generator_exception && ERR_GET_LIB(err) == ERR_LIB_DH &&
                ERR_GET_REASON(err) == DH_R_NOT_SUITABLE_GENERATOR)
                ++ignored;
            else
                ++findings;
        }
        if (checked == 1 || (ignored > 0 && findings == 0))
            result = 0;
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(params);
    return result;
}

/* Builds a prime from its fixed text; a text that does not parse is a build fault. */
static BIGNUM *dh_prime_from_hex(const char *hex)
{
    BIGNUM *p = nullptr;
    const int n = BN_hex2bn(&p, hex);
    mox_assert(n == (int)strlen(hex));
    mox_assert(p != nullptr);
    return p;
}

void crypto_set_tls_dh_prime(void)
{
    mox_assert(dh_param_g != nullptr);
    if (dh_params_tls) {
        EVP_PKEY_free(dh_params_tls);
        dh_params_tls = nullptr;
    }
    BN_clear_free(dh_param_p_tls);
    dh_param_p_tls = dh_prime_from_hex(TLS_DH_PRIME);
    const int r = crypto_dh_validate_params_(dh_param_p_tls, dh_param_g);
    mox_assert(r == 0);
    dh_params_tls = dh_make_pkey(dh_param_p_tls, dh_param_g, nullptr);
    mox_assert(dh_params_tls != nullptr);
}

/* Builds the groups on first need. */
static void init_dh_param(void)
{
    if (dh_params_circuit && dh_params_tls)
        return;
    if (!dh_params_circuit) {
        if (!dh_param_g) {
            dh_param_g = BN_new();
            mox_assert(dh_param_g != nullptr);
            const int r = BN_set_word(dh_param_g, 2);
            mox_assert(r == 1);
        }
        BN_clear_free(dh_param_p);
        dh_param_p = dh_prime_from_hex(OAKLEY_PRIME_2);
        const int r = crypto_dh_validate_params_(dh_param_p, dh_param_g);
        mox_assert(r == 0);
        dh_params_circuit = dh_make_pkey(dh_param_p, dh_param_g, nullptr);
        mox_assert(dh_params_circuit != nullptr);
    }
    if (!dh_params_tls)
        crypto_set_tls_dh_prime();
}

void crypto_dh_free_all(void)
{
    EVP_PKEY_free(dh_params_circuit);
    EVP_PKEY_free(dh_params_tls);
    dh_params_circuit = dh_params_tls = nullptr;
    BN_clear_free(dh_param_p);
    BN_clear_free(dh_param_p_tls);
    BN_clear_free(dh_param_g);
    dh_param_p = dh_param_p_tls = dh_param_g = nullptr;
}

static bool dh_type_is_valid(int dh_type)
{
    return dh_type == DH_TYPE_CIRCUIT || dh_type == DH_TYPE_REND || dh_type == DH_TYPE_TLS;
}

const BIGNUM *crypto_dh_get_prime_(int dh_type)
{
    mox_assert(dh_type_is_valid(dh_type));
    init_dh_param();
    return dh_type == DH_TYPE_TLS ? dh_param_p_tls : dh_param_p;
}

/* 0 when 2 <= bn <= p-2; otherwise logs at severity and returns -1. Values outside that range
 * (0, 1 and p-1 above all) would pin the shared secret. */
static int dh_check_key_in_group(int severity, const BIGNUM *bn, const BIGNUM *p)
{
    const char *problem = nullptr;
    if (BN_is_negative(bn) || BN_is_zero(bn) || BN_is_one(bn)) {
        problem = "DH key must be at least 2.";
    } else {
        BIGNUM *p_minus_1 = BN_dup(p);
        if (!p_minus_1 || !BN_sub_word(p_minus_1, 1)) {
            BN_free(p_minus_1);
            return -1;
        }
        if (BN_cmp(bn, p_minus_1) >= 0)
            problem = "DH key must be at most p-2.";
        BN_free(p_minus_1);
    }
    if (!problem)
        return 0;
    log_fn(severity, LD_CRYPTO, "%s", problem);
    char *hex = BN_bn2hex(bn);
    log_fn(severity, LD_CRYPTO, "Rejecting insecure DH key [%s]", hex ? hex : "?");
    OPENSSL_free(hex);
    return -1;
}

int mox_check_dh_key(int severity, const BIGNUM *bn)
{
    mox_assert(bn != nullptr);
    init_dh_param();
    return dh_check_key_in_group(severity, bn, dh_param_p);
}

crypto_dh_t *crypto_dh_new(int dh_type)
{
    mox_assert(dh_type_is_valid(dh_type));
    init_dh_param();
    EVP_PKEY *params = dh_type == DH_TYPE_TLS ? dh_params_tls : dh_params_circuit;
    if (EVP_PKEY_up_ref(params) != 1) {
        crypto_log_errors(LOG_WARN, "creating DH object");
        return nullptr;
    }
    auto *res = static_cast<crypto_dh_t *>(mox_malloc_zero(sizeof(crypto_dh_t)));
    res->dh = params;
    res->dh_type = dh_type;
    res->have_keys = 0;
    return res;
}

crypto_dh_t *crypto_dh_dup(const crypto_dh_t *dh)
{
    mox_assert(dh != nullptr);
    const int r = EVP_PKEY_up_ref(dh->dh);
    mox_assert(r == 1);
    auto *res = static_cast<crypto_dh_t *>(mox_malloc_zero(sizeof(crypto_dh_t)));
    *res = *dh;
    return res;
}

int crypto_dh_get_bytes(crypto_dh_t *dh)
{
    mox_assert(dh != nullptr);
    return EVP_PKEY_get_size(dh->dh);
}

static const BIGNUM *dh_group_prime(const crypto_dh_t *dh)
{
    return dh->dh_type == DH_TYPE_TLS ? dh_param_p_tls : dh_param_p;
}

/* The public value of a key pair. Caller frees with BN_free; null on failure. */
static BIGNUM *dh_get_pub(EVP_PKEY *pkey)
{
    BIGNUM *pub = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, &pub) != 1)
        return nullptr;
    return pub;
}

int crypto_dh_generate_public(crypto_dh_t *dh)
{
    mox_assert(dh != nullptr);
    init_dh_param();
    for (;;) {
        EVP_PKEY *pair = nullptr;
        int priv_len = DH_PRIVATE_KEY_BITS;
        const OSSL_PARAM gen_params[] = {
            OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &priv_len),
            OSSL_PARAM_construct_end(),
        };
        /* The object's own parameters serve as the template, so a wrapper keeps its group. */
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, dh->dh, nullptr);
        const int ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 &&
                       EVP_PKEY_CTX_set_params(ctx, gen_params) == 1 &&
                       EVP_PKEY_generate(ctx, &pair) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) {
            EVP_PKEY_free(pair);
            crypto_log_errors(LOG_WARN, "generating DH key");
            return -1;
        }
        BIGNUM *pub = dh_get_pub(pair);
        if (!pub) {
            EVP_PKEY_free(pair);
            crypto_log_errors(LOG_WARN, "generating DH key");
            return -1;
        }
        const int check = dh_check_key_in_group(LOG_WARN, pub, dh_group_prime(dh));
        BN_free(pub);
        if (check < 0) {
            log_warn(LD_CRYPTO, "Weird! Our own DH key was invalid.  I guess once-in-the-universe "
                                "chances really do happen.  Trying again.");
            EVP_PKEY_free(pair);
            continue;
        }
        EVP_PKEY_free(dh->dh);
        dh->dh = pair;
        dh->have_keys = 1;
        return 0;
    }
}

int crypto_dh_get_public(crypto_dh_t *dh, char *pubkey, size_t pubkey_len)
{
    mox_assert(dh != nullptr);
    mox_assert(pubkey != nullptr);
    if (!dh->have_keys && crypto_dh_generate_public(dh) < 0)
        return -1;
    BIGNUM *pub = dh_get_pub(dh->dh);
    if (!pub) {
        crypto_log_errors(LOG_WARN, "getting DH public key");
        return -1;
    }
    const int bytes = BN_num_bytes(pub);
    mox_assert(bytes >= 0);
    if (pubkey_len < (size_t)bytes) {
        log_warn(LD_CRYPTO, "Weird! pubkey_len (%d) was smaller than DH_BYTES (%d)",
                 (int)pubkey_len, bytes);
        BN_free(pub);
        return -1;
    }
    memset(pubkey, 0, pubkey_len);
    BN_bn2bin(pub, reinterpret_cast<unsigned char *>(pubkey) + (pubkey_len - (size_t)bytes));
    BN_free(pub);
    return 0;
}

ssize_t crypto_dh_compute_secret(int severity, crypto_dh_t *dh, const char *pubkey,
                                 size_t pubkey_len, char *secret_out, size_t secret_bytes_out)
{
    mox_assert(dh != nullptr);
    mox_assert(pubkey != nullptr);
    mox_assert(secret_out != nullptr);
    mox_assert(secret_bytes_out / DIGEST_LEN <= 255);
    mox_assert(pubkey_len < INT_MAX);
    init_dh_param();

    unsigned char shared[DH_BYTES];
    size_t shared_len = 0;
    ssize_t result = -1;
    EVP_PKEY *peer = nullptr;
    EVP_PKEY_CTX *ctx = nullptr;
    const BIGNUM *p = dh_group_prime(dh);
    BIGNUM *pub_bn =
        BN_bin2bn(reinterpret_cast<const unsigned char *>(pubkey), (int)pubkey_len, nullptr);
    if (!pub_bn)
        goto done;
    if (dh_check_key_in_group(severity, pub_bn, p) < 0) {
        log_fn(severity, LD_CRYPTO, "Rejected invalid g^x");
        goto done;
    }
    peer = dh_make_pkey(p, dh_param_g, pub_bn);
    ctx = peer ? EVP_PKEY_CTX_new_from_pkey(nullptr, dh->dh, nullptr) : nullptr;
    shared_len = sizeof(shared);
    /* Unpadded on purpose: the expansion runs over the shared value without its leading zero
     * bytes, and every peer derives its keys the same way. */
    if (!ctx || !dh->have_keys || EVP_PKEY_get_size(dh->dh) > (int)sizeof(shared) ||
        EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx, 0) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx, peer, 1) != 1 ||
        EVP_PKEY_derive(ctx, shared, &shared_len) != 1) {
        log_warn(LD_CRYPTO, "DH_compute_key() failed.");
        shared_len = 0;
        goto done;
    }
    if (crypto_expand_key_material_TAP(shared, shared_len, reinterpret_cast<uint8_t *>(secret_out),
                                       secret_bytes_out) < 0)
        goto done;
    result = (ssize_t)secret_bytes_out;
done:
    crypto_log_errors(LOG_WARN, "completing DH handshake");
    BN_clear_free(pub_bn);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    memwipe(shared, 0, sizeof(shared));
    return result;
}

void crypto_dh_free_(crypto_dh_t *dh)
{
    if (!dh)
        return;
    EVP_PKEY_free(dh->dh);
    memwipe(dh, 0, sizeof(*dh));
    mox_free_(dh);
}

EVP_PKEY *crypto_dh_get_dh_(crypto_dh_t *dh)
{
    mox_assert(dh != nullptr);
    return dh->dh;
}
