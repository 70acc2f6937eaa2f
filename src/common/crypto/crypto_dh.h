/* Finite-field Diffie-Hellman in two fixed 1024-bit groups with generator 2: the circuit group
 * (the second Oakley group of RFC 2409) for circuit and rendezvous handshakes, and a prime of our
 * own for the TLS contexts. */
#ifndef MOX_COMMON_CRYPTO_CRYPTO_DH_H
#define MOX_COMMON_CRYPTO_CRYPTO_DH_H

#include <cstddef>
#include <sys/types.h>

#include "common/util.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct bignum_st BIGNUM;

/* Size of a public value on the wire, in bytes. */
#define DH_BYTES (1024 / 8)
/* Length of the private exponents we generate, in bits. */
#define DH_PRIVATE_KEY_BITS 320

/* Uses of a Diffie-Hellman object; circuit and rendezvous share the circuit group. */
#define DH_TYPE_CIRCUIT 1
#define DH_TYPE_REND 2
#define DH_TYPE_TLS 3

/* The largest secret crypto_dh_compute_secret expands to. */
#define DH_MAX_SECRET_BYTES 5119

struct crypto_dh_t;

/* A new object of the group dh_type selects, without a key pair yet; NULL (logged) when the
 * library fails. Caller frees with crypto_dh_free. Any other dh_type is fatal. */
MOX_MUST_CHECK crypto_dh_t *crypto_dh_new(int dh_type);
/* A second wrapper holding another reference to the same library object. Caller frees with
 * crypto_dh_free. A key pair generated later through one wrapper is not seen by the other. */
crypto_dh_t *crypto_dh_dup(const crypto_dh_t *dh);
/* The size of the group's prime in bytes (128). */
int crypto_dh_get_bytes(crypto_dh_t *dh);
/* Generates a fresh key pair, replacing any earlier one. 0 on success, -1 (logged) on failure. */
MOX_MUST_CHECK int crypto_dh_generate_public(crypto_dh_t *dh);
/* Writes the public value big-endian, right-aligned and zero-filled, into all pubkey_len bytes of
 * pubkey, generating the key pair first if there is none. 0 on success, -1 when pubkey_len is too
 * small or generation fails. */
MOX_MUST_CHECK int crypto_dh_get_public(crypto_dh_t *dh, char *pubkey, size_t pubkey_len);
/* Checks the peer's big-endian public value, derives the shared value and expands it with the
 * SHA-1 counter expansion into secret_bytes_out bytes of secret_out. Returns secret_bytes_out, or
 * -1 when the peer value is refused (logged at severity) or the library fails. secret_bytes_out
 * above DH_MAX_SECRET_BYTES is fatal. */
MOX_MUST_CHECK ssize_t crypto_dh_compute_secret(int severity, crypto_dh_t *dh, const char *pubkey,
                                                size_t pubkey_len, char *secret_out,
                                                size_t secret_bytes_out);
/* Drops the wrapper's reference to the library object and frees the wrapper. NULL is a no-op. */
void crypto_dh_free_(crypto_dh_t *dh);
#define crypto_dh_free(dh)                                                                         \
    do {                                                                                           \
        crypto_dh_free_(dh);                                                                       \
        (dh) = nullptr;                                                                            \
    } while (0)

/* The library object: domain parameters, and the key pair once generated. Borrowed; valid until
 * the wrapper is freed or generates a new key pair. For the TLS contexts. */
EVP_PKEY *crypto_dh_get_dh_(crypto_dh_t *dh);

/* (Re)builds and validates the TLS group. Called by the lazy set-up; a prime that fails
 * validation is fatal. */
void crypto_set_tls_dh_prime(void);
/* Frees the process-wide group parameters, clearing them. For crypto_global_cleanup; a later
 * crypto_dh_new builds them again. */
void crypto_dh_free_all(void);

#ifdef CRYPTO_DH_PRIVATE
/* Range check of a circuit-group public value: 0 when 2 <= value <= p-2, otherwise -1 after
 * logging at severity. */
MOX_MUST_CHECK int mox_check_dh_key(int severity, const BIGNUM *bn);
/* The prime of the group dh_type selects. Borrowed; valid until crypto_dh_free_all or, for the
 * TLS group, crypto_set_tls_dh_prime. */
const BIGNUM *crypto_dh_get_prime_(int dh_type);
/* 0 when the library's check of the pair (p, g) leaves no finding, else -1. */
MOX_MUST_CHECK int crypto_dh_validate_params_(const BIGNUM *p, const BIGNUM *g);
#endif

#endif
