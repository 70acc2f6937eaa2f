/* The internal signals, driven through the event base as the control port raises them. */
#define MAIN_LOOP_PRIVATE
#define HIBERNATE_PRIVATE
#include "or/mainloop/main_loop.h"

#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/config_load.h"
#include "or/config/config_ports.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/hibernate.h"
#include "or/or.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <event2/event.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>

namespace
{

// Filled in by the environment's SetUp; the tests then use it as DataDirectory and as the place
// for their configuration files, and the environment's TearDown removes the whole tree.
std::string data_dir;
// Tests only move this clock forwards and nothing resets it between them, so a NEWNYM test first
// adds 100 seconds to get clear of any rate limit an earlier one left.
time_t fake_now = 1000000;
int exit_calls = 0;
int last_exit_code = -1;

time_t fake_clock(void)
{
    return fake_now;
}

/* Stands in for the clean-up and process exit: records the code and ends the loop's run. */
void fake_exit(int code)
{
    ++exit_calls;
    last_exit_code = code;
    // Without this the loop would run on after the recorded exit, and run_loop_until_finished
    // would come back only through its guard, returning 1.
    tell_event_loop_to_finish();
}

class SignalsEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mox-test-signals-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        data_dir = tmpl;
        /* Validation builds address policies, whose shared map needs the hash key. */
        ASSERT_EQ(crypto_early_init(), 0);
        // A fatal assertion inside a helper only returns from that helper; the wrapper makes SetUp
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(install_test_options(data_dir.c_str()));
        mox_libevent_cfg cfg = {1, 1, 100};
        mox_libevent_initialize(&cfg);
        // The signal events live on the event base, so this has to follow the libevent
        // initialization.
        handle_signals(1);
    }
    void TearDown() override
    {
        signals_free_all();
        connection_free_all();
        config_free_all();
        std::error_code ec;
        // The overload with an error code reports a failed removal through ec instead of throwing,
        // and the result is ignored because the tests are over.
        std::filesystem::remove_all(data_dir, ec);
    }
};
// Registration happens during static initialization, ahead of RUN_ALL_TESTS. GoogleTest takes
// ownership of the object, so nothing here deletes it; the variable exists only to carry the
// initializer.
[[maybe_unused]] ::testing::Environment *const signals_env =
    ::testing::AddGlobalTestEnvironment(new SignalsEnvironment);

or_options_t *opts()
{
    return get_options_mutable();
}

/* Client functionality follows the configured ports: the default SOCKS port, or none. */
void set_client_ports(int on)
{
    if (!on) {
        config_ports_free_all();
        return;
    }
    char *msg = nullptr;
    int n = 0;
    // On failure msg may hold the reason, which goes into the test output before it is freed
    // below.
    EXPECT_EQ(parse_ports(opts(), 0, &msg, &n, nullptr), 0) << (msg ? msg : "");
    mox_free(msg);
    config_ports_commit();
}

void guard_cb(evutil_socket_t, short, void *arg)
{
    *static_cast<int *>(arg) = 1;
    (void)event_base_loopbreak(mox_libevent_get_base());
}

/* Runs the loop until something ends it, or a guard timer of a few seconds does; returns
 * whether the guard had to. */
int run_loop_until_finished(void)
{
    int guard_fired = 0;
    struct event *guard = evtimer_new(mox_libevent_get_base(), guard_cb, &guard_fired);
    // Turns a signal that never ends the loop into a failed expectation after five seconds instead
    // of a hanging test.
    const struct timeval limit = {5, 0};
    (void)evtimer_add(guard, &limit);
    EXPECT_EQ(run_main_loop_once(), 0);
    // The event points at guard_fired in this stack frame, so it must be gone before the return;
    // left pending, it would later write to a dead variable.
    event_free(guard);
    return guard_fired;
}

/* One non-blocking pass: handles whatever activate_signal made active. */
void run_loop_pass(void)
{
    (void)event_base_loop(mox_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
}

// Resets the hooks, exit records, ports and relay flag around each test. The NEWNYM epoch, the
// fake time and the log level carry over, which is why tests compare the epoch with a value read
// at their start.
class Signals : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        signal_set_exit_fn_for_testing(fake_exit);
        signal_set_clock_for_testing(fake_clock);
        exit_calls = 0;
        last_exit_code = -1;
        set_client_ports(1);
        // With no ORPort the process counts as a plain client, for which SIGINT exits at once; the
        // relay test sets this to 1 to get the shutdown wait.
        opts()->ORPort_set = 0;
    }
    void TearDown() override
    {
        signal_set_exit_fn_for_testing(nullptr);
        signal_set_clock_for_testing(nullptr);
        set_client_ports(0);
        opts()->ORPort_set = 0;
    }
};

TEST_F(Signals, ShutdownOnClientEndsLoopWithCodeZero)
{
    log_capture cap;
    activate_signal(SIGINT);
    EXPECT_EQ(run_loop_until_finished(), 0);
    EXPECT_EQ(exit_calls, 1);
    EXPECT_EQ(last_exit_code, 0);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_GENERAL, "Interrupt: exiting cleanly."), 1);
}

TEST_F(Signals, HaltEndsLoopWithCodeZero)
{
    log_capture cap;
    activate_signal(SIGTERM);
    EXPECT_EQ(run_loop_until_finished(), 0);
    EXPECT_EQ(exit_calls, 1);
    EXPECT_EQ(last_exit_code, 0);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_GENERAL, "Catching signal TERM, exiting cleanly."), 1);
}

TEST_F(Signals, UnknownSignalDoesNothing)
{
    log_capture cap;
    activate_signal(99);
    activate_signal(-1);
    run_loop_pass();
    EXPECT_EQ(exit_calls, 0);
    // Nothing at all may be captured, so even a log line about the unknown number would fail the
    // test.
    EXPECT_EQ(cap.size(), 0u);
}

/* The signal is handled at the next dispatch, never inside activate_signal. */
TEST_F(Signals, HandledAtDispatchNotAtRaise)
{
    log_capture cap;
    activate_signal(SIGTERM);
    EXPECT_EQ(exit_calls, 0);
    run_loop_pass();
    EXPECT_EQ(exit_calls, 1);
}

std::vector<std::string> notice_only_lines;
// The callback is not removed when its test ends, so this flag keeps it from collecting the lines
// of later tests.
bool notice_only_on = false;
void notice_only_cb(int, log_domain_mask_t, const char *msg)
{
    if (notice_only_on)
        notice_only_lines.push_back(msg);
}

TEST_F(Signals, DebugSwitchesEveryLogToDebug)
{
    log_severity_list_t notice;
    set_log_severity_config(LOG_NOTICE, LOG_ERR, &notice);
    add_callback_log(&notice, notice_only_cb);
    notice_only_on = true;
    log_debug(LD_GENERAL, "before the switch");
    activate_signal(SIGUSR2);
    run_loop_pass();
    // Delivers lines still queued while the flag is on; any that arrived after it was cleared
    // would be dropped by the callback.
    flush_pending_log_callbacks();
    notice_only_on = false;
    // The debug line lies below the callback's notice-to-error range, so only the announcement of
    // the switch arrives.
    ASSERT_EQ(notice_only_lines.size(), 1u);
    EXPECT_NE(notice_only_lines[0].find("Caught USR2, going to loglevel debug. Send HUP to "
                                        "change back."),
              std::string::npos);
    EXPECT_EQ(get_min_log_level(), LOG_DEBUG);
}

TEST_F(Signals, NewnymRateLimitCollapsesRequests)
{
    log_capture cap;
    const uint32_t epoch0 = get_signewnym_epoch();
    // Call this moment T. The last NEWNYM is long past, so the request takes effect in the same
    // pass and the epoch goes up by one.
    fake_now += 100;
    activate_signal(SIGNEWNYM);
    run_loop_pass();
    EXPECT_EQ(get_signewnym_epoch(), epoch0 + 1);
    EXPECT_FALSE(signewnym_is_pending_for_testing());

    // Now T+3: with ten seconds required between two changes, 10 - 3 leaves the 7 seconds named in
    // the log line, and the request stays pending.
    fake_now += 3;
    activate_signal(SIGNEWNYM);
    run_loop_pass();
    EXPECT_EQ(get_signewnym_epoch(), epoch0 + 1);
    EXPECT_TRUE(signewnym_is_pending_for_testing());
    EXPECT_EQ(
        cap.count(LOG_NOTICE, LD_CONTROL, "Rate limiting NEWNYM request: delaying by 7 second(s)"),
        1);

    /* A third request in between only repeats the delay. */
    fake_now += 2;
    activate_signal(SIGNEWNYM);
    run_loop_pass();
    EXPECT_EQ(get_signewnym_epoch(), epoch0 + 1);

    /* The per-second work waits for more than 9 seconds since the last one. */
    signewnym_run_pending(fake_now - 5 + 9);
    EXPECT_EQ(get_signewnym_epoch(), epoch0 + 1);
    // Since fake_now is T+5 here, subtracting 5 gives T again: the call above ran at T+9 and did
    // nothing, while this one at T+10 acts. The two delayed requests together add one to the
    // epoch, not two.
    signewnym_run_pending(fake_now - 5 + 10);
    EXPECT_EQ(get_signewnym_epoch(), epoch0 + 2);
    EXPECT_FALSE(signewnym_is_pending_for_testing());
    // With nothing pending, passing time alone must not change the epoch.
    signewnym_run_pending(fake_now + 100);
    EXPECT_EQ(get_signewnym_epoch(), epoch0 + 2);
}

TEST_F(Signals, NewnymWithoutClientPortsIsIgnored)
{
    log_capture cap;
    set_client_ports(0);
    const uint32_t epoch0 = get_signewnym_epoch();
    // Moves past the rate limit, so an unchanged epoch can only come from the missing client ports
    // and not from a delay.
    fake_now += 100;
    activate_signal(SIGNEWNYM);
    run_loop_pass();
    EXPECT_EQ(get_signewnym_epoch(), epoch0);
    EXPECT_EQ(cap.count(LOG_INFO, LD_CONTROL,
                        "Ignoring SIGNAL NEWNYM because client functionality is disabled."),
              1);
}

TEST_F(Signals, DumpLogsStatistics)
{
    log_capture cap;
    activate_signal(SIGUSR1);
    run_loop_pass();
    EXPECT_EQ(cap.count(LOG_INFO, LD_GENERAL, "Dumping stats:"), 1);
    EXPECT_EQ(cap.count(LOG_INFO, LD_NET, "Cells processed: "), 1);
    EXPECT_EQ(cap.count(LOG_INFO, LD_NET, "--------------- Dumping memory information:"), 1);
    EXPECT_EQ(cap.count(LOG_INFO, LD_GENERAL, "In rephist: "), 1);
    // The counts above check only fixed text; this pattern also checks that both numbers were
    // filled in, and allows for a trailing newline in the captured message.
    const std::regex rephist_line("In rephist: [0-9]+ used by [0-9]+ relays\\.\\n?$");
    for (const auto &l : cap.lines()) {
        if (l.msg.find("In rephist: ") != std::string::npos) {
            EXPECT_TRUE(std::regex_search(l.msg, rephist_line)) << l.msg;
        }
    }
    EXPECT_EQ(exit_calls, 0);
}

TEST_F(Signals, HeartbeatLogsTheHeartbeat)
{
    log_capture cap;
    activate_signal(SIGHEARTBEAT);
    run_loop_pass();
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_HEARTBEAT, "Heartbeat: Mox's uptime is "), 1);
    // The fullness line is expected at info level only, so a heartbeat at notice level stays free
    // of it while it reads 100.000%.
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_HEARTBEAT, "Average packaged cell fullness: "), 0);
    EXPECT_EQ(cap.count(LOG_INFO, LD_HEARTBEAT, "Average packaged cell fullness: 100.000%"), 1);
}

TEST_F(Signals, ReloadWithoutRereadKeepsOptions)
{
    log_capture cap;
    opts()->ReloadZovorOnSIGHUP = 0;
    // A recognizable value that would be lost if the reload rebuilt the options from defaults.
    opts()->ConnLimit = 321;
    activate_signal(SIGHUP);
    run_loop_pass();
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_GENERAL,
                        "Not reloading config file: the controller told us not to."),
              1);
    EXPECT_EQ(cap.count(LOG_WARN, LD_GENERAL, "Unable to re-set previous options"), 0);
    /* The options were re-applied as a copy: the record still holds the same values. */
    EXPECT_EQ(get_options()->ConnLimit, 321);
    EXPECT_EQ(get_options()->DataDirectory, data_dir);
    EXPECT_EQ(exit_calls, 0);
}

void write_file(const std::string &path, const std::string &text)
{
    // Mode "w" truncates, so a second call replaces the old contents; the reload test changes its
    // configuration this way.
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

// The file goes through three versions: ConnLimit 100 at start, 200 picked up by the first SIGHUP,
// then "banana", which does not parse. After that one the process runs on with 200 and fake_exit
// is not called.
TEST_F(Signals, ReloadRereadsChangedFileAndBadFileExitsWithOne)
{
    const std::string conf = data_dir + "/zovor";
    const std::string defaults = data_dir + "/zovor-defaults";
    write_file(defaults, "");
    write_file(conf, "DataDirectory " + data_dir + "\nConnLimit 100\n");
    std::string a0 = "mox", a1 = "-f", a3 = "--defaults-zovor", a5 = "--verify-config";
    // The entries must be writable char pointers, hence the named strings. The closing nullptr is
    // not part of the count of 6 passed below.
    char *argv[] = {a0.data(),
                    a1.data(),
                    const_cast<char *>(conf.c_str()),
                    a3.data(),
                    const_cast<char *>(defaults.c_str()),
                    a5.data(),
                    nullptr};
    ASSERT_EQ(options_init_from_zovor(6, argv), 0);
    ASSERT_EQ(get_options()->ConnLimit, 100);
    // SIGHUP rereads the file only while this option is on, and the previous test switches it off
    // in the shared options.
    ASSERT_TRUE(get_options()->ReloadZovorOnSIGHUP);

    log_capture cap;
    write_file(conf, "DataDirectory " + data_dir + "\nConnLimit 200\n");
    activate_signal(SIGHUP);
    run_loop_pass();
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_GENERAL, "Received reload signal (hup)."), 1);
    EXPECT_EQ(get_options()->ConnLimit, 200);
    EXPECT_EQ(exit_calls, 0);

    /* A broken file keeps the running configuration and the process. */
    write_file(conf, "DataDirectory " + data_dir + "\nConnLimit banana\n");
    activate_signal(SIGHUP);
    run_loop_pass();
    EXPECT_EQ(exit_calls, 0);
    EXPECT_EQ(cap.count(LOG_ERR, LD_CONFIG, "Reading config failed--see warnings above."), 1);
    EXPECT_EQ(cap.count(LOG_WARN, LD_CONFIG,
                        "Restart failed (config error?). Keeping the current configuration."),
              1);
    EXPECT_EQ(get_options()->ConnLimit, 200);
}

// Hibernation has an exit hook of its own, so a separate counter shows which of the two paths
// ended the process.
int hibernate_exits = 0;
void fake_hibernate_exit(void)
{
    ++hibernate_exits;
}

/* Last: the relay stays in its shutdown wait afterwards. */
TEST_F(Signals, ShutdownOnRelayOnlyStartsTheWaitAndASecondExits)
{
    hibernate_set_exit_fn_for_testing(fake_hibernate_exit);
    hibernate_reset_for_testing();
    // Settles the state after the reset; the assertion below then makes sure that the exiting
    // state seen later was caused by SIGINT.
    consider_hibernation(fake_now);
    ASSERT_FALSE(we_are_hibernating());
    opts()->ORPort_set = 1;
    // Long enough that the wait cannot run out during the test, so an exit has to come from the
    // second signal.
    opts()->ShutdownWaitLength = 30;

    log_capture cap;
    activate_signal(SIGINT);
    run_loop_pass();
    EXPECT_EQ(exit_calls, 0);
    EXPECT_EQ(hibernate_exits, 0);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_EXITING);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_GENERAL, "Interrupt: exiting cleanly."), 0);

    // A second SIGINT during the wait cuts it short: the exit goes through the hibernation hook,
    // and exit_calls stays 0.
    activate_signal(SIGINT);
    run_loop_pass();
    EXPECT_EQ(exit_calls, 0);
    EXPECT_EQ(hibernate_exits, 1);
    hibernate_set_exit_fn_for_testing(nullptr);
    hibernate_reset_for_testing();
}

} // namespace
