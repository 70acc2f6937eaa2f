/* TLS links: the library set-up and its error queue, our link, identity and authentication
 * certificates, the two process-wide TLS contexts, TLS connections over sockets with reads,
 * writes, shutdown and byte accounting, the handshake that tells the link-handshake generation of
 * a client from its cipher list, and the checks of the peer's certificates with the secrets that
 * bind link authentication to one session.
 *
 * Callers never see the library's result values: every operation answers with the MOX_TLS_*
 * codes below. Everything here runs on the event-loop thread. */
#ifndef MOX_COMMON_CRYPTO_TLS_H
#define MOX_COMMON_CRYPTO_TLS_H

#include <cstddef>
#include <cstdint>

#include "common/wire_labels.h"
#include "common/log.h"
#include "common/util.h"

typedef struct x509_st X509;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

struct crypto_pk_t;
struct mox_x509_cert_t;
struct mox_tls_t;
struct mox_tls_context_t;

/* Results of handshake, read, write and shutdown; reads and writes return byte counts above 0. */
#define MOX_TLS_DONE 0
#define MOX_TLS_WANT_WRITE (-1)
#define MOX_TLS_WANT_READ (-2)
#define MOX_TLS_CLOSED (-3)
#define MOX_TLS_ERR_TIMED_OUT (-4)
#define MOX_TLS_ERR_HOST_UNREACHABLE (-5)
#define MOX_TLS_ERR_CONN_RESET (-6)
#define MOX_TLS_ERR_CONN_REFUSED (-7)
#define MOX_TLS_ERR_UNEXPECTED_CLOSE (-8)
#define MOX_TLS_ERR_MISC (-9)

/* Flags of mox_tls_context_init. */
/* Build only the server context and make outgoing connections from it too (public relays). */
#define MOX_TLS_CTXF_SERVER_AS_CLIENT 1u
/* ECDHE on P-256; the same as giving no curve flag. */
#define MOX_TLS_CTXF_ECDHE_P256 2u
/* ECDHE on P-224. */
#define MOX_TLS_CTXF_ECDHE_P224 4u

/* The names in our certificates and server-name indications are random host names: the affixes
 * of wire_labels.h around MOX_TLS_*_RAND_MIN .. _MAX random characters. */
constexpr int MOX_TLS_CERT_NAME_RAND_MIN = 8;
constexpr int MOX_TLS_CERT_NAME_RAND_MAX = 20;
constexpr int MOX_TLS_SNI_RAND_MIN = 4;
constexpr int MOX_TLS_SNI_RAND_MAX = 25;

/* Lifetime of the self-signed identity certificate, in seconds. */
constexpr unsigned MOX_TLS_IDENTITY_CERT_LIFETIME = 365u * 24 * 60 * 60;
/* How far mox_tls_cert_is_valid looks past a certificate's end and before its start. */
constexpr int MOX_TLS_CERT_PAST_TOLERANCE = 2 * 24 * 60 * 60;
constexpr int MOX_TLS_CERT_FUTURE_TOLERANCE = 30 * 24 * 60 * 60;

/* Cipher lists in the library's syntax. */
/* Offered by every client-side connection. */
#define CLIENT_CIPHER_LIST                                                                         \
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-SHA:"            \
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-DES-CBC3-SHA:"     \
    "ECDHE-ECDSA-RC4-SHA:ECDHE-RSA-RC4-SHA:DHE-RSA-AES128-SHA:DHE-DSS-AES128-SHA:"                 \
    "DHE-RSA-CAMELLIA128-SHA:DHE-RSA-AES256-SHA:DHE-DSS-AES256-SHA:DHE-RSA-CAMELLIA256-SHA:"       \
    "EDH-RSA-DES-CBC3-SHA:AES128-SHA:CAMELLIA128-SHA:AES256-SHA:CAMELLIA256-SHA:DES-CBC3-SHA:"     \
    "RC4-SHA:RC4-MD5:!SSLv2"
/* The three v1 ciphers: every server-side connection starts with them. */
#define LEGACY_SERVER_CIPHER_LIST "DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:EDH-RSA-DES-CBC3-SHA"
/* What a server offers a client that uses the in-protocol handshake. */
#define UNRESTRICTED_SERVER_CIPHER_LIST                                                            \
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA384:"             \
    "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"                           \
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-SHA256:"                   \
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:ECDHE-RSA-DES-CBC3-SHA:"          \
    "EDH-RSA-DES-CBC3-SHA"

/* 1 when the library accepts LEGACY_SERVER_CIPHER_LIST, else 0 (a hardened library may have no
 * finite-field DHE suite at all). Asked once; the first answer 0 is logged once at notice. */
int mox_tls_library_has_v1_link_ciphers(void);
/* The list a server-side connection starts with, and a client's after its first handshake:
 * LEGACY_SERVER_CIPHER_LIST, or UNRESTRICTED_SERVER_CIPHER_LIST where the library has none of
 * the v1 ciphers, so that links still open through the in-protocol handshake. Static text. */
const char *mox_tls_legacy_cipher_list(void);

/* ---- Library set-up and errors ---- */

/* Sets the library up once; later calls only run the stale-error check. */
void mox_tls_init(void);
/* Takes every error off the library's queue and logs it at severity in domain (a few errors that
 * peers cause by speaking something else than TLS at info). tls and doing may be null. */
void tls_log_errors(const mox_tls_t *tls, int severity, log_domain_mask_t domain,
                    const char *doing);
/* Logs and drains errors that an earlier caller left in the queue, naming fname:line. */
void check_no_tls_errors_(const char *fname, int line);
#define check_no_tls_errors() check_no_tls_errors_(__FILE__, __LINE__)

/* ---- Certificates ---- */

/* The RSA public key of cert. Caller frees; null when it has no key or the key is not RSA. */
MOX_MUST_CHECK crypto_pk_t *mox_tls_cert_get_key(const mox_x509_cert_t *cert);
/* 1 when cert is signed by signing_cert's key, within its lifetime (with the tolerances above)
 * and its key is large enough (with check_rsa_1024: exactly 1024-bit RSA), else 0. Lifetime
 * problems are logged at severity. */
MOX_MUST_CHECK int mox_tls_cert_is_valid(int severity, const mox_x509_cert_t *cert,
                                         const mox_x509_cert_t *signing_cert, int check_rsa_1024);
/* A new X.509 v3 certificate for rsa's public key with subject cname, issuer cname_sign, signed
 * by rsa_sign's private key with SHA-1, valid for cert_lifetime seconds from a start time that is
 * a whole day and at most two days from now. Caller frees with X509_free; null (logged) on
 * failure. The four pointers must not be null. */
MOX_MUST_CHECK X509 *mox_tls_create_certificate(crypto_pk_t *rsa, crypto_pk_t *rsa_sign,
                                                const char *cname, const char *cname_sign,
                                                unsigned int cert_lifetime);

/* ---- Contexts ---- */

/* Replaces the process's contexts: a server context with fresh link and authentication keys
 * certified by server_identity (when given), and a client context, or with
 * MOX_TLS_CTXF_SERVER_AS_CLIENT the server context serving both sides. 0, or -1 (logged) when a
 * context could not be built; that context is then left as it was. */
MOX_MUST_CHECK int mox_tls_context_init(unsigned int flags, crypto_pk_t *client_identity,
                                        crypto_pk_t *server_identity, unsigned int key_lifetime);
/* Drops one reference; the last frees the context. ctx must not be null. */
void mox_tls_context_decref(mox_tls_context_t *ctx);
/* Drops the process's references to both contexts. */
void mox_tls_free_all(void);
/* With server: the server context's link certificate; else the client context's authentication
 * certificate (null for a client-only context); and the chosen context's identity certificate
 * (null likewise). Either out-pointer may be null. The certificates are borrowed; valid until the
 * contexts are replaced. 0, or -1 leaving the outputs untouched when that context does not
 * exist. */
MOX_MUST_CHECK int mox_tls_get_my_certs(int server, const mox_x509_cert_t **link_cert_out,
                                        const mox_x509_cert_t **id_cert_out);
/* The client context's authentication key: only a public relay has one. Borrowed; valid until
 * the contexts are replaced. Null otherwise. */
crypto_pk_t *mox_tls_get_my_client_auth_key(void);
/* 1 when the TLSECGroup value ecgroup (null for the default, "P256" or "P224", any case) names a
 * curve the library supports, else 0. */
int evaluate_ecgroup_for_tls(const char *ecgroup);

/* ---- Connections ---- */

/* A new connection over the non-blocking socket sock (which stays the caller's to close), made
 * from the server context when isServer is set and from the client context otherwise (which must
 * exist). Caller frees with mox_tls_free; null (logged) when the library fails. */
MOX_MUST_CHECK mox_tls_t *mox_tls_new(int sock, int isServer);
/* Null is a no-op. */
void mox_tls_free_(mox_tls_t *tls);
#define mox_tls_free(t)                                                                            \
    do {                                                                                           \
        mox_tls_free_(t);                                                                          \
        (t) = nullptr;                                                                             \
    } while (0)
/* The peer's address as text for log lines; address is copied. */
void mox_tls_set_logged_address(mox_tls_t *tls, const char *address);
int mox_tls_is_server(const mox_tls_t *tls);

/* One handshake step: MOX_TLS_DONE once the connection is open, else a result code. tls must
 * still be handshaking. */
MOX_MUST_CHECK int mox_tls_handshake(mox_tls_t *tls);
/* Up to len decrypted bytes into cp: the count (> 0) or a result code (MOX_TLS_CLOSED once the
 * peer closed TLS). tls must be open and len below INT_MAX. */
MOX_MUST_CHECK int mox_tls_read(mox_tls_t *tls, char *cp, size_t len);
/* Writes n bytes: the count (> 0), MOX_TLS_DONE for n = 0, or a result code. After
 * MOX_TLS_WANT_READ or MOX_TLS_WANT_WRITE the next call must offer at least the same bytes
 * again, of which exactly that many are written. tls must be open and n below INT_MAX. */
MOX_MUST_CHECK int mox_tls_write(mox_tls_t *tls, const char *cp, size_t n);
/* Sends our close alert and takes the peer's: MOX_TLS_DONE when TLS is closed, else a result
 * code (call again on MOX_TLS_WANT_READ or MOX_TLS_WANT_WRITE). */
MOX_MUST_CHECK int mox_tls_shutdown(mox_tls_t *tls);

/* Static text for a result code. */
const char *mox_tls_err_to_string(int err);
/* The library's state and ours as text, cut to fit sz bytes. tls may be null. */
void mox_tls_get_state_description(const mox_tls_t *tls, char *buf, size_t sz);
/* Decrypted bytes that a read can return without touching the socket. */
int mox_tls_get_pending_bytes(const mox_tls_t *tls);
/* The length the next write must repeat, or 0. */
size_t mox_tls_get_forced_write_size(const mox_tls_t *tls);
/* The negotiated cipher suite. Borrowed; static. */
const char *mox_tls_get_ciphersuite_name(const mox_tls_t *tls);
/* Raw bytes the connection read from and wrote to its socket since the previous call. */
void mox_tls_get_n_raw_bytes(mox_tls_t *tls, size_t *n_read, size_t *n_written);
/* Raw bytes written by TLS per plain byte handed to it, over the process's life; 1.0 before any
 * write. */
double tls_get_write_overhead_ratio(void);
/* The capacities and fill of the library's record buffers. This library keeps them private, so
 * the answer is always -1 with the four outputs set to 0. */
MOX_MUST_CHECK int mox_tls_get_buffer_sizes(const mox_tls_t *tls, size_t *rbuf_capacity,
                                            size_t *rbuf_bytes, size_t *wbuf_capacity,
                                            size_t *wbuf_bytes);

/* ---- Handshake detection and renegotiation ---- */

/* Called after a successful read once the peer has renegotiated; arg is the caller's. */
typedef void (*mox_tls_negotiated_cb_t)(mox_tls_t *tls, void *arg);

/* Stores cb and arg and forgets an earlier renegotiation; with a non-null cb the server side
 * watches for the peer's next handshake. */
void mox_tls_set_renegotiate_callback(mox_tls_t *tls, mox_tls_negotiated_cb_t cb, void *arg);
/* Refuses every later renegotiation the peer starts (answered with a no-renegotiation alert; the
 * connection stays open). */
void mox_tls_block_renegotiation(mox_tls_t *tls);
/* Allows the peer to renegotiate again. */
void mox_tls_unblock_renegotiation(mox_tls_t *tls);
/* Fatal unless renegotiation is allowed on tls. */
void mox_tls_assert_renegotiation_unblocked(mox_tls_t *tls);
/* 1 when the finished handshake was a v1 one (certificates checked inside TLS), else 0. */
int mox_tls_used_v1_handshake(const mox_tls_t *tls);
/* Server side: the handshakes the peer started, counting at most up to 127. */
int mox_tls_get_num_server_handshakes(const mox_tls_t *tls);
/* 1 when a renegotiation was seen since the callback was set, else 0. */
int mox_tls_server_got_renegotiate(const mox_tls_t *tls);

/* ---- Peer checks and link-authentication secrets ---- */

/* Length of the value mox_tls_get_tlssecrets derives. */
constexpr size_t MOX_TLS_SECRETS_LEN = 32;

/* 1 when the peer presented a certificate, else 0. */
int mox_tls_peer_has_cert(mox_tls_t *tls);
/* The peer's certificate. Caller frees; null when it sent none. */
MOX_MUST_CHECK mox_x509_cert_t *mox_tls_get_peer_cert(mox_tls_t *tls);
/* 1 when the peer's certificate has the same public key as cert, else 0 (also without one). */
int mox_tls_cert_matches_key(const mox_tls_t *tls, const mox_x509_cert_t *cert);
/* Checks a v1 handshake: the peer's certificate must be signed by another certificate of the
 * chain it sent. 0 with that certificate's RSA key in *identity_key (caller frees), or -1 with
 * *identity_key null; problems are logged at severity. Which identity that is, is the caller's
 * business. */
MOX_MUST_CHECK int mox_tls_verify(int severity, mox_tls_t *tls, crypto_pk_t **identity_key);
/* 0 when the peer's certificate is within its lifetime widened by the tolerances (seconds),
 * else -1 (logged at severity; also without a certificate). */
MOX_MUST_CHECK int mox_tls_check_lifetime(int severity, mox_tls_t *tls, int past_tolerance,
                                          int future_tolerance);
/* Writes MOX_TLS_SECRETS_LEN bytes that both ends of this session compute alike and nobody
 * else can. tls must be open. Always 0. */
MOX_MUST_CHECK int mox_tls_get_tlssecrets(mox_tls_t *tls, uint8_t *secrets_out);

#ifdef TLS_PRIVATE
#define MOX_TLS_MAGIC 0x71571571u

/* Tests: the next this many mox_tls_new calls of a side (index 0 client, 1 server) fail as a
 * library that refuses the cipher list makes them fail. */
extern int mox_tls_new_failures_to_inject[2];

enum mox_tls_state_t {
    MOX_TLS_ST_HANDSHAKE = 0,
    MOX_TLS_ST_OPEN = 1,
    MOX_TLS_ST_GOTCLOSE = 2,
    MOX_TLS_ST_SENTCLOSE = 3,
    MOX_TLS_ST_CLOSED = 4,
    MOX_TLS_ST_RENEGOTIATE = 5,
    MOX_TLS_ST_BUFFEREVENT = 6,
};

/* Internal results of mox_tls_get_error, only when asked for with the flags below. */
#define MOX_TLS_ZERO_RETURN_SEEN (-10)
#define MOX_TLS_SYSCALL_SEEN (-11)
#define MOX_TLS_ACCEPT_SYSCALL 1
#define MOX_TLS_ACCEPT_ZERO_RETURN 2

struct mox_tls_context_t {
    int refcnt;
    SSL_CTX *ctx;                  /* owned */
    mox_x509_cert_t *my_link_cert; /* owned; null in a client context, as are the four below */
    mox_x509_cert_t *my_id_cert;   /* owned */
    mox_x509_cert_t *my_auth_cert; /* owned */
    crypto_pk_t *link_key;         /* one reference */
    crypto_pk_t *auth_key;         /* one reference */
    /* The curve server-side connections use for ECDHE; null when the library has none. */
    const char *ecdhe_group;
};

struct mox_tls_t {
    uint32_t magic;
    mox_tls_context_t *context; /* one reference */
    SSL *ssl;                   /* owned */
    int socket;                 /* not owned */
    char *address;              /* owned; for log lines only */
    unsigned int state : 3;     /* mox_tls_state_t */
    unsigned int isServer : 1;
    unsigned int wasV2Handshake : 1;
    unsigned int got_renegotiate : 1;
    int8_t client_cipher_list_type;
    uint8_t server_handshake_count;
    size_t wantwrite_n;
    unsigned long last_write_count;
    unsigned long last_read_count;
    mox_tls_negotiated_cb_t negotiated_callback;
    void *callback_arg;
};

extern mox_tls_context_t *server_tls_context;
extern mox_tls_context_t *client_tls_context;
extern uint64_t total_bytes_written_over_tls;
extern uint64_t total_bytes_written_by_tls;

/* Builds one context into *ppcontext, releasing the one it replaces. 0, or -1 (logged) leaving
 * *ppcontext as it was. */
MOX_MUST_CHECK int mox_tls_context_init_one(mox_tls_context_t **ppcontext, crypto_pk_t *identity,
                                            unsigned int key_lifetime, unsigned int flags,
                                            int is_client);
/* Translates the library's answer r for tls into a result code, logging failures. */
int mox_tls_get_error(mox_tls_t *tls, int r, int extra, const char *doing, int severity,
                      log_domain_mask_t domain);
/* The connection stored in ssl; null when none. A record with a wrong magic is fatal. */
mox_tls_t *mox_tls_get_by_ssl(const SSL *ssl);
/* The cipher-suite numbers of the v2 handshake's fixed client list, ending in 0; pruned in place
 * to the ones the library has on the first classification, which sets v2_cipher_list_pruned. */
extern uint16_t v2_cipher_list[];
extern int v2_cipher_list_pruned;
/* Classifies a client's cipher list, given as the n_ids raw suite numbers of its hello (ids null:
 * it sent none): 1 for the v1 handshake, 2 for the fixed v2 list, 3 for any other (v3), -1
 * without a list. The first answer is kept in the connection and returned from then on. */
int mox_tls_classify_client_ciphers(const SSL *ssl, const uint16_t *ids, size_t n_ids);
/* 1 when the client's list is a v2 or v3 one, 0 for v1, -1 without a session. */
int mox_tls_client_is_using_v2_ciphers(const SSL *ssl);
/* The library callbacks that mox_tls_new and the server context install. */
void mox_tls_server_info_callback(const SSL *ssl, int type, int val);
void mox_tls_debug_state_callback(const SSL *ssl, int type, int val);
int mox_tls_client_hello_cb(SSL *ssl, int *alert, void *arg);
/* Settles the connection's handshake generation once it is open. A result code. */
int mox_tls_finish_handshake(mox_tls_t *tls);
#endif

#endif
