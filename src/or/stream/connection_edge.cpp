/*
 * Runs the common life of edge streams, both the client's own and those an exit serves: reading
 * input by state, sending END, closing, and opening streams with BEGIN, BEGIN_DIR or RESOLVE. A
 * client stream reaches the two send functions in circuit wait with its circuit already attached;
 * they take a stream id, send the opening cell and move the state on, after which input is turned
 * into DATA cells. Closing has a fixed order: connection_edge_end comes before the connection is
 * marked for close, and the about-to-close functions then check what was left undone and unlink
 * the stream. The fields edge_has_sent_end, end_reason and has_finished carry that bookkeeping
 * from one step to the next.
 */
#define CONNECTION_EDGE_PRIVATE
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap.h"

#include "common/address.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_events.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/stream/dns.h"
#include "common/compat_socket.h"
#include <arpa/inet.h>
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/addressmap.h"
#include "or/stream/dnsserv.h"
#include "or/stream/connection_ap_reply.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"
#include "or/stream/connection_ap_pending.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/proto_socks.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerset.h"

/* Whether a client stream that waits for CONNECTED may send its data already: only on an open
 * general or joined rendezvous circuit, and only when the exit was judged to accept it. */
static bool connection_ap_can_send_optimistic(edge_connection_t *conn)
{
    const circuit_t *circ = conn->on_circuit;
    // With no circuit, or one still being built, the data stays in the input buffer.
    if (!circ || circ->state != CIRCUIT_STATE_OPEN)
        return false;
    if (circ->purpose != CIRCUIT_PURPOSE_C_GENERAL &&
        circ->purpose != CIRCUIT_PURPOSE_C_REND_JOINED)
        return false;
    // The cast to an entry connection holds because the one caller gets here from
    // AP_CONN_STATE_CONNECT_WAIT, a client state.
    return EDGE_TO_ENTRY_CONN(conn)->may_use_optimistic_data;
}

/* Turns the stream's input into DATA cells. A stream that cannot package is closed here
 * without an END: the failure means it has no circuit to send one on. */
static int connection_edge_package_input(edge_connection_t *conn, int package_partial)
{
    if (connection_edge_package_raw_inbuf(conn, package_partial, nullptr) < 0) {
        // The packaging code may have marked the connection itself, so the mark is checked first
        // to avoid setting it twice.
        if (!conn->marked_for_close)
            connection_mark_for_close(conn);
        return -1;
    }
    return 0;
}

// Dispatches on the stream's state: handshake states hand the input to their parser, open states
// package it, and waiting states leave it in inbuf. The handlers' results are passed straight
// back, and -1 from packaging or from an unexpected state means the connection is marked for
// close.
int connection_edge_process_inbuf(edge_connection_t *conn, int package_partial)
{
    mox_assert(conn);
    switch (conn->state) {
    case AP_CONN_STATE_SOCKS_WAIT:
        return connection_ap_handshake_process_socks(EDGE_TO_ENTRY_CONN(conn));
    case AP_CONN_STATE_NATD_WAIT:
        return connection_ap_process_natd(EDGE_TO_ENTRY_CONN(conn));
    case EXIT_CONN_STATE_OPEN:
    case AP_CONN_STATE_OPEN:
        return connection_edge_package_input(conn, package_partial);
    case AP_CONN_STATE_CONNECT_WAIT:
        // The BEGIN is already out, so data may follow it before CONNECTED arrives. If the circuit
        // or the exit does not permit that, control drops into the waiting states below.
        if (connection_ap_can_send_optimistic(conn)) {
            log_info(LD_EDGE,
                     "data from edge while in '%s' state. Sending it anyway. "
                     "package_partial=%d, buflen=%ld",
                     conn_state_to_string(conn->type, conn->state), package_partial,
                     (long)buf_datalen(conn->inbuf));
            return connection_edge_package_input(conn, package_partial);
        }
        [[fallthrough]];
    case EXIT_CONN_STATE_CONNECTING:
    case AP_CONN_STATE_RENDDESC_WAIT:
    case AP_CONN_STATE_CONTROLLER_WAIT:
    case AP_CONN_STATE_CIRCUIT_WAIT:
    case AP_CONN_STATE_RESOLVE_WAIT:
        log_info(LD_EDGE, "data from edge while in '%s' state. Leaving it on buffer.",
                 conn_state_to_string(conn->type, conn->state));
        // Nothing is consumed here. For a client stream, connection_ap_handshake_send_begin offers
        // the buffered bytes to the circuit right after the BEGIN; otherwise they wait for a later
        // call in a state that packages them.
        return 0;
    // The END is sent before the mark because connection_edge_end refuses to send on a connection
    // already marked for close.
    default:
        log_warn(LD_BUG, "Got unexpected state %d. Closing.", conn->state);
        (void)connection_edge_end(conn, END_STREAM_REASON_INTERNAL);
        if (!conn->marked_for_close)
            connection_mark_for_close(conn);
        return -1;
    }
}

/* The purposes of the circuits a client builds for itself, on which it never tells the exit its
 * own reasons for ending a stream. */
static bool circuit_is_own_client_circuit(const circuit_t *circ)
{
    // This is a range test on the numeric order of the purposes. A purpose added between the two
    // bounds is treated as a client circuit too, and its END cells then carry MISC in place of the
    // real reason.
    return circ->purpose >= CIRCUIT_PURPOSE_C_GENERAL &&
           circ->purpose <= CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT;
}

/* The END body: the reason, and for an exit policy refusal the address that was refused with
 * its clipped lifetime, so that the client can remember the exit will not take it. Returns the
 * length. */
static size_t connection_edge_end_payload(const edge_connection_t *conn, uint8_t reason,
                                          char payload[1 + 16 + 4])
{
    payload[0] = (char)reason;
    // On a rendezvous stream the refused address stays out of the cell, so the other side does not
    // learn where the service connects to.
    if (reason != END_STREAM_REASON_EXITPOLICY || connection_edge_is_rendezvous_stream(conn))
        return 1;
    // The lifetime is clipped first and then put into network byte order, as the cell needs it.
    const uint32_t ttl = htonl(dns_clip_ttl(conn->address_ttl));
    switch (mox_addr_family(&conn->addr)) {
    case AF_INET: {
        const uint32_t a = mox_addr_to_ipv4n(&conn->addr);
        memcpy(payload + 1, &a, 4);
        memcpy(payload + 5, &ttl, 4);
        // One reason byte, four address bytes and four lifetime bytes: 1 + 4 + 4 = 9.
        return 9;
    }
    case AF_INET6:
        memcpy(payload + 1, mox_addr_to_in6_addr8(&conn->addr), 16);
        memcpy(payload + 17, &ttl, 4);
        // 1 + 16 + 4 = 21, which fills the caller's buffer exactly; a longer form needs a larger
        // array in connection_edge_end as well.
        return 21;
    default:
        /* Nothing to name: the reason alone. */
        return 1;
    }
}

// Sends at most one END per attempt and records the local reason. A second call returns -1 and
// changes nothing, while a call on a connection marked for close returns 0 without sending or
// recording. A stream that moves to another circuit must have edge_has_sent_end and end_reason
// cleared, as retry_on_new_circuit does.
int connection_edge_end(edge_connection_t *conn, uint8_t reason)
{
    mox_assert(conn);
    if (conn->edge_has_sent_end) {
        log_warn(LD_BUG,
                 "(Harmless.) Calling connection_edge_end (reason %d) on an already ended "
                 "stream?",
                 reason);
        return -1;
    }
    if (conn->marked_for_close) {
        log_warn(LD_BUG, "called on conn that's already marked for close at %s:%d.",
                 conn->marked_for_close_file, conn->marked_for_close);
        return 0;
    }
    circuit_t *circ = conn->on_circuit;
    char payload[1 + 16 + 4];
    size_t len;
    /* A client never tells the exit why it gives up. */
    if (circ && circuit_is_own_client_circuit(circ)) {
        // The cell says MISC, yet end_reason below still gets the real reason, so controllers can
        // be told the truth.
        payload[0] = (char)END_STREAM_REASON_MISC;
        len = 1;
    } else {
        len = connection_edge_end_payload(conn, reason, payload);
    }
    // A missing circuit, or one that is closing, is no error: the cell is skipped and the
    // bookkeeping below is still done.
    if (circ && !circ->marked_for_close) {
        log_debug(LD_EDGE, "Sending end on conn (fd %d).", (int)conn->s);
        (void)connection_edge_send_command(conn, RELAY_COMMAND_END, payload, len);
    } else {
        log_debug(LD_EDGE, "No circ to send end on conn (fd %d).", (int)conn->s);
    }
    // Set whether or not a cell went out. It means that the END step is done, and the
    // about-to-close functions warn when it is missing.
    conn->edge_has_sent_end = 1;
    conn->end_reason = reason;
    return 0;
}

// Takes the error from the stream's own socket and maps it to an END reason, so it has to run
// while that socket is still open.
int connection_edge_end_errno(edge_connection_t *conn)
{
    mox_assert(conn);
    return connection_edge_end(conn,
                               (uint8_t)errno_to_stream_end_reason(mox_socket_errno(conn->s)));
}

// Input left on an open stream delays the close, whereas in other states buffered bytes do not
// hold it back. The order is END, then has_finished, then the mark: the END needs an unmarked
// connection, and has_finished keeps connection_ap_about_to_close from warning about a missing
// SOCKS reply.
int connection_edge_reached_eof(edge_connection_t *conn)
{
    mox_assert(conn);
    /* What the peer sent before closing goes out first; the next EOF closes the stream. */
    if (buf_datalen(conn->inbuf) && connection_state_is_open(conn))
        return 0;
    log_info(LD_EDGE, "conn (fd %d) reached eof. Closing.", (int)conn->s);
    if (!conn->marked_for_close) {
        (void)connection_edge_end(conn, END_STREAM_REASON_DONE);
        /* The application is gone: nobody is left to answer. */
        if (conn->type == CONN_TYPE_AP && EDGE_TO_ENTRY_CONN(conn)->socks_request)
            EDGE_TO_ENTRY_CONN(conn)->socks_request->has_finished = 1;
        connection_mark_for_close(conn);
    }
    return 0;
}

int connection_edge_finished_flushing(edge_connection_t *conn)
{
    mox_assert(conn);
    switch (conn->state) {
    case EXIT_CONN_STATE_OPEN:
    case AP_CONN_STATE_OPEN:
        // Delivery to the local side has caught up, so this is the moment to ask whether the other
        // end may be granted more data.
        connection_edge_consider_sending_sendme(conn);
        return 0;
    case AP_CONN_STATE_SOCKS_WAIT:
    case AP_CONN_STATE_RENDDESC_WAIT:
    case AP_CONN_STATE_CONTROLLER_WAIT:
    case AP_CONN_STATE_CIRCUIT_WAIT:
    case AP_CONN_STATE_CONNECT_WAIT:
    case AP_CONN_STATE_RESOLVE_WAIT:
    case AP_CONN_STATE_NATD_WAIT:
        // Bytes flushed before the stream is open are not stream data, so no window is affected.
        return 0;
    default:
        log_warn(LD_BUG, "Called in unexpected state %d.", conn->state);
        return -1;
    }
}

// The same SENDME check as after a full flush, made on partial progress. Other states are passed
// over silently here, where connection_edge_finished_flushing warns about unexpected ones.
int connection_edge_flushed_some(edge_connection_t *conn)
{
    mox_assert(conn);
    if (conn->state == EXIT_CONN_STATE_OPEN || conn->state == AP_CONN_STATE_OPEN)
        connection_edge_consider_sending_sendme(conn);
    return 0;
}

void connection_exit_about_to_close(edge_connection_t *conn)
{
    mox_assert(conn);
    if (!conn->edge_has_sent_end)
        log_warn(LD_BUG, "(Harmless.) Edge connection (marked at %s:%d) hasn't sent end yet?",
                 conn->marked_for_close_file, conn->marked_for_close);
    // The circuit has to drop its link to the stream before the connection goes away, or its
    // stream list would point at freed memory.
    if (conn->on_circuit)
        circuit_detach_stream(conn->on_circuit, conn);
    /* A stream closed before its answer must not be told it later. */
    if (conn->state == EXIT_CONN_STATE_RESOLVING)
        connection_dns_remove(conn);
}

/* Tells controllers that the stream closed, unless they were told already. */
static void connection_ap_report_closed(entry_connection_t *conn, int reason)
{
    // connection_edge_destroy sets this flag in end_reason after making its own report, so the
    // later close pass ends here and controllers see one CLOSED event.
    if (reason & END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED)
        return;
    (void)control_event_stream_bandwidth(ENTRY_TO_EDGE_CONN(conn));
    (void)control_event_stream_status(conn, STREAM_EVENT_CLOSED, reason);
}

// The last step for a client stream. It first warns about obligations left open (END, SOCKS reply,
// end reason, DNS answer), then takes the stream out of the pending list, reports the close and
// detaches it from its circuit. The warnings do not stop the cleanup.
void connection_ap_about_to_close(entry_connection_t *entry_conn)
{
    mox_assert(entry_conn);
    edge_connection_t *edge = ENTRY_TO_EDGE_CONN(entry_conn);
    connection_t *conn = ENTRY_TO_CONN(entry_conn);
    if (!edge->edge_has_sent_end)
        log_warn(LD_BUG, "(Harmless.) Edge connection (marked at %s:%d) hasn't sent end yet?",
                 conn->marked_for_close_file, conn->marked_for_close);
    if (entry_conn->socks_request && !entry_conn->socks_request->has_finished)
        log_warn(LD_BUG, "Closing stream (marked at %s:%d) without sending back a socks reply.",
                 conn->marked_for_close_file, conn->marked_for_close);
    if (!edge->end_reason)
        log_warn(LD_BUG, "Closing stream (marked at %s:%d) without having set end_reason.",
                 conn->marked_for_close_file, conn->marked_for_close);
    if (entry_conn->dns_server_request) {
        log_warn(LD_BUG, "Closing stream (marked at %s:%d) without having replied to DNS request.",
                 conn->marked_for_close_file, conn->marked_for_close);
        // The DNS request is still owed an answer, so it is rejected here and not left hanging.
        dnsserv_reject_request(entry_conn);
    }
    if (conn->state == AP_CONN_STATE_CIRCUIT_WAIT)
        connection_ap_mark_as_non_pending_circuit(entry_conn);
    // A second look for a stream whose state moved on while it stayed in the pending list. Left
    // there, the list would keep a pointer to a connection that is about to be freed.
    if (connection_ap_is_pending_for_testing(entry_conn)) {
        log_warn(LD_BUG, "What was %p doing in pending_entry_connections in %s?", (void *)conn,
                 "about_to_close");
        connection_ap_mark_as_non_pending_circuit(entry_conn);
    }
    connection_ap_report_closed(entry_conn, edge->end_reason);
    if (edge->on_circuit)
        circuit_detach_stream(edge->on_circuit, edge);
}


// Called when the stream's circuit is going away. Client streams are closed with reason DESTROY
// and reported at once; exit streams flush their remaining output first. A stream already marked
// for close just loses its circuit pointers.
void connection_edge_destroy(circid_t circ_id, edge_connection_t *conn)
{
    if (!conn->marked_for_close) {
        log_info(LD_EDGE, "CircID %u: At an edge. Marking connection for close.",
                 (unsigned)circ_id);
        if (conn->type == CONN_TYPE_AP) {
            entry_connection_t *entry_conn = EDGE_TO_ENTRY_CONN(conn);
            // This comes first because the flag is added to end_reason below: setting the flag
            // earlier would make the stream look as if it already had a reason.
            connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_DESTROY);
            connection_ap_report_closed(entry_conn, END_STREAM_REASON_DESTROY);
            /* Told now: the close pass must not tell it again. */
            conn->end_reason |= END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
        } else {
            /* The circuit is gone: there is nobody to send an END to. */
            conn->edge_has_sent_end = 1;
            // Both fields are written directly because connection_edge_end would try to send on
            // the dying circuit.
            conn->end_reason =
                END_STREAM_REASON_DESTROY | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
            /* What the circuit delivered before it went still reaches the destination. */
            connection_mark_and_flush(conn);
        }
    }
    // Cleared for marked streams too. The close pass tests on_circuit before detaching, so null
    // keeps it away from a circuit that may be gone by then.
    conn->cpath_layer = nullptr;
    conn->on_circuit = nullptr;
}

// The pending list belongs to its own module; no static state is kept here.
void connection_edge_free_all(void)
{
    connection_ap_pending_free_all();
}

/* ---- Opening streams: BEGIN, BEGIN_DIR and RESOLVE ---- */

/* Takes a stream id for conn on circ. When none is free the stream is closed and the circuit
 * takes no more. 0 when conn has an id, -1 when it was closed. */
static int connection_ap_take_stream_id(entry_connection_t *ap_conn, origin_circuit_t *circ)
{
    edge_connection_t *edge_conn = ENTRY_TO_EDGE_CONN(ap_conn);
    edge_conn->stream_id = get_unique_stream_id_by_circ(circ);
    // Zero is what get_unique_stream_id_by_circ returns when it finds no free id.
    if (edge_conn->stream_id != 0)
        return 0;
    connection_mark_unattached_ap(ap_conn, END_STREAM_REASON_INTERNAL);
    mark_circuit_unusable_for_new_conns(circ);
    return -1;
}

/* Whether the exit's policy, as far as this client knows it, leaves IPv6 at port open. */
static bool exit_may_accept_ipv6(const node_t *exitnode, uint16_t port)
{
    // The null IPv6 address stands for an unspecified destination, so the policy is asked about
    // the family and port alone.
    mox_addr_t any6;
    mox_addr_make_null(&any6, AF_INET6);
    // Any verdict but a rejection counts as yes, so an uncertain one does too; the exit makes the
    // final decision.
    return compare_mox_addr_to_node_policy(&any6, port, exitnode) != ADDR_POLICY_REJECTED;
}

/* The BEGIN flags for the stream: which address families the exit may connect it to, judged by
 * the client port's settings and by what the exit's policy says of IPv6. */
static uint32_t connection_ap_get_begincell_flags(entry_connection_t *ap_conn)
{
    edge_connection_t *edge_conn = ENTRY_TO_EDGE_CONN(ap_conn);
    const entry_port_cfg_t *cfg = &ap_conn->entry_cfg;
    if (ap_conn->use_begindir)
        return 0;
    // on_circuit is read without a check, so the stream must be attached before the flags are
    // worked out.
    if (edge_conn->on_circuit->purpose != CIRCUIT_PURPOSE_C_GENERAL)
        return 0;
    // Zero asks for plain IPv4, which needs no flags in the cell.
    if (cfg->ipv4_traffic && !cfg->ipv6_traffic)
        return 0;
    const crypt_path_t *hop = edge_conn->cpath_layer;
    if (!hop || !hop->extend_info)
        return 0;
    const node_t *exitnode = node_get_by_id(hop->extend_info->identity_digest);
    const uint16_t port = ap_conn->socks_request->port;
    if (cfg->ipv4_traffic) {
        if (!exitnode || !exit_may_accept_ipv6(exitnode, port))
            return 0;
        // The exit may use either family; prefer_ipv6 merely adds which one to try first.
        return cfg->prefer_ipv6 ? BEGIN_FLAG_IPV6_OK | BEGIN_FLAG_IPV6_PREFERRED
                                : BEGIN_FLAG_IPV6_OK;
    }
    if (cfg->ipv6_traffic && exitnode && exit_may_accept_ipv6(exitnode, port))
        return BEGIN_FLAG_IPV6_OK | BEGIN_FLAG_IPV4_NOT_OK;
    // Reached when the port allows neither family, or allows IPv6 alone while the exit is unknown
    // or rejects it. The BEGIN is still sent, with IPv4 ruled out and IPv6 not offered.
    log_warn(LD_EDGE,
             "I'm about to ask a node for a connection that I am telling it to fulfil with "
             "neither IPv4 nor IPv6. That's not going to work. Did you perhaps ask for an IPv6 "
             "address on an IPv4Only port, or vice versa?");
    return BEGIN_FLAG_IPV4_NOT_OK;
}

// Writes address, colon, port and a NUL, followed by four flag bytes if flags is not zero. For
// "example.com" and 443 the text has 15 characters, so the length is 16, or 20 with flags.
// payload_out must have room for RELAY_PAYLOAD_SIZE bytes, since the whole of it is zeroed.
size_t begin_cell_format_payload(char *payload_out, const char *address, uint16_t port,
                                 uint32_t flags)
{
    memset(payload_out, 0, RELAY_PAYLOAD_SIZE);
    const int n = snprintf(payload_out, RELAY_PAYLOAD_SIZE, "%s:%d", address, (int)port);
    /* A text that does not fit is cut; its NUL stays inside the cell. */
    size_t len = n < 0 ? 1 : (size_t)n + 1;
    // snprintf returns the length the full text would have had, so after a cut len can exceed the
    // buffer and is brought back to the cell size.
    if (len > RELAY_PAYLOAD_SIZE)
        len = RELAY_PAYLOAD_SIZE;
    // Flags are left out when fewer than four bytes remain, so a cut address travels without them.
    if (flags && len <= RELAY_PAYLOAD_SIZE - 4) {
        const uint32_t flags_n = htonl(flags);
        memcpy(payload_out + len, &flags_n, 4);
        len += 4;
    }
    return len;
}

/* Sends what waits in the stream's input right after its BEGIN, without waiting for CONNECTED,
 * where the circuit and the exit allow it. */
static void connection_ap_send_optimistic_data(entry_connection_t *ap_conn)
{
    edge_connection_t *edge_conn = ENTRY_TO_EDGE_CONN(ap_conn);
    const circuit_t *circ = edge_conn->on_circuit;
    const size_t inlen = buf_datalen(edge_conn->inbuf);
    // This copy was made by connection_ap_detach_retriable when an earlier circuit failed; it
    // holds what had been sent there before CONNECTED.
    const size_t keptlen =
        ap_conn->sending_optimistic_data ? buf_datalen(ap_conn->sending_optimistic_data) : 0;
    if (!inlen && !ap_conn->sending_optimistic_data)
        return;
    if (circ->state != CIRCUIT_STATE_OPEN || !ap_conn->may_use_optimistic_data)
        return;
    if (circ->purpose != CIRCUIT_PURPOSE_C_GENERAL &&
        circ->purpose != CIRCUIT_PURPOSE_C_REND_JOINED)
        return;
    log_info(LD_APP, "Sending up to %ld + %ld bytes of queued-up data", (long)inlen,
             (long)keptlen);
    // The 1 lets a partly filled cell go out now. On failure the stream is marked here, and
    // nothing is reported to the caller.
    if (connection_edge_package_raw_inbuf(edge_conn, 1, nullptr) < 0 &&
        !edge_conn->marked_for_close)
        connection_mark_for_close(edge_conn);
}

// Opens a CONNECT stream on its attached circuit: id, flags, cell, windows, state, then early
// data. A return of -1 means the stream has been closed already, so the caller must not close it
// again. A return of 0 says that the BEGIN was sent, even if sending the early data then closed
// the stream.
int connection_ap_handshake_send_begin(entry_connection_t *ap_conn)
{
    edge_connection_t *edge_conn = ENTRY_TO_EDGE_CONN(ap_conn);
    mox_assert(edge_conn->type == CONN_TYPE_AP);
    mox_assert(edge_conn->state == AP_CONN_STATE_CIRCUIT_WAIT);
    mox_assert(ap_conn->socks_request);
    mox_assert(ap_conn->socks_request->command == SOCKS_CMD_CONNECT);
    mox_assert(edge_conn->on_circuit && CIRCUIT_IS_ORIGIN(edge_conn->on_circuit));
    origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(edge_conn->on_circuit);

    if (connection_ap_take_stream_id(ap_conn, circ) < 0)
        return -1;
    edge_conn->begincell_flags = connection_ap_get_begincell_flags(ap_conn);

    char payload[RELAY_PAYLOAD_SIZE];
    /* An onion service chooses the target by the port alone. */
    const char *address =
        circ->purpose == CIRCUIT_PURPOSE_C_GENERAL ? ap_conn->socks_request->address : "";
    const size_t payload_len = begin_cell_format_payload(
        payload, address, ap_conn->socks_request->port, edge_conn->begincell_flags);

    log_info(LD_APP, "Sending relay cell %d on circ %u to begin stream %d.",
             ap_conn->use_begindir ? 1 : 0, (unsigned)circ->n_circ_id, edge_conn->stream_id);
    // A directory stream names no target, because the relay itself answers it: BEGIN_DIR goes out
    // with an empty body and the formatted payload is not used.
    uint8_t command = RELAY_COMMAND_BEGIN_DIR;
    const char *body = nullptr;
    size_t body_len = 0;
    if (!ap_conn->use_begindir) {
        // An ordinary BEGIN must not leave on a one-hop circuit, where a single relay would see
        // both the client and its destination.
        mox_assert(!(circ->build_state && circ->build_state->onehop_tunnel));
        command = RELAY_COMMAND_BEGIN;
        body = payload;
        body_len = payload_len;
    }
    if (connection_edge_send_command(edge_conn, command, body, body_len) < 0)
        return -1; /* the sending path closed the stream */

    // The windows are set before early data goes out, since packaging spends from package_window.
    edge_conn->package_window = STREAMWINDOW_START;
    edge_conn->deliver_window = STREAMWINDOW_START;
    edge_conn->state = AP_CONN_STATE_CONNECT_WAIT;
    log_info(LD_APP, "Address/port sent, ap socket %d, n_circ_id %u", (int)edge_conn->s,
             (unsigned)circ->n_circ_id);
    (void)control_event_stream_status(ap_conn, STREAM_EVENT_SENT_CONNECT, 0);
    connection_ap_send_optimistic_data(ap_conn);
    return 0;
}

// Opens a RESOLVE or RESOLVE_PTR stream, on a general circuit only. Both commands send the same
// RESOLVE cell; a reverse lookup is told apart by the form of its name. As with BEGIN, -1 means
// the stream is closed already.
int connection_ap_handshake_send_resolve(entry_connection_t *ap_conn)
{
    edge_connection_t *edge_conn = ENTRY_TO_EDGE_CONN(ap_conn);
    mox_assert(edge_conn->type == CONN_TYPE_AP);
    mox_assert(edge_conn->state == AP_CONN_STATE_CIRCUIT_WAIT);
    mox_assert(ap_conn->socks_request);
    const uint8_t command = ap_conn->socks_request->command;
    mox_assert(command == SOCKS_CMD_RESOLVE || command == SOCKS_CMD_RESOLVE_PTR);
    mox_assert(edge_conn->on_circuit && CIRCUIT_IS_ORIGIN(edge_conn->on_circuit));
    mox_assert(edge_conn->on_circuit->purpose == CIRCUIT_PURPOSE_C_GENERAL);
    origin_circuit_t *circ = TO_ORIGIN_CIRCUIT(edge_conn->on_circuit);

    if (connection_ap_take_stream_id(ap_conn, circ) < 0)
        return -1;

    const char *name = ap_conn->socks_request->address;
    // Declared outside the branch because name may point into it until the cell is sent.
    char ptr_name[REVERSE_LOOKUP_NAME_BUF_LEN];
    if (command == SOCKS_CMD_RESOLVE_PTR) {
        mox_addr_t addr;
        // Zero is refused along with negative results: a reverse lookup needs input that yields an
        // address.
        if (mox_addr_parse_PTR_name(&addr, name, AF_UNSPEC, 1) <= 0) {
            log_warn(LD_APP, "Rejecting ill-formed reverse lookup of %s", safe_str_client(name));
            connection_mark_unattached_ap(ap_conn, END_STREAM_REASON_INTERNAL);
            return -1;
        }
        if (mox_addr_to_PTR_name(ptr_name, sizeof(ptr_name), &addr) < 0) {
            log_warn(LD_BUG, "Couldn't generate reverse lookup hostname of %s",
                     safe_str_client(name));
            connection_mark_unattached_ap(ap_conn, END_STREAM_REASON_INTERNAL);
            return -1;
        }
        // The name is rebuilt from the parsed address, so the exit gets a uniform spelling and not
        // the application's own text.
        name = ptr_name;
    }

    log_debug(LD_APP, "Sending relay cell to begin stream %d.", edge_conn->stream_id);
    // The + 1 sends the terminating NUL as part of the body.
    if (connection_edge_send_command(edge_conn, RELAY_COMMAND_RESOLVE, name, strlen(name) + 1) < 0)
        return -1; /* the sending path closed the stream */

    if (!edge_conn->address)
        edge_conn->address = mox_dup_addr(&edge_conn->addr);
    // No windows are set up, unlike after BEGIN: a resolve is one question with its answer and
    // carries no DATA.
    edge_conn->state = AP_CONN_STATE_RESOLVE_WAIT;
    log_info(LD_APP, "Address sent for resolve, ap socket %d, n_circ_id %u", (int)edge_conn->s,
             (unsigned)circ->n_circ_id);
    (void)control_event_stream_status(ap_conn, STREAM_EVENT_SENT_RESOLVE, 0);
    return 0;
}

// Fills the body that tells a client which address its stream reached. IPv4 takes 4 + 4 = 8 bytes;
// IPv6 takes four zero bytes, a type byte, 16 address bytes and a 4-byte lifetime, 25 in all. The
// buffer needs CONNECTED_PAYLOAD_MAX_LEN bytes whatever the family, and another family gives -1.
int connected_cell_format_payload(uint8_t *payload_out, const mox_addr_t *addr, uint32_t ttl)
{
    memset(payload_out, 0, CONNECTED_PAYLOAD_MAX_LEN);
    const uint32_t ttl_n = htonl(dns_clip_ttl(ttl));
    switch (mox_addr_family(addr)) {
    case AF_INET: {
        const uint32_t a = mox_addr_to_ipv4n(addr);
        memcpy(payload_out, &a, 4);
        memcpy(payload_out + 4, &ttl_n, 4);
        return 8;
    }
    case AF_INET6:
        // Bytes 0 to 3 keep their zeros from the memset; they tell the reader that this is not the
        // IPv4 form.
        payload_out[4] = RESOLVED_TYPE_IPV6;
        memcpy(payload_out + 5, mox_addr_to_in6_addr8(addr), 16);
        memcpy(payload_out + 21, &ttl_n, 4);
        return CONNECTED_PAYLOAD_MAX_LEN;
    default:
        return -1;
    }
}

// Ends a stream by its id alone, without a connection object, so nothing is recorded on a stream.
// The client rule of connection_edge_end applies here too, but an exit policy refusal goes out as
// the bare reason, without the address. circ must not be null, as its purpose is read.
void relay_send_end_cell_from_edge(streamid_t stream_id, circuit_t *circ, uint8_t reason,
                                   crypt_path_t *cpath_layer)
{
    const char payload = (char)(circuit_is_own_client_circuit(circ) ? END_STREAM_REASON_MISC
                                                                    : reason);
    (void)relay_send_command_from_edge(stream_id, circ, RELAY_COMMAND_END, &payload, 1,
                                       cpath_layer);
}

// Tries ids from next_stream_id upwards and returns the first that no stream on the circuit holds.
// The counter moves on with each try, so the next search starts after the last id given out, which
// delays the reuse of recent ids.
streamid_t get_unique_stream_id_by_circ(origin_circuit_t *circ)
{
    // 1 << 16 is 65536 tries, one full round of the 16-bit ids in a relay cell. If the counter
    // stands at 65535 and that id is taken, it wraps to 0, which is skipped, and 1 is tried next.
    for (uint32_t attempts = 0; attempts < (1u << 16); ++attempts) {
        const streamid_t test_stream_id = circ->next_stream_id++;
        if (test_stream_id == 0)
            continue;
        bool in_use = false;
        // Only the circuit's p_streams list is searched, so a stream has to be linked there for
        // its id to count as taken.
        for (const edge_connection_t *c = circ->p_streams; c; c = c->next_stream) {
            if (c->stream_id == test_stream_id) {
                in_use = true;
                break;
            }
        }
        if (!in_use)
            return test_stream_id;
    }
    log_warn(LD_APP, "No unused stream IDs. Failing.");
    return 0;
}
