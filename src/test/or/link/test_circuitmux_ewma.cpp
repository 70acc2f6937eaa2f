/*
 * Checks the policy that picks the circuit with the lowest decayed cell count, and the arithmetic
 * behind it. Time is cut into ticks; a cell's weight grows within a tick, and older counts shrink
 * by the scale factor from tick to tick. The scale factor and the clock are process-wide, so the
 * fixture sets both before it makes a channel and puts them back at teardown, and the plain tests
 * end with the policy turned off. The last test runs the same load through one large flush and
 * through single-cell flushes and compares the results.
 */
#define CIRCUITMUX_EWMA_PRIVATE
#define CIRCUITMUX_PRIVATE
#define COMPAT_LIBEVENT_PRIVATE
#include "or/link/circuitmux_ewma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/compat_libevent.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_queue.h"
#include "or/link/channel.h"
#include "or/link/channel_cells.h"
#include "or/link/circuitmux.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"

namespace
{

/* The cached wall clock the policy reads. */
struct timeval fake_now = {1000000000, 0};
void fake_clock(struct timeval *tv)
{
    *tv = fake_now;
}
// The cached time must be dropped, or the policy could go on reading the old value. The
// approximate time is moved along so that the two clocks agree.
void set_clock(time_t sec, long usec)
{
    fake_now.tv_sec = sec;
    fake_now.tv_usec = usec;
    mox_gettimeofday_cache_clear();
    update_approx_time(sec);
}

// Sets the half-life in otherwise zeroed options and gives no consensus. Pass -100 for an unset
// option: 0 would not do, as it is a valid setting that turns the policy off.
void set_halflife(double seconds)
{
    or_options_t o;
    memset(&o, 0, sizeof(o));
    o.CircuitPriorityHalflife = seconds;
    cell_ewma_set_scale_factor(&o, nullptr);
}

TEST(CellEwma, HalflifeSources)
{
    struct {
        double option;
        int enabled;
        const char *source;
    } cases[] = {
        /* Unset: the consensus decides, and there is none. */
        {-100.0, 0, "Default value"},
        /* From -0.00001 up the option holds: 0 turns the policy off whatever the consensus
         * says. */
        {0.0, 0, "CircuitPriorityHalflife in configuration"},
        {0.000001, 0, "CircuitPriorityHalflife in configuration"},
        {0.00001, 0, "CircuitPriorityHalflife in configuration"},
        {0.00002, 1, "CircuitPriorityHalflife in configuration"},
        {30.0, 1, "CircuitPriorityHalflife in configuration"},
    };
    for (const auto &c : cases) {
        // The capture must exist before the factor is set, since that call logs the source.
        log_capture logs;
        set_halflife(c.option);
        EXPECT_EQ(c.enabled, cell_ewma_enabled()) << c.option;
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, c.source)) << c.option;
        if (!c.enabled) {
            // Turned off, the factor still has a fixed value and not one left from the case
            // before.
            EXPECT_EQ(0.1, cell_ewma_get_scale_factor());
        }
    }
    // Missing options are accepted and count as no half-life, which also leaves the policy off for
    // later tests.
    cell_ewma_set_scale_factor(nullptr, nullptr);
    EXPECT_FALSE(cell_ewma_enabled());
}

TEST(CellEwma, ScaleFactorAndWeights)
{
    // The factor is 0.5^(tick / half-life), here 0.5^(10/30), about 0.7937.
    set_halflife(30.0);
    ASSERT_TRUE(cell_ewma_enabled());
    /* Three ticks of ten seconds make one half-life. */
    EXPECT_NEAR(0.7937005, cell_ewma_get_scale_factor(), 1e-6);
    EXPECT_NEAR(0.5, std::pow(cell_ewma_get_scale_factor(), 3), 1e-9);
    /* A cell at the start of a tick weighs 1; halfway through, factor^-0.5. */
    EXPECT_DOUBLE_EQ(1.0, cell_ewma_weight_at_fraction(0.0));
    // With the factor 0.7937 this is about 1.122.
    EXPECT_NEAR(std::pow(cell_ewma_get_scale_factor(), -0.5), cell_ewma_weight_at_fraction(0.5),
                1e-12);
    // One tick is now a whole half-life, so the factor is 0.5 and a cell at the very end of a tick
    // weighs nearly 0.5^-1 = 2. Scaled by 0.5 at the next tick, that equals the 1 of a new cell,
    // so weights do not jump at the boundary.
    set_halflife(10.0);
    EXPECT_NEAR(0.5, cell_ewma_get_scale_factor(), 1e-9);
    EXPECT_NEAR(2.0, cell_ewma_weight_at_fraction(0.9999999), 0.002);

    /* A half-life of a millisecond would underflow: the factor stays positive and every
     * weight finite. */
    set_halflife(0.001);
    // 0.5^(10/0.001) is 0.5^10000, which is 0 in a double, and 0 to a negative power is infinite.
    // The lower bound on the factor prevents both.
    EXPECT_TRUE(cell_ewma_enabled());
    EXPECT_EQ(EWMA_MIN_SCALE_FACTOR, cell_ewma_get_scale_factor());
    EXPECT_TRUE(std::isfinite(cell_ewma_weight_at_fraction(0.99)));
    EXPECT_GT(cell_ewma_weight_at_fraction(0.99), 1.0);
    set_halflife(-100.0);
}

class EwmaMuxTest : public ::testing::Test
{
  protected:
    fake_channel_t *a = nullptr;
    void SetUp() override
    {
        fake_channel_test_setup();
        mox_gettimeofday_cached_set_clock_for_testing(fake_clock);
        set_clock(1000000000, 0); /* the start of a tick */
        // Must come before the channel is made, because its multiplexer takes up the policy only
        // when the half-life has turned it on.
        set_halflife(30.0);
        a = fake_channel_new();
        fake_channel_open(a);
        ASSERT_EQ(&ewma_policy, circuitmux_get_policy(a->base_.cmux));
    }
    void TearDown() override
    {
        // The channels go first, while the policy they use is still turned on.
        fake_channel_test_teardown();
        set_halflife(-100.0);
        mox_gettimeofday_cached_set_clock_for_testing(nullptr);
        mox_gettimeofday_cache_clear();
    }
    or_circuit_t *relay(circid_t id) { return fake_relay_circuit(a, id); }
    void cells(or_circuit_t *circ, int n)
    {
        fake_queue_cells(circ, &a->base_, CELL_DIRECTION_IN, n);
    }
    // The null pointer means that the tick belonging to the count is not wanted.
    double count(or_circuit_t *circ)
    {
        return cell_ewma_get_circuit_count(a->base_.cmux, circ, nullptr);
    }
};

TEST_F(EwmaMuxTest, QuietCircuitOvertakesABulkOne)
{
    or_circuit_t *bulk = relay(1);
    cells(bulk, 100);
    EXPECT_EQ(10, channel_flush_from_first_active_circuit(&a->base_, 10));
    EXPECT_DOUBLE_EQ(10.0, count(bulk));

    /* The quiet circuit has sent nothing: it goes first, and after one cell it is still ahead
     * of the bulk one until that is no longer the case. */
    or_circuit_t *quiet = relay(2);
    // Three cells bring quiet to 3, still below the bulk circuit's 10, so all three leave before
    // bulk sends again.
    cells(quiet, 3);
    EXPECT_EQ(3, channel_flush_from_first_active_circuit(&a->base_, 3));
    // Refers to the channel's live record, so it also shows the cell flushed further down.
    const auto &w = fake_channel_written(a);
    ASSERT_EQ(13u, w.size());
    for (size_t i = 10; i < 13; ++i)
        EXPECT_EQ(2u, w[i].circ_id) << i;
    // Only bulk has cells left, so it is chosen whatever its count.
    EXPECT_EQ(1, channel_flush_from_first_active_circuit(&a->base_, 1));
    EXPECT_EQ(1u, w.back().circ_id);
    circuitmux_assert_okay(a->base_.cmux);
}

TEST_F(EwmaMuxTest, CellsLaterInATickWeighMore)
{
    or_circuit_t *c = relay(1);
    cells(c, 2);
    EXPECT_EQ(1, channel_flush_from_first_active_circuit(&a->base_, 1));
    EXPECT_DOUBLE_EQ(1.0, count(c));
    // Five seconds is half of a ten-second tick, so the second cell adds 0.7937^-0.5, about 1.122,
    // and the count becomes about 2.122.
    set_clock(1000000005, 0);
    EXPECT_EQ(1, channel_flush_from_first_active_circuit(&a->base_, 1));
    EXPECT_NEAR(1.0 + std::pow(cell_ewma_get_scale_factor(), -0.5), count(c), 1e-9);
}

TEST_F(EwmaMuxTest, InactiveAverageIsScaledWhenTheCircuitReturns)
{
    or_circuit_t *x = relay(1), *y = relay(2);
    const unsigned tick = cell_ewma_get_tick();
    // x has no cells and so is not among the active circuits; its count of 100 keeps the tick it
    // was set in.
    cell_ewma_set_circuit_count(a->base_.cmux, x, 100.0, tick);

    /* Three ticks (one half-life) later another circuit sends, recalibrating the queue. */
    set_clock(1000000000 + 3 * EWMA_TICK_LEN, 0);
    cells(y, 1);
    EXPECT_EQ(1, channel_flush_from_first_active_circuit(&a->base_, 1));

    // Queueing a cell makes x active again, which brings its count forward: 100 * 0.7937^3 = 50,
    // stamped with the present tick.
    cells(x, 1);
    unsigned xtick = 0;
    EXPECT_NEAR(50.0, cell_ewma_get_circuit_count(a->base_.cmux, x, &xtick), 1e-9);
    EXPECT_EQ(tick + 3, xtick);
}

TEST_F(EwmaMuxTest, EmptyQueuePicksNothingAndMuxesCompareEqual)
{
    circuitmux_t *cmux = a->base_.cmux;
    EXPECT_EQ(nullptr, ewma_policy.pick_active_circuit(cmux, circuitmux_get_policy_data(cmux)));
    // Neither multiplexer has an active circuit, so neither is preferred.
    fake_channel_t *b = fake_channel_new();
    EXPECT_EQ(0, circuitmux_compare_muxes(cmux, b->base_.cmux));
}

} // namespace

/* Cells that leave in one flush call (a run told to the multiplexer once, when only one circuit
 * can be chosen) leave in the order, with the counts and weights, of one call per cell. */
TEST_F(EwmaMuxTest, OneFlushCallSendsWhatOneCallPerCellSends)
{
    const struct {
        const char *what;
        bool ewma;
        std::vector<int> cells; /* queued on each circuit, in the order made */
        int destroys;           /* DESTROYs waiting before the flush */
        int max;
    } cases[] = {
        {"one circuit drained", true, {20}, 0, 20},
        {"one circuit, partly", true, {20}, 0, 7},
        {"one circuit, no policy", false, {9}, 0, 12},
        {"two circuits take turns", true, {10, 4}, 0, 14},
        {"two circuits, no policy", false, {3, 6}, 0, 9},
        {"DESTROYs in between", true, {6}, 2, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // sides[0] gets one flush with the full limit, sides[1] one flush per cell; both are built
        // the same way.
        struct side {
            fake_channel_t *chan;
            std::vector<or_circuit_t *> circs;
        } sides[2];
        for (int s = 0; s < 2; ++s) {
            side &sd = sides[s];
            sd.chan = fake_channel_new();
            fake_channel_open(sd.chan);
            sd.chan->has_queued = 1; /* no DESTROY is primed */
            // Cleared before circuits are attached, so this side runs without policy data from the
            // start.
            if (!c.ewma)
                circuitmux_clear_policy(sd.chan->base_.cmux);
            for (size_t i = 0; i < c.cells.size(); ++i) {
                sd.circs.push_back(fake_relay_circuit(sd.chan, (circid_t)(10 + i)));
                fake_queue_cells(sd.circs.back(), &sd.chan->base_, CELL_DIRECTION_IN, c.cells[i]);
            }
            for (int d = 0; d < c.destroys; ++d)
                ASSERT_EQ(0, channel_send_destroy((circid_t)(50 + d), &sd.chan->base_, 0));
        }
        int waiting = c.destroys;
        for (int n : c.cells)
            waiting += n;
        // With 9 cells and a limit of 12, 9 can leave: the single flushes must then return 1 for i
        // from 0 to 8 and 0 for the last three.
        const int expect = std::min(c.max, waiting);
        // 0.4 seconds into the tick a cell no longer weighs a round 1, so a difference in how the
        // weights are added up would show in the counts.
        set_clock(1000000000, 400000);
        EXPECT_EQ(expect, channel_flush_from_first_active_circuit(&sides[0].chan->base_, c.max));
        for (int i = 0; i < c.max; ++i)
            EXPECT_EQ(i < expect ? 1 : 0,
                      channel_flush_from_first_active_circuit(&sides[1].chan->base_, 1));

        const auto &w0 = fake_channel_written(sides[0].chan);
        const auto &w1 = fake_channel_written(sides[1].chan);
        ASSERT_EQ(w0.size(), w1.size());
        for (size_t i = 0; i < w0.size(); ++i) {
            EXPECT_EQ(w0[i].circ_id, w1[i].circ_id) << i;
            EXPECT_EQ(w0[i].bytes, w1[i].bytes) << i;
        }
        circuitmux_t *m0 = sides[0].chan->base_.cmux, *m1 = sides[1].chan->base_.cmux;
        EXPECT_EQ(circuitmux_num_cells(m0), circuitmux_num_cells(m1));
        EXPECT_EQ(circuitmux_num_active_circuits(m0), circuitmux_num_active_circuits(m1));
        EXPECT_EQ(circuitmux_destroy_queue_len(m0), circuitmux_destroy_queue_len(m1));
        for (size_t i = 0; i < c.cells.size(); ++i) {
            or_circuit_t *x0 = sides[0].circs[i], *x1 = sides[1].circs[i];
            EXPECT_EQ(x0->p_chan_cells.n, x1->p_chan_cells.n);
            EXPECT_EQ(circuitmux_num_cells_for_circuit(m0, x0),
                      circuitmux_num_cells_for_circuit(m1, x1));
            EXPECT_EQ(circuitmux_is_circuit_active(m0, x0), circuitmux_is_circuit_active(m1, x1));
            if (c.ewma) {
                // Compared for exact equality: telling the policy of a run of n cells must give
                // the same double as n separate additions.
                EXPECT_EQ(cell_ewma_get_circuit_count(m0, x0, nullptr),
                          cell_ewma_get_circuit_count(m1, x1, nullptr));
            }
        }
        // Must hold for a partly sent queue too, as in the case with 20 cells queued and 7 sent.
        assert_circuit_mux_okay(&sides[0].chan->base_);
        assert_circuit_mux_okay(&sides[1].chan->base_);
    }
}
