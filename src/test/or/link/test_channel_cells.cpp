/*
 * Drives a channel's write, flush, queue and close paths over a fake transport and checks what the
 * transport took, what kept waiting and how the channel's and the layer's counters moved. A test
 * builds cells with the fixture's helpers, hands them to the channel, and steers the transport
 * through fields such as refuse_writes, writeable and bytes_queued. The layer's counters are
 * shared by all channels, so some tests compare two readings while others expect a start from
 * zero. The last test sends one cell down each of two in-run write calls and compares text
 * snapshots of the results.
 */
#define CHANNEL_CELLS_PRIVATE
#include "or/link/channel_cells.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "or/circuit/circuitlist.h"
#include "or/link/cell.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_st.h"
#include "or/link/circuitmap.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"

namespace
{

// Tests do not free the fake channels they make. Absolute checks such as packed_cells_allocated()
// being 0 hold only if a test starts with no packed cell alive.
class ChannelCellsTest : public ::testing::Test
{
  protected:
    void SetUp() override { fake_channel_test_setup(); }
    void TearDown() override { fake_channel_test_teardown(); }

    // Packs a zeroed cell, so all payload bytes are zero, into a newly allocated packed cell. The
    // channel's write calls take the result over; a test that only inspects it must free it. The
    // width must match the channel's wide_circ_ids wherever the channel reads the cell back,
    // because the width moves the command byte.
    static packed_cell_t *packed(circid_t id, uint8_t command = CELL_RELAY, int wide = 0)
    {
        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell.circ_id = id;
        cell.command = command;
        packed_cell_t *p = packed_cell_new();
        cell_pack(p, &cell, wide);
        return p;
    }
    // Allocated on the heap because channel_write_cell() takes the cell over.
    // channel_queue_cell(), on the incoming side, is given a cell on the stack instead.
    static cell_t *fixed(circid_t id, uint8_t command = CELL_RELAY)
    {
        auto *cell = static_cast<cell_t *>(mox_malloc_zero(sizeof(cell_t)));
        cell->circ_id = id;
        cell->command = command;
        return cell;
    }
    // Returns a copy, so a reading taken before an action stays fixed while the live counters move
    // on.
    static channel_global_counters_t counters()
    {
        channel_global_counters_t c;
        channel_get_global_counters_for_testing(&c);
        return c;
    }
    // Lists the circuit ids in the order the transport took the cells. The record is cumulative:
    // cells from earlier flushes stay at the front.
    static std::vector<circid_t> ids(fake_channel_t *f)
    {
        std::vector<circid_t> out;
        for (const auto &w : fake_channel_written(f))
            out.push_back(w.circ_id);
        return out;
    }
};

TEST_F(ChannelCellsTest, OpenChannelWithEmptyQueueWritesAtOnce)
{
    fake_channel_t *f = fake_channel_new();
    fake_channel_open(f);
    const channel_global_counters_t before = counters();
    channel_write_packed_cell(&f->base_, packed(1));
    channel_write_cell(&f->base_, fixed(2));
    // Ten bytes of payload, which the byte count below relies on.
    var_cell_t *var = var_cell_new(10);
    var->command = CELL_VPADDING;
    channel_write_var_cell(&f->base_, var);

    ASSERT_EQ(3u, fake_channel_written(f).size());
    EXPECT_EQ(CELL_QUEUE_PACKED, fake_channel_written(f)[0].kind);
    EXPECT_EQ(CELL_QUEUE_FIXED, fake_channel_written(f)[1].kind);
    EXPECT_EQ(CELL_QUEUE_VAR, fake_channel_written(f)[2].kind);
    const channel_global_counters_t after = counters();
    // cells_in_queues is a level and ends where it began, while cells_queued is a running total
    // that also counts cells which never had to wait.
    EXPECT_EQ(before.cells_in_queues, after.cells_in_queues);
    EXPECT_EQ(before.cells_queued + 3, after.cells_queued);
    // A fixed or packed cell with a narrow id takes 512 bytes. The variable cell takes 15: two for
    // the id, one for the command, two for the length and ten of payload.
    EXPECT_EQ(before.bytes_passed_to_lower_layer + 512 + 512 + 15,
              after.bytes_passed_to_lower_layer);
    EXPECT_EQ(3u, f->base_.n_cells_xmitted);
    // Only packed cells are tracked by this count, so it shows that the first cell was released
    // after its write and says nothing of the other two.
    EXPECT_EQ(0u, packed_cells_allocated());
}

TEST_F(ChannelCellsTest, CellsWaitUntilTheChannelOpensAndDieWhenItCloses)
{
    fake_channel_t *f = fake_channel_new();
    channel_write_packed_cell(&f->base_, packed(1));
    channel_write_packed_cell(&f->base_, packed(2));
    EXPECT_TRUE(fake_channel_written(f).empty());
    EXPECT_EQ(2u, counters().cells_in_queues);
    // Two narrow cells of 512 bytes each.
    EXPECT_EQ(1024u, f->base_.bytes_in_queue);
    EXPECT_EQ(1, channel_has_queued_writes(&f->base_));

    // Opening is itself the trigger: no flush is called here, yet both cells leave in the order
    // they were written.
    fake_channel_open(f);
    EXPECT_EQ((std::vector<circid_t>{1, 2}), ids(f));
    EXPECT_EQ(0u, counters().cells_in_queues);
    EXPECT_EQ(0u, f->base_.bytes_in_queue);

    /* On a closing channel a cell is freed and counted nowhere. */
    channel_mark_for_close(&f->base_);
    // Read after the close began, so whatever closing does to the counters is not mixed up with
    // the two late writes.
    const channel_global_counters_t before = counters();
    channel_write_packed_cell(&f->base_, packed(3));
    channel_write_cell(&f->base_, fixed(4));
    EXPECT_EQ(before.cells_queued, counters().cells_queued);
    // These are still the two cells sent before the close.
    EXPECT_EQ(2u, fake_channel_written(f).size());
    EXPECT_EQ(0u, packed_cells_allocated());
}

TEST_F(ChannelCellsTest, RefusedCellsKeepTheirOrder)
{
    fake_channel_t *f = fake_channel_new();
    fake_channel_open(f);
    // The channel is open but its transport takes nothing, so each write falls back to the
    // outgoing queue.
    f->refuse_writes = 1;
    for (circid_t id = 1; id <= 3; ++id)
        channel_write_packed_cell(&f->base_, packed(id));
    EXPECT_TRUE(fake_channel_written(f).empty());
    EXPECT_EQ(3, chan_cell_queue_len(&f->base_.outgoing_queue));
    // The result is the number of cells that left, so a refusing transport gives 0 and the queue
    // must stay whole, head included.
    EXPECT_EQ(0, channel_flush_some_cells_from_outgoing_queue(&f->base_, 2));

    f->refuse_writes = 0;
    // A limit of 0 sends nothing even though the transport is ready again.
    EXPECT_EQ(0, channel_flush_some_cells(&f->base_, 0));
    // The limit of 2 takes cells 1 and 2 and leaves 3 for the unlimited flush below, which
    // therefore returns 1.
    EXPECT_EQ(2, channel_flush_some_cells_from_outgoing_queue(&f->base_, 2));
    EXPECT_EQ(1, channel_flush_cells(&f->base_));
    EXPECT_EQ((std::vector<circid_t>{1, 2, 3}), ids(f));
    EXPECT_EQ(0u, counters().cells_in_queues);
    channel_assert_counter_consistency();
}

TEST_F(ChannelCellsTest, ClosedChannelDropsWhatItStillHeld)
{
    // Two cells of different kinds are held back by the refusing transport. Closing must free them
    // and also take them off the shared counters, or cells_in_queues would stay at 2 with no queue
    // behind it.
    fake_channel_t *f = fake_channel_new();
    fake_channel_open(f);
    f->refuse_writes = 1;
    channel_write_packed_cell(&f->base_, packed(5));
    channel_write_cell(&f->base_, fixed(6));
    // The transport first reports the close and channel_closed() then completes it; the state is
    // checked only after both steps.
    channel_close_from_lower_layer(&f->base_);
    channel_closed(&f->base_);
    EXPECT_EQ(CHANNEL_STATE_CLOSED, f->base_.state);
    EXPECT_EQ(0u, counters().cells_in_queues);
    EXPECT_EQ(0u, packed_cells_allocated());
    channel_assert_counter_consistency();
}

TEST_F(ChannelCellsTest, ChannelThatFailsWhileOpeningDropsItsQueue)
{
    fake_channel_t *f = fake_channel_new();
    channel_write_packed_cell(&f->base_, packed(8));
    channel_write_cell(&f->base_, fixed(9));
    // The state is changed directly here, so no closing call fills in the reason and the test sets
    // it first.
    f->base_.reason_for_closing = CHANNEL_CLOSE_FOR_ERROR;
    channel_change_state(&f->base_, CHANNEL_STATE_ERROR);
    // This channel never opened, so its cells had no chance to leave, and the move to ERROR has to
    // empty the queue by itself.
    EXPECT_EQ(nullptr, f->base_.outgoing_queue.head);
    EXPECT_EQ(0u, packed_cells_allocated());
    EXPECT_EQ(0u, counters().cells_in_queues);
    channel_assert_counter_consistency();
}

TEST_F(ChannelCellsTest, WriteableCountsTheOutgoingQueue)
{
    fake_channel_t *f = fake_channel_new();
    EXPECT_EQ(0, channel_num_cells_writeable(&f->base_)); /* not open */
    fake_channel_open(f);
    f->writeable = 2;
    // Keeps the three cells in the outgoing queue, where they use up part of the room the
    // transport reports.
    f->refuse_writes = 1;
    for (circid_t id = 1; id <= 3; ++id)
        channel_write_packed_cell(&f->base_, packed(id));
    // Room for 2 less 3 waiting would be negative; the answer stops at 0.
    EXPECT_EQ(0, channel_num_cells_writeable(&f->base_));
    f->writeable = 10;
    // Room for 10 less the 3 cells waiting.
    EXPECT_EQ(7, channel_num_cells_writeable(&f->base_));
    // Lets the three cells go, so none is left queued when the test ends.
    f->refuse_writes = 0;
    (void)channel_flush_cells(&f->base_);
}

TEST_F(ChannelCellsTest, IncomingCellsWaitForTheirHandler)
{
    // The handlers are plain function pointers, so their lambdas cannot capture locals and must
    // write to statics. Statics outlive one run of the test, hence the clearing.
    static std::vector<circid_t> fixed_seen, var_seen;
    fixed_seen.clear();
    var_seen.clear();
    fake_channel_t *f = fake_channel_new();
    fake_channel_open(f);
    // Only the variable-cell handler is set. The fixed cell queued first has nobody to take it and
    // holds back the variable cell behind it, although that one could be delivered.
    channel_set_cell_handlers(&f->base_, nullptr,
                              [](channel_t *, var_cell_t *c) { var_seen.push_back(c->circ_id); });
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.circ_id = 11;
    channel_queue_cell(&f->base_, &cell);
    var_cell_t *var = var_cell_new(2);
    var->circ_id = 12;
    channel_queue_var_cell(&f->base_, var);
    /* The queue is blocked at the fixed cell. */
    EXPECT_TRUE(var_seen.empty());
    EXPECT_EQ(2, chan_cell_queue_len(&f->base_.incoming_queue));
    // Nothing was written on this channel, so the answer comes from the incoming queue alone.
    EXPECT_EQ(1, channel_more_to_flush(&f->base_));

    // Both handlers are replaced by each call, so the present variable-cell handler is read and
    // passed back in; nullptr would remove it. Supplying the missing handler is enough to deliver
    // the waiting cells.
    channel_set_cell_handlers(
        &f->base_, [](channel_t *, cell_t *c) { fixed_seen.push_back(c->circ_id); },
        channel_get_var_cell_handler(&f->base_));
    EXPECT_EQ(std::vector<circid_t>{11}, fixed_seen);
    EXPECT_EQ(std::vector<circid_t>{12}, var_seen);
    EXPECT_EQ(2u, channel_count_recved(&f->base_));
    // 512 for the fixed cell, then a five-byte header and two bytes of payload for the variable
    // one. Having waited in the queue does not make a cell count twice.
    EXPECT_EQ(512u + 5 + 2, f->base_.n_bytes_recved);

    /* With both handlers and nothing queued, cells go straight through. */
    var->circ_id = 13;
    // The caller keeps ownership of var: it is altered and queued a second time, then freed by the
    // test.
    channel_queue_var_cell(&f->base_, var);
    EXPECT_EQ((std::vector<circid_t>{12, 13}), var_seen);
    var_cell_free(var);
}

TEST_F(ChannelCellsTest, DestroyIsRefusedForIdZeroAndOnClosingChannels)
{
    fake_channel_t *f = fake_channel_new();
    fake_channel_open(f);
    log_capture logs;
    EXPECT_EQ(-1, channel_send_destroy(0, &f->base_, END_CIRC_REASON_FINISHED));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Attempted to send a destroy cell for circID 0"));

    /* Queued and written at once (the channel had nothing queued), with its reason byte. */
    EXPECT_EQ(0, channel_send_destroy(77, &f->base_, END_CIRC_REASON_FINISHED));
    ASSERT_EQ(1u, fake_channel_written(f).size());
    EXPECT_EQ(CELL_DESTROY, fake_channel_written(f)[0].command);
    EXPECT_EQ(77u, fake_channel_written(f)[0].circ_id);
    // With narrow ids the circuit id fills bytes 0 and 1 and the command byte 2, so the payload,
    // which opens with the reason, starts at byte 3.
    EXPECT_EQ(END_CIRC_REASON_FINISHED, fake_channel_written(f)[0].bytes[3]);
    // Once the DESTROY has been written the id is free for use again.
    EXPECT_EQ(0, circuit_id_in_use_on_channel(77, &f->base_));

    /* While it waits in the multiplexer (the transport has bytes to write, so nothing is
     * primed), the id stays reserved. */
    f->has_queued = 1;
    EXPECT_EQ(0, channel_send_destroy(78, &f->base_, 0));
    EXPECT_EQ(1u, fake_channel_written(f).size());
    // A result of 2 means the id is held by a waiting DESTROY; no circuit was ever made for id 78.
    EXPECT_EQ(2, circuit_id_in_use_on_channel(78, &f->base_));
    f->has_queued = 0;
    EXPECT_EQ(1, channel_flush_some_cells(&f->base_, 10));
    EXPECT_EQ(0, circuit_id_in_use_on_channel(78, &f->base_));

    channel_mark_for_close(&f->base_);
    EXPECT_EQ(-1, channel_send_destroy(79, &f->base_, 0));
    EXPECT_EQ(1,
              logs.count(LOG_WARN, LD_BUG, "Someone called channel_send_destroy() for circID 79"));
}

TEST_F(ChannelCellsTest, PackedDestroyIsRecognizedInBothWidths)
{
    fake_channel_t *f = fake_channel_new();
    for (int wide : {0, 1}) {
        f->base_.wide_circ_ids = (unsigned)wide;
        // The id fits in two bytes, so the same value must come back from either width. Channel
        // and cell are set to the same width in each pass, since the command sits after two or
        // four id bytes.
        packed_cell_t *p = packed(0x1234, CELL_DESTROY, wide);
        circid_t id = 0;
        EXPECT_EQ(1, packed_cell_is_destroy(&f->base_, p, &id));
        EXPECT_EQ(0x1234u, id);
        // The cell was never handed to the channel, so the test still owns it.
        packed_cell_free(p);
        p = packed(0x1234, CELL_RELAY, wide);
        EXPECT_EQ(0, packed_cell_is_destroy(&f->base_, p, &id));
        packed_cell_free(p);
    }
}

TEST_F(ChannelCellsTest, OverheadFactorScalesTheEstimate)
{
    fake_channel_t *f = fake_channel_new();
    fake_channel_open(f);
    // The global estimate sums over channels, so this channel's share is checked as a distance
    // from the base.
    const uint64_t base = channel_get_global_queue_estimate();
    f->bytes_queued = 1000;
    // A factor below 1 is logged and not applied: the estimate stays at 1000 and does not drop to
    // 500.
    f->overhead = 0.5;
    log_capture logs;
    channel_update_xmit_queue_size(&f->base_);
    EXPECT_EQ(1000u, f->base_.bytes_queued_for_xmit);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CHANNEL, "Ignoring silly overhead factor 0.5"));
    // 1000 times 1.25 gives 1250, and the global estimate moves by the difference from the
    // previous 1000, not by another 1250.
    f->overhead = 1.25;
    channel_update_xmit_queue_size(&f->base_);
    EXPECT_EQ(1250u, f->base_.bytes_queued_for_xmit);
    EXPECT_EQ(base + 1250, channel_get_global_queue_estimate());
    f->bytes_queued = 0;
    channel_update_xmit_queue_size(&f->base_);
    EXPECT_EQ(base, channel_get_global_queue_estimate());
}

/* The estimate returns early only when no overhead factor applies and nothing moved: a factor
 * is applied (and a silly one logged) on every call, even when the transport's count equals
 * the last estimate, and the global estimate follows every move. */
TEST_F(ChannelCellsTest, QueueEstimateReturnsEarlyOnlyWithoutAFactorOrAMove)
{
    // Each row makes two updates, with first and then second bytes queued, and want is the
    // estimate after the second. In the fifth row the first update leaves 1000 * 1.25 = 1250. The
    // second count equals that, yet it is scaled again: 1250 * 1.25 = 1562.5, cut to 1562. The
    // last row expects two notices, one for each update.
    const struct {
        const char *what;
        double overhead; /* 0: no factor */
        size_t first, second;
        uint64_t want;
        int notices;
    } cases[] = {
        {"no factor, nothing moves", 0, 1000, 1000, 1000, 0},
        {"no factor, the count falls", 0, 1000, 400, 400, 0},
        {"no factor, the count rises", 0, 1000, 1700, 1700, 0},
        {"a factor, the count unchanged", 1.25, 1000, 1000, 1250, 0},
        {"a factor, the count now the last estimate", 1.25, 1000, 1250, 1562, 0},
        {"a factor of one", 1.0, 1000, 1000, 1000, 0},
        {"a silly factor, logged each time", 0.5, 1000, 1000, 1000, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake_channel_t *f = fake_channel_new();
        fake_channel_open(f);
        // A zero in the table removes the callback altogether, which is a different case from a
        // callback that returns a factor of 1.
        if (c.overhead == 0)
            f->base_.get_overhead_estimate = nullptr;
        f->overhead = c.overhead;
        const uint64_t base = channel_get_global_queue_estimate();
        log_capture logs;
        f->bytes_queued = c.first;
        channel_update_xmit_queue_size(&f->base_);
        f->bytes_queued = c.second;
        channel_update_xmit_queue_size(&f->base_);
        EXPECT_EQ(c.want, f->base_.bytes_queued_for_xmit);
        EXPECT_EQ(base + c.want, channel_get_global_queue_estimate());
        EXPECT_EQ(c.notices, logs.count(LOG_NOTICE, LD_CHANNEL, "Ignoring silly overhead factor"));
        // Takes the row's bytes back out of the global estimate before the next row reads its
        // base.
        f->bytes_queued = 0;
        channel_update_xmit_queue_size(&f->base_);
        EXPECT_EQ(base, channel_get_global_queue_estimate());
    }
}

} // namespace

namespace
{

/* What one packed cell written in a run leaves behind, as text: the cells the transport took,
 * the queue behind it, the channel's and the layer's counts, whether the timestamps are the
 * run's, whether the cell's id is still noted as a pending DESTROY, and the cells alive. */
using make_packed_fn = packed_cell_t *(*)(circid_t id, uint8_t command, int wide);
// The cell builder is a protected member of the fixture, so this free function receives it as a
// pointer. Default arguments do not carry over to a pointer, so every call spells out all three.
std::string after_write_in_run(make_packed_fn make_packed, bool inline_road, int state, int wide,
                               bool refuse, bool waiting, uint8_t command)
{
    // Passed to the write as the time of the run. A timestamp shows its letter in the snapshot
    // only if it equals this value.
    constexpr time_t kNow = 1234567;
    constexpr circid_t kId = 0x77;
    fake_channel_t *f = fake_channel_new();
    channel_t *chan = &f->base_;
    chan->wide_circ_ids = (unsigned)wide;
    // A closing channel is opened here too and is marked for close further down.
    if (state != CHANNEL_STATE_OPENING)
        fake_channel_open(f);
    // Cell 9 is refused and so stays queued. The line after this block may make the transport
    // ready again, but does not flush, so the cell under test finds another one ahead of it.
    if (waiting) {
        f->refuse_writes = 1;
        channel_write_packed_cell(chan, make_packed(9, CELL_RELAY, wide));
    }
    f->refuse_writes = refuse ? 1 : 0;
    if (state == CHANNEL_STATE_CLOSING)
        channel_mark_for_close(chan);
    // Noted before the write, as a DESTROY's sender would have done, so that the snapshot can tell
    // whether the write cleared the note.
    if (command == CELL_DESTROY)
        channel_note_destroy_pending(chan, kId);
    // Read after all the setup, so the differences belong to the one cell written below and not to
    // cell 9.
    channel_global_counters_t before;
    channel_get_global_counters_for_testing(&before);
    const size_t alive_before = packed_cells_allocated();

    packed_cell_t *cell = make_packed(kId, command, wide);
    if (inline_road)
        channel_write_packed_cell_in_run(chan, cell, kNow);
    else
        channel_write_packed_cell_in_run_(chan, cell, kNow);

    channel_global_counters_t after;
    channel_get_global_counters_for_testing(&after);
    std::string out = "took";
    // Each cell is shown as command@id in decimal, so one with kId ends in @119.
    for (const auto &w : fake_channel_written(f))
        out += " " + std::to_string(w.command) + "@" + std::to_string(w.circ_id);
    out += " | waiting " + std::to_string(chan_cell_queue_len(&chan->outgoing_queue)) + "/" +
           std::to_string(chan->bytes_in_queue);
    out += " | sent " + std::to_string(chan->n_cells_xmitted) + "/" +
           std::to_string(chan->n_bytes_xmitted);
    out += std::string(" | at the run's time ") + (chan->timestamp_xmit == kNow ? "x" : "-") +
           (chan->timestamp_drained == kNow ? "d" : "-") +
           (chan->timestamp_active == kNow ? "a" : "-");
    out += " | layer +" + std::to_string(after.cells_queued - before.cells_queued) + "/" +
           std::to_string(after.bytes_queued - before.bytes_queued) + " in queues +" +
           std::to_string(after.cells_in_queues - before.cells_in_queues) + " passed +" +
           std::to_string(after.cells_passed_to_lower_layer - before.cells_passed_to_lower_layer);
    out += " | pending " + std::to_string(circuit_id_in_use_on_channel(kId, chan));
    // A cell still waiting adds 1 and a released one adds nothing. The subtraction is unsigned, so
    // a fall would print as a huge number, but equal falls still give equal text.
    out += " | alive +" + std::to_string(packed_cells_allocated() - alive_before);
    channel_assert_counter_consistency();
    return out;
}

} // namespace

/* A cell in a run goes straight to the transport only on an open channel with nothing waiting
 * and when it is no DESTROY; in every other case (cells waiting, a channel not yet open or
 * closing, a transport that refuses, a DESTROY whose id must be noted, either width) it leaves
 * the channel as the general call leaves it. */
TEST_F(ChannelCellsTest, CellsOfARunLeaveAsTheGeneralWriteLeavesThem)
{
    // The columns refuse and waiting are independent: in the second row the transport is ready and
    // only the cell ahead is in the way.
    const struct {
        const char *what;
        int state;
        bool refuse;
        bool waiting;
        uint8_t command;
    } cases[] = {
        {"open and empty", CHANNEL_STATE_OPEN, false, false, CELL_RELAY},
        {"cells waiting", CHANNEL_STATE_OPEN, false, true, CELL_RELAY},
        {"refused", CHANNEL_STATE_OPEN, true, false, CELL_RELAY},
        {"opening", CHANNEL_STATE_OPENING, false, false, CELL_RELAY},
        {"closing", CHANNEL_STATE_CLOSING, false, false, CELL_RELAY},
        {"a DESTROY", CHANNEL_STATE_OPEN, false, false, CELL_DESTROY},
        {"a refused DESTROY", CHANNEL_STATE_OPEN, true, false, CELL_DESTROY},
    };
    for (const auto &c : cases) {
        for (int wide : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (wide ? ", wide ids" : ", narrow ids"));
            // Each call makes its own channel, so the two snapshots share no queue. The test
            // asserts that they agree and does not spell out what either should contain.
            const std::string general =
                after_write_in_run(&packed, false, c.state, wide, c.refuse, c.waiting, c.command);
            const std::string fast =
                after_write_in_run(&packed, true, c.state, wide, c.refuse, c.waiting, c.command);
            EXPECT_EQ(general, fast);
        }
    }
}
