/*
 * Tests the parser of authority certificates on good, altered and cut-off text. One authority is
 * made for the whole suite, and the tests change copies of its certificate. cert_body() returns
 * the part that the identity key signs, and signed_cert() signs an edited body again, so that a
 * refusal is due to the edit and not to a broken outer signature. The parser returns null for
 * every refusal, so the logged message is what tells the reasons apart.
 */
#include "or/nodelist/authcert_parse.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/util_string.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/routerlist.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "tools/authkeys.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

doc_authority *auth = nullptr;

class AuthCert : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, crypto_global_init(0, nullptr, nullptr));
        install_test_options_once();
        auth = new doc_authority(2048);
    }
    static void TearDownTestSuite()
    {
        delete auth;
        auth = nullptr;
    }
};

/* A certificate made from the given lines and signed as the tool signs. */
std::string signed_cert(const std::string &body_through_certification)
{
    char digest[DIGEST_LEN];
    // The digest runs from the first byte through the newline of the "dir-key-certification" line;
    // the signature block that follows is not covered by it.
    EXPECT_EQ(0, crypto_digest(digest, body_through_certification.data(),
                               body_through_certification.size()));
    return body_through_certification + doc_signature_block(auth->identity, digest, DIGEST_LEN);
}

/* The tool's certificate up to and including its "dir-key-certification" line. */
std::string cert_body()
{
    return auth->cert.substr(0, auth->cert.find("dir-key-certification\n") +
                                    strlen("dir-key-certification\n"));
}

TEST_F(AuthCert, ParsesAndChainsToNext)
{
    const std::string two = "# comment\n" + auth->cert + "\n\n" + auth->cert;
    const char *end = nullptr;
    authority_cert_t *c = authority_cert_parse_from_string(two.c_str(), &end);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, memcmp(auth->identity_digest, c->cache_info.identity_digest, DIGEST_LEN));
    EXPECT_EQ(0, memcmp(auth->signing_key_digest, c->signing_key_digest, DIGEST_LEN));
    EXPECT_TRUE(crypto_pk_eq_keys(auth->signing, c->signing_key));
    EXPECT_TRUE(crypto_pk_eq_keys(auth->identity, c->identity_key));
    EXPECT_EQ(0xc0000201u, c->addr);
    EXPECT_EQ(7000, c->dir_port);
    EXPECT_EQ(1690000000, c->cache_info.published_on);
    EXPECT_EQ(1800000000, c->expires);
    // The stored text is the first certificate alone, without the comment line before it or the
    // blank lines after it.
    EXPECT_EQ(auth->cert, std::string(c->cache_info.signed_descriptor_body));
    EXPECT_EQ(SAVED_NOWHERE, c->cache_info.saved_location);
    /* The end position is the next certificate's first line. */
    ASSERT_NE(nullptr, end);
    EXPECT_EQ(0, strncmp(end, "dir-key-certificate-version", 27));
    authority_cert_free(c);
}

TEST_F(AuthCert, Refused)
{
    const std::string body = cert_body();
    // Edits the first occurrence of a string and signs the result again. Without the new
    // signature, a bad field that the parser overlooked would still be refused, only for the wrong
    // reason.
    auto replace = [&](const std::string &from, const std::string &to) {
        std::string b = body;
        const size_t pos = b.find(from);
        EXPECT_NE(std::string::npos, pos) << from;
        b.replace(pos, from.size(), to);
        return signed_cert(b);
    };
    const size_t key_at = body.find("dir-signing-key\n");
    const std::string end_key = "-----END RSA PUBLIC KEY-----\n";
    // The search for the end line starts at the keyword, so the end line of a key further up is
    // not taken.
    const std::string signing_key_block =
        body.substr(key_at, body.find(end_key, key_at) + end_key.size() - key_at);
    doc_authority other(1024);
    std::string wrong_fp = "fingerprint " + other.hex_id() + "\n";
    // Two cases change the fingerprint: "ZZ" is not hex and fails to decode, while the fingerprint
    // of other decodes but does not belong to the identity key in the certificate. The cases about
    // a missing or unfinished signature block are not signed again, as that would complete them.
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        {replace("dir-key-certificate-version 3", "dir-key-certificate-version 4"),
         "Key certificate does not begin with a recognized version (3)."},
        {replace("fingerprint ", "fingerprint ZZ"), "Couldn't decode key certificate fingerprint"},
        {replace("fingerprint " + auth->hex_id() + "\n", wrong_fp),
         "Digest of certificate key didn't match declared fingerprint"},
        {replace("dir-address 192.0.2.1:7000", "dir-address example.invalid:7000"),
         "Couldn't parse dir-address in certificate"},
        {replace("dir-key-expires ", "dir-key-expires x"), "ISO time"},
        {body.substr(0, body.find("dir-key-certification")),
         "No signature found on key certificate"},
        {body + "-----BEGIN SIGNATURE-----\nAAAA\n",
         "No end-of-signature found on key certificate"},
        {replace("dir-key-crosscert", "dir-key-crosscert-x"), "Error tokenizing key certificate"},
        /* A signing key with a zero modulus, which nothing could check a signature with. */
        {replace(signing_key_block, "dir-signing-key\n-----BEGIN RSA PUBLIC KEY-----\n"
                                    "MAgCAQACAwEAAQ==\n-----END RSA PUBLIC KEY-----\n"),
         "Error tokenizing key certificate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        log_capture logs;
        EXPECT_EQ(nullptr, authority_cert_parse_from_string(c.text.c_str(), nullptr));
        // At least one, in any log domain: a refusal may log more than one line, and the time
        // error is matched by a fragment only.
        EXPECT_LE(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, c.message));
    }
}

TEST_F(AuthCert, Signatures)
{
    /* One changed byte of the signed text. */
    std::string text = auth->cert;
    // Offset 20 is the third digit of the year: "dir-key-published " takes 18 characters, and
    // flipping the low bit turns 2023 into 2033. The time still parses, so it is the signature
    // that fails.
    text[text.find("dir-key-published") + 20] ^= 1;
    log_capture logs;
    EXPECT_EQ(nullptr, authority_cert_parse_from_string(text.c_str(), nullptr));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR,
                            "Error reading key certificate: signature does not match."));

    /* A cross-certification by another key. */
    doc_authority other(1024);
    std::string body = cert_body();
    const size_t a = body.find("dir-key-crosscert\n") + strlen("dir-key-crosscert\n");
    const size_t b = body.find("dir-key-certification\n");
    // The cross-certification is the signing key's signature over the identity digest. Here the
    // digest is right and the key is wrong, and signing the body again keeps the outer signature
    // valid, so only this check can fail.
    body.replace(a, b - a, doc_signature_block(other.signing, auth->identity_digest, DIGEST_LEN));
    EXPECT_EQ(nullptr, authority_cert_parse_from_string(signed_cert(body).c_str(), nullptr));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Error reading key cross-certification"));

    /* Extra version arguments are fine; the cross-certification's label is free. */
    body = cert_body();
    body.replace(0, strlen("dir-key-certificate-version 3"), "dir-key-certificate-version 3 more");
    authority_cert_t *c = authority_cert_parse_from_string(signed_cert(body).c_str(), nullptr);
    EXPECT_NE(nullptr, c);
    authority_cert_free(c);
    EXPECT_NE(std::string::npos, auth->cert.find("-----BEGIN ID SIGNATURE-----"));
}

/* A stored certificate's exact text is not verified again; any other text is, also one of the
 * same length. */
TEST_F(AuthCert, StoredTextIsNotVerifiedAgain)
{
    /* The store keeps the certificates of known authorities only. */
    char relay_id[DIGEST_LEN];
    memset(relay_id, 0x11, sizeof(relay_id));
    // Has to come before the load: without a configured authority of this identity the certificate
    // would be dropped, and there would be no stored text to compare with.
    dir_server_add(trusted_dir_server_new("auth", "192.0.2.1", 7000, 7001, nullptr, relay_id,
                                          auth->identity_digest, V3_DIRINFO, 1.0));
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(auth->cert.c_str(), CERT_SOURCE_STORE, 0));
    ASSERT_NE(nullptr,
              authority_cert_get_by_digests(auth->identity_digest, auth->signing_key_digest));
    const char *skipped = "We already checked the signature on this certificate";
    {
        // A scope of its own, so that this capture has ended before the next one expects zero of
        // the same message.
        log_capture logs;
        authority_cert_t *c = authority_cert_parse_from_string(auth->cert.c_str(), nullptr);
        EXPECT_NE(nullptr, c);
        authority_cert_free(c);
        EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_DIR, skipped));
    }
    /* One byte of the certification's signature changed: the length and everything that finds
     * the stored certificate stay the same. */
    std::string text = auth->cert;
    // rfind() picks the closing signature, and ten characters back is inside its base64 text.
    // Another base64 letter keeps the block decodable, so the failure comes from checking the
    // signature.
    const size_t sig = text.rfind("-----END SIGNATURE-----") - 10;
    text[sig] = text[sig] == 'A' ? 'B' : 'A';
    log_capture logs;
    EXPECT_EQ(nullptr, authority_cert_parse_from_string(text.c_str(), nullptr));
    EXPECT_EQ(0, logs.count(LOG_DEBUG, LD_DIR, skipped));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Error reading key certificate"));
    // Store and authority list outlive the test; left filled, they would let later tests skip the
    // signature check.
    authority_certs_free_all();
    clear_dir_servers();
}

TEST_F(AuthCert, SizeLimitIsNotDumped)
{
    std::string body = cert_body();
    const std::string pad = "opt " + std::string(1000, 'x') + "\n";
    std::string big = body.substr(0, body.find("dir-key-certification\n"));
    // Stops at or just above the limit; the last line and the signature then push the text past
    // it. The signature is valid, so the size is the reason to refuse.
    while (big.size() < MAX_CERT_SIZE)
        big += pad;
    big += "dir-key-certification\n";
    const std::string text = signed_cert(big);
    log_capture logs;
    EXPECT_EQ(nullptr, authority_cert_parse_from_string(text.c_str(), nullptr));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Certificate is far too big"));
}

TEST_F(AuthCert, TruncationSweep)
{
    // Starts with the empty string and stops short of the full length, so no length tried is a
    // whole certificate.
    for (size_t n = 0; n < auth->cert.size(); n += 5) {
        authority_cert_t *c =
            authority_cert_parse_from_string(auth->cert.substr(0, n).c_str(), nullptr);
        EXPECT_EQ(nullptr, c) << n;
        authority_cert_free(c);
    }
}

} // namespace
