/*
 * Checks the role predicates against tables, one row per combination of options. Most tests fill a
 * zeroed options record with the row's values and pass it straight to the predicate, so no option
 * parsing takes part. The proxy test differs: it applies port configuration text through
 * configure_ports, because proxy_mode answers from that shared state, and it frees the state at
 * the end.
 */
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/config/config.h"
#include "or/config/config_ports.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/util.h"
#include "or/or.h"
#include "support/test_options.h"

namespace
{

/* A zeroed record with the given role-relevant members. */
struct Opts {
    or_options_t o;
    Opts() { memset(&o, 0, sizeof(o)); }
};

// The result may be compared with null but must not be dereferenced, since it points at a single
// char. The char is static so that the address stays valid after the return.
config_line_t *fake_line()
{
    /* Only the pointer's presence is read by the role tests. */
    static char dummy;
    return reinterpret_cast<config_line_t *>(&dummy);
}

TEST(Roles, ServerModeTable)
{
    // Either ORPort_set or a listen address makes a server, and ClientOnly overrides both. Row {0,
    // 1, 0, 1, 1, 0} is a bridge: still a server, but not a public one.
    struct {
        int client_only, orport_set, has_listen_addr, bridge;
        int server, public_server;
    } cases[] = {
        {0, 0, 0, 0, 0, 0}, {0, 1, 0, 0, 1, 1}, {0, 0, 1, 0, 1, 1}, {1, 1, 0, 0, 0, 0},
        {1, 0, 1, 0, 0, 0}, {0, 1, 0, 1, 1, 0}, {1, 1, 1, 1, 0, 0},
    };
    for (const auto &c : cases) {
        Opts opts;
        opts.o.ClientOnly = c.client_only;
        opts.o.ORPort_set = c.orport_set;
        opts.o.ORListenAddress = c.has_listen_addr ? fake_line() : nullptr;
        opts.o.BridgeRelay = c.bridge;
        EXPECT_EQ(c.server, server_mode(&opts.o)) << c.client_only << c.orport_set;
        EXPECT_EQ(c.public_server, public_server_mode(&opts.o));
    }
}


TEST(Roles, ProxyModeFollowsConfiguredClientPorts)
{
    struct {
        const char *ports;
        int expected;
    } cases[] = {
        /* The default SOCKS port alone makes a client proxy. */
        {"", 1},
        {"SocksPort 0\n", 0},
        {"SocksPort 0\nORPort 9001\nDirPort 9030\nControlPort 9051\n", 0},
        {"SocksPort 0\nTransPort 9040\n", 1},
        {"SocksPort 0\nNATDPort 9041\n", 1},
        {"SocksPort 0\nDNSPort 5353\n", 1},
        {"SocksPort 9150\nORPort 9001\n", 1},
        {"SocksPort auto\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ports);
        ASSERT_NO_FATAL_FAILURE(configure_ports(c.ports));
        /* The options record passed in is not what answers: its *_set bits say otherwise. */
        Opts opts;
        // Both bits are set to the opposite of the expected answer, so a proxy_mode that read the
        // record would fail in each row.
        opts.o.SocksPort_set = !c.expected;
        opts.o.DNSPort_set = !c.expected;
        EXPECT_EQ(c.expected, proxy_mode(&opts.o));
    }
    // With the applied ports gone the answer must be 0, even though the record below claims a
    // SOCKS port.
    config_ports_free_all();
    Opts none;
    none.o.SocksPort_set = 1;
    EXPECT_EQ(0, proxy_mode(&none.o)) << "no ports applied yet";
}

TEST(Roles, DirServerModeTable)
{
    // Without a DirPort the rate decides: 51200 passes and 51199 does not. A nonzero relay rate
    // can lower it, so 1u << 30 with a relay rate of 51199 fails, while a relay rate of 0 is
    // ignored.
    struct {
        int dircache, dirport_set, client_only, orport_set;
        uint64_t bwrate, relay_bwrate;
        int expected;
    } cases[] = {
        {1, 1, 0, 0, 0, 0, 1},
        /* ClientOnly stops server_mode, but a configured DirPort still serves. */
        {1, 1, 1, 1, 0, 0, 1},
        {0, 1, 0, 1, 1u << 30, 0, 0},
        {1, 0, 0, 1, 51200, 0, 1},
        {1, 0, 0, 1, 51199, 0, 0},
        {1, 0, 0, 1, 1u << 30, 51199, 0},
        {1, 0, 0, 1, 1u << 30, 51200, 1},
        {1, 0, 1, 1, 1u << 30, 0, 0},
        {1, 0, 0, 0, 1u << 30, 0, 0},
    };
    for (const auto &c : cases) {
        Opts opts;
        opts.o.DirCache = c.dircache;
        opts.o.DirPort_set = c.dirport_set;
        opts.o.ClientOnly = c.client_only;
        opts.o.ORPort_set = c.orport_set;
        opts.o.BandwidthRate = c.bwrate;
        opts.o.RelayBandwidthRate = c.relay_bwrate;
        EXPECT_EQ(c.expected, dir_server_mode(&opts.o))
            << c.dircache << c.dirport_set << c.client_only << " " << c.bwrate << " "
            << c.relay_bwrate;
    }
}

TEST(Roles, AuthorityTests)
{
    /* auth, v3, bridge -> v3mode, any_main, nonhidserv, handles(-1), handles(0), handles(2),
     * handles(1), publishes, tests_reach, bridge_mode */
    struct {
        // In these rows publishes equals nonhidserv except where bmode is 1, which turns it off.
        // Row 0, 1, 0 shows that any_main needs only the v3 flag, while v3mode needs auth as well.
        int auth, v3, bridge;
        int v3mode, any_main, nonhidserv, h_any, h_gen, h_bridge, h_ctl, publishes, tests, bmode;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {1, 1, 0, 1, 1, 1, 1, 1, 0, 0, 1, 1, 0},
        {0, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0},
        /* BridgeAuthoritativeDir without AuthoritativeDir. */
        {0, 0, 1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 0},
        {1, 0, 1, 0, 0, 1, 1, 0, 1, 0, 0, 1, 1},
        {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1},
    };
    for (const auto &c : cases) {
        Opts opts;
        opts.o.AuthoritativeDir = c.auth;
        opts.o.V3AuthoritativeDir = c.v3;
        opts.o.BridgeAuthoritativeDir = c.bridge;
        SCOPED_TRACE(testing::Message() << c.auth << c.v3 << c.bridge);
        EXPECT_EQ(c.auth, authdir_mode(&opts.o));
        EXPECT_EQ(c.v3mode, authdir_mode_v3(&opts.o));
        EXPECT_EQ(c.any_main, authdir_mode_any_main(&opts.o));
        EXPECT_EQ(c.nonhidserv, authdir_mode_any_nonhidserv(&opts.o));
        // A purpose of -1 asks about descriptors of any kind, so the answer matches nonhidserv in
        // each row.
        EXPECT_EQ(c.h_any, authdir_mode_handles_descs(&opts.o, -1));
        EXPECT_EQ(c.h_gen, authdir_mode_handles_descs(&opts.o, ROUTER_PURPOSE_GENERAL));
        EXPECT_EQ(c.h_bridge, authdir_mode_handles_descs(&opts.o, ROUTER_PURPOSE_BRIDGE));
        EXPECT_EQ(c.h_ctl, authdir_mode_handles_descs(&opts.o, ROUTER_PURPOSE_CONTROLLER));
        EXPECT_EQ(c.publishes, authdir_mode_publishes_statuses(&opts.o));
        EXPECT_EQ(c.tests, authdir_mode_tests_reachability(&opts.o));
        EXPECT_EQ(c.bmode, authdir_mode_bridge(&opts.o));
    }
}

} // namespace
