/* Time helpers and the warning rate limiter. */
#include "common/util_time.h"

#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>

// Converts between time_t, calendar fields and text, measures timeval differences, keeps a coarse
// cached clock and throttles repeated warnings. The date formatters go through mox_gmtime_r or
// mox_localtime_r, whose clamping to years 1 to 9999 bounds the length of what they print. Parsers
// that yield a time_t scan the fields, check ranges and finish in mox_timegm, while
// parse_http_time stops at a struct tm. The only mutable state held here is the cached time, which
// reads 0 until update_approx_time first runs; the rate limiter keeps its state in the caller's
// ratelim_t.
static const char *const WEEKDAY_NAMES[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static const char *const MONTH_NAMES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The arrays take their size from their initialisers, so these checks catch a dropped or added
// name that would break indexing by tm_wday or tm_mon.
static_assert(sizeof(WEEKDAY_NAMES) / sizeof(WEEKDAY_NAMES[0]) == 7);
static_assert(sizeof(MONTH_NAMES) / sizeof(MONTH_NAMES[0]) == 12);

// February has its common-year length here; code that uses the table adds the leap day itself.
static const int DAYS_PER_MONTH[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
static bool is_leap_year(int64_t year)
{
    return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);
}

/* Days in month (0..11) of the full year. */
static int days_in_month(int64_t year, int month)
{
    // month indexes the table unchecked, so callers must have established 0..11 first.
    return DAYS_PER_MONTH[month] + (month == 1 && is_leap_year(year) ? 1 : 0);
}

/* ---- Clock ---- */

void mox_gettimeofday(struct timeval *timeval)
{
    struct timespec ts;
    // There is no error return: a failed clock read or a negative time ends the process, so
    // callers can rely on a filled, non-negative result.
    if (clock_gettime(CLOCK_REALTIME, &ts) < 0 || ts.tv_sec < 0) {
        log_err(LD_GENERAL, "System time is before 1970; failing.");
        exit(1);
    }
    timeval->tv_sec = ts.tv_sec;
    // Truncates rather than rounds, so 999999999 ns becomes 999999 and tv_usec never reaches a
    // full second.
    timeval->tv_usec = ts.tv_nsec / 1000;
}

/* ---- Calendar ---- */

/* The calendar's ends, beyond which a broken-down time is clamped: 9999-12-31 23:59:59 was a
 * Friday, 0001-01-01 00:00:00 a Monday (proleptic Gregorian). */
static void set_tm_fields(struct tm *r, int year, int mon, int mday, int hour, int min, int sec,
                          int yday, int wday)
{
    // Takes the full year and stores it relative to 1900, so year 1 becomes -1899.
    r->tm_year = year - 1900;
    r->tm_mon = mon;
    r->tm_mday = mday;
    r->tm_hour = hour;
    r->tm_min = min;
    r->tm_sec = sec;
    r->tm_yday = yday;
    r->tm_wday = wday;
}
static void set_tm_latest(struct tm *r)
{
    // 9999 is not a leap year, so its last day has the zero-based day number 364.
    set_tm_fields(r, 9999, 11, 31, 23, 59, 59, 364, 5);
}
static void set_tm_earliest(struct tm *r)
{
    set_tm_fields(r, 1, 0, 1, 0, 0, 0, 0, 1);
}

// Shared tail of the two conversions. converted is the library's return value, null on failure,
// and result is the record it was asked to fill. Whichever path is taken, result is returned, so
// callers never see null.
static struct tm *correct_tm(bool islocal, const time_t *timep, struct tm *result,
                             struct tm *converted, int err)
{
    if (converted) {
        if (result->tm_year > 9999 - 1900)
            set_tm_latest(result);
        else if (result->tm_year < 1 - 1900)
            set_tm_earliest(result);
        return result;
    }
    /* The library fails only for times whose year does not fit its record, far beyond the
     * ends above, so a failure takes the end on its side. */
    const char *outcome;
    // After a failure the record's contents cannot be relied on. Zeroing it also gives fields that
    // set_tm_fields leaves alone a defined value, and it is the whole answer when timep is null.
    memset(result, 0, sizeof(*result));
    if (timep && *timep < 0) {
        set_tm_earliest(result);
        outcome = "Rounding up to 0001";
    } else if (timep) {
        set_tm_latest(result);
        outcome = "Rounding down to 9999";
    } else {
        outcome = "can't recover";
    }
    log_warn(LD_BUG, "%s(%" PRId64 ") failed with error %s: %s", islocal ? "localtime" : "gmtime",
             timep ? (int64_t)*timep : (int64_t)0, strerror(err), outcome);
    return result;
}

struct tm *mox_gmtime_r(const time_t *timep, struct tm *result)
{
    mox_assert(result);
    // Cleared first so that the errno passed on below comes from this conversion and not from an
    // earlier call. A null timep never reaches the library and is reported as EINVAL.
    errno = 0;
    struct tm *r = timep ? gmtime_r(timep, result) : nullptr;
    return correct_tm(false, timep, result, r, timep ? errno : EINVAL);
}

struct tm *mox_localtime_r(const time_t *timep, struct tm *result)
{
    mox_assert(result);
    errno = 0;
    struct tm *r = timep ? localtime_r(timep, result) : nullptr;
    return correct_tm(true, timep, result, r, timep ? errno : EINVAL);
}

// Inverse of mox_gmtime_r for 1970 onwards. Fields are checked rather than normalised, and tm_wday
// and tm_yday are ignored. On failure it logs, returns -1 and leaves *time_out at 0.
int mox_timegm(const struct tm *tm, time_t *time_out)
{
    mox_assert(time_out);
    *time_out = 0;
    bool in_range = tm->tm_year < INT32_MAX - 1900;
    const int64_t year = (int64_t)tm->tm_year + 1900;
    // The order matters: tm_mon is proved to be 0..11 before days_in_month uses it as an index.
    // Second 60 is admitted for leap seconds.
    in_range = in_range && year >= 1970 && tm->tm_mon >= 0 && tm->tm_mon <= 11 &&
               tm->tm_mday >= 1 && tm->tm_mday <= days_in_month(year, tm->tm_mon) &&
               tm->tm_hour >= 0 && tm->tm_hour <= 23 && tm->tm_min >= 0 && tm->tm_min <= 59 &&
               tm->tm_sec >= 0 && tm->tm_sec <= 60;
    if (!in_range) {
        log_warn(LD_BUG, "Out-of-range argument to mox_timegm");
        return -1;
    }
    // Counts 365 days a year plus one for each leap year completed since 1970. 477 is the number
    // of leap years up to 1969 (492 - 19 + 4). For 2000 the bracket gives 499 - 19 + 4 - 477 = 7,
    // so the total is 10950 + 7 = 10957 days.
    int64_t days =
        365 * (year - 1970) + ((year - 1) / 4 - (year - 1) / 100 + (year - 1) / 400 - 477);
    for (int i = 0; i < tm->tm_mon; ++i)
        days += DAYS_PER_MONTH[i];
    // The bracket above covers only earlier years, so this year's leap day is added once February
    // is over, that is from March (tm_mon 2) on.
    if (tm->tm_mon > 1 && is_leap_year(year))
        ++days;
    days += tm->tm_mday - 1;
    // A leap second runs into the next minute: 23:59:60 gives the same value as 00:00:00 of the
    // following day.
    const int64_t seconds = ((days * 24 + tm->tm_hour) * 60 + tm->tm_min) * 60 + tm->tm_sec;
    const time_t t = (time_t)seconds;
    // Detects a time_t narrower than 64 bits by converting back and comparing.
    if ((int64_t)t != seconds) {
        log_warn(LD_BUG, "Result does not fit in mox_timegm");
        return -1;
    }
    *time_out = t;
    return 0;
}

/* ---- Cached time ---- */

/* Written by the event loop only; relaxed, since readers elsewhere accept an older value. */
static std::atomic<time_t> cached_approx_time{0};

time_t approx_time(void)
{
    return cached_approx_time.load(std::memory_order_relaxed);
}

void update_approx_time(time_t now)
{
    cached_approx_time.store(now, std::memory_order_relaxed);
}

/* ---- Differences ---- */

/* (end - start) in units of 1/unit second: the whole seconds times unit plus usec_part. False
 * when |seconds + 1| exceeds LONG_MAX / unit (long is 64 bits here) or the sum does not fit. */
static bool tv_diff_units(const struct timeval *start, const struct timeval *end, long unit,
                          long usec_part, long *out, long *secdiff_out)
{
    long secdiff;
    // When even the subtraction overflows, the reported seconds saturate on the side of the true
    // sign, for use in the caller's warning.
    if (__builtin_sub_overflow((long)end->tv_sec, (long)start->tv_sec, &secdiff)) {
        *secdiff_out = end->tv_sec < start->tv_sec ? LONG_MIN : LONG_MAX;
        return false;
    }
    *secdiff_out = secdiff;
    const long bound = LONG_MAX / unit;
    /* |secdiff + 1| > bound, written so that it cannot overflow */
    if (secdiff > bound - 1 || secdiff < -bound - 1)
        return false;
    long r;
    // The bound still admits secdiff == -bound - 1, whose product with unit may not fit, so both
    // steps are checked. *out is written only on success.
    if (__builtin_mul_overflow(secdiff, unit, &r) || __builtin_add_overflow(r, usec_part, &r))
        return false;
    *out = r;
    return true;
}

// Microseconds from start to end, negative when end is earlier. From 1.900000 to 3.100000 the
// parts are 2 seconds and -800000, giving 1200000. A difference too large to represent returns
// LONG_MAX in either direction, so that value does not tell which time came first.
long tv_udiff(const struct timeval *start, const struct timeval *end)
{
    long usecdiff = 0, secdiff = 0;
    const long usec_part = (long)end->tv_usec - (long)start->tv_usec;
    if (!tv_diff_units(start, end, 1000000L, usec_part, &usecdiff, &secdiff)) {
        log_warn(LD_GENERAL, "comparing times on microsecond detail too far apart: %ld seconds",
                 secdiff);
        return LONG_MAX;
    }
    return usecdiff;
}

long tv_mdiff(const struct timeval *start, const struct timeval *end)
{
    long mdiff = 0, secdiff = 0;
    const long usec_part = ((long)end->tv_usec - (long)start->tv_usec + 500L) / 1000L;
    // As in tv_udiff, failure yields LONG_MAX whichever time is later.
    if (!tv_diff_units(start, end, 1000L, usec_part, &mdiff, &secdiff)) {
        log_warn(LD_GENERAL, "comparing times on millisecond detail too far apart: %ld seconds",
                 secdiff);
        return LONG_MAX;
    }
    return mdiff;
}

int64_t tv_to_msec(const struct timeval *tv)
{
    int64_t ms;
    // Adding 500 rounds the microseconds to the nearest millisecond and may carry: 1 s and 999600
    // us give 1000 + 1000 = 2000. Overflow saturates by the sign of tv_sec.
    if (__builtin_mul_overflow((int64_t)tv->tv_sec, (int64_t)1000, &ms) ||
        __builtin_add_overflow(ms, ((int64_t)tv->tv_usec + 500) / 1000, &ms))
        return tv->tv_sec < 0 ? INT64_MIN : INT64_MAX;
    return ms;
}

/* ---- Formatting ---- */

void format_rfc1123_time(char *buf, time_t t)
{
    struct tm tm;
    mox_gmtime_r(&t, &tm);
    // strftime's own day and month names follow the locale, so placeholders of the same width are
    // printed and overwritten below: the weekday at offset 0, the month at offset 8. buf must hold
    // RFC1123_TIME_LEN + 1 bytes.
    strftime(buf, RFC1123_TIME_LEN + 1, "___, %d ___ %Y %H:%M:%S GMT", &tm);
    mox_assert(tm.tm_wday >= 0);
    mox_assert(tm.tm_wday <= 6);
    memcpy(buf, WEEKDAY_NAMES[tm.tm_wday], 3);
    mox_assert(tm.tm_mon >= 0);
    mox_assert(tm.tm_mon <= 11);
    memcpy(buf + 8, MONTH_NAMES[tm.tm_mon], 3);
}

void format_iso_time(char *buf, time_t t)
{
    struct tm tm;
    strftime(buf, ISO_TIME_LEN + 1, "%Y-%m-%d %H:%M:%S", mox_gmtime_r(&t, &tm));
}

void format_local_iso_time(char *buf, time_t t)
{
    struct tm tm;
    strftime(buf, ISO_TIME_LEN + 1, "%Y-%m-%d %H:%M:%S", mox_localtime_r(&t, &tm));
}

void format_iso_time_nospace(char *buf, time_t t)
{
    format_iso_time(buf, t);
    /* Years before 1000 print fewer digits, so look for the blank rather than assume it. */
    char *sp = strchr(buf, ' ');
    if (sp)
        *sp = 'T';
}

void format_iso_time_nospace_usec(char *buf, const struct timeval *tv)
{
    mox_assert(tv);
    format_iso_time_nospace(buf, tv->tv_sec);
    // The fraction is appended at the actual end of the text, since early years print shorter.
    // Zero padding keeps 42 us as ".000042".
    const size_t n = strlen(buf);
    (void)mox_snprintf(buf + n, ISO_TIME_USEC_LEN + 1 - n, ".%06d", (int)tv->tv_usec);
}

int format_time_interval(char *out, size_t out_len, long interval)
{
    // LONG_MIN has no positive counterpart, so it is replaced by LONG_MAX before negation could
    // overflow. The sign is otherwise dropped.
    if (interval < -LONG_MAX)
        interval = LONG_MAX;
    else if (interval < 0)
        interval = -interval;
    const long day = interval / 86400;
    interval %= 86400;
    const long hour = interval / 3600;
    interval %= 3600;
    const long min = interval / 60;
    const long sec = interval % 60;
    // The largest non-zero unit picks the form, and smaller remainders are cut off: 93784 seconds
    // prints "1 days, 2 hours, 3 minutes", losing 4 seconds. The result is mox_snprintf's, hence
    // -1 when out is too small.
    if (day)
        return mox_snprintf(out, out_len, "%ld days, %ld hours, %ld minutes", day, hour, min);
    if (hour)
        return mox_snprintf(out, out_len, "%ld hours, %ld minutes", hour, min);
    if (min)
        return mox_snprintf(out, out_len, "%ld minutes, %ld seconds", min, sec);
    return mox_snprintf(out, out_len, "%ld seconds", sec);
}

/* ---- Parsing ---- */

static void log_bad_time(const char *fmt_prefix, const char *input, const char *suffix)
{
    // The input is untrusted text, so it is escaped before it reaches the log; the escaped copy is
    // owned here.
    char *esc = esc_for_log(input);
    log_warn(LD_GENERAL, "%s%s%s", fmt_prefix, esc, suffix);
    mox_free(esc);
}

int parse_rfc1123_time(const char *buf, time_t *t)
{
    *t = 0;
    if (strlen(buf) != RFC1123_TIME_LEN)
        return -1;
    char weekday[4], month[4];
    unsigned mday = 0, year = 0, hour = 0, minute = 0, second = 0;
    char last = 0, extra = 0;
    /* The count of stored values cannot tell whether the closing " GMT" matched, so its last
     * letter is read as a value, and a further one must not exist. */
    if (mox_sscanf(buf, "%3s, %2u %3s %u %2u:%2u:%2u GM%c%c", weekday, &mday, month, &year, &hour,
                   &minute, &second, &last, &extra) != 8 ||
        last != 'T') {
        log_bad_time("Got invalid RFC1123 time ", buf, "");
        return -1;
    }
    int m = -1;
    for (int i = 0; i < 12; ++i) {
        // Month names must match in case, unlike in parse_http_time.
        if (!strcmp(month, MONTH_NAMES[i])) {
            m = i;
            break;
        }
    }
    if (m < 0) {
        log_bad_time("Got invalid RFC1123 time ", buf, ": No such month");
        return -1;
    }
    // The month's true length is checked here, so a date such as 30 February is logged with its
    // input text instead of failing inside mox_timegm.
    if (year < 1970 || year > (unsigned)MOX_TIME_MAX_YEAR || mday < 1 ||
        mday > (unsigned)days_in_month(year, m) || hour > 23 || minute > 59 || second > 60) {
        log_bad_time("Got invalid RFC1123 time ", buf, "");
        return -1;
    }
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    tm.tm_year = (int)year - 1900;
    tm.tm_mon = m;
    tm.tm_mday = (int)mday;
    tm.tm_hour = (int)hour;
    tm.tm_min = (int)minute;
    tm.tm_sec = (int)second;
    if (mox_timegm(&tm, t) < 0)
        return -1;
    if (*t > MOX_TIME_MAX_FORMATTABLE) { /* a leap second at the very end of 9999 */
        *t = 0;
        log_bad_time("Got invalid RFC1123 time ", buf, "");
        return -1;
    }
    return 0;
}

/* The form every document writes, "YYYY-MM-DD HH:MM:SS" and nothing after it, read without the
 * general scanner, which reads the same fields from it. False for any other text. */
static bool scan_iso_time_fast(const char *cp, unsigned *year, unsigned *month, unsigned *day,
                               unsigned *hour, unsigned *minute, unsigned *second)
{
    // In the shape a '0' stands for any digit, and other characters must match exactly.
    static const char shape[] = "0000-00-00 00:00:00";
    for (size_t i = 0; i < sizeof(shape) - 1; ++i) {
        // A terminator matches neither kind of position, so a short string ends the loop before
        // anything past its end is read. The unsigned cast lets one comparison reject characters
        // on both sides of the digits.
        if (shape[i] == '0' ? (unsigned)(cp[i] - '0') >= 10 : cp[i] != shape[i])
            return false;
    }
    if (cp[sizeof(shape) - 1] != '\0')
        return false;
    // Reads two digits already known to be valid; "2024" becomes 20 * 100 + 24.
    auto two = [cp](int at) { return (unsigned)((cp[at] - '0') * 10 + (cp[at + 1] - '0')); };
    *year = two(0) * 100 + two(2);
    *month = two(5);
    *day = two(8);
    *hour = two(11);
    *minute = two(14);
    *second = two(17);
    return true;
}

int parse_iso_time_(const char *cp, time_t *t, int strict)
{
    *t = 0;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char extra;
    int n_fields;
    if (scan_iso_time_fast(cp, &year, &month, &day, &hour, &minute, &second))
        n_fields = 6;
    else
        n_fields = mox_sscanf(cp, "%u-%2u-%2u %2u:%2u:%2u%c", &year, &month, &day, &hour, &minute,
                              &second, &extra);
    // The trailing %c makes the count 7 when text follows the seconds. Strict mode refuses that,
    // while the lenient mode accepts it and ignores the rest.
    if (strict ? n_fields != 6 : n_fields < 6) {
        log_bad_time("ISO time ", cp, " was unparseable");
        return -1;
    }
    // The day is checked only against 31 here; 31 February passes this test and is refused by
    // mox_timegm, which leaves *t at 0.
    if (year < 1970 || year > (unsigned)MOX_TIME_MAX_YEAR || month < 1 || month > 12 || day < 1 ||
        day > 31 || hour > 23 || minute > 59 || second > 60) {
        log_bad_time("ISO time ", cp, " was nonsensical");
        return -1;
    }
    struct tm st;
    memset(&st, 0, sizeof(st));
    st.tm_year = (int)year - 1900;
    st.tm_mon = (int)month - 1;
    st.tm_mday = (int)day;
    st.tm_hour = (int)hour;
    st.tm_min = (int)minute;
    st.tm_sec = (int)second;
    if (mox_timegm(&st, t) < 0)
        return -1;
    if (*t > MOX_TIME_MAX_FORMATTABLE) { /* a leap second at the very end of 9999 */
        *t = 0;
        log_bad_time("ISO time ", cp, " was nonsensical");
        return -1;
    }
    return 0;
}

int parse_iso_time(const char *cp, time_t *t)
{
    return parse_iso_time_(cp, t, 1);
}

// A comma after the weekday selects the two forms that carry one, and its absence selects asctime.
// Failures return -1 without logging, and tm stays all zero because its fields are stored only
// after the last check.
int parse_http_time(const char *date, struct tm *tm)
{
    mox_assert(tm);
    memset(tm, 0, sizeof(*tm));
    char month[4] = "", wkday[4] = "";
    unsigned mday = 0, year = 0, hour = 0, minute = 0, second = 0;
    int tm_year;
    const char *cp = strchr(date, ',');
    if (cp) {
        ++cp;
        if (*cp != ' ')
            return -1;
        ++cp;
        // Each scan starts again from cp, so a dash after the day stops the first pattern early
        // and the second then overwrites whatever was stored.
        if (mox_sscanf(cp, "%2u %3s %4u %2u:%2u:%2u GMT", &mday, month, &year, &hour, &minute,
                       &second) == 6) {
            tm_year = (int)year - 1900; /* RFC 1123 */
        } else if (mox_sscanf(cp, "%2u-%3s-%2u %2u:%2u:%2u GMT", &mday, month, &year, &hour,
                              &minute, &second) == 6) {
            tm_year = (int)year; /* RFC 850: a two-digit year counts from 1900 */
        } else {
            return -1;
        }
    } else {
        if (mox_sscanf(date, "%3s %3s %2u %2u:%2u:%2u %4u", wkday, month, &mday, &hour, &minute,
                       &second, &year) != 7)
            return -1;
        tm_year = (int)year - 1900; /* asctime */
    }
    int m = -1;
    for (int i = 0; i < 12; ++i) {
        if (strlen(month) == 3 && !strcasecmpstart(month, MONTH_NAMES[i])) {
            m = i;
            break;
        }
    }
    // A negative tm_year means a four-digit year before 1900. The day is not compared with the
    // month's length, so a later mox_timegm can still refuse the result.
    if (tm_year < 0 || m < 0 || mday < 1 || mday > 31 || hour > 23 || minute > 59 || second > 60)
        return -1;
    tm->tm_year = tm_year;
    tm->tm_mon = m;
    tm->tm_mday = (int)mday;
    tm->tm_hour = (int)hour;
    tm->tm_min = (int)minute;
    tm->tm_sec = (int)second;
    tm->tm_wday = 0;
    return 0;
}

/* ---- Rate limiter ---- */

char *rate_limit_log(ratelim_t *lim, time_t now)
{
    time_t next_allowed;
    // If the next allowed time cannot be represented, it counts as not yet reached.
    if (__builtin_add_overflow(lim->last_allowed, (time_t)lim->rate, &next_allowed) ||
        now < next_allowed) {
        // The count stops at INT_MAX instead of overflowing.
        if (lim->n_calls_since_last_time < INT_MAX)
            ++lim->n_calls_since_last_time;
        return nullptr;
    }
    // Saved before the reset, because the suffix below still needs it.
    const int n_suppressed = lim->n_calls_since_last_time;
    lim->last_allowed = now;
    lim->n_calls_since_last_time = 0;
    // Empty rather than null, since null would tell the caller not to log.
    if (!n_suppressed)
        return mox_strdup("");
    char *cp = nullptr;
    mox_asprintf(&cp, " [%d similar message(s) suppressed in last %d seconds]", n_suppressed,
                 lim->rate);
    return cp;
}
