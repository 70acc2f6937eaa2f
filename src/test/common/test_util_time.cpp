/* Tests of the time helpers and the warning rate limiter. */
#include "common/util_time.h"

#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Checks calendar conversion, time formatting and parsing, time differences, the cached clock and
// the warning rate limiter, mostly by running a table of inputs through one loop per test. Log
// output counts as part of the result: one process-wide capture is created before the first test,
// and a test clears it just before a call whose messages it wants to judge. Results are often
// preset to a value the call could not produce, so that an output left unwritten shows up.
// Expected values come either from fixed numbers or from the C library's own conversions.
log_capture *g_log = nullptr; /* created once logging is up, kept for the run */

// googletest calls SetUp once, after main has begun and before the first test, so the tests can
// use g_log without a null check. The capture is not deleted afterwards.
class LogCapture : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        init_logging(1);
        g_log = new log_capture;
    }
};
// Registration happens during static initialisation, which is early enough because the environment
// only has to be known before the tests are run. googletest takes ownership of the object, so it
// must not be deleted here.
const auto *const g_env = ::testing::AddGlobalTestEnvironment(new LogCapture);

// Looks for a substring in each captured message, so callers can leave out the parts that vary. It
// sees whatever was captured since the last clear, and a test that skips the clear may match a
// message from an earlier call.
bool logged_containing(const std::string &needle)
{
    for (const auto &l : g_log->lines()) {
        if (l.msg.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

// Holds a text in a heap block of exactly its length plus the terminator. A parser that reads
// beyond the terminator leaves the allocation, which a memory checker can report, while a string
// literal or a std::string buffer could hide the mistake.
struct exact_str {
    explicit exact_str(const std::string &s) : p((char *)mox_malloc(s.size() + 1))
    {
        memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    ~exact_str() { mox_free(p); }
    // The destructor frees p, so a copy of the object would free the same block twice.
    exact_str(const exact_str &) = delete;
    exact_str &operator=(const exact_str &) = delete;
    char *p;
};

struct tm make_tm(int year, int mon, int mday, int hour, int min, int sec)
{
    struct tm tm;
    // Clears the fields that have no parameter, such as tm_wday, tm_yday and tm_isdst, which would
    // otherwise hold stack garbage.
    memset(&tm, 0, sizeof(tm));
    // struct tm counts years from 1900 and months from 0, so November 1994 becomes year 94, month
    // 10. Nothing is range checked, which lets the tables build impossible dates: month 13 is
    // stored as 12 and month 0 as -1.
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return tm;
}

std::string iso(time_t t)
{
    // ISO_TIME_LEN leaves out the terminator, hence the extra byte.
    char buf[ISO_TIME_LEN + 1];
    format_iso_time(buf, t);
    return buf;
}

/* time_t is 64 bits here: the 32-bit end of time (2038-01-19 03:14:07) is no bound, and the
 * latest time is the end of year 9999, the last one the four-digit text forms can carry. */
static_assert(sizeof(time_t) == 8);
constexpr time_t END_OF_9999 = 253402300799;     /* 9999-12-31 23:59:59 */
constexpr time_t START_OF_YEAR_1 = -62135596800; /* 0001-01-01 00:00:00 */

} // namespace

/* ---- Calendar ---- */

TEST(UtilTime, TimegmTable)
{
    // Each row gives a broken-down time, the return code and the value expected in the output. The
    // leap second 2016-12-31 23:59:60 is accepted and gives 1483228800, the same value as
    // 2017-01-01 00:00:00. The year 2100 is not a leap year, so its February 29 is refused, while
    // 2000-02-29 converts.
    struct {
        struct tm tm;
        int result;
        time_t value;
    } cases[] = {
        {make_tm(2000, 2, 29, 0, 0, 0), 0, 951782400},
        {make_tm(1970, 1, 1, 0, 0, 0), 0, 0},
        {make_tm(1994, 11, 6, 8, 49, 37), 0, 784111777},
        {make_tm(2016, 12, 31, 23, 59, 60), 0, 1483228800}, /* leap second */
        /* Past the 32-bit end of time: fits our time_t. */
        {make_tm(2038, 1, 19, 3, 14, 8), 0, 2147483648},
        {make_tm(2100, 3, 1, 0, 0, 0), 0, 4107542400},
        {make_tm(9999, 12, 31, 23, 59, 59), 0, END_OF_9999},
        {make_tm(1900, 2, 29, 0, 0, 0), -1, 0},
        {make_tm(2001, 2, 29, 0, 0, 0), -1, 0},
        {make_tm(2100, 2, 29, 0, 0, 0), -1, 0},
        {make_tm(1969, 12, 31, 23, 59, 59), -1, 0},
        {make_tm(2000, 13, 1, 0, 0, 0), -1, 0},
        {make_tm(2000, 0, 1, 0, 0, 0), -1, 0},
        {make_tm(2000, 4, 31, 0, 0, 0), -1, 0},
        {make_tm(2000, 1, 0, 0, 0, 0), -1, 0},
        {make_tm(2000, 1, 1, 24, 0, 0), -1, 0},
        {make_tm(2000, 1, 1, -1, 0, 0), -1, 0},
        {make_tm(2000, 1, 1, 0, 60, 0), -1, 0},
        {make_tm(2000, 1, 1, 0, 0, 61), -1, 0},
        {make_tm(2000, 1, 1, 0, 0, -1), -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.tm.tm_year + 1900) + "-" + std::to_string(c.tm.tm_mon + 1) +
                     "-" + std::to_string(c.tm.tm_mday));
        // Without this, the warning of an earlier failing row would satisfy the check for a later
        // one.
        g_log->clear();
        // A preset that no row expects: the failing rows want 0, so they also prove that the
        // output is overwritten on failure.
        time_t t = 12345;
        EXPECT_EQ(mox_timegm(&c.tm, &t), c.result);
        EXPECT_EQ(t, c.value);
        // Ties the warning to the result in both directions: a refused time must log it and an
        // accepted one must not.
        EXPECT_EQ(logged_containing("Out-of-range argument to mox_timegm"), c.result < 0);
    }
}

TEST(UtilTime, TimegmYearLimits)
{
    /* tm_year at INT32_MAX - 1900 is out of range; one below converts, since the result of
     * any such year fits a 64-bit time_t ("Result does not fit" cannot happen here). */
    struct tm tm = make_tm(1970, 1, 1, 0, 0, 0);
    time_t t = 1;
    // Adding 1900 gives a calendar year of exactly INT32_MAX, the first one refused. The accepted
    // case further down is INT32_MAX - 1901, whose calendar year is INT32_MAX - 1.
    tm.tm_year = INT32_MAX - 1900;
    EXPECT_EQ(mox_timegm(&tm, &t), -1);
    EXPECT_EQ(t, 0);
    // Here the addition of 1900 would overflow a 32-bit int, so the refusal must not depend on a
    // wrapped sum.
    tm.tm_year = INT32_MAX;
    EXPECT_EQ(mox_timegm(&tm, &t), -1);
    tm.tm_year = INT32_MIN;
    EXPECT_EQ(mox_timegm(&tm, &t), -1);
    tm.tm_year = INT32_MAX - 1901;
    EXPECT_EQ(mox_timegm(&tm, &t), 0);
    EXPECT_GT(t, END_OF_9999);
}

TEST(UtilTime, GmtimeTimegmRoundTrip)
{
    /* Against the C library's own UTC conversion, over the whole range the text forms carry. */
    std::vector<time_t> times = {0,         1,          59,         60,         86399,      86400,
                                 951782400, 2147483647, 2147483648, 4107542400, END_OF_9999};
    // A fixed seed for a xorshift generator, so each run tests the same 2000 times and a failure
    // can be repeated. The state must not be zero, since xorshift would then stay at zero.
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 2000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The remainder lies between 0 and END_OF_9999, both included. Negative times are left out
        // because mox_timegm refuses dates before 1970, so they could not make the trip back.
        times.push_back((time_t)(x % (uint64_t)(END_OF_9999 + 1)));
    }
    for (time_t t : times) {
        struct tm mine, libc;
        ASSERT_EQ(mox_gmtime_r(&t, &mine), &mine);
        ASSERT_NE(gmtime_r(&t, &libc), nullptr);
        EXPECT_EQ(mine.tm_year, libc.tm_year);
        EXPECT_EQ(mine.tm_yday, libc.tm_yday);
        EXPECT_EQ(mine.tm_wday, libc.tm_wday);
        // No time in the list is negative, so -1 cannot be mistaken for a converted value.
        time_t back = -1;
        ASSERT_EQ(mox_timegm(&mine, &back), 0) << t;
        EXPECT_EQ(back, t);
        // Compares with the library's inverse as well. A pair of matching errors in mox_gmtime_r
        // and mox_timegm would cancel out in the round trip alone.
        EXPECT_EQ(back, timegm(&libc));
    }
}

TEST(UtilTime, GmtimeClampsAndFailures)
{
    // The expected fields for both ends of the range come from the C library, which can break down
    // these two times, so the clamped results are compared with a real date, weekday and day of
    // year included.
    struct tm end, start;
    const time_t e = END_OF_9999, s = START_OF_YEAR_1;
    ASSERT_NE(gmtime_r(&e, &end), nullptr);
    ASSERT_NE(gmtime_r(&s, &start), nullptr);

    // The first three rows are times the library can convert but whose year falls outside 1 to
    // 9999, and these are clamped without a message. In the last two the year does not fit the int
    // in struct tm, so the library call itself fails and that failure is logged.
    struct {
        time_t t;
        const struct tm *expect;
        const char *message; /* null: nothing logged */
    } cases[] = {
        {END_OF_9999 + 1, &end, nullptr},
        {END_OF_9999 + 86400 * 400, &end, nullptr},
        {START_OF_YEAR_1 - 1, &start, nullptr},
        /* The library cannot break these down at all; each takes the end on its side. */
        {INT64_MAX, &end, "gmtime(9223372036854775807) failed with error "},
        {INT64_MIN, &start, "gmtime(-9223372036854775808) failed with error "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.t);
        g_log->clear();
        struct tm r;
        // The fill pattern makes any field the call leaves unset differ from the expected one.
        memset(&r, 0x55, sizeof(r));
        EXPECT_EQ(mox_gmtime_r(&c.t, &r), &r);
        EXPECT_EQ(r.tm_year, c.expect->tm_year);
        EXPECT_EQ(r.tm_mon, c.expect->tm_mon);
        EXPECT_EQ(r.tm_mday, c.expect->tm_mday);
        EXPECT_EQ(r.tm_hour, c.expect->tm_hour);
        EXPECT_EQ(r.tm_min, c.expect->tm_min);
        EXPECT_EQ(r.tm_sec, c.expect->tm_sec);
        EXPECT_EQ(r.tm_yday, c.expect->tm_yday);
        /* the clamped weekday is the true weekday of that date */
        EXPECT_EQ(r.tm_wday, c.expect->tm_wday);
        if (c.message) {
            EXPECT_TRUE(logged_containing(c.message));
        } else {
            EXPECT_TRUE((g_log->size() == 0));
        }
    }
    // Every row clears the log, so what remains here belongs to the last row, INT64_MIN, which is
    // moved up to year 1.
    EXPECT_TRUE(logged_containing("Rounding up to 0001"));

    g_log->clear();
    struct tm r;
    memset(&r, 0x55, sizeof(r));
    // A null time pointer has no side to clamp to. The result comes back zeroed, with tm_mday 0
    // marking it as no real date, and the log reports the time as 0.
    EXPECT_EQ(mox_gmtime_r(nullptr, &r), &r);
    EXPECT_EQ(r.tm_year, 0);
    EXPECT_EQ(r.tm_mday, 0);
    EXPECT_TRUE(logged_containing("gmtime(0) failed with error"));
    EXPECT_TRUE(logged_containing("can't recover"));

    // The local-time variant must handle a library failure in the same way. Only the year and the
    // messages are compared here.
    const time_t big = INT64_MAX;
    g_log->clear();
    EXPECT_EQ(mox_localtime_r(&big, &r), &r);
    EXPECT_EQ(r.tm_year, 9999 - 1900);
    EXPECT_TRUE(logged_containing("localtime(9223372036854775807) failed"));
    EXPECT_TRUE(logged_containing("Rounding down to 9999"));
}

/* ---- Formatting ---- */

TEST(UtilTime, FormatForms)
{
    char buf[64];
    format_rfc1123_time(buf, 784111777);
    EXPECT_STREQ(buf, "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(strlen(buf), RFC1123_TIME_LEN);
    format_rfc1123_time(buf, END_OF_9999);
    EXPECT_STREQ(buf, "Fri, 31 Dec 9999 23:59:59 GMT");
    format_rfc1123_time(buf, 0);
    EXPECT_STREQ(buf, "Thu, 01 Jan 1970 00:00:00 GMT");

    format_iso_time(buf, 784111777);
    EXPECT_STREQ(buf, "1994-11-06 08:49:37");
    EXPECT_EQ(strlen(buf), ISO_TIME_LEN);
    format_iso_time_nospace(buf, 784111777);
    EXPECT_STREQ(buf, "1994-11-06T08:49:37");

    // The microseconds are padded with zeros to six digits, so 123 becomes .000123. Without the
    // padding it would read as 123 thousandths.
    struct timeval tv = {784111777, 123};
    format_iso_time_nospace_usec(buf, &tv);
    EXPECT_STREQ(buf, "1994-11-06T08:49:37.000123");
    EXPECT_EQ(strlen(buf), ISO_TIME_USEC_LEN);
    tv.tv_usec = 999999;
    format_iso_time_nospace_usec(buf, &tv);
    EXPECT_STREQ(buf, "1994-11-06T08:49:37.999999");
    /* A bad microsecond count must not run past the 27-byte buffer. */
    char exact[ISO_TIME_USEC_LEN + 1];
    // Nine digits instead of six. The result must still be cut to ISO_TIME_USEC_LEN characters and
    // be terminated, and the digits that come out are not checked.
    tv.tv_usec = 123456789;
    format_iso_time_nospace_usec(exact, &tv);
    EXPECT_EQ(strlen(exact), ISO_TIME_USEC_LEN);

    /* Times past the clamp format as the last second of 9999. */
    format_iso_time(buf, INT64_MAX / 2);
    // INT64_MAX / 2 seconds is still over a hundred billion years, more than the year field of
    // struct tm can hold, so this goes through the failing library call and not just the range
    // check.
    EXPECT_STREQ(buf, "9999-12-31 23:59:59");
}

TEST(UtilTime, FormatLocalIsoTime)
{
    const char *old = getenv("TZ");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable. From here on, old only tells whether TZ was set at all.
    const std::string saved = old ? old : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    char buf[ISO_TIME_LEN + 1];
    format_local_iso_time(buf, 784111777);
    EXPECT_STREQ(buf, "1994-11-06 08:49:37");
    setenv("TZ", "EST5", 1);
    // localtime_r is not required to look at TZ again by itself, so each change of the variable is
    // followed by tzset. EST5 means five hours behind UTC, which turns 08:49:37 into 03:49:37.
    tzset();
    format_local_iso_time(buf, 784111777);
    EXPECT_STREQ(buf, "1994-11-06 03:49:37");
    /* the UTC forms ignore the zone */
    EXPECT_EQ(iso(784111777), "1994-11-06 08:49:37");
    // The environment belongs to the whole process, so the former zone is put back for the tests
    // that follow. A variable that was not set is removed, since setting it to an empty text is a
    // different state.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(UtilTime, FormatTimeInterval)
{
    // The sign is dropped and the largest unit decides the form: seconds appear only below one
    // hour and hours are the first unit to go along with days. So 90061 = 86400 + 3600 + 60 + 1
    // prints one day, one hour and one minute, and the last second is lost. LONG_MIN needs its own
    // row because its negation does not fit a long.
    struct {
        long interval;
        const char *out;
    } cases[] = {
        {-90, "1 minutes, 30 seconds"},
        {86400, "1 days, 0 hours, 0 minutes"},
        {59, "59 seconds"},
        {0, "0 seconds"},
        {60, "1 minutes, 0 seconds"},
        {3600, "1 hours, 0 minutes"},
        {90061, "1 days, 1 hours, 1 minutes"},
        {-86399, "23 hours, 59 minutes"},
        {LONG_MAX, "106751991167300 days, 15 hours, 30 minutes"},
        /* the most negative value counts as the most positive one */
        {LONG_MIN, "106751991167300 days, 15 hours, 30 minutes"},
    };
    for (const auto &c : cases) {
        char buf[64];
        const int r = format_time_interval(buf, sizeof(buf), c.interval);
        EXPECT_STREQ(buf, c.out) << c.interval;
        // On success the return value is the length without the terminator.
        EXPECT_EQ(r, (int)strlen(c.out));
    }
    // Eight bytes hold seven characters and the terminator, so the text is cut after "1 days,".
    // Truncation returns -1 but still leaves a terminated string.
    char small[8];
    EXPECT_EQ(format_time_interval(small, sizeof(small), 86400), -1);
    EXPECT_STREQ(small, "1 days,");
}

/* ---- Parsing ---- */

TEST(UtilTime, ParseRfc1123)
{
    // In a failing row, a null message means that nothing at all may be logged. The date is fixed
    // at 29 characters: a text of another length is refused silently, and one of the right length
    // with bad contents is refused with a warning. In 9999 even a leap second is refused, since it
    // would give END_OF_9999 + 1.
    struct {
        const char *text;
        int result;
        time_t value;
        const char *message;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 784111777, nullptr},
        /* the weekday is not checked */
        {"Xyz, 06 Nov 1994 08:49:37 GMT", 0, 784111777, nullptr},
        {"Thu, 29 Feb 1996 00:00:00 GMT", 0, 825552000, nullptr},
        {"Sat, 31 Dec 2016 23:59:60 GMT", 0, 1483228800, nullptr},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 0, END_OF_9999, nullptr},
        {"Sun, 06 nov 1994 08:49:37 GMT", -1, 0,
         "Got invalid RFC1123 time \"Sun, 06 nov 1994 "
         "08:49:37 GMT\": No such month"},
        {"Sun, 06 Nox 1994 08:49:37 GMT", -1, 0, ": No such month"},
        {"Fri, 30 Feb 1996 00:00:00 GMT", -1, 0, "Got invalid RFC1123 time \"Fri, 30 Feb"},
        {"Fri, 31 Apr 1996 00:00:00 GMT", -1, 0, "Got invalid RFC1123 time"},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1, 0, "Got invalid RFC1123 time"},
        {"Sun, 06 Nov 1994 24:49:37 GMT", -1, 0, "Got invalid RFC1123 time"},
        {"Sun, 06 Nov 1994 08:60:37 GMT", -1, 0, "Got invalid RFC1123 time"},
        {"Sun, 06 Nov 1994 08:49:61 GMT", -1, 0, "Got invalid RFC1123 time"},
        {"Sun, 00 Nov 1994 08:49:37 GMT", -1, 0, "Got invalid RFC1123 time"},
        /* the closing zone must match, though the length is right */
        {"Sun, 06 Nov 1994 08:49:37 UTC", -1, 0, "Got invalid RFC1123 time"},
        {"Sun, 06 Nov 1994 08:49:3x GMT", -1, 0, "Got invalid RFC1123 time"},
        {"Sun, 06 Nov 1994 08:49:37 GMX", -1, 0, "Got invalid RFC1123 time"},
        {"Sun, 06 Nov 1994 08:49:37 GM ", -1, 0, "Got invalid RFC1123 time"},
        {"Sun,  6 Nov 1994 08:49:37 GMT", -1, 0, "Got invalid RFC1123 time"},
        /* a five-digit year fits 29 characters with a one-digit day; the forms stop at 9999 */
        {"Sun, 6 Nov 19944 08:49:37 GMT", -1, 0, "Got invalid RFC1123 time"},
        {"Fri, 31 Dec 9999 23:59:60 GMT", -1, 0, "Got invalid RFC1123 time"},
        /* any other length fails silently */
        {"Sun, 06 Nov 1994 08:49:37 GMT ", -1, 0, nullptr},
        {"Sun, 6 Nov 1994 08:49:37 GMT", -1, 0, nullptr},
        {"", -1, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        g_log->clear();
        exact_str s(c.text);
        // 99 is not a value in the table, so a 0 after a failure proves that the parser wrote it.
        time_t t = 99;
        EXPECT_EQ(parse_rfc1123_time(s.p, &t), c.result);
        EXPECT_EQ(t, c.value);
        if (c.message) {
            EXPECT_TRUE(logged_containing(c.message));
        } else if (c.result < 0) {
            EXPECT_TRUE((g_log->size() == 0));
        }
    }
}

TEST(UtilTime, ParseIso)
{
    // The strict and the lenient parser differ only on text after the seconds: "00:00:00Z" fails
    // the first and passes the second. For those rows the value column describes the lenient
    // result and the message the strict failure.
    struct {
        const char *text;
        int strict_result, lenient_result;
        time_t value;
        const char *message;
    } cases[] = {
        {"2016-01-01 00:00:00", 0, 0, 1451606400, nullptr},
        {"2016-02-29 12:34:56", 0, 0, 1456749296, nullptr},
        {"2016-1-1 0:0:0", 0, 0, 1451606400, nullptr},
        {"1994-11-06 08:49:37", 0, 0, 784111777, nullptr},
        {"9999-12-31 23:59:59", 0, 0, END_OF_9999, nullptr},
        {"2038-01-19 03:14:08", 0, 0, 2147483648, nullptr},
        {"2016-01-01 00:00:00Z", -1, 0, 1451606400,
         "ISO time \"2016-01-01 00:00:00Z\" was "
         "unparseable"},
        {"2016-01-01 00:00:00 junk", -1, 0, 1451606400, "was unparseable"},
        {"2016-13-01 00:00:00", -1, -1, 0, "ISO time \"2016-13-01 00:00:00\" was nonsensical"},
        {"2016-00-01 00:00:00", -1, -1, 0, "was nonsensical"},
        {"2016-01-32 00:00:00", -1, -1, 0, "was nonsensical"},
        {"2016-01-01 24:00:00", -1, -1, 0, "was nonsensical"},
        {"2016-01-01 00:60:00", -1, -1, 0, "was nonsensical"},
        {"2016-01-01 00:00:61", -1, -1, 0, "was nonsensical"},
        {"1969-12-31 23:59:59", -1, -1, 0, "was nonsensical"},
        /* February 30 passes the first check and fails in the calendar conversion */
        {"2016-02-30 00:00:00", -1, -1, 0, "Out-of-range argument to mox_timegm"},
        /* the text forms carry four-digit years */
        {"10000-01-01 00:00:00", -1, -1, 0, "was nonsensical"},
        {"9999-12-31 23:59:60", -1, -1, 0, "was nonsensical"},
        {"4294967296-01-01 00:00:00", -1, -1, 0, "was unparseable"},
        {"2016-01-01T00:00:00", -1, -1, 0, "was unparseable"},
        {"2016-01-01  00:00:00", -1, -1, 0, "was unparseable"},
        {" 2016-01-01 00:00:00", -1, -1, 0, "was unparseable"},
        {"2016-01-01", -1, -1, 0, "was unparseable"},
        {"", -1, -1, 0, "was unparseable"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        exact_str s(c.text);
        time_t t = 99;
        g_log->clear();
        EXPECT_EQ(parse_iso_time(s.p, &t), c.strict_result);
        // A failed parse must leave 0, whatever the value column holds for the lenient call.
        EXPECT_EQ(t, c.strict_result == 0 ? c.value : 0);
        // The message is judged before the lenient call runs, so the log holds only what the
        // strict one wrote.
        if (c.message && c.strict_result < 0) {
            EXPECT_TRUE(logged_containing(c.message));
        }
        t = 99;
        // The last argument, 0, selects the lenient mode that tolerates trailing text.
        EXPECT_EQ(parse_iso_time_(s.p, &t, 0), c.lenient_result);
        EXPECT_EQ(t, c.lenient_result == 0 ? c.value : 0);
    }
}

TEST(UtilTime, ParseIsoTruncationSweep)
{
    /* Every prefix fails or gives a time that formats back to itself; only the prefixes ending
     * in a seconds digit parse. */
    const std::string text = "2016-02-29 12:34:56";
    int n_ok = 0;
    // The bound leaves out the full text, so the longest prefix is "2016-02-29 12:34:5". It parses
    // as second 5, is formatted as 12:34:05 and must parse back to the same time. One character
    // less ends in a colon and fails.
    for (size_t n = 0; n < text.size(); ++n) {
        exact_str s(text.substr(0, n));
        time_t t;
        if (parse_iso_time(s.p, &t) == 0) {
            ++n_ok;
            time_t again;
            ASSERT_EQ(parse_iso_time(iso(t).c_str(), &again), 0);
            EXPECT_EQ(again, t);
        }
        // The longest prefix here has 18 characters, and an RFC 1123 date needs 29.
        EXPECT_EQ(parse_rfc1123_time(s.p, &t), -1);
    }
    EXPECT_EQ(n_ok, 1); /* "...12:34:5" */

    const std::string rfc = "Sun, 06 Nov 1994 08:49:37 GMT";
    for (size_t n = 0; n < rfc.size(); ++n) {
        exact_str s(rfc.substr(0, n));
        time_t t;
        EXPECT_EQ(parse_rfc1123_time(s.p, &t), -1) << n;
    }
}

TEST(UtilTime, ParseHttp)
{
    // Expected fields use the conventions of struct tm, so November 1994 is month 10 of year 94
    // and 2016 is year 116. A two-digit 94 gives the same year as 1994. Month names are matched
    // without regard to case, unlike in parse_rfc1123_time.
    struct {
        const char *text;
        int result;
        int year, mon, mday, hour, min, sec;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 0, 94, 10, 6, 8, 49, 37},
        {"Sun, 06 nov 1994 08:49:37 GMT", 0, 94, 10, 6, 8, 49, 37},
        {"Sun, 06 NOV 1994 08:49:37 GMT", 0, 94, 10, 6, 8, 49, 37},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0, 94, 10, 6, 8, 49, 37},
        {"Sun Nov 16 08:49:37 1994", 0, 94, 10, 16, 8, 49, 37},
        {"Sun, 06 Nov 2016 23:59:60 GMT", 0, 116, 10, 6, 23, 59, 60},
        /* "GMT" is not checked once six fields are read */
        {"Sun, 06 Nov 1994 08:49:37", 0, 94, 10, 6, 8, 49, 37},
        {"Sun Nov  6 08:49:37 1994", -1, 0, 0, 0, 0, 0, 0},
        {"Sun,06 Nov 1994 08:49:37 GMT", -1, 0, 0, 0, 0, 0, 0},
        {"Sun, 06 Foo 1994 08:49:37 GMT", -1, 0, 0, 0, 0, 0, 0},
        {"Sun, 06 Nov 1994 24:49:37 GMT", -1, 0, 0, 0, 0, 0, 0},
        {"Sun, 06 Nov 1994 08:60:37 GMT", -1, 0, 0, 0, 0, 0, 0},
        {"Sun, 06 Nov 1994 08:49:61 GMT", -1, 0, 0, 0, 0, 0, 0},
        {"Sun, 32 Nov 1994 08:49:37 GMT", -1, 0, 0, 0, 0, 0, 0},
        {"Sun, 00 Nov 1994 08:49:37 GMT", -1, 0, 0, 0, 0, 0, 0},
        {"Sun, 06 Nov 1899 08:49:37 GMT", -1, 0, 0, 0, 0, 0, 0},
        {"Sun, 06 Nov 1994 08:49", -1, 0, 0, 0, 0, 0, 0},
        {"Sun Nov 16 08:49:37", -1, 0, 0, 0, 0, 0, 0},
        {"", -1, 0, 0, 0, 0, 0, 0},
        {",", -1, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        exact_str s(c.text);
        struct tm tm;
        memset(&tm, 0x55, sizeof(tm));
        g_log->clear();
        EXPECT_EQ(parse_http_time(s.p, &tm), c.result);
        // Nothing may be logged for accepted or for refused input.
        EXPECT_TRUE((g_log->size() == 0));
        if (c.result == 0) {
            EXPECT_EQ(tm.tm_year, c.year);
            EXPECT_EQ(tm.tm_mon, c.mon);
            EXPECT_EQ(tm.tm_mday, c.mday);
            EXPECT_EQ(tm.tm_hour, c.hour);
            EXPECT_EQ(tm.tm_min, c.min);
            EXPECT_EQ(tm.tm_sec, c.sec);
            // The parser sets the weekday and the day of the year to 0 and does not work them out;
            // November 6 would be day 309. The 0x55 fill shows that the zeros are really written.
            EXPECT_EQ(tm.tm_wday, 0);
            EXPECT_EQ(tm.tm_yday, 0);
        }
    }
    /* the formatter's output is accepted and converts back */
    char buf[RFC1123_TIME_LEN + 1];
    // This is 2015-12-31 23:59:59, the last second before 1451606400, so an error of one second
    // would also change the year.
    format_rfc1123_time(buf, 1451606399);
    struct tm tm;
    ASSERT_EQ(parse_http_time(buf, &tm), 0);
    time_t t;
    ASSERT_EQ(mox_timegm(&tm, &t), 0);
    EXPECT_EQ(t, 1451606399);

    /* Truncation sweep: a prefix parses exactly when it holds every field, that is from the
     * first digit of the seconds on (all of the year for the asctime form). */
    struct {
        std::string text;
        // The smallest prefix length that parses. In the first form 23 characters end in the colon
        // after the minutes, and the 24th adds the 3 of the seconds. The third form needs all its
        // 24 characters, because 23 leave the year as 199.
        size_t shortest;
    } sweeps[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 24},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 25},
        {"Sun Nov 16 08:49:37 1994", 24}, /* a year before 1900 is refused */
    };
    for (const auto &sw : sweeps) {
        for (size_t n = 0; n <= sw.text.size(); ++n) {
            exact_str s(sw.text.substr(0, n));
            EXPECT_EQ(parse_http_time(s.p, &tm), n >= sw.shortest ? 0 : -1)
                << sw.text << " prefix " << n;
        }
    }
}

/* ---- Differences ---- */

TEST(UtilTime, Differences)
{
    // Swapping the two times changes the sign of the microsecond result. For milliseconds a
    // remainder of 499 microseconds gives 0 and one of 500 gives 1, while -1000500 microseconds
    // gives -1000.
    struct {
        struct timeval start, end;
        long udiff, mdiff;
    } cases[] = {
        {{5, 999999}, {6, 0}, 1, 1},
        {{0, 0}, {1, 500}, 1000500, 1001},
        {{1, 500}, {0, 0}, -1000500, -1000},
        {{0, 0}, {0, 499}, 499, 0},
        {{0, 0}, {0, 500}, 500, 1},
        {{10, 0}, {10, 0}, 0, 0},
        {{0, 0}, {2147, 0}, 2147000000, 2147000},
        {{0, 0}, {2148, 0}, 2148000000, 2148000}, /* past the 32-bit bound: fits our long */
    };
    for (const auto &c : cases) {
        g_log->clear();
        EXPECT_EQ(tv_udiff(&c.start, &c.end), c.udiff);
        EXPECT_EQ(tv_mdiff(&c.start, &c.end), c.mdiff);
        EXPECT_TRUE((g_log->size() == 0));
    }

    /* long is 64 bits here, so the bounds are LONG_MAX / 10^6 and LONG_MAX / 10^3 seconds
     * rather than 2147 and 2147483. */
    const long ubound = LONG_MAX / 1000000, mbound = LONG_MAX / 1000;
    struct timeval zero = {0, 0}, far_ok = {ubound - 1, 0}, far_bad = {ubound, 0};
    EXPECT_EQ(tv_udiff(&zero, &far_ok), (ubound - 1) * 1000000);
    g_log->clear();
    EXPECT_EQ(tv_udiff(&zero, &far_bad), LONG_MAX);
    EXPECT_TRUE(logged_containing("comparing times on microsecond detail too far apart: " +
                                  std::to_string(ubound) + " seconds"));
    /* backwards: -(bound + 2) seconds is past the bound; -(bound + 1) is within it, but its
     * microseconds do not fit a long */
    struct timeval back_bad = {ubound + 2, 0}, back_overflow = {ubound + 1, 0};
    g_log->clear();
    EXPECT_EQ(tv_udiff(&back_bad, &zero), LONG_MAX);
    EXPECT_TRUE(logged_containing("microsecond detail too far apart"));
    g_log->clear();
    EXPECT_EQ(tv_udiff(&back_overflow, &zero), LONG_MAX);
    EXPECT_TRUE(logged_containing("microsecond detail too far apart"));
    // Going backwards the limit lies one second further than going forward: -ubound seconds is
    // still converted, and its microseconds fit a long.
    struct timeval back_ok = {ubound, 0};
    EXPECT_EQ(tv_udiff(&back_ok, &zero), -ubound * 1000000);

    struct timeval m_ok = {mbound - 1, 0}, m_bad = {mbound, 0};
    EXPECT_EQ(tv_mdiff(&zero, &m_ok), (mbound - 1) * 1000);
    g_log->clear();
    EXPECT_EQ(tv_mdiff(&zero, &m_bad), LONG_MAX);
    EXPECT_TRUE(logged_containing("comparing times on millisecond detail too far apart: " +
                                  std::to_string(mbound) + " seconds"));

    /* differences that do not even fit a long do not overflow */
    struct timeval lo = {LONG_MIN, 0}, hi = {LONG_MAX, 0};
    EXPECT_EQ(tv_udiff(&lo, &hi), LONG_MAX);
    EXPECT_EQ(tv_mdiff(&hi, &lo), LONG_MAX);

    // Rounds to the nearest millisecond: 1.499999 s gives 1500, 1.499499 s gives 1499 and 1.999500
    // s carries over to 2000. A time too large for the result saturates at INT64_MAX.
    struct {
        struct timeval tv;
        int64_t ms;
    } msec[] = {
        {{1, 499999}, 1500}, {{1, 499499}, 1499}, {{1, 999500}, 2000},
        {{0, 0}, 0},         {{-1, 0}, -1000},    {{LONG_MAX, 0}, INT64_MAX},
    };
    for (const auto &c : msec)
        EXPECT_EQ(tv_to_msec(&c.tv), c.ms) << c.tv.tv_sec << "." << c.tv.tv_usec;
}

/* ---- Clock and cached time ---- */

TEST(UtilTime, ClockAndApproxTime)
{
    struct timeval tv;
    mox_gettimeofday(&tv);
    EXPECT_GT(tv.tv_sec, 1451606400); /* after 2016 */
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);

    // The cached time is whatever was stored last, even if that goes backwards, and it stays in
    // the process after this test.
    update_approx_time(1234);
    EXPECT_EQ(approx_time(), 1234);
    update_approx_time(0);
    EXPECT_EQ(approx_time(), 0);
}

/* ---- Rate limiter ---- */

TEST(UtilTime, RateLimiter)
{
    ratelim_t lim = RATELIM_INIT(60);
    // One limiter goes through all the steps, so their order matters. The call at 1000 passes,
    // those at 1010 and 1020 are counted, and 1060 passes because 1000 + 60 is reached, reporting
    // 2 and starting a new count. 1119 is one second short of 1120. The empty suffix at 5000 means
    // that nothing was suppressed since the previous pass.
    struct {
        time_t now;
        const char *suffix; /* null: suppressed */
    } steps[] = {
        {1000, ""},
        {1010, nullptr},
        {1020, nullptr},
        {1060, " [2 similar message(s) suppressed in last 60 seconds]"},
        {1119, nullptr},
        {1120, " [1 similar message(s) suppressed in last 60 seconds]"},
        {5000, ""},
        /* a clock that stepped back keeps suppressing until the rate has passed again */
        {10, nullptr},
    };
    for (const auto &s : steps) {
        char *r = rate_limit_log(&lim, s.now);
        if (s.suffix) {
            ASSERT_NE(r, nullptr) << s.now;
            EXPECT_STREQ(r, s.suffix);
        } else {
            EXPECT_EQ(r, nullptr) << s.now;
        }
        // The suffix is allocated for the caller, who has to free it.
        mox_free(r);
    }
    // The suppressed call at time 10 raised the count but left last_allowed at 5000.
    EXPECT_EQ(lim.n_calls_since_last_time, 1);
    EXPECT_EQ(lim.last_allowed, 5000);

    /* rate 0 lets everything through */
    ratelim_t open = RATELIM_INIT(0);
    // The same second three times: with rate 0 the next allowed moment is the last one itself, so
    // nothing is suppressed and each suffix is empty.
    for (time_t now : {5, 5, 5}) {
        char *r = rate_limit_log(&open, now);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, "");
        mox_free(r);
    }

    /* near the end of time the sum of the last time and the rate must not wrap */
    ratelim_t late = {60, INT64_MAX - 10, 0};
    EXPECT_EQ(rate_limit_log(&late, INT64_MAX), nullptr);
    EXPECT_EQ(late.n_calls_since_last_time, 1);
    /* the count saturates instead of overflowing */
    late.n_calls_since_last_time = INT_MAX;
    EXPECT_EQ(rate_limit_log(&late, INT64_MAX), nullptr);
    EXPECT_EQ(late.n_calls_since_last_time, INT_MAX);
}
