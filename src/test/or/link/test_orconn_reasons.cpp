/*
 * Fixes three mappings in tables: errno values to OR connection end reasons, TLS results to the
 * same reasons, and reasons to the words a controller reads. The functions are called directly,
 * without any connection, and a log capture is added where an unknown code has to leave a warning
 * or a known one must not.
 */
#include "or/link/orconn_reasons.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/crypto/tls.h"
#include "or/or.h"
#include "support/log_capture.h"

namespace
{

TEST(Reasons, ErrnoToOrconnEndReason)
{
    // Many errno values fold into one reason, for example four kinds of unreachable network into
    // NO_ROUTE. Whatever has no row of its own, including 0, falls back to MISC.
    struct {
        int e;
        int reason;
    } cases[] = {
        {EPIPE, END_OR_CONN_REASON_DONE},
        {ECONNREFUSED, END_OR_CONN_REASON_REFUSED},
        {ECONNRESET, END_OR_CONN_REASON_CONNRESET},
        {ETIMEDOUT, END_OR_CONN_REASON_TIMEOUT},
        {ENETDOWN, END_OR_CONN_REASON_NO_ROUTE},
        {ENETUNREACH, END_OR_CONN_REASON_NO_ROUTE},
        {ENOTCONN, END_OR_CONN_REASON_NO_ROUTE},
        {EHOSTUNREACH, END_OR_CONN_REASON_NO_ROUTE},
        {EBADF, END_OR_CONN_REASON_RESOURCE_LIMIT},
        {ENOMEM, END_OR_CONN_REASON_RESOURCE_LIMIT},
        {EACCES, END_OR_CONN_REASON_RESOURCE_LIMIT},
        {EFAULT, END_OR_CONN_REASON_RESOURCE_LIMIT},
        {EINVAL, END_OR_CONN_REASON_RESOURCE_LIMIT},
        {ENFILE, END_OR_CONN_REASON_RESOURCE_LIMIT},
        {EMFILE, END_OR_CONN_REASON_RESOURCE_LIMIT},
        {ENOBUFS, END_OR_CONN_REASON_RESOURCE_LIMIT},
        /* EPERM is a stream reason only. */
        {EPERM, END_OR_CONN_REASON_MISC},
        {0, END_OR_CONN_REASON_MISC},
        {12345, END_OR_CONN_REASON_MISC},
    };
    // The errno is printed on failure because the rows carry no name.
    for (const auto &c : cases)
        EXPECT_EQ(c.reason, errno_to_orconn_end_reason(c.e)) << c.e;
}

TEST(OrConnReasons, TlsResultsAndControllerWords)
{
    // Wanting to read or write is no error, so these results map to DONE along with a clean close.
    // An unknown result such as -42 becomes MISC.
    struct {
        int tls_result, reason;
        const char *word;
    } cases[] = {
        {MOX_TLS_ERR_UNEXPECTED_CLOSE, END_OR_CONN_REASON_IO_ERROR, "IOERROR"},
        {MOX_TLS_ERR_CONN_REFUSED, END_OR_CONN_REASON_REFUSED, "CONNECTREFUSED"},
        {MOX_TLS_ERR_CONN_RESET, END_OR_CONN_REASON_CONNRESET, "CONNECTRESET"},
        {MOX_TLS_ERR_HOST_UNREACHABLE, END_OR_CONN_REASON_NO_ROUTE, "NOROUTE"},
        {MOX_TLS_ERR_TIMED_OUT, END_OR_CONN_REASON_TIMEOUT, "TIMEOUT"},
        {MOX_TLS_CLOSED, END_OR_CONN_REASON_DONE, "DONE"},
        {MOX_TLS_WANT_READ, END_OR_CONN_REASON_DONE, "DONE"},
        {MOX_TLS_WANT_WRITE, END_OR_CONN_REASON_DONE, "DONE"},
        {MOX_TLS_DONE, END_OR_CONN_REASON_DONE, "DONE"},
        {MOX_TLS_ERR_MISC, END_OR_CONN_REASON_MISC, "MISC"},
        {-42, END_OR_CONN_REASON_MISC, "MISC"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.reason, tls_error_to_orconn_end_reason(c.tls_result)) << c.tls_result;
        // The word is looked up from the expected reason and not from the function's result, so an
        // error in one mapping does not also fail the check of the other.
        EXPECT_STREQ(c.word, orconn_end_reason_to_control_string(c.reason));
    }
    EXPECT_STREQ("IDENTITY", orconn_end_reason_to_control_string(END_OR_CONN_REASON_OR_IDENTITY));
    EXPECT_STREQ("RESOURCELIMIT",
                 orconn_end_reason_to_control_string(END_OR_CONN_REASON_RESOURCE_LIMIT));
    EXPECT_STREQ("PT_MISSING", orconn_end_reason_to_control_string(END_OR_CONN_REASON_PT_MISSING));
    // Started only here, so the count below belongs to code 77 alone.
    log_capture logs;
    EXPECT_STREQ("UNKNOWN", orconn_end_reason_to_control_string(77));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Unrecognized or_conn reason code 77"));
}

TEST(OrConnReasons, EveryControllerWord)
{
    // The index is the reason number, so the order matters: words[1] is DONE and words[10] is
    // MISC.
    const char *const words[] = {
        "",        "DONE",    "CONNECTREFUSED", "IDENTITY",   "CONNECTRESET", "TIMEOUT",
        "NOROUTE", "IOERROR", "RESOURCELIMIT",  "PT_MISSING", "MISC"};
    // Ties the table to the highest reason. If MISC moves because a reason is added, this stops
    // compiling until the table gets its word.
    static_assert(sizeof(words) / sizeof(words[0]) == END_OR_CONN_REASON_MISC + 1);
    log_capture logs;
    for (int r = 0; r <= END_OR_CONN_REASON_MISC; r++)
        EXPECT_STREQ(words[r], orconn_end_reason_to_control_string(r)) << r;
    /* No reason at all has no word, and is no bug. */
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
    // -1 and 11 are the nearest values outside the valid range 0 to 10. Each gives UNKNOWN and one
    // warning, hence the count of 2.
    EXPECT_STREQ("UNKNOWN", orconn_end_reason_to_control_string(-1));
    EXPECT_STREQ("UNKNOWN", orconn_end_reason_to_control_string(11));
    EXPECT_EQ(2, logs.count(LOG_WARN, LD_BUG, "Unrecognized or_conn reason code"));
}

} // namespace
