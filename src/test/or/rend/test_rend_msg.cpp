/* Tests of the rendezvous message layouts, the keys of a joined circuit and the dispatch of
 * rendezvous relay messages. */
#include "or/rend/rend_msg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/util_string.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/wire_labels.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/relay.h"
#include "or/rend/rendcommon.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Made on the first call and kept for the whole process, because generating an RSA key is slow and
// the tests only need some valid private key. The caller does not own it and must not free it. The
// lambda uses EXPECT rather than ASSERT because ASSERT returns without a value and cannot stand in
// a function that returns one.
crypto_pk_t *shared_key()
{
    static crypto_pk_t *key = [] {
        crypto_pk_t *k = crypto_pk_new();
        EXPECT_EQ(0, crypto_pk_generate_key(k));
        return k;
    }();
    return key;
}

// The bytes count up from start and wrap after 255, so filled(3, 0xff) gives ff 00 01.
// Neighbouring bytes always differ, which makes a field copied from the wrong offset fail its
// comparison; a constant fill would hide that.
bytes filled(size_t n, uint8_t start)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)(start + i);
    return b;
}

/* A plaintext of the version with recognizable fields; onion_key and auth_data must outlive it. */
rend_msg_introduce_t sample(uint8_t version, const bytes &onion_key, const bytes &auth_data,
                            uint8_t auth_type)
{
    rend_msg_introduce_t in;
    // Whatever is not set below stays zero.
    memset(&in, 0, sizeof(in));
    in.version = version;
    // Version 1 names the relay by '$' and 40 hex digits, 41 characters that need a 42-byte field
    // with the closing NUL. Versions 2 and 3 carry no nickname on the wire, so the short one does
    // no harm there.
    strlcpy(in.rp_nickname, version == 1 ? "$0123456789ABCDEF0123456789ABCDEF01234567" : "rpnick",
            sizeof(in.rp_nickname));
    in.auth_type = auth_type;
    in.auth_data = auth_data.data();
    // Type 0 forces the length to 0 even when a cookie is passed, which the layout test does for
    // versions 0 to 2 and for version 3 without authorization.
    in.auth_len = auth_type ? auth_data.size() : 0;
    in.timestamp = 0x01020304;
    in.rp_ipv4 = 0xc0000201; /* 192.0.2.1 */
    in.rp_port = 9001;
    memset(in.rp_identity, 0xAB, DIGEST_LEN);
    in.rp_onion_key = onion_key.data();
    in.rp_onion_key_len = onion_key.size();
    memset(in.rend_cookie, 0xC0, REND_MSG_COOKIE_LEN);
    memset(in.dh_public, 0xD1, REND_MSG_DH_LEN);
    return in;
}

// Encodes into a buffer of one full relay payload and cuts it to the length returned. On an
// encoder error the test is marked failed and the result is empty, so the unused tail of the
// buffer is not taken for a message.
bytes encode(const rend_msg_introduce_t &in)
{
    bytes out(RELAY_PAYLOAD_SIZE);
    const ssize_t n = rend_msg_encode_introduce_plaintext(out.data(), out.size(), &in);
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

// Copies the four bytes out before converting from network order, because off need not be aligned
// for a uint32_t. There is no bounds check: off + 4 must not exceed the size of b.
uint32_t be32_at(const bytes &b, size_t off)
{
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return ntohl(v);
}

/* ---- INTRODUCE plaintexts ---- */

struct layout_case {
    uint8_t version;
    uint8_t auth_type;
    size_t key_len;
    // Written in the table as a sum of the parts in wire order, so a mismatch can be traced to one
    // field.
    size_t expected_len;
    size_t ts_offset;     /* version 3: where TS starts; else unused */
    size_t rp_offset;     /* versions 2 and 3: where the address starts */
};

TEST(RendMsg, IntroducePlaintextLayoutsOfEachVersion)
{
    const bytes cookie = filled(REND_DESC_COOKIE_LEN, 0x40);
    // Each sum ends in 148, the 20-byte cookie and the 128-byte g^x. In version 2, 29 is the
    // version byte, 4 of address, 2 of port, 20 of identity and 2 of key length. Version 3 adds a
    // type byte and a 4-byte timestamp. With authorization a 2-byte length and 16 bytes of cookie
    // come before the timestamp, which moves it from 2 to 20 and the address from 6 to 24.
    const layout_case cases[] = {
        {0, 0, 0, 20 + 148, 0, 0},
        {1, 0, 0, 1 + 42 + 148, 0, 0},
        {2, 0, 140, 29 + 140 + 148, 0, 1},
        {3, 0, 140, 2 + 4 + 28 + 140 + 148, 2, 6},
        {3, REND_BASIC_AUTH, 140, 4 + 16 + 4 + 28 + 140 + 148, 20, 24},
        {3, REND_STEALTH_AUTH, 140, 4 + 16 + 4 + 28 + 140 + 148, 20, 24},
    };
    for (const layout_case &c : cases) {
        // The casts make the numbers print as digits; a uint8_t would be streamed as a character.
        SCOPED_TRACE(testing::Message() << "version " << (int)c.version << " auth "
                                        << (int)c.auth_type);
        const bytes key = filled(c.key_len, 0x10);
        const rend_msg_introduce_t in = sample(c.version, key, cookie, c.auth_type);
        const bytes wire = encode(in);
        // Has to be an ASSERT: the iterator arithmetic and the fixed offsets below are valid only
        // when the length is right.
        ASSERT_EQ(c.expected_len, wire.size());
        /* The cookie and g^x always close the plaintext. */
        EXPECT_EQ(bytes(20, 0xC0), bytes(wire.end() - 148, wire.end() - 128));
        EXPECT_EQ(bytes(128, 0xD1), bytes(wire.end() - 128, wire.end()));
        if (c.version == 0) {
            // Comparing 8 bytes takes in two bytes after the six letters, so the start of the NUL
            // padding of the 20-byte field is checked too.
            EXPECT_EQ(0, memcmp(wire.data(), "rpnick\0\0", 8));
        }
        if (c.version == 1) {
            // Six bytes: the version, '$' and four digits. The hex escape ends at '$', which is
            // not a hex digit.
            EXPECT_EQ(0, memcmp(wire.data(), "\x01$0123", 6));
        }
        if (c.version == 3) {
            EXPECT_EQ(c.auth_type, wire[1]);
            EXPECT_EQ(0x01020304u, be32_at(wire, c.ts_offset));
            if (c.auth_type) {
                // The cookie starts at 4, after the version, the type and the two bytes of its
                // length.
                EXPECT_EQ(bytes(wire.begin() + 4, wire.begin() + 20), cookie);
            }
        }
        if (c.version >= 2) {
            EXPECT_EQ(c.version, wire[0]);
            EXPECT_EQ(0xc0000201u, be32_at(wire, c.rp_offset));
            // The port is big-endian: 9001 is 0x2329, so the bytes are 0x23 and 0x29.
            EXPECT_EQ(9001, wire[c.rp_offset + 4] << 8 | wire[c.rp_offset + 5]);
            EXPECT_EQ(0xAB, wire[c.rp_offset + 6]);
            // The key length sits 26 bytes into the address block, after 4 + 2 + 20, and the key
            // itself follows at 28.
            EXPECT_EQ(c.key_len, (size_t)(wire[c.rp_offset + 26] << 8 | wire[c.rp_offset + 27]));
            EXPECT_EQ(key, bytes(wire.begin() + c.rp_offset + 28,
                                 wire.begin() + c.rp_offset + 28 + c.key_len));
        }

        rend_msg_introduce_t out;
        // Parsing the encoder's own output closes the loop. The offset checks above are still
        // needed, since a layout error shared by both directions would survive a round trip.
        ASSERT_EQ(0, rend_msg_parse_introduce_plaintext(&out, wire));
        EXPECT_EQ(c.version, out.version);
        EXPECT_EQ(0, memcmp(out.rend_cookie, in.rend_cookie, REND_MSG_COOKIE_LEN));
        EXPECT_EQ(0, memcmp(out.dh_public, in.dh_public, REND_MSG_DH_LEN));
        if (c.version <= 1) {
            EXPECT_STREQ(in.rp_nickname, out.rp_nickname);
        }
        if (c.version >= 2) {
            EXPECT_EQ(in.rp_ipv4, out.rp_ipv4);
            EXPECT_EQ(in.rp_port, out.rp_port);
            EXPECT_EQ(0, memcmp(in.rp_identity, out.rp_identity, DIGEST_LEN));
            EXPECT_EQ(key, bytes(out.rp_onion_key, out.rp_onion_key + out.rp_onion_key_len));
        }
        if (c.version == 3) {
            EXPECT_EQ(c.auth_type, out.auth_type);
            EXPECT_EQ(in.timestamp, out.timestamp);
            // Without authorization both sides are empty, so the parser must report length 0 and
            // not the length of some other field.
            EXPECT_EQ(c.auth_type ? cookie : bytes(),
                      bytes(out.auth_data, out.auth_data + out.auth_len));
        }

        /* Every prefix is refused, and so is one byte more. */
        for (size_t n = 0; n < wire.size(); ++n)
            EXPECT_EQ(-1, rend_msg_parse_introduce_plaintext(
                              &out, std::span<const uint8_t>(wire.data(), n)))
                << n;
        // The lengths inside the plaintext must account for every byte, so g^x has to end exactly
        // where the input ends.
        bytes longer = wire;
        longer.push_back(0);
        EXPECT_EQ(-1, rend_msg_parse_introduce_plaintext(&out, longer));
    }
}

TEST(RendMsg, IntroducePlaintextRefusals)
{
    const bytes key = filled(140, 0x10), none;
    rend_msg_introduce_t out;

    /* A nickname that fills its field leaves no NUL in it. */
    bytes v0 = encode(sample(0, key, none, 0));
    // The version 0 nickname starts at byte 0. 'n' is above 3, so the message is still read as
    // version 0 and the refusal comes from the missing NUL.
    memset(v0.data(), 'n', REND_MSG_V0_NICKNAME_LEN);
    EXPECT_EQ(-1, rend_msg_parse_introduce_plaintext(&out, v0));
    bytes v1 = encode(sample(1, key, none, 0));
    // Starts at 1 to leave the version byte as it is; overwriting it would turn this into a
    // version 0 message.
    memset(v1.data() + 1, 'n', REND_MSG_V1_NICKNAME_LEN);
    EXPECT_EQ(-1, rend_msg_parse_introduce_plaintext(&out, v1));

    /* AUTH_LEN beyond a descriptor cookie. */
    const bytes cookie = filled(16, 0x40);
    bytes v3 = encode(sample(3, key, cookie, REND_BASIC_AUTH));
    // Bytes 2 and 3 hold AUTH_LEN, so this raises it from 16 to 17, one more than a descriptor
    // cookie has.
    v3[3] = 17;
    EXPECT_EQ(-1, rend_msg_parse_introduce_plaintext(&out, v3));

    /* A KLEN that claims more than the plaintext holds. */
    bytes v2 = encode(sample(2, key, none, 0));
    // In version 2 the address starts at 1, which puts KLEN at 27 and 28. Changing its high byte
    // turns 140 (0x008c) into 0xff8c, or 65420.
    v2[27] = 0xff;
    EXPECT_EQ(-1, rend_msg_parse_introduce_plaintext(&out, v2));

    /* The encoder refuses what its wire form cannot say. */
    rend_msg_introduce_t in = sample(0, key, none, 0);
    // The literal is split because 'a', 'b' and 'c' are hex digits and would otherwise be read as
    // part of the escape.
    strlcpy(in.rp_nickname, "\x02" "abc", sizeof(in.rp_nickname)); /* reads back as version 2 */
    uint8_t buf[RELAY_PAYLOAD_SIZE];
    EXPECT_EQ(-1, rend_msg_encode_introduce_plaintext(buf, sizeof(buf), &in));
    in = sample(0, key, none, 0);
    // The struct has room for these 20 characters and a NUL, but the 20-byte wire field does not.
    // Sending it would produce the unterminated nickname that the parser refuses above.
    memset(in.rp_nickname, 'n', REND_MSG_V0_NICKNAME_LEN);
    in.rp_nickname[REND_MSG_V0_NICKNAME_LEN] = 0;
    EXPECT_EQ(-1, rend_msg_encode_introduce_plaintext(buf, sizeof(buf), &in));
    in = sample(3, key, filled(17, 0), REND_BASIC_AUTH);
    EXPECT_EQ(-1, rend_msg_encode_introduce_plaintext(buf, sizeof(buf), &in));
    in = sample(4, key, none, 0);
    EXPECT_EQ(-1, rend_msg_encode_introduce_plaintext(buf, sizeof(buf), &in));
    in = sample(2, key, none, 0);
    // One byte short of the 29 + 140 + 148 that this message needs.
    EXPECT_EQ(-1, rend_msg_encode_introduce_plaintext(buf, 29 + 140 + 147, &in));
}

/* A version 0 plaintext whose nickname starts above 3 is read as version 0. */
TEST(RendMsg, FirstByteAboveThreeStartsVersionZeroNickname)
{
    // The zero fill supplies the NUL padding after the nickname as well as the cookie and g^x,
    // whose values do not matter here.
    bytes wire(20 + 148, 0);
    memcpy(wire.data(), "\x04weird", 6);
    rend_msg_introduce_t out;
    ASSERT_EQ(0, rend_msg_parse_introduce_plaintext(&out, wire));
    EXPECT_EQ(0, out.version);
    EXPECT_STREQ("\x04weird", out.rp_nickname);
}

/* ---- INTRODUCE1 ---- */

TEST(RendMsg, Introduce1CarriesKeyDigestAndDecryptsWithTheIntroKey)
{
    const bytes key = filled(140, 0x10), none;
    const bytes plain = encode(sample(2, key, none, 0));
    uint8_t wire[RELAY_PAYLOAD_SIZE];
    const ssize_t n = rend_msg_encode_introduce1(wire, sizeof(wire), shared_key(), plain);
    ASSERT_GT(n, (ssize_t)REND_MSG_INTRODUCE1_MIN_LEN);
    char digest[DIGEST_LEN];
    ASSERT_EQ(0, crypto_pk_get_digest(shared_key(), digest));
    // The digest of the intro key leads the message in clear, ahead of the encrypted part.
    EXPECT_EQ(0, memcmp(wire, digest, DIGEST_LEN));

    uint8_t back[RELAY_PAYLOAD_SIZE];
    // Takes the whole message including the leading digest, not just the encrypted part.
    const ssize_t m = rend_msg_decrypt_introduce(back, sizeof(back), shared_key(),
                                                 std::span<const uint8_t>(wire, (size_t)n));
    ASSERT_EQ((ssize_t)plain.size(), m);
    EXPECT_EQ(plain, bytes(back, back + m));
    /* A body shorter than the service parses is refused before any decryption. */
    EXPECT_EQ(-1, rend_msg_decrypt_introduce(back, sizeof(back), shared_key(),
                                             std::span<const uint8_t>(wire, 229)));
    /* A plaintext that cannot fit one relay message is refused. */
    const bytes huge(RELAY_PAYLOAD_SIZE, 1);
    // The plaintext alone already fills a relay payload, which leaves no room for the key digest
    // in front of it.
    EXPECT_EQ(-1, rend_msg_encode_introduce1(wire, sizeof(wire), shared_key(), huge));
}

/* ---- ESTABLISH_INTRO ---- */

TEST(RendMsg, EstablishIntroLayoutSignatureAndHandshakeDigest)
{
    const bytes nonce = filled(DIGEST_LEN, 0x70);
    uint8_t wire[RELAY_PAYLOAD_SIZE];
    const ssize_t n = rend_msg_encode_establish_intro(wire, sizeof(wire), shared_key(), nonce.data());
    ASSERT_GT(n, 0);

    char der[512];
    const int der_len = crypto_pk_asn1_encode(shared_key(), der, sizeof(der));
    ASSERT_GT(der_len, 0);
    // KEY_LEN is two big-endian bytes and counts only the encoded key that follows.
    EXPECT_EQ(der_len, wire[0] << 8 | wire[1]);
    EXPECT_EQ(0, memcmp(wire + 2, der, (size_t)der_len));
    /* HS is SHA-1 of the nonce and the 9-byte label. */
    std::string hs_in(reinterpret_cast<const char *>(nonce.data()), DIGEST_LEN);
    hs_in += std::string(REND_INTRO_HS_LABEL, REND_INTRO_HS_LABEL_LEN);
    char hs[DIGEST_LEN];
    ASSERT_EQ(0, crypto_digest(hs, hs_in.data(), hs_in.size()));
    EXPECT_EQ(0, memcmp(wire + 2 + der_len, hs, DIGEST_LEN));
    // KEY_LEN, key, HS and a signature as long as the modulus. With a 140-byte key and a 128-byte
    // signature, for example, that is 2 + 140 + 20 + 128 = 290.
    EXPECT_EQ(2 + der_len + DIGEST_LEN + (ssize_t)crypto_pk_keysize(shared_key()), n);

    rend_msg_establish_intro_t msg;
    ASSERT_EQ(0, rend_msg_parse_establish_intro(&msg, std::span<const uint8_t>(wire, (size_t)n)));
    EXPECT_EQ((size_t)der_len, msg.key_len);
    // Compares addresses, not contents: the parsed message points into wire, so the buffer must
    // outlive msg.
    EXPECT_EQ(wire + 2 + der_len, msg.handshake_digest);
    // The signature covers everything before itself, KEY_LEN included.
    EXPECT_EQ((size_t)(2 + der_len + DIGEST_LEN), msg.signed_len);
    EXPECT_EQ(crypto_pk_keysize(shared_key()), msg.sig_len);
    EXPECT_EQ(0, crypto_pk_public_checksig_digest(shared_key(), reinterpret_cast<char *>(wire),
                                                  msg.signed_len,
                                                  reinterpret_cast<const char *>(msg.sig),
                                                  msg.sig_len));

    /* Cut short: below KEY_LEN + 22 refused; from there on the signature just gets shorter. */
    for (size_t len = 0; len <= (size_t)n; ++len) {
        // The parser takes whatever follows HS as the signature, even nothing at all. A return of
        // 0 therefore does not mean that the signature is complete; verifying it is a separate
        // step.
        const int r = rend_msg_parse_establish_intro(&msg, std::span<const uint8_t>(wire, len));
        EXPECT_EQ(len < (size_t)(2 + der_len + DIGEST_LEN) ? -1 : 0, r) << len;
    }
    /* Too small a buffer. */
    EXPECT_EQ(-1, rend_msg_encode_establish_intro(wire, (size_t)n - 1, shared_key(), nonce.data()));
}

/* ---- RENDEZVOUS1, RENDEZVOUS2 and the joined keys ---- */

TEST(RendMsg, Rendezvous1And2Layouts)
{
    // The three fills run over 1 to 20, 50 to 177 and 200 to 219. No value occurs in two fields,
    // so swapped or shifted fields cannot compare equal.
    const bytes cookie = filled(20, 1), gy = filled(128, 50), kh = filled(20, 200);
    uint8_t r1[REND_MSG_RENDEZVOUS1_LEN];
    rend_msg_encode_rendezvous1(r1, cookie.data(), gy.data(), kh.data());
    EXPECT_EQ(cookie, bytes(r1, r1 + 20));
    EXPECT_EQ(gy, bytes(r1 + 20, r1 + 148));
    EXPECT_EQ(kh, bytes(r1 + 148, r1 + 168));

    // RENDEZVOUS2 is RENDEZVOUS1 without its 20-byte cookie, 168 - 20 = 148 bytes. The result is a
    // view into r1, not a copy, and it is empty when the input is not long enough.
    const std::span<const uint8_t> r2 = rend_msg_rendezvous2_from_rendezvous1(r1);
    ASSERT_EQ(REND_MSG_RENDEZVOUS2_LEN, r2.size());
    EXPECT_EQ(r1 + 20, r2.data());
    EXPECT_TRUE(rend_msg_rendezvous2_from_rendezvous1({r1, 167}).empty());

    const uint8_t *dh = nullptr, *hash = nullptr;
    ASSERT_EQ(0, rend_msg_parse_rendezvous2(r2, &dh, &hash));
    EXPECT_EQ(gy, bytes(dh, dh + 128));
    EXPECT_EQ(kh, bytes(hash, hash + 20));
    // One byte under, one byte over, nothing, and a whole RENDEZVOUS1 with the cookie still on it.
    for (size_t len : {(size_t)0, (size_t)147, (size_t)149, (size_t)168})
        EXPECT_EQ(-1, rend_msg_parse_rendezvous2({r1, len}, &dh, &hash)) << len;
}

TEST(RendMsg, BothEndsDeriveTheSameJoinedKeys)
{
    crypto_dh_t *client = crypto_dh_new(DH_TYPE_REND);
    crypto_dh_t *service = crypto_dh_new(DH_TYPE_REND);
    ASSERT_TRUE(client && service);
    uint8_t gx[REND_MSG_DH_LEN], gy[REND_MSG_DH_LEN];
    ASSERT_EQ(0, crypto_dh_get_public(client, reinterpret_cast<char *>(gx), sizeof(gx)));
    ASSERT_EQ(0, crypto_dh_get_public(service, reinterpret_cast<char *>(gy), sizeof(gy)));
    uint8_t kh_c[DIGEST_LEN], kh_s[DIGEST_LEN], keys_c[72], keys_s[72];
    // Each end combines its own secret with the other's public value, so the client gets gy and
    // the service gx.
    ASSERT_EQ(0, rend_msg_derive_joined_keys(LOG_WARN, client, gy, kh_c, keys_c));
    ASSERT_EQ(0, rend_msg_derive_joined_keys(LOG_WARN, service, gx, kh_s, keys_s));
    EXPECT_EQ(0, memcmp(kh_c, kh_s, DIGEST_LEN));
    EXPECT_EQ(0, memcmp(keys_c, keys_s, sizeof(keys_c)));
    // KH is sent in the rendezvous messages, so it must not repeat the start of the key material.
    EXPECT_NE(0, memcmp(kh_c, keys_c, DIGEST_LEN));
    /* A degenerate public value is refused. */
    uint8_t one[REND_MSG_DH_LEN] = {0};
    // A big-endian 1. Raised to any secret exponent it stays 1, so the shared secret would be
    // known to everyone.
    one[REND_MSG_DH_LEN - 1] = 1;
    EXPECT_EQ(-1, rend_msg_derive_joined_keys(LOG_INFO, client, one, kh_c, keys_c));
    crypto_dh_free(client);
    crypto_dh_free(service);
}

/* ---- Dispatch ---- */

struct handler_call {
    int which;
    origin_circuit_t *circ;
    size_t len;
};
// Global because the handlers are plain function pointers with no context argument. Every check
// that counts calls has to start from an empty list.
std::vector<handler_call> g_calls;

// The number in the template argument gives each slot its own function, so a call that reaches the
// wrong slot shows up in which.
template <int N> int record(origin_circuit_t *circ, const uint8_t *, size_t len)
{
    g_calls.push_back({N, circ, len});
    return N == 5 ? -2 : 0; /* the ACK handler claims a wrong circuit type */
}

// The slots are positional, and the numbers are the ones the case table of the first dispatch test
// expects. It has static storage because the dispatcher is given its address.
const rend_msg_origin_handlers_t recording = {record<1>, record<2>, record<3>, record<4>,
                                              record<5>};

class RendDispatch : public ::testing::Test
{
  protected:
    relay_path_t path;
    void SetUp() override
    {
        fake_channel_test_setup();
        // The wrong-hop message is expected at LOG_WARN. Setting the option is not enough on its
        // own; the call after it makes the logging take note of the new value.
        get_options_mutable()->ProtocolWarnings = 1;
        config_note_protocol_warnings();
        // Two hops: index 1 is the last hop on the client's side and the last relay on the other,
        // index 0 the middle one.
        relay_path_build(&path, 2);
        g_calls.clear();
        rend_msg_set_origin_handlers(&recording);
    }
    void TearDown() override
    {
        // Taken out again so that no recording handler stays installed for later tests.
        rend_msg_set_origin_handlers(nullptr);
        fake_channel_test_teardown();
    }
};

TEST_F(RendDispatch, OriginMessagesFromTheLastHopReachTheirHandlers)
{
    const struct {
        int command;
        int which;
    } cases[] = {
        {RELAY_COMMAND_INTRODUCE2, 1},
        {RELAY_COMMAND_RENDEZVOUS2, 2},
        {RELAY_COMMAND_INTRO_ESTABLISHED, 3},
        {RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, 4},
        {RELAY_COMMAND_INTRODUCE_ACK, 5},
    };
    const uint8_t body[3] = {1, 2, 3};
    for (const auto &c : cases) {
        log_capture logs;
        g_calls.clear();
        rend_process_relay_cell(path.origin, path.hops[1], c.command, sizeof(body), body);
        // An ASSERT, because the next lines read g_calls[0].
        ASSERT_EQ(1u, g_calls.size()) << c.command;
        EXPECT_EQ(c.which, g_calls[0].which);
        EXPECT_EQ(path.origin, g_calls[0].circ);
        EXPECT_EQ(sizeof(body), g_calls[0].len);
        /* Only a -2 from the handler counts as a drop. */
        EXPECT_EQ(c.which == 5 ? 1 : 0,
                  logs.count(LOG_INFO, LD_PROTOCOL, "for wrong circuit type"));
    }
}

TEST_F(RendDispatch, WrongHopAndWrongCircuitTypeAreDropped)
{
    log_capture logs;
    /* RENDEZVOUS2 through the middle hop of the client's circuit. */
    rend_process_relay_cell(path.origin, path.hops[0], RELAY_COMMAND_RENDEZVOUS2, 148,
                            std::vector<uint8_t>(148).data());
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, "from wrong hop on origin circ"));
    /* ESTABLISH_INTRO on a circuit this process built. */
    rend_process_relay_cell(path.origin, path.hops[1], RELAY_COMMAND_ESTABLISH_INTRO, 0, nullptr);
    /* INTRODUCE2 on a relay circuit. */
    rend_process_relay_cell(path.relays[1], nullptr, RELAY_COMMAND_INTRODUCE2, 0, nullptr);
    EXPECT_TRUE(g_calls.empty());
    // The wrong-hop message is counted here too: it logs its warning and then the general drop
    // line, which makes three with the two messages after it.
    EXPECT_EQ(3, logs.count(LOG_INFO, LD_PROTOCOL, "Dropping cell (type"));
    // A misplaced message is dropped without costing the circuit.
    EXPECT_FALSE(path.origin->marked_for_close);
    EXPECT_FALSE(path.relays[1]->marked_for_close);

    /* Without installed handlers every origin message is dropped. */
    rend_msg_set_origin_handlers(nullptr);
    // Without this the drops counted above would still be in the capture.
    logs.clear();
    rend_process_relay_cell(path.origin, path.hops[1], RELAY_COMMAND_INTRODUCE2, 0, nullptr);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL, "Dropping cell (type 35)"));
}

TEST_F(RendDispatch, RelayMessagesReachTheRelaySide)
{
    log_capture logs;
    /* The middle relay is not an edge: each relay-side handler refuses and closes. */
    rend_process_relay_cell(path.relays[0], nullptr, RELAY_COMMAND_RENDEZVOUS1, 168,
                            std::vector<uint8_t>(168).data());
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, "Tried to complete rendezvous on non-OR"));
    EXPECT_TRUE(path.relays[0]->marked_for_close);
    /* The last relay takes an ESTABLISH_RENDEZVOUS. */
    const std::vector<uint8_t> cookie(20, 9);
    rend_process_relay_cell(path.relays[1], nullptr, RELAY_COMMAND_ESTABLISH_RENDEZVOUS, 20,
                            cookie.data());
    // The new purpose shows that the handler took the cookie and did more than return.
    EXPECT_EQ(CIRCUIT_PURPOSE_REND_POINT_WAITING, path.relays[1]->purpose);
    // Covers both messages: the refused RENDEZVOUS1 was turned down by its handler, not dropped by
    // the dispatcher.
    EXPECT_EQ(0, logs.count(LOG_INFO, LD_PROTOCOL, "Dropping cell"));
}

} // namespace
