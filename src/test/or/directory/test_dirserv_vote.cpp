/* The measured-bandwidth and guard-fraction files, the Sybil ordering, and the vote object an
 * authority assembles from its router list. */
#define DIRSERV_VOTE_PRIVATE
#include "or/directory/dirserv_vote.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/binascii.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/directory/dirserv.h"
#include "or/directory/dirserv_flags.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/authcert_parse.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace {

// Shared ground for the file readers and the vote: a list of vote entries that the test owns, and
// helpers that look at it and at the process-wide measurement cache. Tests write a file, read it
// into the list or with no list at all, then query both.
class DirservVote : public DirTest
{
  protected:
    time_t now = 0;
    std::vector<vote_routerstatus_t *> entries;
    smartlist_t *entry_list = nullptr;

    void SetUp() override
    {
        DirTest::SetUp();
        // The cache is global, so it is emptied on both sides of a test; otherwise the size checks
        // would count another test's measurements.
        dirserv_clear_measured_bw_cache();
        // Taken once, so that ages written into files come out to the second in checks such as
        // 259200 against 259201.
        now = approx_time();
        entry_list = smartlist_new();
    }
    void TearDown() override
    {
        // The entries are plain allocations owned by the list's user, so they go before the list
        // itself.
        SMARTLIST_FOREACH(entry_list, vote_routerstatus_t *, vrs, mox_free(vrs));
        smartlist_free(entry_list);
        dirserv_clear_measured_bw_cache();
        DirTest::TearDown();
    }
    std::string write(const std::string &name, const std::string &text)
    {
        const std::string path = dir->file(name);
        // Binary mode keeps "\r\n" and "\n" exactly as given. The temporary stream closes at the
        // end of the statement, so the file is complete when its path is returned; a name used
        // again is overwritten.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string hex(size_t relay) const { return net->relays[relay]->hex_id(); }
    /* Entries for the relays, in the order given. */
    void make_entries(const std::vector<size_t> &relays)
    {
        for (size_t i : relays) {
            // Zeroed memory means that no flag, measurement or guard fraction is set, so whatever
            // a test finds later was put there by the reader.
            auto *vrs = static_cast<vote_routerstatus_t *>(mox_calloc(1, sizeof(vote_routerstatus_t)));
            memcpy(vrs->status.identity_digest, net->relays[i]->identity_digest, DIGEST_LEN);
            smartlist_add(entry_list, vrs);
        }
    }
    // Searches by identity and not by position, because the readers reorder the list. A relay
    // without an entry gives null, and the callers dereference the result, so ask only about
    // relays passed to make_entries().
    const vote_routerstatus_t *entry_of(size_t relay) const
    {
        SMARTLIST_FOREACH(entry_list, vote_routerstatus_t *, vrs, {
            if (!memcmp(vrs->status.identity_digest, net->relays[relay]->identity_digest, DIGEST_LEN))
                return vrs;
        });
        return nullptr;
    }
    // A relay without a measurement gives -1, which can't be mistaken for a stored value since
    // negative bandwidths are refused by the reader.
    long cached(size_t relay) const
    {
        long bw = -1;
        return dirserv_query_measured_bw_cache_kb(net->relays[relay]->identity_digest, &bw, nullptr)
                   ? bw
                   : -1;
    }
    void expect_sorted_by_identity(const smartlist_t *sl) const
    {
        for (int i = 1; i < smartlist_len(sl); ++i) {
            const auto *a = static_cast<const vote_routerstatus_t *>(smartlist_get(sl, i - 1));
            const auto *b = static_cast<const vote_routerstatus_t *>(smartlist_get(sl, i));
            // Strictly less, so two entries with the same identity fail as well as a wrong order.
            EXPECT_LT(memcmp(a->status.identity_digest, b->status.identity_digest, DIGEST_LEN), 0);
        }
    }
};

TEST_F(DirservVote, MeasuredBandwidthFile)
{
    /* Two lines for relay 0: the cache keeps the first, the entry ends with the last. A value in
     * hexadecimal, node ids first or last, other tokens ignored. */
    const std::string path =
        write("bw", std::to_string(now - 100) + "\n" + "node_id=$" + hex(0) + " bw=10 nick=x\n" +
                        "bw=0x10\tnode_id=$" + hex(1) + "\n" + "node_id=$" + hex(0) + " bw=99\n" +
                        "node_id=$" + std::string(40, 'A') + " bw=5\n");
    make_entries({2, 1, 0});
    log_capture logs;
    ASSERT_EQ(0, dirserv_read_measured_bandwidths(path.c_str(), entry_list));
    // Both lines for relay 0 carry the file's time, and the cache replaces a value only for a
    // later time, so 10 stays. The vote entry is overwritten line by line and ends at 99.
    EXPECT_EQ(10, cached(0));
    EXPECT_EQ(16, cached(1));
    EXPECT_EQ(-1, cached(2));
    // Relays 0 and 1 and the unknown identity: a measurement is cached even when no entry matches
    // it.
    EXPECT_EQ(3, dirserv_get_measured_bw_cache_size());
    expect_sorted_by_identity(entry_list);
    EXPECT_EQ(99u, entry_of(0)->measured_bw_kb);
    EXPECT_TRUE(entry_of(1)->has_measured_bw);
    EXPECT_EQ(16u, entry_of(1)->measured_bw_kb);
    EXPECT_FALSE(entry_of(2)->has_measured_bw);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIRSERV,
                            "Node ID " + std::string(40, 'A') + " not found in routerstatus list"));
    // This counts lines that reached an entry, not relays: 10, 16 and 99 make three for two
    // relays.
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_DIRSERV,
                            "Bandwidth measurement file successfully read. Applied 3 measurements."));
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
}

TEST_F(DirservVote, MeasuredBandwidthFileRefusedAsAWhole)
{
    const std::string line = "node_id=$" + hex(0) + " bw=10\n";
    // In turn: an empty file, a time without a newline, a first line too long to read, a carriage
    // return after the time, a second token after it, a measurement where the time belongs, and a
    // time one second more than three days old (3 * 86400 = 259200).
    const struct {
        std::string text;
        std::string warning;
    } cases[] = {
        {"", "Long or truncated time in bandwidth file: \"\""},
        {std::to_string(now), "Long or truncated time in bandwidth file"},
        {std::string(600, '1') + "\n" + line, "Long or truncated time in bandwidth file"},
        {std::to_string(now) + "\r\n" + line, "Non-integer time in bandwidth file: \""},
        {std::to_string(now) + " 5\n" + line, "Non-integer time in bandwidth file"},
        {line, "Non-integer time in bandwidth file"},
        {std::to_string(now - 259201) + "\n" + line,
         "Bandwidth measurement file stale. Age: 259201"},
    };
    for (const auto &c : cases) {
        const std::string path = write("bw", c.text);
        // A new capture per case, so the count of 1 can't include a warning from an earlier round.
        log_capture logs;
        EXPECT_EQ(-1, dirserv_read_measured_bandwidths(path.c_str(), nullptr)) << c.text;
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, c.warning)) << c.text;
        // Most cases carry a good measurement after the bad first line; it must not reach the
        // cache when the file is refused.
        EXPECT_EQ(0, dirserv_get_measured_bw_cache_size());
    }
    log_capture logs;
    EXPECT_EQ(-1, dirserv_read_measured_bandwidths(dir->file("none").c_str(), nullptr));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "Can't open bandwidth file at configured location"));
    /* Three days old exactly is still fresh. */
    const std::string path = write("bw", std::to_string(now - 259200) + "\n");
    EXPECT_EQ(0, dirserv_read_measured_bandwidths(path.c_str(), nullptr));
}

TEST_F(DirservVote, BadMeasuredBandwidthLinesAreSkipped)
{
    const std::string id = "node_id=$" + hex(0);
    // The limits lie just beyond the good values: 2147483648 is 2^31, one over the largest
    // accepted bandwidth, and the two identities have 39 and 41 hex digits instead of 40. Without
    // its "$" a node_id token isn't recognized at all, so that line counts as incomplete, as does
    // a last line with no newline.
    const struct {
        std::string line;
        std::string warning;
    } cases[] = {
        {"\n", "Invalid line in bandwidth file"},
        {id + " bw=10 bw=11\n", "Double bw= in bandwidth file line"},
        {id + " bw=10x\n", "Invalid bandwidth in bandwidth file line"},
        {id + " bw=-1\n", "Invalid bandwidth in bandwidth file line"},
        {id + " bw=2147483648\n", "Invalid bandwidth in bandwidth file line"},
        {id + " " + id + " bw=1\n", "Double node_id= in bandwidth file line"},
        {"node_id=$" + hex(0).substr(1) + " bw=1\n", "Invalid node_id in bandwidth file line"},
        {"node_id=$" + hex(0) + "0 bw=1\n", "Invalid node_id in bandwidth file line"},
        {"node_id=" + hex(0) + " bw=1\n", "Incomplete line in bandwidth file"},
        {"bw=1\n", "Incomplete line in bandwidth file"},
        {id + " bw=1", "Incomplete line in bandwidth file"},
    };
    for (const auto &c : cases) {
        const std::string path = write("bw", std::to_string(now) + "\n" + c.line);
        log_capture logs;
        // A bad line costs only itself: the file as a whole is still accepted.
        EXPECT_EQ(0, dirserv_read_measured_bandwidths(path.c_str(), nullptr)) << c.line;
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_DIRSERV, c.warning)) << c.line;
        // Not even the first value of "bw=10 bw=11" is kept. The cache isn't emptied between
        // rounds, so the good line has to come after this loop.
        EXPECT_EQ(-1, cached(0)) << c.line;
    }
    /* The largest value is good. */
    const std::string path = write("bw", std::to_string(now) + "\n" + id + " bw=2147483647\n");
    EXPECT_EQ(0, dirserv_read_measured_bandwidths(path.c_str(), nullptr));
    EXPECT_EQ(2147483647, cached(0));
}

TEST_F(DirservVote, MeasurementsExpireThreeDaysAfterTheirFile)
{
    measured_bw_line_t old = {};
    memcpy(old.node_id, net->relays[1]->identity_digest, DIGEST_LEN);
    old.bw_kb = 7;
    // Putting a value straight into the cache applies no age limit; the old one goes when the next
    // file is read. One second over three days is dropped, one second under is kept.
    dirserv_cache_measured_bw(&old, now - 259201);
    // The copy carries bw_kb 7 along, which is the value expected for relay 2 below.
    measured_bw_line_t newer = old;
    memcpy(newer.node_id, net->relays[2]->identity_digest, DIGEST_LEN);
    dirserv_cache_measured_bw(&newer, now - 259199);
    const std::string path = write("bw", std::to_string(now) + "\nnode_id=$" + hex(0) + " bw=3\n");
    ASSERT_EQ(0, dirserv_read_measured_bandwidths(path.c_str(), nullptr));
    EXPECT_EQ(3, cached(0));
    EXPECT_EQ(-1, cached(1));
    EXPECT_EQ(7, cached(2));
    /* A newer file replaces an older value. */
    dirserv_cache_measured_bw(&newer, now);
    newer.bw_kb = 8;
    // The call before moved the value's time up to now. The same time again doesn't replace it, so
    // 8 is ignored here and taken at now + 1.
    dirserv_cache_measured_bw(&newer, now);
    EXPECT_EQ(7, cached(2));
    dirserv_cache_measured_bw(&newer, now + 1);
    EXPECT_EQ(8, cached(2));
}

/* Shutdown forgets the measurements with the rest of the authority's state. */
TEST_F(DirservVote, FreeAllEmptiesTheMeasurementCache)
{
    measured_bw_line_t line = {};
    memcpy(line.node_id, net->relays[0]->identity_digest, DIGEST_LEN);
    line.bw_kb = 5;
    dirserv_cache_measured_bw(&line, now);
    // Without this check an insertion that did nothing would let the zero below pass.
    ASSERT_EQ(1, dirserv_get_measured_bw_cache_size());
    // TearDown clears the cache once more after this, so clearing has to work on state that is
    // already freed.
    dirserv_free_all();
    EXPECT_EQ(0, dirserv_get_measured_bw_cache_size());
    EXPECT_FALSE(dirserv_has_measured_bw(net->relays[0]->identity_digest));
}

TEST_F(DirservVote, GuardFractionFile)
{
    char written[ISO_TIME_LEN + 1];
    format_iso_time(written, now - 100);
    // The warnings below name lines of this text: 1 to 6 are good, 7 to 13 each have one defect.
    // The first n-inputs line means 24 consensuses over 2 days, and the words behind the numbers
    // are ignored.
    const std::string path = write(
        "gf", std::string("guardfraction-file-version 1\nwritten-at ") + written +
                  "\nn-inputs 24 2 and more\n" + "guard-seen " + hex(0) + " 40 10\n" +
                  "guard-seen " + hex(1) + " 100 10\n" + "guard-seen " + hex(3) + " 0 1\n" +
                  "guard-seen " + hex(2) + " 101 1\n" + "guard-seen ZZ 1 1\n" + "guard-seen " +
                  hex(2) + " 5\n" + "n-inputs 5\n" + "n-inputs x 5\n" + "strange-key 1\n" + "n-inputs 5 y\n");
    make_entries({1, 2, 0});
    log_capture logs;
    // The result counts parsed nodes, relays 0, 1 and 3. Relay 3 has no entry, which is why the
    // log speaks of 2 applied. Percentages of 0 and 100 are both accepted, 101 is not.
    EXPECT_EQ(3, dirserv_read_guardfraction_file(path.c_str(), entry_list));
    expect_sorted_by_identity(entry_list);
    EXPECT_TRUE(entry_of(0)->status.has_guardfraction);
    EXPECT_EQ(40u, entry_of(0)->status.guardfraction_percentage);
    EXPECT_EQ(100u, entry_of(1)->status.guardfraction_percentage);
    EXPECT_FALSE(entry_of(2)->status.has_guardfraction);
    const char *warnings[] = {
        "Guardfraction:7: wrong percentage '101'", "Guardfraction:8: bad digest 'ZZ'",
        "Guardfraction:9: bad line '",             "Guardfraction:10: incomplete line '5'",
        "Guardfraction:11: unparseable consensus 'x'", "Unknown guardfraction line 12 (",
        "Guardfraction:13: unparseable days 'y'",
    };
    for (const char *w : warnings)
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, w)) << w;
    // Still 24 and 2: the broken n-inputs lines further down don't disturb the figures of the good
    // one.
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_ALL_DOMAINS,
                            "Successfully parsed guardfraction file with 24 consensuses over 2 "
                            "days. Parsed 3 nodes and applied 2 of them."));
    // Without a list the file is parsed in full and gives the same count, but there is nothing to
    // apply it to.
    EXPECT_EQ(3, dirserv_read_guardfraction_file(path.c_str(), nullptr));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_ALL_DOMAINS, "applied 0 of them (no routerstatus provided)."));
}

TEST_F(DirservVote, GuardFractionFileRefusedAsAWhole)
{
    char old[ISO_TIME_LEN + 1];
    format_iso_time(old, now - 604801);
    const std::string seen = "guard-seen " + hex(0) + " 40 10\n";
    // A version that isn't a number or doesn't fit is reported as 0, while -1 is read as a number
    // and reported as such. The old date is one second over a week: 7 * 86400 = 604800.
    const struct {
        std::string text;
        std::string warning;
    } cases[] = {
        {seen + "guardfraction-file-version 2\n", "Got unknown guardfraction version 2."},
        {seen + "guardfraction-file-version one\n", "Got unknown guardfraction version 0."},
        {seen + "guardfraction-file-version -1\n", "Got unknown guardfraction version -1."},
        {seen + "guardfraction-file-version 99999999999\n", "Got unknown guardfraction version 0."},
        /* The operator's own file: the value as written, unquoted. */
        {seen + "written-at yesterday\n", "Guardfraction:2: Bad date 'yesterday'. Ignoring"},
        {seen + "written-at " + old + "\n",
         "Guardfraction:2: was written very long ago '" + std::string(old) + "'"},
    };
    for (const auto &c : cases) {
        // Each round starts with a fresh entry, so that the 40 checked below can only come from
        // this round's file. The list itself is kept for TearDown.
        SMARTLIST_FOREACH(entry_list, vote_routerstatus_t *, vrs, mox_free(vrs));
        smartlist_clear(entry_list);
        make_entries({0});
        log_capture logs;
        const std::string path = write("gf", c.text);
        EXPECT_EQ(-1, dirserv_read_guardfraction_file(path.c_str(), entry_list)) << c.text;
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, c.warning)) << c.text;
        /* What came before the failing line stays. */
        EXPECT_EQ(40u, entry_of(0)->status.guardfraction_percentage) << c.text;
    }
    log_capture logs;
    EXPECT_EQ(-1, dirserv_read_guardfraction_file(dir->file("none").c_str(), nullptr));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, "Cannot open guardfraction file '"));
}

TEST_F(DirservVote, VersionsList)
{
    config_line_t *lines = nullptr;
    ASSERT_EQ(0, config_get_lines("A 1.0.2, 0.2.4.8,,1.0.2\nB 0.3.0 , 0.2.4.8\n", &lines, 0));
    char *list = format_versions_list(lines);
    EXPECT_STREQ("0.2.4.8,0.3.0,1.0.2", list);
    mox_free(list);
    config_free_lines(lines);
    // No lines give an empty string and not null, and it still belongs to the caller.
    list = format_versions_list(nullptr);
    EXPECT_STREQ("", list);
    mox_free(list);
}

TEST_F(DirservVote, SybilOrdering)
{
    /* Hand-made descriptors: only the address, identity and bandwidth matter here. */
    routerinfo_t r[5] = {};
    // Each row differs from its rivals in the one thing that decides: the address, then being an
    // authority, then bandwidth, then identity. The authority has the lowest bandwidth, so its
    // first place can't come from speed.
    const struct {
        uint32_t addr;
        const char *identity; /* 20 bytes, or null for the first authority's */
        uint32_t bw;
    } facts[] = {
        {0x0a000002, "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01", 1000},
        {0x0a000001, "\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09\x09", 1000},
        {0x0a000001, "\x05\x05\x05\x05\x05\x05\x05\x05\x05\x05\x05\x05\x05\x05\x05\x05\x05\x05\x05\x05", 1000},
        {0x0a000001, "\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07\x07", 5000},
        {0x0a000001, nullptr, 10},
    };
    smartlist_t *sl = smartlist_new();
    for (size_t i = 0; i < 5; ++i) {
        r[i].addr = facts[i].addr;
        memcpy(r[i].cache_info.identity_digest,
               facts[i].identity ? facts[i].identity : net->auths[0]->signing_key_digest, DIGEST_LEN);
        // Rate and capacity are set alike, so the router's bandwidth is the same whichever of the
        // two limits it.
        r[i].bandwidthrate = r[i].bandwidthcapacity = facts[i].bw * 1000;
        // The list borrows pointers into the local array, so only the list is freed at the end.
        smartlist_add(sl, &r[i]);
    }
    smartlist_sort(sl, compare_routerinfo_by_ip_and_bw_);
    /* The authority first at its address, then the fastest, then by identity; the higher
     * address last. */
    const routerinfo_t *want[] = {&r[4], &r[3], &r[2], &r[1], &r[0]};
    // Subtracting r turns the pointers into array positions, so a failure shows which router stood
    // where.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(want[i] - r, static_cast<routerinfo_t *>(smartlist_get(sl, i)) - r) << i;
    smartlist_free(sl);
}

/* The vote of the first authority over the shared network's relays. */
class DirservVoteObject : public DirservVote
{
  protected:
    authority_cert_t *cert = nullptr;
    // time_of_process_start is global to the test program; the old value is kept here so that
    // later tests find it unchanged.
    time_t saved_start = 0;
    void SetUp() override
    {
        DirservVote::SetUp();
        // A fatal assertion inside a helper leaves only that helper; the wrapper stops SetUp as
        // well, so the rest doesn't run without a consensus.
        ASSERT_NO_FATAL_FAILURE(install_consensus(FLAV_NS));
        ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
        cert = authority_cert_parse_from_string(net->auths[0]->cert.c_str(), nullptr);
        ASSERT_NE(nullptr, cert);
        or_options_t *o = get_options_mutable();
        // The options own their strings, so the old one is freed and the new one has to be a heap
        // copy.
        mox_free(o->Nickname);
        o->Nickname = mox_strdup("auth0");
        mox_free(o->Address);
        o->Address = mox_strdup("192.0.2.5");
        o->ContactInfo = mox_strdup("ops@example.com");
        // Out of order and with two blanks; the vote must show "a=1 b=2".
        o->ConsensusParams = mox_strdup("b=2  a=1");
        o->AuthDirListBadExits = 1;
        o->VersioningAuthoritativeDir = 1;
        ASSERT_EQ(0, config_get_lines("RecommendedServerVersions 1.0.1,0.9.0\n",
                                      &o->RecommendedServerVersions, 0));
        // The middle line has an empty digest value and must be missing from the vote, while its
        // neighbours stay.
        ASSERT_EQ(0, config_get_lines("RecommendedPackages p 1.0 https://example.com/p sha256=abc\n"
                                      "RecommendedPackages bad 1.0 https://example.com/p sha256=\n"
                                      "RecommendedPackages q 2.0 https://example.com/q a=b c=d\n",
                                      &o->RecommendedPackages, 0));
        // With no learning time, the 60 seconds of uptime set below are enough for the authority
        // to rely on its reachability results and vote on Running.
        o->TestingAuthDirTimeToLearnReachability = 0;
        // Zero lifts the limits. The relays share one address, so with a limit in force most of a
        // larger network would be voted down as Sybils.
        o->AuthDirMaxServersPerAddr = o->AuthDirMaxServersPerAuthAddr = 0;
        saved_start = time_of_process_start;
        time_of_process_start = now - 60;
    }
    void TearDown() override
    {
        time_of_process_start = saved_start;
        authority_cert_free(cert);
        DirservVote::TearDown();
    }
    /* The vote of an authority that tested every relay as reachable a moment ago. */
    networkstatus_t *vote()
    {
        // Reachability is stamped anew before each vote, so a relay isn't left out of Running for
        // want of a recent test. Relays without a node are passed over.
        for (const auto &r : net->relays) {
            node_t *node = node_get_mutable_by_id(r->identity_digest);
            if (node)
                node->last_reachable = now;
        }
        // Options are read at the time of the call, so a test changes them first. The result
        // belongs to the caller, who frees it with networkstatus_vote_free().
        return dirserv_generate_networkstatus_vote_obj(net->auths[0]->signing, cert);
    }
    static std::string joined(const smartlist_t *sl)
    {
        char *s = smartlist_join_strings(sl, " ", 0, nullptr);
        std::string out = s;
        mox_free(s);
        return out;
    }
};

TEST_F(DirservVoteObject, VoteOverTheRouterList)
{
    networkstatus_t *v = vote();
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(NS_TYPE_VOTE, v->type);
    EXPECT_EQ(now, v->published);
    EXPECT_GT(v->valid_after, now);
    // The intervals are an hour until the next consensus and three hours of validity, with 300
    // seconds each for voting and for distribution.
    EXPECT_EQ(v->valid_after + 3600, v->fresh_until);
    EXPECT_EQ(v->valid_after + 3 * 3600, v->valid_until);
    EXPECT_EQ(300, v->vote_seconds);
    EXPECT_EQ(300, v->dist_seconds);
    EXPECT_EQ("Authority BadExit Exit Fast Guard HSDir Running Stable V2Dir Valid",
              joined(v->known_flags));
    EXPECT_EQ("a=1 b=2", joined(v->net_params));
    EXPECT_EQ("p 1.0 https://example.com/p sha256=abc q 2.0 https://example.com/q a=b c=d",
              joined(v->package_lines));
    // The configured "1.0.1,0.9.0" comes out in version order. No client versions were configured,
    // which gives an empty string and not null.
    EXPECT_STREQ("0.9.0,1.0.1", v->server_versions);
    EXPECT_STREQ("", v->client_versions);
    ASSERT_EQ(1, smartlist_len(v->voters));
    const auto *voter = static_cast<const networkstatus_voter_info_t *>(smartlist_get(v->voters, 0));
    EXPECT_STREQ("auth0", voter->nickname);
    EXPECT_EQ(0, memcmp(net->auths[0]->identity_digest, voter->identity_digest, DIGEST_LEN));
    EXPECT_STREQ("192.0.2.5", voter->address);
    // The same address as the text above in host order: 192 is c0, then 00, 02 and 05.
    EXPECT_EQ(0xc0000205u, voter->addr);
    EXPECT_STREQ("ops@example.com", voter->contact);
    // The vote object is built unsigned, although the signing key is passed in.
    EXPECT_EQ(0, smartlist_len(voter->sigs));

    ASSERT_EQ((int)net->relays.size(), smartlist_len(v->routerstatus_list));
    expect_sorted_by_identity(v->routerstatus_list);
    SMARTLIST_FOREACH_BEGIN (v->routerstatus_list, vote_routerstatus_t *, vrs) {
        EXPECT_STREQ("Mox 1.0.0-alpha-dev", vrs->version);
        EXPECT_TRUE(vrs->status.is_flagged_running);
        EXPECT_TRUE(vrs->status.is_valid);
        EXPECT_FALSE(vrs->has_measured_bw);
        char *text = routerstatus_format_entry(&vrs->status, vrs->version, NS_V3_VOTE, vrs);
        ASSERT_NE(nullptr, text);
        // The version line must be followed directly by the bandwidth line, so both are matched as
        // one piece of text.
        EXPECT_NE(nullptr, strstr(text, "\nv Mox 1.0.0-alpha-dev\nw Bandwidth="));
        EXPECT_NE(nullptr, strstr(text, "\nid ed25519 none\n"));
        mox_free(text);
    }
    SMARTLIST_FOREACH_END(vrs);
    networkstatus_vote_free(v);
}

TEST_F(DirservVoteObject, LearningAndSybils)
{
    /* Still learning reachability: nobody is Running, and the flag is not known. Every relay
     * shares 127.0.0.1 with the authorities: beyond two there, the rest are Sybils. */
    get_options_mutable()->TestingAuthDirTimeToLearnReachability = 3600;
    get_options_mutable()->AuthDirMaxServersPerAddr = 2;
    get_options_mutable()->AuthDirMaxServersPerAuthAddr = 2;
    networkstatus_t *v = vote();
    ASSERT_NE(nullptr, v);
    EXPECT_EQ("Authority BadExit Exit Fast Guard HSDir Stable V2Dir Valid", joined(v->known_flags));
    int valid = 0;
    SMARTLIST_FOREACH_BEGIN (v->routerstatus_list, vote_routerstatus_t *, vrs) {
        EXPECT_FALSE(vrs->status.is_flagged_running);
        // is_valid is 0 or 1, so the sum counts the relays that stayed within the limit of two for
        // the address.
        valid += vrs->status.is_valid;
        if (!vrs->status.is_valid) {
            // Losing validity takes the other flags with it, so a Sybil can't gather weight
            // through Fast, Exit or Stable.
            EXPECT_FALSE(vrs->status.is_fast || vrs->status.is_exit || vrs->status.is_stable);
        }
    }
    SMARTLIST_FOREACH_END(vrs);
    EXPECT_EQ(2, valid);
    networkstatus_vote_free(v);
}

TEST_F(DirservVoteObject, BandwidthFilesChangeTheEntries)
{
    const std::string bw = write("bw", std::to_string(now) + "\nnode_id=$" + hex(0) + " bw=777\n");
    char written[ISO_TIME_LEN + 1];
    format_iso_time(written, now);
    // The last field is "x" on purpose: the percentage must be applied although what follows it
    // isn't a number.
    const std::string gf = write("gf", std::string("written-at ") + written + "\nguard-seen " +
                                           hex(1) + " 40 x\n");
    get_options_mutable()->V3BandwidthsFile = mox_strdup(bw.c_str());
    get_options_mutable()->GuardfractionFile = mox_strdup(gf.c_str());
    networkstatus_t *v = vote();
    ASSERT_NE(nullptr, v);
    // Both files were applied to the entries, and the order by identity must hold after that.
    expect_sorted_by_identity(v->routerstatus_list);
    int measured = 0, fractions = 0;
    SMARTLIST_FOREACH_BEGIN (v->routerstatus_list, vote_routerstatus_t *, vrs) {
        char *text = routerstatus_format_entry(&vrs->status, vrs->version, NS_V3_VOTE, vrs);
        ASSERT_NE(nullptr, text);
        if (!memcmp(vrs->status.identity_digest, net->relays[0]->identity_digest, DIGEST_LEN)) {
            // The blank before and the newline after pin the whole token, so 7770 or a further
            // item on the line would not match.
            EXPECT_NE(nullptr, strstr(text, " Measured=777\n")) << text;
            ++measured;
        }
        if (!memcmp(vrs->status.identity_digest, net->relays[1]->identity_digest, DIGEST_LEN)) {
            EXPECT_NE(nullptr, strstr(text, " GuardFraction=40\n")) << text;
            ++fractions;
        }
        mox_free(text);
    }
    SMARTLIST_FOREACH_END(vrs);
    // Counted so that a relay missing from the vote fails the test, as the checks inside the loop
    // would simply not run for it.
    EXPECT_EQ(1, measured);
    EXPECT_EQ(1, fractions);
    EXPECT_EQ(1, dirserv_get_routers_with_measured_bw());
    networkstatus_vote_free(v);

    /* Without the option the measurements are forgotten. */
    mox_free(get_options_mutable()->V3BandwidthsFile);
    v = vote();
    ASSERT_NE(nullptr, v);
    // The test doesn't clear the cache itself; making a vote with the option unset has to do it,
    // or old measurements would go on shaping later votes.
    EXPECT_EQ(0, dirserv_get_measured_bw_cache_size());
    SMARTLIST_FOREACH(v->routerstatus_list, vote_routerstatus_t *, vrs,
                      EXPECT_FALSE(vrs->has_measured_bw));
    networkstatus_vote_free(v);
}

TEST_F(DirservVoteObject, NoVoteWithoutAnAddress)
{
    mox_free(get_options_mutable()->Address);
    // A well-formed but private address: it reads without trouble and still can't be published as
    // the authority's own.
    get_options_mutable()->Address = mox_strdup("10.0.0.1");
    log_capture logs;
    // A configuration that can't give an address yields null and a warning, which the caller must
    // handle; a missing key or certificate ends the process instead.
    EXPECT_EQ(nullptr, vote());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, "Couldn't resolve my hostname"));
}

/* The key and the certificate are the caller's to have: without either there is no vote to
 * make, and asking for one is a bug. */
TEST_F(DirservVoteObject, KeyAndCertificateAreRequired)
{
    // EXPECT_DEATH runs the call in a child process, so the failed assertion ends only the child
    // and the second check can follow. Each call leaves out one argument, so the message shows
    // which one was missed.
    EXPECT_DEATH((void)dirserv_generate_networkstatus_vote_obj(net->auths[0]->signing, nullptr),
                 "Assertion cert failed");
    EXPECT_DEATH((void)dirserv_generate_networkstatus_vote_obj(nullptr, cert),
                 "Assertion private_key failed");
}

} // namespace
