/*
 * These tests check which documents a process asks the directories for, how it groups them into
 * requests, and when it holds back. A test sets the global options, supplies digests directly or
 * through a consensus, runs an update or launch call, and then decodes the recorded requests to
 * compare them with what was wanted. The options, the request record, the time of the last launch
 * and the fake open connections are shared state. Before a launch that must not depend on an
 * earlier one, the download state therefore has to be reset and the record cleared.
 */
#include "or/nodelist/desc_download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_format.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/directory/directory.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "support/dir_fixtures.h"
#include "support/test_network.h"
#include "or/circuit/circuit_st.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "or/directory/dir_purpose_st.h"

namespace
{

class DescDownload : public DirTest
{
  protected:
    void SetUp() override
    {
        DirTest::SetUp();
        // This reset also forgets the last launch. Without it, a small batch could be held back
        // because an earlier test had just launched one.
        router_reset_descriptor_download_failures();
        directory_clear_recorded_requests();
        /* Not too idle to fetch, though the process has built no circuits. */
        get_options_mutable()->FetchUselessDescriptors = 1;
        /* The authorities serve no microdescriptors; a fallback serves everything. */
        char id[DIGEST_LEN];
        memset(id, 0xfb, sizeof(id));
        mox_addr_t a;
        // The address is in host byte order: 0x7f000001 is 127.0.0.1.
        mox_addr_from_ipv4h(&a, 0x7f000001);
        dir_server_add(fallback_dir_server_new(&a, 7100, 7101, nullptr, id, 1.0));
    }
    void TearDown() override
    {
        // The fake connections go first, so that one left open by a failed test cannot make the
        // next test's digests look pending.
        fake_dir_conns_free_all();
        directory_clear_recorded_requests();
        DirTest::TearDown();
    }
    /* The digests named by a recorded "d/...z" resource, decoded. */
    static std::vector<std::string> digests_of(const std::string &resource, bool microdesc)
    {
        // Both checks are non-fatal, so decoding goes on after a mismatch. The resource needs at
        // least two characters, since substr throws when it starts past the end.
        EXPECT_EQ(0, resource.compare(0, 2, "d/"));
        EXPECT_EQ(".z", resource.substr(resource.size() - 2));
        std::vector<std::string> out;
        smartlist_t *sl = smartlist_new();
        // Microdescriptors are named by 32-byte digests in base64, router descriptors by 20-byte
        // digests in hexadecimal. A wrong flag would make the splitter misread the names.
        const int flags = microdesc ? SPLIT_DECODE_BASE64 | SPLIT_DIGEST256 : SPLIT_DECODE_HEX;
        EXPECT_EQ(0, dir_split_resource_into_fingerprints(resource.c_str() + 2, sl, nullptr, flags));
        for (char *d : smartlist_items<char>(sl)) {
            // The length is passed explicitly because a digest is binary and may hold a zero byte,
            // at which a C string would end. The string is a copy, so the decoded element can be
            // freed at once.
            out.emplace_back(d, microdesc ? DIGEST256_LEN : DIGEST_LEN);
            mox_free(d);
        }
        smartlist_free(sl);
        return out;
    }
    /* A cache, which keeps descriptors that the consensus does not list as old ones, is given a
     * later descriptor of relay 0 (with an ed25519 certificate when with_ed); once a consensus
     * lists it, it becomes current again instead of being fetched. */
    void readmit_old_descriptor(bool with_ed)
    {
        get_options_mutable()->DirPort_set = 1;
        install_consensus(FLAV_NS);
        ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
        /* A later descriptor of relay 0, not listed yet: kept as an old one. */
        doc_relay &r0 = *net->relays[0];
        // The publication time is raised by 60 seconds only while the text is made and signed,
        // which gives it a different digest. It is then put back, so that the shared relay again
        // matches its first descriptor.
        const time_t published = r0.published;
        r0.published += 60;
        const std::string newer = doc_sign_router(r0, doc_router_lines(r0, with_ed), with_ed);
        r0.published = published;
        // The count of 0 says that nothing became current. The checks below tell this from a plain
        // rejection: the text can be found by its digest, while the relay's current descriptor is
        // still another one.
        EXPECT_EQ(0, download_descriptors(newer));
        const doc_entry listed = doc_entry_for(r0, newer);
        ASSERT_NE(nullptr, router_get_by_descriptor_digest(listed.descriptor_digest));
        EXPECT_NE(
            0,
            memcmp(router_get_by_id_digest(r0.identity_digest)->cache_info.signed_descriptor_digest,
                   listed.descriptor_digest, DIGEST_LEN));

        /* The next consensus lists it. */
        std::vector<doc_entry> es = net->entries(FLAV_NS);
        // Only relay 0's entry gets the new digest. The others keep theirs, so the two consensuses
        // name the same descriptors for every other relay.
        for (auto &e : es)
            if (!memcmp(e.identity, r0.identity_digest, DIGEST_LEN))
                memcpy(e.descriptor_digest, listed.descriptor_digest, DIGEST_LEN);
        // The clock moves to one minute past the 3600 seconds given to the new consensus's header,
        // before that consensus is installed.
        update_approx_time(net->t0 + 3600 + 60);
        ASSERT_EQ(0, networkstatus_set_current_consensus(
                         net->consensus_over(net->header(FLAV_NS, 3600), es, {}).c_str(), "ns", 0));
        // Without this reset the absence of a request would prove little, since a single missing
        // descriptor could simply be waiting for the interval.
        router_reset_descriptor_download_failures();
        directory_clear_recorded_requests();
        update_router_descriptor_downloads(approx_time());
        const routerinfo_t *current = router_get_by_id_digest(r0.identity_digest);
        EXPECT_EQ(0, memcmp(current->cache_info.signed_descriptor_digest, listed.descriptor_digest,
                            DIGEST_LEN));
        EXPECT_EQ(with_ed, current->cache_info.signing_key_cert != nullptr);
        // Requests for other digests are allowed, and so are none at all. Only the digest of the
        // readmitted descriptor must not appear.
        for (const auto &req : recorded_requests())
            for (const auto &d : digests_of(req.resource, false))
                EXPECT_NE(0, memcmp(d.data(), listed.descriptor_digest, DIGEST_LEN));
        get_options_mutable()->DirPort_set = 0;
    }
};

TEST_F(DescDownload, RequestsAreSplitByTheLimits)
{
    struct {
        int n;
        bool microdesc;
        bool public_relay; /* else a client, whose requests are tunnelled */
        // Digests expected in each request, in launch order. A client spreads 1000 over three
        // requests: a third rounded up is 334, which leaves 332 for the last. For 10 the share is
        // 4, hence 4, 4 and 2. For 1600 the share would be 534, but a request stops at 500, so a
        // fourth carries the remaining 100. A relay fills each request to 96 descriptors (10 times
        // 96, then 40) or 90 microdescriptors (11 times 90, then 10).
        std::vector<int> sizes;
    } cases[] = {
        {10, false, false, {4, 4, 2}},
        {2, false, false, {2}},
        {1000, false, true, {96, 96, 96, 96, 96, 96, 96, 96, 96, 96, 40}},
        {1000, false, false, {334, 334, 332}},
        {1000, true, true, {90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 90, 10}},
        {1000, true, false, {334, 334, 332}},
        {1600, true, false, {500, 500, 500, 100}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << (c.microdesc ? " microdescs" : " descs")
                                          << (c.public_relay ? " at a relay" : " at a client"));
        or_options_t *o = get_options_mutable();
        o->ORPort_set = c.public_relay;
        o->FetchDirInfoEarly = c.public_relay; /* no address look-up for the relay */
        // The cases run at the same clock time, so each needs a fresh start: the case of 2
        // digests, coming right after a launch of 10, would otherwise wait.
        router_reset_descriptor_download_failures();
        directory_clear_recorded_requests();
        const size_t len = c.microdesc ? DIGEST256_LEN : DIGEST_LEN;
        std::vector<std::string> digests((size_t)c.n);
        smartlist_t *sl = smartlist_new();
        // The list holds pointers into these strings and not copies. The vector must therefore not
        // be resized or sorted until the launch is over and the list is freed.
        for (auto &d : digests) {
            d.resize(len);
            crypto_rand(d.data(), len);
            smartlist_add(sl, d.data());
        }
        launch_descriptor_downloads(
            c.microdesc ? DIR_PURPOSE_FETCH_MICRODESC : DIR_PURPOSE_FETCH_SERVERDESC, sl, nullptr,
            approx_time());
        smartlist_free(sl);

        const auto reqs = recorded_requests();
        // This has to be fatal, because the loop below uses the request's index to read the
        // expected sizes.
        ASSERT_EQ(c.sizes.size(), reqs.size());
        std::vector<std::string> asked;
        for (size_t i = 0; i < reqs.size(); ++i) {
            EXPECT_EQ(c.microdesc ? DIR_PURPOSE_FETCH_MICRODESC : DIR_PURPOSE_FETCH_SERVERDESC,
                      reqs[i].purpose);
            const auto ds = digests_of(reqs[i].resource, c.microdesc);
            EXPECT_EQ((size_t)c.sizes[i], ds.size());
            /* Hexadecimal digests are joined by "+", base64 ones by "-". */
            EXPECT_EQ(ds.size() - 1, (size_t)std::count(reqs[i].resource.begin(),
                                                        reqs[i].resource.end(),
                                                        c.microdesc ? '-' : '+'));
            // The digests are joined in request order and left unsorted, so the final comparison
            // also proves the order across request boundaries, and that nothing is lost or
            // repeated.
            asked.insert(asked.end(), ds.begin(), ds.end());
        }
        /* Every digest once, in byte order. */
        std::sort(digests.begin(), digests.end());
        EXPECT_EQ(digests, asked);
    }
    get_options_mutable()->ORPort_set = 0;
}

// The steps form one sequence and depend on each other: each is judged by the time of the last
// launch. Step two launches nothing, so it does not restart the wait. Step three launches at now +
// 2, so 15 digests are still held back one second before now + 2 + interval and go out exactly
// then. Sixteen go at once, fifteen do not.
TEST_F(DescDownload, SmallBatchesWaitForTheInterval)
{
    const time_t now = approx_time();
    const int interval = get_options()->TestingClientMaxIntervalWithoutRequest;
    struct {
        int n;
        time_t at;
        size_t n_requests;
    } steps[] = {
        {10, now, 3},                 /* nothing launched before */
        {10, now + 1, 0},             /* too soon for a few */
        {16, now + 2, 3},             /* enough to go at once */
        {15, now + 2 + interval - 1, 0},
        {15, now + 2 + interval, 3}, /* waited long enough */
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.n);
        // Only the record is cleared here. Resetting the download state as well would erase the
        // last launch time, and the second and fourth steps would then launch.
        directory_clear_recorded_requests();
        std::vector<std::string> digests((size_t)s.n, std::string(DIGEST_LEN, '\0'));
        smartlist_t *sl = smartlist_new();
        for (auto &d : digests) {
            crypto_rand(d.data(), DIGEST_LEN);
            smartlist_add(sl, d.data());
        }
        launch_descriptor_downloads(DIR_PURPOSE_FETCH_SERVERDESC, sl, nullptr, s.at);
        smartlist_free(sl);
        EXPECT_EQ(s.n_requests, recorded_requests().size());
    }
}

TEST_F(DescDownload, MissingDocumentsOfTheConsensusNotAlreadyPending)
{
    for (consensus_flavor_t flavor : {FLAV_NS, FLAV_MICRODESC}) {
        SCOPED_TRACE(flavor);
        const bool md = flavor == FLAV_MICRODESC;
        get_options_mutable()->UseMicrodescriptors = md;
        install_consensus(flavor);
        router_reset_descriptor_download_failures();
        directory_clear_recorded_requests();
        // The expected digests come from the installed consensus itself, cut to 32 bytes for
        // microdescriptors and 20 for router descriptors.
        std::set<std::string> listed;
        for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(
                 networkstatus_get_latest_consensus_by_flavor(flavor)->routerstatus_list))
            listed.insert(std::string(rs->descriptor_digest, md ? DIGEST256_LEN : DIGEST_LEN));

        update_all_descriptor_downloads(approx_time());
        auto reqs = recorded_requests();
        ASSERT_EQ(2u, reqs.size()); /* six digests, at least four a request */
        std::set<std::string> asked;
        for (const auto &r : reqs)
            for (const auto &d : digests_of(r.resource, md))
                asked.insert(d);
        EXPECT_EQ(listed, asked);

        /* With the first request still open, only the rest is asked for again. */
        fake_dir_conn_add(md ? DIR_PURPOSE_FETCH_MICRODESC : DIR_PURPOSE_FETCH_SERVERDESC,
                          reqs[0].resource.c_str());
        const size_t n_first = digests_of(reqs[0].resource, md).size();
        // The two digests left over are too few to go before the interval has passed, so the wait
        // caused by the first launch has to be forgotten.
        router_reset_descriptor_download_failures();
        directory_clear_recorded_requests();
        update_all_descriptor_downloads(approx_time());
        reqs = recorded_requests();
        size_t n = 0;
        for (const auto &r : reqs)
            n += digests_of(r.resource, md).size();
        // Of the six listed digests the first request holds four, so two must be asked for again.
        EXPECT_EQ(listed.size() - n_first, n);
        // The connection, the consensus and the nodes are dropped, so that the second flavor
        // starts with nothing pending and nothing known from the first.
        fake_dir_conns_free_all();
        networkstatus_free_all();
        nodelist_free_all();
    }
}

TEST_F(DescDownload, DescriptorHeldAsOldIsMadeCurrentInsteadOfFetched)
{
    readmit_old_descriptor(false);
}

/* The re-parsed descriptor's own certificate gives way to the stored one, which travels with the
 * stored text: LeakSanitizer sees the one given way freed. */
TEST_F(DescDownload, OldDescriptorWithCertificateIsMadeCurrentWithoutLeaks)
{
    readmit_old_descriptor(true);
}

TEST_F(DescDownload, ExtraInfoDocumentsNamedByTheDescriptors)
{
    get_options_mutable()->DownloadExtraInfo = 1;
    /* An authority that serves extra-info documents. */
    char id[DIGEST_LEN], v3[DIGEST_LEN];
    memset(id, 0xe1, sizeof(id));
    memset(v3, 0xe2, sizeof(v3));
    // The type is a set of bits. EXTRAINFO_DIRINFO is what marks this server as a source of
    // extra-info documents.
    dir_server_add(trusted_dir_server_new("eiauth", "127.0.0.1", 7200, 7201, nullptr, id, v3,
                                          (dirinfo_type_t)(V3_DIRINFO | EXTRAINFO_DIRINFO), 1.0));
    install_consensus(FLAV_NS);
    ASSERT_EQ((int)net->relays.size(), download_descriptors(net->all_descriptors()));
    ASSERT_TRUE(router_have_minimum_dir_info());
    // What should be fetched is read from the stored descriptors, each of which names its
    // extra-info document by digest.
    std::set<std::string> named;
    for (const routerinfo_t *ri : smartlist_items<const routerinfo_t>(router_get_routerlist()->routers))
        named.insert(std::string(ri->cache_info.extra_info_digest, DIGEST_LEN));
    directory_clear_recorded_requests();
    update_extrainfo_downloads(approx_time());
    auto reqs = recorded_requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(DIR_PURPOSE_FETCH_EXTRAINFO, reqs[0].purpose);
    const auto asked = digests_of(reqs[0].resource, false);
    EXPECT_EQ(named, std::set<std::string>(asked.begin(), asked.end()));

    /* On their way: not asked for again; once stored: not either. */
    fake_dir_conn_add(DIR_PURPOSE_FETCH_EXTRAINFO, reqs[0].resource.c_str());
    directory_clear_recorded_requests();
    update_extrainfo_downloads(approx_time());
    EXPECT_TRUE(recorded_requests().empty());
    // The open request is removed before the documents are stored, so the last check rests on the
    // stored documents alone.
    fake_dir_conns_free_all();
    router_load_extrainfo_from_string(net->all_extrainfos().c_str(), nullptr, SAVED_NOWHERE,
                                      nullptr, 0);
    update_extrainfo_downloads(approx_time());
    EXPECT_TRUE(recorded_requests().empty());
    get_options_mutable()->DownloadExtraInfo = 0;
}

} // namespace
