/*
 * Checks the store of directory votes: which uploads it keeps, replaces or refuses, how stored
 * votes are looked up, what reaches the log, and how a vote object is written out as signed text.
 * Apart from the method-list test, the tests run on a fixture holding three authorities and one
 * voting period, where authority 0 is our own. A typical test builds signed vote text, passes it
 * through add() and compares the outcome, then looks at the pending list or at dirvote_get_vote().
 * The store is global state, so the order of uploads within a test matters, and the counts assume
 * that each test starts with an empty store.
 */
#define DIRVOTE_PRIVATE
#include "or/directory/dirvote_votes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "or/directory/cached_dir_st.h"
#include "or/directory/dirvote.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_parse.h"
#include "support/log_capture.h"
#include "support/vote_period.h"

namespace
{

// Reads exactly DIGEST_LEN raw bytes and does not stop at a zero byte, so d must point to a full
// digest. The result is upper case, as the expected log lines and vote lines need.
std::string hexs(const char *d)
{
    static const char *x = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < DIGEST_LEN; ++i) {
        // The cast keeps bytes of 0x80 and above from becoming negative indexes where char is
        // signed. Byte 0xA5 gives index 10, 'A', and then index 5, '5'.
        s += x[(uint8_t)d[i] >> 4];
        s += x[(uint8_t)d[i] & 15];
    }
    return s;
}

std::string body_of(const cached_dir_t *d)
{
    return d ? std::string(d->dir, d->dir_len) : std::string("<none>");
}

// Outcome of one upload. The message is held as a std::string, so tests compare its characters and
// not pointers. A false stored does not mean that nothing was kept: a batch can store one vote and
// still report the refusal of another.
struct add_result {
    bool stored;
    int status;
    std::string msg;
};

add_result add(const std::string &text)
{
    // Both outputs start with values that no test expects, so a path that forgets to set the
    // message or the status shows up as a mismatch.
    const char *msg = "unset";
    int status = -1;
    // Just the null check of the returned record is used. The record is not freed here, because it
    // stays in the pending list that the tests inspect afterwards.
    pending_vote_t *pv = dirvote_add_vote(text.c_str(), &msg, &status);
    return {pv != nullptr, status, msg ? msg : "(null)"};
}

// Method 21 is left out of the supported set, so 13 to 22 yields nine numbers and not ten. A range
// that holds no supported method, such as 21 to 21 or the reversed 22 to 13, gives an empty string
// and not null.
TEST(ConsensusMethods, Lists)
{
    struct {
        int low, high;
        const char *sep, *expected;
    } cases[] = {
        {13, 22, " ", "13 14 15 16 17 18 19 20 22"},
        {20, 22, ",", "20,22"},
        {1, 13, " ", "13"},
        {21, 21, " ", ""},
        {22, 13, " ", ""},
    };
    for (const auto &c : cases) {
        char *list = make_consensus_method_list(c.low, c.high, c.sep);
        EXPECT_STREQ(c.expected, list) << c.low << ".." << c.high;
        mox_free(list);
    }
}

// googletest builds a new fixture object for each test, so each one gets its own period and
// authorities. Valid indexes for a() are 0 to 2, and the reference it returns lives as long as
// period.
class VoteStore : public ::testing::Test
{
  protected:
    vote_period period{3};
    const doc_authority &a(int i) { return *period.auths[i]; }
};

TEST_F(VoteStore, AcceptsAGoodVoteAndLearnsItsCertificate)
{
    const std::string v = period.vote(a(1));
    // Looked up before the upload as well, so that finding the certificate at the end proves the
    // vote itself brought it in.
    EXPECT_EQ(nullptr, authority_cert_get_by_digests(a(1).identity_digest, a(1).signing_key_digest));
    const add_result r = add(v);
    EXPECT_TRUE(r.stored);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("ok", r.msg);
    ASSERT_EQ(1, smartlist_len(dirvote_pending_vote_list()));
    // The stored body must equal the uploaded text byte for byte.
    EXPECT_EQ(v, body_of(dirvote_get_vote(a(1).identity_digest, DGV_BY_ID | DGV_INCLUDE_PENDING)));
    EXPECT_NE(nullptr, authority_cert_get_by_digests(a(1).identity_digest, a(1).signing_key_digest));
}

// The message tells the two ways of storing apart: "ok" for a vote that is new to the list, "OK"
// for one that replaces an older vote of the same authority.
TEST_F(VoteStore, DuplicatesNewerAndOlderVotes)
{
    const std::string first = period.vote(a(1));
    const std::string newer = period.vote(a(1), 60);
    const std::string older = period.vote(a(1), -60);
    /* The same vote twice in one upload is stored once. */
    add_result r = add(first + first);
    EXPECT_TRUE(r.stored);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("ok", r.msg);
    /* Again, on its own: a duplicate. */
    r = add(first);
    // A duplicate returns no record but still has status 200, so neither value alone is enough to
    // tell what happened.
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("Duplicate discarded", r.msg);
    /* A newer one replaces it in the same record. */
    r = add(newer);
    EXPECT_TRUE(r.stored);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("OK", r.msg);
    // The count stays at 1 because a newer vote takes the place of the old one instead of joining
    // it.
    EXPECT_EQ(1, smartlist_len(dirvote_pending_vote_list()));
    EXPECT_EQ(newer, body_of(dirvote_get_vote(a(1).identity_digest, DGV_BY_ID | DGV_INCLUDE_PENDING)));
    /* An older one is refused and changes nothing. */
    r = add(older);
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(400, r.status);
    EXPECT_EQ("Already have a newer pending vote", r.msg);
    EXPECT_EQ(newer, body_of(dirvote_get_vote(a(1).identity_digest, DGV_BY_ID | DGV_INCLUDE_PENDING)));
}

TEST_F(VoteStore, RefusesBadVotes)
{
    doc_authority stranger(1024);
    doc_ns_header next_period = period.header();
    // All three times move by the same 1800 seconds, so the header stays consistent in itself and
    // the vote is refused for belonging to another period.
    next_period.valid_after += 1800;
    next_period.fresh_until += 1800;
    next_period.valid_until += 1800;
    std::string bad_sig = period.vote(a(1));
    // Adding 8, the length of "contact ", lands on the first character of the contact text.
    // Flipping its lowest bit after signing leaves the vote readable but makes its digest differ
    // from the signed one.
    bad_sig[bad_sig.find("contact ") + 8] ^= 1;

    /* A certificate whose cross-certification is made by another key. */
    doc_authority crossed(1024);
    {
        // Keeps the certificate up to and including the dir-key-certification line, which is the
        // part that gets signed again below.
        std::string body = crossed.cert.substr(0, crossed.cert.find("dir-key-certification\n") +
                                                      strlen("dir-key-certification\n"));
        // The range from here to the end marker spans the whole encoded signature object, while
        // the dir-key-crosscert keyword line stays in place.
        const size_t from = body.find("dir-key-crosscert\n") + strlen("dir-key-crosscert\n");
        const size_t to = body.find("-----END ID SIGNATURE-----\n", from) +
                          strlen("-----END ID SIGNATURE-----\n");
        // If the end marker were missing, npos plus its length would wrap round to a small number,
        // so to would fall below from and stop the test before the replace.
        ASSERT_LT(from, to);
        // 128 bytes is the size of a signature by a 1024-bit RSA key, so the object has the right
        // length and just its content is wrong. The temporary string lives until the whole call
        // has finished.
        body.replace(from, to - from,
                     doc_object("ID SIGNATURE", reinterpret_cast<const uint8_t *>(
                                                    std::string(128, 'x').data()),
                                128));
        char digest[DIGEST_LEN];
        ASSERT_EQ(0, crypto_digest(digest, body.data(), body.size()));
        // Signing the edited body again with the identity key keeps the outer signature valid, so
        // the cross-certification is the one thing left to fail.
        crossed.cert = body + doc_signature_block(crossed.identity, digest, DIGEST_LEN);
    }
    /* Listed as a known authority, so that only its certificate is wrong. */
    char relay_id[DIGEST_LEN];
    memset(relay_id, 0x77, DIGEST_LEN);
    dir_server_add(trusted_dir_server_new("crossed", "127.0.0.1", 7050, 7051, nullptr, relay_id,
                                          crossed.identity_digest, V3_DIRINFO, 1.0));

    // The last three cases share one message because they fail while the vote is being parsed,
    // whereas the first two parse and are then turned down for their voter or their time.
    struct {
        const char *what;
        std::string text;
        const char *msg;
    } cases[] = {
        {"unknown voter", period.vote(stranger), "Vote not from a recognized v3 authority"},
        {"next period", doc_vote(a(1), next_period, {}), "Bad valid-after time"},
        {"bad signature", bad_sig, "Unable to parse vote"},
        {"not cross-certified", period.vote(crossed), "Unable to parse vote"},
        {"garbage", "network-status-version 3\nnonsense\n", "Unable to parse vote"},
    };
    for (const auto &c : cases) {
        const add_result r = add(c.text);
        EXPECT_FALSE(r.stored) << c.what;
        EXPECT_EQ(400, r.status) << c.what;
        EXPECT_EQ(c.msg, r.msg) << c.what;
    }
    EXPECT_EQ(0, smartlist_len(dirvote_pending_vote_list()));
    // A refused vote must not leave its certificate behind, in contrast to the accepted vote
    // above, whose certificate is learned.
    EXPECT_EQ(nullptr, authority_cert_get_by_digests(crossed.identity_digest,
                                                     crossed.signing_key_digest));
    EXPECT_EQ(nullptr, authority_cert_get_by_digests(stranger.identity_digest,
                                                     stranger.signing_key_digest));
}

/* A vote by a with header h whose dir-source line gives the voter the nickname and address
 * text its sender chose (the dotted address stays a's). */
std::string vote_naming(const doc_authority &a, const doc_ns_header &h, const std::string &nickname,
                        const std::string &address)
{
    // The line is changed before signing, so the signature covers the chosen texts and the vote is
    // not refused for a bad signature.
    std::string text = doc_vote_unsigned(a, h, {});
    const std::string from = "dir-source " + a.nickname + " " + a.hex_id() + " " + a.address + " ";
    const size_t at = text.find(from);
    // An ASSERT macro cannot be used in a function that returns a value, so the check is an EXPECT
    // and the replace is guarded separately.
    EXPECT_NE(std::string::npos, at);
    if (at != std::string::npos)
        text.replace(at, from.size(),
                     "dir-source " + nickname + " " + a.hex_id() + " " + address + " ");
    return doc_finish_vote(a, text);
}

/* The voter's nickname and address in the log are the sender's text: escaped, whatever bytes
 * it holds. */
TEST_F(VoteStore, VoterTextsReachTheLogEscaped)
{
    // 0x1b is the escape byte, and "[2J" after it tells a terminal to clear the screen. The log
    // must show it as the four characters \033, its octal form, inside quotes.
    const std::string nick = "ev\x1b[2Jil", addr = "h\x1b[2J.example";
    const std::string nick_esc = "\"ev\\033[2Jil\"", addr_esc = "\"h\\033[2J.example\"";
    doc_authority stranger(1024);
    doc_ns_header next_period = period.header();
    next_period.valid_after += 1800;
    next_period.fresh_until += 1800;
    next_period.valid_until += 1800;
    // The cases share one store and depend on their order: "again" needs the vote stored just
    // before it, and "newer" needs an older one to replace. The wrong-period vote is refused, so
    // it leaves nothing pending for the same authority. An empty line means that no particular
    // message is required.
    const struct {
        const char *what;
        std::string text;
        int severity;
        std::string line;
    } cases[] = {
        {"unknown voter", vote_naming(stranger, period.header(), nick, addr), LOG_WARN,
         "Got a vote from an authority (nickname " + nick_esc + ", address " + addr_esc +
             ") with authority key ID " + hexs(stranger.identity_digest) +
             ". This key ID is not recognized."},
        {"wrong period", vote_naming(a(1), next_period, nick, addr), LOG_WARN,
         "Rejecting vote from " + addr_esc + " with valid-after time of "},
        {"stored", vote_naming(a(1), period.header(), nick, addr), LOG_INFO, ""},
        {"again", vote_naming(a(1), period.header(), nick, addr), LOG_INFO,
         "Discarding a vote we already have (from " + addr_esc + ")."},
        {"newer", vote_naming(a(1), period.header(60), nick, addr), LOG_NOTICE,
         "Replacing an older pending vote from this directory (" + addr_esc + ")"},
    };
    for (const auto &c : cases) {
        // A new capture for each case keeps messages of earlier uploads out of the count of
        // exactly one.
        log_capture logs;
        (void)add(c.text);
        if (!c.line.empty()) {
            EXPECT_EQ(1, logs.count(c.severity, LD_DIR, c.line)) << c.what;
        }
        // Looks through all captured messages, not just the expected one, so a raw escape byte in
        // some other line also fails the case.
        for (const auto &l : logs.lines()) {
            EXPECT_EQ(std::string::npos, l.msg.find('\x1b')) << c.what << ": " << l.msg;
        }
    }
}

TEST_F(VoteStore, BatchKeepsEarlierVotesAndReportsTheRefusal)
{
    doc_ns_header wrong = period.header();
    wrong.valid_after -= 1800;
    wrong.fresh_until -= 1800;
    wrong.valid_until -= 1800;
    // The good vote comes first and is kept, yet the result carries no record and status 400,
    // because the refusal of the second vote decides what the sender is told.
    const add_result r = add(period.vote(a(1)) + doc_vote(a(2), wrong, {}));
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(400, r.status);
    EXPECT_EQ("Bad valid-after time", r.msg);
    EXPECT_EQ(1, smartlist_len(dirvote_pending_vote_list()));
    /* A refusal's message stays even when a later vote of the upload is stored. */
    const add_result r2 = add(doc_vote(a(2), wrong, {}) + period.vote(a(2)));
    EXPECT_FALSE(r2.stored);
    EXPECT_EQ(400, r2.status);
    EXPECT_EQ("Bad valid-after time", r2.msg);
    // Authority 2's good vote has joined authority 1's from the first upload, although this upload
    // was also reported as refused.
    EXPECT_EQ(2, smartlist_len(dirvote_pending_vote_list()));
}

TEST_F(VoteStore, FindsVotesByIdentityAndDigest)
{
    const std::string mine = period.vote(a(0));
    const std::string theirs = period.vote(a(1));
    ASSERT_TRUE(add(mine).stored);
    // Moves our vote from the pending set to the previous one. The vote added next is then the
    // only pending one, so each flag selects a different vote.
    dirvote_clear_votes(0);
    ASSERT_TRUE(add(theirs).stored);
    const common_digests_t mine_d = doc_ns_digests(mine);
    const common_digests_t theirs_d = doc_ns_digests(theirs);
    const char *mine_id = a(0).identity_digest, *theirs_id = a(1).identity_digest;
    // With DGV_BY_ID, fp is an authority's identity digest; without it, fp is the digest of the
    // vote text, so an identity passed that way finds nothing. If neither the pending nor the
    // previous flag is given, no set is searched and the result is null. A null fp asks for our
    // own vote.
    struct {
        const char *fp;
        int flags;
        const std::string *expected; /* null: none */
    } cases[] = {
        {theirs_id, DGV_BY_ID | DGV_INCLUDE_PENDING, &theirs},
        {theirs_id, DGV_BY_ID | DGV_INCLUDE_PREVIOUS, nullptr},
        {mine_id, DGV_BY_ID | DGV_INCLUDE_PENDING, nullptr},
        {mine_id, DGV_BY_ID | DGV_INCLUDE_PREVIOUS, &mine},
        {mine_id, DGV_BY_ID | DGV_INCLUDE_PENDING | DGV_INCLUDE_PREVIOUS, &mine},
        {mine_id, DGV_BY_ID, nullptr},
        {theirs_d.d[DIGEST_SHA1], DGV_INCLUDE_PENDING | DGV_INCLUDE_PREVIOUS, &theirs},
        {mine_d.d[DIGEST_SHA1], DGV_INCLUDE_PENDING | DGV_INCLUDE_PREVIOUS, &mine},
        {mine_d.d[DIGEST_SHA1], DGV_INCLUDE_PENDING, nullptr},
        {theirs_id, DGV_INCLUDE_PENDING | DGV_INCLUDE_PREVIOUS, nullptr},
        /* Our own vote, by our certificate's identity even without flag 1. */
        {nullptr, DGV_INCLUDE_PREVIOUS, &mine},
        {nullptr, DGV_BY_ID | DGV_INCLUDE_PENDING, nullptr},
    };
    // Counts the rows from 0, so a failure message points to its place in the table.
    int i = 0;
    for (const auto &c : cases) {
        const cached_dir_t *d = dirvote_get_vote(c.fp, c.flags);
        if (c.expected)
            EXPECT_EQ(*c.expected, body_of(d)) << "case " << i;
        else
            EXPECT_EQ(nullptr, d) << "case " << i;
        ++i;
    }
}

TEST_F(VoteStore, ListsKnownV3Authorities)
{
    char relay_id[DIGEST_LEN];
    memset(relay_id, 0x55, DIGEST_LEN);
    /* Neither a server without the v3 kind nor one without a v3 identity is listed. */
    dir_server_add(trusted_dir_server_new("old", "127.0.0.1", 7060, 7061, nullptr, relay_id,
                                          a(2).identity_digest, BRIDGE_DIRINFO, 1.0));
    dir_server_add(trusted_dir_server_new("noid", "127.0.0.1", 7062, 7063, nullptr, relay_id,
                                          nullptr, V3_DIRINFO, 1.0));
    // The list is upper-case hex joined by ", " and belongs to the caller. The "old" server reuses
    // authority 2's identity, so if its kind were ignored, that identity would appear twice.
    char *ids = list_v3_auth_ids();
    EXPECT_EQ(hexs(a(0).identity_digest) + ", " + hexs(a(1).identity_digest) + ", " +
                  hexs(a(2).identity_digest),
              ids);
    mox_free(ids);
    clear_dir_servers();
    ids = list_v3_auth_ids();
    // With no servers left the result is an empty string and not null, and it still has to be
    // freed.
    EXPECT_STREQ("", ids);
    mox_free(ids);
}

TEST_F(VoteStore, CertificateCopyIsDeep)
{
    authority_cert_t *orig = authority_cert_parse_from_string(a(1).cert.c_str(), nullptr);
    ASSERT_NE(nullptr, orig);
    // Set to something other than SAVED_NOWHERE so that the reset in the copy can be seen. The
    // copy's body is in memory of its own and has not been saved anywhere.
    orig->cache_info.saved_location = SAVED_IN_CACHE;
    authority_cert_t *copy = authority_cert_dup(orig);
    ASSERT_NE(nullptr, copy);
    // The two bodies must be separate buffers with the same content, hence one check on the
    // pointers and one on the text.
    EXPECT_NE(orig->cache_info.signed_descriptor_body, copy->cache_info.signed_descriptor_body);
    EXPECT_EQ(std::string(orig->cache_info.signed_descriptor_body,
                          orig->cache_info.signed_descriptor_len),
              std::string(copy->cache_info.signed_descriptor_body,
                          copy->cache_info.signed_descriptor_len));
    EXPECT_EQ(SAVED_NOWHERE, copy->cache_info.saved_location);
    EXPECT_EQ(0, memcmp(orig->cache_info.identity_digest, copy->cache_info.identity_digest,
                        DIGEST_LEN));
    EXPECT_EQ(0, memcmp(orig->signing_key_digest, copy->signing_key_digest, DIGEST_LEN));
    EXPECT_EQ(orig->expires, copy->expires);
    EXPECT_EQ(orig->dir_port, copy->dir_port);
    EXPECT_EQ(0, crypto_pk_cmp_keys(orig->identity_key, copy->identity_key));
    EXPECT_EQ(0, crypto_pk_cmp_keys(orig->signing_key, copy->signing_key));
    /* Each frees its own: the sanitizer reports any share. */
    authority_cert_free(orig);
    char digest[DIGEST_LEN];
    // The original is already freed here, so a signing key shared with it would be read after its
    // release.
    EXPECT_EQ(0, crypto_pk_get_digest(copy->signing_key, digest));
    EXPECT_EQ(0, memcmp(digest, a(1).signing_key_digest, DIGEST_LEN));
    authority_cert_free(copy);
}

/* A vote object as the vote assembly would hand it over: here, a parsed vote. */
networkstatus_t *vote_object(vote_period &period, const doc_ns_header &h,
                             const std::vector<doc_entry> &entries)
{
    // Signs as authority 0, so callers must format the result with that authority's signing key.
    // They own the object and release it with networkstatus_vote_free().
    const std::string text = doc_vote(*period.auths[0], h, entries);
    return networkstatus_parse_vote_from_string(text.c_str(), nullptr, NS_TYPE_VOTE);
}

TEST_F(VoteStore, FormattedVoteParsesBackWithAGoodSignature)
{
    doc_ns_header h = period.header();
    h.params = "circwindow=80 refuseunknownexits=1";
    networkstatus_t *ns = vote_object(period, h, {});
    ASSERT_NE(nullptr, ns);
    // The strings are allocated copies because the list owns its elements, which are released
    // together with ns. The second entry is not a valid package line and has to be left out of the
    // output.
    smartlist_add(ns->package_lines, mox_strdup("mox 1.0 https://example.invalid/ sha256=abcd"));
    smartlist_add(ns->package_lines, mox_strdup("bad line"));
    char *text = format_networkstatus_vote(a(0).signing, ns);
    ASSERT_NE(nullptr, text);
    const std::string s = text;
    // Position 0 means that the text must begin with these lines. Most later searches start with a
    // newline instead, which ties the match to the start of a line.
    EXPECT_EQ(0u, s.find("network-status-version 3\nvote-status vote\n"
                         "consensus-methods 13 14 15 16 17 18 19 20 22\n"));
    EXPECT_NE(std::string::npos, s.find("\nparams circwindow=80 refuseunknownexits=1\n"));
    EXPECT_NE(std::string::npos, s.find("\npackage mox 1.0 https://example.invalid/ sha256=abcd\n"));
    EXPECT_EQ(std::string::npos, s.find("package bad line"));
    EXPECT_NE(std::string::npos, s.find("\nflag-thresholds "));
    EXPECT_NE(std::string::npos, s.find("\ndir-source auth0 " + hexs(a(0).identity_digest) +
                                        " 192.0.2.1 192.0.2.1 7000 7001\n"));
    // The certificate must appear in the vote unchanged, since the parser takes the signing key
    // for the check below from it.
    EXPECT_NE(std::string::npos, s.find(a(0).cert));
    EXPECT_NE(std::string::npos, s.find("\ndirectory-footer\ndirectory-signature " +
                                        hexs(a(0).identity_digest) + " " +
                                        hexs(a(0).signing_key_digest) + "\n"));

    // Parsing the text again tests the format and the signature together: the fields must survive
    // the round trip, and the signature must fit the text as written.
    networkstatus_t *back = networkstatus_parse_vote_from_string(text, nullptr, NS_TYPE_VOTE);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(ns->published, back->published);
    EXPECT_EQ(ns->valid_after, back->valid_after);
    EXPECT_EQ(ns->fresh_until, back->fresh_until);
    EXPECT_EQ(ns->valid_until, back->valid_until);
    EXPECT_EQ(ns->vote_seconds, back->vote_seconds);
    EXPECT_EQ(ns->dist_seconds, back->dist_seconds);
    EXPECT_STREQ(ns->client_versions, back->client_versions);
    EXPECT_STREQ(ns->server_versions, back->server_versions);
    EXPECT_EQ(smartlist_len(ns->known_flags), smartlist_len(back->known_flags));
    EXPECT_EQ(2, smartlist_len(back->net_params));
    // Methods 13 to 20 make eight, and 22 is the ninth.
    EXPECT_EQ(9, smartlist_len(back->supported_methods));
    ASSERT_EQ(1, smartlist_len(back->voters));
    const auto *voter = smartlist_get_as<networkstatus_voter_info_t>(back->voters, 0);
    EXPECT_STREQ("auth0", voter->nickname);
    ASSERT_EQ(1, smartlist_len(voter->sigs));
    EXPECT_TRUE(smartlist_get_as<document_signature_t>(voter->sigs, 0)->good_signature);
    EXPECT_EQ(0, memcmp(a(0).identity_digest, back->cert->cache_info.identity_digest,
                        DIGEST_LEN));
    networkstatus_vote_free(back);
    mox_free(text);
    networkstatus_vote_free(ns);
}

TEST_F(VoteStore, BareHeaderHasNoOptionalLines)
{
    networkstatus_t *ns = vote_object(period, period.header(), {});
    ASSERT_NE(nullptr, ns);
    mox_free(ns->client_versions);
    mox_free(ns->server_versions);
    // Cleared after freeing, so the formatter sees them as absent and networkstatus_vote_free()
    // does not free them a second time.
    ns->client_versions = ns->server_versions = nullptr;
    // The list may be missing when the header sets no parameters. Its strings are freed before the
    // list, because smartlist_free() releases just the list itself.
    if (ns->net_params) {
        SMARTLIST_FOREACH(ns->net_params, char *, c, mox_free(c));
        smartlist_free(ns->net_params);
        ns->net_params = nullptr;
    }
    ns->type = NS_TYPE_OPINION;
    char *text = format_networkstatus_vote(a(0).signing, ns);
    ASSERT_NE(nullptr, text);
    const std::string s = text;
    EXPECT_NE(std::string::npos, s.find("\nvote-status opinion\n"));
    // The params line is written even without parameters, as the keyword and a space, while the
    // version and package lines are dropped entirely.
    EXPECT_NE(std::string::npos, s.find("\nparams \n"));
    EXPECT_EQ(std::string::npos, s.find("client-versions"));
    EXPECT_EQ(std::string::npos, s.find("server-versions"));
    EXPECT_EQ(std::string::npos, s.find("\npackage "));
    mox_free(text);
    networkstatus_vote_free(ns);
}

} // namespace
