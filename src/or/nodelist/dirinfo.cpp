/*
 * Answers whether the descriptors on hand allow enough paths to build circuits, and says why when
 * they don't. router_dir_info_changed marks the stored answer stale, and the next
 * router_have_minimum_dir_info recomputes it from the live consensus. That computation multiplies
 * the weighted shares of guards, middles and exits that have descriptors and compares the product
 * with a threshold. The answer, its explanation and the kind of path available sit in file-level
 * variables without locking. Crossing the threshold in either direction sends control events and
 * log lines.
 */
#define NODELIST_HOOKS_PRIVATE

#include "or/nodelist/dirinfo.h"

#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/nodelist/dir_cache_roles.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/node_select.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/nodelist_hooks.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/signed_descriptor_st.h"
#include <cstring>

/* Room for the explanation of a negative answer, terminator included. */
constexpr size_t DIR_INFO_STATUS_LEN = 512;

// The stored answer. It also serves as the previous state when update_router_have_minimum_dir_info
// looks for a change worth announcing.
static int have_min_dir_info = 0;
// Starts at 1 so that the first question computes an answer instead of returning the initial 0.
static int need_to_update_have_min_dir_info = 1;
// Written on negative answers and on delays. A positive answer leaves the old text in place, so
// read it only after a 0.
static char dir_info_status[DIR_INFO_STATUS_LEN] = "";
static consensus_path_type_t have_consensus_path = CONSENSUS_PATH_UNKNOWN;
// Set while fetches are being delayed, so that one stretch of delay logs a single notice however
// often the question is asked.
static int logged_delay = 0;

void router_dir_info_changed(void)
{
    // Marking costs almost nothing, so callers can report many changes in a row; the recomputation
    // waits for the next question.
    need_to_update_have_min_dir_info = 1;
    if (nodelist_hooks.dir_info_changed)
        nodelist_hooks.dir_info_changed();
}

// Reads the stored value without refreshing it. It stays CONSENSUS_PATH_UNKNOWN until
// compute_frac_paths_available has run, and returns to that when a yes turns into a no.
consensus_path_type_t router_have_consensus_path(void)
{
    return have_consensus_path;
}

const char *get_dir_info_status_string(void)
{
    return dir_info_status;
}

void count_usable_descriptors(int *num_present, int *num_usable, smartlist_t *descs_out,
                              const networkstatus_t *consensus, const or_options_t *options,
                              time_t now, const routerset_t *in_set, int exit_only)
{
    // The flavor decides which cache is searched for each entry's digest below: microdescriptors
    // or full router descriptors.
    const int md = consensus->flavor == FLAV_MICRODESC;
    *num_present = 0;
    *num_usable = 0;
    for (const routerstatus_t *rs :
         smartlist_items<const routerstatus_t>(consensus->routerstatus_list)) {
        const node_t *node = node_get_by_id(rs->identity_digest);
        if (!node)
            continue;
        if (exit_only == USABLE_DESCRIPTOR_EXIT_ONLY && !rs->is_exit)
            continue;
        if (in_set && !routerset_contains_routerstatus(in_set, rs, -1))
            continue;
        if (!client_would_use_router(rs, now, options))
            continue;
        // Counted before the look-up, so num_present can't exceed num_usable. Ten usable relays
        // with seven documents give 10 and 7.
        ++*num_usable;
        const bool present =
            md ? microdesc_cache_lookup_by_digest256(nullptr, rs->descriptor_digest) != nullptr
               : router_get_by_descriptor_digest(rs->descriptor_digest) != nullptr;
        if (present)
            ++*num_present;
        // Nodes are appended whether or not their document is present, because the callers pass
        // the list to frac_nodes_with_descriptors, which needs the missing ones too.
        if (descs_out)
            smartlist_add(descs_out, const_cast<node_t *>(node));
    }
    log_debug(LD_DIR, "%d usable, %d present (%s%s).", *num_usable, *num_present,
              md ? "microdesc" : "desc", exit_only == USABLE_DESCRIPTOR_EXIT_ONLY ? " exits" : "s");
}

/* The share of paths needed before circuits are built. */
static double get_frac_paths_needed_for_circs(const or_options_t *options,
                                              const networkstatus_t *ns)
{
    constexpr int DFLT_PCT_USABLE_NEEDED = 60;
    // The option is a fraction and wins when it is zero or more; a negative value hands the
    // decision to the consensus parameter.
    if (options->PathsNeededToBuildCircuits >= 0.0)
        return options->PathsNeededToBuildCircuits;
    // The parameter is a whole percentage, with 60 as the default and 25 and 95 as its bounds.
    // Dividing by 100.0 turns 60 into 0.60, the same scale as the computed share.
    return networkstatus_get_param(ns, "min_paths_for_circs_pct", DFLT_PCT_USABLE_NEEDED, 25, 95) /
           100.0;
}

/* Counts into local counters with a debug line naming what was counted. */
static void count_for(const char *what, smartlist_t *out, const networkstatus_t *consensus,
                      const or_options_t *options, time_t now, const routerset_t *in_set,
                      int exit_only, int *np_out, int *nu_out)
{
    count_usable_descriptors(np_out, nu_out, out, consensus, options, now, in_set, exit_only);
    log_debug(LD_NET, "%s: %d present, %d usable", what, *np_out, *nu_out);
}

// Besides returning the share, this updates have_consensus_path, so a call made merely to report
// progress changes what router_have_consensus_path returns.
double compute_frac_paths_available(const networkstatus_t *consensus, const or_options_t *options,
                                    time_t now, int *num_present_out, int *num_usable_out,
                                    char **status_out)
{
    smartlist_t *guards = smartlist_new(), *mid = smartlist_new(), *exits = smartlist_new();
    int np, nu;
    // A caller may pass null for either count; the locals then take its place.
    int *present_p = num_present_out ? num_present_out : &np;
    int *usable_p = num_usable_out ? num_usable_out : &nu;

    // Fills mid with all usable nodes, whatever their flags. The same list is the source of guards
    // below when EntryNodes is not set.
    count_usable_descriptors(present_p, usable_p, mid, consensus, options, now, nullptr,
                             USABLE_DESCRIPTOR_ALL);
    if (options->EntryNodes) {
        // With EntryNodes set, membership in that set decides and the guard flag is not consulted.
        // The counts go to the locals, which keeps the caller's first-pass numbers intact.
        count_usable_descriptors(&np, &nu, guards, consensus, options, now, options->EntryNodes,
                                 USABLE_DESCRIPTOR_ALL);
    } else {
        // A v3 authority takes the guard flag from the consensus entry, others from the node
        // itself.
        const int authdir = authdir_mode_v3(options);
        for (node_t *node : smartlist_items<node_t>(mid)) {
            if (authdir ? (node->rs && node->rs->is_possible_guard) : node->is_possible_guard)
                smartlist_add(guards, node);
        }
    }
    count_for("exits", exits, consensus, options, now, nullptr, USABLE_DESCRIPTOR_EXIT_ONLY, &np,
              &nu);

    const consensus_path_type_t old_have_consensus_path = have_consensus_path;
    // nu holds the usable exits from the count just above, so this must run before the ExitNodes
    // block reuses the variable. Exits count here even when their descriptors are still missing.
    have_consensus_path = nu > 0 ? CONSENSUS_PATH_EXIT : CONSENSUS_PATH_INTERNAL;
    // The notice is tied to a change of value, so repeated computations over an exitless consensus
    // don't repeat it.
    if (old_have_consensus_path != have_consensus_path &&
        have_consensus_path == CONSENSUS_PATH_INTERNAL)
        log_notice(LD_NET, "The current consensus has no exit nodes. Mox can only build internal "
                           "paths, such as paths to hidden services.");

    const double f_guard = frac_nodes_with_descriptors(guards, WEIGHT_FOR_GUARD);
    const double f_mid = frac_nodes_with_descriptors(mid, WEIGHT_FOR_MID);
    double f_exit = frac_nodes_with_descriptors(exits, WEIGHT_FOR_EXIT);
    log_debug(LD_NET, "f_guard: %.2f, f_mid: %.2f, f_exit: %.2f", f_guard, f_mid, f_exit);

    // A configured exit set can lower f_exit but not raise it. Members are gathered twice, with
    // the exit flag required and without it, since the set may name relays that lack the flag.
    if (options->ExitNodes) {
        smartlist_t *myexits = smartlist_new(), *myexits_unflagged = smartlist_new();
        count_for("myexits", myexits, consensus, options, now, options->ExitNodes,
                  USABLE_DESCRIPTOR_EXIT_ONLY, &np, &nu);
        count_for("myexits_unflagged (initial)", myexits_unflagged, consensus, options, now,
                  options->ExitNodes, USABLE_DESCRIPTOR_ALL, &np, &nu);
        for (int i = 0; i < smartlist_len(myexits_unflagged); ++i) {
            const node_t *node = smartlist_get_as<const node_t>(myexits_unflagged, i);
            if (node_has_descriptor(node) && node_exit_policy_rejects_all(node)) {
                // Stepping i back makes the loop look at the entry that now occupies the freed
                // slot.
                smartlist_del(myexits_unflagged, i--);
                // From here the two counts feed just the debug line; the share is computed from
                // the shortened list.
                --np;
                --nu;
            }
        }
        log_debug(LD_NET, "%s: %d present, %d usable", "myexits_unflagged (final)", np, nu);
        double f_myexit = frac_nodes_with_descriptors(myexits, WEIGHT_FOR_EXIT);
        const double f_myexit_unflagged =
            frac_nodes_with_descriptors(myexits_unflagged, WEIGHT_FOR_EXIT);
        log_debug(LD_NET, "f_exit: %.2f, f_myexit: %.2f, f_myexit_unflagged: %.2f", f_exit,
                  f_myexit, f_myexit_unflagged);
        // The unflagged share stands in when the set contains no flagged exit at all. A single
        // flagged one is enough to keep the flagged share.
        if (smartlist_len(myexits) == 0 && smartlist_len(myexits_unflagged))
            f_myexit = f_myexit_unflagged;
        // The smaller share wins: with f_exit 0.80 and f_myexit 0.50 the result is 0.50, while
        // 0.90 for f_myexit leaves 0.80.
        if (f_myexit < f_exit)
            f_exit = f_myexit;
        smartlist_free(myexits);
        smartlist_free(myexits_unflagged);
    }

    const int exit_path = have_consensus_path == CONSENSUS_PATH_EXIT;
    // Shares of 0.9, 0.8 and 0.5 give 0.36. Without usable exits the last factor is dropped,
    // giving 0.72, so an internal-only network can still reach the threshold.
    const double f_path = exit_path ? f_guard * f_mid * f_exit : f_guard * f_mid;
    if (status_out)
        mox_asprintf(status_out,
                     "%d%% of guards bw, %d%% of midpoint bw, and %d%% of exit bw%s = %d%% of path "
                     "bw",
                     (int)(f_guard * 100), (int)(f_mid * 100),
                     exit_path ? (int)(f_exit * 100) : 100,
                     exit_path ? "" : " (no exits in consensus)", (int)(f_path * 100));
    smartlist_free(guards);
    smartlist_free(mid);
    smartlist_free(exits);
    return f_path;
}

/* Recomputes the answer (the stale mark is the caller's). */
static void update_router_have_minimum_dir_info(void)
{
    const time_t now = approx_time();
    const or_options_t *options = get_options();
    const int flav = usable_consensus_flavor();
    const networkstatus_t *consensus = networkstatus_get_reasonably_live_consensus(now, flav);
    int res = 1;

    // Two texts separate a consensus that is too old from having none of this flavor.
    if (!consensus) {
        strlcpy(dir_info_status,
                networkstatus_get_latest_consensus_by_flavor((consensus_flavor_t)flav)
                    ? "We have no recent usable consensus."
                    : "We have no usable consensus.",
                sizeof(dir_info_status));
        res = 0;
    } else {
        int num_present = 0, num_usable = 0;
        char *status = nullptr;
        const double paths = compute_frac_paths_available(consensus, options, now, &num_present,
                                                          &num_usable, &status);
        // Reaching the threshold exactly is enough; only a smaller share counts as too few.
        if (paths < get_frac_paths_needed_for_circs(options, consensus)) {
            mox_snprintf(dir_info_status, sizeof(dir_info_status),
                         "We need more %sdescriptors: we have %d/%d, and can only build %d%% of "
                         "likely paths. (We have %s.)",
                         consensus->flavor == FLAV_MICRODESC ? "micro" : "", num_present,
                         num_usable, (int)(paths * 100), status);
            (void)control_event_bootstrap(BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS, 0);
            res = 0;
        }
        // compute_frac_paths_available allocates this text on both outcomes, so it is freed
        // outside the branch.
        mox_free(status);
    }

    // Events fire on a change of the answer, by comparing res with the stored value, which is why
    // have_min_dir_info is assigned last.
    if (res && !have_min_dir_info) {
        (void)control_event_client_status(LOG_NOTICE, "ENOUGH_DIR_INFO");
        if (control_event_bootstrap(BOOTSTRAP_STATUS_CONN_OR, 0) == 0)
            log_notice(LD_DIR, "We now have enough directory information to build circuits.");
    }
    if (!res && have_min_dir_info) {
        // An idle client that has stopped fetching descriptors gets this message at info level
        // instead of notice.
        const int quiet = directory_too_idle_to_fetch_descriptors(options, now);
        mox_log(quiet ? LOG_INFO : LOG_NOTICE, LD_DIR,
                "Our directory information is no longer up-to-date enough to build circuits: %s",
                dir_info_status);
        note_that_we_maybe_cant_complete_circuits();
        have_consensus_path = CONSENSUS_PATH_UNKNOWN;
        (void)control_event_client_status(LOG_NOTICE, "NOT_ENOUGH_DIR_INFO");
    }
    have_min_dir_info = res;
}

int router_have_minimum_dir_info(void)
{
    const char *delay_fetches_msg = nullptr;
    // The delay is checked on each call, ahead of the stored answer. This early return leaves that
    // answer and the stale mark alone, so both are still valid when the delay ends.
    if (should_delay_dir_fetches(get_options(), &delay_fetches_msg)) {
        if (!logged_delay)
            log_notice(LD_DIR, "Delaying directory fetches: %s", delay_fetches_msg);
        logged_delay = 1;
        strlcpy(dir_info_status, delay_fetches_msg, sizeof(dir_info_status));
        return 0;
    }
    logged_delay = 0;
    // Without the mark, repeated questions cost no walk over the consensus.
    if (need_to_update_have_min_dir_info) {
        update_router_have_minimum_dir_info();
        need_to_update_have_min_dir_info = 0;
    }
    return have_min_dir_info;
}

// Runs the full path computation on each call, bypassing the stored answer and its stale mark.
int count_loading_descriptors_progress(void)
{
    const time_t now = approx_time();
    const or_options_t *options = get_options();
    const networkstatus_t *consensus =
        networkstatus_get_reasonably_live_consensus(now, usable_consensus_flavor());
    if (!consensus)
        return 0;
    const double paths =
        compute_frac_paths_available(consensus, options, now, nullptr, nullptr, nullptr);
    // Progress is measured against the threshold, not against all paths: a share of 0.30 with 0.60
    // needed is halfway.
    const double fraction = paths / get_frac_paths_needed_for_circs(options, consensus);
    if (fraction > 1.0)
        return 0;
    // Halfway adds (int)(0.5 * 29) = 14 to the base, and a fraction of exactly 1.0 adds the full
    // 29.
    return BOOTSTRAP_STATUS_LOADING_DESCRIPTORS + (int)(fraction * 29);
}

// Restores the initial values, stale mark included, so that a later question computes afresh. The
// explanation is a static array, so there is no memory to release.
void dirinfo_free_all(void)
{
    have_min_dir_info = 0;
    need_to_update_have_min_dir_info = 1;
    dir_info_status[0] = '\0';
    have_consensus_path = CONSENSUS_PATH_UNKNOWN;
    logged_delay = 0;
}
