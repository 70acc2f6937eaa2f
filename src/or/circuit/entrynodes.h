/* Entry guards: the few relays a client uses as first hops, kept in order of preference and
 * saved in the state file; their choice, their usability, their retry schedule after failed
 * connections and their re-evaluation when directory information changes. */
#ifndef MOX_OR_CIRCUIT_ENTRYNODES_H
#define MOX_OR_CIRCUIT_ENTRYNODES_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct or_state_t;
struct node_t;
struct control_connection_t;
struct smartlist_t;

/* One entry guard. The guard list owns it. */
struct entry_guard_t {
    char nickname[MAX_NICKNAME_LEN + 1];
    char identity[DIGEST_LEN];
    /* When it was chosen, moved back by a random time of up to 30 days. */
    time_t chosen_on_date;
    char *chosen_by_version; /* owned; may be null */
    /* A connection to it succeeded once, or it was added to fill the list. */
    unsigned int made_contact : 1;
    /* Try it even though it is marked unreachable. */
    unsigned int can_retry : 1;
    unsigned int path_bias_noticed : 1;
    unsigned int path_bias_warned : 1;
    unsigned int path_bias_extreme : 1;
    unsigned int path_bias_disabled : 1; /* makes the guard unusable, for good */
    unsigned int path_bias_use_noticed : 1;
    unsigned int path_bias_use_extreme : 1;
    unsigned int is_dir_cache : 1;
    time_t bad_since;         /* 0, or since when it is unusable */
    time_t unreachable_since; /* 0, or since when connections to it fail */
    time_t last_attempted;    /* the last connection attempt while unreachable */
    /* Path-bias counts; scaled down over time, hence fractional. */
    double circ_attempts;
    double circ_successes;
    double successful_circuits_closed;
    double collapsed_circuits;
    double unusable_circuits;
    double timeouts;
    double use_attempts;
    double use_successes;
};

/* Needs of entry_is_live. */
enum entry_is_live_flags_t : unsigned {
    ENTRY_NEED_UPTIME = 1u,
    ENTRY_NEED_CAPACITY = 2u,
    ENTRY_ASSUME_REACHABLE = 4u,
    ENTRY_NEED_DESCRIPTOR = 8u,
};

/* Seconds a guard is kept after it became bad, and the span chosen_on_date is moved back by. */
constexpr time_t ENTRY_GUARD_REMOVE_AFTER = 30 * 24 * 60 * 60;
/* Bounds of the guard lifetime, and the default. */
constexpr int MIN_GUARD_LIFETIME = 86400 * 30;
constexpr int MAX_GUARD_LIFETIME = 86400 * 1826;
constexpr int DFLT_GUARD_LIFETIME = 86400 * 60;

/* The first hop for a circuit with build state `state` (may be null), or null. Borrowed from
 * the node list. */
const node_t *choose_random_entry(cpath_build_state_t *state);
/* A directory guard, or null. type is the directory information wanted. Borrowed. */
const node_t *choose_random_dirguard(dirinfo_type_t type);
/* How many guards the guard choice without a circuit would choose among. */
int entry_guards_count_usable_choices(void);
/* Adds chosen (or, when null, a newly chosen relay) as a guard; see the source for the flags.
 * The node added, or null. Borrowed. The caller marks the list changed. */
const node_t *add_an_entry_guard(const node_t *chosen, int reset_status, int prepend,
                                 int for_discovery, int for_directory);
/* The guard's node when it is usable under flags (entry_is_live_flags_t), else null with a
 * static reason in *msg. */
const node_t *entry_is_live(const entry_guard_t *e, unsigned flags, const char **msg);
/* Usable guards for circuits (for_directory 0) or directory fetches. */
int num_live_entry_guards(int for_directory);
/* The guard of that identity, or null. Borrowed; valid until the list changes. */
entry_guard_t *entry_guard_get_by_id_digest(const char *digest);
/* The guard list (entry_guard_t), made empty when missing. Borrowed. */
const smartlist_t *get_entry_guards(void);
/* A connection to the relay of digest succeeded or failed at now. 0, or -1 when the caller
 * should close the new connection because earlier guards are to be retried first. */
int entry_guard_register_connect_status(const char *digest, int succeeded, int mark_relay_status,
                                        time_t now);
/* Updates the guards' usability after new directory information and drops dead and obsolete
 * guards. */
void entry_guards_compute_status(const or_options_t *options, time_t now);
/* Drops every guard. */
void remove_all_entry_guards(void);
/* Notes that the configured EntryNodes must be merged in at the next choice. */
void entry_nodes_should_be_added(void);
/* EntryNodes is set or UseBridges is on. */
int entry_list_is_constrained(const or_options_t *options);
/* For a constrained list: whether some guard is known and none of them runs; ..._retry_all also
 * makes every known guard that does not run usable again. */
int entries_known_but_down(const or_options_t *options);
int entries_retry_all(const or_options_t *options);
/* Writes the guard lines into state when the list changed since the last call. */
void entry_guards_update_state(or_state_t *state);
/* Reads the EntryGuards lines of state: with set 0 only checks them, with set 1 replaces the
 * guard list. 0, or -1 with *msg set (caller frees). */
MOX_MUST_CHECK int entry_guards_parse_state(or_state_t *state, int set, char **msg);
/* GETINFO "entry-guards" (or "helper-nodes"): 0 with *answer set (caller frees); other
 * questions give 0 and no answer. */
int getinfo_helper_entry_guards(control_connection_t *conn, const char *question, char **answer,
                                const char **errmsg);
/* Marks exactly the guards' nodes as used as guards. */
void update_node_guard_status(void);
/* The list changed: it is saved within 30 seconds (600 with AvoidDiskWrites). */
void entry_guards_changed(void);
/* Frees the guard list, the bridge list and the build-time learner's recent-circuit ring. */
void entry_guards_free_all(void);

#ifdef ENTRYNODES_PRIVATE
/* Whether a guard marked unreachable is due for another try at now. */
int entry_is_time_to_retry(const entry_guard_t *e, time_t now);
/* How many guards are wanted. */
int decide_num_guards(const or_options_t *options, int for_directory);
/* Drops guards past their lifetime or of no recognised version. 1 when one went. */
int remove_obsolete_entry_guards(time_t now);
/* Whether the list needs saving. */
int entry_guards_are_dirty(void);
#endif

#endif
