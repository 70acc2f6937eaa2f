#define ROUTER_PRIVATE
#include "or/relay/router.h"

#include "or/config/config_files.h"

#include <cinttypes>
#include <cstring>
#include <strings.h>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_ports.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"

static int server_is_advertised = 0;
/* The first reason the own descriptor was marked dirty since the last rebuild. */
static const char *desc_dirty_reason = nullptr;
static time_t onionkey_set_at = 0;

/* ---- Role tests that read relay state ---- */

int advertised_server_mode(void)
{
    return server_is_advertised;
}

void router_set_server_is_advertised_for_testing(int advertised)
{
    server_is_advertised = advertised ? 1 : 0;
}

int net_is_disabled(void)
{
    if (get_options()->DisableNetwork)
        return 1;
    if (we_are_hibernating())
        return 1;
    return 0;
}

int should_refuse_unknown_exits(const or_options_t *options)
{
    if (options->RefuseUnknownExits == 0 || options->RefuseUnknownExits == 1)
        return options->RefuseUnknownExits;
    return networkstatus_get_param(nullptr, "refuseunknownexits", 1, 0, 1);
}

/* ---- Purposes and descriptions ---- */

const char *router_purpose_to_string(uint8_t p)
{
    switch (p) {
    case ROUTER_PURPOSE_GENERAL:
        return "general";
    case ROUTER_PURPOSE_CONTROLLER:
        return "controller";
    case ROUTER_PURPOSE_BRIDGE:
        return "bridge";
    default:
        /* A purpose read from a stored or received document may be anything; naming it must
         * not end the process. */
        return "unknown";
    }
}

uint8_t router_purpose_from_string(const char *s)
{
    if (!strcmp(s, "general"))
        return ROUTER_PURPOSE_GENERAL;
    if (!strcmp(s, "bridge"))
        return ROUTER_PURPOSE_BRIDGE;
    if (!strcmp(s, "controller"))
        return ROUTER_PURPOSE_CONTROLLER;
    return ROUTER_PURPOSE_UNKNOWN;
}

/* ---- Keys ---- */

/* The relay's RSA identity key and its digest, kept in step; the key that identifies this
 * process on the links it opens (the identity key itself on a public relay). */
static crypto_pk_t *server_identitykey = nullptr;
static char server_identitykey_digest[DIGEST_LEN];
static crypto_pk_t *client_identitykey = nullptr;
/* Whether the greeting for a new relay was logged in this process. */
static int logged_new_relay_greeting = 0;

void set_server_identity_key(crypto_pk_t *k)
{
    crypto_pk_free(server_identitykey);
    server_identitykey = k;
    memset(server_identitykey_digest, 0, sizeof(server_identitykey_digest));
    if (k && crypto_pk_get_digest(k, server_identitykey_digest) < 0) {
        log_err(LD_BUG, "Couldn't compute our own identity key digest.");
        mox_assert(0);
    }
}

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
        /* Two processes writing one key file would each believe in a different key. */
        if (!have_lockfile() && (try_locking(get_options(), 0) < 0 || !have_lockfile())) {
            log_fn(severity, LD_GENERAL,
                   "Another Mox process has locked \"%s\". Not writing any new keys.", fname);
            goto error;
        }
        log_info(LD_GENERAL, "No key found in \"%s\"; generating fresh key.", fname);
        crypto_pk_free(prkey);
        prkey = generate_rsa_1024(severity);
        if (!prkey)
            return nullptr;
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

/* interim: makes no onion keys, ed25519 keys, authority keys or own descriptor; the RSA identity
 * key, the link keys and the fingerprint files are made and kept as the relay-keys code will. */
int init_keys(void)
{
    const or_options_t *options = get_options();
    if (!server_mode(options))
        return init_keys_client();

    if (check_private_dir(options->DataDirectory, CPD_CREATE) < 0)
        return -1;
    char *keydir = options_get_datadir_fname(options, "keys");
    const int keydir_ok = check_private_dir(keydir, CPD_CREATE) == 0;
    mox_free(keydir);
    if (!keydir_ok)
        return -1;

    char *keyfile = options_get_datadir_fname2(options, "keys", "secret_id_key");
    log_info(LD_GENERAL, "Reading/making identity key \"%s\"...", keyfile);
    crypto_pk_t *prkey = init_key_from_file(keyfile, 1, LOG_ERR, 1);
    mox_free(keyfile);
    if (!prkey)
        return -1;
    set_server_identity_key(prkey);

    /* A bridge must not be recognisable by the key it shows on the links it opens. */
    if (public_server_mode(options)) {
        set_client_identity_key(crypto_pk_dup_key(prkey));
    } else {
        crypto_pk_t *client_key = generate_rsa_1024(LOG_ERR);
        if (!client_key)
            return -1;
        set_client_identity_key(client_key);
    }

    if (router_initialize_tls_context() < 0) {
        log_err(LD_GENERAL, "Error initializing TLS context");
        return -1;
    }
    if (router_write_fingerprint(0) < 0) {
        log_err(LD_FS, "Error writing fingerprint to file");
        return -1;
    }
    if (!public_server_mode(options) && router_write_fingerprint(1) < 0) {
        log_err(LD_FS, "Error writing hashed fingerprint to file");
        return -1;
    }
    return 0;
}

int init_keys_client(void)
{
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

time_t get_onion_key_set_at(void)
{
    return onionkey_set_at;
}

/* interim: only notes the time; no onion keys exist yet. */
void rotate_onion_key(void)
{
    onionkey_set_at = time(nullptr);
}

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
        if (!strcasecmp(options->TLSECGroup, "P256"))
            flags |= MOX_TLS_CTXF_ECDHE_P256;
        else if (!strcasecmp(options->TLSECGroup, "P224"))
            flags |= MOX_TLS_CTXF_ECDHE_P224;
    }
    unsigned int lifetime = (unsigned int)options->SSLKeyLifetime;
    if (!lifetime) {
        /* A random lifetime of whole days keeps link certificates from telling relays apart. */
        lifetime = (unsigned int)crypto_rand_int_range(5 * 24 * 3600, 365 * 24 * 3600);
        lifetime -= lifetime % (24 * 3600);
        if (crypto_rand_int(2))
            --lifetime;
    }
    return mox_tls_context_init(flags, get_tlsclient_identity_key(),
                                server_mode(options) ? get_server_identity_key() : nullptr,
                                lifetime);
}

/* ---- The own descriptor ---- */

/* interim: the relay never has a descriptor yet. */
const routerinfo_t *router_get_my_routerinfo(void)
{
    return nullptr;
}

/* interim: the relay never has an extra-info document yet. */
const extrainfo_t *router_get_my_extrainfo(void)
{
    return nullptr;
}

int router_is_me(const routerinfo_t *router)
{
    return router_digest_is_me(router->cache_info.identity_digest);
}

void mark_my_descriptor_dirty(const char *reason)
{
    const or_options_t *options = get_options();
    if (options->ClientOnly)
        return;
    if (!desc_dirty_reason)
        desc_dirty_reason = reason;
    if (server_mode(options) && options->PublishServerDescriptor_ != NO_DIRINFO)
        log_info(LD_OR, "Decided to publish new relay descriptor: %s", reason);
}

const char *router_get_descriptor_dirty_reason(void)
{
    return desc_dirty_reason;
}

/* interim: no descriptor exists that could grow old. */
void mark_my_descriptor_dirty_if_too_old(time_t now)
{
    (void)now;
}

/* interim: no descriptor exists whose bandwidth could change. */
void check_descriptor_bandwidth_changed(time_t now)
{
    (void)now;
}

/* interim: no descriptor exists whose address could change. */
void check_descriptor_ipaddress_changed(time_t now)
{
    (void)now;
}

/* interim: builds no descriptor. */
int router_rebuild_descriptor(int force)
{
    (void)force;
    return -1;
}

/* interim: never publishes. */
void consider_publishable_server(int force)
{
    (void)force;
    server_is_advertised = 0;
}

/* interim: has no descriptor to upload. */
void router_upload_dir_desc_to_dirservers(int force)
{
    (void)force;
}

/* interim: launches no self-tests. */
void consider_testing_reachability(int test_or, int test_dir)
{
    (void)test_or;
    (void)test_dir;
}

/* interim: reports the port as unconfirmed unless no test is wanted. */
int check_whether_orport_reachable(const or_options_t *options)
{
    (void)options;
    return 0;
}

/* interim: reports the port as unconfirmed. */
int check_whether_dirport_reachable(const or_options_t *options)
{
    (void)options;
    return 0;
}

/* interim: there are no reachability results to forget. */
void router_reset_reachability(void) {}

/* interim: no descriptor warnings are remembered yet. */
void router_reset_warnings(void) {}

/* interim: there is no own descriptor whose exit policy could be asked, so the policy is built
 * from the current options at each call (ExitRelay, ExitPolicy, ExitPolicyRejectPrivate,
 * IPv6Exit); the relay's own published addresses are not among those it rejects. */
int router_compare_to_my_exit_policy(const mox_addr_t *addr, uint16_t port)
{
    smartlist_t *policy = nullptr;
    int r = -1;
    if (policies_parse_exit_policy_from_options(get_options(), 0, nullptr, &policy) == 0 &&
        compare_mox_addr_to_addr_policy(addr, port, policy) == ADDR_POLICY_ACCEPTED)
        r = 0;
    addr_policy_list_free(policy);
    return r;
}

/* interim: as router_compare_to_my_exit_policy, the policy comes from the current options. A
 * process that is no relay, or a relay not set up as an exit (ExitRelay 0, or ExitRelay auto
 * without an ExitPolicy), rejects everything; otherwise its policy rejects everything when it
 * accepts no IPv4 address (nor, with IPv6Exit, any IPv6 address). */
int router_my_exit_policy_is_reject_star(void)
{
    const or_options_t *options = get_options();
    if (!server_mode(options) || options->ExitRelay == 0 ||
        (options->ExitRelay < 0 && !options->ExitPolicy))
        return 1;
    smartlist_t *policy = nullptr;
    int r = 1;
    if (policies_parse_exit_policy_from_options(options, 0, nullptr, &policy) == 0)
        r = policy_is_reject_star(policy, AF_INET) &&
            (!options->IPv6Exit || policy_is_reject_star(policy, AF_INET6));
    addr_policy_list_free(policy);
    return r;
}

char *router_dump_exit_policy_to_string(const routerinfo_t *router, int include_ipv4,
                                        int include_ipv6)
{
    if (!router->exit_policy || router->policy_is_reject_star)
        return mox_strdup("reject *:*");
    return policy_dump_to_string(router->exit_policy, include_ipv4, include_ipv6);
}

/* interim: no address is resolved or guessed yet. */
int router_pick_published_address(const or_options_t *options, uint32_t *addr_out)
{
    (void)options;
    *addr_out = 0;
    return -1;
}

/* interim: an authority's key certificate is not loaded yet. */
void v3_authority_check_key_expiry(void) {}

/* ---- Advertised ports ---- */

uint16_t router_get_active_listener_port_by_type_af(int listener_type, int family)
{
    smartlist_t *conns = get_connection_array();
    if (!conns)
        return 0;
    SMARTLIST_FOREACH_BEGIN(conns, const connection_t *, conn)
    {
        if (conn->type == listener_type && !conn->marked_for_close && conn->socket_family == family)
            return conn->port;
    }
    SMARTLIST_FOREACH_END(conn);
    return 0;
}

uint16_t router_get_advertised_or_port_by_af(const or_options_t *options, int family)
{
    (void)options;
    const int port = get_first_advertised_port_by_type_af(CONN_TYPE_OR_LISTENER, family);
    if (port == CFG_AUTO_PORT)
        return router_get_active_listener_port_by_type_af(CONN_TYPE_OR_LISTENER, family);
    return (uint16_t)port;
}

uint16_t router_get_advertised_or_port(const or_options_t *options)
{
    return router_get_advertised_or_port_by_af(options, AF_INET);
}

uint16_t router_get_advertised_dir_port(const or_options_t *options, uint16_t dirport)
{
    (void)options;
    const int port = get_first_advertised_port_by_type_af(CONN_TYPE_DIR_LISTENER, AF_INET);
    if (!port)
        return dirport;
    if (port == CFG_AUTO_PORT)
        return router_get_active_listener_port_by_type_af(CONN_TYPE_DIR_LISTENER, AF_INET);
    return (uint16_t)port;
}

/* ---- Whether to advertise directory service ---- */

/* Whether directory service was advertised at the last decision; it only keeps the notice
 * from repeating at every rebuild, so it starts as "advertised" and the first refusal shows. */
static int dir_advertised_last = 1;

/* Logs a change of the decision (a null reason: advertise) and returns the decision. */
static int note_dir_advertising(uint16_t dir_port, const char *reason)
{
    if (!reason) {
        if (dir_advertised_last)
            return 1;
        if (dir_port)
            log_notice(LD_DIRSERV, "Advertising DirPort as %d", dir_port);
        else
            log_notice(LD_DIRSERV, "Advertising directory service support");
        dir_advertised_last = 1;
        return 1;
    }
    if (!dir_advertised_last)
        return 0;
    log_notice(LD_DIRSERV, "Not advertising Dir%s (Reason: %s)",
               dir_port ? "Port" : "ectory Service support", reason);
    dir_advertised_last = 0;
    return 0;
}

/* Why the relay's bandwidth or its accounting allowance is too small to serve directory
 * requests, or null when it is enough. */
static const char *dir_advertising_refusal(const or_options_t *options, uint16_t dir_port)
{
    if (accounting_is_enabled(options) && options->AccountingRule != ACCT_IN) {
        int interval_length = accounting_get_interval_length();
        if (interval_length <= 0) {
            log_warn(LD_BUG, "An accounting interval is not allowed to be zero seconds long. "
                             "Raising to 1.");
            interval_length = 1;
        }
        const uint32_t effective_bw = get_effective_bwrate(options);
        log_info(LD_GENERAL,
                 "Calculating whether to advertise %s: effective bwrate: %u, AccountingMax: "
                 "%" PRIu64 ", accounting interval length %d",
                 dir_port ? "dirport" : "begindir", effective_bw, options->AccountingMax,
                 interval_length);
        uint64_t acc_bytes = options->AccountingMax;
        if (options->AccountingRule == ACCT_SUM)
            acc_bytes /= 2;
        if (effective_bw >= acc_bytes / (uint64_t)interval_length)
            return "AccountingMax enabled";
        return nullptr;
    }
    if (options->BandwidthRate < MIN_BW_TO_ADVERTISE_DIRSERVER ||
        (options->RelayBandwidthRate != 0 &&
         options->RelayBandwidthRate < MIN_BW_TO_ADVERTISE_DIRSERVER))
        return "BandwidthRate under 50KB";
    return nullptr;
}

int decide_to_advertise_dir_impl(const or_options_t *options, uint16_t dir_port,
                                 int supports_tunnelled_dir_requests)
{
    if (!dir_port && !supports_tunnelled_dir_requests)
        return 0;
    if (authdir_mode(options))
        return 1;
    if (net_is_disabled())
        return 0;
    if (dir_port && !router_get_advertised_dir_port(options, dir_port))
        return 0;
    if (supports_tunnelled_dir_requests && !router_get_advertised_or_port(options))
        return 0;
    return note_dir_advertising(dir_port, dir_advertising_refusal(options, dir_port));
}

void router_get_prim_orport(const routerinfo_t *router, mox_addr_port_t *ap_out)
{
    mox_assert(ap_out);
    mox_addr_from_ipv4h(&ap_out->addr, router->addr);
    ap_out->port = router->or_port;
}

smartlist_t *router_get_all_orports(const routerinfo_t *ri)
{
    /* The node list owns the rules for which of a relay's addresses are usable; a node that
     * holds only this descriptor lets them apply to our own. */
    node_t fake_node{};
    fake_node.ri = const_cast<routerinfo_t *>(ri);
    return node_get_all_orports(&fake_node);
}

/* An unset IPv6 address is no address: only an IPv6 address can match the descriptor's. */
static int router_ipv6_addr_is(const routerinfo_t *router, const mox_addr_t *addr)
{
    return mox_addr_family(addr) == AF_INET6 && mox_addr_eq(addr, &router->ipv6_addr);
}

int router_has_addr(const routerinfo_t *router, const mox_addr_t *addr)
{
    if (mox_addr_family(addr) == AF_INET)
        return mox_addr_to_ipv4h(addr) == router->addr;
    return router_ipv6_addr_is(router, addr);
}

int router_has_orport(const routerinfo_t *router, const mox_addr_port_t *orport)
{
    if (mox_addr_family(&orport->addr) == AF_INET)
        return mox_addr_to_ipv4h(&orport->addr) == router->addr && orport->port == router->or_port;
    return router_ipv6_addr_is(router, &orport->addr) && orport->port == router->ipv6_orport;
}

void router_free_all(void)
{
    set_server_identity_key(nullptr);
    set_client_identity_key(nullptr);
    desc_dirty_reason = nullptr;
    server_is_advertised = 0;
    dir_advertised_last = 1;
}
