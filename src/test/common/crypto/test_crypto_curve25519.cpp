/*
 * Checks X25519 against known answers: scalar multiplication, key generation and agreement, the
 * choice between two basepoint methods, and the tagged file that stores a key pair. Vectors enter
 * as hex strings, small helpers turn them into key structs, and results are mostly compared as
 * byte vectors. The method choice lives in the global curve25519_use_ed, so tests that change it
 * hold a MethodGuard, which puts it back for whatever runs next. The file tests share a fixture
 * with a fresh temporary directory and one reference pair. crypto_early_init runs in a global
 * environment, ahead of the first test.
 */
#define CRYPTO_CURVE25519_PRIVATE
#define CRYPTO_PRIVATE
#include "common/crypto/crypto_curve25519.h"

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/crypto/crypto_format.h"
#include "common/di_ops.h"
#include "common/util.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

class Curve25519Env : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(crypto_early_init(), 0); }
};
// Registration happens during static initialisation, before the tests run. gtest owns the object
// from then on, so it must not be deleted here.
const auto *const env = ::testing::AddGlobalTestEnvironment(new Curve25519Env);

// Two digits make one byte, so a 64-digit string gives 32 bytes. A decoding error is recorded as a
// test failure, but the buffer is still returned.
bytes unhex(const char *hex)
{
    bytes b(strlen(hex) / 2);
    EXPECT_EQ(0, base16_decode(reinterpret_cast<char *>(b.data()), b.size(), hex, strlen(hex)));
    return b;
}

// The bytes are copied as given, without clamping. ALICE_SK starts with 0x77, whose low three bits
// are set, so the expected results depend on the multiplication clamping the scalar itself.
curve25519_secret_key_t seckey_of(const char *hex)
{
    curve25519_secret_key_t k;
    const bytes b = unhex(hex);
    mox_assert(b.size() == 32);
    memcpy(k.secret_key, b.data(), 32);
    return k;
}

curve25519_public_key_t pubkey_of(const char *hex)
{
    curve25519_public_key_t k;
    const bytes b = unhex(hex);
    mox_assert(b.size() == 32);
    memcpy(k.public_key, b.data(), 32);
    return k;
}

bytes to_bytes(const uint8_t *p, size_t n)
{
    return bytes(p, p + n);
}

/* RFC 7748, section 6.1. */
const char *const ALICE_SK = "77076D0A7318A57D3C16C17251B26645DF4C2F87EBC0992AB177FBA51DB92C2A";
const char *const ALICE_PK = "8520F0098930A754748B7DDCB43EF75A0DBF3A0D26381AF4EBA4A98EAA9B4E6A";
const char *const BOB_SK = "5DAB087E624A8A4B79E17F8B83800EE66F3BB1292618B6FD1C2F8B27FF88E0EB";
const char *const BOB_PK = "DE9EDB7D7B7DC1B4D35B61C2ECE435373F8343C85B78674DADFC7E146F882B4F";
const char *const SHARED = "4A5D9D5BA4CE2DE1728E3BF480350F25E07E21C947D19E3376F09B3C1E161742";

/* Restores the method chosen at start-up after a test forces another. */
class MethodGuard
{
  public:
    // The flag is read at construction, so the guard has to be declared before the test forces a
    // method.
    MethodGuard() : saved_(curve25519_use_ed) {}
    ~MethodGuard()
    {
        // The hook is cleared as well as the flag; otherwise a function planted by one test would
        // still be in place for later ones.
        curve25519_set_basepoint_fast_fn_for_testing(nullptr);
        curve25519_use_ed = saved_;
    }

  private:
    int saved_;
};

TEST(Curve25519, ScalarMultiplicationVectors)
{
    /* RFC 7748, section 5.2. */
    struct {
        const char *scalar, *u, *out;
    } cases[] = {
        {"A546E36BF0527C9D3B16154B82465EDD62144C0AC1FC5A18506A2244BA449AC4",
         "E6DB6867583030DB3594C1A424B15F7C726624EC26B3353B10A903A6D0AB1C4C",
         "C3DA55379DE9C6908E94EA4DF28D084F32ECCF03491C71F754B4075577A28552"},
        {"4B66E9D4D1B4673C5AD22691957D6AF5C11B6421E0EA01D42CA4169E7918BA0D",
         "E5210F12786811D3F4B7959D0538AE2C31DBE7106FC03C3EFC4CD549C715A493",
         "95CBDE9476E8907D7AADE45CB4B873F88B595A68799FA152E6F8F7647AAC7957"},
    };
    for (const auto &c : cases) {
        uint8_t out[32];
        // The inputs are deliberately not in reduced form: the first scalar has low bits set (0xA5
        // & 7 is 5), and the second u ends in 0x93, with its top bit set. The temporaries from
        // unhex live until the call has finished, so the pointers stay valid.
        ASSERT_EQ(curve25519_impl(out, unhex(c.scalar).data(), unhex(c.u).data()), 0);
        EXPECT_EQ(to_bytes(out, 32), unhex(c.out)) << c.scalar;
    }
}

TEST(Curve25519, IteratedVector)
{
    /* RFC 7748, section 5.2: k = u = 9, then k, u = X25519(k, u), k. */
    uint8_t k[32] = {9}, u[32] = {9}, t[32];
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_EQ(curve25519_impl(t, k, u), 0);
        // The old k must move to u before the new result overwrites it. After round 1, u is 9 and
        // k is the 422C... value.
        memcpy(u, k, 32);
        memcpy(k, t, 32);
        // Checking round 1 separately tells a plain error from one that shows only after many
        // rounds.
        if (i == 1) {
            EXPECT_EQ(to_bytes(k, 32),
                      unhex("422C8E7A6227D7BCA1350B3E2BB7279F7897B87BB6854B783C60E80311AE3079"));
        }
    }
    EXPECT_EQ(to_bytes(k, 32),
              unhex("684CF59BA83309552800EF566F2F4D3C1C3887C49360E3875F2EB94D99532C51"));
}

// The same vectors run with the parameter at 0 and at 1, which holds both basepoint methods to
// identical public keys. The handshakes then use the keys just generated.
TEST(Curve25519, PublicKeysAndAgreementWithEitherMethod)
{
    MethodGuard guard;
    for (int use_ed : {0, 1}) {
        curve25519_set_impl_params(use_ed);
        const curve25519_secret_key_t a = seckey_of(ALICE_SK), b = seckey_of(BOB_SK);
        curve25519_public_key_t apk, bpk;
        ASSERT_EQ(curve25519_public_key_generate(&apk, &a), 0);
        ASSERT_EQ(curve25519_public_key_generate(&bpk, &b), 0);
        EXPECT_EQ(to_bytes(apk.public_key, 32), unhex(ALICE_PK)) << use_ed;
        EXPECT_EQ(to_bytes(bpk.public_key, 32), unhex(BOB_PK)) << use_ed;

        uint8_t s1[32], s2[32];
        curve25519_handshake(s1, &a, &bpk);
        curve25519_handshake(s2, &b, &apk);
        EXPECT_EQ(to_bytes(s1, 32), unhex(SHARED));
        EXPECT_EQ(to_bytes(s2, 32), unhex(SHARED));
    }
}

TEST(Curve25519, GeneratedPairsAgreeAndAreClamped)
{
    curve25519_keypair_t a, b;
    ASSERT_EQ(curve25519_keypair_generate(&a, 0), 0);
    ASSERT_EQ(curve25519_keypair_generate(&b, 1), 0);
    for (const curve25519_keypair_t *kp : {&a, &b}) {
        // Clear low three bits make the scalar a multiple of 8. In the last byte, bit 7 must be
        // clear and bit 6 set, so masking with 0xc0 has to leave 0x40.
        EXPECT_EQ(kp->seckey.secret_key[0] & 7, 0);
        EXPECT_EQ(kp->seckey.secret_key[31] & 0xc0, 0x40);
        EXPECT_TRUE(curve25519_public_key_is_ok(&kp->pubkey));
    }
    uint8_t s1[32], s2[32];
    curve25519_handshake(s1, &a.seckey, &b.pubkey);
    curve25519_handshake(s2, &b.seckey, &a.pubkey);
    EXPECT_EQ(0, memcmp(s1, s2, 32));
    // Two all-zero outputs would also compare equal, so agreement alone is not enough.
    EXPECT_FALSE(safe_mem_is_zero(s1, 32));
}

void all_ff(uint8_t *out, size_t len)
{
    memset(out, 0xff, len);
}

TEST(Curve25519, SecretKeyIsClamped)
{
    crypto_set_rand_fn_for_testing(all_ff);
    curve25519_secret_key_t k;
    // This is EXPECT because a fatal ASSERT would return at once and leave all_ff as the random
    // source for later tests.
    EXPECT_EQ(curve25519_secret_key_generate(&k, 0), 0);
    crypto_set_rand_fn_for_testing(nullptr);
    bytes want(32, 0xff);
    // With every random bit set, clamping shows as 0xff & 0xf8 = 0xf8 here and 0xff & 0x7f = 0x7f
    // in the last byte; bit 6 is already set.
    want[0] = 0xf8;
    want[31] = 0x7f;
    EXPECT_EQ(to_bytes(k.secret_key, 32), want);
}

TEST(Curve25519, PublicKeyIsOk)
{
    curve25519_public_key_t k;
    memset(&k, 0, sizeof(k));
    EXPECT_FALSE(curve25519_public_key_is_ok(&k));
    // One set bit in any byte is enough to pass. At i = 31 that bit is the one the handshake
    // ignores, so the result reflects the raw bytes and not the decoded coordinate.
    for (int i = 0; i < 32; ++i) {
        memset(&k, 0, sizeof(k));
        k.public_key[i] = 0x80;
        EXPECT_TRUE(curve25519_public_key_is_ok(&k)) << i;
    }
}

// A clamped scalar is a multiple of 8, so it sends every point whose order divides 8 to the
// identity, which X25519 encodes as zeros.
TEST(Curve25519, SmallOrderPeerKeysGiveZeros)
{
    const curve25519_secret_key_t a = seckey_of(ALICE_SK);
    /* 0, 1, a point of order 8, and p - 1 (order 2). */
    for (const char *hex : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "E0EB7A7C3B41B8AE1656E3FAF19FC46ADA098DEB9C32B1FD866205165F49B800",
                            "ECFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7F"}) {
        const curve25519_public_key_t p = pubkey_of(hex);
        uint8_t out[32];
        // The 0xaa fill ensures that zeros found afterwards were written by the handshake.
        memset(out, 0xaa, sizeof(out));
        curve25519_handshake(out, &a, &p);
        EXPECT_TRUE(safe_mem_is_zero(out, 32)) << hex;
    }
}

TEST(Curve25519, TopBitOfPeerKeyIsIgnored)
{
    const curve25519_secret_key_t a = seckey_of(ALICE_SK);
    curve25519_public_key_t b = pubkey_of(BOB_PK);
    // BOB_PK ends in 0x4F, so this makes the last byte 0xCF while the shared value must stay the
    // same.
    b.public_key[31] |= 0x80;
    uint8_t out[32];
    curve25519_handshake(out, &a, &b);
    EXPECT_EQ(to_bytes(out, 32), unhex(SHARED));
}

// Reports success with a wrong result, so it is caught only by comparing the output, not by
// looking at the return code.
int broken_basepoint(uint8_t *output, const uint8_t *secret)
{
    const int r = curve25519_basepoint_fast(output, secret);
    output[0] ^= 1;
    return r;
}

int failing_basepoint(uint8_t *, const uint8_t *)
{
    return -1;
}

TEST(Curve25519, MethodChoice)
{
    MethodGuard guard;
    {
        log_capture logs;
        curve25519_init();
        EXPECT_EQ(curve25519_use_ed, 1);
        EXPECT_EQ(logs.count(LOG_WARN, LD_CRYPTO, "seems broken"), 0);
    }
    for (curve25519_basepoint_fn_t fn : {broken_basepoint, failing_basepoint}) {
        log_capture logs;
        // The function must be planted before curve25519_init, which tries the fast method and
        // settles the flag. The capture is new in each round, so the expected count of 1 covers
        // that round alone.
        curve25519_set_basepoint_fast_fn_for_testing(fn);
        curve25519_init();
        EXPECT_EQ(curve25519_use_ed, 0);
        EXPECT_EQ(logs.count(LOG_WARN, LD_CRYPTO,
                             "The ed25519-based curve25519 basepoint multiplication seems broken; "
                             "using the curve25519 implementation."),
                  1);
        /* The generic method still gives the right keys. */
        const curve25519_secret_key_t a = seckey_of(ALICE_SK);
        curve25519_public_key_t apk;
        ASSERT_EQ(curve25519_public_key_generate(&apk, &a), 0);
        EXPECT_EQ(to_bytes(apk.public_key, 32), unhex(ALICE_PK));
    }
}

TEST(Curve25519, UndecidedMethodIsChosenOnFirstUse)
{
    MethodGuard guard;
    // The value -1 means not yet decided; generating a public key has to settle it before
    // multiplying.
    curve25519_use_ed = -1;
    const curve25519_secret_key_t a = seckey_of(ALICE_SK);
    curve25519_public_key_t apk;
    ASSERT_EQ(curve25519_public_key_generate(&apk, &a), 0);
    EXPECT_EQ(curve25519_use_ed, 1);
    EXPECT_EQ(to_bytes(apk.public_key, 32), unhex(ALICE_PK));
}

class Curve25519File : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array.
        char tmpl[] = "/tmp/mox_curve25519_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/key";
        kp_.seckey = seckey_of(ALICE_SK);
        kp_.pubkey = pubkey_of(ALICE_PK);
    }
    // rmdir removes only an empty directory, so both possible files go first. Unlinking a name
    // that does not exist merely fails.
    void TearDown() override
    {
        unlink(file_.c_str());
        unlink((file_ + ".tmp").c_str());
        rmdir(dir_.c_str());
    }
    std::string raw() const
    {
        std::ifstream in(file_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Writes past the module's own writer, so tests can create malformed files. The stream closes
    // on return, which puts the content in place before the next read.
    void put(const std::string &content) const
    {
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out.write(content.data(), (std::streamsize)content.size());
    }
    /* Reads the file expecting a refusal: the pair must come back zeroed, the tag null. */
    void expect_refused(const char *what)
    {
        curve25519_keypair_t out;
        // The fill and the non-null tag are values that a refusal must overwrite; an output left
        // untouched fails the checks below.
        memset(&out, 0x33, sizeof(out));
        char *tag = reinterpret_cast<char *>(1);
        // Callers inspect errno after this helper returns, so nothing that might change it belongs
        // after this call.
        EXPECT_EQ(curve25519_keypair_read_from_file(&out, &tag, file_.c_str()), -1) << what;
        EXPECT_EQ(tag, nullptr) << what;
        EXPECT_TRUE(safe_mem_is_zero(&out, sizeof(out))) << what;
    }

    std::string dir_, file_;
    curve25519_keypair_t kp_;
};

TEST_F(Curve25519File, RoundTrip)
{
    ASSERT_EQ(curve25519_keypair_write_to_file(&kp_, file_.c_str(), "onion"), 0);
    const std::string r = raw();
    ASSERT_EQ(r.size(), 96u);
    // The header text is 21 characters, and 11 zero bytes pad it to 32. Secret and public key
    // follow at offsets 32 and 64, for 96 bytes in total.
    EXPECT_EQ(r.substr(0, 32), std::string("== c25519v1: onion ==") + std::string(11, '\0'));
    EXPECT_EQ(0, memcmp(r.data() + 32, kp_.seckey.secret_key, 32));
    EXPECT_EQ(0, memcmp(r.data() + 64, kp_.pubkey.public_key, 32));

    curve25519_keypair_t out;
    char *tag = nullptr;
    ASSERT_EQ(curve25519_keypair_read_from_file(&out, &tag, file_.c_str()), 0);
    EXPECT_STREQ(tag, "onion");
    EXPECT_EQ(0, memcmp(&out, &kp_, sizeof(out)));
    // The reader allocates the tag, and the caller has to free it.
    mox_free(tag);
}

TEST_F(Curve25519File, MismatchedHalvesAreRefused)
{
    // Each half is valid by itself. The writer accepts the pair, so it is the reader that must
    // notice that the secret does not produce this public key.
    curve25519_keypair_t bad = kp_;
    bad.pubkey = pubkey_of(BOB_PK);
    ASSERT_EQ(curve25519_keypair_write_to_file(&bad, file_.c_str(), "onion"), 0);
    expect_refused("mismatch");
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Curve25519File, WrongTypeAndLengthAreRefused)
{
    ASSERT_EQ(crypto_write_tagged_contents_to_file(file_.c_str(), "ed25519v1-secret", "onion",
                                                   kp_.seckey.secret_key, 32),
              0);
    expect_refused("type");
    EXPECT_EQ(errno, EINVAL);

    std::string header = "== c25519v1: onion ==";
    header.resize(32, '\0');
    // The total is 32 + 65 = 97 bytes, one more than a valid file.
    put(header + std::string(65, 'k'));
    expect_refused("too long");
    EXPECT_EQ(errno, EINVAL);

    unlink(file_.c_str());
    expect_refused("missing");
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Curve25519File, TruncationSweep)
{
    ASSERT_EQ(curve25519_keypair_write_to_file(&kp_, file_.c_str(), "onion"), 0);
    const std::string full = raw();
    // Lengths 0 to 95 include cuts inside the header, after it (32), and between the two keys
    // (64).
    for (size_t len = 0; len < full.size(); ++len) {
        put(full.substr(0, len));
        expect_refused(std::to_string(len).c_str());
    }
}

} // namespace
