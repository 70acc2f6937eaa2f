#include "or/circuit/circuitstats.h"

static circuit_build_times_t circ_times;

const circuit_build_times_t *get_circuit_build_times(void)
{
    return &circ_times;
}

circuit_build_times_t *get_circuit_build_times_mutable(void)
{
    return &circ_times;
}

/* interim: the state record's layout is not known here yet; nothing is read. */
int circuit_build_times_parse_state(circuit_build_times_t *cbt, or_state_t *state)
{
    (void)cbt;
    (void)state;
    return 0;
}

/* interim: no build time is learned yet, so there is nothing to write. */
void circuit_build_times_update_state(const circuit_build_times_t *cbt, or_state_t *state)
{
    (void)cbt;
    (void)state;
}

/* interim: learning does not exist yet. */
int circuit_build_times_disabled(void)
{
    return 1;
}

/* interim: learning does not exist yet, so network liveness is not tracked. */
void circuit_build_times_network_is_live(circuit_build_times_t *cbt)
{
    (void)cbt;
}

/* interim: learning does not exist yet, so launch times are not kept. */
void circuit_build_times_update_last_circ(circuit_build_times_t *cbt)
{
    (void)cbt;
}
