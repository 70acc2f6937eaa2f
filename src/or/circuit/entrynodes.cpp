/*
 * Keeps the ordered list of relays that serve as first hops for circuits and directory requests,
 * and picks one from it on demand. The identity digest ties a list entry to the node list, so an
 * entry can outlast the node it names, and usability is worked out anew at each choice. Connection
 * results and periodic re-evaluation change an entry's marks or remove it, while a choice that
 * finds too few usable entries adds more. List order is priority, so removals keep it. Changes set
 * a dirty flag that the state-file writer consumes, and the parser rebuilds the list from the same
 * lines at load time.
 */
#define ENTRYNODES_PRIVATE
#include "or/circuit/entrynodes.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/bridges.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitstats.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/statefile.h"
#include "or/config/nickname.h"
#include "or/control/control_events.h"
#include "or/control/control_connection_st.h"
#include "or/link/connection_or_map.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/node_select.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/versions.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

// Owns its entries. Null until something is first stored or guard_list() runs, which is why
// functions that merely read it test for null while the others go through guard_list().
static smartlist_t *entry_guards = nullptr;
// Set when the list differs from what the state file holds. entry_guards_update_state() clears it
// after writing the lines, and install_parsed_guards() clears it after loading them.
static int entry_guards_dirty = 0;
// A request to rebuild the list around EntryNodes. It is honoured at the next choice of a first
// hop, not at the moment the option is seen.
static int should_add_entry_nodes = 0;

// Creates the list on first use, so callers can iterate or append without a null check.
static smartlist_t *guard_list(void)
{
    if (!entry_guards)
        entry_guards = smartlist_new();
    return entry_guards;
}

// Releases the entry and its version string but does not touch the list. A caller must take the
// pointer out of the list itself, or drop the whole list.
static void entry_guard_free(entry_guard_t *e)
{
    if (!e)
        return;
    mox_free(e->chosen_by_version);
    mox_free_(e);
}

const smartlist_t *get_entry_guards(void)
{
    return guard_list();
}

int entry_guards_are_dirty(void)
{
    return entry_guards_dirty;
}

// Linear search by identity, returning a borrowed pointer that dies when the entry is removed.
// Null means the relay is not a guard or no list exists yet.
entry_guard_t *entry_guard_get_by_id_digest(const char *digest)
{
    if (!entry_guards)
        return nullptr;
    for (entry_guard_t *e : smartlist_items<entry_guard_t>(entry_guards)) {
        if (mox_memeq(e->identity, digest, DIGEST_LEN))
            return e;
    }
    return nullptr;
}

// A constrained list comes from the configuration, so the choosing code does not top it up with
// relays of its own. It then accepts a single live guard and weights the choice by bandwidth.
int entry_list_is_constrained(const or_options_t *options)
{
    return options->EntryNodes != nullptr || options->UseBridges;
}

// The first nonzero value wins. For directories that is the directory option, then the network
// parameter NumDirectoryGuards, whose default 0 means fall through to the general count. The
// general count is the NumEntryGuards option, then the network parameter, which is 3 by default
// and kept within 1 to 10, so the result is at least 1 when the options are unset.
int decide_num_guards(const or_options_t *options, int for_directory)
{
    if (for_directory) {
        if (options->NumDirectoryGuards != 0)
            return options->NumDirectoryGuards;
        const int answer = networkstatus_get_param(nullptr, "NumDirectoryGuards", 0, 0, 10);
        if (answer)
            return answer;
    }
    if (options->NumEntryGuards)
        return options->NumEntryGuards;
    return networkstatus_get_param(nullptr, "NumEntryGuards", 3, 1, 10);
}

/* ---- Usability ---- */

/* How long to wait between tries, by how long a guard has been down. */
struct retry_row_t {
    // Upper bound, inclusive, of the time since the guard was marked unreachable, not since the
    // last try.
    time_t down_for_at_most;
    // Seconds that must pass after the last attempt before another one is allowed.
    time_t interval;
};
// Rows must stay sorted by rising down time, because the first one that fits is used. They read:
// hourly during the first 6 hours, every 4 hours up to 3 days, every 18 hours up to 7 days, then
// every 36 hours.
static constexpr retry_row_t retry_schedule[] = {
    {6 * 60 * 60, 60 * 60},
    {3 * 24 * 60 * 60, 4 * 60 * 60},
    {7 * 24 * 60 * 60, 18 * 60 * 60},
    {INT32_MAX, 36 * 60 * 60},
};

// A guard not tried since it was marked down may be tried at once. Otherwise the total down time
// selects the row and the last attempt is measured against its interval. A guard down for 10 hours
// and last tried 3 hours ago falls in the 4-hour row and must wait; it becomes eligible once more
// than 4 hours have passed since that attempt.
int entry_is_time_to_retry(const entry_guard_t *e, time_t now)
{
    if (e->last_attempted < e->unreachable_since)
        return 1;
    const time_t diff = now - e->unreachable_since;
    for (const retry_row_t &row : retry_schedule) {
        if (diff <= row.down_for_at_most)
            return now > e->last_attempted + row.interval;
    }
    return 0;
}

/* Whether the guard would be counted as a directory cache. */
static int node_counts_as_dir_cache(const node_t *node)
{
    // A configured bridge counts as a cache whatever node_is_dir() says about it, so bridge users
    // can have directory guards at all.
    if (get_options()->UseBridges && node_is_a_configured_bridge(node))
        return 1;
    return node_is_dir(node);
}

// Runs the checks in a fixed order and stops at the first failure, so *msg names one reason even
// if several apply. It is static text and is written only when null is returned, so callers must
// not read it after success. The guard's own marks are tested first, then the node behind it.
const node_t *entry_is_live(const entry_guard_t *e, unsigned flags, const char **msg)
{
    const or_options_t *options = get_options();
    int need_uptime = (flags & ENTRY_NEED_UPTIME) != 0;
    int need_capacity = (flags & ENTRY_NEED_CAPACITY) != 0;
    const int assume_reachable = (flags & ENTRY_ASSUME_REACHABLE) != 0;
    const int need_descriptor = (flags & ENTRY_NEED_DESCRIPTOR) != 0;
    mox_assert(msg);

    if (e->path_bias_disabled) {
        *msg = "path-biased";
        return nullptr;
    }
    if (e->bad_since) {
        *msg = "bad";
        return nullptr;
    }
    // A guard marked unreachable still passes in three cases: the caller assumes reachability,
    // can_retry was granted, or the retry schedule allows another attempt by now.
    if (!assume_reachable && !e->can_retry && e->unreachable_since &&
        !entry_is_time_to_retry(e, approx_time())) {
        *msg = "unreachable";
        return nullptr;
    }
    // The entry stores just the identity, so the node is looked up each time. It may have left the
    // node list since the guard was chosen.
    const node_t *node = node_get_by_id(e->identity);
    if (!node) {
        *msg = "no node info";
        return nullptr;
    }
    if (need_descriptor && !node_has_descriptor(node)) {
        *msg = "no descriptor";
        return nullptr;
    }
    // The purpose must match the mode: with UseBridges an ordinary relay is refused, and without
    // it a bridge is refused. Entries left from the other mode can therefore stay in the list
    // without being used.
    if (options->UseBridges) {
        if (node_get_purpose(node) != ROUTER_PURPOSE_BRIDGE) {
            *msg = "not a bridge";
            return nullptr;
        }
        if (!node_is_a_configured_bridge(node)) {
            *msg = "not a configured bridge";
            return nullptr;
        }
    } else if (node_get_purpose(node) != ROUTER_PURPOSE_GENERAL) {
        *msg = "not general-purpose";
        return nullptr;
    }
    // A relay named in EntryNodes is accepted without the uptime and capacity demands. Otherwise a
    // configured guard lacking those qualities would be refused whenever a circuit asked for them.
    if (options->EntryNodes && routerset_contains_node(options->EntryNodes, node))
        need_uptime = need_capacity = 0;
    if (node_is_unreliable(node, need_uptime, need_capacity, 0)) {
        *msg = "not fast/stable";
        return nullptr;
    }
    if (!fascist_firewall_allows_node(node, FIREWALL_OR_CONNECTION, 0)) {
        *msg = "unreachable by config";
        return nullptr;
    }
    return node;
}

// Directory guards must be caches but need no descriptor, while circuit guards need the descriptor
// to build a hop. Uptime is not asked for, so a choice that needs it can find fewer live guards
// than this count.
int num_live_entry_guards(int for_directory)
{
    if (!entry_guards)
        return 0;
    int n = 0;
    const unsigned flags =
        for_directory ? ENTRY_NEED_CAPACITY : (ENTRY_NEED_CAPACITY | ENTRY_NEED_DESCRIPTOR);
    for (const entry_guard_t *e : smartlist_items<entry_guard_t>(entry_guards)) {
        if (for_directory && !e->is_dir_cache)
            continue;
        const char *msg;
        if (entry_is_live(e, flags, &msg))
            ++n;
    }
    return n;
}

/* Logs the list at info. */
static void log_entry_guards(int severity)
{
    // Larger numbers are less severe, so this leaves before any strings are built when no log
    // would take the message.
    if (severity > log_global_min_severity_)
        return;
    smartlist_t *elements = smartlist_new();
    for (const entry_guard_t *e : smartlist_items<entry_guard_t>(guard_list())) {
        const char *msg = nullptr;
        char *c = nullptr;
        if (entry_is_live(e, ENTRY_NEED_CAPACITY, &msg))
            mox_asprintf(&c, "%s [%s] (up %s)", e->nickname, hex_str(e->identity, DIGEST_LEN),
                         e->made_contact ? "made-contact" : "never-contacted");
        else
            mox_asprintf(&c, "%s [%s] (%s, %s)", e->nickname, hex_str(e->identity, DIGEST_LEN), msg,
                         e->made_contact ? "made-contact" : "never-contacted");
        smartlist_add(elements, c);
    }
    char *s = smartlist_join_strings(elements, ",", 0, nullptr);
    SMARTLIST_FOREACH(elements, char *, cp, mox_free_(cp));
    smartlist_free(elements);
    log_fn(severity, LD_CIRC, "%s", s);
    mox_free(s);
}

/* ---- Changes ---- */

void entry_guards_changed(void)
{
    // The flag is set even before the state is loaded, so the change is remembered when no state
    // exists yet to schedule a write for.
    entry_guards_dirty = 1;
    if (!or_state_loaded())
        return;
    // The delay lets several changes in a row share one write: 30 seconds normally, 10 minutes
    // when disk writes should be avoided.
    const time_t when = get_options()->AvoidDiskWrites ? approx_time() + 600 : approx_time() + 30;
    or_state_mark_dirty(get_or_state(), when);
}

// Recomputes the flag on each node, clearing it as well as setting it. That is what makes it fit
// to run after the whole list was replaced, when relays that are no longer guards still carry the
// old mark.
void update_node_guard_status(void)
{
    /* By walking the nodes, not looking them up: the state file is read before the process
     * has its hash key, and the guards are few. */
    for (node_t *node : smartlist_items<node_t>(nodelist_get_list()))
        node->using_as_guard = entry_guard_get_by_id_digest(node->identity) ? 1 : 0;
}

/* Tells controllers of a change of guard e. */
static void guard_event(const entry_guard_t *e, const char *status)
{
    control_event_guard(e->nickname, e->identity, status);
}

// Takes the relay from one of three sources: the chosen node, the general entry selection, or a
// directory server pick. Null means nothing was added, either because no candidate was found or
// because the relay is already a guard. The caller must call entry_guards_changed() itself after a
// success, which lets it add several guards and report once.
const node_t *add_an_entry_guard(const node_t *chosen, int reset_status, int prepend,
                                 int for_discovery, int for_directory)
{
    const node_t *node;
    if (chosen) {
        node = chosen;
        // Naming an existing guard refreshes it instead of duplicating it. With reset_status its
        // bad mark is cleared and can_retry lets it skip the retry schedule; null still tells the
        // caller that the list did not grow.
        if (entry_guard_t *e = entry_guard_get_by_id_digest(node->identity)) {
            if (reset_status) {
                e->bad_since = 0;
                e->can_retry = 1;
            }
            e->is_dir_cache = node_counts_as_dir_cache(node) ? 1 : 0;
            return nullptr;
        }
    } else if (!for_directory) {
        node = choose_good_entry_server(CIRCUIT_PURPOSE_C_GENERAL, nullptr);
        if (!node)
            return nullptr;
    } else {
        const routerstatus_t *rs = router_pick_directory_server(
            (dirinfo_type_t)(MICRODESC_DIRINFO | V3_DIRINFO), PDS_GUARD_CANDIDATES);
        if (!rs)
            return nullptr;
        // The directory pick yields a routerstatus, from which the identity leads to the node.
        // Without a node there is nothing to use as a guard.
        node = node_get_by_id(rs->identity_digest);
        if (!node)
            return nullptr;
    }
    node_t *mnode = node_get_mutable_by_id(node->identity);
    if (node->using_as_guard)
        return nullptr;
    // Backs up the flag test above: if the list holds the relay but its node was not marked, the
    // duplicate is refused and the mark is restored.
    if (entry_guard_get_by_id_digest(node->identity)) {
        log_info(LD_CIRC, "I was about to add a duplicate entry guard.");
        if (mnode)
            mnode->using_as_guard = 1;
        return nullptr;
    }
    auto *e = static_cast<entry_guard_t *>(mox_calloc(1, sizeof(entry_guard_t)));
    log_info(LD_CIRC, "Chose %s as new entry guard.", node_describe(node));
    const char *nick = node_get_nickname(node);
    strlcpy(e->nickname, nick ? nick : "", sizeof(e->nickname));
    memcpy(e->identity, node->identity, DIGEST_LEN);
    e->is_dir_cache = node_counts_as_dir_cache(node) ? 1 : 0;
    /* The real moment would tell an observer of the state file when this guard was picked. */
    const time_t now = approx_time();
    // The stored date lies up to ENTRY_GUARD_REMOVE_AFTER before now.
    // remove_obsolete_entry_guards() adds the same span to the lifetime, so an early date does not
    // cut a guard's time short.
    e->chosen_on_date = crypto_rand_time_range(now - ENTRY_GUARD_REMOVE_AFTER, now);
    e->chosen_by_version = mox_strdup(get_version());
    /* A guard added to top the list up counts as contacted at once; one added because too few
     * were live must be reached first. */
    e->made_contact = for_discovery ? 0 : 1;
    if (mnode)
        mnode->using_as_guard = 1;
    // Position is priority, since populate_live_entry_guards() walks from the front and stops once
    // it has enough.
    if (prepend)
        smartlist_insert(guard_list(), 0, e);
    else
        smartlist_add(guard_list(), e);
    guard_event(e, "NEW");
    log_entry_guards(LOG_INFO);
    return node;
}

/* Adds guards until enough are live; marks the list changed when one was added. */
static void pick_entry_guards(const or_options_t *options, int for_directory)
{
    // Guards are added here with for_discovery 0, so they count as contacted from the start. Live
    // guards are recounted after each addition because a new one may itself fail the checks. The
    // loop ends when enough are live or no further candidate can be added.
    int changed = 0;
    const int num_needed = decide_num_guards(options, for_directory);
    while (num_live_entry_guards(for_directory) < num_needed) {
        if (!add_an_entry_guard(nullptr, 0, 0, 0, for_directory))
            break;
        changed = 1;
    }
    if (changed)
        entry_guards_changed();
}

/* Removes the guard at index i, keeping the order of the rest. */
static void entry_guard_remove_at(int i)
{
    // The event reads the nickname and identity, so it must go out before the entry is freed.
    // Afterwards other pointers to the entry are dead and the next guard sits at index i, so a
    // loop that removes must not advance its index.
    entry_guard_t *e = smartlist_get_as<entry_guard_t>(guard_list(), i);
    guard_event(e, "DROPPED");
    entry_guard_free(e);
    smartlist_del_keeporder(guard_list(), i);
}

/* Puts the configured EntryNodes at the front of the list and drops the other guards. */
static void entry_guards_set_from_config(const or_options_t *options)
{
    // Cleared before anything else, so one request causes one rebuild, and a request made before
    // EntryNodes was unset is simply dropped.
    should_add_entry_nodes = 0;
    if (!options->EntryNodes)
        return;
    {
        char *string = routerset_to_string(options->EntryNodes);
        log_info(LD_CIRC, "Adding configured EntryNodes '%s'.", string);
        mox_free(string);
    }
    smartlist_t *entry_nodes = smartlist_new();
    smartlist_t *worse_entry_nodes = smartlist_new();
    // Holds borrowed pointers to the digests inside the nodes, so the list is freed but not its
    // items.
    smartlist_t *entry_fps = smartlist_new();
    smartlist_t *old_entry_guards_on_list = smartlist_new();
    smartlist_t *old_entry_guards_not_on_list = smartlist_new();

    routerset_get_all_nodes(entry_nodes, options->EntryNodes, options->ExcludeNodes, 0);
    for (const node_t *node : smartlist_items<node_t>(entry_nodes))
        smartlist_add(entry_fps, const_cast<char *>(node->identity));
    // Splits the current guards by whether EntryNodes names them. Those kept are the same
    // structures in the same order, so their contact, down-time and path-bias records survive the
    // rebuild.
    for (entry_guard_t *e : smartlist_items<entry_guard_t>(guard_list())) {
        if (smartlist_contains_digest(entry_fps, e->identity))
            smartlist_add(old_entry_guards_on_list, e);
        else
            smartlist_add(old_entry_guards_not_on_list, e);
    }
    SMARTLIST_FOREACH_BEGIN(entry_nodes, const node_t *, node)
    {
        // Must run while the guard list is still full, since a relay that is already a guard is
        // dropped from the candidates here. Excluded relays and those the firewall settings forbid
        // go as well.
        if (entry_guard_get_by_id_digest(node->identity) ||
            routerset_contains_node(options->ExcludeNodes, node) ||
            !fascist_firewall_allows_node(node, FIREWALL_OR_CONNECTION, 0)) {
            SMARTLIST_DEL_CURRENT(entry_nodes, node);
        } else if (!node->is_possible_guard) {
            // Configured relays that are not possible guards remain usable but are set aside, so
            // they can be placed behind the better ones.
            smartlist_add(worse_entry_nodes, const_cast<node_t *>(node));
            SMARTLIST_DEL_CURRENT(entry_nodes, node);
        }
    }
    SMARTLIST_FOREACH_END(node);

    // Clearing frees no entries. The kept ones go straight back in, and the others are held solely
    // by old_entry_guards_not_on_list until they are freed below.
    smartlist_clear(guard_list());
    smartlist_add_all(guard_list(), old_entry_guards_on_list);
    // The two groups are shuffled separately and then joined, so the order within each is random
    // but possible guards still come first.
    smartlist_shuffle(entry_nodes);
    smartlist_shuffle(worse_entry_nodes);
    smartlist_add_all(entry_nodes, worse_entry_nodes);

    // Bounds the list when EntryNodes matches very many relays, such as a whole country. With 3
    // guards wanted the limit is 30, and adding stops once the list is longer than that. Kept
    // guards count toward it.
    const int limit = decide_num_guards(options, 0) * 10;
    for (const node_t *node : smartlist_items<node_t>(entry_nodes)) {
        if (smartlist_len(guard_list()) > limit)
            break;
        (void)add_an_entry_guard(node, 0, 0, 1, 0);
    }
    log_notice(LD_GENERAL, "%d entries in guards", smartlist_len(guard_list()));
    for (entry_guard_t *e : smartlist_items<entry_guard_t>(old_entry_guards_not_on_list))
        entry_guard_free(e);

    // Needed because the dropped guards' nodes still carry using_as_guard, which would make
    // add_an_entry_guard() refuse them later.
    update_node_guard_status();
    smartlist_free(entry_nodes);
    smartlist_free(worse_entry_nodes);
    smartlist_free(entry_fps);
    smartlist_free(old_entry_guards_on_list);
    smartlist_free(old_entry_guards_not_on_list);
    entry_guards_changed();
}

// Records the request and nothing more. The rebuild happens in choose_random_entry_impl().
void entry_nodes_should_be_added(void)
{
    log_info(LD_CIRC, "EntryNodes config option set. Putting configured relays at the front of "
                      "the entry guard list.");
    should_add_entry_nodes = 1;
}

/* ---- Choosing a first hop ---- */

/* Appends to live the usable guards, in list order, with the needs given; returns 1 when a
 * never-contacted guard was collected (it must be tried first) or enough were found. */
static int populate_live_entry_guards(smartlist_t *live, const node_t *chosen_exit,
                                      int for_directory, int need_uptime, int need_capacity,
                                      int num_needed)
{
    // Gathers the exit and its family so that both ends of a circuit do not fall to relays of one
    // operator. Without a chosen exit the list stays empty and excludes nobody.
    smartlist_t *exit_family = smartlist_new();
    if (chosen_exit)
        nodelist_add_node_and_family(exit_family, chosen_exit);
    unsigned flags = 0;
    if (need_uptime)
        flags |= ENTRY_NEED_UPTIME;
    if (need_capacity)
        flags |= ENTRY_NEED_CAPACITY;
    if (!for_directory)
        flags |= ENTRY_NEED_DESCRIPTOR;
    int done = 0;
    for (const entry_guard_t *e : smartlist_items<entry_guard_t>(guard_list())) {
        const char *msg;
        const node_t *node = entry_is_live(e, flags, &msg);
        if (!node)
            continue;
        if (for_directory && !e->is_dir_cache)
            continue;
        if (node == chosen_exit || smartlist_contains(exit_family, node))
            continue;
        smartlist_add(live, const_cast<node_t *>(node));
        // A guard never contacted ends the walk, so later guards are not offered while it is
        // untested. Live guards before it remain in the list, and the caller picks among them and
        // this one.
        if (!e->made_contact) {
            done = 1;
            break;
        }
        if (smartlist_len(live) >= num_needed) {
            done = 1;
            break;
        }
    }
    smartlist_free(exit_family);
    return done;
}

static const node_t *choose_random_entry_impl(cpath_build_state_t *state, int for_directory,
                                              int *n_options_out)
{
    const or_options_t *options = get_options();
    const node_t *chosen_exit = nullptr;
    if (state && state->chosen_exit)
        chosen_exit = node_get_by_id(state->chosen_exit->identity_digest);
    // These are local copies that the loop may relax. The needs recorded in state are left as they
    // were, and a null state asks for nothing.
    int need_uptime = state ? state->need_uptime : 0;
    int need_capacity = state ? state->need_capacity : 0;
    const int num_needed = decide_num_guards(options, for_directory);
    if (n_options_out)
        *n_options_out = 0;

    // Must come before the length test below, since the rebuild can change both the length and the
    // contents of the list.
    if (should_add_entry_nodes)
        entry_guards_set_from_config(options);
    if (!entry_list_is_constrained(options) && smartlist_len(guard_list()) < num_needed)
        pick_entry_guards(options, for_directory);

    smartlist_t *live = smartlist_new();
    // Unconstrained lists aim for a choice of at least two live guards, while a configured list
    // may legitimately hold a single relay.
    const int min_guards = entry_list_is_constrained(options) ? 1 : 2;
    // Each pass rebuilds live from scratch and, if it is too short, changes one thing: add a
    // guard, then give up uptime, then capacity, then accept what there is. Say three contacted
    // guards exist and two are down: one live guard is too few, so a new one is added. The next
    // pass collects the old live guard and then the uncontacted one, which ends the search. It
    // terminates because each need is dropped once and additions run out of candidates.
    for (;;) {
        smartlist_clear(live);
        if (populate_live_entry_guards(live, chosen_exit, for_directory, need_uptime, need_capacity,
                                       num_needed))
            break;
        if (smartlist_len(live) >= min_guards)
            break;
        if (!entry_list_is_constrained(options)) {
            // Added with for_discovery 1, so the guard counts as uncontacted. If its first
            // connection fails it is removed again instead of staying in the list as a down guard.
            if (add_an_entry_guard(nullptr, 0, 0, 1, for_directory)) {
                entry_guards_changed();
                continue;
            }
        }
        if (need_uptime) {
            need_uptime = 0;
            continue;
        }
        if (need_capacity) {
            need_capacity = 0;
            continue;
        }
        break;
    }

    const node_t *node = nullptr;
    // A configured list can mix relays of very different capacity, so bandwidth weighs in the
    // pick. Guards chosen by this process were already selected on entry, and among them the pick
    // is uniform.
    if (entry_list_is_constrained(options))
        node = node_sl_choose_by_bandwidth(live, WEIGHT_FOR_GUARD);
    else
        node = static_cast<const node_t *>(smartlist_choose(live));
    if (n_options_out)
        *n_options_out = smartlist_len(live);
    smartlist_free(live);
    return node;
}

const node_t *choose_random_entry(cpath_build_state_t *state)
{
    return choose_random_entry_impl(state, 0, nullptr);
}

// Applies the directory rules: the guard must be a cache, needs no descriptor and has no exit to
// avoid. The type argument does not influence the pick.
const node_t *choose_random_dirguard(dirinfo_type_t type)
{
    (void)type;
    return choose_random_entry_impl(nullptr, 1, nullptr);
}

// Performs a full selection and discards the pick, so asking can itself add guards or apply a
// pending EntryNodes rebuild. The search stops at the wanted number of guards, so the answer is
// not a count of all live ones.
int entry_guards_count_usable_choices(void)
{
    int n = 0;
    (void)choose_random_entry_impl(nullptr, 0, &n);
    return n;
}

/* ---- Connection results ---- */

int entry_guard_register_connect_status(const char *digest, int succeeded, int mark_relay_status,
                                        time_t now)
{
    // Returns -1 when the caller should refuse the connection just made so that earlier guards are
    // tried first, and 0 otherwise. A relay that is not a guard gives 0 and leaves everything
    // untouched, including the relay status.
    if (!entry_guards)
        return 0;
    int changed = 0, refuse_conn = 0, first_contact = 0, idx = -1;
    entry_guard_t *entry = nullptr;
    SMARTLIST_FOREACH_BEGIN(entry_guards, entry_guard_t *, e)
    {
        if (mox_memeq(e->identity, digest, DIGEST_LEN)) {
            entry = e;
            idx = e_sl_idx;
            break;
        }
    }
    SMARTLIST_FOREACH_END(e);
    if (!entry)
        return 0;

    char buf[HEX_DIGEST_LEN + 1];
    base16_encode(buf, sizeof(buf), entry->identity, DIGEST_LEN);

    if (succeeded) {
        // Ends the down period. can_retry goes back to 0 because it is a one-time permission, and
        // the next failure starts a new schedule.
        if (entry->unreachable_since) {
            log_info(LD_CIRC, "Entry guard '%s' (%s) is now reachable again. Good.",
                     entry->nickname, buf);
            entry->can_retry = 0;
            entry->unreachable_since = 0;
            entry->last_attempted = now;
            guard_event(entry, "UP");
            changed = 1;
        }
        // The first answer from a discovery guard. This is the one event that can lead to earlier
        // guards being retried below.
        if (!entry->made_contact) {
            entry->made_contact = 1;
            first_contact = changed = 1;
        }
    } else if (!entry->made_contact) {
        log_info(LD_CIRC,
                 "Connection to never-contacted entry guard '%s' (%s) failed. Removing from "
                 "the list. %d/%d entry guards usable/new.",
                 entry->nickname, buf, num_live_entry_guards(0) - 1,
                 smartlist_len(entry_guards) - 1);
        // A guard that never answered is dropped rather than kept as down. The entry is freed
        // here, so the pointer is cleared, and idx now names another guard; first_contact is still
        // 0, which keeps the code below from using either.
        entry_guard_remove_at(idx);
        entry = nullptr;
        log_entry_guards(LOG_INFO);
        changed = 1;
    } else if (!entry->unreachable_since) {
        log_info(LD_CIRC, "Unable to connect to entry guard '%s' (%s). Marking as unreachable.",
                 entry->nickname, buf);
        // First failure of a contacted guard: both times start at now, so entry_is_time_to_retry()
        // holds it back for the first hourly interval.
        entry->unreachable_since = entry->last_attempted = now;
        guard_event(entry, "DOWN");
        changed = 1;
        entry->can_retry = 0;
    } else {
        char tbuf[ISO_TIME_LEN + 1];
        format_iso_time(tbuf, entry->unreachable_since);
        log_debug(LD_CIRC,
                  "Failed to connect to unreachable entry guard '%s' (%s).  It has been "
                  "unreachable since %s.",
                  entry->nickname, buf, tbuf);
        // unreachable_since must stay put, because the time since then selects the retry row.
        // Moving it would keep the guard in the hourly row forever.
        entry->last_attempted = now;
        entry->can_retry = 0;
    }

    /* A new guard answered: the earlier ones may have been down only because our network was,
     * so they get another chance before this one is used. */
    if (first_contact) {
        // Looks at guards with higher priority than the one that answered. If A and B are down and
        // C, third in the list, answers for the first time, idx is 2. A and B are then allowed a
        // retry, and -1 asks the caller to give up C's connection for now.
        for (int i = 0; i < idx; ++i) {
            entry_guard_t *e = smartlist_get_as<entry_guard_t>(entry_guards, i);
            const char *msg;
            // ENTRY_ASSUME_REACHABLE skips the retry schedule, which would otherwise hide the very
            // guards to be retried. The other checks still apply, so a bad or unlisted guard is
            // not revived.
            if (e->made_contact && e->unreachable_since &&
                entry_is_live(e, ENTRY_NEED_CAPACITY | ENTRY_ASSUME_REACHABLE, &msg)) {
                e->can_retry = 1;
                refuse_conn = 1;
            }
        }
        if (refuse_conn) {
            log_info(LD_CIRC,
                     "Connected to new entry guard '%s' (%s). Marking earlier entry guards up. "
                     "%d/%d entry guards usable/new.",
                     entry->nickname, buf, num_live_entry_guards(0), smartlist_len(entry_guards));
            log_entry_guards(LOG_INFO);
            changed = 1;
        }
    }

    if (mark_relay_status)
        router_set_status(digest, succeeded);
    if (changed)
        entry_guards_changed();
    return refuse_conn ? -1 : 0;
}

/* ---- Re-evaluation ---- */

/* Why the guard of node (may be null) is unusable now, or null when it is fine. Static text. */
static const char *entry_guard_bad_reason(const entry_guard_t *e, const node_t *node,
                                          const or_options_t *options)
{
    // Judges what the node list and configuration say about the relay, and the first failing test
    // gives the reason. Our own failed connections are kept apart in unreachable_since and do not
    // make a guard bad.
    if (!node)
        return "unlisted";
    if (!node->is_running)
        return "down";
    if (options->UseBridges) {
        if (!node_has_descriptor(node) || node_get_purpose(node) != ROUTER_PURPOSE_BRIDGE)
            return "not a bridge";
        if (!node_is_a_configured_bridge(node))
            return "not a configured bridge";
    } else if (!node->is_possible_guard &&
               !(options->EntryNodes && routerset_contains_node(options->EntryNodes, node))) {
        return "not recommended as a guard";
    }
    if (routerset_contains_node(options->ExcludeNodes, node))
        return "excluded";
    if (!fascist_firewall_allows_node(node, FIREWALL_OR_CONNECTION, 0))
        return "unreachable by config";
    if (e->path_bias_disabled)
        return "path-biased";
    return nullptr;
}

/* Sets bad_since and is_dir_cache from the guard's current state; 1 when either changed.
 * *reason gets the reason. */
static int entry_guard_set_status(entry_guard_t *e, const node_t *node, time_t now,
                                  const or_options_t *options, const char **reason)
{
    *reason = entry_guard_bad_reason(e, node, options);
    int changed = 0;
    if (node) {
        /* The state line carries the flag: a relay that became a cache must be written again. */
        const unsigned is_dir_cache = node_counts_as_dir_cache(node) ? 1 : 0;
        // Reported as a change but without an event to controllers.
        if (e->is_dir_cache != is_dir_cache)
            changed = 1;
        e->is_dir_cache = is_dir_cache;
    }
    // bad_since marks the start of the bad period and is left alone while the guard stays bad,
    // even if the reason changes. remove_dead_entry_guards() measures from it.
    if (*reason && !e->bad_since) {
        log_info(LD_CIRC, "Entry guard %s (%s) is %s: marking as unusable.", e->nickname,
                 hex_str(e->identity, DIGEST_LEN), *reason);
        e->bad_since = now;
        guard_event(e, "BAD");
        return 1;
    }
    if (!*reason && e->bad_since) {
        log_info(LD_CIRC, "Entry guard %s (%s) is no longer unusable: marking as ok.", e->nickname,
                 hex_str(e->identity, DIGEST_LEN));
        e->bad_since = 0;
        guard_event(e, "GOOD");
        return 1;
    }
    return changed;
}

/* Drops guards bad for more than 30 days (except those disabled by path bias). 1 when one went. */
static int remove_dead_entry_guards(time_t now)
{
    int changed = 0;
    for (int i = 0; i < smartlist_len(guard_list());) {
        entry_guard_t *e = smartlist_get_as<entry_guard_t>(guard_list(), i);
        // Guards disabled by path bias stay listed however long they are bad. Removing one would
        // discard its record, and the same relay could then be chosen again with zeroed counts.
        if (e->bad_since && !e->path_bias_disabled &&
            e->bad_since + ENTRY_GUARD_REMOVE_AFTER < now) {
            char tbuf[ISO_TIME_LEN + 1];
            format_local_iso_time(tbuf, e->bad_since);
            log_info(LD_CIRC,
                     "Entry guard '%s' (%s) has been down or unlisted since %s local time; "
                     "removing.",
                     e->nickname, hex_str(e->identity, DIGEST_LEN), tbuf);
            // The index is not advanced after a removal, since the next guard has moved into this
            // slot.
            entry_guard_remove_at(i);
            changed = 1;
        } else {
            ++i;
        }
    }
    return changed;
}

/* The guard lifetime in seconds. */
static int get_guard_lifetime(void)
{
    // A positive option is clamped to the permitted range. Zero or a negative value defers to the
    // network parameter, which has the same bounds.
    const int opt = get_options()->GuardLifetime;
    if (opt >= 1)
        return std::clamp(opt, MIN_GUARD_LIFETIME, MAX_GUARD_LIFETIME);
    return networkstatus_get_param(nullptr, "GuardLifetime", DFLT_GUARD_LIFETIME,
                                   MIN_GUARD_LIFETIME, MAX_GUARD_LIFETIME);
}

// Removes guards with no recorded version, with a version that cannot be parsed, or past their
// lifetime. Being in good working order does not exempt a guard from this.
int remove_obsolete_entry_guards(time_t now)
{
    int changed = 0;
    // chosen_on_date may lie up to ENTRY_GUARD_REMOVE_AFTER before the real pick. Without this
    // addition a guard dated at the far end would be replaced that much too early.
    const time_t lifetime = (time_t)get_guard_lifetime() + ENTRY_GUARD_REMOVE_AFTER;
    for (int i = 0; i < smartlist_len(guard_list());) {
        entry_guard_t *e = smartlist_get_as<entry_guard_t>(guard_list(), i);
        const char *ver = e->chosen_by_version;
        const char *msg = nullptr;
        int severity = LOG_INFO;
        mox_version_t v;
        if (!ver) {
            msg = "does not say what version of Mox it was selected by";
            severity = LOG_NOTICE;
        } else if (mox_version_parse(ver, &v) < 0) {
            msg = "does not seem to be from any recognized version of Mox";
            severity = LOG_NOTICE;
        } else if (e->chosen_on_date + lifetime < now) {
            msg = "was selected several months ago";
        }
        if (msg) {
            // ver points into the entry, so the message has to be logged before the removal frees
            // it.
            log_fn(severity, LD_CIRC, "Entry guard '%s' (%s) %s. (Version=%s.) Replacing it.",
                   e->nickname, hex_str(e->identity, DIGEST_LEN), msg, ver ? escaped(ver) : "none");
            entry_guard_remove_at(i);
            changed = 1;
        } else {
            ++i;
        }
    }
    return changed;
}

// Updates the marks first, so that the removals act on current bad_since values, and logs a
// summary and schedules a write only if something changed. With EntryNodes set, each call also
// requests a rebuild at the next choice.
void entry_guards_compute_status(const or_options_t *options, time_t now)
{
    if (!entry_guards)
        return;
    if (options->EntryNodes)
        entry_nodes_should_be_added();

    int changed = 0;
    for (entry_guard_t *e : smartlist_items<entry_guard_t>(entry_guards)) {
        const char *reason;
        if (entry_guard_set_status(e, node_get_by_id(e->identity), now, options, &reason))
            changed = 1;
    }
    if (remove_dead_entry_guards(now))
        changed = 1;
    if (remove_obsolete_entry_guards(now))
        changed = 1;
    if (!changed)
        return;

    for (const entry_guard_t *e : smartlist_items<entry_guard_t>(entry_guards)) {
        // Worked out again rather than kept from the first pass, because the removals in between
        // may have shortened the list.
        const char *reason = entry_guard_bad_reason(e, node_get_by_id(e->identity), options);
        const char *live_msg = "";
        const node_t *live = entry_is_live(e, ENTRY_NEED_CAPACITY, &live_msg);
        log_info(LD_CIRC, "Summary: Entry %s [%s] is %s, %s%s%s, and %s%s.", e->nickname,
                 hex_str(e->identity, DIGEST_LEN),
                 e->unreachable_since ? "unreachable" : "reachable",
                 e->bad_since ? "unusable" : "usable", reason ? ", " : "", reason ? reason : "",
                 live ? "live" : "not live / ", live ? "" : live_msg);
    }
    log_info(LD_CIRC, "    (%d/%d entry guards are usable/new)", num_live_entry_guards(0),
             smartlist_len(entry_guards));
    log_entry_guards(LOG_INFO);
    entry_guards_changed();
}

/* ---- Dropping and retrying ---- */

void remove_all_entry_guards(void)
{
    // Removes from the front until the list is empty, sending a DROPPED event for each guard.
    while (smartlist_len(guard_list())) {
        entry_guard_t *e = smartlist_get_as<entry_guard_t>(guard_list(), 0);
        log_info(LD_CIRC, "Entry guard '%s' (%s) has been dropped.", e->nickname,
                 hex_str(e->identity, DIGEST_LEN));
        entry_guard_remove_at(0);
    }
    log_entry_guards(LOG_INFO);
    entry_guards_changed();
}

// Returns 1 when usable-looking guards are known but none of them is running. With act set it also
// clears the way for new attempts to each one that is down. The result describes what was found,
// since a relay marked running here is not counted as running.
static int entries_retry_helper(const or_options_t *options, int act)
{
    int any_known = 0, any_running = 0;
    // Callers must check entry_list_is_constrained() first, since this aborts for an ordinary
    // list.
    mox_assert(entry_list_is_constrained(options));
    for (entry_guard_t *e : smartlist_items<entry_guard_t>(guard_list())) {
        node_t *node = node_get_mutable_by_id(e->identity);
        if (!node || !node_has_descriptor(node))
            continue;
        const int is_bridge = node_get_purpose(node) == ROUTER_PURPOSE_BRIDGE;
        if (is_bridge != (options->UseBridges ? 1 : 0))
            continue;
        // In bridge mode bad guards and bridges no longer configured are passed over, so clearing
        // bad_since below matters to EntryNodes lists alone.
        if (options->UseBridges && (e->bad_since || !node_is_a_configured_bridge(node)))
            continue;
        any_known = 1;
        if (node->is_running) {
            any_running = 1;
        } else if (act) {
            // Undoes each obstacle in turn: old connections are marked bad so they are not relied
            // on, the relay is marked running again, and can_retry bypasses the retry schedule.
            connection_or_set_bad_connections(node->identity, 1);
            router_set_status(node->identity, 1);
            e->can_retry = 1;
            e->bad_since = 0;
        }
    }
    log_debug(LD_DIR, "%d: any_known %d, any_running %d", act, any_known, any_running);
    return any_known && !any_running;
}

int entries_known_but_down(const or_options_t *options)
{
    return entries_retry_helper(options, 0);
}

int entries_retry_all(const or_options_t *options)
{
    return entries_retry_helper(options, 1);
}

/* ---- The state file ---- */

void entry_guards_update_state(or_state_t *state)
{
    // Without changes the lines already in the state remain valid. Otherwise they are thrown away
    // and written anew from the list.
    if (!entry_guards_dirty)
        return;
    config_free_lines(state->EntryGuards);
    state->EntryGuards = nullptr;
    config_line_t **next = &state->EntryGuards;
    // Keeps next at the tail, so each append goes to the end without walking the lines. Order
    // matters: the parser applies the detail lines to the most recent EntryGuard line.
    auto add = [&next](const char *key, const char *value) {
        config_line_append(next, key, value);
        next = &(*next)->next;
    };
    for (const entry_guard_t *e : smartlist_items<entry_guard_t>(guard_list())) {
        // An uncontacted guard is still on trial and is not saved. The parser relies on this when
        // it marks each guard it reads as contacted.
        if (!e->made_contact)
            continue;
        char hex[HEX_DIGEST_LEN + 1];
        base16_encode(hex, sizeof(hex), e->identity, DIGEST_LEN);
        char *v = nullptr;
        // The flag is a prefix trick: a guard named alpha that is no cache becomes "alpha", its
        // hex identity, then "NoDirCache".
        mox_asprintf(&v, "%s %s %sDirCache", e->nickname, hex, e->is_dir_cache ? "" : "No");
        add("EntryGuard", v);
        mox_free(v);
        if (e->unreachable_since) {
            char t1[ISO_TIME_LEN + 1], t2[ISO_TIME_LEN + 1];
            format_iso_time(t1, e->unreachable_since);
            // The second time is optional. The parser reads its absence as 0, which makes the
            // guard due for a retry at once.
            if (e->last_attempted) {
                format_iso_time(t2, e->last_attempted);
                mox_asprintf(&v, "%s %s", t1, t2);
            } else {
                v = mox_strdup(t1);
            }
            add("EntryGuardDownSince", v);
            mox_free(v);
        }
        if (e->bad_since) {
            char t1[ISO_TIME_LEN + 1];
            format_iso_time(t1, e->bad_since);
            add("EntryGuardUnlistedSince", t1);
        }
        // The parser cuts this line at the first space after the identity, so a version containing
        // a space would be misread and the line is left out.
        if (e->chosen_on_date && e->chosen_by_version && !strchr(e->chosen_by_version, ' ')) {
            char t1[ISO_TIME_LEN + 1];
            format_iso_time(t1, e->chosen_on_date);
            mox_asprintf(&v, "%s %s %s", hex, e->chosen_by_version, t1);
            add("EntryGuardAddedBy", v);
            mox_free(v);
        }
        if (e->circ_attempts > 0) {
            // The six numbers must keep the order parse_path_bias_line() expects: attempts,
            // successes, successfully closed, collapsed, unusable, timeouts. The third comes from
            // a function rather than the stored field.
            mox_asprintf(&v, "%f %f %f %f %f %f", e->circ_attempts, e->circ_successes,
                         pathbias_get_close_success_count(e), e->collapsed_circuits,
                         e->unusable_circuits, e->timeouts);
            add("EntryGuardPathBias", v);
            mox_free(v);
        }
        if (e->use_attempts > 0) {
            mox_asprintf(&v, "%f %f", e->use_attempts, pathbias_get_use_success_count(e));
            add("EntryGuardPathUseBias", v);
            mox_free(v);
        }
    }
    // Time 0 asks for the write without delay. With AvoidDiskWrites set, the later time given by
    // entry_guards_changed() stands.
    if (!get_options()->AvoidDiskWrites)
        or_state_mark_dirty(state, 0);
    entry_guards_dirty = 0;
}

/* Warns about and cuts successes above attempts in a state line. */
static void cut_high_counts(const or_state_t *state, const entry_guard_t *node, const char *what,
                            double *successes, double attempts)
{
    // Successes above attempts would give a rate over 1, so 12 successes in 10 attempts are stored
    // as 10.
    if (*successes <= attempts)
        return;
    // The message is a notice when the file's version is at least the one named, and info for an
    // older or unstated version.
    const int severity =
        (state->MoxVersion && mox_version_as_new_as(state->MoxVersion, "0.2.4.13-alpha"))
            ? LOG_NOTICE
            : LOG_INFO;
    log_fn(severity, LD_BUG,
           "State file contains unexpectedly high %s counts %lf/%lf for Guard %s ($%s)", what,
           *successes, attempts, node->nickname, hex_str(node->identity, DIGEST_LEN));
    *successes = attempts;
}

/* Whether every count read from a state line is a number a counter can hold: a hand-edited or
 * damaged file must not bring infinities or negative counts into the judgements. */
static int counts_are_plausible(std::initializer_list<double> counts)
{
    for (double c : counts) {
        // isfinite() is false for NaN too, which a plain comparison with zero would let through.
        if (!std::isfinite(c) || c < 0)
            return 0;
    }
    return 1;
}

/* Reads one EntryGuardPathBias value into node. */
static void parse_path_bias_line(const or_state_t *state, entry_guard_t *node, const char *value,
                                 int set)
{
    double attempts = 0, success = 0, closed = 0, collapsed = 0, unusable = 0, timeouts = 0;
    unsigned hop_cnt = 0, success_cnt = 0;
    if (sscanf(value, "%lf %lf %lf %lf %lf %lf", &attempts, &success, &closed, &collapsed,
               &unusable, &timeouts) != 6) {
        // The older form holds two integers with successes first, so "20 30" means 20 successes in
        // 30 attempts. A six-number line cut short does not pass for it: "%u" stops at the decimal
        // point of "30.000000" and the second number is not read, so the line is ignored.
        if (sscanf(value, "%u %u", &success_cnt, &hop_cnt) != 2)
            return;
        log_info(LD_GENERAL, "Reading old-style EntryGuardPathBias %s", escaped(value));
        success = success_cnt;
        attempts = hop_cnt;
        // The old form has no separate count of closed circuits, so each success is taken as
        // closed properly. The rate check below then works with either form.
        closed = success;
        collapsed = unusable = timeouts = 0;
    }
    if (!counts_are_plausible({attempts, success, closed, collapsed, unusable, timeouts})) {
        log_info(LD_GENERAL, "Malformed path bias line for node %s", node->nickname);
        return;
    }
    cut_high_counts(state, node, "success", &success, attempts);
    node->circ_attempts = attempts;
    node->circ_successes = success;
    node->successful_circuits_closed = closed;
    node->collapsed_circuits = collapsed;
    node->unusable_circuits = unusable;
    node->timeouts = timeouts;
    log_info(LD_GENERAL, "Read %f/%f path bias for node %s", node->circ_successes,
             node->circ_attempts, node->nickname);
    /* Whether the guard is disabled matters only to a list that is kept (a file is also
     * checked before any options exist). */
    if (!set)
        return;
    const or_options_t *options = get_options();
    // The attempts test comes first to avoid dividing by zero. The rate uses circuits closed
    // successfully, not those merely built: 30 closed in 150 attempts is 0.2, and the guard is
    // disabled if that lies below the extreme rate and dropping guards is enabled.
    if (node->circ_attempts > 0 &&
        node->successful_circuits_closed / node->circ_attempts <
            pathbias_get_extreme_rate(options) &&
        pathbias_get_dropguards(options)) {
        node->path_bias_disabled = 1;
        log_info(LD_GENERAL, "Path bias is too high (%f/%f); disabling node %s",
                 node->circ_successes, node->circ_attempts, node->nickname);
    }
}

// Counterpart of parse_path_bias_line() for how often circuits through the guard could be used.
// Either line can disable the guard, and neither clears a mark the other has set.
static void parse_path_use_bias_line(const or_state_t *state, entry_guard_t *node,
                                     const char *value, int set)
{
    double use_cnt = 0, success_cnt = 0;
    if (sscanf(value, "%lf %lf", &use_cnt, &success_cnt) != 2) {
        log_info(LD_GENERAL, "Malformed path use bias line for node %s", node->nickname);
        return;
    }
    if (!counts_are_plausible({use_cnt, success_cnt})) {
        log_info(LD_GENERAL, "Malformed path use bias line for node %s", node->nickname);
        return;
    }
    cut_high_counts(state, node, "usage success", &success_cnt, use_cnt);
    node->use_attempts = use_cnt;
    node->use_successes = success_cnt;
    log_info(LD_GENERAL, "Read %f/%f path use bias for node %s", node->use_successes,
             node->use_attempts, node->nickname);
    if (!set)
        return;
    const or_options_t *options = get_options();
    if (node->use_attempts > 0 &&
        node->use_successes / node->use_attempts < pathbias_get_extreme_use_rate(options) &&
        pathbias_get_dropguards(options)) {
        node->path_bias_disabled = 1;
        log_info(LD_GENERAL, "Path use bias is too high (%f/%f); disabling node %s",
                 node->use_successes, node->use_attempts, node->nickname);
    }
}

// Frees the entries along with the list and sends no events. A caller passing the global list must
// replace or null the pointer afterwards.
static void free_guard_list(smartlist_t *list)
{
    for (entry_guard_t *e : smartlist_items<entry_guard_t>(list))
        entry_guard_free(e);
    smartlist_free(list);
}

/* Reads an EntryGuard line into a new guard appended to guards, which owns it even when the line
 * is bad. Sets *msg when the line cannot be read. The new guard (borrowed). */
static entry_guard_t *parse_entry_guard_line(const char *value, smartlist_t *guards, char **msg)
{
    smartlist_t *args = smartlist_new();
    auto *node = static_cast<entry_guard_t *>(mox_calloc(1, sizeof(entry_guard_t)));
    /* Guards in the file were contacted at some point, or they would not be there. */
    node->made_contact = 1;
    // Appended before the line is examined, so on an error the caller frees the half-filled guard
    // along with the others.
    smartlist_add(guards, node);
    smartlist_split_string(args, value, " ", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 3);
    if (smartlist_len(args) < 2) {
        *msg = mox_strdup("Unable to parse entry nodes: Too few arguments to EntryGuard");
    } else if (!is_legal_nickname(smartlist_get_as<char>(args, 0))) {
        *msg = mox_strdup("Unable to parse entry nodes: Bad nickname for EntryGuard");
    } else {
        strlcpy(node->nickname, smartlist_get_as<char>(args, 0), sizeof(node->nickname));
        const char *hex = smartlist_get_as<char>(args, 1);
        if (strlen(hex) != HEX_DIGEST_LEN ||
            base16_decode(node->identity, DIGEST_LEN, hex, HEX_DIGEST_LEN) < 0) {
            *msg = mox_strdup("Unable to parse entry nodes: Bad hex digest for EntryGuard");
        }
    }
    // The third word may be missing, which leaves the cache flag at the zero from allocation. An
    // unknown word draws a warning but does not reject the line.
    if (smartlist_len(args) >= 3) {
        const char *is_cache = smartlist_get_as<char>(args, 2);
        if (!strcasecmp(is_cache, "DirCache")) {
            node->is_dir_cache = 1;
        } else if (!strcasecmp(is_cache, "NoDirCache")) {
            node->is_dir_cache = 0;
        } else {
            log_warn(LD_CONFIG, "Bogus third argument to EntryGuard line: %s", escaped(is_cache));
        }
    }
    SMARTLIST_FOREACH(args, char *, cp, mox_free_(cp));
    smartlist_free(args);
    return node;
}

/* Applies an EntryGuardDownSince or EntryGuardUnlistedSince line to node, the guard of the last
 * EntryGuard line (null before the first). 0, or -1 with *msg set. */
static int parse_guard_since_line(const config_line_t *line, entry_guard_t *node, time_t now,
                                  char **msg)
{
    time_t when, last_try = 0;
    if (!node) {
        *msg = mox_strdup("Unable to parse entry nodes: EntryGuardDownSince/"
                          "UnlistedSince without EntryGuard");
        return -1;
    }
    // Lenient parsing, because a DownSince line may carry a second time after the first.
    if (parse_iso_time_(line->value, &when, 0) < 0) {
        *msg = mox_strdup("Unable to parse entry nodes: Bad time in "
                          "EntryGuardDownSince/UnlistedSince");
        return -1;
    }
    if (when > now)
        return 0; /* a time in the future is not believed */
    // Long enough for two times and the space between them; the second starts right after that
    // space. An unreadable second time becomes 0 rather than an error, and the guard is then due
    // for a retry at once.
    if (strlen(line->value) >= ISO_TIME_LEN + ISO_TIME_LEN + 1) {
        if (parse_iso_time(line->value + ISO_TIME_LEN + 1, &last_try) < 0)
            last_try = 0;
    }
    if (!strcasecmp(line->key, "EntryGuardDownSince")) {
        node->unreachable_since = when;
        node->last_attempted = last_try;
    } else {
        node->bad_since = when;
    }
    return 0;
}

/* Keeps an EntryGuardAddedBy line in added_by as the 20-byte identity followed by the text after
 * it. A malformed line is logged and skipped: it costs only the guard's origin. */
static void note_guard_added_by(const char *value, smartlist_t *added_by)
{
    char d[DIGEST_LEN];
    // The shortest acceptable line: hex identity, a space, a version of at least one character, a
    // space and a time.
    if (strlen(value) < HEX_DIGEST_LEN + 1 + 1 + 1 + ISO_TIME_LEN) {
        log_warn(LD_BUG, "EntryGuardAddedBy line is not long enough.");
        return;
    }
    if (base16_decode(d, sizeof(d), value, HEX_DIGEST_LEN) < 0 || value[HEX_DIGEST_LEN] != ' ') {
        log_warn(LD_BUG, "EntryGuardAddedBy line %s does not begin with hex digest",
                 escaped(value));
        return;
    }
    const char *rest = value + HEX_DIGEST_LEN + 1;
    // The identity is raw bytes that may include zeros, so the first DIGEST_LEN bytes must be
    // compared by length. Just the part after them is a string.
    char *item = static_cast<char *>(mox_malloc(DIGEST_LEN + strlen(rest) + 1));
    memcpy(item, d, DIGEST_LEN);
    strcpy(item + DIGEST_LEN, rest);
    smartlist_add(added_by, item);
}

/* Gives each guard the version and date that chose it, from its EntryGuardAddedBy line or, for a
 * guard without one, from the state file's version and a date in the guard's lifetime. */
static void apply_guard_added_by(smartlist_t *guards, smartlist_t *added_by,
                                 const or_state_t *state, time_t now)
{
    // A guard that leaves this loop without a version does not last:
    // remove_obsolete_entry_guards() drops it when the list is installed. That happens if its
    // AddedBy time is unreadable, or if it has no such line and the file names no version.
    for (entry_guard_t *e : smartlist_items<entry_guard_t>(guards)) {
        char *sp;
        char *val = nullptr;
        /* The last line for an identity wins. */
        for (char *item : smartlist_items<char>(added_by)) {
            if (mox_memeq(item, e->identity, DIGEST_LEN))
                val = item + DIGEST_LEN;
        }
        // Splits the version from the time by overwriting the first space inside the stored item,
        // so val then reads as the version alone.
        if (val && (sp = strchr(val, ' '))) {
            time_t when;
            *sp++ = '\0';
            if (parse_iso_time(sp, &when) < 0) {
                log_warn(LD_BUG, "Can't read time %s in EntryGuardAddedBy", sp);
            } else {
                e->chosen_by_version = mox_strdup(val);
                e->chosen_on_date = when;
            }
        } else if (state->MoxVersion) {
            e->chosen_by_version = mox_strdup(state->MoxVersion);
            // The true date is unknown, so it is drawn from the same span that
            // add_an_entry_guard() uses.
            e->chosen_on_date = crypto_rand_time_range(now - ENTRY_GUARD_REMOVE_AFTER, now);
        }
        // The path-bias readers set the disabled mark but no time, so the bad period is taken to
        // begin now.
        if (e->path_bias_disabled && !e->bad_since)
            e->bad_since = now;
    }
}

/* Replaces the guard list with guards, which it takes. */
static void install_parsed_guards(smartlist_t *guards, time_t now)
{
    if (entry_guards)
        free_guard_list(entry_guards);
    entry_guards = guards;
    // The list now matches the file, so nothing needs saving unless the removal that follows drops
    // a guard.
    entry_guards_dirty = 0;
    /* An old state file can name guards this version would not keep. */
    if (remove_obsolete_entry_guards(now))
        entry_guards_dirty = 1;
    update_node_guard_status();
}

// Works on a separate list and installs it only if no error occurred and set is nonzero, so a bad
// file leaves the current guards alone. With set 0 it is a pure check of the lines. On -1 *msg
// holds an allocated text.
int entry_guards_parse_state(or_state_t *state, int set, char **msg)
{
    // The guard of the latest EntryGuard line. Detail lines apply to it, and one that comes before
    // the first EntryGuard line is an error.
    entry_guard_t *node = nullptr;
    smartlist_t *new_entry_guards = smartlist_new();
    /* EntryGuardAddedBy texts: the 20-byte identity, then the text after it. Owned. A list,
     * not a map: the file is checked before the process has its hash key. */
    smartlist_t *added_by = smartlist_new();
    const time_t now = approx_time();
    *msg = nullptr;

    for (const config_line_t *line = state->EntryGuards; line && !*msg; line = line->next) {
        if (!strcasecmp(line->key, "EntryGuard")) {
            node = parse_entry_guard_line(line->value, new_entry_guards, msg);
        } else if (!strcasecmp(line->key, "EntryGuardDownSince") ||
                   !strcasecmp(line->key, "EntryGuardUnlistedSince")) {
            if (parse_guard_since_line(line, node, now, msg) < 0)
                break;
        } else if (!strcasecmp(line->key, "EntryGuardAddedBy")) {
            note_guard_added_by(line->value, added_by);
        } else if (!strcasecmp(line->key, "EntryGuardPathBias")) {
            if (!node) {
                *msg = mox_strdup(
                    "Unable to parse entry nodes: EntryGuardPathBias without EntryGuard");
                break;
            }
            parse_path_bias_line(state, node, line->value, set);
        } else if (!strcasecmp(line->key, "EntryGuardPathUseBias")) {
            if (!node) {
                *msg = mox_strdup(
                    "Unable to parse entry nodes: EntryGuardPathUseBias without EntryGuard");
                break;
            }
            parse_path_use_bias_line(state, node, line->value, set);
        } else {
            // An unknown key is skipped with a warning, so it does not cost the user the rest of
            // the guards.
            log_warn(LD_BUG, "Unexpected key %s", line->key);
        }
    }

    apply_guard_added_by(new_entry_guards, added_by, state, now);
    SMARTLIST_FOREACH(added_by, char *, item, mox_free_(item));
    smartlist_free(added_by);

    if (*msg || !set)
        free_guard_list(new_entry_guards);
    else
        install_parsed_guards(new_entry_guards, now);
    return *msg ? -1 : 0;
}

/* ---- The controller's view ---- */

int getinfo_helper_entry_guards(control_connection_t *conn, const char *question, char **answer,
                                const char **errmsg)
{
    (void)conn;
    (void)errmsg;
    // Both names give the same answer. For another question *answer is left untouched and 0 is
    // still returned, so the caller must look at *answer.
    if (strcmp(question, "entry-guards") && strcmp(question, "helper-nodes"))
        return 0;
    smartlist_t *sl = smartlist_new();
    for (const entry_guard_t *e : smartlist_items<entry_guard_t>(guard_list())) {
        const char *status;
        time_t when = 0;
        // The first matching state is reported, so a guard that is both bad and unreachable shows
        // as unusable, with the time it became bad.
        if (!e->made_contact) {
            status = "never-connected";
        } else if (e->bad_since) {
            when = e->bad_since;
            status = "unusable";
        } else if (e->unreachable_since) {
            when = e->unreachable_since;
            status = "down";
        } else {
            status = "up";
        }
        char nbuf[MAX_VERBOSE_NICKNAME_LEN + 1];
        if (const node_t *node = node_get_by_id(e->identity)) {
            node_get_verbose_nickname(node, nbuf);
        } else {
            // Without a node there is no verbose nickname, so the guard is shown as a dollar sign
            // and its hex identity.
            nbuf[0] = '$';
            base16_encode(nbuf + 1, sizeof(nbuf) - 1, e->identity, DIGEST_LEN);
        }
        char *c = nullptr;
        // The time appears for unusable and down guards; the other two states leave it at 0 and
        // print just the name and status.
        if (when) {
            char tbuf[ISO_TIME_LEN + 1];
            format_iso_time(tbuf, when);
            mox_asprintf(&c, "%s %s %s\n", nbuf, status, tbuf);
        } else {
            mox_asprintf(&c, "%s %s\n", nbuf, status);
        }
        smartlist_add(sl, c);
    }
    *answer = smartlist_join_strings(sl, "", 0, nullptr);
    SMARTLIST_FOREACH(sl, char *, c, mox_free_(c));
    smartlist_free(sl);
    return 0;
}

/* ---- Teardown ---- */

void entry_guards_free_all(void)
{
    // Sends no events and saves nothing, so pending changes must be written to the state
    // beforehand. The null pointer lets guard_list() start a fresh list afterwards.
    if (entry_guards) {
        free_guard_list(entry_guards);
        entry_guards = nullptr;
    }
    entry_guards_dirty = 0;
    should_add_entry_nodes = 0;
    bridges_free_all();
    circuit_build_times_free_timeouts(get_circuit_build_times_mutable());
}
