/* Bootstrap progress: only forward, notice for new phases and every five points of finer
 * progress, the handshake phase placed by the progress so far, and connection problems counted
 * towards a recommendation. */
#define CONTROL_BOOTSTRAP_PRIVATE
#define HIBERNATE_PRIVATE
#include "or/control/control_bootstrap.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/util_string.h"
#include "or/config/config.h"
#include "or/link/or_connection_st.h"
#include "or/link/orconn_reasons.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

// Progress, connection lists, hibernation state and options are shared by the whole process, so
// they are set up before each test and cleared after it; otherwise the percentage one test reached
// would block the next one's events.
class ControlBootstrapTest : public ::testing::Test
{
  protected:
    // Everything conn() has made. TearDown frees these, so a test must not free them itself.
    std::vector<or_connection_t *> conns_;

    void SetUp() override
    {
        // A fatal failure inside a helper returns only from that helper; this wrapper makes it end
        // SetUp as well.
        ASSERT_NO_FATAL_FAILURE(install_test_options("/tmp/mox_control_bootstrap_nonexistent"));
        connection_lists_init();
        control_bootstrap_reset_for_testing();
        /* A process that has not started counts as hibernating, whose problems are ignored. */
        consider_hibernation(time(nullptr));
    }
    void TearDown() override
    {
        for (or_connection_t *c : conns_)
            connection_free(TO_CONN(c));
        connection_free_all();
        control_bootstrap_reset_for_testing();
        hibernate_reset_for_testing();
        config_free_all();
    }
    // Each call gives a separate connection, which matters because problems are counted per
    // connection. The fixed address and port come back as HOSTADDR in the problem message.
    or_connection_t *conn()
    {
        or_connection_t *c = or_connection_new(CONN_TYPE_OR, AF_INET);
        TO_CONN(c)->address = mox_strdup("192.0.2.7");
        TO_CONN(c)->port = 9001;
        conns_.push_back(c);
        return c;
    }
};

} // namespace

// The call returns 1 when it logs a notice and 0 otherwise. Loading the status stands at 25 and
// connecting to a directory at 5, so the second event would go backwards and leaves both the log
// and the last message as they were.
TEST_F(ControlBootstrapTest, ProgressOnlyMovesForward)
{
    log_capture logs;
    EXPECT_EQ(1, control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_STATUS, 0));
    EXPECT_EQ(0, control_event_bootstrap(BOOTSTRAP_STATUS_CONN_DIR, 0));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL, "Bootstrapped 25%: Loading networkstatus"));
    EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_CONTROL, "Bootstrapped 5%"));
    EXPECT_STREQ("NOTICE BOOTSTRAP PROGRESS=25 TAG=loading_status "
                 "SUMMARY=\"Loading networkstatus consensus\"",
                 control_bootstrap_last_message());
}

/* After a notice at 45, finer progress is logged at notice only every five points. */
TEST_F(ControlBootstrapTest, FinerProgressIsNoticedEveryFivePoints)
{
    ASSERT_EQ(1, control_event_bootstrap(BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS, 0));
    // The phase itself gives a notice at 45, so the next is due at 50. 51 is only one point past
    // that and stays at info.
    const struct {
        int progress;
        int notice;
    } cases[] = {{46, 0}, {47, 0}, {48, 0}, {49, 0}, {50, 1}, {51, 0}};
    for (const auto &c : cases) {
        // A fresh capture for each step, so that the counts concern this step's line alone.
        log_capture logs;
        EXPECT_EQ(c.notice, control_event_bootstrap(BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS,
                                                    c.progress))
            << c.progress;
        const std::string text = "Bootstrapped " + std::to_string(c.progress) + "%";
        EXPECT_EQ(1, logs.count(c.notice ? LOG_NOTICE : LOG_INFO, LD_CONTROL, text)) << c.progress;
    }
    /* Progress already reached is not reported again. */
    EXPECT_EQ(0, control_event_bootstrap(BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS, 49));
}

// The handshake has no fixed percentage: after the starting phase it is reported as 10, and after
// the connection to the first hop as 85.
TEST_F(ControlBootstrapTest, TheHandshakeCountsAsTheDirectoryOrTheFirstHopPhase)
{
    log_capture logs;
    (void)control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
    (void)control_event_bootstrap(BOOTSTRAP_STATUS_HANDSHAKE, 0);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL,
                            "Bootstrapped 10%: Finishing handshake with directory server"));
    (void)control_event_bootstrap(BOOTSTRAP_STATUS_CONN_OR, 0);
    (void)control_event_bootstrap(BOOTSTRAP_STATUS_HANDSHAKE, 0);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL,
                            "Bootstrapped 85%: Finishing handshake with first hop"));
    EXPECT_EQ(1, control_event_bootstrap(BOOTSTRAP_STATUS_DONE, 0));
    /* Once done, nothing more is reported, problems neither. */
    EXPECT_EQ(0, control_event_bootstrap(BOOTSTRAP_STATUS_DONE, 0));
    // Copied into a string, so that the later comparison is with the text as it was and not with a
    // buffer that may have been rewritten.
    const std::string done = control_bootstrap_last_message();
    control_event_bootstrap_problem("late", END_OR_CONN_REASON_DONE, conn());
    EXPECT_EQ(done, control_bootstrap_last_message());
}

TEST_F(ControlBootstrapTest, ProblemsAreCountedOncePerConnectionTowardsAWarning)
{
    (void)control_event_bootstrap(BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS, 47);
    log_capture logs;
    or_connection_t *first = conn();
    // The same connection fails twice, yet the info line below is expected once and the count
    // stays at 1.
    control_event_bootstrap_problem("Connection refused", END_OR_CONN_REASON_REFUSED, first);
    control_event_bootstrap_problem("Connection refused", END_OR_CONN_REASON_REFUSED, first);
    /* Stuck at 47, described by the phase below it that has a name. */
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CONTROL,
                            "Problem bootstrapping. Stuck at 47%: Asking for relay descriptors. "
                            "(Connection refused; CONNECTREFUSED; count 1; recommendation ignore"));
    // 47 lies between two phases, so the number is the exact progress while tag and summary come
    // from the phase that starts at 45.
    EXPECT_STREQ("WARN BOOTSTRAP PROGRESS=47 TAG=requesting_descriptors "
                 "SUMMARY=\"Asking for relay descriptors\" WARNING=\"Connection refused\" "
                 "REASON=CONNECTREFUSED COUNT=1 RECOMMENDATION=ignore "
                 "HOSTID=\"0000000000000000000000000000000000000000\" "
                 "HOSTADDR=\"192.0.2.7:9001\"",
                 control_bootstrap_last_message());
    // Nine more connections raise the count from 1 to 10, where the recommendation is warn and the
    // line is logged as a warning. Reusing the first connection would leave the count at 1.
    for (int i = 2; i <= 10; ++i)
        control_event_bootstrap_problem("Connection refused", END_OR_CONN_REASON_REFUSED, conn());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONTROL, "count 10; recommendation warn"));
    /* No route is worth a warning at once. */
    control_bootstrap_reset_for_testing();
    (void)control_event_bootstrap(BOOTSTRAP_STATUS_CONN_DIR, 0);
    // The count starts again after the reset, so this warning comes with the very first problem
    // and is due to the reason given.
    control_event_bootstrap_problem("No route to host", END_OR_CONN_REASON_NO_ROUTE, conn());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONTROL, "count 1; recommendation warn"));
    /* Progress after a problem replaces the warning line. */
    (void)control_event_bootstrap(BOOTSTRAP_STATUS_CONN_DIR, 7);
    // strcmpstart returns 0 when the text begins with the given prefix.
    EXPECT_EQ(0, strcmpstart(control_bootstrap_last_message(), "NOTICE BOOTSTRAP PROGRESS=7 "));
}

TEST_F(ControlBootstrapTest, AProblemBeforeTheFirstPhaseIsABugNotAnExit)
{
    log_capture logs;
    // No event has been reported yet, so there is no phase to blame: the call logs a bug warning
    // and leaves the last message empty.
    control_event_bootstrap_problem("early", END_OR_CONN_REASON_REFUSED, conn());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "before bootstrapping started"));
    EXPECT_STREQ("", control_bootstrap_last_message());
}

TEST_F(ControlBootstrapTest, UnnamedValuesAreUnknown)
{
    // Both start as null, so the checks below prove that the function sets them even when it
    // returns -1 for a number between two phases.
    const char *tag = nullptr, *summary = nullptr;
    EXPECT_EQ(-1, bootstrap_status_to_string((bootstrap_status_t)47, &tag, &summary));
    EXPECT_STREQ("unknown", tag);
    EXPECT_STREQ("unknown", summary);
    EXPECT_EQ(0, bootstrap_status_to_string(BOOTSTRAP_STATUS_ONEHOP_CREATE, &tag, &summary));
    EXPECT_STREQ("onehop_create", tag);
}
