#include "or/stream/addressmap.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/routerset.h"
#include "support/test_options.h"

namespace
{

class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

class AddressmapTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent-mox-test-dir"));
        addressmap_init();
    }
    void TearDown() override
    {
        addressmap_free_all();
        or_options_t *o = get_options_mutable();
        if (o->AutomapHostsSuffixes) {
            SMARTLIST_FOREACH(o->AutomapHostsSuffixes, char *, s, mox_free_(s));
            smartlist_free(o->AutomapHostsSuffixes);
        }
        if (o->TrackHostExits) {
            SMARTLIST_FOREACH(o->TrackHostExits, char *, s, mox_free_(s));
            smartlist_free(o->TrackHostExits);
        }
        routerset_free(o->ExitNodes);
        config_free_all();
    }
    static std::string rewrite(const char *addr, unsigned flags = 0xff,
                               addressmap_entry_source_t *src = nullptr, time_t *exp = nullptr)
    {
        char buf[256];
        strlcpy(buf, addr, sizeof(buf));
        addressmap_rewrite(buf, sizeof(buf), flags, exp, src);
        return buf;
    }
    static void reg(const char *from, const char *to, time_t expires, addressmap_entry_source_t src,
                    int wc_from = 0, int wc_to = 0)
    {
        addressmap_register(from, to ? mox_strdup(to) : nullptr, expires, src, wc_from, wc_to);
    }
    static std::vector<std::string> mappings(time_t lo, time_t hi, int want_expiry)
    {
        smartlist_t *sl = smartlist_new();
        addressmap_get_mappings(sl, lo, hi, want_expiry);
        smartlist_sort_strings(sl);
        std::vector<std::string> out;
        SMARTLIST_FOREACH(sl, char *, s, {
            out.emplace_back(s);
            mox_free_(s);
        });
        smartlist_free(sl);
        return out;
    }
};

TEST_F(AddressmapTest, ExactAndWildcardRewrites)
{
    reg("a.example", "b.example", 0, ADDRMAPSRC_ZOVOR);
    reg("example.com", "example.net", 0, ADDRMAPSRC_ZOVOR, 1, 1);
    reg("example.org", "example.org", 0, ADDRMAPSRC_ZOVOR, 1, 0);
    reg("sub.test", "final.test", 0, ADDRMAPSRC_ZOVOR, 1, 0);
    struct {
        const char *in, *out;
    } cases[] = {
        {"a.example", "b.example"},
        {"host.example.com", "host.example.net"},
        {"deep.host.example.com", "deep.host.example.net"},
        /* The name itself is the entry's key, so the exact look-up maps it. */
        {"example.com", "example.net"},
        {"notexample.com", "notexample.com"},
        /* Every subdomain to the name itself, applied to the name: stops at once. */
        {"example.org", "example.org"},
        {"www.example.org", "example.org"},
        {"x.sub.test", "final.test"},
        {"unmapped.test", "unmapped.test"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, rewrite(c.in)) << c.in;
}

TEST_F(AddressmapTest, FlagsGateSources)
{
    reg("conf.test", "c.test", 0, ADDRMAPSRC_ZOVOR);
    reg("auto.test", "a.test", 1, ADDRMAPSRC_AUTOMAP);
    reg("track.test", "track.test.nick.exit", 10, ADDRMAPSRC_TRACKEXIT);
    reg("v4.test", "1.2.3.4", 10, ADDRMAPSRC_DNS);
    reg("v6.test", "[2001:db8::1]", 10, ADDRMAPSRC_DNS);
    reg("name.test", "other.test", 10, ADDRMAPSRC_DNS);
    struct {
        const char *in;
        unsigned flags;
        const char *out;
    } cases[] = {
        {"conf.test", AMR_FLAG_USE_MAPADDRESS, "c.test"},
        {"conf.test", AMR_FLAG_USE_AUTOMAP, "conf.test"},
        {"auto.test", AMR_FLAG_USE_AUTOMAP, "a.test"},
        {"auto.test", AMR_FLAG_USE_MAPADDRESS, "auto.test"},
        {"track.test", AMR_FLAG_USE_TRACKEXIT, "track.test.nick.exit"},
        {"track.test", 0, "track.test"},
        {"v4.test", AMR_FLAG_USE_IPV4_DNS, "1.2.3.4"},
        {"v4.test", AMR_FLAG_USE_IPV6_DNS, "v4.test"},
        {"v6.test", AMR_FLAG_USE_IPV6_DNS, "[2001:db8::1]"},
        {"v6.test", AMR_FLAG_USE_IPV4_DNS, "v6.test"},
        /* DNS answers that are host names are always allowed. */
        {"name.test", 0, "other.test"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, rewrite(c.in, c.flags)) << c.in << " " << c.flags;
}

TEST_F(AddressmapTest, ExitSourceAndExpiry)
{
    reg("h.test", "h.test.relay.exit", 5000, ADDRMAPSRC_TRACKEXIT);
    addressmap_entry_source_t src = ADDRMAPSRC_CONTROLLER;
    time_t exp = 0;
    EXPECT_EQ("h.test.relay.exit", rewrite("h.test", 0xff, &src, &exp));
    EXPECT_EQ(ADDRMAPSRC_TRACKEXIT, src);
    EXPECT_EQ(5000, exp);
    /* Nothing rewritten: no source and "never". */
    EXPECT_EQ("none.test", rewrite("none.test", 0xff, &src, &exp));
    EXPECT_EQ(ADDRMAPSRC_NONE, src);
    EXPECT_EQ((time_t)LLONG_MAX, exp);
}

TEST_F(AddressmapTest, LoopIsCutAfterSixteenRewrites)
{
    reg("a.loop", "b.loop", 0, ADDRMAPSRC_ZOVOR);
    reg("b.loop", "a.loop", 0, ADDRMAPSRC_ZOVOR);
    char buf[64] = "a.loop";
    EXPECT_EQ(1, addressmap_rewrite(buf, sizeof(buf), 0xff, nullptr, nullptr));
    /* Sixteen rewrites starting from a.loop end at a.loop again. */
    EXPECT_STREQ("a.loop", buf);
}

TEST_F(AddressmapTest, TimedMappingNeverReplacesAndSelfMappingRemoves)
{
    reg("x.test", "first.test", 0, ADDRMAPSRC_ZOVOR);
    reg("x.test", "timed.test", 100, ADDRMAPSRC_DNS);
    EXPECT_EQ("first.test", rewrite("x.test"));
    reg("x.test", "ctl.test", 1, ADDRMAPSRC_CONTROLLER);
    EXPECT_EQ("ctl.test", rewrite("x.test"));
    reg("x.test", "X.TEST", 1, ADDRMAPSRC_CONTROLLER);
    EXPECT_FALSE(addressmap_have_mapping("x.test", 0));
    EXPECT_EQ("x.test", rewrite("x.test"));
    reg("y.test", nullptr, 0, ADDRMAPSRC_ZOVOR);
    EXPECT_FALSE(addressmap_have_mapping("y.test", 0));
}

TEST_F(AddressmapTest, HaveMappingLowerCasesAndRenewsTrackExit)
{
    reg("track.test", "track.test.n.exit", 10, ADDRMAPSRC_TRACKEXIT);
    EXPECT_TRUE(addressmap_have_mapping("TRACK.Test", 0));
    EXPECT_FALSE(addressmap_have_mapping("other.test", 0));
    update_approx_time(1000000);
    EXPECT_TRUE(addressmap_have_mapping("track.test", 60));
    auto m = mappings(2, (time_t)LLONG_MAX, 0);
    ASSERT_EQ(1u, m.size());
    /* The renewed entry expires at now + 60, so a clean at now + 59 keeps it. */
    addressmap_clean(1000059);
    EXPECT_TRUE(addressmap_have_mapping("track.test", 0));
    addressmap_clean(1000060);
    EXPECT_FALSE(addressmap_have_mapping("track.test", 0));
}

TEST_F(AddressmapTest, ClearingByWindow)
{
    reg("conf.test", "c.test", 0, ADDRMAPSRC_ZOVOR);
    reg("ctl.test", "k.test", 1, ADDRMAPSRC_CONTROLLER);
    reg("auto.test", "a.test", 2, ADDRMAPSRC_AUTOMAP); /* stored as permanent */
    reg("dns.test", "d.test", 5000, ADDRMAPSRC_DNS);
    EXPECT_EQ((std::vector<std::string>{"auto.test a.test", "conf.test c.test", "ctl.test k.test",
                                        "dns.test d.test"}),
              mappings(0, (time_t)LLONG_MAX, 0));
    addressmap_clear_transient();
    EXPECT_EQ((std::vector<std::string>{"auto.test a.test", "conf.test c.test", "ctl.test k.test"}),
              mappings(0, (time_t)LLONG_MAX, 0));
    addressmap_clear_configured();
    EXPECT_EQ((std::vector<std::string>{"auto.test a.test", "ctl.test k.test"}),
              mappings(0, (time_t)LLONG_MAX, 0));
}

TEST_F(AddressmapTest, ListingForms)
{
    reg("example.com", "example.net", 0, ADDRMAPSRC_ZOVOR, 1, 1);
    reg("ctl.test", "k.test", 1, ADDRMAPSRC_CONTROLLER);
    reg("dns.test", "d.test", 86400, ADDRMAPSRC_DNS);
    EXPECT_EQ(
        (std::vector<std::string>{"*.example.com *.example.net NEVER", "ctl.test k.test NEVER",
                                  "dns.test d.test \"1970-01-02 00:00:00\""}),
        mappings(0, (time_t)LLONG_MAX, 1));
}

TEST_F(AddressmapTest, VirtualNetworkParsing)
{
    struct {
        const char *val;
        sa_family_t family;
        int result;
        const char *msg;
    } cases[] = {
        {"127.192.0.0/10", AF_INET, 0, nullptr},
        {"10.0.0.0/16", AF_INET, 0, nullptr},
        {"10.0.0.0/17", AF_INET, -1, "VirtualAddressNetwork expects a /16 network or larger"},
        {"[FE80::]/10", AF_INET6, 0, nullptr},
        {"FE80::/40", AF_INET6, 0, nullptr},
        {"[FE80::]/41", AF_INET6, -1, "VirtualAddressNetworkIPv6 expects a /40 network or larger"},
        {"[FE80::]/10", AF_INET, -1, "Incorrect address type for VirtualAddressNetwork"},
        {"10.0.0.0/8", AF_INET6, -1, "Incorrect address type for VirtualAddressNetworkIPv6"},
        {"10.0.0.0", AF_INET, -1, "VirtualAddressNetwork expects a /16 network or larger"},
        {"nonsense/8", AF_INET, -1, "Error parsing VirtualAddressNetwork nonsense/8"},
        {"10.0.0.0/x", AF_INET, -1, "Error parsing VirtualAddressNetwork 10.0.0.0/x"},
        {"", AF_INET, -1, "Value not present (Empty) after VirtualAddressNetwork"},
        {nullptr, AF_INET6, -1, "Value not present (NULL) after VirtualAddressNetworkIPv6"},
    };
    for (const auto &c : cases) {
        char *msg = nullptr;
        EXPECT_EQ(c.result, parse_virtual_addr_network(c.val, c.family, 1, &msg))
            << (c.val ? c.val : "(null)");
        if (c.msg)
            EXPECT_STREQ(c.msg, msg);
        else
            EXPECT_EQ(nullptr, msg);
        mox_free(msg);
    }
}

TEST_F(AddressmapTest, VirtualRangeNeedsInstalledNetwork)
{
    EXPECT_TRUE(address_is_in_virtual_range("abcdefghijklmnop.VIRTUAL"));
    EXPECT_FALSE(address_is_in_virtual_range("127.192.0.5"));
    ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 1, nullptr));
    EXPECT_FALSE(address_is_in_virtual_range("127.192.0.5"));
    ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0, nullptr));
    ASSERT_EQ(0, parse_virtual_addr_network("[FE80::]/10", AF_INET6, 0, nullptr));
    EXPECT_TRUE(address_is_in_virtual_range("127.192.0.5"));
    EXPECT_TRUE(address_is_in_virtual_range("127.255.255.254"));
    EXPECT_FALSE(address_is_in_virtual_range("127.0.0.1"));
    EXPECT_TRUE(address_is_in_virtual_range("[fe80::1]"));
    EXPECT_TRUE(address_is_in_virtual_range("febf::1"));
    EXPECT_FALSE(address_is_in_virtual_range("[2001:db8::1]"));
    EXPECT_FALSE(address_is_in_virtual_range("example.com"));
}

TEST_F(AddressmapTest, InvalidDestinations)
{
    struct {
        const char *addr;
        int invalid;
    } cases[] = {
        {"ok-name_1.example", 0}, {"1.2.3.4", 0},    {"[::1]", 0},      {"::1", 0},
        {"with space", 1},        {"slash/name", 1}, {"semi;colon", 1}, {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.invalid, address_is_invalid_destination(c.addr, 1)) << c.addr;
    get_options_mutable()->AllowNonRFC953Hostnames = 1;
    EXPECT_EQ(0, address_is_invalid_destination("with space", 1));
    EXPECT_EQ(1, address_is_invalid_destination("with space", 0));
    get_options_mutable()->ServerDNSAllowNonRFC953Hostnames = 1;
    EXPECT_EQ(0, address_is_invalid_destination("with space", 0));
}

TEST_F(AddressmapTest, ShouldAutomap)
{
    or_options_t *o = get_options_mutable();
    SMARTLIST_FOREACH(o->AutomapHostsSuffixes, char *, cp, mox_free(cp));
    smartlist_clear(o->AutomapHostsSuffixes);
    EXPECT_FALSE(addressmap_address_should_automap("x.onion", o));
    smartlist_split_string(o->AutomapHostsSuffixes, ".onion,.exit", ",", 0, 0);
    EXPECT_TRUE(addressmap_address_should_automap("abc.ONION", o));
    EXPECT_TRUE(addressmap_address_should_automap("a.b.exit", o));
    EXPECT_FALSE(addressmap_address_should_automap("example.com", o));
    smartlist_add(o->AutomapHostsSuffixes, mox_strdup("."));
    EXPECT_TRUE(addressmap_address_should_automap("example.com", o));
}

TEST_F(AddressmapTest, InvalidAutomapsAreCleared)
{
    or_options_t *o = get_options_mutable();
    ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0, nullptr));
    reg("127.192.0.7", "hidden.onion", 1, ADDRMAPSRC_AUTOMAP);
    reg("127.192.0.8", "plain.example", 1, ADDRMAPSRC_AUTOMAP);
    reg("ctl.test", "k.test", 1, ADDRMAPSRC_CONTROLLER);
    o->AutomapHostsOnResolve = 1;
    SMARTLIST_FOREACH(o->AutomapHostsSuffixes, char *, cp, mox_free(cp));
    smartlist_clear(o->AutomapHostsSuffixes);
    smartlist_add(o->AutomapHostsSuffixes, mox_strdup(".onion"));
    addressmap_clear_invalid_automaps(o);
    EXPECT_TRUE(addressmap_have_mapping("127.192.0.7", 0));
    EXPECT_FALSE(addressmap_have_mapping("127.192.0.8", 0));
    EXPECT_TRUE(addressmap_have_mapping("ctl.test", 0));
    o->AutomapHostsOnResolve = 0;
    addressmap_clear_invalid_automaps(o);
    EXPECT_FALSE(addressmap_have_mapping("127.192.0.7", 0));
    EXPECT_TRUE(addressmap_have_mapping("ctl.test", 0));
}

TEST_F(AddressmapTest, ExcludedTrackExitHostsNeedKnownExits)
{
    or_options_t *o = get_options_mutable();
    reg("track.test", "track.test.gone.exit", 5000, ADDRMAPSRC_TRACKEXIT);
    reg("conf.test", "c.test.gone.exit", 0, ADDRMAPSRC_ZOVOR);
    /* Neither set: nothing happens. */
    addressmap_clear_excluded_trackexithosts(o);
    EXPECT_TRUE(addressmap_have_mapping("track.test", 0));
    o->ExitNodes = routerset_new();
    ASSERT_EQ(0, routerset_parse(o->ExitNodes, "someexit", "ExitNodes"));
    /* The exit named by the mapping is no known relay: the pin goes; other sources stay. */
    addressmap_clear_excluded_trackexithosts(o);
    EXPECT_FALSE(addressmap_have_mapping("track.test", 0));
    EXPECT_TRUE(addressmap_have_mapping("conf.test", 0));
}

} // namespace
