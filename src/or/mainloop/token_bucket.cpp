/* The token buckets and the rate limiting of connections. */
#define TOKEN_BUCKET_PRIVATE
#include "or/mainloop/token_bucket.h"

#include <cinttypes>
#include <climits>
#include <cstdio>

#include "common/address.h"
#include "common/compat_libevent.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/roles.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_handlers.h"
#include "or/control/control_events.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"

/* Bytes that all limited traffic, and relayed traffic, may still move. */
static int32_t global_read_bucket = 0;
// The buckets are signed because a charge may exceed what is left. A bucket below zero is a debt
// that refills must pay off before traffic resumes.
static int32_t global_write_bucket = 0;
static int32_t global_relayed_read_bucket = 0;
static int32_t global_relayed_write_bucket = 0;
/* Set at each refill when either write bucket was empty: a sign of scarce write bandwidth. */
static int write_buckets_empty_last_second = 0;
/* Milliseconds of the UTC day at which each bucket last ran empty. */
static uint32_t global_read_emptied = 0;
// These stamps change only while TestingEnableTbEmptyEvent is set, and serve the empty-time events
// rather than the limits.
static uint32_t global_write_emptied = 0;
static uint32_t global_relayed_read_emptied = 0;
static uint32_t global_relayed_write_emptied = 0;

static constexpr uint32_t MSEC_PER_DAY = 86400000u;
/* The portion size of every connection but OR connections: a relay cell's payload. */
static constexpr int NON_CELL_PORTION = RELAY_PAYLOAD_SIZE;
/* An OR connection's portion: one cell on the wire, 512 bytes with 2-byte circuit ids. */
static constexpr int NARROW_CELL_NETWORK_SIZE = 512;
static_assert(CELL_MAX_NETWORK_SIZE == 514, "a wide cell is 514 bytes on the wire");

/* The options as the buckets read them: signed 32-bit byte counts. */
struct bucket_rates_t {
    int rate, burst;
    int relay_rate, relay_burst;
};

// Without a RelayBandwidthRate the relayed buckets take the general rate and burst, and
// RelayBandwidthBurst is ignored.
static bucket_rates_t bucket_rates(const or_options_t *options)
{
    bucket_rates_t r;
    r.rate = (int)options->BandwidthRate;
    r.burst = (int)options->BandwidthBurst;
    if (options->RelayBandwidthRate) {
        r.relay_rate = (int)options->RelayBandwidthRate;
        r.relay_burst = (int)options->RelayBandwidthBurst;
    } else {
        r.relay_rate = r.rate;
        r.relay_burst = r.burst;
    }
    return r;
}

/* Taking tokens saturates instead of wrapping: forced writes are charged without a limit. */
static void bucket_take(int32_t *bucket, size_t n)
{
    // The subtraction is done in 64 bits: a bucket at -2147483000 charged 1000 more would pass the
    // 32-bit minimum, so it stops at INT32_MIN instead of wrapping to a large positive balance.
    int64_t v = (int64_t)*bucket - (int64_t)n;
    *bucket = v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

/* The millisecond of the UTC day, from the cached time of day. */
static uint32_t now_msec_of_day(void)
{
    struct timeval tv;
    mox_gettimeofday_cached(&tv);
    // The result runs from 0 to 86399999 and starts over at midnight UTC; bucket_millis_empty
    // allows for that wrap.
    return (uint32_t)((tv.tv_sec % 86400) * 1000 + tv.tv_usec / 1000);
}

/* ---- Classification ---- */

int connection_is_rate_limited(connection_t *conn)
{
    if (conn->linked)
        return 0;
    // Linked connections have already been let through above, so this option extends the limits to
    // private addresses but not to them.
    if (get_options()->CountPrivateBandwidth)
        return 1;
    // Unix sockets, unset addresses and internal addresses are exempt, so they neither wait for
    // tokens nor use them up.
    const sa_family_t family = mox_addr_family(&conn->addr);
    if (family == AF_UNSPEC || family == AF_UNIX || mox_addr_is_internal(&conn->addr, 0))
        return 0;
    return 1;
}

static bandwidth_history_hooks_t history = {};

void token_bucket_set_history_hooks(const bandwidth_history_hooks_t *hooks)
{
    history = hooks ? *hooks : bandwidth_history_hooks_t{};
}

/* When a client last used conn, as its type's owner knows; 0 when it cannot tell. */
static time_t connection_client_used(connection_t *conn)
{
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    return h->client_used ? h->client_used(conn) : 0;
}

// An OR connection counts as relayed once its last client use is more than
// CLIENT_IDLE_TIME_FOR_PRIORITY seconds old. An owner that cannot tell yields 0, a time long past,
// so such a connection counts as relayed too. The answer can change during a connection's life,
// which is why callers ask again with the current time.
int connection_counts_as_relayed_traffic(connection_t *conn, time_t now)
{
    if (conn->type == CONN_TYPE_OR &&
        connection_client_used(conn) + CLIENT_IDLE_TIME_FOR_PRIORITY < now)
        return 1;
    if (conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_SERVER)
        return 1;
    return 0;
}

/* ---- Limits ---- */

ssize_t connection_bucket_round_robin(int base, int priority, ssize_t global_bucket,
                                      ssize_t conn_bucket)
{
    // One turn may take an eighth of the global bucket, rounded down to whole portions and held
    // between low and high. With base 512 and priority set, the bounds are 2048 and 16384; a
    // bucket of 100000 gives 12500, rounded down to 12288.
    const ssize_t high = (priority ? 32 : 16) * (ssize_t)base;
    const ssize_t low = (priority ? 4 : 2) * (ssize_t)base;
    ssize_t at_most = global_bucket / 8;
    at_most -= at_most % base;
    if (at_most > high)
        at_most = high;
    else if (at_most < low)
        at_most = low;
    // The lower bound can exceed what is left: with 1000 tokens, the eighth rounds down to 0, is
    // raised to 2048, and is cut here to 1000.
    if (at_most > global_bucket)
        at_most = global_bucket;
    // A negative conn_bucket means there is no bucket of its own and leaves the share alone, while
    // 0 allows nothing.
    if (conn_bucket >= 0 && conn_bucket < at_most)
        at_most = conn_bucket;
    // An overdrawn global bucket makes at_most negative by now; callers get 0 instead of a
    // negative length.
    return at_most < 0 ? 0 : at_most;
}

/* Directory connections yield to everything else. */
static int connection_bucket_priority(const connection_t *conn)
{
    return conn->type != CONN_TYPE_DIR;
}

static int or_conn_portion(const or_connection_t *or_conn)
{
    return or_conn->wide_circ_ids ? CELL_MAX_NETWORK_SIZE : NARROW_CELL_NETWORK_SIZE;
}

ssize_t connection_bucket_read_limit(connection_t *conn, time_t now)
{
    int base = NON_CELL_PORTION;
    /* Only an open OR connection has a bucket of its own; -1 tells the round robin it has none. */
    int has_conn_bucket = 0;
    ssize_t conn_bucket = -1;
    if (conn->type == CONN_TYPE_OR) {
        or_connection_t *or_conn = TO_OR_CONN(conn);
        if (conn->state == OR_CONN_STATE_OPEN) {
            has_conn_bucket = 1;
            conn_bucket = or_conn->read_bucket;
        }
        // The portion follows the circuit id width even before the connection is open, so that
        // shares come out in whole cells where the buckets allow it.
        base = or_conn_portion(or_conn);
    }

    /* An overdrawn bucket of its own allows nothing, not the plain read size. */
    if (!connection_is_rate_limited(conn))
        return has_conn_bucket ? (conn_bucket < 0 ? 0 : conn_bucket) : UNLIMITED_READ_SIZE;

    // Relayed traffic is charged to both the global and the relayed bucket, so the lower of the
    // two sets its limit.
    ssize_t global_bucket = global_read_bucket;
    if (connection_counts_as_relayed_traffic(conn, now) &&
        global_relayed_read_bucket <= global_read_bucket)
        global_bucket = global_relayed_read_bucket;
    return connection_bucket_round_robin(base, connection_bucket_priority(conn), global_bucket,
                                         conn_bucket);
}

// The result never exceeds outbuf_flushlen: an exempt connection may flush all of it, and a
// limited one passes it to the round robin as its upper bound.
ssize_t connection_bucket_write_limit(connection_t *conn, time_t now)
{
    if (!connection_is_rate_limited(conn))
        return (ssize_t)conn->outbuf_flushlen;

    int base = NON_CELL_PORTION;
    ssize_t conn_bucket = (ssize_t)conn->outbuf_flushlen;
    if (conn->type == CONN_TYPE_OR) {
        or_connection_t *or_conn = TO_OR_CONN(conn);
        // An overdrawn bucket is passed on as 0, because the round robin would take a negative
        // value to mean that there is no bucket and would allow the write.
        if (conn->state == OR_CONN_STATE_OPEN && or_conn->write_bucket < conn_bucket)
            conn_bucket = or_conn->write_bucket < 0 ? 0 : or_conn->write_bucket;
        base = or_conn_portion(or_conn);
    }

    ssize_t global_bucket = global_write_bucket;
    if (connection_counts_as_relayed_traffic(conn, now) &&
        global_relayed_write_bucket <= global_write_bucket)
        global_bucket = global_relayed_write_bucket;
    return connection_bucket_round_robin(base, connection_bucket_priority(conn), global_bucket,
                                         conn_bucket);
}

// Tells whether sending attempt bytes on conn should be held back: 1 when write bandwidth is
// scarce, 0 when there is room. It takes no tokens and changes no state.
int global_write_bucket_low(connection_t *conn, size_t attempt, int priority)
{
    if (authdir_mode(get_options()) && priority > 1)
        return 0; /* an authority answers its own kind whatever the load */
    if (!connection_is_rate_limited(conn))
        return 0;
    // The lower of both write buckets counts here, whether or not conn carries relayed traffic.
    const int32_t smaller = global_write_bucket < global_relayed_write_bucket
                                ? global_write_bucket
                                : global_relayed_write_bucket;
    // The sign is tested first, since a negative balance converted to unsigned would look like a
    // huge one. With 5000 tokens left, an attempt of 6000 is refused and one of 5000 passes.
    if ((int64_t)smaller < 0 || (uint64_t)smaller < (uint64_t)attempt)
        return 1;
    // Even with enough tokens at the moment, a bucket found empty at the last refill counts as
    // low.
    if (write_buckets_empty_last_second)
        return 1;
    return 0;
}

/* ---- Taking tokens ---- */

/* A bucket that had tokens and loses at least all of them runs empty now. */
static void connection_buckets_note_empty_ts(uint32_t *timestamp_var, int32_t tokens_before,
                                             size_t tokens_removed, uint32_t now_msec)
{
    // A bucket already at or below zero keeps its earlier stamp, so the empty time is measured
    // from the moment it ran out and not from later charges. With 500 tokens, removing 500 sets
    // the stamp and removing 499 does not.
    if (tokens_before > 0 && (size_t)tokens_before <= tokens_removed)
        *timestamp_var = now_msec;
}

// Records num_read and num_written in the bandwidth history and charges them to the buckets that
// apply to conn. It does not pause anything; the connection_consider_empty functions do that from
// the new levels.
void connection_buckets_decrement(connection_t *conn, time_t now, size_t num_read,
                                  size_t num_written)
{
    // A count this large is logged as a bug and replaced by 1, so that it cannot distort the
    // history or drain the buckets.
    if (num_written >= INT_MAX || num_read >= INT_MAX) {
        log_err(LD_BUG,
                "Value out of range. num_read=%lu, num_written=%lu, connection type=%s, "
                "state=%s",
                (unsigned long)num_read, (unsigned long)num_written,
                conn_type_to_string(conn->type), conn_state_to_string(conn->type, conn->state));
        if (num_written >= INT_MAX)
            num_written = 1;
        if (num_read >= INT_MAX)
            num_read = 1;
    }

    // Directory service bytes are recorded before the rate limit test, so answers to exempt
    // addresses are counted here although they reach neither the general history nor the buckets.
    if (conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_SERVER) {
        if (num_read > 0 && history.note_dir_bytes_read)
            history.note_dir_bytes_read(num_read, now);
        if (num_written > 0 && history.note_dir_bytes_written)
            history.note_dir_bytes_written(num_written, now);
    }

    if (!connection_is_rate_limited(conn))
        return;

    if (conn->type == CONN_TYPE_OR && history.note_or_conn_bytes)
        history.note_or_conn_bytes(conn->global_identifier, num_read, num_written, now);
    if (num_read > 0 && history.note_bytes_read)
        history.note_bytes_read(num_read, now);
    if (num_written > 0 && history.note_bytes_written)
        history.note_bytes_written(num_written, now);
    // This hook takes written before read, the reverse of note_or_conn_bytes.
    if (conn->type == CONN_TYPE_EXIT && history.note_exit_bytes)
        history.note_exit_bytes(conn->port, num_written, num_read);

    const int relayed = connection_counts_as_relayed_traffic(conn, now);
    or_connection_t *open_or_conn = nullptr;
    if (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN)
        open_or_conn = TO_OR_CONN(conn);

    // The stamps must be set before the tokens are taken below, because the check compares the
    // balance before the charge with the amount removed.
    if (get_options()->TestingEnableTbEmptyEvent) {
        const uint32_t now_msec = now_msec_of_day();
        if (relayed) {
            connection_buckets_note_empty_ts(&global_relayed_read_emptied,
                                             global_relayed_read_bucket, num_read, now_msec);
            connection_buckets_note_empty_ts(&global_relayed_write_emptied,
                                             global_relayed_write_bucket, num_written, now_msec);
        }
        connection_buckets_note_empty_ts(&global_read_emptied, global_read_bucket, num_read,
                                         now_msec);
        connection_buckets_note_empty_ts(&global_write_emptied, global_write_bucket, num_written,
                                         now_msec);
        if (open_or_conn) {
            connection_buckets_note_empty_ts(&open_or_conn->read_emptied_time,
                                             open_or_conn->read_bucket, num_read, now_msec);
            connection_buckets_note_empty_ts(&open_or_conn->write_emptied_time,
                                             open_or_conn->write_bucket, num_written, now_msec);
        }
    }

    // Relayed bytes are charged twice, here and to the global buckets below, so relayed traffic
    // also uses up the overall allowance.
    if (relayed) {
        bucket_take(&global_relayed_read_bucket, num_read);
        bucket_take(&global_relayed_write_bucket, num_written);
    }
    bucket_take(&global_read_bucket, num_read);
    bucket_take(&global_write_bucket, num_written);
    // Bytes moved before the connection is open, such as those of its handshake, are charged to
    // the shared buckets but not to its own.
    if (open_or_conn) {
        bucket_take(&open_or_conn->read_bucket, num_read);
        bucket_take(&open_or_conn->write_bucket, num_written);
    }
}

/* ---- Pausing and waking ---- */

void connection_consider_empty_read_buckets(connection_t *conn)
{
    if (!connection_is_rate_limited(conn))
        return;
    const char *reason;
    // One empty bucket is enough to pause the connection; the order of the tests only decides
    // which reason is logged.
    if (global_read_bucket <= 0) {
        reason = "global read bucket exhausted. Pausing.";
    } else if (connection_counts_as_relayed_traffic(conn, approx_time()) &&
               global_relayed_read_bucket <= 0) {
        reason = "global relayed read bucket exhausted. Pausing.";
    } else if (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN &&
               TO_OR_CONN(conn)->read_bucket <= 0) {
        reason = "connection read bucket exhausted. Pausing.";
    } else {
        return;
    }
    CONN_LOG_PROTECT(conn, log_debug(LD_NET, "%s", reason));
    // The flag marks the connection as stopped for lack of tokens. connection_bucket_refill
    // resumes only connections that carry it, so without it this one would not be woken there.
    conn->read_blocked_on_bw = 1;
    connection_stop_reading(conn);
}

// The write counterpart of connection_consider_empty_read_buckets, with its own flag, so that a
// connection can be paused in one direction and go on in the other.
void connection_consider_empty_write_buckets(connection_t *conn)
{
    if (!connection_is_rate_limited(conn))
        return;
    const char *reason;
    if (global_write_bucket <= 0) {
        reason = "global write bucket exhausted. Pausing.";
    } else if (connection_counts_as_relayed_traffic(conn, approx_time()) &&
               global_relayed_write_bucket <= 0) {
        reason = "global relayed write bucket exhausted. Pausing.";
    } else if (conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN &&
               TO_OR_CONN(conn)->write_bucket <= 0) {
        reason = "connection write bucket exhausted. Pausing.";
    } else {
        return;
    }
    CONN_LOG_PROTECT(conn, log_debug(LD_NET, "%s", reason));
    conn->write_blocked_on_bw = 1;
    connection_stop_writing(conn);
}

/* ---- Filling ---- */

void connection_bucket_init(void)
{
    // The buckets start full, so a whole burst can be spent before the rates begin to bind.
    const bucket_rates_t r = bucket_rates(get_options());
    global_read_bucket = r.burst;
    global_write_bucket = r.burst;
    global_relayed_read_bucket = r.relay_burst;
    global_relayed_write_bucket = r.relay_burst;
}

void connection_bucket_refill_helper(int32_t *bucket, int rate, int burst, int milliseconds_elapsed,
                                     const char *name)
{
    const int32_t starting_bucket = *bucket;
    // A bucket above its burst, as after the burst was lowered, is not cut down; it gets no more
    // tokens until use brings it below the burst.
    if (starting_bucket >= burst || milliseconds_elapsed <= 0)
        return;
    // A rate of 5000 over 100 ms adds 500 tokens. The product is taken in 64 bits and the division
    // rounds down, so a rate of 5 over 100 ms adds none.
    const int64_t incr = (int64_t)rate * milliseconds_elapsed / 1000;
    /* A negative bucket under a large burst leaves more room than 32 bits can hold. */
    const int64_t room = (int64_t)burst - (int64_t)starting_bucket;
    // With a burst of 10000 and 500 tokens to add, a bucket at 9800 has room for 200 and ends at
    // 10000, while one at -300 ends at 200.
    if (room < incr) {
        *bucket = burst;
    } else {
        const int64_t sum = (int64_t)starting_bucket + incr;
        *bucket = (sum > burst || sum < starting_bucket) ? burst : (int32_t)sum;
    }
    log_debug(LD_NET, "%s now %d.", name, (int)*bucket);
}

// Gives how many milliseconds of the last interval a bucket was empty. It is 0 if the bucket still
// had tokens before the refill or gained none from it.
uint32_t bucket_millis_empty(int tokens_before, uint32_t last_empty_time, int tokens_after,
                             int milliseconds_elapsed)
{
    if (tokens_before > 0 || tokens_after <= tokens_before)
        return 0;
    const uint32_t now_msec = now_msec_of_day();
    // Adding a day before subtracting covers midnight: a bucket emptied at 86399900 and checked at
    // 50 gives 150 ms.
    uint32_t empty =
        (uint32_t)(((uint64_t)now_msec + MSEC_PER_DAY - last_empty_time) % MSEC_PER_DAY);
    // A bucket that stays empty over several refills keeps its old stamp, so the span is cut to
    // the current interval. A negative interval turns the cut off.
    if (milliseconds_elapsed >= 0 && empty > (uint32_t)milliseconds_elapsed)
        empty = (uint32_t)milliseconds_elapsed;
    return empty;
}

/* An OR connection's own bucket is refilled only while the connection is open and below its
 * burst. */
static int connection_bucket_should_increase(int32_t bucket, const or_connection_t *conn)
{
    mox_assert(conn);
    if (conn->state != OR_CONN_STATE_OPEN)
        return 0;
    return bucket < conn->bandwidthburst;
}

// Adds tokens for the elapsed time to the global buckets and those of open OR connections, then
// wakes the connections whose buckets all have tokens again.
void connection_bucket_refill(int milliseconds_elapsed, time_t now)
{
    const or_options_t *options = get_options();
    const bucket_rates_t r = bucket_rates(options);
    // The levels before the refill are kept because bucket_millis_empty needs both the old and the
    // new balance.
    const int32_t prev_global_read = global_read_bucket;
    const int32_t prev_global_write = global_write_bucket;
    const int32_t prev_relay_read = global_relayed_read_bucket;
    const int32_t prev_relay_write = global_relayed_write_bucket;

    mox_assert(milliseconds_elapsed >= 0);

    // This must be read before the helpers run, since they may lift an empty bucket above zero and
    // hide the shortage from global_write_bucket_low.
    write_buckets_empty_last_second = global_relayed_write_bucket <= 0 || global_write_bucket <= 0;

    connection_bucket_refill_helper(&global_read_bucket, r.rate, r.burst, milliseconds_elapsed,
                                    "global_read_bucket");
    connection_bucket_refill_helper(&global_write_bucket, r.rate, r.burst, milliseconds_elapsed,
                                    "global_write_bucket");
    connection_bucket_refill_helper(&global_relayed_read_bucket, r.relay_rate, r.relay_burst,
                                    milliseconds_elapsed, "global_relayed_read_bucket");
    connection_bucket_refill_helper(&global_relayed_write_bucket, r.relay_rate, r.relay_burst,
                                    milliseconds_elapsed, "global_relayed_write_bucket");

    if (options->TestingEnableTbEmptyEvent) {
        // Each span combines the old level, the stamp set by connection_buckets_decrement and the
        // new level, so all global refills must be done by now.
        const uint32_t global_read_empty = bucket_millis_empty(
            prev_global_read, global_read_emptied, global_read_bucket, milliseconds_elapsed);
        const uint32_t global_write_empty = bucket_millis_empty(
            prev_global_write, global_write_emptied, global_write_bucket, milliseconds_elapsed);
        (void)control_event_tb_empty("GLOBAL", global_read_empty, global_write_empty,
                                     milliseconds_elapsed);
        const uint32_t relay_read_empty =
            bucket_millis_empty(prev_relay_read, global_relayed_read_emptied,
                                global_relayed_read_bucket, milliseconds_elapsed);
        const uint32_t relay_write_empty =
            bucket_millis_empty(prev_relay_write, global_relayed_write_emptied,
                                global_relayed_write_bucket, milliseconds_elapsed);
        (void)control_event_tb_empty("RELAY", relay_read_empty, relay_write_empty,
                                     milliseconds_elapsed);
    }

    // The walk comes after the global refills, so the wake tests below see the new balances.
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn)
    {
        if (conn->type == CONN_TYPE_OR) {
            or_connection_t *or_conn = TO_OR_CONN(conn);
            const int32_t prev_read = or_conn->read_bucket;
            const int32_t prev_write = or_conn->write_bucket;
            if (connection_bucket_should_increase(or_conn->read_bucket, or_conn))
                connection_bucket_refill_helper(&or_conn->read_bucket, or_conn->bandwidthrate,
                                                or_conn->bandwidthburst, milliseconds_elapsed,
                                                "or_conn->read_bucket");
            if (connection_bucket_should_increase(or_conn->write_bucket, or_conn))
                connection_bucket_refill_helper(&or_conn->write_bucket, or_conn->bandwidthrate,
                                                or_conn->bandwidthburst, milliseconds_elapsed,
                                                "or_conn->write_bucket");
            if (options->TestingEnableTbEmptyEvent) {
                char name[64];
                // The longest 64-bit number has 20 digits, so the name takes at most 31 bytes with
                // its NUL and fits.
                snprintf(name, sizeof(name), "ORCONN ID=%" PRIu64, conn->global_identifier);
                const uint32_t read_empty =
                    bucket_millis_empty(prev_read, or_conn->read_emptied_time, or_conn->read_bucket,
                                        milliseconds_elapsed);
                const uint32_t write_empty =
                    bucket_millis_empty(prev_write, or_conn->write_emptied_time,
                                        or_conn->write_bucket, milliseconds_elapsed);
                (void)control_event_tb_empty(name, read_empty, write_empty, milliseconds_elapsed);
            }
        }

        // An OR connection's own bucket matters only while it is open, as in the functions that
        // pause it; otherwise its unfilled bucket could keep it asleep.
        const int open_or = conn->type == CONN_TYPE_OR && conn->state == OR_CONN_STATE_OPEN;
        // Each bucket that could have paused the connection must be above zero. Waking it on the
        // global bucket alone would let the next check pause it again at once.
        if (conn->read_blocked_on_bw && global_read_bucket > 0 &&
            (!connection_counts_as_relayed_traffic(conn, now) || global_relayed_read_bucket > 0) &&
            (!open_or || TO_OR_CONN(conn)->read_bucket > 0)) {
            CONN_LOG_PROTECT(conn,
                             log_debug(LD_NET, "waking up conn (fd %d) for read", (int)conn->s));
            conn->read_blocked_on_bw = 0;
            connection_start_reading(conn);
        }
        // Writing is tested apart from reading, as each direction has its own flag and buckets;
        // one may resume while the other still waits.
        if (conn->write_blocked_on_bw && global_write_bucket > 0 &&
            (!connection_counts_as_relayed_traffic(conn, now) || global_relayed_write_bucket > 0) &&
            (!open_or || TO_OR_CONN(conn)->write_bucket > 0)) {
            CONN_LOG_PROTECT(conn,
                             log_debug(LD_NET, "waking up conn (fd %d) for write", (int)conn->s));
            conn->write_blocked_on_bw = 0;
            connection_start_writing(conn);
        }
    }
    SMARTLIST_FOREACH_END(conn);
}

/* ---- Levels ---- */

int32_t connection_bucket_global_read_level(void)
{
    return global_read_bucket;
}

int32_t connection_bucket_global_write_level(void)
{
    return global_write_bucket;
}

token_bucket_levels_t token_bucket_get_levels(void)
{
    // The values are assigned by position, so their order must match the members of
    // token_bucket_levels_t.
    return {global_read_bucket, global_write_bucket, global_relayed_read_bucket,
            global_relayed_write_bucket};
}

// Stores the levels as given, without holding them to the burst; levels must not be null. It
// leaves the empty stamps, the scarcity flag and paused connections as they are, so a sleeping
// connection waits for the next refill.
void token_bucket_set_levels(const token_bucket_levels_t *levels)
{
    global_read_bucket = levels->global_read;
    global_write_bucket = levels->global_write;
    global_relayed_read_bucket = levels->relayed_read;
    global_relayed_write_bucket = levels->relayed_write;
}

int token_bucket_write_buckets_empty_last_second(void)
{
    // The answer dates from the latest connection_bucket_refill, whatever the interval between
    // refills, and does not follow charges made since.
    return write_buckets_empty_last_second;
}

// The values are milliseconds of the UTC day without a date, so a stamp alone does not show on
// which day the bucket ran out. A bucket with no stamp yet reads 0.
token_bucket_emptied_t token_bucket_get_emptied(void)
{
    return {global_read_emptied, global_write_emptied, global_relayed_read_emptied,
            global_relayed_write_emptied};
}
