/*
 * Carries cells between circuits and the transport under a channel, and keeps the counters,
 * timestamps and statistics dumps for that traffic. An outgoing cell goes straight to the
 * transport when the channel is open and nothing waits ahead of it; otherwise it joins
 * outgoing_queue, which later flushes drain from the head. An incoming cell goes straight to its
 * handler, or waits in incoming_queue until a handler can take it. File-wide totals follow both
 * outgoing roads and must balance once a queue change is complete. The writing functions take over
 * the cell they are given, while the receiving ones leave it with the caller.
 */
#define CHANNEL_CELLS_PRIVATE
#define CHANNEL_PRIVATE
#include "or/link/channel_cells.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "common/binascii.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/link/cell.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_st.h"
#include "or/link/circuitmap.h"
#include "or/link/circuitmux.h"
#include "or/link/scheduler.h"
#include "or/history/geoip.h"

/* Cells asked from the circuits in one flush call. */
static constexpr int MAX_CELLS_TO_GET_FROM_CIRCUITS_FOR_UNLIMITED = 256;

/* The layer's totals (channel_cells.h says what each counts). */
channel_cell_totals_t channel_cell_totals_ = {};
/* Bytes queued for transmission on channels that are OPEN or MAINT. */
static uint64_t estimated_total_queue_size = 0;

/* Fatal in debug builds, a BUG line in release builds, so that a slip in the bookkeeping cannot
 * end a relay. */
#ifdef NDEBUG
#define CHANNEL_COUNTER_CHECK(cond) (void)MOX_BUG(!(cond))
#else
#define CHANNEL_COUNTER_CHECK(cond) mox_assert(cond)
#endif
/* The sweep after every cell is for debug builds: on a release relay it is a cost per cell that
 * only a bookkeeping bug could make useful. */
#ifdef NDEBUG
#define CHANNEL_SWEEP_COUNTERS() ((void)0)
#else
#define CHANNEL_SWEEP_COUNTERS() channel_assert_counter_consistency()
#endif

/* The totals callers read, from the two roads a cell takes. */
static channel_global_counters_t channel_read_totals(void)
{
    const channel_cell_totals_t &t = channel_cell_totals_;
    channel_global_counters_t out;
    // A cell written at once never enters a queue, so it is added both here and to the passed
    // totals. With 10 cells entered, 7 left, 3 still waiting and 4 written at once, cells_queued
    // is 14 and cells_passed_to_lower_layer is 11, and 14 = 3 + 11.
    out.cells_queued = t.cells_entered_queues + t.cells_written_at_once;
    out.bytes_queued = t.bytes_entered_queues + t.bytes_written_at_once;
    out.cells_in_queues = t.cells_in_queues;
    out.bytes_in_queues = t.bytes_in_queues;
    out.cells_passed_to_lower_layer = t.cells_left_queues + t.cells_written_at_once;
    out.bytes_passed_to_lower_layer = t.bytes_left_queues + t.bytes_written_at_once;
    out.estimated_total_queue_size = estimated_total_queue_size;
    return out;
}

// Checks that what was accepted equals what waits plus what has gone on. The written-at-once
// totals stand on both sides and cancel out, so a failure points at the four queue totals: entered
// must equal waiting plus left. It holds only between complete updates, so call it after the whole
// group of totals has changed, not in the middle.
void channel_assert_counter_consistency(void)
{
    const channel_global_counters_t t = channel_read_totals();
    CHANNEL_COUNTER_CHECK(t.cells_queued == t.cells_in_queues + t.cells_passed_to_lower_layer);
    CHANNEL_COUNTER_CHECK(t.bytes_queued == t.bytes_in_queues + t.bytes_passed_to_lower_layer);
}

void channel_get_global_counters_for_testing(channel_global_counters_t *out)
{
    *out = channel_read_totals();
}

// The estimate covers OPEN and MAINT channels, so an amount added here has to be taken off again
// with channel_global_queue_estimate_sub_ when it stops counting.
void channel_global_queue_estimate_add_(uint64_t n)
{
    estimated_total_queue_size += n;
}

// Stops at zero, because the estimate is unsigned and would otherwise wrap to a huge value: taking
// 600 from 500 leaves 0.
void channel_global_queue_estimate_sub_(uint64_t n)
{
    estimated_total_queue_size =
        n < estimated_total_queue_size ? estimated_total_queue_size - n : 0;
}

uint64_t channel_get_global_queue_estimate(void)
{
    return estimated_total_queue_size;
}

/* ---- Queues of entries ---- */

int chan_cell_queue_len(const chan_cell_queue_t *queue)
{
    int n = 0;
    for (const cell_queue_entry_t *q = queue->head; q; q = q->next)
        ++n;
    return n;
}

// Takes over q and puts it last. The old next pointer is overwritten first, since the entry may be
// a copy and the list relies on a null next at its tail.
static void chan_cell_queue_append(chan_cell_queue_t *queue, cell_queue_entry_t *q)
{
    q->next = nullptr;
    if (queue->tail)
        queue->tail->next = q;
    else
        queue->head = q;
    queue->tail = q;
}

// Unlinks the head and gives it to the caller, or returns null on an empty queue. When the last
// entry goes, tail has to be cleared too, or the next append would link onto an entry that has
// left the queue.
static cell_queue_entry_t *chan_cell_queue_pop(chan_cell_queue_t *queue)
{
    cell_queue_entry_t *q = queue->head;
    if (!q)
        return nullptr;
    queue->head = q->next;
    if (!queue->head)
        queue->tail = nullptr;
    q->next = nullptr;
    return q;
}

/* Frees the cell an entry holds. */
static void cell_queue_entry_free_cell(cell_queue_entry_t *q)
{
    // The type says which union member is live, so it must be right before anything is freed. An
    // unknown type frees nothing, as there is no telling what the union holds.
    switch (q->type) {
    case CELL_QUEUE_FIXED:
        mox_free(q->u.fixed.cell);
        break;
    case CELL_QUEUE_VAR:
        var_cell_free(q->u.var.var_cell);
        break;
    case CELL_QUEUE_PACKED:
        packed_cell_free(q->u.packed.packed_cell);
        q->u.packed.packed_cell = nullptr;
        break;
    default:
        break;
    }
}

// Frees the entry, and with it the cell unless handed_off is non-zero. Pass non-zero once the cell
// belongs to someone else or has already been freed; otherwise it would be freed twice. A null q
// is accepted.
void cell_queue_entry_free(cell_queue_entry_t *q, int handed_off)
{
    if (!q)
        return;
    if (!handed_off)
        cell_queue_entry_free_cell(q);
    mox_free_(q);
}

/* The cell an entry holds, or null. */
static const void *cell_queue_entry_cell(const cell_queue_entry_t *q)
{
    switch (q->type) {
    case CELL_QUEUE_FIXED:
        return q->u.fixed.cell;
    case CELL_QUEUE_VAR:
        return q->u.var.var_cell;
    case CELL_QUEUE_PACKED:
        return q->u.packed.packed_cell;
    default:
        return nullptr;
    }
}

// The bytes an entry counts for on this channel. Queue totals add this value when an entry goes in
// and compute it afresh when it comes out, so wide_circ_ids and the payload length must not change
// while the entry waits, or the byte totals drift apart.
size_t channel_get_cell_queue_entry_size(const channel_t *chan, const cell_queue_entry_t *q)
{
    mox_assert(chan);
    mox_assert(q);
    switch (q->type) {
    case CELL_QUEUE_FIXED:
    case CELL_QUEUE_PACKED:
        return get_cell_network_size(chan->wide_circ_ids);
    case CELL_QUEUE_VAR: {
        // The size of a variable cell is its header plus its payload. An entry without a cell
        // still counts as a bare header, which lets the flush loop account for a broken entry
        // before dropping it.
        size_t rv = get_var_cell_header_size(chan->wide_circ_ids);
        if (q->u.var.var_cell)
            rv += q->u.var.var_cell->payload_len;
        return rv;
    }
    default:
        return 0;
    }
}

/* Hands an entry's cell to the transport; non-zero when it took it. */
static int channel_transport_write(channel_t *chan, cell_queue_entry_t *q)
{
    // The three kinds have separate transport callbacks. A missing callback, a null cell or an
    // unknown type is fatal here, so the flush loop sorts out broken entries before calling.
    switch (q->type) {
    case CELL_QUEUE_FIXED:
        mox_assert(chan->write_cell);
        mox_assert(q->u.fixed.cell);
        return chan->write_cell(chan, q->u.fixed.cell);
    case CELL_QUEUE_VAR:
        mox_assert(chan->write_var_cell);
        mox_assert(q->u.var.var_cell);
        return chan->write_var_cell(chan, q->u.var.var_cell);
    case CELL_QUEUE_PACKED:
        mox_assert(chan->write_packed_cell);
        mox_assert(q->u.packed.packed_cell);
        return chan->write_packed_cell(chan, q->u.packed.packed_cell);
    default:
        mox_assert_unreached();
        return 0;
    }
}

/* After the transport took an entry's cell: a packed cell is the transport's now, a fixed or
 * variable one was copied and is ours to free. */
static void cell_queue_entry_free_after_write(cell_queue_entry_t *q)
{
    if (q->type != CELL_QUEUE_PACKED)
        cell_queue_entry_free_cell(q);
}

/* ---- Sending ---- */

/* Queues an entry of cell_bytes that cannot go to the transport yet, in order behind the
 * others, and flushes what the channel can take. */
static void channel_queue_entry_for_later(channel_t *chan, const cell_queue_entry_t *q,
                                          size_t cell_bytes)
{
    // The caller's entry lives on its stack, so a heap copy goes into the queue. The copy is
    // shallow: the cell itself now belongs to the queued entry, and the caller must not free it.
    auto *tmp = static_cast<cell_queue_entry_t *>(mox_malloc(sizeof(cell_queue_entry_t)));
    *tmp = *q;
    chan_cell_queue_append(&chan->outgoing_queue, tmp);
    // All four totals move together before the sweep. Checking after only the first pair would
    // find cells entered that are neither waiting nor gone.
    ++channel_cell_totals_.cells_entered_queues;
    channel_cell_totals_.bytes_entered_queues += cell_bytes;
    ++channel_cell_totals_.cells_in_queues;
    channel_cell_totals_.bytes_in_queues += cell_bytes;
    CHANNEL_SWEEP_COUNTERS();
    // This has to come before the flush below. The flush may send this very entry and subtract its
    // size, and that subtraction stops at 0; adding the size afterwards would leave bytes counted
    // for a queue that is already empty.
    chan->bytes_in_queue += cell_bytes;
    if (CHANNEL_IS_OPEN(chan))
        (void)channel_flush_cells(chan);
}

/* Hands the entry to the transport, or queues it; now is the time of the write. */
static void channel_write_cell_queue_entry(channel_t *chan, cell_queue_entry_t *q, time_t now)
{
    mox_assert(chan);
    mox_assert(q);
    mox_assert(CHANNEL_CAN_HANDLE_CELLS(chan));

    /* A DESTROY given to the channel releases the id it names. */
    switch (q->type) {
    // This happens on being handed to the channel, not on reaching the wire: the mark is cleared
    // even if the DESTROY then has to wait in the outgoing queue.
    case CELL_QUEUE_FIXED:
        if (q->u.fixed.cell && q->u.fixed.cell->command == CELL_DESTROY)
            channel_note_destroy_not_pending(chan, q->u.fixed.cell->circ_id);
        break;
    case CELL_QUEUE_VAR:
        if (q->u.var.var_cell && q->u.var.var_cell->command == CELL_DESTROY)
            channel_note_destroy_not_pending(chan, q->u.var.var_cell->circ_id);
        break;
    case CELL_QUEUE_PACKED: {
        // Filled in by packed_cell_is_destroy and read only when that reports a DESTROY, since a
        // packed cell has no separate command and id fields to look at here.
        circid_t circ_id;
        if (q->u.packed.packed_cell &&
            packed_cell_is_destroy(chan, q->u.packed.packed_cell, &circ_id))
            channel_note_destroy_not_pending(chan, circ_id);
        break;
    }
    default:
        break;
    }

    // Measured before the write, because afterwards the cell may be freed or belong to the
    // transport, and the payload length could no longer be read.
    const size_t cell_bytes = channel_get_cell_queue_entry_size(chan, q);

    // Both conditions are needed. Writing past a non-empty queue would let this cell overtake
    // earlier ones, and a channel that is not open has to hold its cells back.
    if (!chan->outgoing_queue.head && CHANNEL_IS_OPEN(chan)) {
        if (channel_transport_write(chan, q) > 0) {
            cell_queue_entry_free_after_write(q);
            channel_count_direct_write_(chan, cell_bytes, now);
            return;
        }
    }

    /* Not open, cells ahead of it, or refused: it waits in order. */
    channel_queue_entry_for_later(chan, q, cell_bytes);
}

// Takes ownership of the cell on every path: it is freed when the channel is closing, freed after
// a direct write, or kept by the queue until it is flushed or dropped. The caller must not touch
// it after the call.
void channel_write_cell(channel_t *chan, cell_t *cell)
{
    mox_assert(chan);
    mox_assert(cell);
    if (chan->state == CHANNEL_STATE_CLOSING) {
        log_debug(LD_CHANNEL, "Discarding cell_t %p on closing channel %p with global ID %" PRIu64,
                  (void *)cell, (void *)chan, chan->global_identifier);
        mox_free(cell);
        return;
    }
    log_debug(LD_CHANNEL, "Writing cell_t %p to channel %p with global ID %" PRIu64, (void *)cell,
              (void *)chan, chan->global_identifier);
    // A stack entry is enough, as the write path copies it if the cell has to wait. It is cleared
    // first so that a copy does not carry a stray next pointer.
    cell_queue_entry_t q;
    memset(&q, 0, sizeof(q));
    q.type = CELL_QUEUE_FIXED;
    q.u.fixed.cell = cell;
    channel_write_cell_queue_entry(chan, &q, time(nullptr));
    // Runs after the write whichever road the cell took, so that the channel's estimate and the
    // scheduler see the new amount.
    channel_update_xmit_queue_size(chan);
}

// As channel_write_cell, but the cell is already in wire form. On a successful write it passes to
// the transport without being freed here; in the other cases the queue or the closing branch takes
// care of it.
void channel_write_packed_cell(channel_t *chan, packed_cell_t *packed_cell)
{
    mox_assert(chan);
    mox_assert(packed_cell);
    if (chan->state == CHANNEL_STATE_CLOSING) {
        log_debug(LD_CHANNEL,
                  "Discarding packed_cell_t %p on closing channel %p with global ID %" PRIu64,
                  (void *)packed_cell, (void *)chan, chan->global_identifier);
        packed_cell_free(packed_cell);
        return;
    }
    log_debug(LD_CHANNEL, "Writing packed_cell_t %p to channel %p with global ID %" PRIu64,
              (void *)packed_cell, (void *)chan, chan->global_identifier);
    cell_queue_entry_t q;
    memset(&q, 0, sizeof(q));
    q.type = CELL_QUEUE_PACKED;
    q.u.packed.packed_cell = packed_cell;
    channel_write_cell_queue_entry(chan, &q, time(nullptr));
    channel_update_xmit_queue_size(chan);
}

// For a caller that sends many cells in a row. The time is passed in, so the clock need not be
// read per cell, and after a direct write the transmit estimate is left as it was; the caller has
// to call channel_update_xmit_queue_size once the run is over. Ownership of the cell passes on
// every path.
void channel_write_packed_cell_in_run_(channel_t *chan, packed_cell_t *packed_cell, time_t now)
{
    mox_assert(chan);
    mox_assert(packed_cell);
    if (chan->state == CHANNEL_STATE_CLOSING) {
        packed_cell_free(packed_cell);
        return;
    }
    /* channel_write_cell_queue_entry for a packed cell, without the entry's type dispatch: this is
     * the road of every cell a circuit sends. */
    mox_assert(CHANNEL_CAN_HANDLE_CELLS(chan));
    circid_t circ_id;
    if (packed_cell_is_destroy(chan, packed_cell, &circ_id))
        channel_note_destroy_not_pending(chan, circ_id);
    // A packed cell has a fixed size for a given id width, the same figure that
    // channel_get_cell_queue_entry_size gives. The two must agree, because the flush subtracts the
    // latter.
    const size_t cell_bytes = get_cell_network_size(chan->wide_circ_ids);
    if (!chan->outgoing_queue.head && CHANNEL_IS_OPEN(chan)) {
        mox_assert(chan->write_packed_cell);
        if (chan->write_packed_cell(chan, packed_cell) > 0) {
            // The transport owns the cell from here on, so nothing is freed, only counted.
            channel_count_direct_write_(chan, cell_bytes, now);
            return;
        }
    }
    channel_queue_packed_cell_for_later_(chan, packed_cell, cell_bytes);
}

// Wraps a bare packed cell in an entry and queues it, for callers that have already tried or ruled
// out a direct write. cell_bytes must equal the size the flush will compute for the entry, or
// bytes_in_queues will not return to zero.
void channel_queue_packed_cell_for_later_(channel_t *chan, packed_cell_t *packed_cell,
                                          size_t cell_bytes)
{
    cell_queue_entry_t q;
    memset(&q, 0, sizeof(q));
    q.type = CELL_QUEUE_PACKED;
    q.u.packed.packed_cell = packed_cell;
    channel_queue_entry_for_later(chan, &q, cell_bytes);
}

// Takes ownership like the other writers. The cell's payload_len decides how many bytes are
// counted, so it must be final before the call.
void channel_write_var_cell(channel_t *chan, var_cell_t *var_cell)
{
    mox_assert(chan);
    mox_assert(var_cell);
    if (chan->state == CHANNEL_STATE_CLOSING) {
        log_debug(LD_CHANNEL,
                  "Discarding var_cell_t %p on closing channel %p with global ID %" PRIu64,
                  (void *)var_cell, (void *)chan, chan->global_identifier);
        var_cell_free(var_cell);
        return;
    }
    log_debug(LD_CHANNEL, "Writing var_cell_t %p to channel %p with global ID %" PRIu64,
              (void *)var_cell, (void *)chan, chan->global_identifier);
    cell_queue_entry_t q;
    memset(&q, 0, sizeof(q));
    q.type = CELL_QUEUE_VAR;
    q.u.var.var_cell = var_cell;
    channel_write_cell_queue_entry(chan, &q, time(nullptr));
    channel_update_xmit_queue_size(chan);
}

// Names a type for the log line about entries without a cell; a value outside the three kinds
// gives a question mark.
static const char *cell_queue_entry_type_name(int type)
{
    switch (type) {
    case CELL_QUEUE_FIXED:
        return "CELL_QUEUE_FIXED";
    case CELL_QUEUE_VAR:
        return "CELL_QUEUE_VAR";
    case CELL_QUEUE_PACKED:
        return "CELL_QUEUE_PACKED";
    default:
        return "?";
    }
}

// Sends waiting cells from the head until the queue is empty, the transport refuses one, or
// num_cells have gone. A negative num_cells means no limit and zero does nothing at all. Returns
// how many cells the transport took; broken entries that were thrown away are not among them, so a
// call can shorten the queue and still return 0.
int channel_flush_some_cells_from_outgoing_queue(channel_t *chan, int num_cells)
{
    mox_assert(chan);
    mox_assert(chan->write_cell);
    mox_assert(chan->write_packed_cell);
    mox_assert(chan->write_var_cell);

    if (num_cells == 0)
        return 0;
    const bool unlimited = num_cells < 0;
    int flushed = 0;

    if (CHANNEL_IS_OPEN(chan)) {
        while (chan->outgoing_queue.head && (unlimited || flushed < num_cells)) {
            cell_queue_entry_t *q = chan->outgoing_queue.head;
            // Taken while the entry still holds its cell, since the totals below need the size
            // after the transport may have taken it.
            const size_t cell_size = channel_get_cell_queue_entry_size(chan, q);
            bool dropped = false;
            // Broken entries are caught here because channel_transport_write would stop the
            // program on them. Dropping them also keeps one bad entry from blocking the cells
            // behind it.
            if (q->type != CELL_QUEUE_FIXED && q->type != CELL_QUEUE_VAR &&
                q->type != CELL_QUEUE_PACKED) {
                log_info(LD_CHANNEL,
                         "Saw an unknown cell queue entry type %d on channel %p (global ID "
                         "%" PRIu64 "; ignoring it.  Someone should fix this.",
                         q->type, (void *)chan, chan->global_identifier);
                dropped = true;
            } else if (!cell_queue_entry_cell(q)) {
                log_info(LD_CHANNEL,
                         "Saw broken cell queue entry of type %s with no cell on channel %p "
                         "(global ID %" PRIu64 ").",
                         cell_queue_entry_type_name(q->type), (void *)chan,
                         chan->global_identifier);
                dropped = true;
            } else if (!channel_transport_write(chan, q)) {
                // Refused: the entry stays at the head with its cell and totals untouched, so the
                // next flush starts with the same cell and the order is kept.
                break;
            } else {
                ++flushed;
                // Sent cells are counted on the channel here, while those that skipped the queue
                // go through channel_count_direct_write_. Dropped entries reach neither.
                channel_timestamp_xmit(chan);
                ++chan->n_cells_xmitted;
                chan->n_bytes_xmitted += cell_size;
            }

            (void)chan_cell_queue_pop(&chan->outgoing_queue);
            // Catches the removal of an entry that was never counted in, which would make the
            // total wrap below zero.
            mox_assert(channel_cell_totals_.cells_in_queues >= 1);
            --channel_cell_totals_.cells_in_queues;
            channel_cell_totals_.bytes_in_queues -= cell_size;
            // Dropped entries count as having left too. Otherwise the balance of entered against
            // waiting plus left would fail after the first one.
            ++channel_cell_totals_.cells_left_queues;
            channel_cell_totals_.bytes_left_queues += cell_size;
            CHANNEL_SWEEP_COUNTERS();
            chan->bytes_in_queue =
                chan->bytes_in_queue >= cell_size ? chan->bytes_in_queue - cell_size : 0;
            // A dropped entry still owns its cell, so both are freed. After a write, the cell is
            // settled first according to its kind, and then only the entry itself is freed.
            if (dropped)
                cell_queue_entry_free(q, 0);
            else {
                cell_queue_entry_free_after_write(q);
                cell_queue_entry_free(q, 1);
            }
        }
        // Tests the queue rather than the count of cells sent, so an open channel whose queue was
        // already empty on entry is stamped as drained as well.
        if (!chan->outgoing_queue.head)
            channel_timestamp_drained(chan);
    }

    // Done even when the channel is not open or nothing moved, so the estimate is brought up to
    // date by any call with a non-zero num_cells.
    channel_update_xmit_queue_size(chan);
    return flushed;
}

// Empties the outgoing queue as far as the transport allows. It does not ask the circuits for more
// cells; channel_flush_some_cells does that.
int channel_flush_cells(channel_t *chan)
{
    return channel_flush_some_cells_from_outgoing_queue(chan, -1);
}

// Sends up to num_cells, first those already waiting in the channel and then cells fetched from a
// circuit. Negative means unlimited, though even then one call asks the circuits just once, for a
// bounded number. Returns the cells that got through to the transport, and 0 when the channel is
// not open.
int channel_flush_some_cells(channel_t *chan, int num_cells)
{
    mox_assert(chan);
    if (num_cells == 0 || !CHANNEL_IS_OPEN(chan))
        return 0;
    const bool unlimited = num_cells < 0;

    // The waiting cells go first because they were accepted earlier than anything still held by a
    // circuit.
    int flushed = channel_flush_some_cells_from_outgoing_queue(chan, num_cells);
    if (!unlimited && flushed >= num_cells)
        return flushed;
    if (!chan->cmux || circuitmux_num_cells(chan->cmux) == 0)
        return flushed;

    // What is left of the caller's limit, capped at 256. With num_cells 10 and 3 already flushed
    // it asks for 7; with 300 and 20 flushed, 280 remain and it asks for 256.
    const int ask =
        unlimited ? MAX_CELLS_TO_GET_FROM_CIRCUITS_FOR_UNLIMITED
                  : std::min(MAX_CELLS_TO_GET_FROM_CIRCUITS_FOR_UNLIMITED, num_cells - flushed);
    // The queue length on both sides of the move shows how many of the moved cells got stuck,
    // since the circuit side reports only how many it handed over.
    const int q_len_before = chan_cell_queue_len(&chan->outgoing_queue);
    const int moved = channel_flush_from_first_active_circuit(chan, ask);
    const int q_len_after = chan_cell_queue_len(&chan->outgoing_queue);
    if (moved <= 0)
        return flushed;

    // The queue did not grow, so the moved cells are taken to have passed.
    if (q_len_after == 0 || q_len_after <= q_len_before) {
        flushed += moved;
    } else {
        /* Some of them stopped in the outgoing queue: only those that passed count. */
        const int passed = moved - (q_len_after - q_len_before);
        // Suppose num_cells is 10, 2 were flushed and 8 are moved while the queue grows from 0 to
        // 3. Then 8 - 3 = 5 passed and flushed becomes 7, which leaves room for up to 3 more from
        // the queue below. A negative result counts as none.
        flushed += passed > 0 ? passed : 0;
        if (unlimited || flushed < num_cells)
            flushed += channel_flush_some_cells_from_outgoing_queue(
                chan, unlimited ? -1 : num_cells - flushed);
    }
    return flushed;
}

int channel_more_to_flush(channel_t *chan)
{
    mox_assert(chan);
    if (chan->incoming_queue.head)
        return 1;
    if (chan->cmux && circuitmux_num_cells(chan->cmux) > 0)
        return 1;
    return 0;
}

// The room the transport reports, less the cells already waiting here, because those will use it
// first. Room for 10 with 4 waiting gives 6; room for 3 with 5 waiting gives 0 rather than a
// negative number.
int channel_num_cells_writeable(channel_t *chan)
{
    mox_assert(chan);
    if (!CHANNEL_IS_OPEN(chan))
        return 0;
    mox_assert(chan->num_cells_writeable);
    int result = chan->num_cells_writeable(chan);
    result -= chan_cell_queue_len(&chan->outgoing_queue);
    return result < 0 ? 0 : result;
}

// Looks at the channel's own queue first, so the transport is asked only when that is empty, and
// turns its answer into plain 0 or 1.
int channel_has_queued_writes(channel_t *chan)
{
    mox_assert(chan);
    if (chan->outgoing_queue.head)
        return 1;
    mox_assert(chan->has_queued_writes);
    return chan->has_queued_writes(chan) ? 1 : 0;
}

/* queued scaled by the transport's overhead estimate, when it gives a sensible one. */
static __attribute__((noinline)) uint64_t channel_apply_overhead_estimate(channel_t *chan,
                                                                          uint64_t queued)
{
    // A factor below 1 would claim that fewer bytes go out than were queued, so it is ignored with
    // a notice; a NaN fails the comparison and is ignored too. The product is cut to whole bytes:
    // 1030 queued at 1.25 gives 1287.
    const double overhead = chan->get_overhead_estimate(chan);
    if (overhead >= 1.0)
        return (uint64_t)((double)queued * overhead);
    log_notice(LD_CHANNEL, "Ignoring silly overhead factor %f", overhead);
    return queued;
}

/* The channel's estimate moves to queued, which differs from it, and the global one and the
 * scheduler hear of the change when the channel is counted. Out of line, so that the common
 * call that finds nothing changed keeps few registers. */
static __attribute__((noinline)) void channel_move_xmit_queue_size(channel_t *chan, uint64_t queued)
{
    // The channel's own figure changes in any state, but the global one only in these two. Code
    // that moves a channel into or out of them therefore has to add or subtract
    // bytes_queued_for_xmit itself.
    const bool counted = chan->state == CHANNEL_STATE_OPEN || chan->state == CHANNEL_STATE_MAINT;
    if (queued > chan->bytes_queued_for_xmit) {
        // The figures are unsigned, so the difference is taken from the larger one and the
        // direction goes to the scheduler separately, as 1 or -1. Going from 1000 to 1500 reports
        // 1 and 500; going back reports -1 and 500.
        const uint64_t adj = queued - chan->bytes_queued_for_xmit;
        log_debug(LD_CHANNEL,
                  "Increasing queue size for channel %" PRIu64 " by %" PRIu64 " from %" PRIu64
                  " to %" PRIu64,
                  chan->global_identifier, adj, chan->bytes_queued_for_xmit, queued);
        chan->bytes_queued_for_xmit = queued;
        if (counted) {
            estimated_total_queue_size += adj;
            log_debug(LD_CHANNEL,
                      "Increasing global queue size by %" PRIu64 " for channel %" PRIu64
                      ", new size is %" PRIu64,
                      adj, chan->global_identifier, estimated_total_queue_size);
            scheduler_adjust_queue_size(chan, 1, adj);
        }
    } else {
        const uint64_t adj = chan->bytes_queued_for_xmit - queued;
        log_debug(LD_CHANNEL,
                  "Decreasing queue size for channel %" PRIu64 " by %" PRIu64 " from %" PRIu64
                  " to %" PRIu64,
                  chan->global_identifier, adj, chan->bytes_queued_for_xmit, queued);
        chan->bytes_queued_for_xmit = queued;
        if (counted) {
            // The shared helper stops at zero, so a mismatch between channel and global figures
            // cannot wrap the total.
            channel_global_queue_estimate_sub_(adj);
            log_debug(LD_CHANNEL,
                      "Decreasing global queue size by %" PRIu64 " for channel %" PRIu64
                      ", new size is %" PRIu64,
                      adj, chan->global_identifier, estimated_total_queue_size);
            scheduler_adjust_queue_size(chan, -1, adj);
        }
    }
}

// Takes the raw number of queued bytes and applies the transport's overhead before comparing,
// because bytes_queued_for_xmit holds the scaled value. Comparing the raw number would see a
// change on each call whenever the factor is above 1.
void channel_update_xmit_queue_size_to_(channel_t *chan, uint64_t queued)
{
    if (chan->get_overhead_estimate)
        queued = channel_apply_overhead_estimate(chan, queued);
    if (queued != chan->bytes_queued_for_xmit)
        channel_move_xmit_queue_size(chan, queued);
}

// Queues a DESTROY for circ_id on the channel's circuit mux. A return of 0 means it was handed to
// the mux, not that it was sent; -1 means nothing was queued, because the id was 0, the channel
// was condemned or it had no mux. Just the low 8 bits of reason are kept.
int channel_send_destroy(circid_t circ_id, channel_t *chan, int reason)
{
    mox_assert(chan);
    if (circ_id == 0) {
        log_warn(LD_BUG,
                 "Attempted to send a destroy cell for circID 0 on a channel %" PRIu64
                 " at %p in state %s (%d)",
                 chan->global_identifier, (void *)chan, channel_state_to_string(chan->state),
                 chan->state);
        return -1;
    }
    if (CHANNEL_CONDEMNED(chan) || !chan->cmux) {
        log_warn(LD_BUG,
                 "Someone called channel_send_destroy() for circID %u on a channel %" PRIu64
                 " at %p in state %s (%d)",
                 (unsigned)circ_id, chan->global_identifier, (void *)chan,
                 channel_state_to_string(chan->state), chan->state);
        return -1;
    }
    // The mark goes on before the cell is appended. The write path takes it off when the cell
    // reaches the channel, so marking afterwards could leave the id pending for good if the cell
    // had been written in the meantime.
    channel_note_destroy_pending(chan, circ_id);
    circuitmux_append_destroy_cell(chan, chan->cmux, circ_id, (uint8_t)reason);
    log_debug(LD_OR, "Sending destroy (circID %u) on channel %p (global ID %" PRIu64 ")",
              (unsigned)circ_id, (void *)chan, chan->global_identifier);
    return 0;
}

// Moves a tunneled directory request on to its buffer-flushed state; a dirreq_id of 0 means there
// is no request to track on this channel.
void channel_notify_flushed(channel_t *chan)
{
    mox_assert(chan);
    if (chan->dirreq_id != 0)
        geoip_change_dirreq_state(chan->dirreq_id, DIRREQ_TUNNELED, DIRREQ_CHANNEL_BUFFER_FLUSHED);
}

// Throws away what both queues hold, freeing the cells without calling the transport or the
// handlers. Outgoing cells are booked as having left, so the figures for cells passed to the lower
// layer include those dropped here. The channel's transmit estimate is not updated.
void channel_drop_queued_cells_(channel_t *chan)
{
    while (cell_queue_entry_t *q = chan_cell_queue_pop(&chan->outgoing_queue)) {
        // The size has to be read before the entry and its cell are freed a few lines below.
        const size_t cell_size = channel_get_cell_queue_entry_size(chan, q);
        mox_assert(channel_cell_totals_.cells_in_queues >= 1);
        --channel_cell_totals_.cells_in_queues;
        channel_cell_totals_.bytes_in_queues -= cell_size;
        ++channel_cell_totals_.cells_left_queues;
        channel_cell_totals_.bytes_left_queues += cell_size;
        chan->bytes_in_queue =
            chan->bytes_in_queue >= cell_size ? chan->bytes_in_queue - cell_size : 0;
        cell_queue_entry_free(q, 0);
    }
    // One check after the whole outgoing queue is gone, instead of one per cell. Incoming cells
    // are not part of these totals, so their queue can be emptied afterwards without bookkeeping.
    channel_assert_counter_consistency();
    while (cell_queue_entry_t *q = chan_cell_queue_pop(&chan->incoming_queue))
        cell_queue_entry_free(q, 0);
}

/* ---- Receiving ---- */

void channel_queue_cell(channel_t *chan, cell_t *cell)
{
    mox_assert(chan);
    mox_assert(cell);
    mox_assert(CHANNEL_IS_OPEN(chan));

    // Arrival is recorded here once, whether the cell is handled now or later;
    // channel_process_cells does not count it again.
    channel_timestamp_recv(chan);
    ++chan->n_cells_recved;
    chan->n_bytes_recved += get_cell_network_size(chan->wide_circ_ids);

    // The direct road is open only when nothing waits, or this cell would overtake earlier ones.
    // The handler sees the caller's own cell, which stays the caller's to release.
    if (!chan->incoming_queue.head && chan->cell_handler) {
        log_debug(LD_CHANNEL,
                  "Directly handling incoming cell_t %p for channel %p (global ID %" PRIu64 ")",
                  (void *)cell, (void *)chan, chan->global_identifier);
        chan->cell_handler(chan, cell);
        return;
    }
    auto *q = static_cast<cell_queue_entry_t *>(mox_malloc_zero(sizeof(cell_queue_entry_t)));
    q->type = CELL_QUEUE_FIXED;
    // The caller keeps its cell, so the queue needs a copy of its own, which channel_process_cells
    // frees after handling.
    q->u.fixed.cell = static_cast<cell_t *>(mox_memdup(cell, sizeof(cell_t)));
    log_debug(LD_CHANNEL, "Queueing incoming cell_t %p for channel %p (global ID %" PRIu64 ")",
              (void *)cell, (void *)chan, chan->global_identifier);
    chan_cell_queue_append(&chan->incoming_queue, q);
    // Either handler is reason enough to try: the head may be a variable cell that can be handled
    // now, even if this fixed cell then has to wait.
    if (chan->cell_handler || chan->var_cell_handler)
        channel_process_cells(chan);
}

// The counterpart of channel_queue_cell for variable cells, with the same rules on order and
// ownership. Both kinds share one queue, so a waiting fixed cell also holds back a variable one
// that arrives later.
void channel_queue_var_cell(channel_t *chan, var_cell_t *var_cell)
{
    mox_assert(chan);
    mox_assert(var_cell);
    mox_assert(CHANNEL_IS_OPEN(chan));

    channel_timestamp_recv(chan);
    ++chan->n_cells_recved;
    // Counts the real length, header plus payload, as variable cells have no common size.
    chan->n_bytes_recved += get_var_cell_header_size(chan->wide_circ_ids) + var_cell->payload_len;

    if (!chan->incoming_queue.head && chan->var_cell_handler) {
        log_debug(LD_CHANNEL,
                  "Directly handling incoming var_cell_t %p for channel %p (global ID %" PRIu64 ")",
                  (void *)var_cell, (void *)chan, chan->global_identifier);
        chan->var_cell_handler(chan, var_cell);
        return;
    }
    auto *q = static_cast<cell_queue_entry_t *>(mox_malloc_zero(sizeof(cell_queue_entry_t)));
    q->type = CELL_QUEUE_VAR;
    q->u.var.var_cell = var_cell_copy(var_cell);
    log_debug(LD_CHANNEL, "Queueing incoming var_cell_t %p for channel %p (global ID %" PRIu64 ")",
              (void *)var_cell, (void *)chan, chan->global_identifier);
    chan_cell_queue_append(&chan->incoming_queue, q);
    if (chan->cell_handler || chan->var_cell_handler)
        channel_process_cells(chan);
}

// Gives waiting cells to the handlers in order of arrival. It stops at the first cell whose kind
// has no handler and leaves it at the head, even if cells of the other kind behind it could be
// handled, because skipping it would change the order.
void channel_process_cells(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(chan->state == CHANNEL_STATE_OPEN || chan->state == CHANNEL_STATE_MAINT ||
               chan->state == CHANNEL_STATE_CLOSING);
    log_debug(LD_CHANNEL, "Processing as many incoming cells as we can for channel %p",
              (void *)chan);
    if (!chan->cell_handler && !chan->var_cell_handler)
        return;

    /* A handler may queue or process cells itself: the head is read again every time. */
    while (cell_queue_entry_t *q = chan->incoming_queue.head) {
        mox_assert(q->type == CELL_QUEUE_FIXED || q->type == CELL_QUEUE_VAR);
        if (q->type == CELL_QUEUE_FIXED) {
            if (!chan->cell_handler)
                break;
            (void)chan_cell_queue_pop(&chan->incoming_queue);
            // The entry is already off the queue when the handler runs, so a nested call to
            // channel_process_cells goes on with the next cell and does not deliver this one
            // twice.
            cell_t *cell = q->u.fixed.cell;
            mox_assert(cell);
            log_debug(LD_CHANNEL,
                      "Processing incoming cell_t %p for channel %p (global ID %" PRIu64 ")",
                      (void *)cell, (void *)chan, chan->global_identifier);
            chan->cell_handler(chan, cell);
            // The queue's copy is released once the handler returns, so a handler must neither
            // free the cell nor keep a pointer to it.
            mox_free(cell);
            mox_free_(q);
        } else {
            if (!chan->var_cell_handler)
                break;
            (void)chan_cell_queue_pop(&chan->incoming_queue);
            var_cell_t *var_cell = q->u.var.var_cell;
            mox_assert(var_cell);
            log_debug(LD_CHANNEL,
                      "Processing incoming var_cell_t %p for channel %p (global ID %" PRIu64 ")",
                      (void *)var_cell, (void *)chan, chan->global_identifier);
            chan->var_cell_handler(chan, var_cell);
            var_cell_free(var_cell);
            mox_free_(q);
        }
    }
}

// Replaces both handlers at once, so pass the present value for one that should stay; null removes
// it. Cells that waited for a handler may be delivered before this function returns.
void channel_set_cell_handlers(channel_t *chan, channel_cell_handler_fn_ptr cell_handler,
                               channel_var_cell_handler_fn_ptr var_cell_handler)
{
    mox_assert(chan);
    mox_assert(CHANNEL_CAN_HANDLE_CELLS(chan));

    log_debug(LD_CHANNEL, "Setting cell_handler callback for channel %p to %p", (void *)chan,
              reinterpret_cast<void *>(cell_handler));
    log_debug(LD_CHANNEL, "Setting var_cell_handler callback for channel %p to %p", (void *)chan,
              reinterpret_cast<void *>(var_cell_handler));
    // Waiting cells are tried again only if a non-null handler differs from the one in place.
    // Setting the same handler or removing one could not unblock the head of the queue.
    const bool try_again = (cell_handler && cell_handler != chan->cell_handler) ||
                           (var_cell_handler && var_cell_handler != chan->var_cell_handler);
    // Stored before processing starts, since channel_process_cells reads the handlers from the
    // channel.
    chan->cell_handler = cell_handler;
    chan->var_cell_handler = var_cell_handler;
    if (chan->incoming_queue.head && try_again)
        channel_process_cells(chan);
}

// Returns null in a state where cells cannot be handled, even if a handler is still stored, so
// null does not prove that none was set.
channel_cell_handler_fn_ptr channel_get_cell_handler(channel_t *chan)
{
    mox_assert(chan);
    return CHANNEL_CAN_HANDLE_CELLS(chan) ? chan->cell_handler : nullptr;
}

channel_var_cell_handler_fn_ptr channel_get_var_cell_handler(channel_t *chan)
{
    mox_assert(chan);
    return CHANNEL_CAN_HANDLE_CELLS(chan) ? chan->var_cell_handler : nullptr;
}

/* ---- Timestamps and counters ---- */

void channel_timestamp_created(channel_t *chan)
{
    chan->timestamp_created = time(nullptr);
}

void channel_timestamp_active(channel_t *chan)
{
    chan->timestamp_active = time(nullptr);
}

void channel_timestamp_client(channel_t *chan)
{
    chan->timestamp_client = time(nullptr);
}

// Receiving counts as activity. The clock is read once so that both fields hold the same second.
void channel_timestamp_recv(channel_t *chan)
{
    const time_t now = time(nullptr);
    chan->timestamp_active = now;
    chan->timestamp_recv = now;
}

// Called for each cell that a flush gets through to the transport; moves the activity time along
// with the transmit time.
void channel_timestamp_xmit(channel_t *chan)
{
    const time_t now = time(nullptr);
    chan->timestamp_active = now;
    chan->timestamp_xmit = now;
}

// Sets the transmit time as well, so timestamp_xmit can move when the queue is found empty, not
// just when a cell is sent.
void channel_timestamp_drained(channel_t *chan)
{
    const time_t now = time(nullptr);
    chan->timestamp_active = now;
    chan->timestamp_drained = now;
    chan->timestamp_xmit = now;
}

void channel_listener_timestamp_created(channel_listener_t *chan_l)
{
    chan_l->timestamp_created = time(nullptr);
}

void channel_listener_timestamp_active(channel_listener_t *chan_l)
{
    chan_l->timestamp_active = time(nullptr);
}

// Accepting a channel is also activity of the listener. Only the times change here; n_accepted is
// not touched.
void channel_listener_timestamp_accepted(channel_listener_t *chan_l)
{
    const time_t now = time(nullptr);
    chan_l->timestamp_active = now;
    chan_l->timestamp_accepted = now;
}

time_t channel_when_created(const channel_t *chan)
{
    return chan->timestamp_created;
}
time_t channel_when_last_active(const channel_t *chan)
{
    return chan->timestamp_active;
}
time_t channel_when_last_client(const channel_t *chan)
{
    return chan->timestamp_client;
}
time_t channel_when_last_drained(const channel_t *chan)
{
    return chan->timestamp_drained;
}
time_t channel_when_last_recv(const channel_t *chan)
{
    return chan->timestamp_recv;
}
time_t channel_when_last_xmit(const channel_t *chan)
{
    return chan->timestamp_xmit;
}
time_t channel_listener_when_created(const channel_listener_t *chan_l)
{
    return chan_l->timestamp_created;
}
time_t channel_listener_when_last_active(const channel_listener_t *chan_l)
{
    return chan_l->timestamp_active;
}
time_t channel_listener_when_last_accepted(const channel_listener_t *chan_l)
{
    return chan_l->timestamp_accepted;
}
uint64_t channel_count_recved(const channel_t *chan)
{
    return chan->n_cells_recved;
}
uint64_t channel_count_xmitted(const channel_t *chan)
{
    return chan->n_cells_xmitted;
}
uint64_t channel_listener_count_accepted(const channel_listener_t *chan_l)
{
    return chan_l->n_accepted;
}

/* ---- Descriptions ---- */

const char *channel_describe_transport(channel_t *chan)
{
    // The transport has to supply this callback, unlike dumpstats and get_remote_addr, which may
    // be null and are tested before use.
    mox_assert(chan);
    mox_assert(chan->describe_transport);
    return chan->describe_transport(chan);
}

const char *channel_listener_describe_transport(channel_listener_t *chan_l)
{
    mox_assert(chan_l);
    mox_assert(chan_l->describe_transport);
    return chan_l->describe_transport(chan_l);
}

const char *channel_get_canonical_remote_descr(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(chan->get_remote_descr);
    // The three remote-description getters share one transport callback and differ only in the
    // flag they pass. The text is returned as the transport gives it, so copy it before asking for
    // another.
    return chan->get_remote_descr(chan, 0);
}

const char *channel_get_actual_remote_descr(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(chan->get_remote_descr);
    return chan->get_remote_descr(chan, 1);
}

const char *channel_get_actual_remote_address(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(chan->get_remote_descr);
    return chan->get_remote_descr(chan, 3);
}

// Non-zero means the transport filled in addr_out. Without a get_remote_addr callback the result
// is 0 and addr_out is left as it was, so read it only after a non-zero return.
int channel_get_addr_if_possible(channel_t *chan, mox_addr_t *addr_out)
{
    mox_assert(chan);
    mox_assert(addr_out);
    if (chan->get_remote_addr)
        return chan->get_remote_addr(chan, addr_out);
    return 0;
}

void channel_dump_transport_statistics(channel_t *chan, int severity)
{
    mox_assert(chan);
    if (chan->dumpstats)
        chan->dumpstats(chan, severity);
}

void channel_listener_dump_transport_statistics(channel_listener_t *chan_l, int severity)
{
    mox_assert(chan_l);
    if (chan_l->dumpstats)
        chan_l->dumpstats(chan_l, severity);
}

/* ---- Statistics dumps ---- */

static uint64_t seconds_ago(time_t now, time_t when)
{
    // A time in the future, as after the clock was set back, gives 0 instead of wrapping to a huge
    // unsigned number. A timestamp of 0 gives the value of now itself.
    return now >= when ? (uint64_t)(now - when) : 0;
}

/* The averages of line 14: a count per second when it is at least 1, else the seconds between
 * two. */
static void log_rate(int severity, uint64_t id, const char *direction, uint64_t count,
                     double elapsed)
{
    // Without this, a zero count would lead to dividing by a zero rate below. The caller must also
    // pass an elapsed time above 0.
    if (!count)
        return;
    // 120 cells in 60 seconds are logged as 2.0 per second; 30 cells in 60 seconds give 0.5, which
    // is logged as 2.0 seconds between cells.
    const double per_sec = (double)count / elapsed;
    if (per_sec >= 1.0)
        log_fn(severity, LD_GENERAL, " * Channel %" PRIu64 " has averaged %f cells %s per second",
               id, per_sec, direction);
    else
        log_fn(severity, LD_GENERAL,
               " * Channel %" PRIu64 " has averaged %f seconds between %s cells", id, 1.0 / per_sec,
               direction);
}

// Logs one channel in full at the given severity. It changes none of the channel's counters or
// times, but it needs a transport with describe_transport and get_remote_descr set, as the getters
// assert both.
void channel_dump_statistics(channel_t *chan, int severity)
{
    mox_assert(chan);
    // Read once, so that the ages in this dump are measured from the same moment.
    const time_t now = time(nullptr);
    const uint64_t id = chan->global_identifier;

    log_fn(severity, LD_GENERAL,
           "Channel %" PRIu64 " (at %p) with transport %s is in state %s (%d)", id, (void *)chan,
           channel_describe_transport(chan), channel_state_to_string(chan->state), chan->state);
    log_fn(severity, LD_GENERAL,
           " * Channel %" PRIu64 " was created at %" PRIu64 " (%" PRIu64
           " seconds ago) and last active at %" PRIu64 " (%" PRIu64 " seconds ago)",
           id, (uint64_t)chan->timestamp_created, seconds_ago(now, chan->timestamp_created),
           (uint64_t)chan->timestamp_active, seconds_ago(now, chan->timestamp_active));

    const bool have_digest = !mox_digest_is_zero(chan->identity_digest);
    if (have_digest) {
        // Two hex digits per digest byte, plus the closing NUL.
        char hex[HEX_DIGEST_LEN + 1];
        base16_encode(hex, sizeof(hex), chan->identity_digest, DIGEST_LEN);
        if (chan->nickname)
            log_fn(severity, LD_GENERAL,
                   " * Channel %" PRIu64
                   " says it is connected to an OR with digest %s and nickname %s",
                   id, hex, chan->nickname);
        else
            log_fn(severity, LD_GENERAL,
                   " * Channel %" PRIu64
                   " says it is connected to an OR with digest %s and no known nickname",
                   id, hex);
    } else if (chan->nickname) {
        log_fn(severity, LD_GENERAL,
               " * Channel %" PRIu64 " does not know the digest of the OR it is connected to, but "
               "reports its nickname is %s",
               id, chan->nickname);
    } else {
        log_fn(severity, LD_GENERAL,
               " * Channel %" PRIu64
               " does not know the digest or the nickname of the OR it is connected to",
               id);
    }

    mox_addr_t remote_addr;
    // Both descriptions are copied before use, so the second call cannot spoil the first if the
    // transport builds them in one buffer. The copies are freed after either branch.
    char *actual = mox_strdup(channel_get_actual_remote_descr(chan));
    char *canonical = mox_strdup(channel_get_canonical_remote_descr(chan));
    if (channel_get_addr_if_possible(chan, &remote_addr)) {
        char *addr_str = mox_strdup(fmt_addr(&remote_addr));
        log_fn(severity, LD_GENERAL,
               " * Channel %" PRIu64 " says its remote address is %s, and gives a canonical "
               "description of \"%s\" and an actual description of \"%s\"",
               id, safe_str(addr_str), safe_str(canonical), safe_str(actual));
        mox_free(addr_str);
    } else {
        log_fn(severity, LD_GENERAL,
               " * Channel %" PRIu64 " does not know its remote address, but gives a canonical "
               "description of \"%s\" and an actual description of \"%s\"",
               id, safe_str(canonical), safe_str(actual));
    }
    mox_free(actual);
    mox_free(canonical);

    log_fn(severity, LD_GENERAL, " * Channel %" PRIu64 " has these marks: %s %s %s %s %s %s", id,
           channel_is_bad_for_new_circs(chan) ? "bad_for_new_circs" : "!bad_for_new_circs",
           channel_is_canonical(chan) ? "canonical" : "!canonical",
           channel_is_canonical_is_reliable(chan) ? "is_canonical_is_reliable"
                                                  : "!is_canonical_is_reliable",
           channel_is_client(chan) ? "client" : "!client",
           channel_is_local(chan) ? "local" : "!local",
           channel_is_incoming(chan) ? "incoming" : "outgoing");
    log_fn(severity, LD_GENERAL,
           " * Channel %" PRIu64 " has %d queued incoming cells and %d queued outgoing cells", id,
           chan_cell_queue_len(&chan->incoming_queue), chan_cell_queue_len(&chan->outgoing_queue));
    // A channel without a circuit mux is reported as having 0 of 0 circuits.
    log_fn(severity, LD_GENERAL, " * Channel %" PRIu64 " has %d active circuits out of %d in total",
           id, chan->cmux ? (int)circuitmux_num_active_circuits(chan->cmux) : 0,
           chan->cmux ? (int)circuitmux_num_circuits(chan->cmux) : 0);
    log_fn(severity, LD_GENERAL,
           " * Channel %" PRIu64 " was last used by a client at %" PRIu64 " (%" PRIu64
           " seconds ago)",
           id, (uint64_t)chan->timestamp_client, seconds_ago(now, chan->timestamp_client));
    log_fn(severity, LD_GENERAL,
           " * Channel %" PRIu64 " was last drained at %" PRIu64 " (%" PRIu64 " seconds ago)", id,
           (uint64_t)chan->timestamp_drained, seconds_ago(now, chan->timestamp_drained));
    log_fn(severity, LD_GENERAL,
           " * Channel %" PRIu64 " last received a cell at %" PRIu64 " (%" PRIu64 " seconds ago)",
           id, (uint64_t)chan->timestamp_recv, seconds_ago(now, chan->timestamp_recv));
    log_fn(severity, LD_GENERAL,
           " * Channel %" PRIu64 " last transmitted a cell at %" PRIu64 " (%" PRIu64
           " seconds ago)",
           id, (uint64_t)chan->timestamp_xmit, seconds_ago(now, chan->timestamp_xmit));
    log_fn(severity, LD_GENERAL,
           " * Channel %" PRIu64 " has received %" PRIu64 " bytes in %" PRIu64
           " cells and transmitted %" PRIu64 " bytes in %" PRIu64 " cells",
           id, chan->n_bytes_recved, chan->n_cells_recved, chan->n_bytes_xmitted,
           chan->n_cells_xmitted);

    // Strictly earlier than now, so elapsed is at least one second and the divisions are sound. A
    // channel created within this second, or in the future by a changed clock, gets no averages.
    if (chan->timestamp_created > 0 && chan->timestamp_created < now) {
        const double elapsed = (double)(now - chan->timestamp_created);
        if (chan->n_bytes_recved)
            log_fn(severity, LD_GENERAL,
                   " * Channel %" PRIu64 " has averaged %f bytes received per second", id,
                   (double)chan->n_bytes_recved / elapsed);
        log_rate(severity, id, "received", chan->n_cells_recved, elapsed);
        if (chan->n_bytes_xmitted)
            log_fn(severity, LD_GENERAL,
                   " * Channel %" PRIu64 " has averaged %f bytes transmitted per second", id,
                   (double)chan->n_bytes_xmitted / elapsed);
        log_rate(severity, id, "transmitted", chan->n_cells_xmitted, elapsed);
    }

    channel_dump_transport_statistics(chan, severity);
}

// Logs the layer-wide totals and then each channel in turn. With no channels it logs one line and
// leaves the totals out, even if earlier channels made them non-zero.
void channel_dumpstats(int severity)
{
    smartlist_t *all = channel_get_all_channels_for_testing();
    smartlist_t *active = channel_get_active_channels_for_testing();
    smartlist_t *finished = channel_get_finished_channels_for_testing();
    if (!all || smartlist_len(all) == 0) {
        log_fn(severity, LD_GENERAL, "No channels to dump");
        return;
    }
    // One snapshot serves both lines below, so their figures agree with each other.
    const channel_global_counters_t t = channel_read_totals();
    log_fn(severity, LD_GENERAL,
           "Channels have queued %" PRIu64 " bytes in %" PRIu64 " cells, and handed %" PRIu64
           " bytes in %" PRIu64 " cells to the lower layer.",
           t.bytes_queued, t.cells_queued, t.bytes_passed_to_lower_layer,
           t.cells_passed_to_lower_layer);
    log_fn(severity, LD_GENERAL,
           "There are currently %" PRIu64 " bytes in %" PRIu64 " cells in channel queues.",
           t.bytes_in_queues, t.cells_in_queues);
    log_fn(severity, LD_GENERAL, "Dumping statistics about %d channels:", smartlist_len(all));
    // A list that does not exist yet counts as empty here.
    log_fn(severity, LD_GENERAL, "%d are active, and %d are done and waiting for cleanup",
           active ? smartlist_len(active) : 0, finished ? smartlist_len(finished) : 0);
    SMARTLIST_FOREACH(all, channel_t *, chan, channel_dump_statistics(chan, severity));
    log_fn(severity, LD_GENERAL, "Done spamming about channels now");
}

// The listener's version of the channel dump. It has no cell figures, as a listener accepts
// channels and carries no cells of its own.
void channel_listener_dump_statistics(channel_listener_t *chan_l, int severity)
{
    mox_assert(chan_l);
    const time_t now = time(nullptr);
    const uint64_t id = chan_l->global_identifier;
    log_fn(severity, LD_GENERAL,
           "Channel listener %" PRIu64 " (at %p) with transport %s is in state %s (%d)", id,
           (void *)chan_l, channel_listener_describe_transport(chan_l),
           channel_listener_state_to_string(chan_l->state), chan_l->state);
    log_fn(severity, LD_GENERAL,
           " * Channel listener %" PRIu64 " was created at %" PRIu64 " (%" PRIu64
           " seconds ago) and last active at %" PRIu64 " (%" PRIu64 " seconds ago)",
           id, (uint64_t)chan_l->timestamp_created, seconds_ago(now, chan_l->timestamp_created),
           (uint64_t)chan_l->timestamp_active, seconds_ago(now, chan_l->timestamp_active));
    log_fn(severity, LD_GENERAL,
           " * Channel listener %" PRIu64 " last accepted an incoming channel at %" PRIu64
           " (%" PRIu64 " seconds ago) and has accepted %" PRIu64 " channels in total",
           id, (uint64_t)chan_l->timestamp_accepted, seconds_ago(now, chan_l->timestamp_accepted),
           chan_l->n_accepted);
    // A creation time before now keeps the divisor at one second or more, and the test on
    // n_accepted keeps the rate above 0 so that it can be inverted. With 6 channels in 3600
    // seconds the line reads 600 seconds between channels.
    if (chan_l->timestamp_created > 0 && chan_l->timestamp_created < now && chan_l->n_accepted) {
        const double per_sec =
            (double)chan_l->n_accepted / (double)(now - chan_l->timestamp_created);
        if (per_sec >= 1.0)
            log_fn(severity, LD_GENERAL,
                   " * Channel listener %" PRIu64 " has averaged %f incoming channels per second",
                   id, per_sec);
        else
            log_fn(severity, LD_GENERAL,
                   " * Channel listener %" PRIu64
                   " has averaged %f seconds between incoming channels",
                   id, 1.0 / per_sec);
    }
    channel_listener_dump_transport_statistics(chan_l, severity);
}

// Logs the counts of listeners and then each one, or a single line when there are none.
void channel_listener_dumpstats(int severity)
{
    smartlist_t *all = channel_get_all_listeners_for_testing();
    if (!all || smartlist_len(all) == 0) {
        log_fn(severity, LD_GENERAL, "No channel listeners to dump");
        return;
    }
    // Finished listeners are counted by walking the list and the active ones follow by
    // subtraction: 5 listeners with 2 finished are logged as 3 active and 2 done.
    int n_finished = 0;
    SMARTLIST_FOREACH(all, channel_listener_t *, l, {
        if (CHANNEL_LISTENER_FINISHED(l))
            ++n_finished;
    });
    log_fn(severity, LD_GENERAL,
           "Dumping statistics about %d channel listeners:", smartlist_len(all));
    log_fn(severity, LD_GENERAL, "%d are active and %d are done and waiting for cleanup",
           smartlist_len(all) - n_finished, n_finished);
    SMARTLIST_FOREACH(all, channel_listener_t *, l, channel_listener_dump_statistics(l, severity));
    log_fn(severity, LD_GENERAL, "Done spamming about channel listeners now");
}
