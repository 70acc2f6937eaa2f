/*
 * Checks how a relay's two onion keys, TAP and nmox, are created, rotated and reloaded, by
 * comparing the key files with what the accessors return. The fixture builds on a data directory
 * and sets the run command. The tests then drive the process-wide key state through init_keys and
 * rotate_onion_key, with update_approx_time as the clock. Calling router_free_all drops the keys
 * in memory, so a following init_keys acts like a restart and has to read the files.
 */
#include "or/identity/onion_keys.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/statefile.h"
#include "or/relay/router.h"
#include "support/log_capture.h"
#include "support/relay_datadir.h"

namespace
{

// The two static strings belong to the class, not to one test, so they keep their values between
// tests. A test that uses map_size must set or clear both first.
class OnionKeys : public relay_datadir
{
  protected:
    void SetUp() override
    {
        relay_datadir::SetUp();
        get_options_mutable()->command = CMD_RUN_MOX;
    }
    /* The nmox public key stored in a key file (its last 32 bytes). */
    std::string nmox_public(const char *name) const
    {
        // A file shorter than 32 bytes gives an empty string, which cannot equal the 32-byte
        // result of pub_of, so a truncated file fails the comparison.
        const std::string s = read(path(std::string("keys/") + name));
        return s.size() >= 32 ? s.substr(s.size() - 32) : "";
    }
    static std::string pub_of(const curve25519_public_key_t &k)
    {
        return std::string(reinterpret_cast<const char *>(k.public_key), sizeof(k.public_key));
    }
    // Counts how many of a and b are found in the map, not how many entries it holds, so the
    // result is at most 2. The length test skips an empty string, whose data must not be searched
    // as a 32-byte key.
    static int map_size(di_digest256_map_t *map)
    {
        int n = 0;
        for (const std::string *k : {&a, &b})
            n += k->size() == 32 &&
                 dimap_search(map, reinterpret_cast<const uint8_t *>(k->data()), nullptr);
        return n;
    }
    static inline std::string a, b;
};

TEST_F(OnionKeys, RotationKeepsThePreviousGenerationOnDiskAndInMemory)
{
    const time_t t0 = 1700000000;
    update_approx_time(t0);
    ASSERT_EQ(0, init_keys());
    EXPECT_EQ(t0, get_onion_key_set_at());
    curve25519_public_key_t before;
    ASSERT_EQ(0, get_current_nmox_onion_public_key(&before));
    EXPECT_EQ(pub_of(before), nmox_public("secret_onion_key_nmox"));
    const std::string tap_before = read(path("keys/secret_onion_key"));

    a = pub_of(before);
    // With b empty only a can be counted, so the expected size before any rotation is 1.
    b.clear();
    di_digest256_map_t *map = construct_nmox_key_map();
    EXPECT_EQ(1, map_size(map));
    nmox_key_map_free(map);

    // Seven days are 604800 seconds, so t1 is 1700604800 and differs from t0 in the check of the
    // rotation time.
    const time_t t1 = t0 + 7 * 86400;
    update_approx_time(t1);
    rotate_onion_key();
    EXPECT_EQ(t1, get_onion_key_set_at());
    curve25519_public_key_t after;
    ASSERT_EQ(0, get_current_nmox_onion_public_key(&after));
    EXPECT_NE(pub_of(before), pub_of(after));
    EXPECT_EQ(pub_of(after), nmox_public("secret_onion_key_nmox"));
    EXPECT_EQ(pub_of(before), nmox_public("secret_onion_key_nmox.old"));
    EXPECT_EQ(tap_before, read(path("keys/secret_onion_key.old")));
    EXPECT_NE(tap_before, read(path("keys/secret_onion_key")));
    // The .new names are only steps of a rotation, so none may remain once it has succeeded.
    EXPECT_FALSE(std::filesystem::exists(path("keys/secret_onion_key.new")));
    EXPECT_FALSE(std::filesystem::exists(path("keys/secret_onion_key_nmox.new")));
    struct stat st;
    ASSERT_EQ(0, stat(path("keys/secret_onion_key_nmox").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    /* Workers get both generations of both keys. */
    b = pub_of(after);
    map = construct_nmox_key_map();
    EXPECT_EQ(2, map_size(map));
    nmox_key_map_free(map);
    crypto_pk_t *cur = nullptr, *last = nullptr;
    // The caller owns both returned keys and frees them. The current one is therefore compared
    // with get_onion_key by content, not by pointer.
    dup_onion_keys(&cur, &last);
    ASSERT_TRUE(cur && last);
    EXPECT_TRUE(crypto_pk_eq_keys(cur, get_onion_key()));
    EXPECT_FALSE(crypto_pk_eq_keys(cur, last));
    crypto_pk_free(cur);
    crypto_pk_free(last);

    /* A restart finds both generations again. */
    router_free_all();
    ASSERT_EQ(0, init_keys());
    map = construct_nmox_key_map();
    EXPECT_EQ(2, map_size(map));
    nmox_key_map_free(map);
    dup_onion_keys(&cur, &last);
    EXPECT_NE(nullptr, last);
    crypto_pk_free(cur);
    crypto_pk_free(last);
}

TEST_F(OnionKeys, FailedRotationLeavesEveryKeyWhole)
{
    ASSERT_EQ(0, init_keys());
    // One good rotation first, so that all four files exist and the failing one has an older
    // generation it could damage.
    rotate_onion_key();
    const std::string names[] = {"secret_onion_key", "secret_onion_key.old",
                                 "secret_onion_key_nmox", "secret_onion_key_nmox.old"};
    std::string before[4];
    for (int i = 0; i < 4; ++i)
        before[i] = read(path("keys/" + names[i]));
    curve25519_public_key_t cur;
    ASSERT_EQ(0, get_current_nmox_onion_public_key(&cur));
    const time_t set_at = get_onion_key_set_at();
    /* The nmox key cannot be written: the TAP key was already, under its temporary name. */
    ASSERT_TRUE(std::filesystem::create_directory(path("keys/secret_onion_key_nmox.new.tmp")));
    // The clock moves on, so a failed rotation that still recorded its time would show in the last
    // check.
    update_approx_time(set_at + 1000);
    log_capture logs;
    rotate_onion_key();
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL, "Couldn't rotate onion key."));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(before[i], read(path("keys/" + names[i]))) << names[i];
    EXPECT_FALSE(std::filesystem::exists(path("keys/secret_onion_key.new")));
    curve25519_public_key_t now_key;
    ASSERT_EQ(0, get_current_nmox_onion_public_key(&now_key));
    EXPECT_EQ(pub_of(cur), pub_of(now_key));
    EXPECT_EQ(set_at, get_onion_key_set_at());
}

TEST_F(OnionKeys, StateFileTellsTheAgeOnlyWhenPlausible)
{
    const time_t now = 1700000000;
    // Both times are in UTC. The first stored date is 1698796800, about 14 days before now, and is
    // kept. A future or absent date is replaced by now.
    struct {
        const char *stored;
        time_t expect;
    } cases[] = {
        {"2023-11-01 00:00:00", 1698796800},
        {"2030-01-01 00:00:00", now}, /* in the future */
        {nullptr, now},               /* never rotated */
    };
    for (const auto &c : cases) {
        std::filesystem::create_directories(path(""));
        std::string text = c.stored ? std::string("LastRotatedOnionKey ") + c.stored + "\n" : "";
        ASSERT_EQ(0, write_str_to_file(path("state").c_str(), text.c_str(), 0));
        // The state has to be loaded and the clock set before init_keys, which takes the key's age
        // from them.
        ASSERT_EQ(0, or_state_load());
        update_approx_time(now);
        ASSERT_EQ(0, init_keys());
        EXPECT_EQ(c.expect, get_onion_key_set_at()) << (c.stored ? c.stored : "none");
        // The replacement is also stored in the state, not just held beside the key.
        EXPECT_EQ(c.expect, get_or_state()->LastRotatedOnionKey);
        // Both the keys and the state are dropped, so the next case starts from its own state
        // file.
        router_free_all();
        or_state_free_all();
    }
}

TEST_F(OnionKeys, SecondInitKeepsTheKeyInMemory)
{
    ASSERT_EQ(0, init_keys());
    const crypto_pk_t *first = get_onion_key();
    ASSERT_EQ(0, init_keys());
    // The pointers are compared, not the contents: a second call must leave the same key object in
    // place for those who hold it.
    EXPECT_EQ(first, get_onion_key());
}

TEST_F(OnionKeys, WrongTagOnTheNmoxKeyFails)
{
    ASSERT_EQ(0, init_keys());
    // A key still in memory would be kept and the file with the wrong tag might not be read at
    // all.
    router_free_all();
    curve25519_keypair_t kp;
    ASSERT_EQ(0, curve25519_keypair_generate(&kp, 0));
    ASSERT_EQ(0, curve25519_keypair_write_to_file(&kp, path("keys/secret_onion_key_nmox").c_str(),
                                                  "other"));
    log_capture logs;
    EXPECT_EQ(-1, init_keys());
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_GENERAL, "Unexpected tag \"other\" on private key."));
}

} // namespace
