/*
 * Feeds single policy rules as text to the rule parser and checks the record, the malformed flag
 * and the log line that come back. The main table separates a rule that is merely dropped (null,
 * flag 0) from one that is malformed (null, flag 1). Other tests read the same syntax from a
 * descriptor token, where the wildcards mean something else, and push over-long and cut-off text
 * through the parser. The global environment has to set up cryptography before the first rule is
 * parsed.
 */
#include "or/nodelist/policy_parse.h"

#include "common/crypto/crypto.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/parsecommon.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerparse.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

/* Rules are shared through a map hashed with the key that the cryptographic set-up installs. */
class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. Registration happens
// during static initialisation, which lets SetUp run before the first test.
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

struct RuleCase {
    const char *text;
    // -1 supplies no action, so the text has to carry its own keyword.
    int assume_action;
    bool parsed;
    int malformed;
    int type;     /* ADDR_POLICY_* when parsed */
    int family;   /* address family when parsed */
    int maskbits; /* when parsed */
    int prt_min, prt_max;
    int is_private;
};

TEST(PolicyItem, Table)
{
    const RuleCase cases[] = {
        {"10.0.0.0/8:80", ADDR_POLICY_REJECT, true, 0, ADDR_POLICY_REJECT, AF_INET, 8, 80, 80, 0},
        {"accept *:80", -1, true, 0, ADDR_POLICY_ACCEPT, AF_UNSPEC, 0, 80, 80, 0},
        {"accept6 *:80", -1, true, 0, ADDR_POLICY_ACCEPT, AF_INET6, 0, 80, 80, 0},
        {"reject *4:*", -1, true, 0, ADDR_POLICY_REJECT, AF_INET, 0, 1, 65535, 0},
        {"reject *6", -1, true, 0, ADDR_POLICY_REJECT, AF_INET6, 0, 1, 65535, 0},
        {"1.2.3.4", ADDR_POLICY_ACCEPT, true, 0, ADDR_POLICY_ACCEPT, AF_INET, 32, 1, 65535, 0},
        {"10.0.0.0/255.0.0.0", ADDR_POLICY_REJECT, true, 0, ADDR_POLICY_REJECT, AF_INET, 8, 1,
         65535, 0},
        {"[::1]/64:1-2", ADDR_POLICY_REJECT, true, 0, ADDR_POLICY_REJECT, AF_INET6, 64, 1, 2, 0},
        {"reject ::1/64", -1, true, 0, ADDR_POLICY_REJECT, AF_INET6, 64, 1, 65535, 0},
        {"reject private:22", -1, true, 0, ADDR_POLICY_REJECT, AF_UNSPEC, 0, 22, 22, 1},
        {"1.2.3.4:0", ADDR_POLICY_REJECT, true, 0, ADDR_POLICY_REJECT, AF_INET, 32, 1, 0, 0},
        /* A mapped single host stays one host. */
        {"reject6 [::ffff:1.2.3.4]/128:80", -1, true, 0, ADDR_POLICY_REJECT, AF_INET6, 128, 80, 80,
         0},
        {"accept [::ffff:1.2.3.0]/24", -1, true, 0, ADDR_POLICY_ACCEPT, AF_INET6, 120, 1, 65535, 0},
        /* Dropped without refusing the list. */
        {"accept6 1.2.3.4:80", -1, false, 0, 0, 0, 0, 0, 0, 0},
        {"accept6 private:80", -1, false, 0, 0, 0, 0, 0, 0, 0},
        /* Malformed. */
        {"allow *:80", -1, false, 1, 0, 0, 0, 0, 0, 0},
        {"reject private 22", -1, false, 1, 0, 0, 0, 0, 0, 0},
        {"10.0.0.0/255.0.255.0", ADDR_POLICY_REJECT, false, 1, 0, 0, 0, 0, 0, 0},
        {"*/8", ADDR_POLICY_REJECT, false, 1, 0, 0, 0, 0, 0, 0},
        {"1.2.3.4/33", ADDR_POLICY_REJECT, false, 1, 0, 0, 0, 0, 0, 0},
        {"1.2.3.4:80-79", ADDR_POLICY_REJECT, false, 1, 0, 0, 0, 0, 0, 0},
        {"1.2.3.4:65536", ADDR_POLICY_REJECT, false, 1, 0, 0, 0, 0, 0, 0},
        {"reject ::1", -1, false, 1, 0, 0, 0, 0, 0, 0},
        {"[::1", ADDR_POLICY_REJECT, false, 1, 0, 0, 0, 0, 0, 0},
        {"1.2.3", ADDR_POLICY_REJECT, false, 1, 0, 0, 0, 0, 0, 0},
        {"reject 1.2.3.4 5.6.7.8", -1, false, 1, 0, 0, 0, 0, 0, 0},
        /* A "#" that touches the pattern parts it from a second argument; one after a blank
         * starts a comment. */
        {"accept *:80#x", -1, false, 1, 0, 0, 0, 0, 0, 0},
        {"10.0.0.0/8:80#x", ADDR_POLICY_REJECT, false, 1, 0, 0, 0, 0, 0, 0},
        {"accept *:80 #x", -1, true, 0, ADDR_POLICY_ACCEPT, AF_UNSPEC, 0, 80, 80, 0},
    };
    for (const auto &c : cases) {
        // Starting at -1, a value no row expects, exposes a parser that returns without setting
        // the flag.
        int malformed = -1;
        addr_policy_t *p =
            router_parse_addr_policy_item_from_string(c.text, c.assume_action, &malformed);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.malformed, malformed);
        ASSERT_EQ(c.parsed, p != nullptr);
        if (p) {
            EXPECT_EQ(c.type, (int)p->policy_type);
            EXPECT_EQ(c.is_private, (int)p->is_private);
            // Family and mask are left unchecked for private rules, which stand for a set of
            // networks rather than one address.
            if (!c.is_private) {
                EXPECT_EQ(c.family, mox_addr_family(&p->addr));
                EXPECT_EQ(c.maskbits, p->maskbits);
            }
            EXPECT_EQ(c.prt_min, p->prt_min);
            EXPECT_EQ(c.prt_max, p->prt_max);
        }
        addr_policy_free(p);
    }
}

TEST(PolicyItem, Messages)
{
    struct {
        const char *text;
        int severity;
        const char *message;
    } cases[] = {
        {"allow *:80", LOG_WARN, "Expected 'accept' or 'reject'."},
        {"accept6 1.2.3.4:80", LOG_WARN, "IPv4 address '1.2.3.4:80' with accept6/reject6"},
        {"accept6 private:80", LOG_WARN, "expands into rules which apply to all private IPv4"},
        {"reject 1.2.3.4:x", LOG_WARN, "Couldn't parse line \"1.2.3.4:x\". Dropping"},
        {"reject 1.2.3.4:80x", LOG_WARN, "Couldn't parse line \"1.2.3.4:80x\". Dropping"},
        {"accept *:80x", LOG_WARN, "Malformed port \"80x\" on address range; rejecting."},
        {"reject private:80x", LOG_WARN, "Malformed port \"80x\" on address range; rejecting."},
        {"accept *:80", LOG_INFO, "expands into rules which apply to all IPv4 and IPv6"},
        {"", LOG_WARN, "Error reading address policy: Unexpected EOF"},
    };
    for (const auto &c : cases) {
        // A fresh capture per row keeps lines from earlier rows out of the count of exactly one.
        log_capture logs;
        int malformed = -1;
        addr_policy_t *p = router_parse_addr_policy_item_from_string(c.text, -1, &malformed);
        EXPECT_EQ(1, logs.count(c.severity, LD_ALL_DOMAINS, c.message)) << c.text;
        addr_policy_free(p);
    }
}

/* In descriptors "*" is every IPv4 address and the family wildcards are not addresses. */
TEST(PolicyItem, DescriptorReading)
{
    // Compare with the string parser: accept *:80 has no family there but AF_INET here, and *4 and
    // *6 are accepted there but refused here.
    struct {
        const char *line;
        bool parsed;
        int family;
    } cases[] = {
        {"accept *:80", true, AF_INET},       {"accept *4:80", false, 0},
        {"reject *6:80", false, 0},           {"reject [::1]:80", true, AF_INET6},
        {"accept 1.2.3.4 5.6.7.8", false, 0}, {"accept *:80#x", false, 0},
    };
    for (const auto &c : cases) {
        memarea_t *area = memarea_new();
        const char *s = c.line;
        directory_token_t *tok = get_next_token(area, &s, s + strlen(s), routerdesc_token_table);
        // The tokenizer has to accept even the rows that are to be refused, so a null policy below
        // comes from the policy parser.
        ASSERT_NE(ERR_, tok->tp);
        addr_policy_t *p = router_parse_addr_policy(tok, 0);
        EXPECT_EQ(c.parsed, p != nullptr) << c.line;
        if (p) {
            EXPECT_EQ(c.family, mox_addr_family(&p->addr)) << c.line;
        }
        addr_policy_free(p);
        // The token lives in the area, so the area can go only after the token has been parsed;
        // the policy is released separately.
        memarea_drop_all(area);
    }
}

// The text is 8 + 114 = 122 characters, and "reject " would add seven more. A port of 114 digits
// is also far out of range, which counts as malformed in the table, so the 0 expected here shows
// that the length is judged before the port.
TEST(PolicyItem, TooLongIsDroppedNotMalformed)
{
    /* Without a keyword the supplied one must fit too. */
    std::string s = "1.2.3.4:" + std::string(114, '1');
    int malformed = -1;
    addr_policy_t *p =
        router_parse_addr_policy_item_from_string(s.c_str(), ADDR_POLICY_REJECT, &malformed);
    EXPECT_EQ(nullptr, p);
    EXPECT_EQ(0, malformed);
}

TEST(PolicyItem, TruncationSweepNeverCrashes)
{
    const std::string full = "reject [2001:db8::]/32:80-443";
    // The string has 29 characters, so n runs from 0 to 29 and the last pass parses the whole
    // rule.
    for (size_t n = 0; n <= full.size(); ++n) {
        std::string prefix = full.substr(0, n);
        int malformed = -1;
        addr_policy_t *p =
            router_parse_addr_policy_item_from_string(prefix.c_str(), -1, &malformed);
        if (p) {
            EXPECT_EQ(0, malformed) << prefix;
            // Cutting inside the upper port gives 80-4 and 80-44, reversed ranges that must be
            // refused rather than returned.
            EXPECT_LE(p->prt_min, p->prt_max) << prefix;
        } else {
            EXPECT_TRUE(malformed == 0 || malformed == 1) << prefix;
        }
        addr_policy_free(p);
    }
}

} // namespace
