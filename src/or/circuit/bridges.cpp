/*
 * Keeps the process-wide list of configured bridges, finds the bridge that an address, identity or
 * descriptor belongs to, and drives the download of bridge descriptors. A configuration load marks
 * the old entries, adds one per line and then sweeps what is still marked, in that order. Fetches
 * go out through the installed hooks, either to the bridge itself or to a bridge authority. An
 * arriving descriptor is matched to its bridge, adjusted to the configured address and registered
 * as an entry guard. An identity that the line left out is filled in from a link handshake or a
 * descriptor.
 */
#include "or/circuit/bridges.h"

#include <cstring>

#include "common/binascii.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/di_ops.h"
#include "common/util_time.h"
#include "or/circuit/entrynodes.h"
#include "or/config/config.h"
#include "or/config/roles.h"
#include "or/config/transports.h"
#include "or/nodelist/download_status.h"
#include "or/nodelist/desc_download.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerset.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/bridge_line_st.h"
#include "or/config/or_options_st.h"
#include "or/config/reachable_addr.h"
#include "or/directory/download_status_st.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/directory/dir_purpose_st.h"

// Null until a function that needs a list creates it; the lookups take null as "no bridges". The
// list owns its entries, so a borrowed bridge pointer dies with the entry in sweep_bridge_list or
// bridges_free_all. Order matters, because the lookups return the first match.
static smartlist_t *bridge_list = nullptr;

// Frees the record and all it owns, but does not unlink it: the caller has to take it off
// bridge_list or drop the whole list. Null is accepted.
static void bridge_free(bridge_info_t *b)
{
    if (!b)
        return;
    if (b->socks_args) {
        SMARTLIST_FOREACH(b->socks_args, char *, s, mox_free_(s));
        smartlist_free(b->socks_args);
    }
    mox_free(b->transport_name);
    mox_free_(b);
}

// First step of a reload. Marked bridges stay in the list, and the lookups do not test the mark,
// so old entries keep answering until the sweep. They also have to stay so that
// bridge_add_from_config can take over the identities they learned.
void mark_bridge_list(void)
{
    if (!bridge_list)
        bridge_list = smartlist_new();
    SMARTLIST_FOREACH(bridge_list, bridge_info_t *, b, b->marked_for_removal = 1);
}

// Last step of a reload. It drops the bridges whose lines are gone as well as those that a newer
// entry at the same address and port replaced, since both carry the same mark. Pointers to the
// bridges it removes are invalid afterwards.
void sweep_bridge_list(void)
{
    if (!bridge_list)
        bridge_list = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(bridge_list, bridge_info_t *, b)
    {
        if (b->marked_for_removal) {
            // Unlinked before it is freed, so the list never holds a dangling entry. Keeping the
            // order preserves the configured order that first-match lookups depend on.
            SMARTLIST_DEL_CURRENT_KEEPORDER(bridge_list, b);
            bridge_free(b);
        }
    }
    SMARTLIST_FOREACH_END(b);
}

/* "address:port:identity:transport" for the conflict warning; caller frees. The identity of
 * the new line is always written (zeros when it gives none); an old bridge's only when it has
 * one. */
static char *describe_bridge(const mox_addr_t *addr, uint16_t port, const char *digest,
                             const char *transport, bool is_new)
{
    char hex[HEX_DIGEST_LEN + 1] = "";
    if (is_new || !mox_digest_is_zero(digest))
        base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
    char *out = nullptr;
    mox_asprintf(&out, "%s:%s:%s", fmt_addrport(addr, port), hex, transport ? transport : "");
    return out;
}

/* The identity the bridge's line gave: zeros when it was only learned. */
static const char *configured_identity(const bridge_info_t *b)
{
    // Comparing with this, not with the stored identity, lets two equal lines without an identity
    // agree even after the first bridge has learned one; otherwise the repeat would be reported as
    // a conflict.
    static const char zeros[DIGEST_LEN] = {0};
    return b->identity_learned ? zeros : b->identity;
}

/* Marks for removal every bridge at the new bridge's address and port, warning when it differs
 * in configured identity or transport. */
static void bridge_resolve_conflicts(const bridge_line_t *line)
{
    SMARTLIST_FOREACH_BEGIN(bridge_list, bridge_info_t *, b)
    {
        // Bridges already marked are skipped, which keeps a reload quiet: every entry of the
        // previous load is marked by then. Only two lines of the same load can therefore conflict.
        if (b->marked_for_removal || b->port != line->port || !mox_addr_eq(&b->addr, &line->addr))
            continue;
        // The later line wins even when both are equal; the earlier entry then goes at the sweep
        // without a warning. For example, two lines for one address and port, one with transport A
        // and one with B, leave only B and log the conflict.
        b->marked_for_removal = 1;
        if (memcmp(configured_identity(b), line->digest, DIGEST_LEN) ||
            strcmp_opt(b->transport_name, line->transport_name)) {
            char *new_d = describe_bridge(&line->addr, line->port, line->digest,
                                          line->transport_name, true);
            char *old_d =
                describe_bridge(&b->addr, b->port, b->identity, b->transport_name, false);
            log_warn(LD_GENERAL,
                     "Tried to add bridge '%s', but we found a conflict with the already "
                     "registered bridge '%s'. We will discard the old bridge and keep '%s'. If "
                     "this is not what you wanted, please change your configuration file "
                     "accordingly.",
                     new_d, old_d, new_d);
            mox_free(new_d);
            mox_free(old_d);
        }
    }
    SMARTLIST_FOREACH_END(b);
}

/* The identity learned by a bridge of the previous load (or of this one) that came from the
 * very same line, or null. */
static const char *learned_identity_for_line(const bridge_line_t *line)
{
    // A line that states an identity needs no learned one, and the stated one must win.
    if (!mox_digest_is_zero(line->digest))
        return nullptr;
    // Marked entries are searched on purpose, as the bridges of the previous load are all marked
    // at this point. Address, port, transport and SOCKS arguments must all be equal, so editing
    // any of them makes the bridge start again without an identity. The result points into the
    // list entry and lasts no longer than it does.
    for (const bridge_info_t *b : smartlist_items<bridge_info_t>(bridge_list)) {
        if (b->identity_learned && b->port == line->port && mox_addr_eq(&b->addr, &line->addr) &&
            !strcmp_opt(b->transport_name, line->transport_name) &&
            smartlist_strings_eq(b->socks_args, line->socks_args))
            return b->identity;
    }
    return nullptr;
}

void bridge_add_from_config(bridge_line_t *bridge_line)
{
    mox_assert(bridge_line);
    if (!bridge_list)
        bridge_list = smartlist_new();
    log_debug(LD_GENERAL, "Registering bridge at %s (transport: %s) (%s)",
              fmt_addrport(&bridge_line->addr, bridge_line->port),
              bridge_line->transport_name ? bridge_line->transport_name : "no transport",
              mox_digest_is_zero(bridge_line->digest) ? "no key listed"
                                                      : hex_str(bridge_line->digest, DIGEST_LEN));
    if (bridge_line->socks_args) {
        // No arguments are expressed by a null list; an empty list breaks the precondition and
        // stops here.
        mox_assert(smartlist_len(bridge_line->socks_args) > 0);
        log_debug(LD_GENERAL,
                  "Bridge uses %d SOCKS arguments:", smartlist_len(bridge_line->socks_args));
        int n = 0;
        SMARTLIST_FOREACH(bridge_line->socks_args, const char *, arg,
                          log_debug(LD_CONFIG, "%d: %s", ++n, arg));
    }
    // Stays all zero when nothing was learned, which the test further down reads as "nothing to
    // carry over".
    char learned[DIGEST_LEN] = {0};
    if (const char *id = learned_identity_for_line(bridge_line))
        memcpy(learned, id, DIGEST_LEN);
    bridge_resolve_conflicts(bridge_line);
    // Zeroed memory gives the new entry clear flags and fresh download counters. The download
    // state of a replaced bridge is thus not carried over, only its learned identity.
    auto *b = static_cast<bridge_info_t *>(mox_calloc(1, sizeof(bridge_info_t)));
    mox_addr_copy(&b->addr, &bridge_line->addr);
    b->port = bridge_line->port;
    memcpy(b->identity, bridge_line->digest, DIGEST_LEN);
    /* A bridge configured without an identity stays held to the one it proved while its line
     * is unchanged: a reload must not let another relay take its place. */
    if (mox_digest_is_zero(b->identity) && !mox_digest_is_zero(learned)) {
        memcpy(b->identity, learned, DIGEST_LEN);
        // The flag has to move along with the identity. Without it the next reload would take the
        // identity for a configured one, and learned_identity_for_line would no longer pass it on.
        b->identity_learned = 1;
    }
    // The name and the argument list change owner here instead of being copied. That is why only
    // the outer bridge_line struct is freed below; freeing its members too would leave the new
    // entry with dangling pointers.
    b->transport_name = bridge_line->transport_name;
    b->socks_args = bridge_line->socks_args;
    b->fetch_status.schedule = DL_SCHED_BRIDGE;
    mox_free_(bridge_line);
    smartlist_add(bridge_list, b);
}

const smartlist_t *bridge_list_get(void)
{
    // Created on demand so that callers can iterate over the result without a null check.
    if (!bridge_list)
        bridge_list = smartlist_new();
    return bridge_list;
}

// Each entry can match in two ways, and the first entry that matches in either wins. Take a bridge
// with identity X on port 443: its address with a null digest finds it, its address with identity
// Y does not, and identity X finds it even from another address or port.
bridge_info_t *get_configured_bridge_by_addr_port_digest(const mox_addr_t *addr, uint16_t port,
                                                         const char *digest)
{
    if (!bridge_list)
        return nullptr;
    SMARTLIST_FOREACH_BEGIN(bridge_list, bridge_info_t *, b)
    {
        // The address counts only when there is no identity to compare, on the bridge's side or
        // the caller's. A bridge with a known identity is not accepted on its address alone once
        // the caller supplies a digest.
        if ((mox_digest_is_zero(b->identity) || !digest) && b->port == port &&
            mox_addr_eq(&b->addr, addr))
            return b;
        if (digest && !memcmp(b->identity, digest, DIGEST_LEN))
            return b;
    }
    SMARTLIST_FOREACH_END(b);
    return nullptr;
}

/* The first bridge at exactly addr and port, or null. */
static const bridge_info_t *get_bridge_by_addrport(const mox_addr_t *addr, uint16_t port)
{
    if (!bridge_list)
        return nullptr;
    SMARTLIST_FOREACH_BEGIN(bridge_list, const bridge_info_t *, b)
    {
        if (b->port == port && mox_addr_eq(&b->addr, addr))
            return b;
    }
    SMARTLIST_FOREACH_END(b);
    return nullptr;
}

const smartlist_t *get_socks_args_by_bridge_addrport(const mox_addr_t *addr, uint16_t port)
{
    const bridge_info_t *b = get_bridge_by_addrport(addr, port);
    return b ? b->socks_args : nullptr;
}

const char *find_transport_name_by_bridge_addrport(const mox_addr_t *addr, uint16_t port)
{
    const bridge_info_t *b = get_bridge_by_addrport(addr, port);
    return b ? b->transport_name : nullptr;
}

// Three outcomes must be told apart: 0 with a transport, 0 with null for a plain connection, and
// -1 when the bridge names a transport that is not registered. A caller that treats -1 like a
// plain connection would bypass the transport the line asks for.
int get_transport_by_bridge_addrport(const mox_addr_t *addr, uint16_t port,
                                     const transport_t **transport)
{
    *transport = nullptr;
    if (!bridge_list)
        return 0;
    SMARTLIST_FOREACH_BEGIN(bridge_list, const bridge_info_t *, b)
    {
        // Entries without a transport are passed over, so the search goes on to a later entry at
        // the same address that names one. find_transport_name_by_bridge_addrport differs: it
        // stops at the first entry there.
        if (b->port == port && mox_addr_eq(&b->addr, addr) && b->transport_name) {
            *transport = transport_get_by_name(b->transport_name);
            return *transport ? 0 : -1;
        }
    }
    SMARTLIST_FOREACH_END(b);
    return 0;
}

int transport_is_needed(const char *transport_name)
{
    if (!bridge_list)
        return 0;
    SMARTLIST_FOREACH_BEGIN(bridge_list, const bridge_info_t *, b)
    {
        if (b->transport_name && !strcmp(b->transport_name, transport_name))
            return 1;
    }
    SMARTLIST_FOREACH_END(b);
    return 0;
}

void learned_router_identity(const mox_addr_t *addr, uint16_t port, const char *digest)
{
    bridge_info_t *bridge = get_configured_bridge_by_addr_port_digest(addr, port, digest);
    // A bridge that already has an identity was found by that very digest, so there is nothing to
    // learn. A bridge at this address with a different identity is not found at all and keeps the
    // one it has.
    if (!bridge || !mox_digest_is_zero(bridge->identity))
        return;
    memcpy(bridge->identity, digest, DIGEST_LEN);
    bridge->identity_learned = 1;
    char *transport_info = nullptr;
    if (bridge->transport_name)
        mox_asprintf(&transport_info, " (with transport '%s')", bridge->transport_name);
    log_notice(LD_DIR, "Learned fingerprint %s for bridge %s%s.", hex_str(digest, DIGEST_LEN),
               safe_str_client(fmt_addrport(addr, port)), transport_info ? transport_info : "");
    mox_free(transport_info);
}

/* ---- Matching ---- */

/* The first bridge without an identity at one of the OR addresses (mox_addr_port_t) of
 * orports, or with identity digest. */
static bridge_info_t *get_configured_bridge_by_orports_digest(const char *digest,
                                                              const smartlist_t *orports)
{
    if (!bridge_list)
        return nullptr;
    for (bridge_info_t *b : smartlist_items<bridge_info_t>(bridge_list)) {
        // The two kinds of bridge are matched by separate rules. One without an identity can match
        // only by address, and any one of the OR addresses is enough; one with an identity matches
        // only by that, wherever the descriptor says the relay is. The continue below keeps an
        // all-zero identity out of the digest comparison.
        if (mox_digest_is_zero(b->identity)) {
            for (const mox_addr_port_t *ap : smartlist_items<mox_addr_port_t>(orports)) {
                if (ap->port == b->port && mox_addr_eq(&ap->addr, &b->addr))
                    return b;
            }
            continue;
        }
        if (digest && mox_memeq(b->identity, digest, DIGEST_LEN))
            return b;
    }
    return nullptr;
}

// Frees the address entries as well as the list, as both belong to the caller of the functions
// that collect OR addresses.
static void free_orports(smartlist_t *orports)
{
    SMARTLIST_FOREACH(orports, mox_addr_port_t *, ap, mox_free_(ap));
    smartlist_free(orports);
}

bridge_info_t *get_configured_bridge_by_routerinfo(const routerinfo_t *ri)
{
    smartlist_t *orports = router_get_all_orports(ri);
    bridge_info_t *b =
        get_configured_bridge_by_orports_digest(ri->cache_info.identity_digest, orports);
    // The addresses were needed only for the comparison; the bridge found belongs to bridge_list
    // and outlives them.
    free_orports(orports);
    return b;
}

int routerinfo_is_a_configured_bridge(const routerinfo_t *ri)
{
    return get_configured_bridge_by_routerinfo(ri) != nullptr;
}

int node_is_a_configured_bridge(const node_t *node)
{
    smartlist_t *orports = node_get_all_orports(node);
    const int r = get_configured_bridge_by_orports_digest(node->identity, orports) != nullptr;
    free_orports(orports);
    return r;
}

int extend_info_is_a_configured_bridge(const extend_info_t *ei)
{
    // Without an onion key the identity is not used, and the address and port alone decide.
    const char *digest = ei->onion_key ? ei->identity_digest : nullptr;
    return addr_is_a_configured_bridge(&ei->addr, ei->port, digest);
}

int addr_is_a_configured_bridge(const mox_addr_t *addr, uint16_t port, const char *digest)
{
    mox_assert(addr);
    return get_configured_bridge_by_addr_port_digest(addr, port, digest) ? 1 : 0;
}

int routerset_contains_bridge(const routerset_t *routerset, const bridge_info_t *bridge)
{
    mox_assert(bridge);
    if (!routerset)
        return 0;
    // A temporary extend info lets the routerset code judge a bridge whose descriptor may not be
    // known yet. It is zeroed first so that the fields not filled in hold no stray values. The
    // identity stays all zero while the bridge has none, leaving address and port to match on.
    extend_info_t ei;
    memset(&ei, 0, sizeof(ei));
    memcpy(ei.identity_digest, bridge->identity, DIGEST_LEN);
    mox_addr_copy(&ei.addr, &bridge->addr);
    ei.port = bridge->port;
    return routerset_contains_extendinfo(routerset, &ei);
}

/* ---- Descriptor downloads ---- */

/* Warns that the bridge is excluded and marks its download impossible. */
static void bridge_mark_excluded(bridge_info_t *bridge)
{
    // The counters live in the bridge's record, so a configuration reload, which builds new
    // records, starts the download afresh.
    bridge->fetch_status.n_download_failures = IMPOSSIBLE_TO_DOWNLOAD;
    bridge->fetch_status.n_download_attempts = IMPOSSIBLE_TO_DOWNLOAD;
    log_warn(LD_APP, "Not using bridge at %s: it is in ExcludeNodes.",
             safe_str_client(fmt_and_decorate_addr(&bridge->addr)));
}

/* Unset until the top installs the directory client's. */
static bridge_fetch_hooks_t fetch_hooks = {};

void bridges_set_fetch_hooks(const bridge_fetch_hooks_t *hooks)
{
    // Null becomes a table of null entries. Each use tests its entry first, so fetches are then
    // silently not made.
    fetch_hooks = hooks ? *hooks : bridge_fetch_hooks_t{};
}

/* Asks the bridge itself for its descriptor over a one-hop tunnel. */
static void launch_direct_bridge_descriptor_fetch(bridge_info_t *bridge)
{
    const or_options_t *options = get_options();
    // Tested before anything else, so a scheduled fetch and a retry after an authority failure do
    // not ask the same bridge twice at once.
    if (fetch_hooks.direct_fetch_pending &&
        fetch_hooks.direct_fetch_pending(&bridge->addr, bridge->port))
        return; /* it is being asked already */
    // Repeated here although fetch_bridge_descriptors tests it too, because
    // retry_bridge_descriptor_fetch_directly arrives without that test.
    if (routerset_contains_bridge(options->ExcludeNodes, bridge)) {
        bridge_mark_excluded(bridge);
        return;
    }
    if (!fascist_firewall_allows_address_addr(&bridge->addr, bridge->port, FIREWALL_OR_CONNECTION,
                                              0, 0)) {
        log_notice(LD_CONFIG, "Tried to fetch a descriptor directly from a bridge, but that "
                              "bridge is not reachable through our firewall.");
        return;
    }
    if (fetch_hooks.fetch_direct)
        fetch_hooks.fetch_direct(&bridge->addr, bridge->port, bridge->identity);
}

void retry_bridge_descriptor_fetch_directly(const char *digest)
{
    if (!bridge_list)
        return;
    for (bridge_info_t *b : smartlist_items<bridge_info_t>(bridge_list)) {
        if (mox_memeq(b->identity, digest, DIGEST_LEN)) {
            launch_direct_bridge_descriptor_fetch(b);
            return;
        }
    }
}

void fetch_bridge_descriptors(const or_options_t *options, time_t now)
{
    // While transport proxies are still being configured the whole round is put off. Leaving
    // before the loop means no bridge has a failed attempt counted for it.
    if (!bridge_list || pt_proxies_configuration_pending())
        return;
    const int num_bridge_auths = get_n_authorities(BRIDGE_DIRINFO);
    for (bridge_info_t *bridge : smartlist_items<bridge_info_t>(bridge_list)) {
        if (now < download_status_get_next_attempt_at(&bridge->fetch_status))
            continue;
        if (routerset_contains_bridge(options->ExcludeNodes, bridge)) {
            bridge_mark_excluded(bridge);
            continue;
        }
        /* Counted now, so that the next attempt is planned as if this one fails; a fresh
         * descriptor resets the schedule. */
        (void)download_status_increment_failure(&bridge->fetch_status, 0, nullptr,
                                                dir_server_mode(options), now);
        // The authority is asked by fingerprint, so a bridge whose identity is unknown can only be
        // asked directly, as it must be when no bridge authority is configured.
        const int can_use_bridge_authority =
            !mox_digest_is_zero(bridge->identity) && num_bridge_auths;
        int ask_bridge_directly = !can_use_bridge_authority || !options->UpdateBridgesFromAuthority;
        log_debug(LD_DIR, "ask_bridge_directly=%d (%d, %d, %d)", ask_bridge_directly,
                  mox_digest_is_zero(bridge->identity), !options->UpdateBridgesFromAuthority,
                  !num_bridge_auths);
        // With a known identity, an authority and UpdateBridgesFromAuthority off, the bridge is
        // asked directly; if the firewall forbids that, the authority is used after all, despite
        // the option. With no usable authority the bridge is skipped, and the attempt counted
        // above stands, so the next try waits for its schedule.
        if (ask_bridge_directly && !fascist_firewall_allows_address_addr(
                                       &bridge->addr, bridge->port, FIREWALL_OR_CONNECTION, 0, 0)) {
            log_notice(LD_DIR, "Bridge at '%s' isn't reachable by our firewall policy. %s.",
                       safe_str_client(fmt_addrport(&bridge->addr, bridge->port)),
                       can_use_bridge_authority ? "Asking bridge authority instead" : "Skipping");
            if (!can_use_bridge_authority)
                continue;
            ask_bridge_directly = 0;
        }
        if (ask_bridge_directly) {
            launch_direct_bridge_descriptor_fetch(bridge);
        } else {
            char resource[10 + HEX_DIGEST_LEN];
            memcpy(resource, "fp/", 3);
            base16_encode(resource + 3, HEX_DIGEST_LEN + 1, bridge->identity, DIGEST_LEN);
            // Copies three bytes to include the terminating null, overwriting the one
            // base16_encode left after the hex digits. In total 3 + 40 + 3 = 46 bytes, within the
            // 50 of the buffer.
            memcpy(resource + 3 + HEX_DIGEST_LEN, ".z", 3);
            log_info(LD_DIR, "Fetching bridge info '%s' from bridge authority.", resource);
            if (fetch_hooks.fetch_from_authority)
                fetch_hooks.fetch_from_authority(resource);
        }
    }
}

/* ---- A descriptor arrives ---- */

/* Makes the descriptor and the consensus entry of node point at the bridge's configured
 * address. */
static void rewrite_node_address_for_bridge(const bridge_info_t *bridge, node_t *node)
{
    const or_options_t *options = get_options();
    if (routerinfo_t *ri = node->ri) {
        mox_addr_t ri_v4;
        mox_addr_from_ipv4h(&ri_v4, ri->addr);
        // One matching address is enough to leave the descriptor alone, so a relay with both IPv4
        // and IPv6 keeps both when the Bridge line gives either.
        const int matches_v4 = bridge->port == ri->or_port && mox_addr_eq(&bridge->addr, &ri_v4);
        const int matches_v6 =
            bridge->port == ri->ipv6_orport && mox_addr_eq(&bridge->addr, &ri->ipv6_addr);
        if (!matches_v4 && !matches_v6) {
            const sa_family_t family = mox_addr_family(&bridge->addr);
            // Only the address of the bridge's own family is overwritten; whatever the descriptor
            // says for the other family stays.
            if (family == AF_INET) {
                ri->addr = mox_addr_to_ipv4h(&bridge->addr);
                ri->or_port = bridge->port;
                log_info(LD_DIR,
                         "Adjusted bridge routerinfo for '%s' to match configured "
                         "address %s:%d.",
                         ri->nickname, fmt_addr32(ri->addr), ri->or_port);
            } else if (family == AF_INET6) {
                mox_addr_copy(&ri->ipv6_addr, &bridge->addr);
                ri->ipv6_orport = bridge->port;
                log_info(LD_DIR,
                         "Adjusted bridge routerinfo for '%s' to match configured "
                         "address %s.",
                         ri->nickname, fmt_addrport(&ri->ipv6_addr, ri->ipv6_orport));
            } else {
                log_err(LD_BUG, "Address family not supported: %d.", (int)family);
                // Leaves the function altogether, so the IPv6 preference and the consensus entry
                // stay untouched as well.
                return;
            }
        }
        // Read after the rewrite, so that an IPv6 address just taken from the Bridge line counts
        // too.
        const int has_v6 = !mox_addr_is_null(&ri->ipv6_addr);
        // With -1 the family of the Bridge line decides; any other value leaves the choice to the
        // firewall preference. Either way IPv6 is preferred only if the descriptor now has an IPv6
        // address.
        if (options->ClientPreferIPv6ORPort == -1)
            node->ipv6_preferred = mox_addr_family(&bridge->addr) == AF_INET6 && has_v6;
        else
            node->ipv6_preferred = fascist_firewall_prefer_ipv6_orport(options) && has_v6;
        if (has_v6) {
            mox_addr_port_t ap;
            memset(&ap, 0, sizeof(ap));
            node_get_pref_orport(node, &ap);
            log_notice(LD_CONFIG,
                       "Bridge '%s' has both an IPv4 and an IPv6 address.  Will prefer using its "
                       "%s address (%s) based on %s.",
                       ri->nickname, node->ipv6_preferred ? "IPv6" : "IPv4",
                       fmt_addrport(&ap.addr, ap.port),
                       options->ClientPreferIPv6ORPort == -1 ? "the configured Bridge address"
                                                             : "ClientPreferIPv6ORPort");
        }
    }
    if (routerstatus_t *rs = node->rs) {
        mox_addr_t rs_v4;
        mox_addr_from_ipv4h(&rs_v4, rs->addr);
        // This compares IPv4 only, so an IPv6 bridge does not match here and gets address 0 along
        // with its port.
        if (bridge->port != rs->or_port || !mox_addr_eq(&bridge->addr, &rs_v4)) {
            rs->addr =
                mox_addr_family(&bridge->addr) == AF_INET ? mox_addr_to_ipv4h(&bridge->addr) : 0;
            rs->or_port = bridge->port;
            log_info(LD_DIR,
                     "Adjusted bridge routerstatus for '%s' to match configured address %s.",
                     rs->nickname, fmt_addrport(&bridge->addr, bridge->port));
        }
    }
}

void learned_bridge_descriptor(routerinfo_t *ri, int from_cache)
{
    mox_assert(ri);
    mox_assert(ri->purpose == ROUTER_PURPOSE_BRIDGE);
    if (!get_options()->UseBridges)
        return;
    /* Only the first usable bridge makes the other downloads start again at once. */
    const int first = entry_guards_count_usable_choices() <= 1;
    // Looked up before any identity is learned below: a bridge without one is found through the OR
    // addresses that the descriptor lists.
    bridge_info_t *bridge = get_configured_bridge_by_routerinfo(ri);
    const time_t now = approx_time();
    // Done before the test for a bridge, so the relay is marked as running even when no configured
    // bridge matches its descriptor.
    router_set_status(ri->cache_info.identity_digest, 1);
    if (!bridge)
        return;
    // A cached descriptor says nothing about whether the download works now, so the schedule goes
    // on and a fresh copy is still fetched.
    if (!from_cache)
        download_status_reset(&bridge->fetch_status);

    node_t *node = node_get_mutable_by_id(ri->cache_info.identity_digest);
    // The caller must have added the descriptor to the node list before calling; a missing node
    // stops the process.
    mox_assert(node);
    // Comes before the node is made an entry guard, so that the guard is set up from the
    // configured address.
    rewrite_node_address_for_bridge(bridge, node);
    // From here on the bridge is matched by this identity and no longer by address. The flag lets
    // a reload with the same line keep it.
    if (mox_digest_is_zero(bridge->identity)) {
        memcpy(bridge->identity, ri->cache_info.identity_digest, DIGEST_LEN);
        bridge->identity_learned = 1;
        log_notice(LD_DIR, "Learned identity %s for bridge at %s:%d",
                   hex_str(bridge->identity, DIGEST_LEN), fmt_and_decorate_addr(&bridge->addr),
                   (int)bridge->port);
    }
    (void)add_an_entry_guard(node, 1, 1, 0, 0);
    log_notice(LD_DIR, "new bridge descriptor '%s' (%s): %s", ri->nickname,
               from_cache ? "cached" : "fresh", router_describe(ri));
    /* The descriptor came from the bridge (or about it), so it counts as contacted. */
    (void)entry_guard_register_connect_status(ri->cache_info.identity_digest, 1, 0, now);
    if (first)
        routerlist_retry_directory_downloads(now);
}

/* ---- Status ---- */

int any_bridge_descriptors_known(void)
{
    mox_assert(get_options()->UseBridges);
    return choose_random_entry(nullptr) != nullptr;
}

// Goes through the entry guards, not bridge_list. A guard counts when its node is known, running,
// of bridge purpose and still matches a configured bridge; the first such guard settles the
// answer.
int any_bridge_supports_microdescriptors(void)
{
    if (!get_options()->UseBridges)
        return 0;
    for (const entry_guard_t *e : smartlist_items<entry_guard_t>(get_entry_guards())) {
        const node_t *node = node_get_by_id(e->identity);
        if (node && node->is_running && node_get_purpose(node) == ROUTER_PURPOSE_BRIDGE &&
            node_is_a_configured_bridge(node))
            return 1;
    }
    return 0;
}

void bridges_free_all(void)
{
    if (!bridge_list)
        return;
    SMARTLIST_FOREACH(bridge_list, bridge_info_t *, b, bridge_free(b));
    smartlist_free(bridge_list);
    // Reset so that a second call does nothing and a later use starts with a new list.
    bridge_list = nullptr;
}
