/*
 * Checks when the client decides that it knows enough of the network to build circuits, and what
 * it reports while it does not. The tests install a consensus of eight relays, add descriptors or
 * microdescriptors step by step, and after each step ask router_have_minimum_dir_info() and read
 * the status text or the log. The share of usable paths is the product of the guard, middle and
 * exit shares, and it is compared with a threshold from the options or the consensus. Options,
 * clock and consensus are shared state, so the order of steps within a test matters.
 */
#include "or/nodelist/dirinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerset.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace
{

const char ENOUGH[] = "We now have enough directory information to build circuits.";
/* The bootstrap line that says the same the first time; the line above is for later times. */
const char CONN_OR[] = "Bootstrapped 80%: Connecting to the Mox network";

// The relay count is set before the base class builds its suite, so that the network has eight
// relays and each descriptor is worth one eighth of a position's bandwidth.
class DirInfo : public DirTest
{
  protected:
    static void SetUpTestSuite()
    {
        n_relays = 8;
        DirTest::SetUpTestSuite();
    }
    /* Descriptors of the first n relays, as downloads (those not yet held). */
    void download_first(size_t n)
    {
        std::string text;
        int expected = 0;
        for (size_t i = 0; i < n; ++i) {
            // Relays already held are left out, so calls can be stacked: after the first six,
            // asking for seven downloads one descriptor. The number passed over as text has to
            // equal the number accepted.
            if (!router_get_by_id_digest(net->relays[i]->identity_digest)) {
                text += net->descriptors[i];
                ++expected;
            }
        }
        ASSERT_EQ(expected, download_descriptors(text));
    }
};

TEST_F(DirInfo, EnoughOnceTheThresholdIsPassed)
{
    // The status text is filled in by the question, so each check of the text follows a call that
    // has just answered no.
    EXPECT_FALSE(router_have_minimum_dir_info());
    EXPECT_STREQ("We have no usable consensus.", get_dir_info_status_string());
    install_consensus(FLAV_NS);
    EXPECT_FALSE(router_have_minimum_dir_info());
    EXPECT_STREQ("We need more descriptors: we have 0/8, and can only build 0% of likely paths. "
                 "(We have 0% of guards bw, 0% of midpoint bw, and 0% of exit bw = 0% of path "
                 "bw.)",
                 get_dir_info_status_string());
    // Whether the consensus has exits is known from the consensus alone, before any descriptor has
    // arrived.
    EXPECT_EQ(CONSENSUS_PATH_EXIT, router_have_consensus_path());
    EXPECT_EQ(50, count_loading_descriptors_progress());

    log_capture logs;
    /* Seven of eight: 7/8 of each position's bandwidth, (7/8)^3 = 67% of paths, above 60%. */
    download_first(6);
    // Six of eight give (6/8)^3, about 42% of paths, which is short of the threshold. The progress
    // figure therefore lies strictly between its start at 50 and the 80 of the next bootstrap
    // step.
    EXPECT_FALSE(router_have_minimum_dir_info());
    const int progress = count_loading_descriptors_progress();
    EXPECT_GT(progress, 50);
    EXPECT_LT(progress, 80);
    download_first(7);
    // The seventh descriptor turns the answer without a call to router_dir_info_changed(), so
    // adding descriptors makes the question be worked out anew.
    EXPECT_TRUE(router_have_minimum_dir_info());
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL, CONN_OR));
    EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_DIR, ENOUGH));
    // Once there is enough, no loading progress is left to report and the figure drops to 0
    // instead of staying at its last value.
    EXPECT_EQ(0, count_loading_descriptors_progress());
    EXPECT_TRUE(router_have_minimum_dir_info());
    // Forces a new evaluation with nothing changed. The answer stays yes and the bootstrap line
    // must not come a second time.
    router_dir_info_changed();
    EXPECT_TRUE(router_have_minimum_dir_info());
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL, CONN_OR));

    /* A consensus that is no longer reasonably live loses it again. */
    update_approx_time(net->header(FLAV_NS).valid_until + 86401);
    // Moving the clock does not by itself bring a new evaluation, so the change is announced. The
    // time is one second past a full day (86400 seconds) after the consensus stopped being valid.
    router_dir_info_changed();
    EXPECT_FALSE(router_have_minimum_dir_info());
    /* A client with no circuit work is too idle to fetch, so the line is at info. */
    const char lost[] = "Our directory information is no longer up-to-date enough to build "
                        "circuits: We have no recent usable consensus.";
    // The two counts are added so that either level will do, as long as the line appears once.
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR, lost) + logs.count(LOG_NOTICE, LD_DIR, lost));
    EXPECT_EQ(CONSENSUS_PATH_UNKNOWN, router_have_consensus_path());
}

TEST_F(DirInfo, ThresholdOptionAndParameter)
{
    install_consensus(FLAV_NS);
    // With a threshold of 0 even 0% of paths is enough, so the answer is yes before a single
    // descriptor is held.
    get_options_mutable()->PathsNeededToBuildCircuits = 0;
    router_dir_info_changed();
    EXPECT_TRUE(router_have_minimum_dir_info());

    /* The parameter counts with a negative option: 10 reads as 25, and 2 of 8 is 1/64. */
    get_options_mutable()->PathsNeededToBuildCircuits = -1;
    doc_ns_header h = net->header(FLAV_NS, 60);
    h.params = "min_paths_for_circs_pct=10";
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     net->consensus_over(h, net->entries(FLAV_NS), {}).c_str(), "ns", 0));
    download_first(6);
    // Six of eight give about 42%, which passes 25% but would fail the usual 60%; the yes
    // therefore depends on the consensus parameter being used.
    EXPECT_TRUE(router_have_minimum_dir_info());
}

TEST_F(DirInfo, NoExitsMeansInternalPathsOnly)
{
    std::vector<doc_entry> es = net->entries(FLAV_NS);
    // Every relay loses its Exit flag while staying usable as guard and middle.
    for (auto &e : es)
        e.flags = "Fast Guard Running Stable Valid";
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     net->consensus_over(net->header(FLAV_NS), es, {}).c_str(), "ns", 0));
    log_capture logs;
    download_first(4);
    // With no exits in the consensus the exit share counts as 100%, so four of eight give 0.5 *
    // 0.5 * 1 = 25%. If it counted as 0, no number of descriptors would ever be enough.
    EXPECT_FALSE(router_have_minimum_dir_info());
    EXPECT_STREQ("We need more descriptors: we have 4/8, and can only build 25% of likely paths. "
                 "(We have 50% of guards bw, 50% of midpoint bw, and 100% of exit bw (no exits in "
                 "consensus) = 25% of path bw.)",
                 get_dir_info_status_string());
    EXPECT_EQ(CONSENSUS_PATH_INTERNAL, router_have_consensus_path());
    download_first(7);
    // Seven of eight now give (7/8)^2, about 77%, and the notice about missing exits comes once
    // although the question was asked twice.
    EXPECT_TRUE(router_have_minimum_dir_info());
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_NET, "The current consensus has no exit nodes."));
}

TEST_F(DirInfo, ExitNodesWithoutTheExitFlag)
{
    install_consensus(FLAV_NS);
    download_first(8);
    /* Relay 1 has no Exit flag, but its policy accepts: it counts as an unflagged exit. */
    routerset_t *rs = routerset_new();
    ASSERT_EQ(0, routerset_parse(rs, ("$" + net->relays[1]->hex_id()).c_str(), "ExitNodes"));
    // The options only borrow the set here; the test keeps the pointer and has to free it itself.
    get_options_mutable()->ExitNodes = rs;
    int np = 0, nu = 0;
    char *status = nullptr;
    const double f = compute_frac_paths_available(networkstatus_get_latest_consensus(),
                                                  get_options(), approx_time(), &np, &nu, &status);
    EXPECT_DOUBLE_EQ(1.0, f);
    EXPECT_STREQ("100% of guards bw, 100% of midpoint bw, and 100% of exit bw = 100% of path bw",
                 status);
    // The status text is allocated for the caller. The later call passes null for all three
    // outputs, which is allowed when only the fraction is wanted.
    mox_free(status);
    /* Named relays that are not usable at all: nothing can leave. */
    ASSERT_EQ(0, routerset_parse(rs, "$0000000000000000000000000000000000000000", "ExitNodes"));
    routerset_free(rs);
    rs = routerset_new();
    ASSERT_EQ(0, routerset_parse(rs, "$0000000000000000000000000000000000000000", "ExitNodes"));
    get_options_mutable()->ExitNodes = rs;
    // No relay in the consensus matches the set, so the exit share is 0 and the product is 0,
    // however complete the other two positions are.
    EXPECT_DOUBLE_EQ(0.0, compute_frac_paths_available(networkstatus_get_latest_consensus(),
                                                       get_options(), approx_time(), nullptr,
                                                       nullptr, nullptr));
    // The pointer is cleared before the set is freed, so that the tear-down does not find a freed
    // set in the options.
    get_options_mutable()->ExitNodes = nullptr;
    routerset_free(rs);
}

TEST_F(DirInfo, DelayedFetchesAnswerNo)
{
    install_consensus(FLAV_NS);
    download_first(8);
    EXPECT_TRUE(router_have_minimum_dir_info());
    // The option takes effect without router_dir_info_changed(), both when set and when cleared,
    // so the delay is checked at each call and does not depend on an earlier answer.
    get_options_mutable()->DisableNetwork = 1;
    log_capture logs;
    EXPECT_FALSE(router_have_minimum_dir_info());
    // The second call shows that the reason is logged once and not at every question.
    EXPECT_FALSE(router_have_minimum_dir_info());
    EXPECT_STREQ("DisableNetwork is set.", get_dir_info_status_string());
    EXPECT_EQ(1,
              logs.count(LOG_NOTICE, LD_DIR, "Delaying directory fetches: DisableNetwork is set."));
    get_options_mutable()->DisableNetwork = 0;
    EXPECT_TRUE(router_have_minimum_dir_info());
}

TEST_F(DirInfo, MicrodescriptorConsensus)
{
    // Set before the consensus is installed, so that the microdescriptor flavour is the one the
    // client uses.
    get_options_mutable()->UseMicrodescriptors = 1;
    install_consensus(FLAV_MICRODESC);
    EXPECT_FALSE(router_have_minimum_dir_info());
    EXPECT_NE(nullptr, strstr(get_dir_info_status_string(), "We need more microdescriptors"));
    log_capture logs;
    smartlist_t *added = microdescs_add_to_cache(nullptr, net->all_microdescs().c_str(), nullptr,
                                                 SAVED_NOWHERE, 0, -1, nullptr);
    // Only the list is freed here. The microdescriptors in it now belong to the cache.
    smartlist_free(added);
    EXPECT_TRUE(router_have_minimum_dir_info());
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL, CONN_OR));
}

} // namespace
