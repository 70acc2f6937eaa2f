/*
 * These tests fix the text by which relays are named in messages. Each fills a record with the
 * same identity, passes it to the describing function for its type, and compares the result with
 * "$" and the hexadecimal identity, then "~" or "=" with the nickname, then " at " with the
 * address, where the last two parts may be absent. The functions return pointers to buffers of
 * their own, except for the forms that write to a buffer of the caller.
 */
#include "or/nodelist/describe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/address.h"
#include "or/circuit/extend_info_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"

namespace
{

const char ID_HEX[] = "$0102030405060708090A0B0C0D0E0F1011121314";
const uint32_t ADDR = 0x7f000102; /* 127.0.1.2 */

// The bytes run from 1 to 20, so the last is 0x14. That matches ID_HEX, and a swapped or dropped
// byte would show in the text.
void fill_identity(char *digest)
{
    for (int i = 0; i < DIGEST_LEN; ++i)
        digest[i] = (char)(i + 1);
}

TEST(Describe, NullRecordsAreNamedNull)
{
    EXPECT_STREQ("<null>", router_describe(nullptr));
    EXPECT_STREQ("<null>", routerstatus_describe(nullptr));
    EXPECT_STREQ("<null>", node_describe(nullptr));
    EXPECT_STREQ("<null>", extend_info_describe(nullptr));
}

/* The consensus entry's "=" marks a registered name; an address of zero is left out. */
TEST(Describe, RouterstatusTable)
{
    struct Case {
        const char *nickname;
        int is_named;
        uint32_t addr;
        std::string want;
    };
    const Case cases[] = {
        {"alpha", 0, ADDR, std::string(ID_HEX) + "~alpha at 127.0.1.2"},
        {"alpha", 1, ADDR, std::string(ID_HEX) + "=alpha at 127.0.1.2"},
        {"alpha", 0, 0, std::string(ID_HEX) + "~alpha"},
        {"Nineteen1234567890X", 0, ADDR,
         std::string(ID_HEX) + "~Nineteen1234567890X at 127.0.1.2"},
    };
    for (const Case &c : cases) {
        routerstatus_t rs{};
        fill_identity(rs.identity_digest);
        // The record starts zeroed and the copy stops one byte short, so the nickname always ends
        // in a zero. The 19-character case checks that a long name is not cut.
        strncpy(rs.nickname, c.nickname, sizeof(rs.nickname) - 1);
        rs.is_named = c.is_named;
        rs.addr = c.addr;
        EXPECT_EQ(c.want, routerstatus_describe(&rs)) << c.nickname << " " << c.is_named;
    }
}

TEST(Describe, RouterWithAndWithoutNickname)
{
    routerinfo_t ri{};
    fill_identity(ri.cache_info.identity_digest);
    char nick[] = "beta";
    ri.nickname = nick;
    ri.addr = ADDR;
    EXPECT_EQ(std::string(ID_HEX) + "~beta at 127.0.1.2", router_describe(&ri));
    // Without a nickname the "~" goes as well, and without an address the " at " goes, which
    // leaves the bare identity.
    ri.nickname = nullptr;
    ri.addr = 0;
    EXPECT_EQ(std::string(ID_HEX), router_describe(&ri));
}

/* A node names itself from its consensus entry first, its descriptor otherwise. */
TEST(Describe, NodePrefersConsensusEntry)
{
    routerstatus_t rs{};
    fill_identity(rs.identity_digest);
    strcpy(rs.nickname, "fromrs");
    rs.is_named = 1;
    rs.addr = ADDR;
    routerinfo_t ri{};
    fill_identity(ri.cache_info.identity_digest);
    char nick[] = "fromri";
    ri.nickname = nick;
    ri.addr = ADDR + 1;

    node_t node{};
    fill_identity(node.identity);
    // With neither record attached, the node's own identity is all there is to print.
    EXPECT_EQ(std::string(ID_HEX), node_describe(&node));
    node.ri = &ri;
    EXPECT_EQ(std::string(ID_HEX) + "~fromri at 127.0.1.3", node_describe(&node));
    node.rs = &rs;
    EXPECT_EQ(std::string(ID_HEX) + "=fromrs at 127.0.1.2", node_describe(&node));
}

/* An extend_info_t's "$hex" nickname adds nothing to the identity; its address is written
 * whatever its family, IPv6 without brackets. */
TEST(Describe, ExtendInfoTable)
{
    struct Case {
        const char *nickname;
        bool ipv6;
        std::string want;
    };
    const Case cases[] = {
        {"gamma", false, std::string(ID_HEX) + "~gamma at 127.0.1.2"},
        {"", false, std::string(ID_HEX) + " at 127.0.1.2"},
        {ID_HEX, false, std::string(ID_HEX) + " at 127.0.1.2"},
        {"gamma", true, std::string(ID_HEX) + "~gamma at 2001:db8::"},
    };
    for (const Case &c : cases) {
        extend_info_t ei{};
        fill_identity(ei.identity_digest);
        strncpy(ei.nickname, c.nickname, sizeof(ei.nickname) - 1);
        if (c.ipv6) {
            // The twelve bytes not listed are zero, hence the "2001:db8::" expected above.
            uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
            mox_addr_from_ipv6_bytes(&ei.addr, v6);
        } else {
            mox_addr_from_ipv4h(&ei.addr, ADDR);
        }
        EXPECT_EQ(c.want, extend_info_describe(&ei)) << c.nickname << " " << c.ipv6;
    }
}

/* Each function keeps its own buffer, so two descriptions can share one log line. */
TEST(Describe, BuffersAreSeparate)
{
    routerstatus_t rs{};
    fill_identity(rs.identity_digest);
    strcpy(rs.nickname, "one");
    routerinfo_t ri{};
    fill_identity(ri.cache_info.identity_digest);
    char nick[] = "two";
    ri.nickname = nick;
    // Both calls come before either result is read. With a shared buffer the second call would
    // overwrite the first, and both would read "two".
    const char *a = routerstatus_describe(&rs);
    const char *b = router_describe(&ri);
    EXPECT_EQ(std::string(ID_HEX) + "~one", a);
    EXPECT_EQ(std::string(ID_HEX) + "~two", b);
}

/* The buffer forms: a missing buffer, a nickname without an address, an address record that
 * wins over the IPv4 word. */
TEST(Describe, FormatNodeDescription)
{
    char id[DIGEST_LEN];
    fill_identity(id);
    // A missing buffer gives a fixed text and not a null pointer, so the result can still be
    // printed.
    EXPECT_STREQ("<NULL BUFFER>", format_node_description(nullptr, id, 0, "x", nullptr, 0));
    char buf[NODE_DESC_BUF_LEN];
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, 0x0a000001);
    struct Case {
        int is_named;
        const char *nickname;
        const mox_addr_t *addr;
        uint32_t addr32h;
        std::string want;
    };
    const Case cases[] = {
        {0, nullptr, nullptr, 0, ID_HEX},
        {1, "n", nullptr, 0, std::string(ID_HEX) + "=n"},
        {0, nullptr, nullptr, ADDR, std::string(ID_HEX) + " at 127.0.1.2"},
        {0, "n", &a, ADDR, std::string(ID_HEX) + "~n at 10.0.0.1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want, format_node_description(buf, id, c.is_named, c.nickname, c.addr,
                                                  c.addr32h));
}

TEST(Describe, VerboseNicknameWithoutConsensus)
{
    routerinfo_t ri{};
    fill_identity(ri.cache_info.identity_digest);
    char nick[] = "delta";
    ri.nickname = nick;
    // The extra byte is for the terminating zero, which the length constant does not count.
    char buf[MAX_VERBOSE_NICKNAME_LEN + 1];
    router_get_verbose_nickname(buf, &ri);
    EXPECT_EQ(std::string(ID_HEX) + "~delta", buf);
}

} // namespace
