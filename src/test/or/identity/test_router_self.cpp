/*
 * Checks small queries about the relay itself: whether it is advertised as a server, the names of
 * router purposes, the reason its descriptor is dirty, and which addresses and ports a descriptor
 * holds. The first and third work on process-wide state, which router_free_all resets, so those
 * tests call it around their checks. The address test needs no such state and works on two
 * routerinfo_t values built by hand.
 */
#define ROUTER_PRIVATE
#include "or/identity/router_self.h"

#include <gtest/gtest.h>

#include "common/address.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/or.h"
#include "or/relay/router.h"
#include "support/test_addr.h"
#include "support/test_options.h"

namespace
{

TEST(RouterRoles, AdvertisedServerMode)
{
    EXPECT_EQ(0, advertised_server_mode());
    router_set_server_is_advertised_for_testing(1);
    EXPECT_EQ(1, advertised_server_mode());
    // The advertised flag outlives a test, and freeing the router state is what sets it back to 0.
    router_free_all();
    EXPECT_EQ(0, advertised_server_mode());
}

TEST(RouterPurposes, Strings)
{
    EXPECT_STREQ("general", router_purpose_to_string(ROUTER_PURPOSE_GENERAL));
    EXPECT_STREQ("controller", router_purpose_to_string(ROUTER_PURPOSE_CONTROLLER));
    EXPECT_STREQ("bridge", router_purpose_to_string(ROUTER_PURPOSE_BRIDGE));
    EXPECT_STREQ("unknown", router_purpose_to_string(ROUTER_PURPOSE_UNKNOWN));
    // A number outside the known purposes maps to the same text as the unknown purpose instead of
    // failing.
    EXPECT_STREQ("unknown", router_purpose_to_string(77));
    EXPECT_EQ(ROUTER_PURPOSE_GENERAL, router_purpose_from_string("general"));
    EXPECT_EQ(ROUTER_PURPOSE_BRIDGE, router_purpose_from_string("bridge"));
    EXPECT_EQ(ROUTER_PURPOSE_CONTROLLER, router_purpose_from_string("controller"));
    // Matching is exact and depends on case, so "General" is not "general". An empty string is
    // unknown too.
    EXPECT_EQ(ROUTER_PURPOSE_UNKNOWN, router_purpose_from_string("General"));
    EXPECT_EQ(ROUTER_PURPOSE_UNKNOWN, router_purpose_from_string(""));
}

TEST(RouterDescriptor, DirtyReasonKeepsTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent-mox-test-dir"));
    get_options_mutable()->ORPort_set = 1;
    // Clears a reason that an earlier test may have left, since the first reason set is the one
    // that stays.
    router_free_all();
    EXPECT_EQ(nullptr, router_get_descriptor_dirty_reason());
    mark_my_descriptor_dirty("Chosen Or/DirPort changed");
    mark_my_descriptor_dirty("configured managed proxies");
    // The second call does not replace the first reason, so the text tells what first made the
    // descriptor dirty.
    EXPECT_STREQ("Chosen Or/DirPort changed", router_get_descriptor_dirty_reason());
    router_free_all();
    config_free_all();
}

/* ---- A descriptor's addresses ---- */

TEST(RouterAddresses, HasAddrAndOrport)
{
    routerinfo_t with6{}, without6{};
    // The IPv4 address is an integer in host order: 0x01020304 is 1.2.3.4.
    with6.addr = without6.addr = 0x01020304;
    with6.or_port = without6.or_port = 9001;
    with6.ipv6_addr = test_addr("[2001:db8::1]");
    with6.ipv6_orport = 9002;
    mox_addr_make_unspec(&without6.ipv6_addr);
    mox_addr_t unspec;
    mox_addr_make_unspec(&unspec);
    struct {
        mox_addr_t a;
        uint16_t port;
        int has_addr_with6, has_orport_with6, has_addr_without6, has_orport_without6;
    } cases[] = {
        {test_addr("1.2.3.4"), 9001, 1, 1, 1, 1},
        {test_addr("1.2.3.4"), 9002, 1, 0, 1, 0},
        {test_addr("1.2.3.5"), 9001, 0, 0, 0, 0},
        {test_addr("[2001:db8::1]"), 9002, 1, 1, 0, 0},
        {test_addr("[2001:db8::1]"), 9001, 1, 0, 0, 0},
        {test_addr("[2001:db8::2]"), 9002, 0, 0, 0, 0},
        /* The IPv4-mapped form is not the IPv4 address. */
        {test_addr("[::ffff:1.2.3.4]"), 9001, 0, 0, 0, 0},
        /* A descriptor without IPv6 has no unset address. */
        {unspec, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << fmt_addr(&c.a) << ":" << c.port);
        mox_addr_port_t ap;
        ap.addr = c.a;
        ap.port = c.port;
        EXPECT_EQ(c.has_addr_with6, router_has_addr(&with6, &c.a));
        EXPECT_EQ(c.has_orport_with6, router_has_orport(&with6, &ap));
        EXPECT_EQ(c.has_addr_without6, router_has_addr(&without6, &c.a));
        EXPECT_EQ(c.has_orport_without6, router_has_orport(&without6, &ap));
    }

    mox_addr_port_t prim;
    // The primary ORPort is the IPv4 one even though this descriptor also has an IPv6 address and
    // port.
    router_get_prim_orport(&with6, &prim);
    EXPECT_EQ(AF_INET, mox_addr_family(&prim.addr));
    EXPECT_EQ(0x01020304u, mox_addr_to_ipv4h(&prim.addr));
    EXPECT_EQ(9001, prim.port);
}

} // namespace
