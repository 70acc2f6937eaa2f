/* The EWMA circuit-priority policy: circuits that sent fewer cells recently go first. */
#ifndef MOX_OR_LINK_CIRCUITMUX_EWMA_H
#define MOX_OR_LINK_CIRCUITMUX_EWMA_H

#include "or/link/circuitmux.h"
#include "or/or.h"

struct networkstatus_t;

/* The policy object handed to channel_set_cmux_policy_everywhere when EWMA turns on. */
extern const circuitmux_policy_t ewma_policy;

/* Whether the EWMA policy is in use. */
int cell_ewma_enabled(void);
/* Takes the half-life from CircuitPriorityHalflife, else from the consensus parameter
 * "CircuitPriorityHalflifeMsec"; switches EWMA off when neither gives one above 0.00001.
 * consensus may be null. */
void cell_ewma_set_scale_factor(const or_options_t *options, const networkstatus_t *consensus);

#ifdef CIRCUITMUX_EWMA_PRIVATE
/* The per-tick scale factor in use while EWMA is on. */
double cell_ewma_get_scale_factor(void);
#endif

#endif
