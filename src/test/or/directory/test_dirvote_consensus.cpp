/*
 * Builds votes in memory, computes consensuses from them and checks the rules that turn many votes
 * into one value. bare_votes fills a single list in zeroed structures, for functions that read one
 * field; vote_set writes vote text, parses it and runs the whole computation. lines_with and
 * entry_of then cut the resulting text up, so that an expectation names one line of one relay. The
 * authorities are shared between tests, while votes belong to the set a test makes.
 */
#define DIRVOTE_CONSENSUS_PRIVATE
#include "or/directory/dirvote_consensus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_parse.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/test_options.h"

namespace
{

// The list has a gap at 21, and its highest entry, 22, is the method the consensuses below are
// made with.
constexpr const char *ALL_METHODS = "13 14 15 16 17 18 19 20 22";

/* Authorities, made once: their keys are slow to make. */
std::vector<std::unique_ptr<doc_authority>> &authorities()
{
    // The elements are pointers, so a doc_authority keeps its address while the vector grows.
    static std::vector<std::unique_ptr<doc_authority>> auths;
    if (auths.empty()) {
        for (int i = 0; i < 5; ++i) {
            auths.push_back(std::make_unique<doc_authority>());
            auths.back()->nickname = "auth" + std::to_string(i);
        }
    }
    return auths;
}

/* A relay entry whose identity is all `id` bytes. */
doc_entry entry(int id, const std::string &flags = "Fast Running Valid",
                const std::string &w = "Bandwidth=100")
{
    doc_entry e;
    e.nickname = "relay" + std::to_string(id);
    // memset stores the low byte, so ids up to 155 give distinct identity and descriptor bytes: id
    // 1 gives 1 and 101.
    memset(e.identity, id, DIGEST_LEN);
    memset(e.descriptor_digest, id + 100, DIGEST_LEN);
    e.flags = flags;
    e.w = w;
    return e;
}

doc_ns_header header()
{
    doc_ns_header h;
    h.consensus_methods = ALL_METHODS;
    h.known_flags = "Exit Fast Guard Running Valid";
    return h;
}

/* Parsed votes, freed with the set. */
struct vote_set {
    smartlist_t *votes = smartlist_new();
    ~vote_set()
    {
        SMARTLIST_FOREACH(votes, networkstatus_t *, v, networkstatus_vote_free(v));
        smartlist_free(votes);
    }
    // Entries come by value, so sorting leaves the caller's vector alone. ASSERT_NE returns from
    // add() only: a vote that does not parse is reported and left out, and the test goes on with
    // fewer votes.
    void add(int auth, const doc_ns_header &h, std::vector<doc_entry> entries)
    {
        doc_sort_entries(entries);
        const std::string text = doc_vote(*authorities()[(size_t)auth], h, entries);
        networkstatus_t *v = networkstatus_parse_vote_from_string(text.c_str(), nullptr,
                                                                  NS_TYPE_VOTE);
        ASSERT_NE(nullptr, v) << text;
        smartlist_add(votes, v);
    }
    /* The consensus, cut before its signatures ("" when none was made). */
    std::string body(consensus_flavor_t flavor = FLAV_NS, int total = 5, std::string *full = nullptr)
    {
        // Authority 0 signs, whichever votes were added. total is the number of authorities, which
        // may exceed the number of votes.
        doc_authority &a = *authorities()[0];
        char *c = networkstatus_compute_consensus(votes, total, a.identity, a.signing, nullptr,
                                                  nullptr, flavor);
        if (!c)
            return "";
        std::string text(c);
        mox_free(c);
        if (full)
            *full = text;
        return text.substr(0, text.find("directory-signature "));
    }
};

/* The lines of text that start with prefix. */
std::vector<std::string> lines_with(const std::string &text, const std::string &prefix)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos);
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

/* The entry of the relay `id` in a consensus body, from its "r" line to the next. */
std::string entry_of(const std::string &body, int id)
{
    // The space after the number keeps relay 1 from matching relay10.
    const std::string start = "r relay" + std::to_string(id) + " ";
    const size_t pos = body.find(start);
    if (pos == std::string::npos)
        return "";
    // The match begins at the newline that ends this entry; for the last relay, one step back from
    // the footer gives the same place. The length end - pos + 1 then includes that newline.
    size_t end = body.find("\nr ", pos);
    if (end == std::string::npos)
        end = body.find("directory-footer", pos) - 1;
    return body.substr(pos, end - pos + 1);
}

class DirvoteConsensus : public ::testing::Test
{
  protected:
    void SetUp() override { install_test_options_once(); }
};

/* Hand-made votes that carry only what the header functions read. */
struct bare_votes {
    // Sized once and not grown afterwards, since the list holds pointers to the elements.
    std::vector<networkstatus_t> v;
    smartlist_t *sl = smartlist_new();
    explicit bare_votes(const std::vector<std::string> &fields, bool params)
        : v(fields.size())
    {
        for (size_t i = 0; i < fields.size(); ++i) {
            // The list that is not chosen must stay null: the destructor tells by net_params which
            // one to free.
            memset(&v[i], 0, sizeof(v[i]));
            v[i].type = NS_TYPE_VOTE;
            smartlist_t *l = smartlist_new();
            smartlist_split_string(l, fields[i].c_str(), " ", SPLIT_SKIP_EMPTY, 0);
            (params ? v[i].net_params : v[i].supported_methods) = l;
            smartlist_add(sl, &v[i]);
        }
    }
    ~bare_votes()
    {
        for (auto &n : v) {
            smartlist_t *l = n.net_params ? n.net_params : n.supported_methods;
            SMARTLIST_FOREACH(l, char *, c, mox_free(c));
            smartlist_free(l);
        }
        smartlist_free(sl);
    }
};

// The limit is strict: in the third case 15 is in two of three votes, exactly two thirds, so 14
// wins. In the second, 17 is in three of four and passes. In the first, 23 has two votes of nine.
// When no method is common enough the answer is 1, though no vote lists it.
TEST_F(DirvoteConsensus, MethodIsTheHighestListedByMoreThanTwoThirds)
{
    const std::string m = ALL_METHODS;
    const struct {
        std::vector<std::string> votes;
        int method;
    } cases[] = {
        {{m, m, m, m, m, m, m, m + " 23", m + " 23"}, 22},
        {{"13 14 15 16 17", "13 14 15 16 17", "13 14 15 16 17", "13"}, 17},
        {{"13 14 14 15", "15 13 14", "14 13"}, 14},
        {{"13", "14", "15"}, 1},
    };
    for (const auto &c : cases) {
        bare_votes b(c.votes, false);
        EXPECT_EQ(c.method, compute_consensus_method(b.sl)) << c.votes.back();
    }
}

// Two votes of nine are too few for a parameter; three of nine or two of three suffice. An even
// count takes the lower middle value, so 1, 2, 3, 4 give 2. Values sort as signed numbers: -7, -5,
// 2147483647 give -5, and kk is not counted as k.
TEST_F(DirvoteConsensus, ParamsAreLowMediansOfEnoughVotes)
{
    const struct {
        std::vector<std::string> votes;
        int total;
        std::string expect;
    } cases[] = {
        {{"a=1 b=5", "a=2", "c=1"}, 9, ""},
        {{"a=5", "a=1", "a=9"}, 9, "a=5"},
        {{"a=1", "a=2", "a=3", "a=4"}, 9, "a=2"},
        {{"a=1 z=3", "a=7", "b=1"}, 3, "a=1"},
        {{"k=-5", "k=-7", "k=2147483647", "kk=1"}, 4, "k=-5"},
    };
    for (const auto &c : cases) {
        bare_votes b(c.votes, true);
        smartlist_t *out = dirvote_compute_params(b.sl, 22, c.total);
        char *joined = smartlist_join_strings(out, " ", 0, nullptr);
        EXPECT_EQ(c.expect, joined) << c.votes[0];
        mox_free(joined);
        SMARTLIST_FOREACH(out, char *, s, mox_free(s));
        smartlist_free(out);
    }
}

// The list holds the versions of all votes together and n is the number of votes: two of three
// pass, two of four do not. The result is ordered by version number, not as text, so 0.9.0 comes
// before 0.10.0.
TEST_F(DirvoteConsensus, VersionsListedByMoreThanHalf)
{
    const struct {
        const char *versions;
        int n;
        const char *expect;
    } cases[] = {
        {"1.0.0 0.2.4.8 1.0.0 0.2.4.8 0.3.0", 3, "0.2.4.8,1.0.0"},
        {"1.0.0 1.0.0", 4, ""},
        {"1.0.0 1.0.0 1.0.0", 4, "1.0.0"},
        {"0.10.0 0.9.0 0.10.0 0.9.0", 2, "0.9.0,0.10.0"},
    };
    for (const auto &c : cases) {
        smartlist_t *l = smartlist_new();
        smartlist_split_string(l, c.versions, " ", 0, 0);
        char *r = compute_consensus_versions_list(l, c.n);
        EXPECT_STREQ(c.expect, r) << c.versions;
        mox_free(r);
        SMARTLIST_FOREACH(l, char *, s, mox_free(s));
        smartlist_free(l);
    }
}

// The third vote starts an hour late and the median ignores it. valid-until is 0, 60 and 120
// seconds past 01:13:20, which gives 01:14:20. foo is 3, 1 and 2 and gives 2, while bwweightscale
// has one vote of three and is dropped. Known flags are a union, so Stable appears although one
// vote knows it.
TEST_F(DirvoteConsensus, HeaderMediansFlagsParamsAndVoters)
{
    vote_set s;
    for (int a = 0; a < 3; ++a) {
        doc_ns_header h = header();
        h.valid_after += a == 2 ? 3600 : 0;
        h.fresh_until += a == 2 ? 3600 : 0;
        h.valid_until += a * 60;
        h.known_flags = a == 1 ? "Fast Running Stable Valid" : "Exit Fast Running Valid";
        h.params = a == 0 ? "bwweightscale=8000 foo=3" : "foo=" + std::to_string(a);
        h.client_versions = a == 2 ? "2.0.0" : "1.0.0,0.2.4.8";
        s.add(a, h, {entry(1), entry(2)});
    }
    const std::string body = s.body(FLAV_NS, 3);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(0u, body.rfind("network-status-version 3\nvote-status consensus\n"
                             "consensus-method 22\n"
                             "valid-after 2023-11-14 22:13:20\n"
                             "fresh-until 2023-11-14 23:13:20\n"
                             "valid-until 2023-11-15 01:14:20\n"
                             "voting-delay 300 300\n"
                             "client-versions 0.2.4.8,1.0.0\n"
                             "server-versions 0.2.4.8,1.0.0\n"
                             "known-flags Exit Fast NoEdConsensus Running Stable Valid\n"
                             "params foo=2\n",
                             0))
        << body;
    EXPECT_EQ(3u, lines_with(body, "dir-source auth").size());
    EXPECT_EQ(3u, lines_with(body, "vote-digest ").size());
    /* Relays are listed by all three; no key is agreed, so NoEdConsensus is set. */
    EXPECT_EQ("s Fast NoEdConsensus Running Valid", lines_with(entry_of(body, 1), "s ")[0]);
}

// The votes agree, so the medians are exactly these times: fresh for 400 seconds, then valid for
// 200 more. The votes themselves parse; the computation refuses, once for each flavor, hence two
// warnings.
TEST_F(DirvoteConsensus, MediansBreakingTheIntervalBoundsGiveNoConsensus)
{
    vote_set s;
    for (int a = 0; a < 3; ++a) {
        doc_ns_header h = header();
        h.fresh_until = h.valid_after + 400;
        h.valid_until = h.valid_after + 600;
        s.add(a, h, {entry(1)});
    }
    log_capture logs;
    EXPECT_EQ("", s.body(FLAV_NS, 3));
    EXPECT_EQ("", s.body(FLAV_MICRODESC, 3));
    EXPECT_EQ(2, logs.count(LOG_WARN, LD_DIR, "break the voting interval bounds"));
}

TEST_F(DirvoteConsensus, NoVotesNoConsensus)
{
    vote_set s;
    log_capture logs;
    EXPECT_EQ("", s.body());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Can't compute a consensus from no votes."));
}

// Three votes out of five authorities: a relay needs three listings to get in, while its address,
// policy and published time follow what two of the three listing votes say.
TEST_F(DirvoteConsensus, PerRelayRules)
{
    vote_set s;
    const doc_ns_header h = header();
    for (int a = 0; a < 3; ++a) {
        std::vector<doc_entry> es;
        // Measured is 7, 8 and 9, so the consensus gets 8, and the Bandwidth values 100 to 300
        // play no part.
        es.push_back(entry(1, "Fast Running Valid", "Bandwidth=" + std::to_string(100 * (a + 1)) +
                                                        " Measured=" + std::to_string(a + 7)));
        es.push_back(entry(2, a == 0 ? "Running Valid" : "Fast Valid", "Bandwidth=500"));
        es.push_back(entry(3));
        es.back().published += a == 2 ? 60 : 0; /* two descriptions agree; the newer loses */
        if (a < 2)
            es.push_back(entry(4)); /* two of five: not enough */
        es.push_back(entry(5, "Exit Guard Running Valid",
                           "Bandwidth=" + std::to_string(1000 + a) +
                               (a < 2 ? " GuardFraction=" + std::to_string(10 * a + 20) : "")));
        es.back().p = a == 1 ? "accept 80" : "accept 80,443";
        es.back().extra_lines = {"a [2001:db8::" + std::to_string(a == 2 ? 2 : 1) + "]:9001\n"};
        s.add(a, h, es);
    }
    std::string full;
    const std::string body = s.body(FLAV_NS, 5, &full);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ("w Bandwidth=8", lines_with(entry_of(body, 1), "w ")[0]); /* measured median */
    EXPECT_EQ("", entry_of(body, 2)); /* Running by one vote of three */
    EXPECT_NE(std::string::npos, entry_of(body, 3).find(" 2023-11-14 22:13:20 "));
    EXPECT_EQ("", entry_of(body, 4));
    const std::string e5 = entry_of(body, 5);
    EXPECT_EQ("s Exit Guard NoEdConsensus Running Valid", lines_with(e5, "s ")[0]);
    /* Two guard fractions are too few; three measuring votes cap the unmeasured value. */
    EXPECT_EQ("w Bandwidth=20 Unmeasured=1", lines_with(e5, "w ")[0]);
    EXPECT_EQ("p accept 80,443", lines_with(e5, "p ")[0]);
    EXPECT_EQ("a [2001:db8::1]:9001", lines_with(e5, "a ")[0]);
    EXPECT_EQ("v Mox 1.0.0-alpha-dev", lines_with(e5, "v ")[0]);
    /* The text parses back as a consensus, and our signature verifies. */
    networkstatus_t *c =
        networkstatus_parse_vote_from_string(full.c_str(), nullptr, NS_TYPE_CONSENSUS);
    ASSERT_NE(nullptr, c);
    auto *voter = networkstatus_get_voter_by_id(c, authorities()[0]->identity_digest);
    ASSERT_NE(nullptr, voter);
    ASSERT_EQ(1, smartlist_len(voter->sigs));
    auto *sig = static_cast<document_signature_t *>(smartlist_get(voter->sigs, 0));
    // The key that checks the signature comes from the vote's certificate, so the vote of
    // authority 0 is looked up by identity. The certificate stays the vote's; c is freed
    // separately.
    const networkstatus_t *v0 = nullptr;
    for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(s.votes)) {
        if (!memcmp(v->cert->cache_info.identity_digest, authorities()[0]->identity_digest,
                    DIGEST_LEN))
            v0 = v;
    }
    ASSERT_NE(nullptr, v0);
    EXPECT_EQ(0, networkstatus_check_document_signature(c, sig, v0->cert));
    EXPECT_TRUE(sig->good_signature);
    networkstatus_vote_free(c);
}

// Fractions 20, 30, 40 and 50 give the low median 30. No vote measures a relay here, so the
// bandwidth stays at 1000, uncapped. Of the two pkg lines the one ending in a has three votes and
// the other has one; few has three as well and comes first because the output is sorted.
TEST_F(DirvoteConsensus, GuardFractionWithThreeVotesAndPackages)
{
    vote_set s;
    for (int a = 0; a < 4; ++a) {
        doc_ns_header h = header();
        h.extra_header_lines = {"package pkg 1.0 http://x.invalid/" + std::string(a == 3 ? "b" : "a") +
                                " sha256=abc\n"};
        if (a < 3)
            h.extra_header_lines.push_back("package few 2.0 http://x.invalid sha256=1\n");
        std::vector<doc_entry> es = {
            entry(5, "Exit Guard Running Valid",
                  "Bandwidth=1000 GuardFraction=" + std::to_string(10 * a + 20))};
        s.add(a, h, es);
    }
    const std::string body = s.body(FLAV_NS, 5);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ((std::vector<std::string>{"package few 2.0 http://x.invalid sha256=1",
                                        "package pkg 1.0 http://x.invalid/a sha256=abc"}),
              lines_with(body, "package "));
    EXPECT_EQ("w Bandwidth=1000 Unmeasured=1 GuardFraction=30", lines_with(entry_of(body, 5), "w ")[0]);
}

} // namespace
