#include "or/nodelist/policies.h"
#include "or/nodelist/policy_parse.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <string>

#include "common/smartlist.h"

namespace
{

TEST(Policies, RuleMatching)
{
    int malformed = 0;
    addr_policy_t *net =
        router_parse_addr_policy_item_from_string("10.0.0.0/8:80", ADDR_POLICY_REJECT, &malformed);
    ASSERT_NE(nullptr, net);
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, 0x0a010203);
    EXPECT_TRUE(addr_policy_rule_matches(net, &a, 80));
    EXPECT_FALSE(addr_policy_rule_matches(net, &a, 81));
    EXPECT_TRUE(addr_policy_rule_matches(net, &a, 0));
    mox_addr_from_ipv4h(&a, 0x0b010203);
    EXPECT_FALSE(addr_policy_rule_matches(net, &a, 80));
    addr_policy_free(net);
}


/* Parses the rules of one option value, comma-separated. */
smartlist_t *rules(const char *text)
{
    smartlist_t *out = smartlist_new();
    smartlist_t *pieces = smartlist_new();
    smartlist_split_string(pieces, text, ",", SPLIT_TRIM_SPACE | SPLIT_SKIP_EMPTY, 0);
    for (char *piece : smartlist_items<char>(pieces)) {
        int malformed = 0;
        addr_policy_t *p = router_parse_addr_policy_item_from_string(piece, -1, &malformed);
        EXPECT_NE(nullptr, p) << piece;
        if (p)
            smartlist_add(out, p);
        mox_free(piece);
    }
    smartlist_free(pieces);
    return out;
}

TEST(Policies, ExpandPrivateKeepsOrderAndAction)
{
    smartlist_t *p = rules("accept 1.2.3.4:80, reject private:*, accept *:443");
    policy_expand_private(&p);
    ASSERT_EQ(14, smartlist_len(p));
    const addr_policy_t *first = smartlist_get_as<addr_policy_t>(p, 1);
    EXPECT_EQ(ADDR_POLICY_REJECT, (int)first->policy_type);
    EXPECT_FALSE(first->is_private);
    EXPECT_EQ(AF_INET, mox_addr_family(&first->addr));
    EXPECT_EQ(8, first->maskbits);
    const addr_policy_t *last_private = smartlist_get_as<addr_policy_t>(p, 12);
    EXPECT_EQ(AF_INET6, mox_addr_family(&last_private->addr));
    EXPECT_EQ(127, last_private->maskbits);
    EXPECT_EQ(443, smartlist_get_as<addr_policy_t>(p, 13)->prt_min);
    addr_policy_list_free(p);
}

TEST(Policies, RejectStar)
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
    };
    for (const auto &c : cases) {
        smartlist_t *p = rules(c.text);
        EXPECT_EQ(c.v4, policy_is_reject_star(p, AF_INET)) << c.text;
        EXPECT_EQ(c.v6, policy_is_reject_star(p, AF_INET6)) << c.text;
        addr_policy_list_free(p);
    }
    EXPECT_TRUE(policy_is_reject_star(nullptr, AF_INET));
}

TEST(ShortPolicy, Parse)
{
    install_test_options_once();
    std::string long_ok = "accept 1";
    for (int i = 2; i <= MAX_EXITPOLICY_SUMMARY_ENTRIES; ++i)
        long_ok += "," + std::to_string(i);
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
        {"accept ", -1, 0},
        {"accept x", -1, 0},
        {"allow 80", -1, 0},
        {long_ok, MAX_EXITPOLICY_SUMMARY_ENTRIES, 1},
        {long_ok + ",x", -1, 0},
    };
    for (const auto &c : cases) {
        short_policy_t *p = parse_short_policy(c.text.c_str());
        SCOPED_TRACE(c.text.substr(0, 40));
        if (c.n_entries < 0) {
            EXPECT_EQ(nullptr, p);
        } else {
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(c.n_entries, (int)p->n_entries);
            EXPECT_EQ(c.is_accept, (int)p->is_accept);
        }
        short_policy_free(p);
    }
    short_policy_t *star = parse_short_policy("reject 1-65535");
    short_policy_t *split = parse_short_policy("reject 1-80,81-65535");
    EXPECT_TRUE(short_policy_is_reject_star(star));
    EXPECT_FALSE(short_policy_is_reject_star(split));
    short_policy_free(star);
    short_policy_free(split);
}

} // namespace
