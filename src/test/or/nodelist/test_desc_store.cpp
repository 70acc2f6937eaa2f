/*
 * These tests follow descriptor texts through the on-disk cache, including its failures. A
 * download appends texts to a journal (".new"), and a rebuild writes the kept ones to ".tmp", puts
 * that in place of the store file and maps it; a restart reads store and journal back. The
 * fixture's fault switches make single steps fail, after which each relay's text must still be
 * readable from the mapping or from memory. The define precedes the include because a macro only
 * affects headers read after it.
 */
#define DESC_STORE_PRIVATE
#include "or/nodelist/desc_store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "common/compat.h"
#include "common/files.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "support/log_capture.h"
#include "support/store_faults.h"
#include "support/test_network.h"

namespace
{

/* The size of a file, or -1 when it is missing. */
long file_size(const std::string &path)
{
    struct stat st;
    // Any failure of stat counts as missing. An empty file gives 0 instead, and the tests use the
    // difference: a store not yet written gives -1, a journal emptied by a rebuild gives 0.
    if (stat(path.c_str(), &st) < 0)
        return -1;
    return (long)st.st_size;
}

// A missing file reads as an empty string, so a test that needs the file to exist has to check
// that separately.
std::string read_file(const std::string &path)
{
    char *s = read_file_to_str(path.c_str(), RFTS_BIN | RFTS_IGNORE_MISSING, nullptr);
    std::string out = s ? s : "";
    mox_free(s);
    return out;
}

class DescStore : public DirTest
{
  protected:
    void SetUp() override
    {
        DirTest::SetUp();
        faults = std::make_unique<store_faults>();
    }
    void TearDown() override
    {
        // The faults are lifted before the base class cleans up, so that its teardown runs without
        // them.
        faults.reset();
        DirTest::TearDown();
    }
    // Some tests reset this early to restart without faults. The switches must not be touched
    // after that.
    std::unique_ptr<store_faults> faults;
    // Looked up on each call and not kept, since a restart may leave a different router list
    // behind.
    desc_store_t *store() { return &router_get_routerlist()->desc_store; }
    /* Every relay has its current descriptor, with the text it was parsed from. */
    void expect_all_descriptors(size_t n = 0)
    {
        // With n at 0 every relay is checked, otherwise only the first n, for tests that load just
        // some of the descriptors.
        for (size_t i = 0; i < (n ? n : net->relays.size()); ++i) {
            const routerinfo_t *ri = router_get_by_id_digest(net->relays[i]->identity_digest);
            ASSERT_NE(nullptr, ri) << i;
            const char *body = signed_descriptor_get_body(&ri->cache_info);
            ASSERT_NE(nullptr, body);
            // The body is a slice of a longer text when it lies in the mapped file, so its length
            // must come from the record. The annotations written before it are not part of it,
            // which is why it equals the signed text exactly.
            EXPECT_EQ(net->descriptors[i], std::string(body, ri->cache_info.signed_descriptor_len));
        }
    }
    std::string fname(const char *suffix = "") const
    {
        return dir->file(std::string("cached-descriptors") + suffix);
    }
};

TEST_F(DescStore, DownloadThenRestartFoldsTheJournalWithOneRebuild)
{
    install_consensus(FLAV_NS);
    EXPECT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    /* A small batch waits in the journal, with the annotations the download gave it. */
    EXPECT_EQ(-1, file_size(fname()));
    const std::string journal = read_file(fname(".new"));
    // The journal length counts the annotations too, as it must equal the whole size of the file.
    EXPECT_EQ(journal.size(), store()->journal_len);
    EXPECT_NE(std::string::npos, journal.find("@downloaded-at 2023-11-14 22:13:20\n@source"));
    for (const auto &d : net->descriptors)
        EXPECT_NE(std::string::npos, journal.find(d));
    expect_all_descriptors();

    log_capture logs;
    restart();
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIR, "Rebuilding router descriptors cache"));
    EXPECT_EQ(0L, file_size(fname(".new")));
    // Nothing was dropped, so the rebuilt store is exactly as long as the journal it was made
    // from, annotations included.
    EXPECT_EQ((long)journal.size(), file_size(fname()));
    EXPECT_EQ(journal.size(), store()->store_len);
    expect_all_descriptors();
    for (const routerinfo_t *ri :
         smartlist_items<const routerinfo_t>(router_get_routerlist()->routers)) {
        // After the rebuild the records keep no copy in memory. Their texts are read through the
        // mapping, which therefore has to last as long as they rely on it.
        EXPECT_EQ(SAVED_IN_CACHE, ri->cache_info.saved_location);
        EXPECT_EQ(nullptr, ri->cache_info.signed_descriptor_body);
    }

    /* A second start reads the mapped store alone and rebuilds nothing. */
    log_capture logs2;
    restart();
    EXPECT_EQ(0, logs2.count(LOG_INFO, LD_DIR, "Rebuilding"));
    expect_all_descriptors();
    routerlist_assert_ok(router_get_routerlist());
}

TEST_F(DescStore, SizeRuleOfTheRebuild)
{
    struct {
        // A rebuild is due when the journal, or the bytes dropped, exceed half the store: with
        // 100000 bytes 50000 is still allowed and 50001 is not. For 65537 the limit falls between
        // 32768 and 32769. An empty store still tolerates a journal of 32768 bytes, so the limit
        // does not shrink to nothing with the store. Each row sets only one of the two amounts;
        // their sum is not tested.
        size_t store_len, journal_len, dropped;
        int rebuild;
    } cases[] = {
        {65536, 32768, 0, 0},  {65536, 32769, 0, 1},  {0, 32768, 0, 0},
        {100000, 50000, 0, 0}, {100000, 50001, 0, 1}, {100000, 0, 50000, 0},
        {100000, 0, 50001, 1}, {65537, 32768, 0, 0},  {65537, 32769, 0, 1},
    };
    for (const auto &c : cases) {
        desc_store_t s;
        // No file is involved: the decision depends on the three lengths set below.
        desc_store_init(&s, ROUTER_STORE);
        s.store_len = c.store_len;
        s.journal_len = c.journal_len;
        s.bytes_dropped = c.dropped;
        EXPECT_EQ(c.rebuild, desc_store_wants_rebuild(&s))
            << c.store_len << " " << c.journal_len << " " << c.dropped;
    }
}

/* Rebuilds the store from a journal, with force, after a download. */
class DescStoreFailure : public DescStore
{
  protected:
    void SetUp() override
    {
        DescStore::SetUp();
        install_consensus(FLAV_NS);
        ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
        // Force is needed because the small journal would not call for a rebuild by its size. The
        // tests then start from a store that is on disk and mapped.
        ASSERT_EQ(0, router_rebuild_store(REBUILD_STORE_FORCE | REBUILD_STORE_KEEP_OLD, store()));
        store_text = read_file(fname());
        // The later comparisons with this text and with the old mapping would mean little if
        // either were empty, so the test does not run in that case.
        ASSERT_FALSE(store_text.empty());
        ASSERT_NE(nullptr, store()->mmap);
    }
    std::string store_text;
};

TEST_F(DescStoreFailure, FullDiskKeepsTheOldFileAndMapping)
{
    const mox_mmap_t *old_map = store()->mmap;
    // The failure comes while the new file is being written, before anything has replaced the old
    // one.
    faults->write_fails = 1;
    log_capture logs;
    EXPECT_EQ(-1, router_rebuild_store(REBUILD_STORE_FORCE | REBUILD_STORE_KEEP_OLD, store()));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_FS, "Error writing router store to disk."));
    // The same pointer shows that the old mapping was kept, so the offsets in the records still
    // lead to their texts.
    EXPECT_EQ(old_map, store()->mmap);
    EXPECT_EQ(store_text, read_file(fname()));
    EXPECT_EQ(-1, file_size(fname(".tmp")));
    expect_all_descriptors();

    /* The disk has room again: the next rebuild succeeds. */
    faults->write_fails = 0;
    EXPECT_EQ(0, router_rebuild_store(REBUILD_STORE_FORCE | REBUILD_STORE_KEEP_OLD, store()));
    expect_all_descriptors();
}

TEST_F(DescStoreFailure, FailedRenameServesFromTheOldFile)
{
    const mox_mmap_t *old_map = store()->mmap;
    // The new file is written in full here, and only putting it in place of the old one fails. The
    // records must not have taken on offsets of the new file, as the old one is still the one
    // mapped.
    faults->replace_fails = 1;
    log_capture logs;
    EXPECT_EQ(-1, router_rebuild_store(REBUILD_STORE_FORCE | REBUILD_STORE_KEEP_OLD, store()));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_FS, "Error replacing old router store:"));
    EXPECT_EQ(old_map, store()->mmap);
    EXPECT_EQ(-1, file_size(fname(".tmp")));
    expect_all_descriptors();
    for (const routerinfo_t *ri :
         smartlist_items<const routerinfo_t>(router_get_routerlist()->routers))
        EXPECT_EQ(SAVED_IN_CACHE, ri->cache_info.saved_location);
}

TEST_F(DescStoreFailure, UnmappableNewFileKeepsTextsInMemoryAndRetries)
{
    // Writing and replacing succeed this time, and only the mapping fails. The rebuild still
    // reports -1, since no text can be served from the file.
    faults->map_fails = 1;
    log_capture logs;
    EXPECT_EQ(-1, router_rebuild_store(REBUILD_STORE_FORCE | REBUILD_STORE_KEEP_OLD, store()));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_FS, "Unable to mmap new descriptor file"));
    EXPECT_EQ(nullptr, store()->mmap);
    EXPECT_TRUE(store()->rebuild_pending);
    /* The new file is complete on disk, and every text is in memory. */
    EXPECT_EQ(store_text, read_file(fname()));
    for (const routerinfo_t *ri :
         smartlist_items<const routerinfo_t>(router_get_routerlist()->routers)) {
        // With no mapping to read from, each record has to own its text and must not claim to be
        // in the cache.
        EXPECT_EQ(SAVED_NOWHERE, ri->cache_info.saved_location);
        EXPECT_NE(nullptr, ri->cache_info.signed_descriptor_body);
    }
    expect_all_descriptors();

    /* The next rebuild runs although the sizes would not call for one, and maps the file. */
    faults->map_fails = 0;
    // The sizes give no reason to rebuild and no force flag is passed, so only the pending mark
    // can make the next call act. A return of 0 would also fit a call that did nothing, which is
    // why the mapping is checked afterwards.
    EXPECT_FALSE(desc_store_wants_rebuild(store()));
    EXPECT_EQ(0, router_rebuild_store(0, store()));
    EXPECT_NE(nullptr, store()->mmap);
    EXPECT_FALSE(store()->rebuild_pending);
    expect_all_descriptors();

    /* And after a restart nothing is missing. */
    faults.reset();
    restart();
    expect_all_descriptors();
}

TEST_F(DescStore, FailedAppendLeavesTheTextInMemoryAndTheJournalWhole)
{
    install_consensus(FLAV_NS);
    /* The first relay's descriptor reaches the journal; the others meet a full disk. */
    ASSERT_EQ(1, download_descriptors(net->descriptors[0]));
    const std::string journal = read_file(fname(".new"));
    faults->append_fails = 1;
    log_capture logs;
    std::string rest;
    for (size_t i = 1; i < net->descriptors.size(); ++i)
        rest += net->descriptors[i];
    // The descriptors are accepted and counted although none could be stored. A failed append
    // costs a warning for each text, not the descriptor itself.
    EXPECT_EQ((int)net->relays.size() - 1, download_descriptors(rest));
    EXPECT_EQ((int)net->relays.size() - 1,
              logs.count(LOG_WARN, LD_FS, "Unable to store router descriptor"));
    /* Half-written records were cut off again. */
    EXPECT_EQ(journal, read_file(fname(".new")));
    for (size_t i = 1; i < net->relays.size(); ++i) {
        const routerinfo_t *ri = router_get_by_id_digest(net->relays[i]->identity_digest);
        ASSERT_NE(nullptr, ri);
        EXPECT_EQ(SAVED_NOWHERE, ri->cache_info.saved_location);
    }
    expect_all_descriptors();

    /* The next rebuild writes them all. */
    faults->append_fails = 0;
    // Lifting the fault does not by itself store the texts held in memory; the forced rebuild
    // does. The restart then shows that they can be read back from disk.
    ASSERT_EQ(0, router_rebuild_store(REBUILD_STORE_FORCE, store()));
    faults.reset();
    restart();
    expect_all_descriptors();
}

TEST_F(DescStore, DoNotCacheIsNeverWritten)
{
    install_consensus(FLAV_NS);
    const char *msg = nullptr;
    // The two calls differ in the relay and in the third argument: 0 marks the descriptor as not
    // to be cached, 1 lets it reach the journal.
    ASSERT_EQ(
        1, router_load_single_router(net->descriptors[0].c_str(), ROUTER_PURPOSE_GENERAL, 0, &msg));
    ASSERT_EQ(
        1, router_load_single_router(net->descriptors[1].c_str(), ROUTER_PURPOSE_GENERAL, 1, &msg));
    const routerinfo_t *kept = router_get_by_id_digest(net->relays[0]->identity_digest);
    ASSERT_NE(nullptr, kept);
    EXPECT_TRUE(kept->cache_info.do_not_cache);
    EXPECT_EQ(SAVED_NOWHERE, kept->cache_info.saved_location);
    std::string journal = read_file(fname(".new"));
    EXPECT_EQ(std::string::npos, journal.find(net->descriptors[0]));
    EXPECT_NE(std::string::npos, journal.find(net->descriptors[1]));
    EXPECT_NE(std::string::npos, journal.find("@source controller\n@purpose general\n"));

    // Even a forced rebuild leaves the marked descriptor out. Its text must then stay in memory,
    // as there is no copy on disk to read it from.
    ASSERT_EQ(0, router_rebuild_store(REBUILD_STORE_FORCE, store()));
    EXPECT_EQ(std::string::npos, read_file(fname()).find(net->descriptors[0]));
    EXPECT_EQ(SAVED_NOWHERE, kept->cache_info.saved_location);
    EXPECT_NE(nullptr, kept->cache_info.signed_descriptor_body);
    // Only the first two relays were loaded.
    expect_all_descriptors(2);
}

TEST_F(DescStore, ExtraInfoStoreSurvivesARestart)
{
    install_consensus(FLAV_NS);
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    const std::string all = net->all_extrainfos();
    // The result is not used here. The size of the map below shows whether every document was
    // accepted.
    router_load_extrainfo_from_string(all.c_str(), nullptr, SAVED_NOWHERE, nullptr, 0);
    routerlist_t *rl = router_get_routerlist();
    EXPECT_EQ((int)net->relays.size(), digestmap_size(rl->extra_info_map));
    restart();
    // Fetched again because the pointer from before the restart may no longer be valid.
    rl = router_get_routerlist();
    EXPECT_EQ((int)net->relays.size(), digestmap_size(rl->extra_info_map));
    EXPECT_EQ(0L, file_size(dir->file("cached-extrainfo.new")));
    for (size_t i = 0; i < net->relays.size(); ++i) {
        const routerinfo_t *ri = router_get_by_id_digest(net->relays[i]->identity_digest);
        ASSERT_NE(nullptr, ri);
        // The lookup goes through the digest in the relay's descriptor, so this also proves that
        // the link between the two documents survives.
        const signed_descriptor_t *ei =
            extrainfo_get_by_descriptor_digest(ri->cache_info.extra_info_digest);
        ASSERT_NE(nullptr, ei);
        EXPECT_EQ(SAVED_IN_CACHE, ei->saved_location);
        EXPECT_EQ(net->extrainfos[i],
                  std::string(signed_descriptor_get_body(ei), ei->signed_descriptor_len));
    }
}

TEST_F(DescStore, ChangedFileBehindTheProcessIsReportedNotFatal)
{
    install_consensus(FLAV_NS);
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    // The texts must lie in the mapped file, since a text held in memory would be returned without
    // regard to the offset.
    ASSERT_EQ(0, router_rebuild_store(REBUILD_STORE_FORCE, store()));
    const routerinfo_t *ri = router_get_by_id_digest(net->relays[0]->identity_digest);
    ASSERT_NE(nullptr, ri);
    // Changing a copy leaves the real record intact. The copy shares the pointers of the original
    // and is used only for reading.
    signed_descriptor_t moved = ri->cache_info;
    /* Seven bytes off, inside the file. */
    moved.saved_offset = moved.saved_offset >= 7 ? moved.saved_offset - 7 : moved.saved_offset + 7;
    log_capture logs;
    EXPECT_EQ(nullptr, signed_descriptor_get_body(&moved));
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_DIR, "begins with unexpected string"));
    // An offset equal to the size of the mapping leaves no byte to read, so the lookup must refuse
    // it before looking at the text.
    moved.saved_offset = (uint32_t)store()->mmap->size;
    EXPECT_EQ(nullptr, signed_descriptor_get_body(&moved));
}

} // namespace
