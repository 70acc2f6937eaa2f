/* Secret-to-key derivations, specifiers and stored-key checks. */
#define CRYPTO_S2K_PRIVATE
#include "common/crypto/crypto_s2k.h"

#include "common/crypto/crypto.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// Turns two hex digits into one byte, so "0160" gives {0x01, 0x60}. The bound i + 1 < size leaves
// out an odd last digit, and an empty string gives an empty vector; std::stoi throws when a pair
// does not start with a hex digit.
bytes unhex(const std::string &h)
{
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // High half first, then low: 0x6f gives "6f". The digits are lower case, as the expected
        // strings in the tables must be for the comparison to hold.
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

class S2KTest : public ::testing::Test
{
  protected:
    // Runs before each test of the fixture. A failed ASSERT here makes gtest skip the test body,
    // so no derivation is tried on a library that did not start.
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
};

/* Values computed outside this code base (a short script over a stock SHA-1 and HMAC), from the
 * definition: salt || secret repeated and cut to (16 + (c & 15)) << ((c >> 4) + 6) bytes. */
TEST_F(S2KTest, Rfc2440MatchesIndependentValues)
{
    // With the 8-byte salt this makes 2008 bytes. Count byte 0x60 gives 16 << 12 = 65536 bytes,
    // many whole repeats; 0x11 gives 17 << 7 = 2176, one whole copy and the first 168 bytes of a
    // second.
    const std::string z2000(2000, 'z');
    struct {
        const char *spec;
        std::string secret;
        const char *key;
    } cases[] = {
        {"010203040506070860", "", "65211d79f81bcdc6aadb3c64e62820db4e005378"},
        {"010203040506070860", "a", "db8b963b95e9479c6a318b59ca589bb9c4c23f18"},
        {"010203040506070860", "correct horse battery staple",
         "ab0202953c0d116c77bde2c39fc97eb4f0de309f"},
        {"010203040506070860", z2000, "ed7e1acaaa81c24d8317bb7b1c364fd096d4a42e"},
        /* count byte 0: 1024 bytes, so of the 2008-byte salted 2000-byte secret only the first
         * 1024 are hashed. */
        {"090909090909090900", "", "b99426e999b7971933b9156f80fa41d0fa858c08"},
        {"090909090909090900", "a", "fc67e7998251967916fe3057a73fd8486bd6bbf9"},
        {"090909090909090900", z2000, "8008be88fe92421652a261bdf7063189ab13fbc4"},
        {"000000000000000011", "correct horse battery staple",
         "867cdc66263e3838ec9d2168531304579d60872e"},
        {"000000000000000011", z2000, "0b1b05161b0c6fa1a391b7a3065a239897d928ee"},
        /* The largest count: 31 << 21 bytes. */
        {"aaaaaaaaaaaaaaaaff", "a", "fe8d91585064d1a041f6d393fe5fa94d551e20a5"},
    };
    for (const auto &c : cases) {
        // Nine bytes: the 8-byte salt, then the count byte. The function takes no length for the
        // specifier, so a row has to supply all nine.
        bytes spec = unhex(c.spec);
        uint8_t key[20];
        secret_to_key_rfc2440(reinterpret_cast<char *>(key), sizeof(key), c.secret.data(),
                              c.secret.size(), reinterpret_cast<const char *>(spec.data()));
        EXPECT_EQ(c.key, hex(key, 20)) << c.spec << " / " << c.secret.size();
        /* A shorter key is a prefix of the digest. */
        uint8_t short_key[7];
        secret_to_key_rfc2440(reinterpret_cast<char *>(short_key), sizeof(short_key),
                              c.secret.data(), c.secret.size(),
                              reinterpret_cast<const char *>(spec.data()));
        EXPECT_EQ(0, memcmp(short_key, key, sizeof(short_key)));
    }
}

TEST_F(S2KTest, Rfc2440LongerKeysAreExpandedWithHkdf)
{
    /* HKDF-SHA256 of the 20-byte digest, salt = the 8-byte salt, info = the 6-character label;
     * computed outside this code base. */
    bytes spec = unhex("010203040506070860");
    // 48 bytes are more than the 20 a SHA-1 digest can give, which is what brings the HKDF step
    // into play; the test above stays at or below 20.
    uint8_t key[48];
    secret_to_key_rfc2440(reinterpret_cast<char *>(key), sizeof(key), "pass", 4,
                          reinterpret_cast<const char *>(spec.data()));
    EXPECT_EQ("42508be1c44d3c96f61fc9280ffdbdc469418f377bf926763c5fe88666947cce10f31c793d559804"
              "414217c5cdf2c760",
              hex(key, sizeof(key)));
}

/* RFC 6070, through the type-1 body: salt followed by log2 of the iteration count. */
TEST_F(S2KTest, Pbkdf2MatchesRfc6070)
{
    struct {
        // Held as std::string because one row has zero bytes inside both values. Their lengths, 9
        // and 5, are passed explicitly; a plain C string would end at "pass" and "sa".
        std::string password, salt;
        uint8_t log2_iters;
        const char *key;
    } cases[] = {
        {"password", "salt", 0, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 1, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 12, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 12,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 12,
         "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const auto &c : cases) {
        bytes body(c.salt.begin(), c.salt.end());
        // The iteration count travels as a power of two in the last byte of the body: 0, 1 and 12
        // stand for 1, 2 and 4096 iterations, the counts of the RFC's vectors.
        body.push_back(c.log2_iters);
        // Two hex digits for one byte, so the 50-digit vector asks for 25 bytes. That is more than
        // one 20-byte SHA-1 block, and so covers the joining of two PBKDF2 blocks.
        const size_t keylen = strlen(c.key) / 2;
        bytes key(keylen);
        ASSERT_EQ(0, secret_to_key_compute_key(key.data(), keylen, body.data(), body.size(),
                                               c.password.data(), c.password.size(), 1));
        EXPECT_EQ(c.key, hex(key.data(), keylen)) << c.password;
    }
}

/* RFC 7914, section 12 (the 1 GiB vector is left out). */
TEST_F(S2KTest, ScryptMatchesRfc7914)
{
    struct {
        std::string password, salt;
        uint64_t n, r, p;
        const char *key;
    } cases[] = {
        {"", "", 16, 1, 1,
         "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a"
         "0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
        {"password", "NaCl", 1024, 8, 16,
         "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff10927"
         "9d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
        {"pleaseletmein", "SodiumChloride", 16384, 8, 1,
         "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2d5432955613f0fcf62d49705"
         "242a9af9e61e85dc0d651e40dfcf017b45575887"},
    };
    for (const auto &c : cases) {
        uint8_t key[64];
        ASSERT_EQ(0,
                  secret_to_key_scrypt_raw(key, sizeof(key), c.password.data(), c.password.size(),
                                           reinterpret_cast<const uint8_t *>(c.salt.data()),
                                           c.salt.size(), c.n, c.r, c.p));
        EXPECT_EQ(c.key, hex(key, sizeof(key))) << c.password;
    }
    /* N must be a power of two. */
    uint8_t key[16];
    // 15 is the value under test; r and p are 1 and the salt is one byte, so nothing else in the
    // call gives a reason to refuse.
    EXPECT_EQ(-1, secret_to_key_scrypt_raw(key, sizeof(key), "x", 1,
                                           reinterpret_cast<const uint8_t *>("s"), 1, 15, 1, 1));
}

TEST_F(S2KTest, MakeSpecifierPicksTypeAndWorkFactor)
{
    // The length counts the type byte, the salt and the work byte: 1 + 8 + 1 = 10 for type 0 and 1
    // + 16 + 1 = 18 for type 1. Work byte 96 is 0x60, or 65536 hashed bytes; 17 means 2^17 =
    // 131072 iterations.
    struct {
        unsigned flags;
        int type;
        int len;
        uint8_t work;
    } cases[] = {
        {0, 0, 10, 96},
        {S2K_FLAG_PBKDF2, 1, 18, 17},
        {S2K_FLAG_PBKDF2 | 1 | 2 | 8, 1, 18, 17}, /* other bits change nothing */
        {1 | 2 | 8 | 0x100, 0, 10, 96},
    };
    for (const auto &c : cases) {
        uint8_t a[S2K_MAXLEN], b[S2K_MAXLEN];
        ASSERT_EQ(c.len, secret_to_key_make_specifier(a, sizeof(a), c.flags));
        ASSERT_EQ(c.len, secret_to_key_make_specifier(b, sizeof(b), c.flags));
        EXPECT_EQ(c.type, a[0]);
        EXPECT_EQ(c.work, a[c.len - 1]);
        // Skips the type byte in front and the work byte at the end, which are equal in both
        // specifiers. What is left is the salt alone: 8 bytes of 10, or 16 of 18.
        EXPECT_NE(0, memcmp(a + 1, b + 1, (size_t)c.len - 2)) << "salts must be fresh";
        /* The buffer must be larger than the body. */
        EXPECT_EQ(S2K_ERR_TRUNCATED, secret_to_key_make_specifier(a, (size_t)c.len - 1, c.flags));
        // A buffer of exactly the full length is enough, since the body is one byte shorter than
        // the whole specifier. One byte less was refused just above.
        EXPECT_EQ(c.len, secret_to_key_make_specifier(a, (size_t)c.len, c.flags));
    }
}

TEST_F(S2KTest, LegacyAndTypedType0GiveTheSameKey)
{
    const uint8_t legacy[9] = {7, 6, 5, 4, 3, 2, 1, 0, 0x60};
    uint8_t typed[10] = {0};
    // The typed form is the legacy one with a zero type byte in front, so copying the nine bytes
    // to offset 1 gives both specifiers the same salt and count.
    memcpy(typed + 1, legacy, 9);
    uint8_t k1[20], k2[20], k3[20];
    // The specifier's length tells the forms apart: 9 bytes are read as legacy, 10 as type byte
    // and body. k3 comes straight from the underlying derivation, so the two cannot agree merely
    // by sharing a mistake in the parsing.
    ASSERT_EQ(0, secret_to_key_derivekey(k1, 20, legacy, 9, "hunter2", 7));
    ASSERT_EQ(0, secret_to_key_derivekey(k2, 20, typed, 10, "hunter2", 7));
    secret_to_key_rfc2440(reinterpret_cast<char *>(k3), 20, "hunter2", 7,
                          reinterpret_cast<const char *>(legacy));
    EXPECT_EQ(0, memcmp(k1, k2, 20));
    EXPECT_EQ(0, memcmp(k1, k3, 20));
}

TEST_F(S2KTest, DerivekeyRefusesBadSpecifiers)
{
    // Laid out as type byte, 16 salt bytes and log2 of the iterations. With 32 in the last place
    // the length is right, so the refusal has to come from the parameter check.
    bytes pbkdf2_32(18, 0xab);
    pbkdf2_32[0] = 1;
    pbkdf2_32[17] = 32;
    bytes pbkdf2_31 = pbkdf2_32;
    pbkdf2_31[17] = 31;
    // 19 bytes is the full length of a type-2 specifier, and so reaches the refusal of the
    // algorithm. The two-byte row {2, 0} shows that a wrong length is reported first.
    bytes scrypt(19, 0);
    scrypt[0] = 2;
    struct {
        bytes spec;
        int expected;
    } cases[] = {
        {{}, S2K_ERR_BAD_LEN},
        {{0}, S2K_ERR_BAD_LEN},
        {bytes(11, 0), S2K_ERR_BAD_LEN},
        {{3, 0, 0}, S2K_ERR_BAD_ALGORITHM},
        {{0xff}, S2K_ERR_BAD_ALGORITHM},
        {pbkdf2_32, S2K_ERR_BAD_PARAMS},
        {bytes(pbkdf2_31.begin(), pbkdf2_31.end() - 1), S2K_ERR_BAD_LEN},
        {scrypt, S2K_ERR_NO_SCRYPT},
        {{2, 0}, S2K_ERR_BAD_LEN},
        {bytes(10, 0), 0},
    };
    for (const auto &c : cases) {
        uint8_t key[32];
        EXPECT_EQ(c.expected,
                  secret_to_key_derivekey(key, 20, c.spec.data(), c.spec.size(), "pw", 2))
            << ::testing::PrintToString(c.spec);
    }
    /* Output lengths the derivations cannot give. */
    uint8_t one[1];
    const uint8_t legacy[9] = {0};
    EXPECT_EQ(S2K_ERR_BAD_LEN,
              secret_to_key_compute_key(one, (size_t)INT_MAX + 1, legacy, 9, "", 0, 0));
    EXPECT_EQ(S2K_ERR_BAD_LEN, secret_to_key_compute_key(one, 20, legacy, 0, "", 0, 1));
    EXPECT_EQ(S2K_ERR_BAD_ALGORITHM, secret_to_key_compute_key(one, 1, legacy, 9, "", 0, 3));
}

TEST_F(S2KTest, NewAndCheckAgree)
{
    for (unsigned flags : {0u, S2K_FLAG_PBKDF2}) {
        uint8_t buf[S2K_MAXLEN];
        size_t len = 99;
        ASSERT_EQ(0, secret_to_key_new(buf, sizeof(buf), &len, "open sesame", 11, flags));
        // Type byte, specifier body and 20-byte key: 38 bytes for PBKDF2 and 30 for type 0. The
        // starting value 99 in len shows that the call really stored the length.
        const size_t expected_len = flags ? 1 + 17 + 20 : 1 + 9 + 20;
        ASSERT_EQ(expected_len, len);
        EXPECT_EQ(0, secret_to_key_check(buf, len, "open sesame", 11));
        EXPECT_EQ(S2K_ERR_BAD_SECRET, secret_to_key_check(buf, len, "open sesamE", 11));
        EXPECT_EQ(S2K_ERR_BAD_SECRET, secret_to_key_check(buf, len, "open sesame", 10));
        /* One byte short of a typed type-0 value is 29 bytes, which is read as the legacy form:
         * a different salt, so a mismatch rather than a length error. */
        EXPECT_EQ(flags ? S2K_ERR_BAD_LEN : S2K_ERR_BAD_SECRET,
                  secret_to_key_check(buf, len - 1, "open sesame", 11));
        EXPECT_EQ(S2K_ERR_BAD_LEN, secret_to_key_check(buf, len + 1, "open sesame", 11));

        /* Room for the specifier but not the key. */
        size_t l2 = 99;
        EXPECT_EQ(S2K_ERR_TRUNCATED,
                  secret_to_key_new(buf, expected_len - 1, &l2, "open sesame", 11, flags));
        // On failure the length is set to 0 and does not keep its earlier 99, so a caller that
        // uses it anyway finds an empty value.
        EXPECT_EQ(0u, l2);
    }
    /* The legacy stored form: 9-byte specifier and key, no type byte. */
    uint8_t legacy[29] = {1, 2, 3, 4, 5, 6, 7, 8, 0x60};
    // Writes the key directly behind the 9-byte specifier, filling the 20 bytes the initializer
    // left zero. The first nine bytes are read as the salt and count of that same call.
    secret_to_key_rfc2440(reinterpret_cast<char *>(legacy + 9), 20, "pw", 2,
                          reinterpret_cast<const char *>(legacy));
    EXPECT_EQ(0, secret_to_key_check(legacy, 29, "pw", 2));
    EXPECT_EQ(S2K_ERR_BAD_SECRET, secret_to_key_check(legacy, 29, "pW", 2));
    EXPECT_EQ(S2K_ERR_BAD_LEN, secret_to_key_check(legacy, 28, "pw", 2));

    EXPECT_EQ(S2K_ERR_BAD_LEN, secret_to_key_check(legacy, 0, "pw", 2));
    const uint8_t bad_type[] = {5, 1, 2};
    EXPECT_EQ(S2K_ERR_BAD_ALGORITHM, secret_to_key_check(bad_type, sizeof(bad_type), "pw", 2));
    // The length has to be right for type 2, 1 + 18 + 32 = 51 bytes, for the answer to be the
    // unsupported algorithm; the contents do not matter and stay zero.
    bytes scrypt_stored(1 + 18 + 32, 0);
    scrypt_stored[0] = 2;
    EXPECT_EQ(S2K_ERR_NO_SCRYPT,
              secret_to_key_check(scrypt_stored.data(), scrypt_stored.size(), "pw", 2));
}

} // namespace
