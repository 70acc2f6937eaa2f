/* interim: only the circuit-level part of the protocol is handled: the entry checks, DATA
 * accounting against the circuit's deliver window (stream data goes nowhere: no stream is ever
 * attached yet), circuit SENDMEs and DROP. Every other command is dropped with an info line
 * until streams, extending and truncating circuits and the onion-service commands exist. */
#include "or/link/relay_edge.h"

#include "common/log.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/link/relay.h"

namespace
{

uint64_t n_relay_cells_seen = 0;

int protocol_warn_severity(void)
{
    return get_options()->ProtocolWarnings ? LOG_WARN : LOG_INFO;
}

int process_data(const relay_header_t *rh, circuit_t *circ, edge_connection_t *conn,
                 crypt_path_t *layer_hint)
{
    ++stats_n_data_cells_received;
    int *deliver_window = layer_hint ? &layer_hint->deliver_window : &circ->deliver_window;
    if (--*deliver_window < 0) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "(relay data) circ deliver_window below 0. Killing.");
        return -END_CIRC_REASON_MOXPROTOCOL;
    }
    log_debug(layer_hint ? LD_APP : LD_EXIT, "circ deliver_window now %d.", *deliver_window);
    circuit_consider_sending_sendme(circ, layer_hint);

    if (!rh->stream_id) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Relay data cell with zero stream_id. Dropping.");
        return 0;
    }
    if (!conn) {
        log_info(layer_hint ? LD_APP : LD_EXIT, "data cell dropped, unknown stream (streamid %d).",
                 rh->stream_id);
        return 0;
    }
    /* Streams are never attached yet, so no stream can be found here. */
    return 0;
}

int process_sendme(const relay_header_t *rh, circuit_t *circ, edge_connection_t *conn,
                   crypt_path_t *layer_hint)
{
    static ratelim_t exit_warning = RATELIM_INIT(600);
    static ratelim_t client_warning = RATELIM_INIT(600);
    if (rh->stream_id) {
        if (!conn)
            log_info(layer_hint ? LD_APP : LD_EXIT,
                     "sendme cell dropped, unknown stream (streamid %d).", rh->stream_id);
        return 0;
    }
    if (layer_hint) {
        if (layer_hint->package_window > CIRCWINDOW_START - CIRCWINDOW_INCREMENT) {
            log_fn_ratelim(&exit_warning, LOG_WARN, LD_PROTOCOL,
                           "Unexpected sendme cell from exit relay. Closing circ.");
            return -END_CIRC_REASON_MOXPROTOCOL;
        }
        layer_hint->package_window += CIRCWINDOW_INCREMENT;
        log_debug(LD_APP, "circ-level sendme at origin, packagewindow %d.",
                  layer_hint->package_window);
        circuit_resume_edge_reading(circ, layer_hint);
        return 0;
    }
    if (circ->package_window > CIRCWINDOW_START - CIRCWINDOW_INCREMENT) {
        log_fn_ratelim(&client_warning, protocol_warn_severity(), LD_PROTOCOL,
                       "Unexpected sendme cell from client. Closing circ (window %d).",
                       circ->package_window);
        return -END_CIRC_REASON_MOXPROTOCOL;
    }
    circ->package_window += CIRCWINDOW_INCREMENT;
    log_debug(LD_EXIT, "circ-level sendme at non-origin, packagewindow %d.", circ->package_window);
    circuit_resume_edge_reading(circ, nullptr);
    return 0;
}

} // namespace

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

    if (rh.length > RELAY_PAYLOAD_SIZE) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Relay cell length field too long. Closing circuit.");
        return -END_CIRC_REASON_MOXPROTOCOL;
    }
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

    switch (rh.command) {
    case RELAY_COMMAND_DROP:
        return 0;
    case RELAY_COMMAND_DATA:
        return process_data(&rh, circ, conn, layer_hint);
    case RELAY_COMMAND_SENDME:
        return process_sendme(&rh, circ, conn, layer_hint);
    default:
        log_info(LD_PROTOCOL, "Relay command %s is not handled yet. Dropping.",
                 relay_command_to_string(rh.command));
        return 0;
    }
}
