/*
 * Drives edge streams, the client and exit ends of a relayed connection, and checks what they put
 * on the wire. The fixture hangs registered streams on the two ends of a one-hop path. A test
 * calls one edge function on a stream, then takes the resulting relay cell off the channel at the
 * opposite end and compares command, stream id and body byte by byte. Stream flags, buffers and
 * captured log lines are checked beside it. Reading takes a cell away, so a read that returns
 * false also shows that nothing more was sent. Two plain tests check payload formatters without a
 * path.
 */
#define CONNECTION_EDGE_PRIVATE
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap_pending.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <cstring>
#include <string>
#include <vector>

#include "common/compat_socket.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/confparse.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/addressmap.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "support/client_stream.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"

namespace
{

/* One relay message as the far side read it. */
struct message {
    uint8_t command;
    uint16_t stream_id;
    // The relay payload without its header, cut to the length the header gives, so it compares
    // directly with expected bytes.
    std::string body;
};

/* A one-hop path with streams at both ends: client streams on the origin circuit, exit streams
 * at the relay. Streams sit on registered connections over socket pairs, as real ones do. */
class ConnectionEdge : public ::testing::Test
{
  protected:
    // Both views of one circuit: path.origin with path.hops[0] is the client's side,
    // path.relays[0] the relay's. Tests change purposes and stream lists on it directly, so a
    // change lasts until the test ends or resets it.
    relay_path_t path;
    // Far ends of the streams' socket pairs in order of creation, so peers.back() belongs to the
    // newest stream. They are kept for TearDown, and a test can read from one to see what a stream
    // delivered.
    std::vector<mox_socket_t> peers;

    void SetUp() override
    {
        fake_channel_test_setup();
        connection_lists_init();
        addressmap_init();
        // With scrubbing off, captured log lines carry addresses as they are.
        get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
        relay_path_build(&path, 1);
    }
    void TearDown() override
    {
        client_stream_teardown(&peers);
        addressmap_free_all();
        connection_edge_free_all();
    }

    // Makes a connection of the given type and remembers its peer socket. Both stream builders go
    // through here, which keeps the peers list complete.
    connection_t *registered(int type)
    {
        mox_socket_t peer;
        connection_t *c = connection_registered(type, &peer);
        peers.push_back(peer);
        return c;
    }
    // Builds a client stream in any state, set up as an unencumbered CONNECT to example.com:443
    // with full windows. Pass on_circuit as false for states that come before a circuit is
    // attached; such a stream has nowhere to send cells.
    entry_connection_t *client_stream(int state, bool on_circuit = true)
    {
        entry_connection_t *e = TO_ENTRY_CONN(registered(CONN_TYPE_AP));
        edge_connection_t *edge = ENTRY_TO_EDGE_CONN(e);
        edge->state = (uint8_t)state;
        // Every client stream starts with the same id. Tests that need distinct or unassigned ids
        // overwrite it.
        edge->stream_id = 7;
        edge->package_window = STREAMWINDOW_START;
        edge->deliver_window = STREAMWINDOW_START;
        // Attaching means three things that must agree: the circuit pointer, the hop the cells are
        // encrypted for, and a place at the head of the circuit's p_streams list, which is linked
        // through next_stream.
        if (on_circuit) {
            edge->on_circuit = path.origin;
            edge->cpath_layer = path.hops[0];
            edge->next_stream = path.origin->p_streams;
            path.origin->p_streams = edge;
        }
        e->socks_request->socks_version = 5;
        e->socks_request->command = SOCKS_CMD_CONNECT;
        strlcpy(e->socks_request->address, "example.com", MAX_SOCKS_ADDR_LEN);
        e->socks_request->port = 443;
        // An open stream has already answered its application; in any other state the answer is
        // still owed. The EOF and destroy tests rely on this, since they check that closing
        // settles the debt.
        e->socks_request->has_finished = state == AP_CONN_STATE_OPEN;
        e->entry_cfg.ipv4_traffic = 1;
        return e;
    }
    // Builds an exit stream on the relay's circuit and pushes it on the head of n_streams. It has
    // no cpath_layer, because a relay has one layer of its own to add and no hop to choose.
    edge_connection_t *exit_stream(int state)
    {
        edge_connection_t *edge = TO_EDGE_CONN(registered(CONN_TYPE_EXIT));
        or_circuit_t *exit_circ = path.relays[0];
        edge->state = (uint8_t)state;
        edge->purpose = EXIT_PURPOSE_CONNECT;
        edge->stream_id = 9;
        edge->package_window = STREAMWINDOW_START;
        edge->deliver_window = STREAMWINDOW_START;
        edge->on_circuit = exit_circ;
        edge->next_stream = exit_circ->n_streams;
        exit_circ->n_streams = edge;
        return edge;
    }
    /* The next message the client sent, as the relay reads it. */
    bool relay_reads(message *m)
    {
        // Takes the next cell queued on the client's channel and lets the relay remove its layer.
        // An empty queue gives false, which callers use to prove silence. A cell that the relay
        // does not recognize as its own fails the test here, before its bytes are interpreted.
        cell_t cell;
        if (!relay_path_take_cell(path.client_chan, &cell))
            return false;
        crypt_path_t *layer = nullptr;
        char recognized = 0;
        EXPECT_EQ(0, relay_crypt(path.relays[0], &cell, CELL_DIRECTION_OUT, &layer, &recognized));
        EXPECT_EQ(1, recognized);
        return unpack(cell, m);
    }
    /* The next message the relay sent back, as the origin reads it. */
    bool origin_reads(message *m)
    {
        relay_header_t rh;
        if (!relay_path_origin_reads(&path, &rh, &m->body))
            return false;
        m->command = rh.command;
        m->stream_id = rh.stream_id;
        return true;
    }
    static bool unpack(const cell_t &cell, message *m)
    {
        relay_header_t rh;
        relay_header_unpack(&rh, cell.payload);
        m->command = rh.command;
        m->stream_id = rh.stream_id;
        // The body ends at the header's length, so whatever fills the rest of the fixed-size
        // payload never reaches a comparison.
        m->body.assign(reinterpret_cast<const char *>(cell.payload) + RELAY_HEADER_SIZE, rh.length);
        return true;
    }
    /* What the stream's far side got, whichever side that is. */
    bool far_side_reads(const edge_connection_t *conn, message *m)
    {
        // Depends on the connection type alone, so it still picks the right end after the stream
        // was marked or taken off its circuit.
        return conn->type == CONN_TYPE_AP ? relay_reads(m) : origin_reads(m);
    }
    // Places bytes in the stream's input buffer as if they had been read from its socket, without
    // using the socket. A failed assertion here returns from this helper, not from the test that
    // called it.
    static void put_input(edge_connection_t *conn, const std::string &bytes)
    {
        ASSERT_GE(write_to_buf(bytes.data(), bytes.size(), conn->inbuf), 0);
    }
};

// The end of the path that holds the stream under test: client streams hang on path.origin, exit
// streams on path.relays[0]. The far side is the opposite one.
enum class side { client, exit };

/* ---- Input by state ---- */

struct input_case {
    const char *name;
    side at;
    int state;
    bool optimistic; /* the client stream may send before CONNECTED */
    uint8_t purpose; /* the origin circuit's purpose */
    int expect;      /* the result */
    bool data_sent;  /* a DATA cell with the input went out */
    bool marked;     /* the stream is marked for close */
    int end_reason;  /* the END sent, or -1 for none */
    const char *log; /* a line that must appear, or null */
};

// Each row ends in one of three ways: the input is packaged and the buffer emptied, the input
// stays buffered for later, or the state is one in which no input should arrive and the stream is
// closed with an END.
TEST_F(ConnectionEdge, InputIsRoutedByState)
{
    // Early sending needs both the stream's permission and a fitting circuit purpose: the same
    // optimistic stream sends on a general or joined rendezvous circuit but waits on an
    // introducing one. The package_partial=1 in the log is the second argument of the call below,
    // and the states 1 and 4 are the logged values of the two rejected exit states.
    const input_case cases[] = {
        {"exit open", side::exit, EXIT_CONN_STATE_OPEN, false, CIRCUIT_PURPOSE_C_GENERAL, 0, true,
         false, -1, nullptr},
        {"client open", side::client, AP_CONN_STATE_OPEN, false, CIRCUIT_PURPOSE_C_GENERAL, 0, true,
         false, -1, nullptr},
        {"connect wait, optimistic, general", side::client, AP_CONN_STATE_CONNECT_WAIT, true,
         CIRCUIT_PURPOSE_C_GENERAL, 0, true, false, -1, "Sending it anyway. package_partial=1"},
        {"connect wait, optimistic, joined rendezvous", side::client, AP_CONN_STATE_CONNECT_WAIT,
         true, CIRCUIT_PURPOSE_C_REND_JOINED, 0, true, false, -1, "Sending it anyway."},
        {"connect wait, not optimistic", side::client, AP_CONN_STATE_CONNECT_WAIT, false,
         CIRCUIT_PURPOSE_C_GENERAL, 0, false, false, -1, "Leaving it on buffer."},
        {"connect wait, optimistic, other purpose", side::client, AP_CONN_STATE_CONNECT_WAIT, true,
         CIRCUIT_PURPOSE_C_INTRODUCING, 0, false, false, -1, "Leaving it on buffer."},
        {"resolve wait", side::client, AP_CONN_STATE_RESOLVE_WAIT, false, CIRCUIT_PURPOSE_C_GENERAL,
         0, false, false, -1, "Leaving it on buffer."},
        {"circuit wait", side::client, AP_CONN_STATE_CIRCUIT_WAIT, false, CIRCUIT_PURPOSE_C_GENERAL,
         0, false, false, -1, "Leaving it on buffer."},
        {"exit connecting", side::exit, EXIT_CONN_STATE_CONNECTING, false,
         CIRCUIT_PURPOSE_C_GENERAL, 0, false, false, -1, "Leaving it on buffer."},
        {"exit resolving", side::exit, EXIT_CONN_STATE_RESOLVING, false, CIRCUIT_PURPOSE_C_GENERAL,
         -1, false, true, END_STREAM_REASON_INTERNAL, "Got unexpected state 1. Closing."},
        {"exit resolve failed", side::exit, EXIT_CONN_STATE_RESOLVEFAILED, false,
         CIRCUIT_PURPOSE_C_GENERAL, -1, false, true, END_STREAM_REASON_INTERNAL,
         "Got unexpected state 4. Closing."},
    };
    const std::string input = "GET / HTTP/1.0\r\n\r\n";
    for (const input_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share one circuit, so the purpose is set every time; otherwise a row would inherit
        // the one before it.
        path.origin->purpose = c.purpose;
        edge_connection_t *conn;
        if (c.at == side::client) {
            entry_connection_t *e = client_stream(c.state);
            e->may_use_optimistic_data = c.optimistic;
            conn = ENTRY_TO_EDGE_CONN(e);
        } else {
            conn = exit_stream(c.state);
        }
        put_input(conn, input);
        // Capturing starts after the setup, so only lines from the call under test are counted.
        log_capture logs;
        EXPECT_EQ(c.expect, connection_edge_process_inbuf(conn, 1));
        // The expected result also selects the severity: a row returning -1 must warn under
        // LD_BUG, while waiting or sending early is ordinary and logs at info level under LD_EDGE.
        if (c.log) {
            EXPECT_EQ(
                1, logs.count(c.expect ? LOG_WARN : LOG_INFO, c.expect ? LD_BUG : LD_EDGE, c.log));
        }
        message m;
        if (c.data_sent) {
            ASSERT_TRUE(far_side_reads(conn, &m));
            EXPECT_EQ(RELAY_COMMAND_DATA, m.command);
            EXPECT_EQ(input, m.body);
            // All 18 input bytes went out in the one DATA cell, so none may remain to be sent a
            // second time.
            EXPECT_EQ(0u, buf_datalen(conn->inbuf));
        } else if (c.end_reason >= 0) {
            ASSERT_TRUE(far_side_reads(conn, &m));
            EXPECT_EQ(RELAY_COMMAND_END, m.command);
            EXPECT_EQ(std::string(1, (char)c.end_reason), m.body);
        } else {
            // Input that cannot go yet must survive untouched, since it is sent once the stream
            // opens.
            EXPECT_EQ(input.size(), buf_datalen(conn->inbuf));
        }
        // Holds for all three outcomes: no second cell after DATA or END, and no cell at all for
        // input left waiting.
        EXPECT_FALSE(far_side_reads(conn, &m));
        EXPECT_EQ(c.marked, conn->marked_for_close != 0);
        if (conn->marked_for_close)
            conn->edge_has_sent_end = 1;
    }
}

TEST_F(ConnectionEdge, PackagingWithoutACircuitClosesWithoutEnd)
{
    edge_connection_t *conn = exit_stream(EXIT_CONN_STATE_OPEN);
    // The stream is the only one on the list, so clearing the head unlinks it. Doing this along
    // with on_circuit keeps the circuit from listing a stream that no longer points back to it.
    path.relays[0]->n_streams = nullptr;
    conn->on_circuit = nullptr;
    put_input(conn, "bytes");
    // Without a circuit there is no path for an END either, so the stream is just marked and
    // edge_has_sent_end stays clear.
    EXPECT_EQ(-1, connection_edge_process_inbuf(conn, 1));
    EXPECT_TRUE(conn->marked_for_close);
    EXPECT_FALSE(conn->edge_has_sent_end);
    message m;
    EXPECT_FALSE(origin_reads(&m));
}

/* ---- EOF ---- */

struct eof_case {
    const char *name;
    side at;
    int state;
    bool on_circuit;
    const char *input; /* still buffered when EOF comes */
    bool closes;       /* the stream is marked and has sent END */
    int wire_reason;   /* the END's body, or -1 for no END on the wire */
};

// EOF is put off in one situation: the stream is open and still has input to package. In other
// states the buffered bytes cannot go out, so the stream closes at once even with "tail" waiting.
TEST_F(ConnectionEdge, EofEndsTheStreamOnceItsInputIsSent)
{
    // The two rows that close off-circuit expect no END on the wire, yet the stream must still
    // count as ended. An open row with input left expects neither a close nor a cell, because a
    // later EOF call finishes the job.
    const eof_case cases[] = {
        {"exit open, empty", side::exit, EXIT_CONN_STATE_OPEN, true, "", true,
         END_STREAM_REASON_DONE},
        {"exit open, input left", side::exit, EXIT_CONN_STATE_OPEN, true, "tail", false, -1},
        {"exit before connected, input left", side::exit, EXIT_CONN_STATE_CONNECTING, true, "tail",
         true, END_STREAM_REASON_DONE},
        /* A client keeps its reasons to itself. */
        {"client open, empty", side::client, AP_CONN_STATE_OPEN, true, "", true,
         END_STREAM_REASON_MISC},
        {"client open, input left", side::client, AP_CONN_STATE_OPEN, true, "tail", false, -1},
        {"client before connected", side::client, AP_CONN_STATE_CONNECT_WAIT, true, "tail", true,
         END_STREAM_REASON_MISC},
        {"client before a circuit", side::client, AP_CONN_STATE_CIRCUIT_WAIT, false, "", true, -1},
        {"client in its socks handshake", side::client, AP_CONN_STATE_SOCKS_WAIT, false, "\x05",
         true, -1},
    };
    for (const eof_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The on_circuit column applies to client rows; exit_stream attaches its stream in every
        // case.
        edge_connection_t *conn = c.at == side::client
                                      ? ENTRY_TO_EDGE_CONN(client_stream(c.state, c.on_circuit))
                                      : exit_stream(c.state);
        put_input(conn, c.input);
        log_capture logs;
        EXPECT_EQ(0, connection_edge_reached_eof(conn));
        EXPECT_EQ(c.closes, conn->marked_for_close != 0);
        EXPECT_EQ(c.closes, conn->edge_has_sent_end != 0);
        EXPECT_EQ(c.closes ? 1 : 0, logs.count(LOG_INFO, LD_EDGE, "reached eof. Closing."));
        if (c.closes) {
            // Both sides record DONE locally. For a client that differs from the MISC seen on the
            // wire, which is why the two are checked apart.
            EXPECT_EQ(END_STREAM_REASON_DONE, conn->end_reason);
        }
        if (c.closes && c.at == side::client) { /* nobody is left to answer */
            EXPECT_TRUE(EDGE_TO_ENTRY_CONN(conn)->socks_request->has_finished);
        }
        message m;
        if (c.wire_reason >= 0) {
            ASSERT_TRUE(far_side_reads(conn, &m));
            EXPECT_EQ(RELAY_COMMAND_END, m.command);
            EXPECT_EQ(std::string(1, (char)c.wire_reason), m.body);
        }
        EXPECT_FALSE(far_side_reads(conn, &m));
        /* A second EOF on a marked stream sends nothing more. */
        if (c.closes) {
            log_capture again;
            EXPECT_EQ(0, connection_edge_reached_eof(conn));
            // Repeating EOF is normal and must stay quiet, unlike a direct connection_edge_end on
            // a marked stream, which warns.
            EXPECT_EQ(0, again.count_at(LOG_WARN));
            EXPECT_FALSE(far_side_reads(conn, &m));
        }
    }
}

TEST_F(ConnectionEdge, HalfClosedStreamSendsItsTailThenEnds)
{
    edge_connection_t *conn = exit_stream(EXIT_CONN_STATE_OPEN);
    put_input(conn, "last words");
    /* The destination closed: its last bytes go first, and the stream still takes cells. */
    EXPECT_EQ(0, connection_edge_reached_eof(conn));
    EXPECT_FALSE(conn->marked_for_close);
    // Packaging the buffered bytes is what clears the way for the close; until this runs, EOF
    // leaves the stream open.
    EXPECT_EQ(0, connection_edge_process_inbuf(conn, 1));
    message m;
    ASSERT_TRUE(origin_reads(&m));
    EXPECT_EQ(RELAY_COMMAND_DATA, m.command);
    EXPECT_EQ("last words", m.body);
    // The same call as before now finds an empty input buffer, so this time it sends END and marks
    // the stream.
    EXPECT_EQ(0, connection_edge_reached_eof(conn));
    ASSERT_TRUE(origin_reads(&m));
    EXPECT_EQ(RELAY_COMMAND_END, m.command);
    EXPECT_EQ(std::string(1, (char)END_STREAM_REASON_DONE), m.body);
    EXPECT_TRUE(conn->marked_for_close);
}

/* ---- END ---- */

TEST_F(ConnectionEdge, EndCarriesTheReasonFromAnExitAndMiscFromAClient)
{
    // EXITPOLICY is left out because its END carries more than the reason byte; the next test
    // covers it.
    const uint8_t reasons[] = {
        END_STREAM_REASON_MISC,           END_STREAM_REASON_RESOLVEFAILED,
        END_STREAM_REASON_CONNECTREFUSED, END_STREAM_REASON_DESTROY,
        END_STREAM_REASON_DONE,           END_STREAM_REASON_TIMEOUT,
        END_STREAM_REASON_NOROUTE,        END_STREAM_REASON_HIBERNATING,
        END_STREAM_REASON_INTERNAL,       END_STREAM_REASON_RESOURCELIMIT,
        END_STREAM_REASON_CONNRESET,      END_STREAM_REASON_MOXPROTOCOL,
        END_STREAM_REASON_NOTDIRECTORY,
    };
    for (uint8_t reason : reasons) {
        SCOPED_TRACE((int)reason);
        edge_connection_t *ex = exit_stream(EXIT_CONN_STATE_OPEN);
        EXPECT_EQ(0, connection_edge_end(ex, reason));
        message m;
        ASSERT_TRUE(origin_reads(&m));
        EXPECT_EQ(RELAY_COMMAND_END, m.command);
        // 9 is the id that exit_stream hands out.
        EXPECT_EQ(9, m.stream_id);
        EXPECT_EQ(std::string(1, (char)reason), m.body);
        EXPECT_EQ(reason, ex->end_reason);
        EXPECT_TRUE(ex->edge_has_sent_end);

        edge_connection_t *ap = ENTRY_TO_EDGE_CONN(client_stream(AP_CONN_STATE_OPEN));
        EXPECT_EQ(0, connection_edge_end(ap, reason));
        ASSERT_TRUE(relay_reads(&m));
        // Whatever the reason, an END from a client carries the single byte MISC, so the exit
        // learns nothing about why the client stopped.
        EXPECT_EQ(std::string(1, (char)END_STREAM_REASON_MISC), m.body);
        /* The stream remembers its own reason. */
        EXPECT_EQ(reason, ap->end_reason);
    }
}

// The body is the reason byte, the address in network order and a four-byte big-endian TTL: 1 + 4
// + 4 = 9 bytes for IPv4 and 1 + 16 + 4 = 21 for IPv6. The TTL is held within bounds: 30 is raised
// to 60 (0x3c), 100000 lowered to 10800 (0x2a30), and 600 (0x258) passes unchanged.
TEST_F(ConnectionEdge, ExitPolicyEndNamesTheRefusedAddress)
{
    struct {
        const char *addr;
        uint32_t ttl;
        // Built with an explicit length, because the bytes contain zeros and a plain C string
        // would stop at the first one.
        std::string body; /* after the reason byte */
    } cases[] = {
        {"192.0.2.7", 30, std::string("\xc0\x00\x02\x07\x00\x00\x00\x3c", 8)},
        {"192.0.2.7", 100000, std::string("\xc0\x00\x02\x07\x00\x00\x2a\x30", 8)},
        {"2001:db8::7", 600,
         std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07\x00\x00\x02\x58", 20)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        edge_connection_t *ex = exit_stream(EXIT_CONN_STATE_RESOLVEFAILED);
        ASSERT_NE(-1, mox_addr_parse(&ex->addr, c.addr));
        ex->address_ttl = c.ttl;
        EXPECT_EQ(0, connection_edge_end(ex, END_STREAM_REASON_EXITPOLICY));
        message m;
        ASSERT_TRUE(origin_reads(&m));
        EXPECT_EQ(std::string(1, (char)END_STREAM_REASON_EXITPOLICY) + c.body, m.body);
    }
    /* With no address to name, the reason alone. */
    edge_connection_t *ex = exit_stream(EXIT_CONN_STATE_RESOLVEFAILED);
    // An unspecified address has no bytes to send, and the TTL is then dropped with it: the body
    // is one byte long.
    mox_addr_make_unspec(&ex->addr);
    EXPECT_EQ(0, connection_edge_end(ex, END_STREAM_REASON_EXITPOLICY));
    message m;
    ASSERT_TRUE(origin_reads(&m));
    EXPECT_EQ(std::string(1, (char)END_STREAM_REASON_EXITPOLICY), m.body);
}

// The two refusals differ in their result. Ending a stream twice returns -1, while ending one that
// is already marked returns 0; both warn under LD_BUG and send no cell.
TEST_F(ConnectionEdge, EndIsSentOnceAndNeverFromAMarkedStream)
{
    edge_connection_t *ex = exit_stream(EXIT_CONN_STATE_OPEN);
    EXPECT_EQ(0, connection_edge_end(ex, END_STREAM_REASON_DONE));
    message m;
    ASSERT_TRUE(origin_reads(&m));
    {
        log_capture logs;
        EXPECT_EQ(-1, connection_edge_end(ex, END_STREAM_REASON_MISC));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "on an already ended stream?"));
    }
    // The refused second call must not replace the first reason, so DONE stays and MISC is
    // ignored.
    EXPECT_EQ(END_STREAM_REASON_DONE, ex->end_reason);
    EXPECT_FALSE(origin_reads(&m));

    edge_connection_t *marked = exit_stream(EXIT_CONN_STATE_OPEN);
    connection_mark_for_close(marked);
    {
        log_capture logs;
        EXPECT_EQ(0, connection_edge_end(marked, END_STREAM_REASON_DONE));
        EXPECT_EQ(1,
                  logs.count(LOG_WARN, LD_BUG, "called on conn that's already marked for close"));
    }
    EXPECT_FALSE(origin_reads(&m));
    // Set by hand, because a marked exit stream that has sent no END is reported when it is
    // closed.
    marked->edge_has_sent_end = 1;

    /* A circuit that is closing gets no END, but the stream counts as ended. */
    edge_connection_t *late = exit_stream(EXIT_CONN_STATE_OPEN);
    path.relays[0]->marked_for_close = 1;
    EXPECT_EQ(0, connection_edge_end(late, END_STREAM_REASON_DONE));
    EXPECT_TRUE(late->edge_has_sent_end);
    // The mark was written straight into the field for this one call, so it is taken back before
    // the path is torn down.
    path.relays[0]->marked_for_close = 0;
    EXPECT_FALSE(origin_reads(&m));
}

/* ---- Flushing ---- */

TEST_F(ConnectionEdge, FinishedFlushingByState)
{
    // One loop can cover both kinds because the exit states are numbered below the client states;
    // the first client state is where the builder switches.
    for (int state = EXIT_CONN_STATE_MIN_; state <= AP_CONN_STATE_MAX_; ++state) {
        SCOPED_TRACE(state);
        const bool client = state >= AP_CONN_STATE_MIN_;
        edge_connection_t *conn =
            client ? ENTRY_TO_EDGE_CONN(client_stream(state)) : exit_stream(state);
        log_capture logs;
        // The conditional applies to the whole "or": every client state gives 0, and among exit
        // states just OPEN does. The others give -1 along with one warning.
        const int expect = client || state == EXIT_CONN_STATE_OPEN ? 0 : -1;
        EXPECT_EQ(expect, connection_edge_finished_flushing(conn));
        EXPECT_EQ(expect ? 1 : 0, logs.count(LOG_WARN, LD_BUG, "Called in unexpected state"));
        // A partial flush, unlike a finished one, is accepted in every state of the loop.
        EXPECT_EQ(0, connection_edge_flushed_some(conn));
        // The flag comes before the mark so that closing the stream does not report a missing END.
        // The next test finishes its rows in the same way.
        conn->edge_has_sent_end = 1;
        connection_mark_for_close(conn);
    }
}

// Draining output shows that the destination or application has taken the delivered bytes, so the
// far side may be granted more. That holds for open streams, on either a partial or a complete
// flush.
TEST_F(ConnectionEdge, DrainedOutputOfAnOpenStreamSendsItsSendme)
{
    struct {
        const char *name;
        side at;
        int state;
        bool finished; /* finished_flushing rather than flushed_some */
        bool sendme;
    } cases[] = {
        {"exit open, flushed some", side::exit, EXIT_CONN_STATE_OPEN, false, true},
        {"exit open, finished", side::exit, EXIT_CONN_STATE_OPEN, true, true},
        {"client open, finished", side::client, AP_CONN_STATE_OPEN, true, true},
        {"client connect wait", side::client, AP_CONN_STATE_CONNECT_WAIT, true, false},
        {"exit connecting", side::exit, EXIT_CONN_STATE_CONNECTING, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        edge_connection_t *conn = c.at == side::client ? ENTRY_TO_EDGE_CONN(client_stream(c.state))
                                                       : exit_stream(c.state);
        // One full increment below the start is the point at which exactly one SENDME is due.
        // Sending it adds the increment back, so the window must end at STREAMWINDOW_START again.
        conn->deliver_window = STREAMWINDOW_START - STREAMWINDOW_INCREMENT;
        if (c.finished)
            (void)connection_edge_finished_flushing(conn);
        else
            EXPECT_EQ(0, connection_edge_flushed_some(conn));
        message m;
        EXPECT_EQ(c.sendme, far_side_reads(conn, &m));
        if (c.sendme) {
            EXPECT_EQ(RELAY_COMMAND_SENDME, m.command);
            EXPECT_EQ(STREAMWINDOW_START, conn->deliver_window);
        }
        conn->edge_has_sent_end = 1;
        connection_mark_for_close(conn);
    }
}

/* ---- The circuit goes away ---- */

TEST_F(ConnectionEdge, DestroyedCircuitHoldsAnExitStreamOpenUntilFlushed)
{
    edge_connection_t *conn = exit_stream(EXIT_CONN_STATE_OPEN);
    // The text is 33 bytes long, the count that must still be in the output buffer after the
    // destroy.
    connection_write_to_buf("delivered before the circuit went", 33, conn);
    log_capture logs;
    connection_edge_destroy(0x2001, conn);
    // The log prints the circuit id in decimal: 0x2001 is 2 * 4096 + 1 = 8193.
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_EDGE, "CircID 8193: At an edge. Marking connection"));
    EXPECT_TRUE(conn->marked_for_close);
    // Bytes that arrived before the circuit went still belong to the destination, so the marked
    // stream has to stay until its output buffer is written.
    EXPECT_TRUE(conn->hold_open_until_flushed);
    EXPECT_EQ(33u, buf_datalen(conn->outbuf));
    // The stream counts as ended although no cell was sent, since the circuit that would carry an
    // END is gone. Without this the close pass below would warn.
    EXPECT_TRUE(conn->edge_has_sent_end);
    EXPECT_EQ(END_STREAM_REASON_DESTROY | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED,
              conn->end_reason);
    EXPECT_EQ(nullptr, conn->on_circuit);
    message m;
    EXPECT_FALSE(origin_reads(&m));
    /* The close pass finds nothing to complain about. */
    path.relays[0]->n_streams = nullptr;
    connection_exit_about_to_close(conn);
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
}

TEST_F(ConnectionEdge, HeldOpenExitStreamReachesItsDestinationBeforeItGoes)
{
    edge_connection_t *conn = exit_stream(EXIT_CONN_STATE_OPEN);
    const std::string tail = "the circuit's last bytes";
    connection_write_to_buf(tail.data(), tail.size(), conn);
    connection_edge_destroy(0x2001, conn);
    // The circuit's list is cleared by hand before the close, because the stream is about to be
    // freed and the list would keep a pointer to it.
    path.relays[0]->n_streams = nullptr;
    log_capture logs;
    // The count is taken before the close so that the drop by one proves this stream left,
    // whatever else is registered.
    const int before = smartlist_len(get_connection_array());
    close_closeable_connections();
    /* Flushed and freed. */
    EXPECT_EQ(before - 1, smartlist_len(get_connection_array()));
    // 64 bytes is more than the 24 expected, so stray extra bytes would show up in n rather than
    // be cut off.
    std::string got(64, '\0');
    // The bytes can be read after the stream was freed, because data already written to a socket
    // pair stays readable at the other end.
    const ssize_t n = recv(peers.back(), got.data(), got.size(), 0);
    ASSERT_EQ((ssize_t)tail.size(), n);
    EXPECT_EQ(tail, got.substr(0, (size_t)n));
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
    message m;
    EXPECT_FALSE(origin_reads(&m));
}

TEST_F(ConnectionEdge, DestroyedCircuitClosesAClientStreamReportedOnce)
{
    entry_connection_t *e = client_stream(AP_CONN_STATE_CONNECT_WAIT);
    edge_connection_t *conn = ENTRY_TO_EDGE_CONN(e);
    // Unlinks the stream from the circuit first, as the destroy call clears the stream's own
    // pointers but the test has no circuit teardown to clear the list.
    path.origin->p_streams = nullptr;
    log_capture logs;
    connection_edge_destroy(0x1001, conn);
    EXPECT_TRUE(conn->marked_for_close);
    /* The application got its answer. */
    EXPECT_TRUE(e->socks_request->has_finished);
    // The answer sits in the output buffer, not yet written to the application's socket.
    EXPECT_GT(buf_datalen(conn->outbuf), 0u);
    EXPECT_EQ(END_STREAM_REASON_DESTROY | END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED,
              conn->end_reason & ~END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
    EXPECT_EQ(nullptr, conn->on_circuit);
    EXPECT_EQ(nullptr, conn->cpath_layer);
    /* A second destroy changes nothing. */
    const uint16_t reason = conn->end_reason;
    // Marking does not free the stream, so it can be destroyed again; the recorded reason must not
    // be overwritten.
    connection_edge_destroy(0x1001, conn);
    EXPECT_EQ(reason, conn->end_reason);
    // Nothing is reported because the destroy call settled all three things checked at close: the
    // END, the answer and the reason.
    connection_ap_about_to_close(e);
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
    message m;
    EXPECT_FALSE(relay_reads(&m));
}

/* ---- Before a stream is freed ---- */

TEST_F(ConnectionEdge, ClientStreamClosedCarelesslyIsReported)
{
    // The close step makes three separate checks: an END was sent, the application was answered,
    // and a reason other than 0 was recorded. Each lapse adds its own warning, so the last row,
    // with all three, expects 3.
    struct {
        const char *name;
        bool sent_end;
        bool answered;
        uint16_t end_reason;
        int warnings;
    } cases[] = {
        {"all done", true, true, END_STREAM_REASON_DONE, 0},
        {"no end", false, true, END_STREAM_REASON_DONE, 1},
        {"no answer", true, false, END_STREAM_REASON_DONE, 1},
        {"no reason", true, true, 0, 1},
        {"nothing", false, false, 0, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        entry_connection_t *e = client_stream(AP_CONN_STATE_CONNECT_WAIT);
        edge_connection_t *conn = ENTRY_TO_EDGE_CONN(e);
        conn->edge_has_sent_end = c.sent_end;
        e->socks_request->has_finished = c.answered;
        conn->end_reason = c.end_reason;
        connection_mark_for_close(conn);
        // Capturing begins after the mark, so only warnings from the close step are counted.
        log_capture logs;
        connection_ap_about_to_close(e);
        // The searched text is common to the three warnings, which lets one count cover them
        // together.
        EXPECT_EQ(c.warnings, logs.count(LOG_WARN, LD_BUG, "(marked at "));
        EXPECT_EQ(nullptr, conn->on_circuit);
        // Closing also unlinks the stream. Each row leaves the list empty again, so the next row's
        // stream stands alone on it.
        EXPECT_EQ(nullptr, path.origin->p_streams);
    }
}

TEST_F(ConnectionEdge, ClosingStreamLeavesThePendingList)
{
    // Neither stream has a circuit, as fits one waiting for it. They differ in a single point: the
    // stray's state changes while it is still on the pending list.
    entry_connection_t *waiting = client_stream(AP_CONN_STATE_CIRCUIT_WAIT, false);
    entry_connection_t *stray = client_stream(AP_CONN_STATE_CIRCUIT_WAIT, false);
    for (entry_connection_t *e : {waiting, stray}) {
        connection_ap_mark_as_pending_circuit(e);
        if (e == stray) /* moved on without leaving the list */
            ENTRY_TO_CONN(e)->state = AP_CONN_STATE_CONNECT_WAIT;
        // END, reason and answer are all filled in, so the only warning that can come out is the
        // one about the pending list.
        ENTRY_TO_EDGE_CONN(e)->edge_has_sent_end = 1;
        ENTRY_TO_EDGE_CONN(e)->end_reason = END_STREAM_REASON_DONE;
        e->socks_request->has_finished = 1;
        connection_mark_for_close(ENTRY_TO_CONN(e));
    }
    log_capture logs;
    connection_ap_about_to_close(waiting);
    EXPECT_FALSE(connection_ap_is_pending_for_testing(waiting));
    // Checked before the stray is closed, since both closes write to the same log capture.
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
    // A stream in the wrong state is still taken off the list, with a warning. Leaving it there
    // would keep a pointer to a connection about to be freed.
    connection_ap_about_to_close(stray);
    EXPECT_FALSE(connection_ap_is_pending_for_testing(stray));
    EXPECT_EQ(1,
              logs.count(LOG_WARN, LD_BUG, "doing in pending_entry_connections in about_to_close"));
}

// An exit stream has no application to answer, so the missing END is what is reported here. The
// stream leaves the circuit's list whether or not it warned.
TEST_F(ConnectionEdge, ExitStreamLeavesItsCircuitAndWarnsWithoutEnd)
{
    for (bool sent_end : {true, false}) {
        SCOPED_TRACE(sent_end);
        edge_connection_t *conn = exit_stream(EXIT_CONN_STATE_OPEN);
        conn->edge_has_sent_end = sent_end;
        connection_mark_for_close(conn);
        log_capture logs;
        connection_exit_about_to_close(conn);
        EXPECT_EQ(sent_end ? 0 : 1, logs.count(LOG_WARN, LD_BUG, "hasn't sent end yet?"));
        EXPECT_EQ(nullptr, path.relays[0]->n_streams);
    }
}

/* ---- Opening streams ---- */

std::string B(std::initializer_list<int> bytes)
{
    // Takes ints so that tables can list byte values without casts, and appends them one at a time
    // so that zeros are kept.
    std::string out;
    for (int b : bytes)
        out.push_back((char)b);
    return out;
}

// The payload is address, colon, decimal port and a NUL, followed by four big-endian flag bytes if
// any flag is set and there is room. "example.com:443" with its NUL is 11 + 1 + 3 + 1 = 16 bytes,
// hence the lengths in the table.
TEST(BeginPayload, LayoutAgainstBytes)
{
    // The long rows meet at the limit. 488 + ":4433" + NUL is 494 bytes and the flags bring it to
    // 498, the most that fits; this name gives 495, which would need 499, so the flags are dropped
    // and the target is kept whole.
    const std::string long_name(490, 'a');
    struct {
        const char *name;
        std::string address;
        uint16_t port;
        uint32_t flags;
        std::string expect;
    } cases[] = {
        {"host, no flags", "example.com", 443, 0, std::string("example.com:443\0", 16)},
        {"IPv6 acceptable", "example.com", 80, 1, std::string("example.com:80\0", 15) + B({0, 0, 0, 1})},
        {"IPv6 only", "[2001:db8::7]", 22, 3,
         std::string("[2001:db8::7]:22\0", 17) + B({0, 0, 0, 3})},
        {"IPv6 preferred", "example.com", 443, 5, std::string("example.com:443\0", 16) + B({0, 0, 0, 5})},
        {"IPv4 not acceptable alone", "example.com", 443, 2,
         std::string("example.com:443\0", 16) + B({0, 0, 0, 2})},
        {"onion service: the port alone", "", 80, 0, std::string(":80\0", 4)},
        /* 490 + ":443" + NUL is 495 bytes: no room for the flags. */
        {"past 494 bytes, flags dropped", long_name, 443, 1, long_name + std::string(":443\0", 5)},
        {"494 bytes with the NUL: the flags still fit", std::string(488, 'c'), 4433, 1,
         std::string(488, 'c') + std::string(":4433\0", 6) + B({0, 0, 0, 1})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char payload[RELAY_PAYLOAD_SIZE];
        const size_t len = begin_cell_format_payload(payload, c.address.c_str(), c.port, c.flags);
        // Comparing a string built from the returned length checks the length and the NUL as well
        // as the text.
        EXPECT_EQ(c.expect, std::string(payload, len));
    }
}

// IPv4 takes 4 address bytes and 4 of TTL. IPv6 is marked by four zero bytes and a 6 before the 16
// address bytes and the TTL, 4 + 1 + 16 + 4 = 25. The TTL is bounded as in the exit-policy END: 30
// becomes 60, 3600 (0x0e10) passes and 100000 becomes 10800.
TEST(ConnectedPayload, LayoutAgainstBytes)
{
    struct {
        const char *addr;
        uint32_t ttl;
        int expect_len;
        std::string expect;
    } cases[] = {
        {"192.0.2.7", 30, 8, B({192, 0, 2, 7, 0, 0, 0, 60})},
        {"192.0.2.7", 3600, 8, B({192, 0, 2, 7, 0, 0, 0x0e, 0x10})},
        {"192.0.2.7", 100000, 8, B({192, 0, 2, 7, 0, 0, 0x2a, 0x30})},
        {"2001:db8::7", 600, 25,
         B({0, 0, 0, 0, 6, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 2,
            0x58})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        mox_addr_t addr;
        ASSERT_NE(-1, mox_addr_parse(&addr, c.addr));
        uint8_t payload[CONNECTED_PAYLOAD_MAX_LEN];
        // Filled with 0xff so that a zero byte the formatter forgot to write cannot pass by luck.
        memset(payload, 0xff, sizeof(payload));
        ASSERT_EQ(c.expect_len, connected_cell_format_payload(payload, &addr, c.ttl));
        EXPECT_EQ(c.expect, std::string(reinterpret_cast<char *>(payload), (size_t)c.expect_len));
    }
    mox_addr_t none;
    mox_addr_make_unspec(&none);
    uint8_t payload[CONNECTED_PAYLOAD_MAX_LEN];
    // An address of no family has no layout, so the result is -1 instead of a length.
    EXPECT_EQ(-1, connected_cell_format_payload(payload, &none, 60));
}

TEST_F(ConnectionEdge, StreamIdsSkipZeroAndIdsInUse)
{
    origin_circuit_t *circ = path.origin;
    // The counter is 16 bits wide and starts at its top value: 65535 is handed out, the counter
    // wraps, 0 is skipped and 1 comes next.
    circ->next_stream_id = 65535;
    EXPECT_EQ(65535, get_unique_stream_id_by_circ(circ));
    /* 0 is never a stream's id. */
    EXPECT_EQ(1, get_unique_stream_id_by_circ(circ));
    /* Ids that attached streams hold are passed over. */
    entry_connection_t *a = client_stream(AP_CONN_STATE_OPEN);
    entry_connection_t *b = client_stream(AP_CONN_STATE_OPEN);
    // After handing out 1 the counter stands at 2. With 2 and 3 held by attached streams, the
    // search passes both, returns 4 and leaves the counter at 5.
    ENTRY_TO_EDGE_CONN(a)->stream_id = 2;
    ENTRY_TO_EDGE_CONN(b)->stream_id = 3;
    EXPECT_EQ(4, get_unique_stream_id_by_circ(circ));
    EXPECT_EQ(5, circ->next_stream_id);
}

/* A client stream through an exit whose descriptor this client has, with the exit's IPv6 policy
 * accepting port 443 only. */
class SendBegin : public ConnectionEdge
{
  protected:
    // Its address goes to the node list, so it is a member that lives through the whole test, and
    // it is zeroed before use.
    routerinfo_t ri;

    void SetUp() override
    {
        // Runs first because path.hops[0], which receives the extend info below, does not exist
        // until the base class has built the path.
        ConnectionEdge::SetUp();
        memset(&ri, 0, sizeof(ri));
        // The same digest goes into the hop's extend info below. It is the link by which the exit
        // of a circuit is matched to this descriptor.
        memset(ri.cache_info.identity_digest, 0x5a, DIGEST_LEN);
        // Points at a string literal, so nothing may write to it or free it; TearDown frees only
        // the two policies.
        ri.nickname = const_cast<char *>("exitrelay");
        config_line_t *lines = nullptr;
        config_line_append(&lines, "ExitPolicy", "accept *:*");
        ASSERT_EQ(0, parse_addr_policy(lines, &ri.exit_policy, -1));
        config_free_lines(lines);
        ri.ipv6_exit_policy = parse_short_policy("accept 443");
        ASSERT_NE(nullptr, nodelist_set_routerinfo(&ri, nullptr));
        extend_info_t *ei = static_cast<extend_info_t *>(mox_malloc_zero(sizeof(extend_info_t)));
        memcpy(ei->identity_digest, ri.cache_info.identity_digest, DIGEST_LEN);
        path.hops[0]->extend_info = ei;
    }
    void TearDown() override
    {
        // The node list goes before the policies, since it was given a pointer to ri and they hang
        // on ri.
        nodelist_free_all();
        addr_policy_list_free(ri.exit_policy);
        short_policy_free(ri.ipv6_exit_policy);
        ConnectionEdge::TearDown();
    }
    // A stream already attached to the circuit but not yet begun. Its id is reset to 0 so that a
    // later nonzero id must have been assigned by the send function.
    entry_connection_t *waiting_stream()
    {
        entry_connection_t *e = client_stream(AP_CONN_STATE_CIRCUIT_WAIT);
        ENTRY_TO_EDGE_CONN(e)->stream_id = 0;
        return e;
    }
};

// The flags add up as 1 for IPv6 accepted, 2 for IPv4 refused and 4 for IPv6 preferred: dual stack
// with preference gives 1 + 4 = 5, IPv6 only gives 1 + 2 = 3. IPv6 is offered only if the exit is
// known to accept it on that port, so port 80 loses both the 1 and the 4. Onion service and
// directory streams carry no flags at all.
TEST_F(SendBegin, BeginCarriesTargetAndFlagsByPortAndExit)
{
    struct {
        const char *name;
        bool v4, v6, prefer6;
        uint16_t port;
        bool exit_known;
        uint8_t purpose;
        bool begindir;
        uint8_t command;
        std::string body;
        bool warns;
    } cases[] = {
        {"IPv4 only port", true, false, false, 443, true, CIRCUIT_PURPOSE_C_GENERAL, false,
         RELAY_COMMAND_BEGIN, std::string("example.com:443\0", 16), false},
        {"dual stack, exit takes IPv6", true, true, false, 443, true, CIRCUIT_PURPOSE_C_GENERAL,
         false, RELAY_COMMAND_BEGIN, std::string("example.com:443\0", 16) + B({0, 0, 0, 1}), false},
        {"dual stack, IPv6 preferred", true, true, true, 443, true, CIRCUIT_PURPOSE_C_GENERAL,
         false, RELAY_COMMAND_BEGIN, std::string("example.com:443\0", 16) + B({0, 0, 0, 5}), false},
        {"dual stack, exit rejects IPv6 there", true, true, true, 80, true,
         CIRCUIT_PURPOSE_C_GENERAL, false, RELAY_COMMAND_BEGIN,
         std::string("example.com:80\0", 15), false},
        {"dual stack, exit unknown", true, true, false, 443, false, CIRCUIT_PURPOSE_C_GENERAL,
         false, RELAY_COMMAND_BEGIN, std::string("example.com:443\0", 16), false},
        {"IPv6 only, exit takes it", false, true, false, 443, true, CIRCUIT_PURPOSE_C_GENERAL,
         false, RELAY_COMMAND_BEGIN, std::string("example.com:443\0", 16) + B({0, 0, 0, 3}), false},
        {"IPv6 only, exit rejects it", false, true, false, 80, true, CIRCUIT_PURPOSE_C_GENERAL,
         false, RELAY_COMMAND_BEGIN, std::string("example.com:80\0", 15) + B({0, 0, 0, 2}), true},
        {"neither family", false, false, false, 443, true, CIRCUIT_PURPOSE_C_GENERAL, false,
         RELAY_COMMAND_BEGIN, std::string("example.com:443\0", 16) + B({0, 0, 0, 2}), true},
        {"onion service", true, true, false, 80, true, CIRCUIT_PURPOSE_C_REND_JOINED, false,
         RELAY_COMMAND_BEGIN, std::string(":80\0", 4), false},
        {"directory tunnel", true, true, false, 443, true, CIRCUIT_PURPOSE_C_GENERAL, true,
         RELAY_COMMAND_BEGIN_DIR, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        path.origin->purpose = c.purpose;
        // Changing one digest byte is enough for the lookup to miss the descriptor. With the
        // exit's policy unknown, IPv6 is not offered.
        path.hops[0]->extend_info->identity_digest[0] = c.exit_known ? 0x5a : 0x11;
        entry_connection_t *e = waiting_stream();
        e->entry_cfg.ipv4_traffic = c.v4;
        e->entry_cfg.ipv6_traffic = c.v6;
        e->entry_cfg.prefer_ipv6 = c.prefer6;
        e->socks_request->port = c.port;
        e->use_begindir = c.begindir;
        edge_connection_t *edge = ENTRY_TO_EDGE_CONN(e);
        log_capture logs;
        ASSERT_EQ(0, connection_ap_handshake_send_begin(e));
        // A flag value of 2 alone refuses IPv4 without offering IPv6, so neither family is left.
        // That is warned about, but the BEGIN still goes out.
        EXPECT_EQ(c.warns ? 1 : 0,
                  logs.count(LOG_WARN, LD_EDGE, "with neither IPv4 nor IPv6. That's not going"));
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, "to begin stream"));
        message m;
        ASSERT_TRUE(relay_reads(&m));
        EXPECT_EQ(c.command, m.command);
        // The id on the wire must be the one stored on the stream, or replies could not be matched
        // to it.
        EXPECT_EQ(edge->stream_id, m.stream_id);
        EXPECT_NE(0, edge->stream_id);
        EXPECT_EQ(c.body, m.body);
        EXPECT_EQ(AP_CONN_STATE_CONNECT_WAIT, edge->state);
        EXPECT_EQ(STREAMWINDOW_START, edge->package_window);
        EXPECT_EQ(STREAMWINDOW_START, edge->deliver_window);
        // These streams have no buffered input, so nothing may follow the BEGIN.
        EXPECT_FALSE(relay_reads(&m));
    }
}

TEST_F(SendBegin, QueuedDataFollowsTheBeginOnlyWhenOptimisticDataIsAllowed)
{
    for (bool optimistic : {true, false}) {
        SCOPED_TRACE(optimistic);
        entry_connection_t *e = waiting_stream();
        e->may_use_optimistic_data = optimistic;
        // Buffered before the BEGIN, as from an application that talks without waiting for its
        // connection.
        put_input(ENTRY_TO_EDGE_CONN(e), "GET / HTTP/1.0\r\n\r\n");
        ASSERT_EQ(0, connection_ap_handshake_send_begin(e));
        message m;
        ASSERT_TRUE(relay_reads(&m));
        EXPECT_EQ(RELAY_COMMAND_BEGIN, m.command);
        // The read is itself the check: a second cell exists only with permission. It also refills
        // m, which the DATA checks below then use.
        EXPECT_EQ(optimistic, relay_reads(&m));
        if (optimistic) {
            EXPECT_EQ(RELAY_COMMAND_DATA, m.command);
            EXPECT_EQ("GET / HTTP/1.0\r\n\r\n", m.body);
        }
    }
}

// Names go out with their NUL. A reverse lookup of an address is rewritten: the IPv4 octets are
// reversed, 22 characters plus NUL making 23, and IPv6 becomes 32 reversed nibbles with dots, 64 +
// 8 + 1 = 73. A name already in reverse form is sent as it is, and any other name is refused.
TEST_F(SendBegin, ResolveCarriesTheNameOrItsReverseForm)
{
    struct {
        const char *name;
        uint8_t command;
        const char *address;
        std::string body; /* empty: refused */
    } cases[] = {
        {"forward", SOCKS_CMD_RESOLVE, "example.com", std::string("example.com\0", 12)},
        {"reverse of IPv4", SOCKS_CMD_RESOLVE_PTR, "192.0.2.7",
         std::string("7.2.0.192.in-addr.arpa\0", 23)},
        {"reverse name kept", SOCKS_CMD_RESOLVE_PTR, "7.2.0.192.in-addr.arpa",
         std::string("7.2.0.192.in-addr.arpa\0", 23)},
        {"reverse of IPv6", SOCKS_CMD_RESOLVE_PTR, "2001:db8::1",
         std::string("1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa\0", 73)},
        {"reverse of a name", SOCKS_CMD_RESOLVE_PTR, "example.com", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        entry_connection_t *e = waiting_stream();
        edge_connection_t *edge = ENTRY_TO_EDGE_CONN(e);
        e->socks_request->command = c.command;
        strlcpy(e->socks_request->address, c.address, MAX_SOCKS_ADDR_LEN);
        // Cleared so that the address checked at the end can only have been set by the call under
        // test.
        mox_free_(edge->address);
        edge->address = nullptr;
        log_capture logs;
        message m;
        if (c.body.empty()) {
            // A refusal must be complete: the stream is marked, the application answered, and no
            // cell sent for a lookup that could not be expressed.
            EXPECT_EQ(-1, connection_ap_handshake_send_resolve(e));
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_APP, "Rejecting ill-formed reverse lookup of"));
            EXPECT_TRUE(edge->marked_for_close);
            EXPECT_EQ(END_STREAM_REASON_INTERNAL,
                      edge->end_reason & ~END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED);
            EXPECT_TRUE(e->socks_request->has_finished);
            EXPECT_FALSE(relay_reads(&m));
            continue;
        }
        ASSERT_EQ(0, connection_ap_handshake_send_resolve(e));
        ASSERT_TRUE(relay_reads(&m));
        EXPECT_EQ(RELAY_COMMAND_RESOLVE, m.command);
        EXPECT_EQ(edge->stream_id, m.stream_id);
        EXPECT_EQ(c.body, m.body);
        EXPECT_EQ(AP_CONN_STATE_RESOLVE_WAIT, edge->state);
        /* The application's own address names the stream in logs. */
        ASSERT_NE(nullptr, edge->address);
        EXPECT_STREQ("127.0.0.1", edge->address);
    }
}

// These ENDs name a stream by id alone, with no stream object behind it. Origin circuits replace
// the reason by MISC, except an onion service's joined circuit, which acts as the exit here and
// sends the real one.
TEST_F(ConnectionEdge, EndForAStreamIdKeepsAClientsReasonToItself)
{
    struct {
        const char *name;
        bool origin;
        // Applied to origin rows only; the relay's circuit keeps the purpose it was built with.
        uint8_t purpose;
        uint8_t reason;
        uint8_t wire;
    } cases[] = {
        {"exit refusal", false, CIRCUIT_PURPOSE_OR, END_STREAM_REASON_EXITPOLICY,
         END_STREAM_REASON_EXITPOLICY},
        {"exit, not a directory", false, CIRCUIT_PURPOSE_OR, END_STREAM_REASON_NOTDIRECTORY,
         END_STREAM_REASON_NOTDIRECTORY},
        {"client circuit", true, CIRCUIT_PURPOSE_C_GENERAL, END_STREAM_REASON_TIMEOUT,
         END_STREAM_REASON_MISC},
        {"client measurement circuit", true, CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT,
         END_STREAM_REASON_DONE, END_STREAM_REASON_MISC},
        {"onion service's circuit", true, CIRCUIT_PURPOSE_S_REND_JOINED, END_STREAM_REASON_DONE,
         END_STREAM_REASON_DONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        message m;
        if (c.origin) {
            path.origin->purpose = c.purpose;
            // The origin must say which hop to encrypt for. The relay passes null below, as its
            // cells travel back toward the origin.
            relay_send_end_cell_from_edge(33, path.origin, c.reason, path.hops[0]);
            ASSERT_TRUE(relay_reads(&m));
        } else {
            relay_send_end_cell_from_edge(33, path.relays[0], c.reason, nullptr);
            ASSERT_TRUE(origin_reads(&m));
        }
        EXPECT_EQ(RELAY_COMMAND_END, m.command);
        EXPECT_EQ(33, m.stream_id);
        // One byte even for EXITPOLICY: with no stream given, there is no refused address to add.
        EXPECT_EQ(std::string(1, (char)c.wire), m.body);
    }
}

} // namespace
