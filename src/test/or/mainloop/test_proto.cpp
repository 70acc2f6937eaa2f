/*
 * Tests the functions that take one message off the front of a buf_t (HTTP messages,
 * variable-length cells, extended ORPort commands and control lines) and the compressed writes
 * into one. A typical test fills a buffer through make_buf with a message and some trailing bytes,
 * calls the parser, and then compares both the output and what buf_contents finds left. Feeding
 * prefixes of a message shows that incomplete input is reported as such and stays in the buffer.
 * Output variables often start with junk values, so a parser that forgets to set them on failure
 * is caught. The compression tests also compare allocation totals, so states and buffers must be
 * freed before those checks.
 */
#include "common/compress.h"
#include "common/log.h"
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/buffers_compress.h"
#include "or/or.h"
#include "or/mainloop/proto_cell.h"
#include "or/mainloop/proto_control.h"
#include "or/mainloop/proto_ext_or.h"
#include "or/mainloop/proto_http.h"
#include "or/link/cell_st.h"
#include "or/link/ext_or_cmd_st.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using buf_ptr = std::unique_ptr<buf_t, c_deleter<buf_free>>;

/* A buffer with small chunks holding s, so that messages cross chunk boundaries. */
buf_ptr make_buf(const std::string &s)
{
    buf_ptr b(buf_new_with_capacity(1));
    // A non-fatal check, because the fatal ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_GE(write_to_buf(s.data(), s.size(), b.get()), 0);
    return b;
}

// Copies the bytes out and leaves them in the buffer, so a test can look, go on parsing and look
// again. An empty buffer is not peeked at all.
std::string buf_contents(buf_t *b)
{
    std::string s(buf_datalen(b), '\0');
    if (!s.empty())
        peek_from_buf(s.data(), s.size(), b);
    return s;
}

/* ---- HTTP ---- */

struct http_out {
    int r;
    std::string headers, body;
    bool have_headers = false, have_body = false;
};

// Runs the full fetch and turns its result into strings. On 1 the headers and body belong to the
// caller and are freed here; on 0 or -1 both pointers must be null and the length 0, which is
// checked for every caller of this helper.
http_out fetch_http(buf_t *b, size_t max_header, size_t max_body, int force = 0)
{
    // Non-null pointers and an odd length, so outputs left untouched on failure do not pass for
    // cleared ones.
    char *h = (char *)"untouched", *body = (char *)"untouched";
    size_t used = 12345;
    http_out o;
    o.r = fetch_from_buf_http(b, &h, max_header, &body, &used, max_body, force);
    if (o.r == 1) {
        o.headers = h;
        // Assigned by length, since a body may hold NUL bytes; the headers above are taken as a C
        // string.
        o.body.assign(body, used);
        // The fetched body carries a terminating NUL just past its length, which is not counted in
        // used.
        EXPECT_EQ('\0', body[used]);
        mox_free(h);
        mox_free(body);
    } else {
        EXPECT_EQ(nullptr, h);
        EXPECT_EQ(nullptr, body);
        EXPECT_EQ(0u, used);
    }
    return o;
}

struct peek_out {
    int r;
    std::string headers;
    int has_length;
    size_t length;
};

// The counterpart of fetch_http for looking at the header block alone. It applies the same rules:
// a copy of the headers to free on 1, and null, 0 and 0 otherwise.
peek_out peek_http(buf_t *b, size_t max_header, size_t max_body)
{
    char *h = (char *)"untouched";
    // Neither 0 nor 1, so a flag that was not written shows up in the comparison.
    int has_length = 7;
    size_t length = 12345;
    peek_out o;
    o.r = peek_buf_http_headers(b, max_header, max_body, &h, &has_length, &length);
    if (o.r == 1) {
        o.headers = h;
        mox_free(h);
    } else {
        EXPECT_EQ(nullptr, h);
        EXPECT_EQ(0, has_length);
        EXPECT_EQ(0u, length);
    }
    o.has_length = has_length;
    o.length = length;
    return o;
}

// 613 bytes with its line end: enough to spread a header block over several small chunks, and to
// exceed the limit of 100 used in Rejects.
const std::string kLongHeader = "X-Padding: " + std::string(600, 'p') + "\r\n";

// With a Content-Length the body ends where the header says and later bytes stay buffered. Without
// one, whatever is buffered after the headers is the body, so such a message is complete as soon
// as its blank line is there.
TEST(ProtoHttp, ValidMessagesAndEveryPrefix)
{
    struct {
        std::string headers, body, rest;
        bool has_length; /* the body's end is known before it is all here */
    } cases[] = {
        {"GET /mox/status-vote/current/consensus HTTP/1.0\r\n\r\n", "", "", false},
        {"GET / HTTP/1.0\r\nHost: 192.0.2.1\r\n" + kLongHeader + "\r\n", "", "", false},
        {"POST /mox/ HTTP/1.0\r\nContent-Length: 10\r\n\r\n", "0123456789", "", true},
        {"POST /mox/ HTTP/1.0\r\nContent-Length: 10\r\n\r\n", "0123456789", "GET / HT", true},
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", "", "HTTP/1.0 404", true},
        {"HTTP/1.0 200 OK\r\nContent-Length:    5  \r\n\r\n", "ab\0cd", "", true},
        {"HTTP/1.0 200 OK\r\n" + kLongHeader + "Content-Length: 700\r\n\r\n", std::string(700, 'b'),
         "", true},
        {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n", "whatever is here", "", false},
    };
    // A string made from the plain literal would stop at the NUL and hold two bytes, so the
    // five-byte body is set with its length. The index is tied to the position in the list above
    // and must move with that case.
    cases[5].body = std::string("ab\0cd", 5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        const std::string msg = c.headers + c.body;
        buf_ptr b = make_buf(msg + c.rest);
        http_out o = fetch_http(b.get(), 50000, 16777215);
        ASSERT_EQ(1, o.r);
        EXPECT_EQ(c.headers, o.headers);
        if (c.has_length)
            EXPECT_EQ(c.body, o.body);
        else
            EXPECT_EQ(c.body + c.rest, o.body);
        // For the fourth case "GET / HT" must remain, as the start of the next message; a message
        // without a length leaves nothing.
        EXPECT_EQ(c.has_length ? c.rest : "", buf_contents(b.get()));

        /* Every prefix that cannot be known complete is incomplete, and left as it was. */
        const size_t complete_at = c.has_length ? msg.size() : c.headers.size();
        // For the first POST the headers take 43 bytes and the body 10, so the lengths 0 to 52
        // must all report incomplete.
        for (size_t n = 0; n < complete_at; ++n) {
            buf_ptr p = make_buf(msg.substr(0, n));
            ASSERT_EQ(0, fetch_http(p.get(), 50000, 16777215).r) << n;
            ASSERT_EQ(msg.substr(0, n), buf_contents(p.get()));
        }
    }
}

TEST(ProtoHttp, ContentLengthAndForceComplete)
{
    const std::string head = "POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n";
    buf_ptr b = make_buf(head + "abcd");
    EXPECT_EQ(0, fetch_http(b.get(), 50000, 1000).r);
    // The last argument accepts a body shorter than announced: four of ten bytes are returned as
    // they are and the buffer ends up empty.
    http_out o = fetch_http(b.get(), 50000, 1000, 1);
    ASSERT_EQ(1, o.r);
    EXPECT_EQ("abcd", o.body);
    EXPECT_EQ(0u, buf_datalen(b.get()));

    // Fifteen bytes follow the headers, but just the ten announced are taken.
    b = make_buf(head + "0123456789ABCDE");
    o = fetch_http(b.get(), 50000, 1000);
    ASSERT_EQ(1, o.r);
    EXPECT_EQ("0123456789", o.body);
    EXPECT_EQ("ABCDE", buf_contents(b.get()));

    /* The header name is matched exactly: another spelling is just another header. */
    b = make_buf("POST / HTTP/1.0\r\ncontent-length: 10\r\n\r\nabcd");
    // Had the lower-case name counted, four of ten bytes would be incomplete and the result 0.
    o = fetch_http(b.get(), 50000, 1000);
    ASSERT_EQ(1, o.r);
    EXPECT_EQ("abcd", o.body);
}

// Each message must give -1, one log line, and an unchanged buffer, both from the full fetch and
// from the header peek.
TEST(ProtoHttp, Rejects)
{
    // Both limits are exclusive: a max_body of 1000 refuses 1000 bytes, and the 18-byte GET is
    // refused at a max_header of 18. 4294967296 is 2 to the power 32, which would turn into 0 if
    // cut to 32 bits, and the longest number does not fit in 64 bits. A repeated Content-Length is
    // refused even when both values agree.
    struct {
        std::string msg;
        size_t max_header, max_body;
        std::string warning; /* empty: a debug line only */
    } cases[] = {
        {"POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 50000, 1000,
         "Content-Length is less than zero; it looks like someone is trying to crash us."},
        {"POST / HTTP/1.0\r\nContent-Length: ten\r\n\r\n", 50000, 1000, "is not a number"},
        {"POST / HTTP/1.0\r\nContent-Length: 10abc\r\n\r\n", 50000, 1000, "is not a number"},
        {"POST / HTTP/1.0\r\nContent-Length: \r\n\r\n", 50000, 1000, "is not a number"},
        {"POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", 50000, 1000,
         "is not a number"},
        {"POST / HTTP/1.0\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nabcd", 50000, 1000,
         "More than one Content-Length header. Failing."},
        {"POST / HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\nabcd", 50000, 1000,
         "More than one Content-Length header. Failing."},
        /* Refused as soon as the headers are here, before any body is waited for. */
        {"POST / HTTP/1.0\r\nContent-Length: 1000\r\n\r\n", 50000, 1000,
         "Content-Length 1000 larger than 999. Failing."},
        {"POST / HTTP/1.0\r\nContent-Length: 4294967296\r\n\r\n", 50000, 1000,
         "Content-Length 4294967296 larger than 999. Failing."},
        {"POST / HTTP/1.0\r\n\r\n" + std::string(1000, 'b'), 50000, 1000,
         "bodylen 1000 larger than 999. Failing."},
        {"GET / HTTP/1.0\r\n\r\n", 18, 1000, "headerlen 18 larger than 17. Failing."},
        {"GET / HTTP/1.0\r\n" + kLongHeader + "\r\n", 100, 1000, ""},
        {"GET / HTTP/1.0\r\n" + kLongHeader, 100, 1000, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg.substr(0, 60));
        // A fresh capture for each case, so the exact counts below are not raised by the cases
        // before.
        log_capture cap;
        buf_ptr b = make_buf(c.msg);
        EXPECT_EQ(-1, fetch_http(b.get(), c.max_header, c.max_body).r);
        // A refused message is not consumed, which also lets the peek below run on the same
        // buffer.
        EXPECT_EQ(c.msg, buf_contents(b.get()));
        if (!c.warning.empty())
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_ALL_DOMAINS, c.warning));
        else
            EXPECT_EQ(1, cap.count(LOG_DEBUG, LD_HTTP, "headers too long."));
        /* Reading the header block alone refuses the same messages. */
        EXPECT_EQ(-1, peek_http(b.get(), c.max_header, c.max_body).r);
        EXPECT_EQ(c.msg, buf_contents(b.get()));
    }
}

TEST(ProtoHttp, PeekedHeadersComeBeforeTheBody)
{
    // The first length is the largest that the limit of 16777215 allows. The second and third
    // cases both report a length of 0, and has_length is what tells an announced empty body from
    // no announcement.
    struct {
        std::string headers;
        int has_length;
        size_t length;
    } cases[] = {
        {"POST /mox/ HTTP/1.0\r\nContent-Length: 16777214\r\n\r\n", 1, 16777214},
        {"POST /mox/ HTTP/1.0\r\n" + kLongHeader + "Content-Length: 0\r\n\r\n", 1, 0},
        {"GET /mox/ HTTP/1.0\r\nHost: x\r\n\r\n", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        /* With none, some or a little more than all of the body: the header block decides. */
        for (const std::string &body : {std::string(), std::string("ab"), std::string(70, 'b')}) {
            buf_ptr b = make_buf(c.headers + body);
            peek_out o = peek_http(b.get(), 50000, 16777215);
            ASSERT_EQ(1, o.r);
            EXPECT_EQ(c.headers, o.headers);
            EXPECT_EQ(c.has_length, o.has_length);
            EXPECT_EQ(c.length, o.length);
            // Peeking consumes nothing, neither the headers nor the body bytes behind them.
            EXPECT_EQ(c.headers + body, buf_contents(b.get()));
        }
        // One byte short of the blank line is still incomplete, whatever the headers seen so far
        // say about the length.
        for (size_t n = 0; n < c.headers.size(); ++n) {
            buf_ptr p = make_buf(c.headers.substr(0, n));
            ASSERT_EQ(0, peek_http(p.get(), 50000, 16777215).r) << n;
        }
    }
}

// The block is 27 bytes long, so a limit of 28 passes and a limit of 27 fails. The warning names
// the largest length allowed, 26.
TEST(ProtoHttp, HeaderLimitBoundary)
{
    const std::string headers = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";
    buf_ptr b = make_buf(headers);
    http_out o = fetch_http(b.get(), headers.size() + 1, 10);
    ASSERT_EQ(1, o.r);
    EXPECT_EQ(headers, o.headers);

    log_capture cap;
    b = make_buf(headers);
    EXPECT_EQ(-1, fetch_http(b.get(), headers.size(), 10).r);
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_HTTP, "headerlen 27 larger than 26. Failing."));

    /* Without the blank line, up to max_headerlen bytes are waited for. */
    const std::string partial(50, 'h');
    b = make_buf(partial);
    EXPECT_EQ(0, fetch_http(b.get(), 50, 10).r);
    // One byte more, 51 against a limit of 50, and the parser stops waiting for the blank line.
    b = make_buf(partial + "h");
    EXPECT_EQ(-1, fetch_http(b.get(), 50, 10).r);

    buf_ptr empty(buf_new());
    // An empty buffer is just incomplete, even with both limits at 0.
    EXPECT_EQ(0, fetch_http(empty.get(), 0, 0).r);
}

TEST(ProtoHttp, OptionalOutputs)
{
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n";
    /* Without a place for the body, it stays buffered: a proxy's tunnel data follows its reply. */
    buf_ptr b = make_buf(head + "abcTLS");
    char *h = nullptr;
    ASSERT_EQ(1, fetch_from_buf_http(b.get(), &h, 50000, nullptr, nullptr, 10000, 0));
    EXPECT_EQ(head, h);
    mox_free(h);
    // The three announced body bytes stay as well, since the call was given no place to put them.
    EXPECT_EQ("abcTLS", buf_contents(b.get()));

    /* Without a place for the headers they are still consumed, so the body is the body. */
    b = make_buf(head + "abcNEXT");
    char *body = nullptr;
    size_t used = 0;
    ASSERT_EQ(1, fetch_from_buf_http(b.get(), nullptr, 50000, &body, &used, 10000, 0));
    EXPECT_EQ(std::string("abc"), std::string(body, used));
    mox_free(body);
    EXPECT_EQ("NEXT", buf_contents(b.get()));
}

/* ---- Variable-length cells ---- */

struct cell_case {
    int linkproto;
    std::string wire;
    // What the parser returns: 1 when the bytes start a cell of variable length, 0 when they do
    // not or when the header is too short to tell. On 0 the fields below do not apply.
    int result;
    uint8_t command;
    uint32_t circ_id;
    std::string payload;
};

TEST(ProtoCell, FetchByLinkProtocol)
{
    // The two-byte length field for a payload of 2. The literals here are given explicit sizes
    // because they contain NUL bytes.
    const std::string p2 = std::string("\x00\x02", 2);
    // A cell is the circuit id, one command byte, a two-byte length with the high byte first, and
    // the payload. Under protocol 3, 12 34 81 00 02 aa bb is circuit 0x1234, command 129 and a
    // payload of two bytes. From protocol 4 on the id takes four bytes, so the header grows from
    // five bytes to seven.
    const cell_case cases[] = {
        /* Two-byte circuit ids below protocol 4. */
        {3, std::string("\x00\x01\x80\x00\x00", 5), 1, 128, 1, ""},
        {3, std::string("\x12\x34\x81\x00\x02\xaa\xbb", 7), 1, 129, 0x1234, "\xaa\xbb"},
        {3, std::string("\x00\x01\x08\x00\x00", 5), 0, 0, 0, ""},
        {3, std::string("\x00\x00\x07", 3) + p2 + std::string("\x00\x03", 2), 1, 7, 0,
         std::string("\x00\x03", 2)},
        {0, std::string("\x00\x00\x07", 3) + p2 + std::string("\x00\x04", 2), 1, 7, 0,
         std::string("\x00\x04", 2)},
        {0, std::string("\x00\x09\xff\x00\x01z", 6), 1, 255, 9, "z"},
        {2, std::string("\x00\x00\x07", 3) + p2 + std::string("\x00\x02", 2), 1, 7, 0,
         std::string("\x00\x02", 2)},
        {2, std::string("\x00\x01\x80\x00\x00", 5), 0, 0, 0, ""},
        {1, std::string("\x00\x00\x07", 3) + p2 + std::string("\x00\x01", 2), 0, 0, 0, ""},
        {1, std::string("\x00\x01\x80\x00\x00", 5), 0, 0, 0, ""},
        {3, std::string("\x00\x01\x7f\x00\x00", 5), 0, 0, 0, ""},
        /* Four-byte circuit ids from protocol 4 on. */
        {4, std::string("\x00\x00\x00\x05\x07\x00\x02\x00\x04", 9), 1, 7, 5,
         std::string("\x00\x04", 2)},
        {4, std::string("\x80\x00\x12\x34\x82\x00\x00", 7), 1, 130, 0x80001234u, ""},
        {5, std::string("\xff\xff\xff\xff\x80\x00\x01q", 8), 1, 128, 0xffffffffu, "q"},
        {4, std::string("\x00\x00\x00\x05\x03", 5) + std::string(509, 'x'), 0, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "proto " << c.linkproto << " " << testing::PrintToString(c.wire));
        const std::string trailer = "NEXT";
        buf_ptr b = make_buf(c.wire + trailer);
        // An invalid but non-null pointer: the parser has to overwrite it with null even when it
        // finds no cell.
        var_cell_t *cell = (var_cell_t *)1;
        ASSERT_EQ(c.result, fetch_var_cell_from_buf(b.get(), &cell, c.linkproto));
        if (!c.result) {
            EXPECT_EQ(nullptr, cell);
            EXPECT_EQ(c.wire + trailer, buf_contents(b.get()));
            // The prefix checks below expect 1 once the header is there, which does not hold for
            // these cases.
            continue;
        }
        ASSERT_NE(nullptr, cell);
        EXPECT_EQ(c.command, cell->command);
        EXPECT_EQ(c.circ_id, cell->circ_id);
        EXPECT_EQ(c.payload.size(), cell->payload_len);
        EXPECT_EQ(c.payload, std::string((const char *)cell->payload, cell->payload_len));
        EXPECT_EQ(trailer, buf_contents(b.get()));
        mox_free(cell);

        /* Every prefix: below the header nothing is known; after it, "wait for the rest". */
        const size_t header = c.linkproto >= 4 ? 7 : 5;
        // A result of 1 does not mean there is a cell. For the seven-byte cell under protocol 3,
        // prefixes of 0 to 4 bytes give 0, while 5 and 6 bytes give 1 with a null cell. A caller
        // has to test the pointer too.
        for (size_t n = 0; n < c.wire.size(); ++n) {
            buf_ptr p = make_buf(c.wire.substr(0, n));
            var_cell_t *pc = (var_cell_t *)1;
            ASSERT_EQ(n < header ? 0 : 1, fetch_var_cell_from_buf(p.get(), &pc, c.linkproto)) << n;
            ASSERT_EQ(nullptr, pc);
            ASSERT_EQ(n, buf_datalen(p.get()));
        }
    }
}

// The length bytes ff ff mean 65535, the most a two-byte field can express, so this covers the
// largest copy out of a buffer with many chunks.
TEST(ProtoCell, LargestPayloadAcrossChunks)
{
    std::string wire("\x00\x00\x00\x01\x80\xff\xff", 7);
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(4);
    std::string payload(65535, '\0');
    for (char &ch : payload)
        ch = (char)rng();
    buf_ptr b = make_buf(wire + payload);
    var_cell_t *cell = nullptr;
    ASSERT_EQ(1, fetch_var_cell_from_buf(b.get(), &cell, 4));
    ASSERT_NE(nullptr, cell);
    EXPECT_EQ(65535, cell->payload_len);
    EXPECT_EQ(0, memcmp(payload.data(), cell->payload, 65535));
    EXPECT_EQ(0u, buf_datalen(b.get()));
    mox_free(cell);
}

TEST(ProtoCell, VarLengthCommands)
{
    // In these cases protocol 1 has no variable-length command and protocol 2 has just 7. The
    // other protocols accept 7 and the commands from 128 up, with 127 as the last value refused.
    struct {
        uint8_t command;
        int proto;
        bool var;
    } cases[] = {
        {7, 0, true},    {7, 1, false},   {7, 2, true},    {7, 3, true},   {7, 4, true},
        {128, 0, true},  {128, 1, false}, {128, 2, false}, {128, 3, true}, {255, 5, true},
        {127, 3, false}, {0, 0, false},   {8, 4, false},   {132, 4, true}, {6, 3, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.var, cell_command_is_var_length(c.command, c.proto))
            << (int)c.command << " under " << c.proto;
}

/* ---- Extended ORPort commands ---- */

TEST(ProtoExtOr, FetchAndEveryPrefix)
{
    // A command is a two-byte type and a two-byte body length, both high byte first, then the
    // body: 10 02 00 04 announces type 0x1002 with four bytes. Four zero bytes are a complete
    // command with an empty body.
    struct {
        std::string wire;
        uint16_t type;
        std::string body;
    } cases[] = {
        {std::string("\x00\x00\x00\x00", 4), 0, ""},
        {std::string("\x00\x01\x00\x03"
                     "abc",
                     7),
         1, "abc"},
        {std::string("\x10\x02\x00\x04\x00\x01\x02\x03", 8), 0x1002,
         std::string("\x00\x01\x02\x03", 4)},
        {std::string("\xff\xff\x01\x00", 4) + std::string(256, 'q'), 0xffff, std::string(256, 'q')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.wire.substr(0, 8)));
        // The two extra bytes are the beginning of a following command and must still be there
        // after the fetch.
        buf_ptr b = make_buf(c.wire + std::string("\x00\x02", 2));
        ext_or_cmd_t *cmd = nullptr;
        ASSERT_EQ(1, fetch_ext_or_command_from_buf(b.get(), &cmd));
        ASSERT_NE(nullptr, cmd);
        EXPECT_EQ(c.type, cmd->cmd);
        EXPECT_EQ(c.body.size(), cmd->len);
        EXPECT_EQ(c.body, std::string(cmd->body, cmd->len));
        EXPECT_EQ(std::string("\x00\x02", 2), buf_contents(b.get()));
        mox_free(cmd);

        // Unlike a variable-length cell, a command whose header is complete but whose body is not
        // still gives 0.
        for (size_t n = 0; n < c.wire.size(); ++n) {
            buf_ptr p = make_buf(c.wire.substr(0, n));
            ext_or_cmd_t *pc = (ext_or_cmd_t *)1;
            ASSERT_EQ(0, fetch_ext_or_command_from_buf(p.get(), &pc)) << n;
            ASSERT_EQ(nullptr, pc);
            ASSERT_EQ(n, buf_datalen(p.get()));
        }
    }
}

/* ---- Control lines ---- */

TEST(ProtoControl, LinesAndRoom)
{
    /* A 10-byte line (LF included) needs room for 12. */
    buf_ptr b = make_buf("GETINFO x\nSIGNAL NEWNYM\r\npartial");
    char line[64];
    // The length goes in as the room available and comes back as the line's length, or as the room
    // needed when the result is -1. One byte less than the 12 needed fails here, and the whole 32
    // bytes stay buffered.
    size_t len = 11;
    EXPECT_EQ(-1, fetch_from_buf_line(b.get(), line, &len));
    EXPECT_EQ(12u, len);
    EXPECT_EQ(32u, buf_datalen(b.get()));
    // The size reported by the failed call is enough for the second try, which then returns the
    // line's own length, 10.
    len = 12;
    ASSERT_EQ(1, fetch_from_buf_line(b.get(), line, &len));
    EXPECT_EQ(10u, len);
    EXPECT_STREQ("GETINFO x\n", line);

    // Set again before each call, because the call before has replaced it with the length of its
    // line.
    len = sizeof(line);
    ASSERT_EQ(1, fetch_from_buf_line(b.get(), line, &len));
    // The CR is kept and counted along with the LF.
    EXPECT_EQ(15u, len);
    EXPECT_STREQ("SIGNAL NEWNYM\r\n", line);

    len = sizeof(line);
    EXPECT_EQ(0, fetch_from_buf_line(b.get(), line, &len));
    // Without a line end neither the length nor the buffer changes, so the caller can simply try
    // again when more has arrived.
    EXPECT_EQ(sizeof(line), len);
    EXPECT_EQ("partial", buf_contents(b.get()));

    /* An empty line is a line. */
    b = make_buf("\n");
    // One byte of line plus two makes 3 the smallest room that works.
    len = 3;
    ASSERT_EQ(1, fetch_from_buf_line(b.get(), line, &len));
    EXPECT_EQ(1u, len);
    EXPECT_STREQ("\n", line);
}

TEST(ProtoControl, LongLineAcrossChunksAndEveryPrefix)
{
    const std::string text = "SETCONF " + std::string(1000, 'v') + "\r\n";
    for (size_t n = 0; n < text.size(); ++n) {
        buf_ptr p = make_buf(text.substr(0, n));
        char small[4];
        // Room for four bytes is far too little, yet the answer is 0 and not -1: the size is not
        // judged until the line end has been found.
        size_t len = sizeof(small);
        ASSERT_EQ(0, fetch_from_buf_line(p.get(), small, &len)) << n;
        ASSERT_EQ(n, buf_datalen(p.get()));
    }
    buf_ptr b = make_buf(text + "NEXT");
    // The text is 1010 bytes, so 1011 holds it with its NUL but is still one short of the 1012 the
    // function asks for.
    std::vector<char> room(text.size() + 1);
    size_t len = room.size();
    ASSERT_EQ(-1, fetch_from_buf_line(b.get(), room.data(), &len));
    ASSERT_EQ(text.size() + 2, len);
    room.resize(len);
    ASSERT_EQ(1, fetch_from_buf_line(b.get(), room.data(), &len));
    EXPECT_EQ(text.size(), len);
    // Built without a length, so this also shows that the line was terminated with a NUL.
    EXPECT_EQ(text, std::string(room.data()));
    EXPECT_EQ("NEXT", buf_contents(b.get()));
}

TEST(ProtoControl, BinaryProtocolProbe)
{
    // The probe looks at the third and fourth bytes as one number, high byte first. 00 14 is
    // accepted, 00 15 and 01 00 are not, and the first two bytes may even be ff ff. With fewer
    // than four bytes the answer is no. In a text command such as AUTHENTICATE the two bytes are
    // letters, far above the limit.
    struct {
        std::string bytes;
        bool control0;
    } cases[] = {
        {std::string("\x00\x05\x00\x14", 4), true},
        {std::string("\x00\x05\x00\x15", 4), false},
        {std::string("\x00\x00\x00\x00", 4), true},
        {std::string("\xff\xff\x00\x01xyz", 7), true},
        {std::string("\x00\x05\x01\x00", 4), false},
        {std::string("\x00\x05\x00", 3), false},
        {"AUTHENTICATE\r\n", false},
        {"", false},
    };
    for (const auto &c : cases) {
        buf_ptr b = make_buf(c.bytes);
        EXPECT_EQ(c.control0, peek_buf_has_control0_command(b.get()))
            << testing::PrintToString(c.bytes);
        EXPECT_EQ(c.bytes.size(), buf_datalen(b.get()));
    }
}

/* ---- Compressed writes ---- */

std::string sample_text(size_t n, unsigned seed)
{
    // The seed makes the text repeatable. Whole records are appended, so the result may be longer
    // than n, and callers go by its size.
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n)
        s += "router relay" + std::to_string(rng() % 100000) + " 192.0.2." +
             std::to_string(rng() % 256) + " 9001 0 0\nplatform Mox\nbandwidth " +
             std::to_string(rng()) + "\n";
    return s;
}

// Empties the buffer after copying it, so the same buffer can take the output of the next step.
std::string buf_drain(buf_t *b)
{
    std::string s = buf_contents(b);
    buf_clear(b);
    return s;
}

TEST(BuffersCompress, RoundTripEverySplit)
{
    const std::string text = sample_text(3000, 1);
    for (compress_method_t m : {ZLIB_METHOD, GZIP_METHOD}) {
        // Steps of 13 spread the cuts over the text. The first cut, 0, also tries a write of no
        // bytes that does not finish the stream.
        for (size_t cut = 0; cut <= text.size(); cut += 13) {
            SCOPED_TRACE(cut);
            // The first argument chooses the direction: 1 compresses, and 0 below decompresses.
            mox_zlib_state_t *c = mox_zlib_new(1, m, HIGH_COMPRESSION);
            ASSERT_NE(nullptr, c);
            buf_ptr out(buf_new_with_capacity(1));
            ASSERT_EQ(0, write_to_buf_zlib(out.get(), c, text.data(), cut, 0));
            // The closing 1 finishes the stream; with the 0 of the call before, more input is
            // still to come.
            ASSERT_EQ(0, write_to_buf_zlib(out.get(), c, text.data() + cut, text.size() - cut, 1));
            mox_zlib_free(c);
            const std::string z = buf_drain(out.get());
            EXPECT_EQ(m, detect_compression_method(z.data(), z.size()));

            /* And back through a decompressing state, the stream cut at the same place. */
            mox_zlib_state_t *d = mox_zlib_new(0, m, HIGH_COMPRESSION);
            ASSERT_NE(nullptr, d);
            // The compressed stream is shorter than the text, so later cuts would lie beyond its
            // end. They are held at its size, and the finishing call then gets no bytes.
            const size_t zcut = std::min(cut, z.size());
            ASSERT_EQ(0, write_to_buf_zlib(out.get(), d, z.data(), zcut, 0));
            ASSERT_EQ(0, write_to_buf_zlib(out.get(), d, z.data() + zcut, z.size() - zcut, 1));
            mox_zlib_free(d);
            EXPECT_EQ(text, buf_drain(out.get()));
            assert_buf_ok(out.get());
        }
    }
    // Reached after all states have been freed, so a state that kept memory in one of the rounds
    // would show up here.
    EXPECT_EQ(0u, mox_zlib_get_total_allocation());
}

TEST(BuffersCompress, LargeOutputSpansChunks)
{
    const std::string text = sample_text(1 << 20, 2);
    char *z = nullptr;
    size_t zlen = 0;
    ASSERT_EQ(0, mox_gzip_compress(&z, &zlen, text.data(), text.size(), ZLIB_METHOD));
    // Taken before the inner block creates its buffer. The block ends that buffer's life, so the
    // total has to be back at this value afterwards.
    const size_t before = buf_get_total_allocation();
    {
        buf_ptr out(buf_new());
        ASSERT_GE(write_to_buf(text.data(), 10, out.get()), 0); /* appended after what is there */
        mox_zlib_state_t *d = mox_zlib_new(0, ZLIB_METHOD, HIGH_COMPRESSION);
        ASSERT_EQ(0, write_to_buf_zlib(out.get(), d, z, zlen, 1));
        mox_zlib_free(d);
        assert_buf_ok(out.get());
        // The first ten bytes appear twice: once from the plain write and once at the start of the
        // decompressed text.
        EXPECT_EQ(text.substr(0, 10) + text, buf_contents(out.get()));
    }
    EXPECT_EQ(before, buf_get_total_allocation());
    mox_free(z);
}

TEST(BuffersCompress, Failures)
{
    log_capture cap;
    buf_ptr out(buf_new());
    mox_zlib_state_t *d = mox_zlib_new(0, ZLIB_METHOD, HIGH_COMPRESSION);
    const char junk[] = "not compressed data at all";
    // Junk fails at once, even though the call does not ask to finish the stream.
    EXPECT_EQ(-1, write_to_buf_zlib(out.get(), d, junk, sizeof(junk), 0));
    mox_zlib_free(d);

    /* Finishing a stream that was cut short fails rather than growing the buffer forever. */
    const std::string text = sample_text(5000, 3);
    char *z = nullptr;
    size_t zlen = 0;
    ASSERT_EQ(0, mox_gzip_compress(&z, &zlen, text.data(), text.size(), ZLIB_METHOD));
    buf_clear(out.get());
    // A new state for the new stream; the one that failed has been freed and is not used again.
    d = mox_zlib_new(0, ZLIB_METHOD, HIGH_COMPRESSION);
    EXPECT_EQ(-1, write_to_buf_zlib(out.get(), d, z, zlen / 2, 1));
    // Half of the stream cannot give the whole text, and the bound on the allocation shows that
    // the buffer did not keep growing while the missing end was looked for.
    EXPECT_LT(buf_datalen(out.get()), text.size());
    EXPECT_LT(buf_allocation(out.get()), 4 * text.size());
    mox_zlib_free(d);
    mox_free(z);

    /* A bomb is abandoned. */
    const std::string zeros(1 << 20, '\0');
    mox_zlib_state_t *c = mox_zlib_new(1, ZLIB_METHOD, HIGH_COMPRESSION);
    buf_ptr bomb(buf_new());
    // One MiB of zeros compresses to very little. LargeOutputSpansChunks decompresses at least as
    // much ordinary text without trouble, so the output size alone is not what gets a stream
    // abandoned.
    ASSERT_EQ(0, write_to_buf_zlib(bomb.get(), c, zeros.data(), zeros.size(), 1));
    mox_zlib_free(c);
    const std::string zb = buf_drain(bomb.get());
    d = mox_zlib_new(0, ZLIB_METHOD, HIGH_COMPRESSION);
    EXPECT_EQ(-1, write_to_buf_zlib(out.get(), d, zb.data(), zb.size(), 1));
    mox_zlib_free(d);
    // The capture covers the whole test, so a count of 1 also shows that the junk and the
    // shortened stream were not taken for bombs.
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_DIR, "Possible zlib bomb; abandoning stream."));
    EXPECT_EQ(0u, mox_zlib_get_total_allocation());
}

} // namespace
