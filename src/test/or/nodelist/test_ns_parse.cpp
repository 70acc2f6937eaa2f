/*
 * Feeds generated votes, consensuses and single entries to the network-status parser and checks
 * the records, refusals and log messages that come back. A document is built from a header, a list
 * of entries and one or two authorities, and is then signed, so a test can alter the header before
 * building or the text before signing. The later tests read an entry as it stands and again with
 * an added "opt" line that forces the general path, and expect equal results. The authorities are
 * made once for the suite and shared by its tests. Where a log capture spans several parses, its
 * counts add up over them.
 */
#include "or/nodelist/ns_parse.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_format.h"
#include "common/memarea.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/circuit/crypt_path_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/parsecommon.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/sigcommon.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/test_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite. The tests share
// them without changing them, so their identities and keys stay the same from one test to the
// next.
doc_authority *auth1 = nullptr, *auth2 = nullptr;

class NsParse : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // If this fails, the set-up returns with both pointers still null, which the deletes in
        // TearDownTestSuite accept.
        ASSERT_EQ(0, crypto_global_init(0, nullptr, nullptr));
        install_test_options_once();
        auth1 = new doc_authority();
        auth2 = new doc_authority();
        auth2->nickname = "auth2";
        auth2->address = "192.0.2.2";
    }
    static void TearDownTestSuite()
    {
        delete auth1;
        delete auth2;
    }
};

// Lets a test assign one parsed document over another: the former one is freed at that moment, so
// list elements taken from it must not be used afterwards.
struct ns_deleter {
    void operator()(networkstatus_t *ns) const { networkstatus_vote_free(ns); }
};
using ns_ptr = std::unique_ptr<networkstatus_t, ns_deleter>;

// The result is null when the document is refused. On success the end pointer points into the
// caller's string, so a test that asks for it must pass a named string and not a temporary.
ns_ptr parse(const std::string &text, networkstatus_type_t type, const char **eos = nullptr)
{
    return ns_ptr(networkstatus_parse_vote_from_string(text.c_str(), eos, type));
}

/* n entries with identities in increasing order. */
std::vector<doc_entry> make_entries(int n)
{
    std::vector<doc_entry> out;
    for (int i = 0; i < n; ++i) {
        doc_entry e;
        e.nickname = "relay" + std::to_string(i);
        // Entry i is filled with the byte 0x10 + i, so entry 2 has twenty bytes of 0x12. The
        // increasing order holds for up to 240 entries; after that the byte wraps round to zero.
        memset(e.identity, 0x10 + i, DIGEST_LEN);
        memset(e.descriptor_digest, 0x80 + i, DIGEST256_LEN);
        out.push_back(e);
    }
    return out;
}

// Changes the first match and leaves later ones as they are. A missing match is a test failure but
// not a fatal one: the text then comes back unchanged, so look at this failure before any that
// follow from it.
std::string replaced(std::string s, const std::string &from, const std::string &to)
{
    const size_t pos = s.find(from);
    EXPECT_NE(std::string::npos, pos) << from;
    if (pos != std::string::npos)
        s.replace(pos, from.size(), to);
    return s;
}

TEST_F(NsParse, Vote)
{
    doc_ns_header h;
    h.params = "bwweightscale=10000 circwindow=500";
    h.extra_header_lines = {"package mox 1.0 https://example.invalid sha256=AAAA\n"};
    auto entries = make_entries(3);
    entries[0].flags = "Exit Fast Running Valid";
    entries[0].w = "Bandwidth=100 Measured=90";
    // Two "m" lines in one entry, to see that both are kept and in what order; see the microdesc
    // checks below.
    entries[0].extra_lines = {"m 1,2 sha256=AAAA\n", "m 3 sha256=BBBB\n",
                              "id ed25519 " + std::string(43, 'B') + "\n"};
    entries[1].extra_lines = {"id ed25519 none\n", "a [2001:db8::1]:443\n"};
    entries[1].version = "Mox 0.2.4.7";
    entries[2].version = "Other 1.0";
    const std::string text = doc_vote(*auth1, h, entries);
    ns_ptr ns = parse(text, NS_TYPE_VOTE);
    ASSERT_NE(nullptr, ns);
    EXPECT_EQ(NS_TYPE_VOTE, ns->type);
    EXPECT_EQ(FLAV_NS, ns->flavor);
    EXPECT_EQ(h.published, ns->published);
    EXPECT_EQ(h.valid_after, ns->valid_after);
    EXPECT_EQ(h.fresh_until, ns->fresh_until);
    EXPECT_EQ(h.valid_until, ns->valid_until);
    EXPECT_EQ(300, ns->vote_seconds);
    EXPECT_STREQ("0.2.4.8,1.0.0", ns->client_versions);
    EXPECT_EQ(9, smartlist_len(ns->known_flags));
    EXPECT_EQ(3, smartlist_len(ns->supported_methods));
    EXPECT_EQ(2, smartlist_len(ns->net_params));
    EXPECT_EQ(1, smartlist_len(ns->package_lines));
    EXPECT_TRUE(ns->has_measured_bws);
    ASSERT_NE(nullptr, ns->cert);
    EXPECT_EQ(0, memcmp(auth1->identity_digest, ns->cert->cache_info.identity_digest, DIGEST_LEN));
    ASSERT_EQ(1, smartlist_len(ns->voters));
    auto *v = smartlist_get_as<networkstatus_voter_info_t>(ns->voters, 0);
    EXPECT_STREQ("auth", v->nickname);
    EXPECT_STREQ("192.0.2.1", v->address);
    EXPECT_EQ(0xc0000201u, v->addr);
    EXPECT_EQ(7000, v->dir_port);
    EXPECT_EQ(7001, v->or_port);
    EXPECT_STREQ("auth@example.invalid", v->contact);
    // The voter of a vote is its own author, so its vote digest is the SHA1 digest of the document
    // just parsed. In a consensus the same field comes from a "vote-digest" line.
    EXPECT_EQ(0, memcmp(ns->digests.d[DIGEST_SHA1], v->vote_digest, DIGEST_LEN));
    ASSERT_EQ(1, smartlist_len(v->sigs));
    // A vote brings the certificate of its author, so its signature is checked while it is parsed.
    // The signatures of a consensus are left undecided, as the next test shows.
    EXPECT_TRUE(smartlist_get_as<document_signature_t>(v->sigs, 0)->good_signature);

    ASSERT_EQ(3, smartlist_len(ns->routerstatus_list));
    auto *e0 = smartlist_get_as<vote_routerstatus_t>(ns->routerstatus_list, 0);
    /* Exit, Fast, Running, Valid are flags 1, 2, 5 and 8 of the known list. */
    EXPECT_EQ((1u << 1) | (1u << 2) | (1u << 5) | (1u << 8), e0->flags);
    EXPECT_STREQ("Mox 1.0.0-alpha-dev", e0->version);
    EXPECT_TRUE(e0->status.version_supports_extend2_cells);
    EXPECT_TRUE(e0->has_measured_bw);
    // Both figures come from one line: 90 is the measured bandwidth and 100 the claimed one, and
    // neither replaces the other.
    EXPECT_EQ(90u, e0->measured_bw_kb);
    EXPECT_EQ(100u, e0->status.bandwidth_kb);
    ASSERT_NE(nullptr, e0->microdesc);
    // The list is linked newest first: the line for method 3, written last, is the head, and the
    // one for methods 1,2 follows it.
    EXPECT_STREQ("3 sha256=BBBB", e0->microdesc->microdesc_hash_line);
    EXPECT_STREQ("1,2 sha256=AAAA", e0->microdesc->next->microdesc_hash_line);
    EXPECT_TRUE(e0->has_ed25519_listing);
    EXPECT_FALSE(mox_mem_is_zero(e0->ed25519_id, 32));
    auto *e1 = smartlist_get_as<vote_routerstatus_t>(ns->routerstatus_list, 1);
    // "none" counts as a listing too, with an all-zero key. The flag tells an entry that says
    // "none" from one that says nothing, so the key alone is not enough to go by.
    EXPECT_TRUE(e1->has_ed25519_listing);
    EXPECT_TRUE(mox_mem_is_zero(e1->ed25519_id, 32));
    EXPECT_EQ(443, e1->status.ipv6_orport);
    EXPECT_TRUE(e1->status.version_known);
    EXPECT_FALSE(e1->status.version_supports_extend2_cells);
    auto *e2 = smartlist_get_as<vote_routerstatus_t>(ns->routerstatus_list, 2);
    // A version line from other software makes the version known without granting EXTEND2 support.
    // Entry 1 gets the same result for an older Mox, while the version of entry 0 does grant it.
    EXPECT_TRUE(e2->status.version_known);
    EXPECT_FALSE(e2->status.version_supports_extend2_cells);

    /* One changed byte of the signed text fails the vote. */
    std::string bad = text;
    // "Bandwidth=" has ten characters, so this hits the first digit and turns 100 into 900. The
    // line stays well formed, which leaves the signature as the thing that fails.
    bad[bad.find("Bandwidth=100") + 10] = '9';
    log_capture logs;
    EXPECT_EQ(nullptr, parse(bad, NS_TYPE_VOTE));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR,
                            "Error reading network-status document: signature does not match."));
    /* Asked for the wrong kind. */
    EXPECT_EQ(nullptr, parse(text, NS_TYPE_CONSENSUS));
    EXPECT_EQ(nullptr, parse(text, NS_TYPE_OPINION));
    // Both parses above are refused, yet this warning is expected once: one of the two fails on a
    // different rule.
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Got the wrong kind of v3 networkstatus."));
    /* An opinion has the same grammar. */
    EXPECT_NE(nullptr, parse(doc_vote(*auth1, h, entries, true), NS_TYPE_OPINION));
}

TEST_F(NsParse, ConsensusBothFlavors)
{
    doc_ns_header h;
    h.bw_weights = "Wbd=0 Wbe=0";
    auto entries = make_entries(3);
    entries[0].flags = "Exit Fast Guard Named Running Stable Unnamed Valid";
    entries[0].p = "accept 80,443";
    entries[1].nickname = "Unnamed";
    entries[1].flags = "Named Running";
    // An unknown keyword inside an entry must not make the document fail.
    entries[2].extra_lines = {"r-extra-ignored 1\n"};
    const std::vector<const doc_authority *> auths = {auth1, auth2};
    const std::string text = doc_consensus(auths, h, entries, true);
    const char *eos = nullptr;
    // Two documents back to back: the parser has to stop after the first and report where it
    // stopped. The string is named because the end pointer refers to it.
    const std::string twice = text + text;
    ns_ptr ns = parse(twice, NS_TYPE_CONSENSUS, &eos);
    ASSERT_NE(nullptr, ns);
    EXPECT_EQ(twice.c_str() + text.size(), eos);
    EXPECT_EQ(FLAV_NS, ns->flavor);
    EXPECT_EQ(3, ns->consensus_method);
    EXPECT_EQ(1, smartlist_len(ns->known_flags));
    EXPECT_EQ(2, smartlist_len(ns->voters));
    EXPECT_EQ(2, smartlist_len(ns->weight_params));
    for (const auto *v : smartlist_items<const networkstatus_voter_info_t>(ns->voters)) {
        ASSERT_EQ(2, smartlist_len(v->sigs));
        const auto *sig = smartlist_get_as<document_signature_t>(v->sigs, 1);
        EXPECT_EQ(DIGEST_SHA256, sig->alg);
        EXPECT_EQ(128u, sig->signature_len);
        // Parsing a consensus stores the signatures without judging them, so neither flag is set
        // yet. Code that needs a verified consensus cannot take a successful parse as proof.
        EXPECT_FALSE(sig->good_signature || sig->bad_signature);
        // The text gives the digest as forty hex letters A, which decode to twenty bytes of 0xaa.
        EXPECT_EQ(0, memcmp(v->vote_digest, std::string(20, '\xaa').data(), 20));
    }
    auto *rs0 = smartlist_get_as<routerstatus_t>(ns->routerstatus_list, 0);
    EXPECT_TRUE(rs0->is_exit && rs0->is_fast && rs0->is_possible_guard && rs0->is_named &&
                rs0->is_flagged_running && rs0->is_stable && rs0->is_unnamed && rs0->is_valid);
    EXPECT_FALSE(rs0->is_bad_exit || rs0->is_authority || rs0->is_hs_dir);
    EXPECT_TRUE(rs0->has_exitsummary);
    EXPECT_STREQ("accept 80,443", rs0->exitsummary);
    EXPECT_TRUE(rs0->has_bandwidth);
    // In the full flavor the digest is the 20 bytes from the "r" line, so the rest of the 32-byte
    // field is not compared. The microdescriptor flavor below fills all 32 bytes from the "m"
    // line.
    EXPECT_EQ(0, memcmp(entries[0].descriptor_digest, rs0->descriptor_digest, DIGEST_LEN));
    EXPECT_EQ(0xc000020au, rs0->addr);
    auto *rs1 = smartlist_get_as<routerstatus_t>(ns->routerstatus_list, 1);
    // The entry carries the Named flag, but a relay whose nickname is "Unnamed" must not come out
    // as named.
    EXPECT_FALSE(rs1->is_named);

    /* The second copy begins where the first ends. */
    ASSERT_NE(nullptr, eos);
    EXPECT_EQ(0, strncmp(eos, "network-status-version", 22));

    h.flavor = FLAV_MICRODESC;
    entries[2].extra_lines.clear();
    const std::string md_text = doc_consensus(auths, h, entries);
    ns = parse(md_text, NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, ns);
    EXPECT_EQ(FLAV_MICRODESC, ns->flavor);
    ASSERT_EQ(3, smartlist_len(ns->routerstatus_list));
    rs0 = smartlist_get_as<routerstatus_t>(ns->routerstatus_list, 0);
    EXPECT_EQ(0, memcmp(entries[0].descriptor_digest, rs0->descriptor_digest, DIGEST256_LEN));

    /* A microdescriptor entry without an "m" line is kept. */
    std::string no_m = doc_consensus_unsigned(auths, h, entries);
    char d64[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(d64, entries[1].descriptor_digest);
    no_m = replaced(no_m, std::string("m ") + d64 + "\n", "");
    log_capture logs;
    ns = parse(doc_finish_consensus(auths, no_m), NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, ns);
    // All three entries stay, the one without a digest included, and the note about it is logged
    // at info level only. Users of the list therefore have to expect an entry without a
    // microdescriptor digest.
    EXPECT_EQ(3, smartlist_len(ns->routerstatus_list));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_BUG, "Found an entry in networkstatus with no microdesc"));
}

/* Whole documents refused, with the message of the rule they break. */
/* A consensus read in its one walk and one that must take the long way (text before its signed
 * span) give the same digests, which cover only the signed span. */
TEST_F(NsParse, DigestsOfTheSignedSpan)
{
    doc_ns_header h;
    const std::vector<const doc_authority *> auths = {auth1, auth2};
    const std::string text = doc_consensus(auths, h, make_entries(3), true);
    common_digests_t want;
    // The reference comes from the separate hashing function run on the plain text, not from a
    // parse, so a mistake in the parser's own hashing cannot hide in both sides.
    ASSERT_EQ(0, router_get_networkstatus_v3_hashes(text.c_str(), &want));
    // The second and third texts put blank lines or a comment before the signed span. Their
    // digests must equal those of the bare text, which they could not if the added bytes were
    // hashed.
    for (const std::string &doc : {text, "\n\n" + text, "# comment\n" + text}) {
        ns_ptr ns = parse(doc, NS_TYPE_CONSENSUS);
        ASSERT_NE(nullptr, ns) << doc.substr(0, 12);
        EXPECT_EQ(0, memcmp(&want, &ns->digests, sizeof(want)));
        EXPECT_EQ(3, smartlist_len(ns->routerstatus_list));
    }
    /* Without a space after any "directory-signature" the signed span has no end. */
    log_capture logs;
    // Keeps the text up to and including the newline before the first signature line. The keyword
    // added next is followed by a newline where the end of the signed span is recognised by a
    // space.
    std::string no_end = text.substr(0, text.find("\ndirectory-signature ") + 1);
    no_end += "directory-signature\n";
    EXPECT_EQ(nullptr, parse(no_end, NS_TYPE_CONSENSUS));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "couldn't find EOL"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Unable to compute digest of network-status"));
}

TEST_F(NsParse, RefusedDocuments)
{
    const std::vector<const doc_authority *> auths = {auth1, auth2};
    using header_change = std::function<void(doc_ns_header &)>;
    // Each case changes one thing in an otherwise valid header. Most sit right at a limit: 299 and
    // 599 seconds are one short of the accepted 300 and 600, and 2147483648 is one more than a
    // signed 32-bit number holds. Where the message is null, the refusal is checked but not its
    // wording.
    struct {
        networkstatus_type_t type;
        header_change change;
        const char *message;
    } cases[] = {
        {NS_TYPE_CONSENSUS, [](doc_ns_header &h) { h.fresh_until = h.valid_after + 299; },
         "Vote/consensus freshness interval is too short"},
        {NS_TYPE_CONSENSUS, [](doc_ns_header &h) { h.valid_until = h.valid_after + 599; },
         "Vote/consensus liveness interval is too short"},
        {NS_TYPE_VOTE, [](doc_ns_header &h) { h.vote_seconds = 1; }, "Vote seconds is too short"},
        {NS_TYPE_VOTE, [](doc_ns_header &h) { h.dist_seconds = 1; }, "Dist seconds is too short"},
        {NS_TYPE_VOTE, [](doc_ns_header &h) { h.known_flags = "Fast Exit"; }, "Fast >= Exit"},
        {NS_TYPE_VOTE, [](doc_ns_header &h) { h.known_flags = "Exit Exit"; },
         "known-flags not in order"},
        {NS_TYPE_VOTE,
         [](doc_ns_header &h) {
             h.known_flags.clear();
             // Builds F100 to F164, 65 names. Starting at 100 gives them equal length and keeps
             // them in ascending order, so the number of flags is what breaks the rule. Counting
             // from 0 would put F10 after F9 and trip the ordering rule as well.
             for (int i = 0; i < 65; ++i)
                 h.known_flags += (i ? " F" : "F") + std::to_string(100 + i);
         },
         "Too many known-flags in consensus vote or opinion"},
        {NS_TYPE_CONSENSUS, [](doc_ns_header &h) { h.params = "a=1 a=2"; },
         "Duplicate in parameters"},
        {NS_TYPE_CONSENSUS, [](doc_ns_header &h) { h.params = "b=1 a=1"; }, "params not in order"},
        {NS_TYPE_CONSENSUS, [](doc_ns_header &h) { h.params = "a=x"; },
         "Bad element 'a=x' in params"},
        {NS_TYPE_CONSENSUS, [](doc_ns_header &h) { h.params = "a=2147483648"; },
         "Bad element 'a=2147483648' in params"},
        {NS_TYPE_CONSENSUS, [](doc_ns_header &h) { h.bw_weights = "Wgg=1 x"; },
         "Bad element 'x' in weight params"},
        {NS_TYPE_CONSENSUS, [](doc_ns_header &h) { h.consensus_method = "0"; }, nullptr},
        {NS_TYPE_CONSENSUS,
         [](doc_ns_header &h) { h.extra_header_lines = {"vote-status consensus\n"}; },
         "Parse error: too many vote-status elements."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message ? c.message : "bad consensus method");
        // A new header for each case, so that changes do not pile up.
        doc_ns_header h;
        c.change(h);
        const std::string text = c.type == NS_TYPE_VOTE ? doc_vote(*auth1, h, make_entries(2))
                                                        : doc_consensus(auths, h, make_entries(2));
        log_capture logs;
        EXPECT_EQ(nullptr, parse(text, c.type));
        if (c.message) {
            // At least once, since the exact number of such warnings does not matter here.
            EXPECT_LE(1, logs.count(LOG_WARN, LD_DIR, c.message));
        }
    }

    /* Limits exactly met are accepted. */
    doc_ns_header h;
    // One step above the refused cases: 300, 600 and 2 seconds here against 299, 599 and 1 there.
    h.fresh_until = h.valid_after + 300;
    h.valid_until = h.valid_after + 600;
    h.vote_seconds = h.dist_seconds = 2;
    EXPECT_NE(nullptr, parse(doc_consensus(auths, h, make_entries(2)), NS_TYPE_CONSENSUS));
    /* A testing network allows shorter periods. */
    h.fresh_until = h.valid_after + 10;
    h.valid_until = h.valid_after + 20;
    // The same periods are tried with the option off and then on, which shows that the option
    // makes the difference and not the document.
    EXPECT_EQ(nullptr, parse(doc_consensus(auths, h, make_entries(2)), NS_TYPE_CONSENSUS));
    get_options_mutable()->TestingMoxNetwork = 1;
    EXPECT_NE(nullptr, parse(doc_consensus(auths, h, make_entries(2)), NS_TYPE_CONSENSUS));
    // The options are shared by the whole process, so the flag must be cleared again, or later
    // tests would run with the shorter limits. The check before it is non-fatal, so this line is
    // reached even when that check fails.
    get_options_mutable()->TestingMoxNetwork = 0;
}

/* Changes of the text, before it is signed. */
TEST_F(NsParse, RefusedByText)
{
    const std::vector<const doc_authority *> auths = {auth1, auth2};
    doc_ns_header h;
    // Both texts are left unsigned and serve as the base for the replacements. Signing happens in
    // the loop, after the change, so a changed vote still carries a matching signature and fails
    // on the rule under test.
    const std::string cons = doc_consensus_unsigned(auths, h, make_entries(2));
    const std::string vote = doc_vote_unsigned(*auth1, h, make_entries(2));
    // An authority with a different identity. Putting its id in the "dir-source" line of a vote
    // makes that line disagree with the certificate of auth1 in the same vote.
    doc_authority other;
    // Some changes act indirectly. Turning "dir-source auth2" into an unknown keyword removes the
    // start of the second voter, so its "contact" line seems to be a second one for the first
    // voter and is out of place. Forty letters Q have the right length for a vote digest but are
    // not hex.
    struct {
        networkstatus_type_t type;
        std::string text; /* signed below */
        const char *message;
    } cases[] = {
        {NS_TYPE_CONSENSUS,
         replaced(cons, "network-status-version 3", "network-status-version 3 odd"),
         "Can't parse document with unknown flavor \"odd\""},
        {NS_TYPE_VOTE,
         replaced(vote, "network-status-version 3", "network-status-version 3 microdesc"),
         "Flavor found on non-consensus networkstatus."},
        {NS_TYPE_CONSENSUS, replaced(cons, "vote-status consensus", "vote-status maybe"),
         "Unrecognized vote status \"maybe\" in network-status"},
        {NS_TYPE_CONSENSUS,
         replaced(cons, "dir-source auth " + auth1->hex_id(), "dir-source auth XYZ"),
         "Error decoding identity digest \"XYZ\" in network-status document."},
        {NS_TYPE_CONSENSUS, replaced(cons, "192.0.2.1 192.0.2.1", "192.0.2.1 example.invalid"),
         "Error decoding IP address \"example.invalid\" in network-status."},
        {NS_TYPE_CONSENSUS,
         replaced(cons, "contact auth@example.invalid\nvote-digest",
                  "vote-digest " + std::string(40, 'B') +
                      "\ncontact auth@example.invalid\nvote-digest"),
         "vote-digest element is out of place."},
        {NS_TYPE_CONSENSUS,
         replaced(cons, "vote-digest " + std::string(40, 'A'),
                  "vote-digest " + std::string(40, 'Q')),
         "Error decoding vote digest"},
        {NS_TYPE_VOTE,
         replaced(vote, "dir-source auth " + auth1->hex_id(), "dir-source auth " + other.hex_id()),
         "Mismatch between identities in certificate and vote"},
        {NS_TYPE_VOTE,
         replaced(vote, "contact auth@example.invalid\n",
                  "contact auth@example.invalid\n"
                  "legacy-dir-key 1234\n"),
         nullptr},
        {NS_TYPE_CONSENSUS, replaced(cons, "dir-source auth2", "xdir-source auth2"),
         "contact element is out of place."},
        {NS_TYPE_VOTE, replaced(vote, "\nr relay1", "\nr relay0"), nullptr},
        {NS_TYPE_CONSENSUS,
         replaced(cons, "directory-footer\n", "directory-footer\nbogus-line 1\n"), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message ? c.message : c.text.substr(0, 0));
        const std::string text = c.type == NS_TYPE_VOTE ? doc_finish_vote(*auth1, c.text)
                                                        : doc_finish_consensus(auths, c.text);
        log_capture logs;
        ns_ptr ns = parse(text, c.type);
        if (c.message) {
            EXPECT_EQ(nullptr, ns);
            // The case demands the message as well as the refusal, so a document that fails for
            // some other reason does not pass.
            EXPECT_LE(1, logs.count(LOG_WARN, LD_DIR, c.message));
        }
    }
}

TEST_F(NsParse, EntriesOrderAndRefusals)
{
    const std::vector<const doc_authority *> auths = {auth1, auth2};
    doc_ns_header h;
    auto entries = make_entries(4);
    // One capture serves the whole test and is never reset, so the counts below are totals. A new
    // case that logs one of these messages again would change the checks after it.
    log_capture logs;

    /* Out of order, or the same identity twice: the whole document fails. */
    std::swap(entries[1], entries[2]);
    EXPECT_EQ(nullptr, parse(doc_consensus(auths, h, entries), NS_TYPE_CONSENSUS));
    // Restores the order, so that the next failure comes from the duplicate identity alone. Equal
    // neighbours are refused with the same message as swapped ones: identities must strictly
    // increase.
    std::swap(entries[1], entries[2]);
    memcpy(entries[2].identity, entries[1].identity, DIGEST_LEN);
    EXPECT_EQ(nullptr, parse(doc_consensus(auths, h, entries), NS_TYPE_CONSENSUS));
    EXPECT_EQ(2, logs.count(LOG_WARN, LD_DIR, "Networkstatus entries not sorted by identity"));

    /* A bad entry costs only itself. */
    entries = make_entries(6);
    // Five of the six entries are altered, but an empty version is allowed, so four are dropped
    // and entries 4 and 5 remain.
    entries[0].address = "192.0.2";
    entries[1].nickname = "bad!nick";
    entries[2].w = "Bandwidth=x";
    entries[3].p = "allow 80";
    entries[4].version = "";
    ns_ptr ns = parse(doc_consensus(auths, h, entries), NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, ns);
    EXPECT_EQ(2, smartlist_len(ns->routerstatus_list));
    // The first survivor is entry 4, the one with the empty version.
    EXPECT_FALSE(smartlist_get_as<routerstatus_t>(ns->routerstatus_list, 0)->version_known);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Error parsing router address in network-status"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Invalid nickname \"bad!nick\" in router status"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Invalid Bandwidth \"Bandwidth=x\""));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Unknown exit policy summary type \"allow 80\"."));

    /* In the full flavor an "r" line needs its descriptor digest. */
    std::string cons = doc_consensus_unsigned(auths, h, make_entries(2));
    // Points at the "r" itself, one past the newline that was matched.
    const size_t r = cons.find("\nr relay1 ") + 1;
    // r + 2 is the start of the nickname, so the inner search finds the blank after it and the
    // outer one the blank after the identity. Erasing from there to the next blank removes the
    // descriptor digest and leaves the date in its place.
    const size_t third = cons.find(' ', cons.find(' ', r + 2) + 1);
    cons.erase(third, cons.find(' ', third + 1) - third);
    ns = parse(doc_finish_consensus(auths, cons), NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, ns);
    EXPECT_EQ(1, smartlist_len(ns->routerstatus_list));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Too few arguments to r"));

    /* Vote entries: flags must be known; ed25519 identities unique. */
    entries = make_entries(3);
    // In a vote each flag must appear in the known-flags line, because it is stored as a position
    // in that list. The entry is lost but the vote is kept.
    entries[0].flags = "Running Weird";
    ns = parse(doc_vote(*auth1, h, entries), NS_TYPE_VOTE);
    ASSERT_NE(nullptr, ns);
    EXPECT_EQ(2, smartlist_len(ns->routerstatus_list));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Flags line had a flag \"Weird\" not listed"));
    entries = make_entries(3);
    // The same key on entries 0 and 2, which are not neighbours and have different identities. A
    // duplicate key fails the whole vote, while the malformed key tried afterwards costs one entry
    // of three.
    entries[0].extra_lines = {"id ed25519 " + std::string(43, 'B') + "\n"};
    entries[2].extra_lines = {"id ed25519 " + std::string(43, 'B') + "\n"};
    EXPECT_EQ(nullptr, parse(doc_vote(*auth1, h, entries), NS_TYPE_VOTE));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Vote networkstatus ed25519 identities were not"));
    entries[2].extra_lines = {"id ed25519 bogus\n"};
    ns = parse(doc_vote(*auth1, h, entries), NS_TYPE_VOTE);
    ASSERT_NE(nullptr, ns);
    EXPECT_EQ(2, smartlist_len(ns->routerstatus_list));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Bogus ed25519 key in networkstatus vote"));
}

/* Signature lines of the footer. */
TEST_F(NsParse, Signatures)
{
    const std::vector<const doc_authority *> auths = {auth1, auth2};
    doc_ns_header h;
    const std::string base = doc_consensus_unsigned(auths, h, make_entries(2));
    // The signed span runs through the first "directory-signature " with its trailing blank, and
    // base ends right there. The digests must therefore come from base and not from head.
    const common_digests_t d = doc_ns_digests(base);
    // Cuts the keyword off again, because sig_line writes complete lines. Put together, the signed
    // span is the same as in base.
    const std::string head = base.substr(0, base.size() - strlen("directory-signature "));
    // Always signs the SHA1 digest, whatever algorithm the line names; these cases are about
    // reading the lines, not about verifying them. An empty name leaves the word out, and the
    // parser then takes the signature as SHA1.
    auto sig_line = [&](const doc_authority &a, const std::string &alg) {
        return "directory-signature " + (alg.empty() ? "" : alg + " ") + a.hex_id() + " " +
               a.hex_sk() + "\n" + doc_signature_block(a.signing, d.d[DIGEST_SHA1], DIGEST_LEN);
    };
    log_capture logs;

    /* An unknown algorithm is skipped; with nothing else the document has no signature. */
    EXPECT_EQ(nullptr, parse(head + sig_line(*auth1, "sha999"), NS_TYPE_CONSENSUS));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Unknown digest algorithm \"sha999\"; skipping"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "No signatures on networkstatus document."));
    // With a usable signature after it, the unknown one no longer matters.
    ns_ptr ns = parse(head + sig_line(*auth1, "sha999") + sig_line(*auth2, ""), NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, ns);

    /* A second signature with the same algorithm by the same voter is ignored. */
    ns = parse(head + sig_line(*auth1, "") + sig_line(*auth1, "sha1"), NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, ns);
    // The unnamed algorithm and "sha1" mean the same, so the second line is a repeat and one
    // signature is stored. That is noted at info level and does not fail the document.
    EXPECT_EQ(1, smartlist_len(smartlist_get_as<networkstatus_voter_info_t>(ns->voters, 0)->sigs));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR, "two signatures from the same voter"));

    // Has keys and an identity of its own but is not among the voters the consensus lists.
    doc_authority stranger;
    EXPECT_EQ(nullptr, parse(head + sig_line(stranger, ""), NS_TYPE_CONSENSUS));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR,
                            "ID on signature on network-status document does not match any"));
    // The object type is right and the content is arbitrary, so the length of 100 bytes is what
    // gets refused. The signatures read elsewhere in these tests have 128.
    const std::string short_sig = "directory-signature " + auth1->hex_id() + " " + auth1->hex_sk() +
                                  "\n" + doc_object("SIGNATURE", (const uint8_t *)base.data(), 100);
    EXPECT_EQ(nullptr, parse(head + short_sig, NS_TYPE_CONSENSUS));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Bad object type or length on directory-signature"));
    // Once a signature has been read, nothing but further signatures may follow. The weights line
    // has a place in the footer, but before the first signature.
    EXPECT_EQ(nullptr,
              parse(head + sig_line(*auth1, "") + "bandwidth-weights a=1\n", NS_TYPE_CONSENSUS));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Extraneous token after first directory-signature"));
    EXPECT_EQ(nullptr, parse(head, NS_TYPE_CONSENSUS));

    /* A vote carries exactly one signature. */
    const std::string vote = doc_vote_unsigned(*auth1, h, make_entries(2));
    const common_digests_t vd = doc_ns_digests(vote);
    const std::string vote_head = vote.substr(0, vote.size() - strlen("directory-signature "));
    std::string two = vote_head;
    // The two lines name different algorithms, so the second is not a repeat of the kind a
    // consensus ignores. The vote is refused for carrying two.
    for (const char *alg : {"", "sha256 "})
        two += std::string("directory-signature ") + alg + auth1->hex_id() + " " + auth1->hex_sk() +
               "\n" + doc_signature_block(auth1->signing, vd.d[DIGEST_SHA1], DIGEST_LEN);
    EXPECT_EQ(nullptr, parse(two, NS_TYPE_VOTE));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR,
                            "Received more than one signature on a network-status vote."));
}

TEST_F(NsParse, TruncationSweep)
{
    const std::vector<const doc_authority *> auths = {auth1};
    doc_ns_header h;
    const std::string text = doc_consensus(auths, h, make_entries(2));
    // Cuts the document at every eleventh byte, beginning with the empty text. The loop ends
    // before the full length, so each text tried is incomplete.
    for (size_t n = 0; n < text.size(); n += 11) {
        ns_ptr ns = parse(text.substr(0, n), NS_TYPE_CONSENSUS);
        EXPECT_EQ(nullptr, ns) << n;
    }
    // Shows that the refusals above are due to the cuts and not to a document that never parsed.
    EXPECT_NE(nullptr, parse(text, NS_TYPE_CONSENSUS));
}

/* One microdescriptor-consensus entry as read, and what the reading logged (the note about a
 * dumped entry aside: its file is written once a while). */
struct entry_reading {
    // Null when the entry was refused; otherwise the caller must free it with routerstatus_free.
    routerstatus_t *rs = nullptr;
    std::vector<std::string> logs;
};

// Reads a text that holds exactly one entry, with no vote and no enclosing document. The arena and
// the token list are scratch space released before the return, so the record must not refer to
// them.
entry_reading read_md_entry(const std::string &text)
{
    entry_reading out;
    log_capture logs;
    memarea_t *area = memarea_new();
    smartlist_t *tokens = smartlist_new();
    const char *s = text.c_str();
    out.rs = routerstatus_parse_entry_from_string(area, &s, tokens, nullptr, nullptr, 20,
                                                  FLAV_MICRODESC);
    // The cursor must reach the end for a refused entry too: a document relies on this to go on
    // with the next entry after a bad one.
    EXPECT_EQ(text.c_str() + text.size(), s);
    // The severity is kept in front of the message, so the same words logged at a different level
    // count as a difference.
    for (const auto &l : logs.lines()) {
        if (l.msg.find("Unable to parse descriptor") == std::string::npos)
            out.logs.push_back(std::to_string(l.severity) + " " + l.msg);
    }
    smartlist_free(tokens);
    memarea_drop_all(area);
    return out;
}

/* Expects two records of the same entry alike: their exit summaries as text, every other
 * field as bytes (padding included: both records start zeroed). */
void expect_same_record(routerstatus_t *a, routerstatus_t *b, const std::string &text)
{
    // The summaries are separate allocations, so their addresses differ even when the records
    // agree. They are set aside for the byte comparison and put back afterwards, because freeing a
    // record needs them. Another pointer field in the record that owns memory would need the same
    // treatment.
    char *const summary_a = a->exitsummary, *const summary_b = b->exitsummary;
    EXPECT_STREQ(summary_b ? summary_b : "-", summary_a ? summary_a : "-") << text;
    a->exitsummary = b->exitsummary = nullptr;
    EXPECT_EQ(0, memcmp(a, b, sizeof(routerstatus_t))) << text;
    a->exitsummary = summary_a;
    b->exitsummary = summary_b;
}

/* Entries read in place must come out as the tokenizer reads them. An "opt" line, which every
 * entry may carry and none reads, sends the same entry down the general path. */
TEST(NsEntryInPlace, SameRecordAndWarningsAsTheTokenizer)
{
    install_test_options_once();
    // Base64 without padding: 27 characters give the 20 bytes of an identity and 43 give the 32
    // bytes of a digest.
    const std::string id = "AAECAwQFBgcICQoLDA0ODxAREhM", m = "m " + std::string(42, 'Q') + "E\n";
    // The usual pieces of an entry. A case takes them as they are or swaps one for a variant, so a
    // failure points at the line that differs.
    const std::string r = "r relay1 " + id + " 2023-11-14 12:00:00 192.0.2.7 9001 0\n";
    const std::string s = "s Fast Running Stable Valid\n";
    // Cases often come in pairs around a limit. A bandwidth of 4294967295 is read and 4294967296
    // is not, being one more than 32 bits hold. 29 February is taken for 2024 and refused for
    // 2023, and a nickname may have 19 characters but not 20. Second 60 is accepted, as for a leap
    // second.
    const struct {
        std::string text;
        // The expected outcome is written out, since comparing the two paths alone would miss a
        // mistake they share. It is true for some odd input as well: ports such as "x99" or 65536
        // do not cost the entry, while a missing last argument does.
        bool parses;
    } cases[] = {
        {r + m + s, true},
        {r + "a [2001:db8::7]:9001\n" + m + s + "v Mox 0.2.4.9\nw Bandwidth=250\np accept 80,443\n",
         true},
        {r + "a 192.0.2.9:9001\na [2001:db8::1]:443\na [2001:db8::2]:444\n" + m + s, true},
        {r + "a [2001:db8::1]/64:443\n" + m + s, true},
        {r + "a [not-an-address]:1\n" + m + s, true},
        {r + m + "s Authority BadExit Exit Fast Guard HSDir Named Running Stable Unnamed V2Dir "
                 "Valid Unknown\n",
         true},
        {"r Unnamed " + id + " 2023-11-14 12:00:00 192.0.2.7 9001 0\n" + m + "s Named\n", true},
        {r + m + "s\n", true},
        {r + m + s + "w Bandwidth=7 Measured=9 Unmeasured=1 Other=3\n", true},
        {r + m + s + "w Bandwidth=4294967295\n", true},
        {r + m + s + "w Bandwidth=4294967296\n", false},
        {r + m + s + "w Bandwidth=-1\n", false},
        {r + m + s + "w GuardFraction=20\n", true},
        {r + m + s + "v Mox 0.2.4.7\n", true},
        {r + m + s + "v Other 9.9\n", true},
        {r + m + s + "p reject 1-65535\n", true},
        {r + m + s + "p allow 80\n", false},
        {"r relay1 " + id + " 2024-02-29 23:59:59 10.0.0.255 65535 65535\n" + m + s, true},
        {"r relay1 " + id + " 2023-02-29 00:00:00 192.0.2.7 9001 0\n" + m + s, false},
        {"r relay1 " + id + " 2023-11-14 12:00:60 192.0.2.7 9001 0\n" + m + s, true},
        {"r relay1 " + id + " 2023-11-14 12:00:00 192.0.2.07 9001 0\n" + m + s, true},
        {"r relay1 " + id + " 2023-11-14 12:00:00 192.0.2 9001 0\n" + m + s, false},
        {"r relay1 " + id + " 2023-11-14 12:00:00 192.0.2.7 x99 070000\n" + m + s, true},
        {"r relay1 " + id + " 2023-11-14 12:00:00 192.0.2.7 9001 0 extra\n" + m + s, true},
        {"r relay1 " + id + " 2023-11-14 12:00:00 192.0.2.7 9001\n" + m + s, false},
        {"r bad-nick " + id + " 2023-11-14 12:00:00 192.0.2.7 9001 0\n" + m + s, false},
        {"r relay1 " + id + "x 2023-11-14 12:00:00 192.0.2.7 9001 0\n" + m + s, false},
        {"r relay1 " + id + "= 2023-11-14 12:00:00 192.0.2.7 9001 0\n" + m + s, true},
        {r + "m " + std::string(43, '!') + "\n" + s, false},
        {r + "m " + std::string(40, 'Q') + "\n" + s, false},
        {r + s, true}, /* no "m" line: kept, with a note */
        {r + m + m + s, true},
        {r + m + s + s, false},
        {r + m + "s  Fast\tRunning \n", true},
        {r + "\n" + m + s + "# a comment\n", true},
        {r + m + s + "id ed25519 none\n", true},
        {r + m + s + "v\n", true}, /* an empty version */
        /* The fixed-width fields and the numbers, read in place up to the text's end. */
        {"r " + std::string(19, 'n') + " " + id + " 2023-11-14 12:00:00 192.0.2.7 9001 0\n" + m + s,
         true},
        {"r " + std::string(20, 'n') + " " + id + " 2023-11-14 12:00:00 192.0.2.7 9001 0\n" + m + s,
         false},
        {"r relay1 " + id + "  2023-11-14 12:00:00 192.0.2.7 9001 0\n" + m + s, true},
        {"r relay1 " + id + " 2023-11-14  12:00:00 192.0.2.7 9001 0\n" + m + s, true},
        {"r relay1 " + id + " 2023-11-14 12:00:00 1.2.3.256 9001 0\n" + m + s, false},
        {"r relay1 " + id + " 2023-11-14 12:00:00 192.0.2.7.1 9001 0\n" + m + s, false},
        {"r relay1 " + id + " 2023-11-14 12:00:00 0.0.0.0 00009 65536\n" + m + s, true},
        {"r relay1 " + id + " 2023-11-14\n", false},
        {"x relay1 " + id + " 2023-11-14 12:00:00 192.0.2.7 9001 0\n" + m + s, false},
        {"r\trelay1 " + id + " 2023-11-14 12:00:00 192.0.2.7 9001 0\n" + m + s, true},
        {r + "m " + std::string(42, 'Q') + "E x\n" + s, false},
        {r + "m " + std::string(42, 'Q') + "E=\n" + s, true},
        {r + m + s + "p accept 80\np accept 80\n", false},
        {r + m + s + "v Mox 1.0\nv Mox 1.0\n", false},
        {r + m + s + "w Bandwidth=5\nw Bandwidth=6\n", false},
        {r + m + s + "w Bandwidth=12345678901\n", false},
        {r + m + s + "w Bandwidth=5x\n", false},
        {r + m + s + "p accept 80 \n", true},
        {r + m + "s Fast " + std::string(2 * MAX_ARGS, 'x') + "\n", true},
    };
    for (const auto &c : cases) {
        // Both calls get the same entry; the appended line sends the second one down the general
        // path.
        entry_reading fast = read_md_entry(c.text), general = read_md_entry(c.text + "opt x\n");
        EXPECT_EQ(c.parses, fast.rs != nullptr) << c.text;
        // Compared for refused entries too, because the two paths must give the same reason and
        // not just the same verdict.
        EXPECT_EQ(general.logs, fast.logs) << c.text;
        // Fatal on purpose: from here on both records exist or neither does, so testing one of
        // them is enough.
        ASSERT_EQ(general.rs != nullptr, fast.rs != nullptr) << c.text;
        if (!fast.rs)
            continue;
        expect_same_record(fast.rs, general.rs, c.text);
        routerstatus_free(fast.rs);
        routerstatus_free(general.rs);
    }
}

/* A "#" right after a word parts it from the next one, in an entry as in any line; after a
 * blank it starts a comment. */
TEST(NsEntryInPlace, HashAfterAWordPartsTheWords)
{
    install_test_options_once();
    const std::string r =
        "r relay1 AAECAwQFBgcICQoLDA0ODxAREhM 2023-11-14 12:00:00 192.0.2.7 9001 0\n";
    const std::string m = "m " + std::string(42, 'Q') + "E\n";
    // In the third case the blank before "#" turns the rest of the line into a comment, so Running
    // and Valid are not seen. In the last one "#" touches the word before it and acts as a
    // separator, even with a blank after it, so Valid still counts.
    const struct {
        std::string s_line;
        bool fast, running, valid;
    } cases[] = {
        {"s Fast#Running Valid\n", true, true, true},
        {"s Fast#Running#Valid\n", true, true, true},
        {"s Fast #Running Valid\n", true, false, false},
        {"s Fast Running# Valid\n", true, true, true},
    };
    for (const auto &c : cases) {
        entry_reading e = read_md_entry(r + m + c.s_line);
        ASSERT_NE(nullptr, e.rs) << c.s_line;
        EXPECT_EQ(c.fast, (bool)e.rs->is_fast) << c.s_line;
        EXPECT_EQ(c.running, (bool)e.rs->is_flagged_running) << c.s_line;
        EXPECT_EQ(c.valid, (bool)e.rs->is_valid) << c.s_line;
        routerstatus_free(e.rs);
    }
}

/* The entries of a consensus text, each from its "r" line up to the next one or the footer. */
std::vector<std::string> entry_texts(const std::string &text)
{
    std::vector<std::string> out;
    // The match begins at the newline before "r ", which is there for the first entry too because
    // header lines come before it.
    for (size_t pos = text.find("\nr "); pos != std::string::npos;) {
        const size_t next = text.find("\nr ", pos + 1);
        // For the last entry next is npos, the largest possible value, so the minimum picks the
        // footer.
        const size_t end = std::min(next, text.find("\ndirectory-footer", pos + 1));
        // Leaves out the newline before the entry and keeps the one that ends it. With pos 10 and
        // end 50 the piece is characters 11 to 50, which is 40 characters.
        out.push_back(text.substr(pos + 1, end - pos));
        pos = next;
    }
    return out;
}

/* Within a document, the in-place reader keeps the lines it last read ("s", "v", "p", the
 * publication time) for the entries that repeat them. Runs of entries whose lines repeat,
 * change, grow, shrink or go down the general path must come out as each entry read alone
 * by the tokenizer. */
TEST_F(NsParse, RepeatedLinesReadAsEachEntryAlone)
{
    doc_ns_header h;
    h.flavor = FLAV_MICRODESC;
    // Must match the method number 20 that read_md_entry passes, so that both readings follow the
    // same rules.
    h.consensus_method = "20";
    // At least 300 characters, and the second one at least 600. The longer text begins with the
    // whole of the shorter, so a comparison that stopped early would take the two for the same
    // line.
    std::string long_p = "accept 1";
    for (int i = 2; long_p.size() < 300; ++i)
        long_p += "," + std::to_string(i * 3);
    std::string longer_p = long_p;
    while (longer_p.size() < 600)
        longer_p += ",7";
    std::string long_s = "Fast Running";
    for (int i = 0; long_s.size() < 300; ++i)
        long_s += " Other" + std::to_string(i);
    // An empty extra adds no line, and an empty nickname keeps the name that make_entries gave.
    // The other fields replace the default even when they are empty.
    struct shape {
        std::string flags, version, p, extra;
        time_t published;
        std::string nickname;
    };
    // One hour apart within the same day: the date text repeats while the time changes, so a kept
    // publication time may be reused only if both parts match.
    const time_t t0 = 1700000000, t1 = 1700003600;
    // The order of the rows matters, as each is read with what the rows before it left behind.
    // "accept 80,443" followed by "accept 80,44" shortens a line to a prefix of the last one, and
    // a row with an "opt" line puts the general path between two entries read in place.
    const shape shapes[] = {
        {"Fast Running Valid", "Mox 1.0.0", "accept 80", "", t0, ""},
        {"Fast Running Valid", "Mox 1.0.0", "accept 80", "", t0, ""},
        {"Fast Running", "Mox 1.0.0", "accept 80,443", "", t0, ""},
        {"Fast Running Valid Unnamed", "Mox 1.0", "accept 80,44", "", t1, "Unnamed"},
        {"Exit Fast", "Mox 1.0", "accept 80,44", "id ed25519 none\n", t1, ""},
        {"Exit Fast", "Mox 0.2.4.7", "reject 1-65535", "", t1, ""},
        {"Exit Fast", "Mox 0.2.4.7", "reject 1-65535", "", t0, ""},
        {"Exit Fast", "Other 1", "", "", t0, ""},
        {"Fast\tRunning", "Mox 1.0.0", "accept 80", "", t0, ""},
        {"Fast Running", "Mox 1.0.0", "accept 80", "opt x\n", t0, ""},
        {"Fast Running", "Mox 1.0.0", "accept 80", "", t0, "unnamed"},
        {long_s, "Mox 1.0.0", long_p, "", t1, ""},
        {long_s, "Mox 1.0.0", long_p, "", t1, ""},
        {"Fast", "", "accept 80", "a [2001:db8::5]:9001\n", t1, ""},
        {"Fast", "Mox 1.0.0", "accept 80", "", t1, ""},
        /* More kinds of line than are kept: the oldest make way and are read again. */
        {"Exit Fast Guard", "Mox 1.0.1", "accept 1", "", t0, ""},
        {"Fast Guard", "Mox 1.0.2", "accept 2", "", t0, ""},
        {"Guard", "Mox 1.0.3", "accept 3", "", t0, ""},
        {"Running", "Mox 1.0.4", "accept 4", "", t0, ""},
        {"Exit Fast Guard", "Mox 1.0.1", "accept 1", "", t0, ""},
        {"Fast Guard", "Mox 0.2.4.7", longer_p, "", t0, ""},
        {"Guard", "Mox 1.0.3", longer_p, "", t0, ""},
        {"Fast Guard", "Mox 1.0.2", "accept 2", "", t0, ""},
    };
    std::vector<doc_entry> entries = make_entries((int)(sizeof(shapes) / sizeof(shapes[0])));
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].flags = shapes[i].flags;
        entries[i].version = shapes[i].version;
        entries[i].p = shapes[i].p;
        entries[i].published = shapes[i].published;
        if (!shapes[i].extra.empty())
            entries[i].extra_lines.push_back(shapes[i].extra);
        if (!shapes[i].nickname.empty())
            entries[i].nickname = shapes[i].nickname;
    }
    const std::string text = doc_consensus({auth1}, h, entries);
    // The single entries are cut from the very text that is parsed below, so both readings see the
    // same bytes.
    const std::vector<std::string> alone = entry_texts(text);
    ASSERT_EQ(entries.size(), alone.size());
    ns_ptr ns = parse(text, NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, ns);
    // No entry may be dropped, because the loop pairs records and texts by index.
    ASSERT_EQ((int)entries.size(), smartlist_len(ns->routerstatus_list));
    for (size_t i = 0; i < alone.size(); ++i) {
        // Belongs to the document, so it is not freed here, unlike the record read alone.
        routerstatus_t *in_doc = smartlist_get_as<routerstatus_t>(ns->routerstatus_list, (int)i);
        // The added line keeps this reading on the general path, which makes it independent of any
        // lines the in-place reader has kept.
        entry_reading general = read_md_entry(alone[i] + "opt x\n");
        ASSERT_NE(nullptr, general.rs) << alone[i];
        expect_same_record(in_doc, general.rs, alone[i]);
        routerstatus_free(general.rs);
    }
}

TEST(VoteEntryOrder, ComparesIdentities)
{
    vote_routerstatus_t a, b;
    // Zeroing leaves the first identity byte, 1 against 2, as the sole difference between the
    // records.
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    a.status.identity_digest[0] = 1;
    b.status.identity_digest[0] = 2;
    // The comparison function takes pointers to list elements, which are themselves pointers, as a
    // sort would hand them over. Hence the address of a pointer is passed and not the record.
    const void *pa = &a, *pb = &b;
    EXPECT_LT(compare_vote_routerstatus_entries(&pa, &pb), 0);
    EXPECT_GT(compare_vote_routerstatus_entries(&pb, &pa), 0);
    EXPECT_EQ(0, compare_vote_routerstatus_entries(&pa, &pa));
}

} // namespace
