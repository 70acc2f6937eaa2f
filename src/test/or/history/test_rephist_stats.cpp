/* The relay statistics files: exit ports, cell queues, served descriptors, connection
 * directions and onion-service traffic, their blocks, rounding, noise and writing. */
#define REPHIST_PRIVATE
#include "or/history/rephist_stats.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/crypto_rsa.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/history/rephist.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

constexpr time_t kStart = 1700000000; /* 2023-11-14 22:13:20 */
constexpr time_t kDay = 86400;
// The time kStart + kDay as the statistics files print it, in UTC. Expected blocks use this text
// for a full interval, so a change to kStart or kDay must change it too.
const char kEnd[] = "2023-11-15 22:13:20";

// Gives each test an empty data directory of its own under /tmp and a fresh relay history. The
// statistics writers put their files in the stats directory below it, where stats_file reads them
// back. Each test switches on the one kind of statistics it needs by calling that kind's init with
// kStart, then passes later times by hand, so nothing waits for a real clock.
class RephistStatsTest : public ::testing::Test
{
  protected:
    std::string dir_;
    void SetUp() override
    {
        char tmpl[] = "/tmp/mox_rephist_stats_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        install_test_siphash_key();
        // A fatal failure inside a helper ends only that helper. The wrapper makes SetUp stop as
        // well, so rep_hist_init does not run with half-installed options.
        ASSERT_NO_FATAL_FAILURE(install_test_options(dir_.c_str()));
        rep_hist_init();
    }
    void TearDown() override
    {
        rep_hist_free_all();
        config_free_all();
        // The environment belongs to the whole process, so a shortened interval left here would
        // reach the tests that run next.
        unsetenv(MOX_TESTING_STATS_INTERVAL_ENV);
        std::filesystem::remove_all(dir_);
    }
    // Returns the whole file, byte for byte. A file that cannot be opened gives an empty string,
    // so a comparison with the expected text fails instead of the read.
    std::string stats_file(const char *name) const
    {
        std::ifstream in(dir_ + "/stats/" + name, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Takes over a string returned by a formatter, copies it and frees it, so a formatter can be
    // called right inside an EXPECT. A null result, which the formatters give while their
    // statistics are off, becomes "(null)".
    static std::string take(char *s)
    {
        std::string out = s ? s : "(null)";
        mox_free_(s);
        return out;
    }
};

// The first line of a block that covers exactly kStart to kStart + kDay.
std::string head(const char *keyword)
{
    return std::string(keyword) + " " + kEnd + " (86400 s)\n";
}

// Bytes are rounded up to whole KiB, so 1 byte gives 1 and 1025 bytes give 2. Streams are rounded
// up to a multiple of 4, so 5 become 8. A port whose value is zero is left out of that line, while
// "other" is printed even at 0. Ten ports are listed by number, chosen by traffic; on a tie the
// lower port wins. Port 0 does not even add to "other".
TEST_F(RephistStatsTest, ExitPortsRoundedWithTheRestAsOther)
{
    const struct {
        const char *name;
        std::vector<std::array<unsigned, 4>> traffic; /* port, written, read, streams */
        const char *lines;
    } cases[] = {
        {"one byte to port 80",
         {{80, 1, 0, 1}},
         "exit-kibibytes-written 80=1,other=0\nexit-kibibytes-read other=0\n"
         "exit-streams-opened 80=4,other=0\n"},
        {"nothing",
         {},
         "exit-kibibytes-written other=0\nexit-kibibytes-read other=0\n"
         "exit-streams-opened other=0\n"},
        {"port 0 is never listed",
         {{0, 5000, 5000, 3}, {443, 1024, 1025, 5}},
         "exit-kibibytes-written 443=1,other=0\nexit-kibibytes-read 443=2,other=0\n"
         "exit-streams-opened 443=8,other=0\n"},
        {"eleven equal ports: the eleventh is other",
         {{11, 2048, 0, 1},
          {10, 2048, 0, 1},
          {9, 2048, 0, 1},
          {8, 2048, 0, 1},
          {7, 2048, 0, 1},
          {6, 2048, 0, 1},
          {5, 2048, 0, 1},
          {4, 2048, 0, 1},
          {3, 2048, 0, 1},
          {2, 2048, 0, 1},
          {1, 2048, 0, 1}},
         "exit-kibibytes-written 1=2,2=2,3=2,4=2,5=2,6=2,7=2,8=2,9=2,10=2,other=2\n"
         "exit-kibibytes-read other=0\n"
         "exit-streams-opened 1=4,2=4,3=4,4=4,5=4,6=4,7=4,8=4,9=4,10=4,other=4\n"},
        {"a busier port displaces the least busy",
         {{1, 10, 0, 0},
          {2, 20, 0, 0},
          {3, 30, 0, 0},
          {4, 40, 0, 0},
          {5, 50, 0, 0},
          {6, 60, 0, 0},
          {7, 70, 0, 0},
          {8, 80, 0, 0},
          {9, 90, 0, 0},
          {10, 100, 0, 0},
          {11, 15, 0, 0}},
         "exit-kibibytes-written 2=1,3=1,4=1,5=1,6=1,7=1,8=1,9=1,10=1,11=1,other=1\n"
         "exit-kibibytes-read other=0\nexit-streams-opened other=0\n"},
    };
    for (const auto &c : cases) {
        // The cases share one set of counters and do not stop the statistics in between, so each
        // expected block relies on init clearing what the case before it noted.
        rep_hist_exit_stats_init(kStart);
        for (const auto &t : c.traffic) {
            rep_hist_note_exit_bytes((uint16_t)t[0], t[1], t[2]);
            for (unsigned i = 0; i < t[3]; ++i)
                rep_hist_note_exit_stream_opened((uint16_t)t[0]);
        }
        EXPECT_EQ(head("exit-stats-end") + c.lines, take(rep_hist_format_exit_stats(kStart + kDay)))
            << c.name;
    }
    rep_hist_exit_stats_term();
    rep_hist_note_exit_bytes(80, 1, 1); /* off: ignored */
    EXPECT_EQ("(null)", take(rep_hist_format_exit_stats(kStart)));
}

// The writer returns the time at which the next write is due, or 0 while the statistics are off. A
// caller can use that value to schedule its next call.
TEST_F(RephistStatsTest, ExitFileWrittenAfterTheInterval)
{
    EXPECT_EQ(0, rep_hist_exit_stats_write(kStart)) << "off";
    rep_hist_exit_stats_init(kStart);
    rep_hist_note_exit_bytes(443, 4096, 2048);
    // One second early, nothing is written and the answer is still the end of the running
    // interval.
    EXPECT_EQ(kStart + kDay, rep_hist_exit_stats_write(kStart + kDay - 1));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/stats/exit-stats"));
    log_capture logs;
    // Reaching the end exactly is enough to write, and the next interval starts at this time.
    EXPECT_EQ(kStart + 2 * kDay, rep_hist_exit_stats_write(kStart + kDay));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_HIST, "Writing exit port statistics to disk."));
    EXPECT_EQ(head("exit-stats-end") +
                  "exit-kibibytes-written 443=4,other=0\nexit-kibibytes-read 443=2,other=0\n"
                  "exit-streams-opened other=0\n",
              stats_file("exit-stats"));
    /* The counters start again with the interval. */
    EXPECT_EQ("exit-stats-end 2023-11-15 22:13:30 (10 s)\nexit-kibibytes-written other=0\n"
              "exit-kibibytes-read other=0\nexit-streams-opened other=0\n",
              take(rep_hist_format_exit_stats(kStart + kDay + 10)));
}

// The environment variable counts only when TestingMoxNetwork is set; otherwise the interval stays
// a day.
TEST_F(RephistStatsTest, ShortenedIntervalOnlyOnATestingNetwork)
{
    setenv(MOX_TESTING_STATS_INTERVAL_ENV, "30", 1);
    {
        log_capture logs;
        EXPECT_EQ(kDay, rep_hist_stats_interval());
    }
    // Not set back at the end, because TearDown frees the options and the next SetUp installs new
    // ones.
    get_options_mutable()->TestingMoxNetwork = 1;
    EXPECT_EQ(30, rep_hist_stats_interval());
    rep_hist_conn_stats_init(kStart);
    EXPECT_EQ(kStart + 30, rep_hist_conn_stats_write(kStart + 29));
    EXPECT_EQ(kStart + 60, rep_hist_conn_stats_write(kStart + 30));
    EXPECT_EQ("conn-bi-direct 2023-11-14 22:13:50 (30 s) 0,0,0,0\n", stats_file("conn-stats"));
    // Zero, a negative number, text that is no number and one second more than a day all fall back
    // to the full day.
    for (const char *bad : {"0", "-5", "x", "86401"}) {
        setenv(MOX_TESTING_STATS_INTERVAL_ENV, bad, 1);
        log_capture logs;
        EXPECT_EQ(kDay, rep_hist_stats_interval()) << bad;
    }
}

/* A relay circuit created at created that processed cells which waited waiting_ms in all. */
or_circuit_t *relay_circuit(time_t created, uint32_t cells, uint64_t waiting_ms)
{
    or_circuit_t *c = or_circuit_new(0, nullptr);
    c->timestamp_created.tv_sec = created;
    c->processed_cells = cells;
    c->total_cell_waiting_time = waiting_ms;
    return c;
}

TEST_F(RephistStatsTest, CellStatisticsByDecile)
{
    rep_hist_buffer_stats_init(kStart);
    EXPECT_EQ(head("cell-stats-end") +
                  "cell-processed-cells 0,0,0,0,0,0,0,0,0,0\n"
                  "cell-queued-cells 0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00\n"
                  "cell-time-in-queue 0,0,0,0,0,0,0,0,0,0\n"
                  "cell-circuits-per-decile 0\n",
              take(rep_hist_format_buffer_stats(kStart + kDay)));
    /* Fifteen circuits with 15..1 cells: the deciles hold 2,1,2,1,... of them. */
    for (uint32_t cells = 1; cells <= 15; ++cells)
        rep_hist_add_buffer_stats(cells / 10.0, cells * 2.0, cells);
    // Circuits are ranked by processed cells, busiest first, whatever the order they were added
    // in. The first decile holds those with 15 and 14 cells: the mean 14.5 is printed as 14, the
    // queue mean is (1.5 + 1.4) / 2 = 1.45 and the time mean (30 + 28) / 2 = 29. Circuits per
    // decile is 15 / 10 rounded up, so 2.
    EXPECT_EQ(head("cell-stats-end") +
                  "cell-processed-cells 14,13,11,10,8,7,5,4,2,1\n"
                  "cell-queued-cells 1.45,1.30,1.15,1.00,0.85,0.70,0.55,0.40,0.25,0.10\n"
                  "cell-time-in-queue 29,26,23,20,17,14,11,8,5,2\n"
                  "cell-circuits-per-decile 2\n",
              take(rep_hist_format_buffer_stats(kStart + kDay)));
}

TEST_F(RephistStatsTest, CircuitCountsOnlyThePartOfTheIntervalItCovers)
{
    rep_hist_buffer_stats_init(kStart);
    or_circuit_t *before = relay_circuit(kStart - 1000, 100, 400000);
    or_circuit_t *inside = relay_circuit(kStart + 86000, 10, 400000);
    or_circuit_t *idle = relay_circuit(kStart, 0, 0);
    /* 400 s of waiting over the whole day: 400 / 86400 / 2 cells in queue. */
    rep_hist_buffer_stats_add_circ(before, kStart + kDay);
    // This one lived for only the last 400 s of the interval, so its 400 s of waiting give 400 /
    // 400 / 2 = 0.50 cells in queue. Time in queue is per cell: 400000 ms over 10 cells is 40000.
    rep_hist_buffer_stats_add_circ(inside, kStart + kDay);
    // A circuit without processed cells is not added. A third entry would move the 10-cell circuit
    // out of the sixth decile.
    rep_hist_buffer_stats_add_circ(idle, kStart + kDay);
    EXPECT_EQ(0u, before->processed_cells) << "taken and zeroed";
    EXPECT_EQ(0u, before->total_cell_waiting_time);
    rep_hist_buffer_stats_add_circ(before, kStart + kDay); /* nothing left to add */
    const std::string block = take(rep_hist_format_buffer_stats(kStart + kDay));
    // With two circuits, the first falls in decile one and the second in decile six; the deciles
    // between and after them are empty and print 0.
    EXPECT_NE(std::string::npos, block.find("cell-processed-cells 100,0,0,0,0,10,0,0,0,0\n"))
        << block;
    EXPECT_NE(std::string::npos,
              block.find("cell-queued-cells 0.00,0.00,0.00,0.00,0.00,0.50,0.00,0.00,0.00,0.00\n"))
        << block;
    EXPECT_NE(std::string::npos, block.find("cell-time-in-queue 4000,0,0,0,0,40000,0,0,0,0\n"))
        << block;
    EXPECT_NE(std::string::npos, block.find("cell-circuits-per-decile 1\n")) << block;
    circuit_free_all();
}

TEST_F(RephistStatsTest, BufferWriteAddsTheOpenCircuits)
{
    rep_hist_buffer_stats_init(kStart);
    // The test never hands this circuit to the statistics. The writer finds it among the open
    // circuits, adds it before formatting and zeroes its counters, so the next interval does not
    // count its cells again.
    or_circuit_t *open = relay_circuit(kStart, 50, 1000);
    EXPECT_EQ(kStart + 2 * kDay, rep_hist_buffer_stats_write(kStart + kDay));
    EXPECT_NE(std::string::npos,
              stats_file("buffer-stats").find("cell-processed-cells 50,0,0,0,0,0,0,0,0,0\n"));
    EXPECT_EQ(0u, open->processed_cells);
    circuit_free_all();
}

// The four counts are: below the threshold, mostly read, mostly written, both. The threshold is
// 20480 bytes in both directions together: 10000 + 10479 is one short, 10000 + 10480 reaches it.
// One direction dominates from ten times the other, so 30000 against 3000 is mostly read, but
// against 3001 it is both.
TEST_F(RephistStatsTest, ConnectionDirectionsPerTenSecondSlot)
{
    const struct {
        uint32_t read, written;
        const char *counts;
    } cases[] = {
        {30000, 3000, "0,1,0,0"},  {30000, 3001, "0,0,0,1"},  {3000, 30000, "0,0,1,0"},
        {10000, 10479, "1,0,0,0"}, {10000, 10480, "0,0,0,1"},
    };
    for (const auto &c : cases) {
        rep_hist_conn_stats_init(kStart);
        /* Bytes noted in two steps within the slot belong to one connection. */
        rep_hist_note_or_conn_bytes(7, c.read / 2, c.written / 2, kStart + 1);
        // The second step is the rest after halving, not another half, so odd totals such as 3001
        // arrive whole as 1500 + 1501.
        rep_hist_note_or_conn_bytes(7, c.read - c.read / 2, c.written - c.written / 2, kStart + 5);
        // Connection 7 is sorted into a count when this later note closes its slot. Connection 8
        // belongs to the new slot, which is still open, so it does not appear in the counts.
        rep_hist_note_or_conn_bytes(8, 0, 0, kStart + 11); /* the slot ends */
        EXPECT_EQ(std::string("conn-bi-direct ") + kEnd + " (86400 s) " + c.counts + "\n",
                  take(rep_hist_format_conn_stats(kStart + kDay)))
            << c.read << "/" << c.written;
    }
    rep_hist_conn_stats_term();
    EXPECT_EQ("(null)", take(rep_hist_format_conn_stats(kStart)));
}

TEST_F(RephistStatsTest, ServedDescriptorsAppendedWithQuartiles)
{
    EXPECT_EQ(0, rep_hist_desc_stats_write(kStart));
    rep_hist_desc_stats_init(kStart);
    {
        log_capture logs;
        // The second init is refused with a warning and the first start time stays: the line below
        // still spans 86400 s, not 86395.
        rep_hist_desc_stats_init(kStart + 5);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "when desc stats were already initialized"));
    }
    // Four different digests are served 1, 2, 3 and 4 times, which gives total 10 and unique 4.
    // The quartiles are the first, second and third of the sorted counts.
    for (int n = 1; n <= 4; ++n)
        for (int i = 0; i < n; ++i)
            rep_hist_note_desc_served(std::string(DIGEST_LEN, (char)('a' + n)).c_str());
    const std::string line = std::string("served-descs-stats-end ") + kEnd +
                             " (86400 s) total=10 unique=4 max=4 q3=3 md=2 q1=1 min=1\n";
    EXPECT_EQ(line, take(rep_hist_format_desc_stats(kStart + kDay)));
    EXPECT_EQ(kStart + 2 * kDay, rep_hist_desc_stats_write(kStart + kDay));
    // No descriptor was served in the second interval. Its line of zeros is added after the first
    // one, where the other kinds of statistics tested here are not checked for appending.
    EXPECT_EQ(kStart + 3 * kDay, rep_hist_desc_stats_write(kStart + 2 * kDay));
    EXPECT_EQ(line + "served-descs-stats-end 2023-11-16 22:13:20 (86400 s) total=0 unique=0 max=0 "
                     "q3=0 md=0 q1=0 min=0\n",
              stats_file("served-desc-stats"));
}

// Before the noise, 1500 cells round up to 2048, the next multiple of 1024. The key stored twice
// counts once, so two services round up to 8.
TEST_F(RephistStatsTest, OnionServiceCountsRoundedWithBoundedNoise)
{
    rep_hist_hs_stats_init(kStart);
    for (int i = 0; i < 1500; ++i)
        rep_hist_seen_new_rp_cell();
    crypto_pk_t *k1 = crypto_pk_new(), *k2 = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key(k1));
    ASSERT_EQ(0, crypto_pk_generate_key(k2));
    rep_hist_stored_maybe_new_hs(k1);
    rep_hist_stored_maybe_new_hs(k1);
    rep_hist_stored_maybe_new_hs(k2);
    const std::regex shape(std::string("hidserv-stats-end ") + kEnd + " \\(86400 s\\)\n" +
                           "hidserv-rend-relayed-cells (-?[0-9]+) delta_f=2048 epsilon=0.30 "
                           "bin_size=1024\nhidserv-dir-onions-seen (-?[0-9]+) delta_f=8 "
                           "epsilon=0.30 bin_size=8\n");
    /* Laplace noise of scale delta_f / epsilon: beyond 25 scales has odds below 1e-10. */
    const struct {
        int64_t rounded;
        double scale;
    } bounds[] = {{2048, 2048 / 0.3}, {8, 8 / 0.3}};
    bool cells_varied = false;
    std::string first;
    // Formatting leaves the counters alone, so the same totals can be drawn repeatedly. Two draws
    // may agree by chance; one that differs from the first is enough.
    for (int draw = 0; draw < 20; ++draw) {
        const std::string block = take(rep_hist_format_hs_stats(kStart + kDay));
        std::smatch m;
        // The shape allows a minus sign, since the noise can push a small count below zero.
        ASSERT_TRUE(std::regex_match(block, m, shape)) << block;
        for (int i = 0; i < 2; ++i)
            EXPECT_LE(std::fabs((double)(std::stoll(m[i + 1].str()) - bounds[i].rounded)),
                      25 * bounds[i].scale)
                << block;
        if (draw == 0)
            first = m[1].str();
        else if (m[1].str() != first)
            cells_varied = true;
    }
    EXPECT_TRUE(cells_varied) << "the noise is drawn anew for each block";
    crypto_pk_free(k1);
    crypto_pk_free(k2);
    /* After a stop the record stays and rendezvous cells still count. */
    rep_hist_hs_stats_term();
    EXPECT_EQ("(null)", take(rep_hist_format_hs_stats(kStart)));
    // Although a write would be overdue by now, 0 says that none is planned.
    EXPECT_EQ(0, rep_hist_hs_stats_write(kStart + 2 * kDay));
}

// Each pair reads assigned/requested: type 0 goes to TAP and type 2 to NMox, while types 1 and 7
// show up in neither.
TEST_F(RephistStatsTest, HandshakeStatsLoggedAndZeroed)
{
    for (uint16_t type : {0, 0, 2, 2, 2, 1, 7})
        rep_hist_note_circuit_handshake_requested(type);
    for (uint16_t type : {0, 2, 2})
        rep_hist_note_circuit_handshake_assigned(type);
    {
        log_capture logs;
        rep_hist_log_circuit_handshake_stats(kStart);
        EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_HEARTBEAT,
                                "Circuit handshake stats since last time: 1/2 TAP, 2/3 NMox."));
    }
    log_capture logs;
    // Logging zeroes the counts, so a second call straight after reports nothing.
    rep_hist_log_circuit_handshake_stats(kStart);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_HEARTBEAT,
                            "Circuit handshake stats since last time: 0/0 TAP, 0/0 NMox."));
}

} // namespace
