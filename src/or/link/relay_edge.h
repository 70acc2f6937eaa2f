/* Relay messages that a hop recognized as its own: the checks every message passes, the circuit
 * protocol's commands (circuit SENDME, EXTEND, EXTENDED, TRUNCATE, TRUNCATED, DROP), and the
 * hand-off of stream and onion-service messages to the handlers those layers register. Main
 * thread only. */
#ifndef MOX_OR_LINK_RELAY_EDGE_H
#define MOX_OR_LINK_RELAY_EDGE_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"
#include "or/or.h"

struct relay_header_t;

/* Handles the recognized relay cell on circ; conn is the stream it names (borrowed; may be
 * null) and layer_hint the hop it came from at an origin circuit (null at a relay). 0 when the
 * message was handled or dropped, or a negated circuit close reason. */
MOX_MUST_CHECK int connection_edge_process_relay_cell(cell_t *cell, circuit_t *circ,
                                                      edge_connection_t *conn,
                                                      crypt_path_t *layer_hint);

/* The layers above the circuits that take recognized messages. An unset handler drops the
 * message, as a process where that layer is idle would. */
struct relay_edge_handlers_t {
    /* A message for a stream (BEGIN, BEGIN_DIR, DATA, END, CONNECTED, RESOLVE, RESOLVED, a stream
     * SENDME) or any message naming a stream that is not open; conn as above. 0, or a negated
     * circuit close reason. */
    int (*stream_cell)(const relay_header_t *rh, cell_t *cell, circuit_t *circ,
                       edge_connection_t *conn, crypt_path_t *layer_hint);
    /* An onion-service message; payload (borrowed) holds length bytes. */
    void (*rend_cell)(circuit_t *circ, const crypt_path_t *layer_hint, int command, size_t length,
                      const uint8_t *payload);
};
/* Installs the handlers (copied); null clears them. */
void relay_edge_set_handlers(const relay_edge_handlers_t *handlers);

/* Relay circuits and origin circuits count these; printed with the statistics dump. */
extern uint64_t stats_n_extend_cells_received;
extern uint64_t stats_n_extend_cells_refused_nonearly;


#endif
