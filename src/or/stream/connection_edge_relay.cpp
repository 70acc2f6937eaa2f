/*
 * Acts on relay cells addressed to streams, at the client and at the exit.
 * connection_edge_process_stream_relay_cell is the way in: a stream that is not open yet goes to
 * the not-open handler, which deals with CONNECTED, RESOLVED, early ENDs and early DATA, while
 * open or unknown streams go through a switch on the command. Handlers return 0 to keep the
 * circuit, even when they close the stream or drop the cell, and a negated END_CIRC reason to have
 * the circuit closed. A non-null layer_hint marks a cell that arrived at the circuit's origin.
 * Circuit and stream deliver windows are charged here as DATA arrives.
 */
#define CONNECTION_EDGE_RELAY_PRIVATE
#include "or/stream/connection_edge_relay.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <strings.h>

#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_events.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_st.h"
#include "or/link/channel_cells.h"
#include "or/link/circuitmap.h"
#include "or/link/relay.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap_reply.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_exit.h"
#include "or/stream/connection_ap_retry.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"

/* Told of a client stream's CONNECTED, with the connection linked to it (null when none). */
static void (*linked_connected_hook)(connection_t *linked) = nullptr;

void connection_edge_relay_set_connected_hook(void (*hook)(connection_t *linked))
{
    // There is a single slot: a later call replaces the earlier hook, and null turns the call off.
    linked_connected_hook = hook;
}

namespace
{

/* The last id given to a directory request over BEGIN_DIR. */
uint64_t last_dirreq_id = 0;

/* Resolve answer types. */
constexpr uint8_t ANSWER_HOSTNAME = 0;
// An IPv4 value is exactly 4 bytes and an IPv6 value exactly 16; resolved_cell_parse refuses the
// whole body on other lengths. The IPv6 type byte also marks the long form of a CONNECTED body.
constexpr uint8_t ANSWER_IPV4 = 4;
constexpr uint8_t ANSWER_IPV6 = 6;
// Besides arriving from the exit, this is the answer given to the application when the filter on
// internal addresses removed each address that came.
constexpr uint8_t ANSWER_ERROR_TRANSIENT = 240;
// Also handed to the application when the records that came do not suit the request, such as only
// addresses for a reverse lookup.
constexpr uint8_t ANSWER_ERROR = 241;
/* A resolve answer: type, value length, value, then a 4-byte time-to-live. */
constexpr size_t ANSWER_OVERHEAD = 2 + 4;

/* Retrying an address that failed this often gives up. */
constexpr int MAX_RESOLVE_FAILURES = 3;

log_domain_mask_t edge_domain(const crypt_path_t *layer_hint)
{
    // layer_hint names the hop a cell came from and is set only at the origin, so its presence
    // tells client-side messages from exit-side ones.
    return layer_hint ? LD_APP : LD_EDGE;
}

const uint8_t *relay_body(const cell_t *cell)
{
    // The pointer carries no bound of its own; readers must go by rh->length before they touch a
    // byte.
    return cell->payload + RELAY_HEADER_SIZE;
}

/* Whether the stream's port carries traffic of the address's family. */
bool family_allowed(const entry_connection_t *conn, const mox_addr_t *addr)
{
    const sa_family_t family = mox_addr_family(addr);
    // An unspecified address matches neither family and gives false, so callers that accept a
    // missing address must test for that first.
    return (family == AF_INET && conn->entry_cfg.ipv4_traffic) ||
           (family == AF_INET6 && conn->entry_cfg.ipv6_traffic);
}

/* Whether the circuit's streams are held back by its cell queue toward the channel they send
 * on. */
bool circuit_streams_blocked(const circuit_t *circ)
{
    // An origin circuit sends its streams' cells toward the next hop, while at a relay the edge
    // streams send back toward the client, so the two ends look at different flags.
    return CIRCUIT_IS_ORIGIN(circ) ? circ->streams_blocked_on_n_chan
                                   : circ->streams_blocked_on_p_chan;
}

/* Drops an optional chosen exit so that another relay may be tried. */
void drop_optional_chosen_exit(entry_connection_t *conn)
{
    // An exit that was not optional stays in force, and the retry must then use the same one.
    if (!conn->chosen_exit_optional)
        return;
    conn->chosen_exit_optional = 0;
    mox_free(conn->chosen_exit_name);
    conn->chosen_exit_name = nullptr;
}

/* ---- DATA ---- */

/* optimistic: data for an exit stream that is not connected yet, which sends no stream
 * SENDME. */
int process_data(const relay_header_t *rh, const cell_t *cell, circuit_t *circ,
                 edge_connection_t *conn, crypt_path_t *layer_hint, bool optimistic)
{
    // Counted before the checks, so cells that are dropped below are included; the byte counter
    // further down covers accepted data only.
    ++stats_n_data_cells_received;
    // At the origin each hop has its own window, and the cell is charged to the hop it came from;
    // at a relay the circuit has a single one.
    int *deliver_window = layer_hint ? &layer_hint->deliver_window : &circ->deliver_window;
    /* A window is never left below zero: the circuit's records must stay sound while its
     * streams are closed, which checks them. */
    if (*deliver_window <= 0) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "(relay data) circ deliver_window below 0. Killing.");
        // The stream is ended and marked here, before the negative return has the circuit closed,
        // so that the other side still gets an END with the protocol reason.
        if (conn) {
            (void)connection_edge_end(conn, END_STREAM_REASON_MOXPROTOCOL);
            if (!conn->marked_for_close)
                connection_mark_for_close(conn);
        }
        return -END_CIRC_REASON_MOXPROTOCOL;
    }
    // The test comes before the decrement, so a window of 1 accepts this cell and drops to 0, and
    // the next cell is refused unless a SENDME has raised the window in between.
    --*deliver_window;
    log_debug(edge_domain(layer_hint), "circ deliver_window now %d.", *deliver_window);
    // Done before the stream is looked at: a cell for a closed or unknown stream has still used up
    // circuit window, and without this the sender could run dry and stall the other streams.
    circuit_consider_sending_sendme(circ, layer_hint);

    if (!rh->stream_id) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Relay data cell with zero stream_id. Dropping.");
        return 0;
    }
    // Cells may still be on their way when a stream closes on this side, so an unknown id is
    // logged at info level and does not harm the circuit.
    if (!conn) {
        log_info(edge_domain(layer_hint), "data cell dropped, unknown stream (streamid %d).",
                 rh->stream_id);
        return 0;
    }
    // The stream's window follows the same rule as the circuit's: it is tested before it is
    // lowered, and running over it costs the whole circuit, not only this stream.
    if (conn->deliver_window <= 0) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "(relay data) conn deliver_window below 0. Killing.");
        return -END_CIRC_REASON_MOXPROTOCOL;
    }
    --conn->deliver_window;
    stats_n_data_bytes_received += rh->length;
    // For a stream that is still connecting, the data waits in the output buffer until the socket
    // can take it.
    connection_write_to_buf(reinterpret_cast<const char *>(relay_body(cell)), rh->length,
                            TO_CONN(conn));
    if (!optimistic)
        connection_edge_consider_sending_sendme(conn);
    return 0;
}

/* ---- Streams that are not open yet ---- */

/* The stream ended before it opened: it counts as having sent its END. */
int end_stream_from_remote(const relay_header_t *rh, const cell_t *cell, edge_connection_t *conn)
{
    // An END with an empty body counts as MISC, so the reason byte is read only when the length
    // allows it.
    const int reason = rh->length > 0 ? relay_body(cell)[0] : END_STREAM_REASON_MISC;
    // Set before the stream is marked, so that closing it does not send an END back for a stream
    // the other side has already dropped.
    conn->edge_has_sent_end = 1;
    conn->end_reason = (uint16_t)(reason | END_STREAM_REASON_FLAG_REMOTE);
    if (!conn->marked_for_close)
        connection_mark_for_close(conn);
    return 0;
}

/* The refused address of an EXITPOLICY END body, and its time-to-live (-1 when none). The
 * address stays unspecified for bodies of any other length. */
void parse_exitpolicy_end_address(const uint8_t *body, size_t length, mox_addr_t *addr,
                                  int *ttl)
{
    // The outputs are set first, so a body with no address, or with an odd length, leaves the
    // caller with defined values.
    mox_addr_make_unspec(addr);
    *ttl = -1;
    uint32_t word;
    // The first byte is the END reason. 5 bytes are reason and IPv4 address, and 9 add a 4-byte
    // time-to-live; 17 are reason and IPv6 address, and 21 add the time-to-live.
    if (length == 5 || length == 9) {
        memcpy(&word, body + 1, 4);
        // The address word is passed on in network order, as it came; only the time-to-live is
        // converted with ntohl.
        mox_addr_from_ipv4n(addr, word);
        if (length == 9) {
            memcpy(&word, body + 5, 4);
            *ttl = (int)ntohl(word);
        }
    } else if (length == 17 || length == 21) {
        mox_addr_from_ipv6_bytes(addr, body + 1);
        if (length == 21) {
            memcpy(&word, body + 17, 4);
            *ttl = (int)ntohl(word);
        }
    }
}

/* After an exit refused a stream by its policy: stop using the exit when its published policy
 * cannot be trusted, and keep the circuit from carrying streams to the refused address. */
void adjust_exit_policy_from_exitpolicy_failure(origin_circuit_t *circ, entry_connection_t *conn,
                                                node_t *node, const mox_addr_t *addr)
{
    const bool have_addr = mox_addr_family(addr) != AF_UNSPEC;
    mox_addr_t requested;
    // With no address in the END, the exit is ruled out at once. With one, it is ruled out only if
    // its policy is known exactly for that family, the stream's address is a literal, and the user
    // named no exit; otherwise the refusal may agree with what the policy says.
    if (node && (!have_addr || (node_exit_policy_is_exact(node, mox_addr_family(addr)) &&
                                mox_addr_parse(&requested, conn->socks_request->address) >= 0 &&
                                !conn->chosen_exit_name))) {
        log_info(LD_APP,
                 "Exitrouter %s seems to be more restrictive than its exit policy. Not using "
                 "this router as exit for now.",
                 node_describe(node));
        policies_set_node_exitpolicy_to_reject_all(node);
    }
    // This does not depend on the node: the circuit learns of the refused address even when its
    // exit is unknown or keeps its policy.
    if (have_addr)
        addr_policy_append_reject_addr(&circ->prepend_policy, addr);
}

/* The EXITPOLICY part of the retry rules: 1 when the stream was retried or closed (done), 0
 * when it could not be retried. */
int retry_after_exitpolicy(const relay_header_t *rh, const cell_t *cell, origin_circuit_t *circ,
                           entry_connection_t *conn, node_t *exit_node, int control_reason)
{
    mox_addr_t addr;
    int ttl = -1;
    parse_exitpolicy_end_address(relay_body(cell), rh->length, &addr, &ttl);
    char *address = conn->socks_request->address;
    // A shorter body names no address, so the checks and the address map are skipped and the
    // unspecified address goes on to the policy step. A body of, say, 6 bytes enters here, but
    // parses to an unspecified address and closes the stream.
    if (rh->length >= 5) {
        if (mox_addr_family(&addr) == AF_UNSPEC || mox_addr_is_null(&addr)) {
            log_info(LD_APP, "Address '%s' resolved to 0.0.0.0. Closing,", safe_str(address));
            connection_mark_unattached_ap(conn, END_STREAM_REASON_MOXPROTOCOL);
            // 1 tells the caller that the stream has been dealt with, which here means closed, so
            // it must not be closed again.
            return 1;
        }
        // The address came from the exit and is about to replace the requested one, so it must be
        // of a family this port accepts.
        if (!family_allowed(conn, &addr)) {
            log_fn(protocol_warn_severity(), LD_APP,
                   "Got an EXITPOLICY failure on a connection with a mismatched family. "
                   "Closing.");
            connection_mark_unattached_ap(conn, END_STREAM_REASON_MOXPROTOCOL);
            return 1;
        }
        if (get_options()->ClientDNSRejectInternalAddresses && mox_addr_is_internal(&addr, 0)) {
            log_info(LD_APP, "Address '%s' resolved to internal. Closing,", safe_str(address));
            connection_mark_unattached_ap(conn, END_STREAM_REASON_MOXPROTOCOL);
            return 1;
        }
        // The mapping is stored while address still holds the name that was asked for; the copy
        // below overwrites that key.
        client_dns_set_addressmap(conn, address, &addr, conn->chosen_exit_name, ttl);
        char text[MOX_ADDR_BUF_LEN];
        (void)mox_addr_to_str(text, &addr, sizeof(text), 1);
        // A stream that asked for this very address is not rewritten, and no REMAP event is
        // reported for it.
        if (strcasecmp(text, address)) {
            strlcpy(address, text, MAX_SOCKS_ADDR_LEN);
            (void)control_event_stream_status(conn, STREAM_EVENT_REMAP, 0);
        }
    }
    // Runs after the rewrite, so the stream's address is now a literal when the END carried one,
    // and before the chosen exit is cleared, because the policy step reads its name.
    adjust_exit_policy_from_exitpolicy_failure(circ, conn, exit_node, &addr);
    // Unlike drop_optional_chosen_exit, this also gives up an exit that was being held for a
    // number of retries. It comes before the detach, so the next attempt is free to use another
    // relay.
    if (conn->chosen_exit_optional || conn->chosen_exit_retries) {
        conn->chosen_exit_optional = 0;
        conn->chosen_exit_retries = 0;
        mox_free(conn->chosen_exit_name);
        conn->chosen_exit_name = nullptr;
    }
    // A failed detach gives 0, and the caller then closes the stream.
    return connection_ap_detach_retriable(conn, circ, control_reason) >= 0;
}

/* The retry rules for an END before CONNECTED: 1 when the stream was retried or closed, 0 when
 * it is to be given up. */
int consider_retry(const relay_header_t *rh, const cell_t *cell, origin_circuit_t *circ,
                   entry_connection_t *conn, int reason, int control_reason)
{
    // This switch lets through only the reasons that another circuit or exit might cure. The
    // second switch relies on it: its default case can only be HIBERNATING or RESOURCELIMIT.
    switch (reason) {
    case END_STREAM_REASON_MISC:
    case END_STREAM_REASON_RESOLVEFAILED:
    case END_STREAM_REASON_EXITPOLICY:
    case END_STREAM_REASON_NOROUTE:
    case END_STREAM_REASON_HIBERNATING:
    case END_STREAM_REASON_RESOURCELIMIT:
        break;
    default:
        return 0;
    }
    // A rendezvous stream leads to a hidden service and not through an exit, so trying another
    // exit would not help.
    if (connection_edge_is_rendezvous_stream(ENTRY_TO_EDGE_CONN(conn)))
        return 0;

    char *address = conn->socks_request->address;
    log_info(LD_APP, "Address '%s' refused due to '%s'. Considering retrying.", safe_str(address),
             stream_end_reason_to_string(reason));
    // Stays null when the circuit has no build state or chosen exit, or when the lookup finds no
    // node; the steps below test for that.
    node_t *exit_node = nullptr;
    if (circ->build_state && circ->build_state->chosen_exit)
        exit_node = node_get_mutable_by_id(circ->build_state->chosen_exit->identity_digest);

    switch (reason) {
    case END_STREAM_REASON_EXITPOLICY:
        return retry_after_exitpolicy(rh, cell, circ, conn, exit_node, control_reason);
    case END_STREAM_REASON_MISC:
    case END_STREAM_REASON_RESOLVEFAILED:
    case END_STREAM_REASON_NOROUTE:
        // Failures are counted per address, not per stream. Counts of 1 and 2 lead to another try,
        // while 3 gives up.
        if (client_dns_incr_failures(address) < MAX_RESOLVE_FAILURES) {
            circuit_log_path(LOG_INFO, LD_APP, circ);
            // Comes before the detach, so that the stream is not put straight back on the circuit
            // that has just failed it.
            mark_circuit_unusable_for_new_conns(circ);
            drop_optional_chosen_exit(conn);
            return connection_ap_detach_retriable(conn, circ, control_reason) >= 0;
        }
        log_notice(LD_APP,
                   "Have tried resolving or connecting to address '%s' at %d different places. "
                   "Giving up.",
                   safe_str(address), MAX_RESOLVE_FAILURES);
        // Clearing the count lets a later request for the same address start again with its full
        // number of tries.
        client_dns_clear_failures(address);
        return 0;
    default: /* HIBERNATING, RESOURCELIMIT */
        // The trouble lies with the relay and not with the address, so the exit is ruled out and
        // no failure is counted against the address.
        if (exit_node)
            policies_set_node_exitpolicy_to_reject_all(exit_node);
        drop_optional_chosen_exit(conn);
        return connection_ap_detach_retriable(conn, circ, control_reason) >= 0;
    }
}

/* An END for a client stream that is not connected yet. */
int connection_ap_process_end_not_open(const relay_header_t *rh, const cell_t *cell,
                                       origin_circuit_t *circ, entry_connection_t *conn)
{
    // The path is judged before any retry, since a retry takes the stream off this circuit.
    // INTERNAL counts neither for nor against the path; the reasons under default show that the
    // far end answered, which is a success for the path even though the stream failed.
    if (rh->length > 0) {
        switch (relay_body(cell)[0]) {
        case END_STREAM_REASON_DESTROY:
        case END_STREAM_REASON_MOXPROTOCOL:
            /* The exit, or a hop before it, misbehaves: this path failed. */
            circ->path_state = PATH_STATE_USE_FAILED;
            // A negative return closes the circuit, so the retry rules are not consulted for these
            // two reasons.
            return -END_CIRC_REASON_MOXPROTOCOL;
        case END_STREAM_REASON_INTERNAL:
            break;
        default:
            pathbias_mark_use_success(circ);
            break;
        }
    }
    const int reason = rh->length > 0 ? relay_body(cell)[0] : END_STREAM_REASON_MISC;
    // The remote flag tells reports and the close that the reason came from the other end.
    const int control_reason = reason | END_STREAM_REASON_FLAG_REMOTE;

    if (consider_retry(rh, cell, circ, conn, reason, control_reason))
        return 0;
    if (reason == END_STREAM_REASON_MISC || reason == END_STREAM_REASON_RESOLVEFAILED ||
        reason == END_STREAM_REASON_EXITPOLICY || reason == END_STREAM_REASON_NOROUTE ||
        reason == END_STREAM_REASON_HIBERNATING || reason == END_STREAM_REASON_RESOURCELIMIT)
        log_info(LD_APP, "Giving up on retrying; conn can't be handled.");

    // An empty END is treated as MISC but logged through -1, so the message does not claim a
    // reason that was never sent.
    log_info(LD_APP, "Edge got end (%s) before we're connected. Marking for close.",
             stream_end_reason_to_string(rh->length > 0 ? reason : -1));
    circuit_log_path(LOG_INFO, LD_APP, circ);
    // A failed attempt to detach may have marked the stream already, and it must not be marked
    // twice.
    if (!ENTRY_TO_CONN(conn)->marked_for_close)
        connection_mark_unattached_ap(conn, control_reason);
    return 0;
}

/* Ends a client stream whose exit answered nonsense; the circuit stays. */
void close_for_bad_answer(entry_connection_t *conn)
{
    (void)connection_edge_end(ENTRY_TO_EDGE_CONN(conn), END_STREAM_REASON_MOXPROTOCOL);
    // Marked only after the END, because connection_edge_end sends nothing for a stream that is
    // already marked.
    connection_mark_unattached_ap(conn, END_STREAM_REASON_MOXPROTOCOL);
}

/* CONNECTED for a client stream that is not open. */
int connection_ap_process_connected(const relay_header_t *rh, const cell_t *cell,
                                    circuit_t *circ, entry_connection_t *conn)
{
    mox_assert(CIRCUIT_IS_ORIGIN(circ));
    connection_t *base = ENTRY_TO_CONN(conn);
    // A CONNECTED makes sense only after a BEGIN. A stream waiting for a RESOLVED, for instance,
    // ignores it, and both stream and circuit carry on.
    if (base->state != AP_CONN_STATE_CONNECT_WAIT) {
        log_fn(protocol_warn_severity(), LD_APP,
               "Got 'connected' while not in state connect_wait. Dropping.");
        return 0;
    }
    // From here on, further cells for this stream go to the handlers for open streams. The checks
    // below therefore close a stream that already counts as open.
    base->state = AP_CONN_STATE_OPEN;
    log_info(LD_APP, "'connected' received for circid %u streamid %d after %d seconds.",
             (unsigned)circ->n_circ_id, rh->stream_id,
             (int)(approx_time() - base->timestamp_lastread));

    mox_addr_t addr;
    int ttl = -1;
    if (connected_cell_parse(relay_body(cell), rh->length, &addr, &ttl) < 0) {
        log_fn(protocol_warn_severity(), LD_APP, "Got a badly formatted connected cell. Closing.");
        close_for_bad_answer(conn);
        return 0;
    }
    // An empty CONNECTED body parses well but names no address; the checks and the address map are
    // then skipped and the stream simply opens.
    if (mox_addr_family(&addr) != AF_UNSPEC) {
        if (mox_addr_is_null(&addr) ||
            (get_options()->ClientDNSRejectInternalAddresses && mox_addr_is_internal(&addr, 0))) {
            log_info(LD_APP, "...but it claims the IP address was %s. Closing.",
                     safe_str(fmt_addr(&addr)));
            close_for_bad_answer(conn);
            return 0;
        }
        if (!family_allowed(conn, &addr)) {
            log_fn(protocol_warn_severity(), LD_APP,
                   "Got a connected cell to %s with unsupported address family. Closing.",
                   safe_str(fmt_addr(&addr)));
            close_for_bad_answer(conn);
            return 0;
        }
        // Must come before remap_event_helper, which overwrites the requested address that serves
        // as the key here.
        client_dns_set_addressmap(conn, conn->socks_request->address, &addr,
                                  conn->chosen_exit_name, ttl);
        remap_event_helper(conn, &addr);
    }
    circuit_log_path(LOG_INFO, LD_APP, TO_ORIGIN_CIRCUIT(circ));
    mox_assert(conn->socks_request);
    // A stream whose application has already been answered must not get a second reply mixed into
    // its data.
    if (!conn->socks_request->has_finished)
        connection_ap_handshake_socks_reply(conn, nullptr, 0, 0);

    if (linked_connected_hook)
        linked_connected_hook(ENTRY_TO_CONN(conn)->linked_conn);

    // A stream is retried only before it is connected, so data kept for another attempt is no
    // longer needed.
    buf_free(conn->pending_optimistic_data);
    conn->pending_optimistic_data = nullptr;
    // Sends what the application wrote while the stream was waiting; nothing else would set this
    // off if the application now stays silent. A failure closes the stream only, and the circuit
    // is kept.
    if (connection_edge_package_raw_inbuf(ENTRY_TO_EDGE_CONN(conn), 1, nullptr) < 0) {
        if (!base->marked_for_close)
            connection_mark_for_close(ENTRY_TO_EDGE_CONN(conn));
    }
    return 0;
}

// Empties the list but does not free it, so the caller still owns the list itself.
void free_answers(smartlist_t *answers)
{
    for (address_ttl_t *a : smartlist_items<address_ttl_t>(answers))
        address_ttl_free_(a);
    smartlist_clear(answers);
}

/* Gives the application the answer of a parsed RESOLVED. */
void connection_ap_handshake_socks_got_resolved_cell(entry_connection_t *conn, int errcode,
                                                     smartlist_t *answers)
{
    // resolved_cell_parse reports an error code only when the body held no usable answer, so no
    // answer is lost by returning here.
    if (errcode) {
        connection_ap_handshake_socks_resolved(conn, errcode, 0, nullptr, -1);
        return;
    }
    // The first answer of each kind wins, and addresses of a family the port does not accept are
    // passed over. These pointers lead into the list, so it must outlive this call.
    const address_ttl_t *hostname = nullptr, *ipv4 = nullptr, *ipv6 = nullptr;
    for (const address_ttl_t *a : smartlist_items<const address_ttl_t>(answers)) {
        if (a->hostname) {
            if (!hostname)
                hostname = a;
        } else if (mox_addr_family(&a->addr) == AF_INET) {
            if (!ipv4 && conn->entry_cfg.ipv4_traffic)
                ipv4 = a;
        } else if (mox_addr_family(&a->addr) == AF_INET6) {
            if (!ipv6 && conn->entry_cfg.ipv6_traffic)
                ipv6 = a;
        }
    }
    // A reverse lookup takes only a name and a forward lookup only an address; if the exit sent
    // just the other kind, the application gets ANSWER_ERROR.
    if (conn->socks_request->command == SOCKS_CMD_RESOLVE_PTR) {
        if (hostname)
            connection_ap_handshake_socks_resolved(
                conn, ANSWER_HOSTNAME, strlen(hostname->hostname),
                reinterpret_cast<const uint8_t *>(hostname->hostname), hostname->ttl);
        else
            connection_ap_handshake_socks_resolved(conn, ANSWER_ERROR, 0, nullptr, -1);
        return;
    }
    const address_ttl_t *chosen = nullptr;
    // With both families present, IPv6 wins only if the port prefers it, and otherwise IPv4 does.
    // With a single family present, that one is used whatever the preference.
    if (ipv6 && conn->entry_cfg.prefer_ipv6)
        chosen = ipv6;
    else if (ipv4)
        chosen = ipv4;
    else
        chosen = ipv6;
    if (!chosen) {
        connection_ap_handshake_socks_resolved(conn, ANSWER_ERROR, 0, nullptr, -1);
        return;
    }
    // The reply is made while the stream still holds the requested name; the remap that follows
    // replaces it with the chosen address.
    connection_ap_handshake_socks_resolved_addr(conn, &chosen->addr, chosen->ttl);
    remap_event_helper(conn, &chosen->addr);
}

/* RESOLVED for a client stream that is not open. */
int connection_edge_process_resolved_cell(const relay_header_t *rh, const cell_t *cell,
                                          entry_connection_t *conn)
{
    // Only a stream that sent a RESOLVE waits in this state, which is what the assertion on the
    // command below relies on.
    if (ENTRY_TO_CONN(conn)->state != AP_CONN_STATE_RESOLVE_WAIT) {
        log_fn(protocol_warn_severity(), LD_APP,
               "Got a 'resolved' cell while not in state resolve_wait. Dropping.");
        return 0;
    }
    mox_assert(conn->socks_request->command == SOCKS_CMD_RESOLVE ||
               conn->socks_request->command == SOCKS_CMD_RESOLVE_PTR);

    smartlist_t *answers = smartlist_new();
    int errcode = 0;
    if (resolved_cell_parse(relay_body(cell), rh->length, answers, &errcode) < 0) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL, "Dropping malformed 'resolved' cell");
        connection_mark_unattached_ap(conn, END_STREAM_REASON_MOXPROTOCOL);
        // The parser has already freed the entries on failure, so only the list is left to
        // release.
        smartlist_free(answers);
        return 0;
    }

    if (get_options()->ClientDNSRejectInternalAddresses) {
        // Tells a body that held answers, all of them removed below, from one that held none to
        // begin with, such as an error; the latter must still reach the application with its own
        // code.
        const int had_answers = smartlist_len(answers) > 0;
        int i = 0;
        while (i < smartlist_len(answers)) {
            auto *a = static_cast<address_ttl_t *>(smartlist_get(answers, i));
            if (!a->hostname && mox_addr_is_internal(&a->addr, 0)) {
                log_info(LD_APP, "Got a resolved cell with answer %s; dropping that answer.",
                         safe_str_client(fmt_addr(&a->addr)));
                address_ttl_free_(a);
                // The index stays put, because the next answer moves into this slot. Order is kept
                // because the first answer of each family is the one chosen later.
                smartlist_del_keeporder(answers, i);
            } else {
                ++i;
            }
        }
        if (had_answers && smartlist_len(answers) == 0) {
            log_info(LD_APP, "Got a resolved cell with only private addresses; dropping it.");
            connection_ap_handshake_socks_resolved(conn, ANSWER_ERROR_TRANSIENT, 0, nullptr, 0);
            connection_mark_unattached_ap(conn, END_STREAM_REASON_MOXPROTOCOL);
            smartlist_free(answers);
            return 0;
        }
    }

    // The answers are still in use during this call, so they are freed only after it.
    connection_ap_handshake_socks_got_resolved_cell(conn, errcode, answers);
    // The flag says that the application has had its reply, so the close must not send another
    // one.
    connection_mark_unattached_ap(conn, END_STREAM_REASON_DONE |
                                            END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
    free_answers(answers);
    smartlist_free(answers);
    return 0;
}

int connection_edge_process_relay_cell_not_open(const relay_header_t *rh, const cell_t *cell,
                                                circuit_t *circ, edge_connection_t *conn,
                                                crypt_path_t *layer_hint)
{
    // An exit stream that is still resolving or connecting may receive DATA early, ahead of its
    // CONNECTED, or an END. Other commands leave this branch and are dropped with the warning at
    // the bottom.
    if (conn->type == CONN_TYPE_EXIT && (conn->state == EXIT_CONN_STATE_RESOLVING ||
                                         conn->state == EXIT_CONN_STATE_CONNECTING)) {
        if (rh->command == RELAY_COMMAND_DATA)
            return process_data(rh, cell, circ, conn, layer_hint, true);
        if (rh->command == RELAY_COMMAND_END)
            return end_stream_from_remote(rh, cell, conn);
    } else if (rh->command == RELAY_COMMAND_END) {
        // Only client streams on an origin circuit can be retried elsewhere; in other cases an
        // early END simply closes the stream.
        if (CIRCUIT_IS_ORIGIN(circ) && conn->type == CONN_TYPE_AP)
            return connection_ap_process_end_not_open(rh, cell, TO_ORIGIN_CIRCUIT(circ),
                                                      EDGE_TO_ENTRY_CONN(conn));
        return end_stream_from_remote(rh, cell, conn);
    } else if (conn->type == CONN_TYPE_AP && rh->command == RELAY_COMMAND_CONNECTED) {
        return connection_ap_process_connected(rh, cell, circ, EDGE_TO_ENTRY_CONN(conn));
    } else if (conn->type == CONN_TYPE_AP && rh->command == RELAY_COMMAND_RESOLVED) {
        return connection_edge_process_resolved_cell(rh, cell, EDGE_TO_ENTRY_CONN(conn));
    }
    log_fn(protocol_warn_severity(), LD_PROTOCOL,
           "Got an unexpected relay command %d, in state %d (%s). Dropping.", rh->command,
           conn->state, conn_state_to_string(conn->type, conn->state));
    return 0;
}

/* ---- Open streams ---- */

int process_begin(const relay_header_t *rh, cell_t *cell, circuit_t *circ,
                  edge_connection_t *conn, crypt_path_t *layer_hint)
{
    // A layer_hint means this end built the circuit. Such an end takes a BEGIN only as a hidden
    // service, on a circuit joined at the rendezvous point.
    if (layer_hint && circ->purpose != CIRCUIT_PURPOSE_S_REND_JOINED) {
        log_fn(protocol_warn_severity(), LD_APP, "Relay begin request unsupported at AP. Dropping.");
        return 0;
    }
    // The cpath list is circular, so the entry before its head is the last hop, the client's end.
    // A relay in the middle of the path must not be able to open streams to the service.
    if (circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED &&
        layer_hint != TO_ORIGIN_CIRCUIT(circ)->cpath->prev) {
        log_fn(protocol_warn_severity(), LD_APP,
               "Relay begin request to Hidden Service from intermediary node. Dropping.");
        return 0;
    }
    // The stream id is already in use. The existing stream is left alone and no END is sent, since
    // that END would seem to belong to it.
    if (conn) {
        log_fn(protocol_warn_severity(), edge_domain(layer_hint),
               "Begin cell for known stream. Dropping.");
        return 0;
    }
    if (rh->command == RELAY_COMMAND_BEGIN_DIR && !CIRCUIT_IS_ORIGIN(circ)) {
        /* Ties the directory request's statistics to this circuit and its client. */
        or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
        circ->dirreq_id = ++last_dirreq_id;
        if (or_circ->p_chan)
            or_circ->p_chan->dirreq_id = circ->dirreq_id;
    }
    return connection_exit_begin_conn(cell, circ);
}

int process_end(const relay_header_t *rh, const cell_t *cell, edge_connection_t *conn,
                crypt_path_t *layer_hint)
{
    // As with an early END, an empty body counts as MISC.
    const int reason = rh->length > 0 ? relay_body(cell)[0] : END_STREAM_REASON_MISC;
    if (!conn) {
        log_info(edge_domain(layer_hint), "end cell (%s) dropped, unknown stream.",
                 stream_end_reason_to_string(reason));
        return 0;
    }
    log_info(edge_domain(layer_hint), "%d: end cell (%s) for stream %d. Removing stream.",
             conn->s, stream_end_reason_to_string(reason), conn->stream_id);
    if (conn->type == CONN_TYPE_AP) {
        entry_connection_t *entry = EDGE_TO_ENTRY_CONN(conn);
        if (entry->socks_request && !entry->socks_request->has_finished)
            log_warn(LD_BUG, "open stream hasn't sent socks answer yet? Closing.");
    }
    // Set before the close, so that no END is sent back. The flag is set even if the stream is
    // already marked and only waiting to be flushed.
    conn->edge_has_sent_end = 1;
    // A reason recorded earlier on this side is kept; the remote one only fills a gap.
    if (!conn->end_reason)
        conn->end_reason = (uint16_t)(reason | END_STREAM_REASON_FLAG_REMOTE);
    if (!conn->marked_for_close) {
        /* What the application still has to read goes out before the close. */
        connection_mark_and_flush(TO_CONN(conn));
    }
    return 0;
}

/* A stream-level SENDME: the stream may package more. */
int process_stream_sendme(const relay_header_t *rh, circuit_t *circ, edge_connection_t *conn,
                          crypt_path_t *layer_hint)
{
    if (!conn) {
        log_info(edge_domain(layer_hint), "sendme cell dropped, unknown stream (streamid %d).",
                 rh->stream_id);
        return 0;
    }
    // The credit is added even when the circuit is blocked, so it is there once the circuit's
    // streams are released.
    conn->package_window += STREAMWINDOW_INCREMENT;
    log_debug(edge_domain(layer_hint), "stream-level sendme, packagewindow now %d.",
              conn->package_window);
    // While the cell queue is over its limit, reading stays off; starting it here would pile more
    // cells onto a queue that is meant to drain.
    if (circuit_streams_blocked(circ))
        return 0;
    connection_start_reading(TO_CONN(conn));
    // Input that was buffered while the window was empty is packaged now, without waiting for the
    // socket to deliver more.
    if (connection_edge_package_raw_inbuf(conn, 1, nullptr) < 0) {
        if (!conn->marked_for_close)
            connection_mark_for_close(conn);
    }
    return 0;
}

int process_resolve(circuit_t *circ, cell_t *cell, edge_connection_t *conn,
                    crypt_path_t *layer_hint)
{
    // Looking up names is the work of the exit, so a client refuses to do it for a relay on its
    // own path.
    if (layer_hint) {
        log_fn(protocol_warn_severity(), LD_APP, "resolve request unsupported at AP; dropping.");
        return 0;
    }
    if (conn) {
        log_fn(protocol_warn_severity(), LD_EDGE, "resolve request for known stream; dropping.");
        return 0;
    }
    // Also ensures that the conversion to a relay-side circuit below is valid.
    if (circ->purpose != CIRCUIT_PURPOSE_OR) {
        log_fn(protocol_warn_severity(), LD_EDGE, "resolve request on circ with purpose %d; dropping",
               circ->purpose);
        return 0;
    }
    (void)connection_exit_begin_resolve(cell, TO_OR_CIRCUIT(circ));
    // The outcome of the lookup request is ignored: a refusal concerns that one request and is no
    // reason to close the circuit.
    return 0;
}

} // namespace

/* ---- Answer bodies ---- */

int connected_cell_parse(const uint8_t *body, size_t length, mox_addr_t *addr_out, int *ttl_out)
{
    // An empty body is valid and returns 0 with these defaults, so callers must check the family
    // before they use the address.
    mox_addr_make_unspec(addr_out);
    *ttl_out = -1;
    if (length == 0)
        return 0;
    if (length < 4)
        return -1;
    uint32_t word;
    memcpy(&word, body, 4);
    uint32_t ttl = 0;
    bool have_ttl = false;
    // The first word tells the forms apart. Non-zero, it is an IPv4 address, with a time-to-live
    // if the body has 8 bytes or more; a body of 4 to 7 bytes gives the address and leaves the
    // time-to-live at -1.
    if (word) {
        mox_addr_from_ipv4n(addr_out, word);
        if (length >= 8) {
            memcpy(&ttl, body + 4, 4);
            have_ttl = true;
        }
    } else {
        /* Zero, then the IPv6 form: type, 16 address bytes, time-to-live. */
        if (length < 25 || body[4] != ANSWER_IPV6)
            return -1;
        // The long form is 4 zero bytes, the type at offset 4, the address at 5 to 20 and the
        // time-to-live at 21 to 24, which makes 25 bytes.
        mox_addr_from_ipv6_bytes(addr_out, body + 5);
        memcpy(&ttl, body + 21, 4);
        have_ttl = true;
    }
    if (have_ttl) {
        // Values that do not fit an int become -1, the same as none given: 3600 stays 3600, while
        // 0x80000000 gives -1.
        ttl = ntohl(ttl);
        *ttl_out = ttl > (uint32_t)INT32_MAX ? -1 : (int)ttl;
    }
    return 0;
}

// Expects an empty list: entries already in it would hide an error code and would be freed if the
// body is malformed. On success the caller owns the new entries.
int resolved_cell_parse(const uint8_t *body, size_t length, smartlist_t *answers,
                        int *errcode_out)
{
    *errcode_out = 0;
    int errcode = 0;
    size_t off = 0;
    while (off < length) {
        const size_t remaining = length - off;
        // Type and length must both be present before they are read. A single trailing byte makes
        // the whole body malformed, and the answers parsed so far are discarded.
        if (remaining < 2)
            goto malformed;
        {
            const uint8_t type = body[off];
            const size_t len = body[off + 1];
            // The first test keeps the subtraction from wrapping around. An IPv4 record needs 2 +
            // 4 + 4 = 10 bytes; with 9 left, 9 - 6 = 3 is less than 4, so the body is refused.
            if (remaining < ANSWER_OVERHEAD || remaining - ANSWER_OVERHEAD < len)
                goto malformed;
            const uint8_t *value = body + off + 2;
            uint32_t ttl_word;
            memcpy(&ttl_word, value + len, 4);
            const int ttl = (int)ntohl(ttl_word);
            address_ttl_t *answer = nullptr;
            if (type == ANSWER_IPV4) {
                if (len != 4)
                    goto malformed;
                uint32_t a;
                memcpy(&a, value, 4);
                answer = static_cast<address_ttl_t *>(mox_malloc_zero(sizeof(address_ttl_t)));
                mox_addr_from_ipv4n(&answer->addr, a);
            } else if (type == ANSWER_IPV6) {
                if (len != 16)
                    goto malformed;
                answer = static_cast<address_ttl_t *>(mox_malloc_zero(sizeof(address_ttl_t)));
                mox_addr_from_ipv6_bytes(&answer->addr, value);
            } else if (type == ANSWER_HOSTNAME) {
                if (len == 0)
                    goto malformed;
                answer = static_cast<address_ttl_t *>(mox_malloc_zero(sizeof(address_ttl_t)));
                mox_addr_make_unspec(&answer->addr);
                // The name in the cell has no terminator, so the copy adds one; the record owns
                // the copy.
                answer->hostname = static_cast<char *>(mox_memdup_nulterm(value, len));
            } else if (type == ANSWER_ERROR_TRANSIENT || type == ANSWER_ERROR) {
                // An error record adds no answer, and parsing goes on, so a later error replaces
                // an earlier one.
                errcode = type;
            }
            if (answer) {
                answer->ttl = ttl;
                smartlist_add(answers, answer);
            }
            // Records of an unknown type are stepped over by their length, which leaves the ones
            // behind them readable.
            off += ANSWER_OVERHEAD + len;
        }
    }
    // Usable answers outweigh an error: a body with one address and one error record gives the
    // address and an error code of 0.
    if (smartlist_len(answers) == 0)
        *errcode_out = errcode;
    return 0;
malformed:
    free_answers(answers);
    return -1;
}

// Frees the record together with the hostname it owns; null is accepted.
void address_ttl_free_(address_ttl_t *addr)
{
    if (!addr)
        return;
    mox_free(addr->hostname);
    mox_free_(addr);
}

// Overwrites the address the stream asked for, so callers must first finish whatever still needs
// the old one, such as storing the address mapping or replying to the application.
void remap_event_helper(entry_connection_t *conn, const mox_addr_t *new_addr)
{
    (void)mox_addr_to_str(conn->socks_request->address, new_addr,
                          sizeof(conn->socks_request->address), 1);
    (void)control_event_stream_status(conn, STREAM_EVENT_REMAP, 2);
}

/* ---- Entry ---- */

int connection_edge_process_stream_relay_cell(const relay_header_t *rh, cell_t *cell,
                                              circuit_t *circ, edge_connection_t *conn,
                                              crypt_path_t *layer_hint)
{
    // Past this test, a non-null conn is an open stream and a null one means that no stream has
    // the cell's id. The handlers below rely on that.
    if (conn && !connection_state_is_open(TO_CONN(conn)))
        return connection_edge_process_relay_cell_not_open(rh, cell, circ, conn, layer_hint);

    switch (rh->command) {
    case RELAY_COMMAND_BEGIN:
    case RELAY_COMMAND_BEGIN_DIR:
        return process_begin(rh, cell, circ, conn, layer_hint);
    case RELAY_COMMAND_DATA:
        return process_data(rh, cell, circ, conn, layer_hint, false);
    case RELAY_COMMAND_END:
        return process_end(rh, cell, conn, layer_hint);
    case RELAY_COMMAND_CONNECTED:
        // An open stream has had its CONNECTED already, so another breaks the protocol and costs
        // the circuit. Without a stream it is harmless: the stream may have closed while the
        // answer was on its way.
        if (conn) {
            log_fn(protocol_warn_severity(), LD_PROTOCOL,
                   "'connected' unsupported while open. Closing circ.");
            return -END_CIRC_REASON_MOXPROTOCOL;
        }
        log_info(edge_domain(layer_hint),
                 "'connected' received on circid %u for streamid %d, no conn attached anymore. "
                 "Ignoring.",
                 (unsigned)circ->n_circ_id, rh->stream_id);
        return 0;
    case RELAY_COMMAND_SENDME:
        return process_stream_sendme(rh, circ, conn, layer_hint);
    case RELAY_COMMAND_RESOLVE:
        return process_resolve(circ, cell, conn, layer_hint);
    case RELAY_COMMAND_RESOLVED:
        // The same split as for CONNECTED: an open stream never waits for a RESOLVED, while an
        // answer to a lookup that has gone is merely late.
        if (conn) {
            log_fn(protocol_warn_severity(), edge_domain(layer_hint),
                   "'resolved' unsupported while open. Closing circ.");
            return -END_CIRC_REASON_MOXPROTOCOL;
        }
        log_info(edge_domain(layer_hint), "'resolved' received, no conn attached anymore. Ignoring.");
        return 0;
    default:
        // The caller is expected to pass stream commands only, so reaching this point is logged as
        // a bug on this side and not as a protocol error by the peer.
        log_warn(LD_BUG, "Relay command %d is not a stream's. Dropping.", rh->command);
        return 0;
    }
}
