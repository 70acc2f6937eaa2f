/*
 * Checks how a circuit multiplexer counts the cells of its attached circuits and chooses which
 * circuit sends next. Circuits and queued cells go onto a fake channel; a flush or a scheduler run
 * then moves cells into the channel's record of writes, and the tests compare that record and the
 * multiplexer's counters. The fixture's multiplexer starts with no policy, so the order seen is
 * the built-in one until a test installs a policy. The death test at the end stands outside the
 * fixture and builds its own channel.
 */
#define CIRCUITMUX_PRIVATE
#include "or/link/circuitmux.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/smartlist.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/circuitmap.h"
#include "or/link/circuitmux_ewma.h"
#define SCHEDULER_PRIVATE
#include "or/link/scheduler.h"
#include "support/fake_channel.h"

namespace
{

class MuxTest : public ::testing::Test
{
  protected:
    fake_channel_t *a = nullptr;
    // Belongs to the channel behind a, so it is neither allocated nor freed here and must not be
    // used after teardown.
    circuitmux_t *cmux = nullptr;

    void SetUp() override
    {
        fake_channel_test_setup();
        a = fake_channel_new();
        fake_channel_open(a);
        cmux = a->base_.cmux;
    }
    void TearDown() override { fake_channel_test_teardown(); }

    or_circuit_t *relay(circid_t id) { return fake_relay_circuit(a, id); }
    void cells(or_circuit_t *circ, int n)
    {
        fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, n);
    }
    // Ids written since the channel was made, not since the last call. A DESTROY is shifted by
    // 1000, so one for id 51 reads 1051; the circuits here use single-digit ids, so the two kinds
    // can't be mixed up.
    std::vector<circid_t> served()
    {
        std::vector<circid_t> out;
        for (const auto &w : fake_channel_written(a))
            out.push_back(w.command == CELL_DESTROY ? 1000 + w.circ_id : w.circ_id);
        return out;
    }
};

TEST_F(MuxTest, AttachCountsTheQueue)
{
    origin_circuit_t *circ = origin_circuit_new();
    circ->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    // Queued before the circuit has a channel, so no multiplexer can have counted these three
    // cells one by one.
    for (int i = 0; i < 3; ++i)
        cell_queue_append_packed_copy(circ, &circ->n_chan_cells, 1, &cell, 0, 0);
    // Giving the circuit its id and channel also attaches it, and the multiplexer takes the 3 from
    // the queue as it finds it.
    circuit_set_n_circid_chan(circ, 5, &a->base_);
    EXPECT_TRUE(circuitmux_is_circuit_attached(cmux, circ));
    EXPECT_EQ(CELL_DIRECTION_OUT, circuitmux_attached_circuit_direction(cmux, circ));
    EXPECT_TRUE(circuitmux_is_circuit_active(cmux, circ));
    EXPECT_EQ(3u, circuitmux_num_cells(cmux));
    EXPECT_EQ(1u, circuitmux_num_active_circuits(cmux));

    // These two go straight into the queue without telling the multiplexer. Attaching again in the
    // same direction re-reads the queue: the total goes from 3 to 5, not to 8, and the circuit is
    // still counted once.
    for (int i = 0; i < 2; ++i)
        cell_queue_append_packed_copy(circ, &circ->n_chan_cells, 1, &cell, 0, 0);
    circuitmux_attach_circuit(cmux, circ, CELL_DIRECTION_OUT);
    EXPECT_EQ(5u, circuitmux_num_cells(cmux));
    EXPECT_EQ(5u, circuitmux_num_cells_for_circuit(cmux, circ));
    EXPECT_EQ(1u, circuitmux_num_circuits(cmux));
    circuitmux_assert_okay(cmux);

    // Detaching also clears the circuit's own pointer to the multiplexer. Asking for the cells of
    // a circuit that is not attached then gives 0 and does not fail.
    circuitmux_detach_circuit(cmux, circ);
    EXPECT_FALSE(circuitmux_is_circuit_attached(cmux, circ));
    EXPECT_EQ(0u, circuitmux_num_cells(cmux));
    EXPECT_EQ(nullptr, circ->n_mux);
    EXPECT_EQ(0u, circuitmux_num_cells_for_circuit(cmux, circ));
}

// The circuit that became active last goes first, then the active circuits send one cell each in
// turn. The limit of 10 is more than the 6 waiting, so the flush returns 6 and leaves no circuit
// active.
TEST_F(MuxTest, WithoutPolicyNewestFirstThenInTurn)
{
    or_circuit_t *ca = relay(1), *cb = relay(2), *cc = relay(3);
    cells(ca, 2);
    cells(cb, 2);
    cells(cc, 2);
    EXPECT_EQ(3u, circuitmux_num_active_circuits(cmux));
    EXPECT_EQ(6, channel_flush_from_first_active_circuit(&a->base_, 10));
    EXPECT_EQ((std::vector<circid_t>{3, 2, 1, 3, 2, 1}), served());
    EXPECT_EQ(0u, circuitmux_num_active_circuits(cmux));
    circuitmux_assert_okay(cmux);
}

TEST_F(MuxTest, DestroyCellsTakeTurns)
{
    a->has_queued = 1; /* nothing is primed */
    or_circuit_t *c = relay(7);
    cells(c, 3);
    ASSERT_EQ(0, channel_send_destroy(51, &a->base_, 0));
    ASSERT_EQ(0, channel_send_destroy(52, &a->base_, 0));
    /* Queued DESTROYs count in the total, not in the circuits' cells. */
    EXPECT_EQ(5u, circuitmux_num_cells(cmux));
    EXPECT_EQ(3u, circuitmux_num_cells_for_circuit(cmux, c));
    // DESTROYs and circuit cells alternate, beginning with a DESTROY: 51, one cell of circuit 7,
    // 52. Two of the circuit's three cells are left for the next flush.
    EXPECT_EQ(3, channel_flush_from_first_active_circuit(&a->base_, 3));
    EXPECT_EQ((std::vector<circid_t>{1051, 7, 1052}), served());

    /* With no circuit active, a DESTROY goes even right after another. */
    EXPECT_EQ(2, channel_flush_from_first_active_circuit(&a->base_, 2));
    ASSERT_EQ(0, channel_send_destroy(53, &a->base_, 0));
    ASSERT_EQ(0, channel_send_destroy(54, &a->base_, 0));
    // Two cells wait, so a limit of 3 yields 2. The record compared next still holds the earlier
    // five.
    EXPECT_EQ(2, channel_flush_from_first_active_circuit(&a->base_, 3));
    EXPECT_EQ((std::vector<circid_t>{1051, 7, 1052, 7, 7, 1053, 1054}), served());
}

TEST_F(MuxTest, DestroyCellsWakeTheScheduler)
{
    /* A channel that can write but had no cells, with output still on its way (so nothing is
     * primed): the DESTROYs alone must make the scheduler serve it. */
    a->has_queued = 1;
    a->writeable = 16;
    // Puts the channel into the waiting state that the DESTROYs have to move it out of; no circuit
    // has queued anything that could do it instead.
    scheduler_channel_wants_writes(&a->base_);
    ASSERT_EQ(SCHED_CHAN_WAITING_FOR_CELLS, a->base_.scheduler_state);
    for (circid_t id = 51; id <= 53; ++id)
        ASSERT_EQ(0, channel_send_destroy(id, &a->base_, END_CIRC_REASON_RESOURCELIMIT));
    scheduler_run();
    EXPECT_EQ((std::vector<circid_t>{1051, 1052, 1053}), served());
    EXPECT_EQ(0u, circuitmux_num_cells(cmux));
}

TEST_F(MuxTest, DestroyBalanceAndUsableIdsOnFree)
{
    a->has_queued = 1;
    const int64_t before = circuitmux_get_global_destroy_ctr();
    // A second multiplexer, not the channel's own, so it can be freed while the channel lives on.
    circuitmux_t *extra = circuitmux_alloc();
    // The id is marked as awaiting its DESTROY before the cell is queued. No circuit uses 61, so
    // the 2 returned for it below stands for an id held by a pending DESTROY alone.
    channel_note_destroy_pending(&a->base_, 60);
    circuitmux_append_destroy_cell(&a->base_, extra, 60, 0);
    channel_note_destroy_pending(&a->base_, 61);
    circuitmux_append_destroy_cell(&a->base_, extra, 61, 0);
    EXPECT_EQ(before + 2, circuitmux_get_global_destroy_ctr());
    EXPECT_EQ(2, circuitmux_count_queued_destroy_cells(&a->base_, extra));
    EXPECT_EQ(2, circuit_id_in_use_on_channel(61, &a->base_));

    // Must come before the free, while the queued cells still tell which ids to release. Freeing
    // the multiplexer then takes both cells off the global counter, back to its starting value.
    circuitmux_mark_destroyed_circids_usable(extra, &a->base_);
    EXPECT_EQ(0, circuit_id_in_use_on_channel(60, &a->base_));
    EXPECT_EQ(0, circuit_id_in_use_on_channel(61, &a->base_));
    circuitmux_free(extra);
    EXPECT_EQ(before, circuitmux_get_global_destroy_ctr());
    circuitmux_free(nullptr);
}

TEST_F(MuxTest, PolicyInstalledOverAttachedCircuits)
{
    or_circuit_t *busy = relay(1), *idle = relay(2);
    cells(busy, 4);
    circuitmux_set_policy(cmux, nullptr); /* the current one: nothing */
    EXPECT_EQ(nullptr, circuitmux_get_policy(cmux));
    EXPECT_EQ(nullptr, circuitmux_get_circ_policy_data(cmux, busy));

    // Both circuits get policy data although they were attached earlier, the idle one too.
    circuitmux_set_policy(cmux, &ewma_policy);
    EXPECT_EQ(&ewma_policy, circuitmux_get_policy(cmux));
    EXPECT_NE(nullptr, circuitmux_get_policy_data(cmux));
    EXPECT_NE(nullptr, circuitmux_get_circ_policy_data(cmux, busy));
    EXPECT_NE(nullptr, circuitmux_get_circ_policy_data(cmux, idle));
    /* The policy learned which circuit is active. */
    EXPECT_EQ(busy, ewma_policy.pick_active_circuit(cmux, circuitmux_get_policy_data(cmux)));
    // The fourth cell empties the queue, and the policy must hear of it, or it would go on
    // offering a circuit with nothing to send.
    EXPECT_EQ(4, channel_flush_from_first_active_circuit(&a->base_, 10));
    EXPECT_EQ(nullptr, ewma_policy.pick_active_circuit(cmux, circuitmux_get_policy_data(cmux)));

    circuitmux_clear_policy(cmux);
    EXPECT_EQ(nullptr, circuitmux_get_circ_policy_data(cmux, busy));
    circuitmux_assert_okay(cmux);
}

TEST_F(MuxTest, DetachAllEmptiesTheMux)
{
    or_circuit_t *c1 = relay(1), *c2 = relay(2);
    cells(c1, 2);
    // Receives the detached circuits. Freeing the list leaves the circuits alive, as they are
    // marked for close afterwards.
    smartlist_t *out = smartlist_new();
    circuitmux_detach_all_circuits(cmux, out);
    EXPECT_EQ(2, smartlist_len(out));
    EXPECT_TRUE(smartlist_contains(out, c1));
    EXPECT_TRUE(smartlist_contains(out, c2));
    EXPECT_EQ(0u, circuitmux_num_circuits(cmux));
    EXPECT_EQ(0u, circuitmux_num_cells(cmux));
    EXPECT_EQ(nullptr, c1->p_mux);
    smartlist_free(out);
    /* The circuits still hold their ids; the close path detaches nothing more. */
    circuit_mark_for_close(c1, END_CIRC_REASON_FINISHED);
    circuit_mark_for_close(c2, END_CIRC_REASON_FINISHED);
}

/* Every operation refuses a missing multiplexer or channel, and a direction that is neither
 * way, by name: as a programming error, not as a stray access. */
TEST(MuxDeathTest, MissingArgumentsAreFatal)
{
    // In this style the child process runs the test again from its beginning up to the death
    // statement, so the setup below is repeated there. The parent's channel and circuit stay
    // unchanged and serve for each check in turn.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fake_channel_test_setup();
    fake_channel_t *a = fake_channel_new_open();
    a->has_queued = 1;
    or_circuit_t *circ = fake_relay_circuit(a, 9);
    EXPECT_DEATH(circuitmux_append_destroy_cell(&a->base_, nullptr, 70, 0),
                 "Assertion cmux failed");
    EXPECT_DEATH(circuitmux_append_destroy_cell(nullptr, a->base_.cmux, 70, 0),
                 "Assertion chan failed");
    EXPECT_DEATH((void)circuitmux_count_queued_destroy_cells(&a->base_, nullptr),
                 "Assertion cmux failed");
    // Neither 0 nor 3 names a direction, hence the casts. The pattern matches just the start of
    // the assertion's text.
    EXPECT_DEATH((void)circuitmux_update_num_cells(a->base_.cmux, circ, (cell_direction_t)0, 1),
                 "Assertion direction == CELL_DIRECTION_IN");
    EXPECT_DEATH(
        circuitmux_notify_xmit_run_on(a->base_.cmux, circ, &a->base_, (cell_direction_t)3, 0, 0),
        "Assertion direction == CELL_DIRECTION_IN");
    circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
    fake_channel_test_teardown();
}

} // namespace
