/*
 * Resolves host names and reverse names for exit streams, sharing one lookup among the streams
 * that wait for the same name. dns_resolve handles literals, then tries the cache; a miss inserts
 * a pending entry and launches libevent queries, whose evdns_callback feeds dns_found_answer until
 * none is in flight. Waiting streams then get a RESOLVED cell or go on to connect, and a copy of
 * the entry stays cached for a time based on its TTLs. The table finds entries by lower-case name
 * while the expiry heap keeps them, so an entry taken out of the table is freed later through the
 * heap.
 */
#define DNS_PRIVATE
#include "or/stream/dns.h"

#include <event2/dns.h>
#include <event2/util.h>

#include <arpa/inet.h>
#include <climits>
#include <cstddef>
#include <cstring>

#include "common/address.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap_reply.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_exit.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/reasons.h"

static const dns_hooks_t *dns_hooks = nullptr;

void dns_set_hooks(const dns_hooks_t *hooks)
{
    // The pointer is kept, not a copy, so the struct must outlive its use here. Null brings back
    // the default of each hook.
    dns_hooks = hooks;
}

void dns_mark_descriptor_dirty(const char *reason)
{
    if (dns_hooks && dns_hooks->mark_my_descriptor_dirty)
        dns_hooks->mark_my_descriptor_dirty(reason);
}

static int my_exit_policy_is_reject_star(void)
{
    // Without a hook the policy counts as not refusing everything, so lookups go ahead.
    return dns_hooks && dns_hooks->router_my_exit_policy_is_reject_star
               ? dns_hooks->router_my_exit_policy_is_reject_star()
               : 0;
}

static int compare_to_my_exit_policy(const mox_addr_t *addr, uint16_t port)
{
    // 0 means accepted. Without a hook both address families therefore count as accepted, and
    // choose_ipv6_of_both falls back on the stream's preference.
    return dns_hooks && dns_hooks->router_compare_to_my_exit_policy
               ? dns_hooks->router_compare_to_my_exit_policy(addr, port)
               : 0;
}

/* ---- The cache ---- */

static unsigned cached_resolve_hash(const cached_resolve_t *a)
{
    // Hash and equality look at the address alone. A search key on the stack thus needs no other
    // field filled in, and a find may return a different entry of the same name, which is why
    // callers that mean one particular entry compare pointers.
    return (unsigned)siphash24g(a->address, strnlen(a->address, MAX_ADDRESSLEN));
}

static int cached_resolves_eq(const cached_resolve_t *a, const cached_resolve_t *b)
{
    return !strncmp(a->address, b->address, MAX_ADDRESSLEN);
}

using cache_map =
    ht_table<cached_resolve_t, &cached_resolve_t::node, cached_resolve_hash, cached_resolves_eq>;

static cache_map cache_root;
static bool cache_ready = false;
/* Every entry that was ever in the table, earliest expiry first; the owner of record. */
static smartlist_t *cached_resolve_pqueue = nullptr;

static int compare_cached_resolves_by_expiry_(const cached_resolve_t *a, const cached_resolve_t *b)
{
    if (a->expire < b->expire)
        return -1;
    return a->expire == b->expire ? 0 : 1;
}
#define RESOLVE_CMP smartlist_item_cmp<cached_resolve_t, compare_cached_resolves_by_expiry_>
// The heap functions keep each entry's position at this offset inside the entry, so an entry can
// sit in only one such heap.
#define RESOLVE_IDX offsetof(cached_resolve_t, minheap_idx)

static void init_cache_map(void)
{
    // Lets lookups and inserts come before dns_init, and lets a second dns_init keep the entries
    // already there.
    if (!cache_ready) {
        cache_root.init();
        cache_ready = true;
    }
}

cached_resolve_t *dns_get_cache_entry(const cached_resolve_t *query)
{
    init_cache_map();
    return cache_root.find(query);
}

void dns_insert_cache_entry(cached_resolve_t *entry)
{
    init_cache_map();
    cache_root.insert(entry);
}

int dns_cache_size_for_testing(void)
{
    return cache_ready ? (int)cache_root.size() : 0;
}

int dns_heap_size_for_testing(void)
{
    return cached_resolve_pqueue ? smartlist_len(cached_resolve_pqueue) : 0;
}

/* Takes resolve out of the table when the table holds this very entry. When it holds another
 * entry or none, the two structures disagree: that is logged and the table is left alone, so
 * that the caller may drop resolve without touching an entry the heap still owns. */
static void remove_from_table(cached_resolve_t *resolve, const char *what)
{
    init_cache_map();
    cached_resolve_t *found = cache_root.find(resolve);
    if (found == resolve) {
        (void)cache_root.remove(resolve);
        return;
    }
    log_err(LD_BUG, "The %s resolve we purged didn't match any in the cache. Tried to purge %s "
            "(%p); instead got %s (%p).", what, resolve->address, (void *)resolve,
            found ? found->address : "NULL", (void *)found);
}

static void set_expiry(cached_resolve_t *resolve, time_t expires)
{
    // An entry is queued once. The heap is ordered by expire, so a change to it while the entry is
    // queued would break the order.
    mox_assert(resolve && resolve->expire == 0);
    if (!cached_resolve_pqueue)
        cached_resolve_pqueue = smartlist_new();
    resolve->expire = expires;
    smartlist_pqueue_add(cached_resolve_pqueue, RESOLVE_CMP, RESOLVE_IDX, resolve);
}

// Frees the waiting records only; the streams they point to are neither told nor freed.
static void free_pending_list(cached_resolve_t *resolve)
{
    while (pending_connection_t *pend = resolve->pending_connections) {
        resolve->pending_connections = pend->next;
        mox_free(pend);
    }
}

static void cached_resolve_free(cached_resolve_t *r)
{
    if (!r)
        return;
    free_pending_list(r);
    // The status tells whether result_ptr was given a host name or an error code; only a
    // successful reverse lookup owns a string.
    if (r->res_status_hostname == RES_STATUS_DONE_OK)
        mox_free(r->result_ptr.hostname);
    // The entry no longer carries the CACHED_RESOLVE_MAGIC that assert_resolve_ok demands.
    r->magic = 0xFF00FF00u;
    mox_free(r);
}

/* A stream that failed while it waited: told why, taken off its circuit and freed. */
static void fail_waiting_stream(edge_connection_t *conn, uint8_t reason)
{
    // The state changes even for a stream already marked for close, whose freeing is left to the
    // closing code. For the others the END goes out before the detach, since it travels on the
    // circuit that the detach takes away.
    conn->state = EXIT_CONN_STATE_RESOLVEFAILED;
    if (conn->marked_for_close)
        return;
    (void)connection_edge_end(conn, reason);
    if (conn->on_circuit)
        circuit_detach_stream(conn->on_circuit, conn);
    connection_free(conn);
}

// Works through the heap from the earliest expiry and stops at the first entry still in the
// future; one that expires exactly now goes too. Popping makes this function the entry's owner
// until cached_resolve_free. A pending entry fails its waiters with TIMEOUT, while a DONE entry
// has normally left the table earlier and only needs freeing.
void purge_expired_resolves(time_t now)
{
    if (!cached_resolve_pqueue)
        return;
    while (smartlist_len(cached_resolve_pqueue)) {
        cached_resolve_t *resolve = smartlist_get_as<cached_resolve_t>(cached_resolve_pqueue, 0);
        if (resolve->expire > now)
            break;
        (void)smartlist_pqueue_pop(cached_resolve_pqueue, RESOLVE_CMP, RESOLVE_IDX);
        if (resolve->state == CACHE_STATE_PENDING) {
            log_debug(LD_EXIT, "Expiring a dns resolve %s that's still pending. Forgot to cull "
                      "it? DNS resolve didn't tell us about the timeout?",
                      escaped_safe_str(resolve->address));
            if (resolve->pending_connections)
                log_debug(LD_EXIT, "Closing pending connections on timed-out DNS resolve!");
            while (pending_connection_t *pend = resolve->pending_connections) {
                // Unlinked first, so that the list no longer names a stream that is about to be
                // freed.
                resolve->pending_connections = pend->next;
                mox_assert(!SOCKET_OK(pend->conn->s));
                fail_waiting_stream(pend->conn, END_STREAM_REASON_TIMEOUT);
                mox_free(pend);
            }
            remove_from_table(resolve, "expired");
        } else if (resolve->state == CACHE_STATE_CACHED) {
            log_debug(LD_EXIT, "Forgetting old cached resolve (address %s, expires %lu)",
                      escaped_safe_str(resolve->address), (unsigned long)resolve->expire);
            if (resolve->pending_connections)
                log_warn(LD_BUG, "A cached resolve of %s had waiting streams.",
                         escaped_safe_str(resolve->address));
            remove_from_table(resolve, "expired");
        } else {
            if (resolve->pending_connections)
                log_warn(LD_BUG, "A finished resolve of %s had waiting streams.",
                         escaped_safe_str(resolve->address));
            // The table may rightly hold another entry of this name, such as the cached copy of
            // this one. Only the same pointer means that table and heap disagree.
            if (dns_get_cache_entry(resolve) == resolve) {
                log_warn(LD_BUG, "A finished resolve of %s was still in the cache.",
                         escaped_safe_str(resolve->address));
                (void)cache_root.remove(resolve);
            }
        }
        cached_resolve_free(resolve);
    }
}

// Bounds the TTL sent in answers, while dns_get_expiry_ttl bounds the time an answer stays in the
// cache. A TTL of 0 becomes MIN_DNS_TTL.
uint32_t dns_clip_ttl(uint32_t ttl)
{
    if (ttl < MIN_DNS_TTL)
        return MIN_DNS_TTL;
    return ttl > MAX_DNS_TTL ? MAX_DNS_TTL : ttl;
}

uint32_t dns_get_expiry_ttl(uint32_t ttl)
{
    if (ttl < MIN_DNS_ENTRY_AGE)
        return MIN_DNS_ENTRY_AGE;
    return ttl > MAX_DNS_ENTRY_AGE ? MAX_DNS_ENTRY_AGE : ttl;
}

/* ---- Answers on the circuit ---- */

static size_t put_answer(char *buf, uint8_t type, const void *value, uint8_t len, uint32_t ttl)
{
    // An answer is one byte of type, one of length, the value, then the TTL in network order. IPv4
    // takes 1 + 1 + 4 + 4 = 10 bytes and IPv6 22. The caller must have len + 6 bytes free at buf.
    buf[0] = (char)type;
    buf[1] = (char)len;
    memcpy(buf + 2, value, len);
    const uint32_t nttl = htonl(ttl);
    memcpy(buf + 2 + len, &nttl, 4);
    return (size_t)len + 6;
}

void send_resolved_cell(edge_connection_t *conn, uint8_t answer_type,
                        const cached_resolve_t *resolve)
{
    static const char error_text[] = "Error resolving hostname";
    // Both address answers together take 10 + 22 = 32 bytes and the error text 24 + 6 = 30, so
    // either fits.
    char buf[64];
    size_t len = 0;
    const uint32_t ttl = dns_clip_ttl(conn->address_ttl);
    if (answer_type == RESOLVED_TYPE_AUTO) {
        if (resolve && resolve->res_status_ipv4 == RES_STATUS_DONE_OK) {
            // IPv4 results are kept in host order and must be converted; IPv6 results are kept as
            // bytes in wire order and go out unchanged.
            const uint32_t a = htonl(resolve->result_ipv4.addr_ipv4);
            len += put_answer(buf + len, RESOLVED_TYPE_IPV4, &a, 4, ttl);
        }
        if (resolve && resolve->res_status_ipv6 == RES_STATUS_DONE_OK)
            len += put_answer(buf + len, RESOLVED_TYPE_IPV6, resolve->result_ipv6.addr_ipv6, 16,
                              ttl);
        // With no usable address AUTO turns into an error, which the assert below accepts. An
        // explicit type other than the two errors would trip that assert.
        if (!len)
            answer_type = RESOLVED_TYPE_ERROR;
    }
    if (!len) {
        mox_assert(answer_type == RESOLVED_TYPE_ERROR ||
                   answer_type == RESOLVED_TYPE_ERROR_TRANSIENT);
        len = put_answer(buf, answer_type, error_text, sizeof(error_text) - 1, ttl);
    }
    (void)connection_edge_send_command(conn, RELAY_COMMAND_RESOLVED, buf, len);
}

void send_resolved_hostname_cell(edge_connection_t *conn, const char *hostname)
{
    const size_t namelen = strlen(hostname);
    /* The answer's length is one byte: a longer name cannot be carried, and a cut one would be
     * a wrong answer. */
    if (namelen > 255) {
        send_resolved_cell(conn, RESOLVED_TYPE_ERROR, nullptr);
        return;
    }
    // Room for the longest name the length byte can express plus the 6 bytes that put_answer adds.
    char buf[255 + 6];
    const size_t len =
        put_answer(buf, RESOLVED_TYPE_HOSTNAME, hostname, (uint8_t)namelen,
                   dns_clip_ttl(conn->address_ttl));
    (void)connection_edge_send_command(conn, RELAY_COMMAND_RESOLVED, buf, len);
}

/* ---- Choosing the answer for a stream ---- */

static int evdns_err_is_transient(int err)
{
    // These failures may end differently on another try. Other codes, such as a name that does not
    // exist, count as final; this is what separates -2 from -1.
    return err == DNS_ERR_SERVERFAILED || err == DNS_ERR_TRUNCATED || err == DNS_ERR_TIMEOUT;
}

/* The family a stream gets when both answers are there. */
static bool choose_ipv6_of_both(const edge_connection_t *exitconn, const cached_resolve_t *r,
                                bool prefer_ipv6)
{
    // send_resolved_cell gives a RESOLVE both addresses anyway. The choice here only sets the
    // stream's own address and TTL, so the IPv4 TTL goes out with both answers.
    if (exitconn->purpose == EXIT_PURPOSE_RESOLVE)
        return false;
    mox_addr_t a4, a6;
    mox_addr_from_ipv4h(&a4, r->result_ipv4.addr_ipv4);
    mox_addr_from_ipv6_bytes(&a6, r->result_ipv6.addr_ipv6);
    const bool ok4 = compare_to_my_exit_policy(&a4, exitconn->port) == 0;
    const bool ok6 = compare_to_my_exit_policy(&a6, exitconn->port) == 0;
    // When the exit policy lets just one family through, that one wins over the preference: IPv4
    // refused and IPv6 accepted gives true. The preference decides only when both fare alike.
    if (ok4 != ok6)
        return ok6;
    return prefer_ipv6;
}

// Gives 1 when the answer was found, -1 for a final failure and -2 for one that may pass. The TTL
// is set on failure too, because error answers also carry one. A host name is handed out as a copy
// that the caller frees.
int set_exitconn_info_from_resolve(edge_connection_t *exitconn, const cached_resolve_t *resolve,
                                   char **hostname_out)
{
    mox_assert(exitconn && resolve);
    if (exitconn->is_reverse_dns_lookup) {
        exitconn->address_ttl = resolve->ttl_hostname;
        if (resolve->res_status_hostname != RES_STATUS_DONE_OK)
            return -1;
        if (hostname_out)
            *hostname_out = mox_strdup(resolve->result_ptr.hostname);
        return 1;
    }
    bool ipv4_ok = true, ipv6_ok = true, prefer_ipv6 = false;
    // BEGIN flags bind only a CONNECT. The IPv4 flag is a refusal and the IPv6 flag a permission,
    // so a stream with no flags set accepts IPv4 alone.
    if (exitconn->purpose == EXIT_PURPOSE_CONNECT) {
        ipv4_ok = !(exitconn->begincell_flags & BEGIN_FLAG_IPV4_NOT_OK);
        ipv6_ok = exitconn->begincell_flags & BEGIN_FLAG_IPV6_OK;
        prefer_ipv6 = exitconn->begincell_flags & BEGIN_FLAG_IPV6_PREFERRED;
    }
    const bool have4 = ipv4_ok && resolve->res_status_ipv4 == RES_STATUS_DONE_OK;
    const bool have6 = ipv6_ok && resolve->res_status_ipv6 == RES_STATUS_DONE_OK &&
                       get_options()->IPv6Exit;
    bool use6;
    if (have4 && have6)
        use6 = choose_ipv6_of_both(exitconn, resolve, prefer_ipv6);
    else if (have4 || have6)
        use6 = have6;
    else
        use6 = prefer_ipv6;
    const unsigned status = use6 ? resolve->res_status_ipv6 : resolve->res_status_ipv4;
    exitconn->address_ttl = use6 ? resolve->ttl_ipv6 : resolve->ttl_ipv4;
    if (status == RES_STATUS_DONE_OK) {
        if (use6)
            mox_addr_from_ipv6_bytes(&exitconn->addr, resolve->result_ipv6.addr_ipv6);
        else
            mox_addr_from_ipv4h(&exitconn->addr, resolve->result_ipv4.addr_ipv4);
        return 1;
    }
    const int err = use6 ? resolve->result_ipv6.err_ipv6 : resolve->result_ipv4.err_ipv4;
    return evdns_err_is_transient(err) ? -2 : -1;
}

/* ---- Launching lookups ---- */

int launch_one_resolve(const char *address, uint8_t query_type, const mox_addr_t *ptr_address)
{
    struct evdns_base *base = dns_config_get_base();
    if (!base)
        return -1;
    // Without ServerDNSSearchDomains the name is asked for exactly as given, with none of the
    // host's search suffixes tried.
    const int options = get_options()->ServerDNSSearchDomains ? 0 : DNS_QUERY_NO_SEARCH;
    const size_t addr_len = strlen(address);
    // This buffer is all the callback has to identify the query: one byte of query type, then the
    // name with its terminator, so "a.example" takes 9 + 2 = 11 bytes. evdns_callback frees it, or
    // the code below does when no request was made.
    char *arg = static_cast<char *>(mox_malloc(addr_len + 2));
    arg[0] = (char)query_type;
    memcpy(arg + 1, address, addr_len + 1);
    struct evdns_request *req = nullptr;
    switch (query_type) {
    case DNS_QTYPE_A:
        req = evdns_base_resolve_ipv4(base, address, options, evdns_callback, arg);
        break;
    case DNS_QTYPE_AAAA:
        req = evdns_base_resolve_ipv6(base, address, options, evdns_callback, arg);
        dns_note_ipv6_request();
        break;
    case DNS_QTYPE_PTR:
        // The query is built from the parsed address, while the name in arg stays the key under
        // which the answer finds its cache entry.
        if (mox_addr_family(ptr_address) == AF_INET) {
            struct in_addr in;
            in.s_addr = htonl(mox_addr_to_ipv4h(ptr_address));
            req = evdns_base_resolve_reverse(base, &in, DNS_QUERY_NO_SEARCH, evdns_callback, arg);
        } else if (mox_addr_family(ptr_address) == AF_INET6) {
            struct in6_addr in6;
            memcpy(&in6, mox_addr_to_in6_addr8(ptr_address), 16);
            req = evdns_base_resolve_reverse_ipv6(base, &in6, DNS_QUERY_NO_SEARCH,
                                                  evdns_callback, arg);
        } else {
            log_warn(LD_BUG, "Called with PTR query and unexpected address family");
        }
        break;
    default:
        log_warn(LD_BUG, "Called with unexpectd query type %d", (int)query_type);
        break;
    }
    // The unsupported types and families logged above end here too, with req still null.
    if (!req) {
        mox_free(arg);
        return -1;
    }
    return 0;
}

/* 0 when the lookups of a new pending entry are on their way, -1 otherwise. */
static int launch_resolve(cached_resolve_t *resolve)
{
    const or_options_t *options = get_options();
    // A failure at this point leaves the new entry pending in the table with its stream waiting;
    // dns_resolve cleans up through dns_cancel_pending_resolve.
    if (options->DisableNetwork)
        return -1;
    if (!dns_config_nameservers_configured()) {
        log_warn(LD_EXIT, "(Harmless.) Nameservers not configured, but resolve launched.  "
                 "Configuring.");
        if (configure_nameservers(1) < 0)
            return -1;
    }
    mox_assert(dns_config_get_base());
    mox_addr_t a;
    // 0 means an ordinary name and 1 a well-formed reverse name. check_reverse_name has already
    // turned malformed ones away, hence the BUG below.
    const int r = mox_addr_parse_PTR_name(&a, resolve->address, AF_UNSPEC, 0);
    int res = -1;
    if (r == 0) {
        log_info(LD_EXIT, "Launching eventdns request for %s", escaped_safe_str(resolve->address));
        // Each status is set before its query is launched, because cached_resolve_add_answer drops
        // an answer whose status is not INFLIGHT.
        resolve->res_status_ipv4 = RES_STATUS_INFLIGHT;
        if (options->IPv6Exit)
            resolve->res_status_ipv6 = RES_STATUS_INFLIGHT;
        if (launch_one_resolve(resolve->address, DNS_QTYPE_A, nullptr) < 0) {
            resolve->res_status_ipv4 = RES_STATUS_NONE;
        } else if (options->IPv6Exit &&
                   launch_one_resolve(resolve->address, DNS_QTYPE_AAAA, nullptr) < 0) {
            // The A query is already out, yet the launch as a whole is reported as failed. The
            // caller then takes the entry out of the table, so the A answer no longer reaches it.
            resolve->res_status_ipv6 = RES_STATUS_NONE;
        } else {
            res = 0;
        }
    } else if (r == 1) {
        log_info(LD_EXIT, "Launching eventdns reverse request for %s",
                 escaped_safe_str(resolve->address));
        resolve->res_status_hostname = RES_STATUS_INFLIGHT;
        if (launch_one_resolve(resolve->address, DNS_QTYPE_PTR, &a) < 0)
            resolve->res_status_hostname = RES_STATUS_NONE;
        else
            res = 0;
    } else {
        log_warn(LD_BUG, "Somehow a malformed in-addr.arpa address reached here.");
    }
    if (res < 0)
        log_fn(options->ProtocolWarnings ? LOG_WARN : LOG_INFO, LD_EXIT,
               "eventdns rejected address %s.", escaped_safe_str(resolve->address));
    return res;
}

/* ---- Deciding a resolve ---- */

/* Step 7: a reverse-lookup name. 0 to go on, -1 to fail. */
static int check_reverse_name(edge_connection_t *exitconn, int is_resolve)
{
    mox_addr_t addr;
    const int r = mox_addr_parse_PTR_name(&addr, exitconn->address, AF_UNSPEC, 0);
    if (r == 0) {
        exitconn->is_reverse_dns_lookup = 0;
        return 0;
    }
    if (r < 0) {
        log_info(LD_PROTOCOL, "Bad .in-addr.arpa address \"%s\"; sending error.",
                 escaped_safe_str(exitconn->address));
        return -1;
    }
    // Reverse names of internal addresses are refused for a RESOLVE as well, so clients cannot ask
    // this relay's resolver about its local network.
    if (mox_addr_is_internal(&addr, 0))
        return -1;
    // A reverse name leads to a host name, not to an address that a CONNECT could use.
    if (!is_resolve) {
        log_info(LD_PROTOCOL, "Attempt to connect to a .in-addr.arpa address \"%s\"; sending "
                 "error.", escaped_safe_str(exitconn->address));
        return -1;
    }
    // Makes set_exitconn_info_from_resolve read the reverse result instead of the address results.
    exitconn->is_reverse_dns_lookup = 1;
    return 0;
}

/* Step 8, an entry in the table: 0 waiting, 1/-1/-2 answered; 3 when the entry must be
 * treated as absent. */
static int use_table_entry(edge_connection_t *exitconn, cached_resolve_t *resolve, time_t now,
                           char **hostname_out, int *made_connection_pending_out,
                           cached_resolve_t **resolve_out)
{
    assert_resolve_ok(resolve);
    // dns_resolve_impl has just purged with this same now, so an entry found here should expire
    // later than that.
    if (resolve->expire <= now)
        log_warn(LD_BUG, "An expired resolve of %s outlived the purge.",
                 escaped_safe_str(resolve->address));
    switch (resolve->state) {
    case CACHE_STATE_PENDING: {
        pending_connection_t *pend =
            static_cast<pending_connection_t *>(mox_malloc_zero(sizeof(pending_connection_t)));
        // The stream joins the lookup already in flight instead of starting another. It goes to
        // the front, so the list runs from the newest waiter to the oldest.
        pend->conn = exitconn;
        pend->next = resolve->pending_connections;
        resolve->pending_connections = pend;
        *made_connection_pending_out = 1;
        log_debug(LD_EXIT, "Connection (fd %d) waiting for pending DNS resolve of %s",
                  (int)exitconn->s, escaped_safe_str(exitconn->address));
        return 0;
    }
    case CACHE_STATE_CACHED:
        log_debug(LD_EXIT, "Connection (fd %d) found cached answer for %s", (int)exitconn->s,
                  escaped_safe_str(exitconn->address));
        *resolve_out = resolve;
        // Failures are cached like successes: until the entry expires, a failed lookup gives -1 or
        // -2 again without a new query.
        return set_exitconn_info_from_resolve(exitconn, resolve, hostname_out);
    default:
        /* The heap still owns the entry and frees it in its time. */
        log_warn(LD_BUG, "Found a 'DONE' dns resolve still in the cache.");
        (void)cache_root.remove(resolve);
        return 3;
    }
}

int dns_resolve_impl(edge_connection_t *exitconn, int is_resolve, or_circuit_t *oncirc,
                     char **hostname_out, int *made_connection_pending_out,
                     cached_resolve_t **resolve_out)
{
    mox_assert(exitconn && !SOCKET_OK(exitconn->s) && oncirc);
    const time_t now = approx_time();
    *made_connection_pending_out = 0;
    // A literal needs no lookup: the address goes straight into the stream with the longest cache
    // age as its TTL. resolve_out stays untouched, which is how dns_resolve later tells a literal
    // from a cached answer.
    if (mox_addr_parse(&exitconn->addr, exitconn->address) >= 0) {
        exitconn->address_ttl = MAX_DNS_ENTRY_AGE;
        return 1;
    }
    // A relay that lets nothing out does not look up names either. Literals have already returned
    // above.
    if (my_exit_policy_is_reject_star())
        return -1;
    if (address_is_invalid_destination(exitconn->address, 0)) {
        log_fn(get_options()->ProtocolWarnings ? LOG_WARN : LOG_INFO, LD_EXIT,
               "Rejecting invalid destination address %s", escaped_safe_str(exitconn->address));
        return -1;
    }
    // Must come before the table lookup, or an expired answer could still be served.
    purge_expired_resolves(now);
    // Hash and comparison respect case, so without this "Example.COM" and "example.com" would get
    // separate entries, and assert_resolve_ok would stop at the first.
    mox_strlower(exitconn->address);
    if (check_reverse_name(exitconn, is_resolve) < 0)
        return -1;

    init_cache_map();
    cached_resolve_t search;
    strlcpy(search.address, exitconn->address, sizeof(search.address));
    if (cached_resolve_t *resolve = cache_root.find(&search)) {
        const int r = use_table_entry(exitconn, resolve, now, hostname_out,
                                      made_connection_pending_out, resolve_out);
        if (r != 3)
            return r;
    }
    cached_resolve_t *resolve =
        static_cast<cached_resolve_t *>(mox_malloc_zero(sizeof(cached_resolve_t)));
    resolve->magic = CACHED_RESOLVE_MAGIC;
    resolve->state = CACHE_STATE_PENDING;
    resolve->minheap_idx = -1;
    strlcpy(resolve->address, exitconn->address, sizeof(resolve->address));
    pending_connection_t *pend =
        static_cast<pending_connection_t *>(mox_malloc_zero(sizeof(pending_connection_t)));
    // The stream becomes a waiter before the launch. If the launch fails, the pending flag tells
    // dns_resolve that the cancellation deals with this stream.
    pend->conn = exitconn;
    resolve->pending_connections = pend;
    *made_connection_pending_out = 1;
    cache_root.insert(resolve);
    // This expiry only limits the wait for an answer. How long the answer itself is kept is
    // decided later, in make_pending_resolve_cached.
    set_expiry(resolve, now + RESOLVE_MAX_TIMEOUT);
    log_debug(LD_EXIT, "Launching %s.", escaped_safe_str(exitconn->address));
    return launch_resolve(resolve);
}

/* A RESOLVE for an address literal is answered with the literal itself. */
static void send_literal_answer(edge_connection_t *exitconn)
{
    // The literal is dressed up as a cache entry so that send_resolved_cell can build the answer.
    // It never enters the table or heap, and zeroing leaves the other family without a result.
    cached_resolve_t literal;
    memset(&literal, 0, sizeof(literal));
    if (mox_addr_family(&exitconn->addr) == AF_INET) {
        literal.result_ipv4.addr_ipv4 = mox_addr_to_ipv4h(&exitconn->addr);
        literal.res_status_ipv4 = RES_STATUS_DONE_OK;
    } else if (mox_addr_family(&exitconn->addr) == AF_INET6) {
        memcpy(literal.result_ipv6.addr_ipv6, mox_addr_to_in6_addr8(&exitconn->addr), 16);
        literal.res_status_ipv6 = RES_STATUS_DONE_OK;
    }
    send_resolved_cell(exitconn, RESOLVED_TYPE_AUTO, &literal);
}

// Settles where the stream goes: one ready to connect joins n_streams, a waiting one joins
// resolving_streams, and an answered RESOLVE is left on neither list. After a negative return the
// stream has normally been freed, so a caller must treat it as gone.
int dns_resolve(edge_connection_t *exitconn)
{
    mox_assert(exitconn && exitconn->on_circuit && !CIRCUIT_IS_ORIGIN(exitconn->on_circuit));
    or_circuit_t *oncirc = TO_OR_CIRCUIT(exitconn->on_circuit);
    const int is_resolve = exitconn->purpose == EXIT_PURPOSE_RESOLVE;
    char *hostname = nullptr;
    cached_resolve_t *resolve = nullptr;
    int made_pending = 0;
    const int r =
        dns_resolve_impl(exitconn, is_resolve, oncirc, &hostname, &made_pending, &resolve);
    switch (r) {
    case 1:
        if (is_resolve) {
            // A host name comes from a reverse lookup and a resolve from the cache; with neither,
            // the request was for a literal.
            if (hostname)
                send_resolved_hostname_cell(exitconn, hostname);
            else if (resolve)
                send_resolved_cell(exitconn, RESOLVED_TYPE_AUTO, resolve);
            else
                send_literal_answer(exitconn);
            // The answer needed the circuit, so the link is cut only after sending it.
            exitconn->on_circuit = nullptr;
        } else {
            exitconn->next_stream = oncirc->n_streams;
            oncirc->n_streams = exitconn;
        }
        break;
    case 0:
        exitconn->state = EXIT_CONN_STATE_RESOLVING;
        exitconn->next_stream = oncirc->resolving_streams;
        oncirc->resolving_streams = exitconn;
        break;
    case -1:
    case -2: {
        if (is_resolve)
            send_resolved_cell(exitconn,
                               r == -1 ? RESOLVED_TYPE_ERROR : RESOLVED_TYPE_ERROR_TRANSIENT,
                               nullptr);
        // The stream is not on either circuit list yet, so clearing the link keeps the
        // cancellation from trying to detach it. The RESOLVED cell above had to go first, since it
        // needs the circuit.
        exitconn->on_circuit = nullptr;
        /* The cancellation may free the stream; keep the name. */
        char address[MAX_ADDRESSLEN];
        strlcpy(address, exitconn->address, sizeof(address));
        dns_cancel_pending_resolve(address);
        // A stream that was put on a waiting list has been dealt with by the cancellation and may
        // be freed. Testing made_pending first keeps this line from reading it.
        if (!made_pending && !exitconn->marked_for_close)
            connection_free(exitconn);
        break;
    }
    default:
        mox_assert(0);
    }
    mox_free(hostname);
    return r;
}

/* ---- Answers from the library ---- */

void evdns_callback(int result, char type, int count, int ttl, void *addresses, void *arg)
{
    char *arg_ = static_cast<char *>(arg);
    // The query type is taken from the buffer because the library's own type can be zero, as the
    // comparison further down allows for.
    const uint8_t orig_query_type = (uint8_t)arg_[0];
    const char *string_address = arg_ + 1;
    mox_addr_t addr;
    mox_addr_make_unspec(&addr);
    const char *hostname = nullptr;
    if (type == DNS_IPv6_AAAA)
        dns_note_ipv6_reply(result);
    if (result == DNS_ERR_NONE) {
        if (type == DNS_IPv4_A && count) {
            // Only the first address of an answer is kept, here and for IPv6.
            mox_addr_from_ipv4n(&addr, static_cast<uint32_t *>(addresses)[0]);
        } else if (type == DNS_IPv6_AAAA && count) {
            mox_addr_from_in6(&addr, static_cast<struct in6_addr *>(addresses));
        } else if (type == DNS_PTR && count) {
            hostname = static_cast<char **>(addresses)[0];
            log_debug(LD_EXIT, "eventdns said that %s resolves to %s",
                      safe_str(string_address), escaped_safe_str(hostname));
        } else if (count) {
            log_warn(LD_EXIT, "eventdns returned only non-IPv4 answers for %s.",
                     escaped_safe_str(string_address));
        } else {
            log_warn(LD_BUG, "eventdns returned no addresses or error for %s!",
                     escaped_safe_str(string_address));
        }
        if (mox_addr_family(&addr) != AF_UNSPEC) {
            const char *answer = fmt_addr(&addr);
            // A resolver that invents addresses for missing names is treated as if it had reported
            // the name missing: the address is dropped, and NOTEXIST makes this a final failure
            // rather than one worth retrying.
            if (answer_is_wildcarded(answer)) {
                log_debug(LD_EXIT, "eventdns said that %s resolves to ISP-hijacked address %s; "
                          "treating as a failure.", escaped_safe_str(string_address), answer);
                mox_addr_make_unspec(&addr);
                result = DNS_ERR_NOTEXIST;
                if (is_test_address(string_address))
                    add_wildcarded_test_address(string_address);
            } else {
                log_debug(LD_EXIT, "eventdns said that %s resolves to %s",
                          escaped_safe_str(string_address), answer);
            }
        }
    }
    if (orig_query_type && type && orig_query_type != (uint8_t)type)
        log_warn(LD_BUG, "Weird; orig_query_type == %d but type == %d", (int)orig_query_type,
                 (int)type);
    // A shutdown is no answer about the name, so the entry stays pending until
    // purge_expired_resolves times it out. The buffer is freed either way. A negative TTL counts
    // as 0.
    if (result != DNS_ERR_SHUTDOWN)
        dns_found_answer(string_address, orig_query_type, result, &addr, hostname,
                         ttl < 0 ? 0 : (uint32_t)ttl);
    mox_free(arg_);
}

// Files the result of one query under its own type. Only a query in flight takes an answer, so a
// duplicate can neither overwrite a result nor leak the host name already stored.
static void cached_resolve_add_answer(cached_resolve_t *resolve, uint8_t query_type,
                                      int dns_answer, const mox_addr_t *addr,
                                      const char *hostname, uint32_t ttl)
{
    if (query_type == DNS_QTYPE_PTR) {
        if (resolve->res_status_hostname != RES_STATUS_INFLIGHT)
            return;
        if (dns_answer == DNS_ERR_NONE && hostname) {
            resolve->result_ptr.hostname = mox_strdup(hostname);
            resolve->res_status_hostname = RES_STATUS_DONE_OK;
        } else {
            resolve->result_ptr.err_hostname = dns_answer;
            resolve->res_status_hostname = RES_STATUS_DONE_ERR;
        }
        resolve->ttl_hostname = ttl;
    } else if (query_type == DNS_QTYPE_A) {
        if (resolve->res_status_ipv4 != RES_STATUS_INFLIGHT)
            return;
        if (dns_answer == DNS_ERR_NONE && mox_addr_family(addr) == AF_INET) {
            resolve->result_ipv4.addr_ipv4 = mox_addr_to_ipv4h(addr);
            resolve->res_status_ipv4 = RES_STATUS_DONE_OK;
        } else {
            // A reported success without an IPv4 address ends here too, with DNS_ERR_NONE as its
            // code. evdns_err_is_transient does not list that code, so the stream gets a final
            // failure. The IPv6 branch works the same way.
            resolve->result_ipv4.err_ipv4 = dns_answer;
            resolve->res_status_ipv4 = RES_STATUS_DONE_ERR;
        }
        resolve->ttl_ipv4 = ttl;
    } else if (query_type == DNS_QTYPE_AAAA) {
        if (resolve->res_status_ipv6 != RES_STATUS_INFLIGHT)
            return;
        if (dns_answer == DNS_ERR_NONE && mox_addr_family(addr) == AF_INET6) {
            memcpy(resolve->result_ipv6.addr_ipv6, mox_addr_to_in6_addr8(addr), 16);
            resolve->res_status_ipv6 = RES_STATUS_DONE_OK;
        } else {
            resolve->result_ipv6.err_ipv6 = dns_answer;
            resolve->res_status_ipv6 = RES_STATUS_DONE_ERR;
        }
        resolve->ttl_ipv6 = ttl;
    }
}

// A query that was never launched is not INFLIGHT and holds nothing up: with IPv6Exit off, the A
// answer alone completes the entry.
static bool cached_resolve_have_all_answers(const cached_resolve_t *r)
{
    return r->res_status_ipv4 != RES_STATUS_INFLIGHT &&
           r->res_status_ipv6 != RES_STATUS_INFLIGHT &&
           r->res_status_hostname != RES_STATUS_INFLIGHT;
}

/* One waiting stream learns the answer of its entry. */
static void inform_one(edge_connection_t *conn, cached_resolve_t *resolve)
{
    // Closing and freeing belong to whoever marked the stream. It only leaves the RESOLVING state
    // here, as its waiting record is already unlinked.
    if (conn->marked_for_close) {
        conn->state = EXIT_CONN_STATE_RESOLVEFAILED;
        return;
    }
    char *hostname = nullptr;
    const int r = set_exitconn_info_from_resolve(conn, resolve, &hostname);
    const bool is_resolve = conn->purpose == EXIT_PURPOSE_RESOLVE;
    circuit_t *circ = conn->on_circuit;
    if (r < 0) {
        conn->state = EXIT_CONN_STATE_RESOLVEFAILED;
        if (is_resolve)
            send_resolved_cell(conn, r == -1 ? RESOLVED_TYPE_ERROR : RESOLVED_TYPE_ERROR_TRANSIENT,
                               nullptr);
        else
            (void)connection_edge_end(conn, END_STREAM_REASON_RESOLVEFAILED);
        // Done after the answer or END above, which still needs the circuit, and before the free,
        // so that the circuit's lists keep no dangling pointer.
        if (circ)
            circuit_detach_stream(circ, conn);
        connection_free(conn);
    } else if (!is_resolve) {
        mox_assert(circ && !CIRCUIT_IS_ORIGIN(circ));
        conn->state = EXIT_CONN_STATE_CONNECTING;
        or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
        // Moves the stream from the resolving streams to n_streams. on_circuit is set again
        // afterwards, because the detach takes the stream off its circuit.
        circuit_detach_stream(circ, conn);
        conn->next_stream = orcirc->n_streams;
        conn->on_circuit = circ;
        orcirc->n_streams = conn;
        // This may free the stream, when the exit policy refuses the address or the connect fails
        // at once, so conn is not used after it.
        connection_exit_connect(conn);
    } else {
        // The lookup succeeded despite the name of this state; it only takes the stream out of
        // RESOLVING before it is freed.
        conn->state = EXIT_CONN_STATE_RESOLVEFAILED;
        if (conn->is_reverse_dns_lookup && hostname)
            send_resolved_hostname_cell(conn, hostname);
        else
            send_resolved_cell(conn, RESOLVED_TYPE_AUTO, resolve);
        mox_assert(circ);
        circuit_detach_stream(circ, conn);
        connection_free(conn);
    }
    mox_free(hostname);
}

/* Every stream that waited for the entry learns its answer, first waiter first. */
static void inform_pending_connections(cached_resolve_t *resolve)
{
    while (pending_connection_t *pend = resolve->pending_connections) {
        // Taken off the list before the stream is informed, since inform_one may free it.
        resolve->pending_connections = pend->next;
        inform_one(pend->conn, resolve);
        mox_free(pend);
    }
}

// Replaces the answered entry by a cached copy. The original is still queued in the heap under its
// waiting limit, and its expire must not change there, so it stays behind as DONE until that time
// comes and the purge frees it.
static void make_pending_resolve_cached(cached_resolve_t *resolve)
{
    resolve->state = CACHE_STATE_DONE;
    cached_resolve_t *removed = cache_root.remove(resolve);
    if (removed != resolve)
        log_err(LD_BUG, "The pending resolve we found wasn't removable from the cache. Tried to "
                "purge %s (%p); instead got %s (%p).", resolve->address, (void *)resolve,
                removed ? removed->address : "NULL", (void *)removed);
    cached_resolve_t *copy =
        static_cast<cached_resolve_t *>(mox_malloc(sizeof(cached_resolve_t)));
    memcpy(copy, resolve, sizeof(*copy));
    // The byte copy also took over what belongs to the original alone. The waiters, the expiry,
    // which set_expiry requires to be 0, and the heap position are reset before the copy is
    // queued.
    copy->pending_connections = nullptr;
    copy->expire = 0;
    copy->minheap_idx = -1;
    copy->state = CACHE_STATE_CACHED;
    // Each entry frees its own host name, so a shared string would be freed twice.
    if (resolve->res_status_hostname == RES_STATUS_DONE_OK)
        copy->result_ptr.hostname = mox_strdup(resolve->result_ptr.hostname);
    cache_root.insert(copy);
    // The shortest TTL among the finished queries counts: 7200 for A and 600 for AAAA give 600,
    // which dns_get_expiry_ttl then keeps within its limits. With no finished query the huge start
    // value is cut to the maximum age.
    uint32_t ttl = UINT32_MAX;
    if (copy->res_status_ipv4 >= RES_STATUS_DONE_OK && copy->ttl_ipv4 < ttl)
        ttl = copy->ttl_ipv4;
    if (copy->res_status_ipv6 >= RES_STATUS_DONE_OK && copy->ttl_ipv6 < ttl)
        ttl = copy->ttl_ipv6;
    if (copy->res_status_hostname >= RES_STATUS_DONE_OK && copy->ttl_hostname < ttl)
        ttl = copy->ttl_hostname;
    set_expiry(copy, approx_time() + dns_get_expiry_ttl(ttl));
}

void dns_found_answer(const char *address, uint8_t query_type, int dns_answer,
                      const mox_addr_t *addr, const char *hostname, uint32_t ttl)
{
    cached_resolve_t search;
    strlcpy(search.address, address, sizeof(search.address));
    cached_resolve_t *resolve = dns_get_cache_entry(&search);
    // Normal for a late answer whose entry has expired or been cancelled in the meantime.
    if (!resolve) {
        if (!is_test_address(address))
            log_info(LD_EXIT, "Resolved unasked address %s; ignoring.", escaped_safe_str(address));
        return;
    }
    assert_resolve_ok(resolve);
    if (resolve->state != CACHE_STATE_PENDING) {
        if (!is_test_address(address))
            log_notice(LD_EXIT, "Resolved %s which was already resolved; ignoring",
                       escaped_safe_str(address));
        mox_assert(resolve->pending_connections == nullptr);
        return;
    }
    cached_resolve_add_answer(resolve, query_type, dns_answer, addr, hostname, ttl);
    // With A and AAAA both asked, the first answer is only stored and the second sets off the
    // delivery. Should one never come, the waiters are released by the expiry instead.
    if (!cached_resolve_have_all_answers(resolve))
        return;
    // The waiters are served while the entry is still pending, the only state in which
    // assert_resolve_ok allows any. The cached copy starts without waiters.
    inform_pending_connections(resolve);
    make_pending_resolve_cached(resolve);
}

/* ---- Cancelling and removing waiters ---- */

void dns_cancel_pending_resolve(const char *address)
{
    cached_resolve_t search;
    strlcpy(search.address, address, sizeof(search.address));
    cached_resolve_t *resolve = dns_get_cache_entry(&search);
    if (!resolve)
        return;
    if (resolve->state != CACHE_STATE_PENDING) {
        if (resolve->pending_connections)
            log_warn(LD_BUG, "Address %s is not pending but has pending connections!",
                     escaped_safe_str(address));
        return;
    }
    if (!resolve->pending_connections) {
        log_warn(LD_BUG, "Address %s is pending but has no pending connections!",
                 escaped_safe_str(address));
        return;
    }
    log_debug(LD_EXIT, "Failing all connections waiting on DNS resolve of %s",
              escaped_safe_str(address));
    // Every waiter on the name fails, not just the stream whose launch went wrong. One marked for
    // close is detached too, but gets no END and is left for its closer to free.
    while (pending_connection_t *pend = resolve->pending_connections) {
        resolve->pending_connections = pend->next;
        edge_connection_t *conn = pend->conn;
        conn->state = EXIT_CONN_STATE_RESOLVEFAILED;
        mox_assert(!SOCKET_OK(conn->s));
        if (!conn->marked_for_close)
            (void)connection_edge_end(conn, END_STREAM_REASON_RESOLVEFAILED);
        if (conn->on_circuit)
            circuit_detach_stream(conn->on_circuit, conn);
        if (!conn->marked_for_close)
            connection_free(conn);
        mox_free(pend);
    }
    remove_from_table(resolve, "cancelled");
    // The heap still points to the entry, so it cannot be freed here. DONE tells
    // purge_expired_resolves and dns_free_all that it is to be found only through the heap.
    resolve->state = CACHE_STATE_DONE;
}

// Takes one stream off the waiting list of its name, for a stream that goes away before the
// answer. The entry and its queries carry on: even with no waiter left, the answer is cached for
// the next stream that asks.
void connection_dns_remove(edge_connection_t *conn)
{
    mox_assert(conn->type == CONN_TYPE_EXIT && conn->state == EXIT_CONN_STATE_RESOLVING);
    cached_resolve_t search;
    strlcpy(search.address, conn->address, sizeof(search.address));
    cached_resolve_t *resolve = dns_get_cache_entry(&search);
    if (!resolve) {
        log_notice(LD_BUG, "Address %s is not pending. Dropping.", escaped_safe_str(conn->address));
        return;
    }
    if (!resolve->pending_connections) {
        log_warn(LD_BUG, "Address %s has no waiting streams to drop.",
                 escaped_safe_str(conn->address));
        return;
    }
    // p addresses the link that leads to each record, so removing the head and removing a later
    // record are the same assignment.
    for (pending_connection_t **p = &resolve->pending_connections; *p; p = &(*p)->next) {
        if ((*p)->conn != conn)
            continue;
        pending_connection_t *victim = *p;
        *p = victim->next;
        if (p == &resolve->pending_connections)
            log_debug(LD_EXIT, "First connection (fd %d) no longer waiting for resolve of %s",
                      (int)conn->s, escaped_safe_str(conn->address));
        else
            log_debug(LD_EXIT, "Connection (fd %d) no longer waiting for resolve of %s",
                      (int)conn->s, escaped_safe_str(conn->address));
        mox_free(victim);
        return;
    }
    log_warn(LD_BUG, "Connection (fd %d) was not waiting for a resolve of %s, but we tried to "
             "remove it.", (int)conn->s, escaped_safe_str(conn->address));
}

/* ---- Set-up, checks and freeing ---- */

int dns_init(void)
{
    // Comes before the server check, so a process that is not a relay gets an empty cache but no
    // resolver.
    init_cache_map();
    evdns_set_random_bytes_fn(dns_randfn_);
    if (!server_mode(get_options()))
        return 0;
    /* A repeated set-up keeps the cache, whose table and heap agree, and starts the library
     * afresh. */
    dns_config_recreate_base();
    return configure_nameservers(1);
}

void dump_dns_mem_usage(int severity)
{
    const int n = dns_cache_size_for_testing();
    const size_t buckets = cache_ready ? cache_root.hth_table_length : 0;
    // An estimate of the table alone: host name strings, waiting records and DONE entries still
    // queued in the heap are not counted.
    const size_t bytes = (size_t)n * sizeof(cached_resolve_t) + buckets * sizeof(void *) +
                         sizeof(cache_root);
    mox_log(severity, LD_MM, "Our DNS cache has %d entries.", n);
    mox_log(severity, LD_MM, "Our DNS cache size is approximately %u bytes.", (unsigned)bytes);
}

void assert_resolve_ok(const cached_resolve_t *resolve)
{
    mox_assert(resolve);
    mox_assert(resolve->magic == CACHED_RESOLVE_MAGIC);
    mox_assert(strlen(resolve->address) < MAX_ADDRESSLEN);
    // Names are lower-cased before they are inserted; an upper-case letter would hide the entry
    // from the lower-cased keys used to search.
    for (const char *c = resolve->address; *c; ++c)
        mox_assert(!(*c >= 'A' && *c <= 'Z'));
    if (resolve->state != CACHE_STATE_PENDING)
        mox_assert(!resolve->pending_connections);
}

void assert_connection_edge_not_dns_pending(edge_connection_t *conn)
{
    if (!cache_ready || !conn->address)
        return;
    cached_resolve_t search;
    // The stream's address may not have passed through dns_resolve_impl, so a copy is lower-cased
    // for the search and the stream itself is left unchanged.
    strlcpy(search.address, conn->address, sizeof(search.address));
    mox_strlower(search.address);
    const cached_resolve_t *resolve = cache_root.find(&search);
    if (!resolve)
        return;
    for (const pending_connection_t *p = resolve->pending_connections; p; p = p->next)
        mox_assert(p->conn != conn);
}

void assert_all_pending_dns_resolves_ok(void)
{
    if (!cache_ready)
        return;
    for (cached_resolve_t **it = cache_root.start(); it; it = cache_root.next(it)) {
        assert_resolve_ok(*it);
        for (const pending_connection_t *p = (*it)->pending_connections; p; p = p->next) {
            // A stream that waits for its address has no socket yet, and so must not be in the
            // main loop's connection array either.
            mox_assert(!SOCKET_OK(p->conn->s));
            mox_assert(!connection_in_array(p->conn));
        }
    }
}

// DONE entries are reached through the heap, pending and cached ones through the table. Those last
// two kinds sit in both, so freeing everything from both sides would free them twice. Waiting
// streams are not freed here, only their records.
void dns_free_all(void)
{
    if (cached_resolve_pqueue) {
        SMARTLIST_FOREACH(cached_resolve_pqueue, cached_resolve_t *, r, {
            if (r->state == CACHE_STATE_DONE)
                cached_resolve_free(r);
        });
    }
    if (cache_ready) {
        for (cached_resolve_t **it = cache_root.start(); it;) {
            cached_resolve_t *r = *it;
            // Steps on before the free, because the link to the next entry lies inside the entry
            // itself.
            it = cache_root.next_rmv(it);
            cached_resolve_free(r);
        }
        cache_root.clear();
        // cache_ready stays true, so init_cache_map would not set the table up again; it has to be
        // made usable here.
        cache_root.init();
    }
    smartlist_free(cached_resolve_pqueue);
    cached_resolve_pqueue = nullptr;
    dns_config_free_all();
}
