/*
 * Checks how the scheduler decides which channels may write and for how long. A channel is pending
 * only while it both has cells waiting and wants writes; a pass then flushes pending channels
 * until the estimate of queued bytes, the queue heuristic, goes above the high watermark. Tests
 * queue cells on a relay circuit of a fake channel, report that the channel wants writes, and run
 * a pass directly, through the callback or from the event loop. Watermarks and heuristic outlive a
 * test, so the fixture resets them each time.
 */
#define SCHEDULER_PRIVATE
#include "or/link/scheduler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <event2/event.h>

#include "common/compat_libevent.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/link/cell_queue.h"
#include "or/link/channel.h"
#include "or/link/circuitmap.h"
#include "support/fake_channel.h"

namespace
{

class SchedulerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_channel_test_setup();
        scheduler_set_watermarks(16384, 32768, 16);
        // The time matters as much as the 0: the heuristic decays by the seconds passed since its
        // timestamp.
        scheduler_set_queue_heuristic(0, approx_time());
    }
    void TearDown() override { fake_channel_test_teardown(); }

    /* An open fake channel with a relay circuit on it whose queue toward it holds n cells. */
    static fake_channel_t *channel_with_cells(int n, circid_t id = 7)
    {
        fake_channel_t *f = fake_channel_new();
        fake_channel_open(f);
        queue_cells(f, n, id);
        return f;
    }
    static void queue_cells(fake_channel_t *f, int n, circid_t id)
    {
        // A circuit already on this channel under the id is reused, so repeated calls lengthen one
        // queue. The lookup includes the channel, so several channels can share the default id.
        circuit_t *circ = circuit_get_by_circid_channel(id, &f->base_);
        if (!circ)
            circ = fake_relay_circuit(f, id);
        fake_queue_cells(circ, &f->base_, CELL_DIRECTION_IN, n);
    }
    static size_t n_written(fake_channel_t *f) { return fake_channel_written(f).size(); }
};

TEST_F(SchedulerTest, WatermarksAreStored)
{
    scheduler_set_watermarks(100u << 20, 101u << 20, 1000);
    uint32_t lo = 0, hi = 0, mf = 0;
    scheduler_get_watermarks(&lo, &hi, &mf);
    EXPECT_EQ(100u << 20, lo);
    EXPECT_EQ(101u << 20, hi);
    EXPECT_EQ(1000u, mf);
}

// Each call breaks one rule and keeps the others: the low mark must be above 0, the high mark
// strictly above the low one (2 and 2 fail), and the flush limit at least 1.
TEST(SchedulerDeathTest, BadWatermarksAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(scheduler_set_watermarks(0, 2, 1), "lo > 0");
    EXPECT_DEATH(scheduler_set_watermarks(2, 2, 1), "hi > lo");
    EXPECT_DEATH(scheduler_set_watermarks(1, 2, 0), "max_flush > 0");
}

// The scheduler goes by what it is told: no cell is queued here, and the notifications alone move
// the state. Becoming pending triggers one run, and touching a pending channel adds no second
// entry.
TEST_F(SchedulerTest, StateMoves)
{
    fake_channel_t *f = fake_channel_new();
    channel_t *chan = &f->base_;
    EXPECT_EQ(SCHED_CHAN_IDLE, chan->scheduler_state);

    scheduler_channel_wants_writes(chan);
    EXPECT_EQ(SCHED_CHAN_WAITING_FOR_CELLS, chan->scheduler_state);
    const uint64_t triggers = scheduler_num_retriggers();
    scheduler_channel_has_waiting_cells(chan);
    EXPECT_EQ(SCHED_CHAN_PENDING, chan->scheduler_state);
    EXPECT_EQ(1, scheduler_num_pending());
    EXPECT_EQ(triggers + 1, scheduler_num_retriggers());
    scheduler_touch_channel(chan);
    EXPECT_EQ(1, scheduler_num_pending());

    scheduler_channel_doesnt_want_writes(chan);
    EXPECT_EQ(SCHED_CHAN_WAITING_TO_WRITE, chan->scheduler_state);
    EXPECT_EQ(0, scheduler_num_pending());
    scheduler_channel_has_waiting_cells(chan); /* no change */
    EXPECT_EQ(SCHED_CHAN_WAITING_TO_WRITE, chan->scheduler_state);
    scheduler_channel_wants_writes(chan);
    EXPECT_EQ(SCHED_CHAN_PENDING, chan->scheduler_state);

    scheduler_release_channel(chan);
    EXPECT_EQ(SCHED_CHAN_IDLE, chan->scheduler_state);
    EXPECT_EQ(0, scheduler_num_pending());

    scheduler_channel_has_waiting_cells(chan);
    EXPECT_EQ(SCHED_CHAN_WAITING_TO_WRITE, chan->scheduler_state);
    // From idle again, wanting writes and then not wanting them leads back to idle, because no
    // cells were reported in between.
    scheduler_release_channel(chan);
    scheduler_channel_wants_writes(chan);
    scheduler_channel_doesnt_want_writes(chan);
    EXPECT_EQ(SCHED_CHAN_IDLE, chan->scheduler_state);
}

TEST_F(SchedulerTest, HeuristicDecaysAndNeverWraps)
{
    // The value halves each second, so 800 is 100 after 3 seconds. After 64 more it must be 0, a
    // gap at which a plain shift of a 64-bit value would be undefined.
    const time_t t0 = 1000000;
    scheduler_set_queue_heuristic(800, t0);
    scheduler_update_queue_heuristic(t0 + 3);
    EXPECT_EQ(100u, scheduler_get_queue_heuristic());
    scheduler_update_queue_heuristic(t0 + 3 + 64);
    EXPECT_EQ(0u, scheduler_get_queue_heuristic());
    scheduler_set_queue_heuristic(1000, t0);
    scheduler_update_queue_heuristic(t0 - 5); /* the past: nothing */
    EXPECT_EQ(1000u, scheduler_get_queue_heuristic());

    // Taking 5000 from 1000 stops at 0 instead of wrapping to a huge unsigned value, which would
    // hold back every later pass.
    scheduler_set_queue_heuristic(1000, approx_time());
    scheduler_adjust_queue_size(nullptr, -1, 5000);
    EXPECT_EQ(0u, scheduler_get_queue_heuristic());
    scheduler_adjust_queue_size(nullptr, 1, 70);
    EXPECT_EQ(70u, scheduler_get_queue_heuristic());
}

// Queueing the cell only triggers the event. EVLOOP_NONBLOCK runs what is ready without waiting,
// and the unchanged trigger count afterwards shows that a drained channel asks for no further
// pass.
TEST_F(SchedulerTest, FirstCellMakesAWaitingChannelPendingAndTheEventRunsOnce)
{
    fake_channel_t *f = fake_channel_new();
    fake_channel_open(f);
    scheduler_channel_wants_writes(&f->base_);
    const uint64_t triggers = scheduler_num_retriggers();
    queue_cells(f, 1, 9);
    EXPECT_EQ(SCHED_CHAN_PENDING, f->base_.scheduler_state);
    EXPECT_EQ(triggers + 1, scheduler_num_retriggers());
    EXPECT_EQ(0u, n_written(f));

    /* The pass runs from the event loop, never inside the call that queued the cell. */
    event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
    EXPECT_EQ(1u, n_written(f));
    EXPECT_EQ(SCHED_CHAN_WAITING_FOR_CELLS, f->base_.scheduler_state);
    EXPECT_EQ(triggers + 1, scheduler_num_retriggers());
}

TEST_F(SchedulerTest, NothingRunsAtOrAboveTheLowMark)
{
    fake_channel_t *f = channel_with_cells(5);
    scheduler_channel_wants_writes(&f->base_);
    ASSERT_EQ(SCHED_CHAN_PENDING, f->base_.scheduler_state);
    // Exactly the low mark set in SetUp, so equality already blocks the pass. The channel stays
    // pending and nothing is retriggered.
    scheduler_set_queue_heuristic(16384, approx_time());
    const uint64_t triggers = scheduler_num_retriggers();
    scheduler_evt_callback(-1, 0, nullptr);
    EXPECT_EQ(0u, n_written(f));
    EXPECT_EQ(triggers, scheduler_num_retriggers());
    EXPECT_EQ(SCHED_CHAN_PENDING, f->base_.scheduler_state);
}

TEST_F(SchedulerTest, PassOutcomes)
{
    /* No cells writeable: the channel waits to write, untouched. */
    fake_channel_t *full = channel_with_cells(3);
    full->writeable = 0;
    scheduler_channel_wants_writes(&full->base_);
    /* Room for 4 of 10 cells: flushed and still pending afterwards, back in the heap. */
    fake_channel_t *more = channel_with_cells(10);
    more->writeable = 4;
    scheduler_channel_wants_writes(&more->base_);
    /* Room for more than it has: all flushed, waiting for cells. */
    fake_channel_t *drained = channel_with_cells(2);
    scheduler_channel_wants_writes(&drained->base_);
    ASSERT_EQ(3, scheduler_num_pending());

    scheduler_run();
    EXPECT_EQ(0u, n_written(full));
    EXPECT_EQ(SCHED_CHAN_WAITING_TO_WRITE, full->base_.scheduler_state);
    EXPECT_EQ(4u, n_written(more));
    EXPECT_EQ(SCHED_CHAN_PENDING, more->base_.scheduler_state);
    EXPECT_EQ(2u, n_written(drained));
    EXPECT_EQ(SCHED_CHAN_WAITING_FOR_CELLS, drained->base_.scheduler_state);
    EXPECT_EQ(1, scheduler_num_pending());

    /* The next pass serves the channel set aside once more. */
    scheduler_run();
    // The count covers both passes: the fake offers room for 4 cells each time, so 4 and 4 make 8
    // of the 10.
    EXPECT_EQ(8u, n_written(more));
}

TEST_F(SchedulerTest, HighWaterMarkStopsAPass)
{
    // With one cell per flush the total goes 512, 1024, 1536, 2048, and only the fourth is above
    // 2000. Passing the low mark of 1000 on the way does not stop a pass that has begun.
    scheduler_set_watermarks(1000, 2000, 1);
    fake_channel_t *f = channel_with_cells(20);
    f->grow_on_write = 1;
    scheduler_channel_wants_writes(&f->base_);
    scheduler_run();
    /* Each cell raises the heuristic by 512 bytes; the pass stops once it is above 2000. */
    EXPECT_EQ(4u, n_written(f));
    EXPECT_GT(scheduler_get_queue_heuristic(), 2000u);
    EXPECT_EQ(SCHED_CHAN_WAITING_FOR_CELLS, f->base_.scheduler_state);
    EXPECT_EQ(0, scheduler_num_pending());
}

// Two different channels without circuits also compare as 0, so a tie is not broken by identity.
TEST_F(SchedulerTest, EqualChannelsCompareEqual)
{
    fake_channel_t *a = fake_channel_new(), *b = fake_channel_new();
    EXPECT_EQ(0, scheduler_compare_channels(&a->base_, &a->base_));
    EXPECT_EQ(0, scheduler_compare_channels(&a->base_, &b->base_));
}

} // namespace
