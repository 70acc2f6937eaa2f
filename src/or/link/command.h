/* The command layer above the channels: dispatch of incoming circuit cells (CREATE, CREATED,
 * RELAY, DESTROY and their variants) to their handlers, the installation of those handlers on
 * channels and listeners, and the counters of cells processed. Main thread only. */
#ifndef MOX_OR_LINK_COMMAND_H
#define MOX_OR_LINK_COMMAND_H

#include <cstdint>

#include "or/or.h"

struct channel_t;
struct channel_listener_t;

extern uint64_t stats_n_padding_cells_processed;
extern uint64_t stats_n_create_cells_processed;
extern uint64_t stats_n_created_cells_processed;
extern uint64_t stats_n_relay_cells_processed;
extern uint64_t stats_n_destroy_cells_processed;

/* The fixed-cell handler; the cell stays the caller's. */
void command_process_cell(channel_t *chan, cell_t *cell);
/* The variable-cell handler: such cells never belong above the channel layer and are dropped. */
void command_process_var_cell(channel_t *chan, var_cell_t *var_cell);
/* Installs the command layer's cell handlers on a channel (OPENING, OPEN or MAINT). */
void command_setup_channel(channel_t *chan);
/* The listener callback: sets up every accepted channel. */
void command_handle_incoming_channel(channel_listener_t *listener, channel_t *chan);
/* Installs command_handle_incoming_channel on a LISTENING listener. */
void command_setup_listener(channel_listener_t *listener);

#endif
