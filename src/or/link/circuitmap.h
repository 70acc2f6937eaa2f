/* The map from (channel, circuit id) to circuit, with placeholders for ids whose DESTROY has not
 * left yet: giving a circuit's sides their channel and id, finding the circuit a cell names, and
 * choosing a free id for a new circuit on a channel. It sits with the channels so that a cell that
 * arrives finds its circuit without reaching up. Main thread only. */
#ifndef MOX_OR_LINK_CIRCUITMAP_H
#define MOX_OR_LINK_CIRCUITMAP_H

#include <ctime>

#include "or/or.h"

struct channel_t;

void circuit_set_p_circid_chan(or_circuit_t *circ, circid_t id, channel_t *chan);
void circuit_set_n_circid_chan(circuit_t *circ, circid_t id, channel_t *chan);
/* Placeholders keep an id reserved on a channel while its DESTROY waits. */
void channel_mark_circid_unusable(channel_t *chan, circid_t id);
void channel_mark_circid_usable(channel_t *chan, circid_t id);
void channel_note_destroy_pending(channel_t *chan, circid_t id);
void channel_note_destroy_not_pending(channel_t *chan, circid_t id);

/* ---- Look-ups (borrowed results) ---- */

/* Null for none, a placeholder, or (for the first) a circuit marked for close. */
circuit_t *circuit_get_by_circid_channel(circid_t circ_id, channel_t *chan);
circuit_t *circuit_get_by_circid_channel_even_if_marked(circid_t circ_id, channel_t *chan);
/* 1 when a circuit holds the id, 2 when a placeholder reserves it, 0 otherwise. */
int circuit_id_in_use_on_channel(circid_t circ_id, channel_t *chan);
/* When the id became a placeholder, or 0 when it is none. */
time_t circuit_id_when_marked_unusable_on_channel(circid_t circ_id, channel_t *chan);
/* A free circuit id on chan, or 0 when none was found in 64 draws. */
circid_t get_unique_circ_id_by_chan(channel_t *chan);

/* Shutdown, after every circuit is freed: frees the placeholders left in the map. */
void circuit_id_map_free_all(void);
/* Entries (circuits and placeholders) in the (channel, id) map. */
unsigned circuit_id_map_size_for_testing(void);

#endif
