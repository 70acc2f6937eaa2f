/* Named periodic events: callbacks on the event base that do their work and say how many seconds
 * later they want to run again, and the scheduling of the daemon's table of recurring work. The
 * table names every subsystem's work, so the top (app/app_periodic) registers it. Main thread
 * only. */
#ifndef MOX_OR_MAINLOOP_PERIODIC_H
#define MOX_OR_MAINLOOP_PERIODIC_H

#include <ctime>

struct event;
struct or_options_t;

/* The work of one event at now: the seconds until its next run (1 to MAX_INTERVAL - 1), or a
 * negative value to be asked again in one second. 0 is a programming error. */
typedef int (*periodic_event_helper_t)(time_t now, const or_options_t *options);

struct periodic_event_item_t {
    periodic_event_helper_t fn;
    /* When fn last returned a positive value; 0 before. */
    time_t last_action_time;
    /* Its timer on the base (no socket, not persistent); owned. */
    struct event *ev;
    const char *name;
};

/* The longest wait safe_timer_diff gives (30 days). */
inline constexpr int LONGEST_TIMER_PERIOD = 30 * 86400;
/* Results from this on are programming errors (ten years of 365 days). */
inline constexpr int MAX_INTERVAL = 10 * 365 * 86400;

/* Creates the item's timer event; once per item. */
void periodic_event_setup(periodic_event_item_t *item);
/* Runs the item's dispatch at once; the item must be set up. */
void periodic_event_launch(periodic_event_item_t *item);
/* Moves the item's next run to one second from now. */
void periodic_event_reschedule(periodic_event_item_t *item);
/* Releases the item's event and forgets its last run; null is a no-op. */
void periodic_event_destroy(periodic_event_item_t *item);
/* Seconds from now until next: 1 when next is not later, at most LONGEST_TIMER_PERIOD. */
int safe_timer_diff(time_t now, time_t next);

/* Registers the daemon's table (borrowed; static; ended by an item with a null name) and the
 * function that periodic_events_free_all calls to forget the callbacks' first-run state. Null
 * items register an empty table. Before initialize_periodic_events. */
void periodic_events_register_table(periodic_event_item_t *items, void (*forget_first_runs)(void));
/* Ends the process from a periodic event: the orderly clean-up, then exit with exit_code; tests
 * divert it (periodic_set_exit_fn_for_testing) so that the test process survives. */
void periodic_clean_exit(int exit_code);

/* Sets up every event of the daemon's table and schedules their first runs one second from now,
 * in table order. Needs the event base; once per process until periodic_events_free_all. */
void initialize_periodic_events(void);
/* Whether initialize_periodic_events ran. */
int periodic_events_are_initialized(void);
/* Every event runs again one second from now (after a jump of the clock). */
void reset_all_main_loop_timers(void);
/* "check_descriptor" runs one second from now. Only after initialize_periodic_events. */
void reschedule_descriptor_update_check(void);
/* "fetch_networkstatus" and "launch_descriptor_fetches" run one second from now. Only after
 * initialize_periodic_events. */
void reschedule_directory_downloads(void);
/* "check_dns_honesty" runs one second from now, when the events are set up. */
void reschedule_dns_honesty_check(void);
/* Destroys every event of the table and forgets the first-run flags. */
void periodic_events_free_all(void);

#ifdef PERIODIC_PRIVATE
/* The timer callback: runs the item's work and schedules its next run. */
void periodic_event_dispatch(int fd, short flags, void *arg);
/* The one-shot callback that launches every item of the table in order. */
void initialize_periodic_events_cb(int fd, short flags, void *arg);
/* The registered table: 25 items, then one with a null name (only that one when none is
 * registered). Borrowed; static. */
periodic_event_item_t *periodic_events_get_table(void);
/* Where the next run of an item goes instead of the event base (seconds from now; a null item is
 * the one-shot first launch); null restores the base. Tests drive the table through it with a
 * mock clock. */
typedef void (*periodic_schedule_fn_t)(periodic_event_item_t *item, int seconds);
void periodic_set_scheduler_for_testing(periodic_schedule_fn_t fn);
/* The clock the dispatch reads; null restores time(). */
typedef time_t (*periodic_clock_fn_t)(void);
void periodic_set_clock_for_testing(periodic_clock_fn_t fn);
/* Where periodic_clean_exit goes ("check_ed_keys" ends the process through it); null restores the
 * clean-up and exit. */
typedef void (*periodic_exit_fn_t)(int exit_code);
void periodic_set_exit_fn_for_testing(periodic_exit_fn_t fn);
#endif

#endif
