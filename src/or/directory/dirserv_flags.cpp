/*
 * Works out network-wide performance cutoffs from the active relays, judges each relay against
 * them, and prints the result as status entry text. The cutoffs live in one static struct that
 * dirserv_compute_performance_thresholds refills and the flag tests read, so that pass has to run
 * before set_routerstatus_from_routerinfo; it also sets the exit flag which the latter copies.
 * Flags are written both to the node and to the routerstatus, because later tests read them back
 * from the node. routerstatus_format_entry then works from the finished routerstatus and looks up
 * the current descriptor for formats that need more.
 */
#define DIRSERV_FLAGS_PRIVATE
#include "or/directory/dirserv_flags.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto_format.h"
#include "common/files.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dirserv_vote.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/node_select.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "or/history/rephist.h"

namespace {

/* A descriptor older than this is no longer believed to describe a live relay. */
constexpr time_t ROUTER_MAX_AGE_TO_PUBLISH = 86400;
/* Beyond these the history alone earns Stable. */
constexpr double MTBF_TO_GUARANTEE_STABLE = 432000;    /* five days */
// Used in place of the MTBF figure as long as there is too little stability history to judge by.
constexpr uint32_t UPTIME_TO_GUARANTEE_STABLE = 2592000; /* thirty days */
/* Caps that keep Guard within reach of relays with a reasonable history. */
constexpr int32_t TIME_KNOWN_TO_GUARANTEE_FAMILIAR = 691200; /* eight days */
// A fraction of 1, not a percentage: a median of 0.995 is lowered to 0.98.
constexpr double WFU_TO_GUARANTEE_GUARD = 0.98;
/* Below this the Fast threshold of the n/8 quantile is too low to mean anything (kB/s). */
constexpr uint32_t ABSOLUTE_MIN_VALUE_FOR_FAST_FLAG = 37;
// Slower relays are left out of the cutoffs, so that they do not drag the quantiles down. A test
// network uses its own option instead.
constexpr uint32_t ABSOLUTE_MIN_BW_VALUE_TO_CONSIDER_KB = 4;
/* An authority that saw a relay's IPv6 ORPort this recently lists the address. */
constexpr time_t REACHABLE_TIMEOUT = 45 * 60;

// Static, so all zero until the first computation. A zero cutoff excludes no relay, since the
// tests ask whether a value is below it.
dirserv_thresholds_t thresholds;

/* Seconds since the relay's last restart, from its descriptor. */
uint32_t self_reported_uptime(const routerinfo_t *ri, time_t now)
{
    // The uptime in the descriptor was true when it was published, so its age is added: 3600
    // seconds claimed 600 seconds ago count as 4200. A publication time in the future adds
    // nothing; without that check the negative difference would wrap to a huge unsigned uptime.
    uint32_t uptime = (uint32_t)ri->uptime;
    if (now >= ri->cache_info.published_on)
        uptime += (uint32_t)(now - ri->cache_info.published_on);
    return uptime;
}

// True only when strictly more relays are measured than the option says: with a limit of 500, the
// 501st measured relay switches it on. From then on unmeasured relays are credited with no
// bandwidth.
int ignoring_advertised_bandwidths(void)
{
    return dirserv_get_routers_with_measured_bw() >
           get_options()->MinMeasuredBWsForAuthToIgnoreAdvertised;
}

// Each need_ argument switches on one test, so the caller can ask about Stable and Fast
// separately. A relay fails the stability test only when it is below both the cutoff and the fixed
// guarantee: with a cutoff of 40 days, one that is up for 31 days still passes because it exceeds
// thirty.
int dirserv_thinks_router_is_unreliable(time_t now, const routerinfo_t *router, int need_uptime,
                                        int need_capacity)
{
    if (need_uptime) {
        if (!thresholds.enough_mtbf_info) {
            const uint32_t uptime = self_reported_uptime(router, now);
            if (uptime < thresholds.stable_uptime && uptime < UPTIME_TO_GUARANTEE_STABLE)
                return 1;
        } else {
            const double mtbf =
                rep_hist_get_stability(router->cache_info.identity_digest, now);
            if (mtbf < thresholds.stable_mtbf && mtbf < MTBF_TO_GUARANTEE_STABLE)
                return 1;
        }
    }
    // There is no fixed guarantee to compare here, because clamp_fast_bandwidth has already worked
    // the operator's guarantee into the cutoff.
    if (need_capacity && dirserv_get_credible_bandwidth_kb(router) < thresholds.fast_bandwidth_kb)
        return 1;
    return 0;
}

int is_possible_guard(const routerinfo_t *ri, uint32_t bw_kb, time_t now)
{
    // The option is in bytes per second and bw_kb in kilobytes: 2000000 lets a relay with 2000
    // kB/s through whatever the quantiles say. Zero switches the guarantee off. Otherwise the
    // lower of the two quantiles is enough.
    const uint64_t guarantee = get_options()->AuthDirGuardBWGuarantee;
    const int bw_ok =
        (guarantee && bw_kb >= guarantee / 1000) ||
        bw_kb >= std::min(thresholds.guard_bandwidth_including_exits_kb,
                          thresholds.guard_bandwidth_excluding_exits_kb);
    if (!bw_ok)
        return 0;
    // The bandwidth guarantee does not excuse a relay from these: both the uptime fraction and the
    // time it has been known must reach their cutoffs.
    const char *id = ri->cache_info.identity_digest;
    return rep_hist_get_weighted_fractional_uptime(id, now) >= thresholds.guard_wfu &&
           rep_hist_get_weighted_time_known(id, now) >= thresholds.guard_tk;
}

// Reads is_stable and is_fast from the node, so the caller must have stored this round's values
// there first.
int dirserv_thinks_router_is_hs_dir(const routerinfo_t *ri, const node_t *node, time_t now)
{
    const or_options_t *options = get_options();
    // Starts from the relay's own claim. With a required uptime of 100000 seconds, the claim is
    // capped by observation once this process has run for more than 110000; before that, the
    // authority could not have seen a long enough uptime itself.
    long uptime = self_reported_uptime(ri, now);
    /* Once this authority has watched long enough, its own observation caps what the relay
     * claims. */
    if (get_uptime() > options->MinUptimeHidServDirectoryV2 * 1.1)
        uptime = std::min(uptime, rep_hist_get_uptime(ri->cache_info.identity_digest, now));
    return ri->wants_to_be_hs_dir && ri->supports_tunnelled_dir_requests && node->is_stable &&
           node->is_fast && uptime >= options->MinUptimeHidServDirectoryV2 &&
           router_is_active(ri, node, now);
}

/* The test-network override of one flag: listed relays get it; a strict set takes it from
 * the others. */
unsigned testing_vote(unsigned flag, const routerset_t *set, int is_strict,
                      const routerstatus_t *rs)
{
    if (routerset_contains_routerstatus(set, rs, 0))
        return 1;
    return is_strict ? 0 : flag;
}

// Changes only rs, so the node keeps the flags that were really computed. The sets are matched
// against rs, which therefore has to be filled in before the call.
void dirserv_set_routerstatus_testing(routerstatus_t *rs)
{
    const or_options_t *options = get_options();
    rs->is_exit = testing_vote(rs->is_exit, options->TestingDirAuthVoteExit,
                               options->TestingDirAuthVoteExitIsStrict, rs);
    rs->is_possible_guard =
        testing_vote(rs->is_possible_guard, options->TestingDirAuthVoteGuard,
                     options->TestingDirAuthVoteGuardIsStrict, rs);
    rs->is_hs_dir = testing_vote(rs->is_hs_dir, options->TestingDirAuthVoteHSDir,
                                 options->TestingDirAuthVoteHSDirIsStrict, rs);
}

/* Steps 5 and 6 of the computation: the consensus bounds and the operator's guarantee. */
void clamp_fast_bandwidth(void)
{
    const or_options_t *options = get_options();
    const networkstatus_t *ns = networkstatus_get_latest_consensus();
    // The parameters are in bytes per second, the cutoff in kilobytes. The default minimum of 4
    // divides down to 0 kB/s, so it raises nothing unless the consensus sets a larger value.
    int32_t min_fast = networkstatus_get_param(ns, "FastFlagMinThreshold", 4, 4, INT32_MAX);
    if (options->TestingMoxNetwork)
        min_fast = (int32_t)(uint32_t)(options->TestingMinFastFlagThreshold & 0xffffffffu);
    // The minimum is also the lower bound of this parameter, which keeps the two limits from
    // contradicting each other.
    const int32_t max_fast =
        networkstatus_get_param(ns, "FastFlagMaxThreshold", INT32_MAX, min_fast, INT32_MAX);
    const uint32_t min_fast_kb = (uint32_t)(min_fast / 1000);
    const uint32_t max_fast_kb = (uint32_t)(max_fast / 1000);
    if (thresholds.fast_bandwidth_kb < min_fast_kb)
        thresholds.fast_bandwidth_kb = min_fast_kb;
    if (thresholds.fast_bandwidth_kb > max_fast_kb)
        thresholds.fast_bandwidth_kb = max_fast_kb;
    // This can only lower the cutoff, and it comes last, so it wins over the consensus minimum: a
    // cutoff of 250 kB/s with a guarantee of 100000 bytes becomes 100. Zero means no guarantee.
    if (options->AuthDirFastGuarantee) {
        const uint64_t guarantee_kb = options->AuthDirFastGuarantee / 1000;
        if (guarantee_kb <= UINT32_MAX && thresholds.fast_bandwidth_kb > guarantee_kb)
            thresholds.fast_bandwidth_kb = (uint32_t)guarantee_kb;
    }
}

/* Step 7: the median WFU of the relays familiar enough to be guards. */
void compute_guard_wfu(time_t now, const digestmap_t *omit_as_sybil, int require_mbw)
{
    smartlist_t *nodes = nodelist_get_list();
    // The extra element keeps the allocation from being empty when there are no nodes.
    double *wfus = static_cast<double *>(mox_calloc(smartlist_len(nodes) + 1, sizeof(double)));
    int n = 0;
    SMARTLIST_FOREACH_BEGIN (nodes, node_t *, node) {
        if (!router_counts_toward_thresholds(node, now, omit_as_sybil, require_mbw))
            continue;
        // Depends on guard_tk being final, cap included. Relays known for a shorter time cannot be
        // guards, so their uptime fraction must not shape the median.
        if (rep_hist_get_weighted_time_known(node->identity, now) < thresholds.guard_tk)
            continue;
        wfus[n++] = rep_hist_get_weighted_fractional_uptime(node->identity, now);
    }
    SMARTLIST_FOREACH_END(node);
    // With no familiar relay the cutoff stays at the zero left by the caller's memset.
    if (n)
        thresholds.guard_wfu = median_double(wfus, n);
    if (thresholds.guard_wfu > WFU_TO_GUARANTEE_GUARD)
        thresholds.guard_wfu = WFU_TO_GUARANTEE_GUARD;
    mox_free(wfus);
}

} // namespace

// Borrowed pointer to the live struct, not a copy: writes through it change the flag tests at
// once, and the next computation overwrites them.
dirserv_thresholds_t *dirserv_get_thresholds_mutable(void)
{
    return &thresholds;
}

// A measurement takes precedence over anything the relay says about itself. Without one, the
// capped advertised figure counts, but only until enough relays are measured. The division rounds
// down, so 999 bytes per second become 0.
uint32_t dirserv_get_credible_bandwidth_kb(const routerinfo_t *ri)
{
    long mbw_kb = 0;
    if (dirserv_query_measured_bw_cache_kb(ri->cache_info.identity_digest, &mbw_kb, nullptr))
        return (uint32_t)mbw_kb;
    if (ignoring_advertised_bandwidths())
        return 0;
    return router_get_advertised_bandwidth_capped(ri) / 1000;
}

// Differs from the credible figure in three ways: it accepts null, it never discards the
// advertised value for want of a measurement, and it does not use the capped one.
uint32_t dirserv_get_bandwidth_for_router_kb(const routerinfo_t *ri)
{
    if (!ri)
        return 0;
    long mbw_kb = 0;
    if (dirserv_query_measured_bw_cache_kb(ri->cache_info.identity_digest, &mbw_kb, nullptr))
        return (uint32_t)mbw_kb;
    return router_get_advertised_bandwidth(ri) / 1000;
}

int router_is_active(const routerinfo_t *ri, const node_t *node, time_t now)
{
    // A descriptor exactly 86400 seconds old still passes; one second more and the relay is
    // inactive.
    if (ri->cache_info.published_on < now - ROUTER_MAX_AGE_TO_PUBLISH)
        return 0;
    if (!node->is_running || !node->is_valid || ri->is_hibernating)
        return 0;
    // A relay that reports no capacity has nothing to offer, so it is treated as inactive outside
    // the test network case below.
    if (ri->bandwidthcapacity)
        return 1;
    /* A private test network may run relays that report no capacity at all. */
    const or_options_t *options = get_options();
    return options->TestingMoxNetwork && options->TestingMinExitFlagThreshold == 0;
}

int router_counts_toward_thresholds(const node_t *node, time_t now,
                                    const digestmap_t *omit_as_sybil, int require_mbw)
{
    const or_options_t *options = get_options();
    // In kilobytes per second. On a test network the option is divided by 1000, so any value under
    // 1000 removes the minimum altogether.
    const uint64_t min_bw_kb = options->TestingMoxNetwork
                                   ? options->TestingMinExitFlagThreshold / 1000
                                   : ABSOLUTE_MIN_BW_VALUE_TO_CONSIDER_KB;
    const routerinfo_t *ri = node->ri;
    if (!ri || !router_is_active(ri, node, now))
        return 0;
    // The map is a set of identities to leave out; null leaves out nobody.
    if (omit_as_sybil && digestmap_get(omit_as_sybil, node->identity))
        return 0;
    if ((uint64_t)dirserv_get_credible_bandwidth_kb(ri) < min_bw_kb)
        return 0;
    // Once advertised figures are ignored, only measured relays may shape the cutoffs.
    return !require_mbw || dirserv_has_measured_bw(node->identity);
}

void dirserv_compute_performance_thresholds(digestmap_t *omit_as_sybil)
{
    const or_options_t *options = get_options();
    const time_t now = dirserv_vote_now();
    // Kept across the memset, so the struct holds the previous answer until it is refreshed near
    // the end of the pass.
    const int enough_mtbf = thresholds.enough_mtbf_info;
    memset(&thresholds, 0, sizeof(thresholds));
    thresholds.enough_mtbf_info = enough_mtbf;
    const int require_mbw = ignoring_advertised_bandwidths();

    smartlist_t *nodes = nodelist_get_list();
    // One more than the number of nodes, so no array is empty. Every array has room for all nodes
    // because the active count is not known yet.
    const int n_nodes = smartlist_len(nodes) + 1;
    uint32_t *uptimes = static_cast<uint32_t *>(mox_calloc(n_nodes, sizeof(uint32_t)));
    double *mtbfs = static_cast<double *>(mox_calloc(n_nodes, sizeof(double)));
    uint32_t *bandwidths_kb = static_cast<uint32_t *>(mox_calloc(n_nodes, sizeof(uint32_t)));
    uint32_t *bandwidths_excluding_exits_kb =
        static_cast<uint32_t *>(mox_calloc(n_nodes, sizeof(uint32_t)));
    long *tks = static_cast<long *>(mox_calloc(n_nodes, sizeof(long)));
    int n_active = 0, n_active_nonexit = 0;

    SMARTLIST_FOREACH_BEGIN (nodes, node_t *, node) {
        // A bridge authority computes these quantiles from bridges alone. A node without a
        // descriptor gets past this test and is dropped by the next one.
        if (options->BridgeAuthoritativeDir && node->ri &&
            node->ri->purpose != ROUTER_PURPOSE_BRIDGE)
            continue;
        if (!router_counts_toward_thresholds(node, now, omit_as_sybil, require_mbw))
            continue;
        routerinfo_t *ri = node->ri;
        const char *id = node->identity;
        // A lasting effect of this pass: set_routerstatus_from_routerinfo copies the flag later.
        // Nodes skipped above keep the value they had.
        node->is_exit = !router_exit_policy_rejects_all(ri) && exit_policy_is_general_exit(ri->exit_policy);
        nodelist_note_changed();
        uptimes[n_active] = self_reported_uptime(ri, now);
        mtbfs[n_active] = rep_hist_get_stability(id, now);
        tks[n_active] = rep_hist_get_weighted_time_known(id, now);
        bandwidths_kb[n_active] = dirserv_get_credible_bandwidth_kb(ri);
        // Bad exits are counted among the non-exits here. This list has its own counter because it
        // fills more slowly than the others.
        if (!node->is_exit || node->is_bad_exit)
            bandwidths_excluding_exits_kb[n_active_nonexit++] = bandwidths_kb[n_active];
        ++n_active;
    }
    SMARTLIST_FOREACH_END(node);

    // Without active relays the arrays hold no values to pick from, and the cutoffs stay zero.
    if (n_active) {
        thresholds.stable_uptime = median_uint32(uptimes, n_active);
        thresholds.stable_mtbf = median_double(mtbfs, n_active);
        // With 80 active relays this picks index 10, so about seven eighths reach the cutoff. If
        // that value is 37 kB/s or less, index 20 is read straight from the array instead, which
        // relies on find_nth_uint32 having left it in ascending order; do not reorder the two.
        thresholds.fast_bandwidth_kb = find_nth_uint32(bandwidths_kb, n_active, n_active / 8);
        /* Protect sufficiently fast nodes from being pushed out of the set of Fast nodes. */
        if (thresholds.fast_bandwidth_kb <= ABSOLUTE_MIN_VALUE_FOR_FAST_FLAG)
            thresholds.fast_bandwidth_kb = bandwidths_kb[n_active / 4];
        // Three quarters of the way up: index 60 of 80, so roughly the fastest quarter qualifies
        // by bandwidth.
        thresholds.guard_bandwidth_including_exits_kb =
            find_nth_uint32(bandwidths_kb, n_active, n_active * 3 / 4);
        thresholds.guard_tk = (int32_t)find_nth_long(tks, n_active, n_active / 8);
    }
    // Has to precede compute_guard_wfu, which uses guard_tk to choose its relays. Without the cap,
    // a network of long-known relays would keep newcomers from Guard for longer than eight days.
    if (thresholds.guard_tk > TIME_KNOWN_TO_GUARANTEE_FAMILIAR)
        thresholds.guard_tk = TIME_KNOWN_TO_GUARANTEE_FAMILIAR;
    clamp_fast_bandwidth();
    compute_guard_wfu(now, omit_as_sybil, require_mbw);
    thresholds.enough_mtbf_info = rep_hist_have_measured_enough_stability();
    // Counted separately from n_active, since there may be active relays but no non-exits among
    // them.
    if (n_active_nonexit)
        thresholds.guard_bandwidth_excluding_exits_kb = find_nth_uint32(
            bandwidths_excluding_exits_kb, n_active_nonexit, n_active_nonexit * 3 / 4);

    log_info(LD_DIRSERV,
             "Cutoffs: For Stable, %lu sec uptime, %lu sec MTBF. For Fast: %lu kilobytes/sec. "
             "For Guard: WFU %.03f%%, time-known %lu sec, and bandwidth %lu or %lu "
             "kilobytes/sec. We%s have enough stability data.",
             (unsigned long)thresholds.stable_uptime, (unsigned long)thresholds.stable_mtbf,
             (unsigned long)thresholds.fast_bandwidth_kb, thresholds.guard_wfu * 100,
             (unsigned long)thresholds.guard_tk,
             (unsigned long)thresholds.guard_bandwidth_including_exits_kb,
             (unsigned long)thresholds.guard_bandwidth_excluding_exits_kb,
             thresholds.enough_mtbf_info ? "" : " don't");
    mox_free(uptimes);
    mox_free(mtbfs);
    mox_free(bandwidths_kb);
    mox_free(bandwidths_excluding_exits_kb);
    mox_free(tks);
}

void dirserv_compute_bridge_flag_thresholds(void)
{
    // An empty map omits no relay. It owns no values, hence the null free function.
    digestmap_t *omit_as_sybil = digestmap_new();
    dirserv_compute_performance_thresholds(omit_as_sybil);
    digestmap_free(omit_as_sybil, nullptr);
}

int set_routerstatus_from_routerinfo(routerstatus_t *rs, node_t *node, routerinfo_t *ri, time_t now,
                                     int listbadexits)
{
    // Checked before anything is written, so on -1 the output is untouched.
    if (!rs || !node || !ri)
        return -1;
    const or_options_t *options = get_options();
    const uint32_t bw_kb = dirserv_get_credible_bandwidth_kb(ri);
    // Fields not assigned below, such as the IPv6 port of a relay without a listed address, end up
    // zero.
    memset(rs, 0, sizeof(*rs));
    rs->is_authority = router_digest_is_trusted_dir_type(ri->cache_info.identity_digest, NO_DIRINFO);
    rs->is_exit = node->is_exit;
    // The order of the flags matters: the Guard line reads the node's is_fast, and the HSDir test
    // reads both is_stable and is_fast. Computed earlier, they would use the previous round's
    // values.
    rs->is_stable = node->is_stable = !dirserv_thinks_router_is_unreliable(now, ri, 1, 0);
    rs->is_fast = node->is_fast = !dirserv_thinks_router_is_unreliable(now, ri, 0, 1);
    rs->is_flagged_running = node->is_running;
    rs->is_valid = node->is_valid;
    rs->is_possible_guard = node->is_fast && is_possible_guard(ri, bw_kb, now);
    // A bad exit is kept out of the entry when the caller does not list them, while the node keeps
    // its flag.
    rs->is_bad_exit = listbadexits && node->is_bad_exit;
    rs->is_hs_dir = node->is_hs_dir = dirserv_thinks_router_is_hs_dir(ri, node, now);
    nodelist_note_changed();
    rs->is_named = rs->is_unnamed = 0;

    rs->published_on = ri->cache_info.published_on;
    memcpy(rs->identity_digest, node->identity, DIGEST_LEN);
    memcpy(rs->descriptor_digest, ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
    rs->addr = ri->addr;
    strlcpy(rs->nickname, ri->nickname, sizeof(rs->nickname));
    rs->or_port = ri->or_port;
    rs->dir_port = ri->dir_port;
    rs->is_v2_dir = ri->supports_tunnelled_dir_requests;
    // The address starts out as null and is filled in only if this authority has IPv6 itself and
    // reached the relay there within the last 2700 seconds. The formatter omits the "a" line for a
    // null address.
    mox_addr_make_null(&rs->ipv6_addr, AF_INET6);
    if (options->AuthDirHasIPv6Connectivity == 1 && !mox_addr_is_null(&ri->ipv6_addr) &&
        node->last_reachable6 >= now - REACHABLE_TIMEOUT) {
        mox_addr_copy(&rs->ipv6_addr, &ri->ipv6_addr);
        rs->ipv6_orport = ri->ipv6_orport;
    }
    // Must come last, because it overrides flags computed above.
    if (options->TestingMoxNetwork)
        dirserv_set_routerstatus_testing(rs);
    return 0;
}

// Caller frees the line. It reflects the latest computation, except for the last field, which is
// worked out afresh at the time of the call.
char *dirserv_get_flag_thresholds_line(void)
{
    /* In 64 bits: a threshold above 4294967 kB/s must not wrap into a tiny figure. */
    char *line = nullptr;
    // Speeds are converted from kilobytes to bytes per second and the uptime fraction to a
    // percentage: 5000000 kB/s prints as 5000000000 and 0.98 as 98.000%.
    mox_asprintf(&line,
                 "stable-uptime=%lu stable-mtbf=%lu fast-speed=%" PRIu64 " guard-wfu=%.03f%% "
                 "guard-tk=%lu guard-bw-inc-exits=%" PRIu64 " guard-bw-exc-exits=%" PRIu64
                 " enough-mtbf=%d ignoring-advertised-bws=%d",
                 (unsigned long)thresholds.stable_uptime, (unsigned long)thresholds.stable_mtbf,
                 (uint64_t)thresholds.fast_bandwidth_kb * 1000, thresholds.guard_wfu * 100,
                 (unsigned long)thresholds.guard_tk,
                 (uint64_t)thresholds.guard_bandwidth_including_exits_kb * 1000,
                 (uint64_t)thresholds.guard_bandwidth_excluding_exits_kb * 1000,
                 thresholds.enough_mtbf_info ? 1 : 0, ignoring_advertised_bandwidths() ? 1 : 0);
    return line;
}

namespace {

/* The "w" and "p" lines (and "id" of a vote) from the relay's current descriptor; -1 when it
 * has none or a different one. */
int format_descriptor_lines(smartlist_t *chunks, const routerstatus_t *rs,
                            routerstatus_format_type_t format, const vote_routerstatus_t *vrs)
{
    const routerinfo_t *desc = router_get_by_id_digest(rs->identity_digest);
    if (!desc) {
        char id[HEX_DIGEST_LEN + 1], dd[HEX_DIGEST_LEN + 1];
        base16_encode(id, sizeof(id), rs->identity_digest, DIGEST_LEN);
        base16_encode(dd, sizeof(dd), rs->descriptor_digest, DIGEST_LEN);
        log_warn(LD_DIRSERV, "Cannot get any descriptor for %s (wanted descriptor %s).", id, dd);
        // The caller then discards the whole entry, including the lines already made.
        return -1;
    }
    if (memcmp(desc->cache_info.signed_descriptor_digest, rs->descriptor_digest, DIGEST_LEN)) {
        /* The entry was made from another descriptor than the one now current: skip it
         * rather than vote a mismatched pair. */
        char rl_d[HEX_DIGEST_LEN + 1], rs_d[HEX_DIGEST_LEN + 1], id[HEX_DIGEST_LEN + 1];
        base16_encode(rl_d, sizeof(rl_d), desc->cache_info.signed_descriptor_digest, DIGEST_LEN);
        base16_encode(rs_d, sizeof(rs_d), rs->descriptor_digest, DIGEST_LEN);
        base16_encode(id, sizeof(id), desc->cache_info.identity_digest, DIGEST_LEN);
        log_warn(LD_BUG,
                 "descriptor digest in routerlist does not match the one in routerstatus: %s vs "
                 "%s (router %s)",
                 rl_d, rs_d, id);
        return -1;
    }
    // The measured, guard fraction and identity key details need both the vote format and a vote
    // entry; otherwise only the plain "w" and "p" lines are written.
    const int with_vrs = format == NS_V3_VOTE && vrs;
    // Each piece carries its own leading space, so an absent one leaves no gap: "w Bandwidth=120
    // Measured=95".
    char measured[32] = "", guardfraction[32] = "";
    if (with_vrs && vrs->has_measured_bw)
        snprintf(measured, sizeof(measured), " Measured=%d", (int)vrs->measured_bw_kb);
    if (with_vrs && vrs->status.has_guardfraction)
        snprintf(guardfraction, sizeof(guardfraction), " GuardFraction=%d",
                 (int)vrs->status.guardfraction_percentage);
    // This is the relay's advertised figure, even when a measurement exists; the measurement goes
    // beside it rather than replacing it.
    smartlist_add_asprintf(chunks, "w Bandwidth=%d%s%s\n",
                           (int)(router_get_advertised_bandwidth_capped(desc) / 1000), measured,
                           guardfraction);
    char *summary = policy_summarize(desc->exit_policy, AF_INET);
    smartlist_add_asprintf(chunks, "p %s\n", summary);
    mox_free(summary);
    if (with_vrs) {
        if (mox_mem_is_zero((const char *)vrs->ed25519_id, ED25519_PUBKEY_LEN)) {
            smartlist_add_asprintf(chunks, "id ed25519 none\n");
        } else {
            char ed_b64[BASE64_DIGEST256_LEN + 1];
            digest256_to_base64(ed_b64, (const char *)vrs->ed25519_id);
            smartlist_add_asprintf(chunks, "id ed25519 %s\n", ed_b64);
        }
    }
    return 0;
}

/* The control port's "w" and "p" lines. */
void format_control_port_lines(smartlist_t *chunks, const routerstatus_t *rs)
{
    // Unlike in a vote, a missing descriptor is no failure here: the "w" line is still written and
    // only the "p" line is dropped.
    const routerinfo_t *desc = router_get_by_id_digest(rs->identity_digest);
    // The bandwidth stored in the entry takes precedence over the one from the descriptor.
    if (rs->has_bandwidth)
        smartlist_add_asprintf(chunks, "w Bandwidth=%d\n", (int)rs->bandwidth_kb);
    else /* without a descriptor there is nothing better to say than no bandwidth */
        smartlist_add_asprintf(chunks, "w Bandwidth=%d\n",
                               desc ? (int)(router_get_advertised_bandwidth_capped(desc) / 1000)
                                    : 0);
    if (desc) {
        char *summary = policy_summarize(desc->exit_policy, AF_INET);
        smartlist_add_asprintf(chunks, "p %s\n", summary);
        mox_free(summary);
    }
}

/* The "r", "a", "s" and "v" lines, as far as the format has them. */
void format_status_lines(smartlist_t *chunks, const routerstatus_t *rs, const char *version,
                         routerstatus_format_type_t format)
{
    char published[ISO_TIME_LEN + 1];
    char identity64[BASE64_DIGEST_LEN + 1];
    char digest64[BASE64_DIGEST_LEN + 1];
    format_iso_time(published, rs->published_on);
    digest_to_base64(identity64, rs->identity_digest);
    digest_to_base64(digest64, rs->descriptor_digest);
    // A microdescriptor consensus has no descriptor digest in its "r" line. The space after the
    // digest goes with it, so the fields stay separated by single spaces.
    const int md = format == NS_V3_CONSENSUS_MICRODESC;
    char *ipaddr = mox_dup_ip(rs->addr);
    smartlist_add_asprintf(chunks, "r %s %s %s%s%s %s %d %d\n", rs->nickname, identity64,
                           md ? "" : digest64, md ? "" : " ", published, ipaddr,
                           (int)rs->or_port, (int)rs->dir_port);
    mox_free(ipaddr);
    // The early returns set how much each format gets: "r" alone for the microdescriptor
    // consensus, "r" and "a" for the plain consensus, and the flags and version for the others. A
    // line added here must go on the right side of them.
    if (md)
        return;
    if (!mox_addr_is_null(&rs->ipv6_addr))
        smartlist_add_asprintf(chunks, "a %s\n", fmt_addrport(&rs->ipv6_addr, rs->ipv6_orport));
    if (format == NS_V3_CONSENSUS)
        return;
    // Every flag brings its own leading space, so a relay without flags gives a bare "s". The
    // names are in alphabetical order; a new flag belongs in its sorted place.
    smartlist_add_asprintf(chunks, "s%s%s%s%s%s%s%s%s%s%s\n", rs->is_authority ? " Authority" : "",
                           rs->is_bad_exit ? " BadExit" : "", rs->is_exit ? " Exit" : "",
                           rs->is_fast ? " Fast" : "", rs->is_possible_guard ? " Guard" : "",
                           rs->is_hs_dir ? " HSDir" : "", rs->is_flagged_running ? " Running" : "",
                           rs->is_stable ? " Stable" : "", rs->is_v2_dir ? " V2Dir" : "",
                           rs->is_valid ? " Valid" : "");
    // A version longer than 120 characters is left out entirely rather than cut short.
    if (version && strlen(version) <= 120)
        smartlist_add_asprintf(chunks, "v %s\n", version);
}

} // namespace

// Caller frees the text. Null means the descriptor was missing or did not match the entry, so the
// caller must be ready to skip the relay.
char *routerstatus_format_entry(const routerstatus_t *rs, const char *version,
                                routerstatus_format_type_t format, const vote_routerstatus_t *vrs)
{
    smartlist_t *chunks = smartlist_new();
    format_status_lines(chunks, rs, version, format);
    int ok = 1;
    // The version 2 and consensus formats take neither branch and end with the status lines.
    if (format == NS_CONTROL_PORT)
        format_control_port_lines(chunks, rs);
    else if (format != NS_V2 && format != NS_V3_CONSENSUS && format != NS_V3_CONSENSUS_MICRODESC)
        ok = format_descriptor_lines(chunks, rs, format, vrs) == 0;
    char *result = ok ? smartlist_join_strings(chunks, "", 0, nullptr) : nullptr;
    // The joined string is a separate allocation, so the pieces are freed on success and failure
    // alike.
    SMARTLIST_FOREACH(chunks, char *, c, mox_free(c));
    smartlist_free(chunks);
    return result;
}
