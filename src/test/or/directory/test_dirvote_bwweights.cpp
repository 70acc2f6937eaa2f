/*
 * Checks the bandwidth weights that a consensus carries for choosing relays by position. Totals
 * for guard-only (G), middle (M), exit-only (E) and guard-plus-exit (D) bandwidth go into the
 * calculation, and the resulting line is parsed back and compared. The same line is then given to
 * the client's own verification, with a made-up consensus whose relays add up to those totals, so
 * both sides have to agree. Further tests cover the check of a weight set, the sorting of relays
 * into totals and the scale parameter.
 */
#include "or/directory/dirvote_bwweights.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/nodelist/bwweights.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

/* The line computed for the totals, or "" when none was written. */
std::string weights_line(int64_t G, int64_t M, int64_t E, int64_t D, int64_t T,
                         int64_t scale = 10000)
{
    // The call appends heap strings to this list, which are joined and then freed one by one
    // before the list itself.
    smartlist_t *chunks = smartlist_new();
    const int r = networkstatus_compute_bw_weights_v10(chunks, G, M, E, D, T, scale);
    std::string out;
    for (const char *c : smartlist_items<const char>(chunks))
        out += c;
    SMARTLIST_FOREACH(chunks, char *, c, mox_free(c));
    smartlist_free(chunks);
    // Ties the return value to the output: 1 exactly when some text was written, 0 when the list
    // stayed empty.
    EXPECT_EQ(r, out.empty() ? 0 : 1);
    return out;
}

// Splits "bandwidth-weights Wbd=3333 Wbe=834\n" into a map. The prefix is 18 characters long, so
// the first key starts at 18, its "=" is at 21 and the space at 26; the next key starts at 27.
// Each value must be followed by a space or the final newline, as that is where the search for its
// end stops.
std::map<std::string, int> parse_line(const std::string &line)
{
    std::map<std::string, int> w;
    const std::string prefix = "bandwidth-weights ";
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest of the line.
    EXPECT_EQ(0u, line.rfind(prefix, 0));
    size_t pos = prefix.size();
    while (pos < line.size() && line[pos] != '\n') {
        const size_t eq = line.find('=', pos), end = line.find_first_of(" \n", pos);
        w[line.substr(pos, eq - pos)] = std::stoi(line.substr(eq + 1, end - eq - 1));
        pos = end + 1;
    }
    return w;
}

// Zeroed on allocation, so the flags and fields not set here are off. The caller frees the result
// with mox_free.
routerstatus_t *relay(uint32_t bw, bool guard, bool exit)
{
    auto *rs = static_cast<routerstatus_t *>(mox_calloc(1, sizeof(routerstatus_t)));
    strlcpy(rs->nickname, "r", sizeof(rs->nickname));
    rs->has_bandwidth = 1;
    rs->bandwidth_kb = bw;
    rs->is_possible_guard = guard;
    rs->is_exit = exit;
    return rs;
}

/* The client's check of the line against a consensus whose relays make up the totals. */
int client_accepts(const std::string &line, int64_t G, int64_t M, int64_t E, int64_t D)
{
    // Lives on the stack, so only the two lists and their elements are freed at the end. One relay
    // per class is enough: the client sums bandwidth by class, and each sum is then exactly the
    // total passed in.
    networkstatus_t ns;
    memset(&ns, 0, sizeof(ns));
    ns.type = NS_TYPE_CONSENSUS;
    ns.routerstatus_list = smartlist_new();
    smartlist_add(ns.routerstatus_list, relay((uint32_t)G, true, false));
    smartlist_add(ns.routerstatus_list, relay((uint32_t)M, false, false));
    smartlist_add(ns.routerstatus_list, relay((uint32_t)E, false, true));
    smartlist_add(ns.routerstatus_list, relay((uint32_t)D, true, true));
    ns.weight_params = smartlist_new();
    // Leaves only the key=value pairs: the keyword is cut off in front and the newline at the end,
    // which would otherwise stick to the last value.
    std::string args = line.substr(strlen("bandwidth-weights "));
    args.pop_back();
    smartlist_split_string(ns.weight_params, args.c_str(), " ", 0, 0);
    const int ok = networkstatus_verify_bw_weights(&ns, 22);
    SMARTLIST_FOREACH(ns.weight_params, char *, c, mox_free(c));
    smartlist_free(ns.weight_params);
    SMARTLIST_FOREACH(ns.routerstatus_list, routerstatus_t *, rs, mox_free(rs));
    smartlist_free(ns.routerstatus_list);
    return ok;
}

struct weights_case {
    const char *name;
    int64_t G, M, E, D;
    std::map<std::string, int> expect; /* a subset of the keys */
};

class DirvoteBwweights : public ::testing::Test
{
  protected:
    void SetUp() override { install_test_options_once(); }
};

// The cases depend on whether G and E reach a third of T. In case 1 both do: T/3 is 4000, and
// guards get 4000 * 0.9167 + 1000 * 0.3333, about 4000. In case 2 both fall short, in case 3 just
// one. For "Case 3a (G scarce)" the third is 4000 and G + D only 3000, so all of D goes to guards
// (Wgd 10000); Wme is (6000 - 3000) / (2 * 6000) = 0.25, which leaves exit and middle with 4500
// each.
TEST_F(DirvoteBwweights, EachCaseGivesItsWeightsAndTheClientAcceptsThem)
{
    const std::vector<weights_case> cases = {
        {"Case 1 (Wgd=Wmd=Wed)", 4000, 3000, 4000, 1000,
         {{"Wbd", 3333}, {"Wbe", 834}, {"Wbg", 833}, {"Wbm", 10000}, {"Wdb", 10000},
          {"Web", 10000}, {"Wed", 3333}, {"Wee", 9166}, {"Weg", 3333}, {"Wem", 9166},
          {"Wgb", 10000}, {"Wgd", 3333}, {"Wgg", 9167}, {"Wgm", 9167}, {"Wmb", 10000},
          {"Wmd", 3333}, {"Wme", 834}, {"Wmg", 833}, {"Wmm", 10000}}},
        {"Case 2a (G scarce)", 1000, 8000, 2000, 500,
         {{"Wgd", 10000}, {"Wed", 0}, {"Wmd", 0}, {"Wme", 0}, {"Wmg", 0}, {"Wgg", 10000},
          {"Wee", 10000}}},
        {"Case 2a (E scarce)", 2000, 8000, 1000, 500,
         {{"Wgd", 0}, {"Wed", 10000}, {"Wmd", 0}, {"Wgg", 10000}, {"Wee", 10000}}},
        {"Case 2b1 (Wgg=1, Wmd=Wgd)", 3000, 1000, 3000, 3000,
         {{"Wee", 3333}, {"Wed", 7777}, {"Wme", 6666}, {"Wmd", 1111}, {"Wgd", 1111},
          {"Wgg", 10000}, {"Wmg", 0}}},
        {"Case 3a (G scarce)", 1000, 3000, 6000, 2000,
         {{"Wme", 2500}, {"Wee", 7500}, {"Wgg", 10000}, {"Wgd", 10000}, {"Wmd", 0}}},
        {"Case 3a (E scarce)", 8000, 2000, 1000, 200,
         {{"Wmg", 3750}, {"Wgg", 6250}, {"Wee", 10000}, {"Wed", 10000}, {"Wgd", 0}}},
        {"Case 3bg (G scarce, Wgg=1, Wmd == Wed)", 2000, 3000, 6000, 3000,
         {{"Wgg", 10000}, {"Wmg", 0}}},
        {"Case 3be (E scarce, Wee=1, Wmd == Wgd)", 6000, 3000, 2000, 3000,
         {{"Wee", 10000}, {"Wme", 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log_capture logs;
        const int64_t T = c.G + c.M + c.E + c.D;
        const std::string line = weights_line(c.G, c.M, c.E, c.D, T);
        // Stops here on an empty line, since the parsing below needs the keyword to be present.
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CIRC,
                                std::string("Computed bandwidth weights for ") + c.name));
        const auto w = parse_line(line);
        // The map keeps one entry per key, so a missing or repeated key would bring the count
        // below 19.
        EXPECT_EQ(19u, w.size());
        for (const auto &kv : c.expect)
            EXPECT_EQ(kv.second, w.at(kv.first)) << kv.first;
        /* The derived keys follow the seven weights. */
        EXPECT_EQ(w.at("Wbd"), w.at("Wmd"));
        EXPECT_EQ(w.at("Weg"), w.at("Wed"));
        EXPECT_EQ(w.at("Wem"), w.at("Wee"));
        EXPECT_EQ(w.at("Wgm"), w.at("Wgg"));
        EXPECT_EQ(1, client_accepts(line, c.G, c.M, c.E, c.D));
    }
}

// An empty class or weights that fail their check must yield no line at all. In the last row a
// third of 10500 is 3500, while G, E and D together make only 2500 against 8000 for M, so no split
// can balance the positions.
TEST_F(DirvoteBwweights, NoLineForEmptyTotalsOrFailedChecks)
{
    const struct {
        int64_t G, M, E, D;
        const char *warning;
    } cases[] = {
        {0, 3000, 4000, 1000, "Consensus with empty bandwidth: G=0 M=3000"},
        {4000, 0, 4000, 1000, "Consensus with empty bandwidth"},
        {4000, 3000, 0, 1000, "Consensus with empty bandwidth"},
        {4000, 3000, 4000, 0, "Consensus with empty bandwidth"},
        {1000, 8000, 1000, 500, "Bw Weights error 1 for Case 2b3 (Wmd=0) v10."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.warning);
        log_capture logs;
        EXPECT_EQ("", weights_line(c.G, c.M, c.E, c.D, c.G + c.M + c.E + c.D));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, c.warning));
    }
    // Repeats the last row with a capture of its own, since the captures in the loop are gone by
    // now. This failure gives a second warning that names the cause.
    log_capture logs;
    EXPECT_EQ("", weights_line(1000, 8000, 1000, 500, 10500));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Too much Middle bandwidth on the network"));
}

// The first row passes although its D weights add up to 9999, because the margin of 10 absorbs
// rounding. The next three rows push one sum to about 10066. In the range row 10010 and -10 still
// add up to 10000, so only the range check can catch them. Then guards get 4000 + 333 against
// about 4000 for exits, and in the last row both get 4500 while middle has 3000.
TEST_F(DirvoteBwweights, CheckReportsTheFirstFailingCondition)
{
    const int64_t G = 4000, M = 3000, E = 4000, D = 1000, T = 12000;
    const struct {
        int64_t Wgg, Wgd, Wmg, Wme, Wmd, Wee, Wed;
        bw_weights_error_t expect;
    } cases[] = {
        {9167, 3333, 833, 834, 3333, 9166, 3333, BW_WEIGHTS_NO_ERROR},
        {9167, 3333, 833, 834, 3333, 9166, 3400, BW_WEIGHTS_SUMD_ERROR},
        {9167, 3333, 900, 834, 3333, 9166, 3333, BW_WEIGHTS_SUMG_ERROR},
        {9167, 3333, 833, 900, 3333, 9166, 3333, BW_WEIGHTS_SUME_ERROR},
        {10010, 3333, -10, 834, 3333, 9166, 3333, BW_WEIGHTS_RANGE_ERROR},
        {10000, 3333, 0, 834, 3333, 9166, 3333, BW_WEIGHTS_BALANCE_EG_ERROR},
        {10000, 5000, 0, 0, 0, 10000, 5000, BW_WEIGHTS_BALANCE_MID_ERROR},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expect, networkstatus_check_weights(c.Wgg, c.Wgd, c.Wmg, c.Wme, c.Wmd, c.Wee,
                                                        c.Wed, 10000, G, M, E, D, T, 10, 1))
            << c.expect;
    }
    /* Without balancing only the sums and ranges count. */
    EXPECT_EQ(BW_WEIGHTS_NO_ERROR,
              networkstatus_check_weights(10000, 3333, 0, 834, 3333, 9166, 3333, 10000, G, M, E,
                                          D, T, 10, 0));
}

// The exit and guard arguments decide the class, not the relay's own flags: the same relay lands
// in G, M, E and D in turn. With a guard fraction of 25, the call as a guard adds 25 to G and 75
// to M, and the call as guard plus exit adds 25 to D and 75 to E.
TEST_F(DirvoteBwweights, TotalsSplitByFlagsAndGuardFraction)
{
    int64_t G = 0, M = 0, E = 0, D = 0, T = 0;
    routerstatus_t *rs = relay(100, true, false);
    update_total_bandwidth_weights(rs, 0, 1, &G, &M, &E, &D, &T);
    update_total_bandwidth_weights(rs, 0, 0, &G, &M, &E, &D, &T);
    update_total_bandwidth_weights(rs, 1, 0, &G, &M, &E, &D, &T);
    update_total_bandwidth_weights(rs, 1, 1, &G, &M, &E, &D, &T);
    EXPECT_EQ(100, G);
    EXPECT_EQ(100, M);
    EXPECT_EQ(100, E);
    EXPECT_EQ(100, D);
    EXPECT_EQ(400, T);
    /* A guard fraction of 25 counts a quarter as guard, the rest as the relay's other kind. */
    rs->has_guardfraction = 1;
    rs->guardfraction_percentage = 25;
    update_total_bandwidth_weights(rs, 0, 1, &G, &M, &E, &D, &T);
    update_total_bandwidth_weights(rs, 1, 1, &G, &M, &E, &D, &T);
    EXPECT_EQ(125, G);
    EXPECT_EQ(175, M);
    EXPECT_EQ(175, E);
    EXPECT_EQ(125, D);
    EXPECT_EQ(450, T);
    log_capture logs;
    // A relay without a bandwidth value is left out of T and only logged; the "r" in the message
    // is the nickname set by relay().
    rs->has_bandwidth = 0;
    update_total_bandwidth_weights(rs, 0, 1, &G, &M, &E, &D, &T);
    EXPECT_EQ(450, T);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_BUG, "Missing consensus bandwidth for router r"));
    mox_free(rs);
}

// The name must match as a whole word, so "xbwweightscale" is ignored. An absent parameter gives
// 10000 silently, while zero or a value that isn't a number gives 10000 with a warning.
TEST_F(DirvoteBwweights, WeightScaleParameter)
{
    const struct {
        const char *params;
        int64_t scale;
        bool warns;
    } cases[] = {
        {nullptr, 10000, false},
        {"a=1 b=2", 10000, false},
        {"bwweightscale=500", 500, false},
        {"a=1 bwweightscale=20000 c=3", 20000, false},
        {"xbwweightscale=7", 10000, false},
        {"bwweightscale=0", 10000, true},
        {"a=1 bwweightscale=x9 z=1", 10000, true},
    };
    for (const auto &c : cases) {
        log_capture logs;
        EXPECT_EQ(c.scale, dirvote_weight_scale_from_params(c.params)) << c.params;
        EXPECT_EQ(c.warns ? 1 : 0, logs.count(LOG_WARN, LD_DIR, "in bw weight param"));
    }
    /* The scale carries into every whole-scale key. */
    const auto w = parse_line(weights_line(4000, 3000, 4000, 1000, 12000, 1000));
    // Wmm is always the full scale, here 1000 instead of 10000. Wgd is a third of it, rounded down
    // to 333.
    EXPECT_EQ(1000, w.at("Wmm"));
    EXPECT_EQ(333, w.at("Wgd"));
}

} // namespace
