/* Ed25519 keys and signatures over one of two interchangeable back ends, key blinding, the
 * conversion of curve25519 key pairs, and key files. Any thread may sign and check once
 * ed25519_init has run on the main thread. */
#ifndef MOX_COMMON_CRYPTO_CRYPTO_ED25519_H
#define MOX_COMMON_CRYPTO_CRYPTO_ED25519_H

#include <cstddef>
#include <cstdint>

#include "common/crypto/crypto_curve25519.h"
#include "common/util.h"

#define ED25519_PUBKEY_LEN 32
#define ED25519_SECKEY_LEN 64
#define ED25519_SECKEY_SEED_LEN 32
#define ED25519_SIG_LEN 64
#define ED25519_BLIND_PARAM_LEN 32

/* The encoded point A. */
struct ed25519_public_key_t {
    uint8_t pubkey[ED25519_PUBKEY_LEN];
};
/* The expanded secret key: the clamped scalar (little-endian), then the nonce prefix. The seed
 * it came from is not kept. */
struct ed25519_secret_key_t {
    uint8_t seckey[ED25519_SECKEY_LEN];
};
struct ed25519_keypair_t {
    ed25519_public_key_t pubkey;
    ed25519_secret_key_t seckey;
};
/* R, then S. */
struct ed25519_signature_t {
    uint8_t sig[ED25519_SIG_LEN];
};
/* One entry of a batch check. */
struct ed25519_checkable_t {
    const ed25519_public_key_t *pubkey; /* borrowed */
    ed25519_signature_t signature;
    const uint8_t *msg; /* borrowed */
    size_t len;
};

/* Chooses the back end: the libsodium one when its self-test and a known-answer test pass, else
 * (with a warning) the one that checks with OpenSSL. Early set-up calls it; the first operation
 * otherwise. */
void ed25519_init(void);
/* Forces the libsodium back end (non-zero) or the OpenSSL one. */
void ed25519_set_impl_params(int use_donna);

/* A new secret key from a 32-byte seed of crypto_strongest_rand (extra_strong) or crypto_rand,
 * expanded by the back end in use. The one key generation for both back ends: they only derive
 * keys from seeds, so that ext/ needs no generator. 0, or -1 (seckey_out zeroed). */
MOX_MUST_CHECK int ed25519_secret_key_generate(ed25519_secret_key_t *seckey_out, int extra_strong);
/* The expanded secret key of a 32-byte seed. 0, or -1 (seckey_out zeroed). */
MOX_MUST_CHECK int ed25519_secret_key_from_seed(ed25519_secret_key_t *seckey_out,
                                                const uint8_t *seed);
/* 0, or -1 (pubkey_out zeroed). */
MOX_MUST_CHECK int ed25519_public_key_generate(ed25519_public_key_t *pubkey_out,
                                               const ed25519_secret_key_t *seckey);
/* A new secret key and its public key. 0, or -1 (the pair zeroed). */
MOX_MUST_CHECK int ed25519_keypair_generate(ed25519_keypair_t *keypair_out, int extra_strong);

/* Signs len bytes of msg (msg may be null when len is 0). 0, or -1 (signature_out zeroed). */
MOX_MUST_CHECK int ed25519_sign(ed25519_signature_t *signature_out, const uint8_t *msg, size_t len,
                                const ed25519_keypair_t *keypair);
/* 0 when signature is a valid signature of msg by pubkey, else -1. Logs nothing. */
MOX_MUST_CHECK int ed25519_checksig(const ed25519_signature_t *signature, const uint8_t *msg,
                                    size_t len, const ed25519_public_key_t *pubkey);
/* Checks n_checkable entries. 0 when all are valid, else minus the number of invalid ones. When
 * okay_out is given (n_checkable ints), okay_out[i] becomes 1 or 0. */
MOX_MUST_CHECK int ed25519_checksig_batch(int *okay_out, const ed25519_checkable_t *checkable,
                                          int n_checkable);

/* The ed25519 public key whose curve25519 form is pubkey_in, with the sign bit of x given. 0, or
 * -1 (pubkey_out zeroed) when pubkey_in has no such form. */
MOX_MUST_CHECK int ed25519_public_key_from_curve25519_public_key(
    ed25519_public_key_t *pubkey_out, const curve25519_public_key_t *pubkey_in, int signbit);
/* An ed25519 key pair with the same scalar as inp, and in *signbit_out the sign bit that makes
 * ed25519_public_key_from_curve25519_public_key give its public key from inp's. A pair whose
 * halves do not belong together is a fatal internal error. 0, or -1 (out zeroed) when the back
 * end fails. */
MOX_MUST_CHECK int ed25519_keypair_from_curve25519_keypair(ed25519_keypair_t *out, int *signbit_out,
                                                           const curve25519_keypair_t *inp);

/* inp blinded with the ED25519_BLIND_PARAM_LEN bytes of param. 0, or -1 (out zeroed) when inp is
 * not a point of the prime-order group. out may be inp. */
MOX_MUST_CHECK int ed25519_public_blind(ed25519_public_key_t *out, const ed25519_public_key_t *inp,
                                        const uint8_t *param);
/* The pair inp blinded with param: its public key is ed25519_public_blind of inp's. 0, or -1 (out
 * zeroed) when the back end fails. out may be inp. */
MOX_MUST_CHECK int ed25519_keypair_blind(ed25519_keypair_t *out, const ed25519_keypair_t *inp,
                                         const uint8_t *param);

/* Key files, written atomically with mode 0600: "ed25519v1-secret" with the 64-byte secret key,
 * "ed25519v1-public" with the 32-byte public key. 0 or -1. */
MOX_MUST_CHECK int ed25519_seckey_write_to_file(const ed25519_secret_key_t *seckey,
                                                const char *filename, const char *tag);
MOX_MUST_CHECK int ed25519_pubkey_write_to_file(const ed25519_public_key_t *pubkey,
                                                const char *filename, const char *tag);
/* 0 with *tag_out set (caller frees); or -1 with errno set (EINVAL for another type or size),
 * *tag_out null and the key zeroed. */
MOX_MUST_CHECK int ed25519_seckey_read_from_file(ed25519_secret_key_t *seckey_out, char **tag_out,
                                                 const char *filename);
MOX_MUST_CHECK int ed25519_pubkey_read_from_file(ed25519_public_key_t *pubkey_out, char **tag_out,
                                                 const char *filename);

/* Wipes the whole pair and frees it. Null is a no-op. */
void ed25519_keypair_free_(ed25519_keypair_t *kp);
#define ed25519_keypair_free(kp)                                                                   \
    do {                                                                                           \
        ed25519_keypair_free_(kp);                                                                 \
        (kp) = nullptr;                                                                            \
    } while (0)
/* 1 when the keys are equal (in constant time), else 0. Both must be non-null. */
int ed25519_pubkey_eq(const ed25519_public_key_t *key1, const ed25519_public_key_t *key2);

#ifdef CRYPTO_ED25519_PRIVATE
/* A back end. Every slot returns 0 on success; null slots are absent. */
struct ed25519_impl_t {
    int (*selftest)(void);
    int (*seckey_expand)(uint8_t *sk, const uint8_t *seed);
    int (*pubkey)(uint8_t *pk, const uint8_t *sk);
    int (*open)(const uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *pk);
    int (*sign)(uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *sk, const uint8_t *pk);
    int (*open_batch)(const uint8_t **m, const size_t *mlen, const uint8_t **pk,
                      const uint8_t **sig, size_t num, int *valid);
    int (*blind_secret_key)(uint8_t *out, const uint8_t *inp, const uint8_t *param);
    int (*blind_public_key)(uint8_t *out, const uint8_t *inp, const uint8_t *param);
    int (*pubkey_from_curve25519_pubkey)(uint8_t *out, const uint8_t *inp, int signbit);
};
/* The libsodium back end and the OpenSSL-checking one. */
extern const ed25519_impl_t impl_donna;
extern const ed25519_impl_t impl_ref10;
/* The back end in use, chosen on the first call if not before. Borrowed; static. */
const ed25519_impl_t *get_ed_impl(void);
/* Takes candidate when it passes the self-test and the known-answer test, else warns and takes
 * the OpenSSL-checking back end. */
void ed25519_pick_impl_from(const ed25519_impl_t *candidate);
/* A new pair from a seed of crypto_strongest_rand, expanded and derived by impl: the key
 * generation of every back end. 0, or -1 (the outputs then mean nothing). */
MOX_MUST_CHECK int ed25519_impl_keygen(const ed25519_impl_t *impl, uint8_t *pk, uint8_t *sk);
#endif

#endif
