/*
 * Drives the control port's command handling by feeding bytes to a connection and comparing the
 * replies, the connection's state and the signals raised. Tests on the fixture send input with
 * feed() to the connection in conn_; raised_ gathers signal numbers until a test clears it, and
 * new_conn() puts a fresh, unauthenticated connection in place. A test that needs the open state
 * goes through authenticate() or sends a cookie or password itself. The plain TEST cases call the
 * escaping, decoding, logging and event helpers directly, with no connection. CONTROL_PRIVATE has
 * to be defined ahead of the includes, since a header sees just the macros set before it.
 */
#define CONTROL_PRIVATE
#include "or/control/control.h"
#include "or/control/control_cmd_onion.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/compat_socket.h"
#include "common/files.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_auth.h"
#include "or/control/control_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "support/control_conn.h"
#include "support/log_capture.h"

namespace
{

using ControlTest = ControlConnTest;

// Checks the number each signal name raises: several names share one, as RELOAD and HUP both give
// 1, and lower-case "newnym" gives 129 just as NEWNYM does. An unknown name is answered with 552,
// raises nothing and leaves the connection usable.
TEST_F(ControlTest, SignalsAfterAuthentication)
{
    authenticate();
    EXPECT_EQ(CONTROL_CONN_STATE_OPEN, state());
    struct {
        const char *name;
        int sig;
    } table[] = {
        {"RELOAD", 1},   {"HUP", 1},      {"SHUTDOWN", 2},        {"DUMP", 10},       {"USR1", 10},
        {"DEBUG", 12},   {"USR2", 12},    {"HALT", 15},           {"TERM", 15},       {"INT", 15},
        {"NEWNYM", 129}, {"newnym", 129}, {"CLEARDNSCACHE", 130}, {"HEARTBEAT", 131},
    };
    for (const auto &row : table) {
        // raised_ keeps growing across commands, so it is emptied for each row; otherwise the
        // one-element comparison below would fail from the second row on.
        raised_.clear();
        std::string reply = feed(std::string("SIGNAL ") + row.name + "\r\n");
        /* Terminating signals write their reply to the socket at once. */
        char got[64];
        // For a signal such as RELOAD the reply comes back from feed() and the socket holds
        // nothing, so this read must not block and its failure is no error. For HALT the bytes
        // come from here instead. Joining both sources lets one expectation cover every row.
        const ssize_t n = read(peer_, got, sizeof(got));
        if (n > 0)
            reply.append(got, (size_t)n);
        EXPECT_EQ("250 OK\r\n", reply) << row.name;
        EXPECT_EQ(std::vector<int>{row.sig}, raised_) << row.name;
    }
    raised_.clear();
    EXPECT_EQ("552 Unrecognized signal code \"BOGUS\"\r\n", feed("SIGNAL BOGUS\r\n"));
    EXPECT_TRUE(raised_.empty());
    EXPECT_FALSE(marked());
}

// Handling HALT may end the process, so a reply left in the output buffer could be lost. The test
// looks at the buffer and the socket separately to tell where the reply is once the signal has
// been raised.
TEST_F(ControlTest, TerminatingSignalWritesItsReplyFirst)
{
    authenticate();
    connection_t *c = TO_CONN(conn_);
    // The bytes go straight into the input buffer and the processing function is called by hand,
    // so that outbuf can be examined exactly as the handler left it. 13 is the length of "SIGNAL
    // HALT" (11) plus CR and LF.
    ASSERT_LE(0, write_to_buf("SIGNAL HALT\r\n", 13, c->inbuf));
    ASSERT_EQ(0, connection_control_process_inbuf(conn_));
    EXPECT_EQ(std::vector<int>{15}, raised_);
    EXPECT_EQ(0u, buf_datalen(c->outbuf)) << "written out before the signal is handled";
    char got[64];
    const ssize_t n = read(peer_, got, sizeof(got));
    ASSERT_GT(n, 0);
    EXPECT_EQ("250 OK\r\n", std::string(got, (size_t)n));
}

/* The gate before authentication: what passes, what is refused with 514 and a close. */
TEST_F(ControlTest, AuthenticationGate)
{
    enable_cookie();
    // PROTOCOLINFO and AUTHCHALLENGE pass once each, and the order matters: PROTOCOLINFO followed
    // by AUTHCHALLENGE is answered, while AUTHCHALLENGE followed by PROTOCOLINFO is refused. QUIT
    // passes at any of the points tried, in either case of letters.
    struct {
        std::vector<std::string> lines;
        std::string last_reply_prefix;
        bool closes;
    } cases[] = {
        {{"SIGNAL NEWNYM"}, "514 Authentication required.\r\n", true},
        {{"GETINFO version"}, "514 Authentication required.\r\n", true},
        {{"FROB"}, "514 Authentication required.\r\n", true},
        {{"PROTOCOLINFO", "PROTOCOLINFO"}, "514 Authentication required.\r\n", true},
        {{"AUTHCHALLENGE SAFECOOKIE", "AUTHCHALLENGE SAFECOOKIE"},
         "514 Authentication required.\r\n",
         true},
        {{"AUTHCHALLENGE SAFECOOKIE", "PROTOCOLINFO"}, "514 Authentication required.\r\n", true},
        {{"PROTOCOLINFO", "AUTHCHALLENGE SAFECOOKIE"}, "250 AUTHCHALLENGE SERVERHASH=", false},
        {{"quit"}, "250 closing connection\r\n", true},
        {{"AUTHCHALLENGE SAFECOOKIE", "QUIT"}, "250 closing connection\r\n", true},
    };
    for (const auto &c : cases) {
        // Most rows end with the connection marked for close, and the limits on repeats count per
        // connection, so each row needs its own.
        new_conn();
        std::string reply;
        // reply is overwritten on each pass, so what is checked below is the answer to the last
        // line alone.
        for (const auto &l : c.lines)
            reply = feed(l + "\r\n");
        // A find() result of 0 means the reply starts with the prefix. The whole text can't be
        // compared because the SERVERHASH value follows the prefix.
        EXPECT_EQ(0u, reply.find(c.last_reply_prefix)) << c.lines.back() << ": " << reply;
        EXPECT_EQ(c.closes, marked()) << c.lines.back();
        EXPECT_EQ(CONTROL_CONN_STATE_NEEDAUTH, state());
    }
    EXPECT_TRUE(raised_.empty());
}

// Both lines arrive in one read, and the second holds the right cookie. Once the first is refused
// the loop over buffered commands has to stop, or a connection already told 514 would still become
// authenticated.
TEST_F(ControlTest, MarkedConnectionIgnoresFurtherCommands)
{
    enable_cookie();
    EXPECT_EQ("514 Authentication required.\r\n",
              feed("GETINFO x\r\nAUTHENTICATE " + cookie_hex() + "\r\n"));
    EXPECT_EQ(CONTROL_CONN_STATE_NEEDAUTH, state());
}

// QUIT marks the connection but holds it open so that its reply can still be flushed. The SIGNAL
// NEWNYM behind it in the same input must not run, hence one reply and an empty raised_.
TEST_F(ControlTest, QuitClosesAfterFlushing)
{
    authenticate();
    EXPECT_EQ("250 closing connection\r\n", feed("QUIT\r\nSIGNAL NEWNYM\r\n"));
    EXPECT_TRUE(marked());
    EXPECT_TRUE(held_open());
    EXPECT_TRUE(raised_.empty());
}

TEST_F(ControlTest, SeveralCommandsInOneReadAndPartialLines)
{
    enable_cookie();
    // The last command ends in a bare LF, which counts as a line end just as CR LF does.
    const std::string input = "PROTOCOLINFO\r\nAUTHENTICATE " + cookie_hex() +
                              "\r\nSIGNAL RELOAD\r\nSIGNAL NOPE\r\nSIGNAL HEARTBEAT\n";
    const std::string expected = feed(input);
    EXPECT_EQ(0u, expected.find("250-PROTOCOLINFO 1\r\n"));
    const std::string tail = "250 OK\r\n250 OK\r\n552 Unrecognized signal code \"NOPE\"\r\n250 OK\r\n";
    // The tail must sit at the very end of the output. Its four replies answer, in order,
    // AUTHENTICATE, RELOAD, NOPE and HEARTBEAT; the bad signal name in the middle does not stop
    // the command after it.
    EXPECT_EQ(expected.size() - tail.size(), expected.find(tail)) << expected;
    EXPECT_EQ((std::vector<int>{1, 131}), raised_);
    /* Any cut of the input gives the same replies. */
    for (size_t cut = 0; cut <= input.size(); cut += 7) {
        new_conn();
        raised_.clear();
        std::string first = feed(input.substr(0, cut));
        std::string second = feed(input.substr(cut));
        EXPECT_EQ(expected, first + second) << cut;
        EXPECT_EQ((std::vector<int>{1, 131}), raised_) << cut;
    }
}

TEST_F(ControlTest, UnknownAndDataCommands)
{
    authenticate();
    // The rows share one connection, so each reply also shows that the previous command was
    // consumed completely. In the +HSPOST row the ".." line is data, not the end; the body runs to
    // the line holding a single dot, here ended by a bare LF, and gets one reply.
    struct {
        std::string input;
        std::string reply;
    } cases[] = {
        {"FROB x\r\n", "510 Unrecognized command \"FROB\"\r\n"},
        {"add_onion x\r\n", "512 Missing argument to ADD_ONION\r\n"},
        {"HSFETCH x\r\n", "513 Unrecognized \"x\"\r\n"},
        {"+HSPOST\r\nA\r\n..\r\nB\r\n.\n", "554 Invalid descriptor\r\n"},
        {"TAKEOWNERSHIP\r\n", "250 OK\r\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.reply, feed(c.input)) << c.input;
    EXPECT_FALSE(marked());
    /* A data command waits for its "." line. */
    EXPECT_EQ("", feed("+HSPOST\r\nA\r\n"));
    EXPECT_EQ("554 Invalid descriptor\r\n", feed(".\r\n"));
}

/* The keyword ends at the first white space; the body starts after the white space that
 * follows, so a bare keyword has an empty body. */
TEST_F(ControlTest, CommandSplitting)
{
    enable_cookie();
    EXPECT_EQ("515 Authentication failed: Wrong length on authentication cookie.\r\n",
              feed("AUTHENTICATE\r\n"));
    new_conn();
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE\t \t" + cookie_hex() + "\r\n"));
    EXPECT_EQ("250 OK\r\n", feed("SIGNAL\tNEWNYM\n"));
    // With no white space the whole line is the keyword, so nothing is taken as SIGNAL with an
    // argument. raised_ below therefore holds 129 once, from the tab-separated command before it.
    EXPECT_EQ("510 Unrecognized command \"SIGNALNEWNYM\"\r\n", feed("SIGNALNEWNYM\r\n"));
    EXPECT_EQ(std::vector<int>{129}, raised_);
    EXPECT_EQ(nullptr, control_cmd_lookup_handler("NOPE"));
    EXPECT_EQ(handle_control_authenticate, control_cmd_lookup_handler("authenticate"));
    // The plus sign is part of the name that is looked up: "+hspost" finds its handler in any
    // letter case tried here, while the name without the plus finds none.
    EXPECT_EQ(handle_control_hspost, control_cmd_lookup_handler("+hspost"));
    EXPECT_EQ(nullptr, control_cmd_lookup_handler("HSPOST"));
}

// The limit counts the line end. The second command is 1048576 bytes, one more than the first, and
// is refused even though its end has arrived.
TEST_F(ControlTest, CommandLengthLimit)
{
    authenticate();
    /* 1048575 bytes in all, line end included: accepted. */
    std::string ok = "FROB " + std::string(1048575 - 5 - 2, 'x') + "\r\n";
    ASSERT_EQ(1048575u, ok.size());
    EXPECT_EQ("510 Unrecognized command \"FROB\"\r\n", feed(ok));
    // incoming_cmd_len has to stay within one of the limit even after the largest command that is
    // accepted.
    EXPECT_LE(conn_->incoming_cmd_len, (uint32_t)MAX_COMMAND_LINE_LENGTH + 1);
    std::string too_long = "FROB " + std::string(1048576 - 5 - 2, 'x') + "\r\nSIGNAL NEWNYM\r\n";
    EXPECT_EQ("500 Line too long.\r\n", feed(too_long));
    EXPECT_TRUE(marked());
    EXPECT_TRUE(held_open());
    // The input is thrown away on refusal. If the rest stayed buffered, the SIGNAL NEWNYM after
    // the long line could be taken for a command of its own.
    EXPECT_EQ(0u, buf_datalen(TO_CONN(conn_)->inbuf));
    EXPECT_TRUE(raised_.empty());
}

/* A line without its end that can never fit is refused as it arrives, and so is a data
 * command whose lines add up past the limit. */
TEST_F(ControlTest, LongCommandsAreRefusedEarly)
{
    authenticate();
    // 1048574 bytes could still be completed by a bare LF to reach 1048575, so the connection
    // waits. The "y" makes 1048575 without an end, and even one more byte would then be too many.
    EXPECT_EQ("", feed(std::string(1048574, 'x')));
    EXPECT_EQ("500 Line too long.\r\n", feed("y"));
    EXPECT_TRUE(marked());

    new_conn();
    authenticate();
    std::string data = "+LOADCONF\r\n";
    const std::string line = std::string(1022, 'a') + "\r\n";
    while (data.size() + line.size() < 1048576)
        data += line;
    EXPECT_EQ("", feed(data));
    EXPECT_EQ("500 Line too long.\r\n", feed(line));
}

/* Before authentication a command may be as long as AUTHENTICATE with the longest password
 * the hash tells apart, every byte escaped, and no longer, whether its end has come or not. */
TEST_F(ControlTest, UnauthenticatedCommandLimit)
{
    std::string password(CONTROL_MAX_PASSWORD_LEN, 'p');
    password.back() = 'q'; /* the last byte still counts */
    set_password(control_test_hashed_password(password));
    std::string escaped;
    // A backslash goes before every byte, needed or not, which doubles the password and gives the
    // longest form that still decodes to it.
    for (char ch : password)
        escaped += std::string("\\") + ch;
    const std::string longest = "AUTHENTICATE \"" + escaped + "\"\r\n";
    // The fixed parts are 14 bytes for the keyword, space and opening quote, and 3 for the closing
    // quote, CR and LF. The line is thus twice CONTROL_MAX_PASSWORD_LEN plus 17, and the constant
    // must be one more than that; changing either constant alone fails here.
    ASSERT_EQ(MAX_UNAUTHENTICATED_COMMAND_LEN - 1, longest.size());
    EXPECT_EQ("250 OK\r\n", feed(longest));
    EXPECT_LE(conn_->incoming_cmd_len, (uint32_t)MAX_UNAUTHENTICATED_COMMAND_LEN + 1);

    new_conn();
    // The leading space adds exactly one byte, so the length equals
    // MAX_UNAUTHENTICATED_COMMAND_LEN. It is refused for its length before its content matters.
    EXPECT_EQ("500 Line too long.\r\n", feed(" " + longest));
    EXPECT_TRUE(marked());
    EXPECT_EQ(0u, buf_datalen(TO_CONN(conn_)->inbuf));

    /* Without its line end: refused once the line and its end could not fit. */
    new_conn();
    // Two below the constant leaves room for one line-end byte. The "y" uses that room up, so the
    // line is refused without waiting for its end.
    EXPECT_EQ("", feed(std::string(MAX_UNAUTHENTICATED_COMMAND_LEN - 2, 'x')));
    EXPECT_FALSE(marked());
    EXPECT_EQ("500 Line too long.\r\n", feed("y"));
    EXPECT_TRUE(marked());
    EXPECT_EQ(0u, buf_datalen(TO_CONN(conn_)->inbuf));

    /* Once authenticated the connection has the full limit. */
    new_conn();
    EXPECT_EQ("250 OK\r\n", feed(longest));
    EXPECT_EQ("", feed(std::string(MAX_UNAUTHENTICATED_COMMAND_LEN * 2, 'x')));
    EXPECT_FALSE(marked());
}

/* Many connections that have proven nothing cannot together hold more than their share of
 * unfinished lines; finished commands, and authenticated connections, still pass. */
TEST_F(ControlTest, UnauthenticatedConnectionsShareOneBound)
{
    enable_cookie();
    // new_conn() replaces conn_, so the first connection is remembered here and put back at the
    // end of the test.
    control_connection_t *open_conn = conn_;
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE " + cookie_hex() + "\r\n"));
    // This input stays unfinished for the whole test. It must not count towards the shared total,
    // which is why the total can be expected to be 0 below while these bytes are still buffered.
    EXPECT_EQ("", feed(std::string(MAX_UNAUTHENTICATED_COMMAND_LEN * 4, 'a')));

    /* A line without its end, and a data command whose lines end but not the command. */
    const std::string partial(MAX_UNAUTHENTICATED_COMMAND_LEN * 3 / 4, 'x');
    std::string data_lines = "+LOADCONF\r\n";
    while (data_lines.size() < partial.size())
        data_lines += std::string(1000, 'd') + "\r\n";
    update_approx_time(time(nullptr)); /* the notice is rate-limited by the clock */
    for (const std::string &input : {partial, data_lines}) {
        // The division gives how many inputs fit in the total; two more are certain to pass it.
        // Reaching this count without a refusal leaves reply empty and fails the check after the
        // loop.
        const int most = (int)(MAX_UNAUTHENTICATED_INPUT_TOTAL / input.size()) + 2;
        int waiting = 0;
        std::string reply;
        log_capture logs;
        for (; waiting < most; ++waiting) {
            new_conn();
            reply = feed(input);
            // waiting ends up as the number of connections that were accepted and still hold
            // input, not counting the one refused.
            if (!reply.empty())
                break;
        }
        EXPECT_EQ("500 Line too long.\r\n", reply) << input.substr(0, 9);
        EXPECT_TRUE(marked());
        EXPECT_GE(waiting, 16) << "sixteen longest commands fit at once";
        // The total may run a little over, since the bound is noticed once input has already been
        // buffered; two longest commands is the slack allowed.
        EXPECT_LE(control_unauthenticated_input_total(),
                  MAX_UNAUTHENTICATED_INPUT_TOTAL + 2 * MAX_UNAUTHENTICATED_COMMAND_LEN);
        // The notice is required in the first round. The clock is not moved on before the second,
        // so the rate limit may hold it back there and a count of 0 is accepted.
        EXPECT_GE(logs.count(LOG_NOTICE, LD_CONTROL, "waiting for authentication hold"),
                  input == partial ? 1 : 0);
        /* Those that waited close before the next kind is tried. */
        SMARTLIST_FOREACH(get_connection_array(), connection_t *, c, {
            if (c->type == CONN_TYPE_CONTROL && c->state == CONTROL_CONN_STATE_NEEDAUTH)
                connection_control_closed(TO_CONTROL_CONN(c));
        });
        // Closing has to give back each connection's share. If some were left over, the second
        // round would start with less room and later connections would be refused too soon.
        EXPECT_EQ(0u, control_unauthenticated_input_total());
    }

    // With the total back at zero, a new connection can authenticate and then hold the same
    // partial line that counted against the bound before.
    new_conn();
    EXPECT_EQ(0u, feed("PROTOCOLINFO\r\n").find("250-PROTOCOLINFO 1\r\n"));
    EXPECT_EQ("250 OK\r\n", feed("AUTHENTICATE " + cookie_hex() + "\r\n"));
    EXPECT_EQ("", feed(partial));
    EXPECT_FALSE(marked());
    conn_ = open_conn;
    EXPECT_EQ("", feed("a"));
    EXPECT_FALSE(marked());

}

TEST_F(ControlTest, ObsoleteBinaryProtocolIsRefused)
{
    // The input begins with zero bytes, so the string is built with an explicit size; built from a
    // plain pointer it would be empty.
    const char v0[] = {0, 0, 0, 5, 'x'};
    std::string out = feed(std::string(v0, sizeof(v0)));
    ASSERT_EQ(99u, out.size());
    const unsigned char head[] = {0, 95, 0, 0, 0, 1};
    // The reply is binary as well, so it is compared with memcmp. Six bytes come first, the text
    // starts at offset 6, and a NUL at offset 98 closes the 99 bytes.
    EXPECT_EQ(0, memcmp(out.data(), head, sizeof(head)));
    EXPECT_EQ(0, memcmp(out.data() + 6, "The v0 control protocol", 23));
    EXPECT_EQ('\0', out[98]);
    EXPECT_TRUE(marked());
    EXPECT_TRUE(held_open());
    /* A text command's bytes never look like it. */
    new_conn();
    EXPECT_EQ(0u, feed("PROTOCOLINFO\r\n").find("250-PROTOCOLINFO"));
}

// Each LF becomes CR LF unless a CR is already there, a last line without an end is given one, a
// dot at the start of a line is doubled, and a "." line closes the block. So "a.\n." becomes "a.",
// ".." and ".": the dot after the "a" is left alone. Empty input still yields one empty line.
TEST(ControlEscapedData, WriteTable)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"a\nb", "a\r\nb\r\n.\r\n"},
        {"", "\r\n.\r\n"},
        {"x\r\n", "x\r\n.\r\n"},
        {"\nx", "\r\nx\r\n.\r\n"},
        {".a\n.b\n", "..a\r\n..b\r\n.\r\n"},
        {"a.\n.", "a.\r\n..\r\n.\r\n"},
        {"\n\n", "\r\n\r\n.\r\n"},
        {"\r\r\n", "\r\r\n.\r\n"},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        const size_t n = write_escaped_data(c.in.data(), c.in.size(), &out);
        EXPECT_EQ(c.out, std::string(out, n)) << c.in;
        // The returned length leaves out the terminating NUL, so the result can be used both as
        // counted bytes and as a C string.
        EXPECT_EQ('\0', out[n]);
        mox_free(out);
    }
}

// The reader undoes the writer: one leading dot is dropped from a line, and CR LF becomes LF. A CR
// not followed by LF is kept, as in "a\rb\n", and a last line without an end is not given one.
TEST(ControlEscapedData, ReadTableAndRoundTrip)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"..x\r\ny", ".x\ny"},
        {"a\r\n.b\r\n", "a\nb\n"},
        {"\r\n", "\n"},
        {"", ""},
        {"a\rb\n", "a\rb\n"},
        {".", ""},
    };
    for (const auto &c : cases) {
        char *out = nullptr;
        const size_t n = read_escaped_data(c.in.data(), c.in.size(), &out);
        EXPECT_EQ(c.out, std::string(out, n)) << c.in;
        EXPECT_EQ('\0', out[n]);
        mox_free(out);
    }
    /* What the writer makes, less its "." line, reads back as LF-ended lines. */
    const std::string text = ".one\n..two\nthree\n";
    char *block = nullptr;
    const size_t blen = write_escaped_data(text.data(), text.size(), &block);
    char *back = nullptr;
    // The closing line is a dot, CR and LF, so 3 bytes are left off; the reader expects the block
    // without it.
    const size_t n = read_escaped_data(block, blen - 3, &back);
    EXPECT_EQ(text, std::string(back, n));
    mox_free(block);
    mox_free(back);
}

// A backslash makes the next byte literal, whatever it is, so backslash-n decodes to a plain "n"
// and not a line feed. The returned pointer is just past the closing quote: in the first row it
// has passed 6 bytes and points at "c". Input with no opening quote, or no closing one, returns
// null.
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
        {"\"\\n\"", true, "n", 4},
        {"\"a\\\"b", false, "", 0},
        {"\"abc\\", false, "", 0},
        {"abc", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto &c : cases) {
        // out starts as null because the free at the end of the loop also runs for the rows that
        // are refused.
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
    // Length 3 covers the opening quote, "a" and "b". The closing quote is at index 3, just
    // outside, so the string counts as unfinished.
    EXPECT_EQ(nullptr, decode_escaped_string("\"ab\"", 3, &out, &out_len));
}

// Arguments are split on runs of white space, with the line end ignored. A max of -1 means no
// upper limit. An empty body with min 0 gives an empty list, which differs from the null returned
// when the count is refused.
TEST_F(ControlTest, GetargsHelper)
{
    struct {
        std::string body;
        int min, max;
        int n; /* -1: refused */
        std::string reply;
    } cases[] = {
        {"a  b\r\n", 1, 2, 2, ""},
        {"", 0, 0, 0, ""},
        {"a b c", 1, -1, 3, ""},
        {"", 1, 2, -1, "512 Missing argument to CMD\r\n"},
        {"a b c\r\n", 1, 2, -1, "512 Too many arguments to CMD\r\n"},
    };
    for (const auto &c : cases) {
        smartlist_t *args = getargs_helper("CMD", conn_, c.body.c_str(),
                                           (uint32_t)c.body.size(), c.min, c.max);
        EXPECT_EQ(c.n, args ? smartlist_len(args) : -1) << c.body;
        if (args) {
            EXPECT_STREQ("a", c.n ? smartlist_get_as<char>(args, 0) : "a");
            // The caller owns the strings as well as the list, so both are freed.
            SMARTLIST_FOREACH(args, char *, a, mox_free_(a));
            smartlist_free(args);
        }
        // Feeding nothing collects what the helper itself queued on the connection: the 512 line
        // on refusal, and nothing on success.
        EXPECT_EQ(c.reply, feed("")) << c.body;
    }
}

TEST_F(ControlTest, PortsFile)
{
    control_port_entry_t tcp = {0, "127.0.0.1", 9051};
    control_port_entry_t v6 = {0, "[::1]", 9052};
    control_port_entry_t unix_ = {1, "/run/mox/control", 0};
    smartlist_t *entries = smartlist_new();
    // The list holds pointers to entries on the stack, so just the list is freed later, not its
    // elements.
    smartlist_add(entries, &tcp);
    smartlist_add(entries, &v6);
    smartlist_add(entries, &unix_);
    char *text = control_ports_format(entries);
    EXPECT_STREQ("PORT=127.0.0.1:9051\nPORT=[::1]:9052\nUNIX_PORT=/run/mox/control\n", text);
    std::string fname = dir_ + "/ports";
    // The last argument chooses the file mode: 0 gives 0600, for the owner alone, and 1 gives
    // 0640, which lets the group read it.
    ASSERT_EQ(0, control_ports_write_text_to_file(fname.c_str(), text, 0));
    struct stat st;
    ASSERT_EQ(0, stat(fname.c_str(), &st));
    EXPECT_EQ((off_t)strlen(text), st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, control_ports_write_text_to_file(fname.c_str(), "PORT=1.2.3.4:1\n", 1));
    ASSERT_EQ(0, stat(fname.c_str(), &st));
    // 15 is the length of the new text. The earlier text was longer, so this shows that the file
    // is replaced and nothing of the old content remains behind it.
    EXPECT_EQ(15, st.st_size);
    EXPECT_EQ(0640u, st.st_mode & 0777);
    EXPECT_EQ(-1, control_ports_write_text_to_file((dir_ + "/no/such/dir").c_str(), text, 0));
    mox_free(text);
    smartlist_free(entries);

    /* The option names the file; it lists the open control listeners of the array. */
    int lfds[2];
    // The listener needs a real descriptor but takes no connections here, so one end of a socket
    // pair serves. The line written to the file comes from the address and port set by hand below.
    ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, lfds));
    connection_t *listener = connection_new(CONN_TYPE_CONTROL_LISTENER, AF_INET);
    listener->s = lfds[0];
    listener->address = mox_strdup("127.0.0.1");
    listener->port = 9051;
    ASSERT_EQ(0, connection_add(listener));
    get_options_mutable()->ControlPortWriteToFile = mox_strdup(fname.c_str());
    control_ports_write_to_file();
    char *ports = read_file_to_str(fname.c_str(), 0, nullptr);
    ASSERT_NE(nullptr, ports);
    EXPECT_STREQ("PORT=127.0.0.1:9051\n", ports);
    mox_free(ports);
    (void)mox_close_socket(lfds[1]);
}

/* Closing an owning controller's connection ends the process; closing another does not. */
TEST_F(ControlTest, OwningConnection)
{
    authenticate();
    log_capture logs;
    // This runs the closing step without freeing the connection, which is why conn_ can still take
    // TAKEOWNERSHIP afterwards. The same call made again once ownership is set raises 15.
    connection_control_closed(conn_);
    EXPECT_TRUE(raised_.empty());
    EXPECT_EQ("250 OK\r\n", feed("TAKEOWNERSHIP\r\n"));
    EXPECT_TRUE(conn_->is_owning_control_connection);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CONTROL, "has taken ownership of this Mox instance."));
    connection_control_closed(conn_);
    EXPECT_EQ(std::vector<int>{15}, raised_);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONTROL,
                            "Owning controller connection has closed -- exiting now."));
}

// The callback raises 15, the same number as when an owning connection closes. The calls after it,
// with one process given twice and then null, have no result to compare; they must simply return.
TEST_F(ControlTest, OwningControllerProcessVanishing)
{
    owning_controller_procmon_cb(nullptr);
    EXPECT_EQ((std::vector<int>{15}), raised_);
    monitor_owning_controller_process("1234");
    monitor_owning_controller_process("1234");
    monitor_owning_controller_process(nullptr);
}

// Unlike QUIT, the end of input marks the connection without holding it open for a flush.
TEST_F(ControlTest, EndOfInputCloses)
{
    EXPECT_EQ(0, connection_control_reached_eof(conn_));
    EXPECT_TRUE(marked());
    EXPECT_FALSE(held_open());
}

// Suppression is a counter, not a flag, so an inner enable must not end an outer disable. Each
// disable needs its own enable; the depth has to be back at 0 here because it outlives the test.
TEST(ControlLogging, SuppressionNests)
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

// Signals 2 and 15 are accepted by the SIGNAL command yet have no event, so they give -1 just as
// the unknown 99 does.
TEST(ControlEvents, SignalEventNamesOnlyHandledSignals)
{
    for (uintptr_t sig : {1, 10, 12, 129, 130, 131})
        EXPECT_EQ(0, control_event_signal(sig)) << sig;
    for (uintptr_t sig : {2, 15, 99})
        EXPECT_EQ(-1, control_event_signal(sig)) << sig;
}

} // namespace
