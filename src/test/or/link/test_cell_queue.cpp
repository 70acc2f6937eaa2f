#define CELL_QUEUE_PRIVATE
#define CHANNEL_CELLS_PRIVATE
#define CIRCUITMUX_EWMA_PRIVATE
#define CIRCUITMUX_PRIVATE
#define COMPAT_LIBEVENT_PRIVATE
#define CONFIG_PRIVATE
#define SCHEDULER_PRIVATE
#include "or/link/cell_queue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/queued_mem.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/circuit_oom.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/link/cell.h"
#include "or/link/cell_queue_st.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/circuitmap.h"
#include "or/link/circuitmux.h"
#include "or/link/circuitmux_ewma.h"
#include "or/link/scheduler.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "or/stream/edge_connection_st.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"

namespace
{

class CellQueueTest : public ::testing::Test
{
  protected:
    void SetUp() override { fake_channel_test_setup(); }
    void TearDown() override
    {
        fake_channel_test_teardown();
        cell_queues_set_last_memory_pressure(0);
        or_options_t *options = get_options_mutable();
        options->MaxMemInQueues = UINT64_C(8) << 30;
        options->MaxMemInQueues_low_threshold = options->MaxMemInQueues / 4 * 3;
    }

    static std::vector<uint8_t> commands(fake_channel_t *f)
    {
        std::vector<uint8_t> out;
        for (const auto &w : fake_channel_written(f))
            out.push_back(w.command);
        return out;
    }
};

TEST_F(CellQueueTest, QueueBasics)
{
    cell_queue_t q;
    cell_queue_init(&q);
    EXPECT_EQ(nullptr, cell_queue_pop(&q));
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    for (circid_t id = 1; id <= 3; ++id) {
        cell.circ_id = id;
        cell_queue_append_packed_copy(nullptr, &q, 0, &cell, 1, 0);
    }
    EXPECT_EQ(3, q.n);
    EXPECT_EQ(3u, packed_cells_allocated());
    packed_cell_t *first = cell_queue_pop(&q);
    EXPECT_EQ(1u, packed_cell_get_circid(first, 1));
    packed_cell_free(first);
    EXPECT_EQ(nullptr, first);
    packed_cell_free_(nullptr);
    EXPECT_EQ(2u, packed_cells_allocated());
    cell_queue_clear(&q);
    EXPECT_EQ(0, q.n);
    EXPECT_EQ(0u, packed_cells_allocated());
    EXPECT_EQ(sizeof(packed_cell_t), packed_cell_mem_cost());
}

TEST_F(CellQueueTest, FreedCellsWaitOnABoundedFreeList)
{
    packed_cell_freelist_clear();
    std::vector<packed_cell_t *> cells;
    for (int i = 0; i < 3000; ++i)
        cells.push_back(packed_cell_new());
    EXPECT_EQ(3000u, packed_cells_allocated());
    for (packed_cell_t *c : cells)
        packed_cell_free_(c);
    EXPECT_EQ(0u, packed_cells_allocated());
    EXPECT_LE(packed_cell_freelist_allocation(), PACKED_CELL_FREELIST_MAX_BYTES);
    EXPECT_EQ((int)(PACKED_CELL_FREELIST_MAX_BYTES / sizeof(packed_cell_t)),
              packed_cell_freelist_len());
    /* Reused cells count as alive again. */
    packed_cell_t *c = packed_cell_new();
    EXPECT_EQ(1u, packed_cells_allocated());
    EXPECT_EQ((int)(PACKED_CELL_FREELIST_MAX_BYTES / sizeof(packed_cell_t)) - 1,
              packed_cell_freelist_len());
    packed_cell_free(c);
    packed_cell_freelist_clear();
    EXPECT_EQ(0, packed_cell_freelist_len());
}

/* A circuit remembers its multiplexer record; when its id or channel changes the cells queued
 * after that are counted on the record of the new pair, and a marked circuit whose id changed
 * without moving is treated as unattached, as a table look-up would. */
TEST_F(CellQueueTest, CachedMultiplexerRecordFollowsTheCircuitsPair)
{
    fake_channel_t *a = fake_channel_new_open();
    fake_channel_t *b = fake_channel_new_open();
    or_circuit_t *circ = fake_relay_circuit(a, 3);
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 2);
    EXPECT_EQ(2u, circuitmux_num_cells_for_circuit(a->base_.cmux, circ));

    struct Move {
        fake_channel_t *to;
        circid_t id;
    };
    const Move moves[] = {{a, 9}, {b, 9}, {b, 4}, {a, 3}};
    for (const Move &m : moves) {
        SCOPED_TRACE(m.id);
        circuit_clear_cell_queue(circ, circ->p_chan);
        circuit_set_p_circid_chan(circ, m.id, &m.to->base_);
        fake_queue_cells(circ, &m.to->base_, CELL_DIRECTION_IN, 3);
        EXPECT_EQ(3u, circuitmux_num_cells_for_circuit(m.to->base_.cmux, circ));
        EXPECT_EQ(3u, circuitmux_num_cells(m.to->base_.cmux));
        fake_channel_t *other = m.to == a ? b : a;
        EXPECT_EQ(0u, circuitmux_num_circuits(other->base_.cmux));
        EXPECT_EQ(0u, circuitmux_num_cells(other->base_.cmux));
    }
    EXPECT_EQ(3, channel_flush_from_first_active_circuit(&a->base_, 10));
    EXPECT_EQ(0u, circuitmux_num_cells(a->base_.cmux));

    /* Marked, it keeps its old record under the old pair; the new pair finds nothing. */
    circuit_mark_for_close(static_cast<circuit_t *>(circ), END_CIRC_REASON_NONE);
    circuit_set_p_circid_chan(circ, 11, &a->base_);
    EXPECT_EQ(1u, circuitmux_num_circuits(a->base_.cmux));
    EXPECT_FALSE(circuitmux_is_circuit_attached(a->base_.cmux, static_cast<circuit_t *>(circ)));
    log_capture logs;
    update_circuit_on_cmux(static_cast<circuit_t *>(circ), CELL_DIRECTION_IN);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "called on non-attachd circuit"));
}

TEST_F(CellQueueTest, FirstCellMakesTheCircuitActive)
{
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *circ = fake_relay_circuit(a, 3);
    log_capture logs;
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 1);
    EXPECT_TRUE(circuitmux_is_circuit_active(a->base_.cmux, circ));
    EXPECT_EQ(1u, circuitmux_num_cells_for_circuit(a->base_.cmux, circ));
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 1);
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_GENERAL, "Made a circuit active."));
    EXPECT_EQ(2, channel_flush_from_first_active_circuit(&a->base_, 5));
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_GENERAL, "Made a circuit inactive."));
    EXPECT_EQ(0, channel_flush_from_first_active_circuit(&a->base_, 0));
    EXPECT_FALSE(circuitmux_is_circuit_active(a->base_.cmux, circ));
}

TEST_F(CellQueueTest, MarkedCircuitTakesNothing)
{
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *circ = fake_relay_circuit(a, 3);
    circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 1);
    EXPECT_EQ(0, circ->p_chan_cells.n);
}

TEST_F(CellQueueTest, StreamsBlockAt256AndResumeAt64)
{
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *circ = fake_relay_circuit(a, 3);
    edge_connection_t *s1 = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    edge_connection_t *s2 = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    s1->stream_id = 1;
    s2->stream_id = 2;
    s1->next_stream = s2;
    circ->n_streams = s1;

    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 255);
    EXPECT_FALSE(circ->streams_blocked_on_p_chan);
    EXPECT_FALSE(s1->edge_blocked_on_circ);
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 1);
    EXPECT_TRUE(circ->streams_blocked_on_p_chan);
    EXPECT_TRUE(s1->edge_blocked_on_circ);
    EXPECT_TRUE(s2->edge_blocked_on_circ);

    /* Down to 65 the block stays; at 64 it goes. */
    EXPECT_EQ(191, channel_flush_from_first_active_circuit(&a->base_, 191));
    EXPECT_EQ(65, circ->p_chan_cells.n);
    EXPECT_TRUE(s2->edge_blocked_on_circ);
    EXPECT_EQ(1, channel_flush_from_first_active_circuit(&a->base_, 1));
    EXPECT_FALSE(circ->streams_blocked_on_p_chan);
    EXPECT_FALSE(s1->edge_blocked_on_circ);
    EXPECT_FALSE(s2->edge_blocked_on_circ);

    /* A cell from a named stream while the flag is set stops that stream alone. */
    circ->streams_blocked_on_p_chan = 1;
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 1, 2);
    EXPECT_FALSE(s1->edge_blocked_on_circ);
    EXPECT_TRUE(s2->edge_blocked_on_circ);
    EXPECT_EQ(1, set_streams_blocked_on_circ(circ, &a->base_, 0, 0));

    circ->n_streams = nullptr;
    connection_free(s1);
    connection_free(s2);
}

TEST_F(CellQueueTest, DestroyCellsAlternateWithCircuitCells)
{
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *circ = fake_relay_circuit(a, 3);
    a->has_queued = 1; /* nothing is primed */
    ASSERT_EQ(0, channel_send_destroy(40, &a->base_, 0));
    ASSERT_EQ(0, channel_send_destroy(41, &a->base_, 0));
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 3);
    EXPECT_EQ(5u, circuitmux_num_cells(a->base_.cmux));
    EXPECT_EQ(4, channel_flush_from_first_active_circuit(&a->base_, 4));
    EXPECT_EQ((std::vector<uint8_t>{CELL_DESTROY, CELL_RELAY, CELL_DESTROY, CELL_RELAY}),
              commands(a));
    EXPECT_EQ(0, circuitmux_destroy_queue_len(a->base_.cmux));
    EXPECT_EQ(1u, circuitmux_num_cells(a->base_.cmux));
}

TEST_F(CellQueueTest, ActiveCircuitWithoutCellsIsRepairedAndClosed)
{
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *circ = fake_relay_circuit(a, 3);
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 2);
    /* Empty the queue behind the multiplexer's back. */
    cell_queue_clear(&circ->p_chan_cells);
    log_capture logs;
    EXPECT_EQ(0, channel_flush_from_first_active_circuit(&a->base_, 5));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Found a supposedly active circuit with no cells"));
    EXPECT_TRUE(circ->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_INTERNAL, circ->marked_for_close_reason);
    EXPECT_FALSE(circuitmux_is_circuit_active(a->base_.cmux, circ));
}

TEST_F(CellQueueTest, CellStatisticsOfRelayCircuits)
{
    or_options_t *options = get_options_mutable();
    options->CellStatistics = 1;
    options->TestingEnableCellStatsEvent = 1;
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *circ = fake_relay_circuit(a, 3);

    /* With nobody listening for CELL_STATS, nothing would ever drain per-cell records. */
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 2);
    EXPECT_EQ(2, channel_flush_from_first_active_circuit(&a->base_, 2));
    EXPECT_EQ(2u, circ->processed_cells);
    EXPECT_EQ(nullptr, circ->testing_cell_stats);

    int fds[2];
    ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    connection_t *ctl = connection_new(CONN_TYPE_CONTROL, AF_UNIX);
    ctl->s = fds[0];
    ctl->state = CONTROL_CONN_STATE_OPEN;
    ASSERT_EQ(0, connection_add(ctl));
    TO_CONTROL_CONN(ctl)->event_mask = (event_mask_t)1 << EVENT_CELL_STATS;
    control_update_global_event_mask();

    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 2);
    EXPECT_EQ(2, channel_flush_from_first_active_circuit(&a->base_, 2));
    EXPECT_EQ(4u, circ->processed_cells);
    ASSERT_NE(nullptr, circ->testing_cell_stats);
    ASSERT_EQ(2, smartlist_len(circ->testing_cell_stats));
    auto *ent =
        static_cast<testing_cell_stats_entry_t *>(smartlist_get(circ->testing_cell_stats, 0));
    EXPECT_EQ(CELL_RELAY, ent->command);
    EXPECT_EQ(1u, ent->removed);
    EXPECT_EQ(0u, ent->exitward);

    connection_remove(ctl);
    connection_free(ctl);
    (void)mox_close_socket(fds[1]);
    control_update_global_event_mask();
    options->CellStatistics = 0;
    options->TestingEnableCellStatsEvent = 0;
}

TEST_F(CellQueueTest, MemoryPressureIsNotedAndTheLimitRunsTheHandler)
{
    EXPECT_FALSE(have_been_under_memory_pressure());
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *circ = fake_relay_circuit(a, 3);
    or_options_t *options = get_options_mutable();

    /* At three quarters of the limit the time is noted; nothing is closed. */
    const size_t base = cell_queues_get_total_allocation();
    options->MaxMemInQueues = (base + 10 * packed_cell_mem_cost()) * 4 / 3 + 1;
    options->MaxMemInQueues_low_threshold = options->MaxMemInQueues / 4 * 3;
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 11);
    EXPECT_TRUE(have_been_under_memory_pressure());
    EXPECT_FALSE(circ->marked_for_close);
    EXPECT_EQ(11, circ->p_chan_cells.n);
    cell_queues_set_last_memory_pressure(approx_time() - MEMORY_PRESSURE_INTERVAL);
    EXPECT_TRUE(have_been_under_memory_pressure());
    cell_queues_set_last_memory_pressure(approx_time() - MEMORY_PRESSURE_INTERVAL - 1);
    EXPECT_FALSE(have_been_under_memory_pressure());

    /* At the limit the free-lists are emptied and the handler closes the circuit. */
    packed_cell_t *spare = packed_cell_new();
    packed_cell_free(spare);
    ASSERT_GT(packed_cell_freelist_len(), 0);
    options->MaxMemInQueues = cell_queues_get_total_allocation() + packed_cell_mem_cost();
    options->MaxMemInQueues_low_threshold = options->MaxMemInQueues / 4 * 3;
    log_capture logs;
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 1);
    EXPECT_EQ(0, packed_cell_freelist_len());
    EXPECT_EQ(0u, buf_freelists_allocation());
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, "We're low on memory."));
    EXPECT_TRUE(circ->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_RESOURCELIMIT, circ->marked_for_close_reason);
    /* Its cells are gone at once; the circuit itself waits for the close pass. */
    EXPECT_EQ(0, circ->p_chan_cells.n);
    EXPECT_EQ(0u, circuitmux_num_cells(a->base_.cmux));
}

/* The check's inline answer below the low threshold is the full check's: at the threshold
 * and on either side of it, with and without a cache counting toward the total. */
namespace
{
size_t cache_bytes_for_check = 0;
size_t cache_allocation_for_check(void)
{
    return cache_bytes_for_check;
}
} // namespace

TEST_F(CellQueueTest, InlineMemoryCheckDecidesAsTheFullCheck)
{
    or_options_t *options = get_options_mutable();
    /* The check notes pressure at the approximate time, so that time must not be 0. */
    update_approx_time(time(nullptr));
    /* Something queued, so that the threshold can lie below the total. */
    packed_cell_t *held = packed_cell_new();
    const struct {
        size_t cache;
        int threshold_offset; /* the low threshold less the total */
        bool noted;
    } rows[] = {
        {0, 1, false},    {0, 0, true},    {0, -1, true},
        {4096, 1, false}, {4096, 0, true}, {4096, -1, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.cache << " " << row.threshold_offset);
        cache_bytes_for_check = row.cache;
        circuit_oom_hooks_t hooks = {};
        if (row.cache)
            hooks.cache_allocation = cache_allocation_for_check;
        circuit_oom_set_hooks(&hooks);
        const size_t total = cell_queues_get_total_allocation();
        ASSERT_EQ(queued_mem_total() + row.cache, total);
        options->MaxMemInQueues = UINT64_C(8) << 30;
        options->MaxMemInQueues_low_threshold = (uint64_t)((int64_t)total + row.threshold_offset);
        bool noted[2];
        for (int full = 0; full < 2; ++full) {
            cell_queues_set_last_memory_pressure(0);
            EXPECT_EQ(0, full ? cell_queues_check_size_full() : cell_queues_check_size());
            noted[full] = cell_queues_last_memory_pressure() != 0;
        }
        EXPECT_EQ(row.noted, noted[0]);
        EXPECT_EQ(noted[1], noted[0]);
    }
    circuit_oom_set_hooks(nullptr);
    packed_cell_free(held);
}

namespace
{

/* What a queued cell leaves behind on a relay circuit between two channels. */
struct appended_state {
    std::vector<std::string> inward, exitward; /* the queued cells' bytes */
    std::vector<uint32_t> inward_stamps, exitward_stamps;
    unsigned mux_cells_prev, mux_cells_next, active_prev, active_next;
    unsigned blocked_on_p, blocked_on_n;
    int sched_prev, sched_next;
    size_t cells_alive, queued_mem;
    bool operator==(const appended_state &) const = default;
};

void read_queue(const cell_queue_t *q, std::vector<std::string> *bytes,
                std::vector<uint32_t> *stamps)
{
    for (const packed_cell_t *c = q->head; c; c = c->next) {
        bytes->emplace_back(c->body, sizeof(c->body));
        stamps->push_back(c->inserted_time);
    }
}

appended_state read_appended_state(or_circuit_t *circ, channel_t *prev, channel_t *next)
{
    appended_state st{};
    read_queue(&circ->p_chan_cells, &st.inward, &st.inward_stamps);
    read_queue(&circ->n_chan_cells, &st.exitward, &st.exitward_stamps);
    st.mux_cells_prev = circuitmux_num_cells(prev->cmux);
    st.mux_cells_next = circuitmux_num_cells(next->cmux);
    st.active_prev = circuitmux_num_active_circuits(prev->cmux);
    st.active_next = circuitmux_num_active_circuits(next->cmux);
    st.blocked_on_p = circ->streams_blocked_on_p_chan;
    st.blocked_on_n = circ->streams_blocked_on_n_chan;
    st.sched_prev = prev->scheduler_state;
    st.sched_next = next->scheduler_state;
    st.cells_alive = packed_cells_allocated();
    st.queued_mem = queued_mem_total();
    return st;
}

/* Two open channels of width wide and a relay circuit between them (3 inward, 0x10203
 * exitward); side is the channel toward direction. */
struct relay_between {
    fake_channel_t *prev, *next;
    or_circuit_t *circ;
    channel_t *side;
};
relay_between fake_relay_between(int wide, cell_direction_t direction)
{
    relay_between r;
    r.prev = fake_channel_new_open();
    r.next = fake_channel_new_open();
    r.prev->base_.wide_circ_ids = wide;
    r.next->base_.wide_circ_ids = wide;
    r.circ = fake_relay_circuit(r.prev, 3, r.next, 0x10203);
    r.side = direction == CELL_DIRECTION_IN ? &r.prev->base_ : &r.next->base_;
    return r;
}

struct timeval fixed_clock_now = {4000, 250000};
void fixed_clock(struct timeval *tv)
{
    *tv = fixed_clock_now;
}

} // namespace

/* A cell whose memory check answers before it is counted is queued as one queued past the low
 * threshold, which is counted and packed before the full check: the same bytes, stamps, counts,
 * blocks and scheduler states, in either direction, at both widths, over a queue at the
 * streams' high mark and with streams blocked. The threshold one byte above the total with the
 * cell counted takes the short way and notes nothing; at that total it notes pressure. */
TEST_F(CellQueueTest, CellQueuedBeforeItsMemoryCheckEndsAsOneQueuedAfterIt)
{
    const struct {
        cell_direction_t direction;
        int wide;
        int waiting;     /* cells queued before, on the same side */
        bool blocked;    /* the side's streams blocked before */
        streamid_t from; /* the stream the cell comes from */
    } rows[] = {
        {CELL_DIRECTION_IN, 1, 0, false, 0},
        {CELL_DIRECTION_IN, 0, 0, false, 0},
        {CELL_DIRECTION_OUT, 1, 0, false, 0},
        {CELL_DIRECTION_OUT, 0, 3, false, 0},
        {CELL_DIRECTION_IN, 1, 2, false, 9},
        {CELL_DIRECTION_IN, 1, CELL_QUEUE_HIGHWATER_SIZE - 1, false, 0},
        {CELL_DIRECTION_OUT, 1, CELL_QUEUE_HIGHWATER_SIZE - 1, false, 0},
        {CELL_DIRECTION_IN, 1, 2, true, 5},
        {CELL_DIRECTION_OUT, 0, 1, true, 0},
    };
    /* The low threshold less the total once the cell is counted; the last is far below it. */
    const struct {
        int64_t offset;
        bool noted;
    } thresholds[] = {{1, false}, {0, true}, {-1, true}, {INT64_MIN, true}};
    mox_gettimeofday_cached_set_clock_for_testing(fixed_clock);
    update_approx_time(time(nullptr));
    or_options_t *options = get_options_mutable();
    for (const auto &row : rows) {
        std::vector<appended_state> states;
        for (const auto &t : thresholds) {
            SCOPED_TRACE(testing::Message()
                         << "direction " << row.direction << " wide " << row.wide << " waiting "
                         << row.waiting << " offset " << t.offset);
            fake_channel_test_teardown();
            fake_channel_test_setup();
            mox_gettimeofday_cache_clear();
            const relay_between r = fake_relay_between(row.wide, row.direction);
            fake_channel_t *prev = r.prev, *next = r.next;
            or_circuit_t *circ = r.circ;
            channel_t *side = r.side;
            fake_queue_cells(circ, side, row.direction, row.waiting);
            if (row.blocked)
                (void)set_streams_blocked_on_circ(circ, side, 1, 0);

            cell_t cell;
            cell.circ_id = row.direction == CELL_DIRECTION_IN ? 3 : 0x10203;
            cell.command = CELL_RELAY;
            for (int i = 0; i < CELL_PAYLOAD_SIZE; ++i)
                cell.payload[i] = (uint8_t)(i * 7 + row.waiting);
            const size_t total = cell_queues_get_total_allocation() + packed_cell_mem_cost();
            options->MaxMemInQueues = UINT64_C(8) << 30;
            options->MaxMemInQueues_low_threshold =
                t.offset == INT64_MIN ? 0 : (uint64_t)((int64_t)total + t.offset);
            cell_queues_set_last_memory_pressure(0);
            append_cell_to_circuit_queue(circ, side, &cell, row.direction, row.from);
            EXPECT_EQ(t.noted, cell_queues_last_memory_pressure() != 0);
            options->MaxMemInQueues_low_threshold = options->MaxMemInQueues / 4 * 3;
            states.push_back(read_appended_state(circ, &prev->base_, &next->base_));
            const appended_state &st = states.back();
            const auto &queued = row.direction == CELL_DIRECTION_IN ? st.inward : st.exitward;
            ASSERT_EQ((size_t)row.waiting + 1, queued.size());
            const circid_t id = row.direction == CELL_DIRECTION_IN ? 3u : 0x10203u;
            EXPECT_EQ(row.wide ? id : (id & 0xffffu),
                      packed_cell_get_circid(row.direction == CELL_DIRECTION_IN
                                                 ? circ->p_chan_cells.tail
                                                 : circ->n_chan_cells.tail,
                                             row.wide));
            EXPECT_EQ(0, memcmp(queued.back().data() + (row.wide ? 5 : 3), cell.payload,
                                CELL_PAYLOAD_SIZE));
            EXPECT_EQ(row.blocked || row.waiting + 1 >= CELL_QUEUE_HIGHWATER_SIZE,
                      (row.direction == CELL_DIRECTION_IN ? st.blocked_on_p : st.blocked_on_n) !=
                          0);
            EXPECT_EQ((unsigned)row.waiting + 1, st.mux_cells_prev + st.mux_cells_next);
            if (states.size() > 1) {
                EXPECT_TRUE(states.front() == st);
            }
        }
    }
    mox_gettimeofday_cached_set_clock_for_testing(nullptr);
    mox_gettimeofday_cache_clear();
}

TEST_F(CellQueueTest, PoolUsageDump)
{
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *circ = fake_relay_circuit(a, 3);
    a->has_queued = 1;
    fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, 4);
    ASSERT_EQ(0, channel_send_destroy(9, &a->base_, 0));
    log_capture logs;
    dump_cell_pool_usage(LOG_NOTICE);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_MM, "4 cells allocated on 1 circuits. 1 cells leaked."));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_MM, "wait on free-lists"));
}

/* Random queueing, flushing, refusing, destroying, closing of circuits and channels: after
 * every step the channel counters balance, every live packed cell is somewhere, and every
 * multiplexer agrees with its circuits. */
TEST_F(CellQueueTest, RandomOperationsKeepTheInvariants)
{
    std::mt19937 rng(12345);
    std::vector<fake_channel_t *> chans;
    for (int i = 0; i < 4; ++i)
        chans.push_back(fake_channel_new_open());
    std::vector<or_circuit_t *> circs;
    circid_t next_id = 1;
    auto pick = [&](size_t n) { return (size_t)(rng() % n); };
    auto usable = [](fake_channel_t *f) { return !CHANNEL_CONDEMNED(&f->base_); };

    auto check = [&]() {
        channel_assert_counter_consistency();
        size_t cells = 0;
        SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, c)
        {
            cells += (size_t)c->n_chan_cells.n + (size_t)TO_OR_CIRCUIT(c)->p_chan_cells.n;
            if (c->n_mux) {
                ASSERT_EQ((unsigned)c->n_chan_cells.n,
                          circuitmux_num_cells_for_circuit(c->n_mux, c));
            }
        }
        SMARTLIST_FOREACH_END(c);
        for (fake_channel_t *f : chans) {
            if (f->base_.cmux) {
                cells += (size_t)circuitmux_destroy_queue_len(f->base_.cmux);
                assert_circuit_mux_okay(&f->base_);
            }
            for (const cell_queue_entry_t *q = f->base_.outgoing_queue.head; q; q = q->next)
                if (q->type == CELL_QUEUE_PACKED)
                    ++cells;
        }
        ASSERT_EQ(cells, packed_cells_allocated());
    };

    for (int step = 0; step < 3000; ++step) {
        const int op = (int)pick(12);
        fake_channel_t *f = chans[pick(chans.size())];
        switch (op) {
        case 0: { /* a new circuit between two usable channels */
            fake_channel_t *g = chans[pick(chans.size())];
            /* Never back to the previous hop, as relays refuse. */
            if (usable(f) && usable(g) && f != g) {
                const circid_t p_id = next_id++, n_id = next_id++;
                circs.push_back(fake_relay_circuit(f, p_id, g, n_id));
            }
            break;
        }
        case 1:
        case 2:
        case 3: { /* cells on a live circuit */
            if (circs.empty())
                break;
            or_circuit_t *c = circs[pick(circs.size())];
            if (c->marked_for_close)
                break;
            const bool out = rng() & 1;
            channel_t *chan = out ? c->n_chan : c->p_chan;
            if (chan)
                fake_queue_cells(c, chan, out ? CELL_DIRECTION_OUT : CELL_DIRECTION_IN,
                                 1 + (int)pick(20));
            break;
        }
        case 4:
            if (usable(f))
                (void)channel_flush_some_cells(&f->base_, 1 + (int)pick(40));
            break;
        case 5:
            f->refuse_writes = !f->refuse_writes;
            if (usable(f) && !f->refuse_writes)
                (void)channel_flush_cells(&f->base_);
            break;
        case 6:
            if (usable(f))
                (void)channel_send_destroy(100000 + (circid_t)step, &f->base_, 0);
            break;
        case 7:
            if (!circs.empty()) {
                or_circuit_t *c = circs[pick(circs.size())];
                if (!c->marked_for_close)
                    circuit_mark_for_close(c, END_CIRC_REASON_FINISHED);
            }
            break;
        case 8: /* the one-second pass */
            circuit_close_all_marked();
            circs.clear();
            SMARTLIST_FOREACH(circuit_get_global_list(), circuit_t *, c,
                              circs.push_back(TO_OR_CIRCUIT(c)));
            break;
        case 10: /* the transport asks for writes; the scheduler serves in its own pass */
            if (usable(f))
                scheduler_channel_wants_writes(&f->base_);
            break;
        case 11:
            scheduler_run();
            break;
        case 9: /* now and then a channel goes away and a new one comes */
            if (pick(10) == 0 && usable(f)) {
                channel_close_from_lower_layer(&f->base_);
                channel_closed(&f->base_);
                chans.push_back(fake_channel_new_open());
            }
            break;
        }
        ASSERT_NO_FATAL_FAILURE(check()) << "step " << step << " op " << op;
    }
    circuit_close_all_marked();
    for (fake_channel_t *f : chans) {
        if (usable(f)) {
            f->refuse_writes = 0;
            while (channel_flush_some_cells(&f->base_, 256) > 0) {
            }
        }
    }
    check();
}

} // namespace

namespace
{

/* A packed cell leaving for an empty output buffer becomes the buffer's chunk: it stops being
 * counted as a cell and is counted as buffer memory instead, and its block comes back to the
 * cell free-list when the buffer lets go of it. A buffer holding data copies the next cell. */
TEST_F(CellQueueTest, EmptyOutputBufferTakesThePackedCellsMemory)
{
    packed_cell_freelist_clear();
    const size_t cells0 = packed_cells_allocated();
    const size_t mem0 = queued_mem_total();
    const size_t bufmem0 = buf_get_total_allocation();
    buf_t *buf = buf_new();

    packed_cell_t *first = packed_cell_new();
    memset(first->body, 0x33, sizeof(first->body));
    packed_cell_t *second = packed_cell_new();
    memset(second->body, 0x44, sizeof(second->body));
    EXPECT_EQ(cells0 + 2, packed_cells_allocated());
    EXPECT_EQ(mem0 + 2 * PACKED_CELL_MEM_COST, queued_mem_total());

    ASSERT_EQ(514, packed_cell_write_to_buf(first, 514, buf));
    EXPECT_EQ(cells0 + 1, packed_cells_allocated());
    EXPECT_EQ(0, packed_cell_freelist_len());
    EXPECT_EQ(PACKED_CELL_BLOCK_ALLOC, buf_allocation(buf));
    EXPECT_EQ(bufmem0 + PACKED_CELL_BLOCK_ALLOC, buf_get_total_allocation());
    EXPECT_EQ(mem0 + PACKED_CELL_MEM_COST + PACKED_CELL_BLOCK_ALLOC, queued_mem_total());

    ASSERT_EQ(1028, packed_cell_write_to_buf(second, 514, buf));
    EXPECT_EQ(cells0, packed_cells_allocated());
    EXPECT_EQ(1, packed_cell_freelist_len());
    EXPECT_EQ(mem0 + buf_allocation(buf), queued_mem_total());

    std::string out(1028, '\0');
    peek_from_buf(&out[0], out.size(), buf);
    EXPECT_EQ(std::string(514, '\x33') + std::string(514, '\x44'), out);

    buf_free(buf);
    EXPECT_EQ(2, packed_cell_freelist_len());
    EXPECT_EQ(mem0, queued_mem_total());
    EXPECT_EQ(bufmem0, buf_get_total_allocation());
    /* Both blocks serve as cells again. */
    packed_cell_t *again[2] = {packed_cell_new(), packed_cell_new()};
    EXPECT_EQ(0, packed_cell_freelist_len());
    for (packed_cell_t *c : again)
        packed_cell_free_(c);
    packed_cell_freelist_clear();
    buf_freelists_clear();
}

/* The injectable clock of the packed-cell write test. */
struct timeval write_clock_now;
void write_clock(struct timeval *tv)
{
    *tv = write_clock_now;
}

/* How a packed cell's write left the world: its result, the buffer's bytes and chunks (size,
 * length, stamp), and the cell, free-list and memory figures. */
struct packed_write_outcome {
    int r = 0;
    std::string bytes;
    std::vector<std::vector<size_t>> chunks;
    size_t cells = 0, freelist = 0, mem = 0, bufmem = 0;
    bool operator==(const packed_write_outcome &) const = default;
};
void PrintTo(const packed_write_outcome &o, std::ostream *os)
{
    *os << "result " << o.r << ", bytes " << ::testing::PrintToString(o.bytes) << ", chunks";
    for (const auto &ch : o.chunks)
        *os << " {" << ch[0] << " " << ch[1] << " " << ch[2] << "}";
    *os << ", cells " << o.cells << ", free-list " << o.freelist << ", memory " << o.mem
        << ", buffer memory " << o.bufmem;
}

struct packed_write_case {
    const char *what;
    size_t before;      /* bytes written into the buffer first, in default chunks */
    bool behind_cell;   /* a cell adopted by the buffer first */
    size_t len;         /* bytes of the cell written */
    bool clock_moved;   /* the cached time moved since the last chunk was stamped */
    bool freelist_full; /* no room on the cell free-list */
    size_t near_limit;  /* when non-zero, the buffer's length is set this far below the limit */
};

/* The general road of a packed cell to a buffer, as the TLS channel takes it. */
int packed_cell_write_general_road(packed_cell_t *cell, size_t len, buf_t *buf)
{
    bool adopted = false;
    const int r = buf_append_or_adopt(buf, packed_cell_block(cell), PACKED_CELL_BLOCK_ALLOC,
                                      cell->body, len, packed_cell_block_release, &adopted);
    packed_cell_finish_append(cell, adopted);
    return r;
}

/* One write of case c from a fresh start, by packed_cell_write_to_buf or the general road. */
packed_write_outcome packed_write_once(const packed_write_case &c, bool fast)
{
    packed_cell_freelist_clear();
    buf_freelists_clear();
    write_clock_now = {6000, 125000};
    mox_gettimeofday_cache_clear();
    buf_t *buf = buf_new();
    std::string before(c.before, '\x61');
    if (c.behind_cell) {
        packed_cell_t *first = packed_cell_new();
        memset(first->body, 0x62, sizeof(first->body));
        EXPECT_EQ(514, packed_cell_write_general_road(first, 514, buf));
        before = std::string(514, '\x62');
    } else if (c.before) {
        EXPECT_EQ((int)c.before, write_to_buf(before.data(), before.size(), buf));
    }
    packed_cell_t *cell = packed_cell_new();
    for (size_t i = 0; i < sizeof(cell->body); ++i)
        cell->body[i] = (char)(i * 7 + 1);
    if (c.freelist_full) {
        constexpr size_t max_len = PACKED_CELL_FREELIST_MAX_BYTES / sizeof(packed_cell_t);
        std::vector<packed_cell_t *> spare(max_len);
        for (auto &p : spare)
            p = packed_cell_new();
        for (auto &p : spare)
            packed_cell_free_(p);
        EXPECT_EQ((int)max_len, packed_cell_freelist_len());
    }
    {
        /* Making a chunk converts the cached time for the buffers' stamp. */
        buf_t *scratch = buf_new();
        EXPECT_EQ(1, write_to_buf("x", 1, scratch));
        buf_free(scratch);
    }
    if (c.clock_moved) {
        write_clock_now = {6001, 500000};
        mox_gettimeofday_cache_clear();
    }
    const size_t real_len = buf_datalen(buf);
    if (c.near_limit)
        buf->datalen = BUF_DATALEN_LIMIT - c.near_limit;
    const size_t cells0 = packed_cells_allocated(), mem0 = queued_mem_total();
    const size_t bufmem0 = buf_get_total_allocation();

    packed_write_outcome out;
    out.r = fast ? packed_cell_write_to_buf(cell, c.len, buf)
                 : packed_cell_write_general_road(cell, c.len, buf);
    if (c.near_limit)
        buf->datalen = buf->datalen - (BUF_DATALEN_LIMIT - c.near_limit) + real_len;
    out.bytes.resize(buf_datalen(buf));
    peek_from_buf(&out.bytes[0], out.bytes.size(), buf);
    for (const chunk_t *ch = buf->head; ch; ch = ch->next)
        out.chunks.push_back({ch->DBG_alloc, ch->datalen, ch->inserted_time});
    out.cells = cells0 - packed_cells_allocated();
    out.freelist = (size_t)packed_cell_freelist_len();
    out.mem = queued_mem_total() - mem0 + buf_allocation(buf);
    out.bufmem = buf_get_total_allocation() - bufmem0 + buf_allocation(buf);
    EXPECT_EQ(out.bytes.substr(0, before.size()), before);
    buf_free(buf);
    packed_cell_freelist_clear();
    buf_freelists_clear();
    return out;
}

/* packed_cell_write_to_buf's straight lines (a copy into the tail's room that recycles the cell
 * itself, an adoption by an empty buffer) end every write as the general road does: the same
 * result, bytes, chunks and stamps, cells, free-list and memory, also where they must step
 * aside: a tail without room, a split, a cell behind an adopted one, a time to convert, a full
 * free-list, a length at the buffer's limit. */
TEST_F(CellQueueTest, PackedCellWriteEndsAsTheGeneralRoad)
{
    mox_gettimeofday_cached_set_clock_for_testing(write_clock);
    const size_t room = 4096 - CHUNK_OVERHEAD;
    const packed_write_case cases[] = {
        {"empty, time converted", 0, false, 514, false, false, 0},
        {"empty, time moved", 0, false, 514, true, false, 0},
        {"empty, free-list full", 0, false, 514, false, true, 0},
        {"empty, a narrow cell", 0, false, 512, false, false, 0},
        {"fits with a byte to spare", room - 515, false, 514, false, false, 0},
        {"fits exactly", room - 514, false, 514, false, false, 0},
        {"fits, time moved", room - 515, false, 514, true, false, 0},
        {"fits, free-list full", room - 514, false, 514, false, true, 0},
        {"one byte short: split", room - 513, false, 514, false, false, 0},
        {"split, free-list full", room - 513, false, 514, false, true, 0},
        {"tail full: a new chunk", room, false, 514, true, false, 0},
        {"behind an adopted cell", 0, true, 514, false, false, 0},
        {"behind an adopted cell, free-list full", 0, true, 514, false, true, 0},
        {"nothing to append", 100, false, 0, false, false, 0},
        {"reaching the length limit", 100, false, 514, false, false, 514},
        {"a byte below the length limit", 100, false, 514, false, false, 515},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const packed_write_outcome fast = packed_write_once(c, true);
        const packed_write_outcome general = packed_write_once(c, false);
        EXPECT_EQ(fast, general);
        EXPECT_EQ(fast.cells, 1u);
    }
    mox_gettimeofday_cached_set_clock_for_testing(nullptr);
}

} // namespace

namespace
{

/* Cells of several circuits leave a channel in the multiplexer's order (newest active first,
 * then in turn), whichever side of a circuit is queued: a circuit with both sides answers each
 * multiplexer for the side that multiplexer holds, and one whose two sides share a channel
 * answers for its exitward side first, as the table would. */
TEST_F(CellQueueTest, CellsOfSeveralCircuitsLeaveInTheMultiplexersOrder)
{
    struct queued {
        int circ; /* index into the circuits made */
        bool out; /* toward the next hop */
        int cells;
    };
    const struct {
        const char *what;
        int n_circs;
        bool two_sided; /* circuit 0 goes on from a to b */
        bool same_chan; /* ... or back out on a itself */
        std::vector<queued> queue;
        int max;
        std::vector<circid_t> order_on_a;
    } cases[] = {
        {"three one-sided",
         3,
         false,
         false,
         {{0, false, 2}, {1, false, 3}, {2, false, 1}},
         10,
         {12, 11, 10, 11, 10, 11}},
        {"a cut short",
         3,
         false,
         false,
         {{0, false, 2}, {1, false, 3}, {2, false, 1}},
         4,
         {12, 11, 10, 11}},
        {"two-sided, inward",
         2,
         true,
         false,
         {{0, false, 2}, {1, false, 2}, {0, true, 3}},
         10,
         {11, 10, 11, 10}},
        {"two-sided, both ways",
         2,
         true,
         false,
         {{0, true, 3}, {1, false, 1}, {0, false, 2}},
         10,
         {10, 11, 10}},
        {"sides on one channel",
         2,
         true,
         true,
         {{0, true, 2}, {1, false, 2}},
         10,
         {11, 30, 11, 30}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_channel_t *a = fake_channel_new_open();
        fake_channel_t *b = fake_channel_new_open();
        fake_channel_t *next = c.same_chan ? a : b;
        std::vector<or_circuit_t *> circs;
        for (int i = 0; i < c.n_circs; ++i)
            circs.push_back(i == 0 && c.two_sided ? fake_relay_circuit(a, 10, next, 30)
                                                  : fake_relay_circuit(a, (circid_t)(10 + i)));
        for (const queued &q : c.queue) {
            or_circuit_t *x = circs[(size_t)q.circ];
            fake_queue_cells(x, q.out ? x->n_chan : x->p_chan,
                             q.out ? CELL_DIRECTION_OUT : CELL_DIRECTION_IN, q.cells);
        }
        for (or_circuit_t *x : circs) {
            circuit_t *base = x;
            /* With both sides on a, a's table answers for the exitward one. */
            const int on_a = c.same_chan && x->n_chan ? x->n_chan_cells.n : x->p_chan_cells.n;
            EXPECT_EQ((unsigned)on_a, circuitmux_num_cells_for_circuit(a->base_.cmux, base));
            EXPECT_EQ(on_a > 0, circuitmux_is_circuit_active(a->base_.cmux, base) != 0);
            if (x->n_chan && !c.same_chan) {
                EXPECT_EQ((unsigned)x->n_chan_cells.n,
                          circuitmux_num_cells_for_circuit(b->base_.cmux, base));
            }
        }
        EXPECT_EQ((int)c.order_on_a.size(),
                  channel_flush_from_first_active_circuit(&a->base_, c.max));
        std::vector<circid_t> order;
        for (const auto &w : fake_channel_written(a))
            order.push_back(w.circ_id);
        EXPECT_EQ(c.order_on_a, order);
        assert_circuit_mux_okay(&a->base_);
        assert_circuit_mux_okay(&b->base_);
        for (or_circuit_t *x : circs)
            circuit_mark_for_close(x, END_CIRC_REASON_NONE);
        circuit_close_all_marked();
    }
}

} // namespace

namespace
{

/* A policy that only records the counts it is told, to show which queueings reach it. */
std::vector<unsigned> told_counts;
void record_set_n_cells(circuitmux_t *, circuitmux_policy_data_t *, circuit_t *,
                        circuitmux_policy_circ_data_t *, unsigned int n_cells)
{
    told_counts.push_back(n_cells);
}
const circuitmux_policy_t counting_policy = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, record_set_n_cells,
    nullptr, nullptr, nullptr,
};

/* Each cell queued on a circuit that already has cells waiting moves only the counts, and the
 * multiplexer ends as the general recount leaves it: the same totals, the circuit active on the
 * side queued; a policy that hears of counts still hears of every one, and the first cell still
 * makes the circuit active. */
TEST_F(CellQueueTest, CellsQueuedBehindOthersKeepTheMultiplexersCounts)
{
    const struct {
        const char *what;
        bool out; /* queued toward the next hop of a two-sided circuit */
        bool policy;
        int cells;
    } cases[] = {
        {"inward, one cell", false, false, 1},    {"inward, several", false, false, 5},
        {"exitward, several", true, false, 4},    {"inward, counts told", false, true, 3},
        {"exitward, counts told", true, true, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_channel_t *a = fake_channel_new_open();
        fake_channel_t *b = fake_channel_new_open();
        or_circuit_t *circ = fake_relay_circuit(a, 5, b, 6);
        or_circuit_t *other = fake_relay_circuit(a, 7);
        fake_channel_t *side = c.out ? b : a;
        circuitmux_t *cmux = side->base_.cmux;
        told_counts.clear();
        if (c.policy)
            circuitmux_set_policy(cmux, &counting_policy);
        /* Another circuit's cells share the totals. */
        fake_queue_cells(other, &a->base_, CELL_DIRECTION_IN, 2);
        const unsigned before = circuitmux_num_cells(cmux);
        const unsigned active_before = circuitmux_num_active_circuits(cmux);
        told_counts.clear();
        fake_queue_cells(circ, &side->base_, c.out ? CELL_DIRECTION_OUT : CELL_DIRECTION_IN,
                         c.cells);
        EXPECT_EQ((unsigned)c.cells, circuitmux_num_cells_for_circuit(cmux, circ));
        EXPECT_EQ(before + (unsigned)c.cells, circuitmux_num_cells(cmux));
        EXPECT_EQ(active_before + 1, circuitmux_num_active_circuits(cmux));
        EXPECT_TRUE(circuitmux_is_circuit_active(cmux, circ));
        std::vector<unsigned> expect_told;
        if (c.policy)
            for (int i = 1; i <= c.cells; ++i)
                expect_told.push_back((unsigned)i);
        EXPECT_EQ(expect_told, told_counts);
        assert_circuit_mux_okay(&side->base_);
        EXPECT_EQ((int)before + c.cells,
                  channel_flush_from_first_active_circuit(&side->base_, 100));
        EXPECT_EQ(0u, circuitmux_num_cells(cmux));
        EXPECT_EQ(0u, circuitmux_num_active_circuits(cmux));
        EXPECT_FALSE(circuitmux_is_circuit_active(cmux, circ));
        if (c.policy)
            circuitmux_set_policy(cmux, nullptr);
        circuit_mark_for_close(circ, END_CIRC_REASON_NONE);
        circuit_mark_for_close(other, END_CIRC_REASON_NONE);
        circuit_close_all_marked();
    }
}

} // namespace

namespace
{

/* A queued copy of a cell is its wire form, built here byte by byte: with 4-byte ids the id is
 * put in network order and the rest of the record copied at once, so ids whose bytes differ in
 * each place, every command byte's extremes and a payload unlike its neighbours show any byte
 * that lands in the wrong place. A cell reused from the free-list brings old bytes: none may
 * survive (with 2-byte ids the last two stay zero). */
TEST_F(CellQueueTest, QueuedCopyIsTheWireFormOfTheCellAtBothWidths)
{
    const struct {
        int wide;
        circid_t id;
        uint8_t command;
    } cases[] = {
        {1, 0x01020304u, CELL_RELAY},
        {1, 0u, 0},
        {1, 0xffffffffu, 255},
        {1, 0x80000001u, CELL_DESTROY},
        {0, 0x0102u, CELL_RELAY},
        {0, 0xabcdef12u, 255},
        {0, 0u, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "wide " << c.wide << " id " << c.id);
        /* A dirty cell waits on the free-list, so the copy is made over it. */
        packed_cell_t *dirty = packed_cell_new();
        memset(dirty->body, 0xa5, sizeof(dirty->body));
        packed_cell_free_(dirty);

        cell_t cell;
        memset(&cell, 0x77, sizeof(cell));
        cell.circ_id = c.id;
        cell.command = c.command;
        for (int i = 0; i < CELL_PAYLOAD_SIZE; ++i)
            cell.payload[i] = (uint8_t)(i * 13 + c.id);

        std::string want;
        if (c.wide) {
            for (int shift = 24; shift >= 0; shift -= 8)
                want.push_back((char)(c.id >> shift));
        } else {
            want.push_back((char)(c.id >> 8));
            want.push_back((char)c.id);
        }
        want.push_back((char)c.command);
        want.append(reinterpret_cast<const char *>(cell.payload), CELL_PAYLOAD_SIZE);
        if (!c.wide)
            want.append(2, '\0');
        ASSERT_EQ(want.size(), sizeof(dirty->body));

        cell_queue_t queue;
        cell_queue_init(&queue);
        cell_queue_append_packed_copy(nullptr, &queue, 0, &cell, c.wide, 0);
        ASSERT_EQ(1, queue.n);
        EXPECT_EQ(std::string(queue.head->body, sizeof(queue.head->body)), want);
        EXPECT_EQ(c.wide ? c.id : (c.id & 0xffffu), packed_cell_get_circid(queue.head, c.wide));
        cell_queue_clear(&queue);
    }
    packed_cell_freelist_clear();
}

} // namespace

namespace
{

/* The injectable clock of the stamp test. */
struct timeval stamp_clock_now;
void stamp_clock(struct timeval *tv)
{
    *tv = stamp_clock_now;
}

/* A queued cell is stamped with the low 32 bits of the cached monotonic milliseconds. The stamp
 * is read without a call only while the cache holds the time converted last: each step below
 * keeps the cached time, moves the clock with the cache emptied (as a loop turn does), or moves
 * only the clock. The short read must leave to the conversion an empty cache (a zero second,
 * which the next read fills from the clock even when it equals the time converted last), a time
 * before 1970, and one whose milliseconds do not fit 32 bits. */
TEST_F(CellQueueTest, QueuedCellsAreStampedWithTheCachedMonotonicMilliseconds)
{
    mox_gettimeofday_cached_set_clock_for_testing(stamp_clock);
    enum step_kind { KEEP, MOVE, CLOCK_ONLY };
    const struct {
        time_t sec;
        long usec;
        step_kind kind;
    } steps[] = {
        {1000, 500000, MOVE},
        {1000, 500000, KEEP},
        {1000, 500000, KEEP},
        {1000, 999600, MOVE},
        {1000, 999600, KEEP},
        {2000, 0, MOVE},
        {2500, 0, CLOCK_ONLY},
        {0, 7000, MOVE},
        {0, 7000, KEEP},
        {3000, 0, CLOCK_ONLY},
        {3000, 0, KEEP},
        {-5, 0, MOVE},
        {-5, 0, KEEP},
        {0, 0, MOVE},
        {5000000000, 1499, MOVE},
        {5000000000, 1499, KEEP},
        {2000, 0, MOVE},
        {2000, 0, KEEP},
        /* A cache of {-1, 0} equals what is kept for times before 1970, whose milliseconds
         * are 0; one a microsecond away does not, nor an empty one. */
        {-1, 0, MOVE},
        {-1, 0, KEEP},
        {-1, 1, MOVE},
        {-1, 1, KEEP},
        {-1, 0, MOVE},
        {0, 0, MOVE},
        {0, 0, KEEP},
        {-1, 0, CLOCK_ONLY},
        {-1, 0, KEEP},
        {0, 999999, MOVE},
        {-1, 0, MOVE},
        {1500, 0, MOVE},
        {1500, 0, KEEP},
        {-1, 0, MOVE},
    };
    struct timeval cached = {0, 0};
    for (const auto &s : steps) {
        SCOPED_TRACE(testing::Message() << s.sec << "." << s.usec << " kind " << s.kind);
        if (s.kind != KEEP) {
            stamp_clock_now.tv_sec = s.sec;
            stamp_clock_now.tv_usec = s.usec;
        }
        if (s.kind == MOVE)
            mox_gettimeofday_cache_clear();
        /* What the cached reading gives: the clock when the cache is empty, else the cache. */
        if (s.kind == MOVE || cached.tv_sec == 0)
            cached = stamp_clock_now;
        struct timeval want = cached;
        if (want.tv_sec < 0)
            want = {0, 0};
        const uint32_t want_ms = (uint32_t)tv_to_msec(&want);

        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell_queue_t queue;
        cell_queue_init(&queue);
        cell_queue_append_packed_copy(nullptr, &queue, 0, &cell, 1, 0);
        ASSERT_EQ(1, queue.n);
        EXPECT_EQ(want_ms, queue.head->inserted_time);
        EXPECT_EQ(nullptr, queue.head->next);
        cell_queue_clear(&queue);
    }
    mox_gettimeofday_cached_set_clock_for_testing(nullptr);
    mox_gettimeofday_cache_clear();
    packed_cell_freelist_clear();
}

/* What a policy hears of circuits going active and inactive and sending, as text. */
std::vector<std::string> heard;
std::string circ_name(const circuit_t *circ)
{
    return std::to_string(CONST_TO_OR_CIRCUIT(circ)->p_circ_id);
}
void hear_active(circuitmux_t *, circuitmux_policy_data_t *, circuit_t *circ,
                 circuitmux_policy_circ_data_t *)
{
    heard.push_back("active " + circ_name(circ));
}
void hear_inactive(circuitmux_t *, circuitmux_policy_data_t *, circuit_t *circ,
                   circuitmux_policy_circ_data_t *)
{
    heard.push_back("inactive " + circ_name(circ));
}
void hear_xmit(circuitmux_t *, circuitmux_policy_data_t *, circuit_t *circ,
               circuitmux_policy_circ_data_t *, unsigned int n_cells)
{
    heard.push_back("sent " + std::to_string(n_cells) + " of " + circ_name(circ));
}
/* A policy that hears of counts takes every queueing and sending through the general calls. */
void ignore_set_n_cells(circuitmux_t *, circuitmux_policy_data_t *, circuit_t *,
                        circuitmux_policy_circ_data_t *, unsigned int)
{
}
const circuitmux_policy_t hearing_policy = {
    nullptr,       nullptr, nullptr,   nullptr, hear_active,
    hear_inactive, nullptr, hear_xmit, nullptr, nullptr,
};
const circuitmux_policy_t hearing_policy_with_counts = {
    nullptr,   nullptr, nullptr, nullptr, hear_active, hear_inactive, ignore_set_n_cells,
    hear_xmit, nullptr, nullptr,
};
const circuitmux_policy_t no_policy_with_counts = {
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ignore_set_n_cells,
    nullptr, nullptr, nullptr,
};

struct timeval ewma_now = {1000000000, 0};
void ewma_clock(struct timeval *tv)
{
    *tv = ewma_now;
}

/* The fixed clock and the thirty-second EWMA half-life the multiplexer scenarios run under, put
 * back as they were when it goes. */
struct scenario_clock {
    double halflife;
    scenario_clock()
    {
        mox_gettimeofday_cached_set_clock_for_testing(ewma_clock);
        mox_gettimeofday_cache_clear();
        update_approx_time(ewma_now.tv_sec);
        or_options_t *options = get_options_mutable();
        halflife = options->CircuitPriorityHalflife;
        options->CircuitPriorityHalflife = 30.0;
        cell_ewma_set_scale_factor(options, nullptr);
    }
    ~scenario_clock()
    {
        get_options_mutable()->CircuitPriorityHalflife = halflife;
        cell_ewma_set_scale_factor(nullptr, nullptr);
        mox_gettimeofday_cached_set_clock_for_testing(nullptr);
        mox_gettimeofday_cache_clear();
    }
    scenario_clock(const scenario_clock &) = delete;
    scenario_clock &operator=(const scenario_clock &) = delete;
};

/* A scenario on channels a and b, as words: "q<circuit><side><cells>" queues cells on a
 * circuit's side (circuit 0 goes on from a to b, 1 and 2 are on a only; side a is inward, b
 * exitward), "f<channel><most>" flushes a channel, "d<channel><id>" queues a DESTROY on it. */
struct mux_step {
    char op;
    int circ;
    bool on_b;
    int n;
};
std::vector<mux_step> parse_mux_steps(const char *words)
{
    std::vector<mux_step> steps;
    for (const char *w = words; *w;) {
        mux_step st{w[0], 0, false, 0};
        ++w;
        if (st.op == 'q' || st.op == 'v')
            st.circ = *w++ - '0';
        st.on_b = *w++ == 'b';
        char *end = nullptr;
        st.n = (int)strtol(w, &end, 10);
        w = end;
        while (*w == ' ')
            ++w;
        steps.push_back(st);
    }
    return steps;
}

/* The transports of a scenario take this many more cells each (negative: any number), then
 * refuse. */
int writes_left[2] = {-1, -1};
int (*fake_write_packed)(channel_t *, packed_cell_t *) = nullptr;
fake_channel_t *scenario_chans[2] = {nullptr, nullptr};
/* What a transport's next write does first, as code the write can reach: queue a DESTROY for
 * this id, or (with a circuit) queue one cell on that circuit's side on this channel. */
circid_t destroy_on_write[2] = {0, 0};
or_circuit_t *queue_on_write[2] = {nullptr, nullptr};
int counted_write_packed(channel_t *chan, packed_cell_t *cell)
{
    const int side = chan == &scenario_chans[1]->base_ ? 1 : 0;
    if (const circid_t id = destroy_on_write[side]) {
        destroy_on_write[side] = 0;
        EXPECT_EQ(0, channel_send_destroy(id, chan, 0));
    }
    if (or_circuit_t *circ = queue_on_write[side]) {
        queue_on_write[side] = nullptr;
        fake_queue_cells(circ, chan, side ? CELL_DIRECTION_OUT : CELL_DIRECTION_IN, 1);
    }
    int &left = writes_left[side];
    if (left == 0)
        return 0;
    if (left > 0)
        --left;
    return fake_write_packed(chan, cell);
}

/* What channel_flush_from_first_active_circuit does, the general way: one cell at a time, each
 * written by channel_write_packed_cell (which reads the clock and re-estimates the queue itself)
 * and told to the multiplexer on its own, with a relay circuit's cell statistics noted as the
 * flush notes them. */
int flush_cell_by_cell(channel_t *chan, int max)
{
    int n = 0;
    circuitmux_t *cmux = chan->cmux;
    while (n < max) {
        cell_queue_t *destroy_queue = nullptr;
        circuit_t *circ = circuitmux_get_first_active_circuit(cmux, &destroy_queue);
        if (destroy_queue) {
            channel_write_packed_cell(chan, cell_queue_pop(destroy_queue));
            circuitmux_notify_xmit_destroy(cmux);
            ++n;
            continue;
        }
        if (!circ)
            break;
        cell_queue_t *queue =
            circ->n_chan == chan ? &circ->n_chan_cells : &TO_OR_CIRCUIT(circ)->p_chan_cells;
        packed_cell_t *cell = cell_queue_pop(queue);
        if (get_options()->CellStatistics && !CIRCUIT_IS_ORIGIN(circ)) {
            struct timeval tv;
            mox_gettimeofday_cached(&tv);
            TO_OR_CIRCUIT(circ)->total_cell_waiting_time +=
                (uint32_t)tv_to_msec(&tv) - cell->inserted_time;
            ++TO_OR_CIRCUIT(circ)->processed_cells;
        }
        channel_write_packed_cell(chan, cell);
        circuitmux_notify_xmit_cells_and_set(cmux, circ, 1, (unsigned)queue->n);
        ++n;
    }
    return n;
}

/* The whole of a scenario as text: after every step the multiplexers' totals, each circuit's
 * count and activity on each side, the circuits' EWMA averages, and the cells written; with
 * all_counts also each channel's outgoing queue, its transmitted counts and queue estimate,
 * each circuit's cell statistics and the layer's totals (as moved by the scenario). Flushes go
 * through flush. Besides q, f and d, "r<channel><n>" lets a transport take n more cells
 * (negative: any number), "o<channel>0" flushes a channel's outgoing queue, and the channel's
 * next write queues a DESTROY for id n after "w<channel><n>", or a cell on a circuit's side
 * after "v<circuit><channel>0". */
std::vector<std::string>
run_mux_scenario(const char *words, const circuitmux_policy_t *policy,
                 int (*flush)(channel_t *, int) = channel_flush_from_first_active_circuit,
                 bool all_counts = false)
{
    const std::vector<mux_step> steps = parse_mux_steps(words);
    std::vector<std::string> trace;
    heard.clear();
    fake_channel_t *a = fake_channel_new_open();
    fake_channel_t *b = fake_channel_new_open();
    circuitmux_set_policy(a->base_.cmux, policy);
    circuitmux_set_policy(b->base_.cmux, policy);
    a->has_queued = 1; /* a DESTROY waits for the flush */
    b->has_queued = 1;
    or_circuit_t *circs[3] = {fake_relay_circuit(a, 10, b, 20), fake_relay_circuit(a, 11),
                              fake_relay_circuit(a, 12)};
    const bool ewma = policy && policy->pick_active_circuit;
    scenario_chans[0] = a;
    scenario_chans[1] = b;
    writes_left[0] = writes_left[1] = -1;
    destroy_on_write[0] = destroy_on_write[1] = 0;
    queue_on_write[0] = queue_on_write[1] = nullptr;
    fake_write_packed = a->base_.write_packed_cell;
    a->base_.write_packed_cell = b->base_.write_packed_cell = counted_write_packed;
    channel_global_counters_t before;
    channel_get_global_counters_for_testing(&before);
    for (const mux_step &st : steps) {
        channel_t *chan = st.on_b ? &b->base_ : &a->base_;
        std::string line(1, st.op);
        if (st.op == 'q')
            fake_queue_cells(circs[st.circ], chan, st.on_b ? CELL_DIRECTION_OUT : CELL_DIRECTION_IN,
                             st.n);
        else if (st.op == 'f')
            line += " flushed " + std::to_string(flush(chan, st.n));
        else if (st.op == 'r')
            writes_left[st.on_b ? 1 : 0] = st.n;
        else if (st.op == 'o')
            line += " flushed " + std::to_string(channel_flush_cells(chan));
        else if (st.op == 'w')
            destroy_on_write[st.on_b ? 1 : 0] = (circid_t)st.n;
        else if (st.op == 'v')
            queue_on_write[st.on_b ? 1 : 0] = circs[st.circ];
        else
            EXPECT_EQ(0, channel_send_destroy((circid_t)st.n, chan, 0));
        for (fake_channel_t *f : {a, b}) {
            circuitmux_t *cmux = f->base_.cmux;
            assert_circuit_mux_okay(&f->base_);
            line += " | " + std::to_string(circuitmux_num_cells(cmux)) + "/" +
                    std::to_string(circuitmux_num_active_circuits(cmux));
            for (or_circuit_t *c : circs) {
                if (!circuitmux_is_circuit_attached(cmux, c))
                    continue;
                line += " " + std::to_string(circuitmux_num_cells_for_circuit(cmux, c)) +
                        (circuitmux_is_circuit_active(cmux, c) ? "+" : "-");
                if (ewma) {
                    unsigned int tick = 0;
                    char avg[32];
                    snprintf(avg, sizeof(avg), "~%.6f",
                             cell_ewma_get_circuit_count(cmux, c, &tick));
                    line += avg;
                }
            }
            line += " :";
            for (const auto &w : fake_channel_written(f))
                line += " " + std::to_string(w.command) + "@" + std::to_string(w.circ_id);
            if (all_counts)
                line += " waiting " +
                        std::to_string(chan_cell_queue_len(&f->base_.outgoing_queue)) + " sent " +
                        std::to_string(f->base_.n_cells_xmitted) + "/" +
                        std::to_string(f->base_.n_bytes_xmitted) + " estimate " +
                        std::to_string(f->base_.bytes_queued_for_xmit);
        }
        if (all_counts) {
            for (or_circuit_t *c : circs)
                line += " stats " + std::to_string(c->processed_cells) + "/" +
                        std::to_string(c->total_cell_waiting_time);
            channel_global_counters_t now;
            channel_get_global_counters_for_testing(&now);
            /* Every cell given to the channels was written or waits; nothing is dropped. */
            EXPECT_EQ(a->base_.n_cells_xmitted + b->base_.n_cells_xmitted,
                      now.cells_passed_to_lower_layer - before.cells_passed_to_lower_layer);
            EXPECT_EQ(a->base_.n_bytes_xmitted + b->base_.n_bytes_xmitted,
                      now.bytes_passed_to_lower_layer - before.bytes_passed_to_lower_layer);
            EXPECT_EQ((uint64_t)(chan_cell_queue_len(&a->base_.outgoing_queue) +
                                 chan_cell_queue_len(&b->base_.outgoing_queue)),
                      now.cells_in_queues - before.cells_in_queues);
            EXPECT_EQ(now.cells_queued - before.cells_queued,
                      now.cells_in_queues - before.cells_in_queues +
                          now.cells_passed_to_lower_layer - before.cells_passed_to_lower_layer);
            line +=
                " totals " + std::to_string(now.cells_queued - before.cells_queued) + "/" +
                std::to_string(now.bytes_queued - before.bytes_queued) + " " +
                std::to_string(now.cells_in_queues - before.cells_in_queues) + "/" +
                std::to_string(now.bytes_in_queues - before.bytes_in_queues) + " " +
                std::to_string(now.cells_passed_to_lower_layer -
                               before.cells_passed_to_lower_layer) +
                "/" +
                std::to_string(now.bytes_passed_to_lower_layer -
                               before.bytes_passed_to_lower_layer) +
                " " +
                std::to_string(now.estimated_total_queue_size - before.estimated_total_queue_size);
        }
        trace.push_back(line);
    }
    trace.insert(trace.end(), heard.begin(), heard.end());
    for (or_circuit_t *c : circs)
        circuit_mark_for_close(c, END_CIRC_REASON_NONE);
    circuit_close_all_marked();
    /* The channels outlive the policy tables the test made. */
    circuitmux_set_policy(a->base_.cmux, nullptr);
    circuitmux_set_policy(b->base_.cmux, nullptr);
    return trace;
}

/* A circuit that starts waiting while no other is active, and one whose run leaves it last or
 * empties the active list, take short ways through the multiplexer; with other circuits active,
 * DESTROYs waiting, the exitward side, or the EWMA policy choosing, each step ends as it does
 * when every queueing and sending goes the general way (forced by a policy that hears of
 * counts): the same counts, activity, averages and cells, and the same events heard. */
TEST_F(CellQueueTest, ShortWaysThroughTheMultiplexerEndAsTheGeneralOnes)
{
    const struct {
        const char *what;
        const char *steps;
        size_t n_steps;
    } cases[] = {
        {"one cell at a time", "q1a1 fa1 q1a1 fa5 q1a1 fa1", 6},
        {"a run, then the rest", "q1a3 fa1 fa1 q1a2 fa9", 5},
        {"several circuits", "q1a1 q2a2 fa1 q0a1 fa2 fa9 q2a1 fa1", 8},
        {"DESTROYs waiting", "da40 q1a2 da41 fa1 fa1 fa9 q1a1 da42 fa9", 9},
        {"exitward and inward", "q0b2 q0a1 fb1 q1a1 fa9 fb9 q0b1 fb1", 8},
        {"circuits take turns", "q1a2 q2a2 q0a2 fa2 fa1 q1a3 fa3 fa9", 8},
    };
    circuitmux_policy_t ewma_with_counts = ewma_policy;
    ewma_with_counts.notify_set_n_cells = ignore_set_n_cells;
    const struct {
        const char *what;
        const circuitmux_policy_t *fast;
        const circuitmux_policy_t *general;
    } policies[] = {
        {"no policy", nullptr, &no_policy_with_counts},
        {"hearing", &hearing_policy, &hearing_policy_with_counts},
        {"EWMA", &ewma_policy, &ewma_with_counts},
    };
    const scenario_clock clock;
    for (const auto &p : policies) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(p.what) + ", " + c.what);
            const std::vector<std::string> fast = run_mux_scenario(c.steps, p.fast);
            const std::vector<std::string> general = run_mux_scenario(c.steps, p.general);
            EXPECT_EQ(general, fast);
            EXPECT_EQ(c.n_steps, parse_mux_steps(c.steps).size());
            if (p.fast == &hearing_policy) {
                EXPECT_LT(c.n_steps, fast.size()); /* the policy heard something */
            }
        }
    }
}

/* A flush sends a circuit's cells in one run, each written and counted inline and the run told
 * to the multiplexer at once, while the circuit is the only choice; a DESTROY waiting, another
 * active circuit, a policy, cell statistics or a transport that refuses (cells then wait in the
 * outgoing queue) make it step aside. In every case each step ends as flushing cell by cell the
 * general way ends it: the same cells written and waiting, multiplexer counts, activity and
 * averages, events heard, channel counts and estimates, cell statistics and layer totals. */
TEST_F(CellQueueTest, FlushedRunsEndAsCellByCellFlushes)
{
    /* EWMA requires the circuit it is told of to still rank first, which a circuit made active
     * while another sends would break; its scenarios leave those out. */
    const struct {
        const char *steps;
        bool under_ewma;
    } cases[] = {
        {"q1a3 fa1 fa9 q1a1 fa1", true},            /* one circuit alone */
        {"q1a3 da40 fa2 fa9 q1a2 da41 fa9", true},  /* a DESTROY waiting */
        {"q1a3 q2a2 fa3 fa9 q2a1 q0a1 fa9", true},  /* a second active circuit */
        {"q1a4 ra2 fa9 ra-1 fa1 oa0 fa9", true},    /* the transport refusing mid-run */
        {"ra0 q1a2 fa9 ra-1 q1a1 fa9 oa0", true},   /* refusing from the first cell */
        {"q1a2 da40 ra1 fa9 ra-1 oa0 fa9", true},   /* a refusal behind a DESTROY */
        {"q0b3 q0a1 rb1 fb9 fa9 rb-1 ob0", true},   /* the exitward side */
        {"q1a4 wa40 fa9 q1a3 wa41 fa2 fa9", true},  /* a DESTROY queued by a write mid-run */
        {"q1a4 v2a0 fa9 q1a2 v0a0 fa1 fa9", false}, /* a circuit made active by a write */
        {"q0b3 v0b0 wb42 fb9 fb9", false},          /* both, exitward */
    };
    const circuitmux_policy_t *policies[] = {nullptr, &hearing_policy, &ewma_policy,
                                             &hearing_policy_with_counts};
    const scenario_clock clock;
    for (const int stats : {0, 1}) {
        get_options_mutable()->CellStatistics = stats;
        for (const circuitmux_policy_t *policy : policies) {
            for (const auto &c : cases) {
                if (policy == &ewma_policy && !c.under_ewma)
                    continue;
                const char *steps = c.steps;
                SCOPED_TRACE(std::string(steps) + (stats ? ", cell statistics" : "") +
                             (policy == &ewma_policy      ? ", EWMA"
                              : policy == &hearing_policy ? ", hearing"
                              : policy                    ? ", hearing counts"
                                                          : ""));
                const std::vector<std::string> runs =
                    run_mux_scenario(steps, policy, channel_flush_from_first_active_circuit, true);
                const std::vector<std::string> by_cell =
                    run_mux_scenario(steps, policy, flush_cell_by_cell, true);
                EXPECT_EQ(by_cell, runs);
            }
        }
    }
    get_options_mutable()->CellStatistics = 0;
}

} // namespace

namespace
{

/* Brings chan to state through the scheduler's own moves. */
void drive_scheduler_to(channel_t *chan, int state)
{
    scheduler_release_channel(chan);
    if (state == SCHED_CHAN_WAITING_FOR_CELLS || state == SCHED_CHAN_PENDING)
        scheduler_channel_wants_writes(chan);
    if (state == SCHED_CHAN_WAITING_TO_WRITE || state == SCHED_CHAN_PENDING)
        scheduler_channel_has_waiting_cells(chan);
    ASSERT_EQ(state, chan->scheduler_state);
}

/* What, besides the state the cell leaves, a queueing may do on its way. */
enum road_extra : unsigned {
    ROAD_DEBUG_LOG = 1u << 0,      /* debug lines are taken */
    ROAD_EMPTY_FREELIST = 1u << 1, /* no packed cell waits for reuse */
    ROAD_HEARING = 1u << 2,        /* the side's multiplexer has a policy told of activity */
    ROAD_NO_CACHED = 1u << 3,      /* the circuit holds no cached multiplexer entry */
    ROAD_STALE_STAMP = 1u << 4,    /* the time cache was emptied since the last stamp */
    ROAD_CALLED_CACHE = 1u << 5,   /* the cache's size is only known through its call */
    ROAD_PRESSURE = 1u << 6,       /* the total with the cell reaches the low threshold */
};

struct road_case {
    const char *what;
    cell_direction_t direction;
    int wide;
    int waiting; /* cells queued before on the side */
    bool blocked;
    streamid_t from;
    int sched; /* the side channel's scheduler state before the cell */
    unsigned extra;
};

struct road_outcome {
    appended_state st;
    std::vector<std::string> heard;
    int made_active_lines;
    bool pressure_noted;
    bool operator==(const road_outcome &) const = default;
};

/* Sets up c on fresh channels and queues one cell by the public call or by the general road. */
road_outcome queue_by_road(const road_case &c, bool general)
{
    fake_channel_test_teardown();
    fake_channel_test_setup();
    heard.clear();
    mox_gettimeofday_cache_clear();
    std::unique_ptr<log_capture> logs;
    if (c.extra & ROAD_DEBUG_LOG)
        logs = std::make_unique<log_capture>();
    const relay_between r = fake_relay_between(c.wide, c.direction);
    or_circuit_t *circ = r.circ;
    channel_t *side = r.side;
    if (c.extra & ROAD_HEARING)
        circuitmux_set_policy(side->cmux, &hearing_policy);
    fake_queue_cells(circ, side, c.direction, c.waiting);
    if (c.blocked)
        (void)set_streams_blocked_on_circ(circ, side, 1, 0);
    /* A stamp converted from the cache, and a cell waiting for reuse. */
    cell_t scratch;
    memset(&scratch, 0, sizeof(scratch));
    cell_queue_t scratch_queue;
    cell_queue_init(&scratch_queue);
    cell_queue_append_packed_copy(nullptr, &scratch_queue, 0, &scratch, 1, 0);
    cell_queue_clear(&scratch_queue);
    if (c.extra & ROAD_EMPTY_FREELIST)
        packed_cell_freelist_clear();
    if (c.extra & ROAD_NO_CACHED) {
        if (c.direction == CELL_DIRECTION_IN)
            circ->p_mux_entry = nullptr;
        else
            circ->n_mux_entry = nullptr;
    }
    if (c.extra & ROAD_STALE_STAMP)
        mox_gettimeofday_cache_clear();
    drive_scheduler_to(side, c.sched);
    circuit_oom_hooks_t hooks = {};
    cache_bytes_for_check = 4096;
    hooks.cache_allocation = cache_allocation_for_check;
    if (!(c.extra & ROAD_CALLED_CACHE))
        hooks.cache_allocation_counter = &cache_bytes_for_check;
    circuit_oom_set_hooks(&hooks);
    or_options_t *options = get_options_mutable();
    options->MaxMemInQueues = UINT64_C(8) << 30;
    options->MaxMemInQueues_low_threshold =
        (c.extra & ROAD_PRESSURE)
            ? (uint64_t)(cell_queues_get_total_allocation() + packed_cell_mem_cost())
            : options->MaxMemInQueues / 4 * 3;
    cell_queues_set_last_memory_pressure(0);
    heard.clear();
    if (logs)
        logs->clear();

    cell_t cell;
    cell.circ_id = c.direction == CELL_DIRECTION_IN ? 3 : 0x10203;
    cell.command = CELL_RELAY;
    for (int i = 0; i < CELL_PAYLOAD_SIZE; ++i)
        cell.payload[i] = (uint8_t)(i * 5 + c.waiting);
    if (general)
        append_cell_to_circuit_queue_general(circ, side, &cell, c.direction, c.from);
    else
        append_cell_to_circuit_queue(circ, side, &cell, c.direction, c.from);

    road_outcome out;
    out.st = read_appended_state(circ, &r.prev->base_, &r.next->base_);
    out.heard = heard;
    out.made_active_lines = logs ? logs->count(LOG_DEBUG, LD_GENERAL, "Made a circuit active.") : 0;
    out.pressure_noted = cell_queues_last_memory_pressure() != 0;
    options->MaxMemInQueues_low_threshold = options->MaxMemInQueues / 4 * 3;
    circuit_oom_set_hooks(nullptr);
    circuitmux_set_policy(side->cmux, nullptr);
    return out;
}

} // namespace

/* A cell queued by the public call, whether it takes the road without calls or that road steps
 * aside, leaves what the general road leaves: the same bytes and stamps, counts, activity,
 * stream blocks, scheduler states, policy events, log lines and memory pressure. The rows sit
 * on each side of every test the road without calls makes: the queue empty or not, one short
 * of the high-water mark and at it, blocked streams with and without a stream, each scheduler
 * state, debug lines taken, no cell to reuse, a policy, no cached entry, a stale stamp, a cache
 * known only by its call, memory pressure, and either direction and width. */
TEST_F(CellQueueTest, CellQueuedByEitherRoadEndsTheSame)
{
    constexpr int P = SCHED_CHAN_PENDING, W = SCHED_CHAN_WAITING_TO_WRITE;
    constexpr int HW = CELL_QUEUE_HIGHWATER_SIZE;
    const road_case cases[] = {
        {"first cell", CELL_DIRECTION_IN, 1, 0, false, 0, P, 0},
        {"first cell, narrow ids", CELL_DIRECTION_IN, 0, 0, false, 0, W, 0},
        {"first cell exitward", CELL_DIRECTION_OUT, 1, 0, false, 0, P, 0},
        {"first cell from a stream", CELL_DIRECTION_IN, 1, 0, false, 9, P, 0},
        {"second cell", CELL_DIRECTION_IN, 1, 1, false, 0, P, 0},
        {"cells waiting exitward", CELL_DIRECTION_OUT, 0, 3, false, 0, W, 0},
        {"one short of the high-water mark", CELL_DIRECTION_IN, 1, HW - 3, false, 0, P, 0},
        {"nearly at the high-water mark", CELL_DIRECTION_IN, 1, HW - 2, false, 0, P, 0},
        {"at the high-water mark", CELL_DIRECTION_IN, 1, HW - 1, false, 0, P, 0},
        {"at the high-water mark exitward", CELL_DIRECTION_OUT, 1, HW - 1, false, 0, W, 0},
        {"blocked, from a stream", CELL_DIRECTION_IN, 1, 2, true, 9, P, 0},
        {"blocked, from no stream", CELL_DIRECTION_IN, 1, 2, true, 0, P, 0},
        {"blocked exitward", CELL_DIRECTION_OUT, 1, 1, true, 5, P, 0},
        {"scheduler idle", CELL_DIRECTION_IN, 1, 0, false, 0, SCHED_CHAN_IDLE, 0},
        {"scheduler waiting for cells", CELL_DIRECTION_IN, 1, 2, false, 0,
         SCHED_CHAN_WAITING_FOR_CELLS, 0},
        {"debug lines, first cell", CELL_DIRECTION_IN, 1, 0, false, 0, P, ROAD_DEBUG_LOG},
        {"debug lines, cells waiting", CELL_DIRECTION_IN, 1, 2, false, 0, P, ROAD_DEBUG_LOG},
        {"no cell to reuse", CELL_DIRECTION_IN, 1, 2, false, 0, P, ROAD_EMPTY_FREELIST},
        {"no cell to reuse, first cell", CELL_DIRECTION_OUT, 1, 0, false, 0, P,
         ROAD_EMPTY_FREELIST},
        {"policy, first cell", CELL_DIRECTION_IN, 1, 0, false, 0, P, ROAD_HEARING},
        {"policy, cells waiting", CELL_DIRECTION_IN, 1, 3, false, 0, P, ROAD_HEARING},
        {"no cached entry", CELL_DIRECTION_IN, 1, 2, false, 0, P, ROAD_NO_CACHED},
        {"no cached entry, first cell", CELL_DIRECTION_OUT, 1, 0, false, 0, P, ROAD_NO_CACHED},
        {"stale stamp", CELL_DIRECTION_IN, 1, 2, false, 0, P, ROAD_STALE_STAMP},
        {"cache known by its call", CELL_DIRECTION_IN, 1, 2, false, 0, P, ROAD_CALLED_CACHE},
        {"memory pressure", CELL_DIRECTION_IN, 1, 2, false, 0, P, ROAD_PRESSURE},
        {"memory pressure, first cell", CELL_DIRECTION_OUT, 0, 0, false, 0, W, ROAD_PRESSURE},
    };
    mox_gettimeofday_cached_set_clock_for_testing(fixed_clock);
    update_approx_time(time(nullptr));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const road_outcome general = queue_by_road(c, true);
        const road_outcome either = queue_by_road(c, false);
        EXPECT_TRUE(general == either);
        const auto &queued =
            c.direction == CELL_DIRECTION_IN ? either.st.inward : either.st.exitward;
        ASSERT_EQ((size_t)c.waiting + 1, queued.size());
        std::string payload(CELL_PAYLOAD_SIZE, '\0');
        for (int i = 0; i < CELL_PAYLOAD_SIZE; ++i)
            payload[i] = (char)(uint8_t)(i * 5 + c.waiting);
        EXPECT_EQ(payload, queued.back().substr(c.wide ? 5 : 3, CELL_PAYLOAD_SIZE));
        EXPECT_EQ((c.extra & ROAD_DEBUG_LOG) && c.waiting == 0 ? 1 : 0, either.made_active_lines);
        EXPECT_EQ((c.extra & ROAD_HEARING) && c.waiting == 0, !either.heard.empty());
        EXPECT_EQ((c.extra & ROAD_PRESSURE) != 0, either.pressure_noted);
    }
    mox_gettimeofday_cached_set_clock_for_testing(nullptr);
    mox_gettimeofday_cache_clear();
}

/* The memory check read without a call answers as the full check does, with no cache, a cache
 * that registers its counter, one known only by its call, and one that gives both (whose
 * counter is then the figure), as the counter moves without the hooks being installed again,
 * for the check before a cell is counted and after, on each side of the low threshold, and as
 * the threshold changes in the installed record or with another record installed. */
TEST_F(CellQueueTest, MemoryCheckReadsTheCacheCounterAsTheFullCheckDoes)
{
    enum hook_kind { NO_HOOK, COUNTER, CALL, COUNTER_AND_CALL };
    const hook_kind kinds[] = {NO_HOOK, COUNTER, CALL, COUNTER_AND_CALL};
    const size_t cache_sizes[] = {0, 4096, 100000, 512};
    const size_t extras[] = {0, packed_cell_mem_cost()};
    const int64_t offsets[] = {1, 0, -1};
    update_approx_time(time(nullptr));
    packed_cell_t *held = packed_cell_new();
    or_options_t *installed = get_options_mutable();
    or_options_t *other = options_new();
    options_init(other);
    for (const hook_kind kind : kinds) {
        size_t counter = 0;
        circuit_oom_hooks_t hooks = {};
        if (kind == COUNTER || kind == COUNTER_AND_CALL)
            hooks.cache_allocation_counter = &counter;
        if (kind == CALL || kind == COUNTER_AND_CALL)
            hooks.cache_allocation = cache_allocation_for_check;
        circuit_oom_set_hooks(&hooks);
        for (const size_t cache : cache_sizes) {
            counter = cache;
            /* Installed with the counter, the call is never asked. */
            cache_bytes_for_check = kind == CALL ? cache : (size_t)1 << 40;
            const size_t total = queued_mem_total() + (kind == NO_HOOK ? 0 : cache);
            ASSERT_EQ(total, cell_queues_get_total_allocation());
            for (const size_t extra : extras) {
                for (const int64_t offset : offsets) {
                    for (int swapped = 0; swapped < 2; ++swapped) {
                        SCOPED_TRACE(testing::Message()
                                     << "hook " << kind << " cache " << cache << " extra " << extra
                                     << " offset " << offset << " swapped " << swapped);
                        or_options_t *options = swapped ? other : installed;
                        if (swapped) {
                            ASSERT_EQ(installed, options_swap_current_(other));
                        }
                        ASSERT_EQ(options, get_options());
                        options->MaxMemInQueues = UINT64_C(8) << 30;
                        options->MaxMemInQueues_low_threshold =
                            (uint64_t)((int64_t)(total + extra) + offset);
                        EXPECT_EQ(kind != CALL && offset > 0,
                                  cell_queues_check_size_passes_with(extra));
                        bool noted[2];
                        for (int full = 0; full < 2; ++full) {
                            cell_queues_set_last_memory_pressure(0);
                            EXPECT_EQ(0, full ? cell_queues_check_size_full()
                                              : cell_queues_check_size());
                            noted[full] = cell_queues_last_memory_pressure() != 0;
                        }
                        EXPECT_EQ((int64_t)extra + offset <= 0, noted[0]);
                        EXPECT_EQ(noted[1], noted[0]);
                        if (swapped) {
                            ASSERT_EQ(other, options_swap_current_(installed));
                        }
                    }
                }
            }
        }
    }
    circuit_oom_set_hooks(nullptr);
    EXPECT_EQ(queued_mem_total(), cell_queues_get_total_allocation());
    or_options_free(other);
    packed_cell_free(held);
}
