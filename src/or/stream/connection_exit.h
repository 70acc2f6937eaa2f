/* The exit side of streams: BEGIN, BEGIN_DIR and RESOLVE at the end of a circuit, the
 * connection to the destination, and its CONNECTED. */
#ifndef MOX_OR_STREAM_CONNECTION_EXIT_H
#define MOX_OR_STREAM_CONNECTION_EXIT_H

#include "common/util.h"

struct cell_t;
struct circuit_t;
struct edge_connection_t;
struct or_circuit_t;

/* A BEGIN or BEGIN_DIR arrived on circ for this hop. 0 when handled (served or refused with an
 * END), -1 for an over-long relay header or when the circuit must close. */
MOX_MUST_CHECK int connection_exit_begin_conn(cell_t *cell, circuit_t *circ);
/* A RESOLVE arrived on circ for this hop. 0, or -1 for an over-long relay header. */
int connection_exit_begin_resolve(cell_t *cell, or_circuit_t *circ);
/* Opens the TCP connection of an exit stream whose destination address is known. */
void connection_exit_connect(edge_connection_t *conn);
/* A non-blocking connect of an exit stream completed. 0, or -1. */
MOX_MUST_CHECK int connection_edge_finished_connecting(edge_connection_t *conn);

#endif
