/* The relay's RSA keys: its identity key and digest, the key that identifies this process on the
 * links it opens, a v3 authority's signing key and certificate, the TLS contexts made from them
 * and the fingerprint files (the onion keys are onion_keys.h, the ed25519 chain routerkeys.h; the
 * start-up sequence that loads or makes every key is relay/init_keys.h). Main thread only. */
#ifndef MOX_OR_IDENTITY_ROUTER_KEYS_H
#define MOX_OR_IDENTITY_ROUTER_KEYS_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"
#include "or/identity/onion_keys.h"

struct authority_cert_t;
struct crypto_pk_t;

/* Whether this process is a relay and its RSA identity key is loaded. */
int server_identity_key_is_set(void);
/* Borrowed; valid until the keys are replaced or freed. Only in server mode with a key (fatal
 * otherwise). */
crypto_pk_t *get_server_identity_key(void);
/* Takes ownership of k (null forgets the key) and recomputes the identity digest. */
void set_server_identity_key(crypto_pk_t *k);
/* Whether the client-side link identity key exists. */
int client_identity_key_is_set(void);
/* The RSA identity key this process shows on the links it opens. Borrowed; only when
 * client_identity_key_is_set() (fatal otherwise). */
crypto_pk_t *get_tlsclient_identity_key(void);
/* Takes ownership of k (null forgets the key). */
void set_client_identity_key(crypto_pk_t *k);
/* The SHA-1 digest of the identity key (all zero without one). Borrowed; static. */
const char *router_get_my_id_digest(void);
/* Whether the 20 bytes are this relay's identity digest; 0 without an identity key. */
int router_digest_is_me(const char *digest);
/* Whether this process may write a new key to fname: it holds, or can take now, the data
 * directory's lock. Logs at severity when not. */
int may_write_new_key_file(const char *fname, int severity);
/* The RSA private key in fname; when it is missing or empty and generate is set, a new 1024-bit
 * key written there (only while this process holds or can take the data directory's lock; with
 * log_greeting the first such key logs a note for the operator of a new relay). Failures are
 * logged at severity. Caller frees; null on failure or, without generate, when there is no key. */
MOX_MUST_CHECK crypto_pk_t *init_key_from_file(const char *fname, int generate, int severity,
                                               int log_greeting);
/* Writes "fingerprint" (or "hashed-fingerprint") in the data directory unless it already holds
 * the right line. 0, or -1 (logged). Only with a server identity key. */
MOX_MUST_CHECK int router_write_fingerprint(int hashed);
/* The step of init_keys that loads or makes the identity key and the key shown on the links this
 * relay opens. 0, or -1 (logged). */
MOX_MUST_CHECK int init_identity_keys(const or_options_t *options);
/* For a process that is not a relay: a fresh link key and TLS contexts. 0, or -1 (logged). */
MOX_MUST_CHECK int init_keys_client(void);
/* Initialises the cryptography library with the acceleration options. 0, or -1 (logged). */
MOX_MUST_CHECK int init_keys_common(void);
/* Makes new TLS contexts with new link certificates from the current keys (the client key must
 * exist). 0, or negative. */
MOX_MUST_CHECK int router_initialize_tls_context(void);
/* Warns when the authority's key certificate nears expiry, spaced by how near it is. */
void v3_authority_check_key_expiry(void);
/* Borrowed; valid until the keys are reloaded or freed. Null when absent. */
authority_cert_t *get_my_v3_authority_cert(void);
crypto_pk_t *get_my_v3_authority_signing_key(void);
authority_cert_t *get_my_v3_legacy_cert(void);
crypto_pk_t *get_my_v3_legacy_signing_key(void);
/* Frees the RSA keys, the authority pairs and the onion keys. */
void router_keys_free_all(void);

#ifdef ROUTER_KEYS_PRIVATE
/* The authority pairs, for relay/ that loads them at start-up. */
namespace router_keys
{
extern crypto_pk_t *authority_signing_key;
extern authority_cert_t *authority_key_certificate;
extern crypto_pk_t *legacy_signing_key;
extern authority_cert_t *legacy_key_certificate;
} // namespace router_keys
#endif

#endif
