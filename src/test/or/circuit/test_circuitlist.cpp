#include "or/circuit/circuitlist.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

TEST(CircuitMark, FirstMarkIsKept)
{
    or_circuit_t c;
    memset(&c, 0, sizeof(c));
    c.magic = OR_CIRCUIT_MAGIC;
    c.purpose = 1;
    circuit_mark_for_close_(&c, END_CIRC_REASON_MOXPROTOCOL, 10, "first.cpp");
    EXPECT_EQ(10, c.marked_for_close);
    EXPECT_STREQ("first.cpp", c.marked_for_close_file);
    EXPECT_EQ(END_CIRC_REASON_MOXPROTOCOL, c.marked_for_close_reason);
    circuit_mark_for_close_(&c, END_CIRC_REASON_INTERNAL, 20, "second.cpp");
    EXPECT_EQ(10, c.marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_MOXPROTOCOL, c.marked_for_close_reason);
}

TEST(CircuitCasts, MagicDecides)
{
    origin_circuit_t o;
    memset(&o, 0, sizeof(o));
    o.magic = ORIGIN_CIRCUIT_MAGIC;
    o.purpose = 5;
    EXPECT_TRUE(CIRCUIT_IS_ORIGIN(&o));
    EXPECT_EQ(&o, TO_ORIGIN_CIRCUIT(&o));
    or_circuit_t r;
    memset(&r, 0, sizeof(r));
    r.magic = OR_CIRCUIT_MAGIC;
    r.purpose = 4;
    EXPECT_FALSE(CIRCUIT_IS_ORIGIN(&r));
    EXPECT_EQ(&r, TO_OR_CIRCUIT(&r));
    EXPECT_NE(nullptr, circuit_get_global_list());
    circuit_free_all();
}

TEST(CircuitCastsDeathTest, WrongMagicIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    or_circuit_t r;
    memset(&r, 0, sizeof(r));
    r.magic = DEAD_CIRCUIT_MAGIC;
    EXPECT_DEATH(TO_OR_CIRCUIT(&r), "magic");
}

} // namespace
