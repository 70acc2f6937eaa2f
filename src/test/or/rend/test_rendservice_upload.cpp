/* When a service uploads its descriptor, what it builds and where the texts go. */
#include "or/rend/rendservice_upload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "common/crypto/crypto_rsa.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/directory.h"
#include "or/mainloop/connection.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/rend/rendcache.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice_ip.h"
#include "support/dir_fixtures.h"
#include "support/log_capture.h"
#include "support/rend_service_fixture.h"
#include "support/test_network.h"

namespace
{

// Checks when a service builds and uploads its descriptor and which directories receive it.
// Uploads do not leave the process: they are recorded as directory requests, which the tests
// filter by purpose and count. Most tests install a consensus in which every relay is a directory
// for hidden services, choose a moment within the descriptor's validity period, update the
// descriptor and then upload it. That order matters, as the upload sends what the update left in
// service->desc. The recorded requests are shared, so they are cleared before each step that is
// counted.
class RendServiceUpload : public RendServiceTest
{
  protected:
    void SetUp() override
    {
        RendServiceTest::SetUp();
        or_options_t *o = get_options_mutable();
        // The expected times in this file are built on this period of one hour.
        o->RendPostPeriod = 3600;
        o->PublishHidServDescriptors = 1;
        o->TestingMoxNetwork = 0;
        rend_cache_init();
        // Drops requests recorded by earlier tests, which would otherwise be counted here.
        directory_clear_recorded_requests();
    }
    void TearDown() override
    {
        rend_cache_free_all();
        RendServiceTest::TearDown();
    }
    /* The consensus with every relay an HSDir, with every relay's descriptor or none. */
    void install_hsdirs(bool with_descriptors = true)
    {
        // A failed assertion leaves just this helper, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(0, networkstatus_set_current_consensus(net->hsdir_consensus().c_str(), "ns", 0));
        if (with_descriptors)
            download_except({});
    }
    void download_except(const std::set<std::string> &missing)
    {
        std::string text;
        for (size_t i = 0; i < net->relays.size(); ++i) {
            // Identities are raw bytes that may contain zeros, so the strings are built with an
            // explicit length. descriptors and relays share their index.
            if (!missing.count(std::string(net->relays[i]->identity_digest, DIGEST_LEN)))
                text += net->descriptors[i];
        }
        ASSERT_GT(download_descriptors(text), 0);
    }
    static std::vector<recorded_request> uploads()
    {
        std::vector<recorded_request> out;
        for (const recorded_request &r : recorded_requests())
            if (r.purpose == DIR_PURPOSE_UPLOAD_HSDESC)
                out.push_back(r);
        return out;
    }
    /* A time at which the service's descriptor ids stay current for seconds_left more. */
    time_t time_with_validity(int seconds_left) const
    {
        const time_t base = time(nullptr);
        // The cast keeps a byte of 128 or more from turning negative where char is signed.
        const uint8_t first = static_cast<uint8_t>(service->pk_digest[0]);
        // The first byte of the key digest shifts the start of the service's day. A first byte of
        // 128 shifts it by 43200 seconds.
        const time_t shifted = base + first * 86400 / 256;
        // Goes back to the start of the current period, then forward to the wanted distance from
        // its end. If base is 50000 seconds into the period and 1800 should be left, the result is
        // base + 34600, which is 84600 seconds in. The result may lie before or after the real
        // time.
        return base - shifted % 86400 + (86400 - seconds_left);
    }
    /* The directories responsible for the service's replicas at now. */
    std::set<std::string> responsible_at(time_t now) const
    {
        std::set<std::string> ids;
        // Two replicas with three directories each give up to six identities. The set merges a
        // directory that serves both.
        for (uint8_t replica = 0; replica < 2; ++replica) {
            char desc_id[DIGEST_LEN];
            EXPECT_EQ(0, rend_compute_v2_desc_id(desc_id, service->service_id, nullptr, now,
                                                 replica));
            smartlist_t *out = smartlist_new();
            EXPECT_EQ(0, hid_serv_get_responsible_directories(out, desc_id));
            // The entries are just read and copied from, so the list alone is freed.
            for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(out))
                ids.emplace(rs->identity_digest, DIGEST_LEN);
            smartlist_free(out);
        }
        return ids;
    }
    /* Three points with their circuits of purpose 15, acknowledged. */
    void establish_points()
    {
        // Three established points are enough for an upload, while two are not, as a later test
        // checks.
        for (int i = 0; i < 3; ++i) {
            rend_intro_point_t *ip =
                rend_test_add_point(service, net->relays[i]->identity_digest);
            ip->circuit_established = 1;
            (void)rend_test_intro_circuit(service, ip, CIRCUIT_PURPOSE_S_INTRO);
        }
    }
};

TEST_F(RendServiceUpload, FirstUploadWaitsThenARandomPartBelowTwoPostPeriods)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    const time_t now = time(nullptr);
    for (int testing : {0, 1}) {
        get_options_mutable()->TestingMoxNetwork = testing;
        const time_t delay = testing ? 5 : 30;
        // Starting values outside the expected range, so the first draw replaces both.
        time_t lowest = now + 100000, highest = 0;
        for (int i = 0; i < 40; ++i) {
            // Zero means that no upload is scheduled yet, which makes the next call draw a new
            // time.
            service->next_upload_time = 0;
            rend_consider_service_upload_of(service, now);
            lowest = std::min(lowest, service->next_upload_time);
            highest = std::max(highest, service->next_upload_time);
        }
        EXPECT_GE(lowest, now + delay);
        // The random part stays below two post periods. With the 30-second delay the latest
        // possible time is therefore below now + 7230.
        EXPECT_LT(highest, now + delay + 2 * 3600);
        EXPECT_GT(highest, lowest) << "the random part varies";
    }
    /* Without established points nothing was built or sent. */
    EXPECT_EQ(nullptr, service->desc);
    EXPECT_TRUE(uploads().empty());
}

TEST_F(RendServiceUpload, UploadsOnlyWithEnoughPointsAndWhenDueOrDirtyLongEnough)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    // Ten hours before the change of period, far enough to keep the next period's directories out
    // of this test.
    const time_t now = time_with_validity(36000);
    establish_points();
    struct {
        const char *what;
        int established;
        time_t next_upload;
        // The time at which the descriptor became dirty, or 0 when it is clean.
        time_t dirty;
        bool uploads;
    } cases[] = {
        {"not due, clean", 3, now + 100, 0, false},
        {"due", 3, now - 1, 0, true},
        {"too few established", 2, now - 1, 0, false},
        {"dirty 31 s", 3, now + 100, now - 31, true},
        {"dirty 30 s", 3, now + 100, now - 30, false},
    };
    for (const auto &k : cases) {
        // Marks the first k.established points as acknowledged and the rest as not.
        for (int i = 0; i < 3; ++i)
            smartlist_get_as<rend_intro_point_t>(service->intro_nodes, i)->circuit_established =
                i < k.established;
        service->next_upload_time = k.next_upload;
        service->desc_is_dirty = k.dirty;
        directory_clear_recorded_requests();
        rend_consider_service_upload_of(service, now);
        EXPECT_EQ(k.uploads, !uploads().empty()) << k.what;
        if (k.uploads) {
            EXPECT_EQ(0, service->desc_is_dirty) << k.what;
        }
    }
}

TEST_F(RendServiceUpload, DescriptorListsTheEstablishedPointsOnly)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    const time_t now = time_with_validity(36000);
    establish_points();
    /* A fourth point whose circuit is still building is not listed. */
    rend_intro_point_t *building = rend_test_add_point(service, net->relays[3]->identity_digest);
    (void)rend_test_intro_circuit(service, building, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
    // Pretends that this point was listed in an earlier descriptor, 500 seconds ago.
    smartlist_get_as<rend_intro_point_t>(service->intro_nodes, 0)->time_published = now - 500;
    rend_service_update_descriptor(service, now);
    ASSERT_TRUE(service->desc);
    // The timestamp is rounded down to the full hour, so a time of 7300 would be given as 7200.
    EXPECT_EQ(now - now % 3600, service->desc->timestamp);
    // Bits 2 and 3 stand for protocol versions 2 and 3, together 12.
    EXPECT_EQ((1 << 2) | (1 << 3), service->desc->protocols);
    EXPECT_EQ(3, smartlist_len(service->desc->intro_nodes));
    EXPECT_EQ(0u, building->listed_in_last_desc);
    // An unlisted point keeps -1, so its lifetime does not start before clients can learn about
    // it.
    EXPECT_EQ(-1, building->time_published);
    const rend_intro_point_t *first = smartlist_get_as<rend_intro_point_t>(service->intro_nodes, 0);
    EXPECT_EQ(now - 500, first->time_published) << "the first listing time stays";
    const rend_intro_point_t *second =
        smartlist_get_as<rend_intro_point_t>(service->intro_nodes, 1);
    EXPECT_EQ(1u, second->listed_in_last_desc);
    EXPECT_EQ(now, second->time_published);
}

// Calls the upload directly and without introduction points, as the minimum is applied by the step
// that decides whether to upload.
TEST_F(RendServiceUpload, NextUploadFollowsTheValidityAndTheOverlapPostsBothPeriods)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    struct {
        int seconds_left;
        time_t next_after;
        size_t n_uploads;
    } cases[] = {
        {36000, 3600, 6},     /* hourly */
        {5400, 5400 - 3599, 6}, /* 90 minutes before the change: 30 minutes later */
        {1800, 1801, 12},     /* within the last hour: both periods, then just after the change */
    };
    for (const auto &k : cases) {
        const time_t now = time_with_validity(k.seconds_left);
        rend_service_update_descriptor(service, now);
        directory_clear_recorded_requests();
        EXPECT_EQ(0, rend_service_upload_descriptor_at(service, now));
        EXPECT_EQ(now + k.next_after, service->next_upload_time) << k.seconds_left;
        const std::vector<recorded_request> ups = uploads();
        EXPECT_EQ(k.n_uploads, ups.size()) << k.seconds_left;
        const std::set<std::string> resp = responsible_at(now);
        for (const recorded_request &r : ups) {
            // responsible_at knows the current period only, so the check is left out where the
            // next period's directories are included.
            if (k.n_uploads == 6) {
                EXPECT_TRUE(resp.count(r.server_digest));
            }
        }
        EXPECT_EQ(1, service->desc->all_uploads_performed);
    }
}

TEST_F(RendServiceUpload, ClientAuthorizationDecidesHowManyDescriptors)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    const time_t now = time_with_validity(36000);
    struct {
        rend_auth_type_t type;
        int n_clients;
        size_t n_uploads;
    } cases[] = {
        {REND_BASIC_AUTH, 3, 6},    /* two descriptors, each to three directories */
        {REND_STEALTH_AUTH, 3, 18}, /* two per client */
        {REND_STEALTH_AUTH, 0, 0},
    };
    for (const auto &k : cases) {
        service->auth_type = k.type;
        service->clients = smartlist_new();
        for (int i = 0; i < k.n_clients; ++i) {
            const std::string name = "client" + std::to_string(i);
            smartlist_add(service->clients,
                          rend_test_client_new(name.c_str(), static_cast<char>('a' + i),
                                               k.type == REND_STEALTH_AUTH));
        }
        size_t expected = k.n_uploads;
        for (const rend_authorized_client_t *c :
             smartlist_items<const rend_authorized_client_t>(service->clients)) {
            /* A stealth client's descriptors live by its own key's time period, which may end
             * within the hour: then the next period's pair goes out too. */
            if (!c->client_key)
                continue;
            char digest[DIGEST_LEN];
            ASSERT_EQ(0, crypto_pk_get_digest(c->client_key, digest));
            // The same shift as in time_with_validity, but taken from the client's key, so the
            // service's ten hours say nothing about this client's period.
            const time_t shifted = now + static_cast<uint8_t>(digest[0]) * 86400 / 256;
            if (86400 - shifted % 86400 < 3600)
                expected += 6;
        }
        // The clients have to be in place before this call, as the descriptor is built for them.
        rend_service_update_descriptor(service, now);
        directory_clear_recorded_requests();
        EXPECT_EQ(0, rend_service_upload_descriptor_at(service, now));
        EXPECT_EQ(expected, uploads().size()) << k.type << " " << k.n_clients;
        SMARTLIST_FOREACH(service->clients, rend_authorized_client_t *, c,
                          rend_authorized_client_free_(c));
        smartlist_free(service->clients);
        // Cleared so that nothing later reaches the freed list through the service.
        service->clients = nullptr;
    }
}

TEST_F(RendServiceUpload, NotPublishingStoresTheDescriptorsLocally)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    get_options_mutable()->PublishHidServDescriptors = 0;
    const time_t now = time_with_validity(36000);
    rend_service_update_descriptor(service, now);
    service->desc_is_dirty = now - 100;
    log_capture logs;
    EXPECT_EQ(0, rend_service_upload_descriptor_at(service, now));
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(0, service->desc_is_dirty);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, "Successfully stored created v2 rend descriptors!"));
    rend_cache_entry_t *e = nullptr;
    // The lookup asks the service's own cache, which shows that the descriptor was kept although
    // nothing was sent.
    EXPECT_EQ(0, rend_cache_lookup_v2_desc_as_service(service->service_id, &e));
    EXPECT_TRUE(e);
}

TEST_F(RendServiceUpload, WithoutConsensusTriesAgainInAMinute)
{
    const time_t now = time_with_validity(36000);
    rend_service_update_descriptor(service, now);
    service->desc_is_dirty = now - 100;
    // A consensus left by the fixture or an earlier test would defeat the purpose, so the test is
    // skipped then.
    if (networkstatus_get_latest_consensus()) {
        GTEST_SKIP() << "a consensus is installed";
    }
    // The call returns the time of the next attempt here, unlike the 0 of a completed upload.
    EXPECT_EQ(now + 60, rend_service_upload_descriptor_at(service, now));
    EXPECT_EQ(now + 60, service->next_upload_time);
    // Clearing the mark leaves the scheduled minute in charge. A mark left standing would count as
    // dirty long enough and trigger an upload right away.
    EXPECT_EQ(0, service->desc_is_dirty);
    EXPECT_TRUE(uploads().empty());
}

TEST_F(RendServiceUpload, EncodingFailureIsAnErrorWithARetryScheduled)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    const time_t now = time_with_validity(36000);
    /* Basic authorization without a single cookie cannot be encoded. */
    service->auth_type = REND_BASIC_AUTH;
    // The descriptor itself can still be built. The failure comes when it is encoded for the
    // upload below.
    rend_service_update_descriptor(service, now);
    service->desc_is_dirty = now - 100;
    log_capture logs;
    EXPECT_EQ(-1, rend_service_upload_descriptor_at(service, now));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG,
                            "Internal error: couldn't encode service descriptor; not uploading."));
    EXPECT_EQ(now + 60, service->next_upload_time);
    EXPECT_EQ(0, service->desc_is_dirty) << "no retry every second";
    EXPECT_TRUE(uploads().empty());
}

TEST_F(RendServiceUpload, DirectoryWithoutDescriptorIsSkippedThenRepublishedToAlone)
{
    const time_t now = time_with_validity(36000);
    // The consensus alone is enough to work out the responsible directories, so one of them can be
    // chosen before the descriptors arrive.
    ASSERT_NO_FATAL_FAILURE(install_hsdirs(false));
    const std::set<std::string> resp = responsible_at(now);
    ASSERT_FALSE(resp.empty());
    const std::string missing = *resp.begin();
    ASSERT_NO_FATAL_FAILURE(download_except({missing}));
    rend_service_update_descriptor(service, now);
    {
        log_capture logs;
        EXPECT_EQ(0, rend_service_upload_descriptor_at(service, now));
        EXPECT_GE(logs.count_at(LOG_INFO), 1);
    }
    std::set<std::string> first;
    for (const recorded_request &r : uploads())
        first.insert(r.server_digest);
    // A directory without a known descriptor is passed over, and the upload as a whole stays
    // incomplete.
    EXPECT_FALSE(first.count(missing));
    EXPECT_EQ(0, service->desc->all_uploads_performed);
    ASSERT_TRUE(service->desc->successful_uploads);
    // The directories already served are remembered, one entry each, so that the next attempt can
    // leave them out.
    EXPECT_EQ(first.size(), static_cast<size_t>(smartlist_len(service->desc->successful_uploads)));

    ASSERT_NO_FATAL_FAILURE(download_except({}));
    directory_clear_recorded_requests();
    // The descriptor is not updated in between, so the list of served directories still applies
    // and the one left over is the sole target.
    EXPECT_EQ(0, rend_service_upload_descriptor_at(service, now));
    const std::vector<recorded_request> again = uploads();
    ASSERT_FALSE(again.empty());
    for (const recorded_request &r : again)
        EXPECT_EQ(missing, r.server_digest);
    EXPECT_EQ(1, service->desc->all_uploads_performed);
    // The list has served its purpose once the last directory is reached, and it is emptied for
    // the next round.
    EXPECT_EQ(0, smartlist_len(service->desc->successful_uploads));
}

TEST_F(RendServiceUpload, DirectorySetChangeArmsOneRepublicationCheck)
{
    rend_hsdir_routers_changed();
    EXPECT_EQ(1, rend_republication_pending());
    // The check uses up the pending mark. A second change must be able to set it again, which is
    // why the sequence runs twice.
    rend_consider_descriptor_republication();
    EXPECT_EQ(0, rend_republication_pending());
    rend_hsdir_routers_changed();
    EXPECT_EQ(1, rend_republication_pending());
    rend_consider_descriptor_republication();
    EXPECT_EQ(0, rend_republication_pending());
}

} // namespace
