#include "or/circuit/circuituse.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/smartlist.h"

namespace
{

TEST(TrackHostExits, Coverage)
{
    or_options_t o;
    memset(&o, 0, sizeof(o));
    EXPECT_FALSE(hostname_in_track_host_exits(&o, "www.example.com"));
    o.TrackHostExits = smartlist_new();
    smartlist_split_string(o.TrackHostExits, "exact.test,.example.com", ",", 0, 0);
    struct {
        const char *host;
        int covered;
    } cases[] = {
        {"exact.test", 1},  {"EXACT.test", 1},     {"sub.exact.test", 0},  {"www.example.com", 1},
        {"example.com", 1}, {"notexample.com", 0}, {"www.EXAMPLE.COM", 1}, {"other.test", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.covered, hostname_in_track_host_exits(&o, c.host)) << c.host;
    smartlist_add(o.TrackHostExits, mox_strdup("."));
    EXPECT_TRUE(hostname_in_track_host_exits(&o, "anything.at.all"));
    SMARTLIST_FOREACH(o.TrackHostExits, char *, s, mox_free_(s));
    smartlist_free(o.TrackHostExits);
}

} // namespace
