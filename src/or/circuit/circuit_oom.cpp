/*
 * Checks queued memory against two limits and, once the upper one is reached, frees memory in
 * stages until the total is back near 90% of it. The full check adds the running total to the
 * cache's size, notes pressure, then tries the cheapest source first: free-lists, cache,
 * unfinished directory requests and finally circuits. Each stage gets only the excess the earlier
 * ones left. The circuit stage reorders the global circuit and connection lists in place by data
 * age and walks them together, so it rewrites the index stored in each element.
 */
#define CIRCUIT_OOM_PRIVATE
#include "or/circuit/circuit_oom.h"

#include <cinttypes>

#include "common/compat_libevent.h"
#include "common/compress.h"
#include "common/log.h"
#include "common/queued_mem.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_queue_st.h"
#include "or/link/cell_st.h"
#include "or/link/circuitmux.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/stream/edge_connection_st.h"

/* Zero until the top installs the caches' entries: no cache then holds anything. */
static circuit_oom_hooks_t oom_hooks = {};

// Chooses how later checks learn the cache's size. A counter wins over the function; with the
// function alone the pointer becomes null, which sends the inline check down the full path; with
// neither it points at a constant zero.
void circuit_oom_set_hooks(const circuit_oom_hooks_t *hooks)
{
    oom_hooks = hooks ? *hooks : circuit_oom_hooks_t{};
    if (oom_hooks.cache_allocation_counter)
        circuit_oom_cache_bytes_ = oom_hooks.cache_allocation_counter;
    else if (oom_hooks.cache_allocation)
        circuit_oom_cache_bytes_ = nullptr;
    else
        circuit_oom_cache_bytes_ = &circuit_oom_no_cache_bytes_;
}

/* The counter when the cache keeps one, so that the inline check and this one add the same
 * figure. */
static size_t cache_allocation(void)
{
    if (circuit_oom_cache_bytes_)
        return *circuit_oom_cache_bytes_;
    // The pointer is null only when the installed entries include cache_allocation, so this call
    // has a target.
    return oom_hooks.cache_allocation();
}

/* ---- The check ---- */

size_t cell_queues_get_total_allocation(void)
{
    /* Cells, buffers and compression states keep one running total between them. */
    const size_t total = queued_mem_total() + cache_allocation();
#ifndef NDEBUG
    // Debug builds recompute the running total from its three sources: live cells times the cost
    // of one, buffers, and compression states. A path that changes one of them without updating
    // the total stops here.
    mox_assert(queued_mem_total() == packed_cells_allocated() * packed_cell_mem_cost() +
                                         buf_get_total_allocation() +
                                         mox_zlib_get_total_allocation());
#endif
    return total;
}

// Returns 0 both below the low threshold and between the two limits, but the second case still
// records the time of pressure. Only a total at or above MaxMemInQueues goes on to free anything
// and returns 1.
int cell_queues_check_size_full(void)
{
    const or_options_t *options = get_options();
    size_t alloc = cell_queues_get_total_allocation();
    if ((uint64_t)alloc < options->MaxMemInQueues_low_threshold)
        return 0;
    cell_queues_set_last_memory_pressure(approx_time());
    if ((uint64_t)alloc < options->MaxMemInQueues)
        return 0;

    /* Memory that holds no data goes first. */
    packed_cell_freelist_clear();
    buf_freelists_clear();

    const size_t rend_cache_alloc = cache_allocation();
    // The cache is trimmed only when it exceeds a fifth of the limit, and then down to a tenth.
    // With a limit of 1000 and a cache of 250, 150 bytes are to be removed, leaving 100.
    if ((uint64_t)rend_cache_alloc > options->MaxMemInQueues / 5) {
        const size_t bytes_to_remove = rend_cache_alloc - (size_t)(options->MaxMemInQueues / 10);
        if (oom_hooks.cache_clean)
            oom_hooks.cache_clean(approx_time(), bytes_to_remove);
        // Measured again because the cache has shrunk; the stages below work from this figure.
        alloc = cell_queues_get_total_allocation();
    }
    /* Unfinished requests are held for peers that have proven nothing: they go before any
     * circuit. */
    const size_t mem_target = (size_t)((double)options->MaxMemInQueues * 0.9);
    // Stopping at 90% leaves some room before the next append triggers the handler again. The
    // comparison also keeps the unsigned subtraction below from wrapping.
    if (alloc > mem_target) {
        const size_t freed = dir_requests_handle_oom(alloc - mem_target);
        // More may be freed than was asked for, so the result is held at zero instead of wrapping
        // to a huge total that would close circuits.
        alloc = freed < alloc ? alloc - freed : 0;
    }
    if (alloc > mem_target)
        circuits_handle_oom(alloc);
    /* What the handler freed is not kept for reuse while memory is short. */
    packed_cell_freelist_clear();
    buf_freelists_clear();
    return 1;
}

/* ---- Out of memory ---- */

/* The time that connection ages are measured from while the connection array is sorted. */
static uint32_t now_ms_for_buf_cmp = 0;

// Monotonic milliseconds cut to 32 bits, which wrap after about 49.7 days. Results are meaningful
// only as differences between two such values.
static uint32_t oom_now_msec(void)
{
    struct timeval now;
    mox_gettimeofday_cached_monotonic(&now);
    return (uint32_t)tv_to_msec(&now);
}

/* How long the oldest data of conn's buffers has waited. */
static uint32_t conn_get_buffer_age(const connection_t *conn, uint32_t now)
{
    uint32_t age = 0;
    if (conn->outbuf) {
        const uint32_t a = buf_get_oldest_chunk_timestamp(conn->outbuf, now);
        if (a > age)
            age = a;
    }
    if (conn->inbuf) {
        const uint32_t a = buf_get_oldest_chunk_timestamp(conn->inbuf, now);
        if (a > age)
            age = a;
    }
    return age;
}

// Takes the maximum over the whole stream list, counting a linked connection's buffers as part of
// its stream. An empty list gives 0.
static uint32_t circuit_get_streams_max_data_age(const edge_connection_t *stream, uint32_t now)
{
    uint32_t age = 0;
    for (; stream; stream = stream->next_stream) {
        uint32_t a = conn_get_buffer_age(stream, now);
        if (a > age)
            age = a;
        if (stream->linked_conn) {
            a = conn_get_buffer_age(stream->linked_conn, now);
            if (a > age)
                age = a;
        }
    }
    return age;
}

static uint32_t cell_queue_head_age(const cell_queue_t *queue, uint32_t now)
{
    // Unsigned subtraction stays right across a clock wrap: inserted at 4294967291 and read at 5,
    // a cell is 10 ms old. An empty queue counts as age 0.
    return queue->head ? now - queue->head->inserted_time : 0;
}

// Looks at the queue toward the next hop for every circuit, then at client streams for an origin
// circuit, or at the backward queue and exit streams for a relay one. The single oldest item sets
// the age, however little data it is.
uint32_t circuit_max_queued_item_age(const circuit_t *c, uint32_t now)
{
    uint32_t age = cell_queue_head_age(&c->n_chan_cells, now);
    if (CIRCUIT_IS_ORIGIN(c)) {
        const uint32_t a =
            circuit_get_streams_max_data_age(CONST_TO_ORIGIN_CIRCUIT(c)->p_streams, now);
        if (a > age)
            age = a;
    } else {
        const or_circuit_t *orcirc = CONST_TO_OR_CIRCUIT(c);
        uint32_t a = cell_queue_head_age(&orcirc->p_chan_cells, now);
        if (a > age)
            age = a;
        a = circuit_get_streams_max_data_age(orcirc->n_streams, now);
        if (a > age)
            age = a;
    }
    return age;
}

// Sorts in descending age, so 500 ms comes before 10 ms. It reads age_tmp, which must be filled in
// for every circuit before the sort.
int circuits_compare_by_oldest_queued_item_(const void **a_, const void **b_)
{
    const auto *a = static_cast<const circuit_t *>(*a_);
    const auto *b = static_cast<const circuit_t *>(*b_);
    if (a->age_tmp < b->age_tmp)
        return 1;
    if (a->age_tmp == b->age_tmp)
        return 0;
    return -1;
}

static int conns_compare_by_buffer_age_(const void **a_, const void **b_)
{
    const auto *a = static_cast<const connection_t *>(*a_);
    const auto *b = static_cast<const connection_t *>(*b_);
    // The comparator has no argument for the time, so it comes from the static; one fixed value
    // for the whole sort keeps the order consistent.
    const uint32_t age_a = conn_get_buffer_age(a, now_ms_for_buf_cmp);
    const uint32_t age_b = conn_get_buffer_age(b, now_ms_for_buf_cmp);
    if (age_a < age_b)
        return 1;
    if (age_a == age_b)
        return 0;
    return -1;
}

/* Empties conn's buffers and, for a directory connection, its compression state; the bytes
 * that held. */
static size_t single_conn_free_bytes(connection_t *conn)
{
    size_t result = 0;
    if (conn->inbuf) {
        result += buf_allocation(conn->inbuf);
        buf_clear(conn->inbuf);
    }
    if (conn->outbuf) {
        result += buf_allocation(conn->outbuf);
        buf_clear(conn->outbuf);
        /* Nothing is left to flush. */
        conn->outbuf_flushlen = 0;
    }
    if (conn->type == CONN_TYPE_DIR) {
        dir_connection_t *dir_conn = TO_DIR_CONN(conn);
        if (dir_conn->zlib_state) {
            // The size has to be read before the state is freed. Clearing the pointer afterwards
            // keeps a later call on the same connection from freeing it twice.
            result += mox_zlib_state_size(dir_conn->zlib_state);
            mox_zlib_free(dir_conn->zlib_state);
            dir_conn->zlib_state = nullptr;
        }
    }
    return result;
}

static size_t marked_circuit_streams_free_bytes(edge_connection_t *stream)
{
    size_t result = 0;
    for (; stream; stream = stream->next_stream) {
        result += single_conn_free_bytes(stream);
        if (stream->linked_conn)
            result += single_conn_free_bytes(stream->linked_conn);
    }
    return result;
}

// Only a circuit already marked for close may lose its cells. The multiplexers keep their own cell
// counts, so each is zeroed along with its queue; otherwise it would still expect cells from an
// empty one.
static void marked_circuit_free_cells(circuit_t *circ)
{
    if (!circ->marked_for_close) {
        log_warn(LD_BUG, "Called on non-marked circuit");
        return;
    }
    cell_queue_clear(&circ->n_chan_cells);
    if (circ->n_mux)
        circuitmux_clear_num_cells(circ->n_mux, circ);
    if (!CIRCUIT_IS_ORIGIN(circ)) {
        or_circuit_t *orcirc = TO_OR_CIRCUIT(circ);
        cell_queue_clear(&orcirc->p_chan_cells);
        if (orcirc->p_mux)
            circuitmux_clear_num_cells(orcirc->p_mux, circ);
    }
}

/* A directory server connection still reading its request: what its input holds is all it
 * has cost, and nothing was answered yet. */
static bool is_unfinished_dir_request(const connection_t *conn)
{
    // The comparator below reads inbuf without a null check, so the test for it here is what makes
    // a connection eligible for that sort.
    return conn->type == CONN_TYPE_DIR && !conn->marked_for_close &&
           conn->state == DIR_CONN_STATE_SERVER_COMMAND_WAIT && conn->inbuf &&
           buf_datalen(conn->inbuf) > 0;
}

static int conns_compare_by_unread_request_(const void **a_, const void **b_)
{
    const size_t a = buf_datalen(static_cast<const connection_t *>(*a_)->inbuf);
    const size_t b = buf_datalen(static_cast<const connection_t *>(*b_)->inbuf);
    if (a < b)
        return 1;
    if (a == b)
        return 0;
    return -1;
}

// Works on a separate list, so the connection array's order and indexes stay untouched. Victims
// are ordered by unread data but credited with the memory their buffers occupy, so the result can
// exceed the request.
size_t dir_requests_handle_oom(size_t mem_to_recover)
{
    smartlist_t *victims = smartlist_new();
    SMARTLIST_FOREACH(get_connection_array(), connection_t *, conn,
                      if (is_unfinished_dir_request(conn)) smartlist_add(victims, conn));
    smartlist_sort(victims, conns_compare_by_unread_request_);
    size_t mem_recovered = 0;
    int n_closed = 0;
    for (connection_t *conn : smartlist_items<connection_t>(victims)) {
        if (mem_recovered >= mem_to_recover)
            break;
        connection_mark_for_close(conn);
        mem_recovered += single_conn_free_bytes(conn);
        ++n_closed;
    }
    smartlist_free(victims);
    if (n_closed)
        log_notice(LD_GENERAL,
                   "We're low on memory. Closed %d directory connections that held %" PRIu64
                   " bytes of unfinished requests.",
                   n_closed, (uint64_t)mem_recovered);
    return mem_recovered;
}

void circuits_handle_oom(size_t current_allocation)
{
    log_notice(LD_GENERAL, "We're low on memory.  Killing circuits with over-long queues. (This "
                           "behavior is controlled by MaxMemInQueues.)");

    const size_t mem_target = (size_t)((double)get_options()->MaxMemInQueues * 0.9);
    if (current_allocation <= mem_target)
        return;
    // With a limit of 1000 and 1200 bytes in use, the target is 900 and 300 bytes must be
    // recovered.
    const size_t mem_to_recover = current_allocation - mem_target;
    size_t mem_recovered = 0;
    int n_circuits_killed = 0;
    int n_dirconns_killed = 0;

    const uint32_t now = oom_now_msec();

    smartlist_t *circlist = circuit_get_global_list();
    // Ages are computed once, against a single time, before anything is closed; the sort and the
    // walk below both rely on them.
    SMARTLIST_FOREACH(circlist, circuit_t *, circ,
                      circ->age_tmp = circuit_max_queued_item_age(circ, now));
    smartlist_sort(circlist, circuits_compare_by_oldest_queued_item_);
    // The sort moved circuits within the global list itself, so each stored position must be
    // rewritten before a circuit is next looked up or removed by it.
    SMARTLIST_FOREACH(circlist, circuit_t *, circ, circ->global_circuitlist_idx = circ_sl_idx);

    smartlist_t *conns = get_connection_array();
    now_ms_for_buf_cmp = now;
    smartlist_sort(conns, conns_compare_by_buffer_age_);
    now_ms_for_buf_cmp = 0;
    // The same repair for the connection array, which was also sorted in place.
    SMARTLIST_FOREACH(conns, connection_t *, conn, conn->conn_array_index = conn_sl_idx);

    int conn_idx = 0;
    SMARTLIST_FOREACH_BEGIN(circlist, circuit_t *, circ)
    {
        /* Directory connections whose data is older than this circuit's go first. */
        while (conn_idx < smartlist_len(conns)) {
            auto *conn = static_cast<connection_t *>(smartlist_get(conns, conn_idx));
            // Both lists run from oldest to youngest and conn_idx carries over between circuits,
            // making this one merged pass. For a circuit aged 400, connections aged 900 and 400
            // are handled first and one aged 100 waits.
            if (conn_get_buffer_age(conn, now) < circ->age_tmp)
                break;
            // Linked directory connections are passed over here; one linked to a circuit's stream
            // is emptied together with that circuit.
            if (conn->type == CONN_TYPE_DIR && conn->linked_conn == nullptr) {
                if (!conn->marked_for_close)
                    connection_mark_for_close(conn);
                mem_recovered += single_conn_free_bytes(conn);
                ++n_dirconns_killed;
                if (mem_recovered >= mem_to_recover)
                    goto done_recovering_mem;
            }
            ++conn_idx;
        }

        {
            // The cells are counted before closing and clearing, since the queues are empty
            // afterwards and the recovered bytes are worked out from this number.
            int n = circ->n_chan_cells.n;
            if (!CIRCUIT_IS_ORIGIN(circ))
                n += TO_OR_CIRCUIT(circ)->p_chan_cells.n;
            // Marking has to come first, because marked_circuit_free_cells refuses an unmarked
            // circuit.
            if (!circ->marked_for_close)
                circuit_mark_for_close(circ, END_CIRC_REASON_RESOURCELIMIT);
            marked_circuit_free_cells(circ);
            const size_t freed = marked_circuit_streams_free_bytes(
                CIRCUIT_IS_ORIGIN(circ) ? TO_ORIGIN_CIRCUIT(circ)->p_streams
                                        : TO_OR_CIRCUIT(circ)->n_streams);
            ++n_circuits_killed;
            mem_recovered += (size_t)n * packed_cell_mem_cost();
            mem_recovered += freed;
            if (mem_recovered >= mem_to_recover)
                goto done_recovering_mem;
        }
    }
    SMARTLIST_FOREACH_END(circ);

// Reached by the jumps once enough is recovered, or by falling through when the circuits run out,
// in which case the target may not have been met.
done_recovering_mem:
    log_notice(LD_GENERAL,
               "Removed %" PRIu64 " bytes by killing %d circuits; %d circuits remain alive. Also "
               "killed %d non-linked directory connections.",
               (uint64_t)mem_recovered, n_circuits_killed,
               smartlist_len(circlist) - n_circuits_killed, n_dirconns_killed);
}
