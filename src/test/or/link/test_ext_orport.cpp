/*
 * Plays the proxy against the Extended ORPort server code. Bytes go straight into a connection's
 * inbuf, the processing function is called by hand, and the return value, outbuf, connection state
 * and log are compared with what is expected. The fixture gives each test a fresh cookie in a
 * temporary directory and a connection whose greeting was already taken. Tests of commands must
 * run authenticate() first, since the connection starts out waiting for an authentication type.
 */
#define EXT_ORPORT_PRIVATE
#include "or/link/ext_orport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/files.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "or/link/connection_or.h"
#include "support/link_pair.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/config/or_options_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"

namespace
{

// Frames a command as a two-byte type and a two-byte body length, both high byte first, then the
// body: cmd(0x7777, "ignored") starts with 77 77 00 07. The length field holds 16 bits, so bodies
// must stay below 65536 bytes.
std::string cmd(uint16_t type, const std::string &body = "")
{
    std::string s;
    s += (char)(type >> 8);
    s += (char)(type & 0xff);
    s += (char)(body.size() >> 8);
    s += (char)(body.size() & 0xff);
    return s + body;
}

class ExtOrPort : public ::testing::Test
{
  protected:
    // Starts as the mkdtemp() template and is rewritten in place with the real name, so it has to
    // be a writable array.
    char dir[64] = "";
    or_connection_t *conn = nullptr;
    // The far end of the socket pair. The tests neither read nor write it, because feed() and
    // take_output() work on the buffers directly.
    mox_socket_t peer = MOX_INVALID_SOCKET;

    // Also called by tests that loop over cases, after TearDown(), to start each case on an
    // unauthenticated connection. The cookie path has to be set before the cookie is initialised,
    // because that step writes the file.
    void SetUp() override
    {
        install_test_options_once();
        strlcpy(dir, "/tmp/mox_extor_XXXXXX", sizeof(dir));
        ASSERT_NE(nullptr, mkdtemp(dir));
        or_options_t *o = get_options_mutable();
        mox_free(o->ExtORPortCookieAuthFile);
        o->ExtORPortCookieAuthFile = mox_strdup((std::string(dir) + "/cookie").c_str());
        o->SafeLogging_ = SAFELOG_SCRUB_NONE;
        ASSERT_EQ(0, init_ext_or_cookie_authentication(1));
        connection_lists_init();

        /* A registered connection on one end of a socket pair, as the listener makes it. */
        mox_socket_t fds[2];
        ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ASSERT_EQ(0, set_socket_nonblocking(fds[0]));
        conn = TO_OR_CONN(connection_new(CONN_TYPE_EXT_OR, AF_INET));
        conn->s = fds[0];
        peer = fds[1];
        mox_addr_from_ipv4h(&conn->addr, 0x7f000001);
        conn->port = 5000;
        conn->address = mox_strdup("127.0.0.1");
        connection_add(conn);
        ASSERT_EQ(0, connection_ext_or_start_auth(conn));
        // Takes the greeting out so that later take_output() calls see replies only. The explicit
        // length 2 keeps the trailing zero byte, which a plain literal would lose.
        EXPECT_EQ(std::string("\x01\x00", 2), take_output());
    }
    void TearDown() override
    {
        connection_free_all();
        (void)mox_close_socket(peer);
        ext_orport_free_all();
        // Built from dir and not from the option, since a test may have pointed the option
        // elsewhere. The file has to go first, as rmdir() removes only empty directories.
        std::string cookie = std::string(dir) + "/cookie";
        unlink(cookie.c_str());
        rmdir(dir);
        mox_free(get_options_mutable()->ExtORPortCookieAuthFile);
        // The options outlive the fixture, and the next SetUp() frees whatever this field holds,
        // so it must not keep a freed pointer.
        get_options_mutable()->ExtORPortCookieAuthFile = nullptr;
    }

    // Appends to inbuf and runs the processing once. Bytes of an incomplete field stay buffered,
    // so a field can be spread over several calls.
    int feed(const std::string &bytes)
    {
        EXPECT_GE(write_to_buf(bytes.data(), bytes.size(), conn->inbuf), 0);
        return connection_ext_or_process_inbuf(conn);
    }
    // Drains outbuf, so each call returns just what was queued since the one before.
    std::string take_output()
    {
        std::string out(buf_datalen(conn->outbuf), '\0');
        if (!out.empty())
            (void)fetch_from_buf(out.data(), out.size(), conn->outbuf);
        return out;
    }
    /* Type, client nonce and the client hash in one write, as a proxy may send them; the
     * proxy's side of the computation checks the relay's answer. */
    void authenticate(bool good = true)
    {
        const uint8_t *cookie = ext_or_auth_cookie_for_testing();
        ASSERT_NE(nullptr, cookie);
        uint8_t client_nonce[EXT_OR_AUTH_NONCE_LEN];
        crypto_rand(client_nonce, sizeof(client_nonce));
        // The client hash has to wait for a second write, because it covers the server nonce that
        // comes back in the reply. Random bytes may include zeros, hence the explicit length.
        ASSERT_EQ(0, feed(std::string("\x01") +
                          std::string(reinterpret_cast<char *>(client_nonce), 32)));
        const std::string reply = take_output();
        // The reply is the 32-byte server hash followed by the 32-byte server nonce.
        ASSERT_EQ(64u, reply.size());
        const auto *server_nonce = reinterpret_cast<const uint8_t *>(reply.data() + 32);
        uint8_t expect[EXT_OR_AUTH_HASH_LEN];
        // The third argument picks the side: 1 gives the server's hash and 0 the client's, over
        // the same cookie and nonces.
        ext_or_auth_compute_hash(expect, cookie, 1, client_nonce, server_nonce);
        ASSERT_EQ(0, memcmp(expect, reply.data(), 32));
        uint8_t client_hash[EXT_OR_AUTH_HASH_LEN];
        ext_or_auth_compute_hash(client_hash, cookie, 0, client_nonce, server_nonce);
        // One bit in the last of the 32 bytes, so a comparison that stopped short would accept the
        // hash and fail the test.
        if (!good)
            client_hash[31] ^= 1;
        const int r = feed(std::string(reinterpret_cast<char *>(client_hash), 32));
        EXPECT_EQ(good ? 0 : -1, r);
        EXPECT_EQ(std::string(1, good ? '\x01' : '\x00'), take_output());
    }
};

TEST_F(ExtOrPort, CookieFileKeptWhileEnabledAndRemadeAfterDisabling)
{
    const std::string fname = std::string(dir) + "/cookie";
    struct stat st;
    char *file = read_file_to_str(fname.c_str(), RFTS_BIN, &st);
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(64, st.st_size);
    EXPECT_EQ(0, memcmp(file, EXT_OR_AUTH_COOKIE_FILE_HEADER, 32));
    EXPECT_EQ(0, memcmp(file + 32, ext_or_auth_cookie_for_testing(), 32));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // Copied into a string because the calls below drop and replace the cookie that the pointer
    // refers to.
    const std::string first(reinterpret_cast<const char *>(ext_or_auth_cookie_for_testing()), 32);
    ASSERT_EQ(0, init_ext_or_cookie_authentication(1));
    EXPECT_EQ(first, std::string(reinterpret_cast<const char *>(ext_or_auth_cookie_for_testing()), 32));
    ASSERT_EQ(0, init_ext_or_cookie_authentication(0));
    EXPECT_EQ(nullptr, ext_or_auth_cookie_for_testing());
    ASSERT_EQ(0, init_ext_or_cookie_authentication(1));
    const std::string second(reinterpret_cast<const char *>(ext_or_auth_cookie_for_testing()), 32);
    EXPECT_NE(first, second);
    mox_free(file);
    file = read_file_to_str(fname.c_str(), RFTS_BIN, nullptr);
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(second, std::string(file + 32, 32));
    mox_free(file);

    /* An unwritable place fails the options step. */
    mox_free(get_options_mutable()->ExtORPortCookieAuthFile);
    get_options_mutable()->ExtORPortCookieAuthFile = mox_strdup("/nonexistent/dir/cookie");
    // The cookie must be dropped first: enabling while one is set keeps it, as seen above, and the
    // new path would not be tried.
    ASSERT_EQ(0, init_ext_or_cookie_authentication(0));
    log_capture logs;
    EXPECT_EQ(-1, init_ext_or_cookie_authentication(1));
}

TEST_F(ExtOrPort, AuthenticationWaitsForWholeFieldsAndChecksTheHash)
{
    /* The type alone, then a nonce one byte short: nothing is answered yet. */
    EXPECT_EQ(0, feed("\x01"));
    EXPECT_EQ(EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE, conn->state);
    EXPECT_EQ(0, feed(std::string(31, 'n')));
    EXPECT_EQ("", take_output());
    EXPECT_EQ(0, feed("n"));
    EXPECT_EQ(64u, take_output().size());
    EXPECT_EQ(EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH, conn->state);
    /* 31 bytes of hash: still waiting. */
    EXPECT_EQ(0, feed(std::string(31, 'h')));
    EXPECT_EQ("", take_output());
    log_capture logs;
    // The 32nd byte completes the hash field. Only now is it compared, and a run of 'h' does not
    // match.
    EXPECT_EQ(-1, feed("h"));
    EXPECT_EQ(std::string(1, '\0'), take_output());
    EXPECT_TRUE(conn->marked_for_close);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL, "Incorrect client hash. Authentication failed."));
    /* Nothing secret reaches the log. */
    for (const auto &line : logs.lines())
        EXPECT_EQ(std::string::npos, line.msg.find("hash: '")) << line.msg;
}

TEST_F(ExtOrPort, RefusesOtherAuthTypes)
{
    EXPECT_EQ(-1, feed("\x02"));
    EXPECT_TRUE(conn->marked_for_close);
    // Unlike a wrong hash, which is answered with a zero byte, an unknown type gets no answer.
    EXPECT_EQ("", take_output());
}

TEST_F(ExtOrPort, WrongHashInOneWrite)
{
    log_capture logs;
    authenticate(false);
    EXPECT_TRUE(conn->marked_for_close);
}

TEST_F(ExtOrPort, MissingCookieIsABug)
{
    // Dropped after SetUp() has started authentication, so the lack shows when the full nonce
    // arrives and the reply hash needs the cookie.
    ASSERT_EQ(0, init_ext_or_cookie_authentication(0));
    log_capture logs;
    EXPECT_EQ(-1, feed(std::string("\x01") + std::string(32, 'n')));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Extended ORPort authentication cookie was not set."));
}

TEST_F(ExtOrPort, UserAddrForms)
{
    struct Case {
        std::string body;
        bool ok;
        const char *addr; /* decorated text */
        uint16_t port;
    };
    // A missing port is accepted and stored as 0, but an explicit 0 is refused, as is 65536. The
    // length 14 is 11 address characters, the zero byte and ":1", so the text behind the zero is
    // really sent.
    const Case cases[] = {
        {"203.0.113.9:443", true, "203.0.113.9", 443},
        {"[2001:db8::1]:9001", true, "[2001:db8::1]", 9001},
        {"203.0.113.9", true, "203.0.113.9", 0},
        {"2001:db8::1", true, "[2001:db8::1]", 0},
        {"203.0.113.9:0", false, nullptr, 0},
        {"203.0.113.9:65536", false, nullptr, 0},
        {std::string("203.0.113.9\0:1", 14), false, nullptr, 0},
        {"example.com:80", false, nullptr, 0},
        {"", false, nullptr, 0},
    };
    for (const Case &c : cases) {
        // The framework has already run SetUp() for the first round and will run TearDown() after
        // the last, so tearing down first keeps the calls paired.
        TearDown();
        SetUp();
        authenticate();
        log_capture logs;
        const int r = feed(cmd(EXT_OR_CMD_USERADDR, c.body));
        SCOPED_TRACE(c.body);
        if (c.ok) {
            EXPECT_EQ(0, r);
            EXPECT_STREQ(c.addr, fmt_and_decorate_addr(&conn->addr));
            EXPECT_EQ(c.port, conn->port);
            // The stored text is the bare form, without the brackets an IPv6 address has in the
            // decorated one.
            EXPECT_STREQ(fmt_addr(&conn->addr), conn->address);
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_TRUE(conn->marked_for_close);
            EXPECT_EQ(0x7f000001u, mox_addr_to_ipv4h(&conn->addr));
        }
    }
}

TEST_F(ExtOrPort, TransportNamesAndDone)
{
    struct Case {
        std::vector<std::string> names;
        const char *result; /* null: refused */
    };
    // The last of several names wins. Digits and underscores pass, but not a leading digit, a
    // dash, an empty name or an embedded zero byte.
    const Case cases[] = {
        {{}, EXT_OR_TRANSPORT_UNKNOWN},
        {{"obfs_9"}, "obfs_9"},
        {{"first", "second"}, "second"},
        {{"9lives"}, nullptr},
        {{"has-dash"}, nullptr},
        {{""}, nullptr},
        {{std::string("a\0b", 3)}, nullptr},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        authenticate();
        // All frames go in with one write, so a single processing call has to work through them in
        // order.
        std::string bytes;
        for (const auto &n : c.names)
            bytes += cmd(EXT_OR_CMD_TRANSPORT, n);
        /* A command we do not know is skipped. */
        bytes += cmd(0x7777, "ignored");
        bytes += cmd(EXT_OR_CMD_DONE);
        log_capture logs;
        const int r = feed(bytes);
        if (!c.result) {
            EXPECT_EQ(-1, r);
            EXPECT_TRUE(conn->marked_for_close);
            EXPECT_EQ("", take_output());
            continue;
        }
        EXPECT_EQ(0, r);
        // 30583 is 0x7777 in decimal.
        EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_NET,
                                "Got Extended ORPort command we don't regognize (30583)."));
        EXPECT_STREQ(c.result, conn->ext_or_transport);
        EXPECT_EQ(cmd(EXT_OR_CMD_OKAY), take_output());
        // The connection stays an Extended ORPort one until the OKAY has been flushed.
        EXPECT_EQ(EXT_OR_CONN_STATE_FLUSHING, conn->state);
        EXPECT_FALSE(conn->marked_for_close);
    }
}

TEST_F(ExtOrPort, LinkBytesBeforeOkayClose)
{
    authenticate();
    // The extra byte arrives behind DONE in the same write, before the proxy can have seen an
    // OKAY, so the connection closes and no OKAY is queued.
    EXPECT_EQ(-1, feed(cmd(EXT_OR_CMD_DONE) + "\x16"));
    EXPECT_TRUE(conn->marked_for_close);
    EXPECT_EQ("", take_output());
}

TEST_F(ExtOrPort, FlushedOkayTurnsIntoAnOrConnection)
{
    /* The hand-over starts TLS as a relay does. */
    ASSERT_NO_FATAL_FAILURE(link_test_setup(0));
    /* Nothing happens on a flush before the OKAY. */
    EXPECT_EQ(0, connection_ext_or_finished_flushing(conn));
    EXPECT_EQ(CONN_TYPE_EXT_OR, conn->type);
    authenticate();
    ASSERT_EQ(0, feed(cmd(EXT_OR_CMD_USERADDR, "198.51.100.4:7") + cmd(EXT_OR_CMD_DONE)));
    (void)take_output();
    log_capture logs;
    // Emptying outbuf above stands in for the socket write, after which this call does the
    // hand-over.
    EXPECT_EQ(0, connection_ext_or_finished_flushing(conn));
    EXPECT_EQ(CONN_TYPE_OR, conn->type);
    // No transport was named, so the placeholder is logged. The literal is split because two
    // question marks followed by > would form a trigraph.
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_NET,
                            "Extended ORPort client 198.51.100.4:7 (transport <?" "?>) starts"));
    EXPECT_EQ(OR_CONN_STATE_TLS_HANDSHAKING, conn->state);
    EXPECT_NE(nullptr, conn->tls);
    link_test_teardown();
}

} // namespace
