/*
 * Fixtures that drive a control connection through its input and output buffers instead of a
 * listening port. SetUp installs fresh options in a temporary directory and registers an
 * unauthenticated connection; feed then passes it commands and returns the replies. The client
 * fixture adds an address map and logs in by cookie, and tears its streams down before the base
 * fixture. A separate helper computes password hashes independently, for comparison with the
 * control code.
 */
#define CONTROL_PRIVATE
#define CONTROL_AUTH_PRIVATE
#include "support/control_conn.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>

#include "common/binascii.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/control/control.h"
#include "or/control/control_auth.h"
#include "or/control/control_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/stream/addressmap.h"
#include "support/client_stream.h"
#include "support/test_options.h"

std::vector<int> ControlConnTest::raised_;

// The signal hook is a plain function without a fixture pointer, so the record is static and SetUp
// has to clear it for each test.
void ControlConnTest::record_signal(int sig)
{
    raised_.push_back(sig);
}

void ControlConnTest::SetUp()
{
    // Crypto and the event base are set up once per process; the static flag outlives the fixture
    // object that each test gets.
    static bool ready = false;
    if (!ready) {
        ASSERT_EQ(0, crypto_early_init());
        mox_libevent_cfg cfg = {1, 1, 100};
        mox_libevent_initialize(&cfg);
        ready = true;
    }
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/mox_control_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_NO_FATAL_FAILURE(install_test_options(dir_.c_str()));
    raised_.clear();
    control_set_signal_fn_for_testing(record_signal);
    connection_lists_init();
    new_conn();
}

void ControlConnTest::TearDown()
{
    connection_free_all();
    if (peer_ >= 0)
        (void)mox_close_socket(peer_);
    peer_ = -1;
    control_set_signal_fn_for_testing(nullptr);
    or_options_t *o = get_options_mutable();
    // The password lines are freed and their heads nulled while the options still exist, before
    // config_free_all takes the options down.
    config_free_lines(o->HashedControlPassword);
    o->HashedControlPassword = nullptr;
    config_free_lines(o->HashedControlSessionPassword);
    o->HashedControlSessionPassword = nullptr;
    mox_free(o->CookieAuthFile);
    mox_free(o->ControlPortWriteToFile);
    control_free_all();
    config_free_all();
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}

// Calling this again closes the old far end and points conn_ at a new connection awaiting
// authentication; the earlier connection stays registered until connection_free_all.
void ControlConnTest::new_conn()
{
    int fds[2];
    ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ASSERT_EQ(0, set_socket_nonblocking(fds[0]));
    ASSERT_EQ(0, set_socket_nonblocking(fds[1]));
    if (peer_ >= 0)
        (void)mox_close_socket(peer_);
    peer_ = fds[1];
    connection_t *c = connection_new(CONN_TYPE_CONTROL, AF_UNIX);
    c->s = fds[0];
    c->state = CONTROL_CONN_STATE_NEEDAUTH;
    c->address = mox_strdup("local");
    ASSERT_EQ(0, connection_add(c));
    conn_ = TO_CONTROL_CONN(c);
}

// Input is appended to whatever the connection left unread. The output buffer is emptied after
// each call, so the result holds only the replies not yet returned by an earlier feed.
std::string ControlConnTest::feed(const std::string &input, int *result)
{
    connection_t *c = TO_CONN(conn_);
    EXPECT_LE(0, write_to_buf(input.data(), input.size(), c->inbuf));
    const int r = connection_control_process_inbuf(conn_);
    if (result)
        *result = r;
    std::string out(buf_datalen(c->outbuf), '\0');
    peek_from_buf(out.data(), out.size(), c->outbuf);
    buf_clear(c->outbuf);
    // The flush length counts bytes waiting in outbuf, so it must drop to zero along with them.
    c->outbuf_flushlen = 0;
    return out;
}

bool ControlConnTest::marked() const
{
    return TO_CONN(conn_)->marked_for_close;
}

bool ControlConnTest::held_open() const
{
    return TO_CONN(conn_)->hold_open_until_flushed;
}

int ControlConnTest::state() const
{
    return TO_CONN(conn_)->state;
}

void ControlConnTest::enable_cookie()
{
    get_options_mutable()->CookieAuthentication = 1;
    ASSERT_EQ(0, init_control_cookie_authentication(1));
}

std::string ControlConnTest::cookie_hex() const
{
    const uint8_t *c = control_get_cookie_for_testing();
    if (!c)
        return "";
    // 32 cookie bytes make 64 hex digits, plus the terminating NUL.
    char hex[65];
    base16_encode(hex, sizeof(hex), reinterpret_cast<const char *>(c), 32);
    return hex;
}

void ControlConnTest::authenticate()
{
    if (!control_get_cookie_for_testing())
        enable_cookie();
    ASSERT_EQ("250 OK\r\n", feed("AUTHENTICATE " + cookie_hex() + "\r\n"));
}

// Appends a line instead of replacing the list, so passwords set earlier in the test remain.
void ControlConnTest::set_password(const std::string &value)
{
    config_line_append(&get_options_mutable()->HashedControlPassword, "HashedControlPassword",
                       value.c_str());
}

/* The iterated and salted string-to-key output, built the long way: the whole repeated input
 * in one buffer, hashed once. */
static std::string s2k_reference(const std::string &secret, const unsigned char spec[9])
{
    // The last spec byte codes the number of bytes to hash: the low four bits are a mantissa, the
    // high four an exponent. For 0x60 that is (16 + 0) << (6 + 6), or 65536.
    size_t count = ((size_t)16 + (spec[8] & 15)) << ((spec[8] >> 4) + 6);
    std::string unit(reinterpret_cast<const char *>(spec), 8);
    unit += secret;
    std::string all;
    // The unit always holds 8 salt bytes, so the loop ends even for an empty secret. A 4-character
    // secret gives 12-byte units: 5462 copies reach 65544 bytes, and the resize cuts them to
    // 65536.
    while (all.size() < count)
        all += unit;
    all.resize(count);
    unsigned char md[20];
    unsigned int mdlen = 0;
    EVP_Digest(all.data(), all.size(), md, &mdlen, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char *>(md), 20);
}

std::string control_test_hashed_password(const std::string &password)
{
    unsigned char spec[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0x60};
    std::string raw(reinterpret_cast<char *>(spec), 9);
    raw += s2k_reference(password, spec);
    // 9 spec bytes and 20 digest bytes make 29, hence 58 hex digits and a NUL.
    char hex[59];
    base16_encode(hex, sizeof(hex), raw.data(), raw.size());
    return std::string("16:") + hex;
}

void ControlClientTest::SetUp()
{
    ControlConnTest::SetUp();
    addressmap_init();
    authenticate();
}

// client_stream_teardown frees every connection, the control connection included, so conn_ must
// not be used after it. The base TearDown comes last because it frees the options.
void ControlClientTest::TearDown()
{
    client_stream_teardown(&peers_);
    addressmap_free_all();
    ControlConnTest::TearDown();
}
