/*
 * Exercises the microdescriptor cache end to end, from a downloaded text through the journal and
 * the rebuilt cache file to a reload after a restart. Most tests add the network's
 * microdescriptors, look them up again by the digest of their text, and compare body, saved
 * location and listing time. Others install a microdescriptor consensus first, because only then
 * are there nodes and routerstatuses that point at the records. Failing appends and rebuilds are
 * provoked with store_faults, and warnings are counted with log_capture, which has to be alive
 * before the call that logs.
 */
#include "or/nodelist/microdesc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/crypto/crypto_rsa.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/directory.h"
#include "or/nodelist/download_status.h"
#include "or/nodelist/microdesc_parse.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerstatus_st.h"
#include "support/log_capture.h"
#include "support/store_faults.h"
#include "support/test_network.h"

namespace
{

// Tests start with microdescriptors switched on explicitly. The helpers pass a null cache to the
// cache functions, and the tests do the same, so they all work on the same global cache.
class Microdesc : public DirTest
{
  protected:
    void SetUp() override
    {
        DirTest::SetUp();
        get_options_mutable()->UseMicrodescriptors = 1;
    }
    /* Adds every microdescriptor of the network as downloaded, listed at listed_at; the number
     * added. */
    int download_all(time_t listed_at)
    {
        // SAVED_NOWHERE describes the incoming text, not where the records end up: a successful
        // add also appends them to the journal, and they then read SAVED_IN_JOURNAL.
        smartlist_t *added = microdescs_add_to_cache(nullptr, net->all_microdescs().c_str(),
                                                     nullptr, SAVED_NOWHERE, 0, listed_at, nullptr);
        const int n = smartlist_len(added);
        // Frees the list alone. The records in it belong to the cache, and expect_all() finds them
        // there afterwards.
        smartlist_free(added);
        return n;
    }
    static const microdesc_t *cached(const std::string &md)
    {
        // The digest is a temporary that lives until the end of this full expression, long enough
        // for the lookup but not for keeping its pointer.
        return microdesc_cache_lookup_by_digest256(nullptr, doc_microdesc_digest(md).data());
    }
    /* Every microdescriptor of the network is cached with its text, where and as listed. */
    void expect_all(saved_location_t where, time_t listed_at)
    {
        for (const std::string &text : net->microdescs) {
            const microdesc_t *md = cached(text);
            // A failed ASSERT returns from this helper only; the calling test carries on with its
            // next line.
            ASSERT_NE(nullptr, md);
            ASSERT_NE(nullptr, md->body);
            // The length bounds the copy because a body that lies in the mapped cache file need
            // not have a NUL after it.
            EXPECT_EQ(text, std::string(md->body, md->bodylen));
            EXPECT_EQ(where, (saved_location_t)md->saved_location);
            EXPECT_EQ(listed_at, md->last_listed);
        }
    }
    /* Forgets everything in memory and loads the cache again from its files. */
    void restart()
    {
        // Record and node pointers taken before this are dead afterwards, so look them up again.
        // The call below is made for its side effect, as asking for the cache is what loads it.
        test_network_forget_everything();
        (void)get_microdesc_cache();
    }
};

// Size in bytes, or -1 when stat() fails. The tests rely on the difference between a file that was
// never made (-1) and one that was emptied (0).
long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) < 0 ? -1 : (long)st.st_size;
}

TEST_F(Microdesc, OnlyRequestedOnesAreAdded)
{
    // 512 is the answer while nothing has been added. After the single add below, the average is
    // exactly that record's length.
    EXPECT_EQ(512u, microdesc_average_size(nullptr));
    install_consensus(FLAV_MICRODESC);
    smartlist_t *requested = smartlist_new();
    const std::string d0 = doc_microdesc_digest(net->microdescs[0]);
    // The add takes answered digests out of this list, so the entries are heap copies; whatever
    // remains is freed by the test.
    smartlist_add(requested, mox_memdup(d0.data(), DIGEST256_LEN));
    // Matches nothing in the answer, so it must be the one digest still waiting after the add.
    smartlist_add(requested, mox_memdup(std::string(DIGEST256_LEN, 'x').data(), DIGEST256_LEN));
    log_capture logs;
    smartlist_t *added = microdescs_add_to_cache(nullptr, net->all_microdescs().c_str(), nullptr,
                                                 SAVED_NOWHERE, 0, -1, requested);
    EXPECT_EQ(1, smartlist_len(added));
    // The answer carries one microdescriptor for each relay and only the first was requested, so
    // every other one is logged as refused.
    EXPECT_EQ((int)net->relays.size() - 1, logs.count(LOG_INFO, LD_DIR, "non-requested microdesc"));
    EXPECT_EQ(1, smartlist_len(requested));
    EXPECT_EQ(net->microdescs[0].size(), microdesc_average_size(nullptr));
    smartlist_free(added);
    SMARTLIST_FOREACH(requested, char *, d, mox_free(d));
    smartlist_free(requested);

    /* The same one again: kept once, with the later listing time. */
    added = microdescs_add_to_cache(nullptr, net->microdescs[0].c_str(), nullptr, SAVED_NOWHERE, 0,
                                    1700000123, nullptr);
    // A record already in the cache is not reported as added: the list comes back empty, but it
    // still has to be freed.
    EXPECT_EQ(0, smartlist_len(added));
    smartlist_free(added);
    EXPECT_EQ(1700000123, microdesc_cache_lookup_by_digest256(nullptr, d0.data())->last_listed);
}

TEST_F(Microdesc, FreeingAHeldRecordRepairsTheReferences)
{
    install_consensus(FLAV_MICRODESC);
    smartlist_t *added = microdescs_add_to_cache(nullptr, net->microdescs[0].c_str(), nullptr,
                                                 SAVED_NOWHERE, 0, -1, nullptr);
    ASSERT_EQ(1, smartlist_len(added));
    // The pointer outlives the list, which does not own the record.
    microdesc_t *md = smartlist_get_as<microdesc_t>(added, 0);
    smartlist_free(added);
    const node_t *node = node_get_by_id(net->relays[0]->identity_digest);
    ASSERT_EQ(md, node->md);
    log_capture logs;
    // Frees the record behind the cache's back while the digest map and one node still point at
    // it. From here on md dangles, so the checks go through the node and a fresh lookup.
    microdesc_free(md);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "but md was still in microdesc_map"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "but md was still referenced 1 node(s)"));
    EXPECT_EQ(nullptr, node->md);
    const std::string d0 = doc_microdesc_digest(net->microdescs[0]);
    EXPECT_EQ(nullptr, microdesc_cache_lookup_by_digest256(nullptr, d0.data()));
}

TEST_F(Microdesc, WhichDocumentsAreUsed)
{
    or_options_t *o = get_options_mutable();
    // -1 is neither on nor off: the answer then depends on the other options, here
    // FetchUselessDescriptors.
    o->UseMicrodescriptors = -1;
    EXPECT_TRUE(we_use_microdescriptors_for_circuits(o));
    EXPECT_EQ(FLAV_MICRODESC, usable_consensus_flavor());
    EXPECT_TRUE(we_fetch_microdescriptors(o));
    EXPECT_FALSE(we_fetch_router_descriptors(o));
    // Fetching everything turns the automatic choice for circuits away from microdescriptors, yet
    // both kinds are still downloaded.
    o->FetchUselessDescriptors = 1;
    EXPECT_FALSE(we_use_microdescriptors_for_circuits(o));
    EXPECT_TRUE(we_fetch_microdescriptors(o));
    EXPECT_TRUE(we_fetch_router_descriptors(o));
    o->FetchUselessDescriptors = 0;
    o->UseMicrodescriptors = 0;
    EXPECT_EQ(FLAV_NS, usable_consensus_flavor());
}

TEST_F(Microdesc, SurvivesARestartThroughJournalAndRebuild)
{
    const time_t listed = net->t0;
    ASSERT_EQ((int)net->microdescs.size(), download_all(listed));
    expect_all(SAVED_IN_JOURNAL, listed);
    EXPECT_LT(0, file_size(dir->file("cached-microdescs.new")));
    // No cache file exists until the first rebuild; an add writes to the journal only.
    EXPECT_EQ(-1, file_size(dir->file("cached-microdescs")));

    restart();
    expect_all(SAVED_IN_JOURNAL, listed);

    // The 1 forces the rebuild. With 0 the cache may decide from the file sizes that it is not
    // worth doing yet.
    ASSERT_EQ(0, microdesc_cache_rebuild(nullptr, 1));
    expect_all(SAVED_IN_CACHE, listed);
    // The journal is emptied, not removed, so its size is 0 and not -1. Leftover records would be
    // read a second time at the next start.
    EXPECT_EQ(0, file_size(dir->file("cached-microdescs.new")));
    EXPECT_LT(0, file_size(dir->file("cached-microdescs")));

    restart();
    expect_all(SAVED_IN_CACHE, listed);
}

/* Records read in place hold their bodies themselves: a rebuild keeps those bodies where they
 * are (the file gets the same bytes), and their onion keys are still made from them. */
TEST_F(Microdesc, BodiesHeldInTheRecordSurviveARebuild)
{
    const time_t listed = net->t0;
    ASSERT_EQ((int)net->microdescs.size(), download_all(listed));
    ASSERT_EQ(0, microdesc_cache_rebuild(nullptr, 1));
    expect_all(SAVED_IN_CACHE, listed);
    for (const std::string &text : net->microdescs) {
        microdesc_t *md = microdesc_cache_lookup_by_digest256(
            nullptr, doc_microdesc_digest(text).data());
        ASSERT_NE(nullptr, md);
        // The record now counts as saved in the cache file, but its body still sits in its own
        // allocation, so saved_location alone does not tell where a body lies.
        EXPECT_EQ(1u, md->body_inline);
        // Parses a second record outside the cache, to get a key that does not depend on the one
        // that went through the rebuild.
        smartlist_t *again = microdescs_parse_from_string(text.c_str(), nullptr, 0,
                                                          SAVED_NOWHERE, nullptr);
        ASSERT_EQ(1, smartlist_len(again));
        microdesc_t *copy = smartlist_get_as<microdesc_t>(again, 0);
        ASSERT_NE(nullptr, microdesc_get_onion_pkey(md));
        EXPECT_TRUE(crypto_pk_eq_keys(microdesc_get_onion_pkey(copy), microdesc_get_onion_pkey(md)));
        // This copy never entered the cache or a node, so the test owns it and may free it
        // directly.
        microdesc_free(copy);
        smartlist_free(again);
    }
    /* What was written reads back the same. */
    restart();
    expect_all(SAVED_IN_CACHE, listed);
}

TEST_F(Microdesc, CleaningDropsWhatWasNotListedForAWeek)
{
    const time_t now = approx_time();
    // The limit is 7 * 86400 = 604800 seconds and is itself still kept: listed 604801 seconds ago
    // goes, 604800 seconds ago stays.
    struct {
        time_t listed;
        bool kept;
    } cases[] = {
        {now - 7 * 86400 - 1, false},
        {now - 7 * 86400, true},
        {now - 3600, true},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        smartlist_t *added = microdescs_add_to_cache(nullptr, net->microdescs[i].c_str(), nullptr,
                                                     SAVED_NOWHERE, 0, cases[i].listed, nullptr);
        EXPECT_EQ(1, smartlist_len(added));
        smartlist_free(added);
    }
    /* Without a live consensus the listing times are not trusted... */
    microdesc_cache_clean(nullptr, 0, 0);
    // Record 0 is the one past the limit, so it is the one that shows nothing was dropped.
    EXPECT_NE(nullptr, cached(net->microdescs[0]));
    /* ...unless forced. */
    microdesc_cache_clean(nullptr, 0, 1);
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(cases[i].kept, cached(net->microdescs[i]) != nullptr) << i;
    /* A rebuild writes only what is left, and a restart finds just that. */
    ASSERT_EQ(0, microdesc_cache_rebuild(nullptr, 1));
    restart();
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(cases[i].kept, cached(net->microdescs[i]) != nullptr) << i;
    // Record 0 was cleaned out before the rebuild, so the files do not hold it either and the add
    // below takes it as new.
    microdesc_free_all();

    /* An old one that a node still uses stays, with a warning, and counts as listed now. */
    install_consensus(FLAV_MICRODESC);
    // Eight days is 691200 seconds, past the limit of 604800, so only the node's reference can
    // save it from the forced clean.
    smartlist_t *added = microdescs_add_to_cache(nullptr, net->microdescs[0].c_str(), nullptr,
                                                 SAVED_NOWHERE, 0, now - 8 * 86400, nullptr);
    smartlist_free(added);
    log_capture logs;
    microdesc_cache_clean(nullptr, 0, 1);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Microdescriptor seemed very old"));
    ASSERT_NE(nullptr, cached(net->microdescs[0]));
    EXPECT_EQ(now, cached(net->microdescs[0])->last_listed);
}

/* A requested microdescriptor that comes twice in one answer was asked for both times: one
 * record, and no complaint about the second copy. */
TEST_F(Microdesc, ARequestedOneThatComesTwiceWasRequested)
{
    install_consensus(FLAV_MICRODESC);
    smartlist_t *requested = smartlist_new();
    const std::string d0 = doc_microdesc_digest(net->microdescs[0]);
    smartlist_add(requested, mox_memdup(d0.data(), DIGEST256_LEN));
    log_capture logs;
    smartlist_t *added =
        microdescs_add_to_cache(nullptr, (net->microdescs[0] + net->microdescs[0]).c_str(),
                                nullptr, SAVED_NOWHERE, 0, -1, requested);
    EXPECT_EQ(1, smartlist_len(added));
    // The first copy already takes the digest off the list, so the second must be recognised in
    // some other way than by looking there.
    EXPECT_EQ(0, logs.count(LOG_INFO, LD_DIR, "non-requested microdesc"));
    EXPECT_EQ(0, smartlist_len(requested));
    EXPECT_NE(nullptr, cached(net->microdescs[0]));
    smartlist_free(added);
    // Has nothing to free when the test passes; it matters only if the expectation above failed
    // and left a digest behind.
    SMARTLIST_FOREACH(requested, char *, d, mox_free(d));
    smartlist_free(requested);
}

TEST_F(Microdesc, NothingIsLostWhenTheJournalCannotBeWritten)
{
    install_consensus(FLAV_MICRODESC);
    {
        // The inner block limits the fault to the add, so that the rebuild after it can write
        // again.
        store_faults faults;
        faults.append_fails = 1;
        log_capture logs;
        /* The records are added, the node list learns them, only the journal misses them. */
        ASSERT_EQ((int)net->microdescs.size(), download_all(net->t0));
        // One warning for the whole batch, not one for each record.
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIR, "Error appending to microdescriptor file"));
        expect_all(SAVED_NOWHERE, net->t0);
        // Accepts both a journal that was never created (-1) and one left empty (0).
        EXPECT_LE(file_size(dir->file("cached-microdescs.new")), 0);
        const node_t *node = node_get_by_id(net->relays[0]->identity_digest);
        ASSERT_NE(nullptr, node);
        EXPECT_EQ(cached(net->microdescs[0]), node->md);
    }
    /* The next rebuild writes them, however small the journal. */
    ASSERT_EQ(0, microdesc_cache_rebuild(nullptr, 0));
    expect_all(SAVED_IN_CACHE, net->t0);
    restart();
    expect_all(SAVED_IN_CACHE, net->t0);
}

TEST_F(Microdesc, NothingIsLostWhenARebuildFails)
{
    struct {
        const char *what;
        // A pointer to member, so that one loop can switch on a different fault in each row.
        int store_faults::*fault;
        bool written_first; /* the records are in the cache file already, else in the journal */
    } cases[] = {
        {"write", &store_faults::write_fails, false},
        {"rename", &store_faults::replace_fails, false},
        {"map", &store_faults::map_fails, false},
        {"write", &store_faults::write_fails, true},
        {"rename", &store_faults::replace_fails, true},
        {"map", &store_faults::map_fails, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.what << (c.written_first ? ", in cache" : ""));
        // Each row needs empty memory and no files. Records left over in either would make the
        // downloads duplicates, and download_all() would then count 0 new ones.
        test_network_forget_everything();
        (void)unlink(dir->file("cached-microdescs").c_str());
        (void)unlink(dir->file("cached-microdescs.new").c_str());
        ASSERT_EQ((int)net->microdescs.size(), download_all(net->t0));
        if (c.written_first) {
            ASSERT_EQ(0, microdesc_cache_rebuild(nullptr, 1));
        }
        const saved_location_t where = c.written_first ? SAVED_IN_CACHE : SAVED_IN_JOURNAL;
        // The whole batch when the records are in the journal, 0 when the first rebuild has
        // emptied it; a failed rebuild must leave either as it was.
        const long journal = file_size(dir->file("cached-microdescs.new"));
        {
            store_faults faults;
            faults.*c.fault = 1;
            log_capture logs;
            EXPECT_EQ(-1, microdesc_cache_rebuild(nullptr, 1));
            // The old bodies and locations must still hold after the failure, including bodies
            // that were in the cache file before.
            expect_all(where, net->t0);
            EXPECT_EQ(journal, file_size(dir->file("cached-microdescs.new")));
            // A failed rebuild leaves no temporary file behind, whichever step failed.
            EXPECT_EQ(-1, file_size(dir->file("cached-microdescs.tmp")));
        }
        /* Retried at the next chance, whatever the sizes say. */
        ASSERT_EQ(0, microdesc_cache_rebuild(nullptr, 0));
        expect_all(SAVED_IN_CACHE, net->t0);
        restart();
        expect_all(SAVED_IN_CACHE, net->t0);
    }
}

TEST_F(Microdesc, RequestedButUnparseableIsNeverAskedForAgain)
{
    /* Relay 0's entry names a microdescriptor whose key does not decode. */
    const std::string broken = "onion-key\n-----BEGIN RSA PUBLIC KEY-----\nAAAA\n"
                               "-----END RSA PUBLIC KEY-----\n";
    // The digest is taken over the text, so a microdescriptor that does not parse still has one
    // and can be matched with the request.
    const std::string bad = doc_microdesc_digest(broken);
    std::vector<doc_entry> es = net->entries(FLAV_MICRODESC);
    for (auto &e : es)
        if (!memcmp(e.identity, net->relays[0]->identity_digest, DIGEST_LEN))
            memcpy(e.descriptor_digest, bad.data(), DIGEST256_LEN);
    // With this consensus relay 0's routerstatus carries the broken digest, which is how the
    // failed parse finds the download status to mark.
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     net->consensus_over(net->header(FLAV_MICRODESC), es, {}).c_str(), "microdesc",
                     0));
    smartlist_t *requested = smartlist_new();
    smartlist_add(requested, mox_memdup(bad.data(), DIGEST256_LEN));
    const std::string good = doc_microdesc_digest(net->microdescs[1]);
    smartlist_add(requested, mox_memdup(good.data(), DIGEST256_LEN));
    smartlist_t *added = microdescs_add_to_cache(nullptr, (broken + net->microdescs[1]).c_str(),
                                                 nullptr, SAVED_NOWHERE, 0, -1, requested);
    // Only the second microdescriptor becomes a record; the broken one before it does not cost its
    // neighbour.
    EXPECT_EQ(1, smartlist_len(added));
    smartlist_free(added);
    /* Both answered: nothing left waiting. */
    EXPECT_EQ(0, smartlist_len(requested));
    // Frees just the list, since both digests have been taken out of it.
    smartlist_free(requested);
    const node_t *node = node_get_by_id(net->relays[0]->identity_digest);
    ASSERT_NE(nullptr, node);
    ASSERT_NE(nullptr, node->rs);
    // A single bad answer takes the count straight to 255 instead of adding one, because the same
    // digest would bring the same unusable text again.
    EXPECT_EQ(255, download_status_get_n_failures(&node->rs->dl_status));
    // Still not ready 31536000 seconds ahead, so it is the failure count that blocks a retry and
    // not a delay that would run out.
    EXPECT_FALSE(download_status_is_ready(&node->rs->dl_status, approx_time() + 86400 * 365,
                                          get_options()->TestingMicrodescMaxDownloadTries));
}

} // namespace
