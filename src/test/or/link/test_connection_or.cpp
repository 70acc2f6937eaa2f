#define CONNECTION_OR_PRIVATE
#include "or/link/connection_or.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "or/link/ext_orport.h"

namespace
{

class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

TEST(VarCell, NewIsZeroedWithItsLength)
{
    for (uint16_t len : {0, 1, 509, 65535}) {
        var_cell_t *cell = var_cell_new(len);
        EXPECT_EQ(len, cell->payload_len);
        EXPECT_EQ(0, cell->command);
        EXPECT_EQ(0u, cell->circ_id);
        for (size_t i = 0; i < len; ++i)
            ASSERT_EQ(0, cell->payload[i]) << len << " " << i;
        /* The whole payload is writable. */
        if (len)
            memset(cell->payload, 0xff, len);
        var_cell_free(cell);
        EXPECT_EQ(nullptr, cell);
    }
    var_cell_free_(nullptr);
}

TEST(ExtOrCmd, NewHasRoomForItsBody)
{
    for (uint16_t len : {0, 3, 65535}) {
        ext_or_cmd_t *cmd = ext_or_cmd_new(len);
        EXPECT_EQ(len, cmd->len);
        if (len)
            memset(cmd->body, 'x', len);
        ext_or_cmd_free(cmd);
    }
    ext_or_cmd_free_(nullptr);
}

TEST(HandshakeState, FreeReleasesDigests)
{
    auto *st = static_cast<or_handshake_state_t *>(mox_calloc(1, sizeof(or_handshake_state_t)));
    st->digest_sent = crypto_digest256_new(DIGEST_SHA256);
    st->digest_received = crypto_digest256_new(DIGEST_SHA256);
    or_handshake_state_free(st);
    EXPECT_EQ(nullptr, st);
    or_handshake_state_free_(nullptr);
}

TEST(BrokenConnections, MapIsClearedAndRecordingCanStop)
{
    connection_or_note_state_when_broken("connecting");
    connection_or_note_state_when_broken("connecting");
    connection_or_note_state_when_broken("tls handshaking");
    EXPECT_EQ(2, connection_or_broken_state_count());
    clear_broken_connection_map(0);
    EXPECT_EQ(0, connection_or_broken_state_count());
    connection_or_note_state_when_broken("open");
    EXPECT_EQ(1, connection_or_broken_state_count());
    clear_broken_connection_map(1);
    connection_or_note_state_when_broken("open");
    EXPECT_EQ(0, connection_or_broken_state_count());
}

} // namespace
