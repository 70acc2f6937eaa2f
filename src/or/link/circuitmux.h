/* The circuit multiplexer of a channel: which circuits send cells on it and in which direction,
 * how many cells each has queued, which are active, and the queue of DESTROY cells for ids on the
 * channel. A pluggable policy may choose the next circuit and rank channels for the scheduler;
 * without one, active circuits are served in turn. Main thread only. */
#ifndef MOX_OR_LINK_CIRCUITMUX_H
#define MOX_OR_LINK_CIRCUITMUX_H

#include <cstdint>

#include "common/util.h"
#include "or/circuit/circuit_st.h"
#include "or/link/circuitmux_st.h"
#include "or/or.h"

struct channel_t;
struct circuitmux_t;

/* The head of a policy's per-multiplexer and per-circuit records: a magic number the policy
 * checks. */
struct circuitmux_policy_data_t {
    uint32_t magic;
};
struct circuitmux_policy_circ_data_t {
    uint32_t magic;
};

/* A policy: ten operations, some optional (null). */
struct circuitmux_policy_t {
    /* Per-multiplexer record; never null. If present, free_cmux_data must be too. */
    circuitmux_policy_data_t *(*alloc_cmux_data)(circuitmux_t *cmux);
    void (*free_cmux_data)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data);
    /* Per-circuit record; never null. If present, free_circ_data must be too. */
    circuitmux_policy_circ_data_t *(*alloc_circ_data)(circuitmux_t *cmux,
                                                      circuitmux_policy_data_t *pol_data,
                                                      circuit_t *circ, cell_direction_t direction,
                                                      unsigned int cell_count);
    void (*free_circ_data)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data, circuit_t *circ,
                           circuitmux_policy_circ_data_t *pol_circ_data);
    void (*notify_circ_active)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                               circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data);
    void (*notify_circ_inactive)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                                 circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data);
    void (*notify_set_n_cells)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                               circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data,
                               unsigned int n_cells);
    /* Always called while the circuit is still active. */
    void (*notify_xmit_cells)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                              circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data,
                              unsigned int n_cells);
    /* The active circuit to send next, or null to let the multiplexer choose. Borrowed. */
    circuit_t *(*pick_active_circuit)(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data);
    /* Negative when the first multiplexer should be served first. */
    int (*cmp_cmux)(circuitmux_t *cmux_1, circuitmux_policy_data_t *pol_data_1,
                    circuitmux_t *cmux_2, circuitmux_policy_data_t *pol_data_2);
};

/* A new multiplexer with no policy. Owned by its channel; freed with circuitmux_free. */
circuitmux_t *circuitmux_alloc(void);
/* Requires no attached circuit; null is a no-op. Queued DESTROYs are dropped. */
void circuitmux_free(circuitmux_t *cmux);

/* Attaches circ in direction (its queue's length becomes its count); attaching again refreshes
 * the count. */
void circuitmux_attach_circuit(circuitmux_t *cmux, circuit_t *circ, cell_direction_t direction);
void circuitmux_detach_circuit(circuitmux_t *cmux, circuit_t *circ);
/* Detaches every circuit, adding each to detached_out when given (borrowed circuits). */
void circuitmux_detach_all_circuits(circuitmux_t *cmux, smartlist_t *detached_out);
/* Records the circuit's queue length; the circuit must be attached. */
void circuitmux_set_num_cells(circuitmux_t *cmux, circuit_t *circ, unsigned int n_cells);
void circuitmux_clear_num_cells(circuitmux_t *cmux, circuit_t *circ);
/* Records circ's queue length toward its channel in direction: 0, or -1 when circ is not
 * attached to cmux on that side. */
int circuitmux_update_num_cells(circuitmux_t *cmux, circuit_t *circ, cell_direction_t direction,
                                unsigned int n_cells);

/* Whether cached, a circuit's record for one side (attached to side_mux, with circ_id on the
 * channel chan_id), is cmux's entry for that pair: the one its table would give. */
inline bool circuitmux_cached_entry_serves(const circuitmux_t *cmux, const circuitmux_t *side_mux,
                                           const chanid_circid_muxinfo_t *cached, uint64_t chan_id,
                                           circid_t circ_id)
{
    return cached && side_mux == cmux && cached->chan_id == chan_id && cached->circ_id == circ_id;
}

/* circ's cached record on the side that orcirc names (its inward side; null for circ's exitward
 * side) when that is cmux's and still carries the pair (the channel chan_id, the side's id): the
 * entry the table would give. Else null. */
inline __attribute__((always_inline)) chanid_circid_muxinfo_t *
circuitmux_cached_entry_on(const circuitmux_t *cmux, const circuit_t *circ,
                           const or_circuit_t *orcirc, uint64_t chan_id)
{
    const circuitmux_t *side_mux;
    circid_t circ_id;
    chanid_circid_muxinfo_t *cached;
    if (!orcirc) {
        side_mux = circ->n_mux;
        circ_id = circ->n_circ_id;
        cached = circ->n_mux_entry;
    } else {
        side_mux = orcirc->p_mux;
        circ_id = orcirc->p_circ_id;
        cached = orcirc->p_mux_entry;
    }
    if (circuitmux_cached_entry_serves(cmux, side_mux, cached, chan_id, circ_id))
        return cached;
    return nullptr;
}

/* circuitmux_cached_entry_on for circ's side in direction. */
inline __attribute__((always_inline)) chanid_circid_muxinfo_t *
circuitmux_cached_side_entry(const circuitmux_t *cmux, const circuit_t *circ, uint64_t chan_id,
                             cell_direction_t direction)
{
    return circuitmux_cached_entry_on(
        cmux, circ, direction == CELL_DIRECTION_OUT ? nullptr : CONST_TO_OR_CIRCUIT(circ), chan_id);
}

/* circuitmux_update_num_cells(n_cells) on ent, cmux's entry for the side counted, when the
 * circuit stays active with cells before and after and no policy hears of counts: then only
 * the totals move. False, with nothing changed, when the general call must decide. */
inline __attribute__((always_inline)) bool
circuitmux_entry_recount_active(circuitmux_t *cmux, chanid_circid_muxinfo_t *ent,
                                cell_direction_t direction, unsigned int n_cells)
{
    if (ent->muxinfo.cell_count == 0 || n_cells == 0 ||
        (cmux->policy && cmux->policy->notify_set_n_cells))
        return false;
    mox_assert(ent->muxinfo.direction == direction);
    cmux->n_cells += n_cells - ent->muxinfo.cell_count;
    ent->muxinfo.cell_count = n_cells;
    return true;
}

/* The active-list links of circ on its side in direction, which cmux's entry for it carries (so
 * an inward side is an or circuit's). */
inline __attribute__((always_inline)) circuit_t **circuitmux_side_next_p(circuit_t *circ,
                                                                         cell_direction_t direction)
{
    if (direction == CELL_DIRECTION_OUT)
        return &circ->next_active_on_n_chan;
    return &static_cast<or_circuit_t *>(circ)->next_active_on_p_chan;
}
inline __attribute__((always_inline)) circuit_t **circuitmux_side_prev_p(circuit_t *circ,
                                                                         cell_direction_t direction)
{
    if (direction == CELL_DIRECTION_OUT)
        return &circ->prev_active_on_n_chan;
    return &static_cast<or_circuit_t *>(circ)->prev_active_on_p_chan;
}

/* circuitmux_update_num_cells(n_cells) on ent, cmux's entry for circ's side in direction, when
 * the circuit goes from no cells to some on a multiplexer with no other active circuit and no
 * policy that hears of counts: it becomes the whole active list, and the policy hears that it
 * is active as it would from the general call. False, with nothing changed, when the general
 * call must decide (or warn of a circuit already linked). */
inline __attribute__((always_inline)) bool
circuitmux_entry_activate_alone(circuitmux_t *cmux, circuit_t *circ, chanid_circid_muxinfo_t *ent,
                                cell_direction_t direction, unsigned int n_cells)
{
    const circuitmux_policy_t *policy = cmux->policy;
    if (ent->muxinfo.cell_count != 0 || n_cells == 0 || cmux->active_circuits_head ||
        cmux->active_circuits_tail || (policy && policy->notify_set_n_cells))
        return false;
    circuit_t **next = circuitmux_side_next_p(circ, direction);
    circuit_t **prev = circuitmux_side_prev_p(circ, direction);
    if (*next || *prev)
        return false;
    mox_assert(ent->muxinfo.direction == direction);
    cmux->n_cells += n_cells;
    ++cmux->n_active_circuits;
    ent->muxinfo.cell_count = n_cells;
    cmux->active_circuits_head = cmux->active_circuits_tail = circ;
    if (policy && policy->notify_circ_active)
        policy->notify_circ_active(cmux, cmux->policy_data, circ, ent->muxinfo.policy_data);
    return true;
}

/* circuitmux_update_num_cells(n_cells) on ent, the entry circuitmux_cached_entry_serves found
 * for circ's side in direction. */
void circuitmux_entry_update_num_cells(circuitmux_t *cmux, circuit_t *circ,
                                       chanid_circid_muxinfo_t *ent, cell_direction_t direction,
                                       unsigned int n_cells);

/* The next source of a cell: a circuit (returned, borrowed), the DESTROY queue (in
 * *destroy_queue_out, borrowed), or neither. */
inline __attribute__((always_inline)) circuit_t *
circuitmux_get_first_active_circuit(circuitmux_t *cmux, cell_queue_t **destroy_queue_out)
{
    mox_assert(cmux);
    mox_assert(destroy_queue_out);
    *destroy_queue_out = nullptr;

    if (cmux->destroy_cell_queue.n &&
        (!cmux->last_cell_was_destroy || cmux->n_active_circuits == 0)) {
        /* DESTROYs and circuit cells take turns while both wait. */
        *destroy_queue_out = &cmux->destroy_cell_queue;
        cmux->last_cell_was_destroy = 1;
        return nullptr;
    }
    if (cmux->n_active_circuits > 0) {
        mox_assert(cmux->n_cells > 0);
        circuit_t *circ = nullptr;
        if (cmux->policy && cmux->policy->pick_active_circuit)
            circ = cmux->policy->pick_active_circuit(cmux, cmux->policy_data);
        if (!circ)
            circ = cmux->active_circuits_head;
        mox_assert(circ);
        cmux->last_cell_was_destroy = 0;
        return circ;
    }
    mox_assert(cmux->n_cells == 0);
    return nullptr;
}

/* n_cells of circ's cells, or one DESTROY, were sent. */
void circuitmux_notify_xmit_cells(circuitmux_t *cmux, circuit_t *circ, unsigned int n_cells);
void circuitmux_notify_xmit_destroy(circuitmux_t *cmux);
/* circuitmux_notify_xmit_cells(n_sent), then circuitmux_set_num_cells(n_left), with one
 * look-up. */
void circuitmux_notify_xmit_cells_and_set(circuitmux_t *cmux, circuit_t *circ, unsigned int n_sent,
                                          unsigned int n_left);
/* Whether the next cells come from the one active circuit for as long as nothing else changes:
 * no DESTROY waits and only one circuit is active, whatever the policy. */
inline bool circuitmux_has_sole_choice(const circuitmux_t *cmux)
{
    return cmux->destroy_cell_queue.n == 0 && cmux->n_active_circuits == 1;
}
/* The same as n_sent rounds of circuitmux_notify_xmit_cells_and_set(1, the count left after
 * each cell) for cells sent in a row from circ, ending with n_left queued, with one look-up: the
 * policy still hears of every cell on its own, so its weights add up as they do cell by cell. */
void circuitmux_notify_xmit_run(circuitmux_t *cmux, circuit_t *circ, unsigned int n_sent,
                                unsigned int n_left);
/* circuitmux_notify_xmit_run for cells that left circ toward chan, its side in direction in
 * cmux (exitward when chan is its next channel, else inward). */
void circuitmux_notify_xmit_run_on(circuitmux_t *cmux, circuit_t *circ, const channel_t *chan,
                                   cell_direction_t direction, unsigned int n_sent,
                                   unsigned int n_left);

/* The only active circuit of cmux, counted out already, leaves the active list. */
inline __attribute__((always_inline)) void circuitmux_empty_sole_active_(circuitmux_t *cmux)
{
    --cmux->n_active_circuits;
    cmux->active_circuits_head = cmux->active_circuits_tail = nullptr;
}

/* Whether n_sent cells that left circ in a row, ending with n_left queued, need no move in
 * cmux's active list: ent's count (cmux's entry for circ's side in direction) was in step with
 * the queue (n_left + n_sent), and the circuit either keeps cells and is last in the list
 * already or sends its last ones as the only active circuit. Then ent and cmux count the run. */
inline __attribute__((always_inline)) bool
circuitmux_entry_count_run_in_place_(circuitmux_t *cmux, circuit_t *circ,
                                     chanid_circid_muxinfo_t *ent, cell_direction_t direction,
                                     unsigned int n_sent, unsigned int n_left)
{
    if (n_sent == 0 || ent->muxinfo.cell_count != n_left + n_sent ||
        cmux->active_circuits_tail != circ)
        return false;
    if (n_left == 0 &&
        (cmux->active_circuits_head != circ || *circuitmux_side_next_p(circ, direction) ||
         *circuitmux_side_prev_p(circ, direction)))
        return false;
    mox_assert(ent->muxinfo.direction == direction);
    mox_assert(cmux->n_cells >= n_sent);
    ent->muxinfo.cell_count = n_left;
    cmux->n_cells -= n_sent;
    return true;
}

/* circuitmux_entry_xmit_run_in_place under a policy, out of line. */
bool circuitmux_entry_xmit_run_in_place_heard_(circuitmux_t *cmux, circuit_t *circ,
                                               chanid_circid_muxinfo_t *ent,
                                               cell_direction_t direction, unsigned int n_sent,
                                               unsigned int n_left);

/* circuitmux_notify_xmit_run on ent, cmux's entry for circ's side in direction, when the run
 * needs no move in the active list (circuitmux_entry_count_run_in_place_) and no policy hears
 * of counts: then the list needs no move, or empties. The policy hears of each cell, and of the
 * circuit going inactive, as from the general call. False, with nothing changed, when the
 * general call must decide. */
inline __attribute__((always_inline)) bool
circuitmux_entry_xmit_run_in_place(circuitmux_t *cmux, circuit_t *circ,
                                   chanid_circid_muxinfo_t *ent, cell_direction_t direction,
                                   unsigned int n_sent, unsigned int n_left)
{
    if (cmux->policy)
        return circuitmux_entry_xmit_run_in_place_heard_(cmux, circ, ent, direction, n_sent,
                                                         n_left);
    if (!circuitmux_entry_count_run_in_place_(cmux, circ, ent, direction, n_sent, n_left))
        return false;
    if (n_left == 0)
        circuitmux_empty_sole_active_(cmux);
    return true;
}
/* Queues a DESTROY for circ_id with reason; writes one cell at once when the channel has nothing
 * queued. */
void circuitmux_append_destroy_cell(channel_t *chan, circuitmux_t *cmux, circid_t circ_id,
                                    uint8_t reason);
/* Makes the ids of every queued DESTROY usable again on chan. */
void circuitmux_mark_destroyed_circids_usable(circuitmux_t *cmux, channel_t *chan);
/* The DESTROY balance after a consistency check of the queue. */
int64_t circuitmux_count_queued_destroy_cells(const channel_t *chan, const circuitmux_t *cmux);

void circuitmux_set_policy(circuitmux_t *cmux, const circuitmux_policy_t *pol);
void circuitmux_clear_policy(circuitmux_t *cmux);
/* Borrowed; null for none. */
const circuitmux_policy_t *circuitmux_get_policy(const circuitmux_t *cmux);
/* Orders two multiplexers for the scheduler: their common policy's answer, else 0. */
int circuitmux_compare_muxes(circuitmux_t *cmux_1, circuitmux_t *cmux_2);

int circuitmux_is_circuit_attached(const circuitmux_t *cmux, const circuit_t *circ);
/* The entry must exist. */
cell_direction_t circuitmux_attached_circuit_direction(const circuitmux_t *cmux,
                                                       const circuit_t *circ);
int circuitmux_is_circuit_active(const circuitmux_t *cmux, const circuit_t *circ);
unsigned int circuitmux_num_cells_for_circuit(const circuitmux_t *cmux, const circuit_t *circ);
/* Queued circuit cells plus queued DESTROYs. */
unsigned int circuitmux_num_cells(const circuitmux_t *cmux);
unsigned int circuitmux_num_active_circuits(const circuitmux_t *cmux);
unsigned int circuitmux_num_circuits(const circuitmux_t *cmux);
/* Checks every invariant; a violation is fatal. */
void circuitmux_assert_okay(circuitmux_t *cmux);

#ifdef CIRCUITMUX_PRIVATE
/* The DESTROY balance over all multiplexers. */
int64_t circuitmux_get_global_destroy_ctr(void);
/* The policy record of the multiplexer and of an attached circuit (null when none). */
circuitmux_policy_data_t *circuitmux_get_policy_data(circuitmux_t *cmux);
circuitmux_policy_circ_data_t *circuitmux_get_circ_policy_data(circuitmux_t *cmux,
                                                               const circuit_t *circ);
/* Cells queued on the DESTROY queue. */
int circuitmux_destroy_queue_len(const circuitmux_t *cmux);
#endif

#endif
