/* Tests of a service's handling of INTRODUCE2: reading, decrypting and checking the message,
 * and the rendezvous circuit it launches. */
#include "support/rend_service_fakes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_rsa.h"
#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/relay.h"
#include "or/rend/rend_msg.h"
#include "or/rend/rendcommon.h"
#include "or/rend/replaycache.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"

namespace
{

using bytes = std::vector<uint8_t>;

// Each key pair is made on first use and then kept for the whole process, so the tests share two
// keys and their encoded lengths stay the same from call to call. The index must be 0 or 1.
// Callers borrow the pointer and must not free it.
crypto_pk_t *key_number(int i)
{
    static crypto_pk_t *keys[2] = {nullptr, nullptr};
    if (!keys[i]) {
        keys[i] = crypto_pk_new();
        EXPECT_EQ(0, crypto_pk_generate_key(keys[i]));
    }
    return keys[i];
}
/* The introduction key, and another one (the service's permanent key and the rendezvous point's
 * onion key). */
crypto_pk_t *intro_key()
{
    return key_number(0);
}
crypto_pk_t *other_key()
{
    return key_number(1);
}

// Encodes the key into an oversized buffer and trims it to the length written. If encoding fails,
// the expectation is recorded and the result is empty, so the size can't wrap from a negative
// return.
bytes der(crypto_pk_t *key)
{
    bytes out(1024);
    const int n = crypto_pk_asn1_encode(key, reinterpret_cast<char *>(out.data()), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

/* A real g^x of the rendezvous group. */
bytes fresh_gx()
{
    // The private half is dropped with the handle, so a caller can send this value but can't
    // finish the handshake. A test that needs the shared secret has to keep its own handle.
    crypto_dh_t *dh = crypto_dh_new(DH_TYPE_REND);
    EXPECT_EQ(0, crypto_dh_generate_public(dh));
    bytes out(REND_MSG_DH_LEN);
    EXPECT_EQ(0, crypto_dh_get_public(dh, reinterpret_cast<char *>(out.data()), out.size()));
    crypto_dh_free(dh);
    return out;
}

// The fields a test may vary, filled in by designated initializers. With no changes it describes a
// version 2 message without authorization. An empty gx asks for a new one at each encoding, so two
// plaintexts from the same spec differ in content but not in length.
struct plain_spec {
    uint8_t version = 2;
    uint8_t auth_type = 0;
    bytes auth = {};
    uint32_t rp_ipv4 = 0xc6336401; /* 198.51.100.1 */
    bytes gx = {};
    const char *nickname = "rpnick";
};

bytes plaintext(const plain_spec &s)
{
    // Has to live until the encoder has run, because the message struct only points at these
    // bytes. The same goes for the authorization data, which stays in the caller's spec.
    const bytes onion = der(other_key());
    rend_msg_introduce_t in;
    memset(&in, 0, sizeof(in));
    in.version = s.version;
    strlcpy(in.rp_nickname, s.nickname, sizeof(in.rp_nickname));
    in.auth_type = s.auth_type;
    in.auth_data = s.auth.data();
    in.auth_len = s.auth.size();
    in.timestamp = 0x01020304;
    in.rp_ipv4 = s.rp_ipv4;
    in.rp_port = 9001;
    // The constant fill makes the parsed result predictable: 20 bytes of 0xAB become a dollar sign
    // followed by 40 hex digits, the nickname the tests expect of the rendezvous point.
    memset(in.rp_identity, 0xAB, DIGEST_LEN);
    in.rp_onion_key = onion.data();
    in.rp_onion_key_len = onion.size();
    memset(in.rend_cookie, 0xC0, REND_MSG_COOKIE_LEN);
    const bytes gx = s.gx.empty() ? fresh_gx() : s.gx;
    // Copies a fixed length, so a gx given in the spec must hold at least REND_MSG_DH_LEN bytes.
    memcpy(in.dh_public, gx.data(), REND_MSG_DH_LEN);
    bytes out(RELAY_PAYLOAD_SIZE);
    const ssize_t n = rend_msg_encode_introduce_plaintext(out.data(), out.size(), &in);
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

// Encrypts the plaintext to the key and returns a complete message body. Its first DIGEST_LEN
// bytes name the key, and the ciphertext follows. The encoder for INTRODUCE1 serves here because
// the tests feed its output straight to the INTRODUCE2 handling.
bytes body_for(crypto_pk_t *key, const bytes &plain)
{
    bytes out(RELAY_PAYLOAD_SIZE);
    const ssize_t n = rend_msg_encode_introduce1(out.data(), out.size(), key, plain);
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? (size_t)n : 0);
    return out;
}

// Releases a record together with the buffers it owns, so a failed assertion that leaves a test
// early doesn't leak it.
struct intro_deleter {
    void operator()(rend_intro_cell_t *i) const { rend_service_free_intro(i); }
};
using intro_ptr = std::unique_ptr<rend_intro_cell_t, intro_deleter>;

/* A record holding plain as its decrypted part. */
intro_ptr with_plaintext(const bytes &plain)
{
    // Skips the first parse and the decryption, so plaintext parsing can be tested on bytes that
    // no encoder would produce. The plaintext is a heap copy because the record's deleter frees
    // it. For an empty input the zeroed allocation leaves a null pointer and length 0, which is
    // the missing plaintext case.
    intro_ptr intro(
        static_cast<rend_intro_cell_t *>(mox_malloc_zero(sizeof(rend_intro_cell_t))));
    intro->type = 2;
    intro->plaintext_len = plain.size();
    if (!plain.empty())
        intro->plaintext = static_cast<uint8_t *>(mox_memdup(plain.data(), plain.size()));
    return intro;
}

TEST(RendServiceIntro, BeginParseRefusesShortAndUnknownBodies)
{
    // The filler is enough because this stage only splits the body into key digest and ciphertext;
    // nothing is decrypted yet.
    const bytes body(REND_MSG_INTRODUCE2_MIN_LEN, 0x11);
    // The type picks the name used in the message. One byte under the minimum is reported as
    // truncated for types 1 and 2, but a length of 0 gives the unknown error instead, as does type
    // 3 even at full length.
    struct {
        size_t len;
        uint8_t type;
        const char *err; /* null: parsed */
    } cases[] = {
        {REND_MSG_INTRODUCE2_MIN_LEN, 2, nullptr},
        {REND_MSG_INTRODUCE2_MIN_LEN - 1, 2, "got a truncated INTRODUCE2 cell"},
        {REND_MSG_INTRODUCE2_MIN_LEN - 1, 1, "got a truncated INTRODUCE1 cell"},
        {0, 2, "unknown INTRODUCE2 error"},
        {REND_MSG_INTRODUCE2_MIN_LEN, 3, "unknown INTRODUCE3 error"},
    };
    for (const auto &c : cases) {
        char *err = nullptr;
        intro_ptr intro(rend_service_begin_parse_intro(body.data(), c.len, c.type, &err));
        if (!c.err) {
            ASSERT_TRUE(intro);
            EXPECT_EQ(nullptr, err);
            // What follows the digest is ciphertext, so a body of the minimum length leaves that
            // minimum less DIGEST_LEN.
            EXPECT_EQ(c.len - DIGEST_LEN, intro->ciphertext_len);
            EXPECT_EQ(0, memcmp(intro->pk, body.data(), DIGEST_LEN));
        } else {
            EXPECT_FALSE(intro) << c.err;
            EXPECT_STREQ(c.err, err);
        }
        mox_free(err);
    }
}

TEST(RendServiceIntro, DecryptErrors)
{
    const bytes good = body_for(intro_key(), plaintext({}));
    const bytes wrong_service = body_for(other_key(), plaintext({}));
    bytes garbled = good;
    // The changed byte lies beyond the digest, so the check for the right service still passes and
    // the failure comes from the decryption itself.
    garbled[DIGEST_LEN + 5] ^= 0xFF;
    // Each failing row breaks one condition and has its own return code, from -2 to -6, so a check
    // that goes missing or is moved shows up as a different number.
    struct {
        const char *name;
        const bytes *body;
        bool null_key;
        size_t cut_ciphertext_to; /* 0: as parsed */
        bool drop_ciphertext;
        int want;
        const char *err_start;
    } cases[] = {
        {"good", &good, false, 0, false, 0, nullptr},
        {"no key", &good, true, 0, false, -2, "rend_service_decrypt_intro() called with bad"},
        {"no ciphertext", &good, false, 0, true, -3, "rend_intro_cell_t was missing ciphertext"},
        {"wrong service", &wrong_service, false, 0, false, -4,
         "got an INTRODUCE2 cell for the wrong service"},
        {"short ciphertext", &good, false, 127, false, -5,
         "got an INTRODUCE2 cell with a truncated PK-encrypted part"},
        {"bad decrypt", &garbled, false, 0, false, -6, "couldn't decrypt INTRODUCE2 cell"},
    };
    for (const auto &c : cases) {
        char *err = nullptr;
        intro_ptr intro(rend_service_begin_parse_intro(c.body->data(), c.body->size(), 2, &err));
        ASSERT_TRUE(intro) << c.name;
        // Only the recorded length shrinks; the buffer stays whole and is freed normally. The
        // expected -5 depends on 127 being less than one RSA block of the introduction key.
        if (c.cut_ciphertext_to)
            intro->ciphertext_len = c.cut_ciphertext_to;
        // Relies on mox_free clearing the pointer as well as freeing the memory, since the null
        // pointer is what the decrypt step has to notice.
        if (c.drop_ciphertext)
            mox_free(intro->ciphertext);
        log_capture capture;
        EXPECT_EQ(c.want, rend_service_decrypt_intro(intro.get(), c.null_key ? nullptr : intro_key(),
                                                     &err))
            << c.name;
        if (c.err_start) {
            ASSERT_NE(nullptr, err) << c.name;
            EXPECT_EQ(0, strncmp(err, c.err_start, strlen(c.err_start))) << err;
            EXPECT_EQ(nullptr, intro->plaintext) << c.name;
        } else {
            EXPECT_EQ(nullptr, err);
            // Only the length can be compared, because this call encodes a new g^x and so yields
            // other bytes than the message held.
            EXPECT_EQ(plaintext({}).size(), intro->plaintext_len);
        }
        mox_free(err);
    }
}

// Takes each version through the three stages in the order they need: split the body, decrypt it,
// then parse the plaintext. Each stage reads what the one before stored in the record.
TEST(RendServiceIntro, EveryVersionDecryptsAndParses)
{
    const bytes cookie(REND_DESC_COOKIE_LEN, 0x5C);
    struct {
        plain_spec spec;
        // A null here marks versions 2 and 3, which carry the rendezvous point's address, identity
        // and onion key rather than a nickname.
        const char *rp_nickname; /* versions 0 and 1 */
    } cases[] = {
        {{.version = 0, .nickname = "rpnick"}, "rpnick"},
        {{.version = 1, .nickname = "$ABABABABABABABABABABABABABABABABABABABAB"},
         "$ABABABABABABABABABABABABABABABABABABABAB"},
        {{.version = 2}, nullptr},
        {{.version = 3}, nullptr},
        {{.version = 3, .auth_type = REND_BASIC_AUTH, .auth = cookie}, nullptr},
    };
    for (const auto &c : cases) {
        const bytes plain = plaintext(c.spec);
        const bytes body = body_for(intro_key(), plain);
        char *err = nullptr;
        intro_ptr intro(rend_service_begin_parse_intro(body.data(), body.size(), 2, &err));
        ASSERT_TRUE(intro);
        ASSERT_EQ(0, rend_service_decrypt_intro(intro.get(), intro_key(), &err)) << err;
        ASSERT_EQ(0, rend_service_parse_intro_plaintext(intro.get(), &err)) << err;
        EXPECT_EQ(c.spec.version, intro->version);
        EXPECT_TRUE(intro->parsed);
        EXPECT_EQ(0, memcmp(intro->rc, bytes(DIGEST_LEN, 0xC0).data(), DIGEST_LEN));
        // g^x is the last field of the plaintext in all versions, so it can be found by counting
        // back from the end. It is compared with the encoded bytes because its value is random.
        EXPECT_EQ(0, memcmp(intro->dh, plain.data() + plain.size() - REND_MSG_DH_LEN,
                            REND_MSG_DH_LEN));
        if (c.rp_nickname) {
            EXPECT_STREQ(c.rp_nickname, intro->u.v0_v1.rp);
            continue;
        }
        // The details sit in a union, so the member read must match the parsed version.
        const extend_info_t *ei =
            c.spec.version == 2 ? intro->u.v2.extend_info : intro->u.v3.extend_info;
        ASSERT_NE(nullptr, ei);
        // Built from the identity digest. The spec's own nickname, here the default, is not what
        // comes back for versions 2 and 3.
        EXPECT_EQ(std::string("$ABABABABABABABABABABABABABABABABABABABAB"), ei->nickname);
        EXPECT_EQ(9001, ei->port);
        EXPECT_EQ(0xc6336401u, mox_addr_to_ipv4h(&ei->addr));
        EXPECT_EQ(0, crypto_pk_cmp_keys(other_key(), ei->onion_key));
        if (c.spec.auth_type) {
            EXPECT_EQ(REND_BASIC_AUTH, intro->u.v3.auth_type);
            ASSERT_EQ(REND_DESC_COOKIE_LEN, intro->u.v3.auth_len);
            EXPECT_EQ(0, memcmp(cookie.data(), intro->u.v3.auth_data, cookie.size()));
        }
    }
}

TEST(RendServiceIntro, ParseErrors)
{
    // The base for several cases below. Its tail after the version's own fields is a 20-byte
    // cookie and a 128-byte g^x, 148 bytes together. One byte added makes the reported tail 149,
    // and one removed makes it 147.
    const bytes v2 = plaintext({});
    bytes too_long = v2;
    too_long.push_back(0);
    const bytes too_short(v2.begin(), v2.end() - 1);
    bytes bad_v3_auth = plaintext({.version = 3});
    /* Type 1 with a 4-byte cookie. */
    bad_v3_auth = {3, 1, 0, 4, 1, 2, 3, 4};
    // Padding to 300 bytes keeps the plaintext from being refused merely for being short, so the
    // cookie size is what decides.
    bad_v3_auth.resize(300, 0);
    // The length is exactly that of a version 0 message, and 'a' is above 3, so the only thing
    // wrong is that the nickname field has no terminating nul.
    bytes unterminated(REND_MSG_V0_NICKNAME_LEN + REND_MSG_INTRO_TAIL_LEN, 'a');
    bytes bad_nick = unterminated;
    // Nine bytes include the terminating nul. The field is thus properly ended, and it is the
    // space that makes the nickname invalid.
    memcpy(bad_nick.data(), "bad nick", 9);
    /* A first byte above 3 starts a version 0 nickname. */
    bytes v0 = unterminated;
    // Seven bytes are the name and its nul; the rest of the field keeps its 'a' filler. The case
    // still parses, so only the first nul matters and not what comes after it.
    memcpy(v0.data(), "rpnick", 7);
    bytes v1_short = {1, 'x', 0};
    bytes bad_key = v2;
    // In version 2 the key follows 1 byte of version, 4 of address, 2 of port, 20 of identity and
    // 2 of key length: 29 bytes, so the key starts at index 29.
    bad_key[29] ^= 0xFF; /* the DER's first byte */
    struct {
        const char *name;
        const bytes *plain;
        int want;
        const char *err_start;
        uint8_t version;
    } cases[] = {
        {"too long", &too_long, -6, "decrypted plaintext of INTRODUCE2 cell was too long (149", 2},
        {"too short", &too_short, -5, "decrypted plaintext of INTRODUCE2 cell was truncated (147",
         2},
        {"v3 auth size", &bad_v3_auth, -4, "wrong auth data size 4 for INTRODUCE2 cell", 3},
        {"no nul", &unterminated, -4, "couldn't find a nul-padded nickname", 0},
        {"bad nickname", &bad_nick, -4, "bad nickname in INTRODUCE2 cell", 0},
        {"v1 short", &v1_short, -4, "short plaintext of encrypted part in v1 INTRODUCE2", 1},
        {"onion key", &bad_key, -4, "error decoding onion key in version 2 INTRODUCE2", 2},
        {"above 3 is version 0", &v0, 0, nullptr, 0},
    };
    for (const auto &c : cases) {
        intro_ptr intro = with_plaintext(*c.plain);
        char *err = nullptr;
        EXPECT_EQ(c.want, rend_service_parse_intro_plaintext(intro.get(), &err)) << c.name;
        // The version is expected in the record on failure too, so it has to be stored before the
        // version's own fields are checked.
        EXPECT_EQ(c.version, intro->version) << c.name;
        if (c.err_start) {
            ASSERT_NE(nullptr, err) << c.name;
            EXPECT_EQ(0, strncmp(err, c.err_start, strlen(c.err_start))) << err;
        } else {
            EXPECT_EQ(nullptr, err) << err;
        }
        mox_free(err);
    }
    // A missing record and a record without plaintext have separate codes, -2 and -3. The pointer
    // is used for both calls, so the first message is released before the second call can set
    // another.
    char *err = nullptr;
    EXPECT_EQ(-2, rend_service_parse_intro_plaintext(nullptr, &err));
    mox_free(err);
    intro_ptr empty = with_plaintext({});
    EXPECT_EQ(-3, rend_service_parse_intro_plaintext(empty.get(), &err));
    EXPECT_STREQ("rend_intro_cell_t was missing plaintext", err);
    mox_free(err);
}

TEST(RendServiceIntro, TruncationSweepNeverParses)
{
    for (uint8_t version = 0; version <= 3; ++version) {
        const bytes plain = plaintext({.version = version});
        // Starts at 1 because an empty plaintext is a separate error, and stops before the full
        // length, which would parse. Each shorter prefix must give both a negative result and a
        // message, whichever field the cut falls in.
        for (size_t n = 1; n < plain.size(); ++n) {
            intro_ptr intro = with_plaintext(bytes(plain.begin(), plain.begin() + n));
            char *err = nullptr;
            EXPECT_GT(0, rend_service_parse_intro_plaintext(intro.get(), &err))
                << (int)version << " " << n;
            EXPECT_NE(nullptr, err);
            mox_free(err);
        }
    }
}

// Here a message does not mean failure: an unknown authorization type returns 0 and still sets the
// error text. Callers must decide by the return value and free the text in either case.
TEST(RendServiceIntro, LateValidationNotesUnknownAuthorization)
{
    char *err = nullptr;
    EXPECT_EQ(-1, rend_service_validate_intro_late(nullptr, &err));
    EXPECT_STREQ("NULL intro cell passed to rend_service_validate_intro_late()", err);
    mox_free(err);
    // Type 5 with two bytes of data gets through parsing, while type 1 with a wrong size is
    // refused there. The size is checked only for types the parser knows.
    intro_ptr intro = with_plaintext(plaintext({.version = 3, .auth_type = 5, .auth = {1, 2}}));
    ASSERT_EQ(0, rend_service_parse_intro_plaintext(intro.get(), &err));
    EXPECT_EQ(0, rend_service_validate_intro_late(intro.get(), &err));
    EXPECT_STREQ("unknown authorization type 5", err);
    mox_free(err);
}

/* ---- Receiving INTRODUCE2 ---- */

class RendServiceReceive : public ::testing::Test
{
  protected:
    // Builds a service with one port, one introduction point and an open introduction circuit. The
    // service is identified by the second key and the circuit decrypts with the first, so mixing
    // the two up makes a test fail. The fakes are reset first because the reset would otherwise
    // act on the objects set up after it.
    void SetUp() override
    {
        fake_channel_test_setup();
        rend_service_fakes_reset(true);
        rend_fakes.service = static_cast<rend_service_t *>(mox_malloc_zero(sizeof(rend_service_t)));
        ASSERT_EQ(0, rend_get_service_id(other_key(), rend_fakes.service->service_id));
        ASSERT_EQ(0, crypto_pk_get_digest(other_key(), rend_fakes.service->pk_digest));
        rend_fakes.service->ports = smartlist_new();
        smartlist_add(rend_fakes.service->ports, rend_fake_port(80, 0x7f000001, 8080));
        rend_fakes.point = static_cast<rend_intro_point_t *>(mox_malloc_zero(sizeof(rend_intro_point_t)));
        circ = origin_circuit_init(CIRCUIT_PURPOSE_S_INTRO, 0);
        circ->rend_data = rend_data_service_create(rend_fakes.service->service_id,
                                                   rend_fakes.service->pk_digest, nullptr, REND_NO_AUTH);
        // The circuit gets its own hold on the key, since the shared one must remain usable by
        // later tests.
        circ->intro_key = crypto_pk_dup_key(intro_key());
    }
    // Some tests call this themselves between cases, so it has to undo all that a case may have
    // changed and be followed by SetUp, leaving the framework's final call something to release.
    void TearDown() override
    {
        SMARTLIST_FOREACH(rend_fakes.service->ports, rend_service_port_config_t *, p, mox_free_(p));
        smartlist_free(rend_fakes.service->ports);
        // The list exists only if a test called require_auth.
        if (rend_fakes.service->clients) {
            SMARTLIST_FOREACH(rend_fakes.service->clients, rend_authorized_client_t *, c,
                              rend_authorized_client_free_(c));
            smartlist_free(rend_fakes.service->clients);
        }
        replaycache_free(rend_fakes.service->accepted_intro_dh_parts);
        mox_free(rend_fakes.service);
        rend_fakes.service = nullptr;
        // One case has already freed the point by now, so this depends on that earlier free having
        // cleared the pointer.
        rend_intro_point_free(rend_fakes.point);
        // The options are shared by the whole process; without this, a later private address case
        // would be accepted.
        get_options_mutable()->ExtendAllowPrivateAddresses = 0;
        rend_service_fakes_reset(false);
        fake_channel_test_teardown();
    }
    int receive(const bytes &body)
    {
        return rend_service_receive_introduction(circ, body.data(), body.size());
    }
    // Gives the service three clients whose cookies are filled with consecutive byte values.
    // Starting from 0x41, client0 has 0x41, client1 has 0x42 and client2 has 0x43. Call it once
    // per SetUp, as it replaces the list pointer without freeing an old list.
    void require_auth(rend_auth_type_t type, uint8_t cookie_byte)
    {
        rend_fakes.service->auth_type = type;
        rend_fakes.service->clients = smartlist_new();
        for (int i = 0; i < 3; ++i) {
            auto *c = static_cast<rend_authorized_client_t *>(
                mox_malloc_zero(sizeof(rend_authorized_client_t)));
            c->client_name = mox_strdup(("client" + std::to_string(i)).c_str());
            memset(c->descriptor_cookie, cookie_byte + i, REND_DESC_COOKIE_LEN);
            smartlist_add(rend_fakes.service->clients, c);
        }
    }
    origin_circuit_t *circ = nullptr;
};

// Plays both ends of the handshake. The client's handle is kept so that, once the service has
// answered, the client's secret can be derived and compared with the one stored for the new
// circuit.
TEST_F(RendServiceReceive, AcceptedIntroductionLaunchesTheRendezvousCircuit)
{
    crypto_dh_t *client_dh = crypto_dh_new(DH_TYPE_REND);
    ASSERT_EQ(0, crypto_dh_generate_public(client_dh));
    bytes gx(REND_MSG_DH_LEN);
    ASSERT_EQ(0, crypto_dh_get_public(client_dh, reinterpret_cast<char *>(gx.data()), gx.size()));
    log_capture capture;
    // Taken before the call so that the expiry time can be checked against a lower and an upper
    // bound; the clock may tick during the test.
    const time_t before = time(nullptr);
    ASSERT_EQ(0, receive(body_for(intro_key(), plaintext({.gx = gx}))));
    ASSERT_EQ(1, rend_fakes.launch_calls);
    EXPECT_EQ(CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL, rend_fakes.launch_flags);
    EXPECT_STREQ("$ABABABABABABABABABABABABABABABABABABABAB", rend_fakes.launched_to->nickname);
    origin_circuit_t *rend = rend_fakes.launched;
    EXPECT_EQ(CIRCUIT_PURPOSE_S_CONNECT_REND, rend->purpose);
    ASSERT_NE(nullptr, rend->rend_data);
    EXPECT_EQ(0, memcmp(rend->rend_data->rend_cookie, bytes(DIGEST_LEN, 0xC0).data(), DIGEST_LEN));
    EXPECT_EQ(0, memcmp(rend->rend_data->rend_pk_digest, rend_fakes.service->pk_digest, DIGEST_LEN));
    EXPECT_STREQ(rend_fakes.service->service_id, rend->rend_data->onion_address);
    // The last hop is prepared before the circuit is built, with its keys already set, and waits
    // here behind a counted reference. A count of 1 means that only the new circuit holds it.
    crypt_path_reference_t *ref = rend->build_state->service_pending_final_cpath_ref;
    ASSERT_NE(nullptr, ref);
    EXPECT_EQ(1u, ref->refcount);
    ASSERT_NE(nullptr, ref->cpath);
    EXPECT_NE(nullptr, ref->cpath->rend_dh_handshake_state);
    EXPECT_NE(nullptr, ref->cpath->f_crypto);
    EXPECT_GE(rend->build_state->expiry_time, before + REND_SERVICE_REND_CIRC_LIFETIME);
    EXPECT_LE(rend->build_state->expiry_time, time(nullptr) + REND_SERVICE_REND_CIRC_LIFETIME);
    EXPECT_EQ(1, rend_fakes.point->accepted_introduce2_count);

    /* The client derives the same KH from the service's g^y. */
    crypto_dh_t *dh = ref->cpath->rend_dh_handshake_state;
    uint8_t gy[REND_MSG_DH_LEN];
    ASSERT_EQ(0, crypto_dh_get_public(dh, reinterpret_cast<char *>(gy), sizeof(gy)));
    // The derived material is split in two: the first DIGEST_LEN bytes are the proof the client
    // checks, and the remainder is for the ciphers.
    uint8_t kh[DIGEST_LEN], keys[REND_MSG_JOINED_KEY_LEN - DIGEST_LEN];
    ASSERT_EQ(0, rend_msg_derive_joined_keys(LOG_WARN, client_dh, gy, kh, keys));
    crypto_dh_free(client_dh);
    EXPECT_EQ(0, memcmp(kh, ref->cpath->rend_circ_nonce, DIGEST_LEN));
    EXPECT_EQ(1, capture.count(LOG_INFO, LD_REND, "Accepted intro; launching circuit to"));
    EXPECT_FALSE(circ->marked_for_close);
}

TEST_F(RendServiceReceive, LongLivedPortsAskForStableRelays)
{
    // Only the first argument differs from the port made in SetUp, so it is the service's public
    // port that matters and not the local target 8080. One long-lived port among several is
    // enough.
    smartlist_add(rend_fakes.service->ports, rend_fake_port(22, 0x7f000001, 8080));
    ASSERT_EQ(0, receive(body_for(intro_key(), plaintext({}))));
    EXPECT_EQ(CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL | CIRCLAUNCH_NEED_UPTIME,
              rend_fakes.launch_flags);
}

// There are two replay checks: one on the encrypted body, and one on g^x, which catches a copy
// encrypted anew. Three bodies arrive and one circuit is launched, yet the introduction point's
// counter ends at 2, so it is not a count of launches.
TEST_F(RendServiceReceive, ReplayedBodyAndReplayedGxAreDropped)
{
    const bytes gx = fresh_gx();
    const bytes body = body_for(intro_key(), plaintext({.gx = gx}));
    ASSERT_EQ(0, receive(body));
    log_capture capture;
    EXPECT_EQ(-1, receive(body));
    EXPECT_EQ(1, capture.count(LOG_WARN, LD_REND, "Possible replay detected!"));
    /* Another encryption of a plaintext with the same g^x. */
    EXPECT_EQ(-1, receive(body_for(intro_key(), plaintext({.gx = gx}))));
    EXPECT_EQ(1, capture.count(LOG_INFO, LD_REND, "same first part of Diffie-Hellman handshake"));
    EXPECT_EQ(1, rend_fakes.launch_calls);
    /* A refused body still counts as seen, and only accepted ones are counted. */
    EXPECT_EQ(2, rend_fakes.point->accepted_introduce2_count);
    EXPECT_FALSE(circ->marked_for_close);
}

TEST_F(RendServiceReceive, ClientAuthorizationIsRequiredWhenTheServiceHasClients)
{
    const bytes right(REND_DESC_COOKIE_LEN, 0x42); /* the second client's */
    const bytes wrong(REND_DESC_COOKIE_LEN, 0x77);
    // The version 2 row and the first version 3 row carry no cookie, so they fail before any
    // comparison. The wrong cookie matches none of the three clients, and the right one must be
    // traced to client1 by name.
    struct {
        rend_auth_type_t service_type;
        plain_spec spec;
        int want;
        const char *log;
    } cases[] = {
        {REND_BASIC_AUTH, {.version = 2}, -1, "does not contain authentication data"},
        {REND_BASIC_AUTH, {.version = 3}, -1, "does not contain authentication data"},
        {REND_BASIC_AUTH, {.version = 3, .auth_type = REND_BASIC_AUTH, .auth = wrong}, -1,
         "are invalid. Dropping cell."},
        {REND_STEALTH_AUTH, {.version = 3, .auth_type = REND_STEALTH_AUTH, .auth = wrong}, -1,
         "are invalid. Dropping cell."},
        {REND_BASIC_AUTH, {.version = 3, .auth_type = REND_BASIC_AUTH, .auth = right}, 0,
         "Client client1 authorized for service"},
        {REND_STEALTH_AUTH, {.version = 3, .auth_type = REND_STEALTH_AUTH, .auth = right}, 0,
         "Client client1 authorized for service"},
        /* The message's type byte is not compared with the service's. */
        {REND_STEALTH_AUTH, {.version = 3, .auth_type = REND_BASIC_AUTH, .auth = right}, 0,
         "Authorization data in INTRODUCE2 cell are valid."},
    };
    for (const auto &c : cases) {
        // Starts each case from a new service, since clients, seen messages and the launch count
        // would otherwise carry over. The framework has already run SetUp once, hence the order.
        TearDown();
        SetUp();
        require_auth(c.service_type, 0x41);
        log_capture capture;
        EXPECT_EQ(c.want, receive(body_for(intro_key(), plaintext(c.spec)))) << c.log;
        EXPECT_EQ(1, capture.count(LOG_INFO, LD_REND, c.log)) << c.log;
        EXPECT_EQ(c.want == 0 ? 1 : 0, rend_fakes.launch_calls) << c.log;
    }
}

// The same unknown type would not help a client if the service had a client list; with none, the
// introduction goes ahead and the late validation's text is merely logged.
TEST_F(RendServiceReceive, UnknownAuthorizationTypeIsOnlyNotedWithoutClients)
{
    log_capture capture;
    EXPECT_EQ(0, receive(body_for(intro_key(),
                                  plaintext({.version = 3, .auth_type = 5, .auth = {9, 9, 9}}))));
    EXPECT_EQ(1, capture.count(LOG_INFO, LD_REND, "unknown authorization type 5 on circ"));
}

TEST_F(RendServiceReceive, RefusalsLeaveTheIntroductionCircuitOpen)
{
    // Each row spoils one thing in an otherwise valid introduction. Besides the refusal, the
    // circuit must stay open, because it serves other clients too and one bad message must not cut
    // them off.
    struct {
        const char *name;
        int severity;
        const char *log;
    } cases[] = {
        {"wrong purpose", LOG_WARN, "Got an INTRODUCE2 over a non-introduction circuit"},
        {"unknown service", LOG_WARN, "for an unrecognized service"},
        {"no intro point", LOG_WARN, "with no corresponding rend_intro_point_t"},
        {"truncated", LOG_WARN, "got a truncated INTRODUCE2 cell on circ"},
        {"wrong key", LOG_WARN, "got an INTRODUCE2 cell for the wrong service"},
        {"private rendezvous point", LOG_INFO, "Relay IP in INTRODUCE2 cell is private address."},
        {"launch fails", LOG_WARN, "Giving up launching first hop of circuit to rendezvous point"},
    };
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        // A std::string makes the comparisons below compare text; with plain pointers they would
        // compare addresses.
        const std::string name = c.name;
        // Made before the change is applied. Cases that need another body replace or shorten it,
        // and the others alter the circuit, the service or the fakes around it.
        bytes body = body_for(intro_key(), plaintext({}));
        if (name == "wrong purpose")
            circ->purpose = CIRCUIT_PURPOSE_S_ESTABLISH_INTRO;
        else if (name == "unknown service")
            rend_fakes.service->pk_digest[0] ^= 1;
        else if (name == "no intro point")
            rend_intro_point_free(rend_fakes.point);
        else if (name == "truncated")
            body.resize(REND_MSG_INTRODUCE2_MIN_LEN - 1);
        else if (name == "wrong key")
            body = body_for(other_key(), plaintext({}));
        else if (name == "private rendezvous point")
            body = body_for(intro_key(), plaintext({.rp_ipv4 = 0x7f000001}));
        else if (name == "launch fails")
            rend_fakes.launch_fails = true;
        log_capture capture;
        EXPECT_EQ(-1, receive(body)) << c.name;
        EXPECT_EQ(1, capture.count(c.severity, LD_ALL_DOMAINS, c.log)) << c.name;
        EXPECT_FALSE(circ->marked_for_close) << c.name;
        if (name == "private rendezvous point") {
            /* Allowed once the circuit layer may extend to private addresses. */
            get_options_mutable()->ExtendAllowPrivateAddresses = 1;
            // Encodes a new message rather than sending the refused one again, which could be
            // dropped as a replay. The new body also gets its own g^x, so only the changed option
            // explains the different result.
            EXPECT_EQ(0, receive(body_for(intro_key(), plaintext({.rp_ipv4 = 0x7f000001}))));
        }
    }
}

} // namespace
