/*
 * Checks how the edge layer reacts to relay messages, at a client's origin circuit and at a relay.
 * The tests pack a cell by hand and pass it straight to connection_edge_process_relay_cell, so no
 * encryption and no stream lookup takes part and the test itself chooses which stream the cell
 * belongs to. Outcomes are read from the result code, the flow control windows, the close flags,
 * the bytes queued for the application, captured log lines and the cells sent back. Table tests
 * rebuild the fixture between rows by calling TearDown and then SetUp, so stream and circuit
 * pointers must be fetched again for each row.
 */
#define CONNECTION_EDGE_RELAY_PRIVATE
#define CONNECTION_EDGE_PRIVATE
#include "or/link/relay_edge.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/nodelist.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/connection_edge_relay.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "support/client_stream.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"

namespace
{

// Copies the raw memory after htonl, so the bytes are in network order on any host: 60 becomes 00
// 00 00 3c. The explicit length of 4 keeps the zero bytes.
std::string be32(uint32_t v)
{
    v = htonl(v);
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

std::string ipv6_bytes(const char *text)
{
    uint8_t b[16];
    EXPECT_EQ(1, inet_pton(AF_INET6, text, b));
    return std::string(reinterpret_cast<const char *>(b), 16);
}

/* One resolve answer: type, length, value, TTL. */
std::string answer(uint8_t type, const std::string &value, uint32_t ttl)
{
    return std::string(1, (char)type) + std::string(1, (char)value.size()) + value + be32(ttl);
}

// The length has to be given because the second byte is zero; built from a plain C string the
// value would end after \xcb.
const std::string IPV4_203_0_113_10("\xcb\x00\x71\x0a", 4);

/* A path with streams on it, for handing relay messages straight to the edge. Streams sit on
 * registered connections over socket pairs, as real ones do. */
class RelayEdge : public ::testing::Test
{
  protected:
    relay_path_t path;
    // The test's ends of the socket pairs. registered() adds one for each connection it makes, and
    // TearDown hands them over together with the streams.
    std::vector<mox_socket_t> peers;

    // Also called directly by the table tests, so it must be able to run again in the same process
    // after TearDown.
    void SetUp() override
    {
        fake_channel_test_setup();
        connection_lists_init();
        addressmap_init();
        or_options_t *o = get_options_mutable();
        o->ProtocolWarnings = 1;
        o->SafeLogging_ = SAFELOG_SCRUB_NONE;
        o->ClientDNSRejectInternalAddresses = 1;
        relay_path_build(&path, 2);
    }
    void TearDown() override
    {
        // Undoes the setting made by the test that must not reach a name server, so that it does
        // not carry over into the next test.
        get_options_mutable()->DisableNetwork = 0;
        /* Streams leave their circuits before either kind of record goes. */
        client_stream_teardown(&peers);
        // Tests check whether example.com has been mapped, so a mapping learned in one test or row
        // must not survive into the next.
        addressmap_free_all();
        nodelist_free_all();
        connection_edge_free_all();
        get_options_mutable()->ClientDNSRejectInternalAddresses = 1;
    }

    connection_t *registered(int type)
    {
        mox_socket_t peer;
        connection_t *c = connection_registered(type, &peer);
        // The peer is stored at once; a socket left out of this list would never reach
        // client_stream_teardown.
        peers.push_back(peer);
        return c;
    }
    /* A client stream on the origin circuit from its last hop, in state. */
    entry_connection_t *client_stream(uint16_t id, int state, uint8_t command = SOCKS_CMD_CONNECT)
    {
        // Fills in by hand what attaching a stream would set up: both full windows, the circuit,
        // the hop and the circuit's stream list.
        entry_connection_t *e = TO_ENTRY_CONN(registered(CONN_TYPE_AP));
        edge_connection_t *edge = ENTRY_TO_EDGE_CONN(e);
        edge->state = (uint8_t)state;
        edge->stream_id = id;
        edge->package_window = STREAMWINDOW_START;
        edge->deliver_window = STREAMWINDOW_START;
        edge->on_circuit = path.origin;
        edge->cpath_layer = path.hops[path.n_hops - 1];
        // Pushes the stream at the head of the origin's list. With a single stream next_stream is
        // null, so detaching that stream empties p_streams, which is what retried() looks for.
        edge->next_stream = path.origin->p_streams;
        path.origin->p_streams = edge;
        // Decides the form of the reply; the tests compare the queued output with SOCKS 5 bytes.
        e->socks_request->socks_version = 5;
        e->socks_request->command = command;
        strlcpy(e->socks_request->address, "example.com", MAX_SOCKS_ADDR_LEN);
        // Only IPv4 traffic is switched on here. The rows that answer with a 2001:db8:: address
        // rely on this to be refused for their address family.
        e->entry_cfg.ipv4_traffic = 1;
        // Lets the stream remember answers, which the addressmap_have_mapping checks depend on.
        e->entry_cfg.cache_ipv4_answers = 1;
        e->entry_cfg.cache_ipv6_answers = 1;
        /* An open stream has answered its application. */
        e->socks_request->has_finished = state == AP_CONN_STATE_OPEN;
        return e;
    }
    /* An exit stream at the last relay, in state. */
    edge_connection_t *exit_stream(uint16_t id, int state)
    {
        // The counterpart of client_stream at the last relay. It hangs on that relay's n_streams
        // instead of p_streams, and no cpath_layer is set.
        edge_connection_t *edge = TO_EDGE_CONN(registered(CONN_TYPE_EXIT));
        or_circuit_t *exit_circ = path.relays[path.n_hops - 1];
        edge->state = (uint8_t)state;
        edge->purpose = EXIT_PURPOSE_CONNECT;
        edge->stream_id = id;
        edge->package_window = STREAMWINDOW_START;
        edge->deliver_window = STREAMWINDOW_START;
        edge->on_circuit = exit_circ;
        edge->next_stream = exit_circ->n_streams;
        exit_circ->n_streams = edge;
        return edge;
    }

    // A negative length means the header states the size of the body. Zero or more puts that
    // number in the header and leaves the copied bytes as they are, so header and body can
    // disagree.
    static cell_t relay_cell(uint8_t command, uint16_t stream_id, const std::string &body,
                             uint8_t cell_command = CELL_RELAY, int length = -1)
    {
        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell.command = cell_command;
        relay_header_t rh;
        // The fields not set below, such as the digest, stay zero. That is enough here, because
        // the cell is handed over as if already decrypted and recognized.
        memset(&rh, 0, sizeof(rh));
        rh.command = command;
        rh.stream_id = stream_id;
        rh.length = (uint16_t)(length >= 0 ? length : (int)body.size());
        relay_header_pack(cell.payload, &rh);
        // The copy stops at the end of the payload, but the header still states the full size.
        // That is how the 499 byte body of the "too long" row yields an oversized length field
        // without writing past the cell.
        memcpy(cell.payload + RELAY_HEADER_SIZE, body.data(),
               std::min(body.size(), (size_t)RELAY_PAYLOAD_SIZE));
        return cell;
    }
    /* Hands the message to the origin's edge as if the last hop had sent it. */
    int at_origin(uint8_t command, uint16_t stream_id, const std::string &body,
                  edge_connection_t *conn = nullptr, int length = -1)
    {
        // conn stands for the result of the stream lookup: null means the id is unknown, whatever
        // stream_id says. The caller must pass a stream whose id matches if it wants a known one.
        cell_t cell = relay_cell(command, stream_id, body, CELL_RELAY, length);
        return connection_edge_process_relay_cell(&cell, path.origin, conn,
                                                  path.hops[path.n_hops - 1]);
    }
    /* Hands the message to relay i's edge as if the client had sent it. */
    int at_relay(int i, uint8_t command, uint16_t stream_id, const std::string &body,
                 edge_connection_t *conn = nullptr, uint8_t cell_command = CELL_RELAY)
    {
        // Passes a null layer, since only the origin keeps a list of hops. cell_command lets a
        // test choose between RELAY, RELAY_EARLY and other cell types.
        cell_t cell = relay_cell(command, stream_id, body, cell_command);
        return connection_edge_process_relay_cell(&cell, path.relays[i], conn, nullptr);
    }
    /* The next message relay 0 sent back, read as the origin reads it. */
    bool origin_reads(relay_header_t *rh, std::string *body)
    {
        return relay_path_origin_reads(&path, rh, body);
    }
    static std::string output_of(connection_t *c)
    {
        // Peeks and does not drain, so repeated calls return the same bytes. An empty buffer is
        // never peeked and yields an empty string.
        std::string out(buf_datalen(c->outbuf), '\0');
        if (!out.empty())
            peek_from_buf(out.data(), out.size(), c->outbuf);
        return out;
    }
};

/* ---- Dispatch by circuit kind, stream and command ---- */

enum class where { origin, relay };
// The stream the loop creates before it hands the cell over. With none it passes a null conn,
// which the edge takes for an unknown stream.
enum class stream_kind { none, ap_open, ap_connect_wait, ap_resolve_wait, exit_open, exit_resolving };

// One row of the dispatch table. For origin rows cell_command has no effect, because at_origin
// always sends CELL_RELAY.
struct dispatch_case {
    const char *name;
    where at;
    stream_kind stream;
    uint8_t command;
    // Used for both the cell and the stream that is created, so a row with a stream always has
    // matching ids.
    uint16_t stream_id;
    std::string body;
    // Zero means the message was handled or dropped and the circuit lives on; a negative value
    // tells the caller to close the circuit.
    int expect;        /* the result */
    const char *log;   /* a line that must appear, or null */
    uint8_t cell_command;
};

TEST_F(RelayEdge, EveryCommandIsDispatchedByCircuitAndStream)
{
    // Filler that is no real extend request. The three rows that use it expect complaints about
    // the stream id, the cell type and running as a client, not about the contents.
    const std::string extend_body(40, 'x');
    // Log texts tell apart rows that would otherwise look alike, as most drops return 0. In the
    // END rows the body byte 6 is the reason that the log calls "closed normally".
    const dispatch_case cases[] = {
        {"too long", where::origin, stream_kind::none, RELAY_COMMAND_DATA, 1, std::string(499, 'd'),
         -1, "Relay cell length field too long. Closing circuit.", CELL_RELAY},
        {"begin, stream 0", where::relay, stream_kind::none, RELAY_COMMAND_BEGIN, 0, "a:1", 0,
         "Relay command 1 with zero stream_id. Dropping.", CELL_RELAY},
        {"end, stream 0", where::origin, stream_kind::none, RELAY_COMMAND_END, 0, "\x06", 0,
         "Relay command 3 with zero stream_id. Dropping.", CELL_RELAY},
        {"resolved, stream 0", where::origin, stream_kind::none, RELAY_COMMAND_RESOLVED, 0, "", 0,
         "Relay command 12 with zero stream_id. Dropping.", CELL_RELAY},
        {"begin at a client", where::origin, stream_kind::none, RELAY_COMMAND_BEGIN, 5, "a:1", 0,
         "Relay begin request unsupported at AP. Dropping.", CELL_RELAY},
        {"begin for a known stream", where::relay, stream_kind::exit_open, RELAY_COMMAND_BEGIN, 5,
         "a:1", 0, "Begin cell for known stream. Dropping.", CELL_RELAY},
        {"begin at an exit", where::relay, stream_kind::none, RELAY_COMMAND_BEGIN, 5, "a:1", 0,
         "Relay begin cell at non-server. Closing.", CELL_RELAY},
        {"data, stream 0", where::origin, stream_kind::none, RELAY_COMMAND_DATA, 0, "zz", 0,
         "Relay data cell with zero stream_id. Dropping.", CELL_RELAY},
        {"data, unknown stream", where::origin, stream_kind::none, RELAY_COMMAND_DATA, 9, "zz", 0,
         "data cell dropped, unknown stream (streamid 9).", CELL_RELAY},
        {"end, unknown stream", where::relay, stream_kind::none, RELAY_COMMAND_END, 9, "\x06", 0,
         "end cell (closed normally) dropped, unknown stream.", CELL_RELAY},
        {"connected while open", where::origin, stream_kind::ap_open, RELAY_COMMAND_CONNECTED, 5,
         "", -1, "'connected' unsupported while open. Closing circ.", CELL_RELAY},
        {"connected, no stream", where::origin, stream_kind::none, RELAY_COMMAND_CONNECTED, 5, "",
         0, "no conn attached anymore. Ignoring.", CELL_RELAY},
        {"sendme, unknown stream", where::origin, stream_kind::none, RELAY_COMMAND_SENDME, 9, "",
         0, "sendme cell dropped, unknown stream (streamid 9).", CELL_RELAY},
        {"extend for a stream", where::relay, stream_kind::none, RELAY_COMMAND_EXTEND2, 3,
         extend_body, 0, "'extend' cell received for non-zero stream. Dropping.", CELL_RELAY},
        {"extend not early", where::relay, stream_kind::none, RELAY_COMMAND_EXTEND2, 0,
         extend_body, 0, "EXTEND cell received, but not via RELAY_EARLY. Dropping.", CELL_RELAY},
        {"extend early", where::relay, stream_kind::none, RELAY_COMMAND_EXTEND2, 0, extend_body, -1,
         "Got an extend cell, but running as a client. Closing.", CELL_RELAY_EARLY},
        {"extended at a relay", where::relay, stream_kind::none, RELAY_COMMAND_EXTENDED2, 0, "", 0,
         "'extended' unsupported at non-origin. Dropping.", CELL_RELAY},
        {"bad extended", where::origin, stream_kind::none, RELAY_COMMAND_EXTENDED2, 0,
         std::string("\xff\xff", 2), -1, "Can't parse EXTENDED cell; killing circuit.", CELL_RELAY},
        {"truncate at a client", where::origin, stream_kind::none, RELAY_COMMAND_TRUNCATE, 0,
         "\x03", 0, "'truncate' unsupported at origin. Dropping.", CELL_RELAY},
        {"truncated at a relay", where::relay, stream_kind::none, RELAY_COMMAND_TRUNCATED, 0,
         "\x03", 0, "'truncated' unsupported at non-origin. Dropping.", CELL_RELAY},
        {"drop", where::relay, stream_kind::none, RELAY_COMMAND_DROP, 0, "pad", 0, nullptr,
         CELL_RELAY},
        {"resolve at a client", where::origin, stream_kind::none, RELAY_COMMAND_RESOLVE, 5,
         "example.com", 0, "resolve request unsupported at AP; dropping.", CELL_RELAY},
        {"resolve for a known stream", where::relay, stream_kind::exit_open, RELAY_COMMAND_RESOLVE,
         5, "example.com", 0, "resolve request for known stream; dropping.", CELL_RELAY},
        {"resolved while open", where::origin, stream_kind::ap_open, RELAY_COMMAND_RESOLVED, 5, "",
         -1, "'resolved' unsupported while open. Closing circ.", CELL_RELAY},
        {"resolved, no stream", where::origin, stream_kind::none, RELAY_COMMAND_RESOLVED, 5, "", 0,
         "'resolved' received, no conn attached anymore. Ignoring.", CELL_RELAY},
        {"onion-service command", where::relay, stream_kind::none, RELAY_COMMAND_INTRODUCE1, 0,
         "x", 0, "Impossibly short INTRODUCE1 cell on circuit", CELL_RELAY},
        {"unknown command", where::relay, stream_kind::none, 99, 0, "", 0,
         "Received unknown relay command 99. Perhaps the other side is using a newer version of "
         "Mox? Dropping.",
         CELL_RELAY},
        {"sendme before connected", where::origin, stream_kind::ap_connect_wait,
         RELAY_COMMAND_SENDME, 5, "", 0,
         "Got an unexpected relay command 5, in state 9 (waiting for connect response). "
         "Dropping.",
         CELL_RELAY},
        {"connected while resolving", where::origin, stream_kind::ap_resolve_wait,
         RELAY_COMMAND_CONNECTED, 5, "", 0,
         "Got 'connected' while not in state connect_wait. Dropping.", CELL_RELAY},
        {"resolved while connecting", where::origin, stream_kind::ap_connect_wait,
         RELAY_COMMAND_RESOLVED, 5, "", 0,
         "Got a 'resolved' cell while not in state resolve_wait. Dropping.", CELL_RELAY},
        {"connected to a resolving exit", where::relay, stream_kind::exit_resolving,
         RELAY_COMMAND_CONNECTED, 5, "", 0, "Got an unexpected relay command 4, in state 1",
         CELL_RELAY},
    };
    for (const dispatch_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once and will run TearDown once at the end, so
        // tearing down first keeps the calls paired. A row thus never sees windows, streams or
        // mappings of the row before it.
        TearDown();
        SetUp();
        edge_connection_t *conn = nullptr;
        switch (c.stream) {
        case stream_kind::none:
            break;
        case stream_kind::ap_open:
            conn = ENTRY_TO_EDGE_CONN(client_stream(c.stream_id, AP_CONN_STATE_OPEN));
            EDGE_TO_ENTRY_CONN(conn)->socks_request->has_finished = 1;
            break;
        case stream_kind::ap_connect_wait:
            conn = ENTRY_TO_EDGE_CONN(client_stream(c.stream_id, AP_CONN_STATE_CONNECT_WAIT));
            break;
        case stream_kind::ap_resolve_wait:
            conn = ENTRY_TO_EDGE_CONN(
                client_stream(c.stream_id, AP_CONN_STATE_RESOLVE_WAIT, SOCKS_CMD_RESOLVE));
            break;
        case stream_kind::exit_open:
            conn = exit_stream(c.stream_id, EXIT_CONN_STATE_OPEN);
            break;
        case stream_kind::exit_resolving:
            conn = exit_stream(c.stream_id, EXIT_CONN_STATE_RESOLVING);
            break;
        }
        // Created after the stream has been set up, so only lines caused by the cell itself are
        // counted.
        log_capture logs;
        int r;
        if (c.at == where::origin) {
            r = at_origin(c.command, c.stream_id, c.body, conn);
        } else {
            // Uses the last relay because exit_stream attaches its streams there.
            r = at_relay(path.n_hops - 1, c.command, c.stream_id, c.body, conn, c.cell_command);
        }
        EXPECT_EQ(c.expect, r);
        if (c.log) {
            // The level differs between rows, so three levels are added up, and ~0u accepts any
            // log domain. The sum must be exactly 1: a line logged twice fails as well as a
            // missing one.
            EXPECT_EQ(1, logs.count(LOG_WARN, ~0u, c.log) + logs.count(LOG_INFO, ~0u, c.log) +
                             logs.count(LOG_NOTICE, ~0u, c.log))
                << c.log;
        }
        // A dropped message must not harm the stream it was sent to. The resolving exit is left
        // out, so its row makes no statement about the stream being closed.
        if (c.expect == 0 && conn && c.stream != stream_kind::exit_resolving) {
            EXPECT_FALSE(conn->marked_for_close);
        }
    }
}

/* ---- Data and windows ---- */

TEST_F(RelayEdge, DataCountsAgainstBothWindowsAndReachesTheStream)
{
    entry_connection_t *ap = client_stream(5, AP_CONN_STATE_OPEN);
    crypt_path_t *hop = path.hops[path.n_hops - 1];
    EXPECT_EQ(0, at_origin(RELAY_COMMAND_DATA, 5, "hello", ENTRY_TO_EDGE_CONN(ap)));
    EXPECT_EQ("hello", output_of(ENTRY_TO_CONN(ap)));
    // One cell costs one unit in each window, whatever its size: five bytes of data take 1 from
    // the hop and 1 from the stream.
    EXPECT_EQ(CIRCWINDOW_START - 1, hop->deliver_window);
    EXPECT_EQ(STREAMWINDOW_START - 1, ENTRY_TO_EDGE_CONN(ap)->deliver_window);

    /* A cell for no stream still uses the circuit's window and can bring a SENDME. */
    hop->deliver_window = CIRCWINDOW_START - CIRCWINDOW_INCREMENT + 1;
    EXPECT_EQ(0, at_origin(RELAY_COMMAND_DATA, 77, "lost"));
    EXPECT_EQ(CIRCWINDOW_START, hop->deliver_window);

    /* Beyond the stream's window, then beyond the circuit's. */
    ENTRY_TO_EDGE_CONN(ap)->deliver_window = 0;
    EXPECT_EQ(-END_CIRC_REASON_MOXPROTOCOL,
              at_origin(RELAY_COMMAND_DATA, 5, "more", ENTRY_TO_EDGE_CONN(ap)));
    hop->deliver_window = 0;
    // Starts after the stream's window was overrun, so the count below covers only the overrun of
    // the circuit's window.
    log_capture logs;
    EXPECT_EQ(-END_CIRC_REASON_MOXPROTOCOL,
              at_origin(RELAY_COMMAND_DATA, 5, "more", ENTRY_TO_EDGE_CONN(ap)));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, "circ deliver_window below 0. Killing."));
    EXPECT_TRUE(ENTRY_TO_CONN(ap)->marked_for_close);
    /* Neither window is left below zero: closing the stream checks the hop. */
    EXPECT_EQ(0, hop->deliver_window);
    EXPECT_EQ(0, ENTRY_TO_EDGE_CONN(ap)->deliver_window);
}

TEST_F(RelayEdge, OptimisticDataAtAnExitSendsNoStreamSendme)
{
    edge_connection_t *exit_conn = exit_stream(5, EXIT_CONN_STATE_CONNECTING);
    // One cell brings the window down to the level where a SENDME would raise it by a full
    // increment. Since the stream is still connecting, the window has to stay at that lower level.
    exit_conn->deliver_window = STREAMWINDOW_START - STREAMWINDOW_INCREMENT + 1;
    EXPECT_EQ(0, at_relay(path.n_hops - 1, RELAY_COMMAND_DATA, 5, "early", exit_conn));
    // The data is queued on the exit's connection although the connect has not finished, so it is
    // ready to go out once it has.
    EXPECT_EQ("early", output_of(TO_CONN(exit_conn)));
    EXPECT_EQ(STREAMWINDOW_START - STREAMWINDOW_INCREMENT, exit_conn->deliver_window);
    relay_header_t rh;
    std::string body;
    // Holds when nothing came back as well as when the message is something else. The && keeps rh
    // from being read when it was not filled in.
    EXPECT_FALSE(origin_reads(&rh, &body) && rh.command == RELAY_COMMAND_SENDME);

    /* END before it connected: it counts as ended by the other side. */
    EXPECT_EQ(0, at_relay(path.n_hops - 1, RELAY_COMMAND_END, 5, "\x06", exit_conn));
    EXPECT_TRUE(exit_conn->edge_has_sent_end);
    EXPECT_EQ(END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_REMOTE, exit_conn->end_reason);
    EXPECT_TRUE(exit_conn->marked_for_close);
}

TEST_F(RelayEdge, CircuitSendmeNeedsRoomInTheWindow)
{
    crypt_path_t *hop = path.hops[path.n_hops - 1];
    // The highest value that can still take a SENDME: adding one increment gives exactly
    // CIRCWINDOW_START. One unit more, as in the next step, would end at CIRCWINDOW_START + 1 and
    // is refused.
    hop->package_window = CIRCWINDOW_START - CIRCWINDOW_INCREMENT;
    EXPECT_EQ(0, at_origin(RELAY_COMMAND_SENDME, 0, ""));
    EXPECT_EQ(CIRCWINDOW_START, hop->package_window);
    hop->package_window = CIRCWINDOW_START - CIRCWINDOW_INCREMENT + 1;
    EXPECT_EQ(-END_CIRC_REASON_MOXPROTOCOL, at_origin(RELAY_COMMAND_SENDME, 0, ""));

    // The same limit at a relay, where the window belongs to the circuit itself and not to a hop.
    circuit_t *relay = path.relays[0];
    relay->package_window = CIRCWINDOW_START - CIRCWINDOW_INCREMENT;
    EXPECT_EQ(0, at_relay(0, RELAY_COMMAND_SENDME, 0, ""));
    EXPECT_EQ(CIRCWINDOW_START, relay->package_window);
    // The window is already full after the SENDME before, so this one has no room and counts as a
    // protocol violation.
    EXPECT_EQ(-END_CIRC_REASON_MOXPROTOCOL, at_relay(0, RELAY_COMMAND_SENDME, 0, ""));

    /* A stream SENDME raises the stream's window. */
    entry_connection_t *ap = client_stream(5, AP_CONN_STATE_OPEN);
    // Stream id 5 with a conn selects the stream's window; id 0 above selects the circuit's.
    ENTRY_TO_EDGE_CONN(ap)->package_window = 10;
    EXPECT_EQ(0, at_origin(RELAY_COMMAND_SENDME, 5, "", ENTRY_TO_EDGE_CONN(ap)));
    EXPECT_EQ(10 + STREAMWINDOW_INCREMENT, ENTRY_TO_EDGE_CONN(ap)->package_window);
    EXPECT_FALSE(ENTRY_TO_CONN(ap)->marked_for_close);
}

TEST_F(RelayEdge, EndOfAnOpenStreamFlushesThenCloses)
{
    entry_connection_t *ap = client_stream(5, AP_CONN_STATE_OPEN);
    ap->socks_request->has_finished = 1;
    // The body is empty, so there is no reason byte to read, and the end reason falls back to MISC
    // with the remote flag added.
    EXPECT_EQ(0, at_origin(RELAY_COMMAND_END, 5, "", ENTRY_TO_EDGE_CONN(ap)));
    edge_connection_t *edge = ENTRY_TO_EDGE_CONN(ap);
    EXPECT_TRUE(edge->edge_has_sent_end);
    EXPECT_EQ(END_STREAM_REASON_MISC | END_STREAM_REASON_FLAG_REMOTE, edge->end_reason);
    EXPECT_TRUE(edge->marked_for_close);
    // The other side may end right after its last data, so bytes already queued for the
    // application must go out before the socket closes.
    EXPECT_TRUE(edge->hold_open_until_flushed);
}

TEST_F(RelayEdge, ExtendInPlainRelayCellsIsRefusedWithItsShare)
{
    /* Past the hour of the warning's rate limit. */
    update_approx_time(approx_time() + 3601);
    log_capture logs;
    EXPECT_EQ(0, at_relay(0, RELAY_COMMAND_EXTEND, 0, std::string(40, 'x'), nullptr, CELL_RELAY));
    // This line and the next look for two parts of the warning: the refusal itself and the share
    // of refused cells.
    EXPECT_EQ(1, logs.count(LOG_WARN, ~0u, "EXTEND cell received, but not via RELAY_EARLY."));
    EXPECT_EQ(1, logs.count(LOG_WARN, ~0u, "% of all EXTEND cells for this reason)"));
    // The counters are global and other tests raise them too, so only their relation is checked:
    // at least one refusal, and never more refusals than extend cells received.
    EXPECT_LT(0u, stats_n_extend_cells_refused_nonearly);
    EXPECT_LE(stats_n_extend_cells_refused_nonearly, stats_n_extend_cells_received);
    /* Any other cell type is refused outright. */
    EXPECT_EQ(0, at_relay(0, RELAY_COMMAND_EXTEND, 0, std::string(40, 'x'), nullptr, CELL_CREATE));
    EXPECT_EQ(1, logs.count(LOG_WARN, ~0u, "EXTEND cell received, in a cell with type 1! Dropping."));
}

TEST_F(RelayEdge, TruncateAtARelayDropsTheNextHopAndAnswers)
{
    or_circuit_t *relay = path.relays[0];
    ASSERT_NE(nullptr, relay->n_chan);
    // Taken before the truncate, because the relay lets go of n_chan while the DESTROY can still
    // be read from the channel.
    fake_channel_t *next = path.out_chans[0];
    EXPECT_EQ(0, at_relay(0, RELAY_COMMAND_TRUNCATE, 0, "\x03"));
    EXPECT_EQ(nullptr, relay->n_chan);
    cell_t destroy;
    ASSERT_TRUE(relay_path_take_cell(next, &destroy));
    EXPECT_EQ(CELL_DESTROY, destroy.command);
    // The reason byte 3 from the TRUNCATE body is passed on as the first payload byte of the
    // DESTROY.
    EXPECT_EQ(3, destroy.payload[0]);
    relay_header_t rh;
    std::string body;
    ASSERT_TRUE(origin_reads(&rh, &body));
    EXPECT_EQ(RELAY_COMMAND_TRUNCATED, rh.command);
    EXPECT_EQ(std::string(1, (char)END_CIRC_REASON_REQUESTED), body);

    /* A relay still waiting for its next channel gives the extension up. */
    relay->n_hop = static_cast<extend_info_t *>(mox_malloc_zero(sizeof(extend_info_t)));
    relay->state = CIRCUIT_STATE_CHAN_WAIT;
    EXPECT_EQ(0, at_relay(0, RELAY_COMMAND_TRUNCATE, 0, "\x03"));
    EXPECT_EQ(nullptr, relay->n_hop);
    EXPECT_EQ(CIRCUIT_STATE_OPEN, relay->state);
    // The origin gets its TRUNCATED here too, although there was no next channel to send a DESTROY
    // on.
    ASSERT_TRUE(origin_reads(&rh, &body));
    EXPECT_EQ(RELAY_COMMAND_TRUNCATED, rh.command);
}

TEST_F(RelayEdge, TruncatedAtTheOriginClosesTheCircuit)
{
    // The reason byte 6 is kept as CONNECTFAILED, with the remote flag to show that it came from
    // the other end. The result is still 0: the circuit is closed through its mark, not through
    // the return value.
    EXPECT_EQ(0, at_origin(RELAY_COMMAND_TRUNCATED, 0, "\x06"));
    EXPECT_TRUE(path.origin->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_CONNECTFAILED | END_CIRC_REASON_FLAG_REMOTE,
              path.origin->marked_for_close_orig_reason);
}

TEST_F(RelayEdge, ExitSideAnswersBeginDirAndResolveAtANonRelay)
{
    /* The name must fail at once, without asking any name server. */
    get_options_mutable()->DisableNetwork = 1;
    // Cleared first, so that a matching nonzero id below can only come from this BEGIN_DIR.
    path.relays[0]->p_chan->dirreq_id = 0;
    EXPECT_EQ(0, at_relay(0, RELAY_COMMAND_BEGIN_DIR, 4, ""));
    EXPECT_NE(0u, path.relays[0]->dirreq_id);
    // The circuit and its previous channel share one id, and it is set even though the request
    // itself is refused.
    EXPECT_EQ(path.relays[0]->dirreq_id, path.relays[0]->p_chan->dirreq_id);
    relay_header_t rh;
    std::string body;
    ASSERT_TRUE(origin_reads(&rh, &body));
    EXPECT_EQ(RELAY_COMMAND_END, rh.command);
    EXPECT_EQ(4, rh.stream_id);
    /* This process is no relay: it takes no streams at all. */
    EXPECT_EQ(std::string(1, (char)END_STREAM_REASON_EXITPOLICY), body);

    // The length of 12 covers the 11 characters of the name and its terminating zero byte.
    EXPECT_EQ(0, at_relay(0, RELAY_COMMAND_RESOLVE, 6, std::string("example.com\0", 12)));
    ASSERT_TRUE(origin_reads(&rh, &body));
    EXPECT_EQ(RELAY_COMMAND_RESOLVED, rh.command);
    EXPECT_EQ(6, rh.stream_id);
    /* Names are not resolved here: a permanent error, with the shortest lifetime. */
    EXPECT_EQ(answer(241, "Error resolving hostname", 60), body);

    log_capture logs;
    // The circuit's purpose alone is changed; a RESOLVE that was answered a moment ago is now
    // dropped with a warning. The purpose is logged as the number 2.
    path.relays[0]->purpose = CIRCUIT_PURPOSE_INTRO_POINT;
    EXPECT_EQ(0, at_relay(0, RELAY_COMMAND_RESOLVE, 6, "example.com"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_EDGE, "resolve request on circ with purpose 2; dropping"));
}

/* ---- END before CONNECTED at the client ---- */

class RelayEdgeEnd : public RelayEdge
{
  protected:
    // Belongs to the node list, which TearDown empties, so the pointer is good only until then;
    // SetUp looks it up again.
    node_t *exit_node = nullptr;
    entry_connection_t *ap = nullptr;

    // Replaces the base version also when a test calls SetUp itself, so each rebuilt fixture has a
    // new exit_node and a new ap.
    void SetUp() override
    {
        RelayEdge::SetUp();
        char id[DIGEST_LEN];
        memset(id, 0x5e, sizeof(id));
        exit_node = node_get_or_create(id);
        auto *bs = static_cast<cpath_build_state_t *>(mox_malloc_zero(sizeof(cpath_build_state_t)));
        bs->chosen_exit = static_cast<extend_info_t *>(mox_malloc_zero(sizeof(extend_info_t)));
        // The same digest is used for the node and for the circuit's chosen exit. This is how a
        // failure reported on the circuit leads back to exit_node, whose rejects_all flag the
        // tests check.
        memcpy(bs->chosen_exit->identity_digest, id, DIGEST_LEN);
        path.origin->build_state = bs;
        // A starting state that differs from USE_FAILED, so the protocol failure test can see it
        // change.
        path.origin->path_state = PATH_STATE_USE_ATTEMPTED;
        ap = client_stream(5, AP_CONN_STATE_CONNECT_WAIT);
    }
    int end(const std::string &body) { return at_origin(RELAY_COMMAND_END, 5, body, ENTRY_TO_EDGE_CONN(ap)); }
    // A retry means the stream waits for a new circuit, is on the pending list, is not closing,
    // and has been unlinked from both sides. The p_streams check works because ap is the only
    // stream on the circuit.
    bool retried() const
    {
        return ENTRY_TO_CONN(ap)->state == AP_CONN_STATE_CIRCUIT_WAIT &&
               connection_ap_is_pending_for_testing(ap) && !ENTRY_TO_CONN(ap)->marked_for_close &&
               path.origin->p_streams == nullptr && ENTRY_TO_EDGE_CONN(ap)->on_circuit == nullptr;
    }
};

TEST_F(RelayEdgeEnd, ExitPolicyWithAnAddressLearnsItAndRetries)
{
    // Five bytes: reason 4, exit policy, and then the IPv4 address without a TTL.
    EXPECT_EQ(0, end("\x04" + IPV4_203_0_113_10));
    EXPECT_TRUE(retried());
    /* The answer is remembered and the stream now asks for the address. */
    EXPECT_TRUE(addressmap_have_mapping("example.com", 0));
    // The retry must not ask for the name again, or another exit could look it up and refuse in
    // the same way.
    EXPECT_STREQ("203.0.113.10", ap->socks_request->address);
    /* This circuit carries no more streams to it; the exit itself is still trusted, since the
     * client asked for a name. */
    ASSERT_NE(nullptr, path.origin->prepend_policy);
    ASSERT_EQ(1, smartlist_len(path.origin->prepend_policy));
    auto *rule = static_cast<addr_policy_t *>(smartlist_get(path.origin->prepend_policy, 0));
    EXPECT_EQ(ADDR_POLICY_REJECT, rule->policy_type);
    // The address in host order: cb, 00, 71, 0a are 203, 0, 113, 10.
    EXPECT_EQ(0xcb00710au, mox_addr_to_ipv4h(&rule->addr));
    EXPECT_FALSE(exit_node->rejects_all);
}

TEST_F(RelayEdgeEnd, ExitPolicyWithoutAnAddressStopsUsingTheExit)
{
    // Allocated because the stream owns the name and gives it up when the retry drops the exit.
    ap->chosen_exit_name = mox_strdup("exit");
    // An optional choice may be given up. Both fields are cleared so that the next circuit can end
    // at a different relay.
    ap->chosen_exit_optional = 1;
    EXPECT_EQ(0, end("\x04"));
    EXPECT_TRUE(retried());
    // With no address to write a rule for, the refusal is charged to the whole node, and the
    // circuit gets no policy of its own.
    EXPECT_TRUE(exit_node->rejects_all);
    EXPECT_EQ(nullptr, path.origin->prepend_policy);
    EXPECT_EQ(nullptr, ap->chosen_exit_name);
    EXPECT_EQ(0u, ap->chosen_exit_optional);
}

TEST_F(RelayEdgeEnd, ExitPolicyAddressesThatCloseTheStream)
{
    struct Case {
        std::string body;
        const char *log;
    };
    // The bodies are 6, 5, 21 and 5 bytes long. The third carries an IPv6 address and a TTL, 1 +
    // 16 + 4, and fails because the stream takes IPv4 only; 0x7f000001 in the last is 127.0.0.1.
    const Case cases[] = {
        /* A body of a length that names no address. */
        {"\x04" + IPV4_203_0_113_10 + "x", "Address 'example.com' resolved to 0.0.0.0. Closing,"},
        {"\x04" + be32(0), "Address 'example.com' resolved to 0.0.0.0. Closing,"},
        {"\x04" + ipv6_bytes("2001:db8::7") + be32(60),
         "Got an EXITPOLICY failure on a connection with a mismatched family. Closing."},
        {"\x04" + be32(0x7f000001), "Address 'example.com' resolved to internal. Closing,"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        TearDown();
        SetUp();
        log_capture logs;
        // A bad address in an END costs only the stream: the result is 0 and the circuit stays
        // open.
        EXPECT_EQ(0, end(c.body));
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, c.log) + logs.count(LOG_WARN, LD_APP, c.log));
        EXPECT_TRUE(ENTRY_TO_CONN(ap)->marked_for_close);
        EXPECT_EQ(END_STREAM_REASON_MOXPROTOCOL, ENTRY_TO_EDGE_CONN(ap)->end_reason);
        EXPECT_FALSE(path.origin->marked_for_close);
    }
}

TEST_F(RelayEdgeEnd, ProtocolFailuresCloseTheCircuit)
{
    // Unlike other END reasons these two, 5 and 13, fail the whole circuit, and the path is
    // recorded as failed in use.
    for (const char *reason : {"\x05", "\x0d"}) {
        TearDown();
        SetUp();
        EXPECT_EQ(-END_CIRC_REASON_MOXPROTOCOL, end(reason));
        EXPECT_EQ(PATH_STATE_USE_FAILED, path.origin->path_state);
    }
}

TEST_F(RelayEdgeEnd, ResolveFailuresRetryTwiceThenGiveUp)
{
    /* An END without a body counts as MISC. */
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        log_capture logs;
        EXPECT_EQ(0, end(""));
        if (attempt < 3) {
            EXPECT_TRUE(retried());
            EXPECT_TRUE(path.origin->unusable_for_new_conns);
            /* Back on the circuit for the next try. */
            connection_ap_mark_as_non_pending_circuit(ap);
            ENTRY_TO_CONN(ap)->state = AP_CONN_STATE_CONNECT_WAIT;
            ENTRY_TO_EDGE_CONN(ap)->on_circuit = path.origin;
            ENTRY_TO_EDGE_CONN(ap)->cpath_layer = path.hops[path.n_hops - 1];
            path.origin->p_streams = ENTRY_TO_EDGE_CONN(ap);
        } else {
            EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_APP,
                                    "Have tried resolving or connecting to address 'example.com' "
                                    "at 3 different places. Giving up."));
            EXPECT_TRUE(ENTRY_TO_CONN(ap)->marked_for_close);
            EXPECT_EQ(END_STREAM_REASON_MISC | END_STREAM_REASON_FLAG_REMOTE,
                      ENTRY_TO_EDGE_CONN(ap)->end_reason);
        }
    }
    /* The count starts again after giving up. */
    EXPECT_EQ(1, client_dns_incr_failures("example.com"));
}

TEST_F(RelayEdgeEnd, OverloadedExitIsAvoidedAndOtherReasonsClose)
{
    // Reason 11 is taken as a sign that the exit has no room, so the node is passed over and the
    // stream goes elsewhere.
    EXPECT_EQ(0, end("\x0b"));
    EXPECT_TRUE(retried());
    EXPECT_TRUE(exit_node->rejects_all);

    // The first half left ap detached and pending, so the second half needs a new stream on a new
    // circuit.
    TearDown();
    SetUp();
    log_capture logs;
    EXPECT_EQ(0, end("\x03"));
    EXPECT_TRUE(ENTRY_TO_CONN(ap)->marked_for_close);
    EXPECT_EQ(END_STREAM_REASON_CONNECTREFUSED | END_STREAM_REASON_FLAG_REMOTE,
              ENTRY_TO_EDGE_CONN(ap)->end_reason);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP,
                            "Edge got end (connection refused) before we're connected."));
    /* The SOCKS 5 application hears "connection refused". */
    const std::string reply = output_of(ENTRY_TO_CONN(ap));
    // Version, status, a reserved byte, the address type, 4 address bytes and 2 port bytes make
    // 10. The size is asserted first so that reading the status at index 1 stays in bounds.
    ASSERT_EQ(10u, reply.size());
    EXPECT_EQ(SOCKS5_CONNECTION_REFUSED, (uint8_t)reply[1]);
}

/* ---- CONNECTED and RESOLVED bodies ---- */

TEST(AnswerBodies, ConnectedForms)
{
    struct Case {
        std::string body;
        int ok;
        const char *addr; /* null: none */
        // -1 stands for no usable TTL.
        int ttl;
    };
    // IPv4 is 4 bytes and an optional TTL. IPv6 is four zero bytes, the type 6, 16 address bytes
    // and a TTL, 25 in all; the row with type 4 has that length too and fails on the type. A TTL
    // of 0x80000000 or more does not fit an int and is given as -1.
    const Case cases[] = {
        {"", 0, nullptr, -1},
        {IPV4_203_0_113_10, 0, "203.0.113.10", -1},
        {IPV4_203_0_113_10 + be32(3600), 0, "203.0.113.10", 3600},
        {IPV4_203_0_113_10 + be32(0xffffffffu), 0, "203.0.113.10", -1},
        {IPV4_203_0_113_10 + be32(0x80000000u), 0, "203.0.113.10", -1},
        {be32(0) + "\x06" + ipv6_bytes("2001:db8::9") + be32(60), 0, "2001:db8::9", 60},
        {be32(0) + "\x06" + std::string(10, 'x'), -1, nullptr, -1},
        {be32(0) + "\x04" + std::string(20, 'x'), -1, nullptr, -1},
        {be32(0), -1, nullptr, -1},
        {std::string("\x01\x02\x03", 3), -1, nullptr, -1},
    };
    for (const Case &c : cases) {
        mox_addr_t addr;
        // Starts at 7, which no row expects, so the parser has to write the TTL even when it
        // fails. The same goes for addr, which is left unset here.
        int ttl = 7;
        EXPECT_EQ(c.ok, connected_cell_parse(reinterpret_cast<const uint8_t *>(c.body.data()),
                                             c.body.size(), &addr, &ttl));
        if (c.addr)
            EXPECT_STREQ(c.addr, fmt_addr(&addr));
        else
            EXPECT_EQ(AF_UNSPEC, mox_addr_family(&addr));
        EXPECT_EQ(c.ttl, ttl);
    }
}

TEST(AnswerBodies, ResolvedForms)
{
    const std::string v4 = answer(4, IPV4_203_0_113_10, 60);
    const std::string v6 = answer(6, ipv6_bytes("2001:db8::9"), 70);
    const std::string name = answer(0, "www.example", 80);
    struct Case {
        std::string body;
        int ok;
        int n_answers;
        int errcode;
    };
    // A real answer outweighs an error, so the address followed by 240 reports no error code. Type
    // 9 is skipped by its length. An empty name, a wrong address length or one stray byte at the
    // end spoils the whole body, and even the good answers before it are not returned.
    const Case cases[] = {
        {"", 0, 0, 0},
        {v4, 0, 1, 0},
        {v4 + answer(240, "", 0), 0, 1, 0},
        {answer(241, "x", 0) + answer(240, "", 0), 0, 0, 240},
        {v6 + name + v4, 0, 3, 0},
        {answer(9, "skip", 0) + v4, 0, 1, 0},
        {answer(0, "", 80), -1, 0, 0},
        {answer(4, "12345", 60), -1, 0, 0},
        {answer(6, std::string(15, 'x'), 60), -1, 0, 0},
        {v4 + "\x04", -1, 0, 0},
    };
    for (const Case &c : cases) {
        smartlist_t *answers = smartlist_new();
        // Starts at a value no row expects, so a 0 must have been written by the parser, on
        // failure too.
        int errcode = -5;
        EXPECT_EQ(c.ok, resolved_cell_parse(reinterpret_cast<const uint8_t *>(c.body.data()),
                                            c.body.size(), answers, &errcode));
        EXPECT_EQ(c.n_answers, smartlist_len(answers));
        EXPECT_EQ(c.errcode, errcode);
        // The list holds pointers to separate answers, which must be freed before the list itself.
        for (address_ttl_t *a : smartlist_items<address_ttl_t>(answers))
            address_ttl_free(a);
        smartlist_free(answers);
    }
    /* Every cut inside an answer is malformed and leaves nothing behind. */
    const std::string whole = v6 + name + v4;
    for (size_t len = 1; len < whole.size(); ++len) {
        // Cuts at these lengths leave only whole answers and are valid: 22 bytes for the IPv6
        // answer, and 39 with the 17 bytes of the name. The loop starts at 1 because an empty body
        // is valid as well.
        if (len == v6.size() || len == v6.size() + name.size())
            continue;
        smartlist_t *answers = smartlist_new();
        int errcode = 0;
        EXPECT_EQ(-1, resolved_cell_parse(reinterpret_cast<const uint8_t *>(whole.data()), len,
                                          answers, &errcode))
            << len;
        // A cut at 30 bytes, for instance, holds the full IPv6 answer and 8 bytes of the next, and
        // still must return nothing. As the list is empty, freeing it alone is enough.
        EXPECT_EQ(0, smartlist_len(answers));
        smartlist_free(answers);
    }
}

TEST_F(RelayEdge, ConnectedOpensTheStreamAndAnswersTheApplication)
{
    // In this state client_stream leaves has_finished at 0, so the check below shows that handling
    // the CONNECTED set it.
    entry_connection_t *ap = client_stream(5, AP_CONN_STATE_CONNECT_WAIT);
    EXPECT_EQ(0, at_origin(RELAY_COMMAND_CONNECTED, 5, IPV4_203_0_113_10 + be32(600),
                           ENTRY_TO_EDGE_CONN(ap)));
    EXPECT_EQ(AP_CONN_STATE_OPEN, ENTRY_TO_CONN(ap)->state);
    // Success with an all-zero IPv4 address and port: the application is not told the address that
    // the exit reported.
    EXPECT_EQ(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10),
              output_of(ENTRY_TO_CONN(ap)));
    EXPECT_TRUE(ap->socks_request->has_finished);
    EXPECT_STREQ("203.0.113.10", ap->socks_request->address);
    EXPECT_TRUE(addressmap_have_mapping("example.com", 0));
}

TEST_F(RelayEdge, BadConnectedAnswersCloseOnlyTheStream)
{
    struct Case {
        std::string body;
        const char *log;
    };
    const Case cases[] = {
        {be32(0) + "\x06" + std::string(10, 'x'), "Got a badly formatted connected cell. Closing."},
        {be32(0) + "\x06" + std::string(16, '\0') + be32(1),
         "...but it claims the IP address was ::. Closing."},
        {be32(0x0a000001), "...but it claims the IP address was 10.0.0.1. Closing."},
        {be32(0) + "\x06" + ipv6_bytes("2001:db8::9") + be32(1),
         "Got a connected cell to 2001:db8::9 with unsupported address family. Closing."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        TearDown();
        SetUp();
        entry_connection_t *ap = client_stream(5, AP_CONN_STATE_CONNECT_WAIT);
        log_capture logs;
        EXPECT_EQ(0, at_origin(RELAY_COMMAND_CONNECTED, 5, c.body, ENTRY_TO_EDGE_CONN(ap)));
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, c.log) + logs.count(LOG_WARN, LD_APP, c.log));
        EXPECT_TRUE(ENTRY_TO_CONN(ap)->marked_for_close);
        EXPECT_EQ(END_STREAM_REASON_MOXPROTOCOL, ENTRY_TO_EDGE_CONN(ap)->end_reason);
        EXPECT_FALSE(path.origin->marked_for_close);
    }
}

TEST_F(RelayEdge, ResolvedAnswersTheApplication)
{
    const std::string v4 = answer(4, IPV4_203_0_113_10, 60);
    struct Case {
        uint8_t command;
        std::string body;
        std::string reply; /* the SOCKS 5 bytes */
        int end_reason;
    };
    // The flag records that the answer is already in the output, so closing the stream must not
    // add a second SOCKS reply.
    const int done = END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED;
    const std::string host_unreachable("\x05\x04\x00\x00\x00\x00\x00\x00\x00\x00", 10);
    // The command decides which answers count: an address is of no use to RESOLVE_PTR and gives
    // host unreachable. In the name reply 03 is the address type and 0c the length 12 of
    // host.example, followed by a zero port. In the last row a cut-off second answer spoils the
    // good first one.
    const Case cases[] = {
        {SOCKS_CMD_RESOLVE, v4 + answer(240, "", 0),
         std::string("\x05\x00\x00\x01\xcb\x00\x71\x0a\x00\x00", 10), done},
        {SOCKS_CMD_RESOLVE, answer(240, "", 0), host_unreachable, done},
        {SOCKS_CMD_RESOLVE_PTR, v4, host_unreachable, done},
        {SOCKS_CMD_RESOLVE_PTR, answer(0, "host.example", 60),
         std::string("\x05\x00\x00\x03\x0c", 5) + "host.example" + std::string(2, '\0'), done},
        /* Only a private answer: a transient error, and the stream closes as broken. */
        {SOCKS_CMD_RESOLVE, answer(4, std::string("\x7f\x00\x00\x01", 4), 60), host_unreachable,
         END_STREAM_REASON_MOXPROTOCOL},
        {SOCKS_CMD_RESOLVE, v4 + "\x04\x04", host_unreachable, END_STREAM_REASON_MOXPROTOCOL},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        entry_connection_t *ap = client_stream(5, AP_CONN_STATE_RESOLVE_WAIT, c.command);
        EXPECT_EQ(0, at_origin(RELAY_COMMAND_RESOLVED, 5, c.body, ENTRY_TO_EDGE_CONN(ap)));
        EXPECT_EQ(c.reply, output_of(ENTRY_TO_CONN(ap)));
        EXPECT_TRUE(ENTRY_TO_CONN(ap)->marked_for_close);
        EXPECT_EQ(c.end_reason, ENTRY_TO_EDGE_CONN(ap)->end_reason);
        EXPECT_FALSE(path.origin->marked_for_close);
    }
}

} // namespace
