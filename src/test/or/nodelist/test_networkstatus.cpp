/*
 * Runs the consensus code against a generated test network: consensus texts are signed by chosen
 * authorities, handed to the code as strings, and judged by return code, current consensus, files
 * in the data directory and captured log lines. The first suite covers signature thresholds,
 * waiting for certificates, refusals, age and lookups; a fixture-less suite covers parameters,
 * flavor names and fetch delays; the last one covers fetch timing, using recorded requests and
 * fake connections instead of real traffic. Consensus, certificates, options and clock are global
 * state, so the tests load certificates before consensuses and clear what an earlier step left
 * behind.
 */
#include "or/nodelist/networkstatus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "common/address.h"
#include "common/crypto/crypto_digest.h"
#include "common/files.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/nodelist/download_status.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/ns_parse.h"
#include "or/nodelist/routerlist.h"
#include "or/directory/directory.h"
#include "or/nodelist/dirlist.h"
#include "support/dir_fixtures.h"
#include "support/log_capture.h"
#include "support/test_network.h"
#include "support/test_options.h"
#include "or/circuit/circuit_st.h"
#include "or/config/or_options_st.h"
#include "or/directory/download_status_st.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/directory/dir_purpose_st.h"

namespace
{

// Tells only whether stat succeeds, so a path that cannot be examined for some other reason also
// counts as absent.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* Five authorities, so that three good signatures are needed. */
class Consensus : public DirTest
{
  protected:
    // The sizes are assigned before the base set-up is called, so that it finds them in place.
    // With five authorities the threshold is 5/2+1 = 3.
    static void SetUpTestSuite()
    {
        n_auth = 5;
        n_relays = 4;
        DirTest::SetUpTestSuite();
    }
    /* Keeps the certificates of the authorities named only. */
    void keep_certs_of(const std::vector<int> &which)
    {
        // The store is emptied first because loading only adds: without this, certificates from an
        // earlier step would still verify signatures that the test wants unverifiable.
        authority_certs_free_all();
        std::string certs;
        for (int i : which)
            certs += net->auths[(size_t)i]->cert;
        // All certificates go in with one call. If a consensus is waiting, this load can install
        // it as a side effect, so callers must choose their order with care.
        ASSERT_EQ(0, trusted_dirs_load_certs_from_string(certs.c_str(), CERT_SOURCE_BY_ID, 0));
    }
};

// Compares the bare signature check with the full installation for the same text. The check gives
// 1 when all signatures are good, 0 when enough are, -1 when missing certificates could still make
// up the number, and -2 when they could not. Installation reports 0 for the -1 rows too, since the
// consensus is held back and not rejected.
TEST_F(Consensus, SignatureCountsDecideInstallation)
{
    struct {
        std::vector<int> signers;
        std::vector<int> certs;
        int sig_result;
        int set_result;
    } cases[] = {
        {{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 1, 0}, /* every authority */
        {{0, 1, 2}, {0, 1, 2, 3, 4}, 0, 0},       /* n/2+1 of them */
        {{0, 1}, {0, 1, 2, 3, 4}, -2, -2},        /* too few */
        {{0, 1, 2}, {0, 1}, -1, 0},               /* enough once a certificate arrives */
        {{0, 1, 2}, {0}, -1, 0},
        {{0, 1, 2}, {3, 4}, -1, 0},
    };
    // In the row with signers 0, 1, 2 and certificates 0, 1 there are two good signatures and one
    // unknown, so 3 is still reachable and the result is -1. With signers 0 and 1 and all
    // certificates held, two good ones are all there can be, hence -2.
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.signers.size() << " signers, " << c.certs.size() << " certificates");
        keep_certs_of(c.certs);
        const std::string text = net->consensus(FLAV_NS, c.signers);
        // This parsed copy serves the direct check alone and is freed right after it; the
        // installation below starts again from the text.
        networkstatus_t *ns =
            networkstatus_parse_vote_from_string(text.c_str(), nullptr, NS_TYPE_CONSENSUS);
        ASSERT_NE(nullptr, ns);
        EXPECT_EQ(c.sig_result, networkstatus_check_consensus_signature(ns, -1));
        networkstatus_vote_free(ns);
        EXPECT_EQ(c.set_result, networkstatus_set_current_consensus(text.c_str(), "ns", 0));
        // A return of 0 from the installation does not tell installed from waiting, so the
        // expectation comes from the signature result: 0 and 1 install, -1 only waits.
        const bool installed = c.sig_result >= 0;
        EXPECT_EQ(installed, networkstatus_get_latest_consensus() != nullptr);
        EXPECT_EQ(c.sig_result == -1, consensus_is_waiting_for_certs());
        // Each row must start without a current consensus. The rows share one valid-after time, so
        // the second installable one would otherwise be refused as no newer than the first.
        networkstatus_free_all();
        nodelist_free_all();
    }
}

// Follows one consensus from held back to installed. Signers 0, 1 and 2 just reach the threshold
// of 3, so the certificate of authority 2 is the one that decides.
TEST_F(Consensus, WaitsForAMissingCertificateThenInstalls)
{
    keep_certs_of({0, 1});
    const std::string text = net->consensus(FLAV_NS, {0, 1, 2});
    log_capture logs;
    ASSERT_EQ(0, networkstatus_set_current_consensus(text.c_str(), "ns", 0));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR,
                            "Not enough certificates to check networkstatus consensus"));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR,
                            "Looks like we need to download a new certificate from authority "
                            "'auth2'"));
    EXPECT_EQ(nullptr, networkstatus_get_latest_consensus());
    EXPECT_TRUE(consensus_is_waiting_for_certs());
    EXPECT_TRUE(exists(dir->file("unverified-consensus")));
    EXPECT_FALSE(exists(dir->file("cached-consensus")));
    // A consensus that waits for certificates already ends bootstrapping, although none is current
    // yet.
    EXPECT_TRUE(networkstatus_consensus_is_bootstrapping(approx_time()) == 0);

    /* An unrelated certificate changes nothing. */
    ASSERT_EQ(
        0, trusted_dirs_load_certs_from_string(net->auths[3]->cert.c_str(), CERT_SOURCE_BY_ID, 0));
    // Authority 3 did not sign this consensus, so its certificate leaves the count at two good
    // signatures and one unknown.
    EXPECT_EQ(nullptr, networkstatus_get_latest_consensus());

    /* The missing one installs it. */
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(net->auths[2]->cert.c_str(),
                                                     CERT_SOURCE_BY_ID_AND_SK, 0));
    // Nothing hands the consensus in again: the certificate load itself rechecks the waiting one,
    // finds the third good signature and installs it. The file then moves from the unverified name
    // to the cached one.
    networkstatus_t *c = networkstatus_get_latest_consensus();
    ASSERT_NE(nullptr, c);
    EXPECT_FALSE(consensus_is_waiting_for_certs());
    EXPECT_FALSE(exists(dir->file("unverified-consensus")));
    EXPECT_TRUE(exists(dir->file("cached-consensus")));
    EXPECT_EQ((int)net->relays.size(), smartlist_len(nodelist_get_list()));
}

// Simulates a restart while a consensus waits. The state in memory is dropped but the data
// directory stays, so the reload has to find the held-back text on disk and put it back into the
// waiting state.
TEST_F(Consensus, HeldBackConsensusIsReloadedAndWaitsAgain)
{
    keep_certs_of({0, 1});
    const std::string text = net->consensus(FLAV_NS, {0, 1, 2});
    ASSERT_EQ(0, networkstatus_set_current_consensus(text.c_str(), "ns", 0));
    test_network_forget_everything();
    // The authorities have to be registered again before their certificates are loaded, since the
    // previous call forgot them as well.
    net->register_authorities();
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                     (net->auths[0]->cert + net->auths[1]->cert).c_str(), CERT_SOURCE_STORE, 0));
    ASSERT_EQ(0, router_reload_consensus_networkstatus());
    EXPECT_TRUE(consensus_is_waiting_for_certs());
    ASSERT_EQ(
        0, trusted_dirs_load_certs_from_string(net->auths[2]->cert.c_str(), CERT_SOURCE_BY_ID, 0));
    EXPECT_NE(nullptr, networkstatus_get_latest_consensus());
}

// Starts with a waiting consensus and ends with a newer one installed, checking that neither the
// waiting state nor its file outlives the change.
TEST_F(Consensus, NewerFullySignedConsensusClearsTheWaitingSlot)
{
    keep_certs_of({0, 1});
    const std::string older = net->consensus(FLAV_NS, {0, 1, 2});
    ASSERT_EQ(0, networkstatus_set_current_consensus(older.c_str(), "ns", 0));
    ASSERT_TRUE(consensus_is_waiting_for_certs());
    // The last argument shifts the times by 300 seconds, which makes this one newer than the first
    // and therefore acceptable after it.
    const std::string newer = net->consensus(FLAV_NS, {0, 1, 2}, 300);
    keep_certs_of({0, 1, 2});
    /* Loading certificates already installed the waiting one; the newer one replaces it. */
    ASSERT_NE(nullptr, networkstatus_get_latest_consensus());
    ASSERT_EQ(0, networkstatus_set_current_consensus(newer.c_str(), "ns", 0));
    // Both consensuses come from the same relays and signers, so the valid-after time is what
    // tells which of the two is current.
    EXPECT_EQ(net->t0 + 300, networkstatus_get_latest_consensus()->valid_after);
    EXPECT_FALSE(consensus_is_waiting_for_certs());
    EXPECT_FALSE(exists(dir->file("unverified-consensus")));
}

TEST_F(Consensus, RefusalsLeaveTheCurrentOneAndItsFile)
{
    const std::string text = net->consensus(FLAV_NS);
    ASSERT_EQ(0, networkstatus_set_current_consensus(text.c_str(), "ns", 0));
    // With the file removed, a refused consensus that was written out anyway would show up as a
    // new file. The check after the refusal relies on this.
    ASSERT_EQ(0, unlink(dir->file("cached-consensus").c_str()));
    log_capture logs;
    EXPECT_EQ(-1, networkstatus_set_current_consensus(text.c_str(), "ns", 0));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR, "Got a ns consensus we already have"));
    EXPECT_FALSE(exists(dir->file("cached-consensus")));
    /* The parsed flavor decides over the name it was fetched under. */
    EXPECT_EQ(-1, networkstatus_set_current_consensus(text.c_str(), "microdesc", 0));
    // The count is 2 because the capture has been running since before the first refusal. Without
    // the flag, the text is handled as the ns consensus it is and meets the same duplicate check.
    EXPECT_EQ(2, logs.count(LOG_INFO, LD_DIR, "Got a ns consensus we already have"));
    EXPECT_EQ(-1, networkstatus_set_current_consensus(text.c_str(), "microdesc",
                                                      CONSENSUS_REQUIRE_FLAVOR));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR,
                            "Got consensus with unexpected flavor ns (wanted microdesc)"));
    // The codes differ by cause: -1 is for a readable consensus that is not wanted, -2 for a
    // flavor name that is not known or a text that cannot be parsed.
    EXPECT_EQ(-2, networkstatus_set_current_consensus(text.c_str(), "nonsense", 0));
    EXPECT_EQ(-2, networkstatus_set_current_consensus("network-status-version 3\n", "ns", 0));
    /* An older one is refused. */
    const std::string older = net->consensus(FLAV_NS, {}, -300);
    // The empty signer list does not stand for an unsigned text, as other tests install
    // consensuses made that way. What counts here is age: t0 - 300 lies before the current t0.
    EXPECT_EQ(-1, networkstatus_set_current_consensus(older.c_str(), "ns", 0));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR, "at least as old as the one we have"));
    EXPECT_EQ(net->t0, networkstatus_get_latest_consensus()->valid_after);
    /* A client that builds from full descriptors does not keep a microdescriptor consensus. */
    const std::string md = net->consensus(FLAV_MICRODESC);
    EXPECT_EQ(-1, networkstatus_set_current_consensus(md.c_str(), "microdesc", 0));
    EXPECT_EQ(nullptr, networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC));
}

// Builds the signatures step by step because the usual helper makes only good ones. Each signature
// here uses the authority's real signing key but covers 24 bytes, the 20-byte digest and four
// more, so only a comparison of the full recovered length can turn it down.
TEST_F(Consensus, OnlyTheWholeRecoveredDigestIsAGoodSignature)
{
    /* Signed by every authority, by hand. */
    std::vector<doc_entry> es = net->entries(FLAV_NS);
    std::vector<const doc_authority *> voters;
    for (const auto &a : net->auths)
        voters.push_back(a.get());
    doc_sort_entries(es);
    std::string text = doc_consensus_unsigned(voters, net->header(FLAV_NS), es);
    // The digest is taken while the text still ends in the first "directory-signature " keyword,
    // because the signed part includes it. Cutting the keyword off first would change the digest.
    const common_digests_t d = doc_ns_digests(text);
    // Drops the trailing keyword so that the loop can write a complete signature line for each
    // authority, the first one included.
    text.resize(text.size() - strlen("directory-signature "));
    for (const auto &a : net->auths) {
        /* The digest followed by four more bytes: a prefix match would take it. */
        char padded[DIGEST_LEN + 4];
        memcpy(padded, d.d[DIGEST_SHA1], DIGEST_LEN);
        memcpy(padded + DIGEST_LEN, "tail", 4);
        text += "directory-signature " + a->hex_id() + " " + a->hex_sk() + "\n";
        text += doc_signature_block(a->signing, padded, sizeof(padded));
    }
    log_capture logs;
    // The certificates are all present, so the failed signatures cannot be put down to missing
    // keys. The result is an outright -2, not the waiting state.
    EXPECT_EQ(-2, networkstatus_set_current_consensus(text.c_str(), "ns", 0));
    EXPECT_EQ((int)net->auths.size(),
              logs.count(LOG_WARN, LD_DIR, "Got a bad signature on a networkstatus vote"));
    EXPECT_EQ(1,
              logs.count(LOG_WARN, LD_DIR, "5 of the signatures on it didn't verify correctly."));
}

TEST_F(Consensus, ClockWarningFromSixtyOneSecondsOn)
{
    log_capture logs;
    // The consensus becomes valid at t0, so the clock is exactly 60 seconds behind it, the largest
    // gap that passes without a warning.
    update_approx_time(net->t0 - 60);
    ASSERT_EQ(0, networkstatus_set_current_consensus(net->consensus(FLAV_NS).c_str(), "ns", 0));
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_GENERAL, "Our clock is"));
    // The second consensus is valid from t0 + 300, and the clock stands 61 seconds before that. It
    // must be newer than the first, or it would be refused before its times mattered.
    update_approx_time(net->t0 + 300 - 61);
    ASSERT_EQ(
        0, networkstatus_set_current_consensus(net->consensus(FLAV_NS, {}, 300).c_str(), "ns", 0));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_GENERAL, "Our clock is 1 minutes, 1 seconds behind"));
}

// A cached consensus is still taken up to and including five days (432000 seconds) after its
// valid-until time, and dropped one second later. The reload returns 0 in both cases, so the
// outcome is read from the current consensus and the log.
TEST_F(Consensus, CachedConsensusAgeAtStartUp)
{
    const std::string text = net->consensus(FLAV_NS);
    ASSERT_EQ(0, write_str_to_file(dir->file("cached-consensus").c_str(), text.c_str(), 0));
    const time_t valid_until = net->header(FLAV_NS).valid_until;
    struct {
        time_t now;
        bool installed;
    } cases[] = {
        {valid_until + 6 * 86400, false},
        {valid_until + 4 * 86400, true},
        {valid_until + 5 * 86400, true},
        {valid_until + 5 * 86400 + 1, false},
    };
    for (const auto &c : cases) {
        update_approx_time(c.now);
        // Each row acts as a fresh start with the same file. The first row discards the consensus
        // and the next one loads it, so discarding must leave the file where it is.
        test_network_forget_everything();
        net->register_authorities();
        ASSERT_EQ(0,
                  trusted_dirs_load_certs_from_string(net->certs().c_str(), CERT_SOURCE_STORE, 0));
        log_capture logs;
        ASSERT_EQ(0, router_reload_consensus_networkstatus());
        EXPECT_EQ(c.installed, networkstatus_get_latest_consensus() != nullptr) << c.now;
        EXPECT_EQ(c.installed ? 0 : 1,
                  logs.count(LOG_INFO, LD_DIR, "Loaded an expired consensus. Discarding."));
    }
}

TEST_F(Consensus, EntriesAndNicknames)
{
    doc_ns_header h = net->header(FLAV_NS);
    // The header has to list Named and Unnamed because the two entries below carry them. The name
    // relay0 becomes bound to its identity, relay1 is marked as unnamed, and relay2 keeps its
    // default flags.
    h.known_flags = "Exit Fast Guard Named Running Stable Unnamed Valid";
    std::vector<doc_entry> es = net->entries(FLAV_NS);
    es[0].flags = "Fast Named Running Valid";
    es[1].flags = "Fast Running Unnamed Valid";
    ASSERT_EQ(0,
              networkstatus_set_current_consensus(net->consensus_over(h, es, {}).c_str(), "ns", 0));
    const doc_relay &r0 = *net->relays[0];
    // The name is asked for in other letter case than the entry has it, so the lookup must ignore
    // case. For relay1 it gives null, since being listed without the Named flag binds nothing.
    const char *bound = networkstatus_get_router_digest_by_nickname("RELAY0");
    ASSERT_NE(nullptr, bound);
    EXPECT_EQ(0, memcmp(bound, r0.identity_digest, DIGEST_LEN));
    EXPECT_EQ(nullptr, networkstatus_get_router_digest_by_nickname("relay1"));
    EXPECT_TRUE(networkstatus_nickname_is_unnamed("Relay1"));
    EXPECT_FALSE(networkstatus_nickname_is_unnamed("relay2"));

    const routerstatus_t *rs = router_get_consensus_status_by_id(r0.identity_digest);
    ASSERT_NE(nullptr, rs);
    EXPECT_STREQ("relay0", rs->nickname);
    // A null consensus means the current one. Comparing pointers here and in the next line shows
    // that the lookups return the stored entry and its own download status, not copies.
    EXPECT_EQ(rs, router_get_consensus_status_by_descriptor_digest(nullptr, rs->descriptor_digest));
    EXPECT_EQ(&rs->dl_status, router_get_dl_status_by_descriptor_digest(rs->descriptor_digest));
    EXPECT_EQ(rs, router_get_consensus_status_by_nickname("relay0", 0));
    char other[DIGEST_LEN];
    memset(other, 0, sizeof(other));
    EXPECT_EQ(nullptr, router_get_consensus_status_by_id(other));
    // Starts at 1 so that the 0 expected afterwards can only have been written by the search.
    int found = 1;
    (void)networkstatus_vote_find_entry_idx(networkstatus_get_latest_consensus(), other, &found);
    EXPECT_EQ(0, found);
}

// Parameters are "name=value" strings, looked up with a default, a minimum and a maximum in that
// order. A plain stack object with just the two lists filled is enough for these lookups.
TEST(NetworkstatusParams, TableOfParameters)
{
    install_test_options_once();
    networkstatus_t ns;
    memset(&ns, 0, sizeof(ns));
    ns.net_params = smartlist_new();
    // The unparseable entry comes before a good one of the same name: the lookup has to pass over
    // it and go on to 700, not stop and return the default.
    smartlist_add(ns.net_params, mox_strdup("circwindow=notanumber"));
    smartlist_add(ns.net_params, mox_strdup("circwindow=700"));
    smartlist_add(ns.net_params, mox_strdup("min_paths_for_circs_pct=10"));
    smartlist_add(ns.net_params, mox_strdup("high=99"));
    smartlist_add(ns.net_params, mox_strdup("huge=9999999999"));
    log_capture logs;
    EXPECT_EQ(700, networkstatus_get_param(&ns, "circwindow", 1000, 100, 1000));
    EXPECT_EQ(25, networkstatus_get_param(&ns, "min_paths_for_circs_pct", 60, 25, 95));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR,
                            "Consensus parameter min_paths_for_circs_pct is too small. Got 10, "
                            "raising to 25."));
    EXPECT_EQ(95, networkstatus_get_param(&ns, "high", 60, 25, 95));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Got 99, capping to 95."));
    // 9999999999 does not fit into 32 bits, so the entry counts as unreadable and the default 5
    // comes back. It is not capped to the maximum 10, unlike 99 above, which is a valid number out
    // of range.
    EXPECT_EQ(5, networkstatus_get_param(&ns, "huge", 5, 0, 10));
    EXPECT_EQ(7, networkstatus_get_param(&ns, "absent", 7, 0, 10));
    // The list with circwindow=700 belongs to the local object and is not consulted here, so the
    // default 3 is returned.
    EXPECT_EQ(3, networkstatus_get_param(nullptr, "circwindow", 3, 0, 10));

    ns.weight_params = smartlist_new();
    smartlist_add(ns.weight_params, mox_strdup("Wgg=20000"));
    smartlist_add(ns.weight_params, mox_strdup("Wmm=5000"));
    // Weights have a fixed ceiling of 10000. The default -1 can't be mistaken for a weight, which
    // makes the absent Wee easy to tell from a small value.
    EXPECT_EQ(10000, networkstatus_get_bw_weight(&ns, "Wgg", -1));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR,
                            "Value of consensus weight Wgg was too large, capping to 10000"));
    EXPECT_EQ(5000, networkstatus_get_bw_weight(&ns, "Wmm", -1));
    EXPECT_EQ(-1, networkstatus_get_bw_weight(&ns, "Wee", -1));
    // The lists hold only pointers, so the duplicated strings are freed one by one before each
    // list. The object itself is on the stack and must not go to the function that frees a parsed
    // consensus.
    SMARTLIST_FOREACH(ns.net_params, char *, s, mox_free(s));
    smartlist_free(ns.net_params);
    SMARTLIST_FOREACH(ns.weight_params, char *, s, mox_free(s));
    smartlist_free(ns.weight_params);
}

TEST(NetworkstatusParams, FlavorNamesAndDelayedFetches)
{
    EXPECT_STREQ("ns", networkstatus_get_flavor_name(FLAV_NS));
    EXPECT_STREQ("microdesc", networkstatus_get_flavor_name(FLAV_MICRODESC));
    EXPECT_STREQ("??", networkstatus_get_flavor_name((consensus_flavor_t)7));
    EXPECT_EQ(FLAV_NS, networkstatus_parse_flavor_name("ns"));
    EXPECT_EQ(-1, networkstatus_parse_flavor_name("NS"));

    or_options_t o;
    memset(&o, 0, sizeof(o));
    // A non-null start value shows that the function clears the message when there is no reason to
    // delay.
    const char *msg = "unset";
    EXPECT_EQ(0, should_delay_dir_fetches(&o, &msg));
    EXPECT_EQ(nullptr, msg);
    o.DisableNetwork = 1;
    EXPECT_EQ(1, should_delay_dir_fetches(&o, &msg));
    EXPECT_STREQ("DisableNetwork is set.", msg);
}

/* When and how the consensus is fetched. */
class ConsensusFetch : public DirTest
{
  protected:
    // Requests recorded and failures counted by earlier tests would distort the numbers, so both
    // are cleared once the base set-up is done.
    void SetUp() override
    {
        DirTest::SetUp();
        directory_clear_recorded_requests();
        networkstatus_reset_download_failures();
    }
    void TearDown() override
    {
        fake_dir_conns_free_all();
        directory_clear_recorded_requests();
        DirTest::TearDown();
    }
    /* Installs a consensus with these times (relative to t0). */
    void install_times(time_t fresh, time_t valid)
    {
        // The new consensus has the same valid-after time as any earlier one from this helper, so
        // the old one must go first or the new one would be refused.
        networkstatus_free_all();
        nodelist_free_all();
        doc_ns_header h = net->header(FLAV_NS);
        h.fresh_until = net->t0 + fresh;
        h.valid_until = net->t0 + valid;
        const std::string text = net->consensus_over(h, net->entries(FLAV_NS), {});
        ASSERT_EQ(0, networkstatus_set_current_consensus(text.c_str(), "ns", 0));
    }
    /* Three fallbacks that are not authorities, drawn instead of the authorities. */
    static void add_fallbacks()
    {
        // Each fallback gets its own identity, filled with 0xf0, 0xf1 or 0xf2, and its own ports
        // on 127.0.0.1. None of these identities is registered as an authority, which is how
        // fetches() tells the two kinds of server apart.
        for (int i = 0; i < 3; ++i) {
            char id[DIGEST_LEN];
            memset(id, 0xf0 + i, sizeof(id));
            mox_addr_t a;
            mox_addr_from_ipv4h(&a, 0x7f000001);
            dir_server_add(fallback_dir_server_new(&a, (uint16_t)(7500 + i), (uint16_t)(7600 + i),
                                                   nullptr, id, 1.0));
        }
        get_options_mutable()->DirAuthorityFallbackRate = 0;
    }
    /* The fetches of the full consensus recorded since the last look: how many went to
     * authorities and how many to other servers. */
    static std::pair<int, int> fetches()
    {
        int to_auth = 0, to_other = 0;
        for (const auto &r : recorded_requests()) {
            if (r.purpose != DIR_PURPOSE_FETCH_CONSENSUS || r.resource != "ns")
                continue;
            if (router_get_trusteddirserver_by_digest(r.server_digest.data()))
                ++to_auth;
            else
                ++to_other;
        }
        // Clearing makes each call report only what happened since the previous one. It also drops
        // requests of other kinds, and a caller that needs the pair twice must store it.
        directory_clear_recorded_requests();
        return {to_auth, to_other};
    }
};

// Checks the random fetch time for each role. For the client, 6300 is 3600 plus three quarters of
// the 3600 s fresh interval, and 10237 adds 7/8 of the 4500 s left until 10800. The bridge user's
// window starts 120 s after that end and stops 120 s before expiry. A cache begins 120 s after
// fresh-until and has half an interval, or 60 s when extra early.
TEST_F(ConsensusFetch, FetchWindowByRole)
{
    // A fixed seed makes the draws the same on each run, so the bounds below cannot fail by chance
    // now and then.
    seeded_rand rng(121);
    struct {
        const char *role;
        time_t fresh, valid; /* after t0 */
        int early, extra_early, bridges;
        time_t start, end; /* the window, after t0 */
    } cases[] = {
        {"client", 3600, 10800, 0, 0, 0, 6300, 10237},
        {"bridge user", 3600, 10800, 0, 0, 1, 10357, 10680},
        {"cache", 3600, 10800, 1, 0, 0, 3720, 5520},
        {"extra early", 3600, 10800, 1, 1, 0, 3720, 3780},
        /* A short fresh interval waits 1200 / 16 seconds past fresh-until. */
        {"cache, 1200 s", 1200, 10800, 1, 0, 0, 1275, 1875},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.role);
        or_options_t *o = get_options_mutable();
        o->FetchDirInfoEarly = c.early;
        o->FetchDirInfoExtraEarly = c.extra_early;
        o->UseBridges = 0;
        install_times(c.fresh, c.valid);
        // Bridge use is off while the consensus is installed and takes the row's value only for
        // the draws.
        o->UseBridges = c.bridges;
        time_t lo = TIME_MAX, hi = 0;
        for (int i = 0; i < 400; ++i) {
            update_consensus_networkstatus_fetch_time(approx_time());
            const time_t t = networkstatus_get_next_consensus_fetch_time(FLAV_NS) - net->t0;
            lo = t < lo ? t : lo;
            hi = t > hi ? t : hi;
        }
        // The start belongs to the window, the end does not.
        EXPECT_GE(lo, c.start);
        EXPECT_LT(hi, c.end);
        /* The draws fill the window. */
        const time_t slack = (c.end - c.start) / 20 + 1;
        // The slack is a twentieth of the window plus one second: 3937 / 20 + 1 = 197 for the
        // client, 60 / 20 + 1 = 4 for extra early. Without these two checks a constant time inside
        // the window would pass.
        EXPECT_LT(lo, c.start + slack);
        EXPECT_GE(hi, c.end - slack);
    }
    get_options_mutable()->UseBridges = 0;

    /* Without a live consensus: at once. */
    networkstatus_free_all();
    nodelist_free_all();
    update_consensus_networkstatus_fetch_time(approx_time());
    EXPECT_EQ(approx_time(), networkstatus_get_next_consensus_fetch_time(FLAV_NS));
}

// A client without a consensus runs two schedules side by side, one for authorities and one for
// fallbacks. The steps build on each other, as each call moves the schedules on and each fetches()
// empties the record.
TEST_F(ConsensusFetch, BootstrapKeepsItsLimits)
{
    add_fallbacks();
    ASSERT_TRUE(networkstatus_consensus_is_bootstrapping(approx_time()));
    ASSERT_TRUE(networkstatus_consensus_can_use_extra_fallbacks(get_options()));
    const time_t now = approx_time();
    /* First call: one fetch from a fallback, one from an authority. */
    update_consensus_networkstatus_downloads(now);
    EXPECT_EQ(std::make_pair(1, 1), fetches());
    /* The fallback schedule allows another one a second later; the authority one waits. */
    update_consensus_networkstatus_downloads(now);
    EXPECT_EQ(std::make_pair(0, 0), fetches());
    update_consensus_networkstatus_downloads(now + 1);
    EXPECT_EQ(std::make_pair(0, 1), fetches());

    /* As many open as allowed: nothing more, whatever the schedules say. */
    const int max_in_progress = get_options()->ClientBootstrapConsensusMaxInProgressTries;
    for (int i = 0; i < max_in_progress; ++i)
        fake_dir_conn_add(DIR_PURPOSE_FETCH_CONSENSUS, "ns");
    // A hundred seconds on, both schedules are due, so only the number of open connections can
    // hold the fetches back.
    update_consensus_networkstatus_downloads(now + 100);
    EXPECT_EQ(std::make_pair(0, 0), fetches());
    fake_dir_conns_free_all();
    for (int i = 0; i < max_in_progress - 1; ++i)
        fake_dir_conn_add(DIR_PURPOSE_FETCH_CONSENSUS, "ns");
    // Same time, one connection fewer: both kinds are launched, which shows that the limit and not
    // a schedule stopped the call before.
    update_consensus_networkstatus_downloads(now + 100);
    EXPECT_EQ(std::make_pair(1, 1), fetches());
    fake_dir_conns_free_all();

    /* A schedule of zeros launches up to its attempt limit in one call, and then no more. */
    networkstatus_free_all();
    // The delays are changed in place in the live option list. The reset and the zero next-attempt
    // time after it then make the fallback schedule start over and be due at once.
    for (int *d : smartlist_items<int>(get_options()->ClientBootstrapConsensusFallbackDownloadSchedule))
        *d = 0;
    networkstatus_reset_download_failures();
    download_status_t *mirror = networkstatus_get_bootstrap_dl_status(1);
    mirror->next_attempt_at = 0;
    update_consensus_networkstatus_downloads(now + 200);
    const int limit = get_options()->ClientBootstrapConsensusMaxDownloadTries;
    // The count is one above the option's value, and a later call adds none, so the schedule is
    // used up even though all its delays are zero.
    EXPECT_EQ(limit + 1, fetches().second);
    update_consensus_networkstatus_downloads(now + 300);
    EXPECT_EQ(0, fetches().second);
}

TEST_F(ConsensusFetch, PublicRelayAndDelays)
{
    add_fallbacks();
    or_options_t *o = get_options_mutable();
    /* A public relay takes the standard path even while it has no consensus. */
    o->ORPort_set = 1;
    o->FetchDirInfoEarly = 1;
    const time_t now = approx_time();
    update_consensus_networkstatus_downloads(now);
    EXPECT_EQ(std::make_pair(1, 0), fetches());

    /* Failures push the next attempt back by the schedule (0, 0, 60, ...). */
    networkstatus_consensus_download_failed(404, "ns");
    networkstatus_consensus_download_failed(404, "ns");
    networkstatus_consensus_download_failed(404, "no such flavor");
    // The third report names an unknown flavor and is ignored. Two failures select the third delay
    // in the schedule, 60 seconds, so the call at now + 59 launches nothing and the one at now +
    // 60 does.
    EXPECT_EQ(2, download_status_get_n_failures(networkstatus_get_dl_status_by_flavor(FLAV_NS)));
    (void)fetches();
    update_consensus_networkstatus_downloads(now + 59);
    EXPECT_EQ(std::make_pair(0, 0), fetches());
    update_consensus_networkstatus_downloads(now + 60);
    EXPECT_EQ(std::make_pair(1, 0), fetches());
    o->ORPort_set = 0;
    o->FetchDirInfoEarly = 0;

    /* With the network off nothing is fetched, certificates included. */
    install_times(3600, 10800);
    // The certificates are dropped only after the consensus is installed, since checking its
    // signatures needs them. From here on there is something to fetch, so the empty record below
    // is due to DisableNetwork.
    authority_certs_free_all();
    directory_clear_recorded_requests();
    o->DisableNetwork = 1;
    update_networkstatus_downloads(now);
    EXPECT_TRUE(recorded_requests().empty());
    o->DisableNetwork = 0;
    update_networkstatus_downloads(now);
    int n_cert_fetches = 0;
    for (const auto &r : recorded_requests())
        n_cert_fetches += r.purpose == DIR_PURPOSE_FETCH_CERTIFICATE;
    EXPECT_EQ(1, n_cert_fetches);
}

// The consensus is fully signed but only one certificate is held, so it waits. While it does,
// another copy would not help, and consensus fetches pause for 1200 seconds from its arrival.
TEST_F(ConsensusFetch, HeldBackConsensusStopsFetchesForTwentyMinutes)
{
    add_fallbacks();
    authority_certs_free_all();
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(net->auths[0]->cert.c_str(),
                                                     CERT_SOURCE_BY_ID, 0));
    const time_t set_at = approx_time();
    ASSERT_EQ(0, networkstatus_set_current_consensus(net->consensus(FLAV_NS).c_str(), "ns", 0));
    ASSERT_TRUE(consensus_is_waiting_for_certs());
    // Drops whatever was requested while the consensus was being set, so the loop counts only its
    // own fetches.
    directory_clear_recorded_requests();
    for (time_t t : {set_at, set_at + 600, set_at + 1199}) {
        update_consensus_networkstatus_downloads(t);
        EXPECT_EQ(std::make_pair(0, 0), fetches()) << t - set_at;
    }
    download_status_t *dls = networkstatus_get_dl_status_by_flavor(FLAV_NS);
    EXPECT_EQ(0, download_status_get_n_failures(dls));
    /* Twenty minutes on, the wait counts as one failure and fetching resumes. */
    update_consensus_networkstatus_downloads(set_at + 1200);
    EXPECT_EQ(1, download_status_get_n_failures(dls));
    // Kept in a variable because a second call would find the record empty. Only the sum is
    // checked, so either kind of server may be picked.
    const auto f = fetches();
    EXPECT_EQ(1, f.first + f.second);
    update_consensus_networkstatus_downloads(set_at + 1300);
    // A hundred seconds later the same held-back consensus is still there, but its wait must not
    // be counted as a failure again.
    EXPECT_EQ(1, download_status_get_n_failures(dls));
}

} // namespace
