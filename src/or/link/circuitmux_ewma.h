/* The EWMA circuit-priority policy: every active circuit of a channel keeps an exponentially
 * weighted moving average of the cells it sent recently, and the circuit with the smallest one
 * sends next, so quiet circuits get ahead of bulk ones. Averages decay with a half-life counted
 * in ticks of 10 seconds. Main thread only. */
#ifndef MOX_OR_LINK_CIRCUITMUX_EWMA_H
#define MOX_OR_LINK_CIRCUITMUX_EWMA_H

#include "or/link/circuitmux.h"
#include "or/or.h"

struct networkstatus_t;

/* Seconds per tick. */
constexpr int EWMA_TICK_LEN = 10;
/* The smallest scale factor kept: a half-life of a few milliseconds would make the factor
 * underflow to 0 and the weight of a cell infinite. */
constexpr double EWMA_MIN_SCALE_FACTOR = 1e-6;

/* The policy table handed to channel_set_cmux_policy_everywhere when EWMA turns on. */
extern const circuitmux_policy_t ewma_policy;

/* Whether the EWMA policy is in use. */
int cell_ewma_enabled(void);
/* Takes the half-life from CircuitPriorityHalflife when it is at least -0.00001 (so 0 turns the
 * policy off), else from the consensus parameter "CircuitPriorityHalflifeMsec"; half-lives of
 * 0.00001 seconds or less turn it off. Either argument may be null. */
void cell_ewma_set_scale_factor(const or_options_t *options, const networkstatus_t *consensus);
/* The current tick: the cached time divided by EWMA_TICK_LEN. */
unsigned int cell_ewma_get_tick(void);

#ifdef CIRCUITMUX_EWMA_PRIVATE
/* The per-tick scale factor in use. */
double cell_ewma_get_scale_factor(void);
/* The weight of one cell sent at that fraction (0 to 1) of a tick. */
double cell_ewma_weight_at_fraction(double fraction);
/* A circuit's current average on a multiplexer that uses the policy, and its tick. */
double cell_ewma_get_circuit_count(circuitmux_t *cmux, const circuit_t *circ,
                                   unsigned int *tick_out);
/* Sets a circuit's average (for tests of rescaling). */
void cell_ewma_set_circuit_count(circuitmux_t *cmux, const circuit_t *circ, double count,
                                 unsigned int tick);
#endif

#endif
