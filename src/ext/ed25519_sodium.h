/* The preferred ed25519 back end: everything from libsodium (hashes, verification, group and
 * scalar arithmetic), plus a self-test of that arithmetic. Keys are raw bytes: 32-byte public
 * keys, 64-byte expanded secret keys, 32-byte seeds, 64-byte signatures. Every function returns 0
 * on success and non-zero otherwise; outputs are only meaningful on success. */
#ifndef MOX_EXT_ED25519_SODIUM_H
#define MOX_EXT_ED25519_SODIUM_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

/* Known-answer checks of the scalar and point arithmetic at the edges of their ranges. */
MOX_MUST_CHECK int ed25519_sodium_selftest(void);
/* The expanded secret key of a 32-byte seed. The seed is the caller's: new keys draw it in the
 * cryptographic layer, which owns the generators. */
MOX_MUST_CHECK int ed25519_sodium_seckey_expand(uint8_t *sk, const uint8_t *seed);
MOX_MUST_CHECK int ed25519_sodium_pubkey(uint8_t *pk, const uint8_t *sk);
/* 0 when sig is a valid signature of m by pk. Besides what the scheme requires, libsodium refuses
 * a non-canonical S and small-order or non-canonical R and public keys. */
MOX_MUST_CHECK int ed25519_sodium_open(const uint8_t *sig, const uint8_t *m, size_t mlen,
                                       const uint8_t *pk);
/* sig = the signature of m by the expanded key sk whose public key is pk. */
MOX_MUST_CHECK int ed25519_sodium_sign(uint8_t *sig, const uint8_t *m, size_t mlen,
                                       const uint8_t *sk, const uint8_t *pk);
/* Checks num signatures; valid[i] becomes 1 or 0. 0 when all are valid. libsodium has no
 * multi-scalar multiplication, so a combined random-coefficient check would cost more than the
 * separate checks; each one is checked on its own. */
MOX_MUST_CHECK int ed25519_sodium_open_batch(const uint8_t **m, const size_t *mlen,
                                             const uint8_t **pk, const uint8_t **sig, size_t num,
                                             int *valid);
/* out = inp blinded with the 32-byte param; out may be inp. */
MOX_MUST_CHECK int ed25519_sodium_blind_secret_key(uint8_t *out, const uint8_t *inp,
                                                   const uint8_t *param);
/* out = the public key inp blinded with param; -1 (out unchanged) when inp is not a point of the
 * prime-order group. out may be inp. */
MOX_MUST_CHECK int ed25519_sodium_blind_public_key(uint8_t *out, const uint8_t *inp,
                                                   const uint8_t *param);
/* The ed25519 public key of a curve25519 public key and sign bit. */
MOX_MUST_CHECK int ed25519_sodium_pubkey_from_curve25519_pubkey(uint8_t *out, const uint8_t *inp,
                                                                int signbit);

#endif
