/*
 * Maps each pair of channel and circuit id to the circuit that holds it, or to a placeholder while
 * a DESTROY is still queued. The two setters move one side of a circuit to a new pair through a
 * shared helper, which keeps the map, the channel's multiplexer and its circuit counts in step.
 * Look-ups share a one-entry cache that must be cleared before its entry is freed. The destroy
 * notes set a flag on a circuit that still holds the id, or add and remove placeholders, and
 * get_unique_circ_id_by_chan skips ids in either state.
 */
#include "or/link/circuitmap.h"

#include <cinttypes>

#include "common/crypto/crypto.h"
#include "common/di_ops.h"
#include "common/ht.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_queue_st.h"
#include "or/link/channel.h"
#include "or/link/circuitmux.h"

/* A sweep of an invariant on a path that must not end a relay: fatal in debug builds, a BUG
 * line in release builds. */
#ifdef NDEBUG
#define CIRCUITMAP_SWEEP_CHECK(cond) (void)MOX_BUG(!(cond))
#else
#define CIRCUITMAP_SWEEP_CHECK(cond) mox_assert(cond)
#endif

/* ---- The (channel, circuit id) map ---- */

/* One id on one channel: held by a circuit, or a placeholder (circuit null) that keeps the id
 * reserved until the DESTROY for it has left. */
struct chan_circid_circuit_map_t {
    HT_ENTRY(chan_circid_circuit_map_t) node;
    // Only compared as a pointer and never followed through the entry, so entries must be gone
    // before a channel's memory can be reused for another.
    channel_t *chan;
    circid_t circ_id;
    circuit_t *circuit;
    time_t made_placeholder_at; /* 0 while a circuit holds it */
};

/* Circuit ids are the peers' choice: the keyed hash keeps one peer from filling a bucket. */
static unsigned chan_circid_entry_hash(const chan_circid_circuit_map_t *a)
{
    // Both halves of the key are packed into two 32-bit words, leaving no padding bytes with
    // random content in what is hashed.
    uint32_t array[2];
    array[0] = a->circ_id;
    // Dividing by 64 drops low address bits that hardly vary between allocations. Bits lost here
    // or in the narrowing can only cause collisions, since equality compares the full pointer.
    array[1] = (uint32_t)(reinterpret_cast<uintptr_t>(a->chan) / 64);
    return (unsigned)siphash24g(array, sizeof(array));
}

static int chan_circid_entries_eq(const chan_circid_circuit_map_t *a,
                                  const chan_circid_circuit_map_t *b)
{
    return a->chan == b->chan && a->circ_id == b->circ_id;
}

using chan_circid_map_t = ht_table<chan_circid_circuit_map_t, &chan_circid_circuit_map_t::node,
                                   chan_circid_entry_hash, chan_circid_entries_eq>;
static chan_circid_map_t chan_circid_map = {nullptr, 0, 0, 0, -1};
/* The entry the last successful look-up found; cleared whenever it may be freed. */
static chan_circid_circuit_map_t *last_circid_chan_ent = nullptr;

static chan_circid_circuit_map_t *chan_circid_find(channel_t *chan, circid_t id)
{
    // Only the key fields are filled in, as the hash and the comparison read nothing else; the
    // other fields hold no usable value.
    chan_circid_circuit_map_t search;
    search.chan = chan;
    search.circ_id = id;
    return chan_circid_map.find(&search);
}

/* Forgets the cached entry when it is (chan, id). */
static void chan_circid_uncache(channel_t *chan, circid_t id)
{
    if (last_circid_chan_ent && last_circid_chan_ent->chan == chan &&
        last_circid_chan_ent->circ_id == id)
        last_circid_chan_ent = nullptr;
}

/* Gives one side of circ the channel and id (0 and null take them away). */
static void circuit_set_circid_chan_helper(circuit_t *circ, cell_direction_t direction, circid_t id,
                                           channel_t *chan)
{
    channel_t **chan_ptr;
    circid_t *circid_ptr;
    int make_active;
    // The outgoing side is kept in every circuit, the incoming side only in an or_circuit_t, so
    // direction IN must not be used for a circuit of another kind.
    if (direction == CELL_DIRECTION_OUT) {
        chan_ptr = &circ->n_chan;
        circid_ptr = &circ->n_circ_id;
        make_active = circ->n_chan_cells.n > 0;
    } else {
        or_circuit_t *c = TO_OR_CIRCUIT(circ);
        chan_ptr = &c->p_chan;
        circid_ptr = &c->p_circ_id;
        make_active = c->p_chan_cells.n > 0;
    }
    // The old pair is saved because the map entry and the multiplexer record are found by it after
    // the circuit's own fields change.
    channel_t *old_chan = *chan_ptr;
    const circid_t old_id = *circid_ptr;

    if (id == old_id && chan == old_chan)
        return;

    // The old entry is freed below, and a cached pointer to it would dangle. The new pair is
    // forgotten too, so the next look-up starts from the map.
    chan_circid_uncache(old_chan, old_id);
    chan_circid_uncache(chan, id);

    const bool pair_changed = old_chan != chan || old_id != id;
    /* The multiplexer's record is found by the pair; a changed pair finds it anew. */
    if (direction == CELL_DIRECTION_OUT)
        circ->n_mux_entry = nullptr;
    else
        TO_OR_CIRCUIT(circ)->p_mux_entry = nullptr;
    if (old_chan) {
        // Detaching comes before the circuit's fields are overwritten, while the multiplexer can
        // still find its record by the old pair. A circuit marked for close is neither detached
        // here nor attached below.
        if (old_id != 0 && pair_changed && !circ->marked_for_close) {
            mox_assert(old_chan->cmux);
            circuitmux_detach_circuit(old_chan->cmux, circ);
        }
        chan_circid_circuit_map_t search;
        search.chan = old_chan;
        search.circ_id = old_id;
        chan_circid_circuit_map_t *found = chan_circid_map.remove(&search);
        if (found) {
            mox_free_(found);
            /* A closing channel zeroed its counts when it unlinked its circuits. */
            unsigned int *count = direction == CELL_DIRECTION_OUT ? &old_chan->num_n_circuits
                                                                  : &old_chan->num_p_circuits;
            // Without this test a count that the closing channel has already set to 0 would wrap
            // around to the largest unsigned value.
            if (*count > 0)
                --*count;
        }
    }

    *chan_ptr = chan;
    *circid_ptr = id;
    // The side now has no channel, so there is nothing to enter in the map or attach, and no count
    // to raise.
    if (!chan)
        return;

    chan_circid_circuit_map_t *found = chan_circid_find(chan, id);
    if (found) {
        /* A placeholder is taken over. */
        found->circuit = circ;
        found->made_placeholder_at = 0;
    } else {
        // Zeroed memory leaves made_placeholder_at at 0, which marks an entry held by a circuit.
        found = static_cast<chan_circid_circuit_map_t *>(mox_malloc_zero(sizeof(*found)));
        found->chan = chan;
        found->circ_id = id;
        found->circuit = circ;
        chan_circid_map.insert(found);
    }

    if (id != 0 && pair_changed && !circ->marked_for_close) {
        mox_assert(chan->cmux);
        circuitmux_attach_circuit(chan->cmux, circ, direction);
        // Cells may have been queued on this side before it had a channel. Without this update the
        // multiplexer would not learn that the circuit has something to send.
        if (make_active)
            update_circuit_on_cmux_(circ, direction, "circuitmap.cpp", __LINE__);
    }

    if (direction == CELL_DIRECTION_OUT)
        ++chan->num_n_circuits;
    else
        ++chan->num_p_circuits;
}

/* What the setters check once a side has a channel: the multiplexer's count of the circuit's
 * cells is its queue's length. */
static void circuit_check_side_queue(circuit_t *circ, channel_t *chan, const cell_queue_t *queue)
{
    // A mismatch would make the multiplexer pick a circuit with an empty queue or pass over one
    // with cells. Unattached circuits, such as those marked for close, are not checked.
    if (chan->cmux && circuitmux_is_circuit_attached(chan->cmux, circ))
        mox_assert(circuitmux_num_cells_for_circuit(chan->cmux, circ) == (unsigned)queue->n);
}

void circuit_set_p_circid_chan(or_circuit_t *or_circ, circid_t id, channel_t *chan)
{
    mox_assert(or_circ);
    circuit_t *circ = or_circ;
    // Saved before the helper overwrites them: the placeholder below belongs to the old pair, not
    // the new one.
    channel_t *old_chan = or_circ->p_chan;
    const circid_t old_id = or_circ->p_circ_id;

    circuit_set_circid_chan_helper(circ, CELL_DIRECTION_IN, id, chan);

    if (chan) {
        circuit_check_side_queue(circ, chan, &or_circ->p_chan_cells);
        chan->timestamp_last_had_circuits = approx_time();
    }
    // Has to come after the helper, which removes the circuit's entry; before it, the id would
    // still be held and marking it would only log a warning. For example, a circuit leaving id 5
    // on channel A with a DESTROY queued first loses entry (A, 5), then a placeholder takes (A, 5)
    // until the DESTROY is gone.
    if (circ->p_delete_pending && old_chan) {
        /* The id stays reserved on the old channel until its DESTROY leaves. */
        channel_mark_circid_unusable(old_chan, old_id);
        circ->p_delete_pending = 0;
    }
}

// The same steps as circuit_set_p_circid_chan for the outgoing side, which every kind of circuit
// has. Here too the old pair is reserved only after the helper has released it.
void circuit_set_n_circid_chan(circuit_t *circ, circid_t id, channel_t *chan)
{
    mox_assert(circ);
    channel_t *old_chan = circ->n_chan;
    const circid_t old_id = circ->n_circ_id;

    circuit_set_circid_chan_helper(circ, CELL_DIRECTION_OUT, id, chan);

    if (chan) {
        circuit_check_side_queue(circ, chan, &circ->n_chan_cells);
        chan->timestamp_last_had_circuits = approx_time();
    }
    if (circ->n_delete_pending && old_chan) {
        channel_mark_circid_unusable(old_chan, old_id);
        circ->n_delete_pending = 0;
    }
}

// Reserves an id that no circuit holds. An id held by a circuit is left alone with a warning,
// since turning its entry into a placeholder would hide a live circuit from look-ups.
void channel_mark_circid_unusable(channel_t *chan, circid_t id)
{
    chan_circid_circuit_map_t *ent = chan_circid_find(chan, id);
    if (ent && ent->circuit) {
        log_warn(LD_BUG, "Tried to mark %u unusable on %p, but there was already a circuit there.",
                 (unsigned)id, (void *)chan);
        return;
    }
    if (ent) {
        // An existing placeholder keeps its first time, so the age reported for a stuck DESTROY
        // counts from when the id was first reserved.
        if (ent->made_placeholder_at == 0)
            ent->made_placeholder_at = approx_time();
        return;
    }
    ent = static_cast<chan_circid_circuit_map_t *>(mox_malloc_zero(sizeof(*ent)));
    ent->chan = chan;
    ent->circ_id = id;
    ent->made_placeholder_at = approx_time();
    chan_circid_map.insert(ent);
}

// Frees the placeholder so the id can be picked again. An id that is not in the map is already
// usable and is passed over silently.
void channel_mark_circid_usable(channel_t *chan, circid_t id)
{
    chan_circid_circuit_map_t *ent = chan_circid_find(chan, id);
    if (ent && ent->circuit) {
        log_warn(LD_BUG, "Tried to mark %u usable on %p, but there was already a circuit there.",
                 (unsigned)id, (void *)chan);
        return;
    }
    if (!ent)
        return;
    // Look-ups cache placeholders as well as circuits, so the entry about to be freed may be the
    // cached one.
    if (last_circid_chan_ent == ent)
        last_circid_chan_ent = nullptr;
    chan_circid_map.remove(ent);
    mox_free_(ent);
}

void channel_note_destroy_pending(channel_t *chan, circid_t id)
{
    // Marked circuits are included because they still hold their entry in the map; leaving them
    // out would lead to an attempt to put a placeholder over a circuit.
    circuit_t *circ = circuit_get_by_circid_channel_even_if_marked(id, chan);
    if (circ) {
        // The pair decides which side the DESTROY belongs to. The outgoing side is tried first
        // since it needs no cast; only when it does not match must this be an or_circuit_t. The
        // flag is turned into a placeholder later, when a setter takes the pair away.
        if (circ->n_chan == chan && circ->n_circ_id == id) {
            circ->n_delete_pending = 1;
        } else {
            or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
            if (orcirc->p_chan == chan && orcirc->p_circ_id == id)
                circ->p_delete_pending = 1;
        }
        return;
    }
    channel_mark_circid_unusable(chan, id);
}

// Undoes channel_note_destroy_pending in whichever form it has by now: a flag if the circuit still
// holds the id, a placeholder if the circuit has since let go of it.
void channel_note_destroy_not_pending(channel_t *chan, circid_t id)
{
    circuit_t *circ = circuit_get_by_circid_channel_even_if_marked(id, chan);
    if (circ) {
        if (circ->n_chan == chan && circ->n_circ_id == id) {
            circ->n_delete_pending = 0;
        } else {
            or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
            if (orcirc->p_chan == chan && orcirc->p_circ_id == id)
                circ->p_delete_pending = 0;
        }
        return;
    }
    channel_mark_circid_usable(chan, id);
}

/* The entry of (chan, circ_id): its circuit, or null with *found_out telling whether a
 * placeholder is there. */
static circuit_t *circuit_get_by_circid_channel_impl(circid_t circ_id, channel_t *chan,
                                                     int *found_out)
{
    chan_circid_circuit_map_t *found;
    if (last_circid_chan_ent && last_circid_chan_ent->circ_id == circ_id &&
        last_circid_chan_ent->chan == chan) {
        found = last_circid_chan_ent;
    } else {
        found = chan_circid_find(chan, circ_id);
        // A placeholder is cached like a circuit, and a miss stores null. Misses are thus not
        // remembered, and inserting an entry never has to correct the cache.
        last_circid_chan_ent = found;
    }
    if (found && found->circuit) {
        log_debug(LD_CIRC,
                  "circuit_get_by_circid_channel_impl() returning circuit %p for circ_id %u, "
                  "channel ID %" PRIu64 " (%p)",
                  (void *)found->circuit, (unsigned)circ_id, chan ? chan->global_identifier : 0,
                  (void *)chan);
        if (found_out)
            *found_out = 1;
        return found->circuit;
    }
    log_debug(LD_CIRC,
              "circuit_get_by_circid_channel_impl() found %s for circ_id %u, channel ID %" PRIu64
              " (%p)",
              found ? "placeholder" : "nothing", (unsigned)circ_id,
              chan ? chan->global_identifier : 0, (void *)chan);
    if (found_out)
        *found_out = found ? 1 : 0;
    return nullptr;
}

// Treats a circuit marked for close as absent, so cells that arrive for it are not delivered. Code
// that needs to know whether the id is taken must use one of the other look-ups.
circuit_t *circuit_get_by_circid_channel(circid_t circ_id, channel_t *chan)
{
    circuit_t *circ = circuit_get_by_circid_channel_impl(circ_id, chan, nullptr);
    if (!circ || circ->marked_for_close)
        return nullptr;
    return circ;
}

circuit_t *circuit_get_by_circid_channel_even_if_marked(circid_t circ_id, channel_t *chan)
{
    return circuit_get_by_circid_channel_impl(circ_id, chan, nullptr);
}

// Gives 0 for a free id, 1 when a circuit holds it, even one marked for close, and 2 when a
// placeholder reserves it.
int circuit_id_in_use_on_channel(circid_t circ_id, channel_t *chan)
{
    int found = 0;
    if (circuit_get_by_circid_channel_impl(circ_id, chan, &found))
        return 1;
    return found ? 2 : 0;
}

// Gives 0 both for an id that is not in the map and for one held by a circuit, so a 0 alone does
// not mean the id is free.
time_t circuit_id_when_marked_unusable_on_channel(circid_t circ_id, channel_t *chan)
{
    chan_circid_circuit_map_t *ent = chan_circid_find(chan, circ_id);
    if (ent && !ent->circuit)
        return ent->made_placeholder_at;
    return 0;
}

unsigned circuit_id_map_size_for_testing(void)
{
    // Counts placeholders as well as circuits, so it can stay above zero after the last circuit is
    // gone.
    return chan_circid_map.size();
}

void circuit_id_map_free_all(void)
{
    for (chan_circid_circuit_map_t **elt = chan_circid_map.start(); elt;) {
        chan_circid_circuit_map_t *ent = *elt;
        // Circuits must have given up their ids before this runs; by then only placeholders should
        // remain.
        CIRCUITMAP_SWEEP_CHECK(ent->circuit == nullptr);
        // The step to the next element unlinks the current one and reads it to do so, which is why
        // ent is saved before and freed after.
        elt = chan_circid_map.next_rmv(elt);
        mox_free_(ent);
    }
    chan_circid_map.clear();
    last_circid_chan_ent = nullptr;
}

// Draws random ids until one is free on this channel, giving up after 64 that are taken. A return
// of 0 means failure, which is unambiguous because 0 is never handed out.
circid_t get_unique_circ_id_by_chan(channel_t *chan)
{
    constexpr int MAX_CIRCID_ATTEMPTS = 64;
    if (chan->circ_id_type == CIRC_ID_TYPE_NEITHER) {
        log_warn(LD_BUG, "Trying to pick a circuit ID for a connection from a client with no "
                         "identity.");
        return 0;
    }
    const circid_t max_range = chan->wide_circ_ids ? 0x7fffffffu : 0x7fffu;
    // The top bit tells which end of the link chose the id, so the two ends cannot pick the same
    // one. With narrow ids a draw of 0x12345678 is masked to 0x5678, and the higher side uses
    // 0xd678.
    const circid_t high_bit = chan->circ_id_type == CIRC_ID_TYPE_HIGHER ? max_range + 1 : 0;
    unsigned n_with_circ = 0, n_pending_destroy = 0, n_weird_pending_destroy = 0;
    long total_pending_age = 0, max_pending_age = 0;
    const time_t now = approx_time();
    for (int attempts = 0; attempts < MAX_CIRCID_ATTEMPTS;) {
        uint32_t draw;
        crypto_rand(reinterpret_cast<char *>(&draw), sizeof(draw));
        // The mask is one less than a power of two, so each value in the range is equally likely.
        const circid_t id = draw & max_range;
        if (!id)
            continue; /* a zero draw does not count */
        const circid_t test_id = id | high_bit;
        const int in_use = circuit_id_in_use_on_channel(test_id, chan);
        if (in_use == 0)
            return test_id;
        ++attempts;
        if (in_use == 1) {
            ++n_with_circ;
        } else {
            ++n_pending_destroy;
            const time_t since = circuit_id_when_marked_unusable_on_channel(test_id, chan);
            // A placeholder without a time has no age to add. It is counted apart, yet still
            // included in the number the average is divided by.
            if (since) {
                const long age = (long)(now - since);
                total_pending_age += age;
                if (age > max_pending_age)
                    max_pending_age = age;
            } else {
                ++n_weird_pending_destroy;
            }
        }
    }
    // A null here means the warning was given too recently; the pick fails all the same. Otherwise
    // m is text to append to the message and has to be freed.
    if (char *m = rate_limit_log(&chan->last_warned_circ_ids_exhausted, now)) {
        // With all 64 ids held by circuits there is no pending DESTROY, and the division would be
        // by zero.
        if (n_pending_destroy)
            total_pending_age /= n_pending_destroy;
        log_warn(LD_CIRC,
                 "No unused circIDs found on channel %s wide circID support, with %u inbound and "
                 "%u outbound circuits. Found %u circuit IDs in use by circuits, and %u with "
                 "pending destroy cells. (%u of those were marked bogusly.) The ones with pending "
                 "destroy cells have been marked unusable for an average of %ld seconds and a "
                 "maximum of %ld seconds. This channel is %ld seconds old. Failing a circuit.%s",
                 chan->wide_circ_ids ? "with" : "without", chan->num_p_circuits,
                 chan->num_n_circuits, n_with_circ, n_pending_destroy, n_weird_pending_destroy,
                 total_pending_age, max_pending_age, (long)(now - chan->timestamp_created), m);
        mox_free(m);
        if (!chan->cmux) {
            log_warn(LD_BUG, "  This channel somehow has no cmux on it!");
        } else {
            log_warn(LD_CIRC,
                     "  Circuitmux on this channel has %u circuits, of which %u are active. It "
                     "says it has %" PRId64 " destroy cells queued.",
                     circuitmux_num_circuits(chan->cmux),
                     circuitmux_num_active_circuits(chan->cmux),
                     circuitmux_count_queued_destroy_cells(chan, chan->cmux));
            channel_dump_statistics(chan, LOG_WARN);
        }
    }
    return 0;
}
