/* The authority certificate store: the key certificates the process has seen, by authority
 * identity, kept in "cached-certs". */
#ifndef MOX_OR_NODELIST_AUTHCERT_H
#define MOX_OR_NODELIST_AUTHCERT_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct smartlist_t;

/* Where a certificate handed to trusted_dirs_load_certs_from_string came from. */
enum cert_source_t {
    CERT_SOURCE_SELF = 0,
    CERT_SOURCE_STORE = 1,
    CERT_SOURCE_BY_ID = 2,
    CERT_SOURCE_BY_ID_AND_SK = 3,
    CERT_SOURCE_VOTE = 4,
};

/* Parses and stores every certificate in contents (cert_source_t source); with flush, rewrites
 * "cached-certs". Tells the consensus code that certificates arrived. 0, or -1 when one failed
 * to parse (those before it stay stored). */
MOX_MUST_CHECK int trusted_dirs_load_certs_from_string(const char *contents, int source, int flush);
/* Loads "cached-certs" at start-up: 0 when it is missing, else the load's result. */
MOX_MUST_CHECK int trusted_dirs_reload_certs(void);
/* Rewrites "cached-certs" when the set of certificates changed. */
void trusted_dirs_flush_certs_to_disk(void);

/* The stored certificate of that identity with that signing key, or null. Borrowed; valid until
 * the store changes. */
authority_cert_t *authority_cert_get_by_digests(const char *id_digest, const char *sk_digest);
/* The newest stored certificate of that identity, or null. Borrowed; as above. */
authority_cert_t *authority_cert_get_newest_by_id(const char *id_digest);
/* The first stored certificate with that signing key, or null. Borrowed; as above. */
authority_cert_t *authority_cert_get_by_sk_digest(const char *sk_digest);
/* Appends every stored certificate (borrowed) to certs_out. */
void authority_cert_get_all(smartlist_t *certs_out);
/* True when fetching the identity's newest certificate has failed more than once. */
int authority_cert_dl_looks_uncertain(const char *id_digest);
/* Records a failed fetch of a certificate by identity (sk_digest null) or by both digests. */
void authority_cert_dl_failed(const char *id_digest, const char *sk_digest, int status);
/* True when the certificate's signing key is one of the known-bad signing keys. */
int authority_cert_is_blacklisted(const authority_cert_t *cert);
/* Launches fetches of the certificates that the authorities or consensus (may be null) need. */
void authority_certs_fetch_missing(networkstatus_t *status, time_t now);
/* Drops certificates superseded or expired for 48 hours. */
void authority_cert_expire_old(time_t now);
/* Frees a certificate; null is a no-op. */
void authority_cert_free_(authority_cert_t *cert);
#define authority_cert_free(c)                                                                     \
    do {                                                                                           \
        authority_cert_free_(c);                                                                   \
        (c) = nullptr;                                                                             \
    } while (0)
/* Frees every stored certificate (shutdown). */
void authority_certs_free_all(void);

#endif
