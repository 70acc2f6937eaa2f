/*
 * Feeds hand-built SOCKS 4, 4a and 5 byte streams to fetch_from_buf_socks and checks the result
 * code, the reply bytes, the parsed request, the bytes left in the buffer and the log lines. Small
 * builders assemble the messages, two tables pair streams with expected outcomes, and
 * socks_session stands in for the calling connection by collecting replies between calls. The
 * accepted streams are replayed whole, cut at different offsets and split over buffer chunks, and
 * must give the same request each time. Options, the address map and the approximate clock are
 * global to the test program, so a test that changes them has to consider the tests that run after
 * it.
 */
#define BUFFERS_PRIVATE
#define PROTO_SOCKS_PRIVATE
#include "or/mainloop/proto_socks.h"

#include "common/di_ops.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/stream/addressmap.h"
#include "or/mainloop/buffers.h"
#include "or/config/config.h"
#include "or/or.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/mainloop/socks_request_st.h"

#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

/* The parser reads SafeLogging and WarnUnsafeSocks (on by default) through the installed options
 * and asks the address map. */
class SocksEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        // A fatal failure inside the helper only returns from the helper. The wrapper makes SetUp
        // stop as well, before get_options_mutable is used on options that were not installed.
        ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent/mox-test-proto-socks"));
        get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_ALL;
        get_options_mutable()->WarnUnsafeSocks = 1;
        const sipkey k = {0x0123456789abcdefull, 0xfedcba9876543210ull};
        // The fixed key makes keyed hashes repeat from run to run. It is set before the address
        // map is created, so nothing in the map can have been hashed under another key.
        siphash_set_global_key(&k);
        addressmap_init();
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of SetUp: the address map goes first, while the
        // options are still installed.
        addressmap_free_all();
        config_free_all();
    }
};
// The initializer runs before main, which registers the environment in time for the test run.
// GoogleTest takes ownership of the object, so it must not be deleted here, and the variable
// exists only to trigger the call.
[[maybe_unused]] ::testing::Environment *const socks_env =
    ::testing::AddGlobalTestEnvironment(new SocksEnvironment);

/* ---- Message builders ---- */

std::string be16(uint16_t v)
{
    // Network order, high byte first: port 8080 is 0x1f90 and becomes 1f 90. The braces select the
    // character-list constructor, so this gives two characters and not a repeat count with a fill
    // character.
    return {(char)(v >> 8), (char)(v & 0xff)};
}
std::string be32(uint32_t v)
{
    // The second cast drops the upper half: 0xc0000207 becomes c0 00 followed by 02 07, which is
    // 192.0.2.7.
    return be16((uint16_t)(v >> 16)) + be16((uint16_t)v);
}
std::string nul()
{
    // Built from a count and a character, because a string made from the literal "\0" would stop
    // at the NUL and be empty.
    return std::string(1, '\0');
}

// Taking int lets callers write values such as 0xFF, or a uint8_t variable, without a narrowing
// error where char is signed. Each value is cut to one byte.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int x : b)
        s += (char)x;
    return s;
}

/* A SOCKS 4 request; a non-empty host makes it 4a (destination 0.0.0.1). */
std::string s4(uint8_t cmd, uint16_t port, uint32_t ip, const std::string &user,
               const std::string &host = "")
{
    // With a host, the ip argument is ignored and 1 is sent instead, since three zero bytes and a
    // non-zero last byte mark a 4a request. The fixed part is 8 bytes, so an empty user id gives a
    // 9-byte message; the byte counts in refusal_cases build on this.
    std::string m = {4, (char)cmd};
    m += be16(port) + be32(host.empty() ? ip : 1) + user + nul();
    if (!host.empty())
        m += host + nul();
    return m;
}
/* A SOCKS 4a request up to and including its user id's NUL. */
std::string socks4a_head(const std::string &user)
{
    return bytes({4, 1, 0, 80, 0, 0, 0, 1}) + user + nul();
}
std::string s5_methods(const std::vector<uint8_t> &methods)
{
    // The count is a single byte, so the list must not exceed 255 methods. A call with {1, 0}
    // yields 05 02 01 00.
    std::string m = {5, (char)methods.size()};
    for (uint8_t x : methods)
        m += (char)x;
    return m;
}
std::string s5_userpass(const std::string &user, const std::string &pass)
{
    // The login message has a version byte of its own, 1 and not 5. Both lengths are single bytes,
    // so 255 characters is the longest user name or password that this can encode, and empty ones
    // become a lone zero length.
    return std::string(1, 1) + (char)user.size() + user + (char)pass.size() + pass;
}
std::string s5_host(uint8_t cmd, const std::string &host, uint16_t port)
{
    // Address type 3 is a host name preceded by a one-byte length and not ended by a NUL. A
    // 256-byte host would wrap that length to 0, so the over-long host in the tables is sent with
    // SOCKS 4a.
    return std::string{5, (char)cmd, 0, 3, (char)host.size()} + host + be16(port);
}
std::string s5_v4(uint8_t cmd, uint32_t ip, uint16_t port)
{
    return std::string{5, (char)cmd, 0, 1} + be32(ip) + be16(port);
}
std::string s5_v6(uint8_t cmd, const std::string &addr16, uint16_t port)
{
    // The address must be exactly 16 raw bytes, because type 4 carries no length and the port is
    // read straight after it.
    return std::string{5, (char)cmd, 0, 4} + addr16 + be16(port);
}
std::string s5_error(uint8_t code)
{
    // A failure reply is 10 bytes: version, error code, a reserved zero, address type 1, then an
    // all-zero IPv4 address and port.
    return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0});
}

// 2001:db8::1 in raw form. The parser is expected to store it in brackets, as "[2001:db8::1]".
const std::string V6_DOC = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});

/* ---- Driving the parser as the stream code does ---- */

using req_ptr = std::unique_ptr<socks_request_t, c_deleter<socks_request_free>>;
using buf_ptr = std::unique_ptr<buf_t, c_deleter<buf_free>>;

/* Appends each piece as a chunk of its own, so that chunk boundaries fall between the pieces. */
void add_pieces(buf_t *buf, const std::vector<std::string> &pieces)
{
    for (const auto &p : pieces) {
        if (p.empty())
            continue;
        // The first piece finds no tail and gets its chunk from write_to_buf. For later pieces a
        // new tail is added first; otherwise the bytes could go into the spare room of the
        // previous chunk and the boundary would vanish.
        if (buf->tail)
            (void)buf_add_chunk_with_capacity(buf, p.size(), 1);
        // A fatal assertion returns only from this function, so the calling test runs on with a
        // partly filled buffer, though it is already marked as failed.
        ASSERT_GE(write_to_buf(p.data(), p.size(), buf), 0);
    }
}

std::string buf_contents(buf_t *buf)
{
    std::string s(buf_datalen(buf), '\0');
    // Peeking leaves the bytes in the buffer, so the length can still be checked afterwards.
    peek_from_buf(s.data(), s.size(), buf);
    return s;
}

// One client connection. The request and the buffer live on between calls, so progress made in one
// step, such as a chosen login method, is there for the next. Both are freed with the session,
// which is why the tests make a new one for each stream.
struct socks_session {
    req_ptr req{socks_request_new()};
    buf_ptr buf{buf_new()};
    std::string replies; /* everything the caller would have sent so far */
    int log_sockstype = 0;
    int safe_socks = 0;

    /* One call; the prepared reply is taken as the caller does. */
    int step()
    {
        int r = fetch_from_buf_socks(buf.get(), req.get(), log_sockstype, safe_socks);
        // The length is passed explicitly because replies contain zero bytes. Clearing replylen
        // afterwards marks the reply as sent; without that, the next step would append the same
        // bytes again.
        replies.append(req->reply, req->replylen);
        req->replylen = 0;
        assert_buf_ok(buf.get());
        return r;
    }
    // If the buffer already holds data, the added bytes start a new chunk, so repeated calls also
    // exercise reads across chunk ends.
    void add(const std::string &s) { add_pieces(buf.get(), {s}); }
};

/* ---- Complete requests ---- */

struct valid_case {
    const char *name;
    std::string stream; /* every message the client sends, in order */
    // Matters when the client offers both "no auth" and a login: with 0 the login is chosen, with
    // 1 it is skipped.
    int prefer_no_auth;
    std::string replies; /* what the parser prepares along the way */
    uint8_t version;
    uint8_t command;
    std::string address;
    uint16_t port;
    std::string username; /* empty: none stored */
    std::string password;
    // Kept apart from username because a SOCKS 5 login with empty user name and password counts as
    // authenticated although nothing is stored. For SOCKS 4 it is set when the user id is not
    // empty.
    bool got_auth;
};

std::vector<valid_case> valid_cases()
{
    // Longer than a SOCKS 5 length byte could express, but allowed in SOCKS 4, where a NUL ends
    // the field. With the longest host the message is 8 + 500 + 1 + 255 + 1 = 765 bytes, still
    // under the 1024-byte limit tested further down.
    const std::string long_user(500, 'u');
    // Four labels of 63 characters and three dots make 255, the longest host name accepted.
    const std::string host255 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(63, 'd');
    const std::string user255(255, 'U'), pass255(255, 'P');
    // The expected replies join the answers of all steps. For {5, 2, 1, 0}, the first two bytes
    // choose the login method and the last two accept the login. The final request adds nothing,
    // since the parser prepares no reply for a request it accepts, and SOCKS 4 streams therefore
    // expect an empty string.
    return {
        {"socks4", s4(1, 80, 0x7f000001, ""), 0, "", 4, 1, "127.0.0.1", 80, "", "", false},
        {"socks4 user id", s4(1, 8080, 0xc0000207, "alice"), 0, "", 4, 1, "192.0.2.7", 8080,
         "alice", "", true},
        {"socks4 resolve port 0", s4(0xF0, 0, 0xc0000207, ""), 0, "", 4, 0xF0, "192.0.2.7", 0, "",
         "", false},
        {"socks4a", s4(1, 443, 0, "", "www.example.com"), 0, "", 4, 1, "www.example.com", 443, "",
         "", false},
        {"socks4a user id", s4(1, 443, 0, "bob", "onion.example"), 0, "", 4, 1, "onion.example",
         443, "bob", "", true},
        {"socks4a resolve", s4(0xF0, 0, 0, "", "example.org"), 0, "", 4, 0xF0, "example.org", 0, "",
         "", false},
        {"socks4a long user id and host", s4(1, 22, 0, long_user, host255), 0, "", 4, 1, host255,
         22, long_user, "", true},
        {"socks5 no auth host", s5_methods({0}) + s5_host(1, "example.com", 80), 0, bytes({5, 0}),
         5, 1, "example.com", 80, "", "", false},
        {"socks5 userpass host",
         s5_methods({0, 2}) + s5_userpass("user", "pass") + s5_host(1, "example.net", 443), 0,
         bytes({5, 2, 1, 0}), 5, 1, "example.net", 443, "user", "pass", true},
        {"socks5 prefer no auth", s5_methods({0, 2}) + s5_host(1, "example.net", 443), 1,
         bytes({5, 0}), 5, 1, "example.net", 443, "", "", false},
        {"socks5 empty credentials",
         s5_methods({2}) + s5_userpass("", "") + s5_host(1, "example.net", 1), 0,
         bytes({5, 2, 1, 0}), 5, 1, "example.net", 1, "", "", true},
        {"socks5 longest credentials",
         s5_methods({2}) + s5_userpass(user255, pass255) + s5_host(1, "example.net", 1), 0,
         bytes({5, 2, 1, 0}), 5, 1, "example.net", 1, user255, pass255, true},
        {"socks5 ipv4", s5_methods({0}) + s5_v4(1, 0xc0000207, 8080), 0, bytes({5, 0}), 5, 1,
         "192.0.2.7", 8080, "", "", false},
        {"socks5 ipv6", s5_methods({1, 0}) + s5_v6(1, V6_DOC, 443), 0, bytes({5, 0}), 5, 1,
         "[2001:db8::1]", 443, "", "", false},
        {"socks5 longest host", s5_methods({0}) + s5_host(1, host255, 65535), 0, bytes({5, 0}), 5,
         1, host255, 65535, "", "", false},
        {"socks5 resolve", s5_methods({0}) + s5_host(0xF0, "example.com", 0), 0, bytes({5, 0}), 5,
         0xF0, "example.com", 0, "", "", false},
        {"socks5 resolve_ptr ipv4", s5_methods({0}) + s5_v4(0xF1, 0xc0000207, 0), 0, bytes({5, 0}),
         5, 0xF1, "192.0.2.7", 0, "", "", false},
        {"socks5 resolve_ptr ipv6", s5_methods({0}) + s5_v6(0xF1, V6_DOC, 0), 0, bytes({5, 0}), 5,
         0xF1, "[2001:db8::1]", 0, "", "", false},
    };
}

void expect_parsed(const socks_request_t *req, const std::string &replies, const valid_case &c)
{
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(req->socks_version, c.version);
    EXPECT_EQ(req->command, c.command);
    EXPECT_EQ(std::string(req->address), c.address);
    EXPECT_EQ(req->port, c.port);
    EXPECT_EQ(req->got_auth, c.got_auth ? 1u : 0u);
    // Comparing by stored length also catches a wrong usernamelen or passwordlen. A null pointer
    // is replaced by "" because a string must not be built from null.
    EXPECT_EQ(std::string(req->username ? req->username : "", req->usernamelen), c.username);
    EXPECT_EQ(std::string(req->password ? req->password : "", req->passwordlen), c.password);
    // An empty credential has to be stored as a null pointer, not as an allocated empty string.
    EXPECT_EQ(req->username == nullptr, c.username.empty());
    EXPECT_EQ(req->password == nullptr, c.password.empty());
    // Even a complete request leaves has_finished at zero; parsing alone does not set it.
    EXPECT_EQ(req->has_finished, 0u);
}

TEST(ProtoSocks, WholeRequestInOneCallLeavesWhatFollows)
{
    for (const auto &c : valid_cases()) {
        SCOPED_TRACE(c.name);
        socks_session s;
        s.req->socks_prefer_no_auth = c.prefer_no_auth;
        /* Optimistic data after the request belongs to the stream, not to the handshake. */
        s.add(c.stream + "GET /");
        // One call has to carry a SOCKS 5 stream through method choice, login and request, then
        // stop exactly at the end of the request so that the five extra bytes stay buffered.
        ASSERT_EQ(s.step(), SOCKS_RESULT_DONE);
        expect_parsed(s.req.get(), s.replies, c);
        EXPECT_EQ(buf_contents(s.buf.get()), "GET /");
    }
}

TEST(ProtoSocks, EveryPrefixNeedsMoreAndTheRestCompletes)
{
    for (const auto &c : valid_cases()) {
        SCOPED_TRACE(c.name);
        // Starts at 0, the empty buffer, and ends one byte short of the full stream. When the cut
        // lies beyond the first SOCKS 5 message, the first step already consumes that message and
        // answers it, so the replies checked below come from both steps together.
        for (size_t k = 0; k < c.stream.size(); ++k) {
            SCOPED_TRACE(k);
            socks_session s;
            s.req->socks_prefer_no_auth = c.prefer_no_auth;
            s.add(c.stream.substr(0, k));
            ASSERT_EQ(s.step(), SOCKS_RESULT_MORE);
            s.add(c.stream.substr(k));
            ASSERT_EQ(s.step(), SOCKS_RESULT_DONE);
            expect_parsed(s.req.get(), s.replies, c);
            EXPECT_EQ(buf_datalen(s.buf.get()), 0u);
        }
    }
}

TEST(ProtoSocks, ByteByByteArrival)
{
    for (const auto &c : valid_cases()) {
        SCOPED_TRACE(c.name);
        socks_session s;
        s.req->socks_prefer_no_auth = c.prefer_no_auth;
        for (size_t k = 0; k < c.stream.size(); ++k) {
            s.add(c.stream.substr(k, 1));
            // DONE must come on the last byte and no earlier. An early DONE would mean that a
            // field was accepted before it was complete.
            ASSERT_EQ(s.step(), k + 1 == c.stream.size() ? SOCKS_RESULT_DONE : SOCKS_RESULT_MORE)
                << "after byte " << k;
        }
        expect_parsed(s.req.get(), s.replies, c);
        EXPECT_EQ(buf_datalen(s.buf.get()), 0u);
    }
}

/* A request that has fully arrived is parsed in one call wherever the buffer's chunks end: the
 * client may send nothing more until it hears back. */
TEST(ProtoSocks, ChunkBoundaryAtEveryOffset)
{
    for (const auto &c : valid_cases()) {
        SCOPED_TRACE(c.name);
        // Starts at 1 because add_pieces skips an empty piece, which would leave a single chunk
        // and no boundary to test.
        for (size_t k = 1; k < c.stream.size(); ++k) {
            SCOPED_TRACE(k);
            socks_session s;
            s.req->socks_prefer_no_auth = c.prefer_no_auth;
            add_pieces(s.buf.get(), {c.stream.substr(0, k), c.stream.substr(k)});
            // Proves that the boundary really lies at this offset. If the buffer merged the
            // pieces, the checks below would pass without testing anything.
            ASSERT_EQ(s.buf->head->datalen, k);
            ASSERT_EQ(s.step(), SOCKS_RESULT_DONE);
            expect_parsed(s.req.get(), s.replies, c);
            EXPECT_EQ(buf_datalen(s.buf.get()), 0u);
        }
    }
}

TEST(ProtoSocks, EveryByteInAChunkOfItsOwn)
{
    for (const auto &c : valid_cases()) {
        SCOPED_TRACE(c.name);
        socks_session s;
        s.req->socks_prefer_no_auth = c.prefer_no_auth;
        std::vector<std::string> pieces;
        // The hardest layout for the parser: multi-byte fields such as addresses, ports and host
        // names are spread over many chunks, yet one call must still finish the request.
        for (char ch : c.stream)
            pieces.emplace_back(1, ch);
        add_pieces(s.buf.get(), pieces);
        ASSERT_EQ(s.step(), SOCKS_RESULT_DONE);
        expect_parsed(s.req.get(), s.replies, c);
        EXPECT_EQ(buf_datalen(s.buf.get()), 0u);
    }
}

/* ---- Refusals and limits ---- */

struct refusal_case {
    const char *name;
    std::string stream;
    int safe_socks;
    // Includes the answers to steps that were accepted before the refusal, so a SOCKS 5 case
    // usually starts with the method choice.
    std::string replies;
    size_t left; /* bytes still buffered afterwards */
    int severity;
    log_domain_mask_t domain;
    // May be just a part of the message. Null means that logging is not checked for this case, and
    // severity and domain are then unused.
    const char *log;
};

std::vector<refusal_case> refusal_cases()
{
    // Shared openings: m0 and m2 are the client offering one method, r00 and r02 the answers
    // choosing it.
    const std::string m0 = s5_methods({0});
    const std::string m2 = s5_methods({2});
    const std::string r00 = bytes({5, 0}), r02 = bytes({5, 2});
    const std::string host256 = std::string(256, 'h');
    // The leftover sizes show how far the parser had got. A refused SOCKS 4 message stays whole: a
    // 256-byte host leaves 9 + 256 + 1 = 266 bytes. In SOCKS 5 the method message is already gone,
    // and a bad command or address type leaves the request in place, 4 + 1 + 11 + 2 = 18 bytes for
    // example.com. A malformed host or an IP refused by safe_socks is found after the request was
    // taken out, so 0 bytes remain.
    return {
        {"socks4 bind", s4(2, 80, 0x7f000001, ""), 0, "", 9, LOG_WARN, LD_APP,
         "socks4: command 2 not recognized. Rejecting."},
        {"socks4 resolve_ptr", s4(0xF1, 80, 0x7f000001, ""), 0, "", 9, LOG_WARN, LD_APP,
         "socks4: command 241 not recognized. Rejecting."},
        {"socks4 port 0", s4(1, 0, 0x7f000001, ""), 0, "", 9, LOG_WARN, LD_APP,
         "socks4: Port or DestIP is zero. Rejecting."},
        {"socks4 ip 0", bytes({4, 1, 0, 80, 0, 0, 0, 0, 0}), 0, "", 9, LOG_WARN, LD_APP,
         "socks4: Port or DestIP is zero. Rejecting."},
        {"socks4 user id unterminated at 1024",
         bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(1016, 'u'), 0, "", 1024, LOG_DEBUG,
         LD_APP, "Socks4 user name too long; rejecting."},
        {"socks4a host unterminated at 1024", socks4a_head("u") + std::string(1014, 'h'), 0, "",
         1024, LOG_DEBUG, LD_APP, "socks4: Destaddr too long."},
        {"socks4a host of 256 bytes", s4(1, 80, 0, "", host256), 0, "", 266, LOG_WARN, LD_APP,
         "socks4: Destaddr too long. Rejecting."},
        {"socks4a host with a quote", s4(1, 80, 0, "", "a\"b"), 0, "", 13, LOG_WARN, LD_PROTOCOL,
         "(using socks4 to port 80) gave Mox a malformed hostname: [scrubbed]. Rejecting the "
         "connection."},
        {"socks4a host with a control byte", s4(1, 80, 0, "", "a\x01z"), 0, "", 13, LOG_WARN,
         LD_PROTOCOL, "gave Mox a malformed hostname"},
        {"socks4a host with a high byte", s4(1, 80, 0, "", "caf\xe9"), 0, "", 14, LOG_WARN,
         LD_PROTOCOL, "gave Mox a malformed hostname"},
        {"socks4 ip with safe socks", s4(1, 80, 0x7f000001, ""), 1, "", 9, LOG_WARN, LD_APP,
         "Your application (using socks4 to port 80) is giving Mox only an IP address."},
        {"socks5 no methods", bytes({5, 0}), 0, "", 2, -1, 0, nullptr},
        {"socks5 no acceptable method", s5_methods({1, 3}), 0, bytes({5, 0xFF}), 0, LOG_WARN,
         LD_APP,
         "socks5: offered methods don't include 'no auth' or username/password. Rejecting."},
        /* The request's version byte is taken for that of the missing credentials. */
        {"socks5 credentials skipped", m2 + s5_host(1, "example.com", 80), 0, r02, 18, LOG_WARN,
         LD_APP, "Socks5 username/password version 5 not recognized; rejecting."},
        {"socks5 credentials of another version", m2 + bytes({2, 1, 'a', 1, 'b'}), 0, r02, 5,
         LOG_WARN, LD_APP, "Socks5 username/password version 2 not recognized; rejecting."},
        {"socks5 bind", m0 + s5_host(2, "example.com", 80), 0, r00 + s5_error(7), 18, LOG_WARN,
         LD_APP, "socks5: command 2 not recognized. Rejecting."},
        {"socks5 udp associate", m0 + s5_v4(3, 0x7f000001, 80), 0, r00 + s5_error(7), 10, LOG_WARN,
         LD_APP, "socks5: command 3 not recognized. Rejecting."},
        {"socks5 resolve_ptr of a host name", m0 + s5_host(0xF1, "example.com", 0), 0,
         r00 + s5_error(8), 18, LOG_WARN, LD_APP,
         "socks5 received RESOLVE_PTR command with hostname type. Rejecting."},
        {"socks5 unknown address type", m0 + bytes({5, 1, 0, 5, 1, 2, 3, 4, 0, 80}), 0,
         r00 + s5_error(8), 10, LOG_WARN, LD_APP, "socks5: unsupported address type 5. Rejecting."},
        {"socks5 malformed host", m0 + s5_host(1, "bad host", 80), 0, r00 + s5_error(1), 0,
         LOG_WARN, LD_PROTOCOL,
         "Your application (using socks5 to port 80) gave Mox a malformed hostname: [scrubbed]. "
         "Rejecting the connection."},
        {"socks5 empty host", m0 + s5_host(1, "", 80), 0, r00 + s5_error(1), 0, LOG_WARN,
         LD_PROTOCOL, "gave Mox a malformed hostname"},
        {"socks5 ipv4 with safe socks", m0 + s5_v4(1, 0x7f000001, 80), 1, r00 + s5_error(2), 0,
         LOG_WARN, LD_APP,
         "Your application (using socks5 to port 80) is giving Mox only an IP address."},
        {"socks5 ipv6 with safe socks", m0 + s5_v6(1, V6_DOC, 443), 1, r00 + s5_error(2), 0,
         LOG_WARN, LD_APP, "(using socks5 to port 443) is giving Mox only an IP address."},
        {"socks5 ipv4 literal as host name with safe socks", m0 + s5_host(1, "192.0.2.1", 80), 1,
         r00 + s5_error(2), 0, LOG_WARN, LD_APP, "is giving Mox only an IP address."},
        {"socks5 ipv6 literal as host name with safe socks", m0 + s5_host(1, "2001:db8::2", 80), 1,
         r00 + s5_error(2), 0, LOG_WARN, LD_APP, "is giving Mox only an IP address."},
        {"tls client hello", bytes({0x16, 3, 1, 0, 0xa5}), 0, "", 5, LOG_WARN, LD_APP,
         "Socks version 22 not recognized. (Mox is not an http proxy.)"},
        {"signed version byte", bytes({0xff, 0}), 0, "", 2, LOG_WARN, LD_APP,
         "Socks version -1 not recognized."},
        {"socks version 1", bytes({1, 0, 0}), 0, "", 3, LOG_WARN, LD_APP,
         "Socks version 1 not recognized."},
    };
}

TEST(ProtoSocks, Refusals)
{
    // A fixed starting time makes the run independent of the real clock. Each case then moves on
    // by ten seconds, more than the five-second window of the warning.
    update_approx_time(1000000);
    for (const auto &c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        /* Keep the rate limiter of the unsafe-request warning out of the way. */
        update_approx_time(approx_time() + 10);
        // The capture and the session are new for each case, so a count of 1 cannot come from an
        // earlier case.
        log_capture logs;
        socks_session s;
        s.safe_socks = c.safe_socks;
        s.add(c.stream);
        EXPECT_EQ(s.step(), SOCKS_RESULT_REFUSED);
        if (c.log) {
            EXPECT_EQ(logs.count(c.severity, c.domain, c.log), 1);
        }
        EXPECT_EQ(s.replies, c.replies);
        EXPECT_EQ(buf_datalen(s.buf.get()), c.left);
    }
}

/* Just under each limit the parser still waits for the terminator. */
TEST(ProtoSocks, UnterminatedFieldsWaitUpToTheirLimit)
{
    // The limit for an unterminated field applies to all bytes buffered, header included: 8 + 1015
    // = 1023 still waits and 8 + 1016 = 1024 is refused. In the 4a rows the header and user id
    // take 10 bytes, so 1013 and 1014 host bytes give the same totals. A terminated host is
    // limited by its own length instead, 255 bytes. The last row has the host start exactly where
    // the data ends, which must wait for more.
    struct {
        const char *name;
        std::string stream;
        int result;
    } cases[] = {
        {"user id, 1023 bytes buffered",
         bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(1015, 'u'), SOCKS_RESULT_MORE},
        {"user id, 1024 bytes buffered",
         bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(1016, 'u'), SOCKS_RESULT_REFUSED},
        {"4a host, 1023 bytes buffered", socks4a_head("u") + std::string(1013, 'h'),
         SOCKS_RESULT_MORE},
        {"4a host, 1024 bytes buffered", socks4a_head("u") + std::string(1014, 'h'),
         SOCKS_RESULT_REFUSED},
        {"4a host of 255 bytes", s4(1, 80, 0, "", std::string(255, 'h')), SOCKS_RESULT_DONE},
        {"4a host of 256 bytes", s4(1, 80, 0, "", std::string(256, 'h')), SOCKS_RESULT_REFUSED},
        {"4a, user id ends the buffer", socks4a_head("u"), SOCKS_RESULT_MORE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        socks_session s;
        s.add(c.stream);
        EXPECT_EQ(s.step(), c.result);
    }
}

/* The replies of the Part's own examples, one message per call as clients usually send them. */
TEST(ProtoSocks, Socks5StepReplies)
{
    {
        socks_session s;
        s.add(s5_methods({0}));
        EXPECT_EQ(s.step(), SOCKS_RESULT_MORE);
        EXPECT_EQ(s.replies, bytes({5, 0}));
        EXPECT_EQ(s.req->socks_version, 5);
        EXPECT_EQ(s.req->auth_type, 0);
        EXPECT_EQ(buf_datalen(s.buf.get()), 0u);
    }
    {
        socks_session s;
        s.add(s5_methods({2}));
        EXPECT_EQ(s.step(), SOCKS_RESULT_MORE);
        EXPECT_EQ(s.replies, bytes({5, 2}));
        EXPECT_EQ(s.req->auth_type, 2);
        // Cleared so that the next check sees the login answer alone, without the method choice
        // before it.
        s.replies.clear();
        s.add(s5_userpass("", ""));
        EXPECT_EQ(s.step(), SOCKS_RESULT_MORE);
        EXPECT_EQ(s.replies, bytes({1, 0}));
        // An empty login still counts as authentication, while both credentials stay null.
        EXPECT_EQ(s.req->got_auth, 1u);
        EXPECT_EQ(s.req->username, nullptr);
        EXPECT_EQ(s.req->password, nullptr);
    }
    {
        socks_session s;
        s.safe_socks = 1;
        s.add(s5_methods({0}));
        EXPECT_EQ(s.step(), SOCKS_RESULT_MORE);
        // Drops the method answer, so what follows is the error reply alone.
        s.replies.clear();
        s.add(s5_v4(1, 0x7f000001, 80));
        EXPECT_EQ(s.step(), SOCKS_RESULT_REFUSED);
        EXPECT_EQ(s.replies, s5_error(2));
        EXPECT_EQ(s.replies.size(), 10u);
    }
}

/* With several messages in one buffer, every step's reply reaches the client in order. */
TEST(ProtoSocks, PipelinedRepliesAreKeptInOrder)
{
    socks_session s;
    // Command 0x7f is not recognized, and the refusal is what gives the last message a reply, as
    // an accepted request has none. One call thus produces 2 + 2 + 10 = 14 reply bytes, and a
    // later step must not overwrite the earlier ones.
    s.add(s5_methods({2}) + s5_userpass("u", "p") + s5_v4(0x7f, 0x7f000001, 80));
    EXPECT_EQ(s.step(), SOCKS_RESULT_REFUSED);
    EXPECT_EQ(s.replies, bytes({5, 2, 1, 0}) + s5_error(7));
}

/* A known address mapping makes an IP-only request safe. */
TEST(ProtoSocks, MappedAddressesPassSafeSocks)
{
    // Maps the address that the requests below carry as 0xc0000263, which is 192.0.2.99.
    addressmap_register("192.0.2.99", mox_strdup("example.com"), 1, ADDRMAPSRC_CONTROLLER, 0, 0);
    {
        socks_session s;
        s.safe_socks = 1;
        s.add(s4(1, 80, 0xc0000263, ""));
        EXPECT_EQ(s.step(), SOCKS_RESULT_DONE);
        // The mapping only decides whether the request is let through. The stored address is still
        // the one the client sent, not example.com.
        EXPECT_STREQ(s.req->address, "192.0.2.99");
    }
    {
        socks_session s;
        s.safe_socks = 1;
        s.add(s5_methods({0}) + s5_v4(1, 0xc0000263, 80));
        EXPECT_EQ(s.step(), SOCKS_RESULT_DONE);
        EXPECT_EQ(s.replies, bytes({5, 0}));
    }
    addressmap_register("192.0.2.99", nullptr, 1, ADDRMAPSRC_CONTROLLER, 0, 0);
}

TEST(ProtoSocks, UnsafeWarningOnlyWithSafeSocksAndRateLimited)
{
    // Well beyond the times that the Refusals test reaches from 1000000, so a warning logged there
    // cannot suppress the first one expected here.
    update_approx_time(2000000);
    log_capture logs;
    // All three requests share one clock value and one capture. The first is accepted without a
    // warning, the second is refused with one, and the third is refused silently.
    for (int safe_socks : {0, 1, 1}) {
        socks_session s;
        s.safe_socks = safe_socks;
        s.add(s4(1, 80, 0x7f000001, ""));
        EXPECT_EQ(s.step(), safe_socks ? SOCKS_RESULT_REFUSED : SOCKS_RESULT_DONE);
    }
    /* The second refusal falls within the same five seconds. */
    EXPECT_EQ(logs.count(LOG_WARN, LD_APP,
                         std::string("Your application (using socks4 to port 80) is giving Mox "
                                     "only an IP address. Applications that do DNS resolves "
                                     "themselves may leak information. Consider using Socks4A "
                                     "(e.g. via privoxy or socat) instead. For more "
                                     "information, please see ") +
                             SOCKS_DNS_HELP_URL + ". Rejecting."),
              1);
    // Counts warnings of whatever text, so the suppressed refusal must not have logged a different
    // one either.
    EXPECT_EQ(logs.count_at(LOG_WARN), 1);

    // Six seconds later the five-second window is over and the warning may appear again. The new
    // request uses SOCKS 5 and port 443, so its message can be told from the first, which is still
    // in the capture.
    update_approx_time(2000000 + 6);
    socks_session s;
    s.safe_socks = 1;
    s.add(s5_methods({0}) + s5_v4(1, 0x7f000001, 443));
    EXPECT_EQ(s.step(), SOCKS_RESULT_REFUSED);
    EXPECT_EQ(logs.count(LOG_WARN, LD_APP,
                         "(using socks5 to port 443) is giving Mox only an IP address."),
              1);
}

TEST(ProtoSocks, TestSocksNotices)
{
    struct {
        std::string stream;
        const char *notice;
    } cases[] = {
        {s4(1, 443, 0, "", "example.com"), "Your application (using socks4a to port 443) "
                                           "instructed Mox to take care of the DNS resolution "
                                           "itself if necessary. This is good."},
        {s5_methods({0}) + s5_host(1, "example.com", 80),
         "Your application (using socks5 to port 80) instructed Mox to take care of the DNS "
         "resolution itself if necessary. This is good."},
    };
    for (const auto &c : cases) {
        for (int log_sockstype : {0, 1}) {
            log_capture logs;
            socks_session s;
            s.log_sockstype = log_sockstype;
            s.add(c.stream);
            EXPECT_EQ(s.step(), SOCKS_RESULT_DONE);
            // The flag doubles as the expected count: no notice with 0, exactly one with 1.
            EXPECT_EQ(logs.count(LOG_NOTICE, LD_APP, c.notice), log_sockstype);
        }
    }
}

/* Client addresses reach the logs only when SafeLogging is off. */
TEST(ProtoSocks, MalformedHostNamesAreScrubbedUnlessLoggingIsUnsafe)
{
    // This changes the options of the whole test program until they are set back below. The checks
    // in between are non-fatal on purpose of that order: a fatal one would return early and leave
    // scrubbing off for later tests.
    get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
    {
        log_capture logs;
        socks_session s;
        s.add(s5_methods({0}) + s5_host(1, "bad host", 80));
        EXPECT_EQ(s.step(), SOCKS_RESULT_REFUSED);
        EXPECT_EQ(logs.count(LOG_WARN, LD_PROTOCOL, "malformed hostname: \"bad host\"."), 1);
    }
    get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_ALL;
    {
        log_capture logs;
        socks_session s;
        s.add(s5_methods({0}) + s5_host(1, "bad host", 80));
        EXPECT_EQ(s.step(), SOCKS_RESULT_REFUSED);
        // The name must not appear in a protocol warning in full; the refusal itself is unchanged
        // by the logging option.
        EXPECT_EQ(logs.count(LOG_WARN, LD_PROTOCOL, "bad host"), 0);
    }
}

/* ---- Browsers ---- */

TEST(ProtoSocks, HttpRequestsGetThe501Page)
{
    // The address appears twice in the page, as the link target and as its visible text.
    const std::string url = SOCKS_DOCS_URL;
    const std::string page =
        std::string("HTTP/1.0 501 Mox is not an HTTP Proxy\r\n"
                    "Content-Type: text/html; charset=iso-8859-1\r\n"
                    "\r\n"
                    "<html>\n"
                    "<head>\n"
                    "<title>Mox is not an HTTP Proxy</title>\n"
                    "</head>\n"
                    "<body>\n"
                    "<h1>Mox is not an HTTP Proxy</h1>\n"
                    "<p>\n"
                    "It appears you have configured your web browser to use Mox as an HTTP "
                    "proxy.\n"
                    "This is not correct: Mox is a SOCKS proxy, not an HTTP proxy.\n"
                    "Please configure your client accordingly.\n"
                    "</p>\n"
                    "<p>\n"
                    "See <a href=\"") +
        url + "\">" + url +
        "</a> for more information.\n"
        "<!-- Plus this comment, to make the body response more than 512 bytes, so      IE "
        "will be willing to display it. Comment comment comment comment      comment comment "
        "comment comment comment comment comment comment.-->\n"
        "</p>\n"
        "</body>\n"
        "</html>\n";
    ASSERT_GT(page.size(), 512u);
    // Different HTTP methods must all get the page. The TLS hello in refusal_cases logs the same
    // hint about HTTP but gets no reply at all.
    for (const char *request :
         {"GET / HTTP/1.0\r\n\r\n", "CONNECT example.com:443 HTTP/1.1\r\n", "HEAD / HTTP/1.0\r\n",
          "POST /x HTTP/1.1\r\n", "PUT /x HTTP/1.1\r\n"}) {
        SCOPED_TRACE(request);
        log_capture logs;
        socks_session s;
        s.add(request);
        EXPECT_EQ(s.step(), SOCKS_RESULT_REFUSED);
        /* The terminating NUL is sent too. */
        EXPECT_EQ(s.replies, page + nul());
        EXPECT_EQ(logs.count(LOG_WARN, LD_APP, "not recognized. (Mox is not an http proxy.)"), 1);
    }
}

/* ---- Records ---- */

TEST(ProtoSocks, NewRequestIsEmptyAndFreeAcceptsNull)
{
    socks_request_free(nullptr);
    req_ptr req(socks_request_new());
    static const socks_request_t zero{};
    // Compares the whole record byte by byte, so a new field with a non-zero starting value makes
    // this fail.
    EXPECT_EQ(memcmp(req.get(), &zero, sizeof(zero)), 0);
}

/* A NUL inside a SOCKS 5 host name ends the name there. */
TEST(ProtoSocks, Socks5HostNameEndsAtANul)
{
    socks_session s;
    // The explicit length 16 keeps the NUL and the four characters after it: 11 + 1 + 4. The
    // parser must still consume all 16 bytes, or the port would be read from the wrong place and
    // data would be left in the buffer.
    s.add(s5_methods({0}) + s5_host(1, std::string("example.com\0evil", 16), 80));
    EXPECT_EQ(s.step(), SOCKS_RESULT_DONE);
    EXPECT_STREQ(s.req->address, "example.com");
    EXPECT_EQ(s.req->port, 80);
    EXPECT_EQ(buf_datalen(s.buf.get()), 0u);
}

/* Fewer than two bytes are never looked at. */
TEST(ProtoSocks, EmptyAndOneByteBuffersWait)
{
    // Covers no data, a lone SOCKS version byte and a lone letter of an HTTP request. The single
    // byte has to stay buffered, because the next call needs it to recognize the protocol.
    for (const std::string &in : {std::string(), std::string(1, 5), std::string(1, 'G')}) {
        socks_session s;
        s.add(in);
        EXPECT_EQ(s.step(), SOCKS_RESULT_MORE);
        EXPECT_EQ(s.replies, "");
        EXPECT_EQ(buf_datalen(s.buf.get()), in.size());
    }
}

} // namespace
