#include "or/relay/geoip.h"

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{

/* The maps need the process-wide hash key that the cryptographic set-up installs. */
class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

class GeoipTest : public ::testing::Test
{
  protected:
    std::string dir_;
    void SetUp() override
    {
        char tmpl[] = "/tmp/mox_geoip_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
    }
    void TearDown() override
    {
        geoip_free_all();
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    std::string write(const char *name, const std::string &text)
    {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
        return path;
    }
};

TEST_F(GeoipTest, Ipv4LoadAndLookup)
{
    /* 1.0.0.0-1.0.0.255 "us"; 2.0.0.0-2.0.0.255 "de" (quoted form); "DE" again in upper case. */
    std::string path = write("geoip", "# comment\n"
                                      "16777216,16777471,US\n"
                                      "\"33554432\",\"33554687\",\"de\",\n"
                                      "  50331648,50331903,DE\n"
                                      "67108864,67109119,FR\n" /* valid */
                                      "84000000,83000000,XX\n" /* high below low: skipped */
                                      "\"100663296\",\"100663551\",\"IT\"\n" /* no final comma */
                                      "garbage\n");
    EXPECT_FALSE(geoip_is_loaded(AF_INET));
    EXPECT_EQ(-1, geoip_get_country_by_ipv4(16777300));
    ASSERT_EQ(0, geoip_load_file(AF_INET, path.c_str()));
    EXPECT_TRUE(geoip_is_loaded(AF_INET));
    EXPECT_FALSE(geoip_is_loaded(AF_INET6));

    int us = geoip_get_country("us");
    int de = geoip_get_country("DE");
    ASSERT_GT(us, 0);
    ASSERT_GT(de, 0);
    EXPECT_EQ(de, geoip_get_country("de"));
    EXPECT_EQ(0, geoip_get_country("??"));
    EXPECT_EQ(-1, geoip_get_country("xx"));
    EXPECT_EQ(-1, geoip_get_country("it"));
    EXPECT_STREQ("de", geoip_get_country_name((country_t)de));
    EXPECT_STREQ("??", geoip_get_country_name(-1));
    EXPECT_STREQ("??", geoip_get_country_name(1000));
    /* ??, us, de, fr */
    EXPECT_EQ(4, geoip_get_n_countries());

    EXPECT_EQ(us, geoip_get_country_by_ipv4(16777216));
    EXPECT_EQ(us, geoip_get_country_by_ipv4(16777471));
    EXPECT_EQ(de, geoip_get_country_by_ipv4(33554500));
    EXPECT_EQ(de, geoip_get_country_by_ipv4(50331700));
    /* Between two ranges: the unknown country, not -1. */
    EXPECT_EQ(0, geoip_get_country_by_ipv4(16777472));
    EXPECT_EQ(0, geoip_get_country_by_ipv4(0));

    mox_addr_t a;
    mox_addr_from_ipv4h(&a, 16777300);
    EXPECT_EQ(us, geoip_get_country_by_addr(&a));
}

TEST_F(GeoipTest, Ipv6LoadAndLookup)
{
    std::string path = write("geoip6", "2001:db8::,2001:db8::ffff,NL\n"
                                       "2001:db8:1::,2001:db8:1::ffff,SE\r\n" /* CR: rejected */
                                       "::1,::2,B\n");
    ASSERT_EQ(0, geoip_load_file(AF_INET6, path.c_str()));
    EXPECT_TRUE(geoip_is_loaded(AF_INET6));
    struct in6_addr in6;
    ASSERT_EQ(1, mox_inet_pton(AF_INET6, "2001:db8::10", &in6));
    int nl = geoip_get_country("nl");
    ASSERT_GT(nl, 0);
    EXPECT_EQ(nl, geoip_get_country_by_ipv6(&in6));
    ASSERT_EQ(1, mox_inet_pton(AF_INET6, "2001:db8:1::10", &in6));
    EXPECT_EQ(0, geoip_get_country_by_ipv6(&in6));
    EXPECT_EQ(-1, geoip_get_country("se"));
}

TEST_F(GeoipTest, MissingFileKeepsTable)
{
    std::string path = write("geoip", "16777216,16777471,US\n");
    ASSERT_EQ(0, geoip_load_file(AF_INET, path.c_str()));
    EXPECT_EQ(-1, geoip_load_file(AF_INET, (dir_ + "/nope").c_str()));
    EXPECT_TRUE(geoip_is_loaded(AF_INET));
    EXPECT_GT(geoip_get_country_by_ipv4(16777300), 0);
}

TEST_F(GeoipTest, DigestCoversComments)
{
    std::string a = write("a", "# one\n16777216,16777471,US\n");
    std::string b = write("b", "# two\n16777216,16777471,US\n");
    ASSERT_EQ(0, geoip_load_file(AF_INET, a.c_str()));
    std::string da = geoip_db_digest(AF_INET);
    ASSERT_EQ(0, geoip_load_file(AF_INET, b.c_str()));
    std::string db = geoip_db_digest(AF_INET);
    EXPECT_EQ(40u, da.size());
    EXPECT_NE(da, db);
}

} // namespace
