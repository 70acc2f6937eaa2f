#define COMPAT_LIBEVENT_PRIVATE
#define CONNECTION_RW_PRIVATE
#define MAIN_LOOP_PRIVATE
#define BWHIST_PRIVATE
#define TOKEN_BUCKET_PRIVATE
#include "or/mainloop/token_bucket.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/log.h"
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/config/config.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/link/connection_or.h"
#include "or/directory/directory.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "common/util_time.h"
#include "or/history/bwhist.h"
#include "or/history/rephist.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/directory/dir_purpose_st.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace
{

/* A running process always has options; these tests change the few the buckets read. */
/* The cached time of day the empty-time bookkeeping reads. */
struct timeval fake_tv = {0, 0};
void fake_cached_clock(struct timeval *tv)
{
    *tv = fake_tv;
}

class TokenBucketTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        connection_lists_init();
        or_options_t *o = get_options_mutable();
        o->BandwidthRate = 10000;
        o->BandwidthBurst = 20000;
        o->RelayBandwidthRate = 0;
        o->RelayBandwidthBurst = 0;
        o->CountPrivateBandwidth = 0;
        o->TestingEnableTbEmptyEvent = 0;
        o->TestingEnableConnBwEvent = 0;
        connection_bucket_init();
    }
    void TearDown() override
    {
        connection_free_all();
        for (mox_socket_t s : peers)
            (void)mox_close_socket(s);
        mox_gettimeofday_cached_set_clock_for_testing(nullptr);
        mox_gettimeofday_cache_clear();
        rep_hist_free_all();
    }

    static void set_levels(int32_t read, int32_t write, int32_t relayed_read, int32_t relayed_write)
    {
        token_bucket_levels_t l = {read, write, relayed_read, relayed_write};
        token_bucket_set_levels(&l);
    }

    /* A registered connection of type on one end of a non-blocking socket pair; the other end
     * is kept (non-blocking too) and closed at tear-down. */
    connection_t *make_socket_conn(int type, int state, int purpose = 0)
    {
        mox_socket_t fds[2];
        EXPECT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        EXPECT_EQ(0, set_socket_nonblocking(fds[0]));
        EXPECT_EQ(0, set_socket_nonblocking(fds[1]));
        connection_t *conn = connection_new(type, AF_UNIX);
        conn->state = (uint8_t)state;
        conn->purpose = (unsigned)purpose;
        conn->s = fds[0];
        conn->address = mox_strdup("local");
        connection_add(conn);
        peers.push_back(fds[1]);
        return conn;
    }

    std::vector<mox_socket_t> peers;
};

using TokenBucketDeathTest = TokenBucketTest;

void set_public_addr(connection_t *conn)
{
    ASSERT_EQ(AF_INET, mox_addr_parse(&conn->addr, "198.51.100.7"));
}

/* ---- The share of one turn ---- */

TEST_F(TokenBucketTest, RoundRobinShares)
{
    struct Case {
        int base, priority;
        ssize_t global_bucket, conn_bucket, expected;
    };
    const Case cases[] = {
        /* An eighth of the bucket would be less than the floor of two portions. */
        {498, 0, 1000, -1, 996},
        /* Capped at 32 cells with priority, even when the connection's own bucket is larger. */
        {512, 1, 1000000, 2000000, 16384},
        {514, 1, 10000000, -1, 32 * 514},
        /* Without priority the cap is 16 portions. */
        {498, 0, 10000000, -1, 16 * 498},
        /* An eighth, in whole portions: 12500 less 12500 mod 498. */
        {498, 1, 100000, -1, 12450},
        /* The floor never goes past the bucket itself. */
        {498, 1, 1500, -1, 1500},
        /* The connection's own bucket limits further; an empty one stops it. */
        {498, 1, 100000, 300, 300},
        {498, 1, 100000, 0, 0},
        /* An overdrawn bucket lends nothing. */
        {498, 1, -500, -1, 0},
        {512, 0, 0, 100, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected,
                  connection_bucket_round_robin(c.base, c.priority, c.global_bucket, c.conn_bucket))
            << "base " << c.base << " priority " << c.priority << " global " << c.global_bucket
            << " conn " << c.conn_bucket;
}

/* ---- Which connections are limited ---- */

TEST_F(TokenBucketTest, WhichConnectionsAreRateLimited)
{
    struct Case {
        const char *addr; /* null: unspecified */
        bool linked;
        bool count_private;
        int expected;
    };
    const Case cases[] = {
        {"198.51.100.7", false, false, 1}, {"127.0.0.1", false, false, 0},
        {"127.0.0.1", false, true, 1},     {"10.1.2.3", false, false, 0},
        {"192.168.0.9", false, false, 0},  {"::1", false, false, 0},
        {"2001:db8::5", false, false, 1},  {nullptr, false, false, 0},
        {nullptr, false, true, 1},         {"198.51.100.7", true, false, 0},
        {"198.51.100.7", true, true, 0},
    };
    for (const Case &c : cases) {
        connection_t *conn = connection_new(CONN_TYPE_DIR, AF_INET);
        if (c.addr) {
            ASSERT_LE(0, mox_addr_parse(&conn->addr, c.addr));
        }
        conn->linked = c.linked;
        get_options_mutable()->CountPrivateBandwidth = c.count_private;
        EXPECT_EQ(c.expected, connection_is_rate_limited(conn))
            << (c.addr ? c.addr : "unspec") << " linked " << c.linked << " count private "
            << c.count_private;
        conn->linked = 0;
        connection_free(conn);
    }
}

TEST_F(TokenBucketTest, RelayedTraffic)
{
    /* No client has used this link (its last use counts as time 0). */
    connection_t *or_conn = connection_new(CONN_TYPE_OR, AF_INET);
    EXPECT_EQ(0, connection_counts_as_relayed_traffic(or_conn, CLIENT_IDLE_TIME_FOR_PRIORITY));
    EXPECT_EQ(1, connection_counts_as_relayed_traffic(or_conn, CLIENT_IDLE_TIME_FOR_PRIORITY + 1));

    connection_t *dir_server = connection_new(CONN_TYPE_DIR, AF_INET);
    dir_server->purpose = DIR_PURPOSE_SERVER;
    connection_t *dir_client = connection_new(CONN_TYPE_DIR, AF_INET);
    dir_client->purpose = DIR_PURPOSE_MIN_;
    connection_t *exit_conn = connection_new(CONN_TYPE_EXIT, AF_INET);
    EXPECT_EQ(1, connection_counts_as_relayed_traffic(dir_server, 1000));
    EXPECT_EQ(0, connection_counts_as_relayed_traffic(dir_client, 1000));
    EXPECT_EQ(0, connection_counts_as_relayed_traffic(exit_conn, 1000));
    connection_free(or_conn);
    connection_free(dir_server);
    connection_free(dir_client);
    connection_free(exit_conn);
}

/* ---- Read and write limits ---- */

TEST_F(TokenBucketTest, DirectoryClientWritesTheFloor)
{
    connection_t *conn = connection_new(CONN_TYPE_DIR, AF_INET);
    conn->purpose = DIR_PURPOSE_MIN_;
    set_public_addr(conn);
    conn->outbuf_flushlen = 50000;
    set_levels(1000, 1000, 1000, 1000);
    EXPECT_EQ(996, connection_bucket_write_limit(conn, 1000));
    /* An unlimited connection writes whatever it has. */
    get_options_mutable()->CountPrivateBandwidth = 0;
    mox_addr_make_unspec(&conn->addr);
    EXPECT_EQ(50000, connection_bucket_write_limit(conn, 1000));
    conn->outbuf_flushlen = 0;
    connection_free(conn);
}

TEST_F(TokenBucketTest, OpenOrConnectionReadsAtMostThirtyTwoCells)
{
    connection_t *conn = connection_new(CONN_TYPE_OR, AF_INET);
    or_connection_t *or_conn = TO_OR_CONN(conn);
    set_public_addr(conn);
    conn->state = OR_CONN_STATE_OPEN;
    or_conn->read_bucket = 2000000;
    set_levels(1000000, 1000000, 1000000, 1000000);
    EXPECT_EQ(16384, connection_bucket_read_limit(conn, 1000));
    or_conn->wide_circ_ids = 1;
    EXPECT_EQ(32 * 514, connection_bucket_read_limit(conn, 1000));
    /* Its own bucket counts only while it is open. */
    or_conn->read_bucket = 100;
    EXPECT_EQ(100, connection_bucket_read_limit(conn, 1000));
    conn->state = OR_CONN_STATE_OR_HANDSHAKING_V3;
    EXPECT_EQ(32 * 514, connection_bucket_read_limit(conn, 1000));
    /* Unlimited: its own bucket when open, else the plain read size. */
    mox_addr_make_unspec(&conn->addr);
    EXPECT_EQ(UNLIMITED_READ_SIZE, connection_bucket_read_limit(conn, 1000));
    conn->state = OR_CONN_STATE_OPEN;
    EXPECT_EQ(100, connection_bucket_read_limit(conn, 1000));
    /* An overdrawn bucket of its own allows nothing, as an empty one does. */
    or_conn->read_bucket = 0;
    EXPECT_EQ(0, connection_bucket_read_limit(conn, 1000));
    or_conn->read_bucket = -1;
    EXPECT_EQ(0, connection_bucket_read_limit(conn, 1000));
    or_conn->read_bucket = -5000;
    EXPECT_EQ(0, connection_bucket_read_limit(conn, 1000));
    connection_free(conn);
}

TEST_F(TokenBucketTest, OverdrawnBucketsGiveNothing)
{
    connection_t *conn = connection_new(CONN_TYPE_EXIT, AF_INET);
    set_public_addr(conn);
    conn->outbuf_flushlen = 10000;
    set_levels(-500, -500, 100000, 100000);
    EXPECT_EQ(0, connection_bucket_read_limit(conn, 1000));
    EXPECT_EQ(0, connection_bucket_write_limit(conn, 1000));
    conn->outbuf_flushlen = 0;
    connection_free(conn);
}

TEST_F(TokenBucketTest, RelayedTrafficUsesTheSmallerBucket)
{
    connection_t *conn = connection_new(CONN_TYPE_DIR, AF_INET);
    conn->purpose = DIR_PURPOSE_SERVER;
    set_public_addr(conn);
    conn->outbuf_flushlen = 100000;
    /* priority 0: an eighth, in 498-byte portions, within 2..16 portions. */
    set_levels(80000, 80000, 40000, 40000);
    EXPECT_EQ(4980, connection_bucket_write_limit(conn, 1000));
    EXPECT_EQ(4980, connection_bucket_read_limit(conn, 1000));
    /* A larger relayed bucket leaves the global one in charge. */
    set_levels(40000, 40000, 80000, 80000);
    EXPECT_EQ(4980, connection_bucket_write_limit(conn, 1000));
    /* An open OR connection is also held to its own write bucket, 0 when overdrawn. */
    connection_t *or_conn = connection_new(CONN_TYPE_OR, AF_INET);
    set_public_addr(or_conn);
    or_conn->state = OR_CONN_STATE_OPEN;
    or_conn->outbuf_flushlen = 100000;
    TO_OR_CONN(or_conn)->write_bucket = 700;
    EXPECT_EQ(700, connection_bucket_write_limit(or_conn, 1));
    TO_OR_CONN(or_conn)->write_bucket = -5;
    EXPECT_EQ(0, connection_bucket_write_limit(or_conn, 1));
    conn->outbuf_flushlen = or_conn->outbuf_flushlen = 0;
    connection_free(conn);
    connection_free(or_conn);
}

/* ---- Refilling ---- */

TEST_F(TokenBucketTest, RefillOneBucket)
{
    struct Case {
        int32_t bucket;
        int rate, burst, ms;
        int32_t expected;
    };
    const Case cases[] = {
        {0, 10000, 20000, 100, 1000},
        {-1000, 10000, 20000, 50, -500},
        /* Never past the burst; a bucket above it is left alone. */
        {19500, 10000, 20000, 100, 20000},
        {20000, 10000, 20000, 100, 20000},
        {25000, 10000, 20000, 100, 25000},
        /* No time, no tokens; fractions of a byte are dropped. */
        {0, 10000, 20000, 0, 0},
        {0, 9, 20000, 100, 0},
        /* The room under a large burst does not fit 32 bits when the bucket is deep in debt. */
        {-2000000000, 2000000000, 2000000000, 1000, 0},
        {-2000000000, 2000000000, 2000000000, 1500, 1000000000},
        /* An hour at the highest rate is capped at the burst. */
        {INT32_MIN, INT_MAX, INT_MAX, 3600000, INT_MAX},
    };
    for (const Case &c : cases) {
        int32_t bucket = c.bucket;
        connection_bucket_refill_helper(&bucket, c.rate, c.burst, c.ms, "test_bucket");
        EXPECT_EQ(c.expected, bucket) << "bucket " << c.bucket << " rate " << c.rate << " burst "
                                      << c.burst << " ms " << c.ms;
    }
}

TEST_F(TokenBucketTest, InitAndRefillFollowTheOptions)
{
    or_options_t *o = get_options_mutable();
    o->RelayBandwidthRate = 5000;
    o->RelayBandwidthBurst = 8000;
    connection_bucket_init();
    token_bucket_levels_t l = token_bucket_get_levels();
    EXPECT_EQ(20000, l.global_read);
    EXPECT_EQ(20000, l.global_write);
    EXPECT_EQ(8000, l.relayed_read);
    EXPECT_EQ(8000, l.relayed_write);

    set_levels(0, 100, -100, 0);
    log_capture logs;
    connection_bucket_refill(100, 1000);
    l = token_bucket_get_levels();
    EXPECT_EQ(1000, l.global_read);
    EXPECT_EQ(1100, l.global_write);
    EXPECT_EQ(400, l.relayed_read);
    EXPECT_EQ(500, l.relayed_write);
    /* The relayed write bucket was empty when the refill came. */
    EXPECT_EQ(1, token_bucket_write_buckets_empty_last_second());
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_NET, "global_read_bucket now 1000."));
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_NET, "global_relayed_read_bucket now 400."));

    /* Without a relay rate the relayed buckets follow the ordinary rate and burst. */
    o->RelayBandwidthRate = 0;
    connection_bucket_refill(100, 1000);
    EXPECT_EQ(0, token_bucket_write_buckets_empty_last_second());
    l = token_bucket_get_levels();
    EXPECT_EQ(1400, l.relayed_read);
    /* After a reload lowered the burst, a bucket above it keeps its tokens and one below it
     * fills only up to it. */
    o->BandwidthBurst = 1500;
    connection_bucket_refill(100, 1000);
    l = token_bucket_get_levels();
    EXPECT_EQ(2000, l.global_read);
    EXPECT_EQ(1500, l.relayed_read);
}

TEST_F(TokenBucketDeathTest, NegativeElapsedTimeIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(connection_bucket_refill(-1, 1000), "milliseconds_elapsed >= 0");
}

TEST_F(TokenBucketTest, OrConnectionBucketsRefillOnlyWhenOpen)
{
    connection_t *conn = make_socket_conn(CONN_TYPE_OR, OR_CONN_STATE_OPEN);
    or_connection_t *or_conn = TO_OR_CONN(conn);
    or_conn->bandwidthrate = 1000;
    or_conn->bandwidthburst = 3000;
    or_conn->read_bucket = 0;
    or_conn->write_bucket = 2950;
    connection_bucket_refill(1000, 1000);
    EXPECT_EQ(1000, or_conn->read_bucket);
    EXPECT_EQ(3000, or_conn->write_bucket);
    conn->state = OR_CONN_STATE_OR_HANDSHAKING_V3;
    connection_bucket_refill(1000, 1000);
    EXPECT_EQ(1000, or_conn->read_bucket);
}

/* ---- Taking tokens ---- */

TEST_F(TokenBucketTest, TakingChargesTheBucketsThatLimit)
{
    struct Case {
        int type, state, purpose;
        bool limited;
        bool relayed;
    };
    const Case cases[] = {
        {CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT, true, false},
        {CONN_TYPE_DIR, DIR_CONN_STATE_SERVER_WRITING, DIR_PURPOSE_SERVER, true, true},
        {CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, DIR_PURPOSE_MIN_, false, false},
    };
    /* The history counts from the bucket's clock on. */
    update_approx_time(1000);
    rep_hist_init();
    for (const Case &c : cases) {
        connection_t *conn = connection_new(c.type, AF_INET);
        conn->state = (uint8_t)c.state;
        conn->purpose = (unsigned)c.purpose;
        if (c.limited)
            set_public_addr(conn);
        set_levels(10000, 10000, 10000, 10000);
        const uint64_t read_before = bwhist_read_array()->total_in_period;
        const uint64_t written_before = bwhist_write_array()->total_in_period;
        connection_buckets_decrement(conn, 1000, 300, 700);
        const token_bucket_levels_t l = token_bucket_get_levels();
        EXPECT_EQ(c.limited ? 9700 : 10000, l.global_read) << c.type;
        EXPECT_EQ(c.limited ? 9300 : 10000, l.global_write) << c.type;
        EXPECT_EQ(c.limited && c.relayed ? 9700 : 10000, l.relayed_read) << c.type;
        EXPECT_EQ(c.limited && c.relayed ? 9300 : 10000, l.relayed_write) << c.type;
        EXPECT_EQ(read_before + (c.limited ? 300 : 0), bwhist_read_array()->total_in_period);
        EXPECT_EQ(written_before + (c.limited ? 700 : 0), bwhist_write_array()->total_in_period);
        connection_free(conn);
    }

    /* An open OR connection pays from its own buckets too; one not yet open does not. */
    connection_t *or_conn = connection_new(CONN_TYPE_OR, AF_INET);
    set_public_addr(or_conn);
    TO_OR_CONN(or_conn)->read_bucket = TO_OR_CONN(or_conn)->write_bucket = 1000;
    or_conn->state = OR_CONN_STATE_OR_HANDSHAKING_V3;
    connection_buckets_decrement(or_conn, 1000, 10, 20);
    EXPECT_EQ(1000, TO_OR_CONN(or_conn)->read_bucket);
    or_conn->state = OR_CONN_STATE_OPEN;
    connection_buckets_decrement(or_conn, 1000, 10, 20);
    EXPECT_EQ(990, TO_OR_CONN(or_conn)->read_bucket);
    EXPECT_EQ(980, TO_OR_CONN(or_conn)->write_bucket);
    connection_free(or_conn);
}

TEST_F(TokenBucketTest, OutOfRangeCountsTakeOneToken)
{
    connection_t *conn = connection_new(CONN_TYPE_EXIT, AF_INET);
    conn->state = EXIT_CONN_STATE_OPEN;
    conn->purpose = EXIT_PURPOSE_CONNECT;
    set_public_addr(conn);
    struct Case {
        size_t num_read, num_written;
        int32_t read_taken, written_taken;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, 0, 1, 0},
        {0x7FFFFFFF, 5, 1, 5},
        {0x7FFFFFFE, 0x7FFFFFFF, 0x7FFFFFFE, 1},
    };
    for (const Case &c : cases) {
        set_levels(INT32_MAX, INT32_MAX, 0, 0);
        log_capture logs;
        connection_buckets_decrement(conn, 1000, c.num_read, c.num_written);
        EXPECT_EQ(1, logs.count(LOG_ERR, LD_BUG, "Value out of range. num_read="));
        const token_bucket_levels_t l = token_bucket_get_levels();
        EXPECT_EQ(INT32_MAX - c.read_taken, l.global_read);
        EXPECT_EQ(INT32_MAX - c.written_taken, l.global_write);
    }
    /* Forced writes may overdraw far; the bucket stops at its floor instead of wrapping. */
    set_levels(INT32_MIN + 10, INT32_MIN + 10, 0, 0);
    connection_buckets_decrement(conn, 1000, 1000, 1000);
    EXPECT_EQ(INT32_MIN, token_bucket_get_levels().global_read);
    connection_free(conn);
}

TEST_F(TokenBucketTest, EmptyTimesAreNotedAndMeasured)
{
    mox_gettimeofday_cached_set_clock_for_testing(fake_cached_clock);
    /* 01:00:00.250 UTC on some day. */
    fake_tv = {86400 * 20000 + 3600, 250000};
    mox_gettimeofday_cache_clear();
    const uint32_t now_msec = 3600 * 1000 + 250;

    get_options_mutable()->TestingEnableTbEmptyEvent = 1;
    connection_t *conn = connection_new(CONN_TYPE_EXIT, AF_INET);
    set_public_addr(conn);
    set_levels(100, 100, 0, 0);
    const token_bucket_emptied_t before = token_bucket_get_emptied();
    /* Reading 100 of 100 empties the read bucket; writing 99 leaves the write bucket alone. */
    connection_buckets_decrement(conn, 1000, 100, 99);
    token_bucket_emptied_t e = token_bucket_get_emptied();
    EXPECT_EQ(now_msec, e.global_read);
    EXPECT_EQ(before.global_write, e.global_write);
    /* A bucket already empty does not run empty again. */
    fake_tv.tv_usec = 900000;
    mox_gettimeofday_cache_clear();
    connection_buckets_decrement(conn, 1000, 5, 0);
    EXPECT_EQ(now_msec, token_bucket_get_emptied().global_read);
    connection_free(conn);

    /* The refill, back at 01:00:00.250, measures how long each bucket was empty. */
    fake_tv.tv_usec = 250000;
    mox_gettimeofday_cache_clear();

    struct Case {
        int before;
        uint32_t last_empty;
        int after, ms;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, now_msec - 50, 100, 100, 50},
        {-10, now_msec - 500, 100, 100, 100}, /* capped at the refill interval */
        {10, now_msec - 50, 100, 100, 0},     /* was not empty */
        {0, now_msec - 50, 0, 100, 0},        /* gained nothing */
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, bucket_millis_empty(c.before, c.last_empty, c.after, c.ms))
            << c.before << " " << c.last_empty << " " << c.after << " " << c.ms;

    /* Emptied 20 ms before midnight, refilled 30 ms after it. */
    fake_tv = {86400 * 20001, 30000};
    mox_gettimeofday_cache_clear();
    EXPECT_EQ(50u, bucket_millis_empty(-5, 86400000 - 20, 3, 1000));
}

/* ---- Pausing and waking ---- */

TEST_F(TokenBucketTest, EmptyBucketsPauseAndTheRefillWakes)
{
    get_options_mutable()->CountPrivateBandwidth = 1;
    connection_t *conn =
        make_socket_conn(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT);
    connection_start_reading(conn);
    connection_start_writing(conn);

    set_levels(0, 500, 500, 500);
    log_capture logs;
    connection_consider_empty_read_buckets(conn);
    connection_consider_empty_write_buckets(conn);
    EXPECT_TRUE(conn->read_blocked_on_bw);
    EXPECT_FALSE(conn->write_blocked_on_bw);
    EXPECT_FALSE(connection_is_reading(conn));
    EXPECT_TRUE(connection_is_writing(conn));
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_NET, "global read bucket exhausted. Pausing."));

    set_levels(500, -20, 500, 500);
    connection_consider_empty_write_buckets(conn);
    EXPECT_TRUE(conn->write_blocked_on_bw);
    EXPECT_FALSE(connection_is_writing(conn));

    /* 100 ms at 10000 bytes a second: the read bucket has tokens, the write bucket not yet. */
    set_levels(0, -1020, 500, 500);
    connection_bucket_refill(100, 1000);
    EXPECT_FALSE(conn->read_blocked_on_bw);
    EXPECT_TRUE(connection_is_reading(conn));
    EXPECT_TRUE(conn->write_blocked_on_bw);
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_NET, "for read"));
    connection_bucket_refill(100, 1000);
    EXPECT_FALSE(conn->write_blocked_on_bw);
    EXPECT_TRUE(connection_is_writing(conn));
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_NET, "for write"));
}

TEST_F(TokenBucketTest, PauseReasons)
{
    connection_t *dir_conn =
        make_socket_conn(CONN_TYPE_DIR, DIR_CONN_STATE_SERVER_WRITING, DIR_PURPOSE_SERVER);
    connection_t *or_conn = make_socket_conn(CONN_TYPE_OR, OR_CONN_STATE_OPEN);
    connection_t *local =
        make_socket_conn(CONN_TYPE_DIR, DIR_CONN_STATE_SERVER_WRITING, DIR_PURPOSE_SERVER);
    set_public_addr(dir_conn);
    set_public_addr(or_conn);
    TO_OR_CONN(or_conn)->read_bucket = 0;
    TO_OR_CONN(or_conn)->write_bucket = 0;
    for (connection_t *c : {dir_conn, or_conn, local}) {
        connection_start_reading(c);
        connection_start_writing(c);
    }
    log_capture logs;
    set_levels(1000, 1000, 0, 0);
    connection_consider_empty_read_buckets(dir_conn);
    connection_consider_empty_write_buckets(dir_conn);
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_NET, "global relayed read bucket exhausted. Pausing."));
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_NET, "global relayed write bucket exhausted. Pausing."));
    EXPECT_TRUE(dir_conn->read_blocked_on_bw && dir_conn->write_blocked_on_bw);
    /* A connection that the buckets do not limit never pauses. */
    connection_consider_empty_read_buckets(local);
    EXPECT_FALSE(local->read_blocked_on_bw);
    EXPECT_TRUE(connection_is_reading(local));

    /* The process-wide buckets have tokens; the link's own are empty. */
    set_levels(1000, 1000, 1000, 1000);
    connection_consider_empty_read_buckets(or_conn);
    connection_consider_empty_write_buckets(or_conn);
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_NET, "connection read bucket exhausted. Pausing."));
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_NET, "connection write bucket exhausted. Pausing."));

    /* The refill wakes the link only once its own buckets have tokens too. */
    TO_OR_CONN(or_conn)->bandwidthrate = 0;
    TO_OR_CONN(or_conn)->bandwidthburst = 0;
    connection_bucket_refill(100, 1000);
    EXPECT_TRUE(or_conn->read_blocked_on_bw);
    TO_OR_CONN(or_conn)->read_bucket = 1;
    connection_bucket_refill(100, 1000);
    EXPECT_FALSE(or_conn->read_blocked_on_bw);
    EXPECT_TRUE(or_conn->write_blocked_on_bw);
}

TEST_F(TokenBucketTest, LargeDirectoryAnswersWhenBandwidthIsShort)
{
    connection_t *conn = connection_new(CONN_TYPE_DIR, AF_INET);
    conn->purpose = DIR_PURPOSE_SERVER;
    set_public_addr(conn);
    struct Case {
        int32_t global_write, relayed_write;
        size_t attempt;
        bool empty_last_refill;
        int expected;
    };
    const Case cases[] = {
        {100000, 100000, 50000, false, 0},
        {100000, 40000, 50000, false, 1}, /* the smaller bucket decides */
        {40000, 100000, 50000, false, 1},
        {50000, 50000, 50000, false, 0},
        {-1, 100000, 0, false, 1},
        {100000, 100000, 50000, true, 1}, /* a write bucket ran dry lately */
    };
    for (const Case &c : cases) {
        set_levels(100000, c.empty_last_refill ? 0 : 100000, 100000, 100000);
        connection_bucket_refill(0, 1000);
        set_levels(100000, c.global_write, 100000, c.relayed_write);
        EXPECT_EQ(c.expected, global_write_bucket_low(conn, c.attempt, 2))
            << c.global_write << " " << c.relayed_write << " " << c.attempt;
    }
    /* Unlimited connections are never refused. */
    set_levels(0, 0, 0, 0);
    mox_addr_make_unspec(&conn->addr);
    EXPECT_EQ(0, global_write_bucket_low(conn, 1, 2));
    connection_free(conn);
}

/* ---- Moving bytes under the buckets ---- */

/* Reads everything the peer end holds. */
size_t drain(mox_socket_t s)
{
    char buf[65536];
    size_t total = 0;
    ssize_t n;
    while ((n = recv(s, buf, sizeof(buf), 0)) > 0)
        total += (size_t)n;
    return total;
}

TEST_F(TokenBucketTest, WritesStayWithinTheRate)
{
    or_options_t *o = get_options_mutable();
    o->BandwidthRate = 20000;
    o->BandwidthBurst = 40000;
    o->CountPrivateBandwidth = 1;
    connection_bucket_init();

    connection_t *conn =
        make_socket_conn(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT);
    const mox_socket_t peer = peers.back();
    const std::string payload(400000, 'x');
    connection_write_to_buf(payload.data(), payload.size(), conn);

    size_t received = 0;
    int paused_ticks = 0;
    /* Each tick is 100 ms of simulated time: write until the buckets stop us, then refill. */
    for (int tick = 0; tick < 60; ++tick) {
        for (int i = 0; i < 200 && !conn->write_blocked_on_bw && conn->outbuf_flushlen; ++i) {
            ASSERT_EQ(0, connection_handle_write(conn, 0));
            received += drain(peer);
        }
        paused_ticks += conn->write_blocked_on_bw;
        /* Never more than the burst plus what the refills added so far. */
        const size_t allowed = 40000 + (size_t)tick * 2000;
        ASSERT_LE(received, allowed) << "tick " << tick;
        /* ...and the buckets did let through all of it (to the last portion). */
        EXPECT_GE(received + 4 * RELAY_PAYLOAD_SIZE, allowed) << "tick " << tick;
        connection_bucket_refill(100, 1000);
    }
    EXPECT_GE(paused_ticks, 50);
    EXPECT_EQ(received, payload.size() - buf_datalen(conn->outbuf));
    EXPECT_GT(conn->outbuf_flushlen, 0u);
}

size_t input_taken = 0;
int take_all_input(connection_t *conn, int)
{
    input_taken += buf_datalen(conn->inbuf);
    buf_clear(conn->inbuf);
    return 0;
}

TEST_F(TokenBucketTest, ReadsStayWithinTheRate)
{
    or_options_t *o = get_options_mutable();
    o->BandwidthRate = 20000;
    o->BandwidthBurst = 40000;
    o->CountPrivateBandwidth = 1;
    connection_bucket_init();
    connection_set_inbuf_handlers_for_testing(take_all_input, nullptr);
    input_taken = 0;

    connection_t *conn =
        make_socket_conn(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, DIR_PURPOSE_MIN_);
    connection_start_reading(conn);
    const mox_socket_t peer = peers.back();
    const std::string chunk(100000, 'y');
    size_t sent = 0;
    while (sent < 300000) {
        const ssize_t n = send(peer, chunk.data(), chunk.size(), 0);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
    ASSERT_GT(sent, 100000u);

    for (int tick = 0; tick < 20; ++tick) {
        for (int i = 0; i < 200 && !conn->read_blocked_on_bw; ++i)
            ASSERT_EQ(0, connection_handle_read(conn));
        const size_t allowed = 40000 + (size_t)tick * 2000;
        ASSERT_LE(input_taken, allowed) << "tick " << tick;
        EXPECT_GE(input_taken + 2 * RELAY_PAYLOAD_SIZE, allowed) << "tick " << tick;
        EXPECT_TRUE(conn->read_blocked_on_bw);
        EXPECT_FALSE(connection_is_reading(conn));
        connection_bucket_refill(100, 1000);
        EXPECT_TRUE(connection_is_reading(conn));
    }
    connection_set_inbuf_handlers_for_testing(nullptr, nullptr);
}

/* ---- The refill timer ---- */

TEST_F(TokenBucketTest, RefillTimerCountsTheBytesTheBucketsLost)
{
    main_loop_free_all();
    connection_lists_init();
    connection_bucket_init();
    connection_t *conn = connection_new(CONN_TYPE_EXIT, AF_INET);
    set_public_addr(conn);
    const uint64_t read0 = get_bytes_read(), written0 = get_bytes_written();
    /* The first run has no previous time: it counts, and refills nothing. */
    refill_callback(nullptr, nullptr);
    connection_buckets_decrement(conn, 1000, 1500, 2500);
    refill_callback(nullptr, nullptr);
    EXPECT_EQ(read0 + 1500, get_bytes_read());
    EXPECT_EQ(written0 + 2500, get_bytes_written());
    connection_free(conn);
}

} // namespace
