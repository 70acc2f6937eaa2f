/*
 * Runs the client and relay halves of the TAP circuit handshake against each other in one process.
 * The fixture holds three RSA keys shared by the suite and, for each test, the buffers the two
 * halves exchange. create() must come first, as it fills the request and the client's DH state;
 * serve() turns the request into a reply and server keys, and finish() turns a reply plus that
 * state into client keys. The refusal tests disturb one stage and then check the return code with
 * the log text, the message or the key buffer.
 */
#define REPHIST_PRIVATE
#include "or/circuit/onion_tap.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/aes.h"
#include "or/circuit/onion.h"
#include "or/history/rephist.h"
#include "common/compat_threads.h"
#include "or/config/config.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/circuit/crypt_path_st.h"
#include "or/config/or_options_st.h"
#include "or/circuit/create_cell_st.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

namespace
{

using pk_ptr = std::unique_ptr<crypto_pk_t, c_deleter<crypto_pk_free_>>;
using dh_ptr = std::unique_ptr<crypto_dh_t, c_deleter<crypto_dh_free_>>;

class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_global_init(0, nullptr, nullptr)); }
};
const auto *const env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

pk_ptr new_key()
{
    pk_ptr k(crypto_pk_new());
    // EXPECT, since gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(0, crypto_pk_generate_key(k.get()));
    return k;
}

class OnionTap : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // release() passes ownership to the raw statics, which TearDownTestSuite() must free. One
        // set of keys serves the whole suite because RSA generation is slow.
        current = new_key().release();
        previous = new_key().release();
        stranger = new_key().release();
    }
    static void TearDownTestSuite()
    {
        crypto_pk_free(current);
        crypto_pk_free(previous);
        crypto_pk_free(stranger);
    }
    static crypto_pk_t *current, *previous, *stranger;

    uint8_t request[TAP_ONIONSKIN_CHALLENGE_LEN];
    uint8_t reply[TAP_ONIONSKIN_REPLY_LEN];
    uint8_t server_keys[ONIONSKIN_KEYS_LEN];
    uint8_t client_keys[ONIONSKIN_KEYS_LEN];
    dh_ptr state;

    void create(crypto_pk_t *to)
    {
        crypto_dh_t *dh = nullptr;
        ASSERT_EQ(0, onion_skin_TAP_create(to, &dh, request));
        ASSERT_NE(nullptr, dh);
        // The fixture owns dh from here, and reset() frees the one of an earlier call, so tests
        // may call create() in a loop.
        state.reset(dh);
    }
    int serve(crypto_pk_t *key, crypto_pk_t *prev)
    {
        return onion_skin_TAP_server_handshake(request, key, prev, reply, server_keys,
                                               sizeof(server_keys));
    }
    int finish(const uint8_t *the_reply, const char **msg)
    {
        // The state is lent, not given up, so one create() can be followed by several finish()
        // calls.
        return onion_skin_TAP_client_handshake(state.get(), the_reply, client_keys,
                                               sizeof(client_keys), msg);
    }
};
crypto_pk_t *OnionTap::current, *OnionTap::previous, *OnionTap::stranger;

TEST_F(OnionTap, BothSidesDeriveTheSameKeys)
{
    for (int i = 0; i < 40; ++i) {
        // The counters run for the whole process, so the test compares differences and not
        // absolute values.
        const uint64_t enc = rep_hist_get_pk_op_count(ENC_ONIONSKIN);
        const uint64_t dec = rep_hist_get_pk_op_count(DEC_ONIONSKIN);
        ASSERT_NO_FATAL_FAILURE(create(current));
        ASSERT_EQ(0, serve(current, previous));
        const char *msg = "untouched";
        ASSERT_EQ(0, finish(reply, &msg));
        // Success must leave the caller's message pointer alone.
        EXPECT_STREQ("untouched", msg);
        ASSERT_EQ(0, memcmp(server_keys, client_keys, sizeof(server_keys)));
        EXPECT_EQ(enc + 1, rep_hist_get_pk_op_count(ENC_ONIONSKIN));
        EXPECT_EQ(dec + 1, rep_hist_get_pk_op_count(DEC_ONIONSKIN));
    }
}

TEST_F(OnionTap, ThePreviousOnionKeyIsTriedSecond)
{
    ASSERT_NO_FATAL_FAILURE(create(previous));
    const uint64_t dec = rep_hist_get_pk_op_count(DEC_ONIONSKIN);
    ASSERT_EQ(0, serve(current, previous));
    // Two decryptions: one failed try with current, then the one with previous.
    EXPECT_EQ(dec + 2, rep_hist_get_pk_op_count(DEC_ONIONSKIN));
    const char *msg = nullptr;
    ASSERT_EQ(0, finish(reply, &msg));
    EXPECT_EQ(0, memcmp(server_keys, client_keys, sizeof(server_keys)));
}

TEST_F(OnionTap, WrongServerKeyIsRefused)
{
    // In no row does a key given to serve() match the one the request was made for; the last row
    // swaps the two.
    struct {
        crypto_pk_t **to, **key, **prev;
    } cases[] = {
        {&stranger, &current, &previous},
        {&previous, &current, nullptr},
        {&current, &previous, nullptr},
    };
    for (const auto &c : cases) {
        ASSERT_NO_FATAL_FAILURE(create(*c.to));
        log_capture logs;
        memset(reply, 0x55, sizeof(reply));
        EXPECT_EQ(-1, serve(*c.key, c.prev ? *c.prev : nullptr));
        // One line in all, even in the first row where two keys fail.
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL,
                                "Couldn't decrypt onionskin: client may be using old onion key"));
    }
}

/* A request whose RSA block carries one byte less of g^x than the hybrid form does. */
void make_short_request(crypto_pk_t *to, uint8_t *request, dh_ptr *state)
{
    crypto_dh_t *dh = crypto_dh_new(DH_TYPE_CIRCUIT);
    ASSERT_NE(nullptr, dh);
    // Handed over before the next assertion, so that an early return cannot leak it.
    state->reset(dh);
    char gx[DH_BYTES];
    ASSERT_EQ(0, crypto_dh_get_public(dh, gx, sizeof(gx)));
    char block[16 + 69];
    crypto_rand(block, 16);
    memcpy(block + 16, gx, 69);
    ASSERT_EQ(PK_BYTES, crypto_pk_public_encrypt(to, reinterpret_cast<char *>(request), PK_BYTES,
                                                 block, sizeof(block), PK_OAEP_PADDING));
    // The AES key is the first 16 bytes of block. The 58 bytes from offset 69 stop at 127, one
    // short of the 128 in gx.
    crypto_cipher_t *cipher = crypto_cipher_new(block);
    ASSERT_EQ(0, crypto_cipher_encrypt(cipher, reinterpret_cast<char *>(request) + PK_BYTES,
                                       gx + 69, 58));
    crypto_cipher_free(cipher);
}

TEST_F(OnionTap, WrongDecryptedLengthIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(make_short_request(current, request, &state));
    log_capture logs;
    // The key is right, so decryption succeeds and the length check is what refuses: 69 + 58 = 127
    // bytes.
    EXPECT_EQ(-1, serve(current, nullptr));
    EXPECT_EQ(
        1, logs.count(LOG_INFO, LD_PROTOCOL, "Unexpected onionskin length after decryption: 127"));
}

/* The relay side runs on worker threads, which take ProtocolWarnings from the copy the main
 * thread keeps rather than from the options record. */
TEST_F(OnionTap, WorkersFollowProtocolWarnings)
{
    set_main_thread();
    install_test_options_once();
    ASSERT_NO_FATAL_FAILURE(make_short_request(current, request, &state));
    for (int on : {1, 0}) {
        get_options_mutable()->ProtocolWarnings = on;
        config_note_protocol_warnings();
        log_capture logs;
        int r = 0;
        std::thread worker([&] { r = serve(current, nullptr); });
        worker.join();
        EXPECT_EQ(-1, r);
        EXPECT_EQ(1, logs.count(on ? LOG_WARN : LOG_INFO, LD_PROTOCOL,
                                "Unexpected onionskin length after decryption: 127"));
    }
}

TEST_F(OnionTap, ChangedOrTruncatedReplyIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(create(current));
    ASSERT_EQ(0, serve(current, nullptr));
    const char *mismatch = "Digest DOES NOT MATCH on onion handshake. Bug or attack.";
    // The reply is 128 bytes of g^y, then 20 of KH: offset 147 is the last byte of KH and 100 lies
    // within g^y. With keep 0 the zero g^y fails before a digest is compared, hence the other
    // message.
    struct {
        const char *name;
        size_t flip_at; /* SIZE_MAX: none */
        size_t keep;
        const char *msg;
    } cases[] = {
        {"KH changed", 147, TAP_ONIONSKIN_REPLY_LEN, mismatch},
        {"g^y changed", 100, TAP_ONIONSKIN_REPLY_LEN, mismatch},
        {"truncated", SIZE_MAX, 140, mismatch},
        {"no KH", SIZE_MAX, 128, mismatch},
        {"g^y of zero", SIZE_MAX, 0, "DH computation failed."},
    };
    for (const auto &c : cases) {
        uint8_t r[TAP_ONIONSKIN_REPLY_LEN] = {0};
        memcpy(r, reply, c.keep);
        if (c.flip_at != SIZE_MAX)
            r[c.flip_at] ^= 1;
        // A refused reply must not write key bytes; a change in the pattern would show it.
        memset(client_keys, 0xAA, sizeof(client_keys));
        const char *msg = nullptr;
        EXPECT_EQ(-1, finish(r, &msg)) << c.name;
        EXPECT_STREQ(c.msg, msg) << c.name;
        for (uint8_t k : client_keys)
            ASSERT_EQ(0xAA, k) << c.name;
    }
}

TEST_F(OnionTap, KeyLengthBeyondTheExpansionIsRefused)
{
    ASSERT_NO_FATAL_FAILURE(create(current));
    static uint8_t big[TAP_MAX_KEY_OUT + 1];
    EXPECT_EQ(-1,
              onion_skin_TAP_server_handshake(request, current, nullptr, reply, big, sizeof(big)));
    // One byte less is accepted, and this call fills the reply that the client half reads below.
    EXPECT_EQ(
        0, onion_skin_TAP_server_handshake(request, current, nullptr, reply, big, TAP_MAX_KEY_OUT));
    const char *msg = nullptr;
    EXPECT_EQ(0, onion_skin_TAP_client_handshake(state.get(), reply, big, TAP_MAX_KEY_OUT, &msg));
}

} // namespace
