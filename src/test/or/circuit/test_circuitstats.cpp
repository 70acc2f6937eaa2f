/*
 * Exercises the code that learns a circuit build timeout from observed build times, together with
 * its saving to and loading from the state file. Most tests go through a fixture that fixes the
 * clock, answers consensus parameters from a map and counts recheck requests, so results depend
 * only on what the test feeds in. Synthetic Pareto samples with a known scale and shape go into
 * the ring, and the computed timeout is compared with the exact quantile of that distribution. A
 * derived fixture adds a state object whose histogram can be written by the learner or forged by
 * hand. The last test runs without the fixtures, because it needs a real state loaded from a data
 * directory.
 */
#define CIRCUITSTATS_PRIVATE
#define STATEFILE_PRIVATE
#include "or/circuit/circuitstats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/log.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/statefile.h"
#include "or/nodelist/networkstatus_st.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

// Overrides keyed by consensus parameter name. It is global, so SetUp clears it to keep one test's
// values out of the next.
std::map<std::string, int32_t> params;

// Stands in for the consensus lookup and ignores the consensus object, which is why the tests can
// pass a null one. A name missing from params yields the caller's default.
int32_t fake_param(const networkstatus_t *, const char *name, int32_t def, int32_t min, int32_t max)
{
    auto it = params.find(name);
    const int32_t v = it == params.end() ? def : it->second;
    // The caller's bounds apply to overrides as well, so a test cannot push a value outside the
    // range the learner asks for.
    return std::clamp(v, min, max);
}

// Counts calls of the recheck hook. A plain function and a global are used because the hook is
// installed as a function pointer.
int rechecks = 0;
void count_recheck(void)
{
    ++rechecks;
}

// Base of the fake clock; tests move time by passing NOW plus some seconds to update_approx_time.
constexpr time_t NOW = 1700000000;

/* The build time at quantile q of a Pareto distribution. */
double pareto_quantile(double xm, double alpha, double q)
{
    // Inverts the distribution function 1 - (xm / x)^alpha. With xm 10000, alpha 1.5 and q 0.80
    // this is 10000 / 0.2^(2/3), about 29240; q must stay below 1 or the division is by zero.
    return xm / pow(1.0 - q, 1.0 / alpha);
}

/* n build times spread over the quantiles of the distribution, in a mixed order. */
std::vector<build_time_t> pareto_times(double xm, double alpha, int n)
{
    std::vector<build_time_t> out;
    // The half step takes the middle of each of n equal slices, so q runs from 0.5/n to 1 - 0.5/n
    // and never reaches 1. For n = 100 the extremes are 0.005 and 0.995.
    for (int i = 0; i < n; ++i)
        out.push_back((build_time_t)pareto_quantile(xm, alpha, (i + 0.5) / n));
    for (size_t i = 0; i < out.size(); i += 2)
        std::swap(out[i], out[out.size() - 1 - i]);
    return out;
}

class CircuitStats : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Options go in first, since whether learning is enabled, and so whether init allocates
        // the recent ring, depends on them.
        ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent/mox-test-cbt"));
        params.clear();
        rechecks = 0;
        circuit_build_times_set_param_fn_for_testing(fake_param);
        circuit_build_times_set_recheck_fn_for_testing(count_recheck);
        update_approx_time(NOW);
        // make_unique value-initialises the struct, so the ring pointer is null at the first init.
        // That matters because init frees a ring left by an earlier start.
        cbt = std::make_unique<circuit_build_times_t>();
        circuit_build_times_init(cbt.get());
    }
    void TearDown() override
    {
        circuit_build_times_free_timeouts(cbt.get());
        // The hooks are process-wide, so they are cleared here; otherwise later tests such as
        // CircuitStatsSave would still run against the fakes.
        circuit_build_times_set_param_fn_for_testing(nullptr);
        circuit_build_times_set_recheck_fn_for_testing(nullptr);
        config_free_all();
    }
    // ASSERT_EQ leaves only this helper on failure; the calling test records the failure and
    // carries on.
    void add_all(const std::vector<build_time_t> &times)
    {
        for (build_time_t t : times)
            ASSERT_EQ(0, circuit_build_times_add_time(cbt.get(), t));
    }
    /* The non-empty slots, sorted. */
    std::vector<build_time_t> slots() const
    {
        // Zero marks an unused slot, which is safe as a marker because add_time refuses a time of
        // 0. Sorting makes comparisons independent of where in the ring a time landed.
        std::vector<build_time_t> out;
        for (build_time_t t : cbt->circuit_build_times)
            if (t)
                out.push_back(t);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::unique_ptr<circuit_build_times_t> cbt;
};

TEST_F(CircuitStats, StartsAtTheInitialTimeoutWithARecentRing)
{
    EXPECT_EQ(60000.0, cbt->timeout_ms);
    EXPECT_EQ(60000.0, cbt->close_ms);
    EXPECT_EQ(20, cbt->liveness.num_recent_circs);
    // The recent ring exists only while learning is enabled, so a non-null pointer goes together
    // with the 20 slots checked above.
    ASSERT_NE(nullptr, cbt->liveness.timeouts_after_firsthop);
    EXPECT_FALSE(circuit_build_times_disabled());

    /* A second start frees the first ring (the leak checker watches). */
    circuit_build_times_init(cbt.get());
    EXPECT_EQ(20, cbt->liveness.num_recent_circs);
}

TEST_F(CircuitStats, ParetoTimesGiveTheirQuantiles)
{
    const double xm = 10000, alpha = 1.5;
    struct {
        int n;
    } cases[] = {{150}, {CBT_NCIRCUITS_TO_OBSERVE}};
    for (const auto &c : cases) {
        // Starting again empties the ring, so the second sample is not mixed with the first.
        circuit_build_times_init(cbt.get());
        add_all(pareto_times(xm, alpha, c.n));
        circuit_build_times_set_timeout(cbt.get());
        ASSERT_TRUE(cbt->have_computed_timeout) << c.n;
        EXPECT_NEAR(xm, cbt->Xm, 0.05 * xm) << c.n;
        EXPECT_NEAR(alpha, cbt->alpha, 0.1 * alpha) << c.n;
        const double q80 = pareto_quantile(xm, alpha, 0.80);
        // About 73681 ms here, which is above the 60000 ms floor on close_ms. A smaller scale
        // would let the floor hide the computed quantile.
        const double q95 = pareto_quantile(xm, alpha, 0.95);
        EXPECT_NEAR(q80, cbt->timeout_ms, 0.03 * q80) << c.n;
        EXPECT_NEAR(q95, cbt->close_ms, 0.07 * q95) << c.n;
        // The timeout sits at the 0.80 quantile, so about one result in five should lie beyond it.
        EXPECT_NEAR(0.2, circuit_build_times_timeout_rate(cbt.get()), 0.02) << c.n;
    }

    /* Another quantile moves the timeout to it. */
    params["cbtquantile"] = 60;
    // The parameter takes effect when the timeout is computed again; the ring still holds the full
    // sample. The expected value is 10000 / 0.4^(2/3), about 18420 ms.
    circuit_build_times_set_timeout(cbt.get());
    const double q60 = pareto_quantile(xm, alpha, 0.60);
    EXPECT_NEAR(q60, cbt->timeout_ms, 0.03 * q60);
}

TEST_F(CircuitStats, TimeoutWaitsForEnoughResults)
{
    const std::vector<build_time_t> times = pareto_times(3000, 2, 100);
    // The default minimum is 100 results, so 99 leave the initial timeout in place and keep the
    // learner asking for circuits.
    add_all(std::vector<build_time_t>(times.begin(), times.begin() + 99));
    circuit_build_times_set_timeout(cbt.get());
    EXPECT_FALSE(cbt->have_computed_timeout);
    EXPECT_EQ(60000.0, cbt->timeout_ms);
    EXPECT_TRUE(circuit_build_times_needs_circuits(cbt.get()));

    add_all({times[99]});
    circuit_build_times_set_timeout(cbt.get());
    EXPECT_TRUE(cbt->have_computed_timeout);
    // The 0.80 quantile of this sample is 3000 / sqrt(0.2), about 6708 ms, so a computed timeout
    // is easily told from the initial 60000.
    EXPECT_LT(cbt->timeout_ms, 60000.0);
    EXPECT_FALSE(circuit_build_times_needs_circuits(cbt.get()));
}

TEST_F(CircuitStats, XmIsTheLaterOfTiedModesBelowAFullRing)
{
    // Bins are 50 ms wide and a mode is reported as its bin's midpoint: 130 / 50 gives bin 2,
    // which covers 100 to 149 and reads as 125. In the same way 49 falls in bin 0 and reads as 25.
    struct {
        std::vector<build_time_t> times;
        build_time_t xm;
    } cases[] = {
        {{120, 130, 220, 230}, 225},      /* bins 2 and 4 tie: the later one */
        {{120, 130, 140, 220, 230}, 125}, /* bin 2 leads */
        {{49}, 25},
        {{CBT_BUILD_ABANDONED, CBT_BUILD_ABANDONED}, 0}, /* nothing completed */
    };
    for (const auto &c : cases) {
        circuit_build_times_init(cbt.get());
        add_all(c.times);
        EXPECT_EQ(c.xm, circuit_build_times_get_xm(cbt.get()));
    }
}

TEST_F(CircuitStats, OnlyAbandonedResultsComputeNothing)
{
    params["cbtmincircs"] = 5;
    // Five results satisfy the lowered minimum, so it is the lack of any completed time, not the
    // count, that stops the computation.
    add_all(std::vector<build_time_t>(5, CBT_BUILD_ABANDONED));
    log_capture cap;
    circuit_build_times_set_timeout(cbt.get());
    EXPECT_FALSE(cbt->have_computed_timeout);
    EXPECT_EQ(60000.0, cbt->timeout_ms);
    EXPECT_EQ(1.0, circuit_build_times_close_rate(cbt.get()));

    /* Every completed time below the scale: no largest time to fit a tail to. */
    circuit_build_times_init(cbt.get());
    // The three completed times share bin 2, whose midpoint 125 is larger than each of them. With
    // nothing at or above Xm the largest time stays 0, and update_alpha returns 0 for failure
    // while Xm keeps its new value.
    add_all({100, 100, 101, CBT_BUILD_ABANDONED});
    EXPECT_EQ(0, circuit_build_times_update_alpha(cbt.get()));
    EXPECT_EQ(125u, cbt->Xm);
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_BUG,
                           "Could not determine largest build time (0). Xm is 125ms and we've "
                           "abandoned 1 out of 4 circuits."));
}

TEST_F(CircuitStats, FastNetworksGetTheMinimumTimeout)
{
    // The 0.80 quantile is 200 * 5^(1/3), about 342 ms, far below the 1500 ms minimum. The timeout
    // still counts as computed when it is raised.
    add_all(pareto_times(200, 3, 100));
    log_capture cap;
    circuit_build_times_set_timeout(cbt.get());
    ASSERT_TRUE(cbt->have_computed_timeout);
    EXPECT_EQ(1500.0, cbt->timeout_ms);
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_CIRC, "Setting to 1500ms"));
    /* The measurement period is never shorter than the initial timeout. */
    EXPECT_EQ(60000.0, cbt->close_ms);
}

TEST_F(CircuitStats, HistogramSkipsAbandonedAndEmptySlots)
{
    add_all({10, 60, 99, CBT_BUILD_ABANDONED, 260});
    build_time_t nbins = 0;
    uint32_t *h = circuit_build_times_create_histogram(cbt.get(), &nbins);
    // The largest completed time sets the size: 260 / 50 is bin 5, so there are six bins. An
    // abandoned result taken for a time would make the array enormous.
    EXPECT_EQ(6u, nbins);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 0, 0, 0, 1}), std::vector<uint32_t>(h, h + nbins));
    // The caller owns the returned array.
    mox_free(h);

    circuit_build_times_init(cbt.get());
    h = circuit_build_times_create_histogram(cbt.get(), &nbins);
    // An empty ring still yields one bin, so the result is never a zero-length array.
    EXPECT_EQ(1u, nbins);
    mox_free(h);
}

TEST_F(CircuitStats, OutOfRangeTimesAreRefused)
{
    log_capture cap;
    EXPECT_EQ(-1, circuit_build_times_add_time(cbt.get(), 0));
    EXPECT_EQ(-1, circuit_build_times_add_time(cbt.get(), CBT_BUILD_TIME_MAX + 1u));
    EXPECT_EQ(2, cap.count(LOG_WARN, LD_BUG, "Circuit build time is too large"));
    // A refused time leaves the ring untouched, while the maximum itself is still accepted below.
    EXPECT_EQ(0, cbt->total_build_times);
    EXPECT_EQ(0, circuit_build_times_add_time(cbt.get(), CBT_BUILD_TIME_MAX));
}

TEST_F(CircuitStats, RingKeepsTheLastThousand)
{
    // After 1005 additions the index has wrapped to 5 while the total stays at the ring's size.
    // Times 1 to 5 were overwritten by 1001 to 1005, so 6 is the smallest left.
    for (int i = 1; i <= CBT_NCIRCUITS_TO_OBSERVE + 5; ++i)
        ASSERT_EQ(0, circuit_build_times_add_time(cbt.get(), (build_time_t)i));
    EXPECT_EQ(CBT_NCIRCUITS_TO_OBSERVE, cbt->total_build_times);
    EXPECT_EQ(5, cbt->build_times_idx);
    EXPECT_EQ(6u, slots().front());
}

TEST_F(CircuitStats, EighteenOfTwentyRecentTimeoutsReset)
{
    add_all(pareto_times(3000, 2, 150));
    circuit_build_times_set_timeout(cbt.get());
    ASSERT_LT(cbt->timeout_ms, 60000.0);

    /* Successes and timeouts before the first hop do not count. */
    circuit_build_times_network_circ_success(cbt.get());
    circuit_build_times_network_circ_success(cbt.get());
    EXPECT_EQ(0, circuit_build_times_count_timeout(cbt.get(), 0));
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(0, circuit_build_times_count_timeout(cbt.get(), 1));
    // Timeouts go into the recent ring only; the build times stay as they were until a reset.
    EXPECT_EQ(150, cbt->total_build_times);

    log_capture cap;
    // A return of 1 tells the caller that this timeout caused a reset. The log is captured from
    // here on, so the later resets in this test land in the same capture.
    EXPECT_EQ(1, circuit_build_times_count_timeout(cbt.get(), 1));
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_CIRC,
                           "Resetting timeout to 60s after 18 timeouts and 150 buildtimes."));
    EXPECT_EQ(0, cbt->total_build_times);
    EXPECT_EQ(0, cbt->build_times_idx);
    EXPECT_FALSE(cbt->have_computed_timeout);
    EXPECT_TRUE(slots().empty());
    EXPECT_EQ(0, cbt->liveness.after_firsthop_idx);
    /* The timeout was below the initial one: back to it. */
    EXPECT_EQ(60000.0, cbt->timeout_ms);
    EXPECT_EQ(60000.0, cbt->close_ms);

    /* A second reset at the initial timeout doubles both times. */
    for (int i = 0; i < 18; ++i)
        (void)circuit_build_times_count_timeout(cbt.get(), 1);
    // The first reset emptied the recent ring, so it took 18 fresh timeouts to trigger this one.
    EXPECT_EQ(120000.0, cbt->timeout_ms);
    EXPECT_EQ(120000.0, cbt->close_ms);

    /* But never past half the range. */
    cbt->timeout_ms = cbt->close_ms = 1.5e9;
    for (int i = 0; i < 18; ++i)
        (void)circuit_build_times_count_timeout(cbt.get(), 1);
    // Doubling 1.5e9 would give 3e9, more than a signed 32-bit value can hold, so the timeout is
    // left alone and a warning is logged instead.
    EXPECT_EQ(1.5e9, cbt->timeout_ms);
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CIRC, "Insanely large circuit build timeout value"));
}

TEST_F(CircuitStats, DeadNetworkSuspendsRecording)
{
    // Stamps the current fake time as the last sign of traffic. The later closes are judged by
    // comparing the circuit's start time with this stamp.
    circuit_build_times_network_is_live(cbt.get());
    EXPECT_EQ(NOW, cbt->liveness.network_last_live);

    log_capture cap;
    /* Circuits launched after the last traffic close without it: not counted as results. */
    update_approx_time(NOW + 100);
    // The circuit started at NOW + 10, after the stamp at NOW, so its failure says nothing about
    // build times. The return of 0 reports that nothing was recorded.
    EXPECT_EQ(0, circuit_build_times_count_close(cbt.get(), 0, NOW + 10));
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_CIRC,
                           "not observed any network activity for the past 100 seconds"));
    EXPECT_EQ(0, circuit_build_times_count_close(cbt.get(), 1, NOW + 20));
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_CIRC, "completed a hop while the network was not live"));
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_CIRC, "Got non-live timeout. Current count is: 2"));
    EXPECT_FALSE(circuit_build_times_network_check_live(cbt.get()));
    EXPECT_EQ(0, cbt->total_build_times);

    /* Traffic again, after more than three minutes: the descriptors are checked soon. */
    update_approx_time(NOW + 400);
    circuit_build_times_network_is_live(cbt.get());
    // The count of 2 is the two non-live closes above, and 400 seconds runs from the first stamp
    // to this one.
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_CIRC, "Network was down for 400 seconds during 2"));
    EXPECT_EQ(1, rechecks);
    EXPECT_TRUE(circuit_build_times_network_check_live(cbt.get()));

    /* A circuit that saw the live network is recorded as abandoned. */
    EXPECT_EQ(1, circuit_build_times_count_close(cbt.get(), 1, NOW + 300));
    EXPECT_EQ(std::vector<build_time_t>{CBT_BUILD_ABANDONED}, slots());

    /* A short outage does not ask for the check. */
    update_approx_time(NOW + 500);
    // Starts after the stamp at NOW + 400, so recording is suspended again. Traffic returns at NOW
    // + 550, an outage of 150 seconds and so under three minutes.
    EXPECT_EQ(0, circuit_build_times_count_close(cbt.get(), 0, NOW + 450));
    update_approx_time(NOW + 550);
    circuit_build_times_network_is_live(cbt.get());
    EXPECT_EQ(1, rechecks);
}

TEST_F(CircuitStats, ConsensusResizesTheRecentRing)
{
    for (int i = 0; i < 5; ++i)
        (void)circuit_build_times_count_timeout(cbt.get(), 1);
    params["cbtrecentcount"] = 30;
    log_capture cap;
    circuit_build_times_new_consensus_params(cbt.get(), nullptr);
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_CIRC, "from 20 to 30."));
    EXPECT_EQ(30, cbt->liveness.num_recent_circs);
    // Growing keeps the recorded outcomes and the write position; the added slots must read as 0,
    // or the sum below would exceed 5.
    EXPECT_EQ(5, cbt->liveness.after_firsthop_idx);
    int ones = 0;
    for (int i = 0; i < 30; ++i)
        ones += cbt->liveness.timeouts_after_firsthop[i];
    EXPECT_EQ(5, ones);

    params["cbtrecentcount"] = 3;
    circuit_build_times_new_consensus_params(cbt.get(), nullptr);
    EXPECT_EQ(3, cbt->liveness.num_recent_circs);
    // Index 5 does not fit a ring of three, so it is pulled back to the last slot, 2. The success
    // that follows fills that slot and wraps the index to 0.
    EXPECT_EQ(2, cbt->liveness.after_firsthop_idx);
    circuit_build_times_network_circ_success(cbt.get());
    EXPECT_EQ(0, cbt->liveness.after_firsthop_idx);

    /* The same size again: nothing to say. */
    circuit_build_times_new_consensus_params(cbt.get(), nullptr);
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_CIRC, "from 30 to 3."));
    // Still two after three calls, which shows that the unchanged size was not announced.
    EXPECT_EQ(2, cap.count(LOG_NOTICE, LD_CIRC, "has changed how many circuits"));

    /* Learning off: the ring goes. */
    params["cbtdisabled"] = 1;
    circuit_build_times_new_consensus_params(cbt.get(), nullptr);
    EXPECT_EQ(nullptr, cbt->liveness.timeouts_after_firsthop);
    EXPECT_EQ(0, cbt->liveness.num_recent_circs);
    // With no ring left, count_timeout has to return before touching the null pointer.
    EXPECT_EQ(0, circuit_build_times_count_timeout(cbt.get(), 1));
}

TEST_F(CircuitStats, LearningOffKeepsTheInitialTimeout)
{
    // Each of the three switches must turn learning off by itself. The lambdas capture nothing,
    // which lets them convert to plain function pointers; params is reachable because it is
    // global.
    struct {
        const char *what;
        void (*set)(or_options_t *);
    } cases[] = {
        {"option", [](or_options_t *o) { o->LearnCircuitBuildTimeout = 0; }},
        {"authority", [](or_options_t *o) { o->AuthoritativeDir = 1; }},
        {"consensus", [](or_options_t *) { params["cbtdisabled"] = 1; }},
    };
    for (const auto &c : cases) {
        // Fresh options and empty params undo the previous case's switch, so only one is active at
        // a time.
        ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent/mox-test-cbt"));
        params.clear();
        c.set(get_options_mutable());
        EXPECT_TRUE(circuit_build_times_disabled()) << c.what;
        circuit_build_times_init(cbt.get());
        EXPECT_EQ(nullptr, cbt->liveness.timeouts_after_firsthop) << c.what;
        add_all(pareto_times(3000, 2, 150));
        // 5 is an impossible timeout that makes the restoring of 60000 visible. It is planted
        // again before count_close so that this path is checked on its own.
        cbt->timeout_ms = cbt->close_ms = 5;
        circuit_build_times_set_timeout(cbt.get());
        EXPECT_FALSE(cbt->have_computed_timeout) << c.what;
        EXPECT_EQ(0, circuit_build_times_count_timeout(cbt.get(), 1)) << c.what;
        EXPECT_EQ(60000.0, cbt->timeout_ms) << c.what;
        cbt->timeout_ms = cbt->close_ms = 5;
        EXPECT_EQ(0, circuit_build_times_count_close(cbt.get(), 1, NOW)) << c.what;
        EXPECT_EQ(60000.0, cbt->close_ms) << c.what;
    }
    /* With the option off, the parameter getters say what they were asked. */
    get_options_mutable()->LearnCircuitBuildTimeout = 0;
    log_capture cap;
    (void)circuit_build_times_quantile_cutoff();
    EXPECT_EQ(1, cap.count(LOG_DEBUG, LD_BUG,
                           "circuit_build_times_quantile_cutoff() called, cbtquantile is 80"));
}

TEST_F(CircuitStats, InitialTimeoutAndQuantileBounds)
{
    log_capture cap;
    // The option is in seconds while the result is in milliseconds. The floor is 1500 ms, though
    // the warning shows whole seconds and so prints 1s.
    get_options_mutable()->CircuitBuildTimeout = 1;
    EXPECT_EQ(1500.0, circuit_build_times_get_initial_timeout());
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CIRC, "Config CircuitBuildTimeout too low. Setting to 1s"));
    get_options_mutable()->CircuitBuildTimeout = 30;
    EXPECT_EQ(30000.0, circuit_build_times_get_initial_timeout());
    // Zero means the option is unset, and the consensus parameter decides instead.
    get_options_mutable()->CircuitBuildTimeout = 0;

    params["cbtinitialtimeout"] = 1000;
    EXPECT_EQ(1500.0, circuit_build_times_get_initial_timeout());
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_DIR,
                           "Consensus parameter cbtinitialtimeout is too small, raising to 1500"));

    params["cbtclosequantile"] = 50;
    // The close quantile may not fall below the timeout quantile, whose default is 80; otherwise
    // circuits would be closed before they count as timed out.
    EXPECT_DOUBLE_EQ(0.80, circuit_build_times_close_quantile());
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_DIR,
                           "Consensus parameter cbtclosequantile is too small, raising to 80"));
}

TEST_F(CircuitStats, LearningCircuitsAreWantedAtTheTestInterval)
{
    // Stamps the last circuit at NOW. The ring is empty, so circuits are wanted throughout and
    // only the interval decides the answers below.
    circuit_build_times_update_last_circ(cbt.get());
    EXPECT_FALSE(circuit_build_times_needs_circuits_now(cbt.get()));
    update_approx_time(NOW + 61);
    EXPECT_TRUE(circuit_build_times_needs_circuits_now(cbt.get()));
    params["cbttestfreq"] = 100;
    // 61 seconds have passed, which is enough for the default interval but not for 100. The
    // parameter is looked up on each call, so no restart is needed.
    EXPECT_FALSE(circuit_build_times_needs_circuits_now(cbt.get()));
}

TEST_F(CircuitStats, EventTextNamesTheFigures)
{
    add_all({1000, 2000, 3000, CBT_BUILD_ABANDONED});
    // The figures are set by hand so that the text can be matched exactly. Fractions of a
    // millisecond are cut off: 2500.7 prints as 2500.
    cbt->timeout_ms = 2500.7;
    cbt->close_ms = 9000.2;
    cbt->Xm = 1025;
    cbt->alpha = 1.25;
    struct {
        buildtimeout_set_event_t type;
        const char *quantile;
    } cases[] = {
        {BUILDTIMEOUT_SET_EVENT_COMPUTED, "0.800000"},
        {BUILDTIMEOUT_SET_EVENT_RESET, "1.000000"},
        {BUILDTIMEOUT_SET_EVENT_SUSPENDED, "1.000000"},
        {BUILDTIMEOUT_SET_EVENT_DISCARD, "1.000000"},
        {BUILDTIMEOUT_SET_EVENT_RESUME, "0.800000"},
    };
    for (const auto &c : cases) {
        // Of four results, 3000 and the abandoned one exceed 2500 ms, giving a timeout rate of
        // 0.5; the abandoned one alone gives a close rate of 0.25. The returned string belongs to
        // the caller.
        char *text = cbt_buildtimeout_event_args(cbt.get(), c.type);
        EXPECT_EQ(std::string("TOTAL_TIMES=4 TIMEOUT_MS=2500 XM=1025 ALPHA=1.250000 "
                              "CUTOFF_QUANTILE=") +
                      c.quantile + " TIMEOUT_RATE=0.500000 CLOSE_MS=9000 CLOSE_RATE=0.250000",
                  text);
        mox_free(text);
    }
}

/* ---- State file ---- */

class CircuitStatsState : public CircuitStats
{
  protected:
    void SetUp() override
    {
        // The base fixture comes first because it installs the options and hooks; TearDown undoes
        // the steps in reverse.
        CircuitStats::SetUp();
        state = or_state_new();
    }
    void TearDown() override
    {
        or_state_free(state);
        CircuitStats::TearDown();
    }
    // Replaces the stored history, so it can be called once per case. The totals are set
    // independently of the lines, which lets a test build files that contradict themselves.
    void set_bins(const std::vector<std::string> &values, unsigned total, unsigned abandoned)
    {
        config_free_lines(state->BuildtimeHistogram);
        // config_line_append extends the list it is given, so it must start from an empty one.
        state->BuildtimeHistogram = nullptr;
        for (const std::string &v : values)
            config_line_append(&state->BuildtimeHistogram, "CircuitBuildTimeBin", v.c_str());
        state->TotalBuildTimes = total;
        state->CircuitBuildAbandonedCount = abandoned;
    }
    std::vector<std::string> bins() const
    {
        std::vector<std::string> out;
        for (const config_line_t *l = state->BuildtimeHistogram; l; l = l->next)
            out.push_back(std::string(l->key) + " " + l->value);
        return out;
    }
    or_state_t *state = nullptr;
};

TEST_F(CircuitStatsState, HistoryRoundTrips)
{
    add_all(pareto_times(3000, 2, 400));
    add_all({CBT_BUILD_ABANDONED, CBT_BUILD_ABANDONED, CBT_BUILD_ABANDONED});
    circuit_build_times_set_timeout(cbt.get());
    const double timeout = cbt->timeout_ms;
    circuit_build_times_update_state(cbt.get(), state);
    EXPECT_EQ(403u, state->TotalBuildTimes);
    EXPECT_EQ(3u, state->CircuitBuildAbandonedCount);
    const std::vector<std::string> written = bins();
    ASSERT_FALSE(written.empty());
    // The prefix is 25 characters long and stops before the count. Times just above 3000 fall in
    // bin 60, whose midpoint is 3025; the empty bins before it are not written.
    EXPECT_EQ("CircuitBuildTimeBin 3025 ", written.front().substr(0, 25));

    // Only value-initialised, not passed to init: parse_state has to set up the learner itself.
    // The ring it allocates is freed at the end.
    auto again = std::make_unique<circuit_build_times_t>();
    log_capture cap;
    ASSERT_EQ(0, circuit_build_times_parse_state(again.get(), state));
    EXPECT_EQ(0, cap.count_at(LOG_WARN));
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_CIRC, "Loaded 403/403 values"));
    EXPECT_EQ(403, again->total_build_times);
    EXPECT_TRUE(again->have_computed_timeout);
    /* Times come back as their bin midpoints. */
    EXPECT_NEAR(timeout, again->timeout_ms, 0.02 * timeout);

    or_state_t *state2 = or_state_new();
    circuit_build_times_update_state(again.get(), state2);
    std::vector<std::string> rewritten;
    for (const config_line_t *l = state2->BuildtimeHistogram; l; l = l->next)
        rewritten.push_back(std::string(l->key) + " " + l->value);
    // A midpoint falls back into its own bin, so a second save gives the same lines and repeated
    // restarts do not make the history drift.
    EXPECT_EQ(written, rewritten);
    EXPECT_EQ(3u, state2->CircuitBuildAbandonedCount);
    or_state_free(state2);
    circuit_build_times_free_timeouts(again.get());
}

TEST_F(CircuitStatsState, CorruptHistoriesResetTheLearner)
{
    // The abandoned count of 4000000000 is capped at 2147483647 when it is added up, so the sum
    // cannot wrap round to a plausible total. The last two counts and bins lie just past 32 bits
    // and just past a signed 32-bit value.
    struct {
        std::vector<std::string> bins;
        unsigned total, abandoned;
        const char *warning;
        int loaded; /* results kept */
    } cases[] = {
        /* The total sizes the read: more than the ring holds is refused before anything. */
        {{"125 5"}, 1001, 0, "TotalBuildTimes is 1001", 0},
        {{}, 4294967295u, 0, "TotalBuildTimes is 4294967295", 0},
        /* Bins beyond the total are cut short, then the count does not match. */
        {{"125 5", "175 5"}, 8, 0, "Stopping short before 10", 0},
        /* An abandoned count the total cannot hold. */
        {{},
         5,
         4000000000u,
         "Build times count mismatch. Read 2147483647 times, but file says 5",
         0},
        {{"125 2"}, 5, 1, "Build times count mismatch. Read 3 times, but file says 5", 0},
        /* Line errors stop the reading; what was read before stays. */
        {{"125 2", "175"}, 2, 0, "Too few arguments to CircuitBuildTime", 2},
        {{"abc 2"}, 0, 0, "Unparsable bin number", 0},
        {{"125 -2"}, 0, 0, "Unparsable bin count", 0},
        {{"125 4294967296"}, 0, 0, "Unparsable bin count", 0},
        {{"2147483648 1"}, 0, 0, "Unparsable bin number", 0},
    };
    for (const auto &c : cases) {
        set_bins(c.bins, c.total, c.abandoned);
        log_capture cap;
        EXPECT_EQ(-1, circuit_build_times_parse_state(cbt.get(), state)) << c.warning;
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_ALL_DOMAINS, c.warning)) << c.warning;
        // The same learner serves every case, so each parse must first drop what the one before it
        // kept, such as the two results of the "175" case.
        EXPECT_EQ(c.loaded, cbt->total_build_times) << c.warning;
        EXPECT_EQ((size_t)c.loaded, slots().size()) << c.warning;
    }
}

/* Times the ring refuses (bin 0 reads as 0 ms, an empty slot) are refused one by one; the rest
 * of the history is kept and the file stands. */
TEST_F(CircuitStatsState, RefusedTimesAreDroppedAndTheRestKept)
{
    struct {
        std::vector<std::string> bins;
        unsigned total;
        std::vector<build_time_t> kept;
    } cases[] = {
        {{"0 5", "1025 5"}, 10, std::vector<build_time_t>(5, 1025)},
        {{"0 2"}, 2, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bins.front() + " of " + std::to_string(c.total));
        set_bins(c.bins, c.total, 0);
        log_capture cap;
        EXPECT_EQ(0, circuit_build_times_parse_state(cbt.get(), state));
        EXPECT_EQ(0, cap.count(LOG_WARN, LD_ALL_DOMAINS, "mismatch"));
        // One warning per refused time: 10 - 5 = 5 in the first case and 2 - 0 = 2 in the second.
        // Refused times still count as read, so the file's total matches.
        EXPECT_EQ((int)c.total - (int)c.kept.size(),
                  cap.count(LOG_WARN, LD_BUG, "Circuit build time is too large (0)"));
        EXPECT_EQ((int)c.kept.size(), cbt->total_build_times);
        EXPECT_EQ(c.kept, slots());
    }
}

TEST_F(CircuitStatsState, BinNumbersReadInAnyBase)
{
    set_bins({"0x7d 2", "0257 1 extra"}, 3, 0);
    ASSERT_EQ(0, circuit_build_times_parse_state(cbt.get(), state));
    // 0x7d is 125, and 0257 is octal for 2 * 64 + 5 * 8 + 7 = 175. Words after the count are
    // ignored.
    EXPECT_EQ((std::vector<build_time_t>{125, 125, 175}), slots());
}

TEST_F(CircuitStatsState, HistoryWithoutAbandonedCountIsFiltered)
{
    /* 100 fast times and some very slow ones: the slow ones stand for circuits that timed
     * out before abandoned counts were kept. */
    std::vector<std::string> lines;
    // Twenty neighbouring bins from 1025 to 1975 with five times each make the 100 fast results.
    for (int b = 0; b < 20; ++b)
        lines.push_back(std::to_string(1025 + 50 * b) + " 5");
    lines.push_back("500025 3");
    set_bins(lines, 103, 0);
    log_capture cap;
    ASSERT_EQ(0, circuit_build_times_parse_state(cbt.get(), state));
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_CIRC, "filtered 3 above the max of"));
    EXPECT_EQ(3,
              std::count(cbt->circuit_build_times,
                         cbt->circuit_build_times + CBT_NCIRCUITS_TO_OBSERVE, CBT_BUILD_ABANDONED));
    // Filtering replaces a slow time with the abandoned marker in its slot, so the number of
    // results does not change.
    EXPECT_EQ(103, cbt->total_build_times);
}

TEST_F(CircuitStatsState, LearningOffReadsNothing)
{
    get_options_mutable()->LearnCircuitBuildTimeout = 0;
    set_bins({"125 2"}, 2, 0);
    // Ignoring the history because learning is off is a success, not an error.
    ASSERT_EQ(0, circuit_build_times_parse_state(cbt.get(), state));
    EXPECT_EQ(0, cbt->total_build_times);
}

TEST(CircuitStatsSave, EveryTenthResultAsksForASave)
{
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/mox-test-cbt-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    ASSERT_NO_FATAL_FAILURE(install_test_options(dir));
    ASSERT_EQ(0, or_state_load());
    auto cbt = std::make_unique<circuit_build_times_t>();
    circuit_build_times_init(cbt.get());
    or_state_t *state = get_or_state();
    for (int i = 1; i <= CBT_NCIRCUITS_TO_OBSERVE + 3; ++i) {
        // Put back before each addition, so a value of 0 afterwards can only come from that
        // addition asking for a save.
        state->next_write = OR_STATE_WRITE_NEVER;
        ASSERT_EQ(0, circuit_build_times_add_time(cbt.get(), 1000));
        // Once the ring is full the stored total stays at 1000, itself a multiple of ten, so each
        // further result asks for a save.
        const bool want_save = i % 10 == 0 || i >= CBT_NCIRCUITS_TO_OBSERVE;
        ASSERT_EQ(want_save ? 0 : OR_STATE_WRITE_NEVER, state->next_write) << i;
    }
    /* Disk writes avoided: never. */
    get_options_mutable()->AvoidDiskWrites = 1;
    state->next_write = OR_STATE_WRITE_NEVER;
    // The ring is full, so this addition would have asked for a save if the option were off.
    ASSERT_EQ(0, circuit_build_times_add_time(cbt.get(), 1000));
    EXPECT_EQ(OR_STATE_WRITE_NEVER, state->next_write);

    circuit_build_times_free_timeouts(cbt.get());
    or_state_free_all();
    config_free_all();
    std::string cmd = std::string("rm -rf ") + dir;
    ASSERT_EQ(0, system(cmd.c_str()));
}

} // namespace
