#define CELL_QUEUE_PRIVATE
#include "or/link/cell_queue.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

#include "common/compat_libevent.h"
#include "common/compress.h"
#include "common/log.h"
#include "common/queued_mem.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/circuit_oom.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_events.h"
#include "or/link/cell.h"
#include "or/link/cell_queue_st.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/channel_cells.h"
#include "or/link/circuitmux.h"
#include "or/link/scheduler.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/history/geoip.h"
#include "or/stream/edge_connection_st.h"

/* Packed cells alive anywhere. */
static size_t total_cells_allocated = 0;
/* The last time the memory check found the total at or above the low threshold; 0 for never. */
static time_t last_time_under_memory_pressure = 0;

/* Freed packed cells waiting for reuse, linked through next. */
static constexpr int PACKED_CELL_FREELIST_MAX_LEN =
    (int)(PACKED_CELL_FREELIST_MAX_BYTES / sizeof(packed_cell_t));
static packed_cell_t *packed_cell_freelist = nullptr;
static int packed_cell_freelist_n = 0;

/* The cached time changes once per loop turn; its conversion need not be redone for every cell
 * queued in between: the last time converted after 1970 and its milliseconds. Otherwise the
 * pair is {-1, 0} and 0, which is what a cache holding {-1, 0} converts to (a time before 1970
 * reads as 0), so that a cache equal to the time kept always converts to the milliseconds
 * kept; an empty cache (0 seconds), which would be filled, never equals it. */
static struct timeval cell_queue_stamp_tv = {-1, 0};
static uint32_t cell_queue_stamp_msec = 0;

/* cell_queue_now_msec when the cache may be empty, before 1970, or not yet converted. */
[[gnu::noinline]] static uint32_t cell_queue_now_msec_convert(void)
{
    struct timeval now;
    mox_gettimeofday_cached_monotonic(&now);
    if (now.tv_sec <= 0) {
        cell_queue_stamp_tv = {-1, 0};
        cell_queue_stamp_msec = 0;
        return (uint32_t)tv_to_msec(&now);
    }
    if (now.tv_sec != cell_queue_stamp_tv.tv_sec || now.tv_usec != cell_queue_stamp_tv.tv_usec) {
        cell_queue_stamp_tv = now;
        cell_queue_stamp_msec = (uint32_t)tv_to_msec(&now);
    }
    return cell_queue_stamp_msec;
}

/* Whether cell_queue_stamp_msec is the cached monotonic time's: a cache holding a time after
 * 1970 is what the monotonic reading gives unchanged, and one holding {-1, 0} reads as 0. */
static inline bool cell_queue_stamp_is_current(void)
{
    return mox_cached_time_hires_.tv_sec == cell_queue_stamp_tv.tv_sec &&
           mox_cached_time_hires_.tv_usec == cell_queue_stamp_tv.tv_usec;
}

/* The low 32 bits of the cached monotonic milliseconds. */
static inline uint32_t cell_queue_now_msec(void)
{
    if (cell_queue_stamp_is_current())
        return cell_queue_stamp_msec;
    return cell_queue_now_msec_convert();
}

/* ---- Packed cells ---- */

/* packed_cell_new, folded into the queueing of every cell, which sets next and inserted_time
 * itself: a reused cell keeps its old ones until then. */
static inline __attribute__((always_inline)) packed_cell_t *packed_cell_take(void)
{
    packed_cell_t *cell;
    if (packed_cell_freelist) {
        cell = packed_cell_freelist;
        packed_cell_freelist = cell->next;
        --packed_cell_freelist_n;
    } else {
        char *block = static_cast<char *>(mox_malloc_zero(PACKED_CELL_BLOCK_ALLOC));
        cell = reinterpret_cast<packed_cell_t *>(block + BUF_ADOPT_HEADROOM);
    }
    ++total_cells_allocated;
    queued_mem_add(PACKED_CELL_MEM_COST);
    return cell;
}

packed_cell_t *packed_cell_new(void)
{
    packed_cell_t *cell = packed_cell_take();
    cell->next = nullptr;
    cell->inserted_time = 0;
    return cell;
}

/* Puts cell, counted nowhere any more, on the free-list, which has room. Only its next changes,
 * so its body can still be read until the next cell is taken. */
static inline void packed_cell_push_free(packed_cell_t *cell)
{
    cell->next = packed_cell_freelist;
    packed_cell_freelist = cell;
    ++packed_cell_freelist_n;
}

/* Back to the free-list when it has room; cell is counted nowhere any more. */
static inline void packed_cell_recycle(packed_cell_t *cell)
{
    if (packed_cell_freelist_n < PACKED_CELL_FREELIST_MAX_LEN) {
        packed_cell_push_free(cell);
        return;
    }
    mox_free_(packed_cell_block(cell));
}

/* Stops counting cell as a live packed cell. */
static inline void packed_cell_uncount(void)
{
    /* The count is lowered and then checked for having been 0, which one subtraction tells. */
    size_t left;
    const bool was_zero = __builtin_sub_overflow(total_cells_allocated, 1, &left);
    mox_assert(!was_zero);
    total_cells_allocated = left;
    queued_mem_sub(PACKED_CELL_MEM_COST);
}

void packed_cell_free_(packed_cell_t *cell)
{
    if (!cell)
        return;
    packed_cell_uncount();
    packed_cell_recycle(cell);
}

void packed_cell_block_release(void *block)
{
    packed_cell_recycle(
        reinterpret_cast<packed_cell_t *>(static_cast<char *>(block) + BUF_ADOPT_HEADROOM));
}

void packed_cell_finish_append(packed_cell_t *cell, bool adopted)
{
    if (adopted)
        packed_cell_uncount();
    else
        packed_cell_free_(cell);
}

/* packed_cell_write_to_buf's copy into the tail's room claimed at dst when the free-list is
 * full: the block is freed only once its bytes are copied. */
[[gnu::noinline]] static int packed_cell_copy_then_free(char *dst, packed_cell_t *cell, size_t len,
                                                        int newlen)
{
    memcpy(dst, cell->body, len);
    mox_free_(packed_cell_block(cell));
    return newlen;
}

/* packed_cell_write_to_buf's copy behind data that the tail's room cannot take whole. The cell
 * goes back to the free-list first when that has room, as on the straight line, so that the
 * write can be the last call; a block to be freed is freed once its bytes are copied. */
[[gnu::noinline]] static int packed_cell_write_general(packed_cell_t *cell, size_t len, buf_t *buf)
{
    if (packed_cell_freelist_n < PACKED_CELL_FREELIST_MAX_LEN) {
        packed_cell_push_free(cell);
        return write_to_buf_general(cell->body, len, buf);
    }
    const int r = write_to_buf_general(cell->body, len, buf);
    mox_free_(packed_cell_block(cell));
    return r;
}

int packed_cell_write_to_buf(packed_cell_t *cell, size_t len, buf_t *buf)
{
    /* Adopted or copied (or refused), the cell stops being one: it is uncounted first. The two
     * common cases need no call but the copy: a cell behind the last one in the tail's room goes
     * back to the free-list before its body is copied, which a push leaves as it is, so that only
     * the new length stays live across the copy; an empty buffer takes the block. A buffer holding
     * data gets a copy through the general write, and an empty one that cannot take the block at
     * once (its first block, a stamp to convert, a length it cannot take) goes through
     * buf_append_block, which gives the block back itself. */
    packed_cell_uncount();
    void *block = packed_cell_block(cell);
    if (!buf_has_chunks(buf)) {
        if (__builtin_expect(
                buf_adopt_block_at_once(buf, block, PACKED_CELL_BLOCK_ALLOC, cell->body, len), 1))
            return (int)len;
        return buf_append_block(buf, block, PACKED_CELL_BLOCK_ALLOC, cell->body, len,
                                packed_cell_block_release);
    }
    char *dst;
    int newlen;
    if (!buf_claim_tail_room(buf, len, &dst, &newlen))
        return packed_cell_write_general(cell, len, buf);
    if (__builtin_expect(packed_cell_freelist_n >= PACKED_CELL_FREELIST_MAX_LEN, 0))
        return packed_cell_copy_then_free(dst, cell, len, newlen);
    packed_cell_push_free(cell);
    memcpy(dst, cell->body, len);
    return newlen;
}

void packed_cell_freelist_clear(void)
{
    while (packed_cell_freelist) {
        packed_cell_t *next = packed_cell_freelist->next;
        mox_free_(packed_cell_block(packed_cell_freelist));
        packed_cell_freelist = next;
    }
    packed_cell_freelist_n = 0;
}

int packed_cell_freelist_len(void)
{
    return packed_cell_freelist_n;
}

size_t packed_cell_freelist_allocation(void)
{
    return (size_t)packed_cell_freelist_n * sizeof(packed_cell_t);
}

size_t packed_cells_allocated(void)
{
    return total_cells_allocated;
}

size_t packed_cell_mem_cost(void)
{
    return PACKED_CELL_MEM_COST;
}

circid_t packed_cell_get_circid(const packed_cell_t *cell, int wide_circ_ids)
{
    if (wide_circ_ids) {
        uint32_t id;
        memcpy(&id, cell->body, 4);
        return ntohl(id);
    }
    uint16_t id;
    memcpy(&id, cell->body, 2);
    return ntohs(id);
}

/* ---- Queues ---- */

void cell_queue_init(cell_queue_t *queue)
{
    queue->head = queue->tail = nullptr;
    queue->n = 0;
}

/* cell_queue_append, folded into its callers here. */
static inline __attribute__((always_inline)) void cell_queue_link(cell_queue_t *queue,
                                                                  packed_cell_t *cell)
{
    cell->next = nullptr;
    if (queue->tail)
        queue->tail->next = cell;
    else
        queue->head = cell;
    queue->tail = cell;
    ++queue->n;
}

void cell_queue_append(cell_queue_t *queue, packed_cell_t *cell)
{
    cell_queue_link(queue, cell);
}

/* A packed copy of cell at queue's tail, stamped with the time it was queued. */
static inline __attribute__((always_inline)) void
cell_queue_pack_onto(cell_queue_t *queue, const cell_t *cell, int wide_circ_ids)
{
    packed_cell_t *copy = packed_cell_take();
    cell_pack(copy, cell, wide_circ_ids);
    copy->inserted_time = cell_queue_now_msec();
    cell_queue_link(queue, copy);
}

void cell_queue_append_packed_copy(circuit_t *circ, cell_queue_t *queue, int exitward,
                                   const cell_t *cell, int wide_circ_ids, int use_stats)
{
    (void)circ;
    (void)exitward;
    (void)use_stats;
    cell_queue_pack_onto(queue, cell, wide_circ_ids);
}

packed_cell_t *cell_queue_pop(cell_queue_t *queue)
{
    packed_cell_t *cell = queue->head;
    if (!cell)
        return nullptr;
    queue->head = cell->next;
    if (!queue->head)
        queue->tail = nullptr;
    cell->next = nullptr;
    --queue->n;
    return cell;
}

void cell_queue_clear(cell_queue_t *queue)
{
    while (packed_cell_t *cell = cell_queue_pop(queue))
        packed_cell_free(cell);
    queue->n = 0;
}

/* ---- Memory ---- */

int have_been_under_memory_pressure(void)
{
    return last_time_under_memory_pressure != 0 &&
           last_time_under_memory_pressure + MEMORY_PRESSURE_INTERVAL >= approx_time();
}

time_t cell_queues_last_memory_pressure(void)
{
    return last_time_under_memory_pressure;
}

void cell_queues_set_last_memory_pressure(time_t when)
{
    last_time_under_memory_pressure = when;
}

/* ---- Circuit queues ---- */

/* The multiplexer hears n, the length of circ's queue on its side in direction: orcirc is circ
 * as an or circuit when the side is inward (else null) and side_chan the side's channel, both
 * read by the caller. file and lineno name the caller for the warning when circ is not
 * attached. */
static inline __attribute__((always_inline)) void
circuit_side_tell_cmux(circuit_t *circ, or_circuit_t *orcirc, channel_t *side_chan,
                       cell_direction_t direction, int n, const char *file, int lineno)
{
    mox_assert(side_chan);
    mox_assert(side_chan->cmux);
    circuitmux_t *cmux = side_chan->cmux;
    const circuitmux_t *side_mux = orcirc ? orcirc->p_mux : circ->n_mux;
    const circid_t side_id = orcirc ? orcirc->p_circ_id : circ->n_circ_id;
    chanid_circid_muxinfo_t *cached = orcirc ? orcirc->p_mux_entry : circ->n_mux_entry;
    if (circuitmux_cached_entry_serves(cmux, side_mux, cached, side_chan->global_identifier,
                                       side_id)) {
        /* A circuit with cells waiting that gets one more is already active: only the counts
         * move. One that starts waiting alone becomes the whole active list. */
        if (!circuitmux_entry_recount_active(cmux, cached, direction, (unsigned)n) &&
            !circuitmux_entry_activate_alone(cmux, circ, cached, direction, (unsigned)n))
            circuitmux_entry_update_num_cells(cmux, circ, cached, direction, (unsigned)n);
        return;
    }
    if (circuitmux_update_num_cells(cmux, circ, direction, (unsigned)n) < 0)
        log_warn(LD_BUG, "called on non-attachd circuit from %s:%d", file, lineno);
}

/* update_circuit_on_cmux_, folded into its callers here. */
static inline __attribute__((always_inline)) void
update_circuit_on_cmux_at(circuit_t *circ, cell_direction_t direction, const char *file, int lineno)
{
    mox_assert(circ);
    or_circuit_t *orcirc = direction == CELL_DIRECTION_OUT ? nullptr : TO_OR_CIRCUIT(circ);
    circuit_side_tell_cmux(circ, orcirc, orcirc ? orcirc->p_chan : circ->n_chan, direction,
                           orcirc ? orcirc->p_chan_cells.n : circ->n_chan_cells.n, file, lineno);
}

/* What follows a cell's queueing on circ's side in direction (orcirc as for
 * circuit_side_tell_cmux), toward chan, once the memory check has passed and the queue holds n
 * cells: the streams that feed a long queue stop, the multiplexer hears the new count and the
 * scheduler that the channel has cells. None of them reads the cell's stamp or bytes. */
static inline __attribute__((always_inline)) void
append_cell_after_queueing(circuit_t *circ, or_circuit_t *orcirc, channel_t *chan, int n,
                           int streams_blocked, cell_direction_t direction, streamid_t fromstream)
{
    if (streams_blocked && fromstream) {
        /* A stream that slipped through is stopped too. */
        (void)set_streams_blocked_on_circ(circ, chan, 1, fromstream);
    }
    if (!streams_blocked && n >= CELL_QUEUE_HIGHWATER_SIZE)
        (void)set_streams_blocked_on_circ(circ, chan, 1, 0);

    circuit_side_tell_cmux(circ, orcirc, orcirc ? orcirc->p_chan : circ->n_chan, direction, n,
                           __FILE__, __LINE__);
    if (n == 1)
        log_debug(LD_GENERAL, "Made a circuit active.");
    /* A channel the scheduler already has in hand (pending, or waiting to write) needs no word
     * for every cell that follows. */
    if (chan->scheduler_state == SCHED_CHAN_WAITING_FOR_CELLS ||
        chan->scheduler_state == SCHED_CHAN_IDLE)
        scheduler_channel_has_waiting_cells(chan);
}

/* append_cell_to_circuit_queue when the memory check, made once the cell is counted, may have
 * more to do than answer: the cell is packed and queued before the check, which may run the
 * out-of-memory handler and close circ. */
[[gnu::noinline]] static void append_cell_to_circuit_queue_checked(circuit_t *circ, channel_t *chan,
                                                                   const cell_t *cell,
                                                                   cell_direction_t direction,
                                                                   streamid_t fromstream)
{
    or_circuit_t *orcirc = direction == CELL_DIRECTION_OUT ? nullptr : TO_OR_CIRCUIT(circ);
    cell_queue_t *queue = orcirc ? &orcirc->p_chan_cells : &circ->n_chan_cells;
    const int streams_blocked =
        orcirc ? circ->streams_blocked_on_p_chan : circ->streams_blocked_on_n_chan;

    cell_queue_pack_onto(queue, cell, chan->wide_circ_ids);

    if (cell_queues_check_size() && circ->marked_for_close)
        return;
    append_cell_after_queueing(circ, orcirc, chan, queue->n, streams_blocked, direction,
                               fromstream);
}

/* For any state of the circuit, its streams, the scheduler, the free-list, the clock cache and
 * memory. */
[[gnu::noinline]] void append_cell_to_circuit_queue_general(circuit_t *circ, channel_t *chan,
                                                            const cell_t *cell,
                                                            cell_direction_t direction,
                                                            streamid_t fromstream)
{
    /* Nearly always the memory check of the cell about to be counted only answers that the total
     * stays below the low threshold: then it is made first, while little is live across its
     * calls. Nothing that follows the queueing reads the cell's stamp or bytes, so they are
     * written last and the copy can be the last call. */
    if (!cell_queues_check_size_passes_with(PACKED_CELL_MEM_COST)) {
        append_cell_to_circuit_queue_checked(circ, chan, cell, direction, fromstream);
        return;
    }

    or_circuit_t *orcirc = direction == CELL_DIRECTION_OUT ? nullptr : TO_OR_CIRCUIT(circ);
    cell_queue_t *queue = orcirc ? &orcirc->p_chan_cells : &circ->n_chan_cells;
    const int streams_blocked =
        orcirc ? circ->streams_blocked_on_p_chan : circ->streams_blocked_on_n_chan;
    packed_cell_t *copy = packed_cell_take();
    cell_queue_link(queue, copy);
    append_cell_after_queueing(circ, orcirc, chan, queue->n, streams_blocked, direction,
                               fromstream);
    copy->inserted_time = cell_queue_now_msec();
    cell_pack(copy, cell, chan->wide_circ_ids);
}

/* The rest of a straight queueing whose multiplexer step the inline steps could not take (or
 * could only with a call to the policy): copy is queued on circ's side in direction (orcirc as
 * for circuit_side_tell_cmux) and counted, no stream stands to be stopped by this cell, and
 * its stamp and bytes remain to be written. */
[[gnu::noinline]] static void append_cell_tell_cmux_then_pack(circuit_t *circ, or_circuit_t *orcirc,
                                                              channel_t *chan, const cell_t *cell,
                                                              cell_direction_t direction,
                                                              packed_cell_t *copy)
{
    const cell_queue_t *queue = orcirc ? &orcirc->p_chan_cells : &circ->n_chan_cells;
    const int streams_blocked =
        orcirc ? circ->streams_blocked_on_p_chan : circ->streams_blocked_on_n_chan;
    append_cell_after_queueing(circ, orcirc, chan, queue->n, streams_blocked, direction, 0);
    copy->inserted_time = cell_queue_now_msec();
    cell_pack(copy, cell, chan->wide_circ_ids);
}

/* The straight road of append_cell_to_circuit_queue in direction, on a side holding queued
 * cells (first: none), and short of the high-water mark, whose streams are not blocked, whose
 * scheduler has the channel in hand, with memory well below the threshold and the stamp
 * converted: what is left to look at is the multiplexer's cached entry and a cell to reuse.
 * The count moves inline when the circuit has cells waiting, and a first cell makes it the
 * whole active list under no policy; whatever else the multiplexer needs is left to
 * circuit_side_tell_cmux, which tries the same steps first. */
template <cell_direction_t direction, bool first>
static inline __attribute__((always_inline)) void
append_cell_straight(circuit_t *circ, or_circuit_t *orcirc, channel_t *chan, const cell_t *cell,
                     cell_queue_t *queue, unsigned queued)
{
    /* What circuit_side_tell_cmux looks at first, for the inline steps that need no call; a
     * side without a channel or multiplexer is left to its assertions. */
    channel_t *side_chan = orcirc ? orcirc->p_chan : circ->n_chan;
    circuitmux_t *cmux = side_chan ? side_chan->cmux : nullptr;
    chanid_circid_muxinfo_t *cached =
        cmux ? circuitmux_cached_side_entry(cmux, circ, side_chan->global_identifier, direction)
             : nullptr;
    if (!cached || !packed_cell_freelist) {
        append_cell_to_circuit_queue_general(circ, chan, cell, direction, 0);
        return;
    }

    packed_cell_t *copy = packed_cell_take();
    cell_queue_link(queue, copy);
    const unsigned n = queued + 1;
    /* A policy is told of a circuit that becomes active, which is a call. */
    if (first ? cmux->policy || !circuitmux_entry_activate_alone(cmux, circ, cached, direction, n)
              : !circuitmux_entry_recount_active(cmux, cached, direction, n)) {
        append_cell_tell_cmux_then_pack(circ, orcirc, chan, cell, direction, copy);
        return;
    }
    copy->inserted_time = cell_queue_stamp_msec;
    cell_pack(copy, cell, chan->wide_circ_ids);
}

/* append_cell_to_circuit_queue on a circuit not marked for close, in direction. The common case
 * (memory well below the threshold, a cell to reuse, a converted stamp, the multiplexer's entry
 * cached and its count moved inline, nothing to tell streams, the log or the scheduler) makes
 * no call but the copy: everything that would call is looked at before anything changes, and
 * any of it sends the cell down the general road, which looks again. The direction is a
 * constant, so that the side's fields are found from circ alone. */
template <cell_direction_t direction>
static inline __attribute__((always_inline)) void
append_cell_to_circuit_side(circuit_t *circ, channel_t *chan, const cell_t *cell,
                            streamid_t fromstream)
{
    constexpr bool inward = direction == CELL_DIRECTION_IN;
    or_circuit_t *orcirc = inward ? TO_OR_CIRCUIT(circ) : nullptr;
    /* The general road reads fromstream only when the side's streams are blocked: past this
     * test it is told 0, which it then reads as it would read fromstream, so that fromstream
     * need not be kept. */
    if (inward ? circ->streams_blocked_on_p_chan : circ->streams_blocked_on_n_chan) {
        append_cell_to_circuit_queue_general(circ, chan, cell, direction, fromstream);
        return;
    }
    cell_queue_t *queue = inward ? &orcirc->p_chan_cells : &circ->n_chan_cells;
    /* Unsigned, so that a count no queue holds takes the general road. */
    const unsigned queued = (unsigned)queue->n;
    if (cell_queue_stamp_is_current() && cell_queues_check_size_passes_with(PACKED_CELL_MEM_COST) &&
        chan->scheduler_state != SCHED_CHAN_WAITING_FOR_CELLS &&
        chan->scheduler_state != SCHED_CHAN_IDLE) {
        /* Below the high-water mark no stream is stopped, and only a circuit made active is
         * logged. */
        if (queued - 1u < (unsigned)CELL_QUEUE_HIGHWATER_SIZE - 2u) {
            append_cell_straight<direction, false>(circ, orcirc, chan, cell, queue, queued);
            return;
        }
        if (queued == 0 && LOG_DEBUG > log_global_min_severity_) {
            append_cell_straight<direction, true>(circ, orcirc, chan, cell, queue, queued);
            return;
        }
    }
    append_cell_to_circuit_queue_general(circ, chan, cell, direction, 0);
}

/* Flattened, so that the copy is the straight road's one call. */
[[gnu::flatten]] void append_cell_to_circuit_queue(circuit_t *circ, channel_t *chan,
                                                   const cell_t *cell, cell_direction_t direction,
                                                   streamid_t fromstream)
{
    if (circ->marked_for_close)
        return;
    /* Cells toward the client, the most of a relay's, are tested for first. */
    if (direction == CELL_DIRECTION_IN)
        append_cell_to_circuit_side<CELL_DIRECTION_IN>(circ, chan, cell, fromstream);
    else if (direction == CELL_DIRECTION_OUT)
        append_cell_to_circuit_side<CELL_DIRECTION_OUT>(circ, chan, cell, fromstream);
    else
        append_cell_to_circuit_queue_general(circ, chan, cell, direction, fromstream);
}

int set_streams_blocked_on_circ(circuit_t *circ, channel_t *chan, int block, streamid_t stream_id)
{
    edge_connection_t *edge = nullptr;
    if (circ->n_chan == chan) {
        circ->streams_blocked_on_n_chan = block ? 1 : 0;
        if (CIRCUIT_IS_ORIGIN(circ))
            edge = TO_ORIGIN_CIRCUIT(circ)->p_streams;
    } else {
        circ->streams_blocked_on_p_chan = block ? 1 : 0;
        mox_assert(!CIRCUIT_IS_ORIGIN(circ));
        edge = TO_OR_CIRCUIT(circ)->n_streams;
    }

    int n = 0;
    for (; edge; edge = edge->next_stream) {
        if (stream_id && edge->stream_id != stream_id)
            continue;
        if ((int)edge->edge_blocked_on_circ == (block ? 1 : 0))
            continue;
        edge->edge_blocked_on_circ = block ? 1 : 0;
        ++n;
        connection_t *conn = edge;
        if (!conn->read_event)
            continue;
        if (block) {
            if (connection_is_reading(conn))
                connection_stop_reading(conn);
        } else {
            if (!connection_is_reading(conn))
                connection_start_reading(conn);
        }
    }
    return n;
}

void update_circuit_on_cmux_(circuit_t *circ, cell_direction_t direction, const char *file,
                             int lineno)
{
    update_circuit_on_cmux_at(circ, direction, file, lineno);
}

void circuit_clear_cell_queue(circuit_t *circ, channel_t *chan)
{
    mox_assert(circ);
    cell_queue_t *queue;
    cell_direction_t direction;
    if (circ->n_chan == chan) {
        queue = &circ->n_chan_cells;
        direction = CELL_DIRECTION_OUT;
    } else {
        or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
        mox_assert(orcirc->p_chan == chan);
        queue = &orcirc->p_chan_cells;
        direction = CELL_DIRECTION_IN;
    }
    cell_queue_clear(queue);
    if (chan && chan->cmux && circuitmux_is_circuit_attached(chan->cmux, circ))
        update_circuit_on_cmux(circ, direction);
}

/* The statistics of one cell leaving circ toward chan at now_ms. */
static void cell_queue_note_cell_stats(const or_options_t *options, circuit_t *circ,
                                       const channel_t *chan, const packed_cell_t *cell,
                                       uint32_t now_ms)
{
    const uint32_t msec_waiting = now_ms - cell->inserted_time;
    if (options->CellStatistics && !CIRCUIT_IS_ORIGIN(circ)) {
        or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
        orcirc->total_cell_waiting_time += msec_waiting;
        ++orcirc->processed_cells;
    }
    /* Only a listening controller ever drains these records (once a second); without one they
     * would pile up for every cell the circuit carries. */
    if (options->TestingEnableCellStatsEvent && control_event_is_interesting(EVENT_CELL_STATS)) {
        const uint8_t command = (uint8_t)(chan->wide_circ_ids ? cell->body[4] : cell->body[2]);
        auto *ent = static_cast<testing_cell_stats_entry_t *>(
            mox_malloc_zero(sizeof(testing_cell_stats_entry_t)));
        ent->command = command;
        ent->waiting_time = (msec_waiting / 10) & ((1u << 22) - 1);
        ent->removed = 1;
        ent->exitward = circ->n_chan == chan ? 1 : 0;
        if (!circ->testing_cell_stats)
            circ->testing_cell_stats = smartlist_new();
        smartlist_add(circ->testing_cell_stats, ent);
    }
}

/* gcc pairs the counts of each cell written at once into vector additions, which take more
 * instructions than the plain ones; the flush, where that happens for every cell, does without. */
#if defined(__GNUC__) && !defined(__clang__)
#define CHANNEL_FLUSH_SCALAR_COUNTS __attribute__((optimize("no-tree-slp-vectorize")))
#else
#define CHANNEL_FLUSH_SCALAR_COUNTS
#endif

/* Sends cells of queue (which holds some) from circ toward chan: up to run of them while circ
 * stays the multiplexer's only choice, else one. The number sent. Only the channel, the queue
 * and the counts are needed from one cell to the next (the multiplexer is the channel's for
 * its whole life), so that little waits across the transport's call. */
template <bool CellStats>
static inline __attribute__((always_inline)) int
channel_flush_run(channel_t *chan, circuit_t *circ, cell_queue_t *queue, int run, time_t now,
                  const or_options_t *options, uint32_t now_ms)
{
    int sent = 0;
    do {
        packed_cell_t *cell = cell_queue_pop(queue);
        if constexpr (CellStats)
            cell_queue_note_cell_stats(options, circ, chan, cell, now_ms);
        if (queue->n == 0 && chan->dirreq_id)
            geoip_change_dirreq_state(chan->dirreq_id, DIRREQ_TUNNELED, DIRREQ_CIRC_QUEUE_FLUSHED);
        channel_write_packed_cell_in_run(chan, cell, now);
        ++sent;
    } while (sent < run && queue->n > 0 && circuitmux_has_sole_choice(chan->cmux));
    return sent;
}

/* One turn of circ, whose side in Direction sends toward chan from queue (orcirc's inward side
 * when Direction is inward, else circ's exitward side; Direction is a constant, so that the
 * side's records are reached without asking again which it is): at most left cells, in one run
 * when circ is the multiplexer's sole choice, then the multiplexer told and blocked streams
 * woken once the queue has drained enough. The number of cells sent. */
template <bool CellStats, cell_direction_t Direction>
static inline __attribute__((always_inline)) int
channel_flush_circuit_turn(channel_t *chan, circuit_t *circ, const or_circuit_t *orcirc,
                           cell_queue_t *queue, int streams_blocked, bool sole_choice, int left,
                           time_t now, const or_options_t *options, uint32_t now_ms)
{
    if (queue->n == 0) {
        log_warn(LD_BUG, "Found a supposedly active circuit with no cells to send. Trying "
                         "to recover.");
        circuitmux_set_num_cells(chan->cmux, circ, 0);
        if (!circ->marked_for_close)
            circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
        return 0;
    }

    /* Sending a cell may change which circuit goes next, unless this is the only one the
     * multiplexer can choose: then its cells leave in a run, told to the multiplexer once. */
    const int run = sole_choice ? std::min(left, queue->n) : 1;
    const int sent = channel_flush_run<CellStats>(chan, circ, queue, run, now, options, now_ms);

    circuitmux_t *cmux = chan->cmux;
    chanid_circid_muxinfo_t *ent =
        circuitmux_cached_entry_on(cmux, circ, orcirc, chan->global_identifier);
    if (!ent || !circuitmux_entry_xmit_run_in_place(cmux, circ, ent, Direction, (unsigned)sent,
                                                    (unsigned)queue->n))
        circuitmux_notify_xmit_run_on(cmux, circ, chan, Direction, (unsigned)sent,
                                      (unsigned)queue->n);
    if (queue->n == 0)
        log_debug(LD_GENERAL, "Made a circuit inactive.");

    if (streams_blocked && queue->n <= CELL_QUEUE_LOWWATER_SIZE)
        (void)set_streams_blocked_on_circ(circ, chan, 0, 0);
    return sent;
}

/* channel_flush_from_first_active_circuit once the clock is read; with CellStats every cell's
 * statistics are noted at now_ms. */
template <bool CellStats>
static inline __attribute__((always_inline)) int
channel_flush_circuits(channel_t *chan, int max, time_t now, const or_options_t *options,
                       uint32_t now_ms)
{
    int n_flushed = 0;
    while (n_flushed < max) {
        /* Read from the channel where it is used rather than kept across the writes, for the
         * registers' sake. */
        circuitmux_t *cmux = chan->cmux;
        /* Asked before the choice, which changes neither the DESTROY queue nor the active count,
         * so that both are read once. */
        const bool sole_choice = circuitmux_has_sole_choice(cmux);
        cell_queue_t *destroy_queue = nullptr;
        circuit_t *circ = circuitmux_get_first_active_circuit(cmux, &destroy_queue);
        if (destroy_queue) {
            mox_assert(destroy_queue->n > 0);
            packed_cell_t *cell = cell_queue_pop(destroy_queue);
            channel_write_packed_cell_in_run(chan, cell, now);
            circuitmux_notify_xmit_destroy(cmux);
            ++n_flushed;
            continue;
        }
        if (!circ)
            break;

        if (circ->n_chan == chan) {
            n_flushed += channel_flush_circuit_turn<CellStats, CELL_DIRECTION_OUT>(
                chan, circ, nullptr, &circ->n_chan_cells, circ->streams_blocked_on_n_chan,
                sole_choice, max - n_flushed, now, options, now_ms);
        } else {
            or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
            mox_assert(orcirc->p_chan == chan);
            n_flushed += channel_flush_circuit_turn<CellStats, CELL_DIRECTION_IN>(
                chan, circ, orcirc, &orcirc->p_chan_cells, circ->streams_blocked_on_p_chan,
                sole_choice, max - n_flushed, now, options, now_ms);
        }
    }
    return n_flushed;
}

/* The flush of a relay that keeps cell statistics, apart from the common one. */
static CHANNEL_FLUSH_SCALAR_COUNTS __attribute__((noinline)) int
channel_flush_circuits_noting_stats(channel_t *chan, int max, time_t now,
                                    const or_options_t *options)
{
    struct timeval tv;
    mox_gettimeofday_cached(&tv);
    return channel_flush_circuits<true>(chan, max, now, options, (uint32_t)tv_to_msec(&tv));
}

CHANNEL_FLUSH_SCALAR_COUNTS int channel_flush_from_first_active_circuit(channel_t *chan, int max)
{
    mox_assert(chan);
    const or_options_t *options = get_options();
    /* The cells of one call leave together: one clock reading and one new estimate of the
     * channel's queued bytes serve them all. */
    const time_t now = time(nullptr);
    /* After the calls, where the first choice reads it again. */
    mox_assert(chan->cmux);
    const int n_flushed = options->CellStatistics || options->TestingEnableCellStatsEvent
                              ? channel_flush_circuits_noting_stats(chan, max, now, options)
                              : channel_flush_circuits<false>(chan, max, now, options, 0);
    if (n_flushed)
        channel_update_xmit_queue_size(chan);
    return n_flushed;
}

void channel_unlink_all_circuits(channel_t *chan, smartlist_t *circuits_out)
{
    mox_assert(chan);
    mox_assert(chan->cmux);
    circuitmux_detach_all_circuits(chan->cmux, circuits_out);
    chan->num_n_circuits = 0;
    chan->num_p_circuits = 0;
}

void dump_cell_pool_usage(int severity)
{
    int n_circs = 0;
    int n_cells = 0;
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, c)
    {
        n_cells += c->n_chan_cells.n;
        if (!CIRCUIT_IS_ORIGIN(c))
            n_cells += TO_OR_CIRCUIT(c)->p_chan_cells.n;
        ++n_circs;
    }
    SMARTLIST_FOREACH_END(c);
    log_fn(severity, LD_MM, "%d cells allocated on %d circuits. %d cells leaked.", n_cells, n_circs,
           (int)total_cells_allocated - n_cells);
    log_fn(severity, LD_MM,
           "%d freed packed cells (%zu bytes) and %zu bytes of buffer chunks "
           "wait on free-lists.",
           packed_cell_freelist_n, packed_cell_freelist_allocation(), buf_freelists_allocation());
}

void assert_circuit_mux_okay(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(chan->cmux);
    circuitmux_assert_okay(chan->cmux);
}
