/*
 * Drives client streams through the code that decides what happens to a request and checks the
 * return value, the stream's state or end reason, the pending queue, the bytes sent back and the
 * log. A test builds a stream over a socket pair with the fixture, then either fills in the
 * request directly or puts raw SOCKS or NATD bytes in its input buffer, calls an entry point and
 * reads the reply. Onion-service calls go through hooks to fakes, which share their script and
 * counters with the running test through one global pointer. Options, rate limits, hooks and the
 * address map are global as well, so the fixture sets them up before a test and clears or restores
 * them afterwards. Table-driven tests also take the stream off the pending queue at the end of a
 * row, so that rows do not affect one another.
 */
#define CONNECTION_AP_PRIVATE
#include "or/stream/connection_ap.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/compat_socket.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/connection_edge.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "support/client_stream.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

using bytes = std::string;

// Lets the tables spell wire data as plain ints, zeros included. A std::string made from a bare
// literal would end at the first zero byte, which nearly every SOCKS message contains.
bytes B(std::initializer_list<int> v)
{
    return byte_string(v);
}
// The address and port part of a refusal: four address bytes and two port bytes, all zero.
const bytes ZERO6(6, '\0');
// Or-ed into the expected end reason where the code under test sets this flag along with the
// reason, as for resolve answers and parser failures. Plain refusals of a CONNECT are expected
// without it, although they too send a reply.
const int REPLIED = END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED;

/* How many captured lines at least as severe as min_severity contain text, in any domain. */
int lines_with(const log_capture &logs, const char *text, int min_severity = LOG_DEBUG)
{
    int seen = 0;
    // Severities follow syslog, where a smaller number is more severe, hence the <=. The default
    // LOG_DEBUG therefore lets every ordinary level through, while LOG_WARN drops notices and info
    // lines.
    for (const auto &l : logs.lines())
        seen += l.severity <= min_severity && l.msg.find(text) != std::string::npos;
    return seen;
}
// Sixteen characters from a-z and 2-7, the form the parser accepts as an onion id. One letter
// more, or a digit 1, makes the name bad, as the table in ParseExtendedHostname shows.
const char ONION_ID[] = "abcdefghijklmnop";

/* What the fake onion-service client was asked, and what it answers. */
struct fake_rend {
    // The lookup's return value: 0 means found, and -2 makes the caller treat the descriptor as
    // not cached and fetch it. The default is thus an empty cache.
    int cache_result = -2;
    bool usable = false;
    bool create_fails = false;
    int refetches = 0;
    int internal_uses = 0;
    // The ids passed to fake_create, in call order, including calls that were told to fail.
    std::vector<std::string> created;
};
// The hooks are plain function pointers without a context argument, so this is how the fakes find
// the state of the current test. SetUp points it at the fixture's member and TearDown clears it; a
// fake must not run while it is null.
fake_rend *rend_state = nullptr;
// A distinct non-null address that serves as an identity only. No entry lives there, so it may be
// compared but never dereferenced.
rend_cache_entry_t *const FAKE_ENTRY = reinterpret_cast<rend_cache_entry_t *>(&rend_state);

rend_data_t *fake_create(const char *id, const char *, const char *, int)
{
    // Recorded before the failure check, so that a test can see the call even when no record comes
    // back.
    rend_state->created.push_back(id);
    if (rend_state->create_fails)
        return nullptr;
    // The zeroed record is handed to the caller; the fake keeps no pointer to it.
    auto *rd = static_cast<rend_data_t *>(mox_malloc_zero(sizeof(rend_data_t)));
    strlcpy(rd->onion_address, id, sizeof(rd->onion_address));
    return rd;
}
int fake_lookup(const char *, int, rend_cache_entry_t **entry)
{
    // The output is written only on success. For any other result the caller's pointer stays as it
    // was and must not be used.
    if (rend_state->cache_result == 0)
        *entry = FAKE_ENTRY;
    return rend_state->cache_result;
}
int fake_usable(const rend_cache_entry_t *entry)
{
    // Comparing the pointer also checks that the code passes on the very entry that the lookup
    // returned; any other pointer counts as unusable.
    return entry == FAKE_ENTRY && rend_state->usable;
}
void fake_refetch(rend_data_t *)
{
    // Only counts. No descriptor ever arrives, so a stream that asked for one stays in the
    // descriptor wait state.
    ++rend_state->refetches;
}
void fake_internal(time_t, int need_uptime, int need_capacity)
{
    // These checks run inside the hook and so fail whichever test is running, without that test
    // having to look at the arguments.
    EXPECT_EQ(0, need_uptime);
    EXPECT_EQ(1, need_capacity);
    ++rend_state->internal_uses;
}

// Gives each test clean global state and owns what the streams leave behind. googletest builds a
// new fixture object per test, so peers and rend start out fresh.
class ConnectionAp : public ::testing::Test
{
  protected:
    // The application's ends of the socket pairs. They stay open for the whole test and are closed
    // in TearDown, after the connections have been freed.
    std::vector<mox_socket_t> peers;
    fake_rend rend;

    void SetUp() override
    {
        install_test_options_once();
        connection_lists_init();
        addressmap_init();
        ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0, nullptr));
        ASSERT_EQ(0, parse_virtual_addr_network("[FE80::]/10", AF_INET6, 0, nullptr));
        // A shallow copy: its list pointers are the same as those in the live options. That is why
        // restore_options copies single scalars back and rebuilds the port lists instead of
        // assigning the whole struct.
        saved = *get_options_mutable();
        // The expected log lines quote addresses word for word, so scrubbing has to be off.
        get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
        // Both limiters are globals that let a message through once in 300 seconds. Without a
        // reset, a warning logged by one test would swallow the one that the next test expects.
        connection_ap_transparent_private_ratelim = RATELIM_INIT(300);
        connection_ap_socks_private_ratelim = RATELIM_INIT(300);
        rend_state = &rend;
        // Tests run without an onion-service client unless they call install_fake_rend. The
        // decision table depends on this for its row where an onion name ends with an internal
        // error.
        connection_ap_set_hooks(nullptr);
    }
    void TearDown() override
    {
        // The hooks go before rend_state is cleared, so that nothing freed below can call a fake
        // that would find a null state.
        connection_ap_set_hooks(nullptr);
        rend_state = nullptr;
        restore_options();
        connection_free_all();
        for (mox_socket_t s : peers)
            (void)mox_close_socket(s);
        addressmap_free_all();
        connection_edge_free_all();
    }
    /* Only the scalar options that the tests change are put back. */
    void restore_options()
    {
        or_options_t *o = get_options_mutable();
        o->AllowDotExit = saved.AllowDotExit;
        o->AutomapHostsOnResolve = saved.AutomapHostsOnResolve;
        o->ClientRejectInternalAddresses = saved.ClientRejectInternalAddresses;
        o->ClientDNSRejectInternalAddresses = saved.ClientDNSRejectInternalAddresses;
        o->LeaveStreamsUnattached = saved.LeaveStreamsUnattached;
        // The lists have no usable saved copy, so they return to fixed contents: nothing rejected,
        // and warnings for four ports. The row for port 110 needs this default.
        set_plaintext_ports(nullptr, "23,109,110,143");
    }
    static void set_list(smartlist_t **sl, const char *csv)
    {
        // The strings belong to the list and are freed one by one, since clearing only forgets the
        // pointers. The list object itself is reused, and a null csv leaves it empty.
        if (*sl) {
            SMARTLIST_FOREACH(*sl, char *, s, mox_free(s));
            smartlist_clear(*sl);
        } else {
            *sl = smartlist_new();
        }
        if (csv)
            smartlist_split_string(*sl, csv, ",", 0, 0);
    }
    static void set_plaintext_ports(const char *reject, const char *warn)
    {
        set_list(&get_options_mutable()->RejectPlaintextPorts, reject);
        set_list(&get_options_mutable()->WarnPlaintextPorts, warn);
    }
    void install_fake_rend()
    {
        // Static, because the pointer handed over below must stay valid after this method returns.
        // The table holds no state of a test, so all tests can share it; hooks not named here stay
        // null.
        static const connection_ap_hooks_t hooks = [] {
            connection_ap_hooks_t h = {};
            h.rend_data_client_create = fake_create;
            h.rend_cache_lookup_entry = fake_lookup;
            h.rend_client_any_intro_points_usable = fake_usable;
            h.rend_client_refetch_v2_renddesc = fake_refetch;
            h.rep_hist_note_used_internal = fake_internal;
            return h;
        }();
        connection_ap_set_hooks(&hooks);
    }

    /* A registered client stream over a socket pair, from an IPv4 application on a port that
     * carries IPv4 and uses cached answers. */
    entry_connection_t *stream(int version, uint8_t command, const char *address, uint16_t port,
                               int state = AP_CONN_STATE_SOCKS_WAIT)
    {
        mox_socket_t peer = MOX_INVALID_SOCKET;
        entry_connection_t *e = client_stream_registered(state, version, command, address, &peer);
        // Remembered at once, so that TearDown closes it even if the test stops early.
        peers.push_back(peer);
        // Everything set from here on is a default that a test may override before it calls the
        // code under test.
        e->socks_request->port = port;
        e->entry_cfg.ipv4_traffic = 1;
        e->entry_cfg.cache_ipv4_answers = 1;
        e->entry_cfg.use_cached_ipv4_answers = 1;
        return e;
    }
    static bytes written(entry_connection_t *e)
    {
        return client_stream_written(e);
    }
    static void put_input(entry_connection_t *e, const bytes &in)
    {
        // A failed ASSERT leaves only this helper, not the calling test, which would then go on
        // with an empty or partial input buffer.
        ASSERT_GE(write_to_buf(in.data(), in.size(), ENTRY_TO_CONN(e)->inbuf), 0);
    }

  private:
    or_options_t saved{};
};

/* What a decision must come to. */
struct outcome {
    // What the call returns. It does not tell whether the stream is open: a resolve answered at
    // once returns 0 and still closes the stream.
    int result;
    int end_reason; /* -1: the stream stays open */
    int state;      /* the state of an open stream */
    // Whether the stream is in the queue of those waiting to be attached to a circuit.
    bool pending;
    // The complete output, compared byte for byte; empty means that nothing may have been written.
    bytes reply;
    const char *log; /* a line that must appear (any severity), or null */
};

void expect_outcome(const outcome &o, entry_connection_t *e, int result, const bytes &reply,
                    const log_capture &logs)
{
    const connection_t *base = ENTRY_TO_CONN(e);
    EXPECT_EQ(o.result, result);
    // Only one of state and end_reason is checked. Rows for closed streams put 0 in state, which
    // is never compared.
    if (o.end_reason < 0) {
        EXPECT_FALSE(base->marked_for_close);
        EXPECT_EQ(o.state, base->state);
    } else {
        EXPECT_TRUE(base->marked_for_close);
        EXPECT_EQ(o.end_reason, ENTRY_TO_EDGE_CONN(e)->end_reason);
        /* Answered exactly once. */
        EXPECT_TRUE(e->socks_request->has_finished);
        EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "sending two socks replies"));
    }
    EXPECT_EQ(o.pending, connection_ap_is_pending_for_testing(e));
    EXPECT_EQ(o.reply, reply);
    // The text must occur in exactly one line, so a message logged twice fails as well as a
    // missing one.
    if (o.log) {
        EXPECT_EQ(1, lines_with(logs, o.log)) << o.log;
    }
}

// One row of the decision table: the request, a last change before the call, and the result. The
// change runs after the stream has been built, so it can override what stream() set.
struct decision_case {
    const char *name;
    int version;
    uint8_t command;
    const char *address;
    uint16_t port;
    std::function<void(entry_connection_t *)> adjust; /* options or stream fields; may be empty */
    outcome expect;
    const char *final_address; /* the request's address afterwards, or null */
};

// A SOCKS 5 reply of ten bytes: version 5, code 1 for a general failure, a reserved zero, address
// type 1 for IPv4, then an empty address and port.
const bytes S5_GENERAL = B({5, 1, 0, 1}) + ZERO6;
// The same layout with code 2, the SOCKS 5 code for a connection not allowed by the rules.
const bytes S5_NOT_ALLOWED = B({5, 2, 0, 1}) + ZERO6;
// SOCKS 4 replies have eight bytes: a zero, code 91 for a rejected request, then port and address.
const bytes S4_REJECTED = B({0, 91}) + ZERO6;
// Also ten bytes, but a failed resolve leaves the address type at 0, where the CONNECT refusals
// have 1.
const bytes S5_RESOLVE_ERROR = B({5, 4}) + bytes(8, '\0');

TEST_F(ConnectionAp, DecisionRefusesAnswersOrQueues)
{
    auto opt = [] { return get_options_mutable(); };
    const int WAIT = AP_CONN_STATE_CIRCUIT_WAIT;
    // Rows differ from their neighbours in one respect, so that a failure points to a single
    // check. The order of checks shows too: with LeaveStreamsUnattached, "localhost" on port 0 is
    // left alone, though either part alone would be refused otherwise. In "unknown exit relay" the
    // name loses ".exit" and then its last label, the relay "abc", which leaves "host" as the
    // address.
    const decision_case cases[] = {
        {"plain connect", 5, SOCKS_CMD_CONNECT, "WWW.Example.COM", 443, {},
         {0, -1, WAIT, true, "", nullptr}, "www.example.com"},
        {".exit while disabled", 5, SOCKS_CMD_CONNECT, "www.abc.exit", 80, {},
         {-1, END_STREAM_REASON_MOXPROTOCOL, 0, false, S5_GENERAL,
          "The  \".exit\" notation is disabled in Mox due to security risks. Set AllowDotExit in "
          "your moxrc to enable it (at your own risk)."},
         nullptr},
        {".exit while disabled, socks 4", 4, SOCKS_CMD_CONNECT, "abc.exit", 80, {},
         {-1, END_STREAM_REASON_MOXPROTOCOL, 0, false, S4_REJECTED, nullptr}, nullptr},
        {"unknown exit relay", 5, SOCKS_CMD_CONNECT, "host.abc.exit", 80,
         [&](entry_connection_t *) { opt()->AllowDotExit = 1; },
         {-1, END_STREAM_REASON_MOXPROTOCOL, 0, false, S5_GENERAL,
          "Unrecognized relay in exit address 'host.exit'. Refusing."},
         "host"},
        {"malformed exit name", 5, SOCKS_CMD_CONNECT, "host..exit", 80,
         [&](entry_connection_t *) { opt()->AllowDotExit = 1; },
         {-1, END_STREAM_REASON_MOXPROTOCOL, 0, false, S5_GENERAL,
          "Malformed exit address 'host..exit'. Refusing."},
         nullptr},
        {"unmapped virtual name", 5, SOCKS_CMD_CONNECT, "x.virtual", 80, {},
         {-1, END_STREAM_REASON_INTERNAL, 0, false, S5_GENERAL,
          "Missing mapping for virtual address 'x.virtual'. Refusing."},
         nullptr},
        {"unmapped virtual address", 5, SOCKS_CMD_CONNECT, "127.192.0.9", 80, {},
         {-1, END_STREAM_REASON_INTERNAL, 0, false, S5_GENERAL, "Missing mapping"}, nullptr},
        {"invalid host name", 5, SOCKS_CMD_CONNECT, "bad host", 80, {},
         {-1, END_STREAM_REASON_MOXPROTOCOL, 0, false, S5_GENERAL,
          "Destination 'bad host' seems to be an invalid hostname. Failing."},
         nullptr},
        {"bad onion name", 5, SOCKS_CMD_CONNECT, "abc.onion", 80, {},
         {-1, END_STREAM_REASON_MOXPROTOCOL, 0, false, S5_GENERAL,
          "Invalid onion hostname abc.onion; rejecting"},
         "abc.onion"},
        {"port 0", 5, SOCKS_CMD_CONNECT, "www.example.com", 0, {},
         {-1, END_STREAM_REASON_MOXPROTOCOL, 0, false, S5_GENERAL,
          "Application asked to connect to port 0. Refusing."},
         nullptr},
        {"localhost", 5, SOCKS_CMD_CONNECT, "localhost", 80, {},
         {-1, END_STREAM_REASON_PRIVATE_ADDR, 0, false, S5_GENERAL,
          "Rejecting SOCKS request for anonymous connection to private address localhost."},
         nullptr},
        {"a .local name", 4, SOCKS_CMD_CONNECT, "printer.local", 80, {},
         {-1, END_STREAM_REASON_PRIVATE_ADDR, 0, false, S4_REJECTED, nullptr}, nullptr},
        {"loopback literal", 5, SOCKS_CMD_CONNECT, "127.0.0.1", 80, {},
         {-1, END_STREAM_REASON_PRIVATE_ADDR, 0, false, S5_GENERAL, nullptr}, nullptr},
        {"private literal on a NATD-like stream", 0, SOCKS_CMD_CONNECT, "192.168.1.1", 80,
         [](entry_connection_t *e) {
             // The flag selects the warning that speaks of TransPort and NATDPort instead of the
             // SOCKS one.
             e->is_transparent_ap = 1;
             // Such a stream speaks no SOCKS. Marking the handshake as finished keeps the refusal
             // from writing a reply, so the expected output is empty.
             e->socks_request->has_finished = 1;
         },
         {-1, END_STREAM_REASON_PRIVATE_ADDR, 0, false, "",
          "Rejecting request for anonymous connection to private address 192.168.1.1 on a "
          "TransPort or NATDPort.  Possible loop in your NAT rules?"},
         nullptr},
        {"private literal allowed by the option", 5, SOCKS_CMD_CONNECT, "192.168.1.1", 80,
         [&](entry_connection_t *) { opt()->ClientRejectInternalAddresses = 0; },
         {0, -1, WAIT, true, "", nullptr}, nullptr},
        {"private literal through a BEGIN_DIR tunnel", 0, SOCKS_CMD_CONNECT, "127.0.0.1", 80,
         [](entry_connection_t *e) { e->use_begindir = 1; }, {0, -1, WAIT, true, "", nullptr},
         nullptr},
        {"IPv6 literal, socks 4", 4, SOCKS_CMD_CONNECT, "2001:db8::1", 80,
         [](entry_connection_t *e) { e->entry_cfg.ipv6_traffic = 1; },
         {-1, END_STREAM_REASON_ENTRYPOLICY, 0, false, S4_REJECTED,
          "Rejecting SOCKS4 request for an IPv6 address."},
         nullptr},
        {"IPv6 literal on an IPv4 port", 5, SOCKS_CMD_CONNECT, "2001:db8::1", 80, {},
         {-1, END_STREAM_REASON_ENTRYPOLICY, 0, false, S5_NOT_ALLOWED,
          "Rejecting SOCKS request for an IP address family that this listener does not "
          "support."},
         nullptr},
        {"IPv4 literal on an IPv6 port", 5, SOCKS_CMD_CONNECT, "198.51.100.7", 80,
         [](entry_connection_t *e) {
             // stream() switches IPv4 on, so it has to be cleared here, or the literal would be
             // accepted.
             e->entry_cfg.ipv4_traffic = 0;
             e->entry_cfg.ipv6_traffic = 1;
         },
         {-1, END_STREAM_REASON_ENTRYPOLICY, 0, false, S5_NOT_ALLOWED, "IP address family"},
         nullptr},
        {"warned plaintext port", 5, SOCKS_CMD_CONNECT, "mail.example.com", 110, {},
         {0, -1, WAIT, true, "",
          "Application request to port 110: this port is commonly used for unencrypted "
          "protocols. Please make sure you don't send anything you would mind the rest of the "
          "Internet reading!"},
         nullptr},
        {"rejected plaintext port", 5, SOCKS_CMD_CONNECT, "telnet.example.com", 23,
         [](entry_connection_t *) { set_plaintext_ports("23", "23"); },
         {-1, END_STREAM_REASON_ENTRYPOLICY, 0, false, S5_NOT_ALLOWED,
          "the rest of the Internet reading! Closing."},
         nullptr},
        {"rejected plaintext port, unwarned", 5, SOCKS_CMD_CONNECT, "t.example.com", 23,
         [](entry_connection_t *) { set_plaintext_ports("23", ""); },
         {-1, END_STREAM_REASON_ENTRYPOLICY, 0, false, S5_NOT_ALLOWED,
          "Port 23 listed in RejectPlaintextPorts. Closing."},
         nullptr},
        {"resolve of a literal", 5, SOCKS_CMD_RESOLVE, "203.0.113.9", 0, {},
         {0, END_STREAM_REASON_DONE | REPLIED, 0, false,
          B({5, 0, 0, 1, 203, 0, 113, 9, 0, 0}), nullptr},
         "203.0.113.9"},
        {"resolve of a name", 5, SOCKS_CMD_RESOLVE, "www.example.com", 0, {},
         {0, -1, WAIT, true, "", nullptr}, nullptr},
        {"resolve of an onion name", 5, SOCKS_CMD_RESOLVE, "abcdefghijklmnop.onion", 0, {},
         {-1, END_STREAM_REASON_SOCKSPROTOCOL | REPLIED, 0, false, S5_RESOLVE_ERROR,
          "Resolve requests to hidden services not allowed. Failing."},
         nullptr},
        {"reverse lookup of a private literal", 5, SOCKS_CMD_RESOLVE_PTR, "192.168.0.1", 0, {},
         {-1, END_STREAM_REASON_SOCKSPROTOCOL | REPLIED, 0, false, S5_RESOLVE_ERROR, nullptr},
         nullptr},
        {"reverse lookup of a private PTR name", 5, SOCKS_CMD_RESOLVE_PTR,
         "1.0.168.192.in-addr.arpa", 0, {},
         {-1, END_STREAM_REASON_SOCKSPROTOCOL | REPLIED, 0, false, S5_RESOLVE_ERROR, nullptr},
         nullptr},
        {"reverse lookup of a private literal allowed", 5, SOCKS_CMD_RESOLVE_PTR, "192.168.0.1",
         0, [&](entry_connection_t *) { opt()->ClientDNSRejectInternalAddresses = 0; },
         {0, -1, WAIT, true, "", nullptr}, nullptr},
        {"reverse lookup of a public literal", 5, SOCKS_CMD_RESOLVE_PTR, "198.51.100.7", 0, {},
         {0, -1, WAIT, true, "", nullptr}, nullptr},
        {"reverse lookup of an unmapped virtual address", 5, SOCKS_CMD_RESOLVE_PTR,
         "127.192.0.9", 0,
         [&](entry_connection_t *) { opt()->ClientDNSRejectInternalAddresses = 0; },
         {-1, END_STREAM_REASON_INTERNAL, 0, false, S5_RESOLVE_ERROR,
          "Missing mapping for virtual address '127.192.0.9'. Refusing."},
         nullptr},
        {"onion name without an onion-service client", 5, SOCKS_CMD_CONNECT,
         "abcdefghijklmnop.onion", 80, {},
         {-1, END_STREAM_REASON_INTERNAL, 0, false, S5_GENERAL, nullptr}, ONION_ID},
        {"left to the controller", 5, SOCKS_CMD_CONNECT, "localhost", 0,
         [&](entry_connection_t *) { opt()->LeaveStreamsUnattached = 1; },
         {0, -1, AP_CONN_STATE_CONTROLLER_WAIT, false, "", nullptr}, "localhost"},
    };
    for (const decision_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what the previous row's adjust did to the options; a row that allowed .exit names
        // must not affect the next one.
        restore_options();
        entry_connection_t *e = stream(c.version, c.command, c.address, c.port);
        if (c.adjust)
            c.adjust(e);
        // Created after the setup and anew for each row, so that the counts cover only the call
        // below.
        log_capture logs;
        const int r = connection_ap_rewrite_and_attach_if_allowed(e, nullptr, nullptr);
        expect_outcome(c.expect, e, r, written(e), logs);
        if (c.final_address) {
            EXPECT_STREQ(c.final_address, e->socks_request->address);
        }
        // The queue outlives the row, so a stream that was queued has to be taken out before the
        // next one.
        connection_ap_mark_as_non_pending_circuit(e);
    }
}

// The port starts with both families allowed. An IPv4 literal switches IPv6 off and an IPv6
// literal switches IPv4 off, while a host name leaves both open for SOCKS 5. With SOCKS 4 a name
// loses IPv6, because that protocol has only four-byte addresses.
TEST_F(ConnectionAp, LiteralsFixTheFamily)
{
    struct {
        int version;
        const char *address;
        bool ipv6_port;
        bool ipv4_after;
        bool ipv6_after;
    } cases[] = {
        {5, "198.51.100.7", true, true, false},
        {5, "2001:db8::7", true, false, true},
        {5, "www.example.com", true, true, true},
        {4, "www.example.com", true, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        entry_connection_t *e = stream(c.version, SOCKS_CMD_CONNECT, c.address, 443);
        e->entry_cfg.ipv6_traffic = c.ipv6_port;
        EXPECT_EQ(0, connection_ap_handshake_rewrite_and_attach(e, nullptr, nullptr));
        EXPECT_EQ(c.ipv4_after, e->entry_cfg.ipv4_traffic != 0);
        EXPECT_EQ(c.ipv6_after, e->entry_cfg.ipv6_traffic != 0);
        connection_ap_mark_as_non_pending_circuit(e);
    }
}

TEST_F(ConnectionAp, MapAddressRewritesAndKeepsTheOriginal)
{
    const char *msg = nullptr;
    ASSERT_EQ(0, addressmap_register_auto("www.example.com", "www.example.org", 0,
                                          ADDRMAPSRC_ZOVOR, &msg));
    // The wildcard covers names below example.net, so a.example.net turns into 10.0.0.5.
    ASSERT_EQ(0, addressmap_register_auto("*.example.net", "10.0.0.5", 0, ADDRMAPSRC_ZOVOR, &msg));
    struct {
        const char *asked;
        const char *mapped;
        int end_reason; /* -1: queued */
    } cases[] = {
        {"WWW.EXAMPLE.COM", "www.example.org", -1},
        /* A mapping to a private address is refused like the address itself. */
        {"a.example.net", "10.0.0.5", END_STREAM_REASON_PRIVATE_ADDR},
        {"www.example.edu", "www.example.edu", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        // The return value differs between rows and is ignored here; the queue and the end reason
        // below tell the outcome.
        entry_connection_t *e = stream(5, SOCKS_CMD_CONNECT, c.asked, 80);
        (void)connection_ap_handshake_rewrite_and_attach(e, nullptr, nullptr);
        EXPECT_STREQ(c.mapped, e->socks_request->address);
        ASSERT_NE(nullptr, e->original_dest_address);
        std::string lower = c.asked;
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which a plain char can hold.
        for (char &ch : lower)
            ch = (char)tolower((unsigned char)ch);
        EXPECT_EQ(lower, e->original_dest_address);
        if (c.end_reason < 0) {
            EXPECT_TRUE(connection_ap_is_pending_for_testing(e));
        } else {
            EXPECT_EQ(c.end_reason, ENTRY_TO_EDGE_CONN(e)->end_reason);
        }
        connection_ap_mark_as_non_pending_circuit(e);
    }
}

TEST_F(ConnectionAp, AutomapOnResolveAnswersAVirtualAddressThatMapsBack)
{
    install_fake_rend();
    // With a usable descriptor in the cache, the later CONNECT can go straight to circuit wait
    // instead of waiting for a fetch.
    rend.cache_result = 0;
    rend.usable = true;
    get_options_mutable()->AutomapHostsOnResolve = 1;

    entry_connection_t *ask = stream(5, SOCKS_CMD_RESOLVE, "abcdefghijklmnop.onion", 0);
    log_capture logs;
    EXPECT_EQ(0, connection_ap_handshake_rewrite_and_attach(ask, nullptr, nullptr));
    EXPECT_EQ(END_STREAM_REASON_DONE | REPLIED, ENTRY_TO_EDGE_CONN(ask)->end_reason);
    const bytes answer = written(ask);
    // Four header bytes, four address bytes and two port bytes. This is an ASSERT because the
    // lines below index into the answer.
    ASSERT_EQ(10u, answer.size());
    EXPECT_EQ(B({5, 0, 0, 1}), answer.substr(0, 4));
    EXPECT_EQ(127, (uint8_t)answer[4]);
    // The /10 fixes the first byte and the top two bits of the second, so 192 to 255 are valid:
    // 200 & 0xc0 is 192, while 100 & 0xc0 is 64. The casts matter because a plain char may be
    // signed.
    EXPECT_EQ(0xc0, (uint8_t)answer[5] & 0xc0); /* inside 127.192.0.0/10 */
    EXPECT_STREQ("abcdefghijklmnop.onion", ask->socks_request->address);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, "Automapping \"abcdefghijklmnop.onion\" to 127."));

    /* The CONNECT that follows to the virtual address reaches the onion service. */
    char virt[32];
    mox_snprintf(virt, sizeof(virt), "%d.%d.%d.%d", (uint8_t)answer[4], (uint8_t)answer[5],
                 (uint8_t)answer[6], (uint8_t)answer[7]);
    entry_connection_t *use = stream(5, SOCKS_CMD_CONNECT, virt, 80);
    EXPECT_EQ(0, connection_ap_handshake_rewrite_and_attach(use, nullptr, nullptr));
    // Two steps lead here: the virtual address is mapped back to the onion name, and the name is
    // then cut down to its id.
    EXPECT_STREQ(ONION_ID, use->socks_request->address);
    EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, ENTRY_TO_CONN(use)->state);
    EXPECT_TRUE(connection_ap_is_pending_for_testing(use));
    connection_ap_mark_as_non_pending_circuit(use);

    /* A port without IPv4 traffic gets an IPv6 virtual address; a name outside the suffixes is
     * not automapped. */
    entry_connection_t *six = stream(5, SOCKS_CMD_RESOLVE, "qrstuvwxyz234567.onion", 0);
    six->entry_cfg.ipv4_traffic = 0;
    six->entry_cfg.ipv6_traffic = 1;
    EXPECT_EQ(0, connection_ap_handshake_rewrite_and_attach(six, nullptr, nullptr));
    const bytes answer6 = written(six);
    // Four header bytes, sixteen address bytes and two port bytes.
    ASSERT_EQ(22u, answer6.size());
    // Address type 4 is IPv6, and 0xfe is the first byte of the FE80::/10 range given in SetUp.
    EXPECT_EQ(4, answer6[3]);
    EXPECT_EQ(0xfe, (uint8_t)answer6[4]);
    entry_connection_t *plain = stream(5, SOCKS_CMD_RESOLVE, "www.example.com", 0);
    EXPECT_EQ(0, connection_ap_handshake_rewrite_and_attach(plain, nullptr, nullptr));
    EXPECT_TRUE(connection_ap_is_pending_for_testing(plain));
    connection_ap_mark_as_non_pending_circuit(plain);
}

TEST_F(ConnectionAp, ReverseLookupAnsweredFromTheCache)
{
    // Reverse answers are stored under the key REVERSE[address], the form that the request's
    // address also takes during the lookup. The entry lasts ten minutes, so it cannot expire
    // during the test.
    addressmap_register("REVERSE[198.51.100.7]", mox_strdup("host.example.com"),
                        time(nullptr) + 600, ADDRMAPSRC_DNS, 0, 0);
    entry_connection_t *e = stream(5, SOCKS_CMD_RESOLVE_PTR, "198.51.100.7", 0);
    EXPECT_EQ(0, connection_ap_handshake_rewrite_and_attach(e, nullptr, nullptr));
    // Address type 3 announces a host name, whose length comes first: "host.example.com" has 16
    // characters. Two zero port bytes end the reply.
    EXPECT_EQ(B({5, 0, 0, 3, 16}) + "host.example.com" + B({0, 0}), written(e));
    EXPECT_EQ(END_STREAM_REASON_DONE | REPLIED, ENTRY_TO_EDGE_CONN(e)->end_reason);
    EXPECT_STREQ("REVERSE[198.51.100.7]", e->socks_request->address);

    /* A port that does not use cached answers asks the network. */
    entry_connection_t *uncached = stream(5, SOCKS_CMD_RESOLVE_PTR, "198.51.100.7", 0);
    // The entry registered above is still there; only this flag makes the stream pass it by.
    uncached->entry_cfg.use_cached_ipv4_answers = 0;
    EXPECT_EQ(0, connection_ap_handshake_rewrite_and_attach(uncached, nullptr, nullptr));
    EXPECT_TRUE(connection_ap_is_pending_for_testing(uncached));
    connection_ap_mark_as_non_pending_circuit(uncached);
}

// The lookup result picks the path: 0 with usable introduction points waits for a circuit; 0
// without them, or -2, starts a fetch and waits for the descriptor; -22 refuses the name; another
// error, or a failure to create the query record, ends as an internal error.
TEST_F(ConnectionAp, OnionRequestsFollowTheDescriptorCache)
{
    install_fake_rend();
    struct {
        const char *name;
        int cache_result;
        bool usable;
        bool create_fails;
        int result;
        int end_reason; /* -1: open */
        int state;
        bool pending;
        int refetches;
        const char *log;
    } cases[] = {
        {"usable descriptor", 0, true, false, 0, -1, AP_CONN_STATE_CIRCUIT_WAIT, true, 0,
         "Descriptor is here. Great."},
        {"descriptor without usable introduction points", 0, false, false, 0, -1,
         AP_CONN_STATE_RENDDESC_WAIT, false, 1, "Unknown descriptor abcdefghijklmnop. Fetching."},
        {"not cached", -2, false, false, 0, -1, AP_CONN_STATE_RENDDESC_WAIT, false, 1, nullptr},
        {"invalid id", -22, false, false, -1, END_STREAM_REASON_MOXPROTOCOL, 0, false, 0,
         "Invalid service name 'abcdefghijklmnop'"},
        {"unexpected lookup error", -5, false, false, -1, END_STREAM_REASON_INTERNAL, 0, false, 0,
         "Unknown cache lookup error -5"},
        {"no query record", -2, false, true, -1, END_STREAM_REASON_INTERNAL, 0, false, 0,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the answers and the counters in place, so rend_state, which points at this
        // object, stays valid.
        rend = fake_rend{};
        rend.cache_result = c.cache_result;
        rend.usable = c.usable;
        rend.create_fails = c.create_fails;
        entry_connection_t *e = stream(5, SOCKS_CMD_CONNECT, "www.abcdefghijklmnop.onion", 80);
        log_capture logs;
        EXPECT_EQ(c.result, connection_ap_handshake_rewrite_and_attach(e, nullptr, nullptr));
        // Stops the test before created[0] could be read from an empty vector. The row without a
        // query record passes too, since the fake notes the id before it fails.
        ASSERT_EQ(1u, rend.created.size());
        EXPECT_EQ(ONION_ID, rend.created[0]);
        EXPECT_STREQ(ONION_ID, e->socks_request->address);
        if (c.end_reason < 0) {
            EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
            EXPECT_EQ(c.state, ENTRY_TO_CONN(e)->state);
            // Counted once for either kind of waiting, so the use is noted even when the
            // descriptor still has to be fetched.
            EXPECT_EQ(1, rend.internal_uses);
        } else {
            EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
            EXPECT_EQ(c.end_reason, ENTRY_TO_EDGE_CONN(e)->end_reason);
            EXPECT_EQ(S5_GENERAL, written(e));
        }
        EXPECT_EQ(c.pending, connection_ap_is_pending_for_testing(e));
        EXPECT_EQ(c.refetches, rend.refetches);
        if (c.log) {
            EXPECT_EQ(1, lines_with(logs, c.log));
        }
        connection_ap_mark_as_non_pending_circuit(e);
    }
}

TEST_F(ConnectionAp, ParseExtendedHostname)
{
    // Only the last label counts and its case matters, so "host.exit.com" and "host.EXIT" are
    // normal names. For onion names, just the label before the suffix is kept. A bad name is left
    // unchanged, and an empty label in front of the id, as in ".abcdefghijklmnop.onion", makes a
    // name bad.
    struct {
        const char *in;
        hostname_type_t type;
        const char *out;
    } cases[] = {
        {"www.example.com", NORMAL_HOSTNAME, "www.example.com"},
        {"localhost", NORMAL_HOSTNAME, "localhost"},
        {"abc.exit", EXIT_HOSTNAME, "abc"},
        {"host.abc.exit", EXIT_HOSTNAME, "host.abc"},
        {"host.exit.com", NORMAL_HOSTNAME, "host.exit.com"},
        {"host.EXIT", NORMAL_HOSTNAME, "host.EXIT"},
        {"abcdefghijklmnop.onion", ONION_HOSTNAME, "abcdefghijklmnop"},
        {"www.abcdefghijklmnop.onion", ONION_HOSTNAME, "abcdefghijklmnop"},
        {"a.b.abcdefghijklmnop.onion", ONION_HOSTNAME, "abcdefghijklmnop"},
        {"abcdefghijklmnopq.onion", BAD_HOSTNAME, "abcdefghijklmnopq.onion"},
        {"abcdefghijklmno1.onion", BAD_HOSTNAME, "abcdefghijklmno1.onion"},
        {"abc.onion", BAD_HOSTNAME, "abc.onion"},
        {".abcdefghijklmnop.onion", BAD_HOSTNAME, ".abcdefghijklmnop.onion"},
        {"x..onion", BAD_HOSTNAME, "x..onion"},
        {".onion", BAD_HOSTNAME, ".onion"},
        {"onion", NORMAL_HOSTNAME, "onion"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The parser shortens the name in place, so it needs a writable copy.
        char buf[MAX_SOCKS_ADDR_LEN];
        strlcpy(buf, c.in, sizeof(buf));
        log_capture logs;
        EXPECT_EQ(c.type, parse_extended_hostname(buf));
        EXPECT_STREQ(c.out, buf);
        EXPECT_EQ(c.type == BAD_HOSTNAME ? 1 : 0,
                  logs.count(LOG_WARN, LD_APP, "Invalid onion hostname"));
    }
}

TEST_F(ConnectionAp, PrivateAddressWarningsAreLimitedPerKindOfStream)
{
    // One capture spans all rounds, because the test is about the total number of warnings.
    log_capture logs;
    // Three rounds with two kinds of stream give six refusals but only two warnings. The kinds
    // have separate limiters, so a SOCKS refusal cannot hide the first NATD one. Limiting affects
    // only the log: the sixth request is refused like the first.
    for (int i = 0; i < 3; ++i) {
        entry_connection_t *socks = stream(5, SOCKS_CMD_CONNECT, "127.0.0.1", 80);
        EXPECT_EQ(-1, connection_ap_handshake_rewrite_and_attach(socks, nullptr, nullptr));
        entry_connection_t *natd = stream(0, SOCKS_CMD_CONNECT, "10.1.2.3", 80);
        natd->is_transparent_ap = 1;
        EXPECT_EQ(-1, connection_ap_handshake_rewrite_and_attach(natd, nullptr, nullptr));
        EXPECT_EQ(END_STREAM_REASON_PRIVATE_ADDR, ENTRY_TO_EDGE_CONN(natd)->end_reason);
    }
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, "Rejecting SOCKS request for anonymous"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, "on a TransPort or NATDPort."));
}

TEST_F(ConnectionAp, SocksRequestsAreReadAndDecided)
{
    struct {
        const char *name;
        bytes input;
        int result;
        int end_reason; /* -1: open */
        int state;
        bool pending;
        bytes reply;
        const char *warning; /* or null */
    } cases[] = {
        {"greeting only", B({5, 1, 0}), 0, -1, AP_CONN_STATE_SOCKS_WAIT, false, B({5, 0}),
         nullptr},
        {"half a request", B({5, 1, 0, 5, 1, 0, 3}), 0, -1, AP_CONN_STATE_SOCKS_WAIT, false,
         B({5, 0}), nullptr},
        {"complete connect", B({5, 1, 0, 5, 1, 0, 3, 11}) + "example.com" + B({1, 187}), 0, -1,
         AP_CONN_STATE_CIRCUIT_WAIT, true, B({5, 0}), nullptr},
        {"complete connect, refused by the decision",
         B({5, 1, 0, 5, 1, 0, 3, 9}) + "localhost" + B({0, 80}), -1,
         END_STREAM_REASON_PRIVATE_ADDR, 0, false, B({5, 0}) + S5_GENERAL, nullptr},
        {"socks 4a resolve", B({4, 0xF0, 0, 0, 0, 0, 0, 1, 0}) + std::string("example.com", 12),
         0, -1, AP_CONN_STATE_CIRCUIT_WAIT, true, "", nullptr},
        {"unknown version", B({9, 9, 9}), -1, END_STREAM_REASON_SOCKSPROTOCOL | REPLIED, 0, false,
         "", "Fetching socks handshake failed. Closing."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Version, command, address and port start out blank, since the parser has to fill them in
        // from the input.
        entry_connection_t *e = stream(0, 0, "", 0);
        put_input(e, c.input);
        log_capture logs;
        // The stream's state selects the parser: SOCKS_WAIT leads to the SOCKS code here, and
        // NATD_WAIT leads to the NATD code in NatdLines.
        EXPECT_EQ(c.result, connection_edge_process_inbuf(ENTRY_TO_EDGE_CONN(e), 0));
        if (c.end_reason < 0) {
            EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
            EXPECT_EQ(c.state, ENTRY_TO_CONN(e)->state);
        } else {
            EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
            EXPECT_EQ(c.end_reason, ENTRY_TO_EDGE_CONN(e)->end_reason);
        }
        EXPECT_EQ(c.pending, connection_ap_is_pending_for_testing(e));
        // A queued CONNECT shows only the answer to its greeting, as no result is sent while it
        // waits. The refused one has the greeting's answer followed by the refusal.
        EXPECT_EQ(c.reply, written(e));
        if (c.warning) {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_APP, c.warning));
        }
        EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "sending two socks replies"));
        connection_ap_mark_as_non_pending_circuit(e);
    }
}

TEST_F(ConnectionAp, ParserRefusalWithItsOwnReplyIsTheOnlyAnswer)
{
    entry_connection_t *e = stream(0, 0, "", 0);
    put_input(e, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n");
    log_capture logs;
    EXPECT_EQ(-1, connection_ap_handshake_process_socks(e));
    EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
    EXPECT_EQ(END_STREAM_REASON_SOCKSPROTOCOL | REPLIED, ENTRY_TO_EDGE_CONN(e)->end_reason);
    const bytes reply = written(e);
    // Position 0 means that the reply starts with this status line, with nothing sent ahead of it.
    EXPECT_EQ(0u, reply.find("HTTP/1.0 501 Mox is not an HTTP Proxy"));
    // The general warning is expected only when the parser left no reply of its own, as in the
    // "unknown version" row above.
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_APP, "Fetching socks handshake failed."));
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "sending two socks replies"));
}

TEST_F(ConnectionAp, NatdLines)
{
    // The length limit lies between the last two rows: "[DEST abcdefghijklmnop.ab 8]" and its
    // newline make 29 characters and pass, while one letter more makes 30 and is refused. The port
    // must be from 1 to 65535, so 0 and 65536 both fail.
    struct {
        const char *name;
        bytes line;
        // Copied into ClientRejectInternalAddresses, so that the same private address can be
        // accepted in one row and refused in another.
        bool reject_private;
        int result;
        int end_reason; /* -1: open */
        const char *address;
        uint16_t port;
        const char *warning;
    } cases[] = {
        {"connect", "[DEST 10.0.0.1 80]\n", false, 0, -1, "10.0.0.1", 80, nullptr},
        {"connect, CR LF", "[DEST example.com 443]\r\n", true, 0, -1, "example.com", 443,
         nullptr},
        {"private address refused", "[DEST 10.0.0.1 80]\n", true, -1,
         END_STREAM_REASON_PRIVATE_ADDR, nullptr, 0, "on a TransPort or NATDPort."},
        {"no line yet", "[DEST 10.0.0.1 80]", true, 0, -2, nullptr, 0, nullptr},
        {"no blank after the address", "[DEST 10.0.0.1]\n", true, -1,
         END_STREAM_REASON_INVALID_NATD_REQ, nullptr, 0,
         "NATD handshake was ill-formed; closing. The client said: \"[DEST 10.0.0.1]\\n\""},
        {"wrong prefix", "[dest 10.0.0.1 80]\n", true, -1, END_STREAM_REASON_INVALID_NATD_REQ,
         nullptr, 0, "NATD handshake was ill-formed"},
        {"port 0", "[DEST 10.0.0.1 0]\n", true, -1, END_STREAM_REASON_INVALID_NATD_REQ, nullptr,
         0, "NATD handshake failed; port \"0]\\n\" is ill-formed or out of range."},
        {"port too large", "[DEST 10.0.0.1 65536]\n", true, -1,
         END_STREAM_REASON_INVALID_NATD_REQ, nullptr, 0, "is ill-formed or out of range."},
        {"longest line", "[DEST abcdefghijklmnop.ab 8]\n", true, 0, -1, "abcdefghijklmnop.ab", 8,
         nullptr},
        {"too long", "[DEST abcdefghijklmnop.abc 8]\n", true, -1,
         END_STREAM_REASON_INVALID_NATD_REQ, nullptr, 0,
         "NATD handshake failed (DEST too long). Closing"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        get_options_mutable()->ClientRejectInternalAddresses = c.reject_private;
        // SetUp resets the limiter only once per test; repeating it here keeps a row's warning
        // from depending on the rows before it.
        connection_ap_transparent_private_ratelim = RATELIM_INIT(300);
        entry_connection_t *e = stream(0, 0, "", 0, AP_CONN_STATE_NATD_WAIT);
        e->is_transparent_ap = 1;
        put_input(e, c.line);
        log_capture logs;
        EXPECT_EQ(c.result, connection_edge_process_inbuf(ENTRY_TO_EDGE_CONN(e), 0));
        // The value -2 marks a line without its newline: the stream stays open and keeps waiting
        // for the rest, which differs from -1, where the request was accepted and queued.
        if (c.end_reason == -2) {
            EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
            EXPECT_EQ(AP_CONN_STATE_NATD_WAIT, ENTRY_TO_CONN(e)->state);
        } else if (c.end_reason == -1) {
            EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
            EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, ENTRY_TO_CONN(e)->state);
            EXPECT_TRUE(connection_ap_is_pending_for_testing(e));
            EXPECT_STREQ(c.address, e->socks_request->address);
            EXPECT_EQ(c.port, e->socks_request->port);
            EXPECT_EQ(SOCKS_CMD_CONNECT, e->socks_request->command);
            // Set although no SOCKS handshake took place, which keeps later code from writing a
            // SOCKS reply to this application.
            EXPECT_TRUE(e->socks_request->has_finished);
        } else {
            EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
            EXPECT_EQ(c.end_reason, ENTRY_TO_EDGE_CONN(e)->end_reason);
        }
        /* A NATD application never gets an answer. */
        EXPECT_EQ("", written(e));
        if (c.warning) {
            // Counts warnings and anything more severe, so the text has to be logged at that level
            // and not merely as information.
            EXPECT_EQ(1, lines_with(logs, c.warning, LOG_WARN)) << c.warning;
        }
        connection_ap_mark_as_non_pending_circuit(e);
    }
}

TEST_F(ConnectionAp, NatdStreamLeftToTheControllerWarnsAboutCircuitWait)
{
    // The stream now stops in controller wait and stays out of the circuit queue. The call still
    // returns 0, and the test pins the single LD_BUG warning that goes with this path.
    get_options_mutable()->LeaveStreamsUnattached = 1;
    entry_connection_t *e = stream(0, 0, "", 0, AP_CONN_STATE_NATD_WAIT);
    put_input(e, "[DEST example.com 80]\n");
    log_capture logs;
    EXPECT_EQ(0, connection_ap_process_natd(e));
    EXPECT_EQ(AP_CONN_STATE_CONTROLLER_WAIT, ENTRY_TO_CONN(e)->state);
    EXPECT_FALSE(connection_ap_is_pending_for_testing(e));
    EXPECT_FALSE(ENTRY_TO_CONN(e)->marked_for_close);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "was unexpectedly in circuit_wait."));
}

TEST_F(ConnectionAp, TransparentStreamsCannotLearnTheirDestination)
{
    // No transparent proxy method is configured in the test options, so the original destination
    // cannot be found and the stream has to be closed.
    entry_connection_t *e = stream(0, 0, "", 0, AP_CONN_STATE_CIRCUIT_WAIT);
    log_capture logs;
    EXPECT_EQ(-1, connection_ap_process_transparent(e));
    EXPECT_TRUE(ENTRY_TO_CONN(e)->marked_for_close);
    EXPECT_EQ(END_STREAM_REASON_CANT_FETCH_ORIG_DEST, ENTRY_TO_EDGE_CONN(e)->end_reason);
    // The command is filled in before the destination is looked up, so it is set even though the
    // lookup fails.
    EXPECT_EQ(SOCKS_CMD_CONNECT, e->socks_request->command);
    EXPECT_EQ("", written(e));
    // Two warnings from two levels: one names the missing method, and the other reports that the
    // stream is closed because of it.
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "but no transparent proxy method was configured."));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_APP, "Fetching original destination failed. Closing."));
}

} // namespace
