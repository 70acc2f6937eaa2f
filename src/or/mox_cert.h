/* Ed25519 certificates: the wire codec of a certificate (ed25519_cert_t with its extensions
 * ed25519_cert_extension_t), the parsed and checked certificate object mox_cert_t, and the
 * cross-certificate (rsa_ed_crosscert_t) with which a relay's RSA identity key vouches for its
 * ed25519 master key. The codecs follow the contract of ext/codec_rt.h; every integer on the wire
 * is big-endian. An index out of range is a fatal internal error. */
#ifndef MOX_OR_MOX_CERT_H
#define MOX_OR_MOX_CERT_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "common/crypto/crypto_ed25519.h"
#include "common/util.h"

struct crypto_pk_t;
struct ed25519_cert_extension_t;
struct ed25519_cert_t;
struct rsa_ed_crosscert_t;

/* Certificate types of the documents: an ed25519 identity key certifying a signing key, and a
 * curve25519 onion key (converted to ed25519) certifying the identity key. */
#define CERT_TYPE_ID_SIGNING 4
#define CERT_TYPE_ONION_ID 10
/* The kind of key a certificate certifies. */
#define CERTIFIED_KEY_ED25519 1
/* Extension holding the 32-byte key that signed the certificate. */
#define ED25519_EXT_SIGNING_KEY 4
/* A reader that does not know an extension with this flag must refuse the certificate. */
#define ED25519_EXT_FLAG_AFFECTS_VALIDATION 1
/* Flag of mox_cert_create: carry the signing key in an extension. */
#define MOX_CERT_INCLUDE_SIGNING_KEY 1

/* Limits that the one- and two-byte count fields set. */
constexpr size_t ED25519_CERT_MAX_EXTENSIONS = 255;
constexpr size_t ED25519_CERT_EXT_MAX_BODY = 65535;
constexpr size_t RSA_ED_CROSSCERT_MAX_SIG = 255;
/* Fixed parts: a certificate without extensions; an extension header; the signed part and the
 * fixed part of a cross-certificate. */
constexpr size_t ED25519_CERT_FIXED_LEN = 104;
constexpr size_t ED25519_CERT_EXT_HEADER_LEN = 4;
constexpr size_t RSA_ED_CROSSCERT_SIGNED_LEN = 36;
constexpr size_t RSA_ED_CROSSCERT_FIXED_LEN = 37;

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
uint8_t *ed25519_cert_extension_getarray_un_signing_key(ed25519_cert_extension_t *obj);
const uint8_t *
ed25519_cert_extension_getconstarray_un_signing_key(const ed25519_cert_extension_t *obj);
/* The raw body of any other extension. Borrowed; valid until the body changes. */
size_t ed25519_cert_extension_getlen_un_unparsed(const ed25519_cert_extension_t *obj);
uint8_t *ed25519_cert_extension_getarray_un_unparsed(ed25519_cert_extension_t *obj);
const uint8_t *
ed25519_cert_extension_getconstarray_un_unparsed(const ed25519_cert_extension_t *obj);
/* Resizes the raw body (new bytes zero). 0, or -1 (error flag) past ED25519_CERT_EXT_MAX_BODY. */
MOX_MUST_CHECK int ed25519_cert_extension_setlen_un_unparsed(ed25519_cert_extension_t *obj,
                                                             size_t newlen);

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
/* The 64 signature bytes. Borrowed; valid until obj is freed. */
uint8_t *ed25519_cert_getarray_signature(ed25519_cert_t *obj);
const uint8_t *ed25519_cert_getconstarray_signature(const ed25519_cert_t *obj);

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
/* Borrowed; valid until the signature array changes. */
uint8_t *rsa_ed_crosscert_getarray_sig(rsa_ed_crosscert_t *obj);
const uint8_t *rsa_ed_crosscert_getconstarray_sig(const rsa_ed_crosscert_t *obj);
/* 0, or -1 (error flag) past RSA_ED_CROSSCERT_MAX_SIG bytes. sig_len is not changed. */
MOX_MUST_CHECK int rsa_ed_crosscert_add_sig(rsa_ed_crosscert_t *obj, uint8_t elt);
/* New bytes zero. 0, or -1 (error flag) past RSA_ED_CROSSCERT_MAX_SIG. */
MOX_MUST_CHECK int rsa_ed_crosscert_setlen_sig(rsa_ed_crosscert_t *obj, size_t newlen);

/* ---- Certificate objects ---- */

struct mox_cert_t {
    ed25519_public_key_t signed_key;
    ed25519_public_key_t signing_key; /* meaningful once included or recorded by a check */
    time_t valid_until;
    uint8_t *encoded; /* owned */
    size_t encoded_len;
    uint8_t cert_type;
    unsigned signing_key_included : 1;
    unsigned sig_bad : 1;
    unsigned sig_ok : 1;
    unsigned cert_expired : 1;
    unsigned cert_valid : 1;
};

/* A new object for exactly len bytes of encoded (trailing bytes refuse it). Caller frees; null,
 * without a log line, for anything invalid. */
MOX_MUST_CHECK mox_cert_t *mox_cert_parse(const uint8_t *encoded, size_t len);
/* Wipes the encoding and the record. Null is a no-op. */
void mox_cert_free_(mox_cert_t *cert);
#define mox_cert_free(c)                                                                           \
    do {                                                                                           \
        mox_cert_free_(c);                                                                         \
        (c) = nullptr;                                                                             \
    } while (0)
/* Fills *checkable_out for a batch check with pubkey, or with the included signing key when
 * pubkey is null; its pointers are borrowed from cert and pubkey. 0, or -1 when no key is known. */
MOX_MUST_CHECK int mox_cert_get_checkable_sig(ed25519_checkable_t *checkable_out,
                                              const mox_cert_t *cert,
                                              const ed25519_public_key_t *pubkey);
/* 0 when cert is unexpired at now (0: not looked at) and signed by pubkey (or its included key),
 * else -1. Records the outcome in cert's flags, and the verifying key in signing_key. */
MOX_MUST_CHECK int mox_cert_checksig(mox_cert_t *cert, const ed25519_public_key_t *pubkey,
                                     time_t now);
/* A new certificate of cert_type for signed_key, signed by signing_key, expiring lifetime seconds
 * after now rounded up to a whole hour, already verified. Caller frees; null (logged) on
 * failure. */
MOX_MUST_CHECK mox_cert_t *mox_cert_create(const ed25519_keypair_t *signing_key, uint8_t cert_type,
                                           const ed25519_public_key_t *signed_key, time_t now,
                                           time_t lifetime, uint32_t flags);
/* A deep copy. Caller frees; null for a null cert. */
MOX_MUST_CHECK mox_cert_t *mox_cert_dup(const mox_cert_t *cert);
/* 1 when both encodings are equal, else 0. Neither may be null. */
int mox_cert_eq(const mox_cert_t *cert1, const mox_cert_t *cert2);
/* As mox_cert_eq, with two nulls equal and one null unequal. */
int mox_cert_opt_eq(const mox_cert_t *cert1, const mox_cert_t *cert2);

/* A cross-certificate in which rsa_key (private, at most 2040 bits) vouches for ed_key until
 * expires (rounded up to a whole hour): its length, with the new bytes in *cert (caller frees). */
MOX_MUST_CHECK ssize_t mox_make_rsa_ed25519_crosscert(const ed25519_public_key_t *ed_key,
                                                      const crypto_pk_t *rsa_key, time_t expires,
                                                      uint8_t **cert);

#endif
