/* Tests of the port configuration: every form of a port line and its options, the old-style
 * address lines, the checks of a relay's ports, the warnings about reachable addresses, the
 * questions answered about the configured ports, and the outbound bind addresses. */
#define CONFIG_PRIVATE
#define CONFIG_PORTS_PRIVATE
#define ADDRESS_PRIVATE
#include "or/config/config_files.h"
#include "or/config/config.h"
#include "or/config/config_ports.h"
#include "common/address.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/config/confparse.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "support/log_capture.h"
#include "or/config/or_options_st.h"
#include "or/config/port_cfg_st.h"
#include "or/mainloop/connection_st.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace
{

/* No name is ever looked up for real: every look-up that reaches the resolver fails. */
int failing_getaddrinfo(const char *, const char *, const struct addrinfo *, struct addrinfo **)
{
    // EAI_NONAME says that the name is unknown, so a host such as no-such-host.invalid is refused
    // the same way on a machine with or without a network.
    return EAI_NONAME;
}

// Offers two ways into the code under test. parse() hands single port lines to parse_port_config
// and collects the records in out, while set() and ports() fill a whole options record and run
// parse_ports on it, with the kept records read back through configured().
class PortsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Replaced before anything is parsed, so that no test can reach the real resolver.
        address_set_resolver_for_testing(failing_getaddrinfo, nullptr);
        out = smartlist_new();
        options = options_new();
        options_init(options);
    }
    void TearDown() override
    {
        // The records go before the list that holds them. config_free_all then drops the
        // process-wide list of configured ports, so the next test starts with none, and the two
        // null arguments end the use of the failing resolver.
        clear_out();
        smartlist_free(out);
        or_options_free(options);
        config_free_all();
        address_set_resolver_for_testing(nullptr, nullptr);
    }

    // Clearing the list only forgets its pointers, so the records have to be freed first. Tests
    // call this between two parses, because parse() adds to out and never empties it.
    void clear_out()
    {
        SMARTLIST_FOREACH(out, port_cfg_t *, p, port_cfg_free(p));
        smartlist_clear(out);
    }

    // Builds a configuration list with one entry per value, in the given order. An empty vector
    // gives null, which stands for an option that does not appear at all. The caller frees the
    // list.
    static config_line_t *lines(const char *key, const std::vector<std::string> &values)
    {
        config_line_t *l = nullptr;
        for (const auto &v : values)
            config_line_append(&l, key, v.c_str());
        return l;
    }

    /* parse_port_config on SocksPort-style lines of the given kind. */
    int parse(const std::vector<std::string> &ports, unsigned flags,
              int type = CONN_TYPE_AP_LISTENER, const char *portname = "Socks",
              const char *defaultaddr = "127.0.0.1", int defaultport = 0,
              const std::vector<std::string> &listenaddrs = {}, bool keep = true)
    {
        // The two keys are derived from portname: "Socks" gives "SocksPort" and
        // "SocksListenAddress".
        const std::string key = std::string(portname) + "Port";
        const std::string lkey = std::string(portname) + "ListenAddress";
        config_line_t *p = lines(key.c_str(), ports);
        config_line_t *la = lines(lkey.c_str(), listenaddrs);
        // With keep false the parser gets a null list, which makes it judge the lines without
        // storing a record.
        const int r = parse_port_config(keep ? out : nullptr, p, la, portname, type, defaultaddr,
                                        defaultport, flags);
        config_free_lines(p);
        config_free_lines(la);
        return r;
    }

    /* Assigns configuration text to the options record. */
    void set(const char *text)
    {
        // Assigns on top of what the options record already holds, so two calls in a row combine
        // their lines. A test that needs a clean start replaces the record first. A failed
        // assertion here returns from this helper only, not from the test that called it.
        config_line_t *cl = nullptr;
        ASSERT_EQ(0, config_get_lines(text, &cl, 1));
        char *err = nullptr;
        ASSERT_EQ(0, config_assign(&options_format, options, cl, 0, 0, &err)) << err;
        config_free_lines(cl);
    }

    /* parse_ports on the options record; the message is kept in msg. */
    int ports(int validate_only = 0)
    {
        // Drops the message of the previous run before parse_ports can store a new one.
        mox_free(msg);
        // A count of -1 cannot come from counting, so a test that later reads 0 knows that
        // parse_ports wrote it, even when parsing failed.
        n_ports = -1;
        return parse_ports(options, validate_only, &msg, &n_ports, nullptr);
    }

    port_cfg_t *at(int i) { return smartlist_get_as<port_cfg_t>(out, i); }
    // Reads the process-wide list, which a validating run leaves alone; use it after ports(0).
    const port_cfg_t *configured(int i)
    {
        return smartlist_get_as<const port_cfg_t>(get_configured_ports(), i);
    }

    // Owns the records made by parse(); ports() does not touch it.
    smartlist_t *out = nullptr;
    or_options_t *options = nullptr;
    char *msg = nullptr;
    int n_ports = 0;

  public:
    // The destructor runs after TearDown, so the message stays readable for the whole test and is
    // freed once the fixture goes away.
    ~PortsTest() override { mox_free(msg); }
};

// Returns the address without its port. An IPv6 address comes back in brackets, so ::1 reads
// "[::1]".
std::string addr_text(const port_cfg_t *p)
{
    return fmt_and_decorate_addr(&p->addr);
}

/* ---- Records ---- */

TEST_F(PortsTest, NewRecordHasClientDefaultsAndRoomForPath)
{
    // The argument is the length of the path without its terminator: 20 leaves room for indexes 0
    // to 20, which the writes below use in full.
    port_cfg_t *p = port_cfg_new(20);
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&p->addr));
    EXPECT_EQ(0, p->port);
    EXPECT_TRUE(p->entry_cfg.ipv4_traffic);
    EXPECT_TRUE(p->entry_cfg.cache_ipv4_answers);
    EXPECT_TRUE(p->entry_cfg.prefer_ipv6_virtaddr);
    EXPECT_FALSE(p->entry_cfg.ipv6_traffic);
    EXPECT_FALSE(p->entry_cfg.socks_prefer_no_auth);
    // These are the default isolation bits; the option tests below start from 0x74 and add or
    // clear single bits.
    EXPECT_EQ(0x74, p->entry_cfg.isolation_flags);
    EXPECT_EQ(-1, p->entry_cfg.session_group);
    /* The whole path and its terminator fit (ASan checks the writes). */
    memset(p->unix_addr, 'x', 20);
    p->unix_addr[20] = '\0';
    port_cfg_free(p);
    // Freeing null has to be harmless.
    port_cfg_free(nullptr);
}

/* ---- Port-line forms ---- */

TEST_F(PortsTest, AddressPartForms)
{
    const struct {
        const char *line;
        const char *addr;
        int family;
        int port;
    } cases[] = {
        {"9050", "127.0.0.1", AF_INET, 9050},
        {"1", "127.0.0.1", AF_INET, 1},
        {"65535", "127.0.0.1", AF_INET, 65535},
        {"auto", "127.0.0.1", AF_INET, CFG_AUTO_PORT},
        {"127.0.0.2:9100", "127.0.0.2", AF_INET, 9100},
        {"127.0.0.3:auto", "127.0.0.3", AF_INET, CFG_AUTO_PORT},
        {"127.0.0.3:AUTO", "127.0.0.3", AF_INET, CFG_AUTO_PORT},
        {"[::1]:9100", "[::1]", AF_INET6, 9100},
        {"[::1]:auto", "[::1]", AF_INET6, CFG_AUTO_PORT},
        {"  9050   ", "127.0.0.1", AF_INET, 9050},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Without this the records of earlier cases would still be in out and the length check
        // below would fail.
        clear_out();
        ASSERT_EQ(0, parse({c.line}, 0));
        ASSERT_EQ(1, smartlist_len(out));
        EXPECT_EQ(c.addr, addr_text(at(0)));
        EXPECT_EQ(c.family, mox_addr_family(&at(0)->addr));
        EXPECT_EQ(c.port, at(0)->port);
        EXPECT_EQ(CONN_TYPE_AP_LISTENER, at(0)->type);
        EXPECT_FALSE(at(0)->is_unix_addr);
    }
}

TEST_F(PortsTest, ZeroDisablesAndNothingIsKeptWithoutAList)
{
    // A lone 0 is a valid line that succeeds and yields no record, which differs from a refused
    // line.
    EXPECT_EQ(0, parse({"0"}, 0));
    EXPECT_EQ(0, smartlist_len(out));
    /* A check-only parse still judges the lines. */
    EXPECT_EQ(0, parse({"9050"}, 0, CONN_TYPE_AP_LISTENER, "Socks", "127.0.0.1", 0, {}, false));
    // A nonzero port together with 0 contradicts itself, and that is found even when no list is
    // passed in.
    EXPECT_EQ(-1,
              parse({"9050", "0"}, 0, CONN_TYPE_AP_LISTENER, "Socks", "127.0.0.1", 0, {}, false));
    EXPECT_EQ(0, smartlist_len(out));
}

// Each line here makes the whole parse fail with -1, unlike an unknown option, which only draws a
// warning. The cases cover the address part, the values of options, options that exclude each
// other and lines that contradict one another.
TEST_F(PortsTest, LinesAreRejectedWithTheirMessage)
{
    // The flags decide which options a port kind takes. With the control set below, SessionGroup=3
    // is refused on a ControlPort, although a SocksPort accepts it.
    const unsigned client = PORTCFG_WARN_NONLOCAL | PORTCFG_ADDRESS_FAMILY_OPTIONS;
    const unsigned control = PORTCFG_NO_STREAM_OPTIONS | PORTCFG_WARN_NONLOCAL;
    const struct {
        // A list of lines and not one string, because the conflict between "9050" and "0" shows
        // only when both are parsed together.
        std::vector<std::string> lines;
        unsigned flags;
        int type;
        const char *portname;
        const char *defaultaddr;
        // Matched as a part of the logged text, so an entry may give just the start or the tail of
        // a message, such as "but it is not a unix socket."
        const char *message;
    } cases[] = {
        {{"   "},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "Invalid SocksPort line with no value"},
        {{"127.0.0.1"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "SocksPort line has address but no port"},
        {{"no-such-host.invalid:9050"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "Couldn't parse address \"no-such-host.invalid:9050\" for SocksPort"},
        {{"127.0.0.1:9050:auto"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "Invalid address '\"127.0.0.1:9050:auto\"' for SocksPort"},
        {{"no-such-host.invalid:auto"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "Invalid address '\"no-such-host.invalid:auto\"' for SocksPort"},
        {{"unix:/tmp/mox-socks"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "Port configuration \"unix:/tmp/mox-socks\" is for an AF_UNIX socket, but we have "
         "nosupport available on this platform"},
        {{"9050 SessionGroup=x"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "Invalid SocksPort option '\"SessionGroup=x\"'"},
        {{"9050 SessionGroup=-1"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "Invalid SocksPort option"},
        {{"9050 SessionGroup=2147483648"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "Invalid SocksPort option"},
        {{"9050 SessionGroup=3 sessiongroup=4"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "Multiple SessionGroup options on SocksPort"},
        {{"9051 SessionGroup=3"},
         control,
         CONN_TYPE_CONTROL_LISTENER,
         "Control",
         "127.0.0.1",
         "Invalid ControlPort option '\"SessionGroup=3\"'"},
        {{"53 NoIPv4Traffic"},
         client,
         CONN_TYPE_AP_DNS_LISTENER,
         "DNS",
         "127.0.0.1",
         "You have a DNSPort entry with both IPv4 and IPv6 disabled; that won't work."},
        {{"9050 GroupWritable"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "You have a SocksPort entry with GroupWritable, WorldWritable, or RelaxDirModeCheck, "
         "but it is not a unix socket."},
        {{"9051 NoRelaxDirModeCheck"},
         control,
         CONN_TYPE_CONTROL_LISTENER,
         "Control",
         "127.0.0.1",
         "but it is not a unix socket."},
        {{"9050 NoIsolateSOCKSAuth KeepAliveIsolateSOCKSAuth"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "You have a SocksPort entry with both NoIsolateSOCKSAuth and KeepAliveIsolateSOCKSAuth "
         "set."},
        {{"9050", "0"},
         client,
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         "You specified a nonzero SocksPort along with 'SocksPort 0' in the same configuration. "
         "Did you mean to disable SocksPort or not?"},
        {{"9001 NoListen NoAdvertise"},
         PORTCFG_SERVER_OPTIONS,
         CONN_TYPE_OR_LISTENER,
         "OR",
         "0.0.0.0",
         "Tried to set both NoListen and NoAdvertise on ORPort line '\"9001 NoListen "
         "NoAdvertise\"'"},
        {{"9001 IPv4Only ipv6only"},
         PORTCFG_SERVER_OPTIONS,
         CONN_TYPE_OR_LISTENER,
         "OR",
         "0.0.0.0",
         "Tried to set both IPv4Only and IPv6Only on ORPort line"},
        {{"[::1]:9001 IPv4Only"},
         PORTCFG_SERVER_OPTIONS,
         CONN_TYPE_OR_LISTENER,
         "OR",
         "0.0.0.0",
         "Could not interpret ORPort address as IPv6"},
        {{"127.0.0.1:9001 IPv6Only"},
         PORTCFG_SERVER_OPTIONS,
         CONN_TYPE_OR_LISTENER,
         "OR",
         "0.0.0.0",
         "Could not interpret ORPort address as IPv4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        clear_out();
        // Declared inside the loop so that the count covers this case alone; several cases share
        // the text "Invalid SocksPort option" and would otherwise add up.
        log_capture logs;
        EXPECT_EQ(-1, parse(c.lines, c.flags, c.type, c.portname, c.defaultaddr));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, c.message));
    }
}

TEST_F(PortsTest, UnixAddressesAreUnavailable)
{
    // A non-null marker that is never dereferenced. Finding null afterwards proves that the
    // function cleared the output itself.
    char *path = reinterpret_cast<char *>(1);
    log_capture logs;
    /* Our platform's ENOSYS (38 here), whatever number another system gives it. */
    EXPECT_EQ(-ENOSYS, config_parse_unix_port("unix:/run/mox.sock", &path));
    EXPECT_EQ(nullptr, path);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "nosupport available on this platform"));
    // Set back to the marker, since the call above has already left null in it.
    path = reinterpret_cast<char *>(1);
    // -ENOENT says that the line does not name a unix socket at all, which lets a caller go on and
    // read it as an ordinary address, while -ENOSYS says that it does but cannot be served. The
    // prefix is matched by case, so "Unix:/x" is not taken for a socket either.
    EXPECT_EQ(-ENOENT, config_parse_unix_port("127.0.0.1:9050", &path));
    EXPECT_EQ(-ENOENT, config_parse_unix_port("Unix:/x", &path));
    EXPECT_EQ(nullptr, path);
}

/* ---- Options of a port line ---- */

TEST_F(PortsTest, ClientOptionsSetTheirFlags)
{
    // Without this flag the IPv4 and IPv6 options would be logged as unrecognized and change
    // nothing.
    const unsigned flags = PORTCFG_ADDRESS_FAMILY_OPTIONS;
    ASSERT_EQ(0, parse({"9050"}, flags));
    // Refers into a record owned by out, so the checks through it have to come before the next
    // clear_out().
    const entry_port_cfg_t &d = at(0)->entry_cfg;
    EXPECT_EQ(0x74, d.isolation_flags);
    EXPECT_EQ(-1, d.session_group);
    EXPECT_FALSE(d.socks_prefer_no_auth);
    EXPECT_TRUE(d.ipv4_traffic && d.cache_ipv4_answers && d.prefer_ipv6_virtaddr);
    EXPECT_FALSE(d.ipv6_traffic || d.prefer_ipv6 || d.cache_ipv6_answers ||
                 d.use_cached_ipv4_answers || d.use_cached_ipv6_answers || d.socks_iso_keep_alive);

    clear_out();
    ASSERT_EQ(0, parse({"9050 IsolateDestAddrs NoIsolateSOCKSAuth"}, flags));
    // IsolateDestAddrs adds 0x02 and NoIsolateSOCKSAuth removes 0x04: 0x74 becomes 0x76 and then
    // 0x72. Giving up isolation by SOCKS credentials also turns on socks_prefer_no_auth.
    EXPECT_EQ(0x72, at(0)->entry_cfg.isolation_flags);
    EXPECT_TRUE(at(0)->entry_cfg.socks_prefer_no_auth);

    clear_out();
    ASSERT_EQ(0, parse({"9050 SessionGroup=3"}, flags));
    // An explicit group replaces the default of -1, which is why a negative group is refused on a
    // port line.
    EXPECT_EQ(3, at(0)->entry_cfg.session_group);

    clear_out();
    // Option names are matched without regard to case, and a leading "No" turns an option off. The
    // group 2147483647 is the largest accepted; one more is refused in the test of rejected lines.
    ASSERT_EQ(0, parse({"9050 isolatedestport ISOLATECLIENTPROTOCOLS NoIsolateClientAddr "
                        "NoIPv4Traffic IPv6Traffic PreferIPv6 NoCacheIPv4DNS CacheIPv6DNS "
                        "UseDNSCache NoPreferIPv6Automap PreferSOCKSNoAuth "
                        "KeepAliveIsolateSOCKSAuth SessionGroup=2147483647"},
                       flags));
    const entry_port_cfg_t &e = at(0)->entry_cfg;
    // Two isolation bits are added and one is cleared: 0x74 with 0x01 and 0x08 is 0x7d, and
    // without 0x10 it is 0x6d.
    EXPECT_EQ((0x74 | 0x01 | 0x08) & ~0x10, e.isolation_flags);
    EXPECT_EQ(2147483647, e.session_group);
    EXPECT_FALSE(e.ipv4_traffic);
    EXPECT_TRUE(e.ipv6_traffic && e.prefer_ipv6);
    EXPECT_FALSE(e.cache_ipv4_answers);
    EXPECT_TRUE(e.cache_ipv6_answers);
    // UseDNSCache names no family and so switches on the use of cached answers for both.
    EXPECT_TRUE(e.use_cached_ipv4_answers && e.use_cached_ipv6_answers);
    EXPECT_FALSE(e.prefer_ipv6_virtaddr);
    EXPECT_TRUE(e.socks_prefer_no_auth && e.socks_iso_keep_alive);

    clear_out();
    // CacheDNS also covers both families: the "No" form turns off the IPv4 caching that is on by
    // default and leaves the IPv6 one off.
    ASSERT_EQ(0, parse({"9050 NoCacheDNS NoUseDNSCache"}, flags));
    EXPECT_FALSE(at(0)->entry_cfg.cache_ipv4_answers || at(0)->entry_cfg.cache_ipv6_answers);
}

// An option that the port kind does not know costs one warning, but the line still succeeds and
// its record is kept.
TEST_F(PortsTest, UnknownOptionsAreLoggedAndIgnored)
{
    // Whether an option is known depends on the flags as well as on its name: NoIPv4Traffic works
    // on a SocksPort but not on the TransPort here. A bare "No" has no option name after the
    // prefix and is reported as it stands.
    const struct {
        const char *line;
        unsigned flags;
        int type;
        const char *portname;
        const char *message;
    } cases[] = {
        {"9050 Frobnicate", PORTCFG_ADDRESS_FAMILY_OPTIONS, CONN_TYPE_AP_LISTENER, "Socks",
         "Unrecognized SocksPort option '\"Frobnicate\"'"},
        /* The family options belong to SOCKS and DNS ports only. */
        {"9040 NoIPv4Traffic", 0, CONN_TYPE_AP_TRANS_LISTENER, "Trans",
         "Unrecognized TransPort option '\"NoIPv4Traffic\"'"},
        /* A control port takes no stream options. */
        {"9051 IsolateDestPort", PORTCFG_NO_STREAM_OPTIONS, CONN_TYPE_CONTROL_LISTENER, "Control",
         "Unrecognized ControlPort option '\"IsolateDestPort\"'"},
        {"9001 Frobnicate", PORTCFG_SERVER_OPTIONS, CONN_TYPE_OR_LISTENER, "OR",
         "Unrecognized ORPort option '\"Frobnicate\"'"},
        {"9050 No", PORTCFG_ADDRESS_FAMILY_OPTIONS, CONN_TYPE_AP_LISTENER, "Socks",
         "Unrecognized SocksPort option '\"No\"'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        clear_out();
        log_capture logs;
        ASSERT_EQ(0, parse({c.line}, c.flags, c.type, c.portname));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, c.message));
        ASSERT_EQ(1, smartlist_len(out));
        // The ignored option must leave the defaults alone. For the TransPort case this means that
        // ipv4_traffic stays on in spite of NoIPv4Traffic.
        EXPECT_EQ(0x74, at(0)->entry_cfg.isolation_flags);
        EXPECT_TRUE(at(0)->entry_cfg.ipv4_traffic);
    }
}

// The families are judged after the whole line has been read. In the second call NoIPv4Traffic
// alone would leave no family, but IPv6Traffic later on the same line makes it valid.
TEST_F(PortsTest, DNSPortNeedsOneFamily)
{
    const unsigned flags = PORTCFG_WARN_NONLOCAL | PORTCFG_ADDRESS_FAMILY_OPTIONS;
    EXPECT_EQ(-1, parse({"53 NoIPv4Traffic"}, flags, CONN_TYPE_AP_DNS_LISTENER, "DNS"));
    EXPECT_EQ(0, parse({"53 NoIPv4Traffic IPv6Traffic"}, flags, CONN_TYPE_AP_DNS_LISTENER, "DNS"));
    // One record in all, from the second call; the refused line left nothing behind.
    ASSERT_EQ(1, smartlist_len(out));
    EXPECT_FALSE(at(0)->entry_cfg.ipv4_traffic);
    EXPECT_TRUE(at(0)->entry_cfg.ipv6_traffic);
}

TEST_F(PortsTest, ServerOptionsSetTheirBits)
{
    const struct {
        const char *line;
        int no_advertise, no_listen, ipv4_only, ipv6_only;
    } cases[] = {
        {"9001", 0, 0, 0, 0},
        {"9001 NoListen", 0, 1, 0, 0},
        {"9001 noadvertise", 1, 0, 0, 0},
        {"9001 IPv4Only", 0, 0, 1, 0},
        {"[::1]:9001 IPv6Only", 0, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        clear_out();
        ASSERT_EQ(0,
                  parse({c.line}, PORTCFG_SERVER_OPTIONS, CONN_TYPE_OR_LISTENER, "OR", "0.0.0.0"));
        ASSERT_EQ(1, smartlist_len(out));
        const server_port_cfg_t &s = at(0)->server_cfg;
        EXPECT_EQ(c.no_advertise, (int)s.no_advertise);
        EXPECT_EQ(c.no_listen, (int)s.no_listen);
        EXPECT_EQ(c.ipv4_only, (int)s.bind_ipv4_only);
        EXPECT_EQ(c.ipv6_only, (int)s.bind_ipv6_only);
        // No option in the table touches this bit, so it must stay clear in all the cases.
        EXPECT_EQ(0, (int)s.all_addrs);
    }
}

TEST_F(PortsTest, LocalSocketLines)
{
    // PORTCFG_IS_UNIX_SOCKET makes the first word a path and not an address with a port.
    // PORTCFG_GROUP_WRITABLE_DEFAULT turns group access on for lines that do not mention it.
    const unsigned flags = PORTCFG_NO_STREAM_OPTIONS | PORTCFG_WARN_NONLOCAL |
                           PORTCFG_IS_UNIX_SOCKET | PORTCFG_GROUP_WRITABLE_DEFAULT;
    ASSERT_EQ(0, parse({"/run/mox/control WorldWritable RelaxDirModeCheck"}, flags,
                       CONN_TYPE_CONTROL_LISTENER, "ControlSocket", nullptr));
    ASSERT_EQ(1, smartlist_len(out));
    EXPECT_TRUE(at(0)->is_unix_addr);
    EXPECT_STREQ("/run/mox/control", at(0)->unix_addr);
    // A socket path has no network address, so the family stays unspecified; code that picks a
    // port by family passes over such a record.
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&at(0)->addr));
    // The line names only WorldWritable and RelaxDirModeCheck; the group bit comes from the
    // default in the flags.
    EXPECT_TRUE(at(0)->is_group_writable && at(0)->is_world_writable && at(0)->relax_dirmode_check);

    clear_out();
    // The explicit "No" form wins over the default that the flags set.
    ASSERT_EQ(0, parse({"/run/mox/c2 NoGroupWritable"}, flags, CONN_TYPE_CONTROL_LISTENER,
                       "ControlSocket", nullptr));
    EXPECT_FALSE(at(0)->is_group_writable);

    clear_out();
    // A 0 still means disabled here and is not taken as a path.
    ASSERT_EQ(0, parse({"0"}, flags, CONN_TYPE_CONTROL_LISTENER, "ControlSocket", nullptr));
    EXPECT_EQ(0, smartlist_len(out));
}

/* ---- Defaults and old-style address lines ---- */

TEST_F(PortsTest, DefaultRecordOnlyWithPortAndAddress)
{
    ASSERT_EQ(0, parse({}, 0, CONN_TYPE_AP_LISTENER, "Socks", "127.0.0.1", 9050));
    ASSERT_EQ(1, smartlist_len(out));
    EXPECT_EQ("127.0.0.1:9050", std::string(fmt_addrport(&at(0)->addr, (uint16_t)at(0)->port)));
    EXPECT_EQ(0x74, at(0)->entry_cfg.isolation_flags);
    EXPECT_EQ(-1, at(0)->entry_cfg.session_group);

    clear_out();
    // Either half missing means no default record: the first call has an address but port 0, the
    // second has port 9 but no address. Both still succeed.
    ASSERT_EQ(0, parse({}, 0, CONN_TYPE_AP_DNS_LISTENER, "DNS", "127.0.0.1", 0));
    ASSERT_EQ(0, parse({}, 0, CONN_TYPE_CONTROL_LISTENER, "ControlSocket", nullptr, 9));
    EXPECT_EQ(0, smartlist_len(out));
}

TEST_F(PortsTest, ListenAddressLines)
{
    const unsigned socks =
        PORTCFG_WARN_NONLOCAL | PORTCFG_ALLOW_PORTLESS_LISTENADDR | PORTCFG_ADDRESS_FAMILY_OPTIONS;
    // An address line with its own port keeps it, so the first gives 9100. The second has none and
    // takes the port of the option, which is the default 9050 because no SocksPort line is given.
    ASSERT_EQ(0, parse({}, socks, CONN_TYPE_AP_LISTENER, "Socks", "127.0.0.1", 9050,
                       {"127.0.0.1:9100", "127.0.0.2"}));
    ASSERT_EQ(2, smartlist_len(out));
    EXPECT_EQ("127.0.0.1", addr_text(at(0)));
    EXPECT_EQ(9100, at(0)->port);
    // Records made from address lines are marked as not advertised; for a relay a separate record
    // does the advertising.
    EXPECT_TRUE(at(0)->server_cfg.no_advertise);
    EXPECT_EQ("127.0.0.2", addr_text(at(1)));
    EXPECT_EQ(9050, at(1)->port);

    clear_out();
    // The result 1 is neither success nor failure: the port is switched off, so the address lines
    // are left unused and nothing is stored. This needs PORTCFG_ALLOW_PORTLESS_LISTENADDR; without
    // it a port of 0 beside an address line is refused.
    EXPECT_EQ(1, parse({"0"}, socks, CONN_TYPE_AP_LISTENER, "Socks", "127.0.0.1", 9050,
                       {"127.0.0.1:9100"}));
    EXPECT_EQ(0, smartlist_len(out));

    // The list is still empty after the call above, so there is nothing to clear. An address
    // without a port takes over "auto" just as it would take a number.
    ASSERT_EQ(0, parse({"auto"}, socks, CONN_TYPE_AP_LISTENER, "Socks", "127.0.0.1", 9050,
                       {"127.0.0.5"}));
    ASSERT_EQ(1, smartlist_len(out));
    EXPECT_EQ(CFG_AUTO_PORT, at(0)->port);

    /* A relay port is advertised by one record and opened by the address lines. */
    clear_out();
    ASSERT_EQ(0, parse({"9001"}, PORTCFG_SERVER_OPTIONS, CONN_TYPE_OR_LISTENER, "OR", "0.0.0.0", 0,
                       {"127.0.0.1", "[::1]:9002"}));
    ASSERT_EQ(3, smartlist_len(out));
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&at(0)->addr));
    EXPECT_EQ(9001, at(0)->port);
    EXPECT_TRUE(at(0)->server_cfg.no_listen && at(0)->server_cfg.bind_ipv4_only);
    EXPECT_FALSE(at(0)->server_cfg.no_advertise);
    EXPECT_EQ("127.0.0.1", addr_text(at(1)));
    EXPECT_EQ(9001, at(1)->port);
    EXPECT_TRUE(at(1)->server_cfg.no_advertise);
    EXPECT_EQ("[::1]", addr_text(at(2)));
    EXPECT_EQ(9002, at(2)->port);
}

TEST_F(PortsTest, ListenAddressRejects)
{
    // Address lines go only with a single bare port, so a second port line, an option or an
    // address on the port line itself is refused. If the port line is absent, a nonzero default
    // port takes its place: the last Socks case gets as far as its address, while the ORPort case
    // has default 0 and fails at once.
    const struct {
        std::vector<std::string> ports;
        std::vector<std::string> listenaddrs;
        int type;
        const char *portname;
        const char *defaultaddr;
        int defaultport;
        unsigned flags;
        const char *message;
    } cases[] = {
        {{"9050", "9051"},
         {"127.0.0.1"},
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         9050,
         PORTCFG_ALLOW_PORTLESS_LISTENADDR,
         "SocksListenAddress can't be used when there are multiple SocksPort lines"},
        {{"9050 IsolateDestPort"},
         {"127.0.0.1"},
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         9050,
         0,
         "SocksListenAddress can only be used with a single SocksPort with value \"auto\" or "
         "1-65535 and no options set."},
        {{"127.0.0.1:9050"},
         {"127.0.0.1"},
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         9050,
         0,
         "can only be used with a single SocksPort"},
        {{},
         {"127.0.0.1"},
         CONN_TYPE_OR_LISTENER,
         "OR",
         "0.0.0.0",
         0,
         PORTCFG_SERVER_OPTIONS,
         "ORPort must be defined if ORListenAddress is used"},
        {{"0"},
         {"127.0.0.1"},
         CONN_TYPE_AP_TRANS_LISTENER,
         "Trans",
         "127.0.0.1",
         0,
         0,
         "TransPort must be defined if TransListenAddress is used"},
        {{},
         {"no-such-host.invalid"},
         CONN_TYPE_AP_LISTENER,
         "Socks",
         "127.0.0.1",
         9050,
         0,
         "Unable to parse SocksListenAddress 'no-such-host.invalid'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        clear_out();
        log_capture logs;
        EXPECT_EQ(-1, parse(c.ports, c.flags, c.type, c.portname, c.defaultaddr, c.defaultport,
                            c.listenaddrs));
        // Exactly one warning, so a refusal must not be reported a second time on the way out.
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, c.message));
    }
}

/* Every prefix of a port line either parses or is refused; none crashes or leaks. */
TEST_F(PortsTest, TruncationSweep)
{
    // Between them the lines hold a bracketed address, a plain one, "auto", options with a value
    // and options with the "No" prefix, so that cuts fall inside each of these.
    const std::string lines[] = {
        "[::1]:9050 IsolateDestAddrs NoIsolateSOCKSAuth SessionGroup=17 PreferIPv6",
        "127.0.0.1:auto KeepAliveIsolateSOCKSAuth NoIPv4Traffic IPv6Traffic",
    };
    for (const auto &line : lines) {
        // The bound is inclusive: the sweep starts with the empty string and ends with the
        // complete line.
        for (size_t n = 0; n <= line.size(); ++n) {
            SCOPED_TRACE(line.substr(0, n));
            clear_out();
            const int r = parse({line.substr(0, n)}, PORTCFG_ADDRESS_FAMILY_OPTIONS);
            EXPECT_TRUE(r == 0 || r == -1);
            // Success goes with exactly one record and failure with none. This holds because no
            // prefix of these lines is a lone "0", which would succeed without a record.
            EXPECT_EQ(r == 0 ? 1 : 0, smartlist_len(out));
        }
    }
    clear_out();
    // Parses one complete line again after the sweep, to check that its options are really read
    // and not merely tolerated.
    EXPECT_EQ(0, parse({lines[0]}, PORTCFG_ADDRESS_FAMILY_OPTIONS));
    EXPECT_EQ(17, at(0)->entry_cfg.session_group);
}

/* ---- All the port options together ---- */

TEST_F(PortsTest, DefaultsGiveOneSocksPort)
{
    // Nothing has been set, so the one record comes from the built-in default of the SocksPort.
    ASSERT_EQ(0, ports());
    EXPECT_EQ(1, n_ports);
    ASSERT_EQ(1, smartlist_len(get_configured_ports()));
    EXPECT_EQ(CONN_TYPE_AP_LISTENER, configured(0)->type);
    EXPECT_EQ(9050, configured(0)->port);
    EXPECT_EQ("127.0.0.1", addr_text(configured(0)));
    // parse_ports also writes the _set members of the options, which tell other code whether a
    // kind of port is in use without a walk through the list.
    EXPECT_TRUE(options->SocksPort_set);
    EXPECT_FALSE(options->ORPort_set || options->ControlPort_set || options->DirPort_set);

    set("SocksPort 0\n");
    ASSERT_EQ(0, ports());
    EXPECT_EQ(0, n_ports);
    EXPECT_EQ(0, smartlist_len(get_configured_ports()));
    EXPECT_FALSE(options->SocksPort_set);
    // With no port left there is none in the low range either.
    EXPECT_EQ(0, config_have_low_ports());
}

TEST_F(PortsTest, ValidationKeepsNothing)
{
    set("SocksPort 9150\nControlPort 9151\nDNSPort 5353\nTransPort 9040\nNATDPort 9041\n");
    // A validating run counts the ports and sets the _set members like a real one, but leaves the
    // process-wide list as it was. A configuration can therefore be checked without disturbing the
    // one in use.
    ASSERT_EQ(0, ports(1));
    EXPECT_EQ(5, n_ports);
    EXPECT_TRUE(options->SocksPort_set && options->ControlPort_set && options->DNSPort_set &&
                options->TransPort_set && options->NATDPort_set);
    EXPECT_EQ(0, smartlist_len(get_configured_ports()));

    ASSERT_EQ(0, ports(0));
    ASSERT_EQ(5, smartlist_len(get_configured_ports()));
    /* The fixed order of the port options. */
    const int order[] = {CONN_TYPE_AP_LISTENER, CONN_TYPE_AP_DNS_LISTENER,
                         CONN_TYPE_AP_TRANS_LISTENER, CONN_TYPE_AP_NATD_LISTENER,
                         CONN_TYPE_CONTROL_LISTENER};
    // The list follows this order and not that of the text: ControlPort is the second line of the
    // configuration but comes last here.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(order[i], configured(i)->type);
}

// Each text breaks a single option, and the message names the option that failed. In the last case
// the line parses well by itself and fails only when the relay ports are judged together, which is
// why its message names no option.
TEST_F(PortsTest, EachOptionFailsWithItsMessage)
{
    const struct {
        const char *text;
        const char *msg;
    } cases[] = {
        {"SocksPort 9050\nSocksPort 0\n", "Invalid SocksPort/SocksListenAddress configuration"},
        {"DNSPort 53 NoIPv4Traffic\n", "Invalid DNSPort/DNSListenAddress configuration"},
        {"TransPort bogus..host\n", "Invalid TransPort/TransListenAddress configuration"},
        {"NATDPort 1 GroupWritable\n", "Invalid NatdPort/NatdListenAddress configuration"},
        {"ControlPort 9051 SessionGroup=1\n",
         "Invalid ControlPort/ControlListenAddress configuration"},
        {"ControlSocket /x GroupWritable\nControlSocket 0\n",
         "Invalid ControlSocket configuration"},
        {"ORPort 9001 NoListen NoAdvertise\n", "Invalid ORPort/ORListenAddress configuration"},
        {"ExtORPort 127.0.0.1\n", "Invalid ExtORPort configuration"},
        {"DirPort 9030 IPv4Only IPv6Only\n", "Invalid DirPort/DirListenAddress configuration"},
        {"ORPort 9001 NoListen\n", "Misconfigured server ports"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh record for each case, because set() adds to what is there and the broken line of
        // the case before would fail again.
        or_options_free(options);
        options = options_new();
        options_init(options);
        set(c.text);
        EXPECT_EQ(-1, ports());
        ASSERT_NE(nullptr, msg);
        EXPECT_STREQ(c.msg, msg);
        // The helper stored -1 beforehand, so the 0 was written by parse_ports in spite of the
        // failure.
        EXPECT_EQ(0, n_ports);
    }
}

// These checks look at all the relay lines together. In the first case one line advertises without
// listening and the other listens without advertising; each would fail alone, but as a pair they
// pass. A lone IPv6 ORPort is refused for an ordinary relay and accepted for a bridge, or once an
// IPv4 ORPort stands beside it.
TEST_F(PortsTest, RelayPortChecks)
{
    const struct {
        const char *text;
        int ok;
        // Null when the configuration passes; the test then checks only the result.
        const char *warning;
    } cases[] = {
        {"ORPort 9001 NoListen\nORPort 127.0.0.1:9002 NoAdvertise\n", 1, nullptr},
        {"ORPort 9001 NoListen\n", 0,
         "We are advertising an ORPort, but not actually listening on one."},
        {"ORPort 127.0.0.1:9002 NoAdvertise\n", 0,
         "We are listening on an ORPort, but not advertising any ORPorts. This will keep us "
         "from building a router descriptor, and make us impossible to use."},
        {"ORPort 127.0.0.1:9002 NoAdvertise\nBridgeRelay 1\n", 0,
         "from building a bridge descriptor"},
        {"ORPort 9001\nDirPort 9030 NoListen\n", 0,
         "We are advertising a DirPort, but not actually listening on one."},
        {"ORPort 9001\nDirPort 9030\nDirPort 9031\n", 0, "Can't advertise more than one DirPort."},
        {"ORPort [::1]:9001\n", 0, "Configured non-bridge only to listen on an IPv6 address."},
        {"ORPort [::1]:9001\nBridgeRelay 1\n", 1, nullptr},
        {"ORPort [::1]:9001\nORPort 127.0.0.1:9002\n", 1, nullptr},
        /* The old style advertises an unspecified address limited to IPv4. */
        {"ORPort 9001\nORListenAddress [::1]\n", 1, nullptr},
        /* A client has no relay ports to check. */
        {"ORPort 9001 NoListen\nClientOnly 1\n", 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        or_options_free(options);
        options = options_new();
        options_init(options);
        set(c.text);
        log_capture logs;
        // Validation only, so the checks run without any record being kept in the process-wide
        // list.
        EXPECT_EQ(c.ok ? 0 : -1, ports(1));
        if (c.warning) {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, c.warning));
        }
        if (!c.ok) {
            // All the refusals share this message, so the log line is what tells them apart.
            EXPECT_STREQ("Misconfigured server ports", msg);
        }
    }
}

TEST_F(PortsTest, ClientOnlySkipsRelayPorts)
{
    set("ORPort 9001\nDirPort 9030\nExtORPort 9002\nClientOnly 1\nSocksPort 0\n");
    // SocksPort 0 removes the default client port, so a count of 0 means that the three relay
    // lines gave no records at all.
    ASSERT_EQ(0, ports());
    EXPECT_EQ(0, n_ports);
    EXPECT_FALSE(options->ORPort_set || options->DirPort_set || options->ExtORPort_set);
}

TEST_F(PortsTest, PortKindBitsCountOnlyListenedPorts)
{
    set("SocksPort 0\nORPort 9001\nORPort 127.0.0.1:9002 NoAdvertise\nDirPort 9030 NoListen\n"
        "DirPort 127.0.0.1:9031 NoAdvertise\nExtORPort auto\nControlSocket /run/mox/ctl\n");
    ASSERT_EQ(0, ports());
    // Two ORPort, two DirPort, one ExtORPort and one ControlSocket record make six, since NoListen
    // and NoAdvertise records are counted as well; SocksPort 0 adds none.
    EXPECT_EQ(6, n_ports);
    EXPECT_TRUE(options->ORPort_set && options->DirPort_set && options->ExtORPort_set);
    /* A control socket alone does not count as a control port. */
    EXPECT_FALSE(options->ControlPort_set || options->SocksPort_set);
}

TEST_F(PortsTest, WorldWritableControlSocketIsReported)
{
    set("ControlSocket /run/mox/ctl WorldWritable\n");
    int ww = 0;
    // Called directly because the ports() helper passes null for this last output.
    ASSERT_EQ(0, parse_ports(options, 1, &msg, &n_ports, &ww));
    EXPECT_EQ(1, ww);
    or_options_free(options);
    // Replaced so that the WorldWritable line of the first half does not stay in the options.
    options = options_new();
    options_init(options);
    set("ControlSocket /run/mox/ctl\n");
    ww = 0;
    ASSERT_EQ(0, parse_ports(options, 1, &msg, &n_ports, &ww));
    EXPECT_EQ(0, ww);
}

/* ---- Warnings about reachable addresses ---- */

TEST_F(PortsTest, NonLocalControlPortIsClosedWithoutAuthentication)
{
    set("ControlPort 0.0.0.0:5151\nControlPort 9151\nControlPort 192.168.0.2:5152\n");
    log_capture logs;
    ASSERT_EQ(0, ports());
    EXPECT_EQ(1,
              logs.count(LOG_WARN, LD_CONFIG, "That's so bad that I'm closing your ControlPort"));
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_CONFIG, "That's pretty bad"));
    /* Only the loopback port is left (and the default SOCKS port before it). */
    ASSERT_EQ(2, smartlist_len(get_configured_ports()));
    EXPECT_EQ(CONN_TYPE_AP_LISTENER, configured(0)->type);
    EXPECT_EQ(9151, configured(1)->port);
    EXPECT_EQ("127.0.0.1", addr_text(configured(1)));
}

TEST_F(PortsTest, NonLocalControlPortStaysWithAuthentication)
{
    // Each entry alone counts as authentication and has to be enough to keep the ports open.
    const char *auth[] = {"CookieAuthentication 1\n",
                          "HashedControlPassword 16:0000000000000000000000000000000000000000\n",
                          "__HashedControlSessionPassword 16:00\n"};
    for (const char *a : auth) {
        SCOPED_TRACE(a);
        or_options_free(options);
        // Starts over each time, so that the method tried before does not stay set and hide a
        // failure of this one.
        options = options_new();
        options_init(options);
        set("ControlPort 0.0.0.0:5151\nControlPort 192.168.0.2:5152\nSocksPort 0\n");
        set(a);
        log_capture logs;
        ASSERT_EQ(0, ports());
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG,
                                "You have a ControlPort set to accept connections from a "
                                "non-local address.  This means that programs not running on "
                                "your computer can reconfigure your Mox."));
        EXPECT_EQ(0, logs.count(LOG_WARN, LD_CONFIG, "closing your ControlPort"));
        // The SocksPort is off, so these two records are the two control ports, both kept.
        EXPECT_EQ(2, smartlist_len(get_configured_ports()));
    }
}

TEST_F(PortsTest, ClientAndExtORPortAddressWarnings)
{
    set("SocksPort 0.0.0.0:9050\nSocksPort 192.168.1.4:9051\nSocksPort 127.0.0.1:9052\n"
        "DNSPort 10.0.0.1:auto\nExtORPort 0.0.0.0:4000\nExtORPort 127.0.0.1:4001\n");
    log_capture logs;
    ASSERT_EQ(0, ports(1));
    /* The SOCKS lines are judged once when they are parsed... */
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG,
                            "You specified a public address '0.0.0.0:9050' for SocksPort. Other "
                            "people on the Internet might find your computer and use it as an "
                            "open proxy."));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONFIG,
                            "You configured a non-loopback address '192.168.1.4:9051' for "
                            "SocksPort. This allows everybody on your local network"));
    EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_CONFIG, "127.0.0.1:9052"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_CONFIG,
                            "You configured a non-loopback address '10.0.0.1:auto' for DNSPort"));
    /* ...and an ExtORPort on a public address draws its own warning. */
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG,
                            "You specified a public address '0.0.0.0:4000' for ExtORPort. This "
                            "is not advised; this address is supposed to only be exposed on "
                            "localhost so that your pluggable transport proxies can connect to "
                            "it."));
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_CONFIG, "127.0.0.1:4001"));
}

/* ---- Questions about the configured ports ---- */

TEST_F(PortsTest, FirstAdvertisedPortByFamily)
{
    set("ORPort 127.0.0.1:9001 NoAdvertise\nORPort [::1]:9002\nORPort 9003\n"
        "DirPort 9030\nSocksPort 0\n");
    ASSERT_EQ(0, ports());
    // Port 9001 stands first in the text but is not advertised, so the search passes over it and
    // 9003 is the first match for IPv4.
    EXPECT_EQ(9003, get_first_advertised_port_by_type_af(CONN_TYPE_OR_LISTENER, AF_INET));
    EXPECT_EQ(9002, get_first_advertised_port_by_type_af(CONN_TYPE_OR_LISTENER, AF_INET6));
    EXPECT_EQ(9030, get_first_advertised_port_by_type_af(CONN_TYPE_DIR_LISTENER, AF_INET));
    // The DirPort line has no address and gets an IPv4 one by default, so there is no answer for
    // IPv6. The answer 0 means none, as it does for the disabled SocksPort below.
    EXPECT_EQ(0, get_first_advertised_port_by_type_af(CONN_TYPE_DIR_LISTENER, AF_INET6));
    EXPECT_EQ(0, get_first_advertised_port_by_type_af(CONN_TYPE_AP_LISTENER, AF_INET));

    /* An unspecified address binds both families unless restricted to one. */
    or_options_free(options);
    options = options_new();
    options_init(options);
    set("ORPort auto\nORListenAddress 127.0.0.1\nSocksPort 0\n");
    ASSERT_EQ(0, ports());
    // The old-style lines advertise an unspecified address limited to IPv4, so only that family
    // finds the port. The result is CFG_AUTO_PORT and not a real number, because no listener has
    // been opened.
    EXPECT_EQ(CFG_AUTO_PORT, get_first_advertised_port_by_type_af(CONN_TYPE_OR_LISTENER, AF_INET));
    EXPECT_EQ(0, get_first_advertised_port_by_type_af(CONN_TYPE_OR_LISTENER, AF_INET6));
}

TEST_F(PortsTest, FirstListenerAddrportString)
{
    const struct {
        const char *text;
        int type;
        const char *expected; /* null: no answer */
    } cases[] = {
        {"SocksPort 127.0.0.2:9150\nSocksPort 9151\n", CONN_TYPE_AP_LISTENER, "127.0.0.2:9150"},
        {"SocksPort 0.0.0.0:9150\n", CONN_TYPE_AP_LISTENER, "127.0.0.1:9150"},
        {"SocksPort [::]:9150\n", CONN_TYPE_AP_LISTENER, "[::1]:9150"},
        {"SocksPort [::1]:9150\n", CONN_TYPE_AP_LISTENER, "[::1]:9150"},
        {"ORPort 9001 NoListen\nORPort 127.0.0.1:9002 NoAdvertise\nSocksPort 0\n",
         CONN_TYPE_OR_LISTENER, "127.0.0.1:9002"},
        {"SocksPort 9150\n", CONN_TYPE_CONTROL_LISTENER, nullptr},
        /* No listener has got a port for it yet. */
        {"SocksPort auto\n", CONN_TYPE_AP_LISTENER, nullptr},
        /* A local socket has no address family. */
        {"ControlSocket /run/mox/ctl\n", CONN_TYPE_CONTROL_LISTENER, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        or_options_free(options);
        options = options_new();
        options_init(options);
        set(c.text);
        ASSERT_EQ(0, ports());
        char *s = get_first_listener_addrport_string(c.type);
        if (c.expected)
            EXPECT_STREQ(c.expected, s);
        else
            EXPECT_EQ(nullptr, s);
        // The string belongs to the caller; for the cases without an answer this frees null.
        mox_free(s);
    }
}

TEST_F(PortsTest, ConfiguredPortsExistBeforeAnyParse)
{
    // Drops the list that an earlier step may have made, so the next call has to create one.
    config_free_all();
    const smartlist_t *p = get_configured_ports();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, smartlist_len(p));
    // The empty list is created once and then kept, so a second call returns the same pointer.
    EXPECT_EQ(p, get_configured_ports());
}

/* ---- Outbound bind addresses ---- */

TEST_F(PortsTest, OutboundBindAddresses)
{
    set("OutboundBindAddress 127.0.0.9\nOutboundBindAddress [::1]\n");
    // With the validate argument set the lines are checked but nothing is stored, so the address
    // is still unspecified below.
    ASSERT_EQ(0, parse_outbound_addresses(options, 1, &msg));
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&options->OutboundBindAddressIPv4_));
    ASSERT_EQ(0, parse_outbound_addresses(options, 0, &msg));
    // One address of each family may be given, and each goes to its own member. fmt_addr writes
    // IPv6 without brackets, so the "[::1]" of the text comes back as "::1".
    EXPECT_EQ("127.0.0.9", std::string(fmt_addr(&options->OutboundBindAddressIPv4_)));
    EXPECT_EQ("::1", std::string(fmt_addr(&options->OutboundBindAddressIPv6_)));

    /* Applying options without the lines clears what was stored. */
    config_free_lines(options->OutboundBindAddress);
    // The pointer is set to null after the free so that the options record no longer refers to the
    // old lines when it is parsed again or freed.
    options->OutboundBindAddress = nullptr;
    ASSERT_EQ(0, parse_outbound_addresses(options, 0, &msg));
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&options->OutboundBindAddressIPv4_));
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&options->OutboundBindAddressIPv6_));

    // The limit is one address per family, and the message quotes the second line as it was
    // written, brackets included. A host name is refused too, since only literal addresses are
    // taken.
    const struct {
        const char *text;
        const char *msg;
    } bad[] = {
        {"OutboundBindAddress 127.0.0.1\nOutboundBindAddress 127.0.0.2\n",
         "Multiple IPv4 outbound bind addresses configured: 127.0.0.2"},
        {"OutboundBindAddress ::1\nOutboundBindAddress [::2]\n",
         "Multiple IPv6 outbound bind addresses configured: [::2]"},
        {"OutboundBindAddress example.com\n", "Outbound bind address 'example.com' didn't parse."},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.text);
        config_free_lines(options->OutboundBindAddress);
        options->OutboundBindAddress = nullptr;
        set(c.text);
        mox_free(msg);
        EXPECT_EQ(-1, parse_outbound_addresses(options, 1, &msg));
        EXPECT_STREQ(c.msg, msg);
        // The message pointer may be null; the failure is then reported by the result alone.
        EXPECT_EQ(-1, parse_outbound_addresses(options, 1, nullptr));
    }
}

/* ---- Installing options in a running process ---- */

/* Open listeners of type, not marked for close. */
std::vector<connection_t *> open_listeners(int type)
{
    std::vector<connection_t *> found;
    // Marked connections are skipped because a listener being closed can still be in the array
    // until the main loop removes it, and this test never runs that loop.
    SMARTLIST_FOREACH(get_connection_array(), connection_t *, c, {
        if (c->type == type && !c->marked_for_close)
            found.push_back(c);
    });
    return found;
}

// Builds an options record by itself, since set_options takes over the record it accepts. After a
// refusal the record still belongs to the caller, who has to free it.
or_options_t *running_options(const std::string &datadir, const char *text)
{
    or_options_t *o = options_new();
    options_init(o);
    config_line_t *cl = nullptr;
    if (config_get_lines(text, &cl, 1) < 0)
        return o;
    char *err = nullptr;
    if (config_assign(&options_format, o, cl, 0, 0, &err) < 0)
        mox_free(err);
    config_free_lines(cl);
    // The command and data directory are set by hand, as the text holds neither; the directory
    // keeps the test's files under its own temporary path.
    o->command = CMD_RUN_MOX;
    // The options own this string, so the default is freed before a new copy takes its place.
    mox_free(o->DataDirectory);
    o->DataDirectory = mox_strdup(datadir.c_str());
    return o;
}

/* Installing options opens their listeners; a port that cannot be bound leaves the previous
 * options, ports and listeners as they were. */
TEST(PortsInstall, ListenersFollowTheOptionsAndFailuresRollBack)
{
    // A writable array and not a pointer to a literal, because mkdtemp replaces the final X
    // characters in place.
    char dir[] = "/tmp/mox_config_ports_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string datadir = std::string(dir) + "/data";

    char *msg = nullptr;
    or_options_t *first = running_options(datadir, "SocksPort 127.0.0.1:auto\n");
    ASSERT_EQ(0, set_options(first, &msg)) << (msg ? msg : "");
    EXPECT_TRUE(have_lockfile());
    auto socks = open_listeners(CONN_TYPE_AP_LISTENER);
    ASSERT_EQ(1u, socks.size());
    // "auto" has been resolved: the open listener has a real port, while the configured record
    // goes on saying CFG_AUTO_PORT, as checked further down.
    EXPECT_NE(0, socks[0]->port);
    EXPECT_TRUE(get_options()->SocksPort_set);
    ASSERT_EQ(1, smartlist_len(get_configured_ports()));

    /* A port someone else holds. */
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    // sin_port is 0, so the kernel picks a free port, and getsockname reads back which one. This
    // avoids a fixed number that might be in use on the machine.
    ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
    ASSERT_EQ(0, listen(holder, 1));
    ASSERT_EQ(0, getsockname(holder, reinterpret_cast<sockaddr *>(&sin), &len));
    // The ControlPort line could be bound without trouble. It is there to show that a listener
    // opened during the failed attempt does not stay open.
    const std::string taken = "SocksPort 127.0.0.1:" + std::to_string(ntohs(sin.sin_port)) +
                              "\nControlPort 127.0.0.1:auto\n";

    or_options_t *second = running_options(datadir, taken.c_str());
    EXPECT_EQ(-1, set_options(second, &msg));
    EXPECT_STREQ("Failed to bind one of the listener ports.", msg);
    mox_free(msg);
    or_options_free(second);
    // Compares pointers: the earlier record itself is in force again, not an equal copy.
    EXPECT_EQ(first, get_options());
    ASSERT_EQ(1, smartlist_len(get_configured_ports()));
    EXPECT_EQ(CFG_AUTO_PORT, smartlist_get_as<const port_cfg_t>(get_configured_ports(), 0)->port);
    // The same connection object must still be there, so the old listener was kept open and not
    // closed and opened anew.
    EXPECT_EQ(socks, open_listeners(CONN_TYPE_AP_LISTENER));
    EXPECT_TRUE(open_listeners(CONN_TYPE_CONTROL_LISTENER).empty());

    /* Options without the SOCKS port close its listener and open the control port. */
    or_options_t *third = running_options(datadir, "SocksPort 0\nControlPort 127.0.0.1:auto\n");
    ASSERT_EQ(0, set_options(third, &msg)) << (msg ? msg : "");
    // The SOCKS listener was kept through the failure above, so this shows that a successful
    // change does close what the new options no longer ask for.
    EXPECT_TRUE(open_listeners(CONN_TYPE_AP_LISTENER).empty());
    EXPECT_EQ(1u, open_listeners(CONN_TYPE_CONTROL_LISTENER).size());
    EXPECT_FALSE(get_options()->SocksPort_set);
    EXPECT_TRUE(get_options()->ControlPort_set);

    // This test has no fixture, so it must undo its process-wide state itself: the connections,
    // the lock file and the installed options, and last of all the directory, once nothing uses
    // it.
    close(holder);
    connection_free_all();
    release_lockfile();
    config_free_all();
    std::filesystem::remove_all(dir);
}

} // namespace
