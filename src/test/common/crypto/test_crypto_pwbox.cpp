/* Passphrase-sealed boxes and the codec of their wire form. */
#include "common/crypto/crypto_pwbox.h"

#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_s2k.h"
#include "wirepak/pwbox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;
using pwbox_ptr = std::unique_ptr<pwbox_encoded_t, c_deleter<pwbox_encoded_free>>;

const char kPass[] = "a long and winding passphrase";
const size_t kPassLen = sizeof(kPass) - 1;

class PwboxTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
};

bytes seal(const bytes &secret, unsigned flags = 0, const char *pass = kPass,
           size_t passlen = kPassLen)
{
    uint8_t *out = nullptr;
    size_t outlen = 0;
    EXPECT_EQ(0, crypto_pwbox(&out, &outlen, secret.data(), secret.size(), pass, passlen, flags));
    bytes box(out, out + outlen);
    mox_free_(out);
    return box;
}

/* The result of opening, and the secret on success. */
int open_box(const bytes &box, bytes *secret_out = nullptr, const char *pass = kPass,
             size_t passlen = kPassLen)
{
    uint8_t *out = (uint8_t *)1;
    size_t outlen = 99;
    int r = crypto_unpwbox(&out, &outlen, box.data(), box.size(), pass, passlen);
    if (r == PWBOX_OPEN_OK) {
        if (secret_out)
            secret_out->assign(out, out + outlen);
        memwipe(out, 0, outlen);
        mox_free_(out);
    } else {
        EXPECT_EQ(nullptr, out);
        EXPECT_EQ(0u, outlen);
    }
    return r;
}

bytes pattern(size_t n)
{
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (uint8_t)(i * 13 + 5);
    return b;
}

TEST_F(PwboxTest, SealsAndOpensPaddedToBlocks)
{
    struct {
        size_t secret_len;
        size_t data_len;
    } cases[] = {{0, 128}, {1, 128}, {64, 128}, {124, 128}, {125, 256}, {252, 256}, {253, 384}};
    for (const auto &c : cases) {
        const bytes secret = pattern(c.secret_len);
        const bytes box = seal(secret);
        /* A type-0 specifier is 10 bytes. */
        EXPECT_EQ(57 + 10 + c.data_len, box.size()) << c.secret_len;
        pwbox_encoded_t *enc = nullptr;
        ASSERT_EQ((ssize_t)box.size(), pwbox_encoded_parse(&enc, box.data(), box.size()));
        EXPECT_EQ(c.data_len, pwbox_encoded_getlen_data(enc));
        EXPECT_EQ(10, pwbox_encoded_get_header_len(enc));
        EXPECT_EQ(0, pwbox_encoded_get_skey_header(enc, 0));
        pwbox_encoded_free(enc);
        bytes opened;
        EXPECT_EQ(PWBOX_OPEN_OK, open_box(box, &opened));
        EXPECT_EQ(secret, opened);
    }
    /* A relay's 64-byte master key. */
    EXPECT_EQ(195u, seal(pattern(64)).size());
}

bytes unhex(const std::string &h)
{
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

/* A box built outside this code base (a script with a stock SHA-1, HMAC-SHA256 and the library's
 * command-line AES-128-CTR) for the passphrase "fuzz": a type-0 specifier with salt 03 01 04 01 05
 * 09 02 06 and count 0x60, IV f0..ff, keys expanded with the HKDF label. */
TEST_F(PwboxTest, OpensAnIndependentlyBuiltBox)
{
    const bytes box = unhex(
        "444156494f5830300a00030104010509020660f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff9199ef14f243a03a24"
        "b8e4921b6c2f79f5def4dfc497abd223541b6baec9b4c40ec008a32346eb55bfd9ccffff01176817b72983c7"
        "4d2bf1c8ea8641ee4fd4242d1adefb958d90ffb1d921de7a00f25a980f2ba8c52e09a681413d4461919018f8"
        "dc3f764b6a9ba29aeb9035d2292731a6430ed46b2f28c57db2f502e5dc82a4a919d2250cf4e1066debb8f5ce"
        "cb3271714b731708be56edf48b1d1b9d052058");
    ASSERT_EQ(195u, box.size());
    bytes opened;
    ASSERT_EQ(PWBOX_OPEN_OK, open_box(box, &opened, "fuzz", 4));
    EXPECT_EQ("sealed seed secret", std::string(opened.begin(), opened.end()));
    EXPECT_EQ(PWBOX_OPEN_BAD_SECRET, open_box(box, nullptr, "fuzZ", 4));
}

TEST_F(PwboxTest, SealingIsFreshEachTime)
{
    const bytes a = seal(pattern(32));
    const bytes b = seal(pattern(32));
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(a, b);
    EXPECT_EQ(0, memcmp(a.data(), "DAVIOX00", 8));
}

TEST_F(PwboxTest, Pbkdf2BoxesWork)
{
    const bytes secret = pattern(40);
    const bytes box = seal(secret, S2K_FLAG_PBKDF2);
    EXPECT_EQ(57u + 18 + 128, box.size());
    EXPECT_EQ(18, box[8]);
    EXPECT_EQ(1, box[9]);
    bytes opened;
    EXPECT_EQ(PWBOX_OPEN_OK, open_box(box, &opened));
    EXPECT_EQ(secret, opened);
    EXPECT_EQ(PWBOX_OPEN_BAD_SECRET, open_box(box, nullptr, "wrong", 5));
}

TEST_F(PwboxTest, WrongPassphraseIsBadSecret)
{
    const bytes box = seal(pattern(64));
    EXPECT_EQ(PWBOX_OPEN_BAD_SECRET,
              open_box(box, nullptr, "a long and winding passphrasE", kPassLen));
    EXPECT_EQ(PWBOX_OPEN_BAD_SECRET, open_box(box, nullptr, kPass, kPassLen - 1));
    EXPECT_EQ(PWBOX_OPEN_BAD_SECRET, open_box(box, nullptr, "", 0));
}

TEST_F(PwboxTest, EveryTruncationIsRefused)
{
    const bytes box = seal(pattern(64));
    for (size_t n = 0; n < box.size(); ++n) {
        bytes cut(box.begin(), box.begin() + (long)n);
        int r = open_box(cut);
        /* Too short to hold the header, IV and HMAC: corrupted. Longer prefixes still parse (the
         * data field just gets shorter) and fail on the HMAC. */
        EXPECT_EQ(n < 57 + 10 ? PWBOX_OPEN_CORRUPTED : PWBOX_OPEN_BAD_SECRET, r) << n;
    }
    bytes longer = box;
    longer.push_back(0);
    EXPECT_EQ(PWBOX_OPEN_BAD_SECRET, open_box(longer));
}

TEST_F(PwboxTest, EveryFlippedByteIsRefused)
{
    const bytes box = seal(pattern(64));
    for (size_t i = 0; i < box.size(); ++i) {
        bytes bad = box;
        bad[i] ^= 0x01;
        int r = open_box(bad);
        EXPECT_NE(PWBOX_OPEN_OK, r) << i;
        if (i < 8) { /* a magic word */
            EXPECT_EQ(PWBOX_OPEN_CORRUPTED, r) << i;
        } else if (i >= 9 + 10) { /* IV, data, HMAC: only the HMAC can tell */
            EXPECT_EQ(PWBOX_OPEN_BAD_SECRET, r) << i;
        }
    }
    bytes last = box;
    last.back() ^= 0x80;
    EXPECT_EQ(PWBOX_OPEN_BAD_SECRET, open_box(last));
    bytes first = box;
    first[0] = 'X';
    EXPECT_EQ(PWBOX_OPEN_CORRUPTED, open_box(first));
}

/* Rewrites the length inside the data of a box and authenticates it again, as someone who knows
 * the passphrase could. */
bytes with_length_field(const bytes &box, uint32_t new_len)
{
    pwbox_encoded_t *enc = nullptr;
    EXPECT_EQ((ssize_t)box.size(), pwbox_encoded_parse(&enc, box.data(), box.size()));
    pwbox_ptr holder(enc);
    uint8_t keys[48];
    EXPECT_EQ(0, secret_to_key_derivekey(keys, sizeof(keys),
                                         pwbox_encoded_getconstarray_skey_header(enc),
                                         pwbox_encoded_getlen_skey_header(enc), kPass, kPassLen));
    uint8_t *data = pwbox_encoded_getarray_data(enc);
    const size_t n = pwbox_encoded_getlen_data(enc);
    crypto_cipher_t *c = crypto_cipher_new_with_iv(
        reinterpret_cast<char *>(keys), reinterpret_cast<char *>(pwbox_encoded_getarray_iv(enc)));
    crypto_cipher_crypt_inplace(c, reinterpret_cast<char *>(data), n);
    crypto_cipher_free(c);
    data[0] = (uint8_t)(new_len >> 24);
    data[1] = (uint8_t)(new_len >> 16);
    data[2] = (uint8_t)(new_len >> 8);
    data[3] = (uint8_t)new_len;
    c = crypto_cipher_new_with_iv(reinterpret_cast<char *>(keys),
                                  reinterpret_cast<char *>(pwbox_encoded_getarray_iv(enc)));
    crypto_cipher_crypt_inplace(c, reinterpret_cast<char *>(data), n);
    crypto_cipher_free(c);
    bytes out(box.size());
    EXPECT_EQ((ssize_t)out.size(), pwbox_encoded_encode(out.data(), out.size(), enc));
    crypto_hmac_sha256(reinterpret_cast<char *>(out.data() + out.size() - 32),
                       reinterpret_cast<char *>(keys + 16), 32,
                       reinterpret_cast<char *>(out.data()), out.size() - 32);
    memwipe(keys, 0, sizeof(keys));
    return out;
}

TEST_F(PwboxTest, LengthFieldIsHeldAgainstTheData)
{
    const bytes box = seal(pattern(10));
    struct {
        uint32_t len;
        int expected;
        size_t got;
    } cases[] = {
        {10, PWBOX_OPEN_OK, 10},
        {0, PWBOX_OPEN_OK, 0},
        {124, PWBOX_OPEN_OK, 124},
        {125, PWBOX_OPEN_CORRUPTED, 0},
        {0xffffffffu, PWBOX_OPEN_CORRUPTED, 0},
    };
    for (const auto &c : cases) {
        bytes opened;
        EXPECT_EQ(c.expected, open_box(with_length_field(box, c.len), &opened)) << c.len;
        EXPECT_EQ(c.got, opened.size());
    }
}

TEST_F(PwboxTest, UnusableSpecifiersAreCorrupted)
{
    bytes box = seal(pattern(10));
    bytes bad_type = box;
    bad_type[9] = 7; /* specifier type */
    EXPECT_EQ(PWBOX_OPEN_CORRUPTED, open_box(bad_type));
    bytes scrypt = box;
    scrypt[9] = 2; /* a type-2 header would need 19 bytes */
    EXPECT_EQ(PWBOX_OPEN_CORRUPTED, open_box(scrypt));
}

TEST_F(PwboxTest, AuthenticDataTooShortForTheLengthIsCorrupted)
{
    /* A type-0 header of zeros, 3 data bytes and a correct HMAC. */
    pwbox_ptr enc(pwbox_encoded_new());
    ASSERT_EQ(0, pwbox_encoded_setlen_skey_header(enc.get(), 10));
    pwbox_encoded_set_header_len(enc.get(), 10);
    ASSERT_EQ(0, pwbox_encoded_setlen_data(enc.get(), 3));
    bytes tiny((size_t)pwbox_encoded_encoded_len(enc.get()));
    ASSERT_EQ((ssize_t)tiny.size(), pwbox_encoded_encode(tiny.data(), tiny.size(), enc.get()));
    EXPECT_EQ(PWBOX_OPEN_BAD_SECRET, open_box(tiny)); /* all-zero HMAC */
    uint8_t keys[48];
    ASSERT_EQ(0, secret_to_key_derivekey(keys, sizeof(keys), tiny.data() + 9, 10, kPass, kPassLen));
    crypto_hmac_sha256(reinterpret_cast<char *>(tiny.data() + tiny.size() - 32),
                       reinterpret_cast<char *>(keys + 16), 32,
                       reinterpret_cast<char *>(tiny.data()), tiny.size() - 32);
    memwipe(keys, 0, sizeof(keys));
    EXPECT_EQ(PWBOX_OPEN_CORRUPTED, open_box(tiny));
}

/* ---- The codec ---- */

pwbox_encoded_t *sample_encoded(size_t h, size_t n)
{
    pwbox_encoded_t *e = pwbox_encoded_new();
    for (size_t i = 0; i < h; ++i)
        EXPECT_EQ(0, pwbox_encoded_add_skey_header(e, (uint8_t)(0x40 + i)));
    pwbox_encoded_set_header_len(e, (uint8_t)h);
    for (size_t i = 0; i < 16; ++i)
        pwbox_encoded_set_iv(e, i, (uint8_t)(0x80 + i));
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(0, pwbox_encoded_add_data(e, (uint8_t)i));
    for (size_t i = 0; i < 32; ++i)
        pwbox_encoded_set_hmac(e, i, (uint8_t)(0xc0 + i));
    return e;
}

TEST(PwboxCodec, LayoutAndRoundTrip)
{
    pwbox_ptr e(sample_encoded(3, 5));
    ASSERT_EQ(nullptr, pwbox_encoded_check(e.get()));
    const ssize_t len = pwbox_encoded_encoded_len(e.get());
    ASSERT_EQ(57 + 3 + 5, len);
    bytes out((size_t)len);
    for (size_t avail = 0; avail < out.size(); ++avail)
        EXPECT_EQ(-2, pwbox_encoded_encode(out.data(), avail, e.get())) << avail;
    ASSERT_EQ(len, pwbox_encoded_encode(out.data(), out.size(), e.get()));
    const bytes expected_head = {'D', 'A', 'V', 'I', 'O', 'X', '0', '0', 3, 0x40, 0x41, 0x42, 0x80};
    EXPECT_EQ(expected_head, bytes(out.begin(), out.begin() + 13));
    EXPECT_EQ(0x8f, out[12 + 15]);
    EXPECT_EQ((bytes{0, 1, 2, 3, 4}), bytes(out.begin() + 28, out.begin() + 33));
    EXPECT_EQ(0xc0, out[33]);
    EXPECT_EQ(0xdf, out.back());

    pwbox_encoded_t *p = nullptr;
    ASSERT_EQ(len, pwbox_encoded_parse(&p, out.data(), out.size()));
    pwbox_ptr parsed(p);
    EXPECT_EQ(PWBOX_ENCODED_FIXEDBYTES0, pwbox_encoded_get_fixedbytes0(p));
    EXPECT_EQ(PWBOX_ENCODED_FIXEDBYTES1, pwbox_encoded_get_fixedbytes1(p));
    EXPECT_EQ(5u, pwbox_encoded_getlen_data(p));
    EXPECT_EQ(0x42, pwbox_encoded_get_skey_header(p, 2));
    EXPECT_EQ(0x8f, pwbox_encoded_get_iv(p, 15));
    EXPECT_EQ(0xdf, pwbox_encoded_get_hmac(p, 31));
    EXPECT_EQ(4, pwbox_encoded_get_data(p, 4));
    bytes again(out.size());
    ASSERT_EQ(len, pwbox_encoded_encode(again.data(), again.size(), p));
    EXPECT_EQ(out, again);
}

TEST(PwboxCodec, ParseResults)
{
    pwbox_ptr e(sample_encoded(3, 5));
    bytes good((size_t)pwbox_encoded_encoded_len(e.get()));
    ASSERT_EQ((ssize_t)good.size(), pwbox_encoded_encode(good.data(), good.size(), e.get()));
    /* Below header, IV and HMAC every prefix is truncated; from there on the data just shrinks. */
    for (size_t n = 0; n <= good.size(); ++n) {
        pwbox_encoded_t *p = (pwbox_encoded_t *)1;
        ssize_t r = pwbox_encoded_parse(&p, good.data(), n);
        if (n < 57 + 3) {
            EXPECT_EQ(-2, r) << n;
            EXPECT_EQ(nullptr, p);
        } else {
            EXPECT_EQ((ssize_t)n, r);
            EXPECT_EQ(n - 60, pwbox_encoded_getlen_data(p));
            pwbox_encoded_free(p);
        }
    }
    for (size_t i : {0, 3, 4, 7}) {
        bytes bad = good;
        bad[i] ^= 0x20;
        pwbox_encoded_t *p = (pwbox_encoded_t *)1;
        EXPECT_EQ(-1, pwbox_encoded_parse(&p, bad.data(), bad.size())) << i;
        EXPECT_EQ(nullptr, p);
        /* A wrong magic word in a short prefix is still noticed once its 4 bytes are there. */
        EXPECT_EQ(-1, pwbox_encoded_parse(&p, bad.data(), (i / 4 + 1) * 4)) << i;
    }
    /* A header length that runs past the end. */
    bytes big = good;
    big[8] = 0xff;
    pwbox_encoded_t *p = nullptr;
    EXPECT_EQ(-2, pwbox_encoded_parse(&p, big.data(), big.size()));
}

TEST(PwboxCodec, ClearEmptiesTheArraysAndKeepsTheBoxUsable)
{
    bytes box = seal(bytes(5, 0x42));
    pwbox_encoded_t *raw = nullptr;
    ASSERT_EQ((ssize_t)box.size(), pwbox_encoded_parse(&raw, box.data(), box.size()));
    pwbox_ptr e(raw);
    const uint8_t h = pwbox_encoded_get_header_len(e.get());
    ASSERT_GT(h, 0);
    ASSERT_EQ(128u, pwbox_encoded_getlen_data(e.get()));
    const bytes iv(pwbox_encoded_getarray_iv(e.get()), pwbox_encoded_getarray_iv(e.get()) + 16);

    pwbox_encoded_clear(e.get());
    EXPECT_EQ(0u, pwbox_encoded_getlen_skey_header(e.get()));
    EXPECT_EQ(0u, pwbox_encoded_getlen_data(e.get()));
    /* Only the arrays go: the fixed fields and the count are as they were. */
    EXPECT_EQ(h, pwbox_encoded_get_header_len(e.get()));
    EXPECT_EQ(PWBOX_ENCODED_FIXEDBYTES0, pwbox_encoded_get_fixedbytes0(e.get()));
    EXPECT_EQ(iv, bytes(pwbox_encoded_getarray_iv(e.get()), pwbox_encoded_getarray_iv(e.get()) + 16));
    EXPECT_STREQ("Length mismatch for skey_header", pwbox_encoded_check(e.get()));

    /* Clearing an empty box again is harmless, and the box fills and encodes afresh. */
    pwbox_encoded_clear(e.get());
    ASSERT_EQ(0, pwbox_encoded_add_skey_header(e.get(), 7));
    ASSERT_EQ(0, pwbox_encoded_add_data(e.get(), 9));
    pwbox_encoded_set_header_len(e.get(), 1);
    ASSERT_EQ(57 + 1 + 1, pwbox_encoded_encoded_len(e.get()));
    uint8_t out[64];
    ASSERT_EQ(59, pwbox_encoded_encode(out, sizeof(out), e.get()));
    EXPECT_EQ(7, out[9]);
    EXPECT_EQ(9, out[9 + 1 + 16]);
}

TEST(PwboxCodec, SettersAndChecks)
{
    pwbox_ptr e(pwbox_encoded_new());
    EXPECT_EQ(57, pwbox_encoded_encoded_len(e.get()));
    EXPECT_EQ(-1, pwbox_encoded_set_fixedbytes0(e.get(), 0x44415648u));
    EXPECT_EQ(PWBOX_ENCODED_FIXEDBYTES0, pwbox_encoded_get_fixedbytes0(e.get()));
    EXPECT_STREQ("A set function failed on this object", pwbox_encoded_check(e.get()));
    EXPECT_EQ(-1, pwbox_encoded_encoded_len(e.get()));
    uint8_t buf[128];
    EXPECT_EQ(-1, pwbox_encoded_encode(buf, sizeof(buf), e.get()));
    EXPECT_EQ(1, pwbox_encoded_clear_errors(e.get()));
    EXPECT_EQ(57, pwbox_encoded_encoded_len(e.get()));
    EXPECT_EQ(-1, pwbox_encoded_set_fixedbytes1(e.get(), 0));
    EXPECT_EQ(1, pwbox_encoded_clear_errors(e.get()));
    EXPECT_EQ(0, pwbox_encoded_set_fixedbytes0(e.get(), PWBOX_ENCODED_FIXEDBYTES0));
    EXPECT_EQ(0, pwbox_encoded_set_fixedbytes1(e.get(), PWBOX_ENCODED_FIXEDBYTES1));
    EXPECT_EQ(0, pwbox_encoded_clear_errors(e.get()));

    pwbox_encoded_set_header_len(e.get(), 1);
    EXPECT_STREQ("Length mismatch for skey_header", pwbox_encoded_check(e.get()));
    pwbox_encoded_set_header_len(e.get(), 0);
    EXPECT_STREQ("Object was NULL", pwbox_encoded_check(nullptr));
    EXPECT_EQ(-1, pwbox_encoded_encoded_len(nullptr));

    ASSERT_EQ(0, pwbox_encoded_setlen_skey_header(e.get(), 255));
    EXPECT_EQ(-1, pwbox_encoded_add_skey_header(e.get(), 1));
    EXPECT_EQ(1, pwbox_encoded_clear_errors(e.get()));
    EXPECT_EQ(-1, pwbox_encoded_setlen_skey_header(e.get(), 256));
    EXPECT_EQ(1, pwbox_encoded_clear_errors(e.get()));
    EXPECT_EQ(255u, pwbox_encoded_getlen_skey_header(e.get()));
    EXPECT_EQ(0, pwbox_encoded_get_skey_header(e.get(), 254));
    pwbox_encoded_set_header_len(e.get(), 255);
    EXPECT_EQ(57 + 255, pwbox_encoded_encoded_len(e.get()));
    EXPECT_EQ(16u, pwbox_encoded_getlen_iv(e.get()));
    EXPECT_EQ(32u, pwbox_encoded_getlen_hmac(e.get()));
}

} // namespace
