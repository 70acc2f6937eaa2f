#include "or/circuit/circpathbias.h"

/* interim: no path-bias state is kept yet, so every circuit may close at once. */
int pathbias_check_close(origin_circuit_t *ocirc, int reason)
{
    (void)ocirc;
    (void)reason;
    return 0;
}

/* interim: no probes are sent yet, so no answer can be valid. */
int pathbias_check_probe_response(circuit_t *circ, const cell_t *cell)
{
    (void)circ;
    (void)cell;
    return -1;
}
