/* Dispatch of incoming cells to their handlers, and the counters of cells processed. */
#ifndef MOX_OR_LINK_COMMAND_H
#define MOX_OR_LINK_COMMAND_H

#include <cstdint>

extern uint64_t stats_n_padding_cells_processed;
extern uint64_t stats_n_create_cells_processed;
extern uint64_t stats_n_created_cells_processed;
extern uint64_t stats_n_relay_cells_processed;
extern uint64_t stats_n_destroy_cells_processed;

#endif
