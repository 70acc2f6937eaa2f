#define TRANSPORTS_PRIVATE
#define PROCESS_PRIVATE
#include "or/config/transports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <event2/event.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/compat_libevent.h"
#include "common/process.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/circuit/bridges.h"
#include "or/config/config.h"
#include "or/config/config_ports.h"
#include "or/config/config_services.h"
#include "or/config/confparse.h"
#include "or/or.h"
#include "or/config/statefile.h"
#include "support/log_capture.h"
#include "or/config/bridge_line_st.h"
#include "or/config/or_options_st.h"

namespace
{

std::string g_datadir;

/* The proxies find the data directory and the outgoing proxy through the installed options; the
 * server proxies save their transports into a loaded state record. */
class TransportsEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mox-test-transports-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        g_datadir = tmpl;
        or_options_t *o = options_new();
        o->command = CMD_VERIFY_CONFIG;
        o->DataDirectory = mox_strdup(g_datadir.c_str());
        char *msg = nullptr;
        ASSERT_EQ(set_options(o, &msg), 0) << (msg ? msg : "");
        ASSERT_EQ(0, or_state_load());
    }
    void TearDown() override
    {
        pt_free_all();
        or_state_free_all();
        config_free_all();
        std::error_code ec;
        std::filesystem::remove_all(g_datadir, ec);
    }
};
[[maybe_unused]] ::testing::Environment *const transports_env =
    ::testing::AddGlobalTestEnvironment(new TransportsEnvironment);

std::string take(char *s)
{
    std::string r = s ? s : "<null>";
    mox_free(s);
    return r;
}

mox_addr_t addr_of(const char *s)
{
    mox_addr_t a;
    EXPECT_GT(mox_addr_parse(&a, s), 0) << s;
    return a;
}

/* A null-terminated vector of copies (what pt_kickstart_proxy takes over). */
char **make_argv(const std::vector<std::string> &args)
{
    char **argv = static_cast<char **>(mox_calloc(args.size() + 1, sizeof(char *)));
    for (size_t i = 0; i < args.size(); ++i)
        argv[i] = mox_strdup(args[i].c_str());
    return argv;
}

/* A borrowed list of borrowed names, freed at scope end. */
struct names {
    smartlist_t *sl;
    explicit names(std::initializer_list<const char *> l)
    {
        sl = smartlist_new();
        for (const char *n : l)
            smartlist_add(sl, const_cast<char *>(n));
    }
    ~names() { smartlist_free(sl); }
};

void clear_proxy_options()
{
    or_options_t *o = get_options_mutable();
    mox_free(o->Socks4Proxy);
    mox_free(o->Socks5Proxy);
    mox_free(o->Socks5ProxyUsername);
    mox_free(o->Socks5ProxyPassword);
    mox_free(o->HTTPSProxy);
    mox_free(o->HTTPSProxyAuthenticator);
    config_free_lines(o->ServerTransportOptions);
    o->ServerTransportOptions = nullptr;
}

class Transports : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        pt_free_all();
        clear_proxy_options();
        /* Whatever a test started is gone before the next begins. */
        for (int i = 0; i < 500 && process_n_unreaped_children_() > 0; ++i) {
            process_reap_pending_children_();
            usleep(10000);
        }
        EXPECT_EQ(0, process_n_unreaped_children_());
    }
};

/* ---- Registry ---- */

TEST_F(Transports, AddSameTwiceKeepsOneAndConflictIsRefused)
{
    mox_addr_t a = addr_of("127.0.0.1");
    transport_t *t1 = transport_new(&a, 5000, "shuffle", 3, nullptr);
    ASSERT_EQ(0, transport_add(t1));
    transport_t *t2 = transport_new(&a, 5000, "shuffle", 3, nullptr);
    EXPECT_EQ(1, transport_add(t2));
    transport_free(t2);
    EXPECT_EQ(1, smartlist_len(pt_get_transport_list_()));

    log_capture cap;
    transport_t *t3 = transport_new(&a, 5001, "shuffle", 3, nullptr);
    EXPECT_EQ(-1, transport_add(t3));
    transport_free(t3);
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_GENERAL,
                           "You tried to add transport 'shuffle' at '127.0.0.1:5001' but the same "
                           "transport already exists at '127.0.0.1:5000'. Skipping."));
    EXPECT_EQ(t1, transport_get_by_name("shuffle"));
    EXPECT_EQ(nullptr, transport_get_by_name("Shuffle")); /* case matters */
    EXPECT_EQ(nullptr, transport_get_by_name("other"));
}

TEST_F(Transports, ReloadSweepsDroppedAndReplacesMoved)
{
    mox_addr_t a = addr_of("127.0.0.1");
    ASSERT_EQ(0, transport_add_from_config(&a, 5000, "shuffle", 3));
    ASSERT_EQ(0, transport_add_from_config(&a, 6000, "gone", 2));
    ASSERT_EQ(0, transport_add_from_config(&a, 7000, "stays", 3));

    log_capture cap;
    mark_transport_list();
    /* The new configuration moves shuffle, keeps stays, and no longer names gone. */
    ASSERT_EQ(0, transport_add_from_config(&a, 5001, "shuffle", 3));
    ASSERT_EQ(0, transport_add_from_config(&a, 7000, "stays", 3));
    sweep_transport_list();

    EXPECT_EQ(1,
              cap.count(LOG_NOTICE, LD_GENERAL,
                        "You tried to add transport 'shuffle' at '127.0.0.1:5001' but there was "
                        "already a transport marked for deletion at '127.0.0.1:5000'. We deleted "
                        "the old transport and registered the new one."));
    EXPECT_EQ(nullptr, transport_get_by_name("gone"));
    ASSERT_NE(nullptr, transport_get_by_name("shuffle"));
    EXPECT_EQ(5001, transport_get_by_name("shuffle")->port);
    ASSERT_NE(nullptr, transport_get_by_name("stays"));
    EXPECT_EQ(0u, transport_get_by_name("stays")->marked_for_removal);
    EXPECT_EQ(2, smartlist_len(pt_get_transport_list_()));

    /* A live conflict from the configuration is refused and logged. */
    EXPECT_EQ(-1, transport_add_from_config(&a, 9999, "stays", 3));
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_GENERAL,
                           "Could not add transport stays at 127.0.0.1:9999. Skipping."));
}

TEST_F(Transports, ProxyUriFromOptions)
{
    struct {
        const char *s4, *s5, *user, *pass, *https, *auth, *addr;
        const char *expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "127.0.0.1", "<null>"},
        {"x", nullptr, nullptr, nullptr, nullptr, nullptr, "127.0.0.1", "socks4a://127.0.0.1:1080"},
        {nullptr, "x", nullptr, nullptr, nullptr, nullptr, "::1", "socks5://[::1]:1080"},
        {nullptr, "x", "alice", "s3cret", nullptr, nullptr, "127.0.0.1",
         "socks5://alice:s3cret@127.0.0.1:1080"},
        {nullptr, nullptr, nullptr, nullptr, "x", nullptr, "127.0.0.1", "http://127.0.0.1:1080"},
        {nullptr, nullptr, nullptr, nullptr, "x", "bob:pw", "127.0.0.1",
         "http://bob:pw@127.0.0.1:1080"},
        /* Credentials cannot change what the URI names. */
        {nullptr, "x", "al:ice@x/y", "p@ss:w/rd%", nullptr, nullptr, "127.0.0.1",
         "socks5://al%3Aice%40x%2Fy:p%40ss%3Aw%2Frd%25@127.0.0.1:1080"},
        {nullptr, nullptr, nullptr, nullptr, "x", "bob:p@ss:/1", "127.0.0.1",
         "http://bob:p%40ss%3A%2F1@127.0.0.1:1080"},
        /* The first one set wins. */
        {"x", "x", nullptr, nullptr, "x", nullptr, "127.0.0.1", "socks4a://127.0.0.1:1080"},
    };
    for (const auto &c : cases) {
        clear_proxy_options();
        or_options_t *o = get_options_mutable();
        auto dup = [](const char *s) { return s ? mox_strdup(s) : nullptr; };
        o->Socks4Proxy = dup(c.s4);
        o->Socks5Proxy = dup(c.s5);
        o->Socks5ProxyUsername = dup(c.user);
        o->Socks5ProxyPassword = dup(c.pass);
        o->HTTPSProxy = dup(c.https);
        o->HTTPSProxyAuthenticator = dup(c.auth);
        o->Socks4ProxyAddr = o->Socks5ProxyAddr = o->HTTPSProxyAddr = addr_of(c.addr);
        o->Socks4ProxyPort = o->Socks5ProxyPort = o->HTTPSProxyPort = 1080;
        EXPECT_EQ(c.expected, take(get_pt_proxy_uri())) << c.expected;
    }
}

TEST_F(Transports, SocksArgsAreEscapedAndJoined)
{
    struct {
        std::vector<const char *> args;
        const char *expected;
    } cases[] = {
        {{"a=b"}, "a=b"},
        {{"a=b", "c=d"}, "a=b;c=d"},
        {{"key=x;y", "p=back\\slash"}, "key=x\\;y;p=back\\\\slash"},
    };
    for (const auto &c : cases) {
        smartlist_t *sl = smartlist_new();
        for (const char *s : c.args)
            smartlist_add(sl, const_cast<char *>(s));
        EXPECT_EQ(c.expected, take(pt_stringify_socks_args(sl)));
        smartlist_free(sl);
    }
    mox_addr_t a = addr_of("127.0.0.1");
    EXPECT_EQ(nullptr, pt_get_socks_args_for_proxy_addrport(&a, 443));
}

TEST_F(Transports, BridgeFindsRegisteredTransportAndArgs)
{
    auto *bl = static_cast<bridge_line_t *>(mox_calloc(1, sizeof(bridge_line_t)));
    bl->addr = addr_of("192.0.2.7");
    bl->port = 443;
    bl->transport_name = mox_strdup("shuffle");
    bl->socks_args = smartlist_new();
    smartlist_add(bl->socks_args, mox_strdup("cert=a;b"));
    smartlist_add(bl->socks_args, mox_strdup("mode=0"));
    mark_bridge_list();
    bridge_add_from_config(bl);
    sweep_bridge_list();

    mox_addr_t b = addr_of("192.0.2.7");
    const transport_t *found = nullptr;
    EXPECT_EQ(-1, get_transport_by_bridge_addrport(&b, 443, &found));
    mox_addr_t local = addr_of("127.0.0.1");
    ASSERT_EQ(0, transport_add_from_config(&local, 5000, "shuffle", 3));
    EXPECT_EQ(0, get_transport_by_bridge_addrport(&b, 443, &found));
    EXPECT_EQ(transport_get_by_name("shuffle"), found);
    EXPECT_EQ("cert=a\\;b;mode=0", take(pt_get_socks_args_for_proxy_addrport(&b, 443)));
    bridges_free_all();
}

/* ---- Line protocol ---- */

managed_proxy_t *new_test_proxy(int is_server, const char *uri = nullptr)
{
    managed_proxy_t *mp = static_cast<managed_proxy_t *>(mox_calloc(1, sizeof(managed_proxy_t)));
    mp->argv = make_argv({"/usr/bin/fake-proxy"});
    mp->is_server = is_server;
    mp->proxy_uri = uri ? mox_strdup(uri) : nullptr;
    mp->transports = smartlist_new();
    mp->transports_to_launch = smartlist_new();
    return mp;
}

TEST_F(Transports, LineProtocolTable)
{
    constexpr auto L = PT_PROTO_LAUNCHED;
    constexpr auto A = PT_PROTO_ACCEPTING_METHODS;
    constexpr auto C = PT_PROTO_CONFIGURED;
    constexpr auto B = PT_PROTO_BROKEN;
    constexpr auto F = PT_PROTO_FAILED_LAUNCH;
    constexpr auto K = PT_PROTO_COMPLETED;
    struct {
        pt_proto_state from;
        int is_server;
        const char *uri;
        const char *line;
        pt_proto_state to;
        int n_transports;
        int severity;
        const char *log; /* a line expected among those logged; null: none checked */
    } cases[] = {
        {L, 0, nullptr, "VERSION 1", A, 0, 0, nullptr},
        {L, 0, nullptr, "VERSION 2", B, 0, LOG_WARN,
         "Managed proxy tried to negotiate on version '2'. We only support version '1'"},
        {L, 0, nullptr, "VERSION 1 2", B, 0, LOG_WARN, "negotiate on version '1 2'"},
        {L, 0, nullptr, "VERSION", B, 0, LOG_WARN, "Managed proxy sent us malformed VERSION line."},
        {L, 0, nullptr, "VERSION ", B, 0, LOG_WARN, "malformed VERSION line"},
        {A, 0, nullptr, "VERSION 1", B, 0, LOG_WARN, "failed the configuration protocol"},
        {L, 0, nullptr, "VERSION-ERROR no-version", B, 0, LOG_WARN,
         "Managed proxy could not pick a configuration protocol version."},
        {L, 0, nullptr, "ENV-ERROR no state dir", B, 0, LOG_WARN,
         "Managed proxy couldn't understand the pluggable transport environment variables. (no "
         "state dir)"},
        {L, 0, nullptr, "ENV-ERROR", B, 0, LOG_NOTICE,
         "Managed proxy sent us an ENV-ERROR without an error message."},
        {A, 0, nullptr, "ENV-ERROR x", B, 0, LOG_WARN, "failed the configuration protocol"},
        {L, 0, nullptr, "CMETHOD shuffle socks5 127.0.0.1:5000", B, 0, LOG_WARN,
         "Managed proxy at '/usr/bin/fake-proxy' failed the configuration protocol and will be "
         "destroyed."},
        {A, 0, nullptr, "CMETHOD shuffle socks5 127.0.0.1:5000", A, 1, LOG_INFO,
         "Transport shuffle at 127.0.0.1:5000 with SOCKS 5. Attached to managed proxy."},
        {A, 0, nullptr, "CMETHOD shuffle socks4 [::1]:5000", A, 1, LOG_INFO,
         "Transport shuffle at ::1:5000 with SOCKS 4."},
        {A, 0, nullptr, "CMETHOD shuffle socks4a 127.0.0.1:5000", B, 0, LOG_WARN,
         "Client managed proxy sent us a proxy protocol we don't recognize. (socks4a)"},
        {A, 0, nullptr, "CMETHOD 4shuffle socks5 127.0.0.1:5000", B, 0, LOG_WARN,
         "Transport name is not a C identifier (4shuffle)."},
        {A, 0, nullptr, "CMETHOD shuffle socks5 127.0.0.1", B, 0, LOG_WARN,
         "Transport address '127.0.0.1' has no port."},
        {A, 0, nullptr, "CMETHOD shuffle socks5 nohost.example:5000", B, 0, LOG_WARN,
         "Error parsing transport address 'nohost.example'"},
        {A, 0, nullptr, "CMETHOD shuffle socks5", B, 0, LOG_WARN,
         "Client managed proxy sent us a CMETHOD line with too few arguments."},
        {A, 0, nullptr, "CMETHOD-ERROR shuffle broke", B, 0, LOG_WARN,
         "Client managed proxy encountered a method error. (shuffle broke)"},
        {A, 0, nullptr, "CMETHOD-ERROR", B, 0, LOG_WARN,
         "Managed proxy sent us an CMETHOD-ERROR without an error message."},
        {A, 1, nullptr, "SMETHOD-ERROR x", B, 0, LOG_WARN,
         "Server managed proxy encountered a method error. (x)"},
        {A, 0, nullptr, "CMETHODS DONE", C, 0, LOG_NOTICE,
         "Managed proxy '/usr/bin/fake-proxy' was spawned successfully, but it didn't launch any "
         "pluggable transport listeners!"},
        {L, 0, nullptr, "CMETHODS DONE", B, 0, LOG_WARN, "failed the configuration protocol"},
        {A, 1, nullptr, "SMETHODS DONE", C, 0, LOG_INFO,
         "Server managed proxy '/usr/bin/fake-proxy' configuration completed!"},
        {A, 1, nullptr, "SMETHOD shuffle 127.0.0.1:4000 ARGS:a=b", A, 1, LOG_INFO,
         "Server transport shuffle at 127.0.0.1:4000."},
        {A, 1, nullptr, "SMETHOD shuffle 127.0.0.1:0", B, 0, LOG_WARN,
         "Error parsing transport address '127.0.0.1:0'"},
        {L, 0, nullptr, "ENV-ERROR ", B, 0, LOG_NOTICE, "ENV-ERROR without an error message."},
        {A, 1, nullptr, "SMETHOD shuffle", B, 0, LOG_WARN,
         "Server managed proxy sent us a SMETHOD line with too few arguments."},
        {A, 0, "socks5://127.0.0.1:1080", "PROXY DONE", A, 0, 0, nullptr},
        {A, 0, nullptr, "PROXY DONE", A, 0, LOG_NOTICE,
         "Unknown line received by managed proxy (PROXY DONE)."},
        {L, 0, "socks5://127.0.0.1:1080", "PROXY DONE", B, 0, LOG_WARN, "failed the configuration"},
        {A, 0, "socks5://127.0.0.1:1080", "PROXY-ERROR refused", B, 0, LOG_WARN,
         "Managed proxy failed to configure the pluggable transport's outgoing proxy. (refused)"},
        {A, 0, nullptr, "PROXY-ERROR", B, 0, LOG_NOTICE, "PROXY-ERROR without an error message."},
        {L, 0, nullptr, "ERR: Failed to spawn background process - code 0/2", F, 0, LOG_WARN,
         "Could not launch managed proxy executable at '/usr/bin/fake-proxy' ('No such file or "
         "directory')."},
        {A, 0, nullptr, "ERR: Failed to spawn background process - code zz", F, 0, LOG_WARN,
         "Could not launch managed proxy executable at '/usr/bin/fake-proxy'."},
        {L, 0, nullptr, "HELLO there", L, 0, LOG_NOTICE,
         "Unknown line received by managed proxy (HELLO there)."},
        {K, 0, nullptr, "LOG something", K, 0, LOG_NOTICE, "Unknown line received"},
        {K, 0, nullptr, "CMETHOD late socks5 127.0.0.1:1", B, 0, LOG_WARN, "failed the config"},
        {L, 0, nullptr, "", L, 0, LOG_INFO,
         "Got a line from managed proxy '/usr/bin/fake-proxy': ()"},
    };
    for (const auto &c : cases) {
        managed_proxy_t *mp = new_test_proxy(c.is_server, c.uri);
        mp->conf_state = c.from;
        log_capture cap;
        handle_proxy_line(c.line, mp);
        EXPECT_EQ(c.to, mp->conf_state) << c.line;
        EXPECT_EQ(c.n_transports, smartlist_len(mp->transports)) << c.line;
        if (c.log) {
            EXPECT_GE(cap.count(c.severity, LD_ALL_DOMAINS, c.log), 1) << c.line << " / " << c.log;
        }
        if (c.to == A && c.from == L) {
            EXPECT_EQ(1, mp->conf_protocol);
        }
        managed_proxy_destroy(mp, 0);
    }
}

TEST_F(Transports, MethodLineDetails)
{
    managed_proxy_t *mp = new_test_proxy(1);
    mp->conf_state = PT_PROTO_ACCEPTING_METHODS;
    handle_proxy_line("SMETHOD  shuffle   127.0.0.1:4000  ARGS:a=b,c=d  ignored", mp);
    handle_proxy_line("SMETHOD plain 127.0.0.1:4001 notargs:x=y", mp);
    handle_proxy_line("CMETHOD shuffle socks5 127.0.0.1:5000", mp); /* kind is not checked */
    ASSERT_EQ(3, smartlist_len(mp->transports));
    auto *t0 = static_cast<transport_t *>(smartlist_get(mp->transports, 0));
    auto *t1 = static_cast<transport_t *>(smartlist_get(mp->transports, 1));
    auto *t2 = static_cast<transport_t *>(smartlist_get(mp->transports, 2));
    EXPECT_STREQ("shuffle", t0->name);
    EXPECT_STREQ("a=b,c=d", t0->extra_info_args);
    EXPECT_EQ(0, t0->socks_version);
    EXPECT_EQ(4000, t0->port);
    EXPECT_EQ(nullptr, t1->extra_info_args);
    EXPECT_EQ(3, t2->socks_version);
    EXPECT_EQ(PT_PROTO_ACCEPTING_METHODS, mp->conf_state);
    managed_proxy_destroy(mp, 0);
}

/* Every prefix of a good line either is some other (valid or unknown) line or breaks the proxy;
 * none adds a transport without a port, and none reads past its end. */
TEST_F(Transports, TruncationSweep)
{
    const struct {
        int is_server;
        pt_proto_state state;
        const char *line;
    } lines[] = {
        {0, PT_PROTO_LAUNCHED, "VERSION 1"},
        {0, PT_PROTO_LAUNCHED, "ENV-ERROR bad MOX_PT_STATE_LOCATION"},
        {0, PT_PROTO_ACCEPTING_METHODS, "CMETHOD shuffle socks5 127.0.0.1:5000"},
        {1, PT_PROTO_ACCEPTING_METHODS, "SMETHOD shuffle [::1]:4000 ARGS:a=b"},
        {0, PT_PROTO_ACCEPTING_METHODS, "CMETHOD-ERROR shuffle no listener"},
        {0, PT_PROTO_ACCEPTING_METHODS, "PROXY-ERROR unreachable"},
        {0, PT_PROTO_LAUNCHED, "ERR: Failed to spawn background process - code 1/d"},
    };
    log_capture cap;
    for (const auto &l : lines) {
        const std::string full = l.line;
        for (size_t n = 0; n <= full.size(); ++n) {
            std::string prefix = full.substr(0, n);
            managed_proxy_t *mp = new_test_proxy(l.is_server, "socks5://127.0.0.1:1");
            mp->conf_state = l.state;
            handle_proxy_line(prefix.c_str(), mp);
            SMARTLIST_FOREACH(mp->transports, const transport_t *, t,
                              EXPECT_NE(0, t->port) << prefix);
            if (n == full.size() && l.state == PT_PROTO_ACCEPTING_METHODS &&
                strstr(l.line, "METHOD ")) {
                EXPECT_EQ(1, smartlist_len(mp->transports)) << prefix;
            }
            managed_proxy_destroy(mp, 0);
        }
    }
}

/* ---- Environment ---- */

std::vector<std::string> to_vector(smartlist_t *sl)
{
    std::vector<std::string> v;
    SMARTLIST_FOREACH(sl, char *, s, v.emplace_back(s); mox_free(s));
    smartlist_free(sl);
    return v;
}

TEST_F(Transports, ClientEnvironment)
{
    or_options_t *o = get_options_mutable();
    o->Socks5Proxy = mox_strdup("x");
    o->Socks5ProxyAddr = addr_of("127.0.0.1");
    o->Socks5ProxyPort = 1080;
    names n({"shuffle", "braid"});
    pt_kickstart_proxy(n.sl, make_argv({"/bin/true", "-v"}), 0);
    ASSERT_EQ(1, smartlist_len(pt_get_managed_proxy_list_()));
    auto *mp = static_cast<managed_proxy_t *>(smartlist_get(pt_get_managed_proxy_list_(), 0));
    EXPECT_EQ(1, pt_get_unconfigured_proxies_n_());
    EXPECT_TRUE(pt_proxies_configuration_pending());

    const std::vector<std::string> expected = {
        "MOX_PT_STATE_LOCATION=" + g_datadir + "/pt_state/",
        "MOX_PT_MANAGED_TRANSPORT_VER=1",
        "MOX_PT_CLIENT_TRANSPORTS=shuffle,braid",
        "MOX_PT_PROXY=socks5://127.0.0.1:1080",
    };
    EXPECT_EQ(expected, to_vector(create_managed_proxy_environment(mp)));
}

TEST_F(Transports, ServerEnvironment)
{
    or_options_t *o = get_options_mutable();
    o->Socks5Proxy = mox_strdup("x"); /* not given to server proxies */
    config_line_append(&o->ServerTransportOptions, "ServerTransportOptions",
                       "shuffle key=a:b;c secret=back\\slash");
    config_line_append(&o->ServerTransportOptions, "ServerTransportOptions", "braid x=1");
    names n({"shuffle", "braid", "bare"});
    pt_kickstart_proxy(n.sl, make_argv({"/bin/true"}), 1);
    auto *mp = static_cast<managed_proxy_t *>(smartlist_get(pt_get_managed_proxy_list_(), 0));

    const std::vector<std::string> expected = {
        "MOX_PT_STATE_LOCATION=" + g_datadir + "/pt_state/",
        "MOX_PT_MANAGED_TRANSPORT_VER=1",
        "MOX_PT_SERVER_TRANSPORTS=shuffle,braid,bare",
        "MOX_PT_SERVER_BINDADDR=shuffle-0.0.0.0:0,braid-0.0.0.0:0,bare-0.0.0.0:0",
        "MOX_PT_SERVER_TRANSPORT_OPTIONS=shuffle:key=a\\:b\\;c;shuffle:secret=back\\\\slash;"
        "braid:x=1",
        "MOX_PT_EXTENDED_SERVER_PORT=",
        "MOX_PT_EXIT_ON_STDIN_CLOSE=1",
    };
    EXPECT_EQ(expected, to_vector(create_managed_proxy_environment(mp)));
}

/* A server proxy learns where the relay's ORPort and Extended ORPort listen. */
TEST_F(Transports, ServerEnvironmentNamesTheListeners)
{
    or_options_t *o = get_options_mutable();
    config_line_append(&o->ORPort_lines, "ORPort", "9999");
    config_line_append(&o->ExtORPort_lines, "ExtORPort", "127.0.0.1:7777");
    char *msg = nullptr;
    int n_ports = 0;
    ASSERT_EQ(0, parse_ports(o, 0, &msg, &n_ports, nullptr)) << (msg ? msg : "");
    config_ports_commit();
    names n({"shuffle"});
    pt_kickstart_proxy(n.sl, make_argv({"/bin/true"}), 1);
    auto *mp = static_cast<managed_proxy_t *>(smartlist_get(pt_get_managed_proxy_list_(), 0));
    const std::vector<std::string> env = to_vector(create_managed_proxy_environment(mp));
    auto has = [&](const std::string &v) {
        return std::find(env.begin(), env.end(), v) != env.end();
    };
    EXPECT_TRUE(has("MOX_PT_ORPORT=127.0.0.1:9999"));
    EXPECT_TRUE(has("MOX_PT_EXTENDED_SERVER_PORT=127.0.0.1:7777"));
    EXPECT_TRUE(has("MOX_PT_AUTH_COOKIE_FILE=" + g_datadir + "/extended_orport_auth_cookie"));

    config_free_lines(o->ORPort_lines);
    o->ORPort_lines = nullptr;
    config_free_lines(o->ExtORPort_lines);
    o->ExtORPort_lines = nullptr;
    config_ports_free_all();
}

TEST_F(Transports, SameCommandAndRoleShareOneProxy)
{
    names a({"shuffle"});
    names b({"braid", "shuffle"});
    pt_kickstart_proxy(a.sl, make_argv({"/bin/true", "x"}), 0);
    pt_kickstart_proxy(b.sl, make_argv({"/bin/true", "x"}), 0);
    pt_kickstart_proxy(a.sl, make_argv({"/bin/true", "X"}), 0); /* case matters */
    pt_kickstart_proxy(a.sl, make_argv({"/bin/true", "x"}), 1); /* other role */
    ASSERT_EQ(3, smartlist_len(pt_get_managed_proxy_list_()));
    auto *mp = static_cast<managed_proxy_t *>(smartlist_get(pt_get_managed_proxy_list_(), 0));
    ASSERT_EQ(2, smartlist_len(mp->transports_to_launch));
    EXPECT_STREQ("shuffle", static_cast<char *>(smartlist_get(mp->transports_to_launch, 0)));
    EXPECT_STREQ("braid", static_cast<char *>(smartlist_get(mp->transports_to_launch, 1)));
    EXPECT_EQ(3, pt_get_unconfigured_proxies_n_());
    /* A reload before they completed stops them all. */
    pt_prepare_proxy_list_for_config_read();
    EXPECT_EQ(0, smartlist_len(pt_get_managed_proxy_list_()));
    EXPECT_FALSE(pt_proxies_configuration_pending());
}

/* ---- Real proxies ---- */

class RealProxy : public Transports
{
  protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/mox-test-ptproxy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        Transports::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    /* A proxy that records what it was asked for, writes `body` (shell text producing its
     * output in one write) and then waits to be killed. */
    std::string write_script(const std::string &name, const std::string &body)
    {
        const std::string path = dir + "/" + name;
        std::ofstream f(path);
        f << "#!/bin/sh\n"
          << "echo \"$MOX_PT_CLIENT_TRANSPORTS$MOX_PT_SERVER_TRANSPORTS|$MOX_PT_PROXY\" >> '" << dir
          << "/asked'\n"
          << body << "\nexec sleep 60\n";
        f.close();
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string asked()
    {
        std::ifstream in(dir + "/asked");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

/* Lets the event base run the configuration step until nothing is pending, at most ~5 s. */
struct step_state {
    struct event_base *base;
    int ticks;
};

void step_cb(periodic_timer_t *, void *arg)
{
    auto *st = static_cast<step_state *>(arg);
    pt_configure_remaining_proxies();
    if (!pt_proxies_configuration_pending() || ++st->ticks >= 500)
        event_base_loopbreak(st->base);
}

void run_until_configured()
{
    struct event_base *base = event_base_new();
    ASSERT_NE(nullptr, base);
    step_state st{base, 0};
    const struct timeval tv = {0, 10000};
    periodic_timer_t *timer = periodic_timer_new(base, &tv, step_cb, &st);
    ASSERT_NE(nullptr, timer);
    event_base_dispatch(base);
    periodic_timer_free(timer);
    event_base_free(base);
}

managed_proxy_t *only_proxy()
{
    smartlist_t *l = pt_get_managed_proxy_list_();
    if (!l || smartlist_len(l) != 1)
        return nullptr;
    return static_cast<managed_proxy_t *>(smartlist_get(l, 0));
}

/* The reload sequence for the client plugin lines given (each a list of names for the same
 * command). */
void reload(const std::string &cmd, std::initializer_list<std::initializer_list<const char *>> ls)
{
    mark_transport_list();
    pt_prepare_proxy_list_for_config_read();
    for (const auto &l : ls) {
        names n(l);
        pt_kickstart_proxy(n.sl, make_argv({cmd}), 0);
    }
    sweep_transport_list();
    sweep_proxy_list();
    if (pt_proxies_configuration_pending())
        pt_configure_remaining_proxies();
}

bool wait_until_reaped(pid_t pid)
{
    for (int i = 0; i < 500; ++i) {
        process_reap_pending_children_();
        if (process_n_unreaped_children_() == 0 && kill(pid, 0) < 0 && errno == ESRCH)
            return true;
        usleep(10000);
    }
    return false;
}

/* Prints one CMETHOD line per asked-for name, a line after DONE that must be dropped. */
const char *const CLIENT_BODY =
    "out='VERSION 1\\n'\n"
    "port=5000\n"
    "for n in $(echo \"$MOX_PT_CLIENT_TRANSPORTS\" | tr , ' '); do\n"
    "  out=\"${out}CMETHOD $n socks5 127.0.0.1:$port\\n\"; port=$((port+1))\n"
    "done\n"
    "printf \"${out}CMETHODS DONE\\nCMETHOD late socks5 127.0.0.1:6000\\n\"";

TEST_F(RealProxy, ClientLifecycleAcrossReloads)
{
    const std::string cmd = write_script("client-proxy", CLIENT_BODY);
    log_capture cap;
    reload(cmd, {{"shuffle"}});
    run_until_configured();
    managed_proxy_t *mp = only_proxy();
    ASSERT_NE(nullptr, mp);
    ASSERT_EQ(PT_PROTO_COMPLETED, mp->conf_state);
    const transport_t *t = transport_get_by_name("shuffle");
    ASSERT_NE(nullptr, t);
    EXPECT_EQ("127.0.0.1", std::string(fmt_addr(&t->addr)));
    EXPECT_EQ(5000, t->port);
    EXPECT_EQ(3, t->socks_version);
    EXPECT_EQ(nullptr, transport_get_by_name("late"));
    EXPECT_EQ(1, cap.count(LOG_INFO, LD_CONFIG,
                           "Client managed proxy '" + cmd + "' configuration completed!"));
    EXPECT_EQ(0, pt_get_unconfigured_proxies_n_());
    const pid_t pid1 = mox_process_get_pid(mp->process_handle);

    /* Unchanged line: the same process goes on. */
    reload(cmd, {{"shuffle"}});
    run_until_configured();
    EXPECT_EQ(
        1, cap.count(LOG_INFO, LD_GENERAL,
                     "Nothing changed for managed proxy '" + cmd + "' after HUP: not restarting."));
    ASSERT_EQ(mp, only_proxy());
    EXPECT_EQ(pid1, mox_process_get_pid(mp->process_handle));
    EXPECT_NE(nullptr, transport_get_by_name("shuffle"));

    /* A second line with the same command adds a transport: one restarted process for both. */
    reload(cmd, {{"shuffle"}, {"braid"}});
    EXPECT_EQ(
        1, cap.count(LOG_INFO, LD_GENERAL, "Preparing managed proxy '" + cmd + "' for restart."));
    run_until_configured();
    ASSERT_EQ(mp, only_proxy());
    ASSERT_EQ(PT_PROTO_COMPLETED, mp->conf_state);
    const pid_t pid2 = mox_process_get_pid(mp->process_handle);
    EXPECT_NE(pid1, pid2);
    EXPECT_TRUE(wait_until_reaped(pid1));
    ASSERT_NE(nullptr, transport_get_by_name("braid"));
    EXPECT_EQ(5001, transport_get_by_name("braid")->port);
    EXPECT_EQ("shuffle|\nshuffle,braid|\n", asked());

    /* The line is gone: the proxy is stopped and its transports leave the registry. */
    reload(cmd, {});
    EXPECT_EQ(nullptr, pt_get_managed_proxy_list_() ? only_proxy() : nullptr);
    EXPECT_EQ(nullptr, transport_get_by_name("shuffle"));
    EXPECT_EQ(nullptr, transport_get_by_name("braid"));
    EXPECT_TRUE(wait_until_reaped(pid2));
    EXPECT_FALSE(pt_proxies_configuration_pending());
}

time_t g_fake_now = 1000000;
time_t fake_clock(void)
{
    return g_fake_now;
}

/* A proxy that never answers is stopped once the time limit has passed, so that it holds back
 * directory fetches no longer. */
TEST_F(RealProxy, SilentProxyIsStoppedAfterTheTimeLimit)
{
    const std::string fixture = std::string(MOX_SOURCE_DIR) + "/src/test/fixtures/managed_proxy.sh";
    pt_set_clock_for_testing(fake_clock);
    pt_set_config_timeout_for_testing(5);
    log_capture cap;
    mark_transport_list();
    pt_prepare_proxy_list_for_config_read();
    names n({"shuffle"});
    pt_kickstart_proxy(n.sl, make_argv({fixture, "silent"}), 0);
    sweep_transport_list();
    sweep_proxy_list();
    pt_configure_remaining_proxies();
    managed_proxy_t *mp = only_proxy();
    ASSERT_NE(nullptr, mp);
    ASSERT_EQ(PT_PROTO_LAUNCHED, mp->conf_state);
    const pid_t pid = mox_process_get_pid(mp->process_handle);

    g_fake_now += 4;
    for (int i = 0; i < 3; ++i)
        pt_configure_remaining_proxies();
    EXPECT_EQ(mp, only_proxy());
    EXPECT_TRUE(pt_proxies_configuration_pending());

    g_fake_now += 1;
    pt_configure_remaining_proxies();
    EXPECT_EQ(0, smartlist_len(pt_get_managed_proxy_list_()));
    EXPECT_FALSE(pt_proxies_configuration_pending());
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG,
                           "Managed proxy '" + fixture +
                               "' did not finish its configuration within 5 seconds"));
    EXPECT_TRUE(wait_until_reaped(pid));
    pt_set_config_timeout_for_testing(0);
    pt_set_clock_for_testing(nullptr);
}

TEST_F(RealProxy, ShutdownKillsRunningProxy)
{
    const std::string cmd = write_script("client-proxy", CLIENT_BODY);
    reload(cmd, {{"shuffle"}});
    run_until_configured();
    managed_proxy_t *mp = only_proxy();
    ASSERT_NE(nullptr, mp);
    ASSERT_EQ(PT_PROTO_COMPLETED, mp->conf_state);
    const pid_t pid = mox_process_get_pid(mp->process_handle);
    pt_free_all();
    EXPECT_EQ(nullptr, pt_get_managed_proxy_list_());
    EXPECT_EQ(nullptr, transport_get_by_name("shuffle"));
    EXPECT_TRUE(wait_until_reaped(pid));
}

TEST_F(RealProxy, UnconfirmedOutgoingProxyIsTerminated)
{
    or_options_t *o = get_options_mutable();
    o->Socks5Proxy = mox_strdup("x");
    o->Socks5ProxyAddr = addr_of("127.0.0.1");
    o->Socks5ProxyPort = 1080;
    const std::string cmd = write_script("client-proxy", CLIENT_BODY);
    log_capture cap;
    reload(cmd, {{"shuffle"}});
    run_until_configured();
    EXPECT_EQ(0, smartlist_len(pt_get_managed_proxy_list_()));
    EXPECT_EQ(nullptr, transport_get_by_name("shuffle"));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG,
                           "Managed proxy '" + cmd +
                               "' did not configure the specified outgoing proxy and will be "
                               "terminated."));
    EXPECT_EQ("shuffle|socks5://127.0.0.1:1080\n", asked());
}

TEST_F(RealProxy, ServerProxyPublishesItsTransports)
{
    or_options_t *o = get_options_mutable();
    o->Socks5Proxy = mox_strdup("x"); /* server proxies are not asked to confirm it */
    o->Address = mox_strdup("192.0.2.7"); /* what the relay publishes */
    reset_last_resolved_addr();
    const std::string cmd = write_script(
        "server-proxy", "printf 'VERSION 1\\nSMETHOD shuffle 127.0.0.1:4000 ARGS:a=b\\n"
                        "SMETHOD braid 0.0.0.0:4001\\nSMETHODS DONE\\n'");
    log_capture cap;
    mark_transport_list();
    pt_prepare_proxy_list_for_config_read();
    names n({"shuffle", "braid"});
    pt_kickstart_proxy(n.sl, make_argv({cmd}), 1);
    sweep_transport_list();
    sweep_proxy_list();
    EXPECT_EQ(nullptr, get_transport_proxy_ports()); /* not completed yet */
    run_until_configured();
    managed_proxy_t *mp = only_proxy();
    ASSERT_NE(nullptr, mp);
    ASSERT_EQ(PT_PROTO_COMPLETED, mp->conf_state);
    EXPECT_EQ(1, cap.count(LOG_NOTICE, LD_GENERAL,
                           "Registered server transport 'shuffle' at '127.0.0.1:4000'"));
    EXPECT_EQ(nullptr, transport_get_by_name("shuffle")); /* not a client transport */
    EXPECT_EQ("127.0.0.1:4000", take(get_stored_bindaddr_for_server_transport("shuffle")));

    /* A transport bound to every address is published at the relay's own address. */
    EXPECT_EQ("transport shuffle 127.0.0.1:4000 a=b\ntransport braid 192.0.2.7:4001\n",
              take(pt_get_extra_info_descriptor_string()));
    smartlist_t *ports = get_transport_proxy_ports();
    ASSERT_NE(nullptr, ports);
    const std::vector<std::string> expected = {"4000:4000", "4001:4001"};
    EXPECT_EQ(expected, to_vector(ports));
    reset_last_resolved_addr();
}

/* A client transport that only shares its name with a proxy's transport survives that proxy's
 * restart: the restart takes away what the proxy itself registered, and a server proxy
 * registers no client transport, nor does a client proxy whose transport lost to a configured
 * one at another place. */
TEST_F(RealProxy, RestartKeepsOtherClientTransportOfTheSameName)
{
    const char *const server_body =
        "out='VERSION 1\\n'\n"
        "port=4000\n"
        "for n in $(echo \"$MOX_PT_SERVER_TRANSPORTS\" | tr , ' '); do\n"
        "  out=\"${out}SMETHOD $n 127.0.0.1:$port\\n\"; port=$((port+1))\n"
        "done\n"
        "printf \"${out}SMETHODS DONE\\n\"";
    const struct {
        const char *script;
        const char *body;
        int is_server;
    } cases[] = {{"server-proxy", server_body, 1}, {"client-proxy", CLIENT_BODY, 0}};
    const mox_addr_t client_addr = addr_of("127.0.0.1");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        const std::string cmd = write_script(c.script, c.body);
        /* One reload: the client line of shuffle, and the proxy with the names given. */
        auto reload_with = [&](std::initializer_list<const char *> proxy_names) {
            mark_transport_list();
            pt_prepare_proxy_list_for_config_read();
            ASSERT_LE(0, transport_add_from_config(&client_addr, 1080, "shuffle", 3));
            names n(proxy_names);
            pt_kickstart_proxy(n.sl, make_argv({cmd}), c.is_server);
            sweep_transport_list();
            sweep_proxy_list();
            if (pt_proxies_configuration_pending())
                pt_configure_remaining_proxies();
        };
        log_capture cap;
        reload_with({"shuffle"});
        run_until_configured();
        ASSERT_NE(nullptr, only_proxy());
        ASSERT_EQ(PT_PROTO_COMPLETED, only_proxy()->conf_state);
        ASSERT_NE(nullptr, transport_get_by_name("shuffle"));

        reload_with({"shuffle", "braid"});
        EXPECT_EQ(1, cap.count(LOG_INFO, LD_GENERAL,
                               "Preparing managed proxy '" + cmd + "' for restart."));
        const transport_t *t = transport_get_by_name("shuffle");
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(1080, t->port);
        EXPECT_EQ(3, t->socks_version);
        run_until_configured();
        ASSERT_EQ(PT_PROTO_COMPLETED, only_proxy()->conf_state);
        ASSERT_NE(nullptr, transport_get_by_name("shuffle"));
        EXPECT_EQ(1080, transport_get_by_name("shuffle")->port);

        /* The lines are gone: nothing is left for the next case. */
        mark_transport_list();
        pt_prepare_proxy_list_for_config_read();
        sweep_transport_list();
        sweep_proxy_list();
        EXPECT_EQ(nullptr, transport_get_by_name("shuffle"));
    }
    EXPECT_EQ("shuffle|\nshuffle,braid|\nshuffle|\nshuffle,braid|\n", asked());
}

TEST_F(RealProxy, BrokenAndUnlaunchableProxiesAreDestroyed)
{
    const std::string cmd = write_script("bad-proxy", "printf 'VERSION 2\\n'");
    log_capture cap;
    reload(cmd, {{"shuffle"}});
    run_until_configured();
    EXPECT_EQ(0, smartlist_len(pt_get_managed_proxy_list_()));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG, "We only support version '1'"));

    reload(dir + "/does-not-exist", {{"shuffle"}});
    EXPECT_EQ(0, smartlist_len(pt_get_managed_proxy_list_()));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_GENERAL,
                           "Managed proxy at '" + dir + "/does-not-exist' failed at launch."));
    EXPECT_FALSE(pt_proxies_configuration_pending());

    /* A proxy that exits before answering breaks on the closed stream. */
    const std::string quitter = dir + "/quitter";
    {
        std::ofstream f(quitter);
        f << "#!/bin/sh\nexit 0\n";
    }
    chmod(quitter.c_str(), 0755);
    reload(quitter, {{"shuffle"}});
    run_until_configured();
    EXPECT_EQ(0, smartlist_len(pt_get_managed_proxy_list_()));
    EXPECT_EQ(1,
              cap.count(LOG_WARN, LD_GENERAL, "Most probably the managed proxy stopped running."));
}

} // namespace
