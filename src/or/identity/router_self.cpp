/*
 * Holds the relay's own descriptor pair and answers questions about it. The getters for the pair
 * go through own_pair_is_current, which runs the rebuild hook first, so a plain read may replace
 * the pair and end the life of a pointer fetched earlier. mark_my_descriptor_dirty only resets a
 * timestamp and leaves the work to the next such read. The rest needs no slot: purpose names,
 * advertised ports worked out from the configured listeners, and address comparisons on a
 * descriptor the caller supplies.
 */
#define ROUTER_PRIVATE
#define ROUTER_SELF_PRIVATE
#include "or/identity/router_self.h"

#include <cstring>

#include "common/address.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "or/config/config.h"
#include "or/config/config_ports.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/identity/identity_hooks.h"
#include "or/identity/router_keys.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/routerinfo_st.h"

namespace router_self
{
routerinfo_t *desc_routerinfo = nullptr;
extrainfo_t *desc_extrainfo = nullptr;
time_t desc_clean_since = 0;
const char *desc_gen_reason = nullptr;
/* The first reason the own descriptor was marked dirty since the last rebuild. */
const char *desc_dirty_reason = nullptr;
int server_is_advertised = 0;
} // namespace router_self

using namespace router_self;

/* ---- Role tests that read relay state ---- */

int advertised_server_mode(void)
{
    return server_is_advertised;
}

void router_set_server_is_advertised_for_testing(int advertised)
{
    server_is_advertised = advertised ? 1 : 0;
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

// Matching is exact and case-sensitive, and s must not be null. The "unknown" that
// router_purpose_to_string gives for a strange value comes back as ROUTER_PURPOSE_UNKNOWN, not as
// the original number.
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

/* Whether the own pair is up to date: a relay rebuilds it when it is dirty. */
static bool own_pair_is_current(void)
{
    // A process that is not a relay stops at the first test and does not reach the hook. After a
    // failed rebuild the getters answer null even if the slot still holds an older pair.
    return server_mode(get_options()) && identity_rebuild_descriptor(0) == 0;
}

const routerinfo_t *router_get_my_routerinfo(void)
{
    return own_pair_is_current() ? desc_routerinfo : nullptr;
}

const extrainfo_t *router_get_my_extrainfo(void)
{
    return own_pair_is_current() ? desc_extrainfo : nullptr;
}

const char *router_get_my_descriptor(void)
{
    const routerinfo_t *me = router_get_my_routerinfo();
    if (!me)
        return nullptr;
    const char *body = me->cache_info.signed_descriptor_body;
    // The text is handed out without its length, so a zero byte inside it would silently cut it
    // short for the caller.
    mox_assert(body && strlen(body) == me->cache_info.signed_descriptor_len);
    log_debug(LD_GENERAL, "my desc is '%s'", body);
    return body;
}

int router_extrainfo_digest_is_me(const char *digest)
{
    const extrainfo_t *ei = router_get_my_extrainfo();
    return ei && mox_memeq(ei->cache_info.signed_descriptor_digest, digest, DIGEST_LEN);
}

int router_is_me(const routerinfo_t *router)
{
    return router_digest_is_me(router->cache_info.identity_digest);
}

void mark_my_descriptor_dirty(const char *reason)
{
    const or_options_t *options = get_options();
    if (server_mode(options) && options->PublishServerDescriptor_ != NO_DIRINFO)
        log_info(LD_OR, "Decided to publish new relay descriptor: %s", reason);
    // Done even when nothing is to be published: only the log line above depends on that. Later
    // calls reset the time again but keep the first reason.
    desc_clean_since = 0;
    if (!desc_dirty_reason)
        desc_dirty_reason = reason;
}

const char *router_get_descriptor_dirty_reason(void)
{
    return desc_dirty_reason;
}

const char *router_get_descriptor_gen_reason(void)
{
    return desc_gen_reason;
}

int router_my_exit_policy_is_reject_star(void)
{
    const routerinfo_t *me = router_get_my_routerinfo();
    // -1 is nonzero, so a caller that tests the result as a plain truth value would take "no
    // descriptor" for "rejects everything".
    if (!me)
        return -1;
    return me->policy_is_reject_star;
}

/* ---- Advertised ports ---- */

uint16_t router_get_advertised_or_port_by_af(const or_options_t *options, int family)
{
    (void)options;
    const int port = get_first_advertised_port_by_type_af(CONN_TYPE_OR_LISTENER, family);
    // The marker has to be compared while port is still an int, before the narrowing to 16 bits
    // below.
    if (port == CFG_AUTO_PORT)
        return identity_active_listener_port(CONN_TYPE_OR_LISTENER, family);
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
    // Only 0, no advertised directory port, falls back to dirport: with dirport 9030 and nothing
    // configured the answer is 9030, with 80 configured it is 80. An "auto" port returns the
    // listener's answer and ignores dirport.
    if (!port)
        return dirport;
    if (port == CFG_AUTO_PORT)
        return identity_active_listener_port(CONN_TYPE_DIR_LISTENER, AF_INET);
    return (uint16_t)port;
}

/* ---- A descriptor's addresses ---- */

void router_get_prim_orport(const routerinfo_t *router, mox_addr_port_t *ap_out)
{
    mox_assert(ap_out);
    mox_addr_from_ipv4h(&ap_out->addr, router->addr);
    ap_out->port = router->or_port;
}

/* An unset IPv6 address is no address: only an IPv6 address can match the descriptor's. */
static int router_ipv6_addr_is(const routerinfo_t *router, const mox_addr_t *addr)
{
    return mox_addr_family(addr) == AF_INET6 && mox_addr_eq(addr, &router->ipv6_addr);
}

int router_has_addr(const routerinfo_t *router, const mox_addr_t *addr)
{
    // The descriptor keeps its IPv4 address as a host-order number, so addr is converted before
    // the comparison. Every other family goes to the IPv6 helper, which refuses all but AF_INET6.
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
