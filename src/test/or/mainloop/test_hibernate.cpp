/*
 * Tests bandwidth accounting and the hibernation state machine built on it. Options and a state
 * record are filled by hand, an accounting period is configured for a chosen time, bytes are
 * added, and the resulting limits, wake-up time, log lines and state are checked. Time is mostly
 * passed in as an argument, so days go by without waiting. The module, the options and the state
 * record are process-wide, so the fixture resets them between tests, and a test that loops over
 * cases often resets again. A reset also drops the configured start, which is why it has to be set
 * once more afterwards.
 */
#define HIBERNATE_PRIVATE
#define STATEFILE_PRIVATE
#define CRYPTO_PRIVATE
#include "or/mainloop/hibernate.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/mainloop/connection.h"
#include "or/control/control.h"
#include "or/directory/directory.h"
#include "or/mainloop/proto_socks.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "or/config/statefile.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/control/control_connection_st.h"
#include "or/directory/dir_purpose_st.h"

namespace
{

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// Temporary directory made by the environment. It is removed again after the last test.
std::string data_dir;

/* Period edges are in local time; a fixed zone keeps the expected values exact. */
class HibernateEnvironment : public ::testing::Environment
{
  public:
    // The order matters: the zone is fixed before any time is computed, and the options must name
    // the data directory before the state is loaded.
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        char tmpl[] = "/tmp/mox-test-hibernate-XXXXXX";
        // mkdtemp replaces the X characters in place, so the array holds the final path
        // afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        data_dir = tmpl;
        ASSERT_NO_FATAL_FAILURE(install_test_options(data_dir.c_str()));
        ASSERT_EQ(or_state_load(), 0);
        mox_libevent_cfg cfg = {1, 1, 100};
        mox_libevent_initialize(&cfg);
    }
    void TearDown() override
    {
        connection_free_all();
        or_state_free_all();
        config_free_all();
        std::error_code ec;
        // The overload with an error code does not throw, so a failed cleanup cannot end the test
        // run with an exception.
        std::filesystem::remove_all(data_dir, ec);
    }
};
// The variable exists so that the registration runs before main; nothing reads it.
[[maybe_unused]] ::testing::Environment *const hibernate_env =
    ::testing::AddGlobalTestEnvironment(new HibernateEnvironment);

// Gives write access to the live options, so a change takes effect without going through
// configuration parsing. The fixture puts the fields it knows back before the next test.
or_options_t *opts()
{
    return const_cast<or_options_t *>(get_options());
}

// Turns a calendar time in the current zone into a timestamp. Months and days count from 1 here.
time_t local(int y, int mo, int d, int h, int mi, int s = 0)
{
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value makes mktime decide itself whether daylight saving applies. The test with a
    // real zone depends on this.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Fills the digest from which the wake-up time is drawn. Zero puts the wake-up at the start of the
// period.
uint8_t rand_byte = 0;
void fixed_rand(uint8_t *out, size_t len)
{
    /* Only the wake-up digest is made predictable: the link keys that a client makes on the way
     * need real randomness. */
    if (len == DIGEST_LEN)
        memset(out, rand_byte, len);
    else
        ASSERT_EQ(1, RAND_bytes(out, (int)len));
}

int exit_calls = 0;
// Replaces ending the process. Unlike a real exit it returns, so the code after the call keeps
// running and a test can go on and count further calls.
void note_exit(void)
{
    ++exit_calls;
}

// Replaces the option text and parses it for real, so the new start is in force on return. Null
// asks for the default start.
void set_accounting_start(const char *text)
{
    mox_free(opts()->AccountingStart);
    opts()->AccountingStart = text ? mox_strdup(text) : nullptr;
    ASSERT_EQ(accounting_parse_options(get_options(), 0), 0) << text;
}

// configure_accounting reads these rows. An old interval start left here would make the next test
// continue or estimate from a period it never had.
void clear_state_rows(or_state_t *st)
{
    st->AccountingIntervalStart = 0;
    st->AccountingBytesReadInInterval = 0;
    st->AccountingBytesWrittenInInterval = 0;
    st->AccountingSecondsActive = 0;
    st->AccountingSecondsToReachSoftLimit = 0;
    st->AccountingSoftLimitHitAt = 0;
    st->AccountingBytesAtSoftLimit = 0;
    st->AccountingExpectedUsage = 0;
}

// An unknown question is not an error: the helper still returns 0 but sets no answer, which comes
// out here as "<null>".
std::string getinfo(const char *q)
{
    char *answer = nullptr;
    const char *errmsg = nullptr;
    EXPECT_EQ(getinfo_helper_accounting(nullptr, q, &answer, &errmsg), 0);
    std::string out = answer ? answer : "<null>";
    mox_free(answer);
    return out;
}

// Puts the module, the options it reads and the state rows into a known condition: accounting off,
// the larger direction counted, and no earlier period on record.
class Hibernate : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        hibernate_reset_for_testing();
        hibernate_set_exit_fn_for_testing(note_exit);
        exit_calls = 0;
        rand_byte = 0;
        // From here on the wake-up draw follows rand_byte, so expected times can be worked out
        // exactly.
        crypto_set_rand_fn_for_testing(fixed_rand);
        or_options_t *o = opts();
        o->AccountingMax = 0;
        o->AccountingRule = ACCT_MAX;
        mox_free(o->AccountingStart);
        // High enough that the cap on the estimate does not interfere unless a test lowers the
        // rate.
        o->BandwidthRate = GiB;
        o->RelayBandwidthRate = 0;
        o->AvoidDiskWrites = 0;
        o->ShutdownWaitLength = 30;
        clear_state_rows(get_or_state());
    }
    void TearDown() override
    {
        // The hooks are process-wide, so they are taken out before anything else might use them.
        crypto_set_rand_fn_for_testing(nullptr);
        hibernate_set_exit_fn_for_testing(nullptr);
        mox_free(opts()->AccountingStart);
        opts()->AccountingMax = 0;
        hibernate_reset_for_testing();
    }
};

/* ---- AccountingStart ---- */

TEST_F(Hibernate, ParsesEveryStartForm)
{
    // Units are matched without regard to case and extra blanks are skipped. A missing text means
    // the first of the month at midnight, and a daily start reports day 0 because it has none.
    struct {
        const char *text;
        time_unit_t unit;
        int day, hour, min;
    } cases[] = {
        {nullptr, UNIT_MONTH, 1, 0, 0},
        {"month 1 00:00", UNIT_MONTH, 1, 0, 0},
        {"MONTH 28 23:59", UNIT_MONTH, 28, 23, 59},
        {"  week   7  10:00 ", UNIT_WEEK, 7, 10, 0},
        {"Week 1 0:05", UNIT_WEEK, 1, 0, 5},
        {"day 23:30", UNIT_DAY, 0, 23, 30},
    };
    for (const auto &c : cases) {
        set_accounting_start(c.text);
        time_unit_t unit;
        int day, hour, min;
        accounting_get_start_config(&unit, &day, &hour, &min);
        EXPECT_EQ(unit, c.unit) << (c.text ? c.text : "(default)");
        EXPECT_EQ(day, c.day) << (c.text ? c.text : "(default)");
        EXPECT_EQ(hour, c.hour) << (c.text ? c.text : "(default)");
        EXPECT_EQ(min, c.min) << (c.text ? c.text : "(default)");
    }
}

TEST_F(Hibernate, RefusesBadStartWithItsMessage)
{
    // The messages separate two kinds of time error. A well-formed number out of range is a bad
    // hour or minute, as in 24:00 or 10:60, while too many digits or trailing text is a format
    // error, as in 010:00 or 10:00x.
    struct {
        const char *text;
        const char *msg;
    } cases[] = {
        {"month", "Too few arguments to AccountingStart"},
        {"", "Too few arguments to AccountingStart"},
        {"month 29 10:00", "Monthly accounting must begin on a day between 1 and 28"},
        {"month 0 10:00", "Monthly accounting must begin on a day between 1 and 28"},
        {"week 0 10:00", "Weekly accounting must begin on a day between 1 (Monday) and 7 (Sunday)"},
        {"week 8 10:00", "Weekly accounting must begin on a day between 1 (Monday) and 7 (Sunday)"},
        {"month 1", "Accounting unit 'month' requires 2 arguments."},
        {"week 3 10:00 extra", "Accounting unit 'week' requires 2 arguments."},
        {"day 1 10:00", "Accounting unit 'day' requires 1 argument."},
        {"year 1 10:00", "Unrecognized accounting unit 'year': only 'month', 'week', and 'day' are "
                         "supported."},
        {"month 1 24:00", "Accounting start time not parseable: bad hour."},
        {"month 1 :00", "Accounting start time not parseable: bad hour."},
        {"month 1 10:60", "Accounting start time not parseable: bad minute"},
        {"month 1 10:", "Accounting start time not parseable: bad minute"},
        {"month 1 10", "Accounting start time not parseable: not in HH:MM format"},
        {"month 1 10:00x", "Accounting start time not parseable: not in HH:MM format"},
        {"month 1 010:00", "Accounting start time not parseable: not in HH:MM format"},
        {"month 1 10:000", "Accounting start time not parseable: not in HH:MM format"},
        {"day -1:00", "Accounting start time not parseable: bad hour."},
    };
    // A valid start that differs from the default, so that the check after the loop can tell "left
    // alone" from "reset".
    set_accounting_start("week 3 04:05");
    for (const auto &c : cases) {
        log_capture cap;
        mox_free(opts()->AccountingStart);
        // Assigned directly because set_accounting_start expects the parse to succeed.
        opts()->AccountingStart = mox_strdup(c.text);
        EXPECT_EQ(accounting_parse_options(get_options(), 0), -1) << c.text;
        EXPECT_EQ(cap.count(LOG_WARN, LD_CONFIG, c.msg), 1) << c.text;
    }
    /* A refused value leaves the configured start alone. */
    time_unit_t unit;
    int day, hour, min;
    accounting_get_start_config(&unit, &day, &hour, &min);
    EXPECT_EQ(unit, UNIT_WEEK);
    EXPECT_EQ(day, 3);
    EXPECT_EQ(hour, 4);
    EXPECT_EQ(min, 5);
}

TEST_F(Hibernate, ValidateOnlyStoresNothing)
{
    mox_free(opts()->AccountingStart);
    opts()->AccountingStart = mox_strdup("day 12:34");
    // With 1 as the second argument the text is checked and nothing is stored. The default monthly
    // start must therefore still be in force, not 12:34 each day.
    EXPECT_EQ(accounting_parse_options(get_options(), 1), 0);
    time_unit_t unit;
    int day, hour, min;
    accounting_get_start_config(&unit, &day, &hour, &min);
    EXPECT_EQ(unit, UNIT_MONTH);
    EXPECT_EQ(hour, 0);
    EXPECT_EQ(min, 0);
}

/* ---- Period edges ---- */

TEST_F(Hibernate, PeriodEdgesForEveryUnit)
{
    struct {
        const char *start;
        // A period includes its first second and excludes its end: at exactly the edge a new one
        // has begun. With "month 1 12:00", 08:00 on March 1 is still before the edge and so
        // belongs to the period that began on February 1 at noon.
        time_t now, from, to;
    } cases[] = {
        {"month 1 00:00", local(2023, 3, 15, 10, 0), local(2023, 3, 1, 0, 0),
         local(2023, 4, 1, 0, 0)},
        {"month 1 12:00", local(2023, 3, 1, 8, 0), local(2023, 2, 1, 12, 0),
         local(2023, 3, 1, 12, 0)},
        {"month 1 00:00", local(2023, 3, 1, 0, 0), local(2023, 3, 1, 0, 0),
         local(2023, 4, 1, 0, 0)},
        /* Year boundaries both ways. */
        {"month 1 00:00", local(2023, 12, 31, 23, 59), local(2023, 12, 1, 0, 0),
         local(2024, 1, 1, 0, 0)},
        {"month 15 06:00", local(2024, 1, 10, 0, 0), local(2023, 12, 15, 6, 0),
         local(2024, 1, 15, 6, 0)},
        /* Day 28 exists in every month, leap year or not. */
        {"month 28 00:00", local(2024, 2, 28, 0, 0), local(2024, 2, 28, 0, 0),
         local(2024, 3, 28, 0, 0)},
        {"month 28 00:00", local(2024, 2, 27, 23, 59), local(2024, 1, 28, 0, 0),
         local(2024, 2, 28, 0, 0)},
        {"month 28 00:00", local(2024, 3, 1, 0, 0), local(2024, 2, 28, 0, 0),
         local(2024, 3, 28, 0, 0)},
        /* 2023-01-02 is a Monday, 2023-01-08 a Sunday. */
        {"week 1 00:00", local(2023, 1, 2, 0, 0), local(2023, 1, 2, 0, 0), local(2023, 1, 9, 0, 0)},
        {"week 7 10:00", local(2023, 1, 8, 9, 59), local(2023, 1, 1, 10, 0),
         local(2023, 1, 8, 10, 0)},
        {"week 7 10:00", local(2023, 1, 8, 10, 0), local(2023, 1, 8, 10, 0),
         local(2023, 1, 15, 10, 0)},
        {"week 3 00:00", local(2024, 3, 2, 12, 0), local(2024, 2, 28, 0, 0),
         local(2024, 3, 6, 0, 0)},
        {"day 23:30", local(2023, 6, 10, 23, 0), local(2023, 6, 9, 23, 30),
         local(2023, 6, 10, 23, 30)},
        {"day 00:30", local(2024, 3, 1, 0, 10), local(2024, 2, 29, 0, 30),
         local(2024, 3, 1, 0, 30)},
        {"day 00:30", local(2023, 3, 1, 0, 10), local(2023, 2, 28, 0, 30),
         local(2023, 3, 1, 0, 30)},
    };
    for (const auto &c : cases) {
        set_accounting_start(c.start);
        const time_t from = start_of_accounting_period_containing(c.now);
        EXPECT_EQ(from, c.from) << c.start << " at " << c.now;
        // Feeding the start back in must give the end of the same period, so periods follow each
        // other without gap or overlap.
        EXPECT_EQ(start_of_accounting_period_after(from), c.to) << c.start << " at " << c.now;
    }
}

TEST_F(Hibernate, MonthLengthsFollowTheCalendar)
{
    set_accounting_start("month 1 00:00");
    struct {
        // Includes the century rule: 2000 is a leap year and 2100 is not.
        int y, mo, days;
    } cases[] = {{2023, 2, 28}, {2024, 2, 29}, {2100, 2, 28},
                 {2000, 2, 29}, {2023, 4, 30}, {2023, 12, 31}};
    for (const auto &c : cases) {
        const time_t from = start_of_accounting_period_containing(local(c.y, c.mo, 10, 0, 0));
        EXPECT_EQ(start_of_accounting_period_after(from) - from, (time_t)c.days * 86400)
            << c.y << "-" << c.mo;
    }
}

/* ---- Counting and limits ---- */

TEST_F(Hibernate, AccountingBytesFollowTheRule)
{
    // Both calls together read 350 and write 500 bytes. The larger is 500, the sum is 850, and the
    // two one-way rules give the single figures.
    accounting_add_bytes(300, 100, 1);
    accounting_add_bytes(50, 400, 2);
    struct {
        int rule;
        uint64_t bytes;
    } cases[] = {{ACCT_MAX, 500}, {ACCT_SUM, 850}, {ACCT_IN, 350}, {ACCT_OUT, 500}};
    for (const auto &c : cases) {
        opts()->AccountingRule = c.rule;
        EXPECT_EQ(get_accounting_bytes(), c.bytes) << c.rule;
    }
    EXPECT_EQ(accounting_get_seconds_active(), 3u);
    /* A stalled loop's gap is not active time. */
    accounting_add_bytes(1, 1, 10);
    // A gap of 10 seconds adds nothing to the active time and one of 9 counts in full, so the
    // total becomes 3 + 9 = 12.
    accounting_add_bytes(1, 1, 9);
    EXPECT_EQ(accounting_get_seconds_active(), 12u);
}

TEST_F(Hibernate, SoftLimitIsTheLargestThreshold)
{
    // The soft limit is the highest of three candidates: 95% of the quota, the quota less 500 MiB,
    // and the quota less three hours of expected use. For 10 GiB, or 10240 MiB, at 1 MiB a minute
    // these are 9728, 9740 and 10060 MiB, so the last one wins.
    struct {
        uint64_t max, expected, soft;
    } cases[] = {
        {GiB, 0, 1020054732},
        {GiB, MiB, 1020054732},
        /* Large quotas keep a 500 MiB margin instead of 5%. */
        {100 * GiB, 0, 100 * GiB - 500 * MiB},
        {100 * GiB, GiB, 100 * GiB - 500 * MiB},
        /* Three hours of expected use is the smallest margin here. */
        {10 * GiB, MiB, 10 * GiB - 180 * MiB},
        {100, 0, 95},
        {0, 0, 0},
    };
    for (const auto &c : cases) {
        opts()->AccountingMax = c.max;
        // The arguments are bytes read, bytes written, active seconds and expected bytes a minute.
        accounting_set_counters_for_testing(0, 0, 0, c.expected);
        EXPECT_EQ(hibernate_soft_limit_bytes(), c.soft) << c.max << " " << c.expected;
        // Without a quota there is no limit to test, and soft - 1 would wrap around to a huge
        // number.
        if (!c.soft)
            continue;
        accounting_set_counters_for_testing(c.soft - 1, 0, 0, c.expected);
        EXPECT_FALSE(hibernate_soft_limit_reached());
        // Reaching the limit exactly is enough. The soft limit must also come before the hard one,
        // or there would be no low-bandwidth phase.
        accounting_set_counters_for_testing(c.soft, 0, 0, c.expected);
        EXPECT_TRUE(hibernate_soft_limit_reached());
        EXPECT_FALSE(hibernate_hard_limit_reached());
        accounting_set_counters_for_testing(0, c.max, 0, c.expected);
        EXPECT_TRUE(hibernate_hard_limit_reached());
    }
}

TEST_F(Hibernate, LimitsCountUnderEachRule)
{
    // The soft limit is 95% of this, 950 bytes. Under the sum rule 475 + 474 = 949 stays just
    // below it, and under the one-way rules a huge figure in the other direction has no effect.
    opts()->AccountingMax = 1000;
    struct {
        int rule;
        uint64_t r, w;
        bool soft, hard;
    } cases[] = {
        {ACCT_SUM, 500, 500, true, true},   {ACCT_SUM, 475, 474, false, false},
        {ACCT_MAX, 600, 600, false, false}, {ACCT_MAX, 10, 1000, true, true},
        {ACCT_IN, 960, 5000, true, false},  {ACCT_IN, 10, 5000, false, false},
        {ACCT_OUT, 5000, 10, false, false}, {ACCT_OUT, 0, 999, true, false},
    };
    for (const auto &c : cases) {
        opts()->AccountingRule = c.rule;
        accounting_set_counters_for_testing(c.r, c.w, 0, 0);
        // The double negation turns the int results into plain 0 or 1 for comparing with bool.
        EXPECT_EQ(!!hibernate_soft_limit_reached(), c.soft) << c.rule << " " << c.r << " " << c.w;
        EXPECT_EQ(!!hibernate_hard_limit_reached(), c.hard) << c.rule << " " << c.r << " " << c.w;
    }
}

TEST_F(Hibernate, AccountingOffNeverReachesALimit)
{
    // The quota is 0 here, which means accounting is off, so even the largest counters must not
    // count as a limit.
    accounting_set_counters_for_testing(UINT64_MAX, UINT64_MAX, 0, 0);
    EXPECT_FALSE(hibernate_soft_limit_reached());
    EXPECT_FALSE(hibernate_hard_limit_reached());
}

/* ---- Configuring periods and wake-up times ---- */

TEST_F(Hibernate, FirstPeriodWithoutEstimateWakesAtItsStart)
{
    opts()->AccountingMax = GiB;
    set_accounting_start("day 00:00");
    log_capture cap;
    // Thirteen hours into the day, so the wake-up time checked below is already past and the relay
    // has no reason to sleep.
    const time_t now = local(2023, 5, 5, 13, 0);
    configure_accounting(now);
    EXPECT_EQ(accounting_get_start_time(), local(2023, 5, 5, 0, 0));
    EXPECT_EQ(accounting_get_end_time(), local(2023, 5, 6, 0, 0));
    EXPECT_EQ(accounting_get_interval_length(), 86400);
    EXPECT_EQ(accounting_get_wakeup_time(), accounting_get_start_time());
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT, "We have no prior estimate for bandwidth"), 1);
}

/* Leaves a finished daily period in the state record: an hour of activity at 1 MiB a minute. */
void record_previous_day(time_t prev_start)
{
    or_state_t *st = get_or_state();
    st->AccountingIntervalStart = prev_start;
    // Under the default rule the larger direction counts: 60 MiB in 3600 active seconds is 1 MiB a
    // minute. Passing the start of the current period instead makes the same rows look like a
    // restart within it.
    st->AccountingBytesReadInInterval = 60 * MiB;
    st->AccountingBytesWrittenInInterval = 10 * MiB;
    st->AccountingSecondsActive = 3600;
}

TEST_F(Hibernate, WakeupFallsInsideTheSparePartOfThePeriod)
{
    opts()->AccountingMax = 600 * MiB; /* ten hours at the expected rate */
    set_accounting_start("day 00:00");
    record_previous_day(local(2023, 5, 4, 0, 0));
    // The wait is drawn from the spare part of the day. A zero draw gives midnight, already past
    // at 01:00, while the others give a time still to come, so the log wording differs.
    struct {
        uint8_t byte;
        const char *when; /* the wake-up time against 01:00 */
    } draws[] = {{0x00, "was"}, {0x01, "is"}, {0x7f, "is"}, {0xff, "is"}};
    for (const auto &d : draws) {
        // Needed for each draw, or the period configured by the previous one would still be in
        // place. The state rows keep the previous day, so the module sees an elapsed period again.
        hibernate_reset_for_testing();
        set_accounting_start("day 00:00");
        rand_byte = d.byte;
        log_capture cap;
        configure_accounting(local(2023, 5, 5, 1, 0));
        const time_t start = local(2023, 5, 5, 0, 0);
        ASSERT_EQ(accounting_get_start_time(), start);
        EXPECT_EQ(accounting_get_expected_usage(), MiB);
        // The digest is one byte repeated, so four of its bytes read as a number give that byte
        // repeated four times, whatever the byte order.
        const uint32_t r = (uint32_t)d.byte * 0x01010101u;
        // 600 MiB at 1 MiB a minute last 36000 seconds, which leaves 50400 to choose from. For
        // byte 0x01 the draw is 16843009, and its remainder is 9409 seconds, so the wake-up falls
        // at 02:36:49.
        const time_t spare = 86400 - 36000;
        EXPECT_EQ(accounting_get_wakeup_time(), start + (time_t)(r % spare)) << (int)d.byte;
        EXPECT_EQ(cap.count(LOG_INFO, LD_ACCT, "Accounting interval elapsed; starting a new one"),
                  1);
        EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT,
                            std::string("the scheduled wake-up time ") + d.when + " "),
                  1)
            << (int)d.byte;
    }
}

TEST_F(Hibernate, QuotaOutlastingThePeriodWakesAtItsStart)
{
    set_accounting_start("day 00:00");
    record_previous_day(local(2023, 5, 4, 0, 0));
    // A nonzero draw, so a wake-up at the start shows that the draw was not used, not that it
    // happened to be zero.
    rand_byte = 0x55;
    struct {
        // 1440 MiB at 1 MiB a minute last exactly one day, which leaves no spare time. The largest
        // possible quota checks that the arithmetic copes with extreme values.
        uint64_t max;
    } cases[] = {{1440 * MiB}, {5000 * MiB}, {UINT64_MAX}};
    for (const auto &c : cases) {
        hibernate_reset_for_testing();
        set_accounting_start("day 00:00");
        opts()->AccountingMax = c.max;
        configure_accounting(local(2023, 5, 5, 1, 0));
        EXPECT_EQ(accounting_get_expected_usage(), MiB);
        EXPECT_EQ(accounting_get_wakeup_time(), accounting_get_start_time()) << c.max;
    }
}

TEST_F(Hibernate, EstimateIsCappedByTheRate)
{
    opts()->AccountingMax = GiB;
    opts()->BandwidthRate = 1000;      /* 60000 bytes a minute */
    opts()->RelayBandwidthRate = 2000; /* wins when set */
    set_accounting_start("day 00:00");
    record_previous_day(local(2023, 5, 4, 0, 0));
    configure_accounting(local(2023, 5, 5, 1, 0));
    // 2000 bytes a second are 120000 a minute, far below the 1 MiB a minute that the recorded day
    // suggests.
    EXPECT_EQ(accounting_get_expected_usage(), 120000u);

    hibernate_reset_for_testing();
    set_accounting_start("day 00:00");
    // The sum rule counts both directions, and each can run at the full rate, so the cap doubles
    // to 240000.
    opts()->AccountingRule = ACCT_SUM;
    configure_accounting(local(2023, 5, 5, 1, 0));
    EXPECT_EQ(accounting_get_expected_usage(), 240000u);
}

TEST_F(Hibernate, ShortActivityGivesNoEstimate)
{
    opts()->AccountingMax = GiB;
    set_accounting_start("day 00:00");
    record_previous_day(local(2023, 5, 4, 0, 0));
    // One second short of half an hour. So little activity is not taken as a basis for an
    // estimate, and the relay starts at once as if it had no history.
    get_or_state()->AccountingSecondsActive = 1799;
    configure_accounting(local(2023, 5, 5, 1, 0));
    EXPECT_EQ(accounting_get_expected_usage(), 0u);
    EXPECT_EQ(accounting_get_wakeup_time(), accounting_get_start_time());
}

TEST_F(Hibernate, SoftLimitTimeGivesTheEstimate)
{
    opts()->AccountingMax = GiB;
    set_accounting_start("day 00:00");
    const time_t prev = local(2023, 5, 4, 0, 0);
    record_previous_day(prev);
    or_state_t *st = get_or_state();
    // Two hours for 240 MiB is 2 MiB a minute. The plain byte and second rows would give 1 MiB, so
    // the result shows that the soft-limit rows take precedence.
    st->AccountingSoftLimitHitAt = prev + 7200;
    st->AccountingBytesAtSoftLimit = 240 * MiB;
    configure_accounting(local(2023, 5, 5, 1, 0));
    EXPECT_EQ(accounting_get_expected_usage(), 2 * MiB);
}

TEST_F(Hibernate, RestartInsideThePeriodContinuesTheCounters)
{
    opts()->AccountingMax = GiB;
    set_accounting_start("day 00:00");
    const time_t start = local(2023, 5, 5, 0, 0);
    // The recorded start equals the start of the period containing "now", so this is a restart and
    // not a finished day.
    record_previous_day(start);
    // A value the rows could not produce by themselves: it must be taken over as recorded and not
    // worked out again.
    get_or_state()->AccountingExpectedUsage = 4242;
    log_capture cap;
    configure_accounting(start + 7200);
    EXPECT_EQ(cap.count(LOG_INFO, LD_ACCT, "Continuing accounting interval."), 1);
    EXPECT_EQ(cap.count(LOG_INFO, LD_ACCT, "Successfully read bandwidth accounting info"), 1);
    EXPECT_EQ(accounting_get_start_time(), start);
    EXPECT_EQ(accounting_get_end_time(), start + 86400);
    EXPECT_EQ(getinfo("accounting/bytes"),
              std::to_string(60 * MiB) + " " + std::to_string(10 * MiB));
    EXPECT_EQ(accounting_get_seconds_active(), 3600u);
    EXPECT_EQ(accounting_get_expected_usage(), 4242u);
}

TEST_F(Hibernate, ShiftedStartKeepsOrRestartsThePeriod)
{
    opts()->AccountingMax = GiB;
    const time_t start = local(2023, 5, 5, 0, 0);
    // Covers a start that was changed between two runs. The shift is measured against the length
    // of a day: from 00:00 to 06:00 is 6 of 24 hours, or 25%, and is tolerated; 18 hours is 75%
    // and is not. A recorded start in the future gives a negative shift.
    struct {
        const char *new_start;
        time_t recorded_start, now;
        bool kept;
        int severity;
        const char *msg;
    } cases[] = {
        {"day 06:00", start, start + 7 * 3600, true, LOG_INFO,
         "Accounting interval moved by 25.00%; that's fine."},
        {"day 00:00", start + 86400, start + 3600, false, LOG_WARN,
         "Mismatched accounting interval: moved by -100.00%. Starting a fresh one."},
        {"day 18:00", start, start + 19 * 3600, false, LOG_WARN,
         "Mismatched accounting interval: moved by 75.00%. Starting a fresh one."},
    };
    for (const auto &c : cases) {
        hibernate_reset_for_testing();
        set_accounting_start(c.new_start);
        record_previous_day(c.recorded_start);
        log_capture cap;
        configure_accounting(c.now);
        EXPECT_EQ(cap.count(c.severity, LD_ACCT, c.msg), 1) << c.new_start;
        if (c.kept) {
            // A kept period holds on to its old start and counters, and ends at the next edge of
            // the new schedule. In the first case it runs from midnight to 06:00 on the following
            // day.
            EXPECT_EQ(accounting_get_start_time(), c.recorded_start);
            EXPECT_EQ(accounting_get_end_time(), start_of_accounting_period_after(c.now));
            EXPECT_EQ(accounting_get_seconds_active(), 3600u);
        } else {
            // A fresh period begins at the edge before "now" with all counters at zero, although
            // the rows still carry old figures.
            EXPECT_EQ(accounting_get_start_time(), start_of_accounting_period_containing(c.now));
            EXPECT_EQ(accounting_get_seconds_active(), 0u);
            EXPECT_EQ(getinfo("accounting/bytes"), "0 0");
        }
    }
}

TEST_F(Hibernate, ObsoleteFileIsRemoved)
{
    opts()->AccountingMax = GiB;
    const std::string path = data_dir + "/bw_accounting";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // Stays active over both calls, so the second call, which finds nothing to delete, is covered
    // by the check at the end.
    log_capture cap;
    configure_accounting(local(2023, 5, 5, 1, 0));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    /* Its absence is the usual case, not a failure. */
    hibernate_reset_for_testing();
    configure_accounting(local(2023, 5, 5, 1, 0));
    EXPECT_EQ(cap.count(LOG_WARN, LD_FS, "Failed to unlink"), 0);
}

/* ---- State rows ---- */

TEST_F(Hibernate, RecordRoundsAndSchedulesASave)
{
    opts()->AccountingMax = GiB;
    set_accounting_start("day 00:00");
    const time_t now = local(2023, 5, 5, 1, 0);
    configure_accounting(now);
    // Byte counts are rounded up to whole KiB when recorded: 1 becomes 1024 and 2049 becomes 3072.
    // The active seconds and the estimate are stored as they are.
    accounting_set_counters_for_testing(1, 2049, 77, 1234);
    or_state_t *st = get_or_state();
    struct {
        int avoid;
        time_t due;
    } cases[] = {{0, now + 60}, {1, now + 7200}};
    for (const auto &c : cases) {
        opts()->AvoidDiskWrites = c.avoid;
        // Set to "never" so that the due time seen afterwards must come from this call. It is one
        // minute ahead normally and two hours when disk writes are to be avoided.
        st->next_write = OR_STATE_WRITE_NEVER;
        EXPECT_EQ(accounting_record_bandwidth_usage(now, st), 0);
        EXPECT_EQ(st->next_write, c.due);
    }
    EXPECT_EQ(st->AccountingBytesReadInInterval, 1024u);
    EXPECT_EQ(st->AccountingBytesWrittenInInterval, 3072u);
    EXPECT_EQ(st->AccountingSecondsActive, 77);
    EXPECT_EQ(st->AccountingExpectedUsage, 1234u);
    EXPECT_EQ(st->AccountingIntervalStart, local(2023, 5, 5, 0, 0));
}

TEST_F(Hibernate, StateRowsRoundTrip)
{
    opts()->AccountingMax = GiB;
    set_accounting_start("day 00:00");
    const time_t now = local(2023, 5, 5, 12, 0);
    configure_accounting(now);
    // The written count is one byte over a multiple of 1024 and comes back as 7 MiB + 1024. The
    // others are multiples and survive unchanged.
    accounting_set_counters_for_testing(5 * MiB, 7 * MiB + 1, 4000, 999 * 1024);
    // A separate record, so the global one that the fixture resets stays out of this test.
    or_state_t *st = or_state_new();
    ASSERT_EQ(accounting_record_bandwidth_usage(now, st), 0);
    // Filled in after recording, because recording writes the soft-limit rows too and would
    // replace these values.
    st->AccountingSoftLimitHitAt = now - 60;
    st->AccountingSecondsToReachSoftLimit = 3000;
    st->AccountingBytesAtSoftLimit = 4 * MiB;
    char *text = or_state_format(st, now);
    or_state_free(st);
    ASSERT_NE(text, nullptr);
    // The period start is written as a readable date, which must turn back into the same timestamp
    // on parsing.
    EXPECT_NE(strstr(text, "AccountingIntervalStart 2023-05-05 00:00:00"), nullptr) << text;

    or_state_t *back = nullptr;
    ASSERT_EQ(or_state_parse(text, &back), OR_STATE_PARSE_OK);
    mox_free(text);
    EXPECT_EQ(back->AccountingIntervalStart, local(2023, 5, 5, 0, 0));
    EXPECT_EQ(back->AccountingBytesReadInInterval, 5 * MiB);
    EXPECT_EQ(back->AccountingBytesWrittenInInterval, 7 * MiB + 1024);
    EXPECT_EQ(back->AccountingSecondsActive, 4000);
    EXPECT_EQ(back->AccountingExpectedUsage, 999u * 1024);
    EXPECT_EQ(back->AccountingSoftLimitHitAt, now - 60);
    EXPECT_EQ(back->AccountingSecondsToReachSoftLimit, 3000);
    EXPECT_EQ(back->AccountingBytesAtSoftLimit, 4 * MiB);
    or_state_free(back);

    /* The old key is still understood. */
    back = nullptr;
    ASSERT_EQ(or_state_parse("AccountingBytesReadInterval 2048\n", &back), OR_STATE_PARSE_OK);
    EXPECT_EQ(back->AccountingBytesReadInInterval, 2048u);
    or_state_free(back);
}

TEST_F(Hibernate, ReadingIgnoresASoftLimitBeforeThePeriod)
{
    opts()->AccountingMax = GiB;
    set_accounting_start("day 00:00");
    const time_t start = local(2023, 5, 5, 0, 0);
    record_previous_day(start);
    or_state_t *st = get_or_state();
    // One second before the period began, so the soft limit cannot belong to it and all three
    // related values must be dropped on reading.
    st->AccountingSoftLimitHitAt = start - 1;
    st->AccountingBytesAtSoftLimit = 5;
    st->AccountingSecondsToReachSoftLimit = 5;
    configure_accounting(start + 3600);
    // What the module took over is seen by having it write its values back into the same record,
    // which replaces the stale ones with zeros.
    ASSERT_EQ(accounting_record_bandwidth_usage(start + 3600, st), 0);
    EXPECT_EQ(st->AccountingSoftLimitHitAt, 0);
    EXPECT_EQ(st->AccountingBytesAtSoftLimit, 0u);
    EXPECT_EQ(st->AccountingSecondsToReachSoftLimit, 0);
}

TEST_F(Hibernate, HousekeepingRecordsOnSchedule)
{
    // Large enough that the bytes added below come nowhere near a limit.
    opts()->AccountingMax = 100 * GiB;
    set_accounting_start("day 00:00");
    const time_t t0 = local(2023, 5, 5, 1, 0);
    or_state_t *st = get_or_state();
    accounting_run_housekeeping(t0); /* configures, then records */
    EXPECT_EQ(st->AccountingIntervalStart, local(2023, 5, 5, 0, 0));

    // Written into a row that this test otherwise leaves alone. Recording overwrites it, so a
    // changed value is the sign that a record was made.
    const uint64_t marker = 12345;
    // Recording happens after 600 seconds or after 20 MiB, whichever is first, both counted from
    // the last record. The third step stays one byte short within a second, and the fourth
    // supplies that byte.
    struct {
        time_t at;
        uint64_t add_read;
        bool records;
    } steps[] = {
        {t0 + 599, 1000, false},
        {t0 + 600, 0, true},
        {t0 + 601, 20 * MiB - 1, false},
        {t0 + 602, 1, true},
    };
    for (const auto &s : steps) {
        accounting_add_bytes(s.add_read, 0, 1);
        st->AccountingSecondsToReachSoftLimit = (int)marker;
        accounting_run_housekeeping(s.at);
        EXPECT_EQ(st->AccountingSecondsToReachSoftLimit != (int)marker, s.records) << s.at - t0;
    }
}

TEST_F(Hibernate, HousekeepingStartsTheNextPeriod)
{
    opts()->AccountingMax = GiB;
    set_accounting_start("day 00:00");
    configure_accounting(local(2023, 5, 5, 1, 0));
    accounting_add_bytes(1000, 1000, 1);
    // The time is exactly the end of the first period, which already belongs to the next one, so
    // the counters start again from zero.
    accounting_run_housekeeping(local(2023, 5, 6, 0, 0));
    EXPECT_EQ(accounting_get_start_time(), local(2023, 5, 6, 0, 0));
    EXPECT_EQ(accounting_get_end_time(), local(2023, 5, 7, 0, 0));
    EXPECT_EQ(getinfo("accounting/bytes"), "0 0");
}

/* ---- The state machine ---- */

TEST_F(Hibernate, InitialGoesLiveSilentlyWithoutAccounting)
{
    // Before the first decision the module counts as hibernating, so nothing treats the relay as
    // active too early.
    EXPECT_TRUE(we_are_hibernating());
    log_capture cap;
    consider_hibernation(local(2023, 5, 5, 1, 0));
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_LIVE);
    EXPECT_FALSE(we_are_hibernating());
    // Going from the initial state to live is not waking up, so the message about the end of
    // hibernation would be misleading.
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT, "Hibernation period ended"), 0);
    EXPECT_EQ(getinfo("accounting/hibernating"), "awake");
}

/* A daily period whose estimate puts the wake-up time late: configured at a minute past its start
 * ("now"); its wake-up time is returned. */
time_t configure_late_wakeup(time_t now)
{
    opts()->AccountingMax = 600 * MiB;
    set_accounting_start("day 00:00");
    record_previous_day(local(2023, 5, 4, 0, 0));
    // This draw leaves a remainder of 30495 seconds out of the 50400 spare ones, which puts the
    // wake-up at 08:28:15.
    rand_byte = 0xff;
    configure_accounting(now);
    return accounting_get_wakeup_time();
}

TEST_F(Hibernate, SleepsUntilTheWakeupTimeThenResumes)
{
    const time_t now = local(2023, 5, 5, 0, 1);
    const time_t wake = configure_late_wakeup(now);
    ASSERT_GT(wake, now);

    log_capture cap;
    // The first decision leads straight to dormancy, without a live or low-bandwidth phase before
    // it.
    consider_hibernation(now);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);
    EXPECT_EQ(hibernate_get_end_time(), wake);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT, "Commencing hibernation. We will wake up at"), 1);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT, "Going dormant."), 1);
    EXPECT_EQ(getinfo("accounting/hibernating"), "hard");

    // One second early nothing changes, and at the exact wake-up time the relay goes live and the
    // end time is cleared.
    consider_hibernation(wake - 1);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);
    consider_hibernation(wake);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_LIVE);
    EXPECT_EQ(hibernate_get_end_time(), 0);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT, "Hibernation period ended. Resuming normal activity."),
              1);
}

/* Turning accounting off does not end the period: the relay sleeps on until the wake-up time it
 * was given, and says so once, not every second, without claiming that the period ended. */
TEST_F(Hibernate, AccountingTurnedOffWhileDormantSaysItOnce)
{
    const time_t now = local(2023, 5, 5, 0, 1);
    const time_t wake = configure_late_wakeup(now);
    // Makes sure that the five one-second steps below all lie before the wake-up time.
    ASSERT_GT(wake, now + 10);
    consider_hibernation(now);
    ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);

    // Starts after the relay fell asleep, so any "Going dormant." counted from here would mean
    // that it was put to sleep a second time.
    log_capture cap;
    opts()->AccountingMax = 0;
    for (int i = 1; i <= 5; ++i) {
        consider_hibernation(now + i);
        EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT) << i;
        EXPECT_EQ(hibernate_get_end_time(), wake) << i;
    }
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT, "Accounting period ended."), 0);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT,
                        "Accounting is no longer enabled, but this period's wake-up time is "
                        "still ahead: we will hibernate until "),
              1);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT, "Going dormant."), 0);

    // The wake-up time still ends the sleep although the quota is now 0, and this time the message
    // that hibernation ended is right.
    consider_hibernation(wake);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_LIVE);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT, "Hibernation period ended. Resuming normal activity."),
              1);
}

TEST_F(Hibernate, DormancyClosesStreamsButNotOtherConnections)
{
    /* Two linked pairs: a directory connection with an exit stream, and a control connection with
     * a client stream. */
    connection_t *dir = connection_new(CONN_TYPE_DIR, AF_INET);
    connection_t *exit_conn = connection_new(CONN_TYPE_EXIT, AF_INET);
    // Each stream is linked to a connection of a kind that must stay open, so the test also shows
    // that closing one side does not mark its partner at once.
    connection_link_connections(dir, exit_conn);
    connection_t *ctl = connection_new(CONN_TYPE_CONTROL, AF_INET);
    connection_t *ap = connection_new(CONN_TYPE_AP, AF_INET);
    connection_link_connections(ctl, ap);
    dir->state = DIR_CONN_STATE_CLIENT_SENDING;
    dir->purpose = DIR_PURPOSE_MIN_;
    exit_conn->state = EXIT_CONN_STATE_OPEN;
    exit_conn->purpose = EXIT_PURPOSE_CONNECT;
    ctl->state = CONTROL_CONN_STATE_OPEN;
    ap->state = AP_CONN_STATE_CIRCUIT_WAIT;
    TO_ENTRY_CONN(ap)->socks_request->has_finished = 1;
    for (connection_t *c : {dir, exit_conn, ctl, ap})
        connection_add(c);

    opts()->AccountingMax = 1000;
    set_accounting_start("day 00:00");
    const time_t start = local(2023, 5, 5, 0, 0);
    configure_accounting(start + 60);
    // Uses up the whole quota, so the relay goes dormant directly from the initial state.
    accounting_add_bytes(1000, 0, 1);
    log_capture cap;
    consider_hibernation(start + 60);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);
    EXPECT_TRUE(exit_conn->marked_for_close);
    EXPECT_TRUE(ap->marked_for_close);
    EXPECT_FALSE(dir->marked_for_close);
    EXPECT_FALSE(ctl->marked_for_close);
    EXPECT_EQ(cap.count(LOG_INFO, LD_NET, "Closing conn type 5"), 1);
    EXPECT_EQ(cap.count(LOG_INFO, LD_NET, "Closing conn type 7"), 1);
    /* Going dormant again closes nothing twice. */
    consider_hibernation(start + 61);
    // The shorter text matches the messages for both types, so a total of 2 means that the second
    // pass added none.
    EXPECT_EQ(cap.count(LOG_INFO, LD_NET, "Closing conn type"), 2);
    // Going dormant merely marks connections. This call does the closing, so no marked connection
    // is left over for a later test.
    close_closeable_connections();
}

TEST_F(Hibernate, DaylightSavingChangesTheLengthOfADay)
{
    // Systems without zone files would fall back to another zone and give wrong lengths, so the
    // test is skipped there.
    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0)
        GTEST_SKIP() << "no zone data";
    // Has to happen before the table is built, because local() uses the zone in force when it is
    // called.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct {
        const char *start;
        time_t now;
        time_t len;
    } cases[] = {
        {"day 00:00", local(2023, 3, 26, 12, 0), 23 * 3600},
        {"day 00:00", local(2023, 10, 29, 12, 0), 25 * 3600},
        {"day 00:00", local(2023, 6, 1, 12, 0), 24 * 3600},
        {"month 1 00:00", local(2023, 3, 15, 0, 0), 31 * 86400 - 3600},
        {"week 1 00:00", local(2023, 10, 25, 0, 0), 7 * 86400 + 3600},
    };
    for (const auto &c : cases) {
        set_accounting_start(c.start);
        const time_t from = start_of_accounting_period_containing(c.now);
        struct tm tm;
        // The edge must stay at local midnight even when the clocks change. Stepping by a fixed
        // 86400 seconds would drift by an hour.
        mox_localtime_r(&from, &tm);
        EXPECT_EQ(tm.tm_hour, 0) << c.start;
        EXPECT_EQ(start_of_accounting_period_after(from) - from, c.len) << c.start;
    }
    // The zone is a process-wide setting, and the other tests compute their times in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
}

TEST_F(Hibernate, SoftThenHardLimitThenNextPeriod)
{
    // Puts the soft limit at 950 bytes and the hard limit at 1000, so two small additions are
    // enough to reach them in turn.
    opts()->AccountingMax = 1000;
    set_accounting_start("day 00:00");
    const time_t start = local(2023, 5, 5, 0, 0);
    configure_accounting(start + 60);
    // With no history the wake-up is at midnight, already a minute ago, so the relay goes live
    // first.
    consider_hibernation(start + 60);
    ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_LIVE);

    accounting_add_bytes(950, 0, 1);
    log_capture cap;
    const time_t soft_at = start + 7200;
    consider_hibernation(soft_at);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_LOWBANDWIDTH);
    EXPECT_TRUE(we_are_hibernating());
    EXPECT_EQ(getinfo("accounting/hibernating"), "soft");
    // Whichever limit is reached, the relay is held back until the period ends.
    EXPECT_EQ(hibernate_get_end_time(), start + 86400);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT, "Bandwidth soft limit reached"), 1);
    // Time and byte count are stored as soon as the soft limit is hit, because the next period's
    // estimate is built from them.
    EXPECT_EQ(get_or_state()->AccountingSoftLimitHitAt, soft_at);
    EXPECT_EQ(get_or_state()->AccountingBytesAtSoftLimit, 950u);

    consider_hibernation(soft_at + 1);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_LOWBANDWIDTH);
    // Brings the total to exactly 1000, and the next decision moves from low bandwidth to dormant.
    accounting_add_bytes(50, 0, 1);
    consider_hibernation(soft_at + 2);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);
    EXPECT_EQ(hibernate_get_end_time(), start + 86400);

    /* The new period's estimate comes from the soft limit: 950 bytes in 120 minutes, 7 a
     * minute; a zero draw puts the wake-up at the period start, so the relay wakes at once. */
    consider_hibernation(start + 86400);
    EXPECT_EQ(accounting_get_start_time(), start + 86400);
    EXPECT_EQ(accounting_get_expected_usage(), 7u);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_LIVE);
    EXPECT_EQ(getinfo("accounting/bytes"), "0 0");
}

TEST_F(Hibernate, PeriodEndWithWakeupAheadStaysDormant)
{
    opts()->AccountingMax = 600 * MiB;
    set_accounting_start("day 00:00");
    const time_t start = local(2023, 5, 5, 0, 0);
    configure_accounting(start + 60);
    consider_hibernation(start + 60);
    ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_LIVE);

    /* Past the soft limit (570 MiB) after ten hours, then at the hard limit. */
    accounting_set_counters_for_testing(580 * MiB, 0, 3600, 0);
    // This call also fixes the basis of the next estimate: 580 MiB in 600 minutes, about 0.97 MiB
    // a minute. The quota of 600 MiB would then last a little over ten hours and leave spare time
    // to sleep through.
    consider_hibernation(start + 10 * 3600);
    ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_LOWBANDWIDTH);
    accounting_set_counters_for_testing(600 * MiB, 0, 3600, 0);
    consider_hibernation(start + 10 * 3600 + 1);
    ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);

    // Changed only now, so the first period started at once and the second draws a late wake-up
    // time.
    rand_byte = 0xff;
    log_capture cap;
    consider_hibernation(start + 86400);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_DORMANT);
    EXPECT_GT(accounting_get_wakeup_time(), start + 86400);
    // The end of the sleep moves from the end of the old period to the wake-up time of the new
    // one, without a live phase in between.
    EXPECT_EQ(hibernate_get_end_time(), accounting_get_wakeup_time());
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_ACCT,
                        "Accounting period ended. This period, we will hibernate until"),
              1);
}

TEST_F(Hibernate, LowBandwidthWithAccountingOffResumes)
{
    opts()->AccountingMax = 1000;
    set_accounting_start("day 00:00");
    const time_t start = local(2023, 5, 5, 0, 0);
    configure_accounting(start + 60);
    // 960 is past the soft limit of 950 and below the hard limit of 1000.
    accounting_add_bytes(960, 0, 1);
    consider_hibernation(start + 60);
    ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_LOWBANDWIDTH);
    // Once the quota is gone there is no soft limit to respect, so the relay resumes at the next
    // decision. A dormant relay behaves differently and sleeps on until its wake-up time.
    opts()->AccountingMax = 0;
    consider_hibernation(start + 61);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_LIVE);
}

TEST_F(Hibernate, ShutdownWaitsThenExits)
{
    consider_hibernation(local(2023, 5, 5, 1, 0));
    ASSERT_EQ(hibernate_get_state(), HIBERNATE_STATE_LIVE);
    log_capture cap;
    // Shutdown reads the real clock, so the expected end is enclosed between two readings, each
    // plus the 30 seconds that SetUp configured.
    const time_t before = time(nullptr);
    hibernate_begin_shutdown();
    const time_t after = time(nullptr);
    EXPECT_EQ(hibernate_get_state(), HIBERNATE_STATE_EXITING);
    EXPECT_TRUE(we_are_hibernating());
    EXPECT_GE(hibernate_get_shutdown_time(), before + 30);
    EXPECT_LE(hibernate_get_shutdown_time(), after + 30);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_GENERAL, "will shut down in 30 seconds"), 1);

    // The time is passed in, so the 30 seconds need not be waited out. One second early nothing
    // happens, and at the exact time the exit hook runs once.
    consider_hibernation(hibernate_get_shutdown_time() - 1);
    EXPECT_EQ(exit_calls, 0);
    consider_hibernation(hibernate_get_shutdown_time());
    EXPECT_EQ(exit_calls, 1);
    EXPECT_EQ(cap.count(LOG_NOTICE, LD_GENERAL, "Clean shutdown finished. Exiting."), 1);
}

TEST_F(Hibernate, ShutdownExitsAtOnceWhenNotLive)
{
    /* A second SHUTDOWN during the wait. */
    consider_hibernation(local(2023, 5, 5, 1, 0));
    // Starts the wait. Since the exit hook returns, the next request still finds the module in its
    // exiting state.
    hibernate_begin_shutdown();
    {
        log_capture cap;
        hibernate_begin_shutdown();
        EXPECT_EQ(exit_calls, 1);
        EXPECT_EQ(cap.count(LOG_NOTICE, LD_GENERAL, "SIGINT received a second time; exiting now."),
                  1);
    }
    /* Before the first decision the process counts as hibernating. */
    hibernate_reset_for_testing();
    {
        // The reset above brought back the initial state but not the test's counter, so the next
        // exit raises it from 1 to 2.
        log_capture cap;
        hibernate_begin_shutdown();
        EXPECT_EQ(exit_calls, 2);
        EXPECT_EQ(
            cap.count(LOG_NOTICE, LD_GENERAL, "SIGINT received while hibernating; exiting now."),
            1);
    }
}

/* ---- GETINFO ---- */

TEST_F(Hibernate, GetinfoAnswers)
{
    // A tiny quota makes the remaining bytes easy to follow. With 10 read and 40 written, a
    // one-way rule lowers its own direction and reports the full 100 for the other, and the sum
    // rule gives 100 - 50 for both.
    opts()->AccountingMax = 100;
    set_accounting_start("day 00:00");
    configure_accounting(local(2023, 5, 5, 1, 0));
    accounting_set_counters_for_testing(10, 40, 0, 0);
    struct {
        int rule;
        const char *left;
    } rules[] = {
        {ACCT_IN, "90 100"}, {ACCT_OUT, "100 60"}, {ACCT_SUM, "50 50"}, {ACCT_MAX, "90 60"}};
    for (const auto &r : rules) {
        opts()->AccountingRule = r.rule;
        EXPECT_EQ(getinfo("accounting/bytes-left"), r.left) << r.rule;
    }
    // Above the quota the answer must stop at 0; subtracting 150 from 100 in unsigned numbers
    // would wrap to a huge value.
    accounting_set_counters_for_testing(150, 100, 0, 0);
    opts()->AccountingRule = ACCT_MAX;
    EXPECT_EQ(getinfo("accounting/bytes-left"), "0 0");
    opts()->AccountingRule = ACCT_SUM;
    EXPECT_EQ(getinfo("accounting/bytes-left"), "0 0");

    // Names must match completely, so a known name with an extra letter gets no answer, just like
    // one that does not exist.
    struct {
        const char *q, *a;
    } cases[] = {
        {"accounting/enabled", "1"},
        {"accounting/bytes", "150 100"},
        {"accounting/hibernating", "awake"}, /* INITIAL answers as awake */
        {"accounting/interval-start", "2023-05-05 00:00:00"},
        {"accounting/interval-wake", "2023-05-05 00:00:00"},
        {"accounting/interval-end", "2023-05-06 00:00:00"},
        {"accounting/other", "<null>"},
        {"accounting/", "<null>"},
        {"accounting/enabledx", "<null>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(getinfo(c.q), c.a) << c.q;
    // Whether accounting counts as enabled follows the quota as it is now, not the period
    // configured earlier.
    opts()->AccountingMax = 0;
    EXPECT_EQ(getinfo("accounting/enabled"), "0");
}

} // namespace
