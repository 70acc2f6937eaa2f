#define CRYPTO_PRIVATE
#include "or/circuit/onion_nmox.h"

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/di_ops.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/onion.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        ASSERT_EQ(0, crypto_early_init());
        curve25519_init();
    }
};
const auto *const env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

/* What a handshake asks for: the circuit keys and the 20-byte check value after them. */
constexpr size_t KEYS_WANTED = ONIONSKIN_KEYS_LEN + DIGEST_LEN;

std::string hex(const uint8_t *p, size_t n)
{
    std::string s(2 * n + 1, '\0');
    base16_encode(s.data(), s.size(), reinterpret_cast<const char *>(p), n);
    s.pop_back();
    return s;
}

class OnionNmox : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        crypto_rand(node_id, sizeof(node_id));
        ASSERT_EQ(0, curve25519_keypair_generate(&current, 0));
        ASSERT_EQ(0, curve25519_keypair_generate(&previous, 0));
        ASSERT_EQ(0, curve25519_keypair_generate(&junk, 0));
        ASSERT_EQ(0, curve25519_keypair_generate(&unknown, 0));
        dimap_add_entry(&keys, current.pubkey.public_key, &current);
        dimap_add_entry(&keys, previous.pubkey.public_key, &previous);
    }
    void TearDown() override
    {
        dimap_free(keys, nullptr);
        nmox_handshake_state_free(state);
    }

    void create(const curve25519_public_key_t *B, const uint8_t *id = nullptr)
    {
        nmox_handshake_state_free(state);
        ASSERT_EQ(0, onion_skin_nmox_create(id ? id : node_id, B, &state, request));
    }
    int serve(const curve25519_keypair_t *junk_keys = nullptr)
    {
        return onion_skin_nmox_server_handshake(request, keys, junk_keys ? junk_keys : &junk,
                                                node_id, reply, server_keys, KEYS_WANTED);
    }
    int finish(const uint8_t *the_reply, const char **msg)
    {
        return onion_skin_nmox_client_handshake(state, the_reply, client_keys, KEYS_WANTED, msg);
    }

    uint8_t node_id[DIGEST_LEN];
    curve25519_keypair_t current, previous, junk, unknown;
    di_digest256_map_t *keys = nullptr;
    nmox_handshake_state_t *state = nullptr;
    uint8_t request[NMOX_ONIONSKIN_LEN];
    uint8_t reply[NMOX_REPLY_LEN];
    uint8_t server_keys[KEYS_WANTED];
    uint8_t client_keys[KEYS_WANTED];
};

TEST_F(OnionNmox, BothSidesDeriveTheSameKeys)
{
    for (int i = 0; i < 200; ++i) {
        const curve25519_keypair_t &relay_key = i % 2 ? previous : current;
        ASSERT_NO_FATAL_FAILURE(create(&relay_key.pubkey));
        EXPECT_EQ(0, memcmp(request, node_id, DIGEST_LEN));
        EXPECT_EQ(0, memcmp(request + 20, relay_key.pubkey.public_key, 32));
        EXPECT_EQ(0, memcmp(request + 52, state->pubkey_X.public_key, 32));
        ASSERT_EQ(0, serve());
        const char *msg = "untouched";
        ASSERT_EQ(0, finish(reply, &msg));
        EXPECT_STREQ("untouched", msg);
        ASSERT_EQ(0, memcmp(server_keys, client_keys, KEYS_WANTED)) << "run " << i;
    }
}

/* Fixed secrets pin the derivation, so that any change to the inputs or labels shows here. The
 * expected bytes were computed apart from this code, with another X25519, HMAC and HKDF, from
 * the labels in wire_labels.h. */
TEST_F(OnionNmox, KnownAnswer)
{
    curve25519_keypair_t b;
    memset(b.seckey.secret_key, 0x42, 32);
    b.seckey.secret_key[0] &= 248;
    b.seckey.secret_key[31] = (b.seckey.secret_key[31] & 127) | 64;
    ASSERT_EQ(0, curve25519_public_key_generate(&b.pubkey, &b.seckey));
    di_digest256_map_t *map = nullptr;
    dimap_add_entry(&map, b.pubkey.public_key, &b);
    uint8_t id[DIGEST_LEN];
    memset(id, 0x07, sizeof(id));

    static int draws;
    draws = 0;
    crypto_set_rand_fn_for_testing([](uint8_t *out, size_t len) {
        memset(out, ++draws == 1 ? 0x11 : 0x22, len); /* x first, then y */
    });
    nmox_handshake_state_t *s = nullptr;
    ASSERT_EQ(0, onion_skin_nmox_create(id, &b.pubkey, &s, request));
    ASSERT_EQ(0, onion_skin_nmox_server_handshake(request, map, nullptr, id, reply, server_keys,
                                                  KEYS_WANTED));
    crypto_set_rand_fn_for_testing(nullptr);
    const char *msg = nullptr;
    ASSERT_EQ(0, onion_skin_nmox_client_handshake(s, reply, client_keys, KEYS_WANTED, &msg));
    nmox_handshake_state_free(s);
    dimap_free(map, nullptr);

    EXPECT_EQ("0FAA684ED28867B97F4A6A2DEE5DF8CE974E76B7018E3F22A1C4CF2678570F20"
              "0F4DFAC5A08E0919003F5EA64B9AFEE9893F1F7DA4014E245BF05E0BB8ED3AB2",
              hex(reply, sizeof(reply)));
    EXPECT_EQ("45FED0416ADE281B6DFC0630A50BDAFC70BF5982988228A4D5C6AB0F490B5BD8"
              "395EE0C231D301DC70DEC2F5D7C5E03283656AC7FD45019F61AD942621BF4D56"
              "28E462BC3001FF5D971D0AB07FF080CC3C9900F71C21538A937A6F43",
              hex(client_keys, KEYS_WANTED));
    EXPECT_EQ(0, memcmp(server_keys, client_keys, KEYS_WANTED));
}

TEST_F(OnionNmox, UnknownOnionKeyGetsAReplyTheClientRefuses)
{
    ASSERT_NO_FATAL_FAILURE(create(&unknown.pubkey));
    ASSERT_EQ(0, serve());
    log_capture logs;
    const char *msg = "untouched";
    EXPECT_EQ(-1, finish(reply, &msg));
    EXPECT_EQ(nullptr, msg);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL, "Invalid result from curve25519 handshake: 4"));

    /* Without a junk pair there is nothing to answer with. */
    EXPECT_EQ(-1, onion_skin_nmox_server_handshake(request, keys, nullptr, node_id, reply,
                                                   server_keys, KEYS_WANTED));
}

TEST_F(OnionNmox, RequestForAnotherRelayIsRefused)
{
    uint8_t other[DIGEST_LEN];
    memcpy(other, node_id, sizeof(other));
    other[19] ^= 1;
    ASSERT_NO_FATAL_FAILURE(create(&current.pubkey, other));
    EXPECT_EQ(-1, serve());
}

TEST_F(OnionNmox, AllZeroPointsAreRefused)
{
    /* A client value X of zero: the relay still answers, then reports the failure. */
    ASSERT_NO_FATAL_FAILURE(create(&current.pubkey));
    memset(request + 52, 0, 32);
    memset(reply, 0, sizeof(reply));
    EXPECT_EQ(-1, serve());
    EXPECT_FALSE(safe_mem_is_zero(reply, sizeof(reply)));

    /* A relay value Y of zero, or of small order, in the reply. The authenticator fails too, so
     * both kinds of failure are set and the zero-output text wins. */
    const uint8_t zero[32] = {0};
    const uint8_t small_order_one[32] = {1};
    for (const uint8_t *Y : {zero, small_order_one}) {
        ASSERT_NO_FATAL_FAILURE(create(&current.pubkey));
        ASSERT_EQ(0, serve());
        memcpy(reply, Y, 32);
        log_capture logs;
        const char *msg = nullptr;
        EXPECT_EQ(-1, finish(reply, &msg));
        EXPECT_STREQ("Zero output from curve25519 handshake", msg);
        EXPECT_EQ(1,
                  logs.count(LOG_WARN, LD_PROTOCOL, "Invalid result from curve25519 handshake: 5"));
        EXPECT_EQ(1,
                  logs.count(LOG_INFO, LD_PROTOCOL, "Invalid result from curve25519 handshake: 5"));
    }

    /* An onion key B of zero on the client's side. */
    curve25519_public_key_t zero_B;
    memset(&zero_B, 0, sizeof(zero_B));
    ASSERT_NO_FATAL_FAILURE(create(&zero_B));
    ASSERT_EQ(0, onion_skin_nmox_server_handshake(request, keys, &junk, node_id, reply, server_keys,
                                                  KEYS_WANTED));
    const char *msg = nullptr;
    EXPECT_EQ(-1, finish(reply, &msg));
    EXPECT_STREQ("Zero output from curve25519 handshake", msg);
}

TEST_F(OnionNmox, ChangedOrTruncatedReplyIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(create(&current.pubkey));
    ASSERT_EQ(0, serve());
    struct {
        const char *name;
        size_t flip_at; /* SIZE_MAX: none */
        size_t keep;
    } cases[] = {
        {"AUTH changed", 63, NMOX_REPLY_LEN},
        {"AUTH first byte", 32, NMOX_REPLY_LEN},
        {"Y changed", 5, NMOX_REPLY_LEN},
        {"truncated", SIZE_MAX, 48},
        {"only Y", SIZE_MAX, 32},
    };
    for (const auto &c : cases) {
        uint8_t r[NMOX_REPLY_LEN] = {0};
        memcpy(r, reply, c.keep);
        if (c.flip_at != SIZE_MAX)
            r[c.flip_at] ^= 0x10;
        log_capture logs;
        const char *msg = "untouched";
        EXPECT_EQ(-1, finish(r, &msg)) << c.name;
        EXPECT_EQ(nullptr, msg) << c.name;
        EXPECT_EQ(1,
                  logs.count(LOG_INFO, LD_PROTOCOL, "Invalid result from curve25519 handshake: 4"))
            << c.name;
        /* No key material reaches the log. */
        const std::string secret = hex(client_keys, 8);
        for (const auto &line : logs.lines())
            EXPECT_EQ(std::string::npos, line.msg.find(secret)) << line.msg;
    }
}

TEST_F(OnionNmox, NullFreeAndOversizedKeyRequest)
{
    nmox_handshake_state_t *none = nullptr;
    nmox_handshake_state_free(none);
    EXPECT_EQ(nullptr, none);
    ASSERT_NO_FATAL_FAILURE(create(&current.pubkey));
    EXPECT_EQ(-1, onion_skin_nmox_client_handshake(state, reply, client_keys, NMOX_MAX_KEY_OUT + 1,
                                                   nullptr));
}

} // namespace
