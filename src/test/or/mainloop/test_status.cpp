/* The heartbeat texts and lines, with the clock given to each call. */
#define HIBERNATE_PRIVATE
#define STATUS_PRIVATE
#include "or/mainloop/status.h"

#include "common/compat_libevent.h"
#include "common/log.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "or/link/relay.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/config/or_options_st.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

// Empty until SetUp has created the directory; TearDown deletes the tree it names.
std::string data_dir;

// Options and libevent are process-wide, so they are set up once before the first test and
// released after the last, not once per test.
class StatusEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/mox-test-status-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        data_dir = tmpl;
        // A fatal failure inside a helper only returns from that helper; the wrapper makes SetUp
        // stop too, before libevent is started.
        ASSERT_NO_FATAL_FAILURE(install_test_options(data_dir.c_str()));
        mox_libevent_cfg cfg = {1, 1, 100};
        mox_libevent_initialize(&cfg);
    }
    void TearDown() override
    {
        config_free_all();
        // With an error code, a failed removal does not throw out of the tear-down.
        std::error_code ec;
        std::filesystem::remove_all(data_dir, ec);
    }
};
// The initialiser registers the environment before main runs. googletest owns the object from then
// on, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment *const status_env =
    ::testing::AddGlobalTestEnvironment(new StatusEnvironment);

// Takes ownership of a heap string: copies it, then frees it. Null becomes readable text, since
// building a std::string from a null pointer is undefined.
std::string take(char *s)
{
    std::string out = s ? s : "(null)";
    mox_free(s);
    return out;
}

TEST(Status, SecsToUptime)
{
    // Leftover seconds are dropped, not rounded: 90061 s is one day, one hour, one minute and a
    // second, giving "1 day 1:01". The singular holds up to 172799 s.
    const struct {
        long secs;
        const char *expected;
    } cases[] = {
        {0, "0:00 hours"},
        {59, "0:00 hours"},
        {60, "0:01 hours"},
        {3599, "0:59 hours"},
        {3600, "1:00 hours"},
        {86399, "23:59 hours"},
        {86400, "1 day 0:00 hours"},
        {86400 + 3600 + 60 + 1, "1 day 1:01 hours"},
        {2 * 86400 - 1, "1 day 23:59 hours"},
        {2 * 86400, "2 days 0:00 hours"},
        {400L * 86400 + 5 * 3600 + 7 * 60, "400 days 5:07 hours"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(secs_to_uptime(c.secs)), c.expected) << c.secs;
}

TEST(Status, BytesToUsage)
{
    // The unit follows from the byte count before rounding, so one byte short of 1 GB prints as
    // "1024.00 MB". Kilobytes are cut to whole numbers, and gigabytes go on past 1024.
    const struct {
        uint64_t bytes;
        const char *expected;
    } cases[] = {
        {0, "0 kB"},
        {1023, "0 kB"},
        {1024, "1 kB"},
        {(UINT64_C(1) << 20) - 1, "1023 kB"},
        {UINT64_C(1) << 20, "1.00 MB"},
        {(UINT64_C(1) << 20) * 3 / 2, "1.50 MB"},
        {(UINT64_C(1) << 30) - 1, "1024.00 MB"},
        {UINT64_C(1) << 30, "1.00 GB"},
        {UINT64_C(5) << 40, "5120.00 GB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(bytes_to_usage(c.bytes)), c.expected) << c.bytes;
}

TEST(Status, FullnessLineSeverity)
{
    // Either value alone raises the line to notice: fullness under 80 or overhead above 15. The
    // limits themselves, 80.0 and 15, stay at info.
    const struct {
        double fullness, overhead;
        int severity;
        const char *text;
    } cases[] = {
        {85.0, 10.0, LOG_INFO, "Average packaged cell fullness: 85.000%. TLS write overhead: 10%"},
        {79.9, 10.0, LOG_NOTICE,
         "Average packaged cell fullness: 79.900%. TLS write overhead: 10%"},
        {80.0, 15.0, LOG_INFO, "Average packaged cell fullness: 80.000%. TLS write overhead: 15%"},
        {100.0, 16.0, LOG_NOTICE,
         "Average packaged cell fullness: 100.000%. TLS write overhead: 16%"},
    };
    for (const auto &c : cases) {
        // A new capture for each case, so the size check sees just this call's message.
        log_capture cap;
        log_heartbeat_fullness(c.fullness, c.overhead);
        EXPECT_EQ(cap.size(), 1u);
        EXPECT_EQ(cap.count(c.severity, LD_HEARTBEAT, c.text), 1) << c.text;
    }
}

class Heartbeat : public ::testing::Test
{
  protected:
    // The tests change process-wide state; without this reset the relay flag, cell counters or
    // uptime would leak into the next test.
    void TearDown() override
    {
        get_options_mutable()->ORPort_set = 0;
        stats_n_data_cells_packaged = stats_n_data_bytes_packaged = 0;
        hibernate_reset_for_testing();
        reset_uptime();
    }
};

TEST_F(Heartbeat, HibernatingClientGetsSuffixAndFullFullness)
{
    hibernate_reset_for_testing();
    ASSERT_TRUE(we_are_hibernating());
    /* Counted cells do not count while hibernating. */
    stats_n_data_cells_packaged = 10;
    // Ten bytes in ten cells would be a fullness far below 1%, so the expected 100% shows that the
    // counters were ignored.
    stats_n_data_bytes_packaged = 10;
    const time_t now = 2000000000;
    reset_uptime();
    add_uptime(86400 + 3600 + 60 + 1);
    log_capture cap;
    EXPECT_EQ(log_heartbeat(now), 0);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_HEARTBEAT,
                        "Heartbeat: Mox's uptime is 1 day 1:01 hours, with 0 circuits open. I've "
                        "sent 0 kB and received 0 kB. We are currently hibernating."),
              1);
    EXPECT_EQ(cap.count(LOG_INFO, LD_HEARTBEAT,
                        "Average packaged cell fullness: 100.000%. TLS write overhead: 0%"),
              1);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_HEARTBEAT, "Accounting enabled"), 0);
}

TEST_F(Heartbeat, AwakeClientComputesFullness)
{
    // The reset state counts as hibernating, so this call has to come first to wake the process.
    consider_hibernation(2000000000);
    ASSERT_FALSE(we_are_hibernating());
    stats_n_data_cells_packaged = 100;
    // Multiplying before dividing keeps the integer result exact: 34860 of 49800 bytes is 70%.
    // Evaluating 7 / 10 first would give 0.
    stats_n_data_bytes_packaged = 100 * 498 * 7 / 10;
    const time_t now = 2000000000;
    reset_uptime();
    add_uptime(59);
    log_capture cap;
    EXPECT_EQ(log_heartbeat(now), 0);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_HEARTBEAT,
                        "Heartbeat: Mox's uptime is 0:00 hours, with 0 circuits open. I've sent "
                        "0 kB and received 0 kB."),
              1);
    // Needed because count accepts partial text: the line expected above would also match one with
    // the hibernating suffix.
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_HEARTBEAT, "We are currently hibernating."), 0);
    // Notice rather than info, since 70 is under the limit of 80.
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_HEARTBEAT,
                        "Average packaged cell fullness: 70.000%. TLS write overhead: 0%"),
              1);
}

/* The uptime is the working time, which starts over (after hibernation, an address change, a
 * spell without directories), not the time since the process started. */
TEST_F(Heartbeat, UptimeIsTheWorkingTime)
{
    consider_hibernation(2000000000);
    ASSERT_FALSE(we_are_hibernating());
    const time_t now = 2000000000;
    // Puts the process start three days back, so that a heartbeat based on process age would
    // differ visibly from the 7500 s of working time, "2:05".
    time_of_process_start = now - 3 * 86400;
    reset_uptime();
    add_uptime(2 * 3600 + 5 * 60);
    log_capture cap;
    EXPECT_EQ(log_heartbeat(now), 0);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_HEARTBEAT, "Heartbeat: Mox's uptime is 2:05 hours, "), 1);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_HEARTBEAT, "Heartbeat: Mox's uptime is 3 days"), 0);
}

TEST_F(Heartbeat, PublicRelayWithoutDescriptorLogsNothing)
{
    consider_hibernation(2000000000);
    ASSERT_FALSE(we_are_hibernating());
    // Makes the process count as a relay; with no descriptor set up, the heartbeat returns -1
    // before it logs either line.
    get_options_mutable()->ORPort_set = 1;
    log_capture cap;
    EXPECT_EQ(log_heartbeat(2000000000), -1);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_HEARTBEAT, "Heartbeat"), 0);
    EXPECT_EQ(cap.count(LOG_INFO, LD_HEARTBEAT, "fullness"), 0);
}

} // namespace
