/*
 * Keeps a relay within its traffic quota for each accounting period, and runs the states that
 * close listeners, drop connections, wake up again and exit. Byte reports add to counters for the
 * current interval; configure_accounting sets the interval's edges and a wake-up time, and
 * consider_hibernation compares counters and clock with the limits to change the state. The
 * counters go to the state file from time to time and are read back at the first configuration.
 * Everything lives in plain variables shared by these functions without locking, so they belong to
 * one thread. Parsed options must be stored before configure_accounting for a configured start to
 * count.
 */
#define HIBERNATE_PRIVATE
#include "or/mainloop/hibernate.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_handlers.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/identity/identity_hooks.h"
#include "or/config/statefile.h"
#include "or/config/or_options_st.h"
#include "or/control/control_connection_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

namespace
{

/* A gap this long between two byte reports means the loop was stalled, not active. */
constexpr int ACCOUNTING_MAX_ACTIVE_GAP = 10;
/* Estimates from shorter stretches of traffic are too noisy to plan a period by. */
constexpr int MIN_SECONDS_FOR_ESTIMATE = 1800;
// A record is due after this many seconds, or sooner once either direction alone has moved 20 MiB
// since the last one.
constexpr int RECORD_MIN_INTERVAL = 600;
constexpr uint64_t RECORD_MIN_BYTES = 20u << 20;
// The soft limit may come as close as 500 MiB to the quota, which leaves room for existing
// connections to finish.
constexpr uint64_t SOFT_LIMIT_MARGIN = 500u << 20;
// Seconds. Longer estimates are cut to this, so that adding one to a wake-up time stays in range.
constexpr int32_t MAX_TIME_TO_EXHAUST = INT32_MAX;

// Stays INITIAL until the first consider_hibernation decides between waking and sleeping; until
// then we_are_hibernating answers 1.
hibernate_state_t hibernate_state = HIBERNATE_STATE_INITIAL;

// When a period starts, in local time. The day is 1 to 28 for months, 1 (Monday) to 7 (Sunday) for
// weeks, and not used for days.
time_unit_t cfg_unit = UNIT_MONTH;
int32_t cfg_start_day = 1;
int32_t cfg_start_hour = 0;
int32_t cfg_start_min = 0;

// A start of 0 means that no interval has been set up yet, and makes configure_accounting read the
// state file.
time_t interval_start_time = 0;
time_t interval_end_time = 0;
time_t interval_wakeup_time = 0;
uint64_t n_bytes_read_in_interval = 0;
uint64_t n_bytes_written_in_interval = 0;
uint32_t n_seconds_active_in_interval = 0;
// Bytes per minute, counted by the accounting rule; 0 means there is no estimate.
uint64_t expected_bandwidth_usage = 0;
// The moment, active seconds and byte count when the soft limit was reached in this interval; all
// 0 if it was not. They give the better estimate for the next interval.
time_t soft_limit_hit_at = 0;
int32_t n_seconds_to_hit_soft_limit = 0;
uint64_t n_bytes_at_soft_limit = 0;
// Each deadline belongs to its own states: the first to LOWBANDWIDTH and DORMANT, the second to
// EXITING. consider_hibernation asserts that the one it waits for is not 0.
time_t hibernate_end_time = 0;
time_t shutdown_time = 0;
/* The wake-up time that a relay whose accounting was turned off last said it sleeps until. */
time_t told_wakeup_without_accounting = 0;

// The exact counters at the last record, not the rounded ones written to the state, so that growth
// since then is measured correctly.
time_t last_recorded_time = 0;
uint64_t last_recorded_read = 0;
uint64_t last_recorded_written = 0;

void default_exit(void)
{
    main_loop_process_cleanup();
    exit(0);
}

hibernate_exit_fn_t exit_fn = default_exit;

// Ends the process unless a test has replaced exit_fn. A replacement may return, so callers return
// right after this call.
void clean_exit(void)
{
    exit_fn();
}

/* 1 with *hour and *min set, or 0 after the warning. */
int parse_start_time(const char *s, int32_t *hour, int32_t *min)
{
    const char *cp = s;
    int h = 0, digits = 0;
    // Takes two digits at most: "123:00" stops at the 3, which then fails the colon test. The
    // digit count tells ":30", which has no hour, from "0:30".
    while (MOX_ISDIGIT(*cp) && digits < 2) {
        h = h * 10 + (*cp - '0');
        ++cp;
        ++digits;
    }
    if (!digits || h > 23) {
        log_warn(LD_CONFIG, "Accounting start time not parseable: bad hour.");
        return 0;
    }
    if (*cp != ':') {
        log_warn(LD_CONFIG, "Accounting start time not parseable: not in HH:MM format");
        return 0;
    }
    ++cp;
    int m = 0;
    digits = 0;
    while (MOX_ISDIGIT(*cp) && digits < 2) {
        m = m * 10 + (*cp - '0');
        ++cp;
        ++digits;
    }
    if (!digits || m > 59) {
        log_warn(LD_CONFIG, "Accounting start time not parseable: bad minute");
        return 0;
    }
    // Rejects anything left over, such as "12:345" or "12:30pm". A single digit is accepted, so
    // "7:5" means 07:05.
    if (*cp) {
        log_warn(LD_CONFIG, "Accounting start time not parseable: not in HH:MM format");
        return 0;
    }
    *hour = h;
    *min = m;
    return 1;
}

// Moves the fields of the local time to the start of the running period, or one period further for
// its end, and lets mktime normalise them. With a monthly start on day 15 at 06:00, March 15 05:00
// is still before the start, so the period runs from February 15 06:00 to March 15 06:00.
time_t edge_of_accounting_period_containing(time_t now, int get_end)
{
    struct tm tm;
    mox_localtime_r(&now, &tm);
    const int before =
        tm.tm_hour < cfg_start_hour || (tm.tm_hour == cfg_start_hour && tm.tm_min < cfg_start_min);

    switch (cfg_unit) {
    case UNIT_MONTH:
        // In January this can give month -1, which mktime turns into December of the year before.
        if (tm.tm_mday < cfg_start_day || (tm.tm_mday == cfg_start_day && before))
            --tm.tm_mon;
        // Days up to 28 exist in every month, so this cannot spill over into the following month.
        tm.tm_mday = cfg_start_day;
        if (get_end)
            ++tm.tm_mon;
        break;
    case UNIT_WEEK: {
        // Turns 7 for Sunday into the 0 that tm_wday uses. With a Monday start (1), Wednesday (3)
        // gives a delta of 2 and Sunday (0) gives 6.
        const int target = cfg_start_day % 7;
        int delta = (tm.tm_wday - target + 7) % 7;
        // On the start day itself but before the start time, the running week began seven days
        // ago.
        if (delta == 0 && before)
            delta = 7;
        tm.tm_mday -= delta;
        if (get_end)
            tm.tm_mday += 7;
        break;
    }
    case UNIT_DAY:
        if (before)
            --tm.tm_mday;
        if (get_end)
            ++tm.tm_mday;
        break;
    default:
        mox_assert(0);
    }
    tm.tm_hour = cfg_start_hour;
    tm.tm_min = cfg_start_min;
    tm.tm_sec = 0;
    // Lets mktime find out whether daylight saving applies on the new date. The period keeps its
    // local start hour, so its length can differ by an hour across a clock change.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Computed from both edges rather than taken as a constant, since months differ in length.
time_t length_of_accounting_period_containing(time_t now)
{
    return edge_of_accounting_period_containing(now, 1) -
           edge_of_accounting_period_containing(now, 0);
}

// Estimates bytes per minute from the interval that is ending. It needs that interval's start and
// counters, so it must run before they are cleared.
void update_expected_bandwidth(void)
{
    const or_options_t *options = get_options();
    // The most that can pass in a minute at the configured rate; the relay rate takes precedence
    // when it is set.
    uint64_t cap =
        (options->RelayBandwidthRate ? options->RelayBandwidthRate : options->BandwidthRate) * 60;
    // The rate applies to each direction by itself, so the sum of both can reach twice as much.
    if (options->AccountingRule == ACCT_SUM)
        cap *= 2;

    // Prefers the stretch up to the soft limit, since later traffic is held back. A limit hit
    // after 7200 seconds with 1,200,000 bytes gives 1,200,000 / 120 = 10,000 bytes per minute.
    // Otherwise the active time is used if it is long enough. Both conditions demand at least 30
    // minutes, so neither divisor is 0. Without either, the estimate is 0 and the next interval
    // starts awake.
    uint64_t expected = 0;
    if (soft_limit_hit_at > interval_start_time + MIN_SECONDS_FOR_ESTIMATE &&
        n_bytes_at_soft_limit) {
        expected = n_bytes_at_soft_limit / ((soft_limit_hit_at - interval_start_time) / 60);
    } else if (n_seconds_active_in_interval >= (uint32_t)MIN_SECONDS_FOR_ESTIMATE) {
        expected = get_accounting_bytes() / (n_seconds_active_in_interval / 60);
    }
    if (expected > cap)
        expected = cap;
    expected_bandwidth_usage = expected;
}

void reset_accounting(time_t now)
{
    log_info(LD_ACCT, "Starting new accounting interval.");
    // Comes first because it reads the counters and the start time that are overwritten below.
    update_expected_bandwidth();
    interval_start_time = start_of_accounting_period_containing(now);
    interval_end_time = start_of_accounting_period_after(interval_start_time);
    n_bytes_read_in_interval = 0;
    n_bytes_written_in_interval = 0;
    n_seconds_active_in_interval = 0;
    soft_limit_hit_at = 0;
    n_seconds_to_hit_soft_limit = 0;
    n_bytes_at_soft_limit = 0;
}

void read_bandwidth_usage(void)
{
    const or_options_t *options = get_options();
    if (options->DataDirectory) {
        char *fname = options_get_datadir_fname(options, "bw_accounting");
        /* The obsolete file is usually long gone; only a real failure is worth a warning. */
        if (unlink(fname) != 0 && errno != ENOENT)
            log_warn(LD_FS, "Failed to unlink %s: %s", fname, strerror(errno));
        mox_free(fname);
    }
    // The start time then stays 0, and configure_accounting begins a fresh interval.
    if (!or_state_loaded())
        return;
    const or_state_t *state = get_or_state();
    log_info(LD_ACCT, "Reading bandwidth accounting data from state file");
    n_bytes_read_in_interval = state->AccountingBytesReadInInterval;
    n_bytes_written_in_interval = state->AccountingBytesWrittenInInterval;
    interval_start_time = state->AccountingIntervalStart;
    // A negative stored value would become a huge unsigned count, so it is read as 0.
    n_seconds_active_in_interval =
        state->AccountingSecondsActive > 0 ? (uint32_t)state->AccountingSecondsActive : 0;
    expected_bandwidth_usage = state->AccountingExpectedUsage;
    // A hit at or before the interval's start cannot belong to this interval, so its figures are
    // dropped together.
    if (state->AccountingSoftLimitHitAt > state->AccountingIntervalStart) {
        soft_limit_hit_at = state->AccountingSoftLimitHitAt;
        n_bytes_at_soft_limit = state->AccountingBytesAtSoftLimit;
        n_seconds_to_hit_soft_limit = state->AccountingSecondsToReachSoftLimit;
    } else {
        soft_limit_hit_at = 0;
        n_bytes_at_soft_limit = 0;
        n_seconds_to_hit_soft_limit = 0;
    }

    char tbuf1[ISO_TIME_LEN + 1], tbuf2[ISO_TIME_LEN + 1];
    format_iso_time(tbuf1, state->LastWritten);
    format_iso_time(tbuf2, state->AccountingIntervalStart);
    log_info(LD_ACCT,
             "Successfully read bandwidth accounting info from state written at %s for interval "
             "starting at %s.  We have been active for %lu seconds in this interval.  At the "
             "start of the interval, we expected to use about %lu KB per second. (%" PRIu64
             " bytes read so far, %" PRIu64 " bytes written so far)",
             tbuf1, tbuf2, (unsigned long)n_seconds_active_in_interval,
             (unsigned long)(expected_bandwidth_usage / (60 * 1024)), n_bytes_read_in_interval,
             n_bytes_written_in_interval);
}

/* A value that differs between relays and between periods, so that they do not all wake up at
 * the same moment. */
void wakeup_digest(char *out)
{
    // Accounting may be configured before the identity key is loaded. A failure to load it ends
    // the process.
    if (!server_identity_key_is_set()) {
        if (identity_init_keys() < 0) {
            log_err(LD_BUG, "Error initializing keys");
            exit(1);
        }
    }
    if (server_identity_key_is_set()) {
        // Holds the interval's start as text followed by the key digest. The text's terminating
        // zero lands on the first byte of the digest part, so the time must be written first. The
        // same key and interval give the same result, so a restart keeps the wake-up time; the
        // random fallbacks do not have this property.
        char buf[ISO_TIME_LEN + DIGEST_LEN];
        format_iso_time(buf, interval_start_time);
        if (crypto_pk_get_digest(get_server_identity_key(), buf + ISO_TIME_LEN) < 0 ||
            crypto_digest(out, buf, sizeof(buf)) < 0)
            crypto_rand(out, DIGEST_LEN);
    } else {
        crypto_rand(out, DIGEST_LEN);
    }
}

// Chooses when to wake in the current interval. Both interval edges and the estimate must be up to
// date before this runs.
void accounting_set_wakeup_time(time_t now)
{
    char digest[DIGEST_LEN];
    wakeup_digest(digest);

    char tbuf1[ISO_TIME_LEN + 1], tbuf2[ISO_TIME_LEN + 1];
    if (!expected_bandwidth_usage) {
        interval_wakeup_time = interval_start_time;
        format_local_iso_time(tbuf1, interval_start_time);
        format_local_iso_time(tbuf2, interval_end_time);
        log_notice(LD_ACCT,
                   "Configured hibernation. This interval begins at %s and ends at %s. We have "
                   "no prior estimate for bandwidth, so we will start out awake and hibernate "
                   "when we exhaust our quota.",
                   tbuf1, tbuf2);
        return;
    }

    // How many minutes the quota lasts at the expected rate. This is compared in minutes below,
    // before the multiplication by 60.
    const uint64_t minutes = get_options()->AccountingMax / expected_bandwidth_usage;
    int64_t time_to_exhaust;
    if (minutes > (uint64_t)MAX_TIME_TO_EXHAUST / 60) {
        time_to_exhaust = MAX_TIME_TO_EXHAUST;
        interval_wakeup_time = interval_start_time;
    } else {
        time_to_exhaust = (int64_t)minutes * 60;
        // The time by which the period outlasts the quota. In a 30-day period (2,592,000 seconds)
        // with a quota for 10 days (864,000), 1,728,000 seconds are spare: waking at any point in
        // the first 20 days still leaves time to use the whole quota. Without spare time the relay
        // starts at once.
        const int64_t spare = (int64_t)(interval_end_time - interval_start_time) - time_to_exhaust;
        if (spare <= 0) {
            interval_wakeup_time = interval_start_time;
        } else {
            uint32_t r;
            memcpy(&r, digest, sizeof(r));
            interval_wakeup_time = interval_start_time + (time_t)(r % (uint64_t)spare);
        }
    }

    const time_t exhaust = interval_wakeup_time + time_to_exhaust;
    // The period's end comes first when the quota outlasts it. Used only for the message.
    const time_t down_time = exhaust < interval_end_time ? exhaust : interval_end_time;
    char tbuf3[ISO_TIME_LEN + 1], tbuf4[ISO_TIME_LEN + 1];
    format_local_iso_time(tbuf1, interval_start_time);
    format_local_iso_time(tbuf2, interval_wakeup_time);
    format_local_iso_time(tbuf3, down_time);
    format_local_iso_time(tbuf4, interval_end_time);
    log_notice(LD_ACCT,
               "Configured hibernation.  This interval began at %s; the scheduled wake-up time "
               "%s %s; we expect%s to exhaust our quota for this interval around %s; the next "
               "interval begins at %s (all times local)",
               tbuf1, now < interval_wakeup_time ? "is" : "was", tbuf2, now < down_time ? "" : "ed",
               tbuf3, tbuf4);
}

int time_to_record_bandwidth_usage(time_t now)
{
    if (last_recorded_time + RECORD_MIN_INTERVAL <= now)
        return 1;
    if (n_bytes_read_in_interval >= last_recorded_read + RECORD_MIN_BYTES ||
        n_bytes_written_in_interval >= last_recorded_written + RECORD_MIN_BYTES)
        return 1;
    // An end of 0 means no interval is configured yet. A finished interval is due for recording
    // whatever the other thresholds say.
    if (interval_end_time && interval_end_time <= now)
        return 1;
    return 0;
}

// 0 stays 0, 1 becomes 1024 and 1024 stays 1024. Close to the maximum the addition would wrap
// around to a small number, so the largest multiple of 1024 that fits is returned instead.
uint64_t round_up_1024(uint64_t n)
{
    if (n > UINT64_MAX - 1023)
        return UINT64_MAX & ~(uint64_t)1023;
    return (n + 1023) & ~(uint64_t)1023;
}

void record_and_save(time_t now)
{
    if (!or_state_loaded())
        return;
    or_state_t *state = get_or_state();
    (void)accounting_record_bandwidth_usage(now, state);
    // The record itself asks for a write in 60 seconds, or 7200 with AvoidDiskWrites. A change of
    // state matters more after a restart, so it asks for one now, or in 600 seconds.
    or_state_mark_dirty(state, get_options()->AvoidDiskWrites ? now + 600 : now);
}

// Enters LOWBANDWIDTH, DORMANT or EXITING: closes listeners, sets the deadline that the new state
// waits for, and saves the counters.
void hibernate_begin(hibernate_state_t new_state, time_t now)
{
    const or_options_t *options = get_options();
    // Only a live relay gets the waiting time before exit. A second request, or one in any other
    // state, INITIAL included, exits at once.
    if (new_state == HIBERNATE_STATE_EXITING && hibernate_state != HIBERNATE_STATE_LIVE) {
        log_notice(LD_GENERAL, "SIGINT received %s; exiting now.",
                   hibernate_state == HIBERNATE_STATE_EXITING ? "a second time"
                                                              : "while hibernating");
        clean_exit();
        return;
    }

    // Only the step from LIVE measures the soft limit. A relay that restarts past the limit comes
    // from INITIAL and keeps the figures read from the state file.
    if (new_state == HIBERNATE_STATE_LOWBANDWIDTH && hibernate_state == HIBERNATE_STATE_LIVE) {
        soft_limit_hit_at = now;
        n_seconds_to_hit_soft_limit = (int32_t)n_seconds_active_in_interval;
        n_bytes_at_soft_limit = get_accounting_bytes();
    }

    connection_mark_all_noncontrol_listeners();
    if (new_state == HIBERNATE_STATE_EXITING) {
        log_notice(LD_GENERAL,
                   "Interrupt: we have stopped accepting new connections, and will shut down in "
                   "%d seconds. Interrupt again to exit now.",
                   options->ShutdownWaitLength);
        shutdown_time = now + options->ShutdownWaitLength;
    } else {
        hibernate_end_time = interval_end_time;
    }

    hibernate_state = new_state;
    record_and_save(now);
}

void hibernate_end(hibernate_state_t new_state)
{
    // LIVE and EXITING are excluded: there is nothing to end in the first, and a shutdown in
    // progress must not be undone.
    mox_assert(hibernate_state == HIBERNATE_STATE_LOWBANDWIDTH ||
               hibernate_state == HIBERNATE_STATE_DORMANT ||
               hibernate_state == HIBERNATE_STATE_INITIAL);
    if (hibernate_state != HIBERNATE_STATE_INITIAL)
        log_notice(LD_ACCT, "Hibernation period ended. Resuming normal activity.");
    hibernate_state = new_state;
    hibernate_end_time = 0;
    reset_uptime();
}

void close_for_dormancy(connection_t *conn)
{
    // A type's own close function takes precedence; the others are just marked for closing.
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->close_for_dormancy) {
        h->close_for_dormancy(conn);
        return;
    }
    log_info(LD_NET, "Closing conn type %d", conn->type);
    connection_mark_for_close(conn);
}

void hibernate_go_dormant(time_t now)
{
    if (hibernate_state == HIBERNATE_STATE_DORMANT)
        return;
    // LOWBANDWIDTH has already closed the listeners and recorded the hit, so only the state
    // changes. From any other state hibernate_begin does that work.
    if (hibernate_state == HIBERNATE_STATE_LOWBANDWIDTH)
        hibernate_state = HIBERNATE_STATE_DORMANT;
    else
        hibernate_begin(HIBERNATE_STATE_DORMANT, now);

    log_notice(LD_ACCT, "Going dormant. Blowing away remaining connections.");

    /* Each connection is visited once: a close that fails to mark must not spin this loop. */
    static const int types[] = {CONN_TYPE_OR, CONN_TYPE_AP, CONN_TYPE_EXIT};
    // Works through one type at a time and leaves connections of other types alone. The length is
    // read again on each pass, since a close may change the array.
    for (int type : types) {
        smartlist_t *conns = get_connection_array();
        for (int i = 0; i < smartlist_len(conns); ++i) {
            connection_t *c = static_cast<connection_t *>(smartlist_get(conns, i));
            if (c->type == type && !c->marked_for_close)
                close_for_dormancy(c);
        }
    }

    // Before the wake-up time the relay sleeps until then; after it, the quota is used up and the
    // relay sleeps until the period ends. This replaces the end time set by hibernate_begin.
    hibernate_end_time = now < interval_wakeup_time ? interval_wakeup_time : interval_end_time;
    record_and_save(now);
}

void hibernate_end_time_elapsed(time_t now)
{
    // May start a new interval and so move the wake-up time, which is why it comes before the
    // comparison.
    accounting_run_housekeeping(now);
    if (interval_wakeup_time <= now) {
        hibernate_end(HIBERNATE_STATE_LIVE);
        return;
    }
    hibernate_end_time = interval_wakeup_time;
    char buf[ISO_TIME_LEN + 1];
    format_iso_time(buf, interval_wakeup_time);
    if (!accounting_is_enabled(get_options())) {
        /* Accounting was turned off before this period's wake-up time. The period has not ended,
         * and without accounting this step runs every second until that time, so the relay says
         * once, in words of its own, what it does. */
        if (told_wakeup_without_accounting != interval_wakeup_time) {
            told_wakeup_without_accounting = interval_wakeup_time;
            log_notice(LD_ACCT,
                       "Accounting is no longer enabled, but this period's wake-up time is still "
                       "ahead: we will hibernate until %s UTC",
                       buf);
        }
        // Closes connections only the first time. Once the state is DORMANT it returns at once,
        // and the end time set above stays in force.
        hibernate_go_dormant(now);
        return;
    }
    // The connections are already closed, so the new end time is all that a dormant relay needs.
    if (hibernate_state == HIBERNATE_STATE_DORMANT) {
        log_notice(LD_ACCT, "Accounting period ended. This period, we will hibernate until %s UTC",
                   buf);
    } else {
        log_notice(LD_ACCT, "Accounting period ended. Commencing hibernation until %s UTC", buf);
        hibernate_go_dormant(now);
    }
}

} // namespace

/* ---- Options ---- */

int accounting_parse_options(const or_options_t *options, int validate_only)
{
    // Results are gathered in locals, so a bad option leaves the stored start untouched. Without
    // AccountingStart these defaults are stored: the first of the month at 00:00.
    time_unit_t unit = UNIT_MONTH;
    int32_t day = 1, hour = 0, min = 0;
    int ok = 1;

    if (options->AccountingStart) {
        smartlist_t *items = smartlist_new();
        smartlist_split_string(items, options->AccountingStart, nullptr,
                               SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
        const int n = smartlist_len(items);
        const char *time_word = nullptr;
        if (n < 2) {
            log_warn(LD_CONFIG, "Too few arguments to AccountingStart");
            ok = 0;
        } else {
            // For "month 15 06:00" the words are the unit, the day and the time; "day 06:00" has
            // no day word, so its time is the second word.
            const char *unit_word = static_cast<const char *>(smartlist_get(items, 0));
            int d_ok = 0;
            if (!strcasecmp(unit_word, "month") || !strcasecmp(unit_word, "week")) {
                const int monthly = !strcasecmp(unit_word, "month");
                unit = monthly ? UNIT_MONTH : UNIT_WEEK;
                day = (int32_t)mox_parse_long(static_cast<const char *>(smartlist_get(items, 1)),
                                              10, 1, monthly ? 28 : 7, &d_ok, nullptr);
                if (!d_ok) {
                    log_warn(LD_CONFIG,
                             monthly ? "Monthly accounting must begin on a day between 1 and 28"
                                     : "Weekly accounting must begin on a day between 1 (Monday) "
                                       "and 7 (Sunday)");
                    ok = 0;
                } else if (n != 3) {
                    log_warn(LD_CONFIG, "Accounting unit '%s' requires %d argument%s.", unit_word,
                             2, "s");
                    ok = 0;
                } else {
                    time_word = static_cast<const char *>(smartlist_get(items, 2));
                }
            } else if (!strcasecmp(unit_word, "day")) {
                unit = UNIT_DAY;
                day = 0;
                if (n != 2) {
                    log_warn(LD_CONFIG, "Accounting unit '%s' requires %d argument%s.", unit_word,
                             1, "");
                    ok = 0;
                } else {
                    time_word = static_cast<const char *>(smartlist_get(items, 1));
                }
            } else {
                log_warn(LD_CONFIG,
                         "Unrecognized accounting unit '%s': only 'month', 'week', and 'day' are "
                         "supported.",
                         unit_word);
                ok = 0;
            }
            // Every branch that leaves ok at 1 has set time_word, so it is not null here.
            if (ok && !parse_start_time(time_word, &hour, &min))
                ok = 0;
        }
        // unit_word and time_word point into these strings, so they are freed only after the last
        // use.
        SMARTLIST_FOREACH(items, char *, cp, mox_free(cp));
        smartlist_free(items);
    }

    if (!ok)
        return -1;
    if (!validate_only) {
        cfg_unit = unit;
        cfg_start_day = day;
        cfg_start_hour = hour;
        cfg_start_min = min;
    }
    return 0;
}

int accounting_is_enabled(const or_options_t *options)
{
    return options->AccountingMax != 0;
}

int accounting_get_interval_length(void)
{
    return (int)(interval_end_time - interval_start_time);
}

time_t accounting_get_end_time(void)
{
    return interval_end_time;
}

/* ---- Counting ---- */

void accounting_add_bytes(size_t n_read, size_t n_written, int seconds)
{
    n_bytes_read_in_interval += n_read;
    n_bytes_written_in_interval += n_written;
    // Bytes count in any case, but only gaps of 1 to 9 seconds count as activity.
    if (seconds > 0 && seconds < ACCOUNTING_MAX_ACTIVE_GAP)
        n_seconds_active_in_interval += (uint32_t)seconds;
}

// The usage that is compared with the quota. By default it is the larger of the two directions,
// not their sum.
uint64_t get_accounting_bytes(void)
{
    switch (get_options()->AccountingRule) {
    case ACCT_SUM:
        return n_bytes_read_in_interval + n_bytes_written_in_interval;
    case ACCT_IN:
        return n_bytes_read_in_interval;
    case ACCT_OUT:
        return n_bytes_written_in_interval;
    case ACCT_MAX:
    default:
        return n_bytes_read_in_interval > n_bytes_written_in_interval ? n_bytes_read_in_interval
                                                                      : n_bytes_written_in_interval;
    }
}

time_t start_of_accounting_period_containing(time_t now)
{
    return edge_of_accounting_period_containing(now, 0);
}

// For a time exactly on a period's start this gives the following start, so passing
// interval_start_time yields the interval's end.
time_t start_of_accounting_period_after(time_t now)
{
    return edge_of_accounting_period_containing(now, 1);
}

/* ---- Periods ---- */

void configure_accounting(time_t now)
{
    // Runs until a start time is known, so counters in memory are not overwritten by older ones
    // from the file later on.
    if (!interval_start_time)
        read_bandwidth_usage();

    const time_t s_now = start_of_accounting_period_containing(now);
    if (!interval_start_time) {
        log_info(LD_ACCT, "Starting new accounting interval.");
        reset_accounting(now);
    } else if (s_now == interval_start_time) {
        log_info(LD_ACCT, "Continuing accounting interval.");
        interval_end_time = start_of_accounting_period_after(interval_start_time);
    } else {
        // Measures how far the start has moved, as a share of the old period's length. A length
        // that is not positive counts as 1.0, a full period.
        const time_t len = length_of_accounting_period_containing(interval_start_time);
        const double delta = len > 0 ? (double)(s_now - interval_start_time) / (double)len : 1.0;
        // A small shift comes from a changed start option. Moving a monthly start from day 1 to
        // day 5 of a 31-day month gives 4/31, about 0.13: the counters and the old start are kept
        // and only the end moves.
        if (-0.50 <= delta && delta <= 0.50) {
            log_info(LD_ACCT, "Accounting interval moved by %.02f%%; that's fine.", delta * 100);
            interval_end_time = start_of_accounting_period_after(now);
        } else if (delta >= 0.99) {
            // The period right after the old one gives 1.0, and a longer downtime gives more. What
            // lies between, or below -0.50, fits neither case and starts afresh with a warning.
            log_info(LD_ACCT, "Accounting interval elapsed; starting a new one");
            reset_accounting(now);
        } else {
            log_warn(LD_ACCT,
                     "Mismatched accounting interval: moved by %.02f%%. Starting a fresh one.",
                     delta * 100);
            reset_accounting(now);
        }
    }
    accounting_set_wakeup_time(now);
}

void accounting_run_housekeeping(time_t now)
{
    // Also true while the end is still 0, so the first call sets up the interval.
    if (now >= interval_end_time)
        configure_accounting(now);
    if (time_to_record_bandwidth_usage(now) && or_state_loaded()) {
        if (accounting_record_bandwidth_usage(now, get_or_state()) != 0)
            log_warn(LD_FS, "Couldn't record bandwidth usage to disk.");
    }
}

int accounting_record_bandwidth_usage(time_t now, or_state_t *state)
{
    // Only the stored copies are rounded up, so a restart counts slightly too much rather than too
    // little.
    state->AccountingBytesReadInInterval = round_up_1024(n_bytes_read_in_interval);
    state->AccountingBytesWrittenInInterval = round_up_1024(n_bytes_written_in_interval);
    // The state keeps this in an int, so larger counts are capped instead of turning negative.
    state->AccountingSecondsActive = n_seconds_active_in_interval > (uint32_t)INT_MAX
                                         ? INT_MAX
                                         : (int)n_seconds_active_in_interval;
    state->AccountingIntervalStart = interval_start_time;
    state->AccountingSoftLimitHitAt = soft_limit_hit_at;
    state->AccountingBytesAtSoftLimit = n_bytes_at_soft_limit;
    state->AccountingExpectedUsage = expected_bandwidth_usage;
    state->AccountingSecondsToReachSoftLimit = n_seconds_to_hit_soft_limit;

    last_recorded_time = now;
    last_recorded_read = n_bytes_read_in_interval;
    last_recorded_written = n_bytes_written_in_interval;

    or_state_mark_dirty(state, now + (get_options()->AvoidDiskWrites ? 7200 : 60));
    return 0;
}

/* ---- Limits ---- */

uint64_t hibernate_soft_limit_bytes(void)
{
    const uint64_t acct_max = get_options()->AccountingMax;
    if (!acct_max)
        return 0;
    // The highest of three candidates wins. For a quota of 102,400 MiB, 95% is 97,280 and the
    // quota less 500 is 101,900, so the second wins. For 1,024 MiB, 972.8 beats 524. The size test
    // before each subtraction keeps it from wrapping below 0.
    uint64_t soft = (uint64_t)((double)acct_max * 0.95);
    if (acct_max > SOFT_LIMIT_MARGIN && acct_max - SOFT_LIMIT_MARGIN > soft)
        soft = acct_max - SOFT_LIMIT_MARGIN;
    // The quota less three hours of expected traffic, 180 minutes. Estimates whose product would
    // overflow are left out.
    if (expected_bandwidth_usage && expected_bandwidth_usage <= UINT64_MAX / 180) {
        const uint64_t three_hours = expected_bandwidth_usage * 180;
        if (acct_max > three_hours && acct_max - three_hours > soft)
            soft = acct_max - three_hours;
    }
    return soft;
}

int hibernate_soft_limit_reached(void)
{
    // A limit of 0 means that accounting is off, and counts as not reached.
    const uint64_t soft = hibernate_soft_limit_bytes();
    return soft && get_accounting_bytes() >= soft;
}

int hibernate_hard_limit_reached(void)
{
    const uint64_t hard = get_options()->AccountingMax;
    return hard && get_accounting_bytes() >= hard;
}

/* ---- The state machine ---- */

void consider_hibernation(time_t now)
{
    // The checks below are separate ifs, so one call can pass through several states. A relay that
    // restarts with its quota used up goes from INITIAL to LOWBANDWIDTH to DORMANT in a single
    // call.
    const int accounting_enabled = accounting_is_enabled(get_options());

    // A shutdown takes precedence over accounting: nothing below may change the state any more.
    if (hibernate_state == HIBERNATE_STATE_EXITING) {
        mox_assert(shutdown_time);
        if (shutdown_time <= now) {
            log_notice(LD_GENERAL, "Clean shutdown finished. Exiting.");
            clean_exit();
        }
        return;
    }

    if (hibernate_state == HIBERNATE_STATE_DORMANT) {
        mox_assert(hibernate_end_time);
        // With accounting off there is no reason to wait for the stored end time, so the wake-up
        // test runs on each call.
        if (hibernate_end_time > now && accounting_enabled)
            return;
        hibernate_end_time_elapsed(now);
    }

    if (hibernate_state == HIBERNATE_STATE_LIVE || hibernate_state == HIBERNATE_STATE_INITIAL) {
        if (hibernate_soft_limit_reached()) {
            log_notice(LD_ACCT, "Bandwidth soft limit reached; commencing hibernation. No new "
                                "connections will be accepted");
            hibernate_begin(HIBERNATE_STATE_LOWBANDWIDTH, now);
        } else if (accounting_enabled && now < interval_wakeup_time) {
            char buf[ISO_TIME_LEN + 1];
            format_local_iso_time(buf, interval_wakeup_time);
            log_notice(LD_ACCT, "Commencing hibernation. We will wake up at %s local time.", buf);
            hibernate_go_dormant(now);
        } else if (hibernate_state == HIBERNATE_STATE_INITIAL) {
            hibernate_end(HIBERNATE_STATE_LIVE);
        }
    }

    // Existing connections go on until the hard limit or the end of the period, whichever comes
    // first. The hard limit is tested first.
    if (hibernate_state == HIBERNATE_STATE_LOWBANDWIDTH) {
        if (!accounting_enabled) {
            hibernate_end_time_elapsed(now);
        } else if (hibernate_hard_limit_reached()) {
            hibernate_go_dormant(now);
        } else if (hibernate_end_time <= now) {
            hibernate_end_time_elapsed(now);
        }
    }
}

void hibernate_begin_shutdown(void)
{
    hibernate_begin(HIBERNATE_STATE_EXITING, time(nullptr));
}

int we_are_hibernating(void)
{
    // INITIAL and EXITING count as well, not just the two sleeping states.
    return hibernate_state != HIBERNATE_STATE_LIVE;
}

/* ---- GETINFO ---- */

int getinfo_helper_accounting(control_connection_t *conn, const char *question, char **answer,
                              const char **errmsg)
{
    (void)conn;
    (void)errmsg;
    *answer = nullptr;
    // An answer is allocated and belongs to the caller. An unknown question leaves it null and
    // still returns 0.
    const or_options_t *options = get_options();
    time_t t = 0;
    if (!strcmp(question, "accounting/enabled")) {
        *answer = mox_strdup(accounting_is_enabled(options) ? "1" : "0");
    } else if (!strcmp(question, "accounting/hibernating")) {
        *answer = mox_strdup(hibernate_state == HIBERNATE_STATE_DORMANT        ? "hard"
                             : hibernate_state == HIBERNATE_STATE_LOWBANDWIDTH ? "soft"
                                                                               : "awake");
    } else if (!strcmp(question, "accounting/bytes")) {
        mox_asprintf(answer, "%" PRIu64 " %" PRIu64, n_bytes_read_in_interval,
                     n_bytes_written_in_interval);
    } else if (!strcmp(question, "accounting/bytes-left")) {
        const uint64_t limit = options->AccountingMax;
        // Usage can pass the limit, so the remainder stops at 0 instead of wrapping around.
        auto left = [limit](uint64_t used) { return used < limit ? limit - used : 0; };
        uint64_t r = 0, w = 0;
        // A direction that the rule does not count shows the whole limit. Under the sum rule both
        // directions draw on the same remainder, so both figures are equal.
        switch (options->AccountingRule) {
        case ACCT_SUM:
            r = w = left(n_bytes_read_in_interval + n_bytes_written_in_interval);
            break;
        case ACCT_IN:
            r = left(n_bytes_read_in_interval);
            w = limit;
            break;
        case ACCT_OUT:
            r = limit;
            w = left(n_bytes_written_in_interval);
            break;
        case ACCT_MAX:
        default:
            r = left(n_bytes_read_in_interval);
            w = left(n_bytes_written_in_interval);
            break;
        }
        mox_asprintf(answer, "%" PRIu64 " %" PRIu64, r, w);
    } else if (!strcmp(question, "accounting/interval-start")) {
        t = interval_start_time;
    } else if (!strcmp(question, "accounting/interval-wake")) {
        t = interval_wakeup_time;
    } else if (!strcmp(question, "accounting/interval-end")) {
        t = interval_end_time;
    } else {
        return 0;
    }
    // Only the three time questions get here without an answer; they have set t instead.
    if (!*answer) {
        *answer = static_cast<char *>(mox_malloc(ISO_TIME_LEN + 1));
        format_iso_time(*answer, t);
    }
    return 0;
}

/* ---- Test hooks ---- */

hibernate_state_t hibernate_get_state(void)
{
    return hibernate_state;
}
time_t hibernate_get_end_time(void)
{
    return hibernate_end_time;
}
time_t hibernate_get_shutdown_time(void)
{
    return shutdown_time;
}
time_t accounting_get_start_time(void)
{
    return interval_start_time;
}
time_t accounting_get_wakeup_time(void)
{
    return interval_wakeup_time;
}
uint64_t accounting_get_expected_usage(void)
{
    return expected_bandwidth_usage;
}
uint32_t accounting_get_seconds_active(void)
{
    return n_seconds_active_in_interval;
}
void accounting_get_start_config(time_unit_t *unit, int *day, int *hour, int *min)
{
    *unit = cfg_unit;
    *day = cfg_start_day;
    *hour = cfg_start_hour;
    *min = cfg_start_min;
}

void hibernate_set_exit_fn_for_testing(hibernate_exit_fn_t fn)
{
    // Null restores the real exit. hibernate_reset_for_testing does not touch this pointer.
    exit_fn = fn ? fn : default_exit;
}

void hibernate_reset_for_testing(void)
{
    hibernate_state = HIBERNATE_STATE_INITIAL;
    cfg_unit = UNIT_MONTH;
    cfg_start_day = 1;
    cfg_start_hour = 0;
    cfg_start_min = 0;
    interval_start_time = interval_end_time = interval_wakeup_time = 0;
    n_bytes_read_in_interval = n_bytes_written_in_interval = 0;
    n_seconds_active_in_interval = 0;
    expected_bandwidth_usage = 0;
    soft_limit_hit_at = 0;
    n_seconds_to_hit_soft_limit = 0;
    n_bytes_at_soft_limit = 0;
    hibernate_end_time = 0;
    shutdown_time = 0;
    told_wakeup_without_accounting = 0;
    last_recorded_time = 0;
    last_recorded_read = last_recorded_written = 0;
}

void accounting_set_counters_for_testing(uint64_t n_read, uint64_t n_written,
                                         uint32_t seconds_active, uint64_t expected_usage)
{
    // Sets only the counters and the estimate; the interval's edges, wake-up time and soft limit
    // figures stay as they are.
    n_bytes_read_in_interval = n_read;
    n_bytes_written_in_interval = n_written;
    n_seconds_active_in_interval = seconds_active;
    expected_bandwidth_usage = expected_usage;
}

int net_is_disabled(void)
{
    if (get_options()->DisableNetwork)
        return 1;
    // This also keeps the network off until the first consider_hibernation has left INITIAL, and
    // during a shutdown.
    if (we_are_hibernating())
        return 1;
    return 0;
}
