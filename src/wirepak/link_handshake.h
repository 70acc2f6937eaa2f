/* Codecs of the link-handshake cell bodies: CERTS (certs_cell_t of certs_cell_cert_t entries),
 * AUTH_CHALLENGE (auth_challenge_cell_t) and AUTHENTICATE of the first method (auth1_t, parsed
 * under an auth_ctx_t). All integers are big-endian. Each record type follows the codec contract
 * of ext/codec_rt.h; an index out of range is a fatal internal error. */
#ifndef MOX_WIREPAK_LINK_HANDSHAKE_H
#define MOX_WIREPAK_LINK_HANDSHAKE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/wire_labels.h"
#include "common/util.h"

/* Field widths and the limits set by the count fields. */
#define CERTS_CELL_MAX_CERTS 255
#define CERTS_CELL_CERT_MAX_BODY 65535
#define CERTS_CELL_CERT_HEADER_LEN 3
#define AUTH_CHALLENGE_CHALLENGE_LEN 32
#define AUTH_CHALLENGE_MAX_METHODS 65535
#define AUTH_CHALLENGE_FIXED_LEN 34
#define AUTH1_DIGEST_FIELD_LEN 32
#define AUTH1_RAND_LEN 24
/* Bytes before the signature, without and with the two ed25519 identity fields. */
#define AUTH1_FIXED_LEN 224
#define AUTH1_FIXED_LEN_ED 288

struct certs_cell_cert_t;
struct certs_cell_t;
struct auth_challenge_cell_t;
struct auth_ctx_t;
struct auth1_t;

/* ---- One CERTS entry: cert_type (1), cert_len (2), body (cert_len bytes) ---- */

/* A zeroed entry. Caller frees. */
certs_cell_cert_t *certs_cell_cert_new(void);
/* Wipes and frees. Null is a no-op. */
void certs_cell_cert_free(certs_cell_cert_t *obj);
/* Null when the entry can be encoded, else the first problem. Static text. */
MOX_MUST_CHECK const char *certs_cell_cert_check(const certs_cell_cert_t *obj);
/* The exact encoded size, or -1 when the check fails. */
MOX_MUST_CHECK ssize_t certs_cell_cert_encoded_len(const certs_cell_cert_t *obj);
/* The old error flag, now cleared. */
uint8_t certs_cell_cert_clear_errors(certs_cell_cert_t *obj);
/* Bytes written, -1 when the check fails, -2 when avail is too small (output then unusable). */
MOX_MUST_CHECK ssize_t certs_cell_cert_encode(uint8_t *output, size_t avail,
                                              const certs_cell_cert_t *obj);
/* Bytes consumed with a new entry in *output (caller frees); -2 truncated, -1 out of memory;
 * *output is null on failure. Bytes after the entry are not consumed. */
MOX_MUST_CHECK ssize_t certs_cell_cert_parse(certs_cell_cert_t **output, const uint8_t *input,
                                             size_t len_in);
uint8_t certs_cell_cert_get_cert_type(const certs_cell_cert_t *obj);
int certs_cell_cert_set_cert_type(certs_cell_cert_t *obj, uint8_t val); /* always 0 */
uint16_t certs_cell_cert_get_cert_len(const certs_cell_cert_t *obj);
int certs_cell_cert_set_cert_len(certs_cell_cert_t *obj, uint16_t val); /* always 0 */
size_t certs_cell_cert_getlen_body(const certs_cell_cert_t *obj);
uint8_t certs_cell_cert_get_body(const certs_cell_cert_t *obj, size_t idx);
int certs_cell_cert_set_body(certs_cell_cert_t *obj, size_t idx, uint8_t elt); /* always 0 */
/* Borrowed; valid until the body is resized or the entry freed. */
uint8_t *certs_cell_cert_getarray_body(certs_cell_cert_t *obj);
const uint8_t *certs_cell_cert_getconstarray_body(const certs_cell_cert_t *obj);
/* 0, or -1 (error flag set) beyond 65535 bytes. */
MOX_MUST_CHECK int certs_cell_cert_add_body(certs_cell_cert_t *obj, uint8_t elt);
/* New bytes are zero. 0, or -1 (error flag set) for more than 65535 bytes. */
MOX_MUST_CHECK int certs_cell_cert_setlen_body(certs_cell_cert_t *obj, size_t newlen);

/* ---- CERTS body: n_certs (1), n_certs entries ---- */

/* A zeroed cell. Caller frees. */
certs_cell_t *certs_cell_new(void);
/* Frees the entries, then wipes and frees the cell. Null is a no-op. */
void certs_cell_free(certs_cell_t *obj);
MOX_MUST_CHECK const char *certs_cell_check(const certs_cell_t *obj);
MOX_MUST_CHECK ssize_t certs_cell_encoded_len(const certs_cell_t *obj);
uint8_t certs_cell_clear_errors(certs_cell_t *obj);
MOX_MUST_CHECK ssize_t certs_cell_encode(uint8_t *output, size_t avail, const certs_cell_t *obj);
/* Bytes consumed with a new cell in *output (caller frees); -2 truncated, -1 out of memory. */
MOX_MUST_CHECK ssize_t certs_cell_parse(certs_cell_t **output, const uint8_t *input, size_t len_in);
uint8_t certs_cell_get_n_certs(const certs_cell_t *obj);
int certs_cell_set_n_certs(certs_cell_t *obj, uint8_t val); /* always 0 */
size_t certs_cell_getlen_certs(const certs_cell_t *obj);
/* Borrowed; valid until the entry is replaced or the cell freed. */
certs_cell_cert_t *certs_cell_get_certs(certs_cell_t *obj, size_t idx);
const certs_cell_cert_t *certs_cell_getconst_certs(const certs_cell_t *obj, size_t idx);
/* Takes ownership of elt and frees the entry it replaces (unless the same). Always 0. */
int certs_cell_set_certs(certs_cell_t *obj, size_t idx, certs_cell_cert_t *elt);
/* Takes ownership of elt; the replaced entry is not freed (the caller keeps it). Always 0. */
int certs_cell_set0_certs(certs_cell_t *obj, size_t idx, certs_cell_cert_t *elt);
/* Takes ownership of elt on success; 0, or -1 (error flag set) for a 256th entry. */
MOX_MUST_CHECK int certs_cell_add_certs(certs_cell_t *obj, certs_cell_cert_t *elt);
/* Borrowed; valid until the array is resized or the cell freed. */
certs_cell_cert_t **certs_cell_getarray_certs(certs_cell_t *obj);
/* New slots are null, dropped entries freed. 0, or -1 (error flag set) above 255. */
MOX_MUST_CHECK int certs_cell_setlen_certs(certs_cell_t *obj, size_t newlen);

/* ---- AUTH_CHALLENGE body: challenge (32), n_methods (2), methods (2 x n_methods) ---- */

auth_challenge_cell_t *auth_challenge_cell_new(void);      /* caller frees */
void auth_challenge_cell_free(auth_challenge_cell_t *obj); /* null is a no-op */
MOX_MUST_CHECK const char *auth_challenge_cell_check(const auth_challenge_cell_t *obj);
MOX_MUST_CHECK ssize_t auth_challenge_cell_encoded_len(const auth_challenge_cell_t *obj);
uint8_t auth_challenge_cell_clear_errors(auth_challenge_cell_t *obj);
MOX_MUST_CHECK ssize_t auth_challenge_cell_encode(uint8_t *output, size_t avail,
                                                  const auth_challenge_cell_t *obj);
/* Bytes consumed with a new cell in *output (caller frees); -2 truncated, -1 out of memory. */
MOX_MUST_CHECK ssize_t auth_challenge_cell_parse(auth_challenge_cell_t **output,
                                                 const uint8_t *input, size_t len_in);
size_t auth_challenge_cell_getlen_challenge(const auth_challenge_cell_t *obj); /* 32 */
uint8_t auth_challenge_cell_get_challenge(const auth_challenge_cell_t *obj, size_t idx);
int auth_challenge_cell_set_challenge(auth_challenge_cell_t *obj, size_t idx, uint8_t elt);
/* The 32 bytes inside the record. Borrowed; valid until the cell is freed. */
uint8_t *auth_challenge_cell_getarray_challenge(auth_challenge_cell_t *obj);
const uint8_t *auth_challenge_cell_getconstarray_challenge(const auth_challenge_cell_t *obj);
uint16_t auth_challenge_cell_get_n_methods(const auth_challenge_cell_t *obj);
int auth_challenge_cell_set_n_methods(auth_challenge_cell_t *obj, uint16_t val); /* always 0 */
size_t auth_challenge_cell_getlen_methods(const auth_challenge_cell_t *obj);
uint16_t auth_challenge_cell_get_methods(const auth_challenge_cell_t *obj, size_t idx);
int auth_challenge_cell_set_methods(auth_challenge_cell_t *obj, size_t idx, uint16_t elt);
/* Borrowed; valid until the array is resized or the cell freed. */
uint16_t *auth_challenge_cell_getarray_methods(auth_challenge_cell_t *obj);
const uint16_t *auth_challenge_cell_getconstarray_methods(const auth_challenge_cell_t *obj);
/* 0, or -1 (error flag set) beyond 65535 methods. */
MOX_MUST_CHECK int auth_challenge_cell_add_methods(auth_challenge_cell_t *obj, uint16_t elt);
MOX_MUST_CHECK int auth_challenge_cell_setlen_methods(auth_challenge_cell_t *obj, size_t newlen);

/* ---- Parsing context of AUTHENTICATE bodies: is_ed 1 adds the ed25519 identity fields ---- */

auth_ctx_t *auth_ctx_new(void);      /* caller frees */
void auth_ctx_free(auth_ctx_t *ctx); /* null is a no-op */
uint8_t auth_ctx_get_is_ed(const auth_ctx_t *ctx);
/* Any value is stored; a value other than 0 or 1 makes auth1 records unencodable under it. */
int auth_ctx_set_is_ed(auth_ctx_t *ctx, uint8_t val);

/* ---- AUTHENTICATE body of the first method ----
 * type (8), cid, sid, [u1_cid_ed, u1_sid_ed when is_ed], slog, clog, scert, tlssecrets (32 each),
 * rand (24), sig (the rest). */

auth1_t *auth1_new(void);      /* caller frees */
void auth1_free(auth1_t *obj); /* wipes; null is a no-op */
/* As the other checks, plus "Context was NULL" and "Bad tag for union" (is_ed not 0 or 1). */
MOX_MUST_CHECK const char *auth1_check(const auth1_t *obj, const auth_ctx_t *ctx);
MOX_MUST_CHECK ssize_t auth1_encoded_len(const auth1_t *obj, const auth_ctx_t *ctx);
uint8_t auth1_clear_errors(auth1_t *obj);
MOX_MUST_CHECK ssize_t auth1_encode(uint8_t *output, size_t avail, const auth1_t *obj,
                                    const auth_ctx_t *ctx);
/* Bytes consumed (always len_in) with a new record in *output (caller frees); -1 without a usable
 * context, -2 when the input ends before rand. The two positions point into input: borrowed;
 * valid while input lives. */
MOX_MUST_CHECK ssize_t auth1_parse(auth1_t **output, const uint8_t *input, size_t len_in,
                                   const auth_ctx_t *ctx);

/* Fixed fields: getlen gives the width; getarray points into the record (borrowed; valid until
 * the record is freed); set always gives 0. */
#define AUTH1_FIXED_FIELD_DECL(field)                                                              \
    size_t auth1_getlen_##field(const auth1_t *obj);                                               \
    uint8_t auth1_get_##field(const auth1_t *obj, size_t idx);                                     \
    int auth1_set_##field(auth1_t *obj, size_t idx, uint8_t elt);                                  \
    uint8_t *auth1_getarray_##field(auth1_t *obj);                                                 \
    const uint8_t *auth1_getconstarray_##field(const auth1_t *obj);
AUTH1_FIXED_FIELD_DECL(type)
AUTH1_FIXED_FIELD_DECL(cid)
AUTH1_FIXED_FIELD_DECL(sid)
AUTH1_FIXED_FIELD_DECL(u1_cid_ed)
AUTH1_FIXED_FIELD_DECL(u1_sid_ed)
AUTH1_FIXED_FIELD_DECL(slog)
AUTH1_FIXED_FIELD_DECL(clog)
AUTH1_FIXED_FIELD_DECL(scert)
AUTH1_FIXED_FIELD_DECL(tlssecrets)
AUTH1_FIXED_FIELD_DECL(rand)
#undef AUTH1_FIXED_FIELD_DECL

/* Just after tlssecrets and just after rand in the parsed input, or null for a record that was not
 * parsed. Borrowed; valid while that input lives. */
const uint8_t *auth1_get_end_of_fixed_part(const auth1_t *obj);
const uint8_t *auth1_get_end_of_signed(const auth1_t *obj);

size_t auth1_getlen_sig(const auth1_t *obj);
uint8_t auth1_get_sig(const auth1_t *obj, size_t idx);
int auth1_set_sig(auth1_t *obj, size_t idx, uint8_t elt); /* always 0 */
/* Borrowed; valid until the signature is resized or the record freed. */
uint8_t *auth1_getarray_sig(auth1_t *obj);
const uint8_t *auth1_getconstarray_sig(const auth1_t *obj);
/* No upper limit; -1 (error flag set) only when the storage cannot grow. */
MOX_MUST_CHECK int auth1_add_sig(auth1_t *obj, uint8_t elt);
MOX_MUST_CHECK int auth1_setlen_sig(auth1_t *obj, size_t newlen);

#endif
