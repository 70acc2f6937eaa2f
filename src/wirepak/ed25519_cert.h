/* The wire codec of ed25519 certificates (ed25519_cert_t) and their extensions
 * (ed25519_cert_extension_t): bytes, lengths and fields, with no signature checks; those are
 * or/mox_cert's. The codecs follow the contract of ext/codec_rt.h; every integer on the wire is
 * big-endian. An index out of range is a fatal internal error. */
#ifndef MOX_WIREPAK_ED25519_CERT_H
#define MOX_WIREPAK_ED25519_CERT_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/util.h"

struct ed25519_cert_extension_t;
struct ed25519_cert_t;

/* The kind of key a certificate certifies. */
#define CERTIFIED_KEY_ED25519 1
/* Extension holding the 32-byte key that signed the certificate. */
#define ED25519_EXT_SIGNING_KEY 4
/* A reader that does not know an extension with this flag must refuse the certificate. */
#define ED25519_EXT_FLAG_AFFECTS_VALIDATION 1

/* The sizes of an ed25519 key and signature as the codec carries them. */
constexpr size_t ED25519_CERT_KEY_LEN = 32;
constexpr size_t ED25519_CERT_SIG_LEN = 64;
/* Limits that the one- and two-byte count fields set. */
constexpr size_t ED25519_CERT_MAX_EXTENSIONS = 255;
constexpr size_t ED25519_CERT_EXT_MAX_BODY = 65535;
/* Fixed parts: a certificate without extensions; an extension header. */
constexpr size_t ED25519_CERT_FIXED_LEN = 104;
constexpr size_t ED25519_CERT_EXT_HEADER_LEN = 4;

/* ---- One extension: ext_length (2), ext_type (1), ext_flags (1), body ---- */

/* A zeroed extension. Caller frees. */
ed25519_cert_extension_t *ed25519_cert_extension_new(void);
/* Wipes and frees. Null is a no-op. */
void ed25519_cert_extension_free(ed25519_cert_extension_t *obj);
/* Null when the extension can be encoded, else the first problem. Static text. */
MOX_MUST_CHECK const char *ed25519_cert_extension_check(const ed25519_cert_extension_t *obj);
/* The exact encoded size, or -1 when the check fails. */
MOX_MUST_CHECK ssize_t ed25519_cert_extension_encoded_len(const ed25519_cert_extension_t *obj);
/* The old error flag, now cleared. */
uint8_t ed25519_cert_extension_clear_errors(ed25519_cert_extension_t *obj);
/* Bytes written, -1 when the check fails or a body is too long, -2 when avail is too small. The
 * length field written is that of the body, whatever ext_length holds. */
MOX_MUST_CHECK ssize_t ed25519_cert_extension_encode(uint8_t *output, size_t avail,
                                                     const ed25519_cert_extension_t *obj);
/* Bytes consumed with a new extension in *output (caller frees); -2 truncated, -1 invalid (a
 * signing-key extension whose body is not 32 bytes); *output is null on failure. */
MOX_MUST_CHECK ssize_t ed25519_cert_extension_parse(ed25519_cert_extension_t **output,
                                                    const uint8_t *input, size_t len_in);
uint16_t ed25519_cert_extension_get_ext_length(const ed25519_cert_extension_t *obj);
int ed25519_cert_extension_set_ext_length(ed25519_cert_extension_t *obj, uint16_t val); /* 0 */
uint8_t ed25519_cert_extension_get_ext_type(const ed25519_cert_extension_t *obj);
int ed25519_cert_extension_set_ext_type(ed25519_cert_extension_t *obj, uint8_t val); /* 0 */
uint8_t ed25519_cert_extension_get_ext_flags(const ed25519_cert_extension_t *obj);
int ed25519_cert_extension_set_ext_flags(ed25519_cert_extension_t *obj, uint8_t val); /* 0 */
/* The 32 bytes of a signing-key extension. Borrowed; valid until obj is freed. */
size_t ed25519_cert_extension_getlen_un_signing_key(const ed25519_cert_extension_t *obj);
uint8_t ed25519_cert_extension_get_un_signing_key(const ed25519_cert_extension_t *obj, size_t idx);
int ed25519_cert_extension_set_un_signing_key(ed25519_cert_extension_t *obj, size_t idx,
                                              uint8_t elt); /* always 0 */
uint8_t *ed25519_cert_extension_getarray_un_signing_key(ed25519_cert_extension_t *obj);
const uint8_t *
ed25519_cert_extension_getconstarray_un_signing_key(const ed25519_cert_extension_t *obj);
/* The raw body of any other extension. Borrowed; valid until the body changes. */
size_t ed25519_cert_extension_getlen_un_unparsed(const ed25519_cert_extension_t *obj);
uint8_t ed25519_cert_extension_get_un_unparsed(const ed25519_cert_extension_t *obj, size_t idx);
int ed25519_cert_extension_set_un_unparsed(ed25519_cert_extension_t *obj, size_t idx,
                                           uint8_t elt); /* always 0 */
uint8_t *ed25519_cert_extension_getarray_un_unparsed(ed25519_cert_extension_t *obj);
const uint8_t *
ed25519_cert_extension_getconstarray_un_unparsed(const ed25519_cert_extension_t *obj);
/* Resizes the raw body (new bytes zero). 0, or -1 (error flag) past ED25519_CERT_EXT_MAX_BODY. */
MOX_MUST_CHECK int ed25519_cert_extension_setlen_un_unparsed(ed25519_cert_extension_t *obj,
                                                             size_t newlen);
/* Appends a byte to the raw body. 0, or -1 (error flag) past ED25519_CERT_EXT_MAX_BODY. */
MOX_MUST_CHECK int ed25519_cert_extension_add_un_unparsed(ed25519_cert_extension_t *obj,
                                                          uint8_t elt);

/* ---- A certificate: see ED25519_CERT_FIXED_LEN plus the extensions ---- */

/* A zeroed certificate with version 1. Caller frees. */
ed25519_cert_t *ed25519_cert_new(void);
/* Frees the extensions too. Null is a no-op. */
void ed25519_cert_free(ed25519_cert_t *obj);
/* Null when the certificate can be encoded, else the first problem. Static text. */
MOX_MUST_CHECK const char *ed25519_cert_check(const ed25519_cert_t *obj);
/* The exact encoded size, or -1 when the check fails. */
MOX_MUST_CHECK ssize_t ed25519_cert_encoded_len(const ed25519_cert_t *obj);
/* The old error flag (of the record and its extensions), now cleared. */
uint8_t ed25519_cert_clear_errors(ed25519_cert_t *obj);
/* Bytes written, -1 invalid record, -2 when avail is too small. */
MOX_MUST_CHECK ssize_t ed25519_cert_encode(uint8_t *output, size_t avail,
                                           const ed25519_cert_t *obj);
/* Bytes consumed with a new certificate in *output (caller frees); -2 truncated, -1 invalid;
 * *output is null on failure. Bytes after the signature are not consumed. */
MOX_MUST_CHECK ssize_t ed25519_cert_parse(ed25519_cert_t **output, const uint8_t *input,
                                          size_t len_in);
uint8_t ed25519_cert_get_version(const ed25519_cert_t *obj);
/* 0, or -1 (error flag) for anything but 1. */
MOX_MUST_CHECK int ed25519_cert_set_version(ed25519_cert_t *obj, uint8_t val);
uint8_t ed25519_cert_get_cert_type(const ed25519_cert_t *obj);
int ed25519_cert_set_cert_type(ed25519_cert_t *obj, uint8_t val); /* always 0 */
uint32_t ed25519_cert_get_exp_field(const ed25519_cert_t *obj);
int ed25519_cert_set_exp_field(ed25519_cert_t *obj, uint32_t val); /* always 0 */
uint8_t ed25519_cert_get_cert_key_type(const ed25519_cert_t *obj);
int ed25519_cert_set_cert_key_type(ed25519_cert_t *obj, uint8_t val); /* always 0 */
/* The 32 certified key bytes. Borrowed; valid until obj is freed. */
size_t ed25519_cert_getlen_certified_key(const ed25519_cert_t *obj);
uint8_t ed25519_cert_get_certified_key(const ed25519_cert_t *obj, size_t idx);
int ed25519_cert_set_certified_key(ed25519_cert_t *obj, size_t idx, uint8_t elt); /* always 0 */
uint8_t *ed25519_cert_getarray_certified_key(ed25519_cert_t *obj);
const uint8_t *ed25519_cert_getconstarray_certified_key(const ed25519_cert_t *obj);
uint8_t ed25519_cert_get_n_extensions(const ed25519_cert_t *obj);
int ed25519_cert_set_n_extensions(ed25519_cert_t *obj, uint8_t val); /* always 0 */
size_t ed25519_cert_getlen_ext(const ed25519_cert_t *obj);
/* Borrowed; valid until the extension list changes or obj is freed. */
ed25519_cert_extension_t *ed25519_cert_get_ext(ed25519_cert_t *obj, size_t idx);
const ed25519_cert_extension_t *ed25519_cert_getconst_ext(const ed25519_cert_t *obj, size_t idx);
/* Appends elt and takes ownership of it in every case. 0, or -1 (error flag, elt freed) for a
 * 256th extension. n_extensions is not changed. */
MOX_MUST_CHECK int ed25519_cert_add_ext(ed25519_cert_t *obj, ed25519_cert_extension_t *elt);
/* Puts elt (taken over) at idx and frees the extension it replaces, unless that is elt. Always 0.
 */
int ed25519_cert_set_ext(ed25519_cert_t *obj, size_t idx, ed25519_cert_extension_t *elt);
/* The same without freeing the replaced extension, which is the caller's again. Always 0. */
int ed25519_cert_set0_ext(ed25519_cert_t *obj, size_t idx, ed25519_cert_extension_t *elt);
/* The extension slots. Borrowed; valid until the extension list changes or obj is freed. */
ed25519_cert_extension_t **ed25519_cert_getarray_ext(ed25519_cert_t *obj);
/* Resizes the extension list: new slots are null (the record cannot be encoded until they are
 * filled), dropped extensions are freed. 0, or -1 (error flag) past ED25519_CERT_MAX_EXTENSIONS. */
MOX_MUST_CHECK int ed25519_cert_setlen_ext(ed25519_cert_t *obj, size_t newlen);
/* The 64 signature bytes. Borrowed; valid until obj is freed. */
size_t ed25519_cert_getlen_signature(const ed25519_cert_t *obj);
uint8_t ed25519_cert_get_signature(const ed25519_cert_t *obj, size_t idx);
int ed25519_cert_set_signature(ed25519_cert_t *obj, size_t idx, uint8_t elt); /* always 0 */
uint8_t *ed25519_cert_getarray_signature(ed25519_cert_t *obj);
const uint8_t *ed25519_cert_getconstarray_signature(const ed25519_cert_t *obj);

#endif
