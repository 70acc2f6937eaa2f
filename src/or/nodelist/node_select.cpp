#include "or/nodelist/node_select.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/guardfraction.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"

const char *bandwidth_weight_rule_to_string(int rule)
{
    /* Indexed by bandwidth_weight_rule_t. */
    static const char *const names[] = {"no weighting", "weight as exit", "weight as middle node",
                                        "weight as guard", "weight as directory"};
    static_assert(sizeof(names) / sizeof(names[0]) == WEIGHT_FOR_DIR + 1,
                  "one name per bandwidth_weight_rule_t");
    if (rule < 0 || rule >= (int)(sizeof(names) / sizeof(names[0])))
        return "unknown rule";
    return names[rule];
}

/* ---- Advertised bandwidth ---- */

uint32_t router_get_advertised_bandwidth(const routerinfo_t *router)
{
    return router->bandwidthrate < router->bandwidthcapacity ? router->bandwidthrate
                                                             : router->bandwidthcapacity;
}

uint32_t router_get_advertised_bandwidth_capped(const routerinfo_t *router)
{
    /* A relay claiming more than this is not believed. */
    constexpr uint32_t MAX_BELIEVABLE_BANDWIDTH = 10000000;
    const uint32_t bw = router_get_advertised_bandwidth(router);
    return bw > MAX_BELIEVABLE_BANDWIDTH ? MAX_BELIEVABLE_BANDWIDTH : bw;
}

/* ---- Per-node weights ---- */

/* A consensus entry that lists no bandwidth counts as this many bytes per second. */
constexpr int32_t DEFAULT_MISSING_BANDWIDTH = 30000;
/* A bridge's advertised bandwidth is believed within these bounds (bytes per second). */
constexpr uint32_t BRIDGE_MIN_BELIEVABLE_BANDWIDTH = 20000;
constexpr uint32_t BRIDGE_MAX_BELIEVABLE_BANDWIDTH = 100000;
/* The scaled weights sum to about this: 2^61, far from overflowing a signed 64-bit sum. */
constexpr double SCALE_TO_U64_MAX = (double)(INT64_MAX / 4);

/* A kilobyte figure in bytes, saturating at the largest signed 32-bit value. */
static int32_t kb_to_bytes(uint32_t bw)
{
    return bw > (uint32_t)(INT32_MAX / 1000) ? INT32_MAX : (int32_t)(bw * 1000);
}

/* The position weights of one rule, as fractions of the weight scale. */
struct position_weights_t {
    double wg, wm, we, wd;     /* guard only, neither, exit only, both */
    double wgb, wmb, web, wdb; /* the same, for directory caches */
};

static position_weights_t position_weights_for_rule(bandwidth_weight_rule_t rule)
{
    const int32_t scale = networkstatus_get_weight_scale_param(nullptr);
    auto w = [](const char *name) { return networkstatus_get_bw_weight(nullptr, name, -1); };
    int32_t wg = scale, wm = scale, we = scale, wd = scale;
    int32_t wgb = scale, wmb = scale, web = scale, wdb = scale;
    switch (rule) {
    case WEIGHT_FOR_GUARD:
        wg = w("Wgg");
        wm = w("Wgm");
        we = 0;
        wd = w("Wgd");
        break;
    case WEIGHT_FOR_MID:
        wg = w("Wmg");
        wm = w("Wmm");
        we = w("Wme");
        wd = w("Wmd");
        break;
    case WEIGHT_FOR_EXIT:
        wg = w("Weg");
        wm = w("Wem");
        we = w("Wee");
        wd = w("Wed");
        break;
    case WEIGHT_FOR_DIR:
        wg = w("Wbg");
        wm = w("Wbm");
        we = w("Wbe");
        wd = w("Wbd");
        break;
    case NO_WEIGHTING:
        break;
    default:
        mox_assert_unreached();
    }
    if (rule == WEIGHT_FOR_GUARD || rule == WEIGHT_FOR_MID || rule == WEIGHT_FOR_EXIT) {
        wgb = w("Wgb");
        wmb = w("Wmb");
        web = w("Web");
        wdb = w("Wdb");
    }
    if (wg < 0 || wm < 0 || we < 0 || wd < 0 || wgb < 0 || wmb < 0 || web < 0 || wdb < 0) {
        log_debug(LD_CIRC, "Got negative bandwidth weights. Defaulting to naive selection "
                           "algorithm.");
        wg = wm = we = wd = wgb = wmb = web = wdb = scale;
    }
    const double s = (double)scale;
    return {wg / s, wm / s, we / s, wd / s, wgb / s, wmb / s, web / s, wdb / s};
}

/* The weight of one node for the rule whose position weights are pw: 0 for a node with
 * neither a consensus entry nor a descriptor, else at least 0.5. */
static double node_weight(const node_t *node, const position_weights_t &pw,
                          bandwidth_weight_rule_t rule)
{
    static int warned_missing_bw = 0;
    const routerstatus_t *rs = node->rs;
    int32_t this_bw;
    if (rs) {
        if (rs->has_bandwidth) {
            this_bw = kb_to_bytes(rs->bandwidth_kb);
        } else {
            if (!warned_missing_bw) {
                log_warn(LD_BUG, "Consensus is missing some bandwidths. Using a naive router "
                                 "selection algorithm");
                warned_missing_bw = 1;
            }
            this_bw = DEFAULT_MISSING_BANDWIDTH;
        }
    } else if (node->ri) {
        /* A bridge: its own claim, within believable bounds. */
        uint32_t bw = router_get_advertised_bandwidth(node->ri);
        if (bw < BRIDGE_MIN_BELIEVABLE_BANDWIDTH)
            bw = BRIDGE_MIN_BELIEVABLE_BANDWIDTH;
        if (bw > BRIDGE_MAX_BELIEVABLE_BANDWIDTH)
            bw = BRIDGE_MAX_BELIEVABLE_BANDWIDTH;
        this_bw = (int32_t)bw;
    } else {
        return 0;
    }
    const bool is_exit = node->is_exit && !node->is_bad_exit;
    const bool is_guard = node->is_possible_guard;
    const bool is_dir = node_is_dir(node);
    double weight, weight_without_guard_flag;
    if (is_guard && is_exit) {
        weight = is_dir ? pw.wdb * pw.wd : pw.wd;
        weight_without_guard_flag = is_dir ? pw.web * pw.we : pw.we;
    } else if (is_guard) {
        weight = is_dir ? pw.wgb * pw.wg : pw.wg;
        weight_without_guard_flag = is_dir ? pw.wmb * pw.wm : pw.wm;
    } else if (is_exit) {
        weight = is_dir ? pw.web * pw.we : pw.we;
        weight_without_guard_flag = 0;
    } else {
        weight = is_dir ? pw.wmb * pw.wm : pw.wm;
        weight_without_guard_flag = 0;
    }
    if (weight < 0)
        weight = 0;
    if (weight_without_guard_flag < 0)
        weight_without_guard_flag = 0;

    double final_weight = weight * this_bw;
    if (rs && rs->has_guardfraction && rule != WEIGHT_FOR_GUARD) {
        /* The parser gives guard fractions to possible guards only. */
        if (MOX_BUG(!rs->is_possible_guard))
            return final_weight + 0.5;
        guardfraction_bandwidth_t gf;
        guard_get_guardfraction_bandwidth(&gf, this_bw, rs->guardfraction_percentage);
        final_weight = gf.guard_bw * weight + gf.non_guard_bw * weight_without_guard_flag;
        log_debug(LD_GENERAL, "%s: Guardfraction weight %f instead of %f (%s)",
                  routerstatus_describe(rs), final_weight, weight * this_bw,
                  bandwidth_weight_rule_to_string(rule));
    }
    return final_weight + 0.5;
}

/* Writes the weight of every node of nodes, as a double, into out (one slot per node); returns
 * their sum. The list must not be empty. */
static double compute_weights_into(const smartlist_t *nodes, bandwidth_weight_rule_t rule,
                                   u64_dbl_t *out)
{
    const position_weights_t pw = position_weights_for_rule(rule);
    double total = 0;
    const int n = smartlist_len(nodes);
    for (int i = 0; i < n; ++i) {
        out[i].dbl = node_weight(smartlist_get_as<const node_t>(nodes, i), pw, rule);
        total += out[i].dbl;
    }
    return total;
}

/* Whether the list can be weighed; logs when it is empty. */
static bool weighable(const smartlist_t *nodes, bandwidth_weight_rule_t rule)
{
    mox_assert(rule >= NO_WEIGHTING && rule <= WEIGHT_FOR_DIR);
    if (!nodes || !smartlist_len(nodes)) {
        log_info(LD_CIRC,
                 "Empty routerlist passed in to consensus weight node selection for rule %s",
                 bandwidth_weight_rule_to_string(rule));
        return false;
    }
    return true;
}

int compute_weighted_bandwidths(const smartlist_t *nodes, bandwidth_weight_rule_t rule,
                                double **weights_out)
{
    *weights_out = nullptr;
    if (!weighable(nodes, rule))
        return -1;
    const int n = smartlist_len(nodes);
    auto *slots = static_cast<u64_dbl_t *>(mox_calloc((size_t)n, sizeof(u64_dbl_t)));
    (void)compute_weights_into(nodes, rule, slots);
    auto *weights = static_cast<double *>(mox_calloc((size_t)n, sizeof(double)));
    for (int i = 0; i < n; ++i)
        weights[i] = slots[i].dbl;
    mox_free(slots);
    *weights_out = weights;
    return 0;
}

/* ---- Drawing ---- */

/* Turns the n doubles, whose sum is total, into integers in proportion; returns the sum of
 * the integers. */
static uint64_t scale_to_u64_with_total(u64_dbl_t *entries, int n, double total)
{
    const double scale_factor = total > 0 ? SCALE_TO_U64_MAX / total : 0;
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        /* The scaled values are never negative, so adding one half and truncating rounds to
         * nearest as llround would, without a library call per entry. */
        const uint64_t v = (uint64_t)(entries[i].dbl * scale_factor + 0.5);
        entries[i].u64 = v;
        sum += v;
    }
    return sum;
}

void scale_array_elements_to_u64(u64_dbl_t *entries, int n)
{
    double total = 0.0;
    for (int i = 0; i < n; ++i)
        total += entries[i].dbl;
    (void)scale_to_u64_with_total(entries, n, total);
}

/* The index at which the running sum of the entries first passes rand_val. Every entry is
 * visited and the choosing step runs exactly once, with no branch on the data, so that the
 * time taken does not tell which index was chosen. */
static int select_array_member_cumulative_timei(const u64_dbl_t *entries, int n, uint64_t total,
                                                uint64_t rand_val)
{
    uint64_t total_so_far = 0;
    int i_chosen = -1;
    int n_chosen = 0;
    for (int i = 0; i < n; ++i) {
        total_so_far += entries[i].u64;
        /* All ones when total_so_far > rand_val, else zero. */
        const uint64_t mask = (uint64_t)((int64_t)(rand_val - total_so_far) >> 63);
        i_chosen = (int)(((uint64_t)(unsigned)i & mask) | ((uint64_t)(unsigned)i_chosen & ~mask));
        n_chosen += (int)(mask & 1);
        rand_val = ((uint64_t)INT64_MAX & mask) | (rand_val & ~mask);
    }
    mox_assert(total_so_far == total);
    mox_assert(n_chosen == 1);
    return i_chosen;
}

/* choose_array_element_by_weight when the sum of the entries is known. */
static int choose_with_total(const u64_dbl_t *entries, int n, uint64_t total)
{
    if (n < 1)
        return -1;
    if (total == 0)
        return crypto_rand_int((unsigned)n);
    mox_assert(total < (uint64_t)INT64_MAX);
    const uint64_t rand_val = crypto_rand_uint64(total);
    return select_array_member_cumulative_timei(entries, n, total, rand_val);
}

int choose_array_element_by_weight(const u64_dbl_t *entries, int n)
{
    uint64_t total = 0;
    for (int i = 0; i < n; ++i)
        total += entries[i].u64;
    return choose_with_total(entries, n, total);
}

const node_t *node_sl_choose_by_bandwidth(const smartlist_t *nodes, bandwidth_weight_rule_t rule)
{
    if (!weighable(nodes, rule))
        return nullptr;
    const int n = smartlist_len(nodes);
    auto *weights = static_cast<u64_dbl_t *>(mox_calloc((size_t)n, sizeof(u64_dbl_t)));
    const double total = compute_weights_into(nodes, rule, weights);
    const uint64_t scaled_total = scale_to_u64_with_total(weights, n, total);
    const int idx = choose_with_total(weights, n, scaled_total);
    mox_free(weights);
    return idx < 0 ? nullptr : smartlist_get_as<const node_t>(nodes, idx);
}

double frac_nodes_with_descriptors(const smartlist_t *nodes, bandwidth_weight_rule_t rule)
{
    if (!nodes || !smartlist_len(nodes))
        return 0.0;
    const int n = smartlist_len(nodes);
    auto *weights = static_cast<u64_dbl_t *>(mox_calloc((size_t)n, sizeof(u64_dbl_t)));
    const double total = compute_weights_into(nodes, rule, weights);
    double present = 0;
    for (int i = 0; i < n; ++i) {
        if (node_has_descriptor(smartlist_get_as<const node_t>(nodes, i)))
            present += weights[i].dbl;
    }
    mox_free(weights);
    if (total < 1.0)
        return 0.0;
    return present / total;
}

/* ---- The general random-node choice ---- */

int router_skip_or_reachability(const or_options_t *options, int try_ip_pref)
{
    return server_mode(options) || (!try_ip_pref && !firewall_is_fascist_or());
}

/* The filters of router_add_running_nodes_to_smartlist. */
struct running_filter_t {
    int allow_invalid, need_uptime, need_capacity, need_guard, need_desc, pref_addr, direct_conn;
    int check_reach;
    bool passes(const node_t *node) const
    {
        if (!node->is_running || (!node->is_valid && !allow_invalid))
            return false;
        if (node->ri) {
            if (node->ri->purpose != ROUTER_PURPOSE_GENERAL)
                return false;
        } else if (need_desc && !(node->rs && node->md)) {
            return false;
        }
        if (node_is_unreliable(node, need_uptime, need_capacity, need_guard))
            return false;
        if (direct_conn && check_reach &&
            !fascist_firewall_allows_node(node, FIREWALL_OR_CONNECTION, pref_addr))
            return false;
        return true;
    }
};

void router_add_running_nodes_to_smartlist(smartlist_t *sl, int allow_invalid, int need_uptime,
                                           int need_capacity, int need_guard, int need_desc,
                                           int pref_addr, int direct_conn)
{
    const running_filter_t f = {allow_invalid, need_uptime, need_capacity, need_guard, need_desc,
                                pref_addr, direct_conn,
                                !router_skip_or_reachability(get_options(), pref_addr)};
    for (node_t *node : smartlist_items<node_t>(nodelist_get_list())) {
        if (f.passes(node))
            smartlist_add(sl, node);
    }
}

/* Appends this relay and its declared family to sl; a temporary node stands for it when the
 * node list has none. */
static void add_my_node_and_family(smartlist_t *sl, const routerinfo_t *me)
{
    if (const node_t *node = node_get_by_id(me->cache_info.identity_digest)) {
        nodelist_add_node_and_family(sl, node);
        return;
    }
    node_t fake;
    memset(&fake, 0, sizeof(fake));
    fake.nodelist_idx = -1;
    memcpy(fake.identity, me->cache_info.identity_digest, DIGEST_LEN);
    fake.ri = const_cast<routerinfo_t *>(me);
    smartlist_t *family = smartlist_new();
    nodelist_add_node_and_family(family, &fake);
    /* Only real nodes stay: the stand-in dies here. */
    smartlist_remove(family, &fake);
    smartlist_add_all(sl, family);
    smartlist_free(family);
}

/* ---- The copy of the node list that the choice scans ----
 *
 * A choice reads, of every node, a handful of flags and its weight for one position. Read from
 * the nodes themselves, that is two scattered records per node (the node and its consensus
 * entry) for every circuit; so the choice keeps a compact copy, a flag byte and three
 * weights per node in arrays, made again whenever the node list notes a change or another
 * consensus becomes the latest. */

/* What a choice filters on, per node. */
enum : uint8_t {
    CE_RUNNING = 1u << 0,
    CE_VALID = 1u << 1,
    CE_GENERAL = 1u << 2,     /* no descriptor, or one of the general purpose */
    CE_DESC_OK = 1u << 3,     /* a descriptor, or a consensus entry and a microdescriptor */
    CE_STABLE = 1u << 4,
    CE_FAST = 1u << 5,
    CE_GUARD = 1u << 6,
    CE_SINGLE_HOP = 1u << 7, /* allows single-hop exits */
};

/* Weight slots of a copied node, by position. */
enum { CE_W_GUARD = 0, CE_W_MID = 1, CE_W_EXIT = 2, CE_N_WEIGHTS = 3 };

/* The copy, one column per field, so that a choice reads only the flags and the one weight
 * column it needs. */
struct choice_copy_t {
    bool valid = false;
    uint64_t change_count = 0;
    const networkstatus_t *consensus = nullptr;
    std::vector<const node_t *> nodes;
    std::vector<uint8_t> flags;
    std::vector<double> weight[CE_N_WEIGHTS];
};
static choice_copy_t choice_copy;

static int weight_slot(bandwidth_weight_rule_t rule)
{
    return rule == WEIGHT_FOR_GUARD ? CE_W_GUARD : rule == WEIGHT_FOR_EXIT ? CE_W_EXIT : CE_W_MID;
}

/* The copy, made again when it is out of date. Borrowed; valid until the node list changes. */
static const choice_copy_t &choice_copy_get(void)
{
    const uint64_t changes = nodelist_get_change_count();
    const networkstatus_t *ns = networkstatus_get_latest_consensus();
    if (choice_copy.valid && choice_copy.change_count == changes && choice_copy.consensus == ns)
        return choice_copy;
    const bandwidth_weight_rule_t rules[CE_N_WEIGHTS] = {WEIGHT_FOR_GUARD, WEIGHT_FOR_MID,
                                                         WEIGHT_FOR_EXIT};
    position_weights_t pw[CE_N_WEIGHTS];
    for (int k = 0; k < CE_N_WEIGHTS; ++k)
        pw[k] = position_weights_for_rule(rules[k]);
    const smartlist_t *all = nodelist_get_list();
    const size_t n = (size_t)smartlist_len(all);
    choice_copy.nodes.resize(n);
    choice_copy.flags.resize(n);
    for (auto &column : choice_copy.weight)
        column.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const auto *node = smartlist_get_as<const node_t>(all, (int)i);
        choice_copy.nodes[i] = node;
        choice_copy.flags[i] = (uint8_t)(
            (node->is_running ? CE_RUNNING : 0) | (node->is_valid ? CE_VALID : 0) |
            (!node->ri || node->ri->purpose == ROUTER_PURPOSE_GENERAL ? CE_GENERAL : 0) |
            (node->ri || (node->rs && node->md) ? CE_DESC_OK : 0) |
            (node->is_stable ? CE_STABLE : 0) | (node->is_fast ? CE_FAST : 0) |
            (node->is_possible_guard ? CE_GUARD : 0) |
            (node_allows_single_hop_exits(node) ? CE_SINGLE_HOP : 0));
        for (int k = 0; k < CE_N_WEIGHTS; ++k)
            choice_copy.weight[k][i] = node_weight(node, pw[k], rules[k]);
    }
    choice_copy.valid = true;
    choice_copy.change_count = changes;
    choice_copy.consensus = ns;
    return choice_copy;
}

/* The working array of a choice, one slot per node, kept between choices so that none
 * allocates. */
static std::vector<u64_dbl_t> choice_weights;

/* What a choice leaves out besides the flags' filters: this relay with its family, and the
 * caller's list (each sorted, may be empty). */
struct choice_exclusions_t {
    std::vector<const node_t *> mine, callers;
    bool callers_given = false; /* the caller passed a list, empty or not */
};

/* How many nodes each filter of a choice let through, for the debug lines. */
struct choice_counts_t {
    int running = 0, after_mine = 0, after_callers = 0, chosen_from = 0;
};

static bool excluded_by(const std::vector<const node_t *> &sorted, const node_t *node)
{
    return !sorted.empty() && std::binary_search(sorted.begin(), sorted.end(), node);
}

/* Fills slots with the weight column for the candidates that pass need and refuse, the node
 * tests of f (when ask_nodes) and the exclusions, 0 for every other node; returns the sum. */
static double fill_choice_slots(const choice_copy_t &copy, const double *weight, uint8_t need,
                                uint8_t refuse, const running_filter_t &f, bool ask_nodes,
                                const choice_exclusions_t &ex, const routerset_t *excluded_set,
                                u64_dbl_t *slots, choice_counts_t *counts)
{
    const uint8_t *node_flags = copy.flags.data();
    const int n_all = (int)copy.nodes.size();
    double total = 0;
    if (!ask_nodes && ex.mine.empty() && ex.callers.empty() && !excluded_set) {
        /* The usual case: flags alone decide, without a branch per node. */
        for (int i = 0; i < n_all; ++i) {
            const bool running = (node_flags[i] & need) == need;
            const bool ok = running && !(node_flags[i] & refuse);
            const double w = ok ? weight[i] : 0.0;
            slots[i].dbl = w;
            total += w;
            counts->running += running;
            counts->chosen_from += ok;
        }
        counts->after_mine = counts->after_callers = counts->chosen_from;
        return total;
    }
    for (int i = 0; i < n_all; ++i) {
        const node_t *node = copy.nodes[(size_t)i];
        bool ok = (node_flags[i] & need) == need;
        if (ok && ask_nodes)
            ok = f.passes(node);
        counts->running += ok;
        ok = ok && !(node_flags[i] & refuse) && !excluded_by(ex.mine, node);
        counts->after_mine += ok;
        ok = ok && !excluded_by(ex.callers, node);
        counts->after_callers += ok;
        if (ok && excluded_set)
            ok = !routerset_contains_node(excluded_set, node);
        const double w = ok ? weight[i] : 0.0;
        slots[i].dbl = w;
        total += w;
        counts->chosen_from += ok;
    }
    return total;
}

/* One attempt of router_choose_random_node. Every node of the copy gets a slot: its weight for
 * rule when it passes the flags' filters and none of the exclusions, else 0, so that the draw
 * over all the slots picks among the candidates by their weights; a candidate always weighs at
 * least 0.5. The exclusions are tested node by node, so that none of them costs a search of
 * the candidates. */
static const node_t *choose_random_node_once(const choice_exclusions_t &ex,
                                             const routerset_t *excluded_set, unsigned flags,
                                             bandwidth_weight_rule_t rule, bool copy_fresh = false)
{
    const or_options_t *options = get_options();
    const int pref_addr = (flags & CRN_PREF_ADDR) != 0;
    const running_filter_t f = {(flags & CRN_ALLOW_INVALID) != 0,
                                (flags & CRN_NEED_UPTIME) != 0,
                                (flags & CRN_NEED_CAPACITY) != 0,
                                (flags & CRN_NEED_GUARD) != 0,
                                (flags & CRN_NEED_DESC) != 0,
                                pref_addr,
                                (flags & CRN_DIRECT_CONN) != 0,
                                !router_skip_or_reachability(options, pref_addr)};
    /* Reachability is a question for the node itself; everything else is in the copy. */
    const bool ask_nodes = f.direct_conn && f.check_reach;
    const uint8_t need = (uint8_t)(CE_RUNNING | CE_GENERAL | (f.allow_invalid ? 0 : CE_VALID) |
                                   (f.need_desc ? CE_DESC_OK : 0) |
                                   (f.need_uptime ? CE_STABLE : 0) |
                                   (f.need_capacity ? CE_FAST : 0) | (f.need_guard ? CE_GUARD : 0));
    const uint8_t refuse = options->ExcludeSingleHopRelays ? CE_SINGLE_HOP : 0;
    const choice_copy_t &copy = choice_copy_get();
    const int n_all = (int)copy.nodes.size();
    if (choice_weights.size() < (size_t)n_all)
        choice_weights.resize((size_t)n_all);
    u64_dbl_t *slots = choice_weights.data();
    choice_counts_t counts;
    const double total = fill_choice_slots(copy, copy.weight[weight_slot(rule)].data(), need,
                                           refuse, f, ask_nodes, ex, excluded_set, slots, &counts);
    log_debug(LD_CIRC, "We found %d running nodes.", counts.running);
    log_debug(LD_CIRC, "We removed %d excludednodes, leaving %d nodes.",
              counts.running - counts.after_mine, counts.after_mine);
    if (ex.callers_given)
        log_debug(LD_CIRC, "We removed %d excludedsmartlist, leaving %d nodes.",
                  counts.after_mine - counts.after_callers, counts.after_callers);
    if (excluded_set)
        log_debug(LD_CIRC, "We removed excludedset, leaving %d nodes.", counts.chosen_from);
    if (counts.chosen_from == 0 || MOX_BUG(total <= 0)) {
        log_info(LD_CIRC,
                 "Empty routerlist passed in to consensus weight node selection for rule %s",
                 bandwidth_weight_rule_to_string(rule));
        return nullptr;
    }
    const uint64_t scaled_total = scale_to_u64_with_total(slots, n_all, total);
    const int idx = choose_with_total(slots, n_all, scaled_total);
    const node_t *choice = idx < 0 ? nullptr : copy.nodes[(size_t)idx];
    /* A node changed without the node list noting it: the copy is out of date. */
    if (choice && !copy_fresh && MOX_BUG(!f.passes(choice))) {
        choice_copy.valid = false;
        return choose_random_node_once(ex, excluded_set, flags, rule, true);
    }
    return choice;
}

const node_t *router_choose_random_node(const smartlist_t *excluded_nodes,
                                        const routerset_t *excluded_set, unsigned flags)
{
    mox_assert(!((flags & CRN_WEIGHT_AS_EXIT) && (flags & CRN_NEED_GUARD)));
    constexpr unsigned relaxable =
        CRN_NEED_UPTIME | CRN_NEED_CAPACITY | CRN_NEED_GUARD | CRN_PREF_ADDR;

    /* This relay with its family, and the caller's list, sorted for the look-ups of the pass. */
    choice_exclusions_t ex;
    if (const routerinfo_t *me = routerlist_find_my_routerinfo()) {
        smartlist_t *mine = smartlist_new();
        add_my_node_and_family(mine, me);
        for (const node_t *node : smartlist_items<const node_t>(mine))
            ex.mine.push_back(node);
        smartlist_free(mine);
    }
    if (excluded_nodes) {
        ex.callers_given = true;
        for (const node_t *node : smartlist_items<const node_t>(excluded_nodes))
            ex.callers.push_back(node);
    }
    std::sort(ex.mine.begin(), ex.mine.end());
    std::sort(ex.callers.begin(), ex.callers.end());

    const node_t *choice = nullptr;
    for (;;) {
        const bandwidth_weight_rule_t rule = (flags & CRN_WEIGHT_AS_EXIT) ? WEIGHT_FOR_EXIT
                                             : (flags & CRN_NEED_GUARD)   ? WEIGHT_FOR_GUARD
                                                                          : WEIGHT_FOR_MID;
        choice = choose_random_node_once(ex, excluded_set, flags, rule);
        if (choice || !(flags & relaxable))
            break;
        log_info(LD_CIRC,
                 "We couldn't find any live%s%s%s routers; falling back to list of all routers.",
                 (flags & CRN_NEED_CAPACITY) ? ", fast" : "",
                 (flags & CRN_NEED_UPTIME) ? ", stable" : "",
                 (flags & CRN_NEED_GUARD) ? ", guard" : "");
        flags &= ~relaxable;
    }
    if (!choice)
        log_warn(LD_CIRC, "No available nodes when trying to choose node. Failing.");
    return choice;
}

