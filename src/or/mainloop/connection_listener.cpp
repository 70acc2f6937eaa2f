/* Listeners and accepting. */
#define CONNECTION_LISTENER_PRIVATE
#include "or/mainloop/connection_listener.h"
#include "or/mainloop/connection_outgoing.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/address.h"
#include "common/compat_socket.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/config_ports.h"
#include "or/config/or_options_st.h"
#include "or/config/port_cfg_st.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_handlers.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/listener_connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/or.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

/* ---- Listeners ---- */

/* Sessions groups given out to listeners with isolation flags and no group: -4, -5, ... */
static constexpr int SESSION_GROUP_FIRST_AUTO = -4;
// Counts down by one for each listener that is built with isolation flags and a negative session
// group. Nothing here resets it, so a listener that is closed and later opened again gets a fresh
// group and not its old one.
static int next_automatic_session_group = SESSION_GROUP_FIRST_AUTO;
/* Seconds between two warnings that the socket limit was hit. */
static constexpr int WARN_TOO_MANY_CONNS_INTERVAL = 6 * 60 * 60;
/* Whatever the platform allows: it caps the backlog at its own maximum. */
static constexpr int LISTEN_BACKLOG = INT_MAX;

// Reads the counter without moving it, so asking twice gives the same number;
// connection_listener_new is what takes a number and steps down.
int connection_next_automatic_session_group(void)
{
    return next_automatic_session_group;
}

// The log line and the control event share one rate limit: when rate_limit_log returns null, the
// function leaves before either goes out. Opening listeners, accepting and connecting outwards all
// report here, so a failure in one can use up the interval for the others.
void warn_too_many_conns(void)
{
    static ratelim_t last_warned = RATELIM_INIT(WARN_TOO_MANY_CONNS_INTERVAL);
    // The returned text is ours to free, and goes into the warning through its last %s.
    char *m = rate_limit_log(&last_warned, approx_time());
    if (!m)
        return;
    const int n_conns = get_n_open_sockets();
    log_warn(LD_NET,
             "Failing because we have %d connections already. Please read doc/TUNING for "
             "guidance.%s",
             n_conns, m);
    mox_free(m);
    (void)control_event_general_status(LOG_WARN, "TOO_MANY_CONNECTIONS CURRENT=%d", n_conns);
}

/* ---- Waiting for a free socket ---- */

/* Some listener stopped reading for want of sockets. */
static int listeners_paused_for_sockets = 0;

/* A connection that cannot be accepted stays in the kernel's queue, so the listener stays
 * readable and its event would fire on every turn of the loop. It stops reading instead: the
 * waiting connections keep their place in the queue and are taken as soon as a socket is freed,
 * which accepting and closing them at once would throw away. */
static void connection_listener_pause_for_sockets(connection_t *conn)
{
    // Two flags work together: the one in the listener says whom to wake, and the static one tells
    // connection_listeners_resume_if_sockets_free whether scanning the connection array is worth
    // it. A listener that is already waiting returns early, so the message is logged once per
    // pause.
    listener_connection_t *listener = TO_LISTENER_CONN(conn);
    if (listener->paused_for_sockets)
        return;
    log_info(LD_NET, "No socket left for a new connection on %s on %s:%d; waiting for one.",
             conn_type_to_string(conn->type), conn->address ? conn->address : "?",
             (int)conn->port);
    connection_stop_reading(conn);
    listener->paused_for_sockets = 1;
    listeners_paused_for_sockets = 1;
}

// Wakes the paused listeners together, even when a single socket came free. With three paused and
// one socket to be had, the first to accept takes it; the others pause again, and set the static
// flag again, if their accept runs into the limit.
void connection_listeners_resume_if_sockets_free(void)
{
    if (!listeners_paused_for_sockets || socket_limit_is_reached())
        return;
    // Can be cleared before the scan because the loop below visits the whole array and takes the
    // paused flag off each listener that has it.
    listeners_paused_for_sockets = 0;
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn)
    {
        if (!connection_is_listener(conn))
            continue;
        listener_connection_t *listener = TO_LISTENER_CONN(conn);
        if (!listener->paused_for_sockets)
            continue;
        listener->paused_for_sockets = 0;
        // A listener marked for close is on its way out: it loses its paused flag but does not
        // start reading again.
        if (!conn->marked_for_close)
            connection_start_reading(conn);
    }
    SMARTLIST_FOREACH_END(conn);
}

// The two options are set independently: if the send size is refused, the receive size is still
// tried, and the socket stays in use either way. On Linux the kernel doubles the requested value
// to make room for its own bookkeeping, so after a request for 8192 bytes getsockopt() reports
// 16384.
void set_constrained_socket_buffers(mox_socket_t sock, int size)
{
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, (socklen_t)sizeof(size)) < 0) {
        const int e = mox_socket_errno(sock);
        log_warn(LD_NET, "setsockopt() to constrain send buffer to %d bytes failed: %s", size,
                 mox_socket_strerror(e));
    }
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, (socklen_t)sizeof(size)) < 0) {
        const int e = mox_socket_errno(sock);
        log_warn(LD_NET, "setsockopt() to constrain recv buffer to %d bytes failed: %s", size,
                 mox_socket_strerror(e));
    }
}

/* Lets a restarted daemon bind its TCP ports while old connections linger in TIME_WAIT. Here
 * SO_REUSEADDR does that; it does not let two listeners share a port, which on the original
 * platform SO_EXCLUSIVEADDRUSE has to forbid. */
static void make_listener_reuseable(mox_socket_t s, int type)
{
    // Has to be set before bind(), which is where the kernel takes it into account. A failure is
    // only logged, and the caller still tries to bind.
    const int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, (socklen_t)sizeof(one)) < 0) {
        const int e = mox_socket_errno(s);
        log_warn(LD_NET, "Error setting SO_REUSEADDR flag on %s: %s", conn_type_to_string(type),
                 mox_socket_strerror(e));
    }
}

/* An IPv6 listener takes IPv6 only, as it does by default on the original platform, so that
 * IPv4 and IPv6 listeners on the same port do not collide. */
static void make_listener_ipv6_only(mox_socket_t s, int type)
{
    // This option has to be set before the socket is bound. Without it, a wildcard IPv6 listener
    // may claim the IPv4 side of its port too, and opening the IPv4 listener on that port would
    // then fail with the address in use.
    const int one = 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, (socklen_t)sizeof(one)) < 0) {
        const int e = mox_socket_errno(s);
        log_warn(LD_NET, "Error setting IPV6_V6ONLY flag on %s: %s", conn_type_to_string(type),
                 mox_socket_strerror(e));
    }
}

/* Opens, binds and registers one listener of type on addr:port (port 0: the system
 * chooses). The listener (owned by the connection array), or null after a warning. */
static connection_t *connection_listener_new(const mox_addr_t *addr, uint16_t port, int type,
                                             const port_cfg_t *port_cfg)
{
    // The order is fixed: convert the address, open, set options, bind, listen, learn the port,
    // build the connection object, register it, start it. Until the object holds the socket, each
    // failure path closes the socket by hand; after that the object as a whole goes to
    // connection_free.
    struct sockaddr_storage ss;
    const socklen_t sslen =
        mox_addr_to_sockaddr(addr, port, reinterpret_cast<struct sockaddr *>(&ss), sizeof(ss));
    if (!sslen) {
        log_err(LD_BUG, "Got unexpected address family %d.", (int)mox_addr_family(addr));
        mox_assert(0);
        return nullptr;
    }
    const int family = mox_addr_family(addr);
    // The DNS listener is the one type that uses datagrams here. It gets a UDP socket, skips
    // SO_REUSEADDR and listen(), and is started by its own handler at the end.
    const int is_stream = type != CONN_TYPE_AP_DNS_LISTENER;
    char address[MOX_ADDR_BUF_LEN];
    if (!mox_addr_to_str(address, addr, sizeof(address), 0))
        strlcpy(address, "???", sizeof(address));

    log_notice(LD_NET, "Opening %s on %s", conn_type_to_string(type), fmt_addrport(addr, port));

    mox_socket_t s = mox_open_socket_nonblocking(family, is_stream ? SOCK_STREAM : SOCK_DGRAM,
                                                 is_stream ? IPPROTO_TCP : IPPROTO_UDP);
    if (!SOCKET_OK(s)) {
        // Saved at once, since the logging calls below may overwrite errno. Hitting the socket
        // limit goes to the rate-limited warning; other errors are logged each time.
        const int e = errno;
        if (ERRNO_IS_RESOURCE_LIMIT(e))
            warn_too_many_conns();
        else
            log_warn(LD_NET, "Socket creation failed: %s", mox_socket_strerror(e));
        return nullptr;
    }
    /* A datagram socket that allowed reuse would share its port with any other taker. */
    if (is_stream)
        make_listener_reuseable(s, type);
    if (family == AF_INET6)
        make_listener_ipv6_only(s, type);

    if (bind(s, reinterpret_cast<const struct sockaddr *>(&ss), sslen) < 0) {
        const int e = mox_socket_errno(s);
        log_warn(LD_NET, "Could not bind to %s:%u: %s%s", address, (unsigned)port,
                 mox_socket_strerror(e), ERRNO_IS_EADDRINUSE(e) ? ". Is Mox already running?" : "");
        (void)mox_close_socket(s);
        return nullptr;
    }
    if (is_stream && listen(s, LISTEN_BACKLOG) < 0) {
        const int e = mox_socket_errno(s);
        log_warn(LD_NET, "Could not listen on %s:%u: %s", address, (unsigned)port,
                 mox_socket_strerror(e));
        (void)mox_close_socket(s);
        return nullptr;
    }

    uint16_t got_port = port;
    // With port 0 the kernel picks a port in bind(), and getsockname() tells which one. If it
    // picked 40123, that number is stored in the connection and used by later comparisons in
    // listener_serves_port. If the look-up fails, the listener still opens, with 0 recorded as its
    // port.
    if (port == 0) {
        struct sockaddr_storage bound;
        socklen_t boundlen = (socklen_t)sizeof(bound);
        mox_addr_t bound_addr;
        if (mox_getsockname(s, reinterpret_cast<struct sockaddr *>(&bound), &boundlen) < 0 ||
            mox_addr_from_sockaddr(&bound_addr, reinterpret_cast<struct sockaddr *>(&bound),
                                   &got_port) < 0) {
            const int e = mox_socket_errno(s);
            log_warn(LD_NET, "getsockname() couldn't learn address for %s: %s",
                     conn_type_to_string(type), mox_socket_strerror(e));
            got_port = 0;
        }
    }

    listener_connection_t *lis_conn = listener_connection_new(type, family);
    connection_t *conn = TO_CONN(lis_conn);
    conn->s = s;
    conn->address = mox_strdup(address);
    conn->port = got_port;
    mox_addr_copy(&conn->addr, addr);
    // A copy by value, so the adjustments below change this listener's settings and leave the
    // configured port's entry alone. A port with isolation flags and session group -1 becomes -4
    // if it is the first such listener, and the next becomes -5; a group of 0 or more is kept.
    lis_conn->entry_cfg = port_cfg->entry_cfg;
    if (port_cfg->entry_cfg.isolation_flags && port_cfg->entry_cfg.session_group < 0)
        lis_conn->entry_cfg.session_group = next_automatic_session_group--;
    /* Only SOCKS clients choose their address families; every other stream may use both. */
    if (type != CONN_TYPE_AP_LISTENER) {
        lis_conn->entry_cfg.ipv4_traffic = 1;
        lis_conn->entry_cfg.ipv6_traffic = 1;
        lis_conn->entry_cfg.prefer_ipv6 = 0;
    }

    if (connection_add(conn) < 0) {
        log_warn(LD_NET, "connection_add for listener failed. Giving up.");
        connection_free(conn);
        return nullptr;
    }
    // A listener that got exactly the port it asked for is logged at debug level. When the system
    // chose the port, the line is a notice, so that the operator can see the number.
    log_fn(got_port == port ? LOG_DEBUG : LOG_NOTICE, LD_NET, "%s listening on port %u.",
           conn_type_to_string(type), (unsigned)got_port);
    conn->state = LISTENER_STATE_READY;
    if (is_stream) {
        connection_start_reading(conn);
    } else {
        mox_assert(type == CONN_TYPE_AP_DNS_LISTENER);
        // Reading is not started here for datagrams. The type's listener_opened hook, if it has
        // one, takes over with the connection already registered and in its ready state.
        const connection_handlers_t *h = connection_handlers_get(type);
        if (h->listener_opened)
            h->listener_opened(conn);
    }
    return conn;
}

/* Whether an open listener serves a wanted port. */
static int listener_serves_port(const connection_t *conn, const port_cfg_t *wanted)
{
    // A port with no_listen set never matches, so a listener open for it stays among the unwanted
    // ones and is closed.
    if (conn->type != wanted->type || wanted->server_cfg.no_listen)
        return 0;
    // Both sides are reduced to true or false before they are compared, so a local-socket listener
    // is measured against local ports and an IP listener against IP ports. The first kind then
    // matches by path, the second by port and address.
    if ((conn->socket_family == AF_UNIX) != (wanted->is_unix_addr != 0))
        return 0;
    if (wanted->is_unix_addr)
        return conn->address && !strcmp(wanted->unix_addr, conn->address);
    /* An "auto" port keeps whatever port its listener got. */
    const int port_matches = wanted->port == CFG_AUTO_PORT || wanted->port == conn->port;
    return port_matches && mox_addr_eq(&wanted->addr, &conn->addr);
}

int retry_listener_ports(smartlist_t *old_conns, const smartlist_t *ports, smartlist_t *new_conns,
                         int control_listeners_only)
{
    // A private list of borrowed pointers, so that crossing off a port leaves the configuration
    // untouched. With listeners on 9050 and 9051 and ports 9050 and 9060 wanted, alike in type and
    // address, 9050 leaves both lists, 9060 is opened, and 9051 remains in old_conns for the
    // caller.
    smartlist_t *launch = smartlist_new();
    SMARTLIST_FOREACH(ports, port_cfg_t *, p, {
        if (!control_listeners_only || p->type == CONN_TYPE_CONTROL_LISTENER)
            smartlist_add(launch, p);
    });

    SMARTLIST_FOREACH_BEGIN(old_conns, connection_t *, conn)
    {
        const port_cfg_t *found = nullptr;
        SMARTLIST_FOREACH_BEGIN(launch, const port_cfg_t *, wanted)
        {
            if (listener_serves_port(conn, wanted)) {
                found = wanted;
                break;
            }
        }
        SMARTLIST_FOREACH_END(wanted);
        if (found) {
            // Taking the port out as soon as it is matched keeps a second listener from claiming
            // the same entry, and keeps the loop below from opening it again.
            smartlist_remove(launch, found);
            SMARTLIST_DEL_CURRENT(old_conns, conn);
        }
    }
    SMARTLIST_FOREACH_END(conn);

    int r = 0;
    SMARTLIST_FOREACH_BEGIN(launch, const port_cfg_t *, port)
    {
        // CFG_AUTO_PORT is a marker and not a port number, so it becomes 0, which asks the kernel
        // to choose. The assertion guards the narrowing to uint16_t further down: 65535 passes,
        // while 65536 would otherwise wrap to 0.
        const int real_port = port->port == CFG_AUTO_PORT ? 0 : port->port;
        mox_assert(real_port <= UINT16_MAX);
        // Not listening is what this entry asks for, so it does not count as a failure.
        if (port->server_cfg.no_listen)
            continue;
        if (port->is_unix_addr) {
            log_err(LD_BUG, "Unix domain sockets not supported, yet we tried to create one.");
            r = -1;
            continue;
        }
        connection_t *conn =
            connection_listener_new(&port->addr, (uint16_t)real_port, port->type, port);
        if (!conn)
            r = -1;
        else if (new_conns)
            smartlist_add(new_conns, conn);
    }
    SMARTLIST_FOREACH_END(port);

    smartlist_free(launch);
    return r;
}

int retry_all_listeners(smartlist_t *replaced_conns, smartlist_t *new_conns,
                        int close_all_noncontrol)
{
    const or_options_t *options = get_options();
    // Read before anything is opened or closed, and compared with the same three calls at the end,
    // so that a port changed by this round marks the descriptor dirty.
    const uint16_t old_or_port = router_get_advertised_or_port(options);
    const uint16_t old_or_port_ipv6 = router_get_advertised_or_port_by_af(options, AF_INET6);
    const uint16_t old_dir_port = router_get_advertised_dir_port(options, 0);

    // A snapshot taken before the retry: listeners opened below join the connection array but not
    // this list, so they cannot be closed as unwanted. Listeners already marked for close are left
    // out and do not count as serving their port.
    smartlist_t *listeners = smartlist_new();
    SMARTLIST_FOREACH(get_connection_array(), connection_t *, conn, {
        if (connection_is_listener(conn) && !conn->marked_for_close)
            smartlist_add(listeners, conn);
    });

    int retval = 0;
    if (retry_listener_ports(listeners, get_configured_ports(), new_conns,
                             close_all_noncontrol) < 0)
        retval = -1;

    // What is left matched no wanted port. With close_all_noncontrol set that includes the
    // non-control listeners, since their ports were not considered. When replaced_conns is given,
    // the listeners go there still open, and closing them becomes the caller's task.
    SMARTLIST_FOREACH_BEGIN(listeners, connection_t *, conn)
    {
        log_notice(LD_NET, "Closing no-longer-configured %s on %s:%d",
                   conn_type_to_string(conn->type), conn->address, (int)conn->port);
        if (replaced_conns) {
            smartlist_add(replaced_conns, conn);
        } else {
            connection_close_immediate(conn);
            connection_mark_for_close(conn);
        }
    }
    SMARTLIST_FOREACH_END(conn);
    smartlist_free(listeners);

    if (old_or_port != router_get_advertised_or_port(options) ||
        old_or_port_ipv6 != router_get_advertised_or_port_by_af(options, AF_INET6) ||
        old_dir_port != router_get_advertised_dir_port(options, 0))
        mark_my_descriptor_dirty("Chosen Or/DirPort changed");
    return retval;
}

int check_sockaddr(const struct sockaddr *sa, socklen_t len, int severity)
{
    // Cleared and not returned on, so a peer with both a wrong length and a zero port gets both
    // messages.
    int ok = 1;
    if (sa->sa_family == AF_INET) {
        struct sockaddr_in sin;
        memcpy(&sin, sa, sizeof(sin));
        if (len != (socklen_t)sizeof(struct sockaddr_in)) {
            log_fn(severity, LD_NET, "Length of address not as expected: %d vs %d", (int)len,
                   (int)sizeof(struct sockaddr_in));
            ok = 0;
        }
        // Both fields are in network byte order, but zero reads the same in either order, so no
        // conversion is needed.
        if (sin.sin_addr.s_addr == 0 || sin.sin_port == 0) {
            log_fn(severity, LD_NET, "Address for new connection has address/port equal to zero.");
            ok = 0;
        }
    } else if (sa->sa_family == AF_INET6) {
        struct sockaddr_in6 sin6;
        memcpy(&sin6, sa, sizeof(sin6));
        if (len != (socklen_t)sizeof(struct sockaddr_in6)) {
            log_fn(severity, LD_NET, "Length of address not as expected: %d vs %d", (int)len,
                   (int)sizeof(struct sockaddr_in6));
            ok = 0;
        }
        if (mox_mem_is_zero(reinterpret_cast<const char *>(sin6.sin6_addr.s6_addr), 16) ||
            sin6.sin6_port == 0) {
            log_fn(severity, LD_NET, "Address for new connection has address/port equal to zero.");
            ok = 0;
        }
    } else if (sa->sa_family != AF_UNIX) {
        ok = 0;
    }
    return ok ? 0 : -1;
}

/* Gives a just-accepted connection its type's first state. 0, or -1 when it must be marked. */
static int connection_init_accepted_conn(connection_t *conn, const listener_connection_t *listener)
{
    // Reading is switched on before the type's accepted hook runs, so the hook has the last word
    // on it. A type without a hook counts as a success.
    connection_start_reading(conn);
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    return h->accepted ? h->accepted(conn, listener) : 0;
}

/* Whether the listener for new_type lets the peer at addr in. */
static int listener_admits_peer(int new_type, const mox_addr_t *addr)
{
    // The hook is looked up by the type of the connection to be created, not by the listener's own
    // type. Without a hook, the peer is let in.
    const connection_handlers_t *h = connection_handlers_get(new_type);
    return h->admits_peer ? h->admits_peer(addr) : 1;
}

int connection_handle_listener_read(connection_t *conn, int new_type)
{
    // Takes one connection per call; others in the queue keep the listener readable, which brings
    // the next call. The result describes the listener and not the peer, so dropping a peer
    // returns 0.
    struct sockaddr_storage addrbuf;
    memset(&addrbuf, 0, sizeof(addrbuf));
    auto *remote = reinterpret_cast<struct sockaddr *>(&addrbuf);
    socklen_t remotelen = (socklen_t)sizeof(addrbuf);
    static_assert(sizeof(addrbuf) >= 128, "room for any peer address");

    const mox_socket_t news = mox_accept_socket_nonblocking(conn->s, remote, &remotelen);
    if (!SOCKET_OK(news)) {
        const int e = mox_socket_errno(conn->s);
        // The queue may be empty by now, for instance because the peer gave up after the read
        // event fired. The listener simply waits for the next event.
        if (ERRNO_IS_ACCEPT_EAGAIN(e))
            return 0;
        if (ERRNO_IS_RESOURCE_LIMIT(e)) {
            warn_too_many_conns();
            connection_listener_pause_for_sockets(conn);
            return 0;
        }
        log_warn(LD_NET, "accept() failed: %s. Closing listener.", mox_socket_strerror(e));
        connection_mark_for_close(conn);
        return -1;
    }
    log_debug(LD_NET, "Connection accepted on socket %d (child of fd %d).", (int)news,
              (int)conn->s);

    const or_options_t *options = get_options();
    if (options->ConstrainedSockets)
        set_constrained_socket_buffers(news, (int)options->ConstrainedSockSize);
    connection_socket_set_nodelay(news, remote->sa_family);

    // Tested before the address is interpreted, because the branches below choose their handling
    // by the listener's family and take the peer to have the same one.
    if (remote->sa_family != conn->socket_family) {
        log_info(LD_BUG,
                 "A listener connection returned a socket with a mismatched family. %s for "
                 "addr_family %d gave us a socket with address family %d.  Dropping.",
                 conn_type_to_string(conn->type), conn->socket_family, (int)remote->sa_family);
        (void)mox_close_socket(news);
        return 0;
    }

    connection_t *newconn = nullptr;
    if (conn->socket_family == AF_INET || conn->socket_family == AF_INET6) {
        mox_addr_t addr;
        uint16_t port = 0;
        if (check_sockaddr(remote, remotelen, LOG_INFO) < 0 ||
            mox_addr_from_sockaddr(&addr, remote, &port) < 0) {
            log_info(LD_NET, "accept() returned a strange address; closing connection.");
            (void)mox_close_socket(news);
            return 0;
        }
        // Refused before a connection object exists, so closing the socket is all the cleanup
        // there is.
        if (!listener_admits_peer(new_type, &addr)) {
            (void)mox_close_socket(news);
            return 0;
        }
        newconn = connection_new(new_type, conn->socket_family);
        newconn->s = news;
        mox_addr_copy(&newconn->addr, &addr);
        newconn->port = port;
        newconn->address = mox_dup_addr(&addr);
        if (new_type == CONN_TYPE_AP)
            log_info(LD_NET, "New SOCKS connection opened from %s.", fmt_and_decorate_addr(&addr));
        else if (new_type == CONN_TYPE_CONTROL)
            log_notice(LD_CONTROL, "New control connection opened from %s.",
                       fmt_and_decorate_addr(&addr));
    } else if (conn->socket_family == AF_UNIX && conn->type == CONN_TYPE_AP_LISTENER) {
        mox_assert(new_type == CONN_TYPE_AP);
        mox_addr_t addr;
        // A local peer has no IP address to judge, so the hook is given a null address whose
        // family is AF_UNIX.
        mox_addr_make_null(&addr, AF_UNIX);
        if (!listener_admits_peer(new_type, &addr)) {
            (void)mox_close_socket(news);
            return 0;
        }
        log_info(LD_NET, "New SOCKS AF_UNIX connection opened");
        newconn = connection_new(new_type, conn->socket_family);
        newconn->s = news;
        newconn->port = 0;
        newconn->address = mox_strdup(conn->address);
    } else {
        /* Only SOCKS and control listeners may sit on a local socket. */
        mox_assert(conn->socket_family == AF_UNIX);
        mox_assert(conn->type == CONN_TYPE_CONTROL_LISTENER);
        mox_assert(new_type == CONN_TYPE_CONTROL);
        log_notice(LD_CONTROL, "New control connection opened.");
        newconn = connection_new(new_type, conn->socket_family);
        newconn->s = news;
        mox_addr_make_unspec(&newconn->addr);
        newconn->port = 1;
        newconn->address = mox_strdup(conn->address);
    }

    // The new connection holds the socket by now, so the connection is freed and news is not
    // closed separately. The listener itself is unaffected, hence 0.
    if (connection_add(newconn) < 0) {
        connection_free(newconn);
        return 0;
    }
    // The hook may have marked the connection itself before returning -1; the extra test keeps it
    // from being marked twice.
    if (connection_init_accepted_conn(newconn, TO_LISTENER_CONN(conn)) < 0 &&
        !newconn->marked_for_close)
        connection_mark_for_close(newconn);
    return 0;
}
