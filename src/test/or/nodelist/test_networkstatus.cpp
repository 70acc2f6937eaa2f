#include "or/nodelist/networkstatus.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(Networkstatus, ParamsClipTheirDefault)
{
    EXPECT_EQ(-1,
              networkstatus_get_param(nullptr, "CircuitPriorityHalflifeMsec", -1, -1, INT32_MAX));
    EXPECT_EQ(5, networkstatus_get_param(nullptr, "x", 1, 5, 10));
    EXPECT_EQ(10, networkstatus_get_param(nullptr, "x", 20, 5, 10));
    EXPECT_EQ(nullptr, networkstatus_get_latest_consensus());
}

TEST(Networkstatus, DelayingDirectoryFetches)
{
    or_options_t o;
    memset(&o, 0, sizeof(o));
    const char *msg = "unset";
    EXPECT_EQ(0, should_delay_dir_fetches(&o, &msg));
    EXPECT_EQ(nullptr, msg);
    o.DisableNetwork = 1;
    EXPECT_EQ(1, should_delay_dir_fetches(&o, &msg));
    EXPECT_STREQ("DisableNetwork is set.", msg);
    o.DisableNetwork = 0;
    o.UseBridges = 1;
    EXPECT_EQ(1, should_delay_dir_fetches(&o, nullptr));
    EXPECT_EQ(1, should_delay_dir_fetches(&o, &msg));
    EXPECT_STREQ("No running bridges", msg);
}

} // namespace
