#define CONTROL_PRIVATE
#include "or/control/control.h"
#include "or/config/hashed_password.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/files.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "common/crypto/crypto.h"
#include "common/smartlist.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "support/test_options.h"
#include "or/config/or_options_st.h"
#include "or/control/control_connection_st.h"
#include "or/mainloop/connection_st.h"

namespace
{

class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

std::vector<int> raised;
void record_signal(int sig)
{
    raised.push_back(sig);
}

/* The iterated and salted string-to-key output, built the long way: the whole repeated input
 * in one buffer, hashed once. A count below the salted secret's length cuts it short. */
std::string s2k_reference(const std::string &secret, const unsigned char spec[9])
{
    size_t count = ((size_t)16 + (spec[8] & 15)) << ((spec[8] >> 4) + 6);
    std::string unit(reinterpret_cast<const char *>(spec), 8);
    unit += secret;
    std::string all;
    while (all.size() < count)
        all += unit;
    all.resize(count);
    unsigned char md[20];
    unsigned int mdlen = 0;
    EVP_Digest(all.data(), all.size(), md, &mdlen, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char *>(md), 20);
}

/* "16:" and the hex of specifier and key for password. */
std::string hashed_password(const std::string &password)
{
    unsigned char spec[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0x60};
    std::string raw(reinterpret_cast<char *>(spec), 9);
    raw += s2k_reference(password, spec);
    char hex[59];
    base16_encode(hex, sizeof(hex), raw.data(), raw.size());
    return std::string("16:") + hex;
}

class ControlTest : public ::testing::Test
{
  protected:
    std::string dir_;
    control_session_t *s_ = nullptr;

    void SetUp() override
    {
        char tmpl[] = "/tmp/mox_control_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_NO_FATAL_FAILURE(install_test_options(dir_.c_str()));
        raised.clear();
        control_set_signal_fn_for_testing(record_signal);
        s_ = control_session_new(7);
    }
    void TearDown() override
    {
        control_session_free(s_);
        control_set_signal_fn_for_testing(nullptr);
        or_options_t *o = get_options_mutable();
        config_free_lines(o->HashedControlPassword);
        o->HashedControlPassword = nullptr;
        config_free_lines(o->HashedControlSessionPassword);
        o->HashedControlSessionPassword = nullptr;
        mox_free(o->CookieAuthFile);
        mox_free(o->ControlPortWriteToFile);
        (void)init_control_cookie_authentication(0);
        control_free_all();
        config_free_all();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    /* Feeds input in one piece; returns the replies. */
    std::string feed(const std::string &input, int *result = nullptr, size_t *consumed = nullptr)
    {
        size_t used = 0;
        int r = control_session_process_input(s_, input.data(), input.size(), &used);
        if (result)
            *result = r;
        if (consumed)
            *consumed = used;
        size_t len = 0;
        char *out = control_session_take_output(s_, &len);
        std::string o = out ? std::string(out, len) : std::string();
        mox_free(out);
        return o;
    }
    void enable_cookie()
    {
        get_options_mutable()->CookieAuthentication = 1;
        ASSERT_EQ(0, init_control_cookie_authentication(1));
    }
    std::string cookie_hex()
    {
        const uint8_t *c = control_get_cookie_for_testing();
        char hex[65];
        base16_encode(hex, sizeof(hex), reinterpret_cast<const char *>(c), 32);
        return hex;
    }
    void set_password(const std::string &value)
    {
        config_line_append(&get_options_mutable()->HashedControlPassword, "HashedControlPassword",
                           value.c_str());
    }
};

TEST_F(ControlTest, NullAuthenticationThenSignals)
{
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE\r\n"));
    EXPECT_EQ(CONTROL_CONN_STATE_OPEN, s_->state);
    struct {
        const char *name;
        int sig;
    } table[] = {
        {"RELOAD", 1},   {"HUP", 1},      {"SHUTDOWN", 2},        {"DUMP", 10},       {"USR1", 10},
        {"DEBUG", 12},   {"USR2", 12},    {"HALT", 15},           {"TERM", 15},       {"INT", 15},
        {"NEWNYM", 129}, {"newnym", 129}, {"CLEARDNSCACHE", 130}, {"HEARTBEAT", 131},
    };
    for (const auto &row : table) {
        raised.clear();
        EXPECT_EQ("250 OK\r\n", feed(std::string("SIGNAL ") + row.name + "\r\n")) << row.name;
        ASSERT_EQ(1u, raised.size()) << row.name;
        EXPECT_EQ(row.sig, raised[0]) << row.name;
    }
    raised.clear();
    EXPECT_EQ("552 Unrecognized signal code \"BOGUS\"\r\n", feed("SIGNAL BOGUS\r\n"));
    EXPECT_TRUE(raised.empty());
    EXPECT_FALSE(s_->marked_for_close);
}

TEST_F(ControlTest, TerminatingSignalsAskForAnImmediateFlush)
{
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE \"\"\r\n"));
    EXPECT_EQ("250 OK\r\n", feed("SIGNAL NEWNYM\r\n"));
    EXPECT_FALSE(s_->flush_now);
    EXPECT_EQ("250 OK\r\n", feed("SIGNAL HALT\r\n"));
    EXPECT_TRUE(s_->flush_now);
}

TEST_F(ControlTest, AuthenticationGate)
{
    EXPECT_EQ("514 Authentication required.\r\n", feed("SIGNAL NEWNYM\r\n"));
    EXPECT_TRUE(s_->marked_for_close);
    EXPECT_TRUE(raised.empty());
    /* Once marked, later commands are ignored. */
    EXPECT_EQ("", feed("AUTHENTICATE\r\n"));
}

TEST_F(ControlTest, GetinfoBeforeAuthenticationCloses)
{
    EXPECT_EQ("514 Authentication required.\r\n", feed("GETINFO version\r\n"));
    EXPECT_TRUE(s_->marked_for_close);
}

TEST_F(ControlTest, QuitInAnyCaseAndAnyState)
{
    EXPECT_EQ("250 closing connection\r\n", feed("quit\r\n"));
    EXPECT_TRUE(s_->marked_for_close);
    EXPECT_TRUE(s_->hold_open_until_flushed);
}

TEST_F(ControlTest, TwoCommandsInOneReadAndPartialLines)
{
    size_t used = 0;
    int r = 0;
    EXPECT_EQ("250 OK\r\n250 OK\r\n", feed("AUTHENTICATE\r\nSIGNAL DUMP\r\nSIG", &r, &used));
    EXPECT_EQ(0, r);
    /* The partial third line is left for the next read. */
    EXPECT_EQ(strlen("AUTHENTICATE\r\nSIGNAL DUMP\r\n"), used);
    EXPECT_EQ((std::vector<int>{10}), raised);
    EXPECT_EQ("250 OK\r\n", feed("SIGNAL HEARTBEAT\n"));
    EXPECT_EQ((std::vector<int>{10, 131}), raised);
}

TEST_F(ControlTest, ChunkedInputGivesTheSameReplies)
{
    const std::string input = "AUTHENTICATE\r\nSIGNAL RELOAD\r\nSIGNAL NOPE\r\n";
    const std::string expected = feed(input);
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        control_session_free(s_);
        s_ = control_session_new(7);
        raised.clear();
        size_t used = 0;
        std::string first = feed(input.substr(0, cut), nullptr, &used);
        std::string rest = input.substr(used);
        std::string second = feed(rest);
        EXPECT_EQ(expected, first + second) << cut;
        EXPECT_EQ((std::vector<int>{1}), raised) << cut;
    }
}

TEST_F(ControlTest, UnknownAndUnbuiltCommands)
{
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE\r\n"));
    EXPECT_EQ("510 Unrecognized command \"FROB\"\r\n", feed("FROB x\r\n"));
    EXPECT_FALSE(s_->marked_for_close);
    /* A data command is assembled up to its terminating dot line. */
    EXPECT_EQ("510 Unrecognized command \"+HSPOST\"\r\n", feed("+HSPOST\r\nA\r\n..\r\nB\r\n.\n"));
    EXPECT_EQ("", feed("+HSPOST\r\nA\r\n"));
    EXPECT_EQ("510 Unrecognized command \"+HSPOST\"\r\n", feed(".\r\n"));
}

TEST_F(ControlTest, CommandLengthLimit)
{
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE\r\n"));
    /* 1048575 bytes in all, line end included: accepted. */
    std::string ok = "FROB " + std::string(1048575 - 5 - 2, 'x') + "\r\n";
    ASSERT_EQ(1048575u, ok.size());
    EXPECT_EQ("510 Unrecognized command \"FROB\"\r\n", feed(ok));
    std::string too_long = "FROB " + std::string(1048576 - 5 - 2, 'x') + "\r\n";
    EXPECT_EQ("500 Line too long.\r\n", feed(too_long));
    EXPECT_TRUE(s_->marked_for_close);
    EXPECT_TRUE(s_->hold_open_until_flushed);
    EXPECT_TRUE(s_->reading_stopped);
}

TEST_F(ControlTest, ObsoleteBinaryProtocolIsRefused)
{
    const char v0[] = {0, 0, 0, 5, 'x'};
    std::string out = feed(std::string(v0, sizeof(v0)));
    ASSERT_EQ(99u, out.size());
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(95, out[1]);
    EXPECT_EQ(0, out[2]);
    EXPECT_EQ(0, out[3]);
    EXPECT_EQ(0, out[4]);
    EXPECT_EQ(1, out[5]);
    EXPECT_EQ(0, memcmp(out.data() + 6, "The v0 control protocol", 23));
    EXPECT_EQ('\0', out[98]);
    EXPECT_TRUE(s_->marked_for_close);
}

TEST_F(ControlTest, CookieAuthentication)
{
    enable_cookie();
    std::string hex = cookie_hex();
    /* The cookie file holds exactly the 32 bytes, readable by the owner only. */
    std::string fname = dir_ + "/control_auth_cookie";
    struct stat st;
    ASSERT_EQ(0, stat(fname.c_str(), &st));
    EXPECT_EQ(32, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    FILE *f = fopen(fname.c_str(), "rb");
    unsigned char buf[40];
    ASSERT_EQ(32u, fread(buf, 1, sizeof(buf), f));
    fclose(f);
    EXPECT_EQ(0, memcmp(buf, control_get_cookie_for_testing(), 32));

    struct {
        std::string line;
        std::string reply;
        bool closes;
    } cases[] = {
        {"AUTHENTICATE " + hex + "\r\n", "250 OK\r\n", false},
        {"AUTHENTICATE " + hex.substr(0, 63) + "\r\n",
         "551 Invalid hexadecimal encoding.  Maybe you tried a plain text password?  If so, "
         "the standard requires that you put it in double quotes.\r\n",
         true},
        {"AUTHENTICATE " + hex.substr(0, 62) + "\r\n",
         "515 Authentication failed: Wrong length on authentication cookie.\r\n", true},
        {"AUTHENTICATE " + std::string(64, hex[0] == '0' ? '1' : '0') + "\r\n",
         "515 Authentication failed: Authentication cookie did not match expected value.\r\n",
         true},
        {"AUTHENTICATE\r\n",
         "515 Authentication failed: Wrong length on authentication cookie.\r\n", true},
    };
    for (const auto &c : cases) {
        control_session_free(s_);
        s_ = control_session_new(7);
        EXPECT_EQ(c.reply, feed(c.line)) << c.line;
        EXPECT_EQ(c.closes, (bool)s_->marked_for_close) << c.line;
        EXPECT_EQ(c.closes ? CONTROL_CONN_STATE_NEEDAUTH : CONTROL_CONN_STATE_OPEN, s_->state);
    }
}

TEST_F(ControlTest, CookieIsMadeOncePerProcessAndGroupReadableOnRequest)
{
    enable_cookie();
    std::string first = cookie_hex();
    ASSERT_EQ(0, init_control_cookie_authentication(1));
    EXPECT_EQ(first, cookie_hex());
    ASSERT_EQ(0, init_control_cookie_authentication(0));
    EXPECT_EQ(nullptr, control_get_cookie_for_testing());
    or_options_t *o = get_options_mutable();
    o->CookieAuthFile = mox_strdup((dir_ + "/other_cookie").c_str());
    o->CookieAuthFileGroupReadable = 1;
    ASSERT_EQ(0, init_control_cookie_authentication(1));
    EXPECT_NE(first, cookie_hex());
    struct stat st;
    ASSERT_EQ(0, stat((dir_ + "/other_cookie").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    o->CookieAuthFileGroupReadable = 0;
}

TEST_F(ControlTest, CookieFileThatCannotBeWritten)
{
    or_options_t *o = get_options_mutable();
    o->CookieAuthFile = mox_strdup((dir_ + "/missing/dir/cookie").c_str());
    EXPECT_EQ(-1, init_control_cookie_authentication(1));
    EXPECT_EQ(nullptr, control_get_cookie_for_testing());
}

TEST_F(ControlTest, PasswordAuthentication)
{
    set_password(hashed_password("sesame"));
    struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {"AUTHENTICATE \"sesame\"\r\n", "250 OK\r\n"},
        /* Hex form of "sesame". */
        {"AUTHENTICATE 736573616d65\r\n", "250 OK\r\n"},
        {"AUTHENTICATE \"wrong\"\r\n", "515 Authentication failed: Password did not match "
                                       "HashedControlPassword value from configuration\r\n"},
        {"AUTHENTICATE 00\r\n",
         "515 Authentication failed: Password did not match HashedControlPassword value from "
         "configuration. Maybe you tried a plain text password? If so, the standard requires "
         "that you put it in double quotes.\r\n"},
        {"AUTHENTICATE sesame\r\n", "551 Invalid quoted string.  You need to put the password "
                                    "in double quotes.\r\n"},
        {"AUTHENTICATE \"sesame\r\n", "551 Invalid quoted string.  You need to put the password "
                                      "in double quotes.\r\n"},
    };
    for (const auto &c : cases) {
        control_session_free(s_);
        s_ = control_session_new(7);
        EXPECT_EQ(c.reply, feed(c.line)) << c.line;
    }
}

TEST_F(ControlTest, SessionPasswordAlsoCounts)
{
    config_line_append(&get_options_mutable()->HashedControlSessionPassword,
                       "__HashedControlSessionPassword", hashed_password("other").c_str());
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE \"other\"\r\n"));
}

TEST_F(ControlTest, CookieOrPassword)
{
    enable_cookie();
    set_password(hashed_password("sesame"));
    std::string hex = cookie_hex();
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE " + hex + "\r\n"));
    control_session_free(s_);
    s_ = control_session_new(7);
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE \"sesame\"\r\n"));
    control_session_free(s_);
    s_ = control_session_new(7);
    EXPECT_EQ("515 Authentication failed: Password did not match HashedControlPassword *or* "
              "authentication cookie.\r\n",
              feed("AUTHENTICATE \"nope\"\r\n"));
}

TEST_F(ControlTest, MalformedConfiguredHash)
{
    set_password("16:not-hex");
    EXPECT_EQ("515 Authentication failed: Couldn't decode HashedControlPassword value in "
              "configuration.\r\n",
              feed("AUTHENTICATE \"x\"\r\n"));
}

TEST_F(ControlTest, Protocolinfo)
{
    const std::string version = std::string("\"") + get_version() + "\"";
    EXPECT_EQ("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250-VERSION Mox=" + version +
                  "\r\n250 OK\r\n",
              feed("PROTOCOLINFO 1\r\n"));
    /* A second PROTOCOLINFO before authenticating is refused. */
    EXPECT_EQ("514 Authentication required.\r\n", feed("PROTOCOLINFO\r\n"));

    control_session_free(s_);
    s_ = control_session_new(7);
    EXPECT_EQ("513 No such version \"x\"\r\n", feed("PROTOCOLINFO x\r\n"));
    EXPECT_TRUE(s_->marked_for_close);

    control_session_free(s_);
    s_ = control_session_new(7);
    enable_cookie();
    set_password(hashed_password("pw"));
    EXPECT_EQ("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=COOKIE,HASHEDPASSWORD COOKIEFILE=\"" + dir_ +
                  "/control_auth_cookie\"\r\n250-VERSION Mox=" + version + "\r\n250 OK\r\n",
              feed("PROTOCOLINFO\r\n"));
}

TEST(ControlPasswords, DecodeTable)
{
    const std::string hex58(58, 'A');
    /* 29 bytes of base64: 40 characters with one padding character. */
    const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=";
    struct {
        std::vector<std::string> values;
        bool ok;
    } cases[] = {
        {{"16:" + hex58}, true},
        {{"16:" + std::string(58, 'a')}, true},
        {{"16:" + hex58, b64}, true},
        {{b64}, true},
        {{"16:" + hex58.substr(0, 56)}, false},
        {{"16:" + hex58 + "AA"}, false},
        {{"16:" + hex58.substr(0, 57) + "G"}, false},
        {{"16:" + hex58, "16:zz"}, false},
        {{"AAEC"}, false},
        {{"not base64 !!"}, false},
    };
    for (const auto &c : cases) {
        config_line_t *lines = nullptr;
        for (const auto &v : c.values)
            config_line_append(&lines, "HashedControlPassword", v.c_str());
        smartlist_t *sl = decode_hashed_passwords(lines);
        EXPECT_EQ(c.ok, sl != nullptr) << c.values[0];
        if (sl) {
            EXPECT_EQ((int)c.values.size(), smartlist_len(sl));
            SMARTLIST_FOREACH(sl, char *, p, mox_free_(p));
            smartlist_free(sl);
        }
        config_free_lines(lines);
    }
    /* The decoded bytes are the hex digits' value. */
    config_line_t *lines = nullptr;
    config_line_append(&lines, "HashedControlPassword",
                       "16:000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C");
    smartlist_t *sl = decode_hashed_passwords(lines);
    ASSERT_NE(nullptr, sl);
    const char *d = smartlist_get_as<char>(sl, 0);
    for (int i = 0; i < 29; ++i)
        EXPECT_EQ(i, d[i]);
    SMARTLIST_FOREACH(sl, char *, p, mox_free_(p));
    smartlist_free(sl);
    config_free_lines(lines);
}

TEST(ControlPasswords, SecretToKeyMatchesTheLongForm)
{
    const unsigned char specs[][9] = {
        {1, 2, 3, 4, 5, 6, 7, 8, 0x60},
        {9, 9, 9, 9, 9, 9, 9, 9, 0x00}, /* 1024 bytes */
        {0, 0, 0, 0, 0, 0, 0, 0, 0x11},
    };
    const std::string secrets[] = {"", "a", "correct horse battery staple", std::string(2000, 'z')};
    for (const auto &spec : specs) {
        for (const auto &secret : secrets) {
            char key[20];
            control_secret_to_key_rfc2440(key, secret.data(), secret.size(),
                                          reinterpret_cast<const char *>(spec));
            EXPECT_EQ(s2k_reference(secret, spec), std::string(key, 20))
                << (int)spec[8] << " " << secret.size();
        }
    }
}

TEST(ControlQuotedStrings, Decode)
{
    struct {
        std::string in;
        bool ok;
        std::string out;
        size_t consumed;
    } cases[] = {
        {"\"a\\\"b\"c", true, "a\"b", 6},
        {"\"\"", true, "", 2},
        {"\"x\\\\\"", true, "x\\", 5},
        {"\"a\\\"b", false, "", 0},
        {"\"abc\\", false, "", 0},
        {"abc", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        size_t out_len = 0;
        const char *end = decode_escaped_string(c.in.data(), c.in.size(), &out, &out_len);
        EXPECT_EQ(c.ok, end != nullptr) << c.in;
        if (end) {
            EXPECT_EQ(c.out, std::string(out, out_len)) << c.in;
            EXPECT_EQ(c.consumed, (size_t)(end - c.in.data())) << c.in;
        }
        mox_free(out);
    }
    /* The limit is respected even when a quote follows it. */
    char *out = nullptr;
    size_t out_len = 0;
    EXPECT_EQ(nullptr, decode_escaped_string("\"ab\"", 3, &out, &out_len));
}

TEST_F(ControlTest, PortsFile)
{
    control_port_entry_t tcp = {0, "127.0.0.1", 9051};
    control_port_entry_t v6 = {0, "[::1]", 9052};
    control_port_entry_t unix_ = {1, "/run/mox/control", 0};
    smartlist_t *entries = smartlist_new();
    smartlist_add(entries, &tcp);
    smartlist_add(entries, &v6);
    smartlist_add(entries, &unix_);
    char *text = control_ports_format(entries);
    EXPECT_STREQ("PORT=127.0.0.1:9051\nPORT=[::1]:9052\nUNIX_PORT=/run/mox/control\n", text);
    std::string fname = dir_ + "/ports";
    ASSERT_EQ(0, control_ports_write_text_to_file(fname.c_str(), text, 0));
    struct stat st;
    ASSERT_EQ(0, stat(fname.c_str(), &st));
    EXPECT_EQ((off_t)strlen(text), st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, control_ports_write_text_to_file(fname.c_str(), "PORT=1.2.3.4:1\n", 1));
    ASSERT_EQ(0, stat(fname.c_str(), &st));
    EXPECT_EQ(15, st.st_size);
    EXPECT_EQ(0640u, st.st_mode & 0777);
    EXPECT_EQ(-1, control_ports_write_text_to_file((dir_ + "/no/such/dir").c_str(), text, 0));
    mox_free(text);
    smartlist_free(entries);

    char *empty = control_ports_format(entries = smartlist_new());
    EXPECT_STREQ("", empty);
    mox_free(empty);
    smartlist_free(entries);

    /* The option names the file; without listeners it lists none. */
    get_options_mutable()->ControlPortWriteToFile = mox_strdup(fname.c_str());
    control_ports_write_to_file();
    ASSERT_EQ(0, stat(fname.c_str(), &st));
    EXPECT_EQ(0, st.st_size);
}

/* A control connection of the connection array speaks through the session: replies go to its
 * output, a partial line waits in its input, HALT's reply is written before the signal is
 * handled, and QUIT closes it once the replies are out. The ports file lists the open control
 * listeners. */
TEST_F(ControlTest, ConnectionsReachTheSession)
{
    static bool base_ready = false;
    if (!base_ready) {
        mox_libevent_cfg cfg = {1, 1, 100};
        mox_libevent_initialize(&cfg);
        base_ready = true;
    }
    connection_lists_init();
    int lfds[2], cfds[2];
    ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, lfds));
    ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, cfds));
    ASSERT_EQ(0, set_socket_nonblocking(cfds[0]));
    ASSERT_EQ(0, set_socket_nonblocking(cfds[1]));

    connection_t *listener = connection_new(CONN_TYPE_CONTROL_LISTENER, AF_INET);
    listener->s = lfds[0];
    listener->address = mox_strdup("127.0.0.1");
    listener->port = 9051;
    connection_add(listener);
    const std::string fname = dir_ + "/ports";
    get_options_mutable()->ControlPortWriteToFile = mox_strdup(fname.c_str());
    control_ports_write_to_file();
    char *ports = read_file_to_str(fname.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, ports);
    EXPECT_STREQ("PORT=127.0.0.1:9051\n", ports);
    mox_free(ports);

    connection_t *conn = connection_new(CONN_TYPE_CONTROL, AF_UNIX);
    conn->s = cfds[0];
    conn->state = CONTROL_CONN_STATE_NEEDAUTH;
    conn->address = mox_strdup("local");
    connection_add(conn);
    control_connection_t *control_conn = TO_CONTROL_CONN(conn);

    auto input = [&](const std::string &text) {
        ASSERT_LE(0, write_to_buf(text.data(), text.size(), conn->inbuf));
        ASSERT_EQ(0, connection_control_process_inbuf(control_conn));
    };
    auto output = [&]() {
        std::string out(buf_datalen(conn->outbuf), '\0');
        peek_from_buf(out.data(), out.size(), conn->outbuf);
        return out;
    };
    input("PROTOCOLINFO\r\nAUTHENTICATE\r\nSIGNAL NEWNYM\r\nSIG");
    EXPECT_EQ(0u, output().find("250-PROTOCOLINFO 1\r\n"));
    EXPECT_NE(std::string::npos, output().find("250 OK\r\n250 OK\r\n250 OK\r\n"));
    EXPECT_EQ(CONTROL_CONN_STATE_OPEN, conn->state);
    EXPECT_EQ(3u, buf_datalen(conn->inbuf)) << "the partial line waits";
    EXPECT_EQ(std::vector<int>({129}), raised);

    input("NAL HALT\r\n");
    EXPECT_EQ(std::vector<int>({129, 15}), raised);
    EXPECT_EQ(0u, buf_datalen(conn->outbuf)) << "written out before the signal is handled";
    char got[4096];
    const ssize_t n = read(cfds[1], got, sizeof(got));
    ASSERT_GT(n, 0);
    const std::string sent(got, (size_t)n);
    EXPECT_EQ(sent.size() - 8, sent.rfind("250 OK\r\n")) << sent;

    input("QUIT\r\n");
    EXPECT_EQ("250 closing connection\r\n", output());
    EXPECT_TRUE(conn->marked_for_close);
    EXPECT_TRUE(conn->hold_open_until_flushed);

    connection_free_all();
    (void)mox_close_socket(lfds[1]);
    (void)mox_close_socket(cfds[1]);
}

TEST_F(ControlTest, OwningControllerVanishing)
{
    owning_controller_procmon_cb(nullptr);
    EXPECT_EQ((std::vector<int>{15}), raised);
    monitor_owning_controller_process("1234");
    monitor_owning_controller_process("1234");
    monitor_owning_controller_process(nullptr);
}

TEST_F(ControlTest, LoggingSuppressionNests)
{
    EXPECT_EQ(0, control_logging_disabled_depth());
    disable_control_logging();
    disable_control_logging();
    EXPECT_EQ(2, control_logging_disabled_depth());
    enable_control_logging();
    EXPECT_EQ(1, control_logging_disabled_depth());
    enable_control_logging();
    EXPECT_EQ(0, control_logging_disabled_depth());
}

TEST(ControlEvents, SignalEventNamesOnlyHandledSignals)
{
    for (uintptr_t sig : {1, 10, 12, 129, 130, 131})
        EXPECT_EQ(0, control_event_signal(sig)) << sig;
    for (uintptr_t sig : {2, 15, 99})
        EXPECT_EQ(-1, control_event_signal(sig)) << sig;
}

} // namespace
