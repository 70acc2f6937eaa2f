/*
 * Checks when a failed or repeated download may be tried again. Most tests build a status record,
 * drive it through the failure, attempt and reset calls, and compare the time they return with a
 * fixed now plus a schedule entry. The schedules come from the global options and a reset reads
 * the cached time, so the fixtures set both before each test. The first fixture installs short
 * schedules with telling numbers, the second keeps the defaults of the option table, and the third
 * gives every consensus schedule a delay of its own to show which was chosen.
 */
#include "or/nodelist/download_status.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "common/address.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/download_status_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "support/log_capture.h"
#include "support/test_network.h"
#include "support/test_options.h"

namespace
{

/* Replaces an option's schedule with the given delays. */
void set_schedule(smartlist_t **sched, std::initializer_list<int> delays)
{
    // The list owns its integers, so they are freed before the list that points to them. A null
    // schedule has nothing to free.
    if (*sched) {
        SMARTLIST_FOREACH(*sched, int *, d, mox_free_(d));
        smartlist_free(*sched);
    }
    *sched = smartlist_new();
    for (int delay : delays) {
        // Each delay gets its own allocation from mox_malloc, because a later call frees it with
        // mox_free_. A pointer into the initializer list would dangle once the call returns.
        int *d = static_cast<int *>(mox_malloc(sizeof(int)));
        *d = delay;
        smartlist_add(*sched, d);
    }
}

// Gives each schedule different numbers, so an expected time also tells which schedule was read: a
// delay of 200 can only come from the bridge list, and one of 60 only from the client's.
class DownloadStatusTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Options are installed anew for each test, so a test may set DirPort_set or swap a
        // schedule without touching the next one.
        ASSERT_NO_FATAL_FAILURE(install_test_options("/tmp/mox_download_status_nonexistent"));
        or_options_t *o = get_options_mutable();
        // Entry 0 is the delay after a reset, and the first counted failure already uses entry 1.
        // With {0, 10, 60} the first failure therefore waits 10 seconds and not 0.
        set_schedule(&o->TestingClientDownloadSchedule, {0, 10, 60});
        set_schedule(&o->TestingServerDownloadSchedule, {1, 2});
        set_schedule(&o->TestingBridgeDownloadSchedule, {100, 200});
        set_schedule(&o->TestingServerConsensusDownloadSchedule, {11});
        set_schedule(&o->TestingClientConsensusDownloadSchedule, {22});
        set_schedule(&o->ClientBootstrapConsensusAuthorityOnlyDownloadSchedule, {33});
        set_schedule(&o->ClientBootstrapConsensusAuthorityDownloadSchedule, {44});
        set_schedule(&o->ClientBootstrapConsensusFallbackDownloadSchedule, {55});
        // A reset takes no time argument and works from the cached time. Without this line the
        // times expected after a reset would not be based on NOW.
        update_approx_time(NOW);
    }
    void TearDown() override
    {
        config_free_all();
    }
    static constexpr time_t NOW = 1000000;
};

/* A failure-counted status walks its schedule and then stays at the last delay. */
TEST_F(DownloadStatusTest, FailuresWalkTheScheduleAndStayAtItsEnd)
{
    // The first three fields are the next attempt time, the failure count and the attempt count.
    download_status_t dls = {0, 0, 0, DL_SCHED_GENERIC, DL_WANT_ANY_DIRSERVER,
                             DL_SCHED_INCREMENT_FAILURE};
    // The failure count is the index into {0, 10, 60}: one failure gives 10 and two give 60. Three
    // and four lie past the end and stay at 60.
    const time_t want[] = {NOW + 10, NOW + 60, NOW + 60, NOW + 60};
    for (time_t w : want)
        EXPECT_EQ(w, download_status_increment_failure(&dls, 0, nullptr, 0, NOW));
    EXPECT_EQ(4, download_status_get_n_failures(&dls));
    EXPECT_EQ(4, download_status_get_n_attempts(&dls));
    // The fourth failure set the time to NOW + 60, and a status is ready from exactly that second
    // on. The last argument is a limit on failures: with four counted, a limit of 10 lets the
    // status through and a limit of 3 holds it back even though the time has come.
    EXPECT_FALSE(download_status_is_ready(&dls, NOW + 59, 10));
    EXPECT_TRUE(download_status_is_ready(&dls, NOW + 60, 10));
    EXPECT_FALSE(download_status_is_ready(&dls, NOW + 60, 3));

    download_status_reset(&dls);
    EXPECT_EQ(0, download_status_get_n_failures(&dls));
    EXPECT_EQ(NOW, download_status_get_next_attempt_at(&dls));
}

/* A busy answer (503) counts against the document only when a server asked for it. */
TEST_F(DownloadStatusTest, BusyAnswerCountsOnlyForServers)
{
    // The columns are the HTTP status, whether a server is asking, and the failures expected
    // afterwards. Only 503 depends on who asks; 404 and 0 count for a client as well.
    struct Case {
        int status_code, server, failures;
    } cases[] = {{503, 0, 0}, {503, 1, 1}, {404, 0, 1}, {0, 0, 1}};
    for (const Case &c : cases) {
        download_status_t dls = {0, 0, 0, DL_SCHED_GENERIC, DL_WANT_ANY_DIRSERVER,
                                 DL_SCHED_INCREMENT_FAILURE};
        (void)download_status_increment_failure(&dls, c.status_code, nullptr, c.server, NOW);
        EXPECT_EQ(c.failures, dls.n_download_failures) << c.status_code << " " << c.server;
        // The attempt is counted in every case, even when the failure is not.
        EXPECT_EQ(1, dls.n_download_attempts);
    }
}

/* An attempt-counted status moves on attempts; failures only count. */
TEST_F(DownloadStatusTest, AttemptCountedStatus)
{
    download_status_t dls = {0, 0, 0, DL_SCHED_BRIDGE, DL_WANT_ANY_DIRSERVER,
                             DL_SCHED_INCREMENT_ATTEMPT};
    // Here the attempt count is the index: the first attempt moves to entry 1 of {100, 200}.
    EXPECT_EQ(NOW + 200, download_status_increment_attempt(&dls, "doc", NOW));
    // TIME_MAX says that this failure schedules nothing. The time stored by the attempt is left
    // alone, as the check of NOW + 200 below shows.
    EXPECT_EQ(TIME_MAX, download_status_increment_failure(&dls, 0, nullptr, 0, NOW));
    EXPECT_EQ(1, dls.n_download_failures);
    EXPECT_EQ(1, dls.n_download_attempts);
    EXPECT_EQ(NOW + 200, download_status_get_next_attempt_at(&dls));

    // The opposite mix: announcing an attempt on a failure-counted status returns TIME_MAX and
    // does not count the attempt.
    download_status_t failure_based = {0, 0, 0, DL_SCHED_BRIDGE, DL_WANT_ANY_DIRSERVER,
                                       DL_SCHED_INCREMENT_FAILURE};
    EXPECT_EQ(TIME_MAX, download_status_increment_attempt(&failure_based, "doc", NOW));
    EXPECT_EQ(0, failure_based.n_download_attempts);
}

/* An impossible download stays impossible through a reset. */
TEST_F(DownloadStatusTest, ImpossibleIsNotReset)
{
    download_status_t dls = {NOW + 5, IMPOSSIBLE_TO_DOWNLOAD, IMPOSSIBLE_TO_DOWNLOAD,
                             DL_SCHED_GENERIC, DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_FAILURE};
    download_status_reset(&dls);
    EXPECT_EQ(IMPOSSIBLE_TO_DOWNLOAD, dls.n_download_failures);
    EXPECT_EQ(NOW + 5, dls.next_attempt_at);
}

/* Statuses are written field by field, in the record's order. */
download_status_t failure_based(download_schedule_t sched = DL_SCHED_GENERIC)
{
    return {0, 0, 0, sched, DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_FAILURE};
}

/* A directory server's schedule, not a client's, serves the generic kind. */
TEST_F(DownloadStatusTest, DirectoryServersUseTheServerSchedule)
{
    // With a DirPort set the schedule is {1, 2}, so the first failure waits 2 seconds where a
    // client would wait 10. The second failure is past the end and stays at 2.
    get_options_mutable()->DirPort_set = 1;
    download_status_t dls = failure_based();
    EXPECT_EQ(NOW + 2, download_status_increment_failure(&dls, 0, nullptr, 0, NOW));
    EXPECT_EQ(NOW + 2, download_status_increment_failure(&dls, 0, nullptr, 0, NOW));
}

/* Counts stop at 254; the status keeps the schedule's last entry. A status at 255 is never
 * tried again and its counts stay. */
TEST_F(DownloadStatusTest, CountsSaturate)
{
    download_status_t dls = failure_based();
    // Counts of 254 and 253 show both limits in one call: failures stay at 254 while attempts
    // still go up to 254. One step more would reach 255, the mark of an impossible download.
    dls.n_download_failures = 254;
    dls.n_download_attempts = 253;
    EXPECT_EQ(NOW + 60, download_status_increment_failure(&dls, 0, nullptr, 0, NOW));
    EXPECT_EQ(254, dls.n_download_failures);
    EXPECT_EQ(254, dls.n_download_attempts);
    EXPECT_EQ(NOW + 60, download_status_increment_failure(&dls, 0, nullptr, 0, NOW));
    EXPECT_EQ(254, dls.n_download_attempts);

    download_status_t gone = failure_based();
    gone.n_download_failures = IMPOSSIBLE_TO_DOWNLOAD;
    // A status already at the mark is answered with TIME_MAX, whatever its schedule says.
    EXPECT_EQ(TIME_MAX, download_status_increment_failure(&gone, 0, nullptr, 0, NOW));
    EXPECT_EQ(IMPOSSIBLE_TO_DOWNLOAD, gone.n_download_failures);

    // The same limit on the attempt side: 254 is far past the end of {100, 200}, so the delay is
    // 200 and the count stays.
    download_status_t attempts = {0, 0, 254, DL_SCHED_BRIDGE, DL_WANT_ANY_DIRSERVER,
                                  DL_SCHED_INCREMENT_ATTEMPT};
    EXPECT_EQ(NOW + 200, download_status_increment_attempt(&attempts, nullptr, NOW));
    EXPECT_EQ(254, attempts.n_download_attempts);
}

/* Either count at 255 keeps a status out of a reset; otherwise reset starts the schedule
 * again from the cached time. */
TEST_F(DownloadStatusTest, ResetKeepsImpossibleStatuses)
{
    struct Case {
        uint8_t failures, attempts;
        bool resets;
    } cases[] = {{3, IMPOSSIBLE_TO_DOWNLOAD, false},
                 {IMPOSSIBLE_TO_DOWNLOAD, 3, false},
                 {254, 254, true}};
    for (const Case &c : cases) {
        download_status_t dls = {NOW + 5, c.failures, c.attempts, DL_SCHED_BRIDGE,
                                 DL_WANT_ANY_DIRSERVER, DL_SCHED_INCREMENT_FAILURE};
        download_status_reset(&dls);
        EXPECT_EQ(c.resets ? 0 : c.failures, dls.n_download_failures);
        EXPECT_EQ(c.resets ? 0 : c.attempts, dls.n_download_attempts);
        // The bridge schedule starts at 100, so a reset gives NOW + 100. That differs from the
        // stored NOW + 5, which an untouched status must still show.
        EXPECT_EQ(c.resets ? NOW + 100 : NOW + 5, dls.next_attempt_at);
    }
}

/* A busy answer to a client keeps the position (entry 0 again) while the attempts go up; the
 * same answers to a directory server move it. */
TEST_F(DownloadStatusTest, BusyAnswersKeepThePosition)
{
    download_status_t client = failure_based();
    download_status_t server = failure_based();
    for (int i = 0; i < 2; ++i) {
        // For the client the failure count stays 0, so each answer reads entry 0, a delay of 0,
        // and the next attempt is due at NOW.
        EXPECT_EQ(NOW, download_status_increment_failure(&client, 503, nullptr, 0, NOW));
        (void)download_status_increment_failure(&server, 503, nullptr, 1, NOW);
    }
    EXPECT_EQ(0, client.n_download_failures);
    EXPECT_EQ(2, client.n_download_attempts);
    // Two counted failures put the server's status at entry 2 of the same client schedule, which
    // is 60. Only the server argument differs between the two, since DirPort_set is not touched.
    EXPECT_EQ(2, server.n_download_failures);
    EXPECT_EQ(NOW + 60, server.next_attempt_at);
}

/* An attempt time that would pass never is never, not a time in the past. */
TEST_F(DownloadStatusTest, NoOverflowNearNever)
{
    // Leaves room for 30 more seconds. A delay of 60 would overflow and must come out as TIME_MAX,
    // while a delay of 10 still fits and gives the exact time.
    const time_t late = TIME_MAX - 30;
    download_status_t dls = failure_based();
    dls.n_download_failures = 1; /* the next failure is at entry 2: 60 */
    EXPECT_EQ(TIME_MAX, download_status_increment_failure(&dls, 0, nullptr, 0, late));
    download_status_t soon = failure_based();
    EXPECT_EQ(late + 10, download_status_increment_failure(&soon, 0, nullptr, 0, late));
}

/* The debug lines name the item, what happened, the count and when it is tried again. */
TEST_F(DownloadStatusTest, DebugLines)
{
    // Each failure reaches one wording: entry 1 is 0 for "immediately", entry 2 is 45 for a wait,
    // and entry 3 is the largest 32-bit value for "Giving up".
    set_schedule(&get_options_mutable()->TestingClientDownloadSchedule, {0, 0, 45, 2147483647});
    log_capture logs;
    download_status_t dls = failure_based();
    (void)download_status_increment_failure(&dls, 0, "doc", 0, NOW);
    (void)download_status_increment_failure(&dls, 0, "doc", 0, NOW);
    (void)download_status_increment_failure(&dls, 0, "doc", 0, NOW);
    (void)download_status_increment_failure(&dls, 0, nullptr, 0, NOW);
    // An attempt-counted status logs its wait when the attempt is made. A later failure schedules
    // nothing, hence "concurrently".
    download_status_t conc = {0, 0, 0, DL_SCHED_BRIDGE, DL_WANT_ANY_DIRSERVER,
                              DL_SCHED_INCREMENT_ATTEMPT};
    (void)download_status_increment_attempt(&conc, "bridge", NOW);
    (void)download_status_increment_failure(&conc, 0, "bridge", 0, NOW);
    const char *want[] = {
        "doc failed 1 time(s); I'll try again immediately.",
        "doc failed 2 time(s); I'll try again in 45 seconds.",
        "doc failed 3 time(s); Giving up for a while.",
        "bridge attempted 1 time(s); I'll try again in 200 seconds.",
        "bridge failed 1 time(s); I'll try again concurrently.",
    };
    // Six calls are made, but the fourth failure has a null item and logs nothing, which leaves
    // five lines.
    ASSERT_EQ(5, logs.count_at(LOG_DEBUG));
    for (const char *w : want)
        EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_DIR, w)) << w;
}

// The status starts with values other than zero in its time and counts, so any write by the
// refused call would show. Besides returning TIME_MAX, the call logs one message under LD_BUG.
TEST_F(DownloadStatusTest, AttemptOnFailureBasedStatusIsABug)
{
    log_capture logs;
    download_status_t dls = {NOW + 7, 2, 3, DL_SCHED_GENERIC, DL_WANT_ANY_DIRSERVER,
                             DL_SCHED_INCREMENT_FAILURE};
    EXPECT_EQ(TIME_MAX, download_status_increment_attempt(&dls, "doc", NOW));
    EXPECT_EQ(NOW + 7, dls.next_attempt_at);
    EXPECT_EQ(2, dls.n_download_failures);
    EXPECT_EQ(3, dls.n_download_attempts);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_BUG,
                            "Tried to launch an attempt-based connection on a failure-based "
                            "schedule."));
}

TEST_F(DownloadStatusTest, NegativeDelayIsRefused)
{
    // The negative delay sits at entry 1, the one the first failure reads.
    set_schedule(&get_options_mutable()->TestingClientDownloadSchedule, {0, -1});
    download_status_t dls = failure_based();
    EXPECT_DEATH((void)download_status_increment_failure(&dls, 0, nullptr, 0, NOW),
                 "Assertion delay >= 0 failed");
}

/* A missing status is a caller's bug, refused at the door by every operation, the readers
 * too. */
TEST_F(DownloadStatusTest, NullStatusIsRefusedByEveryOperation)
{
    // Lambdas without captures convert to plain function pointers, so the table can hold them.
    // Each death test runs its call in a child process, so one abort does not keep the next
    // operation from being tried.
    const struct {
        const char *name;
        void (*op)();
    } ops[] = {
        {"reset", [] { download_status_reset(nullptr); }},
        {"failure", [] { (void)download_status_increment_failure(nullptr, 0, "doc", 0, NOW); }},
        {"attempt", [] { (void)download_status_increment_attempt(nullptr, "doc", NOW); }},
        {"n_failures", [] { (void)download_status_get_n_failures(nullptr); }},
        {"n_attempts", [] { (void)download_status_get_n_attempts(nullptr); }},
        {"next_attempt_at", [] { (void)download_status_get_next_attempt_at(nullptr); }},
    };
    for (const auto &o : ops)
        EXPECT_DEATH(o.op(), "Assertion dls failed") << o.name;
}

/* The schedules as the option table gives them, walked by failures from a reset. */
class DownloadScheduleDefaults : public ::testing::Test
{
  protected:
    // Unlike the first fixture this one calls no set_schedule, so the delays come from the
    // installed options as they are.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(install_test_options("/tmp/mox_download_status_nonexistent"));
        update_approx_time(NOW);
    }
    void TearDown() override { config_free_all(); }
    static constexpr time_t NOW = 2000000;
};

TEST_F(DownloadScheduleDefaults, ClientScheduleAndWhenToFetch)
{
    log_capture logs;
    download_status_t dls = failure_based();
    // The reset sets the time from entry 0, which is 0, so the status is ready at once.
    download_status_reset(&dls);
    EXPECT_TRUE(download_status_is_ready(&dls, NOW, 10));
    // These are entries 1 to 4 of the client schedule, since the reset has already used entry 0.
    const time_t waits[] = {0, 60, 300, 600};
    for (time_t w : waits) {
        EXPECT_EQ(NOW + w, download_status_increment_failure(&dls, 0, "doc", 0, NOW));
        // Only the zero wait is ready at NOW; a longer one becomes ready when its time is reached,
        // not before.
        EXPECT_EQ(w == 0, download_status_is_ready(&dls, NOW, 10)) << w;
        EXPECT_TRUE(download_status_is_ready(&dls, NOW + w, 10)) << w;
    }
    for (int i = 0; i < 3; ++i) {
        // From the fifth failure on the entry is the "never" value, returned as TIME_MAX. A
        // million seconds later the status is still not ready, though its 7 failures are below the
        // limit of 10.
        EXPECT_EQ(TIME_MAX, download_status_increment_failure(&dls, 0, "doc", 0, NOW));
        EXPECT_FALSE(download_status_is_ready(&dls, NOW + 1000000, 10));
    }
    EXPECT_EQ(3, logs.count(LOG_DEBUG, LD_DIR, "Giving up for a while."));
    /* A reset makes it fetchable again. */
    download_status_reset(&dls);
    EXPECT_TRUE(download_status_is_ready(&dls, NOW, 10));
}

TEST_F(DownloadScheduleDefaults, EachKindWalksItsSchedule)
{
    // The largest 32-bit value stands for "never" in the table. TIME_MAX results are turned into
    // it below, as TIME_MAX - NOW would be a different number.
    constexpr time_t N = 2147483647;
    struct Case {
        const char *what;
        download_schedule_t sched;
        int dir_port;
        // The first number is the delay after the reset and each further one follows a failure.
        // The client row has seven numbers, so it takes one reset and six failures.
        std::vector<time_t> after_reset_then_failures;
    } cases[] = {
        {"client", DL_SCHED_GENERIC, 0, {0, 0, 60, 300, 600, N, N}},
        {"server", DL_SCHED_GENERIC, 1, {0, 0, 0, 60, 60, 120, 300, 900, N, N}},
        {"bridge", DL_SCHED_BRIDGE, 0, {3600, 900, 900, 3600, 3600}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set in every round, as otherwise the server case would leave its DirPort on for the
        // bridge case.
        get_options_mutable()->DirPort_set = c.dir_port;
        download_status_t dls = failure_based(c.sched);
        download_status_reset(&dls);
        std::vector<time_t> got = {dls.next_attempt_at - NOW};
        // The length of the expected row decides how many failures are made, so a longer row needs
        // no other change.
        while (got.size() < c.after_reset_then_failures.size()) {
            const time_t next = download_status_increment_failure(&dls, 0, nullptr, 0, NOW);
            got.push_back(next == TIME_MAX ? N : next - NOW);
        }
        EXPECT_EQ(c.after_reset_then_failures, got);
    }
}

/* Which consensus schedule a status follows: the role, whether a consensus is live, whether
 * fallbacks beyond the authorities exist and which kind of server the status wants. */
class ConsensusSchedule : public DirTest
{
  protected:
    void SetUp() override
    {
        DirTest::SetUp();
        or_options_t *o = get_options_mutable();
        // One entry for each schedule is enough: a first failure is already past the end and stays
        // at that entry, so the delay names the schedule.
        set_schedule(&o->TestingServerConsensusDownloadSchedule, {11});
        set_schedule(&o->TestingClientConsensusDownloadSchedule, {22});
        set_schedule(&o->ClientBootstrapConsensusAuthorityOnlyDownloadSchedule, {33});
        set_schedule(&o->ClientBootstrapConsensusAuthorityDownloadSchedule, {44});
        set_schedule(&o->ClientBootstrapConsensusFallbackDownloadSchedule, {55});
    }
    // Adds a loopback server through the fallback constructor. It stays for the rest of the test,
    // and one such server is enough to end the state in which the authorities are the only
    // fallbacks.
    static void add_fallback()
    {
        char id[DIGEST_LEN];
        memset(id, 0xf0, sizeof(id));
        mox_addr_t a;
        mox_addr_from_ipv4h(&a, 0x7f000001);
        dir_server_add(fallback_dir_server_new(&a, 7500, 7600, nullptr, id, 1.0));
    }
    /* The delay after a first failure at now (by default the cached time). */
    static time_t delay(download_want_authority_t want, time_t now = 0)
    {
        download_status_t dls = {0, 0, 0, DL_SCHED_CONSENSUS, want, DL_SCHED_INCREMENT_FAILURE};
        // Zero stands for the cached time. Subtracting now leaves the bare delay, so callers
        // compare with 11 to 55 directly.
        if (!now)
            now = approx_time();
        return download_status_increment_failure(&dls, 0, nullptr, 0, now) - now;
    }
};

// The steps build on one another. The fallback added early is still there at the end, which is why
// the last check, 30 days on with the consensus no longer live, expects 55 and not 33.
TEST_F(ConsensusSchedule, ChosenByRoleAndState)
{
    /* Bootstrapping, and the authorities are the only fallbacks. */
    EXPECT_EQ(33, delay(DL_WANT_AUTHORITY));
    // With no other fallback to turn to, both wants share one schedule. After add_fallback() they
    // part into 44 and 55.
    EXPECT_EQ(33, delay(DL_WANT_ANY_DIRSERVER));
    add_fallback();
    EXPECT_EQ(44, delay(DL_WANT_AUTHORITY));
    EXPECT_EQ(55, delay(DL_WANT_ANY_DIRSERVER));
    /* A public relay fetches from one directory at a time, bootstrapping or not. */
    get_options_mutable()->ORPort_set = 1;
    EXPECT_EQ(11, delay(DL_WANT_AUTHORITY));
    // The relay role is taken back here, or the checks below would keep seeing the server
    // schedule's 11.
    get_options_mutable()->ORPort_set = 0;
    ASSERT_NO_FATAL_FAILURE(install_consensus(FLAV_NS));
    // Once a consensus is live the client is no longer bootstrapping, and the kind of server
    // wanted stops mattering.
    EXPECT_EQ(22, delay(DL_WANT_AUTHORITY));
    EXPECT_EQ(22, delay(DL_WANT_ANY_DIRSERVER));
    /* Whether the consensus is still live is asked at the time the caller gives. */
    EXPECT_EQ(55, delay(DL_WANT_ANY_DIRSERVER, approx_time() + 30 * 86400));
}

} // namespace
