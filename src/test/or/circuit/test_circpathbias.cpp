/*
 * Checks how circuits through an entry guard are counted and judged for path bias. PathBiasTest
 * creates one guard from a state entry and makes circuits whose first hop has that guard's
 * identity, which is how a circuit's outcome reaches the guard's counters. The rate cases feed
 * counters in directly and read the log and flags; the others drive circuits through path states
 * and read the counters. PathBiasProbeTest adds a client and three relays, lets a closing circuit
 * send its probe, reads the address from it at the exit and sends answers back. Options and the
 * parameter hook are global and are put back after each test.
 */
#define CIRCPATHBIAS_PRIVATE
#include "or/circuit/circpathbias.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/entrynodes.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/statefile.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/nodelist/networkstatus_st.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"

namespace
{

class PathBiasTest : public ::testing::Test
{
  protected:
    // Shared by the guard and by the first hop of each circuit; the two must agree for a circuit
    // to count against this guard.
    char guard_id[DIGEST_LEN];
    // Borrowed from the guard list, which frees it in TearDown.
    entry_guard_t *guard = nullptr;

    void SetUp() override
    {
        fake_channel_test_setup();
        memset(guard_id, 0x3c, sizeof(guard_id));
        // The guard is made by parsing a state with one line, its nickname and hex identity, so no
        // directory is needed. The strings in this local state belong to the test and are freed
        // after the parse, once they are no longer wanted.
        or_state_t st{};
        config_line_append(&st.EntryGuards, "EntryGuard",
                           ("g1 " + std::string(hex_str(guard_id, DIGEST_LEN))).c_str());
        st.MoxVersion = mox_strdup("Mox 1.0.0");
        char *msg = nullptr;
        ASSERT_EQ(0, entry_guards_parse_state(&st, 1, &msg));
        config_free_lines(st.EntryGuards);
        mox_free(st.MoxVersion);
        guard = entry_guard_get_by_id_digest(guard_id);
        ASSERT_NE(nullptr, guard);
    }
    void TearDown() override
    {
        // Tests change the hook and these two options; -1 leaves the extreme rate to its default
        // again.
        pathbias_set_param_fn_for_testing(nullptr);
        or_options_t *o = get_options_mutable();
        o->PathBiasDropGuards = 0;
        o->PathBiasExtremeRate = -1;
        entry_guards_free_all();
        fake_channel_test_teardown();
    }

    /* An origin circuit through the guard with n_hops hops (the hops after the first awaiting
     * keys) in path state `state`. The circuit list owns it. */
    origin_circuit_t *make_circ(int state, int n_hops = 3)
    {
        // The path state is set directly and the guard's counters are not touched. A test that
        // needs counters to fit its circuits has to set them itself.
        origin_circuit_t *c = origin_circuit_new();
        c->purpose = CIRCUIT_PURPOSE_C_GENERAL;
        c->build_state =
            static_cast<cpath_build_state_t *>(mox_malloc_zero(sizeof(cpath_build_state_t)));
        // Stays at 3 whatever n_hops is, so a circuit with two hops looks like one still being
        // built.
        c->build_state->desired_path_len = 3;
        crypt_path_t *prev = nullptr;
        for (int i = 0; i < n_hops; ++i) {
            auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
            hop->magic = CRYPT_PATH_MAGIC;
            hop->state = i == 0 ? CPATH_STATE_OPEN : CPATH_STATE_AWAITING_KEYS;
            if (!prev) {
                c->cpath = hop;
                // The hops form a ring: a single hop is its own neighbour on both sides. Each
                // later hop goes in before the head, so cpath->prev is the last hop of the path.
                hop->next = hop->prev = hop;
            } else {
                hop->prev = prev;
                hop->next = c->cpath;
                prev->next = hop;
                c->cpath->prev = hop;
            }
            prev = hop;
        }
        add_guard_hop(c->cpath);
        c->path_state = (unsigned)state;
        return c;
    }
    // Only the first hop is given extend info, since its identity is what names the guard.
    void add_guard_hop(crypt_path_t *hop)
    {
        hop->extend_info = static_cast<extend_info_t *>(mox_malloc_zero(sizeof(extend_info_t)));
        memcpy(hop->extend_info->identity_digest, guard_id, DIGEST_LEN);
    }
};

/* Close successes and attempts against the default thresholds (150 attempts, notice 70%, warn
 * 50%, extreme 30%). */
TEST_F(PathBiasTest, CloseRateJudgements)
{
    struct row {
        double attempts, closed;
        int drop;
        const char *text; /* the message expected, null for none */
        int severity;
        bool disabled;
    };
    // 45 of 151 is 29.8%, just under the extreme 30%; 60 is 39.7%, under 50%; 90 is 59.6%, under
    // 70%; 120 is 79.5% and passes. With 150 attempts there is no judgement even at 0 closes, so
    // the count has to exceed the minimum.
    const row rows[] = {
        {151, 45, 0, "is failing an extremely large amount of circuits. This could", LOG_WARN,
         false},
        {151, 45, 1, "Mox has disabled use of this guard. Success counts are 45/151.", LOG_WARN,
         true},
        {150, 0, 1, nullptr, 0, false},
        {151, 60, 0, "is failing a very large amount of circuits.", LOG_WARN, false},
        {151, 90, 0, "is failing more circuits than usual.", LOG_NOTICE, false},
        {151, 120, 0, nullptr, 0, false},
    };
    for (const row &r : rows) {
        // Each row has its own zeroed guard outside the guard list, so a warning flag set by one
        // row can't silence the next.
        entry_guard_t g{};
        strlcpy(g.nickname, "g", sizeof(g.nickname));
        g.circ_attempts = r.attempts;
        g.successful_circuits_closed = r.closed;
        get_options_mutable()->PathBiasDropGuards = r.drop;
        log_capture logs;
        pathbias_measure_close_rate(&g);
        pathbias_measure_close_rate(&g); /* each message comes once */
        const int n = logs.count_at(LOG_WARN) + logs.count_at(LOG_NOTICE);
        SCOPED_TRACE(std::to_string(r.attempts) + " " + std::to_string(r.closed));
        if (r.text) {
            EXPECT_EQ(1, logs.count(r.severity, LD_CIRC, r.text));
            EXPECT_EQ(1, n);
        } else {
            EXPECT_EQ(0, n);
        }
        EXPECT_EQ(r.disabled, g.path_bias_disabled == 1);
        // Disabling goes together with a time in bad_since, and without the drop option neither is
        // set, however low the rate.
        EXPECT_EQ(r.disabled, g.bad_since != 0);
    }
    /* An extreme rate of 0 switches that test off; the warning rate still applies. */
    get_options_mutable()->PathBiasExtremeRate = 0;
    // The guard has 0 of 151 closes, a rate that would be extreme under the default; here it must
    // fall through to the warning level.
    entry_guard_t g{};
    g.circ_attempts = 151;
    log_capture logs;
    pathbias_measure_close_rate(&g);
    EXPECT_EQ(0u, g.path_bias_extreme);
    EXPECT_EQ(1u, g.path_bias_warned);
}

/* Use successes and attempts against 20 use attempts, notice 80%, extreme 60%. */
TEST_F(PathBiasTest, UseRateJudgements)
{
    struct row {
        double attempts, successes;
        const char *text;
        int severity;
    };
    // 10 of 21 is 47.6%, below 60%; 15 is 71.4%, below 80%; 18 is 85.7% and passes. At 20 attempts
    // nothing is judged yet, even with no success.
    const row rows[] = {
        {21, 10, "is failing to carry an extremely large amount of streams", LOG_WARN},
        {21, 15, "is failing to carry more streams on its circuits than usual.", LOG_NOTICE},
        {21, 18, nullptr, 0},
        {20, 0, nullptr, 0},
    };
    for (const row &r : rows) {
        entry_guard_t g{};
        g.use_attempts = r.attempts;
        g.use_successes = r.successes;
        log_capture logs;
        pathbias_measure_use_rate(&g);
        pathbias_measure_use_rate(&g);
        const int n = logs.count_at(LOG_WARN) + logs.count_at(LOG_NOTICE);
        SCOPED_TRACE(std::to_string(r.attempts) + " " + std::to_string(r.successes));
        EXPECT_EQ(r.text ? 1 : 0, n);
        if (r.text) {
            EXPECT_EQ(1, logs.count(r.severity, LD_CIRC, r.text));
        }
    }
}

TEST_F(PathBiasTest, ScalingKeepsOpenCircuitsOut)
{
    // Above 300 attempts the close counts are halved. Circuits still open are taken out first and
    // added back whole, because they will be counted in full when they close.
    guard->circ_attempts = 301;
    guard->circ_successes = 296;
    guard->successful_circuits_closed = 280;
    guard->timeouts = 4;
    (void)make_circ(PATH_STATE_BUILD_ATTEMPTED);
    for (int i = 0; i < 3; ++i)
        (void)make_circ(PATH_STATE_BUILD_SUCCEEDED);
    /* The circuit whose second hop just answered is the second one in build-attempted. */
    origin_circuit_t *c = make_circ(PATH_STATE_NEW_CIRC, 2);
    log_capture logs;
    EXPECT_EQ(0, pathbias_count_build_attempt(c));
    EXPECT_EQ(PATH_STATE_BUILD_ATTEMPTED, (int)c->path_state);
    // c is already in build-attempted when the open circuits are counted, so there are 2 being
    // built and 3 built: (301 - 5) / 2 + 5 = 153, and the new attempt makes 154.
    EXPECT_DOUBLE_EQ(154.0, guard->circ_attempts);
    // The three built circuits are held out of the successes: 293 / 2 + 3 = 149.5. Closes and
    // timeouts belong to finished circuits and are simply halved.
    EXPECT_DOUBLE_EQ((296 - 3) / 2.0 + 3, guard->circ_successes);
    EXPECT_DOUBLE_EQ(140.0, guard->successful_circuits_closed);
    EXPECT_DOUBLE_EQ(2.0, guard->timeouts);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CIRC, "Scaled pathbias counts to"));
    /* Once per circuit. */
    EXPECT_EQ(0, pathbias_count_build_attempt(c));
    // The path state has moved on from new, so the second call leaves the counter alone.
    EXPECT_DOUBLE_EQ(154.0, guard->circ_attempts);

    /* Use counts scale the same way, above 100 use attempts. */
    guard->use_attempts = 101;
    guard->use_successes = 100;
    origin_circuit_t *u = make_circ(PATH_STATE_BUILD_SUCCEEDED);
    pathbias_count_use_attempt(u);
    // No circuit was in use yet, so nothing is held out: 101 / 2 = 50.5, plus 1 for the attempt of
    // u, is 51.5.
    EXPECT_DOUBLE_EQ(101 / 2.0 + 1, guard->use_attempts);
    EXPECT_DOUBLE_EQ(50.0, guard->use_successes);
    EXPECT_EQ(PATH_STATE_USE_ATTEMPTED, (int)u->path_state);
}

TEST_F(PathBiasTest, DisabledGuardRefusesBuildAttempts)
{
    /* Drop-guards from the consensus when the option is "auto". */
    get_options_mutable()->PathBiasDropGuards = -1;
    // The hook answers 1 for pb_dropguards and the default for other names, so the thresholds stay
    // as they are. The lambda captures nothing, which lets it convert to a plain function pointer.
    pathbias_set_param_fn_for_testing(
        [](const networkstatus_t *, const char *name, int32_t dflt, int32_t, int32_t) -> int32_t {
            return strcmp(name, "pb_dropguards") ? dflt : 1;
        });
    guard->circ_attempts = 151;
    guard->successful_circuits_closed = 45;
    origin_circuit_t *c = make_circ(PATH_STATE_NEW_CIRC, 2);
    // The rate is judged while this attempt is being counted: 45 of 151 is below 30%, so the guard
    // is disabled and the attempt that revealed it is itself refused.
    EXPECT_EQ(-END_CIRC_REASON_MOXPROTOCOL, pathbias_count_build_attempt(c));
    EXPECT_EQ(1u, guard->path_bias_disabled);
    const char *msg = nullptr;
    EXPECT_EQ(nullptr, entry_is_live(guard, 0, &msg));
    EXPECT_STREQ("path-biased", msg);
    EXPECT_EQ(-END_CIRC_REASON_MOXPROTOCOL,
              pathbias_count_build_attempt(make_circ(PATH_STATE_NEW_CIRC, 2)));
}

TEST_F(PathBiasTest, WhichCircuitsCount)
{
    origin_circuit_t *c = make_circ(PATH_STATE_NEW_CIRC);
    EXPECT_EQ(1, pathbias_should_count(c));
    // The verdict is stored in the circuit. Later calls compare with it and log when the answer
    // changes, as the next checks show in both directions.
    EXPECT_EQ(PATHBIAS_SHOULDCOUNT_COUNTED, c->pathbias_shouldcount);

    log_capture logs;
    c->purpose = CIRCUIT_PURPOSE_C_INTRODUCING;
    EXPECT_EQ(0, pathbias_should_count(c));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_BUG, "is now being ignored despite being counted"));
    c->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    EXPECT_EQ(1, pathbias_should_count(c));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CIRC, "is now being counted despite being ignored"));

    // A one-hop directory tunnel has no path beyond the guard that could be judged, so it is left
    // out.
    origin_circuit_t *dir = make_circ(PATH_STATE_NEW_CIRC, 1);
    dir->build_state->onehop_tunnel = 1;
    dir->build_state->desired_path_len = 1;
    EXPECT_EQ(0, pathbias_should_count(dir));

    get_options_mutable()->UseEntryGuards = 0;
    EXPECT_EQ(0, pathbias_should_count(c));
    // TearDown above does not set this option, so it is put back by hand.
    get_options_mutable()->UseEntryGuards = 1;
}

/* Closing counts by path state; the reasons decide between collapse and success. */
TEST_F(PathBiasTest, CloseCountsByState)
{
    struct row {
        // A pointer to member names the counter that the row expects to grow, so one loop can
        // check different fields.
        int state, reason;
        double entry_guard_t::*counter;
    };
    const row rows[] = {
        {PATH_STATE_BUILD_SUCCEEDED, END_CIRC_REASON_FINISHED,
         &entry_guard_t::successful_circuits_closed},
        {PATH_STATE_BUILD_SUCCEEDED, END_CIRC_REASON_FINISHED | END_CIRC_REASON_FLAG_REMOTE,
         &entry_guard_t::collapsed_circuits},
        {PATH_STATE_USE_SUCCEEDED, END_CIRC_REASON_FINISHED, &entry_guard_t::use_successes},
        {PATH_STATE_USE_FAILED, END_CIRC_REASON_FINISHED, &entry_guard_t::unusable_circuits},
    };
    for (const row &r : rows) {
        origin_circuit_t *c = make_circ(r.state);
        const double before = guard->*r.counter;
        EXPECT_EQ(0, pathbias_check_close(c, r.reason));
        // The counters add up over the rows on the same guard, so the check is for a rise of one
        // and not for a fixed value. The first two rows differ only in the remote flag, which
        // turns a success into a collapse.
        EXPECT_EQ(before + 1, guard->*r.counter) << pathbias_state_to_string(r.state);
        // This final state keeps a circuit from being counted again if it is closed a second time.
        EXPECT_EQ(PATH_STATE_ALREADY_COUNTED, (int)c->path_state);
    }
    /* Use attempted with no open last hop: no probe, counted as unusable. */
    origin_circuit_t *c = make_circ(PATH_STATE_USE_ATTEMPTED);
    EXPECT_EQ(0, pathbias_check_close(c, END_CIRC_REASON_FINISHED));
    // One comes from the use-failed row above and one from this circuit. A return of 0 means that
    // the close may go ahead without waiting for a probe.
    EXPECT_EQ(2.0, guard->unusable_circuits);
    EXPECT_STREQ("unknown", pathbias_state_to_string(7));
    EXPECT_STREQ("use attempted", pathbias_state_to_string(PATH_STATE_USE_ATTEMPTED));
}

/* A circuit on which streams were tried and none worked sends a probe from its last hop; the
 * exit's refusal that echoes the address counts it as used successfully. */
class PathBiasProbeTest : public PathBiasTest
{
  protected:
    // The client side and three relays. path.origin is the circuit under test, and its first hop
    // is tied to the fixture's guard in build_and_probe.
    relay_path_t path;
    // Filled from the cell that reaches the exit, together with the stream id; answer needs both,
    // so build_and_probe has to come first.
    uint32_t probe_addr = 0;
    streamid_t probe_stream = 0;

    void build_and_probe()
    {
        relay_path_build(&path, 3);
        origin_circuit_t *o = path.origin;
        o->build_state =
            static_cast<cpath_build_state_t *>(mox_malloc_zero(sizeof(cpath_build_state_t)));
        o->build_state->desired_path_len = 3;
        add_guard_hop(path.hops[0]);
        o->has_opened = 1;
        o->path_state = PATH_STATE_USE_ATTEMPTED;

        // With an open last hop and a use attempt that did not succeed, closing is put off: the
        // circuit changes purpose and sends the probe instead.
        circuit_mark_for_close(o, END_CIRC_REASON_FINISHED);
        ASSERT_EQ(0, o->marked_for_close); /* kept open for the probe */
        ASSERT_EQ(CIRCUIT_PURPOSE_PATH_BIAS_TESTING, o->purpose);

        /* The probe reaches the exit as a BEGIN to 0.x.y.z:25. */
        cell_t cell;
        ASSERT_TRUE(relay_path_take_cell(path.client_chan, &cell));
        // The client wrapped the cell in three layers and each relay takes one off. Only the last
        // relay may recognise it; recognition earlier would mean that the probe was sent to the
        // wrong hop.
        for (int hop = 0; hop < 3; ++hop) {
            crypt_path_t *layer = nullptr;
            char recognized = 0;
            ASSERT_EQ(
                0, relay_crypt(path.relays[hop], &cell, CELL_DIRECTION_OUT, &layer, &recognized));
            ASSERT_EQ(hop == 2 ? 1 : 0, recognized);
        }
        relay_header_t rh;
        relay_header_unpack(&rh, cell.payload);
        ASSERT_EQ(RELAY_COMMAND_BEGIN, rh.command);
        probe_stream = rh.stream_id;
        EXPECT_EQ(o->pathbias_probe_id, probe_stream);
        const std::string body(reinterpret_cast<char *>(cell.payload) + RELAY_HEADER_SIZE,
                               rh.length);
        // rh.length includes the closing null of the target string. It is cut off first, and then
        // the three characters of ":25" are removed to leave the bare address.
        ASSERT_EQ('\0', body.back());
        const std::string target = body.substr(0, body.size() - 1);
        ASSERT_EQ(":25", target.substr(target.size() - 3));
        in_addr ia;
        ASSERT_EQ(1, inet_pton(AF_INET, target.substr(0, target.size() - 3).c_str(), &ia));
        probe_addr = ntohl(ia.s_addr);
        // The probe address has 0 as its first octet, so 24 bits remain for the nonce that the
        // exit has to echo.
        EXPECT_EQ(0u, probe_addr >> 24);
        EXPECT_EQ(o->pathbias_probe_nonce, probe_addr);
    }

    /* The exit refuses by exit policy with addr; the END travels back to the origin. */
    void answer(uint32_t addr, uint8_t reason = END_STREAM_REASON_EXITPOLICY)
    {
        // The body is 9 bytes: the reason, the address in bytes 1 to 4 and the time to live in
        // bytes 5 to 8, the last two in network order.
        char body[9];
        body[0] = (char)reason;
        const uint32_t a = htonl(addr), ttl = htonl(3600);
        memcpy(body + 1, &a, 4);
        memcpy(body + 5, &ttl, 4);
        ASSERT_EQ(0, relay_send_command_from_edge(probe_stream, path.relays[2], RELAY_COMMAND_END,
                                                  body, sizeof(body), nullptr));
        cell_t cell;
        ASSERT_TRUE(relay_path_take_cell(path.in_chans[2], &cell));
        // The exit has put its own layer on the cell, so hops 1 and 0 add theirs in that order.
        // The origin then takes off all three when it receives the cell.
        for (int hop = 1; hop >= 0; --hop) {
            crypt_path_t *layer = nullptr;
            char recognized = 0;
            ASSERT_EQ(0,
                      relay_crypt(path.relays[hop], &cell, CELL_DIRECTION_IN, &layer, &recognized));
        }
        ASSERT_EQ(0, circuit_receive_relay_cell(&cell, path.origin, CELL_DIRECTION_IN));
    }
};

TEST_F(PathBiasProbeTest, EchoedAddressCountsAsUse)
{
    // A failed ASSERT in a helper leaves just the helper, so this wrapper is what stops the test
    // from going on with a half-built path.
    ASSERT_NO_FATAL_FAILURE(build_and_probe());
    log_capture logs;
    ASSERT_NO_FATAL_FAILURE(answer(probe_addr));
    EXPECT_NE(0, path.origin->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_FINISHED, path.origin->marked_for_close_orig_reason);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CIRC, "Got valid path bias probe back for circ"));
    // A valid answer counts twice, as a successful use and as a circuit closed in good order, and
    // the unusable count stays at 0.
    EXPECT_EQ(1.0, guard->use_successes);
    EXPECT_EQ(1.0, guard->successful_circuits_closed);
    EXPECT_EQ(0.0, guard->unusable_circuits);
    EXPECT_EQ(PATH_STATE_ALREADY_COUNTED, (int)path.origin->path_state);
}

TEST_F(PathBiasProbeTest, WrongAnswersAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(build_and_probe());
    log_capture logs;
    ASSERT_NO_FATAL_FAILURE(answer(probe_addr ^ 1));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CIRC, "Got strange probe value"));
    // The right address is not enough: with a reason other than exit policy the answer does not
    // count. After both cells the circuit is still open and no use has been credited.
    ASSERT_NO_FATAL_FAILURE(answer(probe_addr, END_STREAM_REASON_MISC));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CIRC, "Got another cell back back on pathbias probe"));
    EXPECT_EQ(0, path.origin->marked_for_close);
    EXPECT_EQ(0.0, guard->use_successes);

    /* The probe is never answered: the expiry marks the circuit as failed in use, and its
     * close counts it as unusable. */
    path.origin->path_state = PATH_STATE_USE_FAILED;
    // With the state set to use-failed, this second close is no longer put off for a probe; the
    // circuit is marked and the guard gets one unusable circuit.
    circuit_mark_for_close(path.origin, END_CIRC_REASON_TIMEOUT);
    EXPECT_NE(0, path.origin->marked_for_close);
    EXPECT_EQ(1.0, guard->unusable_circuits);
}

} // namespace
