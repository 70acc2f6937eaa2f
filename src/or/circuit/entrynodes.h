/* Entry guards: the few relays a client uses as first hops, kept in the state file. */
#ifndef MOX_OR_CIRCUIT_ENTRYNODES_H
#define MOX_OR_CIRCUIT_ENTRYNODES_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct or_state_t;

/* Updates the guards' usability after new directory information. */
void entry_guards_compute_status(const or_options_t *options, time_t now);
/* Reads the EntryGuards lines of state: with set 0 only checks them, with set 1 replaces the
 * guard list. 0, or -1 with *msg set (caller frees). */
MOX_MUST_CHECK int entry_guards_parse_state(or_state_t *state, int set, char **msg);
/* Writes the guard list into state when it changed since the last call. */
void entry_guards_update_state(or_state_t *state);
/* Notes that the guard list must be rebuilt from EntryNodes. */
void entry_nodes_should_be_added(void);
/* A connection to digest succeeded or failed; negative when the earlier guards should be tried
 * again (the circuits waiting for this one are then closed). */
int entry_guard_register_connect_status(const char *digest, int succeeded, int mark_relay_status,
                                        time_t now);

void entry_guards_free_all(void);

/* Whether guard fractions from ns (or the current consensus) are used: the UseGuardFraction
 * option, or when it is "auto" the consensus parameter of that name. */
int should_apply_guardfraction(const networkstatus_t *ns);

/* A relay's bandwidth split by its guard fraction. */
struct guardfraction_bandwidth_t {
    int guard_bw;     /* the part used as a guard */
    int non_guard_bw; /* the rest */
};
/* Splits bandwidth by guardfraction_percentage (at most 100): the guard part rounded to the
 * nearest integer, the rest. */
void guard_get_guardfraction_bandwidth(guardfraction_bandwidth_t *out, int bandwidth,
                                       uint32_t guardfraction_percentage);

#endif
