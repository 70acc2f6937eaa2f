/*
 * Drives the connection array, the close pass, linked connections and the per-second duties
 * directly, with socket pairs and recording handlers instead of a network. MainLoopTest installs
 * the log capture and the input handlers, so a test acts on connections, runs a pass or one turn
 * of the loop, and then compares buffers, array slots and the recorded lines and bytes.
 * PerSecondTest adds a clock that moves only when a test changes it, and channels living on the
 * test's stack. The recorders, the options and the token buckets are process-wide state, so the
 * set-ups clear what they record into and whatever a test or fixture changes in the options or
 * buckets is put back.
 */
#define CONNECTION_RW_PRIVATE
#define MAIN_LOOP_PRIVATE
#define DI_OPS_PRIVATE
#define TOKEN_BUCKET_PRIVATE
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/app/app_second.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/config/config.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/token_bucket.h"
#include "or/link/connection_or.h"
#include "or/control/control.h"
#include "or/directory/directory.h"
#include "or/or.h"
#include "or/config/statefile.h"
#include "or/relay/router.h"
#include "common/util_string.h"
#include "support/test_options.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/control/control_connection_st.h"
#include "or/directory/dir_purpose_st.h"

#include <gtest/gtest.h>

#include <event2/event.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <sys/stat.h>
#include <string>
#include <tuple>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

// One captured message. The text is copied into a string, so it outlives the logger's own buffer.
struct LoggedLine {
    int severity;
    std::string msg;
};
// Grows until a test or SetUp() clears it, so counts taken later in a test include the lines of
// its earlier steps.
std::vector<LoggedLine> logged;

// Registered once for the whole range from LOG_DEBUG to LOG_ERR; filtering by severity is left to
// count_logged().
void capture(int severity, log_domain_mask_t, const char *msg)
{
    logged.push_back({severity, msg});
}

// Counts lines with exactly this severity that contain text anywhere. A more serious line with the
// same text does not count, which lets the tests tell info from notice.
int count_logged(int severity, const std::string &text)
{
    // Messages may still be queued for the callback; without this flush a line just logged could
    // be missed and the count would be too low.
    flush_pending_log_callbacks();
    int n = 0;
    for (const auto &l : logged)
        if (l.severity == severity && l.msg.find(text) != std::string::npos)
            ++n;
    return n;
}

/* What the per-type handlers saw: input bytes per connection and the ends of input. */
struct Seen {
    // Serves as an identity to compare with. The connection may have been freed since, so it must
    // not be dereferenced.
    connection_t *conn;
    std::string bytes;
};
std::vector<Seen> seen_input;
// Pointers to compare only, like those in seen_input: the close pass may free a connection right
// after its entry is made.
std::vector<connection_t *> seen_eof;

/* Takes everything that arrived, as a stream's processing would. */
int record_inbuf(connection_t *conn, int)
{
    // The length is taken once and the whole buffer is drained, so one call leaves at most one
    // entry however many writes filled the buffer.
    size_t n = buf_datalen(conn->inbuf);
    // A call with nothing buffered leaves no trace, so the size of seen_input counts only
    // deliveries that carried bytes.
    if (n) {
        std::string s(n, '\0');
        (void)fetch_from_buf(s.data(), n, conn->inbuf);
        seen_input.push_back({conn, s});
    }
    return 0;
}

/* The end of input closes the connection, as every type's own handler does. */
int record_eof(connection_t *conn)
{
    // Recorded before marking. The mark only flags the connection; a later close pass frees it.
    seen_eof.push_back(conn);
    connection_mark_for_close(conn);
    return 0;
}

// Common fixture: each test starts with fresh connection lists, empty recorders and the recording
// handlers in place, and ends with its connections freed and its peer sockets closed.
class MainLoopTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The log callbacks, options and hash key belong to the process, not to one test.
        // Registering capture again for each test would store every line several times and break
        // the exact counts.
        static bool once = false;
        if (!once) {
            init_logging(1);
            log_severity_list_t all;
            set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
            add_callback_log(&all, capture);
            log_severity_list_t errors;
            set_log_severity_config(LOG_ERR, LOG_ERR, &errors);
            // Errors also go to standard error, so they show up in the test output and not just in
            // the captured lines.
            add_stream_log(&errors, "<stderr>", STDERR_FILENO);
            /* Reading and writing consult the options (rate limiting, byte counting), which a
             * running process always has: install the defaults of a fresh record. */
            ASSERT_NO_FATAL_FAILURE(install_test_options_once());
            /* Failed OR connections are counted in a hashed map. */
            if (!siphash_global_key_is_set()) {
                // A fixed key keeps the hashing the same from run to run.
                sipkey k = {0x0123456789abcdefull, 0xfedcba9876543210ull};
                siphash_set_global_key(&k);
            }
            once = true;
        }
        connection_lists_init();
        connection_set_inbuf_handlers_for_testing(record_inbuf, record_eof);
        seen_input.clear();
        seen_eof.clear();
        // Lines still queued from the previous test are delivered first and then dropped; clearing
        // alone would let them turn up in this test's counts.
        flush_pending_log_callbacks();
        logged.clear();
    }
    void TearDown() override
    {
        // Each connection owns its end of a socket pair, so only the far ends, collected in peers,
        // are closed by hand below.
        connection_free_all();
        connection_set_inbuf_handlers_for_testing(nullptr, nullptr);
        for (mox_socket_t s : peers)
            (void)mox_close_socket(s);
    }

    /* A directory connection (client side) and an exit stream, the two ends of a tunnelled
     * directory request, both registered and reading from their link. */
    void make_linked_pair(connection_t **a_out, connection_t **b_out)
    {
        // Neither end gets a socket. Bytes pass between them by way of the link, moved by the main
        // loop rather than by socket events.
        connection_t *a = connection_new(CONN_TYPE_DIR, AF_INET);
        a->state = DIR_CONN_STATE_CLIENT_SENDING;
        a->purpose = DIR_PURPOSE_MIN_;
        connection_t *b = connection_new(CONN_TYPE_EXIT, AF_INET);
        b->state = EXIT_CONN_STATE_OPEN;
        b->purpose = EXIT_PURPOSE_CONNECT;
        // The link must exist before connection_add(), which aborts on a connection that has
        // neither a socket nor a link and is no DNS request.
        connection_link_connections(a, b);
        connection_add(a);
        connection_add(b);
        // Output wakes a partner only if that partner wants to read, so both ends ask for input
        // here and data can flow in either direction.
        connection_start_reading(a);
        connection_start_reading(b);
        *a_out = a;
        *b_out = b;
    }

    /* A registered control connection on one end of a socket pair; the other end is kept for
     * the test and closed at tear-down. */
    connection_t *make_socket_conn(int sndbuf = 0)
    {
        // fds[0] becomes the connection's own socket and fds[1] stays with the test. A non-zero
        // sndbuf shrinks the sending side so that a large output cannot leave in a single write.
        mox_socket_t fds[2];
        EXPECT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        EXPECT_EQ(0, set_socket_nonblocking(fds[0]));
        // The test's end is non-blocking too: the tests read it in loops that end when recv() has
        // nothing more, and on a blocking socket such a loop would hang.
        EXPECT_EQ(0, set_socket_nonblocking(fds[1]));
        if (sndbuf)
            (void)setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        connection_t *conn = connection_new(CONN_TYPE_CONTROL, AF_UNIX);
        conn->state = CONTROL_CONN_STATE_OPEN;
        conn->s = fds[0];
        // A heap copy, since the connection frees its address itself. The text shows up in the
        // close pass's log line, where a test looks for it.
        conn->address = mox_strdup("local");
        connection_add(conn);
        // Tests find the far end of the connection made last as peers.back(). One that closes it
        // early must also remove it from the vector.
        peers.push_back(fds[1]);
        return conn;
    }

    // Far ends still open, closed by TearDown().
    std::vector<mox_socket_t> peers;
};

/* Every registered connection sits in its own slot. */
void expect_slots_consistent()
{
    smartlist_t *conns = get_connection_array();
    for (int i = 0; i < smartlist_len(conns); ++i) {
        auto *c = smartlist_get_as<connection_t>(conns, i);
        // A failed ASSERT only leaves this helper, not the calling test; a caller that must stop
        // as well wraps the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(i, c->conn_array_index);
        ASSERT_TRUE(connection_in_array(c));
    }
}

TEST_F(MainLoopTest, RegisteringGivesSlotsAndIdleEvents)
{
    connection_t *conn = make_socket_conn();
    EXPECT_EQ(0, conn->conn_array_index);
    EXPECT_TRUE(connection_in_array(conn));
    ASSERT_NE(nullptr, conn->read_event);
    ASSERT_NE(nullptr, conn->write_event);
    /* Created, not added: the connection's code decides when to watch. */
    EXPECT_FALSE(connection_is_reading(conn));
    // Registering makes both events but adds neither, so a connection stays silent until its own
    // code asks for reading or writing.
    EXPECT_FALSE(connection_is_writing(conn));

    /* A DNS-port stream is registered without events. */
    entry_connection_t *dns = entry_connection_new(CONN_TYPE_AP, AF_INET);
    TO_CONN(dns)->state = AP_CONN_STATE_RESOLVE_WAIT;
    // Has to be set before connection_add(): this stream has no socket and no link, and the flag
    // is what makes registering it legal.
    dns->is_dns_request = 1;
    connection_add(TO_CONN(dns));
    EXPECT_EQ(1, TO_CONN(dns)->conn_array_index);
    EXPECT_EQ(nullptr, TO_CONN(dns)->read_event);
    EXPECT_EQ(nullptr, TO_CONN(dns)->write_event);
    /* Its interest cannot change, and trying is no error. */
    connection_start_reading(TO_CONN(dns));
    connection_stop_writing(TO_CONN(dns));
    // The same calls on an ordinary connection without events do warn, as InterestFollowsTheEvents
    // shows; the DNS request is the exception.
    EXPECT_EQ(0, count_logged(LOG_WARN, "Event missing on connection"));
}

using MainLoopDeathTest = MainLoopTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is what the alias
// of the fixture is for.
TEST_F(MainLoopDeathTest, RegisteringTwiceOrWithoutMeansIsFatal)
{
    // In this style the child process starts the test binary afresh and runs this test up to the
    // fatal statement, instead of going on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    connection_t *conn = make_socket_conn();
    // The pattern is matched against what the dying child prints to standard error. The parent
    // carries on with conn still registered once.
    EXPECT_DEATH(connection_add(conn), "conn_array_index == -1");
    connection_t *loose = connection_new(CONN_TYPE_DIR, AF_INET);
    EXPECT_DEATH(connection_add(loose), "is_dns_request");
    // Only the child tried to register it; here it never entered the array, so tear-down would not
    // find it and it is freed by hand.
    connection_free(loose);
}

TEST_F(MainLoopTest, RemovalMovesOnlyTheLastConnection)
{
    std::vector<connection_t *> conns;
    for (int i = 0; i < 4; ++i) {
        connection_t *c = connection_new(CONN_TYPE_CONTROL, AF_INET);
        c->state = CONTROL_CONN_STATE_OPEN;
        // Marked as linked, though without a partner, so that connection_add() accepts it without
        // a socket.
        c->linked = 1;
        connection_add(c);
        conns.push_back(c);
    }
    /* The last one goes: the others keep their slots. */
    connection_remove(conns[3]);
    // Removal does not free: the connection is still readable, with its slot back at -1 and its
    // events gone.
    EXPECT_EQ(-1, conns[3]->conn_array_index);
    EXPECT_FALSE(connection_in_array(conns[3]));
    EXPECT_EQ(nullptr, conns[3]->read_event);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(i, conns[i]->conn_array_index);
    /* A middle one goes: the former last one takes its slot. */
    connection_remove(conns[0]);
    // Slots were 0, 1, 2. Taking out slot 0 moves the connection from slot 2 into the gap, and the
    // one in slot 1 stays put. Code that walks the array while removing must therefore look at the
    // same slot again.
    EXPECT_EQ(0, conns[2]->conn_array_index);
    EXPECT_EQ(1, conns[1]->conn_array_index);
    expect_slots_consistent();
    // Once removed, these two belong to the test; the other two are still registered and are freed
    // at tear-down.
    connection_free(conns[3]);
    connection_free(conns[0]);
}

// Compares the array with a plain vector over 3000 random steps. The vector keeps its own order,
// so only the size, the membership and each connection's own slot number are compared.
TEST_F(MainLoopTest, ArrayKeepsItsSlotsUnderChurn)
{
    // With a fixed seed the generator gives the same sequence on each run, so a failure can be
    // repeated.
    std::mt19937 rng(20261221);
    std::vector<connection_t *> reference;
    for (int step = 0; step < 3000; ++step) {
        // An empty reference forces an addition, which also keeps the modulo below from dividing
        // by zero. At 55 in 100 the array tends to grow, by about one connection in ten steps,
        // until it meets the limit of 200.
        const bool add = reference.empty() || (rng() % 100) < 55;
        // At 200 connections a draw that meant to add falls through to the removal branch, so each
        // step still changes the array.
        if (add && reference.size() < 200) {
            connection_t *c = connection_new(CONN_TYPE_CONTROL, AF_INET);
            c->state = CONTROL_CONN_STATE_OPEN;
            c->linked = 1;
            connection_add(c);
            reference.push_back(c);
        } else {
            const size_t victim = rng() % reference.size();
            connection_t *c = reference[victim];
            reference.erase(reference.begin() + (long)victim);
            if (rng() % 2) {
                connection_remove(c);
                EXPECT_EQ(-1, c->conn_array_index);
                connection_free(c);
            } else {
                /* The close pass is the other way out of the array. */
                connection_mark_for_close(c);
                // Frees c, so unlike the other branch nothing may read it afterwards.
                close_closeable_connections();
            }
        }
        smartlist_t *conns = get_connection_array();
        ASSERT_EQ((int)reference.size(), smartlist_len(conns));
        for (connection_t *c : reference)
            ASSERT_TRUE(connection_in_array(c));
        ASSERT_NO_FATAL_FAILURE(expect_slots_consistent());
    }
}

TEST_F(MainLoopTest, InterestFollowsTheEvents)
{
    connection_t *conn = make_socket_conn();
    connection_start_reading(conn);
    EXPECT_TRUE(connection_is_reading(conn));
    // The mask replaces the whole interest instead of adding to it: asking for WRITE_EVENT alone
    // switches reading off, and 0 switches off both.
    connection_watch_events(conn, WRITE_EVENT);
    EXPECT_FALSE(connection_is_reading(conn));
    EXPECT_TRUE(connection_is_writing(conn));
    connection_watch_events(conn, READ_EVENT | WRITE_EVENT);
    EXPECT_TRUE(connection_is_reading(conn));
    EXPECT_TRUE(connection_is_writing(conn));
    connection_watch_events(conn, 0);
    EXPECT_FALSE(connection_is_reading(conn));
    EXPECT_FALSE(connection_is_writing(conn));

    /* A connection without its events is reported and left alone. */
    connection_t *unregistered = connection_new(CONN_TYPE_CONTROL, AF_INET);
    unregistered->state = CONTROL_CONN_STATE_OPEN;
    connection_start_reading(unregistered);
    // Exactly one warning and one backtrace line for the one call: the missing event is reported,
    // and the call returns without crashing.
    EXPECT_EQ(1, count_logged(LOG_WARN, "Event missing on connection"));
    EXPECT_EQ(1, count_logged(LOG_WARN, "Backtrace attached."));
    connection_free(unregistered);
}

TEST_F(MainLoopTest, WritingWakesTheReadingPartnerOnlyWithData)
{
    connection_t *a, *b;
    // From here a is the writer and b the reader whose place on the active list is watched.
    make_linked_pair(&a, &b);
    smartlist_t *active = get_active_linked_connection_list();

    /* Nothing pending: the partner stays asleep. */
    connection_start_writing(a);
    // The intention to write is remembered even with an empty buffer, but it is not enough to put
    // the partner on the active list.
    EXPECT_TRUE(a->writing_to_linked_conn);
    EXPECT_FALSE(b->active_on_link);
    EXPECT_EQ(0, smartlist_len(active));

    connection_write_to_buf("ping", 4, a);
    EXPECT_TRUE(b->active_on_link);
    // Linked connections have no socket event that could wake the loop, so activating one asks the
    // loop to end its current turn and serve the list.
    EXPECT_TRUE(main_loop_called_once());
    connection_start_writing(a);
    connection_write_to_buf("ping", 4, a);
    // Two writes and a repeated start leave b on the list once; a second entry would have it
    // served twice.
    EXPECT_EQ(1, smartlist_len(active));

    connection_stop_writing(a);
    // Stopping the writer puts the reader back to sleep although 8 bytes, two times \"ping\", are
    // still waiting in the output buffer.
    EXPECT_FALSE(b->active_on_link);
    EXPECT_EQ(0, smartlist_len(active));
}

TEST_F(MainLoopTest, LinkedPairPassesBytesWithinOneTurn)
{
    connection_t *a, *b;
    make_linked_pair(&a, &b);
    const std::string request = "GET /mox/status-vote/current/consensus HTTP/1.0\r\n\r\n";
    connection_write_to_buf(request.data(), request.size(), a);

    // One turn moves a's output into b's input buffer and runs b's input handler, all without a
    // socket.
    ASSERT_EQ(0, run_main_loop_once());
    ASSERT_EQ(1u, seen_input.size());
    EXPECT_EQ(b, seen_input[0].conn);
    EXPECT_EQ(request, seen_input[0].bytes);
    EXPECT_EQ(0u, a->outbuf_flushlen);
    /* The partner's output is drained, so the reader sleeps again. */
    EXPECT_FALSE(b->active_on_link);
    EXPECT_EQ(0, smartlist_len(get_active_linked_connection_list()));

    /* And back, in the next turn. */
    connection_write_to_buf("HTTP/1.0 200 OK\r\n\r\n", 19, b);
    // The reply takes the same path the other way round, which shows that the first turn left both
    // ends ready for use.
    ASSERT_EQ(0, run_main_loop_once());
    ASSERT_EQ(2u, seen_input.size());
    EXPECT_EQ(a, seen_input[1].conn);
    EXPECT_EQ("HTTP/1.0 200 OK\r\n\r\n", seen_input[1].bytes);
    // Running out of data on a link is not the end of input; that comes only when the partner goes
    // away.
    EXPECT_TRUE(seen_eof.empty());
}

/* Which end is marked, and whether it leaves output behind for its partner. */
class MarkEitherEnd : public MainLoopTest,
                      public ::testing::WithParamInterface<std::tuple<bool, bool>>
{
};

// Runs for each of the four combinations of the marked end and pending output. Freeing one end
// must neither lose its last bytes nor leave the other end with a dangling link.
TEST_P(MarkEitherEnd, ClosePassFreesBothEnds)
{
    const bool mark_a = std::get<0>(GetParam());
    const bool last_words = std::get<1>(GetParam());
    connection_t *a, *b;
    make_linked_pair(&a, &b);
    connection_t *marked = mark_a ? a : b;
    connection_t *other = mark_a ? b : a;
    if (last_words)
        connection_write_to_buf("last words", 10, marked);
    connection_mark_for_close(marked);

    // Called directly rather than through the loop, so the state between the two closings can be
    // examined.
    close_closeable_connections();
    /* The marked end is gone; its output went to the partner, which was woken to read it and
     * to see the end of its link. */
    EXPECT_EQ(1, smartlist_len(get_connection_array()));
    // Cleared while the partner is still registered; a stale pointer here would lead to freed
    // memory on its next read.
    EXPECT_EQ(nullptr, other->linked_conn);
    EXPECT_TRUE(other->active_on_link);
    // Counts bytes already handed over to the partner's input buffer: 10 for \"last words\", or 0
    // when nothing was written.
    EXPECT_EQ(last_words ? 10u : 0u, buf_datalen(other->inbuf));

    ASSERT_EQ(0, run_main_loop_once());
    if (last_words) {
        ASSERT_EQ(1u, seen_input.size());
        EXPECT_EQ("last words", seen_input[0].bytes);
    } else {
        EXPECT_TRUE(seen_input.empty());
    }
    // The partner learns of the closing in both cases, with or without bytes to read first.
    ASSERT_EQ(1u, seen_eof.size());
    // A comparison of pointers only, since other has been freed by now.
    EXPECT_EQ(other, seen_eof[0]);
    /* Its end of input marked it, and the pass after the callback freed it. */
    EXPECT_EQ(0, smartlist_len(get_connection_array()));
    EXPECT_EQ(0, smartlist_len(get_active_linked_connection_list()));
}

INSTANTIATE_TEST_SUITE_P(Ends, MarkEitherEnd,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST_F(MainLoopTest, HeldOpenUntilFlushed)
{
    // A small send buffer against a payload of 1 << 20, or 1048576, bytes makes sure that flushing
    // takes several close passes.
    connection_t *conn = make_socket_conn(4096);
    const mox_socket_t peer = peers.back();
    std::string payload(1 << 20, '\0');
    // A repeating alphabet, so that bytes lost or put in the wrong place show up when the payloads
    // are compared.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = (char)('a' + i % 26);
    connection_write_to_buf(payload.data(), payload.size(), conn);
    connection_mark_and_flush(conn);

    std::string received;
    char buf[65536];
    int passes = 0;
    bool held_with_progress = false;
    /* Membership by pointer only: once freed, conn must not be read. */
    while (smartlist_contains(get_connection_array(), conn)) {
        // Turns a connection that never drains into a failure instead of an endless loop.
        ASSERT_LT(++passes, 10000) << "the held-open connection never finished";
        // Taken before the pass, because the pass may free conn together with its buffer.
        const size_t before = buf_datalen(conn->outbuf);
        // Zeroed by hand so that a non-zero value after the pass can only have been set by the
        // pass itself.
        conn->timestamp_lastwritten = 0;
        close_closeable_connections();
        if (!smartlist_contains(get_connection_array(), conn))
            break;
        /* Still held: it wrote something, so its hold-open period starts again. */
        if (buf_datalen(conn->outbuf) < before) {
            // Each bit of progress renews the time stamp. Without that, a slow but living peer
            // could run out of its hold-open period halfway through a large output.
            EXPECT_NE(0, conn->timestamp_lastwritten);
            held_with_progress = true;
        }
        ssize_t n;
        while ((n = recv(peer, buf, sizeof(buf), 0)) > 0)
            received.append(buf, (size_t)n);
    }
    EXPECT_TRUE(held_with_progress);
    EXPECT_GE(count_logged(LOG_INFO, "Holding conn (fd"), 1);
    // The pass that freed the connection wrote its last bytes just before, and the loop above
    // ended without reading them; they still wait in the socket.
    ssize_t n;
    while ((n = recv(peer, buf, sizeof(buf), 0)) > 0)
        received.append(buf, (size_t)n);
    EXPECT_EQ(payload, received);
}

TEST_F(MainLoopTest, HeldOpenConnectionWaitsForTheRefillWhenTheBucketsAreEmpty)
{
    connection_t *conn = make_socket_conn();
    /* Rate limited: the peer's address is not a local one. */
    ASSERT_EQ(AF_INET, mox_addr_parse(&conn->addr, "192.0.2.7"));
    connection_write_to_buf("held output", 11, conn);
    connection_start_reading(conn);
    // Writing was switched on by the output itself, so the later check that it is off shows a
    // change made by the close pass.
    ASSERT_TRUE(connection_is_writing(conn));
    connection_mark_and_flush(conn);

    // The buckets are shared by the whole process, so their levels are kept here and put back
    // before the final checks.
    const token_bucket_levels_t saved = token_bucket_get_levels();
    token_bucket_levels_t levels = {1 << 20, 0, 1 << 20, 0};
    token_bucket_set_levels(&levels);
    close_closeable_connections();

    /* Kept, with nothing sent, and asleep until the refill wakes it. */
    ASSERT_TRUE(smartlist_contains(get_connection_array(), conn));
    EXPECT_EQ(11u, buf_datalen(conn->outbuf));
    // An event left on would fire again and again while no byte may be sent. Interest is dropped
    // instead, and the two blocked flags record what the refill has to switch on again.
    EXPECT_FALSE(connection_is_writing(conn));
    EXPECT_FALSE(connection_is_reading(conn));
    EXPECT_TRUE(conn->write_blocked_on_bw);
    EXPECT_TRUE(conn->read_blocked_on_bw);
    // That message belongs to a connection given up with output left, and this one is being kept.
    EXPECT_EQ(0, count_logged(LOG_INFO, "marked, but wants to flush"));

    /* With tokens again, the next pass flushes it and frees it. */
    levels.global_write = levels.relayed_write = 1 << 20;
    token_bucket_set_levels(&levels);
    close_closeable_connections();
    token_bucket_set_levels(&saved);
    EXPECT_FALSE(smartlist_contains(get_connection_array(), conn));
    char buf[32];
    // All 11 bytes of \"held output\" arrive at once, so the wait lost and repeated nothing.
    EXPECT_EQ(11, recv(peers.back(), buf, sizeof(buf), MSG_DONTWAIT));
}

// A plain mark, without a request to hold the connection open: the pass makes one attempt to write
// and frees the connection whatever is left.
TEST_F(MainLoopTest, MarkedConnectionWithOutputSaysSoUnlessHeldOpen)
{
    connection_t *conn = make_socket_conn();
    connection_write_to_buf("bye", 3, conn);
    connection_mark_for_close(conn);
    close_closeable_connections();
    EXPECT_EQ(0, smartlist_len(get_connection_array()));
    // One log line is checked in two pieces, because the descriptor number between them differs
    // from run to run.
    EXPECT_EQ(1, count_logged(LOG_INFO, "Conn (addr \"local\", fd "));
    EXPECT_EQ(1, count_logged(LOG_INFO, ", type Control, state 1) marked, but wants to flush 3 "
                                        "bytes. (Marked at "));
    EXPECT_EQ(1, count_logged(LOG_DEBUG, "Cleaning up connection (fd "));
    char buf[8];
    // The message gives the 3 bytes waiting when the pass arrived, yet they do reach the peer
    // through that one attempt to write.
    EXPECT_EQ(3, recv(peers.back(), buf, sizeof(buf), MSG_DONTWAIT));
}

TEST_F(MainLoopTest, UnopenedOrConnectionIsFreedWithoutFlushing)
{
    mox_socket_t fds[2];
    ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    peers.push_back(fds[1]);
    connection_t *conn = connection_new(CONN_TYPE_OR, AF_UNIX);
    // Not open yet, so there is no channel through which the buffered bytes could properly go out.
    conn->state = OR_CONN_STATE_CONNECTING;
    conn->s = fds[0];
    conn->address = mox_strdup("192.0.2.9");
    connection_add(conn);
    connection_write_to_buf("cell", 4, conn);
    connection_mark_for_close_internal(conn);
    // Set to show that even a request to hold the connection open does not keep one that never
    // finished opening.
    conn->hold_open_until_flushed = 1;

    close_closeable_connections();
    EXPECT_EQ(0, smartlist_len(get_connection_array()));
    EXPECT_EQ(1, count_logged(LOG_INFO, "We stalled too much while trying to write 4 bytes"));
    char c;
    // Both end of file (0) and an error (-1) pass; what must not happen is that a byte arrives.
    EXPECT_LT(recv(fds[1], &c, 1, MSG_DONTWAIT), 1);
}

TEST_F(MainLoopTest, ReadCallbackSeesEndOfFileAndCloses)
{
    connection_t *conn = make_socket_conn();
    const mox_socket_t peer = peers.back();
    ASSERT_EQ(5, send(peer, "hello", 5, 0));
    (void)mox_close_socket(peer);
    // Already closed, so it must leave the vector: tear-down would otherwise close the same number
    // again, which by then may belong to another socket.
    peers.pop_back();

    /* One read per callback: the bytes first, then the end of file. */
    for (int i = 0; i < 3 && smartlist_contains(get_connection_array(), conn); ++i)
        conn_read_callback(conn->s, EV_READ, conn);
    // The first callback delivers \"hello\", the next meets the end of file, whose handler marks
    // the connection, and the callback's own close pass frees it. The membership test in the loop
    // then ends it before the freed pointer is used again.
    ASSERT_EQ(1u, seen_input.size());
    EXPECT_EQ("hello", seen_input[0].bytes);
    EXPECT_EQ(1u, seen_eof.size());
    EXPECT_EQ(0, smartlist_len(get_connection_array()));
}

TEST_F(MainLoopTest, AskingTheLoopToFinishOncePerTurn)
{
    connection_t *a, *b;
    make_linked_pair(&a, &b);
    connection_write_to_buf("x", 1, a);
    // Writing to a linked partner made this request before any turn was run.
    EXPECT_TRUE(main_loop_called_once());
    ASSERT_EQ(0, run_main_loop_once());
    /* The turn ran one pass for the linked reader; nothing is active now. */
    EXPECT_EQ(0, smartlist_len(get_active_linked_connection_list()));
    EXPECT_EQ(1u, seen_input.size());
}

/* ---- The per-second work ---- */

time_t fake_now = 0;
// Installed in place of the real clock, so time stands still until a test changes fake_now and
// each limit can be tested to the second.
time_t fake_clock()
{
    return fake_now;
}
// Names of the duties in the order in which the per-second callback reported them. Only tests that
// install record_duty fill it.
std::vector<std::string> duties;
void record_duty(const char *duty)
{
    duties.emplace_back(duty);
}

// Adds a settable clock, known option values and OR connections with hand-made channels.
// Housekeeping can then be called for one array slot at a chosen time.
class PerSecondTest : public MainLoopTest
{
  protected:
    void SetUp() override
    {
        MainLoopTest::SetUp();
        // Forgets the time of the previous run, so the first callback of each test has nothing to
        // measure from and adds no uptime.
        second_elapsed_reset_for_testing();
        second_elapsed_set_clock_for_testing(fake_clock);
        fake_now = 1700000000;
        duties.clear();
        /* The test record was made without defaults; the housekeeping needs the usual ones. */
        auto *options = const_cast<or_options_t *>(get_options());
        // The options record is shared by the whole process, so the values are kept here and
        // restored in TearDown().
        saved_keepalive = options->KeepalivePeriod;
        saved_stall = options->TestingDirConnectionMaxStall;
        options->KeepalivePeriod = 300;
        options->TestingDirConnectionMaxStall = 300;
    }
    void TearDown() override
    {
        // The channels are local variables of the test body and no longer exist here, so each link
        // to them is cut before the base class frees the connections. This reads every entry of
        // or_conns, so a test must not let a close pass free one of them.
        for (connection_t *c : or_conns)
            TO_OR_CONN(c)->chan = nullptr;
        second_elapsed_set_clock_for_testing(nullptr);
        second_elapsed_set_hook_for_testing(nullptr);
        second_elapsed_reset_for_testing();
        auto *options = const_cast<or_options_t *>(get_options());
        options->KeepalivePeriod = saved_keepalive;
        options->TestingDirConnectionMaxStall = saved_stall;
        MainLoopTest::TearDown();
    }

    /* A registered open OR connection carried by chan, with nothing written for a while. */
    or_connection_t *make_or_conn(channel_tls_t *chan)
    {
        // Key generation is slow, so the key and the TLS context are made once and shared by all
        // later calls.
        static crypto_pk_t *link_key = nullptr;
        if (!link_key) {
            mox_tls_init();
            link_key = crypto_pk_new();
            EXPECT_EQ(0, crypto_pk_generate_key_with_bits(link_key, 1024));
            EXPECT_EQ(0, mox_tls_context_init(0, link_key, nullptr, 2 * 24 * 60 * 60));
        }
        mox_socket_t fds[2];
        EXPECT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        EXPECT_EQ(0, set_socket_nonblocking(fds[0]));
        peers.push_back(fds[1]);
        connection_t *conn = connection_new(CONN_TYPE_OR, AF_UNIX);
        conn->state = OR_CONN_STATE_OPEN;
        conn->s = fds[0];
        conn->address = mox_strdup("192.0.2.9");
        conn->port = 9001;
        connection_add(conn);
        or_connection_t *or_conn = TO_OR_CONN(conn);
        /* An open link has its TLS object: closing checks it. */
        or_conn->tls = mox_tls_new(fds[0], 0);
        EXPECT_NE(nullptr, or_conn->tls);
        // Channel and connection point at each other. The channel stays the caller's and must live
        // as long as housekeeping may look at the connection.
        or_conn->chan = chan;
        chan->conn = or_conn;
        // Both stamps start at the present, so neither the keepalive nor the stuck rule applies
        // until a test moves them back.
        conn->timestamp_lastwritten = fake_now;
        or_conn->timestamp_lastempty = fake_now;
        or_conns.push_back(conn);
        return or_conn;
    }

    // Connections whose channel pointer has to be cleared at tear-down.
    std::vector<connection_t *> or_conns;
    int saved_keepalive = 0;
    int saved_stall = 0;
};

TEST_F(PerSecondTest, DutiesRunInTheirFixedOrder)
{
    // Installed by this test only; the callback then names each duty as it runs.
    second_elapsed_set_hook_for_testing(record_duty);
    second_elapsed_callback(nullptr, nullptr);
    const std::vector<std::string> expected = {
        "bandwidth_events",
        "consider_hibernation",
        "signewnym",
        "flush_pending_log_callbacks",
        "expire",
        "connection_or_set_bad_connections",
        "run_connection_housekeeping",
        "circuit_close_all_marked",
        "close_closeable_connections",
        "or_state_save",
        "channel_run_cleanup",
    };
    /* The conditional duties may sit between these; the fixed ones keep their order. */
    size_t at = 0;
    for (const std::string &want : expected) {
        // Each search starts after the previous match, so this looks for an ordered subsequence:
        // extra duties in between are skipped, while one that ran too early is reported as
        // missing.
        auto it = std::find(duties.begin() + (long)at, duties.end(), want);
        ASSERT_NE(duties.end(), it) << want << " missing or out of order";
        at = (size_t)(it - duties.begin()) + 1;
    }
    /* Exactly one of building or expiring circuits, between the expiries and the bad-conn pass. */
    const auto build = std::count(duties.begin(), duties.end(), "circuit_build_needed_circs");
    const auto old = std::count(duties.begin(), duties.end(), "circuit_expire_old_circs_as_needed");
    // Which of the two runs depends on the state of the process; the sum proves that one did and
    // that both did not.
    EXPECT_EQ(1, build + old);
    // A first run has no earlier time to compare with, so it cannot report a jump.
    EXPECT_EQ(0, std::count(duties.begin(), duties.end(), "circuit_note_clock_jumped"));
}

TEST_F(PerSecondTest, UptimeSkipsClockJumps)
{
    // Each row is a gap between two runs and its result. The limits differ by direction: 99
    // seconds forward count as uptime and 100 are a jump, while 100 backward are merely ignored
    // and 101 are reported.
    struct Row {
        long gap;
        long uptime;
        int jump_notices;
    } rows[] = {
        {0, 0, 0}, {1, 1, 0}, {99, 99, 0}, {100, 0, 1}, {-100, 0, 0}, {-101, 0, 1}, {5000, 0, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.gap);
        // Drops the previous row's uptime and last run, so the rows do not depend on each other.
        second_elapsed_reset_for_testing();
        flush_pending_log_callbacks();
        logged.clear();
        fake_now = 1700000000;
        second_elapsed_callback(nullptr, nullptr);
        /* The first run has nothing to measure against. */
        EXPECT_EQ(0, get_uptime());
        fake_now += row.gap;
        second_elapsed_callback(nullptr, nullptr);
        EXPECT_EQ(row.uptime, get_uptime());
        EXPECT_EQ(row.jump_notices, count_logged(LOG_NOTICE, "Your system clock just jumped"));
    }
}

TEST_F(PerSecondTest, UptimeAccumulatesAndResets)
{
    // The runs fall at 0, 2, 4, 6 and 8 seconds, which gives an uptime of 8. The clock then stands
    // at 10, because it is moved after each run.
    for (int i = 0; i < 5; ++i) {
        second_elapsed_callback(nullptr, nullptr);
        fake_now += 2;
    }
    EXPECT_EQ(8, get_uptime());
    reset_uptime();
    EXPECT_EQ(0, get_uptime());
    second_elapsed_callback(nullptr, nullptr);
    // Resetting clears the sum but not the time of the last run, so the next run adds the distance
    // from 8 to 10.
    EXPECT_EQ(2, get_uptime());

    EXPECT_EQ(0, have_completed_a_circuit());
    note_that_we_completed_a_circuit();
    EXPECT_EQ(1, have_completed_a_circuit());
    note_that_we_maybe_cant_complete_circuits();
    EXPECT_EQ(0, have_completed_a_circuit());
}

TEST_F(PerSecondTest, IdleOrConnectionExpiresAtItsTimeout)
{
    channel_tls_t chan{};
    or_connection_t *or_conn = make_or_conn(&chan);
    or_conn->idle_timeout = 180;
    const time_t now = fake_now;
    /* Leave the initial hibernation state, in which every idle link would be dropped at once. */
    consider_hibernation(now);

    // One second short of the timeout of 180 the connection stays; the next step shows that
    // reaching 180 exactly is enough.
    chan.base_.timestamp_last_had_circuits = now - 179;
    run_connection_housekeeping(or_conn->conn_array_index, now);
    EXPECT_EQ(0, count_logged(LOG_INFO, "Expiring non-used OR connection"));

    chan.base_.timestamp_last_had_circuits = now - 180;
    run_connection_housekeeping(or_conn->conn_array_index, now);
    EXPECT_EQ(1, count_logged(LOG_INFO, "Expiring non-used OR connection to fd " +
                                            std::to_string(or_conn->s) +
                                            " (192.0.2.9:9001) [no circuits for 180; timeout 180; "
                                            "noncanonical]."));

    EXPECT_TRUE(or_conn->marked_for_close);

    /* A channel with circuits is never idle, and learns when it last had them. */
    channel_tls_t busy{};
    or_connection_t *busy_conn = make_or_conn(&busy);
    busy.base_.num_n_circuits = 1;
    // Long past any timeout, so it is the circuit alone that protects this connection.
    busy.base_.timestamp_last_had_circuits = now - 5000;
    run_connection_housekeeping(busy_conn->conn_array_index, now);
    EXPECT_EQ(now, busy.base_.timestamp_last_had_circuits);
    // Still the one line from the first connection, as the log is not cleared in between.
    EXPECT_EQ(1, count_logged(LOG_INFO, "Expiring non-used OR connection"));
    EXPECT_FALSE(busy_conn->marked_for_close);
}

TEST_F(PerSecondTest, TooOldAndNonOpenOrConnectionsExpire)
{
    channel_tls_t chan{};
    or_connection_t *or_conn = make_or_conn(&chan);
    const time_t now = fake_now;
    // The channel is otherwise zeroed and so has no circuits; with this flag as well, the
    // connection is dropped on the first pass.
    chan.base_.is_bad_for_new_circs = 1;
    run_connection_housekeeping(or_conn->conn_array_index, now);
    EXPECT_EQ(1, count_logged(LOG_INFO, "(192.0.2.9:9001) [Too old]."));
    EXPECT_TRUE(or_conn->marked_for_close);

    channel_tls_t chan2{};
    or_conn = make_or_conn(&chan2);
    or_conn->state = OR_CONN_STATE_CONNECTING;
    or_conn->idle_timeout = 180;
    // Had circuits just now, so the idle rule with its 180 seconds cannot be what closes it.
    chan2.base_.timestamp_last_had_circuits = now;
    // The limit is the keepalive period of 300 seconds: 299 without a write is tolerated, 300 is
    // not.
    or_conn->timestamp_lastwritten = now - 299;
    run_connection_housekeeping(or_conn->conn_array_index, now);
    EXPECT_EQ(0, count_logged(LOG_INFO, "Expiring non-open OR connection"));
    or_conn->timestamp_lastwritten = now - 300;
    run_connection_housekeeping(or_conn->conn_array_index, now);
    EXPECT_EQ(1, count_logged(LOG_INFO, "Expiring non-open OR connection to fd"));
}

TEST_F(PerSecondTest, KeepaliveAndStuckConnections)
{
    channel_tls_t chan{};
    // Keeps the idle rule away, so that only the keepalive and stuck rules are at work.
    chan.base_.num_n_circuits = 1;
    or_connection_t *or_conn = make_or_conn(&chan);
    const time_t now = fake_now;

    or_conn->timestamp_lastwritten = now - 299;
    run_connection_housekeeping(or_conn->conn_array_index, now);
    EXPECT_EQ(0, count_logged(LOG_DEBUG, "Sending keepalive"));
    // Sent at exactly 300 seconds without a write. Nothing flushes the connection here, so the
    // cell stays in the output buffer for the checks below.
    or_conn->timestamp_lastwritten = now - 300;
    run_connection_housekeeping(or_conn->conn_array_index, now);
    EXPECT_EQ(1, count_logged(LOG_DEBUG, "Sending keepalive to (192.0.2.9:9001)"));

    /* The keepalive is one padding cell with a 2-byte circuit id. */
    EXPECT_EQ(512u, buf_datalen(or_conn->outbuf));

    /* Output that never drained and nothing written for ten periods: stuck. */
    connection_write_to_buf("cell", 4, or_conn);
    // Ten keepalive periods of 300 seconds make 3000. The buffer holds the 512 bytes of the
    // padding cell and the 4 just written, hence the 516 in the message.
    or_conn->timestamp_lastempty = now - 3000;
    or_conn->timestamp_lastwritten = now - 3000;
    run_connection_housekeeping(or_conn->conn_array_index, now);
    EXPECT_EQ(1, count_logged(LOG_INFO, "Expiring stuck OR connection to fd " +
                                            std::to_string(or_conn->s) +
                                            " (192.0.2.9:9001). (516 bytes to flush; 3000 "
                                            "seconds since last write)"));
    // A stuck connection is closed instead of being sent yet another cell.
    EXPECT_EQ(1, count_logged(LOG_DEBUG, "Sending keepalive"));
}

TEST_F(PerSecondTest, WedgedDirectoryConnectionIsClosed)
{
    mox_socket_t fds[2];
    ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    peers.push_back(fds[1]);
    connection_t *conn = connection_new(CONN_TYPE_DIR, AF_UNIX);
    conn->state = DIR_CONN_STATE_CLIENT_SENDING;
    conn->purpose = 6;
    conn->s = fds[0];
    connection_add(conn);
    const time_t now = fake_now;
    const int stall = get_options()->TestingDirConnectionMaxStall;
    // A silence of exactly the allowed 300 seconds is still accepted; the connection is closed
    // from 301 on.
    conn->timestamp_lastread = now - stall;
    run_connection_housekeeping(conn->conn_array_index, now);
    EXPECT_FALSE(conn->marked_for_close);
    conn->timestamp_lastread = now - stall - 1;
    run_connection_housekeeping(conn->conn_array_index, now);
    EXPECT_TRUE(conn->marked_for_close);
    EXPECT_EQ(1, count_logged(LOG_INFO, "Expiring wedged directory conn"));
    // Its input buffer is empty, so closing it involves no attempt to use partial data.
    EXPECT_EQ(0, count_logged(LOG_INFO, "Trying to extract information"));
}

TEST_F(PerSecondTest, StateIsSavedWhenDue)
{
    const char *dir = get_options()->DataDirectory;
    // The directory must not exist beforehand, and the test has to leave it empty for the rmdir()
    // at the end to succeed.
    ASSERT_EQ(0, mkdir(dir, 0700));
    ASSERT_EQ(0, or_state_load());
    const std::string path = std::string(dir) + "/state";
    // The file is removed once after loading, so that finding it later can only mean that the
    // per-second callback wrote it.
    struct stat st;
    (void)unlink(path.c_str());

    /* Not due yet: nothing is written. */
    or_state_mark_dirty(get_or_state(), fake_now + 600);
    second_elapsed_callback(nullptr, nullptr);
    EXPECT_NE(0, stat(path.c_str(), &st));

    // Reaches the due time exactly, which is enough. A step of 600 seconds also counts as a clock
    // jump, and the state is saved all the same.
    fake_now += 600;
    second_elapsed_callback(nullptr, nullptr);
    EXPECT_EQ(0, stat(path.c_str(), &st));

    or_state_free_all();
    (void)unlink(path.c_str());
    EXPECT_EQ(0, rmdir(dir));
}

TEST_F(PerSecondTest, WedgedDescriptorFetchIsSalvagedFromAKilobyte)
{
    // The limit for using a partial answer lies at 1024 received bytes; one byte less is thrown
    // away.
    const struct {
        size_t received;
        int salvaged;
    } rows[] = {{1023, 0}, {1024, 1}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.received);
        flush_pending_log_callbacks();
        logged.clear();
        connection_t *conn = connection_new(CONN_TYPE_DIR, AF_UNIX);
        conn->state = DIR_CONN_STATE_CLIENT_SENDING;
        conn->purpose = 6;
        conn->linked = 1;
        connection_add(conn);
        const std::string body(row.received, 'r');
        // Put straight into the input buffer, as if it had arrived from the partner this
        // connection does not have.
        ASSERT_EQ((int)body.size(), write_to_buf(body.data(), body.size(), conn->inbuf));
        // Well beyond the allowed stall of 300 seconds, so both rows count as wedged and differ
        // only in the amount received.
        conn->timestamp_lastread = fake_now - 1000;
        run_connection_housekeeping(conn->conn_array_index, fake_now);
        EXPECT_EQ(row.salvaged,
                  count_logged(LOG_INFO, "Trying to extract information from wedged server desc"));
        /* Salvaged or not, a wedged connection does not stay. */
        EXPECT_TRUE(conn->marked_for_close);
        // Frees the connection before the next row registers its own.
        close_closeable_connections();
    }
}

} // namespace

namespace
{

/* A changed address as the relay hears of it: uptime starts over and the descriptor is to be
 * published anew; a client only makes new keys. */
TEST_F(PerSecondTest, AddressChangeOnARelayRestartsUptime)
{
    auto *options = const_cast<or_options_t *>(get_options());
    const int saved = options->ORPort_set;
    // Makes the process count as a relay for the first half of the test; the saved value is put
    // back before the client half.
    options->ORPort_set = 1;
    for (int i = 0; i < 3; ++i) {
        second_elapsed_callback(nullptr, nullptr);
        fake_now += 10;
    }
    // Runs at 0, 10 and 20 seconds give 20, enough to make a reset visible.
    ASSERT_EQ(20, get_uptime());
    ip_address_changed(1);
    EXPECT_EQ(20, get_uptime()) << "seen at an interface: nothing to re-test";
    ip_address_changed(0);
    EXPECT_EQ(0, get_uptime());
    ASSERT_NE(nullptr, router_get_descriptor_dirty_reason());
    EXPECT_STREQ("IP address changed", router_get_descriptor_dirty_reason());
    options->ORPort_set = saved;

    second_elapsed_callback(nullptr, nullptr);
    fake_now += 10;
    second_elapsed_callback(nullptr, nullptr);
    // Read back instead of written as a number, because all that matters is that it stays the
    // same. The two runs ten seconds apart make sure it is not zero, which would hide a reset.
    const long uptime = get_uptime();
    ip_address_changed(0);
    EXPECT_EQ(uptime, get_uptime()) << "a client's uptime does not depend on its address";
}

/* With no directory in reach, the streams waiting for a circuit fail on the next pass. */
TEST_F(PerSecondTest, AllDirectoriesUnreachableFailsWaitingStreams)
{
    mox_socket_t fds[2];
    ASSERT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    peers.push_back(fds[1]);
    entry_connection_t *entry = entry_connection_new(CONN_TYPE_AP, AF_INET);
    connection_t *waiting = ENTRY_TO_CONN(entry);
    waiting->s = fds[0];
    // The state that the failing pass looks for: a stream whose request is complete but which has
    // no circuit yet.
    waiting->state = AP_CONN_STATE_CIRCUIT_WAIT;
    strlcpy(entry->socks_request->address, "example.com", sizeof(entry->socks_request->address));
    entry->socks_request->port = 80;
    entry->socks_request->has_finished = 1;
    connection_add(waiting);

    // Two runs 5 seconds apart give a non-zero uptime, so that the reset below can be seen.
    for (int i = 0; i < 2; ++i) {
        second_elapsed_callback(nullptr, nullptr);
        fake_now += 5;
    }
    ASSERT_GT(get_uptime(), 0);
    directory_all_unreachable(fake_now);
    EXPECT_EQ(0, get_uptime());
    EXPECT_FALSE(waiting->marked_for_close) << "failed by the loop, not at once";
    // Runs the events that are ready, once and without waiting; the failing of the streams was
    // left to such an event.
    event_base_loop(mox_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
    EXPECT_TRUE(waiting->marked_for_close);
    EXPECT_EQ(1,
              count_logged(LOG_NOTICE, "Is your network connection down? Failing connection to "));
}

TEST_F(PerSecondTest, NewDirectoryInformationWithoutEnoughSaysSo)
{
    const std::string text = "I learned some more directory information, but not enough to "
                             "build a circuit: ";
    // The counts below add up over the three calls, since the log is not cleared between them.
    directory_info_has_arrived(fake_now, 1, 0);
    EXPECT_EQ(1, count_logged(LOG_INFO, text));
    EXPECT_EQ(0, count_logged(LOG_NOTICE, text)) << "from the cache it is only info";
    directory_info_has_arrived(fake_now, 0, 1);
    EXPECT_EQ(2, count_logged(LOG_INFO, text)) << "suppressed logs are info too";
    /* Downloaded news is a notice, unless the process is too idle to fetch anyway. */
    const int idle = directory_too_idle_to_fetch_descriptors(get_options(), fake_now);
    directory_info_has_arrived(fake_now, 0, 0);
    EXPECT_EQ(idle ? 0 : 1, count_logged(LOG_NOTICE, text));
    EXPECT_EQ(idle ? 3 : 2, count_logged(LOG_INFO, text));
}

} // namespace
