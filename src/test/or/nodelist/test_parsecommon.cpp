#define PARSECOMMON_PRIVATE
#include "or/nodelist/parsecommon.h"

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

/* A small document grammar exercising every rule shape. */
const token_rule_t test_table[] = {
    T1_START("begin", K_ROUTER, GE(1), NO_OBJ),
    T01("pub", K_ONION_KEY, NO_ARGS, NEED_KEY_1024),
    T01("anykey", K_SIGNING_KEY, NO_ARGS, NEED_KEY),
    T01("secret", K_DIR_SIGNING_KEY, NO_ARGS, NEED_SKEY_1024),
    T01("blob", K_IDENTITY_ED25519, NO_ARGS, NEED_OBJ),
    T0N("maybe", K_FAMILY, ARGS, OBJ_OK),
    T01("rest", K_CONTACT, CONCAT_ARGS, NO_OBJ),
    T01("two", K_BANDWIDTH, EQ(2), NO_OBJ),
    T01("many", K_READ_HISTORY, ARGS, NO_OBJ),
    T0N("opt", K_OPT, CONCAT_ARGS, OBJ_OK),
    A01("@purpose", A_PURPOSE, GE(1), NO_OBJ),
    T1_END("end", K_ROUTER_SIGNATURE, NO_ARGS, NO_OBJ),
    END_OF_TABLE,
};

crypto_pk_t *key1024 = nullptr;
crypto_pk_t *key2048 = nullptr;
std::string pem1024, pem2048, pem1024_private;

std::string pem_of(crypto_pk_t *k, bool priv)
{
    char *s = nullptr;
    size_t len = 0;
    const int r = priv ? crypto_pk_write_private_key_to_string(k, &s, &len)
                       : crypto_pk_write_public_key_to_string(k, &s, &len);
    EXPECT_EQ(0, r);
    std::string out(s, len);
    mox_free(s);
    return out;
}

class Tokenizer : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, crypto_global_init(0, nullptr, nullptr));
        key1024 = crypto_pk_new();
        key2048 = crypto_pk_new();
        ASSERT_EQ(0, crypto_pk_generate_key_with_bits(key1024, 1024));
        ASSERT_EQ(0, crypto_pk_generate_key_with_bits(key2048, 2048));
        pem1024 = pem_of(key1024, false);
        pem2048 = pem_of(key2048, false);
        pem1024_private = pem_of(key1024, true);
    }
    static void TearDownTestSuite()
    {
        crypto_pk_free(key1024);
        crypto_pk_free(key2048);
    }
    void SetUp() override
    {
        area = memarea_new();
        tokens = smartlist_new();
    }
    void TearDown() override
    {
        token_list_clear(tokens);
        smartlist_free(tokens);
        memarea_drop_all(area);
    }
    int tokenize(const std::string &text, int flags = 0)
    {
        token_list_clear(tokens);
        smartlist_clear(tokens);
        memarea_clear(area);
        return tokenize_string(area, text.data(), text.data() + text.size(), tokens, test_table,
                               flags);
    }
    directory_token_t *tok(int i) { return smartlist_get_as<directory_token_t>(tokens, i); }
    memarea_t *area = nullptr;
    smartlist_t *tokens = nullptr;
};

/* Errors of one item, by the message the tokenizer logs. */
TEST_F(Tokenizer, ItemErrors)
{
    std::string args512, args513;
    for (int i = 0; i < 512; ++i)
        args512 += " a";
    args513 = args512 + " a";
    const std::string sig = "-----BEGIN SIGNATURE-----\nAAAA\n-----END SIGNATURE-----\n";
    struct {
        std::string body; /* between "begin x\n" and "end\n" */
        const char *message;
    } cases[] = {
        {"many" + args512 + "\n", nullptr},
        {"many" + args513 + "\n", "Far too many arguments to many"},
        {"two a\n", "Too few arguments to two"},
        {"two a b c\n", "Too many arguments to two"},
        {"pub\n" + sig, "Missing public key for pub"},
        {"pub\n" + pem2048, "Wrong size on key for pub: 2048 bits"},
        {"anykey\n" + pem2048, nullptr},
        {"anykey\n" + pem1024_private, "Private key given for anykey, which wants a public key"},
        {"secret\n" + pem1024, "Public key given for secret, which wants a private key"},
        {"secret\n" + pem1024_private, nullptr},
        {"blob\n", "Missing object for blob"},
        {"blob\n" + pem1024, "Missing object for blob"},
        {"rest x\n" + sig, "Unexpected object for rest"},
        {"rest x\n" + pem1024, "Unexpected public key for rest"},
        {"blob\n-----BEGIN SIGNATURE-----\nAAAA\n-----END RSA PUBLIC KEY-----\n",
         "Malformed object: mismatched end tag SIGNATURE"},
        {"blob\n-----BEGIN SIGNATURE-----\nAAAA\n", "Malformed object: missing object end line"},
        {"blob\n-----BEGIN -----\nAAAA\n-----END -----\n", "Malformed object: bad begin line"},
        {"blob\n-----BEGIN SIGNATURE--\nAAAA\n-----END SIGNATURE--\n",
         "Malformed object: bad begin line"},
        {"blob\n-----BEGIN SIGNATURE-----\n!!!!\n-----END SIGNATURE-----\n",
         "Malformed object: bad base64-encoded data"},
        {"blob\n-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n",
         "Couldn't parse public key."},
        /* A modulus of zero: a key without a size, which signature checks could not use. */
        {"anykey\n-----BEGIN RSA PUBLIC KEY-----\nMAgCAQACAwEAAQ==\n-----END RSA PUBLIC KEY-----\n",
         "Couldn't parse public key."},
        {"blob\n-----BEGIN SIGNATURE-----\n" + std::string(MAX_UNPARSED_OBJECT_SIZE + 4, 'A') +
             "\n-----END SIGNATURE-----\n",
         "Couldn't parse object: missing footer or object much too big."},
        {"maybe\n" + sig + "maybe\n" + pem1024, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message ? c.message : "accepted");
        log_capture logs;
        const int r = tokenize("begin x\n" + c.body + "end\n");
        if (!c.message) {
            EXPECT_EQ(0, r);
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, std::string("parse error: ") + c.message));
        }
    }
}

/* The body lines of a PEM block (each without its line feed). */
std::vector<std::string> pem_body_lines(const std::string &pem)
{
    std::vector<std::string> lines;
    size_t pos = pem.find('\n') + 1;
    for (size_t nl; (nl = pem.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(pem.substr(pos, nl - pos));
    lines.pop_back(); /* the end line */
    return lines;
}

std::string public_key_block(const std::vector<std::string> &lines, const char *eol = "\n")
{
    std::string out = "-----BEGIN RSA PUBLIC KEY-----\n";
    for (const std::string &l : lines)
        out += l + eol;
    return out + "-----END RSA PUBLIC KEY-----\n";
}

/* The lines of text cut into lines of width characters. */
std::vector<std::string> rewrapped(const std::vector<std::string> &lines, size_t width)
{
    std::string all;
    for (const std::string &l : lines)
        all += l;
    std::vector<std::string> out;
    for (size_t i = 0; i < all.size(); i += width)
        out.push_back(all.substr(i, width));
    return out;
}

/* A public key block is what the PEM reader makes of it: the tokenizer takes a block when the
 * reader does, with the same key, and refuses it when the reader refuses it. */
TEST_F(Tokenizer, PublicKeyBlocksReadAsThePemReaderReadsThem)
{
    const std::vector<std::string> body = pem_body_lines(pem1024);
    ASSERT_EQ(3u, body.size());
    /* A 1024-bit key: 140 bytes of DER, 188 characters, the last of them one pad. */
    ASSERT_EQ('=', body[2].back());
    ASSERT_NE('=', body[2][body[2].size() - 2]);
    auto changed = [&](const std::function<void(std::vector<std::string> &)> &f) {
        std::vector<std::string> l = body;
        f(l);
        return public_key_block(l);
    };
    /* The DER of the key with one more byte after it, laid out as a writer would. */
    std::string der(200, '\0');
    const int der_len = crypto_pk_asn1_encode(key1024, der.data(), der.size());
    ASSERT_GT(der_len, 0);
    der.resize((size_t)der_len);
    der.push_back('\0');
    std::vector<char> b64(der.size() * 2 + 8);
    const int b64_len =
        base64_encode(b64.data(), b64.size(), der.data(), der.size(), BASE64_ENCODE_LINES);
    ASSERT_GT(b64_len, 0);
    const std::vector<std::string> trailing = pem_body_lines(
        "x\n" + std::string(b64.data(), (size_t)b64_len) + "-----END RSA PUBLIC KEY-----\n");
    const struct {
        const char *name;
        std::string block;
        bool accepted;
    } cases[] = {
        {"well-formed", pem1024, true},
        {"a line after the pad", changed([](auto &l) { l.push_back("AAAA"); }), false},
        {"a group after the pad", changed([](auto &l) { l[2] += "AAA"; }), false},
        {"a bad character after the pad", changed([](auto &l) { l[2] += "!"; }), false},
        {"a bad character", changed([](auto &l) { l[0][10] = '!'; }), false},
        {"a dash", changed([](auto &l) { l[1][5] = '-'; }), false},
        {"a pad inside a line", changed([](auto &l) { l[0][10] = '='; }), false},
        {"no pad", changed([](auto &l) { l[2].pop_back(); }), false},
        {"an empty body", public_key_block({}), false},
        {"a byte after the key", public_key_block(trailing), false},
        {"lines of 76", public_key_block(rewrapped(body, 76)), true},
        {"lines of 16", public_key_block(rewrapped(body, 16)), true},
        {"carriage returns in the body", public_key_block(body, "\r\n"), true},
        {"a blank inside a line", changed([](auto &l) { l[1].insert(8, " "); }), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        crypto_pk_t *pem_key = crypto_pk_new();
        const bool pem_ok =
            crypto_pk_read_public_key_from_string(pem_key, c.block.data(), c.block.size()) == 0;
        EXPECT_EQ(c.accepted, pem_ok);
        log_capture logs;
        const int r = tokenize("begin x\nanykey\n" + c.block + "end\n");
        EXPECT_EQ(pem_ok ? 0 : -1, r);
        if (pem_ok && r == 0) {
            ASSERT_NE(nullptr, tok(1)->key);
            EXPECT_TRUE(crypto_pk_eq_keys(tok(1)->key, pem_key));
        } else if (!pem_ok) {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "parse error: Couldn't parse public key."));
        }
        crypto_pk_free(pem_key);
    }
}

/* Count, position and annotation rules of the whole document. */
TEST_F(Tokenizer, DocumentChecks)
{
    struct {
        const char *text;
        int flags;
        const char *message;
    } cases[] = {
        {"begin x\nend\n", 0, nullptr},
        {"begin x\nrest a\nrest b\nend\n", 0, "Parse error: too many rest elements."},
        {"rest a\nbegin x\nend\n", 0, "Parse error: first item is not begin."},
        {"begin x\nend\nrest a\n", 0, "Parse error: last item is not end."},
        {"begin x\n", 0, "Parse error: missing end element."},
        {"@purpose general\nbegin x\nend\n", 0, "parse error: no annotations allowed."},
        {"@purpose general\nbegin x\nend\n", TOKENIZE_ANNOTATIONS_ALLOWED, nullptr},
        {"@purpose general\n@x\n", TOKENIZE_ANNOTATIONS_ALLOWED,
         "parse error: item contains only annotations"},
        {"begin x\n@purpose general\nend\n", TOKENIZE_ANNOTATIONS_ALLOWED,
         "parse error: Annotations mixed with keywords"},
        {"@purpose general\nbegin x\nend\n",
         TOKENIZE_ANNOTATIONS_ALLOWED | TOKENIZE_ONLY_OLD_ANNOTATIONS,
         "parse error: Unexpected annotations."},
        {"end\nrest a\nrest b\n", TOKENIZE_SKIP_CHECKS, nullptr},
        {"   # only a comment\n\t\n", 0, "parse error: Unexpected EOF"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        log_capture logs;
        const int r = tokenize(c.text, c.flags);
        if (!c.message) {
            EXPECT_EQ(0, r);
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, c.message));
        }
    }
}

TEST_F(Tokenizer, PrependedAnnotationsCountAsOld)
{
    const std::string ann = "@purpose bridge\n";
    ASSERT_EQ(0, tokenize_string(area, ann.c_str(), nullptr, tokens, test_table,
                                 TOKENIZE_SKIP_CHECKS));
    const std::string doc = "begin x\nend\n";
    EXPECT_EQ(0, tokenize_string(area, doc.c_str(), nullptr, tokens, test_table,
                                 TOKENIZE_ANNOTATIONS_ALLOWED | TOKENIZE_ONLY_OLD_ANNOTATIONS));
    EXPECT_EQ(3, smartlist_len(tokens));
    EXPECT_EQ(A_PURPOSE, tok(0)->tp);
}

TEST_F(Tokenizer, LineShapes)
{
    ASSERT_EQ(0, tokenize("begin x\nopt   rest  keeps trailing  \nopt many a b\nnew-thing 1 2\n"
                          "@later z\nmany a b #c d\nend\n",
                          TOKENIZE_SKIP_CHECKS));
    ASSERT_EQ(7, smartlist_len(tokens));
    /* "opt" in front changes nothing. */
    EXPECT_EQ(K_CONTACT, tok(1)->tp);
    EXPECT_STREQ("keeps trailing  ", tok(1)->args[0]);
    EXPECT_EQ(K_READ_HISTORY, tok(2)->tp);
    EXPECT_EQ(2, tok(2)->n_args);
    /* Unknown lines keep their keyword in their one argument. */
    EXPECT_EQ(K_OPT, tok(3)->tp);
    EXPECT_STREQ("new-thing 1 2", tok(3)->args[0]);
    EXPECT_EQ(A_UNKNOWN_, tok(4)->tp);
    EXPECT_STREQ("@later z", tok(4)->args[0]);
    /* A comment ends the arguments. */
    ASSERT_EQ(2, tok(5)->n_args);
    EXPECT_STREQ("a", tok(5)->args[0]);
    EXPECT_STREQ("b", tok(5)->args[1]);
}

TEST_F(Tokenizer, ObjectsAndKeys)
{
    ASSERT_EQ(0, tokenize("begin x\nblob\n-----BEGIN ED25519 CERT-----\nAQID\n"
                          "-----END ED25519 CERT-----\nanykey\n" +
                          pem2048 + "end\n"));
    EXPECT_STREQ("ED25519 CERT", tok(1)->object_type);
    ASSERT_EQ(3u, tok(1)->object_size);
    EXPECT_EQ(0, memcmp(tok(1)->object_body, "\x01\x02\x03", 3));
    ASSERT_NE(nullptr, tok(2)->key);
    EXPECT_TRUE(crypto_pk_eq_keys(tok(2)->key, key2048));
}

TEST_F(Tokenizer, LineLengthLimit)
{
    const std::string prefix = "many ";
    const std::string exact = prefix + std::string(MAX_LINE_LENGTH - prefix.size(), 'a');
    EXPECT_EQ(0, tokenize("begin x\n" + exact + "\nend\n"));
    log_capture logs;
    EXPECT_EQ(-1, tokenize("begin x\n" + exact + "a\nend\n"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "parse error: Line far too long"));
}

TEST_F(Tokenizer, InternalNulFailsBeforeAnyItem)
{
    const std::string text("begin x\nrest a\0b\nend\n", 20);
    log_capture logs;
    EXPECT_EQ(-1, tokenize(text));
    EXPECT_EQ(0, smartlist_len(tokens));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "parse error: internal NUL character."));
}

TEST_F(Tokenizer, Lookups)
{
    ASSERT_EQ(0, tokenize("begin x\nmaybe a\nmaybe b\nend\n"));
    EXPECT_EQ(tok(0), find_by_keyword(tokens, K_ROUTER));
    EXPECT_EQ(nullptr, find_opt_by_keyword(tokens, K_CONTACT));
    smartlist_t *all = find_all_by_keyword(tokens, K_FAMILY);
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(2, smartlist_len(all));
    smartlist_free(all);
    EXPECT_EQ(nullptr, find_all_by_keyword(tokens, K_CONTACT));
    EXPECT_DEATH(find_by_keyword(tokens, K_CONTACT), "");
}

/* Every prefix of a valid document tokenizes or fails cleanly. */
TEST_F(Tokenizer, TruncationSweep)
{
    const std::string doc = "begin x y\nanykey\n" + pem1024 +
                            "maybe\n-----BEGIN SIGNATURE-----\nAAAA\n-----END SIGNATURE-----\nend\n";
    for (size_t n = 0; n <= doc.size(); ++n) {
        const std::string prefix = doc.substr(0, n);
        const int r = tokenize(prefix);
        EXPECT_TRUE(r == 0 || r == -1);
        if (n == doc.size()) {
            EXPECT_EQ(0, r);
        }
    }
}

/* Keywords are told apart whatever their lengths and outer bytes share, a repeated keyword keeps
 * its first row, and a table too large for the look-up index is still read by walking it. */
TEST(TokenRules, KeywordLookup)
{
    static const token_rule_t similar[] = {
        T0N("ab", K_A, ARGS, NO_OBJ),    T0N("axb", K_P, ARGS, NO_OBJ),
        T0N("ayb", K_S, ARGS, NO_OBJ),   T0N("abb", K_V, ARGS, NO_OBJ),
        T0N("ab", K_W, ARGS, NO_OBJ),    T0N("abab", K_M, ARGS, NO_OBJ),
        T0N("a", K_R, ARGS, NO_OBJ),     END_OF_TABLE,
    };
    /* More rows than the index holds, with names made at run time. */
    static std::vector<std::string> names;
    static std::vector<token_rule_t> big;
    if (big.empty()) {
        for (int i = 0; i < 300; ++i)
            names.push_back("kw" + std::to_string(i));
        for (const std::string &n : names)
            big.push_back(T0N(n.c_str(), K_FAMILY, ARGS, NO_OBJ));
        big.back().v = K_CONTACT;
        big.push_back(END_OF_TABLE);
    }
    struct {
        const token_rule_t *table;
        const char *line;
        directory_keyword want;
    } cases[] = {
        {similar, "ab 1\n", K_A},   {similar, "axb 1\n", K_P},  {similar, "ayb 1\n", K_S},
        {similar, "abb 1\n", K_V},  {similar, "abab 1\n", K_M}, {similar, "a 1\n", K_R},
        {similar, "aab 1\n", K_OPT}, {similar, "b 1\n", K_OPT},  {similar, "abx 1\n", K_OPT},
        {similar, "@ab 1\n", A_UNKNOWN_},
        {big.data(), "kw0 1\n", K_FAMILY},   {big.data(), "kw299 1\n", K_CONTACT},
        {big.data(), "kw300 1\n", K_OPT},
    };
    memarea_t *area = memarea_new();
    for (const auto &c : cases) {
        const char *s = c.line;
        directory_token_t *t = get_next_token(area, &s, c.line + strlen(c.line), c.table);
        EXPECT_EQ(c.want, t->tp) << c.line;
        token_clear(t);
    }
    memarea_drop_all(area);
}

TEST(TokenArguments, Split)
{
    memarea_t *area = memarea_new();
    directory_token_t tok;
    memset(&tok, 0, sizeof(tok));
    const char *line = "a  b\t c";
    EXPECT_EQ(3, get_token_arguments(area, &tok, line, line + strlen(line)));
    EXPECT_STREQ("c", tok.args[2]);
    EXPECT_EQ(0, get_token_arguments(area, &tok, line, line));
    memarea_drop_all(area);
}

/* A "#" ends the argument it touches and no more; only one that stands where an argument would
 * begin starts a comment. */
TEST(TokenArguments, HashMarks)
{
    const struct {
        const char *text;
        std::vector<std::string> want;
    } cases[] = {
        {"a#b c", {"a", "b", "c"}},
        {"*:80#x", {"*:80", "x"}},
        {"a# b", {"a", "b"}},
        {"a#", {"a"}},
        {"a##b", {"a"}},
        {"a #b c", {"a"}},
        {"a b\t# c d", {"a", "b"}},
        {"#x y", {"", "x", "y"}},
        {"a#b#c", {"a", "b", "c"}},
    };
    memarea_t *area = memarea_new();
    for (const auto &c : cases) {
        directory_token_t tok;
        memset(&tok, 0, sizeof(tok));
        const int n = get_token_arguments(area, &tok, c.text, c.text + strlen(c.text));
        std::vector<std::string> got(tok.args, tok.args + (n > 0 ? n : 0));
        EXPECT_EQ(c.want, got) << c.text;
    }
    /* 512 arguments parted by "#" are as many as 512 parted by blanks; one more fails. */
    std::string many = "x";
    for (int i = 1; i < MAX_ARGS; ++i)
        many += "#x";
    directory_token_t tok;
    memset(&tok, 0, sizeof(tok));
    EXPECT_EQ(MAX_ARGS, get_token_arguments(area, &tok, many.data(), many.data() + many.size()));
    many += "#x";
    EXPECT_EQ(-1, get_token_arguments(area, &tok, many.data(), many.data() + many.size()));
    memarea_drop_all(area);
}

} // namespace

/* The readers of plain text against the general ones they stand in for: where they take a text
 * they must give the general reader's answer, and they may refuse anything. */
namespace
{

/* A deterministic stream of bytes (the tests want the same inputs on every run). */
struct byte_stream {
    uint64_t state;
    unsigned next(unsigned bound)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (unsigned)(state >> 33) % bound;
    }
};

std::string b64_of(const std::string &bytes, bool lines)
{
    std::vector<char> out(bytes.size() * 2 + 8);
    const int n = base64_encode(out.data(), out.size(), bytes.data(), bytes.size(),
                                lines ? BASE64_ENCODE_LINES : 0);
    return n < 0 ? std::string() : std::string(out.data(), (size_t)n);
}

/* base64_decode's bytes; false when it fails or gives another length than want (0: any). */
bool general_decode(const std::string &text, size_t want, std::string *out)
{
    std::vector<char> buf(text.size() + 4);
    const int n = base64_decode(buf.data(), buf.size(), text.data(), text.size());
    if (n < 0 || (want && (size_t)n != want))
        return false;
    out->assign(buf.data(), (size_t)n);
    return true;
}

} // namespace

TEST(PlainReaders, FixedLengthBase64AgreesWithTheGeneralDecoder)
{
    byte_stream r{7};
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const size_t outlen : {(size_t)DIGEST_LEN, (size_t)DIGEST256_LEN}) {
        const size_t chars = (outlen * 8 + 5) / 6;
        for (int i = 0; i < 2000; ++i) {
            std::string text;
            for (size_t k = 0; k < chars; ++k)
                text += alphabet[r.next(64)];
            /* Now and then a byte of another kind, anywhere. */
            if (i % 4 == 0)
                text[r.next((unsigned)chars)] = "=\n -_.\x80"[r.next(7)];
            char fast[64];
            std::string general;
            const bool general_ok = general_decode(text, outlen, &general);
            if (base64_decode_fixed(fast, outlen, text.data(), text.size()) == 0) {
                ASSERT_TRUE(general_ok) << text;
                EXPECT_EQ(general, std::string(fast, outlen)) << text;
            } else {
                /* Refusing is allowed only for what is no plain alphabet text. */
                EXPECT_NE(std::string::npos, text.find_first_not_of(alphabet)) << text;
            }
        }
    }
    char out[32];
    EXPECT_EQ(-1, base64_decode_fixed(out, 20, "AAAA", 4)); /* wrong length */
    EXPECT_EQ(-1, base64_decode_fixed(out, 20, std::string(28, 'A').data(), 28));
}

/* The last group is short (two or three characters) and read apart from the whole ones: every
 * letter of the alphabet at each of its places, with and without unused low bits set, and a
 * stray byte at each of its places and at the edges of the whole groups. */
TEST(PlainReaders, FixedLengthBase64TailAgreesWithTheGeneralDecoder)
{
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    struct shape {
        size_t outlen;
        char filler;
    };
    const shape shapes[] = {{DIGEST_LEN, 'A'}, {DIGEST_LEN, '/'}, {DIGEST256_LEN, 'A'},
                            {DIGEST256_LEN, '/'}, {2, 'z'}, {1, 'Q'}};
    for (const shape &sh : shapes) {
        const size_t chars = (sh.outlen * 8 + 5) / 6;
        std::vector<std::string> texts;
        for (size_t pos = chars > 4 ? chars - 4 : 0; pos < chars; ++pos) {
            for (const char c : alphabet + std::string("=\n \0-_\x80\xff", 8)) {
                std::string text(chars, sh.filler);
                text[pos] = c;
                texts.push_back(text);
            }
        }
        for (const std::string &text : texts) {
            char fast[64];
            std::string general;
            const bool plain = text.find_first_not_of(alphabet) == std::string::npos;
            const bool general_ok = general_decode(text, sh.outlen, &general);
            const int r = base64_decode_fixed(fast, sh.outlen, text.data(), text.size());
            EXPECT_EQ(plain ? 0 : -1, r) << sh.outlen << " " << text;
            if (r == 0) {
                ASSERT_TRUE(general_ok) << text;
                EXPECT_EQ(general, std::string(fast, sh.outlen)) << text;
            }
        }
    }
}

/* The digests' lengths go sixteen characters a step where the processor can: every byte value
 * at every place of a text of each length gives the same answer and bytes on both paths, and
 * the general decoder's bytes whenever the text is all letters. */
TEST(PlainReaders, FixedLengthBase64VectorsAgreeWithTheGroupPath)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    byte_stream r{13};
    for (const size_t outlen : {(size_t)DIGEST_LEN, (size_t)DIGEST256_LEN}) {
        const size_t chars = (outlen * 8 + 5) / 6;
        std::string base;
        for (size_t k = 0; k < chars; ++k)
            base += alphabet[r.next(64)];
        for (size_t pos = 0; pos < chars; ++pos) {
            for (int c = 0; c < 256; ++c) {
                std::string text = base;
                text[pos] = (char)c;
                char vec[DIGEST256_LEN], groups[DIGEST256_LEN];
                token_wide_vectors = 1;
                const int rv = base64_decode_fixed(vec, outlen, text.data(), text.size());
                token_wide_vectors = 0;
                const int rg = base64_decode_fixed(groups, outlen, text.data(), text.size());
                token_wide_vectors = 1;
                const bool plain = alphabet.find((char)c) != std::string::npos;
                ASSERT_EQ(plain ? 0 : -1, rv) << outlen << " " << pos << " " << c;
                ASSERT_EQ(rg, rv) << outlen << " " << pos << " " << c;
                if (rv != 0)
                    continue;
                std::string general;
                ASSERT_TRUE(general_decode(text, outlen, &general)) << text;
                EXPECT_EQ(general, std::string(vec, outlen)) << text;
                EXPECT_EQ(std::string(groups, outlen), std::string(vec, outlen)) << text;
            }
        }
    }
}

TEST(PlainReaders, PemBodyAgreesWithTheGeneralDecoder)
{
    byte_stream r{11};
    for (size_t len = 1; len <= 200; ++len) {
        std::string bytes;
        for (size_t k = 0; k < len; ++k)
            bytes += (char)r.next(256);
        const std::string body = b64_of(bytes, true);
        ASSERT_FALSE(body.empty());
        char out[256];
        const int n = base64_decode_pem_body(out, sizeof(out), body.data(), body.size());
        ASSERT_EQ((int)len, n) << body;
        EXPECT_EQ(bytes, std::string(out, (size_t)n));
    }
    /* Other layouts go to the general decoder, which reads them all the same. */
    const std::string good = b64_of(std::string(100, 'x'), true);
    const struct {
        std::string body;
        const char *why;
    } refused[] = {
        {good.substr(0, good.size() - 1), "no final line feed"},
        {"QUJD\r\n", "carriage return"},
        {"QU JD\n", "blank inside"},
        {"QUI=QUJD\n", "padding before the end"},
        {"QQ=A\n", "padding in the middle of a group"},
        {"QUJ\n", "a group cut short"},
        {std::string(68, 'A') + "\n", "a line too long"},
        {"QUJD\nQUJD\n", "a short line before the last"},
        {"\n", "an empty line"},
    };
    for (const auto &c : refused) {
        char out[256];
        EXPECT_EQ(-1, base64_decode_pem_body(out, sizeof(out), c.body.data(), c.body.size()))
            << c.why;
    }
    char small[10];
    EXPECT_EQ(-1, base64_decode_pem_body(small, sizeof(small), good.data(), good.size()))
        << "no room";
}

/* What token_plain_text promises, said the slow way. */
static bool plain_reference(const std::string &t)
{
    if (t.empty() || t.back() != '\n')
        return false;
    size_t blanks = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        const auto c = (unsigned char)t[i];
        const bool sep = c == ' ' || c == '\n';
        const bool prev_sep = i == 0 || t[i - 1] == ' ' || t[i - 1] == '\n';
        if ((c < ' ' && c != '\n') || c > '~' || c == '#' || (sep && prev_sep))
            return false;
        blanks += c == ' ';
    }
    return blanks <= (size_t)MAX_ARGS;
}

TEST(PlainReaders, PlainTextAgreesWithItsDefinition)
{
    byte_stream r{3};
    /* Mostly letters, with every kind of byte that matters, at every offset of the 16-byte
     * steps and their tails. */
    const char pool[] = "abcdefgh  \n\n\t\r#\x7f\x80\xff~!";
    for (int i = 0; i < 20000; ++i) {
        const size_t len = 1 + r.next(140);
        std::string t;
        for (size_t k = 0; k < len; ++k)
            t += r.next(4) ? (char)('a' + r.next(26)) : pool[r.next(sizeof(pool) - 1)];
        if (r.next(2))
            t.back() = '\n';
        /* Both step widths (16 and 32 bytes), where the processor has the wider one. */
        for (const int wide : {1, 0}) {
            token_wide_vectors = wide;
            ASSERT_EQ(plain_reference(t), token_plain_text(t.data(), t.size())) << wide << t;
        }
        token_wide_vectors = 1;
    }
    /* Blanks past what a line may have, in a text long enough to hold them. */
    std::string many = "s";
    for (int i = 0; i <= MAX_ARGS; ++i)
        many += " f";
    EXPECT_FALSE(token_plain_text((many + "\n").data(), many.size() + 1));
    many.resize(many.size() - 2);
    EXPECT_TRUE(token_plain_text((many + "\n").data(), many.size() + 1));
}

/* The letters check of a key's body: every byte value at every place of texts of the lengths
 * around both step widths, on both, against the alphabet. */
TEST(PlainReaders, Base64LettersAgreeWithTheAlphabet)
{
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (const size_t len : {16, 17, 31, 32, 33, 59, 63, 64, 65, 96, 100}) {
        std::string base;
        for (size_t k = 0; k < len; ++k)
            base += alphabet[(k * 7 + len) % 64];
        for (size_t pos = 0; pos < len; ++pos) {
            for (int c = 0; c < 256; ++c) {
                std::string t = base;
                t[pos] = (char)c;
                const bool letter = alphabet.find((char)c) != std::string::npos;
                for (const int wide : {1, 0}) {
                    token_wide_vectors = wide;
                    ASSERT_EQ(letter, token_base64_letters(t.data(), t.size()))
                        << wide << " " << len << " " << pos << " " << c;
                }
                token_wide_vectors = 1;
            }
        }
    }
}

/* The line search against a walk over every line start. */
const char *line_start_reference(const std::string &t, const std::string &kw)
{
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\n' && i + 1 + kw.size() <= t.size() && t.compare(i + 1, kw.size(), kw) == 0)
            return t.data() + i + 1;
    }
    return nullptr;
}

TEST(PlainReaders, LineSearchAgreesWithAWalk)
{
    byte_stream r{5};
    /* Line feeds and the keyword's first letters at every offset of the 16-byte steps, whole and
     * cut keywords, matches in the first line (which never count) and at the very end. */
    const std::string kw = "dir-sig";
    const std::string pieces[] = {"\n",       "d",         "di", "\ndir",           "\ndir-sig",
                                  "dir-sig", "\ndir-si", "x",  std::string(1, '\0')};
    for (int i = 0; i < 20000; ++i) {
        std::string t;
        const size_t n = r.next(12);
        for (size_t k = 0; k < n; ++k) {
            const int filler = (int)r.next(20);
            t.append((size_t)filler, 'a');
            t += pieces[r.next(sizeof(pieces) / sizeof(pieces[0]))];
        }
        /* Both step widths, where the processor has the wider one. */
        for (const int wide : {1, 0}) {
            token_wide_vectors = wide;
            ASSERT_EQ(line_start_reference(t, kw), token_find_line_start(t.data(), t.size(), kw))
                << wide << " " << t;
        }
        token_wide_vectors = 1;
    }
    const struct {
        std::string text;
        long at; /* -1: none */
    } cases[] = {
        {"", -1},
        {"dir-sig\n", -1},
        {"\ndir-sig", 1},
        {"\ndir-si", -1},
        {std::string(15, 'a') + "\ndir-sig x", 16},
        {std::string(16, 'a') + "\ndir-sig x", 17},
        {std::string(40, 'a') + "\ndir-sig", 41},
        {"a\ndir\ndir-sig\ndir-sig", 6},
    };
    for (const auto &c : cases) {
        const char *got = token_find_line_start(c.text.data(), c.text.size(), kw);
        EXPECT_EQ(c.at, got ? got - c.text.data() : -1) << c.text;
    }
}

TEST(PlainReaders, IsoTimeAgreesWithTheGeneralParser)
{
    /* Whether the fixed form takes the text; what it takes must read as the general parser
     * reads it, and what it leaves goes to that parser. */
    const struct {
        const char *date, *clock;
        bool taken;
    } cases[] = {
        {"2023-11-14", "12:00:00", true},  {"1970-01-01", "00:00:00", true},
        {"2024-02-29", "23:59:59", true},  {"2000-02-29", "00:00:00", true},
        {"2023-02-29", "00:00:00", false}, {"1900-02-29", "00:00:00", false},
        {"2100-02-29", "00:00:00", false}, {"1969-12-31", "23:59:59", false},
        {"2023-04-31", "00:00:00", false}, {"2023-13-01", "00:00:00", false},
        {"2023-00-10", "00:00:00", false}, {"2023-01-00", "00:00:00", false},
        {"2023-01-01", "24:00:00", false}, {"2023-01-01", "00:60:00", false},
        {"2023-01-01", "00:00:60", false}, {"2023-1-01", "00:00:00", false},
        {"2023-01-01", "0:00:000", false}, {"9999-12-31", "23:59:59", false},
        {"2023/01/01", "00:00:00", false}, {"2023-01-01", "00-00-00", false},
        {"+023-01-01", "00:00:00", false},
    };
    for (const auto &c : cases) {
        const std::string text = std::string(c.date) + " " + c.clock;
        time_t fast = 0, general = 0;
        log_capture quiet;
        const int general_r = parse_iso_time(text.c_str(), &general);
        ASSERT_EQ(c.taken, token_plain_iso_time(c.date, c.clock, &fast)) << text;
        if (c.taken) {
            ASSERT_EQ(0, general_r) << text;
            EXPECT_EQ(general, fast) << text;
        }
    }
    /* Every day of a leap year and of a common one, at both ends of the day. */
    for (const char *year : {"2023", "2024"}) {
        for (int month = 1; month <= 12; ++month) {
            for (int day = 1; day <= 31; ++day) {
                char date[16];
                snprintf(date, sizeof(date), "%s-%02d-%02d", year, month, day);
                for (const char *clock : {"00:00:00", "23:59:59"}) {
                    time_t fast = 0, general = 0;
                    log_capture quiet;
                    const int general_r =
                        parse_iso_time((std::string(date) + " " + clock).c_str(), &general);
                    const bool taken = token_plain_iso_time(date, clock, &fast);
                    /* The general parser lets a day past the month's end through, to the
                     * conversion's refusal; the fixed form refuses it at once. */
                    EXPECT_EQ(general_r == 0, taken) << date << " " << clock;
                    if (taken) {
                        EXPECT_EQ(general, fast) << date;
                    }
                }
            }
        }
    }
}
