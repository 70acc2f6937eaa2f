/* The codec runtime: growth and resizing of the arrays, strings, byte order and the bounds
 * helper that every codec's length arithmetic goes through. */
#include "ext/codec_rt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace
{

// Calls the wirepak helpers directly, with small inputs and with values at the top of size_t, and
// checks both the result and the state left behind. Each test builds its own zeroed arrays,
// strings and cursors, so the tests share only freed_count, which is reset before use. Array and
// string calls report failure through their return value and an error byte; a refused call must
// leave length and contents as they were.
TEST(CodecRuntime, ByteOrderIsBigEndianOnTheWire)
{
    uint8_t b[8];
    uint16_t s = wirepak_htons(0x0102);
    // Copying the bytes out shows their order in memory, which comparing integers would not.
    memcpy(b, &s, 2);
    EXPECT_EQ(0x01, b[0]);
    EXPECT_EQ(0x02, b[1]);
    uint32_t l = wirepak_htonl(0x01020304u);
    memcpy(b, &l, 4);
    EXPECT_EQ(0, memcmp(b, "\x01\x02\x03\x04", 4));
    uint64_t ll = wirepak_htonll(0x0102030405060708ull);
    memcpy(b, &ll, 8);
    EXPECT_EQ(0, memcmp(b, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(0x0102030405060708ull, wirepak_ntohll(ll));
    EXPECT_EQ(0x01020304u, wirepak_ntohl(l));
    EXPECT_EQ(0x0102, wirepak_ntohs(s));

    wirepak_put_u32(b, 0xdeadbeefu);
    EXPECT_EQ(0, memcmp(b, "\xde\xad\xbe\xef", 4));
    EXPECT_EQ(0xdeadbeefu, wirepak_get_u32(b));
    wirepak_put_u16(b, 0xa1b2);
    EXPECT_EQ(0xa1b2, wirepak_get_u16(b));
}

// The answer is true exactly when off <= have and need <= have - off: for {10, 4, 6} that leaves
// 6, so 6 fits and 7 does not. An offset past the end fails even when need is 0.
TEST(CodecRuntime, BytesAvailNeverWraps)
{
    struct {
        size_t have, off, need;
        bool expected;
    } cases[] = {
        {10, 0, 10, true},
        {10, 0, 11, false},
        {10, 10, 0, true},
        {10, 11, 0, false}, /* offset past the end */
        {10, 4, 6, true},
        {10, 4, 7, false},
        {10, 5, SIZE_MAX, false}, /* off + need would wrap to 4 */
        {SIZE_MAX, SIZE_MAX - 1, 1, true},
        {0, 0, 0, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, bytes_avail(c.have, c.off, c.need))
            << c.have << " " << c.off << " " << c.need;
}

TEST(CodecRuntime, AppendingGrowsCapacityEightSixteenThirtyTwo)
{
    wirepak_array_t<uint8_t> a{};
    uint8_t err = 0;
    std::vector<size_t> caps;
    for (int i = 0; i < 33; ++i) {
        ASSERT_EQ(0, wirepak_array_add(&a, (uint8_t)i, SIZE_MAX, &err));
        // caps[i] is the capacity after i + 1 appends, so a step shows at index 8, 16 and 32.
        caps.push_back(a.allocated_);
    }
    EXPECT_EQ(8u, caps[0]);
    EXPECT_EQ(8u, caps[7]);
    EXPECT_EQ(16u, caps[8]); /* the ninth append */
    EXPECT_EQ(32u, caps[16]);
    EXPECT_EQ(64u, caps[32]);
    for (int i = 0; i < 33; ++i)
        EXPECT_EQ(i, a.elts_[i]);
    EXPECT_EQ(0, err);
    wirepak_array_release(&a, true);
    EXPECT_EQ(nullptr, a.elts_);
    EXPECT_EQ(0u, a.n_);
    EXPECT_EQ(0u, a.allocated_);
}

// The new capacity is the largest of 8, twice the old one, and old plus more. From 8, adding 1
// gives 16 by doubling, while adding 100 gives 108 because doubling is too small.
TEST(CodecRuntime, ExpandTakesTheLargestOfTheThreeRules)
{
    struct {
        size_t old_cap, more, expected;
    } cases[] = {
        {0, 1, 8}, {0, 20, 20}, {8, 1, 16}, {8, 100, 108}, {100, 3, 200},
    };
    for (const auto &c : cases) {
        size_t cap = c.old_cap;
        void *p = c.old_cap ? mox_malloc(c.old_cap) : nullptr;
        void *q = wirepak_dynarray_expand(&cap, p, c.more, 1);
        ASSERT_NE(nullptr, q);
        EXPECT_EQ(c.expected, cap) << c.old_cap << " + " << c.more;
        // Only q is freed: a successful expand has taken over the old block p.
        mox_free_(q);
    }
}

TEST(CodecRuntime, ExpandRefusesSizesThatCannotBeRepresented)
{
    size_t cap = 0;
    EXPECT_EQ(nullptr, wirepak_dynarray_expand(&cap, nullptr, SIZE_MAX, 1));
    EXPECT_EQ(0u, cap);
    // The count alone fits in size_t, but multiplied by the element size of 8 it overflows.
    EXPECT_EQ(nullptr, wirepak_dynarray_expand(&cap, nullptr, SIZE_MAX / 4, 8));
    EXPECT_EQ(0u, cap);
    /* A capacity whose double wraps: nothing is allocated and nothing changes. */
    cap = SIZE_MAX / 2 + 1;
    EXPECT_EQ(nullptr, wirepak_dynarray_expand(&cap, nullptr, 1, 1));
    EXPECT_EQ(SIZE_MAX / 2 + 1, cap);
}

int freed_count;
// Element destructor for the setlen calls below; it also receives null for cleared slots, so
// mox_free_ has to accept null.
void count_free(void *p)
{
    ++freed_count;
    mox_free_(p);
}

TEST(CodecRuntime, SetlenZeroesGrowthAndFreesDroppedElements)
{
    wirepak_array_t<uint8_t> a{};
    uint8_t err = 0;
    for (uint8_t v : {0xaa, 0xbb, 0xcc})
        ASSERT_EQ(0, wirepak_array_add(&a, v, SIZE_MAX, &err));
    /* Dirty the spare capacity: growth must zero it, not expose it. */
    memset(a.elts_ + 3, 0xee, a.allocated_ - 3);
    // Going from 3 to 10 passes the capacity of 8, so this covers the dirtied bytes 3 to 7 as well
    // as newly allocated ones.
    ASSERT_EQ(0, wirepak_array_setlen(&a, 10, SIZE_MAX, nullptr, &err));
    ASSERT_EQ(10u, a.n_);
    EXPECT_EQ(0xcc, a.elts_[2]);
    for (size_t i = 3; i < 10; ++i)
        EXPECT_EQ(0, a.elts_[i]) << i;
    wirepak_array_release(&a, true);

    wirepak_array_t<void *> ptrs{};
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(0, wirepak_array_add(&ptrs, mox_malloc(4), SIZE_MAX, &err));
    freed_count = 0;
    ASSERT_EQ(0, wirepak_array_setlen(&ptrs, 3, SIZE_MAX, count_free, &err));
    EXPECT_EQ(7, freed_count);
    EXPECT_EQ(3u, ptrs.n_);
    /* Growing back shows cleared slots, not the freed pointers. */
    ASSERT_EQ(0, wirepak_array_setlen(&ptrs, 10, SIZE_MAX, count_free, &err));
    for (size_t i = 3; i < 10; ++i)
        EXPECT_EQ(nullptr, ptrs.elts_[i]);
    ASSERT_EQ(0, wirepak_array_setlen(&ptrs, 0, SIZE_MAX, count_free, &err));
    EXPECT_EQ(17, freed_count); /* 3 real ones and 7 cleared slots */
    wirepak_array_release(&ptrs, true);
    EXPECT_EQ(0, err);
}

TEST(CodecRuntime, LimitsAndFailedGrowthSetTheErrorFlag)
{
    wirepak_array_t<uint8_t> a{};
    uint8_t err = 0;
    ASSERT_EQ(0, wirepak_array_add(&a, 1, 2, &err));
    ASSERT_EQ(0, wirepak_array_add(&a, 2, 2, &err));
    // The third argument caps the element count, so this append fails although the storage still
    // has room.
    EXPECT_EQ(-1, wirepak_array_add(&a, 3, 2, &err));
    EXPECT_EQ(1, err);
    EXPECT_EQ(2u, a.n_);

    // Cleared by hand, or the next check of err would pass on the value left by the previous
    // failure.
    err = 0;
    EXPECT_EQ(-1, wirepak_array_setlen(&a, 3, 2, nullptr, &err));
    EXPECT_EQ(1, err);
    EXPECT_EQ(2u, a.n_);

    err = 0;
    // The result goes into p, not a.elts_: null means failure, and the old block stays valid and
    // still belongs to the array.
    void *p = wirepak_dynarray_setlen(&a.allocated_, &a.n_, a.elts_, SIZE_MAX, 1, nullptr, &err);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(1, err);
    EXPECT_EQ(2u, a.n_);
    EXPECT_EQ(1, a.elts_[0]);
    wirepak_array_release(&a, true);
}

TEST(CodecRuntime, StringsStayTerminated)
{
    wirepak_string_t s{};
    uint8_t err = 0;
    ASSERT_EQ(0, wirepak_string_setstr0(&s, "hello", 5, &err));
    EXPECT_STREQ("hello", wirepak_string_getstr(&s));
    EXPECT_EQ(5u, s.n_);
    ASSERT_EQ(0, wirepak_string_setlen(&s, 8, &err));
    // Nine bytes are compared: the five letters, three zeroes from the growth, and the terminator
    // after n_.
    EXPECT_EQ(0, memcmp(wirepak_string_getstr(&s), "hello\0\0\0", 9));
    ASSERT_EQ(0, wirepak_string_setlen(&s, 2, &err));
    EXPECT_STREQ("he", wirepak_string_getstr(&s));
    ASSERT_EQ(0, wirepak_string_setstr0(&s, "", 0, &err));
    EXPECT_STREQ("", wirepak_string_getstr(&s));
    EXPECT_EQ(0, err);

    // Room for the terminator would make the size SIZE_MAX + 1, which wraps to 0, so the call must
    // refuse before copying from the one-letter source.
    EXPECT_EQ(-1, wirepak_string_setstr0(&s, "x", SIZE_MAX, &err));
    EXPECT_EQ(1, err);
    err = 0;
    EXPECT_EQ(-1, wirepak_string_setlen(&s, SIZE_MAX, &err));
    EXPECT_EQ(1, err);
    EXPECT_STREQ("", wirepak_string_getstr(&s));
    wirepak_string_clear(&s);
    EXPECT_EQ(nullptr, s.elts_);

    /* An empty string that never had storage still yields a terminated text. */
    wirepak_string_t e{};
    EXPECT_STREQ("", wirepak_string_getstr(&e));
    EXPECT_EQ(8u, e.allocated_);
    wirepak_string_clear(&e);
}

TEST(CodecRuntime, CursorsStopAtTheEdge)
{
    uint8_t buf[5];
    wirepak_out_cursor out{buf, sizeof(buf), 0};
    EXPECT_TRUE(out.put_u32(0x01020304u));
    // One byte of five is left, so the two-byte put fails whole and written stays at 4.
    EXPECT_FALSE(out.put_u16(0x0506));
    EXPECT_EQ(4u, out.written);
    EXPECT_TRUE(out.put_u8(5));
    EXPECT_FALSE(out.put_u8(6));
    EXPECT_TRUE(out.put(nullptr, 0));
    EXPECT_EQ(0, memcmp(buf, "\x01\x02\x03\x04\x05", 5));

    wirepak_in_cursor in{buf, sizeof(buf), 0};
    EXPECT_EQ(buf, in.take(2));
    EXPECT_EQ(nullptr, in.take(4));
    EXPECT_EQ(3u, in.remaining());
    EXPECT_EQ(buf + 2, in.take(3));
    EXPECT_EQ(0u, in.remaining());
    // The position is 5, and 5 + SIZE_MAX wraps to 4, which a check on the sum would accept.
    EXPECT_EQ(nullptr, in.take(SIZE_MAX));
}

} // namespace
