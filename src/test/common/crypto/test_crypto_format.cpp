/*
 * Pins down the tagged key file format and the base64 forms of digests, curve25519 keys, Ed25519
 * keys and signatures. A tagged file is a 32-byte header holding type and tag, followed by raw key
 * bytes; tests either write one through the module and inspect the bytes, or store hand-made bytes
 * and see what the reader accepts. The fixture supplies a temporary directory and removes every
 * path it handed out. The base64 tests need no files: they encode known bytes, decode them again
 * and then try texts of the wrong length or with a foreign character.
 */
#include "common/crypto/crypto_format.h"

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/util.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// Initialises the crypto library once, before the first test; gtest owns the object registered
// below.
class FormatEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(crypto_early_init(), 0); }
};
const auto *const env = ::testing::AddGlobalTestEnvironment(new FormatEnv);

// Holds the temporary directory and the list of paths to remove. Tests should get their names from
// path, since a file that isn't on the list would stay behind and keep rmdir from succeeding.
class TaggedFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place, which needs a writable array.
        char tmpl[] = "/tmp/mox_crypto_format_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        for (const auto &f : made_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // Only builds and records the name; no file is created. The ".tmp" neighbour is recorded too,
    // in case a write leaves one behind. Asking twice for the same name adds duplicates, and the
    // second unlink then just fails.
    std::string path(const char *name)
    {
        std::string p = dir_ + "/" + name;
        made_.push_back(p);
        made_.push_back(p + ".tmp");
        return p;
    }
    static void put(const std::string &p, const std::string &content)
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), (std::streamsize)content.size());
    }
    static std::string get(const std::string &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    /* A header field exactly as the file holds it: the text, zero-padded to 32 bytes. */
    static std::string header(const std::string &text)
    {
        std::string h = text;
        // Pads short text with zeros, but would also cut text longer than 32 characters without
        // notice.
        h.resize(CRYPTO_TAGGED_HEADER_LEN, '\0');
        return h;
    }

    std::string dir_;
    std::vector<std::string> made_;
};

// A pattern with 64 different values, because 7 is odd: it starts 1, 8, 15 and wraps at i = 37,
// where 260 becomes 4. Shifted or swapped key bytes would therefore show up in a comparison.
const bytes key64 = [] {
    bytes b(64);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = (uint8_t)(i * 7 + 1);
    return b;
}();

TEST_F(TaggedFile, RoundTripKeepsLayoutTagAndPrivateMode)
{
    const std::string f = path("key");
    ASSERT_EQ(crypto_write_tagged_contents_to_file(f.c_str(), "c25519v1", "onion", key64.data(),
                                                   key64.size()),
              0);
    const std::string raw = get(f);
    // Compares the entire file, 32 header bytes and 64 key bytes, so nothing may stand between or
    // after them.
    EXPECT_EQ(raw, header("== c25519v1: onion ==") +
                       std::string(reinterpret_cast<const char *>(key64.data()), key64.size()));
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    // Only the owner may read or write the file, as it can hold a secret key.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    uint8_t out[64];
    char *tag = nullptr;
    // The result counts key bytes only; the header's 32 are not included.
    EXPECT_EQ(crypto_read_tagged_contents_from_file(f.c_str(), "c25519v1", &tag, out, sizeof(out)),
              64);
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag, "onion");
    EXPECT_EQ(0, memcmp(out, key64.data(), 64));
    mox_free(tag);
}

TEST_F(TaggedFile, HeaderLimitIsThirtyOneCharacters)
{
    /* "== " + 16 + ": " + tag + " ==" is 24 + tag characters. */
    const std::string f = path("limit");
    const std::string tag7(7, 't'), tag8(8, 't');
    // Seven tag characters give 24 + 7 = 31, which leaves one zero byte as terminator. This is the
    // longest tag the writer takes for a 16-character type.
    ASSERT_EQ(crypto_write_tagged_contents_to_file(f.c_str(), "ed25519v1-public", tag7.c_str(),
                                                   key64.data(), 32),
              0);
    EXPECT_EQ(get(f).substr(0, 32), "== ed25519v1-public: ttttttt ==" + std::string(1, '\0'));
    uint8_t out[32];
    char *tag = nullptr;
    EXPECT_EQ(crypto_read_tagged_contents_from_file(f.c_str(), "ed25519v1-public", &tag, out, 32),
              32);
    EXPECT_STREQ(tag, tag7.c_str());
    mox_free(tag);

    const std::string g = path("toolong");
    // Eight give 32 and leave no room for the terminator, so the writer refuses.
    EXPECT_EQ(crypto_write_tagged_contents_to_file(g.c_str(), "ed25519v1-public", tag8.c_str(),
                                                   key64.data(), 32),
              -1);
    // The refusal must come before anything reaches the disk: neither the file nor its temporary
    // neighbour may exist.
    EXPECT_NE(access(g.c_str(), F_OK), 0);
    EXPECT_NE(access((g + ".tmp").c_str(), F_OK), 0);
}

// Tries the reader on exact header bytes, each followed by the same valid 64-byte key, so that the
// header alone decides. A tag may be empty or contain blanks and colons. The reader takes a full
// 32-character text, which the writer would not produce. The bytes after the text's terminator
// must all be zero: the last two cases put a stray byte at positions 30 and 31.
TEST_F(TaggedFile, HeaderForms)
{
    const std::string key(reinterpret_cast<const char *>(key64.data()), 64);
    struct {
        std::string hdr; /* exactly 32 bytes */
        const char *tag; /* expected tag, or null when the file is refused */
    } cases[] = {
        {header("== c25519v1: t =="), "t"},
        {header("== c25519v1:  =="), ""},
        {header("== c25519v1: a b: c =="), "a b: c"},
        /* 32 characters, no room for a terminator: still a well-formed text. */
        {"== c25519v1: 0123456789abcdef ==", "0123456789abcdef"},
        /* The separator's blank and the end's blank would be the same byte. */
        {header("== c25519v1: =="), nullptr},
        {header("== c25519v1:=="), nullptr},
        {header("== c25519v1x: t =="), nullptr},
        {header("== c25519v: t =="), nullptr},
        {header("== ed25519v1-secret: t =="), nullptr},
        {header("== c25519v1 t =="), nullptr},
        {header("=  c25519v1: t =="), nullptr},
        {header("== c25519v1: t = "), nullptr},
        {header("== c25519v1: t ="), nullptr},
        {header("c25519v1: t"), nullptr},
        {header(""), nullptr},
        /* Something after the text's terminator. */
        {header("== c25519v1: t ==").replace(30, 1, "x"), nullptr},
        {std::string("== c25519v1: t ==\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 32), nullptr},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(c.hdr.size(), 32u);
        // Every case reuses one name; put truncates the file, so nothing is left over from the
        // case before.
        const std::string f = path("forms");
        put(f, c.hdr + key);
        uint8_t out[64];
        // A non-null marker, never dereferenced, so a null tag afterwards must have been set by
        // the reader.
        char *tag = reinterpret_cast<char *>(1);
        errno = 0;
        const ssize_t n =
            crypto_read_tagged_contents_from_file(f.c_str(), "c25519v1", &tag, out, sizeof(out));
        if (c.tag) {
            EXPECT_EQ(n, 64) << c.hdr;
            ASSERT_NE(tag, nullptr);
            EXPECT_STREQ(tag, c.tag);
        } else {
            EXPECT_EQ(n, -1) << c.hdr;
            EXPECT_EQ(errno, EINVAL) << c.hdr;
            EXPECT_EQ(tag, nullptr);
        }
        mox_free(tag);
    }
}

// The file has the right size, 32 + 64 bytes, and starts with exactly the type that is asked for.
// The refusal therefore comes from the missing separator, tag and end.
TEST_F(TaggedFile, TypeTooLongForAnyHeaderIsRefused)
{
    /* 3 + 29 characters of type leave no room for anything else. */
    const std::string type(29, 'x');
    const std::string f = path("longtype");
    put(f, "== " + type + std::string(64, '\0'));
    uint8_t out[64];
    char *tag = nullptr;
    EXPECT_EQ(crypto_read_tagged_contents_from_file(f.c_str(), type.c_str(), &tag, out, 64), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(TaggedFile, KeyLengthBounds)
{
    const std::string f = path("len");
    // Stores 40 key bytes, which are then read with room for 64 and for 39. The second is one byte
    // too small, and the reader must refuse rather than cut the key short.
    ASSERT_EQ(crypto_write_tagged_contents_to_file(f.c_str(), "c25519v1", "x", key64.data(), 40),
              0);
    uint8_t out[64];
    char *tag = nullptr;
    /* Fewer key bytes than room: read with the shorter count. */
    EXPECT_EQ(crypto_read_tagged_contents_from_file(f.c_str(), "c25519v1", &tag, out, 64), 40);
    mox_free(tag);
    /* More key bytes than room: refused. */
    EXPECT_EQ(crypto_read_tagged_contents_from_file(f.c_str(), "c25519v1", &tag, out, 39), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tag, nullptr);
    /* A header and nothing else is a file with no key bytes. */
    ASSERT_EQ(crypto_write_tagged_contents_to_file(f.c_str(), "c25519v1", "x", nullptr, 0), 0);
    // Zero is a successful read here and differs from -1. A caller that needs a fixed key length
    // has to compare the count itself.
    EXPECT_EQ(crypto_read_tagged_contents_from_file(f.c_str(), "c25519v1", &tag, out, 64), 0);
    EXPECT_STREQ(tag, "x");
    mox_free(tag);
}

// Complements the sweep over Ed25519 files, where every cut is refused. This reader knows no
// expected key length, so it refuses only a damaged header.
TEST_F(TaggedFile, TruncationSweep)
{
    const std::string full = header("== c25519v1: sweep ==") +
                             std::string(reinterpret_cast<const char *>(key64.data()), 64);
    for (size_t len = 0; len < full.size(); ++len) {
        const std::string f = path("sweep");
        put(f, full.substr(0, len));
        uint8_t out[64];
        char *tag = nullptr;
        errno = 0;
        const ssize_t n =
            crypto_read_tagged_contents_from_file(f.c_str(), "c25519v1", &tag, out, sizeof(out));
        // The border is the 32-byte header. A length of 31 is refused, 32 gives no key bytes and
        // 40 gives the first 8.
        if (len < CRYPTO_TAGGED_HEADER_LEN) {
            EXPECT_EQ(n, -1) << len;
            EXPECT_EQ(errno, EINVAL) << len;
            EXPECT_EQ(tag, nullptr);
        } else {
            ASSERT_EQ(n, (ssize_t)(len - CRYPTO_TAGGED_HEADER_LEN)) << len;
            EXPECT_EQ(0, memcmp(out, key64.data(), (size_t)n));
            EXPECT_STREQ(tag, "sweep");
        }
        mox_free(tag);
    }
}

// A file that doesn't exist is reported through errno alone, with a null tag and no warning in the
// log.
TEST_F(TaggedFile, MissingFileKeepsReaderErrorAndDoesNotWarn)
{
    log_capture logs;
    uint8_t out[64];
    char *tag = reinterpret_cast<char *>(1);
    // path only makes the name, so the file really is absent.
    const std::string f = path("absent");
    errno = 0;
    EXPECT_EQ(crypto_read_tagged_contents_from_file(f.c_str(), "c25519v1", &tag, out, 64), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(tag, nullptr);
    EXPECT_EQ(logs.count_at(LOG_WARN), 0);
}

TEST(Base64Forms, DigestsAreUnpadded)
{
    char zeros[DIGEST256_LEN] = {0};
    char out[64];
    // Only the first 20 bytes are read. 160 bits at 6 bits a character need 27 characters; padding
    // would make it 28. The 32-byte digest below needs 43 instead of 44.
    ASSERT_EQ(digest_to_base64(out, zeros), 0);
    EXPECT_EQ(std::string(out), std::string(27, 'A'));
    ASSERT_EQ(digest256_to_base64(out, zeros), 0);
    EXPECT_EQ(std::string(out), std::string(43, 'A'));

    char d[DIGEST256_LEN];
    for (int i = 0; i < DIGEST256_LEN; ++i)
        d[i] = (char)(0xff - i);
    // Sized for the longer digest and used for both, so the first comparison covers only
    // DIGEST_LEN bytes.
    char back[DIGEST256_LEN];
    ASSERT_EQ(digest_to_base64(out, d), 0);
    EXPECT_EQ(strlen(out), (size_t)BASE64_DIGEST_LEN);
    ASSERT_EQ(digest_from_base64(back, out), 0);
    EXPECT_EQ(0, memcmp(back, d, DIGEST_LEN));
    ASSERT_EQ(digest256_to_base64(out, d), 0);
    EXPECT_EQ(strlen(out), (size_t)BASE64_DIGEST256_LEN);
    ASSERT_EQ(digest256_from_base64(back, out), 0);
    EXPECT_EQ(0, memcmp(back, d, DIGEST256_LEN));
}

// Each text goes to both decoders, with the expected result for the 20-byte and the 32-byte digest
// side by side. One padding sign is optional, but every other difference in length is refused, and
// so is a text of the right length with a character outside the alphabet.
TEST(Base64Forms, DigestDecodersNeedExactLengths)
{
    const std::string d20 = std::string(27, 'A'), d32 = std::string(43, 'A');
    struct {
        std::string in;
        int r20, r32;
    } cases[] = {
        {d20, 0, -1},
        {d20 + "=", 0, -1},
        {d20.substr(0, 26), -1, -1},
        {d20 + "A", -1, -1},
        {d32, -1, 0},
        {d32 + "=", -1, 0},
        {d32.substr(0, 42), -1, -1},
        {d32 + "AA", -1, -1},
        {d20.substr(0, 26) + "!", -1, -1},
        {"", -1, -1},
        {std::string(400, 'A'), -1, -1},
    };
    for (const auto &c : cases) {
        char out[DIGEST256_LEN];
        memset(out, 0x5a, sizeof(out));
        EXPECT_EQ(digest_from_base64(out, c.in.c_str()), c.r20) << c.in;
        EXPECT_EQ(digest256_from_base64(out, c.in.c_str()), c.r32) << c.in;
        // Both decoders write to the same buffer, so its contents can be checked only when both
        // refused.
        if (c.r20 && c.r32) {
            /* A refused text leaves the output alone. */
            for (char ch : out)
                EXPECT_EQ(ch, 0x5a);
        }
    }
}

TEST(Base64Forms, Curve25519KeyTakesBothForms)
{
    /* Alice's public key from RFC 7748, section 6.1. */
    curve25519_public_key_t k;
    ASSERT_EQ(0, base16_decode(reinterpret_cast<char *>(k.public_key), 32,
                               "8520F0098930A754748B7DDCB43EF75A0DBF3A0D26381AF4EBA4A98EAA9B4E6A",
                               64));
    char out[CURVE25519_BASE64_PADDED_LEN + 1];
    // Unlike the digests, this key is written with its padding sign: 43 characters and one "=".
    ASSERT_EQ(curve25519_public_to_base64(out, &k), 0);
    EXPECT_STREQ(out, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");

    const std::string padded = out, unpadded = padded.substr(0, 43);
    for (const std::string &in : {padded, unpadded}) {
        curve25519_public_key_t back;
        memset(&back, 0, sizeof(back));
        ASSERT_EQ(curve25519_public_from_base64(&back, in.c_str()), 0) << in;
        EXPECT_EQ(0, memcmp(back.public_key, k.public_key, 32));
    }
    // Three of these texts have the padded form's length of 44 but lack its shape: an extra
    // letter, a foreign character, or two padding signs after 42 letters. Checking the length
    // alone would not refuse them.
    for (const std::string &in : {unpadded.substr(0, 42), padded + "=", unpadded + "A",
                                  unpadded + "!", unpadded.substr(0, 42) + "==", std::string("")}) {
        curve25519_public_key_t back;
        EXPECT_EQ(curve25519_public_from_base64(&back, in.c_str()), -1) << in;
    }
}

TEST(Base64Forms, Ed25519KeyAndSignature)
{
    ed25519_public_key_t pk;
    for (int i = 0; i < 32; ++i)
        pk.pubkey[i] = (uint8_t)(i * 13);
    // Sized for the longer of the two texts, the signature, and then used for the key as well.
    char out[ED25519_SIG_BASE64_LEN + 1];
    ASSERT_EQ(ed25519_public_to_base64(out, &pk), 0);
    EXPECT_EQ(strlen(out), (size_t)ED25519_BASE64_LEN);
    EXPECT_EQ(strchr(out, '='), nullptr);
    ed25519_public_key_t pk2;
    ASSERT_EQ(ed25519_public_from_base64(&pk2, out), 0);
    EXPECT_TRUE(ed25519_pubkey_eq(&pk, &pk2));

    ed25519_signature_t sig;
    for (int i = 0; i < 64; ++i)
        sig.sig[i] = (uint8_t)(0xff - 3 * i);
    ASSERT_EQ(ed25519_signature_to_base64(out, &sig), 0);
    // 64 bytes are 512 bits, which need 86 characters without padding.
    EXPECT_EQ(strlen(out), (size_t)ED25519_SIG_BASE64_LEN);
    EXPECT_EQ(strchr(out, '='), nullptr);
    ed25519_signature_t sig2;
    ASSERT_EQ(ed25519_signature_from_base64(&sig2, out), 0);
    EXPECT_EQ(0, memcmp(sig.sig, sig2.sig, 64));

    const std::string good = out;
    /* Every shorter prefix is refused, as are longer, padded and damaged texts. */
    for (size_t len = 0; len < good.size(); ++len)
        EXPECT_EQ(ed25519_signature_from_base64(&sig2, good.substr(0, len).c_str()), -1) << len;
    // The last two texts have the correct length of 86, so they must be refused for their
    // characters.
    for (const std::string &in :
         {good + "A", good + "==", good.substr(0, 85) + "!", good.substr(0, 84) + "=="}) {
        EXPECT_EQ(ed25519_signature_from_base64(&sig2, in.c_str()), -1) << in;
    }
}

} // namespace
