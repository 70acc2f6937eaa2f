/* TLS over the library's 3.0 interface. The contexts are capped at TLS 1.2 (the link protocol
 * renegotiates, which later versions cannot) and run at security level 1, because our link keys
 * and the TLS Diffie-Hellman group are 1024 bits. */
#define TLS_PRIVATE
#define X509_PRIVATE
#include "common/crypto/tls.h"

#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/crypto/x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

// Each of the two pointers owns one reference to its context, and a connection takes another.
// Replacing a context here therefore leaves older connections on the one they started with. Both
// pointers may name the same object, see mox_tls_context_init.
mox_tls_context_t *server_tls_context = nullptr;
mox_tls_context_t *client_tls_context = nullptr;
// Payload bytes that SSL_write accepted. The counter below it holds what went to the sockets,
// record headers and handshakes included; tls_get_write_overhead_ratio divides the two.
uint64_t total_bytes_written_over_tls = 0;
uint64_t total_bytes_written_by_tls = 0;

static int tls_library_is_initialized = 0;
// The slot on an SSL where mox_tls_new stores its mox_tls_t, so that library callbacks, which get
// just the SSL, can find it. It is -1 until mox_tls_init registers it.
static int mox_tls_object_ex_data_index = -1;

/* ---- Library set-up and errors ---- */

void mox_tls_init(void)
{
    check_no_tls_errors();
    if (tls_library_is_initialized)
        return;
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    if (mox_tls_object_ex_data_index == -1) {
        mox_tls_object_ex_data_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        mox_assert(mox_tls_object_ex_data_index != -1);
    }
    tls_library_is_initialized = 1;
}

/* Errors that mean the peer is not speaking TLS to us (a web browser, a proxy request, a scanner)
 * are the peer's business, not ours. */
static bool error_is_peer_noise(unsigned long err)
{
    // Reason numbers are assigned per library, so the same number from another library would mean
    // something else.
    if (ERR_GET_LIB(err) != ERR_LIB_SSL)
        return false;
    switch (ERR_GET_REASON(err)) {
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    /* What this library reports for a record that is too large. */
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_UNSUPPORTED_PROTOCOL:
        return true;
    default:
        return false;
    }
}

static void mox_tls_log_one_error(const mox_tls_t *tls, unsigned long err, const char *func,
                                  int severity, log_domain_mask_t domain, const char *doing)
{
    const char *state = "---";
    const char *addr = nullptr;
    if (tls) {
        if (tls->ssl)
            state = SSL_state_string_long(tls->ssl);
        addr = tls->address;
    }
    // Replaces the caller's severity in both directions: a warning drops to info, and a debug
    // message rises to it.
    if (error_is_peer_noise(err))
        severity = LOG_INFO;

    const char *msg = ERR_reason_error_string(err);
    const char *lib = ERR_lib_error_string(err);
    // The library returns null for codes it has no text for, and a null must not reach a %s.
    if (!msg)
        msg = "(null)";
    if (!lib)
        lib = "(null)";
    if (!func || !*func)
        func = "(null)";
    if (doing) {
        log_fn(severity, domain, "TLS error while %s%s%s: %s (in %s:%s:%s)", doing,
               addr ? " with " : "", addr ? addr : "", msg, lib, func, state);
    } else {
        log_fn(severity, domain, "TLS error%s%s: %s (in %s:%s:%s)", addr ? " with " : "",
               addr ? addr : "", msg, lib, func, state);
    }
}

// Empties this thread's error queue, oldest entry first, with one log line per entry. With an
// empty queue it does nothing, which is why callers also run it on their success paths. tls may be
// null; the lines then carry no address or state.
void tls_log_errors(const mox_tls_t *tls, int severity, log_domain_mask_t domain, const char *doing)
{
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    unsigned long err;
    while ((err = ERR_get_error_all(&file, &line, &func, &data, &flags)) != 0)
        mox_tls_log_one_error(tls, err, func, severity, domain, doing);
}

// SSL_get_error looks at the thread's error queue as well as at the return value, so an entry left
// by an earlier call could turn a good result into a failure. Functions here call this before they
// use the library, to report and remove such leftovers.
void check_no_tls_errors_(const char *fname, int line)
{
    if (ERR_peek_error() == 0)
        return;
    log_warn(LD_CRYPTO, "Unhandled OpenSSL errors found at %s:%d: ", mox_fix_source_file(fname),
             line);
    tls_log_errors(nullptr, LOG_WARN, LD_NET, nullptr);
}

/* ---- Certificates ---- */

crypto_pk_t *mox_tls_cert_get_key(const mox_x509_cert_t *cert)
{
    mox_assert(cert);
    // This is a reference of our own. It passes to the crypto_pk_t for an RSA key and is freed
    // here for another key type.
    EVP_PKEY *pkey = X509_get_pubkey(cert->cert);
    if (!pkey) {
        tls_log_errors(nullptr, LOG_INFO, LD_CRYPTO, "reading a certificate's key");
        return nullptr;
    }
    if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return crypto_new_pk_from_evp_pkey_(pkey);
}

// Gives 1 when signing_cert's key signed cert, cert is within its lifetime and its key is large
// enough, else 0, also for a null argument. With check_rsa_1024 the key must be RSA of exactly
// 1024 bits: a 2048-bit RSA key fails then but passes without it.
int mox_tls_cert_is_valid(int severity, const mox_x509_cert_t *cert,
                          const mox_x509_cert_t *signing_cert, int check_rsa_1024)
{
    check_no_tls_errors();
    EVP_PKEY *cert_key = nullptr, *signing_key = nullptr;
    int ok = 0;

    if (!cert || !signing_cert)
        goto done;
    signing_key = X509_get_pubkey(signing_cert->cert);
    if (!signing_key)
        goto done;
    // 1 is a good signature, 0 a bad one, and a negative value means it could not be checked. The
    // call looks at the signature alone, so dates need the separate check that follows.
    if (X509_verify(cert->cert, signing_key) <= 0)
        goto done;
    if (check_cert_lifetime_internal(severity, cert->cert, MOX_TLS_CERT_PAST_TOLERANCE,
                                     MOX_TLS_CERT_FUTURE_TOLERANCE) < 0)
        goto done;

    cert_key = X509_get_pubkey(cert->cert);
    if (!cert_key)
        goto done;
    if (check_rsa_1024) {
        ok = EVP_PKEY_get_base_id(cert_key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(cert_key) == 1024;
    } else {
        // Elliptic curve keys are much shorter for the same strength, so they get their own
        // minimum: a 256-bit EC key passes here, a 512-bit RSA key does not.
        const int min_bits = EVP_PKEY_get_base_id(cert_key) == EVP_PKEY_EC ? 128 : 1024;
        ok = EVP_PKEY_get_bits(cert_key) >= min_bits;
    }

done:
    if (!ok)
        tls_log_errors(nullptr, LOG_INFO, LD_CRYPTO, "checking a certificate");
    // Both pointers start as null, so every jump to done may free them, whichever step it came
    // from.
    EVP_PKEY_free(cert_key);
    EVP_PKEY_free(signing_key);
    return ok;
}

// Certifies the public half of rsa under the name cname, signed with rsa_sign under the name
// cname_sign. Passing the same key and name twice gives a self-signed certificate, as
// mox_tls_context_new does for the identity. The caller owns the result; null means failure.
X509 *mox_tls_create_certificate(crypto_pk_t *rsa, crypto_pk_t *rsa_sign, const char *cname,
                                 const char *cname_sign, unsigned int cert_lifetime)
{
    mox_assert(rsa);
    mox_assert(rsa_sign);
    mox_assert(cname);
    mox_assert(cname_sign);
    mox_tls_init();

    /* A start time drawn from the last lifetime, moved two days on and cut to whole days, so that
     * our certificates do not tell when they were made. */
    const time_t now = time(nullptr);
    time_t start_time =
        cert_lifetime ? crypto_rand_time_range(now - (time_t)cert_lifetime, now) : now;
    start_time = (start_time + 2 * 24 * 60 * 60) / (24 * 60 * 60) * (24 * 60 * 60);
    // Counted from the shifted start and not from now, so the span in the certificate is exactly
    // cert_lifetime.
    const time_t end_time = start_time + (time_t)cert_lifetime;

    EVP_PKEY *sign_pkey = nullptr, *pkey = nullptr;
    X509 *x509 = nullptr;
    X509_NAME *name = nullptr, *name_issuer = nullptr;
    BIGNUM *serial_number = nullptr;
    uint8_t serial_tmp[8];
    bool ok = false;

    sign_pkey = crypto_pk_get_evp_pkey_(rsa_sign, 1);
    if (!sign_pkey)
        goto done;
    pkey = crypto_pk_get_evp_pkey_(rsa, 0);
    if (!pkey)
        goto done;
    x509 = X509_new();
    if (!x509)
        goto done;
    // The version field counts from zero, so 2 stands for X.509 version 3.
    if (!X509_set_version(x509, 2))
        goto done;

    crypto_rand(serial_tmp, sizeof(serial_tmp));
    // Eight random bytes read as one big-endian number, which is then written straight into the
    // certificate's own serial field.
    serial_number = BN_bin2bn(serial_tmp, sizeof(serial_tmp), nullptr);
    if (!serial_number || !BN_to_ASN1_INTEGER(serial_number, X509_get_serialNumber(x509)))
        goto done;

    // The certificate takes a copy of the name, so ours is still freed at done.
    if (!(name = mox_x509_name_new(cname)) || !X509_set_subject_name(x509, name))
        goto done;
    if (!(name_issuer = mox_x509_name_new(cname_sign)) || !X509_set_issuer_name(x509, name_issuer))
        goto done;
    if (!ASN1_TIME_set(X509_getm_notBefore(x509), start_time))
        goto done;
    if (!ASN1_TIME_set(X509_getm_notAfter(x509), end_time))
        goto done;
    if (!X509_set_pubkey(x509, pkey))
        goto done;
    // Has to be the last change: the signature covers the fields set above, and altering one
    // afterwards would break it.
    if (!X509_sign(x509, sign_pkey, EVP_sha1()))
        goto done;
    ok = true;

done:
    // Also runs after success, so that nothing stays queued for the next caller.
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "generating certificate");
    if (!ok) {
        X509_free(x509);
        x509 = nullptr;
    }
    EVP_PKEY_free(sign_pkey);
    EVP_PKEY_free(pkey);
    BN_clear_free(serial_number);
    X509_NAME_free(name);
    X509_NAME_free(name_issuer);
    memwipe(serial_tmp, 0, sizeof(serial_tmp));
    return x509;
}

/* ---- Contexts ---- */

/* Peers are checked after the handshake, against the identities the link protocol expects. */
static int always_accept_verify_cb(int preverify_ok, X509_STORE_CTX *x509_ctx)
{
    (void)preverify_ok;
    (void)x509_ctx;
    // With SSL_VERIFY_PEER set, returning 0 would abort the handshake. The certificates here are
    // self-made and chain to no root the library knows, so its own verdict would be a refusal.
    return 1;
}

/* The library's own security policy at our level, kept so that ours can defer to it. */
typedef int (*security_cb_fn_t)(const SSL *s, const SSL_CTX *ctx, int op, int bits, int nid,
                                void *other, void *ex);
static security_cb_fn_t library_security_cb = nullptr;

/* Security level 1 refuses SHA-1 certificate signatures, but every link and authentication
 * certificate of the network is signed with SHA-1. Those signatures carry no trust (peers are
 * checked by identity after the handshake); everything else keeps the library's rules. */
static int mox_tls_security_cb(const SSL *s, const SSL_CTX *ctx, int op, int bits, int nid,
                               void *other, void *ex)
{
    // Masking out the peer bit makes the exception hold for our own certificates and for the
    // peer's alike. SHA-1 in another role, such as a handshake signature, still goes to the
    // library's callback.
    if ((op & ~SSL_SECOP_PEER) == SSL_SECOP_CA_MD && nid == NID_sha1)
        return 1;
    return library_security_cb(s, ctx, op, bits, nid, other, ex);
}

/* The group name the library uses for a TLSECGroup value, or null for an unknown value. */
static const char *ecgroup_name(const char *ecgroup)
{
    // A missing setting counts as P256, and case does not matter.
    if (!ecgroup || !strcasecmp(ecgroup, "P256"))
        return "P-256";
    if (!strcasecmp(ecgroup, "P224"))
        return "P-224";
    return nullptr;
}

/* True when the library can make key parameters on the named curve. */
static bool library_has_curve(const char *group)
{
    // Really generates the parameters: a name the library knows may still belong to a curve that
    // its provider will not use.
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY *params = nullptr;
    const bool ok = pctx && EVP_PKEY_paramgen_init(pctx) == 1 &&
                    EVP_PKEY_CTX_set_group_name(pctx, group) == 1 &&
                    EVP_PKEY_paramgen(pctx, &params) == 1 && params;
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(pctx);
    /* A missing curve is an answer here, not an error to report later. */
    ERR_clear_error();
    return ok;
}

int evaluate_ecgroup_for_tls(const char *ecgroup)
{
    const char *group = ecgroup_name(ecgroup);
    return group && library_has_curve(group) ? 1 : 0;
}

static void mox_tls_context_free(mox_tls_context_t *ctx)
{
    SSL_CTX_free(ctx->ctx);
    mox_x509_cert_free(ctx->my_link_cert);
    mox_x509_cert_free(ctx->my_id_cert);
    mox_x509_cert_free(ctx->my_auth_cert);
    crypto_pk_free(ctx->link_key);
    crypto_pk_free(ctx->auth_key);
    // Must follow the frees above, since it overwrites the pointers they need.
    memwipe(ctx, 0xf0, sizeof(*ctx));
    mox_free_(ctx);
}

void mox_tls_context_decref(mox_tls_context_t *ctx)
{
    mox_assert(ctx);
    // A count of 0 here would mean that some holder has released its reference twice.
    mox_assert(ctx->refcnt > 0);
    if (--ctx->refcnt == 0)
        mox_tls_context_free(ctx);
}

/* Gives ctx the TLS Diffie-Hellman group for DHE suites. 0, or -1 when the library refuses. */
static int context_set_dh(SSL_CTX *ctx)
{
    crypto_dh_t *dh = crypto_dh_new(DH_TYPE_TLS);
    mox_assert(dh);
    EVP_PKEY *params = crypto_dh_get_dh_(dh);
    int r = -1;
    // On success the context takes over one reference, while dh keeps its own and drops it in
    // crypto_dh_free. So one is added first, and given back if the library refuses.
    if (EVP_PKEY_up_ref(params) == 1) {
        if (SSL_CTX_set0_tmp_dh_pkey(ctx, params) == 1)
            r = 0;
        else
            EVP_PKEY_free(params);
    }
    crypto_dh_free(dh);
    return r;
}

/* What a hardened or cut-down TLS library lacks is said once per process, not once per context
 * or connection: these flags remember what was said. */
static bool said_no_dh_group = false;
static bool said_no_ecdhe_group = false;

/* A library that refuses our Diffie-Hellman group (a raised security policy, or a build without
 * finite-field DH) can still carry every link over ECDHE, so this is no reason to have no TLS. */
static void context_set_dh_if_possible(SSL_CTX *ctx)
{
    if (context_set_dh(ctx) == 0)
        return;
    // The refusal is handled here; left in the queue, it would be logged by the next
    // check_no_tls_errors as an unhandled error.
    ERR_clear_error();
    if (!said_no_dh_group) {
        said_no_dh_group = true;
        log_notice(LD_CRYPTO, "The TLS library refused our Diffie-Hellman group; links will not "
                              "use the DHE ciphers.");
    }
}

/* group when a connection of ctx may be limited to it, else null: a curve the library can make
 * keys on may still be missing from the groups its TLS code offers. */
static const char *usable_ecdhe_group(SSL_CTX *ctx, const char *group)
{
    // Tries the group on a throwaway connection, which leaves ctx as it is. Without this,
    // SSL_set1_groups_list could fail in mox_tls_new and take the server connection with it. Null
    // there means no limit, so the library's own groups stay in force.
    bool ok = library_has_curve(group);
    if (ok) {
        SSL *probe = SSL_new(ctx);
        ok = probe && SSL_set1_groups_list(probe, group) == 1;
        SSL_free(probe);
        ERR_clear_error();
    }
    if (!ok && !said_no_ecdhe_group) {
        said_no_ecdhe_group = true;
        log_notice(LD_CRYPTO,
                   "The TLS library offers no ECDHE group %s; links use the groups it "
                   "has.",
                   group);
    }
    return ok ? group : nullptr;
}

/* -1 until the first context asks; then 1 when the library accepts the v1 link cipher list. */
static int v1_link_ciphers = -1;

int mox_tls_library_has_v1_link_ciphers(void)
{
    if (v1_link_ciphers >= 0)
        return v1_link_ciphers;
    mox_tls_init();
    SSL_CTX *probe = SSL_CTX_new(TLS_method());
    // Returned without storing an answer, so a later call tries again; a finished probe is
    // remembered for the life of the process.
    if (!probe) {
        tls_log_errors(nullptr, LOG_WARN, LD_NET, "checking the TLS library's ciphers");
        return 0;
    }
    // The level affects which ciphers count as usable, so the probe runs at the one the real
    // contexts use.
    SSL_CTX_set_security_level(probe, 1);
    // The library accepts a list when at least one of its names is usable and fails when none is.
    // A result of 1 therefore does not mean that the whole list is there.
    v1_link_ciphers = SSL_CTX_set_cipher_list(probe, LEGACY_SERVER_CIPHER_LIST) == 1 ? 1 : 0;
    SSL_CTX_free(probe);
    /* "No cipher match" is the answer here, not an error for the next caller to find. */
    ERR_clear_error();
    if (!v1_link_ciphers)
        log_notice(LD_NET, "The TLS library offers none of the v1 link ciphers, so only the "
                           "in-protocol handshake can be used.");
    return v1_link_ciphers;
}

// The fallback keeps SSL_set_cipher_list from failing, and connections from breaking, on a library
// without the v1 ciphers.
const char *mox_tls_legacy_cipher_list(void)
{
    return mox_tls_library_has_v1_link_ciphers() ? LEGACY_SERVER_CIPHER_LIST
                                                 : UNRESTRICTED_SERVER_CIPHER_LIST;
}

// Builds a context with one reference for the caller, or returns null with the partial work
// released. A server context gets a fresh link key and a fresh authentication key of 1024 bits,
// and certificates for these two and for the identity, all signed by identity. A client context
// gets no keys or certificates, and identity is not used for it.
static mox_tls_context_t *mox_tls_context_new(crypto_pk_t *identity, unsigned int key_lifetime,
                                              unsigned int flags, int is_client)
{
    crypto_pk_t *rsa = nullptr, *rsa_auth = nullptr;
    X509 *cert = nullptr, *idcert = nullptr, *authcert = nullptr;
    mox_tls_context_t *result = nullptr;
    uint64_t options;

    mox_tls_init();
    char *nickname = crypto_random_hostname(MOX_TLS_CERT_NAME_RAND_MIN, MOX_TLS_CERT_NAME_RAND_MAX,
                                            MOX_TLS_HOSTNAME_PREFIX, MOX_TLS_CERT_SUBJECT_SUFFIX);
    // nn2 is the issuer name of the link and authentication certificates and both names of the
    // identity certificate. Issuer and subject have to agree for the library to chain from the
    // link certificate to the identity one.
    char *nn2 = crypto_random_hostname(MOX_TLS_CERT_NAME_RAND_MIN, MOX_TLS_CERT_NAME_RAND_MAX,
                                       MOX_TLS_HOSTNAME_PREFIX, MOX_TLS_CERT_ISSUER_SUFFIX);

    if (!is_client) {
        mox_assert(identity);
        rsa = crypto_pk_new();
        if (crypto_pk_generate_key_with_bits(rsa, 1024) < 0)
            goto error;
        rsa_auth = crypto_pk_new();
        if (crypto_pk_generate_key_with_bits(rsa_auth, 1024) < 0)
            goto error;
        cert = mox_tls_create_certificate(rsa, identity, nickname, nn2, key_lifetime);
        idcert = mox_tls_create_certificate(identity, identity, nn2, nn2,
                                            MOX_TLS_IDENTITY_CERT_LIFETIME);
        authcert = mox_tls_create_certificate(rsa_auth, identity, nickname, nn2, key_lifetime);
        if (!cert || !idcert || !authcert) {
            log_warn(LD_CRYPTO, "Error creating certificate");
            goto error;
        }
    }

    result = static_cast<mox_tls_context_t *>(mox_malloc_zero(sizeof(mox_tls_context_t)));
    // Set before the first jump to error that can see result, because the release there asserts a
    // count above 0.
    result->refcnt = 1;
    if (!is_client) {
        // The wrappers get duplicates, so the originals can be freed at the end on both the
        // success and the error path.
        result->my_link_cert = mox_x509_cert_new(X509_dup(cert));
        result->my_id_cert = mox_x509_cert_new(X509_dup(idcert));
        result->my_auth_cert = mox_x509_cert_new(X509_dup(authcert));
        if (!result->my_link_cert || !result->my_id_cert || !result->my_auth_cert)
            goto error;
        result->link_key = crypto_pk_dup_key(rsa);
        result->auth_key = crypto_pk_dup_key(rsa_auth);
    }

    result->ctx = SSL_CTX_new(TLS_method());
    if (!result->ctx)
        goto error;
    SSL_CTX_set_security_level(result->ctx, 1);
    // Has to be read before ours is installed. Taken afterwards, it would be mox_tls_security_cb
    // itself, which would then call itself without end. Fresh contexts start with the same library
    // default, so it is saved once.
    if (!library_security_cb)
        library_security_cb = SSL_CTX_get_security_callback(result->ctx);
    SSL_CTX_set_security_callback(result->ctx, mox_tls_security_cb);
    if (!SSL_CTX_set_max_proto_version(result->ctx, TLS1_2_VERSION))
        goto error;

    options = SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_CIPHER_SERVER_PREFERENCE;
    /* The v2 link handshake needs the client to renegotiate. Only secure renegotiation is
     * allowed: a peer without the renegotiation-binding extension could splice a prefix of its
     * own in front of someone else's session. */
    if (!is_client)
        options |= SSL_OP_NO_TICKET | SSL_OP_ALLOW_CLIENT_RENEGOTIATION;
    // A resumed handshake carries no certificates, so a renegotiation has to be a full one: the v2
    // link handshake uses it to ask for the client's certificates.
    options |= SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE |
               SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
    SSL_CTX_set_options(result->ctx, options);
    {
        // The library keeps this list once per process, so emptying it reaches further than the
        // SSL_OP_NO_COMPRESSION of this one context.
        auto *comp_methods = SSL_COMP_get_compression_methods();
        if (comp_methods)
            sk_SSL_COMP_zero(comp_methods);
    }
    // Lets idle connections give back their record buffers, which adds up over many open links.
    // Modes accumulate, so the later SSL_CTX_set_mode call does not undo this one.
    SSL_CTX_set_mode(result->ctx, SSL_MODE_RELEASE_BUFFERS);

    if (!is_client) {
        if (!SSL_CTX_use_certificate(result->ctx, result->my_link_cert->cert))
            goto error;
        X509_STORE *store = SSL_CTX_get_cert_store(result->ctx);
        mox_assert(store);
        /* The library sends what it can chain from the store after the link certificate. */
        if (!X509_STORE_add_cert(store, result->my_id_cert->cert))
            goto error;
    }
    // No sessions are stored for later. Together with the ticket option above, a server has
    // nothing from which a new connection could resume.
    SSL_CTX_set_session_cache_mode(result->ctx, SSL_SESS_CACHE_OFF);
    if (!is_client) {
        // The key is borrowed from rsa; the context takes a reference of its own, so freeing rsa
        // below does not pull it away. The certificate was set earlier, and the check after this
        // confirms that the two belong together.
        if (!SSL_CTX_use_PrivateKey(result->ctx, crypto_pk_get0_evp_pkey_(rsa)))
            goto error;
        if (!SSL_CTX_check_private_key(result->ctx))
            goto error;
    }
    context_set_dh_if_possible(result->ctx);
    if (!is_client) {
        const char *group = (flags & MOX_TLS_CTXF_ECDHE_P224) ? "P-224" : "P-256";
        // Points at one of the two string literals above or is null, so the context never has to
        // free it.
        result->ecdhe_group = usable_ecdhe_group(result->ctx, group);
        (void)mox_tls_library_has_v1_link_ciphers();
    }

    // On a server this makes the library ask for the client's certificate;
    // mox_tls_server_info_callback turns that off for v2 and v3 clients during the first
    // handshake.
    SSL_CTX_set_verify(result->ctx, SSL_VERIFY_PEER, always_accept_verify_cb);
    // A blocked write may be retried from mox_tls_write with its bytes at a new address. Without
    // this mode SSL_write rejects that as a bad retry.
    SSL_CTX_set_mode(result->ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!is_client)
        SSL_CTX_set_client_hello_cb(result->ctx, mox_tls_client_hello_cb, nullptr);

    crypto_pk_free(rsa);
    crypto_pk_free(rsa_auth);
    X509_free(authcert);
    X509_free(cert);
    X509_free(idcert);
    mox_free(nickname);
    mox_free(nn2);
    return result;

error:
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "creating TLS context");
    mox_free(nickname);
    mox_free(nn2);
    // Releases what result has gathered so far. It was allocated zeroed, so the fields not reached
    // yet are null.
    if (result)
        mox_tls_context_decref(result);
    crypto_pk_free(rsa);
    crypto_pk_free(rsa_auth);
    X509_free(authcert);
    X509_free(cert);
    X509_free(idcert);
    return nullptr;
}

int mox_tls_context_init_one(mox_tls_context_t **ppcontext, crypto_pk_t *identity,
                             unsigned int key_lifetime, unsigned int flags, int is_client)
{
    // The new context is complete before the old one is touched, so a failure leaves the old one
    // in use. The pointer is then switched before the old reference is dropped and at no moment
    // names a freed context.
    mox_tls_context_t *new_ctx = mox_tls_context_new(identity, key_lifetime, flags, is_client);
    if (!new_ctx)
        return -1;
    mox_tls_context_t *old_ctx = *ppcontext;
    *ppcontext = new_ctx;
    if (old_ctx)
        mox_tls_context_decref(old_ctx);
    return 0;
}

// Sets up the two global contexts, or one shared by both roles when the flag asks for it. It can
// be called again to rotate keys: connections already open keep their old context through their
// own references.
int mox_tls_context_init(unsigned int flags, crypto_pk_t *client_identity,
                         crypto_pk_t *server_identity, unsigned int key_lifetime)
{
    int rv1 = 0, rv2 = 0;
    check_no_tls_errors();

    if (flags & MOX_TLS_CTXF_SERVER_AS_CLIENT) {
        mox_assert(server_identity != nullptr);
        rv1 =
            mox_tls_context_init_one(&server_tls_context, server_identity, key_lifetime, flags, 0);
        if (rv1 >= 0) {
            mox_tls_context_t *old_ctx = client_tls_context;
            // The client pointer is a second owner of the same object, so it needs its own
            // reference; without it, mox_tls_free_all would release the context once too often.
            server_tls_context->refcnt++;
            client_tls_context = server_tls_context;
            if (old_ctx)
                mox_tls_context_decref(old_ctx);
        }
    } else {
        if (server_identity) {
            rv1 = mox_tls_context_init_one(&server_tls_context, server_identity, key_lifetime,
                                           flags, 0);
        } else {
            // Without a server identity an earlier server context is dropped. A later mox_tls_new
            // for the server side would then stop at its context assertion.
            mox_tls_context_t *old_ctx = server_tls_context;
            server_tls_context = nullptr;
            if (old_ctx)
                mox_tls_context_decref(old_ctx);
        }
        rv2 =
            mox_tls_context_init_one(&client_tls_context, client_identity, key_lifetime, flags, 1);
    }

    tls_log_errors(nullptr, LOG_WARN, LD_CRYPTO, "constructing a TLS context");
    // Gives -1 if one of the two failed. The other may still have been replaced, since the first
    // failure does not stop the second step.
    return rv1 < rv2 ? rv1 : rv2;
}

void mox_tls_free_all(void)
{
    check_no_tls_errors();
    if (server_tls_context) {
        // The global is cleared before its reference goes. When both globals share one context,
        // the first release just lowers the count, and the memory goes with the last holder, which
        // may be an open connection.
        mox_tls_context_t *ctx = server_tls_context;
        server_tls_context = nullptr;
        mox_tls_context_decref(ctx);
    }
    if (client_tls_context) {
        mox_tls_context_t *ctx = client_tls_context;
        client_tls_context = nullptr;
        mox_tls_context_decref(ctx);
    }
}

// A server shows its link certificate, while a client is described by its authentication
// certificate; the identity certificate goes with both. The pointers are borrowed from the
// context. For a context made as a pure client they are null even though the result is 0.
int mox_tls_get_my_certs(int server, const mox_x509_cert_t **link_cert_out,
                         const mox_x509_cert_t **id_cert_out)
{
    mox_tls_context_t *ctx = server ? server_tls_context : client_tls_context;
    if (!ctx)
        return -1;
    if (link_cert_out)
        *link_cert_out = server ? ctx->my_link_cert : ctx->my_auth_cert;
    if (id_cert_out)
        *id_cert_out = ctx->my_id_cert;
    return 0;
}

// Borrowed from the context, so the caller must not free it. Null without a client context, and
// also for a pure client one, which has no authentication key.
crypto_pk_t *mox_tls_get_my_client_auth_key(void)
{
    return client_tls_context ? client_tls_context->auth_key : nullptr;
}

/* ---- Connections ---- */

mox_tls_t *mox_tls_get_by_ssl(const SSL *ssl)
{
    auto *result = static_cast<mox_tls_t *>(SSL_get_ex_data(ssl, mox_tls_object_ex_data_index));
    // A null result is legal, for example for the probe connections that have no mox_tls_t. A
    // non-null one must carry the magic number, which mox_tls_free_ overwrites.
    if (result)
        mox_assert(result->magic == MOX_TLS_MAGIC);
    return result;
}

void mox_tls_debug_state_callback(const SSL *ssl, int type, int val)
{
    // Larger levels mean more detail, so anything below LOG_DEBUG leaves this message out. The
    // test spares the work at each handshake step.
    if (get_min_log_level() < LOG_DEBUG)
        return;
    log_debug(LD_HANDSHAKE, "SSL %p is now in state %s [type=%d,val=%d].", (const void *)ssl,
              SSL_state_string_long(ssl), type, val);
}

// How many of the next mox_tls_new calls shall fail, with clients at index 0 and servers at index
// 1. Each forced failure uses up one.
int mox_tls_new_failures_to_inject[2] = {0, 0};

// Makes a connection on sock that is ready for mox_tls_handshake, or returns null. It takes its
// ciphers and groups from the current global context of its role, which must exist.
mox_tls_t *mox_tls_new(int sock, int isServer)
{
    auto *result = static_cast<mox_tls_t *>(mox_malloc_zero(sizeof(mox_tls_t)));
    mox_tls_context_t *context = isServer ? server_tls_context : client_tls_context;
    result->magic = MOX_TLS_MAGIC;
    check_no_tls_errors();
    mox_assert(context);
    BIO *bio = nullptr;

    if (!(result->ssl = SSL_new(context->ctx))) {
        tls_log_errors(nullptr, LOG_WARN, LD_NET, "creating SSL object");
        mox_free(result);
        goto err;
    }

    if (mox_tls_new_failures_to_inject[isServer ? 1 : 0] > 0) {
        --mox_tls_new_failures_to_inject[isServer ? 1 : 0];
        /* The library's own refusal, so that the failure is logged as a real one is. */
        (void)SSL_set_cipher_list(result->ssl, "");
        goto fail_ciphers;
    }
    if (isServer) {
        // The starting list. For a client classified as type 3, mox_tls_client_hello_cb widens it
        // before a cipher is picked.
        if (!SSL_set_cipher_list(result->ssl, mox_tls_legacy_cipher_list()))
            goto fail_ciphers;
        if (context->ecdhe_group && !SSL_set1_groups_list(result->ssl, context->ecdhe_group))
            goto fail_ciphers;
    } else {
        char *fake_hostname = crypto_random_hostname(MOX_TLS_SNI_RAND_MIN, MOX_TLS_SNI_RAND_MAX,
                                                     MOX_TLS_HOSTNAME_PREFIX, MOX_TLS_SNI_SUFFIX);
        // The server name sent is a random one. The library stores its own copy, so ours is freed
        // right away.
        const long ok = SSL_set_tlsext_host_name(result->ssl, fake_hostname);
        mox_free(fake_hostname);
        if (!ok || !SSL_set_cipher_list(result->ssl, CLIENT_CIPHER_LIST))
            goto fail_ciphers;
    }

    result->socket = sock;
    // BIO_NOCLOSE leaves the socket with the caller: freeing the connection does not close it.
    bio = BIO_new_socket(sock, BIO_NOCLOSE);
    if (!bio) {
        tls_log_errors(nullptr, LOG_WARN, LD_NET, "opening BIO");
        goto fail_ssl;
    }
    if (!SSL_set_ex_data(result->ssl, mox_tls_object_ex_data_index, result)) {
        log_warn(LD_BUG, "Couldn't set the tls for an SSL*; connection will fail");
    }
    // One BIO serves both directions and now belongs to the SSL, which frees it. The failure exits
    // all lie before this point, so they have no BIO to release.
    SSL_set_bio(result->ssl, bio, bio);
    // Taken after the last step that can fail, which is why the failure labels drop no context
    // reference.
    context->refcnt++;
    result->context = context;
    result->state = MOX_TLS_ST_HANDSHAKE;
    result->isServer = isServer ? 1 : 0;
    result->wantwrite_n = 0;
    // The starting point for mox_tls_get_n_raw_bytes, which reports differences from these counts.
    result->last_write_count = (unsigned long)BIO_number_written(bio);
    result->last_read_count = (unsigned long)BIO_number_read(bio);
    if (result->last_write_count || result->last_read_count) {
        log_warn(LD_NET, "Newly created BIO has read count %lu, write count %lu",
                 result->last_read_count, result->last_write_count);
    }
    /* The server watches for the ServerHello to settle the handshake generation; the client
     * classification happens in the hello callback of the server context. */
    SSL_set_info_callback(result->ssl,
                          isServer ? mox_tls_server_info_callback : mox_tls_debug_state_callback);

    tls_log_errors(nullptr, LOG_WARN, LD_NET, "creating mox_tls_t object");
    return result;

// The labels run into each other: a cipher failure is logged, then the SSL and result are freed,
// then the common message follows. When SSL_new fails, result is already gone, so that case jumps
// straight to err.
fail_ciphers:
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "setting ciphers");
fail_ssl:
    SSL_set_tlsext_host_name(result->ssl, nullptr);
    SSL_free(result->ssl);
    mox_free(result);
err:
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "creating mox_tls_t object");
    return nullptr;
}

void mox_tls_set_logged_address(mox_tls_t *tls, const char *address)
{
    mox_assert(tls);
    // The connection keeps its own copy of the text. A null address just clears the old one, and
    // log lines then leave it out.
    mox_free(tls->address);
    tls->address = address ? mox_strdup(address) : nullptr;
}

int mox_tls_is_server(const mox_tls_t *tls)
{
    mox_assert(tls);
    return tls->isServer;
}

void mox_tls_free_(mox_tls_t *tls)
{
    if (!tls)
        return;
    mox_assert(tls->ssl);
    {
        size_t r, w;
        /* Accounts the last raw bytes, so that the process-wide totals stay complete. */
        mox_tls_get_n_raw_bytes(tls, &r, &w);
    }
    SSL_set_tlsext_host_name(tls->ssl, nullptr);
    SSL_free(tls->ssl);
    tls->ssl = nullptr;
    tls->negotiated_callback = nullptr;
    if (tls->context)
        mox_tls_context_decref(tls->context);
    mox_free(tls->address);
    tls->magic = 0x99999999;
    mox_free_(tls);
}

/* The result code for a socket error number. */
static int mox_tls_err_from_errno(int e)
{
    switch (e) {
    case ETIMEDOUT:
        return MOX_TLS_ERR_TIMED_OUT;
    case ENETUNREACH:
    case EHOSTUNREACH:
        return MOX_TLS_ERR_HOST_UNREACHABLE;
    case ECONNRESET:
        return MOX_TLS_ERR_CONN_RESET;
    case ECONNREFUSED:
        return MOX_TLS_ERR_CONN_REFUSED;
    default:
        return MOX_TLS_ERR_MISC;
    }
}

/* This library reports a socket that ended without a close alert as a protocol error carrying
 * this reason, where the link layer expects the plain end of the stream. */
static bool error_is_unexpected_eof(void)
{
    // Peeks, so the entry stays in the queue; mox_tls_get_error removes it once it has decided to
    // treat it as an end of stream.
    const unsigned long e = ERR_peek_error();
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Translates the result r of the SSL call just made into a MOX_TLS code and logs failures. It must
// come right after that call, because the library's answer depends on the error queue. The flags
// in extra make a socket error or a clean close return as a special code, for callers that expect
// them.
int mox_tls_get_error(mox_tls_t *tls, int r, int extra, const char *doing, int severity,
                      log_domain_mask_t domain)
{
    int err = SSL_get_error(tls->ssl, r);
    int tls_error;
    switch (err) {
    case SSL_ERROR_NONE:
        return MOX_TLS_DONE;
    case SSL_ERROR_WANT_READ:
        return MOX_TLS_WANT_READ;
    case SSL_ERROR_WANT_WRITE:
        return MOX_TLS_WANT_WRITE;
    case SSL_ERROR_SSL:
        if (!error_is_unexpected_eof())
            break;
        (void)ERR_get_error();
        // Selects the unexpected-close branch below. The stream simply ended, so there is no
        // socket error number to look up.
        r = 0;
        [[fallthrough]];
    case SSL_ERROR_SYSCALL:
        if (extra & MOX_TLS_ACCEPT_SYSCALL) {
            /* Whatever the socket layer queued must not be blamed on the next caller. */
            tls_log_errors(tls, severity, domain, doing);
            return MOX_TLS_SYSCALL_SEEN;
        }
        if (r == 0) {
            log_fn(severity, LD_NET, "TLS error: unexpected close while %s (%s)", doing,
                   SSL_state_string_long(tls->ssl));
            tls_error = MOX_TLS_ERR_UNEXPECTED_CLOSE;
        } else {
            // Fetched before the logging, which may itself change errno.
            const int e = mox_socket_errno(tls->socket);
            log_fn(severity, LD_NET, "TLS error: <syscall error while %s> (errno=%d: %s; state=%s)",
                   doing, e, mox_socket_strerror(e), SSL_state_string_long(tls->ssl));
            tls_error = mox_tls_err_from_errno(e);
        }
        tls_log_errors(tls, severity, domain, doing);
        return tls_error;
    case SSL_ERROR_ZERO_RETURN:
        if (extra & MOX_TLS_ACCEPT_ZERO_RETURN)
            return MOX_TLS_ZERO_RETURN_SEEN;
        log_fn(severity, LD_NET, "TLS connection closed while %s in state %s", doing,
               SSL_state_string_long(tls->ssl));
        tls_log_errors(tls, severity, domain, doing);
        return MOX_TLS_CLOSED;
    default:
        break;
    }
    tls_log_errors(tls, severity, domain, doing);
    return MOX_TLS_ERR_MISC;
}

/* ---- Handshake detection ---- */

/* The fixed list that v2 clients offer, in their order; pruned below to what the library has. */
uint16_t v2_cipher_list[] = {
    0xc00a, 0xc014, 0x0039, 0x0038, 0xc00f, 0xc005, 0x0035, 0xc007, 0xc009, 0xc011,
    0xc013, 0x0033, 0x0032, 0xc00c, 0xc00e, 0xc002, 0xc004, 0x0004, 0x0005, 0x002f,
    0xc008, 0xc012, 0x0016, 0x0013, 0xc00d, 0xc003, 0xfeff, 0x000a, 0,
};
// Pruning edits the one shared list in place, so it happens once per process, on the first
// connection that gets classified.
int v2_cipher_list_pruned = 0;

/* The ciphers of a v1 client, and the name the library gives a missing cipher. */
static const char *const V1_CIPHER_NAMES[] = {
    "DHE-RSA-AES128-SHA",
    "DHE-RSA-AES256-SHA",
    "EDH-RSA-DES-CBC3-SHA",
    "(NONE)",
};

/* Signalling values that a hello lists among its suites but that name no cipher. */
static constexpr uint16_t SCSV_EMPTY_RENEGOTIATION_INFO = 0x00ff;
static constexpr uint16_t SCSV_FALLBACK = 0x5600;

/* The library's cipher for a suite number, or null when it has none. The lookup answering with
 * another suite than asked for is a broken library: fatal for our own list, and for a peer's
 * suites the same as an unknown one. */
static const SSL_CIPHER *find_cipher(const SSL *ssl, uint16_t id, bool ours)
{
    // A suite number goes over the wire with its high byte first: 0xc00a is looked up as the bytes
    // 0xc0, 0x0a.
    const unsigned char b[2] = {(unsigned char)(id >> 8), (unsigned char)(id & 0xff)};
    const SSL_CIPHER *c = SSL_CIPHER_find(const_cast<SSL *>(ssl), b);
    if (c && (SSL_CIPHER_get_protocol_id(c) & 0xffff) != id) {
        mox_assert(!ours);
        return nullptr;
    }
    return c;
}

static void prune_v2_cipher_list(const SSL *ssl)
{
    // Compacts in place. out never gets ahead of in, so just entries already read are overwritten.
    // If the library lacked 0xc014, a list 0xc00a, 0xc014, 0x0039, 0 would become 0xc00a, 0x0039,
    // 0.
    uint16_t *in = v2_cipher_list, *out = v2_cipher_list;
    for (; *in; ++in) {
        if (find_cipher(ssl, *in, true))
            *out++ = *in;
    }
    *out = 0;
    v2_cipher_list_pruned = 1;
}

static bool is_v1_cipher_name(const char *name)
{
    for (const char *v1 : V1_CIPHER_NAMES)
        if (!strcmp(name, v1))
            return true;
    return false;
}

// Returns -1 for no list, 1 for a v1 client, 2 for exactly the fixed v2 list and 3 for anything
// else. 0 in client_cipher_list_type means not classified yet. The first answer is kept, so a
// different list in a later renegotiation does not change it.
int mox_tls_classify_client_ciphers(const SSL *ssl, const uint16_t *ids, size_t n_ids)
{
    if (!v2_cipher_list_pruned)
        prune_v2_cipher_list(ssl);

    mox_tls_t *tls = mox_tls_get_by_ssl(ssl);
    if (tls && tls->client_cipher_list_type)
        return tls->client_cipher_list_type;

    int res;
    // Null means there was no list at all. An empty list is another case: it contains nothing
    // foreign to v1 and so ends as type 1.
    if (!ids) {
        log_info(LD_NET, "No ciphers on session");
        res = -1;
        goto done;
    }
    /* The library's view of the list: the suites it knows that TLS 1.2 can use, without the
     * signalling values, so that a v2 client matches the list as pruned to this library and a
     * v1 client on a newer library is not taken for a v3 one by its TLS 1.3 suites. */
    {
        std::vector<const SSL_CIPHER *> ciphers;
        ciphers.reserve(n_ids);
        for (size_t i = 0; i < n_ids; ++i) {
            if (ids[i] == SCSV_EMPTY_RENEGOTIATION_INFO || ids[i] == SCSV_FALLBACK)
                continue;
            const SSL_CIPHER *c = find_cipher(ssl, ids[i], false);
            if (c && strcmp(SSL_CIPHER_get_version(c), "TLSv1.3") != 0)
                ciphers.push_back(c);
        }
        size_t i = 0;
        // For v1 neither order nor number matters, just that each cipher is one of the known
        // names; the v2 test below wants the exact sequence.
        for (; i < ciphers.size(); ++i) {
            if (!is_v1_cipher_name(SSL_CIPHER_get_name(ciphers[i])))
                break;
        }
        if (i == ciphers.size()) {
            res = 1;
            goto done;
        }
        log_debug(LD_NET, "Got a non-version-1 cipher called '%s'",
                  SSL_CIPHER_get_name(ciphers[i]));

        const uint16_t *v2 = v2_cipher_list;
        bool match = true;
        for (const SSL_CIPHER *c : ciphers) {
            const uint16_t id = (uint16_t)(SSL_CIPHER_get_protocol_id(c) & 0xffff);
            // Say the pruned list is A, B, C, 0. A client with A, B, C ends on the 0 and gets 2;
            // with A, B it ends on C and gets 3. With A, B, C, D, the D meets the 0 and fails, so
            // the walk stops at the terminator. Refusing an id of 0 closes the one way past it.
            if (id == 0 || *v2 != id) {
                match = false;
                break;
            }
            ++v2;
        }
        res = match && *v2 == 0 ? 2 : 3;

        if (get_min_log_level() >= LOG_DEBUG) {
            std::string joined;
            for (const SSL_CIPHER *c : ciphers) {
                if (!joined.empty())
                    joined += ':';
                joined += SSL_CIPHER_get_name(c);
            }
            log_debug(LD_NET, "Got a %s V2/V3 cipher list from %s.  It is: '%s'",
                      res == 2 ? "fictitious" : "real", tls && tls->address ? tls->address : "peer",
                      joined.c_str());
        }
    }
done:
    if (tls)
        tls->client_cipher_list_type = (int8_t)res;
    return res;
}

int mox_tls_client_is_using_v2_ciphers(const SSL *ssl)
{
    mox_tls_t *tls = mox_tls_get_by_ssl(ssl);
    // Types 2 and 3 both count as v2 here; the stored -1 for a missing list gives 0.
    if (tls && tls->client_cipher_list_type)
        return tls->client_cipher_list_type >= 2 ? 1 : 0;
    if (!SSL_get_session(ssl)) {
        log_info(LD_NET, "No session on TLS?");
        return -1;
    }
    // Used when the hello callback has left no answer: the list that the library kept from the
    // handshake is classified in its place.
    STACK_OF(SSL_CIPHER) *list = SSL_get_client_ciphers(ssl);
    int r;
    if (!list) {
        r = mox_tls_classify_client_ciphers(ssl, nullptr, 0);
    } else {
        std::vector<uint16_t> ids;
        for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i)
            ids.push_back(
                (uint16_t)(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i)) & 0xffff));
        // An empty vector may return null from data(), which the classifier would take for no
        // list; this gives it a valid pointer with length 0.
        static const uint16_t none = 0;
        r = mox_tls_classify_client_ciphers(ssl, ids.empty() ? &none : ids.data(), ids.size());
    }
    return r == 2 || r == 3 ? 1 : 0;
}

/* Runs while the library reads a client's first hello, before it picks a cipher: the raw list
 * still holds every suite the client offered, in its order. Once per connection. */
int mox_tls_client_hello_cb(SSL *ssl, int *alert, void *arg)
{
    (void)alert;
    (void)arg;
    mox_tls_t *tls = mox_tls_get_by_ssl(ssl);
    // A renegotiation ends here, so the cipher list chosen for the first handshake stays in place.
    if (!tls || tls->client_cipher_list_type)
        return SSL_CLIENT_HELLO_SUCCESS;
    const unsigned char *raw = nullptr;
    // raw points into the library's own copy of the hello, so the suites are copied out and the
    // pointer is not kept.
    const size_t raw_len = SSL_client_hello_get0_ciphers(ssl, &raw);
    int type;
    if (!raw) {
        type = mox_tls_classify_client_ciphers(ssl, nullptr, 0);
    } else {
        // Two bytes make one suite: c0 0a 00 39 becomes 0xc00a, 0x0039. An odd byte at the end
        // would be ignored.
        std::vector<uint16_t> ids(raw_len / 2);
        for (size_t i = 0; i < ids.size(); ++i)
            ids[i] = (uint16_t)(raw[2 * i] << 8 | raw[2 * i + 1]);
        /* A present but empty list is not the same as none. */
        static const uint16_t none = 0;
        type = mox_tls_classify_client_ciphers(ssl, ids.empty() ? &none : ids.data(), ids.size());
    }
    // Types 1 and 2 keep the list that mox_tls_new set. If the change fails, it is logged and the
    // handshake goes on with that list too.
    if (type == 3 && !SSL_set_cipher_list(ssl, UNRESTRICTED_SERVER_CIPHER_LIST))
        tls_log_errors(tls, LOG_WARN, LD_HANDSHAKE, "setting unrestricted ciphers");
    return SSL_CLIENT_HELLO_SUCCESS;
}

void mox_tls_server_info_callback(const SSL *ssl, int type, int val)
{
    mox_tls_debug_state_callback(ssl, type, val);
    /* The library is done with the ServerHello and about to choose what certificates to send. */
    if (type != SSL_CB_ACCEPT_LOOP || SSL_get_state(ssl) != TLS_ST_SW_SRVR_HELLO)
        return;
    mox_tls_t *tls = mox_tls_get_by_ssl(ssl);
    if (!tls) {
        log_warn(LD_BUG, "Couldn't look up the tls for an SSL*. How odd!");
        return;
    }
    // The callback is installed after the first handshake, so a ServerHello seen while it is set
    // belongs to a renegotiation. Just a flag is set here; mox_tls_read calls back once the
    // library has returned.
    if (tls->negotiated_callback)
        tls->got_renegotiate = 1;
    // Stops at 127 and does not wrap around.
    if (tls->server_handshake_count < 127)
        ++tls->server_handshake_count;
    // Once wasV2Handshake is set, this block is skipped. A renegotiation then keeps the settings
    // restored by mox_tls_finish_handshake, so the client is asked for its certificates.
    if (mox_tls_client_is_using_v2_ciphers(ssl) != 0 && !tls->wasV2Handshake) {
        /* A v2 or v3 client gets only the link certificate and is not asked for one. */
        SSL *s = const_cast<SSL *>(ssl);
        SSL_set_mode(s, SSL_MODE_NO_AUTO_CHAIN);
        SSL_set_verify(s, SSL_VERIFY_NONE, nullptr);
        tls->wasV2Handshake = 1;
    }
}

int mox_tls_finish_handshake(mox_tls_t *tls)
{
    int r = MOX_TLS_DONE;
    check_no_tls_errors();
    if (tls->isServer) {
        // The first handshake is over; mox_tls_set_renegotiate_callback installs a callback again
        // when later handshakes are to be noticed.
        SSL_set_info_callback(tls->ssl, nullptr);
        /* A renegotiation that follows asks for the client's certificates. */
        SSL_set_verify(tls->ssl, SSL_VERIFY_PEER, always_accept_verify_cb);
        SSL_clear_mode(tls->ssl, SSL_MODE_NO_AUTO_CHAIN);
        if (mox_tls_client_is_using_v2_ciphers(tls->ssl)) {
            if (!tls->wasV2Handshake)
                log_warn(LD_BUG, "For some reason, wasV2Handshake didn't get set. Fixing that.");
            tls->wasV2Handshake = 1;
            log_debug(LD_HANDSHAKE,
                      "Completed V2 TLS handshake with client; waiting for renegotiation.");
        } else {
            tls->wasV2Handshake = 0;
        }
    } else {
        tls->wasV2Handshake = 1;
        // The first hello went out with CLIENT_CIPHER_LIST; a renegotiation from here on offers
        // this list.
        if (!SSL_set_cipher_list(tls->ssl, mox_tls_legacy_cipher_list())) {
            tls_log_errors(nullptr, LOG_WARN, LD_HANDSHAKE, "re-setting ciphers");
            r = MOX_TLS_ERR_MISC;
        }
    }
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "finishing the handshake");
    return r;
}

// Asks for cb to be run from mox_tls_read after the peer has renegotiated; a null cb ends the
// watch. The flag is cleared first, so that an earlier handshake is not reported to the new
// callback.
void mox_tls_set_renegotiate_callback(mox_tls_t *tls, mox_tls_negotiated_cb_t cb, void *arg)
{
    mox_assert(tls && tls->ssl);
    tls->got_renegotiate = 0;
    tls->negotiated_callback = cb;
    tls->callback_arg = arg;
    SSL_set_info_callback(tls->ssl,
                          cb ? mox_tls_server_info_callback : mox_tls_debug_state_callback);
}

void mox_tls_block_renegotiation(mox_tls_t *tls)
{
    mox_assert(tls && tls->ssl);
    /* Once the link handshake no longer needs one, a client's renegotiation only costs us a
     * handshake; the library answers it with a no-renegotiation alert. */
    SSL_clear_options(tls->ssl, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
}

// Undoes mox_tls_block_renegotiation for this one connection; the shared context is not changed.
void mox_tls_unblock_renegotiation(mox_tls_t *tls)
{
    mox_assert(tls && tls->ssl);
    SSL_set_options(tls->ssl, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
}

void mox_tls_assert_renegotiation_unblocked(mox_tls_t *tls)
{
    mox_assert(tls && tls->ssl);
    mox_assert(SSL_get_options(tls->ssl) & SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
}

// Meaningful after the handshake. On the client side mox_tls_finish_handshake sets the flag
// whatever the server did, so the answer there is 0.
int mox_tls_used_v1_handshake(const mox_tls_t *tls)
{
    mox_assert(tls);
    return tls->wasV2Handshake ? 0 : 1;
}

// Counts the ServerHellos that mox_tls_server_info_callback has seen, renegotiations included, up
// to 127. Handshakes made while that callback is not installed are not counted.
int mox_tls_get_num_server_handshakes(const mox_tls_t *tls)
{
    mox_assert(tls);
    return tls->server_handshake_count;
}

// Stays 1 from the ServerHello of a renegotiation until the next mox_tls_read that returns data,
// or until a new callback is set.
int mox_tls_server_got_renegotiate(const mox_tls_t *tls)
{
    mox_assert(tls);
    return tls->got_renegotiate;
}

// Runs one step of the handshake. The state stays MOX_TLS_ST_HANDSHAKE after a want-read or
// want-write result, so the caller waits for the socket and calls again. After success the state
// assertion forbids another call.
int mox_tls_handshake(mox_tls_t *tls)
{
    mox_assert(tls);
    mox_assert(tls->ssl);
    mox_assert(tls->state == MOX_TLS_ST_HANDSHAKE);
    check_no_tls_errors();

    const OSSL_HANDSHAKE_STATE oldstate = SSL_get_state(tls->ssl);
    int r;
    if (tls->isServer) {
        log_debug(LD_HANDSHAKE, "About to call SSL_accept on %p (%s)", (void *)tls,
                  SSL_state_string_long(tls->ssl));
        r = SSL_accept(tls->ssl);
    } else {
        log_debug(LD_HANDSHAKE, "About to call SSL_connect on %p (%s)", (void *)tls,
                  SSL_state_string_long(tls->ssl));
        r = SSL_connect(tls->ssl);
    }
    if (oldstate != SSL_get_state(tls->ssl))
        log_debug(LD_HANDSHAKE, "After call, %p was in state %s", (void *)tls,
                  SSL_state_string_long(tls->ssl));
    /* A server keeps allowing the client's (secure) renegotiation that the v2 handshake needs. */
    if (tls->isServer)
        SSL_set_options(tls->ssl, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    r = mox_tls_get_error(tls, r, 0, "handshaking", LOG_INFO, LD_HANDSHAKE);
    // Error results have already emptied the queue while logging. An entry still here came with a
    // result that looked good, and the handshake is then counted as failed.
    if (ERR_peek_error() != 0) {
        tls_log_errors(tls, tls->isServer ? LOG_INFO : LOG_WARN, LD_HANDSHAKE, "handshaking");
        return MOX_TLS_ERR_MISC;
    }
    if (r != MOX_TLS_DONE)
        return r;
    tls->state = MOX_TLS_ST_OPEN;
    return mox_tls_finish_handshake(tls);
}

// A positive result is the number of bytes read; otherwise it is a MOX_TLS code. A clean close by
// the peer gives MOX_TLS_CLOSED and changes the state, after which the state assertion stops
// further reads.
int mox_tls_read(mox_tls_t *tls, char *cp, size_t len)
{
    mox_assert(tls);
    mox_assert(tls->ssl);
    mox_assert(tls->state == MOX_TLS_ST_OPEN);
    // SSL_read takes its length as an int.
    mox_assert(len < INT_MAX);
    check_no_tls_errors();

    const int r = SSL_read(tls->ssl, cp, (int)len);
    if (r > 0) {
        // SSL_read carries out a renegotiation on its own while it looks for data. The callback
        // runs here, outside the library and before the caller sees the bytes that arrived after
        // it.
        if (tls->got_renegotiate) {
            log_info(LD_NET, "Got a TLS renegotiation from %s",
                     tls->address ? tls->address : "peer");
            if (tls->negotiated_callback)
                tls->negotiated_callback(tls, tls->callback_arg);
            tls->got_renegotiate = 0;
        }
        return r;
    }
    const int err =
        mox_tls_get_error(tls, r, MOX_TLS_ACCEPT_ZERO_RETURN, "reading", LOG_DEBUG, LD_NET);
    if (err == MOX_TLS_ZERO_RETURN_SEEN || err == MOX_TLS_CLOSED) {
        log_debug(LD_NET, "read returned r=%d; TLS is closed", r);
        tls->state = MOX_TLS_ST_CLOSED;
        return MOX_TLS_CLOSED;
    }
    // The library reports no error just for a positive result, and those have returned above.
    mox_assert(err != MOX_TLS_DONE);
    log_debug(LD_NET, "read returned r=%d, err=%d", r, err);
    return err;
}

int mox_tls_write(mox_tls_t *tls, const char *cp, size_t n)
{
    mox_assert(tls);
    mox_assert(tls->ssl);
    mox_assert(tls->state == MOX_TLS_ST_OPEN);
    mox_assert(n < INT_MAX);
    // SSL_write leaves a length of 0 undefined, so it is never passed one.
    if (n == 0)
        return MOX_TLS_DONE;
    check_no_tls_errors();

    if (tls->wantwrite_n) {
        // A blocked write must be repeated with the same bytes and length. If 4000 bytes blocked
        // and the caller returns with 6000, just the first 4000 are passed on and the result is
        // 4000; the other 2000 are left for the next call.
        mox_assert(n >= tls->wantwrite_n);
        log_debug(LD_NET, "resuming pending-write, (%d to flush, reusing %d)", (int)n,
                  (int)tls->wantwrite_n);
        n = tls->wantwrite_n;
        tls->wantwrite_n = 0;
    }
    const int r = SSL_write(tls->ssl, cp, (int)n);
    const int err = mox_tls_get_error(tls, r, 0, "writing", LOG_INFO, LD_NET);
    if (err == MOX_TLS_DONE) {
        total_bytes_written_over_tls += (uint64_t)r;
        return r;
    }
    // A write may also have to wait for input, for example during a renegotiation, and has to be
    // resumed in the same way.
    if (err == MOX_TLS_WANT_WRITE || err == MOX_TLS_WANT_READ)
        tls->wantwrite_n = n;
    return err;
}

// Closes in steps kept in tls->state, so after a want-read or want-write result the caller can
// call again and go on from there. A finished close gives MOX_TLS_DONE and the state
// MOX_TLS_ST_CLOSED.
int mox_tls_shutdown(mox_tls_t *tls)
{
    mox_assert(tls);
    mox_assert(tls->ssl);
    check_no_tls_errors();

    char buf[128];
    for (;;) {
        if (tls->state == MOX_TLS_ST_SENTCLOSE) {
            /* We sent our close alert; skip whatever the peer still sends until its own. */
            int r;
            do {
                // What arrives here is thrown away; the loop just clears the way to the peer's
                // close alert.
                r = SSL_read(tls->ssl, buf, sizeof(buf));
            } while (r > 0);
            const int err = mox_tls_get_error(tls, r, MOX_TLS_ACCEPT_ZERO_RETURN,
                                              "reading to shut down", LOG_INFO, LD_NET);
            if (err != MOX_TLS_ZERO_RETURN_SEEN)
                return err;
            tls->state = MOX_TLS_ST_GOTCLOSE;
        }
        const int r = SSL_shutdown(tls->ssl);
        // 1 means that both close alerts, ours and the peer's, have been exchanged.
        if (r == 1) {
            tls->state = MOX_TLS_ST_CLOSED;
            return MOX_TLS_DONE;
        }
        const int err =
            mox_tls_get_error(tls, r, MOX_TLS_ACCEPT_SYSCALL | MOX_TLS_ACCEPT_ZERO_RETURN,
                              "shutting down", LOG_INFO, LD_NET);
        // A socket that fails or ends at this point counts as closed, since nothing more is wanted
        // from it.
        if (err == MOX_TLS_SYSCALL_SEEN) {
            tls->state = MOX_TLS_ST_CLOSED;
            return MOX_TLS_DONE;
        }
        if (err != MOX_TLS_ZERO_RETURN_SEEN)
            return err;
        // Reaching this a second time would send the loop round again without progress, so it ends
        // with an error.
        if (tls->state == MOX_TLS_ST_GOTCLOSE || tls->state == MOX_TLS_ST_SENTCLOSE) {
            log_warn(LD_NET, "TLS returned \"half-closed\" value while already half-closed");
            return MOX_TLS_ERR_MISC;
        }
        tls->state = MOX_TLS_ST_SENTCLOSE;
    }
}

const char *mox_tls_err_to_string(int err)
{
    if (err >= 0)
        return "[Not an error.]";
    switch (err) {
    case MOX_TLS_ERR_MISC:
        return "misc error";
    case MOX_TLS_ERR_UNEXPECTED_CLOSE:
        return "unexpected close";
    case MOX_TLS_ERR_CONN_REFUSED:
        return "connection refused";
    case MOX_TLS_ERR_CONN_RESET:
        return "connection reset";
    case MOX_TLS_ERR_HOST_UNREACHABLE:
        return "host unreachable";
    case MOX_TLS_ERR_TIMED_OUT:
        return "connection timed out";
    case MOX_TLS_CLOSED:
        return "closed";
    case MOX_TLS_WANT_READ:
        return "want to read";
    case MOX_TLS_WANT_WRITE:
        return "want to write";
    default:
        return "(unknown error code)";
    }
}

/* The texts of mox_tls_state_t, by value; 7 is no state of ours. */
static const char *const tls_state_texts[] = {
    " in HANDSHAKE",   " in OPEN", " in GOTCLOSE",          " in SENTCLOSE", " in CLOSED",
    " in RENEGOTIATE", "",         " in unknown TLS state",
};
// The table covers the values 0 to 7, and mox_tls_get_state_description uses the state directly as
// its index.
static_assert(sizeof(tls_state_texts) / sizeof(tls_state_texts[0]) == 8);

void mox_tls_get_state_description(const mox_tls_t *tls, char *buf, size_t sz)
{
    mox_assert(buf);
    if (!tls || !tls->ssl) {
        strlcpy(buf, "(No SSL object)", sz);
        return;
    }
    mox_snprintf(buf, sz, "%s%s", SSL_state_string_long(tls->ssl), tls_state_texts[tls->state]);
}

// These bytes are already decrypted inside the library. The socket will not turn readable for
// them, so a caller that waits on the socket has to check here first.
int mox_tls_get_pending_bytes(const mox_tls_t *tls)
{
    mox_assert(tls);
    return SSL_pending(tls->ssl);
}

// Not 0 after a blocked write: the next mox_tls_write has to offer at least this many bytes,
// beginning with the same ones.
size_t mox_tls_get_forced_write_size(const mox_tls_t *tls)
{
    mox_assert(tls);
    return tls->wantwrite_n;
}

const char *mox_tls_get_ciphersuite_name(const mox_tls_t *tls)
{
    mox_assert(tls);
    return SSL_get_cipher(tls->ssl);
}

// Reports the socket bytes since the previous call and starts a new interval, so a second call
// right after gives 0 and 0. It also feeds total_bytes_written_by_tls, which is why mox_tls_free_
// calls it one last time.
void mox_tls_get_n_raw_bytes(mox_tls_t *tls, size_t *n_read, size_t *n_written)
{
    mox_assert(tls);
    mox_assert(n_read);
    mox_assert(n_written);
    BIO *wbio = SSL_get_wbio(tls->ssl);
    BIO *below;
    // During a handshake the library may put a buffering BIO on top. Its counter includes bytes
    // that have not been sent yet, so the one beneath is read.
    if (wbio && BIO_method_type(wbio) == BIO_TYPE_BUFFER && (below = BIO_next(wbio)) != nullptr)
        wbio = below;
    // Unsigned counters, so the differences below stay right when one wraps: with 32 bits, going
    // from 4294967286 to 5 gives 15.
    const unsigned long r = (unsigned long)BIO_number_read(SSL_get_rbio(tls->ssl));
    const unsigned long w = (unsigned long)BIO_number_written(wbio);

    *n_read = (size_t)(r - tls->last_read_count);
    *n_written = (size_t)(w - tls->last_write_count);
    // A difference with its top bit set means that a counter went backwards. It is logged and
    // still used.
    if ((ssize_t)*n_read < 0 || (ssize_t)*n_written < 0) {
        log_warn(LD_BUG,
                 "Preposterously large value in mox_tls_get_n_raw_bytes. r=%lu, last_read=%lu, "
                 "w=%lu, last_written=%lu",
                 r, tls->last_read_count, w, tls->last_write_count);
    }
    total_bytes_written_by_tls += *n_written;
    tls->last_read_count = r;
    tls->last_write_count = w;
}

double tls_get_write_overhead_ratio(void)
{
    // Avoids dividing by zero before the first write. Later, 1050 raw bytes for 1000 payload bytes
    // give 1.05.
    if (total_bytes_written_over_tls == 0)
        return 1.0;
    return (double)total_bytes_written_by_tls / (double)total_bytes_written_over_tls;
}

int mox_tls_get_buffer_sizes(const mox_tls_t *tls, size_t *rbuf_capacity, size_t *rbuf_bytes,
                             size_t *wbuf_capacity, size_t *wbuf_bytes)
{
    mox_assert(tls);
    *rbuf_capacity = *rbuf_bytes = *wbuf_capacity = *wbuf_bytes = 0;
    // Says that the sizes are not available; the outputs are zeroed so that they are defined all
    // the same.
    return -1;
}

/* ---- Peer checks and link-authentication secrets ---- */

int mox_tls_peer_has_cert(mox_tls_t *tls)
{
    mox_assert(tls && tls->ssl);
    X509 *cert = SSL_get1_peer_certificate(tls->ssl);
    tls_log_errors(tls, LOG_WARN, LD_HANDSHAKE, "getting peer certificate");
    if (!cert)
        return 0;
    // The call above returned a reference of our own, even though just its presence matters here.
    X509_free(cert);
    return 1;
}

mox_x509_cert_t *mox_tls_get_peer_cert(mox_tls_t *tls)
{
    mox_assert(tls && tls->ssl);
    X509 *cert = SSL_get1_peer_certificate(tls->ssl);
    tls_log_errors(tls, LOG_WARN, LD_HANDSHAKE, "getting peer certificate");
    if (!cert)
        return nullptr;
    // That reference passes to the wrapper, so it is not freed here.
    return mox_x509_cert_new(cert);
}

// Compares public keys and not whole certificates, so two certificates with different names or
// dates match if they hold the same key. No peer certificate gives 0.
int mox_tls_cert_matches_key(const mox_tls_t *tls, const mox_x509_cert_t *cert)
{
    mox_assert(tls && tls->ssl && cert);
    X509 *peer = SSL_get1_peer_certificate(tls->ssl);
    if (!peer)
        return 0;
    // Both keys are borrowed from their certificates, so peer must not be freed before the
    // comparison.
    const EVP_PKEY *peer_key = X509_get0_pubkey(peer);
    const EVP_PKEY *cert_key = X509_get0_pubkey(cert->cert);
    // EVP_PKEY_eq is negative for keys it cannot compare, such as different types, so just 1
    // counts as equal.
    const int r = peer_key && cert_key && EVP_PKEY_eq(peer_key, cert_key) == 1 ? 1 : 0;
    X509_free(peer);
    /* A key that cannot be read leaves its reason on the queue; it is not the next caller's. */
    ERR_clear_error();
    return r;
}

/* The first certificate of the peer's chain that is not cert itself. Borrowed; valid while the
 * session lasts. */
static X509 *try_to_extract_certs_from_tls(int severity, mox_tls_t *tls, X509 *cert)
{
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(tls->ssl);
    if (!chain)
        return nullptr;
    const int n = sk_X509_num(chain);
    if (n <= 0) {
        log_fn(severity, LD_PROTOCOL, "Unexpected number of certificates in chain (%d)", n);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        X509 *c = sk_X509_value(chain, i);
        // Compared by content and not by position: on the client side the library's chain begins
        // with the peer's own certificate, on the server side it leaves that out.
        if (X509_cmp(c, cert) != 0)
            return c;
    }
    return nullptr;
}

// Shows that the key of the peer's identity certificate signed its link certificate, and hands out
// that key for the caller to own. Whether it is the expected identity is for the caller to decide.
// On -1, *identity_key is null.
int mox_tls_verify(int severity, mox_tls_t *tls, crypto_pk_t **identity_key)
{
    mox_assert(tls && tls->ssl && identity_key);
    check_no_tls_errors();
    *identity_key = nullptr;
    int r = -1;
    EVP_PKEY *id_pkey = nullptr;
    X509 *id_cert = nullptr;
    X509 *cert = SSL_get1_peer_certificate(tls->ssl);
    if (!cert)
        goto done;
    id_cert = try_to_extract_certs_from_tls(severity, tls, cert);
    if (!id_cert) {
        log_fn(severity, LD_PROTOCOL, "No distinct identity certificate found");
        goto done;
    }
    tls_log_errors(tls, severity, LD_HANDSHAKE, "before verifying certificate");
    id_pkey = X509_get_pubkey(id_cert);
    if (!id_pkey || X509_verify(cert, id_pkey) <= 0) {
        log_fn(severity, LD_PROTOCOL, "X509_verify on cert and pkey returned <= 0");
        tls_log_errors(tls, severity, LD_HANDSHAKE, "verifying certificate");
        goto done;
    }
    if (EVP_PKEY_get_base_id(id_pkey) == EVP_PKEY_RSA) {
        *identity_key = crypto_new_pk_from_evp_pkey_(id_pkey);
        // The key has passed to the crypto_pk_t; clearing the pointer keeps the cleanup below from
        // freeing it a second time.
        id_pkey = nullptr;
        r = *identity_key ? 0 : -1;
    }
done:
    EVP_PKEY_free(id_pkey);
    // id_cert is not freed beside it, because it is borrowed from the session's chain.
    X509_free(cert);
    tls_log_errors(tls, LOG_WARN, LD_HANDSHAKE, "finishing mox_tls_verify");
    return r;
}

// Gives 0 when the peer's certificate is within its dates, widened by the two tolerances, and -1
// when it is not or when the peer sent none.
int mox_tls_check_lifetime(int severity, mox_tls_t *tls, int past_tolerance, int future_tolerance)
{
    mox_assert(tls && tls->ssl);
    int r = -1;
    X509 *cert = SSL_get1_peer_certificate(tls->ssl);
    if (cert) {
        if (check_cert_lifetime_internal(severity, cert, past_tolerance, future_tolerance) == 0)
            r = 0;
        X509_free(cert);
    }
    tls_log_errors(tls, LOG_WARN, LD_NET, "checking certificate lifetime");
    return r;
}

// Writes 32 bytes: HMAC-SHA256, keyed with the session's master key, over the client random, the
// server random and a label. Both ends compute the same value, and another connection gives
// another one, so it can tie an authentication to this connection.
int mox_tls_get_tlssecrets(mox_tls_t *tls, uint8_t *secrets_out)
{
    mox_assert(tls && tls->ssl);
    const SSL_SESSION *session = SSL_get_session(tls->ssl);
    mox_assert(session);
    // With a null buffer the call just reports the key length.
    const size_t mk_len = SSL_SESSION_get_master_key(session, nullptr, 0);
    mox_assert(mk_len > 0);

    constexpr size_t RANDOM_LEN = 32;
    uint8_t buf[128];
    static_assert(2 * RANDOM_LEN + sizeof(MOX_TLS_SECRETS_LABEL) <= sizeof(buf));
    memset(buf, 0, sizeof(buf));
    const size_t c = SSL_get_client_random(tls->ssl, buf, RANDOM_LEN);
    const size_t s = SSL_get_server_random(tls->ssl, buf + RANDOM_LEN, RANDOM_LEN);
    // Shorter randoms would mean that the handshake has not got far enough to have them.
    mox_assert(c == RANDOM_LEN && s == RANDOM_LEN);
    // sizeof takes in the terminating zero byte, and msg_len counts it too. It is part of the
    // message, so dropping it at one end would make the two results differ.
    memcpy(buf + 2 * RANDOM_LEN, MOX_TLS_SECRETS_LABEL, sizeof(MOX_TLS_SECRETS_LABEL));
    const size_t msg_len = 2 * RANDOM_LEN + sizeof(MOX_TLS_SECRETS_LABEL);

    auto *mk = static_cast<uint8_t *>(mox_malloc(mk_len));
    const size_t got = SSL_SESSION_get_master_key(session, mk, mk_len);
    mox_assert(got == mk_len);
    crypto_hmac_sha256(reinterpret_cast<char *>(secrets_out), reinterpret_cast<const char *>(mk),
                       mk_len, reinterpret_cast<const char *>(buf), msg_len);
    // The master key copy and the message are wiped before their memory is released.
    memwipe(buf, 0, sizeof(buf));
    memwipe(mk, 0, mk_len);
    mox_free(mk);
    return 0;
}
