/* The wire codec of the cross-certificate (rsa_ed_crosscert_t) with which a relay's RSA identity
 * key vouches for its ed25519 master key: bytes, lengths and fields; making a signed one is
 * or/mox_cert's. The codec follows the contract of ext/codec_rt.h; every integer on the wire is
 * big-endian. An index out of range is a fatal internal error. */
#ifndef MOX_WIREPAK_RSA_ED_CROSSCERT_H
#define MOX_WIREPAK_RSA_ED_CROSSCERT_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/util.h"

struct rsa_ed_crosscert_t;

/* The size of the ed25519 key as the codec carries it. */
constexpr size_t RSA_ED_CROSSCERT_KEY_LEN = 32;
/* The limit that the one-byte signature length sets. */
constexpr size_t RSA_ED_CROSSCERT_MAX_SIG = 255;
/* The signed part and the fixed part of a cross-certificate. */
constexpr size_t RSA_ED_CROSSCERT_SIGNED_LEN = 36;
constexpr size_t RSA_ED_CROSSCERT_FIXED_LEN = 37;

/* ---- The cross-certificate: ed_key (32), expiration (4), sig_len (1), sig ---- */

/* A zeroed record. Caller frees. */
rsa_ed_crosscert_t *rsa_ed_crosscert_new(void);
/* Wipes and frees. Null is a no-op. */
void rsa_ed_crosscert_free(rsa_ed_crosscert_t *obj);
/* Null when the record can be encoded, else the first problem. Static text. */
MOX_MUST_CHECK const char *rsa_ed_crosscert_check(const rsa_ed_crosscert_t *obj);
/* The exact encoded size, or -1 when the check fails. */
MOX_MUST_CHECK ssize_t rsa_ed_crosscert_encoded_len(const rsa_ed_crosscert_t *obj);
/* The old error flag, now cleared. */
uint8_t rsa_ed_crosscert_clear_errors(rsa_ed_crosscert_t *obj);
/* Bytes written, -1 invalid record, -2 when avail is too small. */
MOX_MUST_CHECK ssize_t rsa_ed_crosscert_encode(uint8_t *output, size_t avail,
                                               const rsa_ed_crosscert_t *obj);
/* Bytes consumed with a new record in *output (caller frees); -2 truncated, -1 out of memory;
 * *output is null on failure. Bytes after the signature are not consumed. */
MOX_MUST_CHECK ssize_t rsa_ed_crosscert_parse(rsa_ed_crosscert_t **output, const uint8_t *input,
                                              size_t len_in);
/* The 32 key bytes. Borrowed; valid until obj is freed. */
size_t rsa_ed_crosscert_getlen_ed_key(const rsa_ed_crosscert_t *obj);
uint8_t rsa_ed_crosscert_get_ed_key(const rsa_ed_crosscert_t *obj, size_t idx);
int rsa_ed_crosscert_set_ed_key(rsa_ed_crosscert_t *obj, size_t idx, uint8_t elt); /* always 0 */
uint8_t *rsa_ed_crosscert_getarray_ed_key(rsa_ed_crosscert_t *obj);
const uint8_t *rsa_ed_crosscert_getconstarray_ed_key(const rsa_ed_crosscert_t *obj);
uint32_t rsa_ed_crosscert_get_expiration(const rsa_ed_crosscert_t *obj);
int rsa_ed_crosscert_set_expiration(rsa_ed_crosscert_t *obj, uint32_t val); /* always 0 */
/* Just after the expiration field in the parsed input (the end of the signed bytes). Borrowed;
 * points into the input given to rsa_ed_crosscert_parse and is valid while that input is; null
 * for a record that was not parsed. */
const uint8_t *rsa_ed_crosscert_get_end_of_signed(const rsa_ed_crosscert_t *obj);
uint8_t rsa_ed_crosscert_get_sig_len(const rsa_ed_crosscert_t *obj);
int rsa_ed_crosscert_set_sig_len(rsa_ed_crosscert_t *obj, uint8_t val); /* always 0 */
size_t rsa_ed_crosscert_getlen_sig(const rsa_ed_crosscert_t *obj);
uint8_t rsa_ed_crosscert_get_sig(const rsa_ed_crosscert_t *obj, size_t idx);
int rsa_ed_crosscert_set_sig(rsa_ed_crosscert_t *obj, size_t idx, uint8_t elt); /* always 0 */
/* Borrowed; valid until the signature array changes. */
uint8_t *rsa_ed_crosscert_getarray_sig(rsa_ed_crosscert_t *obj);
const uint8_t *rsa_ed_crosscert_getconstarray_sig(const rsa_ed_crosscert_t *obj);
/* 0, or -1 (error flag) past RSA_ED_CROSSCERT_MAX_SIG bytes. sig_len is not changed. */
MOX_MUST_CHECK int rsa_ed_crosscert_add_sig(rsa_ed_crosscert_t *obj, uint8_t elt);
/* New bytes zero. 0, or -1 (error flag) past RSA_ED_CROSSCERT_MAX_SIG. */
MOX_MUST_CHECK int rsa_ed_crosscert_setlen_sig(rsa_ed_crosscert_t *obj, size_t newlen);

#endif
