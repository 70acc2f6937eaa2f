/*
 * Keeps the circuits attached to a channel's multiplexer in a table keyed by channel id and
 * circuit id, with the number of cells each has queued, and links those whose count is above zero
 * into an active list. Attaching enters a circuit with its present queue length; later count
 * updates and transmit notices change the entry, the totals and the list together and tell the
 * policy, if one is set. The list's links lie in the circuits, one pair for each direction, so
 * list code must first learn on which side a circuit is attached. DESTROY cells wait in a separate
 * queue with separate counters. Attach before counting cells, and detach while the circuit still
 * has the channel and id it was attached with, since look-ups build their key from them.
 */
#define CIRCUITMUX_PRIVATE
#include "or/link/circuitmux.h"

#include <cinttypes>
#include <cstring>

#include "common/di_ops.h"
#include "common/crypto/crypto.h"
#include "common/ht.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "or/circuit/circuitlist.h"
#include "or/link/cell_queue.h"
#include "or/link/channel.h"
#include "or/link/channel_cells.h"
#include "or/link/circuitmap.h"
#include "or/link/scheduler.h"
#include "or/circuit/circuit_st.h"
#include "or/link/cell_queue_st.h"
#include "or/link/cell_st.h"
#include "or/link/circuitmux_st.h"

/* Circuit ids are the peers' choice: the keyed hash keeps one peer from filling a bucket. */
unsigned chanid_circid_entry_hash(const chanid_circid_muxinfo_t *a)
{
    // The two fields are copied back to back into a plain byte array, so padding inside the struct
    // never enters the hash; equal pairs would otherwise be able to hash differently.
    uint8_t key[sizeof(uint64_t) + sizeof(circid_t)];
    memcpy(key, &a->chan_id, sizeof(uint64_t));
    memcpy(key + sizeof(uint64_t), &a->circ_id, sizeof(circid_t));
    return (unsigned)siphash24g(key, sizeof(key));
}

int chanid_circid_entries_eq(const chanid_circid_muxinfo_t *a, const chanid_circid_muxinfo_t *b)
{
    // Compares exactly the fields the hash covers. The two functions must stay in step, and
    // because neither reads muxinfo, a record with only its key filled in is enough for a search.
    return a->chan_id == b->chan_id && a->circ_id == b->circ_id;
}

/* DESTROY cells queued minus sent, over all multiplexers. */
static int64_t global_destroy_ctr = 0;

/* The helpers of the per-cell calls are folded into them: a call for each would cost more than
 * the work it does. Their warnings stay out of line. */
#define CMUX_HOT inline __attribute__((always_inline))
#define CMUX_COLD __attribute__((noinline, cold))

/* ---- The active list ---- */

/* The direction in which circ is attached to cmux, judged by its multiplexer pointers. */
static cell_direction_t circuitmux_circuit_side(const circuitmux_t *cmux, const circuit_t *circ)
{
    // The exitward pointer is tried first because each circuit has one, while the inward pointer
    // exists only in an or circuit. The asserts below make a circuit attached to neither side of
    // cmux fail here instead of yielding a wrong link field.
    if (circ->n_mux == cmux)
        return CELL_DIRECTION_OUT;
    mox_assert(!CIRCUIT_IS_ORIGIN(circ));
    mox_assert(CONST_TO_OR_CIRCUIT(circ)->p_mux == cmux);
    return CELL_DIRECTION_IN;
}

/* The inward side of a circuit known to have one: it is attached inward (attaching checked that it
 * is an or circuit) or the caller checked it. The per-cell paths would otherwise test the magic
 * again at every field. */
static CMUX_HOT or_circuit_t *in_side(circuit_t *circ)
{
    return static_cast<or_circuit_t *>(circ);
}
static CMUX_HOT const or_circuit_t *in_side(const circuit_t *circ)
{
    return static_cast<const or_circuit_t *>(circ);
}

/* The next and previous circuit of circ in cmux's list (its side in cmux). */
static circuit_t **cmux_next_p(circuitmux_t *cmux, circuit_t *circ)
{
    // Returns the address of the link field, not its value, so that callers can both read the
    // neighbour and rewrite the link. Neighbours in one list may be attached in different
    // directions, hence the side is worked out for each circuit separately.
    return circuitmux_side_next_p(circ, circuitmux_circuit_side(cmux, circ));
}

static circuit_t **cmux_prev_p(circuitmux_t *cmux, circuit_t *circ)
{
    return circuitmux_side_prev_p(circ, circuitmux_circuit_side(cmux, circ));
}

/* The channel and id of circ on one side. */
static channel_t *side_chan(circuit_t *circ, cell_direction_t direction)
{
    return direction == CELL_DIRECTION_OUT ? circ->n_chan : TO_OR_CIRCUIT(circ)->p_chan;
}

static circid_t side_circid(circuit_t *circ, cell_direction_t direction)
{
    return direction == CELL_DIRECTION_OUT ? circ->n_circ_id : TO_OR_CIRCUIT(circ)->p_circ_id;
}

/* The circuit's cached record on one side. */
static CMUX_HOT chanid_circid_muxinfo_t **cached_entry_p(const circuit_t *circ,
                                                         cell_direction_t direction)
{
    // The result is the slot itself: attaching stores the entry through it and detaching clears
    // it. The casts drop const only to hand out that slot.
    if (direction == CELL_DIRECTION_OUT)
        return &const_cast<circuit_t *>(circ)->n_mux_entry;
    return &const_cast<or_circuit_t *>(CONST_TO_OR_CIRCUIT(circ))->p_mux_entry;
}

/* Checked on every activation in debug builds; the attach and detach paths keep it true. */
static void circuitmux_assert_side(const circuitmux_t *cmux, circuit_t *circ,
                                   cell_direction_t direction)
{
#ifndef NDEBUG
    if (direction == CELL_DIRECTION_OUT)
        mox_assert(circ->n_mux == cmux);
    else
        mox_assert(TO_OR_CIRCUIT(circ)->p_mux == cmux);
    // A side with a multiplexer must also have its channel, because the warnings about a doubled
    // activation read the channel's identifier.
    mox_assert(side_chan(circ, direction));
#else
    (void)cmux;
    (void)circ;
    (void)direction;
#endif
}

static CMUX_COLD void circuitmux_warn_already(circuit_t *circ, cell_direction_t direction,
                                              bool active)
{
    if (active)
        log_warn(LD_CIRC, "Circuit %u on channel %" PRIu64 " was already active",
                 (unsigned)side_circid(circ, direction),
                 side_chan(circ, direction)->global_identifier);
    else
        log_warn(LD_CIRC, "Circuit %d on channel %" PRIu64 " was already inactive",
                 (int)side_circid(circ, direction), side_chan(circ, direction)->global_identifier);
}

// Puts circ at the head of the active list and then tells the policy. The entry's cell_count and
// cmux's n_active_circuits are not touched here: callers change those themselves, next to the
// call.
static CMUX_HOT void circuitmux_make_circuit_active(circuitmux_t *cmux, circuit_t *circ,
                                                    cell_direction_t direction,
                                                    circuitmux_policy_circ_data_t *pol_circ_data)
{
    circuitmux_assert_side(cmux, circ, direction);
    circuit_t **next = circuitmux_side_next_p(circ, direction);
    circuit_t **prev = circuitmux_side_prev_p(circ, direction);
    // A listed circuit has at least one neighbour unless it is alone in the list; then both its
    // links are null, but head and tail both point to it. Testing links and ends together
    // therefore recognises membership in either case.
    if (*next || *prev || cmux->active_circuits_head == circ ||
        cmux->active_circuits_tail == circ) {
        circuitmux_warn_already(circ, direction, true);
        return;
    }
    /* Newly active circuits go first. */
    *next = cmux->active_circuits_head;
    *prev = nullptr;
    // The old head may be attached on the other side from circ, so its back link is found through
    // its own side. With A, B listed, activating C gives C, A, B; in an empty list C becomes head
    // and tail at once.
    if (cmux->active_circuits_head)
        *cmux_prev_p(cmux, cmux->active_circuits_head) = circ;
    else
        cmux->active_circuits_tail = circ;
    cmux->active_circuits_head = circ;

    // The policy is called after the list is whole again, so a callback that walks the list
    // already finds circ in it.
    if (cmux->policy && cmux->policy->notify_circ_active)
        cmux->policy->notify_circ_active(cmux, cmux->policy_data, circ, pol_circ_data);
}

// Takes circ out of the active list and then tells the policy. As with activation, the counts
// belong to the callers, and circ's multiplexer pointer must still name cmux when this runs.
static CMUX_HOT void circuitmux_make_circuit_inactive(circuitmux_t *cmux, circuit_t *circ,
                                                      cell_direction_t direction,
                                                      circuitmux_policy_circ_data_t *pol_circ_data)
{
    circuitmux_assert_side(cmux, circ, direction);
    circuit_t **next = circuitmux_side_next_p(circ, direction);
    circuit_t **prev = circuitmux_side_prev_p(circ, direction);
    // The mirror of the test made on activation: no neighbours and neither end of the list means
    // circ is not listed, and unlinking it would overwrite head and tail with null and lose the
    // whole list.
    if (!*next && !*prev && cmux->active_circuits_head != circ &&
        cmux->active_circuits_tail != circ) {
        circuitmux_warn_already(circ, direction, false);
        return;
    }
    // Each missing neighbour is replaced by the matching end of the list. Removing B from A, B, C
    // joins A and C; removing the only circuit sets head and tail to null. The links of circ are
    // then cleared, since a later activation takes a leftover link as proof that it is still
    // listed.
    if (*prev)
        *cmux_next_p(cmux, *prev) = *next;
    else
        cmux->active_circuits_head = *next;
    if (*next)
        *cmux_prev_p(cmux, *next) = *prev;
    else
        cmux->active_circuits_tail = *prev;
    *next = *prev = nullptr;

    if (cmux->policy && cmux->policy->notify_circ_inactive)
        cmux->policy->notify_circ_inactive(cmux, cmux->policy_data, circ, pol_circ_data);
}

/* Moves an active circuit to the tail of the list. */
static CMUX_HOT void circuitmux_move_active_circ_to_tail(circuitmux_t *cmux, circuit_t *circ,
                                                         cell_direction_t direction)
{
    // Only the order changes: circ stays active, so neither the counts nor the policy hear of it.
    // In A, B, C, moving A makes B the head, sets C's next to A and gives B, C, A.
    circuit_t **next = circuitmux_side_next_p(circ, direction);
    circuit_t **prev = circuitmux_side_prev_p(circ, direction);
    if (cmux->active_circuits_tail == circ)
        return;
    // A listed circuit that is not the tail has a successor, so a null link here means circ was
    // never in the list.
    mox_assert(*next);
    /* Unlink. */
    if (*prev)
        *cmux_next_p(cmux, *prev) = *next;
    else
        cmux->active_circuits_head = *next;
    *cmux_prev_p(cmux, *next) = *prev;
    /* Relink at the tail. */
    circuit_t *tail = cmux->active_circuits_tail;
    *cmux_next_p(cmux, tail) = circ;
    *prev = tail;
    *next = nullptr;
    cmux->active_circuits_tail = circ;
}

/* ---- The map ---- */

static chanid_circid_muxinfo_t *circuitmux_find_entry(const circuitmux_t *cmux, uint64_t chan_id,
                                                      circid_t circ_id)
{
    // The last hit is kept, so repeated look-ups of one pair cost two comparisons and no hash.
    // This is sound only as long as the pointer is dropped whenever its entry leaves the table.
    chanid_circid_muxinfo_t *last = cmux->last_found;
    if (last && last->chan_id == chan_id && last->circ_id == circ_id)
        return last;
    // Only the key fields are set and muxinfo stays uninitialised, which is fine because the hash
    // and the comparison read nothing else.
    chanid_circid_muxinfo_t search;
    search.chan_id = chan_id;
    search.circ_id = circ_id;
    chanid_circid_muxinfo_t *found = cmux->chanid_circid_map.find(&search);
    // Misses are not remembered, so an entry inserted later for the same pair is found at once.
    // The cast is for this cache alone; it changes the cost of a look-up, not its answer.
    if (found)
        const_cast<circuitmux_t *>(cmux)->last_found = found;
    return found;
}

/* Takes ent out of the map (the caller frees it). */
static void circuitmux_remove_entry(circuitmux_t *cmux, chanid_circid_muxinfo_t *ent)
{
    // Without this, the next look-up would read the key of an entry that its caller has freed.
    if (cmux->last_found == ent)
        cmux->last_found = nullptr;
    cmux->chanid_circid_map.remove(ent);
}

/* The entry for circ's pair on one side: the cached record when it serves, else the table's
 * answer. */
static CMUX_HOT chanid_circid_muxinfo_t *circuitmux_find_side_entry(const circuitmux_t *cmux,
                                                                    const circuit_t *circ,
                                                                    const channel_t *chan,
                                                                    cell_direction_t direction)
{
    if (chanid_circid_muxinfo_t *cached =
            circuitmux_cached_side_entry(cmux, circ, chan->global_identifier, direction))
        return cached;
    // The inward id is read without testing the circuit's type, so a caller that passes
    // CELL_DIRECTION_IN must already know that circ is an or circuit.
    const circid_t circ_id =
        direction == CELL_DIRECTION_OUT ? circ->n_circ_id : in_side(circ)->p_circ_id;
    return circuitmux_find_entry(cmux, chan->global_identifier, circ_id);
}

// Finds circ's entry when the caller does not know the side: the exitward pair is tried first,
// then the inward one. The result is null when neither side has an entry in cmux.
static CMUX_HOT chanid_circid_muxinfo_t *circuitmux_find_map_entry(const circuitmux_t *cmux,
                                                                   const circuit_t *circ)
{
    mox_assert(cmux);
    mox_assert(circ);
    if (circ->n_chan) {
        chanid_circid_muxinfo_t *hashent = circuitmux_cached_side_entry(
            cmux, circ, circ->n_chan->global_identifier, CELL_DIRECTION_OUT);
        /* A circuit is attached on a side only to that side's channel's multiplexer, and every
         * key in a table names the channel it was attached for: a table that is not n_chan's
         * holds no exitward pair of circ, and the inward side decides without a hash. */
        if (!hashent && circ->n_chan->cmux == cmux)
            hashent = circuitmux_find_entry(cmux, circ->n_chan->global_identifier, circ->n_circ_id);
        if (hashent) {
            // A pair found under n_chan but recorded as inward would make callers follow the wrong
            // link fields, so the disagreement stops the program here.
            mox_assert(hashent->muxinfo.direction == CELL_DIRECTION_OUT);
            return hashent;
        }
    }
    // An origin circuit has no inward side, so for one the search ends after the exitward pair.
    if (!CIRCUIT_IS_ORIGIN(circ)) {
        const or_circuit_t *orcirc = CONST_TO_OR_CIRCUIT(circ);
        if (orcirc->p_chan) {
            chanid_circid_muxinfo_t *hashent =
                circuitmux_find_side_entry(cmux, circ, orcirc->p_chan, CELL_DIRECTION_IN);
            if (hashent) {
                mox_assert(hashent->muxinfo.direction == CELL_DIRECTION_IN);
                return hashent;
            }
        }
    }
    return nullptr;
}

/* ---- Creation and freeing ---- */

circuitmux_t *circuitmux_alloc(void)
{
    // The zeroed memory already gives a valid empty state: no policy, no remembered entry, null
    // list ends and zero counts. Only the table and the DESTROY queue need setting up of their
    // own.
    auto *cmux = static_cast<circuitmux_t *>(mox_malloc_zero(sizeof(circuitmux_t)));
    cmux->chanid_circid_map.init();
    cell_queue_init(&cmux->destroy_cell_queue);
    return cmux;
}

void circuitmux_free(circuitmux_t *cmux)
{
    // Null is accepted and ignored.
    if (!cmux)
        return;
    // Circuits must be detached before the multiplexer goes, or their n_mux, p_mux and cached
    // entry pointers would be left pointing into freed memory.
    mox_assert(cmux->n_circuits == 0);
    mox_assert(cmux->n_active_circuits == 0);

    // The policy's own data goes first, while cmux is still intact, because the callback receives
    // cmux as well.
    if (cmux->policy_data) {
        mox_assert(cmux->policy && cmux->policy->free_cmux_data);
        cmux->policy->free_cmux_data(cmux, cmux->policy_data);
        cmux->policy_data = nullptr;
    }

    /* Entries left over (there should be none) are freed with the table. */
    cmux->last_found = nullptr;
    for (chanid_circid_muxinfo_t **ent = cmux->chanid_circid_map.start(); ent;) {
        // The entry is saved before next_rmv takes it out of the table and moves on; after that
        // call the iterator no longer leads to it.
        chanid_circid_muxinfo_t *e = *ent;
        ent = cmux->chanid_circid_map.next_rmv(ent);
        mox_free_(e);
    }
    cmux->chanid_circid_map.clear();

    // DESTROY cells still queued will not be sent from here, so they leave both balances now. With
    // 3 queued, a cmux balance of 3 falls to 0 and the global one drops by 3, leaving just the
    // other multiplexers' cells in it.
    if (cmux->destroy_cell_queue.n > 0) {
        cmux->destroy_ctr -= cmux->destroy_cell_queue.n;
        global_destroy_ctr -= cmux->destroy_cell_queue.n;
        log_debug(LD_CIRC,
                  "Freeing cmux at %p with %u queued destroys; the last cmux destroy balance was "
                  "%" PRId64 ", global is %" PRId64,
                  (void *)cmux, (unsigned)cmux->destroy_cell_queue.n, cmux->destroy_ctr,
                  global_destroy_ctr);
    } else {
        log_debug(LD_CIRC,
                  "Freeing cmux at %p with no queued destroys, the cmux destroy balance was "
                  "%" PRId64 ", global is %" PRId64,
                  (void *)cmux, cmux->destroy_ctr, global_destroy_ctr);
    }
    cell_queue_clear(&cmux->destroy_cell_queue);
    // The wipe comes after the last log line and the queue clearing, both of which still read
    // cmux. A pointer kept past this point meets filler bytes instead of believable counts and
    // links.
    memwipe(cmux, 0xe3, sizeof(*cmux));
    mox_free_(cmux);
}

/* ---- Policies ---- */

void circuitmux_set_policy(circuitmux_t *cmux, const circuitmux_policy_t *pol)
{
    // Swaps the policy while circuits stay attached. For each entry the old policy hears of
    // inactivity and frees its record, then the new one allocates a record and hears of activity,
    // so each policy sees a balanced series of calls. Setting the policy already in force returns
    // early and leaves its records alone.
    mox_assert(cmux);
    if (pol == cmux->policy)
        return;

    // The old policy and its data are held in locals because the loop below still passes them to
    // callbacks after cmux has been given the new ones.
    const circuitmux_policy_t *old_pol = cmux->policy;
    circuitmux_policy_data_t *old_pol_data = cmux->policy_data;
    circuitmux_policy_data_t *new_pol_data = nullptr;
    // A policy that allocates must also be able to free; this is checked when it is installed, not
    // first at teardown.
    if (pol && pol->alloc_cmux_data) {
        mox_assert(pol->free_cmux_data);
        new_pol_data = pol->alloc_cmux_data(cmux);
        mox_assert(new_pol_data);
    }
    cmux->policy = pol;
    cmux->policy_data = new_pol_data;

    channel_t *chan = nullptr;
    for (chanid_circid_muxinfo_t **i = cmux->chanid_circid_map.start(); i;
         i = cmux->chanid_circid_map.next(i)) {
        chanid_circid_muxinfo_t *ent = *i;
        // The channel found last is reused while the id stays the same, so a table whose entries
        // all name one channel needs a single search.
        if (!chan || chan->global_identifier != ent->chan_id)
            chan = channel_find_by_global_id(ent->chan_id);
        mox_assert(chan);
        // A circuit marked for close can still be attached. The plain look-up answers null for it,
        // which would trip the assert below.
        circuit_t *circ = circuit_get_by_circid_channel_even_if_marked(ent->circ_id, chan);
        mox_assert(circ);

        if (old_pol) {
            // A count above zero is the same condition as being in the active list. The list
            // itself is left as it is: only the policy's view of activity is closed here and
            // opened again for the new policy.
            if (ent->muxinfo.cell_count > 0 && old_pol->notify_circ_inactive)
                old_pol->notify_circ_inactive(cmux, old_pol_data, circ, ent->muxinfo.policy_data);
            if (ent->muxinfo.policy_data) {
                mox_assert(old_pol->free_circ_data);
                old_pol->free_circ_data(cmux, old_pol_data, circ, ent->muxinfo.policy_data);
                ent->muxinfo.policy_data = nullptr;
            }
        } else {
            // Records come only from a policy, so without an old one there can be none to free.
            mox_assert(!ent->muxinfo.policy_data);
        }

        if (pol) {
            if (pol->alloc_circ_data) {
                mox_assert(pol->free_circ_data);
                ent->muxinfo.policy_data = pol->alloc_circ_data(
                    cmux, new_pol_data, circ, ent->muxinfo.direction, ent->muxinfo.cell_count);
                mox_assert(ent->muxinfo.policy_data);
            }
            // The record has to exist before this call, since the callback is given it. The new
            // policy hears of activity only for circuits that have cells now.
            if (ent->muxinfo.cell_count > 0 && pol->notify_circ_active)
                pol->notify_circ_active(cmux, new_pol_data, circ, ent->muxinfo.policy_data);
        }
    }

    // Freed last, because the per-circuit callbacks of the old policy were given this data
    // throughout the loop.
    if (old_pol_data) {
        mox_assert(old_pol && old_pol->free_cmux_data);
        old_pol->free_cmux_data(cmux, old_pol_data);
    }
}

void circuitmux_clear_policy(circuitmux_t *cmux)
{
    mox_assert(cmux);
    // Setting a null policy runs just the releasing half of the swap, leaving entries, counts and
    // the active list as they were.
    if (cmux->policy)
        circuitmux_set_policy(cmux, nullptr);
}

const circuitmux_policy_t *circuitmux_get_policy(const circuitmux_t *cmux)
{
    mox_assert(cmux);
    return cmux->policy;
}

circuitmux_policy_data_t *circuitmux_get_policy_data(circuitmux_t *cmux)
{
    return cmux->policy_data;
}

circuitmux_policy_circ_data_t *circuitmux_get_circ_policy_data(circuitmux_t *cmux,
                                                               const circuit_t *circ)
{
    chanid_circid_muxinfo_t *ent = circuitmux_find_map_entry(cmux, circ);
    // Null has two meanings here: circ has no entry in cmux, or it has one but the policy keeps no
    // record for it.
    return ent ? ent->muxinfo.policy_data : nullptr;
}

int circuitmux_compare_muxes(circuitmux_t *cmux_1, circuitmux_t *cmux_2)
{
    mox_assert(cmux_1);
    mox_assert(cmux_2);
    if (cmux_1 == cmux_2)
        return 0;
    // The two are ranked only when they share the very same policy object, because the comparison
    // gets both sets of policy data and must be able to read them alike. In other cases the answer
    // is 0, meaning no preference.
    if (cmux_1->policy && cmux_1->policy == cmux_2->policy && cmux_1->policy->cmp_cmux)
        return cmux_1->policy->cmp_cmux(cmux_1, cmux_1->policy_data, cmux_2, cmux_2->policy_data);
    return 0;
}

/* ---- Queries ---- */

int circuitmux_is_circuit_attached(const circuitmux_t *cmux, const circuit_t *circ)
{
    return circuitmux_find_map_entry(cmux, circ) != nullptr;
}

cell_direction_t circuitmux_attached_circuit_direction(const circuitmux_t *cmux,
                                                       const circuit_t *circ)
{
    chanid_circid_muxinfo_t *hashent = circuitmux_find_map_entry(cmux, circ);
    // Callers must know that circ is attached; there is no direction value to return for a circuit
    // that is not.
    mox_assert(hashent);
    return hashent->muxinfo.direction;
}

int circuitmux_is_circuit_active(const circuitmux_t *cmux, const circuit_t *circ)
{
    chanid_circid_muxinfo_t *hashent = circuitmux_find_map_entry(cmux, circ);
    // Activity is judged by the count, not by the list; the update paths keep the two in
    // agreement, and circuitmux_assert_okay checks it.
    return hashent && hashent->muxinfo.cell_count > 0;
}

unsigned int circuitmux_num_cells_for_circuit(const circuitmux_t *cmux, const circuit_t *circ)
{
    chanid_circid_muxinfo_t *hashent = circuitmux_find_map_entry(cmux, circ);
    // A circuit that is not attached gives 0, just like an attached one with nothing queued. Use
    // circuitmux_is_circuit_attached to tell them apart.
    return hashent ? hashent->muxinfo.cell_count : 0;
}

unsigned int circuitmux_num_cells(const circuitmux_t *cmux)
{
    mox_assert(cmux);
    // n_cells covers the circuits' cells only, so waiting DESTROY cells are added here: 5 circuit
    // cells and 2 DESTROY cells give 7.
    return cmux->n_cells + (unsigned)cmux->destroy_cell_queue.n;
}

unsigned int circuitmux_num_active_circuits(const circuitmux_t *cmux)
{
    mox_assert(cmux);
    return cmux->n_active_circuits;
}

unsigned int circuitmux_num_circuits(const circuitmux_t *cmux)
{
    mox_assert(cmux);
    return cmux->n_circuits;
}

int circuitmux_destroy_queue_len(const circuitmux_t *cmux)
{
    return cmux->destroy_cell_queue.n;
}

int64_t circuitmux_get_global_destroy_ctr(void)
{
    return global_destroy_ctr;
}

/* ---- Attaching and detaching ---- */

void circuitmux_attach_circuit(circuitmux_t *cmux, circuit_t *circ, cell_direction_t direction)
{
    mox_assert(cmux);
    mox_assert(circ);
    mox_assert(direction == CELL_DIRECTION_IN || direction == CELL_DIRECTION_OUT);

    channel_t *chan;
    circid_t circ_id;
    unsigned int cell_count;
    // The count is taken from the circuit's own queue on that side, so cells queued before
    // attaching are included from the start.
    if (direction == CELL_DIRECTION_OUT) {
        chan = circ->n_chan;
        circ_id = circ->n_circ_id;
        cell_count = (unsigned)circ->n_chan_cells.n;
    } else {
        or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
        chan = orcirc->p_chan;
        circ_id = orcirc->p_circ_id;
        cell_count = (unsigned)orcirc->p_chan_cells.n;
    }
    mox_assert(chan);
    // Zero is the answer get_unique_circ_id_by_chan gives when it finds no id, so it cannot serve
    // as a key.
    mox_assert(circ_id != 0);
    const uint64_t channel_id = chan->global_identifier;

    chanid_circid_muxinfo_t *hashent = circuitmux_find_entry(cmux, channel_id, circ_id);
    // Attaching again on the same side of the same multiplexer is allowed and serves to bring the
    // count up to date. The asserts reject the case where the pair in the table belongs to another
    // multiplexer or direction.
    if (hashent) {
        log_info(LD_CIRC,
                 "Circuit %u on channel %" PRIu64 " was already attached to cmux %p (trying to "
                 "attach to %p)",
                 (unsigned)circ_id, channel_id,
                 direction == CELL_DIRECTION_OUT ? (void *)circ->n_mux
                                                 : (void *)TO_OR_CIRCUIT(circ)->p_mux,
                 (void *)cmux);
        if (direction == CELL_DIRECTION_OUT)
            mox_assert(circ->n_mux == cmux);
        else
            mox_assert(TO_OR_CIRCUIT(circ)->p_mux == cmux);
        mox_assert(hashent->muxinfo.direction == direction);

        // The list changes only when the count crosses zero: from 4 to 0 leaves it, from 0 to 4
        // joins it, and from 4 to 6 keeps its place.
        if (hashent->muxinfo.cell_count > 0 && cell_count == 0) {
            --cmux->n_active_circuits;
            circuitmux_make_circuit_inactive(cmux, circ, direction, hashent->muxinfo.policy_data);
        } else if (hashent->muxinfo.cell_count == 0 && cell_count > 0) {
            ++cmux->n_active_circuits;
            circuitmux_make_circuit_active(cmux, circ, direction, hashent->muxinfo.policy_data);
        }
        // The old count is part of the total, so taking it off first cannot wrap. With a total of
        // 10, an old count of 4 and a new one of 6, the total goes to 6 and then to 12.
        cmux->n_cells -= hashent->muxinfo.cell_count;
        cmux->n_cells += cell_count;
        hashent->muxinfo.cell_count = cell_count;
        *cached_entry_p(circ, direction) = hashent;
        return;
    }

    log_debug(LD_CIRC, "Attaching circuit %u on channel %" PRIu64 " to cmux %p", (unsigned)circ_id,
              channel_id, (void *)cmux);
    // One side can be attached to one multiplexer at a time. Overwriting a pointer that is still
    // set would leave an entry in the former table that nothing detaches.
    if (direction == CELL_DIRECTION_OUT)
        mox_assert(circ->n_mux == nullptr);
    else
        mox_assert(TO_OR_CIRCUIT(circ)->p_mux == nullptr);

    // Zeroed memory matters here: policy_data stays null when the policy keeps no records, and
    // mark starts at 0 as circuitmux_assert_okay expects.
    hashent = static_cast<chanid_circid_muxinfo_t *>(mox_malloc_zero(sizeof(*hashent)));
    hashent->chan_id = channel_id;
    hashent->circ_id = circ_id;
    hashent->muxinfo.cell_count = cell_count;
    hashent->muxinfo.direction = direction;
    // The policy makes its record before the entry is in the table and before the circuit points
    // to cmux, so alloc_circ_data works from its arguments, not from a look-up of circ.
    if (cmux->policy && cmux->policy->alloc_circ_data) {
        mox_assert(cmux->policy->free_circ_data);
        hashent->muxinfo.policy_data =
            cmux->policy->alloc_circ_data(cmux, cmux->policy_data, circ, direction, cell_count);
        mox_assert(hashent->muxinfo.policy_data);
    }
    cmux->chanid_circid_map.insert(hashent);

    // The multiplexer pointer has to be set before the circuit is activated below, since the list
    // helpers read from it which side's links to use. The links are cleared too, as an old one
    // would make the circuit look already active.
    if (direction == CELL_DIRECTION_OUT) {
        circ->n_mux = cmux;
        circ->next_active_on_n_chan = circ->prev_active_on_n_chan = nullptr;
    } else {
        or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
        orcirc->p_mux = cmux;
        orcirc->next_active_on_p_chan = orcirc->prev_active_on_p_chan = nullptr;
    }
    *cached_entry_p(circ, direction) = hashent;

    ++cmux->n_circuits;
    // An attached circuit without cells stays out of the list until a later update gives it some.
    if (cell_count > 0) {
        ++cmux->n_active_circuits;
        circuitmux_make_circuit_active(cmux, circ, direction, hashent->muxinfo.policy_data);
    }
    cmux->n_cells += cell_count;
}

void circuitmux_detach_circuit(circuitmux_t *cmux, circuit_t *circ)
{
    mox_assert(cmux);
    mox_assert(circ);

    chanid_circid_muxinfo_t *hashent = nullptr;
    cell_direction_t last_searched_direction = CELL_DIRECTION_OUT;
    bool searched = false;
    // The side is not given, so the exitward pair is searched first and the inward one only if
    // that finds nothing. The side searched last is remembered and must agree with the entry's
    // direction further down.
    if (circ->n_chan) {
        searched = true;
        hashent = circuitmux_find_entry(cmux, circ->n_chan->global_identifier, circ->n_circ_id);
        last_searched_direction = CELL_DIRECTION_OUT;
    }
    if (!hashent && !CIRCUIT_IS_ORIGIN(circ)) {
        or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
        if (orcirc->p_chan) {
            searched = true;
            hashent =
                circuitmux_find_entry(cmux, orcirc->p_chan->global_identifier, orcirc->p_circ_id);
            last_searched_direction = CELL_DIRECTION_IN;
        }
    }
    if (!searched) {
        /* An origin circuit that never got a channel was never attached. */
        mox_assert(CIRCUIT_IS_ORIGIN(circ));
        return;
    }
    // A circuit without an entry here is left alone, so detaching one that was never attached is
    // harmless to the counts.
    if (!hashent)
        return;

    --cmux->n_circuits;
    // Unlinking and the inactive notice come before the policy record is freed and before the
    // multiplexer pointer is cleared, because the first needs the pointer and the second is given
    // the record.
    if (hashent->muxinfo.cell_count > 0) {
        --cmux->n_active_circuits;
        circuitmux_make_circuit_inactive(cmux, circ, hashent->muxinfo.direction,
                                         hashent->muxinfo.policy_data);
    }
    cmux->n_cells -= hashent->muxinfo.cell_count;
    if (hashent->muxinfo.policy_data) {
        mox_assert(cmux->policy && cmux->policy->free_circ_data);
        cmux->policy->free_circ_data(cmux, cmux->policy_data, circ, hashent->muxinfo.policy_data);
        hashent->muxinfo.policy_data = nullptr;
    }
    mox_assert(last_searched_direction == hashent->muxinfo.direction);
    if (last_searched_direction == CELL_DIRECTION_OUT)
        circ->n_mux = nullptr;
    else
        TO_OR_CIRCUIT(circ)->p_mux = nullptr;
    *cached_entry_p(circ, last_searched_direction) = nullptr;

    // The entry leaves the table, and last_found with it, before its memory is released.
    circuitmux_remove_entry(cmux, hashent);
    mox_free_(hashent);
}

void circuitmux_detach_all_circuits(circuitmux_t *cmux, smartlist_t *detached_out)
{
    mox_assert(cmux);
    channel_t *chan = nullptr;
    // The loop takes entries out with next_rmv instead of circuitmux_remove_entry, so the
    // remembered entry has to be dropped beforehand or it would outlive its memory.
    cmux->last_found = nullptr;

    for (chanid_circid_muxinfo_t **i = cmux->chanid_circid_map.start(); i;) {
        chanid_circid_muxinfo_t *ent = *i;
        // The iterator moves on, removing the entry from the table, before the entry is worked on;
        // ent stays valid until it is freed at the end of the round.
        i = cmux->chanid_circid_map.next_rmv(i);

        if (!chan || chan->global_identifier != ent->chan_id)
            chan = channel_find_by_global_id(ent->chan_id);
        circuit_t *circ = nullptr;
        if (chan) {
            // Circuits marked for close are still attached and must be released too, hence the
            // look-up that includes them.
            circ = circuit_get_by_circid_channel_even_if_marked(ent->circ_id, chan);
            if (circ) {
                if (ent->muxinfo.direction == CELL_DIRECTION_OUT) {
                    // The unlinking must come before n_mux is cleared. Circuits still in the list
                    // keep their multiplexer pointers until their own turn, which lets the
                    // neighbours' sides be worked out correctly while the list shrinks.
                    if (ent->muxinfo.cell_count > 0)
                        circuitmux_make_circuit_inactive(cmux, circ, CELL_DIRECTION_OUT,
                                                         ent->muxinfo.policy_data);
                    circ->n_mux = nullptr;
                    circ->n_mux_entry = nullptr;
                } else if (!CIRCUIT_IS_ORIGIN(circ)) {
                    if (ent->muxinfo.cell_count > 0)
                        circuitmux_make_circuit_inactive(cmux, circ, CELL_DIRECTION_IN,
                                                         ent->muxinfo.policy_data);
                    TO_OR_CIRCUIT(circ)->p_mux = nullptr;
                    TO_OR_CIRCUIT(circ)->p_mux_entry = nullptr;
                } else {
                    log_warn(LD_CIRC,
                             "Circuit %u/channel %" PRIu64 " had direction == "
                             "CELL_DIRECTION_IN, but isn't an or_circuit_t",
                             (unsigned)ent->circ_id, ent->chan_id);
                }
                // The list passed in is optional; it receives the circuits themselves, and the
                // caller can act on them once they are detached.
                if (detached_out)
                    smartlist_add(detached_out, circ);
                // Freed only after the inactive notice above, which is given the same record.
                if (ent->muxinfo.policy_data) {
                    mox_assert(cmux->policy && cmux->policy->free_circ_data);
                    cmux->policy->free_circ_data(cmux, cmux->policy_data, circ,
                                                 ent->muxinfo.policy_data);
                    ent->muxinfo.policy_data = nullptr;
                }
            } else {
                log_warn(LD_CIRC, "Couldn't find circuit %u (for channel %" PRIu64 ")",
                         (unsigned)ent->circ_id, ent->chan_id);
            }
        } else {
            log_warn(LD_CIRC, "Couldn't find channel %" PRIu64 " (for circuit id %u)", ent->chan_id,
                     (unsigned)ent->circ_id);
        }
        /* An entry whose circuit is gone cannot have its policy record freed. */
        mox_assert(!ent->muxinfo.policy_data);
        mox_free_(ent);
    }

    // The totals are reset in one go instead of stepping down for each entry. The active list has
    // been emptied by the unlinking, while queued DESTROY cells and the policy are left in place.
    cmux->n_circuits = 0;
    cmux->n_active_circuits = 0;
    cmux->n_cells = 0;
}

/* ---- Counts ---- */

/* circuitmux_set_num_cells on the entry found already. */
static CMUX_HOT void circuitmux_set_entry_num_cells(circuitmux_t *cmux, circuit_t *circ,
                                                    chanid_circid_muxinfo_t *hashent,
                                                    unsigned int n_cells)
{
    // The entry still holds the old count at this point, so the total changes by exactly the
    // difference.
    cmux->n_cells -= hashent->muxinfo.cell_count;
    cmux->n_cells += n_cells;

    // The policy is told the new count as an argument while the entry still holds the old one, and
    // before any notice of activity or inactivity that follows from it.
    if (cmux->policy && cmux->policy->notify_set_n_cells)
        cmux->policy->notify_set_n_cells(cmux, cmux->policy_data, circ,
                                         hashent->muxinfo.policy_data, n_cells);

    // The new count is stored before the list is changed, so a policy callback that asks for
    // circ's count gets the new value. From 3 to 0 deactivates, from 0 to 2 activates at the head,
    // and from 3 to 5 or from 0 to 0 only stores the number.
    if (hashent->muxinfo.cell_count > 0 && n_cells == 0) {
        --cmux->n_active_circuits;
        hashent->muxinfo.cell_count = 0;
        circuitmux_make_circuit_inactive(cmux, circ, hashent->muxinfo.direction,
                                         hashent->muxinfo.policy_data);
    } else if (hashent->muxinfo.cell_count == 0 && n_cells > 0) {
        ++cmux->n_active_circuits;
        hashent->muxinfo.cell_count = n_cells;
        circuitmux_make_circuit_active(cmux, circ, hashent->muxinfo.direction,
                                       hashent->muxinfo.policy_data);
    } else {
        hashent->muxinfo.cell_count = n_cells;
    }
}

void circuitmux_set_num_cells(circuitmux_t *cmux, circuit_t *circ, unsigned int n_cells)
{
    mox_assert(cmux);
    mox_assert(circ);
    chanid_circid_muxinfo_t *hashent = circuitmux_find_map_entry(cmux, circ);
    // Here a circuit that is not attached is a caller's error; circuitmux_update_num_cells reports
    // that case instead.
    mox_assert(hashent);
    circuitmux_set_entry_num_cells(cmux, circ, hashent, n_cells);
}

int circuitmux_update_num_cells(circuitmux_t *cmux, circuit_t *circ, cell_direction_t direction,
                                unsigned int n_cells)
{
    mox_assert(cmux);
    mox_assert(circ);
    mox_assert(direction == CELL_DIRECTION_IN || direction == CELL_DIRECTION_OUT);
    channel_t *chan = direction == CELL_DIRECTION_OUT ? circ->n_chan : TO_OR_CIRCUIT(circ)->p_chan;
    mox_assert(chan);
    // With the side given, only that side's pair is looked up. A missing entry returns -1 and
    // changes nothing, so callers may try this without knowing whether the circuit is attached.
    chanid_circid_muxinfo_t *hashent = circuitmux_find_side_entry(cmux, circ, chan, direction);
    if (!hashent)
        return -1;
    mox_assert(hashent->muxinfo.direction == direction);
    circuitmux_set_entry_num_cells(cmux, circ, hashent, n_cells);
    return 0;
}

void circuitmux_entry_update_num_cells(circuitmux_t *cmux, circuit_t *circ,
                                       chanid_circid_muxinfo_t *ent, cell_direction_t direction,
                                       unsigned int n_cells)
{
    // The caller brings the entry, which must be circ's own in cmux; only its direction is checked
    // here, and the count is changed without a look-up.
    mox_assert(ent->muxinfo.direction == direction);
    circuitmux_set_entry_num_cells(cmux, circ, ent, n_cells);
}

void circuitmux_clear_num_cells(circuitmux_t *cmux, circuit_t *circ)
{
    // The circuit becomes inactive if it had cells, but it stays attached and keeps its policy
    // record.
    circuitmux_set_num_cells(cmux, circ, 0);
}

/* ---- Choosing and sending ---- */

/* circuitmux_notify_xmit_cells on the entry found already; with policy_per_cell the policy hears of
 * the cells one by one, as if each had been notified alone. */
static CMUX_HOT void circuitmux_notify_entry_xmit_cells(circuitmux_t *cmux, circuit_t *circ,
                                                        chanid_circid_muxinfo_t *hashent,
                                                        unsigned int n_cells,
                                                        bool policy_per_cell = false)
{
    // The counts are unsigned, so reporting more cells than are recorded would wrap them to huge
    // values; this assert and the one on the total prevent that.
    mox_assert(n_cells <= hashent->muxinfo.cell_count);

    hashent->muxinfo.cell_count -= n_cells;
    mox_assert(cmux->n_cells >= n_cells);
    cmux->n_cells -= n_cells;

    // A circuit that has sent and still has cells goes behind the others, so the list order gives
    // them a turn first. One that has just run empty is not moved, as it is unlinked below.
    if (hashent->muxinfo.cell_count > 0)
        circuitmux_move_active_circ_to_tail(cmux, circ, hashent->muxinfo.direction);

    // For 3 cells the policy is called three times with 1 when policy_per_cell is set, and once
    // with 3 otherwise. The counts are already final in both cases.
    if (cmux->policy && cmux->policy->notify_xmit_cells) {
        const unsigned int rounds = policy_per_cell ? n_cells : 1;
        for (unsigned int i = 0; i < rounds; ++i)
            cmux->policy->notify_xmit_cells(cmux, cmux->policy_data, circ,
                                            hashent->muxinfo.policy_data,
                                            policy_per_cell ? 1 : n_cells);
    }

    // Deactivation comes last, so the policy hears of the sent cells while the circuit is still
    // active in its books.
    if (hashent->muxinfo.cell_count == 0) {
        --cmux->n_active_circuits;
        circuitmux_make_circuit_inactive(cmux, circ, hashent->muxinfo.direction,
                                         hashent->muxinfo.policy_data);
    }
}

void circuitmux_notify_xmit_cells(circuitmux_t *cmux, circuit_t *circ, unsigned int n_cells)
{
    mox_assert(cmux);
    mox_assert(circ);
    // Nothing sent returns before the look-up, so such a call neither needs an attached circuit
    // nor moves one to the tail.
    if (n_cells == 0)
        return;
    chanid_circid_muxinfo_t *hashent = circuitmux_find_map_entry(cmux, circ);
    mox_assert(hashent);
    circuitmux_notify_entry_xmit_cells(cmux, circ, hashent, n_cells);
}

/* circ's entry in cmux, which it must have. */
static CMUX_HOT chanid_circid_muxinfo_t *circuitmux_attached_entry(circuitmux_t *cmux,
                                                                   circuit_t *circ)
{
    mox_assert(cmux);
    mox_assert(circ);
    chanid_circid_muxinfo_t *hashent = circuitmux_find_map_entry(cmux, circ);
    mox_assert(hashent);
    return hashent;
}

/* circuitmux_notify_xmit_cells_and_set on the entry found already. */
static void circuitmux_entry_xmit_and_set(circuitmux_t *cmux, circuit_t *circ,
                                          chanid_circid_muxinfo_t *hashent, unsigned int n_sent,
                                          unsigned int n_left)
{
    // The test for zero matters: the notice moves a circuit that still has cells to the tail, and
    // one that sent nothing must keep its place.
    if (n_sent)
        circuitmux_notify_entry_xmit_cells(cmux, circ, hashent, n_sent);
    /* With the counts in step, setting the same count again would change nothing. */
    if (hashent->muxinfo.cell_count != n_left || (cmux->policy && cmux->policy->notify_set_n_cells))
        circuitmux_set_entry_num_cells(cmux, circ, hashent, n_left);
}

void circuitmux_notify_xmit_cells_and_set(circuitmux_t *cmux, circuit_t *circ, unsigned int n_sent,
                                          unsigned int n_left)
{
    circuitmux_entry_xmit_and_set(cmux, circ, circuitmux_attached_entry(cmux, circ), n_sent,
                                  n_left);
}

/* circuitmux_notify_xmit_run on the entry found already. */
static CMUX_HOT void circuitmux_entry_xmit_run(circuitmux_t *cmux, circuit_t *circ,
                                               chanid_circid_muxinfo_t *hashent,
                                               unsigned int n_sent, unsigned int n_left)
{
    // A policy that wants to hear each new count cannot be served by the combined step below, so
    // it goes through the loop.
    const bool policy_sets = cmux->policy && cmux->policy->notify_set_n_cells;
    // Example: with a recorded count of 5, 3 sent and 2 left, 5 equals 2 + 3 and the run is taken
    // off in one step. Had cells been queued without the count being updated, the sum would differ
    // and the loop would correct the count as it goes.
    if (n_sent && !policy_sets && hashent->muxinfo.cell_count == n_left + n_sent) {
        /* The counts were in step with the queue, so cell by cell they would only have stepped
         * down together and the circuit moved to the tail each time it kept cells. */
        circuitmux_notify_entry_xmit_cells(cmux, circ, hashent, n_sent, true);
        return;
    }
    // The number left is worked out for each cell: with 3 sent and 2 left at the end, the rounds
    // set 4, 3 and 2.
    for (unsigned int i = 0; i < n_sent; ++i)
        circuitmux_entry_xmit_and_set(cmux, circ, hashent, 1, n_left + (n_sent - 1 - i));
    // With nothing sent the loop does not run, so this call alone brings the recorded count in
    // line with the queue.
    if (!n_sent)
        circuitmux_entry_xmit_and_set(cmux, circ, hashent, 0, n_left);
}

void circuitmux_notify_xmit_run(circuitmux_t *cmux, circuit_t *circ, unsigned int n_sent,
                                unsigned int n_left)
{
    circuitmux_entry_xmit_run(cmux, circ, circuitmux_attached_entry(cmux, circ), n_sent, n_left);
}

void circuitmux_notify_xmit_run_on(circuitmux_t *cmux, circuit_t *circ, const channel_t *chan,
                                   cell_direction_t direction, unsigned int n_sent,
                                   unsigned int n_left)
{
    mox_assert(cmux);
    mox_assert(circ);
    mox_assert(chan);
    mox_assert(direction == CELL_DIRECTION_IN || direction == CELL_DIRECTION_OUT);
    /* The side's cached record is the entry the look-up by circuit would find: a table holds an
     * exitward pair of circ only when it is n_chan's, and then that side is the one sending. */
    chanid_circid_muxinfo_t *hashent =
        circuitmux_cached_side_entry(cmux, circ, chan->global_identifier, direction);
    // Without a usable cached record the entry is searched for by circuit, and there the circuit
    // must be attached.
    if (!hashent)
        hashent = circuitmux_attached_entry(cmux, circ);
    circuitmux_entry_xmit_run(cmux, circ, hashent, n_sent, n_left);
}

bool circuitmux_entry_xmit_run_in_place_heard_(circuitmux_t *cmux, circuit_t *circ,
                                               chanid_circid_muxinfo_t *ent,
                                               cell_direction_t direction, unsigned int n_sent,
                                               unsigned int n_left)
{
    // The policy pointer is used without a test, so this may be called only on a multiplexer that
    // has a policy.
    const circuitmux_policy_t *policy = cmux->policy;
    // The policy is tested before the counting helper is called, so the helper does not run for a
    // policy that must hear each new count. On false the policy has heard nothing of this run.
    if (policy->notify_set_n_cells ||
        !circuitmux_entry_count_run_in_place_(cmux, circ, ent, direction, n_sent, n_left))
        return false;
    // One call for each cell, matching what the policy hears on the circuitmux_notify_xmit_run
    // path.
    if (policy->notify_xmit_cells) {
        for (unsigned int i = 0; i < n_sent; ++i)
            policy->notify_xmit_cells(cmux, cmux->policy_data, circ, ent->muxinfo.policy_data, 1);
    }
    // The inactive notice follows the transmit notices and the emptying of the list, the same
    // order as in circuitmux_notify_entry_xmit_cells.
    if (n_left == 0) {
        circuitmux_empty_sole_active_(cmux);
        if (policy->notify_circ_inactive)
            policy->notify_circ_inactive(cmux, cmux->policy_data, circ, ent->muxinfo.policy_data);
    }
    return true;
}

void circuitmux_notify_xmit_destroy(circuitmux_t *cmux)
{
    mox_assert(cmux);
    // Only the balances change; taking the cell off destroy_cell_queue is up to the caller. Both
    // counters must step together, since the global one sums over the multiplexers.
    --cmux->destroy_ctr;
    --global_destroy_ctr;
    log_debug(LD_CIRC,
              "Cmux at %p sent a destroy, cmux counter is now %" PRId64
              ", global counter is now %" PRId64,
              (void *)cmux, cmux->destroy_ctr, global_destroy_ctr);
}

void circuitmux_append_destroy_cell(channel_t *chan, circuitmux_t *cmux, circid_t circ_id,
                                    uint8_t reason)
{
    mox_assert(chan);
    mox_assert(cmux);
    cell_t cell;
    // The payload after the reason byte is sent as zeros instead of whatever lay on the stack.
    memset(&cell, 0, sizeof(cell_t));
    cell.circ_id = circ_id;
    cell.command = CELL_DESTROY;
    cell.payload[0] = reason;
    // The cell belongs to no circuit, hence the null first argument. It is packed with the
    // channel's id width, which circuitmux_count_queued_destroy_cells relies on when it reads the
    // id back.
    cell_queue_append_packed_copy(nullptr, &cmux->destroy_cell_queue, 0, &cell, chan->wide_circ_ids,
                                  0);

    // Counted before the flush below, which may already send a cell and step the balances down
    // again.
    ++cmux->destroy_ctr;
    ++global_destroy_ctr;
    log_debug(LD_CIRC,
              "Cmux at %p queued a destroy for circ %u, cmux counter is now %" PRId64
              ", global counter is now %" PRId64,
              (void *)cmux, (unsigned)circ_id, cmux->destroy_ctr, global_destroy_ctr);

    if (!channel_has_queued_writes(chan)) {
        /* Write one cell now, so that the channel's flush callbacks start. */
        log_debug(LD_GENERAL, "Primed a buffer.");
        (void)channel_flush_from_first_active_circuit(chan, 1);
    }
    /* The flush callbacks only ask for more writes; a channel that was waiting for cells must
     * hear of these, or they wait until a circuit queues a cell on it. */
    scheduler_channel_has_waiting_cells(chan);
}

void circuitmux_mark_destroyed_circids_usable(circuitmux_t *cmux, channel_t *chan)
{
    mox_assert(cmux);
    mox_assert(chan);
    int n_bad = 0;
    // The cells stay in the queue; only the placeholders that reserve their ids on chan are
    // lifted. The id is read back from each packed cell, and cells that do not parse as DESTROY
    // are skipped and reported together in one warning.
    for (packed_cell_t *cell = cmux->destroy_cell_queue.head; cell; cell = cell->next) {
        circid_t circid = 0;
        if (packed_cell_is_destroy(chan, cell, &circid))
            channel_mark_circid_usable(chan, circid);
        else
            ++n_bad;
    }
    if (n_bad)
        log_warn(LD_BUG, "%d cell(s) on destroy queue did not look like a DESTROY cell.", n_bad);
}

int64_t circuitmux_count_queued_destroy_cells(const channel_t *chan, const circuitmux_t *cmux)
{
    mox_assert(chan);
    mox_assert(cmux);
    // Compares the running balance with three other figures: the queue's stored length, the cells
    // actually walked, and those whose id is still held on the channel. A mismatch is only logged.
    int64_t n_destroy_cells = cmux->destroy_ctr;
    int64_t destroy_queue_size = cmux->destroy_cell_queue.n;
    int64_t manual_total = 0;
    int64_t manual_total_in_map = 0;
    for (const packed_cell_t *cell = cmux->destroy_cell_queue.head; cell; cell = cell->next) {
        const circid_t id = packed_cell_get_circid(cell, chan->wide_circ_ids);
        // Either nonzero answer counts, a circuit holding the id or a placeholder. With 3 cells
        // queued and one id no longer held, this total is 2 while the others are 3, and the
        // warning is logged.
        if (circuit_id_in_use_on_channel(id, const_cast<channel_t *>(chan)))
            ++manual_total_in_map;
        ++manual_total;
    }
    if (n_destroy_cells != destroy_queue_size || n_destroy_cells != manual_total ||
        n_destroy_cells != manual_total_in_map) {
        log_warn(LD_BUG,
                 "  Discrepancy in counts for queued destroy cells on circuitmux. n=%" PRId64
                 ". queue_size=%" PRId64 ". manual_total=%" PRId64 ". manual_total_in_map=%" PRId64
                 ".",
                 n_destroy_cells, destroy_queue_size, manual_total, manual_total_in_map);
    }
    // The running balance is returned even when the figures disagree.
    return n_destroy_cells;
}

/* ---- Consistency ---- */

void circuitmux_assert_okay(circuitmux_t *cmux)
{
    // Recounts everything from the table and the list and asserts that it matches the stored
    // totals. It visits each entry twice and each active circuit once, looking up channels and
    // circuits on the way.
    mox_assert(cmux);
    unsigned int n_circuits = 0, n_active = 0, n_cells = 0;

    /* Pass 1: the map. */
    for (chanid_circid_muxinfo_t **i = cmux->chanid_circid_map.start(); i;
         i = cmux->chanid_circid_map.next(i)) {
        chanid_circid_muxinfo_t *ent = *i;
        mox_assert(ent->muxinfo.direction == CELL_DIRECTION_IN ||
                   ent->muxinfo.direction == CELL_DIRECTION_OUT);
        channel_t *chan = channel_find_by_global_id(ent->chan_id);
        mox_assert(chan);
        circuit_t *circ = circuit_get_by_circid_channel_even_if_marked(ent->circ_id, chan);
        mox_assert(circ);
        circuit_t *next, *prev;
        if (ent->muxinfo.direction == CELL_DIRECTION_OUT) {
            mox_assert(circ->n_chan == chan);
            mox_assert(circ->n_mux == cmux);
            next = circ->next_active_on_n_chan;
            prev = circ->prev_active_on_n_chan;
        } else {
            or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
            mox_assert(orcirc->p_chan == chan);
            mox_assert(orcirc->p_mux == cmux);
            next = orcirc->next_active_on_p_chan;
            prev = orcirc->prev_active_on_p_chan;
        }
        // A missing neighbour is allowed only at the matching end of the list, so an entry with
        // cells must be linked or stand alone as both head and tail.
        if (ent->muxinfo.cell_count > 0) {
            mox_assert(prev || cmux->active_circuits_head == circ);
            mox_assert(next || cmux->active_circuits_tail == circ);
            ++n_active;
        } else {
            // An entry without cells must show no trace of the list, neither links nor ends.
            mox_assert(!next && !prev);
            mox_assert(cmux->active_circuits_head != circ);
            mox_assert(cmux->active_circuits_tail != circ);
        }
        ++n_circuits;
        n_cells += ent->muxinfo.cell_count;
    }
    mox_assert(n_circuits == cmux->n_circuits);
    mox_assert(n_active == cmux->n_active_circuits);
    mox_assert(n_cells == cmux->n_cells);

    /* Pass 2: the active list. */
    unsigned int n_listed = 0;
    // Remembers the circuit just visited, so that each back link can be checked against the way
    // the walk really came.
    circuit_t *prev_circ = nullptr;
    for (circuit_t *circ = cmux->active_circuits_head; circ;) {
        chanid_circid_muxinfo_t *ent;
        circuit_t *next, *prev;
        // The walk starts from circuits instead of entries, so the side is judged by the
        // multiplexer pointer, in the same order as circuitmux_circuit_side uses.
        if (circ->n_mux == cmux) {
            ent = circuitmux_find_entry(cmux, circ->n_chan->global_identifier, circ->n_circ_id);
            mox_assert(ent);
            mox_assert(ent->muxinfo.direction == CELL_DIRECTION_OUT);
            next = circ->next_active_on_n_chan;
            prev = circ->prev_active_on_n_chan;
        } else {
            or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
            mox_assert(orcirc->p_mux == cmux);
            ent = circuitmux_find_entry(cmux, orcirc->p_chan->global_identifier, orcirc->p_circ_id);
            mox_assert(ent);
            mox_assert(ent->muxinfo.direction == CELL_DIRECTION_IN);
            next = orcirc->next_active_on_p_chan;
            prev = orcirc->prev_active_on_p_chan;
        }
        mox_assert(prev == prev_circ);
        if (!prev)
            mox_assert(cmux->active_circuits_head == circ);
        if (!next)
            mox_assert(cmux->active_circuits_tail == circ);
        // Records that the list reached this entry; the third pass compares the marks with the
        // counts.
        ent->muxinfo.mark = 1;
        ++n_listed;
        prev_circ = circ;
        circ = next;
    }
    mox_assert(n_listed == cmux->n_active_circuits);

    /* Pass 3: exactly the entries with cells were met. */
    for (chanid_circid_muxinfo_t **i = cmux->chanid_circid_map.start(); i;
         i = cmux->chanid_circid_map.next(i)) {
        chanid_circid_muxinfo_t *ent = *i;
        // A marked entry without cells or an unmarked one with cells fails, which equal totals
        // alone would not reveal: one wrongly listed and one wrongly left out would cancel. The
        // mark is then cleared so that the next check starts from 0.
        mox_assert((ent->muxinfo.cell_count > 0) == (ent->muxinfo.mark == 1));
        ent->muxinfo.mark = 0;
    }
}
