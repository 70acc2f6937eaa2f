/* Ed25519 certificates as checked objects (mox_cert_t): parsing, signature checks, making signed
 * certificates, and making the cross-certificate with which a relay's RSA identity key vouches
 * for its ed25519 master key. The byte codecs beneath are wirepak/ed25519_cert.h and
 * wirepak/rsa_ed_crosscert.h, which this header includes. */
#ifndef MOX_OR_MOX_CERT_H
#define MOX_OR_MOX_CERT_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "common/crypto/crypto_ed25519.h"
#include "common/util.h"
#include "wirepak/ed25519_cert.h"
#include "wirepak/rsa_ed_crosscert.h"

struct crypto_pk_t;

/* Certificate types of the documents: an ed25519 identity key certifying a signing key, and a
 * curve25519 onion key (converted to ed25519) certifying the identity key. */
#define CERT_TYPE_ID_SIGNING 4
#define CERT_TYPE_ONION_ID 10
/* Flag of mox_cert_create: carry the signing key in an extension. */
#define MOX_CERT_INCLUDE_SIGNING_KEY 1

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
