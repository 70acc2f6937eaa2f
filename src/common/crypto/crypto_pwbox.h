/* Passphrase-sealed boxes: a short secret encrypted with AES-128-CTR and authenticated with
 * HMAC-SHA256 under 48 key bytes derived from a passphrase (the box's own S2K specifier). The wire
 * form is pwbox_encoded_t (wirepak/pwbox.h). Nothing here logs; opening costs one full key
 * derivation whatever the outcome. */
#ifndef MOX_COMMON_CRYPTO_CRYPTO_PWBOX_H
#define MOX_COMMON_CRYPTO_CRYPTO_PWBOX_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

/* Results of crypto_unpwbox. */
#define PWBOX_OPEN_OK 0
#define PWBOX_OPEN_BAD_SECRET -1 /* the HMAC does not match: wrong passphrase or altered box */
#define PWBOX_OPEN_CORRUPTED -2  /* anything else */

/* The largest secret a box holds: its length travels as a 32-bit number. */
#define PWBOX_MAX_INPUT_LEN ((size_t)UINT32_MAX - 256)

/* Seals input_len bytes (at most PWBOX_MAX_INPUT_LEN) under secret with a new specifier of the
 * kind s2k_flags selects. 0 with the box in *out (caller frees) and its length in *outlen_out, or
 * -1 with *out null. */
MOX_MUST_CHECK int crypto_pwbox(uint8_t **out, size_t *outlen_out, const uint8_t *input,
                                size_t input_len, const char *secret, size_t secret_len,
                                unsigned s2k_flags);

/* Opens the box of input_len bytes at inp. PWBOX_OPEN_OK with the secret in *out (caller frees;
 * wipe before freeing) and its length in *outlen_out, else PWBOX_OPEN_BAD_SECRET or
 * PWBOX_OPEN_CORRUPTED with *out null. */
MOX_MUST_CHECK int crypto_unpwbox(uint8_t **out, size_t *outlen_out, const uint8_t *inp,
                                  size_t input_len, const char *secret, size_t secret_len);

#endif
