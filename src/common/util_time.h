/* Time helpers: the clock, calendar conversion independent of the local zone, the text forms of
 * the protocols and files, interval text, the cached approximate time and the rate limiter that
 * keeps repeated warnings from flooding the log. */
#ifndef MOX_COMMON_UTIL_TIME_H
#define MOX_COMMON_UTIL_TIME_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/time.h>

#include "common/util.h"

/* Text lengths without the terminator; buffers need one byte more. */
inline constexpr size_t RFC1123_TIME_LEN = 29;  /* "Sun, 06 Nov 1994 08:49:37 GMT" */
inline constexpr size_t ISO_TIME_LEN = 19;      /* "1994-11-06 08:49:37" */
inline constexpr size_t ISO_TIME_USEC_LEN = 26; /* "1994-11-06T08:49:37.000123" */

/* The latest year the text forms can carry; parsers refuse later ones so that every time they
 * accept formats back to the same value. */
inline constexpr int MOX_TIME_MAX_YEAR = 9999;
/* 9999-12-31 23:59:59 UTC, the last time the text forms can carry. */
inline constexpr time_t MOX_TIME_MAX_FORMATTABLE = 253402300799;

/* ---- Clock and calendar (any thread) ---- */
/* Wall-clock time. A clock before 1970 ends the process (exit code 1). */
void mox_gettimeofday(struct timeval *timeval);
/* Breaks *timep down in UTC / in the local zone into result (asserted non-null) and returns
 * result; years are clamped to 1..9999 and a failed conversion gives a logged fallback. */
struct tm *mox_gmtime_r(const time_t *timep, struct tm *result);
struct tm *mox_localtime_r(const time_t *timep, struct tm *result);
/* Inverse of the UTC break-down, ignoring tm_wday and tm_yday: 0 with *time_out set, or -1 with
 * *time_out = 0 for an out-of-range field or a year before 1970 (logged as a BUG). */
MOX_MUST_CHECK int mox_timegm(const struct tm *tm, time_t *time_out);

/* The cached time of the main loop; 0 until first set. Any thread may read it. */
time_t approx_time(void);
/* Sets the cached time. Event-loop thread only. */
void update_approx_time(time_t now);

/* ---- Differences ---- */
/* Microseconds from start to end, or LONG_MAX (logged) when too far apart for a long. */
long tv_udiff(const struct timeval *start, const struct timeval *end);
/* Milliseconds from start to end, rounded; LONG_MAX (logged) when too far apart for a long. */
long tv_mdiff(const struct timeval *start, const struct timeval *end);
/* The time in milliseconds, rounded. */
int64_t tv_to_msec(const struct timeval *tv);

/* ---- Formatting (the caller's buffer holds the length above plus a terminator) ---- */
/* "Sun, 06 Nov 1994 08:49:37 GMT", English names whatever the locale. */
void format_rfc1123_time(char *buf, time_t t);
/* "1994-11-06 08:49:37" in UTC. */
void format_iso_time(char *buf, time_t t);
/* The same in local time. */
void format_local_iso_time(char *buf, time_t t);
/* "1994-11-06T08:49:37" in UTC. */
void format_iso_time_nospace(char *buf, time_t t);
/* "1994-11-06T08:49:37.000123" in UTC; tv asserted non-null. */
void format_iso_time_nospace_usec(char *buf, const struct timeval *tv);
/* "%ld days, %ld hours, %ld minutes" (down to "%ld seconds") of |interval|; the result of
 * mox_snprintf into out. */
int format_time_interval(char *out, size_t out_len, long interval);

/* ---- Parsing (0 with the result stored, -1 otherwise; *t is 0 on failure; failures are
 * logged as warnings) ---- */
/* Exactly the 29-character RFC 1123 form; the month is case-sensitive, the weekday unchecked. */
MOX_MUST_CHECK int parse_rfc1123_time(const char *buf, time_t *t);
/* "YYYY-MM-DD HH:MM:SS" with nothing after it. */
MOX_MUST_CHECK int parse_iso_time(const char *cp, time_t *t);
/* As parse_iso_time; when strict is 0, trailing characters are allowed. */
MOX_MUST_CHECK int parse_iso_time_(const char *cp, time_t *t, int strict);
/* The RFC 1123, RFC 850 and asctime forms of HTTP dates into *tm (asserted non-null; zeroed
 * first, not normalised, tm_wday 0). Never logs. */
MOX_MUST_CHECK int parse_http_time(const char *date, struct tm *tm);

/* ---- The warning rate limiter ----
 * One static record per call site, touched only on the event-loop thread. */
struct ratelim_t {
    int rate;                    /* least number of seconds between two messages let through */
    time_t last_allowed;         /* when the last message got through */
    int n_calls_since_last_time; /* messages suppressed since then */
};
#define RATELIM_INIT(r)                                                                            \
    {                                                                                              \
        (r), 0, 0                                                                                  \
    }

/* Null when this message is to be suppressed (and counts it); otherwise a suffix to append to
 * the message: "" or " [%d similar message(s) suppressed in last %d seconds]". Caller frees. */
MOX_MUST_CHECK char *rate_limit_log(ratelim_t *lim, time_t now);

#endif
