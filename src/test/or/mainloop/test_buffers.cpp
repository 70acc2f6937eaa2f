#define BUFFERS_PRIVATE
#define COMPAT_LIBEVENT_PRIVATE
#include "or/mainloop/buffers.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/queued_mem.h"
#include "common/util.h"
#include "or/link/cell_st.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

namespace
{

/* Usable bytes of a chunk allocation. The chunk header is wider than on 32-bit builds, so the
 * figures are derived from our header size rather than written out. */
constexpr size_t usable(size_t alloc)
{
    return alloc - CHUNK_OVERHEAD;
}

using buf_ptr = std::unique_ptr<buf_t, c_deleter<buf_free>>;

std::string pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

std::string contents(const buf_t *buf)
{
    std::string s(buf_datalen(buf), '\0');
    if (!s.empty())
        peek_from_buf(&s[0], s.size(), buf);
    return s;
}

std::vector<size_t> chunk_allocs(const buf_t *buf)
{
    std::vector<size_t> v;
    for (const chunk_t *ch = buf->head; ch; ch = ch->next)
        v.push_back(ch->DBG_alloc);
    return v;
}

std::vector<size_t> chunk_lens(const buf_t *buf)
{
    std::vector<size_t> v;
    for (const chunk_t *ch = buf->head; ch; ch = ch->next)
        v.push_back(ch->datalen);
    return v;
}

void add(buf_t *buf, const std::string &s)
{
    ASSERT_GE(write_to_buf(s.data(), s.size(), buf), 0);
}

/* A buffer holding each piece in a chunk of its own, so that tests choose the chunk boundaries. */
buf_t *buf_with_pieces(const std::vector<std::string> &pieces)
{
    buf_t *buf = buf_new();
    for (const auto &p : pieces) {
        buf_add_chunk_with_capacity(buf, p.size(), 1);
        EXPECT_GE(write_to_buf(p.data(), p.size(), buf), 0);
    }
    return buf;
}

/* Every test ends with every chunk freed; within a test the process-wide total must equal the
 * allocations of the live buffers after each operation. */
class Buffers : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(buf_get_total_allocation(), 0u); }
    void TearDown() override
    {
        mox_gettimeofday_cached_set_clock_for_testing(nullptr);
        EXPECT_EQ(buf_get_total_allocation(), 0u);
    }
    static void expect_total(std::initializer_list<const buf_t *> bufs)
    {
        size_t sum = 0;
        for (const buf_t *b : bufs) {
            assert_buf_ok(b);
            sum += buf_allocation(b);
        }
        EXPECT_EQ(buf_get_total_allocation(), sum);
    }
};

TEST_F(Buffers, ChunkAllocationSizeCanBeChosen)
{
    buf_ptr buf(buf_new_with_chunk_alloc(16384));
    EXPECT_EQ(buf_get_default_chunk_size(buf.get()), 16384u);
    /* Cell-sized appends fill whole chunks of that size before another is made. */
    const std::string cell(514, 'c');
    for (int i = 0; i < 40; ++i)
        ASSERT_GT(write_to_buf(cell.data(), cell.size(), buf.get()), 0);
    EXPECT_EQ(chunk_allocs(buf.get()), (std::vector<size_t>{16384, 16384}));
    EXPECT_EQ(buf->head->datalen, usable(16384));
    expect_total({buf.get()});
}

TEST_F(Buffers, NewBufferHoldsNothingAndFirstByteMakesOneDefaultChunk)
{
    buf_ptr buf(buf_new());
    EXPECT_EQ(buf_datalen(buf.get()), 0u);
    EXPECT_EQ(buf_allocation(buf.get()), 0u);
    EXPECT_EQ(buf_slack(buf.get()), 0u);
    EXPECT_EQ(buf_get_default_chunk_size(buf.get()), 4096u);
    EXPECT_EQ(buf->head, nullptr);
    expect_total({buf.get()});

    EXPECT_EQ(write_to_buf("x", 1, buf.get()), 1);
    EXPECT_EQ(chunk_allocs(buf.get()), std::vector<size_t>{4096});
    EXPECT_EQ(buf_get_total_allocation(), 4096u);
    EXPECT_EQ(buf_slack(buf.get()), usable(4096) - 1);
    EXPECT_EQ(write_to_buf(nullptr, 0, buf.get()), 1);
    expect_total({buf.get()});
}

TEST_F(Buffers, PreferredChunkSize)
{
    const struct {
        size_t target, alloc;
    } cases[] = {
        {0, 256},
        {1, 256},
        {usable(256), 256},
        {usable(256) + 1, 512},
        {usable(4096), 4096},
        {usable(4096) + 1, 8192},
        {usable(65536), 65536},
        {usable(65536) + 1, 131072},
        {1000000, 1048576},
    };
    for (const auto &c : cases)
        EXPECT_EQ(preferred_chunk_size(c.target), c.alloc) << c.target;
}

TEST_F(Buffers, WritesLayOutChunks)
{
    const struct {
        size_t capacity; /* 0: buf_new */
        std::vector<size_t> writes;
        std::vector<size_t> allocs;
    } cases[] = {
        {0, {1}, {4096}},
        {0, {5000}, {8192}},
        {0, {usable(4096)}, {4096}},
        {0, {usable(4096) + 1}, {8192}},
        {0, {usable(4096), 1}, {4096, 4096}},
        {0, {100, usable(4096)}, {4096, 4096}},
        {0, {usable(65536) + 100}, {65536, 4096}},
        {0, {3 * usable(65536) + 5}, {65536, 65536, 65536, 4096}},
        {usable(256), {1}, {256}},
        {usable(256) + 1, {1}, {512}},
        {usable(256), {300}, {512}},
        {usable(256), {usable(256), usable(256), 1}, {256, 256, 256}},
    };
    for (const auto &c : cases) {
        buf_ptr buf(c.capacity ? buf_new_with_capacity(c.capacity) : buf_new());
        std::string expect;
        unsigned seed = 1;
        for (size_t n : c.writes) {
            std::string s = pattern(n, seed++);
            expect += s;
            EXPECT_EQ(write_to_buf(s.data(), s.size(), buf.get()), (int)expect.size());
            expect_total({buf.get()});
        }
        EXPECT_EQ(chunk_allocs(buf.get()), c.allocs) << "case " << c.writes[0];
        EXPECT_EQ(contents(buf.get()), expect);
    }
}

TEST_F(Buffers, NewWithCapacitySetsDefaultChunkSize)
{
    buf_ptr a(buf_new_with_capacity(usable(256)));
    buf_ptr b(buf_new_with_capacity(usable(256) + 1));
    buf_ptr c(buf_new_with_capacity(0));
    EXPECT_EQ(buf_get_default_chunk_size(a.get()), 256u);
    EXPECT_EQ(buf_get_default_chunk_size(b.get()), 512u);
    EXPECT_EQ(buf_get_default_chunk_size(c.get()), 256u);
    EXPECT_EQ(buf_allocation(a.get()), 0u);
}

TEST_F(Buffers, FetchAndPeekAcrossChunkBoundaries)
{
    /* Data in one chunk, across two, and across many; fetch sizes stop inside, at and across the
     * chunk edges. */
    const struct {
        std::vector<size_t> pieces;
        std::vector<size_t> fetches;
    } cases[] = {
        {{100}, {1, 98, 1}},
        {{100}, {100}},
        {{100, 50}, {100, 50}},
        {{100, 50}, {99, 2, 49}},
        {{100, 50}, {150}},
        {{10, 20, 30, 40, 50}, {5, 50, 0, 95}},
        {{10, 20, 30, 40, 50}, {150}},
        {{3000, 3000, 3000, 3000}, {4000, 4000, 4000}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> pieces;
        std::string all;
        unsigned seed = 7;
        for (size_t n : c.pieces) {
            pieces.push_back(pattern(n, seed++));
            all += pieces.back();
        }
        buf_ptr buf(buf_with_pieces(pieces));
        ASSERT_EQ(chunk_lens(buf.get()).size(), c.pieces.size());
        size_t off = 0;
        for (size_t n : c.fetches) {
            std::string peeked(n, '\0'), fetched(n, '\0');
            peek_from_buf(&peeked[0], n, buf.get());
            EXPECT_EQ(buf_datalen(buf.get()), all.size() - off);
            EXPECT_EQ(fetch_from_buf(&fetched[0], n, buf.get()), (int)(all.size() - off - n));
            EXPECT_EQ(peeked, all.substr(off, n));
            EXPECT_EQ(fetched, all.substr(off, n));
            off += n;
            EXPECT_EQ(contents(buf.get()), all.substr(off));
            expect_total({buf.get()});
        }
        /* Fetching everything frees every chunk. */
        EXPECT_EQ(buf_datalen(buf.get()), 0u);
        EXPECT_EQ(buf_allocation(buf.get()), 0u);
        EXPECT_EQ(buf->head, nullptr);
        EXPECT_EQ(buf->tail, nullptr);
    }
}

TEST_F(Buffers, RemoveFromFrontFreesEmptiedChunksEvenTheTail)
{
    buf_ptr buf(buf_with_pieces({pattern(100, 1), pattern(200, 2), pattern(300, 3)}));
    std::string all = contents(buf.get());
    buf_remove_from_front(buf.get(), 0);
    EXPECT_EQ(chunk_lens(buf.get()), (std::vector<size_t>{100, 200, 300}));
    buf_remove_from_front(buf.get(), 100);
    EXPECT_EQ(chunk_lens(buf.get()), (std::vector<size_t>{200, 300}));
    expect_total({buf.get()});
    buf_remove_from_front(buf.get(), 250);
    EXPECT_EQ(chunk_lens(buf.get()), (std::vector<size_t>{250}));
    EXPECT_EQ(contents(buf.get()), all.substr(350));
    buf_remove_from_front(buf.get(), 250);
    EXPECT_EQ(buf->head, nullptr);
    EXPECT_EQ(buf->tail, nullptr);
    EXPECT_EQ(buf_allocation(buf.get()), 0u);
    expect_total({buf.get()});

    /* The buffer is usable again after being emptied. */
    add(buf.get(), "again");
    EXPECT_EQ(contents(buf.get()), "again");
}

TEST_F(Buffers, ClearFreesChunksAndKeepsBufferUsable)
{
    buf_ptr buf(buf_new_with_capacity(usable(1024)));
    add(buf.get(), pattern(10000));
    EXPECT_GT(buf_get_total_allocation(), 0u);
    buf_clear(buf.get());
    EXPECT_EQ(buf_datalen(buf.get()), 0u);
    expect_total({buf.get()});
    EXPECT_EQ(buf_get_default_chunk_size(buf.get()), 1024u);
    add(buf.get(), "abc");
    EXPECT_EQ(contents(buf.get()), "abc");
    buf_free(nullptr);
}

TEST_F(Buffers, FreedChunksWaitOnBoundedFreeListsUncounted)
{
    buf_freelists_clear();
    std::vector<buf_t *> bufs;
    const char byte = 'z';
    /* More 4096-byte chunks than one free-list keeps. */
    const size_t n = BUF_FREELIST_MAX_BYTES / 4096 + 20;
    for (size_t i = 0; i < n; ++i) {
        bufs.push_back(buf_new());
        ASSERT_EQ(1, write_to_buf(&byte, 1, bufs.back()));
    }
    EXPECT_EQ(n * 4096, buf_get_total_allocation());
    for (buf_t *b : bufs)
        buf_free(b);
    /* Waiting chunks hold no data and are not counted. */
    EXPECT_EQ(0u, buf_get_total_allocation());
    EXPECT_EQ(BUF_FREELIST_MAX_BYTES, buf_freelists_allocation());

    /* A new chunk of that size is a reused one. */
    buf_t *b = buf_new();
    ASSERT_EQ(1, write_to_buf(&byte, 1, b));
    EXPECT_EQ(BUF_FREELIST_MAX_BYTES - 4096, buf_freelists_allocation());
    EXPECT_EQ(4096u, buf_get_total_allocation());
    assert_buf_ok(b);
    buf_free(b);
    buf_freelists_clear();
    EXPECT_EQ(0u, buf_freelists_allocation());
}

TEST_F(Buffers, MemoryIsGivenBackOnceMoreWasReleasedThanIsHeld)
{
    buf_freelists_clear();
    const size_t start = buf_released_since_give_back_();
    /* A buffer of 64 KiB chunks holding mib MiB; freed, its chunks pass the full free-list. */
    auto filled = [](size_t mib) {
        buf_t *b = buf_new_with_chunk_alloc(MAX_CHUNK_ALLOC);
        const std::string piece(MAX_CHUNK_ALLOC - CHUNK_OVERHEAD, 'm');
        for (size_t i = 0; i < mib * 16; ++i)
            EXPECT_GE(write_to_buf(piece.data(), piece.size(), b), 0);
        return b;
    };
    buf_t *first = filled(1);
    buf_free(first); /* fills the 64 KiB free-list: nothing released */
    EXPECT_EQ(start, buf_released_since_give_back_());

    /* The holder takes the waiting chunks back; the next buffer's fill the list again. */
    buf_t *held = filled(BUF_GIVE_BACK_MIN_BYTES * 4 >> 20);
    buf_free(filled(BUF_GIVE_BACK_MIN_BYTES * 2 >> 20));
    const size_t released = buf_released_since_give_back_();
    EXPECT_EQ(start + BUF_GIVE_BACK_MIN_BYTES * 2 - BUF_FREELIST_MAX_BYTES, released);
    /* Less was released than is held again: the pages are in use. */
    EXPECT_EQ(0u, buf_give_back_memory());
    EXPECT_EQ(released, buf_released_since_give_back_());
    /* The holder closes: everything goes back, and the count starts over. */
    buf_free(held);
    EXPECT_EQ(released + BUF_GIVE_BACK_MIN_BYTES * 4, buf_give_back_memory());
    EXPECT_EQ(0u, buf_released_since_give_back_());
    EXPECT_EQ(0u, buf_give_back_memory());
    /* Below the minimum nothing is done, however little is held. */
    buf_freelists_clear();
    buf_free(filled(2));
    EXPECT_EQ(0u, buf_give_back_memory());
    buf_freelists_clear();
}

TEST_F(Buffers, MoveBufToBuf)
{
    const struct {
        size_t in_len, out_len, flushlen, moved;
    } cases[] = {
        {0, 0, 0, 0},       {0, 10, 100, 0},     {100, 0, 0, 0},         {100, 0, 40, 40},
        {100, 7, 100, 100}, {100, 7, 1000, 100}, {10000, 5, 9000, 9000}, {20000, 0, 20000, 20000},
    };
    for (const auto &c : cases) {
        buf_ptr in(buf_new()), out(buf_new());
        std::string in_data = pattern(c.in_len, 3), out_data = pattern(c.out_len, 4);
        add(in.get(), in_data);
        add(out.get(), out_data);
        size_t flushlen = c.flushlen;
        EXPECT_EQ(move_buf_to_buf(out.get(), in.get(), &flushlen), (int)c.moved);
        EXPECT_EQ(flushlen, c.flushlen - c.moved);
        EXPECT_EQ(contents(out.get()), out_data + in_data.substr(0, c.moved));
        EXPECT_EQ(contents(in.get()), in_data.substr(c.moved));
        expect_total({in.get(), out.get()});
    }
}

TEST_F(Buffers, PullupGrowsHeadAndFreesConsumedChunks)
{
    /* 6000 bytes over two 4096-byte chunks: the head becomes an 8192-byte chunk holding all. */
    buf_ptr buf(buf_new());
    std::string all = pattern(6000);
    add(buf.get(), all.substr(0, usable(4096)));
    add(buf.get(), all.substr(usable(4096)));
    ASSERT_EQ(chunk_allocs(buf.get()), (std::vector<size_t>{4096, 4096}));
    buf_pullup(buf.get(), 6000);
    EXPECT_EQ(chunk_allocs(buf.get()), std::vector<size_t>{8192});
    EXPECT_EQ(buf->head->memlen, usable(8192));
    EXPECT_EQ(buf->head->datalen, 6000u);
    EXPECT_EQ(buf->head, buf->tail);
    EXPECT_EQ(std::string(buf->head->data, 6000), all);
    expect_total({buf.get()});
}

TEST_F(Buffers, PullupCases)
{
    const struct {
        std::vector<size_t> pieces;
        size_t consumed; /* removed from the front before the pull-up */
        size_t bytes;
        std::vector<size_t> lens_after;
        size_t head_alloc_after;
    } cases[] = {
        /* Already contiguous, or empty: nothing changes. */
        {{}, 0, 10, {}, 0},
        {{100, 100}, 0, 100, {100, 100}, 4096},
        {{100, 100}, 0, 0, {100, 100}, 4096},
        /* Room in the head: the next chunk is taken partly or whole. */
        {{100, 100}, 0, 150, {150, 50}, 4096},
        {{100, 100}, 0, 200, {200}, 4096},
        {{100, 100}, 0, 5000, {200}, 4096},
        {{10, 20, 30, 40}, 0, 35, {35, 25, 40}, 4096},
        /* A head whose data sits at the end of its area is moved to the front first. */
        {{usable(4096), 100}, usable(4096) - 48, 148, {148}, 4096},
        {{usable(4096), 100}, usable(4096) - 48, 100, {100, 48}, 4096},
        /* The head grows, with no upper bound. */
        {{3000, 3000, 3000, 3000, 3000}, 0, 15000, {15000}, 16384},
        {{3000, 3000, 3000, 3000, 3000}, 0, 10000, {10000, 2000, 3000}, 16384},
        {{60000, 60000}, 0, 120000, {120000}, 131072},
    };
    for (const auto &c : cases) {
        std::vector<std::string> pieces;
        unsigned seed = 11;
        for (size_t n : c.pieces)
            pieces.push_back(pattern(n, seed++));
        buf_ptr buf(buf_with_pieces(pieces));
        buf_remove_from_front(buf.get(), c.consumed);
        std::string before = contents(buf.get());
        const chunk_t *head_before = buf->head;
        buf_pullup(buf.get(), c.bytes);
        expect_total({buf.get()});
        EXPECT_EQ(chunk_lens(buf.get()), c.lens_after) << "bytes " << c.bytes;
        EXPECT_EQ(contents(buf.get()), before);
        if (c.lens_after.empty())
            continue;
        EXPECT_EQ(buf->head->DBG_alloc, c.head_alloc_after);
        size_t want = std::min(c.bytes, before.size());
        ASSERT_GE(buf->head->datalen, want);
        EXPECT_EQ(std::string(buf->head->data, want), before.substr(0, want));
        if (c.bytes <= c.pieces[0] - c.consumed) {
            EXPECT_EQ(buf->head, head_before); /* untouched */
        }
    }
}

TEST_F(Buffers, PullupAfterConsumingThenAppending)
{
    /* Data offset kept through growth: consume a little, then grow. */
    buf_ptr buf(buf_with_pieces({pattern(200, 1), pattern(5000, 2)}));
    std::string all = contents(buf.get());
    buf_remove_from_front(buf.get(), 50);
    buf_pullup(buf.get(), 4000);
    EXPECT_EQ(std::string(buf->head->data, 4000), all.substr(50, 4000));
    EXPECT_EQ(buf->head->data, &buf->head->mem[0]);
    EXPECT_EQ(contents(buf.get()), all.substr(50));
    expect_total({buf.get()});
    /* Appending still works on a grown tail. */
    buf_pullup(buf.get(), SIZE_MAX);
    EXPECT_EQ(buf->head, buf->tail);
    add(buf.get(), "tail");
    EXPECT_EQ(contents(buf.get()), all.substr(50) + "tail");
    expect_total({buf.get()});
}

TEST_F(Buffers, CopyDuplicatesChunksAndCountsThem)
{
    buf_ptr buf(buf_with_pieces({pattern(10, 1), pattern(5000, 2), pattern(70000, 3)}));
    buf_remove_from_front(buf.get(), 3);
    buf_ptr copy(buf_copy(buf.get()));
    expect_total({buf.get(), copy.get()});
    EXPECT_EQ(contents(copy.get()), contents(buf.get()));
    EXPECT_EQ(chunk_allocs(copy.get()), chunk_allocs(buf.get()));
    EXPECT_EQ(chunk_lens(copy.get()), chunk_lens(buf.get()));
    EXPECT_EQ(buf_get_default_chunk_size(copy.get()), buf_get_default_chunk_size(buf.get()));
    for (const chunk_t *a = buf->head, *b = copy->head; a; a = a->next, b = b->next) {
        EXPECT_EQ(a->data - a->mem, b->data - b->mem);
        EXPECT_EQ(a->inserted_time, b->inserted_time);
        EXPECT_NE(a, b);
    }
    /* The copy is independent. */
    std::string orig = contents(buf.get());
    buf_remove_from_front(copy.get(), 100);
    add(copy.get(), "more");
    EXPECT_EQ(contents(buf.get()), orig);

    buf_t *target = buf_new();
    add(target, pattern(300));
    ASSERT_EQ(generic_buffer_set_to_copy(&target, buf.get()), 0);
    EXPECT_EQ(contents(target), orig);
    expect_total({buf.get(), copy.get(), target});
    buf_free(target);

    buf_t *none = nullptr;
    ASSERT_EQ(generic_buffer_set_to_copy(&none, buf.get()), 0);
    EXPECT_EQ(contents(none), orig);
    buf_free(none);

    buf_ptr empty(buf_new());
    buf_ptr empty_copy(buf_copy(empty.get()));
    EXPECT_EQ(buf_datalen(empty_copy.get()), 0u);
    expect_total({buf.get(), copy.get(), empty.get(), empty_copy.get()});
}

TEST_F(Buffers, FindCharAndStringAcrossChunks)
{
    const struct {
        std::vector<std::string> pieces;
        std::string needle;
        int offset;
    } cases[] = {
        {{}, "a", -1},
        {{}, "", 0},
        {{"abc"}, "", 0},
        {{"abc"}, "a", 0},
        {{"abc"}, "c", 2},
        {{"abc"}, "bc", 1},
        {{"abc"}, "abcd", -1},
        {{"abc"}, "x", -1},
        {{"GET / HTTP/1.0\r", "\n", "\r\n", "body"}, "\r\n\r\n", 14},
        {{"GET / HTTP/1.0\r", "\n", "\r\n", "body"}, "\r\nbody", 16},
        {{"aab", "aac"}, "aac", 3},
        {{"a", "a", "a", "b"}, "aab", 1},
        {{"xxa"}, "ab", -1},
        {{"xa", "b"}, "ab", 1},
        {{"abc", "", "def"}, "cd", 2},
        {{"", "", "z"}, "z", 0},
        {{"\r\n\r", "x\r\n\r\n"}, "\r\n\r\n", 4},
    };
    for (const auto &c : cases) {
        buf_ptr buf(buf_with_pieces(c.pieces));
        std::string all = contents(buf.get());
        EXPECT_EQ(buf_find_string_offset(buf.get(), c.needle.data(), c.needle.size()), c.offset)
            << '"' << all << "\" / \"" << c.needle << '"';
        if (c.needle.size() == 1) {
            EXPECT_EQ(buf_find_offset_of_char(buf.get(), c.needle[0]), c.offset);
        }
    }
    expect_total({});
}

TEST_F(Buffers, PositionsWalkEveryOccurrence)
{
    buf_ptr buf(buf_with_pieces({"one\ntw", "", "o\n", "\nthree\n"}));
    buf_pos_t pos;
    buf_pos_init(buf.get(), &pos);
    std::vector<int> found;
    for (int i = 0; i < 10; ++i) {
        int off = buf_find_pos_of_char('\n', &pos);
        if (off < 0)
            break;
        found.push_back(off);
        EXPECT_EQ((int)(pos.chunk_pos + (size_t)pos.pos), off);
        EXPECT_TRUE(buf_matches_at_pos(&pos, "\n", 1));
        if (buf_pos_inc(&pos) < 0)
            break;
    }
    EXPECT_EQ(found, (std::vector<int>{3, 7, 8, 14}));

    buf_pos_init(buf.get(), &pos);
    EXPECT_TRUE(buf_matches_at_pos(&pos, "one\ntwo\n\nthree\n", 15));
    EXPECT_FALSE(buf_matches_at_pos(&pos, "one\ntwo\n\nthree\nX", 16));
    EXPECT_FALSE(buf_matches_at_pos(&pos, "one\ntwX", 7));
    EXPECT_TRUE(buf_matches_at_pos(&pos, "", 0));
    ASSERT_EQ(buf_find_pos_of_char('w', &pos), 5);
    EXPECT_TRUE(buf_matches_at_pos(&pos, "wo\n\nt", 5));

    /* A failed search leaves the position where it was. */
    buf_pos_t before = pos;
    EXPECT_EQ(buf_find_pos_of_char('#', &pos), -1);
    EXPECT_EQ(pos.chunk, before.chunk);
    EXPECT_EQ(pos.pos, before.pos);

    buf_ptr empty(buf_new());
    buf_pos_init(empty.get(), &pos);
    EXPECT_EQ(pos.chunk, nullptr);
    EXPECT_EQ(buf_pos_inc(&pos), -1);
    EXPECT_EQ(buf_find_pos_of_char('a', &pos), -1);
    EXPECT_FALSE(buf_matches_at_pos(&pos, "a", 1));
}

/* The injectable clock: a wall time that tests set. */
struct timeval fake_now;
void fake_clock(struct timeval *tv)
{
    *tv = fake_now;
}
void set_fake_time(time_t sec, long usec)
{
    fake_now.tv_sec = sec;
    fake_now.tv_usec = usec;
    mox_gettimeofday_cache_clear();
}
uint32_t fake_msec()
{
    return (uint32_t)((uint64_t)fake_now.tv_sec * 1000 + (uint64_t)fake_now.tv_usec / 1000);
}

TEST_F(Buffers, OldestChunkAgeFollowsTheHeadChunk)
{
    mox_gettimeofday_cached_set_clock_for_testing(fake_clock);
    buf_ptr buf(buf_new());
    set_fake_time(1000, 500000);
    EXPECT_EQ(buf_get_oldest_chunk_timestamp(buf.get(), fake_msec()), 0u);
    add(buf.get(), pattern(usable(4096)));
    uint32_t t0 = fake_msec();
    EXPECT_EQ(buf->head->inserted_time, t0);

    set_fake_time(1000, 750000);
    add(buf.get(), "second chunk");
    EXPECT_EQ(buf_get_oldest_chunk_timestamp(buf.get(), fake_msec()), 250u);
    /* The cached time is what counts: without a clear, a new chunk gets the old stamp. */
    fake_now.tv_sec = 2000;
    EXPECT_EQ(buf_get_oldest_chunk_timestamp(buf.get(), t0 + 1234), 1234u);

    /* Once the first chunk is consumed the age is that of the second. */
    buf_remove_from_front(buf.get(), usable(4096));
    EXPECT_EQ(buf_get_oldest_chunk_timestamp(buf.get(), t0 + 1000), 750u);
    buf_clear(buf.get());
    EXPECT_EQ(buf_get_oldest_chunk_timestamp(buf.get(), t0 + 1000), 0u);
}

TEST_F(Buffers, OldestChunkAgeWrapsAround32Bits)
{
    mox_gettimeofday_cached_set_clock_for_testing(fake_clock);
    buf_ptr buf(buf_new());
    set_fake_time(4294967, 295000); /* 4294967295 ms: the last 32-bit value */
    add(buf.get(), "x");
    EXPECT_EQ(buf->head->inserted_time, 0xFFFFFFFFu);
    set_fake_time(4294967, 305000); /* ten milliseconds later; the stamp has wrapped to 9 */
    EXPECT_EQ(fake_msec(), 9u);
    EXPECT_EQ(buf_get_oldest_chunk_timestamp(buf.get(), fake_msec()), 10u);

    /* A clock before 1970 stamps 0. */
    set_fake_time(-5, 0);
    buf_ptr b2(buf_new());
    add(b2.get(), "y");
    EXPECT_EQ(b2->head->inserted_time, 0u);
}

TEST_F(Buffers, LengthLimitIsRefusedWithoutChange)
{
    buf_ptr buf(buf_new());
    buf_ptr other(buf_new());
    add(other.get(), "abcdef");
    /* Pretend the buffer is nearly full; nothing below touches its (absent) chunks. */
    buf->datalen = BUF_DATALEN_LIMIT - 10;
    EXPECT_EQ(write_to_buf("0123456789", 10, buf.get()), -1);
    EXPECT_EQ(buf->head, nullptr);
    size_t flushlen = 6;
    buf->datalen = BUF_DATALEN_LIMIT - 6;
    EXPECT_EQ(move_buf_to_buf(buf.get(), other.get(), &flushlen), -1);
    EXPECT_EQ(flushlen, 6u);
    EXPECT_EQ(contents(other.get()), "abcdef");

    mox_socket_t fds[2];
    ASSERT_EQ(mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(mox_socket_send(fds[1], "data", 4, 0), 4);
    buf->datalen = BUF_DATALEN_LIMIT - 1;
    int eof = 0, err = 0;
    EXPECT_EQ(read_to_buf(fds[0], 4, buf.get(), &eof, &err), -1);
    EXPECT_EQ(err, ENOBUFS);
    EXPECT_EQ(buf->head, nullptr);
    buf->datalen = 0;
    EXPECT_EQ(mox_close_socket(fds[0]), 0);
    EXPECT_EQ(mox_close_socket(fds[1]), 0);
    expect_total({buf.get(), other.get()});
}

/* A differential run against a plain string: random operations on two buffers. */
TEST_F(Buffers, RandomOperationsMatchAPlainString)
{
    mox_weak_rng_t rng;
    mox_init_weak_random(&rng, 4242);
    buf_ptr a(buf_new()), b(buf_new_with_capacity(100));
    std::string sa, sb;
    unsigned seed = 0;
    for (int step = 0; step < 3000; ++step) {
        int op = mox_weak_random_range(&rng, 6);
        size_t n = (size_t)mox_weak_random_range(&rng, mox_weak_random_range(&rng, 2) ? 600 : 9000);
        switch (op) {
        case 0: {
            std::string s = pattern(n, ++seed);
            ASSERT_EQ(write_to_buf(s.data(), s.size(), a.get()), (int)(sa.size() + n));
            sa += s;
            break;
        }
        case 1: {
            n = std::min(n, sa.size());
            std::string out(n, '\0');
            fetch_from_buf(out.data(), n, a.get());
            ASSERT_EQ(out, sa.substr(0, n));
            sa.erase(0, n);
            break;
        }
        case 2: {
            size_t flushlen = n;
            size_t moved = std::min(n, sa.size());
            ASSERT_EQ(move_buf_to_buf(b.get(), a.get(), &flushlen), (int)moved);
            sb += sa.substr(0, moved);
            sa.erase(0, moved);
            break;
        }
        case 3:
            buf_pullup(a.get(), n);
            if (!sa.empty()) {
                ASSERT_EQ(std::string(a->head->data, std::min(n, sa.size())),
                          sa.substr(0, std::min(n, sa.size())));
            }
            break;
        case 4: {
            n = std::min(n, sb.size());
            buf_remove_from_front(b.get(), n);
            sb.erase(0, n);
            break;
        }
        default: {
            char ch = (char)mox_weak_random_range(&rng, 256);
            size_t at = sa.find(ch);
            ASSERT_EQ(buf_find_offset_of_char(a.get(), ch), at == std::string::npos ? -1 : (int)at);
            if (sa.size() > 4) {
                std::string needle = sa.substr(sa.size() / 2, 3);
                ASSERT_EQ(buf_find_string_offset(a.get(), needle.data(), 3), (int)sa.find(needle));
            }
            break;
        }
        }
        ASSERT_EQ(buf_datalen(a.get()), sa.size());
        ASSERT_EQ(buf_datalen(b.get()), sb.size());
        size_t sum = buf_allocation(a.get()) + buf_allocation(b.get());
        ASSERT_EQ(buf_get_total_allocation(), sum) << "step " << step;
        assert_buf_ok(a.get());
        assert_buf_ok(b.get());
    }
    ASSERT_EQ(contents(a.get()), sa);
    ASSERT_EQ(contents(b.get()), sb);
}

/* ---- sockets (a local pair, and a TCP pair over 127.0.0.1) ---- */

struct sock_pair {
    mox_socket_t fd[2] = {MOX_INVALID_SOCKET, MOX_INVALID_SOCKET};
    explicit sock_pair(bool tcp)
    {
        int r = tcp ? mox_ersatz_socketpair(AF_UNIX, SOCK_STREAM, 0, fd)
                    : mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
        EXPECT_EQ(r, 0);
        if (r == 0) {
            EXPECT_EQ(set_socket_nonblocking(fd[0]), 0);
        }
    }
    ~sock_pair()
    {
        close_end(0);
        close_end(1);
    }
    void close_end(int i)
    {
        if (SOCKET_OK(fd[i]))
            (void)mox_close_socket(fd[i]);
        fd[i] = MOX_INVALID_SOCKET;
    }
    sock_pair(const sock_pair &) = delete;
    sock_pair &operator=(const sock_pair &) = delete;
};

bool wait_readable(mox_socket_t s)
{
    struct pollfd p = {s, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

void send_all(mox_socket_t s, const std::string &data)
{
    size_t off = 0;
    for (int i = 0; i < 1000 && off < data.size(); ++i) {
        ssize_t r = mox_socket_send(s, data.data() + off, data.size() - off, 0);
        ASSERT_GT(r, 0);
        off += (size_t)r;
    }
    ASSERT_EQ(off, data.size());
}

/* Reads what the peer sent until `want` bytes are there; bounded in calls and time. */
std::string recv_exactly(mox_socket_t s, size_t want)
{
    std::string out;
    char tmp[65536];
    for (int i = 0; i < 10000 && out.size() < want; ++i) {
        if (!wait_readable(s))
            break;
        ssize_t r = mox_socket_recv(s, tmp, std::min(sizeof(tmp), want - out.size()), 0);
        if (r <= 0)
            break;
        out.append(tmp, (size_t)r);
    }
    return out;
}

class BuffersSocket : public Buffers, public ::testing::WithParamInterface<bool>
{
};

TEST_P(BuffersSocket, ReadWouldBlockDataAndEof)
{
    sock_pair sp(GetParam());
    buf_ptr buf(buf_new());
    int eof = 0, err = -1;
    EXPECT_EQ(read_to_buf(sp.fd[0], 1000, buf.get(), &eof, &err), 0);
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(err, 0);
    /* A read that brought nothing leaves no chunk behind. */
    EXPECT_EQ(buf_allocation(buf.get()), 0u);
    expect_total({buf.get()});

    std::string data = pattern(10000);
    send_all(sp.fd[1], data);
    std::string got;
    for (int i = 0; i < 1000 && buf_datalen(buf.get()) < data.size(); ++i) {
        ASSERT_TRUE(wait_readable(sp.fd[0]));
        int r = read_to_buf(sp.fd[0], data.size() - buf_datalen(buf.get()), buf.get(), &eof, &err);
        ASSERT_GE(r, 0);
    }
    EXPECT_EQ(contents(buf.get()), data);
    EXPECT_EQ(eof, 0);
    expect_total({buf.get()});

    /* At most at_most bytes are taken. */
    buf_clear(buf.get());
    send_all(sp.fd[1], "0123456789");
    ASSERT_TRUE(wait_readable(sp.fd[0]));
    EXPECT_EQ(read_to_buf(sp.fd[0], 4, buf.get(), &eof, &err), 4);
    EXPECT_EQ(contents(buf.get()), "0123");

    /* Data then end of file: the data first, then 0 with the end noted. */
    sp.close_end(1);
    std::string rest;
    for (int i = 0; i < 100 && !eof; ++i) {
        ASSERT_TRUE(wait_readable(sp.fd[0]));
        ASSERT_GE(read_to_buf(sp.fd[0], 100, buf.get(), &eof, &err), 0);
    }
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(contents(buf.get()), "0123456789");
    eof = 0;
    EXPECT_EQ(read_to_buf(sp.fd[0], 100, buf.get(), &eof, &err), 0);
    EXPECT_EQ(eof, 1);
    EXPECT_EQ(chunk_allocs(buf.get()), std::vector<size_t>{4096});
    expect_total({buf.get()});
}

TEST_P(BuffersSocket, FlushSendsFromTheFrontAndStopsWhenFull)
{
    sock_pair sp(GetParam());
    buf_ptr buf(buf_with_pieces({pattern(1000, 1), pattern(3000, 2), pattern(500, 3)}));
    std::string all = contents(buf.get());
    size_t flushlen = 4200;
    EXPECT_EQ(flush_buf(sp.fd[0], buf.get(), 0, &flushlen), 0);
    EXPECT_EQ(flushlen, 4200u);
    EXPECT_EQ(flush_buf(sp.fd[0], buf.get(), 4100, &flushlen), 4100);
    EXPECT_EQ(flushlen, 100u);
    EXPECT_EQ(contents(buf.get()), all.substr(4100));
    EXPECT_EQ(chunk_lens(buf.get()), std::vector<size_t>{400});
    EXPECT_EQ(recv_exactly(sp.fd[1], 4100), all.substr(0, 4100));
    expect_total({buf.get()});

    /* Fill the socket: partial sends, then would-block with nothing removed. */
    buf_clear(buf.get());
    std::string stream;
    size_t sent = 0;
    int r = -1;
    for (int round = 0; round < 16 && r != 0; ++round) {
        std::string more = pattern(4 << 20, 20 + (unsigned)round);
        add(buf.get(), more);
        stream += more;
        for (int i = 0; i < 100 && buf_datalen(buf.get()); ++i) {
            flushlen = buf_datalen(buf.get());
            r = flush_buf(sp.fd[0], buf.get(), flushlen, &flushlen);
            ASSERT_GE(r, 0);
            EXPECT_EQ(flushlen, buf_datalen(buf.get()));
            if (r == 0)
                break;
            sent += (size_t)r;
        }
    }
    EXPECT_EQ(r, 0);
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(buf_datalen(buf.get()), stream.size() - sent);
    EXPECT_EQ(recv_exactly(sp.fd[1], sent), stream.substr(0, sent));
    expect_total({buf.get()});
}

TEST_P(BuffersSocket, FlushToClosedPeerFailsWithoutSignal)
{
    sock_pair sp(GetParam());
    buf_ptr buf(buf_new());
    add(buf.get(), pattern(100));
    sp.close_end(1);
    size_t flushlen = 100;
    int r = 0, e = 0;
    /* A TCP peer's close may take a send to be noticed. */
    for (int i = 0; i < 100 && r >= 0; ++i) {
        r = flush_buf(sp.fd[0], buf.get(), flushlen, &flushlen);
        e = errno;
        if (r >= 0) {
            add(buf.get(), pattern(100 - buf_datalen(buf.get())));
            poll(nullptr, 0, 10);
        }
        flushlen = buf_datalen(buf.get());
    }
    ASSERT_EQ(r, -1);
    EXPECT_TRUE(e == EPIPE || e == ECONNRESET) << e;
    EXPECT_EQ(buf_datalen(buf.get()), 100u);
    expect_total({buf.get()});
}

INSTANTIATE_TEST_SUITE_P(LocalAndTcp, BuffersSocket, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "tcp" : "local";
                         });

TEST_F(Buffers, ReadUsesTailOnlyWithEightFreeBytes)
{
    const struct {
        size_t prefill;
        std::vector<size_t> lens_after;
    } cases[] = {
        {usable(4096) - 8, {usable(4096), 92}},
        {usable(4096) - 7, {usable(4096) - 7, 100}},
        {usable(4096), {usable(4096), 100}},
        {0, {100}},
    };
    for (const auto &c : cases) {
        sock_pair sp(false);
        buf_ptr buf(buf_new());
        std::string pre = pattern(c.prefill, 1), data = pattern(100, 2);
        add(buf.get(), pre);
        send_all(sp.fd[1], data);
        int eof = 0, err = 0;
        ASSERT_TRUE(wait_readable(sp.fd[0]));
        EXPECT_EQ(read_to_buf(sp.fd[0], 100, buf.get(), &eof, &err), 100);
        EXPECT_EQ(chunk_lens(buf.get()), c.lens_after) << c.prefill;
        EXPECT_EQ(contents(buf.get()), pre + data);
        expect_total({buf.get()});
    }
}

TEST_F(Buffers, ReadChunkIsSizedForTheWholeRead)
{
    const struct {
        size_t len;
        std::vector<size_t> allocs;
    } cases[] = {
        {10000, {16384}},
        {usable(65536), {65536}},
        {100000, {65536, 65536}},
    };
    for (const auto &c : cases) {
        sock_pair sp(false);
        buf_ptr buf(buf_new());
        std::string data = pattern(c.len);
        send_all(sp.fd[1], data);
        int eof = 0, err = 0;
        ASSERT_TRUE(wait_readable(sp.fd[0]));
        EXPECT_EQ(read_to_buf(sp.fd[0], c.len, buf.get(), &eof, &err), (int)c.len);
        EXPECT_EQ(chunk_allocs(buf.get()), c.allocs) << c.len;
        EXPECT_EQ(contents(buf.get()), data);
        expect_total({buf.get()});
    }
}

TEST_F(Buffers, ReadResetByPeerReportsTheError)
{
    sock_pair sp(true);
    struct linger lg = {1, 0};
    ASSERT_EQ(setsockopt(sp.fd[1], SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    sp.close_end(1); /* sends a reset */
    buf_ptr buf(buf_new());
    int eof = 0, err = 0, r = 0;
    for (int i = 0; i < 100 && r == 0 && !eof; ++i) {
        ASSERT_TRUE(wait_readable(sp.fd[0]));
        r = read_to_buf(sp.fd[0], 100, buf.get(), &eof, &err);
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, ECONNRESET);
    EXPECT_EQ(eof, 0);
    EXPECT_EQ(buf_allocation(buf.get()), 0u);
    expect_total({buf.get()});
}

/* ---- the TLS loops over a fake TLS layer ---- */

constexpr int FAKE_WANT_WRITE = -1;
constexpr int FAKE_WANT_READ = -2;

struct fake_tls {
    std::string incoming; /* bytes reads hand out */
    size_t max_per_read = SIZE_MAX;
    std::vector<size_t> read_lens; /* lengths asked for */
    std::string written;
    std::vector<size_t> write_lens;
    size_t accept_writes = SIZE_MAX; /* writes that succeed before WANT_WRITE */
    size_t forced = 0;
};

int fake_read(void *p, char *cp, size_t len)
{
    auto *t = (fake_tls *)p;
    t->read_lens.push_back(len);
    if (t->incoming.empty())
        return FAKE_WANT_READ;
    size_t n = std::min({len, t->incoming.size(), t->max_per_read});
    memcpy(cp, t->incoming.data(), n);
    t->incoming.erase(0, n);
    return (int)n;
}
int fake_write(void *p, const char *cp, size_t n)
{
    auto *t = (fake_tls *)p;
    t->write_lens.push_back(n);
    if (t->accept_writes == 0) {
        t->forced = n; /* the layer asks for the same write again */
        return FAKE_WANT_WRITE;
    }
    --t->accept_writes;
    t->forced = 0;
    t->written.append(cp, n);
    return (int)n;
}
size_t fake_forced(void *p)
{
    return ((fake_tls *)p)->forced;
}
const buf_tls_ops_t fake_ops = {fake_read, fake_write, fake_forced};

TEST_F(Buffers, TlsReadLoop)
{
    {
        fake_tls t;
        buf_ptr buf(buf_new());
        EXPECT_EQ(buf_read_from_tls_(&fake_ops, &t, 0, buf.get()), 0);
        EXPECT_TRUE(t.read_lens.empty());
        t.incoming = pattern(10000);
        EXPECT_EQ(buf_read_from_tls_(&fake_ops, &t, 10000, buf.get()), 10000);
        EXPECT_EQ(chunk_allocs(buf.get()), std::vector<size_t>{16384});
        EXPECT_EQ(contents(buf.get()), pattern(10000));
        expect_total({buf.get()});
    }
    {
        /* A short read ends the loop. */
        fake_tls t;
        t.incoming = "short";
        buf_ptr buf(buf_new());
        EXPECT_EQ(buf_read_from_tls_(&fake_ops, &t, 100, buf.get()), 5);
        EXPECT_EQ(t.read_lens, std::vector<size_t>{100});
    }
    {
        /* The tail's last 8 bytes are filled first; a failure afterwards is returned, the bytes
         * already read stay, and the chunk added for the failed read goes. */
        fake_tls t;
        buf_ptr buf(buf_new());
        add(buf.get(), pattern(usable(4096) - 8));
        t.incoming = "12345678";
        EXPECT_EQ(buf_read_from_tls_(&fake_ops, &t, 100, buf.get()), FAKE_WANT_READ);
        EXPECT_EQ(t.read_lens, (std::vector<size_t>{8, 92}));
        EXPECT_EQ(chunk_lens(buf.get()), std::vector<size_t>{usable(4096)});
        EXPECT_EQ(contents(buf.get()).substr(usable(4096) - 8), "12345678");
        expect_total({buf.get()});
    }
}

TEST_F(Buffers, TlsFlushLoop)
{
    {
        /* Writes go chunk by chunk until flushlen is reached. */
        fake_tls t;
        buf_ptr buf(buf_with_pieces({pattern(100, 1), pattern(200, 2), pattern(300, 3)}));
        std::string all = contents(buf.get());
        size_t flushlen = 600;
        EXPECT_EQ(buf_flush_to_tls_(&fake_ops, &t, buf.get(), 350, &flushlen), 350);
        EXPECT_EQ(t.write_lens, (std::vector<size_t>{100, 200, 50}));
        EXPECT_EQ(t.written, all.substr(0, 350));
        EXPECT_EQ(flushlen, 250u);
        EXPECT_EQ(contents(buf.get()), all.substr(350));
        expect_total({buf.get()});
    }
    {
        /* A write the layer asked to repeat is repeated whole even when less is wanted. */
        fake_tls t;
        buf_ptr buf(buf_new());
        add(buf.get(), pattern(2000));
        t.forced = 1000;
        size_t flushlen = 10;
        EXPECT_EQ(buf_flush_to_tls_(&fake_ops, &t, buf.get(), 10, &flushlen), 1000);
        EXPECT_EQ(t.write_lens, std::vector<size_t>{1000});
        EXPECT_EQ(flushlen, 0u);
        EXPECT_EQ(buf_datalen(buf.get()), 1000u);
        expect_total({buf.get()});
    }
    {
        /* WANT_WRITE is passed on; what was written before it is gone from the buffer, and the
         * next flush repeats the refused write with its length. */
        fake_tls t;
        t.accept_writes = 1;
        buf_ptr buf(buf_with_pieces({pattern(100, 1), pattern(200, 2)}));
        std::string all = contents(buf.get());
        size_t flushlen = 300;
        EXPECT_EQ(buf_flush_to_tls_(&fake_ops, &t, buf.get(), 300, &flushlen), FAKE_WANT_WRITE);
        EXPECT_EQ(flushlen, 200u);
        EXPECT_EQ(contents(buf.get()), all.substr(100));
        t.accept_writes = SIZE_MAX;
        EXPECT_EQ(buf_flush_to_tls_(&fake_ops, &t, buf.get(), 50, &flushlen), 200);
        EXPECT_EQ(t.write_lens, (std::vector<size_t>{100, 200, 200}));
        EXPECT_EQ(t.written, all);
        EXPECT_EQ(buf_datalen(buf.get()), 0u);
        expect_total({buf.get()});
    }
    {
        /* With nothing buffered one empty write is made. */
        fake_tls t;
        buf_ptr buf(buf_new());
        size_t flushlen = 0;
        EXPECT_EQ(buf_flush_to_tls_(&fake_ops, &t, buf.get(), 0, &flushlen), 0);
        EXPECT_EQ(t.write_lens, std::vector<size_t>{0});
    }
}

TEST_F(Buffers, ViolatedPreconditionsAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    buf_ptr buf(buf_new());
    add(buf.get(), "abc");
    char out[8];
    size_t flushlen = 3;
    int eof = 0, err = 0;
    EXPECT_DEATH(fetch_from_buf(out, 4, buf.get()), "string_len <= buf->datalen");
    EXPECT_DEATH(fetch_from_buf(nullptr, 1, buf.get()), "string");
    EXPECT_DEATH(buf_remove_from_front(buf.get(), 4), "buf->datalen >= n");
    EXPECT_DEATH((void)flush_buf(0, buf.get(), 4, &flushlen), "sz <= \\*buf_flushlen");
    EXPECT_DEATH((void)read_to_buf(0, 1, buf.get(), nullptr, &err), "reached_eof");
    EXPECT_DEATH((void)read_to_buf(-1, 1, buf.get(), &eof, &err), "SOCKET_OK");
    buf->datalen = 4;
    EXPECT_DEATH(assert_buf_ok(buf.get()), "buf->datalen == total");
    buf->datalen = 3;
    buf->head->data = buf->head->mem + buf->head->memlen;
    EXPECT_DEATH(assert_buf_ok(buf.get()),
                 "ch->data\\+ch->datalen <= &ch->mem\\[0\\] \\+ ch->memlen");
    buf->head->data = buf->head->mem;
    buf->magic = 0;
    EXPECT_DEATH(assert_buf_ok(buf.get()), "buf->magic == BUFFER_MAGIC");
    buf->magic = BUFFER_MAGIC;
    assert_buf_ok(buf.get());
}

} // namespace

/* A buffer that drains keeps its default-size chunk as a spare: the next write reuses that very
 * chunk, nothing counts it while it waits, and memory pressure releases it with the free-lists. */
TEST_F(Buffers, DrainedBufferKeepsOneUncountedSpareForTheNextWrite)
{
    buf_freelists_clear();
    const std::string cell(514, 'k');
    std::vector<char> out(514);
    struct Drain {
        const char *name;
        void (*drain)(buf_t *, std::vector<char> &);
    };
    const Drain drains[] = {
        {"fetch", [](buf_t *b, std::vector<char> &o) { (void)fetch_from_buf(o.data(), 514, b); }},
        {"remove", [](buf_t *b, std::vector<char> &) { buf_remove_from_front(b, 514); }},
        {"clear", [](buf_t *b, std::vector<char> &) { buf_clear(b); }},
    };
    for (const Drain &d : drains) {
        SCOPED_TRACE(d.name);
        buf_ptr buf(buf_new());
        ASSERT_GT(write_to_buf(cell.data(), cell.size(), buf.get()), 0);
        const chunk_t *first = buf->head;
        d.drain(buf.get(), out);
        EXPECT_EQ(buf->head, nullptr);
        EXPECT_EQ(buf_allocation(buf.get()), 0u);
        EXPECT_EQ(buf_get_total_allocation(), 0u);
        EXPECT_EQ(buf_freelists_allocation(), 4096u);
        ASSERT_EQ(write_to_buf(cell.data(), cell.size(), buf.get()), 514);
        EXPECT_EQ(buf->head, first);
        EXPECT_EQ(std::string(buf->head->data, 514), cell);
        EXPECT_EQ(buf_freelists_allocation(), 0u);
        expect_total({buf.get()});
    }

    /* Under memory pressure the spare goes; the buffer still works and holds no spare after. */
    buf_ptr a(buf_new()), b(buf_new());
    for (buf_t *x : {a.get(), b.get()}) {
        ASSERT_GT(write_to_buf(cell.data(), cell.size(), x), 0);
        buf_clear(x);
    }
    EXPECT_EQ(buf_freelists_allocation(), 2 * 4096u);
    buf_freelists_clear();
    EXPECT_EQ(buf_freelists_allocation(), 0u);
    EXPECT_EQ(a->spare, nullptr);
    EXPECT_EQ(b->spare, nullptr);
    ASSERT_GT(write_to_buf(cell.data(), cell.size(), a.get()), 0);
    expect_total({a.get(), b.get()});
    buf_clear(a.get());
    a.reset();
    b.reset();
    EXPECT_EQ(buf_freelists_allocation(), 4096u); /* the spare went back to its free-list */
    buf_freelists_clear();
}

/* Only a chunk of the buffer's default size is kept, and a write too big for the spare makes its
 * own chunk as before while the spare keeps waiting. */
TEST_F(Buffers, SpareIsOnlyTheDefaultSizeAndBigWritesLeaveIt)
{
    buf_freelists_clear();
    buf_ptr buf(buf_new());
    const std::string big(10000, 'b');
    ASSERT_GT(write_to_buf(big.data(), big.size(), buf.get()), 0);
    EXPECT_EQ(chunk_allocs(buf.get()), (std::vector<size_t>{16384}));
    buf_clear(buf.get());
    EXPECT_EQ(buf->spare, nullptr);

    const std::string cell(514, 'c');
    ASSERT_GT(write_to_buf(cell.data(), cell.size(), buf.get()), 0);
    buf_clear(buf.get());
    ASSERT_NE(buf->spare, nullptr);
    ASSERT_GT(write_to_buf(big.data(), big.size(), buf.get()), 0);
    EXPECT_EQ(chunk_allocs(buf.get()), (std::vector<size_t>{16384}));
    EXPECT_NE(buf->spare, nullptr);
    expect_total({buf.get()});
    buf_clear(buf.get());
    buf.reset();
    buf_freelists_clear();
}

/* The common writes and fetches take short paths (into the tail's room, into the spare of an
 * emptied buffer, a fetch from the first chunk alone); at each edge of those the general code
 * takes over, and both must leave the same bytes, chunks, spare, free-lists and totals. Each row
 * writes its pieces one call each, fetches predrain bytes, then does its one operation; a row
 * marked `had_spare` starts from a buffer that has held a spare before (a byte written and
 * fetched), which is when an emptied chunk may become the spare on the short path. */
TEST_F(Buffers, ShortPathsAndTheirEdgesKeepChunksSpareAndTotals)
{
    constexpr size_t U = usable(4096);
    struct Row {
        const char *name;
        std::vector<size_t> pieces;
        size_t predrain;
        bool fetch; /* else a write */
        size_t n;
        int result;
        std::vector<size_t> lens, allocs;
        bool head_is_spare; /* the spare held before the operation became the head */
        bool spare_after;
        size_t freelist_bytes;
        bool had_spare = false;
    };
    const Row rows[] = {
        {"write, exact fit in the tail", {U - 514}, 0, false, 514, (int)U, {U}, {4096}, false,
         false, 0},
        {"write, one byte over the tail", {U - 513}, 0, false, 514, (int)U + 1, {U, 1},
         {4096, 4096}, false, false, 0},
        {"write of nothing behind data", {10}, 0, false, 0, 10, {10}, {4096}, false, false, 0},
        {"cell into the spare", {514}, 514, false, 514, 514, {514}, {4096}, true, false, 0},
        {"spare, one byte below its room", {1}, 1, false, U - 1, (int)U - 1, {U - 1}, {4096},
         true, false, 0},
        {"spare, exact room", {1}, 1, false, U, (int)U, {U}, {4096}, true, false, 0},
        {"spare, one byte over its room", {1}, 1, false, U + 1, (int)U + 1, {U + 1}, {8192},
         false, true, 4096},
        {"write of nothing with a spare", {1}, 1, false, 0, 0, {}, {}, false, true, 4096},
        {"fetch within the first chunk", {100}, 0, true, 40, 60, {60}, {4096}, false, false, 0},
        {"fetch empties the only chunk", {100}, 0, true, 100, 0, {}, {}, false, true, 4096},
        {"fetch empties the first of two", {U, 5}, 0, true, U, 5, {5}, {4096}, false, true, 4096},
        {"fetch one byte past the first chunk", {U, 5}, 0, true, U + 1, 4, {4}, {4096}, false,
         true, 4096},
        {"fetch empties a chunk while a spare waits", {U, 5}, U, true, 5, 0, {}, {}, false, true,
         2 * 4096},
        {"fetch empties a chunk of another size", {U + 1}, 0, true, U + 1, 0, {}, {}, false,
         false, 8192},
        {"spare again: fetch empties the only chunk", {100}, 0, true, 100, 0, {}, {}, false, true,
         4096, true},
        {"spare again: fetch empties the first of two", {U, 5}, 0, true, U, 5, {5}, {4096}, false,
         true, 4096, true},
        {"spare again: fetch one byte short of emptying", {100}, 0, true, 99, 1, {1}, {4096},
         false, false, 0, true},
        {"spare again: emptied while a spare waits", {U, 5}, U, true, 5, 0, {}, {}, false, true,
         2 * 4096, true},
        {"spare again: emptied chunk of another size", {U + 1}, 0, true, U + 1, 0, {}, {}, false,
         true, 4096 + 8192, true},
        {"spare again: cell into the spare", {}, 0, false, 514, 514, {514}, {4096}, true, false, 0,
         true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        buf_freelists_clear();
        const size_t base = queued_mem_total() - buf_get_total_allocation();
        buf_ptr buf(buf_new());
        if (r.had_spare) {
            char byte = 'h';
            ASSERT_EQ(write_to_buf(&byte, 1, buf.get()), 1);
            ASSERT_EQ(fetch_from_buf(&byte, 1, buf.get()), 0);
            ASSERT_NE(buf->spare, nullptr);
        }
        std::string model;
        unsigned seed = 1;
        for (size_t len : r.pieces) {
            const std::string p = pattern(len, seed++);
            add(buf.get(), p);
            model += p;
        }
        std::vector<char> out(std::max(r.predrain, r.n) + 1);
        if (r.predrain) {
            ASSERT_EQ(fetch_from_buf(out.data(), r.predrain, buf.get()),
                      (int)(model.size() - r.predrain));
            EXPECT_EQ(std::string(out.data(), r.predrain), model.substr(0, r.predrain));
            model.erase(0, r.predrain);
        }
        const chunk_t *spare_before = buf->spare;
        if (r.fetch) {
            EXPECT_EQ(fetch_from_buf(out.data(), r.n, buf.get()), r.result);
            EXPECT_EQ(std::string(out.data(), r.n), model.substr(0, r.n));
            model.erase(0, r.n);
        } else {
            const std::string p = pattern(r.n, 99);
            EXPECT_EQ(write_to_buf(p.data(), p.size(), buf.get()), r.result);
            model += p;
        }
        EXPECT_EQ(contents(buf.get()), model);
        EXPECT_EQ(chunk_lens(buf.get()), r.lens);
        EXPECT_EQ(chunk_allocs(buf.get()), r.allocs);
        if (r.head_is_spare) {
            ASSERT_NE(spare_before, nullptr);
            EXPECT_EQ(buf->head, spare_before);
        }
        EXPECT_EQ(buf->spare != nullptr, r.spare_after);
        EXPECT_EQ(buf_freelists_allocation(), r.freelist_bytes);
        expect_total({buf.get()});
        EXPECT_EQ(queued_mem_total(), base + buf_get_total_allocation());
        buf.reset();
        EXPECT_EQ(queued_mem_total(), base);
    }
    buf_freelists_clear();
}

/* A cell written into the spare is stamped with the time of that write, not of the spare's
 * first use, whether or not the cached time moved since the last chunk was stamped; a cell
 * fetched whole and another written after it reuse the one chunk. */
TEST_F(Buffers, SpareReusedByAWriteTakesTheCurrentTime)
{
    buf_freelists_clear();
    mox_gettimeofday_cached_set_clock_for_testing(fake_clock);
    buf_ptr buf(buf_new());
    const std::string cell = pattern(514);
    std::vector<char> out(514);
    set_fake_time(1000, 0);
    add(buf.get(), cell);
    const chunk_t *first = buf->head;
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(fetch_from_buf(out.data(), out.size(), buf.get()), 0);
        EXPECT_EQ(std::string(out.data(), out.size()), cell);
        EXPECT_EQ(buf->spare, first);
        set_fake_time(1000 + i, 0);
        const std::string next = pattern(514, (unsigned)i + 1);
        ASSERT_EQ(write_to_buf(next.data(), next.size(), buf.get()), 514);
        EXPECT_EQ(buf->head, first);
        EXPECT_EQ(buf->spare, nullptr);
        EXPECT_EQ(buf->head->inserted_time, fake_msec());
        EXPECT_EQ(contents(buf.get()), next);
        expect_total({buf.get()});
        /* Again within the same cached time. */
        buf_remove_from_front(buf.get(), 514);
        add(buf.get(), cell);
        EXPECT_EQ(buf->head, first);
        EXPECT_EQ(buf->head->inserted_time, fake_msec());
    }
    /* A clock before 1970 stamps 0, also on the second write within one cached time. */
    set_fake_time(-5, 0);
    for (int i = 0; i < 2; ++i) {
        buf_clear(buf.get());
        add(buf.get(), cell);
        EXPECT_EQ(buf->head, first);
        EXPECT_EQ(buf->head->inserted_time, 0u);
    }
    buf.reset();
    buf_freelists_clear();
}

/* The running total of queued memory moves with every chunk made, grown, copied and freed. */
TEST_F(Buffers, RunningQueuedTotalFollowsEveryChunk)
{
    const size_t base = queued_mem_total() - buf_get_total_allocation();
    buf_ptr buf(buf_new());
    const std::string data(4000, 'd');
    for (int i = 0; i < 2; ++i)
        ASSERT_GT(write_to_buf(data.data(), data.size(), buf.get()), 0);
    EXPECT_EQ(chunk_allocs(buf.get()).size(), 2u);
    EXPECT_EQ(queued_mem_total(), base + buf_get_total_allocation());
    /* The head grows to hold both writes. */
    buf_pullup(buf.get(), 8000);
    EXPECT_EQ(chunk_allocs(buf.get()).size(), 1u);
    EXPECT_EQ(queued_mem_total(), base + buf_get_total_allocation());
    buf_ptr copy(buf_copy(buf.get()));
    EXPECT_EQ(queued_mem_total(), base + buf_get_total_allocation());
    buf_remove_from_front(buf.get(), 5000);
    copy.reset();
    EXPECT_EQ(queued_mem_total(), base + buf_get_total_allocation());
    buf.reset();
    EXPECT_EQ(queued_mem_total(), base);
    buf_freelists_clear();
}

/* ---- Adopted blocks ---- */

/* A block owner for the tests: an odd size, and a record of what came back. */
constexpr size_t kBlockBody = 600;
constexpr size_t kBlockAlloc = BUF_ADOPT_HEADROOM + kBlockBody + BUF_ADOPT_TAILROOM;
std::vector<void *> released_blocks;
void test_block_release(void *block)
{
    released_blocks.push_back(block);
    mox_free_(block);
}
/* A block whose bytes after the headroom are s. */
char *block_with(const std::string &s)
{
    char *block = static_cast<char *>(mox_malloc_zero(kBlockAlloc));
    memcpy(block + BUF_ADOPT_HEADROOM, s.data(), s.size());
    return block;
}
int adopt(buf_t *buf, char *block, size_t len, bool *adopted)
{
    return buf_append_or_adopt(buf, block, kBlockAlloc, block + BUF_ADOPT_HEADROOM, len,
                               test_block_release, adopted);
}

class BuffersAdopt : public Buffers
{
  protected:
    void SetUp() override
    {
        Buffers::SetUp();
        released_blocks.clear();
    }
};

TEST_F(BuffersAdopt, EmptyBufferTakesTheBlockAndCountsItAsItsChunk)
{
    const size_t base = queued_mem_total();
    buf_ptr buf(buf_new());
    const std::string cell = pattern(514);
    char *block = block_with(cell);
    bool adopted = false;
    ASSERT_EQ(514, adopt(buf.get(), block, cell.size(), &adopted));
    EXPECT_TRUE(adopted);
    EXPECT_EQ(buf->head, reinterpret_cast<chunk_t *>(block));
    EXPECT_EQ(chunk_allocs(buf.get()), std::vector<size_t>{kBlockAlloc});
    EXPECT_EQ(contents(buf.get()), cell);
    expect_total({buf.get()});
    EXPECT_EQ(queued_mem_total(), base + kBlockAlloc);

    /* What follows fills the block's slack, then a chunk of the default size. */
    const std::string more = pattern(400, 2);
    add(buf.get(), more);
    EXPECT_EQ(chunk_allocs(buf.get()), (std::vector<size_t>{kBlockAlloc, 4096}));
    EXPECT_EQ(chunk_lens(buf.get()), (std::vector<size_t>{kBlockBody, 400 - (kBlockBody - 514)}));
    EXPECT_EQ(contents(buf.get()), cell + more);
    expect_total({buf.get()});
    EXPECT_TRUE(released_blocks.empty());
    buf.reset();
    EXPECT_EQ(released_blocks, std::vector<void *>{block});
    EXPECT_EQ(queued_mem_total(), base);
    buf_freelists_clear();
}

TEST_F(BuffersAdopt, BufferHoldingDataCopiesAndLeavesTheBlock)
{
    buf_ptr buf(buf_new());
    add(buf.get(), "x");
    const std::string cell = pattern(514, 3);
    char *block = block_with(cell);
    bool adopted = true;
    ASSERT_EQ(515, adopt(buf.get(), block, cell.size(), &adopted));
    EXPECT_FALSE(adopted);
    EXPECT_EQ(chunk_allocs(buf.get()), std::vector<size_t>{4096});
    EXPECT_EQ(contents(buf.get()), "x" + cell);
    expect_total({buf.get()});
    mox_free_(block);
    buf.reset();
    EXPECT_TRUE(released_blocks.empty());
    buf_freelists_clear();
}

/* Every way a buffer lets go of its data hands the block back exactly once, and only when the
 * last of its bytes is gone. */
TEST_F(BuffersAdopt, EveryWayOfDrainingReleasesTheBlockOnce)
{
    const struct {
        const char *what;
        void (*drain)(buf_t *buf, size_t len);
    } cases[] = {
        {"clear", [](buf_t *b, size_t) { buf_clear(b); }},
        {"remove in two steps",
         [](buf_t *b, size_t len) {
             buf_remove_from_front(b, len - 1);
             EXPECT_TRUE(released_blocks.empty());
             buf_remove_from_front(b, 1);
         }},
        {"fetch",
         [](buf_t *b, size_t len) {
             std::string out(len, '\0');
             EXPECT_EQ(0, fetch_from_buf(&out[0], len, b));
         }},
        {"move to another buffer",
         [](buf_t *b, size_t len) {
             buf_ptr other(buf_new());
             size_t flushlen = len;
             EXPECT_EQ((int)len, move_buf_to_buf(other.get(), b, &flushlen));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        released_blocks.clear();
        buf_ptr buf(buf_new());
        char *block = block_with(pattern(514, 4));
        bool adopted = false;
        ASSERT_EQ(514, adopt(buf.get(), block, 514, &adopted));
        ASSERT_TRUE(adopted);
        c.drain(buf.get(), 514);
        EXPECT_EQ(0u, buf_datalen(buf.get()));
        EXPECT_EQ(released_blocks, std::vector<void *>{block});
        expect_total({buf.get()});
    }
    buf_freelists_clear();
}

TEST_F(BuffersAdopt, PullupCopyAndAgeTreatTheBlockAsAnyChunk)
{
    mox_gettimeofday_cached_set_clock_for_testing([](struct timeval *tv) {
        tv->tv_sec = 1000;
        tv->tv_usec = 0;
    });
    buf_ptr buf(buf_new());
    const std::string cell = pattern(514, 5);
    char *block = block_with(cell);
    bool adopted = false;
    ASSERT_EQ(514, adopt(buf.get(), block, cell.size(), &adopted));
    ASSERT_TRUE(adopted);
    EXPECT_EQ(250u, buf_get_oldest_chunk_timestamp(buf.get(), 1000 * 1000 + 250));

    /* A copy holds a block of the same size, which goes back the same way. */
    buf_ptr copy(buf_copy(buf.get()));
    EXPECT_EQ(chunk_allocs(copy.get()), std::vector<size_t>{kBlockAlloc});
    EXPECT_EQ(contents(copy.get()), cell);
    void *copied = copy->head;
    copy.reset();
    EXPECT_EQ(released_blocks, std::vector<void *>{copied});

    /* Pulled up past its end, the block grows into an ordinary chunk: freed as one. */
    released_blocks.clear();
    const std::string more = pattern(1000, 6);
    add(buf.get(), more);
    buf_pullup(buf.get(), 514 + 1000);
    EXPECT_EQ(chunk_allocs(buf.get()).size(), 1u);
    EXPECT_EQ(contents(buf.get()), cell + more);
    expect_total({buf.get()});
    buf.reset();
    EXPECT_TRUE(released_blocks.empty());
    buf_freelists_clear();
}

namespace
{

/* A second block owner, of another odd size, with its own record. */
constexpr size_t kBlockAlloc2 = BUF_ADOPT_HEADROOM + 700 + BUF_ADOPT_TAILROOM;
std::vector<void *> released_blocks2;
void test_block_release2(void *block)
{
    released_blocks2.push_back(block);
    mox_free_(block);
}

/* The owner noted first takes a straight line when the cached time is the one last converted;
 * any other size, or a time that moved, takes the general path. Whichever size this process
 * noted first, every case below ends with the same chunk: the header written over whatever the
 * block held, the guard cleared, the current time stamped, the totals exact, and the block back
 * with its own owner exactly once. */
TEST_F(BuffersAdopt, EveryOwnerAndClockStateMakesTheSameChunk)
{
    mox_gettimeofday_cached_set_clock_for_testing(fake_clock);
    const struct {
        const char *what;
        size_t alloc;
        bool clock_moved;
        size_t len;
    } cases[] = {
        {"first size, time converted", kBlockAlloc, false, 514},
        {"first size, time moved", kBlockAlloc, true, 514},
        {"second size, time converted", kBlockAlloc2, false, 514},
        {"second size, time moved", kBlockAlloc2, true, 514},
        {"first size, whole body", kBlockAlloc, false, kBlockBody},
        {"second size, whole body", kBlockAlloc2, false, 700},
        {"first size, again after the second", kBlockAlloc, false, 1},
    };
    const size_t base = queued_mem_total();
    time_t sec = 5000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        released_blocks.clear();
        released_blocks2.clear();
        set_fake_time(sec++, 125000);
        {
            /* Making a chunk converts the cached time for the buffers' stamp. */
            buf_ptr scratch(buf_new());
            add(scratch.get(), "x");
        }
        if (c.clock_moved)
            set_fake_time(sec++, 250000);
        char *block = static_cast<char *>(mox_malloc(c.alloc));
        memset(block, 0xee, c.alloc);
        const std::string body = pattern(c.len, 7);
        memcpy(block + BUF_ADOPT_HEADROOM, body.data(), body.size());

        buf_ptr buf(buf_new());
        bool adopted = false;
        ASSERT_EQ((int)c.len,
                  buf_append_or_adopt(
                      buf.get(), block, c.alloc, block + BUF_ADOPT_HEADROOM, c.len,
                      c.alloc == kBlockAlloc ? test_block_release : test_block_release2, &adopted));
        ASSERT_TRUE(adopted);
        const chunk_t *ch = buf->head;
        ASSERT_EQ(ch, reinterpret_cast<chunk_t *>(block));
        EXPECT_EQ(buf->tail, ch);
        EXPECT_EQ(ch->next, nullptr);
        EXPECT_EQ(ch->memlen, c.alloc - CHUNK_OVERHEAD);
        EXPECT_EQ(ch->DBG_alloc, c.alloc);
        EXPECT_EQ(ch->data, block + BUF_ADOPT_HEADROOM);
        EXPECT_EQ(ch->datalen, c.len);
        EXPECT_EQ(ch->inserted_time, fake_msec());
        EXPECT_EQ(0, memcmp(block + c.alloc - CHUNK_GUARD_LEN, "\0\0\0\0", CHUNK_GUARD_LEN));
        EXPECT_EQ(contents(buf.get()), body);
        expect_total({buf.get()});
        EXPECT_EQ(queued_mem_total(), base + c.alloc);

        buf_clear(buf.get());
        EXPECT_EQ(buf->head, nullptr);
        EXPECT_EQ(buf->tail, nullptr);
        EXPECT_EQ(buf_datalen(buf.get()), 0u);
        const std::vector<void *> none, mine{block};
        EXPECT_EQ(released_blocks, c.alloc == kBlockAlloc ? mine : none);
        EXPECT_EQ(released_blocks2, c.alloc == kBlockAlloc2 ? mine : none);
        EXPECT_EQ(queued_mem_total(), base);
        expect_total({buf.get()});
    }
    buf_freelists_clear();
}

/* A buffer holding data takes the bytes into its tail's room on a line of its own: at every edge
 * of that room the chunks, the result and the contents are write_to_buf's, and the block stays
 * the caller's. */
TEST_F(BuffersAdopt, AppendBehindDataMatchesWriteToBufAtTheEdgesOfTheTailsRoom)
{
    const size_t room = usable(4096);
    const struct {
        const char *what;
        size_t before; /* bytes already in the buffer, in one default chunk */
        size_t len;
    } cases[] = {
        {"fits with a byte to spare", room - 515, 514},
        {"fits exactly", room - 514, 514},
        {"one byte short: split", room - 513, 514},
        {"tail full: a new chunk", room, 514},
        {"nothing to append", 100, 0},
        {"one byte into the last byte", room - 1, 1},
        {"whole body into an empty chunk's worth", 1, kBlockBody},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        released_blocks.clear();
        const std::string before = pattern(c.before, 8), cell = pattern(c.len, 9);
        buf_ptr ours(buf_new()), ref(buf_new());
        add(ours.get(), before);
        add(ref.get(), before);
        char *block = block_with(cell);
        bool adopted = true;
        const int r = adopt(ours.get(), block, c.len, &adopted);
        EXPECT_FALSE(adopted);
        EXPECT_EQ(r, write_to_buf(cell.data(), cell.size(), ref.get()));
        EXPECT_EQ(chunk_allocs(ours.get()), chunk_allocs(ref.get()));
        EXPECT_EQ(chunk_lens(ours.get()), chunk_lens(ref.get()));
        EXPECT_EQ(contents(ours.get()), before + cell);
        expect_total({ours.get(), ref.get()});
        mox_free_(block);
        ours.reset();
        EXPECT_TRUE(released_blocks.empty());
    }
    buf_freelists_clear();
}

/* Near the length limit the tail's room does not matter: the append is refused, nothing moves. */
TEST_F(BuffersAdopt, AppendBehindDataAtTheLengthLimitIsRefusedWithoutChange)
{
    buf_ptr buf(buf_new());
    add(buf.get(), "abc");
    const size_t real = buf_datalen(buf.get());
    char *block = block_with("0123456789");
    for (size_t over : {10, 9, 1}) {
        buf->datalen = BUF_DATALEN_LIMIT - over;
        bool adopted = true;
        EXPECT_EQ(-1, adopt(buf.get(), block, 10, &adopted)) << over;
        EXPECT_FALSE(adopted);
        EXPECT_EQ(chunk_lens(buf.get()), std::vector<size_t>{3}) << over;
        EXPECT_EQ(buf->datalen, BUF_DATALEN_LIMIT - over);
    }
    buf->datalen = real;
    EXPECT_EQ(contents(buf.get()), "abc");
    mox_free_(block);
    expect_total({buf.get()});
    buf.reset();
    buf_freelists_clear();
}

/* Clearing a lone adopted block hands it back at once; any other shape of buffer frees chunk by
 * chunk, so its block goes back too and an emptied chunk of the default size stays as the
 * spare. */
TEST_F(BuffersAdopt, ClearingEachShapeOfBufferReleasesAndKeepsAsBefore)
{
    const struct {
        const char *what;
        bool block_first;
        std::vector<size_t> after; /* bytes written with write_to_buf once the block is in */
        size_t spare;              /* bytes held as spares afterwards */
        size_t released;
    } cases[] = {
        {"lone block", true, {}, 0, 1},
        {"block, then a chunk", true, {1000}, 4096, 1},
        {"block, then two chunks", true, {3000, 3000}, 4096, 1},
        {"block, then a chunk larger than the default", true, {5000}, 0, 1},
        {"ordinary chunk only", false, {10}, 4096, 0},
        {"nothing", false, {}, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        released_blocks.clear();
        buf_freelists_clear();
        const size_t base = queued_mem_total();
        buf_ptr buf(buf_new());
        char *block = nullptr;
        if (c.block_first) {
            block = block_with(pattern(514, 10));
            bool adopted = false;
            ASSERT_EQ(514, adopt(buf.get(), block, 514, &adopted));
            ASSERT_TRUE(adopted);
        }
        for (size_t n : c.after)
            add(buf.get(), pattern(n, 11));
        buf_clear(buf.get());
        EXPECT_EQ(buf_datalen(buf.get()), 0u);
        EXPECT_EQ(buf->head, nullptr);
        EXPECT_EQ(buf->tail, nullptr);
        EXPECT_EQ(released_blocks.size(), c.released);
        if (block && c.released) {
            EXPECT_EQ(released_blocks.front(), block);
        }
        EXPECT_EQ(buf->spare ? buf->spare->DBG_alloc : 0u, c.spare);
        EXPECT_EQ(queued_mem_total(), base);
        expect_total({buf.get()});
        /* Still usable afterwards. */
        add(buf.get(), "again");
        EXPECT_EQ(contents(buf.get()), "again");
    }
    buf_freelists_clear();
}

/* buf_append_block keeps buf_append_or_adopt's buffer and hands the block back itself: in every
 * case the result, chunks, stamps, contents and totals are those of buf_append_or_adopt followed
 * by a release when nothing was adopted, and a block not adopted comes back at once, exactly once
 * (after its bytes were copied: the debug build's address checks see a copy from a freed block). */
TEST_F(BuffersAdopt, AppendBlockEndsAsAppendOrAdoptThenRelease)
{
    mox_gettimeofday_cached_set_clock_for_testing(fake_clock);
    const size_t room = usable(4096);
    const struct {
        const char *what;
        size_t before; /* bytes already in the buffer, in one default chunk */
        size_t len;
        bool clock_moved;  /* the cached time moved since the last chunk was stamped */
        size_t near_limit; /* when non-zero, the length is set this far below the limit */
        bool adopted;
    } cases[] = {
        {"empty, time converted", 0, 514, false, 0, true},
        {"empty, time moved", 0, 514, true, 0, true},
        {"empty, whole body", 0, kBlockBody, false, 0, true},
        {"behind data, fits with a byte to spare", room - 515, 514, false, 0, false},
        {"behind data, fits exactly", room - 514, 514, false, 0, false},
        {"behind data, one byte short: split", room - 513, 514, false, 0, false},
        {"behind data, tail full: a new chunk", room, 514, true, 0, false},
        {"behind data, nothing to append", 100, 0, false, 0, false},
        {"behind data, at the length limit", 3, 10, false, 10, false},
        {"behind data, a byte below the limit", 3, 10, false, 1, false},
    };
    time_t sec = 7000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_fake_time(sec++, 125000);
        const std::string before = pattern(c.before, 12), cell = pattern(c.len, 13);
        buf_ptr ours(buf_new()), ref(buf_new());
        {
            /* Making a chunk converts the cached time for the buffers' stamp. */
            buf_ptr scratch(buf_new());
            add(scratch.get(), "x");
        }
        add(ours.get(), before);
        add(ref.get(), before);
        if (c.clock_moved)
            set_fake_time(sec++, 250000);
        if (c.near_limit)
            ours->datalen = ref->datalen = BUF_DATALEN_LIMIT - c.near_limit;
        released_blocks.clear();
        char *block = block_with(cell), *ref_block = block_with(cell);
        const int r = buf_append_block(ours.get(), block, kBlockAlloc, block + BUF_ADOPT_HEADROOM,
                                       c.len, test_block_release);
        EXPECT_EQ(released_blocks, c.adopted ? std::vector<void *>{} : std::vector<void *>{block});
        bool adopted = !c.adopted;
        EXPECT_EQ(r, adopt(ref.get(), ref_block, c.len, &adopted));
        EXPECT_EQ(adopted, c.adopted);
        if (!adopted)
            mox_free_(ref_block);
        if (c.near_limit) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(ours->datalen, BUF_DATALEN_LIMIT - c.near_limit);
            ours->datalen = ref->datalen = before.size();
        }
        EXPECT_EQ(chunk_allocs(ours.get()), chunk_allocs(ref.get()));
        EXPECT_EQ(chunk_lens(ours.get()), chunk_lens(ref.get()));
        for (const chunk_t *a = ours->head, *b = ref->head; a && b; a = a->next, b = b->next)
            EXPECT_EQ(a->inserted_time, b->inserted_time);
        const std::string want = c.near_limit ? before : before + cell;
        EXPECT_EQ(contents(ours.get()), want);
        EXPECT_EQ(contents(ref.get()), want);
        expect_total({ours.get(), ref.get()});
        ours.reset();
        ref.reset();
        EXPECT_EQ(released_blocks,
                  c.adopted ? (std::vector<void *>{block, ref_block}) : std::vector<void *>{block});
    }
    buf_freelists_clear();
}

} // namespace

namespace
{

/* A removal within the first chunk moves only that chunk's start; one that reaches the end of a
 * chunk frees it. Each removal from the same three-chunk buffer, against a plain string. */
TEST_F(Buffers, RemovalsAtEachEdgeOfTheFirstChunk)
{
    const struct {
        size_t n;
        std::vector<size_t> lens;
    } cases[] = {
        {0, {100, 200, 300}}, {1, {99, 200, 300}}, {99, {1, 200, 300}}, {100, {200, 300}},
        {101, {199, 300}},    {300, {300}},        {599, {1}},          {600, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n);
        buf_ptr buf(buf_with_pieces({pattern(100, 1), pattern(200, 2), pattern(300, 3)}));
        const std::string all = contents(buf.get());
        const char *second_data = buf->head->next->data;
        buf_remove_from_front(buf.get(), c.n);
        EXPECT_EQ(chunk_lens(buf.get()), c.lens);
        EXPECT_EQ(buf_datalen(buf.get()), all.size() - c.n);
        EXPECT_EQ(contents(buf.get()), all.substr(c.n));
        if (c.n < 100) {
            EXPECT_EQ(buf->head->next->data, second_data);
        }
        if (c.lens.empty()) {
            EXPECT_EQ(buf->head, nullptr);
            EXPECT_EQ(buf->tail, nullptr);
        }
        expect_total({buf.get()});
    }
    buf_ptr empty(buf_new());
    buf_remove_from_front(empty.get(), 0);
    EXPECT_EQ(empty->head, nullptr);
    buf_freelists_clear();
}

} // namespace

namespace
{

/* The inline claim of the tail's room takes what write_to_buf's own fast case takes and leaves
 * the rest untouched for the general write: at every edge of the room and of the length limit,
 * the claim and a copy into it end as write_to_buf ends, and a refusal changes nothing. */
TEST_F(Buffers, TailRoomClaimTakesOrLeavesWhatWriteToBufWould)
{
    const size_t room = usable(4096);
    const struct {
        const char *what;
        size_t before; /* bytes already in the buffer, in one default chunk; 0 for none */
        size_t len;
        size_t near_limit; /* when non-zero, the length is set this far below the limit */
        bool claimed;
    } cases[] = {
        {"no chunk", 0, 514, 0, false},
        {"nothing to append", 100, 0, 0, false},
        {"fits with a byte to spare", room - 515, 514, 0, true},
        {"fits exactly", room - 514, 514, 0, true},
        {"one byte short", room - 513, 514, 0, false},
        {"tail full", room, 514, 0, false},
        {"one byte into the last byte", room - 1, 1, 0, true},
        {"reaching the length limit", 3, 10, 10, false},
        {"a byte below the length limit", 3, 10, 11, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = pattern(c.before, 20), more = pattern(c.len, 21);
        buf_ptr ours(buf_new()), ref(buf_new());
        add(ours.get(), before);
        add(ref.get(), before);
        if (c.near_limit)
            ours->datalen = ref->datalen = BUF_DATALEN_LIMIT - c.near_limit;
        const size_t len0 = ours->datalen;
        const std::vector<size_t> lens0 = chunk_lens(ours.get());
        char *dst = reinterpret_cast<char *>(1);
        int newlen = -7;
        const bool claimed = buf_claim_tail_room(ours.get(), c.len, &dst, &newlen);
        EXPECT_EQ(claimed, c.claimed);
        int r;
        if (claimed) {
            EXPECT_EQ(dst, CHUNK_WRITE_PTR(ours->tail) - c.len);
            memcpy(dst, more.data(), more.size());
            r = newlen;
        } else {
            EXPECT_EQ(dst, nullptr);
            EXPECT_EQ(newlen, 0);
            EXPECT_EQ(ours->datalen, len0);
            EXPECT_EQ(chunk_lens(ours.get()), lens0);
            r = write_to_buf_general(more.data(), more.size(), ours.get());
        }
        EXPECT_EQ(r, write_to_buf(more.data(), more.size(), ref.get()));
        EXPECT_EQ(ours->datalen, ref->datalen);
        EXPECT_EQ(chunk_allocs(ours.get()), chunk_allocs(ref.get()));
        EXPECT_EQ(chunk_lens(ours.get()), chunk_lens(ref.get()));
        if (c.near_limit)
            ours->datalen = ref->datalen = ours->datalen - len0 + before.size();
        EXPECT_EQ(contents(ours.get()), contents(ref.get()));
        expect_total({ours.get(), ref.get()});
    }
    buf_freelists_clear();
}

/* The inline adoption takes only an empty buffer, a block of the size noted first and a cached
 * time already converted; anything else it leaves untouched for buf_append_or_adopt. Either way
 * the buffer ends as buf_append_or_adopt alone leaves it: the same chunk, stamp and totals. */
TEST_F(BuffersAdopt, InlineAdoptionTakesOrLeavesWhatAppendOrAdoptWould)
{
    mox_gettimeofday_cached_set_clock_for_testing(fake_clock);
    set_fake_time(9000, 0);
    /* Both test sizes noted; whichever this process noted first is the inline one. */
    for (size_t alloc : {kBlockAlloc, kBlockAlloc2}) {
        buf_ptr scratch(buf_new());
        char *block = static_cast<char *>(mox_malloc_zero(alloc));
        bool adopted = false;
        ASSERT_EQ(
            1, buf_append_or_adopt(scratch.get(), block, alloc, block + BUF_ADOPT_HEADROOM, 1,
                                   alloc == kBlockAlloc ? test_block_release : test_block_release2,
                                   &adopted));
        ASSERT_TRUE(adopted);
    }
    const bool first_is_1 = buf_first_adopted_alloc_ == kBlockAlloc;
    ASSERT_TRUE(first_is_1 || buf_first_adopted_alloc_ == kBlockAlloc2);
    enum clock_t_ { CONVERTED, MOVED, EMPTIED, BEFORE_1970 };
    const struct {
        const char *what;
        bool holding_data;
        bool first_size;
        clock_t_ clock;
        size_t len;
        bool at_once;
    } cases[] = {
        {"empty, first size, time converted", false, true, CONVERTED, 514, true},
        {"empty, first size, nothing held", false, true, CONVERTED, 0, true},
        {"holding data", true, true, CONVERTED, 514, false},
        {"another size", false, false, CONVERTED, 514, false},
        {"time moved", false, true, MOVED, 514, false},
        {"cache emptied", false, true, EMPTIED, 514, false},
        {"time before 1970", false, true, BEFORE_1970, 514, false},
        {"length at the limit", false, true, CONVERTED, BUF_DATALEN_LIMIT, false},
    };
    time_t sec = 9100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_fake_time(c.clock == BEFORE_1970 ? -5 : sec++, 125000);
        {
            /* Making a chunk converts the cached time for the buffers' stamp. */
            buf_ptr scratch(buf_new());
            add(scratch.get(), "x");
        }
        if (c.clock == MOVED)
            set_fake_time(sec++, 250000);
        if (c.clock == EMPTIED)
            mox_gettimeofday_cache_clear();
        const size_t alloc = c.first_size == first_is_1 ? kBlockAlloc : kBlockAlloc2;
        const buf_block_release_fn_t release =
            alloc == kBlockAlloc ? test_block_release : test_block_release2;
        const size_t body = std::min<size_t>(c.len, 514);
        const std::string data = pattern(body, 22);
        char *block = static_cast<char *>(mox_malloc_zero(alloc));
        char *ref_block = static_cast<char *>(mox_malloc_zero(alloc));
        memcpy(block + BUF_ADOPT_HEADROOM, data.data(), body);
        memcpy(ref_block + BUF_ADOPT_HEADROOM, data.data(), body);
        buf_ptr ours(buf_new()), ref(buf_new());
        if (c.holding_data) {
            add(ours.get(), "held");
            add(ref.get(), "held");
        }
        const chunk_t *head0 = ours->head;
        const size_t total0 = buf_get_total_allocation(), mem0 = queued_mem_total();
        const bool at_once =
            buf_adopt_block_at_once(ours.get(), block, alloc, block + BUF_ADOPT_HEADROOM, c.len);
        EXPECT_EQ(at_once, c.at_once);
        bool adopted = at_once, ref_adopted = false;
        int r = (int)c.len;
        if (!at_once) {
            EXPECT_EQ(ours->head, head0);
            EXPECT_EQ(buf_get_total_allocation(), total0);
            EXPECT_EQ(queued_mem_total(), mem0);
            r = buf_append_or_adopt(ours.get(), block, alloc, block + BUF_ADOPT_HEADROOM, c.len,
                                    release, &adopted);
        }
        EXPECT_EQ(r,
                  buf_append_or_adopt(ref.get(), ref_block, alloc, ref_block + BUF_ADOPT_HEADROOM,
                                      c.len, release, &ref_adopted));
        EXPECT_EQ(adopted, ref_adopted);
        EXPECT_EQ(chunk_allocs(ours.get()), chunk_allocs(ref.get()));
        EXPECT_EQ(chunk_lens(ours.get()), chunk_lens(ref.get()));
        for (const chunk_t *a = ours->head, *b = ref->head; a && b; a = a->next, b = b->next) {
            EXPECT_EQ(a->inserted_time, b->inserted_time);
            EXPECT_EQ(a->memlen, b->memlen);
        }
        if (adopted) {
            EXPECT_EQ(ours->head, reinterpret_cast<chunk_t *>(block));
            EXPECT_EQ(ours->head->data, block + BUF_ADOPT_HEADROOM);
            EXPECT_EQ(0, memcmp(block + alloc - CHUNK_GUARD_LEN, "\0\0\0\0", CHUNK_GUARD_LEN));
        } else {
            mox_free_(block);
            mox_free_(ref_block);
        }
        EXPECT_EQ(contents(ours.get()), contents(ref.get()));
        expect_total({ours.get(), ref.get()});
    }
    buf_freelists_clear();
}

} // namespace
