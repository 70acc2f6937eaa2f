/* What the two ed25519 back ends share: the derivation labels every node must agree on, and the
 * group and scalar arithmetic, which both take from libsodium. The back ends differ in where
 * their hashes and their verification come from. Keys are raw byte strings here: 32-byte public
 * keys, 64-byte expanded secret keys (the clamped scalar, then the nonce prefix). */
#ifndef MOX_EXT_ED25519_COMMON_H
#define MOX_EXT_ED25519_COMMON_H

#include <cstddef>
#include <cstdint>

#include "common/wire_labels.h"
#include "common/util.h"

/* Clamps the first 32 bytes of a hash into a secret scalar, in place. */
void ed25519_common_clamp(uint8_t *scalar);

/* pk = a·B for the scalar in the first 32 bytes of sk, reduced modulo the group order first so
 * that any 32 bytes give the key that signing with them matches. 0, or -1 for a scalar that is a
 * multiple of the order. */
MOX_MUST_CHECK int ed25519_common_pubkey(uint8_t *pk, const uint8_t *sk);

/* First signing step: r = nonce_hash (64 bytes) modulo the order and R = r·B. 0, or -1 when r is
 * zero. r is secret: the caller wipes it. */
MOX_MUST_CHECK int ed25519_common_sign_commit(uint8_t *R, uint8_t *r, const uint8_t *nonce_hash);
/* Last signing step: S = (r + h·a) mod order with h = hram_hash (64 bytes) modulo the order and a
 * the scalar of sk. */
void ed25519_common_sign_finish(uint8_t *S, const uint8_t *r, const uint8_t *hram_hash,
                                const uint8_t *sk);

/* out = (a × factor) mod order, for the 32-byte scalar a and a clamped 32-byte factor. */
void ed25519_common_blind_scalar(uint8_t *out, const uint8_t *a, const uint8_t *factor);
/* out = factor·A. 0, or -1 when A is not the canonical encoding of a point of the prime-order
 * group (small-order and mixed-order points included); out is then unchanged. */
MOX_MUST_CHECK int ed25519_common_blind_point(uint8_t *out, const uint8_t *A,
                                              const uint8_t *factor);

/* The ed25519 public key of the curve25519 u-coordinate inp: y = (u - 1)/(u + 1) modulo
 * 2^255 - 19 (the top bit of u ignored), with the top bit of byte 31 set when signbit is
 * non-zero. libsodium has no map in this direction, so the field division is OpenSSL's
 * big-number arithmetic. 0, or -1 for u = -1 (no such point) or a library failure. */
MOX_MUST_CHECK int ed25519_common_pubkey_from_curve25519_pubkey(uint8_t *out, const uint8_t *inp,
                                                                int signbit);

#endif
