/*
 * Checks weighted relay selection against weights worked out separately from one table. The
 * fixture gives twelve relays flags and bandwidths that follow from their index and installs a
 * consensus carrying them; the tests then draw or weigh nodes and compare the outcome with the
 * same index rules. Tests that draw create a seeded generator first, since their tolerances are
 * statistical. The fixture's tests need a consensus installed before they draw, because the draws
 * work on the node list it fills.
 */
#include "or/nodelist/node_select.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "support/log_capture.h"
#include "support/dir_fixtures.h"
#include "support/test_network.h"

namespace
{

/* Position weights of the generated consensus, out of 10000. Every one is positive, so that
 * every relay has a weight in every position it may take. */
const std::map<std::string, int> WEIGHTS = {
    {"Wbd", 1000},  {"Wbe", 1000}, {"Wbg", 4000},  {"Wbm", 10000}, {"Wdb", 10000},
    {"Web", 10000}, {"Wed", 3000}, {"Wee", 10000}, {"Weg", 3000},  {"Wem", 10000},
    {"Wgb", 10000}, {"Wgd", 4000}, {"Wgg", 6000},  {"Wgm", 6000},  {"Wmb", 10000},
    {"Wmd", 3000},  {"Wme", 2000}, {"Wmg", 4000},  {"Wmm", 10000},
};

/* Relay i: guard and exit, guard, exit, neither, in turn; 100 * (i + 1) kilobytes. */
bool is_guard(int i)
{
    // Among 12 relays this makes 0, 1, 4, 5, 8 and 9 the guards; the last test relies on there
    // being six.
    return i % 4 < 2;
}
bool is_exit(int i)
{
    // The even relays are exits: 0, 4 and 8 are guards as well, while 2, 6 and 10 are not.
    return i % 4 == 0 || i % 4 == 2;
}
int kb(int i)
{
    return 100 * (i + 1);
}

/* The weight the position gives relay i, worked out from the table. */
double expected_weight(int i, bandwidth_weight_rule_t rule)
{
    // The key is W, then the position, then the kind of relay. Relay 0 in the guard position gives
    // Wgd, 4000, so its weight is 0.4 * 100 * 1000 + 0.5 = 40000.5.
    const char pos = rule == WEIGHT_FOR_GUARD ? 'g' : rule == WEIGHT_FOR_EXIT ? 'e' : 'm';
    const char kind = is_guard(i) && is_exit(i) ? 'd' : is_guard(i) ? 'g' : is_exit(i) ? 'e' : 'm';
    // The table has no Wge and map::at throws on a missing key, so an exit-only relay has to
    // return before the lookup.
    if (rule == WEIGHT_FOR_GUARD && kind == 'e')
        return 0.5;
    const int w = WEIGHTS.at(std::string("W") + pos + kind);
    // The divisor is a double on purpose: integer division would turn every weight below 10000
    // into 0.
    return w / 10000.0 * kb(i) * 1000 + 0.5;
}

/* The largest chi-square statistic that p = 0.001 allows, by degrees of freedom. */
double chi2_limit(int df)
{
    static const double table[] = {0,     10.83, 13.82, 16.27, 18.47, 20.52, 22.46,
                                   24.32, 26.12, 27.88, 29.59, 31.26, 32.91};
    // The index is not checked, so df must lie between 0 and 12. Twelve cells use df 11 and the
    // limit 31.26, six guards use df 5 and 20.52.
    return table[df];
}

// Fixture with one authority and twelve relays. A relay's index in net->relays decides its flags
// and bandwidth, and index_of leads from a drawn node back to that index, so the tests never
// depend on the order of the node list.
class NodeSelect : public DirTest
{
  protected:
    static void SetUpTestSuite()
    {
        // The counts are set before the base set-up runs, so that it sees them. Twelve is also
        // written into the loops, the count vectors and install_weighted, and has to change in all
        // of them together.
        n_auth = 1;
        n_relays = 12;
        DirTest::SetUpTestSuite();
    }
    // Rewrites flags and bandwidth of each entry, then makes a consensus over the entries current.
    // It returns void because a failing ASSERT leaves the function with a plain return, which ends
    // this helper and not the test that called it.
    void install_weighted(bool with_weights)
    {
        std::vector<doc_entry> es = net->entries(FLAV_NS);
        for (auto &e : es) {
            // Entries are matched by identity, so their order need not be that of net->relays; -1
            // means no relay matched.
            int i = -1;
            for (size_t j = 0; j < net->relays.size(); ++j)
                if (!memcmp(e.identity, net->relays[j]->identity_digest, DIGEST_LEN))
                    i = (int)j;
            ASSERT_GE(i, 0);
            // Whichever of Exit and Guard are present, the flags stay in alphabetical order: relay
            // 1 gets Fast Guard Running Stable Valid.
            e.flags = std::string(is_exit(i) ? "Exit " : "") + "Fast " +
                      (is_guard(i) ? "Guard " : "") + "Running Stable Valid";
            e.w = "Bandwidth=" + std::to_string(kb(i));
        }
        doc_ns_header h = net->header(FLAV_NS);
        if (with_weights) {
            // The map iterates in key order, so the generated text runs Wbd=1000 Wbe=1000 and so
            // on.
            for (const auto &kv : WEIGHTS)
                h.bw_weights +=
                    (h.bw_weights.empty() ? "" : " ") + kv.first + "=" + std::to_string(kv.second);
        }
        const std::string text = net->consensus_over(h, es, {});
        ASSERT_EQ(0, networkstatus_set_current_consensus(text.c_str(), "ns", 0));
        ASSERT_EQ(12, smartlist_len(nodelist_get_list()));
    }
    int index_of(const node_t *node)
    {
        for (size_t j = 0; j < net->relays.size(); ++j)
            if (!memcmp(node->identity, net->relays[j]->identity_digest, DIGEST_LEN))
                return (int)j;
        return -1;
    }
};

// Compares the counts of each position with the expected shares by a chi-square statistic. Only
// the guard position narrows the candidates, to six. The other two keep all twelve, because
// CRN_WEIGHT_AS_EXIT is expected to change the weights without demanding the Exit flag.
TEST_F(NodeSelect, DrawsAgreeWithTheWeightsInEveryPosition)
{
    install_weighted(true);
    seeded_rand rng(2026);
    struct {
        const char *name;
        unsigned flags;
        bandwidth_weight_rule_t rule;
    } positions[] = {
        {"guard", CRN_NEED_GUARD, WEIGHT_FOR_GUARD},
        {"middle", 0, WEIGHT_FOR_MID},
        {"exit", CRN_WEIGHT_AS_EXIT, WEIGHT_FOR_EXIT},
    };
    // Enough draws for the rarest relay too: in the middle position relay 0 weighs 30000.5 of
    // 3990006, so about 301 draws are expected for it.
    constexpr int N = 40000;
    for (const auto &p : positions) {
        SCOPED_TRACE(p.name);
        std::vector<int> counts(12, 0);
        for (int k = 0; k < N; ++k) {
            const node_t *node = router_choose_random_node(nullptr, nullptr, p.flags);
            ASSERT_NE(nullptr, node);
            counts[(size_t)index_of(node)]++;
        }
        double total = 0;
        std::vector<double> w(12, 0.0);
        for (int i = 0; i < 12; ++i) {
            if (p.rule == WEIGHT_FOR_GUARD && !is_guard(i))
                continue; /* not a candidate */
            w[(size_t)i] = expected_weight(i, p.rule);
            total += w[(size_t)i];
        }
        double chi2 = 0;
        int cells = 0;
        for (int i = 0; i < 12; ++i) {
            // The exact comparison with 0 works because an entry is either the untouched 0.0 or a
            // weight of at least 0.5.
            if (w[(size_t)i] == 0) {
                EXPECT_EQ(0, counts[(size_t)i]) << "relay " << i;
                continue;
            }
            /* Every relay with a weight is reached. */
            EXPECT_GT(counts[(size_t)i], 0) << "relay " << i;
            // In the guard position the weights add up to 1680003, so relay 0 is expected 40000 *
            // 40000.5 / 1680003 times, about 952.
            const double expect = N * w[(size_t)i] / total;
            chi2 += (counts[(size_t)i] - expect) * (counts[(size_t)i] - expect) / expect;
            ++cells;
        }
        // The counts must add up to N, which takes away one degree of freedom.
        EXPECT_LT(chi2, chi2_limit(cells - 1));
    }
}

TEST_F(NodeSelect, WeightsOfSingleNodes)
{
    /* Relays that are not in the node list, weighed against the consensus's weights (or
     * without any). */
    struct {
        // Rows without weights have to come before rows with them: the loop installs the weighted
        // consensus at the first row that wants it and does not take it away again.
        bool with_weights;
        bool has_rs, has_bw, has_ri;
        uint32_t bw_kb;          /* consensus bandwidth */
        // With only a descriptor, the smaller of the two counts before the limits apply: 50000 and
        // 40000 give 40000.5.
        uint32_t rate, capacity; /* descriptor bandwidth */
        bool exit, bad_exit, guard;
        bandwidth_weight_rule_t rule;
        // The expected result. 2147484 * 1000 exceeds 2147483647 and is cut to it, while 2147483 *
        // 1000 still fits. With weights, a 100 kilobyte exit in the middle takes Wme, 100000 * 0.2
        // + 0.5 = 20000.5; a bad exit that is also a guard takes Wmg, giving 40000.5.
        double weight;
    } cases[] = {
        /* No bandwidth weights: bandwidth + 0.5, whatever the position. */
        {false, true, true, false, 100, 0, 0, true, false, true, WEIGHT_FOR_GUARD, 100000.5},
        {false, true, true, false, 100, 0, 0, false, false, false, WEIGHT_FOR_EXIT, 100000.5},
        /* A kilobyte figure that would overflow saturates. */
        {false, true, true, false, 2147484, 0, 0, false, false, false, WEIGHT_FOR_MID,
         2147483647.5},
        {false, true, true, false, 2147483, 0, 0, false, false, false, WEIGHT_FOR_MID,
         2147483000.5},
        /* An entry without a bandwidth counts as 30000. */
        {false, true, false, false, 0, 0, 0, false, false, false, WEIGHT_FOR_MID, 30000.5},
        /* A bridge's own claim, within 20000 and 100000. */
        {false, false, false, true, 0, 1000, 5000, false, false, false, WEIGHT_FOR_MID, 20000.5},
        {false, false, false, true, 0, 50000, 40000, false, false, false, WEIGHT_FOR_MID, 40000.5},
        {false, false, false, true, 0, 900000, 800000, false, false, false, WEIGHT_FOR_MID,
         100000.5},
        /* Neither an entry nor a descriptor: no weight at all. */
        {false, false, false, false, 0, 0, 0, false, false, false, WEIGHT_FOR_MID, 0},
        /* With weights: a bad exit is weighed as what it is without the Exit flag. */
        {true, true, true, false, 100, 0, 0, true, false, false, WEIGHT_FOR_MID, 20000.5},
        {true, true, true, false, 100, 0, 0, true, true, false, WEIGHT_FOR_MID, 100000.5},
        {true, true, true, false, 100, 0, 0, true, true, true, WEIGHT_FOR_MID, 40000.5},
        {true, true, true, false, 100, 0, 0, true, false, true, WEIGHT_FOR_GUARD, 40000.5},
        {true, true, true, false, 100, 0, 0, true, false, false, WEIGHT_FOR_GUARD, 0.5},
        {true, true, true, false, 100, 0, 0, false, false, false, NO_WEIGHTING, 100000.5},
    };
    bool installed = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bw_kb << " " << c.rate << " rule " << c.rule);
        if (c.with_weights && !installed) {
            install_weighted(true);
            installed = true;
        }
        routerstatus_t rs;
        // Zeroing the structs keeps fields that the table does not set from holding stray stack
        // values.
        memset(&rs, 0, sizeof(rs));
        rs.has_bandwidth = c.has_bw;
        rs.bandwidth_kb = c.bw_kb;
        routerinfo_t ri;
        memset(&ri, 0, sizeof(ri));
        ri.bandwidthrate = c.rate;
        ri.bandwidthcapacity = c.capacity;
        node_t node;
        memset(&node, 0, sizeof(node));
        node.rs = c.has_rs ? &rs : nullptr;
        node.ri = c.has_ri ? &ri : nullptr;
        node.is_exit = c.exit;
        node.is_bad_exit = c.bad_exit;
        node.is_possible_guard = c.guard;
        smartlist_t *sl = smartlist_new();
        // The list only points at the local node, which therefore has to outlive it and is not
        // freed with it.
        smartlist_add(sl, &node);
        double *w = nullptr;
        // On success w is an allocated array, one weight per list element, and the caller frees
        // it.
        ASSERT_EQ(0, compute_weighted_bandwidths(sl, c.rule, &w));
        EXPECT_DOUBLE_EQ(c.weight, w[0]);
        mox_free(w);
        smartlist_free(sl);
    }
    smartlist_t *empty = smartlist_new();
    double *w = nullptr;
    // For an empty list w stays null, so there is nothing to free afterwards.
    EXPECT_EQ(-1, compute_weighted_bandwidths(empty, WEIGHT_FOR_MID, &w));
    EXPECT_EQ(nullptr, w);
    EXPECT_EQ(nullptr, node_sl_choose_by_bandwidth(empty, WEIGHT_FOR_MID));
    EXPECT_EQ(0.0, frac_nodes_with_descriptors(empty, WEIGHT_FOR_MID));
    smartlist_free(empty);
}

// Works on bare arrays and needs no fixture. The order matters: fill dbl, scale the array in
// place, then draw from the u64 values.
TEST(WeightedDraw, EveryEntryVisitedAndZeroWeightsNeverChosen)
{
    seeded_rand rng(7);
    EXPECT_EQ(-1, choose_array_element_by_weight(nullptr, 0));
    /* All zero: uniform. */
    u64_dbl_t zeros[4];
    for (auto &z : zeros)
        z.dbl = 0;
    scale_array_elements_to_u64(zeros, 4);
    int seen[4] = {0, 0, 0, 0};
    for (int i = 0; i < 400; ++i)
        seen[choose_array_element_by_weight(zeros, 4)]++;
    // Each index is expected 100 times in 400 draws; the bound of 50 lies almost six standard
    // deviations lower.
    for (int s : seen)
        EXPECT_GT(s, 50);
    /* Scaled to about 2^61, in proportion; a zero entry is never drawn. */
    u64_dbl_t e[3];
    e[0].dbl = 1;
    e[1].dbl = 0;
    e[2].dbl = 3;
    scale_array_elements_to_u64(e, 3);
    EXPECT_EQ(0u, e[1].u64);
    // Weights 1 and 3 share 2^61 as 2^59 and 3 * 2^59; the tolerance leaves room for rounding.
    EXPECT_NEAR(std::ldexp(1.0, 61), (double)(e[0].u64 + e[2].u64), 1e6);
    EXPECT_NEAR(3.0, (double)e[2].u64 / (double)e[0].u64, 1e-9);
    int n2 = 0;
    for (int i = 0; i < 4000; ++i) {
        const int k = choose_array_element_by_weight(e, 3);
        ASSERT_NE(1, k);
        n2 += k == 2;
    }
    // Three quarters of 4000 draws, with a standard deviation of about 27.
    EXPECT_NEAR(3000, n2, 150);
}

// The draw gives up the guard need when no candidate meets it, but it does not give up the
// caller's exclusions.
TEST_F(NodeSelect, RelaxesTheNeedsWhenNothingFits)
{
    install_weighted(false);
    seeded_rand rng(1);
    /* Exclude every guard: a guard draw falls back to the others. */
    smartlist_t *excluded = smartlist_new();
    for (const node_t *n : smartlist_items<const node_t>(nodelist_get_list()))
        if (n->is_possible_guard)
            smartlist_add(excluded, const_cast<node_t *>(n));
    for (int k = 0; k < 50; ++k) {
        const node_t *n = router_choose_random_node(excluded, nullptr, CRN_NEED_GUARD);
        ASSERT_NE(nullptr, n);
        EXPECT_FALSE(n->is_possible_guard);
    }
    /* Everything excluded: none. */
    smartlist_add_all(excluded, nodelist_get_list());
    // Now the exclusions cover every node, so dropping the need cannot help and the answer is
    // null.
    EXPECT_EQ(nullptr, router_choose_random_node(excluded, nullptr, CRN_NEED_GUARD));
    smartlist_free(excluded);
}

/* The debug lines count what each kind of exclusion took away, in order: this relay's own
 * (none here), the caller's list, then the caller's set. */
TEST_F(NodeSelect, DebugLinesCountEachExclusion)
{
    install_weighted(false);
    seeded_rand rng(2);
    smartlist_t *excluded = smartlist_new();
    smartlist_add(excluded, smartlist_get(nodelist_get_list(), 0));
    smartlist_add(excluded, smartlist_get(nodelist_get_list(), 1));
    /* The set names a relay the list does not: the node list's order follows the random keys. */
    const node_t *third = static_cast<const node_t *>(smartlist_get(nodelist_get_list(), 2));
    routerset_t *set = routerset_new();
    ASSERT_EQ(0, routerset_parse(set,
                                 ("$" + std::string(hex_str(third->identity, DIGEST_LEN))).c_str(),
                                 "test"));
    // Each count follows from the one before: 12 - 2 = 10, then 10 - 1 = 9. With null for list and
    // set their lines are missing altogether, whereas the excludednodes line appears even for 0.
    const struct {
        const smartlist_t *list;
        const routerset_t *set;
        std::vector<std::string> lines;
    } cases[] = {
        {excluded,
         set,
         {"We found 12 running nodes.", "We removed 0 excludednodes, leaving 12 nodes.",
          "We removed 2 excludedsmartlist, leaving 10 nodes.",
          "We removed excludedset, leaving 9 nodes."}},
        {nullptr,
         nullptr,
         {"We found 12 running nodes.", "We removed 0 excludednodes, leaving 12 nodes."}},
    };
    for (const auto &c : cases) {
        // A capture per case keeps the lines of the earlier draw out of this one.
        log_capture cap;
        ASSERT_NE(nullptr, router_choose_random_node(c.list, c.set, 0));
        std::vector<std::string> got;
        for (const auto &l : cap.lines())
            if (l.severity == LOG_DEBUG && l.msg.find("We ") != std::string::npos) {
                const size_t from = l.msg.find("We ");
                // Drops what precedes the message and its line end. Without a newline find returns
                // npos, and the huge count makes substr take the rest.
                got.push_back(l.msg.substr(from, l.msg.find('\n', from) - from));
            }
        EXPECT_EQ(c.lines, got);
    }
    routerset_free(set);
    smartlist_free(excluded);
}

TEST_F(NodeSelect, ChangedNodesAreSeenAtTheNextDraw)
{
    install_weighted(true);
    seeded_rand rng(4);
    // This draw comes first so that anything kept from one draw to the next exists before the
    // nodes change.
    ASSERT_NE(nullptr, router_choose_random_node(nullptr, nullptr, CRN_NEED_GUARD));
    /* Every guard but relay 1 goes down: the next draws know it. */
    for (int i = 0; i < 12; ++i)
        if (is_guard(i) && i != 1)
            router_set_status(net->relays[(size_t)i]->identity_digest, 0);
    for (int k = 0; k < 50; ++k) {
        const node_t *n = router_choose_random_node(nullptr, nullptr, CRN_NEED_GUARD);
        ASSERT_NE(nullptr, n);
        EXPECT_EQ(1, index_of(n));
    }
    /* And back up, they are drawn again. */
    for (int i = 0; i < 12; ++i)
        router_set_status(net->relays[(size_t)i]->identity_digest, 1);
    std::set<int> seen;
    for (int k = 0; k < 200; ++k)
        seen.insert(index_of(router_choose_random_node(nullptr, nullptr, CRN_NEED_GUARD)));
    // All six guards must turn up. Relay 0 is the rarest, with about 5 of the 200 draws expected,
    // so the loop cannot be made much shorter.
    EXPECT_EQ(6u, seen.size());
}

} // namespace
