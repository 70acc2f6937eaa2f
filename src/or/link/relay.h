/* Relay cells: packaging stream data, the cell pool and the counters of data cells. */
#ifndef MOX_OR_LINK_RELAY_H
#define MOX_OR_LINK_RELAY_H

#include <cstdint>

#include "or/link/cell_queue.h"

extern uint64_t stats_n_relay_cells_relayed;
extern uint64_t stats_n_relay_cells_delivered;
extern uint64_t stats_n_data_cells_packaged;
extern uint64_t stats_n_data_bytes_packaged;
extern uint64_t stats_n_data_cells_received;
extern uint64_t stats_n_data_bytes_received;

/* Seeds, from the strong generator, the weak generator that picks which stream of a circuit is
 * packaged first. */
void stream_choice_seed_weak_rng(void);

#endif
