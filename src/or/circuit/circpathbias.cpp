#include "or/circuit/circpathbias.h"

/* interim: no path-bias state is kept yet, so every circuit may close at once. */
int pathbias_check_close(origin_circuit_t *ocirc, int reason)
{
    (void)ocirc;
    (void)reason;
    return 0;
}
