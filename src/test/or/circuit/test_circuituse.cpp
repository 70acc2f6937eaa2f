/*
 * Checks how client circuits are timed out, expired, matched to streams and handed to
 * onion-service code, by running the real functions on circuits assembled by hand. CircuitUse pins
 * the global build timeouts and failure count, and its building() makes unfinished circuits of a
 * chosen age. CircuitChoice adds one waiting stream and tunnel(), so a test adds open circuits and
 * asks best() which one wins. CircuitRendSteps swaps the onion-service hooks for recorders that
 * fill rend_calls. Clock, options and circuit list are shared by the whole process, so a changed
 * value has to be put back before the next test.
 */
#define CIRCUITUSE_PRIVATE
#include "or/circuit/circuituse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitstats.h"
#include "common/binascii.h"
#include "or/config/config.h"
#include "or/link/circuitmap.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/stream/connection_ap_pending.h"
#include "support/client_stream.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendcommon.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

namespace
{

TEST(TrackHostExits, Coverage)
{
    or_options_t o;
    memset(&o, 0, sizeof(o));
    EXPECT_FALSE(hostname_in_track_host_exits(&o, "www.example.com"));
    o.TrackHostExits = smartlist_new();
    smartlist_split_string(o.TrackHostExits, "exact.test,.example.com", ",", 0, 0);
    struct {
        const char *host;
        int covered;
    } cases[] = {
        {"exact.test", 1},  {"EXACT.test", 1},     {"sub.exact.test", 0},  {"www.example.com", 1},
        {"example.com", 1}, {"notexample.com", 0}, {"www.EXAMPLE.COM", 1}, {"other.test", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.covered, hostname_in_track_host_exits(&o, c.host)) << c.host;
    smartlist_add(o.TrackHostExits, mox_strdup("."));
    EXPECT_TRUE(hostname_in_track_host_exits(&o, "anything.at.all"));
    SMARTLIST_FOREACH(o.TrackHostExits, char *, s, mox_free_(s));
    smartlist_free(o.TrackHostExits);
}

/* Opens a hop with random keys (an open hop must have its ciphers). */
void open_hop(crypt_path_t *hop)
{
    char keys[CPATH_KEY_MATERIAL_LEN];
    crypto_rand(keys, sizeof(keys));
    ASSERT_EQ(0, circuit_init_cpath_crypto(hop, keys, 0));
    // The state changes only after the ciphers exist. A failed ASSERT_EQ leaves just this helper,
    // so the hop then stays unopened while the calling test goes on.
    hop->state = CPATH_STATE_OPEN;
}

// Fixture that fixes the build timeout at 10 seconds and the close limit at 60, so a test can pick
// ages with a known result: 5 seconds is in time, 20 is late, 70 is past both limits.
class CircuitUse : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_channel_test_setup();
        circuit_build_times_t *cbt = get_circuit_build_times_mutable();
        saved_timeout = cbt->timeout_ms;
        saved_close = cbt->close_ms;
        cbt->timeout_ms = 10000;
        cbt->close_ms = 60000;
        circuit_reset_failure_count(0);
    }
    void TearDown() override
    {
        circuit_build_times_t *cbt = get_circuit_build_times_mutable();
        cbt->timeout_ms = saved_timeout;
        cbt->close_ms = saved_close;
        circuit_reset_failure_count(0);
        fake_channel_test_teardown();
    }
    /* A three-hop general circuit whose first hop is in first_hop_state, begun age seconds ago. */
    static origin_circuit_t *building(uint8_t first_hop_state, long age)
    {
        origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
        circ->build_state->desired_path_len = 3;
        char id[DIGEST_LEN] = {3};
        mox_addr_t addr;
        mox_addr_from_ipv4h(&addr, 0xc0000201u);
        extend_info_t *ei = extend_info_new("hop", id, nullptr, nullptr, &addr, 9001);
        // One relay serves as all three hops, which is enough because the tests using this look at
        // hop states, ages and purposes, not at who the hops are.
        for (int i = 0; i < 3; ++i)
            (void)onion_append_hop(&circ->cpath, ei);
        extend_info_free(ei);
        // An open hop needs ciphers; for another state, setting the field is enough. The second
        // and third hops keep the state they were appended with.
        if (first_hop_state == CPATH_STATE_OPEN)
            open_hop(circ->cpath);
        else
            circ->cpath->state = first_hop_state;
        circuit_set_state(circ, CIRCUIT_STATE_BUILDING);
        mox_gettimeofday(&circ->timestamp_began);
        circ->timestamp_began.tv_sec -= age;
        return circ;
    }
    double saved_timeout = 0, saved_close = 0;
};

// Marking a circuit unusable works by backdating: timestamp_dirty moves back by
// MaxCircuitDirtiness, so the circuit at once counts as dirty for too long. With a limit of 600,
// 5000 becomes 4400, while 500 would become -100 and is held at 1. A clean circuit starts from the
// cached clock, 100000, and ends at 99400.
TEST_F(CircuitUse, UnusableCircuitsLookDirtyPastTheLimit)
{
    or_options_t *options = get_options_mutable();
    const int saved = options->MaxCircuitDirtiness;
    struct {
        time_t dirty, approx;
        int max_dirtiness;
        time_t want;
    } cases[] = {
        {0, 100000, 600, 99400}, /* clean: dirtied now, then moved back */
        {5000, 100000, 600, 4400},
        {500, 100000, 600, 1}, /* would reach 0 or below: 1, since 0 reads as clean */
        {600, 100000, 600, 1},
    };
    for (const auto &c : cases) {
        update_approx_time(c.approx);
        options->MaxCircuitDirtiness = c.max_dirtiness;
        origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
        circ->timestamp_dirty = c.dirty;
        mark_circuit_unusable_for_new_conns(circ);
        EXPECT_EQ(c.want, circ->timestamp_dirty) << c.dirty;
        EXPECT_TRUE(circ->unusable_for_new_conns);
        circuit_mark_for_close(circ, END_CIRC_AT_ORIGIN);
    }
    options->MaxCircuitDirtiness = saved;
    update_approx_time(time(nullptr));
}

// Launching stops only when the previous period was marked as failing and the current one has more
// than five failures. The steps try six failures without a bad earlier period, then a bad earlier
// period with five, then with six.
TEST_F(CircuitUse, LaunchesPauseAfterTwoBadPeriods)
{
    /* A one-hop launch skips the directory checks; with no relays at all it fails loudly. */
    auto launch_tries = [] {
        log_capture capture;
        // The launch returns null either way, so the result cannot show whether it was held back.
        // The warning about the exit server appears only when the launch got past the pause check.
        EXPECT_EQ(nullptr, circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, CIRCLAUNCH_ONEHOP_TUNNEL));
        return capture.count(LOG_WARN, LD_CIRC, "Failed to choose an exit server") == 1;
    };
    for (int i = 0; i < 6; ++i)
        circuit_increment_failure_count();
    EXPECT_TRUE(launch_tries()) << "one bad period is not enough";
    // Passing 1 ends the period: its six failures mark it as failing, and the count starts again
    // from zero. Were the count carried over, the next five would make eleven and the launch after
    // them would be held back.
    circuit_reset_failure_count(1);
    EXPECT_TRUE(circuit_did_fail_last_period_for_testing());
    for (int i = 0; i < 5; ++i)
        circuit_increment_failure_count();
    EXPECT_TRUE(launch_tries()) << "five failures are not more than five";
    circuit_increment_failure_count();
    EXPECT_FALSE(launch_tries());
    /* A completed circuit resets both. */
    circuit_reset_failure_count(0);
    EXPECT_EQ(0, circuit_get_failure_count_for_testing());
    EXPECT_FALSE(circuit_did_fail_last_period_for_testing());
    EXPECT_TRUE(launch_tries());
}

// With no circuit open, the one aged 20 seconds is past the 10-second timeout but within the
// 60-second close limit, so its timeout is relaxed instead of the circuit being closed. The one
// aged 70 is past both and goes. The one whose first hop was never started is spared even at
// 100000 seconds.
TEST_F(CircuitUse, BuildingTooLongIsRelaxedWhileNothingIsOpenThenAbandoned)
{
    origin_circuit_t *unstarted = building(CPATH_STATE_CLOSED, 100000);
    origin_circuit_t *slow = building(CPATH_STATE_AWAITING_KEYS, 20);
    origin_circuit_t *ancient = building(CPATH_STATE_OPEN, 70);
    log_capture capture;
    circuit_expire_building();
    EXPECT_FALSE(unstarted->marked_for_close) << "its time does not run before the first hop";
    EXPECT_FALSE(slow->marked_for_close);
    EXPECT_TRUE(slow->relaxed_timeout);
    EXPECT_TRUE(ancient->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_TIMEOUT, ancient->marked_for_close_orig_reason);
    /* Relaxed once only. */
    circuit_expire_building();
    EXPECT_EQ(1, capture.count(LOG_INFO, LD_CIRC, "Relaxing timeout for circuit"));
    EXPECT_FALSE(slow->marked_for_close);
}

// Once a circuit has opened, lateness is no longer forgiven: at 20 seconds a circuit is closed
// without being relaxed first, while one aged 5 seconds is still in time.
TEST_F(CircuitUse, BuildingTooLongIsAbandonedOnceACircuitHasOpened)
{
    origin_circuit_t *open = building(CPATH_STATE_OPEN, 0);
    // The path is a ring, so the walk ends on coming back to the first hop. It starts at the
    // second because building() has already given the first its ciphers.
    for (crypt_path_t *h = open->cpath->next; h != open->cpath; h = h->next)
        open_hop(h);
    circuit_set_state(open, CIRCUIT_STATE_OPEN);
    // circuit_has_opened sets this flag for a finished circuit; it is not called here, so the flag
    // is set by hand.
    open->has_opened = 1;
    origin_circuit_t *slow = building(CPATH_STATE_AWAITING_KEYS, 20);
    origin_circuit_t *fresh = building(CPATH_STATE_AWAITING_KEYS, 5);
    circuit_expire_building();
    EXPECT_TRUE(slow->marked_for_close);
    EXPECT_FALSE(slow->relaxed_timeout);
    EXPECT_FALSE(fresh->marked_for_close);
    EXPECT_FALSE(open->marked_for_close);
}

/* A stream that only prefers an exit gives it up when a circuit failed at that exit: its last
 * hop failed after the one before it had opened. A one-hop circuit has no hop before its last,
 * so its failure (a directory tunnel's, say) says nothing about the relay as an exit. */
TEST_F(CircuitUse, OnlyALastHopFailureGivesUpAnOptionalExit)
{
    routerinfo_t ri{};
    memset(ri.cache_info.identity_digest, 0x5a, DIGEST_LEN);
    ri.nickname = const_cast<char *>("exitrelay");
    ASSERT_NE(nullptr, nodelist_set_routerinfo(&ri, nullptr));
    std::vector<mox_socket_t> peers;
    const struct {
        const char *what;
        int n_hops, n_open; /* hops, and how many of them from the first are open */
        bool given_up;
    } cases[] = {
        {"one-hop circuit", 1, 0, false},
        {"three hops, the last failed", 3, 2, true},
        {"three hops, the middle failed", 3, 1, false},
        {"three hops, the first failed", 3, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        entry_connection_t *conn = client_stream_new(&peers, AP_CONN_STATE_CIRCUIT_WAIT, SOCKS_CMD_CONNECT);
        conn->chosen_exit_name = mox_strdup("exitrelay");
        conn->chosen_exit_optional = 1;
        origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
        circ->build_state->desired_path_len = c.n_hops;
        mox_addr_t addr;
        mox_addr_from_ipv4h(&addr, 0xc0000201u);
        extend_info_t *ei =
            extend_info_new("exitrelay", ri.cache_info.identity_digest, nullptr, nullptr, &addr,
                            9001);
        for (int i = 0; i < c.n_hops; ++i)
            (void)onion_append_hop(&circ->cpath, ei);
        extend_info_free(ei);
        crypt_path_t *hop = circ->cpath;
        // Hops before n_open are open, the hop at n_open is being negotiated, and later ones stay
        // as appended. Three hops with two open give a failure at the last hop; with one open, the
        // middle hop is the one that failed.
        for (int i = 0; i < c.n_hops; ++i, hop = hop->next) {
            if (i < c.n_open)
                open_hop(hop);
            else if (i == c.n_open)
                hop->state = CPATH_STATE_AWAITING_KEYS;
        }
        circuit_set_state(circ, CIRCUIT_STATE_BUILDING);
        circ->received_destroy = 1;
        log_capture capture;
        circuit_build_failed(circ);
        EXPECT_EQ(c.given_up, !conn->chosen_exit_optional);
        EXPECT_EQ(c.given_up ? 1 : 0,
                  capture.count(LOG_INFO, LD_APP, "Giving up on enclave exit"));
        // Circuit and stream are closed in each round. circuit_build_failed is given only the
        // circuit and looks for waiting streams itself, so a stream left over would be found again
        // by the next row.
        circuit_mark_for_close(circ, END_CIRC_AT_ORIGIN);
        connection_mark_unattached_ap(conn, END_STREAM_REASON_MISC);
    }
    client_stream_teardown(&peers);
    nodelist_free_all();
}

// The five circuits in the table are two hours old and were never used, so purpose alone separates
// them. General and testing circuits are closed, the service's are kept without remark, and the
// controller's is kept but flagged as ancient.
TEST_F(CircuitUse, IdleCleanCircuitsExpireByPurpose)
{
    struct {
        uint8_t purpose;
        bool closed, ancient;
    } cases[] = {
        {CIRCUIT_PURPOSE_C_GENERAL, true, false},  {CIRCUIT_PURPOSE_TESTING, true, false},
        {CIRCUIT_PURPOSE_S_INTRO, false, false},   {CIRCUIT_PURPOSE_S_REND_JOINED, false, false},
        {CIRCUIT_PURPOSE_CONTROLLER, false, true},
    };
    origin_circuit_t *circs[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i) {
        circs[i] = building(CPATH_STATE_OPEN, 7200);
        circs[i]->purpose = cases[i].purpose;
        circuit_set_state(circs[i], CIRCUIT_STATE_OPEN);
    }
    // This circuit survives a call dated 100000 seconds ahead, which shows that the time passed
    // below decides only whether the pass is due; ages are measured against the real clock.
    origin_circuit_t *recent = building(CPATH_STATE_OPEN, 10);
    circuit_set_state(recent, CIRCUIT_STATE_OPEN);
    log_capture capture;
    /* Far enough ahead that the periodic pass is due whatever ran before. */
    circuit_expire_old_circs_as_needed(time(nullptr) + 100000);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].closed, (bool)circs[i]->marked_for_close) << i;
        EXPECT_EQ(cases[i].ancient, (bool)circs[i]->is_ancient) << i;
    }
    EXPECT_FALSE(recent->marked_for_close);
    EXPECT_EQ(1, capture.count(LOG_NOTICE, LD_CIRC, "Ancient non-dirty circuit"));
}

/* Preference among acceptable circuits, shown on one-hop tunnels to one relay (the rules are
 * the same for every general circuit, and tunnels need no node list to know their exit). */
class CircuitChoice : public CircuitUse
{
  protected:
    void SetUp() override
    {
        CircuitUse::SetUp();
        chan = fake_channel_new_open();
        // Twenty equal bytes give forty times the digit 4 in hex. The consensus fetch test writes
        // that name out as a literal, so both have to change together.
        memset(id, 0x44, sizeof(id));
        char hex[HEX_DIGEST_LEN + 1];
        base16_encode(hex, sizeof(hex), id, DIGEST_LEN);
        conn = entry_connection_new(CONN_TYPE_AP, AF_INET);
        strlcpy(conn->socks_request->address, "192.0.2.9", sizeof(conn->socks_request->address));
        conn->socks_request->port = 80;
        conn->chosen_exit_name = mox_strdup((std::string("$") + hex).c_str());
        conn->want_onehop = 1;
        conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
    }
    void TearDown() override
    {
        connection_free(conn);
        CircuitUse::TearDown();
    }
    /* An open one-hop tunnel to the relay, dirty since dirty (0: clean), begun began_sec. */
    origin_circuit_t *tunnel(time_t dirty, time_t began_sec, bool onehop = true)
    {
        // Even with onehop false the path has one hop and the same exit, so the two kinds differ
        // in the flag alone.
        origin_circuit_t *circ =
            origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL,
                                CIRCLAUNCH_IS_INTERNAL | (onehop ? CIRCLAUNCH_ONEHOP_TUNNEL : 0));
        circ->build_state->desired_path_len = 1;
        mox_addr_t addr;
        mox_addr_from_ipv4h(&addr, 0xc0000209u);
        circ->build_state->chosen_exit = extend_info_new("relay", id, nullptr, nullptr, &addr, 80);
        (void)onion_append_hop(&circ->cpath, circ->build_state->chosen_exit);
        open_hop(circ->cpath);
        circuit_set_state(circ, CIRCUIT_STATE_OPEN);
        // Circuit IDs must differ on a shared channel; counting up before use gives 0x8001, 0x8002
        // and so on.
        circuit_set_n_circid_chan(circ, (circid_t)(0x8000 + ++n_circs), &chan->base_);
        circ->timestamp_dirty = dirty;
        circ->timestamp_began.tv_sec = began_sec;
        return circ;
    }
    origin_circuit_t *best() { return circuit_get_best(conn, 1, CIRCUIT_PURPOSE_C_GENERAL, 0, 1); }
    fake_channel_t *chan = nullptr;
    char id[DIGEST_LEN];
    entry_connection_t *conn = nullptr;
    int n_circs = 0;
};

// Clean circuits are held in reserve while a dirty one will do. They are made both before and
// after the dirty one, so a choice that just took the first or last in the list would be caught.
TEST_F(CircuitChoice, DirtyCircuitsAreUsedBeforeCleanOnes)
{
    const time_t now = time(nullptr);
    origin_circuit_t *clean = tunnel(0, now - 5);
    origin_circuit_t *dirty = tunnel(now - 10, now - 100);
    EXPECT_EQ(dirty, best());
    /* Whatever the list order. */
    origin_circuit_t *clean2 = tunnel(0, now - 1);
    EXPECT_EQ(dirty, best());
    (void)clean;
    (void)clean2;
}

// The circuit dirtied 10 seconds ago beats the one from 50 seconds ago, until relaxed_timeout is
// set on it: that flag weighs more than the dirty time.
TEST_F(CircuitChoice, TheLaterDirtiedWinsAndARelaxedOneLoses)
{
    const time_t now = time(nullptr);
    origin_circuit_t *older = tunnel(now - 50, now - 100);
    origin_circuit_t *newer = tunnel(now - 10, now - 100);
    EXPECT_EQ(newer, best());
    newer->relaxed_timeout = 1;
    EXPECT_EQ(older, best());
}

// The limit itself is already too long: a circuit dirty for exactly MaxCircuitDirtiness seconds is
// refused. The accepted case stays 5 seconds below it, which leaves room for the clock to move on
// while the test runs.
TEST_F(CircuitChoice, DirtyForMaxCircuitDirtinessIsTooDirty)
{
    const time_t now = time(nullptr);
    const int max = get_options()->MaxCircuitDirtiness;
    origin_circuit_t *edge = tunnel(now - max, now - max - 10);
    EXPECT_EQ(nullptr, best());
    edge->timestamp_dirty = now - max + 5;
    EXPECT_EQ(edge, best());
}

TEST_F(CircuitChoice, TunnelsAndOrdinaryCircuitsDoNotMix)
{
    const time_t now = time(nullptr);
    origin_circuit_t *ordinary = tunnel(0, now, false);
    EXPECT_EQ(nullptr, best()) << "an ordinary circuit for a one-hop stream";
    origin_circuit_t *t = tunnel(0, now);
    EXPECT_EQ(t, best());
    conn->want_onehop = 0;
    // The ordinary circuit is no answer here either: its exit has to be in the node list, and this
    // fixture puts no relay there.
    EXPECT_EQ(nullptr, best()) << "a tunnel for an ordinary stream";
    (void)ordinary;
}

// The chosen exit is a digest that no node has. If it is required, the result is -1 and the name
// stays. If it is optional, name and flag are dropped and the result 0 keeps the stream waiting
// for another circuit.
TEST_F(CircuitChoice, AnUnknownChosenExitIsDroppedWhenOptionalAndClosesOtherwise)
{
    conn->want_onehop = 0;
    conn->timestamp_created = time(nullptr);
    EXPECT_EQ(-1, connection_ap_handshake_attach_circuit(conn));
    EXPECT_NE(nullptr, conn->chosen_exit_name);
    conn->chosen_exit_optional = 1;
    log_capture capture;
    EXPECT_EQ(0, connection_ap_handshake_attach_circuit(conn));
    EXPECT_EQ(nullptr, conn->chosen_exit_name);
    EXPECT_FALSE(conn->chosen_exit_optional);
    EXPECT_EQ(1, capture.count(LOG_INFO, LD_APP, "is not known. Trying others."));
}

/* Bootstrapping starts several fetches of one consensus; once one of them rides a circuit, the
 * streams of the others are closed instead of attached. */
TEST_F(CircuitChoice, AnExtraConsensusFetchIsClosedWhileAnotherDownloads)
{
    conn->want_onehop = 0;
    // With an optional exit, a stream that is not turned away just drops its unknown exit and gets
    // 0, as in the test above. A result of -1 therefore points to the check for a second consensus
    // fetch.
    conn->chosen_exit_optional = 1;
    conn->timestamp_created = time(nullptr);
    dir_connection_t *mine = dir_connection_new(AF_INET);
    mine->purpose = DIR_PURPOSE_FETCH_CONSENSUS;
    mine->address = mox_strdup("127.0.0.1");
    mine->requested_resource = mox_strdup("microdesc");
    ENTRY_TO_CONN(conn)->linked_conn = TO_CONN(mine);

    dir_connection_t *other = dir_connection_new(AF_INET);
    other->purpose = DIR_PURPOSE_FETCH_CONSENSUS;
    other->state = DIR_CONN_STATE_CLIENT_READING;
    other->linked = 1;
    other->requested_resource = mox_strdup("microdesc");
    // Only the rival goes into the connection list, where the check looks for other fetches. The
    // stream's own fetch is reached through its link.
    ASSERT_EQ(0, connection_add(TO_CONN(other)));
    entry_connection_t *other_stream = entry_connection_new(CONN_TYPE_AP, AF_INET);
    TO_CONN(other)->linked_conn = ENTRY_TO_CONN(other_stream);

    struct {
        uint8_t other_stream_state;
        const char *other_resource;
        int result;
    } cases[] = {
        {AP_CONN_STATE_CONNECT_WAIT, "microdesc", -1},
        /* The other fetch has no circuit yet: both may still race. */
        {AP_CONN_STATE_CIRCUIT_WAIT, "microdesc", 0},
        /* Another flavor is no rival. */
        {AP_CONN_STATE_CONNECT_WAIT, "ns", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.other_stream_state) + " " + c.other_resource);
        // CONNECT_WAIT stands for a stream that has been given a circuit, CIRCUIT_WAIT for one
        // still without. The check gets from the rival fetch to this state through linked_conn.
        other_stream->state = c.other_stream_state;
        mox_free(other->requested_resource);
        other->requested_resource = mox_strdup(c.other_resource);
        log_capture capture;
        EXPECT_EQ(c.result, connection_ap_handshake_attach_circuit(conn));
        EXPECT_EQ(c.result ? 1 : 0,
                  capture.count(LOG_INFO, LD_CIRC,
                                "Closing extra consensus fetch (to 127.0.0.1) since one is "
                                "already downloading."));
        // A row that ends in 0 has dropped the name and cleared the flag, so both are put back to
        // give the next row the same start.
        if (!conn->chosen_exit_name)
            conn->chosen_exit_name = mox_strdup("$4444444444444444444444444444444444444444");
        conn->chosen_exit_optional = 1;
    }
    // The links are cut before the connections go. The fixture's stream is freed only in TearDown
    // and would otherwise keep pointing at a freed fetch.
    ENTRY_TO_CONN(conn)->linked_conn = nullptr;
    TO_CONN(other)->linked_conn = nullptr;
    connection_free(TO_CONN(mine));
    connection_free(ENTRY_TO_CONN(other_stream));
    (void)connection_remove(TO_CONN(other));
    connection_free(TO_CONN(other));
}

TEST_F(CircuitChoice, AnOpenCircuitTakesTheStream)
{
    const time_t now = time(nullptr);
    origin_circuit_t *t = tunnel(0, now);
    origin_circuit_t *got = nullptr;
    // 1 means that an open circuit was found and handed back in got; the launch test further down
    // gets 0, as its circuit still has to be built.
    EXPECT_EQ(1, circuit_get_open_circ_or_launch(conn, CIRCUIT_PURPOSE_C_GENERAL, &got));
    EXPECT_EQ(t, got);
    update_approx_time(now);
    link_apconn_to_circ(conn, t, nullptr);
    EXPECT_EQ(static_cast<edge_connection_t *>(conn), t->p_streams);
    EXPECT_EQ(t->cpath, conn->cpath_layer);
    EXPECT_TRUE(t->isolation_any_streams_attached);
    circuit_detach_stream(t, conn);
    EXPECT_EQ(nullptr, t->p_streams);
    EXPECT_EQ(nullptr, conn->on_circuit);
    log_capture capture;
    circuit_detach_stream(t, conn);
    EXPECT_EQ(1, capture.count(LOG_WARN, LD_BUG, "Edge connection not in circuit's list."));
}

} // namespace

namespace
{

/* A one-hop stream to a relay known only by "$digest" (a directory authority before the first
 * consensus) launches its tunnel to that identity at the stream's address. */
TEST_F(CircuitChoice, ATunnelToAnUnknownDigestIsLaunched)
{
    conn->original_dest_address = mox_strdup(conn->socks_request->address);
    log_capture capture;
    origin_circuit_t *got = nullptr;
    // No circuit exists yet, so the result is 0 and one is launched on the way. The test then
    // looks the new circuit up in the global list.
    EXPECT_EQ(0, circuit_get_open_circ_or_launch(conn, CIRCUIT_PURPOSE_C_GENERAL, &got));
    EXPECT_EQ(0, capture.count(LOG_INFO, LD_DIR, "Broken exit digest"));
    origin_circuit_t *launched = nullptr;
    SMARTLIST_FOREACH(circuit_get_global_list(), circuit_t *, c, {
        if (CIRCUIT_IS_ORIGIN(c) && !c->marked_for_close)
            launched = TO_ORIGIN_CIRCUIT(c);
    });
    ASSERT_NE(nullptr, launched);
    ASSERT_NE(nullptr, launched->build_state->chosen_exit);
    EXPECT_EQ(1, launched->build_state->onehop_tunnel);
    EXPECT_EQ(0, memcmp(id, launched->build_state->chosen_exit->identity_digest, DIGEST_LEN));
    EXPECT_EQ(80, launched->build_state->chosen_exit->port);
}

} // namespace

/* ---- Onion-service steps ---- */

namespace
{

/* What the onion-service steps were asked, in order. */
std::vector<std::pair<std::string, origin_circuit_t *>> rend_calls;

// The hooks below are lambdas without captures and cannot reach the test object, which is why they
// record into a variable outside the fixture.
void note_call(const char *what, origin_circuit_t *circ)
{
    rend_calls.emplace_back(what, circ);
}

} // namespace

// Puts recorders in place of the onion-service hooks, so a test sees whom the circuit code calls
// without running onion-service code. The hooks are global: the previous set is saved first and
// put back afterwards.
class CircuitRendSteps : public CircuitUse
{
  protected:
    void SetUp() override
    {
        CircuitUse::SetUp();
        saved = *circuit_get_rend_hooks();
        rend_calls.clear();
        circuit_rend_hooks_t h = {};
        h.client_introcirc_has_opened = [](origin_circuit_t *c) { note_call("introcirc", c); };
        h.client_rendcirc_has_opened = [](origin_circuit_t *c) { note_call("rendcirc", c); };
        h.service_intro_has_opened = [](origin_circuit_t *c) { note_call("service_intro", c); };
        h.service_rendezvous_has_opened = [](origin_circuit_t *c) {
            note_call("service_rend", c);
        };
        h.service_relaunch_rendezvous = [](origin_circuit_t *c) { note_call("relaunch", c); };
        circuit_set_rend_hooks(&h);
    }
    void TearDown() override
    {
        circuit_set_rend_hooks(&saved);
        CircuitUse::TearDown();
    }
    circuit_rend_hooks_t saved = {};
};

// Opening sets has_opened whatever the purpose, and the purpose then selects at most one hook. The
// exact count of one would catch a second hook being called as well.
TEST_F(CircuitRendSteps, OpenedCircuitsTellTheirPurposesOwner)
{
    const struct {
        uint8_t purpose;
        const char *call; /* null: nobody is told */
    } cases[] = {
        {CIRCUIT_PURPOSE_C_INTRODUCING, "introcirc"},
        {CIRCUIT_PURPOSE_C_ESTABLISH_REND, "rendcirc"},
        {CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, "service_intro"},
        {CIRCUIT_PURPOSE_S_CONNECT_REND, "service_rend"},
        {CIRCUIT_PURPOSE_CONTROLLER, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.purpose);
        rend_calls.clear();
        origin_circuit_t *circ = origin_circuit_init(c.purpose, CIRCLAUNCH_IS_INTERNAL);
        circuit_has_opened(circ);
        EXPECT_TRUE(circ->has_opened);
        if (!c.call) {
            EXPECT_TRUE(rend_calls.empty());
            continue;
        }
        ASSERT_EQ(1u, rend_calls.size());
        EXPECT_EQ(c.call, rend_calls[0].first);
        EXPECT_EQ(circ, rend_calls[0].second);
    }
}

// The failed circuit itself is passed to the hook, so the new attempt can take what it needs from
// it.
TEST_F(CircuitRendSteps, AFailedServiceRendezvousIsRelaunched)
{
    origin_circuit_t *circ = building(CPATH_STATE_OPEN, 0);
    circ->purpose = CIRCUIT_PURPOSE_S_CONNECT_REND;
    circuit_build_failed(circ);
    ASSERT_EQ(1u, rend_calls.size());
    EXPECT_EQ("relaunch", rend_calls[0].first);
    EXPECT_EQ(circ, rend_calls[0].second);
    /* Other purposes relaunch nothing. */
    rend_calls.clear();
    origin_circuit_t *general = building(CPATH_STATE_OPEN, 0);
    circuit_build_failed(general);
    EXPECT_TRUE(rend_calls.empty());
}

// A joined rendezvous circuit goes to a stream for the same service. The comparison ignores letter
// case, so ABCDEFGHIJKLMNOP is accepted, while one different first letter is not; a stream without
// rend_data is refused.
TEST_F(CircuitChoice, RendezvousStreamsTakeOnlyTheirServicesCircuit)
{
    const time_t now = time(nullptr);
    origin_circuit_t *joined = tunnel(now - 5, now - 10, false);
    joined->purpose = CIRCUIT_PURPOSE_C_REND_JOINED;
    joined->rend_data =
        rend_data_client_create("abcdefghijklmnop", nullptr, nullptr, REND_NO_AUTH);
    // With no chosen exit, the service is the only thing that differs between the rows.
    mox_free(conn->chosen_exit_name);
    conn->chosen_exit_name = nullptr;
    conn->want_onehop = 0;
    const auto best_joined = [&] {
        return circuit_get_best(conn, 1, CIRCUIT_PURPOSE_C_REND_JOINED, 0, 1);
    };
    EXPECT_EQ(nullptr, best_joined()); /* a stream without a service */
    const struct {
        const char *service;
        bool taken;
    } cases[] = {{"abcdefghijklmnop", true}, {"ABCDEFGHIJKLMNOP", true}, {"bbcdefghijklmnop", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.service);
        rend_data_free(conn->rend_data);
        conn->rend_data = rend_data_client_create(c.service, nullptr, nullptr, REND_NO_AUTH);
        EXPECT_EQ(c.taken ? joined : nullptr, best_joined());
    }
    rend_data_free(conn->rend_data);
}
