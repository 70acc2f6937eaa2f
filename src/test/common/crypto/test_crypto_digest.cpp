/*
 * Checks the digest, HMAC, key-expansion and extendable-output functions against fixed vectors,
 * against OpenSSL called directly, and against each other. Small helpers build messages and turn
 * raw bytes into lower-case hex, so a mismatch shows as readable text. Two dispatchers pick the
 * one-call or the incremental API for an algorithm, which lets most digest tests loop over a table
 * or list of algorithms. Incremental objects are created, fed, read, and then freed by the test
 * that made them. Misuse is covered by death tests, where the call has to end a child process. The
 * macro is defined ahead of the include so that the header sees it.
 */
#define CRYPTO_DIGEST_PRIVATE
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto.h"
#include "common/smartlist.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Writes two lower-case digits per byte, high nibble first: 0xa3 gives digits[10] and digits[3],
// "a3". The bytes are read as uint8_t because a plain char may be signed, and 0xa3 would then
// shift to a negative index. With n equal to 0 nothing is read and the result is empty.
std::string hex(const void *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const auto *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// Reverses hex(): each pair of digits becomes one byte, so "0b0c" gives the bytes 11 and 12.
// std::stoi throws if a pair does not start with something it can parse.
std::string unhex(const std::string &h)
{
    std::string out;
    // Testing i + 1 < size, not i < size - 1, keeps the unsigned arithmetic from wrapping on an
    // empty string. A lone last digit is dropped.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}

std::string repeat(char c, size_t n)
{
    return std::string(n, c);
}

// Both ends are included, so 0xb0 to 0xff gives 80 bytes. The counter is an int because an 8-bit
// one could not pass 0xff and the loop would not end.
std::string byte_range(int from, int to)
{
    std::string s;
    for (int i = from; i <= to; ++i)
        s += (char)i;
    return s;
}

const std::string kAbc = "abc";
// 56 bytes, or 448 bits. With 64-byte blocks, the padding byte and 8-byte length bring it to 65,
// so SHA-1 and SHA-256 need a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 200 bytes run past the 136-byte rate of SHA3-256 and SHAKE256, leaving 64 for a second block.
// This string is built at run time, so it has to be defined above digest_cases, which copies it
// during start-up.
const std::string kA3x200 = repeat('\xa3', 200);

// One known answer. The expected text must be lower case, since it is compared as a string with
// the output of hex(). CommonDigestsOfTheEmptyMessage picks rows 0 and 3 of the table by index, so
// new rows belong after those or the indexes there must change too.
struct DigestCase {
    digest_algorithm_t alg;
    std::string msg;
    const char *hex;
};

/* FIPS 180 and FIPS 202 example values. */
const DigestCase digest_cases[] = {
    {DIGEST_SHA1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {DIGEST_SHA1, kAbc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {DIGEST_SHA1, k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {DIGEST_SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {DIGEST_SHA256, kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DIGEST_SHA256, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {DIGEST_SHA512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877e"
     "ec2f63b931bd47417a81a538327af927da3e"},
    {DIGEST_SHA512, kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
     "ebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {DIGEST_SHA3_256, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {DIGEST_SHA3_256, kAbc, "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
    {DIGEST_SHA3_256, k448, "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
    {DIGEST_SHA3_256, kA3x200, "79f38adec5c20307a98ef76e8324afbfd46cfd81b22e3973c65fa1bd9de31787"},
    {DIGEST_SHA3_512, "",
     "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a615b2123af1f5f94c11e3e9402c3a"
     "c558f500199d95b6d3e301758586281dcd26"},
    {DIGEST_SHA3_512, kAbc,
     "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3"
     "934057340b4cf408d5a56592f8274eec53f0"},
    {DIGEST_SHA3_512, k448,
     "04a371e84ecfb5b8b77cb48610fca8182dd457ce6f326a0fd3d7ec2f1e91636dee691fbe0c985302ba1b0d8dc78c"
     "086346b533b49c030d99a27daf1139d6e75e"},
};

// Hashes m in one call and passes on that call's result, which the tests expect to be 0. The
// caller's buffer must hold the full digest of alg. A value without a case gives -1 and leaves out
// unwritten.
int oneshot(digest_algorithm_t alg, char *out, const std::string &m)
{
    // With no default label, a compiler that checks enum switches can point out an enumerator
    // added later.
    switch (alg) {
    case DIGEST_SHA1:
        return crypto_digest(out, m.data(), m.size());
    case DIGEST_SHA256:
    case DIGEST_SHA3_256:
        return crypto_digest256(out, m.data(), m.size(), alg);
    case DIGEST_SHA512:
    case DIGEST_SHA3_512:
        return crypto_digest512(out, m.data(), m.size(), alg);
    }
    return -1;
}

// Creates an empty incremental object through the constructor that fits the digest size. The
// caller owns it and releases it with crypto_digest_free. A value without a case gives nullptr.
crypto_digest_t *running(digest_algorithm_t alg)
{
    switch (alg) {
    case DIGEST_SHA1:
        return crypto_digest_new();
    case DIGEST_SHA256:
    case DIGEST_SHA3_256:
        return crypto_digest256_new(alg);
    case DIGEST_SHA512:
    case DIGEST_SHA3_512:
        return crypto_digest512_new(alg);
    }
    return nullptr;
}

// Reads the full digest as hex and leaves the object alive for more input or another read. The
// length comes from alg and not from d, so alg has to be the algorithm d was created with.
std::string read_all(crypto_digest_t *d, digest_algorithm_t alg)
{
    char out[DIGEST512_LEN];
    const size_t len = crypto_digest_algorithm_get_length(alg);
    crypto_digest_get_digest(d, out, len);
    return hex(out, len);
}

// An algorithm added here also needs a case in oneshot() and running(), or the tests that loop
// over this list get -1 and a null object.
const digest_algorithm_t all_algs[] = {DIGEST_SHA1, DIGEST_SHA256, DIGEST_SHA512, DIGEST_SHA3_256,
                                       DIGEST_SHA3_512};

} // namespace

TEST(CryptoDigest, OneShotKnownAnswers)
{
    for (const DigestCase &c : digest_cases) {
        SCOPED_TRACE(std::string(crypto_digest_algorithm_get_name(c.alg)) + " of " +
                     std::to_string(c.msg.size()) + " bytes");
        char out[DIGEST512_LEN];
        // This has to be an ASSERT: after a failed call the next line would format a buffer that
        // was not filled.
        ASSERT_EQ(oneshot(c.alg, out, c.msg), 0);
        EXPECT_EQ(hex(out, crypto_digest_algorithm_get_length(c.alg)), c.hex);
    }
}

/* SHA-1 and SHA-256 in one call take their own road (a stack context): the library's digest of
 * every length across its block edges and padding boundaries, up to a few blocks. */
TEST(CryptoDigest, OneShotMatchesTheLibraryAtEveryShortLength)
{
    std::string m;
    // The factor 37 is odd, so the first 256 bytes are all different (11, 48, 85 and so on, modulo
    // 256) and a block read from the wrong offset shows up. 300 bytes cover four 64-byte blocks
    // and 44 bytes more. Lengths 55 and 56 lie on either side of the point where padding needs
    // another block.
    for (int i = 0; i < 300; ++i)
        m += (char)(i * 37 + 11);
    const struct {
        digest_algorithm_t alg;
        const EVP_MD *md;
    } algs[] = {{DIGEST_SHA1, EVP_sha1()}, {DIGEST_SHA256, EVP_sha256()}};
    for (const auto &a : algs) {
        for (size_t len = 0; len <= m.size(); ++len) {
            // 32 bytes are enough because the table above holds just SHA-1 and SHA-256. A longer
            // digest added there needs a larger buffer here.
            char ours[DIGEST256_LEN];
            unsigned char theirs[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            ASSERT_EQ(oneshot(a.alg, ours, m.substr(0, len)), 0);
            ASSERT_EQ(EVP_Digest(m.data(), len, theirs, &n, a.md, nullptr), 1);
            // EVP_Digest sets n to the digest size, 20 or 32, so the unused tail of either buffer
            // stays out of the comparison.
            ASSERT_EQ(hex(ours, n), hex(reinterpret_cast<const char *>(theirs), n))
                << crypto_digest_algorithm_get_name(a.alg) << " of " << len << " bytes";
        }
    }
}

TEST(CryptoDigest, RunningDigestsMatchAtEverySplit)
{
    for (const DigestCase &c : digest_cases) {
        SCOPED_TRACE(std::string(crypto_digest_algorithm_get_name(c.alg)) + " of " +
                     std::to_string(c.msg.size()) + " bytes");
        // Both ends are included, so the first or the second piece can be empty; the 56-byte
        // message gives 57 splits. An empty message gives one round with two zero-length adds,
        // whose pointer is still non-null, as the Misuse test requires.
        for (size_t split = 0; split <= c.msg.size(); ++split) {
            crypto_digest_t *d = running(c.alg);
            crypto_digest_add_bytes(d, c.msg.data(), split);
            crypto_digest_add_bytes(d, c.msg.data() + split, c.msg.size() - split);
            ASSERT_EQ(read_all(d, c.alg), c.hex) << "split at " << split;
            /* Reading does not end the object: a second read gives the same. */
            ASSERT_EQ(read_all(d, c.alg), c.hex);
            crypto_digest_free(d);
            // Freeing must also reset the caller's variable to null, so a stale pointer is not
            // left behind.
            ASSERT_EQ(d, nullptr);
        }
    }
}

TEST(CryptoDigest, ReadingGoesOn)
{
    for (digest_algorithm_t alg : all_algs) {
        SCOPED_TRACE(crypto_digest_algorithm_get_name(alg));
        char expect_abc[DIGEST512_LEN], expect_abcdef[DIGEST512_LEN];
        ASSERT_EQ(oneshot(alg, expect_abc, "abc"), 0);
        ASSERT_EQ(oneshot(alg, expect_abcdef, "abcdef"), 0);

        crypto_digest_t *d = running(alg);
        crypto_digest_add_bytes(d, "abc", 3);
        char four[4];
        // A request shorter than the digest must give its leading bytes, here 4, and must not
        // finish the object: "def" is added afterwards and the next read has to match "abcdef".
        crypto_digest_get_digest(d, four, sizeof(four));
        EXPECT_EQ(memcmp(four, expect_abc, 4), 0);
        crypto_digest_add_bytes(d, "def", 3);
        crypto_digest_get_digest(d, four, sizeof(four));
        EXPECT_EQ(memcmp(four, expect_abcdef, 4), 0);
        crypto_digest_free(d);
    }
}

TEST(CryptoDigest, DupAndAssignCopyTheState)
{
    for (digest_algorithm_t alg : all_algs) {
        SCOPED_TRACE(crypto_digest_algorithm_get_name(alg));
        const size_t len = crypto_digest_algorithm_get_length(alg);
        char e1[DIGEST512_LEN], e2[DIGEST512_LEN];
        ASSERT_EQ(oneshot(alg, e1, "common-one"), 0);
        ASSERT_EQ(oneshot(alg, e2, "common-two"), 0);

        crypto_digest_t *a = running(alg);
        crypto_digest_add_bytes(a, "common-", 7);
        // The copy is taken after the shared 7 bytes. From here the two objects get different
        // endings, so state shared between them would spoil at least one of the digests.
        crypto_digest_t *b = crypto_digest_dup(a);
        EXPECT_EQ(crypto_digest_get_algorithm(b), alg);
        crypto_digest_add_bytes(a, "one", 3);
        crypto_digest_add_bytes(b, "two", 3);
        EXPECT_EQ(read_all(a, alg), hex(e1, len));
        EXPECT_EQ(read_all(b, alg), hex(e2, len));

        /* Assigning brings the state over; the source goes on unchanged. */
        crypto_digest_assign(b, a);
        EXPECT_EQ(read_all(b, alg), hex(e1, len));
        // Extending b after the assignment shows that a was copied and not linked: a must still
        // read as "common-one".
        crypto_digest_add_bytes(b, "x", 1);
        EXPECT_EQ(read_all(a, alg), hex(e1, len));
        // Assigning an object to itself must leave its state intact.
        crypto_digest_assign(a, a);
        EXPECT_EQ(read_all(a, alg), hex(e1, len));
        crypto_digest_free(a);
        crypto_digest_free(b);
    }
    // crypto_digest_free clears its argument, which a literal nullptr does not allow, so the
    // underscored function is called directly. The check is simply that it returns.
    crypto_digest_free_(nullptr);
}

TEST(CryptoDigest, ObjectSizeFollowsTheAlgorithm)
{
    // The comparisons are strict, so the allocation has to depend on the algorithm. That makes
    // objects of different algorithms unfit for copying onto each other; the Misuse test expects
    // such an assignment to abort.
    EXPECT_LT(crypto_digest_alloc_bytes(DIGEST_SHA1), crypto_digest_alloc_bytes(DIGEST_SHA256));
    EXPECT_LT(crypto_digest_alloc_bytes(DIGEST_SHA256), crypto_digest_alloc_bytes(DIGEST_SHA512));
}

TEST(CryptoDigest, AlgorithmNames)
{
    // alg is an int so that the table can also hold values outside the enumeration, such as -1;
    // the cast happens at the call.
    struct Case {
        int alg;
        const char *name;
    };
    const Case cases[] = {{DIGEST_SHA1, "sha1"},         {DIGEST_SHA256, "sha256"},
                          {DIGEST_SHA512, "sha512"},     {DIGEST_SHA3_256, "sha3-256"},
                          {DIGEST_SHA3_512, "sha3-512"}, {5, "??unknown_digest??"},
                          {7, "??unknown_digest??"},     {-1, "??unknown_digest??"}};
    for (const Case &c : cases) {
        EXPECT_STREQ(crypto_digest_algorithm_get_name((digest_algorithm_t)c.alg), c.name);
        // Just the real algorithms make the round trip from name to value. The unknown rows share
        // one placeholder name, which the list below expects to parse as -1.
        if (c.alg >= 0 && c.alg < N_DIGEST_ALGORITHMS) {
            EXPECT_EQ(crypto_digest_algorithm_parse_name(c.name), c.alg);
        }
    }
    // Parsing is exact: upper case, a bare prefix, an underscore for the hyphen, an empty name and
    // a trailing space must all be refused.
    const char *bad[] = {"SHA1", "sha", "sha3_256", "", "sha256 ", "??unknown_digest??"};
    for (const char *b : bad)
        EXPECT_EQ(crypto_digest_algorithm_parse_name(b), -1) << b;
}

TEST(CryptoDigest, CommonDigestsOfTheEmptyMessage)
{
    common_digests_t ds;
    // A non-zero fill makes the zero check below meaningful, as those zeros can then come just
    // from crypto_common_digests.
    memset(&ds, 0x77, sizeof(ds));
    ASSERT_EQ(crypto_common_digests(&ds, "", 0), 0);
    EXPECT_EQ(hex(ds.d[DIGEST_SHA1], DIGEST_LEN), digest_cases[0].hex);
    // SHA-1 fills 20 bytes of its slot. The next 12, up to byte 32, must be zeroed, which reads as
    // 24 zero digits.
    EXPECT_EQ(hex(ds.d[DIGEST_SHA1] + DIGEST_LEN, 12), std::string(24, '0'));
    EXPECT_EQ(hex(ds.d[DIGEST_SHA256], DIGEST256_LEN), digest_cases[3].hex);
}

TEST(CryptoDigest, ListDigests)
{
    smartlist_t *sl = smartlist_new();
    // The empty middle element must add nothing, so the joined input is "abcd", or "xabcdy" with
    // prefix and suffix. The elements are stack arrays, so the list may be freed but its elements
    // may not.
    char s1[] = "ab", s2[] = "", s3[] = "cd";
    smartlist_add(sl, s1);
    smartlist_add(sl, s2);
    smartlist_add(sl, s3);
    for (digest_algorithm_t alg : all_algs) {
        SCOPED_TRACE(crypto_digest_algorithm_get_name(alg));
        char expect[DIGEST512_LEN], got[DIGEST512_LEN];
        const size_t len = crypto_digest_algorithm_get_length(alg);
        ASSERT_EQ(oneshot(alg, expect, "xabcdy"), 0);
        crypto_digest_smartlist_prefix(got, len, "x", sl, "y", alg);
        EXPECT_EQ(hex(got, len), hex(expect, len));
        ASSERT_EQ(oneshot(alg, expect, "abcd"), 0);
        // Asks for 7 bytes to check truncation, with a null suffix that must count as no suffix.
        crypto_digest_smartlist(got, 7, sl, nullptr, alg);
        EXPECT_EQ(hex(got, 7), hex(expect, 7));
    }
    char out[8];
    // An algorithm value outside the known ones must fill the output with 0xff bytes: 8 bytes read
    // as 16 "f" digits.
    crypto_digest_smartlist(out, sizeof(out), sl, "y", (digest_algorithm_t)9);
    EXPECT_EQ(hex(out, sizeof(out)), std::string(16, 'f'));
    smartlist_free(sl);
}

// Each EXPECT_DEATH statement runs in a child process, so d and e stay usable in the parent and
// are freed at the end. The empty pattern accepts whatever message the child prints.
TEST(CryptoDigestDeathTest, Misuse)
{
    char out[DIGEST512_LEN];
    EXPECT_DEATH((void)crypto_digest256(out, "a", 1, DIGEST_SHA512), "");
    EXPECT_DEATH((void)crypto_digest512(out, "a", 1, DIGEST_SHA256), "");
    EXPECT_DEATH(crypto_digest256_new(DIGEST_SHA1), "");
    EXPECT_DEATH(crypto_digest512_new(DIGEST_SHA3_256), "");
    EXPECT_DEATH(crypto_digest_algorithm_get_length((digest_algorithm_t)5), "");
    crypto_digest_t *d = crypto_digest_new();
    crypto_digest_t *e = crypto_digest256_new(DIGEST_SHA256);
    // One byte more than a SHA-1 digest. The buffer itself has room for 64, so the death must come
    // from the length check and not from an overrun.
    EXPECT_DEATH(crypto_digest_get_digest(d, out, DIGEST_LEN + 1), "");
    EXPECT_DEATH(crypto_digest_assign(d, e), "");
    // A null pointer is refused even when the length is 0.
    EXPECT_DEATH(crypto_digest_add_bytes(d, nullptr, 0), "");
    crypto_digest_free(d);
    crypto_digest_free(e);
}

TEST(CryptoDigest, HmacSha256Rfc4231)
{
    struct Case {
        std::string key, data;
        const char *hex;
    };
    const Case cases[] = {
        {repeat('\x0b', 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {repeat('\xaa', 20), repeat('\xdd', 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {byte_range(1, 25), repeat('\xcd', 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {repeat('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    // The two 131-byte keys exceed the 64-byte block and are hashed before use, while the shorter
    // keys are padded. Each row goes through the one-call form and the prepared-key form.
    for (const Case &c : cases) {
        char out[DIGEST256_LEN];
        crypto_hmac_sha256(out, c.key.data(), c.key.size(), c.data.data(), c.data.size());
        EXPECT_EQ(hex(out, sizeof(out)), c.hex) << c.data.substr(0, 20);
        /* The same key fixed in advance gives the same value, used twice. */
        crypto_hmac_sha256_key_t *k = crypto_hmac_sha256_key_new(
            reinterpret_cast<const uint8_t *>(c.key.data()), c.key.size());
        // The second round fails if the first use altered the prepared key.
        for (int use = 0; use < 2; ++use) {
            uint8_t keyed[DIGEST256_LEN];
            crypto_hmac_sha256_with_key(keyed, k,
                                        reinterpret_cast<const uint8_t *>(c.data.data()),
                                        c.data.size());
            EXPECT_EQ(hex(keyed, sizeof(keyed)), c.hex) << "fixed key, use " << use;
        }
        crypto_hmac_sha256_key_free(k);
        EXPECT_EQ(k, nullptr);
    }
    /* An empty key and an empty message are allowed. */
    char a[DIGEST256_LEN], b[DIGEST256_LEN];
    // Null pointers with zero lengths must behave like empty strings. The result is also checked
    // against a fixed value, since two equal wrong answers would pass the first comparison.
    crypto_hmac_sha256(a, nullptr, 0, nullptr, 0);
    crypto_hmac_sha256(b, "", 0, "", 0);
    EXPECT_EQ(hex(a, sizeof(a)), hex(b, sizeof(b)));
    EXPECT_EQ(hex(a, sizeof(a)),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoDigest, HkdfRfc5869)
{
    struct Case {
        std::string ikm, salt, info;
        const char *okm;
    };
    const Case cases[] = {
        {repeat('\x0b', 22), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {byte_range(0x00, 0x4f), byte_range(0x60, 0xaf), byte_range(0xb0, 0xff),
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65"
         "e"
         "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        /* Empty salt and info: HMAC under a zero-length key. */
        {repeat('\x0b', 22), "", "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const Case &c : cases) {
        const std::string want = unhex(c.okm);
        // The expected text sets the requested length. The first row has 84 digits, so 42 bytes
        // are asked for: one 32-byte block and 10 bytes of the next.
        std::vector<uint8_t> out(want.size());
        auto u = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); };
        EXPECT_EQ(crypto_expand_key_material_rfc5869_sha256(u(c.ikm), c.ikm.size(), u(c.salt),
                                                            c.salt.size(), u(c.info), c.info.size(),
                                                            out.data(), out.size()),
                  0);
        EXPECT_EQ(hex(out.data(), out.size()), c.okm);
        // HKDF uses the salt as the HMAC key of its extract step, which is why a salt can be
        // prepared as an HMAC key object. It has to live until the expansion returns.
        crypto_hmac_sha256_key_t *salt = crypto_hmac_sha256_key_new(u(c.salt), c.salt.size());
        std::vector<uint8_t> keyed(want.size());
        EXPECT_EQ(crypto_expand_key_material_rfc5869_sha256_with_salt(
                      salt, u(c.ikm), c.ikm.size(), u(c.info), c.info.size(), keyed.data(),
                      keyed.size()),
                  0);
        EXPECT_EQ(hex(keyed.data(), keyed.size()), c.okm);
        crypto_hmac_sha256_key_free(salt);
    }
}

/* The fixed-salt expansion against the library's HKDF at the lengths where blocks begin and end,
 * with salts shorter than, equal to and longer than a hash block. */
TEST(CryptoDigest, HkdfWithFixedSaltMatchesLibraryAtBlockEdges)
{
    auto u = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); };
    const std::string ikm = byte_range(0x10, 0x7f);
    const std::string info(CRYPTO_RFC5869_MAX_INFO, 'q');
    // 64 is the longest salt that is used as it stands; 65 is the first that has to be hashed
    // down.
    const size_t salt_lens[] = {0, 36, 64, 65, 200};
    // The lengths lie around the 32-byte output blocks: 31, 32 and 33 at the first edge, 64 at the
    // end of the second block, and 97 one byte into the fourth.
    const size_t out_lens[] = {0, 1, 31, 32, 33, 64, 92, 97, CRYPTO_RFC5869_MAX_KEY_OUT};
    for (size_t sl : salt_lens) {
        // The fill byte varies with the length: 65 % 7 is 2, giving 0x42, and 200 % 7 is 4, giving
        // 0x44.
        const std::string salt(sl, (char)(0x40 + sl % 7));
        // One prepared salt serves all the output lengths, so a call that changed it would break a
        // later round.
        crypto_hmac_sha256_key_t *k = crypto_hmac_sha256_key_new(u(salt), salt.size());
        for (size_t ol : out_lens) {
            // The spare byte acts as a guard behind the output. It also keeps data() pointing at
            // real storage when ol is 0.
            std::vector<uint8_t> want(ol + 1, 0xee), got(ol + 1, 0xee);
            ASSERT_EQ(crypto_expand_key_material_rfc5869_sha256(u(ikm), ikm.size(), u(salt),
                                                                salt.size(), u(info), info.size(),
                                                                want.data(), ol),
                      0);
            ASSERT_EQ(crypto_expand_key_material_rfc5869_sha256_with_salt(
                          k, u(ikm), ikm.size(), u(info), info.size(), got.data(), ol),
                      0);
            /* The byte past the output is untouched by both. */
            EXPECT_EQ(want, got) << "salt " << sl << ", out " << ol;
        }
        crypto_hmac_sha256_key_free(k);
    }
}

TEST(CryptoDigest, HkdfLimitsAndEmptyKey)
{
    /* The longest output and the longest info; the first block matches a short request. */
    std::vector<uint8_t> big(CRYPTO_RFC5869_MAX_KEY_OUT), small(40);
    const std::string info(CRYPTO_RFC5869_MAX_INFO, 'i');
    // The pointer is borrowed from the string. With a literal such as u("salt") it points into a
    // temporary that lives until the end of the full expression, which covers the call but would
    // not cover storing the pointer.
    auto u = [](const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); };
    EXPECT_EQ(crypto_expand_key_material_rfc5869_sha256(u("key"), 3, u("salt"), 4, u(info),
                                                        info.size(), big.data(), big.size()),
              0);
    EXPECT_EQ(crypto_expand_key_material_rfc5869_sha256(u("key"), 3, u("salt"), 4, u(info),
                                                        info.size(), small.data(), small.size()),
              0);
    // HKDF does not mix the output length into its blocks, so a short result is a prefix of a
    // longer one. The 40 bytes cover the first block and 8 bytes of the second.
    EXPECT_EQ(memcmp(big.data(), small.data(), small.size()), 0);

    /* An empty input key is still a key: PRK = HMAC(salt, ""), T(1) = HMAC(PRK, info | 1). */
    char prk[DIGEST256_LEN], t1[DIGEST256_LEN];
    crypto_hmac_sha256(prk, "salt", 4, "", 0);
    // The three bytes are the info "ab" followed by the block counter 1. For the first block there
    // is no previous block to put in front.
    crypto_hmac_sha256(t1, prk, sizeof(prk), "ab\x01", 3);
    uint8_t out[DIGEST256_LEN];
    EXPECT_EQ(crypto_expand_key_material_rfc5869_sha256(nullptr, 0, u("salt"), 4, u("ab"), 2, out,
                                                        sizeof(out)),
              0);
    EXPECT_EQ(hex(out, sizeof(out)), hex(t1, sizeof(t1)));
}

TEST(CryptoDigestDeathTest, HkdfOverTheLimits)
{
    // One byte over the output limit. Key, salt and info are a single byte in that call, so the
    // output length is the one limit it breaks; the second call breaks just the info limit and
    // asks for 32 bytes.
    std::vector<uint8_t> out(CRYPTO_RFC5869_MAX_KEY_OUT + 1);
    const std::string info(CRYPTO_RFC5869_MAX_INFO + 1, 'i');
    const uint8_t k = 1;
    EXPECT_DEATH(
        crypto_expand_key_material_rfc5869_sha256(&k, 1, &k, 1, &k, 1, out.data(), out.size()), "");
    EXPECT_DEATH(crypto_expand_key_material_rfc5869_sha256(
                     &k, 1, &k, 1, reinterpret_cast<const uint8_t *>(info.data()), info.size(),
                     out.data(), 32),
                 "");
}

TEST(CryptoDigest, TapExpansionIsACounterOfSha1)
{
    const uint8_t key[] = {'s', 'e', 'c', 'r', 'e', 't'};
    /* Counters 0 to 4 give 100 bytes, each block SHA1(key | counter) from the library directly. */
    std::string expect;
    for (int c = 0; c < 5; ++c) {
        // One extra byte holds the counter, which follows the key directly.
        uint8_t in[sizeof(key) + 1];
        memcpy(in, key, sizeof(key));
        in[sizeof(key)] = (uint8_t)c;
        uint8_t md[DIGEST_LEN];
        ASSERT_EQ(EVP_Digest(in, sizeof(in), md, nullptr, EVP_sha1(), nullptr), 1);
        expect.append(reinterpret_cast<char *>(md), DIGEST_LEN);
    }
    // Blocks are 20 bytes: 20 ends the first, 21 starts the second, and 99 and 100 lie at the end
    // of the fifth.
    for (size_t len : {size_t(0), size_t(1), size_t(20), size_t(21), size_t(99), size_t(100)}) {
        std::vector<uint8_t> out(len + 1, 0xEE);
        ASSERT_EQ(crypto_expand_key_material_TAP(key, sizeof(key), out.data(), len), 0);
        EXPECT_EQ(hex(out.data(), len), hex(expect.data(), len)) << len;
        EXPECT_EQ(out[len], 0xEE) << "wrote past " << len;
    }
    /* The longest output runs the counter through 255. */
    std::vector<uint8_t> longest(CRYPTO_TAP_MAX_KEY_OUT);
    // Counters 0 to 255 give 256 blocks of 20 bytes, 5120 in all, so the last 20 bytes must be
    // SHA1(key | 255).
    ASSERT_EQ(crypto_expand_key_material_TAP(key, sizeof(key), longest.data(), longest.size()), 0);
    uint8_t in[sizeof(key) + 1], md[DIGEST_LEN];
    memcpy(in, key, sizeof(key));
    in[sizeof(key)] = 255;
    ASSERT_EQ(EVP_Digest(in, sizeof(in), md, nullptr, EVP_sha1(), nullptr), 1);
    EXPECT_EQ(memcmp(longest.data() + longest.size() - DIGEST_LEN, md, DIGEST_LEN), 0);
}

TEST(CryptoDigestDeathTest, TapOverTheLimit)
{
    // One byte past the limit would need counter 256, which does not fit in the single counter
    // byte.
    std::vector<uint8_t> out(CRYPTO_TAP_MAX_KEY_OUT + 1);
    const uint8_t k = 0;
    EXPECT_DEATH((void)crypto_expand_key_material_TAP(&k, 1, out.data(), out.size()), "");
}

TEST(CryptoDigest, Shake256)
{
    struct Case {
        std::string msg;
        const char *first32;
    };
    const Case cases[] = {
        {"", "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"},
        {kA3x200, "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d"},
    };
    for (const Case &c : cases) {
        crypto_xof_t *x = crypto_xof_new();
        /* Absorbed in uneven pieces. */
        for (size_t off = 0; off < c.msg.size(); off += 7) {
            // 200 bytes split into 28 pieces of 7 and one of 4. The piece at offset 133 straddles
            // the 136-byte rate. For the empty message the loop does not run, so squeezing starts
            // with nothing absorbed.
            const size_t n = std::min<size_t>(7, c.msg.size() - off);
            crypto_xof_add_bytes(x, reinterpret_cast<const uint8_t *>(c.msg.data()) + off, n);
        }
        uint8_t out[32];
        crypto_xof_squeeze_bytes(x, out, sizeof(out));
        EXPECT_EQ(hex(out, sizeof(out)), c.first32);
        crypto_xof_free(x);
    }
}

TEST(CryptoDigest, Shake256SqueezesContinueTheStream)
{
    // 1000 bytes are seven full 136-byte blocks and 48 bytes of an eighth, so the state is
    // permuted several times during output.
    const size_t total = 1000;
    std::vector<uint8_t> whole(total);
    crypto_xof_t *x = crypto_xof_new();
    crypto_xof_add_bytes(x, reinterpret_cast<const uint8_t *>(kA3x200.data()), kA3x200.size());
    crypto_xof_squeeze_bytes(x, whole.data(), whole.size());
    crypto_xof_free(x);
    EXPECT_EQ(hex(whole.data(), 32),
              "cd8a920ed141aa0407a22d59288652e9d9f1a7ee0c1e7c1ca699424da84a904d");

    /* Pieces of every size from 0 to 40 cross the 136-byte rate and the buffer growth. */
    for (size_t step = 0; step <= 40; ++step) {
        x = crypto_xof_new();
        crypto_xof_add_bytes(x, reinterpret_cast<const uint8_t *>(kA3x200.data()), kA3x200.size());
        std::vector<uint8_t> pieces(total);
        size_t off = 0;
        for (size_t k = 0; off < total; ++k) {
            // Step 0 stands for mixed sizes: k = 0 gives 0, k = 1 gives 2, k = 3 gives 3 and k =
            // 17 gives 1. Empty squeezes occur when k is a multiple of 51, and the loop still ends
            // because the sizes between are positive. The minimum trims the last piece: step 7
            // makes 142 full pieces and one of 6.
            const size_t n = std::min(total - off, step ? step : (k % 3 ? 1 : 0) + k % 17);
            crypto_xof_squeeze_bytes(x, pieces.data() + off, n);
            off += n;
        }
        EXPECT_EQ(pieces, whole) << "step " << step;
        crypto_xof_free(x);
    }
    crypto_xof_free_(nullptr);
}

TEST(CryptoDigestDeathTest, ShakeRefusesInputOnceSqueezed)
{
    crypto_xof_t *x = crypto_xof_new();
    uint8_t out[4];
    crypto_xof_squeeze_bytes(x, out, sizeof(out));
    // The first squeeze closes the input phase, even though nothing was absorbed before it, so
    // adding a single byte must abort.
    EXPECT_DEATH(crypto_xof_add_bytes(x, out, 1), "");
    crypto_xof_free(x);
}
