/* interim: functions of the circuit code that the edge's relay-cell handling calls and that are
 * being written in their own modules at the same time. This file gives each a weak stand-in so
 * that everything links and runs; the strong definition in circuitbuild.cpp or circuituse.cpp
 * replaces it at link time, and this file goes once all of them exist there. */
#ifndef MOX_OR_LINK_RELAY_EDGE_INTERIM_H
#define MOX_OR_LINK_RELAY_EDGE_INTERIM_H

#include <cstdint>

#include "common/util.h"
#include "or/or.h"

/* An EXTEND or EXTEND2 arrived at this relay. 0, or -1 when it must close the circuit. */
MOX_MUST_CHECK int circuit_extend(cell_t *cell, circuit_t *circ);
/* A TRUNCATED arrived from layer: the circuit is marked for close with the reason plus the
 * remote flag. 0. */
int circuit_truncated(origin_circuit_t *circ, crypt_path_t *layer, int reason);
/* Takes conn off whichever stream list of circ holds it and clears its circuit and hop. */
void circuit_detach_stream(circuit_t *circ, edge_connection_t *conn);

#endif
