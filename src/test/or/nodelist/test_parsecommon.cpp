#define PARSECOMMON_PRIVATE
#include "or/nodelist/parsecommon.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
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

} // namespace
