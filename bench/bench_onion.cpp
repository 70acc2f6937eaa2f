/* The relay side of the circuit handshakes against the raw library work they are built on:
 *  - nmox: one server handshake (a fresh key pair, two X25519 products, two HMACs and the HKDF
 *    of 92 key bytes) against two raw X25519 derivations through EVP, each importing the peer's
 *    32-byte value as a handshake receives it;
 *  - TAP: one server handshake (hybrid RSA-1024 decryption, a DH-1024 key pair, the derivation
 *    with its range check and the SHA-1 expansion) against one raw RSA-1024 OAEP decryption plus
 *    a raw DH-1024 key generation and derivation.
 * The nmox pair runs twice: with the base-point method that start-up chooses for new curve25519
 * keys (the daemon's setting), and with the generic X25519 multiplication for them, which shows
 * how much of the handshake is the making of its fresh key. A third pair times only the three
 * multiplications a server handshake cannot avoid (one fixed-base for its fresh key, two
 * variable-base) against the same raw pair: the ceiling of the handshake's ratio with these
 * libraries, whatever the rest of it costs.
 * Both run on one thread, so the rates are per thread. Each iteration runs one of ours and one
 * raw in alternating order; the ratio is raw time / our time (1 means no overhead). */
#define CRYPTO_CURVE25519_PRIVATE
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/onion.h"
#include "or/circuit/onion_nmox.h"
#include "or/circuit/onion_tap.h"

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
#include <string>
#include <vector>

namespace
{

constexpr size_t KEYS_WANTED = ONIONSKIN_KEYS_LEN + DIGEST_LEN;

/* nmox */
uint8_t node_id[DIGEST_LEN];
curve25519_keypair_t onion_key, junk_key;
di_digest256_map_t *onion_key_map = nullptr;
uint8_t nmox_request[NMOX_ONIONSKIN_LEN];
EVP_PKEY *raw_x25519_b = nullptr; /* the relay's key as the library holds it */
EVP_PKEY *raw_x25519_y = nullptr; /* stands for the fresh key the raw side would need */

/* TAP */
crypto_pk_t *tap_key = nullptr;
uint8_t tap_request[TAP_ONIONSKIN_CHALLENGE_LEN];
unsigned char rsa_ciphertext[PK_BYTES];
char dh_peer_pub[DH_BYTES];
BIGNUM *dh_p = nullptr, *dh_g = nullptr;
EVP_PKEY *dh_params = nullptr;

void nmox_ours()
{
    uint8_t reply[NMOX_REPLY_LEN], keys[KEYS_WANTED];
    int r = onion_skin_nmox_server_handshake(nmox_request, onion_key_map, &junk_key, node_id, reply,
                                             keys, sizeof(keys));
    benchmark::DoNotOptimize(r);
}

void raw_x25519_derive(EVP_PKEY *own, const uint8_t *peer_bytes)
{
    unsigned char shared[32];
    size_t len = sizeof(shared);
    EVP_PKEY *peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_bytes, 32);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, peer);
    int r = EVP_PKEY_derive(ctx, shared, &len);
    benchmark::DoNotOptimize(r);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
}

void nmox_raw()
{
    const uint8_t *X = nmox_request + DIGEST_LEN + CURVE25519_PUBKEY_LEN;
    raw_x25519_derive(raw_x25519_y, X);
    raw_x25519_derive(raw_x25519_b, X);
}

void tap_ours()
{
    uint8_t reply[TAP_ONIONSKIN_REPLY_LEN], keys[ONIONSKIN_KEYS_LEN];
    int r =
        onion_skin_TAP_server_handshake(tap_request, tap_key, nullptr, reply, keys, sizeof(keys));
    benchmark::DoNotOptimize(r);
}

void tap_raw()
{
    /* One RSA-1024 OAEP decryption. */
    unsigned char plain[PK_BYTES];
    size_t plain_len = sizeof(plain);
    EVP_PKEY_CTX *rctx =
        EVP_PKEY_CTX_new_from_pkey(nullptr, crypto_pk_get0_evp_pkey_(tap_key), nullptr);
    EVP_PKEY_decrypt_init(rctx);
    EVP_PKEY_CTX_set_rsa_padding(rctx, RSA_PKCS1_OAEP_PADDING);
    int r = EVP_PKEY_decrypt(rctx, plain, &plain_len, rsa_ciphertext, sizeof(rsa_ciphertext));
    benchmark::DoNotOptimize(r);
    EVP_PKEY_CTX_free(rctx);

    /* A DH-1024 key pair with a 320-bit exponent. */
    EVP_PKEY *pair = nullptr;
    int priv_len = DH_PRIVATE_KEY_BITS;
    const OSSL_PARAM kparams[] = {
        OSSL_PARAM_construct_int(OSSL_PKEY_PARAM_DH_PRIV_LEN, &priv_len),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, dh_params, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_CTX_set_params(kctx, kparams);
    EVP_PKEY_generate(kctx, &pair);
    EVP_PKEY_CTX_free(kctx);

    /* The derivation from the peer's 128 bytes. */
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
    EVP_PKEY_CTX *dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pair, nullptr);
    size_t len = sizeof(shared);
    EVP_PKEY_derive_init(dctx);
    EVP_PKEY_CTX_set_dh_pad(dctx, 0);
    EVP_PKEY_derive_set_peer_ex(dctx, peer, 1);
    r = EVP_PKEY_derive(dctx, shared, &len);
    benchmark::DoNotOptimize(r);
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(ictx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(pub);
    EVP_PKEY_free(pair);
}

void nmox_multiplications_only()
{
    curve25519_keypair_t y;
    (void)curve25519_secret_key_generate(&y.seckey, 0);
    int r = curve25519_public_key_generate(&y.pubkey, &y.seckey);
    curve25519_public_key_t X;
    memcpy(X.public_key, nmox_request + DIGEST_LEN + CURVE25519_PUBKEY_LEN, sizeof(X.public_key));
    uint8_t shared[2 * CURVE25519_OUTPUT_LEN];
    curve25519_handshake(shared, &y.seckey, &X);
    curve25519_handshake(shared + CURVE25519_OUTPUT_LEN, &onion_key.seckey, &X);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(shared);
}

BENCHMARK_CAPTURE(BM_Pair, nmox_server_vs_two_x25519, nmox_ours, nmox_raw);
BENCHMARK_CAPTURE(BM_Pair, nmox_three_multiplications_vs_two_x25519, nmox_multiplications_only,
                  nmox_raw);

void BM_PairGenericBasepoint(benchmark::State &state, void (*ours)(), void (*raw)())
{
    const int chosen = curve25519_use_ed;
    curve25519_set_impl_params(0);
    BM_Pair(state, ours, raw);
    curve25519_set_impl_params(chosen);
}
BENCHMARK_CAPTURE(BM_PairGenericBasepoint, nmox_server_generic_basepoint_vs_two_x25519, nmox_ours,
                  nmox_raw);
BENCHMARK_CAPTURE(BM_Pair, tap_server_vs_rsa_decrypt_dh_keygen_derive, tap_ours, tap_raw);

EVP_PKEY *raw_x25519_from(const curve25519_secret_key_t &k)
{
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, k.secret_key, 32);
}

bool set_up(void)
{
    curve25519_init();
    crypto_rand(node_id, sizeof(node_id));
    curve25519_keypair_t y;
    if (curve25519_keypair_generate(&onion_key, 0) < 0 ||
        curve25519_keypair_generate(&junk_key, 0) < 0 || curve25519_keypair_generate(&y, 0) < 0)
        return false;
    dimap_add_entry(&onion_key_map, onion_key.pubkey.public_key, &onion_key);
    nmox_handshake_state_t *state = nullptr;
    if (onion_skin_nmox_create(node_id, &onion_key.pubkey, &state, nmox_request) < 0)
        return false;
    nmox_handshake_state_free(state);
    raw_x25519_b = raw_x25519_from(onion_key.seckey);
    raw_x25519_y = raw_x25519_from(y.seckey);
    if (!raw_x25519_b || !raw_x25519_y)
        return false;

    tap_key = crypto_pk_new();
    if (crypto_pk_generate_key(tap_key) < 0)
        return false;
    crypto_dh_t *client = nullptr;
    if (onion_skin_TAP_create(tap_key, &client, tap_request) < 0)
        return false;
    const bool dh_ok = crypto_dh_get_public(client, dh_peer_pub, sizeof(dh_peer_pub)) == 0;
    if (dh_ok) {
        EVP_PKEY_get_bn_param(crypto_dh_get_dh_(client), OSSL_PKEY_PARAM_FFC_P, &dh_p);
        EVP_PKEY_get_bn_param(crypto_dh_get_dh_(client), OSSL_PKEY_PARAM_FFC_G, &dh_g);
    }
    crypto_dh_free(client);
    if (!dh_ok || !dh_p || !dh_g)
        return false;
    char block[86];
    crypto_rand(block, sizeof(block));
    if (crypto_pk_public_encrypt(tap_key, reinterpret_cast<char *>(rsa_ciphertext),
                                 sizeof(rsa_ciphertext), block, sizeof(block),
                                 PK_OAEP_PADDING) != PK_BYTES)
        return false;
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
    return dh_params != nullptr;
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
    rep.print_summary("ours / raw EVP, per thread");
    benchmark::Shutdown();
    dimap_free(onion_key_map, nullptr);
    EVP_PKEY_free(raw_x25519_b);
    EVP_PKEY_free(raw_x25519_y);
    crypto_pk_free(tap_key);
    EVP_PKEY_free(dh_params);
    BN_free(dh_p);
    BN_free(dh_g);
    (void)crypto_global_cleanup();
    return 0;
}
