/* Learning how long circuits take to build, and keeping that history in the state file. */
#ifndef MOX_OR_CIRCUIT_CIRCUITSTATS_H
#define MOX_OR_CIRCUIT_CIRCUITSTATS_H

#include "common/util.h"
#include "or/or.h"

struct or_state_t;

/* The learned build times. */
struct circuit_build_times_t {
    int total_build_times;
    int num_circ_abandoned;
};

/* The process-wide record. Borrowed; static. */
const circuit_build_times_t *get_circuit_build_times(void);
circuit_build_times_t *get_circuit_build_times_mutable(void);
/* Rebuilds the learned times from the state record. 0, or negative for malformed lines. */
MOX_MUST_CHECK int circuit_build_times_parse_state(circuit_build_times_t *cbt, or_state_t *state);
/* Writes the histogram and the counts into the state record. */
void circuit_build_times_update_state(const circuit_build_times_t *cbt, or_state_t *state);
/* Whether build-time learning is switched off. */
int circuit_build_times_disabled(void);

/* A cell or handshake arrived: the network is live. */
void circuit_build_times_network_is_live(circuit_build_times_t *cbt);
/* An origin circuit was launched. */
void circuit_build_times_update_last_circ(circuit_build_times_t *cbt);

#endif
