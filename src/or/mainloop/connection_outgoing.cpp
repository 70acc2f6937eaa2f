/* Outgoing connections, the choice of an outgoing proxy, and look-ups and reports over the
 * connection array. */
#define CONNECTION_OUTGOING_PRIVATE
#include "or/mainloop/connection_outgoing.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/address.h"
#include "common/compat_socket.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/roles.h"
#include "or/config/transports.h"
#include "or/control/control_events.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_listener.h"
#include "or/mainloop/main_loop.h"
#include "or/config/config_services.h"
#include "or/config/reachable_addr.h"
#include "or/or.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/edge_connection_st.h"

/* ---- Outgoing connections ---- */

/* The local addresses our outgoing connections were seen to use, and the interface addresses
 * they were compared against; see client_check_address_changed. */
static smartlist_t *outgoing_addrs = nullptr;
// One remembered interface address per family, null until a look-up succeeds. They are kept apart
// because a host can change its IPv4 address while its IPv6 address stays the same.
static mox_addr_t *last_interface_ipv4 = nullptr;
static mox_addr_t *last_interface_ipv6 = nullptr;

// The list owns its addresses, so they are freed before the list. Setting the pointer to null lets
// a later client_check_address_changed start with a new list, and makes the count read 0.
void connection_free_outgoing_address_state(void)
{
    if (outgoing_addrs) {
        SMARTLIST_FOREACH(outgoing_addrs, mox_addr_t *, a, mox_free_(a));
        smartlist_free(outgoing_addrs);
        outgoing_addrs = nullptr;
    }
    mox_free(last_interface_ipv4);
    mox_free(last_interface_ipv6);
}

// When set, this replaces the real interface look-up, so that a test can pretend the address
// changed. Null means the system is asked.
static get_interface_address_fn_t interface_address_fn = nullptr;

void connection_set_interface_address_fn_for_testing(get_interface_address_fn_t fn)
{
    interface_address_fn = fn;
}

static int connection_get_interface_address(sa_family_t family, mox_addr_t *out)
{
    if (interface_address_fn)
        return interface_address_fn(family, out);
    return get_interface_address6(LOG_INFO, family, out);
}

// Decides whether our address changed by combining two sources: the local address of sock, which
// is cheap to read, and the interface address, which is looked up when that local address is new.
// An unfamiliar local address alone proves nothing, since a host may have several; the interface
// address must differ from the remembered one too.
void client_check_address_changed(mox_socket_t sock)
{
    struct sockaddr_storage ss;
    socklen_t len = (socklen_t)sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    if (mox_getsockname(sock, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) {
        const int e = mox_socket_errno(sock);
        log_warn(LD_NET, "getsockname() to check for address change failed: %s",
                 mox_socket_strerror(e));
        return;
    }
    mox_addr_t out_addr;
    if (mox_addr_from_sockaddr(&out_addr, reinterpret_cast<struct sockaddr *>(&ss), nullptr) < 0)
        return;
    const sa_family_t family = mox_addr_family(&out_addr);
    // Points at the slot for this family, so the code below can read and replace the right one
    // without branching again. Families other than IPv4 and IPv6 are ignored.
    mox_addr_t **last_iface;
    if (family == AF_INET)
        last_iface = &last_interface_ipv4;
    else if (family == AF_INET6)
        last_iface = &last_interface_ipv6;
    else
        return;

    if (!outgoing_addrs)
        outgoing_addrs = smartlist_new();

    // The first check for a family has nothing to compare with, so it stores the current interface
    // address as the baseline. If the look-up fails the slot stays null, and a later call tries
    // again.
    if (!*last_iface) {
        mox_addr_t learned;
        if (connection_get_interface_address(family, &learned) < 0)
            return;
        log_info(LD_NET, "Learned interface address %s", fmt_addr(&learned));
        *last_iface = static_cast<mox_addr_t *>(mox_memdup(&learned, sizeof(learned)));
    }

    // The return leaves the whole function, not just the loop. A local address seen before ends
    // the check here, which spares most repeated calls the second interface look-up.
    SMARTLIST_FOREACH(outgoing_addrs, const mox_addr_t *, seen, {
        if (mox_addr_eq(seen, &out_addr))
            return;
    });

    mox_addr_t iface_addr;
    if (connection_get_interface_address(family, &iface_addr) < 0)
        return;
    mox_addr_t *copy = static_cast<mox_addr_t *>(mox_memdup(&out_addr, sizeof(out_addr)));
    // Say the remembered interface address is A and a socket shows the new local address X. If the
    // interface still reports A, X is just another address of ours and joins the list. If it now
    // reports B, the address has changed. The copy ends up owned by the list in both cases.
    if (mox_addr_eq(&iface_addr, *last_iface)) {
        smartlist_add(outgoing_addrs, copy);
        return;
    }

    log_notice(LD_NET, "Our IP address has changed.  Rotating keys...");
    // The new baseline is stored before anyone is told, so the next check compares against B and
    // does not report the same change again. The seen addresses of both families are dropped, and
    // the list starts over with the current one.
    mox_addr_copy(*last_iface, &iface_addr);
    SMARTLIST_FOREACH(outgoing_addrs, mox_addr_t *, a, mox_free_(a));
    smartlist_clear(outgoing_addrs);
    smartlist_add(outgoing_addrs, copy);
    reset_last_resolved_addr();
    ip_address_changed(1);
}

int connection_outgoing_addrs_count_for_testing(void)
{
    return outgoing_addrs ? smartlist_len(outgoing_addrs) : 0;
}

void connection_check_address_changed_for_testing(mox_socket_t sock)
{
    client_check_address_changed(sock);
}

/* The client-only diagnostics of connection_connect: they change nothing, they only make a
 * connection that breaks the address-family options visible. */
static void connection_connect_log_client_use_ip_version(const connection_t *conn)
{
    // Servers are skipped, as are connections that are neither OR nor Dir. An OR connection is
    // judged by its real_addr, a directory connection by its addr.
    const or_options_t *options = get_options();
    if (server_mode(options))
        return;
    if (conn->type != CONN_TYPE_OR && conn->type != CONN_TYPE_DIR)
        return;
    const mox_addr_t *real_addr =
        conn->type == CONN_TYPE_OR ? &CONST_TO_OR_CONN(conn)->real_addr : &conn->addr;
    const sa_family_t family = mox_addr_family(real_addr);
    const int must_ipv4 = !fascist_firewall_use_ipv6(options);
    const int must_ipv6 = options->ClientUseIPv4 == 0;
    const char *kind = conn->type == CONN_TYPE_OR ? "OR" : "Dir";

    // The option named in the message follows ClientUseIPv4. With ClientUseIPv4 1 and IPv6 not in
    // use, an IPv6 address is reported as violating ClientUseIPv6 0; with ClientUseIPv4 0, an IPv4
    // address is reported as violating ClientUseIPv4 0.
    if ((family == AF_INET6 && must_ipv4) || (family == AF_INET && must_ipv6)) {
        static int logged_backtrace = 0;
        log_info(LD_BUG, "Outgoing %s connection to %s violated ClientUseIPv%s 0.", kind,
                 fmt_addr(real_addr), options->ClientUseIPv4 ? "6" : "4");
        // The backtrace is logged once per process, for the first violation; later ones get just
        // the message.
        if (!logged_backtrace) {
            log_backtrace(LOG_INFO, LD_BUG, "Address came from");
            logged_backtrace = 1;
        }
    }

    // With bridges in use and the preference left at -1, there is no fixed family to hold an OR
    // connection to, so the preference check is skipped.
    if (conn->type == CONN_TYPE_OR && options->UseBridges && options->ClientPreferIPv6ORPort == -1)
        return;
    const int prefer_ipv6 = conn->type == CONN_TYPE_OR
                                ? fascist_firewall_prefer_ipv6_orport(options)
                                : fascist_firewall_prefer_ipv6_dirport(options);
    const sa_family_t wanted = prefer_ipv6 ? AF_INET6 : AF_INET;
    if (family != wanted) {
        log_info(LD_NET,
                 "Outgoing connection to %s doesn't satisfy ClientPreferIPv6%sPort %d, with "
                 "ClientUseIPv4 %d, and fascist_firewall_use_ipv6 %d (ClientUseIPv6 %d and "
                 "UseBridges %d).",
                 fmt_addr(real_addr), kind,
                 conn->type == CONN_TYPE_OR ? options->ClientPreferIPv6ORPort
                                            : options->ClientPreferIPv6DirPort,
                 options->ClientUseIPv4, fascist_firewall_use_ipv6(options), options->ClientUseIPv6,
                 options->UseBridges);
    }
}

const mox_addr_t *connection_choose_bind_address(const or_options_t *options,
                                                 const mox_addr_t *dest)
{
    /* A loopback destination cannot be reached from an outside address. */
    if (mox_addr_is_loopback(dest))
        return nullptr;
    // The destination's family picks the option, since a socket cannot be bound to an address of
    // the other family. An AF_UNSPEC option means none was configured. The result points into
    // options, so it must not be used after they are freed.
    const mox_addr_t *ext = mox_addr_family(dest) == AF_INET6 ? &options->OutboundBindAddressIPv6_
                                                              : &options->OutboundBindAddressIPv4_;
    return mox_addr_family(ext) == AF_UNSPEC ? nullptr : ext;
}

// Turns off Nagle's algorithm, so small writes go out without waiting for earlier data to be
// acknowledged. Local sockets have no TCP layer and are left alone. It serves both accepted and
// outgoing connections, and a failure is only logged because the connection works without it.
void connection_socket_set_nodelay(mox_socket_t s, int family)
{
    if (family != AF_INET && family != AF_INET6)
        return;
    const int one = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, (socklen_t)sizeof(one)) < 0)
        log_info(LD_NET, "Could not set TCP_NODELAY on socket %d: %s", (int)s,
                 mox_socket_strerror(errno));
}

// Returns 1 when the connection is established at once, 0 when it is still in progress, and -1 on
// failure with the reason in *socket_error. The address string is used for the log alone; the
// socket goes to addr and port.
int connection_connect(connection_t *conn, const char *address, const mox_addr_t *addr,
                       uint16_t port, int *socket_error)
{
    mox_assert(conn);
    mox_assert(socket_error);
    *socket_error = 0;
    const or_options_t *options = get_options();

    connection_connect_log_client_use_ip_version(conn);

    struct sockaddr_storage bind_ss;
    // Doubles as the flag for binding: it stays 0 when no outbound address applies or when the
    // conversion fails, and the kernel then picks the source address.
    socklen_t bind_len = 0;
    const mox_addr_t *ext = connection_choose_bind_address(options, addr);
    if (ext) {
        {
            memset(&bind_ss, 0, sizeof(bind_ss));
            // Port 0 fixes the source address but leaves the choice of source port to the kernel,
            // so many connections can share one outbound address.
            bind_len = mox_addr_to_sockaddr(ext, 0, reinterpret_cast<struct sockaddr *>(&bind_ss),
                                            (socklen_t)sizeof(bind_ss));
            if (bind_len == 0)
                log_warn(LD_CONFIG,
                         "Error converting OutboundBindAddress %s into sockaddr. "
                         "Ignoring.",
                         fmt_and_decorate_addr(ext));
        }
    }

    struct sockaddr_storage dest_ss;
    memset(&dest_ss, 0, sizeof(dest_ss));
    const socklen_t dest_len = mox_addr_to_sockaddr(
        addr, port, reinterpret_cast<struct sockaddr *>(&dest_ss), (socklen_t)sizeof(dest_ss));
    // The caller must pass an address that converts to a socket address; an unspecified one stops
    // the program here.
    mox_assert(dest_len > 0);
    log_debug(LD_NET, "Connecting to %s:%u.", escaped_safe_str_client(address), port);

    // Tested before a socket is opened, so there is nothing to close. The caller sees ENETUNREACH,
    // as if the network were down, and the warning appears at most once in 1800 seconds, that is,
    // every half hour.
    if (options->DisableNetwork) {
        static ratelim_t disablenet_violated = RATELIM_INIT(1800);
        *socket_error = ENETUNREACH;
        log_fn_ratelim(&disablenet_violated, LOG_WARN, LD_BUG,
                       "Tried to open a socket with DisableNetwork set.");
        return -1;
    }

    const int family = dest_ss.ss_family;
    const mox_socket_t s = mox_open_socket_nonblocking(family, SOCK_STREAM, IPPROTO_TCP);
    if (!SOCKET_OK(s)) {
        *socket_error = errno;
        if (ERRNO_IS_RESOURCE_LIMIT(*socket_error))
            warn_too_many_conns();
        else
            log_warn(LD_NET, "Error creating network socket: %s",
                     mox_socket_strerror(*socket_error));
        return -1;
    }

    if (bind_len > 0 && bind(s, reinterpret_cast<struct sockaddr *>(&bind_ss), bind_len) < 0) {
        *socket_error = errno;
        log_warn(LD_NET, "Error binding network socket: %s", mox_socket_strerror(*socket_error));
        (void)mox_close_socket(s);
        return -1;
    }

    // Done before connecting because TCP agrees on window scaling in the opening handshake; a
    // receive buffer size set later could not change that.
    if (options->ConstrainedSockets)
        set_constrained_socket_buffers(s, (int)options->ConstrainedSockSize);
    connection_socket_set_nodelay(s, family);

    int inprogress = 0;
    if (mox_connect_socket(s, reinterpret_cast<struct sockaddr *>(&dest_ss), dest_len) < 0) {
        const int e = errno;
        // On a non-blocking socket, a connect that has merely begun also returns an error. Errors
        // of that kind, and EINVAL, count as pending; any other closes the socket and is passed to
        // the caller.
        if (!ERRNO_IS_CONN_EINPROGRESS(e) && e != EINVAL) {
            *socket_error = e;
            log_info(LD_NET, "connect() to socket failed: %s", mox_socket_strerror(e));
            (void)mox_close_socket(s);
            return -1;
        }
        inprogress = 1;
    }

    if (inprogress)
        log_debug(LD_NET, "Connection to socket %s (sock %d).", "in progress", (int)s);
    else
        log_info(LD_NET, "Connection to socket %s (sock %d).", "established", (int)s);

    // From here the socket belongs to conn, which is why the path below does not close s itself.
    // That failure comes with no system error to pass on, so ENOBUFS is reported.
    conn->s = s;
    if (connection_add_connecting(conn) < 0) {
        *socket_error = ENOBUFS;
        return -1;
    }
    /* A pending connect is finished by the write handler, so its write event must be waited
     * for; registering does not add it. */
    if (inprogress)
        connection_start_writing(conn);
    return inprogress ? 0 : 1;
}

// Reports the configured kind of proxy without looking at a particular connection. With both
// ClientTransportPlugin and HTTPSProxy set it says PROXY_PLUGGABLE, while get_proxy_addrport says
// PROXY_CONNECT for a bridge that has no transport. The order of the tests is the order of
// precedence, and both functions must agree on it.
int get_proxy_type(void)
{
    const or_options_t *options = get_options();
    if (options->ClientTransportPlugin)
        return PROXY_PLUGGABLE;
    if (options->HTTPSProxy)
        return PROXY_CONNECT;
    if (options->Socks4Proxy)
        return PROXY_SOCKS4;
    if (options->Socks5Proxy)
        return PROXY_SOCKS5;
    return PROXY_TYPE_NONE;
}

static outgoing_bridge_transport_fn bridge_transport_fn = nullptr;

void connection_outgoing_set_bridge_transport_fn(outgoing_bridge_transport_fn fn)
{
    bridge_transport_fn = fn;
}

static int bridge_transport(const mox_addr_t *addr, uint16_t port, const transport_t **transport)
{
    // With no look-up function installed, the answer is success with a null transport, so
    // get_proxy_addrport falls through to the ordinary proxy options.
    if (!bridge_transport_fn) {
        *transport = nullptr;
        return 0;
    }
    return bridge_transport_fn(addr, port, transport);
}

int get_proxy_addrport(mox_addr_t *addr, uint16_t *port, int *proxy_type, const connection_t *conn)
{
    const or_options_t *options = get_options();
    // The outputs get neutral values first, so they are defined on each return, -1 included. A
    // result of 0 with PROXY_TYPE_NONE is a success and means a direct connection.
    mox_addr_make_unspec(addr);
    *port = 0;
    *proxy_type = PROXY_TYPE_NONE;

    if (options->ClientTransportPlugin) {
        const transport_t *transport = nullptr;
        if (bridge_transport(&conn->addr, conn->port, &transport) < 0)
            return -1;
        if (transport) {
            mox_addr_copy(addr, &transport->addr);
            *port = transport->port;
            *proxy_type = transport->socks_version;
            return 0;
        }
        /* No transport for this bridge: the ordinary proxy options still apply. */
    }

    if (options->HTTPSProxy) {
        mox_addr_copy(addr, &options->HTTPSProxyAddr);
        *port = options->HTTPSProxyPort;
        *proxy_type = PROXY_CONNECT;
    } else if (options->Socks4Proxy) {
        mox_addr_copy(addr, &options->Socks4ProxyAddr);
        *port = options->Socks4ProxyPort;
        *proxy_type = PROXY_SOCKS4;
    } else if (options->Socks5Proxy) {
        mox_addr_copy(addr, &options->Socks5ProxyAddr);
        *port = options->Socks5ProxyPort;
        *proxy_type = PROXY_SOCKS5;
    }
    return 0;
}

/* The proxy's name in the failed-proxy warning. */
static const char *proxy_type_to_string(int proxy_type)
{
    // A proxy type without a case here stops the program, so a new type needs its name added.
    switch (proxy_type) {
    case PROXY_CONNECT:
        return "HTTP";
    case PROXY_SOCKS4:
        return "SOCKS4";
    case PROXY_SOCKS5:
        return "SOCKS5";
    case PROXY_PLUGGABLE:
        return "pluggable transports SOCKS";
    case PROXY_TYPE_NONE:
        return "NULL";
    default:
        mox_assert(0);
        return nullptr;
    }
}

void log_failed_proxy_connection(connection_t *conn)
{
    mox_addr_t proxy_addr;
    uint16_t proxy_port;
    int proxy_type;
    // The proxy is worked out again from the current options and not remembered from the time of
    // connecting. If the look-up fails there is no proxy to name, and nothing is logged.
    if (get_proxy_addrport(&proxy_addr, &proxy_port, &proxy_type, conn) != 0)
        return;
    log_warn(LD_NET,
             "The connection to the %s proxy server at %s just failed. Make sure that the "
             "proxy server is up and running.",
             proxy_type_to_string(proxy_type), fmt_addrport(&proxy_addr, proxy_port));
}

/* ---- Look-ups and reports ---- */

connection_t *connection_get_by_global_id(uint64_t id)
{
    // Like the look-ups below, this walks the array in order and returns the first match, skipping
    // connections marked for close, so a caller never gets one that is on its way out. The pointer
    // is borrowed; null means no match.
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array()))
        if (conn->global_identifier == id && !conn->marked_for_close)
            return conn;
    return nullptr;
}

connection_t *connection_get_by_type(int type)
{
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array()))
        if (conn->type == type && !conn->marked_for_close)
            return conn;
    return nullptr;
}

connection_t *connection_get_by_type_state(int type, int state)
{
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array()))
        if (conn->type == type && conn->state == state && !conn->marked_for_close)
            return conn;
    return nullptr;
}

connection_t *connection_get_by_type_addr_port_purpose(int type, const mox_addr_t *addr,
                                                       uint16_t port, int purpose)
{
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array()))
        if (conn->type == type && mox_addr_eq(&conn->addr, addr) && conn->port == port &&
            (int)conn->purpose == purpose && !conn->marked_for_close)
            return conn;
    return nullptr;
}

/* The onion-service data a directory connection or a stream carries, or null. */
static const rend_data_t *connection_rend_data(const connection_t *conn)
{
    // The else branch treats the connection as an edge connection, so callers must pass a
    // directory connection or a stream. The assertion in connection_get_by_type_state_rendquery
    // sees to that.
    if (conn->type == CONN_TYPE_DIR)
        return CONST_TO_DIR_CONN(conn)->rend_data;
    return CONST_TO_EDGE_CONN(conn)->rend_data;
}

connection_t *connection_get_by_type_state_rendquery(int type, int state, const char *rendquery)
{
    mox_assert(type == CONN_TYPE_DIR || type == CONN_TYPE_AP || type == CONN_TYPE_EXIT);
    mox_assert(rendquery);
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array())) {
        // A state of 0 matches any state: type CONN_TYPE_AP with state 0 considers each unmarked
        // client stream, while a non-zero state narrows the search to streams in exactly that
        // state.
        if (conn->type != type || conn->marked_for_close || (state && conn->state != state))
            continue;
        const rend_data_t *rd = connection_rend_data(conn);
        /* Service ids compare without regard to case. */
        if (rd && !strcasecmp(rendquery, rd->onion_address))
            return conn;
    }
    return nullptr;
}

// The caller owns the returned list and must free it, but not the connections in it; without
// matches the list is empty and not null. Whether the state matters is a separate flag, so here a
// state of 0 can be searched for like any other, unlike in the look-up above.
static smartlist_t *dir_list_matching(int purpose, const char *resource, bool any_state, int state)
{
    smartlist_t *out = smartlist_new();
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array())) {
        if (conn->type != CONN_TYPE_DIR || conn->marked_for_close ||
            (int)conn->purpose != purpose || (!any_state && conn->state != state))
            continue;
        if (!strcmp_opt(resource, CONST_TO_DIR_CONN(conn)->requested_resource))
            smartlist_add(out, conn);
    }
    return out;
}

smartlist_t *connection_dir_list_by_purpose_and_resource(int purpose, const char *resource)
{
    return dir_list_matching(purpose, resource, true, 0);
}

smartlist_t *connection_dir_list_by_purpose_resource_and_state(int purpose, const char *resource,
                                                               int state)
{
    return dir_list_matching(purpose, resource, false, state);
}

// Answers yes or no, so it stops at the first OR connection that is neither this_conn nor marked
// for close.
int any_other_active_or_conns(const or_connection_t *this_conn)
{
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array())) {
        if (conn->type != CONN_TYPE_OR || conn->marked_for_close || conn == TO_CONN(this_conn))
            continue;
        log_debug(LD_DIR, "%s: Found an OR connection: %s", __func__,
                  conn->address ? conn->address : "(null)");
        return 1;
    }
    return 0;
}

void connection_dump_buffer_mem_stats(int severity)
{
    // The tables are indexed directly by connection type; the extra element makes CONN_TYPE_MAX_
    // itself a valid index.
    uint64_t used_by_type[CONN_TYPE_MAX_ + 1] = {};
    uint64_t alloc_by_type[CONN_TYPE_MAX_ + 1] = {};
    int n_conns_by_type[CONN_TYPE_MAX_ + 1] = {};
    uint64_t total_used = 0, total_alloc = 0;
    const smartlist_t *conns = get_connection_array();

    for (const connection_t *conn : smartlist_items<const connection_t>(conns)) {
        uint64_t used = 0, alloc = 0;
        // A connection may lack either buffer. With 100 bytes in a 4096-byte inbuf and an empty
        // 4096-byte outbuf, it adds 100 to used and 8192 to allocated.
        if (conn->inbuf) {
            used += buf_datalen(conn->inbuf);
            alloc += buf_allocation(conn->inbuf);
        }
        if (conn->outbuf) {
            used += buf_datalen(conn->outbuf);
            alloc += buf_allocation(conn->outbuf);
        }
        total_used += used;
        total_alloc += alloc;
        /* A bare head of no known type still counts in the totals, but has no row. */
        if (conn->type < CONN_TYPE_MIN_ || conn->type > CONN_TYPE_MAX_)
            continue;
        ++n_conns_by_type[conn->type];
        used_by_type[conn->type] += used;
        alloc_by_type[conn->type] += alloc;
    }
    // The count is the length of the whole array, so the rows below can add up to less than this
    // line when some connection has no known type.
    log_fn_(severity, LD_GENERAL, nullptr,
            "In buffers for %d connections: %" PRIu64 " used/%" PRIu64 " allocated",
            smartlist_len(conns), total_used, total_alloc);
    for (int type = CONN_TYPE_MIN_; type <= CONN_TYPE_MAX_; ++type) {
        if (!n_conns_by_type[type])
            continue;
        log_fn_(severity, LD_GENERAL, nullptr,
                "  For %d %s connections: %" PRIu64 " used/%" PRIu64 " allocated",
                n_conns_by_type[type], conn_type_to_string(type), used_by_type[type],
                alloc_by_type[type]);
    }
}

// A positive skew means our clock is ahead: with 3600 the message says ours is ahead and theirs is
// behind, and with -3600 the reverse. A trusted source raises the message to a warning and also
// sends a control event; an untrusted one is logged at info level, as the peer's own clock may be
// wrong.
void clock_skew_warning(const connection_t *conn, long apparent_skew, int trusted,
                        log_domain_mask_t domain, const char *received, const char *source)
{
    char dbuf[64];
    (void)format_time_interval(dbuf, sizeof(dbuf), apparent_skew);
    // Both branches allocate this string, so a single free at the end covers them. It reads
    // source:address:port with a connection, and just the source without one.
    char *ext_source = nullptr;
    if (conn)
        mox_asprintf(&ext_source, "%s:%s:%d", source ? source : "(null)",
                     conn->address ? conn->address : "(null)", (int)conn->port);
    else
        ext_source = mox_strdup(source ? source : "(null)");
    log_fn(trusted ? LOG_WARN : LOG_INFO, domain,
           "Received %s with skewed time (%s): It seems that our clock is %s by %s, or that "
           "theirs is %s%s. Mox requires an accurate clock to work: please check your time, "
           "timezone, and date settings.",
           received ? received : "(null)", ext_source, apparent_skew > 0 ? "ahead" : "behind", dbuf,
           apparent_skew > 0 ? "behind" : "ahead",
           (!conn || trusted) ? "" : ", or they are sending us the wrong time");
    if (trusted)
        (void)control_event_general_status(LOG_WARN, "CLOCK_SKEW SKEW=%ld SOURCE=%s", apparent_skew,
                                           ext_source);
    mox_free(ext_source);
}
