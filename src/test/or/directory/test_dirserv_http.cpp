/*
 * Tests the HTTP side of the directory server, from parsing a request line to the last byte of an
 * answer. The first tests call the parsing, header and compression helpers directly with tables of
 * inputs. The rest use a connection without a socket: feed() puts request bytes in its input
 * buffer and runs the server on them, and drain() empties the output buffer and asks for more
 * until the spooler is done. Options and stored consensuses are shared by the whole process, so
 * the tests that change them depend on the clean-up that follows.
 */
#include "or/directory/dirserv_http.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/address.h"
#include "common/compress.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv_spool.h"
#include "or/link/cell_queue.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "support/log_capture.h"
#include "support/inflate_text.h"
#include "or/directory/dirserv.h"
#include "or/directory/dirvote_sigs.h"
#include "support/test_options.h"

namespace
{

// The request line must end in \r\n and name HTTP/1.x. A path not starting with "/mox/" gets
// "/mox" put in front, so "/mox" without the final slash becomes "/mox/mox".
TEST(ParseHttpUrl, Table)
{
    struct {
        const char *headers;
        const char *url; /* null: -1 */
    } cases[] = {
        {"GET /mox/server/all HTTP/1.0\r\n\r\n", "/mox/server/all"},
        {"GET /robots.txt HTTP/1.0\r\n", "/mox/robots.txt"},
        {"  GET\t/mox/robots.txt   HTTP/1.1\r\n", "/mox/robots.txt"},
        {"GET http://host:9030/mox/server/all HTTP/1.0\r\n", "/mox/server/all"},
        {"GET https://host/mox/keys/all HTTP/1.0\r\n", "/mox/keys/all"},
        /* No path after the host: the text is taken as a path and prefixed. */
        {"GET http://host HTTP/1.0\r\n", "/moxhttp://host"},
        {"GET /mox HTTP/1.0\r\n", "/mox/mox"},
        {"GET /mox/ HTTP/1.0\r\n", "/mox/"},
        {"POST /mox/post/vote HTTP/1.0\r\n", "/mox/post/vote"},
        {"GET /mox/server/all HTTP/1.0\n", nullptr},
        {"GET /mox/server/all HTTP/2.0\r\n", nullptr},
        {"GET /mox/server/all FTP/1.0\r\n", nullptr},
        {"GET /mox/server/all\r\n", nullptr},
        {"GET\r\n", nullptr},
        {"GET  HTTP/1.0\r\n", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        // A non-null start value shows that a failing call sets the pointer to null itself;
        // otherwise the free below would be given address 1.
        char *url = reinterpret_cast<char *>(1);
        const int r = parse_http_url(c.headers, &url);
        if (c.url) {
            ASSERT_EQ(0, r) << c.headers;
            EXPECT_STREQ(c.url, url) << c.headers;
        } else {
            EXPECT_EQ(-1, r) << c.headers;
            EXPECT_EQ(nullptr, url) << c.headers;
        }
        mox_free(url);
    }
}

// Lengths 0 to size() - 1 are tried, so the longest text is the full request line without its \r.
// A cut-off request must neither parse nor leave a string behind.
TEST(ParseHttpUrl, EveryPrefixOfARequestLineFails)
{
    const std::string line = "GET /mox/server/all HTTP/1.0\r";
    for (size_t n = 0; n < line.size(); ++n) {
        char *url = nullptr;
        EXPECT_EQ(-1, parse_http_url(line.substr(0, n).c_str(), &url)) << n;
        EXPECT_EQ(nullptr, url);
    }
}

TEST(HttpGetHeader, Table)
{
    // The last header has no line end, so its value runs to the end of the string. The lower-case
    // name shows that case does not matter.
    const char *headers = "GET / HTTP/1.0\r\nHost: example\r\nx-forwarded-for: 1.2.3.4\r\n"
                          "Forwarded-For: 5.6.7.8\r\nEmpty: \r\nLast: tail";
    struct {
        // The colon and the space belong to the name, so the value starts right after them.
        const char *which;
        // Null means the header is absent. A header that is present but empty gives an empty
        // string instead.
        const char *value;
    } cases[] = {
        {"Host: ", "example"},
        {"X-Forwarded-For: ", "1.2.3.4"},
        {"Forwarded-For: ", "5.6.7.8"},
        {"Empty: ", ""},
        {"Last: ", "tail"},
        {"Missing: ", nullptr},
        /* Only line starts count. */
        {"For: ", nullptr},
    };
    for (const auto &c : cases) {
        // The value is a fresh copy owned by the caller.
        char *v = http_get_header(headers, c.which);
        if (c.value)
            EXPECT_STREQ(c.value, v) << c.which;
        else
            EXPECT_EQ(nullptr, v) << c.which;
        mox_free(v);
    }
}

TEST(ChooseCompressionLevel, FollowsMemoryPressure)
{
    // The time of the last pressure is process-wide, so it is put back at the end for the tests
    // that follow.
    const time_t saved = cell_queues_last_memory_pressure();
    struct {
        // Size matters only while pressure is recent: at 60 seconds small answers get cheap
        // compression, while after 3600 the level is high for 500 bytes as well.
        time_t pressure_ago; /* -1: never */
        // The bounds are 1024 and 2048 bytes: 1023 is low, 1024 medium, 2048 high. A size of -1 is
        // treated like a large answer.
        ssize_t n_bytes;
        zlib_compression_level_t want;
    } cases[] = {
        {60, 500, LOW_COMPRESSION},       {60, 1023, LOW_COMPRESSION},
        {60, 1024, MEDIUM_COMPRESSION},   {60, 2047, MEDIUM_COMPRESSION},
        {60, 2048, HIGH_COMPRESSION},     {60, -1, HIGH_COMPRESSION},
        {3600, 500, HIGH_COMPRESSION},    {-1, 500, HIGH_COMPRESSION},
    };
    for (const auto &c : cases) {
        // The "never" case is stored as time 0, which lies far enough back to have no effect.
        cell_queues_set_last_memory_pressure(c.pressure_ago < 0 ? 0
                                                                : approx_time() - c.pressure_ago);
        EXPECT_EQ(c.want, choose_compression_level(c.n_bytes))
            << c.pressure_ago << " " << c.n_bytes;
    }
    cell_queues_set_last_memory_pressure(saved);
}

/* A server connection without a socket, fed a request and drained by hand. */
class DirServerTest : public ::testing::Test
{
  protected:
    // Made anew for each test and freed in TearDown(). Tests that send several requests create
    // further connections, since an answered one no longer waits for a command.
    dir_connection_t *conn = nullptr;

    void SetUp() override
    {
        // Comes first, because the lines below write into the installed options.
        install_test_options_once();
        /* Unfinished requests are counted against the limit: one of a real process's size. */
        get_options_mutable()->MaxMemInQueues = UINT64_C(8) << 30;
        get_options_mutable()->MaxMemInQueues_low_threshold = UINT64_C(6) << 30;
        // Consensus times and If-Modified-Since dates are computed from the cached clock, so it is
        // brought up to date before each test.
        update_approx_time(time(nullptr));
        conn = new_conn("127.0.0.1");
    }
    void TearDown() override
    {
        // The connection gives up its reference to a cached document before the stored ones are
        // dropped.
        free_conn(conn);
        dirserv_spool_free_all();
    }
    // Returns a connection in the state of one just accepted: a server waiting for a command. The
    // caller releases it with free_conn().
    static dir_connection_t *new_conn(const char *addr)
    {
        dir_connection_t *c = dir_connection_new(AF_INET);
        c->purpose = DIR_PURPOSE_SERVER;
        c->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
        EXPECT_GE(mox_addr_parse(&c->addr, addr), 0);
        // The connection owns this string, which a forwarding header may replace, so it must be a
        // heap copy.
        c->address = mox_strdup(addr);
        return c;
    }
    static void free_conn(dir_connection_t *c)
    {
        // The reference is given back here and the pointer cleared, so that the closing code does
        // not release it a second time.
        cached_dir_decref(c->cached_dir);
        c->cached_dir = nullptr;
        /* A marked connection waits on the closeable list, whose pass frees it. */
        if (c->marked_for_close)
            close_closeable_connections();
        else
            connection_free(TO_CONN(c));
    }
    // Bytes are appended, so a request may arrive over several calls. The result is the server's
    // own: 0 to go on, -1 once the connection is marked for close.
    static int feed(dir_connection_t *c, const std::string &request)
    {
        EXPECT_GE(write_to_buf(request.data(), request.size(), c->inbuf), 0);
        return connection_dir_process_inbuf(c);
    }
    /* Everything the connection writes, refilling until the spooler has nothing left; the
     * largest queue seen goes to *peak. */
    static std::string drain(dir_connection_t *c, size_t *peak = nullptr)
    {
        std::string out;
        // The bound only stops a spooler that never finishes; the normal way out is the break
        // below.
        for (int round = 0; round < 100000; ++round) {
            // Measured before anything is taken out, so *peak sees the queue at its fullest.
            const size_t n = buf_datalen(c->outbuf);
            if (peak && n > *peak)
                *peak = n;
            if (n) {
                std::string piece(n, '\0');
                EXPECT_GE(fetch_from_buf(piece.data(), n, c->outbuf), 0);
                /* As if the network took it. */
                c->outbuf_flushlen = 0;
                out += piece;
            }
            // Both conditions are needed: the spooler may have ended with bytes still queued, or
            // the queue may be empty with more to come.
            if (c->dir_spool_src == DIR_SPOOL_NONE && !buf_datalen(c->outbuf))
                break;
            // Stands for the event loop reporting progress on the socket; this is where the next
            // piece gets queued.
            EXPECT_EQ(0, connection_dirserv_flushed_some(c));
        }
        return out;
    }
    static std::string body_of(const std::string &answer)
    {
        // The first blank line ends the headers, and the 4 skips it. An answer without one yields
        // an empty body, just like an answer whose body is empty.
        const size_t end = answer.find("\r\n\r\n");
        return end == std::string::npos ? "" : answer.substr(end + 4);
    }
    std::string get(const std::string &request, dir_connection_t *c = nullptr)
    {
        // A default argument cannot name a member, so null stands for the fixture's own
        // connection.
        c = c ? c : conn;
        EXPECT_EQ(0, feed(c, request));
        // The request has to be complete: without its blank line the state would still be
        // COMMAND_WAIT and this check would fail.
        EXPECT_EQ(DIR_CONN_STATE_SERVER_WRITING, c->state);
        return drain(c);
    }
};

TEST_F(DirServerTest, FixedAnswersAndStatusLines)
{
    struct {
        const char *request;
        const char *start; /* the answer begins so */
        // An empty string is found in any answer, so those rows test the start alone. The length
        // of 28 in the first row is 15 bytes for "User-agent: *" and 13 for "Disallow: /", each
        // with its \r\n.
        const char *contains;
    } cases[] = {
        {"GET /robots.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n",
         "Content-Length: 28\r\n"},
        {"GET /mox/robots.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n",
         "\r\n\r\nUser-agent: *\r\nDisallow: /\r\n"},
        {"GET http://h:9030/mox/robots.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n", "Expires: "},
        {"GET /mox/bytes.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n",
         "Pragma: no-cache\r\n"},
        {"GET /mox/robots.txt HTTP/1.0\nHost: x\r\n\r\n", "HTTP/1.0 400 Bad request\r\n\r\n", ""},
        {"GET /mox/robots.txt HTTP/2.0\r\n\r\n", "HTTP/1.0 400 Bad request\r\n\r\n", ""},
        {"GET /mox/nothing HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n\r\n", ""},
        {"GET /mox/ HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n\r\n", ""},
        {"GET /mox/status-vote/current/consensus HTTP/1.0\r\n\r\n",
         "HTTP/1.0 404 Not found\r\n\r\n", ""},
        /* An empty answer is "Not found", not the key lister's own reason. */
        {"GET /mox/server/bogus HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n\r\n", ""},
        {"GET /mox/extra/bogus HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n\r\n", ""},
        {"GET /mox/server/fp/0123 HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n\r\n", ""},
        {"GET /mox/keys/bogus HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad request\r\n\r\n", ""},
        /* A DirPort connection is not encrypted: onion-service descriptors are not served. */
        {"GET /mox/rendezvous2/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa HTTP/1.0\r\n\r\n",
         "HTTP/1.0 404 Not found\r\n\r\n", ""},
        {"POST /mox/ HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.0 503 Not acting as a public relay\r\n\r\n", ""},
    };
    for (const auto &c : cases) {
        // A new connection for each row, because the previous one is left in the writing state.
        dir_connection_t *dc = new_conn("127.0.0.1");
        const std::string answer = get(c.request, dc);
        // rfind() with position 0 looks only at the beginning, so a result of 0 means "starts
        // with".
        EXPECT_EQ(0, answer.rfind(c.start, 0)) << c.request << answer;
        EXPECT_NE(std::string::npos, answer.find(c.contains)) << c.request << answer;
        // Even an error answer leaves the connection open at this point; closing is a matter for
        // the flush handler.
        EXPECT_EQ(0, dc->marked_for_close) << c.request;
        free_conn(dc);
    }
}

TEST_F(DirServerTest, IncompleteOversizedAndUnknownRequests)
{
    // The blank line that ends the headers is missing, so the server keeps waiting and writes
    // nothing.
    EXPECT_EQ(0, feed(conn, "GET /mox/robots.txt HTTP/1.0\r\n"));
    EXPECT_EQ(DIR_CONN_STATE_SERVER_COMMAND_WAIT, conn->state);
    EXPECT_EQ(0u, buf_datalen(conn->outbuf));

    dir_connection_t *big = new_conn("127.0.0.1");
    {
        log_capture logs;
        // "GET /" and the filler together exceed the header limit with no end of headers in sight,
        // so waiting for more would be pointless.
        EXPECT_EQ(-1, feed(big, "GET /" + std::string(MAX_HEADERS_SIZE, 'a')));
        EXPECT_NE(0, big->marked_for_close);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIRSERV, "Request too large from address"));
    }
    free_conn(big);

    dir_connection_t *odd = new_conn("127.0.0.1");
    // A method other than GET or POST is dropped without any answer, unlike a malformed GET, which
    // receives a 400.
    EXPECT_EQ(-1, feed(odd, "PUT /mox/ HTTP/1.0\r\n\r\n"));
    EXPECT_NE(0, odd->marked_for_close);
    EXPECT_EQ(0u, buf_datalen(odd->outbuf));
    free_conn(odd);
}

TEST_F(DirServerTest, PostLongerThanItsPathTakesIsRefusedBeforeItsBody)
{
    // Uploads are taken only by an authority. These options outlive the test, so they are cleared
    // again at its end.
    or_options_t *o = get_options_mutable();
    o->ORPort_set = 1;
    o->AuthoritativeDir = 1;
    o->V3AuthoritativeDir = 1;
    // A descriptor and its extra-info may come in one post, so the limit for "/mox/" is the sum of
    // both.
    const size_t descs = MAX_DESCRIPTOR_UPLOAD_SIZE + MAX_EXTRAINFO_UPLOAD_SIZE;
    const size_t sigs = dirvote_max_detached_signatures_len();
    struct {
        const char *path;
        // Each limited path is tried at exactly its limit, which is accepted, and one byte beyond,
        // which is not.
        size_t length;
        bool refused;
    } cases[] = {
        {"/mox/", descs, false},
        {"/mox/", descs + 1, true},
        {"/mox/post/consensus-signature", sigs, false},
        {"/mox/post/consensus-signature", sigs + 1, true},
        {"http://h:9030/mox/post/consensus-signature", MAX_DIR_UL_SIZE - 1, true},
        /* A vote may be as long as any request; unknown paths answer without the body. */
        {"/mox/post/vote", MAX_DIR_UL_SIZE - 1, false},
        {"/mox/nothing", MAX_DIR_UL_SIZE - 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.length));
        dir_connection_t *dc = new_conn("127.0.0.1");
        const std::string head = std::string("POST ") + c.path +
                                 " HTTP/1.0\r\nContent-Length: " + std::to_string(c.length) +
                                 "\r\n\r\n";
        /* Headers alone, then a first piece of the body. */
        EXPECT_EQ(c.refused ? -1 : 0, feed(dc, head));
        if (c.refused) {
            EXPECT_NE(0, dc->marked_for_close);
            // Marked for close and yet held open, so that the 400 can still leave before the
            // connection goes.
            EXPECT_NE(0, dc->hold_open_until_flushed);
            // The request is discarded as well, so nothing remains buffered for an upload that
            // will not be read.
            EXPECT_EQ(0u, buf_datalen(dc->inbuf));
            EXPECT_EQ("HTTP/1.0 400 Upload too large\r\n\r\n", drain(dc));
        } else {
            EXPECT_EQ(0, feed(dc, std::string(1000, 'b')));
            EXPECT_EQ(0, dc->marked_for_close);
            EXPECT_EQ(DIR_CONN_STATE_SERVER_COMMAND_WAIT, dc->state);
            // Headers and partial body stay together in the buffer: nothing is consumed until the
            // announced length has arrived.
            EXPECT_EQ(head.size() + 1000, buf_datalen(dc->inbuf));
        }
        free_conn(dc);
    }
    /* Nothing is refused early where no document is taken: a cache answers every POST alike. */
    o->AuthoritativeDir = 0;
    o->V3AuthoritativeDir = 0;
    dir_connection_t *dc = new_conn("127.0.0.1");
    EXPECT_EQ(0, feed(dc, "POST /mox/ HTTP/1.0\r\nContent-Length: 100000\r\n\r\n"));
    EXPECT_EQ(0, dc->marked_for_close);
    free_conn(dc);
    // FixedAnswersAndStatusLines expects a POST to get "Not acting as a public relay", which holds
    // only with this off.
    o->ORPort_set = 0;
}

TEST_F(DirServerTest, AnsweredConnectionClosesOnceFlushed)
{
    (void)get("GET /mox/robots.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(0, conn->marked_for_close);
    // drain() empties the buffer by hand, so the handler for a finished flush has to be called
    // explicitly. It is the step that marks the connection.
    EXPECT_EQ(0, connection_dir_finished_flushing(conn));
    EXPECT_NE(0, conn->marked_for_close);
}

TEST_F(DirServerTest, ForwardingHeadersCountOnlyFromLoopback)
{
    struct {
        const char *peer;
        const char *header;
        const char *address_after;
        // Goes by the real peer: a loopback peer is not told its address even when a forwarded one
        // was recorded.
        bool told_address; /* X-Your-Address-Is present */
    } cases[] = {
        {"127.0.0.1", "X-Forwarded-For: 8.8.8.8", "8.8.8.8", false},
        {"127.0.0.1", "Forwarded-For: 8.8.4.4", "8.8.4.4", false},
        {"127.0.0.1", "X-Forwarded-For: 10.0.0.1", "127.0.0.1", false},
        {"127.0.0.1", "X-Forwarded-For: not-an-address", "127.0.0.1", false},
        /* Anyone else cannot choose the address we record. */
        {"9.9.9.9", "X-Forwarded-For: 8.8.8.8", "9.9.9.9", true},
        {"9.9.9.9", "Forwarded-For: 8.8.8.8", "9.9.9.9", true},
    };
    for (const auto &c : cases) {
        dir_connection_t *dc = new_conn(c.peer);
        const std::string answer =
            get(std::string("GET /mox/robots.txt HTTP/1.0\r\n") + c.header + "\r\n\r\n", dc);
        EXPECT_STREQ(c.address_after, dc->address) << c.peer << " " << c.header;
        const std::string told = std::string("X-Your-Address-Is: ") + c.address_after + "\r\n";
        EXPECT_EQ(c.told_address, answer.find(told) != std::string::npos) << answer;
        // Looks for the bare header name, so a row expecting false also fails if the header
        // appears with some other address.
        EXPECT_EQ(c.told_address, answer.find("X-Your-Address-Is") != std::string::npos);
        free_conn(dc);
    }
}

TEST(WriteHttpStatusLine, TooLongWritesNothing)
{
    // No fixture does this for a plain TEST, and the options must exist before a connection is
    // used.
    install_test_options_once();
    dir_connection_t *c = dir_connection_new(AF_INET);
    log_capture logs;
    // A reason of 300 characters does not fit. The whole line is then dropped, since a cut-off one
    // would lack its \r\n.
    write_http_status_line(c, 400, std::string(300, 'x').c_str());
    EXPECT_EQ(0u, buf_datalen(c->outbuf));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "status line too long."));
    // A null reason is replaced by "OK".
    write_http_status_line(c, 200, nullptr);
    std::string s(buf_datalen(c->outbuf), '\0');
    peek_from_buf(s.data(), s.size(), c->outbuf);
    EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\n", s);
    connection_free(TO_CONN(c));
}

/* A consensus text of some size, so that it goes out in several pieces. */
std::string fake_consensus(const char *tag, size_t lines)
{
    std::string s = std::string("network-status-version 3 ") + tag + "\n";
    // The factor makes the numbers jump about, 7919 for relay 1 and 6137 for relay 14, so the
    // lines do not simply repeat.
    for (size_t i = 0; i < lines; ++i)
        s += "r relay" + std::to_string(i) + " " + std::to_string(i * 7919 % 104729) + " " + tag +
             "\n";
    return s;
}

TEST_F(DirServerTest, ConsensusIsSentCompressedAsStoredOrInflated)
{
    const std::string text = fake_consensus("ns", 20000);
    common_digests_t digests{};
    const time_t published = approx_time() - 600;
    dirserv_set_cached_consensus_networkstatus(text.c_str(), "ns", &digests, published);
    // Null would mean that no consensus is stored under that flavor, and the requests below would
    // only get a 404.
    const cached_dir_t *blob = dirserv_get_consensus("ns");
    ASSERT_NE(nullptr, blob);

    size_t peak = 0;
    // The ".z" ending asks for the compressed form; without it the server inflates the stored one
    // while sending.
    ASSERT_EQ(0, feed(conn, "GET /mox/status-vote/current/consensus.z HTTP/1.0\r\n\r\n"));
    const std::string z = drain(conn, &peak);
    EXPECT_NE(std::string::npos, z.find("Content-Encoding: deflate\r\n"));
    // Compared with == inside EXPECT_TRUE, so that a failure prints 200 characters and not the
    // whole text.
    EXPECT_TRUE(text == inflate_text(body_of(z))) << z.substr(0, 200);
    /* The queue stays near one piece however large the answer. */
    EXPECT_LT(peak, DIRSERV_BUFFER_MIN + DIRSERV_PIECE_MIN + 1024);

    dir_connection_t *plain = new_conn("127.0.0.1");
    // drain() only ever raises the value, so it is reset between the two answers.
    peak = 0;
    ASSERT_EQ(0, feed(plain, "GET /mox/status-vote/current/consensus HTTP/1.0\r\n\r\n"));
    const std::string p = drain(plain, &peak);
    EXPECT_NE(std::string::npos, p.find("Content-Encoding: identity\r\n"));
    EXPECT_TRUE(text == body_of(p)) << p.substr(0, 200);
    // The inflating state belongs to the transfer and must be gone once the last piece is out.
    EXPECT_EQ(nullptr, plain->zlib_state);
    free_conn(plain);
}

TEST_F(DirServerTest, ConsensusIfModifiedSince)
{
    const std::string text = fake_consensus("ns", 10);
    common_digests_t digests{};
    const time_t published = approx_time() - 600;
    dirserv_set_cached_consensus_networkstatus(text.c_str(), "ns", &digests, published);
    struct {
        // HTTP dates have a resolution of one second, so published - 1 is the closest time that
        // still counts as older. An equal date means the client already has this consensus.
        time_t ims;
        const char *start;
    } cases[] = {
        {published, "HTTP/1.0 304 Not modified\r\n"},
        {published + 3600, "HTTP/1.0 304 Not modified\r\n"},
        {published - 1, "HTTP/1.0 200 OK\r\n"},
    };
    for (const auto &c : cases) {
        char date[RFC1123_TIME_LEN + 1];
        format_rfc1123_time(date, c.ims);
        dir_connection_t *dc = new_conn("127.0.0.1");
        const std::string answer =
            get(std::string("GET /mox/status-vote/current/consensus.z HTTP/1.0\r\n"
                            "If-Modified-Since: ") +
                    date + "\r\n\r\n",
                dc);
        EXPECT_EQ(0, answer.rfind(c.start, 0)) << date << answer.substr(0, 60);
        free_conn(dc);
    }
}

TEST_F(DirServerTest, ConsensusFlavorsAreLookedUpByName)
{
    common_digests_t digests{};
    // Both flavors are stored side by side, and their different texts show which one was served.
    dirserv_set_cached_consensus_networkstatus("ns text\n", "ns", &digests, approx_time());
    dirserv_set_cached_consensus_networkstatus("md text\n", "microdesc", &digests,
                                               approx_time());
    struct {
        const char *path;
        // A name must match fully: "consensus" alone means "ns", a flavor follows after a dash,
        // and "consensusx" is neither.
        const char *body; /* null: 404 */
    } cases[] = {
        {"/mox/status-vote/current/consensus", "ns text\n"},
        {"/mox/status-vote/current/consensus-microdesc", "md text\n"},
        {"/mox/status-vote/current/consensus-unknownflavor", nullptr},
        {"/mox/status-vote/current/consensusx", nullptr},
    };
    for (const auto &c : cases) {
        dir_connection_t *dc = new_conn("127.0.0.1");
        const std::string answer = get(std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n", dc);
        if (c.body)
            EXPECT_EQ(c.body, body_of(answer)) << c.path;
        else
            EXPECT_EQ(0, answer.rfind("HTTP/1.0 404 Not found", 0)) << c.path;
        free_conn(dc);
    }
}

} // namespace
