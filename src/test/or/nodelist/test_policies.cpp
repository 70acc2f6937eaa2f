/*
 * Checks the address policy code from option text to final verdict: reading rules, matching
 * addresses and ports, choosing reachable addresses, building exit policies and summarising them.
 * Many tests walk a table whose rows turn text into a rule list and compare the verdict, or the
 * list written out again, with the expected value. The options object, the map of shared rules and
 * the once-only warnings outlive a single test, so the fixture sets them to a known state before
 * each test and clears the policies after it. Tests of installed policies change the options first
 * and then call policies_parse_from_options, because the verdicts come from the lists which that
 * call installs. A list that a test parses itself belongs to that test, which releases it with
 * addr_policy_list_free.
 */
#define ADDRESS_PRIVATE
#define POLICIES_PRIVATE
#include "or/nodelist/policies.h"

#include "common/crypto/crypto.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/reachable_addr.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policy_parse.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/history/geoip.h"
#include "or/relay/router.h"
#include "support/test_addr.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

/* The shared map hashes with the process-wide key that the cryptographic set-up installs. */
class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// to make the registration run during static initialisation, before the tests start.
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

/* Every test starts from the options a client gets by default and leaves no rule behind. */
class PolicyTest : public ::testing::Test
{
  protected:
    // Tests change the one options object in place, so the fields they touch are written again
    // here; otherwise a result would depend on which test ran before. A field added to a test
    // table belongs here too, unless that test restores it.
    void SetUp() override
    {
        install_test_options_once();
        or_options_t *o = get_options_mutable();
        o->ClientUseIPv4 = 1;
        o->ClientUseIPv6 = 0;
        o->UseBridges = 0;
        // With -1 neither family is asked for and the code decides: in PreferenceMatrix it gives
        // no IPv6 preference while IPv4 is on, and an IPv6 preference once IPv4 is off.
        o->ClientPreferIPv6ORPort = -1;
        o->ClientPreferIPv6DirPort = -1;
        o->ClientRejectInternalAddresses = 1;
        o->ORPort_set = 0;
        o->ExitRelay = -1;
        o->ExitPolicyRejectPrivate = 1;
        o->IPv6Exit = 0;
        o->BridgeRelay = 0;
        mox_addr_make_null(&o->OutboundBindAddressIPv4_, AF_INET);
        mox_addr_make_null(&o->OutboundBindAddressIPv6_, AF_INET6);
        // With the real interfaces, the addresses of the machine running the tests would enter the
        // exit policies, and the expected strings would differ from host to host.
        address_set_interface_query_for_testing(no_interfaces);
        address_set_route_query_for_testing(no_route);
        // Some warnings are logged only once until they are reset, so without this call a test
        // that counts them would depend on the tests before it.
        policies_reset_warnings_for_testing();
        // Taken last, so that rules already in the map when the test begins count as part of the
        // starting state.
        baseline_ = policies_n_canonical();
    }
    void TearDown() override
    {
        or_options_t *o = get_options_mutable();
        for (config_line_t **l : {&o->ExitPolicy, &o->SocksPolicy, &o->DirPolicy, &o->AuthDirReject,
                                  &o->AuthDirInvalid, &o->AuthDirBadExit, &o->ReachableAddresses,
                                  &o->ReachableORAddresses, &o->ReachableDirAddresses}) {
            // The options object lives on after the test, and set_lines frees whatever a field
            // still holds. The head is therefore cleared as soon as its lines are freed, or the
            // next test would free them again.
            config_free_lines(*l);
            *l = nullptr;
        }
        // Drops the lists installed by policies_parse_from_options. It has to run before the count
        // below, since those lists hold rules in the shared map.
        policies_free_all();
        address_set_interface_query_for_testing(nullptr);
        address_set_route_query_for_testing(nullptr);
        /* Every list a test made was freed: the shared map is back where it was. */
        EXPECT_EQ(baseline_, policies_n_canonical());
    }
    // A new empty list for each call: the query succeeds and finds no address.
    static smartlist_t *no_interfaces(int, sa_family_t) { return smartlist_new(); }
    // Reports failure and leaves the output address unwritten.
    static int no_route(int, sa_family_t, mox_addr_t *) { return -1; }
    unsigned baseline_ = 0;
};

/* The rules of one option value (commas allowed), or null when it does not parse. */
smartlist_t *policy(const char *text, int assume_action = -1)
{
    // The text becomes the value of a single option line, so commas separate the rules inside it.
    // The caller owns the returned list.
    config_line_t *lines = nullptr;
    config_line_append(&lines, "Policy", text);
    smartlist_t *out = nullptr;
    const int r = parse_addr_policy(lines, &out, assume_action);
    config_free_lines(lines);
    if (r < 0) {
        // A refused value must not hand back a partial list, even when the rules before the faulty
        // one were good.
        EXPECT_EQ(nullptr, out);
        return nullptr;
    }
    // Text without any rule may leave the output null. Returning an empty list instead keeps null
    // for refused text alone, and tests with an empty policy rely on that difference.
    return out ? out : smartlist_new();
}

/* The rules in option form, joined by ",". */
std::string dump(const smartlist_t *list)
{
    std::string out;
    if (!list)
        return "<none>";
    for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(list)) {
        char buf[POLICY_BUF_LEN];
        // The last argument 0 selects the option form, which names the family of a wildcard:
        // "accept *4:80" rather than "accept *:80".
        EXPECT_GE(policy_write_item(buf, sizeof(buf), p, 0), 0);
        if (!out.empty())
            out += ",";
        out += buf;
    }
    return out;
}

// Replaces the option's value. Each string becomes a line of its own, in the given order, which
// matters because the first matching rule wins. An empty list of values just clears the option.
void set_lines(config_line_t **lines, const char *key, std::initializer_list<const char *> values)
{
    config_free_lines(*lines);
    *lines = nullptr;
    for (const char *v : values)
        config_line_append(lines, key, v);
}

/* ---- Reading and sharing ---- */

/* A port with trailing text refuses the whole option, with the option's usual message. */
TEST_F(PolicyTest, TrailingTextAfterAPortRefusesTheList)
{
    // The message has to name the faulty entry alone and not the whole value. In the second row
    // the good "accept *:80" in front is thrown away together with the bad entry.
    const struct {
        const char *text;
        const char *entry;
    } cases[] = {
        {"accept *:80x", "accept *:80x"},
        {"accept *:80,reject *:1-443x", "reject *:1-443x"},
        {"reject private:25x,accept *:*", "reject private:25x"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        log_capture logs;
        EXPECT_EQ(nullptr, policy(c.text));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG,
                                std::string("Malformed policy '") + c.entry +
                                    "'. Discarding entire policy list."));
    }
}

// A wildcard without a family becomes two rules, IPv4 before IPv6, and "private" becomes twelve,
// six networks of each family, each carrying the port of the source rule. Later tests index into
// lists and compare strings on the strength of this order.
TEST_F(PolicyTest, OptionTextExpandsPrivateAndBothFamilies)
{
    const std::string private_v4 = "reject 0.0.0.0/8:22,reject 169.254.0.0/16:22,reject "
                                   "127.0.0.0/8:22,reject 192.168.0.0/16:22,reject "
                                   "10.0.0.0/8:22,reject 172.16.0.0/12:22";
    const std::string private_v6 = "reject [::]/8:22,reject [fc00::]/7:22,reject "
                                   "[fe80::]/10:22,reject [fec0::]/10:22,reject "
                                   "[ff00::]/8:22,reject [::]/127:22";
    // A rule without an action takes assume_action, and a rule without a port covers all ports,
    // hence the ":*" in the fourth row. Two kinds of error differ: an IPv4 address after accept6
    // only loses that rule, while an unknown action or a prefix of /40 on an IPv4 address refuses
    // everything.
    struct {
        const char *text;
        int assume_action;
        std::string expected; /* "<none>": refused */
    } cases[] = {
        {"accept *:80", -1, "accept *4:80,accept *6:80"},
        {"reject private:22", -1, private_v4 + "," + private_v6},
        {"accept6 *:443, reject *4:*", -1, "accept *6:443,reject *4:*"},
        {"1.2.3.0/24:80, [2001:db8::]/32", ADDR_POLICY_ACCEPT,
         "accept 1.2.3.0/24:80,accept [2001:db8::]/32:*"},
        /* A rule dropped without refusing the list leaves the rest. */
        {"accept6 1.2.3.4:80, accept *4:80", -1, "accept *4:80"},
        {"allow *:80, accept *4:80", -1, "<none>"},
        {"accept 1.2.3.4/40", -1, "<none>"},
    };
    for (const auto &c : cases) {
        // The pointer is null in the refused rows, so dump and addr_policy_list_free both have to
        // cope with null.
        smartlist_t *p = policy(c.text, c.assume_action);
        EXPECT_EQ(c.expected, dump(p)) << c.text;
        addr_policy_list_free(p);
    }
}

TEST_F(PolicyTest, RulesAreSharedAndReleased)
{
    smartlist_t *a = policy("reject 10.0.0.0/8:*, accept *:80");
    smartlist_t *b = policy("reject 10.0.0.0/8:*");
    // Two rules in the text but three in the list, because "accept *:80" is stored once for each
    // family.
    ASSERT_EQ(3, smartlist_len(a));
    ASSERT_EQ(1, smartlist_len(b));
    const addr_policy_t *shared = smartlist_get_as<addr_policy_t>(a, 0);
    // Equal rules are one object: the same pointer sits in both lists, so changing a rule through
    // one list would change it in the other.
    EXPECT_EQ(shared, smartlist_get_as<addr_policy_t>(b, 0));
    EXPECT_TRUE(shared->is_canonical);
    EXPECT_EQ(2, shared->refcnt);
    EXPECT_EQ(baseline_ + 3, policies_n_canonical());
    addr_policy_list_free(a);
    // The shared rule may still be read here because list b holds the last reference. After b is
    // freed the pointer must not be used.
    EXPECT_EQ(1, shared->refcnt);
    EXPECT_EQ(baseline_ + 1, policies_n_canonical());
    addr_policy_list_free(b);
    EXPECT_EQ(baseline_, policies_n_canonical());
}

TEST_F(PolicyTest, ShutdownEmptiesTheMap)
{
    or_options_t *o = get_options_mutable();
    // Three separate options are filled so that the shutdown has several installed lists to
    // release, not just one.
    set_lines(&o->SocksPolicy, "SocksPolicy", {"accept 127.0.0.1, reject *"});
    set_lines(&o->DirPolicy, "DirPolicy", {"reject private:*"});
    set_lines(&o->ReachableAddresses, "ReachableAddresses", {"*:80", "reject *:*"});
    ASSERT_EQ(0, policies_parse_from_options(o));
    EXPECT_GT(policies_n_canonical(), baseline_);
    {
        log_capture logs;
        policies_free_all();
        // Rules held only by installed lists are released before the map is checked, so an orderly
        // shutdown reports nothing.
        EXPECT_EQ(0, logs.count(LOG_WARN, LD_MM, "Still had"));
    }
    EXPECT_EQ(0u, policies_n_canonical());

    /* A rule still held at shutdown is reported, and releasing it afterwards is safe. */
    smartlist_t *held = policy("reject 192.0.2.0/24:25");
    // A second capture, so that the counts below cover only the shutdown with a rule still held.
    log_capture logs;
    policies_free_all();
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_MM, "Still had 1 address policies cached at shutdown."));
    // Besides the total, the held rule itself is written out in option form, which is what helps
    // to find its owner.
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_MM, "  1 [1]: reject 192.0.2.0/24:25"));
    EXPECT_EQ(0u, policies_n_canonical());
    // The map no longer contains this rule, yet its list still refers to it, so releasing has to
    // work without finding the rule in the map.
    addr_policy_list_free(held);
    // The map was emptied whatever SetUp had counted, so the number that TearDown compares with is
    // set to match.
    baseline_ = 0;
}

TEST_F(PolicyTest, CompareAndCover)
{
    // Every rule here names one family, so none is expanded and the indexes below follow the order
    // of the text. A wildcard added in front would shift them.
    smartlist_t *l = policy("reject 1.2.3.0/24:*, reject 1.2.3.4:80, accept 1.2.3.4:80, "
                            "reject 1.2.0.0/16:80-90, reject [2001:db8::]/32:*");
    const auto *net = smartlist_get_as<addr_policy_t>(l, 0);
    const auto *host = smartlist_get_as<addr_policy_t>(l, 1);
    const auto *host_accept = smartlist_get_as<addr_policy_t>(l, 2);
    const auto *wide = smartlist_get_as<addr_policy_t>(l, 3);
    const auto *v6 = smartlist_get_as<addr_policy_t>(l, 4);
    EXPECT_TRUE(addr_policy_covers(net, host));
    EXPECT_FALSE(addr_policy_covers(host, net));
    EXPECT_TRUE(addr_policy_covers(net, host_accept)); /* the action does not matter */
    EXPECT_FALSE(addr_policy_covers(wide, net));       /* ports 80-90 only */
    EXPECT_FALSE(addr_policy_covers(net, v6));
    // Comparison is stricter than covering: these two rules share address and port and differ only
    // in the action, which is enough to make them unequal.
    EXPECT_NE(0, cmp_single_addr_policy(host, host_accept));
    EXPECT_EQ(0, cmp_single_addr_policy(host, host));

    smartlist_t *prefix = policy("reject 1.2.3.0/24:*, reject 1.2.3.4:80");
    smartlist_t *empty = smartlist_new();
    // A missing list and an empty one count as the same policy.
    EXPECT_EQ(0, cmp_addr_policies(nullptr, empty));
    // The two rules of prefix equal the first two of l, so only the length is left to decide, and
    // the shorter list sorts first.
    EXPECT_LT(cmp_addr_policies(prefix, l), 0);
    EXPECT_GT(cmp_addr_policies(l, prefix), 0);
    EXPECT_EQ(0, cmp_addr_policies(l, l));
    addr_policy_list_free(l);
    addr_policy_list_free(prefix);
    smartlist_free(empty);
}

/* ---- Matching ---- */

TEST_F(PolicyTest, MatchTable)
{
    struct {
        const char *policy;
        const char *address; /* null: no address; "0": the null IPv4 address */
        uint16_t port;
        addr_policy_result_t expected;
    } cases[] = {
        /* Known address and port: the first matching rule decides. */
        {"reject 10.0.0.0/8:*, accept *:80", "10.1.2.3", 80, ADDR_POLICY_REJECTED},
        {"reject 10.0.0.0/8:*, accept *:80", "192.0.2.1", 80, ADDR_POLICY_ACCEPTED},
        {"reject 10.0.0.0/8:*, accept *:80, reject *:*", "192.0.2.1", 81, ADDR_POLICY_REJECTED},
        {"reject *4:*", "[2001:db8::1]", 80, ADDR_POLICY_ACCEPTED},
        {"reject *6:*", "[2001:db8::1]", 80, ADDR_POLICY_REJECTED},
        {"accept [2001:db8::]/32:443, reject *:*", "[2001:db8::5]", 443, ADDR_POLICY_ACCEPTED},
        {"accept [2001:db8::]/32:443, reject *:*", "[2001:db9::5]", 443, ADDR_POLICY_REJECTED},
        {"", "192.0.2.1", 80, ADDR_POLICY_ACCEPTED},
        /* No address: only rules for every address decide. */
        {"reject 10.0.0.0/8:*, accept *:80", nullptr, 80, ADDR_POLICY_PROBABLY_ACCEPTED},
        {"accept *:80", nullptr, 80, ADDR_POLICY_ACCEPTED},
        {"accept 1.2.3.4:80, reject *:*", nullptr, 80, ADDR_POLICY_PROBABLY_REJECTED},
        {"reject *:*", "0", 80, ADDR_POLICY_REJECTED},
        {"reject 10.0.0.0/8:80", nullptr, 80, ADDR_POLICY_PROBABLY_ACCEPTED},
        {"reject 10.0.0.0/8:80", nullptr, 81, ADDR_POLICY_ACCEPTED},
        {"accept *:80", nullptr, 0, ADDR_POLICY_REJECTED},
        /* No port: only rules for every port decide. */
        {"accept 1.2.3.4:80, reject *:*", "1.2.3.4", 0, ADDR_POLICY_PROBABLY_REJECTED},
        {"reject 1.2.3.4:80, accept *:*", "1.2.3.4", 0, ADDR_POLICY_PROBABLY_ACCEPTED},
        {"reject 1.2.3.4:*, accept *:*", "1.2.3.4", 0, ADDR_POLICY_REJECTED},
        {"reject 1.2.3.4:80", "1.2.3.4", 0, ADDR_POLICY_PROBABLY_ACCEPTED},
        {"reject 1.2.3.4:80", "1.2.3.5", 0, ADDR_POLICY_ACCEPTED},
    };
    for (const auto &c : cases) {
        smartlist_t *p = policy(c.policy);
        // An empty policy text yields an empty list, not null, so this stops the test only when a
        // row's text fails to parse.
        ASSERT_NE(nullptr, p) << c.policy;
        mox_addr_t a;
        const mox_addr_t *ap = nullptr;
        if (c.address && !strcmp(c.address, "0")) {
            // A null address has to be treated like an absent one, which is why its row expects a
            // certain verdict from "reject *:*".
            mox_addr_make_null(&a, AF_INET);
            ap = &a;
        } else if (c.address) {
            a = test_addr(c.address);
            ap = &a;
        }
        EXPECT_EQ(c.expected, compare_mox_addr_to_addr_policy(ap, c.port, p))
            << c.policy << " / " << (c.address ? c.address : "none") << ":" << c.port;
        // The yes-or-no form counts "probably accepted" as permission, so both accepting results
        // map to true and both rejecting ones to false.
        const bool permits =
            c.expected == ADDR_POLICY_ACCEPTED || c.expected == ADDR_POLICY_PROBABLY_ACCEPTED;
        EXPECT_EQ(permits, (bool)addr_policy_permits_mox_addr(ap, c.port, p)) << c.policy;
        addr_policy_list_free(p);
    }
    mox_addr_t any = test_addr("192.0.2.1");
    // Having no policy at all accepts, just like the empty list in the table.
    EXPECT_EQ(ADDR_POLICY_ACCEPTED, compare_mox_addr_to_addr_policy(&any, 80, nullptr));
}

// For a family, an accept rule met before a full reject makes the answer no, while narrower
// rejects are passed over. A family without any rule counts as rejected, as IPv6 does in the first
// row. This is the reverse of matching, where an empty list accepts, so the two must not be
// swapped for one another.
TEST_F(PolicyTest, RejectStar)
{
    struct {
        const char *text;
        int v4, v6;
    } cases[] = {
        {"reject *4:80, accept *4:443", 0, 1},
        {"reject *4:*", 1, 1},
        {"reject *:*", 1, 1},
        {"accept *6:80, reject *:*", 1, 0},
        {"reject 10.0.0.0/8:*, reject *4:*", 1, 1},
        {"", 1, 1},
    };
    for (const auto &c : cases) {
        smartlist_t *p = policy(c.text);
        EXPECT_EQ(c.v4, policy_is_reject_star(p, AF_INET)) << c.text;
        EXPECT_EQ(c.v6, policy_is_reject_star(p, AF_INET6)) << c.text;
        addr_policy_list_free(p);
    }
    EXPECT_TRUE(policy_is_reject_star(nullptr, AF_INET));
}

TEST_F(PolicyTest, WritingRules)
{
    // The third rule is expanded into indexes 2 and 3, which pushes the last one to index 4.
    smartlist_t *p = policy("reject 1.2.3.0/24:80-90, accept [2001:db8::]/32:443, accept *:*, "
                            "reject 5.6.7.8:*");
    // With for_desc set, the family moves from the address to the action: "accept *6:*" becomes
    // "accept6 *:*", and "*4" becomes a plain "*". IPv4 rules with a real address look the same in
    // both forms.
    struct {
        int idx, for_desc;
        const char *text;
    } cases[] = {
        {0, 0, "reject 1.2.3.0/24:80-90"},
        {0, 1, "reject 1.2.3.0/24:80-90"},
        {1, 0, "accept [2001:db8::]/32:443"},
        {1, 1, "accept6 [2001:db8::]/32:443"},
        {2, 0, "accept *4:*"},
        {2, 1, "accept *:*"},
        {3, 0, "accept *6:*"},
        {3, 1, "accept6 *:*"},
        {4, 1, "reject 5.6.7.8:*"},
    };
    for (const auto &c : cases) {
        char buf[POLICY_BUF_LEN];
        const auto *rule = smartlist_get_as<addr_policy_t>(p, c.idx);
        // The result is the length without the terminating zero byte. "accept *:*" has 10
        // characters and needs 11 bytes, so the call below with a size of 10 is one byte short.
        EXPECT_EQ((int)strlen(c.text), policy_write_item(buf, sizeof(buf), rule, c.for_desc));
        EXPECT_STREQ(c.text, buf);
        /* Every buffer too small by even one byte is refused. */
        EXPECT_EQ(-1, policy_write_item(buf, strlen(c.text), rule, c.for_desc));
    }
    // The two flags select the IPv4 and the IPv6 rules. Rules are joined by line breaks with none
    // after the last, and the string is the caller's to free.
    char *all = policy_dump_to_string(p, 1, 1);
    EXPECT_STREQ("reject 1.2.3.0/24:80-90\naccept6 [2001:db8::]/32:443\naccept *:*\naccept6 "
                 "*:*\nreject 5.6.7.8:*",
                 all);
    mox_free(all);
    char *v4 = policy_dump_to_string(p, 1, 0);
    EXPECT_STREQ("reject 1.2.3.0/24:80-90\naccept *:*\nreject 5.6.7.8:*", v4);
    mox_free(v4);
    char *v6 = policy_dump_to_string(p, 0, 1);
    EXPECT_STREQ("accept6 [2001:db8::]/32:443\naccept6 *:*", v6);
    mox_free(v6);
    addr_policy_list_free(p);
}

/* ---- Installed option policies ---- */

TEST_F(PolicyTest, OptionPoliciesAreEnforced)
{
    or_options_t *o = get_options_mutable();
    set_lines(&o->DirPolicy, "DirPolicy", {"reject 1.2.3.4:80"});
    set_lines(&o->SocksPolicy, "SocksPolicy", {"accept 127.0.0.0/8", "reject *:*"});
    {
        log_capture logs;
        ASSERT_EQ(0, policies_parse_from_options(o));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "Ignoring ports in DirPolicy option."));
        // The SocksPolicy rules cover all ports, so there is nothing to ignore and nothing to warn
        // about.
        EXPECT_EQ(0, logs.count(LOG_WARN, LD_CONFIG, "SocksPolicy"));
    }
    const mox_addr_t refused = test_addr("1.2.3.4"), other = test_addr("1.2.3.5"), local = test_addr("127.0.0.1"),
                     v6 = test_addr("[::1]");
    EXPECT_FALSE(dir_policy_permits_address(&refused));
    EXPECT_TRUE(dir_policy_permits_address(&other));
    EXPECT_TRUE(socks_policy_permits_address(&local));
    EXPECT_FALSE(socks_policy_permits_address(&other));
    // The loopback rule is IPv4 only. The IPv6 loopback address falls through to "reject *:*",
    // which covers both families.
    EXPECT_FALSE(socks_policy_permits_address(&v6));

    /* A bad value fails; its list stays empty, which admits everyone. */
    set_lines(&o->DirPolicy, "DirPolicy", {"reject 1.2.3.4/99"});
    EXPECT_EQ(-1, policies_parse_from_options(o));
    EXPECT_TRUE(dir_policy_permits_address(&refused));
}

TEST_F(PolicyTest, AuthorityVerdictsByRuleAndCountry)
{
    // The country rows below need this table loaded before the first lookup. It is released again
    // at the end of the test.
    ASSERT_EQ(0,
              geoip_load_file(AF_INET, MOX_SOURCE_DIR "/src/test/or/nodelist/fixtures/geoip-tiny"));
    or_options_t *o = get_options_mutable();
    // None of these three values names an action, so the option supplies it. The same bare form
    // works in each of them, and what a match means depends on the option it stands in.
    set_lines(&o->AuthDirReject, "AuthDirReject", {"192.0.2.0/24"});
    set_lines(&o->AuthDirInvalid, "AuthDirInvalid", {"198.51.100.7"});
    set_lines(&o->AuthDirBadExit, "AuthDirBadExit", {"203.0.113.0/24"});
    // TearDown does not touch the country lists, so the original pointers are kept here and put
    // back by the test itself.
    smartlist_t *const saved[] = {o->AuthDirRejectCCs, o->AuthDirInvalidCCs, o->AuthDirBadExitCCs};
    smartlist_t *reject_cc = smartlist_new(), *invalid_cc = smartlist_new(),
                *badexit_cc = smartlist_new();
    // The codes are given in lower case and in upper case, and both spellings have to take effect
    // in the table below.
    smartlist_add(reject_cc, mox_strdup("us"));
    smartlist_add(invalid_cc, mox_strdup("DE"));
    smartlist_add(badexit_cc, mox_strdup("a1"));
    o->AuthDirRejectCCs = reject_cc;
    o->AuthDirInvalidCCs = invalid_cc;
    o->AuthDirBadExitCCs = badexit_cc;
    ASSERT_EQ(0, policies_parse_from_options(o));

    // Addresses are numbers in host byte order: 0xc0000205 is 192.0.2.5. The three verdicts are
    // independent of each other, so an address refused by AuthDirReject is still reported as valid
    // and not as a bad exit.
    struct {
        uint32_t ipv4h;
        int permits, valid, badexit;
    } cases[] = {
        {0xc0000205, 0, 1, 0}, /* 192.0.2.5: AuthDirReject */
        {0xc6336407, 1, 0, 0}, /* 198.51.100.7: AuthDirInvalid */
        {0xcb007101, 1, 1, 1}, /* 203.0.113.1: AuthDirBadExit */
        {0x01000001, 0, 1, 0}, /* 1.0.0.1: US */
        {0x02000001, 1, 0, 0}, /* 2.0.0.1: DE */
        {0x03000001, 1, 1, 1}, /* 3.0.0.1: A1 */
        {0x04000001, 1, 1, 0}, /* 4.0.0.1: no country, no rule */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.permits, authdir_policy_permits_address(c.ipv4h, 9001)) << c.ipv4h;
        EXPECT_EQ(c.valid, authdir_policy_valid_address(c.ipv4h, 9001)) << c.ipv4h;
        EXPECT_EQ(c.badexit, authdir_policy_badexit_address(c.ipv4h, 9001)) << c.ipv4h;
    }
    // The options get their own lists back before the temporary ones are freed, so they do not
    // point at released memory in between.
    o->AuthDirRejectCCs = saved[0];
    o->AuthDirInvalidCCs = saved[1];
    o->AuthDirBadExitCCs = saved[2];
    for (smartlist_t *l : {reject_cc, invalid_cc, badexit_cc}) {
        // Freeing a list does not free its elements, so the copied strings go first.
        SMARTLIST_FOREACH(l, char *, s, mox_free_(s));
        smartlist_free(l);
    }
    geoip_free_all();
}

/* ---- Short policies ---- */

TEST_F(PolicyTest, ShortPolicyParse)
{
    // Builds a policy with exactly the permitted number of entries, one for each port from 1 up.
    // Neighbouring ports are not merged, so each counts as an entry.
    std::string long_ok = "accept 1";
    for (int i = 2; i <= MAX_EXITPOLICY_SUMMARY_ENTRIES; ++i)
        long_ok += "," + std::to_string(i);
    // An empty entry or one that does not begin with a digit is skipped, whereas a number that is
    // malformed or out of range refuses the policy: "80,x,443" gives two entries, "80x" gives
    // none. If nothing is left after skipping, the policy is refused as well. At the limit even a
    // further "x" is refused, so the count is checked before the entry is read.
    struct {
        std::string text;
        int n_entries; /* -1: refused */
        int is_accept;
    } cases[] = {
        {"accept 80,443", 2, 1},
        {"reject 1-65535", 1, 0},
        {"accept 80,,443", 2, 1},
        {"accept 80,x,443", 2, 1},
        {"accept 80-", -1, 0},
        {"accept 80x", -1, 0},
        {"accept 0", -1, 0},
        {"accept 65536", -1, 0},
        {"accept 90-80", -1, 0},
        /* The high end is a decimal port too: no sign, no blank. */
        {"accept 80-+90", -1, 0},
        {"accept 80- 90", -1, 0},
        {"accept 80-090", 1, 1},
        {"accept ", -1, 0},
        {"accept x", -1, 0},
        {"allow 80", -1, 0},
        {long_ok, MAX_EXITPOLICY_SUMMARY_ENTRIES, 1},
        {long_ok + ",x", -1, 0},
        {long_ok + ",1001", -1, 0},
    };
    for (const auto &c : cases) {
        short_policy_t *p = parse_short_policy(c.text.c_str());
        // Only the start of the text is shown on failure, because the longest rows hold a thousand
        // entries.
        SCOPED_TRACE(c.text.substr(0, 40));
        if (c.n_entries < 0) {
            EXPECT_EQ(nullptr, p);
        } else {
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(c.n_entries, (int)p->n_entries);
            EXPECT_EQ(c.is_accept, (int)p->is_accept);
        }
        // Also reached with null in the refused rows.
        short_policy_free(p);
    }
    short_policy_t *star = parse_short_policy("reject 1-65535");
    // Together these ranges cover all ports, but only the single entry 1-65535 is recognised as
    // rejecting everything. The entries are not added up.
    short_policy_t *split = parse_short_policy("reject 1-80,81-65535");
    EXPECT_TRUE(short_policy_is_reject_star(star));
    EXPECT_FALSE(short_policy_is_reject_star(split));
    short_policy_free(star);
    short_policy_free(split);
}

TEST_F(PolicyTest, ShortPolicyRoundTrip)
{
    // Gives "reject 2,4-4,6-6" and so on up to 2000-2000, which is the maximum of 1000 entries.
    // Written back, a range whose ends are equal shrinks to one number, so the expected text is
    // "reject 2,4,6" up to 2000.
    std::string thousand = "reject 2";
    for (int i = 1; i < MAX_EXITPOLICY_SUMMARY_ENTRIES; ++i)
        thousand += "," + std::to_string(2 * i + 2) + "-" + std::to_string(2 * i + 2);
    std::string thousand_written = "reject 2";
    for (int i = 1; i < MAX_EXITPOLICY_SUMMARY_ENTRIES; ++i)
        thousand_written += "," + std::to_string(2 * i + 2);
    struct {
        std::string text, written;
    } cases[] = {
        {"accept 80,443", "accept 80,443"},
        {"reject 1-65535", "reject 1-65535"},
        {"accept 20-23,80,443-443,8000-9000", "accept 20-23,80,443,8000-9000"},
        /* Entries stay as written: neither sorted nor merged. */
        {"accept 443,80,79-81", "accept 443,80,79-81"},
        {"accept 80,,x,443", "accept 80,443"},
        {thousand, thousand_written},
    };
    for (const auto &c : cases) {
        short_policy_t *p = parse_short_policy(c.text.c_str());
        ASSERT_NE(nullptr, p) << c.text.substr(0, 40);
        char *w = write_short_policy(p);
        EXPECT_EQ(c.written, w);
        // What was written must parse again and then give the same text, so that one round reaches
        // a stable form.
        short_policy_t *again = parse_short_policy(w);
        ASSERT_NE(nullptr, again);
        char *w2 = write_short_policy(again);
        EXPECT_STREQ(w, w2);
        mox_free(w);
        mox_free(w2);
        short_policy_free(p);
        short_policy_free(again);
    }
    /* The 1001st entry is refused, whatever it is. */
    EXPECT_EQ(nullptr, parse_short_policy((thousand + ",9").c_str()));
}

TEST_F(PolicyTest, ShortPolicyMatch)
{
    short_policy_t *acc = parse_short_policy("accept 80,443-445");
    short_policy_t *rej = parse_short_policy("reject 25,119");
    const mox_addr_t pub = test_addr("192.0.2.1"), internal = test_addr("192.168.1.1"), loop = test_addr("[::1]");
    // A short policy lists ports only and cannot know about exceptions for single addresses, so a
    // port it allows is at most "probably accepted", while a refused port is certain. Internal
    // addresses are refused regardless of the port as long as ClientRejectInternalAddresses is
    // set. With the option at 0, or without an address, the port alone decides.
    struct {
        const short_policy_t *p;
        const mox_addr_t *a;
        uint16_t port;
        int reject_internal;
        addr_policy_result_t expected;
    } cases[] = {
        {acc, &pub, 80, 1, ADDR_POLICY_PROBABLY_ACCEPTED},
        {acc, &pub, 444, 1, ADDR_POLICY_PROBABLY_ACCEPTED},
        {acc, &pub, 81, 1, ADDR_POLICY_REJECTED},
        {rej, &pub, 25, 1, ADDR_POLICY_REJECTED},
        {rej, &pub, 26, 1, ADDR_POLICY_PROBABLY_ACCEPTED},
        {acc, &internal, 80, 1, ADDR_POLICY_REJECTED},
        {acc, &loop, 80, 1, ADDR_POLICY_REJECTED},
        {acc, &internal, 80, 0, ADDR_POLICY_PROBABLY_ACCEPTED},
        {acc, nullptr, 80, 1, ADDR_POLICY_PROBABLY_ACCEPTED},
    };
    for (const auto &c : cases) {
        // The option is read when the comparison is made, so it can change from row to row. The
        // next SetUp sets it back to 1.
        get_options_mutable()->ClientRejectInternalAddresses = c.reject_internal;
        EXPECT_EQ(c.expected, compare_mox_addr_to_short_policy(c.a, c.port, c.p)) << c.port;
    }
    short_policy_free(acc);
    short_policy_free(rej);
}

TEST_F(PolicyTest, NodePolicyUsesTheBestDocument)
{
    // These plain structures are zeroed by hand because the tested code looks at fields that the
    // test does not fill in.
    routerinfo_t ri;
    memset(&ri, 0, sizeof(ri));
    ri.exit_policy = policy("accept 192.0.2.0/24:80, reject *:*");
    ri.ipv6_exit_policy = parse_short_policy("accept 443");
    microdesc_t md;
    memset(&md, 0, sizeof(md));
    md.exit_policy = parse_short_policy("accept 80");
    routerstatus_t rs;
    memset(&rs, 0, sizeof(rs));
    const mox_addr_t in = test_addr("192.0.2.9"), out = test_addr("198.51.100.1"), v6 = test_addr("[2001:db8::1]");

    // Four nodes with different knowledge: a full descriptor, a microdescriptor, only a consensus
    // entry, and a descriptor overruled by a flag.
    node_t with_ri, with_md, rs_only, rejecting;
    for (node_t *n : {&with_ri, &with_md, &rs_only, &rejecting})
        memset(n, 0, sizeof(*n));
    with_ri.ri = &ri;
    with_md.rs = &rs;
    with_md.md = &md;
    rs_only.rs = &rs;
    rejecting.ri = &ri;
    rejecting.rejects_all = 1;
    struct {
        const node_t *node;
        const mox_addr_t *a;
        uint16_t port;
        addr_policy_result_t expected;
    } cases[] = {
        {&with_ri, &in, 80, ADDR_POLICY_ACCEPTED},
        {&with_ri, &out, 80, ADDR_POLICY_REJECTED},
        {&with_ri, nullptr, 80, ADDR_POLICY_PROBABLY_REJECTED},
        {&with_ri, &v6, 443, ADDR_POLICY_PROBABLY_ACCEPTED},
        {&with_ri, &v6, 80, ADDR_POLICY_REJECTED},
        {&with_md, &out, 80, ADDR_POLICY_PROBABLY_ACCEPTED},
        {&with_md, &out, 81, ADDR_POLICY_REJECTED},
        {&with_md, &v6, 443, ADDR_POLICY_REJECTED}, /* no IPv6 summary */
        {&rs_only, &out, 80, ADDR_POLICY_PROBABLY_REJECTED},
        {&rs_only, &v6, 80, ADDR_POLICY_REJECTED},
        {&rejecting, &in, 80, ADDR_POLICY_REJECTED},
    };
    // Runs by index so that a failure can name its row, as the rows have no text of their own.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(cases[i].expected,
                  compare_mox_addr_to_node_policy(cases[i].a, cases[i].port, cases[i].node))
            << i;
    // A plain copy that shares the descriptor with with_ri. Only the copy is marked, and the
    // accepted first row of the table turns into a rejection for it.
    node_t marked = with_ri;
    policies_set_node_exitpolicy_to_reject_all(&marked);
    EXPECT_EQ(ADDR_POLICY_REJECTED, compare_mox_addr_to_node_policy(&in, 80, &marked));
    // The nodes merely point at these documents, so the policies are freed here once, after the
    // last comparison.
    addr_policy_list_free(ri.exit_policy);
    short_policy_free(ri.ipv6_exit_policy);
    short_policy_free(md.exit_policy);
}

/* ---- Reachable addresses ---- */

/* A relay known by descriptor at both 192.0.2.1 and 2001:db8::1, OR port 9001, dir port 9030. */
struct DualStackNode {
    routerinfo_t ri;
    node_t node;
    DualStackNode()
    {
        memset(&ri, 0, sizeof(ri));
        memset(&node, 0, sizeof(node));
        ri.addr = 0xc0000201;
        ri.or_port = 9001;
        ri.dir_port = 9030;
        EXPECT_GE(mox_addr_parse(&ri.ipv6_addr, "2001:db8::1"), 0);
        // Differs from the IPv4 OR port 9001, so the port depends on the family chosen.
        ri.ipv6_orport = 9002;
        // Points into this same object. A copied DualStackNode would still refer to the descriptor
        // of the original, so build a new one instead of copying.
        node.ri = &ri;
        node.country = -1;
    }
};

/* "4" or "6" for the family chosen, "-" for no choice. */
std::string choice(const node_t *node, firewall_connection_t kind, int pref_only)
{
    mox_addr_port_t ap;
    memset(&ap, 0, sizeof(ap));
    // A zero result means that no address is allowed. In that case the output is not read.
    if (!fascist_firewall_choose_address_node(node, kind, pref_only, &ap))
        return "-";
    return mox_addr_family(&ap.addr) == AF_INET6 ? "6" : "4";
}

TEST_F(PolicyTest, PreferenceMatrix)
{
    DualStackNode dual;
    // Each choice string holds two answers. OR connections go by the node's own preference bit,
    // directory connections by the options, so the fourth row gives "44" for one and "66" for the
    // other. In "6-" IPv4 is off: IPv6 is taken as the only address left, but with pref_only set
    // the node still prefers IPv4, and nothing remains. Turning IPv4 off or using bridges allows
    // IPv6 even when ClientUseIPv6 is 0.
    struct {
        int relay, use4, use6, bridges, pref_or, pref_dir;
        int use_ipv6, prefer_or, prefer_dir;
        const char *or_choice, *dir_choice; /* with pref_only clear, then set */
    } cases[] = {
        /* Clients. */
        {0, 1, 0, 0, -1, -1, 0, 0, 0, "44", "44"},
        {0, 1, 1, 0, -1, -1, 1, 0, 0, "44", "44"},
        {0, 1, 1, 0, 1, -1, 1, 1, 0, "44", "44"}, /* the node's own bit was not set */
        {0, 1, 1, 0, 1, 1, 1, 1, 1, "44", "66"},
        /* IPv4 off: only IPv6 is left, but the node's own bit, which the consensus join sets,
         * is what makes OR connections prefer it. */
        {0, 0, 0, 0, -1, -1, 1, 1, 1, "6-", "66"},
        {0, 0, 1, 0, 0, 0, 1, 1, 1, "6-", "66"},
        {0, 1, 0, 1, -1, 1, 1, 0, 1, "44", "66"},
        /* Relays: never a preference, never refused IPv4. */
        {1, 1, 0, 0, 1, 1, 0, 0, 0, "44", "44"},
        {1, 0, 0, 0, 1, 1, 1, 0, 0, "44", "44"},
        {1, 1, 1, 0, 1, 1, 1, 0, 0, "44", "44"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "relay " << c.relay << " use4 " << c.use4 << " use6 " << c.use6
                     << " bridges " << c.bridges << " pref " << c.pref_or << "/" << c.pref_dir);
        or_options_t *o = get_options_mutable();
        o->ORPort_set = (unsigned)c.relay;
        o->ClientUseIPv4 = c.use4;
        o->ClientUseIPv6 = c.use6;
        o->UseBridges = c.bridges;
        o->ClientPreferIPv6ORPort = c.pref_or;
        o->ClientPreferIPv6DirPort = c.pref_dir;
        EXPECT_EQ(c.use_ipv6, fascist_firewall_use_ipv6(o));
        EXPECT_EQ(c.prefer_or, fascist_firewall_prefer_ipv6_orport(o));
        EXPECT_EQ(c.prefer_dir, fascist_firewall_prefer_ipv6_dirport(o));
        // Two calls joined into one string, first with any usable address allowed and then with
        // only the preferred family.
        EXPECT_EQ(std::string(c.or_choice), choice(&dual.node, FIREWALL_OR_CONNECTION, 0) +
                                                choice(&dual.node, FIREWALL_OR_CONNECTION, 1));
        EXPECT_EQ(std::string(c.dir_choice), choice(&dual.node, FIREWALL_DIR_CONNECTION, 0) +
                                                 choice(&dual.node, FIREWALL_DIR_CONNECTION, 1));
    }

    /* The node's own preference bit steers OR connections once IPv6 may be used. */
    or_options_t *o = get_options_mutable();
    // The last row of the table left relay settings behind, and a relay has no preference, so the
    // client values are put back first.
    o->ORPort_set = 0;
    o->ClientUseIPv4 = 1;
    o->ClientUseIPv6 = 1;
    o->UseBridges = 0;
    o->ClientPreferIPv6ORPort = 1;
    o->ClientPreferIPv6DirPort = -1;
    // Only this bit differs from the third row of the table, and it moves the OR connection from
    // IPv4 to IPv6. The directory connection stays on IPv4 because its own option is still -1.
    dual.node.ipv6_preferred = 1;
    EXPECT_EQ("6", choice(&dual.node, FIREWALL_OR_CONNECTION, 0));
    EXPECT_EQ("4", choice(&dual.node, FIREWALL_DIR_CONNECTION, 0));
}

TEST_F(PolicyTest, PrefOnlyAndSingleFamilyNodes)
{
    or_options_t *o = get_options_mutable();
    o->ClientUseIPv4 = 0;
    DualStackNode v4only;
    // A null address together with port 0 takes the IPv6 side away from the node.
    mox_addr_make_null(&v4only.ri.ipv6_addr, AF_INET6);
    v4only.ri.ipv6_orport = 0;
    EXPECT_EQ("-", choice(&v4only.node, FIREWALL_OR_CONNECTION, 0)); /* IPv4 is off */

    /* IPv6 preferred by the general rule: an entry with only an IPv4 address is reached over
     * it unless only the preferred family will do. */
    o->ClientUseIPv4 = 1;
    o->ClientUseIPv6 = 1;
    o->ClientPreferIPv6ORPort = 1;
    routerstatus_t v4rs;
    memset(&v4rs, 0, sizeof(v4rs));
    v4rs.addr = 0xc0000201;
    v4rs.or_port = 9001;
    mox_addr_make_null(&v4rs.ipv6_addr, AF_INET6);
    mox_addr_port_t ap;
    memset(&ap, 0, sizeof(ap));
    // A consensus entry is judged by the general option, which prefers IPv6 here. The entry has no
    // IPv6 address, so nothing is left when only the preferred family will do.
    EXPECT_EQ(0, fascist_firewall_choose_address_rs(&v4rs, FIREWALL_OR_CONNECTION, 1, &ap));
    ASSERT_EQ(1, fascist_firewall_choose_address_rs(&v4rs, FIREWALL_OR_CONNECTION, 0, &ap));
    EXPECT_EQ(AF_INET, mox_addr_family(&ap.addr));
    EXPECT_EQ(9001, ap.port);
    EXPECT_FALSE(fascist_firewall_allows_rs(&v4rs, FIREWALL_OR_CONNECTION, 1));
    EXPECT_TRUE(fascist_firewall_allows_rs(&v4rs, FIREWALL_OR_CONNECTION, 0));
    // The node has the same single IPv4 address but gives another answer than the consensus entry:
    // its own preference bit is clear, so for a node IPv4 is the preferred family.
    EXPECT_EQ("4", choice(&v4only.node, FIREWALL_OR_CONNECTION, 1));

    /* Only an IPv6 address: reached over IPv6 without any preference. */
    o->ClientPreferIPv6ORPort = -1;
    DualStackNode v6only;
    // Address 0 means that there is no IPv4 address, although the IPv4 ports are still filled in.
    v6only.ri.addr = 0;
    EXPECT_EQ("6", choice(&v6only.node, FIREWALL_OR_CONNECTION, 0));
    EXPECT_TRUE(fascist_firewall_allows_node(&v6only.node, FIREWALL_OR_CONNECTION, 0));

    /* A microdescriptor's IPv6 address makes a node reachable for OR connections only. */
    routerstatus_t rs;
    // The entry has ports but no IPv4 address, so the microdescriptor supplies the only usable
    // address, with an OR port and no directory port.
    memset(&rs, 0, sizeof(rs));
    rs.addr = 0;
    rs.or_port = 9001;
    rs.dir_port = 9030;
    microdesc_t md;
    memset(&md, 0, sizeof(md));
    md.ipv6_addr = test_addr("[2001:db8::7]");
    md.ipv6_orport = 9001;
    node_t node;
    memset(&node, 0, sizeof(node));
    node.rs = &rs;
    node.md = &md;
    EXPECT_TRUE(fascist_firewall_allows_node(&node, FIREWALL_OR_CONNECTION, 0));
    EXPECT_FALSE(fascist_firewall_allows_node(&node, FIREWALL_DIR_CONNECTION, 0));
    // A missing node is simply not allowed.
    EXPECT_FALSE(fascist_firewall_allows_node(nullptr, FIREWALL_OR_CONNECTION, 0));
    // A connection kind outside the known ones is refused even for an address and port that the OR
    // check accepts.
    EXPECT_FALSE(
        fascist_firewall_allows_address_addr(&md.ipv6_addr, 9001, (firewall_connection_t)7, 0, 1));
}

TEST_F(PolicyTest, ReachableAddressLists)
{
    or_options_t *o = get_options_mutable();
    o->ClientUseIPv6 = 1;
    /* The configuration layer closes each set list with a reject of everything. */
    set_lines(&o->ReachableAddresses, "ReachableAddresses", {"*:80,*:443", "reject *:*"});
    {
        log_capture logs;
        ASSERT_EQ(0, policies_parse_from_options(o));
        EXPECT_EQ(0, logs.count_at(LOG_WARN));
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_CONFIG,
                                "Using ReachableAddresses as ReachableORAddresses."));
    }
    const char *expected = "accept *4:80,accept *6:80,accept *4:443,accept *6:443,reject "
                           "*4:*,reject *6:*";
    // The general list stands in for both specific ones when those are not set. Each wildcard
    // entry gives an IPv4 and an IPv6 rule, so two ports and the closing reject make six rules.
    EXPECT_EQ(expected, dump(policies_get_reachable_or_addr_policy()));
    EXPECT_EQ(expected, dump(policies_get_reachable_dir_addr_policy()));
    EXPECT_TRUE(firewall_is_fascist_or());
    EXPECT_TRUE(firewall_is_fascist_dir());
    const mox_addr_t v4 = test_addr("192.0.2.1"), v6 = test_addr("[2001:db8::1]");
    for (uint16_t port : {80, 443})
        for (const mox_addr_t *a : {&v4, &v6})
            EXPECT_TRUE(
                fascist_firewall_allows_address_addr(a, port, FIREWALL_OR_CONNECTION, 0, 0));
    // Port 9001 matches none of the accepted ports and reaches the closing reject.
    EXPECT_FALSE(fascist_firewall_allows_address_addr(&v4, 9001, FIREWALL_OR_CONNECTION, 0, 0));
    EXPECT_FALSE(fascist_firewall_allows_address_addr(&v4, 0, FIREWALL_OR_CONNECTION, 0, 0));

    /* A directory server is judged by its own entry: only its OR port 443 passes. */
    const char id[DIGEST_LEN] = {1};
    // Directory port 9030 and OR port 443. The list allows 80 and 443, so the server can be
    // reached for OR connections and not for directory ones.
    dir_server_t *ds = fallback_dir_server_new(&v4, 9030, 443, nullptr, id, 1.0);
    ASSERT_NE(nullptr, ds);
    EXPECT_TRUE(fascist_firewall_allows_dir_server(ds, FIREWALL_OR_CONNECTION, 0));
    EXPECT_FALSE(fascist_firewall_allows_dir_server(ds, FIREWALL_DIR_CONNECTION, 0));
    mox_addr_port_t ap;
    // The output address was not initialised, so its port is read only after this call is known to
    // have succeeded.
    ASSERT_EQ(1, fascist_firewall_choose_address_dir_server(ds, FIREWALL_OR_CONNECTION, 0, &ap));
    EXPECT_EQ(443, ap.port);
    EXPECT_EQ(0, fascist_firewall_choose_address_dir_server(ds, FIREWALL_DIR_CONNECTION, 0, &ap));
    dir_server_free(ds);

    // A list that shuts out both families gives one general warning and not one for each family.
    // The IPv6 warnings depend on ClientUseIPv6, which was set to 1 at the start of the test.
    struct {
        std::initializer_list<const char *> or_lines;
        int use4;
        const char *warning; /* null: none */
    } warn_cases[] = {
        {{"reject *:*"}, 1, "reject all addresses. Please accept some addresses"},
        {{"accept *6:*", "reject *:*"}, 1, "reject all IPv4 addresses"},
        {{"accept *4:*", "reject *:*"}, 1, "reject all IPv6 addresses"},
        {{"accept *4:*", "reject *:*"}, 0, "reject all IPv6 addresses"},
        {{"accept *:*"}, 1, nullptr},
    };
    // As long as the general list is set it also fills the directory list, and the check in the
    // loop that the directory list is absent would fail.
    config_free_lines(o->ReachableAddresses);
    o->ReachableAddresses = nullptr;
    for (const auto &c : warn_cases) {
        set_lines(&o->ReachableORAddresses, "ReachableORAddresses", c.or_lines);
        o->ClientUseIPv4 = c.use4;
        // A fresh capture for each row, so that warnings from earlier rows are not counted.
        log_capture logs;
        ASSERT_EQ(0, policies_parse_from_options(o));
        EXPECT_EQ(c.warning ? 1 : 0, logs.count_at(LOG_WARN)) << *c.or_lines.begin();
        if (c.warning) {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, c.warning)) << *c.or_lines.begin();
        }
        /* No directory list was set: it is absent and accepts everything. */
        EXPECT_EQ(nullptr, policies_get_reachable_dir_addr_policy());
    }
    /* A relay is never warned. */
    o->ORPort_set = 1;
    set_lines(&o->ReachableORAddresses, "ReachableORAddresses", {"reject *:*"});
    log_capture logs;
    ASSERT_EQ(0, policies_parse_from_options(o));
    EXPECT_EQ(0, logs.count_at(LOG_WARN));

    set_lines(&o->ReachableORAddresses, "ReachableORAddresses", {"accept nonsense"});
    // The list from the previous parse, which rejected everything, does not survive the failure:
    // the list is absent afterwards.
    EXPECT_EQ(-1, policies_parse_from_options(o));
    EXPECT_EQ(
        1, logs.count(LOG_WARN, LD_CONFIG, "Error parsing ReachableORAddresses entry; ignoring."));
    EXPECT_EQ(nullptr, policies_get_reachable_or_addr_policy());
}

/* ---- Exit policies ---- */

/* The exit policy options give, with the relay at 203.0.113.5. */
std::string exit_policy_for_options(const mox_addr_t *ipv6_local = nullptr)
{
    smartlist_t *result = nullptr;
    const int r =
        policies_parse_exit_policy_from_options(get_options(), 0xcb007105, ipv6_local, &result);
    std::string out = r < 0 ? "<error>" : dump(result);
    addr_policy_list_free(result);
    return out;
}

// The default exit policy as it looks when IPv6 has already been refused: just the IPv4 half of
// each rule.
const char *const DEFAULT_V4 =
    "reject *4:25,reject *4:119,reject *4:135-139,reject *4:445,reject *4:563,reject "
    "*4:1214,reject *4:4661-4666,reject *4:6346-6429,reject *4:6699,reject "
    "*4:6881-6999,accept *4:*";
// The IPv4 half of "private", in the order in which it is expanded.
const char *const PRIVATE_V4 = "reject 0.0.0.0/8:*,reject 169.254.0.0/16:*,reject "
                               "127.0.0.0/8:*,reject 192.168.0.0/16:*,reject 10.0.0.0/8:*,reject "
                               "172.16.0.0/12:*";

// Answers the interface query with a public IPv4, a private IPv4 and an IPv6 address, limited to
// the requested family unless that is AF_UNSPEC.
smartlist_t *two_interfaces(int, sa_family_t family)
{
    smartlist_t *l = smartlist_new();
    const char *texts[] = {"192.0.2.10", "10.0.0.1", "2001:db8::10"};
    for (const char *t : texts) {
        mox_addr_t a;
        EXPECT_GE(mox_addr_parse(&a, t), 0);
        // The list needs an allocated copy, since the local variable is gone after each turn of
        // the loop.
        if (family == AF_UNSPEC || mox_addr_family(&a) == family)
            smartlist_add(l, mox_memdup(&a, sizeof(a)));
    }
    return l;
}

TEST_F(PolicyTest, RelayExitPolicyFromOptions)
{
    or_options_t *o = get_options_mutable();
    o->ORPort_set = 1;
    address_set_interface_query_for_testing(two_interfaces);
    o->OutboundBindAddressIPv4_ = test_addr("198.51.100.7");

    /* The defaults: IPv6 refused first, then private and local addresses, then the default. */
    const std::string local = "reject 203.0.113.5:*,reject 198.51.100.7:*,reject 192.0.2.10:*";
    EXPECT_EQ(std::string("reject *6:*,") + PRIVATE_V4 + "," + local + "," + DEFAULT_V4,
              exit_policy_for_options());

    /* Configured rules come after the automatic ones; nothing of IPv6 follows reject *6:*. */
    set_lines(&o->ExitPolicy, "ExitPolicy", {"accept *:*"});
    // "accept *:*" also yields "accept *6:*", which can no longer match and is removed. The
    // default policy is not seen either, since nothing after "accept *4:*" could take effect.
    EXPECT_EQ(std::string("reject *6:*,") + PRIVATE_V4 + "," + local + ",accept *4:*",
              exit_policy_for_options());

    /* IPv6 exits: the IPv6 private networks and addresses are rejected too ([::]/127 is inside
     * [::]/8 and goes as redundant). */
    o->IPv6Exit = 1;
    const mox_addr_t v6_local = test_addr("[2001:db8::5]");
    EXPECT_EQ(std::string(PRIVATE_V4) +
                  ",reject [::]/8:*,reject [fc00::]/7:*,reject [fe80::]/10:*,reject "
                  "[fec0::]/10:*,reject [ff00::]/8:*," +
                  "reject 203.0.113.5:*,reject [2001:db8::5]:*,reject 198.51.100.7:*,reject "
                  "192.0.2.10:*,reject [2001:db8::10]:*,accept *4:*,accept *6:*",
              exit_policy_for_options(&v6_local));

    /* Private addresses allowed, a bridge: only the configured rules and a reject-all. */
    o->IPv6Exit = 0;
    o->ExitPolicyRejectPrivate = 0;
    o->BridgeRelay = 1;
    set_lines(&o->ExitPolicy, "ExitPolicy", {"accept *:80"});
    // "accept *:80" gives a rule for each family, and the IPv6 one is lost behind "reject *6:*".
    // For a bridge the list ends in a plain reject instead of the default policy.
    EXPECT_EQ("reject *6:*,accept *4:80,reject *4:*", exit_policy_for_options());

    /* ExitRelay 0 wins over everything. */
    o->ExitRelay = 0;
    EXPECT_EQ("reject *4:*,reject *6:*", exit_policy_for_options());

    set_lines(&o->ExitPolicy, "ExitPolicy", {"accept *:99999"});
    // With ExitRelay at 0 the result is a reject of everything. Setting it to 1 makes the
    // configured lines count again, so that the port out of range becomes an error.
    o->ExitRelay = 1;
    EXPECT_EQ("<error>", exit_policy_for_options());
}

TEST_F(PolicyTest, RedundantRulesAreRemoved)
{
    struct {
        const char *in, *out;
    } cases[] = {
        /* Shadowed by an earlier rule. */
        {"reject 1.2.3.0/24:*, reject 1.2.3.4:80, accept *4:*", "reject 1.2.3.0/24:*,accept *4:*"},
        /* Covered by a later rule of the same action with nothing in between. */
        {"accept 1.2.3.4:80, accept 1.2.0.0/16:*, reject *4:*", "accept 1.2.0.0/16:*,reject *4:*"},
        {"accept 1.2.3.4:80, reject 1.2.3.0/24:80, accept 1.2.0.0/16:*, reject *4:*",
         "accept 1.2.3.4:80,reject 1.2.3.0/24:80,accept 1.2.0.0/16:*,reject *4:*"},
        /* Everything of a family after its catch-all. */
        {"reject *6:*, accept [2001:db8::]/32:*, accept *4:80, accept *4:*, reject 1.2.3.4:*",
         "reject *6:*,accept *4:*"},
        {"", ""},
    };
    for (const auto &c : cases) {
        smartlist_t *p = policy(c.in);
        // Works on the list in place.
        exit_policy_remove_redundancies(p);
        EXPECT_EQ(c.out, dump(p)) << c.in;
        addr_policy_list_free(p);
    }
}

TEST_F(PolicyTest, RedundantConfiguredRulesAreNamedOnce)
{
    or_options_t *o = get_options_mutable();
    o->ORPort_set = 1;
    // Keeps the automatic rejects of private and local addresses out, which leaves "reject *6:*"
    // in front of the configured rules.
    o->ExitPolicyRejectPrivate = 0;
    const char *warning = "and all following policies are redundant";
    // The warning names the first configured rule that comes after both families are closed. In
    // the third row IPv6 is already closed by the automatic rule, so "reject *4:*" alone is
    // enough. The IPv6 half of a configured "*:*" is not reported, although it follows "reject
    // *6:*".
    struct {
        std::initializer_list<const char *> lines;
        const char *named; /* null: no warning */
    } cases[] = {
        {{"accept *:*"}, nullptr},
        {{"reject *:*", "accept *:80"}, "Exit policy 'accept *4:80'"},
        {{"reject *4:*", "accept *:80"}, "Exit policy 'accept *4:80'"}, /* after reject *6:* */
        {{"accept *:80", "reject *:*"}, nullptr},
    };
    for (const auto &c : cases) {
        set_lines(&o->ExitPolicy, "ExitPolicy", c.lines);
        log_capture logs;
        (void)exit_policy_for_options();
        // Two rules, one for each family, are redundant in the second row, but a single message
        // covers them.
        EXPECT_EQ(c.named ? 1 : 0, logs.count(LOG_WARN, LD_CONFIG, warning)) << *c.lines.begin();
        if (c.named) {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, c.named));
        }
    }
}

TEST_F(PolicyTest, GeneralExit)
{
    struct {
        const char *text;
        int general;
    } cases[] = {
        {"accept *:80, accept *:443, reject *:*", 1},
        {"accept *:80, reject *:*", 0},
        {"accept 10.0.0.0/8:*, reject *:*", 0},
        {"accept 18.0.0.0/8:*, reject *:*", 1},
        {"accept 18.0.0.0/9:*, reject *:*", 0},
        {"reject 18.0.0.0/8:*, accept 18.0.0.0/8:*, reject *:*", 0},
        {"reject 18.0.0.0/8:*, accept *:80, accept *:6667, reject *:*", 1},
        {"reject *:443, accept *:*", 1},
        {"", 0},
    };
    for (const auto &c : cases) {
        smartlist_t *p = policy(c.text);
        EXPECT_EQ(c.general, exit_policy_is_general_exit(p)) << c.text;
        addr_policy_list_free(p);
    }
    EXPECT_EQ(0, exit_policy_is_general_exit(nullptr));
}

// Summarises one family of the policy. The result is copied into a std::string before the
// allocated text is freed.
std::string summary(const char *text, sa_family_t family = AF_INET)
{
    smartlist_t *p = policy(text);
    EXPECT_NE(nullptr, p);
    char *s = policy_summarize(p, family);
    std::string out = s;
    mox_free(s);
    addr_policy_list_free(p);
    return out;
}

TEST_F(PolicyTest, Summaries)
{
    EXPECT_EQ("reject 25,119,135-139,445,563,1214,4661-4666,6346-6429,6699,6881-6999",
              summary(DEFAULT_EXIT_POLICY));
    // A port stays accepted while few addresses are rejected for it. A /7 is 33,554,432 addresses
    // and still passes, whereas the /6 in the next check, with 67,108,864, makes the port count as
    // rejected.
    EXPECT_EQ("accept 80", summary("reject 1.0.0.0/7:80, accept *:80, reject *:*"));
    EXPECT_EQ("reject 1-65535", summary("reject 1.0.0.0/6:80, accept *:80, reject *:*"));
    EXPECT_EQ("accept 1-65535", summary("accept *:*"));
    // An empty policy is summarised as rejecting everything, although matching against an empty
    // list accepts.
    EXPECT_EQ("reject 1-65535", summary(""));
    /* Private networks are not counted against a port. */
    EXPECT_EQ("accept 1-65535", summary("reject private:*, accept *:*"));
    /* The other family's rules do not count; narrow IPv6 rejects count as little. */
    EXPECT_EQ("accept 443", summary("accept *6:443, accept *4:80, reject *:*", AF_INET6));
    // IPv6 has its own measure of what is narrow: rejecting a /48 leaves port 80 accepted,
    // rejecting a /6 does not.
    EXPECT_EQ("accept 80",
              summary("reject [2001:db8::]/48:80, accept *6:80, reject *:*", AF_INET6));
    EXPECT_EQ("reject 1-65535",
              summary("reject [2001:db8::]/6:80, accept *6:80, reject *:*", AF_INET6));
    /* A rule for port 0 alone covers no port of a summary. */
    EXPECT_EQ("accept 1-65535", summary("reject *4:0, accept *:*"));
}

TEST_F(PolicyTest, LongSummariesAreCutAtACommaWithin993Characters)
{
    /* Every other port accepted: both lists are far beyond 1000 characters. */
    std::string text;
    // One thousand odd ports from 1001 to 2999. With four digits and a comma for each, the full
    // accept list would have 4999 characters.
    for (int port = 1001; port <= 3000; port += 2)
        text += "accept *4:" + std::to_string(port) + ",";
    text += "reject *:*";
    const std::string s = summary(text.c_str());
    ASSERT_EQ(0u, s.find("accept 1001,1003,"));
    const std::string list = s.substr(strlen("accept "));
    EXPECT_LE(list.size(), 993u);
    // Each entry adds five characters, so a cut at the last possible comma loses less than one
    // entry. Here 198 ports fit, with 198 * 5 - 1 = 989 characters, while 199 would need 994.
    EXPECT_GT(list.size(), 993u - 5);
    EXPECT_NE(',', list.back());
    /* The cut is at an entry boundary: the text ends with a whole port of the list. */
    const std::string last = list.substr(list.rfind(',') + 1);
    EXPECT_EQ(1, std::stoi(last) % 2);
    // The shortened text must still be a valid short policy for whoever reads it.
    short_policy_t *p = parse_short_policy(s.c_str());
    ASSERT_NE(nullptr, p);
    short_policy_free(p);

    /* When the reject list is short enough and shorter, it is used. */
    std::string mostly_open = "reject *4:25,";
    // Fifty ports and port 25 are rejected. The reject list has 252 characters, the matching
    // accept list with its ranges 268, so the reject form is the shorter one.
    for (int port = 1001; port <= 1099; port += 2)
        mostly_open += "reject *4:" + std::to_string(port) + ",";
    mostly_open += "accept *:*";
    const std::string r = summary(mostly_open.c_str());
    EXPECT_EQ(0u, r.find("reject 25,1001,1003,"));
}

TEST_F(PolicyTest, ValidationMessages)
{
    or_options_t *o = get_options_mutable();
    struct {
        // A pointer to the member lets one loop set a different option in each row.
        config_line_t *or_options_t::*field;
        const char *key, *value, *msg;
    } cases[] = {
        {&or_options_t::ExitPolicy, "ExitPolicy", "accept *:99999", "Error in ExitPolicy entry."},
        {&or_options_t::DirPolicy, "DirPolicy", "nonsense", "Error in DirPolicy entry."},
        {&or_options_t::SocksPolicy, "SocksPolicy", "accept 1.2.3.4/77",
         "Error in SocksPolicy entry."},
        {&or_options_t::AuthDirReject, "AuthDirReject", "allow 1.2.3.4",
         "Error in AuthDirReject entry."},
        {&or_options_t::AuthDirInvalid, "AuthDirInvalid", "1.2.3.4:99999",
         "Error in AuthDirInvalid entry."},
        {&or_options_t::AuthDirBadExit, "AuthDirBadExit", "[::1", "Error in AuthDirBadExit entry."},
        {&or_options_t::ReachableAddresses, "ReachableAddresses", "*:0-",
         "Error in ReachableAddresses entry."},
        {&or_options_t::ReachableORAddresses, "ReachableORAddresses", "x",
         "Error in ReachableORAddresses entry."},
        {&or_options_t::ReachableDirAddresses, "ReachableDirAddresses", "*/8",
         "Error in ReachableDirAddresses entry."},
    };
    for (const auto &c : cases) {
        // Only one option is wrong at a time, so the message can be tied to it.
        set_lines(&(o->*c.field), c.key, {c.value});
        char *msg = nullptr;
        EXPECT_EQ(-1, validate_addr_policies(o, &msg)) << c.key;
        EXPECT_STREQ(c.msg, msg);
        // The message is allocated, and the test has to free it.
        mox_free(msg);
        // Clears the faulty value again. Left in place, it could be reported instead of the next
        // row's error.
        set_lines(&(o->*c.field), c.key, {});
    }
    for (const auto &c : cases)
        set_lines(&(o->*c.field), c.key, {"accept 192.0.2.0/24:80"});
    char *msg = nullptr;
    // All nine options are now set to a good value together, so that none of them stops the
    // validation. The message must then stay null.
    EXPECT_EQ(0, validate_addr_policies(o, &msg));
    EXPECT_EQ(nullptr, msg);
}

TEST_F(PolicyTest, ExitRelayWarningOnce)
{
    or_options_t *o = get_options_mutable();
    const char *warning = "Mox is running as an exit relay with the default exit policy.";
    char *msg = nullptr;
    {
        log_capture logs;
        ASSERT_EQ(0, validate_addr_policies(o, &msg)); /* a client: no warning */
        EXPECT_EQ(0, logs.count_at(LOG_WARN));
    }
    // From here on this is a relay with ExitRelay still at -1 and no exit policy configured, the
    // case in which the default policy would apply without having been asked for.
    o->ORPort_set = 1;
    {
        log_capture logs;
        ASSERT_EQ(0, validate_addr_policies(o, &msg));
        ASSERT_EQ(0, validate_addr_policies(o, &msg));
        // Two validations but one message: the warning is not repeated each time the options are
        // checked.
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, warning));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "ExitRelay 0 may become the default"));
    }
    // Without this reset the silence checked next could come from the earlier warning and not from
    // the policy that rejects everything.
    policies_reset_warnings_for_testing();
    set_lines(&o->ExitPolicy, "ExitPolicy", {"reject *:*"});
    {
        log_capture logs;
        ASSERT_EQ(0, validate_addr_policies(o, &msg));
        EXPECT_EQ(0, logs.count_at(LOG_WARN));
    }
    // No reset is needed before this step, since the validation above did not warn. A configured
    // policy gets a different text, without the sentence about the default.
    set_lines(&o->ExitPolicy, "ExitPolicy", {"accept *:80"});
    log_capture logs;
    ASSERT_EQ(0, validate_addr_policies(o, &msg));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "Mox is running as an exit relay. If you"));
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_CONFIG, "ExitRelay 0 may become the default"));
}

std::string getinfo(const char *question, int *result = nullptr, const char **err = nullptr)
{
    char *answer = nullptr;
    const char *errmsg = nullptr;
    const int r = getinfo_helper_policies(nullptr, question, &answer, &errmsg);
    if (result)
        *result = r;
    if (err)
        *err = errmsg;
    std::string out = answer ? answer : "<none>";
    mox_free(answer);
    return out;
}

TEST_F(PolicyTest, GetinfoAnswers)
{
    EXPECT_EQ(DEFAULT_EXIT_POLICY, getinfo("exit-policy/default"));
    // This is the plain expansion of "private", so [::]/127 is still listed although [::]/8
    // contains it. An exit policy built from the options drops that rule as redundant.
    EXPECT_EQ("reject 0.0.0.0/8:*,reject 169.254.0.0/16:*,reject 127.0.0.0/8:*,reject "
              "192.168.0.0/16:*,reject 10.0.0.0/8:*,reject 172.16.0.0/12:*,reject [::]/8:*,reject "
              "[fc00::]/7:*,reject [fe80::]/10:*,reject [fec0::]/10:*,reject [ff00::]/8:*,reject "
              "[::]/127:*",
              getinfo("exit-policy/reject-private/default"));
    int r = 0;
    // An unknown question is not an error: the result is 0 and only the answer is missing. The
    // caller has to look at both.
    EXPECT_EQ("<none>", getinfo("exit-policy/nonsense", &r));
    EXPECT_EQ(0, r);
    EXPECT_EQ("<none>", getinfo("something/else", &r));
    EXPECT_EQ(0, r);

    /* Without the relay's own descriptor the relay questions cannot be answered. */
    for (const char *q : {"exit-policy/ipv4", "exit-policy/ipv6", "exit-policy/full",
                          "exit-policy/reject-private/relay"}) {
        const char *err = nullptr;
        EXPECT_EQ("<none>", getinfo(q, &r, &err)) << q;
        // A known question that cannot be answered now gives -1 and an error text, unlike the
        // unknown ones above.
        EXPECT_EQ(-1, r);
        EXPECT_STREQ("router_get_my_routerinfo returned NULL", err);
    }
    // With the private rejects switched off there is nothing to list, so the answer is empty and
    // successful even without a descriptor.
    get_options_mutable()->ExitPolicyRejectPrivate = 0;
    EXPECT_EQ("", getinfo("exit-policy/reject-private/relay", &r));
    EXPECT_EQ(0, r);

    /* What the relay questions give once the descriptor exists. */
    routerinfo_t ri;
    memset(&ri, 0, sizeof(ri));
    ri.exit_policy = policy("reject *:25, accept [2001:db8::]/32:443, accept *:*");
    // Uses the descriptor form, in which the IPv6 half of "reject *:25" appears as "reject6 *:25"
    // on its own line.
    char *full = router_dump_exit_policy_to_string(&ri, 1, 1);
    EXPECT_STREQ("reject *:25\nreject6 *:25\naccept6 [2001:db8::]/32:443\naccept *:*\naccept6 *:*",
                 full);
    char *v4 = router_dump_exit_policy_to_string(&ri, 1, 0);
    EXPECT_STREQ("reject *:25\naccept *:*", v4);
    // The flag overrides the list: the text becomes a single "reject *:*" although the accept
    // rules are still there.
    ri.policy_is_reject_star = 1;
    char *star = router_dump_exit_policy_to_string(&ri, 1, 1);
    EXPECT_STREQ("reject *:*", star);
    for (char *s : {full, v4, star})
        mox_free(s);
    addr_policy_list_free(ri.exit_policy);
}

} // namespace
