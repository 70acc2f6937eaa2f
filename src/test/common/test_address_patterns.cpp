/*
 * Checks address parsing, name look-up, port, mask and pattern parsing, and interface discovery,
 * mostly by running tables of inputs and expected outputs. Resolver, interface and route queries
 * can be swapped for scripted functions that read the globals fake and ifs. A scope object resets
 * its global and installs the hooks, and its destructor removes them, so a test creates the scope
 * first and fills in the script afterwards. Log messages are counted by a log_capture made before
 * the call under test. Outputs often start with junk values, so one that the callee fails to write
 * shows up as a mismatch.
 */
#define ADDRESS_PRIVATE
#include "common/address.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <string>
#include <vector>

namespace
{

// A null result becomes the text "(none)", since building a std::string from a null pointer is
// undefined. A failed conversion then shows up as a plain text mismatch.
std::string text_of(const mox_addr_t &a)
{
    char buf[MOX_ADDR_BUF_LEN];
    const char *r = mox_addr_to_str(buf, &a, sizeof(buf), 0);
    return r ? std::string(r) : std::string("(none)");
}

// Success is tested as above zero because mox_addr_parse returns the address family, not 0. A bad
// text records a failure but does not stop the test, so the caller still gets a value back.
mox_addr_t addr_of(const char *text)
{
    mox_addr_t a;
    EXPECT_GT(mox_addr_parse(&a, text), 0) << text;
    return a;
}

/* Copies text into a heap block of exactly its size, so that a read past the terminator is
 * caught by the address sanitizer. */
struct exact_copy {
    // The extra byte takes in the terminator: a text of 3 characters gets a block of 4 bytes, and
    // the byte after the terminator is already outside the block.
    explicit exact_copy(const std::string &s)
        : p(static_cast<char *>(mox_memdup(s.c_str(), s.size() + 1)))
    {
    }
    ~exact_copy() { mox_free(p); }
    // Two copies would share p and free it twice, so copying is ruled out.
    exact_copy(const exact_copy &) = delete;
    exact_copy &operator=(const exact_copy &) = delete;
    char *p;
};

/* ---- A resolver that answers from a script and never touches the network ---- */

struct fake_answer {
    // Written to both ai_family and ss_family. For a family other than AF_INET and AF_INET6 the
    // text is not read and may be null.
    int family;
    const char *text;
};

struct fake_resolver_state {
    // A non-zero value is returned before the answers are looked at, so a test must set this to 0
    // for its answers to be delivered.
    int error = EAI_NONAME;
    std::vector<fake_answer> answers;
    // Failing calls count too, so 0 proves that the resolver was not asked.
    int calls = 0;
    std::string last_name;
};
// The getaddrinfo signature has no room for a context pointer, so the script has to be reachable
// as a global.
fake_resolver_state fake;

// Turns fake.answers into a linked addrinfo list in the same order. Each answer takes two heap
// blocks, the node and its socket address, and both are released by fake_freeaddrinfo. With error
// 0 and no answers it returns success and a null list, a case the tests use on purpose.
int fake_getaddrinfo(const char *node, const char *, const struct addrinfo *hints,
                     struct addrinfo **res)
{
    ++fake.calls;
    // Assigning a null pointer to a std::string is undefined, so a null node is recorded as an
    // empty name.
    fake.last_name = node ? node : "";
    /* The requested family must never narrow the question. */
    EXPECT_EQ(hints->ai_family, AF_UNSPEC);
    *res = nullptr;
    if (fake.error)
        return fake.error;
    // Points at the link to fill next: *res at first, then the ai_next of the latest node. This
    // keeps the script's order and needs no special case for the first node.
    struct addrinfo **tail = res;
    for (const auto &ans : fake.answers) {
        // The zeroed block matters: ai_next of the last node is not set below, and its null value
        // is what ends the list.
        auto *ai = static_cast<struct addrinfo *>(mox_malloc_zero(sizeof(struct addrinfo)));
        // sockaddr_storage is large enough and suitably aligned for both address families, so one
        // allocation size serves every answer.
        auto *ss = static_cast<struct sockaddr_storage *>(
            mox_malloc_zero(sizeof(struct sockaddr_storage)));
        ai->ai_family = ans.family;
        ss->ss_family = (sa_family_t)ans.family;
        if (ans.family == AF_INET) {
            // The address is built in its own type and its bytes are then copied, so the storage
            // block is not written through a pointer to sockaddr_in.
            struct sockaddr_in sin;
            memset(&sin, 0, sizeof(sin));
            sin.sin_family = AF_INET;
            EXPECT_EQ(1, inet_pton(AF_INET, ans.text, &sin.sin_addr));
            memcpy(ss, &sin, sizeof(sin));
            // The length is that of the IPv4 structure, not of the larger block that holds it.
            ai->ai_addrlen = sizeof(sin);
        } else if (ans.family == AF_INET6) {
            struct sockaddr_in6 sin6;
            memset(&sin6, 0, sizeof(sin6));
            sin6.sin6_family = AF_INET6;
            EXPECT_EQ(1, inet_pton(AF_INET6, ans.text, &sin6.sin6_addr));
            memcpy(ss, &sin6, sizeof(sin6));
            ai->ai_addrlen = sizeof(sin6);
        } else {
            // An unknown family gets a zeroed address that carries nothing but ss_family, which is
            // enough to test that the caller skips it.
            ai->ai_addrlen = sizeof(struct sockaddr_storage);
        }
        ai->ai_addr = reinterpret_cast<struct sockaddr *>(ss);
        *tail = ai;
        tail = &ai->ai_next;
    }
    return 0;
}

// Counterpart of fake_getaddrinfo: frees the address block and the node for each answer. A null
// list is fine, as the loop then does not run.
void fake_freeaddrinfo(struct addrinfo *res)
{
    while (res) {
        // Must be read before the node is freed, or the walk would go on through released memory.
        struct addrinfo *next = res->ai_next;
        mox_free_(res->ai_addr);
        mox_free_(res);
        res = next;
    }
}

/* Installs the scripted resolver for one test; by default every name fails for good. */
struct fake_resolver_scope {
    // Assigning a fresh state drops the script, the call count and the last name left by an
    // earlier test, so counts start from 0.
    fake_resolver_scope()
    {
        fake = fake_resolver_state();
        address_set_resolver_for_testing(fake_getaddrinfo, fake_freeaddrinfo);
    }
    // Without this, later tests would still be answered from the script.
    // LocalhostThroughThePlatformResolver creates no scope and depends on the hooks being gone.
    ~fake_resolver_scope() { address_set_resolver_for_testing(nullptr, nullptr); }
};

/* ---- Scripted interface and routing answers ---- */

struct fake_interfaces_state {
    // Makes the interface query return null, which is a different case from a successful query
    // with an empty list.
    bool fail = false;
    // The pointers are stored without copying the text, so they must outlive the queries; the
    // tests use string literals.
    std::vector<const char *> addrs;
    // Null means that the route query for this family fails with -1.
    const char *route4 = nullptr;
    const char *route6 = nullptr;
    // Holds the family of each route query in the order asked, failed ones included.
    std::vector<int> route_families;
};
fake_interfaces_state ifs;

// Returns a new list whose elements are separate heap copies, in the order of ifs.addrs, so the
// receiver has to release both the elements and the list. The first argument, a log severity, is
// ignored.
smartlist_t *fake_interface_query(int, sa_family_t family)
{
    if (ifs.fail)
        return nullptr;
    smartlist_t *sl = smartlist_new();
    for (const char *t : ifs.addrs) {
        mox_addr_t a = addr_of(t);
        if (family == AF_UNSPEC || mox_addr_family(&a) == family)
            smartlist_add(sl, mox_memdup(&a, sizeof(a)));
    }
    return sl;
}

// Answers from ifs.route4 or ifs.route6, returning 0 with the address filled in or -1 when that
// route is null.
int fake_route_query(int, sa_family_t family, mox_addr_t *addr)
{
    // Recorded before the answer is chosen, so that a query which then fails is still seen by the
    // tests.
    ifs.route_families.push_back(family);
    // Gives the output a defined value on the failure path, where nothing else is written to it.
    mox_addr_make_unspec(addr);
    const char *t = family == AF_INET ? ifs.route4 : ifs.route6;
    if (!t)
        return -1;
    *addr = addr_of(t);
    return 0;
}

struct fake_interfaces_scope {
    fake_interfaces_scope()
    {
        // Clears the addresses, routes and recorded families of an earlier test. In the fresh
        // state the interface list is empty and both route queries fail.
        ifs = fake_interfaces_state();
        address_set_interface_query_for_testing(fake_interface_query);
        address_set_route_query_for_testing(fake_route_query);
    }
    // Both hooks go back to null, so that tests which want the platform's own interfaces, such as
    // PlatformQueryListsLoopback, are not fed scripted ones.
    ~fake_interfaces_scope()
    {
        address_set_interface_query_for_testing(nullptr);
        address_set_route_query_for_testing(nullptr);
    }
};

// Keeps the list's order, so comparing the result with a vector checks the order of the addresses
// as well as which ones are there.
std::vector<std::string> texts_of(const smartlist_t *sl)
{
    std::vector<std::string> out;
    SMARTLIST_FOREACH(sl, const mox_addr_t *, a, out.push_back(text_of(*a)));
    return out;
}

} // namespace

/* ---- Literals with optional brackets ---- */

TEST(AddrParse, Table)
{
    struct {
        const char *text;
        int result;
        const char *addr;
    } cases[] = {
        {"[::1]", AF_INET6, "::1"},
        {"::1", AF_INET6, "::1"},
        {"[1.2.3.4]", AF_INET, "1.2.3.4"},
        {"1.2.3.4", AF_INET, "1.2.3.4"},
        {"::ffff:1.2.3.4", AF_INET6, "::ffff:1.2.3.4"},
        {"[2001:db8::1]", AF_INET6, "2001:db8::1"},
        {"1.2.3.4:80", -1, nullptr},
        {"[::1]:80", -1, nullptr},
        /* The final character must close the bracket, not be dropped unseen. */
        {"[2001:db8::12", -1, nullptr},
        {"[1.2.3.45", -1, nullptr},
        {"[::1", -1, nullptr},
        {"[[::1]]", -1, nullptr},
        {"[]", -1, nullptr},
        {"[", -1, nullptr},
        {"]", -1, nullptr},
        {"", -1, nullptr},
        {" 1.2.3.4", -1, nullptr},
        {"localhost", -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        mox_addr_t a;
        // Filled with junk so that the AF_UNSPEC check below passes only if the parser resets the
        // address on failure.
        memset(&a, 0x5a, sizeof(a));
        EXPECT_EQ(c.result, mox_addr_parse(&a, c.text));
        if (c.addr) {
            // One side is a std::string, so this compares characters and not pointers.
            EXPECT_EQ(c.addr, text_of(a));
        } else {
            EXPECT_EQ(AF_UNSPEC, mox_addr_family(&a));
        }
    }
    /* Longer than any address text, bracketed or not. */
    mox_addr_t a;
    // 202 characters: 200 zeros and two brackets.
    std::string long_text = "[" + std::string(200, '0') + "]";
    EXPECT_EQ(-1, mox_addr_parse(&a, long_text.c_str()));
}

/* ---- Name look-ups ---- */

TEST(AddrLookup, LiteralsNeverReachTheResolver)
{
    // In the fresh state each scripted look-up fails, so a result of 0 below can only come from
    // reading the text as a literal.
    fake_resolver_scope scope;
    struct {
        const char *name;
        sa_family_t family;
        int result;
        const char *addr;
    } cases[] = {
        {"1.2.3.4", AF_UNSPEC, 0, "1.2.3.4"}, {"1.2.3.4", AF_INET, 0, "1.2.3.4"},
        {"1.2.3.4", AF_INET6, -1, nullptr},   {"::1", AF_UNSPEC, 0, "::1"},
        {"::1", AF_INET6, 0, "::1"},          {"::1", AF_INET, -1, nullptr},
        {"", AF_UNSPEC, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mox_addr_t a;
        EXPECT_EQ(c.result, mox_addr_lookup(c.name, c.family, &a));
        if (c.addr) {
            EXPECT_EQ(c.addr, text_of(a));
        } else {
            EXPECT_EQ(AF_UNSPEC, mox_addr_family(&a));
        }
    }
    // The result alone would not show this, because the scripted resolver would also have led to
    // -1 for the failing cases.
    EXPECT_EQ(0, fake.calls);
}

TEST(AddrLookup, LocalhostThroughThePlatformResolver)
{
    /* Answered from the hosts file: no name server is asked. */
    mox_addr_t a;
    ASSERT_EQ(0, mox_addr_lookup("localhost", AF_UNSPEC, &a));
    EXPECT_TRUE(mox_addr_is_loopback(&a)) << text_of(a);
    uint32_t v4 = 0;
    ASSERT_EQ(0, mox_lookup_hostname("localhost", &v4));
    EXPECT_EQ(127u, v4 >> 24);
}

// Walks through the three results of a look-up: 0 for an address found, -1 for a lasting failure
// and 1 for one that may pass, which is what EAI_AGAIN means.
TEST(AddrLookup, ResolverAnswersAndFailures)
{
    fake_resolver_scope scope;
    mox_addr_t a;

    fake.error = EAI_NONAME;
    EXPECT_EQ(-1, mox_addr_lookup("nonexistent.invalid", AF_UNSPEC, &a));
    // The name must arrive at the resolver unchanged.
    EXPECT_EQ("nonexistent.invalid", fake.last_name);
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&a));

    fake.error = EAI_AGAIN;
    EXPECT_EQ(1, mox_addr_lookup("slow.example", AF_INET, &a));
    // A non-zero start value shows that the look-up writes 0 when it fails, also for a failure
    // that may pass.
    uint32_t v4 = 0xdeadbeef;
    EXPECT_EQ(1, mox_lookup_hostname("slow.example", &v4));
    EXPECT_EQ(0u, v4);

    fake.error = EAI_FAIL;
    EXPECT_EQ(-1, mox_addr_lookup("broken.example", AF_INET, &a));

    /* An IPv4 answer is preferred wherever it stands. */
    fake.error = 0;
    fake.answers = {{AF_INET6, "2001:db8::5"}, {AF_INET, "192.0.2.7"}, {AF_INET, "192.0.2.8"}};
    ASSERT_EQ(0, mox_addr_lookup("both.example", AF_INET6, &a));
    EXPECT_EQ("192.0.2.7", text_of(a));
    ASSERT_EQ(0, mox_lookup_hostname("both.example", &v4));
    // Host byte order again: 192 is 0xc0, 0 is 0x00, 2 is 0x02 and 7 is 0x07.
    EXPECT_EQ(0xc0000207u, v4);

    // With no IPv4 answer the first IPv6 one is taken. The IPv4-only look-up has no use for it, so
    // the same script makes that call fail and set its output to 0.
    fake.answers = {{AF_INET6, "2001:db8::5"}, {AF_INET6, "2001:db8::6"}};
    ASSERT_EQ(0, mox_addr_lookup("six.example", AF_UNSPEC, &a));
    EXPECT_EQ("2001:db8::5", text_of(a));
    v4 = 0xdeadbeef;
    EXPECT_EQ(-1, mox_lookup_hostname("six.example", &v4));
    EXPECT_EQ(0u, v4);

    /* An answer of no address family we know is no answer. */
    fake.answers = {{AF_UNIX, nullptr}};
    EXPECT_EQ(-1, mox_addr_lookup("odd.example", AF_UNSPEC, &a));
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&a));
    // Now the resolver reports success with a null list, which must be treated as a failure and
    // not followed.
    fake.answers.clear();
    EXPECT_EQ(-1, mox_addr_lookup("empty.example", AF_UNSPEC, &a));
}

/* ---- Host-and-port texts ---- */

TEST(AddrPortLookup, Table)
{
    // Each name that gets as far as the resolver fails, and the calls are counted for the check
    // after the loop.
    fake_resolver_scope scope;
    struct {
        const char *text;
        int result;
        const char *addr;
        int port;
    } cases[] = {
        {"1.2.3.4:80", 0, "1.2.3.4", 80},
        {"1.2.3.4", 0, "1.2.3.4", 0},
        {"  [::1]:9050", 0, "::1", 9050},
        {"# note\n[2001:db8::1]", 0, "2001:db8::1", 0},
        {"[::1]:65535", 0, "::1", 65535},
        /* After the bracket only ":PORT" means anything. */
        {"[::1]9050", 0, "::1", 0},
        {"[::1", -1, nullptr, 0},
        {"[::1]:", -1, nullptr, 0},
        {"[::1]:0", -1, nullptr, 0},
        {"1.2.3.4:65536", -1, nullptr, 0},
        {"1.2.3.4:80x", -1, nullptr, 0},
        {"1.2.3.4:", -1, nullptr, 0},
        /* Unbracketed IPv6: the first colon starts the port. */
        {"::1", -1, nullptr, 0},
        {"2001:db8::1", -1, nullptr, 0},
        {"nonexistent.invalid:80", -1, nullptr, 0},
        {"", -1, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        mox_addr_t a;
        // No row expects port 7, so a port left unwritten cannot pass for a right answer, on
        // success or on failure.
        uint16_t port = 7;
        EXPECT_EQ(c.result, mox_addr_port_lookup(c.text, &a, &port));
        if (c.result == 0) {
            EXPECT_EQ(c.addr, text_of(a));
            EXPECT_EQ(c.port, port);
            /* The port is optional for the caller too. */
            EXPECT_EQ(0, mox_addr_port_lookup(c.text, &a, nullptr));
        } else {
            EXPECT_EQ(AF_UNSPEC, mox_addr_family(&a));
            EXPECT_EQ(0, port);
        }
    }
    /* Only the host name reached the resolver; a bad port stopped before it. */
    EXPECT_EQ(1, fake.calls);
    // A row such as "2001:db8::1" does not count: its first colon makes "db8::1" the port text,
    // and that is refused before the host "2001" is looked at.
    EXPECT_EQ("nonexistent.invalid", fake.last_name);
}

// The splitter cuts the text but does not judge the host: brackets stay in place, ":80" gives an
// empty host, and an unbracketed "::1" is taken whole with no port. Port 0 in the output means
// that none was given, which is why a written "0" has to be refused.
TEST(AddrPortSplit, Table)
{
    struct {
        const char *text;
        int result;
        const char *host;
        int port;
        const char *msg; /* on failure */
    } cases[] = {
        {"[::1]:9050", 0, "[::1]", 9050, nullptr},
        {"::1", 0, "::1", 0, nullptr},
        {"[::1]", 0, "[::1]", 0, nullptr},
        {"2001:db8::1", 0, "2001:db8::1", 0, nullptr},
        {"1.2.3.4:80", 0, "1.2.3.4", 80, nullptr},
        {"1.2.3.4", 0, "1.2.3.4", 0, nullptr},
        {"example.com:443", 0, "example.com", 443, nullptr},
        {"example.com", 0, "example.com", 0, nullptr},
        {":80", 0, "", 80, nullptr},
        {"host:0", -1, nullptr, 0, "Port \"0\" out of range"},
        {"host:65536", -1, nullptr, 0, "Port \"65536\" out of range"},
        {"host:", -1, nullptr, 0, "Port \"\" out of range"},
        {"host:80 ", -1, nullptr, 0, "out of range"},
        {"[::1]:x", -1, nullptr, 0, "Port \"x\" out of range"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        log_capture cap;
        // A non-null start value proves that failure sets the pointer to null. It also must not
        // survive to the mox_free below, because it points at a stack object.
        char *host = reinterpret_cast<char *>(&cap); /* must be replaced */
        uint16_t port = 7;
        EXPECT_EQ(c.result, mox_addr_port_split(LOG_WARN, c.text, &host, &port));
        if (c.result == 0) {
            ASSERT_NE(nullptr, host);
            EXPECT_STREQ(c.host, host);
            EXPECT_EQ(c.port, port);
            EXPECT_EQ(0, cap.count_at(LOG_WARN));
        } else {
            EXPECT_EQ(nullptr, host);
            EXPECT_EQ(0, port);
            // This count covers the whole warning level and the next one a given message, so
            // together they show that the expected warning is the sole one.
            EXPECT_EQ(1, cap.count_at(LOG_WARN));
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_GENERAL, c.msg));
        }
        // Reached on both paths: host owns heap text after a success and is null after a failure.
        mox_free(host);
    }
}

// Each block has its own log_capture, so a count covers just the calls made in that block.
TEST(AddrPortLookup, Ipv4EraSplitterWithResolution)
{
    fake_resolver_scope scope;
    {
        log_capture cap;
        char *host = nullptr;
        // Starts at a value that differs from the expected address, as do the non-zero start
        // values in the blocks below.
        uint32_t addr = 1;
        uint16_t port = 0;
        ASSERT_EQ(0, addr_port_lookup(LOG_WARN, "127.0.0.1:9050", &host, &addr, &port));
        EXPECT_STREQ("127.0.0.1", host);
        EXPECT_EQ(0x7f000001u, addr);
        EXPECT_EQ(9050, port);
        mox_free(host);
        /* Neither the host text nor the port need be wanted. */
        ASSERT_EQ(0, addr_port_lookup(LOG_WARN, "127.0.0.1", nullptr, &addr, nullptr));
        EXPECT_EQ(0x7f000001u, addr);
        EXPECT_EQ(0, cap.count_at(LOG_WARN));
    }
    {
        log_capture cap;
        char *host = nullptr;
        EXPECT_EQ(-1, addr_port_lookup(LOG_WARN, "1.2.3.4:80", &host, nullptr, nullptr));
        EXPECT_EQ(nullptr, host);
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_GENERAL,
                               "Port \"80\" given on \"1.2.3.4:80\" when not required"));
        EXPECT_EQ(1, cap.count_at(LOG_WARN));
    }
    {
        log_capture cap;
        char *host = nullptr;
        uint32_t addr = 1;
        uint16_t port = 1;
        EXPECT_EQ(-1, addr_port_lookup(LOG_NOTICE, "nonexistent.invalid:80", &host, &addr, &port));
        // The split itself went well here, but the host text is not handed out when the look-up
        // fails, so there is nothing to free.
        EXPECT_EQ(nullptr, host);
        EXPECT_EQ(0u, addr);
        EXPECT_EQ(0, port);
        // The severity passed in is used for the message, hence LOG_NOTICE here where the other
        // blocks have LOG_WARN.
        EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_NET, "Couldn't look up \"nonexistent.invalid\""));
    }
    {
        /* An IPv6 answer does not do where an IPv4 address is wanted. */
        fake.error = 0;
        fake.answers = {{AF_INET6, "2001:db8::1"}};
        log_capture cap;
        uint32_t addr = 1;
        EXPECT_EQ(-1, addr_port_lookup(LOG_WARN, "six.example", nullptr, &addr, nullptr));
        EXPECT_EQ(0u, addr);
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_NET, "Couldn't look up"));
    }
}

TEST(AddrPortParse, Table)
{
    // Present for its call count, which must still be 0 after the loop, and to keep "localhost"
    // off the platform resolver should it ever be passed on.
    fake_resolver_scope scope;
    struct {
        const char *text;
        int default_port;
        int result;
        const char *addr;
        int port;
    } cases[] = {
        {"127.0.0.1", 9050, 0, "127.0.0.1", 9050},
        {"127.0.0.1", -1, -1, nullptr, 0},
        {"127.0.0.1", 0, 0, "127.0.0.1", 0},
        {"127.0.0.1:80", -1, 0, "127.0.0.1", 80},
        {"127.0.0.1:80", 9050, 0, "127.0.0.1", 80},
        {"[::1]:80", -1, 0, "::1", 80},
        {"[::1]", 443, 0, "::1", 443},
        {"::1", 443, 0, "::1", 443},
        {"localhost:80", -1, -1, nullptr, 0},
        {"localhost", 80, -1, nullptr, 0},
        {"127.0.0.1:0", 80, -1, nullptr, 0},
        {"[::1]:x", 80, -1, nullptr, 0},
        {"", 80, -1, nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        mox_addr_t a;
        uint16_t port = 7;
        EXPECT_EQ(c.result, mox_addr_port_parse(LOG_INFO, c.text, &a, &port, c.default_port));
        if (c.result == 0) {
            EXPECT_EQ(c.addr, text_of(a));
            EXPECT_EQ(c.port, port);
        } else {
            EXPECT_EQ(AF_UNSPEC, mox_addr_family(&a));
            EXPECT_EQ(0, port);
        }
    }
    /* Host names are refused, never resolved. */
    EXPECT_EQ(0, fake.calls);
}

/* ---- Port ranges and masks ---- */

TEST(PortRange, Table)
{
    // The expected ends are checked on failure too, where both must be 0. On success lo is above
    // hi in a single case, 1 and 0 for the text "0", a range that holds no port. In "0-1024" the
    // lower end is raised to 1 instead.
    struct {
        const char *text;
        int result;
        int lo, hi;
        const char *msg; /* on failure */
    } cases[] = {
        {nullptr, 0, 1, 65535, nullptr},
        {"", 0, 1, 65535, nullptr},
        {"*", 0, 1, 65535, nullptr},
        {"80", 0, 80, 80, nullptr},
        {"0-1024", 0, 1, 1024, nullptr},
        {"1-65535", 0, 1, 65535, nullptr},
        {"65535", 0, 65535, 65535, nullptr},
        /* 0 alone is the empty range. */
        {"0", 0, 1, 0, nullptr},
        {"443-443", 0, 443, 443, nullptr},
        /* Text after a number makes it no port, at either end of a range. */
        {"80x", -1, 0, 0, "Malformed port \"80x\" on address range; rejecting."},
        {"10-20x", -1, 0, 0, "Malformed port \"20x\" on address range; rejecting."},
        {"80 ", -1, 0, 0, "Malformed port \"80 \" on address range; rejecting."},
        {"80-90-100", -1, 0, 0, "Malformed port \"90-100\" on address range; rejecting."},
        {"90-80", -1, 0, 0, "Insane port range on address policy; rejecting."},
        {"x", -1, 0, 0, "Malformed port \"x\" on address range; rejecting."},
        {"65536", -1, 0, 0, "Malformed port \"65536\""},
        {"-80", -1, 0, 0, "Malformed port \"-80\""},
        {"80-", -1, 0, 0, "Malformed port \"\" on address range"},
        {"80-x", -1, 0, 0, "Malformed port \"x\" on address range"},
        {"1-0", -1, 0, 0, "Malformed port \"0\" on address range"},
        {"1-65536", -1, 0, 0, "Malformed port \"65536\" on address range"},
        {"**", -1, 0, 0, "Malformed port"},
    };
    for (const auto &c : cases) {
        // One row has a null text, which stands for the full range; the trace needs something
        // printable in its place.
        SCOPED_TRACE(c.text ? c.text : "(null)");
        log_capture cap;
        // Neither end is expected to be 7 in the table, so a missing write is noticed.
        uint16_t lo = 7, hi = 7;
        EXPECT_EQ(c.result, parse_port_range(c.text, &lo, &hi));
        EXPECT_EQ(c.lo, lo);
        EXPECT_EQ(c.hi, hi);
        if (c.msg) {
            // Some rows give just the start of the message, so the text is matched as a fragment.
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_GENERAL, c.msg));
            EXPECT_EQ(1, cap.count_at(LOG_WARN));
        } else {
            EXPECT_EQ(0, cap.count_at(LOG_WARN));
        }
    }
}

TEST(MaskBits, Table)
{
    // A mask in host byte order counts if its set bits form one run from the top. 0xffff8000 is 16
    // ones and then one more, so 17; 0x7fffffff has the top bit clear and 0xfffffffd has a gap, so
    // both give -1.
    struct {
        uint32_t mask;
        int bits;
    } cases[] = {
        {0, 0},
        {0xffffffffu, 32},
        {0x80000000u, 1},
        {0xff000000u, 8},
        {0xfffffffeu, 31},
        {0xffff8000u, 17},
        {0xff00ff00u, -1},
        {0x00000001u, -1},
        {0x7fffffffu, -1},
        {0xfffffffdu, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.bits, addr_mask_get_bits(c.mask)) << std::hex << c.mask;
}

/* ---- Address patterns ---- */

namespace
{

// Chooses which output pointers are null. The parser takes a null output as a part the pattern
// must not contain, and a missing upper port as a request for a single port, so these choices
// change what is accepted.
enum outs_t {
    OUT_ALL,      /* mask and both port ends */
    OUT_ONE_PORT, /* mask and port_min only */
    OUT_NO_MASK,  /* no mask output, both port ends */
    OUT_NO_PORTS, /* mask, no port outputs */
};

// One pattern with its flags and expected outcome. The tables fill it by position, so the field
// order must not change without them.
struct pattern_case {
    const char *text;
    unsigned flags;
    outs_t outs;
    int result;
    const char *addr; /* text of the result, or nullptr for an AF_UNSPEC one */
    // Ignored when the result is -1, and for outputs that the outs choice does not ask for; such
    // rows hold 0 as filler.
    int bits, lo, hi;
    const char *msg; /* the one warning on failure */
};

// With this flag "*" covers both families and "*4" and "*6" are accepted. Without it "*" means
// IPv4, and "*4" and "*6" are malformed.
constexpr unsigned FS = TAPMP_FAMILY_STARS;

// Runs one pattern and checks the result, the address, the outputs asked for and the warnings:
// none on success, exactly one on failure. The text must not be null, because a std::string is
// built from it.
void check_pattern(const pattern_case &c)
{
    SCOPED_TRACE(std::string(c.text) + " flags " + std::to_string(c.flags) + " outs " +
                 std::to_string(c.outs));
    log_capture cap;
    mox_addr_t a;
    // Junk in the address, and values no table expects in the bits and ports, keep an unwritten
    // output from matching by chance.
    memset(&a, 0x5a, sizeof(a));
    maskbits_t bits = 77;
    uint16_t lo = 7, hi = 7;
    maskbits_t *bp = c.outs == OUT_NO_MASK ? nullptr : &bits;
    uint16_t *lp = c.outs == OUT_NO_PORTS ? nullptr : &lo;
    // The upper end is null in two cases, but with OUT_ONE_PORT the lower end is still passed, and
    // that pair is what asks for exactly one port.
    uint16_t *hp = (c.outs == OUT_NO_PORTS || c.outs == OUT_ONE_PORT) ? nullptr : &hi;
    // The parser reads a block that ends right at the terminator, so a scan for a bracket, slash
    // or colon that runs too far is caught.
    exact_copy cp(c.text);
    EXPECT_EQ(c.result, mox_addr_parse_mask_ports(cp.p, c.flags, &a, bp, lp, hp));
    // Tested as below zero because AF_UNSPEC, which is 0, is a valid success for a star that
    // covers both families. The bits and ports are not checked after a failure.
    if (c.result < 0) {
        EXPECT_EQ(AF_UNSPEC, mox_addr_family(&a));
        EXPECT_EQ(1, cap.count_at(LOG_WARN));
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_GENERAL, c.msg));
        return;
    }
    EXPECT_EQ(0, cap.count_at(LOG_WARN));
    if (c.addr) {
        EXPECT_EQ(c.addr, text_of(a));
    } else {
        // An address of no family has no text to compare, so its family and null state are checked
        // instead.
        EXPECT_TRUE(mox_addr_family(&a) == AF_UNSPEC && mox_addr_is_null(&a));
    }
    if (bp) {
        EXPECT_EQ(c.bits, bits);
    }
    if (lp) {
        EXPECT_EQ(c.lo, lo);
    }
    if (hp) {
        EXPECT_EQ(c.hi, hi);
    }
}

} // namespace

TEST(AddrPattern, WildcardsAndFamilies)
{
    // The two star-only flags take effect together with FS and narrow a bare "*": with
    // TAPMP_STAR_IPV6_ONLY it becomes "::", but without FS it stays 0.0.0.0. A written family is
    // not overridden, so "*6:22" gives "::" even under TAPMP_STAR_IPV4_ONLY. A wildcard has 0 mask
    // bits and refuses a slash, even with nothing after it.
    const pattern_case cases[] = {
        {"*:80", 0, OUT_ALL, AF_INET, "0.0.0.0", 0, 80, 80, nullptr},
        {"*", 0, OUT_ALL, AF_INET, "0.0.0.0", 0, 1, 65535, nullptr},
        {"*", TAPMP_STAR_IPV6_ONLY, OUT_ALL, AF_INET, "0.0.0.0", 0, 1, 65535, nullptr},
        {"*", FS, OUT_ALL, AF_UNSPEC, nullptr, 0, 1, 65535, nullptr},
        {"*:*", FS | TAPMP_STAR_IPV4_ONLY, OUT_ALL, AF_INET, "0.0.0.0", 0, 1, 65535, nullptr},
        {"*:443", FS | TAPMP_STAR_IPV6_ONLY, OUT_ALL, AF_INET6, "::", 0, 443, 443, nullptr},
        {"*4:*", FS, OUT_ALL, AF_INET, "0.0.0.0", 0, 1, 65535, nullptr},
        {"*6", FS, OUT_ALL, AF_INET6, "::", 0, 1, 65535, nullptr},
        {"*6:22", FS | TAPMP_STAR_IPV4_ONLY, OUT_ALL, AF_INET6, "::", 0, 22, 22, nullptr},
        {"*4", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"*4\" in address pattern"},
        {"*6:80", TAPMP_STAR_IPV6_ONLY, OUT_ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"*6\""},
        {"**", FS, OUT_ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"**\""},
        {"*/8", 0, OUT_ALL, -1, nullptr, 0, 0, 0,
         "Found bit prefix with wildcard address; rejecting"},
        {"*6/0", FS, OUT_ALL, -1, nullptr, 0, 0, 0, "Found bit prefix with wildcard address"},
        {"*/", FS, OUT_ALL, -1, nullptr, 0, 0, 0, "Found bit prefix with wildcard address"},
    };
    for (const auto &c : cases)
        check_pattern(c);
}

TEST(AddrPattern, StarCoveringBothFamiliesSaysSo)
{
    // One capture spans the three calls below, so its counts add up from call to call.
    log_capture cap;
    mox_addr_t a;
    maskbits_t bits;
    uint16_t lo, hi;
    ASSERT_EQ(AF_UNSPEC, mox_addr_parse_mask_ports("*:80", FS, &a, &bits, &lo, &hi));
    /* The whole text, quoted once. */
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_GENERAL,
                           "'*:80' expands into rules which apply to all IPv4 and IPv6 addresses. "
                           "(Use accept/reject *4:* for IPv4 or accept[6]/reject[6] *6:* for "
                           "IPv6.)"));
    /* A byte that cannot be printed bare is escaped. */
    ASSERT_EQ(AF_UNSPEC, mox_addr_parse_mask_ports("*:\t81", FS, &a, &bits, &lo, &hi));
    // Escaping puts double quotes of its own inside the single ones and writes the tab as a
    // backslash and a t. The tab in front of 81 does not make the port malformed, so the parse
    // still succeeds.
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_GENERAL, "'\"*:\\t81\"' expands into rules"));
    /* A pattern that is refused after all says only why. */
    ASSERT_EQ(-1, mox_addr_parse_mask_ports("*:99999", FS, &a, &bits, &lo, &hi));
    // Still 2, one from each of the two patterns before, so the refused pattern added none.
    EXPECT_EQ(2, cap.count(LOG_INFO, LD_GENERAL, "expands into rules"));
    EXPECT_EQ(1, cap.count_at(LOG_WARN));
}

TEST(AddrPattern, MasksAndBrackets)
{
    const pattern_case cases[] = {
        {"1.2.3.4", 0, OUT_ALL, AF_INET, "1.2.3.4", 32, 1, 65535, nullptr},
        {"10.0.0.0/8:80", 0, OUT_ALL, AF_INET, "10.0.0.0", 8, 80, 80, nullptr},
        {"10.0.0.0/255.0.0.0", 0, OUT_ALL, AF_INET, "10.0.0.0", 8, 1, 65535, nullptr},
        {"10.0.0.0/0.0.0.0", 0, OUT_ALL, AF_INET, "10.0.0.0", 0, 1, 65535, nullptr},
        {"10.0.0.1/255.255.255.255:1-2", 0, OUT_ALL, AF_INET, "10.0.0.1", 32, 1, 2, nullptr},
        {"10.0.0.0/32", 0, OUT_ALL, AF_INET, "10.0.0.0", 32, 1, 65535, nullptr},
        {"10.0.0.0/0", 0, OUT_ALL, AF_INET, "10.0.0.0", 0, 1, 65535, nullptr},
        /* An empty mask text reads as 0. */
        {"10.0.0.0/:80", 0, OUT_ALL, AF_INET, "10.0.0.0", 0, 80, 80, nullptr},
        {"[1.2.3.4]:80", 0, OUT_ALL, AF_INET, "1.2.3.4", 32, 80, 80, nullptr},
        {"[::1]", 0, OUT_ALL, AF_INET6, "::1", 128, 1, 65535, nullptr},
        {"[::1]/64:1-2", 0, OUT_ALL, AF_INET6, "::1", 64, 1, 2, nullptr},
        {"[2001:db8::]/32:443", 0, OUT_ALL, AF_INET6, "2001:db8::", 32, 443, 443, nullptr},
        {"[2001:db8::]/128", 0, OUT_ALL, AF_INET6, "2001:db8::", 128, 1, 65535, nullptr},
        {"[2001:db8::]/255.255.0.0", 0, OUT_ALL, AF_INET6, "2001:db8::", 16, 1, 65535, nullptr},
        /* Without brackets an IPv6 address parses only before a mask. */
        {"::1/64", 0, OUT_ALL, AF_INET6, "::1", 64, 1, 65535, nullptr},
        {"2001:db8::/48:80", 0, OUT_ALL, AF_INET6, "2001:db8::", 48, 80, 80, nullptr},
        {"::1", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"\" in address pattern"},
        {"1.2.3.4:0", 0, OUT_ALL, AF_INET, "1.2.3.4", 32, 1, 0, nullptr},
        {"1.2.3.4:80x", 0, OUT_ALL, -1, nullptr, 0, 0, 0,
         "Malformed port \"80x\" on address range; rejecting."},
        {"*:80x", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Malformed port \"80x\" on address range"},
        {"10.0.0.0/255.0.255.0", 0, OUT_ALL, -1, nullptr, 0, 0, 0,
         "IPv4-style mask \"255.0.255.0\" is not a prefix address; rejecting."},
        {"10.0.0.0/abc", 0, OUT_ALL, -1, nullptr, 0, 0, 0,
         "Malformed mask on address range \"10.0.0.0/abc\"; rejecting."},
        {"10.0.0.0/-1", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Malformed mask on address range"},
        {"10.0.0.0/8.0", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Malformed mask on address range"},
        {"1.2.3.4/33", 0, OUT_ALL, -1, nullptr, 0, 0, 0,
         "Bad number of mask bits (33) on address range; rejecting."},
        {"[::1]/129", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Bad number of mask bits (129)"},
        {"[::1]/99999999999999999999", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Bad number of mask bits"},
        {"[::1", 0, OUT_ALL, -1, nullptr, 0, 0, 0,
         "No closing IPv6 bracket in address pattern; rejecting."},
        {"[::1]:99999", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Malformed port \"99999\""},
        {"[::1]:90-80", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Insane port range"},
        {"1.2.3", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"1.2.3\""},
        {"", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"\""},
        {"localhost:80", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Malformed IP \"localhost\""},
    };
    for (const auto &c : cases)
        check_pattern(c);
}

TEST(AddrPattern, MappedAddressesTakeIpv4Prefixes)
{
    // Counts from 0 to 32 are read as IPv4 prefixes and moved up by 96, the bits in front of the
    // embedded address: 24 becomes 120, 0 becomes 96 and 32 becomes 128. Counts from 96 to 128 are
    // taken as they are. The rows with 33 and 95 are the two ends of the refused gap between them,
    // and 129 fails the general limit with a different message.
    const pattern_case cases[] = {
        {"[::ffff:1.2.3.0]/120", 0, OUT_ALL, AF_INET6, "::ffff:1.2.3.0", 120, 1, 65535, nullptr},
        {"[::ffff:1.2.3.0]/24", 0, OUT_ALL, AF_INET6, "::ffff:1.2.3.0", 120, 1, 65535, nullptr},
        {"[::ffff:0.0.0.0]/0", 0, OUT_ALL, AF_INET6, "::ffff:0.0.0.0", 96, 1, 65535, nullptr},
        {"[::ffff:1.2.3.0]/96", 0, OUT_ALL, AF_INET6, "::ffff:1.2.3.0", 96, 1, 65535, nullptr},
        {"[::ffff:1.2.3.0]/255.255.255.0", 0, OUT_ALL, AF_INET6, "::ffff:1.2.3.0", 120, 1, 65535,
         nullptr},
        /* A single host stays a single host, written either way. */
        {"[::ffff:1.2.3.4]/32", 0, OUT_ALL, AF_INET6, "::ffff:1.2.3.4", 128, 1, 65535, nullptr},
        {"[::ffff:1.2.3.4]/128", 0, OUT_ALL, AF_INET6, "::ffff:1.2.3.4", 128, 1, 65535, nullptr},
        {"[::ffff:1.2.3.4]", 0, OUT_ALL, AF_INET6, "::ffff:1.2.3.4", 128, 1, 65535, nullptr},
        {"[::ffff:1.2.3.4]/33", 0, OUT_ALL, -1, nullptr, 0, 0, 0,
         "Bad mask bits 33 for V4-mapped V6 address; rejecting."},
        {"[::ffff:1.2.3.4]/95", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Bad mask bits 95"},
        {"[::ffff:1.2.3.4]/129", 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Bad number of mask bits"},
    };
    for (const auto &c : cases)
        check_pattern(c);
}

TEST(AddrPattern, UnwantedPartsAndSinglePorts)
{
    // For a single port "80-80" will do, since both ends are equal, but a pattern without a port
    // stands for 1 to 65535 and is refused. Where no ports are wanted a bare colon is already too
    // much. A mask is refused when its output is null, even though the address itself is fine.
    const pattern_case cases[] = {
        {"1.2.3.4:80", 0, OUT_ONE_PORT, AF_INET, "1.2.3.4", 32, 80, 0, nullptr},
        {"1.2.3.4:80-80", 0, OUT_ONE_PORT, AF_INET, "1.2.3.4", 32, 80, 0, nullptr},
        {"1.2.3.4:80-81", 0, OUT_ONE_PORT, -1, nullptr, 0, 0, 0,
         "Wanted one port from address range, but there are two."},
        {"1.2.3.4", 0, OUT_ONE_PORT, -1, nullptr, 0, 0, 0, "Wanted one port"},
        {"1.2.3.4:80", 0, OUT_NO_PORTS, -1, nullptr, 0, 0, 0,
         "Unexpected ports in address \"1.2.3.4:80\"; rejecting"},
        {"1.2.3.4:", 0, OUT_NO_PORTS, -1, nullptr, 0, 0, 0, "Unexpected ports in address"},
        {"10.0.0.0/8", 0, OUT_NO_PORTS, AF_INET, "10.0.0.0", 8, 0, 0, nullptr},
        {"10.0.0.0/8", 0, OUT_NO_MASK, -1, nullptr, 0, 0, 0,
         "Unexpected mask in address \"10.0.0.0/8\"; rejecting"},
        {"10.0.0.1:22", 0, OUT_NO_MASK, AF_INET, "10.0.0.1", 0, 22, 22, nullptr},
    };
    for (const auto &c : cases)
        check_pattern(c);
}

TEST(AddrPattern, LengthLimit)
{
    /* 80 characters exactly: still read. */
    std::string ok_text = "[2001:0db8:0000:0000:0000:0000:0000:0001]/128:";
    // The fixed part has 46 characters, so 80 - 46 - 2 gives 32 zeros, and "80" fills the last two
    // places. The port text is 34 digits long and still reads as 80.
    ok_text += std::string(80 - ok_text.size() - 2, '0') + "80";
    ASSERT_EQ(MAX_ADDRESS_PATTERN_LEN, ok_text.size());
    check_pattern({ok_text.c_str(), 0, OUT_ALL, AF_INET6, "2001:db8::1", 128, 80, 80, nullptr});
    // One more zero would make the port 800, which is in range, so length is the sole reason to
    // refuse these 81 characters.
    std::string long_text = ok_text + "0";
    check_pattern({long_text.c_str(), 0, OUT_ALL, -1, nullptr, 0, 0, 0, "Impossibly long IP"});
}

/* No prefix of a pattern is read past its end, and each one either parses into a sane result
 * or is refused with exactly one warning. */
TEST(AddrPattern, TruncationSweep)
{
    const char *fulls[] = {
        "[2001:db8::]/32:80-443",
        "[::ffff:192.0.2.0]/255.255.255.0:1-1024",
        "198.51.100.0/255.255.255.0:8000-8080",
        "::1/64:22",
        "*6:*",
    };
    // The same prefix may be valid under one set and not another: "*6" needs FS.
    const unsigned flag_sets[] = {0, FS, FS | TAPMP_STAR_IPV6_ONLY};
    for (const char *full : fulls) {
        const std::string text(full);
        // Runs from the empty text up to and including the whole one.
        for (size_t n = 0; n <= text.size(); ++n) {
            exact_copy cp(text.substr(0, n));
            for (unsigned flags : flag_sets) {
                SCOPED_TRACE(std::string(cp.p) + " flags " + std::to_string(flags));
                log_capture cap;
                mox_addr_t a;
                maskbits_t bits = 0;
                uint16_t lo = 0, hi = 0;
                int r = mox_addr_parse_mask_ports(cp.p, flags, &a, &bits, &lo, &hi);
                if (r < 0) {
                    EXPECT_EQ(1, cap.count_at(LOG_WARN));
                    continue;
                }
                EXPECT_EQ(0, cap.count_at(LOG_WARN));
                // Holds for a star that covers both families too, where the result and the family
                // are both AF_UNSPEC.
                EXPECT_EQ(r, mox_addr_family(&a));
                EXPECT_LE(bits, r == AF_INET ? 32 : 128);
                // The pair 1 and 0 is the empty range that port "0" stands for; no other reversed
                // pair is allowed.
                EXPECT_TRUE(lo <= hi || (lo == 1 && hi == 0));
                EXPECT_GE(lo, 1);
            }
        }
        mox_addr_t a;
        maskbits_t bits;
        uint16_t lo, hi;
        // FS is needed for "*6:*". This makes sure that each full text is valid, or the sweep
        // might see little but refusals.
        EXPECT_GE(mox_addr_parse_mask_ports(full, FS, &a, &bits, &lo, &hi), 0) << full;
    }
}

TEST(AddrPortSplit, TruncationSweep)
{
    // Prefixes such as "example.co" get as far as a name look-up in mox_addr_port_lookup. The
    // scripted resolver turns them down, so the sweep does not touch the network.
    fake_resolver_scope scope;
    const char *fulls[] = {"[2001:db8::1]:9050", "192.0.2.1:443", "example.com:80"};
    for (const char *full : fulls) {
        const std::string text(full);
        for (size_t n = 0; n <= text.size(); ++n) {
            exact_copy cp(text.substr(0, n));
            SCOPED_TRACE(cp.p);
            log_capture cap;
            char *host = nullptr;
            uint16_t port = 0;
            int r = mox_addr_port_split(LOG_WARN, cp.p, &host, &port);
            // Counted before the calls below, which may log warnings of their own into the same
            // capture.
            EXPECT_EQ(r < 0 ? 1 : 0, cap.count_at(LOG_WARN));
            // A host is handed out exactly when the split succeeds, even if it is an empty string.
            EXPECT_EQ(r < 0, host == nullptr);
            mox_free(host);

            mox_addr_t a;
            // The default port of 1 lets prefixes without a port through, so the address part gets
            // tested as well.
            r = mox_addr_port_parse(LOG_WARN, cp.p, &a, &port, 1);
            if (r == 0) {
                EXPECT_NE(AF_UNSPEC, mox_addr_family(&a));
            }
            r = mox_addr_port_lookup(cp.p, &a, &port);
            if (r == 0) {
                EXPECT_NE(AF_UNSPEC, mox_addr_family(&a));
            }
            r = mox_addr_parse(&a, cp.p);
            // On success the result must equal the family stored in the address; on failure it
            // must be exactly -1, not some other negative number.
            EXPECT_EQ(r, r < 0 ? -1 : (int)mox_addr_family(&a));

            // The outcome is thrown away: most prefixes are no port range at all, and what counts
            // is that the parser stays inside the exact-size copy.
            uint16_t lo, hi;
            (void)parse_port_range(cp.p, &lo, &hi);
        }
    }
}

TEST(HostnameIsLocal, Table)
{
    // A name is local if it is "localhost" or "local", or ends in ".local", whatever its case. The
    // dot counts, so "mylocal" is not local, and a final dot is not stripped, so "localhost." is
    // not either. An address text does not match, even a loopback one.
    struct {
        const char *name;
        int local;
    } cases[] = {
        {"localhost", 1},     {"LocalHost", 1},     {"local", 1},      {"LOCAL", 1},
        {"printer.local", 1}, {"x.LOCAL", 1},       {".local", 1},     {"localhost.", 0},
        {"mylocal", 0},       {"local.example", 0}, {"localhostx", 0}, {"", 0},
        {"127.0.0.1", 0},
    };
    // The return value is reduced to 1 or 0 first, so a different non-zero value still counts as
    // local.
    for (const auto &c : cases)
        EXPECT_EQ(c.local, mox_addr_hostname_is_local(c.name) ? 1 : 0) << c.name;
}

/* ---- The machine's own addresses ---- */

TEST(InterfaceAddresses, PlatformQueryListsLoopback)
{
    // No scope is set up, so this asks the real machine, and the test needs a loopback interface
    // with an IPv4 address.
    smartlist_t *all = get_interface_addresses_raw(LOG_WARN, AF_UNSPEC);
    ASSERT_NE(nullptr, all);
    bool have_loopback = false;
    SMARTLIST_FOREACH_BEGIN(all, const mox_addr_t *, a)
    {
        sa_family_t f = mox_addr_family(a);
        EXPECT_TRUE(f == AF_INET || f == AF_INET6);
        // An IPv6 loopback does not count, since IPv6 may be switched off on the machine.
        if (f == AF_INET && mox_addr_is_loopback(a))
            have_loopback = true;
    }
    SMARTLIST_FOREACH_END(a);
    EXPECT_TRUE(have_loopback);
    free_interface_address6_list(all);

    smartlist_t *v4 = get_interface_addresses_raw(LOG_WARN, AF_INET);
    ASSERT_NE(nullptr, v4);
    SMARTLIST_FOREACH(v4, const mox_addr_t *, a, EXPECT_EQ(AF_INET, mox_addr_family(a)));
    free_interface_address6_list(v4);
    // A null list must be accepted, as callers may pass on the result of a failed query.
    free_interface_address6_list(nullptr);
}

TEST(InterfaceAddresses, FilteredListFromThePlatform)
{
    /* The routing fallback is scripted, so nothing is asked about routes off this machine. */
    fake_interfaces_scope scope;
    // Takes back half of what the scope installed: interfaces come from the platform again, while
    // route queries stay scripted and fail, as both routes are null.
    address_set_interface_query_for_testing(nullptr);
    // Loopback and multicast addresses must be missing in both rounds; internal ones are ruled out
    // in the first round alone.
    for (int include_internal = 0; include_internal <= 1; ++include_internal) {
        smartlist_t *sl = get_interface_address6_list(LOG_WARN, AF_UNSPEC, include_internal);
        ASSERT_NE(nullptr, sl);
        SMARTLIST_FOREACH_BEGIN(sl, const mox_addr_t *, a)
        {
            EXPECT_FALSE(mox_addr_is_loopback(a)) << text_of(*a);
            EXPECT_FALSE(mox_addr_is_multicast(a)) << text_of(*a);
            if (!include_internal) {
                EXPECT_FALSE(mox_addr_is_internal(a, 0)) << text_of(*a);
            }
        }
        SMARTLIST_FOREACH_END(a);
        free_interface_address6_list(sl);
    }
    // What these two calls find depends on the machine, so their results are ignored and they just
    // have to return.
    mox_addr_t a;
    uint32_t v4;
    (void)get_interface_address6(LOG_WARN, AF_INET6, &a);
    (void)get_interface_address(LOG_WARN, &v4);
}

TEST(InterfaceAddresses, ListFiltersAndFallsBackToRouting)
{
    fake_interfaces_scope scope;

    ifs.addrs = {"127.0.0.1", "::1",     "10.1.2.3", "198.51.100.7",
                 "224.0.0.1", "ff02::1", "fe80::1",  "2001:db8::7"};
    smartlist_t *sl = get_interface_address6_list(LOG_WARN, AF_UNSPEC, 0);
    EXPECT_EQ((std::vector<std::string>{"198.51.100.7", "2001:db8::7"}), texts_of(sl));
    free_interface_address6_list(sl);
    sl = get_interface_address6_list(LOG_WARN, AF_UNSPEC, 1);
    EXPECT_EQ((std::vector<std::string>{"10.1.2.3", "198.51.100.7", "fe80::1", "2001:db8::7"}),
              texts_of(sl));
    free_interface_address6_list(sl);
    // The interfaces gave usable addresses, so the routing fallback must not have been tried.
    EXPECT_TRUE(ifs.route_families.empty());

    /* Only loopback adapters: the routing table is asked, one family at a time. */
    ifs.addrs = {"127.0.0.1", "::1"};
    ifs.route4 = "192.0.2.2";
    ifs.route6 = "2001:db8::2";
    sl = get_interface_address6_list(LOG_WARN, AF_UNSPEC, 0);
    EXPECT_EQ((std::vector<std::string>{"192.0.2.2", "2001:db8::2"}), texts_of(sl));
    free_interface_address6_list(sl);
    EXPECT_EQ((std::vector<int>{AF_INET, AF_INET6}), ifs.route_families);

    // Recorded families pile up across calls, so the list is emptied before the next check.
    ifs.route_families.clear();
    sl = get_interface_address6_list(LOG_WARN, AF_INET6, 0);
    EXPECT_EQ((std::vector<std::string>{"2001:db8::2"}), texts_of(sl));
    free_interface_address6_list(sl);
    EXPECT_EQ((std::vector<int>{AF_INET6}), ifs.route_families);

    /* The routing answer passes the same internal filter. */
    ifs.fail = true;
    ifs.route4 = "10.0.0.2";
    ifs.route6 = nullptr;
    sl = get_interface_address6_list(LOG_WARN, AF_UNSPEC, 0);
    EXPECT_TRUE(texts_of(sl).empty());
    free_interface_address6_list(sl);
    sl = get_interface_address6_list(LOG_WARN, AF_INET, 1);
    EXPECT_EQ((std::vector<std::string>{"10.0.0.2"}), texts_of(sl));
    free_interface_address6_list(sl);
}

TEST(InterfaceAddresses, OneAddressPrefersAPublicOne)
{
    fake_interfaces_scope scope;
    struct {
        std::vector<const char *> addrs;
        sa_family_t family;
        int result;
        const char *addr;
    } cases[] = {
        {{"10.0.0.1", "198.51.100.7", "203.0.113.9"}, AF_INET, 0, "198.51.100.7"},
        {{"10.0.0.1", "192.168.1.1"}, AF_INET, 0, "192.168.1.1"},
        {{"fe80::1", "2001:db8::9", "10.0.0.1"}, AF_UNSPEC, 0, "2001:db8::9"},
        {{"fe80::1", "198.51.100.7"}, AF_INET6, 0, "fe80::1"},
        {{"127.0.0.1"}, AF_INET, -1, nullptr},
        {{}, AF_UNSPEC, -1, nullptr},
    };
    for (const auto &c : cases) {
        ifs.addrs = c.addrs;
        mox_addr_t a;
        memset(&a, 0x5a, sizeof(a));
        EXPECT_EQ(c.result, get_interface_address6(LOG_WARN, c.family, &a));
        if (c.addr) {
            EXPECT_EQ(c.addr, text_of(a));
        } else {
            mox_addr_t zero;
            memset(&zero, 0, sizeof(zero));
            // Compares each byte of the structure, so failure must clear the whole address and not
            // just its family; the junk fill above would show a byte left alone.
            EXPECT_EQ(0, memcmp(&zero, &a, sizeof(a)));
        }
    }

    ifs.addrs = {"10.0.0.1", "198.51.100.7"};
    uint32_t v4 = 1;
    ASSERT_EQ(0, get_interface_address(LOG_WARN, &v4));
    EXPECT_EQ(0xc6336407u, v4);
    // An IPv6 address cannot be returned as a 32-bit value, so the call fails and sets its output
    // to 0.
    ifs.addrs = {"2001:db8::1"};
    v4 = 1;
    EXPECT_EQ(-1, get_interface_address(LOG_WARN, &v4));
    EXPECT_EQ(0u, v4);
}

TEST(InterfaceAddresses, RoutingMethodRefusesLoopback)
{
    /* Toward a loopback address the socket's own address is loopback too: of no use. */
    {
        mox_addr_t target = addr_of("127.0.0.1");
        log_capture cap;
        mox_addr_t a;
        memset(&a, 0x5a, sizeof(a));
        // This uses a real socket, not the scripted route query. Connecting a UDP socket picks a
        // route and a local address without sending a packet.
        EXPECT_EQ(-1, udp_socket_local_address_toward(LOG_INFO, &target, &a));
        EXPECT_EQ(1, cap.count(LOG_INFO, LD_NET,
                               "Address that we determined via UDP socket magic is unsuitable "
                               "for public comms."));
        EXPECT_EQ(AF_UNSPEC, mox_addr_family(&a));
        EXPECT_TRUE(mox_addr_is_null(&a));
    }
    {
        /* Where IPv6 is off, the connect fails instead; either way the answer is none. */
        mox_addr_t target = addr_of("::1");
        log_capture cap;
        mox_addr_t a;
        memset(&a, 0x5a, sizeof(a));
        EXPECT_EQ(-1, udp_socket_local_address_toward(LOG_INFO, &target, &a));
        // The three counts are added up, so exactly one of the possible reasons must have been
        // logged, whichever applies on this machine.
        EXPECT_EQ(1, cap.count(LOG_INFO, LD_NET, "unsuitable for public comms") +
                         cap.count(LOG_INFO, LD_NET, "connect() failed") +
                         cap.count(LOG_INFO, LD_NET, "unable to create socket"));
        EXPECT_EQ(AF_UNSPEC, mox_addr_family(&a));
    }
    mox_addr_t a;
    // There is no route to ask about for a family that is neither IPv4 nor IPv6, so the answer is
    // -1.
    EXPECT_EQ(-1, get_interface_address6_via_udp_socket_hack(LOG_INFO, AF_UNIX, &a));
}

/* ---- Misuse ---- */

TEST(AddrPatternDeathTest, AssertionsNameTheirExpressions)
{
    // EXPECT_DEATH runs its statement in a child process and matches the pattern against what that
    // process writes to stderr. The patterns quote the asserted expressions, so rewording an
    // assertion or renaming its variables breaks this test. Parentheses are escaped because the
    // pattern is a regular expression.
    mox_addr_t a;
    EXPECT_DEATH((void)mox_addr_parse_mask_ports("*", TAPMP_STAR_IPV4_ONLY | TAPMP_STAR_IPV6_ONLY,
                                                 &a, nullptr, nullptr, nullptr),
                 "!\\(\\(flags & TAPMP_STAR_IPV4_ONLY\\) && \\(flags & TAPMP_STAR_IPV6_ONLY\\)\\)");
    // The family is checked as a precondition and is not reported through the return value.
    EXPECT_DEATH((void)mox_addr_lookup("x", AF_UNIX, &a), "family == AF_INET");
    EXPECT_DEATH((void)mox_addr_parse(nullptr, "1.2.3.4"), "addr && src");
    uint16_t lo;
    // Both port outputs are required here, unlike in mox_addr_parse_mask_ports, which accepts null
    // ones.
    EXPECT_DEATH((void)parse_port_range("80", &lo, nullptr), "port_max_out");
}
