/* Codec of the passphrase-sealed box pwbox_encoded_t (all integers big-endian):
 *   fixedbytes0 (4, "DAVI"), fixedbytes1 (4, "OX00"), header_len (1), skey_header (header_len),
 *   iv (16), data (everything up to the last 32 bytes), hmac (32).
 * It follows the codec contract of ext/codec_rt.h with one difference: freeing releases the arrays
 * without overwriting them, since they hold only the public parts of a box. An index out of range
 * is a fatal internal error. */
#ifndef MOX_WIREPAK_PWBOX_H
#define MOX_WIREPAK_PWBOX_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/util.h"

/* The two magic words as big-endian integers: "DAVI" and "OX00". */
#define PWBOX_ENCODED_FIXEDBYTES0 0x44415649u
#define PWBOX_ENCODED_FIXEDBYTES1 0x4f583030u
#define PWBOX_ENCODED_IV_LEN 16
#define PWBOX_ENCODED_HMAC_LEN 32
#define PWBOX_ENCODED_MAX_HEADER 255
/* Everything but skey_header and data. */
#define PWBOX_ENCODED_OVERHEAD (4 + 4 + 1 + PWBOX_ENCODED_IV_LEN + PWBOX_ENCODED_HMAC_LEN)

struct pwbox_encoded_t;

/* A zeroed box with both magic words set. Caller frees. */
pwbox_encoded_t *pwbox_encoded_new(void);
/* Frees the arrays and the record. Null is a no-op. */
void pwbox_encoded_free(pwbox_encoded_t *obj);
/* Releases skey_header and data, leaving them empty; the record and its other fields stay, so
 * header_len no longer matches until it is set again. */
void pwbox_encoded_clear(pwbox_encoded_t *obj);
/* Null when the box can be encoded, else the first problem. Static text. */
MOX_MUST_CHECK const char *pwbox_encoded_check(const pwbox_encoded_t *obj);
/* 57 + header_len + the data length, or -1 when the check fails. */
MOX_MUST_CHECK ssize_t pwbox_encoded_encoded_len(const pwbox_encoded_t *obj);
/* The old error flag, now cleared. */
uint8_t pwbox_encoded_clear_errors(pwbox_encoded_t *obj);
/* Bytes written, -1 when the check fails, -2 when avail is too small (output then unusable). */
MOX_MUST_CHECK ssize_t pwbox_encoded_encode(uint8_t *output, size_t avail,
                                            const pwbox_encoded_t *obj);
/* len_in (a box always ends at the end of its input) with a new box in *output (caller frees);
 * -1 when a magic word differs or memory runs out, -2 when the input is too short to hold a box
 * with its header; *output is null on failure. */
MOX_MUST_CHECK ssize_t pwbox_encoded_parse(pwbox_encoded_t **output, const uint8_t *input,
                                           size_t len_in);

uint32_t pwbox_encoded_get_fixedbytes0(const pwbox_encoded_t *obj);
/* 0; any value but the fixed one gives -1 and sets the error flag. */
MOX_MUST_CHECK int pwbox_encoded_set_fixedbytes0(pwbox_encoded_t *obj, uint32_t val);
uint32_t pwbox_encoded_get_fixedbytes1(const pwbox_encoded_t *obj);
MOX_MUST_CHECK int pwbox_encoded_set_fixedbytes1(pwbox_encoded_t *obj, uint32_t val);
uint8_t pwbox_encoded_get_header_len(const pwbox_encoded_t *obj);
int pwbox_encoded_set_header_len(pwbox_encoded_t *obj, uint8_t val); /* always 0 */

size_t pwbox_encoded_getlen_skey_header(const pwbox_encoded_t *obj);
uint8_t pwbox_encoded_get_skey_header(const pwbox_encoded_t *obj, size_t idx);
int pwbox_encoded_set_skey_header(pwbox_encoded_t *obj, size_t idx, uint8_t elt); /* always 0 */
/* Borrowed; valid until the header is resized or the box freed. */
uint8_t *pwbox_encoded_getarray_skey_header(pwbox_encoded_t *obj);
const uint8_t *pwbox_encoded_getconstarray_skey_header(const pwbox_encoded_t *obj);
/* 0, or -1 (error flag set) beyond 255 bytes. */
MOX_MUST_CHECK int pwbox_encoded_add_skey_header(pwbox_encoded_t *obj, uint8_t elt);
/* New bytes are zero. 0, or -1 (error flag set) above 255. */
MOX_MUST_CHECK int pwbox_encoded_setlen_skey_header(pwbox_encoded_t *obj, size_t newlen);

size_t pwbox_encoded_getlen_iv(const pwbox_encoded_t *obj); /* 16 */
uint8_t pwbox_encoded_get_iv(const pwbox_encoded_t *obj, size_t idx);
int pwbox_encoded_set_iv(pwbox_encoded_t *obj, size_t idx, uint8_t elt); /* always 0 */
/* The 16 bytes inside the record. Borrowed; valid until the box is freed. */
uint8_t *pwbox_encoded_getarray_iv(pwbox_encoded_t *obj);
const uint8_t *pwbox_encoded_getconstarray_iv(const pwbox_encoded_t *obj);

size_t pwbox_encoded_getlen_data(const pwbox_encoded_t *obj);
uint8_t pwbox_encoded_get_data(const pwbox_encoded_t *obj, size_t idx);
int pwbox_encoded_set_data(pwbox_encoded_t *obj, size_t idx, uint8_t elt); /* always 0 */
/* Borrowed; valid until the data is resized or the box freed. */
uint8_t *pwbox_encoded_getarray_data(pwbox_encoded_t *obj);
const uint8_t *pwbox_encoded_getconstarray_data(const pwbox_encoded_t *obj);
/* No upper limit; -1 (error flag set) only when the storage cannot grow. */
MOX_MUST_CHECK int pwbox_encoded_add_data(pwbox_encoded_t *obj, uint8_t elt);
MOX_MUST_CHECK int pwbox_encoded_setlen_data(pwbox_encoded_t *obj, size_t newlen);

size_t pwbox_encoded_getlen_hmac(const pwbox_encoded_t *obj); /* 32 */
uint8_t pwbox_encoded_get_hmac(const pwbox_encoded_t *obj, size_t idx);
int pwbox_encoded_set_hmac(pwbox_encoded_t *obj, size_t idx, uint8_t elt); /* always 0 */
/* The 32 bytes inside the record. Borrowed; valid until the box is freed. */
uint8_t *pwbox_encoded_getarray_hmac(pwbox_encoded_t *obj);
const uint8_t *pwbox_encoded_getconstarray_hmac(const pwbox_encoded_t *obj);

#endif
