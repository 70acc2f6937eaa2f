/*
 * Feeds hand-made relay cells to the exit side of a one-hop circuit and checks what the origin
 * reads back and which streams remain. A test packs a cell with relay_cell, passes it on through
 * begin or connection_exit_begin_conn's RESOLVE counterpart, then takes replies one by one with
 * origin_reads. Exit policy and directory answers come from hooks that read the global options, so
 * a test changes options or hooks before it sends the cell. The macro is defined ahead of the
 * includes because a header can see it no other way.
 */
#define HIBERNATE_PRIVATE
#include "or/stream/connection_exit.h"

#include <gtest/gtest.h>

#include "or/nodelist/dir_cache_roles.h"
#include "or/nodelist/policies.h"
#include "or/stream/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/compat_socket.h"
#include "common/smartlist.h"
#include "or/circuit/circuit_st.h"
#include "or/config/confparse.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/relay/router.h"
#include "or/stream/connection_edge.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/reasons.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"

namespace
{

// Four bytes in network order, as TTLs and the BEGIN flags word travel: 1800 is 0x708 and becomes
// 00 00 07 08.
std::string be32(uint32_t v)
{
    const uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

// An END body that is just the reason byte. Refusals by policy of a literal address append the
// address and a TTL to this.
std::string end_body(uint8_t reason)
{
    return std::string(1, (char)reason);
}

// Says yes whatever the options hold, so installing this entry or a null one is what decides
// whether BEGIN_DIR is served.
int answer_begindir(const or_options_t *)
{
    return 1;
}

/* The answer of router_compare_to_my_exit_policy for a relay whose descriptor carries the
 * exit policy of the current options; these relays have no keys to sign a descriptor with. */
int options_exit_policy(const mox_addr_t *addr, uint16_t port)
{
    // The result starts as refusal (1) and turns to 0 on a clear acceptance alone, so a parse
    // failure or an uncertain verdict also refuses.
    smartlist_t *policy = nullptr;
    int r = 1;
    // The policy is parsed from the options on each call, so an option changed in the middle of a
    // test counts for the very next cell.
    if (policies_parse_exit_policy_from_options(get_options(), 0, nullptr, &policy) == 0 &&
        compare_mox_addr_to_addr_policy(addr, port, policy) == ADDR_POLICY_ACCEPTED)
        r = 0;
    // Reached on the failure path too, where the list may still be null.
    addr_policy_list_free(policy);
    return r;
}

/* The exit policy and role entries that the daemon installs, with or without the directory
 * server taking BEGIN_DIR. */
void install_exit_hooks(bool serve_begindir)
{
    // With a null entry for the directory question, BEGIN_DIR is answered by END with
    // NOTDIRECTORY; the refusal table relies on that.
    const connection_exit_hooks_t hooks = {
        options_exit_policy,
        should_refuse_unknown_exits,
        serve_begindir ? answer_begindir : nullptr,
        nullptr,
        nullptr,
    };
    connection_exit_set_hooks(&hooks);
    // Static, so a pointer to this table stays valid after the function returns. The lambda
    // captures nothing and therefore converts to a plain function pointer.
    static const dns_hooks_t dns = {
        [] { return 0; },
        options_exit_policy,
        mark_my_descriptor_dirty,
    };
    dns_set_hooks(&dns);
}

/* A relay at the end of a one-hop circuit, an exit for 127.0.0.1 and the documentation
 * networks; relay messages are handed to the exit side as the relay-cell layer would. */
class ConnectionExit : public ::testing::Test
{
  protected:
    relay_path_t path;
    // Length of the connection array once the path is built. expect_no_stream compares against it,
    // so connections that belong to the path itself are not mistaken for leftovers.
    int connections_before = 0;

    void SetUp() override
    {
        fake_channel_test_setup();
        connection_lists_init();
        or_options_t *o = get_options_mutable();
        o->SafeLogging_ = SAFELOG_SCRUB_NONE;
        o->ORPort_set = 1;
        o->ExitRelay = 1;
        // Loopback counts as a private address, and the connect tests go to 127.0.0.1.
        o->ExitPolicyRejectPrivate = 0;
        // The circuit has a single hop, so without this a BEGIN is refused before its destination
        // matters; the "first hop" and "unknown relay" cases switch it off to see that.
        o->AllowSingleHopExits = 1;
        config_line_append(&o->ExitPolicy, "ExitPolicy", "reject 192.0.2.0/24:*,accept *:*");
        install_exit_hooks(false);
        hibernate_reset_for_testing();
        consider_hibernation(time(nullptr));
        ASSERT_FALSE(we_are_hibernating());
        relay_path_build(&path, 1);
        // Taken last, after everything that may add connections during setup.
        connections_before = smartlist_len(get_connection_array());
    }
    // The options and hooks are global to the process, so values set here or by a test
    // (DisableNetwork, IPv6Exit, the directory hook) are put back even when an assertion ended the
    // test early. Streams are detached from the path before the channels and connections are
    // freed.
    void TearDown() override
    {
        install_exit_hooks(false);
        or_options_t *o = get_options_mutable();
        config_free_lines(o->ExitPolicy);
        // The next SetUp appends to this list, so it must start from null and not from the freed
        // lines.
        o->ExitPolicy = nullptr;
        o->ORPort_set = 0;
        o->ExitRelay = -1;
        o->ExitPolicyRejectPrivate = 1;
        o->AllowSingleHopExits = 0;
        o->IPv6Exit = 0;
        o->DisableNetwork = 0;
        hibernate_reset_for_testing();
        relay_path_detach_streams();
        fake_channel_test_teardown();
        connection_free_all();
        connection_edge_free_all();
    }

    or_circuit_t *exit_circ() { return path.relays[0]; }

    // Packs a relay header followed by the body. A nonzero claimed_len replaces the true size in
    // the header, which lets a test announce more bytes than it wrote; 0 means the real size. The
    // body is copied without a length check, so it has to fit behind the header.
    static cell_t relay_cell(uint8_t command, uint16_t stream_id, const std::string &body,
                             uint16_t claimed_len = 0)
    {
        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        relay_header_t rh;
        memset(&rh, 0, sizeof(rh));
        rh.command = command;
        rh.stream_id = stream_id;
        rh.length = claimed_len ? claimed_len : (uint16_t)body.size();
        relay_header_pack(cell.payload, &rh);
        memcpy(cell.payload + RELAY_HEADER_SIZE, body.data(), body.size());
        return cell;
    }
    // Returns what the exit side returns: 0 when the request was dealt with, which includes a
    // refusal answered by END, and -1 for a malformed cell.
    int begin(uint8_t command, uint16_t stream_id, const std::string &body, uint16_t claimed = 0)
    {
        cell_t cell = relay_cell(command, stream_id, body, claimed);
        return connection_exit_begin_conn(&cell, exit_circ());
    }
    /* The next message the relay sent back, as the origin reads it. */
    bool origin_reads(relay_header_t *rh, std::string *body)
    {
        // False once nothing more is waiting; tests call it a second time to prove that a request
        // got exactly one reply.
        return relay_path_origin_reads(&path, rh, body);
    }
    /* No stream is left from the request: not on the circuit, not in the connection array. */
    void expect_no_stream()
    {
        EXPECT_EQ(nullptr, exit_circ()->n_streams);
        EXPECT_EQ(nullptr, exit_circ()->resolving_streams);
        EXPECT_EQ(connections_before, smartlist_len(get_connection_array()));
    }
};

/* ---- Refusals: an END for the stream id, and no stream ---- */

TEST_F(ConnectionExit, EachRefusedBeginGetsItsEndReason)
{
    /* Names must fail at once, without asking any name server. */
    get_options_mutable()->DisableNetwork = 1;
    // 2001:db8::7 as 16 bytes: four of prefix, eleven zeros and the final 07. The explicit lengths
    // keep the embedded zero bytes.
    const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07";
    // Bodies that contain a NUL give their length, since a plain literal would end at it:
    // "a.example:80" is 12 characters, so 13 keeps the NUL and 12 would lose it. For a literal
    // address refused by policy, the END holds reason, address and TTL, which makes 1 + 4 + 4 = 9
    // bytes for IPv4 and 1 + 16 + 4 = 21 for IPv6. A name that was not resolved gets the reason
    // byte alone.
    struct {
        const char *name;
        uint8_t command;
        std::string body;
        bool relay;       /* server mode */
        bool first_hop;   /* the circuit's previous hop is a client */
        bool single_hop;  /* AllowSingleHopExits */
        bool ipv6_exit;   /* IPv6Exit */
        std::string end;  /* the END's body */
        const char *log;  /* a line that must appear, or null */
    } cases[] = {
        {"not a relay", RELAY_COMMAND_BEGIN, std::string("a.example:80\0", 13), false, false, true,
         false, end_body(END_STREAM_REASON_EXITPOLICY), "Relay begin cell at non-server. Closing."},
        {"no NUL", RELAY_COMMAND_BEGIN, "a.example:80", true, false, true, false,
         end_body(END_STREAM_REASON_MOXPROTOCOL), "Relay begin cell has no \\0. Closing."},
        {"no port", RELAY_COMMAND_BEGIN, std::string("a.example\0", 10), true, false, true, false,
         end_body(END_STREAM_REASON_MOXPROTOCOL), "Missing port in relay begin cell. Closing."},
        {"port 0", RELAY_COMMAND_BEGIN, std::string("a.example:0\0", 12), true, false, true,
         false, end_body(END_STREAM_REASON_MOXPROTOCOL),
         "Unable to parse addr:port in relay begin cell. Closing."},
        {"port out of range", RELAY_COMMAND_BEGIN, std::string("a.example:70000\0", 16), true,
         false, true, false, end_body(END_STREAM_REASON_MOXPROTOCOL),
         "Unable to parse addr:port in relay begin cell. Closing."},
        {"first hop", RELAY_COMMAND_BEGIN, std::string("a.example:80\0", 13), true, true, false,
         false, end_body(END_STREAM_REASON_MOXPROTOCOL),
         "to open a stream on first hop of circuit. Closing."},
        {"unknown relay", RELAY_COMMAND_BEGIN, std::string("a.example:80\0", 13), true, false,
         false, false, end_body(END_STREAM_REASON_MISC),
         "to open a stream from unknown relay. Closing."},
        {"no directory here", RELAY_COMMAND_BEGIN_DIR, "", true, false, true, false,
         end_body(END_STREAM_REASON_NOTDIRECTORY), nullptr},
        {"IPv4 refused, no IPv6 exit", RELAY_COMMAND_BEGIN,
         std::string("a.example:80\0", 13) + be32(BEGIN_FLAG_IPV4_NOT_OK), true, false, true,
         false, end_body(END_STREAM_REASON_EXITPOLICY), nullptr},
        /* Three bytes after the NUL are no flags word: the name goes on to the resolver. */
        {"short flags ignored", RELAY_COMMAND_BEGIN,
         std::string("a.example:80\0\0\0\x02", 16), true, false, true, false,
         end_body(END_STREAM_REASON_RESOLVEFAILED), nullptr},
        {"IPv4 refused, IPv6 exit: on to the resolver", RELAY_COMMAND_BEGIN,
         std::string("a.example:80\0", 13) + be32(BEGIN_FLAG_IPV4_NOT_OK), true, false, true, true,
         end_body(END_STREAM_REASON_RESOLVEFAILED), nullptr},
        {"name not resolved", RELAY_COMMAND_BEGIN, std::string("A.Example:80\0", 13), true, false,
         true, false, end_body(END_STREAM_REASON_RESOLVEFAILED), nullptr},
        {"destination refused by the exit policy", RELAY_COMMAND_BEGIN,
         std::string("192.0.2.7:80\0", 13), true, false, true, false,
         end_body(END_STREAM_REASON_EXITPOLICY) + std::string("\xc0\x00\x02\x07", 4) + be32(1800),
         "192.0.2.7\":80 failed exit policy. Closing."},
        {"IPv6 destination, no IPv6 exit", RELAY_COMMAND_BEGIN,
         std::string("[2001:db8::7]:80\0", 17), true, false, true, false,
         end_body(END_STREAM_REASON_EXITPOLICY) + v6 + be32(1800), "failed exit policy."},
        {"unexpected command", RELAY_COMMAND_DATA, "x", true, false, true, false,
         end_body(END_STREAM_REASON_INTERNAL), "Got an unexpected command 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        or_options_t *o = get_options_mutable();
        // All the switches are set for every row, because the rows share one circuit and one set
        // of options and must not inherit from the row before.
        o->ORPort_set = c.relay;
        o->AllowSingleHopExits = c.single_hop;
        o->IPv6Exit = c.ipv6_exit;
        o->ProtocolWarnings = 1;
        exit_circ()->is_first_hop = c.first_hop;
        log_capture logs;
        // A refused stream is no failure of the circuit, so the result is 0 and the refusal shows
        // in the END alone.
        EXPECT_EQ(0, begin(c.command, 21, c.body));
        if (c.log) {
            // The line may come at either severity, but once in total. The mask ~0u accepts every
            // log domain.
            EXPECT_EQ(1, logs.count(LOG_WARN, ~0u, c.log) + logs.count(LOG_INFO, ~0u, c.log))
                << c.log;
        }
        relay_header_t rh;
        std::string body;
        ASSERT_TRUE(origin_reads(&rh, &body));
        EXPECT_EQ(RELAY_COMMAND_END, rh.command);
        // The END must carry the id of the request, as the origin has nothing else to match it
        // with.
        EXPECT_EQ(21, rh.stream_id);
        EXPECT_EQ(c.end, body);
        EXPECT_FALSE(origin_reads(&rh, &body));
        expect_no_stream();
    }
}

// Both cells claim 499 bytes in the header although their bodies are far shorter. This is told
// apart from a refusal: the handlers return -1, the origin gets no END or RESOLVED at all, and no
// stream is made.
TEST_F(ConnectionExit, OverlongRelayHeaderIsAProtocolFailure)
{
    EXPECT_EQ(-1, begin(RELAY_COMMAND_BEGIN, 21, std::string("a.example:80\0", 13), 499));
    cell_t cell = relay_cell(RELAY_COMMAND_RESOLVE, 22, "a.example", 499);
    EXPECT_EQ(-1, connection_exit_begin_resolve(&cell, exit_circ()));
    relay_header_t rh;
    std::string body;
    EXPECT_FALSE(origin_reads(&rh, &body));
    expect_no_stream();
}

/* ---- RESOLVE ---- */

TEST_F(ConnectionExit, ResolveIsAnsweredAndLeavesNoStream)
{
    /* Names must fail at once, without asking any name server. */
    get_options_mutable()->DisableNetwork = 1;
    // A failed lookup is answered with this text as its value. It is 24 characters long, so that
    // body is 1 + 1 + 24 + 4 = 30 bytes.
    const std::string err = "Error resolving hostname";
    struct {
        const char *name;
        std::string body;
        std::string answer;
    } cases[] = {
        {"IPv4 literal", std::string("192.0.2.7\0", 10),
         std::string("\x04\x04\xc0\x00\x02\x07", 6) + be32(1800)},
        {"IPv6 literal", std::string("2001:db8::7\0", 12),
         std::string("\x06\x10\x20\x01\x0d\xb8", 6) + std::string(11, '\0') + "\x07" + be32(1800)},
        {"name", std::string("a.example\0", 10),
         std::string(1, (char)0xf1) + std::string(1, (char)err.size()) + err + be32(60)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        cell_t cell = relay_cell(RELAY_COMMAND_RESOLVE, 23, c.body);
        EXPECT_EQ(0, connection_exit_begin_resolve(&cell, exit_circ()));
        relay_header_t rh;
        std::string body;
        // The reply is there without running an event loop, because neither a literal nor a name
        // with the network disabled has to wait for a server.
        ASSERT_TRUE(origin_reads(&rh, &body));
        EXPECT_EQ(RELAY_COMMAND_RESOLVED, rh.command);
        EXPECT_EQ(23, rh.stream_id);
        EXPECT_EQ(c.answer, body);
        EXPECT_FALSE(origin_reads(&rh, &body));
        expect_no_stream();
    }
}

/* ---- Connecting to the destination ---- */

/* A loopback port: listening, or bound and closed again so that a connect is refused. */
mox_socket_t loopback_port(bool listening, uint16_t *port_out)
{
    // Binding port 0 makes the kernel pick a free port, which getsockname then reports. The checks
    // are EXPECT because ASSERT cannot be used in a function that returns a value.
    const mox_socket_t s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
    socklen_t len = sizeof(sin);
    EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len));
    *port_out = ntohs(sin.sin_port);
    if (listening) {
        // From here the kernel completes handshakes by itself, so a connect succeeds before the
        // test calls accept. The caller owns the socket and closes it.
        EXPECT_EQ(0, listen(s, 4));
        return s;
    }
    close(s);
    return MOX_INVALID_SOCKET;
}

/* Waits (at most five seconds) until the stream's socket is writable, as the event loop would,
 * and lets the connection layer finish the connect. */
void finish_connect(edge_connection_t *conn)
{
    // A loopback connect may have finished within begin, and then there is nothing to wait for.
    if (conn->state != EXIT_CONN_STATE_CONNECTING)
        return;
    pollfd p = {conn->s, POLLOUT, 0};
    // ASSERT leaves just this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop
    // as well.
    ASSERT_EQ(1, poll(&p, 1, 5000));
    (void)connection_handle_write(conn, 0);
}

// Follows one stream through its life: BEGIN creates it in the connecting state, a writable socket
// opens it and sends CONNECTED, and bytes read from the destination go back as DATA under the same
// circuit.
TEST_F(ConnectionExit, ConnectToALoopbackListenerAnswersConnectedAndCarriesData)
{
    uint16_t port = 0;
    const mox_socket_t listener = loopback_port(true, &port);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    // The port is known at run time only, so the closing NUL is added as a separate one-character
    // string.
    ASSERT_EQ(0, begin(RELAY_COMMAND_BEGIN, 31, target + std::string(1, '\0')));
    edge_connection_t *conn = exit_circ()->n_streams;
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(31, conn->stream_id);
    EXPECT_EQ(port, conn->port);
    EXPECT_STREQ("127.0.0.1", conn->address);
    EXPECT_TRUE(connection_in_array(conn));
    ASSERT_NO_FATAL_FAILURE(finish_connect(conn));
    EXPECT_EQ(EXIT_CONN_STATE_OPEN, conn->state);

    relay_header_t rh;
    std::string body;
    ASSERT_TRUE(origin_reads(&rh, &body));
    EXPECT_EQ(RELAY_COMMAND_CONNECTED, rh.command);
    EXPECT_EQ(31, rh.stream_id);
    // The address connected to, then the TTL: 7f 00 00 01 00 00 07 08.
    EXPECT_EQ(std::string("\x7f\x00\x00\x01", 4) + be32(1800), body);

    /* What the destination says comes back as DATA. */
    const mox_socket_t peer = accept(listener, nullptr, nullptr);
    ASSERT_TRUE(SOCKET_OK(peer));
    ASSERT_EQ(5, send(peer, "hello", 5, 0));
    pollfd p = {conn->s, POLLIN, 0};
    // Waiting for readability first makes sure that the single read below finds the five bytes.
    ASSERT_EQ(1, poll(&p, 1, 5000));
    EXPECT_EQ(0, connection_handle_read(conn));
    ASSERT_TRUE(origin_reads(&rh, &body));
    EXPECT_EQ(RELAY_COMMAND_DATA, rh.command);
    EXPECT_EQ("hello", body);
    close(peer);
    close(listener);
}

// A refused connect may surface at once, inside begin, or later when the socket turns writable. In
// the first case no stream is left to look at; in the second the stream is driven to its failure.
// Both must give the origin the same END.
TEST_F(ConnectionExit, RefusedConnectEndsWithConnectRefused)
{
    uint16_t port = 0;
    (void)loopback_port(false, &port);
    const std::string target = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(0, begin(RELAY_COMMAND_BEGIN, 32, target + std::string(1, '\0')));
    edge_connection_t *conn = exit_circ()->n_streams;
    if (conn) {
        ASSERT_NO_FATAL_FAILURE(finish_connect(conn));
    }
    relay_header_t rh;
    std::string body;
    ASSERT_TRUE(origin_reads(&rh, &body));
    EXPECT_EQ(RELAY_COMMAND_END, rh.command);
    EXPECT_EQ(32, rh.stream_id);
    EXPECT_EQ(end_body(END_STREAM_REASON_CONNECTREFUSED), body);
    if (conn) {
        // Failure merely marks the stream. It leaves the circuit and the connection array when the
        // marked connections are closed, so that has to happen before expect_no_stream.
        EXPECT_TRUE(conn->marked_for_close);
        close_closeable_connections();
    }
    expect_no_stream();
}

/* ---- BEGIN_DIR ---- */

TEST_F(ConnectionExit, BeginDirLinksTheStreamToALocalDirectoryConnection)
{
    install_exit_hooks(true);
    // An arbitrary id, followed below from the circuit to the stream and on to the directory
    // connection.
    exit_circ()->dirreq_id = 77;
    ASSERT_EQ(0, begin(RELAY_COMMAND_BEGIN_DIR, 41, ""));
    relay_header_t rh;
    std::string body;
    ASSERT_TRUE(origin_reads(&rh, &body));
    EXPECT_EQ(RELAY_COMMAND_CONNECTED, rh.command);
    EXPECT_EQ(41, rh.stream_id);
    // Unlike a connect to an address, CONNECTED has no address or TTL here.
    EXPECT_EQ("", body);

    edge_connection_t *conn = exit_circ()->n_streams;
    ASSERT_NE(nullptr, conn);
    EXPECT_EQ(EXIT_CONN_STATE_OPEN, conn->state);
    EXPECT_EQ(1, conn->port);
    EXPECT_EQ(77u, conn->dirreq_id);
    // The stream is joined to a second connection in the same process, and both must be in the
    // connection array.
    ASSERT_NE(nullptr, conn->linked_conn);
    EXPECT_TRUE(connection_in_array(conn));
    connection_t *dir = conn->linked_conn;
    EXPECT_TRUE(connection_in_array(dir));
    EXPECT_EQ(CONN_TYPE_DIR, dir->type);
    EXPECT_EQ(DIR_PURPOSE_SERVER, dir->purpose);
    EXPECT_EQ(DIR_CONN_STATE_SERVER_COMMAND_WAIT, dir->state);
    // The cast is valid because the type was checked to be CONN_TYPE_DIR.
    EXPECT_EQ(77u, static_cast<dir_connection_t *>(dir)->dirreq_id);
    EXPECT_STREQ(conn->address, dir->address);

    /* Only a circuit through this relay may ask. */
    exit_circ()->purpose = CIRCUIT_PURPOSE_INTRO_POINT;
    // The directory hook still says yes, so this refusal comes from the circuit's purpose.
    ASSERT_EQ(0, begin(RELAY_COMMAND_BEGIN_DIR, 42, ""));
    ASSERT_TRUE(origin_reads(&rh, &body));
    EXPECT_EQ(RELAY_COMMAND_END, rh.command);
    EXPECT_EQ(end_body(END_STREAM_REASON_NOTDIRECTORY), body);
    // Put back so that teardown meets the circuit as it was built.
    exit_circ()->purpose = CIRCUIT_PURPOSE_OR;
}

} // namespace
