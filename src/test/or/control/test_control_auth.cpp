/*
 * Sends authentication commands to a control connection and compares the reply text, often also
 * checking whether the connection was marked for close and which state it is in. The cookie and
 * the options outlive a connection, so the tables call new_conn() before each case: it starts
 * unauthenticated under the same configuration. The safe-cookie tests compute the controller's
 * half of the exchange with controller_side() and must answer on the connection that was
 * challenged, because the expected hash is stored there. The last test needs no connection and
 * calls the decoder of configured password hashes directly.
 */
#define CONTROL_AUTH_PRIVATE
#include "or/control/control_auth.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/crypto/crypto_digest.h"
#include "common/smartlist.h"
#include "common/wire_labels.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/hashed_password.h"
#include "or/config/or_options_st.h"
#include "or/control/control.h"
#include "or/control/control_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "support/control_conn.h"
#include "support/log_capture.h"

namespace
{

using ControlAuthTest = ControlConnTest;

// Expected for an unquoted argument that is taken as hex but does not decode. The cookie table
// gets it from 63 digits, an odd count that cannot form whole bytes.
const char HEX_ERR[] = "551 Invalid hexadecimal encoding.  Maybe you tried a plain text "
                       "password?  If so, the standard requires that you put it in double "
                       "quotes.\r\n";
// Expected both for an unquoted word that is not hex, such as sesame, and for a quoted string
// whose closing quote is missing.
const char QUOTE_ERR[] =
    "551 Invalid quoted string.  You need to put the password in double quotes.\r\n";

// The case of the digits matters to callers: controller_side() compares the result with the
// server's hash as plain text.
std::string hex_of(const std::string &bytes)
{
    // The extra byte leaves room for a terminator, and the resize below cuts it off again. Three
    // input bytes use a 7-byte buffer and return 6 digits.
    std::string out(bytes.size() * 2 + 1, '\0');
    base16_encode(out.data(), out.size(), bytes.data(), bytes.size());
    out.resize(bytes.size() * 2);
    return out;
}

// The inverse of hex_of(). A decoding error is recorded by EXPECT_LE, which does not stop the
// test, so the caller still receives a string of half the input's length.
std::string unhex(const std::string &hex)
{
    // The spare byte keeps the buffer from being empty for an empty input. 64 digits give 33 bytes
    // here and 32 after the resize.
    std::string out(hex.size() / 2 + 1, '\0');
    EXPECT_LE(0, base16_decode(out.data(), out.size(), hex.data(), hex.size()));
    out.resize(hex.size() / 2);
    return out;
}

// A controller proves itself by reading this file, so its content must be the very 32 bytes the
// process holds in memory.
TEST_F(ControlAuthTest, CookieFile)
{
    enable_cookie();
    std::string fname = dir_ + "/control_auth_cookie";
    struct stat st;
    ASSERT_EQ(0, stat(fname.c_str(), &st));
    EXPECT_EQ(32, st.st_size);
    // The mask drops the file-type bits of st_mode, which leaves owner read and write and nothing
    // for group or others.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    FILE *f = fopen(fname.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    // Larger than the cookie on purpose: with an item size of 1, fread returns the byte count, so
    // surplus bytes in the file would show as more than 32.
    unsigned char buf[40];
    ASSERT_EQ(32u, fread(buf, 1, sizeof(buf), f));
    fclose(f);
    EXPECT_EQ(0, memcmp(buf, control_get_cookie_for_testing(), 32));
}

// Enabling again while a cookie exists keeps it, so controllers that have already read the file
// can still log in. Only after a disable does the next enable make a different one.
TEST_F(ControlAuthTest, CookieIsMadeOncePerProcessAndGroupReadableOnRequest)
{
    enable_cookie();
    std::string first = cookie_hex();
    ASSERT_EQ(0, init_control_cookie_authentication(1));
    EXPECT_EQ(first, cookie_hex());
    ASSERT_EQ(0, init_control_cookie_authentication(0));
    EXPECT_EQ(nullptr, control_get_cookie_for_testing());
    or_options_t *o = get_options_mutable();
    // Path and mode are changed while the cookie is off, so the enable that follows creates the
    // file at the new place with the new permissions.
    o->CookieAuthFile = mox_strdup((dir_ + "/other_cookie").c_str());
    o->CookieAuthFileGroupReadable = 1;
    ASSERT_EQ(0, init_control_cookie_authentication(1));
    EXPECT_NE(first, cookie_hex());
    struct stat st;
    ASSERT_EQ(0, stat((dir_ + "/other_cookie").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 0777);
    o->CookieAuthFileGroupReadable = 0;
}

/* A cookie file that cannot be written leaves cookie authentication unset: COOKIE is still
 * listed, but neither the challenge nor a guessed cookie gets in. */
TEST_F(ControlAuthTest, CookieFileThatCannotBeWritten)
{
    or_options_t *o = get_options_mutable();
    o->CookieAuthentication = 1;
    // The parent directories do not exist, so the file cannot be created and the init call below
    // returns -1.
    o->CookieAuthFile = mox_strdup((dir_ + "/missing/dir/cookie").c_str());
    EXPECT_EQ(-1, init_control_cookie_authentication(1));
    EXPECT_EQ(nullptr, control_get_cookie_for_testing());
    // The offered methods follow the option and not the existence of a cookie. The space that ends
    // the search text pins the end of the list, so a further method after SAFECOOKIE would fail
    // the check.
    EXPECT_NE(std::string::npos, feed("PROTOCOLINFO\r\n").find("METHODS=COOKIE,SAFECOOKIE "));
    EXPECT_EQ("515 Cookie authentication is disabled\r\n", feed("AUTHCHALLENGE SAFECOOKIE\r\n"));
    // A new connection, so that the next reply cannot depend on the challenge that was just
    // refused.
    new_conn();
    EXPECT_EQ("515 Authentication failed: Authentication cookie did not match expected "
              "value.\r\n",
              feed("AUTHENTICATE " + std::string(64, '0') + "\r\n"));
}

TEST_F(ControlAuthTest, CookieAuthentication)
{
    enable_cookie();
    const std::string hex = cookie_hex();
    // The digit count picks the refusal: 64 digits are a whole cookie, 63 fail as hex, and 62
    // decode to 31 bytes and fail the length check. substr(0, 0) leaves an empty quoted string,
    // which also has the wrong length. The wrong cookie repeats '0', or '1' if the real one begins
    // with '0', so it differs from the real one in the first digit at least.
    struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {"AUTHENTICATE " + hex + "\r\n", "250 OK\r\n"},
        {"AUTHENTICATE " + hex + " trailing\r\n", "250 OK\r\n"},
        {"AUTHENTICATE \"" + unhex(hex).substr(0, 0) + "\"\r\n",
         "515 Authentication failed: Wrong length on authentication cookie.\r\n"},
        {"AUTHENTICATE " + hex.substr(0, 63) + "\r\n", HEX_ERR},
        {"AUTHENTICATE " + hex.substr(0, 62) + "\r\n",
         "515 Authentication failed: Wrong length on authentication cookie.\r\n"},
        {"AUTHENTICATE " + std::string(64, hex[0] == '0' ? '1' : '0') + "\r\n",
         "515 Authentication failed: Authentication cookie did not match expected value.\r\n"},
        {"AUTHENTICATE\r\n", "515 Authentication failed: Wrong length on authentication cookie.\r\n"},
        {"AUTHENTICATE sesame\r\n", QUOTE_ERR},
    };
    for (const auto &c : cases) {
        new_conn();
        EXPECT_EQ(c.reply, feed(c.line)) << c.line;
        // Derived from the expected text and not from what feed() returned, so the checks below
        // hold the connection to the table even when the reply itself was wrong.
        const bool ok = c.reply == "250 OK\r\n";
        // A refusal marks the connection for close and leaves it in NEEDAUTH; success does
        // neither.
        EXPECT_EQ(!ok, marked()) << c.line;
        EXPECT_FALSE(held_open()) << c.line;
        EXPECT_EQ(ok ? CONTROL_CONN_STATE_OPEN : CONTROL_CONN_STATE_NEEDAUTH, state()) << c.line;
    }
}

/* With no method configured the port still wants the cookie: nothing gets in without it. */
TEST_F(ControlAuthTest, NoMethodConfiguredStillNeedsTheCookie)
{
    const std::string version = std::string("\"") + get_version() + "\"";
    EXPECT_EQ("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"" + dir_ +
                  "/control_auth_cookie\"\r\n250-VERSION Mox=" + version + "\r\n250 OK\r\n",
              feed("PROTOCOLINFO 1\r\n"));
    // Three attempts that a port without configured authentication might be thought to accept: no
    // argument, an empty password and a value of the cookie's length.
    const std::string lines[] = {"AUTHENTICATE\r\n", "AUTHENTICATE \"\"\r\n",
                                 "AUTHENTICATE " + std::string(64, 'A') + "\r\n"};
    for (const std::string &line : lines) {
        new_conn();
        // Only the common start is compared, 0 being the position at which it must be found,
        // because the reason after it may differ between the lines.
        EXPECT_EQ(0u, feed(line).find("515 Authentication failed: ")) << line;
        EXPECT_EQ(CONTROL_CONN_STATE_NEEDAUTH, state());
    }
}

TEST_F(ControlAuthTest, PasswordAuthentication)
{
    set_password(control_test_hashed_password("sesame"));
    // The password is accepted quoted or as the hex of its bytes. In the third row a backslash and
    // an 'a' are sent, and the escape yields a plain 'a', so the server reads sesame. 00 is valid
    // hex for a single byte and therefore a wrong password, not a syntax error; because it was
    // unquoted, its refusal carries the longer hint about quotes.
    struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {"AUTHENTICATE \"sesame\"\r\n", "250 OK\r\n"},
        {"AUTHENTICATE " + hex_of("sesame") + "\r\n", "250 OK\r\n"},
        {"AUTHENTICATE \"ses\\ame\"\r\n", "250 OK\r\n"},
        {"AUTHENTICATE \"wrong\"\r\n", "515 Authentication failed: Password did not match "
                                       "HashedControlPassword value from configuration\r\n"},
        {"AUTHENTICATE 00\r\n",
         "515 Authentication failed: Password did not match HashedControlPassword value from "
         "configuration. Maybe you tried a plain text password? If so, the standard requires "
         "that you put it in double quotes.\r\n"},
        {"AUTHENTICATE sesame\r\n", QUOTE_ERR},
        {"AUTHENTICATE \"sesame\r\n", QUOTE_ERR},
    };
    for (const auto &c : cases) {
        new_conn();
        EXPECT_EQ(c.reply, feed(c.line)) << c.line;
    }
}

TEST_F(ControlAuthTest, SessionPasswordAlsoCounts)
{
    set_password(control_test_hashed_password("first"));
    // The session password sits in an option list of its own. Logging in with "other" and then
    // with "first" shows that both lists are searched and that neither hides the other.
    config_line_append(&get_options_mutable()->HashedControlSessionPassword,
                       "__HashedControlSessionPassword",
                       control_test_hashed_password("other").c_str());
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE \"other\"\r\n"));
    new_conn();
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE \"first\"\r\n"));
}

TEST_F(ControlAuthTest, CookieOrPassword)
{
    enable_cookie();
    set_password(control_test_hashed_password("sesame"));
    // With both methods enabled a bad value could have been meant for either one, so the refusals
    // here share this text. Even a missing argument gets it, where the cookie alone would report a
    // wrong length.
    const std::string both =
        "515 Authentication failed: Password did not match HashedControlPassword *or* "
        "authentication cookie.\r\n";
    struct {
        std::string line;
        std::string reply;
    } cases[] = {
        {"AUTHENTICATE " + cookie_hex() + "\r\n", "250 OK\r\n"},
        {"AUTHENTICATE \"sesame\"\r\n", "250 OK\r\n"},
        {"AUTHENTICATE \"nope\"\r\n", both},
        {"AUTHENTICATE " + std::string(64, 'F') + "\r\n", both},
        {"AUTHENTICATE\r\n", both},
    };
    for (const auto &c : cases) {
        new_conn();
        EXPECT_EQ(c.reply, feed(c.line)) << c.line;
    }
    /* A malformed password value with the cookie also wrong: the combined refusal. */
    get_options_mutable()->HashedControlPassword->value[3] = 'Z';
    // In a value of the form "16:" plus digits, index 3 is the first digit, so the 'Z' written
    // above makes the stored hash impossible to decode.
    new_conn();
    EXPECT_EQ(both, feed("AUTHENTICATE \"sesame\"\r\n"));
    new_conn();
    // The broken password value must not shut out a controller that holds the right cookie.
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE " + cookie_hex() + "\r\n"));
}

TEST_F(ControlAuthTest, MalformedConfiguredHash)
{
    set_password("16:not-hex");
    // Created after set_password() and before feed(), so the count below covers the login attempt
    // and nothing logged earlier.
    log_capture logs;
    EXPECT_EQ("515 Authentication failed: Couldn't decode HashedControlPassword value in "
              "configuration.\r\n",
              feed("AUTHENTICATE \"x\"\r\n"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Couldn't decode HashedControlPassword"));
}

TEST_F(ControlAuthTest, Protocolinfo)
{
    const std::string version = std::string("\"") + get_version() + "\"";
    // The end that the successful replies share. The AUTH line before it is what varies:
    // COOKIEFILE appears once the cookie methods are listed.
    const std::string tail = "\r\n250-VERSION Mox=" + version + "\r\n250 OK\r\n";
    set_password(control_test_hashed_password("pw"));
    EXPECT_EQ("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=HASHEDPASSWORD" + tail,
              feed("PROTOCOLINFO\r\n"));
    new_conn();
    // Several versions may be given, and 2147483647 is the largest number accepted; one more is
    // refused in the loop below.
    EXPECT_EQ("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=HASHEDPASSWORD" + tail,
              feed("PROTOCOLINFO 1 2147483647\r\n"));

    new_conn();
    enable_cookie();
    EXPECT_EQ("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=COOKIE,SAFECOOKIE,HASHEDPASSWORD "
              "COOKIEFILE=\"" +
                  dir_ + "/control_auth_cookie\"" + tail,
              feed("PROTOCOLINFO\r\n"));

    /* A bad version closes an unauthenticated connection, but not an authenticated one. */
    for (const char *bad : {"x", "-1", "2147483648", "1x"}) {
        // The bad word follows a valid 1, so a good first version does not spare the rest from
        // being checked. The words cover no number, one below the range, one above it (2147483648)
        // and trailing text after a digit.
        new_conn();
        EXPECT_EQ(std::string("513 No such version \"") + bad + "\"\r\n",
                  feed(std::string("PROTOCOLINFO 1 ") + bad + "\r\n"))
            << bad;
        EXPECT_TRUE(marked()) << bad;
    }
    new_conn();
    authenticate();
    EXPECT_EQ("513 No such version \"x\"\r\n", feed("PROTOCOLINFO x\r\n"));
    EXPECT_FALSE(marked());
    // The authenticated connection still serves commands after the refusal.
    EXPECT_EQ(0u, feed("PROTOCOLINFO\r\n").find("250-PROTOCOLINFO 1\r\n"));
}

/* The controller's side of the safe-cookie exchange, written from the protocol alone. */
struct challenge_answer {
    // All three are hex text of 64 digits for 32 bytes. The first two are cut from the server's
    // reply, and client_hash is what the controller has to send in AUTHENTICATE.
    std::string server_hash, server_nonce, client_hash;
};
// Checks the server's proof and returns the answer to it. cookie must point to 32 raw bytes, and
// client_nonce is the decoded nonce, not the text that was sent: for 0102A0ff it is four bytes.
challenge_answer controller_side(const uint8_t *cookie, const std::string &client_nonce,
                                 const std::string &reply)
{
    challenge_answer a;
    const std::string sh = "SERVERHASH=", sn = "SERVERNONCE=";
    const size_t h = reply.find(sh), n = reply.find(sn);
    EXPECT_NE(std::string::npos, h);
    EXPECT_NE(std::string::npos, n);
    a.server_hash = reply.substr(h + sh.size(), 64);
    a.server_nonce = reply.substr(n + sn.size(), 64);
    // Built with an explicit length because the cookie is binary and may contain zero bytes.
    std::string msg(reinterpret_cast<const char *>(cookie), 32);
    // The server nonce goes in decoded, after the client's, and both sides must use this order. An
    // empty client nonce gives a message of 32 + 0 + 32 = 64 bytes, a four-byte one 68.
    msg += client_nonce + unhex(a.server_nonce);
    char mac[32];
    crypto_hmac_sha256(mac, SAFECOOKIE_SERVER_TO_CONTROLLER_KEY, 56, msg.data(), msg.size());
    EXPECT_EQ(hex_of(std::string(mac, 32)), a.server_hash);
    // The same message under another key. The two hashes therefore differ, and the server's own
    // hash cannot be sent back as the controller's answer, which SafeCookieWrongAnswers tries.
    crypto_hmac_sha256(mac, SAFECOOKIE_CONTROLLER_TO_SERVER_KEY, 56, msg.data(), msg.size());
    a.client_hash = hex_of(std::string(mac, 32));
    return a;
}

TEST_F(ControlAuthTest, SafeCookie)
{
    enable_cookie();
    const uint8_t *cookie = control_get_cookie_for_testing();
    // nonce holds the bytes that args must decode to. The keyword matches in either case and after
    // leading blanks, hex digits may mix cases, and the escaped quote makes the third nonce the
    // three characters a"b. A nonce left out and an empty quoted one count the same.
    struct {
        std::string args;
        std::string nonce;
    } cases[] = {
        {"SAFECOOKIE 0102A0ff", std::string("\x01\x02\xa0\xff", 4)},
        {"safecookie", ""},
        {"\t SafeCookie \"a\\\"b\"  ", "a\"b"},
        {"SAFECOOKIE \"\"", ""},
    };
    for (const auto &c : cases) {
        new_conn();
        const std::string reply = feed("AUTHCHALLENGE " + c.args + "\r\n");
        ASSERT_EQ(0u, reply.find("250 AUTHCHALLENGE SERVERHASH=")) << c.args << reply;
        // The 128 are two values of 64 digits, so the reply has no room for anything beyond the
        // fixed text and the two fields.
        EXPECT_EQ(strlen("250 AUTHCHALLENGE SERVERHASH= SERVERNONCE=\r\n") + 128, reply.size());
        const challenge_answer a = controller_side(cookie, c.nonce, reply);
        /* Only the client hash is accepted now, not the plain cookie. */
        EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE " + a.client_hash + "\r\n")) << c.args;
        EXPECT_EQ(CONTROL_CONN_STATE_OPEN, state());
        // The stored hash is cleared by the login, so it does not stay behind on the open
        // connection.
        EXPECT_EQ(nullptr, conn_->safecookie_client_hash);
    }
    /* Two challenges give different server nonces. */
    new_conn();
    // Both challenges use the same cookie and send no client nonce, so a difference between the
    // replies can only come from the server's nonce.
    const std::string r1 = feed("AUTHCHALLENGE SAFECOOKIE\r\n");
    new_conn();
    const std::string r2 = feed("AUTHCHALLENGE SAFECOOKIE\r\n");
    EXPECT_NE(r1, r2);
}

TEST_F(ControlAuthTest, SafeCookieWrongAnswers)
{
    enable_cookie();
    const uint8_t *cookie = control_get_cookie_for_testing();
    struct {
        int which; /* 0 plain cookie, 1 short, 2 flipped, 3 server hash */
        std::string reply;
    } cases[] = {
        {0, "515 Authentication failed: Safe cookie response did not match expected value.\r\n"},
        {1, "515 Authentication failed: Wrong length for safe cookie response.\r\n"},
        {2, "515 Authentication failed: Safe cookie response did not match expected value.\r\n"},
        {3, "515 Authentication failed: Safe cookie response did not match expected value.\r\n"},
    };
    for (const auto &c : cases) {
        new_conn();
        // Every row needs its own challenge, since an answer fits only the server nonce of the
        // connection it was computed for.
        const challenge_answer a =
            controller_side(cookie, "", feed("AUTHCHALLENGE SAFECOOKIE\r\n"));
        std::string answer = a.client_hash;
        // The short answer loses two digits, which is one whole byte: it still decodes, to 31
        // bytes, and so fails on length and not as bad hex. The flipped one changes the first
        // digit alone and keeps the length.
        if (c.which == 0)
            answer = cookie_hex();
        else if (c.which == 1)
            answer = answer.substr(0, 62);
        else if (c.which == 2)
            answer[0] = answer[0] == '0' ? '1' : '0';
        else
            answer = a.server_hash;
        EXPECT_EQ(c.reply, feed("AUTHENTICATE " + answer + "\r\n")) << c.which;
        EXPECT_TRUE(marked());
        EXPECT_EQ(CONTROL_CONN_STATE_NEEDAUTH, state());
    }
    /* Cookie authentication turned off between challenge and answer: refused, no crash. */
    new_conn();
    const challenge_answer a = controller_side(cookie, "", feed("AUTHCHALLENGE SAFECOOKIE\r\n"));
    // This has to come after controller_side(), which reads the cookie that is dropped here. The
    // answer itself is correct, so the refusal can only be due to the missing cookie.
    ASSERT_EQ(0, init_control_cookie_authentication(0));
    EXPECT_EQ("515 Authentication failed: Cookie authentication is disabled\r\n",
              feed("AUTHENTICATE " + a.client_hash + "\r\n"));
}

TEST_F(ControlAuthTest, AuthchallengeRefusals)
{
    enable_cookie();
    // The keyword is matched as a prefix: SAFECOOKI is too short to match, while SAFECOOKIEX
    // matches and leaves X over as junk. 012 has an odd number of digits, and in the last quoted
    // row the b after the closing quote is the junk.
    struct {
        std::string args;
        std::string reply;
    } cases[] = {
        {"", "513 AUTHCHALLENGE only supports SAFECOOKIE authentication\r\n"},
        {"COOKIE", "513 AUTHCHALLENGE only supports SAFECOOKIE authentication\r\n"},
        {"SAFECOOKI", "513 AUTHCHALLENGE only supports SAFECOOKIE authentication\r\n"},
        {"SAFECOOKIE 012", "513 Invalid base16 client nonce\r\n"},
        {"SAFECOOKIE \"abc", "513 Invalid quoted client nonce\r\n"},
        {"SAFECOOKIE 0102 junk", "513 Junk at end of AUTHCHALLENGE command\r\n"},
        {"SAFECOOKIE \"a\"b", "513 Junk at end of AUTHCHALLENGE command\r\n"},
        {"SAFECOOKIEX", "513 Junk at end of AUTHCHALLENGE command\r\n"},
    };
    for (const auto &c : cases) {
        new_conn();
        int r = 0;
        EXPECT_EQ(c.reply, feed("AUTHCHALLENGE " + c.args + "\r\n", &r)) << c.args;
        EXPECT_EQ(-1, r) << c.args;
        EXPECT_TRUE(marked()) << c.args;
        // A refused challenge leaves no expected hash behind on the connection.
        EXPECT_EQ(nullptr, conn_->safecookie_client_hash);
    }
}

TEST_F(ControlAuthTest, FailedReauthenticationCloses)
{
    // The connection is open before the bad attempt, so this shows that an earlier success does
    // not protect it. 00 decodes to one byte, hence the complaint about length.
    authenticate();
    EXPECT_EQ("515 Authentication failed: Wrong length on authentication cookie.\r\n",
              feed("AUTHENTICATE 00\r\n"));
    EXPECT_TRUE(marked());
}

TEST(ControlPasswords, DecodeTable)
{
    // 58 digits are 29 bytes, the decoded length a value must have. The rows with 56 and 60
    // digits, 28 and 30 bytes, are refused.
    const std::string hex58(58, 'A');
    /* 29 bytes of base64: 40 characters with one padding character. */
    const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxw=";
    // Decoding is all or nothing: one bad value such as 16:zz fails the whole list even after a
    // good one. The row ending in G has the right length but a character that is not hex, and AAEC
    // is valid base64 for only three bytes.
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
        // Null means failure. Otherwise the list has one entry per line, and the caller owns both
        // the entries and the list.
        smartlist_t *sl = decode_hashed_passwords(lines);
        EXPECT_EQ(c.ok, sl != nullptr) << c.values[0];
        if (sl) {
            EXPECT_EQ((int)c.values.size(), smartlist_len(sl));
            SMARTLIST_FOREACH(sl, char *, p, mox_free_(p));
            smartlist_free(sl);
        }
        // The decoder leaves the input lines to the caller, so they are freed here whether or not
        // it succeeded.
        config_free_lines(lines);
    }
}

} // namespace
