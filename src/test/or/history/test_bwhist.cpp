#define BWHIST_PRIVATE
#define STATEFILE_PRIVATE
#include "or/history/bwhist.h"

#include <gtest/gtest.h>

#include <string>

#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/statefile.h"
#include "or/history/rephist.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

/* 2020-01-01 00:00:00 UTC. */
constexpr time_t T0 = 1577836800;

class BwhistTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        or_options_t *o = get_options_mutable();
        o->RelayBandwidthRate = 0;
        o->ORPort_set = 1;
        o->ClientOnly = 0;
        set_now(T0);
        rep_hist_init();
    }
    void TearDown() override
    {
        rep_hist_free_all();
        get_options_mutable()->ORPort_set = 0;
        update_approx_time(0);
    }
    static void set_now(time_t t) { update_approx_time(t); }
    static std::string take(char *s)
    {
        std::string r = s ? s : "";
        mox_free(s);
        return r;
    }
    static std::string join(const smartlist_t *sl)
    {
        return take(smartlist_join_strings(sl, ",", 0, nullptr));
    }
};

/* The best ten-second sum of a period is its maximum; the assessment waits for a finished
 * period and takes the smaller direction. */
TEST_F(BwhistTest, AssessmentFromFinishedPeriods)
{
    rep_hist_note_bytes_read(2048, T0 + 5);
    rep_hist_note_bytes_written(4096, T0 + 5);
    EXPECT_EQ(0, rep_hist_bandwidth_assess());
    rep_hist_note_bytes_read(0, T0 + NUM_SECS_BW_SUM_INTERVAL);
    rep_hist_note_bytes_written(0, T0 + NUM_SECS_BW_SUM_INTERVAL);
    EXPECT_EQ(2048u, bwhist_read_array()->maxima[0]);
    EXPECT_EQ(204, rep_hist_bandwidth_assess());
}

/* Bytes spread over a few seconds: the maximum is the best sum of ten consecutive seconds. */
TEST_F(BwhistTest, RollingWindowMaximum)
{
    bw_array_t *b = bwhist_read_array();
    for (int s = 0; s < 15; ++s)
        add_obs(b, T0 + s, 100);
    add_obs(b, T0 + 20, 50);
    add_obs(b, T0 + NUM_SECS_BW_SUM_INTERVAL, 0);
    EXPECT_EQ(1000u, b->maxima[0]);
    EXPECT_EQ(1550u, b->totals[0]);
    /* An earlier second is ignored. */
    add_obs(b, T0, 999);
    EXPECT_EQ(0u, b->total_in_period);
}

/* The extra-info lines after a simulated day and a half: the oldest of six kept periods comes
 * first, values are rounded down to KiB and capped by RelayBandwidthRate. */
TEST_F(BwhistTest, BandwidthLinesAfterSimulatedPeriods)
{
    EXPECT_EQ("", take(rep_hist_get_bandwidth_lines()));
    /* Eight periods; period k moves 5000 + k * 1024 bytes written, and k * 3000 read. */
    for (int k = 0; k < 8; ++k) {
        const time_t t = T0 + (time_t)k * NUM_SECS_BW_SUM_INTERVAL + 100;
        rep_hist_note_bytes_written(5000 + (size_t)k * 1024, t);
        rep_hist_note_bytes_read((size_t)k * 3000, t);
    }
    const time_t end = T0 + 8 * (time_t)NUM_SECS_BW_SUM_INTERVAL;
    rep_hist_note_bytes_written(0, end);
    rep_hist_note_bytes_read(0, end);
    rep_hist_note_dir_bytes_read(0, T0 + NUM_SECS_BW_SUM_INTERVAL);
    EXPECT_EQ(2, bwhist_write_array()->next_max_idx);
    EXPECT_EQ(6, bwhist_write_array()->num_maxes_set);

    const std::string want_write =
        "write-history 2020-01-02 08:00:00 (14400 s) 6144,7168,8192,9216,10240,11264\n";
    const std::string want_read =
        "read-history 2020-01-02 08:00:00 (14400 s) 5120,8192,11264,14336,17408,20480\n";
    const std::string want_dir_read = "dirreq-read-history 2020-01-01 04:00:00 (14400 s) 0\n";
    EXPECT_EQ(want_write + want_read + want_dir_read, take(rep_hist_get_bandwidth_lines()));

    get_options_mutable()->RelayBandwidthRate = 1; /* cap: 14400 bytes a period */
    EXPECT_EQ("write-history 2020-01-02 08:00:00 (14400 s) 6144,7168,8192,9216,10240,11264\n"
              "read-history 2020-01-02 08:00:00 (14400 s) 5120,8192,11264,14336,14400,14400\n" +
                  want_dir_read,
              take(rep_hist_get_bandwidth_lines()));
}

/* A relay writes its history into the state record and reads back the same periods. */
TEST_F(BwhistTest, StateRoundTrip)
{
    for (int k = 0; k < 3; ++k)
        rep_hist_note_bytes_written(5000 + (size_t)k * 20000,
                                    T0 + (time_t)k * NUM_SECS_BW_SUM_INTERVAL + 7);
    const time_t now = T0 + 2 * (time_t)NUM_SECS_BW_SUM_INTERVAL + 60;
    rep_hist_note_bytes_written(0, now);
    set_now(now);

    or_state_t *state = or_state_new();
    state->next_write = OR_STATE_WRITE_NEVER;
    rep_hist_update_state(state);
    EXPECT_EQ(T0 + 3 * (time_t)NUM_SECS_BW_SUM_INTERVAL, state->BWHistoryWriteEnds);
    EXPECT_EQ(NUM_SECS_BW_SUM_INTERVAL, state->BWHistoryWriteInterval);
    EXPECT_EQ("4096,24576,44032", join(state->BWHistoryWriteValues));
    EXPECT_EQ("0,2048,4096", join(state->BWHistoryWriteMaxima));
    EXPECT_EQ("0", join(state->BWHistoryReadValues));
    EXPECT_EQ(now + 7200, state->next_write);

    /* Through the file text and back. */
    char *text = or_state_format(state, now);
    or_state_t *reread = nullptr;
    ASSERT_EQ(OR_STATE_PARSE_OK, or_state_parse(text, &reread));
    mox_free(text);
    rep_hist_init();
    char *err = nullptr;
    ASSERT_EQ(0, rep_hist_load_state(reread, &err));
    EXPECT_EQ(nullptr, err);
    const bw_array_t *b = bwhist_write_array();
    EXPECT_EQ(2, b->num_maxes_set);
    /* 24576 bytes over 14400 seconds: one byte a second. */
    EXPECT_EQ(14400u, b->totals[1]);
    EXPECT_EQ(20480u, b->maxima[1]);
    EXPECT_EQ(T0 + 3 * (time_t)NUM_SECS_BW_SUM_INTERVAL, b->next_period);
    or_state_free(reread);
    or_state_free(state);
}

/* A client always writes empty groups with Interval 900 and asks for a save when it had more. */
TEST_F(BwhistTest, ClientWritesEmptyGroups)
{
    get_options_mutable()->ORPort_set = 0;
    get_options_mutable()->ClientOnly = 1;
    rep_hist_note_bytes_read(5000, T0 + 1);
    or_state_t *state = or_state_new();
    state->next_write = OR_STATE_WRITE_NEVER;
    state->BWHistoryReadEnds = T0;
    rep_hist_update_state(state);
    EXPECT_EQ(0, state->BWHistoryReadEnds);
    EXPECT_EQ(900, state->BWHistoryReadInterval);
    EXPECT_EQ("", join(state->BWHistoryReadValues));
    EXPECT_EQ("", join(state->BWHistoryWriteMaxima));
    EXPECT_EQ(T0 + 600, state->next_write);
    or_state_free(state);
}

/* What a stored group holds decides whether it loads, loads nothing or fails the whole load. */
TEST_F(BwhistTest, LoadTable)
{
    struct Case {
        time_t ends_ago;
        int interval;
        const char *values;
        const char *maxima;
        int want_result;
        uint64_t want_total0; /* the first period's total after loading, or ~0 when untouched */
        const char *want_log;
    };
    const Case cases[] = {
        /* Two finished periods and the current one. */
        {-3600, 14400, "14400,28800,1000", "10,20,5", 0, 14400, nullptr},
        /* More than a day old: dropped silently. */
        {86401, 14400, "14400,28800", "", 0, ~0ull, nullptr},
        /* A letter fails the whole load. */
        {0, 14400, "14400,2x800", "", -1, ~0ull, "Could not parse value '2x800'"},
        {0, 14400, "14400", "q", -1, ~0ull, "Could not parse maximum 'q'"},
        /* An interval of 0 cannot be spread: that group is dropped with a warning. */
        {0, 0, "14400,28800", "", 0, ~0ull, "BWHistoryWriteInterval is 0"},
    };
    const time_t now = T0 + 10 * (time_t)NUM_SECS_BW_SUM_INTERVAL;
    for (const Case &c : cases) {
        set_now(now);
        rep_hist_init();
        or_state_t *state = or_state_new();
        state->BWHistoryWriteEnds = now - c.ends_ago;
        state->BWHistoryWriteInterval = c.interval;
        smartlist_split_string(state->BWHistoryWriteValues, c.values, ",", 0, 0);
        smartlist_split_string(state->BWHistoryWriteMaxima, c.maxima, ",", SPLIT_SKIP_EMPTY, 0);
        log_capture logs;
        char *err = nullptr;
        EXPECT_EQ(c.want_result, rep_hist_load_state(state, &err)) << c.values;
        if (c.want_result < 0) {
            EXPECT_STREQ("Parsing of bandwidth history values failed", err);
        }
        mox_free(err);
        const bw_array_t *b = bwhist_write_array();
        if (c.want_total0 == ~0ull) {
            EXPECT_EQ(0, b->num_maxes_set) << c.values;
        } else {
            EXPECT_EQ(c.want_total0, b->totals[0]) << c.values;
        }
        if (c.want_log) {
            EXPECT_EQ(1, logs.count(c.want_result < 0 ? LOG_NOTICE : LOG_WARN, LD_HIST,
                                    c.want_log))
                << c.values;
        }
        or_state_free(state);
    }
}

/* Stored maxima come back ten times larger (bytes per ten seconds); without them the value's
 * mean rate stands in. */
TEST_F(BwhistTest, LoadedMaxima)
{
    const time_t now = T0 + 3 * (time_t)NUM_SECS_BW_SUM_INTERVAL;
    set_now(now);
    rep_hist_init();
    or_state_t *state = or_state_new();
    state->BWHistoryReadEnds = now;
    state->BWHistoryReadInterval = NUM_SECS_BW_SUM_INTERVAL;
    smartlist_split_string(state->BWHistoryReadValues, "144000,288000,0", ",", 0, 0);
    smartlist_split_string(state->BWHistoryReadMaxima, "1024,2048,0", ",", 0, 0);
    state->BWHistoryWriteEnds = now;
    state->BWHistoryWriteInterval = NUM_SECS_BW_SUM_INTERVAL;
    smartlist_split_string(state->BWHistoryWriteValues, "144000,288000,0", ",", 0, 0);
    char *err = nullptr;
    ASSERT_EQ(0, rep_hist_load_state(state, &err));
    EXPECT_EQ(10240u, bwhist_read_array()->maxima[0]);
    EXPECT_EQ(20480u, bwhist_read_array()->maxima[1]);
    EXPECT_EQ(100u, bwhist_write_array()->maxima[0]);
    EXPECT_EQ(200u, bwhist_write_array()->maxima[1]);
    EXPECT_EQ(20, rep_hist_bandwidth_assess());
    or_state_free(state);
}

/* A long quiet stretch is crossed at once and still closes every period on the way. */
TEST_F(BwhistTest, LongGapClosesPeriods)
{
    bw_array_t *b = bwhist_read_array();
    add_obs(b, T0 + 1, 3000);
    add_obs(b, T0 + 365 * 24 * 3600, 7);
    EXPECT_EQ(NUM_TOTALS, b->num_maxes_set);
    EXPECT_EQ(7u, b->total_in_period);
    for (uint64_t t : b->totals)
        EXPECT_EQ(0u, t);
    EXPECT_EQ(T0 + 365 * 24 * 3600, b->cur_obs_time);
}

} // namespace
