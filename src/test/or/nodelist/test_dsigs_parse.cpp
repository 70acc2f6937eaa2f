/*
 * Checks the parser of detached consensus signatures against documents made by the test document
 * writer. The suite makes two authorities and two digest sets once, and document() signs them into
 * a well-formed text with a default header. The tests either parse that text as it is or change
 * one part of it. The outcomes are of three kinds: everything is read back, a bad line is skipped
 * with a log message while the rest is kept, or the whole document is refused with a warning.
 */
#include "or/nodelist/dsigs_parse.h"

#include "common/crypto/crypto.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/directory/dirvote.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_detached_signatures_st.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Null until the suite's setup has run, so document() may only be called from within the suite's
// tests. The tests read these shared objects and must not change them, since later tests compare
// against them.
doc_authority *auth1 = nullptr, *auth2 = nullptr;
common_digests_t ns_d, md_d;

class DetachedSigs : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, crypto_global_init(0, nullptr, nullptr));
        install_test_options_once();
        auth1 = new doc_authority();
        auth2 = new doc_authority();
        // Each set is cleared and then given one random digest: SHA1 for ns and SHA256 for
        // microdesc. The cleared slots matter, because Parses expects the ns SHA256 slot to read
        // back as zero.
        memset(&ns_d, 0, sizeof(ns_d));
        memset(&md_d, 0, sizeof(md_d));
        crypto_rand(ns_d.d[DIGEST_SHA1], DIGEST_LEN);
        crypto_rand(md_d.d[DIGEST_SHA256], DIGEST256_LEN);
    }
    static void TearDownTestSuite()
    {
        delete auth1;
        delete auth2;
    }
};

// Lets a test leave early on a failed ASSERT without leaking the result. A unique_ptr does not
// call its deleter on null, so a refused document needs no special care.
struct sigs_deleter {
    void operator()(ns_detached_signatures_t *s) const { ns_detached_signatures_free(s); }
};
using sigs_ptr = std::unique_ptr<ns_detached_signatures_t, sigs_deleter>;

// The end pointer is passed along, so the text is bounded by its size and not by a terminating
// zero.
sigs_ptr parse(const std::string &text)
{
    return sigs_ptr(
        networkstatus_parse_detached_signatures(text.data(), text.data() + text.size()));
}

// The authorities are listed as auth1 and then auth2, an order the tests rely on when they look at
// signatures by index.
std::string document()
{
    doc_ns_header h;
    return doc_detached_signatures({auth1, auth2}, ns_d, md_d, h);
}

// Replaces the first match only. Text that is not found fails the test, as otherwise an unchanged
// document would be parsed and a case would prove nothing.
std::string with(std::string s, const std::string &from, const std::string &to)
{
    const size_t pos = s.find(from);
    EXPECT_NE(std::string::npos, pos) << from;
    if (pos != std::string::npos)
        s.replace(pos, from.size(), to);
    return s;
}

TEST_F(DetachedSigs, Parses)
{
    // The document is a temporary and is gone after this statement, so the checks below also need
    // a result that does not point into the text.
    sigs_ptr s = parse(document());
    ASSERT_NE(nullptr, s);
    // A header made the same way as the one in document(), so its times are the ones written
    // there.
    doc_ns_header h;
    EXPECT_EQ(h.valid_after, s->valid_after);
    EXPECT_EQ(h.fresh_until, s->fresh_until);
    EXPECT_EQ(h.valid_until, s->valid_until);
    auto *ns = strmap_get_as<common_digests_t>(s->digests, "ns");
    auto *md = strmap_get_as<common_digests_t>(s->digests, "microdesc");
    ASSERT_NE(nullptr, ns);
    ASSERT_NE(nullptr, md);
    EXPECT_EQ(0, memcmp(ns_d.d[DIGEST_SHA1], ns->d[DIGEST_SHA1], DIGEST_LEN));
    EXPECT_TRUE(mox_mem_is_zero(ns->d[DIGEST_SHA256], DIGEST256_LEN));
    EXPECT_EQ(0, memcmp(md_d.d[DIGEST_SHA256], md->d[DIGEST_SHA256], DIGEST256_LEN));
    auto *ns_sigs = strmap_get_as<smartlist_t>(s->signatures, "ns");
    auto *md_sigs = strmap_get_as<smartlist_t>(s->signatures, "microdesc");
    ASSERT_NE(nullptr, ns_sigs);
    ASSERT_NE(nullptr, md_sigs);
    ASSERT_EQ(2, smartlist_len(ns_sigs));
    ASSERT_EQ(2, smartlist_len(md_sigs));
    // Index 1 is the signature by auth2, as document() lists it second.
    const auto *sig = smartlist_get_as<document_signature_t>(md_sigs, 1);
    EXPECT_EQ(DIGEST_SHA256, sig->alg);
    EXPECT_EQ(0, memcmp(auth2->identity_digest, sig->identity_digest, DIGEST_LEN));
    EXPECT_EQ(0, memcmp(auth2->signing_key_digest, sig->signing_key_digest, DIGEST_LEN));
    // An RSA signature is as long as the key's modulus, so 128 bytes belong to a 1024-bit key.
    EXPECT_EQ(128u, sig->signature_len);
    // Parsing does not check signatures against a key, so neither verdict is set yet.
    EXPECT_FALSE(sig->good_signature || sig->bad_signature);
}

TEST_F(DetachedSigs, SkippedLines)
{
    const std::string doc = document();
    // Cuts out the whole digest line. The + 1 takes its newline along, so the line can be doubled
    // or have another put after it.
    const std::string md_line =
        doc.substr(doc.find("additional-digest"), doc.find('\n', doc.find("additional-digest")) -
                                                      doc.find("additional-digest") + 1);
    const std::string first_sig_start = "additional-signature";
    struct {
        std::string text;
        const char *message;
        int severity;
    } cases[] = {
        {with(doc, md_line, md_line + md_line), "Multiple digests for microdesc with sha256",
         LOG_WARN},
        {with(doc, md_line,
              md_line + "additional-digest microdesc md5 " + std::string(64, 'A') + "\n"),
         "Unrecognized algorithm name md5", LOG_WARN},
        {with(doc, md_line,
              md_line + "additional-digest microdesc sha512 " + std::string(128, 'A') + "\n"),
         "No slot for a sha512 digest", LOG_DEBUG},
        {with(doc, "additional-signature microdesc sha256", "additional-signature microdesc sha0"),
         "Unrecognized algorithm name sha0", LOG_WARN},
    };
    // Each case must still parse, log its message once and keep the original SHA256 digest. The
    // sha512 line is only a debug message, as that algorithm is known and merely has no slot,
    // while unknown names and repeats are warnings.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        log_capture logs;
        sigs_ptr s = parse(c.text);
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(1, logs.count(c.severity, LD_DIR, c.message));
        auto *md = strmap_get_as<common_digests_t>(s->digests, "microdesc");
        ASSERT_NE(nullptr, md);
        EXPECT_EQ(0, memcmp(md_d.d[DIGEST_SHA256], md->d[DIGEST_SHA256], DIGEST256_LEN));
    }

    /* The same signature twice keeps the first. */
    const size_t a = doc.find("directory-signature");
    const size_t b = doc.find("additional-signature", a);
    // Takes the first directory-signature with all that belongs to it, up to the next
    // additional-signature, so that doubling it gives a true duplicate.
    const std::string sig = doc.substr(a, b - a);
    log_capture logs;
    sigs_ptr s = parse(with(doc, sig, sig + sig));
    ASSERT_NE(nullptr, s);
    // Still two, one for each authority: the repeat is dropped with a warning and not added as a
    // third.
    EXPECT_EQ(2, smartlist_len(strmap_get_as<smartlist_t>(s->signatures, "ns")));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Two signatures with identical keys and algorithm"));
}

TEST_F(DetachedSigs, Refused)
{
    const std::string doc = document();
    // The document opens with the consensus-digest line, so the 40 hex digits after the keyword
    // are the 20-byte SHA1 digest.
    const std::string hex40 = doc.substr(strlen("consensus-digest "), 40);
    const size_t a = doc.find("directory-signature");
    const size_t obj = doc.find("-----BEGIN SIGNATURE-----", a);
    // The 24 is the length of the END line with its newline, so the replacement below covers the
    // whole object.
    const size_t obj_end = doc.find("-----END SIGNATURE-----\n", obj) + 24;
    std::string short_sig = doc;
    // 100 bytes where a signature here has 128, so the object is well formed and fails only by its
    // length.
    const uint8_t junk[100] = {1};
    short_sig.replace(obj, obj_end - obj, doc_object("SIGNATURE", junk, sizeof(junk)));
    // Each case breaks one thing. Moving the text before valid-after to the end spoils only the
    // order. Adding 24 digits gives 64, the length of a SHA256 digest and wrong for this line,
    // while 40 times Z has the right length but is not hex. Turning the leading 20 of the year
    // into 19 gives a date before 1970.
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        {doc.substr(doc.find("valid-after")) + doc.substr(0, doc.find("valid-after")),
         "Parse error: first item is not consensus-digest."},
        {with(doc, hex40, hex40 + std::string(24, 'A')),
         "Wrong length on consensus-digest in detached networkstatus signatures"},
        {with(doc, hex40, std::string(40, 'Z')),
         "Bad encoding on consensus-digest in detached networkstatus signatures"},
        {with(doc, "valid-after 20", "valid-after 19"),
         "Bad valid-after in detached networkstatus signatures"},
        {with(doc, "fresh-until 2023", "fresh-until x"),
         "Bad fresh-until in detached networkstatus signatures"},
        {short_sig, "Bad object type or length on directory-signature"},
        {with(doc, "directory-signature " + auth1->hex_id(), "directory-signature XYZ"),
         "Error decoding declared identity \"XYZ\" in network-status vote."},
        {with(doc, auth1->hex_sk(), "123"),
         "Error decoding declared signing key digest \"123\" in network-status vote."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message ? c.message : "other time");
        log_capture logs;
        sigs_ptr s = parse(c.text);
        if (!c.message) {
            EXPECT_NE(nullptr, s);
            continue;
        }
        // A refusal is null together with exactly one matching warning, so a document refused for
        // some other reason does not pass.
        EXPECT_EQ(nullptr, s);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, c.message));
    }
}

} // namespace
