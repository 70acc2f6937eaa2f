/*
 * Checks the exit side of DNS resolution: edge streams on a one-hop path go to dns_resolve(), and
 * the cells that come back are read at the origin end. Answers are handed in through
 * dns_found_answer(), or come from a local name server and the event loop in the hijacking test.
 * As used here, dns_resolve() returns 1 for a stream settled at once, 0 for one waiting on a
 * lookup and -1 for a failed one, which the resolver frees. The clock is moved by hand, and cells
 * arrive in order, so an answer must be read or discarded before the next is checked.
 */
#define HIBERNATE_PRIVATE
#define DNS_PRIVATE
#define DNS_CONFIG_PRIVATE
#include "or/stream/dns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/compat_libevent.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuituse.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap_reply.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_exit.h"
#include "or/stream/edge_connection_st.h"
#include "support/fake_channel.h"
#include "support/local_dnsmasq.h"
#include "support/log_capture.h"
#include "support/relay_path.h"

namespace
{

// Start of the hand-set clock; the lifetime and time-out tests work out their moments as offsets
// from it.
constexpr time_t T0 = 1000000;

struct message {
    uint8_t command = 0;
    std::string body;
};

/* One answer of a RESOLVED message. */
struct answer {
    uint8_t type;
    std::string value;
    uint32_t ttl;
};

// Reads records of type (1 byte), length (1 byte), value and TTL (4 bytes, network order) until
// the body runs out. An IPv4 answer takes 1 + 1 + 4 + 4 = 10 bytes. A record cut short ends the
// parse without an error, so callers check the number of answers.
std::vector<answer> parse_resolved(const std::string &body)
{
    std::vector<answer> out;
    size_t off = 0;
    while (off + 2 <= body.size()) {
        answer a;
        a.type = (uint8_t)body[off];
        const size_t len = (uint8_t)body[off + 1];
        // The value and the TTL must both fit before either is read; the first loop test only
        // vouches for the two leading bytes.
        if (off + 2 + len + 4 > body.size())
            break;
        a.value = body.substr(off + 2, len);
        uint32_t nttl;
        // The TTL can start at an odd offset, so it is copied out rather than read through a
        // uint32_t pointer.
        memcpy(&nttl, body.data() + off + 2 + len, 4);
        a.ttl = ntohl(nttl);
        out.push_back(a);
        off += 2 + len + 4;
    }
    return out;
}

// Gives the four bytes in network order, as they stand in a RESOLVED value, so the two can be
// compared directly. The text must be a valid dotted address.
std::string ipv4_bytes(const char *text)
{
    in_addr in;
    inet_pton(AF_INET, text, &in);
    return std::string(reinterpret_cast<const char *>(&in), 4);
}

/* The exit end of a one-hop path, with the resolver pointed at a name server that never
 * answers: lookups are launched for real and their answers are handed in by the test. */
class Dns : public ::testing::Test
{
  protected:
    relay_path_t path;
    std::string resolv_conf;
    local_dnsmasq_t server; /* started by the tests that need a real name server */
    // A writable array, because mkdtemp() replaces the XXXXXX in place; TearDown() needs the
    // resulting name to remove the directory.
    char dir[64] = "/tmp/mox-test-dns-XXXXXX";

    // The order matters: the options and the resolv.conf must be in place before dns_init() and
    // configure_nameservers() run, and the clock is set first so that lifetimes count from T0.
    void SetUp() override
    {
        fake_channel_test_setup();
        connection_lists_init();
        addressmap_init();
        or_options_t *o = get_options_mutable();
        o->SafeLogging_ = SAFELOG_SCRUB_NONE;
        o->IPv6Exit = 0;
        o->DisableNetwork = 0;
        relay_path_build(&path, 1);
        ASSERT_NE(nullptr, mkdtemp(dir));
        resolv_conf = std::string(dir) + "/resolv.conf";
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the name servers are configured from it.
        std::ofstream(resolv_conf) << "nameserver 127.0.0.1:9\n";
        // The option owns its string, so the old one is freed and a heap copy is put in its place.
        mox_free(o->ServerDNSResolvConfFile);
        o->ServerDNSResolvConfFile = mox_strdup(resolv_conf.c_str());
        update_approx_time(T0);
        /* The relay's own policy is not under test: every address is acceptable. */
        dns_set_hooks(nullptr);
        ASSERT_EQ(0, dns_init());
        ASSERT_EQ(0, configure_nameservers(1));
    }
    // Takes things down in dependency order: streams off the circuit, then the DNS cache that
    // still refers to waiting streams, then the streams themselves, and after that the path and
    // the connection lists.
    void TearDown() override
    {
        /* Streams still waiting belong to nobody once the cache is gone. */
        std::vector<edge_connection_t *> waiting;
        // The waiting streams are gathered while the circuit's list is still intact; after the
        // detach below there would be no list to find them by.
        for (edge_connection_t *e = path.relays[0]->resolving_streams; e; e = e->next_stream)
            waiting.push_back(e);
        relay_path_detach_streams();
        dns_free_all();
        for (edge_connection_t *e : waiting)
            connection_free(e);
        /* Lets the library deliver the shutdown answers of the lookups it dropped. */
        event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
        or_options_t *o = get_options_mutable();
        mox_free(o->ServerDNSResolvConfFile);
        o->ServerDNSResolvConfFile = nullptr;
        o->IPv6Exit = 0;
        local_dnsmasq_stop(&server);
        if (!server.resolv_conf.empty())
            unlink(server.resolv_conf.c_str());
        fake_channel_test_teardown();
        connection_free_all();
        addressmap_free_all();
        // rmdir() removes only an empty directory, so the file has to go first.
        unlink(resolv_conf.c_str());
        rmdir(dir);
    }

    // Builds an exit stream that names the relay's circuit but is not yet linked into any of its
    // lists; dns_resolve() does the linking. Tests that put two streams on one name pass different
    // ids so the streams stay distinct on the circuit.
    edge_connection_t *stream(uint8_t purpose, const char *name, uint16_t id = 9)
    {
        edge_connection_t *e = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
        e->address = mox_strdup(name);
        e->purpose = purpose;
        // A starting state other than RESOLVING, so a test can see that dns_resolve() changed it.
        e->state = EXIT_CONN_STATE_RESOLVEFAILED;
        e->stream_id = id;
        e->on_circuit = path.relays[0];
        e->package_window = e->deliver_window = 500;
        return e;
    }
    /* A stream the resolver handed to the circuit's open list: the test's to free. */
    static void drop(edge_connection_t *e)
    {
        // Unlinked before it is freed, or the circuit's list would keep a pointer to freed memory.
        if (e->on_circuit)
            circuit_detach_stream(e->on_circuit, e);
        connection_free(e);
    }
    // Takes the next relay cell that reached the origin and unpacks it into m. Returns false and
    // leaves m as it was when there is none, which tests also use to show that nothing more was
    // sent.
    bool origin_reads(message *m)
    {
        cell_t cell;
        if (!relay_path_origin_reads(&path, &cell))
            return false;
        relay_header_t rh;
        relay_header_unpack(&rh, cell.payload);
        m->command = rh.command;
        // Cells have a fixed size; cutting at rh.length keeps the padding out of the body.
        m->body.assign(reinterpret_cast<const char *>(cell.payload) + RELAY_HEADER_SIZE,
                       rh.length);
        return true;
    }
    /* The answers of the next message, which must be a RESOLVED. */
    std::vector<answer> next_resolved()
    {
        message m;
        // With no message waiting the result is empty, so callers assert the size before they
        // index it. A wrong command is recorded as a failure, but the body is still parsed.
        if (!origin_reads(&m))
            return {};
        EXPECT_EQ(RELAY_COMMAND_RESOLVED, m.command);
        return parse_resolved(m.body);
    }
    // Plays the part of the name server for an A lookup. Error answers pass a null ip, which
    // leaves the address unspecified.
    static void answer_a(const char *name, int err, const char *ip, uint32_t ttl)
    {
        mox_addr_t a;
        mox_addr_make_unspec(&a);
        if (ip) {
            // This assertion returns from the helper alone: with a malformed ip no answer is
            // delivered and the calling test goes on.
            ASSERT_GE(mox_addr_parse(&a, ip), 0);
        }
        dns_found_answer(name, DNS_QTYPE_A, err, &a, nullptr, ttl);
    }
};

/* ---- Address literals ---- */

struct literal_case {
    const char *address;
    uint8_t purpose;
    uint8_t type; /* answer type of the RESOLVED, for resolve streams */
    size_t value_len;
};

// Literals return 1 and leave the cache empty. A CONNECT stream joins the circuit's open streams
// with its address filled in, while a RESOLVE stream is answered with a RESOLVED cell and taken
// off the circuit.
TEST_F(Dns, AddressLiteralsAreAnsweredWithoutTheCache)
{
    const literal_case cases[] = {
        {"192.0.2.7", EXIT_PURPOSE_CONNECT, 0, 0},
        {"192.0.2.7", EXIT_PURPOSE_RESOLVE, RESOLVED_TYPE_IPV4, 4},
        {"[2001:db8::1]", EXIT_PURPOSE_RESOLVE, RESOLVED_TYPE_IPV6, 16},
        {"2001:db8::1", EXIT_PURPOSE_RESOLVE, RESOLVED_TYPE_IPV6, 16},
    };
    for (const literal_case &c : cases) {
        SCOPED_TRACE(c.address);
        edge_connection_t *e = stream(c.purpose, c.address);
        ASSERT_EQ(1, dns_resolve(e));
        EXPECT_EQ(1800u, e->address_ttl);
        EXPECT_EQ(0, dns_cache_size_for_testing());
        // No RESOLVED cell is due for a CONNECT stream, so the checks below are skipped and the
        // stream is detached and freed here.
        if (c.purpose == EXIT_PURPOSE_CONNECT) {
            EXPECT_EQ(e, path.relays[0]->n_streams);
            EXPECT_EQ(AF_INET, mox_addr_family(&e->addr));
            drop(e);
            continue;
        }
        // The resolver has already let go of the circuit, which is why a plain connection_free()
        // is enough at the end of the round.
        EXPECT_EQ(nullptr, e->on_circuit);
        const std::vector<answer> got = next_resolved();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.type, got[0].type);
        EXPECT_EQ(c.value_len, got[0].value.size());
        EXPECT_EQ(1800u, got[0].ttl);
        if (c.type == RESOLVED_TYPE_IPV4) {
            EXPECT_EQ(ipv4_bytes("192.0.2.7"), got[0].value);
        }
        connection_free(e);
    }
}

/* ---- Misses, coalescing and hits ---- */

TEST_F(Dns, NamesInAnyCaseShareOneLookupAndLaterOnesHitTheCache)
{
    // The two names differ only in case, and the ids differ because both streams are on the same
    // circuit.
    edge_connection_t *a = stream(EXIT_PURPOSE_RESOLVE, "WWW.Example.NET", 9);
    edge_connection_t *b = stream(EXIT_PURPOSE_RESOLVE, "www.example.net", 10);
    ASSERT_EQ(0, dns_resolve(a));
    ASSERT_EQ(0, dns_resolve(b));
    EXPECT_EQ(EXIT_CONN_STATE_RESOLVING, a->state);
    // The latest stream is at the head of the list, with the earlier one behind it.
    EXPECT_EQ(b, path.relays[0]->resolving_streams);
    // Two waiting streams but one entry in the table and one in the heap: the second request
    // joined the first lookup.
    EXPECT_EQ(1, dns_cache_size_for_testing());
    EXPECT_EQ(1, dns_heap_size_for_testing());

    answer_a("www.example.net", DNS_ERR_NONE, "192.0.2.10", 3600);
    /* Both waiters are answered (and freed) by the one answer. */
    for (int i = 0; i < 2; ++i) {
        const std::vector<answer> got = next_resolved();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(RESOLVED_TYPE_IPV4, got[0].type);
        EXPECT_EQ(ipv4_bytes("192.0.2.10"), got[0].value);
        EXPECT_EQ(3600u, got[0].ttl);
    }
    EXPECT_EQ(nullptr, path.relays[0]->resolving_streams);
    /* The pending entry waits in the heap beside its cached copy. */
    EXPECT_EQ(1, dns_cache_size_for_testing());
    EXPECT_EQ(2, dns_heap_size_for_testing());

    edge_connection_t *c = stream(EXIT_PURPOSE_CONNECT, "www.EXAMPLE.net", 11);
    // Capturing starts after the first lookup, so the counts below belong to the third stream
    // alone. A cache message with no launch message shows that no new lookup was made.
    log_capture logs;
    ASSERT_EQ(1, dns_resolve(c));
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_EXIT, "found cached answer for"));
    EXPECT_EQ(0, logs.count(LOG_INFO, LD_EXIT, "Launching eventdns request"));
    EXPECT_EQ(std::string("192.0.2.10"), fmt_addr(&c->addr));
    EXPECT_EQ(c, path.relays[0]->n_streams);
    drop(c);
}

/* ---- Lifetimes ---- */

struct ttl_case {
    // The two limits differ. A TTL of 5 is raised to 60 for both uses and 600 passes unchanged,
    // but 86400 is kept for 1800 seconds while the client is told 10800.
    uint32_t ttl;
    uint32_t cached_for; /* seconds the exit keeps it */
    uint32_t sent_ttl;   /* the TTL the client is told */
};

// For each TTL the test looks up a name of its own, then asks again one second before the end of
// its lifetime and once more at the end.
TEST_F(Dns, AnswersAreKeptForTheirClippedLifetimeAndExpireThroughTheHeap)
{
    const ttl_case cases[] = {{5, 60, 60}, {600, 600, 600}, {86400, 1800, 10800}};
    // Moves forward by the lifetime of each case, so the clock never runs backwards: the rounds
    // start at T0, T0 + 60 and T0 + 660.
    time_t now = T0;
    for (const ttl_case &c : cases) {
        SCOPED_TRACE(c.ttl);
        const std::string name = "ttl" + std::to_string(c.ttl) + ".example";
        ASSERT_EQ(0, dns_resolve(stream(EXIT_PURPOSE_RESOLVE, name.c_str())));
        answer_a(name.c_str(), DNS_ERR_NONE, "192.0.2.20", c.ttl);
        std::vector<answer> got = next_resolved();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.sent_ttl, got[0].ttl);

        // The last second in which the entry still counts: for a TTL of 5 this is 59 seconds after
        // the answer.
        update_approx_time(now + c.cached_for - 1);
        edge_connection_t *hit = stream(EXIT_PURPOSE_RESOLVE, name.c_str());
        ASSERT_EQ(1, dns_resolve(hit));
        connection_free(hit);
        (void)next_resolved();

        // The lifetime is exclusive at its end: at exactly 60 seconds the same name is a miss and
        // a new lookup starts.
        update_approx_time(now + c.cached_for);
        edge_connection_t *miss = stream(EXIT_PURPOSE_RESOLVE, name.c_str());
        ASSERT_EQ(0, dns_resolve(miss));
        // Ends the new lookup so that it does not wait on into the next round. The waiting stream
        // gets an END even though it was a RESOLVE, and that cell is read here to keep the queue
        // in step.
        dns_cancel_pending_resolve(name.c_str());
        message m;
        ASSERT_TRUE(origin_reads(&m));
        EXPECT_EQ(RELAY_COMMAND_END, m.command);
        now += c.cached_for;
    }
}

// No event loop runs here, so the time-out takes effect through the dns_resolve() calls
// themselves. One second before RESOLVE_MAX_TIMEOUT the stream still waits; at the limit, a
// request for another name ends it.
TEST_F(Dns, APendingLookupWithoutAnswerEndsItsStreamsWithTimeout)
{
    edge_connection_t *e = stream(EXIT_PURPOSE_CONNECT, "silent.example");
    ASSERT_EQ(0, dns_resolve(e));
    update_approx_time(T0 + RESOLVE_MAX_TIMEOUT - 1);
    edge_connection_t *other = stream(EXIT_PURPOSE_CONNECT, "192.0.2.1");
    ASSERT_EQ(1, dns_resolve(other));
    drop(other);
    EXPECT_EQ(e, path.relays[0]->resolving_streams);

    update_approx_time(T0 + RESOLVE_MAX_TIMEOUT);
    other = stream(EXIT_PURPOSE_CONNECT, "other.example");
    ASSERT_EQ(0, dns_resolve(other));
    message m;
    ASSERT_TRUE(origin_reads(&m));
    EXPECT_EQ(RELAY_COMMAND_END, m.command);
    ASSERT_FALSE(m.body.empty());
    // The first byte of an END body is the reason, hence the check for an empty body before it.
    EXPECT_EQ(END_STREAM_REASON_TIMEOUT, (uint8_t)m.body[0]);
    /* Only the new lookup is left. */
    EXPECT_EQ(1, dns_cache_size_for_testing());
    EXPECT_EQ(other, path.relays[0]->resolving_streams);
    // Head of the list with nothing behind it: the timed-out stream was unlinked from the circuit.
    EXPECT_EQ(nullptr, other->next_stream);
}

/* ---- Errors ---- */

struct error_case {
    const char *name;
    uint8_t purpose;
    int err;
    uint8_t relay_command;
    uint8_t first_byte; /* answer type, or END reason */
};

// RESOLVE streams learn whether a failure is permanent (the name does not exist) or transient
// (time-out, server failure). CONNECT streams get the same END reason for both.
TEST_F(Dns, LookupErrorsReachTheStreams)
{
    const error_case cases[] = {
        {"nx.example", EXIT_PURPOSE_RESOLVE, DNS_ERR_NOTEXIST, RELAY_COMMAND_RESOLVED,
         RESOLVED_TYPE_ERROR},
        {"slow.example", EXIT_PURPOSE_RESOLVE, DNS_ERR_TIMEOUT, RELAY_COMMAND_RESOLVED,
         RESOLVED_TYPE_ERROR_TRANSIENT},
        {"fail.example", EXIT_PURPOSE_RESOLVE, DNS_ERR_SERVERFAILED, RELAY_COMMAND_RESOLVED,
         RESOLVED_TYPE_ERROR_TRANSIENT},
        {"nx2.example", EXIT_PURPOSE_CONNECT, DNS_ERR_NOTEXIST, RELAY_COMMAND_END,
         END_STREAM_REASON_RESOLVEFAILED},
        {"slow2.example", EXIT_PURPOSE_CONNECT, DNS_ERR_TIMEOUT, RELAY_COMMAND_END,
         END_STREAM_REASON_RESOLVEFAILED},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, dns_resolve(stream(c.purpose, c.name)));
        answer_a(c.name, c.err, nullptr, 30);
        message m;
        ASSERT_TRUE(origin_reads(&m));
        EXPECT_EQ(c.relay_command, m.command);
        ASSERT_FALSE(m.body.empty());
        EXPECT_EQ(c.first_byte, (uint8_t)m.body[0]);
        if (c.relay_command == RELAY_COMMAND_RESOLVED) {
            // By the layout that parse_resolved() reads, 30 bytes hold one answer with a 24-byte
            // value: 1 + 1 + 24 + 4.
            EXPECT_EQ(30u, m.body.size());
        }
        EXPECT_EQ(nullptr, path.relays[0]->resolving_streams);
    }
}

/* A lookup that failed for a while (server failure, time-out) is kept as such; every BEGIN and
 * RESOLVE that finds it is told at once, as the streams that waited for it were. */
TEST_F(Dns, ACachedTransientFailureAnswersEveryLaterRequest)
{
    or_options_t *o = get_options_mutable();
    // TearDown() does not touch these two options, so the end of the test sets them back to 0.
    o->ORPort_set = 1;
    o->AllowSingleHopExits = 1;
    hibernate_reset_for_testing();
    consider_hibernation(time(nullptr));
    // Rules out hibernation as the cause of the refusals checked below.
    ASSERT_FALSE(we_are_hibernating());
    ASSERT_EQ(0, dns_resolve(stream(EXIT_PURPOSE_CONNECT, "flaky.example")));
    answer_a("flaky.example", DNS_ERR_SERVERFAILED, nullptr, 30);
    message m;
    // The END for the first stream is read off here, so the messages read in the loop can only
    // come from the cached failure.
    ASSERT_TRUE(origin_reads(&m));
    ASSERT_EQ(RELAY_COMMAND_END, m.command);

    const struct {
        uint8_t command;
        uint8_t answer_command;
        uint8_t first_byte;
    } cases[] = {
        {RELAY_COMMAND_BEGIN, RELAY_COMMAND_END, END_STREAM_REASON_RESOLVEFAILED},
        {RELAY_COMMAND_RESOLVE, RELAY_COMMAND_RESOLVED, RESOLVED_TYPE_ERROR_TRANSIENT},
    };
    uint16_t id = 30;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        // The explicit lengths keep the closing NUL, which the plain C string constructor would
        // drop: "flaky.example" has 13 characters, so 13 + 1 makes 14, and ":80" adds 3 to make
        // 17.
        const std::string body = c.command == RELAY_COMMAND_BEGIN
                                     ? std::string("flaky.example:80\0", 17)
                                     : std::string("flaky.example\0", 14);
        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        relay_header_t rh;
        memset(&rh, 0, sizeof(rh));
        rh.command = c.command;
        rh.stream_id = ++id;
        rh.length = (uint16_t)body.size();
        relay_header_pack(cell.payload, &rh);
        memcpy(cell.payload + RELAY_HEADER_SIZE, body.data(), body.size());
        // Both handlers return 0 although the request fails; the client learns of the failure from
        // the cell, not the caller from the return value.
        EXPECT_EQ(0, c.command == RELAY_COMMAND_BEGIN
                         ? connection_exit_begin_conn(&cell, path.relays[0])
                         : connection_exit_begin_resolve(&cell, path.relays[0]));
        ASSERT_TRUE(origin_reads(&m));
        EXPECT_EQ(c.answer_command, m.command);
        ASSERT_FALSE(m.body.empty());
        EXPECT_EQ(c.first_byte, (uint8_t)m.body[0]);
        // Neither list of the circuit may hold on to a stream that was failed from the cache.
        EXPECT_EQ(nullptr, path.relays[0]->n_streams);
        EXPECT_EQ(nullptr, path.relays[0]->resolving_streams);
    }
    o->ORPort_set = 0;
    o->AllowSingleHopExits = 0;
    hibernate_reset_for_testing();
}

// Two refusals that come before any lookup: the network is disabled, or the name is not a valid
// host name. Both return -1.
TEST_F(Dns, RefusedNamesFailAtOnce)
{
    get_options_mutable()->DisableNetwork = 1;
    edge_connection_t *e = stream(EXIT_PURPOSE_RESOLVE, "offline.example");
    EXPECT_EQ(-1, dns_resolve(e)); /* freed by the resolver */
    std::vector<answer> got = next_resolved();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(RESOLVED_TYPE_ERROR, got[0].type);
    EXPECT_EQ(0, dns_cache_size_for_testing());
    // Switched back on so that the next refusal is due to the name and not to the network.
    get_options_mutable()->DisableNetwork = 0;

    log_capture logs;
    EXPECT_EQ(-1, dns_resolve(stream(EXIT_PURPOSE_RESOLVE, "bad name!")));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_EXIT, "Rejecting invalid destination address"));
    (void)next_resolved();
}

/* ---- Reverse lookups ---- */

TEST_F(Dns, ReverseNames)
{
    log_capture logs;
    // The octets are in reverse order, so this asks for the name of 198.2.3.4.
    edge_connection_t *ptr = stream(EXIT_PURPOSE_RESOLVE, "4.3.2.198.in-addr.arpa");
    ASSERT_EQ(0, dns_resolve(ptr));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_EXIT, "Launching eventdns reverse request"));
    EXPECT_TRUE(ptr->is_reverse_dns_lookup);

    // A reverse name can be resolved but not connected to, even while a lookup for the same name
    // is pending.
    edge_connection_t *begin = stream(EXIT_PURPOSE_CONNECT, "4.3.2.198.in-addr.arpa");
    EXPECT_EQ(-1, dns_resolve(begin));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL, "Attempt to connect to a .in-addr.arpa"));
    /* The failure cancels the pending entry, so the reverse stream was failed too. */
    message m;
    ASSERT_TRUE(origin_reads(&m));
    EXPECT_EQ(RELAY_COMMAND_END, m.command);

    edge_connection_t *priv = stream(EXIT_PURPOSE_RESOLVE, "1.0.168.192.in-addr.arpa");
    EXPECT_EQ(-1, dns_resolve(priv));
    EXPECT_EQ(0, dns_cache_size_for_testing());
    std::vector<answer> got = next_resolved();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(RESOLVED_TYPE_ERROR, got[0].type);

    ptr = stream(EXIT_PURPOSE_RESOLVE, "5.3.2.198.in-addr.arpa");
    ASSERT_EQ(0, dns_resolve(ptr));
    // A PTR answer carries a host name and no address, so the address is null. The name and its
    // TTL of 900 reach the client unchanged.
    dns_found_answer("5.3.2.198.in-addr.arpa", DNS_QTYPE_PTR, DNS_ERR_NONE, nullptr,
                     "host.example", 900);
    got = next_resolved();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(RESOLVED_TYPE_HOSTNAME, got[0].type);
    EXPECT_EQ("host.example", got[0].value);
    EXPECT_EQ(900u, got[0].ttl);
}

/* ---- Family choice ---- */

int only_ipv6_accepted(const mox_addr_t *addr, uint16_t)
{
    // Follows the exit policy hook's convention as used here: 0 accepts and -1 rejects. The port
    // plays no part.
    return mox_addr_family(addr) == AF_INET6 ? 0 : -1;
}

struct family_case {
    const char *name;
    // Goes into begincell_flags: in these cases 1 stands for "IPv6 is acceptable" and 4 adds the
    // preference for it.
    uint32_t flags;
    bool policy_only_v6;
    int family;
};

// Calls set_exitconn_info_from_resolve() directly with a finished entry that holds both families,
// so no lookup is involved. With the flag value 1 the stream gets IPv4 under an open policy, but
// IPv6 when the policy accepts nothing else.
TEST_F(Dns, ConnectStreamsChooseTheirFamilyFromFlagsAndPolicy)
{
    get_options_mutable()->IPv6Exit = 1;
    const family_case cases[] = {
        {"ipv6 ok and preferred", 1 | 4, false, AF_INET6},
        {"no flags", 0, false, AF_INET},
        {"ipv6 ok, policy takes only ipv6", 1, true, AF_INET6},
        {"ipv6 ok, not preferred", 1, false, AF_INET},
    };
    cached_resolve_t r;
    memset(&r, 0, sizeof(r));
    r.magic = CACHED_RESOLVE_MAGIC;
    r.res_status_ipv4 = RES_STATUS_DONE_OK;
    // The address is held as a number in host order: C0, 00, 02, 05 is 192.0.2.5. The two bytes
    // set below make the IPv6 address 2000::1.
    r.result_ipv4.addr_ipv4 = 0xC0000205;
    r.res_status_ipv6 = RES_STATUS_DONE_OK;
    r.result_ipv6.addr_ipv6[0] = 0x20;
    r.result_ipv6.addr_ipv6[15] = 1;
    // The TTLs differ so that address_ttl shows which half of the entry was used.
    r.ttl_ipv4 = 100;
    r.ttl_ipv6 = 200;
    for (const family_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The one static object serves every round, so its hook is assigned anew each time; a null
        // hook accepts both families.
        static dns_hooks_t hooks = {};
        hooks.router_compare_to_my_exit_policy = c.policy_only_v6 ? only_ipv6_accepted : nullptr;
        dns_set_hooks(&hooks);
        edge_connection_t *e = stream(EXIT_PURPOSE_CONNECT, "both.example");
        e->begincell_flags = c.flags;
        EXPECT_EQ(1, set_exitconn_info_from_resolve(e, &r, nullptr));
        EXPECT_EQ(c.family, mox_addr_family(&e->addr));
        EXPECT_EQ(c.family == AF_INET6 ? 200u : 100u, e->address_ttl);
        connection_free(e);
    }
    dns_set_hooks(nullptr);
}

/* ---- Leaving a lookup ---- */

TEST_F(Dns, ARemovedStreamIsNotToldAndALateAnswerIsUnasked)
{
    edge_connection_t *gone = stream(EXIT_PURPOSE_CONNECT, "shared.example", 9);
    edge_connection_t *stays = stream(EXIT_PURPOSE_RESOLVE, "shared.example", 10);
    ASSERT_EQ(0, dns_resolve(gone));
    ASSERT_EQ(0, dns_resolve(stays));
    // The stream must leave the lookup before it is freed, or the answer would be delivered to
    // freed memory. Leaving the circuit's list is a separate step.
    connection_dns_remove(gone);
    assert_connection_edge_not_dns_pending(gone);
    circuit_detach_stream(path.relays[0], gone);
    connection_free(gone);

    answer_a("shared.example", DNS_ERR_NONE, "192.0.2.30", 120);
    std::vector<answer> got = next_resolved();
    ASSERT_EQ(1u, got.size());
    message m;
    // One message was read and none is left, so the removed stream was told nothing.
    EXPECT_FALSE(origin_reads(&m));

    ASSERT_EQ(0, dns_resolve(stream(EXIT_PURPOSE_RESOLVE, "cancelled.example")));
    dns_cancel_pending_resolve("cancelled.example");
    (void)origin_reads(&m);
    log_capture logs;
    answer_a("cancelled.example", DNS_ERR_NONE, "192.0.2.31", 120);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_EXIT, "Resolved unasked address"));
}

TEST_F(Dns, ClosingAResolvingExitStreamTakesItOffItsLookup)
{
    edge_connection_t *e = stream(EXIT_PURPOSE_CONNECT, "closing.example");
    ASSERT_EQ(0, dns_resolve(e));
    // The stream is closed as one that has already sent its END, and no cell is expected from the
    // close or from the late answer.
    e->edge_has_sent_end = 1;
    connection_exit_about_to_close(e);
    assert_connection_edge_not_dns_pending(e);
    EXPECT_EQ(nullptr, path.relays[0]->resolving_streams);
    connection_free(e);
    log_capture logs;
    answer_a("closing.example", DNS_ERR_NONE, "192.0.2.40", 120);
    message m;
    EXPECT_FALSE(origin_reads(&m));
}

/* ---- Repeated set-up ---- */

TEST_F(Dns, ARepeatedSetUpKeepsTheCacheAndMakesAFreshResolver)
{
    ASSERT_EQ(0, dns_resolve(stream(EXIT_PURPOSE_RESOLVE, "kept.example")));
    answer_a("kept.example", DNS_ERR_NONE, "192.0.2.50", 600);
    (void)next_resolved();
    ASSERT_EQ(0, dns_resolve(stream(EXIT_PURPOSE_RESOLVE, "inflight.example")));

    const evdns_base *before = dns_config_get_base();
    // Recreating the base is followed by the same two calls as in SetUp(), since the new base has
    // yet to be given its name servers.
    dns_config_recreate_base();
    ASSERT_EQ(0, dns_init());
    ASSERT_EQ(0, configure_nameservers(1));
    EXPECT_NE(nullptr, dns_config_get_base());
    (void)before;
    /* The dropped lookup's shutdown answer is ignored; its stream waits for the purge. */
    event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
    EXPECT_NE(nullptr, path.relays[0]->resolving_streams);

    edge_connection_t *hit = stream(EXIT_PURPOSE_RESOLVE, "kept.example");
    ASSERT_EQ(1, dns_resolve(hit));
    connection_free(hit);
    std::vector<answer> got = next_resolved();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(ipv4_bytes("192.0.2.50"), got[0].value);

    /* The purge still finds table and heap in step. */
    update_approx_time(T0 + RESOLVE_MAX_TIMEOUT + 600);
    edge_connection_t *lit = stream(EXIT_PURPOSE_CONNECT, "192.0.2.1");
    ASSERT_EQ(1, dns_resolve(lit));
    drop(lit);
    ASSERT_EQ(0, dns_resolve(stream(EXIT_PURPOSE_CONNECT, "after.example")));
    // What remains is the lookup for after.example, counted once in the table and once in the
    // heap.
    EXPECT_EQ(1, dns_cache_size_for_testing());
    EXPECT_EQ(1, dns_heap_size_for_testing());
}

// The lookup is never answered, which shows that a pending entry is counted too.
TEST_F(Dns, MemoryDumpCountsEntries)
{
    ASSERT_EQ(0, dns_resolve(stream(EXIT_PURPOSE_RESOLVE, "one.example")));
    log_capture logs;
    dump_dns_mem_usage(LOG_NOTICE);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_MM, "Our DNS cache has 1 entries."));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_MM, "Our DNS cache size is approximately"));
}

/* ---- A name server that answers every name ---- */

bool hijack_checks_answered(void *)
{
    // A run_until() condition: it holds once at least 24 wildcard requests are counted. The
    // argument is there for the callback's signature and is ignored.
    dns_hijack_state_t s;
    dns_get_hijack_state_for_testing(&s);
    return s.n_wildcard_requests >= 24;
}

bool no_stream_resolving(void *circ)
{
    // The argument must have been passed as an or_circuit_t pointer, since a cast from void * does
    // not adjust it.
    return static_cast<or_circuit_t *>(circ)->resolving_streams == nullptr;
}

/* Runs the event loop until done(arg) holds or 10 seconds pass. */
bool run_until(bool (*done)(void *), void *arg)
{
    // A steady clock, because the time set with update_approx_time() stands still while this loop
    // waits for real network traffic.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(arg) && std::chrono::steady_clock::now() < deadline) {
        // Does not block, so the condition and the deadline are checked again after every pass;
        // the short sleep keeps the loop from spinning.
        event_base_loop(mox_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
        usleep(1000);
    }
    // Tested once more, so a condition met in the last pass counts as success and a time-out gives
    // false.
    return done(arg);
}

struct hijacked_case {
    const char *name;
    uint8_t purpose;
    uint8_t relay_command;
    uint8_t first_byte; /* answer type, or END reason */
    const char *ipv4;   /* the answer's address, for a usable answer */
};

// Runs against a real server in three stages: the checks first learn the junk address, then names
// that resolve to it must fail while an honest one succeeds, and last the failure must be served
// from the cache.
TEST_F(Dns, ARealAnswerOnTheHijackedListCountsAsANameThatDoesNotExist)
{
    if (!local_dnsmasq_available())
        GTEST_SKIP() << "dnsmasq is not installed";
    /* Every name resolves to the junk address except one, which has an address of its own. */
    ASSERT_TRUE(local_dnsmasq_start(&server, 63, dir,
                                    {"--address=/#/192.0.2.1",
                                     "--address=/honest.example/192.0.2.77"}));
    or_options_t *o = get_options_mutable();
    mox_free(o->ServerDNSResolvConfFile);
    o->ServerDNSResolvConfFile = mox_strdup(server.resolv_conf.c_str());
    o->ServerDNSDetectHijacking = 1;
    // Configured again so that the checks launched next go to the local server and not to the
    // silent one from SetUp().
    ASSERT_EQ(0, configure_nameservers(1));
    dns_launch_correctness_checks();
    // The lookups below depend on this wait: until the checks have put the junk address on the
    // list, it would pass for a real answer.
    ASSERT_TRUE(run_until(hijack_checks_answered, nullptr));
    ASSERT_TRUE(answer_is_wildcarded("192.0.2.1"));

    const hijacked_case cases[] = {
        {"www.hijacked.example", EXIT_PURPOSE_RESOLVE, RELAY_COMMAND_RESOLVED,
         RESOLVED_TYPE_ERROR, nullptr},
        {"shop.hijacked.example", EXIT_PURPOSE_CONNECT, RELAY_COMMAND_END,
         END_STREAM_REASON_RESOLVEFAILED, nullptr},
        {"honest.example", EXIT_PURPOSE_RESOLVE, RELAY_COMMAND_RESOLVED, RESOLVED_TYPE_IPV4,
         "192.0.2.77"},
    };
    or_circuit_t *circ = path.relays[0];
    for (const hijacked_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, dns_resolve(stream(c.purpose, c.name)));
        ASSERT_TRUE(run_until(no_stream_resolving, circ));
        message m;
        ASSERT_TRUE(origin_reads(&m));
        EXPECT_EQ(c.relay_command, m.command);
        ASSERT_FALSE(m.body.empty());
        EXPECT_EQ(c.first_byte, (uint8_t)m.body[0]);
        if (c.ipv4) {
            const std::vector<answer> got = parse_resolved(m.body);
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(ipv4_bytes(c.ipv4), got[0].value);
        }
        // Exactly one cell per request; a second one would also upset the next round.
        EXPECT_FALSE(origin_reads(&m));
    }

    /* The failure is kept as a permanent one: the next request fails from the cache at once. */
    log_capture logs;
    // Returns -1 at once, where the first request for this name returned 0 and waited. The log
    // line confirms that the cache gave the answer.
    EXPECT_EQ(-1, dns_resolve(stream(EXIT_PURPOSE_RESOLVE, "www.hijacked.example")));
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_EXIT, "found cached answer for"));
    const std::vector<answer> got = next_resolved();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(RESOLVED_TYPE_ERROR, got[0].type);
}

} // namespace
