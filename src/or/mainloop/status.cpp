/* The heartbeat report. */
#define STATUS_PRIVATE
#include "or/mainloop/status.h"

#include <cinttypes>
#include <cstdio>

#include "common/log.h"
#include "common/smartlist.h"
#include "common/crypto/tls.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/roles.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/config/statefile.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/routerinfo_st.h"

// Turns the process's counters into a few log lines. log_heartbeat drives the work: it may give up
// early for a public relay without a descriptor, then logs uptime and traffic, accounting, cell
// fullness with TLS overhead, and what the installed hooks add. The hooks are the one piece of
// state kept here, and each pointer is tested before it is called, so a heartbeat also works with
// none installed. The text helpers return heap strings that their callers free once the line is
// logged.
static heartbeat_hooks_t hooks = {};

void heartbeat_set_hooks(const heartbeat_hooks_t *h)
{
    hooks = h ? *h : heartbeat_hooks_t{};
}

/* The payload bytes a relay data cell can carry. */
static constexpr double RELAY_PAYLOAD_BYTES = 498.0;

char *secs_to_uptime(long secs)
{
    // A negative span would give negative hours and minutes. log_accounting can pass one when the
    // interval's end already lies before now.
    if (secs < 0)
        secs = 0;
    // For 93784 seconds this gives 1 day, a rest of 7384 seconds for 2 hours, and 184 seconds past
    // the hour for 3 minutes: "1 day 2:03 hours". Odd seconds are dropped.
    const long days = secs / 86400;
    const int hours = (int)((secs % 86400) / 3600);
    const int minutes = (int)((secs % 3600) / 60);
    char *out = nullptr;
    switch (days) {
    case 0:
        mox_asprintf(&out, "%d:%02d hours", hours, minutes);
        break;
    case 1:
        mox_asprintf(&out, "%ld day %d:%02d hours", days, hours, minutes);
        break;
    default:
        mox_asprintf(&out, "%ld days %d:%02d hours", days, hours, minutes);
        break;
    }
    return out;
}

char *bytes_to_usage(uint64_t bytes)
{
    char *out = nullptr;
    // The shift rounds down, so 1023 bytes print as "0 kB"; 1572864 bytes print as "1.50 MB".
    if (bytes < (UINT64_C(1) << 20))
        mox_asprintf(&out, "%" PRIu64 " kB", bytes >> 10);
    else if (bytes < (UINT64_C(1) << 30))
        mox_asprintf(&out, "%.2f MB", (double)bytes / (double)(UINT64_C(1) << 20));
    else
        mox_asprintf(&out, "%.2f GB", (double)bytes / (double)(UINT64_C(1) << 30));
    return out;
}

static const char *accounting_rule_name(int rule)
{
    switch (rule) {
    case ACCT_SUM:
        return "sum";
    case ACCT_IN:
        return "in";
    case ACCT_OUT:
        return "out";
    default:
        return "max";
    }
}

static void log_accounting(const or_state_t *state, const or_options_t *options, time_t now)
{
    char *sent = bytes_to_usage(state->AccountingBytesWrittenInInterval);
    char *rcvd = bytes_to_usage(state->AccountingBytesReadInInterval);
    char *used = bytes_to_usage(get_accounting_bytes());
    char *max = bytes_to_usage(options->AccountingMax);
    const time_t interval_end = accounting_get_end_time();
    char end_buf[ISO_TIME_LEN + 1];
    format_local_iso_time(end_buf, interval_end);
    char *remaining = secs_to_uptime((long)(interval_end - now));
    log_fn_(LOG_NOTICE, LD_HEARTBEAT, "log_accounting",
            "Heartbeat: Accounting enabled. Sent: %s, Received: %s, Used: %s / %s, Rule: %s. "
            "The current accounting interval ends on %s, in %s.",
            sent, rcvd, used, max, accounting_rule_name(options->AccountingRule), end_buf,
            remaining);
    mox_free(sent);
    mox_free(rcvd);
    mox_free(used);
    mox_free(max);
    mox_free(remaining);
}

void log_heartbeat_fullness(double fullness_pct, double overhead_pct)
{
    // Both comparisons are strict: exactly 80% fullness with exactly 15% overhead stays at info.
    const int severity = (fullness_pct < 80.0 || overhead_pct > 15.0) ? LOG_NOTICE : LOG_INFO;
    log_fn(severity, LD_HEARTBEAT,
           "Average packaged cell fullness: %2.3f%%. TLS write overhead: %.f%%", fullness_pct,
           overhead_pct);
}

int log_heartbeat(time_t now)
{
    const double overhead_ratio = tls_get_write_overhead_ratio();
    const int hibernating = we_are_hibernating();
    const or_options_t *options = get_options();
    const char *suffix = "";

    // This test comes before any line is logged, so -1 means no partial report. A hibernating
    // relay skips it and still reports.
    if (public_server_mode(options) && !hibernating) {
        if (hooks.check_own_descriptor && hooks.check_own_descriptor() < 0)
            return -1;
    } else if (hibernating) {
        suffix = " We are currently hibernating.";
    }

    /* The seconds the process has been working, which start over when it wakes from
     * hibernation, when its address changes or when no directory can be reached: the same
     * uptime a relay publishes. */
    char *uptime_text = secs_to_uptime(get_uptime());
    char *sent = bytes_to_usage(get_bytes_written());
    char *rcvd = bytes_to_usage(get_bytes_read());
    log_fn(LOG_NOTICE, LD_HEARTBEAT,
           "Heartbeat: Mox's uptime is %s, with %d circuits open. I've sent %s and received %s.%s",
           uptime_text, hooks.n_circuits_open ? hooks.n_circuits_open() : 0, sent, rcvd,
           suffix);
    mox_free(uptime_text);
    mox_free(sent);
    mox_free(rcvd);

    // The rule and limits come from the options, the interval's byte counts from the state, so
    // without a state the accounting line is left out.
    if (server_mode(options) && accounting_is_enabled(options) && !hibernating) {
        const or_state_t *state = get_or_state();
        if (state)
            log_accounting(state, options, now);
    }

    // The ratio is total over payload: 1.05 becomes an overhead of 5%.
    const double overhead = (overhead_ratio - 1.0) * 100.0;
    // With no cells counted, or while hibernating, fullness stays at 100, so only the TLS overhead
    // can raise the line to notice.
    double fullness = 100.0;
    uint64_t cells_packaged = 0, bytes_packaged = 0;
    if (hooks.packaged_cells)
        hooks.packaged_cells(&cells_packaged, &bytes_packaged);
    // Testing cells_packaged also prevents a division by zero. Ten cells carrying 2490 bytes give
    // 100 * 2490 / 4980 = 50%.
    if (cells_packaged && !hibernating)
        fullness =
            100.0 * (double)bytes_packaged / ((double)cells_packaged * RELAY_PAYLOAD_BYTES);
    log_heartbeat_fullness(fullness, overhead);

    if (public_server_mode(options) && hooks.log_relay_figures)
        hooks.log_relay_figures(now);

    if (hooks.log_ancient_one_hop_circuits)
        hooks.log_ancient_one_hop_circuits(1800);

    if (options->BridgeRelay && hooks.format_client_stats) {
        char *msg = hooks.format_client_stats(now);
        if (msg)
            log_fn(LOG_NOTICE, LD_HEARTBEAT, "%s", msg);
        mox_free(msg);
    }
    return 0;
}
