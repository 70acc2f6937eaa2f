/* Cell queues: packed cells waiting on a circuit toward a channel (or in a multiplexer's DESTROY
 * queue), the memory check made whenever a cell is queued, blocking and unblocking the streams
 * that feed a long queue, and the core of writing: one cell at a time from the circuit the
 * multiplexer names, handed to the channel. Freed packed cells wait on a small free-list for
 * reuse; the queued-memory figures count only cells that hold data. Main thread only. */
#ifndef MOX_OR_LINK_CELL_QUEUE_H
#define MOX_OR_LINK_CELL_QUEUE_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"
#include "or/link/cell_st.h"
#include "or/mainloop/buffers.h"
#include "or/or.h"

struct channel_t;

/* The memory a queued cell is counted for: the size of its record. */
constexpr size_t PACKED_CELL_MEM_COST = sizeof(packed_cell_t);
/* The most memory freed packed cells may hold while they wait for reuse. */
constexpr size_t PACKED_CELL_FREELIST_MAX_BYTES = 1 << 20;
/* A circuit's streams stop reading once this many cells wait toward a channel, and read again
 * once no more than CELL_QUEUE_LOWWATER_SIZE remain. */
constexpr int CELL_QUEUE_HIGHWATER_SIZE = 256;
constexpr int CELL_QUEUE_LOWWATER_SIZE = 64;
/* How long a noted memory pressure counts. */
constexpr time_t MEMORY_PRESSURE_INTERVAL = 30 * 60;

void cell_queue_init(cell_queue_t *queue);
/* Links cell (takes ownership) at the tail. */
void cell_queue_append(cell_queue_t *queue, packed_cell_t *cell);
/* Packs a copy of cell with the circuit-id width and appends it; circ, exitward and use_stats
 * change nothing (circ may be null). */
void cell_queue_append_packed_copy(circuit_t *circ, cell_queue_t *queue, int exitward,
                                   const cell_t *cell, int wide_circ_ids, int use_stats);
/* The first cell, removed (caller owns it), or null. */
packed_cell_t *cell_queue_pop(cell_queue_t *queue);
/* Frees every cell; the queue stays usable and empty. */
void cell_queue_clear(cell_queue_t *queue);

/* A packed cell for a queue, counted as alive; caller frees with packed_cell_free. */
packed_cell_t *packed_cell_new(void);
/* Null is a no-op. */
void packed_cell_free_(packed_cell_t *cell);
#define packed_cell_free(c)                                                                        \
    do {                                                                                           \
        packed_cell_free_(c);                                                                      \
        (c) = nullptr;                                                                             \
    } while (0)
size_t packed_cell_mem_cost(void);
/* Each packed cell lives in a block of PACKED_CELL_BLOCK_ALLOC bytes from mox_malloc, with room in
 * front for a buffer chunk's header and behind for its guard, so that an empty output buffer can
 * take the block as its chunk instead of copying the cell (buf_append_or_adopt). A queued cell is
 * still counted as PACKED_CELL_MEM_COST; an adopted one is the buffer's, counted there. */
constexpr size_t PACKED_CELL_BLOCK_ALLOC =
    BUF_ADOPT_HEADROOM + sizeof(packed_cell_t) + BUF_ADOPT_TAILROOM;
inline void *packed_cell_block(packed_cell_t *cell)
{
    return reinterpret_cast<char *>(cell) - BUF_ADOPT_HEADROOM;
}
/* Takes back a block that a buffer adopted: the release given to buf_append_or_adopt. */
void packed_cell_block_release(void *block);
/* Ends a cell whose bytes were appended with buf_append_or_adopt: adopted, it is uncounted as a
 * cell (its block is the buffer's now); otherwise it is freed. */
void packed_cell_finish_append(packed_cell_t *cell, bool adopted);
/* Appends the first len bytes of the cell's body to buf, adopting its block when the buffer is
 * empty and copying otherwise; the cell is gone afterwards either way. As write_to_buf. */
MOX_MUST_CHECK int packed_cell_write_to_buf(packed_cell_t *cell, size_t len, buf_t *buf);
/* The circuit id read back from the body. */
circid_t packed_cell_get_circid(const packed_cell_t *cell, int wide_circ_ids);
/* Packed cells alive anywhere (queued, in DESTROY queues, or handed to a channel). */
size_t packed_cells_allocated(void);
/* Bytes held by freed packed cells waiting for reuse. */
size_t packed_cell_freelist_allocation(void);
/* Releases the waiting packed cells. */
void packed_cell_freelist_clear(void);

/* Queues a copy of cell on circ toward chan in direction; fromstream is the stream that made it,
 * or 0. A circuit marked for close takes nothing. */
void append_cell_to_circuit_queue(circuit_t *circ, channel_t *chan, const cell_t *cell,
                                  cell_direction_t direction, streamid_t fromstream);
/* Tells the channel's multiplexer how many cells circ has queued in direction; file and lineno
 * name the caller for the warning when circ is not attached. */
void update_circuit_on_cmux_(circuit_t *circ, cell_direction_t direction, const char *file,
                             int lineno);
#define update_circuit_on_cmux(circ, direction)                                                    \
    update_circuit_on_cmux_((circ), (direction), __FILE__, __LINE__)
/* Drops every cell circ has queued toward chan. */
void circuit_clear_cell_queue(circuit_t *circ, channel_t *chan);
/* Writes up to max cells from the channel's multiplexer to the channel; the number written. */
int channel_flush_from_first_active_circuit(channel_t *chan, int max);
/* Detaches every circuit from the channel's multiplexer (adding each, borrowed, to
 * circuits_out when given) and zeroes the channel's circuit counts. */
void channel_unlink_all_circuits(channel_t *chan, smartlist_t *circuits_out);
/* Sets or clears the block on the streams feeding circ toward chan (only stream_id, unless 0).
 * The number of streams whose block changed. */
int set_streams_blocked_on_circ(circuit_t *circ, channel_t *chan, int block, streamid_t stream_id);

/* Whether memory pressure was noted in the last half hour. */
int have_been_under_memory_pressure(void);
/* The time memory pressure was last noted (0 for never); the memory check sets it, and tests. */
time_t cell_queues_last_memory_pressure(void);
void cell_queues_set_last_memory_pressure(time_t when);
/* Logs the cells queued on circuits, the free-lists' sizes and the cells held elsewhere. */
void dump_cell_pool_usage(int severity);
/* Checks chan's multiplexer; fatal when inconsistent. */
void assert_circuit_mux_okay(channel_t *chan);

#ifdef CELL_QUEUE_PRIVATE
/* Packed cells waiting for reuse. */
int packed_cell_freelist_len(void);
/* append_cell_to_circuit_queue past its test of the circuit's mark, by the road it takes
 * whenever the one without calls steps aside. */
void append_cell_to_circuit_queue_general(circuit_t *circ, channel_t *chan, const cell_t *cell,
                                          cell_direction_t direction, streamid_t fromstream);
#endif

#endif
