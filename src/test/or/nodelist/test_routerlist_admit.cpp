/*
 * Checks the rules by which descriptors and extra-info documents enter the router list, and how
 * they leave it again. A test builds signed text for a relay, varies its time, contents or signer,
 * and compares the verdict and message with the expected ones; after some refusals it also looks
 * at whether an old copy was kept or the download given up. An installed consensus carries great
 * weight, since it names the exact descriptor digests that may become current. A record offered
 * for admission belongs to the list whatever the verdict, so the text is parsed anew for another
 * attempt.
 */
#include "or/nodelist/routerlist_admit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/binascii.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/download_status_st.h"
#include "or/nodelist/extrainfo_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerparse.h"
#include "or/nodelist/sigcommon.h"
#include "or/nodelist/signed_descriptor_st.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace
{

std::string descriptor_text(doc_relay &r, time_t published)
{
    const time_t saved = r.published;
    r.published = published;
    const std::string text = doc_router_descriptor(r, false);
    r.published = saved;
    return text;
}

// The caller owns the result until it is handed to the list, and gets null after a recorded
// failure if the text does not parse.
routerinfo_t *parse(const std::string &text)
{
    routerinfo_t *ri =
        router_parse_entry_from_string(text.c_str(), nullptr, 1, 0, nullptr, nullptr);
    EXPECT_NE(nullptr, ri);
    return ri;
}

std::string hex(const char *d)
{
    char buf[HEX_DIGEST_LEN + 1];
    base16_encode(buf, sizeof(buf), d, DIGEST_LEN);
    return buf;
}

class Admit : public DirTest
{
  protected:
    void be_a_cache(int yes) { get_options_mutable()->BridgeRelay = yes; }
    // Parses a fresh record, offers it and checks the whole list for consistency, so that a
    // refused descriptor must leave the structures intact just as an accepted one does. The record
    // is not freed here after a refusal.
    was_router_added_t add(const std::string &text, int from_cache, int from_fetch,
                           const char **msg_out = nullptr)
    {
        const char *msg = nullptr;
        const was_router_added_t r =
            router_add_to_routerlist(parse(text), &msg, from_cache, from_fetch);
        if (msg_out)
            *msg_out = msg;
        routerlist_assert_ok(router_get_routerlist());
        return r;
    }
};

TEST_F(Admit, SameDescriptorTwiceIsNotNew)
{
    install_consensus(FLAV_NS);
    const char *msg = nullptr;
    EXPECT_EQ(ROUTER_ADDED_SUCCESSFULLY, add(net->descriptors[0], 0, 1));
    // The second call parses a separate record, so the duplicate is recognised by its digest, not
    // by its address.
    EXPECT_EQ(ROUTER_IS_ALREADY_KNOWN, add(net->descriptors[0], 0, 1, &msg));
    EXPECT_STREQ("Router descriptor was not new.", msg);
    EXPECT_EQ(1, smartlist_len(router_get_routerlist()->routers));
}

TEST_F(Admit, UnreferencedFetchIsAnOldCopyOnACacheOnly)
{
    install_consensus(FLAV_NS);
    const std::string newer = descriptor_text(*net->relays[0], net->t0 - 60);
    for (int cache : {1, 0}) {
        be_a_cache(cache);
        const char *msg = nullptr;
        EXPECT_EQ(ROUTER_NOT_IN_CONSENSUS_OR_NETWORKSTATUS, add(newer, 0, 1, &msg));
        EXPECT_STREQ("Router descriptor is not referenced by any network-status.", msg);
        // The refusal still stores the descriptor as an old copy on a cache, so the expected count
        // is the value of cache itself.
        EXPECT_EQ(cache, smartlist_len(router_get_routerlist()->old_routers));
        EXPECT_EQ(nullptr, router_get_by_id_digest(net->relays[0]->identity_digest));
        // The wipe takes the authorities, certificates and consensus with it. They are restored in
        // this order because certificates are accepted for known authorities and a consensus is
        // checked against the certificates.
        test_network_forget_everything();
        net->register_authorities();
        ASSERT_EQ(0,
                  trusted_dirs_load_certs_from_string(net->certs().c_str(), CERT_SOURCE_STORE, 0));
        install_consensus(FLAV_NS);
    }
}

TEST_F(Admit, TheConsensusDecidesOverPublicationTime)
{
    install_consensus(FLAV_NS);
    doc_relay &r = *net->relays[1];
    const std::string newer = descriptor_text(r, net->t0 - 60);
    /* Not listed: a newer one is kept only as an old copy, never as the current one. */
    const char *msg = nullptr;
    // With from_fetch at 0 the verdict differs from the one for an unlisted descriptor that was
    // fetched.
    EXPECT_EQ(ROUTER_NOT_IN_CONSENSUS, add(newer, 0, 0, &msg));
    EXPECT_STREQ("Skipping router descriptor: not in consensus.", msg);
    EXPECT_EQ(ROUTER_ADDED_SUCCESSFULLY, add(net->descriptors[1], 0, 1));
    /* A consensus listing an older one makes the older one replace the current one. */
    const std::string older = descriptor_text(r, net->t0 - 7200);
    std::vector<doc_entry> es = net->entries(FLAV_NS);
    // Parsed just to learn its digest. It stays out of the list, so the test frees it, and add()
    // parses the text again.
    routerinfo_t *tmp = parse(older);
    for (auto &e : es) {
        if (!memcmp(e.identity, r.identity_digest, DIGEST_LEN))
            memcpy(e.descriptor_digest, tmp->cache_info.signed_descriptor_digest, DIGEST_LEN);
    }
    routerinfo_free(tmp);
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     net->consensus_over(net->header(FLAV_NS, 60), es, {}).c_str(), "ns", 0));
    // The current descriptor is newer by publication time, yet the listed older one takes its
    // place, as the time checked below confirms.
    EXPECT_EQ(ROUTER_ADDED_SUCCESSFULLY, add(older, 0, 1, &msg));
    /* Only an authority's verdict makes a replaced descriptor valid. */
    EXPECT_STREQ("Invalid server updated. (This dirserver is marking your server as unapproved.)",
                 msg);
    EXPECT_EQ(net->t0 - 7200, router_get_by_id_digest(r.identity_digest)->cache_info.published_on);
}

TEST_F(Admit, CachedDescriptorsOlderThanFiveDaysAreRefused)
{
    doc_relay &r = *net->relays[2];
    const time_t now = approx_time();
    // The limit itself is still accepted: an age one second above the maximum is refused, an age
    // equal to it is not. This test has not installed a consensus at that point, so the age
    // decides.
    const std::string too_old = descriptor_text(r, now - OLD_ROUTER_DESC_MAX_AGE - 1);
    const std::string just_old = descriptor_text(r, now - OLD_ROUTER_DESC_MAX_AGE);
    const char *msg = nullptr;
    EXPECT_EQ(ROUTER_WAS_TOO_OLD, add(too_old, 1, 0, &msg));
    EXPECT_STREQ("Router descriptor was really old.", msg);
    EXPECT_EQ(ROUTER_ADDED_SUCCESSFULLY, add(just_old, 1, 0));
    test_network_forget_everything();
    net->register_authorities();
    ASSERT_EQ(0, trusted_dirs_load_certs_from_string(net->certs().c_str(), CERT_SOURCE_STORE, 0));
    install_consensus(FLAV_NS);
    // With a consensus in place the same cached text is refused for not being listed, rather than
    // for its age.
    EXPECT_EQ(ROUTER_NOT_IN_CONSENSUS, add(too_old, 1, 0));
}

TEST_F(Admit, ExtraInfoCompatibility)
{
    routerinfo_t *ri = parse(net->descriptors[3]);
    const doc_relay &r = *net->relays[3];
    // A member-by-member copy, so its digest and flag can be changed without touching ri, while
    // its pointers still refer to memory that ri owns.
    signed_descriptor_t sd = ri->cache_info;
    // The sign of the result tells the direction: an extra-info one second newer than the
    // descriptor gives -1, one second older gives 1.
    struct {
        time_t published;
        int result;
        const char *msg;
    } cases[] = {
        {r.published, 0, nullptr},
        {r.published + 1, -1, "Extrainfo published time did not match routerdesc"},
        {r.published - 1, 1, "Extrainfo published time did not match routerdesc"},
    };
    doc_relay &mr = *net->relays[3];
    for (const auto &c : cases) {
        const time_t saved = mr.published;
        mr.published = c.published;
        const std::string text = doc_extrainfo(mr, false);
        mr.published = saved;
        extrainfo_t *ei =
            extrainfo_parse_entry_from_string(text.c_str(), nullptr, 1, nullptr, nullptr);
        ASSERT_NE(nullptr, ei);
        // Parsing leaves the signature pending, because the key to check it with is in the
        // descriptor. The compatibility check consumes it, whether the times agree or not.
        ASSERT_NE(nullptr, ei->pending_sig);
        // Making the digests agree leaves the publication time as the sole difference under test.
        // The flag is cleared because the previous row may have set it.
        memcpy(sd.extra_info_digest, ei->cache_info.signed_descriptor_digest, DIGEST_LEN);
        sd.extrainfo_is_bogus = 0;
        const char *msg = nullptr;
        EXPECT_EQ(c.result,
                  routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei, &sd, &msg));
        EXPECT_STREQ(c.msg, msg);
        EXPECT_EQ(c.result != 0, sd.extrainfo_is_bogus);
        EXPECT_EQ(nullptr, ei->pending_sig);
        extrainfo_free(ei);
    }
    /* Signed with another key. */
    const std::string text = doc_extrainfo(mr, false);
    extrainfo_t *ei = extrainfo_parse_entry_from_string(text.c_str(), nullptr, 1, nullptr, nullptr);
    routerinfo_t *other = parse(net->descriptors[0]);
    const char *msg = nullptr;
    // The first check uses up the pending signature against the wrong key, and the failure sticks
    // to ei. The second has the right key but reports the stored verdict, as its slightly
    // different message shows.
    EXPECT_EQ(1, routerinfo_incompatible_with_extrainfo(other->identity_pkey, ei, &sd, &msg));
    EXPECT_STREQ("Extrainfo signature bad, or signed with wrong key", msg);
    EXPECT_EQ(1, routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei, &sd, &msg));
    EXPECT_STREQ("Extrainfo signature was bad, or signed with wrong key.", msg);
    extrainfo_free(ei);
    routerinfo_free(other);
    // These two pointers are shared with ri, so the copy lets go of them before ri is freed.
    sd.signed_descriptor_body = nullptr;
    sd.signing_key_cert = nullptr;
    routerinfo_free(ri);
}

TEST_F(Admit, CosmeticDifferences)
{
    routerinfo_t *a = parse(net->descriptors[4]);
    routerinfo_t *b = parse(net->descriptors[4]);
    // In the first row the uptime should grow by the 3600 seconds between the descriptors; a
    // further 21600 is tolerated and 21601 is not. In the third row 5% of 1000000 is 50000, above
    // 21601, so the same drift passes. Capacity may halve, from 100 to 50, but not fall to 49. The
    // last row has a consistent uptime and fails on its gap of 7201 seconds.
    struct {
        int32_t up1, up2;
        time_t dt;
        uint32_t cap1, cap2;
        int cosmetic;
    } cases[] = {
        {100000, 100000 + 3600 + 21600, 3600, 100, 100, 1},
        {100000, 100000 + 3600 + 21601, 3600, 100, 100, 0},
        {1000000, 1000000 + 3600 + 21601, 3600, 100, 100, 1}, /* 5% of an uptime reaches it */
        {100000, 103600, 3600, 100, 50, 1},
        {100000, 103600, 3600, 100, 49, 0},
        {100000, 107201, 7201, 100, 100, 0},
    };
    for (const auto &c : cases) {
        a->uptime = c.up1;
        b->uptime = c.up2;
        b->cache_info.published_on = a->cache_info.published_on + c.dt;
        a->bandwidthcapacity = c.cap1;
        b->bandwidthcapacity = c.cap2;
        EXPECT_EQ(c.cosmetic, router_differences_are_cosmetic(a, b)) << c.up2 << " " << c.cap2;
        // The verdict must not depend on which descriptor comes first.
        EXPECT_EQ(c.cosmetic, router_differences_are_cosmetic(b, a));
    }
    b->bandwidthcapacity = a->bandwidthcapacity;
    b->uptime = a->uptime;
    b->cache_info.published_on = a->cache_info.published_on;
    // The pointer is cleared after the release so that routerinfo_free does not release it twice.
    // With the other fields equal again, the missing contact alone makes the difference matter.
    mox_free(b->contact_info);
    b->contact_info = nullptr;
    EXPECT_EQ(0, router_differences_are_cosmetic(a, b));
    routerinfo_free(a);
    routerinfo_free(b);
}

TEST_F(Admit, OnlyRequestedDocumentsAreTaken)
{
    install_consensus(FLAV_NS);
    smartlist_t *requested = smartlist_new();
    // The list holds heap copies because the loader takes out the entries it satisfies. The second
    // entry matches no relay and must remain.
    smartlist_add(requested, mox_strdup(net->relays[0]->hex_id().c_str()));
    smartlist_add(requested, mox_strdup(std::string(HEX_DIGEST_LEN, 'F').c_str()));
    log_capture logs;
    EXPECT_EQ(1, router_load_routers_from_string(net->all_descriptors().c_str(), nullptr,
                                                 SAVED_NOWHERE, requested, 0, nullptr));
    EXPECT_EQ((int)net->relays.size() - 1,
              logs.count(LOG_WARN, LD_DIR, "that we never requested. (We asked for: "));
    ASSERT_EQ(1, smartlist_len(requested));
    EXPECT_EQ(std::string(HEX_DIGEST_LEN, 'F'), smartlist_get_as<const char>(requested, 0));

    /* Extra-info documents that were not asked for are dropped too. */
    ASSERT_EQ((int)net->relays.size() - 1,
              router_load_routers_from_string(net->all_descriptors().c_str(), nullptr,
                                              SAVED_NOWHERE, nullptr, 0, nullptr));
    // The load above returned one less than the number of relays because relay 0 was already in
    // the list. Extra-info documents are matched to descriptors, so the descriptors had to be
    // loaded first.
    const routerinfo_t *ri = router_get_by_id_digest(net->relays[1]->identity_digest);
    ASSERT_NE(nullptr, ri);
    // Clearing the list drops just the pointers, so the strings are freed first.
    SMARTLIST_FOREACH(requested, char *, s, mox_free(s));
    smartlist_clear(requested);
    smartlist_add(requested, mox_strdup(hex(ri->cache_info.extra_info_digest).c_str()));
    router_load_extrainfo_from_string(net->all_extrainfos().c_str(), nullptr, SAVED_NOWHERE,
                                      requested, 1);
    EXPECT_EQ(0, smartlist_len(requested));
    EXPECT_EQ(1, digestmap_size(router_get_routerlist()->extra_info_map));
    EXPECT_NE(nullptr, extrainfo_get_by_descriptor_digest(ri->cache_info.extra_info_digest));
    smartlist_free(requested);
}

TEST_F(Admit, UnparseableAndExpiredDescriptorsAreNeverDownloadedAgain)
{
    /* A well-signed descriptor that breaks the grammar, and a consensus that lists it. */
    doc_relay &r = *net->relays[5];
    // The fault goes in before signing, so that the signature is valid and the grammar is the sole
    // reason for refusal. The ten compared characters include the blank, which keeps longer
    // keywords beginning with bandwidth out.
    std::vector<std::string> lines = doc_router_lines(r, false);
    for (auto &l : lines) {
        if (!l.compare(0, 10, "bandwidth "))
            l = "bandwidth lots\n";
    }
    const std::string broken = doc_sign_router(r, lines, false);
    char digest[DIGEST_LEN];
    // Hashed from the raw text, as there will be no parsed record to take the digest from.
    ASSERT_EQ(0, router_get_router_hash(broken.data(), broken.size(), digest));
    std::vector<doc_entry> es = net->entries(FLAV_NS);
    for (auto &e : es) {
        if (!memcmp(e.identity, r.identity_digest, DIGEST_LEN))
            memcpy(e.descriptor_digest, digest, DIGEST_LEN);
    }
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     net->consensus_over(net->header(FLAV_NS), es, {}).c_str(), "ns", 0));
    log_capture logs;
    EXPECT_EQ(0, router_load_routers_from_string(broken.c_str(), nullptr, SAVED_NOWHERE, nullptr, 0,
                                                 nullptr));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_GENERAL, "as unparseable, and therefore undownloadable"));
    // The download status is found through the consensus entry, which is why the consensus had to
    // list the broken descriptor first.
    const download_status_t *dls = router_get_dl_status_by_descriptor_digest(digest);
    ASSERT_NE(nullptr, dls);
    EXPECT_EQ(IMPOSSIBLE_TO_DOWNLOAD, dls->n_download_failures);
    EXPECT_EQ(IMPOSSIBLE_TO_DOWNLOAD, dls->n_download_attempts);

    /* Expired certificates refuse a descriptor for good as well. */
    routerinfo_t *ri = parse(net->descriptors[4]);
    ri->cert_expiration_time = approx_time() - 1;
    const char *msg = nullptr;
    EXPECT_EQ(ROUTER_CERTS_EXPIRED, router_add_to_routerlist(ri, &msg, 0, 1));
    EXPECT_STREQ("Some certs on this router are expired.", msg);
    EXPECT_TRUE(WRA_NEVER_DOWNLOADABLE(ROUTER_CERTS_EXPIRED));
}

TEST_F(Admit, ExpiryKeepsListedAndRecentDescriptorsAndTrimsOldCopies)
{
    be_a_cache(1);
    install_consensus(FLAV_NS);
    routerlist_t *rl = router_get_routerlist();
    doc_relay &r = *net->relays[0];
    /* Five old copies of one relay, a day apart, superseded long ago. */
    for (int i = 1; i <= 5; ++i) {
        const std::string text = descriptor_text(r, net->t0 - i * 86400);
        routerlist_insert_old(rl, parse(text));
    }
    ASSERT_EQ(5, smartlist_len(rl->old_routers));
    // Moving the clock after the insertions makes the copies four to eight days old. The one at
    // index 4 is the oldest, so its listing is what sets it apart.
    update_approx_time(net->t0 + 3 * 86400);
    /* One of them is still listed by a consensus that is valid for a while. */
    smartlist_get_as<signed_descriptor_t>(rl->old_routers, 4)->last_listed_as_valid_until =
        approx_time() + 3600;
    /* A current descriptor ten days old that a consensus lists is kept. */
    routerinfo_t *ancient = parse(descriptor_text(*net->relays[1], net->t0 - 10 * 86400));
    // By the moved clock this descriptor is thirteen days old, so its listing, with 60 seconds
    // left, is what keeps it.
    ancient->cache_info.last_listed_as_valid_until = approx_time() + 60;
    routerlist_insert(rl, ancient);
    routerlist_remove_old_routers();
    EXPECT_EQ(ancient, router_get_by_id_digest(net->relays[1]->identity_digest));
    /* At most two old copies per relay remain, and the listed one is among them. */
    EXPECT_LE(smartlist_len(rl->old_routers), 2);
    bool kept_listed = false;
    // No order is assumed after the trimming; finding one copy with a listing still in force is
    // enough.
    for (const signed_descriptor_t *sd :
         smartlist_items<const signed_descriptor_t>(rl->old_routers))
        kept_listed |= sd->last_listed_as_valid_until > approx_time();
    EXPECT_TRUE(kept_listed);
    routerlist_assert_ok(rl);
}

} // namespace
