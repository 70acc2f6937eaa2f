/* Secret-to-key: keys derived from a passphrase and a stored specifier (salt and work factor),
 * and passphrase checks against a stored specifier-and-key value.
 *
 * A typed specifier is one type byte and a body:
 *   0  RFC 2440 iterated and salted SHA-1: 8-byte salt, count byte          -> 20-byte key
 *   1  PBKDF2-HMAC-SHA1: 16-byte salt, log2 of the iteration count          -> 20-byte key
 *   2  scrypt: 16-byte salt, 2 parameter bytes (recognised, never derived)  -> 32-byte key
 * The 9-byte body of type 0 on its own, without a type byte, is the legacy specifier. */
#ifndef MOX_COMMON_CRYPTO_CRYPTO_S2K_H
#define MOX_COMMON_CRYPTO_CRYPTO_S2K_H

#include <cstddef>
#include <cstdint>

#include "common/wire_labels.h"
#include "common/util.h"

/* The legacy specifier: salt and count byte. */
#define S2K_RFC2440_SPECIFIER_LEN 9
#define S2K_RFC2440_SALT_LEN 8
/* The count byte written into new specifiers and hashed control passwords: 65536 bytes hashed. */
#define S2K_RFC2440_DEFAULT_COUNT 96
/* The largest typed specifier a sealed box accepts. */
#define S2K_MAXLEN 64

/* Flag for secret_to_key_make_specifier and secret_to_key_new: type 1 instead of type 0. */
#define S2K_FLAG_PBKDF2 (1u << 2)

/* Results besides 0 (success). */
#define S2K_ERR_FAILED -1        /* the derivation itself failed */
#define S2K_ERR_BAD_SECRET -2    /* the passphrase does not give the stored key */
#define S2K_ERR_BAD_ALGORITHM -3 /* unknown specifier type */
#define S2K_ERR_BAD_PARAMS -4    /* a PBKDF2 log2 iteration count above 31 */
#define S2K_ERR_NO_SCRYPT -5     /* a scrypt specifier */
#define S2K_ERR_TRUNCATED -6     /* the output buffer is too small */
#define S2K_ERR_BAD_LEN -7       /* a specifier or stored key of the wrong length */

/* How many bytes of salt || secret, repeated, the RFC 2440 derivation hashes for a count byte.
 * Bytes of a secret past this less the salt never reach the digest. */
constexpr size_t s2k_rfc2440_bytes_hashed(uint8_t count_byte)
{
    return ((size_t)16 + (count_byte & 15)) << ((count_byte >> 4) + 6);
}

/* The iterated and salted RFC 2440 derivation over secret with the 9-byte legacy specifier: the
 * first key_out_len bytes of the SHA-1 digest, or for more than 20 bytes an HKDF-SHA256 expansion
 * of it (at most CRYPTO_RFC5869_MAX_KEY_OUT bytes). */
void secret_to_key_rfc2440(char *key_out, size_t key_out_len, const char *secret, size_t secret_len,
                           const char *s2k_specifier);

/* Writes a new typed specifier with a random salt into buf: the length written (type byte
 * included), or S2K_ERR_TRUNCATED when buf_len is not larger than the body. */
MOX_MUST_CHECK int secret_to_key_make_specifier(uint8_t *buf, size_t buf_len, unsigned flags);

/* A new specifier followed by the key derived from secret, into buf; *len_out gets their total.
 * 0 or an S2K error. */
MOX_MUST_CHECK int secret_to_key_new(uint8_t *buf, size_t buf_len, size_t *len_out,
                                     const char *secret, size_t secret_len, unsigned flags);

/* key_out_len bytes derived from secret under the specifier spec (typed, or the 9-byte legacy
 * form). 0 or an S2K error. */
MOX_MUST_CHECK int secret_to_key_derivekey(uint8_t *key_out, size_t key_out_len,
                                           const uint8_t *spec, size_t spec_len, const char *secret,
                                           size_t secret_len);

/* Whether secret gives the key stored after the specifier: 0, S2K_ERR_BAD_SECRET, or another S2K
 * error for a malformed value. Takes the same time for a right and a wrong secret. */
MOX_MUST_CHECK int secret_to_key_check(const uint8_t *spec_and_key, size_t spec_and_key_len,
                                       const char *secret, size_t secret_len);

#ifdef CRYPTO_S2K_PRIVATE

/* The derivation of one type over a body (without the type byte). 0 or an S2K error. */
MOX_MUST_CHECK int secret_to_key_compute_key(uint8_t *key_out, size_t key_out_len,
                                             const uint8_t *body, size_t body_len,
                                             const char *secret, size_t secret_len, int type);

/* scrypt (RFC 7914) from the library with explicit parameters, kept beside the type-2 specifier
 * that cannot use it yet. 0, or -1 when the library refuses the parameters. */
MOX_MUST_CHECK int secret_to_key_scrypt_raw(uint8_t *key_out, size_t key_out_len,
                                            const char *secret, size_t secret_len,
                                            const uint8_t *salt, size_t salt_len, uint64_t n,
                                            uint64_t r, uint64_t p);
#endif

#endif
