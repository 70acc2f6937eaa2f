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
#include "or/relay/geoip.h"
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
 * queued in between: the last time converted and its milliseconds. */
static struct timeval cell_queue_stamp_tv = {-1, 0};
static uint32_t cell_queue_stamp_msec = 0;

/* cell_queue_now_msec when the cache may be empty, before 1970, or not yet converted. */
[[gnu::noinline]] static uint32_t cell_queue_now_msec_convert(void)
{
    struct timeval now;
    mox_gettimeofday_cached_monotonic(&now);
    if (now.tv_sec != cell_queue_stamp_tv.tv_sec || now.tv_usec != cell_queue_stamp_tv.tv_usec) {
        cell_queue_stamp_tv = now;
        cell_queue_stamp_msec = (uint32_t)tv_to_msec(&now);
    }
    return cell_queue_stamp_msec;
}

/* The low 32 bits of the cached monotonic milliseconds. A cache holding a time after 1970 is
 * what the monotonic reading gives unchanged, so when it is the time converted last its
 * milliseconds are known without a call. */
static inline uint32_t cell_queue_now_msec(void)
{
    if (mox_cached_time_hires_.tv_sec > 0 &&
        mox_cached_time_hires_.tv_sec == cell_queue_stamp_tv.tv_sec &&
        mox_cached_time_hires_.tv_usec == cell_queue_stamp_tv.tv_usec)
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

void append_cell_to_circuit_queue(circuit_t *circ, channel_t *chan, const cell_t *cell,
                                  cell_direction_t direction, streamid_t fromstream)
{
    if (circ->marked_for_close)
        return;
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

int channel_flush_from_first_active_circuit(channel_t *chan, int max)
{
    mox_assert(chan);
    mox_assert(chan->cmux);
    circuitmux_t *cmux = chan->cmux;
    const or_options_t *options = get_options();
    int n_flushed = 0;
    /* The cells of one call leave together: one clock reading and one new estimate of the
     * channel's queued bytes serve them all. */
    const time_t now = time(nullptr);
    const bool cell_stats = options->CellStatistics || options->TestingEnableCellStatsEvent;
    uint32_t now_ms = 0;
    if (cell_stats) {
        struct timeval tv;
        mox_gettimeofday_cached(&tv);
        now_ms = (uint32_t)tv_to_msec(&tv);
    }

    while (n_flushed < max) {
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

        cell_queue_t *queue;
        int streams_blocked;
        cell_direction_t direction;
        if (circ->n_chan == chan) {
            queue = &circ->n_chan_cells;
            streams_blocked = circ->streams_blocked_on_n_chan;
            direction = CELL_DIRECTION_OUT;
        } else {
            or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
            mox_assert(orcirc->p_chan == chan);
            queue = &orcirc->p_chan_cells;
            streams_blocked = circ->streams_blocked_on_p_chan;
            direction = CELL_DIRECTION_IN;
        }

        if (queue->n == 0) {
            log_warn(LD_BUG, "Found a supposedly active circuit with no cells to send. Trying "
                             "to recover.");
            circuitmux_set_num_cells(cmux, circ, 0);
            if (!circ->marked_for_close)
                circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
            continue;
        }

        /* Sending a cell may change which circuit goes next, unless this is the only one the
         * multiplexer can choose: then its cells leave in a run, told to the multiplexer once. */
        int run = 1;
        if (circuitmux_has_sole_choice(cmux))
            run = std::min(max - n_flushed, queue->n);
        int sent = 0;
        while (sent < run && queue->n > 0 && (sent == 0 || circuitmux_has_sole_choice(cmux))) {
            packed_cell_t *cell = cell_queue_pop(queue);
            if (cell_stats)
                cell_queue_note_cell_stats(options, circ, chan, cell, now_ms);
            if (queue->n == 0 && chan->dirreq_id)
                geoip_change_dirreq_state(chan->dirreq_id, DIRREQ_TUNNELED,
                                          DIRREQ_CIRC_QUEUE_FLUSHED);
            channel_write_packed_cell_in_run(chan, cell, now);
            ++sent;
        }
        n_flushed += sent;

        chanid_circid_muxinfo_t *ent =
            circuitmux_cached_side_entry(cmux, circ, chan->global_identifier, direction);
        if (!ent || !circuitmux_entry_xmit_run_in_place(cmux, circ, ent, direction, (unsigned)sent,
                                                        (unsigned)queue->n))
            circuitmux_notify_xmit_run_on(cmux, circ, chan, direction, (unsigned)sent,
                                          (unsigned)queue->n);
        if (queue->n == 0)
            log_debug(LD_GENERAL, "Made a circuit inactive.");

        if (streams_blocked && queue->n <= CELL_QUEUE_LOWWATER_SIZE)
            (void)set_streams_blocked_on_circ(circ, chan, 0, 0);
    }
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
