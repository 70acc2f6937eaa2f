#include "or/nodelist/node_select.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/circuit/entrynodes.h"
#include "or/config/config.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerset.h"
#include "or/relay/router.h"
#include "or/stream/reasons.h"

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

/* Writes the weight of every node of nodes, as a double, into out (one slot per node, zeroed
 * by the caller). The list must not be empty. */
static void compute_weights_into(const smartlist_t *nodes, bandwidth_weight_rule_t rule,
                                 u64_dbl_t *out)
{
    static int warned_missing_bw = 0;
    const position_weights_t pw = position_weights_for_rule(rule);
    const int n = smartlist_len(nodes);
    for (int i = 0; i < n; ++i) {
        const auto *node = smartlist_get_as<const node_t>(nodes, i);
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
            continue;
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
            if (MOX_BUG(!rs->is_possible_guard)) {
                out[i].dbl = final_weight + 0.5;
                continue;
            }
            guardfraction_bandwidth_t gf;
            guard_get_guardfraction_bandwidth(&gf, this_bw, rs->guardfraction_percentage);
            final_weight = gf.guard_bw * weight + gf.non_guard_bw * weight_without_guard_flag;
            log_debug(LD_GENERAL, "%s: Guardfraction weight %f instead of %f (%s)",
                      routerstatus_describe(rs), final_weight, weight * this_bw,
                      bandwidth_weight_rule_to_string(rule));
        }
        out[i].dbl = final_weight + 0.5;
    }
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
    compute_weights_into(nodes, rule, slots);
    auto *weights = static_cast<double *>(mox_calloc((size_t)n, sizeof(double)));
    for (int i = 0; i < n; ++i)
        weights[i] = slots[i].dbl;
    mox_free(slots);
    *weights_out = weights;
    return 0;
}

/* ---- Drawing ---- */

void scale_array_elements_to_u64(u64_dbl_t *entries, int n)
{
    double total = 0.0;
    for (int i = 0; i < n; ++i)
        total += entries[i].dbl;
    const double scale_factor = total > 0 ? SCALE_TO_U64_MAX / total : 0;
    for (int i = 0; i < n; ++i)
        entries[i].u64 = (uint64_t)mox_llround(entries[i].dbl * scale_factor);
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

int choose_array_element_by_weight(const u64_dbl_t *entries, int n)
{
    if (n < 1)
        return -1;
    uint64_t total = 0;
    for (int i = 0; i < n; ++i)
        total += entries[i].u64;
    if (total == 0)
        return crypto_rand_int((unsigned)n);
    mox_assert(total < (uint64_t)INT64_MAX);
    const uint64_t rand_val = crypto_rand_uint64(total);
    return select_array_member_cumulative_timei(entries, n, total, rand_val);
}

const node_t *node_sl_choose_by_bandwidth(const smartlist_t *nodes, bandwidth_weight_rule_t rule)
{
    if (!weighable(nodes, rule))
        return nullptr;
    const int n = smartlist_len(nodes);
    auto *weights = static_cast<u64_dbl_t *>(mox_calloc((size_t)n, sizeof(u64_dbl_t)));
    compute_weights_into(nodes, rule, weights);
    scale_array_elements_to_u64(weights, n);
    const int idx = choose_array_element_by_weight(weights, n);
    mox_free(weights);
    return idx < 0 ? nullptr : smartlist_get_as<const node_t>(nodes, idx);
}

double frac_nodes_with_descriptors(const smartlist_t *nodes, bandwidth_weight_rule_t rule)
{
    if (!nodes || !smartlist_len(nodes))
        return 0.0;
    const int n = smartlist_len(nodes);
    auto *weights = static_cast<u64_dbl_t *>(mox_calloc((size_t)n, sizeof(u64_dbl_t)));
    compute_weights_into(nodes, rule, weights);
    double total = 0, present = 0;
    for (int i = 0; i < n; ++i) {
        total += weights[i].dbl;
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

void router_add_running_nodes_to_smartlist(smartlist_t *sl, int allow_invalid, int need_uptime,
                                           int need_capacity, int need_guard, int need_desc,
                                           int pref_addr, int direct_conn)
{
    const int check_reach = !router_skip_or_reachability(get_options(), pref_addr);
    for (node_t *node : smartlist_items<node_t>(nodelist_get_list())) {
        if (!node->is_running || (!node->is_valid && !allow_invalid))
            continue;
        if (node->ri) {
            if (node->ri->purpose != ROUTER_PURPOSE_GENERAL)
                continue;
        } else if (need_desc && !(node->rs && node->md)) {
            continue;
        }
        if (node_is_unreliable(node, need_uptime, need_capacity, need_guard))
            continue;
        if (direct_conn && check_reach &&
            !fascist_firewall_allows_node(node, FIREWALL_OR_CONNECTION, pref_addr))
            continue;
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

const node_t *router_choose_random_node(const smartlist_t *excluded_nodes,
                                        const routerset_t *excluded_set, unsigned flags)
{
    const or_options_t *options = get_options();
    mox_assert(!((flags & CRN_WEIGHT_AS_EXIT) && (flags & CRN_NEED_GUARD)));
    constexpr unsigned relaxable =
        CRN_NEED_UPTIME | CRN_NEED_CAPACITY | CRN_NEED_GUARD | CRN_PREF_ADDR;

    smartlist_t *excluded = smartlist_new();
    if (options->ExcludeSingleHopRelays) {
        for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list())) {
            if (node_allows_single_hop_exits(node))
                smartlist_add(excluded, const_cast<node_t *>(node));
        }
    }
    if (const routerinfo_t *me = routerlist_find_my_routerinfo())
        add_my_node_and_family(excluded, me);

    const node_t *choice = nullptr;
    for (;;) {
        const int need_uptime = (flags & CRN_NEED_UPTIME) != 0;
        const int need_capacity = (flags & CRN_NEED_CAPACITY) != 0;
        const int need_guard = (flags & CRN_NEED_GUARD) != 0;
        const int pref_addr = (flags & CRN_PREF_ADDR) != 0;
        const bandwidth_weight_rule_t rule = (flags & CRN_WEIGHT_AS_EXIT) ? WEIGHT_FOR_EXIT
                                             : need_guard                 ? WEIGHT_FOR_GUARD
                                                                          : WEIGHT_FOR_MID;
        smartlist_t *sl = smartlist_new();
        router_add_running_nodes_to_smartlist(
            sl, (flags & CRN_ALLOW_INVALID) != 0, need_uptime, need_capacity, need_guard,
            (flags & CRN_NEED_DESC) != 0, pref_addr, (flags & CRN_DIRECT_CONN) != 0);
        log_debug(LD_CIRC, "We found %d running nodes.", smartlist_len(sl));
        smartlist_subtract(sl, excluded);
        log_debug(LD_CIRC, "We removed %d excludednodes, leaving %d nodes.",
                  smartlist_len(excluded), smartlist_len(sl));
        if (excluded_nodes) {
            smartlist_subtract(sl, excluded_nodes);
            log_debug(LD_CIRC, "We removed %d excludedsmartlist, leaving %d nodes.",
                      smartlist_len(excluded_nodes), smartlist_len(sl));
        }
        if (excluded_set) {
            routerset_subtract_nodes(sl, excluded_set);
            log_debug(LD_CIRC, "We removed excludedset, leaving %d nodes.", smartlist_len(sl));
        }
        choice = node_sl_choose_by_bandwidth(sl, rule);
        smartlist_free(sl);
        if (choice || !(flags & relaxable))
            break;
        log_info(LD_CIRC,
                 "We couldn't find any live%s%s%s routers; falling back to list of all routers.",
                 need_capacity ? ", fast" : "", need_uptime ? ", stable" : "",
                 need_guard ? ", guard" : "");
        flags &= ~relaxable;
    }
    smartlist_free(excluded);
    if (!choice)
        log_warn(LD_CIRC, "No available nodes when trying to choose node. Failing.");
    return choice;
}
