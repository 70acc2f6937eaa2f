/* The authority's flag thresholds and rules over a population of relays with fixed history, and
 * the text forms of a status entry. */
#define DIRSERV_FLAGS_PRIVATE
#define DIRSERV_VOTE_PRIVATE
#define REPHIST_PRIVATE
#include "or/directory/dirserv_flags.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/crypto/crypto_format.h"
#include "common/maps.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dirserv_vote.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "or/history/rephist.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace {

/* One relay's facts: bandwidth (kB/s), self-reported uptime at publication, and history. */
struct relay_figures {
    // The unit is 1000 bytes. set_relay() writes bw_kb * 1000 into rate, burst and capacity alike,
    // so the advertised bandwidth is this figure whichever of the three the code reads.
    uint32_t bw_kb;
    // Seconds at the moment of publication. The descriptors are 4200 seconds old when the tests
    // judge them, so 4000 here counts as 8200.
    int32_t uptime;
    unsigned long mtbf;
    // A fraction from 0 to 1. It is stored only as weighted uptime over total time, so it has no
    // effect when tk is 0.
    double wfu;
    unsigned long tk;
};

class DirservFlags : public DirTest
{
  protected:
    // The tests and set_population() index relays 0 to 7, so n_relays must stay at least eight,
    // and it has to be set before the base set-up runs.
    static void SetUpTestSuite()
    {
        n_relays = 8;
        DirTest::SetUpTestSuite();
    }
    // Taken once at the end of SetUp(), so that ages such as now - 86401 and the calls that judge
    // them use the same instant.
    time_t now = 0;

    void SetUp() override
    {
        DirTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(install_consensus(FLAV_NS));
        // ri() and node() look relays up by identity and their results are mostly used unchecked,
        // so the set-up stops here unless every relay's descriptor was taken in.
        ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
        rep_hist_init();
        // The measured-bandwidth cache and its count outlive a test. Left filled, they would
        // override the advertised figures of the next one, so both are reset here and again in
        // TearDown().
        dirserv_clear_measured_bw_cache();
        dirserv_set_routers_with_measured_bw(0);
        now = approx_time();
    }
    void TearDown() override
    {
        dirserv_clear_measured_bw_cache();
        dirserv_set_routers_with_measured_bw(0);
        rep_hist_free_all();
        DirTest::TearDown();
    }
    routerinfo_t *ri(size_t i)
    {
        // The lookup hands out a const pointer, but the tests edit the stored descriptor in place,
        // so that the code under test sees the changed figures.
        return const_cast<routerinfo_t *>(router_get_by_id_digest(net->relays[i]->identity_digest));
    }
    node_t *node(size_t i) { return node_get_mutable_by_id(net->relays[i]->identity_digest); }
    /* Gives relay i its figures: running, valid, and a history with exactly that MTBF, WFU and
     * weighted time known. */
    void set_relay(size_t i, const relay_figures &f)
    {
        routerinfo_t *r = ri(i);
        ASSERT_NE(nullptr, r);
        r->bandwidthrate = r->bandwidthburst = r->bandwidthcapacity = f.bw_kb * 1000;
        r->uptime = f.uptime;
        node_t *n = node(i);
        n->is_running = n->is_valid = 1;
        or_history_t *h = get_or_history(net->relays[i]->identity_digest);
        // With neither a run nor a downtime open, no time elapsed since is added to the totals,
        // and the figures below stay exact.
        h->start_of_run = h->start_of_downtime = 0;
        h->weighted_run_length = f.mtbf;
        // MTBF is run length over weight, so a weight of 1.0 makes the quotient f.mtbf itself.
        h->total_run_weights = 1.0;
        h->total_weighted_time = f.tk;
        // WFU is recovered as weighted uptime over total time: for relay 0, 0.5 * 86400 = 43200
        // seconds up. The cast drops any fraction of a second.
        h->weighted_uptime = (unsigned long)(f.wfu * (double)f.tk);
    }
    /* Eight relays of 10..80 kB/s; the i-th with uptime, MTBF and time known growing with i and
     * WFU 0.50 + i/20. */
    void set_population()
    {
        for (size_t i = 0; i < 8; ++i) {
            const unsigned long k = i + 1;
            // Relay 3, for example, has k = 4: 40 kB/s, uptime 4000, MTBF 400000, WFU 0.65 and
            // four days known. Many expected values below are this relay's, the lower median of
            // eight.
            set_relay(i, {(uint32_t)(10 * k), (int32_t)(1000 * k), 100000 * k, 0.5 + 0.05 * i,
                          86400 * k});
        }
    }
    /* Makes the history say it has not measured long enough for MTBF. */
    void history_just_started()
    {
        // An identity outside the population, so the note leaves the histories written by
        // set_relay() as they are.
        const char other[DIGEST_LEN] = {9};
        // Has to come before dirserv_compute_performance_thresholds(), which records in
        // enough_mtbf_info whether the history suffices.
        rep_hist_note_router_unreachable(other, now);
    }
};

TEST_F(DirservFlags, ThresholdsOfAPopulation)
{
    set_population();
    /* The even relays are bad exits, so they count among the bandwidths excluding exits. */
    for (size_t i = 0; i < 8; i += 2)
        node(i)->is_bad_exit = 1;
    // Must exist before the thresholds are computed, since the cutoffs are logged during that
    // call.
    log_capture logs;
    dirserv_compute_performance_thresholds(nullptr);
    const dirserv_thresholds_t *t = dirserv_get_thresholds_mutable();
    /* Relays published 4200 seconds before now. */
    EXPECT_EQ(4000u + 4200u, t->stable_uptime);
    // Eight MTBFs have no single middle one; the lower is taken, index 3 of 100000..800000.
    EXPECT_DOUBLE_EQ(400000, t->stable_mtbf);
    /* n/8 = 1 gives 20, too low: the n/4 element, 30. */
    EXPECT_EQ(30u, t->fast_bandwidth_kb);
    // Three quarters up the sorted list: index 8 * 3 / 4 = 6 of 10..80.
    EXPECT_EQ(70u, t->guard_bandwidth_including_exits_kb);
    /* Bad exits 10, 30, 50, 70: index 3. */
    EXPECT_EQ(70u, t->guard_bandwidth_excluding_exits_kb);
    // One eighth up the list of times known, index 8 / 8 = 1, is the two days of relay 1. Relay 0,
    // with one day, therefore falls out of the WFU median below.
    EXPECT_EQ(2 * 86400, t->guard_tk);
    /* Relays 1..7 are known long enough; their WFUs' median is that of relay 4. */
    EXPECT_DOUBLE_EQ(0.70, t->guard_wfu);
    EXPECT_EQ(1, t->enough_mtbf_info);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIRSERV,
                            "Cutoffs: For Stable, 8200 sec uptime, 400000 sec MTBF. For Fast: 30 "
                            "kilobytes/sec. For Guard: WFU 70.000%, time-known 172800 sec, and "
                            "bandwidth 70 or 70 kilobytes/sec. We have enough stability data."));
    // The line gives bandwidths in bytes per second while the struct holds kilobytes, so 30
    // becomes 30000. The caller owns the string.
    char *line = dirserv_get_flag_thresholds_line();
    EXPECT_STREQ("stable-uptime=8200 stable-mtbf=400000 fast-speed=30000 guard-wfu=70.000% "
                 "guard-tk=172800 guard-bw-inc-exits=70000 guard-bw-exc-exits=70000 "
                 "enough-mtbf=1 ignoring-advertised-bws=0",
                 line);
    mox_free(line);
    /* Every relay is an exit by its policy. */
    for (size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(node(i)->is_exit) << i;
}

TEST_F(DirservFlags, CapsAndBoundsOfTheThresholds)
{
    /* A long history: time known and WFU beyond the caps. */
    for (size_t i = 0; i < 8; ++i)
        set_relay(i, {1000, 100, 100000, 0.999, 30 * 86400});
    // All eight relays have 1000 kB/s, so the cutoff would be 1000. The guarantee pulls it down to
    // 200, because a relay that fast must get the flag.
    get_options_mutable()->AuthDirFastGuarantee = 200000; /* 200 kB/s */
    dirserv_compute_performance_thresholds(nullptr);
    const dirserv_thresholds_t *t = dirserv_get_thresholds_mutable();
    // Eight days, 8 * 86400, although every relay has been known for thirty.
    EXPECT_EQ(691200, t->guard_tk);
    // The median is 0.999, but the cutoff stops at 0.98.
    EXPECT_DOUBLE_EQ(0.98, t->guard_wfu);
    EXPECT_EQ(200u, t->fast_bandwidth_kb);
    /* The consensus minimum of a test network, in bytes. */
    get_options_mutable()->AuthDirFastGuarantee = 0;
    get_options_mutable()->TestingMoxNetwork = 1;
    // 5000 kB/s is above the 1000 kB/s of the whole population, so the result can only come from
    // this minimum. With the guarantee at 0 nothing lowers it again.
    get_options_mutable()->TestingMinFastFlagThreshold = 5000000;
    get_options_mutable()->TestingMinExitFlagThreshold = 0;
    dirserv_compute_performance_thresholds(nullptr);
    EXPECT_EQ(5000u, t->fast_bandwidth_kb);
}

TEST_F(DirservFlags, WhoCountsTowardThresholds)
{
    set_population();
    // Used as a set: any non-null value marks the identity as one to omit. The values own nothing,
    // hence the null free function at the end.
    digestmap_t *sybils = digestmap_new();
    for (size_t i = 4; i < 8; ++i)
        digestmap_set(sybils, net->relays[i]->identity_digest, (void *)1);
    /* A descriptor a day and a second old, a hibernating relay, one below 4 kB/s: not counted,
     * and only four relays remain. */
    routerinfo_t *old = ri(0);
    const time_t published = old->cache_info.published_on;
    // One second past the limit of a day, 86400 seconds.
    old->cache_info.published_on = now - 86401;
    ri(1)->is_hibernating = 1;
    // Just under 4000 bytes. Burst and capacity stay at 30000, so a low rate is enough by itself
    // to exclude the relay.
    ri(2)->bandwidthrate = 3999;
    const struct {
        // Relays 4 and 7 fail through the sybil map alone; their own figures are as good as those
        // of relay 3.
        size_t relay;
        int counts;
    } cases[] = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 0}, {7, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(c.counts, router_counts_toward_thresholds(node(c.relay), now, sybils, 0))
            << c.relay;
    dirserv_compute_performance_thresholds(sybils);
    const dirserv_thresholds_t *t = dirserv_get_thresholds_mutable();
    // With a single relay counted every position in the sorted lists is index 0, so each cutoff is
    // that relay's own figure.
    EXPECT_EQ(4000u + 4200u, t->stable_uptime); /* relay 3 alone */
    EXPECT_EQ(40u, t->guard_bandwidth_including_exits_kb);
    old->cache_info.published_on = published;
    digestmap_free(sybils, nullptr);
}

TEST_F(DirservFlags, NothingCountsAndEverythingPasses)
{
    for (size_t i = 0; i < 8; ++i)
        node(i)->is_running = 0;
    // No relay is running, so the lists are empty. The cutoffs must then come out as 0, not as an
    // element of an empty array.
    dirserv_compute_performance_thresholds(nullptr);
    const dirserv_thresholds_t *t = dirserv_get_thresholds_mutable();
    EXPECT_EQ(0u, t->stable_uptime);
    EXPECT_EQ(0u, t->fast_bandwidth_kb);
    EXPECT_DOUBLE_EQ(0, t->guard_wfu);
    routerstatus_t rs;
    // Cutoffs of 0 are met by whatever figures the descriptor has, so Fast and Stable are granted.
    // Running comes from the node and not from a cutoff, so it stays off.
    ASSERT_EQ(0, set_routerstatus_from_routerinfo(&rs, node(0), ri(0), now, 1));
    EXPECT_TRUE(rs.is_fast);
    EXPECT_TRUE(rs.is_stable);
    EXPECT_FALSE(rs.is_flagged_running);
}

TEST_F(DirservFlags, MeasuredBandwidthsOverrideAdvertisedOnes)
{
    set_population();
    measured_bw_line_t line = {};
    // Relay 0 alone gets a measurement, and it far exceeds the 10 kB/s it advertises.
    memcpy(line.node_id, net->relays[0]->identity_digest, DIGEST_LEN);
    line.bw_kb = 5000;
    dirserv_cache_measured_bw(&line, now);
    EXPECT_EQ(5000u, dirserv_get_credible_bandwidth_kb(ri(0)));
    // An unmeasured relay still falls back on its descriptor here, as the count of measured relays
    // is 0.
    EXPECT_EQ(20u, dirserv_get_credible_bandwidth_kb(ri(1)));
    /* Once more relays are measured than the option allows, the unmeasured ones count as 0. */
    get_options_mutable()->MinMeasuredBWsForAuthToIgnoreAdvertised = 0;
    get_options_mutable()->AuthDirFastGuarantee = 0;
    // One measured relay is more than the 0 allowed, which switches the advertised figures off.
    dirserv_set_routers_with_measured_bw(1);
    EXPECT_EQ(0u, dirserv_get_credible_bandwidth_kb(ri(1)));
    // This getter does not apply the rule: it still reports the advertised 20 where the credible
    // one gives 0.
    EXPECT_EQ(20u, dirserv_get_bandwidth_for_router_kb(ri(1)));
    EXPECT_EQ(0u, dirserv_get_bandwidth_for_router_kb(nullptr));
    dirserv_compute_performance_thresholds(nullptr);
    // Only the measured relay enters the list. Were the seven others in it as zeros, its low
    // elements would be 0 and not 5000.
    EXPECT_EQ(5000u, dirserv_get_thresholds_mutable()->fast_bandwidth_kb);
    char *l = dirserv_get_flag_thresholds_line();
    EXPECT_NE(nullptr, strstr(l, " ignoring-advertised-bws=1"));
    mox_free(l);
}

TEST_F(DirservFlags, ThresholdProductsDoNotWrap)
{
    // The shared struct is filled by hand and nothing is computed, so the formatting is tested on
    // values no population here would give.
    dirserv_thresholds_t *t = dirserv_get_thresholds_mutable();
    *t = {};
    // A product cut to 32 bits would print 704, which is 4294968000 - 4294967296.
    t->fast_bandwidth_kb = 4294968; /* ×1000 passes 2^32 */
    t->guard_bandwidth_including_exits_kb = 10000000;
    // The largest whole figure whose product still fits in 32 bits.
    t->guard_bandwidth_excluding_exits_kb = 4294967;
    // Printed as a whole number with the fraction dropped, 99, whereas the WFU below is rounded:
    // 12.3456% becomes 12.346%.
    t->stable_mtbf = 99.9;
    t->guard_wfu = 0.123456;
    char *line = dirserv_get_flag_thresholds_line();
    EXPECT_STREQ("stable-uptime=0 stable-mtbf=99 fast-speed=4294968000 guard-wfu=12.346% "
                 "guard-tk=0 guard-bw-inc-exits=10000000000 guard-bw-exc-exits=4294967000 "
                 "enough-mtbf=0 ignoring-advertised-bws=0",
                 line);
    mox_free(line);
}

TEST_F(DirservFlags, FlagDecisions)
{
    set_population();
    // Relay 0 has 1000 + 4200 = 5200 and falls short. Relay 2 has 7200 and is Fast but not Stable,
    // which is why it gets no HSDir in the table.
    get_options_mutable()->MinUptimeHidServDirectoryV2 = 6000;
    for (size_t i = 0; i < 8; ++i) {
        ri(i)->wants_to_be_hs_dir = 1;
        ri(i)->supports_tunnelled_dir_requests = 1;
    }
    // Relay 7 passes every cutoff, so the missing wish alone costs it the flag.
    ri(7)->wants_to_be_hs_dir = 0;
    node(6)->is_bad_exit = 1;
    dirserv_compute_performance_thresholds(nullptr);
    /* Thresholds: MTBF 400000, Fast 30, Guard bw 70 (the only bad exit, relay 6, makes the
     * excluding-exits figure 70 too), WFU 0.70, time known 2 days. */
    const struct {
        size_t relay;
        // Guard needs bandwidth and WFU together: relay 5 has WFU 0.75 but only 60 kB/s, while
        // relay 6 has 0.80 and 70 kB/s, exactly the cutoff.
        bool stable, fast, guard, hsdir, badexit;
    } cases[] = {
        {0, false, false, false, false, false}, {1, false, false, false, false, false},
        {2, false, true, false, false, false},  {3, true, true, false, true, false},
        {4, true, true, false, true, false},    {5, true, true, false, true, false},
        {6, true, true, true, true, true},      {7, true, true, true, false, false},
    };
    for (const auto &c : cases) {
        routerstatus_t rs;
        ASSERT_EQ(0, set_routerstatus_from_routerinfo(&rs, node(c.relay), ri(c.relay), now, 1));
        EXPECT_EQ(c.stable, (bool)rs.is_stable) << c.relay;
        // The call also stores its verdict in the node, so both copies have to agree.
        EXPECT_EQ(c.stable, (bool)node(c.relay)->is_stable) << c.relay;
        EXPECT_EQ(c.fast, (bool)rs.is_fast) << c.relay;
        EXPECT_EQ(c.guard, (bool)rs.is_possible_guard) << c.relay;
        EXPECT_EQ(c.hsdir, (bool)rs.is_hs_dir) << c.relay;
        EXPECT_EQ(c.badexit, (bool)rs.is_bad_exit) << c.relay;
        EXPECT_TRUE(rs.is_exit && rs.is_valid && rs.is_flagged_running && rs.is_v2_dir);
        EXPECT_FALSE(rs.is_authority);
        EXPECT_STREQ(("relay" + std::to_string(c.relay)).c_str(), rs.nickname);
        EXPECT_EQ(0, memcmp(rs.descriptor_digest, ri(c.relay)->cache_info.signed_descriptor_digest,
                            DIGEST_LEN));
    }
    routerstatus_t rs;
    /* Without listbadexits no BadExit. */
    ASSERT_EQ(0, set_routerstatus_from_routerinfo(&rs, node(6), ri(6), now, 0));
    EXPECT_FALSE(rs.is_bad_exit);
    /* The Guard bandwidth guarantee lets the slow but familiar relay 3 through. */
    get_options_mutable()->AuthDirGuardBWGuarantee = 40000;
    // Relay 3 has WFU 0.65, so the cutoff is lowered by hand from 0.70. Its 40 kB/s then equals
    // the guarantee, though it stays under the cutoff of 70.
    dirserv_get_thresholds_mutable()->guard_wfu = 0.6;
    ASSERT_EQ(0, set_routerstatus_from_routerinfo(&rs, node(3), ri(3), now, 1));
    EXPECT_TRUE(rs.is_possible_guard);
    /* A descriptor older than a day is not active: no HSDir. */
    ri(5)->cache_info.published_on = now - 86401;
    // Relay 5 had HSDir in the table above; only the age of its descriptor has changed.
    ASSERT_EQ(0, set_routerstatus_from_routerinfo(&rs, node(5), ri(5), now, 1));
    EXPECT_FALSE(rs.is_hs_dir);
    // Without a descriptor there is nothing to fill the entry from, and the call reports failure.
    EXPECT_EQ(-1, set_routerstatus_from_routerinfo(&rs, node(0), nullptr, now, 1));
}

TEST_F(DirservFlags, StableByUptimeBeforeEnoughHistory)
{
    set_population();
    // Comes before the computation, which fixes whether MTBF or uptime decides Stable.
    history_just_started();
    dirserv_compute_performance_thresholds(nullptr);
    EXPECT_EQ(0, dirserv_get_thresholds_mutable()->enough_mtbf_info);
    const struct {
        size_t relay;
        // Relay 1 gets 4000 + 4200 = 8200, equal to the cutoff, and equality passes. Its MTBF of
        // 200000 would fail against 400000, so uptime must be what decides.
        int32_t uptime;
        bool stable;
    } cases[] = {
        {0, 1000, false},    /* 5200 < 8200 */
        {1, 4000, true},     /* the median */
    };
    for (const auto &c : cases) {
        // Changed after the thresholds were computed, so the cutoff stays at 8200.
        ri(c.relay)->uptime = c.uptime;
        routerstatus_t rs;
        ASSERT_EQ(0, set_routerstatus_from_routerinfo(&rs, node(c.relay), ri(c.relay), now, 1));
        EXPECT_EQ(c.stable, (bool)rs.is_stable) << c.uptime;
    }
}

TEST_F(DirservFlags, TestingNetworkOverrides)
{
    set_population();
    dirserv_compute_performance_thresholds(nullptr);
    or_options_t *o = get_options_mutable();
    // Set only after the thresholds are computed, so the minimum bandwidth of a test network does
    // not enter them.
    o->TestingMoxNetwork = 1;
    ASSERT_EQ(0, routerset_parse(o->TestingDirAuthVoteGuard = routerset_new(), "relay0", "test"));
    // Strict means that relays outside the Exit list lose the flag. No such list is set, so relay
    // 0 loses it although its policy makes it an exit.
    o->TestingDirAuthVoteExitIsStrict = 1;
    routerstatus_t rs;
    ASSERT_EQ(0, set_routerstatus_from_routerinfo(&rs, node(0), ri(0), now, 1));
    EXPECT_TRUE(rs.is_possible_guard);
    EXPECT_FALSE(rs.is_exit); /* strict, and not listed */
    // No relay is a bad exit here, so nothing enters the excluding-exits figure and 60 kB/s is
    // enough for Guard. In FlagDecisions relay 6 raised that figure to 70.
    ASSERT_EQ(0, set_routerstatus_from_routerinfo(&rs, node(5), ri(5), now, 1));
    EXPECT_TRUE(rs.is_possible_guard); /* not strict: its own merit stays */
}

/* The lines an entry of relay 0 has in each form. */
TEST_F(DirservFlags, EntryTextInEveryFormat)
{
    set_population();
    routerstatus_t rs;
    ASSERT_EQ(0, set_routerstatus_from_routerinfo(&rs, node(0), ri(0), now, 1));
    // The flags are set by hand so that the "s" line does not depend on any threshold. Exit,
    // Running and Valid remain from the relay itself.
    rs.is_stable = rs.is_fast = rs.is_hs_dir = rs.is_possible_guard = 0;
    rs.is_authority = rs.is_v2_dir = 1;
    char id64[BASE64_DIGEST_LEN + 1], d64[BASE64_DIGEST_LEN + 1], published[ISO_TIME_LEN + 1];
    digest_to_base64(id64, rs.identity_digest);
    digest_to_base64(d64, rs.descriptor_digest);
    format_iso_time(published, rs.published_on);
    // The microdescriptor form leaves the descriptor digest out; the other forms have it between
    // identity and time.
    const std::string r_md = std::string("r relay0 ") + id64 + " " + published + " 127.0.0.1 20000 0\n";
    const std::string r = std::string("r relay0 ") + id64 + " " + d64 + " " + published +
                          " 127.0.0.1 20000 0\n";
    const std::string s = "s Authority Exit Running V2Dir Valid\n";
    const std::string v = "v Mox 1.0.0\n";
    // The 10 is the relay's advertised kB/s, read from its descriptor because rs carries no
    // bandwidth of its own yet.
    const std::string wp = "w Bandwidth=10\np reject 25\n";
    vote_routerstatus_t vrs = {};
    // A copy: the later changes to rs do not reach vrs.status, nor the other way round.
    vrs.status = rs;
    vrs.has_measured_bw = 1;
    vrs.measured_bw_kb = 77;
    const struct {
        routerstatus_format_type_t format;
        const vote_routerstatus_t *vrs;
        std::string want;
    } cases[] = {
        {NS_V3_CONSENSUS_MICRODESC, nullptr, r_md},
        {NS_V3_CONSENSUS, nullptr, r},
        {NS_V2, nullptr, r + s + v},
        {NS_CONTROL_PORT, nullptr, r + s + v + wp},
        {NS_V3_VOTE, nullptr, r + s + v + wp},
        {NS_V3_VOTE, &vrs, r + s + v + "w Bandwidth=10 Measured=77\np reject 25\nid ed25519 none\n"},
    };
    for (const auto &c : cases) {
        char *text = routerstatus_format_entry(&rs, "Mox 1.0.0", c.format, c.vrs);
        ASSERT_NE(nullptr, text) << c.format;
        EXPECT_EQ(c.want, text) << c.format;
        mox_free(text);
    }

    /* A guard fraction, an ed25519 identity, an IPv6 address, a too long version. */
    vrs.status.has_guardfraction = 1;
    vrs.status.guardfraction_percentage = 40;
    // 32 bytes of ones are 256 bits: 42 full groups of six give 42 slashes, and the last four
    // bits, padded to 111100 = 60, give the "8".
    memset(vrs.ed25519_id, 0xff, sizeof(vrs.ed25519_id));
    ASSERT_GE(mox_addr_parse(&rs.ipv6_addr, "[2001:db8::1]"), 0);
    rs.ipv6_orport = 9002;
    // A version this long makes the whole "v" line disappear from the expected text; it is not cut
    // short.
    const std::string long_version(121, 'x');
    char *text = routerstatus_format_entry(&rs, long_version.c_str(), NS_V3_VOTE, &vrs);
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(r + "a [2001:db8::1]:9002\n" + s +
                  "w Bandwidth=10 Measured=77 GuardFraction=40\np reject 25\n"
                  "id ed25519 " + std::string(42, '/') + "8\n",
              text);
    mox_free(text);
    /* A control-port entry that carries its bandwidth. */
    rs.has_bandwidth = 1;
    // Replaces the 10 from the descriptor in the "w" line, while the policy line still comes from
    // the descriptor.
    rs.bandwidth_kb = 123;
    text = routerstatus_format_entry(&rs, nullptr, NS_CONTROL_PORT, nullptr);
    EXPECT_NE(nullptr, strstr(text, "\nw Bandwidth=123\np reject 25\n"));
    mox_free(text);
}

TEST_F(DirservFlags, VoteEntryNeedsItsOwnDescriptor)
{
    routerstatus_t rs;
    ASSERT_EQ(0, set_routerstatus_from_routerinfo(&rs, node(0), ri(0), now, 1));
    log_capture logs;
    // One flipped bit: the relay is still found by its identity, but its stored descriptor is no
    // longer the one the entry names.
    rs.descriptor_digest[0] ^= 1;
    EXPECT_EQ(nullptr, routerstatus_format_entry(&rs, nullptr, NS_V3_VOTE, nullptr));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG,
                            "descriptor digest in routerlist does not match the one in routerstatus"));
    /* The other forms do not need the descriptor. */
    char *text = routerstatus_format_entry(&rs, nullptr, NS_V3_CONSENSUS, nullptr);
    EXPECT_NE(nullptr, text);
    mox_free(text);
    // No relay has this identity, so the lookup itself fails, and the log names it in hex,
    // beginning 4242.
    memset(rs.identity_digest, 0x42, DIGEST_LEN);
    EXPECT_EQ(nullptr, routerstatus_format_entry(&rs, nullptr, NS_V3_VOTE, nullptr));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIRSERV, "Cannot get any descriptor for 4242"));
    text = routerstatus_format_entry(&rs, nullptr, NS_CONTROL_PORT, nullptr);
    // The control-port form tolerates the missing descriptor: bandwidth 0, and no policy line at
    // all.
    EXPECT_NE(nullptr, strstr(text, "\nw Bandwidth=0\n"));
    EXPECT_EQ(nullptr, strstr(text, "\np "));
    mox_free(text);
}

} // namespace
