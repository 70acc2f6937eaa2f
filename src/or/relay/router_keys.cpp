/*
 * Loads or makes the RSA keys a process runs with, keeps them in static pointers, and hands them
 * to TLS setup and to the descriptor and directory code. init_keys drives it: a client gets a
 * throwaway key and a TLS context, while a relay reads its identity from disk, then its other
 * keys, then builds the context, the descriptor and the fingerprint files. An authority also loads
 * its signing key and certificate and ends by entering itself in the authority list. The setters
 * own what they are given, and the getters return borrowed pointers that a later reload or
 * router_keys_free_all invalidates.
 */
#include "or/relay/router_keys.h"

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
#include "or/nodelist/authcert.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirlist.h"
#include "or/directory/dirserv.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerparse.h"
#include "or/relay/router.h"
#include "or/relay/routerkeys.h"

/* The relay's RSA identity key and its digest, kept in step; the key that identifies this
 * process on the links it opens (the identity key itself on a public relay). */
static crypto_pk_t *server_identitykey = nullptr;
// All zero while no identity key is set, so a zero digest here means "no key" and not an identity.
// Only set_server_identity_key writes it.
static char server_identitykey_digest[DIGEST_LEN];
// Owned separately from server_identitykey even when both stand for the same key, because each
// setter frees its own pointer.
static crypto_pk_t *client_identitykey = nullptr;
/* Whether the greeting for a new relay was logged in this process. */
static int logged_new_relay_greeting = 0;
/* A v3 authority's signing key and certificate, the legacy pair, and the digest of the
 * authority identity key of its certificate (all zero without one). */
static crypto_pk_t *authority_signing_key = nullptr;
// This certificate and its signing key are replaced together by load_authority_keyset, so the two
// always belong to each other. The same holds for the legacy pair.
static authority_cert_t *authority_key_certificate = nullptr;
static crypto_pk_t *legacy_signing_key = nullptr;
static authority_cert_t *legacy_key_certificate = nullptr;
static char v3_identity_digest[DIGEST_LEN];

// Returns 1 when this process holds the data directory lock, taking it now if nobody else has it,
// and 0 after logging at severity. The lock is checked again after try_locking, so a 0 from that
// call alone is not enough to allow writing.
int may_write_new_key_file(const char *fname, int severity)
{
    /* Two processes writing one key file would each believe in a different key. */
    if (have_lockfile() || (try_locking(get_options(), 0) == 0 && have_lockfile()))
        return 1;
    log_fn(severity, LD_GENERAL, "Another Mox process has locked \"%s\". Not writing any new keys.",
           fname);
    return 0;
}

// Takes ownership of k and frees the previous key first, so k must not be the pointer already
// held. Null clears the key.
void set_server_identity_key(crypto_pk_t *k)
{
    crypto_pk_free(server_identitykey);
    server_identitykey = k;
    // Cleared before the digest is computed, so that a null k leaves zeros and not the digest of
    // the freed key.
    memset(server_identitykey_digest, 0, sizeof(server_identitykey_digest));
    if (k && crypto_pk_get_digest(k, server_identitykey_digest) < 0) {
        log_err(LD_BUG, "Couldn't compute our own identity key digest.");
        mox_assert(0);
    }
}

// Also answers 0 when a key is still held but the options no longer make this process a server,
// matching the two assertions in get_server_identity_key.
int server_identity_key_is_set(void)
{
    return server_mode(get_options()) && server_identitykey != nullptr;
}

// Borrowed pointer. It aborts without a key or outside server mode, so code that may run as a
// client must ask server_identity_key_is_set first.
crypto_pk_t *get_server_identity_key(void)
{
    mox_assert(server_identitykey);
    mox_assert(server_mode(get_options()));
    return server_identitykey;
}

// Takes ownership of k under the same rules as set_server_identity_key. No digest is kept for this
// key.
void set_client_identity_key(crypto_pk_t *k)
{
    crypto_pk_free(client_identitykey);
    client_identitykey = k;
}

int client_identity_key_is_set(void)
{
    return client_identitykey != nullptr;
}

// Works on clients and relays alike, but aborts until init_keys_client or init_identity_keys has
// set the key.
crypto_pk_t *get_tlsclient_identity_key(void)
{
    mox_assert(client_identitykey);
    return client_identitykey;
}

// Points into static storage, so it is not freed and its contents change with the identity key.
// Before a key is set it yields twenty zero bytes, not null.
const char *router_get_my_id_digest(void)
{
    return server_identitykey_digest;
}

// The key test comes first because the stored digest is all zero without a key, and an all-zero
// argument would otherwise count as this relay.
int router_digest_is_me(const char *digest)
{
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

// Reads the private key in fname, or with generate set makes one and stores it there. The caller
// frees the result; null means failure, or a missing key that was not to be generated. With
// log_greeting set, the first key generated in this process is greeted in the log.
crypto_pk_t *init_key_from_file(const char *fname, int generate, int severity, int log_greeting)
{
    crypto_pk_t *prkey = crypto_pk_new();
    if (!prkey) {
        log_fn(severity, LD_GENERAL, "Error constructing key");
        return nullptr;
    }
    switch (file_status(fname)) {
    // A path that exists but cannot be examined is an error even with generate set, since a key
    // may be there that must not be replaced.
    case FN_DIR:
    case FN_ERROR:
        log_fn(severity, LD_FS, "Can't read key from \"%s\"", fname);
        goto error;
    case FN_FILE:
        // A file with content that does not load is not overwritten either: a fresh key would
        // silently give the relay a different identity.
        if (crypto_pk_read_private_key_from_filename(prkey, fname) < 0) {
            log_fn(severity, LD_GENERAL, "Error loading private key.");
            goto error;
        }
        return prkey;
    // An empty file holds no key to lose, so it is handled like a missing one.
    case FN_NOENT:
    case FN_EMPTY:
        if (!generate) {
            log_info(LD_GENERAL, "No key found in \"%s\"", fname);
            goto error;
        }
        // Asked before the key is generated, so a second process on the same data directory stops
        // here without touching the file.
        if (!may_write_new_key_file(fname, severity))
            goto error;
        log_info(LD_GENERAL, "No key found in \"%s\"; generating fresh key.", fname);
        // The empty key object was only needed for reading. generate_rsa_1024 returns a new one,
        // and on its failure nothing is left to free.
        crypto_pk_free(prkey);
        prkey = generate_rsa_1024(severity);
        if (!prkey)
            return nullptr;
        // Checked before writing, so that a bad key does not reach the disk and get loaded at the
        // next start.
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
        // A key that could not be stored is given up, because the relay would otherwise run under
        // an identity it loses at the next restart.
        if (crypto_pk_write_private_key_to_filename(prkey, fname) < 0) {
            log_fn(severity, LD_FS, "Couldn't write generated key to \"%s\".", fname);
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

// Writes one line, the nickname and the fingerprint, to "fingerprint" or, when hashed, to
// "hashed-fingerprint". Returns 0 or -1. The identity key must already be set and the process be a
// server, or get_server_identity_key aborts.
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
    // The file is rewritten only when it is missing or its line differs, for example after a
    // change of Nickname. The notice below is logged either way.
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

// Builds the TLS context from the current keys and options. The client key is needed in both modes
// and the identity key only on a server, so this must run after the setters. Returns a negative
// value on failure.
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
    if (options->TLSECGroup) {
        // The names are compared without regard to case. Any other value sets neither flag and is
        // not reported here.
        if (!strcasecmp(options->TLSECGroup, "P256"))
            flags |= MOX_TLS_CTXF_ECDHE_P256;
        else if (!strcasecmp(options->TLSECGroup, "P224"))
            flags |= MOX_TLS_CTXF_ECDHE_P224;
    }
    // A configured lifetime is used unchanged; only zero leads to a random one.
    unsigned int lifetime = (unsigned int)options->SSLKeyLifetime;
    if (!lifetime) {
        /* A random lifetime of whole days keeps link certificates from telling relays apart. */
        lifetime = (unsigned int)crypto_rand_int_range(5 * 24 * 3600, 365 * 24 * 3600);
        // A draw of 1000000 seconds loses its remainder of 49600 and becomes 950400, exactly 11
        // days. The coin toss below then leaves it or makes it 950399. The lower bound is itself a
        // whole number of days, so rounding cannot go below five days.
        lifetime -= lifetime % (24 * 3600);
        if (crypto_rand_int(2))
            --lifetime;
    }
    // The identity key is fetched only in server mode because its getter aborts elsewhere; a
    // client passes null instead.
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

// The client key is made anew at each call and not written to disk, so it does not link one run of
// a client to the next. The crypto library must be set up before the key is generated, and the key
// set before the TLS context is built.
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

/* The data directory and keys/ in it, made private when missing. 0 or -1. */
static int make_key_dirs(const or_options_t *options)
{
    // The data directory comes first because keys/ is created inside it.
    if (check_private_dir(options->DataDirectory, CPD_CREATE) < 0)
        return -1;
    char *keydir = options_get_datadir_fname(options, "keys");
    const int r = check_private_dir(keydir, CPD_CREATE);
    mox_free(keydir);
    return r < 0 ? -1 : 0;
}

/* Step of init_keys on a v3 authority: its signing keys and certificates. 0 or -1. */
static int init_authority_keys(const or_options_t *options)
{
    // Cleared even when this is no v3 authority: init_own_authority_entry reads a zero digest as
    // "no v3 identity" and must not see one from an earlier configuration.
    memset(v3_identity_digest, 0, sizeof(v3_identity_digest));
    if (!options->AuthoritativeDir || !options->V3AuthoritativeDir)
        return 0;
    if (load_authority_keyset(0, &authority_signing_key, &authority_key_certificate) < 0 ||
        (options->V3AuthUseLegacyKey &&
         load_authority_keyset(1, &legacy_signing_key, &legacy_key_certificate) < 0)) {
        log_err(LD_DIR, "We're configured as a V3 authority, but we were unable to load our v3 "
                        "authority keys and certificate! Use mox-authority-keys to generate "
                        "them. Dying.");
        return -1;
    }
    // The digest comes from the identity key inside the certificate. Only the signing key is
    // loaded as a private key here.
    if (crypto_pk_get_digest(authority_key_certificate->identity_key, v3_identity_digest) < 0)
        return -1;
    return 0;
}

/* Steps of init_keys: the identity key and the key shown on the links this relay opens. */
static int init_identity_keys(const or_options_t *options)
{
    char *keyfile = options_get_datadir_fname2(options, "keys", "secret_id_key");
    log_info(LD_GENERAL, "Reading/making identity key \"%s\"...", keyfile);
    crypto_pk_t *prkey = init_key_from_file(keyfile, 1, LOG_ERR, 1);
    mox_free(keyfile);
    if (!prkey)
        return -1;
    // Ownership passes to the setter, yet prkey stays valid for the copy below because
    // server_identitykey now holds it.
    set_server_identity_key(prkey);
    /* A bridge must not be recognisable by the key it shows on the links it opens. */
    if (public_server_mode(options)) {
        // A duplicate is passed and not prkey itself, since both setters free what they hold and
        // one shared pointer would be freed twice.
        set_client_identity_key(crypto_pk_dup_key(prkey));
    } else {
        // This key is not stored, so a relay that is not public shows a different one after each
        // run of init_keys.
        crypto_pk_t *client_key = generate_rsa_1024(LOG_ERR);
        if (!client_key)
            return -1;
        set_client_identity_key(client_key);
    }
    return 0;
}

/* The last step of init_keys on an authority: its own entry in the authority list. */
static int init_own_authority_entry(const or_options_t *options)
{
    if (dirserv_load_fingerprint_file() < 0) {
        log_err(LD_GENERAL, "Error loading fingerprints");
        return -1;
    }
    unsigned type_bits = 0;
    if (options->V3AuthoritativeDir)
        type_bits |= V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO;
    if (options->BridgeAuthoritativeDir)
        type_bits |= BRIDGE_DIRINFO;
    const dirinfo_type_t type = (dirinfo_type_t)type_bits;
    const char *digest = router_get_my_id_digest();
    // An entry for this identity that is already in the list is reused and corrected below;
    // otherwise one is made from the relay's own options.
    dir_server_t *ds = router_get_trusteddirserver_by_digest(digest);
    if (!ds) {
        ds = trusted_dir_server_new(
            options->Nickname, nullptr, router_get_advertised_dir_port(options, 0),
            router_get_advertised_or_port(options), nullptr, digest, v3_identity_digest, type, 0.0);
        if (!ds) {
            log_err(LD_GENERAL, "We want to be a directory authority, but we couldn't add "
                                "ourselves to the authority list. Failing.");
            return -1;
        }
        dir_server_add(ds);
    }
    // The options win over the listed type. With only V3AuthoritativeDir set, an entry that also
    // lists BRIDGE_DIRINFO loses that bit. An entry just created above already matches.
    if (ds->type != type) {
        log_warn(LD_DIR,
                 "Configured authority type does not match authority type in "
                 "DirAuthority list.  Adjusting. (%d v %d)",
                 (int)type, (int)ds->type);
        ds->type = type;
    }
    // The zero test keeps an authority without a v3 certificate, such as one for bridges only,
    // from overwriting the listed digest with zeros.
    if (!safe_mem_is_zero(v3_identity_digest, DIGEST_LEN) && (ds->type & V3_DIRINFO) &&
        mox_memneq(v3_identity_digest, ds->v3_identity_digest, DIGEST_LEN)) {
        log_warn(LD_DIR, "V3 identity key does not match identity declared in DirAuthority "
                         "line.  Adjusting.");
        memcpy(ds->v3_identity_digest, v3_identity_digest, DIGEST_LEN);
    }
    if (authority_key_certificate) {
        log_info(LD_DIR, "adding my own v3 cert");
        // The certificate goes in as its signed text, through the parser for certificate strings,
        // so one that does not parse stops the start-up.
        if (trusted_dirs_load_certs_from_string(
                authority_key_certificate->cache_info.signed_descriptor_body, CERT_SOURCE_SELF, 0) <
            0) {
            log_warn(LD_DIR, "Unable to parse my own v3 cert! Failing.");
            return -1;
        }
    }
    return 0;
}

/* Step of init_keys on a v3 authority: it approves its own identity and admits its own
 * descriptor. 0 or -1. */
static int init_own_authority_descriptor(void)
{
    if (dirserv_add_own_fingerprint(get_server_identity_key()) < 0) {
        log_err(LD_GENERAL, "Error adding own fingerprint to set of relays");
        return -1;
    }
    const char *desc = router_get_my_descriptor();
    // Having no descriptor is not a failure here: there is nothing to add, and start-up goes on.
    if (!desc)
        return 0;
    // Parsed only to learn the purpose and to prove that the text parses. The directory is given
    // the text, not this object, which is why ri is freed before the call.
    routerinfo_t *ri = router_parse_entry_from_string(desc, nullptr, 1, 1, nullptr, nullptr);
    if (!ri) {
        log_err(LD_GENERAL, "Generated a routerinfo we couldn't parse.");
        return -1;
    }
    const uint8_t purpose = ri->purpose;
    routerinfo_free(ri);
    const char *m = nullptr;
    const was_router_added_t added = dirserv_add_multiple_descriptors(desc, purpose, "self", &m);
    switch (added) {
    case ROUTER_ADDED_SUCCESSFULLY:
    case ROUTER_ADDED_NOTIFY_GENERATOR:
        return 0;
    // In these cases the directory declined the descriptor as known, unlisted, too old or expired,
    // which can happen to a sound relay, so init_keys continues. Outcomes not listed fall to the
    // default and end start-up.
    case ROUTER_IS_ALREADY_KNOWN:
    case ROUTER_NOT_IN_CONSENSUS:
    case ROUTER_NOT_IN_CONSENSUS_OR_NETWORKSTATUS:
    case ROUTER_WAS_TOO_OLD:
    case ROUTER_CERTS_EXPIRED:
        log_info(LD_GENERAL,
                 "Couldn't add own descriptor to directory after key init: %s This is usually "
                 "not a problem.",
                 m ? m : "<unknown error>");
        return 0;
    default:
        log_err(LD_GENERAL, "Unable to add own descriptor to directory: %s",
                m ? m : "<unknown error>");
        return -1;
    }
}

// The order matters: the identity key must be set before the TLS context, the descriptor and the
// fingerprints use it, and init_own_authority_entry needs both the identity digest and the v3
// digest. Returns 0, or a negative value as soon as a step fails; keys set by then stay set until
// replaced or freed by router_keys_free_all.
int init_keys(void)
{
    const or_options_t *options = get_options();
    // approx_time can still be zero this early, in which case the system clock is asked directly.
    const time_t now = approx_time() ? approx_time() : time(nullptr);
    if (!server_mode(options))
        return init_keys_client();
    if (init_keys_common() < 0 || make_key_dirs(options) < 0)
        return -1;
    if (init_authority_keys(options) < 0 || init_identity_keys(options) < 0)
        return -1;
    if (load_ed_keys(options, now) < 0)
        return -1;
    if (onion_keys_load(options, now) < 0)
        return -1;
    if (router_initialize_tls_context() < 0) {
        log_err(LD_GENERAL, "Error initializing TLS context");
        return -1;
    }
    if (generate_ed_link_cert(options, now) < 0) {
        log_err(LD_GENERAL, "Couldn't make link cert");
        return -1;
    }
    /* Building the descriptor now checks every key it is signed with before the relay runs. */
    (void)router_get_my_descriptor();
    if (options->AuthoritativeDir && options->V3AuthoritativeDir &&
        init_own_authority_descriptor() < 0)
        return -1;
    if (router_write_fingerprint(0) < 0) {
        log_err(LD_FS, "Error writing fingerprint to file");
        return -1;
    }
    // A server that is not public gets both files, the plain fingerprint above and the hashed one
    // here.
    if (!public_server_mode(options) && router_write_fingerprint(1) < 0) {
        log_err(LD_FS, "Error writing hashed fingerprint to file");
        return -1;
    }
    // The v3 steps above need V3AuthoritativeDir too, but an authority of any kind enters itself
    // in the list.
    if (!options->AuthoritativeDir)
        return 0;
    return init_own_authority_entry(options);
}

// Replaces *key_out and *cert_out together, or leaves both untouched and returns -1. Both must
// hold null or an object owned by the caller, as the old values are freed on success.
int load_authority_keyset(int legacy, crypto_pk_t **key_out, authority_cert_t **cert_out)
{
    const or_options_t *options = get_options();
    char *fname = options_get_datadir_fname2(
        options, "keys", legacy ? "legacy_signing_key" : "authority_signing_key");
    // Generation is off because a new signing key would match no certificate. The severity is low
    // since the warning below reports the missing key.
    crypto_pk_t *signing_key = init_key_from_file(fname, 0, LOG_INFO, 0);
    int r = -1;
    char *cert_text = nullptr;
    authority_cert_t *parsed = nullptr;
    if (!signing_key) {
        log_warn(LD_DIR, "No version 3 directory key found in %s", fname);
        goto done;
    }
    mox_free(fname);
    fname = options_get_datadir_fname2(options, "keys",
                                       legacy ? "legacy_certificate" : "authority_certificate");
    cert_text = read_file_to_str(fname, 0, nullptr);
    if (!cert_text) {
        log_warn(LD_DIR, "Signing key found, but no certificate found in %s", fname);
        goto done;
    }
    parsed = authority_cert_parse_from_string(cert_text, nullptr);
    if (!parsed) {
        log_warn(LD_DIR, "Unable to parse certificate in %s", fname);
        goto done;
    }
    // Signatures made with a key other than the certified one would not verify against the
    // certificate, so a mismatched pair of files is refused.
    if (!crypto_pk_eq_keys(signing_key, parsed->signing_key)) {
        log_warn(LD_DIR, "Stored signing key does not match signing key in certificate");
        goto done;
    }
    // The old pair is freed only now that the new one has passed all checks, so a failed reload
    // keeps the working keys. Pointers obtained earlier from the getters become invalid here.
    crypto_pk_free(*key_out);
    authority_cert_free(*cert_out);
    *key_out = signing_key;
    *cert_out = parsed;
    // Ownership has moved to the caller's pointers; clearing the locals keeps the cleanup below
    // from freeing the new pair.
    signing_key = nullptr;
    parsed = nullptr;
    r = 0;
done:
    crypto_pk_free(signing_key);
    authority_cert_free(parsed);
    if (cert_text)
        memwipe(cert_text, 0, strlen(cert_text));
    mox_free(cert_text);
    mox_free(fname);
    return r;
}

// Meant to be called repeatedly, as it limits its own warnings: hourly once a day or less is left
// or the certificate has expired, daily within 7 days, every 5 days within 30 days, and not at all
// before that.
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
    // The spacing follows the time left now, so crossing a limit can bring a warning forward.
    // After one at 8 days left the wait is 5 days, but a day later, at 7 days, it shrinks to one
    // day and the next warning is due at once.
    if (last_warned + spacing > now)
        return;
    // The times are rounded down: 90000 seconds left are reported as 1 day, and 3000 seconds as 0
    // hours.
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

// Null until init_keys has loaded a v3 authority's keys. Borrowed: a later successful load of the
// same keyset frees it.
authority_cert_t *get_my_v3_authority_cert(void)
{
    return authority_key_certificate;
}

crypto_pk_t *get_my_v3_authority_signing_key(void)
{
    return authority_signing_key;
}

// init_keys loads the legacy pair only with V3AuthUseLegacyKey set, so callers must expect null
// even on a v3 authority.
authority_cert_t *get_my_v3_legacy_cert(void)
{
    return legacy_key_certificate;
}

crypto_pk_t *get_my_v3_legacy_signing_key(void)
{
    return legacy_signing_key;
}

void router_keys_free_all(void)
{
    // Going through the setter also zeroes the identity digest, so router_digest_is_me stops
    // matching once the key is gone.
    set_server_identity_key(nullptr);
    set_client_identity_key(nullptr);
    crypto_pk_free(authority_signing_key);
    authority_cert_free(authority_key_certificate);
    crypto_pk_free(legacy_signing_key);
    authority_cert_free(legacy_key_certificate);
    memset(v3_identity_digest, 0, sizeof(v3_identity_digest));
    onion_keys_free_all();
    routerkeys_free_all();
}
