/* X25519 keys over libsodium, which on this machine class does both the fixed-base and the
 * general multiplication faster than the other library (bench/bench_onion measures it). */
#define CRYPTO_CURVE25519_PRIVATE
#include "common/crypto/crypto_curve25519.h"

#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_format.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/util.h"

int curve25519_use_ed = -1;

namespace
{

constexpr char CURVE25519_KEY_TYPE[] = "c25519v1";
constexpr size_t KEYFILE_LEN = CURVE25519_SECKEY_LEN + CURVE25519_PUBKEY_LEN;
/* Rounds of the cross-check between the two ways of making public keys. */
constexpr int CROSS_CHECK_ROUNDS = 200;

/* The X25519 vector of RFC 7748, section 6.1: Alice's secret key and public key. */
constexpr uint8_t ALICE_SECRET[32] = {
    0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
    0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
constexpr uint8_t ALICE_PUBLIC[32] = {
    0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d, 0xdc, 0xb4, 0x3e, 0xf7, 0x5a,
    0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38, 0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};

curve25519_basepoint_fn_t basepoint_fast_fn = curve25519_basepoint_fast;

void clamp(uint8_t *k)
{
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
}

void ensure_sodium(void)
{
    /* Safe to repeat: later calls only report 1. */
    if (sodium_init() < 0)
        log_warn(LD_CRYPTO, "libsodium could not initialise; using its portable code.");
}

/* The public key of secret with the current method. */
int basepoint(uint8_t *output, const uint8_t *secret)
{
    if (curve25519_use_ed == 1)
        return basepoint_fast_fn(output, secret);
    const uint8_t nine[32] = {9};
    return curve25519_impl(output, secret, nine);
}

/* True when both methods agree with each other and with the known answer. */
bool fast_method_is_sound(void)
{
    uint8_t out[32];
    curve25519_use_ed = 1;
    if (basepoint(out, ALICE_SECRET) != 0 || memcmp(out, ALICE_PUBLIC, sizeof(out)))
        return false;

    uint8_t a[32] = {5}, b[32] = {5}, x[32], y[32];
    for (int i = 0; i < CROSS_CHECK_ROUNDS; ++i) {
        curve25519_use_ed = 0;
        if (basepoint(x, a) != 0)
            return false;
        curve25519_use_ed = 1;
        if (basepoint(y, b) != 0)
            return false;
        if (memcmp(x, y, sizeof(x)))
            return false;
        memcpy(a, x, sizeof(a));
        memcpy(b, x, sizeof(b));
    }
    return true;
}

} // namespace

int curve25519_impl(uint8_t *output, const uint8_t *secret, const uint8_t *point)
{
    uint8_t bp[CURVE25519_PUBKEY_LEN];
    memcpy(bp, point, sizeof(bp));
    bp[31] &= 0x7f;
    /* libsodium refuses small-order points without writing the output; a zero product is
     * refused after it. Either way the caller sees zeros. */
    const int r = crypto_scalarmult_curve25519(output, secret, bp);
    if (r != 0)
        memwipe(output, 0, CURVE25519_OUTPUT_LEN);
    /* bp is the peer's public value: nothing to wipe. */
    return r == 0 ? 0 : -1;
}

int curve25519_basepoint_fast(uint8_t *output, const uint8_t *secret)
{
    /* The library's own fixed-base multiplication clamps its scalar as X25519 does. It is
     * cheaper than the general one by the base point, and far cheaper than going through the
     * ed25519 base point: the library converts Edwards points only after checking that they lie
     * in the prime-order subgroup, which costs a second full multiplication. */
    const int r = crypto_scalarmult_curve25519_base(output, secret);
    if (r != 0)
        memwipe(output, 0, CURVE25519_PUBKEY_LEN);
    return r == 0 ? 0 : -1;
}

void curve25519_set_basepoint_fast_fn_for_testing(curve25519_basepoint_fn_t fn)
{
    basepoint_fast_fn = fn ? fn : curve25519_basepoint_fast;
}

void curve25519_init(void)
{
    ensure_sodium();
    if (!fast_method_is_sound()) {
        /* Log watchers match this wording, which is older than the fixed-base method. */
        log_warn(LD_CRYPTO, "The ed25519-based curve25519 basepoint multiplication seems broken; "
                            "using the curve25519 implementation.");
        curve25519_use_ed = 0;
    } else {
        curve25519_use_ed = 1;
    }
}

void curve25519_set_impl_params(int use_ed)
{
    ensure_sodium();
    curve25519_use_ed = use_ed ? 1 : 0;
}

int curve25519_secret_key_generate(curve25519_secret_key_t *key_out, int extra_strong)
{
    mox_assert(key_out);
    uint8_t k[CURVE25519_SECKEY_LEN];
    if (extra_strong)
        crypto_strongest_rand(k, sizeof(k));
    else
        crypto_rand(k, sizeof(k));
    clamp(k);
    memcpy(key_out->secret_key, k, sizeof(k));
    memwipe(k, 0, sizeof(k));
    return 0;
}

int curve25519_public_key_generate(curve25519_public_key_t *key_out,
                                   const curve25519_secret_key_t *seckey)
{
    mox_assert(key_out && seckey);
    if (curve25519_use_ed == -1)
        curve25519_init();
    uint8_t out[CURVE25519_PUBKEY_LEN];
    const int r = basepoint(out, seckey->secret_key);
    if (r != 0) {
        memwipe(key_out, 0, sizeof(*key_out));
        return -1;
    }
    memcpy(key_out->public_key, out, sizeof(out));
    return 0;
}

int curve25519_keypair_generate(curve25519_keypair_t *keypair_out, int extra_strong)
{
    mox_assert(keypair_out);
    (void)curve25519_secret_key_generate(&keypair_out->seckey, extra_strong);
    if (curve25519_public_key_generate(&keypair_out->pubkey, &keypair_out->seckey) < 0) {
        memwipe(keypair_out, 0, sizeof(*keypair_out));
        return -1;
    }
    return 0;
}

int curve25519_public_key_is_ok(const curve25519_public_key_t *key)
{
    mox_assert(key);
    return !safe_mem_is_zero(key->public_key, CURVE25519_PUBKEY_LEN);
}

void curve25519_handshake(uint8_t *output, const curve25519_secret_key_t *skey,
                          const curve25519_public_key_t *pkey)
{
    mox_assert(output && skey && pkey);
    /* A refused peer key leaves zeros in output, which is what the caller tests. */
    (void)curve25519_impl(output, skey->secret_key, pkey->public_key);
}

int curve25519_keypair_write_to_file(const curve25519_keypair_t *keypair, const char *fname,
                                     const char *tag)
{
    mox_assert(keypair && fname && tag);
    uint8_t contents[KEYFILE_LEN];
    memcpy(contents, keypair->seckey.secret_key, CURVE25519_SECKEY_LEN);
    memcpy(contents + CURVE25519_SECKEY_LEN, keypair->pubkey.public_key, CURVE25519_PUBKEY_LEN);
    const int r = crypto_write_tagged_contents_to_file(fname, CURVE25519_KEY_TYPE, tag, contents,
                                                       KEYFILE_LEN);
    memwipe(contents, 0, sizeof(contents));
    return r;
}

int curve25519_keypair_read_from_file(curve25519_keypair_t *keypair_out, char **tag_out,
                                      const char *fname)
{
    mox_assert(keypair_out && tag_out && fname);
    *tag_out = nullptr;
    uint8_t contents[KEYFILE_LEN];
    int result = -1;
    int err = EINVAL;
    const ssize_t len = crypto_read_tagged_contents_from_file(fname, CURVE25519_KEY_TYPE, tag_out,
                                                              contents, sizeof(contents));
    if (len < 0) {
        err = errno;
    } else if ((size_t)len == KEYFILE_LEN) {
        memcpy(keypair_out->seckey.secret_key, contents, CURVE25519_SECKEY_LEN);
        if (curve25519_public_key_generate(&keypair_out->pubkey, &keypair_out->seckey) == 0 &&
            mox_memeq(keypair_out->pubkey.public_key, contents + CURVE25519_SECKEY_LEN,
                      CURVE25519_PUBKEY_LEN))
            result = 0;
    }
    memwipe(contents, 0, sizeof(contents));
    if (result < 0) {
        memwipe(keypair_out, 0, sizeof(*keypair_out));
        mox_free(*tag_out);
        errno = err;
    }
    return result;
}
