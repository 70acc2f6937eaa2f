/*
 * Runs the start-up key sequence of a relay or directory authority. Client mode is handed to a
 * separate routine; in server mode the steps run in a fixed order, from directories through
 * authority, identity, ed25519 and onion keys to the TLS context, link certificate, descriptor and
 * fingerprint files. The first failing step ends the sequence with -1 and leaves the earlier
 * steps' results in place. An authority also registers itself: a v3 one submits its own
 * descriptor, and either kind makes sure the authority list has an entry for it. The v3 identity
 * digest links the two ends, filled when the certificate is loaded and used for that entry.
 */
#define ROUTER_KEYS_PRIVATE
#include "or/relay/init_keys.h"

#include <cstring>
#include <ctime>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/directory/dirserv.h"
#include "or/identity/onion_keys.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/identity/routerkeys.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerparse.h"

/* The pairs that identity/ holds, which the start-up sequence loads. */
using router_keys::authority_key_certificate;
using router_keys::authority_signing_key;
using router_keys::legacy_key_certificate;
using router_keys::legacy_signing_key;
/* The digest of the authority identity key of our certificate (all zero without one). */
static char v3_identity_digest[DIGEST_LEN];

/* The data directory and keys/ in it, made private when missing. 0 or -1. */
static int make_key_dirs(const or_options_t *options)
{
    // The data directory comes first because keys/ lies inside it.
    if (check_private_dir(options->DataDirectory, CPD_CREATE) < 0)
        return -1;
    char *keydir = options_get_datadir_fname(options, "keys");
    // The result is kept in a variable so that the path can be freed before either return.
    const int r = check_private_dir(keydir, CPD_CREATE);
    mox_free(keydir);
    return r < 0 ? -1 : 0;
}

/* Step of init_keys on a v3 authority: its signing keys and certificates. 0 or -1. */
static int init_authority_keys(const or_options_t *options)
{
    // Cleared on every run, so an authority without v3 keys, or a failed load, leaves zeroes here;
    // init_own_authority_entry takes zeroes to mean that there is no digest to compare.
    memset(v3_identity_digest, 0, sizeof(v3_identity_digest));
    if (!options->AuthoritativeDir || !options->V3AuthoritativeDir)
        return 0;
    // The legacy pair is read only when V3AuthUseLegacyKey is set, and then its absence is as
    // fatal as that of the main pair. If only the legacy load fails, the main pair has already
    // been replaced.
    if (load_authority_keyset(0, &authority_signing_key, &authority_key_certificate) < 0 ||
        (options->V3AuthUseLegacyKey &&
         load_authority_keyset(1, &legacy_signing_key, &legacy_key_certificate) < 0)) {
        log_err(LD_DIR, "We're configured as a V3 authority, but we were unable to load our v3 "
                        "authority keys and certificate! Use mox-authority-keys to generate "
                        "them. Dying.");
        return -1;
    }
    // The digest is of the identity key inside the certificate, not of the signing key that was
    // loaded beside it.
    if (crypto_pk_get_digest(authority_key_certificate->identity_key, v3_identity_digest) < 0)
        return -1;
    return 0;
}

/* The last step of init_keys on an authority: its own entry in the authority list. */
static int init_own_authority_entry(const or_options_t *options)
{
    if (dirserv_load_fingerprint_file() < 0) {
        log_err(LD_GENERAL, "Error loading fingerprints");
        return -1;
    }
    // The flags are collected in a plain unsigned and cast once at the end. An authority that is
    // both v3 and bridge gets four of them: V3, EXTRAINFO, MICRODESC and BRIDGE; one that is
    // neither gets 0.
    unsigned type_bits = 0;
    if (options->V3AuthoritativeDir)
        type_bits |= V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO;
    if (options->BridgeAuthoritativeDir)
        type_bits |= BRIDGE_DIRINFO;
    const dirinfo_type_t type = (dirinfo_type_t)type_bits;
    const char *digest = router_get_my_id_digest();
    // The lookup uses the relay identity digest, so the identity keys must be loaded by now. An
    // entry that is found is corrected below rather than replaced.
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
    // Our own options win over the listed entry: the type is overwritten as a whole, so flags that
    // only the list had are dropped.
    if (ds->type != type) {
        log_warn(LD_DIR,
                 "Configured authority type does not match authority type in "
                 "DirAuthority list.  Adjusting. (%d v %d)",
                 (int)type, (int)ds->type);
        ds->type = type;
    }
    // All three conditions are needed: an all-zero digest must not overwrite a declared one, an
    // entry without the v3 flag has no use for it, and equal digests need no warning.
    if (!safe_mem_is_zero(v3_identity_digest, DIGEST_LEN) && (ds->type & V3_DIRINFO) &&
        mox_memneq(v3_identity_digest, ds->v3_identity_digest, DIGEST_LEN)) {
        log_warn(LD_DIR, "V3 identity key does not match identity declared in DirAuthority "
                         "line.  Adjusting.");
        memcpy(ds->v3_identity_digest, v3_identity_digest, DIGEST_LEN);
    }
    // An authority that is not v3 may have no certificate, and then this step is skipped without
    // an error.
    if (authority_key_certificate) {
        log_info(LD_DIR, "adding my own v3 cert");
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
    // The fingerprint is added before the descriptor is submitted, so that our own identity is
    // already approved when the directory code judges it.
    if (dirserv_add_own_fingerprint(get_server_identity_key()) < 0) {
        log_err(LD_GENERAL, "Error adding own fingerprint to set of relays");
        return -1;
    }
    // No descriptor is not an error here: the function returns 0 and start-up goes on.
    const char *desc = router_get_my_descriptor();
    if (!desc)
        return 0;
    // This parse only proves that the text is readable and yields its purpose; the directory code
    // below is given the text, not this object.
    routerinfo_t *ri = router_parse_entry_from_string(desc, nullptr, 1, 1, nullptr, nullptr);
    if (!ri) {
        log_err(LD_GENERAL, "Generated a routerinfo we couldn't parse.");
        return -1;
    }
    // Copied out because ri is freed on the next line.
    const uint8_t purpose = ri->purpose;
    routerinfo_free(ri);
    const char *m = nullptr;
    const was_router_added_t added = dirserv_add_multiple_descriptors(desc, purpose, "self", &m);
    // Refusals that concern age, expired certificates, the consensus or a descriptor already held
    // are logged and tolerated, since the relay can still run. Any other result stops start-up.
    switch (added) {
    case ROUTER_ADDED_SUCCESSFULLY:
    case ROUTER_ADDED_NOTIFY_GENERATOR:
        return 0;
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

// Each step relies on those before it, so their order must be kept: the key directories exist
// before keys are read or written, and the identity keys are loaded before the descriptor and
// fingerprints that depend on them. Nothing is undone on failure, so a caller that gets -1 must
// not go on as if the keys were complete.
int init_keys(void)
{
    const or_options_t *options = get_options();
    // A cached clock that still reads 0 has not been set, so the system clock is asked instead;
    // otherwise keys and certificates would be handled with a time of 1970.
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
    // A relay that is not public also gets the hashed form of its fingerprint written, in addition
    // to the plain one above.
    if (!public_server_mode(options) && router_write_fingerprint(1) < 0) {
        log_err(LD_FS, "Error writing hashed fingerprint to file");
        return -1;
    }
    // Ordinary relays are finished here; only authorities go on to the authority list.
    if (!options->AuthoritativeDir)
        return 0;
    return init_own_authority_entry(options);
}

// Reads the key, then the certificate, and checks that the two belong together before touching the
// outputs. Everything is held in locals until then, so a failure at any point leaves the caller's
// old pair usable.
int load_authority_keyset(int legacy, crypto_pk_t **key_out, authority_cert_t **cert_out)
{
    const or_options_t *options = get_options();
    char *fname = options_get_datadir_fname2(
        options, "keys", legacy ? "legacy_signing_key" : "authority_signing_key");
    crypto_pk_t *signing_key = init_key_from_file(fname, 0, LOG_INFO, 0);
    int r = -1;
    char *cert_text = nullptr;
    authority_cert_t *parsed = nullptr;
    if (!signing_key) {
        log_warn(LD_DIR, "No version 3 directory key found in %s", fname);
        goto done;
    }
    // The same variable is reused for the certificate path, so each warning names the file that
    // was being read at the time.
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
    // Both files can be valid and still not match, for example when only one of them was replaced;
    // such a pair could not produce signatures that its certificate vouches for.
    if (!crypto_pk_eq_keys(signing_key, parsed->signing_key)) {
        log_warn(LD_DIR, "Stored signing key does not match signing key in certificate");
        goto done;
    }
    // The old pair is released only now that the new one has passed every check. Ownership then
    // moves to the caller, and the locals are nulled so that the shared cleanup below does not
    // free what was just handed over.
    crypto_pk_free(*key_out);
    authority_cert_free(*cert_out);
    *key_out = signing_key;
    *cert_out = parsed;
    signing_key = nullptr;
    parsed = nullptr;
    r = 0;
done:
    crypto_pk_free(signing_key);
    authority_cert_free(parsed);
    // The test guards strlen, since a missing key or certificate file arrives here with no text.
    if (cert_text)
        memwipe(cert_text, 0, strlen(cert_text));
    mox_free(cert_text);
    mox_free(fname);
    return r;
}
