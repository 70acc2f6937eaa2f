#include "or/circuit/bridges.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/smartlist.h"
#include "or/config/config.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

bridge_line_t *make_line(uint32_t ipv4h, uint16_t port, char id_byte, const char *transport,
                         const char *arg = nullptr)
{
    auto *bl = static_cast<bridge_line_t *>(mox_calloc(1, sizeof(bridge_line_t)));
    mox_addr_from_ipv4h(&bl->addr, ipv4h);
    bl->port = port;
    memset(bl->digest, id_byte, DIGEST_LEN);
    bl->transport_name = transport ? mox_strdup(transport) : nullptr;
    if (arg) {
        bl->socks_args = smartlist_new();
        smartlist_add(bl->socks_args, mox_strdup(arg));
    }
    return bl;
}

class BridgesTest : public ::testing::Test
{
  protected:
    void TearDown() override { bridges_free_all(); }
    static mox_addr_t addr(uint32_t ipv4h)
    {
        mox_addr_t a;
        mox_addr_from_ipv4h(&a, ipv4h);
        return a;
    }
};

TEST_F(BridgesTest, MarkAddSweepReplacesTheList)
{
    mark_bridge_list();
    bridge_add_from_config(make_line(0x01020304, 443, 0, nullptr));
    bridge_add_from_config(make_line(0x05060708, 80, 0x11, "obfs", "key=value"));
    sweep_bridge_list();
    EXPECT_EQ(2, smartlist_len(bridge_list_get()));

    mark_bridge_list();
    bridge_add_from_config(make_line(0x05060708, 80, 0x11, "obfs", "key=value"));
    sweep_bridge_list();
    ASSERT_EQ(1, smartlist_len(bridge_list_get()));
    auto *b = smartlist_get_as<const bridge_info_t>(bridge_list_get(), 0);
    EXPECT_EQ(80, b->port);
    EXPECT_STREQ("obfs", b->transport_name);
}

TEST_F(BridgesTest, SameAddressAndPortReplacesTheOld)
{
    mark_bridge_list();
    bridge_add_from_config(make_line(0x01020304, 443, 0x01, nullptr));
    /* Different fingerprint: the conflict warning, and only the new one stays. */
    bridge_add_from_config(make_line(0x01020304, 443, 0x02, nullptr));
    /* Identical fingerprint and transport: replaced silently. */
    bridge_add_from_config(make_line(0x01020304, 443, 0x02, nullptr));
    sweep_bridge_list();
    ASSERT_EQ(1, smartlist_len(bridge_list_get()));
    auto *b = smartlist_get_as<const bridge_info_t>(bridge_list_get(), 0);
    EXPECT_EQ(0x02, b->identity[0]);
}

TEST_F(BridgesTest, LookupsByAddressPortAndDigest)
{
    mark_bridge_list();
    bridge_add_from_config(make_line(0x01020304, 443, 0, nullptr));
    bridge_add_from_config(make_line(0x05060708, 80, 0x11, "obfs", "key=value"));
    sweep_bridge_list();
    mox_addr_t a1 = addr(0x01020304), a2 = addr(0x05060708), a3 = addr(0x09090909);
    char id11[DIGEST_LEN], id22[DIGEST_LEN];
    memset(id11, 0x11, sizeof(id11));
    memset(id22, 0x22, sizeof(id22));

    /* Without a configured fingerprint the bridge matches any digest at its address. */
    EXPECT_NE(nullptr, get_configured_bridge_by_addr_port_digest(&a1, 443, id22));
    EXPECT_EQ(nullptr, get_configured_bridge_by_addr_port_digest(&a1, 444, nullptr));
    /* With one, it matches by identity, or by address when no digest is given. */
    EXPECT_NE(nullptr, get_configured_bridge_by_addr_port_digest(&a3, 1, id11));
    EXPECT_NE(nullptr, get_configured_bridge_by_addr_port_digest(&a2, 80, nullptr));
    EXPECT_EQ(nullptr, get_configured_bridge_by_addr_port_digest(&a2, 80, id22));

    const smartlist_t *args = get_socks_args_by_bridge_addrport(&a2, 80);
    ASSERT_NE(nullptr, args);
    EXPECT_STREQ("key=value", smartlist_get_as<char>(args, 0));
    EXPECT_EQ(nullptr, get_socks_args_by_bridge_addrport(&a1, 443));
    EXPECT_EQ(nullptr, get_socks_args_by_bridge_addrport(&a2, 81));
    EXPECT_STREQ("obfs", find_transport_name_by_bridge_addrport(&a2, 80));
    EXPECT_EQ(nullptr, find_transport_name_by_bridge_addrport(&a1, 443));

    EXPECT_TRUE(transport_is_needed("obfs"));
    EXPECT_FALSE(transport_is_needed("obfsx"));
    EXPECT_FALSE(transport_is_needed("OBFS"));
}

TEST_F(BridgesTest, TransportLookup)
{
    mark_bridge_list();
    bridge_add_from_config(make_line(0x01020304, 443, 0, nullptr));
    bridge_add_from_config(make_line(0x05060708, 80, 0x11, "obfs"));
    sweep_bridge_list();
    mox_addr_t a1 = addr(0x01020304), a2 = addr(0x05060708);
    const transport_t *t = reinterpret_cast<const transport_t *>(&a1);
    /* A bridge without transport, and an address with no bridge: 0 and no transport. */
    EXPECT_EQ(0, get_transport_by_bridge_addrport(&a1, 443, &t));
    EXPECT_EQ(nullptr, t);
    t = reinterpret_cast<const transport_t *>(&a1);
    EXPECT_EQ(0, get_transport_by_bridge_addrport(&a1, 9999, &t));
    EXPECT_EQ(nullptr, t);
    /* A transport that is not registered: -1 and no transport. */
    EXPECT_EQ(-1, get_transport_by_bridge_addrport(&a2, 80, &t));
    EXPECT_EQ(nullptr, t);
}

TEST_F(BridgesTest, LinkHandshakeTeachesAnUnknownIdentity)
{
    install_test_options_once();
    get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
    mark_bridge_list();
    bridge_add_from_config(make_line(0x7f000001, 9001, 0, "obfs9"));
    bridge_add_from_config(make_line(0x7f000002, 9001, 0x22, nullptr));
    sweep_bridge_list();
    char id[DIGEST_LEN];
    memset(id, 0x5a, sizeof(id));
    log_capture logs;
    const mox_addr_t a1 = addr(0x7f000001), a2 = addr(0x7f000002);
    learned_router_identity(&a1, 9001, id);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR,
                            "Learned fingerprint 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A for "
                            "bridge 127.0.0.1:9001 (with transport 'obfs9')."));
    EXPECT_EQ(0, memcmp(id, get_configured_bridge_by_addr_port_digest(&a1, 9001, id)->identity,
                        DIGEST_LEN));
    /* A bridge that has an identity keeps it; a second lesson says nothing. */
    learned_router_identity(&a2, 9001, id);
    learned_router_identity(&a1, 9001, id);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR, "Learned fingerprint"));
}

} // namespace
