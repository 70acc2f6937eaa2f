/*
 * Keeps the configured directory servers and picks one to fetch from. Two lists hold the records:
 * authorities are on both, and other servers only on the fallback list, which owns them all. A
 * pick draws either from the consensus nodes or from one of these lists, sorting candidates into
 * classes by connection kind and load and taking the first class that isn't empty. When nothing is
 * found, the criteria are loosened pass by pass, and on request the servers are marked running
 * again for a last try. Changes to the lists or to running state also mark the directory
 * information stale through router_dir_info_changed.
 */
#include "or/nodelist/dirlist.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/config_services.h"
#include "or/config/dir_roles.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/config/reachable_addr.h"
#include "or/control/control_events.h"
#include "or/directory/dir_purpose_st.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/node_select.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

/* The authorities (borrowed from the fallback list). */
static smartlist_t *trusted_dir_servers = nullptr;
/* Every directory server, authorities included; owns the records. */
static smartlist_t *fallback_dir_servers = nullptr;

// The lists are created on first use. Functions that add to or hand out a list call this first,
// while the look-ups treat a missing list as empty.
static void ensure_dir_server_lists(void)
{
    if (!trusted_dir_servers)
        trusted_dir_servers = smartlist_new();
    if (!fallback_dir_servers)
        fallback_dir_servers = smartlist_new();
}

/* ---- Records ---- */

dir_server_t *dir_server_new(int is_authority, const char *nickname, const mox_addr_t *addr,
                             const char *hostname, uint16_t dir_port, uint16_t or_port,
                             const mox_addr_port_t *addrport_ipv6, const char *digest,
                             const char *v3_auth_digest, dirinfo_type_t type, double weight)
{
    // A missing digest is a programming error and asserts, whereas the unusable input tested next
    // returns null for the caller to handle.
    mox_assert(digest);
    // The main address must be IPv4; an IPv6 address can only come along as the extra
    // addrport_ipv6.
    if (!addr || weight < 0 || mox_addr_family(addr) != AF_INET)
        return nullptr;
    const uint32_t a = mox_addr_to_ipv4h(addr);
    // Zeroed memory matters: ipv6_orport and v3_identity_digest are filled in only on some of the
    // branches below.
    auto *ent = static_cast<dir_server_t *>(mox_calloc(1, sizeof(dir_server_t)));
    ent->nickname = nickname ? mox_strdup(nickname) : nullptr;
    // The record gets its own copy of each string, so the caller keeps ownership of what it
    // passed. Without a hostname the dotted IPv4 address is used.
    ent->address = hostname ? mox_strdup(hostname) : mox_dup_ip(a);
    ent->addr = a;
    ent->dir_port = dir_port;
    ent->or_port = or_port;
    // A new server is assumed to be reachable, otherwise the pickers would skip it before it was
    // ever tried.
    ent->is_running = 1;
    ent->is_authority = is_authority ? 1 : 0;
    ent->type = type;
    ent->weight = weight;
    if (!addrport_ipv6) {
        mox_addr_make_unspec(&ent->ipv6_addr);
    } else if (mox_addr_family(&addrport_ipv6->addr) == AF_INET6) {
        mox_addr_copy(&ent->ipv6_addr, &addrport_ipv6->addr);
        ent->ipv6_orport = addrport_ipv6->port;
    } else {
        // An address of the wrong family doesn't reject the server; it is kept as an IPv4-only
        // one.
        log_warn(LD_BUG, "Hey, I got a non-ipv6 addr as addrport_ipv6.");
        mox_addr_make_unspec(&ent->ipv6_addr);
    }
    memcpy(ent->digest, digest, DIGEST_LEN);
    // The v3 digest is stored just for servers whose type includes V3_DIRINFO, the same test that
    // trusteddirserver_get_by_v3_auth_digest applies before comparing it.
    if (v3_auth_digest && (type & V3_DIRINFO))
        memcpy(ent->v3_identity_digest, v3_auth_digest, DIGEST_LEN);
    if (nickname)
        mox_asprintf(&ent->description, "directory server \"%s\" at %s:%d", nickname, ent->address,
                     (int)dir_port);
    else
        mox_asprintf(&ent->description, "directory server at %s:%d", ent->address, (int)dir_port);

    // A consensus-style view of the record, so that code taking a routerstatus_t also works for
    // servers that aren't in the consensus. It is embedded in the record and lives exactly as
    // long. Its address and port fields are copies, so later changes to the record have to be
    // repeated here.
    routerstatus_t *rs = &ent->fake_status;
    rs->addr = ent->addr;
    mox_addr_copy(&rs->ipv6_addr, &ent->ipv6_addr);
    memcpy(rs->identity_digest, digest, DIGEST_LEN);
    if (nickname)
        strlcpy(rs->nickname, nickname, sizeof(rs->nickname));
    rs->dir_port = ent->dir_port;
    rs->or_port = ent->or_port;
    rs->ipv6_orport = ent->ipv6_orport;
    return ent;
}

// Builds an authority record from a hostname, or for ourselves when address is null. Returns null
// if the address can't be resolved or dir_server_new refuses the values.
dir_server_t *trusted_dir_server_new(const char *nickname, const char *address, uint16_t dir_port,
                                     uint16_t or_port, const mox_addr_port_t *ipv6_addrport,
                                     const char *digest, const char *v3_digest, dirinfo_type_t type,
                                     double weight)
{
    uint32_t a = 0;
    char *hostname = nullptr;
    if (address) {
        // The name is resolved once, here; the record keeps the resulting IPv4 address next to the
        // text.
        if (mox_lookup_hostname(address, &a) != 0) {
            log_warn(LD_CONFIG, "Unable to lookup address for directory server at '%s'", address);
            return nullptr;
        }
        hostname = mox_strdup(address);
    } else {
        if (resolve_my_address(LOG_WARN, get_options(), &a, nullptr, &hostname) < 0) {
            log_warn(LD_CONFIG, "Couldn't find a suitable address when adding ourself as a "
                                "trusted directory server.");
            return nullptr;
        }
        // resolve_my_address may succeed without giving a name, in which case the dotted address
        // serves as one.
        if (!hostname)
            hostname = mox_dup_ip(a);
    }
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, a);
    dir_server_t *ds = dir_server_new(1, nickname, &addr, hostname, dir_port, or_port,
                                      ipv6_addrport, digest, v3_digest, type, weight);
    // dir_server_new made its own copy, so this one is released whether or not a record came back.
    mox_free(hostname);
    return ds;
}

// A fallback has no nickname and no v3 digest, and its description shows the IPv4 address.
// ALL_DIRINFO is its type, so the type filter of the list picker doesn't narrow it to one kind of
// document.
dir_server_t *fallback_dir_server_new(const mox_addr_t *addr, uint16_t dir_port, uint16_t or_port,
                                      const mox_addr_port_t *ipv6_addrport, const char *id_digest,
                                      double weight)
{
    return dir_server_new(0, nullptr, addr, nullptr, dir_port, or_port, ipv6_addrport, id_digest,
                          nullptr, ALL_DIRINFO, weight);
}

// Accepts null. The strings go before the record that points to them; fake_status and the
// addresses are part of the record and need no release of their own.
void dir_server_free_(dir_server_t *ds)
{
    if (!ds)
        return;
    mox_free(ds->nickname);
    mox_free(ds->description);
    mox_free(ds->address);
    mox_free_(ds);
}

// Takes ownership of ent. The same record must not be added twice, since clear_dir_servers frees
// each entry of the fallback list.
void dir_server_add(dir_server_t *ent)
{
    ensure_dir_server_lists();
    if (ent->is_authority)
        smartlist_add(trusted_dir_servers, ent);
    smartlist_add(fallback_dir_servers, ent);
    router_dir_info_changed();
}

// Frees the records through the owning list, then empties the list that borrows them so it holds
// no dangling pointers. A fake_status pointer obtained earlier from a pick is invalid afterwards.
void clear_dir_servers(void)
{
    if (fallback_dir_servers) {
        SMARTLIST_FOREACH(fallback_dir_servers, dir_server_t *, ent, dir_server_free_(ent));
        smartlist_clear(fallback_dir_servers);
    }
    if (trusted_dir_servers)
        smartlist_clear(trusted_dir_servers);
    router_dir_info_changed();
}

void dirlist_free_all(void)
{
    // Must come before the lists are released, because freeing a list does not free the records in
    // it.
    clear_dir_servers();
    smartlist_free(trusted_dir_servers);
    smartlist_free(fallback_dir_servers);
    // With both pointers null, a later add or list request creates fresh lists.
    trusted_dir_servers = fallback_dir_servers = nullptr;
}

// Returns the live list, not a copy. Its entries are borrowed from the fallback list.
smartlist_t *router_get_trusted_dir_servers(void)
{
    ensure_dir_server_lists();
    return trusted_dir_servers;
}

smartlist_t *router_get_fallback_dir_servers(void)
{
    ensure_dir_server_lists();
    return fallback_dir_servers;
}

/* ---- Look-ups ---- */

static dir_server_t *find_by_digest(smartlist_t *list, const char *digest)
{
    // A null digest or a list not yet created simply finds nothing.
    if (!list || !digest)
        return nullptr;
    for (dir_server_t *ds : smartlist_items<dir_server_t>(list)) {
        // Digests are raw bytes that may contain zeros, so a fixed length is compared rather than
        // a string. The first match in list order wins.
        if (fast_memeq(ds->digest, digest, DIGEST_LEN))
            return ds;
    }
    return nullptr;
}

dir_server_t *router_get_trusteddirserver_by_digest(const char *digest)
{
    return find_by_digest(trusted_dir_servers, digest);
}

// Finds authorities as well, since dir_server_add puts each record on this list.
dir_server_t *router_get_fallback_dirserver_by_digest(const char *digest)
{
    return find_by_digest(fallback_dir_servers, digest);
}

int router_digest_is_fallback_dir(const char *digest)
{
    return router_get_fallback_dirserver_by_digest(digest) != nullptr;
}

// Matches the v3 identity digest, which is separate from the relay digest used by the look-ups
// above. The digest must not be null.
dir_server_t *trusteddirserver_get_by_v3_auth_digest(const char *digest)
{
    if (!trusted_dir_servers)
        return nullptr;
    for (dir_server_t *ds : smartlist_items<dir_server_t>(trusted_dir_servers)) {
        if ((ds->type & V3_DIRINFO) && fast_memeq(ds->v3_identity_digest, digest, DIGEST_LEN))
            return ds;
    }
    return nullptr;
}

int router_digest_is_trusted_dir_type(const char *digest, dirinfo_type_t type)
{
    // When we are an authority ourselves, our own digest matches whatever type is asked for, even
    // if no list entry names us.
    if (authdir_mode(get_options()) && router_digest_is_me(digest))
        return 1;
    if (!trusted_dir_servers)
        return 0;
    /* One relay may be listed more than once (say, once as a bridge authority and once as a v3
     * one): any of its lines may serve the kind asked for. */
    for (const dir_server_t *ent : smartlist_items<const dir_server_t>(trusted_dir_servers)) {
        // A type of zero accepts any entry with this digest. Otherwise one shared bit is enough,
        // so asking for two kinds matches an entry that offers just one of them.
        if (fast_memeq(digest, ent->digest, DIGEST_LEN) && (!type || (type & ent->type) != 0))
            return 1;
    }
    return 0;
}

// Takes the IPv4 address in host byte order, as dir_server_new stores it. Ports and IPv6 addresses
// play no part.
int router_addr_is_trusted_dir(uint32_t addr)
{
    if (!trusted_dir_servers)
        return 0;
    for (const dir_server_t *ent : smartlist_items<const dir_server_t>(trusted_dir_servers)) {
        if (ent->addr == addr)
            return 1;
    }
    return 0;
}

// Counts list entries, not relays: one listed on two lines that both match counts twice. An entry
// that shares several bits with type still counts once.
int get_n_authorities(dirinfo_type_t type)
{
    int n = 0;
    if (trusted_dir_servers) {
        for (const dir_server_t *ds : smartlist_items<const dir_server_t>(trusted_dir_servers)) {
            if (ds->type & type)
                ++n;
        }
    }
    return n;
}

/* ---- Status ---- */

void mark_all_dirservers_up(smartlist_t *list)
{
    if (list) {
        for (dir_server_t *dir : smartlist_items<dir_server_t>(list)) {
            // Running state is kept in the record and in the node. The list picker reads the first
            // and the consensus picker the second, so both are reset.
            dir->is_running = 1;
            if (node_t *node = node_get_mutable_by_id(dir->digest)) {
                node->is_running = 1;
                nodelist_note_changed();
            }
            if (routerstatus_t *rs = router_get_mutable_consensus_status_by_id(dir->digest)) {
                // Forgets the last 503 answer, so the consensus picker no longer files this relay
                // as overloaded.
                rs->last_dir_503_at = 0;
                (void)control_event_networkstatus_changed_single(rs);
            }
        }
    }
    // Runs for a null list too, so a call always leaves the directory information marked stale.
    router_dir_info_changed();
}

// The fallback list contains the authorities as well, so this one call covers both lists.
void router_reset_status_download_failures(void)
{
    mark_all_dirservers_up(fallback_dir_servers);
}

int router_is_already_dir_fetching(const mox_addr_port_t *ap, int serverdesc, int microdesc)
{
    // A server without a directory port can't be matched against open connections here and
    // therefore never counts as busy.
    if (!ap || mox_addr_is_null(&ap->addr) || !ap->port)
        return 0;
    // An extra-info fetch counts as a server descriptor fetch. With both flags zero the function
    // returns 0, which is how callers that don't mind a parallel fetch switch the check off.
    if (serverdesc && (connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, &ap->addr, ap->port,
                                                                DIR_PURPOSE_FETCH_SERVERDESC) ||
                       connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, &ap->addr, ap->port,
                                                                DIR_PURPOSE_FETCH_EXTRAINFO)))
        return 1;
    if (microdesc && connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, &ap->addr, ap->port,
                                                              DIR_PURPOSE_FETCH_MICRODESC))
        return 1;
    return 0;
}

/* Whether the IPv4 or the IPv6 address of a server, with its directory port, already has such
 * a fetch open. */
static int already_fetching_at(uint32_t ipv4h, const mox_addr_t *ipv6, uint16_t dir_port,
                               int serverdesc, int microdesc)
{
    mox_addr_port_t ap;
    mox_addr_from_ipv4h(&ap.addr, ipv4h);
    ap.port = dir_port;
    if (router_is_already_dir_fetching(&ap, serverdesc, microdesc))
        return 1;
    // The directory port is shared by both addresses, so just the address is swapped for the
    // second look-up.
    mox_addr_copy(&ap.addr, ipv6);
    return router_is_already_dir_fetching(&ap, serverdesc, microdesc);
}

/* ---- Choosing a server ---- */

/* Whether directory reachability need not be tested (the twin of router_skip_or_reachability). */
static int router_skip_dir_reachability(const or_options_t *options, int try_ip_pref)
{
    // A server skips the test in each pass. A client skips it once the address preference has been
    // dropped, provided the firewall settings don't restrict directory connections.
    return server_mode(options) || (!try_ip_pref && !firewall_is_fascist_dir());
}

/* Logs a choice of a server whose preferred addresses are both refused, or that there was no
 * choice; only once the process has enough directory information for such a line to mean
 * something. */
static void router_picked_poor_directory_log(const routerstatus_t *rs)
{
    const time_t now = approx_time();
    // Asking router_have_minimum_dir_info can trigger its recomputation, so this logging helper is
    // not free of side effects. The cheaper tests come first.
    if (!smartlist_len(nodelist_get_list()) ||
        !networkstatus_get_reasonably_live_consensus(now, usable_consensus_flavor()) ||
        !router_have_minimum_dir_info())
        return;
    if (!rs) {
        log_debug(LD_DIR, "Wanted to make an outgoing directory connection, but we couldn't find "
                          "a directory that fit our criteria. Perhaps we will succeed next time "
                          "with less strict criteria.");
    } else if (!fascist_firewall_allows_rs(rs, FIREWALL_OR_CONNECTION, 1) &&
               !fascist_firewall_allows_rs(rs, FIREWALL_DIR_CONNECTION, 1)) {
        char ipv4[INET_NTOA_BUF_LEN];
        strlcpy(ipv4, fmt_addr32(rs->addr), sizeof(ipv4));
        log_info(LD_DIR,
                 "Selected a directory %s with non-preferred OR and Dir addresses for launching "
                 "an outgoing connection: IPv4 %s OR %d Dir %d IPv6 %s OR %d Dir %d",
                 routerstatus_describe(rs), ipv4, rs->or_port, rs->dir_port,
                 fmt_addr(&rs->ipv6_addr), rs->ipv6_orport, rs->dir_port);
    }
}

/* The candidate classes of one pass, in the order they are preferred. */
struct dir_candidates_t {
    // Tunnel candidates are reached through their OR port, direct ones through their directory
    // port. The lists borrow their entries, which are nodes in one picker and dir_server_t records
    // in the other.
    smartlist_t *tunnel, *overloaded_tunnel, *trusted_tunnel;
    smartlist_t *direct, *overloaded_direct, *trusted_direct;
    dir_candidates_t()
        : tunnel(smartlist_new()), overloaded_tunnel(smartlist_new()),
          trusted_tunnel(smartlist_new()), direct(smartlist_new()),
          overloaded_direct(smartlist_new()), trusted_direct(smartlist_new())
    {
    }
    // Each pass builds its own set, so this also releases the lists between passes. The candidates
    // themselves are left alone.
    ~dir_candidates_t()
    {
        smartlist_free(tunnel);
        smartlist_free(overloaded_tunnel);
        smartlist_free(trusted_tunnel);
        smartlist_free(direct);
        smartlist_free(overloaded_direct);
        smartlist_free(trusted_direct);
    }
    // Copying is ruled out because two objects holding the same six lists would both free them.
    dir_candidates_t(const dir_candidates_t &) = delete;
    dir_candidates_t &operator=(const dir_candidates_t &) = delete;
    /* Files c as a tunnel or direct candidate in its class. */
    void file(void *c, bool as_tunnel, bool is_trusted, bool is_overloaded)
    {
        // Trust is tested before load, so a trusted server that recently answered 503 goes into
        // the trusted class and not the overloaded one.
        smartlist_t *sl;
        if (as_tunnel)
            sl = is_trusted ? trusted_tunnel : is_overloaded ? overloaded_tunnel : tunnel;
        else
            sl = is_trusted ? trusted_direct : is_overloaded ? overloaded_direct : direct;
        smartlist_add(sl, c);
    }
};

/* What one pass of a choice saw, for the decision to try again. */
struct dir_pass_t {
    // Both restrictions start switched on, so the first pass is the strictest.
    int try_ip_pref = 1;
    int try_excluding = 1;
    // Candidates passed over because a fetch from them is already open. One of them is enough to
    // stop further passes.
    int n_busy = 0;
    // Candidates passed over because of ExcludeNodes. If there were none, lifting the exclusion
    // could not add a candidate.
    int n_excluded = 0;
    /* Whether another pass is worth it; sets up its parameters. */
    bool retry(const or_options_t *options)
    {
        // The address preference goes first, and only for a client that may use both IPv4 and
        // IPv6; for others, a second pass without it is not tried.
        if (try_ip_pref && options->ClientUseIPv4 && fascist_firewall_use_ipv6(options) &&
            !server_mode(options) && !n_busy) {
            try_ip_pref = 0;
        } else if (try_excluding && !options->StrictNodes && n_excluded && !n_busy) {
            // Excluded servers are a later resort and need StrictNodes off. The address preference
            // is restored, so the longest sequence is four passes: strict, no preference,
            // exclusion lifted, and finally neither.
            try_excluding = 0;
            try_ip_pref = 1;
        } else {
            return false;
        }
        // The counts describe a single pass. Carried over, exclusions from an earlier one would
        // distort the next decision.
        n_busy = n_excluded = 0;
        return true;
    }
};

/* One draw from the consensus caches (see router_pick_directory_server). */
static const routerstatus_t *router_pick_directory_server_impl(dirinfo_type_t type, int flags,
                                                               int *n_busy_out)
{
    const or_options_t *options = get_options();
    // This return leaves *n_busy_out untouched, so the caller has to initialise it.
    if (!networkstatus_get_latest_consensus())
        return nullptr;
    const time_t now = approx_time();
    // Our own relay is skipped unless the caller allows it explicitly.
    const int requireother = !(flags & PDS_MAY_PICK_SELF);
    const int for_guard = flags & PDS_GUARD_CANDIDATES;
    const int no_serverdesc_fetching = flags & PDS_NO_EXISTING_SERVERDESC_FETCH;
    const int no_microdesc_fetching = flags & PDS_NO_EXISTING_MICRODESC_FETCH;
    const int must_have_or = directory_must_use_begindir(options);
    const node_t *result = nullptr;
    dir_pass_t pass;
    // Each round rebuilds the candidates under the current restrictions and draws once; it ends
    // with a result or when retry has nothing left to loosen.
    do {
        const int skip_or = router_skip_or_reachability(options, pass.try_ip_pref);
        const int skip_dir = router_skip_dir_reachability(options, pass.try_ip_pref);
        dir_candidates_t c;
        for (node_t *node : smartlist_items<node_t>(nodelist_get_list())) {
            const routerstatus_t *rs = node->rs;
            // The node must have a consensus entry, which also guarantees that result->rs is set
            // after the loop.
            if (!rs || !node->is_running || !node_is_dir(node) || !node->is_valid)
                continue;
            if (requireother && router_digest_is_me(node->identity))
                continue;
            if (type & EXTRAINFO_DIRINFO) {
                const int trusted_ei =
                    router_digest_is_trusted_dir_type(node->identity, EXTRAINFO_DIRINFO);
                if (!router_supports_extrainfo(node->identity, trusted_ei))
                    continue;
            }
            // A guard candidate must be fit for the role and not already in use as a guard.
            if (for_guard && (node->using_as_guard || !node->is_possible_guard))
                continue;
            // Exclusion is tested before open fetches, so an excluded server that is also busy
            // counts as excluded and doesn't block further passes.
            if (pass.try_excluding &&
                routerset_contains_routerstatus(options->ExcludeNodes, rs, node->country)) {
                ++pass.n_excluded;
                continue;
            }
            if (already_fetching_at(rs->addr, &rs->ipv6_addr, rs->dir_port, no_serverdesc_fetching,
                                    no_microdesc_fetching)) {
                ++pass.n_busy;
                continue;
            }
            const bool is_trusted = router_digest_is_trusted_dir_type(node->identity, NO_DIRINFO);
            // A 503 answer received at time 1000 keeps the relay in this class until the clock
            // reaches 1000 + DIR_503_TIMEOUT.
            const bool is_overloaded = rs->last_dir_503_at + DIR_503_TIMEOUT > now;
            // A node is filed once, as a tunnel if its OR port may be used and as direct
            // otherwise. Where directory requests must be tunnelled, the direct branch is closed.
            // A node that fits neither is dropped without being counted.
            if ((flags & PDS_IGNORE_FIREWALL) || skip_or ||
                fascist_firewall_allows_node(node, FIREWALL_OR_CONNECTION, pass.try_ip_pref))
                c.file(node, true, is_trusted, is_overloaded);
            else if (!must_have_or &&
                     (skip_dir ||
                      fascist_firewall_allows_node(node, FIREWALL_DIR_CONNECTION,
                                                   pass.try_ip_pref)))
                c.file(node, false, is_trusted, is_overloaded);
        }
        // The first class with entries decides, even if the draw from it yields nothing. Trusted
        // relays come after the overloaded ones of the same kind, which keeps requests away from
        // authorities while another relay is available, and they are drawn without bandwidth
        // weights.
        if (smartlist_len(c.tunnel))
            result = node_sl_choose_by_bandwidth(c.tunnel, WEIGHT_FOR_DIR);
        else if (smartlist_len(c.overloaded_tunnel))
            result = node_sl_choose_by_bandwidth(c.overloaded_tunnel, WEIGHT_FOR_DIR);
        else if (smartlist_len(c.trusted_tunnel))
            result = static_cast<const node_t *>(smartlist_choose(c.trusted_tunnel));
        else if (smartlist_len(c.direct))
            result = node_sl_choose_by_bandwidth(c.direct, WEIGHT_FOR_DIR);
        else if (smartlist_len(c.overloaded_direct))
            result = node_sl_choose_by_bandwidth(c.overloaded_direct, WEIGHT_FOR_DIR);
        else
            result = static_cast<const node_t *>(smartlist_choose(c.trusted_direct));
    } while (!result && pass.retry(options));

    // Reports the final pass. A busy candidate prevents a retry, so its count is not reset before
    // it gets here.
    if (n_busy_out)
        *n_busy_out = pass.n_busy;
    const routerstatus_t *rs = result ? result->rs : nullptr;
    router_picked_poor_directory_log(rs);
    return rs;
}

/* A server of servers (dir_server_t) drawn by its weight, an authority's weight multiplied by
 * authority_weight; its fake_status, or null for an empty list. */
static const routerstatus_t *dirserver_choose_by_weight(const smartlist_t *servers,
                                                        double authority_weight)
{
    const int n = smartlist_len(servers);
    if (n < 1)
        return nullptr;
    auto *weights = static_cast<u64_dbl_t *>(mox_calloc((size_t)n, sizeof(u64_dbl_t)));
    for (int i = 0; i < n; ++i) {
        const auto *ds = smartlist_get_as<const dir_server_t>(servers, i);
        // An authority of weight 10 with authority_weight 0.1 gets 1.0; next to a fallback of
        // weight 10 it is drawn about once in eleven times.
        weights[i].dbl = ds->is_authority ? ds->weight * authority_weight : ds->weight;
    }
    // Converts the weights in place from dbl to integers, so it must run between filling the array
    // and the draw, and dbl must not be read afterwards.
    scale_array_elements_to_u64(weights, n);
    const int i = choose_array_element_by_weight(weights, n);
    mox_free(weights);
    // A negative index means that nothing was drawn. Otherwise the pointer leads into the server's
    // own record and is valid until clear_dir_servers.
    return i < 0 ? nullptr : &smartlist_get_as<dir_server_t>(servers, i)->fake_status;
}

/* One draw from a list of directory servers (see router_pick_trusteddirserver). */
static const routerstatus_t *router_pick_trusteddirserver_impl(const smartlist_t *sourcelist,
                                                               dirinfo_type_t type, int flags,
                                                               int *n_busy_out)
{
    // A list that was never created is treated like an empty one.
    if (!sourcelist)
        return nullptr;
    const or_options_t *options = get_options();
    const time_t now = approx_time();
    const int requireother = !(flags & PDS_MAY_PICK_SELF);
    const int no_serverdesc_fetching = flags & PDS_NO_EXISTING_SERVERDESC_FETCH;
    const int no_microdesc_fetching = flags & PDS_NO_EXISTING_MICRODESC_FETCH;
    const int must_have_or = directory_must_use_begindir(options);
    // The reduced rate applies to the fallback list, where authorities compete with other servers.
    // The trusted list holds authorities alone, so they keep their plain weights. The test
    // compares list pointers, not contents.
    const double auth_weight =
        sourcelist == fallback_dir_servers ? options->DirAuthorityFallbackRate : 1.0;
    const routerinfo_t *me = router_get_my_routerinfo();
    const routerstatus_t *result = nullptr;
    dir_pass_t pass;
    do {
        const int skip_or = router_skip_or_reachability(options, pass.try_ip_pref);
        const int skip_dir = router_skip_dir_reachability(options, pass.try_ip_pref);
        dir_candidates_t c;
        for (dir_server_t *d : smartlist_items<dir_server_t>(sourcelist)) {
            // The server must be marked running and share at least one bit with the requested
            // type.
            if (!d->is_running || !(type & d->type))
                continue;
            if (type & EXTRAINFO_DIRINFO) {
                const int trusted_ei = router_digest_is_trusted_dir_type(d->digest,
                                                                         EXTRAINFO_DIRINFO);
                if (!router_supports_extrainfo(d->digest, trusted_ei))
                    continue;
            }
            // Without a routerinfo of our own there is no self to avoid, and the digest comparison
            // is skipped.
            if (requireother && me && router_digest_is_me(d->digest))
                continue;
            // The fake status lets the exclusion set be matched even for a server that is absent
            // from the consensus.
            if (pass.try_excluding &&
                routerset_contains_routerstatus(options->ExcludeNodes, &d->fake_status, -1)) {
                ++pass.n_excluded;
                continue;
            }
            if (already_fetching_at(d->addr, &d->ipv6_addr, d->dir_port, no_serverdesc_fetching,
                                    no_microdesc_fetching)) {
                ++pass.n_busy;
                continue;
            }
            const bool is_overloaded = d->fake_status.last_dir_503_at + DIR_503_TIMEOUT > now;
            // Filed with the trusted flag off, even for authorities. The trusted classes therefore
            // stay empty in this picker, and authorities are held back through auth_weight
            // instead.
            if ((flags & PDS_IGNORE_FIREWALL) || skip_or ||
                fascist_firewall_allows_dir_server(d, FIREWALL_OR_CONNECTION, pass.try_ip_pref))
                c.file(d, true, false, is_overloaded);
            else if (!must_have_or &&
                     (skip_dir || fascist_firewall_allows_dir_server(d, FIREWALL_DIR_CONNECTION,
                                                                     pass.try_ip_pref)))
                c.file(d, false, false, is_overloaded);
        }
        // Four classes remain, tunnels before direct ones and less loaded before overloaded. An
        // empty last class gives null, which leads to the next pass.
        if (smartlist_len(c.tunnel))
            result = dirserver_choose_by_weight(c.tunnel, auth_weight);
        else if (smartlist_len(c.overloaded_tunnel))
            result = dirserver_choose_by_weight(c.overloaded_tunnel, auth_weight);
        else if (smartlist_len(c.direct))
            result = dirserver_choose_by_weight(c.direct, auth_weight);
        else
            result = dirserver_choose_by_weight(c.overloaded_direct, auth_weight);
    } while (!result && pass.retry(options));

    if (n_busy_out)
        *n_busy_out = pass.n_busy;
    router_picked_poor_directory_log(result);
    return result;
}

const routerstatus_t *router_pick_directory_server(dirinfo_type_t type, int flags)
{
    // Without a router list there is nothing to choose from, and the retry below is not attempted
    // either.
    if (!router_get_routerlist_if_exists())
        return nullptr;
    int busy = 0;
    const routerstatus_t *choice = router_pick_directory_server_impl(type, flags, &busy);
    // A failure is final unless the caller asked for a retry with PDS_RETRY_IF_NONE.
    if (choice || !(flags & PDS_RETRY_IF_NONE))
        return choice;
    /* Every candidate we skipped is already fetching from; asking them again would not help. */
    if (busy)
        return nullptr;
    log_info(LD_DIR, "No reachable router entries for dirservers. Trying them all again.");
    // The choice is made among nodes, but this reset reaches them too, because
    // mark_all_dirservers_up also sets is_running on the node with the same digest. Nodes that
    // aren't on the fallback list keep their state.
    mark_all_dirservers_up(fallback_dir_servers);
    // The second attempt is the last, so its busy count is not needed.
    return router_pick_directory_server_impl(type, flags, nullptr);
}

/* router_pick_trusteddirserver and router_pick_fallback_dirserver over their list. */
static const routerstatus_t *router_pick_dirserver_generic(smartlist_t *sourcelist,
                                                           dirinfo_type_t type, int flags)
{
    int busy = 0;
    const routerstatus_t *choice = router_pick_trusteddirserver_impl(sourcelist, type, flags, &busy);
    if (choice || !(flags & PDS_RETRY_IF_NONE))
        return choice;
    if (busy)
        return nullptr;
    log_info(LD_DIR, "No dirservers are reachable. Trying them all again.");
    // Only the servers of the list being drawn from are reset, unlike
    // router_pick_directory_server, which uses the fallback list.
    mark_all_dirservers_up(sourcelist);
    return router_pick_trusteddirserver_impl(sourcelist, type, flags, nullptr);
}

const routerstatus_t *router_pick_trusteddirserver(dirinfo_type_t type, int flags)
{
    return router_pick_dirserver_generic(trusted_dir_servers, type, flags);
}

// Authorities can be returned here as well, with their weight multiplied by
// DirAuthorityFallbackRate.
const routerstatus_t *router_pick_fallback_dirserver(dirinfo_type_t type, int flags)
{
    return router_pick_dirserver_generic(fallback_dir_servers, type, flags);
}

int router_supports_extrainfo(const char *identity_digest, int is_authority)
{
    const node_t *node = node_get_by_id(identity_digest);
    // The relay's own full descriptor has to say that it caches extra-info. A node without one,
    // such as a relay known just by its microdescriptor, falls through to the authority test.
    if (node && node->ri && node->ri->caches_extra_info)
        return 1;
    return is_authority ? 1 : 0;
}
