/*
 * Checks the nodelist's replaceable hook tables and its table of consensus steps. A fixture saves
 * what is installed before a test and puts it back afterwards, because the tables outlive a single
 * test. Two recording steps append to a shared vector, so that installing a consensus shows which
 * steps ran and in what order. The last test clears both hook tables and checks the answers the
 * wrappers then give by themselves.
 */
#define NODELIST_HOOKS_PRIVATE
#include "or/nodelist/nodelist_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/util.h"
#include "or/config/or_options_st.h"
#include "or/directory/download_status_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "support/test_network.h"

namespace
{

/* What the recording steps saw, in the order they ran. */
std::vector<std::string> calls;
const networkstatus_t *seen_consensus = nullptr;

void step_a(const networkstatus_t *c, time_t, const or_options_t *)
{
    calls.push_back("a");
    // The pointer is kept for an identity comparison and is not owned.
    seen_consensus = c;
}

void step_b(const networkstatus_t *, time_t, const or_options_t *)
{
    calls.push_back("b");
}

/* Replaces the hooks that app/ installed for one test, and puts them back afterwards. */
class NodelistHooks : public DirTest
{
  protected:
    nodelist_hooks_t saved_hooks = {};
    nodelist_dirauth_hooks_t saved_dirauth = {};
    const nodelist_consensus_step_fn *saved_steps = nullptr;
    size_t n_saved_steps = 0;
    void SetUp() override
    {
        DirTest::SetUp();
        // The saving comes after the base set-up, so it also covers whatever that installs;
        // TearDown works in the reverse order.
        saved_hooks = nodelist_hooks;
        saved_dirauth = nodelist_dirauth_hooks;
        // This yields a pointer and a count and no copy of the elements, so the installed array
        // has to outlive the test.
        nodelist_get_consensus_steps(&saved_steps, &n_saved_steps);
        calls.clear();
        seen_consensus = nullptr;
    }
    void TearDown() override
    {
        nodelist_set_hooks(&saved_hooks);
        nodelist_set_dirauth_hooks(&saved_dirauth);
        nodelist_set_consensus_steps(saved_steps, n_saved_steps);
        DirTest::TearDown();
    }
};

TEST_F(NodelistHooks, ConsensusStepsRunInTableOrderWithTheNewConsensus)
{
    // Naming step_b twice shows that the table is followed literally, repeats included. The array
    // is static because it stays installed until TearDown, after this body has ended.
    static const nodelist_consensus_step_fn steps[] = {step_b, step_a, step_b};
    nodelist_set_consensus_steps(steps, 3);
    install_consensus(FLAV_NS);
    EXPECT_EQ((std::vector<std::string>{"b", "a", "b"}), calls);
    EXPECT_EQ(networkstatus_get_latest_consensus(), seen_consensus);
}

TEST_F(NodelistHooks, AnEmptyTableRunsNothingWhateverItsCount)
{
    nodelist_set_consensus_steps(nullptr, 5);
    install_consensus(FLAV_NS);
    EXPECT_TRUE(calls.empty());
    // The consensus itself must still be installed when no step runs.
    EXPECT_NE(nullptr, networkstatus_get_latest_consensus());
}

/* Unset hooks answer as a process without bridges and without an authority would. */
TEST_F(NodelistHooks, UnsetHooksGiveNeutralAnswers)
{
    nodelist_set_hooks(nullptr);
    nodelist_set_dirauth_hooks(nullptr);
    const char *msg = nullptr;
    // A value that no hook answer uses, so that finding it again below proves the output was left
    // alone.
    int valid = -7;
    struct {
        const char *what;
        long got, want;
    } cases[] = {
        {"configured bridge", nodelist_router_is_a_configured_bridge(nullptr), 0},
        {"bridge descriptors known", nodelist_any_bridge_descriptors_known(), 0},
        {"bridge microdescriptors", nodelist_any_bridge_supports_microdescriptors(), 0},
        {"authority rejects", nodelist_dirauth_wants_to_reject_router(nullptr, &msg, 1, &valid), 0},
        {"authority would reject", nodelist_dirauth_would_reject_router(nullptr), 0},
        {"retest", nodelist_dirauth_should_launch_reachability_test(nullptr, nullptr), 0},
        {"verdict", (long)nodelist_dirauth_router_get_status(nullptr, &msg, 0), 0},
        {"status filled", nodelist_dirauth_set_routerstatus_from_routerinfo(nullptr, nullptr,
                                                                            nullptr, 0, 0),
         -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, c.got) << c.what;
    EXPECT_EQ(nullptr, msg);
    EXPECT_EQ(-7, valid);
    EXPECT_EQ(nullptr, nodelist_dirauth_format_routerstatus_for_control(nullptr));
    char *line = nodelist_dirauth_flag_thresholds_line();
    // The neutral line is an empty string, not null, and the caller has to free it.
    EXPECT_STREQ("", line);
    mox_free(line);
    /* The notifications do nothing, and a fetch starts no request. */
    nodelist_learned_bridge_descriptor(nullptr, 0);
    nodelist_dirauth_single_reachability_test(0, nullptr);
    nodelist_dirauth_set_node_flags_from_status(nullptr, 0);
    nodelist_dirauth_set_router_is_running(nullptr, 0);
    nodelist_dirauth_compute_bridge_flag_thresholds();
    nodelist_fetch(nullptr, 14, 0, "ns", 0, DL_WANT_ANY_DIRSERVER);
    nodelist_consensus_to_serve("", "ns", nullptr, 0);
}

} // namespace
