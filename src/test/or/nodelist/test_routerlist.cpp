#include "or/nodelist/routerlist.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/smartlist.h"

namespace
{

TEST(DirServers, FallbackAndAuthorityLists)
{
    char digest[DIGEST_LEN];
    memset(digest, 0xaa, sizeof(digest));
    char v3[DIGEST_LEN];
    memset(v3, 0xbb, sizeof(v3));
    mox_addr_t a;
    mox_addr_from_ipv4h(&a, 0xc0000201); /* 192.0.2.1 */

    dir_server_t *fb = fallback_dir_server_new(&a, 80, 443, nullptr, digest, 2.5);
    ASSERT_NE(nullptr, fb);
    EXPECT_STREQ("directory server at 192.0.2.1:80", fb->description);
    EXPECT_EQ(ALL_DIRINFO, fb->type);
    EXPECT_FALSE(fb->is_authority);
    EXPECT_TRUE(fb->is_running);
    EXPECT_EQ(2.5, fb->weight);

    dir_server_t *auth = trusted_dir_server_new("auth1", "192.0.2.2", 9030, 9001, nullptr, digest,
                                                v3, V3_DIRINFO, 1.0);
    ASSERT_NE(nullptr, auth);
    EXPECT_STREQ("directory server \"auth1\" at 192.0.2.2:9030", auth->description);
    EXPECT_EQ(0xc0000202u, auth->addr);
    EXPECT_EQ(0, memcmp(auth->v3_identity_digest, v3, DIGEST_LEN));

    dir_server_add(fb);
    dir_server_add(auth);
    EXPECT_EQ(1, smartlist_len(router_get_trusted_dir_servers()));
    EXPECT_EQ(2, smartlist_len(router_get_fallback_dir_servers()));
    clear_dir_servers();
    EXPECT_EQ(0, smartlist_len(router_get_trusted_dir_servers()));
    EXPECT_EQ(0, smartlist_len(router_get_fallback_dir_servers()));
    routerlist_free_all();
}

TEST(DirServers, RefusedRecords)
{
    char digest[DIGEST_LEN] = {1};
    mox_addr_t v4, v6;
    mox_addr_from_ipv4h(&v4, 0xc0000201);
    struct in6_addr in6;
    ASSERT_EQ(1, mox_inet_pton(AF_INET6, "2001:db8::1", &in6));
    mox_addr_from_in6(&v6, &in6);
    EXPECT_EQ(nullptr, fallback_dir_server_new(&v4, 80, 443, nullptr, digest, -1.0));
    EXPECT_EQ(nullptr, fallback_dir_server_new(&v6, 80, 443, nullptr, digest, 1.0));
    EXPECT_EQ(nullptr, trusted_dir_server_new("x", "no.such.host.invalid", 80, 443, nullptr, digest,
                                              nullptr, V3_DIRINFO, 1.0));
    /* An IPv6 OR address travels with the record. */
    mox_addr_port_t ap;
    mox_addr_copy(&ap.addr, &v6);
    ap.port = 9002;
    dir_server_t *ds = fallback_dir_server_new(&v4, 80, 443, &ap, digest, 1.0);
    ASSERT_NE(nullptr, ds);
    EXPECT_EQ(9002, ds->ipv6_orport);
    EXPECT_TRUE(mox_addr_eq(&v6, &ds->ipv6_addr));
    dir_server_free(ds);
}

} // namespace
