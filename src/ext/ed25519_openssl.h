/* The second ed25519 back end: hashes and verification from OpenSSL, the group and scalar
 * arithmetic of signing and blinding from libsodium (OpenSSL cannot sign with an expanded key or
 * multiply by an arbitrary scalar). It has no self-test and no batch check. Keys are raw bytes:
 * 32-byte public keys, 64-byte expanded secret keys, 32-byte seeds, 64-byte signatures. Every
 * function returns 0 on success and non-zero otherwise; outputs are only meaningful on success. */
#ifndef MOX_EXT_ED25519_OPENSSL_H
#define MOX_EXT_ED25519_OPENSSL_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

/* The expanded secret key of a 32-byte seed. The seed is the caller's: new keys draw it in the
 * cryptographic layer, which owns the generators. */
MOX_MUST_CHECK int ed25519_openssl_seckey_expand(uint8_t *sk, const uint8_t *seed);
MOX_MUST_CHECK int ed25519_openssl_pubkey(uint8_t *pk, const uint8_t *sk);
/* 0 when sig is a valid signature of m by pk. OpenSSL also refuses a non-canonical S. */
MOX_MUST_CHECK int ed25519_openssl_open(const uint8_t *sig, const uint8_t *m, size_t mlen,
                                        const uint8_t *pk);
/* sig = the signature of m by the expanded key sk whose public key is pk. */
MOX_MUST_CHECK int ed25519_openssl_sign(uint8_t *sig, const uint8_t *m, size_t mlen,
                                        const uint8_t *sk, const uint8_t *pk);
/* out = inp blinded with the 32-byte param; out may be inp. */
MOX_MUST_CHECK int ed25519_openssl_blind_secret_key(uint8_t *out, const uint8_t *inp,
                                                    const uint8_t *param);
/* out = the public key inp blinded with param; -1 (out unchanged) when inp is not a point of the
 * prime-order group. out may be inp. */
MOX_MUST_CHECK int ed25519_openssl_blind_public_key(uint8_t *out, const uint8_t *inp,
                                                    const uint8_t *param);
/* The ed25519 public key of a curve25519 public key and sign bit. */
MOX_MUST_CHECK int ed25519_openssl_pubkey_from_curve25519_pubkey(uint8_t *out, const uint8_t *inp,
                                                                 int signbit);

#endif
