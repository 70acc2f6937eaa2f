/*
 * Pins down how numeric end reasons become text, controller words and reply codes. Table rows pair
 * a number with its expected results, and loops feed the rows to the converters. The stream, errno
 * and circuit tests also capture the log, since unrecognized values are reported there, and for
 * protocol lines the severity depends on ProtocolWarnings. The fixture switches that option on in
 * the shared options before each of its tests and off afterwards, so the tables can expect
 * warnings. The SOCKS and bandwidth tests at the end need neither options nor logs and run without
 * the fixture.
 */
#include "or/stream/reasons.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/proto_socks.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/node_select.h"
#include "or/or.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

// ProtocolWarnings decides whether protocol lines are logged at LOG_WARN or LOG_INFO, so the
// fixture fixes it at 1; a test that wants the quiet form sets it back to 0 in its own body.
class ReasonsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Comes first so that the flag is set on the options object installed here.
        install_test_options_once();
        get_options_mutable()->ProtocolWarnings = 1;
    }
    // The options outlive the test, so the flag goes back to 0 lest later tests in the same
    // process see it.
    void TearDown() override { get_options_mutable()->ProtocolWarnings = 0; }
};

/* Every stream reason: its controller word (null for none), its log phrase as received in an
 * END (null: "unknown" with the not-recognized line) and its SOCKS 5 code (with whether the
 * generic error is logged as unexpected). */
struct stream_case {
    // Below 512 in all rows, so a flag can be or-ed in without touching the reason's own bits.
    int reason;
    const char *word;
    // Also null for the rows from 256 up: 257 has the word CANT_ATTACH and is still unknown as a
    // received reason.
    const char *phrase;
    int socks5;
    // True where the SOCKS converter falls back to code 1 with a warning. Code 1 alone does not
    // tell: MISC maps to 1 silently, NOTDIRECTORY maps to 1 with the line.
    bool socks5_logs;
};

// The three converters recognize different sets, so a row can mix them: 15 has neither word nor
// phrase but a SOCKS code of 2 without a warning, and 14 has both texts yet falls back to the
// generic code. The values 16, 256, 260, 261, 263 and 511 probe the gaps and ends of the known
// ranges.
const stream_case stream_cases[] = {
    {0, nullptr, nullptr, SOCKS5_SUCCEEDED, false},
    {1, "MISC", "misc error", 1, false},
    {2, "RESOLVEFAILED", "resolve failed", 4, false},
    {3, "CONNECTREFUSED", "connection refused", 5, false},
    {4, "EXITPOLICY", "exit policy failed", 2, false},
    {5, "DESTROY", "destroyed", 1, false},
    {6, "DONE", "closed normally", 5, false},
    {7, "TIMEOUT", "gave up (timeout)", 6, false},
    {8, "NOROUTE", "no route to host", 4, false},
    {9, "HIBERNATING", "server is hibernating", 1, false},
    {10, "INTERNAL", "internal error at server", 1, false},
    {11, "RESOURCELIMIT", "server out of resources", 1, false},
    {12, "CONNRESET", "connection reset", 5, false},
    {13, "MOXPROTOCOL", "Mox protocol error", 1, false},
    {14, "NOTDIRECTORY", "not a directory", 1, true},
    {15, nullptr, nullptr, 2, false},
    {16, nullptr, nullptr, 1, true},
    {256, nullptr, nullptr, 1, true},
    {257, "CANT_ATTACH", nullptr, 1, false},
    {258, "NET_UNREACHABLE", nullptr, 3, false},
    {259, "SOCKS_PROTOCOL", nullptr, 1, false},
    {260, nullptr, nullptr, 1, true},
    {261, nullptr, nullptr, 1, true},
    {262, "PRIVATE_ADDR", nullptr, 1, false},
    {263, nullptr, nullptr, 1, true},
    {511, nullptr, nullptr, 1, true},
};

TEST_F(ReasonsTest, StreamReasonsAsReceived)
{
    for (const auto &c : stream_cases) {
        SCOPED_TRACE(c.reason);
        // Made anew for each row, so the counts below belong to one reason only.
        log_capture logs;
        EXPECT_STREQ(c.word, stream_end_reason_to_control_string(c.reason));
        EXPECT_STREQ(c.phrase ? c.phrase : "unknown", stream_end_reason_to_string(c.reason));
        // The closing full stop matters: the SOCKS fallback line goes on with a semicolon after
        // the same words, so it is not counted here.
        const std::string unknown =
            "Reason for ending (" + std::to_string(c.reason) + ") not recognized.";
        EXPECT_EQ(c.phrase ? 0 : 1, logs.count(LOG_WARN, LD_PROTOCOL, unknown));
        EXPECT_EQ(c.socks5, stream_end_reason_to_socks5_response(c.reason));
        // This line comes from the SOCKS conversion and is counted apart from the phrase line:
        // reason 257 logs the first but not this one.
        EXPECT_EQ(c.socks5_logs ? 1 : 0,
                  logs.count(LOG_WARN, LD_PROTOCOL,
                             "Reason for ending (" + std::to_string(c.reason) +
                                 ") not recognized; sending generic socks error."));
    }
}

/* The stored flags (remote 512, controllers told 1024, application answered 2048) never change
 * the controller word or the SOCKS 5 code: only the low nine bits count. */
TEST_F(ReasonsTest, StoredFlagsAreIgnored)
{
    // Each flag alone, then the three together, which add 3584 to the reason.
    const int flag_sets[] = {
        END_STREAM_REASON_FLAG_REMOTE,
        END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED,
        END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED,
        END_STREAM_REASON_FLAG_REMOTE | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED |
            END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED,
    };
    // The numbers are fixed here because the mask only works while the flags sit above it: 511
    // covers bits 0 to 8 and the lowest flag is bit 9.
    EXPECT_EQ(512, END_STREAM_REASON_FLAG_REMOTE);
    EXPECT_EQ(1024, END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED);
    EXPECT_EQ(2048, END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
    EXPECT_EQ(511, END_STREAM_REASON_MASK);
    for (int flags : flag_sets) {
        for (const auto &c : stream_cases) {
            SCOPED_TRACE(c.reason | flags);
            // For example, 7 with the remote flag is 519, and 519 & 511 gives 7 again.
            EXPECT_EQ(c.reason, (c.reason | flags) & END_STREAM_REASON_MASK);
            EXPECT_STREQ(c.word, stream_end_reason_to_control_string(c.reason | flags));
            EXPECT_EQ(c.socks5, stream_end_reason_to_socks5_response(c.reason | flags));
        }
    }
    /* EXITPOLICY with the answered flag. */
    EXPECT_STREQ("EXITPOLICY", stream_end_reason_to_control_string(2052));
    // 2052 is 2048 + 4, so the answer must be the one for plain reason 4.
    EXPECT_EQ(SOCKS5_NOT_ALLOWED, stream_end_reason_to_socks5_response(2052));
}

TEST_F(ReasonsTest, EmptyEndIsMalformed)
{
    log_capture logs;
    // -1 stands for an END that carried no reason byte, and it has its own text and log line.
    EXPECT_STREQ("MALFORMED", stream_end_reason_to_string(-1));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL,
                            "End cell arrived with length 0. Should be at least 1."));
    // Other negative values get no special treatment: -2 goes the way of an unknown reason.
    EXPECT_STREQ("unknown", stream_end_reason_to_string(-2));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, "Reason for ending (-2) not recognized."));
}

/* A peer's odd reasons are worth a warning only to those who asked for protocol warnings. */
TEST_F(ReasonsTest, ProtocolLinesAreInfoWithoutProtocolWarnings)
{
    // Undoes the fixture's setting before the converters run.
    get_options_mutable()->ProtocolWarnings = 0;
    log_capture logs;
    EXPECT_STREQ("MALFORMED", stream_end_reason_to_string(-1));
    EXPECT_STREQ("unknown", stream_end_reason_to_string(99));
    // Logs its own line for 99, apart from the one the text conversion has just logged.
    EXPECT_EQ(SOCKS5_GENERAL_ERROR, stream_end_reason_to_socks5_response(99));
    // Guards against a line being logged at both levels, which the LOG_INFO counts would miss.
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL, "End cell arrived with length 0."));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL, "Reason for ending (99) not recognized."));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL, "sending generic socks error."));
}

// MISC is the fallback result, so the rows that expect it must also log the unrecognized errno,
// and the others must stay silent about it.
TEST_F(ReasonsTest, ErrnoToStreamEndReason)
{
    struct {
        int e;
        int reason;
    } cases[] = {
        {EPERM, END_STREAM_REASON_NOROUTE},
        {EACCES, END_STREAM_REASON_NOROUTE},
        {ENETUNREACH, END_STREAM_REASON_NOROUTE},
        {EHOSTUNREACH, END_STREAM_REASON_NOROUTE},
        {EBADF, END_STREAM_REASON_INTERNAL},
        {EFAULT, END_STREAM_REASON_INTERNAL},
        {EINVAL, END_STREAM_REASON_INTERNAL},
        {ENOTSOCK, END_STREAM_REASON_INTERNAL},
        {EPROTONOSUPPORT, END_STREAM_REASON_INTERNAL},
        {EAFNOSUPPORT, END_STREAM_REASON_INTERNAL},
        {EISCONN, END_STREAM_REASON_INTERNAL},
        /* NOROUTE for OR connections, INTERNAL for streams. */
        {ENOTCONN, END_STREAM_REASON_INTERNAL},
        {ENOMEM, END_STREAM_REASON_RESOURCELIMIT},
        {ENFILE, END_STREAM_REASON_RESOURCELIMIT},
        {EMFILE, END_STREAM_REASON_RESOURCELIMIT},
        {EADDRINUSE, END_STREAM_REASON_RESOURCELIMIT},
        {EADDRNOTAVAIL, END_STREAM_REASON_RESOURCELIMIT},
        {ENOBUFS, END_STREAM_REASON_RESOURCELIMIT},
        {EPIPE, END_STREAM_REASON_DONE},
        {ECONNRESET, END_STREAM_REASON_CONNRESET},
        {ETIMEDOUT, END_STREAM_REASON_TIMEOUT},
        {ECONNREFUSED, END_STREAM_REASON_CONNECTREFUSED},
        /* NOROUTE for OR connections, unknown for streams. */
        {ENETDOWN, END_STREAM_REASON_MISC},
        {EAGAIN, END_STREAM_REASON_MISC},
        {0, END_STREAM_REASON_MISC},
        {12345, END_STREAM_REASON_MISC},
    };
    for (const auto &c : cases) {
        log_capture logs;
        EXPECT_EQ(c.reason, errno_to_stream_end_reason(c.e)) << c.e;
        // Stops at the bracket because the system's error text follows, and that differs between
        // platforms.
        const std::string line = "Didn't recognize errno " + std::to_string(c.e) + " (";
        // The expected count follows from the result: ENETDOWN gives MISC and one line, EPIPE
        // gives DONE and none.
        EXPECT_EQ(c.reason == END_STREAM_REASON_MISC ? 1 : 0, logs.count(LOG_INFO, LD_EDGE, line))
            << c.e;
    }
    // The captures of the loop are gone by now; this one checks the whole line once, with the text
    // from strerror.
    log_capture logs;
    (void)errno_to_stream_end_reason(ENETDOWN);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_EDGE,
                            "Didn't recognize errno " + std::to_string(ENETDOWN) + " (" +
                                strerror(ENETDOWN) +
                                "); telling the client that we are ending a stream for 'misc' "
                                "reason."));
}

TEST_F(ReasonsTest, CircuitReasonWords)
{
    /* The rate limiter counts from the cached time, which the event loop would have set. */
    update_approx_time(1700000000);
    // BUG is the warning for an unrecognized local code, BOGUS the one for an unrecognized remote
    // code, and NONE means no warning at all.
    enum expect_log { NONE, BUG, BOGUS };
    struct {
        // 512 marks a reason received from the other side and does not change the word: 512 + 9
        // gives the same one as 9. The sign comes first, though: -5 has the 512 bit set in two's
        // complement and still counts as a local code.
        int reason;
        const char *word;
        expect_log log;
    } cases[] = {
        {-5, nullptr, BUG},
        {END_CIRC_REASON_IP_NOW_REDUNDANT, "IP_NOW_REDUNDANT", NONE},
        {END_CIRC_REASON_MEASUREMENT_EXPIRED, "MEASUREMENT_EXPIRED", NONE},
        {END_CIRC_REASON_NOPATH, "NOPATH", NONE},
        {END_CIRC_AT_ORIGIN, "ORIGIN", NONE},
        {0, "NONE", NONE},
        {1, "MOXPROTOCOL", NONE},
        {2, "INTERNAL", NONE},
        {3, "REQUESTED", NONE},
        {4, "HIBERNATING", NONE},
        {5, "RESOURCELIMIT", NONE},
        {6, "CONNECTFAILED", NONE},
        {7, "OR_IDENTITY", NONE},
        {8, "CHANNEL_CLOSED", NONE},
        {9, "FINISHED", NONE},
        {10, "TIMEOUT", NONE},
        {11, "DESTROYED", NONE},
        {12, "NOSUCHSERVICE", NONE},
        {13, nullptr, BUG},
        {511, nullptr, BUG},
        {512 + 0, "NONE", NONE},
        {512 + 1, "MOXPROTOCOL", NONE},
        {512 + 9, "FINISHED", NONE},
        {512 + 12, "NOSUCHSERVICE", NONE},
        /* Only the first bogus remote code warns: the warning is rate-limited. */
        {512 + 13, nullptr, BOGUS},
        {512 + 200, nullptr, NONE},
        /* A negative reason is a local close, never a remote one, whatever its bits. */
        {-1 - 512, nullptr, BUG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        log_capture logs;
        // EXPECT_STREQ treats two null pointers as equal, so rows without a word need no branch of
        // their own.
        EXPECT_STREQ(c.word, circuit_end_reason_to_control_string(c.reason));
        EXPECT_EQ(
            c.log == BUG ? 1 : 0,
            logs.count(LOG_WARN, LD_BUG, "Unrecognized reason code " + std::to_string(c.reason)));
        // The line gives the code without its 512, so the row for 525 expects 13.
        EXPECT_EQ(c.log == BOGUS ? 1 : 0, logs.count(LOG_WARN, LD_PROTOCOL,
                                                     "Remote server sent bogus reason code " +
                                                         std::to_string(c.reason - 512)));
        // Needed for 712, whose warning the limiter holds back after 525 has used it up. The
        // limiter's state outlives a row, so 525 must stay ahead of 712 in the table.
        if (c.log == NONE) {
            EXPECT_EQ(0, logs.count_at(LOG_WARN));
        }
    }
}

TEST(Reasons, SocksReplyTexts)
{
    // The codes are ints so that a failure prints a number; a streamed uint8_t would print as a
    // character. 89 and 94 lie just outside the known range of 90 to 93.
    struct {
        int code;
        const char *text;
    } socks4[] = {
        {90, "connection accepted"},
        {91, "server rejected connection"},
        {92, "server cannot connect to identd on this client"},
        {93, "user id does not match identd"},
        {89, "invalid SOCKS 4 response code"},
        {94, "invalid SOCKS 4 response code"},
        {0, "invalid SOCKS 4 response code"},
    };
    for (const auto &c : socks4)
        EXPECT_STREQ(c.text, socks4_response_code_to_string((uint8_t)c.code)) << c.code;
    // 9 is the first code past the known ones and 255 the largest a byte can hold.
    struct {
        int code;
        const char *text;
    } socks5[] = {
        {0, "connection accepted"},
        {1, "general SOCKS server failure"},
        {2, "connection not allowed by ruleset"},
        {3, "Network unreachable"},
        {4, "Host unreachable"},
        {5, "Connection refused"},
        {6, "TTL expired"},
        {7, "Command not supported"},
        {8, "Address type not supported"},
        {9, "unknown reason"},
        {255, "unknown reason"},
    };
    for (const auto &c : socks5)
        EXPECT_STREQ(c.text, socks5_response_code_to_string((uint8_t)c.code)) << c.code;
}

TEST(Reasons, BandwidthWeightRuleNames)
{
    // -1 and 5 are the neighbours of the valid range 0 to 4, and both must give the fallback text.
    struct {
        int rule;
        const char *text;
    } cases[] = {
        {NO_WEIGHTING, "no weighting"},
        {WEIGHT_FOR_EXIT, "weight as exit"},
        {WEIGHT_FOR_MID, "weight as middle node"},
        {WEIGHT_FOR_GUARD, "weight as guard"},
        {WEIGHT_FOR_DIR, "weight as directory"},
        {-1, "unknown rule"},
        {5, "unknown rule"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.text, bandwidth_weight_rule_to_string(c.rule)) << c.rule;
    // Fixes both ends of the range, which keeps -1 and 5 above outside it.
    EXPECT_EQ(0, NO_WEIGHTING);
    EXPECT_EQ(4, WEIGHT_FOR_DIR);
}

} // namespace
