/*
 * Follows detached signatures from writing to merging. Blocks are formatted from parsed
 * consensuses, gathered into one document for both flavors, parsed back and added to the pending
 * consensuses. A signature may be merged, ignored, held until its certificate comes or, when no
 * consensus is pending yet, queued inside its document. The pending consensuses, the queue, the
 * held signatures and the certificates are state of the program that the tests share, so the
 * fixture empties what a test leaves. Order matters within a test: a document has to be made while
 * the consensuses it signs are pending.
 */
#define DIRVOTE_PRIVATE
#define DIRVOTE_SIGS_PRIVATE
#include "or/directory/dirvote_sigs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/files.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dirvote.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/dsigs_parse.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_detached_signatures_st.h"
#include "or/nodelist/ns_parse.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace
{

// Null when the text does not parse; otherwise the caller frees the result, unless it is stored as
// pending.
networkstatus_t *parse_consensus(const std::string &text)
{
    return networkstatus_parse_vote_from_string(text.c_str(), nullptr, NS_TYPE_CONSENSUS);
}

// Takes over s and frees it. Null and an empty string look the same afterwards, so tests that
// expect null check the pointer itself.
std::string str_or_empty(char *s)
{
    std::string r = s ? s : "";
    mox_free(s);
    return r;
}

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

/* The text from the first signature on. */
std::string signature_part(const std::string &text)
{
    const size_t at = text.find("directory-signature ");
    // Needed because substr() throws when it is given npos as its start.
    return at == std::string::npos ? "" : text.substr(at);
}

/* Three authorities; the pending consensuses of both flavors are signed by the first. */
class DetachedSigs : public DirTest
{
  protected:
    static void SetUpTestSuite()
    {
        // Set before the base set-up runs, so that it sees these counts.
        n_auth = 3;
        n_relays = 2;
        DirTest::SetUpTestSuite();
    }
    void TearDown() override
    {
        // This is the program's own array, not a copy: what a test leaves there would still be
        // pending in the next one. The body is set to null so that no later step sees the freed
        // pointer.
        pending_consensus_t *pending = dirvote_pending_consensuses();
        for (int f = 0; f < N_CONSENSUS_FLAVORS; ++f) {
            mox_free(pending[f].body);
            networkstatus_vote_free(pending[f].consensus);
            pending[f].body = nullptr;
        }
        dirvote_free_all();
        dirvote_sigs_free_all();
        DirTest::TearDown();
    }
    const doc_authority *auth(int i) const { return net->auths[(size_t)i].get(); }
    /* Makes the consensus of flav signed by signers pending. */
    networkstatus_t *set_pending(consensus_flavor_t flav, const std::vector<int> &signers)
    {
        // Text and parsed form must come from the same string, as merging uses both. The slot is
        // overwritten as it stands, so it must be empty; the consensus returned stays owned by the
        // slot.
        const std::string text = net->consensus(flav, signers);
        pending_consensus_t *pc = &dirvote_pending_consensuses()[flav];
        pc->body = mox_strdup(text.c_str());
        pc->consensus = parse_consensus(text);
        EXPECT_NE(nullptr, pc->consensus);
        return pc->consensus;
    }
    void set_both_pending()
    {
        set_pending(FLAV_NS, {0});
        set_pending(FLAV_MICRODESC, {0});
        // The served document is built from the two consensuses, so it comes last and at first
        // holds signatures of authority 0 alone.
        dirvote_set_pending_detached_signatures(get_detached_signatures_from_pending_consensuses(
            dirvote_pending_consensuses(), N_CONSENSUS_FLAVORS));
    }
    /* Detached signatures by the authorities on the pending consensuses. */
    std::string detached_by(const std::vector<int> &which, time_t shift = 0) const
    {
        std::vector<const doc_authority *> signers;
        for (int i : which)
            signers.push_back(auth(i));
        // The digests are read from the pending consensuses, so both flavors must be set. shift
        // changes the header times but not the digests that are signed.
        const pending_consensus_t *pending = dirvote_pending_consensuses();
        return doc_detached_signatures(signers, pending[FLAV_NS].consensus->digests,
                                       pending[FLAV_MICRODESC].consensus->digests,
                                       net->header(FLAV_NS, shift));
    }
    /* Keeps the certificates of the authorities named only. */
    void keep_certs_of(const std::vector<int> &which)
    {
        // Dropping every certificate first is what leaves the other authorities' signatures
        // impossible to verify until a test loads their certificates.
        authority_certs_free_all();
        std::string certs;
        for (int i : which)
            certs += auth(i)->cert;
        ASSERT_EQ(0, trusted_dirs_load_certs_from_string(certs.c_str(), CERT_SOURCE_BY_ID, 0));
    }
    /* How many signature lines of the text name authority i. */
    int n_sig_lines_of(const std::string &text, int i) const
    {
        int n = 0;
        const std::string id = auth(i)->hex_id();
        // Matches both "directory-signature " and "additional-signature ", and looks for the
        // identity within that line only, so a mention elsewhere in the text does not count.
        for (size_t at = text.find("-signature "); at != std::string::npos;
             at = text.find("-signature ", at + 1)) {
            const size_t eol = text.find('\n', at);
            if (text.substr(at, eol - at).find(id) != std::string::npos)
                ++n;
        }
        return n;
    }
};

TEST_F(DetachedSigs, BlocksOfAConsensusWriteItsSignaturesBackAsTheyCame)
{
    /* A consensus whose second voter is an authority's legacy identity, signed with both
     * algorithms: writing the blocks for the consensus itself gives its text back. */
    doc_authority legacy;
    legacy.nickname = "auth0-legacy";
    // The legacy identity has keys of its own and sits between the two authorities, so the order
    // checks below would notice blocks sorted in some other way than by voter.
    const std::vector<const doc_authority *> voters = {auth(0), &legacy, auth(1)};
    for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
        for (bool with_sha256 : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "flavor " << flav << " sha256 " << with_sha256);
            std::vector<doc_entry> entries = net->entries(flav);
            doc_sort_entries(entries);
            const std::string text =
                doc_consensus(voters, net->header(flav), entries, with_sha256);
            networkstatus_t *ns = parse_consensus(text);
            ASSERT_NE(nullptr, ns);
            const std::string blocks = str_or_empty(networkstatus_format_signatures(ns, 0));
            const std::string detached = str_or_empty(networkstatus_format_signatures(ns, 1));
            // Three voters sign once with SHA-1 and, when asked, once more with SHA-256. Detached,
            // the full flavor keeps "directory-signature" for SHA-1 and uses
            // "additional-signature" for SHA-256; the other flavor uses "additional-signature" for
            // both.
            const int n256 = with_sha256 ? 3 : 0;
            if (flav == FLAV_NS) {
                EXPECT_EQ(signature_part(text), blocks);
                EXPECT_EQ(3, count_of(detached, "directory-signature "));
                EXPECT_EQ(n256, count_of(detached, "additional-signature ns sha256 "));
            } else {
                /* Other flavors name the algorithm of every signature. */
                EXPECT_EQ(3, count_of(blocks, "directory-signature sha1 "));
                EXPECT_EQ(n256, count_of(blocks, "directory-signature sha256 "));
                EXPECT_EQ(3, count_of(detached, "additional-signature microdesc sha1 "));
                EXPECT_EQ(n256, count_of(detached, "additional-signature microdesc sha256 "));
                EXPECT_EQ(0, count_of(detached, "directory-signature"));
            }
            /* The legacy identity signs as a voter of its own, in voter order. */
            EXPECT_EQ(with_sha256 ? 2 : 1,
                      count_of(blocks, legacy.hex_id() + " " + legacy.hex_sk() + "\n"));
            EXPECT_LT(blocks.find(auth(0)->hex_id()), blocks.find(legacy.hex_id()));
            EXPECT_LT(blocks.find(legacy.hex_id()), blocks.find(auth(1)->hex_id()));
            /* Written again, they parse into the same signatures. */
            const size_t at = text.find("directory-signature ");
            // The unsigned part is taken unchanged from the first text, so that the signatures
            // still belong to what precedes them.
            networkstatus_t *again = parse_consensus(text.substr(0, at) + blocks);
            ASSERT_NE(nullptr, again);
            for (int v = 0; v < smartlist_len(ns->voters); ++v) {
                auto *a = static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, v));
                auto *b =
                    static_cast<networkstatus_voter_info_t *>(smartlist_get(again->voters, v));
                ASSERT_EQ(smartlist_len(a->sigs), smartlist_len(b->sigs));
                ASSERT_EQ(with_sha256 ? 2 : 1, smartlist_len(a->sigs));
                for (digest_algorithm_t alg : {DIGEST_SHA1, DIGEST_SHA256}) {
                    const document_signature_t *sa = voter_get_sig_by_algorithm(a, alg);
                    const document_signature_t *sb = voter_get_sig_by_algorithm(b, alg);
                    // SHA-256 is absent on both sides in the rounds without it; a signature
                    // missing from one side only is a failure.
                    ASSERT_EQ(sa == nullptr, sb == nullptr);
                    if (sa) {
                        ASSERT_EQ(sa->signature_len, sb->signature_len);
                        EXPECT_EQ(0, memcmp(sa->signature, sb->signature, sa->signature_len));
                        EXPECT_EQ(0, memcmp(sa->signing_key_digest, sb->signing_key_digest,
                                            DIGEST_LEN));
                    }
                }
            }
            networkstatus_vote_free(again);
            networkstatus_vote_free(ns);
        }
    }
}

// A signature marked bad is left out while the others are still written. Once both are bad the
// result is null and not an empty string, so callers can tell that there is nothing to send.
TEST_F(DetachedSigs, BlocksSkipBadSignaturesAndAreNullWithoutAny)
{
    networkstatus_t *ns = parse_consensus(net->consensus(FLAV_NS, {0, 1}));
    ASSERT_NE(nullptr, ns);
    auto *v0 = static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, 0));
    auto *v1 = static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, 1));
    voter_get_sig_by_algorithm(v0, DIGEST_SHA1)->bad_signature = 1;
    const std::string blocks = str_or_empty(networkstatus_format_signatures(ns, 0));
    EXPECT_EQ(0, n_sig_lines_of(blocks, 0));
    EXPECT_EQ(1, n_sig_lines_of(blocks, 1));
    voter_get_sig_by_algorithm(v1, DIGEST_SHA1)->bad_signature = 1;
    EXPECT_EQ(nullptr, networkstatus_format_signatures(ns, 0));
    EXPECT_EQ(nullptr, voter_get_sig_by_algorithm(v1, DIGEST_SHA256));
    networkstatus_vote_free(ns);
}

TEST_F(DetachedSigs, DetachedDocumentOfTwoFlavorsParsesBack)
{
    networkstatus_t *ns = set_pending(FLAV_NS, {0, 1});
    networkstatus_t *md = set_pending(FLAV_MICRODESC, {0, 1});
    /* A SHA-256 signature on the full flavor, as a second algorithm of voter 0. */
    auto *v0 = static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, 0));
    // A copy under another algorithm name: its bytes are still those of the SHA-1 signature. That
    // is enough here, as the test compares bytes and verifies nothing. The voter's list takes the
    // copy and frees it with the consensus.
    document_signature_t *extra = document_signature_dup(voter_get_sig_by_algorithm(v0, DIGEST_SHA1));
    extra->alg = DIGEST_SHA256;
    smartlist_add(v0->sigs, extra);

    const std::string doc = str_or_empty(get_detached_signatures_from_pending_consensuses(
        dirvote_pending_consensuses(), N_CONSENSUS_FLAVORS));
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(0u, doc.find("consensus-digest "));
    // Digests come before signatures, and the additional signatures before the plain ones of the
    // full flavor.
    const size_t add_digest = doc.find("additional-digest microdesc sha256 ");
    const size_t add_sig = doc.find("additional-signature microdesc sha1 ");
    const size_t dir_sig = doc.find("directory-signature ");
    EXPECT_NE(std::string::npos, add_digest);
    EXPECT_LT(add_digest, add_sig);
    EXPECT_LT(add_sig, dir_sig);
    EXPECT_NE(std::string::npos, doc.find("additional-signature ns sha256 " + auth(0)->hex_id()));

    ns_detached_signatures_t *sigs = networkstatus_parse_detached_signatures(doc.c_str(), nullptr);
    ASSERT_NE(nullptr, sigs);
    EXPECT_EQ(ns->valid_after, sigs->valid_after);
    EXPECT_EQ(ns->fresh_until, sigs->fresh_until);
    EXPECT_EQ(ns->valid_until, sigs->valid_until);
    const auto *dns = strmap_get_as<common_digests_t>(sigs->digests, "ns");
    const auto *dmd = strmap_get_as<common_digests_t>(sigs->digests, "microdesc");
    ASSERT_TRUE(dns && dmd);
    EXPECT_EQ(0, memcmp(dns->d[DIGEST_SHA1], ns->digests.d[DIGEST_SHA1], DIGEST_LEN));
    EXPECT_EQ(0, memcmp(dmd->d[DIGEST_SHA256], md->digests.d[DIGEST_SHA256], DIGEST256_LEN));
    for (networkstatus_t *c : {ns, md}) {
        const auto *listed =
            strmap_get_as<smartlist_t>(sigs->signatures, networkstatus_get_flavor_name(c->flavor));
        ASSERT_NE(nullptr, listed);
        // Counting as well as searching catches extra entries. The full flavor has three
        // signatures, two of voter 0 and one of voter 1, and the microdesc flavor has two.
        int n_expected = 0;
        for (const auto *v : smartlist_items<const networkstatus_voter_info_t>(c->voters)) {
            for (const auto *s : smartlist_items<const document_signature_t>(v->sigs)) {
                ++n_expected;
                bool found = false;
                for (const auto *p : smartlist_items<const document_signature_t>(listed)) {
                    found |= p->alg == s->alg && p->signature_len == s->signature_len &&
                             !memcmp(p->identity_digest, s->identity_digest, DIGEST_LEN) &&
                             !memcmp(p->signature, s->signature, s->signature_len);
                }
                EXPECT_TRUE(found);
            }
        }
        EXPECT_EQ(n_expected, smartlist_len(listed));
    }
    ns_detached_signatures_free(sigs);
}

// A detached document is all or nothing: it needs the full flavor, and each flavor given must have
// a signature to write. One usable flavor does not make up for the other.
TEST_F(DetachedSigs, DetachedDocumentNeedsTheFullFlavorAndSignatures)
{
    networkstatus_t *md = set_pending(FLAV_MICRODESC, {0});
    // The list borrows the consensuses, which stay with the pending slots; freeing the list at the
    // end leaves them alone.
    smartlist_t *list = smartlist_new();
    smartlist_add(list, md);
    {
        log_capture logs;
        EXPECT_EQ(nullptr, networkstatus_get_detached_signatures(list));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "No NS consensus given."));
    }
    /* An unsigned full consensus: no document. */
    networkstatus_t *ns = set_pending(FLAV_NS, {0});
    auto *v0 = static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, 0));
    voter_get_sig_by_algorithm(v0, DIGEST_SHA1)->bad_signature = 1;
    smartlist_add(list, ns);
    EXPECT_EQ(nullptr, networkstatus_get_detached_signatures(list));
    /* An unsigned other flavor: no document either. */
    voter_get_sig_by_algorithm(v0, DIGEST_SHA1)->bad_signature = 0;
    auto *m0 = static_cast<networkstatus_voter_info_t *>(smartlist_get(md->voters, 0));
    voter_get_sig_by_algorithm(m0, DIGEST_SHA1)->bad_signature = 1;
    {
        log_capture logs;
        EXPECT_EQ(nullptr, networkstatus_get_detached_signatures(list));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Couldn't format signatures"));
    }
    smartlist_free(list);
}

// Times or a digest that do not match refuse the whole document with -1. After that each signature
// is judged alone, and the result is the number added, so 0 means that nothing new was merged and
// not that the document was refused.
TEST_F(DetachedSigs, MergingDecidesSignatureBySignature)
{
    set_both_pending();
    const std::string good = detached_by({1});
    std::string no_digests = good;
    {
        const size_t at = no_digests.find("consensus-digest ") + strlen("consensus-digest ");
        no_digests.replace(at, HEX_DIGEST_LEN, std::string(HEX_DIGEST_LEN, '0'));
    }
    std::string sha256_only = no_digests;
    {
        char hex[HEX_DIGEST256_LEN + 1];
        base16_encode(hex, sizeof(hex),
                      dirvote_pending_consensuses()[FLAV_NS].consensus->digests.d[DIGEST_SHA256],
                      DIGEST256_LEN);
        // The full flavor is now named by its SHA-256 digest alone, which has to be enough to
        // recognize the consensus.
        sha256_only.insert(sha256_only.find("additional-digest"),
                           std::string("additional-digest ns sha256 ") + hex + "\n");
    }
    std::string mismatched = good;
    // One hex digit is changed to a different one, so the document still parses and fails only
    // when the digests are compared.
    mismatched[strlen("consensus-digest ")] = mismatched[strlen("consensus-digest ")] == 'A' ? 'B' : 'A';
    /* Auth 2's signatures over another consensus, relabelled as this one's: bad. */
    std::string bad;
    {
        // The other consensus is 60 seconds off. Only the first line is replaced by the right
        // digest, so the document passes the digest check and the signature itself has to fail.
        const std::string other = net->consensus(FLAV_NS, {0}, 60);
        const common_digests_t od = doc_ns_digests(other);
        const pending_consensus_t *pending = dirvote_pending_consensuses();
        bad = doc_detached_signatures({auth(2)}, od, pending[FLAV_MICRODESC].consensus->digests,
                                      net->header(FLAV_NS));
        const std::string right = good.substr(0, good.find('\n'));
        bad.replace(0, bad.find('\n'), right);
    }
    // The cases build on one another, as they share one target. "good" adds the signature, which
    // makes the next two duplicates, so they must stay after it. The result is 1 and not 2 because
    // one flavor is merged here, though the document carries both.
    struct {
        const char *name;
        std::string doc;
        int result;
        const char *msg;   /* null: not checked */
        const char *info;  /* an info line expected, or null */
        int sigs_of_auth1; /* after the merge; none before */
    } cases[] = {
        {"off by one second", detached_by({1}, 1), -1,
         "Valid-After times do not match when adding detached signatures to consensus", nullptr, 0},
        {"digest of another consensus", mismatched, -1, "Mismatched digest.", nullptr, 0},
        {"good", good, 1, nullptr, "Adding signature from", 1},
        {"duplicate", good, 0, nullptr, "We already have a good signature from", 1},
        {"SHA-256 digest only", sha256_only, 0, nullptr, "We already have a good signature", 1},
        {"bad signature", bad, 0, nullptr, "Not adding signature from", 1},
    };
    networkstatus_t *target = dirvote_pending_consensuses()[FLAV_NS].consensus;
    auto sigs_of = [&](int i) {
        return smartlist_len(
            static_cast<networkstatus_voter_info_t *>(smartlist_get(target->voters, i))->sigs);
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ns_detached_signatures_t *sigs =
            networkstatus_parse_detached_signatures(c.doc.c_str(), nullptr);
        ASSERT_NE(nullptr, sigs);
        const char *msg = nullptr;
        log_capture logs;
        EXPECT_EQ(c.result,
                  networkstatus_add_detached_signatures(target, sigs, "test", LOG_NOTICE, &msg));
        if (c.msg) {
            EXPECT_STREQ(c.msg, msg);
        }
        if (c.info) {
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR, c.info));
        }
        EXPECT_EQ(c.sigs_of_auth1, sigs_of(1));
        EXPECT_EQ(0, sigs_of(2));
        ns_detached_signatures_free(sigs);
    }
    // The certificates are all present, so each signature could be judged at once and none had to
    // wait.
    EXPECT_EQ(0, dirvote_n_held_signatures());
}

/* A document that names no digest of the full consensus still merges what verifies against it,
 * and says that it named none. */
TEST_F(DetachedSigs, ADocumentWithoutDigestsStillMergesVerifiedSignatures)
{
    set_both_pending();
    std::string no_digests = detached_by({1});
    const size_t at = no_digests.find("consensus-digest ") + strlen("consensus-digest ");
    no_digests.replace(at, HEX_DIGEST_LEN, std::string(HEX_DIGEST_LEN, '0'));
    ns_detached_signatures_t *sigs = networkstatus_parse_detached_signatures(no_digests.c_str(),
                                                                             nullptr);
    ASSERT_NE(nullptr, sigs);
    networkstatus_t *target = dirvote_pending_consensuses()[FLAV_NS].consensus;
    const char *msg = nullptr;
    log_capture logs;
    // msg is set although a signature was added, so a message alone does not mean failure; the
    // result has to be looked at too.
    EXPECT_EQ(1, networkstatus_add_detached_signatures(target, sigs, "test", LOG_NOTICE, &msg));
    EXPECT_STREQ("No regognized digests for given consensus flavor", msg);
    const auto *voter1 = static_cast<networkstatus_voter_info_t *>(smartlist_get(target->voters, 1));
    ASSERT_EQ(1, smartlist_len(voter1->sigs));
    EXPECT_TRUE(voter_get_sig_by_algorithm(voter1, DIGEST_SHA1)->good_signature);
    ns_detached_signatures_free(sigs);

    /* Without digests, signatures over another consensus are still found bad and left out. */
    std::string other;
    {
        const pending_consensus_t *pending = dirvote_pending_consensuses();
        // Here the verification alone keeps the signature out, as no digest is there to refuse the
        // document first.
        other = doc_detached_signatures({auth(2)},
                                        doc_ns_digests(net->consensus(FLAV_NS, {0}, 60)),
                                        pending[FLAV_MICRODESC].consensus->digests,
                                        net->header(FLAV_NS));
        const size_t d = other.find("consensus-digest ") + strlen("consensus-digest ");
        other.replace(d, HEX_DIGEST_LEN, std::string(HEX_DIGEST_LEN, '0'));
    }
    sigs = networkstatus_parse_detached_signatures(other.c_str(), nullptr);
    ASSERT_NE(nullptr, sigs);
    msg = nullptr;
    EXPECT_EQ(0, networkstatus_add_detached_signatures(target, sigs, "test", LOG_NOTICE, &msg));
    const auto *voter2 = static_cast<networkstatus_voter_info_t *>(smartlist_get(target->voters, 2));
    EXPECT_EQ(0, smartlist_len(voter2->sigs));
    ns_detached_signatures_free(sigs);
}

// Holding is for voters of the consensus whose certificate is not known yet. A signer who is no
// voter could never be merged, so its signatures are dropped, one for each flavor, and take no
// room among the held ones.
TEST_F(DetachedSigs, AnUnknownVoterIsSkipped)
{
    set_both_pending();
    doc_authority stranger;
    const pending_consensus_t *pending = dirvote_pending_consensuses();
    const std::string doc =
        doc_detached_signatures({&stranger}, pending[FLAV_NS].consensus->digests,
                                pending[FLAV_MICRODESC].consensus->digests, net->header(FLAV_NS));
    log_capture logs;
    const char *msg = nullptr;
    EXPECT_EQ(0, dirvote_add_signatures(doc.c_str(), "test", &msg));
    EXPECT_STREQ("Signatures ignored", msg);
    EXPECT_EQ(2, logs.count(LOG_INFO, LD_DIR, "We do not know any voter with ID"));
    EXPECT_EQ(0, dirvote_n_held_signatures());
}

// Results add up over both flavors. A document of authority 1 gives 2; sent again it gives 0 and
// leaves the body unchanged.
TEST_F(DetachedSigs, PendingConsensusesCollectSignaturesAndServeThem)
{
    set_both_pending();
    const std::string before_ns = dirvote_pending_consensuses()[FLAV_NS].body;
    const char *msg = nullptr;
    EXPECT_EQ(2, dirvote_add_signatures(detached_by({1}).c_str(), "auth1", &msg));
    EXPECT_STREQ("Signatures added", msg);
    for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
        const std::string body = dirvote_pending_consensuses()[flav].body;
        EXPECT_EQ(1, n_sig_lines_of(body, 0));
        EXPECT_EQ(1, n_sig_lines_of(body, 1));
        networkstatus_t *v = parse_consensus(body);
        ASSERT_NE(nullptr, v);
        // Authorities 0 and 1 are two of three, which is enough for the rewritten body to verify
        // as a consensus.
        EXPECT_GE(networkstatus_check_consensus_signature(v, -1), 0);
        networkstatus_vote_free(v);
    }
    /* The unsigned part stays as computed. */
    const std::string after_ns = dirvote_pending_consensuses()[FLAV_NS].body;
    EXPECT_EQ(before_ns.substr(0, before_ns.find("directory-signature ")),
              after_ns.substr(0, after_ns.find("directory-signature ")));
    // The served document is renewed by the merge, with a line of authority 1 for each flavor.
    const std::string served = dirvote_get_pending_detached_signatures();
    EXPECT_EQ(2, n_sig_lines_of(served, 1));

    EXPECT_EQ(0, dirvote_add_signatures(detached_by({1}).c_str(), "auth1", &msg));
    EXPECT_STREQ("Signatures ignored", msg);
    EXPECT_EQ(after_ns, dirvote_pending_consensuses()[FLAV_NS].body);

    const std::string other = net->consensus(FLAV_NS, {0}, 60);
    std::string wrong = detached_by({2});
    {
        char hex[HEX_DIGEST_LEN + 1];
        const common_digests_t od = doc_ns_digests(other);
        base16_encode(hex, sizeof(hex), od.d[DIGEST_SHA1], DIGEST_LEN);
        // The digest of the full flavor now belongs to another consensus while the microdesc
        // digest is still right, so the flavors disagree about one document. One success outweighs
        // the refusal: the result is 1.
        wrong.replace(strlen("consensus-digest "), HEX_DIGEST_LEN, hex);
    }
    EXPECT_EQ(1, dirvote_add_signatures(wrong.c_str(), "auth2", &msg));
    /* The microdesc flavor took auth 2's; the full flavor refused the document. */
    EXPECT_STREQ("Signatures added", msg);
    EXPECT_EQ(0, n_sig_lines_of(dirvote_pending_consensuses()[FLAV_NS].body, 2));

    std::string both_wrong = wrong;
    // With the microdesc digest changed too, no flavor accepts the document, and the result
    // becomes -1.
    both_wrong.replace(both_wrong.find("additional-digest microdesc sha256 ") +
                           strlen("additional-digest microdesc sha256 "),
                       4, "0123");
    EXPECT_EQ(-1, dirvote_add_signatures(both_wrong.c_str(), "auth2", &msg));
    EXPECT_STREQ("Mismatched digest.", msg);

    // While consensuses are pending, text that does not parse gives 0 and is told apart by its
    // message; with none pending, such text gives -1.
    EXPECT_EQ(0, dirvote_add_signatures("consensus-digest nonsense\n", "x", &msg));
    EXPECT_STREQ("Couldn't parse detached signatures.", msg);
}

// Without a certificate a signature can be neither accepted nor called bad. It is held apart from
// the consensus and from the served document, so nothing unverified is passed on. Two are held,
// one for each flavor.
TEST_F(DetachedSigs, SignaturesWithoutCertificateWaitApartUntilTheyVerify)
{
    set_both_pending();
    keep_certs_of({0, 1});
    const char *msg = nullptr;
    log_capture logs;
    EXPECT_EQ(0, dirvote_add_signatures(detached_by({2}).c_str(), "auth2", &msg));
    EXPECT_STREQ("Signatures ignored", msg);
    EXPECT_EQ(2, logs.count(LOG_INFO, LD_DIR, "Holding signature from"));
    EXPECT_EQ(2, dirvote_n_held_signatures());
    /* Not merged and not served. */
    for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
        EXPECT_EQ(0, n_sig_lines_of(dirvote_pending_consensuses()[flav].body, 2));
        auto *v2 = static_cast<networkstatus_voter_info_t *>(
            smartlist_get(dirvote_pending_consensuses()[flav].consensus->voters, 2));
        EXPECT_EQ(0, smartlist_len(v2->sigs));
    }
    EXPECT_EQ(0, n_sig_lines_of(dirvote_get_pending_detached_signatures(), 2));
    /* The same document again holds nothing more; a retry before the certificate merges
     * nothing. */
    EXPECT_EQ(0, dirvote_add_signatures(detached_by({2}).c_str(), "auth2", &msg));
    // Still 2 and not 4: a signature that is already held is not stored again.
    EXPECT_EQ(2, dirvote_n_held_signatures());
    EXPECT_EQ(0, dirvote_add_held_signatures());

    /* The certificate's arrival merges them, without waiting for another document. */
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(auth(2)->cert.c_str(), CERT_SOURCE_BY_ID, 0));
    // Loading the certificate did the merging itself; no call to dirvote_add_held_signatures was
    // needed, and the one below finds nothing left.
    EXPECT_EQ(0, dirvote_n_held_signatures());
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR, "Added a signature for auth2 from auth2."));
    EXPECT_EQ(0, dirvote_add_held_signatures());
    for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC})
        EXPECT_EQ(1, n_sig_lines_of(dirvote_pending_consensuses()[flav].body, 2));
    EXPECT_EQ(2, n_sig_lines_of(dirvote_get_pending_detached_signatures(), 2));
}

// A bad signature is held like a good one, since nothing can tell them apart yet. Once the
// certificate shows it bad it must go for good, or it would block the valid signature that the
// same authority sends later.
TEST_F(DetachedSigs, AHeldSignatureThatFailsIsDroppedAndAVerifiedOneReplacesIt)
{
    set_both_pending();
    keep_certs_of({0, 1});
    const char *msg = nullptr;
    /* A bad one held for auth 2 ... */
    std::string bad;
    {
        const std::string other = net->consensus(FLAV_NS, {0}, 60);
        const pending_consensus_t *pending = dirvote_pending_consensuses();
        bad = doc_detached_signatures({auth(2)}, doc_ns_digests(other),
                                      pending[FLAV_MICRODESC].consensus->digests,
                                      net->header(FLAV_NS));
        const std::string good = detached_by({2});
        // The right digest line goes over the wrong one; otherwise the full flavor would refuse
        // the document before holding anything.
        bad.replace(0, bad.find('\n'), good.substr(0, good.find('\n')));
    }
    EXPECT_EQ(0, dirvote_add_signatures(bad.c_str(), "auth2", &msg));
    EXPECT_EQ(2, dirvote_n_held_signatures());
    /* ... goes when the certificate arrives and shows it bad (the good microdesc one is
     * merged). */
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(auth(2)->cert.c_str(), CERT_SOURCE_BY_ID, 0));
    EXPECT_EQ(0, dirvote_n_held_signatures());
    EXPECT_EQ(1, n_sig_lines_of(dirvote_pending_consensuses()[FLAV_MICRODESC].body, 2));
    EXPECT_EQ(0, n_sig_lines_of(dirvote_pending_consensuses()[FLAV_NS].body, 2));

    /* With the certificate, a good one is merged at once. */
    EXPECT_EQ(1, dirvote_add_signatures(detached_by({2}).c_str(), "auth2", &msg));
    // The call above gave 1 and not 2, because the microdesc flavor already had its signature.
    EXPECT_EQ(1, n_sig_lines_of(dirvote_pending_consensuses()[FLAV_NS].body, 2));
}

// Held signatures belong to the consensuses they were made for. Clearing the votes drops both, so
// a certificate that comes later must not bring back a pending body.
TEST_F(DetachedSigs, HeldSignaturesEndWithTheirVotingPeriod)
{
    set_both_pending();
    keep_certs_of({0, 1});
    const char *msg = nullptr;
    EXPECT_EQ(0, dirvote_add_signatures(detached_by({2}).c_str(), "auth2", &msg));
    EXPECT_EQ(2, dirvote_n_held_signatures());
    dirvote_clear_votes(0);
    EXPECT_EQ(0, dirvote_n_held_signatures());
    /* A certificate arriving later finds nothing of the old period to merge. */
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(auth(2)->cert.c_str(), CERT_SOURCE_BY_ID, 0));
    EXPECT_EQ(nullptr, dirvote_pending_consensuses()[FLAV_NS].body);
}

TEST_F(DetachedSigs, EarlySignaturesAreQueuedOnlyWhenTheyCanBeSignatures)
{
    /* A document made on the consensuses, which then go: it comes before ours. */
    set_both_pending();
    // Made while the consensuses are still there, since detached_by reads their digests.
    const std::string doc = detached_by({1});
    dirvote_clear_pending_consensuses();
    const char *msg = nullptr;
    log_capture logs;
    EXPECT_EQ(0, dirvote_add_signatures(doc.c_str(), "auth1", &msg));
    EXPECT_STREQ("Signature queued", msg);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_DIR,
                            "Got a signature from auth1. Queuing it for the next consensus."));
    // The program's own list and not a copy, so the later length checks see what further posts do
    // to it.
    smartlist_t *queue = dirvote_pending_consensus_signature_list();
    ASSERT_EQ(1, smartlist_len(queue));
    EXPECT_STREQ(doc.c_str(), static_cast<const char *>(smartlist_get(queue, 0)));

    /* What cannot be a detached-signatures document is refused, not held. */
    const size_t max_len = dirvote_max_detached_signatures_len();
    // The limit grows with the number of authorities, three in this fixture.
    EXPECT_EQ(DETACHED_SIGNATURES_HEAD_MAX + 3 * DETACHED_SIGNATURES_PER_AUTHORITY_MAX, max_len);
    // The third body lacks the first line, the one with the consensus digest. The last is padded
    // with newlines to max_len + 1 bytes, one over the limit, and is refused for its length
    // although it starts with a valid document.
    struct {
        std::string body;
        const char *msg;
    } refused[] = {
        {"consensus-digest whatever\n", "Couldn't parse detached signatures."},
        {std::string(4096, 'x'), "Couldn't parse detached signatures."},
        {doc.substr(doc.find('\n') + 1), "Couldn't parse detached signatures."},
        {doc + std::string(max_len - doc.size() + 1, '\n'), "Detached signatures too long"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.body.substr(0, 40));
        msg = nullptr;
        EXPECT_EQ(-1, dirvote_add_signatures(r.body.c_str(), "x", &msg));
        EXPECT_STREQ(r.msg, msg);
    }
    EXPECT_EQ(1, smartlist_len(queue));
    /* Too long is refused when the consensus is here too. */
    set_both_pending();
    EXPECT_EQ(-1, dirvote_add_signatures(refused[3].body.c_str(), "x", &msg));
    dirvote_clear_pending_consensuses();

    /* Bounded by count: anyone may post. */
    for (int i = 1; i < MAX_QUEUED_SIGNATURE_DOCUMENTS; ++i)
        EXPECT_EQ(0, dirvote_add_signatures(doc.c_str(), "auth1", &msg));
    // One document was queued before the loop, which therefore starts at 1 and fills the queue
    // exactly; this post is the first one too many. Equal documents are queued again, not merged
    // into one.
    EXPECT_EQ(-1, dirvote_add_signatures(doc.c_str(), "auth1", &msg));
    EXPECT_STREQ("Too many signatures queued", msg);
    EXPECT_EQ(MAX_QUEUED_SIGNATURE_DOCUMENTS, smartlist_len(queue));
}

// Long documents reach the byte limit before the limit on their number, so the test first grows a
// valid document as far as the length limit for one post allows.
TEST_F(DetachedSigs, EarlySignaturesAreBoundedByBytes)
{
    set_both_pending();
    std::string doc = detached_by({1});
    dirvote_clear_pending_consensuses();
    /* Repeated signature blocks still parse (the copies are skipped): a long document. */
    const std::string sigs = signature_part(doc);
    const size_t max_len = dirvote_max_detached_signatures_len();
    while (doc.size() + sigs.size() <= max_len)
        doc += sigs;
    // Rounded down: fit copies stay within the byte limit and one more goes over it. The check
    // below makes sure that the limit on the count is not the one being met.
    const int fit = (int)(MAX_QUEUED_SIGNATURE_BYTES / doc.size());
    ASSERT_LT(fit, MAX_QUEUED_SIGNATURE_DOCUMENTS);
    const char *msg = nullptr;
    for (int i = 0; i < fit; ++i)
        ASSERT_EQ(0, dirvote_add_signatures(doc.c_str(), "auth1", &msg)) << i;
    EXPECT_EQ(-1, dirvote_add_signatures(doc.c_str(), "auth1", &msg));
    EXPECT_STREQ("Too many signatures queued", msg);
    EXPECT_EQ(fit, smartlist_len(dirvote_pending_consensus_signature_list()));
    /* The queue empties with its voting period; a document fits again. */
    dirvote_clear_votes(1);
    EXPECT_EQ(0, dirvote_add_signatures(doc.c_str(), "auth1", &msg));
}

} // namespace

namespace
{

// Kept in the source tree, where the fuzz target's corpus also lives; the test reads the same
// bytes.
const std::string POSTS_SEED =
    std::string(MOX_SOURCE_DIR) + "/fuzz/corpus/authority_posts/writer_posts";

/* The seed of the authority-posts fuzz target: certificates of authorities 0 and 1, pending
 * consensuses signed by 0, then detached signatures of 1 (merged), of 2 (held), the certificate
 * of 2 (releasing them) and a vote of 1. */
std::string posts_seed(const test_network &n, const std::string &ns, const std::string &md)
{
    // Built with a length, because a "\0" literal would convert to an empty string and the
    // sections would run together. From the fourth section on, the first byte tells what was
    // posted: "s" for signatures, "c" for a certificate, "v" for a vote.
    const std::string nul(1, '\0');
    const common_digests_t dns = doc_ns_digests(ns), dmd = doc_ns_digests(md);
    auto detached = [&](int i) {
        return doc_detached_signatures({n.auths[(size_t)i].get()}, dns, dmd,
                                       n.header(FLAV_NS));
    };
    return n.auths[0]->cert + n.auths[1]->cert + nul + ns + nul + md + nul + "s" + detached(1) +
           nul + "s" + detached(2) + nul + "c" + n.auths[2]->cert + nul + "v" +
           doc_vote(*n.auths[1], n.header(FLAV_NS), n.entries(FLAV_NS));
}

// Replays the stored seed and checks that it still leads to a merge, a hold and a release. With
// MOX_WRITE_FUZZ_CORPUS set the seed is first written anew, which is needed when the document
// formats change.
TEST_F(DetachedSigs, FuzzSeedReachesTheMerge)
{
    if (getenv("MOX_WRITE_FUZZ_CORPUS")) {
        const std::string seed =
            posts_seed(*net, net->consensus(FLAV_NS, {0}), net->consensus(FLAV_MICRODESC, {0}));
        (void)mkdir((std::string(MOX_SOURCE_DIR) + "/fuzz/corpus/authority_posts").c_str(), 0755);
        ASSERT_EQ(0, write_bytes_to_file(POSTS_SEED.c_str(), seed.data(), seed.size(), 1));
    }
    size_t len = 0;
    char *raw = read_file_to_str(POSTS_SEED.c_str(), RFTS_BIN, nullptr);
    ASSERT_NE(nullptr, raw);
    // The size comes from the file system, since the sections are separated by NUL bytes and
    // strlen would stop at the first one.
    struct stat st;
    ASSERT_EQ(0, stat(POSTS_SEED.c_str(), &st));
    len = (size_t)st.st_size;
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < len; ++i) {
        if (raw[i]) {
            cur.push_back(raw[i]);
        } else {
            parts.push_back(cur);
            cur.clear();
        }
    }
    // The last section has no NUL after it, so it is added here: six separators make seven
    // sections.
    parts.push_back(cur);
    mox_free(raw);
    ASSERT_EQ(7u, parts.size());
    /* The seed's authorities are not this run's: a directory cache keeps their certificates. */
    get_options_mutable()->DirCache = 1;
    get_options_mutable()->DirPort_set = 1;
    authority_certs_free_all();
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(parts[0].c_str(), CERT_SOURCE_BY_ID, 0));
    for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
        pending_consensus_t *pc = &dirvote_pending_consensuses()[flav];
        // Relies on the flavor values following the order of the seed: the full flavor is section
        // 1 and microdesc section 2.
        pc->body = mox_strdup(parts[1 + flav].c_str());
        pc->consensus = parse_consensus(pc->body);
        ASSERT_NE(nullptr, pc->consensus);
    }
    const char *msg = nullptr;
    // Skips the leading kind byte, which is not part of the document. Authority 1 has its
    // certificate in the first section, so both signatures merge; that of authority 2 is not
    // there, so the next post adds nothing and two are held.
    EXPECT_EQ(2, dirvote_add_signatures(parts[3].c_str() + 1, "seed", &msg));
    EXPECT_EQ(0, dirvote_add_signatures(parts[4].c_str() + 1, "seed", &msg));
    EXPECT_EQ(2, dirvote_n_held_signatures());
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(parts[5].c_str() + 1, CERT_SOURCE_BY_ID, 0));
    EXPECT_EQ(0, dirvote_n_held_signatures());
    // The vote is only checked for its kind byte here and is not posted.
    EXPECT_EQ('v', parts[6][0]);
}

} // namespace
