/*
 * Checks the exact bytes a client receives when its request is answered, for SOCKS4 and SOCKS5,
 * connects and lookups, successes and failures. Most tests walk a table: build a new stream, call
 * one of the answering functions, and compare the buffered output with bytes written out by hand.
 * A stream accepts one answer, so rows cannot share a stream. Other tests cover which answers
 * enter the address map, the text form given to controllers, and the answer sent when a stream
 * closes without a circuit.
 */
#define CONNECTION_AP_REPLY_PRIVATE
#include "or/stream/connection_ap_reply.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "common/address.h"
#include "common/compat_socket.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"
#include "support/client_stream.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

using bytes = std::string;

// Takes integers so that replies can be spelled as numbers, zeros included, which a plain C string
// could not hold.
bytes B(std::initializer_list<int> v)
{
    return byte_string(v);
}
bytes zeros(size_t n)
{
    return bytes(n, '\0');
}
const bytes IPV4 = B({192, 0, 2, 7});
// A function and not a constant like the IPv4 one, so that its check runs inside a test.
bytes ipv6()
{
    uint8_t b[16];
    EXPECT_EQ(1, inet_pton(AF_INET6, "2001:db8::7", b));
    return bytes(reinterpret_cast<const char *>(b), 16);
}

class ApReply : public ::testing::Test
{
  protected:
    // Owned by the fixture. A test that makes several streams must free each one and set this back
    // to null, or TearDown would free the last one twice.
    entry_connection_t *conn = nullptr;

    void SetUp() override
    {
        install_test_options_once();
        addressmap_init();
        get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
    }
    void TearDown() override
    {
        if (conn)
            connection_free(ENTRY_TO_CONN(conn));
        addressmap_free_all();
    }
    // Overwrites the stored pointer without freeing the old stream, so the caller has to free that
    // first. The stream is not registered anywhere, and TearDown frees just the one stored here.
    entry_connection_t *stream(int socks_version, uint8_t command, int family = AF_INET)
    {
        conn = entry_connection_new(CONN_TYPE_AP, family);
        connection_t *base = ENTRY_TO_CONN(conn);
        // The client's own address family matters: it decides whether a connect reply carries an
        // IPv4 or an IPv6 address field. 0x7f000001 is 127.0.0.1.
        if (family == AF_INET)
            mox_addr_from_ipv4h(&base->addr, 0x7f000001);
        else
            EXPECT_EQ(AF_INET6, mox_addr_parse(&base->addr, "::1"));
        conn->socks_request->socks_version = (uint8_t)socks_version;
        conn->socks_request->command = command;
        strlcpy(conn->socks_request->address, "www.example.com", MAX_SOCKS_ADDR_LEN);
        // Both kinds of caching are allowed, so when the caching test finds no entry, the answer
        // or its lifetime is the cause and not the stream's settings.
        conn->entry_cfg.cache_ipv4_answers = 1;
        conn->entry_cfg.cache_ipv6_answers = 1;
        return conn;
    }
    bytes written() const
    {
        return client_stream_written(conn);
    }
};

TEST_F(ApReply, ConnectRepliesFromTheEndReason)
{
    // Four header bytes and six zeros for address and port make 10. The IPv6 form has 18 zeros, 16
    // for the address and 2 for the port, and makes 22.
    const bytes ok4 = B({5, 0, 0, 1}) + zeros(6);
    struct {
        int version;
        int family;
        // SOCKS5 has separate codes for policy (2), refused (5), timeout (6) and general failure
        // (1), while SOCKS4 folds the failures into 91. The row with the remote flag expects the
        // same code 5 as the one without it.
        int endreason;
        bytes expected;
    } cases[] = {
        {5, AF_INET, 0, ok4},
        {5, AF_INET6, 0, B({5, 0, 0, 4}) + zeros(18)},
        {5, AF_INET, END_STREAM_REASON_EXITPOLICY, B({5, 2, 0, 1}) + zeros(6)},
        {5, AF_INET, END_STREAM_REASON_TIMEOUT, B({5, 6, 0, 1}) + zeros(6)},
        {5, AF_INET, END_STREAM_REASON_CONNECTREFUSED, B({5, 5, 0, 1}) + zeros(6)},
        {5, AF_INET, END_STREAM_REASON_CONNECTREFUSED | END_STREAM_REASON_FLAG_REMOTE,
         B({5, 5, 0, 1}) + zeros(6)},
        {5, AF_INET, END_STREAM_REASON_MISC, B({5, 1, 0, 1}) + zeros(6)},
        {5, AF_INET6, END_STREAM_REASON_TIMEOUT, B({5, 6, 0, 4}) + zeros(18)},
        {4, AF_INET, 0, B({0, 90}) + zeros(6)},
        {4, AF_INET, END_STREAM_REASON_EXITPOLICY, B({0, 91}) + zeros(6)},
        {4, AF_INET, END_STREAM_REASON_TIMEOUT, B({0, 91}) + zeros(6)},
        {4, AF_INET, END_STREAM_REASON_CONNECTREFUSED, B({0, 91}) + zeros(6)},
        {0, AF_INET, 0, bytes()},
    };
    for (const auto &c : cases) {
        stream(c.version, SOCKS_CMD_CONNECT, c.family);
        // A null reply of length 0 asks the function to build the bytes from the end reason.
        connection_ap_handshake_socks_reply(conn, nullptr, 0, c.endreason);
        EXPECT_EQ(c.expected, written()) << c.version << " " << c.endreason;
        // Holds for version 0 as well: nothing is written, but the request still counts as
        // answered.
        EXPECT_TRUE(conn->socks_request->has_finished);
        connection_free(ENTRY_TO_CONN(conn));
        conn = nullptr;
    }
}

TEST_F(ApReply, GivenReplyBytesGoOutAsTheyAre)
{
    stream(5, SOCKS_CMD_CONNECT);
    const bytes given = B({5, 7, 0, 1, 1, 2, 3, 4, 0, 80});
    connection_ap_handshake_socks_reply(conn, given.data(), given.size(), 0);
    EXPECT_EQ(given, written());
}

TEST_F(ApReply, SecondAnswerIsRefusedAndTheFirstStands)
{
    struct {
        int version;
        uint8_t command;
    } cases[] = {{5, SOCKS_CMD_CONNECT}, {4, SOCKS_CMD_CONNECT}, {5, SOCKS_CMD_RESOLVE},
                 {4, SOCKS_CMD_RESOLVE}};
    for (const auto &c : cases) {
        stream(c.version, c.command);
        // The first answer goes through the function that fits the command. Afterwards both
        // functions are tried, so each has to respect an answer given by the other.
        if (c.command == SOCKS_CMD_CONNECT)
            connection_ap_handshake_socks_reply(conn, nullptr, 0, END_STREAM_REASON_TIMEOUT);
        else
            connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0, nullptr, -1);
        // Reading the output leaves it in the buffer, which is why the same bytes can be compared
        // again after the refused answers.
        const bytes first = written();
        // With an empty first answer the later comparison would prove very little, so the test
        // stops here.
        ASSERT_FALSE(first.empty());
        log_capture logs;
        connection_ap_handshake_socks_reply(conn, nullptr, 0, 0);
        connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_IPV4, 4,
                                               reinterpret_cast<const uint8_t *>(IPV4.data()), -1);
        EXPECT_EQ(first, written());
        // One warning per refused call. The text names the reply function in both cases, also when
        // the lookup function was the one called.
        EXPECT_EQ(2, logs.count(LOG_WARN, LD_BUG,
                                "(Harmless.) duplicate calls to connection_ap_handshake_socks_reply."));
        connection_free(ENTRY_TO_CONN(conn));
        conn = nullptr;
    }
}

// A SOCKS5 lookup reply holds the address type, the answer and two zero port bytes. For a name,
// type 3 is followed by a length byte, so 12 letters take 5 + 12 + 2 = 19 bytes. SOCKS4 has room
// for an IPv4 address only, so names and IPv6 answers become failure 91.
TEST_F(ApReply, ResolveRepliesByVersionAndAnswer)
{
    const bytes v6 = ipv6();
    const bytes name12 = "a.example.nl";
    ASSERT_EQ(12u, name12.size());
    // The longest name a single length byte can describe. The row with 256 letters must fail, as
    // its length would wrap to 0.
    const bytes long_name(255, 'x');
    struct {
        int version;
        int type;
        // The length of this string is passed on as the answer length, so a row can pair a type
        // with the wrong size, such as 4 bytes for an IPv6 answer.
        bytes answer;
        bytes expected;
    } cases[] = {
        {5, RESOLVED_TYPE_IPV4, IPV4, B({5, 0, 0, 1}) + IPV4 + zeros(2)},
        {5, RESOLVED_TYPE_IPV6, v6, B({5, 0, 0, 4}) + v6 + zeros(2)},
        {5, RESOLVED_TYPE_HOSTNAME, name12, B({5, 0, 0, 3, 12}) + name12 + zeros(2)},
        {5, RESOLVED_TYPE_HOSTNAME, long_name, B({5, 0, 0, 3, 255}) + long_name + zeros(2)},
        {5, RESOLVED_TYPE_ERROR, "", B({5, 4}) + zeros(8)},
        {5, RESOLVED_TYPE_ERROR_TRANSIENT, "", B({5, 4}) + zeros(8)},
        /* Wrong lengths are failures, not truncated or padded answers. */
        {5, RESOLVED_TYPE_IPV4, B({1, 2, 3}), B({5, 4}) + zeros(8)},
        {5, RESOLVED_TYPE_IPV6, IPV4, B({5, 4}) + zeros(8)},
        {5, RESOLVED_TYPE_HOSTNAME, bytes(256, 'x'), B({5, 4}) + zeros(8)},
        {5, 99, IPV4, B({5, 4}) + zeros(8)},
        {4, RESOLVED_TYPE_IPV4, IPV4, B({0, 90, 0, 0}) + IPV4},
        {4, RESOLVED_TYPE_IPV6, v6, B({0, 91}) + zeros(6)},
        {4, RESOLVED_TYPE_HOSTNAME, name12, B({0, 91}) + zeros(6)},
        {4, RESOLVED_TYPE_ERROR, "", B({0, 91}) + zeros(6)},
    };
    for (const auto &c : cases) {
        stream(c.version, SOCKS_CMD_RESOLVE);
        // The lifetime of -1 keeps these answers out of the address map.
        connection_ap_handshake_socks_resolved(conn, c.type, c.answer.size(),
                                               reinterpret_cast<const uint8_t *>(c.answer.data()),
                                               -1);
        EXPECT_EQ(c.expected, written()) << c.version << " type " << c.type << " len "
                                         << c.answer.size();
        EXPECT_TRUE(conn->socks_request->has_finished);
        connection_free(ENTRY_TO_CONN(conn));
        conn = nullptr;
    }
}

TEST_F(ApReply, OtherRequestKindsGetNoResolveReplyAndStayUnanswered)
{
    stream(0, SOCKS_CMD_RESOLVE);
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_IPV4, 4,
                                           reinterpret_cast<const uint8_t *>(IPV4.data()), -1);
    EXPECT_EQ(bytes(), written());
    // Unlike a connect with version 0, a lookup without a SOCKS version or the DNS flag is left
    // open, so it can still be answered in some other way.
    EXPECT_FALSE(conn->socks_request->has_finished);
}

TEST_F(ApReply, AnswersGivenAsAddresses)
{
    mox_addr_t a4, a6, none;
    mox_addr_from_ipv4h(&a4, 0xc0000207);
    ASSERT_EQ(AF_INET6, mox_addr_parse(&a6, "2001:db8::7"));
    memset(&none, 0, sizeof(none));
    // An address with no family cannot be turned into an answer, so the client gets the failure
    // reply and one warning is logged.
    mox_addr_make_unspec(&none);
    struct {
        const mox_addr_t *addr;
        bytes expected;
        int warnings;
    } cases[] = {
        {&a4, B({5, 0, 0, 1}) + IPV4 + zeros(2), 0},
        {&a6, B({5, 0, 0, 4}) + ipv6() + zeros(2), 0},
        {&none, B({5, 4}) + zeros(8), 1},
    };
    for (const auto &c : cases) {
        stream(5, SOCKS_CMD_RESOLVE);
        log_capture logs;
        connection_ap_handshake_socks_resolved_addr(conn, c.addr, 3600);
        EXPECT_EQ(c.expected, written());
        EXPECT_EQ(c.warnings,
                  logs.count(LOG_WARN, LD_BUG, "Got called with address of unexpected family"));
        connection_free(ENTRY_TO_CONN(conn));
        conn = nullptr;
    }
}

// An answer enters the address map only if it has a lifetime and is usable: -1, an all-zero
// address and an error each keep it out. The map is not cleared between rows, so each row asks for
// a different name.
TEST_F(ApReply, AnswersWithATtlAreCachedAndLocalOnesAreNot)
{
    const bytes v6 = ipv6();
    struct {
        const char *requested;
        int type;
        bytes answer;
        int ttl;
        // The map key for address answers. For the reverse rows it only labels a failed check,
        // because those are looked up by rewriting the address.
        const char *key;
        bool cached;
    } cases[] = {
        {"four.example", RESOLVED_TYPE_IPV4, IPV4, 600, "four.example", true},
        {"six.example", RESOLVED_TYPE_IPV6, v6, 600, "six.example", true},
        {"192.0.2.9", RESOLVED_TYPE_HOSTNAME, "back.example", 600, "REVERSE[192.0.2.9]", true},
        {"local.example", RESOLVED_TYPE_IPV4, IPV4, -1, "local.example", false},
        {"192.0.2.10", RESOLVED_TYPE_HOSTNAME, "back.example", -1, "REVERSE[192.0.2.10]", false},
        {"zero4.example", RESOLVED_TYPE_IPV4, zeros(4), 600, "zero4.example", false},
        {"zero6.example", RESOLVED_TYPE_IPV6, zeros(16), 600, "zero6.example", false},
        {"err.example", RESOLVED_TYPE_ERROR, "", 600, "err.example", false},
    };
    for (const auto &c : cases) {
        stream(5, SOCKS_CMD_RESOLVE);
        // Replaces the default name before the answer arrives, since the mapping is stored under
        // the requested address.
        strlcpy(conn->socks_request->address, c.requested, MAX_SOCKS_ADDR_LEN);
        connection_ap_handshake_socks_resolved(conn, c.type, c.answer.size(),
                                               reinterpret_cast<const uint8_t *>(c.answer.data()),
                                               c.ttl);
        // A name answer maps an address back to a name, so it is checked by running the reverse
        // rewrite and not by looking for a forward mapping.
        if (c.type == RESOLVED_TYPE_HOSTNAME) {
            char buf[256];
            strlcpy(buf, c.requested, sizeof(buf));
            time_t exp = 0;
            EXPECT_EQ(c.cached ? 1 : 0,
                      addressmap_rewrite_reverse(buf, sizeof(buf), AMR_FLAG_USE_IPV4_DNS, &exp))
                << c.key;
            if (c.cached) {
                EXPECT_STREQ("back.example", buf);
            }
        } else {
            EXPECT_EQ(c.cached ? 1 : 0, addressmap_have_mapping(c.key, 0)) << c.key;
        }
        connection_free(ENTRY_TO_CONN(conn));
        conn = nullptr;
    }
}

TEST_F(ApReply, DnsRequestsAreAnsweredOnceWithoutSocksBytes)
{
    stream(0, SOCKS_CMD_RESOLVE);
    // The version is 0 as in the test of unanswered requests. This flag alone makes the request
    // count as answered, though no SOCKS bytes are written.
    ENTRY_TO_EDGE_CONN(conn)->is_dns_request = 1;
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_IPV4, 4,
                                           reinterpret_cast<const uint8_t *>(IPV4.data()), 60);
    EXPECT_TRUE(conn->socks_request->has_finished);
    EXPECT_EQ(bytes(), written());
    log_capture logs;
    connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR, 0, nullptr, -1);
    // The once-only rule covers DNS requests too, even though the first answer left nothing in the
    // output buffer.
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "duplicate calls"));
}

TEST_F(ApReply, ControllerAnswerTexts)
{
    const bytes v6 = ipv6();
    struct {
        int type;
        bytes answer;
        const char *text;
        // Also the expected return value: 1 when the answer cannot be shown, in which case the
        // buffer holds the error marker and not a partial text.
        int is_error;
    } cases[] = {
        {RESOLVED_TYPE_IPV4, IPV4, "192.0.2.7", 0},
        {RESOLVED_TYPE_HOSTNAME, "host.example", "host.example", 0},
        {RESOLVED_TYPE_IPV6, v6, "2001:db8::7", 0},
        {RESOLVED_TYPE_IPV6, B({1, 2}), "<error>", 1},
        {RESOLVED_TYPE_ERROR, "", "<error>", 1},
        {RESOLVED_TYPE_ERROR_TRANSIENT, "", "<error>", 1},
        {RESOLVED_TYPE_IPV4, B({1, 2}), "<error>", 1},
        {RESOLVED_TYPE_HOSTNAME, bytes(256, 'x'), "<error>", 1},
        /* A name with a NUL in it cannot be told to a controller as it is. */
        {RESOLVED_TYPE_HOSTNAME, bytes("a\0b", 3), "<error>", 1},
    };
    for (const auto &c : cases) {
        // Room for a name of 255 letters and its terminator. A 256-letter name would not fit and
        // is reported as an error.
        char out[256];
        EXPECT_EQ(c.is_error, connection_ap_controller_answer_text(
                                  c.type, c.answer.size(),
                                  reinterpret_cast<const uint8_t *>(c.answer.data()), out));
        EXPECT_STREQ(c.text, out);
    }
}

/* Closing a stream that no circuit carries answers it, unless it was answered already; a
 * close that claims an answer (2048) the stream never gave still answers it, with a warning. */
class ApUnattachedClose : public ::testing::Test
{
  protected:
    // Holds one socket, so a test must close it before it makes another stream.
    mox_socket_t peer = MOX_INVALID_SOCKET;

    void SetUp() override
    {
        install_test_options_once();
        connection_lists_init();
        addressmap_init();
    }
    void TearDown() override
    {
        // Streams go first, while the address map and the edge module's state still exist.
        connection_free_all();
        if (peer != MOX_INVALID_SOCKET)
            (void)mox_close_socket(peer);
        peer = MOX_INVALID_SOCKET;
        addressmap_free_all();
        connection_edge_free_all();
    }
    // Registered, unlike the streams of the other fixture, so it is freed through the connection
    // lists and not by the test. It starts before any circuit wait, which shows that the close
    // does not depend on the pending list.
    entry_connection_t *registered_stream(int socks_version, uint8_t command)
    {
        return client_stream_registered(AP_CONN_STATE_SOCKS_WAIT, socks_version, command,
                                        "www.example.com", &peer);
    }
    static bytes written(entry_connection_t *e)
    {
        return client_stream_written(e);
    }
};

TEST_F(ApUnattachedClose, AnswersExactlyOnce)
{
    const int replied = END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED;
    struct {
        int version;
        uint8_t command;
        // Sets whether the stream was answered before the close. If it was, no bytes follow, with
        // or without the replied flag; if it was not, the flag brings a warning and the usual
        // reply.
        bool finished;
        int endreason;
        bytes expected;
        int warnings;
    } cases[] = {
        {5, SOCKS_CMD_CONNECT, false, END_STREAM_REASON_TIMEOUT, B({5, 6, 0, 1}) + zeros(6), 0},
        {4, SOCKS_CMD_CONNECT, false, END_STREAM_REASON_TIMEOUT, B({0, 91}) + zeros(6), 0},
        {5, SOCKS_CMD_RESOLVE, false, END_STREAM_REASON_TIMEOUT, B({5, 4}) + zeros(8), 0},
        {5, SOCKS_CMD_RESOLVE_PTR, false, END_STREAM_REASON_MISC, B({5, 4}) + zeros(8), 0},
        {5, SOCKS_CMD_CONNECT, true, END_STREAM_REASON_TIMEOUT, bytes(), 0},
        {5, SOCKS_CMD_CONNECT, true, END_STREAM_REASON_DONE | replied, bytes(), 0},
        {5, SOCKS_CMD_CONNECT, false, END_STREAM_REASON_MISC | replied,
         B({5, 1, 0, 1}) + zeros(6), 1},
        {0, SOCKS_CMD_CONNECT, false, END_STREAM_REASON_MISC, bytes(), 0},
    };
    for (const auto &c : cases) {
        entry_connection_t *e = registered_stream(c.version, c.command);
        e->socks_request->has_finished = c.finished;
        log_capture logs;
        connection_mark_unattached_ap(e, c.endreason);
        EXPECT_EQ(c.expected, written(e)) << c.version << " " << (int)c.command << " "
                                          << c.endreason;
        // True for version 0 too, where the close has no bytes to send but still settles the
        // request.
        EXPECT_TRUE(e->socks_request->has_finished);
        // The reason is stored as given, with the replied flag still in it.
        EXPECT_EQ(c.endreason, ENTRY_TO_EDGE_CONN(e)->end_reason);
        EXPECT_EQ(c.warnings, logs.count(LOG_WARN, LD_BUG, "sending two socks replies?"));
        EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
        EXPECT_TRUE(ENTRY_TO_CONN(e)->hold_open_until_flushed);
        // Marking for close does not free the stream, so it is released here, and the lists are
        // set up again for the next row.
        connection_free_all();
        connection_lists_init();
        (void)mox_close_socket(peer);
        // Otherwise TearDown would close the same descriptor number a second time, and by then it
        // might belong to something else.
        peer = MOX_INVALID_SOCKET;
    }
}

} // namespace
