/*
 * Acts on relay cells that this hop has recognized as its own. The entry at the bottom checks the
 * length and stream id, then switches on the command: circuit-level commands are carried out here,
 * while stream and rendezvous messages go to the installed handlers. A non-null layer_hint means
 * that we are the origin and names the hop that sent the cell; several commands are valid on one
 * side only. A result of 0 means handled or dropped, and a negative one is a negated close reason
 * for the caller.
 */
#include "or/link/relay_edge.h"

#include <cinttypes>
#include <climits>
#include <cstring>

#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/circuit/onion.h"
#include "or/config/config.h"
#include "or/control/control_events.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_st.h"
#include "or/link/channel_cells.h"
#include "or/link/circuitmap.h"
#include "or/link/relay.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/stream/edge_connection_st.h"

// Running totals whose ratio process_extend logs as a percentage.
uint64_t stats_n_extend_cells_received = 0;
uint64_t stats_n_extend_cells_refused_nonearly = 0;

/* Unset until the top installs the streams' and onion services' handlers: their messages are
 * then dropped, as in a process where those layers are idle. */
static relay_edge_handlers_t edge_handlers = {};

void relay_edge_set_handlers(const relay_edge_handlers_t *handlers)
{
    // The table is copied, so the caller's struct need not outlive the call. Null clears all
    // handlers again.
    edge_handlers = handlers ? *handlers : relay_edge_handlers_t{};
}

namespace
{

/* Relay cells handled here, for a debug line. */
uint64_t n_relay_cells_seen = 0;

/* The rule for a received SENDME: the window it raises must have room for it. */
constexpr int CIRC_SENDME_ROOM = CIRCWINDOW_START - CIRCWINDOW_INCREMENT;

log_domain_mask_t edge_domain(const crypt_path_t *layer_hint)
{
    return layer_hint ? LD_APP : LD_EDGE;
}

const uint8_t *relay_body(const cell_t *cell)
{
    // Only the first rh.length bytes belong to the message; the entry function has checked that
    // they fit.
    return cell->payload + RELAY_HEADER_SIZE;
}

int stream_relay_cell(const relay_header_t *rh, cell_t *cell, circuit_t *circ,
                      edge_connection_t *conn, crypt_path_t *layer_hint)
{
    // With no handler the message is dropped and the circuit lives on.
    if (!edge_handlers.stream_cell)
        return 0;
    return edge_handlers.stream_cell(rh, cell, circ, conn, layer_hint);
}

/* ---- The command switch ---- */

int process_sendme(const relay_header_t *rh, cell_t *cell, circuit_t *circ,
                   edge_connection_t *conn, crypt_path_t *layer_hint)
{
    // Separate limits, so that a flood of one warning cannot silence the other.
    static ratelim_t exit_warning = RATELIM_INIT(600);
    static ratelim_t client_warning = RATELIM_INIT(600);
    if (!rh->stream_id) {
        if (layer_hint) {
            // Adding an increment to a window above this mark would lift it over CIRCWINDOW_START,
            // which means the peer acknowledged more than was sent. A window exactly at the mark
            // is accepted and ends full.
            if (layer_hint->package_window > CIRC_SENDME_ROOM) {
                log_fn_ratelim(&exit_warning, LOG_WARN, LD_PROTOCOL,
                               "Unexpected sendme cell from exit relay. Closing circ.");
                return -END_CIRC_REASON_MOXPROTOCOL;
            }
            // The window is raised before reading resumes, so that the resumed streams find room
            // in it.
            layer_hint->package_window += CIRCWINDOW_INCREMENT;
            log_debug(LD_APP, "circ-level sendme at origin, packagewindow %d.",
                      layer_hint->package_window);
            circuit_resume_edge_reading(circ, layer_hint);
            return 0;
        }
        // A relay keeps one window for the whole circuit, where the origin keeps one per hop.
        if (circ->package_window > CIRC_SENDME_ROOM) {
            log_fn_ratelim(&client_warning, protocol_warn_severity(), LD_PROTOCOL,
                           "Unexpected sendme cell from client. Closing circ (window %d).",
                           circ->package_window);
            return -END_CIRC_REASON_MOXPROTOCOL;
        }
        circ->package_window += CIRCWINDOW_INCREMENT;
        log_debug(LD_EXIT, "circ-level sendme at non-origin, packagewindow %d.",
                  circ->package_window);
        circuit_resume_edge_reading(circ, nullptr);
        return 0;
    }
    return stream_relay_cell(rh, cell, circ, conn, layer_hint);
}

int process_extend(const relay_header_t *rh, cell_t *cell, circuit_t *circ)
{
    static ratelim_t nonearly_warning = RATELIM_INIT(3600);
    // Counted before any check, so the percentage below is taken over all EXTEND cells, including
    // those dropped for their stream id.
    ++stats_n_extend_cells_received;
    if (rh->stream_id) {
        log_fn(protocol_warn_severity(), edge_domain(nullptr),
               "'extend' cell received for non-zero stream. Dropping.");
        return 0;
    }
    // The network parameter defaults to 0, so a plain RELAY cell is refused unless the consensus
    // allows it.
    if (cell->command == CELL_RELAY_EARLY ||
        networkstatus_get_param(nullptr, "AllowNonearlyExtend", 0, 0, 1))
        return circuit_extend(cell, circ);
    if (cell->command == CELL_RELAY) {
        ++stats_n_extend_cells_refused_nonearly;
        // Null means that the limit asks for silence. Otherwise the text is ours to free and is
        // appended to the warning. With 1 refused of 4 received, the second line reports 25.00%.
        char *suppressed = rate_limit_log(&nonearly_warning, approx_time());
        if (suppressed) {
            log_fn(protocol_warn_severity(), edge_domain(nullptr),
                   "EXTEND cell received, but not via RELAY_EARLY. Dropping.%s", suppressed);
            log_fn(protocol_warn_severity(), edge_domain(nullptr),
                   "  (We have dropped %.02f%% of all EXTEND cells for this reason)",
                   100.0 * (double)stats_n_extend_cells_refused_nonearly /
                       (double)stats_n_extend_cells_received);
            mox_free(suppressed);
        }
    } else {
        log_warn(edge_domain(nullptr), "EXTEND cell received, in a cell with type %d! Dropping.",
                 cell->command);
    }
    return 0;
}

int process_extended(const relay_header_t *rh, const cell_t *cell, circuit_t *circ,
                     crypt_path_t *layer_hint)
{
    if (!layer_hint) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "'extended' unsupported at non-origin. Dropping.");
        return 0;
    }
    log_debug(LD_APP, "Got an extended cell! Yay.");
    extended_cell_t extended;
    // The command is passed along because EXTENDED and EXTENDED2 arrive through the same path.
    if (extended_cell_parse(&extended, rh->command, relay_body(cell), rh->length) < 0) {
        log_warn(LD_PROTOCOL, "Can't parse EXTENDED cell; killing circuit.");
        return -END_CIRC_REASON_MOXPROTOCOL;
    }
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    // The new hop's handshake must be completed before the next onion skin is sent, since that one
    // has to travel through the new hop.
    const int r = circuit_finish_handshake(ocirc, &extended.created_cell);
    if (r < 0) {
        // The circuit is marked here, so 0 is returned to keep the caller from closing it a second
        // time. A failure of the next step is returned instead and left to the caller.
        circuit_mark_for_close(circ, -r);
        return 0;
    }
    const int next = circuit_send_next_onion_skin(ocirc);
    if (next < 0) {
        log_info(LD_APP, "circuit_send_next_onion_skin() failed.");
        return next;
    }
    return 0;
}

int process_truncate(const cell_t *cell, circuit_t *circ, crypt_path_t *layer_hint)
{
    if (layer_hint) {
        log_fn(protocol_warn_severity(), LD_APP, "'truncate' unsupported at origin. Dropping.");
        return 0;
    }
    // A set n_hop means that the next hop is chosen but its channel is not attached yet, so n_chan
    // should still be null.
    if (circ->n_hop) {
        /* The extension this circuit waits for will not be wanted any more. */
        if (circ->n_chan)
            log_warn(LD_BUG, "n_chan and n_hop set on the same circuit!");
        extend_info_free(circ->n_hop);
        // The stored create cell goes too, so it cannot be sent later for an extension that was
        // given up.
        mox_free(circ->n_chan_create_cell);
        circ->n_chan_create_cell = nullptr;
        circuit_set_state(circ, CIRCUIT_STATE_OPEN);
    }
    if (circ->n_chan) {
        // The first body byte is the origin's reason, handed on to the next hop in the DESTROY.
        const uint8_t reason = relay_body(cell)[0];
        // Queue and DESTROY come before the detaching call, which resets the circuit id and
        // channel that both still need.
        circuit_clear_cell_queue(circ, circ->n_chan);
        (void)channel_send_destroy(circ->n_circ_id, circ->n_chan, reason);
        circuit_set_n_circid_chan(circ, 0, nullptr);
    }
    log_debug(LD_EXIT, "Processed 'truncate', replying.");
    // The reply goes out even when nothing lay beyond this hop. The circuit itself stays up,
    // ending here.
    const char payload = END_CIRC_REASON_REQUESTED;
    (void)relay_send_command_from_edge(0, circ, RELAY_COMMAND_TRUNCATED, &payload, 1, nullptr);
    return 0;
}

} // namespace

/* ---- Entry ---- */

int connection_edge_process_relay_cell(cell_t *cell, circuit_t *circ, edge_connection_t *conn,
                                       crypt_path_t *layer_hint)
{
    mox_assert(cell);
    mox_assert(circ);
    relay_header_t rh;
    relay_header_unpack(&rh, cell->payload);
    ++n_relay_cells_seen;
    log_debug(LD_OR, "Now seen %d relay cells here (command %d, stream %d).",
              (int)n_relay_cells_seen, rh.command, rh.stream_id);

    // The body has room for 509 - 11 = 498 bytes: a length of 498 passes and 499 closes the
    // circuit. The code below relies on this check before it uses the length.
    if (rh.length > RELAY_PAYLOAD_SIZE) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Relay cell length field too long. Closing circuit.");
        return -END_CIRC_REASON_MOXPROTOCOL;
    }
    // These commands make sense only on a stream. SENDME is left out because stream id 0 makes it
    // a circuit-level one.
    if (rh.stream_id == 0) {
        switch (rh.command) {
        case RELAY_COMMAND_BEGIN:
        case RELAY_COMMAND_CONNECTED:
        case RELAY_COMMAND_END:
        case RELAY_COMMAND_RESOLVE:
        case RELAY_COMMAND_RESOLVED:
        case RELAY_COMMAND_BEGIN_DIR:
            log_fn(protocol_warn_severity(), LD_PROTOCOL,
                   "Relay command %d with zero stream_id. Dropping.", (int)rh.command);
            return 0;
        default:
            break;
        }
    }
    // Until a stream is open its handler sees each command, even ones that the switch below would
    // treat as circuit-level.
    if (conn && !connection_state_is_open(TO_CONN(conn)))
        return stream_relay_cell(&rh, cell, circ, conn, layer_hint);

    switch (rh.command) {
    case RELAY_COMMAND_BEGIN:
    case RELAY_COMMAND_BEGIN_DIR:
    case RELAY_COMMAND_DATA:
    case RELAY_COMMAND_END:
    case RELAY_COMMAND_CONNECTED:
    case RELAY_COMMAND_RESOLVE:
    case RELAY_COMMAND_RESOLVED:
        return stream_relay_cell(&rh, cell, circ, conn, layer_hint);
    case RELAY_COMMAND_SENDME:
        return process_sendme(&rh, cell, circ, conn, layer_hint);
    case RELAY_COMMAND_EXTEND:
    case RELAY_COMMAND_EXTEND2:
        return process_extend(&rh, cell, circ);
    case RELAY_COMMAND_EXTENDED:
    case RELAY_COMMAND_EXTENDED2:
        return process_extended(&rh, cell, circ, layer_hint);
    case RELAY_COMMAND_TRUNCATE:
        return process_truncate(cell, circ, layer_hint);
    case RELAY_COMMAND_TRUNCATED:
        if (layer_hint) {
            (void)circuit_truncated(TO_ORIGIN_CIRCUIT(circ), layer_hint, relay_body(cell)[0]);
            return 0;
        }
        log_fn(protocol_warn_severity(), LD_EDGE,
               "'truncated' unsupported at non-origin. Dropping.");
        return 0;
    // Padding: there is nothing to do, as relay_crypt has already moved the cipher and digest past
    // it.
    case RELAY_COMMAND_DROP:
        return 0;
    case RELAY_COMMAND_ESTABLISH_INTRO:
    case RELAY_COMMAND_ESTABLISH_RENDEZVOUS:
    case RELAY_COMMAND_INTRODUCE1:
    case RELAY_COMMAND_INTRODUCE2:
    case RELAY_COMMAND_RENDEZVOUS1:
    case RELAY_COMMAND_RENDEZVOUS2:
    case RELAY_COMMAND_INTRO_ESTABLISHED:
    case RELAY_COMMAND_RENDEZVOUS_ESTABLISHED:
    case RELAY_COMMAND_INTRODUCE_ACK:
        if (edge_handlers.rend_cell)
            edge_handlers.rend_cell(circ, layer_hint, rh.command, rh.length, relay_body(cell));
        return 0;
    // Dropping without closing lets a peer use commands that we do not know yet.
    default:
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Received unknown relay command %d. Perhaps the other side is using a newer "
               "version of Mox? Dropping.",
               rh.command);
        return 0;
    }
}
