#include "or/circuit/onion_fast.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/onion.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
};
const auto *const env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

struct run {
    uint8_t request[CREATE_FAST_LEN];
    uint8_t reply[CREATED_FAST_LEN];
    uint8_t server_keys[ONIONSKIN_KEYS_LEN];
    uint8_t client_keys[ONIONSKIN_KEYS_LEN];
    fast_handshake_state_t *state = nullptr;
    ~run() { fast_handshake_state_free(state); }
};

void start(run &r)
{
    ASSERT_EQ(0, fast_onionskin_create(&r.state, r.request));
    ASSERT_EQ(0, fast_server_handshake(r.request, r.reply, r.server_keys, sizeof(r.server_keys)));
}

TEST(OnionFast, BothSidesDeriveTheSameKeys)
{
    for (int i = 0; i < 200; ++i) {
        run r;
        ASSERT_NO_FATAL_FAILURE(start(r));
        const char *msg = "untouched";
        ASSERT_EQ(
            0, fast_client_handshake(r.state, r.reply, r.client_keys, sizeof(r.client_keys), &msg));
        EXPECT_STREQ("untouched", msg);
        ASSERT_EQ(0, memcmp(r.server_keys, r.client_keys, ONIONSKIN_KEYS_LEN));

        /* The check value and keys are the expansion of X | Y, computed independently here. */
        uint8_t xy[40], expanded[20 + ONIONSKIN_KEYS_LEN];
        memcpy(xy, r.request, 20);
        memcpy(xy + 20, r.reply, 20);
        ASSERT_EQ(0, crypto_expand_key_material_TAP(xy, sizeof(xy), expanded, sizeof(expanded)));
        ASSERT_EQ(0, memcmp(r.reply + 20, expanded, 20));
        ASSERT_EQ(0, memcmp(r.client_keys, expanded + 20, ONIONSKIN_KEYS_LEN));
        ASSERT_EQ(0, memcmp(r.state->state, r.request, 20));
    }
}

TEST(OnionFast, AlteredOrTruncatedReplyIsRefused)
{
    run r;
    ASSERT_NO_FATAL_FAILURE(start(r));
    struct {
        const char *name;
        size_t flip_at; /* SIZE_MAX: none */
        size_t keep;    /* bytes kept before zeros */
    } cases[] = {
        {"KH changed", 39, CREATED_FAST_LEN},
        {"KH first byte", 20, CREATED_FAST_LEN},
        {"Y changed", 0, CREATED_FAST_LEN},
        {"truncated", SIZE_MAX, 30},
        {"only Y", SIZE_MAX, 20},
    };
    for (const auto &c : cases) {
        uint8_t reply[CREATED_FAST_LEN] = {0};
        memcpy(reply, r.reply, c.keep);
        if (c.flip_at != SIZE_MAX)
            reply[c.flip_at] ^= 0x40;
        uint8_t keys[ONIONSKIN_KEYS_LEN];
        memset(keys, 0xAA, sizeof(keys));
        const char *msg = nullptr;
        EXPECT_EQ(-1, fast_client_handshake(r.state, reply, keys, sizeof(keys), &msg)) << c.name;
        EXPECT_STREQ("Digest DOES NOT MATCH on fast handshake. Bug or attack.", msg) << c.name;
        for (uint8_t k : keys)
            ASSERT_EQ(0xAA, k) << "keys written on failure: " << c.name;
    }
}

TEST(OnionFast, KeyLengthBeyondTheExpansionIsRefused)
{
    run r;
    ASSERT_NO_FATAL_FAILURE(start(r));
    static uint8_t big[FAST_MAX_KEY_OUT + 1];
    EXPECT_EQ(0, fast_server_handshake(r.request, r.reply, big, FAST_MAX_KEY_OUT));
    EXPECT_EQ(-1, fast_server_handshake(r.request, r.reply, big, sizeof(big)));
    const char *msg = nullptr;
    EXPECT_EQ(-1, fast_client_handshake(r.state, r.reply, big, sizeof(big), &msg));
    EXPECT_STREQ("Failed to expand key material", msg);
    fast_handshake_state_t *none = nullptr;
    fast_handshake_state_free(none);
}

} // namespace
