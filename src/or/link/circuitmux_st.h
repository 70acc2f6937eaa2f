/* The multiplexer's records: its table of attached circuits and its counts. They are visible so
 * that the questions asked for every cell (is one circuit the only choice, which goes next) are
 * answered inline; only circuitmux.cpp changes them. */
#ifndef MOX_OR_LINK_CIRCUITMUX_ST_H
#define MOX_OR_LINK_CIRCUITMUX_ST_H

#include <cstdint>

#include "common/ht.h"
#include "or/link/cell_queue_st.h"
#include "or/or.h"

struct circuitmux_policy_t;
struct circuitmux_policy_data_t;
struct circuitmux_policy_circ_data_t;

/* What the multiplexer knows of one attached circuit. */
struct circuit_muxinfo_t {
    unsigned int cell_count;
    cell_direction_t direction;
    circuitmux_policy_circ_data_t *policy_data;
    unsigned int mark : 1; /* for the consistency check */
};

/* One attached circuit, keyed by the channel's global id and the circuit's id on it. */
struct chanid_circid_muxinfo_t {
    HT_ENTRY(chanid_circid_muxinfo_t) node;
    uint64_t chan_id;
    circid_t circ_id;
    circuit_muxinfo_t muxinfo;
};

/* The table's keyed hash and equality (circuitmux.cpp). */
unsigned chanid_circid_entry_hash(const chanid_circid_muxinfo_t *a);
int chanid_circid_entries_eq(const chanid_circid_muxinfo_t *a, const chanid_circid_muxinfo_t *b);

using chanid_circid_muxinfo_map_t =
    ht_table<chanid_circid_muxinfo_t, &chanid_circid_muxinfo_t::node, chanid_circid_entry_hash,
             chanid_circid_entries_eq>;

struct circuitmux_t {
    chanid_circid_muxinfo_map_t chanid_circid_map;
    /* The entry the last look-up found: the same circuit is asked for several times per cell. */
    chanid_circid_muxinfo_t *last_found;
    unsigned int n_circuits;
    unsigned int n_active_circuits;
    unsigned int n_cells;
    circuit_t *active_circuits_head;
    circuit_t *active_circuits_tail;
    cell_queue_t destroy_cell_queue;
    unsigned int last_cell_was_destroy : 1;
    int64_t destroy_ctr;
    const circuitmux_policy_t *policy;
    circuitmux_policy_data_t *policy_data;
};

#endif
