#include "or/nodelist/download_status.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/download_status_st.h"
#include "or/nodelist/networkstatus.h"
#include "support/test_options.h"

namespace
{

/* Replaces an option's schedule with the given delays. */
void set_schedule(smartlist_t **sched, std::initializer_list<int> delays)
{
    if (*sched) {
        SMARTLIST_FOREACH(*sched, int *, d, mox_free_(d));
        smartlist_free(*sched);
    }
    *sched = smartlist_new();
    for (int delay : delays) {
        int *d = static_cast<int *>(mox_malloc(sizeof(int)));
        *d = delay;
        smartlist_add(*sched, d);
    }
}

class DownloadStatusTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(install_test_options("/tmp/mox_download_status_nonexistent"));
        or_options_t *o = get_options_mutable();
        set_schedule(&o->TestingClientDownloadSchedule, {0, 10, 60});
        set_schedule(&o->TestingServerDownloadSchedule, {1, 2});
        set_schedule(&o->TestingBridgeDownloadSchedule, {100, 200});
        set_schedule(&o->TestingServerConsensusDownloadSchedule, {11});
        set_schedule(&o->TestingClientConsensusDownloadSchedule, {22});
        set_schedule(&o->ClientBootstrapConsensusAuthorityOnlyDownloadSchedule, {33});
        set_schedule(&o->ClientBootstrapConsensusAuthorityDownloadSchedule, {44});
        set_schedule(&o->ClientBootstrapConsensusFallbackDownloadSchedule, {55});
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
    download_status_t dls = {0, 0, 0, DL_SCHED_GENERIC, DL_WANT_ANY_DIRSERVER,
                             DL_SCHED_INCREMENT_FAILURE};
    const time_t want[] = {NOW + 10, NOW + 60, NOW + 60, NOW + 60};
    for (time_t w : want)
        EXPECT_EQ(w, download_status_increment_failure(&dls, 0, nullptr, 0, NOW));
    EXPECT_EQ(4, download_status_get_n_failures(&dls));
    EXPECT_EQ(4, download_status_get_n_attempts(&dls));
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
    struct Case {
        int status_code, server, failures;
    } cases[] = {{503, 0, 0}, {503, 1, 1}, {404, 0, 1}, {0, 0, 1}};
    for (const Case &c : cases) {
        download_status_t dls = {0, 0, 0, DL_SCHED_GENERIC, DL_WANT_ANY_DIRSERVER,
                                 DL_SCHED_INCREMENT_FAILURE};
        (void)download_status_increment_failure(&dls, c.status_code, nullptr, c.server, NOW);
        EXPECT_EQ(c.failures, dls.n_download_failures) << c.status_code << " " << c.server;
        EXPECT_EQ(1, dls.n_download_attempts);
    }
}

/* An attempt-counted status moves on attempts; failures only count. */
TEST_F(DownloadStatusTest, AttemptCountedStatus)
{
    download_status_t dls = {0, 0, 0, DL_SCHED_BRIDGE, DL_WANT_ANY_DIRSERVER,
                             DL_SCHED_INCREMENT_ATTEMPT};
    EXPECT_EQ(NOW + 200, download_status_increment_attempt(&dls, "doc", NOW));
    EXPECT_EQ(TIME_MAX, download_status_increment_failure(&dls, 0, nullptr, 0, NOW));
    EXPECT_EQ(1, dls.n_download_failures);
    EXPECT_EQ(1, dls.n_download_attempts);
    EXPECT_EQ(NOW + 200, download_status_get_next_attempt_at(&dls));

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

} // namespace
