/*
 * Tests the check of bandwidth weights on small hand-made consensuses. consensus() turns four
 * bandwidths into at most one relay per class and writes the weights as "name=value" strings.
 * balanced() derives a set whose sums hold, so that Cases can vary the balance between the classes
 * while Sums breaks one equation at a time. Besides the result, the tests look at the log, which
 * names the case chosen and the values that did not fit.
 */
#include "or/nodelist/bwweights.h"

#include "common/smartlist.h"
#include "common/util.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

/* Bandwidths of the four classes, each one relay. */
struct classes {
    // A relay with only the guard flag counts in G, with only the exit flag in E, with both in D
    // and with neither in M.
    uint32_t G, M, E, D;
};

struct weights {
    // In ten-thousandths: 10000 is the full bandwidth of a class, 5000 half of it. balanced()
    // fills this by position, so the order of the members matters.
    int Wgg, Wgm, Wgd, Wmg, Wmm, Wme, Wmd, Weg, Wem, Wee, Wed;
};

/* The weights that the sums allow, from Wgg, Wee and the three shares of D. */
weights balanced(int Wgg, int Wee, int Wgd, int Wmd, int Wed)
{
    // The three shares of D have to add up to 10000. balanced(7500, 10000, 3333, 3333, 3334) gives
    // Wgm 7500, Wmg 2500, Wem 10000, Wme 0 and Weg 3334.
    return {Wgg, Wgg, Wgd, 10000 - Wgg, 10000, 10000 - Wee, Wmd, Wed, Wee, Wee, Wed};
}

routerstatus_t *entry(uint32_t bw, bool exit, bool guard)
{
    auto *rs = static_cast<routerstatus_t *>(mox_malloc_zero(sizeof(routerstatus_t)));
    rs->has_bandwidth = 1;
    rs->bandwidth_kb = bw;
    rs->is_exit = exit;
    rs->is_possible_guard = guard;
    return rs;
}

networkstatus_t *consensus(const classes &c, const weights *w)
{
    auto *ns = static_cast<networkstatus_t *>(mox_malloc_zero(sizeof(networkstatus_t)));
    ns->type = NS_TYPE_CONSENSUS;
    ns->routerstatus_list = smartlist_new();
    if (c.G)
        smartlist_add(ns->routerstatus_list, entry(c.G, false, true));
    if (c.M)
        smartlist_add(ns->routerstatus_list, entry(c.M, false, false));
    if (c.E)
        smartlist_add(ns->routerstatus_list, entry(c.E, true, false));
    if (c.D)
        smartlist_add(ns->routerstatus_list, entry(c.D, true, true));
    // Without weights the list stays null from the zeroed allocation, which Classing uses as a
    // case of its own.
    if (w) {
        ns->weight_params = smartlist_new();
        const std::pair<const char *, int> kv[] = {
            {"Wgg", w->Wgg}, {"Wgm", w->Wgm}, {"Wgd", w->Wgd}, {"Wmg", w->Wmg},
            {"Wmm", w->Wmm}, {"Wme", w->Wme}, {"Wmd", w->Wmd}, {"Weg", w->Weg},
            {"Wem", w->Wem}, {"Wee", w->Wee}, {"Wed", w->Wed}};
        for (const auto &[k, v] : kv)
            smartlist_add(ns->weight_params,
                          mox_strdup((std::string(k) + "=" + std::to_string(v)).c_str()));
    }
    return ns;
}

class BwWeights : public ::testing::Test
{
  protected:
    static void SetUpTestSuite() { install_test_options_once(); }
};

// The bandwidths choose the case and the weights decide the result. With T as the sum of the
// bandwidths, G or E is scarce when three times its value is below T: neither scarce is case 1,
// both case 2, one of them case 3.
TEST_F(BwWeights, Cases)
{
    // In case 3a with G=1000, M=500 and E=100, a Wgg of 7500 leaves 750 to the guards and moves
    // 250 to the middle, which then has 750 too. In case 3b the guards get 100+433, the middle
    // 500+33 and the exits 500+33; with a full Wee the exits would have 1167 and the middle 167.
    struct {
        classes c;
        weights w;
        const char *case_name;
        int result;
    } cases[] = {
        {{1000, 1000, 1000, 0}, balanced(10000, 10000, 3333, 3333, 3334), "Case 1", 1},
        /* 3E exactly T, 3G above it: still case 1 (and not balanced here). */
        {{1100, 900, 1000, 0}, balanced(10000, 10000, 3333, 3333, 3334), "Case 1", 0},
        {{300, 1000, 100, 0}, balanced(10000, 10000, 3333, 3333, 3334), "Case 2a", 1},
        {{300, 1000, 100, 0}, balanced(2000, 10000, 3333, 3333, 3334), "Case 2a", 0},
        {{100, 100, 100, 100}, balanced(10000, 10000, 3333, 3334, 3333), "Case 2b (balanced)", 1},
        {{100, 100, 100, 100}, balanced(10000, 10000, 5000, 0, 5000), "Case 2b (balanced)", 0},
        {{100, 1000, 100, 0}, balanced(10000, 10000, 3333, 3333, 3334), "Case 2b", 1},
        {{100, 1000, 100, 0}, balanced(5000, 10000, 3333, 3333, 3334), "Case 2b", 0},
        {{100, 500, 1000, 0}, balanced(10000, 7500, 3333, 3333, 3334), "Case 3a (G scarce)", 1},
        {{100, 500, 1000, 0}, balanced(10000, 10000, 3333, 3333, 3334), "Case 3a (G scarce)", 0},
        {{1000, 500, 100, 0}, balanced(7500, 10000, 3333, 3333, 3334), "Case 3a (E scarce)", 1},
        {{100, 0, 1000, 500}, balanced(10000, 5000, 8667, 667, 666), "Case 3b", 1},
        {{100, 0, 1000, 500}, balanced(10000, 10000, 3333, 3333, 3334), "Case 3b", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.case_name);
        networkstatus_t *ns = consensus(c.c, &c.w);
        log_capture logs;
        EXPECT_EQ(c.result, networkstatus_verify_bw_weights(ns, 20));
        if (c.result) {
            EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR,
                                    std::string("Bandwidth-weight ") + c.case_name +
                                        " is verified and valid."));
        } else {
            // More than one comparison can fail for the same weights, so at least one line. The ":
            // " after the name keeps "Case 2b" from also matching "Case 2b (balanced)".
            EXPECT_LE(1, logs.count(LOG_WARN, LD_DIR,
                                    std::string("Bw Weight Failure for ") + c.case_name + ": "));
        }
        networkstatus_vote_free(ns);
    }
}

TEST_F(BwWeights, Sums)
{
    // These bandwidths fall into case 1 and are balanced by the unchanged weights, so each row's
    // result comes from the sum it disturbs.
    const classes c = {1000, 1000, 1000, 0};
    struct {
        weights w;
        int result;
        const char *message;
    } cases[] = {
        {[] {
             weights w = balanced(10000, 10000, 3333, 3333, 3334);
             // A difference of one is tolerated; the next row, two off, is refused.
             w.Wmm = 9999;
             return w;
         }(),
         1, nullptr},
        {[] {
             weights w = balanced(10000, 10000, 3333, 3333, 3334);
             w.Wmm = 9998;
             return w;
         }(),
         0, "Wmm=9998.000000 != 10000"},
        {[] {
             weights w = balanced(10000, 10000, 3333, 3333, 3334);
             w.Wem = 9990;
             return w;
         }(),
         0, "Wem=9990.000000 != Wee=10000.000000"},
        {[] {
             weights w = balanced(10000, 10000, 3333, 3333, 3334);
             w.Wgm = 9990;
             return w;
         }(),
         0, "Wgm=9990.000000 != Wgg=10000.000000"},
        {[] {
             weights w = balanced(10000, 10000, 3333, 3333, 3334);
             w.Weg = 9;
             return w;
         }(),
         0, "Wed=3334.000000 != Weg=9.000000"},
        {[] {
             weights w = balanced(10000, 10000, 3333, 3333, 3334);
             w.Wmg = 20;
             return w;
         }(),
         0, "Wgg=10000.000000 != 10000 - Wmg=20.000000"},
        {[] {
             weights w = balanced(10000, 10000, 3333, 3333, 3334);
             w.Wme = 20;
             return w;
         }(),
         0, "Wee=10000.000000 != 10000 - Wme=20.000000"},
        {[] {
             weights w = balanced(10000, 10000, 3333, 3333, 3000);
             // Weg follows Wed down to 3000, or the check that the two are equal would fail as
             // well. What is left is 3333+3333+3000 = 9666.
             w.Weg = 3000;
             return w;
         }(),
         0, "Wgd=3333.000000 + Wmd=3333.000000 + Wed=3000.000000 != 10000"},
    };
    for (const auto &cs : cases) {
        networkstatus_t *ns = consensus(c, &cs.w);
        log_capture logs;
        EXPECT_EQ(cs.result, networkstatus_verify_bw_weights(ns, 20));
        if (cs.message) {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, cs.message)) << cs.message;
        }
        networkstatus_vote_free(ns);
    }
}

TEST_F(BwWeights, Classing)
{
    log_capture logs;
    /* No weights: nothing is classed. */
    networkstatus_t *ns = consensus({1000, 1000, 1000, 0}, nullptr);
    EXPECT_EQ(0, networkstatus_verify_bw_weights(ns, 20));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "No bandwidth weights produced in consensus!"));
    networkstatus_vote_free(ns);

    /* An Exit that is also a BadExit is a middle (a guard with Guard); an entry without a
     * bandwidth is reported and left out of T. The failure line shows the sums. */
    const weights w = balanced(5000, 10000, 3333, 3333, 3334);
    // With the entries added below, T is 1070+1050+1000 = 3120, so E is scarce at 3*1000. Half of
    // G moves to the middle, 535 against 1585, and that imbalance gets the line with the sums
    // logged.
    ns = consensus({1000, 1000, 1000, 0}, &w);
    routerstatus_t *bad = entry(50, true, false);
    bad->is_bad_exit = 1;
    routerstatus_t *bad_guard = entry(70, true, true);
    bad_guard->is_bad_exit = 1;
    // Its 999 would turn M into 2049 if it were counted.
    routerstatus_t *none = entry(999, false, false);
    none->has_bandwidth = 0;
    smartlist_add(ns->routerstatus_list, bad);
    smartlist_add(ns->routerstatus_list, bad_guard);
    smartlist_add(ns->routerstatus_list, none);
    EXPECT_EQ(0, networkstatus_verify_bw_weights(ns, 20));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Missing consensus bandwidth for router $"));
    EXPECT_LE(1, logs.count(LOG_WARN, LD_DIR, ". G=1070 M=1050 E=1000 D=0 T=3120. Wgg=0.500000"));
    networkstatus_vote_free(ns);
}

} // namespace
