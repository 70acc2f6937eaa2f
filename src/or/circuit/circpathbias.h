/* Path-bias accounting: how often each guard's circuits are built and used successfully. */
#ifndef MOX_OR_CIRCUIT_CIRCPATHBIAS_H
#define MOX_OR_CIRCUIT_CIRCPATHBIAS_H

#include "or/or.h"

/* Asked before an origin circuit is marked for close: -1 when path bias keeps the circuit open
 * to probe it first (it closes it later), else 0. */
int pathbias_check_close(origin_circuit_t *ocirc, int reason);
/* A recognized relay cell arrived on a path-bias testing circuit: checks it as the answer to
 * the circuit's probe. 0, or -1 when it is not a valid answer. */
int pathbias_check_probe_response(circuit_t *circ, const cell_t *cell);

#endif
