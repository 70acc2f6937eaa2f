#define SCHEDULER_PRIVATE
#include "or/link/scheduler.h"

#include <gtest/gtest.h>

namespace
{

TEST(Scheduler, WatermarksAreStored)
{
    scheduler_init();
    scheduler_set_watermarks(100u << 20, 101u << 20, 1000);
    uint32_t lo = 0, hi = 0, mf = 0;
    scheduler_get_watermarks(&lo, &hi, &mf);
    EXPECT_EQ(100u << 20, lo);
    EXPECT_EQ(101u << 20, hi);
    EXPECT_EQ(1000u, mf);
    scheduler_set_watermarks(1, 2, 1);
    scheduler_get_watermarks(&lo, &hi, &mf);
    EXPECT_EQ(1u, lo);
    EXPECT_EQ(2u, hi);
    EXPECT_EQ(1u, mf);
    scheduler_free_all();
}

TEST(SchedulerDeathTest, BadWatermarksAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(scheduler_set_watermarks(0, 2, 1), "lo > 0");
    EXPECT_DEATH(scheduler_set_watermarks(2, 2, 1), "hi > lo");
    EXPECT_DEATH(scheduler_set_watermarks(1, 2, 0), "max_flush > 0");
}

} // namespace
