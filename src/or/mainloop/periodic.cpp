/* Periodic events: the generic item, and the scheduling of the table that the top registers. */
#define PERIODIC_PRIVATE
#include "or/mainloop/periodic.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <event2/event.h>

#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/process.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/roles.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerinfo_st.h"

// While one of these is set, it replaces the real path of periodic_schedule, periodic_now or
// periodic_clean_exit. They are tested on each call, so a change takes effect from the next one.
static periodic_schedule_fn_t schedule_override = nullptr;
static periodic_clock_fn_t clock_override = nullptr;
static periodic_exit_fn_t exit_override = nullptr;

void periodic_set_scheduler_for_testing(periodic_schedule_fn_t fn)
{
    schedule_override = fn;
}

void periodic_set_clock_for_testing(periodic_clock_fn_t fn)
{
    clock_override = fn;
}

void periodic_set_exit_fn_for_testing(periodic_exit_fn_t fn)
{
    exit_override = fn;
}

// Only the dispatch reads this clock. Timers count their seconds on the event base, so a replaced
// clock alone makes nothing fire sooner.
static time_t periodic_now(void)
{
    return clock_override ? clock_override() : time(nullptr);
}

/* ---- The generic item ---- */

/* Arms the item's timer to fire once, seconds from now (a null item: the first launch). */
static void periodic_schedule(periodic_event_item_t *item, struct event *ev, int seconds)
{
    // The event is never touched here: nothing becomes pending on the base, and whoever set the
    // override has to run the item.
    if (schedule_override) {
        schedule_override(item, seconds);
        return;
    }
    const struct timeval tv = {seconds, 0};
    if (event_add(ev, &tv) < 0)
        log_warn(LD_BUG, "Couldn't schedule the periodic event %s.", item ? item->name : "launch");
}

// The timer fires once, so an item keeps running only because each dispatch arms it again at its
// end.
void periodic_event_dispatch(int fd, short flags, void *arg)
{
    (void)fd;
    (void)flags;
    auto *item = static_cast<periodic_event_item_t *>(arg);
    // Read once before the work, so last_action_time holds the moment the work began, however long
    // it took.
    const time_t now = periodic_now();
    const int r = item->fn(now, get_options());
    if (r == 0) {
        log_err(LD_BUG, "Invalid return value for periodic event from %s.", item->name);
        mox_assert(r != 0);
    }
    // A result of 60 records now and runs again in 60 seconds; -1 leaves last_action_time as it
    // was and runs again in 1.
    int next_interval = 1;
    if (r > 0) {
        item->last_action_time = now;
        mox_assert(r < MAX_INTERVAL);
        next_interval = r;
    }
    periodic_schedule(item, item->ev, next_interval);
}

void periodic_event_setup(periodic_event_item_t *item)
{
    // A set ev marks the item as set up; overwriting it would lose the only pointer to the first
    // event.
    if (item->ev) {
        log_err(LD_BUG, "Initial dispatch should only be done once.");
        mox_assert(0);
    }
    // The event is created but not added, so nothing is pending yet. It keeps the item's address
    // as its argument, so the item must not move while the event exists.
    item->ev = event_new(mox_libevent_get_base(), -1, 0, periodic_event_dispatch, item);
    mox_assert(item->ev);
}

void periodic_event_launch(periodic_event_item_t *item)
{
    if (!item->ev) {
        log_err(LD_BUG, "periodic_event_launch without periodic_event_setup");
        mox_assert(0);
    }
    // The work runs before this returns, and its result arms the first timer.
    periodic_event_dispatch(-1, EV_TIMEOUT, item);
}

// When an item's own callback calls this, the dispatch arms the timer afterwards with the
// callback's result, which replaces the one second.
void periodic_event_reschedule(periodic_event_item_t *item)
{
    /* Adding a pending event again replaces its timeout. */
    periodic_schedule(item, item->ev, 1);
}

void periodic_event_destroy(periodic_event_item_t *item)
{
    if (!item)
        return;
    mox_event_free(item->ev);
    item->ev = nullptr;
    item->last_action_time = 0;
}

// With now 1000, next 1060 gives 60, and next 1000 or 900 gives 1. The result is never 0, so a
// callback can return it to the dispatch, which rejects 0.
int safe_timer_diff(time_t now, time_t next)
{
    if (next > now) {
        /* A due time near the smallest 32-bit time is a corrupted value, not a real moment. */
        mox_assert(next > (time_t)INT32_MIN + LONGEST_TIMER_PERIOD);
        // Capping before the cast keeps the difference within an int.
        if (next - now > LONGEST_TIMER_PERIOD)
            return LONGEST_TIMER_PERIOD;
        return (int)(next - now);
    }
    return 1;
}

void periodic_clean_exit(int exit_code)
{
    // With an override this function returns, so a caller must still be correct after the call.
    if (exit_override) {
        exit_override(exit_code);
        return;
    }
    main_loop_process_cleanup();
    exit(exit_code);
}

/* ---- The registered table ---- */

/* Stands for the table until one is registered: a process without the top runs no recurring
 * work. */
static periodic_event_item_t no_periodic_events[] = {{nullptr, 0, nullptr, nullptr}};
// Never null, so the loops over the table need only look for the null name at its end.
static periodic_event_item_t *periodic_events = no_periodic_events;
static void (*periodic_events_forget_first_runs)(void) = nullptr;

// Only the pointers change: events already set up in an earlier table are not released, and the
// shortcuts below would still point into it.
void periodic_events_register_table(periodic_event_item_t *items, void (*forget_first_runs)(void))
{
    periodic_events = items ? items : no_periodic_events;
    periodic_events_forget_first_runs = forget_first_runs;
}

static int periodic_events_initialized = 0;
// Shortcuts into the table, null outside the span between initialize_periodic_events and
// periodic_events_free_all.
static periodic_event_item_t *check_descriptor_event = nullptr;
static periodic_event_item_t *fetch_networkstatus_event = nullptr;
static periodic_event_item_t *launch_descriptor_fetches_event = nullptr;
static periodic_event_item_t *check_dns_honesty_event = nullptr;
/* The one-shot timeout that launches every item one second after start-up. */
static struct event *initialize_periodic_events_event = nullptr;

periodic_event_item_t *periodic_events_get_table(void)
{
    return periodic_events;
}

int periodic_events_are_initialized(void)
{
    return periodic_events_initialized;
}

static periodic_event_item_t *find_periodic_event(const char *name)
{
    for (periodic_event_item_t *item = periodic_events; item->name; ++item) {
        if (!strcmp(item->name, name))
            return item;
    }
    return nullptr;
}

void initialize_periodic_events_cb(int fd, short flags, void *arg)
{
    (void)fd;
    (void)flags;
    (void)arg;
    for (periodic_event_item_t *item = periodic_events; item->name; ++item)
        periodic_event_launch(item);
}

void initialize_periodic_events(void)
{
    mox_assert(!periodic_events_initialized);
    periodic_events_initialized = 1;
    // Every item gets its event before the launch is scheduled, because periodic_event_launch
    // asserts that it exists.
    for (periodic_event_item_t *item = periodic_events; item->name; ++item)
        periodic_event_setup(item);
    // A name missing from the table gives null here without a message; the assertion in the
    // matching reschedule function is what reports it.
    check_descriptor_event = find_periodic_event("check_descriptor");
    fetch_networkstatus_event = find_periodic_event("fetch_networkstatus");
    launch_descriptor_fetches_event = find_periodic_event("launch_descriptor_fetches");
    check_dns_honesty_event = find_periodic_event("check_dns_honesty");

    initialize_periodic_events_event =
        event_new(mox_libevent_get_base(), -1, 0, initialize_periodic_events_cb, nullptr);
    mox_assert(initialize_periodic_events_event);
    periodic_schedule(nullptr, initialize_periodic_events_event, 1);
}

void reset_all_main_loop_timers(void)
{
    for (periodic_event_item_t *item = periodic_events; item->name; ++item) {
        // Items without an event are skipped, so a call before set-up does nothing.
        if (item->ev)
            periodic_event_reschedule(item);
    }
}

void reschedule_descriptor_update_check(void)
{
    mox_assert(check_descriptor_event);
    periodic_event_reschedule(check_descriptor_event);
}

void reschedule_directory_downloads(void)
{
    mox_assert(fetch_networkstatus_event);
    mox_assert(launch_descriptor_fetches_event);
    periodic_event_reschedule(fetch_networkstatus_event);
    periodic_event_reschedule(launch_descriptor_fetches_event);
}

void reschedule_dns_honesty_check(void)
{
    // Unlike the two functions above, this one may be called before set-up, and then does nothing.
    if (!periodic_events_initialized)
        return;
    mox_assert(check_dns_honesty_event);
    periodic_event_reschedule(check_dns_honesty_event);
}

void periodic_events_free_all(void)
{
    for (periodic_event_item_t *item = periodic_events; item->name; ++item)
        periodic_event_destroy(item);
    // Dropping a launch that is still pending matters: it would otherwise run on items whose
    // events are gone.
    mox_event_free(initialize_periodic_events_event);
    initialize_periodic_events_event = nullptr;
    // Clearing the flag lets initialize_periodic_events run again; the registered table stays in
    // place for it.
    periodic_events_initialized = 0;
    check_descriptor_event = fetch_networkstatus_event = nullptr;
    launch_descriptor_fetches_event = check_dns_honesty_event = nullptr;
    if (periodic_events_forget_first_runs)
        periodic_events_forget_first_runs();
}
