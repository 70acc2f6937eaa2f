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
    if (!circ || circ->state != CIRCUIT_STATE_OPEN)
        return false;
    if (circ->purpose != CIRCUIT_PURPOSE_C_GENERAL &&
        circ->purpose != CIRCUIT_PURPOSE_C_REND_JOINED)
        return false;
    return EDGE_TO_ENTRY_CONN(conn)->may_use_optimistic_data;
}

/* Turns the stream's input into DATA cells. A stream that cannot package is closed here
 * without an END: the failure means it has no circuit to send one on. */
static int connection_edge_package_input(edge_connection_t *conn, int package_partial)
{
    if (connection_edge_package_raw_inbuf(conn, package_partial, nullptr) < 0) {
        if (!conn->marked_for_close)
            connection_mark_for_close(conn);
        return -1;
    }
    return 0;
}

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
        return 0;
    default:
        log_warn(LD_BUG, "Got unexpected state %d. Closing.", conn->state);
        (void)connection_edge_end(conn, END_STREAM_REASON_INTERNAL);
        if (!conn->marked_for_close)
            connection_mark_for_close(conn);
        return -1;
    }
}

/* The END body: the reason, and for an exit policy refusal the address that was refused with
 * its clipped lifetime, so that the client can remember the exit will not take it. Returns the
 * length. */
static size_t connection_edge_end_payload(const edge_connection_t *conn, uint8_t reason,
                                          char payload[1 + 16 + 4])
{
    payload[0] = (char)reason;
    if (reason != END_STREAM_REASON_EXITPOLICY || connection_edge_is_rendezvous_stream(conn))
        return 1;
    const uint32_t ttl = htonl(dns_clip_ttl(conn->address_ttl));
    switch (mox_addr_family(&conn->addr)) {
    case AF_INET: {
        const uint32_t a = mox_addr_to_ipv4n(&conn->addr);
        memcpy(payload + 1, &a, 4);
        memcpy(payload + 5, &ttl, 4);
        return 9;
    }
    case AF_INET6:
        memcpy(payload + 1, mox_addr_to_in6_addr8(&conn->addr), 16);
        memcpy(payload + 17, &ttl, 4);
        return 21;
    default:
        /* Nothing to name: the reason alone. */
        return 1;
    }
}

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
    if (circ && circ->purpose >= CIRCUIT_PURPOSE_C_GENERAL && circ->purpose <= 13) {
        payload[0] = (char)END_STREAM_REASON_MISC;
        len = 1;
    } else {
        len = connection_edge_end_payload(conn, reason, payload);
    }
    if (circ && !circ->marked_for_close) {
        log_debug(LD_EDGE, "Sending end on conn (fd %d).", (int)conn->s);
        (void)connection_edge_send_command(conn, RELAY_COMMAND_END, payload, len);
    } else {
        log_debug(LD_EDGE, "No circ to send end on conn (fd %d).", (int)conn->s);
    }
    conn->edge_has_sent_end = 1;
    conn->end_reason = reason;
    return 0;
}

int connection_edge_end_errno(edge_connection_t *conn)
{
    mox_assert(conn);
    return connection_edge_end(conn,
                               (uint8_t)errno_to_stream_end_reason(mox_socket_errno(conn->s)));
}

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
        connection_edge_consider_sending_sendme(conn);
        return 0;
    case AP_CONN_STATE_SOCKS_WAIT:
    case AP_CONN_STATE_RENDDESC_WAIT:
    case AP_CONN_STATE_CONTROLLER_WAIT:
    case AP_CONN_STATE_CIRCUIT_WAIT:
    case AP_CONN_STATE_CONNECT_WAIT:
    case AP_CONN_STATE_RESOLVE_WAIT:
    case AP_CONN_STATE_NATD_WAIT:
        return 0;
    default:
        log_warn(LD_BUG, "Called in unexpected state %d.", conn->state);
        return -1;
    }
}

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
    if (conn->on_circuit)
        circuit_detach_stream(conn->on_circuit, conn);
    /* interim: there is no pending-resolve list yet (no connection_dns_remove), so a stream
     * closed while resolving has nothing to leave. */
}

/* Tells controllers that the stream closed, unless they were told already. */
static void connection_ap_report_closed(entry_connection_t *conn, int reason)
{
    if (reason & END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED)
        return;
    /* interim: the per-stream byte counts (control_event_stream_bandwidth) are not reported
     * yet. */
    (void)control_event_stream_status(conn, STREAM_EVENT_CLOSED, reason);
}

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
        dnsserv_reject_request(entry_conn);
    }
    if (conn->state == AP_CONN_STATE_CIRCUIT_WAIT)
        connection_ap_mark_as_non_pending_circuit(entry_conn);
    if (connection_ap_is_pending_for_testing(entry_conn)) {
        log_warn(LD_BUG, "What was %p doing in pending_entry_connections in %s?", (void *)conn,
                 "about_to_close");
        connection_ap_mark_as_non_pending_circuit(entry_conn);
    }
    connection_ap_report_closed(entry_conn, edge->end_reason);
    if (edge->on_circuit)
        circuit_detach_stream(edge->on_circuit, edge);
}


void connection_edge_destroy(circid_t circ_id, edge_connection_t *conn)
{
    if (!conn->marked_for_close) {
        log_info(LD_EDGE, "CircID %u: At an edge. Marking connection for close.",
                 (unsigned)circ_id);
        if (conn->type == CONN_TYPE_AP) {
            entry_connection_t *entry_conn = EDGE_TO_ENTRY_CONN(conn);
            connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_DESTROY);
            connection_ap_report_closed(entry_conn, END_STREAM_REASON_DESTROY);
            /* Told now: the close pass must not tell it again. */
            conn->end_reason |= END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
        } else {
            /* The circuit is gone: there is nobody to send an END to. */
            conn->edge_has_sent_end = 1;
            conn->end_reason =
                END_STREAM_REASON_DESTROY | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
            /* What the circuit delivered before it went still reaches the destination. */
            connection_mark_and_flush(conn);
        }
    }
    conn->cpath_layer = nullptr;
    conn->on_circuit = nullptr;
}

void connection_edge_free_all(void)
{
    connection_ap_pending_free_all();
}

/* interim: client streams cannot send BEGIN yet; the stream is refused. */
int connection_ap_handshake_send_begin(entry_connection_t *conn)
{
    (void)conn;
    log_info(LD_APP, "Streams cannot open on circuits yet.");
    return -1;
}

/* interim: client streams cannot send RESOLVE yet; the stream is refused. */
int connection_ap_handshake_send_resolve(entry_connection_t *conn)
{
    (void)conn;
    log_info(LD_APP, "Streams cannot resolve through circuits yet.");
    return -1;
}

/* interim: no CONNECTED is formed yet. */
int connected_cell_format_payload(uint8_t *payload_out, const mox_addr_t *addr, uint32_t ttl)
{
    (void)payload_out;
    (void)addr;
    (void)ttl;
    return -1;
}

/* interim: refusals for a stream id send their END directly. */
void relay_send_end_cell_from_edge(streamid_t stream_id, circuit_t *circ, uint8_t reason,
                                   crypt_path_t *cpath_layer)
{
    (void)stream_id;
    (void)circ;
    (void)reason;
    (void)cpath_layer;
}

/* interim: streams that ended at this side but may still get cells (half-closed streams) are
 * not tracked yet, so only the attached streams are avoided. */
streamid_t get_unique_stream_id_by_circ(origin_circuit_t *circ)
{
    for (uint32_t attempts = 0; attempts <= (1u << 16); ++attempts) {
        const streamid_t test_stream_id = circ->next_stream_id++;
        if (test_stream_id == 0)
            continue;
        int in_use = 0;
        for (const edge_connection_t *c = circ->p_streams; c; c = c->next_stream) {
            if (c->stream_id == test_stream_id) {
                in_use = 1;
                break;
            }
        }
        if (!in_use)
            return test_stream_id;
    }
    log_warn(LD_APP, "No unused stream IDs. Failing.");
    return 0;
}
