/* Each connection type's handlers: the owner's functions behind the record's checked downcast. */
#include "or/app/app_connections.h"

#include <cerrno>
#include <cinttypes>
#include <cstdint>

#include "common/compat_socket.h"

#include "or/circuit/bridges.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "common/log.h"
#include "common/util.h"
#include "common/address.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/policies.h"
#include "or/control/control.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/link/channel_cells.h"
#include "or/link/connection_or.h"
#include "or/link/connection_or_map.h"
#include "or/link/or_handshake.h"
#include "or/link/ext_orport.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_handlers.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/proto_socks.h"
#include "or/mainloop/proxy_client.h"
#include "or/mainloop/token_bucket.h"
#include "or/or.h"
#include "or/history/bwhist.h"
#include "or/history/rephist.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendcommon.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/connection_ap.h"
#include "or/stream/connection_exit.h"
#include "or/stream/dns.h"
#include "or/stream/dnsserv.h"
#include "or/link/orconn_reasons.h"
#include "or/stream/reasons.h"
#include "or/control/control_connection_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/listener_connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/circuit/crypt_path_st.h"

/* ---- Links (OR connections) and the Extended ORPort ---- */

static int or_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    // Links have no use for package_partial; among the handlers here only the stream one passes it
    // on.
    return connection_or_process_inbuf(TO_OR_CONN(conn));
}

static int or_flushed_some(connection_t *conn)
{
    // Filled in for links only; the Extended ORPort table leaves this slot empty.
    return connection_or_flushed_some(TO_OR_CONN(conn));
}

static int or_finished_flushing(connection_t *conn)
{
    return connection_or_finished_flushing(TO_OR_CONN(conn));
}

/* Links and Extended ORPort connections end the same way. */
static int or_reached_eof(connection_t *conn)
{
    return connection_or_reached_eof(TO_OR_CONN(conn));
}

static int or_finished_connecting(connection_t *conn)
{
    // Also for links only, as the Extended ORPort table has no handler for a finished connect.
    return connection_or_finished_connecting(TO_OR_CONN(conn));
}

static void or_about_to_close(connection_t *conn)
{
    (void)connection_or_about_to_close(TO_OR_CONN(conn));
}

static time_t or_client_used(connection_t *conn)
{
    return connection_or_client_used(TO_OR_CONN(conn));
}

static void or_close_for_dormancy(connection_t *conn)
{
    // Logged before either closing path, so both leave the same trace.
    log_info(LD_NET, "Closing conn type %d", conn->type);
    or_connection_t *orconn = TO_OR_CONN(conn);
    /* A link without a channel is closed through the link layer, which marks it. */
    if (orconn->chan)
        channel_mark_for_close(channel_tls_to_base(orconn->chan));
    else
        connection_or_close_normally(orconn, 0);
}

// Serves as both the unlinked and the before_free handler of links. A zero digest means that the
// link is not in the identity map. or_free_fields reports a link whose digest is still set as a
// bug, so this has to run before it.
static void or_unlinked(connection_t *conn)
{
    if (!mox_digest_is_zero(TO_OR_CONN(conn)->identity_digest))
        connection_or_remove_from_identity_map(TO_OR_CONN(conn));
}

/* Before the link is open there is nothing a peer could make sense of. */
static int or_flush_on_close(connection_t *conn, size_t sz)
{
    // The negative result tells the caller that nothing was flushed, which differs from a flush of
    // zero bytes.
    if (conn->state != OR_CONN_STATE_OPEN)
        return -1;
    // The output of an open link has to leave through its TLS object; raw bytes on the socket
    // would break the encrypted stream.
    return flush_buf_tls(TO_OR_CONN(conn)->tls, conn->outbuf, sz, &conn->outbuf_flushlen);
}

// The controller hears of the new link before the handshake starts, so any later event about the
// link follows its NEW event. When -1 is returned the link has already been closed for the error
// here.
static int or_accepted(connection_t *conn, const listener_connection_t *listener)
{
    (void)listener;
    (void)control_event_or_conn_status(TO_OR_CONN(conn), OR_CONN_EVENT_NEW, 0);
    if (connection_tls_start_handshake(TO_OR_CONN(conn), 1) < 0) {
        connection_or_close_for_error(TO_OR_CONN(conn), 0);
        return -1;
    }
    return 0;
}

static void or_constructed(connection_t *conn)
{
    // A new link starts as not canonical; nothing has been learnt about its peer yet.
    connection_or_set_canonical(TO_OR_CONN(conn), 0);
}

static void ext_or_constructed(connection_t *conn)
{
    connection_or_set_canonical(TO_OR_CONN(conn), 0);
    // The identifier places the connection in a map of its own, and or_free_fields takes it out
    // again.
    connection_or_set_ext_or_identifier(TO_OR_CONN(conn));
}

static void or_close_for_error(connection_t *conn)
{
    connection_or_close_for_error(TO_OR_CONN(conn), 0);
}

// A link with a channel goes through the link layer's normal close, while one without is simply
// marked. This differs from or_close_for_dormancy, which marks the channel itself and uses the
// normal close for links that have none.
static void or_close_for_network_off(connection_t *conn)
{
    or_connection_t *or_conn = TO_OR_CONN(conn);
    if (or_conn->chan)
        connection_or_close_normally(or_conn, 0);
    else
        connection_mark_for_close(conn);
}

/* Links and Extended ORPort connections share the record. */
static void or_free_fields(connection_t *conn)
{
    or_connection_t *or_conn = TO_OR_CONN(conn);
    // The handshake state belongs to the record and goes with it, whether or not the handshake was
    // completed.
    or_handshake_state_free(or_conn->handshake_state);
    // A channel still attached here would be left pointing at freed memory. It is told of the
    // error first, and then the pointers are cut on both sides.
    if (or_conn->chan) {
        channel_t *chan = channel_tls_to_base(or_conn->chan);
        log_info(LD_CHANNEL,
                 "Freeing orconn at %p, saw channel %p with ID %" PRIu64 " left un-NULLed",
                 (void *)or_conn, (void *)chan, chan->global_identifier);
        // A channel already closed or in error has reached its final state and must not be closed
        // a second time.
        if (chan->state != CHANNEL_STATE_CLOSED && chan->state != CHANNEL_STATE_ERROR)
            channel_close_for_error(chan);
        // The channel's pointer back to the record is cleared first, while or_conn->chan can still
        // be followed.
        or_conn->chan->conn = nullptr;
        or_conn->chan = nullptr;
    }
    // The type is tested because Extended ORPort connections share this function, and for them a
    // digest that is set is no sign of a bug. For a link, the removal keeps the identity map from
    // holding a pointer to a freed record.
    if (conn->type == CONN_TYPE_OR && !mox_digest_is_zero(or_conn->identity_digest)) {
        log_warn(LD_BUG, "called on OR conn with non-zeroed identity_digest");
        connection_or_remove_from_identity_map(or_conn);
    }
    // Not limited by type, so it runs for links as well as for Extended ORPort connections.
    connection_or_remove_from_ext_or_id_map(or_conn);
}

// Only the link table names this handler, yet it also clears the Extended ORPort map, so that
// table needs no free_all of its own.
static void or_free_all(void)
{
    connection_or_clear_identity_map();
    connection_or_clear_ext_or_id_map();
    clear_broken_connection_map(1);
}

static int or_tls_handshake_step(connection_t *conn)
{
    return connection_tls_continue_handshake(TO_OR_CONN(conn));
}

static void or_tls_drained(connection_t *conn)
{
    or_connection_t *or_conn = TO_OR_CONN(conn);
    // The channel may be missing, for example after it was detached; then there is nobody to tell
    // that the output has drained.
    if (or_conn->chan)
        channel_notify_flushed(channel_tls_to_base(or_conn->chan));
}

// Closes just this link for the error. The stream counterpart, edge_append_failed, closes the
// whole circuit instead.
static void or_append_failed(connection_t *conn)
{
    log_warn(LD_NET, "write_to_buf failed on an orconn; notifying of error (fd %d)",
             (int)conn->s);
    connection_or_close_for_error(TO_OR_CONN(conn), 0);
}

static void or_socket_failed(connection_t *conn, int socket_error)
{
    // A socket can fail without leaving an error code. Zero is then reported as a connection reset
    // with a fixed text, while any other code is translated into an end reason and its system
    // message.
    if (socket_error)
        connection_or_notify_error(TO_OR_CONN(conn), errno_to_orconn_end_reason(socket_error),
                                   mox_socket_strerror(socket_error));
    else
        connection_or_notify_error(TO_OR_CONN(conn), END_OR_CONN_REASON_CONNRESET,
                                   "(unknown, errno was 0)");
}

static void or_link_failed(connection_t *conn, const char *msg)
{
    // There is no errno to translate here, so the reason is the general one and the caller's text
    // carries the detail.
    connection_or_notify_error(TO_OR_CONN(conn), END_OR_CONN_REASON_MISC, msg);
}

static int ext_or_accepted(connection_t *conn, const listener_connection_t *listener)
{
    (void)listener;
    // These connections begin with authentication, not with a TLS handshake as links do. Any
    // negative result is turned into -1.
    return connection_ext_or_start_auth(TO_OR_CONN(conn)) < 0 ? -1 : 0;
}

static int ext_or_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    // The input is parsed by the Extended ORPort's own code, although the record type is the one
    // links use.
    return connection_ext_or_process_inbuf(TO_OR_CONN(conn));
}

static int ext_or_finished_flushing(connection_t *conn)
{
    return connection_ext_or_finished_flushing(TO_OR_CONN(conn));
}

/* ---- Streams ---- */

static int edge_process_inbuf(connection_t *conn, int package_partial)
{
    // Shared by exit and client streams. This is the one input handler here for which
    // package_partial matters, so it must be passed through.
    return connection_edge_process_inbuf(TO_EDGE_CONN(conn), package_partial);
}

static int edge_flushed_some(connection_t *conn)
{
    return connection_edge_flushed_some(TO_EDGE_CONN(conn));
}

static int edge_finished_flushing(connection_t *conn)
{
    return connection_edge_finished_flushing(TO_EDGE_CONN(conn));
}

static int edge_reached_eof(connection_t *conn)
{
    return connection_edge_reached_eof(TO_EDGE_CONN(conn));
}

static int exit_finished_connecting(connection_t *conn)
{
    // Only the exit table uses this; the client table leaves the slot empty.
    return connection_edge_finished_connecting(TO_EDGE_CONN(conn));
}

static void exit_about_to_close(connection_t *conn)
{
    connection_exit_about_to_close(TO_EDGE_CONN(conn));
}

// The end reason is taken from errno, so no call that could change errno may come between the
// failed read and this handler.
static void edge_event_read_failed(connection_t *conn)
{
    (void)connection_edge_end_errno(TO_EDGE_CONN(conn));
}

static void edge_event_write_failed(connection_t *conn)
{
    /* The socket is gone, so no END cell could follow. */
    edge_connection_t *edge_conn = TO_EDGE_CONN(conn);
    // An end reason recorded earlier is kept, as it says more about the cause; INTERNAL is used
    // only when none was set.
    if (!edge_conn->end_reason)
        edge_conn->end_reason = END_STREAM_REASON_INTERNAL;
    // Set although no cell was sent, so that later closing code does not try to send one.
    edge_conn->edge_has_sent_end = 1;
}

static void exit_unlinked(connection_t *conn)
{
    // A check and not a cleanup: an exit stream still waiting for a DNS answer when it is unlinked
    // would leave the resolver with a stale pointer, so the program stops here.
    assert_connection_edge_not_dns_pending(TO_EDGE_CONN(conn));
}

// Returns 1 to admit and 0 to refuse. The decision rests on the peer's address alone, and each
// refusal is logged at notice level so that the user can see why an application was turned away.
static int ap_admits_peer(const mox_addr_t *addr)
{
    if (socks_policy_permits_address(addr))
        return 1;
    log_notice(LD_APP, "Denying socks connection from untrusted address %s.",
               fmt_and_decorate_addr(addr));
    return 0;
}

// Gives a new client stream its listener's settings, then picks the first state from the listener
// type. All fields before the switch are set for every type, so they are in place when a
// transparent stream is processed at once.
static int ap_accepted(connection_t *conn, const listener_connection_t *listener)
{
    entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
    // Assigned as a whole structure, so the stream has its own copy of the listener's settings.
    entry_conn->entry_cfg = listener->entry_cfg;
    // Records the epoch in force when the stream was accepted, so that a later change of identity
    // can be told apart from it.
    entry_conn->nym_epoch = get_signewnym_epoch();
    // The type is narrowed to eight bits, so listener type numbers must stay below 256.
    entry_conn->socks_request->listener_type = (uint8_t)listener->type;
    switch (listener->type) {
    case CONN_TYPE_AP_TRANS_LISTENER:
        entry_conn->is_transparent_ap = 1;
        // A transparent stream has no opening request to wait for: it goes straight to waiting for
        // a circuit and is processed here. This is the only branch that can fail.
        conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
        return connection_ap_process_transparent(entry_conn) < 0 ? -1 : 0;
    case CONN_TYPE_AP_NATD_LISTENER:
        entry_conn->is_transparent_ap = 1;
        // Here the destination is still to be read from the stream, so nothing is processed until
        // input arrives.
        conn->state = AP_CONN_STATE_NATD_WAIT;
        return 0;
    // Any other listener type is taken to speak SOCKS, so a new type that does not needs a case of
    // its own.
    default:
        conn->state = AP_CONN_STATE_SOCKS_WAIT;
        entry_conn->socks_request->socks_prefer_no_auth = listener->entry_cfg.socks_prefer_no_auth;
        return 0;
    }
}

// The stream's end is signalled on its circuit before the connection is marked, so the far side
// learns the reason. The result is ignored because the connection is closed either way.
static void exit_close_for_dormancy(connection_t *conn)
{
    (void)connection_edge_end(TO_EDGE_CONN(conn), END_STREAM_REASON_HIBERNATING);
    log_info(LD_NET, "Closing conn type %d", conn->type);
    connection_mark_for_close(conn);
}

static void ap_close_for_dormancy(connection_t *conn)
{
    (void)connection_edge_end(TO_EDGE_CONN(conn), END_STREAM_REASON_HIBERNATING);
    log_info(LD_NET, "Closing conn type %d", conn->type);
    // Client streams are closed with an end reason, which a plain connection_mark_for_close, used
    // for exit streams, has no argument for.
    connection_mark_unattached_ap(TO_ENTRY_CONN(conn), END_STREAM_REASON_HIBERNATING);
}

static void ap_about_to_close(connection_t *conn)
{
    connection_ap_about_to_close(TO_ENTRY_CONN(conn));
}

static void ap_check(const connection_t *conn)
{
    const entry_connection_t *entry_conn = CONST_TO_ENTRY_CONN(conn);
    // The layer is examined only for open streams that are not being closed; in other states it
    // need not be set.
    if (conn->state == AP_CONN_STATE_OPEN && !conn->marked_for_close)
        assert_cpath_layer_ok(entry_conn->cpath_layer);
}

static void ap_close_for_network_off(connection_t *conn)
{
    // Uses the same reason as dormancy, but without the connection_edge_end call that
    // ap_close_for_dormancy makes first.
    connection_mark_unattached_ap(TO_ENTRY_CONN(conn), END_STREAM_REASON_HIBERNATING);
}

static void ap_before_free(connection_t *conn)
{
    // A stream still listed as waiting for a circuit would leave a dangling entry once freed. The
    // text names the caller in the warning.
    connection_ap_warn_and_unmark_if_pending_circ(TO_ENTRY_CONN(conn), "connection_free");
}

static void edge_free_fields(connection_t *conn)
{
    // Used by both stream tables.
    rend_data_free(TO_EDGE_CONN(conn)->rend_data);
}

static void edge_append_failed(connection_t *conn)
{
    log_warn(LD_NET, "write_to_buf failed. Closing circuit (fd %d).", (int)conn->s);
    circuit_t *circ = circuit_get_by_edge_conn(TO_EDGE_CONN(conn));
    // A stream need not be on a circuit, and then there is nothing to close. When there is one,
    // all of its streams go with it.
    if (circ)
        circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
}

static void edge_socket_failed(connection_t *conn, int socket_error)
{
    // connection_edge_end_errno takes no error argument, so the code is put back into errno for
    // it; other calls may have changed errno since the failure.
    errno = socket_error;
    (void)connection_edge_end_errno(TO_EDGE_CONN(conn));
}

/* Counters of 32 bits stop at their top instead of wrapping. */
static void add_saturating_u32(uint32_t *counter, size_t n)
{
    // The sum is made in 64 bits so that it can pass the 32-bit limit and be compared. A counter
    // at 4294967290 with 10 more bytes gives 4294967300 and is stored as 4294967295.
    const uint64_t sum = (uint64_t)*counter + (uint64_t)n;
    *counter = sum > UINT32_MAX ? UINT32_MAX : (uint32_t)sum;
}

/* A client stream's bytes count on its circuit too, for the controller's circuit figures. */
static void ap_count_bytes(connection_t *conn, size_t n_read, size_t n_written)
{
    circuit_t *circ = circuit_get_by_edge_conn(TO_EDGE_CONN(conn));
    // Bytes of a stream with no circuit yet, or on a circuit that did not start here, are not
    // counted. The test also has to precede TO_ORIGIN_CIRCUIT, which is valid only for origin
    // circuits.
    if (!circ || !CIRCUIT_IS_ORIGIN(circ))
        return;
    if (n_read)
        add_saturating_u32(&TO_ORIGIN_CIRCUIT(circ)->n_read_circ_bw, n_read);
    if (n_written)
        add_saturating_u32(&TO_ORIGIN_CIRCUIT(circ)->n_written_circ_bw, n_written);
}

/* ---- Directory connections ---- */

static int dir_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    return connection_dir_process_inbuf(TO_DIR_CONN(conn));
}

/* Only an answer being written has more to send as the output drains. */
static int dir_flushed_some(connection_t *conn)
{
    // Returning 0 reports success, so a connection in another state just goes on draining.
    if (conn->state != DIR_CONN_STATE_SERVER_WRITING)
        return 0;
    return connection_dirserv_flushed_some(TO_DIR_CONN(conn));
}

static int dir_finished_flushing(connection_t *conn)
{
    return connection_dir_finished_flushing(TO_DIR_CONN(conn));
}

static int dir_reached_eof(connection_t *conn)
{
    return connection_dir_reached_eof(TO_DIR_CONN(conn));
}

static int dir_finished_connecting(connection_t *conn)
{
    return connection_dir_finished_connecting(TO_DIR_CONN(conn));
}

// The same contract as ap_admits_peer, 1 to admit and 0 to refuse, but with the directory policy.
static int dir_admits_peer(const mox_addr_t *addr)
{
    if (dir_policy_permits_address(addr))
        return 1;
    log_notice(LD_DIRSERV, "Denying dir connection from address %s.", fmt_addr(addr));
    return 0;
}

static int dir_accepted(connection_t *conn, const listener_connection_t *listener)
{
    (void)listener;
    // An accepted directory connection is the answering side, so purpose and state are set
    // together: it serves, and waits for the request.
    conn->purpose = DIR_PURPOSE_SERVER;
    conn->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
    return 0;
}

static void dir_about_to_close(connection_t *conn)
{
    connection_dir_about_to_close(TO_DIR_CONN(conn));
}

static void dir_free_fields(connection_t *conn)
{
    dir_connection_t *dir_conn = TO_DIR_CONN(conn);
    // The cached object is reference counted, so this gives up only the connection's share; other
    // holders keep theirs. The pointer is cleared afterwards so that the share cannot be given up
    // twice.
    cached_dir_decref(dir_conn->cached_dir);
    dir_conn->cached_dir = nullptr;
    rend_data_free(dir_conn->rend_data);
}

/* ---- Controllers ---- */

static int control_accepted(connection_t *conn, const listener_connection_t *listener)
{
    (void)listener;
    // Each controller starts unauthenticated, whichever listener it came through.
    conn->state = CONTROL_CONN_STATE_NEEDAUTH;
    return 0;
}

static int control_process_inbuf(connection_t *conn, int package_partial)
{
    (void)package_partial;
    return connection_control_process_inbuf(TO_CONTROL_CONN(conn));
}

static int control_finished_flushing(connection_t *conn)
{
    return connection_control_finished_flushing(TO_CONTROL_CONN(conn));
}

static int control_reached_eof(connection_t *conn)
{
    return connection_control_reached_eof(TO_CONTROL_CONN(conn));
}

static void control_before_free(connection_t *conn)
{
    // The control table has no about_to_close handler, so this last step before the record is
    // freed is where the control code learns that the connection is gone.
    connection_control_closed(TO_CONTROL_CONN(conn));
}


/* ---- The relay's bandwidth history ---- */

static const bandwidth_history_hooks_t bandwidth_history = {
    rep_hist_note_dir_bytes_read, rep_hist_note_dir_bytes_written, rep_hist_note_or_conn_bytes,
    rep_hist_note_bytes_read,     rep_hist_note_bytes_written,     rep_hist_note_exit_bytes};

/* ---- Outgoing proxies and the SOCKS parser ---- */

static int bridge_has_socks_args(const mox_addr_t *addr, uint16_t port)
{
    // Only the existence of arguments is reported; the list itself is not handed to the proxy
    // code.
    return get_socks_args_by_bridge_addrport(addr, port) != nullptr;
}

static int socks_address_is_mapped(const char *address)
{
    return addressmap_have_mapping(address, 0);
}

/* ---- The table ---- */

void app_connections_install(void)
{
    // The tables are static because only their addresses are registered below, and they must
    // outlive this call. Slots not named are null. The designators have to follow the order in
    // which the members are declared.
    static const connection_handlers_t dns_listener_handlers = {
        .events_released = dnsserv_close_listener,
        .listener_opened = dnsserv_configure_listener,
    };
    // The fullest table. or_unlinked stands in two slots, so the identity map is cleaned up at
    // whichever point comes first.
    static const connection_handlers_t or_handlers = {
        .process_inbuf = or_process_inbuf,
        .flushed_some = or_flushed_some,
        .finished_flushing = or_finished_flushing,
        .reached_eof = or_reached_eof,
        .finished_connecting = or_finished_connecting,
        .about_to_close = or_about_to_close,
        .client_used = or_client_used,
        .close_for_dormancy = or_close_for_dormancy,
        .unlinked = or_unlinked,
        .flush_on_close = or_flush_on_close,
        .accepted = or_accepted,
        .constructed = or_constructed,
        .close_for_error = or_close_for_error,
        .close_for_network_off = or_close_for_network_off,
        .before_free = or_unlinked,
        .free_fields = or_free_fields,
        .free_all = or_free_all,
        .tls_handshake_step = or_tls_handshake_step,
        .tls_drained = or_tls_drained,
        .append_failed = or_append_failed,
        .socket_failed = or_socket_failed,
        .link_failed = or_link_failed,
    };
    // Shares the record and several handlers with links, but has none of the TLS, dormancy or
    // socket failure slots.
    static const connection_handlers_t ext_or_handlers = {
        .process_inbuf = ext_or_process_inbuf,
        .finished_flushing = ext_or_finished_flushing,
        .reached_eof = or_reached_eof,
        .about_to_close = or_about_to_close,
        .accepted = ext_or_accepted,
        .constructed = ext_or_constructed,
        .free_fields = or_free_fields,
    };
    // Exit and client streams share their data and failure handlers; connecting, closing and the
    // DNS check are specific to exits.
    static const connection_handlers_t exit_handlers = {
        .process_inbuf = edge_process_inbuf,
        .flushed_some = edge_flushed_some,
        .finished_flushing = edge_finished_flushing,
        .reached_eof = edge_reached_eof,
        .finished_connecting = exit_finished_connecting,
        .about_to_close = exit_about_to_close,
        .close_for_dormancy = exit_close_for_dormancy,
        .event_read_failed = edge_event_read_failed,
        .event_write_failed = edge_event_write_failed,
        .unlinked = exit_unlinked,
        .free_fields = edge_free_fields,
        .append_failed = edge_append_failed,
        .socket_failed = edge_socket_failed,
    };
    // Adds what only a stream from a local application needs: the peer policy, the state check and
    // the circuit byte counts.
    static const connection_handlers_t ap_handlers = {
        .process_inbuf = edge_process_inbuf,
        .flushed_some = edge_flushed_some,
        .finished_flushing = edge_finished_flushing,
        .reached_eof = edge_reached_eof,
        .about_to_close = ap_about_to_close,
        .close_for_dormancy = ap_close_for_dormancy,
        .event_read_failed = edge_event_read_failed,
        .event_write_failed = edge_event_write_failed,
        .admits_peer = ap_admits_peer,
        .accepted = ap_accepted,
        .check = ap_check,
        .close_for_network_off = ap_close_for_network_off,
        .before_free = ap_before_free,
        .free_fields = edge_free_fields,
        .append_failed = edge_append_failed,
        .socket_failed = edge_socket_failed,
        .count_bytes = ap_count_bytes,
    };
    static const connection_handlers_t dir_handlers = {
        .process_inbuf = dir_process_inbuf,
        .flushed_some = dir_flushed_some,
        .finished_flushing = dir_finished_flushing,
        .reached_eof = dir_reached_eof,
        .finished_connecting = dir_finished_connecting,
        .about_to_close = dir_about_to_close,
        .admits_peer = dir_admits_peer,
        .accepted = dir_accepted,
        .free_fields = dir_free_fields,
    };
    // Controllers have no handler for dormancy or for the network being off.
    static const connection_handlers_t control_handlers = {
        .process_inbuf = control_process_inbuf,
        .finished_flushing = control_finished_flushing,
        .reached_eof = control_reached_eof,
        .accepted = control_accepted,
        .before_free = control_before_free,
    };
    // Each table must be paired with its own type: the handlers downcast the record, and a table
    // under the wrong type would fail that check.
    connection_handlers_set(CONN_TYPE_OR, &or_handlers);
    connection_handlers_set(CONN_TYPE_AP_DNS_LISTENER, &dns_listener_handlers);
    connection_handlers_set(CONN_TYPE_EXT_OR, &ext_or_handlers);
    connection_handlers_set(CONN_TYPE_EXIT, &exit_handlers);
    connection_handlers_set(CONN_TYPE_AP, &ap_handlers);
    connection_handlers_set(CONN_TYPE_DIR, &dir_handlers);
    connection_handlers_set(CONN_TYPE_CONTROL, &control_handlers);
    // The remaining calls hand functions to lower layers, which can then ask about history,
    // bridges and address mappings without depending on those modules.
    token_bucket_set_history_hooks(&bandwidth_history);
    proxy_client_set_bridge_has_socks_args_fn(bridge_has_socks_args);
    // Passed directly, with no adapter, because its signature already fits.
    connection_outgoing_set_bridge_transport_fn(get_transport_by_bridge_addrport);
    socks_set_address_is_mapped_fn(socks_address_is_mapped);
}
