/* Relay messages that a hop recognized as its own: the per-command work of the circuit and
 * stream protocols at a client, an exit or any relay. Main thread only. */
#ifndef MOX_OR_LINK_RELAY_EDGE_H
#define MOX_OR_LINK_RELAY_EDGE_H

#include "common/util.h"
#include "or/or.h"

/* Handles the recognized relay cell on circ; conn is the stream it names (borrowed; may be
 * null) and layer_hint the hop it came from at an origin circuit (null at a relay). 0 when the
 * message was handled or dropped, or a negated circuit close reason. */
MOX_MUST_CHECK int connection_edge_process_relay_cell(cell_t *cell, circuit_t *circ,
                                                      edge_connection_t *conn,
                                                      crypt_path_t *layer_hint);

#endif
