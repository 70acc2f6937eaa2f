/*
 * Makes microdescriptors from a relay's descriptor and checks their text, their digests and the
 * "m" lines that tell which consensus methods share a text. The fixture writes a descriptor for a
 * fresh relay, parses it and adds or removes fields by hand, so that a test decides which lines
 * can appear. The last tests go the other way and look a digest up by method in such lines. Router
 * descriptions, microdescriptors and line lists belong to the test, which frees them.
 */
#include "or/directory/dirvote_md.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/crypto/crypto_format.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/mox_cert.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

class AuthorityMicrodescs : public ::testing::Test
{
  protected:
    doc_relay relay;
    static void SetUpTestSuite() { install_test_options_once(); }

    /* The relay's descriptor, parsed; bare: no curve25519 key (and no ed25519 certificate
     * unless with_ed). */
    routerinfo_t *parse(bool with_ed, bool bare)
    {
        const std::string d = doc_router_descriptor(relay, with_ed);
        routerinfo_t *ri =
            router_parse_entry_from_string(d.c_str(), nullptr, 0, 0, nullptr, nullptr);
        EXPECT_NE(nullptr, ri);
        if (ri && bare) {
            mox_free(ri->onion_curve25519_pkey);
            ri->onion_curve25519_pkey = nullptr;
        }
        return ri;
    }
    /* Everything a microdescriptor can carry. */
    routerinfo_t *parse_full()
    {
        routerinfo_t *ri = parse(true, false);
        EXPECT_EQ(AF_INET6, mox_addr_parse(&ri->ipv6_addr, "2001:db8::10"));
        ri->ipv6_orport = 9002;
        ri->declared_family = smartlist_new();
        smartlist_add(ri->declared_family, mox_strdup("bob"));
        smartlist_add(ri->declared_family, mox_strdup(("$" + std::string(40, 'A')).c_str()));
        ri->ipv6_exit_policy = parse_short_policy("accept 80,443");
        return ri;
    }
    std::string ed_b64() const
    {
        char b[ED25519_BASE64_LEN + 1];
        ed25519_public_to_base64(b, &relay.master.pubkey);
        return b;
    }
    std::string rsa_b64() const
    {
        char b[BASE64_DIGEST_LEN + 1];
        digest_to_base64(b, relay.identity_digest);
        return b;
    }
    std::string ntor_b64() const
    {
        char b[CURVE25519_BASE64_PADDED_LEN + 1];
        curve25519_public_to_base64(b, &relay.nmox_onion.pubkey);
        return b;
    }
};

// The length comes from bodylen, so the copy does not rely on a terminating NUL.
std::string body_of(const microdesc_t *md)
{
    return std::string(md->body, md->bodylen);
}

/* The lines of an "m"-line list, in order. */
std::vector<std::string> lines_of(const vote_microdesc_hash_t *h)
{
    std::vector<std::string> v;
    for (; h; h = h->next)
        v.push_back(h->microdesc_hash_line);
    return v;
}

void free_lines(vote_microdesc_hash_t *h)
{
    while (h) {
        // Read before the node is freed, since the link lives in the node.
        vote_microdesc_hash_t *next = h->next;
        mox_free(h->microdesc_hash_line);
        mox_free(h);
        h = next;
    }
}

void free_mds(smartlist_t *mds)
{
    SMARTLIST_FOREACH(mds, microdesc_t *, md, microdesc_free(md));
    smartlist_free(mds);
}

// 14 adds the address, 15 the IPv6 policy, 16 the curve25519 key and 18 the RSA identity; 21 puts
// the ed25519 identity in its place. 17, 20 and 22 repeat the text of the method listed before
// them. New lines do not simply go at the end: the key of 16 comes directly after the onion key.
TEST_F(AuthorityMicrodescs, TextFollowsTheMethod)
{
    routerinfo_t *ri = parse_full();
    ASSERT_NE(nullptr, ri);
    const std::string onion = "onion-key\n" + doc_public_pem(relay.onion);
    const std::string ntor = "nmox-onion-key " + ntor_b64() + "\n";
    const std::string a = "a [2001:db8::10]:9002\n";
    const std::string family = "family bob $" + std::string(40, 'A') + "\n";
    const std::string p = "p reject 25\n";
    const std::string p6 = "p6 accept 80,443\n";
    const std::string id_rsa = "id rsa1024 " + rsa_b64() + "\n";
    const std::string id_ed = "id ed25519 " + ed_b64() + "\n";
    struct {
        int method;
        std::string text;
    } cases[] = {
        {13, onion + family + p},
        {14, onion + a + family + p},
        {15, onion + a + family + p + p6},
        {16, onion + ntor + a + family + p + p6},
        {17, onion + ntor + a + family + p + p6},
        {18, onion + ntor + a + family + p + p6 + id_rsa},
        {20, onion + ntor + a + family + p + p6 + id_rsa},
        {21, onion + ntor + a + family + p + p6 + id_ed},
        {22, onion + ntor + a + family + p + p6 + id_ed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        microdesc_t *md = dirvote_create_microdescriptor(ri, c.method);
        ASSERT_NE(nullptr, md);
        EXPECT_EQ(c.text, body_of(md));
        // The digest covers the whole text, and the expected one is worked out apart from the code
        // under test.
        EXPECT_EQ(doc_microdesc_digest(c.text), std::string(md->digest, DIGEST256_LEN));
        microdesc_free(md);
    }
    routerinfo_free(ri);
}

// A policy that rejects every port gives no "p" or "p6" line. Without a usable ed25519 identity,
// method 22 falls back to the RSA one instead of writing no "id" line.
TEST_F(AuthorityMicrodescs, SilentPoliciesAndAMissingEd25519KeyAreLeftOut)
{
    relay.exit_policy = {"reject *:*\n"};
    routerinfo_t *ri = parse(true, true);
    ASSERT_NE(nullptr, ri);
    ri->ipv6_exit_policy = parse_short_policy("reject 1-65535");
    /* A certificate that does not carry the signing key names no ed25519 identity. */
    ri->cache_info.signing_key_cert->signing_key_included = 0;
    microdesc_t *md = dirvote_create_microdescriptor(ri, 22);
    ASSERT_NE(nullptr, md);
    EXPECT_EQ("onion-key\n" + doc_public_pem(relay.onion) + "id rsa1024 " + rsa_b64() + "\n",
              body_of(md));
    microdesc_free(md);
    /* Without an onion key nothing can be made. */
    crypto_pk_t *key = ri->onion_pkey;
    // Taken out for one call and put back, so that routerinfo_free still finds the key.
    ri->onion_pkey = nullptr;
    EXPECT_EQ(nullptr, dirvote_create_microdescriptor(ri, 22));
    ri->onion_pkey = key;
    routerinfo_free(ri);
}

// Methods share a line when their texts are equal, so the grouping depends on what the relay has.
// Without an ed25519 key, 22 writes the same RSA identity as 18 to 20 and joins them; with one it
// stands alone. Without an IPv6 address and policy, 13 to 15 are equal; with both, each differs.
TEST_F(AuthorityMicrodescs, IdenticalTextsShareOneLine)
{
    struct {
        const char *name;
        bool with_ed, bare, full;
        std::vector<std::string> methods; /* of each line, in order */
    } cases[] = {
        {"nmox key", false, false, false, {"13,14,15", "16,17", "18,19,20,22"}},
        {"ed25519", true, false, false, {"13,14,15", "16,17", "18,19,20", "22"}},
        /* Without a curve25519 key, 16 and 17 add nothing to 15. */
        {"bare", false, true, false, {"13,14,15,16,17", "18,19,20,22"}},
        {"everything", true, false, true, {"13", "14", "15", "16,17", "18,19,20", "22"}},
    };
    const time_t now = 1700001234;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        routerinfo_t *ri = c.full ? parse_full() : parse(c.with_ed, c.bare);
        ASSERT_NE(nullptr, ri);
        smartlist_t *mds = smartlist_new();
        vote_microdesc_hash_t *h = dirvote_format_all_microdesc_vote_lines(ri, now, mds);
        const std::vector<std::string> lines = lines_of(h);
        ASSERT_EQ(c.methods.size(), lines.size());
        ASSERT_EQ((int)lines.size(), smartlist_len(mds));
        /* Lines run from the lowest range up; the microdescriptors from the highest down. */
        for (size_t i = 0; i < lines.size(); ++i) {
            const auto *md =
                static_cast<const microdesc_t *>(smartlist_get(mds, (int)(lines.size() - 1 - i)));
            char d64[BASE64_DIGEST256_LEN + 1];
            digest256_to_base64(d64, md->digest);
            EXPECT_EQ("m " + c.methods[i] + " sha256=" + d64 + "\n", lines[i]);
            EXPECT_EQ(now, md->last_listed);
        }
        free_lines(h);
        free_mds(mds);
        routerinfo_free(ri);
    }
}

// The result is the length without the NUL, so a buffer of n bytes is one short and gives -1,
// while n + 1 is just enough. The range 13 to 22 is written without 21: nine methods, eight
// commas, "m " and " sha256=" make the 36 characters compared.
TEST_F(AuthorityMicrodescs, ALineNeedsRoom)
{
    routerinfo_t *ri = parse(false, true);
    ASSERT_NE(nullptr, ri);
    microdesc_t *md = dirvote_create_microdescriptor(ri, 13);
    ASSERT_NE(nullptr, md);
    char buf[128];
    const ssize_t n = dirvote_format_microdesc_vote_line(buf, sizeof(buf), md, 13, 22);
    ASSERT_GT(n, 0);
    EXPECT_EQ(strlen(buf), (size_t)n);
    EXPECT_EQ(0, strncmp(buf, "m 13,14,15,16,17,18,19,20,22 sha256=", 36));
    EXPECT_EQ(-1, dirvote_format_microdesc_vote_line(buf, (size_t)n, md, 13, 22));
    EXPECT_EQ(n, dirvote_format_microdesc_vote_line(buf, (size_t)n + 1, md, 13, 22));
    microdesc_free(md);
    routerinfo_free(ri);
}

// Methods must match as whole numbers: 1 is not found inside 13, nor 141 by way of 14. Line two
// has no sha256 digest, line three has one that does not decode, and 22 is in no line; these give
// -1 as well.
TEST_F(AuthorityMicrodescs, FindsTheDigestListedForAMethod)
{
    char d1[DIGEST256_LEN];
    memset(d1, 0x5a, sizeof(d1));
    char d1_64[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(d1_64, d1);
    /* As a parsed vote holds them: without "m ", the last line first. */
    vote_microdesc_hash_t l3 = {nullptr, const_cast<char *>("18,19 sha256=!!notbase64!!")};
    std::string line2 = "16,17 sha1=" + std::string(d1_64).substr(0, 27);
    vote_microdesc_hash_t l2 = {&l3, line2.data()};
    // The nodes point into these strings and own nothing, so the strings must stay unchanged while
    // the lookups run.
    std::string line1 = std::string("13,14,15 sha256=") + d1_64;
    vote_microdesc_hash_t l1 = {&l2, line1.data()};
    vote_routerstatus_t vrs;
    memset(&vrs, 0, sizeof(vrs));
    vrs.microdesc = &l1;
    struct {
        int method;
        digest_algorithm_t alg;
        int result;
    } cases[] = {
        {13, DIGEST_SHA256, 0},  {14, DIGEST_SHA256, 0}, {15, DIGEST_SHA256, 0},
        {1, DIGEST_SHA256, -1},  {141, DIGEST_SHA256, -1}, {16, DIGEST_SHA256, -1},
        {18, DIGEST_SHA256, -1}, {22, DIGEST_SHA256, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        char out[DIGEST256_LEN];
        // Cleared so that bytes left on the stack by an earlier case cannot pass for d1.
        memset(out, 0, sizeof(out));
        EXPECT_EQ(c.result, vote_routerstatus_find_microdesc_hash(out, &vrs, c.method, c.alg));
        if (c.result == 0) {
            EXPECT_EQ(0, memcmp(out, d1, DIGEST256_LEN));
        }
    }
}

// Writing and reading must agree: the digest found for a method has to be that of the
// microdescriptor made directly for it. Dropping "m " moves the text down inside its buffer, NUL
// included, and leaves the pointer alone, so free_lines can still free it.
TEST_F(AuthorityMicrodescs, OurOwnLinesReadBack)
{
    routerinfo_t *ri = parse(true, true);
    ASSERT_NE(nullptr, ri);
    smartlist_t *mds = smartlist_new();
    vote_microdesc_hash_t *h = dirvote_format_all_microdesc_vote_lines(ri, 0, mds);
    ASSERT_NE(nullptr, h);
    /* A parser keeps the text after "m ". */
    for (vote_microdesc_hash_t *l = h; l; l = l->next)
        memmove(l->microdesc_hash_line, l->microdesc_hash_line + 2,
                strlen(l->microdesc_hash_line + 2) + 1);
    vote_routerstatus_t vrs;
    memset(&vrs, 0, sizeof(vrs));
    vrs.microdesc = h;
    for (int method = 13; method <= 22; ++method) {
        SCOPED_TRACE(method);
        char out[DIGEST256_LEN];
        // 21 is left out of the lines, so it is not found, although a microdescriptor can be made
        // for it.
        if (method == 21) {
            EXPECT_EQ(-1, vote_routerstatus_find_microdesc_hash(out, &vrs, method, DIGEST_SHA256));
            continue;
        }
        ASSERT_EQ(0, vote_routerstatus_find_microdesc_hash(out, &vrs, method, DIGEST_SHA256));
        microdesc_t *md = dirvote_create_microdescriptor(ri, method);
        ASSERT_NE(nullptr, md);
        EXPECT_EQ(0, memcmp(out, md->digest, DIGEST256_LEN));
        microdesc_free(md);
    }
    free_lines(h);
    free_mds(mds);
    routerinfo_free(ri);
}

} // namespace
