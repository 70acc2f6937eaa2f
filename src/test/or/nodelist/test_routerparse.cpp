/*
 * Builds router descriptors and extra-info documents, signs them with the keys of one shared
 * relay, and checks what the parsers make of them. The refusal tables edit a document's lines
 * first and sign afterwards, so the signatures cover the changed text and the refusal comes from
 * the rule under test. Outcomes are read from the returned object or null, from the flag that
 * tells whether another download may help, and from captured log lines. The relay must exist
 * before a fixture test runs. The last part compares two readers of the same IPv6 address and port
 * text with each other instead of with fixed answers.
 */
#include "or/nodelist/routerparse.h"

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/mox_cert.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/sigcommon.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <memory>
#include <string>

namespace
{

// Shared by the fixture's tests, which take the expected keys, digests and times from it. It is
// null before the suite is set up and after it is torn down.
doc_relay *relay = nullptr;

class RouterParse : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // A failing ASSERT returns from this function at once, so relay stays null when the set-up
        // fails. The cryptographic set-up comes before doc_relay, which supplies the keys that
        // sign the documents.
        ASSERT_EQ(0, crypto_global_init(0, nullptr, nullptr));
        install_test_options_once();
        relay = new doc_relay();
        relay->nickname = "TestRelay";
    }
    static void TearDownTestSuite()
    {
        delete relay;
        relay = nullptr;
    }
};

// Ties a parsed object to routerinfo_free, so an ASSERT that leaves a test early still releases
// it. unique_ptr does not call its deleter for null, which is what a refused text gives.
struct ri_deleter {
    void operator()(routerinfo_t *ri) const { routerinfo_free(ri); }
};
using ri_ptr = std::unique_ptr<routerinfo_t, ri_deleter>;
struct ei_deleter {
    void operator()(extrainfo_t *ei) const { extrainfo_free(ei); }
};
using ei_ptr = std::unique_ptr<extrainfo_t, ei_deleter>;

// Runs the descriptor parser on one text; by default annotations are not allowed and nothing is
// prepended. The end pointer is null, so the terminating NUL of c_str() marks the end. Some
// callers pass a temporary string and read the result later, so the result has to stand on its own
// once the string is gone.
ri_ptr parse(const std::string &text, int *dl_again = nullptr, int allow_annotations = 0,
             const char *prepend = nullptr)
{
    return ri_ptr(router_parse_entry_from_string(text.c_str(), nullptr, 1, allow_annotations,
                                                 prepend, dl_again));
}

/* Replaces the first line that begins with prefix by repl (empty: removes it). */
std::vector<std::string> with_line(std::vector<std::string> lines, const std::string &prefix,
                                   const std::string &repl)
{
    // An element may hold several text lines, such as a keyword with its PEM object, and is
    // replaced or removed as a whole. Prefixes must be long enough to hit the right element:
    // "nmox-onion-key " with its space does not match "nmox-onion-key-crosscert".
    for (size_t i = 0; i < lines.size(); ++i) {
        // compare gives 0 on equality and clamps to the line's length, so a line shorter than the
        // prefix counts as different.
        if (!lines[i].compare(0, prefix.size(), prefix)) {
            if (repl.empty())
                lines.erase(lines.begin() + (long)i);
            else
                lines[i] = repl;
            return lines;
        }
    }
    // A prefix that is found nowhere fails the running test; otherwise an unedited document would
    // pass for the case that was meant.
    ADD_FAILURE() << "no line " << prefix;
    return lines;
}

TEST_F(RouterParse, FullDescriptorFields)
{
    for (bool with_ed : {false, true}) {
        SCOPED_TRACE(with_ed ? "ed25519" : "RSA only");
        const std::string text = doc_router_descriptor(*relay, with_ed);
        // -1 is neither of the flag's two expected values, so a parser that leaves the flag unset
        // is noticed.
        int dl = -1;
        ri_ptr ri = parse(text, &dl);
        ASSERT_NE(nullptr, ri);
        // The flag is 1 on success too, so callers must look at the returned pointer first to tell
        // success from failure.
        EXPECT_EQ(1, dl);
        EXPECT_STREQ("TestRelay", ri->nickname);
        EXPECT_EQ(0xc000020au, ri->addr);
        EXPECT_EQ(9001, ri->or_port);
        EXPECT_EQ(0, ri->dir_port);
        EXPECT_EQ(1048576u, ri->bandwidthrate);
        EXPECT_EQ(2097152u, ri->bandwidthburst);
        EXPECT_EQ(524288u, ri->bandwidthcapacity);
        EXPECT_EQ(3600, ri->uptime);
        EXPECT_EQ(relay->published, ri->cache_info.published_on);
        EXPECT_STREQ("Mox 1.0.0-alpha-dev on Linux", ri->platform);
        EXPECT_STREQ("Test Operator <test@example.invalid>", ri->contact_info);
        EXPECT_EQ(0, memcmp(relay->identity_digest, ri->cache_info.identity_digest, DIGEST_LEN));
        EXPECT_TRUE(crypto_pk_eq_keys(relay->identity, ri->identity_pkey));
        EXPECT_TRUE(crypto_pk_eq_keys(relay->onion, ri->onion_pkey));
        // The pointer is checked with ASSERT because the next check reads through it; a failure
        // ends the test instead of crashing it.
        ASSERT_NE(nullptr, ri->onion_curve25519_pkey);
        EXPECT_EQ(0, memcmp(relay->nmox_onion.pubkey.public_key,
                            ri->onion_curve25519_pkey->public_key, 32));
        EXPECT_EQ(ROUTER_PURPOSE_GENERAL, ri->purpose);
        EXPECT_TRUE(ri->cache_info.send_unencrypted);
        EXPECT_TRUE(ri->wants_to_be_hs_dir);
        EXPECT_TRUE(ri->supports_tunnelled_dir_requests);
        EXPECT_FALSE(ri->policy_is_reject_star);
        // The two rules are "reject *:25" and "accept *:*", in document order. The first one
        // therefore starts at port 25, and the accept rule keeps policy_is_reject_star false.
        ASSERT_EQ(2, smartlist_len(ri->exit_policy));
        EXPECT_EQ(25, smartlist_get_as<addr_policy_t>(ri->exit_policy, 0)->prt_min);
        EXPECT_EQ(text, std::string(ri->cache_info.signed_descriptor_body));
        EXPECT_EQ(text.size(), ri->cache_info.signed_descriptor_len);
        EXPECT_EQ(0u, ri->cache_info.annotations_len);
        // A freshly parsed descriptor belongs to no router list yet, which -1 stands for; 0 would
        // be a valid position.
        EXPECT_EQ(-1, ri->cache_info.routerlist_index);
        char digest[DIGEST_LEN];
        // The hash is computed again from the raw text, so the parser and router_get_router_hash
        // must agree on which span of the document is signed.
        ASSERT_EQ(0, router_get_router_hash(text.data(), text.size(), digest));
        EXPECT_EQ(0, memcmp(digest, ri->cache_info.signed_descriptor_digest, DIGEST_LEN));
        if (with_ed) {
            ASSERT_NE(nullptr, ri->cache_info.signing_key_cert);
            EXPECT_EQ(0, memcmp(relay->master.pubkey.pubkey,
                                ri->cache_info.signing_key_cert->signing_key.pubkey, 32));
            // The expected expiry is 30 days after publication, rounded up to a full hour. If that
            // sum were 7201, the remainder 1 is taken off and 3600 added, which gives 10800; a sum
            // of 7200 has no remainder and stays 7200.
            EXPECT_EQ(relay->published + 30 * 86400 - (relay->published + 30 * 86400) % 3600 +
                          ((relay->published + 30 * 86400) % 3600 ? 3600 : 0),
                      ri->cert_expiration_time);
        } else {
            EXPECT_EQ(nullptr, ri->cache_info.signing_key_cert);
            // Without a certificate nothing expires, so the field holds the largest time and
            // comparisons with the current time need no special case.
            EXPECT_EQ(TIME_MAX, ri->cert_expiration_time);
        }
    }
}

/* One changed byte in the signed span fails the signature that covers it. */
TEST_F(RouterParse, ChangedByteFailsSignature)
{
    // The message differs by kind of document: one with ed25519 keys is expected to report the
    // ed25519 signature and not the RSA one.
    struct {
        bool with_ed;
        const char *message;
    } cases[] = {
        {false, "Error reading router descriptor: signature does not match."},
        {true, "Incorrect ed25519 signature(s)"},
    };
    for (const auto &c : cases) {
        std::string text = doc_router_descriptor(*relay, c.with_ed);
        // The contact line is free text, so turning "Test" into "Best" keeps the length and the
        // grammar intact. What is left to fail is the signature.
        const size_t pos = text.find("Test Operator");
        ASSERT_NE(std::string::npos, pos);
        text[pos] = 'B';
        // Capturing starts after the document is built, so the count below covers what the parser
        // logs.
        log_capture logs;
        int dl = -1;
        EXPECT_EQ(nullptr, parse(text, &dl));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, c.message)) << c.message;
        /* Only the RSA signature failed: another copy of this digest may be good. */
        EXPECT_EQ(c.with_ed ? 0 : 1, dl);
    }
}

/* An onion key whose public exponent is not 65537. */
crypto_pk_t *key_with_exponent_3()
{
    // The steps follow OpenSSL's order: keygen_init must come before the size and exponent are
    // set, and both before the key is generated. The set1 call copies the exponent, which is why e
    // is still freed here.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM *e = BN_new();
    BN_set_word(e, 3);
    EVP_PKEY *pk = nullptr;
    EVP_PKEY_keygen_init(ctx);
    // 1024 bits is also the size of the relay's own onion key, whose signatures are 128 bytes
    // long, so the exponent is what sets this key apart.
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e);
    EVP_PKEY_generate(ctx, &pk);
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    return crypto_new_pk_from_evp_pkey_(pk);
}

/* Each grammar rule refuses its violation with its message. */
TEST_F(RouterParse, RefusedDescriptors)
{
    using lines_t = std::vector<std::string>;
    // The PEM text is all the table needs, so the key is released before the cases run.
    crypto_pk_t *e3 = key_with_exponent_3();
    const std::string e3_pem = doc_public_pem(e3);
    crypto_pk_free(e3);
    // The start shared by the router lines that vary the ports; a case appends the OR port, a
    // second port field and the directory port.
    const std::string r = "router TestRelay 192.0.2.10 ";
    // A row names the kind of document, the edit made before signing, the log text expected and
    // the expected flag. Part of a message is enough, as in "does not match identity digest.".
    struct {
        bool with_ed;
        // Takes the lines by value, so an edit works on its own copy. The lambdas hold references
        // to r and e3_pem, which must stay alive until the loop below has finished.
        std::function<lines_t(lines_t)> change;
        const char *message;
        // 0 in all rows: the signatures cover the faulty text, so another copy of the same
        // document would be refused as well. The lone RSA failure in ChangedByteFailsSignature
        // gives 1 instead.
        int dl_again;
    } cases[] = {
        {false,
         [&](lines_t l) {
             return with_line(l, "router ", "router bad!nick 192.0.2.10 9001 0 0\n");
         },
         "Router nickname is invalid", 0},
        {false,
         [&](lines_t l) { return with_line(l, "router ", "router TestRelay 192.0.2 9001 0 0\n"); },
         "Router address is not an IP address.", 0},
        {false, [&](lines_t l) { return with_line(l, "router ", r + "65536 0 0\n"); },
         "Invalid OR port \"65536\"", 0},
        {false, [&](lines_t l) { return with_line(l, "router ", r + "9001 0 x\n"); },
         "Invalid dir port \"x\"", 0},
        {false, [&](lines_t l) { return with_line(l, "router ", r + "0 0 0\n"); },
         "or_port unreadable or 0. Failing.", 0},
        {false, [&](lines_t l) { return with_line(l, "bandwidth", "bandwidth 0 1 1\n"); },
         "bandwidthrate \"0\" unreadable or 0. Failing.", 0},
        {false, [&](lines_t l) { return with_line(l, "bandwidth", "bandwidth 1 -1 1\n"); },
         "Invalid bandwidthburst", 0},
        {false, [&](lines_t l) { return with_line(l, "bandwidth", "bandwidth 1 1 2147483648\n"); },
         "Invalid bandwidthcapacity", 0},
        {false, [&](lines_t l) { return with_line(l, "bandwidth", "bandwidth 1 1\n"); },
         "Too few arguments to bandwidth", 0},
        {false, [&](lines_t l) { return with_line(l, "uptime", "uptime -5\n"); }, "Invalid uptime",
         0},
        {false, [&](lines_t l) { return with_line(l, "onion-key", "onion-key\n" + e3_pem); },
         "Relay's onion key had invalid exponent.", 0},
        {false, [&](lines_t l) { return with_line(l, "nmox-onion-key", "nmox-onion-key AAAA\n"); },
         "Bogus nmox-onion-key in routerinfo", 0},
        {false, [&](lines_t l) { return with_line(l, "fingerprint", "fingerprint 1234\n"); },
         "Couldn't decode router fingerprint", 0},
        {false,
         [&](lines_t l) {
             // Forty hex digits decode to a full 20-byte digest, so this row gets past the
             // decoding error of the row before it and fails on the comparison with the relay's
             // identity.
             return with_line(l, "fingerprint", "fingerprint " + std::string(40, 'A') + "\n");
         },
         "does not match identity digest.", 0},
        {false,
         [&](lines_t l) {
             // The rule itself is well formed and is refused for its keyword. It goes in before
             // the last element, which stays last.
             l.insert(l.end() - 1, "accept6 [::1]:80\n");
             return l;
         },
         "Rejecting router with reject6/accept6 line: they crash older Mox relays.", 0},
        {false,
         [&](lines_t l) { return with_line(with_line(l, "reject *:25", ""), "accept *:*", ""); },
         "No exit policy tokens in descriptor.", 0},
        {false, [&](lines_t l) { return with_line(l, "accept *:*", "accept [::1]:80\n"); },
         "Mismatch between field type and address type in exit policy '[::1]:80'", 0},
        {false, [&](lines_t l) { return with_line(l, "accept *:*", "accept *4:80\n"); },
         "Error in exit policy", 0},
        /* A "#" right after an argument parts it from the next one. */
        {false, [&](lines_t l) { return with_line(l, "accept *:*", "accept *:80#x\n"); },
         "Error in exit policy", 0},
        {false,
         [&](lines_t l) {
             // The message names "bad!name" alone, which shows that "good#bad!name" was read as
             // two nicknames and that the first was accepted.
             l.push_back("family good#bad!name\n");
             return l;
         },
         "Illegal nickname \"bad!name\" in family line", 0},
        {false,
         [&](lines_t l) {
             // Port numbers start at 1, so a port list of 0 is malformed although the keyword and
             // the action are right.
             l.push_back("ipv6-policy accept 0\n");
             return l;
         },
         "Error in ipv6-policy", 0},
        {false,
         [&](lines_t l) {
             // The same two names as above, parted by a space, must lead to the same message as
             // the form with "#".
             l.push_back("family good bad!name\n");
             return l;
         },
         "Illegal nickname \"bad!name\" in family line", 0},
        {false,
         [&](lines_t l) {
             // "AAAA" is far too short for a 32-byte key, yet the expected message is about the
             // missing certificate, so that is what gets reported here.
             l.push_back("master-key-ed25519 AAAA\n");
             return l;
         },
         "Router descriptor has ed25519 master key but no certificate", 0},
        {false, [&](lines_t l) { return with_line(l, "bandwidth", ""); },
         "Error tokenizing router descriptor.", 0},
        {true, [&](lines_t l) { return with_line(l, "onion-key-crosscert", ""); },
         "Router descriptor with only partial ed25519/cross-certification support", 0},
        {true, [&](lines_t l) { return with_line(l, "nmox-onion-key ", ""); },
         "Router descriptor with only partial ed25519/cross-certification support", 0},
        {true,
         [&](lines_t l) {
             // The certificate has to come directly after the router line. Here [router, cert, x,
             // y] becomes [router, x, y, cert]: the text stays complete and its order alone is
             // wrong.
             std::string cert = l[1];
             l.erase(l.begin() + 1);
             l.insert(l.begin() + 3, cert);
             return l;
         },
         "Ed25519 certificate in wrong position", 0},
        {true,
         [&](lines_t l) {
             // The comparison starts at the first character, so the 19-character prefix leaves
             // "nmox-onion-key-crosscert" alone. The new object is well formed but is tagged CROSS
             // instead of CROSSCERT.
             for (auto &s : l)
                 if (!s.compare(0, 19, "onion-key-crosscert"))
                     s = "onion-key-crosscert\n-----BEGIN CROSS-----\nAAAA\n-----END CROSS-----\n";
             return l;
         },
         "Wrong object type on onion-key-crosscert in decriptor", 0},
        {true,
         [&](lines_t l) {
             // The prefix is 25 characters long with its space, so s[25] is the sign digit behind
             // it. It can be 0 or 1; 2 is refused while the certificate below it is untouched.
             for (auto &s : l)
                 if (!s.compare(0, 25, "nmox-onion-key-crosscert "))
                     s[25] = '2';
             return l;
         },
         "Bad sign bit on nmox-onion-key-crosscert", 0},
        {true,
         [&](lines_t l) {
             // 43 base64 characters carry 258 bits, enough for the 256 of a key. The line
             // therefore decodes, and the refusal comes from comparing it with the key in the
             // certificate.
             return with_line(l, "master-key-ed25519",
                              "master-key-ed25519 " + std::string(43, 'A') + "\n");
         },
         "Ed25519 master key does not match key in certificate", 0},
        {true,
         [&](lines_t l) {
             for (auto &s : l)
                 if (!s.compare(0, 19, "onion-key-crosscert")) {
                     // Holds the replacement cross-certificate. The signature fills all 128 bytes,
                     // so nothing of the memset pattern remains in the object.
                     uint8_t junk[128];
                     memset(junk, 7, sizeof(junk));
                     char sig[128];
                     // The right key signs the wrong content: "wrong identities" is 16 bytes long.
                     // The signature can be opened with the onion key, so the parser has to
                     // compare what was signed to refuse it.
                     EXPECT_EQ(128, crypto_pk_private_sign(relay->onion, sig, sizeof(sig),
                                                           "wrong identities", 16));
                     memcpy(junk, sig, 128);
                     s = "onion-key-crosscert\n" + doc_object("CROSSCERT", junk, sizeof(junk));
                 }
             return l;
         },
         "Incorrect TAP cross-verification", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // The order matters: lines are built, then changed, then signed. Changing the text after
        // signing would break the signature, and the row's own rule might not be the one that
        // refuses.
        const std::string text =
            doc_sign_router(*relay, c.change(doc_router_lines(*relay, c.with_ed)), c.with_ed);
        log_capture logs;
        int dl = -1;
        EXPECT_EQ(nullptr, parse(text, &dl));
        // At least one matching line is asked for, not exactly one, so a rule may log its message
        // more than once.
        EXPECT_LE(1, logs.count(LOG_WARN, LD_DIR, c.message));
        EXPECT_EQ(c.dl_again, dl);
    }
}

TEST_F(RouterParse, TextShapes)
{
    const std::string text = doc_router_descriptor(*relay, false);
    /* Blank lines at the end are not part of the descriptor. */
    ri_ptr ri = parse(text + "\n\n\n");
    ASSERT_NE(nullptr, ri);
    // The length ends with the descriptor itself; the three added newlines are left out.
    EXPECT_EQ(text.size(), ri->cache_info.signed_descriptor_len);

    /* Annotations: refused from the network, kept from the cache. */
    const std::string annotated = "@purpose bridge\n@downloaded-at 2020-01-01 00:00:00\n" + text;
    // One capture serves both parses below, but the count is taken before the second one, so it
    // belongs to the refused text.
    log_capture logs;
    EXPECT_EQ(nullptr, parse(annotated));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Found unexpected annotations on router descriptor"));
    ri = parse(annotated, nullptr, 1);
    ASSERT_NE(nullptr, ri);
    EXPECT_EQ(ROUTER_PURPOSE_BRIDGE, ri->purpose);
    // A bridge's descriptor must not be sent unencrypted, unlike the general-purpose one in
    // FullDescriptorFields. The annotation alone makes the difference, since the signed text is
    // the same.
    EXPECT_FALSE(ri->cache_info.send_unencrypted);
    // The stored body begins with the annotations, and this length tells where the signed
    // descriptor starts in it.
    EXPECT_EQ(annotated.size() - text.size(), ri->cache_info.annotations_len);
    EXPECT_EQ(annotated, std::string(ri->cache_info.signed_descriptor_body));

    /* Annotations handed in by the caller go in front of the stored text. */
    ri = parse(text, nullptr, 0, "@source \"192.0.2.1\"\n@purpose controller\n");
    ASSERT_NE(nullptr, ri);
    // allow_annotations is 0 in this call and the prepended purpose still takes effect, so the
    // refusal above concerns annotations found in the text itself.
    EXPECT_EQ(ROUTER_PURPOSE_CONTROLLER, ri->purpose);
    EXPECT_EQ(0, strncmp(ri->cache_info.signed_descriptor_body, "@source", 7));
}

TEST_F(RouterParse, OptionalLines)
{
    auto lines = doc_router_lines(*relay, false);
    lines = with_line(lines, "router ", "router TestRelay 192.0.2.10 9001 0 9030\n");
    // Taken out so that the check on supports_tunnelled_dir_requests below cannot be met by this
    // line; the directory port of 9030 has to be enough.
    lines = with_line(lines, "tunnelled-dir-server", "");
    // Of the two addresses the IPv4 one must be passed over: the checks below expect the IPv6
    // address with port 9003, not 9002.
    lines.push_back("or-address 192.0.2.11:9002\n");
    lines.push_back("or-address [2001:db8::5]:9003\n");
    // A fingerprint with "=other" behind it counts as one member, so together with "friend" the
    // family has two.
    lines.push_back("family $" + std::string(40, 'A') + "=other friend\n");
    // 39 hex digits are one short of a digest, and the second argument is too short for a 32-byte
    // one. Both are warned about, but the descriptor is still accepted and the digest stays zero.
    lines.push_back("extra-info-digest " + std::string(39, 'A') + " notbase64\n");
    lines.push_back("caches-extra-info\n");
    lines.push_back("allow-single-hop-exits\n");
    lines.push_back("hibernating 1\n");
    lines.push_back("ipv6-policy reject 1-65535\n");
    lines = with_line(lines, "platform", "");
    // The inner call drops the port 25 rule and the outer one turns the accept rule into "reject
    // *:*". What remains refuses everything, so policy_is_reject_star becomes true.
    lines = with_line(with_line(lines, "reject *:25", ""), "accept *:*", "reject *:*\n");
    log_capture logs;
    ri_ptr ri = parse(doc_sign_router(*relay, lines, false));
    ASSERT_NE(nullptr, ri);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Invalid extra info digest \"AAAA"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Invalid extra info digest256"));
    EXPECT_TRUE(mox_digest_is_zero(ri->cache_info.extra_info_digest));
    EXPECT_EQ(9030, ri->dir_port);
    EXPECT_TRUE(ri->supports_tunnelled_dir_requests);
    EXPECT_EQ(AF_INET6, mox_addr_family(&ri->ipv6_addr));
    EXPECT_EQ(9003, ri->ipv6_orport);
    ASSERT_NE(nullptr, ri->declared_family);
    EXPECT_EQ(2, smartlist_len(ri->declared_family));
    EXPECT_TRUE(ri->caches_extra_info);
    EXPECT_TRUE(ri->allow_single_hop_exits);
    EXPECT_TRUE(ri->is_hibernating);
    EXPECT_TRUE(ri->policy_is_reject_star);
    // A missing platform line gives a placeholder string instead of null.
    EXPECT_STREQ("<unknown>", ri->platform);

    // Starts again from unedited lines for the valid counterpart of the digest case: 40 times "B"
    // decodes to bytes of 0xbb, of which the first four are compared.
    lines = doc_router_lines(*relay, false);
    const std::string hex40(40, 'B');
    lines.push_back("extra-info-digest " + hex40 + "\n");
    ri = parse(doc_sign_router(*relay, lines, false));
    ASSERT_NE(nullptr, ri);
    EXPECT_EQ(0, memcmp(ri->cache_info.extra_info_digest, "\xbb\xbb\xbb\xbb", 4));
}

TEST_F(RouterParse, TruncationSweep)
{
    const std::string text = doc_router_descriptor(*relay, true);
    // Cuts at 0, 7, 14 and so on, always below the full length, so the empty text is covered and
    // the complete one is never tried. No prefix may yield a descriptor.
    for (size_t n = 0; n < text.size(); n += 7) {
        ri_ptr ri = parse(text.substr(0, n));
        EXPECT_EQ(nullptr, ri) << n;
    }
}

TEST_F(RouterParse, ListSplitting)
{
    doc_relay other;
    other.nickname = "Other";
    const std::string good1 = doc_router_descriptor(*relay, false);
    const std::string good2 = doc_router_descriptor(other, true);
    // A rate of 0 is refused by the bandwidth rule. The lines are signed after the edit, so this
    // document has a proper digest to be reported under.
    auto broken_lines = with_line(doc_router_lines(other, false), "bandwidth", "bandwidth 0 0 0\n");
    const std::string broken = doc_sign_router(other, broken_lines, false);
    const std::string ei = doc_extrainfo(*relay, false);
    // The pieces are a good descriptor, a blank line, an extra-info document, the broken
    // descriptor, an annotated good one and a tail too short to be a document.
    const std::string text = good1 + "\n" + ei + broken + "@purpose bridge\n" + good2 +
                             "router short\n0123456789012345678\n";
    const char *s = text.c_str();
    smartlist_t *dest = smartlist_new();
    smartlist_t *invalid = smartlist_new();
    // This pass asks for descriptors and allows annotations, so the extra-info document is skipped
    // without an error. The call returns 0 although one entry is broken.
    EXPECT_EQ(0, router_parse_list_from_string(&s, nullptr, dest, SAVED_IN_JOURNAL, 0, 1, nullptr,
                                               invalid));
    ASSERT_EQ(2, smartlist_len(dest));
    auto *r1 = smartlist_get_as<routerinfo_t>(dest, 0);
    auto *r2 = smartlist_get_as<routerinfo_t>(dest, 1);
    EXPECT_STREQ("TestRelay", r1->nickname);
    EXPECT_STREQ("Other", r2->nickname);
    EXPECT_EQ(ROUTER_PURPOSE_BRIDGE, r2->purpose);
    EXPECT_EQ(SAVED_IN_JOURNAL, r1->cache_info.saved_location);
    EXPECT_EQ(0u, r1->cache_info.saved_offset);
    // The offset counts from the start of the string and points at the annotation, not at the
    // "router" line, so reading from there finds the purpose again.
    EXPECT_EQ(text.find("@purpose bridge"), (size_t)r2->cache_info.saved_offset);
    /* The broken one can never parse: its digest is reported. */
    ASSERT_EQ(1, smartlist_len(invalid));
    char d[DIGEST_LEN];
    ASSERT_EQ(0, router_get_router_hash(broken.data(), broken.size(), d));
    EXPECT_EQ(0, memcmp(d, smartlist_get(invalid, 0), DIGEST_LEN));
    /* The short tail does not start another document. */
    EXPECT_STREQ("router short\n0123456789012345678\n", s);
    // The lists hold plain pointers: the test frees the descriptors and the digests itself, and
    // smartlist_clear then empties the lists for the next pass.
    SMARTLIST_FOREACH(dest, routerinfo_t *, ri, routerinfo_free(ri));
    SMARTLIST_FOREACH(invalid, char *, c, mox_free(c));
    smartlist_clear(dest);
    smartlist_clear(invalid);

    // The first pass moved s to the tail, so it has to be set back before the text is read again.
    s = text.c_str();
    // This pass asks for extra-info documents and gets exactly the one in the text; the
    // descriptors around it are passed over.
    EXPECT_EQ(
        0, router_parse_list_from_string(&s, nullptr, dest, SAVED_NOWHERE, 1, 0, nullptr, invalid));
    ASSERT_EQ(1, smartlist_len(dest));
    auto *e = smartlist_get_as<extrainfo_t>(dest, 0);
    EXPECT_STREQ("TestRelay", e->nickname);
    extrainfo_free(e);
    smartlist_free(dest);
    smartlist_free(invalid);
}

TEST_F(RouterParse, ExtraInfo)
{
    for (bool with_ed : {false, true}) {
        SCOPED_TRACE(with_ed ? "ed25519" : "RSA only");
        const std::string text = doc_extrainfo(*relay, with_ed);
        /* Without the descriptor the signature waits. */
        int dl = -1;
        // The map argument is null, so no descriptor can supply the key that checks the RSA
        // signature. The document is accepted with the signature stored for later.
        ei_ptr ei(extrainfo_parse_entry_from_string(text.c_str(), nullptr, 1, nullptr, &dl));
        ASSERT_NE(nullptr, ei);
        EXPECT_EQ(1, dl);
        EXPECT_STREQ("TestRelay", ei->nickname);
        EXPECT_EQ(0, memcmp(relay->identity_digest, ei->cache_info.identity_digest, DIGEST_LEN));
        // 128 bytes is the size of a signature made with a 1024-bit RSA key.
        EXPECT_EQ(128u, ei->pending_sig_len);
        EXPECT_TRUE(ei->cache_info.is_extrainfo);
        char d256[DIGEST256_LEN];
        // The expected digest covers the whole text, signature included.
        ASSERT_EQ(0, crypto_digest256(d256, text.data(), text.size(), DIGEST_SHA256));
        EXPECT_EQ(0, memcmp(d256, ei->digest256, DIGEST256_LEN));

        /* With it, the signature is checked at once. */
        ri_ptr ri = parse(doc_router_descriptor(*relay, with_ed));
        ASSERT_NE(nullptr, ri);
        digestmap_t *map = digestmap_new();
        // The map borrows the descriptor, and ri remains its owner. The key is the identity
        // digest, which the extra-info document carries too and is looked up by.
        digestmap_set(map, relay->identity_digest, ri.get());
        ei.reset(extrainfo_parse_entry_from_string(text.c_str(), nullptr, 1, map, &dl));
        ASSERT_NE(nullptr, ei);
        // Null means that nothing is left to check: the signature was verified during parsing and
        // not kept.
        EXPECT_EQ(nullptr, ei->pending_sig);
        EXPECT_TRUE(ei->cache_info.send_unencrypted);

        std::string bad = text;
        // Turns the keyword into "wWite-history", a change inside the signed span that keeps the
        // length.
        bad[bad.find("write-history") + 1] = 'W';
        log_capture logs;
        ei.reset(extrainfo_parse_entry_from_string(bad.c_str(), nullptr, 1, map, &dl));
        EXPECT_EQ(nullptr, ei);
        if (with_ed) {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Incorrect ed25519 signature(s)"));
        } else {
            EXPECT_EQ(1, dl);
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR,
                                    "Error reading extra-info: signature does not match."));
        }
        // The null function pointer leaves the values alone, which matters because ri frees the
        // descriptor at the end of the loop body.
        digestmap_free_(map, nullptr);
    }
}

TEST_F(RouterParse, RefusedExtraInfo)
{
    using lines_t = std::vector<std::string>;
    const std::string start = "extra-info TestRelay ";
    struct {
        bool with_ed;
        std::function<lines_t(lines_t)> change;
        const char *message;
    } cases[] = {
        {false,
         [&](lines_t l) {
             // The fingerprint is the relay's real one, so the nickname is the sole reason for the
             // refusal.
             return with_line(l, "extra-info", "extra-info bad! " + relay->hex_id() + "\n");
         },
         "Bad nickname \"bad!\" on \"extra-info\""},
        {false, [&](lines_t l) { return with_line(l, "extra-info", start + "ABCD\n"); },
         "Invalid fingerprint \"ABCD\" on \"extra-info\""},
        {false,
         [&](lines_t l) { return with_line(l, "published", "published 2020-13-01 00:00:00\n"); },
         "Invalid published time"},
        {false,
         [&](lines_t l) {
             // The line is valid in itself, but a document has to begin with "extra-info".
             l.insert(l.begin(), "published 2020-01-01 00:00:00\n");
             return l;
         },
         "Error tokenizing extra-info document."},
        {true,
         [&](lines_t l) {
             // [extra-info, cert, x] becomes [extra-info, x, cert], one place too late for the
             // certificate.
             std::string cert = l[1];
             l.erase(l.begin() + 1);
             l.insert(l.begin() + 2, cert);
             return l;
         },
         "Ed25519 certificate in wrong position"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        const std::string text =
            doc_sign_extrainfo(*relay, c.change(doc_extrainfo_lines(*relay, c.with_ed)), c.with_ed);
        log_capture logs;
        EXPECT_EQ(nullptr,
                  extrainfo_parse_entry_from_string(text.c_str(), nullptr, 1, nullptr, nullptr));
        EXPECT_LE(1, logs.count(LOG_WARN, LD_DIR, c.message));
    }
    /* A signature line without a certificate. */
    std::string text = doc_extrainfo(*relay, true);
    // Cuts from the certificate's keyword up to "published", so the keyword goes together with its
    // object. The cut is made after signing, which leaves the ed25519 signature line without the
    // certificate it needs.
    const size_t cert = text.find("identity-ed25519");
    text.erase(cert, text.find("published") - cert);
    log_capture logs;
    EXPECT_EQ(nullptr,
              extrainfo_parse_entry_from_string(text.c_str(), nullptr, 1, nullptr, nullptr));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "only partial ed25519"));
}

/* What an "a" line's address and port come to through the general pattern parser alone: the
 * address, port and log lines that ipv6_orport_from_string must give for every text, with or
 * without its reading of the common form. */
struct orport_result {
    // ok tells whether the text was accepted. The address and port keep their empty defaults
    // otherwise, so two refusals compare equal.
    bool ok;
    std::string addr;
    uint16_t port;
    std::vector<std::string> logs;
};

/* The pattern parser's reading of an "a" line, as ipv6_orport_from_string read every line
 * before it took the common form itself. */
bool orport_by_pattern(const char *s, mox_addr_t *addr_out, uint16_t *port_out)
{
    mox_addr_t a;
    maskbits_t bits = 0;
    uint16_t lo = 0, hi = 0;
    // The pattern parser also accepts masks and port ranges, which an "a" line may not have.
    // "[2001:db8::1]/64:80" fails on its 64 bits and "[2001:db8::1]:80-81" because lo is 80 and hi
    // is 81. The outputs are written after the check, so a refusal leaves them as they were.
    if (mox_addr_parse_mask_ports(s, 0, &a, &bits, &lo, &hi) != AF_INET6 || bits != 128 || lo != hi)
        return false;
    *addr_out = a;
    *port_out = lo;
    return true;
}

// Runs either reader under its own log capture and turns the outcome into values that can be
// compared. The address and port are copied on success alone, so what a reader leaves in them on
// failure has no influence.
orport_result read_orport(bool (*read)(const char *, mox_addr_t *, uint16_t *), const char *s)
{
    log_capture logs;
    mox_addr_t a;
    mox_addr_make_unspec(&a);
    uint16_t port = 0;
    orport_result r{false, "", 0, {}};
    if (read(s, &a, &port)) {
        r.ok = true;
        r.addr = fmt_addr(&a);
        r.port = port;
    }
    // Severity and text are joined, so a message logged at another level counts as a difference.
    for (const auto &l : logs.lines())
        r.logs.push_back(std::to_string(l.severity) + " " + l.msg);
    return r;
}

TEST(Ipv6Orport, CommonFormAgreesWithThePatternParser)
{
    // The texts sit around the edges of the common form: ports 65535 and 65536, leading zeros,
    // missing brackets or ports, too many groups, embedded IPv4 and stray characters. No expected
    // result is listed, so a new text can be added without deciding whether it is valid.
    const char *texts[] = {
        "[2001:db8::1]:9001",
        "[2001:DB8::A]:443",
        "[::1]:1",
        "[::]:65535",
        "[::]:65536",
        "[2001:db8::1]:0",
        "[2001:db8::1]:09001",
        "[2001:db8::1]:",
        "[2001:db8::1]:123456",
        "[2001:db8::1]:80-81",
        "[2001:db8::1]:*",
        "[2001:db8::1]",
        "[2001:db8::1]/64:80",
        "[2001:db8::1]/128:80",
        "2001:db8::1:80",
        "[2001:db8:::1]:80",
        "[1:2:3:4:5:6:7:8]:80",
        "[1:2:3:4:5:6:7:8:9]:80",
        "[0000:0000:0000:0000:0000:0000:0000:0001]:80",
        "[00000::1]:80",
        "[::ffff:192.0.2.1]:80",
        "[::192.0.2.1]:80",
        "[192.0.2.1]:80",
        "[]:80",
        "[2001:db8::1]:80 ",
        "[2001:db8::1]:+80",
        "[2001:db8::1] :80",
        "[2001:db8::g]:80",
        "[:]:80",
        "[:::]:80",
        "[1::2::3]:80",
        "[2001:db8::1]]:80",
        "[[2001:db8::1]:80",
        "[2001:db8::1]:8x",
        "[fe80::1%eth0]:80",
        "192.0.2.1:80",
        "[2001:db8:0:0:0:0:0:0:]:80",
    };
    for (const char *t : texts) {
        // The pattern parser's answer is the reference, and the direct reader must match it in
        // result, address, port and log lines.
        const orport_result want = read_orport(orport_by_pattern, t),
                            got = read_orport(ipv6_orport_from_string, t);
        EXPECT_EQ(want.ok, got.ok) << t;
        EXPECT_EQ(want.addr, got.addr) << t;
        EXPECT_EQ(want.port, got.port) << t;
        EXPECT_EQ(want.logs, got.logs) << t;
    }
}

} // namespace
