/*
 * Drives a link connection between relays from launch through proxy and TLS handshakes to the
 * exchange of cells, and on to closing. A connection and its channel point at each other, so state
 * changes, activity and closes are passed up to the channel, and both pointers have to be cleared
 * before either side goes away. Input is taken according to the connection's state: proxy replies
 * first, then cells, which are cut from the input buffer and handed to the channel layer. Failures
 * feed the control events, the guard and reputation records, and a shared table counting the
 * states in which connections broke.
 */
#define CONNECTION_OR_PRIVATE
#include "or/link/connection_or.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/binascii.h"
#include "common/compat_socket.h"
#include "common/crypto/tls.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/bridges.h"
#include "or/circuit/circuitstats.h"
#include "or/circuit/entrynodes.h"
#include "or/config/config.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/link/cell_queue.h"
#include "or/link/channel_cells.h"
#include "or/link/channeltls.h"
#include "or/link/orconn_reasons.h"
#include "or/link/scheduler.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/proto_cell.h"
#include "or/mainloop/proxy_client.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/routerlist.h"
#include "or/history/rephist.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"

/* Told when a handshake proved the identity we expected of a relay; unset, nothing is. */
static void (*tls_done_hook)(const mox_addr_t *addr, uint16_t or_port,
                             const char *digest_rcvd) = nullptr;

// There is a single slot, so a later call replaces the earlier hook and a null pointer turns the
// notice off. connection_or_client_learned_peer_id tests the slot before calling through it.
void connection_or_set_tls_done_hook(void (*hook)(const mox_addr_t *addr, uint16_t or_port,
                                                  const char *digest_rcvd))
{
    tls_done_hook = hook;
}

/* State description to the number of connections that broke in it. */
static strmap_t *broken_connection_counts = nullptr;
// Once set by clear_broken_connection_map, nothing here resets it, and the noting and reporting
// functions return at once.
static int disable_broken_connection_counts = 0;

/* The longest state description kept, and the most distinct ones reported. */
#define MAX_BROKEN_STATE_TEXT 255
#define MAX_BROKEN_STATES_REPORTED 10

/* ---- States ---- */

void connection_or_change_state(or_connection_t *conn, uint8_t state)
{
    mox_assert(conn);
    // The old state has to be read before the store, because the channel is told of both. A
    // connection with no channel attached changes state silently, which is why
    // connection_or_connect links the two before its first state change.
    const uint8_t old_state = conn->state;
    conn->state = state;
    if (conn->chan)
        channel_tls_handle_state_change_on_orconn(conn->chan, conn, old_state, state);
}

// Takes the answer from the best source available at this stage: the connection's own flag before
// TLS exists, then the handshake state, and at last the TLS object, whose client side is the one
// that launched the link.
int connection_or_nonopen_was_started_here(or_connection_t *conn)
{
    mox_assert(conn->type == CONN_TYPE_OR || conn->type == CONN_TYPE_EXT_OR);
    /* Before there is a TLS object, only the connection itself knows who launched it: an
     * accepted link or an Extended ORPort connection that goes this early is not a failed
     * outgoing link. */
    if (!conn->tls)
        return conn->is_outgoing ? 1 : 0;
    if (conn->handshake_state)
        return conn->handshake_state->started_here;
    return !mox_tls_is_server(conn->tls);
}

/* ---- Launching ---- */

/* Cuts the links between conn and its channel, for a connection that goes before it was ever
 * registered. */
static void connection_or_unlink_channel(or_connection_t *conn)
{
    if (conn->chan) {
        // The channel's pointer goes first, since it is reached through the one cleared next.
        conn->chan->conn = nullptr;
        conn->chan = nullptr;
    }
}

// Creates the connection, links it to chan and starts connecting to the relay or to its proxy. A
// null return leaves chan without a link to any connection made here, and the channel still
// belongs to the caller. A non-null return may be a connection still in progress or one already in
// its proxy or TLS handshake.
or_connection_t *connection_or_connect(const mox_addr_t *addr, uint16_t port, const char *id_digest,
                                       channel_tls_t *chan)
{
    mox_assert(addr);
    mox_assert(id_digest);
    mox_assert(chan);
    const or_options_t *options = get_options();
    // Refusing before anything is allocated means there is no connection to unlink or free on this
    // path.
    if (server_mode(options) && router_digest_is_me(id_digest)) {
        log_info(LD_PROTOCOL, "Client asked me to connect to myself. Refusing.");
        return nullptr;
    }

    or_connection_t *conn = or_connection_new(CONN_TYPE_OR, mox_addr_family(addr));
    // Both directions are linked before the address is set up, because
    // connection_or_init_conn_from_address updates the channel's marks only when a channel is
    // attached.
    conn->chan = chan;
    chan->conn = conn;
    connection_or_init_conn_from_address(conn, addr, port, id_digest, 1);
    connection_or_change_state(conn, OR_CONN_STATE_CONNECTING);
    (void)control_event_or_conn_status(conn, OR_CONN_EVENT_LAUNCHED, 0);
    conn->is_outgoing = 1;

    mox_addr_t proxy_addr;
    uint16_t proxy_port = 0;
    int proxy_type = PROXY_TYPE_NONE;
    // A nonzero result means that a proxy is called for but its address could not be found. The
    // attempt is then given up instead of falling back to a direct connection, which would bypass
    // the configured proxy.
    if (get_proxy_addrport(&proxy_addr, &proxy_port, &proxy_type, TO_CONN(conn)) != 0) {
        const char *transport_name =
            find_transport_name_by_bridge_addrport(&conn->addr, conn->port);
        if (transport_name) {
            log_warn(LD_GENERAL,
                     "We were supposed to connect to bridge '%s' using pluggable transport '%s', "
                     "but we can't find a pluggable transport proxy supporting '%s'. This can "
                     "happen if you haven't provided a ClientTransportPlugin line, or if your "
                     "pluggable transport proxy stopped running.",
                     fmt_addrport(&conn->addr, conn->port), transport_name, transport_name);
            control_event_bootstrap_problem("Can't connect to bridge",
                                            END_OR_CONN_REASON_PT_MISSING, conn);
        } else {
            log_warn(LD_GENERAL,
                     "Tried to connect to '%s' through a proxy, but the proxy address could not be "
                     "found.",
                     fmt_addrport(&conn->addr, conn->port));
        }
        // The channel outlives this connection, so its pointer is cleared before the free;
        // otherwise it would be left pointing at released memory.
        connection_or_unlink_channel(conn);
        connection_free(TO_CONN(conn));
        return nullptr;
    }

    conn->proxy_type = (unsigned)proxy_type;
    // Only the socket's destination is switched to the proxy. conn->addr and conn->port go on
    // naming the relay, which logs and bridge lookups use.
    mox_addr_t connect_addr = *addr;
    uint16_t connect_port = port;
    if (proxy_type != PROXY_TYPE_NONE) {
        connect_addr = proxy_addr;
        connect_port = proxy_port;
        conn->proxy_state = PROXY_INFANT;
    }

    int socket_error = 0;
    // A result of -1 is an immediate failure, 0 a connect still in progress, and anything else a
    // connect that has already completed, for which the next stage is run directly below.
    switch (connection_connect(TO_CONN(conn), conn->address, &connect_addr, connect_port,
                               &socket_error)) {
    case -1:
        /* The proxy failed, not necessarily the relay behind it. */
        if (conn->proxy_state == PROXY_INFANT)
            (void)entry_guard_register_connect_status(conn->identity_digest, 0, 1, time(nullptr));
        // The failure is reported while conn is still whole, since the control events read it;
        // unlinking and freeing come after.
        connection_or_connect_failed(conn, errno_to_orconn_end_reason(socket_error),
                                     mox_socket_strerror(socket_error));
        connection_or_unlink_channel(conn);
        connection_free(TO_CONN(conn));
        return nullptr;
    case 0:
        // A nonblocking connect shows its completion by the socket becoming writable, so write
        // events must be watched even though there is nothing to send yet.
        connection_watch_events(TO_CONN(conn), READ_EVENT | WRITE_EVENT);
        return conn;
    default:
        break;
    }
    if (connection_or_finished_connecting(conn) < 0) {
        /* The connection is marked and its close pass must not reach a channel that the caller
         * frees now. */
        connection_or_unlink_channel(conn);
        return nullptr;
    }
    return conn;
}

// Starts whatever follows the TCP connect: the proxy conversation if there is a proxy, the TLS
// handshake otherwise. On -1 the connection has already been marked for close and its channel
// told, so a caller must not free it directly.
int connection_or_finished_connecting(or_connection_t *conn)
{
    mox_assert(conn);
    mox_assert(conn->state == OR_CONN_STATE_CONNECTING);
    log_debug(LD_HANDSHAKE, "OR connect() to router at %s:%u finished.",
              conn->address ? conn->address : "", conn->port);
    (void)control_event_bootstrap(BOOTSTRAP_STATUS_HANDSHAKE, 0);

    if (conn->proxy_type != PROXY_TYPE_NONE) {
        if (connection_proxy_connect(TO_CONN(conn), (int)conn->proxy_type) < 0) {
            connection_or_close_for_error(conn, 0);
            return -1;
        }
        // The proxy's answer arrives as ordinary input. The state set next is what makes
        // connection_or_process_inbuf read it as a proxy reply and not as cells.
        connection_start_reading(TO_CONN(conn));
        connection_or_change_state(conn, OR_CONN_STATE_PROXY_HANDSHAKING);
        return 0;
    }
    if (connection_tls_start_handshake(conn, 0) < 0) {
        connection_or_close_for_error(conn, 0);
        return -1;
    }
    return 0;
}

/* ---- Input and output ---- */

int connection_or_process_inbuf(or_connection_t *conn)
{
    mox_assert(conn);
    // The state decides how the bytes are read. Proxy replies are parsed until the proxy reports
    // success, the later handshake states and the open state carry cells, and any other state
    // should have nothing buffered.
    switch (conn->state) {
    case OR_CONN_STATE_PROXY_HANDSHAKING: {
        int ret = connection_read_proxy_handshake(TO_CONN(conn));
        if (ret == 1) {
            mox_assert(conn->proxy_state == PROXY_CONNECTED);
            // A TLS start that fails is folded into ret, so that it and a failed proxy handshake
            // share the single close below. On success the caller gets the 1 from the proxy
            // reader.
            if (connection_tls_start_handshake(conn, 0) < 0)
                ret = -1;
            if (conn->chan)
                channel_timestamp_active(channel_tls_to_base(conn->chan));
        }
        if (ret < 0)
            connection_or_close_for_error(conn, 0);
        return ret;
    }
    case OR_CONN_STATE_TLS_SERVER_RENEGOTIATING:
    case OR_CONN_STATE_OR_HANDSHAKING_V2:
    case OR_CONN_STATE_OR_HANDSHAKING_V3:
    case OR_CONN_STATE_OPEN:
        return connection_or_process_cells_from_inbuf(conn);
    default:
        break;
    }
    // An empty buffer is harmless here, but bytes in a state that has no reader would just pile
    // up, so the connection is closed as an error.
    if (buf_datalen(conn->inbuf)) {
        log_fn(protocol_warn_severity(), LD_NET,
               "Accumulated too much data (%d bytes) on nonopen OR connection %s %s:%u in state "
               "%s; closing.",
               (int)buf_datalen(conn->inbuf),
               connection_or_nonopen_was_started_here(conn) ? "to" : "from",
               conn->address ? conn->address : "", conn->port,
               conn_state_to_string(conn->type, conn->state));
        connection_or_close_for_error(conn, 0);
        return -1;
    }
    return 0;
}

int connection_or_flushed_some(or_connection_t *conn)
{
    if (!conn->chan)
        return 0;
    channel_t *chan = channel_tls_to_base(conn->chan);
    // The queue estimate is refreshed on every flush, while more cells are asked for only once the
    // output buffer has dropped below the low-water mark. The gap between the two marks keeps the
    // scheduler from being woken for each small write.
    channel_update_xmit_queue_size(chan);
    if (buf_datalen(conn->outbuf) < OR_CONN_LOWWATER)
        scheduler_channel_wants_writes(chan);
    return 0;
}

int connection_or_finished_flushing(or_connection_t *conn)
{
    mox_assert(conn);
    // These are the states in which the output buffer may properly run empty, and nothing needs
    // doing then. Any other state is logged as a bug and reported with -1.
    switch (conn->state) {
    case OR_CONN_STATE_PROXY_HANDSHAKING:
    case OR_CONN_STATE_OR_HANDSHAKING_V2:
    case OR_CONN_STATE_OR_HANDSHAKING_V3:
    case OR_CONN_STATE_OPEN:
        return 0;
    default:
        log_err(LD_BUG, "Called in unexpected state %d.", (int)conn->state);
        return -1;
    }
}

int connection_or_reached_eof(or_connection_t *conn)
{
    log_info(LD_OR, "OR connection reached EOF. Closing.");
    connection_or_close_normally(conn, 1);
    return 0;
}

int connection_or_num_cells_writeable(or_connection_t *conn)
{
    const size_t datalen = buf_datalen(conn->outbuf);
    // This test also protects the unsigned subtraction below, which would wrap to a huge count if
    // datalen were above the high-water mark.
    if (datalen >= OR_CONN_HIGHWATER)
        return 0;
    const size_t cell_size = get_cell_network_size(conn->wide_circ_ids);
    // The division rounds up, so the last cell may run past the mark by less than one cell. With
    // 1000 bytes of room and 514-byte cells, (1000 + 513) / 514 gives 2 cells, not 1.
    return (int)((OR_CONN_HIGHWATER - datalen + cell_size - 1) / cell_size);
}

/* ---- Identity and peer ---- */

void connection_or_init_conn_from_address(or_connection_t *conn, const mox_addr_t *addr,
                                          uint16_t port, const char *id_digest, int started_here)
{
    const node_t *r = node_get_by_id(id_digest);
    // The identity has to be stored before the nickname is built, because the fallback nickname
    // encodes conn->identity_digest and not the id_digest argument.
    connection_or_set_identity_digest(conn, id_digest);
    connection_or_update_token_buckets_helper(conn, 1, get_options());

    conn->port = port;
    mox_addr_copy(&conn->addr, addr);
    // real_addr keeps the address actually used, even when conn->addr is replaced below by the one
    // the relay advertises.
    mox_addr_copy(&conn->real_addr, addr);
    // The old strings are released first because both fields are assigned anew on either branch;
    // mox_strdup and mox_malloc results are owned by the connection.
    mox_free(conn->nickname);
    mox_free(conn->address);
    if (r && (r->ri || r->rs)) {
        mox_addr_port_t node_ap;
        mox_addr_make_unspec(&node_ap.addr);
        node_ap.port = 0;
        node_get_pref_orport(r, &node_ap);
        // This comparison must come before conn->addr is overwritten for incoming links. Made
        // afterwards, it would compare the advertised address with itself and mark every such link
        // canonical. Only the address is compared, not the port.
        if (mox_addr_eq(&conn->addr, &node_ap.addr))
            connection_or_set_canonical(conn, 1);
        /* Logs and matching then name the relay by the address it advertises. */
        if (!started_here && mox_addr_family(&node_ap.addr) != AF_UNSPEC) {
            mox_addr_copy(&conn->addr, &node_ap.addr);
            conn->port = node_ap.port;
        }
        const char *nickname = nullptr;
        if (r->rs && r->rs->nickname[0])
            nickname = r->rs->nickname;
        else if (r->ri && r->ri->nickname)
            nickname = r->ri->nickname;
        if (nickname) {
            conn->nickname = mox_strdup(nickname);
        } else {
            // The two extra bytes hold the dollar sign and the terminating zero. The encoder
            // starts one byte in, so it is given HEX_DIGEST_LEN + 1 bytes of room.
            conn->nickname = static_cast<char *>(mox_malloc(HEX_DIGEST_LEN + 2));
            conn->nickname[0] = '$';
            base16_encode(conn->nickname + 1, HEX_DIGEST_LEN + 1, conn->identity_digest,
                          DIGEST_LEN);
        }
        // The text comes from the relay's preferred address even for links started here, so it can
        // differ from conn->addr, which in that case stays as the caller passed it.
        conn->address = mox_strdup(fmt_addr(&node_ap.addr));
    } else {
        conn->nickname = static_cast<char *>(mox_malloc(HEX_DIGEST_LEN + 2));
        conn->nickname[0] = '$';
        base16_encode(conn->nickname + 1, HEX_DIGEST_LEN + 1, conn->identity_digest, DIGEST_LEN);
        conn->address = mox_strdup(fmt_addr(addr));
    }
    if (conn->chan)
        channel_tls_update_marks(conn);
}

/* Whether a reasonably live consensus exists: one whose validity ended less than a day ago. */
static int have_reasonably_live_consensus(time_t now)
{
    const networkstatus_t *ns = networkstatus_get_latest_consensus();
    // A missing consensus counts as not live, and so does one whose validity has not begun. One
    // valid until noon is still accepted up to and including noon the next day.
    return ns && ns->valid_after <= now && now <= ns->valid_until + 24 * 60 * 60;
}

// Checks the identity proved in the handshake against the one expected, returning 0 on a match and
// -1 on a mismatch. It reports a mismatch but does not close the connection, so the caller has to
// act on the -1.
int connection_or_client_learned_peer_id(or_connection_t *conn, const char *peer_id)
{
    const or_options_t *options = get_options();
    // With no identity expected, the peer's own is adopted and the nickname rebuilt from it. The
    // comparison below then finds a match, so this case continues on the success path.
    if (mox_digest_is_zero(conn->identity_digest)) {
        connection_or_set_identity_digest(conn, peer_id);
        mox_free(conn->nickname);
        conn->nickname = static_cast<char *>(mox_malloc(HEX_DIGEST_LEN + 2));
        conn->nickname[0] = '$';
        base16_encode(conn->nickname + 1, HEX_DIGEST_LEN + 1, conn->identity_digest, DIGEST_LEN);
        log_notice(LD_HANDSHAKE,
                   "Connected to router %s at %s:%d without knowing its key. Hoping for the best.",
                   conn->nickname, conn->address ? conn->address : "", conn->port);
        learned_router_identity(&conn->addr, conn->port, peer_id);
    }

    if (!memcmp(peer_id, conn->identity_digest, DIGEST_LEN)) {
        if (authdir_mode_tests_reachability(options) && tls_done_hook)
            tls_done_hook(&conn->addr, conn->port, peer_id);
        return 0;
    }

    // A mismatch is a warning by default. A relay uses the protocol warning level instead, and a
    // fallback directory that is not a trusted one drops to info when no reasonably live consensus
    // exists, because another fallback will be tried.
    int severity = LOG_WARN;
    const char *extra = "";
    if (server_mode(options)) {
        severity = protocol_warn_severity();
    } else if (router_digest_is_fallback_dir(conn->identity_digest) &&
               !have_reasonably_live_consensus(approx_time()) &&
               !router_digest_is_trusted_dir_type(conn->identity_digest, NO_DIRINFO)) {
        severity = LOG_INFO;
        extra = " Mox will try a different fallback.";
    }
    char expected[HEX_DIGEST_LEN + 1], seen[HEX_DIGEST_LEN + 1];
    base16_encode(expected, sizeof(expected), conn->identity_digest, DIGEST_LEN);
    base16_encode(seen, sizeof(seen), peer_id, DIGEST_LEN);
    log_fn(severity, LD_HANDSHAKE,
           "Tried connecting to router at %s:%d, but identity key was not as expected: wanted %s "
           "but got %s.%s",
           conn->address ? conn->address : "", conn->port, expected, seen, extra);

    (void)entry_guard_register_connect_status(conn->identity_digest, 0, 1, time(nullptr));
    (void)control_event_or_conn_status(conn, OR_CONN_EVENT_FAILED, END_OR_CONN_REASON_OR_IDENTITY);
    if (!authdir_mode_tests_reachability(options))
        control_event_bootstrap_problem("Unexpected identity in router certificate",
                                        END_OR_CONN_REASON_OR_IDENTITY, conn);
    return -1;
}

/* ---- Closing and reporting ---- */

/* Marks conn for the close pass, to be held open until flushed when flush is set. */
static void connection_or_mark(or_connection_t *conn, int flush)
{
    // Connections can reach this by several paths, so one already marked is not marked again. A
    // later call can still add the hold-open flag to it, but a call without flush does not take
    // the flag away.
    if (!conn->marked_for_close)
        connection_mark_for_close_internal(TO_CONN(conn));
    if (flush && conn->marked_for_close)
        conn->hold_open_until_flushed = 1;
}

void connection_or_close_normally(or_connection_t *conn, int flush)
{
    connection_or_mark(conn, flush);
    // The channel is told only if it is not already closing. The check also stops a close that
    // began in the channel from being sent back to it.
    if (conn->chan) {
        channel_t *chan = channel_tls_to_base(conn->chan);
        if (!CHANNEL_CONDEMNED(chan))
            channel_close_from_lower_layer(chan);
    }
}

// Differs from the normal close only in what the channel is told: an error instead of an orderly
// close from below.
void connection_or_close_for_error(or_connection_t *conn, int flush)
{
    connection_or_mark(conn, flush);
    if (conn->chan) {
        channel_t *chan = channel_tls_to_base(conn->chan);
        if (!CHANNEL_CONDEMNED(chan))
            channel_close_for_error(chan);
    }
}

// Tells the channel of an error without marking the connection itself. Only a connection still
// connecting is also reported as a failed attempt.
void connection_or_notify_error(or_connection_t *conn, int reason, const char *msg)
{
    if (conn->state == OR_CONN_STATE_CONNECTING)
        connection_or_connect_failed(conn, reason, msg);
    if (conn->chan) {
        channel_t *chan = channel_tls_to_base(conn->chan);
        if (!CHANNEL_CONDEMNED(chan))
            channel_close_for_error(chan);
    }
}

// Only reports the failure to the control port; closing or freeing conn is left to the caller.
// Authorities testing reachability skip the bootstrap problem, since a relay they cannot reach
// says nothing about their own startup.
void connection_or_connect_failed(or_connection_t *conn, int reason, const char *msg)
{
    (void)control_event_or_conn_status(conn, OR_CONN_EVENT_FAILED, reason);
    if (!authdir_mode_tests_reachability(get_options()))
        control_event_bootstrap_problem(msg, reason, conn);
}

// Last step before a connection goes: detaches the channel, then records how the link ended. An
// open link is recorded as ended, a link started here that did not open as a failed attempt, and
// an unopened incoming link not at all.
int connection_or_about_to_close(or_connection_t *conn)
{
    const time_t now = time(nullptr);
    if (conn->chan) {
        channel_t *chan = channel_tls_to_base(conn->chan);
        /* Closing from here without the channel's knowing would leave it waiting forever. */
        if (!CHANNEL_CONDEMNED(chan))
            channel_close_from_lower_layer(chan);
        // The channel must have entered closing before it is declared closed, which the check
        // above ensures. The two pointers are cleared only after that, so that neither object
        // keeps a reference to the other.
        channel_closed(chan);
        conn->chan->conn = nullptr;
        conn->chan = nullptr;
    }

    if (conn->state == OR_CONN_STATE_OPEN) {
        // A connection held open to flush was closed on purpose and counts as a disconnect;
        // otherwise it counts as having died. With no known identity there is nobody to record it
        // against, and no closed event is sent either.
        if (conn->hold_open_until_flushed)
            rep_hist_note_disconnect(conn->identity_digest, now);
        else if (!mox_digest_is_zero(conn->identity_digest))
            rep_hist_note_connection_died(conn->identity_digest, now);
        else
            return 0;
        (void)control_event_or_conn_status(conn, OR_CONN_EVENT_CLOSED,
                                           tls_error_to_orconn_end_reason(conn->tls_error));
        return 0;
    }
    if (connection_or_nonopen_was_started_here(conn)) {
        connection_or_note_state_when_broken(conn);
        rep_hist_note_connect_failed(conn->identity_digest, now);
        (void)entry_guard_register_connect_status(conn->identity_digest, 0,
                                                  !get_options()->HTTPSProxy, now);
        // The test relies on the numeric order of the states. Failures while still connecting are
        // reported through connection_or_connect_failed, so from here only those at the TLS stage
        // or later send events.
        if (conn->state >= OR_CONN_STATE_TLS_HANDSHAKING) {
            const int reason = tls_error_to_orconn_end_reason(conn->tls_error);
            (void)control_event_or_conn_status(conn, OR_CONN_EVENT_FAILED, reason);
            if (!authdir_mode_tests_reachability(get_options()))
                control_event_bootstrap_problem(orconn_end_reason_to_control_string(reason), reason,
                                                conn);
        }
    }
    return 0;
}

/* ---- Queries ---- */

int connection_or_get_num_circuits(or_connection_t *conn)
{
    mox_assert(conn);
    return conn->chan ? channel_num_circuits(channel_tls_to_base(conn->chan)) : 0;
}

// Zero stands for no channel, so callers cannot tell a link without a channel from one whose
// channel itself reports zero.
time_t connection_or_client_used(or_connection_t *conn)
{
    mox_assert(conn);
    return conn->chan ? channel_when_last_client(channel_tls_to_base(conn->chan)) : 0;
}

/* ---- Statistics of failed connections ---- */

void connection_or_note_state_text_when_broken(const char *text)
{
    if (disable_broken_connection_counts)
        return;
    if (!broken_connection_counts)
        broken_connection_counts = strmap_new();
    // The count is stored in the map's pointer value itself, so nothing is allocated per entry. An
    // unknown text yields a null pointer, which reads as 0 and is stored back as 1. This is also
    // why the map is freed without a value destructor.
    auto count = reinterpret_cast<uintptr_t>(strmap_get(broken_connection_counts, text));
    strmap_set(broken_connection_counts, text, reinterpret_cast<void *>(count + 1));
}

void connection_or_note_state_when_broken(or_connection_t *conn)
{
    if (disable_broken_connection_counts)
        return;
    char tls_state[MAX_BROKEN_STATE_TEXT + 1];
    mox_tls_get_state_description(conn->tls, tls_state, sizeof(tls_state));
    std::string text = conn_state_to_string(conn->type, conn->state);
    text += " with SSL state ";
    text += tls_state;
    // Descriptions that differ only beyond the limit become the same key and share one count.
    if (text.size() > MAX_BROKEN_STATE_TEXT)
        text.resize(MAX_BROKEN_STATE_TEXT);
    log_info(LD_HANDSHAKE, "Connection died in state '%s'", text.c_str());
    connection_or_note_state_text_when_broken(text.c_str());
}

int connection_or_broken_state_count(void)
{
    return broken_connection_counts ? strmap_size(broken_connection_counts) : 0;
}

void connection_or_report_broken_states(int severity, log_domain_mask_t domain)
{
    if (!broken_connection_counts || disable_broken_connection_counts)
        return;
    // The text pointers are the map's own keys, not copies, so the map must not be changed or
    // freed while this list is in use.
    std::vector<std::pair<uintptr_t, const char *>> items;
    int total = 0;
    STRMAP_FOREACH(broken_connection_counts, state, void *, countptr)
    {
        const auto count = reinterpret_cast<uintptr_t>(countptr);
        total += (int)count;
        items.emplace_back(count, state);
    }
    STRMAP_FOREACH_END;
    // Highest count first; the stable sort leaves equal counts in the order the map produced them.
    std::stable_sort(items.begin(), items.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    log_fn(severity, domain, "%d connections have failed%s", total,
           items.size() > MAX_BROKEN_STATES_REPORTED ? ". Top reasons:" : ":");
    size_t n = 0;
    for (const auto &[count, state] : items) {
        // The counter is compared before it is increased, so with 12 states the first ten are
        // logged and the eleventh ends the loop. The total logged above still covers all 12.
        if (n++ == MAX_BROKEN_STATES_REPORTED)
            break;
        log_fn(severity, domain, " %d connections died in state %s", (int)count, state);
    }
}

void clear_broken_connection_map(int stop_recording)
{
    strmap_free(broken_connection_counts, nullptr);
    if (stop_recording)
        disable_broken_connection_counts = 1;
}

/* ---- Cells ---- */

/* A whole cell is there to be handled: the first of a read marks the channel active and tells
 * the build-time learner that the network is live. */
static void connection_or_note_cells_arriving(or_connection_t *conn, bool *noted)
{
    if (*noted)
        return;
    *noted = true;
    if (conn->chan)
        channel_timestamp_active(channel_tls_to_base(conn->chan));
    circuit_build_times_network_is_live(get_circuit_build_times_mutable());
}

// Handles complete cells until the input runs short or the connection is marked for close, and
// returns 0 in either case. A partial cell stays in the buffer and is tried again when more bytes
// arrive.
int connection_or_process_cells_from_inbuf(or_connection_t *conn)
{
    /* The cells of one read arrived together: the channel's activity and the network's being
     * live are noted once for all of them. */
    bool noted = false;
    while (true) {
        log_debug(LD_OR, "%d: starting, inbuf_datalen %d (%d pending in tls object).", (int)conn->s,
                  (int)buf_datalen(conn->inbuf),
                  conn->tls ? mox_tls_get_pending_bytes(conn->tls) : 0);
        /* A handler that closed the connection leaves the rest of its input unread. */
        if (conn->marked_for_close)
            return 0;
        var_cell_t *var_cell = nullptr;
        // A true result means that a variable-length cell is next in the buffer, even if it is
        // incomplete. Only a false result allows the bytes to be read as a fixed-size cell.
        // link_proto is read afresh on each pass, so a version settled by one cell's handler
        // applies to the next.
        if (fetch_var_cell_from_buf(conn->inbuf, &var_cell, conn->link_proto)) {
            if (!var_cell)
                return 0; /* The payload has not all arrived. */
            connection_or_note_cells_arriving(conn, &noted);
            channel_tls_handle_var_cell(var_cell, conn);
            // The cell stays owned by this loop, so the handler must not keep a pointer to it
            // after returning.
            var_cell_free(var_cell);
        } else {
            // Copied once per cell so that the size taken from the buffer and the layout used for
            // unpacking agree, whatever the handler changes afterwards.
            const int wide_circ_ids = conn->wide_circ_ids;
            const size_t cell_network_size = get_cell_network_size(wide_circ_ids);
            if (buf_datalen(conn->inbuf) < cell_network_size)
                return 0;
            connection_or_note_cells_arriving(conn, &noted);
            // Sized for the larger of the cell formats, since the circuit ID width is known only
            // at run time; just cell_network_size bytes of it are filled.
            char buf[CELL_MAX_NETWORK_SIZE];
            connection_fetch_from_buf(buf, cell_network_size, TO_CONN(conn));
            cell_t cell;
            cell_unpack(&cell, buf, wide_circ_ids);
            channel_tls_handle_cell(&cell, conn);
        }
    }
}

// Packs the cell in the connection's circuit ID width and queues it for output. During a V3
// handshake the cell is also recorded in the handshake state, which has to cover what was sent as
// well as what was received.
void connection_or_write_cell_to_buf(const cell_t *cell, or_connection_t *conn)
{
    mox_assert(cell);
    mox_assert(conn);
    packed_cell_t networkcell;
    cell_pack(&networkcell, cell, conn->wide_circ_ids);
    connection_write_to_buf(networkcell.body, get_cell_network_size(conn->wide_circ_ids),
                            TO_CONN(conn));
    if (conn->chan)
        channel_timestamp_active(channel_tls_to_base(conn->chan));
    if (conn->state == OR_CONN_STATE_OR_HANDSHAKING_V3 && conn->handshake_state)
        or_handshake_state_record_cell(conn, conn->handshake_state, cell, 0);
}

void connection_or_write_var_cell_to_buf(const var_cell_t *cell, or_connection_t *conn)
{
    mox_assert(cell);
    mox_assert(conn);
    char hdr[VAR_CELL_MAX_HEADER_SIZE];
    const int n = var_cell_pack_header(cell, hdr, conn->wide_circ_ids);
    // Header and payload are queued as two writes, so nothing else may be written to this
    // connection between them, or the peer would take those bytes as payload.
    connection_write_to_buf(hdr, (size_t)n, TO_CONN(conn));
    connection_write_to_buf(reinterpret_cast<const char *>(cell->payload), cell->payload_len,
                            TO_CONN(conn));
    // As with fixed cells, recording stops once the state leaves the V3 handshake, so the state
    // must not be changed before the last cell that belongs in the record is written.
    if (conn->state == OR_CONN_STATE_OR_HANDSHAKING_V3 && conn->handshake_state)
        or_handshake_state_record_var_cell(conn, conn->handshake_state, cell, 0);
    if (conn->chan)
        channel_timestamp_active(channel_tls_to_base(conn->chan));
}
