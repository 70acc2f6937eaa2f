/*
 * Tests how queries sent to a DNS port become client streams, and how answers, refusals and closed
 * streams become DNS replies. Packets travel over real UDP sockets on loopback: make_query builds
 * one, the event loop hands it to the server side, and parse_reply decodes what comes back. The
 * fixture offers two set-ups: open_listener lets the code under test own the port, while capture
 * lets the test hold the library's request and attach it to a stream of its own making. Nothing
 * moves unless the event loop is turned, so each send is followed by one of the pumping helpers or
 * by the loop in capture.
 */
#include "or/stream/dnsserv.h"

#include <gtest/gtest.h>

#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <event2/event.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/compat_libevent.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_ports.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/port_cfg_st.h"
#include "or/control/control_connection_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/listener_connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/policies.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/connection_ap_reply.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

using bytes = std::string;

struct question {
    std::string name;
    int type;
    int qclass;
};

/* A DNS query with the given header flags and questions, names written as plain labels. */
bytes make_query(uint16_t id, uint16_t flags, const std::vector<question> &qs)
{
    bytes b;
    // DNS numbers go on the wire with the high byte first: 0x1234 becomes 0x12, 0x34.
    auto put16 = [&b](unsigned v) {
        b.push_back((char)(v >> 8));
        b.push_back((char)(v & 0xff));
    };
    put16(id);
    put16(flags);
    put16((unsigned)qs.size());
    // The answer, authority and additional counts are zero in a query. With the three fields
    // before them they complete the 12-byte header.
    put16(0);
    put16(0);
    put16(0);
    // Each label is written after its length and a zero byte ends the name, so "a.test" becomes 1,
    // "a", 4, "test", 0. Callers keep labels within the format's limit of 63 bytes.
    for (const auto &q : qs) {
        size_t start = 0;
        while (start < q.name.size()) {
            size_t dot = q.name.find('.', start);
            // The last label has no dot after it, so the end of the string stands in for one;
            // start then lands past the end and the loop stops.
            if (dot == std::string::npos)
                dot = q.name.size();
            b.push_back((char)(dot - start));
            b += q.name.substr(start, dot - start);
            start = dot + 1;
        }
        b.push_back('\0');
        put16((unsigned)q.type);
        put16((unsigned)q.qclass);
    }
    return b;
}

struct record {
    std::string name;
    int type = 0;
    int rclass = 0;
    uint32_t ttl = 0;
    bytes data;        /* raw rdata */
    std::string rname; /* rdata read as a name (PTR) */
};

// Check ok before anything else: a message cut short leaves it false, possibly with the header and
// some answers already filled in. An rcode of -1 means that not even the header could be read.
struct reply {
    bool ok = false;
    uint16_t id = 0;
    uint16_t flags = 0;
    int rcode = -1;
    std::vector<record> answers;
};

// The casts to uint8_t matter where char is signed, as a byte like 0xc0 would otherwise become
// negative. The caller makes sure that off + 1 lies inside the message.
unsigned get16(const bytes &b, size_t off)
{
    return ((unsigned)(uint8_t)b[off] << 8) | (uint8_t)b[off + 1];
}

/* Reads a possibly compressed name at *off; false when it runs off the message. */
bool read_name(const bytes &b, size_t *off, std::string *out)
{
    // pos follows the name wherever it leads, while *off is moved just once, to the first byte
    // after the name in its original place.
    size_t pos = *off;
    bool jumped = false;
    out->clear();
    // Labels and pointers both use up a step, so a pointer that leads back to itself ends in false
    // instead of looping for ever.
    for (int hops = 0; hops < 64; ++hops) {
        if (pos >= b.size())
            return false;
        const uint8_t len = (uint8_t)b[pos];
        // The two top bits mark a compression pointer, and the other 14 bits are an offset from
        // the start of the message. The bytes 0xc0 0x0c point to offset 12, the first name after
        // the header.
        if ((len & 0xc0) == 0xc0) {
            if (pos + 1 >= b.size())
                return false;
            // In the record the name ends with its first pointer, two bytes long. Later pointers
            // are followed elsewhere in the message and must not move *off again.
            if (!jumped)
                *off = pos + 2;
            jumped = true;
            pos = ((len & 0x3f) << 8) | (uint8_t)b[pos + 1];
            continue;
        }
        if (len == 0) {
            if (!jumped)
                *off = pos + 1;
            return true;
        }
        if (pos + 1 + len > b.size())
            return false;
        // Dots go between labels only, so the result has no trailing dot and can be compared with
        // the names given to make_query.
        if (!out->empty())
            out->push_back('.');
        out->append(b, pos + 1, len);
        pos += 1 + len;
    }
    return false;
}

// Walks the message in order, since each name has a variable length and the next field is found
// only by reading what precedes it. Authority and additional records are not looked at.
reply parse_reply(const bytes &b)
{
    reply r;
    if (b.size() < 12)
        return r;
    r.id = (uint16_t)get16(b, 0);
    r.flags = (uint16_t)get16(b, 2);
    r.rcode = r.flags & 0xf;
    const unsigned qd = get16(b, 4), an = get16(b, 6);
    size_t off = 12;
    std::string name;
    for (unsigned i = 0; i < qd; ++i) {
        // read_name has to come first in the condition, because it moves off to the question's
        // type and class, the 4 bytes checked for next.
        if (!read_name(b, &off, &name) || off + 4 > b.size())
            return r;
        off += 4;
    }
    for (unsigned i = 0; i < an; ++i) {
        record rec;
        // Ten fixed bytes follow the name: type, class, a four-byte TTL and the length of the
        // data.
        if (!read_name(b, &off, &rec.name) || off + 10 > b.size())
            return r;
        rec.type = (int)get16(b, off);
        rec.rclass = (int)get16(b, off + 2);
        rec.ttl = (get16(b, off + 4) << 16) | get16(b, off + 6);
        const unsigned len = get16(b, off + 8);
        off += 10;
        // Checked before substr, which would quietly return fewer bytes than the record claims.
        if (off + len > b.size())
            return r;
        rec.data = b.substr(off, len);
        // The name in PTR data may point back into the rest of the message, so it is read from the
        // whole packet and not from rec.data. roff is a copy, so off still advances by the stated
        // length.
        if (rec.type == EVDNS_TYPE_PTR) {
            size_t roff = off;
            if (!read_name(b, &roff, &rec.rname))
                return r;
        }
        off += len;
        r.answers.push_back(rec);
    }
    // Reached only when each question and answer that the header counts was read in full.
    r.ok = true;
    return r;
}

/* A UDP socket on 127.0.0.1 with a port the system picks. */
int udp_socket_on_loopback(uint16_t *port)
{
    // Serves for the client and for the server ports; libevent needs a server socket to be
    // nonblocking.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    EXPECT_GE(s, 0);
    struct sockaddr_in sin;
    // Zeroing also leaves the port at 0, which asks the system to choose one. getsockname then
    // reads back the choice.
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
    socklen_t len = sizeof(sin);
    EXPECT_EQ(0, getsockname(s, reinterpret_cast<struct sockaddr *>(&sin), &len));
    *port = ntohs(sin.sin_port);
    return s;
}

/* Replaces SocksPolicy (null: none) and applies it. */
void set_socks_policy(const char *value)
{
    or_options_t *o = get_options_mutable();
    config_free_lines(o->SocksPolicy);
    // Starts from an empty list, so the append below makes the given value the only policy line.
    o->SocksPolicy = nullptr;
    if (value)
        config_line_append(&o->SocksPolicy, "SocksPolicy", value);
    // A failed assertion here returns from this helper and not from the test that called it.
    ASSERT_EQ(0, policies_parse_from_options(o));
}

/* Every client stream in the connection array that answers a DNS-port or control query. */
std::vector<entry_connection_t *> dns_streams()
{
    // The pointers are borrowed from the connection array. Gathering them first lets a caller
    // close streams without disturbing the walk, but they must not be used once the streams have
    // been freed.
    std::vector<entry_connection_t *> out;
    for (connection_t *c : smartlist_items<connection_t>(get_connection_array())) {
        // The type is tested first, because the edge connection fields exist only on connections
        // of a suitable type.
        if (c->type == CONN_TYPE_AP && TO_EDGE_CONN(c)->is_dns_request)
            out.push_back(TO_ENTRY_CONN(c));
    }
    return out;
}

// Tests open only the parts they need. A null listener or capture_port means that part was not
// used, and TearDown passes over it.
class DnsServ : public ::testing::Test
{
  protected:
    listener_connection_t *listener = nullptr;
    int client = -1;
    uint16_t client_port = 0;
    /* For the tests that hold a query themselves instead of the DNS port. */
    evdns_server_port *capture_port = nullptr;
    // Written by capture_cb and reset by capture before each query. Answering a request uses it
    // up, so tests do not touch it afterwards.
    evdns_server_request *captured = nullptr;

    void SetUp() override
    {
        install_test_options_once();
        addressmap_init();
        get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
        client = udp_socket_on_loopback(&client_port);
    }
    void TearDown() override
    {
        // Streams go first, so a query that one still holds is answered while the ports and the
        // address map are in place.
        close_every_dns_stream();
        if (capture_port)
            evdns_close_server_port(capture_port);
        close_listener();
        if (client >= 0)
            close(client);
        addressmap_free_all();
    }

    /* Opens a DNS listener the way the connection layer does, on 127.0.0.1. */
    uint16_t open_listener()
    {
        uint16_t port = 0;
        const int s = udp_socket_on_loopback(&port);
        listener = listener_connection_new(CONN_TYPE_AP_DNS_LISTENER, AF_INET);
        connection_t *conn = listener;
        conn->s = s;
        mox_addr_from_ipv4h(&conn->addr, 0x7f000001);
        conn->port = port;
        // The isolation flags and the session group are set before the port is configured, and so
        // before a query can arrive. QueryBecomesAResolveStream looks for the same values on the
        // stream.
        listener->entry_cfg.isolation_flags = ISOLATE_DEFAULT | ISOLATE_DEST_PORT;
        listener->entry_cfg.session_group = -7;
        dnsserv_configure_listener(conn);
        EXPECT_NE(nullptr, listener->dns_server_port);
        return port;
    }
    void close_listener()
    {
        if (!listener)
            return;
        connection_t *conn = listener;
        // The library's port goes before the socket, or libevent would still be watching a
        // descriptor that is closed and may be reused.
        dnsserv_close_listener(conn);
        close(conn->s);
        // Marks the descriptor as gone, so that connection_free does not find the number of a
        // closed socket.
        conn->s = -1;
        connection_free(conn);
        // Makes a repeated call return at once, as when TearDown runs after a test that closed the
        // listener itself.
        listener = nullptr;
    }
    void close_every_dns_stream()
    {
        for (entry_connection_t *s : dns_streams()) {
            // A stream already marked is on its way out and must not be marked a second time.
            if (!ENTRY_TO_CONN(s)->marked_for_close)
                connection_mark_unattached_ap(s, END_STREAM_REASON_TIMEOUT);
        }
        // Marking only schedules the close; this call carries it out. Stream pointers taken
        // earlier are dead from here on.
        close_closeable_connections();
    }

    void send_to(uint16_t port, const bytes &msg)
    {
        struct sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        // A datagram is sent whole or not at all, so the sizes must agree. An empty message is a
        // real datagram too and gives 0 on both sides.
        ASSERT_EQ((ssize_t)msg.size(), sendto(client, msg.data(), msg.size(), 0,
                                              reinterpret_cast<struct sockaddr *>(&to),
                                              sizeof(to)));
    }
    /* Lets the event loop run until a reply reaches the client; empty when none came. */
    bytes pump_for_reply(int rounds = 50)
    {
        for (int i = 0; i < rounds; ++i) {
            event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
            struct pollfd p = {client, POLLIN, 0};
            // Each round waits at most 5 ms, so the default 50 rounds give up after roughly 250
            // ms, and a call with 10 rounds after about 50 ms.
            if (poll(&p, 1, 5) == 1) {
                char buf[1500];
                const ssize_t n = recv(client, buf, sizeof(buf), 0);
                // An empty datagram or a failed read does not end the wait, so an empty result
                // means that no reply came.
                if (n > 0)
                    return bytes(buf, (size_t)n);
            }
        }
        return bytes();
    }
    /* Lets the event loop hand over whatever arrived, without waiting for a reply. */
    void pump()
    {
        for (int i = 0; i < 5; ++i) {
            event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
            // With no events asked for, poll serves as a 2 ms pause and leaves a reply in the
            // socket for a later pump_for_reply.
            struct pollfd p = {client, 0, 0};
            (void)poll(&p, 1, 2);
        }
    }

    // libevent takes a plain function, so the fixture travels through arg, which capture sets to
    // this.
    static void capture_cb(evdns_server_request *req, void *arg)
    {
        static_cast<DnsServ *>(arg)->captured = req;
    }
    /* A query held by the test, as a DNS-port stream would hold it. */
    evdns_server_request *capture(const std::vector<question> &qs)
    {
        // Opened at the first use and kept for the rest of the test, so a table of cases shares
        // one port.
        if (!capture_port) {
            uint16_t port = 0;
            const int s = udp_socket_on_loopback(&port);
            capture_port =
                evdns_add_server_port_with_base(mox_libevent_get_base(), s, 0, capture_cb, this);
            capture_to = port;
        }
        // Cleared first, so that the loop below waits for the new query and cannot stop on the
        // request of an earlier one.
        captured = nullptr;
        // The flags ask for recursion, as an ordinary client does; callers look for the id 0x4242
        // in the reply.
        send_to(capture_to, make_query(0x4242, 0x0100, qs));
        for (int i = 0; i < 50 && !captured; ++i) {
            event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
            struct pollfd p = {client, 0, 0};
            (void)poll(&p, 1, 2);
        }
        EXPECT_NE(nullptr, captured);
        return captured;
    }
    // The port that capture sends to, meaningful only once capture_port has been set.
    uint16_t capture_to = 0;
};

/* ---- Queries answered at once ---- */

TEST_F(DnsServ, QueriesAnsweredWithoutAStream)
{
    const uint16_t port = open_listener();
    // None of these questions is an A, AAAA or PTR lookup in the Internet class, so each query
    // must get code 4, not implemented, without a stream being made. The last row looks instead
    // for the note about surplus questions.
    struct {
        const char *what;
        std::vector<question> qs;
        int rcode;
        const char *log;
    } cases[] = {
        {"MX", {{"host.test", EVDNS_TYPE_MX, EVDNS_CLASS_INET}}, 4, "Sending NOTIMPL."},
        {"ANY", {{"host.test", EVDNS_QTYPE_ALL, EVDNS_CLASS_INET}}, 4, "Sending NOTIMPL."},
        {"class CH", {{"host.test", EVDNS_TYPE_A, 3}}, 4, "Sending NOTIMPL."},
        {"MX and TXT",
         {{"a.test", EVDNS_TYPE_MX, EVDNS_CLASS_INET}, {"b.test", EVDNS_TYPE_TXT, EVDNS_CLASS_INET}},
         4,
         "Skipping the extras."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case keeps the count of 1 below from including lines of an
        // earlier case.
        log_capture logs;
        send_to(port, make_query(0x1234, 0x0100, c.qs));
        const reply r = parse_reply(pump_for_reply());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(0x1234, r.id);
        EXPECT_EQ(c.rcode, r.rcode);
        EXPECT_TRUE(r.flags & 0x8000) << "not marked as a response";
        EXPECT_TRUE(r.flags & 0x0080) << "recursion-available bit";
        EXPECT_TRUE(r.answers.empty());
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, c.log));
        EXPECT_TRUE(dns_streams().empty());
    }
}

TEST_F(DnsServ, QueryWithoutQuestionsIsDropped)
{
    /* The library drops such a query before it reaches the port: no reply, no stream. */
    const uint16_t port = open_listener();
    log_capture logs;
    // With no questions the packet is the bare 12-byte header, which is a complete header, unlike
    // the datagrams in the next test.
    send_to(port, make_query(0x1234, 0x0100, {}));
    EXPECT_TRUE(pump_for_reply(10).empty());
    EXPECT_TRUE(dns_streams().empty());
    EXPECT_EQ(0, logs.count(LOG_INFO, LD_APP, "Got a new DNS request!"));
}

TEST_F(DnsServ, DatagramsShorterThanAHeaderNeverReachTheLibrary)
{
    /* The library would crash on these; queued ahead of a real query, they must vanish and
     * leave the query its answer. */
    const uint16_t port = open_listener();
    const bytes mx = make_query(0x5151, 0x0100, {{"mail.test", EVDNS_TYPE_MX, EVDNS_CLASS_INET}});
    // All four lengths fall short of the 12-byte header, 11 by a single byte.
    for (size_t len : {0, 1, 3, 11})
        send_to(port, mx.substr(0, len));
    send_to(port, mx);
    send_to(port, mx.substr(0, 5));
    const reply r = parse_reply(pump_for_reply());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(0x5151, r.id);
    EXPECT_EQ(4, r.rcode);
    // Four short datagrams came before the query and one after it; the one reply already read must
    // be the only one.
    EXPECT_TRUE(pump_for_reply(5).empty());
}

TEST_F(DnsServ, SocksPolicyRefusesTheRequester)
{
    set_socks_policy("reject 127.0.0.1");
    const uint16_t port = open_listener();
    log_capture logs;
    send_to(port, make_query(7, 0x0100, {{"host.test", EVDNS_TYPE_A, EVDNS_CLASS_INET}}));
    const reply r = parse_reply(pump_for_reply());
    // Undone before the assertions: the options are shared by all tests, and an early return would
    // leave the rejection in force for the next one.
    set_socks_policy(nullptr);
    ASSERT_TRUE(r.ok);
    // Code 5 means refused, which tells a policy decision apart from the server failure, code 2,
    // of a lookup that went wrong.
    EXPECT_EQ(5, r.rcode);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_APP, "Rejecting DNS request from disallowed IP."));
    EXPECT_TRUE(dns_streams().empty());
}

/* ---- Queries that become streams ---- */

TEST_F(DnsServ, QueryBecomesAResolveStream)
{
    const uint16_t port = open_listener();
    struct {
        std::vector<question> qs;
        uint8_t command;
        const char *address;
        // An A question allows IPv4 only, and an AAAA question allows IPv6 only and prefers it.
        // The PTR row expects the same flags as A.
        int ipv4, ipv6, prefer_ipv6;
    } cases[] = {
        {{{"Host.Test", EVDNS_TYPE_A, EVDNS_CLASS_INET}}, SOCKS_CMD_RESOLVE, "Host.Test", 1, 0, 0},
        /* The first supported question wins: AAAA before A. */
        {{{"six.test", EVDNS_TYPE_AAAA, EVDNS_CLASS_INET},
          {"four.test", EVDNS_TYPE_A, EVDNS_CLASS_INET}},
         SOCKS_CMD_RESOLVE,
         "six.test",
         0,
         1,
         1},
        /* Unsupported questions ahead of a supported one are passed over. */
        {{{"mail.test", EVDNS_TYPE_MX, EVDNS_CLASS_INET},
          {"1.2.0.192.in-addr.arpa", EVDNS_TYPE_PTR, EVDNS_CLASS_INET}},
         SOCKS_CMD_RESOLVE_PTR,
         "1.2.0.192.in-addr.arpa",
         1,
         0,
         0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        log_capture logs;
        send_to(port, make_query(99, 0x0100, c.qs));
        // Does not read the client socket, so a reply that is already there is kept for the check
        // after the stream is closed.
        pump();
        const auto streams = dns_streams();
        ASSERT_EQ(1u, streams.size());
        entry_connection_t *s = streams[0];
        const connection_t *conn = ENTRY_TO_CONN(s);
        EXPECT_EQ(c.command, s->socks_request->command);
        // Compared without regard to case, since a stream may keep its own spelling of the name.
        EXPECT_STRCASEEQ(c.address, s->socks_request->address);
        EXPECT_EQ(CONN_TYPE_AP_DNS_LISTENER, s->socks_request->listener_type);
        // No SOCKS handshake took place, so there is no version to record.
        EXPECT_EQ(0, s->socks_request->socks_version);
        EXPECT_EQ(c.ipv4, (int)s->entry_cfg.ipv4_traffic);
        EXPECT_EQ(c.ipv6, (int)s->entry_cfg.ipv6_traffic);
        EXPECT_EQ(c.prefer_ipv6, (int)s->entry_cfg.prefer_ipv6);
        EXPECT_EQ(ISOLATE_DEFAULT | ISOLATE_DEST_PORT, s->entry_cfg.isolation_flags);
        EXPECT_EQ(-7, s->entry_cfg.session_group);
        EXPECT_EQ(get_signewnym_epoch(), s->nym_epoch);
        // The stream carries the address and port of the client that asked, not those of the
        // listener.
        EXPECT_EQ(client_port, conn->port);
        EXPECT_STREQ("127.0.0.1", conn->address);
        EXPECT_EQ(0x7f000001u, mox_addr_to_ipv4h(&conn->addr));
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, "Got a new DNS request!"));
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, "Passing request for "));
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, "Passed request for "));

        /* However the stream ends, the query gets exactly one reply; unanswered, a failure. */
        close_every_dns_stream();
        const reply r = parse_reply(pump_for_reply());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(99, r.id);
        EXPECT_EQ(2, r.rcode);
        EXPECT_TRUE(pump_for_reply(5).empty()) << "a second reply";
        EXPECT_TRUE(dns_streams().empty());
    }
}

TEST_F(DnsServ, ClosingTheListenerKeepsHeldQueriesAnswerable)
{
    const uint16_t port = open_listener();
    send_to(port, make_query(5, 0x0100, {{"held.test", EVDNS_TYPE_A, EVDNS_CLASS_INET}}));
    pump();
    ASSERT_EQ(1u, dns_streams().size());
    entry_connection_t *s = dns_streams()[0];
    // Read now for the failure message below, because s is gone once the streams have been closed.
    const bool held = s->dns_server_request != nullptr;
    // The order is the point of the test: the port goes first, and the stream that may still hold
    // a query goes after it.
    close_listener();
    close_every_dns_stream();
    const bytes got = pump_for_reply();
    /* Answered before the listener went (by a refusing decision) or by the close afterwards:
     * either way once, from the port the query went to. */
    const reply r = parse_reply(got);
    ASSERT_TRUE(r.ok) << (held ? "held" : "answered early");
    EXPECT_EQ(5, r.id);
    EXPECT_EQ(2, r.rcode);
}

/* ---- Replies from answers ---- */

TEST_F(DnsServ, AnswersBecomeRecords)
{
    // The lengths are given explicitly because both addresses contain zero bytes, where a plain
    // string constructor would stop.
    const bytes v4("\xc0\x00\x02\x07", 4);
    const bytes v6("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07", 16);
    struct {
        const char *what;
        question q;
        uint8_t command;
        const char *address; /* the stream's own spelling */
        int answer_type;
        bytes answer;
        // Compare with rttl: 30 and -1 both come back as 60, while 100 and 3600 pass unchanged, so
        // 60 is a floor.
        int ttl;
        // 0 is success, 2 server failure and 3 no such name. Only the permanent error gives 3;
        // answers of the wrong kind, the wrong length or an unknown type give 2, like a transient
        // error.
        int rcode;
        int rtype; /* 0: no record */
        const char *rname;
        uint32_t rttl;
        bytes rdata;
        // When set, the decoded name is compared instead of rdata, since the raw bytes of a PTR
        // answer depend on how the name was compressed.
        const char *ptr;
    } cases[] = {
        {"A keeps the asked case, TTL raised", {"WwW.Example.COM", EVDNS_TYPE_A, 1},
         SOCKS_CMD_RESOLVE, "www.example.com", RESOLVED_TYPE_IPV4, v4, 30, 0, EVDNS_TYPE_A,
         "WwW.Example.COM", 60, v4, nullptr},
        {"A with a long TTL", {"host.test", EVDNS_TYPE_A, 1}, SOCKS_CMD_RESOLVE, "host.test",
         RESOLVED_TYPE_IPV4, v4, 3600, 0, EVDNS_TYPE_A, "host.test", 3600, v4, nullptr},
        {"negative TTL", {"host.test", EVDNS_TYPE_A, 1}, SOCKS_CMD_RESOLVE, "host.test",
         RESOLVED_TYPE_IPV4, v4, -1, 0, EVDNS_TYPE_A, "host.test", 60, v4, nullptr},
        {"AAAA", {"Six.Test", EVDNS_TYPE_AAAA, 1}, SOCKS_CMD_RESOLVE, "six.test",
         RESOLVED_TYPE_IPV6, v6, 100, 0, EVDNS_TYPE_AAAA, "Six.Test", 100, v6, nullptr},
        {"no matching question: the stream's name", {"other.test", EVDNS_TYPE_A, 1},
         SOCKS_CMD_RESOLVE, "host.test", RESOLVED_TYPE_IPV4, v4, 100, 0, EVDNS_TYPE_A,
         "host.test", 100, v4, nullptr},
        {"PTR", {"7.2.0.192.in-addr.arpa", EVDNS_TYPE_PTR, 1}, SOCKS_CMD_RESOLVE_PTR,
         "7.2.0.192.in-addr.arpa", RESOLVED_TYPE_HOSTNAME, "name.example", 100, 0, EVDNS_TYPE_PTR,
         "7.2.0.192.in-addr.arpa", 100, "", "name.example"},
        {"host name for a forward lookup", {"host.test", EVDNS_TYPE_A, 1}, SOCKS_CMD_RESOLVE,
         "host.test", RESOLVED_TYPE_HOSTNAME, "name.example", 100, 2, 0, "", 0, "", nullptr},
        {"IPv4 for a reverse lookup", {"7.2.0.192.in-addr.arpa", EVDNS_TYPE_PTR, 1},
         SOCKS_CMD_RESOLVE_PTR, "7.2.0.192.in-addr.arpa", RESOLVED_TYPE_IPV4, v4, 100, 2, 0, "", 0,
         "", nullptr},
        {"short IPv4", {"host.test", EVDNS_TYPE_A, 1}, SOCKS_CMD_RESOLVE, "host.test",
         RESOLVED_TYPE_IPV4, v4.substr(0, 3), 100, 2, 0, "", 0, "", nullptr},
        {"short IPv6", {"host.test", EVDNS_TYPE_AAAA, 1}, SOCKS_CMD_RESOLVE, "host.test",
         RESOLVED_TYPE_IPV6, v6.substr(0, 15), 100, 2, 0, "", 0, "", nullptr},
        {"permanent error", {"host.test", EVDNS_TYPE_A, 1}, SOCKS_CMD_RESOLVE, "host.test",
         RESOLVED_TYPE_ERROR, "", 100, 3, 0, "", 0, "", nullptr},
        {"transient error", {"host.test", EVDNS_TYPE_A, 1}, SOCKS_CMD_RESOLVE, "host.test",
         RESOLVED_TYPE_ERROR_TRANSIENT, "", 100, 2, 0, "", 0, "", nullptr},
        {"unknown answer type", {"host.test", EVDNS_TYPE_A, 1}, SOCKS_CMD_RESOLVE, "host.test",
         99, v4, 100, 2, 0, "", 0, "", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        evdns_server_request *req = capture({c.q});
        ASSERT_NE(nullptr, req);
        // Made by the test itself, which fills in just the command, the address and the request,
        // and frees the stream again below.
        entry_connection_t *s = entry_connection_new(CONN_TYPE_AP, AF_INET);
        s->socks_request->command = c.command;
        strlcpy(s->socks_request->address, c.address, sizeof(s->socks_request->address));
        s->dns_server_request = req;
        dnsserv_resolved(s, c.answer_type, c.answer.size(),
                         reinterpret_cast<const uint8_t *>(c.answer.data()), c.ttl);
        // The cleared pointer records that the query has been answered; the two calls that follow
        // rely on it.
        EXPECT_EQ(nullptr, s->dns_server_request);
        /* Once answered, a second answer has nothing to reply to. */
        dnsserv_resolved(s, RESOLVED_TYPE_ERROR, 0, nullptr, 0);
        // The refusal path must honour the cleared pointer as well. A reply sent by mistake would
        // show up in the wait for a second one.
        dnsserv_reject_request(s);
        connection_free(ENTRY_TO_CONN(s));

        const reply r = parse_reply(pump_for_reply());
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(0x4242, r.id);
        EXPECT_EQ(c.rcode, r.rcode);
        EXPECT_TRUE(pump_for_reply(3).empty()) << "a second reply";
        // Failures carry no record, so the checks of the first answer have to be skipped.
        if (!c.rtype) {
            EXPECT_TRUE(r.answers.empty());
            continue;
        }
        ASSERT_EQ(1u, r.answers.size());
        const record &rec = r.answers[0];
        EXPECT_EQ(c.rtype, rec.type);
        EXPECT_EQ(EVDNS_CLASS_INET, rec.rclass);
        EXPECT_EQ(c.rname, rec.name);
        EXPECT_EQ(c.rttl, rec.ttl);
        if (c.ptr)
            EXPECT_EQ(c.ptr, rec.rname);
        else
            EXPECT_EQ(c.rdata, rec.data);
    }
}

TEST_F(DnsServ, ResolveAnswerThroughTheClientSideReachesTheQuery)
{
    evdns_server_request *req = capture({{"host.test", EVDNS_TYPE_A, 1}});
    ASSERT_NE(nullptr, req);
    entry_connection_t *s = entry_connection_new(CONN_TYPE_AP, AF_INET);
    // Set by hand, because this stream was not made by a DNS listener.
    ENTRY_TO_EDGE_CONN(s)->is_dns_request = 1;
    s->socks_request->command = SOCKS_CMD_RESOLVE;
    strlcpy(s->socks_request->address, "host.test", sizeof(s->socks_request->address));
    s->dns_server_request = req;
    const uint8_t v4[4] = {192, 0, 2, 9};
    // Enters one layer above dnsserv_resolved, so the test covers the step from the client side's
    // reply code to the DNS answer. The checks below want both the stream finished and the request
    // used up.
    connection_ap_handshake_socks_resolved(s, RESOLVED_TYPE_IPV4, 4, v4, -1);
    EXPECT_TRUE(s->socks_request->has_finished);
    EXPECT_EQ(nullptr, s->dns_server_request);
    connection_free(ENTRY_TO_CONN(s));
    const reply r = parse_reply(pump_for_reply());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(0, r.rcode);
    ASSERT_EQ(1u, r.answers.size());
    EXPECT_EQ(bytes("\xc0\x00\x02\x09", 4), r.answers[0].data);
}

TEST_F(DnsServ, RejectAnswersServerFailureOnce)
{
    evdns_server_request *req = capture({{"host.test", EVDNS_TYPE_A, 1}});
    ASSERT_NE(nullptr, req);
    entry_connection_t *s = entry_connection_new(CONN_TYPE_AP, AF_INET);
    s->dns_server_request = req;
    dnsserv_reject_request(s);
    EXPECT_EQ(nullptr, s->dns_server_request);
    // The pointer is null by now, so this call must send nothing; the final wait would catch a
    // second reply.
    dnsserv_reject_request(s);
    connection_free(ENTRY_TO_CONN(s));
    const reply r = parse_reply(pump_for_reply());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(2, r.rcode);
    EXPECT_TRUE(r.answers.empty());
    EXPECT_TRUE(pump_for_reply(3).empty());
}

/* ---- Control-port resolves ---- */

TEST_F(DnsServ, ControlPortResolveStreams)
{
    // A controller on a local socket is shown as "(Mox_internal)" with port 0, whatever its
    // connection records. One on TCP is shown with its own address and port.
    struct {
        int family;
        int reverse;
        uint8_t command;
        uint16_t port;
        const char *address;
    } cases[] = {
        {AF_UNIX, 0, SOCKS_CMD_RESOLVE, 0, "(Mox_internal)"},
        {AF_INET, 1, SOCKS_CMD_RESOLVE_PTR, 40404, "127.0.0.1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        control_connection_t *ctl = control_connection_new(c.family);
        connection_t *ctl_conn = ctl;
        if (c.family == AF_INET) {
            mox_addr_from_ipv4h(&ctl_conn->addr, 0x7f000001);
            ctl_conn->port = 40404;
            ctl_conn->address = mox_strdup("127.0.0.1");
        } else {
            ctl_conn->port = 1234; /* never shown for a local socket */
            ctl_conn->address = mox_strdup("/run/mox/control");
        }
        log_capture logs;
        ASSERT_EQ(0, dnsserv_launch_request("Name.Test", c.reverse, ctl));
        const auto streams = dns_streams();
        ASSERT_EQ(1u, streams.size());
        entry_connection_t *s = streams[0];
        EXPECT_EQ(c.command, s->socks_request->command);
        EXPECT_EQ(CONN_TYPE_CONTROL_LISTENER, s->socks_request->listener_type);
        // No DNS listener exists in this test, so neither this group nor the flags below can have
        // been copied from one.
        EXPECT_EQ(-3, s->entry_cfg.session_group);
        EXPECT_EQ(0x74, s->entry_cfg.isolation_flags);
        // No datagram is waiting for this answer. dns_streams still finds the stream, because it
        // goes by is_dns_request and not by this pointer.
        EXPECT_EQ(nullptr, s->dns_server_request);
        EXPECT_STRCASEEQ("Name.Test", s->original_dest_address);
        EXPECT_EQ(c.port, ENTRY_TO_CONN(s)->port);
        EXPECT_STREQ(c.address, ENTRY_TO_CONN(s)->address);
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_APP, "Passing request for "));
        // The stream is closed while the control connection that asked for it still exists.
        close_every_dns_stream();
        connection_free(ctl_conn);
    }
}

/* ---- The listener ---- */

TEST_F(DnsServ, WarnsOnceWhenReachableFromOtherMachines)
{
    struct {
        const char *addr;
        int warnings;
    } cases[] = {{"127.0.0.1", 0}, {"127.3.4.5", 0}, {"::1", 0}, {"0.0.0.0", 1},
                 {"192.168.0.1", 1}, {"::", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.addr);
        log_capture logs;
        uint16_t port = 0;
        /* The socket stays on loopback; only the recorded address is what the listener says it
         * is bound to. */
        const int s = udp_socket_on_loopback(&port);
        listener = listener_connection_new(CONN_TYPE_AP_DNS_LISTENER, AF_INET);
        connection_t *conn = listener;
        conn->s = s;
        ASSERT_NE(-1, mox_addr_parse(&conn->addr, c.addr));
        conn->port = port;
        dnsserv_configure_listener(conn);
        EXPECT_NE(nullptr, listener->dns_server_port);
        EXPECT_EQ(c.warnings, logs.count(LOG_WARN, LD_CONFIG, "not a loopback address"));
        // Closed in each round, because the next one overwrites the member and this listener would
        // be lost.
        close_listener();
    }
}

TEST_F(DnsServ, ClosingTheServerPortLeavesTheListenerSocketOpen)
{
    open_listener();
    connection_t *conn = listener;
    // Called directly, since the fixture's close_listener would also close the socket and free the
    // connection that the test wants to inspect.
    dnsserv_close_listener(conn);
    EXPECT_EQ(nullptr, listener->dns_server_port);
    /* The listener still owns its socket and closes it itself. */
    EXPECT_NE(-1, fcntl(conn->s, F_GETFD));
    // With the server port already null a second call must do nothing. TearDown makes a further
    // one through close_listener.
    dnsserv_close_listener(conn);
}

TEST_F(DnsServ, PortWithoutAnAddressBindsLoopback)
{
    // One line names a port and the other leaves the choice open; the test looks only at the
    // address, which neither line gives.
    for (const char *line : {"DNSPort 5353", "DNSPort auto"}) {
        SCOPED_TRACE(line);
        configure_ports(line);
        int found = 0;
        for (const port_cfg_t *p : smartlist_items<const port_cfg_t>(get_configured_ports())) {
            if (p->type != CONN_TYPE_AP_DNS_LISTENER)
                continue;
            ++found;
            EXPECT_TRUE(mox_addr_is_loopback(&p->addr));
            EXPECT_EQ(0x7f000001u, mox_addr_to_ipv4h(&p->addr));
        }
        // Exactly one, so a missing address must not produce an extra listener on another address.
        EXPECT_EQ(1, found);
    }
    // The list of configured ports is reached through a global accessor and outlives the test, so
    // the DNSPort line is replaced before leaving.
    configure_ports("");
}

} // namespace
