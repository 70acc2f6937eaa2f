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
    router_keys_free_all();
    desc_dirty_reason = nullptr;
    server_is_advertised = 0;
    dir_advertised_last = 1;
}
