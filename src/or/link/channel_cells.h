/* Moving cells through a channel. Outgoing cells go to the transport at once when the channel is
 * open and nothing waits, else into the channel's outgoing queue; the scheduler asks channels to
 * flush, first from that queue and then from their circuits through the multiplexer. Incoming
 * cells go to the handlers the cell dispatcher installed, or wait in the incoming queue. Also the
 * traffic counters, the estimate of bytes queued for transmission, the timestamps, DESTROY
 * cells and the texts that describe a channel. Main thread only.
 *
 * What the generic layer expects of a transport's write operations: write_cell and
 * write_var_cell copy the cell and never keep it (the channel layer frees it afterwards);
 * write_packed_cell takes the packed cell when it returns non-zero and frees it with
 * packed_cell_free. Each returns 0 when it cannot take the cell now. */
#ifndef MOX_OR_LINK_CHANNEL_CELLS_H
#define MOX_OR_LINK_CHANNEL_CELLS_H

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/util.h"
#include "or/link/cell.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"

struct cell_t;
struct packed_cell_t;
struct var_cell_t;

/* ---- Sending ---- */

/* Give one cell to the channel, which takes ownership (a fixed cell must come from
 * mox_malloc). */
void channel_write_cell(channel_t *chan, cell_t *cell);
void channel_write_packed_cell(channel_t *chan, packed_cell_t *packed_cell);
void channel_write_var_cell(channel_t *chan, var_cell_t *var_cell);
/* channel_write_packed_cell for one of a run of cells written one after another: the caller
 * read the clock once for the run (now) and calls channel_update_xmit_queue_size once after it,
 * instead of each cell doing both. Below, inline. */
inline void channel_write_packed_cell_in_run(channel_t *chan, packed_cell_t *packed_cell,
                                             time_t now);
/* Flushes the outgoing queue and then cells from the circuits; the number flushed. A negative
 * num_cells means no limit. */
int channel_flush_some_cells(channel_t *chan, int num_cells);
/* Cells taken from the outgoing queue (negative num_cells: no limit). */
int channel_flush_some_cells_from_outgoing_queue(channel_t *chan, int num_cells);
int channel_flush_cells(channel_t *chan);
/* 1 when the incoming queue holds an entry or the multiplexer holds cells. */
int channel_more_to_flush(channel_t *chan);
/* How many cells the channel can take now; 0 unless OPEN. */
int channel_num_cells_writeable(channel_t *chan);
/* 1 when the outgoing queue or the transport still holds something to write. */
int channel_has_queued_writes(channel_t *chan);
/* Recomputes the channel's estimate of bytes queued for transmission. Below, inline. */
inline void channel_update_xmit_queue_size(channel_t *chan);
uint64_t channel_get_global_queue_estimate(void);
/* Queues a DESTROY for circ_id with reason on the channel's multiplexer. 0, or -1 (logged as a
 * bug) for circuit id 0 or a condemned channel or one without a multiplexer. */
MOX_MUST_CHECK int channel_send_destroy(circid_t circ_id, channel_t *chan, int reason);
/* 1 with *circid_out set when the packed cell is a DESTROY, else 0. Below, inline. */
inline int packed_cell_is_destroy(const channel_t *chan, const packed_cell_t *packed_cell,
                                  circid_t *circid_out);
/* The transport's output buffer was flushed. */
void channel_notify_flushed(channel_t *chan);

/* ---- Receiving ---- */

/* The transport hands over a received cell, which stays the caller's. The channel must be OPEN. */
void channel_queue_cell(channel_t *chan, cell_t *cell);
void channel_queue_var_cell(channel_t *chan, var_cell_t *var_cell);
/* Hands queued incoming cells to the handlers. */
void channel_process_cells(channel_t *chan);
/* Installs the handlers (null clears); the channel must be OPENING, OPEN or MAINT. */
void channel_set_cell_handlers(channel_t *chan, channel_cell_handler_fn_ptr cell_handler,
                               channel_var_cell_handler_fn_ptr var_cell_handler);
/* The handler while the channel can handle cells, else null. */
channel_cell_handler_fn_ptr channel_get_cell_handler(channel_t *chan);
channel_var_cell_handler_fn_ptr channel_get_var_cell_handler(channel_t *chan);

/* ---- Queue entries ---- */

/* Frees the entry and, unless handed_off, its cell. */
void cell_queue_entry_free(cell_queue_entry_t *q, int handed_off);
/* Bytes the entry counts for on this channel. */
size_t channel_get_cell_queue_entry_size(const channel_t *chan, const cell_queue_entry_t *q);

/* ---- Timestamps and counters (from the system clock) ---- */

void channel_timestamp_created(channel_t *chan);
void channel_timestamp_active(channel_t *chan);
void channel_timestamp_client(channel_t *chan);
void channel_timestamp_recv(channel_t *chan);
void channel_timestamp_xmit(channel_t *chan);
void channel_timestamp_drained(channel_t *chan);
void channel_listener_timestamp_created(channel_listener_t *chan_l);
void channel_listener_timestamp_active(channel_listener_t *chan_l);
void channel_listener_timestamp_accepted(channel_listener_t *chan_l);
time_t channel_when_created(const channel_t *chan);
time_t channel_when_last_active(const channel_t *chan);
time_t channel_when_last_client(const channel_t *chan);
time_t channel_when_last_drained(const channel_t *chan);
time_t channel_when_last_recv(const channel_t *chan);
time_t channel_when_last_xmit(const channel_t *chan);
time_t channel_listener_when_created(const channel_listener_t *chan_l);
time_t channel_listener_when_last_active(const channel_listener_t *chan_l);
time_t channel_listener_when_last_accepted(const channel_listener_t *chan_l);
uint64_t channel_count_recved(const channel_t *chan);
uint64_t channel_count_xmitted(const channel_t *chan);
uint64_t channel_listener_count_accepted(const channel_listener_t *chan_l);

/* ---- Descriptions (static texts of the transport, overwritten by its next call) ---- */

const char *channel_describe_transport(channel_t *chan);
const char *channel_listener_describe_transport(channel_listener_t *chan_l);
const char *channel_get_canonical_remote_descr(channel_t *chan);
const char *channel_get_actual_remote_descr(channel_t *chan);
const char *channel_get_actual_remote_address(channel_t *chan);
/* The transport's answer (non-zero when it filled addr_out), else 0. */
int channel_get_addr_if_possible(channel_t *chan, mox_addr_t *addr_out);
void channel_dump_transport_statistics(channel_t *chan, int severity);
void channel_listener_dump_transport_statistics(channel_listener_t *chan_l, int severity);

/* ---- Statistics dumps ---- */

void channel_dumpstats(int severity);
void channel_dump_statistics(channel_t *chan, int severity);
void channel_listener_dumpstats(int severity);
void channel_listener_dump_statistics(channel_listener_t *chan_l, int severity);

/* ---- For the channel lifecycle (channel.cpp) ---- */

/* The global estimate grows or shrinks (not below 0) as a channel enters or leaves OPEN and
 * MAINT. */
void channel_global_queue_estimate_add_(uint64_t n);
void channel_global_queue_estimate_sub_(uint64_t n);
/* Frees every entry of both queues with its cell; outgoing ones count as passed to the lower
 * layer, so the global counters keep their invariants. */
void channel_drop_queued_cells_(channel_t *chan);

/* ---- The road of every circuit cell, inline ---- */

/* channel_update_xmit_queue_size once the transport answered queued (with the bytes waiting in
 * the outgoing queue) and either an overhead factor applies or the estimate moves. */
void channel_update_xmit_queue_size_to_(channel_t *chan, uint64_t queued);

/* The common call finds no overhead factor and nothing changed, and returns at once. */
inline void channel_update_xmit_queue_size(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(chan->num_bytes_queued);
    const uint64_t queued = (uint64_t)chan->num_bytes_queued(chan) + chan->bytes_in_queue;
    if (chan->get_overhead_estimate || queued != chan->bytes_queued_for_xmit)
        channel_update_xmit_queue_size_to_(chan, queued);
}

/* The layer's counts of cells and bytes, kept by the channel layer alone: visible so that a cell
 * the transport takes at once is counted inline. Such a cell is counted once, as written at once;
 * one that waits is counted when it enters an outgoing queue and again when it leaves. The totals
 * callers read (every cell ever given to channel_write_cell_queue_entry, those now in queues,
 * those passed to the lower layer) are these added up: channel_cells.cpp reads them so. queued =
 * in queues + passed, always. */
struct channel_cell_totals_t {
    uint64_t cells_written_at_once, bytes_written_at_once;
    uint64_t cells_entered_queues, bytes_entered_queues;
    uint64_t cells_in_queues, bytes_in_queues;
    uint64_t cells_left_queues, bytes_left_queues;
};
extern channel_cell_totals_t channel_cell_totals_;
/* Fatal unless queued = in queues + passed to the lower layer, for cells and for bytes. */
void channel_assert_counter_consistency(void);

/* channel_write_packed_cell_in_run for any cell and channel state. */
void channel_write_packed_cell_in_run_(channel_t *chan, packed_cell_t *packed_cell, time_t now);
/* A packed cell of cell_bytes that the transport refused waits in the outgoing queue, in order
 * behind the others, and the channel flushes what it can take. Takes ownership. */
void channel_queue_packed_cell_for_later_(channel_t *chan, packed_cell_t *packed_cell,
                                          size_t cell_bytes);

/* get_cell_network_size(chan->wide_circ_ids), reckoned from the one-bit width rather than
 * chosen between two sizes. */
inline size_t channel_cell_network_size(const channel_t *chan)
{
    return get_cell_network_size(0) + 2 * (size_t)chan->wide_circ_ids;
}
static_assert(get_cell_network_size(0) + 2 == get_cell_network_size(1));

/* The counts of a cell of cell_bytes that the transport took at once, at now. */
inline __attribute__((always_inline)) void
channel_count_direct_write_(channel_t *chan, size_t cell_bytes, time_t now)
{
    chan->timestamp_active = chan->timestamp_drained = chan->timestamp_xmit = now;
    ++chan->n_cells_xmitted;
    chan->n_bytes_xmitted += cell_bytes;
    ++channel_cell_totals_.cells_written_at_once;
    channel_cell_totals_.bytes_written_at_once += cell_bytes;
#ifndef NDEBUG
    /* The sweep after every cell is for debug builds: on a release relay it is a cost per cell
     * that only a bookkeeping bug could make useful. */
    channel_assert_counter_consistency();
#endif
}

inline int packed_cell_is_destroy(const channel_t *chan, const packed_cell_t *packed_cell,
                                  circid_t *circid_out)
{
    if (chan->wide_circ_ids) {
        if (packed_cell->body[4] == CELL_DESTROY) {
            uint32_t id;
            memcpy(&id, packed_cell->body, 4);
            *circid_out = ntohl(id);
            return 1;
        }
    } else {
        if (packed_cell->body[2] == CELL_DESTROY) {
            uint16_t id;
            memcpy(&id, packed_cell->body, 2);
            *circid_out = ntohs(id);
            return 1;
        }
    }
    return 0;
}

/* An open channel with nothing waiting hands a cell that is no DESTROY (whose id the channel
 * must note) straight to its transport; every other case takes the general call. */
inline __attribute__((always_inline)) void
channel_write_packed_cell_in_run(channel_t *chan, packed_cell_t *packed_cell, time_t now)
{
    mox_assert(chan);
    mox_assert(packed_cell);
    circid_t destroyed_id;
    if (chan->outgoing_queue.head || !CHANNEL_IS_OPEN(chan) ||
        packed_cell_is_destroy(chan, packed_cell, &destroyed_id)) {
        channel_write_packed_cell_in_run_(chan, packed_cell, now);
        return;
    }
    mox_assert(chan->write_packed_cell);
    /* The width is read again after the write (an open channel's never changes), so that it need
     * not be kept across the call. */
    if (chan->write_packed_cell(chan, packed_cell) > 0)
        channel_count_direct_write_(chan, channel_cell_network_size(chan), now);
    else
        channel_queue_packed_cell_for_later_(chan, packed_cell, channel_cell_network_size(chan));
}

#ifdef CHANNEL_CELLS_PRIVATE
struct channel_global_counters_t {
    uint64_t cells_queued, bytes_queued;
    uint64_t cells_in_queues, bytes_in_queues;
    uint64_t cells_passed_to_lower_layer, bytes_passed_to_lower_layer;
    uint64_t estimated_total_queue_size;
};
void channel_get_global_counters_for_testing(channel_global_counters_t *out);
/* Entries in a channel queue. */
int chan_cell_queue_len(const chan_cell_queue_t *queue);
#endif

#endif
