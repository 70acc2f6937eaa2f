/*
 * Checks router sets: how a comma-separated list is parsed and printed, and how nicknames,
 * identity digests, address rules and country codes decide membership. Most tests fill a set with
 * routerset_parse, then compare its printed form or ask whether a router, described by loose
 * values or by node structures, belongs to it. Country entries depend on a process-wide table, so
 * tests that load one use a fixture that frees it again, and a set parsed before the table was
 * loaded must be refreshed. Membership results name the kind of entry that matched.
 */
#include "or/nodelist/routerset.h"

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/binascii.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/history/geoip.h"
#include "or/nodelist/nodelist.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/config/config.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"

namespace
{

/* The maps need the process-wide hash key that the cryptographic set-up installs. */
class CryptoEnv : public ::testing::Environment
{
  public:
    // Runs once before all tests of the program, which is why tests without a fixture can use sets
    // too.
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
// Registered while static objects are initialised, before the tests start. GoogleTest takes
// ownership of the environment and deletes it.
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

// 40 hex digits, the length of a 20-byte identity digest.
const char *HEX = "0123456789ABCDEF0123456789ABCDEF01234567";

// Owns a new, empty set and frees it when the test ends, also after a failed ASSERT. A holder must
// not be copied, since both copies would free the same set.
struct SetHolder {
    routerset_t *set = routerset_new();
    ~SetHolder() { routerset_free(set); }
};

// routerset_to_string hands over an allocated string, which is copied and then freed. A null set
// prints as an empty string, as a test below relies on.
std::string to_string(const routerset_t *set)
{
    char *s = routerset_to_string(set);
    std::string r = s;
    mox_free(s);
    return r;
}

TEST(Routerset, ParseKindsAndPrint)
{
    SetHolder h;
    // The stray spaces and the empty item between the two commas must vanish, leaving five
    // entries.
    std::string text = std::string(" nick1 , $") + HEX + ",{US}, 10.0.0.0/8 ,,*:443";
    ASSERT_EQ(0, routerset_parse(h.set, text.c_str(), "TestNodes"));
    EXPECT_EQ(std::string("nick1,$") + HEX + ",{US},10.0.0.0/8,*:443", to_string(h.set));
    EXPECT_EQ(5, routerset_len(h.set));
    EXPECT_EQ(1, smartlist_len(h.set->country_names));
    // The code is stored in lower case, while the printed form above keeps "{US}" as it was
    // written.
    EXPECT_STREQ("us", smartlist_get_as<char>(h.set->country_names, 0));
    /* "*:443" covers both families and is split into two rules. */
    EXPECT_EQ(3, smartlist_len(h.set->policies));
    EXPECT_TRUE(routerset_needs_geoip(h.set));
    // Countries and address rules cannot be listed router by router, so a set that holds them is
    // not a plain list.
    EXPECT_FALSE(routerset_is_list(h.set));
    EXPECT_FALSE(routerset_is_empty(h.set));
}

TEST(Routerset, MembershipResults)
{
    SetHolder h;
    std::string text = std::string("Nick1,") + HEX + ",10.0.0.0/8,*:443";
    ASSERT_EQ(0, routerset_parse(h.set, text.c_str(), "TestNodes"));
    char digest[DIGEST_LEN];
    ASSERT_EQ(0, base16_decode(digest, sizeof(digest), HEX, 40));
    char other[DIGEST_LEN] = {1};
    mox_addr_t in_net, outside, v6;
    mox_addr_from_ipv4h(&in_net, 0x0a010203);
    mox_addr_from_ipv4h(&outside, 0xc0000201);
    struct in6_addr in6;
    ASSERT_EQ(1, mox_inet_pton(AF_INET6, "2001:db8::1", &in6));
    mox_addr_from_in6(&v6, &in6);

    /* Nicknames match whatever their case; "$" and bare hex name the same identity. */
    EXPECT_EQ(ROUTERSET_MATCH_NAME, routerset_contains(h.set, nullptr, 0, "nICK1", nullptr, -1));
    EXPECT_EQ(ROUTERSET_MATCH_NAME, routerset_contains(h.set, nullptr, 0, nullptr, digest, -1));
    EXPECT_EQ(ROUTERSET_NO_MATCH, routerset_contains(h.set, nullptr, 0, "nick2", other, -1));
    EXPECT_EQ(ROUTERSET_MATCH_ADDRESS,
              routerset_contains(h.set, &in_net, 9001, nullptr, nullptr, -1));
    EXPECT_EQ(ROUTERSET_NO_MATCH, routerset_contains(h.set, &outside, 9001, nullptr, nullptr, -1));
    // The same address had no match on port 9001; on port 443 the "*:443" rule takes it. The IPv6
    // check after it exercises the other half of that split rule.
    EXPECT_EQ(ROUTERSET_MATCH_ADDRESS,
              routerset_contains(h.set, &outside, 443, nullptr, nullptr, -1));
    EXPECT_EQ(ROUTERSET_MATCH_ADDRESS, routerset_contains(h.set, &v6, 443, nullptr, nullptr, -1));
    EXPECT_EQ(ROUTERSET_NO_MATCH, routerset_contains(nullptr, &in_net, 1, "Nick1", digest, -1));
}

TEST(Routerset, MalformedEntryKeepsTheGoodOnes)
{
    // A refused entry makes the result -1 but does not empty the set: "good,bad!entry,alsogood"
    // still prints "good,alsogood". Callers can therefore find entries in a set whose parsing
    // failed.
    struct {
        const char *text;
        int result;
        const char *printed;
    } cases[] = {
        {"good,bad!entry,alsogood", -1, "good,alsogood"},
        {"nick,{us", -1, "nick"},
        {"1.2.3.4/99", -1, ""},
        {"this_is_not_a_nickname", -1, ""},
        {"waytoolongnickname12345", -1, ""},
        {"", 0, ""},
        {" , ,", 0, ""},
        /* A rule the reader drops without refusing the list is ignored. */
        {"a,reject6 1.2.3.4,b", 0, "a,b"},
    };
    for (const auto &c : cases) {
        SetHolder h;
        EXPECT_EQ(c.result, routerset_parse(h.set, c.text, "TestNodes")) << c.text;
        EXPECT_EQ(c.printed, to_string(h.set)) << c.text;
    }
}

TEST(Routerset, PrintParseRoundTripAndEquality)
{
    const char *texts[] = {"a,b,c", "{de},{fr},1.2.3.0/24", "", "*", "[::1]:80"};
    for (const char *t : texts) {
        SetHolder a, b;
        ASSERT_EQ(0, routerset_parse(a.set, t, "A")) << t;
        // The printed form is parsed into a second set, which must equal the first and print the
        // same text again.
        std::string printed = to_string(a.set);
        ASSERT_EQ(0, routerset_parse(b.set, printed.c_str(), "B")) << t;
        EXPECT_TRUE(routerset_equal(a.set, b.set)) << t;
        EXPECT_EQ(printed, to_string(b.set));
    }
    SetHolder x, y, empty;
    ASSERT_EQ(0, routerset_parse(x.set, "a,b", "X"));
    ASSERT_EQ(0, routerset_parse(y.set, "b,a", "Y"));
    // Equality depends on order: "a,b" and "b,a" hold the same names but are not equal.
    EXPECT_FALSE(routerset_equal(x.set, y.set));
    // A null set counts as empty throughout, so callers need no check of their own.
    EXPECT_TRUE(routerset_equal(nullptr, empty.set));
    EXPECT_TRUE(routerset_equal(nullptr, nullptr));
    EXPECT_FALSE(routerset_equal(nullptr, x.set));
    EXPECT_EQ(0, routerset_len(nullptr));
    EXPECT_EQ("", to_string(nullptr));
    EXPECT_TRUE(routerset_is_empty(nullptr));
    EXPECT_FALSE(routerset_needs_geoip(nullptr));
}

TEST(Routerset, Union)
{
    SetHolder target, source;
    ASSERT_EQ(0, routerset_parse(target.set, "a", "T"));
    ASSERT_EQ(0, routerset_parse(source.set, "b,{se},5.6.7.8", "S"));
    routerset_union(target.set, source.set);
    EXPECT_EQ("a,b,{se},5.6.7.8", to_string(target.set));
    routerset_union(target.set, nullptr);
    EXPECT_EQ(4, routerset_len(target.set));
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, 0x05060708);
    // 0x05060708 is 5.6.7.8. The match shows that the union brings over working address rules and
    // not just the text that is printed.
    EXPECT_EQ(ROUTERSET_MATCH_ADDRESS, routerset_contains(target.set, &a, 1, nullptr, nullptr, -1));
}

TEST(Routerset, IsList)
{
    SetHolder names, addrs;
    ASSERT_EQ(0, routerset_parse(names.set, std::string(std::string("a,$") + HEX).c_str(), "N"));
    EXPECT_TRUE(routerset_is_list(names.set));
    ASSERT_EQ(0, routerset_parse(addrs.set, "a,1.2.3.4", "A"));
    EXPECT_FALSE(routerset_is_list(addrs.set));
}

TEST(Routerset, TruncationSweep)
{
    const std::string full = std::string("nick,$") + HEX + ",{us},10.0.0.0/8:80";
    // The bound is inclusive, so both the empty text and the complete one are tried, with cuts
    // inside the digest, the braces and the mask between them.
    for (size_t n = 0; n <= full.size(); ++n) {
        SetHolder h;
        std::string prefix = full.substr(0, n);
        int r = routerset_parse(h.set, prefix.c_str(), "Sweep");
        EXPECT_TRUE(r == 0 || r == -1) << prefix;
        /* Whatever was accepted prints and parses back to the same set. */
        SetHolder again;
        std::string printed = to_string(h.set);
        EXPECT_EQ(0, routerset_parse(again.set, printed.c_str(), "Again")) << prefix;
        EXPECT_TRUE(routerset_equal(h.set, again.set)) << prefix;
    }
}

/* The tiny country table of the fixtures: 1.0.0.0/24 US, 2.0.0.0/24 DE, 3.0.0.0/24 A1. */
const char *const GEOIP_FIXTURE = MOX_SOURCE_DIR "/src/test/or/nodelist/fixtures/geoip-tiny";

class RoutersetGeoip : public ::testing::Test
{
  protected:
    std::string path_ = GEOIP_FIXTURE;
    /* Loading a table asks the options whether it is needed and refreshes their router sets. */
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent/mox-data")); }
    // The table and the options are global. Without this step a later test would start with
    // countries loaded, and the first check of CountriesMatchOnlyOnceLoaded needs them absent.
    void TearDown() override
    {
        geoip_free_all();
        config_free_all();
    }
};

TEST_F(RoutersetGeoip, CountriesMatchOnlyOnceLoaded)
{
    SetHolder h;
    ASSERT_EQ(0, routerset_parse(h.set, "{US}", "TestNodes"));
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, 16777300);
    EXPECT_TRUE(routerset_needs_geoip(h.set));
    EXPECT_EQ(ROUTERSET_NO_MATCH, routerset_contains(h.set, &a, 1, nullptr, nullptr, -1));
    ASSERT_EQ(0, geoip_load_file(AF_INET, path_.c_str()));
    // The set was parsed before the table existed, so its country codes have to be resolved again
    // before they can match.
    routerset_refresh_countries(h.set);
    EXPECT_EQ(ROUTERSET_MATCH_COUNTRY, routerset_contains(h.set, &a, 1, nullptr, nullptr, -1));
    mox_addr_from_ipv4h(&a, 33554500);
    EXPECT_EQ(ROUTERSET_NO_MATCH, routerset_contains(h.set, &a, 1, nullptr, nullptr, -1));
    /* A country given by the caller wins over the address's. */
    EXPECT_EQ(ROUTERSET_MATCH_COUNTRY,
              routerset_contains(h.set, &a, 1, nullptr, nullptr, geoip_get_country("us")));
}

TEST_F(RoutersetGeoip, MembershipByEveryKindOfEntry)
{
    ASSERT_EQ(0, geoip_load_file(AF_INET, path_.c_str()));
    SetHolder h;
    const std::string text = std::string("Alpha,$") + HEX + ",192.0.2.0/24,*:8443,{de},{zz}";
    {
        /* An unknown code is warned about and matches nothing. */
        log_capture logs;
        ASSERT_EQ(0, routerset_parse(h.set, text.c_str(), "ExcludeNodes"));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "Country code 'zz' is not recognized."));
    }
    char digest[DIGEST_LEN];
    ASSERT_EQ(0, base16_decode(digest, sizeof(digest), HEX, 40));
    char other[DIGEST_LEN] = {7};
    struct {
        const char *nickname;
        const char *digest;
        uint32_t ipv4h;
        uint16_t orport;
        int expected;
    } cases[] = {
        {"alpha", other, 0x04000001, 9001, ROUTERSET_MATCH_NAME},
        {"Beta", digest, 0x04000001, 9001, ROUTERSET_MATCH_NAME},
        {"Beta", other, 0xc0000263, 9001, ROUTERSET_MATCH_ADDRESS},
        {"Beta", other, 0x04000001, 8443, ROUTERSET_MATCH_ADDRESS},
        {"Beta", other, 0x02000009, 9001, ROUTERSET_MATCH_COUNTRY},
        {"Beta", other, 0x01000009, 9001, ROUTERSET_NO_MATCH},
        {"Beta", other, 0x04000001, 9001, ROUTERSET_NO_MATCH},
    };
    for (const auto &c : cases) {
        routerinfo_t ri;
        memset(&ri, 0, sizeof(ri));
        // The pointer is borrowed from the table, so this stack object must not go through
        // routerinfo_free.
        ri.nickname = const_cast<char *>(c.nickname);
        memcpy(ri.cache_info.identity_digest, c.digest, DIGEST_LEN);
        ri.addr = c.ipv4h;
        ri.or_port = c.orport;
        routerstatus_t rs;
        memset(&rs, 0, sizeof(rs));
        strlcpy(rs.nickname, c.nickname, sizeof(rs.nickname));
        memcpy(rs.identity_digest, c.digest, DIGEST_LEN);
        rs.addr = c.ipv4h;
        rs.or_port = c.orport;
        EXPECT_EQ(c.expected, routerset_contains_router(h.set, &ri, -1)) << c.ipv4h;
        EXPECT_EQ(c.expected, routerset_contains_routerstatus(h.set, &rs, -1)) << c.ipv4h;
        node_t node;
        memset(&node, 0, sizeof(node));
        node.ri = &ri;
        // memset leaves 0 here, so -1 is set to say that no country is given, as in the other
        // calls.
        node.country = -1;
        // The descriptor, the consensus entry and the node describe the same router and must get
        // the same verdict.
        EXPECT_EQ(c.expected, routerset_contains_node(h.set, &node)) << c.ipv4h;
    }
}

TEST(Routerset, NodesAreJudgedByTheirConsensusEntryFirst)
{
    SetHolder h;
    ASSERT_EQ(0, routerset_parse(h.set, "Listed,198.51.100.0/24", "TestNodes"));
    routerinfo_t ri;
    memset(&ri, 0, sizeof(ri));
    ri.nickname = const_cast<char *>("Listed");
    ri.addr = 0xc6336401; /* 198.51.100.1 */
    routerstatus_t rs;
    memset(&rs, 0, sizeof(rs));
    strlcpy(rs.nickname, "Other", sizeof(rs.nickname));
    rs.addr = 0xcb007101; /* 203.0.113.1 */
    node_t a, b, c;
    for (node_t *n : {&a, &b, &c}) {
        memset(n, 0, sizeof(*n));
        n->country = -1;
    }
    a.ri = &ri;
    // Node a has a descriptor that would match by name and by network, but its consensus entry is
    // what counts, so it is not a member.
    a.rs = &rs; /* the entry names neither nickname nor network of the set */
    b.ri = &ri;
    c.rs = &rs;
    EXPECT_EQ(ROUTERSET_NO_MATCH, routerset_contains_node(h.set, &a));
    // Node b fits by nickname and by address; the name is what gets reported.
    EXPECT_EQ(ROUTERSET_MATCH_NAME, routerset_contains_node(h.set, &b));
    EXPECT_EQ(ROUTERSET_NO_MATCH, routerset_contains_node(h.set, &c));
    EXPECT_EQ(ROUTERSET_NO_MATCH, routerset_contains_node(h.set, nullptr));

    /* Subtracting removes the members and keeps the others, in some order. */
    smartlist_t *list = smartlist_new();
    // b is in the list twice, and both occurrences must go, leaving a and c.
    for (node_t *n : {&a, &b, &c, &b})
        smartlist_add(list, n);
    routerset_subtract_nodes(list, h.set);
    ASSERT_EQ(2, smartlist_len(list));
    EXPECT_TRUE(smartlist_contains(list, &a));
    EXPECT_TRUE(smartlist_contains(list, &c));
    routerset_subtract_nodes(list, nullptr);
    EXPECT_EQ(2, smartlist_len(list));

    /* With no node known, selecting from a set adds nothing. */
    smartlist_clear(list);
    routerset_get_all_nodes(list, h.set, nullptr, 0);
    routerset_get_all_nodes(list, nullptr, h.set, 1);
    EXPECT_EQ(0, smartlist_len(list));
    smartlist_free(list);
}

TEST_F(RoutersetGeoip, AddUnknownCountryCodes)
{
    ASSERT_EQ(0, geoip_load_file(AF_INET, path_.c_str()));
    /* Only nicknames and only_if_some_cc_set: nothing. */
    routerset_t *names = routerset_new();
    ASSERT_EQ(0, routerset_parse(names, "a,b", "N"));
    // With the flag set, a set without country codes is left alone, and 0 reports that nothing was
    // added.
    EXPECT_EQ(0, routerset_add_unknown_ccs(&names, 1));
    EXPECT_EQ("a,b", to_string(names));
    /* Without the flag both codes are added once. */
    EXPECT_EQ(1, routerset_add_unknown_ccs(&names, 0));
    EXPECT_EQ("a,b,{??},{a1}", to_string(names));
    // A second call finds both codes present and adds nothing, so repeating it is harmless.
    EXPECT_EQ(0, routerset_add_unknown_ccs(&names, 0));
    routerset_free(names);

    routerset_t *none = nullptr;
    // The set is passed by address because the function may have to create it. With the flag set,
    // a null set stays null.
    EXPECT_EQ(0, routerset_add_unknown_ccs(&none, 1));
    EXPECT_EQ(nullptr, none);
    // Here a set is created and stored in none, and the test has to free it.
    EXPECT_EQ(1, routerset_add_unknown_ccs(&none, 0));
    ASSERT_NE(nullptr, none);
    EXPECT_EQ("{??},{a1}", to_string(none));
    /* An address between the ranges is in no country: "??" matches it. */
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, 16777472);
    EXPECT_EQ(ROUTERSET_MATCH_COUNTRY, routerset_contains(none, &a, 1, nullptr, nullptr, -1));
    routerset_free(none);
}

TEST(RoutersetNoGeoip, UnknownCodesNeedTheCountryTable)
{
    /* Without a country table neither code is known: the set is made but stays empty. */
    routerset_t *set = nullptr;
    // The result 0 says that no code was added, not that no set was made, so the pointer must be
    // freed all the same.
    EXPECT_EQ(0, routerset_add_unknown_ccs(&set, 0));
    ASSERT_NE(nullptr, set);
    EXPECT_EQ("", to_string(set));
    routerset_free(set);
    geoip_free_all();
}

TEST(Routerset, NodeWithoutDescriptorIsNeverInASet)
{
    SetHolder h;
    ASSERT_EQ(0, routerset_parse(h.set, "*", "All"));
    node_t node;
    memset(&node, 0, sizeof(node));
    // Even "*" does not match a node that has neither a descriptor nor a consensus entry, because
    // there is no address to judge. Once ri is attached below, the same set matches 1.2.3.4.
    EXPECT_EQ(ROUTERSET_NO_MATCH, routerset_contains_node(h.set, &node));
    routerinfo_t ri;
    memset(&ri, 0, sizeof(ri));
    ri.addr = 0x01020304;
    ri.or_port = 9001;
    node.ri = &ri;
    node.country = -1;
    EXPECT_EQ(ROUTERSET_MATCH_ADDRESS, routerset_contains_node(h.set, &node));
}

} // namespace
