/* Bandwidth accounting and hibernation: the bytes of each accounting period, their record in the
 * state file, the wake-up time of the period, and the state machine that stops accepting
 * connections near the quota, sleeps past it and carries the orderly shutdown of a relay. */
#ifndef MOX_OR_MAINLOOP_HIBERNATE_H
#define MOX_OR_MAINLOOP_HIBERNATE_H

#include "common/util.h"

#include <cstdint>
#include <ctime>

struct or_options_t;
struct or_state_t;
struct control_connection_t;

enum hibernate_state_t {
    HIBERNATE_STATE_LIVE = 1,
    HIBERNATE_STATE_EXITING = 2,      /* shutting down */
    HIBERNATE_STATE_LOWBANDWIDTH = 3, /* listeners closed, existing connections kept */
    HIBERNATE_STATE_DORMANT = 4,      /* every relay connection closed */
    HIBERNATE_STATE_INITIAL = 5,      /* before the first decision; counts as hibernating */
};

/* Parses options->AccountingStart and, unless validate_only, makes it current. 0, or -1 after a
 * warning. */
MOX_MUST_CHECK int accounting_parse_options(const or_options_t *options, int validate_only);
/* Whether options turn accounting on (AccountingMax non-zero). */
int accounting_is_enabled(const or_options_t *options);
/* Seconds from the start to the end of the current period. */
int accounting_get_interval_length(void);
/* When the current period ends. */
time_t accounting_get_end_time(void);
/* Counts bytes moved since the last call over `seconds` whole seconds; a gap of 10 seconds or
 * more adds no active time. */
void accounting_add_bytes(size_t n_read, size_t n_written, int seconds);
/* The bytes of this period that count against the quota under AccountingRule. */
uint64_t get_accounting_bytes(void);
/* Reads the record of the state file if no period is known yet, continues or starts the period
 * containing now, and chooses its wake-up time. */
void configure_accounting(time_t now);
/* Starts a new period once the current one has ended, and records the counters in the state
 * record when that is due. */
void accounting_run_housekeeping(time_t now);
/* Copies the counters into state and asks for a save soon. Returns 0. */
int accounting_record_bandwidth_usage(time_t now, or_state_t *state);
/* The once-a-second hibernation decision. */
void consider_hibernation(time_t now);
/* Starts the orderly shutdown of a relay; exits at once when already hibernating or exiting. */
void hibernate_begin_shutdown(void);
/* Whether the process is in any state but LIVE. */
int we_are_hibernating(void);
/* DisableNetwork is set or the process hibernates: 0 or 1. */
int net_is_disabled(void);
/* The GETINFO items under "accounting/". Always 0; *answer gets the reply (caller frees), or null
 * for an unknown item. */
int getinfo_helper_accounting(control_connection_t *conn, const char *question, char **answer,
                              const char **errmsg);

#ifdef HIBERNATE_PRIVATE
enum time_unit_t {
    UNIT_MONTH = 1,
    UNIT_WEEK = 2,
    UNIT_DAY = 3,
};

/* The start of the period containing now, or of the one after it. */
time_t start_of_accounting_period_containing(time_t now);
time_t start_of_accounting_period_after(time_t now);
/* The soft and hard limits of the quota; 1 when reached. */
int hibernate_soft_limit_reached(void);
int hibernate_hard_limit_reached(void);
/* The soft-limit threshold in bytes; 0 when accounting is off. */
uint64_t hibernate_soft_limit_bytes(void);

hibernate_state_t hibernate_get_state(void);
time_t hibernate_get_end_time(void);
time_t hibernate_get_shutdown_time(void);
time_t accounting_get_start_time(void);
time_t accounting_get_wakeup_time(void);
uint64_t accounting_get_expected_usage(void);
uint32_t accounting_get_seconds_active(void);
/* The parsed AccountingStart: unit, day, hour and minute. */
void accounting_get_start_config(time_unit_t *unit, int *day, int *hour, int *min);

/* Replaces the clean-up and exit that end the process after a shutdown; null restores them. */
typedef void (*hibernate_exit_fn_t)(void);
void hibernate_set_exit_fn_for_testing(hibernate_exit_fn_t fn);
/* Forgets every period, counter and decision: the state at start-up. */
void hibernate_reset_for_testing(void);
/* Sets the counters and the expected usage of the current period. */
void accounting_set_counters_for_testing(uint64_t n_read, uint64_t n_written,
                                         uint32_t seconds_active, uint64_t expected_usage);
#endif

#endif
