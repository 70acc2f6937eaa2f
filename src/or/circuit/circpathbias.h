/* Path-bias accounting: how often each guard's circuits are built and used successfully. */
#ifndef MOX_OR_CIRCUIT_CIRCPATHBIAS_H
#define MOX_OR_CIRCUIT_CIRCPATHBIAS_H

#include "or/or.h"

/* Asked before an origin circuit is marked for close: -1 when path bias keeps the circuit open
 * to probe it first (it closes it later), else 0. */
int pathbias_check_close(origin_circuit_t *ocirc, int reason);

#endif
