/* Wrapped X.509 certificates. Peers send us certificates in cells and inside TLS; we only accept
 * encodings that re-encode to the same bytes, so that the digests we compute are the digests the
 * sender meant. */
#define X509_PRIVATE
#include "common/crypto/x509.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/crypto/tls.h"
#include "common/util.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <string>

// Turns X.509 certificates into records that hold the parsed object, its DER bytes and digests of
// both the certificate and its RSA key, and judges their lifetimes. Received bytes enter through
// mox_x509_cert_decode, which parses them and hands the object to mox_x509_cert_new; that takes
// ownership of the X509 even when it fails. The accessors lend out pointers into the record, valid
// until it is freed. The lifetime check and the name builder work on bare library objects and need
// no record.
mox_x509_cert_t *mox_x509_cert_new(X509 *x509)
{
    if (!x509)
        return nullptr;

    // With a null buf the library allocates the output itself, so it has to go back through
    // OPENSSL_free. The record keeps its own copy, which mox_free can release.
    unsigned char *buf = nullptr;
    const int length = i2d_X509(x509, &buf);
    if (length <= 0 || buf == nullptr) {
        log_err(LD_CRYPTO, "Couldn't get length of encoded x509 certificate");
        OPENSSL_free(buf);
        X509_free(x509);
        /* The encoder's own complaint would otherwise surface at the next unrelated call. */
        tls_log_errors(nullptr, LOG_INFO, LD_CRYPTO, "encoding a certificate");
        return nullptr;
    }

    auto *cert = static_cast<mox_x509_cert_t *>(mox_malloc_zero(sizeof(mox_x509_cert_t)));
    cert->cert = x509;
    cert->encoded_len = (size_t)length;
    cert->encoded = static_cast<uint8_t *>(mox_memdup(buf, (size_t)length));
    OPENSSL_free(buf);

    if (crypto_common_digests(&cert->cert_digests, reinterpret_cast<const char *>(cert->encoded),
                              cert->encoded_len) < 0) {
        /* Cannot happen short of a broken library; the digests stay zero. */
        crypto_log_errors(LOG_WARN, "digesting a certificate");
    }

    // X509_get_pubkey hands out a new reference, so both branches must give it up. A certificate
    // with a non-RSA key is still accepted, only without key digests.
    EVP_PKEY *pkey = X509_get_pubkey(x509);
    if (pkey && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) {
        crypto_pk_t *pk = crypto_new_pk_from_evp_pkey_(pkey); /* takes the reference */
        if (crypto_pk_get_common_digests(pk, &cert->pkey_digests) == 0)
            cert->pkey_digests_set = 1;
        crypto_pk_free(pk);
    } else {
        EVP_PKEY_free(pkey);
        if (!pkey)
            tls_log_errors(nullptr, LOG_INFO, LD_CRYPTO, "reading a certificate's key");
    }
    return cert;
}

void mox_x509_cert_free_(mox_x509_cert_t *cert)
{
    if (!cert)
        return;
    X509_free(cert->cert);
    mox_free(cert->encoded);
    // The wipe has to follow the two releases above, since it overwrites the pointers they need.
    memwipe(cert, 0x03, sizeof(*cert));
    mox_free_(cert);
}

mox_x509_cert_t *mox_x509_cert_decode(const uint8_t *certificate, size_t certificate_len)
{
    // Drains errors left by earlier calls, so that what is logged at the end belongs to this
    // decoding.
    check_no_tls_errors();
    mox_assert(certificate != nullptr);

    mox_x509_cert_t *newcert = nullptr;
    if (certificate_len <= (size_t)INT_MAX) {
        const unsigned char *cp = certificate;
        X509 *x509 = d2i_X509(nullptr, &cp, (long)certificate_len);
        // d2i_X509 moves cp past what it parsed and ignores anything behind it. A 700-byte
        // certificate with one extra byte gives 700 against 701 and is refused.
        if (x509 && cp - certificate != (ptrdiff_t)certificate_len) {
            X509_free(x509);
            x509 = nullptr;
        }
        newcert = mox_x509_cert_new(x509);
        if (newcert && (newcert->encoded_len != certificate_len ||
                        memcmp(newcert->encoded, certificate, certificate_len) != 0)) {
            /* Accepted but not canonical: it would not be the object its digest names. */
            mox_x509_cert_free(newcert);
        }
    }
    if (!newcert)
        tls_log_errors(nullptr, LOG_INFO, LD_CRYPTO, "decoding a certificate");
    return newcert;
}

void mox_x509_cert_get_der(const mox_x509_cert_t *cert, const uint8_t **encoded_out,
                           size_t *size_out)
{
    mox_assert(cert);
    mox_assert(encoded_out);
    mox_assert(size_out);
    *encoded_out = cert->encoded;
    *size_out = cert->encoded_len;
}

// Null when the key is missing, not RSA or could not be digested, so callers never take unset
// digests for an identity.
const common_digests_t *mox_x509_cert_get_id_digests(const mox_x509_cert_t *cert)
{
    mox_assert(cert);
    return cert->pkey_digests_set ? &cert->pkey_digests : nullptr;
}

const common_digests_t *mox_x509_cert_get_cert_digests(const mox_x509_cert_t *cert)
{
    mox_assert(cert);
    return &cert->cert_digests;
}

// Adds no reference: the caller must not free the result or use it after cert is gone.
X509 *mox_x509_cert_get0_x509_(const mox_x509_cert_t *cert)
{
    mox_assert(cert);
    return cert->cert;
}

/* The library's text for t, or null (its errors logged) when it cannot print it. */
static bool asn1_time_text(BIO *bio, const ASN1_TIME *t, std::string *out)
{
    (void)BIO_reset(bio);
    if (!ASN1_TIME_print(bio, t)) {
        tls_log_errors(nullptr, LOG_WARN, LD_NET, "printing certificate lifetime");
        return false;
    }
    char *data = nullptr;
    // The text lies in the BIO's own memory without a terminating NUL, hence the explicit length.
    // It is copied because the next reset of the same BIO discards it.
    const long len = BIO_get_mem_data(bio, &data);
    out->assign(data ? data : "", len > 0 ? (size_t)len : 0);
    return true;
}

static void log_cert_lifetime(int severity, const X509 *cert, const char *problem, time_t now)
{
    log_fn(severity, LD_GENERAL,
           "Certificate %s. Either their clock is set wrong, or your clock is wrong.", problem);

    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio) {
        log_warn(LD_GENERAL, "Couldn't allocate BIO!");
    } else {
        std::string s1, s2;
        if (asn1_time_text(bio, X509_get0_notBefore(cert), &s1) &&
            asn1_time_text(bio, X509_get0_notAfter(cert), &s2)) {
            char mytime[64];
            struct tm tm;
            if (gmtime_r(&now, &tm) &&
                strftime(mytime, sizeof(mytime), "%b %d %H:%M:%S %Y UTC", &tm) != 0) {
                log_fn(severity, LD_GENERAL,
                       "(certificate lifetime runs from %s through %s. Your time is %s.)",
                       s1.c_str(), s2.c_str(), mytime);
            } else {
                log_fn(severity, LD_GENERAL,
                       "(certificate lifetime runs from %s through %s. Couldn't get your time.)",
                       s1.c_str(), s2.c_str());
            }
        }
        BIO_free(bio);
    }
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "getting certificate lifetime");
}

// Returns 0 inside the widened lifetime, else -1 after logging. Tolerances are in seconds: with
// two days past and 30 days future, a certificate that ended yesterday or starts in 29 days
// passes, while one that ended three days ago fails.
int check_cert_lifetime_internal(int severity, const X509 *cert, int past_tolerance,
                                 int future_tolerance)
{
    mox_assert(cert);
    const time_t now = time(nullptr);
    const char *problem = nullptr;

    /* -2 means the library could not read the time: such a certificate proves no lifetime. */
    const int cmp_start = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), now + future_tolerance);
    if (cmp_start > 0 || cmp_start == -2) {
        problem = "not yet valid";
    } else {
        const int cmp_end = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), now - past_tolerance);
        // An end exactly at the limit compares as 0 and still passes.
        if (cmp_end == -1 || cmp_end == -2)
            problem = "already expired";
    }
    if (!problem)
        return 0;
    log_cert_lifetime(severity, cert, problem, now);
    return -1;
}

// The caller frees the result. On null the library's errors stay queued for the caller to log; a
// cname above the library's 64-character limit for common names ends that way.
X509_NAME *mox_x509_name_new(const char *cname)
{
    mox_assert(cname);
    X509_NAME *name = X509_NAME_new();
    if (!name)
        return nullptr;
    // The first -1 lets the library measure the string, the second appends the entry, and 0 puts
    // it in a name component of its own.
    if (!X509_NAME_add_entry_by_txt(name, "commonName", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char *>(cname), -1, -1, 0)) {
        X509_NAME_free(name);
        return nullptr;
    }
    return name;
}
