/*
 * Turns address text into a value, reporting a failed parse without ending the calling test.
 */
#include "support/test_addr.h"

#include <gtest/gtest.h>

mox_addr_t test_addr(const char *text)
{
    mox_addr_t a;
    mox_addr_make_unspec(&a);
    EXPECT_GE(mox_addr_parse(&a, text), 0) << text;
    return a;
}
