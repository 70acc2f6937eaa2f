/* X25519 keys: generation, the Diffie-Hellman handshake and key files. Worker threads may run
 * handshakes and make keys once curve25519_init has run on the main thread. */
#ifndef MOX_COMMON_CRYPTO_CRYPTO_CURVE25519_H
#define MOX_COMMON_CRYPTO_CRYPTO_CURVE25519_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

#define CURVE25519_PUBKEY_LEN 32
#define CURVE25519_SECKEY_LEN 32
#define CURVE25519_OUTPUT_LEN 32

/* A u-coordinate, little-endian. */
struct curve25519_public_key_t {
    uint8_t public_key[CURVE25519_PUBKEY_LEN];
};
/* Always stored clamped. */
struct curve25519_secret_key_t {
    uint8_t secret_key[CURVE25519_SECKEY_LEN];
};
struct curve25519_keypair_t {
    curve25519_public_key_t pubkey;
    curve25519_secret_key_t seckey;
};

/* Chooses how public keys are made: through the library's fast fixed-base multiplication when it
 * proves right against known answers and the generic multiplication, else (with a warning)
 * through the generic one. Early set-up calls it; a first key generation calls it otherwise. */
void curve25519_init(void);
/* Forces the choice: non-zero for the fast fixed-base multiplication, 0 for the generic one. */
void curve25519_set_impl_params(int use_ed);

/* 32 random bytes (the strongest source when extra_strong), clamped. Always 0. */
int curve25519_secret_key_generate(curve25519_secret_key_t *key_out, int extra_strong);
/* The public key of seckey. 0, or -1 (key_out zeroed) when the multiplication fails. */
MOX_MUST_CHECK int curve25519_public_key_generate(curve25519_public_key_t *key_out,
                                                  const curve25519_secret_key_t *seckey);
/* A new secret key and its public key. 0, or -1 (the pair zeroed). */
MOX_MUST_CHECK int curve25519_keypair_generate(curve25519_keypair_t *keypair_out, int extra_strong);

/* 1 unless all 32 bytes are zero (in constant time), else 0. */
int curve25519_public_key_is_ok(const curve25519_public_key_t *key);

/* The X25519 shared secret of skey and pkey into CURVE25519_OUTPUT_LEN bytes of output. A
 * small-order pkey gives all zeros, which the caller must check for and refuse. */
void curve25519_handshake(uint8_t *output, const curve25519_secret_key_t *skey,
                          const curve25519_public_key_t *pkey);

/* Stores the pair as a "c25519v1" key file with tag (atomically, mode 0600). 0 or -1. */
MOX_MUST_CHECK int curve25519_keypair_write_to_file(const curve25519_keypair_t *keypair,
                                                    const char *fname, const char *tag);
/* Reads a "c25519v1" key file of exactly 64 key bytes whose public half belongs to its secret
 * half. 0 with *tag_out set (caller frees), or -1 with errno set, the pair zeroed and *tag_out
 * null. */
MOX_MUST_CHECK int curve25519_keypair_read_from_file(curve25519_keypair_t *keypair_out,
                                                     char **tag_out, const char *fname);

#ifdef CRYPTO_CURVE25519_PRIVATE
/* -1 until chosen, 1 for the fast fixed-base multiplication, 0 for the generic one. */
extern int curve25519_use_ed;
/* out = the X25519 product of secret and point (top bit of point ignored). 0, or -1 with out
 * zeroed for a small-order point. */
MOX_MUST_CHECK int curve25519_impl(uint8_t *output, const uint8_t *secret, const uint8_t *point);
/* The public key of secret through the fast fixed-base multiplication. 0, or -1 (output
 * zeroed). */
MOX_MUST_CHECK int curve25519_basepoint_fast(uint8_t *output, const uint8_t *secret);
/* Replaces the fast multiplication used by the choice and by method 1, so that a test can break
 * it; null restores it. */
typedef int (*curve25519_basepoint_fn_t)(uint8_t *output, const uint8_t *secret);
void curve25519_set_basepoint_fast_fn_for_testing(curve25519_basepoint_fn_t fn);
#endif

#endif
