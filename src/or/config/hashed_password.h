/* The HashedControlPassword lines: the texts decode to what a controller's password must hash
 * to. Decoding reads only the option text, so validation checks the lines without the control
 * port. */
#ifndef MOX_OR_CONFIG_HASHED_PASSWORD_H
#define MOX_OR_CONFIG_HASHED_PASSWORD_H

#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_s2k.h"

struct config_line_t;
struct smartlist_t;

/* A decoded hashed password: a 9-byte string-to-key specifier and the 20-byte key. */
#define HASHED_PASSWORD_LEN (S2K_RFC2440_SPECIFIER_LEN + DIGEST_LEN)

/* The 29-byte hashed passwords of the lines ("16:" and 58 hex digits, or base64 of 29 bytes), in
 * order; null when any line is malformed. Caller frees the list and each element. */
smartlist_t *decode_hashed_passwords(const config_line_t *passwords);

#endif
