#define MICRODESC_PARSE_PRIVATE
#include "or/nodelist/microdesc_parse.h"

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/address.h"
#include "common/smartlist.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/policies.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

doc_relay *relay = nullptr;

class MicrodescParse : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, crypto_global_init(0, nullptr, nullptr));
        install_test_options_once();
        relay = new doc_relay();
    }
    static void TearDownTestSuite()
    {
        delete relay;
        relay = nullptr;
    }
    void TearDown() override
    {
        clear();
        smartlist_free(invalid);
    }
    void parse(const std::string &text, int allow_annotations = 1,
               saved_location_t where = SAVED_NOWHERE)
    {
        clear();
        mds =
            microdescs_parse_from_string(text.c_str(), nullptr, allow_annotations, where, invalid);
    }
    void clear()
    {
        if (mds) {
            SMARTLIST_FOREACH(mds, microdesc_t *, md, microdesc_free(md));
            smartlist_free(mds);
        }
        SMARTLIST_FOREACH(invalid, char *, c, mox_free(c));
        smartlist_clear(invalid);
    }
    microdesc_t *md(int i) { return smartlist_get_as<microdesc_t>(mds, i); }
    smartlist_t *mds = nullptr;
    smartlist_t *invalid = smartlist_new();
};

TEST_F(MicrodescParse, BatchWithAnnotations)
{
    const std::string a = doc_microdesc(*relay);
    const std::string b = doc_microdesc(*relay, {"p6 accept 443\n"});
    const std::string text =
        "@last-listed 2023-11-14 22:13:20\n" + a + "\n" + "@last-listed 2023-11-14 22:13:21\n" + b;
    parse(text);
    ASSERT_EQ(2, smartlist_len(mds));
    EXPECT_EQ(0, smartlist_len(invalid));
    /* The blank line before the next start belongs to the first body. */
    EXPECT_EQ(a + "\n", std::string(md(0)->body, md(0)->bodylen));
    EXPECT_EQ(b, std::string(md(1)->body, md(1)->bodylen));
    EXPECT_EQ(doc_microdesc_digest(a + "\n"), std::string(md(0)->digest, DIGEST256_LEN));
    EXPECT_EQ(doc_microdesc_digest(b), std::string(md(1)->digest, DIGEST256_LEN));
    EXPECT_EQ(1700000000, md(0)->last_listed);
    EXPECT_EQ((off_t)text.find("onion-key"), md(0)->off);
    EXPECT_TRUE(crypto_pk_eq_keys(relay->onion, microdesc_get_onion_pkey(md(0))));
    ASSERT_NE(nullptr, md(0)->onion_curve25519_pkey);
    ASSERT_NE(nullptr, md(0)->ed25519_identity_pkey);
    EXPECT_EQ(0, memcmp(relay->master.pubkey.pubkey, md(0)->ed25519_identity_pkey->pubkey, 32));
    EXPECT_EQ(AF_INET6, mox_addr_family(&md(0)->ipv6_addr));
    EXPECT_EQ(9001, md(0)->ipv6_orport);
    ASSERT_NE(nullptr, md(0)->family);
    EXPECT_EQ(1, smartlist_len(md(0)->family));
    ASSERT_NE(nullptr, md(0)->exit_policy);
    EXPECT_EQ(2u, md(0)->exit_policy->n_entries);
    EXPECT_EQ(nullptr, md(0)->ipv6_exit_policy);
    EXPECT_NE(nullptr, md(1)->ipv6_exit_policy);

    /* From a mapped cache file the bodies stay in the text. */
    parse(text, 1, SAVED_IN_CACHE);
    ASSERT_EQ(2, smartlist_len(mds));
    EXPECT_EQ(text.c_str() + text.find("onion-key"), md(0)->body);
}

TEST_F(MicrodescParse, OneBadCostsOnlyItself)
{
    const std::string good = doc_microdesc(*relay);
    struct {
        std::string bad;
        int allow_annotations;
        const char *message;
    } cases[] = {
        {"@last-listed 2023-11-14 22:13:20\n" + good, 0, "Unparseable microdescriptor"},
        {"@last-listed yesterday\n" + good, 1, "Bad last-listed time in microdescriptor"},
        {doc_microdesc(*relay, {"nmox-onion-key AAAA\n"}), 1, "Unparseable microdescriptor"},
        {doc_microdesc(*relay, {"id ed25519 " + std::string(43, 'A') + "\n"}), 1,
         "Extra ed25519 key in microdesc"},
        {doc_microdesc(*relay, {"family x!y\n"}), 1, "Unparseable microdescriptor"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        log_capture logs;
        parse(good + c.bad + good, c.allow_annotations);
        EXPECT_EQ(2, smartlist_len(mds));
        ASSERT_EQ(1, smartlist_len(invalid));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, c.message));
    }
    /* The digest of a rejected one is that of its body. */
    const std::string bogus = doc_microdesc(*relay, {"id ed25519 bogus\n"});
    parse(bogus);
    ASSERT_EQ(1, smartlist_len(invalid));
    EXPECT_EQ(doc_microdesc_digest(bogus), std::string((char *)smartlist_get(invalid, 0), 32));
}

TEST_F(MicrodescParse, LenientLines)
{
    const std::string text =
        doc_microdesc(*relay, {"p6 bogus\n", "id rsa1024 whatever\n", "unknown-line 1\n"});
    parse(text);
    ASSERT_EQ(1, smartlist_len(mds));
    EXPECT_EQ(nullptr, md(0)->ipv6_exit_policy);
    EXPECT_NE(nullptr, md(0)->ed25519_identity_pkey);
}

TEST_F(MicrodescParse, ShortTailStaysInBody)
{
    /* A line starting "onion-key" with 32 bytes or fewer left is not another microdescriptor. */
    const std::string text = doc_microdesc(*relay) + "onion-key-x 0123456789012345\n";
    parse(text);
    ASSERT_EQ(1, smartlist_len(mds));
    EXPECT_EQ(text, std::string(md(0)->body, md(0)->bodylen));
}

TEST_F(MicrodescParse, MissingOnionKey)
{
    log_capture logs;
    parse("family a b c\n" + std::string(40, '#') + "\n");
    EXPECT_EQ(0, smartlist_len(mds));
    EXPECT_EQ(1, smartlist_len(invalid));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR, "Malformed or truncated descriptor"));
}

TEST_F(MicrodescParse, TruncationSweep)
{
    const std::string text = doc_microdesc(*relay) + doc_microdesc(*relay, {"p6 accept 1\n"});
    for (size_t n = 0; n <= text.size(); n += 3) {
        parse(text.substr(0, n));
        EXPECT_LE(smartlist_len(mds), 2);
    }
}

/* Every field of a parsed microdescriptor but where its body lies, as text. */
std::string describe_md(microdesc_t *md)
{
    std::string out;
    out += "listed " + std::to_string(md->last_listed) + "\n";
    char der[512];
    crypto_pk_t *key = microdesc_get_onion_pkey(md);
    const int n = key ? crypto_pk_asn1_encode(key, der, sizeof(der)) : -1;
    out += "key " + (n > 0 ? std::string(der, (size_t)n) : std::string("-")) + "\n";
    out += "nmox " +
           (md->onion_curve25519_pkey
                ? std::string((const char *)md->onion_curve25519_pkey->public_key, 32)
                : std::string("-")) +
           "\n";
    out += "ed " +
           (md->ed25519_identity_pkey
                ? std::string((const char *)md->ed25519_identity_pkey->pubkey, 32)
                : std::string("-")) +
           "\n";
    out += "a " + std::string(fmt_addr(&md->ipv6_addr)) + " " + std::to_string(md->ipv6_orport) + "\n";
    out += "family";
    if (md->family) {
        for (const char *f : smartlist_items<const char>(md->family))
            out += std::string(" ") + f;
    } else {
        out += " -";
    }
    for (const short_policy_t *p : {md->exit_policy, md->ipv6_exit_policy}) {
        char *w = p ? write_short_policy(p) : nullptr;
        out += std::string("\npolicy ") + (w ? w : "-");
        mox_free(w);
    }
    out += "\n";
    return out;
}

/* What was logged, as text. */
std::string describe_logs(const log_capture &logs)
{
    std::string out;
    for (const auto &l : logs.lines())
        out += "log " + std::to_string(l.severity) + " " + l.msg + "\n";
    return out;
}

/* Frees a reading's records and the refused digests, and both lists. */
void free_reading(smartlist_t *mds, smartlist_t *invalid)
{
    SMARTLIST_FOREACH(mds, microdesc_t *, md, microdesc_free(md));
    smartlist_free(mds);
    SMARTLIST_FOREACH(invalid, char *, c, mox_free(c));
    smartlist_free(invalid);
}

/* What a microdescriptor's reading gave, as text: every field but where its body lies, and
 * what was logged. */
std::string describe_reading(const std::string &text)
{
    log_capture logs;
    smartlist_t *invalid = smartlist_new();
    smartlist_t *mds = microdescs_parse_from_string(text.c_str(), nullptr, 1, SAVED_NOWHERE, invalid);
    std::string out = "invalid " + std::to_string(smartlist_len(invalid)) + "\n";
    out += describe_logs(logs);
    for (microdesc_t *md : smartlist_items<microdesc_t>(mds))
        out += describe_md(md);
    free_reading(mds, invalid);
    return out;
}

std::string with_line(std::string text, const std::string &line, const std::string &to)
{
    const size_t at = text.find(line);
    EXPECT_NE(std::string::npos, at) << line;
    return at == std::string::npos ? text : text.replace(at, line.size(), to);
}

/* Microdescriptors read in place must come out as the tokenizer reads them. A line of an
 * unknown keyword at the end, which the table ignores, sends the same one down the general
 * path. */
TEST_F(MicrodescParse, InPlaceReadingAgreesWithTheTokenizer)
{
    const std::string base = doc_microdesc(*relay);
    const std::string family = base.substr(base.find("family"));
    const std::string family_line = family.substr(0, family.find('\n') + 1);
    const std::string nmox = base.substr(base.find("nmox-onion-key"));
    const std::string nmox_line = nmox.substr(0, nmox.find('\n') + 1);
    const std::string ed = base.substr(base.find("id ed25519"));
    const std::string ed_line = ed.substr(0, ed.find('\n') + 1);
    const std::string a_line = "a [2001:db8::10]:9001\n";
    const std::string pem_end = "-----END RSA PUBLIC KEY-----\n";
    const std::string cases[] = {
        base,
        base + "p6 accept 80\n",
        base + "p6 nonsense\n",
        with_line(base, "p accept 80,443\n", "p reject 1-65535\n"),
        with_line(base, "p accept 80,443\n", "p accept 1,2,3,4,5,6,7,8,9,10-20\n"),
        with_line(base, "p accept 80,443\n", "p allow 80\n"),
        with_line(base, "p accept 80,443\n", "p accept 0\n"),
        with_line(base, "p accept 80,443\n", "p\n"),
        with_line(base, "p accept 80,443\n", "p  accept 80\n"),
        with_line(base, family_line, "family\n"),
        with_line(base, family_line, "family a b $" + std::string(40, 'A') + "=x\n"),
        with_line(base, family_line, "family a bad~name\n"),
        with_line(base, family_line, family_line + family_line),
        with_line(base, nmox_line, ""),
        with_line(base, nmox_line, nmox_line.substr(0, nmox_line.size() - 2) + "\n"),
        with_line(base, nmox_line, "nmox-onion-key AAAA\n"),
        with_line(base, nmox_line, "nmox-onion-key " + std::string(43, '*') + "\n"),
        with_line(base, ed_line, ""),
        with_line(base, ed_line, ed_line + ed_line),
        with_line(base, ed_line, "id rsa1024 AAAA\n"),
        with_line(base, ed_line, "id ed25519 " + std::string(43, 'A') + "=\n"),
        with_line(base, ed_line, "id ed25519\n"),
        with_line(base, a_line, ""),
        with_line(base, a_line, "a 192.0.2.1:80\na [2001:db8::3]:80\na [2001:db8::4]:81\n"),
        with_line(base, a_line, "a [2001:db8::3]/64:80\n"),
        with_line(base, pem_end, pem_end + "\n"),
        with_line(base, pem_end, pem_end + "# note\n"),
        with_line(base, "\n-----END", "\r\n-----END"),
        with_line(base, "onion-key\n", "onion-key\n\n"),
        "@last-listed 2023-01-01 00:00:00\n" + base,
    };
    for (const auto &text : cases) {
        ASSERT_FALSE(text.empty());
        const std::string general = text + "x-unknown-keyword 1\n";
        EXPECT_EQ(describe_reading(general), describe_reading(text)) << text;
    }
}

/* What a batch's reading gave with the in-place reading on or off, as text: each record with
 * where its body lies, the digests refused, and what was logged. */
std::string describe_batch(const std::string &text, int allow_annotations, saved_location_t where,
                           int in_place)
{
    log_capture logs;
    microdesc_parse_in_place = in_place;
    smartlist_t *invalid = smartlist_new();
    smartlist_t *mds = microdescs_parse_from_string(text.data(), text.data() + text.size(),
                                                    allow_annotations, where, invalid);
    microdesc_parse_in_place = 1;
    std::string out;
    for (const char *d : smartlist_items<const char>(invalid))
        out += "invalid " + std::string(d, DIGEST256_LEN) + "\n";
    out += describe_logs(logs);
    for (microdesc_t *md : smartlist_items<microdesc_t>(mds)) {
        const bool in_text = md->body == text.data() + md->off;
        out += "at " + std::to_string((long)md->off) + " len " + std::to_string(md->bodylen) +
               " digest " + std::string(md->digest, DIGEST256_LEN) + " loc " +
               std::to_string(md->saved_location) + " in-text " + std::to_string(in_text) + "\n";
        EXPECT_EQ(text.substr((size_t)md->off, md->bodylen), std::string(md->body, md->bodylen));
        if (where != SAVED_IN_CACHE) {
            EXPECT_EQ('\0', md->body[md->bodylen]);
        }
        out += describe_md(md);
    }
    free_reading(mds, invalid);
    return out;
}

/* text with the armoured body of its first RSA public key replaced by der's, in lines of
 * line_len characters. */
std::string with_key_der(const std::string &text, const std::string &der, size_t line_len = 64)
{
    const std::string begin = "-----BEGIN RSA PUBLIC KEY-----\n";
    const size_t from = text.find(begin) + begin.size(), to = text.find("-----END", from);
    std::string b64(base64_encode_size(der.size(), 0) + 1, '\0');
    const int n = base64_encode(b64.data(), b64.size(), der.data(), der.size(), 0);
    EXPECT_GT(n, 0);
    b64.resize(n > 0 ? (size_t)n : 0);
    std::string body;
    for (size_t i = 0; i < b64.size(); i += line_len)
        body += b64.substr(i, line_len) + "\n";
    return text.substr(0, from) + body + text.substr(to);
}

/* The key's base64 text with one character at (line, column) replaced. */
std::string with_key_char(const std::string &text, size_t line, size_t column, char c)
{
    const std::string begin = "-----BEGIN RSA PUBLIC KEY-----\n";
    std::string out = text;
    out[text.find(begin) + begin.size() + line * 65 + column] = c;
    return out;
}

/* Batches read in place must come out as the tokenizer reads them: the same records with the
 * same bodies, offsets and digests, the same refusals and the same warnings, from a download
 * and from a cache file, with and without annotations. The cases include the places where
 * reading in place has to step aside: keys it cannot vouch for, and ends of records it must
 * find as the splitter finds them. */
TEST_F(MicrodescParse, BatchesReadInPlaceAgreeWithTheTokenizer)
{
    const std::string base = doc_microdesc(*relay);
    const std::string other = doc_microdesc(*relay, {"p6 accept 443\n"});
    char der_buf[512];
    const int der_len = crypto_pk_asn1_encode(relay->onion, der_buf, sizeof(der_buf));
    ASSERT_EQ(140, der_len);
    const std::string der(der_buf, (size_t)der_len);
    auto der_with = [&der](size_t at, unsigned char byte) {
        std::string d = der;
        d[at] = (char)byte;
        return d;
    };
    const std::string key_cases[] = {
        with_key_der(base, der_with(137, 0x03)),          /* exponent 65539 */
        with_key_der(base, der_with(7, 0x7f)),            /* a sign byte it does not need */
        with_key_der(base, der_with(0, 0x31)),            /* no sequence */
        with_key_der(base, der_with(135, 0x04)),          /* no integer at the end */
        with_key_der(base, der, 76),                      /* other line lengths */
        with_key_der(base, der, 60),
        with_key_char(base, 1, 20, '*'),                  /* no letter of the alphabet */
        with_key_char(base, 0, 63, '='),
        with_key_char(base, 2, 0, '-'),
        with_key_char(base, 2, 58, 'A'),                  /* unpadded */
        with_key_char(base, 0, 64, ' '),                  /* a line too long */
        with_key_char(base, 2, 60, 'x'),
        with_key_char(base, 0, 9, 'H'),                   /* the modulus's top bit clear */
        with_key_char(base, 0, 9, 'I'),                   /* the edges of a set top bit */
        with_key_char(base, 0, 9, 'P'),
        with_key_char(base, 0, 9, 'Q'),                   /* a sign byte of 1 */
        with_key_char(base, 0, 8, 'B'),
        with_key_char(base, 2, 52, 'B'),                  /* the exponent's header */
        with_key_char(base, 2, 57, 'B'),                  /* another exponent */
        with_key_char(base, 2, 58, 'F'),                  /* unused low bits set */
        with_key_char(base, 2, 58, 'H'),
        with_key_char(base, 2, 58, 'I'),
    };
    std::vector<std::string> cases = {
        base,
        base + other + base,
        base + "\n" + other,
        base + "@last-listed 2023-11-14 22:13:20\n" + other,
        "@last-listed 2023-11-14 22:13:20\n" + base + other,
        base + other.substr(0, other.size() - 1),
        base + other.substr(0, 150),
        base + other.substr(0, 300),
        base + "onion-key-x 0123456789012345\n",
        base + "onion-key\n" + std::string(40, '#') + "\n",
        base + "@" + std::string(31, 'x') + "\n",
        base + "@" + std::string(30, 'x') + "\n",
        base + "p6 accept 80\n",
        base + " \n" + other,
        base + "\n\n\n",
        "\n\t " + base + other,
        with_line(base, "p accept 80,443\n", "p accept 80,443"),
        with_line(base, "family $", "family $" + std::string(40, 'A') + "~x $"),
        with_line(base, "family $", "family " + std::string(70, 'a') + " $"),
        with_line(base, "family $", "family\nfamily $"),
        with_line(base, "\nid ed25519 ", "\nid ed25519 AAAA "),
        with_line(base, "nmox-onion-key ", "nmox-onion-key AAAA "),
        with_line(base, "\np accept", "\nid ed25519 " + std::string(21, 'A') + " " +
                                        std::string(21, 'A') + "\np accept"),
    };
    for (const auto &k : key_cases) {
        cases.push_back(k);
        cases.push_back(base + k + other);
    }
    for (const auto &text : cases) {
        for (const saved_location_t where : {SAVED_NOWHERE, SAVED_IN_CACHE}) {
            for (const int allow : {0, 1}) {
                SCOPED_TRACE(text);
                EXPECT_EQ(describe_batch(text, allow, where, 0),
                          describe_batch(text, allow, where, 1));
            }
        }
    }
}

/* A key read in place is made from the body on first use, once, and is the relay's key; the
 * record keeps its body and family in its own allocation. */
TEST_F(MicrodescParse, OnionKeyIsMadeOnFirstUse)
{
    for (const saved_location_t where : {SAVED_NOWHERE, SAVED_IN_CACHE}) {
        const std::string text = doc_microdesc(*relay);
        parse(text, 0, where);
        ASSERT_EQ(1, smartlist_len(mds));
        EXPECT_EQ(1u, md(0)->onion_key_deferred);
        EXPECT_EQ(nullptr, md(0)->onion_pkey);
        EXPECT_EQ(where != SAVED_IN_CACHE, md(0)->body_inline == 1);
        EXPECT_EQ(1u, md(0)->family_inline);
        crypto_pk_t *key = microdesc_get_onion_pkey(md(0));
        ASSERT_NE(nullptr, key);
        EXPECT_TRUE(crypto_pk_eq_keys(relay->onion, key));
        EXPECT_EQ(1024, crypto_pk_num_bits(key));
        EXPECT_EQ(key, microdesc_get_onion_pkey(md(0)));
        EXPECT_EQ(0u, md(0)->onion_key_deferred);
    }
    /* The general path makes its key at once. */
    parse(doc_microdesc(*relay, {"x-unknown-keyword 1\n"}));
    ASSERT_EQ(1, smartlist_len(mds));
    EXPECT_EQ(0u, md(0)->onion_key_deferred);
    EXPECT_NE(nullptr, md(0)->onion_pkey);
    EXPECT_EQ(md(0)->onion_pkey, microdesc_get_onion_pkey(md(0)));
}

} // namespace
