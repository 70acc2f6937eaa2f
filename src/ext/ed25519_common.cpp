/* The group and scalar arithmetic of both ed25519 back ends, over libsodium. */
#include "ext/ed25519_common.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <sodium.h>

#include "common/crypto_log.h"
#include "common/log.h"
#include "common/util.h"

namespace
{

constexpr size_t SCALAR_LEN = crypto_core_ed25519_SCALARBYTES;
constexpr size_t WIDE_LEN = crypto_core_ed25519_NONREDUCEDSCALARBYTES;
static_assert(SCALAR_LEN == 32 && WIDE_LEN == 64);

/* The reduction takes 64 bytes; a 32-byte value is its low half. */
void reduce32(uint8_t *out, const uint8_t *in)
{
    // Scalars are little-endian, so zeros in the upper half leave the value unchanged.
    uint8_t wide[WIDE_LEN] = {0};
    memcpy(wide, in, SCALAR_LEN);
    crypto_core_ed25519_scalar_reduce(out, wide);
    memwipe(wide, 0, sizeof(wide));
}

using bn_ctx_ptr = std::unique_ptr<BN_CTX, c_deleter<BN_CTX_free>>;

} // namespace

// Clears the low three bits, making the scalar a multiple of the cofactor 8, clears bit 255 and
// sets bit 254. A first byte of 0xff becomes 0xf8; a last byte of 0xff becomes 0x7f, and 0x00
// becomes 0x40.
void ed25519_common_clamp(uint8_t *scalar)
{
    scalar[0] &= 248;
    scalar[31] &= 127;
    scalar[31] |= 64;
}

// Reducing the scalar does not change the public key, because the base point's order is the
// modulus. The noclamp call matters: clamping the reduced value would yield another point.
int ed25519_common_pubkey(uint8_t *pk, const uint8_t *sk)
{
    uint8_t a[SCALAR_LEN];
    reduce32(a, sk);
    /* The reduced scalar is below 2^253, which the base-point multiplication takes as it is. */
    const int r = crypto_scalarmult_ed25519_base_noclamp(pk, a);
    memwipe(a, 0, sizeof(a));
    return r == 0 ? 0 : -1;
}

// First half of a signature: reduces the 64-byte hash to r and computes R = r * B. The caller
// keeps r secret and passes the same r to ed25519_common_sign_finish.
int ed25519_common_sign_commit(uint8_t *R, uint8_t *r, const uint8_t *nonce_hash)
{
    crypto_core_ed25519_scalar_reduce(r, nonce_hash);
    return crypto_scalarmult_ed25519_base_noclamp(R, r) == 0 ? 0 : -1;
}

void ed25519_common_sign_finish(uint8_t *S, const uint8_t *r, const uint8_t *hram_hash,
                                const uint8_t *sk)
{
    uint8_t h[SCALAR_LEN], a[SCALAR_LEN], ha[SCALAR_LEN];
    crypto_core_ed25519_scalar_reduce(h, hram_hash);
    reduce32(a, sk);
    // S = r + h * a modulo the group order; with r = 5, h = 2 and a = 3, S is 11.
    crypto_core_ed25519_scalar_mul(ha, h, a);
    crypto_core_ed25519_scalar_add(S, r, ha);
    memwipe(h, 0, sizeof(h));
    memwipe(a, 0, sizeof(a));
    memwipe(ha, 0, sizeof(ha));
}

// Multiplies modulo the group order, so the public key of out equals ed25519_common_blind_point
// applied to the public key of a with the same factor.
void ed25519_common_blind_scalar(uint8_t *out, const uint8_t *a, const uint8_t *factor)
{
    uint8_t ra[SCALAR_LEN], rf[SCALAR_LEN];
    reduce32(ra, a);
    reduce32(rf, factor);
    crypto_core_ed25519_scalar_mul(out, ra, rf);
    memwipe(ra, 0, sizeof(ra));
    memwipe(rf, 0, sizeof(rf));
}

int ed25519_common_blind_point(uint8_t *out, const uint8_t *A, const uint8_t *factor)
{
    uint8_t rf[SCALAR_LEN], point[crypto_scalarmult_ed25519_BYTES];
    reduce32(rf, factor);
    /* libsodium refuses small-order, mixed-order and non-canonical points with -1 instead of
     * multiplying them. */
    const int r = crypto_scalarmult_ed25519_noclamp(point, rf, A);
    // out is written only on success.
    if (r == 0)
        memcpy(out, point, sizeof(point));
    memwipe(rf, 0, sizeof(rf));
    memwipe(point, 0, sizeof(point));
    return r == 0 ? 0 : -1;
}

// Computes the Edwards y = (u - 1) / (u + 1) modulo p = 2^255 - 19; u = 9 gives 4/5, the base
// point's y. Since u does not determine the sign of x, the caller supplies it as signbit. u = p -
// 1 makes the denominator zero and returns -1 without logging.
int ed25519_common_pubkey_from_curve25519_pubkey(uint8_t *out, const uint8_t *inp, int signbit)
{
    uint8_t u_bytes[32];
    memcpy(u_bytes, inp, sizeof(u_bytes));
    u_bytes[31] &= 0x7f;

    bn_ctx_ptr ctx(BN_CTX_new());
    if (!ctx) {
        crypto_log_errors(LOG_WARN, "converting a curve25519 key");
        return -1;
    }
    BN_CTX_start(ctx.get());
    BIGNUM *p = BN_CTX_get(ctx.get());
    BIGNUM *u = BN_CTX_get(ctx.get());
    BIGNUM *num = BN_CTX_get(ctx.get());
    BIGNUM *den = BN_CTX_get(ctx.get());
    BIGNUM *y = BN_CTX_get(ctx.get());
    int result = -1;
    // Once one BN_CTX_get fails, the later ones fail too, so testing y covers all five. p starts
    // at zero, so setting bit 255 gives 2^255.
    bool ok = y != nullptr && BN_set_bit(p, 255) && BN_sub_word(p, 19) &&
              BN_lebin2bn(u_bytes, sizeof(u_bytes), u) && BN_nnmod(u, u, p, ctx.get()) &&
              BN_mod_sub(num, u, BN_value_one(), p, ctx.get()) &&
              BN_mod_add(den, u, BN_value_one(), p, ctx.get());
    if (!ok) {
        crypto_log_errors(LOG_WARN, "converting a curve25519 key");
    } else if (!BN_is_zero(den)) {
        // y is below 2^255, so the top bit of out[31] is free for the sign.
        if (BN_mod_inverse(den, den, p, ctx.get()) && BN_mod_mul(y, num, den, p, ctx.get()) &&
            BN_bn2lebinpad(y, out, 32) == 32) {
            if (signbit)
                out[31] |= 0x80;
            result = 0;
        } else {
            crypto_log_errors(LOG_WARN, "converting a curve25519 key");
        }
    }
    BN_CTX_end(ctx.get());
    return result;
}
