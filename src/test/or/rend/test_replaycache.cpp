#define REPLAYCACHE_PRIVATE
#include "or/rend/replaycache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "common/log.h"
#include "common/maps.h"
#include "common/util.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

using cache_ptr = std::unique_ptr<replaycache_t, c_deleter<replaycache_free_>>;

/* The digest map hashes its keys with a keyed hash, which needs its key first. */
replaycache_t *new_cache(time_t horizon, time_t interval)
{
    install_test_siphash_key();
    return replaycache_new(horizon, interval);
}

constexpr time_t T0 = 1700000000;

int add(replaycache_t *r, time_t now, const std::string &s, time_t *elapsed = nullptr)
{
    return replaycache_add_and_test_internal(now, r, s.data(), s.size(), elapsed);
}

TEST(Replaycache, NewRefusesNegativeHorizonAndClampsNegativeInterval)
{
    log_capture logs;
    EXPECT_EQ(nullptr, new_cache(-1, 10));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_BUG,
                            "replaycache_new() called with negative horizon parameter"));
    cache_ptr r(new_cache(300, -5));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0, r->scrub_interval);
    EXPECT_EQ(300, r->horizon);
    EXPECT_EQ(0, r->scrubbed);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_BUG,
                            "replaycache_new() called with negative interval parameter"));
    replaycache_free_(nullptr);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_BUG, "replaycache_free() called on NULL"));
}

TEST(Replaycache, StupidParametersAnswerNewAndRecordNothing)
{
    cache_ptr r(new_cache(300, 0));
    log_capture logs;
    const char byte = 'x';
    struct {
        time_t now;
        replaycache_t *cache;
        const void *data;
        size_t len;
    } cases[] = {
        {0, r.get(), &byte, 1},
        {-5, r.get(), &byte, 1},
        {T0, nullptr, &byte, 1},
        {T0, r.get(), nullptr, 1},
        {T0, r.get(), &byte, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(0, replaycache_add_and_test_internal(c.now, c.cache, c.data, c.len, nullptr));
        EXPECT_EQ(0, replaycache_add_and_test_internal(c.now, c.cache, c.data, c.len, nullptr));
    }
    EXPECT_EQ(0, digest256map_size(r->digests_seen));
    EXPECT_EQ(10, logs.count(LOG_INFO, LD_BUG,
                             "replaycache_add_and_test_internal() called with stupid parameters; "
                             "please fix this."));
    replaycache_scrub_if_needed_internal(T0, nullptr);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_BUG,
                            "replaycache_scrub_if_needed_internal() called with stupid "
                            "parameters; please fix this."));
}

/* A replay inside the horizon is refused with the gap since it was last seen; at exactly the
 * horizon it still counts, one second later it is new again. */
TEST(Replaycache, ReplayWithinHorizonIsSeenAndForgottenAfter)
{
    struct {
        time_t gap;
        int seen;
        time_t elapsed; /* when seen */
    } cases[] = {
        {0, 1, 0}, {1, 1, 1}, {299, 1, 299}, {300, 1, 300}, {301, 0, 0}, {100000, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gap);
        cache_ptr r(new_cache(300, 0));
        EXPECT_EQ(0, add(r.get(), T0, "introduce"));
        time_t elapsed = -1;
        EXPECT_EQ(c.seen, add(r.get(), T0 + c.gap, "introduce", &elapsed));
        EXPECT_EQ(c.seen ? c.elapsed : -1, elapsed);
        /* Either way the string was recorded anew: a third look is a replay. */
        EXPECT_EQ(1, add(r.get(), T0 + c.gap + 1, "introduce"));
        EXPECT_EQ(0, add(r.get(), T0 + c.gap + 1, "another"));
    }
}

TEST(Replaycache, SeeingAgainRefreshesSoFrequentReplaysNeverExpire)
{
    cache_ptr r(new_cache(100, 0));
    EXPECT_EQ(0, add(r.get(), T0, "a"));
    for (int i = 1; i <= 20; ++i)
        EXPECT_EQ(1, add(r.get(), T0 + i * 90, "a")) << i;
    EXPECT_EQ(1, digest256map_size(r->digests_seen));
}

TEST(Replaycache, ElapsedOfAnEntryFromTheFutureIsZeroAndKeepsItsTime)
{
    cache_ptr r(new_cache(100, 0));
    EXPECT_EQ(0, add(r.get(), T0 + 50, "a"));
    time_t elapsed = -1;
    EXPECT_EQ(1, add(r.get(), T0, "a", &elapsed));
    EXPECT_EQ(0, elapsed);
    /* The later time stayed: at T0 + 150 it is exactly one horizon old. */
    EXPECT_EQ(1, add(r.get(), T0 + 150, "a", &elapsed));
    EXPECT_EQ(100, elapsed);
}

TEST(Replaycache, HorizonZeroRemembersForEver)
{
    cache_ptr r(new_cache(0, 0));
    EXPECT_EQ(0, add(r.get(), T0, "a"));
    EXPECT_EQ(0, add(r.get(), T0, "b"));
    time_t elapsed = 0;
    EXPECT_EQ(1, add(r.get(), T0 + 10 * 365 * 86400, "a", &elapsed));
    EXPECT_EQ(10 * 365 * 86400, elapsed);
    replaycache_scrub_if_needed_internal(T0 + 20 * 365 * 86400, r.get());
    EXPECT_EQ(2, digest256map_size(r->digests_seen));
    EXPECT_EQ(0, r->scrubbed);
}

/* The first add always scrubs; later ones only once the interval has passed. */
TEST(Replaycache, ScrubRunsFirstThenOncePerInterval)
{
    cache_ptr r(new_cache(10, 60));
    EXPECT_EQ(0, add(r.get(), T0, "old"));
    EXPECT_EQ(T0, r->scrubbed);
    /* "old" expires at T0 + 11, but no scrub is due before T0 + 60. */
    EXPECT_EQ(0, add(r.get(), T0 + 30, "mid"));
    EXPECT_EQ(T0, r->scrubbed);
    EXPECT_EQ(2, digest256map_size(r->digests_seen));
    replaycache_scrub_if_needed_internal(T0 + 59, r.get());
    EXPECT_EQ(2, digest256map_size(r->digests_seen));
    /* At T0 + 60 "old" (T0) and "mid" (T0 + 30) are both older than the horizon. */
    EXPECT_EQ(0, add(r.get(), T0 + 60, "new"));
    EXPECT_EQ(T0 + 60, r->scrubbed);
    EXPECT_EQ(1, digest256map_size(r->digests_seen));
    /* The next due scrub takes the newest one too. */
    replaycache_scrub_if_needed_internal(T0 + 120, r.get());
    EXPECT_EQ(0, digest256map_size(r->digests_seen));
    EXPECT_EQ(0, add(r.get(), T0 + 130, "edge"));
    replaycache_scrub_if_needed_internal(T0 + 190, r.get());
    EXPECT_EQ(0, digest256map_size(r->digests_seen));
    /* A call with an earlier clock does not move the scrub time back. */
    replaycache_scrub_if_needed_internal(T0, r.get());
    EXPECT_EQ(T0 + 190, r->scrubbed);
}

TEST(Replaycache, ScrubBoundaryKeepsEntryExactlyOneHorizonOld)
{
    cache_ptr r(new_cache(10, 0));
    EXPECT_EQ(0, add(r.get(), T0, "a"));
    replaycache_scrub_if_needed_internal(T0 + 10, r.get());
    EXPECT_EQ(1, digest256map_size(r->digests_seen));
    replaycache_scrub_if_needed_internal(T0 + 11, r.get());
    EXPECT_EQ(0, digest256map_size(r->digests_seen));
}

/* A flood of distinct introductions, one a second, never holds more than the strings of one
 * horizon and one scrub interval, however long it goes on. */
TEST(Replaycache, FloodOfDistinctRequestsStaysBoundedByHorizon)
{
    constexpr time_t horizon = 300, interval = 60;
    constexpr int per_second = 20, seconds = 3000;
    cache_ptr r(new_cache(horizon, interval));
    int largest = 0;
    char body[64];
    for (int s = 0; s < seconds; ++s) {
        for (int k = 0; k < per_second; ++k) {
            memset(body, 0, sizeof(body));
            snprintf(body, sizeof(body), "introduce %d/%d", s, k);
            ASSERT_EQ(0, replaycache_add_and_test_internal(T0 + s, r.get(), body, sizeof(body),
                                                           nullptr));
        }
        largest = std::max(largest, digest256map_size(r->digests_seen));
    }
    EXPECT_LE(largest, (horizon + interval + 1) * per_second);
    EXPECT_GE(largest, horizon * per_second); /* it did remember a horizon's worth */
    /* The newest are still refused as replays. */
    snprintf(body, sizeof(body), "introduce %d/%d", seconds - 1, 0);
    memset(body + strlen(body), 0, sizeof(body) - strlen(body));
    EXPECT_EQ(1, replaycache_add_and_test_internal(T0 + seconds, r.get(), body, sizeof(body),
                                                   nullptr));
}

TEST(Replaycache, WallClockEntryPointsRemember)
{
    cache_ptr r(new_cache(3600, 0));
    const std::string s = "wall clock";
    EXPECT_EQ(0, replaycache_add_and_test(r.get(), s.data(), s.size()));
    time_t elapsed = -1;
    EXPECT_EQ(1, replaycache_add_test_and_elapsed(r.get(), s.data(), s.size(), &elapsed));
    EXPECT_GE(elapsed, 0);
    EXPECT_LE(elapsed, 3600);
    replaycache_scrub_if_needed(r.get());
    EXPECT_EQ(1, digest256map_size(r->digests_seen));
}

} // namespace
