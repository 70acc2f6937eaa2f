#define ROUTER_PRIVATE
#include "or/config/config_files.h"
#include "or/mainloop/hibernate.h"
#include "or/relay/router.h"

#include <gtest/gtest.h>

#include <cstring>

#include "or/config/config.h"
#include "or/or.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/files.h"
#include "or/config/or_options_st.h"
#include "or/config/nickname.h"
#include "or/mainloop/main_loop.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace
{

TEST(RouterRoles, AdvertisedServerMode)
{
    EXPECT_EQ(0, advertised_server_mode());
    router_set_server_is_advertised_for_testing(1);
    EXPECT_EQ(1, advertised_server_mode());
    router_free_all();
    EXPECT_EQ(0, advertised_server_mode());
}

TEST(RouterRoles, NetIsDisabledFollowsDisableNetwork)
{
    ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent-mox-test-dir"));
    /* Until the first hibernation decision the process counts as hibernating. */
    EXPECT_EQ(1, net_is_disabled());
    consider_hibernation(time(nullptr));
    EXPECT_EQ(0, net_is_disabled());
    get_options_mutable()->DisableNetwork = 1;
    EXPECT_EQ(1, net_is_disabled());
    config_free_all();
}

TEST(RouterNicknames, Table)
{
    const std::string hex40 = "0123456789ABCDEFabcdef0123456789ABCDEF01";
    struct {
        std::string s;
        int nickname, hexdigest, either;
    } cases[] = {
        {"a", 1, 0, 1},
        {"Mox1", 1, 0, 1},
        {std::string(19, 'x'), 1, 0, 1},
        {std::string(20, 'x'), 0, 0, 0},
        {"", 0, 0, 0},
        {"under_score", 0, 0, 0},
        {"hy-phen", 0, 0, 0},
        {"sp ace", 0, 0, 0},
        /* 40 hex digits without "$" are no nickname, but a hex digest. */
        {hex40, 0, 1, 0},
        {"$" + hex40, 0, 1, 1},
        {"$" + hex40 + "=nick", 0, 1, 1},
        {"$" + hex40 + "~nick", 0, 1, 1},
        {"$" + hex40 + "=", 0, 0, 0},
        {"$" + hex40 + "=bad_nick", 0, 0, 0},
        {"$" + hex40 + "x", 0, 0, 0},
        {"$" + hex40.substr(0, 39), 0, 0, 0},
        {"$" + hex40.substr(0, 39) + "g", 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.nickname, is_legal_nickname(c.s.c_str())) << c.s;
        EXPECT_EQ(c.hexdigest, is_legal_hexdigest(c.s.c_str())) << c.s;
        EXPECT_EQ(c.either, is_legal_nickname_or_hexdigest(c.s.c_str())) << c.s;
    }
}

TEST(RouterPurposes, Strings)
{
    EXPECT_STREQ("general", router_purpose_to_string(ROUTER_PURPOSE_GENERAL));
    EXPECT_STREQ("controller", router_purpose_to_string(ROUTER_PURPOSE_CONTROLLER));
    EXPECT_STREQ("bridge", router_purpose_to_string(ROUTER_PURPOSE_BRIDGE));
    EXPECT_EQ(ROUTER_PURPOSE_GENERAL, router_purpose_from_string("general"));
    EXPECT_EQ(ROUTER_PURPOSE_BRIDGE, router_purpose_from_string("bridge"));
    EXPECT_EQ(ROUTER_PURPOSE_CONTROLLER, router_purpose_from_string("controller"));
    EXPECT_EQ(ROUTER_PURPOSE_UNKNOWN, router_purpose_from_string("General"));
    EXPECT_EQ(ROUTER_PURPOSE_UNKNOWN, router_purpose_from_string(""));
}

TEST(RouterDescriptor, DirtyReasonKeepsTheFirst)
{
    ASSERT_NO_FATAL_FAILURE(install_test_options("/nonexistent-mox-test-dir"));
    get_options_mutable()->ORPort_set = 1;
    router_free_all();
    EXPECT_EQ(nullptr, router_get_descriptor_dirty_reason());
    mark_my_descriptor_dirty("Chosen Or/DirPort changed");
    mark_my_descriptor_dirty("configured managed proxies");
    EXPECT_STREQ("Chosen Or/DirPort changed", router_get_descriptor_dirty_reason());
    router_free_all();
    config_free_all();
}

/* The relay keys in a fresh data directory, made and kept as the daemon does. */
class RouterKeys : public ::testing::Test
{
  protected:
    std::string dir;
    void SetUp() override
    {
        ASSERT_EQ(0, crypto_early_init());
        mox_tls_init();
        char tmpl[] = "/tmp/mox_router_keys_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_NO_FATAL_FAILURE(install_test_options((dir + "/data").c_str()));
        or_options_t *o = get_options_mutable();
        o->ORPort_set = 1;
        o->Nickname = mox_strdup("keytest");
    }
    void TearDown() override
    {
        release_lockfile();
        router_free_all();
        mox_tls_free_all();
        config_free_all();
        std::filesystem::remove_all(dir);
    }
    std::string path(const char *name) const { return dir + "/data/" + name; }
    static std::string read(const std::string &fname)
    {
        char *s = read_file_to_str(fname.c_str(), 0, nullptr);
        std::string out = s ? s : "";
        mox_free(s);
        return out;
    }
};

TEST_F(RouterKeys, PublicRelayMakesAndKeepsItsIdentity)
{
    ASSERT_EQ(0, init_keys());
    ASSERT_TRUE(server_identity_key_is_set());
    struct stat st;
    ASSERT_EQ(0, stat(path("keys/secret_id_key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(path("keys").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    char fp[FINGERPRINT_LEN + 1];
    ASSERT_EQ(0, crypto_pk_get_fingerprint(get_server_identity_key(), fp, 0));
    EXPECT_EQ(std::string("keytest ") + fp + "\n", read(path("fingerprint")));
    EXPECT_TRUE(router_digest_is_me(router_get_my_id_digest()));
    char other[DIGEST_LEN] = {1};
    EXPECT_FALSE(router_digest_is_me(other));
    /* A public relay shows its identity on the links it opens; the contexts are made. */
    EXPECT_TRUE(crypto_pk_eq_keys(get_server_identity_key(), get_tlsclient_identity_key()));
    const mox_x509_cert_t *link = nullptr, *id = nullptr;
    EXPECT_EQ(0, mox_tls_get_my_certs(1, &link, &id));
    EXPECT_TRUE(link && id);
    EXPECT_NE(nullptr, mox_tls_get_my_client_auth_key());

    /* Again: the same key from the file, and the fingerprint file is left alone. */
    const std::string before(fp);
    struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path("fingerprint").c_str(), times, 0));
    ASSERT_EQ(0, init_keys());
    ASSERT_EQ(0, crypto_pk_get_fingerprint(get_server_identity_key(), fp, 0));
    EXPECT_EQ(before, std::string(fp));
    ASSERT_EQ(0, stat(path("fingerprint").c_str(), &st));
    EXPECT_EQ(1000000, st.st_mtime);
    EXPECT_FALSE(std::filesystem::exists(path("hashed-fingerprint")));
}

TEST_F(RouterKeys, BridgeHidesItsIdentityOnItsLinks)
{
    get_options_mutable()->BridgeRelay = 1;
    ASSERT_EQ(0, init_keys());
    EXPECT_FALSE(crypto_pk_eq_keys(get_server_identity_key(), get_tlsclient_identity_key()));
    char hashed[FINGERPRINT_LEN + 1];
    ASSERT_EQ(0, crypto_pk_get_hashed_fingerprint(get_server_identity_key(), hashed));
    EXPECT_EQ(std::string("keytest ") + hashed + "\n", read(path("hashed-fingerprint")));
    /* Links it opens carry no authentication key. */
    EXPECT_EQ(nullptr, mox_tls_get_my_client_auth_key());
}

TEST_F(RouterKeys, ClientMakesOnlyALinkKey)
{
    get_options_mutable()->ORPort_set = 0;
    ASSERT_EQ(0, init_keys());
    EXPECT_FALSE(server_identity_key_is_set());
    EXPECT_TRUE(client_identity_key_is_set());
    EXPECT_FALSE(std::filesystem::exists(path("keys")));
    const mox_x509_cert_t *id = nullptr;
    EXPECT_EQ(-1, mox_tls_get_my_certs(1, nullptr, &id));
}

TEST_F(RouterKeys, UnreadableKeyFails)
{
    ASSERT_EQ(0, init_keys());
    router_free_all();
    ASSERT_EQ(0, write_str_to_file(path("keys/secret_id_key").c_str(), "not a key", 0));
    log_capture logs;
    EXPECT_EQ(-1, init_keys());
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_GENERAL, "Error loading private key."));
}

} // namespace
