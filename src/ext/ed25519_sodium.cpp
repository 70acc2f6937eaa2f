/* The libsodium ed25519 back end. */
#include "ext/ed25519_sodium.h"

#include <cstring>

#include <sodium.h>

#include "common/util.h"
#include "ext/ed25519_common.h"

namespace
{

constexpr size_t SEED_LEN = 32;
// Length of each half of an expanded key, and the offset at which the nonce prefix starts.
constexpr size_t HALF = 32;

/* The group order minus one and minus two, little-endian. */
constexpr uint8_t ORDER_MINUS_1[32] = {
    0xec, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
// What adding the order minus one to itself must give: 2·order - 2, less one order.
constexpr uint8_t ORDER_MINUS_2[32] = {
    0xeb, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
/* (2^512 - 1) mod order: the reduction of the largest 64-byte value. */
constexpr uint8_t ALL_ONES_REDUCED[32] = {
    0x00, 0x0f, 0x9c, 0x44, 0xe3, 0x11, 0x06, 0xa4, 0x47, 0x93, 0x85, 0x68, 0xa7, 0x1b, 0x0e, 0xd0,
    0x65, 0xbe, 0xf5, 0x17, 0xd2, 0x73, 0xec, 0xce, 0x3d, 0x9a, 0x30, 0x7c, 0x1b, 0x41, 0x99, 0x03};
/* The encoding of the base point: y = 4/5, x positive. */
constexpr uint8_t BASE_POINT[32] = {
    0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
    0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};

// Each step's result is or-ed into r, so a failure anywhere shows up in the one check at the end.
// out64 may have been written even when -1 is returned.
int hash_two(uint8_t *out64, const uint8_t *a, size_t alen, const uint8_t *b, size_t blen)
{
    crypto_hash_sha512_state st;
    int r = crypto_hash_sha512_init(&st);
    r |= crypto_hash_sha512_update(&st, a, alen);
    r |= crypto_hash_sha512_update(&st, b, blen);
    r |= crypto_hash_sha512_final(&st, out64);
    // The state has absorbed the input, which is a secret nonce prefix when signing or blinding a
    // secret key.
    memwipe(&st, 0, sizeof(st));
    return r ? -1 : 0;
}

// Label and param are hashed in the same order as in the OpenSSL back end, so both derive the same
// factor from the same param.
int blinding_factor(uint8_t *factor, const uint8_t *param)
{
    // Zeroed so that the clamp and copy work on defined bytes if the hash fails. The factor counts
    // only when the result is 0.
    uint8_t h[crypto_hash_sha512_BYTES] = {0};
    const int r = hash_two(h, reinterpret_cast<const uint8_t *>(ED25519_BLIND_FACTOR_LABEL),
                           sizeof(ED25519_BLIND_FACTOR_LABEL) - 1, param, 32);
    ed25519_common_clamp(h);
    memcpy(factor, h, 32);
    memwipe(h, 0, sizeof(h));
    return r;
}

} // namespace

// Stops at the first mismatch with -1. The scalar checks come first, and the point checks then use
// the same edge values.
int ed25519_sodium_selftest(void)
{
    // Scalars are little-endian, so setting the first byte gives the small number and the
    // remaining bytes are zero.
    uint8_t zero[32] = {0}, one[32] = {1}, two[32] = {2}, three[32] = {3};
    uint8_t out[32], p2[32], p3[32], neg_base[32];
    uint8_t all_ones[64];
    memset(all_ones, 0xff, sizeof(all_ones));
    memcpy(neg_base, BASE_POINT, sizeof(neg_base));
    // Negating a point flips the sign of x, which the encoding keeps in the top bit of the last
    // byte: 0x66 becomes 0xe6.
    neg_base[31] |= 0x80;

    /* Scalars at the top of their range wrap exactly at the order. */
    crypto_core_ed25519_scalar_mul(out, ORDER_MINUS_1, ORDER_MINUS_1);
    // The order minus one stands for -1, and (-1)·(-1) = 1.
    if (memcmp(out, one, 32))
        return -1;
    crypto_core_ed25519_scalar_add(out, ORDER_MINUS_1, ORDER_MINUS_1);
    if (memcmp(out, ORDER_MINUS_2, 32))
        return -1;
    crypto_core_ed25519_scalar_sub(out, zero, one);
    // 0 - 1 must come out as the order minus one, not as a negative or unreduced value.
    if (memcmp(out, ORDER_MINUS_1, 32))
        return -1;
    crypto_core_ed25519_scalar_reduce(out, all_ones);
    // The reduction takes 64 bytes, the width of a SHA-512 output, which is why all_ones is twice
    // as long as a scalar.
    if (memcmp(out, ALL_ONES_REDUCED, 32))
        return -1;

    /* 1·B = B, (order - 1)·B = -B, B + B = 2·B, 3·B - B = 2·B, (order - 1)·B by the generic
     * multiplication too. */
    if (crypto_scalarmult_ed25519_base_noclamp(out, one) || memcmp(out, BASE_POINT, 32))
        return -1;
    if (crypto_scalarmult_ed25519_base_noclamp(out, ORDER_MINUS_1) || memcmp(out, neg_base, 32))
        return -1;
    // The variants without clamping are needed: clamping would clear the low bits and set a high
    // one, so 2 and 3 would no longer be the multipliers.
    if (crypto_scalarmult_ed25519_base_noclamp(p2, two) ||
        crypto_scalarmult_ed25519_base_noclamp(p3, three))
        return -1;
    // p2 came from the base-point multiplication, so this compares two separate routes to the same
    // point.
    if (crypto_core_ed25519_add(out, BASE_POINT, BASE_POINT) || memcmp(out, p2, 32))
        return -1;
    if (crypto_core_ed25519_sub(out, p3, BASE_POINT) || memcmp(out, p2, 32))
        return -1;
    // This call takes the point as an argument instead of using the built-in base point, so it is
    // tested separately.
    if (crypto_scalarmult_ed25519_noclamp(out, ORDER_MINUS_1, BASE_POINT) ||
        memcmp(out, neg_base, 32))
        return -1;
    return 0;
}

int ed25519_sodium_seckey_expand(uint8_t *sk, const uint8_t *seed)
{
    uint8_t h[crypto_hash_sha512_BYTES] = {0};
    if (crypto_hash_sha512(h, seed, SEED_LEN) != 0)
        return -1;
    // Only the scalar half is altered; bytes 32 to 63 of the hash are kept as the nonce prefix.
    ed25519_common_clamp(h);
    memcpy(sk, h, sizeof(h));
    memwipe(h, 0, sizeof(h));
    return 0;
}

int ed25519_sodium_pubkey(uint8_t *pk, const uint8_t *sk)
{
    return ed25519_common_pubkey(pk, sk);
}

// The top byte of the order is 0x10, so an S whose last byte has any of its top three bits set,
// 0x20 or more, cannot be reduced and is turned away before libsodium is called.
int ed25519_sodium_open(const uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *pk)
{
    /* S is far too large: no arithmetic needed to refuse it. */
    if (sig[63] & 0xe0)
        return -1;
    return crypto_sign_ed25519_verify_detached(sig, m, mlen, pk) == 0 ? 0 : -1;
}

// The same key and message give the same signature, since the nonce is a hash of the prefix and
// the message. A failure at any stage skips the later ones and leaves sig untouched, but the
// wiping at the end still runs.
int ed25519_sodium_sign(uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *sk,
                        const uint8_t *pk)
{
    uint8_t nonce[crypto_hash_sha512_BYTES], hram[crypto_hash_sha512_BYTES], r[32], R[32];
    crypto_hash_sha512_state st;
    int res = hash_two(nonce, sk + HALF, HALF, m, mlen);
    if (res == 0)
        res = ed25519_common_sign_commit(R, r, nonce);
    if (res == 0) {
        // Three inputs go into this hash, R, pk and m in that order, so hash_two does not fit. A
        // verifier hashes the same sequence, and changing it would make the signatures invalid.
        int h = crypto_hash_sha512_init(&st);
        h |= crypto_hash_sha512_update(&st, R, sizeof(R));
        h |= crypto_hash_sha512_update(&st, pk, 32);
        h |= crypto_hash_sha512_update(&st, m, mlen);
        h |= crypto_hash_sha512_final(&st, hram);
        res = h ? -1 : 0;
    }
    if (res == 0) {
        memcpy(sig, R, sizeof(R));
        ed25519_common_sign_finish(sig + 32, r, hram, sk);
    }
    memwipe(&st, 0, sizeof(st));
    memwipe(nonce, 0, sizeof(nonce));
    memwipe(hram, 0, sizeof(hram));
    memwipe(r, 0, sizeof(r));
    return res;
}

// Every signature is checked even after a failure, so valid is filled for all num entries. Results
// 1, 0, 1 give -1. With num zero, valid is not touched and the result is 0.
int ed25519_sodium_open_batch(const uint8_t **m, const size_t *mlen, const uint8_t **pk,
                              const uint8_t **sig, size_t num, int *valid)
{
    int all_valid = 1;
    for (size_t i = 0; i < num; ++i) {
        valid[i] = ed25519_sodium_open(sig[i], m[i], mlen[i], pk[i]) == 0;
        // A bitwise and is enough because the comparison above yields exactly 0 or 1.
        all_valid &= valid[i];
    }
    return all_valid ? 0 : -1;
}

int ed25519_sodium_blind_secret_key(uint8_t *out, const uint8_t *inp, const uint8_t *param)
{
    uint8_t factor[32], prefix[crypto_hash_sha512_BYTES], scalar[32];
    int r = blinding_factor(factor, param);
    // Runs even if the factor failed; the or-ed result keeps out from being written unless both
    // hashes worked.
    r |= hash_two(prefix, reinterpret_cast<const uint8_t *>(ED25519_BLIND_NONCE_LABEL),
                  sizeof(ED25519_BLIND_NONCE_LABEL) - 1, inp + HALF, HALF);
    if (r == 0) {
        ed25519_common_blind_scalar(scalar, inp, factor);
        memcpy(out, scalar, sizeof(scalar));
        // Only the first half of the 64-byte hash becomes the new prefix. inp is no longer needed
        // here, so out may be the same buffer.
        memcpy(out + HALF, prefix, HALF);
    }
    memwipe(factor, 0, sizeof(factor));
    memwipe(prefix, 0, sizeof(prefix));
    memwipe(scalar, 0, sizeof(scalar));
    return r ? -1 : 0;
}

// Multiplying the point by the factor that blinds the scalar keeps the two keys a pair. If the
// factor cannot be derived, out is not written.
int ed25519_sodium_blind_public_key(uint8_t *out, const uint8_t *inp, const uint8_t *param)
{
    uint8_t factor[32];
    int r = blinding_factor(factor, param);
    if (r == 0)
        r = ed25519_common_blind_point(out, inp, factor);
    memwipe(factor, 0, sizeof(factor));
    return r;
}

int ed25519_sodium_pubkey_from_curve25519_pubkey(uint8_t *out, const uint8_t *inp, int signbit)
{
    return ed25519_common_pubkey_from_curve25519_pubkey(out, inp, signbit);
}
