/* X.509 certificates as the link layer handles them: a wrapper that keeps the DER encoding and
 * its digests beside the library object, strict decoding, and the lifetime check with its log
 * lines. Event-loop thread only. */
#ifndef MOX_COMMON_CRYPTO_X509_H
#define MOX_COMMON_CRYPTO_X509_H

#include <cstddef>
#include <cstdint>

#include "common/crypto/crypto_digest.h"
#include "common/util.h"

typedef struct x509_st X509;
typedef struct X509_name_st X509_NAME;

struct mox_x509_cert_t;

/* Wraps x509, keeping a copy of its DER encoding with its digests and, for an RSA key, the
 * digests of the key. Takes ownership of x509 in every case. Caller frees with
 * mox_x509_cert_free; null for a null x509 or one that cannot be encoded (logged). */
MOX_MUST_CHECK mox_x509_cert_t *mox_x509_cert_new(X509 *x509);
/* Frees the certificate and poisons the record. Null is a no-op. */
void mox_x509_cert_free_(mox_x509_cert_t *cert);
#define mox_x509_cert_free(c)                                                                      \
    do {                                                                                           \
        mox_x509_cert_free_(c);                                                                    \
        (c) = nullptr;                                                                             \
    } while (0)

/* Parses exactly certificate_len bytes holding one certificate in canonical DER. Caller frees;
 * null (logged at info) for anything else. certificate must not be null. */
MOX_MUST_CHECK mox_x509_cert_t *mox_x509_cert_decode(const uint8_t *certificate,
                                                     size_t certificate_len);
/* The stored DER bytes: *encoded_out is borrowed; valid until cert is freed. */
void mox_x509_cert_get_der(const mox_x509_cert_t *cert, const uint8_t **encoded_out,
                           size_t *size_out);
/* Digests of the certificate's RSA key; null when its key is not RSA. Borrowed; valid until cert
 * is freed. */
const common_digests_t *mox_x509_cert_get_id_digests(const mox_x509_cert_t *cert);
/* Digests of the DER encoding. Borrowed; valid until cert is freed. */
const common_digests_t *mox_x509_cert_get_cert_digests(const mox_x509_cert_t *cert);
/* The library object. Borrowed; valid until cert is freed. */
X509 *mox_x509_cert_get0_x509_(const mox_x509_cert_t *cert);

/* 0 when the current time lies within cert's lifetime widened by past_tolerance seconds after its
 * end and future_tolerance seconds before its start; otherwise -1 after logging the lifetime at
 * severity. A validity time the library cannot read counts as outside. */
MOX_MUST_CHECK int check_cert_lifetime_internal(int severity, const X509 *cert, int past_tolerance,
                                                int future_tolerance);

/* A name with one commonName attribute holding cname. Caller frees with X509_NAME_free; null
 * when the library fails. */
MOX_MUST_CHECK X509_NAME *mox_x509_name_new(const char *cname);

#ifdef X509_PRIVATE
struct mox_x509_cert_t {
    X509 *cert;       /* owned */
    uint8_t *encoded; /* owned; the DER of cert */
    size_t encoded_len;
    unsigned pkey_digests_set : 1;
    common_digests_t cert_digests;
    common_digests_t pkey_digests; /* meaningful only with pkey_digests_set */
};
#endif

#endif
