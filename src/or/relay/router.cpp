#define ROUTER_PRIVATE
#include "or/relay/router.h"

#include <cstring>

#include "common/address.h"
#include "common/binascii.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/policies.h"

static int server_is_advertised = 0;
/* The first reason the own descriptor was marked dirty since the last rebuild. */
static const char *desc_dirty_reason = nullptr;
static time_t onionkey_set_at = 0;

/* ---- Role tests ---- */

int server_mode(const or_options_t *options)
{
    if (options->ClientOnly)
        return 0;
    return (options->ORPort_set || options->ORListenAddress) ? 1 : 0;
}

int public_server_mode(const or_options_t *options)
{
    if (!server_mode(options))
        return 0;
    return !options->BridgeRelay;
}

int advertised_server_mode(void)
{
    return server_is_advertised;
}

void router_set_server_is_advertised_for_testing(int advertised)
{
    server_is_advertised = advertised ? 1 : 0;
}

/* interim: reads the port-kind flags of the options instead of the list of configured ports,
 * which the port configuration fills from the same lines. */
int proxy_mode(const or_options_t *options)
{
    return (options->SocksPort_set || options->TransPort_set || options->NATDPort_set ||
            options->DNSPort_set)
               ? 1
               : 0;
}

int dir_server_mode(const or_options_t *options)
{
    if (!options->DirCache)
        return 0;
    if (options->DirPort_set)
        return 1;
    if (options->ClientOnly || !server_mode(options))
        return 0;
    if (options->BandwidthRate < MIN_BW_TO_ADVERTISE_DIRSERVER)
        return 0;
    if (options->RelayBandwidthRate != 0 &&
        options->RelayBandwidthRate < MIN_BW_TO_ADVERTISE_DIRSERVER)
        return 0;
    return 1;
}

/* interim: asks the hibernation code only when it is linked in. */
int net_is_disabled(void)
{
    if (get_options()->DisableNetwork)
        return 1;
    if (we_are_hibernating())
        return 1;
    return 0;
}

int authdir_mode(const or_options_t *options)
{
    return options->AuthoritativeDir != 0;
}

int authdir_mode_v3(const or_options_t *options)
{
    return authdir_mode(options) && options->V3AuthoritativeDir != 0;
}

int authdir_mode_any_main(const or_options_t *options)
{
    return options->V3AuthoritativeDir != 0;
}

int authdir_mode_any_nonhidserv(const or_options_t *options)
{
    return options->BridgeAuthoritativeDir || options->V3AuthoritativeDir;
}

int authdir_mode_handles_descs(const or_options_t *options, int purpose)
{
    if (purpose < 0)
        return authdir_mode_any_nonhidserv(options);
    if (purpose == ROUTER_PURPOSE_GENERAL)
        return options->V3AuthoritativeDir != 0;
    if (purpose == ROUTER_PURPOSE_BRIDGE)
        return options->BridgeAuthoritativeDir != 0;
    return 0;
}

int authdir_mode_publishes_statuses(const or_options_t *options)
{
    if (authdir_mode_bridge(options))
        return 0;
    return authdir_mode_any_nonhidserv(options);
}

int authdir_mode_tests_reachability(const or_options_t *options)
{
    return authdir_mode_any_nonhidserv(options);
}

int authdir_mode_bridge(const or_options_t *options)
{
    return authdir_mode(options) && options->BridgeAuthoritativeDir != 0;
}

/* ---- Nicknames and purposes ---- */

static const char LEGAL_NICKNAME_CHARACTERS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static const char HEX_CHARACTERS[] = "0123456789ABCDEFabcdef";

int is_legal_nickname(const char *s)
{
    mox_assert(s);
    size_t len = strlen(s);
    return len > 0 && len <= MAX_NICKNAME_LEN && strspn(s, LEGAL_NICKNAME_CHARACTERS) == len;
}

int is_legal_hexdigest(const char *s)
{
    mox_assert(s);
    if (*s == '$')
        ++s;
    size_t len = strlen(s);
    if (len > HEX_DIGEST_LEN) {
        if (s[HEX_DIGEST_LEN] != '=' && s[HEX_DIGEST_LEN] != '~')
            return 0;
        if (!is_legal_nickname(s + HEX_DIGEST_LEN + 1))
            return 0;
    }
    return len >= HEX_DIGEST_LEN && strspn(s, HEX_CHARACTERS) == HEX_DIGEST_LEN;
}

int is_legal_nickname_or_hexdigest(const char *s)
{
    mox_assert(s);
    if (*s != '$')
        return is_legal_nickname(s);
    return is_legal_hexdigest(s);
}

/* Room for "$", the hex identity, "~", a nickname, " at " and an IPv4 address. */
#define NODE_DESC_BUF_LEN (1 + HEX_DIGEST_LEN + 1 + MAX_NICKNAME_LEN + 4 + INET_NTOA_BUF_LEN)

/* Writes the description of a relay into buf (NODE_DESC_BUF_LEN bytes). */
static const char *format_node_description(char *buf, const char *id_digest, int is_named,
                                           const char *nickname, uint32_t addr)
{
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), id_digest, DIGEST_LEN);
    size_t n = (size_t)mox_snprintf(buf, NODE_DESC_BUF_LEN, "$%s", hex);
    if (nickname && n < NODE_DESC_BUF_LEN)
        n += (size_t)mox_snprintf(buf + n, NODE_DESC_BUF_LEN - n, "%c%.*s", is_named ? '=' : '~',
                                  MAX_NICKNAME_LEN, nickname);
    if (addr && n < NODE_DESC_BUF_LEN)
        mox_snprintf(buf + n, NODE_DESC_BUF_LEN - n, " at %s", fmt_addr32(addr));
    return buf;
}

const char *router_describe(const routerinfo_t *ri)
{
    static char buf[NODE_DESC_BUF_LEN];
    if (!ri)
        return "<null>";
    return format_node_description(buf, ri->cache_info.identity_digest, 0, ri->nickname, ri->addr);
}

const char *routerstatus_describe(const routerstatus_t *rs)
{
    static char buf[NODE_DESC_BUF_LEN];
    if (!rs)
        return "<null>";
    return format_node_description(buf, rs->identity_digest, rs->is_named, rs->nickname, rs->addr);
}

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
        mox_assert_unreached();
    }
    return nullptr;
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

/* interim: no relay key is ever loaded. */
int server_identity_key_is_set(void)
{
    return 0;
}

/* interim: there is no relay identity key to return. */
crypto_pk_t *get_server_identity_key(void)
{
    mox_assert(server_identity_key_is_set());
    return nullptr;
}

/* interim: no client link keys are made. */
int client_identity_key_is_set(void)
{
    return 0;
}

/* interim: makes no keys; a client starts without link keys, a relay is refused. */
int init_keys(void)
{
    if (server_mode(get_options())) {
        log_warn(LD_GENERAL, "Relay keys cannot be loaded or made by this build yet.");
        return -1;
    }
    return 0;
}

/* interim: makes no client link keys. */
int init_keys_client(void)
{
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

/* interim: there are no link certificates to make a context from. */
int router_initialize_tls_context(void)
{
    log_warn(LD_GENERAL, "TLS link contexts cannot be made by this build yet.");
    return -1;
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

/* interim: no relay identity key is ever loaded, so no digest is this relay's. */
int router_digest_is_me(const char *digest)
{
    (void)digest;
    return 0;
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

/* interim: this build never exits traffic, so its policy rejects everything. */
int router_my_exit_policy_is_reject_star(void)
{
    return 1;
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

/* interim: the configured port list is not available yet, so nothing is advertised. */
uint16_t router_get_advertised_or_port_by_af(const or_options_t *options, int family)
{
    (void)options;
    (void)family;
    return 0;
}

uint16_t router_get_advertised_or_port(const or_options_t *options)
{
    return router_get_advertised_or_port_by_af(options, AF_INET);
}

/* interim: the configured port list is not available yet, so no listener is configured. */
uint16_t router_get_advertised_dir_port(const or_options_t *options, uint16_t dirport)
{
    (void)options;
    return dirport;
}

void router_free_all(void)
{
    desc_dirty_reason = nullptr;
    server_is_advertised = 0;
}

/* interim: no client link keys are made yet, so there is no key to return. */
crypto_pk_t *get_tlsclient_identity_key(void)
{
    mox_assert(client_identity_key_is_set());
    return nullptr;
}
