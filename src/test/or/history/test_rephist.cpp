#define REPHIST_PRIVATE
#include "or/history/rephist.h"

#include <gtest/gtest.h>

#include <cmath>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/files.h"
#include "common/maps.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

/* 2020-01-01 00:00:00 UTC. */
constexpr time_t T0 = 1577836800;
constexpr time_t HOUR = 3600;

std::string id_of(char c)
{
    return std::string(DIGEST_LEN, c);
}

class RephistTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        update_approx_time(T0);
        rep_hist_init();
        char tmpl[] = "/tmp/mox_rephist_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        or_options_t *o = get_options_mutable();
        saved_datadir = o->DataDirectory;
        o->DataDirectory = mox_strdup(dir.c_str());
    }
    void TearDown() override
    {
        or_options_t *o = get_options_mutable();
        mox_free(o->DataDirectory);
        o->DataDirectory = saved_datadir;
        rep_hist_free_all();
        update_approx_time(0);
        (void)unlink((dir + "/router-stability").c_str());
        (void)unlink((dir + "/router-stability.tmp").c_str());
        (void)rmdir(dir.c_str());
    }
    void write_file(const std::string &text)
    {
        ASSERT_EQ(0, write_str_to_file((dir + "/router-stability").c_str(), text.c_str(), 0));
    }
    std::string dir;
    char *saved_datadir = nullptr;
};

/* Running for an hour and down for an hour: WFU one half, MTBF the one run. */
TEST_F(RephistTest, StabilityOfASimulatedUpDownPattern)
{
    const std::string a = id_of('a');
    rep_hist_note_router_reachable(a.data(), nullptr, 0, T0);
    EXPECT_EQ(HOUR, rep_hist_get_uptime(a.data(), T0 + HOUR));
    EXPECT_DOUBLE_EQ(HOUR, rep_hist_get_stability(a.data(), T0 + HOUR));
    rep_hist_note_router_unreachable(a.data(), T0 + HOUR);
    EXPECT_EQ(0, rep_hist_get_uptime(a.data(), T0 + 2 * HOUR));
    EXPECT_DOUBLE_EQ(0.5, rep_hist_get_weighted_fractional_uptime(a.data(), T0 + 2 * HOUR));
    EXPECT_DOUBLE_EQ(HOUR, rep_hist_get_stability(a.data(), T0 + 2 * HOUR));
    EXPECT_EQ(2 * HOUR, rep_hist_get_weighted_time_known(a.data(), T0 + 2 * HOUR));

    /* Back up for three hours: runs of 1 h and 3 h (the current one counts as a run). */
    rep_hist_note_router_reachable(a.data(), nullptr, 0, T0 + 2 * HOUR);
    EXPECT_DOUBLE_EQ(2 * HOUR, rep_hist_get_stability(a.data(), T0 + 5 * HOUR));
    EXPECT_DOUBLE_EQ(0.8, rep_hist_get_weighted_fractional_uptime(a.data(), T0 + 5 * HOUR));
    /* An unknown relay has nothing. */
    EXPECT_DOUBLE_EQ(0.0, rep_hist_get_stability(id_of('z').data(), T0));
    EXPECT_DOUBLE_EQ(0.0, rep_hist_get_weighted_fractional_uptime(id_of('z').data(), T0));
}

/* A run that ends before it began (the clock went back) takes back what it can, down to 0. */
TEST_F(RephistTest, ClockGoingBackNeverGoesNegative)
{
    const std::string a = id_of('a');
    or_history_t *hist = get_or_history(a.data());
    hist->weighted_run_length = 100;
    hist->weighted_uptime = 1000;
    hist->total_weighted_time = 5000;
    hist->start_of_run = T0;
    rep_hist_note_router_unreachable(a.data(), T0 - 500);
    EXPECT_EQ(0u, hist->weighted_run_length);
    EXPECT_EQ(500u, hist->weighted_uptime);
    EXPECT_EQ(5000u, hist->total_weighted_time);
    EXPECT_DOUBLE_EQ(1.0, hist->total_run_weights);
}

/* A new port while Running counts as downtime for the consensus's mean lifetime, or an hour
 * without a consensus. */
TEST_F(RephistTest, AddressChangeCostsAPenalty)
{
    const std::string a = id_of('a');
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, 0x7f000001);
    rep_hist_note_router_reachable(a.data(), &addr, 9001, T0);
    log_capture logs;
    rep_hist_note_router_reachable(a.data(), &addr, 9002, T0 + 10 * HOUR);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_HIST, "treat it as having been down for 3600 seconds"));
    const or_history_t *hist = get_or_history(a.data());
    EXPECT_EQ(T0 + 10 * HOUR, hist->start_of_run);
    EXPECT_EQ(9 * HOUR, (time_t)hist->weighted_run_length);
    EXPECT_EQ(10 * HOUR, (time_t)hist->total_weighted_time);
    EXPECT_EQ(9002, hist->last_reached_port);
    /* The same address and port again is just "still Running". */
    rep_hist_note_router_reachable(a.data(), &addr, 9002, T0 + 11 * HOUR);
    EXPECT_EQ(T0 + 10 * HOUR, hist->start_of_run);
}

/* One factor of 0.95 for each whole 12-hour interval passed. */
TEST_F(RephistTest, DiscountingTable)
{
    const std::string a = id_of('a');
    or_history_t *hist = get_or_history(a.data());
    struct Case {
        time_t elapsed;
        double factor;
        time_t want_next;
    };
    const Case cases[] = {
        {0, 1.0, 12 * HOUR},             /* first call only notes the time */
        {12 * HOUR, 1.0, 12 * HOUR},     /* exactly one interval: nothing yet */
        {30 * HOUR, 0.95 * 0.95, 36 * HOUR}, /* two whole intervals, next one 6 h later */
    };
    time_t base = T0;
    for (const Case &c : cases) {
        hist->weighted_run_length = 10000;
        hist->weighted_uptime = 20000;
        hist->total_weighted_time = 40000;
        hist->total_run_weights = 2.0;
        EXPECT_EQ(base + c.want_next, rep_hist_downrate_old_runs(base + c.elapsed)) << c.elapsed;
        EXPECT_EQ((unsigned long)(10000 * c.factor), hist->weighted_run_length) << c.elapsed;
        EXPECT_EQ((unsigned long)(40000 * c.factor), hist->total_weighted_time) << c.elapsed;
        EXPECT_DOUBLE_EQ(2.0 * c.factor, hist->total_run_weights) << c.elapsed;
    }
}

/* Connection notes keep up and down times; the all-zero identity is never recorded. */
TEST_F(RephistTest, ConnectionHistory)
{
    const std::string a = id_of('a');
    rep_hist_note_connect_failed(a.data(), T0);
    rep_hist_note_connect_succeeded(a.data(), T0 + 100);
    rep_hist_note_disconnect(a.data(), T0 + 400);
    rep_hist_note_connect_succeeded(a.data(), T0 + 500);
    rep_hist_note_connection_died(a.data(), T0 + 600);
    const or_history_t *hist = get_or_history(a.data());
    EXPECT_EQ(2u, hist->n_conn_ok);
    EXPECT_EQ(1u, hist->n_conn_fail);
    EXPECT_EQ(400u, hist->uptime);
    EXPECT_EQ(100u, hist->downtime);
    EXPECT_EQ(T0 + 600, hist->down_since);
    EXPECT_EQ(T0 + 600, hist->changed);

    const uint32_t n = rephist_total_num;
    const std::string zero = id_of('\0');
    rep_hist_note_connect_failed(zero.data(), T0);
    rep_hist_note_connection_died(nullptr, T0);
    rep_hist_note_extend_succeeded(a.data(), zero.data());
    EXPECT_EQ(n, rephist_total_num);

    rep_hist_note_extend_succeeded(a.data(), id_of('b').data());
    rep_hist_note_extend_failed(a.data(), id_of('b').data());
    const link_history_t *l = get_link_history(a.data(), id_of('b').data());
    EXPECT_EQ(1u, l->n_extend_ok);
    EXPECT_EQ(1u, l->n_extend_fail);
}

/* Cleaning drops records untouched since the cut-off, and old link records of kept ones. */
TEST_F(RephistTest, CleaningDropsOldRecords)
{
    rep_hist_note_connect_succeeded(id_of('a').data(), T0 - 2 * HOUR);
    rep_hist_note_connect_succeeded(id_of('b').data(), T0);
    update_approx_time(T0 - 2 * HOUR);
    rep_hist_note_extend_succeeded(id_of('b').data(), id_of('c').data());
    update_approx_time(T0);
    const uint64_t alloc_before = rephist_total_alloc;
    rep_history_clean(T0 - HOUR);
    EXPECT_EQ(1u, rephist_total_num);
    EXPECT_LT(rephist_total_alloc, alloc_before);
    EXPECT_TRUE(digestmap_isempty(get_or_history(id_of('b').data())->link_history_map));
}

/* What is written reads back the same; a run or downtime still going on is moved forward by
 * the time the process was stopped. */
TEST_F(RephistTest, StabilityFileRoundTrip)
{
    const std::string a = id_of('\xab'), b = id_of('\x01');
    update_approx_time(T0 - 3 * HOUR); /* tracking begins here */
    rep_hist_note_router_reachable(a.data(), nullptr, 0, T0 - 2 * HOUR);
    rep_hist_note_router_unreachable(a.data(), T0 - HOUR);
    rep_hist_note_router_reachable(a.data(), nullptr, 0, T0 - 600);
    rep_hist_note_router_unreachable(b.data(), T0 - 300);
    (void)rep_hist_downrate_old_runs(T0 - 3 * HOUR);
    ASSERT_EQ(0, rep_hist_record_mtbf_data(T0, 0));

    char *text = read_file_to_str((dir + "/router-stability").c_str(), 0, nullptr);
    ASSERT_NE(nullptr, text);
    const std::string s = text;
    mox_free(text);
    EXPECT_EQ(0u, s.find("format 2\nstored-at 2020-01-01 00:00:00\n"
                         "tracked-since 2019-12-31 21:00:00\n"
                         "last-downrated 2019-12-31 21:00:00\ndata\n"));
    EXPECT_NE(std::string::npos,
              s.find("R ABABABABABABABABABABABABABABABABABABABAB\n+MTBF 3600 1.00000 "
                     "S=2019-12-31 23:50:00\n+WFU 3600 6600\n"));
    EXPECT_NE(std::string::npos,
              s.find("R 0101010101010101010101010101010101010101\n+MTBF 0 0.00000\n"
                     "+WFU 0 0 S=2019-12-31 23:55:00\n"));
    EXPECT_EQ(s.size() - 2, s.rfind(".\n"));
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/router-stability").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    /* Loaded an hour later, into a fresh history. */
    rep_hist_init();
    ASSERT_EQ(0, rep_hist_load_mtbf_data(T0 + HOUR));
    const or_history_t *ha = get_or_history(a.data());
    EXPECT_EQ(T0 + HOUR - 600, ha->start_of_run);
    EXPECT_EQ(3600u, ha->weighted_run_length);
    EXPECT_DOUBLE_EQ(1.0, ha->total_run_weights);
    EXPECT_EQ(6600u, ha->total_weighted_time);
    EXPECT_EQ(0, ha->start_of_downtime);
    const or_history_t *hb = get_or_history(b.data());
    EXPECT_EQ(T0 + HOUR - 300, hb->start_of_downtime);
    EXPECT_EQ(0, hb->start_of_run);
    /* Written again at the load time, the text is the same but for the shifted times. */
    char *again = rep_hist_format_mtbf_data(T0 + HOUR);
    EXPECT_NE(nullptr, strstr(again, "+MTBF 3600 1.00000 S=2020-01-01 00:50:00"));
    EXPECT_NE(nullptr, strstr(again, "last-downrated 2019-12-31 21:00:00"));
    mox_free(again);
}

/* Hand-written files: format 1, missing pieces, bad lines and bad headers. */
TEST_F(RephistTest, StabilityFileVariants)
{
    const std::string hex_a(40, 'A');
    struct Case {
        std::string text;
        int want;
        const char *want_warn; /* a warning that must appear, or null */
        unsigned long want_wrl;
        time_t want_start_of_run;
    };
    const std::string head = "format 2\nstored-at 2020-01-01 00:00:00\n"
                             "tracked-since 2019-12-01 00:00:00\ndata\n";
    const Case cases[] = {
        /* No " S=": neither Running nor down. */
        {head + "R " + hex_a + "\n+MTBF 3600 2.00000\n+WFU 10 20\n.\n", 0, nullptr, 3600, 0},
        /* Year 0000 is "no time", without a warning. */
        {head + "R " + hex_a + "\n+MTBF 5 1.0 S=0000-00-00 00:00:00\n+WFU 1 2\n.\n", 0, nullptr, 5,
         0},
        /* No "." at the end: still loaded. */
        {head + "R " + hex_a + "\n+MTBF 7 1.0\n+WFU 1 2\n", 0, "Truncated MTBF file.", 7, 0},
        /* Format 1 with a run going on, 10 minutes before stored-at, loaded an hour later. */
        {"format 1\nstored-at 2020-01-01 00:00:00\ndata\n" + hex_a +
             " 60 1.5 S=2019-12-31 23:50:00\n.\n",
         0, nullptr, 60, T0 + HOUR - 600},
        {"format 1\nstored-at 2020-01-01 00:00:00\ndata\n" + hex_a + " 60\n.\n", 0,
         "Couldn't scan line", 0, 0},
        {head + "R " + hex_a + "\n+MTBF x\n+WFU 1 2\n.\n", 0, "Couldn't scan +MTBF line", 0, 0},
        {head + "R " + std::string(40, 'Z') + "\n+MTBF 1 1.0\n.\n", 0, "Couldn't hex string", 0,
         0},
        {"format 3\nstored-at 2020-01-01 00:00:00\ndata\nx\n.\n", -1,
         "Unrecognized format in mtbf history file. Skipping.", 0, 0},
        {"format 2\ndata\n.\n", -1, "Unrecognized format", 0, 0},
        {"format 2\ntracked-since 2019-12-01 00:00:00\ndata\nx\n.\n", -1,
         "No stored time recorded.", 0, 0},
    };
    for (const Case &c : cases) {
        rep_hist_init();
        write_file(c.text);
        log_capture logs;
        EXPECT_EQ(c.want, rep_hist_load_mtbf_data(T0 + HOUR)) << c.text;
        if (c.want_warn) {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_HIST, c.want_warn)) << c.text;
        } else {
            EXPECT_EQ(0, logs.count_at(LOG_WARN)) << c.text;
        }
        if (c.want == 0) {
            const or_history_t *h = get_or_history(std::string(DIGEST_LEN, '\xaa').data());
            EXPECT_EQ(c.want_wrl, h->weighted_run_length) << c.text;
            EXPECT_EQ(c.want_start_of_run, h->start_of_run) << c.text;
        }
    }
    /* A missing file is no error worth a warning. */
    (void)unlink((dir + "/router-stability").c_str());
    log_capture logs;
    EXPECT_EQ(-1, rep_hist_load_mtbf_data(T0));
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
}

/* A corrupted file: a value outside its range is refused with a warning that names its line, and
 * the relay's other values and the other relays still load. */
TEST_F(RephistTest, OutOfRangeValuesAreRefusedAndTheRestLoads)
{
    const std::string hex_a(40, 'A'), hex_b(40, 'B');
    const std::string head = "format 2\nstored-at 2020-01-01 00:00:00\n"
                             "tracked-since 2019-12-01 00:00:00\ndata\n";
    const std::string good_b = "R " + hex_b + "\n+MTBF 3600 2.00000\n+WFU 10 20\n";
    const struct {
        const char *mtbf, *wfu;
        const char *bad; /* the line refused */
        unsigned long want_wrl, want_wu, want_wt;
    } cases[] = {
        {"+MTBF 100 1.00000", "+WFU -5 10", "+WFU -5 10", 100, 0, 0},
        {"+MTBF 100 1.00000", "+WFU 20 10", "+WFU 20 10", 100, 0, 0},
        {"+MTBF 100 nan", "+WFU 5 10", "+MTBF 100 nan", 0, 5, 10},
        {"+MTBF 100 inf", "+WFU 5 10", "+MTBF 100 inf", 0, 5, 10},
        {"+MTBF 100 -1.00000", "+WFU 5 10", "+MTBF 100 -1.00000", 0, 5, 10},
        {"+MTBF -5 1.00000", "+WFU 5 10", "+MTBF -5 1.00000", 0, 5, 10},
    };
    for (const auto &c : cases) {
        rep_hist_init();
        write_file(head + "R " + hex_a + "\n" + c.mtbf + "\n" + c.wfu + "\n" + good_b + ".\n");
        log_capture logs;
        ASSERT_EQ(0, rep_hist_load_mtbf_data(T0 + HOUR)) << c.bad;
        EXPECT_EQ(1, logs.count_at(LOG_WARN)) << c.bad;
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_HIST, c.bad)) << c.bad;
        const or_history_t *a = get_or_history(std::string(DIGEST_LEN, '\xaa').data());
        EXPECT_EQ(c.want_wrl, a->weighted_run_length) << c.bad;
        EXPECT_EQ(c.want_wu, a->weighted_uptime) << c.bad;
        EXPECT_EQ(c.want_wt, a->total_weighted_time) << c.bad;
        const double wfu = rep_hist_get_weighted_fractional_uptime(id_of('\xaa').data(), T0 + HOUR);
        const double mtbf = rep_hist_get_stability(id_of('\xaa').data(), T0 + HOUR);
        EXPECT_TRUE(wfu >= 0.0 && wfu <= 1.0) << c.bad << " " << wfu;
        EXPECT_TRUE(std::isfinite(mtbf) && mtbf >= 0.0) << c.bad << " " << mtbf;
        const or_history_t *b = get_or_history(std::string(DIGEST_LEN, '\xbb').data());
        EXPECT_EQ(3600u, b->weighted_run_length) << c.bad;
        EXPECT_EQ(10u, b->weighted_uptime) << c.bad;
        EXPECT_EQ(20u, b->total_weighted_time) << c.bad;
    }
    /* A format-1 line whose run weights are no number is skipped like an unreadable one. */
    rep_hist_init();
    write_file("format 1\nstored-at 2020-01-01 00:00:00\ndata\n" + hex_a + " 60 nan\n" + hex_b +
               " 60 1.5\n.\n");
    log_capture logs;
    ASSERT_EQ(0, rep_hist_load_mtbf_data(T0 + HOUR));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_HIST, " 60 nan"));
    EXPECT_EQ(0u, get_or_history(std::string(DIGEST_LEN, '\xaa').data())->weighted_run_length);
    EXPECT_EQ(60u, get_or_history(std::string(DIGEST_LEN, '\xbb').data())->weighted_run_length);
}

/* Without a tracked-since time, tracking is taken to have begun with the oldest run. */
TEST_F(RephistTest, TrackedSinceFromTheOldestRun)
{
    write_file("format 2\nstored-at 2020-01-01 00:00:00\ndata\nR " + std::string(40, 'A') +
               "\n+MTBF 7200 1.0 S=2019-12-31 23:00:00\n.\n");
    ASSERT_EQ(0, rep_hist_load_mtbf_data(T0));
    char *text = rep_hist_format_mtbf_data(T0);
    EXPECT_NE(nullptr, strstr(text, "tracked-since 2019-12-31 21:00:00\n"));
    mox_free(text);
}

TEST_F(RephistTest, PkOperationCounters)
{
    const uint64_t before = rep_hist_get_pk_op_count(SIGN_RTR);
    note_crypto_pk_op(SIGN_RTR);
    EXPECT_EQ(before + 1, rep_hist_get_pk_op_count(SIGN_RTR));
    log_capture logs;
    note_crypto_pk_op((pk_op_t)11);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Unknown pk operation 11"));
    dump_pk_ops(LOG_NOTICE);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_HIST, "directory objects signed, 0 directory objects "
                                                 "verified, "));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_HIST, "rendezvous server operations."));
}

/* The dump names each relay and its extension attempts. */
TEST_F(RephistTest, DumpStats)
{
    get_options_mutable()->RephistTrackTime = 24 * 3600;
    rep_hist_note_connect_succeeded(id_of('a').data(), T0);
    rep_hist_note_extend_failed(id_of('a').data(), id_of('b').data());
    log_capture logs;
    rep_hist_dump_stats(T0 + 100, LOG_NOTICE);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_HIST, "--------------- Dumping history information:"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_HIST,
                            "OR (unknown) [6161616161616161616161616161616161616161]: 1/1 good "
                            "connections; uptime 100/100 sec (100.00%); wmtbf 0:00:00"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_HIST,
                            "    Extend attempts: (unknown) "
                            "[6262626262626262626262626262626262626262](0/1); "));
}

} // namespace
