/*
 * Tests the table of periodic events and the rules for arming their timers, without a running
 * event loop. The fixture swaps in a clock that returns fake_now and a scheduler that appends to
 * armed, so a test moves time by assignment and reads each delay from the vector. Tests then call
 * the launch and dispatch functions by hand, in the place of libevent. Because armed keeps
 * growing, a test clears it before the call it wants to measure. The tests also share the global
 * options and the event table, which is why the fixture frees the events after each test.
 */
#define PERIODIC_PRIVATE
#include "or/mainloop/periodic.h"

#include "common/log.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/or.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <event2/event.h>

#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{

// Seconds since the epoch as the code under test sees them; SetUp puts it back to 1700000000, so a
// test may move it freely.
time_t fake_now = 0;
time_t fake_clock(void)
{
    return fake_now;
}

/* Every arming of a timer, in order: the item (null for the first launch) and its delay. */
struct Armed {
    periodic_event_item_t *item;
    int seconds;
};
std::vector<Armed> armed;
void record_schedule(periodic_event_item_t *item, int seconds)
{
    armed.push_back({item, seconds});
}

// The order matters: entries are compared by index with the table and again with the order in
// which the first launch arms the timers.
const char *const EXPECTED_NAMES[] = {
    "rotate_onion_key",
    "check_ed_keys",
    "launch_descriptor_fetches",
    "reset_descriptor_failures",
    "rotate_x509_certificate",
    "add_entropy",
    "launch_reachability_tests",
    "downrate_stability",
    "save_stability",
    "check_authority_cert",
    "check_expired_networkstatus",
    "write_stats_file",
    "record_bridge_stats",
    "clean_caches",
    "rend_cache_failure_clean",
    "retry_dns",
    "check_descriptor",
    "check_for_reachability_bw",
    "fetch_networkstatus",
    "retry_listeners",
    "expire_old_ciruits_serverside",
    "check_dns_honesty",
    "write_bridge_ns",
    "check_fw_helper_app",
    "heartbeat",
};

// Walks the table up to the entry whose name is null. The result points into the live table, so a
// caller sees last_action_time change as events run; an unknown name gives null.
periodic_event_item_t *find(const char *name)
{
    for (periodic_event_item_t *item = periodic_events_get_table(); item->name; ++item)
        if (!strcmp(item->name, name))
            return item;
    return nullptr;
}

class Periodic : public ::testing::Test
{
  protected:
    // Both hooks are in place before a test touches an event, so no arming escapes the record.
    void SetUp() override
    {
        install_test_options_once();
        fake_now = 1700000000;
        armed.clear();
        periodic_set_clock_for_testing(fake_clock);
        periodic_set_scheduler_for_testing(record_schedule);
    }
    // The events are freed while the test clock and scheduler are still installed; the hooks are
    // cleared last.
    void TearDown() override
    {
        periodic_events_free_all();
        periodic_set_clock_for_testing(nullptr);
        periodic_set_scheduler_for_testing(nullptr);
    }
};

TEST_F(Periodic, TheTwentyFiveEventsAreRegisteredByName)
{
    const periodic_event_item_t *table = periodic_events_get_table();
    size_t n = 0;
    while (table[n].name)
        ++n;
    // This has to be fatal: the loop below indexes EXPECTED_NAMES up to n, and a longer table
    // would read past its end.
    ASSERT_EQ(n, std::size(EXPECTED_NAMES));
    for (size_t i = 0; i < n; ++i) {
        EXPECT_STREQ(table[i].name, EXPECTED_NAMES[i]);
        EXPECT_NE(table[i].fn, nullptr) << table[i].name;
    }
    EXPECT_EQ(table[n].fn, nullptr);
}

/* Drives the whole table with the mock clock: set-up arms one launch a second ahead, the
 * launch runs every callback in table order, and each next run lies as far ahead as its
 * callback said (one second for "not now"). */
TEST_F(Periodic, FirstRunsOneSecondAfterStartThenRescheduleFromResults)
{
    const time_t start = fake_now;
    initialize_periodic_events();
    EXPECT_TRUE(periodic_events_are_initialized());
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].item, nullptr);
    EXPECT_EQ(armed[0].seconds, 1);
    for (periodic_event_item_t *item = periodic_events_get_table(); item->name; ++item) {
        EXPECT_NE(item->ev, nullptr) << item->name;
        EXPECT_EQ(item->last_action_time, 0) << item->name;
    }

    // Drops the record of the launch timer itself, so that what follows holds one entry per event.
    armed.clear();
    fake_now = start + 1;
    // Called with what libevent passes when a timer without a descriptor fires: -1 and EV_TIMEOUT.
    initialize_periodic_events_cb(-1, EV_TIMEOUT, nullptr);
    ASSERT_EQ(armed.size(), std::size(EXPECTED_NAMES));
    std::map<std::string, int> first_delay;
    for (size_t i = 0; i < armed.size(); ++i) {
        ASSERT_NE(armed[i].item, nullptr);
        EXPECT_STREQ(armed[i].item->name, EXPECTED_NAMES[i]) << "launch order";
        const int d = armed[i].seconds;
        EXPECT_GE(d, 1);
        EXPECT_LT(d, MAX_INTERVAL);
        first_delay[armed[i].item->name] = d;
    }
    /* A client: the relay-only work says "not now" (-1: asked again in a second, no action
     * remembered), the fixed intervals are the table's and are remembered as the last action. */
    const int heartbeat = get_options()->HeartbeatPeriod ? get_options()->HeartbeatPeriod : -1;
    // Five events are left out here (launch_descriptor_fetches, downrate_stability,
    // write_stats_file, fetch_networkstatus and retry_listeners); for them just the range check
    // above applies.
    const std::map<std::string, int> expected = {
        {"rotate_onion_key", -1},
        {"check_ed_keys", -1},
        {"reset_descriptor_failures", 3600},
        {"rotate_x509_certificate", 7200},
        {"add_entropy", 3600},
        {"launch_reachability_tests", 10},
        {"save_stability", 1800},
        {"check_authority_cert", 300},
        {"check_expired_networkstatus", 120},
        {"record_bridge_stats", -1},
        {"clean_caches", 1800},
        {"rend_cache_failure_clean", 30},
        {"retry_dns", 600},
        {"check_descriptor", 60},
        {"check_for_reachability_bw", 60},
        {"expire_old_ciruits_serverside", 11},
        {"check_dns_honesty", -1},
        {"write_bridge_ns", -1},
        {"check_fw_helper_app", -1},
        {"heartbeat", heartbeat},
    };
    for (const auto &[name, result] : expected) {
        // For example, 7200 must give a delay of 7200 and a last action at start + 1, while -1
        // gives a delay of 1 and leaves the last action at 0.
        EXPECT_EQ(first_delay[name], result < 0 ? 1 : result) << name;
        EXPECT_EQ(find(name.c_str())->last_action_time, result < 0 ? 0 : start + 1) << name;
    }

    /* The timers then fire when they were armed for: run each due item at its due time for a
     * simulated minute and check that "not now" items come back every second. */
    std::map<periodic_event_item_t *, time_t> due;
    // fake_now is start + 1 here, so an item with a delay of 1 is due at start + 2, the first tick
    // of the loop below.
    for (const Armed &a : armed)
        due[a.item] = fake_now + a.seconds;
    periodic_event_item_t *every_second = find("rotate_onion_key");
    int every_second_runs = 0;
    // Sixty ticks, both ends included, which is where the count of 60 below comes from.
    for (time_t t = start + 2; t <= start + 61; ++t) {
        fake_now = t;
        for (auto &[item, when] : due) {
            if (when != t)
                continue;
            armed.clear();
            periodic_event_dispatch(-1, EV_TIMEOUT, item);
            ASSERT_EQ(armed.size(), 1u);
            // The delay counts from the tick at which the item ran. It is written through the
            // reference into the map, so the next due time is kept for later ticks.
            when = t + armed[0].seconds;
            if (item == every_second)
                ++every_second_runs;
        }
    }
    EXPECT_EQ(every_second_runs, 60);
    EXPECT_EQ(every_second->last_action_time, 0) << "never a positive result on a client";
    // It ran at start + 1 and asked for 60 seconds, so its second run falls exactly on the last
    // tick.
    EXPECT_EQ(find("check_descriptor")->last_action_time, start + 61);
}

/* The dispatch rules on a callback of our own. */
int scripted_result = 0;
// Ignores its arguments and returns what the test stored last, so the test picks the result that
// the dispatcher has to handle.
int scripted(time_t, const or_options_t *)
{
    return scripted_result;
}

TEST_F(Periodic, DispatchFollowsTheResult)
{
    // A local item outside the table, so the test destroys it itself before it goes out of scope.
    periodic_event_item_t item = {scripted, 0, nullptr, "scripted"};
    periodic_event_setup(&item);
    ASSERT_NE(item.ev, nullptr);

    struct Case {
        int result;
        int next;
        time_t last_action;
    };
    // A negative result of whatever size means one second and no remembered action. A positive one
    // is used as the delay, up to MAX_INTERVAL - 1, and the current time is stored.
    const Case cases[] = {
        {-1, 1, 0},
        {-5, 1, 0},
        {5, 5, 1700000000},
        {MAX_INTERVAL - 1, MAX_INTERVAL - 1, 1700000000},
    };
    for (const Case &c : cases) {
        armed.clear();
        // Cleared for each case, or a time stored by an earlier positive result would hide whether
        // a negative one leaves the field alone.
        item.last_action_time = 0;
        scripted_result = c.result;
        periodic_event_launch(&item);
        ASSERT_EQ(armed.size(), 1u) << c.result;
        EXPECT_EQ(armed[0].item, &item);
        EXPECT_EQ(armed[0].seconds, c.next) << c.result;
        EXPECT_EQ(item.last_action_time, c.last_action) << c.result;
    }

    armed.clear();
    // The last case asked for MAX_INTERVAL - 1 seconds; rescheduling does not repeat that delay
    // but asks for one second.
    periodic_event_reschedule(&item);
    ASSERT_EQ(armed.size(), 1u);
    EXPECT_EQ(armed[0].seconds, 1);

    periodic_event_destroy(&item);
    EXPECT_EQ(item.ev, nullptr);
    EXPECT_EQ(item.last_action_time, 0);
    periodic_event_destroy(nullptr);
}

using PeriodicDeathTest = Periodic;

// Each EXPECT_DEATH statement runs in a child process, so the item in the parent keeps its state
// from one check to the next. The DeathTest suffix makes GoogleTest run this suite ahead of the
// ordinary ones.
TEST_F(PeriodicDeathTest, ZeroOrTenYearsIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    periodic_event_item_t item = {scripted, 0, nullptr, "scripted"};
    periodic_event_setup(&item);
    scripted_result = 0;
    EXPECT_DEATH(periodic_event_launch(&item),
                 "Invalid return value for periodic event from scripted");
    // The limit itself is refused, while MAX_INTERVAL - 1 passes in DispatchFollowsTheResult.
    scripted_result = MAX_INTERVAL;
    EXPECT_DEATH(periodic_event_launch(&item), "r < MAX_INTERVAL");
    EXPECT_DEATH(periodic_event_setup(&item), "Initial dispatch should only be done once");
    // Destroying resets ev to null, which turns the same launch call into one without a set-up.
    periodic_event_destroy(&item);
    EXPECT_DEATH(periodic_event_launch(&item),
                 "periodic_event_launch without periodic_event_setup");
}

// A time 40 days ahead is cut to the longest period, and one that is now or 100 seconds past
// becomes 1, so the result stays usable as a timer delay.
TEST(SafeTimerDiff, ClampsToOneAndThirtyDays)
{
    const time_t now = 1700000000;
    EXPECT_EQ(safe_timer_diff(now, now + 40 * 86400), LONGEST_TIMER_PERIOD);
    EXPECT_EQ(safe_timer_diff(now, now + 5), 5);
    EXPECT_EQ(safe_timer_diff(now, now), 1);
    EXPECT_EQ(safe_timer_diff(now, now - 100), 1);
    EXPECT_EQ(safe_timer_diff(now, now + LONGEST_TIMER_PERIOD), LONGEST_TIMER_PERIOD);
}

/* The heartbeat is asked every second while its period is 0; once set, its first run only
 * schedules and the next one logs. */
TEST_F(Periodic, HeartbeatSkipsItsFirstRun)
{
    initialize_periodic_events();
    periodic_event_item_t *hb = find("heartbeat");
    ASSERT_NE(hb, nullptr);
    or_options_t *options = get_options_mutable();
    // The options object is shared with the other tests, so its period is put back at the end.
    const int saved = options->HeartbeatPeriod;
    log_capture logs;

    options->HeartbeatPeriod = 0;
    // These runs do not use up the skipped first run: after the period is set, the next launch
    // still logs nothing.
    for (int i = 0; i < 3; ++i) {
        armed.clear();
        periodic_event_launch(hb);
        ASSERT_EQ(armed.size(), 1u);
        EXPECT_EQ(armed[0].seconds, 1);
    }
    options->HeartbeatPeriod = 3600;
    armed.clear();
    periodic_event_launch(hb);
    EXPECT_EQ(armed.at(0).seconds, 3600);
    EXPECT_EQ(logs.count(LOG_NOTICE, LD_ALL_DOMAINS, "Heartbeat: "), 0);
    armed.clear();
    periodic_event_launch(hb);
    EXPECT_EQ(armed.at(0).seconds, 3600);
    EXPECT_GE(logs.count(LOG_NOTICE, LD_ALL_DOMAINS, "Heartbeat: "), 1);
    options->HeartbeatPeriod = saved;
}

/* A failed rebuild of the TLS contexts is logged and retried at the next run; the process goes
 * on (the build cannot make link contexts yet, so every rebuild fails here). */
TEST_F(Periodic, TlsRotationFailureKeepsRunning)
{
    initialize_periodic_events();
    periodic_event_item_t *rot = find("rotate_x509_certificate");
    ASSERT_NE(rot, nullptr);
    log_capture logs;
    periodic_event_launch(rot);
    EXPECT_EQ(logs.count(LOG_WARN, LD_BUG, "Error reinitializing TLS context"), 0) << "first run";
    // Unlike the first run, both of these try a rebuild. Each adds one warning, two in total, and
    // still asks for the usual 7200 seconds.
    for (int i = 0; i < 2; ++i) {
        armed.clear();
        periodic_event_launch(rot);
        EXPECT_EQ(armed.at(0).seconds, 7200);
    }
    EXPECT_EQ(logs.count(LOG_WARN, LD_BUG, "Error reinitializing TLS context"), 2);
}

} // namespace
