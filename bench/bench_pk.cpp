/* Public-key operations through our interface against the library's EVP calls for the same work:
 *  - RSA-1024: a raw PKCS#1 v1.5 signature over a 20-byte digest, and recovering it;
 *  - DH-1024 (circuit group, 320-bit exponents): making a key pair, and deriving a shared secret
 *    from a peer's 128-byte public value (ours also range-checks the value and expands the secret
 *    to 72 bytes).
 * Each benchmark alternates one call of ours and one raw call per iteration and times both, so
 * that the noise of a shared machine falls on the two sides alike. The plain pairs' raw side
 * makes a fresh operation context per call; the "reused context" pairs' raw side keeps one, as
 * our keys keep theirs for signature checks (signing still sets one up per call). Each ratio is
 * raw time / our time, so above 1 means we are faster. */
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/util.h"

#include "bench_pair.h"

#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

crypto_pk_t *rsa_key = nullptr;
crypto_pk_t *rsa_pub = nullptr;
unsigned char digest[20];
unsigned char signature[PK_BYTES];
EVP_PKEY_CTX *sign_ctx = nullptr;   /* kept for the reused-context pairs */
EVP_PKEY_CTX *verify_ctx = nullptr; /* likewise */

crypto_dh_t *dh_ours = nullptr;
char dh_peer_pub[DH_BYTES];
BIGNUM *dh_p = nullptr, *dh_g = nullptr;
EVP_PKEY *dh_params = nullptr; /* the circuit group, made through the library for the raw side */
EVP_PKEY *dh_raw_pair = nullptr;

void rsa_sign_ours()
{
    char sig[PK_BYTES];
    int r = crypto_pk_private_sign(rsa_key, sig, sizeof(sig),
                                   reinterpret_cast<const char *>(digest), sizeof(digest));
    benchmark::DoNotOptimize(r);
}

void rsa_sign_raw()
{
    unsigned char sig[PK_BYTES];
    EVP_PKEY_CTX *ctx =
        EVP_PKEY_CTX_new_from_pkey(nullptr, crypto_pk_get0_evp_pkey_(rsa_key), nullptr);
    size_t len = sizeof(sig);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    int r = EVP_PKEY_sign(ctx, sig, &len, digest, sizeof(digest));
    benchmark::DoNotOptimize(r);
    EVP_PKEY_CTX_free(ctx);
}

void rsa_sign_raw_reused()
{
    unsigned char sig[PK_BYTES];
    size_t len = sizeof(sig);
    int r = EVP_PKEY_sign(sign_ctx, sig, &len, digest, sizeof(digest));
    benchmark::DoNotOptimize(r);
}

void rsa_verify_ours()
{
    char out[PK_BYTES];
    int r = crypto_pk_public_checksig(rsa_pub, out, sizeof(out),
                                      reinterpret_cast<const char *>(signature), sizeof(signature));
    benchmark::DoNotOptimize(r);
}

void rsa_verify_raw()
{
    unsigned char out[PK_BYTES];
    EVP_PKEY_CTX *ctx =
        EVP_PKEY_CTX_new_from_pkey(nullptr, crypto_pk_get0_evp_pkey_(rsa_pub), nullptr);
    size_t len = sizeof(out);
    EVP_PKEY_verify_recover_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    int r = EVP_PKEY_verify_recover(ctx, out, &len, signature, sizeof(signature));
    benchmark::DoNotOptimize(r);
    EVP_PKEY_CTX_free(ctx);
}

void rsa_verify_raw_reused()
{
    unsigned char out[PK_BYTES];
    size_t len = sizeof(out);
    int r = EVP_PKEY_verify_recover(verify_ctx, out, &len, signature, sizeof(signature));
    benchmark::DoNotOptimize(r);
}

void dh_keygen_ours()
{
    crypto_dh_t *dh = crypto_dh_new(DH_TYPE_CIRCUIT);
    int r = crypto_dh_generate_public(dh);
    benchmark::DoNotOptimize(r);
    crypto_dh_free(dh);
}

/* The exponent length must be asked of the key-generation context itself; the parameter object's
 * setting does not carry over. */
EVP_PKEY *raw_dh_keygen()
{
    EVP_PKEY *pair = nullptr;
    int priv_len = DH_PRIVATE_KEY_BITS;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &priv_len),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, dh_params, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_params(ctx, params);
    EVP_PKEY_generate(ctx, &pair);
    EVP_PKEY_CTX_free(ctx);
    return pair;
}

void dh_keygen_raw()
{
    EVP_PKEY *pair = raw_dh_keygen();
    benchmark::DoNotOptimize(pair);
    EVP_PKEY_free(pair);
}

void dh_derive_ours()
{
    char secret[72];
    ssize_t r = crypto_dh_compute_secret(LOG_WARN, dh_ours, dh_peer_pub, sizeof(dh_peer_pub),
                                         secret, sizeof(secret));
    benchmark::DoNotOptimize(r);
}

/* Importing the peer's value is part of the work: a handshake gets it as bytes. */
void dh_derive_raw()
{
    unsigned char shared[DH_BYTES];
    BIGNUM *pub = BN_bin2bn(reinterpret_cast<const unsigned char *>(dh_peer_pub),
                            sizeof(dh_peer_pub), nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, dh_p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, dh_g);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ictx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *peer = nullptr;
    EVP_PKEY_fromdata_init(ictx);
    EVP_PKEY_fromdata(ictx, &peer, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, dh_raw_pair, nullptr);
    size_t len = sizeof(shared);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_CTX_set_dh_pad(ctx, 0);
    EVP_PKEY_derive_set_peer_ex(ctx, peer, 1);
    int r = EVP_PKEY_derive(ctx, shared, &len);
    benchmark::DoNotOptimize(r);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(ictx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(pub);
}

BENCHMARK_CAPTURE(BM_Pair, rsa1024_sign, rsa_sign_ours, rsa_sign_raw);
BENCHMARK_CAPTURE(BM_Pair, rsa1024_sign_reused_ctx, rsa_sign_ours, rsa_sign_raw_reused);
BENCHMARK_CAPTURE(BM_Pair, rsa1024_verify, rsa_verify_ours, rsa_verify_raw);
BENCHMARK_CAPTURE(BM_Pair, rsa1024_verify_reused_ctx, rsa_verify_ours, rsa_verify_raw_reused);
BENCHMARK_CAPTURE(BM_Pair, dh1024_keygen, dh_keygen_ours, dh_keygen_raw);
BENCHMARK_CAPTURE(BM_Pair, dh1024_derive, dh_derive_ours, dh_derive_raw);

bool set_up(void)
{
    rsa_key = crypto_pk_new();
    if (crypto_pk_generate_key(rsa_key) < 0)
        return false;
    /* The verifying key comes from text, as keys from documents do. */
    char *pem = nullptr;
    size_t len = 0;
    if (crypto_pk_write_public_key_to_string(rsa_key, &pem, &len) < 0)
        return false;
    rsa_pub = crypto_pk_new();
    const int r = crypto_pk_read_public_key_from_string(rsa_pub, pem, len);
    mox_free(pem);
    if (r < 0)
        return false;
    crypto_rand(reinterpret_cast<char *>(digest), sizeof(digest));
    if (crypto_pk_private_sign(rsa_key, reinterpret_cast<char *>(signature), sizeof(signature),
                               reinterpret_cast<const char *>(digest), sizeof(digest)) != PK_BYTES)
        return false;
    sign_ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, crypto_pk_get0_evp_pkey_(rsa_key), nullptr);
    verify_ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, crypto_pk_get0_evp_pkey_(rsa_pub), nullptr);
    if (!sign_ctx || !verify_ctx || EVP_PKEY_sign_init(sign_ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(sign_ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover_init(verify_ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(verify_ctx, RSA_PKCS1_PADDING) != 1)
        return false;

    dh_ours = crypto_dh_new(DH_TYPE_CIRCUIT);
    crypto_dh_t *peer = crypto_dh_new(DH_TYPE_CIRCUIT);
    const bool dh_ok = dh_ours && peer && crypto_dh_generate_public(dh_ours) == 0 &&
                       crypto_dh_get_public(peer, dh_peer_pub, sizeof(dh_peer_pub)) == 0;
    crypto_dh_free(peer);
    if (!dh_ok)
        return false;
    EVP_PKEY_get_bn_param(crypto_dh_get_dh_(dh_ours), OSSL_PKEY_PARAM_FFC_P, &dh_p);
    EVP_PKEY_get_bn_param(crypto_dh_get_dh_(dh_ours), OSSL_PKEY_PARAM_FFC_G, &dh_g);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, dh_p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, dh_g);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &dh_params, EVP_PKEY_KEY_PARAMETERS, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (!dh_params)
        return false;
    dh_raw_pair = raw_dh_keygen();
    return dh_raw_pair != nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    if (crypto_global_init(0, nullptr, nullptr) < 0 || !set_up())
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    PairReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    rep.print_summary("ours / raw EVP");
    benchmark::Shutdown();
    EVP_PKEY_CTX_free(sign_ctx);
    EVP_PKEY_CTX_free(verify_ctx);
    crypto_pk_free(rsa_key);
    crypto_pk_free(rsa_pub);
    crypto_dh_free(dh_ours);
    EVP_PKEY_free(dh_params);
    EVP_PKEY_free(dh_raw_pair);
    BN_free(dh_p);
    BN_free(dh_g);
    (void)crypto_global_cleanup();
    return 0;
}
