/*
 * Loads or makes the RSA keys that identify this process on its links, keeps them in static slots
 * and builds the TLS contexts from them. Start-up has a fixed order: the crypto library, then the
 * identity keys, then router_initialize_tls_context, which refuses to run without the keys it
 * needs. The setters take ownership of what they are given, while the getters lend pointers. The
 * authority keys and certificates are lent out and freed here too, and router_keys_free_all also
 * clears the onion keys and those of routerkeys.
 */
#define ROUTER_KEYS_PRIVATE
#include "or/identity/router_keys.h"

#include <cstring>
#include <strings.h>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/identity/identity_hooks.h"
#include "or/identity/routerkeys.h"
#include "or/nodelist/authority_cert_st.h"

/* The relay's RSA identity key and its digest, kept in step; the key that identifies this
 * process on the links it opens (the identity key itself on a public relay). */
static crypto_pk_t *server_identitykey = nullptr;
static char server_identitykey_digest[DIGEST_LEN];
static crypto_pk_t *client_identitykey = nullptr;
/* Whether the greeting for a new relay was logged in this process. */
static int logged_new_relay_greeting = 0;
/* A v3 authority's signing key and certificate, and the legacy pair. */
namespace router_keys
{
crypto_pk_t *authority_signing_key = nullptr;
authority_cert_t *authority_key_certificate = nullptr;
crypto_pk_t *legacy_signing_key = nullptr;
authority_cert_t *legacy_key_certificate = nullptr;
} // namespace router_keys

using namespace router_keys;

// Returns 1 when this process holds the data directory's lock already or can take it now. The
// attempt is confirmed with have_lockfile, so a return of 0 from try_locking does not count as
// ownership by itself.
int may_write_new_key_file(const char *fname, int severity)
{
    /* Two processes writing one key file would each believe in a different key. */
    if (have_lockfile() || (try_locking(get_options(), 0) == 0 && have_lockfile()))
        return 1;
    log_fn(severity, LD_GENERAL, "Another Mox process has locked \"%s\". Not writing any new keys.",
           fname);
    return 0;
}

// Takes over k and frees the key held before, so the caller must not free k, and pointers obtained
// earlier from get_server_identity_key must not be used afterwards.
void set_server_identity_key(crypto_pk_t *k)
{
    crypto_pk_free(server_identitykey);
    server_identitykey = k;
    // Cleared first so that setting null does not leave the old key's digest behind.
    memset(server_identitykey_digest, 0, sizeof(server_identitykey_digest));
    if (k && crypto_pk_get_digest(k, server_identitykey_digest) < 0) {
        log_err(LD_BUG, "Couldn't compute our own identity key digest.");
        mox_assert(0);
    }
}

// The mode is checked as well as the key, because a key can still be held when the options no
// longer make this process a server. These are the same conditions that get_server_identity_key
// asserts, so a caller that is unsure asks here first.
int server_identity_key_is_set(void)
{
    return server_mode(get_options()) && server_identitykey != nullptr;
}

crypto_pk_t *get_server_identity_key(void)
{
    mox_assert(server_identitykey);
    mox_assert(server_mode(get_options()));
    return server_identitykey;
}

void set_client_identity_key(crypto_pk_t *k)
{
    crypto_pk_free(client_identitykey);
    client_identitykey = k;
}

int client_identity_key_is_set(void)
{
    return client_identitykey != nullptr;
}

crypto_pk_t *get_tlsclient_identity_key(void)
{
    mox_assert(client_identitykey);
    return client_identitykey;
}

const char *router_get_my_id_digest(void)
{
    return server_identitykey_digest;
}

int router_digest_is_me(const char *digest)
{
    // Testing the key first means that without one no digest is taken for ours, whatever the
    // digest buffer holds.
    return server_identitykey && mox_memeq(server_identitykey_digest, digest, DIGEST_LEN);
}

/* A fresh 1024-bit RSA key, or null (logged at severity). Caller frees. */
static crypto_pk_t *generate_rsa_1024(int severity)
{
    crypto_pk_t *k = crypto_pk_new();
    if (!k) {
        log_fn(severity, LD_GENERAL, "Error constructing key");
        return nullptr;
    }
    if (crypto_pk_generate_key_with_bits(k, 1024) < 0) {
        log_fn(severity, LD_GENERAL, "Error generating onion key");
        crypto_pk_free(k);
        return nullptr;
    }
    return k;
}

// Gives the caller a key to own, or null. With generate set, a missing or empty file leads to a
// new key that is checked and written before it is returned; without it, a missing file is noted
// at info level and yields null just like an unreadable one.
crypto_pk_t *init_key_from_file(const char *fname, int generate, int severity, int log_greeting)
{
    crypto_pk_t *prkey = crypto_pk_new();
    if (!prkey) {
        log_fn(severity, LD_GENERAL, "Error constructing key");
        return nullptr;
    }
    switch (file_status(fname)) {
    case FN_DIR:
    case FN_ERROR:
        log_fn(severity, LD_FS, "Can't read key from \"%s\"", fname);
        goto error;
    case FN_FILE:
        if (crypto_pk_read_private_key_from_filename(prkey, fname) < 0) {
            log_fn(severity, LD_GENERAL, "Error loading private key.");
            goto error;
        }
        return prkey;
    case FN_NOENT:
    case FN_EMPTY:
        if (!generate) {
            log_info(LD_GENERAL, "No key found in \"%s\"", fname);
            goto error;
        }
        if (!may_write_new_key_file(fname, severity))
            goto error;
        log_info(LD_GENERAL, "No key found in \"%s\"; generating fresh key.", fname);
        // The empty key object was meant for reading a file. generate_rsa_1024 allocates its own,
        // so this one goes first, and a null result can return directly with nothing left to free.
        crypto_pk_free(prkey);
        prkey = generate_rsa_1024(severity);
        if (!prkey)
            return nullptr;
        // The check must give a positive result: 0 means an invalid key and a negative value a
        // failed check, and neither kind of key may reach the disk.
        if (crypto_pk_check_key(prkey) <= 0) {
            log_fn(severity, LD_GENERAL, "Generated key seems invalid");
            goto error;
        }
        log_info(LD_GENERAL, "Generated key seems valid");
        if (log_greeting && !logged_new_relay_greeting) {
            logged_new_relay_greeting = 1;
            log_notice(LD_GENERAL,
                       "Your relay has a new identity. Thank you for running it! A new relay "
                       "is used little at first: the network learns over its first weeks how "
                       "much it can carry, so expect its traffic to grow slowly. The "
                       "documentation on the lifecycle of a new relay explains the stages.");
        }
        if (crypto_pk_write_private_key_to_filename(prkey, fname) < 0) {
            log_fn(severity, LD_FS, "Couldn't write generated key to \"%s\".", fname);
            // An unsaved key is not handed out, since the next start would make a different one
            // and the relay would change its identity.
            goto error;
        }
        return prkey;
    default:
        break;
    }
error:
    crypto_pk_free(prkey);
    return nullptr;
}

// Needs server mode and a server identity key, as get_server_identity_key asserts both.
int router_write_fingerprint(int hashed)
{
    const or_options_t *options = get_options();
    char *keydir =
        options_get_datadir_fname(options, hashed ? "hashed-fingerprint" : "fingerprint");
    log_info(LD_GENERAL, "Dumping %sfingerprint to \"%s\"...", hashed ? "hashed " : "", keydir);
    char fingerprint[FINGERPRINT_LEN + 1];
    int result = -1;
    char *line = nullptr, *cp = nullptr;
    if (!hashed) {
        if (crypto_pk_get_fingerprint(get_server_identity_key(), fingerprint, 0) < 0) {
            log_err(LD_GENERAL, "Error computing fingerprint");
            goto done;
        }
    } else if (crypto_pk_get_hashed_fingerprint(get_server_identity_key(), fingerprint) < 0) {
        log_err(LD_GENERAL, "Error computing hashed fingerprint");
        goto done;
    }
    mox_asprintf(&line, "%s %s\n", options->Nickname, fingerprint);
    cp = read_file_to_str(keydir, RFTS_IGNORE_MISSING, nullptr);
    // The file is written just when it is missing or its line differs, for instance after a change
    // of nickname, which spares a disk write on an ordinary start.
    if (!cp || strcmp(cp, line)) {
        if (write_str_to_file(keydir, line, 0) < 0) {
            log_err(LD_FS, "Error writing %sfingerprint line to file", hashed ? "hashed " : "");
            goto done;
        }
    }
    log_notice(LD_GENERAL, "Your Mox %s identity key fingerprint is '%s %s'",
               hashed ? "bridge's hashed" : "server's", options->Nickname, fingerprint);
    result = 0;
done:
    mox_free(cp);
    mox_free(line);
    mox_free(keydir);
    return result;
}

// Can be called again after the keys or options change. The client key is needed in each mode, the
// server key in server mode alone.
int router_initialize_tls_context(void)
{
    const or_options_t *options = get_options();
    if (!client_identity_key_is_set() || (server_mode(options) && !server_identitykey)) {
        log_warn(LD_BUG, "Tried to make TLS contexts before the keys they need exist.");
        return -1;
    }
    unsigned int flags = 0;
    if (public_server_mode(options))
        flags |= MOX_TLS_CTXF_SERVER_AS_CLIENT;
    // A group name other than these two, or none, sets neither flag.
    if (options->TLSECGroup) {
        if (!strcasecmp(options->TLSECGroup, "P256"))
            flags |= MOX_TLS_CTXF_ECDHE_P256;
        else if (!strcasecmp(options->TLSECGroup, "P224"))
            flags |= MOX_TLS_CTXF_ECDHE_P224;
    }
    unsigned int lifetime = (unsigned int)options->SSLKeyLifetime;
    if (!lifetime) {
        /* A random lifetime of whole days keeps link certificates from telling relays apart. */
        lifetime = (unsigned int)crypto_rand_int_range(5 * 24 * 3600, 365 * 24 * 3600);
        // Rounds down to whole days: a draw of 500000 seconds loses 68000 and becomes 432000, five
        // days. The draw starts at five days, so rounding cannot go below that.
        lifetime -= lifetime % (24 * 3600);
        // About half of the lifetimes end one second short of a whole day, so 432000 may become
        // 431999.
        if (crypto_rand_int(2))
            --lifetime;
    }
    return mox_tls_context_init(flags, get_tlsclient_identity_key(),
                                server_mode(options) ? get_server_identity_key() : nullptr,
                                lifetime);
}

int init_keys_common(void)
{
    const or_options_t *options = get_options();
    if (crypto_global_init(options->HardwareAccel, options->AccelName, options->AccelDir) < 0) {
        log_err(LD_BUG, "Unable to initialize OpenSSL. Exiting.");
        return -1;
    }
    return 0;
}

// A client's link key is made anew at each start and is not written to disk, so it does not tie
// one run to the next. The crypto library has to be ready before the key is generated, and the key
// before the TLS context.
int init_keys_client(void)
{
    if (init_keys_common() < 0)
        return -1;
    crypto_pk_t *prkey = generate_rsa_1024(LOG_ERR);
    if (!prkey)
        return -1;
    set_client_identity_key(prkey);
    if (router_initialize_tls_context() < 0) {
        log_err(LD_GENERAL, "Error creating TLS context for Mox client.");
        return -1;
    }
    return 0;
}

int init_identity_keys(const or_options_t *options)
{
    char *keyfile = options_get_datadir_fname2(options, "keys", "secret_id_key");
    log_info(LD_GENERAL, "Reading/making identity key \"%s\"...", keyfile);
    crypto_pk_t *prkey = init_key_from_file(keyfile, 1, LOG_ERR, 1);
    mox_free(keyfile);
    if (!prkey)
        return -1;
    set_server_identity_key(prkey);
    /* A bridge must not be recognisable by the key it shows on the links it opens. */
    if (public_server_mode(options)) {
        // Each slot frees its key separately, so the client slot needs a handle of its own to the
        // shared identity key.
        set_client_identity_key(crypto_pk_dup_key(prkey));
    } else {
        crypto_pk_t *client_key = generate_rsa_1024(LOG_ERR);
        if (!client_key)
            return -1;
        set_client_identity_key(client_key);
    }
    return 0;
}

// Warns more often as expiry nears. With 20 days left the gap between warnings is five days, with
// 3 days left it is one day, and in the last day or after expiry one hour. With more than 30 days
// left it says nothing.
void v3_authority_check_key_expiry(void)
{
    static time_t last_warned = 0;
    const or_options_t *options = get_options();
    if (!options->AuthoritativeDir || !options->V3AuthoritativeDir || !authority_key_certificate)
        return;
    const time_t now = time(nullptr);
    const time_t left = authority_key_certificate->expires - now;
    time_t spacing;
    if (left <= 0)
        spacing = 3600;
    else if (left <= 86400)
        spacing = 3600;
    else if (left <= 604800)
        spacing = 86400;
    else if (left <= 2592000)
        spacing = 432000;
    else
        return;
    // The first warning comes at once, because last_warned starts at 0. The gap follows the time
    // left now, so crossing into a nearer range shortens the wait already running.
    if (last_warned + spacing > now)
        return;
    if (left <= 0)
        log_err(LD_DIR, "Your v3 authority certificate has expired. Generate a new one NOW.");
    else if (left <= 86400)
        log_warn(LD_DIR,
                 "Your v3 authority certificate expires in %d hours; Generate a new one "
                 "NOW.",
                 (int)(left / 3600));
    else
        log_warn(LD_DIR,
                 "Your v3 authority certificate expires in %d days; Generate a new one "
                 "soon.",
                 (int)(left / 86400));
    last_warned = now;
}

// This and the three getters below lend what is held, or null when nothing is loaded; the caller
// must not free it, as router_keys_free_all does so.
authority_cert_t *get_my_v3_authority_cert(void)
{
    return authority_key_certificate;
}

crypto_pk_t *get_my_v3_authority_signing_key(void)
{
    return authority_signing_key;
}

authority_cert_t *get_my_v3_legacy_cert(void)
{
    return legacy_key_certificate;
}

crypto_pk_t *get_my_v3_legacy_signing_key(void)
{
    return legacy_signing_key;
}

// Must run while the hooks are still installed, because the certificates are freed through one of
// them. Pointers lent out by the getters are invalid afterwards.
void router_keys_free_all(void)
{
    set_server_identity_key(nullptr);
    set_client_identity_key(nullptr);
    crypto_pk_free(authority_signing_key);
    /* The certificates are the node list's records: it frees them. */
    identity_authority_cert_free(authority_key_certificate);
    // The hook gets the pointer by value and cannot clear this variable, so it is reset here to
    // keep the getter from returning a freed certificate.
    authority_key_certificate = nullptr;
    crypto_pk_free(legacy_signing_key);
    identity_authority_cert_free(legacy_key_certificate);
    legacy_key_certificate = nullptr;
    onion_keys_free_all();
    routerkeys_free_all();
}
