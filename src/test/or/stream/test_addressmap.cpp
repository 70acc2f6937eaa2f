/*
 * Drives the address map through its public calls and checks the rewritten text, stored expiry,
 * listings and log lines. The map, the options and the cached clock are process-wide state, so the
 * base fixture builds options and map afresh for each test and takes them down again; one derived
 * fixture adds virtual networks, another a client connection and a fixed clock. Expiry values
 * carry meaning throughout: 0 marks a configured mapping, 1 one that stays until it is removed,
 * and anything larger is a time in seconds at which addressmap_clean() drops the entry.
 */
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
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/nodelist/routerset.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

// Crypto is set up once for the whole run, before the first test and its fixture, and taken down
// after the last one. A fatal failure in SetUp here keeps the tests from running on a half-started
// library.
class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
// The variable exists so that registration happens during static initialisation, before the tests
// are run. GoogleTest takes ownership of the environment, so it must not be deleted here.
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

// Base fixture: GoogleTest makes a new object for each test, but the state under test is global,
// so isolation rests on SetUp and TearDown and not on members. The static helpers hide the buffer
// and ownership rules of the C interface.
class AddressmapTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure inside a called function only returns from that function; this wrapper
        // makes SetUp stop too, so the map is not initialised without options.
        ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent-mox-test-dir"));
        addressmap_init();
    }
    void TearDown() override
    {
        // The map goes first, while the options still exist. The option fields below must be
        // released before config_free_all(), since they are reached through the options object.
        addressmap_free_all();
        or_options_t *o = get_options_mutable();
        if (o->AutomapHostsSuffixes) {
            // The list holds plain pointers and does not free its strings, so each element is
            // freed before the list. Tests that add suffixes must therefore add heap copies.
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
    // Rewriting happens in place, so the address is copied into a local buffer and the result
    // returned as a string. Input beyond 255 characters would be cut. The default flags set the
    // low eight bits, which lets through the sources used in these tests. The return value is
    // dropped; tests that need it call addressmap_rewrite() themselves. Note that the C call takes
    // the expiry before the source.
    static std::string rewrite(const char *addr, unsigned flags = 0xff,
                               addressmap_entry_source_t *src = nullptr, time_t *exp = nullptr)
    {
        char buf[256];
        strlcpy(buf, addr, sizeof(buf));
        addressmap_rewrite(buf, sizeof(buf), flags, exp, src);
        return buf;
    }
    // addressmap_register() takes ownership of the target, hence the heap copy that is never freed
    // here. A null target is passed on as null, which asks for the mapping to be removed.
    static void reg(const char *from, const char *to, time_t expires, addressmap_entry_source_t src,
                    int wc_from = 0, int wc_to = 0)
    {
        addressmap_register(from, to ? mox_strdup(to) : nullptr, expires, src, wc_from, wc_to);
    }
    // Returns the mappings whose expiry lies between lo and hi, both included. The list is sorted
    // so that tests can compare it with a literal vector without depending on the map's order. The
    // strings belong to the caller and are freed once copied.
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

// With both wildcard flags set only the matching suffix is swapped: "host.example.com" keeps
// "host." and gets "example.net". With just the first flag the whole name is replaced, so
// "x.sub.test" becomes "final.test". A suffix matches only at a dot, which is why "notexample.com"
// is left alone.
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
    // The helper returns std::string, so this compares text and not pointers.
    for (const auto &c : cases)
        EXPECT_EQ(c.out, rewrite(c.in, c.flags)) << c.in << " " << c.flags;
}

TEST_F(AddressmapTest, ExitSourceAndExpiry)
{
    reg("h.test", "h.test.relay.exit", 5000, ADDRMAPSRC_TRACKEXIT);
    // Both outputs start with values the rewrite must not leave behind. The second look-up reuses
    // them while they hold TRACKEXIT and 5000, so it also proves that a miss overwrites them.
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

// Each rewrite flips between the two names: odd steps give b.loop, even steps a.loop. The call
// still reports 1, because rewriting did take place even though it was cut short.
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
    // An expiry above 1 makes this a timed mapping, and the key is already taken, so the new
    // target is refused and "first.test" stays.
    reg("x.test", "timed.test", 100, ADDRMAPSRC_DNS);
    EXPECT_EQ("first.test", rewrite("x.test"));
    // Expiry 1 is not a timed mapping, so this one does replace the configured target.
    reg("x.test", "ctl.test", 1, ADDRMAPSRC_CONTROLLER);
    EXPECT_EQ("ctl.test", rewrite("x.test"));
    // The target equals the key apart from case, so it counts as mapping the name to itself, and
    // that deletes the entry. Removing a key that was never there, as with y.test below, creates
    // nothing.
    reg("x.test", "X.TEST", 1, ADDRMAPSRC_CONTROLLER);
    EXPECT_FALSE(addressmap_have_mapping("x.test", 0));
    EXPECT_EQ("x.test", rewrite("x.test"));
    reg("y.test", nullptr, 0, ADDRMAPSRC_ZOVOR);
    EXPECT_FALSE(addressmap_have_mapping("y.test", 0));
}

// Looking up a tracked exit with a non-zero second argument pushes its expiry to the cached clock
// plus that many seconds; with 0 the call is a plain query.
TEST_F(AddressmapTest, HaveMappingLowerCasesAndRenewsTrackExit)
{
    reg("track.test", "track.test.n.exit", 10, ADDRMAPSRC_TRACKEXIT);
    EXPECT_TRUE(addressmap_have_mapping("TRACK.Test", 0));
    EXPECT_FALSE(addressmap_have_mapping("other.test", 0));
    // The renewal reads the cached clock, so it is set by hand to make the new expiry exact:
    // 1000000 + 60 = 1000060, in place of the original 10.
    update_approx_time(1000000);
    EXPECT_TRUE(addressmap_have_mapping("track.test", 60));
    // A lower bound of 2 leaves out the special values 0 and 1, so only entries with a real expiry
    // time are counted.
    auto m = mappings(2, (time_t)LLONG_MAX, 0);
    ASSERT_EQ(1u, m.size());
    /* The renewed entry expires at now + 60, so a clean at now + 59 keeps it. */
    addressmap_clean(1000059);
    EXPECT_TRUE(addressmap_have_mapping("track.test", 0));
    // An entry goes when the clock reaches its expiry, not one second after.
    addressmap_clean(1000060);
    EXPECT_FALSE(addressmap_have_mapping("track.test", 0));
}

// The two clearing calls pick entries by stored expiry. The transient one takes real times and
// leaves 0 and 1; the configured one takes only 0. The automatic entry outlives the first call
// although it was registered with 2, because that value is not kept.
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

// With expiry requested, 0 and 1 are both printed as NEVER, and a real time is quoted because it
// contains a space: 86400 seconds is exactly one day after the epoch. Wildcard sides get their
// "*." back, though they are registered without it.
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

// A larger prefix length means a smaller network, so /16 is the tightest IPv4 network accepted and
// /40 the tightest IPv6 one. An address without a prefix length is turned down with the same
// message as one that is too small. IPv6 networks may be written with or without brackets. The
// third argument is 1, so nothing is installed.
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
        // Reset for each row: success must leave it null, while a failure stores a heap string
        // that the caller has to free.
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
    // The host-name form is recognised by its ".virtual" ending alone, in any case, and needs no
    // network.
    EXPECT_TRUE(address_is_in_virtual_range("abcdefghijklmnop.VIRTUAL"));
    EXPECT_FALSE(address_is_in_virtual_range("127.192.0.5"));
    // The third argument asks for validation only, so the range test that follows still fails. The
    // same call with 0 installs the network.
    ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 1, nullptr));
    EXPECT_FALSE(address_is_in_virtual_range("127.192.0.5"));
    ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0, nullptr));
    ASSERT_EQ(0, parse_virtual_addr_network("[FE80::]/10", AF_INET6, 0, nullptr));
    EXPECT_TRUE(address_is_in_virtual_range("127.192.0.5"));
    EXPECT_TRUE(address_is_in_virtual_range("127.255.255.254"));
    EXPECT_FALSE(address_is_in_virtual_range("127.0.0.1"));
    EXPECT_TRUE(address_is_in_virtual_range("[fe80::1]"));
    // For IPv6 the same prefix length covers fe80 to febf in the first group, so this is near the
    // upper end. Brackets are optional in the address too.
    EXPECT_TRUE(address_is_in_virtual_range("febf::1"));
    EXPECT_FALSE(address_is_in_virtual_range("[2001:db8::1]"));
    EXPECT_FALSE(address_is_in_virtual_range("example.com"));
}

// Letters, digits, dots, hyphens and underscores pass, as do address literals. The second argument
// chooses which option can lift the check.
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
    // This option affects only calls whose second argument is 1; with 0 the address stays invalid
    // until ServerDNSAllowNonRFC953Hostnames is set as well.
    get_options_mutable()->AllowNonRFC953Hostnames = 1;
    EXPECT_EQ(0, address_is_invalid_destination("with space", 1));
    EXPECT_EQ(1, address_is_invalid_destination("with space", 0));
    get_options_mutable()->ServerDNSAllowNonRFC953Hostnames = 1;
    EXPECT_EQ(0, address_is_invalid_destination("with space", 0));
}

TEST_F(AddressmapTest, ShouldAutomap)
{
    or_options_t *o = get_options_mutable();
    // Suffixes already in the options would blur the result, so the list is emptied first. It is
    // cleared and not freed, because the option must keep pointing at a valid list for the calls
    // below and for TearDown.
    SMARTLIST_FOREACH(o->AutomapHostsSuffixes, char *, cp, mox_free(cp));
    smartlist_clear(o->AutomapHostsSuffixes);
    EXPECT_FALSE(addressmap_address_should_automap("x.onion", o));
    smartlist_split_string(o->AutomapHostsSuffixes, ".onion,.exit", ",", 0, 0);
    EXPECT_TRUE(addressmap_address_should_automap("abc.ONION", o));
    EXPECT_TRUE(addressmap_address_should_automap("a.b.exit", o));
    EXPECT_FALSE(addressmap_address_should_automap("example.com", o));
    // A lone dot as suffix matches every address, so a name refused just before is now accepted.
    // It is added as a heap copy because TearDown frees each element.
    smartlist_add(o->AutomapHostsSuffixes, mox_strdup("."));
    EXPECT_TRUE(addressmap_address_should_automap("example.com", o));
}

// The suffix test looks at the target of an automatic entry, not at its key. Both keys here lie in
// the virtual network, so only "plain.example" is out of place, as it matches no suffix.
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
    // With automapping off no automatic entry is valid any longer, so the one that passed before
    // goes as well. The controller's mapping is not touched either time.
    o->AutomapHostsOnResolve = 0;
    addressmap_clear_invalid_automaps(o);
    EXPECT_FALSE(addressmap_have_mapping("127.192.0.7", 0));
    EXPECT_TRUE(addressmap_have_mapping("ctl.test", 0));
}

TEST_F(AddressmapTest, ExcludedTrackExitHostsNeedKnownExits)
{
    or_options_t *o = get_options_mutable();
    // Both targets name the same exit, so the different outcomes below come from the source of the
    // mapping and not from its text.
    reg("track.test", "track.test.gone.exit", 5000, ADDRMAPSRC_TRACKEXIT);
    reg("conf.test", "c.test.gone.exit", 0, ADDRMAPSRC_ZOVOR);
    /* Neither set: nothing happens. */
    addressmap_clear_excluded_trackexithosts(o);
    EXPECT_TRUE(addressmap_have_mapping("track.test", 0));
    // This hands the set to the options; TearDown frees it from there.
    o->ExitNodes = routerset_new();
    ASSERT_EQ(0, routerset_parse(o->ExitNodes, "someexit", "ExitNodes"));
    /* The exit named by the mapping is no known relay: the pin goes; other sources stay. */
    addressmap_clear_excluded_trackexithosts(o);
    EXPECT_FALSE(addressmap_have_mapping("track.test", 0));
    EXPECT_TRUE(addressmap_have_mapping("conf.test", 0));
}

// Adds an IPv4 and an IPv6 virtual network to the base set-up. They have to be installed for each
// test, because addressmap_free_all() in TearDown forgets them.
class VirtualAddressTest : public AddressmapTest
{
  protected:
    void SetUp() override
    {
        AddressmapTest::SetUp();
        ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0, nullptr));
        ASSERT_EQ(0, parse_virtual_addr_network("[FE80::]/10", AF_INET6, 0, nullptr));
    }
    // The name is passed as a heap copy that the map takes over, while the returned address still
    // belongs to the map. Copying it at once lets tests keep the text after the entry is removed.
    // Failure, reported as null, becomes an empty string.
    static std::string virt(int type, const char *name)
    {
        const char *v = addressmap_register_virtual_address(type, mox_strdup(name));
        return v ? v : "";
    }
};

TEST_F(VirtualAddressTest, EachTypeIsInRangeAndLeadsToTheName)
{
    struct {
        int type;
        const char *name;
        size_t len_min, len_max;
    } cases[] = {
        {VIRTADDR_TYPE_IPV4, "ipv4.onion", 11, 15},
        {VIRTADDR_TYPE_IPV6, "ipv6.onion", 6, 41},
        {VIRTADDR_TYPE_HOSTNAME, "host.onion", 24, 24},
    };
    for (const auto &c : cases) {
        std::string v = virt(c.type, c.name);
        ASSERT_FALSE(v.empty()) << c.type;
        EXPECT_TRUE(address_is_in_virtual_range(v.c_str())) << v;
        EXPECT_GE(v.size(), c.len_min) << v;
        EXPECT_LE(v.size(), c.len_max) << v;
        EXPECT_EQ(c.name, rewrite(v.c_str(), AMR_FLAG_USE_AUTOMAP)) << v;
        EXPECT_EQ(v, rewrite(v.c_str(), AMR_FLAG_USE_MAPADDRESS)) << "needs the automap flag";
        /* Asking again for the same name reuses the address. */
        EXPECT_EQ(v, virt(c.type, c.name));
    }
    // The name was served in the loop, so this returns the same address again and adds no entry.
    // That is why the count at the end is three although five requests follow the first ones.
    std::string host = virt(VIRTADDR_TYPE_HOSTNAME, "host.onion");
    EXPECT_EQ(".virtual", host.substr(16));
    EXPECT_EQ(std::string::npos,
              host.substr(0, 16).find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"));
    EXPECT_EQ('[', virt(VIRTADDR_TYPE_IPV6, "ipv6.onion")[0]);
    /* Automatic entries are permanent and listed as such. */
    EXPECT_EQ(3u, mappings(1, 1, 0).size());
}

TEST_F(VirtualAddressTest, IPv4NeverEndsInZeroOrBroadcast)
{
    // Addresses are drawn at random, so one draw proves little. If all 256 endings were equally
    // likely, 300 draws would hit 0 or 255 about nine times in ten. Each name is different because
    // a repeated one would just get its old address back.
    for (int i = 0; i < 300; ++i) {
        std::string name = "n" + std::to_string(i) + ".onion";
        std::string v = virt(VIRTADDR_TYPE_IPV4, name.c_str());
        ASSERT_FALSE(v.empty());
        ASSERT_TRUE(address_is_in_virtual_range(v.c_str())) << v;
        std::string last = v.substr(v.rfind('.') + 1);
        EXPECT_NE("0", last) << v;
        EXPECT_NE("255", last) << v;
    }
}

TEST_F(VirtualAddressTest, UnsupportedTypeAndNoNetworkFail)
{
    log_capture logs;
    // An unknown type is refused with a warning, and the name must not be left in the map.
    EXPECT_EQ("", virt(5, "x.onion"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Called with unsupported address type (5)"));
    EXPECT_FALSE(addressmap_have_mapping("x.onion", 0));
    addressmap_free_all(); /* forgets the installed networks too */
    // The map is initialised again because the calls below and TearDown still use it. With no
    // network installed an IPv4 request has nothing to draw from and must fail without leaving an
    // entry.
    addressmap_init();
    EXPECT_EQ("", virt(VIRTADDR_TYPE_IPV4, "y.onion"));
    EXPECT_EQ(0u, mappings(0, (time_t)LLONG_MAX, 0).size());
}

TEST_F(VirtualAddressTest, FullNetworkRunsOut)
{
    // Replaces the fixture's /10 with the smallest network allowed, so that it can be filled: 256
    // third octets times 254 last octets gives 65024 keys. The last octets 0 and 255 are skipped
    // because they are never handed out.
    ASSERT_EQ(0, parse_virtual_addr_network("10.7.0.0/16", AF_INET, 0, nullptr));
    /* Take every address that a draw could give. */
    for (int a = 0; a < 256; ++a)
        for (int b = 1; b < 255; ++b) {
            char key[32];
            snprintf(key, sizeof(key), "10.7.%d.%d", a, b);
            // Expiry 1 puts all these entries in one window, so a single call can remove them
            // later.
            reg(key, "taken.example", 1, ADDRMAPSRC_CONTROLLER);
        }
    log_capture logs;
    EXPECT_EQ("", virt(VIRTADDR_TYPE_IPV4, "late.onion"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "Ran out of virtual addresses!"));
    EXPECT_FALSE(addressmap_have_mapping("late.onion", 0));
    /* The failure left no reverse entry behind: once there is room the name is served cleanly. */
    addressmap_get_mappings(nullptr, 1, 1, 0);
    // Passing a null list makes addressmap_get_mappings() delete the entries in the window instead
    // of listing them, so the network is empty again. The earlier warning is dropped to let the
    // next check see only new messages.
    logs.clear();
    EXPECT_TRUE(address_is_in_virtual_range(virt(VIRTADDR_TYPE_IPV4, "late.onion").c_str()));
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "Internal confusion"));
}

/* Every way an automatic entry can go must clear the slot its name keeps for it: the next
 * request for the name is handed a fresh address without confusion, and nothing reads freed
 * memory (AddressSanitizer watches). */
TEST_F(VirtualAddressTest, RemovedAutomapClearsItsReverseSlot)
{
    // Each row is one way of losing an automatic entry, and each is tried with the three address
    // types. The lambdas capture nothing, so they convert to plain function pointers; the last one
    // ignores the address because it acts on the whole map.
    struct {
        const char *what;
        void (*remove)(const std::string &virt);
    } cases[] = {
        {"mapped to itself",
         [](const std::string &v) { reg(v.c_str(), v.c_str(), 1, ADDRMAPSRC_CONTROLLER); }},
        {"null target", [](const std::string &v) { reg(v.c_str(), nullptr, 1, ADDRMAPSRC_CONTROLLER); }},
        {"replaced by a controller",
         [](const std::string &v) { reg(v.c_str(), "else.example", 1, ADDRMAPSRC_CONTROLLER); }},
        {"option clean-up",
         [](const std::string &) {
             get_options_mutable()->AutomapHostsOnResolve = 0;
             addressmap_clear_invalid_automaps(get_options());
         }},
    };
    for (const auto &c : cases) {
        for (int type : {VIRTADDR_TYPE_IPV4, VIRTADDR_TYPE_IPV6, VIRTADDR_TYPE_HOSTNAME}) {
            std::string v1 = virt(type, "gone.onion");
            ASSERT_FALSE(v1.empty());
            c.remove(v1);
            // The old address may now lead nowhere or to "else.example", depending on the row, so
            // the check only rules out the original name.
            EXPECT_NE("gone.onion", rewrite(v1.c_str())) << c.what;
            // Capture starts after the removal, so a warning counted below can only come from the
            // second request for the name.
            log_capture logs;
            std::string v2 = virt(type, "gone.onion");
            EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "Internal confusion")) << c.what;
            EXPECT_EQ("gone.onion", rewrite(v2.c_str(), AMR_FLAG_USE_AUTOMAP)) << c.what;
            reg(v2.c_str(), nullptr, 1, ADDRMAPSRC_CONTROLLER);
            // Empties the map between rounds, including an "else.example" entry left under the
            // first address. Otherwise the next type would start with leftovers.
            addressmap_get_mappings(nullptr, 0, (time_t)LLONG_MAX, 0);
        }
    }
}

// A name keeps a separate reverse slot for each kind of address. Removing the IPv4 entry must
// clear only its own slot; if it dropped the whole record, the host-name request would get a new
// address instead of the old one.
TEST_F(VirtualAddressTest, TwoTypesForOneNameAreIndependent)
{
    std::string v4 = virt(VIRTADDR_TYPE_IPV4, "both.onion");
    std::string host = virt(VIRTADDR_TYPE_HOSTNAME, "both.onion");
    reg(v4.c_str(), nullptr, 1, ADDRMAPSRC_CONTROLLER);
    /* The host-name slot survives the loss of the IPv4 one. */
    EXPECT_EQ(host, virt(VIRTADDR_TYPE_HOSTNAME, "both.onion"));
    reg(host.c_str(), nullptr, 1, ADDRMAPSRC_CONTROLLER);
    log_capture logs;
    EXPECT_FALSE(virt(VIRTADDR_TYPE_HOSTNAME, "both.onion").empty());
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "Internal confusion"));
}

TEST_F(VirtualAddressTest, OptionCleanUpKeepsOnlyWhatTheOptionsWouldMake)
{
    or_options_t *o = get_options_mutable();
    o->AutomapHostsOnResolve = 1;
    SMARTLIST_FOREACH(o->AutomapHostsSuffixes, char *, cp, mox_free(cp));
    smartlist_clear(o->AutomapHostsSuffixes);
    smartlist_add(o->AutomapHostsSuffixes, mox_strdup(".onion"));
    std::string keep = virt(VIRTADDR_TYPE_IPV4, "keep.onion");
    // The suffix in the target is upper case while the option is lower case, so this entry
    // survives only if suffixes are compared without regard to case.
    std::string keep_host = virt(VIRTADDR_TYPE_HOSTNAME, "keep.ONION");
    std::string plain = virt(VIRTADDR_TYPE_IPV4, "plain.example");
    /* An automatic entry whose key is outside the virtual range. */
    reg("198.51.100.7", "odd.onion", 2, ADDRMAPSRC_AUTOMAP);
    reg("ctl.test", "k.test", 1, ADDRMAPSRC_CONTROLLER);
    addressmap_clear_invalid_automaps(o);
    struct {
        std::string key;
        bool kept;
    } cases[] = {
        {keep, true}, {keep_host, true}, {plain, false}, {"198.51.100.7", false}, {"ctl.test", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.kept, addressmap_have_mapping(c.key.c_str(), 0) != 0) << c.key;
    /* The kept name still reuses its address; the dropped one gets a fresh one cleanly. */
    EXPECT_EQ(keep, virt(VIRTADDR_TYPE_IPV4, "keep.onion"));
    log_capture logs;
    // Registering a virtual address does not look at the suffix list, so the name dropped a moment
    // ago can be requested again.
    EXPECT_NE("", virt(VIRTADDR_TYPE_IPV4, "plain.example"));
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "Internal confusion"));
    /* A changed virtual network drops the addresses outside it. */
    ASSERT_EQ(0, parse_virtual_addr_network("10.9.0.0/16", AF_INET, 0, nullptr));
    addressmap_clear_invalid_automaps(o);
    EXPECT_FALSE(addressmap_have_mapping(keep.c_str(), 0));
    EXPECT_TRUE(addressmap_have_mapping(keep_host.c_str(), 0));
}

// Adds a client connection, whose settings decide which answers are cached, and pins the cached
// clock to 1000000 so that expiry times can be written as exact numbers. The connection is made
// after the base set-up and freed before the base tear-down, while options and map still exist.
class DnsCacheTest : public AddressmapTest
{
  protected:
    void SetUp() override
    {
        AddressmapTest::SetUp();
        conn = entry_connection_new(CONN_TYPE_AP, AF_INET);
        update_approx_time(1000000);
    }
    void TearDown() override
    {
        connection_free_(ENTRY_TO_CONN(conn));
        AddressmapTest::TearDown();
    }
    entry_connection_t *conn = nullptr;
};

// An answer is stored only if caching is on for its own family, so an IPv4 answer with only the
// IPv6 switch set leaves no entry. Lifetimes are added to the clock: -1 gives the default of 1800
// seconds, 1 is raised to 60 and 999999 lowered to 10800. IPv6 targets are stored in brackets.
TEST_F(DnsCacheTest, AnswersAreCachedPerFamilyAndExit)
{
    struct {
        const char *name;
        const char *answer;
        bool cache4, cache6;
        const char *exit;
        int ttl;
        const char *key;    /* where it is stored, or null */
        const char *target; /* the stored answer */
        time_t expires;
    } cases[] = {
        {"a.test", "192.0.2.1", true, false, nullptr, 300, "a.test", "192.0.2.1", 1000300},
        {"b.test", "192.0.2.2", false, true, nullptr, 300, nullptr, nullptr, 0},
        {"c.test", "2001:db8::3", false, true, nullptr, -1, "c.test", "[2001:db8::3]", 1001800},
        {"d.test", "2001:db8::4", true, false, nullptr, 300, nullptr, nullptr, 0},
        /* Clipped to the shortest and longest lifetimes. */
        {"e.test", "192.0.2.5", true, true, nullptr, 1, "e.test", "192.0.2.5", 1000060},
        {"f.test", "192.0.2.6", true, true, nullptr, 999999, "f.test", "192.0.2.6", 1010800},
        {"g.test", "192.0.2.7", true, true, "relay", 300, "g.test.relay.exit",
         "192.0.2.7.relay.exit", 1000300},
        /* A literal is not cached as a name. */
        {"192.0.2.8", "192.0.2.8", true, true, nullptr, 300, nullptr, nullptr, 0},
    };
    for (const auto &c : cases) {
        conn->entry_cfg.cache_ipv4_answers = c.cache4;
        conn->entry_cfg.cache_ipv6_answers = c.cache6;
        mox_addr_t a;
        // On success the parser returns the address family, so the check is against -1 and not for
        // 0.
        ASSERT_NE(-1, mox_addr_parse(&a, c.answer));
        client_dns_set_addressmap(conn, c.name, &a, c.exit, c.ttl);
        if (!c.key) {
            EXPECT_FALSE(addressmap_have_mapping(c.name, 0)) << c.name;
            continue;
        }
        // An answer obtained through a named exit is valid for that exit only: it is stored under
        // the name with ".relay.exit" added, and the plain name must stay unmapped.
        EXPECT_FALSE(c.exit && addressmap_have_mapping(c.name, 0)) << c.name;
        addressmap_entry_source_t src;
        time_t exp = 0;
        EXPECT_EQ(c.target, rewrite(c.key, 0xff, &src, &exp)) << c.name;
        EXPECT_EQ(c.expires, exp) << c.name;
    }
    /* A cached IPv4 answer is used only with the IPv4 flag. */
    EXPECT_EQ("a.test", rewrite("a.test", AMR_FLAG_USE_IPV6_DNS | AMR_FLAG_USE_MAPADDRESS));
    /* Expiry goes by the cached clock. */
    addressmap_clean(1000299);
    EXPECT_TRUE(addressmap_have_mapping("a.test", 0));
    addressmap_clean(1000300);
    EXPECT_FALSE(addressmap_have_mapping("a.test", 0));
    // This entry got the default lifetime and runs until 1001800, so the clean that removed its
    // neighbour must leave it alone.
    EXPECT_TRUE(addressmap_have_mapping("c.test", 0));
}

// Only IPv4 caching is on, so the second answer is not stored. Looking it up is then an ordinary
// miss that reports "never", whereas a look-up barred by its flags returns before the expiry is
// written.
TEST_F(DnsCacheTest, ReverseAnswers)
{
    conn->entry_cfg.cache_ipv4_answers = 1;
    conn->entry_cfg.cache_ipv6_answers = 0;
    client_dns_set_reverse_addressmap(conn, "192.0.2.1", "one.example", nullptr, 600);
    client_dns_set_reverse_addressmap(conn, "[2001:db8::1]", "six.example", nullptr, 600);
    client_dns_set_reverse_addressmap(conn, "1.2.0.192.in-addr.arpa", "arpa.example", nullptr,
                                      600);
    struct {
        const char *in;
        unsigned flags;
        int result;
        const char *out;
        time_t expires; /* -1: not written */
    } cases[] = {
        {"192.0.2.1", AMR_FLAG_USE_IPV4_DNS, 1, "one.example", 1000600},
        {"192.0.2.1", AMR_FLAG_USE_IPV6_DNS, 0, "192.0.2.1", -1},
        {"[2001:db8::1]", AMR_FLAG_USE_IPV6_DNS, 0, "[2001:db8::1]", (time_t)LLONG_MAX},
        {"1.2.0.192.in-addr.arpa", 0, 1, "arpa.example", 1000600},
        {"192.0.2.9", AMR_FLAG_USE_IPV4_DNS, 0, "192.0.2.9", (time_t)LLONG_MAX},
    };
    for (const auto &c : cases) {
        char buf[128];
        strlcpy(buf, c.in, sizeof(buf));
        // No real result is -1, so finding it unchanged shows that the call did not write an
        // expiry.
        time_t exp = -1;
        EXPECT_EQ(c.result, addressmap_rewrite_reverse(buf, sizeof(buf), c.flags, &exp)) << c.in;
        EXPECT_STREQ(c.out, buf) << c.in;
        EXPECT_EQ(c.expires, exp) << c.in;
    }
    /* A permanent reverse mapping reports "never". */
    reg("REVERSE[192.0.2.50]", "fixed.example", 1, ADDRMAPSRC_CONTROLLER);
    // Reverse mappings live in the same map under keys of the form "REVERSE[address]", which is
    // how the entry above is found from the bare address. Its stored expiry of 1 must come back as
    // the largest time and not as 1.
    char buf[64] = "192.0.2.50";
    time_t exp = 0;
    EXPECT_EQ(1, addressmap_rewrite_reverse(buf, sizeof(buf), AMR_FLAG_USE_IPV4_DNS, &exp));
    EXPECT_EQ((time_t)LLONG_MAX, exp);
}

// The first failure at 1000000 sets an expiry 1800 seconds ahead, at 1001800. The second, at
// 1001000, raises the count without moving it; otherwise the entry would last until 1002800.
TEST_F(DnsCacheTest, FailureCounterExpiresFromTheFirstFailure)
{
    EXPECT_EQ(1, client_dns_incr_failures("flaky.test"));
    update_approx_time(1001000);
    EXPECT_EQ(2, client_dns_incr_failures("flaky.test"));
    // Clearing resets the count but keeps the entry and its expiry, so the next failure counts as
    // 1 and the entry still goes at 1001800.
    client_dns_clear_failures("flaky.test");
    EXPECT_EQ(1, client_dns_incr_failures("flaky.test"));
    /* A counter has no target: it rewrites nothing and is not listed. */
    EXPECT_EQ("flaky.test", rewrite("flaky.test"));
    EXPECT_TRUE(mappings(0, (time_t)LLONG_MAX, 0).empty());
    addressmap_clean(1001799);
    EXPECT_TRUE(addressmap_have_mapping("flaky.test", 0));
    addressmap_clean(1001800);
    EXPECT_FALSE(addressmap_have_mapping("flaky.test", 0));
}

// The exit name must match as a whole label: "xAAAA" ends in the same letters but is a different
// exit. The d.test mapping goes through the right exit but has another source, so it stays. A null
// exit name clears nothing.
TEST_F(AddressmapTest, ClearTrackExitHostsThroughOneExit)
{
    reg("a.test", "a.test.AAAA.exit", 5000, ADDRMAPSRC_TRACKEXIT);
    reg("b.test", "b.test.BBBB.exit", 5000, ADDRMAPSRC_TRACKEXIT);
    reg("c.test", "c.test.xAAAA.exit", 5000, ADDRMAPSRC_TRACKEXIT);
    reg("d.test", "d.test.AAAA.exit", 0, ADDRMAPSRC_ZOVOR);
    clear_trackexithost_mappings(nullptr);
    EXPECT_TRUE(addressmap_have_mapping("a.test", 0));
    clear_trackexithost_mappings("AAAA");
    struct {
        const char *key;
        bool kept;
    } cases[] = {{"a.test", false}, {"b.test", true}, {"c.test", true}, {"d.test", true}};
    for (const auto &c : cases)
        EXPECT_EQ(c.kept, addressmap_have_mapping(c.key, 0) != 0) << c.key;
}

// Here the wildcard is written into the address as "*." and the call turns it into flags. A target
// may have one only if the source has one too, since otherwise there is no leading part to carry
// over. Refused rows have no look-up, so their last two fields are null.
TEST_F(AddressmapTest, RegisterAutoForms)
{
    struct {
        const char *from, *to;
        int result;
        const char *msg;
        const char *in, *out;
    } cases[] = {
        {"*.example.com", "*.example.net", 0, nullptr, "www.example.com", "www.example.net"},
        {"*.all.test", "one.test", 0, nullptr, "x.y.all.test", "one.test"},
        {"plain.test", "other.test", 0, nullptr, "plain.test", "other.test"},
        {"*", "x.test", -1, "can't remap from or to *", nullptr, nullptr},
        {"x.test", "*", -1, "can't remap from or to *", nullptr, nullptr},
        {"from.test", "*.to.test", -1,
         "can only use wildcard (i.e. '*.') if 'from' address uses wildcard also", nullptr,
         nullptr},
        {"bad.test", "has space", -1, "destination is invalid", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        // Unlike the message from parse_virtual_addr_network(), this one is a const string that
        // the caller does not free.
        const char *msg = nullptr;
        EXPECT_EQ(c.result, addressmap_register_auto(c.from, c.to, 0, ADDRMAPSRC_ZOVOR, &msg))
            << c.from;
        if (c.msg) {
            EXPECT_STREQ(c.msg, msg) << c.from;
        }
        if (c.in) {
            EXPECT_EQ(c.out, rewrite(c.in, AMR_FLAG_USE_MAPADDRESS)) << c.from;
        }
    }
    // A refused registration must not leave a partial entry behind.
    EXPECT_FALSE(addressmap_have_mapping("bad.test", 0));
}

TEST_F(AddressmapTest, LoopWarns)
{
    reg("a.loop", "b.loop", 0, ADDRMAPSRC_ZOVOR);
    reg("b.loop", "a.loop", 0, ADDRMAPSRC_ZOVOR);
    log_capture logs;
    EXPECT_EQ("a.loop", rewrite("a.loop"));
    // One warning is expected for the whole look-up, not one for each rewrite made before the loop
    // is cut.
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "Loop detected: we've rewritten"));
}

} // namespace
