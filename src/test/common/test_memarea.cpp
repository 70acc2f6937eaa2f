#define MEMAREA_PRIVATE
#include "common/memarea.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

/* The figures here derive from our 64-bit layout: allocations are aligned to 8 bytes (pointer
 * size; 4 on a 32-bit layout) and a chunk's header is 24 bytes (12 there), so an ordinary
 * 4096-byte chunk has 4072 usable bytes. */
static_assert(MEMAREA_ALIGNMENT == 8);
static_assert(CHUNK_HEADER_SIZE == 24);
static constexpr size_t USABLE = ARENA_CHUNK_BYTES - CHUNK_HEADER_SIZE;
static_assert(USABLE == 4072);

namespace
{
struct area_deleter {
    void operator()(memarea_t *a) const { memarea_drop_all(a); }
};
using area_ptr = std::unique_ptr<memarea_t, area_deleter>;

size_t n_chunks(const memarea_t *area)
{
    size_t n = 0;
    for (const memarea_chunk_t *c = area->first; c; c = c->next_chunk)
        ++n;
    return n;
}

uintptr_t addr(const void *p)
{
    return (uintptr_t)p;
}
} // namespace

TEST(Memarea, SmallAllocationsAreAlignedAndPacked)
{
    area_ptr area(memarea_new());
    char *p1 = static_cast<char *>(memarea_alloc(area.get(), 1));
    char *p2 = static_cast<char *>(memarea_alloc(area.get(), 2));
    char *p3 = static_cast<char *>(memarea_alloc(area.get(), 3));
    char *p0 = static_cast<char *>(memarea_alloc(area.get(), 0));
    char *p8 = static_cast<char *>(memarea_alloc(area.get(), 8));
    char *p9 = static_cast<char *>(memarea_alloc(area.get(), 9));
    char *next = static_cast<char *>(memarea_alloc(area.get(), 1));
    EXPECT_EQ(addr(p1) % MEMAREA_ALIGNMENT, 0u);
    EXPECT_EQ(addr(p2) - addr(p1), 8u);
    EXPECT_EQ(addr(p3) - addr(p2), 8u);
    /* A request of 0 counts as 1 and so takes a whole aligned step too. */
    EXPECT_EQ(addr(p0) - addr(p3), 8u);
    EXPECT_EQ(addr(p8) - addr(p0), 8u);
    EXPECT_EQ(addr(p9) - addr(p8), 8u);
    EXPECT_EQ(addr(next) - addr(p9), 16u);
    for (char *p : {p1, p2, p3, p0, p8, p9, next})
        EXPECT_TRUE(memarea_owns_ptr(area.get(), p));
    /* The used part ends at the last allocation's aligned end. */
    EXPECT_FALSE(memarea_owns_ptr(area.get(), next + 8));
    int on_stack = 0;
    EXPECT_FALSE(memarea_owns_ptr(area.get(), &on_stack));

    size_t allocated = 0, used = 0;
    memarea_get_stats(area.get(), &allocated, &used);
    EXPECT_EQ(allocated, ARENA_CHUNK_BYTES);
    EXPECT_EQ(used, CHUNK_HEADER_SIZE + 8 * 6 + 16);
    memarea_assert_ok(area.get());
}

TEST(Memarea, ExactFitThenNewChunkInFront)
{
    area_ptr area(memarea_new());
    memarea_chunk_t *first = area->first;
    char *all = static_cast<char *>(memarea_alloc(area.get(), USABLE));
    EXPECT_EQ(all, first->U_MEM);
    EXPECT_EQ(area->first, first);
    memset(all, 'a', USABLE);
    memarea_assert_ok(area.get());

    char *one = static_cast<char *>(memarea_alloc(area.get(), 1));
    EXPECT_NE(area->first, first);
    EXPECT_EQ(area->first->next_chunk, first);
    EXPECT_EQ(one, area->first->U_MEM);
    size_t allocated = 0, used = 0;
    memarea_get_stats(area.get(), &allocated, &used);
    EXPECT_EQ(allocated, 2 * ARENA_CHUNK_BYTES);
    EXPECT_EQ(used, ARENA_CHUNK_BYTES + CHUNK_HEADER_SIZE + 8);
}

TEST(Memarea, LargeRequestsGetChunksOfTheirOwn)
{
    area_ptr area(memarea_new());
    memarea_chunk_t *first = area->first;
    char *small = static_cast<char *>(memarea_alloc(area.get(), 10));

    /* Bigger than what is left: its own chunk of header plus request, linked second. */
    char *big = static_cast<char *>(memarea_alloc(area.get(), USABLE));
    EXPECT_EQ(area->first, first);
    ASSERT_NE(first->next_chunk, nullptr);
    EXPECT_EQ(first->next_chunk->mem_size, USABLE);
    EXPECT_EQ(big, first->next_chunk->U_MEM);
    memset(big, 'b', USABLE);
    /* The current chunk goes on serving small requests. */
    char *small2 = static_cast<char *>(memarea_alloc(area.get(), 1));
    EXPECT_EQ(addr(small2) - addr(small), 16u);

    /* An odd size: the chunk's end is not aligned, and the arena is still consistent. */
    const size_t odd = 100001;
    char *huge = static_cast<char *>(memarea_alloc(area.get(), odd));
    memset(huge, 'h', odd);
    EXPECT_EQ(first->next_chunk->mem_size, odd);
    EXPECT_EQ(n_chunks(area.get()), 3u);
    EXPECT_TRUE(memarea_owns_ptr(area.get(), huge + odd - 1));
    EXPECT_TRUE(memarea_owns_ptr(area.get(), big + USABLE - 1));
    memarea_assert_ok(area.get());

    size_t allocated = 0, used = 0;
    memarea_get_stats(area.get(), &allocated, &used);
    EXPECT_EQ(allocated, 3 * CHUNK_HEADER_SIZE + USABLE + USABLE + odd);

    /* One byte short of a large request still comes from a new ordinary chunk in front. */
    memarea_alloc(area.get(), USABLE - 1);
    EXPECT_NE(area->first, first);
    EXPECT_EQ(area->first->next_chunk, first);
    EXPECT_EQ(n_chunks(area.get()), 4u);
}

TEST(Memarea, ClearKeepsOneEmptyChunk)
{
    area_ptr area(memarea_new());
    for (int i = 0; i < 1000; ++i)
        memset(memarea_alloc(area.get(), 37), 0xff, 37);
    memarea_alloc(area.get(), 50000);
    ASSERT_GT(n_chunks(area.get()), 2u);
    memarea_clear(area.get());
    size_t allocated = 0, used = 0;
    memarea_get_stats(area.get(), &allocated, &used);
    EXPECT_EQ(allocated, ARENA_CHUNK_BYTES);
    EXPECT_EQ(used, CHUNK_HEADER_SIZE);
    EXPECT_EQ(n_chunks(area.get()), 1u);

    /* Still usable, and zeroing really zeroes memory that held data before. */
    unsigned char *z = static_cast<unsigned char *>(memarea_alloc_zero(area.get(), 37));
    for (int i = 0; i < 37; ++i)
        ASSERT_EQ(z[i], 0) << i;
    memarea_assert_ok(area.get());
    memarea_drop_all(nullptr);
}

TEST(Memarea, CopyHelpers)
{
    area_ptr area(memarea_new());
    struct {
        const char *s;
        size_t n;
        const char *expected;
    } cases[] = {
        {"abc", 2, "ab"}, {"abc", 10, "abc"}, {"abc", 3, "abc"}, {"abc", 0, ""}, {"", 5, ""},
    };
    for (const auto &c : cases) {
        char *d = memarea_strndup(area.get(), c.s, c.n);
        EXPECT_STREQ(d, c.expected) << c.s << " " << c.n;
        EXPECT_TRUE(memarea_owns_ptr(area.get(), d));
    }
    /* Stops at the end of a buffer that has no NUL. */
    const char unterminated[4] = {'w', 'x', 'y', 'z'};
    EXPECT_STREQ(memarea_strndup(area.get(), unterminated, 4), "wxyz");

    const char *text = "a string that spans\nlines";
    char *dup = memarea_strdup(area.get(), text);
    EXPECT_STREQ(dup, text);
    EXPECT_NE(dup, text);
    EXPECT_STREQ(memarea_strdup(area.get(), ""), "");

    const unsigned char bytes[] = {0, 1, 0, 255, 7};
    void *m = memarea_memdup(area.get(), bytes, sizeof(bytes));
    EXPECT_EQ(memcmp(m, bytes, sizeof(bytes)), 0);
    EXPECT_TRUE(memarea_owns_ptr(area.get(), memarea_memdup(area.get(), bytes, 0)));

    /* Copies larger than a chunk. */
    std::string long_text(10000, 'q');
    EXPECT_EQ(std::string(memarea_strdup(area.get(), long_text.c_str())), long_text);
    memarea_assert_ok(area.get());
}

/* Death tests: a write one byte past the end of a chunk's usable memory lands on the sentinel. */
namespace
{
memarea_t *overrun_area()
{
    memarea_t *area = memarea_new();
    char *p = static_cast<char *>(memarea_alloc(area, USABLE));
    p[USABLE] = 0;
    return area;
}
memarea_t *overrun_second_chunk()
{
    memarea_t *area = memarea_new();
    char *big = static_cast<char *>(memarea_alloc(area, 3 * USABLE));
    big[3 * USABLE] = 1;
    memarea_alloc(area, 1);
    return area;
}
} // namespace

TEST(MemareaDeathTest, OverrunIsCaught)
{
    EXPECT_DEATH(memarea_alloc(overrun_area(), 1), "sent_val == SENTINEL_VAL");
    EXPECT_DEATH(memarea_clear(overrun_area()), "sent_val == SENTINEL_VAL");
    EXPECT_DEATH(memarea_drop_all(overrun_area()), "sent_val == SENTINEL_VAL");
    EXPECT_DEATH(memarea_assert_ok(overrun_area()), "sent_val == SENTINEL_VAL");
    size_t a = 0, u = 0;
    EXPECT_DEATH(memarea_get_stats(overrun_area(), &a, &u), "sent_val == SENTINEL_VAL");
    /* An overrun of a chunk that is no longer current is caught when it is freed. */
    EXPECT_DEATH(memarea_clear(overrun_second_chunk()), "sent_val == SENTINEL_VAL");
    EXPECT_DEATH(memarea_alloc(memarea_new(), SIZE_T_CEILING), "sz < SIZE_T_CEILING");
    EXPECT_DEATH(memarea_strndup(memarea_new(), "x", SIZE_T_CEILING), "n < SIZE_T_CEILING");
}
