/*
 * Keeps one record per relay, keyed by identity digest, and derives stability figures from it.
 * Connection outcomes move one pair of clocks (up_since, down_since), and reachability notes move
 * a separate pair (start_of_run, start_of_downtime). Finished stretches go into totals that are
 * discounted over time, and the getters add the stretch still going on. The reachability totals
 * are written to the router-stability file and read back with their times shifted over the gap.
 * rep_hist_init must come first, since no record is made without the map. Independent counters of
 * handshakes, link protocols and public-key operations feed log lines.
 */
#define REPHIST_PRIVATE
#include "or/history/rephist.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "common/address.h"
#include "common/binascii.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/files.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/create_cell_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/history/bwhist.h"
#include "or/history/history_hooks.h"
#include "or/history/predict_ports.h"

// The code here moves this by the sizes of relay and link records; the memory of the digest maps
// themselves is not added.
uint64_t rephist_total_alloc = 0;
uint32_t rephist_total_num = 0;

/* Handshakes handed to workers since the last heartbeat, by type. */
static uint64_t onion_handshakes_assigned[MAX_ONION_HANDSHAKE_TYPE + 1];
// These are plain integers, unlike pk_op_counts, so both arrays may only be touched from one
// thread.
static uint64_t onion_handshakes_requested[MAX_ONION_HANDSHAKE_TYPE + 1];

/* Identity digest to or_history_t. */
static digestmap_t *history_map = nullptr;
/* When the stability history began (the first reachability note, or the file's). */
static time_t started_tracking_stability = 0;
/* When the weighted values were last discounted. */
static time_t stability_last_downrated = 0;

time_t rep_hist_now(void)
{
    // A result of 0 counts as no time and the system clock is asked instead; a record stamped 0
    // would look older than the cutoff in rep_history_clean.
    const time_t t = approx_time();
    return t ? t : time(nullptr);
}

/* The hexadecimal identity of a digest, for log lines. */
static void hex_identity(char out[HEX_DIGEST_LEN + 1], const char *id)
{
    base16_encode(out, HEX_DIGEST_LEN + 1, id, DIGEST_LEN);
}

// Makes an empty record when there is none, so merely asking has a side effect; read-only callers
// go through find_or_history. Returns null before rep_hist_init and for a null or all-zero id. The
// map owns the record, so callers must not free it.
or_history_t *get_or_history(const char *id)
{
    if (!history_map || !id || mox_digest_is_zero(id))
        return nullptr;
    auto *hist = digestmap_get_as<or_history_t>(history_map, id);
    if (hist)
        return hist;
    hist = static_cast<or_history_t *>(mox_malloc_zero(sizeof(or_history_t)));
    rephist_total_alloc += sizeof(or_history_t);
    ++rephist_total_num;
    hist->since = hist->changed = rep_hist_now();
    // rep_hist_note_router_reachable tests for AF_UNSPEC, which keeps the first address ever seen
    // from being taken for a change of address.
    mox_addr_make_unspec(&hist->last_reached_addr);
    hist->link_history_map = digestmap_new();
    digestmap_set(history_map, id, hist);
    return hist;
}

// Links are directed: the record lives under from_id, so A to B and B to A are counted apart. The
// relay record of from_id is made before to_id is checked, so a refused to_id can still leave a
// new relay record behind.
link_history_t *get_link_history(const char *from_id, const char *to_id)
{
    or_history_t *orhist = get_or_history(from_id);
    if (!orhist || !to_id || mox_digest_is_zero(to_id))
        return nullptr;
    auto *lhist = digestmap_get_as<link_history_t>(orhist->link_history_map, to_id);
    if (lhist)
        return lhist;
    lhist = static_cast<link_history_t *>(mox_malloc_zero(sizeof(link_history_t)));
    rephist_total_alloc += sizeof(link_history_t);
    lhist->since = lhist->changed = rep_hist_now();
    digestmap_set(orhist->link_history_map, to_id, lhist);
    return lhist;
}

void free_link_history_(void *val)
{
    rephist_total_alloc -= sizeof(link_history_t);
    mox_free(val);
}

// Frees the record but leaves its slot in history_map alone; a caller that walks the map has to
// delete the slot itself, as rep_history_clean does.
void free_or_history(void *val)
{
    auto *hist = static_cast<or_history_t *>(val);
    if (!hist)
        return;
    digestmap_free(hist->link_history_map, free_link_history_);
    rephist_total_alloc -= sizeof(or_history_t);
    --rephist_total_num;
    mox_free(hist);
}

void rep_hist_init(void)
{
    // Freeing first lets a repeated call start from nothing without leaking the earlier map.
    rep_hist_free_all();
    history_map = digestmap_new();
    bw_arrays_init();
    predicted_ports_init(rep_hist_now());
}

void rep_hist_free_all(void)
{
    if (history_map)
        digestmap_free(history_map, free_or_history);
    history_map = nullptr;
    bw_arrays_free_all();
    predicted_ports_free_all();
    rep_hist_stats_free_all();
    started_tracking_stability = stability_last_downrated = 0;
    // Reset only after the map is gone, because its free callbacks subtract from these totals;
    // zeroing them earlier would make the unsigned values wrap.
    rephist_total_alloc = 0;
    rephist_total_num = 0;
}

/* ---- Connection history ---- */

/* The relay went down at when; a failure starts (or continues) its downtime. */
static void mark_or_down(or_history_t *hist, time_t when, int failed)
{
    // The uptime is closed before a downtime can open, so up_since and down_since are not both
    // set, which update_or_history asserts. With up_since 1000 and when 1600, uptime grows by 600.
    if (hist->up_since) {
        hist->uptime += when - hist->up_since;
        hist->up_since = 0;
    }
    // A repeated failure keeps the first down_since, so downtime runs from the first one. With
    // failed 0 neither clock runs afterwards, and the time until the next outcome counts as
    // neither up nor down.
    if (failed && !hist->down_since)
        hist->down_since = when;
}

static void mark_or_up(or_history_t *hist, time_t when)
{
    if (hist->down_since) {
        hist->downtime += when - hist->down_since;
        hist->down_since = 0;
    }
    // A further success while already up keeps the older up_since; overwriting it would lose the
    // time gathered so far.
    if (!hist->up_since)
        hist->up_since = when;
}

/* Applies one connection outcome to the relay's record: counters first, then up or down. */
enum conn_outcome_t { CONN_FAILED, CONN_SUCCEEDED, CONN_CLOSED, CONN_DIED };
static void note_conn_outcome(const char *id, time_t when, conn_outcome_t outcome)
{
    or_history_t *hist = get_or_history(id);
    if (!hist)
        return;
    // An orderly close only stops the uptime, while a connection that died also starts a downtime.
    // Only attempts touch the ok and fail counters, so closing a connection does not alter the
    // ratio of good connections.
    switch (outcome) {
    case CONN_FAILED:
        ++hist->n_conn_fail;
        mark_or_down(hist, when, 1);
        break;
    case CONN_SUCCEEDED:
        ++hist->n_conn_ok;
        mark_or_up(hist, when);
        break;
    case CONN_CLOSED:
        mark_or_down(hist, when, 0);
        break;
    case CONN_DIED:
        mark_or_down(hist, when, 1);
        break;
    }
    // Takes the caller's time rather than the clock. On a relay that is not an authority, this is
    // the value that decides when rep_history_clean drops the record.
    hist->changed = when;
}

void rep_hist_note_connect_failed(const char *id, time_t when)
{
    note_conn_outcome(id, when, CONN_FAILED);
}
void rep_hist_note_connect_succeeded(const char *id, time_t when)
{
    note_conn_outcome(id, when, CONN_SUCCEEDED);
}
void rep_hist_note_disconnect(const char *id, time_t when)
{
    note_conn_outcome(id, when, CONN_CLOSED);
}
void rep_hist_note_connection_died(const char *id, time_t when)
{
    note_conn_outcome(id, when, CONN_DIED);
}

void rep_hist_note_extend_succeeded(const char *from_id, const char *to_id)
{
    link_history_t *hist = get_link_history(from_id, to_id);
    if (!hist)
        return;
    ++hist->n_extend_ok;
    // Only the link record is touched here; the changed time of the relay record that holds it
    // stays as it was.
    hist->changed = rep_hist_now();
}

void rep_hist_note_extend_failed(const char *from_id, const char *to_id)
{
    link_history_t *hist = get_link_history(from_id, to_id);
    if (!hist)
        return;
    ++hist->n_extend_fail;
    hist->changed = rep_hist_now();
}

/* ---- Stability ---- */

/* How long a relay whose address changed while Running counts as having been down: the mean of
 * the consensus's fresh and valid periods. */
static long address_change_penalty(void)
{
    const networkstatus_t *ns = history_latest_consensus();
    // With a consensus that is fresh for 3600 seconds and valid for 10800, the penalty is (3600 +
    // 10800) / 2 = 7200 seconds.
    if (ns)
        return (long)(((ns->fresh_until - ns->valid_after) + (ns->valid_until - ns->valid_after)) /
                      2);
    return get_options()->TestingMoxNetwork ? 240 : 3600;
}

/* Logs how a relay that was found reachable continues: back from downtime, or still up. */
static void note_reachable_continuing(const or_history_t *hist, const char *hex, int was_in_run)
{
    char tbuf[ISO_TIME_LEN + 1];
    if (was_in_run) {
        format_local_iso_time(tbuf, hist->start_of_run);
        log_debug(LD_HIST, "Router %s is still Running; it has been Running since %s", hex, tbuf);
    } else {
        log_info(LD_HIST, "Router %s is now Running; it was previously untracked", hex);
    }
}

// Opens a run if none is open and settles what came before: a downtime is closed, and a changed
// address or port is booked as a short outage. A repeated call with the same address changes
// nothing in the totals.
void rep_hist_note_router_reachable(const char *id, const mox_addr_t *at_addr, uint16_t at_port,
                                    time_t when)
{
    // Address and port come together or not at all; the nested call further down relies on being
    // allowed to pass neither.
    mox_assert((!at_addr && !at_port) || (at_addr && at_port));
    or_history_t *hist = get_or_history(id);
    if (!hist)
        return;
    // A change needs an earlier address to compare with, so neither a first sighting nor a call
    // without an address counts as one.
    const int addr_changed = at_addr && mox_addr_family(&hist->last_reached_addr) != AF_UNSPEC &&
                             mox_addr_compare(at_addr, &hist->last_reached_addr, CMP_EXACT) != 0;
    const int port_changed =
        at_port && hist->last_reached_port && at_port != hist->last_reached_port;
    if (!started_tracking_stability)
        started_tracking_stability = rep_hist_now();
    const int was_in_run = hist->start_of_run != 0;
    if (!was_in_run)
        hist->start_of_run = when;

    char hex[HEX_DIGEST_LEN + 1];
    hex_identity(hex, id);
    if (hist->start_of_downtime) {
        char tbuf[ISO_TIME_LEN + 1];
        format_local_iso_time(tbuf, hist->start_of_downtime);
        log_info(LD_HIST, "Router %s is now Running; it had been down since %s.", hex, tbuf);
        // Both times can be set after loading the file, where the run and the downtime are read
        // from separate lines.
        if (was_in_run)
            log_info(LD_HIST, "  (Paradoxically, it was already Running too.)");
        // Downtime enters only the total and not weighted_uptime, and that is what lowers the
        // fractional uptime.
        hist->total_weighted_time += when - hist->start_of_downtime;
        hist->start_of_downtime = 0;
    } else if (addr_changed || port_changed) {
        const long penalty = address_change_penalty();
        log_info(LD_HIST,
                 "Router %s still seems Running, but its address appears to have changed since "
                 "the last time it was reachable.  I'm going to treat it as having been down for "
                 "%d seconds",
                 hex, (int)penalty);
        // Ends the run in the past and restarts it at when. For a run begun at 10000, when 20000
        // and a penalty of 3600, this call closes the run at 16400 with 6400 seconds up; the next
        // call adds 3600 seconds of downtime, giving 6400 up out of 10000 observed.
        rep_hist_note_router_unreachable(id, when - penalty);
        // Without an address no change can be found, so the nesting stops after one level. It
        // takes the downtime branch, because the call before has just set start_of_downtime.
        rep_hist_note_router_reachable(id, nullptr, 0, when);
    } else {
        note_reachable_continuing(hist, hex, was_in_run);
    }
    // Stored last, since the comparison above needs the previous address.
    if (at_addr)
        mox_addr_copy(&hist->last_reached_addr, at_addr);
    if (at_port)
        hist->last_reached_port = at_port;
}

/* Subtracts amount from *v without going below 0. */
static void reduce_to_zero(unsigned long *v, unsigned long amount)
{
    *v = amount > *v ? 0 : *v - amount;
}

// Closes the current run and adds its length to the totals, then starts a downtime. When no run is
// open, an existing downtime keeps its start, so repeated notes do not shorten it.
void rep_hist_note_router_unreachable(const char *id, time_t when)
{
    or_history_t *hist = get_or_history(id);
    if (!hist)
        return;
    if (!started_tracking_stability)
        started_tracking_stability = rep_hist_now();
    char hex[HEX_DIGEST_LEN + 1];
    hex_identity(hex, id);
    char tbuf[ISO_TIME_LEN + 1];
    if (hist->start_of_run) {
        const long run_length = (long)(when - hist->start_of_run);
        format_local_iso_time(tbuf, hist->start_of_run);
        // Each finished run weighs 1.0 when it ends and less after each discount, so this sum acts
        // as the number of runs that the MTBF is divided by.
        hist->total_run_weights += 1.0;
        hist->start_of_run = 0;
        // The length is also negative when the address change penalty reaches back before the
        // start of the run. A run begun 100 seconds ago with a penalty of 3600 gives -3500, so a
        // weighted_uptime of 5000 drops to 1500 while the total time stays.
        if (run_length < 0) {
            /* The clock went back: the run gives back what it cannot have had. */
            reduce_to_zero(&hist->weighted_run_length, (unsigned long)-run_length);
            reduce_to_zero(&hist->weighted_uptime, (unsigned long)-run_length);
        } else {
            hist->weighted_run_length += (unsigned long)run_length;
            hist->weighted_uptime += (unsigned long)run_length;
            hist->total_weighted_time += (unsigned long)run_length;
        }
        log_info(LD_HIST,
                 "Router %s is now non-Running: it had previously been Running since %s.  Its "
                 "total weighted uptime is %lu/%lu.",
                 hex, tbuf, hist->weighted_uptime, hist->total_weighted_time);
        if (!hist->start_of_downtime)
            hist->start_of_downtime = when;
    } else if (hist->start_of_downtime) {
        format_local_iso_time(tbuf, hist->start_of_downtime);
        log_info(LD_HIST, "Router %s is still non-Running; it has been non-Running since %s.", hex,
                 tbuf);
    } else {
        hist->start_of_downtime = when;
        log_info(LD_HIST, "Router %s is now non-Running; it was previously untracked.", hex);
    }
}

// Gives the relay the worst standing its record allows: down from when on, with no credit for past
// runs.
void rep_hist_make_router_pessimal(const char *id, time_t when)
{
    or_history_t *hist = get_or_history(id);
    if (!hist)
        return;
    // This has to come before the zeroing below, because closing an open run adds its length to
    // both values. The run weights and the total observed time are kept, so the MTBF and the
    // fractional uptime come out as 0 until a new run begins.
    rep_hist_note_router_unreachable(id, when);
    mark_or_down(hist, when, 1);
    hist->weighted_run_length = 0;
    hist->weighted_uptime = 0;
}

// Returns the time at which the next discount is due, so the caller can schedule by it. Calling
// early is harmless: before that time nothing is changed except that the first call sets the
// starting point.
time_t rep_hist_downrate_old_runs(time_t now)
{
    if (!stability_last_downrated)
        stability_last_downrated = now;
    if (stability_last_downrated + STABILITY_INTERVAL > now)
        return stability_last_downrated + STABILITY_INTERVAL;
    double alpha = 1.0;
    // Makes up for all missed intervals in one pass. If three and a half intervals have gone by,
    // alpha becomes STABILITY_ALPHA to the third power and the next discount falls due half an
    // interval from now; stepping by whole intervals keeps the schedule from drifting.
    while (stability_last_downrated + STABILITY_INTERVAL < now) {
        stability_last_downrated += STABILITY_INTERVAL;
        alpha *= STABILITY_ALPHA;
    }
    log_info(LD_HIST, "Discounting all old stability info by a factor of %f", alpha);
    if (history_map) {
        DIGESTMAP_FOREACH(history_map, id, or_history_t *, hist)
        {
            (void)id;
            // Lengths and weights shrink by the same factor, so the ratios built from them stay
            // the same apart from rounding down. What changes is that later runs count for more
            // than the old ones.
            hist->weighted_run_length = (unsigned long)(hist->weighted_run_length * alpha);
            hist->weighted_uptime = (unsigned long)(hist->weighted_uptime * alpha);
            hist->total_weighted_time = (unsigned long)(hist->total_weighted_time * alpha);
            hist->total_run_weights *= alpha;
        }
        DIGESTMAP_FOREACH_END;
    }
    return stability_last_downrated + STABILITY_INTERVAL;
}

/* The MTBF of hist at when, in seconds. */
static double get_stability(const or_history_t *hist, time_t when)
{
    long total = (long)hist->weighted_run_length;
    double total_weights = hist->total_run_weights;
    // A run still going on counts as one full run. With 7200 seconds over a weight of 2.0 and a
    // current run of 3600 seconds, the result is 10800 / 3.0 = 3600.
    if (hist->start_of_run) {
        total += (long)(when - hist->start_of_run);
        total_weights += 1.0;
    }
    // With next to no run weight there is nothing to average, and dividing by it would give a
    // meaninglessly large figure.
    if (total_weights < STABILITY_EPSILON)
        return 0.0;
    return total / total_weights;
}

/* The share of the observed time that hist was Running, up to when. */
static double get_weighted_fractional_uptime(const or_history_t *hist, time_t when)
{
    long up = (long)hist->weighted_uptime;
    long total = (long)hist->total_weighted_time;
    // An open run adds to both sides of the fraction, an open downtime only to the total. With 600
    // up out of 1000 and a downtime of 200 seconds so far, the share is 600 / 1200 = 0.5.
    if (hist->start_of_run) {
        const long run = (long)(when - hist->start_of_run);
        up += run;
        total += run;
    } else if (hist->start_of_downtime) {
        total += (long)(when - hist->start_of_downtime);
    }
    if (!total)
        return 0.0;
    return (double)up / (double)total;
}

/* The record of id when one exists; never makes one. */
static const or_history_t *find_or_history(const char *id)
{
    if (!history_map || !id)
        return nullptr;
    return digestmap_get_as<or_history_t>(history_map, id);
}

// Covers the current run only, without earlier runs or discounting. It is 0 for an unknown relay,
// for one that is not running, and when the time asked for lies before the start of the run.
long rep_hist_get_uptime(const char *id, time_t when)
{
    const or_history_t *hist = find_or_history(id);
    if (!hist || !hist->start_of_run || when < hist->start_of_run)
        return 0;
    return (long)(when - hist->start_of_run);
}

double rep_hist_get_stability(const char *id, time_t when)
{
    const or_history_t *hist = find_or_history(id);
    return hist ? get_stability(hist, when) : 0.0;
}

double rep_hist_get_weighted_fractional_uptime(const char *id, time_t when)
{
    const or_history_t *hist = find_or_history(id);
    return hist ? get_weighted_fractional_uptime(hist, when) : 0.0;
}

// This is the divisor of the fractional uptime, open stretch included, and so tells how much
// observation stands behind that figure.
long rep_hist_get_weighted_time_known(const char *id, time_t when)
{
    const or_history_t *hist = find_or_history(id);
    if (!hist)
        return 0;
    long total = (long)hist->total_weighted_time;
    if (hist->start_of_run)
        total += (long)(when - hist->start_of_run);
    else if (hist->start_of_downtime)
        total += (long)(when - hist->start_of_downtime);
    return total;
}

int rep_hist_have_measured_enough_stability(void)
{
    return started_tracking_stability < rep_hist_now() - STABILITY_MEASURED_ENOUGH;
}

/* ---- Cleaning and the statistics dump ---- */

void rep_history_clean(time_t before)
{
    if (!history_map)
        return;
    const int authority = authdir_mode(get_options());
    DIGESTMAP_FOREACH_MODIFY(history_map, id, or_history_t *, hist)
    {
        (void)id;
        // An authority keeps a record until discounting has worn its run weights down to almost
        // nothing and no run is open, however long ago the last connection was. Other relays go by
        // the time of the last connection outcome.
        const bool remove = authority
                                ? hist->total_run_weights < STABILITY_EPSILON && !hist->start_of_run
                                : hist->changed < before;
        if (remove) {
            // The free callback releases the links along with the record, so the loop over the
            // links below must be skipped for it.
            free_or_history(hist);
            MAP_DEL_CURRENT(id);
            continue;
        }
        DIGESTMAP_FOREACH_MODIFY(hist->link_history_map, to_id, link_history_t *, lhist)
        {
            if (lhist->changed < before) {
                free_link_history_(lhist);
                MAP_DEL_CURRENT(to_id);
            }
        }
        DIGESTMAP_FOREACH_END;
    }
    DIGESTMAP_FOREACH_END;
}

/* Brings the connected and disconnected times of hist up to now. */
static void update_or_history(or_history_t *hist, time_t now)
{
    // Adds the stretch so far to the total and restarts it at now. State does not change, and a
    // second call does not count the same seconds again.
    if (hist->up_since) {
        mox_assert(!hist->down_since);
        hist->uptime += now - hist->up_since;
        hist->up_since = now;
    } else if (hist->down_since) {
        hist->downtime += now - hist->down_since;
        hist->down_since = now;
    }
}

/* The nickname the node list knows for id, or "(unknown)". */
static const char *nickname_or_unknown(const char *id)
{
    const char *name = history_node_nickname_by_id(id);
    return name ? name : "(unknown)";
}

/* Logs the extension attempts from one relay, cut at the line limit. */
static void dump_link_history(int severity, const or_history_t *hist)
{
    if (digestmap_isempty(hist->link_history_map))
        return;
    static constexpr size_t MAX_EXTEND_LINE = 2048;
    std::string line = "    Extend attempts: ";
    DIGESTMAP_FOREACH(hist->link_history_map, to_id, link_history_t *, lhist)
    {
        char hex[HEX_DIGEST_LEN + 1];
        hex_identity(hex, to_id);
        char part[256];
        mox_snprintf(part, sizeof(part), "%s [%s](%ld/%ld); ", nickname_or_unknown(to_id), hex,
                     (long)lhist->n_extend_ok, (long)(lhist->n_extend_ok + lhist->n_extend_fail));
        line += part;
        // Further links are dropped once the limit is reached; the text gathered up to there is
        // still logged.
        if (line.size() >= MAX_EXTEND_LINE) {
            line.resize(MAX_EXTEND_LINE - 1);
            break;
        }
    }
    DIGESTMAP_FOREACH_END;
    mox_log(severity, LD_HIST, "%s", line.c_str());
}

void rep_hist_dump_stats(time_t now, int severity)
{
    // Expired records go first so that they are not printed, which means that asking for a dump
    // also alters the history.
    rep_history_clean(now - get_options()->RephistTrackTime);
    mox_log(severity, LD_HIST, "--------------- Dumping history information:");
    if (!history_map)
        return;
    DIGESTMAP_FOREACH(history_map, id, or_history_t *, hist)
    {
        update_or_history(hist, now);
        char hex[HEX_DIGEST_LEN + 1];
        hex_identity(hex, id);
        const unsigned long stability = (unsigned long)get_stability(hist, now);
        // With no time observed in either state the share is shown as 100 percent instead of
        // dividing by zero.
        const double upt = (hist->uptime + hist->downtime)
                               ? (double)hist->uptime / (hist->uptime + hist->downtime) * 100
                               : 100.0;
        // The MTBF is printed as hours, minutes and seconds: 3725 seconds becomes 1:02:05.
        mox_log(severity, LD_HIST,
                "OR %s [%s]: %ld/%ld good connections; uptime %ld/%ld sec (%.2f%%); wmtbf "
                "%lu:%02lu:%02lu",
                nickname_or_unknown(id), hex, (long)hist->n_conn_ok,
                (long)(hist->n_conn_ok + hist->n_conn_fail), (long)hist->uptime,
                (long)(hist->uptime + hist->downtime), upt, stability / 3600,
                (stability / 60) % 60, stability % 60);
        dump_link_history(severity, hist);
    }
    DIGESTMAP_FOREACH_END;
}

/* ---- The router-stability file ---- */

static char *stability_file_name(void)
{
    return options_get_datadir_fname(get_options(), "router-stability");
}

/* Appends a line "keyword time" to out. */
static void append_time_line(std::string &out, const char *keyword, time_t t)
{
    char tbuf[ISO_TIME_LEN + 1];
    format_iso_time(tbuf, t);
    out += keyword;
    out += tbuf;
    out += '\n';
}

/* Appends " S=" and the time when t is set. */
static void append_start(std::string &out, time_t t)
{
    if (!t)
        return;
    char tbuf[ISO_TIME_LEN + 1];
    format_iso_time(tbuf, t);
    out += " S=";
    out += tbuf;
}

// Writes a header, then three lines per relay: "R " with the identity, "+MTBF" and "+WFU". The
// keywords and their order of fields must match parse_mtbf_header and scan_format2_entry. The
// caller frees the returned string with mox_free.
char *rep_hist_format_mtbf_data(time_t now)
{
    std::string out = "format 2\n";
    append_time_line(out, "stored-at ", now);
    if (started_tracking_stability)
        append_time_line(out, "tracked-since ", started_tracking_stability);
    if (stability_last_downrated)
        append_time_line(out, "last-downrated ", stability_last_downrated);
    out += "data\n";
    if (history_map) {
        DIGESTMAP_FOREACH(history_map, id, or_history_t *, hist)
        {
            char hex[HEX_DIGEST_LEN + 1];
            hex_identity(hex, id);
            char buf[128];
            out += "R ";
            out += hex;
            mox_snprintf(buf, sizeof(buf), "\n+MTBF %lu %.5f", hist->weighted_run_length,
                         hist->total_run_weights);
            out += buf;
            append_start(out, hist->start_of_run);
            mox_snprintf(buf, sizeof(buf), "\n+WFU %lu %lu", hist->weighted_uptime,
                         hist->total_weighted_time);
            out += buf;
            // The downtime uses the same " S=" mark as the run; only the line it stands on tells
            // the two apart when the file is read.
            append_start(out, hist->start_of_downtime);
            out += '\n';
        }
        DIGESTMAP_FOREACH_END;
    }
    // The closing dot lets parse_mtbf_data tell a complete file from one that was cut short.
    out += ".\n";
    return mox_strdup(out.c_str());
}

// Returns 0, or -1 when the file cannot be written. With missing_means_down set, relays that count
// as running but are no longer known are first marked down, in memory as well as in the file.
int rep_hist_record_mtbf_data(time_t now, int missing_means_down)
{
    if (missing_means_down && history_map) {
        DIGESTMAP_FOREACH(history_map, id, or_history_t *, hist)
        {
            if (hist->start_of_run && !history_router_is_known(id)) {
                char hex[HEX_DIGEST_LEN + 1];
                hex_identity(hex, id);
                log_info(LD_HIST,
                         "Relay '%s' is listed as up in rephist, but it's not in our routerlist. "
                         "Correcting.",
                         hex);
                // The record exists already, so this call adds nothing to the map while it is
                // being walked.
                rep_hist_note_router_unreachable(id, now);
            }
        }
        DIGESTMAP_FOREACH_END;
    }
    char *text = rep_hist_format_mtbf_data(now);
    char *fname = stability_file_name();
    const int r = write_str_to_file(fname, text, 0);
    mox_free(fname);
    mox_free(text);
    return r < 0 ? -1 : 0;
}

/* Reads a stored time; a year before 1970 (as "0000") means no time and is no error. 0 or
 * -1. */
static int parse_possibly_bad_iso_time(const char *s, time_t *t)
{
    *t = 0;
    if (strlen(s) >= 4) {
        int ok = 0;
        char year[5];
        memcpy(year, s, 4);
        year[4] = '\0';
        const long y = mox_parse_long(year, 10, 0, 9999, &ok, nullptr);
        // For "0000-00-00 00:00:00" the year reads as 0, so *t stays 0 and the entry simply has no
        // start time.
        if (ok && y < 1970)
            return 0;
    }
    return parse_iso_time(s, t);
}

/* A time read from the file, moved forward by the time the process was stopped and kept within
 * the tracked stretch; 0 stays 0. */
static time_t correct_time(time_t t, time_t now, time_t stored_at, time_t started_measuring)
{
    if (!t)
        return 0;
    // A time more than a year before tracking began is dropped as unusable; one that is less than
    // a year early is raised to the start of tracking by the next test.
    if (t < started_measuring - 365 * 24 * 60 * 60)
        return 0;
    if (t < started_measuring)
        return started_measuring;
    // A start after the moment of writing cannot be right, and it would make the stretch below
    // negative.
    if (t > stored_at)
        return 0;
    // Keeps the length the stretch had when the file was written, so stopped time counts neither
    // as up nor as down. With stored_at 1000, t 900 and now 5000 the result is 4900, still 100
    // seconds ago, unless tracking began later than that.
    return std::max(now - (stored_at - t), started_measuring);
}

/* The index of the first line from i on that starts with prefix, before the next "R " line;
 * -1 when none. */
static int find_next_with(const smartlist_t *lines, int i, const char *prefix)
{
    for (; i < smartlist_len(lines); ++i) {
        const char *line = static_cast<const char *>(smartlist_get(lines, i));
        if (!strcmpstart(line, prefix))
            return i;
        // Stops at the next relay, so an entry that lacks a line cannot pick up the one belonging
        // to its successor.
        if (!strcmpstart(line, "R "))
            return -1;
    }
    return -1;
}

/* Parses the header lines up to "data"; returns the index of the first data line. */
static int parse_mtbf_header(const smartlist_t *lines, time_t *last_downrated, time_t *stored_at,
                             time_t *tracked_since)
{
    int i = 1;
    for (; i < smartlist_len(lines); ++i) {
        const char *line = static_cast<const char *>(smartlist_get(lines, i));
        if (!strcmp(line, "data")) {
            ++i;
            break;
        }
        if (!strcmpstart(line, "last-downrated ")) {
            if (parse_iso_time(line + strlen("last-downrated "), last_downrated) < 0)
                log_warn(LD_HIST, "Couldn't parse downrate time in mtbf history file.");
        } else if (!strcmpstart(line, "stored-at ")) {
            if (parse_iso_time(line + strlen("stored-at "), stored_at) < 0)
                log_warn(LD_HIST, "Couldn't parse stored time in mtbf history file.");
        } else if (!strcmpstart(line, "tracked-since ")) {
            if (parse_iso_time(line + strlen("tracked-since "), tracked_since) < 0)
                log_warn(LD_HIST, "Couldn't parse started-tracking time in mtbf history file.");
        }
    }
    return i;
}

/* One entry as read from the file, before its times are corrected. */
struct mtbf_entry_t {
    // Room for the digits and the terminator; the width of 40 in scan_format1_line must stay below
    // this size.
    char hex[HEX_DIGEST_LEN + 1];
    unsigned long wrl;
    double trw;
    time_t start_of_run;
    int have_mtbf;
    unsigned long wu, wt;
    time_t start_of_downtime;
};

/* Reads the optional "S=" date and time into *t; 0 or -1 (logged). */
static void read_entry_time(int have, char *date, const char *time_part, time_t *t)
{
    *t = 0;
    if (!have)
        return;
    // sscanf stops at blanks and so delivers date and time as two words; they are joined again
    // into the form the parser takes.
    std::string joined = std::string(date) + " " + time_part;
    if (parse_possibly_bad_iso_time(joined.c_str(), t) < 0)
        log_warn(LD_HIST, "Couldn't parse time %s", escaped(joined.c_str()));
}

/* A file may be corrupted: a run length or uptime must be a count of seconds that stays positive
 * as a time, run weights finite and not negative (so is the MTBF), and an uptime no longer than
 * the time observed (a WFU within [0, 1]). Refused values are warned about with their line. */
static bool mtbf_values_in_range(const char *line, unsigned long wrl, double trw)
{
    // The getters cast these values to long, so anything above LONG_MAX would turn negative there.
    // That also catches a "-5" read with %lu, which wraps to a huge number. The finite test is
    // needed because %lf accepts "nan" and "inf".
    if (wrl <= (unsigned long)LONG_MAX && std::isfinite(trw) && trw >= 0.0)
        return true;
    log_warn(LD_HIST, "Value out of range in line %s; ignoring it.", escaped(line));
    return false;
}

static bool wfu_values_in_range(const char *line, unsigned long wu, unsigned long wt)
{
    // Since wu may not exceed wt, the one bound on wt covers both values.
    if (wt <= (unsigned long)LONG_MAX && wu <= wt)
        return true;
    log_warn(LD_HIST, "Value out of range in line %s; ignoring it.", escaped(line));
    return false;
}

/* Reads a format-1 data line into e. 0, or -1 when the line is skipped. */
static int scan_format1_line(const char *line, mtbf_entry_t *e)
{
    char date[11] = "", tpart[9] = "";
    long wrl = 0;
    const int n = sscanf(line, "%40s %ld %lf S=%10s %8s", e->hex, &wrl, &e->trw, date, tpart);
    // Three fields mean no start time and five mean a complete one; four would be a date without
    // its time of day.
    if (n != 3 && n != 5) {
        log_warn(LD_HIST, "Couldn't scan line %s", escaped(line));
        return -1;
    }
    e->wrl = wrl < 0 ? 0 : (unsigned long)wrl;
    if (!mtbf_values_in_range(line, e->wrl, e->trw))
        return -1;
    e->have_mtbf = 1;
    read_entry_time(n == 5, date, tpart, &e->start_of_run);
    return 0;
}

/* Reads the "+MTBF " and "+WFU " lines that follow the "R " line at *i into e and moves *i to
 * the last line used. */
static void scan_format2_entry(const smartlist_t *lines, int *i, mtbf_entry_t *e)
{
    // Both searches begin right after the "R " line, so the two lines may come in either order.
    // One that is missing leaves its values at zero without a warning.
    const char *rline = static_cast<const char *>(smartlist_get(lines, *i));
    strlcpy(e->hex, rline + 2, sizeof(e->hex));
    const int mtbf_idx = find_next_with(lines, *i + 1, "+MTBF ");
    const int wfu_idx = find_next_with(lines, *i + 1, "+WFU ");
    if (mtbf_idx >= 0) {
        const char *line = static_cast<const char *>(smartlist_get(lines, mtbf_idx));
        char date[11] = "", tpart[9] = "";
        const int n = sscanf(line, "+MTBF %lu %lf S=%10s %8s", &e->wrl, &e->trw, date, tpart);
        if (n != 2 && n != 4) {
            log_warn(LD_HIST, "Couldn't scan +MTBF line %s", escaped(line));
        } else if (!mtbf_values_in_range(line, e->wrl, e->trw)) {
            e->wrl = 0;
            e->trw = 0.0;
        } else {
            e->have_mtbf = 1;
            read_entry_time(n == 4, date, tpart, &e->start_of_run);
        }
    }
    if (wfu_idx >= 0) {
        const char *line = static_cast<const char *>(smartlist_get(lines, wfu_idx));
        char date[11] = "", tpart[9] = "";
        const int n = sscanf(line, "+WFU %lu %lu S=%10s %8s", &e->wu, &e->wt, date, tpart);
        if (n != 2 && n != 4) {
            // sscanf may have filled one of the two before failing. store_mtbf_entry copies them
            // without a flag like have_mtbf, so they have to be cleared here.
            e->wu = e->wt = 0;
            log_warn(LD_HIST, "Couldn't scan +WFU line %s", escaped(line));
        } else if (!wfu_values_in_range(line, e->wu, e->wt)) {
            e->wu = e->wt = 0;
        } else {
            read_entry_time(n == 4, date, tpart, &e->start_of_downtime);
        }
    }
    *i = std::max(*i, std::max(mtbf_idx, wfu_idx));
}

/* The times of the file that every entry is corrected by. */
struct mtbf_times_t {
    time_t now, stored_at, tracked_since;
    // Begins at now and is only ever lowered, by store_mtbf_entry; it stands in for tracked_since
    // when the file has no usable one.
    time_t latest_possible_start;
};

/* Stores one entry into its record. */
static void store_mtbf_entry(const mtbf_entry_t &e, mtbf_times_t *times)
{
    char digest[DIGEST_LEN];
    if (strlen(e.hex) != HEX_DIGEST_LEN ||
        base16_decode(digest, DIGEST_LEN, e.hex, HEX_DIGEST_LEN) < 0) {
        log_warn(LD_HIST, "Couldn't hex string %s", escaped(e.hex));
        return;
    }
    // A record that exists already is overwritten, so if an identity appears twice in the file the
    // later entry wins. Before rep_hist_init there is no map and the entry is dropped.
    or_history_t *hist = get_or_history(digest);
    if (!hist)
        return;
    // Without a usable MTBF line the run fields keep what the record had. For an open run
    // corrected to start at 5000 with 1200 seconds of earlier runs, tracking must have begun by
    // 3800, and the bound is lowered to that.
    if (e.have_mtbf) {
        hist->start_of_run =
            correct_time(e.start_of_run, times->now, times->stored_at, times->tracked_since);
        hist->total_run_weights = e.trw;
        hist->weighted_run_length = e.wrl;
        /* Only a run that is going on says when tracking must have begun at the latest. */
        if (hist->start_of_run &&
            hist->start_of_run - (time_t)e.wrl < times->latest_possible_start)
            times->latest_possible_start = hist->start_of_run - (time_t)e.wrl;
    }
    hist->start_of_downtime =
        correct_time(e.start_of_downtime, times->now, times->stored_at, times->tracked_since);
    hist->weighted_uptime = e.wu;
    hist->total_weighted_time = e.wt;
}

/* Reads the data lines from index i on. */
static void parse_mtbf_data(const smartlist_t *lines, int i, int format, mtbf_times_t *times)
{
    for (; i < smartlist_len(lines); ++i) {
        const char *line = static_cast<const char *>(smartlist_get(lines, i));
        if (!strcmp(line, ".")) {
            return;
        }
        mtbf_entry_t e{};
        if (format == 1) {
            if (scan_format1_line(line, &e) < 0)
                continue;
        } else {
            // "R " and 40 digits make 42 characters, so a shorter line cannot hold an identity.
            // Stray "+" lines without a relay line are skipped here too.
            if (strcmpstart(line, "R ") || strlen(line) <= 41)
                continue;
            scan_format2_entry(lines, &i, &e);
        }
        store_mtbf_entry(e, times);
    }
    // Reached only when the closing dot was not found; the entries stored up to that point are
    // kept.
    log_warn(LD_HIST, "Truncated MTBF file.");
}

// Returns 0 when the file was taken in, and -1 when it is missing, has an unknown format or lacks
// the time it was stored. The two tracking times are replaced only on success.
int rep_hist_load_mtbf_data(time_t now)
{
    char *fname = stability_file_name();
    char *d = read_file_to_str(fname, RFTS_IGNORE_MISSING, nullptr);
    mox_free(fname);
    if (!d)
        return -1;
    smartlist_t *lines = smartlist_new();
    smartlist_split_string(lines, d, "\n", SPLIT_SKIP_EMPTY, 0);
    mox_free(d);

    int r = -1;
    int format = -1;
    if (smartlist_len(lines) >= 5) {
        const char *first = static_cast<const char *>(smartlist_get(lines, 0));
        if (!strcmp(first, "format 1"))
            format = 1;
        else if (!strcmp(first, "format 2"))
            format = 2;
    }
    if (format < 0) {
        log_warn(LD_HIST, "Unrecognized format in mtbf history file. Skipping.");
    } else {
        time_t last_downrated = 0, stored_at = 0, tracked_since = 0;
        const int data_start = parse_mtbf_header(lines, &last_downrated, &stored_at, &tracked_since);
        // A discount time in the future would hold off rep_hist_downrate_old_runs until the clock
        // caught up with it.
        last_downrated = std::min(last_downrated, now);
        tracked_since = std::min(tracked_since, now);
        // Without this time correct_time cannot work out how long the process was stopped, so no
        // entry is read at all.
        if (!stored_at) {
            log_warn(LD_HIST, "No stored time recorded.");
        } else {
            mtbf_times_t times{now, stored_at, tracked_since, now};
            parse_mtbf_data(lines, data_start, format, &times);
            // A start within a year of 1970 means that none was recorded; the earliest start
            // implied by the open runs is used, or now when there are none.
            if (tracked_since < 365 * 24 * 60 * 60)
                tracked_since = times.latest_possible_start;
            started_tracking_stability = tracked_since;
            stability_last_downrated = last_downrated;
            r = 0;
        }
    }
    // The lines are separate allocations and are freed on the refused paths as well.
    SMARTLIST_FOREACH(lines, char *, cp, mox_free(cp));
    smartlist_free(lines);
    return r;
}

/* ---- Counters ---- */

void rep_hist_note_circuit_handshake_assigned(uint16_t type)
{
    // The type indexes the array directly, so values beyond it are ignored, without a log line.
    if (type <= MAX_ONION_HANDSHAKE_TYPE)
        ++onion_handshakes_assigned[type];
}

void rep_hist_note_circuit_handshake_requested(uint16_t type)
{
    if (type <= MAX_ONION_HANDSHAKE_TYPE)
        ++onion_handshakes_requested[type];
}

void rep_hist_log_circuit_handshake_stats(time_t now)
{
    (void)now;
    log_notice(LD_HEARTBEAT, "Circuit handshake stats since last time: %d/%d TAP, %d/%d NMox.",
               (int)onion_handshakes_assigned[ONION_HANDSHAKE_TYPE_TAP],
               (int)onion_handshakes_requested[ONION_HANDSHAKE_TYPE_TAP],
               (int)onion_handshakes_assigned[ONION_HANDSHAKE_TYPE_NMOX],
               (int)onion_handshakes_requested[ONION_HANDSHAKE_TYPE_NMOX]);
    // Both arrays are cleared after logging, so each line covers only the handshakes since the one
    // before.
    for (auto &n : onion_handshakes_assigned)
        n = 0;
    for (auto &n : onion_handshakes_requested)
        n = 0;
}

/* Negotiated link protocols 0 to 4, by whether this side started the connection. */
static uint64_t link_proto_count[MAX_LINK_PROTO_TO_LOG + 1][2];

void rep_hist_note_negotiated_link_proto(unsigned link_proto, int started_here)
{
    // Becomes an array index, so any nonzero value, such as 4, has to be turned into 1.
    started_here = !!started_here;
    if (link_proto > MAX_LINK_PROTO_TO_LOG) {
        log_warn(LD_BUG, "Can't log link protocol %u", link_proto);
        return;
    }
    ++link_proto_count[link_proto][started_here];
}

// These counts are not cleared after logging and so cover the whole run of the process. Protocol 0
// is counted but does not appear in the line.
void rep_hist_log_link_protocol_counts(void)
{
    log_notice(
        LD_HEARTBEAT,
        "Since startup, we have initiated %llu v1 connections, %llu v2 connections, "
        "%llu v3 connections, and %llu v4 connections; and received %llu v1 connections, "
        "%llu v2 connections, %llu v3 connections, and %llu v4 connections.",
        (unsigned long long)link_proto_count[1][1], (unsigned long long)link_proto_count[2][1],
        (unsigned long long)link_proto_count[3][1], (unsigned long long)link_proto_count[4][1],
        (unsigned long long)link_proto_count[1][0], (unsigned long long)link_proto_count[2][0],
        (unsigned long long)link_proto_count[3][0], (unsigned long long)link_proto_count[4][0]);
}

uint64_t rep_hist_get_link_proto_count(unsigned link_proto, int started_here)
{
    return link_proto <= MAX_LINK_PROTO_TO_LOG ? link_proto_count[link_proto][!!started_here] : 0;
}


/* Worker threads count the relay side of the circuit handshakes. */
static std::atomic<unsigned long> pk_op_counts[N_PK_OPS];

void note_crypto_pk_op(pk_op_t operation)
{
    // Checked as an int, so that values below 0 and values past the end are both caught before
    // indexing.
    const int op = (int)operation;
    if (op < 0 || op >= N_PK_OPS) {
        log_warn(LD_BUG, "Unknown pk operation %d", op);
        return;
    }
    // Relaxed order is enough, since each counter stands alone and no other data is published
    // through it.
    pk_op_counts[op].fetch_add(1, std::memory_order_relaxed);
}

// The operation is used as an index as it stands, so it must be one of the values below N_PK_OPS.
uint64_t rep_hist_get_pk_op_count(pk_op_t operation)
{
    return pk_op_counts[(int)operation].load(std::memory_order_relaxed);
}

void dump_pk_ops(int severity)
{
    // Each counter is read on its own while workers may still be counting, so the line is not one
    // consistent snapshot. The order of the calls below must follow the order of the text.
    auto n = [](pk_op_t op) { return pk_op_counts[(int)op].load(std::memory_order_relaxed); };
    mox_log(severity, LD_HIST,
            "PK operations: %lu directory objects signed, %lu directory objects verified, %lu "
            "routerdescs signed, %lu routerdescs verified, %lu onionskins encrypted, %lu "
            "onionskins decrypted, %lu client-side TLS handshakes, %lu server-side TLS "
            "handshakes, %lu rendezvous client operations, %lu rendezvous middle operations, "
            "%lu rendezvous server operations.",
            n(SIGN_DIR), n(VERIFY_DIR), n(SIGN_RTR), n(VERIFY_RTR), n(ENC_ONIONSKIN),
            n(DEC_ONIONSKIN), n(TLS_HANDSHAKE_C), n(TLS_HANDSHAKE_S), n(REND_CLIENT), n(REND_MID),
            n(REND_SERVER));
}
