/*
 * Runs the parsers for v2 service descriptors, introduction point lists and client key files
 * against text built by the support writers. Points are written as a plaintext block, encrypted in
 * some tests, and wrapped in a signed descriptor; parse() takes the descriptor apart, decrypt()
 * opens the block and the point parser fills the record's list. Refusals are mostly tables of
 * inputs with one fault each, where the expected log message shows which check answered. Other
 * tests cut valid text at successive lengths, and the client key tests work on a map owned by
 * their fixture.
 */
#include "or/rend/rendparse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/extend_info_st.h"
#include "or/or.h"
#include "or/rend/rendcommon.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/rend_writer.h"

namespace
{

/* The client map hashes its keys. */
class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
};
// Registered while globals are initialized, so that the crypto set-up runs before the first test.
// GoogleTest owns the object; the pointer exists only to give the call a place at namespace scope.
[[maybe_unused]] ::testing::Environment *const crypto_env =
    ::testing::AddGlobalTestEnvironment(new CryptoEnv);

using desc_ptr =
    std::unique_ptr<rend_service_descriptor_t, c_deleter<rend_service_descriptor_free_>>;

const std::string COOKIE_A(16, '\x11'), COOKIE_B(16, '\x22'), COOKIE_C(16, '\x33');

/* The outcome of one descriptor parse. */
struct parse_result {
    int r = -1;
    // Owns the record, so a test may stop at a failed ASSERT without leaking it.
    desc_ptr desc;
    std::string id;    /* 20 bytes */
    std::string intro; /* the copied block */
    bool has_intro = false;
    size_t encoded_size = 0;
    // Points into the text given to parse(), so it may be used only while that string is alive.
    const char *next = nullptr;
};

parse_result parse(const std::string &text, int as_hsdir = 0)
{
    parse_result out;
    rend_service_descriptor_t *d = nullptr;
    char id[DIGEST_LEN] = {0};
    char *intro = nullptr;
    size_t intro_size = 0;
    out.r = rend_parse_v2_service_descriptor(&d, id, &intro, &intro_size, &out.encoded_size,
                                             &out.next, text.c_str(), as_hsdir);
    // Ownership is taken before any check, whatever the parser returned. d keeps its value and
    // serves below only to tell whether a record came back.
    out.desc.reset(d);
    out.id.assign(id, DIGEST_LEN);
    if (intro) {
        out.has_intro = true;
        // Copied by length, since an encrypted block is binary and may hold zero bytes.
        out.intro.assign(intro, intro_size);
    }
    EXPECT_TRUE(out.r == 0 || (!d && !intro)) << "a failed parse leaves no record";
    mox_free(intro);
    return out;
}

std::vector<rend_test_intro> two_points()
{
    std::vector<rend_test_intro> pts = {rend_test_intro_for(1), rend_test_intro_for(3)};
    // The second point gets its own address and port, so that mixed-up points are noticed and
    // "onion-port 443" can be found in the block by text.
    pts[1].address = "198.51.100.7";
    pts[1].port = "443";
    return pts;
}

// Key 0 of the pool is the service's permanent key. It signs the descriptor and the descriptor ID
// is derived from it, so a test that changes the key gets another ID as well.
rend_test_desc base_desc(const std::string &block)
{
    rend_test_desc d;
    d.permanent_key = doc_pooled_key(0);
    d.intro_block = block;
    return d;
}

/* Parses a plaintext block into a fresh descriptor record. */
int parse_points(const std::string &block, desc_ptr *holder)
{
    // Any record already in holder is freed and replaced by a zeroed one, so a holder can be used
    // again without keeping points from an earlier block. Returns the parser's result: the number
    // of points, or -1.
    holder->reset(static_cast<rend_service_descriptor_t *>(
        mox_malloc_zero(sizeof(rend_service_descriptor_t))));
    return rend_parse_introduction_points(holder->get(), block.data(), block.size());
}

/* Decrypts block with cookie; the plaintext, or "FAIL". */
std::string decrypt(const std::string &block, const std::string &cookie)
{
    // The cookie is passed without a length, so it must be 16 bytes long. On failure the output
    // pointer has to stay null; on success the buffer is the caller's to free.
    char *out = nullptr;
    size_t len = 0;
    if (rend_decrypt_introduction_points(&out, &len, cookie.data(), block.data(), block.size()) <
        0) {
        EXPECT_EQ(nullptr, out);
        return "FAIL";
    }
    // The plaintext has a terminating zero that len does not count.
    EXPECT_EQ('\0', out[len]);
    std::string s(out, len);
    mox_free(out);
    return s;
}

TEST(RendParse, PlainDescriptorAndItsIntroductionPoints)
{
    const std::vector<rend_test_intro> pts = two_points();
    const std::string block = rend_test_intro_points(pts);
    rend_test_desc d = base_desc(block);
    const std::string text = rend_test_descriptor(d);

    log_capture cap;
    parse_result p = parse(text);
    ASSERT_EQ(0, p.r);
    EXPECT_EQ(0, cap.count_at(LOG_WARN));
    EXPECT_EQ(2, p.desc->version);
    // Version n sets bit n, so the list "2,3" becomes 4 + 8 = 12.
    EXPECT_EQ((1 << 2) | (1 << 3), p.desc->protocols);
    time_t when = 0;
    ASSERT_EQ(0, parse_iso_time("2015-06-01 12:00:00", &when));
    EXPECT_EQ(when, p.desc->timestamp);
    EXPECT_TRUE(crypto_pk_eq_keys(p.desc->pk, doc_pooled_key(0)));
    // The descriptor carries only the public half, so the parsed key equals the pooled one but
    // cannot sign.
    EXPECT_FALSE(crypto_pk_key_is_private(p.desc->pk));
    EXPECT_EQ(rend_test_desc_id(doc_pooled_key(0), d.secret_id_part), rend_test_base32(p.id));
    EXPECT_EQ(text.size(), p.encoded_size);
    // With nothing after the descriptor, next points at the terminating zero of the text.
    EXPECT_EQ(text.c_str() + text.size(), p.next);
    ASSERT_TRUE(p.has_intro);
    EXPECT_EQ(block, p.intro);

    ASSERT_EQ(2, rend_parse_introduction_points(p.desc.get(), p.intro.data(), p.intro.size()));
    for (int i = 0; i < 2; ++i) {
        const auto *ip = smartlist_get_as<rend_intro_point_t>(p.desc->intro_nodes, i);
        const extend_info_t *info = ip->extend_info;
        // A point is identified by the digest of its onion key. The nickname is the same digest in
        // hex behind a "$", as no real nickname is known.
        const std::string digest = rend_test_key_digest(pts[i].onion_key);
        EXPECT_EQ(0, memcmp(digest.data(), info->identity_digest, DIGEST_LEN));
        char hex[HEX_DIGEST_LEN + 1];
        base16_encode(hex, sizeof(hex), digest.data(), DIGEST_LEN);
        EXPECT_EQ(std::string("$") + hex, info->nickname);
        char addr[64];
        mox_addr_to_str(addr, &info->addr, sizeof(addr), 0);
        EXPECT_EQ(pts[i].address, addr);
        EXPECT_EQ(std::stoi(pts[i].port), info->port);
        EXPECT_TRUE(crypto_pk_eq_keys(info->onion_key, pts[i].onion_key));
        EXPECT_TRUE(crypto_pk_eq_keys(ip->intro_key, pts[i].service_key));
    }
}

TEST(RendParse, DescriptorsFollowOneAnother)
{
    rend_test_desc d1 = base_desc("");
    rend_test_desc d2 = base_desc("");
    // A different key lets the last check tell the second descriptor from the first.
    d2.permanent_key = doc_pooled_key(2);
    const std::string first = rend_test_descriptor(d1);
    const std::string both = first + rend_test_descriptor(d2);
    parse_result p1 = parse(both);
    ASSERT_EQ(0, p1.r);
    EXPECT_FALSE(p1.has_intro);
    // The size covers the first descriptor alone, and next points at the start of the second.
    // Parsing can go on from there as long as both is alive.
    EXPECT_EQ(first.size(), p1.encoded_size);
    ASSERT_EQ(both.c_str() + first.size(), p1.next);
    parse_result p2 = parse(p1.next);
    ASSERT_EQ(0, p2.r);
    EXPECT_TRUE(crypto_pk_eq_keys(p2.desc->pk, doc_pooled_key(2)));
}

TEST(RendParse, BasicBlockOpensForEachAuthorizedCookie)
{
    const std::string plain = rend_test_intro_points(two_points());
    std::vector<std::string> cookies = {COOKIE_A, COOKIE_B};
    const std::string block = rend_test_encrypt_basic(plain, cookies);
    // One byte for the type, one for the number of groups, sixteen entries of 20 bytes, a 16-byte
    // IV, then the ciphertext: 338 bytes before the text itself. Two clients still take a full
    // group of sixteen.
    ASSERT_EQ(2 + 16 * 20 + 16 + plain.size(), block.size());
    const std::string text = rend_test_descriptor(base_desc(block));
    parse_result p = parse(text);
    ASSERT_EQ(0, p.r);
    ASSERT_EQ(block, p.intro);

    EXPECT_EQ(plain, decrypt(p.intro, COOKIE_A));
    EXPECT_EQ(plain, decrypt(p.intro, COOKIE_B));
    log_capture cap;
    EXPECT_EQ("FAIL", decrypt(p.intro, COOKIE_C));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_REND,
                           "Could not decrypt introduction points. Please check your "
                           "authorization for this service!"));

    const std::string opened = decrypt(p.intro, COOKIE_A);
    ASSERT_EQ(2, rend_parse_introduction_points(p.desc.get(), opened.data(), opened.size()));

    /* Seventeen clients take two groups of entries. */
    for (int i = 0; i < 15; ++i)
        cookies.push_back(std::string(16, (char)(0x40 + i)));
    // The list now holds 2 + 15 = 17 cookies, one more than a group takes, so the count byte
    // becomes 2. The added bytes run from 0x40 to 0x4e and never equal COOKIE_C, which must still
    // fail.
    const std::string big = rend_test_encrypt_basic(plain, cookies);
    EXPECT_EQ(2, big[1]);
    EXPECT_EQ(plain, decrypt(big, cookies.back()));
    EXPECT_EQ("FAIL", decrypt(big, COOKIE_C));
}

TEST(RendParse, StealthBlockOpensOnlyForItsCookie)
{
    const std::string plain = rend_test_intro_points(two_points());
    const std::string block = rend_test_encrypt_stealth(plain, COOKIE_A);
    parse_result p = parse(rend_test_descriptor(base_desc(block)));
    ASSERT_EQ(0, p.r);
    const std::string opened = decrypt(p.intro, COOKIE_A);
    ASSERT_EQ(plain, opened);
    desc_ptr holder;
    EXPECT_EQ(2, parse_points(opened, &holder));

    /* A wrong cookie gives bytes that hold no introduction point at all. */
    const std::string garbage = decrypt(p.intro, COOKIE_B);
    // A stealth block has no client entries to compare a cookie with, so decryption itself cannot
    // notice a wrong one: it succeeds and returns as many bytes as the real text.
    ASSERT_EQ(plain.size(), garbage.size());
    EXPECT_NE(plain, garbage);
    // Text without any introduction point counts as zero points, not as an error. The caller has
    // to look at the number to see that the cookie was wrong.
    EXPECT_EQ(0, parse_points(garbage, &holder));
    EXPECT_EQ(0, smartlist_len(holder->intro_nodes));
}

TEST(RendParse, DecryptionBoundsAndForms)
{
    const std::string plain = "introduction-point x\n";
    const std::string key(16, '\x55'), iv(16, '\x66');
    // The header is 2 + 320 + 16 = 338 bytes, which the truncated cases below cut against.
    const std::string one_group =
        rend_test_basic_block(plain, key, iv, {rend_test_basic_entry(COOKIE_A, iv, key)}, 1);
    /* An entry with the right client id but another session key comes first: its text is
     * refused and the next entry with that id is tried. */
    const std::string decoy =
        rend_test_basic_block(plain, key, iv,
                              {rend_test_basic_entry(COOKIE_A, iv, std::string(16, '\x77')),
                               rend_test_basic_entry(COOKIE_A, iv, key)},
                              1);
    // Without a group there is no entry to match, so this ends like a wrong cookie and not like a
    // short block.
    const std::string zero_groups = rend_test_basic_block(plain, key, iv, {}, 0);
    /* More than 127 groups: the count byte is read unsigned. */
    const std::string many_groups =
        rend_test_basic_block(plain, key, iv, {rend_test_basic_entry(COOKIE_A, iv, key)}, 130);
    struct {
        const char *what;
        std::string block;
        std::string result;
        // A null pointer means that no warning at all may be logged. The decoy case has both a
        // warning and a good result, because the failed first entry is reported before the second
        // one opens the block.
        const char *warning;
    } cases[] = {
        {"empty", "", "FAIL", "is too small"},
        {"one byte", "\x01", "FAIL", "is too small"},
        {"basic", one_group, plain, nullptr},
        /* Long enough to decrypt, but one byte cannot start a list of points. */
        {"basic, one ciphertext byte", one_group.substr(0, 2 + 320 + 16 + 1), "FAIL",
         "don't look like we could parse them"},
        {"basic, no ciphertext", one_group.substr(0, 2 + 320 + 16), "FAIL", "is too small"},
        {"basic, decoy entry first", decoy, plain, "don't look like we could parse them"},
        {"basic, no groups", zero_groups, "FAIL", "Please check your authorization"},
        {"basic, 130 groups", many_groups, plain, nullptr},
        {"basic, 255 groups, short", std::string("\x01\xff") + std::string(400, 'a'), "FAIL",
         "is too small"},
        {"stealth, 17 bytes", std::string("\x02") + std::string(16, 'a'), "FAIL", "is too small"},
        {"unknown type", std::string("\x03\x00", 2), "FAIL",
         "Unknown authorization type number: 3"},
    };
    // The sizes sit on the bounds. A basic block of 338 bytes is too small and one of 339 gets as
    // far as decryption. 255 groups would need 81600 bytes of entries where the block has 402
    // bytes in all. A stealth block needs 18: type, IV and one byte.
    for (const auto &c : cases) {
        log_capture cap;
        EXPECT_EQ(c.result, decrypt(c.block, COOKIE_A)) << c.what;
        if (c.warning) {
            EXPECT_EQ(1, cap.count(LOG_WARN, LD_REND, c.warning)) << c.what;
        } else {
            EXPECT_EQ(0, cap.count_at(LOG_WARN)) << c.what;
        }
    }
    /* 18 bytes of stealth block: an IV and one byte. */
    EXPECT_EQ(1u, decrypt(std::string("\x02") + std::string(17, 'a'), COOKIE_A).size());
}

/* Replaces the first occurrence of from in text. */
std::string replace(std::string text, const std::string &from, const std::string &to)
{
    const size_t at = text.find(from);
    // A pattern that is not there would leave the text valid and the case pointless, so it is
    // reported here and not only as an unexpected parse result.
    EXPECT_NE(std::string::npos, at) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

TEST(RendParse, BadDescriptorsAreRefused)
{
    rend_test_desc d = base_desc(rend_test_intro_points(two_points()));
    const std::string unsigned_text = rend_test_descriptor_unsigned(d);
    const std::string good = rend_test_sign(unsigned_text, d.permanent_key);
    crypto_pk_t *key = d.permanent_key;
    const std::string id = rend_test_desc_id(key, d.secret_id_part);
    // Signs again after the change, so that the signature is valid and the changed field is what
    // gets refused. The cases that edit good directly either fail before the signature is checked
    // or are meant to fail at it.
    auto resigned = [&](const std::string &from, const std::string &to) {
        return rend_test_sign(replace(unsigned_text, from, to), key);
    };
    rend_test_desc other_id = d;
    // The declared ID is well formed and covered by a good signature, but belongs to another
    // secret part. Only computing the ID again from the key can find it.
    other_id.desc_id = rend_test_desc_id(key, std::string(20, 'x'));
    rend_test_desc big_key = d;
    big_key.permanent_key = nullptr;
    crypto_pk_t *k2048 = crypto_pk_new();
    // The tokenizer insists on the expected key size, so a valid descriptor signed with 2048 bits
    // is refused before its signature matters.
    ASSERT_EQ(0, crypto_pk_generate_key_with_bits(k2048, 2048));
    big_key.permanent_key = k2048;
    rend_test_desc bad_type = d;
    bad_type.intro_block_type = "SECRET";

    struct {
        const char *what;
        std::string text;
        // Severity and domain are compared too. A text that does not begin like a descriptor is
        // logged at LOG_INFO, the other refusals at LOG_WARN, and the object type and signature
        // messages come under LD_DIR.
        int severity;
        log_domain_mask_t domain;
        const char *message;
    } cases[] = {
        {"no start", "version 2\n" + good, LOG_INFO, LD_REND,
         "Descriptor does not start correctly."},
        {"no signature line", replace(unsigned_text, "signature\n", ""), LOG_WARN, LD_REND,
         "Couldn't compute descriptor hash."},
        {"tokenizer", replace(good, "version 2\n", "version 2\nversion 2\n"), LOG_WARN, LD_REND,
         "Error tokenizing descriptor."},
        {"key size", rend_test_descriptor(big_key), LOG_WARN, LD_REND,
         "Error tokenizing descriptor."},
        {"short id", resigned(id, id.substr(1)), LOG_WARN, LD_REND, "Invalid descriptor ID: '"},
        {"upper-case id", resigned(id, "A" + id.substr(1)), LOG_WARN, LD_REND,
         "Invalid descriptor ID: 'A"},
        {"version", resigned("version 2", "version 3"), LOG_WARN, LD_REND,
         "Unrecognized descriptor version: 3"},
        {"version word", resigned("version 2", "version two"), LOG_WARN, LD_REND,
         "Unrecognized descriptor version: two"},
        {"secret part", resigned("secret-id-part ", "secret-id-part a"), LOG_WARN, LD_REND,
         "Invalid secret ID part: '"},
        {"time", resigned("2015-06-01 12:00:00", "2015-13-01 12:00:00"), LOG_WARN, LD_REND,
         "Invalid publication time: '2015-13-01 12:00:00'"},
        {"object type", rend_test_descriptor(bad_type), LOG_WARN, LD_DIR,
         "Bad object type: introduction points should be of type MESSAGE"},
        {"changed after signing", replace(good, "protocol-versions 2,3", "protocol-versions 2,4"),
         LOG_WARN, LD_DIR, "signature does not match"},
        {"signed by another key", rend_test_sign(unsigned_text, doc_pooled_key(4)), LOG_WARN,
         LD_DIR, "Error reading v2 rendezvous service descriptor: invalid signature."},
        {"declared id of another key", rend_test_descriptor(other_id), LOG_WARN, LD_REND,
         "Parsed descriptor ID does not match computed descriptor ID."},
    };
    // A 20-byte ID is 32 base32 characters, so the short one has 31 and the secret part with an
    // extra "a" has 33. The upper-case case keeps the length and breaks only the alphabet.
    for (const auto &c : cases) {
        log_capture cap;
        EXPECT_EQ(-1, parse(c.text).r) << c.what;
        EXPECT_EQ(1, cap.count(c.severity, c.domain, c.message)) << c.what;
    }
    crypto_pk_free(k2048);
}

TEST(RendParse, PublicationTimeAndProtocolForms)
{
    rend_test_desc d = base_desc("");
    d.publication_time = "2015-06-01 12:00:00 trailing";
    // Only numbers from 0 to 15 set a bit; 16, the word and the empty item are passed over without
    // failing the parse. The result is 1 + 4 + 8 + 32768 = 32781.
    d.protocol_versions = "2,3,16,word,,15,0";
    const std::string text = rend_test_descriptor(d);
    parse_result lenient = parse(text, 0);
    ASSERT_EQ(0, lenient.r);
    EXPECT_EQ((1 << 0) | (1 << 2) | (1 << 3) | (1 << 15), lenient.desc->protocols);
    log_capture cap;
    // The same text that passes with as_hsdir 0 is refused with 1: text after the publication time
    // is tolerated only in the lenient mode.
    EXPECT_EQ(-1, parse(text, 1).r);
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_REND, "Invalid publication time"));
}

TEST(RendParse, EmptyProtocolListMeansNone)
{
    rend_test_desc d = base_desc("");
    d.protocol_versions = "";
    std::string text = rend_test_descriptor_unsigned(d);
    const std::string from = "protocol-versions \n", to = "protocol-versions\n";
    ASSERT_NE(std::string::npos, text.find(from));
    // The writer leaves a space after the keyword. It is removed before signing, so the line
    // carries no argument at all and the signature still fits.
    text.replace(text.find(from), from.size(), to);
    parse_result p = parse(rend_test_sign(text, d.permanent_key), 1);
    ASSERT_EQ(0, p.r);
    EXPECT_EQ(0, p.desc->protocols);
    /* Two lists on one line are still refused. */
    d.protocol_versions = "2 3";
    // The space makes two arguments out of "2 3", while the line may have one at most.
    EXPECT_EQ(-1, parse(rend_test_descriptor(d), 1).r);
}

TEST(RendParse, DescriptorSizeLimit)
{
    rend_test_desc d = base_desc("");
    d.extra_lines = {"padding x\n"};
    // Measured with a single "x" of padding, which the next step replaces.
    const size_t base = rend_test_descriptor(d).size();
    ASSERT_LT(base, (size_t)REND_DESC_MAX_SIZE);
    // The + 1 makes up for the "x" already counted in base. With a base of 1000, 19481 letters
    // replace one: 999 + 19481 = 20480, exactly the limit, which is still accepted.
    d.extra_lines = {"padding " + std::string(REND_DESC_MAX_SIZE - base + 1, 'x') + "\n"};
    const std::string exact = rend_test_descriptor(d);
    ASSERT_EQ((size_t)REND_DESC_MAX_SIZE, exact.size());
    EXPECT_EQ(0, parse(exact).r);

    // Position 8 is just after "padding ", so the descriptor grows by one byte, to 20481.
    d.extra_lines[0].insert(8, "x");
    log_capture cap;
    EXPECT_EQ(-1, parse(rend_test_descriptor(d)).r);
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_REND,
                           "Descriptor length is 20481 which exceeds maximum rendezvous "
                           "descriptor size of 20480 bytes."));
    // The length is checked before the text is tokenized, so an oversized descriptor costs no
    // further parsing.
    EXPECT_EQ(0, cap.count(LOG_WARN, LD_REND, "Error tokenizing"));
}

TEST(RendParse, BadIntroductionPoints)
{
    // Changes the second point only. The first one stays valid, which lets the loop check what a
    // failure leaves behind.
    auto with = [](void (*change)(rend_test_intro &)) {
        std::vector<rend_test_intro> pts = two_points();
        change(pts[1]);
        return rend_test_intro_points(pts);
    };
    const std::string good = rend_test_intro_points(two_points());
    struct {
        const char *what;
        std::string block;
        const char *message;
    } cases[] = {
        {"ipv6", with([](rend_test_intro &p) { p.address = "2001:db8::1"; }),
         "Introduction point address was not ipv4."},
        {"address", with([](rend_test_intro &p) { p.address = "300.1.2.3"; }),
         "Could not parse introduction point address."},
        {"short identifier", with([](rend_test_intro &p) { p.identifier.pop_back(); }),
         "Identity digest contains illegal characters"},
        {"identifier characters", with([](rend_test_intro &p) { p.identifier[0] = '1'; }),
         "Identity digest contains illegal characters"},
        {"port 0", with([](rend_test_intro &p) { p.port = "0"; }),
         "Introduction point onion port 0 is invalid"},
        {"port 65536", with([](rend_test_intro &p) { p.port = "65536"; }),
         "Introduction point onion port 65536 is invalid"},
        {"onion key exponent", with([](rend_test_intro &p) { p.onion_key = rend_test_key_e3(); }),
         "Introduction point's onion key had invalid exponent."},
        {"service key exponent",
         with([](rend_test_intro &p) { p.service_key = rend_test_key_e3(); }),
         "Introduction point key had invalid exponent."},
        {"missing line", replace(good, "onion-port 443\n", ""),
         "Error tokenizing introduction point"},
    };
    for (const auto &c : cases) {
        log_capture cap;
        desc_ptr holder;
        // A return of -1 does not empty the list: points read before the bad one remain in the
        // record, and a caller that gives up has to free them with it.
        EXPECT_EQ(-1, parse_points(c.block, &holder)) << c.what;
        EXPECT_EQ(1, cap.count(LOG_WARN, LD_REND, c.message)) << c.what;
        /* The point before the bad one stays. */
        EXPECT_EQ(1, smartlist_len(holder->intro_nodes)) << c.what;
    }
    log_capture cap;
    desc_ptr holder;
    EXPECT_EQ(-1, parse_points("", &holder));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_REND, "Empty or zero size introduction point list"));
}

TEST(RendParse, TruncatedDocumentsNeverParse)
{
    const std::vector<rend_test_intro> pts = two_points();
    const std::string block = rend_test_intro_points(pts);
    const std::string text =
        rend_test_descriptor(base_desc(rend_test_encrypt_basic(block, {COOKIE_A})));
    /* Dropping only the last line feed leaves a complete document. */
    for (size_t len = 0; len + 1 < text.size(); ++len)
        ASSERT_EQ(-1, parse(text.substr(0, len)).r) << len;
    // The loop stops at size - 2, so this is the one shorter length that must parse.
    EXPECT_EQ(0, parse(text.substr(0, text.size() - 1)).r);

    // Searching from offset 1 skips the keyword at the very start, so this is where the second
    // point begins and the first one ends.
    const size_t first_end = block.find("introduction-point ", 1);
    for (size_t len = 0; len < block.size(); ++len) {
        desc_ptr holder;
        const int r = parse_points(block.substr(0, len), &holder);
        /* A prefix ending inside a point fails; one ending between points has fewer. */
        ASSERT_TRUE(r == -1 || r == 0 || r == 1 || (r == 2 && len + 1 == block.size())) << len;
        // One point may be reported only when the prefix holds the whole first point, give or take
        // its final line feed. Anything shorter that returned 1 would be a point with missing
        // fields.
        if (r == 1) {
            ASSERT_GE(len + 1, first_end) << len;
        }
    }
}

/* ---- Client keys ---- */

class ClientKeys : public ::testing::Test
{
  protected:
    // Frees the clients together with the map. It also runs after a failed ASSERT, so the tests
    // need no clean-up of their own.
    void TearDown() override { strmap_free(map, rend_authorized_client_strmap_item_free); }
    const rend_authorized_client_t *get(const char *name)
    {
        return static_cast<const rend_authorized_client_t *>(strmap_get(map, name));
    }
    // GoogleTest builds a new fixture for each test, so each starts with an empty map. A test that
    // parses several texts has to free and renew it between them, or names left over would count
    // as duplicates.
    strmap_t *map = strmap_new();
};

TEST_F(ClientKeys, EntriesFillTheMap)
{
    // The comment and the blank line must be skipped, and "bob+b_-9" uses the punctuation that a
    // client name may contain.
    const std::string text = "# the service's clients\n\n" +
                             rend_test_client_keys_entry("alice", COOKIE_A, nullptr) +
                             rend_test_client_keys_entry("bob+b_-9", COOKIE_B, doc_pooled_key(5)) +
                             rend_test_client_keys_entry("carol", COOKIE_C, nullptr);
    log_capture cap;
    ASSERT_EQ(3, rend_parse_client_keys(map, text.c_str()));
    EXPECT_EQ(0, cap.count_at(LOG_WARN));
    ASSERT_NE(nullptr, get("alice"));
    EXPECT_EQ(0, memcmp(COOKIE_A.data(), get("alice")->descriptor_cookie, 16));
    // An entry without a client-key line leaves the pointer null, so users of the record must test
    // it.
    EXPECT_EQ(nullptr, get("alice")->client_key);
    ASSERT_NE(nullptr, get("bob+b_-9"));
    EXPECT_EQ(0, memcmp(COOKIE_B.data(), get("bob+b_-9")->descriptor_cookie, 16));
    ASSERT_NE(nullptr, get("bob+b_-9")->client_key);
    EXPECT_TRUE(crypto_pk_key_is_private(get("bob+b_-9")->client_key));
    EXPECT_TRUE(crypto_pk_eq_keys(doc_pooled_key(5), get("bob+b_-9")->client_key));
    EXPECT_STREQ("carol", get("carol")->client_name);
}

TEST_F(ClientKeys, DuplicateNameIsSkipped)
{
    const std::string text = rend_test_client_keys_entry("alice", COOKIE_A, nullptr) +
                             rend_test_client_keys_entry("alice", COOKIE_B, nullptr) +
                             rend_test_client_keys_entry("carol", COOKIE_C, nullptr);
    log_capture cap;
    // A repeated name is no error. The first entry keeps its cookie, the second is dropped and not
    // counted, and parsing goes on to the third.
    ASSERT_EQ(2, rend_parse_client_keys(map, text.c_str()));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_CONFIG,
                           "HiddenServiceAuthorizeClient contains a duplicate client name: "
                           "'alice'. Ignoring."));
    EXPECT_EQ(0, memcmp(COOKIE_A.data(), get("alice")->descriptor_cookie, 16));
    EXPECT_NE(nullptr, get("carol"));
}

TEST_F(ClientKeys, BadEntriesFail)
{
    const std::string good = rend_test_client_keys_entry("alice", COOKIE_A, nullptr);
    // 16 bytes encode to 24 characters, so the extra "A" in the length case makes the 25 named in
    // its message.
    const std::string cookie_text = rend_test_cookie_base64(COOKIE_B);
    /* 23 characters and one "=": 17 bytes. */
    const std::string seventeen = std::string(23, 'B') + "=";
    struct {
        const char *what;
        std::string text;
        log_domain_mask_t domain;
        const char *message;
        // Each text begins with one good entry, which survives the failure. The number is 2 where
        // the cookie is at fault, because the client is already in the map when its cookie is
        // checked; name and tokenizer errors come earlier and leave 1.
        int left; /* entries in the map afterwards */
    } cases[] = {
        {"name too long",
         good + "client-name abcdefghijklmnopqrst\ndescriptor-cookie " + cookie_text + "\n",
         LD_CONFIG, "Illegal client name: abcdefghijklmnopqrst. (Length must be between 1 and 19",
         1},
        {"name character", good + "client-name a.b\ndescriptor-cookie " + cookie_text + "\n",
         LD_CONFIG, "Illegal client name: a.b.", 1},
        {"no cookie", good + "client-name bob\n", LD_REND, "Error tokenizing client keys file.", 1},
        {"cookie length", good + "client-name bob\ndescriptor-cookie " + cookie_text + "A\n",
         LD_REND, "Descriptor cookie has illegal length: [scrubbed] (25 characters)", 2},
        {"cookie decodes to 17 bytes",
         good + "client-name bob\ndescriptor-cookie " + seventeen + "\n", LD_REND,
         "Descriptor cookie contains illegal characters: [scrubbed]", 2},
        {"cookie characters",
         good + "client-name bob\ndescriptor-cookie " + std::string(22, '!') + "==\n", LD_REND,
         "Descriptor cookie contains illegal characters: [scrubbed]", 2},
        {"public client key",
         good + "client-name bob\ndescriptor-cookie " + cookie_text + "\nclient-key\n" +
             doc_public_pem(doc_pooled_key(5)),
         LD_REND, "Error tokenizing client keys file.", 1},
    };
    for (const auto &c : cases) {
        // A fresh map for each case, as "alice" is in all of them and left counts from zero.
        strmap_free(map, rend_authorized_client_strmap_item_free);
        map = strmap_new();
        log_capture cap;
        EXPECT_EQ(-1, rend_parse_client_keys(map, c.text.c_str())) << c.what;
        EXPECT_EQ(1, cap.count(LOG_WARN, c.domain, c.message)) << c.what;
        EXPECT_EQ(c.left, strmap_size(map)) << c.what;
        /* The secret is never written to the log. */
        for (const auto &l : cap.lines())
            EXPECT_EQ(std::string::npos, l.msg.find(cookie_text.substr(0, 20))) << c.what;
    }
    strmap_free(map, rend_authorized_client_strmap_item_free);
    map = strmap_new();
    // An empty or null text is an error, whereas text with only a comment gives 0 entries.
    EXPECT_EQ(-1, rend_parse_client_keys(map, ""));
    EXPECT_EQ(-1, rend_parse_client_keys(map, nullptr));
    /* Text without entries: the map as it was. */
    EXPECT_EQ(0, rend_parse_client_keys(map, "# nothing here\n"));
}

TEST_F(ClientKeys, TruncationSweep)
{
    const std::string text = rend_test_client_keys_entry("alice", COOKIE_A, doc_pooled_key(5)) +
                             rend_test_client_keys_entry("bob", COOKIE_B, nullptr);
    // Starts at 1, since the empty text is covered by the test above. Cuts fall inside names,
    // cookies and the private key, and also between entries.
    for (size_t len = 1; len < text.size(); ++len) {
        strmap_free(map, rend_authorized_client_strmap_item_free);
        map = strmap_new();
        const int r = rend_parse_client_keys(map, text.substr(0, len).c_str());
        ASSERT_LE(r, 2) << len;
        // A cut may fail or give fewer entries, but a result that is not negative must equal the
        // number of clients in the map. After a failure the map may still hold some, so its size
        // is not compared then.
        ASSERT_EQ(r < 0 ? r : strmap_size(map), r) << len;
    }
}

} // namespace
