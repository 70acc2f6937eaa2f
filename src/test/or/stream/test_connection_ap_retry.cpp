#define CONNECTION_AP_PENDING_PRIVATE
#include "or/stream/connection_ap_retry.h"
#include "or/stream/connection_ap_pending.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/compat_socket.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_edge.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"
#include "support/client_stream.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"

namespace
{

/* The open circuits the fake circuit layer hands out, in order. */
std::vector<relay_path_t> paths;

/* Attaches a waiting stream as the circuit layer would: to the first circuit that still takes
 * new streams, starting the per-attempt clock. */
int attach_to_first_usable(entry_connection_t *conn)
{
    for (relay_path_t &p : paths) {
        // Skipping these is what makes a retry progress: expiry flags the circuit that did not
        // answer, so the next scan passes it and lands on a later one.
        if (p.origin->unusable_for_new_conns)
            continue;
        edge_connection_t *edge = ENTRY_TO_EDGE_CONN(conn);
        edge->on_circuit = p.origin;
        edge->cpath_layer = p.hops[0];
        // The stream becomes the head of the circuit's linked list, so its next pointer must take
        // the old head before p_streams is overwritten.
        edge->next_stream = p.origin->p_streams;
        p.origin->p_streams = edge;
        // An attempt's age counts from here, not from when the stream was made. A stream attached
        // at second 20 with a 15 second wait is due at 35.
        edge->timestamp_lastread = approx_time();
        edge->state = conn->socks_request->command == SOCKS_CMD_CONNECT ? AP_CONN_STATE_CONNECT_WAIT
                                                                         : AP_CONN_STATE_RESOLVE_WAIT;
        return 1;
    }
    // No usable circuit: the stream is left untouched, and still waiting.
    return 0;
}

// Gives each test known timeouts, empty connection lists and a controllable clock. Options and the
// cached time are process-wide, so whatever a test changes here has to be put back in TearDown.
class ConnectionApRetry : public ::testing::Test
{
  protected:
    // Passed to client_stream_new for each stream and handed to client_stream_teardown at the end,
    // so both must see the same list.
    std::vector<mox_socket_t> peers;
    time_t base_time = 0;
    int saved_socks_timeout = 0, saved_stream_timeout = 0, saved_leave = 0;

    void SetUp() override
    {
        fake_channel_test_setup();
        connection_lists_init();
        addressmap_init();
        or_options_t *options = get_options_mutable();
        // Several tests match addresses in log text, such as example.com:80, which scrubbing would
        // hide.
        options->SafeLogging_ = SAFELOG_SCRUB_NONE;
        saved_socks_timeout = options->SocksTimeout;
        saved_stream_timeout = options->CircuitStreamTimeout;
        saved_leave = options->LeaveStreamsUnattached;
        options->SocksTimeout = 120;
        // With zero here the built-in schedule applies, 10, 10 and then 15 seconds per attempt. A
        // nonzero value replaces it.
        options->CircuitStreamTimeout = 0;
        options->LeaveStreamsUnattached = 0;
        base_time = time(nullptr);
        update_approx_time(base_time);
        // The list outlives a fixture object, so circuits from an earlier test would otherwise be
        // offered to this one.
        paths.clear();
        connection_ap_set_attach_for_testing(attach_to_first_usable);
    }
    void TearDown() override
    {
        connection_ap_set_attach_for_testing(nullptr);
        client_stream_teardown(&peers);
        addressmap_free_all();
        connection_edge_free_all();
        or_options_t *options = get_options_mutable();
        options->SocksTimeout = saved_socks_timeout;
        options->CircuitStreamTimeout = saved_stream_timeout;
        options->LeaveStreamsUnattached = saved_leave;
        // Tests move the cached clock ahead by up to thousands of seconds, so it is set back to
        // real time for whatever runs next.
        update_approx_time(time(nullptr));
    }

    void build_paths(int n)
    {
        for (int i = 0; i < n; ++i) {
            relay_path_t p;
            relay_path_build(&p, 1);
            paths.push_back(p);
        }
    }
    /* A registered SOCKS 5 stream from an application, made at base_time. */
    entry_connection_t *stream(int state, uint8_t command = SOCKS_CMD_CONNECT)
    {
        entry_connection_t *e = client_stream_new(&peers, state, command);
        // Both stamps are set explicitly because the clock may already have moved. In a table test
        // the second stream is created while the cached time is still at the end of the first
        // case, yet its age has to start at zero.
        ENTRY_TO_CONN(e)->timestamp_created = base_time;
        ENTRY_TO_CONN(e)->timestamp_lastread = base_time;
        return e;
    }
    /* Runs the once-a-second work of the main loop (expiry, then the attach pass) for each
     * second from `from` to `to` after base_time, or until conn closes. The seconds at which the
     * stream was put on a circuit; *closed_at is the second it closed, or -1. */
    std::vector<int> run_seconds(entry_connection_t *conn, int from, int to, int *closed_at)
    {
        std::vector<int> attached_at;
        *closed_at = -1;
        const circuit_t *last = nullptr;
        for (int t = from; t <= to; ++t) {
            update_approx_time(base_time + t);
            // Expiry must come before the attach pass. A stream detached in this second is then
            // queued and attached again within the same second, which is why the expected attach
            // times equal the expiry times, with no gap of one second.
            connection_ap_expire_beginning();
            connection_ap_attach_pending(0);
            const circuit_t *now_on = ENTRY_TO_EDGE_CONN(conn)->on_circuit;
            // Checked before the attach is recorded, so the second in which the stream closes
            // never counts as a new attempt.
            if (ENTRY_TO_CONN(conn)->marked_for_close) {
                *closed_at = t;
                break;
            }
            // Comparing with the last circuit records a move once, not each second the stream
            // stays there. A stream attached before the call is recorded at the first second of
            // the run, as last starts out null.
            if (now_on && now_on != last) {
                if (last) {
                    // A move is legitimate only if the circuit left behind was closed to new
                    // streams; otherwise the attach function would have picked it again.
                    EXPECT_TRUE(CONST_TO_ORIGIN_CIRCUIT(last)->unusable_for_new_conns) << t;
                }
                attached_at.push_back(t);
                last = now_on;
            }
        }
        return attached_at;
    }
    static std::string written(entry_connection_t *e)
    {
        return client_stream_written(e);
    }
};

// The age limit is tested when an attempt runs out, not in between. In the first case the attempt
// begun at 110 is still allowed, since 110 is under 120, and the stream closes when it expires at
// 125. With 30 second attempts the expiry at 120 meets the limit exactly and closes the stream.
TEST_F(ConnectionApRetry, AnUnansweredStreamMovesOnUntilSocksTimeoutThenTimesOut)
{
    struct {
        int circuit_stream_timeout;
        std::vector<int> attached_at;
        int closed_at;
        // Retries after a 10 second wait are logged at info, and those after longer waits at
        // notice. The first case has two of the former, at 10 and 20, and six of the latter, from
        // 35 to 110, making eight retries for nine attaches.
        int info_retries, notice_retries;
    } cases[] = {
        /* 10 s twice, then 15 s each; never past the 120 s SocksTimeout */
        {0, {0, 10, 20, 35, 50, 65, 80, 95, 110}, 125, 2, 6},
        {30, {0, 30, 60, 90}, 120, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.circuit_stream_timeout);
        get_options_mutable()->CircuitStreamTimeout = c.circuit_stream_timeout;
        // Each attempt uses up a circuit, and the longest case needs nine, so ten never run out.
        build_paths(10);
        entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
        connection_ap_mark_as_pending_circuit(conn);
        log_capture logs;
        int closed_at = 0;
        EXPECT_EQ(c.attached_at, run_seconds(conn, 0, 200, &closed_at));
        EXPECT_EQ(c.closed_at, closed_at);
        EXPECT_EQ(c.info_retries, logs.count(LOG_INFO, LD_APP, "Retrying on a new circuit."));
        EXPECT_EQ(c.notice_retries, logs.count(LOG_NOTICE, LD_APP, "Retrying on a new circuit."));
        EXPECT_EQ(c.attached_at.size() - 1, conn->num_socks_retries);
        EXPECT_EQ(END_STREAM_REASON_TIMEOUT, ENTRY_TO_EDGE_CONN(conn)->end_reason);
        /* SOCKS 5 "TTL expired": the application learns it was a time-out. */
        EXPECT_EQ(std::string("\x05\x06", 2), written(conn).substr(0, 2));
        // The used circuits are unlinked from their streams and dropped, so the next case starts
        // with ten fresh ones.
        relay_path_detach_streams();
        paths.clear();
    }
}

// Runs expiry without the attach pass that normally follows, so the stream can be inspected
// between its two circuits.
TEST_F(ConnectionApRetry, ARetryEndsTheOldAttemptAndQueuesTheStreamAgain)
{
    build_paths(2);
    entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
    connection_ap_mark_as_pending_circuit(conn);
    connection_ap_attach_pending(0);
    origin_circuit_t *first = paths[0].origin;
    ASSERT_EQ(first, ENTRY_TO_EDGE_CONN(conn)->on_circuit);
    // Stands for data the application sent before the stream was connected. After the retry the
    // same five bytes must be in the sending buffer, ready for the next circuit.
    conn->pending_optimistic_data = buf_new();
    ASSERT_EQ(5, write_to_buf("GET /", 5, conn->pending_optimistic_data));

    update_approx_time(base_time + 10);
    connection_ap_expire_beginning();
    edge_connection_t *edge = ENTRY_TO_EDGE_CONN(conn);
    EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, edge->state);
    EXPECT_EQ(nullptr, edge->on_circuit);
    EXPECT_EQ(nullptr, first->p_streams);
    EXPECT_TRUE(first->unusable_for_new_conns);
    EXPECT_TRUE(connection_ap_is_pending_for_testing(conn));
    /* The END went out, but the stream may end once more on its next circuit. */
    EXPECT_FALSE(edge->edge_has_sent_end);
    EXPECT_EQ(0, edge->end_reason);
    // The clock restarts at the detach, so time spent waiting for a circuit is not charged to the
    // attempt that timed out.
    EXPECT_EQ(base_time + 10, edge->timestamp_lastread);
    ASSERT_NE(nullptr, conn->sending_optimistic_data);
    EXPECT_EQ(5u, buf_datalen(conn->sending_optimistic_data));
    cell_t cell;
    // A cell on the old circuit's channel shows that the far side was told, even though the
    // stream's own end flags have been cleared again.
    EXPECT_TRUE(relay_path_take_cell(paths[0].client_chan, &cell));
}

// A second usable circuit is available throughout, so staying put is a choice of the expiry code
// and not for lack of somewhere to go.
TEST_F(ConnectionApRetry, AnOnionStreamIsNeverMovedAndGivesUpAfterSocksTimeout)
{
    build_paths(2);
    paths[0].origin->purpose = CIRCUIT_PURPOSE_C_REND_JOINED;
    entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
    auto *rend = static_cast<rend_data_t *>(mox_malloc_zero(sizeof(rend_data_t)));
    strlcpy(rend->onion_address, "abcdefghijklmnop", sizeof(rend->onion_address));
    ENTRY_TO_EDGE_CONN(conn)->rend_data = rend;
    ASSERT_EQ(1, attach_to_first_usable(conn));
    log_capture logs;
    int closed_at = 0;
    // The stream was attached by hand at second 0 and the run begins at 1, so the single entry is
    // that first sighting. A move would add a second entry.
    EXPECT_EQ(std::vector<int>{1}, run_seconds(conn, 1, 200, &closed_at));
    EXPECT_EQ(120, closed_at);
    EXPECT_EQ(0, conn->num_socks_retries);
    EXPECT_FALSE(paths[0].origin->unusable_for_new_conns);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_REND,
                            "Rend stream is 120 seconds late. Giving up on address "
                            "'abcdefghijklmnop.onion'."));
    EXPECT_EQ(END_STREAM_REASON_TIMEOUT, ENTRY_TO_EDGE_CONN(conn)->end_reason);
}

// The limit is inclusive: at 119 seconds a stream survives and at 120 it is closed. An open stream
// is exempt at any of these ages, here 9999 seconds.
TEST_F(ConnectionApRetry, StreamsNotYetOnACircuitGiveUpAfterSocksTimeout)
{
    struct {
        int state;
        bool internal;
        int age;
        bool closed;
        int severity;
    } cases[] = {
        {AP_CONN_STATE_SOCKS_WAIT, false, 119, false, LOG_NOTICE},
        {AP_CONN_STATE_SOCKS_WAIT, false, 120, true, LOG_NOTICE},
        {AP_CONN_STATE_CIRCUIT_WAIT, true, 121, true, LOG_INFO},
        {AP_CONN_STATE_CONTROLLER_WAIT, false, 300, true, LOG_NOTICE},
        {AP_CONN_STATE_NATD_WAIT, false, 120, true, LOG_NOTICE},
        {AP_CONN_STATE_OPEN, false, 9999, false, LOG_NOTICE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        entry_connection_t *conn = stream(c.state);
        // An unspecified address and port 0 mark the stream as one without an application behind
        // it, for which giving up is logged at info instead of notice.
        if (c.internal) {
            mox_addr_make_unspec(&ENTRY_TO_CONN(conn)->addr);
            ENTRY_TO_CONN(conn)->port = 0;
        }
        conn->socks_request->has_finished = c.state == AP_CONN_STATE_OPEN;
        update_approx_time(base_time + c.age);
        log_capture logs;
        connection_ap_expire_beginning();
        EXPECT_EQ(c.closed, (bool)ENTRY_TO_CONN(conn)->marked_for_close);
        // Exactly one message is expected although streams closed by earlier cases may still be
        // listed, so a stream already marked must not be given up twice.
        EXPECT_EQ(c.closed ? 1 : 0,
                  logs.count(c.severity, LD_APP, "to get a connection to example.com:80. Giving up."));
        // Survivors are closed by hand, or a later case would expire them too. The stream left at
        // 119 seconds would reach 120 in the next case and add a second message to its count.
        if (c.closed) {
            EXPECT_EQ(END_STREAM_REASON_TIMEOUT, ENTRY_TO_EDGE_CONN(conn)->end_reason);
        } else {
            /* An open stream must have a hop; this one never had a circuit at all. */
            ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_SOCKS_WAIT;
            ENTRY_TO_EDGE_CONN(conn)->edge_has_sent_end = 1;
            ENTRY_TO_EDGE_CONN(conn)->end_reason = END_STREAM_REASON_DONE;
            connection_mark_for_close(ENTRY_TO_CONN(conn));
        }
    }
}

/* Without a consensus no circuit comes: the user is told why once, not once per stream. */
TEST_F(ConnectionApRetry, StreamsGivenUpForWantOfDirectoryInformationSaySoOnce)
{
    entry_connection_t *a = stream(AP_CONN_STATE_CIRCUIT_WAIT);
    entry_connection_t *b = stream(AP_CONN_STATE_CIRCUIT_WAIT);
    update_approx_time(base_time + 120);
    log_capture logs;
    connection_ap_expire_beginning();
    EXPECT_TRUE(ENTRY_TO_CONN(a)->marked_for_close);
    EXPECT_TRUE(ENTRY_TO_CONN(b)->marked_for_close);
    // Both streams expire in the same pass and each gets its own message, while the explanation
    // below appears in just one of them.
    EXPECT_EQ(2, logs.count(LOG_NOTICE, LD_APP, "Giving up."));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_APP,
                            "because we don't have enough directory information to build "
                            "circuits yet"));
}

// The state says a reply is awaited but no circuit is linked, so there is nothing to detach from
// or retry. The stream closes at the first 10 second expiry, long before SocksTimeout.
TEST_F(ConnectionApRetry, AWaitingStreamThatLostItsCircuitTimesOut)
{
    entry_connection_t *conn = stream(AP_CONN_STATE_CONNECT_WAIT);
    update_approx_time(base_time + 10);
    log_capture logs;
    connection_ap_expire_beginning();
    EXPECT_TRUE(ENTRY_TO_CONN(conn)->marked_for_close);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, "but lost its circ."));
    EXPECT_EQ(END_STREAM_REASON_TIMEOUT, ENTRY_TO_EDGE_CONN(conn)->end_reason);
}

// A detached stream normally goes to the controller, off the pending list. A directory tunnel goes
// back to waiting for a circuit and is queued.
TEST_F(ConnectionApRetry, WithStreamsLeftUnattachedTheControllerDecidesExceptForTunnels)
{
    struct {
        bool begindir;
        int state;
        bool pending;
    } cases[] = {
        {false, AP_CONN_STATE_CONTROLLER_WAIT, false},
        {true, AP_CONN_STATE_CIRCUIT_WAIT, true},
    };
    get_options_mutable()->LeaveStreamsUnattached = 1;
    build_paths(1);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.begindir);
        entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
        conn->use_begindir = c.begindir;
        // Both cases share the one circuit, so this also shows that detaching does not itself make
        // a circuit unusable; the expiry code does that separately.
        ASSERT_EQ(1, attach_to_first_usable(conn));
        EXPECT_EQ(0, connection_ap_detach_retriable(conn, paths[0].origin, END_STREAM_REASON_TIMEOUT));
        EXPECT_EQ(c.state, ENTRY_TO_CONN(conn)->state);
        EXPECT_EQ(c.pending, connection_ap_is_pending_for_testing(conn));
        EXPECT_EQ(nullptr, ENTRY_TO_EDGE_CONN(conn)->on_circuit);
    }
}

TEST_F(ConnectionApRetry, ADetachFoundWaitingForACircuitLeavesThePendingList)
{
    get_options_mutable()->LeaveStreamsUnattached = 1;
    build_paths(1);
    entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
    connection_ap_mark_as_pending_circuit(conn);
    // Linked by hand because the attach function would also change the state. The point is a
    // stream that is on a circuit while still in CIRCUIT_WAIT and still queued.
    ENTRY_TO_EDGE_CONN(conn)->on_circuit = paths[0].origin;
    ENTRY_TO_EDGE_CONN(conn)->next_stream = paths[0].origin->p_streams;
    paths[0].origin->p_streams = ENTRY_TO_EDGE_CONN(conn);
    log_capture logs;
    EXPECT_EQ(0, connection_ap_detach_retriable(conn, paths[0].origin, END_STREAM_REASON_MISC));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "was unexpectedly in circuit_wait."));
    // Left on the list, a stream now owned by the controller would be picked up by the next attach
    // pass.
    EXPECT_FALSE(connection_ap_is_pending_for_testing(conn));
    EXPECT_EQ(AP_CONN_STATE_CONTROLLER_WAIT, ENTRY_TO_CONN(conn)->state);
}

TEST_F(ConnectionApRetry, AFailedRelayConnectionClosesTheOneHopStreamsThatWantedIt)
{
    const std::string hex_a(HEX_DIGEST_LEN, 'A');
    const std::string zero(HEX_DIGEST_LEN, '0');
    char digest_a[DIGEST_LEN], digest_zero[DIGEST_LEN] = {0};
    memset(digest_a, 0xaa, DIGEST_LEN);
    extend_info_t exit_info{};
    ASSERT_EQ(AF_INET, mox_addr_parse(&exit_info.addr, "192.0.2.9"));
    exit_info.port = 9001;
    cpath_build_state_t state{};
    // The state merely borrows this stack object, so both have to live until the last case has
    // run.
    state.chosen_exit = &exit_info;
    struct {
        const char *why;
        std::string name;
        bool onehop;
        const char *address;
        uint16_t port;
        const char *failed;
        cpath_build_state_t *build_state;
        bool closed;
    } cases[] = {
        {"by digest", "$" + hex_a, true, "example.com", 80, digest_a, nullptr, true},
        {"another relay", "$" + hex_a, true, "example.com", 80, digest_zero, nullptr, false},
        {"not one-hop", "$" + hex_a, false, "example.com", 80, digest_a, nullptr, false},
        {"by address", "$" + zero, true, "192.0.2.9", 9001, digest_zero, &state, true},
        {"other port", "$" + zero, true, "192.0.2.9", 9030, digest_zero, &state, false},
        {"no plan", "$" + zero, true, "192.0.2.9", 9001, digest_zero, nullptr, false},
        {"not a digest", "exitrelay", true, "example.com", 80, digest_zero, &state, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
        conn->want_onehop = c.onehop;
        conn->chosen_exit_name = mox_strdup(c.name.c_str());
        strlcpy(conn->socks_request->address, c.address, MAX_SOCKS_ADDR_LEN);
        conn->socks_request->port = c.port;
        log_capture logs;
        connection_ap_fail_onehop(c.failed, c.build_state);
        EXPECT_EQ(c.closed, (bool)ENTRY_TO_CONN(conn)->marked_for_close);
        EXPECT_EQ(c.closed ? 1 : 0,
                  logs.count(LOG_INFO, LD_APP, "because the OR conn just failed."));
        if (c.closed) {
            EXPECT_EQ(END_STREAM_REASON_TIMEOUT, ENTRY_TO_EDGE_CONN(conn)->end_reason);
        } else {
            // A stream left open could match a later case. The one from "another relay" names
            // digest A and wants one hop, so the failure of digest A in "not one-hop" would close
            // it and break the expected count of zero.
            connection_mark_unattached_ap(conn, END_STREAM_REASON_MISC);
        }
    }
}

// Adds one known relay to the node list and an extend_info_t with the same identity digest, so the
// tests can report that relay's failure and bind streams to it by hex digest or by nickname.
class ExitEnclaves : public ConnectionApRetry
{
  protected:
    routerinfo_t ri{};
    extend_info_t info{};
    std::string hex;

    void SetUp() override
    {
        ConnectionApRetry::SetUp();
        memset(ri.cache_info.identity_digest, 0x5a, DIGEST_LEN);
        ri.nickname = const_cast<char *>("exitrelay");
        ASSERT_NE(nullptr, nodelist_set_routerinfo(&ri, nullptr));
        memcpy(info.identity_digest, ri.cache_info.identity_digest, DIGEST_LEN);
        char h[HEX_DIGEST_LEN + 1];
        base16_encode(h, sizeof(h), ri.cache_info.identity_digest, DIGEST_LEN);
        hex = h;
    }
    void TearDown() override
    {
        // The node list was given a pointer to ri, a member of this fixture, so it is emptied
        // while that member still exists.
        nodelist_free_all();
        ConnectionApRetry::TearDown();
    }
    entry_connection_t *bound_stream(const char *exit_name)
    {
        entry_connection_t *conn = stream(AP_CONN_STATE_CIRCUIT_WAIT);
        conn->chosen_exit_name = mox_strdup(exit_name);
        return conn;
    }
};

// The budget of five drops by one per failure, going 4, 3, 2, 1. The fifth failure brings it to
// zero, and then both the exit name and the tracked mapping go, leaving the stream open and free
// to use another exit.
TEST_F(ExitEnclaves, ATrackedExitIsKeptForFourFailuresAndReleasedAtTheFifth)
{
    const std::string mapped = "example.com." + hex + ".exit";
    // The half-hour lifetime is never reached because the clock stands still in this test, so the
    // mapping can vanish only through the failures.
    addressmap_register("example.com", mox_strdup(mapped.c_str()), approx_time() + 1800,
                        ADDRMAPSRC_TRACKEXIT, 0, 0);
    entry_connection_t *conn = bound_stream(hex.c_str());
    conn->chosen_exit_retries = 5;
    // Bound to a different digest, this stream shows that a failure is charged just to streams
    // that chose the failed relay.
    entry_connection_t *elsewhere = bound_stream(std::string(HEX_DIGEST_LEN, 'B').c_str());
    elsewhere->chosen_exit_retries = 5;
    for (int failure = 1; failure <= 4; ++failure) {
        circuit_discard_optional_exit_enclaves(&info);
        EXPECT_EQ(5 - failure, (int)conn->chosen_exit_retries) << failure;
        ASSERT_NE(nullptr, conn->chosen_exit_name);
        EXPECT_TRUE(addressmap_have_mapping("example.com", 0));
    }
    circuit_discard_optional_exit_enclaves(&info);
    EXPECT_EQ(0, (int)conn->chosen_exit_retries);
    EXPECT_EQ(nullptr, conn->chosen_exit_name);
    EXPECT_FALSE(addressmap_have_mapping("example.com", 0));
    EXPECT_FALSE(ENTRY_TO_CONN(conn)->marked_for_close);
    EXPECT_EQ(5, (int)elsewhere->chosen_exit_retries);
}

// No retry budget is set here: one failure clears both the name and the optional flag. Both
// streams name the same relay, so a single log line proves that the required one was passed over.
TEST_F(ExitEnclaves, AnOptionalExitIsGivenUpAtOnce)
{
    entry_connection_t *conn = bound_stream("exitrelay");
    conn->chosen_exit_optional = 1;
    entry_connection_t *required = bound_stream("exitrelay");
    log_capture logs;
    circuit_discard_optional_exit_enclaves(&info);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, "Giving up on enclave exit 'exitrelay'"));
    EXPECT_FALSE(conn->chosen_exit_optional);
    EXPECT_EQ(nullptr, conn->chosen_exit_name);
    /* A stream that requires its exit is left for the attach to refuse. */
    EXPECT_STREQ("exitrelay", required->chosen_exit_name);
}

} // namespace
