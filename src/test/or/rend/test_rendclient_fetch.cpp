/*
 * Tests how a client picks onion-service directories, asks them for v2 descriptors, and then
 * releases or closes the streams that wait for an answer. The base fixture supplies a consensus on
 * request and a query for one fixed service; tests compare the recorded directory requests with
 * the directories responsible for a descriptor id. Two pieces of state carry over between calls,
 * the client's history of recent requests and the ids and fingerprints kept in the query, so the
 * order of calls within a test matters. The derived fixture adds waiting streams and a signed
 * descriptor to follow the path from a stored or missing descriptor to each stream's fate. The
 * define precedes the header so that it can take effect there.
 */
#define RENDCLIENT_PRIVATE
#include "or/rend/rendclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/binascii.h"
#include "common/crypto/crypto_rsa.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "common/compat_socket.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/directory.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/routerset.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendcache.h"
#include "or/rend/rendcommon.h"
#include "or/circuit/extend_info_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "support/client_stream.h"
#include "support/dir_fixtures.h"
#include "support/doc_writer.h"
#include "support/log_capture.h"
#include "support/rend_writer.h"
#include "support/test_network.h"

namespace
{

using rend_data_ptr = std::unique_ptr<rend_data_t, c_deleter<rend_data_free_>>;

// Expected at info level when a fetch by address has no directory left for either replica. The
// text must match the client's log message, since the tests count its occurrences.
constexpr char ALL_TRIED[] = "Could not pick one of the responsible hidden service directories "
                             "to fetch descriptors, because we already tried them all "
                             "unsuccessfully.";
// Expected from a single pick for one descriptor id when every responsible directory has an entry
// in the request history that is still within the period.
constexpr char ALL_RECENT[] = "Could not pick one of the responsible hidden service directories, "
                              "because we requested them all recently without success.";
constexpr char STRICT_WARN[] = "Could not pick a hidden service directory for the requested "
                               "hidden service: they are all either down or excluded, and "
                               "StrictNodes is set.";

// Encodes only the first REND_SERVICE_ID_LEN bytes of the key digest, which is how a v2 onion
// address is formed: 10 bytes are 80 bits, hence 16 base32 characters. The extra byte in the
// buffer holds the terminator.
std::string service_id_of(crypto_pk_t *key)
{
    const std::string digest = rend_test_key_digest(key);
    char out[REND_SERVICE_ID_LEN_BASE32 + 1];
    base32_encode(out, sizeof(out), digest.data(), REND_SERVICE_ID_LEN);
    return out;
}

// The id is raw bytes without a terminator, so the length is passed explicitly and a zero byte
// inside it does not cut it short.
std::string b32(const char *id)
{
    return rend_test_base32(std::string(id, DIGEST_LEN));
}

// The dollar sign marks a hex identity fingerprint in the node lists that routerset_parse reads.
// The digest must hold at least DIGEST_LEN bytes, because that many are read whatever its size.
std::string hex_id(const std::string &digest)
{
    char out[HEX_DIGEST_LEN + 1];
    base16_encode(out, sizeof(out), digest.data(), DIGEST_LEN);
    return std::string("$") + out;
}

/* A network of eight relays, all of them onion-service directories with descriptors. */
class RendClientFetch : public DirTest
{
  protected:
    // The relay count is assigned before the base set-up runs, so that it is already in place
    // there.
    static void SetUpTestSuite()
    {
        n_relays = 8;
        DirTest::SetUpTestSuite();
    }
    // Scrubbing is turned off because some tests look for the service id in log messages, and a
    // scrubbed id would not match. Clearing the recorded requests lets each test count from zero.
    void SetUp() override
    {
        DirTest::SetUp();
        get_options_mutable()->FetchHidServDescriptors = 1;
        get_options_mutable()->SafeLogging_ = SAFELOG_SCRUB_NONE;
        rend_cache_init();
        directory_clear_recorded_requests();
    }
    // The request history and the descriptor cache outlive a single test unless they are emptied,
    // and a leftover entry would keep a directory from being asked in the next one. ExcludeNodes
    // is freed here because the exclusion test leaves its routerset in the options.
    void TearDown() override
    {
        rend_client_purge_last_hid_serv_requests();
        rend_cache_free_all();
        connection_free_all();
        fake_dir_conns_free_all();
        routerset_free(get_options_mutable()->ExcludeNodes);
        DirTest::TearDown();
    }
    /* Installs the consensus with every relay an HSDir; with descriptors, the nodes have them. */
    void install_hsdirs(bool with_descriptors = true)
    {
        // A failed ASSERT returns only from this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(0, networkstatus_set_current_consensus(net->hsdir_consensus().c_str(), "ns", 0));
        if (with_descriptors) {
            ASSERT_GT(download_descriptors(net->all_descriptors()), 0);
        }
    }
    /* The identities of the directories responsible for desc_id. */
    static std::set<std::string> responsible(const char *desc_id)
    {
        smartlist_t *out = smartlist_new();
        std::set<std::string> ids;
        // A failed lookup yields an empty set, which the tests that first assert a size of three
        // would report.
        if (hid_serv_get_responsible_directories(out, desc_id) == 0) {
            for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(out))
                ids.emplace(rs->identity_digest, DIGEST_LEN);
        }
        smartlist_free(out);
        return ids;
    }
    // The list holds only pointers, so freeing it leaves the returned status valid for as long as
    // the consensus that owns it stays installed. The index must be below the number of
    // responsible directories, which is three in this network.
    static const routerstatus_t *responsible_rs(const char *desc_id, int index)
    {
        smartlist_t *out = smartlist_new();
        EXPECT_EQ(0, hid_serv_get_responsible_directories(out, desc_id));
        const routerstatus_t *rs = smartlist_get_as<const routerstatus_t>(out, index);
        smartlist_free(out);
        return rs;
    }
    // Keeps the recorded order, so the last element is the latest descriptor request. It returns
    // copies, which a later clearing of the record does not affect.
    static std::vector<recorded_request> hsdesc_requests()
    {
        std::vector<recorded_request> out;
        for (const recorded_request &r : recorded_requests())
            if (r.purpose == DIR_PURPOSE_FETCH_HSDESC)
                out.push_back(r);
        return out;
    }
    /* A refetch for q logs msg at severity and asks no directory. */
    static void refetch_sends_nothing(rend_data_t *q, int severity, const char *msg)
    {
        // The emptiness check covers everything recorded so far, not just this refetch, so call
        // this before the test has sent any descriptor request.
        log_capture logs;
        rend_client_refetch_v2_renddesc(q);
        EXPECT_EQ(1, logs.count(severity, LD_REND, msg));
        EXPECT_TRUE(hsdesc_requests().empty());
    }
    // The cookie may be null for queries without authorization. The caller owns the result, and
    // reusing one query across calls matters because the descriptor ids and the directories
    // already asked accumulate in it.
    static rend_data_ptr query_for(const std::string &service_id, const char *cookie = nullptr,
                                   rend_auth_type_t auth = REND_NO_AUTH)
    {
        return rend_data_ptr(rend_data_client_create(service_id.c_str(), nullptr, cookie, auth));
    }
    // Pooled key 5 also signs the descriptors of fresh_descriptor, so a stored descriptor answers
    // a query for this id.
    const std::string sid = service_id_of(doc_pooled_key(5));
};

// Each successful pick enters its directory in the history and so removes it from the next pick.
// With three responsible directories, three calls return 1 and the fourth returns 0. Which
// directory comes first is left open, so the directories are compared as sets.
TEST_F(RendClientFetch, AsksEachResponsibleDirectoryOnceWithinThePeriod)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    const std::string desc_id(DIGEST_LEN, '\x5a');
    const std::set<std::string> resp = responsible(desc_id.data());
    ASSERT_EQ(3u, resp.size());
    rend_data_ptr q = query_for(sid);
    std::set<std::string> asked;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(1, directory_get_from_hs_dir(desc_id.data(), q.get(), nullptr));
    {
        // The capture has its own scope so that it sees only the fourth call.
        log_capture logs;
        EXPECT_EQ(0, directory_get_from_hs_dir(desc_id.data(), q.get(), nullptr));
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, ALL_RECENT));
    }
    const std::vector<recorded_request> reqs = hsdesc_requests();
    ASSERT_EQ(3u, reqs.size());
    for (const recorded_request &r : reqs) {
        EXPECT_EQ(b32(desc_id.data()), r.resource);
        asked.insert(r.server_digest);
    }
    EXPECT_EQ(resp, asked);
    // The query gathers the fingerprint of each directory asked. They are raw digests, hence the
    // explicit length in the comparison below.
    ASSERT_EQ(3, smartlist_len(q->hsdirs_fp));
    for (const char *fp : smartlist_items<const char>(q->hsdirs_fp))
        EXPECT_TRUE(resp.count(std::string(fp, DIGEST_LEN)));
    EXPECT_EQ(3, rend_client_n_last_hid_serv_requests());
}

// Seeds the history by hand with chosen times instead of waiting for entries to age.
TEST_F(RendClientFetch, HistoryAgesOutAndIsPurgedByIdOrWhole)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    const std::string id_a(DIGEST_LEN, '\x5a'), id_b(DIGEST_LEN, '\x11');
    const std::string a32 = b32(id_a.data()), b32_ = b32(id_b.data());
    const time_t now = time(nullptr);
    const routerstatus_t *d0 = responsible_rs(id_a.data(), 0);
    const routerstatus_t *d1 = responsible_rs(id_a.data(), 1);
    const routerstatus_t *d2 = responsible_rs(id_a.data(), 2);
    // With a last argument of 0 the call only reads, and a result of 0 means no request is on
    // record. With 1 it stores the given time and returns it, as the next line shows.
    EXPECT_EQ(0, lookup_last_hid_serv_request(d0, a32.c_str(), 0, 0));
    EXPECT_EQ(now - 1000, lookup_last_hid_serv_request(d0, a32.c_str(), now - 1000, 1));
    EXPECT_EQ(now - 1000, lookup_last_hid_serv_request(d0, a32.c_str(), 0, 0));
    (void)lookup_last_hid_serv_request(d1, a32.c_str(), now - 800, 1);
    (void)lookup_last_hid_serv_request(d2, a32.c_str(), now - 10, 1);
    (void)lookup_last_hid_serv_request(d0, b32_.c_str(), now - 10, 1);

    /* The entry older than the period goes at the pick and its directory is asked again; the
     * two recent ones keep theirs out. */
    rend_data_ptr q = query_for(sid);
    // For id_a the seeded ages are 1000, 800 and 10 seconds. Only the first exceeds the period, so
    // d0 is the sole candidate and the pick is certain despite three responsible directories.
    EXPECT_EQ(1, directory_get_from_hs_dir(id_a.data(), q.get(), nullptr));
    std::vector<recorded_request> reqs = hsdesc_requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(std::string(d0->identity_digest, DIGEST_LEN), reqs[0].server_digest);
    // The pick wrote a new time for d0. It can be later than now, which was read at the start of
    // the test, but not earlier. All three entries are therefore recent and the next pick returns
    // 0.
    EXPECT_GE(lookup_last_hid_serv_request(d0, a32.c_str(), 0, 0), now);
    EXPECT_EQ(0, directory_get_from_hs_dir(id_a.data(), q.get(), nullptr));

    // Takes the raw descriptor id, whereas the lookups take its base32 form. Of the four entries
    // the three for id_a go, and the one d0 holds for id_b stays, so one remains.
    purge_hid_serv_from_last_hid_serv_requests(id_a.data());
    EXPECT_EQ(0, lookup_last_hid_serv_request(d1, a32.c_str(), 0, 0));
    EXPECT_EQ(now - 10, lookup_last_hid_serv_request(d0, b32_.c_str(), 0, 0));
    EXPECT_EQ(1, rend_client_n_last_hid_serv_requests());
    {
        log_capture logs;
        rend_client_purge_last_hid_serv_requests();
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND,
                                "Purging client last-HS-desc-request-time table"));
    }
    EXPECT_EQ(0, rend_client_n_last_hid_serv_requests());
    {
        log_capture logs;
        // A second purge finds no table and must stay silent; the message appears only when there
        // was something to purge.
        rend_client_purge_last_hid_serv_requests();
        EXPECT_EQ(0, logs.count(LOG_INFO, LD_REND,
                                "Purging client last-HS-desc-request-time table"));
    }
}

// Each call sends one request for one of the two replicas. Three directories for each replica make
// six requests, and the seventh call finds none left.
TEST_F(RendClientFetch, FetchByAddressTriesBothReplicasThenGivesUp)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    rend_data_ptr q = query_for(sid);
    for (int i = 0; i < 6; ++i)
        rend_client_fetch_v2_desc(q.get(), nullptr);
    {
        log_capture logs;
        rend_client_fetch_v2_desc(q.get(), nullptr);
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, ALL_TRIED));
    }
    const std::vector<recorded_request> reqs = hsdesc_requests();
    ASSERT_EQ(6u, reqs.size());
    // Requests are assigned to a replica by their resource, the base32 descriptor id. Each replica
    // must have been asked of exactly its own responsible set, so a directory serving both counts
    // once for each.
    for (int replica = 0; replica < 2; ++replica) {
        const std::string id32 = b32(q->descriptor_id[replica]);
        std::set<std::string> asked;
        for (const recorded_request &r : reqs)
            if (r.resource == id32)
                asked.insert(r.server_digest);
        EXPECT_EQ(responsible(q->descriptor_id[replica]), asked) << replica;
    }
}

TEST_F(RendClientFetch, ExplicitDirectoriesAreAskedForBothReplicas)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    rend_data_ptr q = query_for(sid);
    smartlist_t *dirs = smartlist_new();
    const std::string any(DIGEST_LEN, '\x33');
    // The directories are chosen through an unrelated id, so they need not be responsible for the
    // service; an explicit list is used as given. The cast is needed because the list stores
    // non-const pointers.
    smartlist_add(dirs, const_cast<routerstatus_t *>(responsible_rs(any.data(), 0)));
    smartlist_add(dirs, const_cast<routerstatus_t *>(responsible_rs(any.data(), 1)));
    {
        log_capture logs;
        // A single call works through the whole list for both replicas: two directories times two
        // replicas gives four requests, and the same call then reports that none are left.
        rend_client_fetch_v2_desc(q.get(), dirs);
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, ALL_TRIED));
    }
    EXPECT_EQ(4u, hsdesc_requests().size());
    EXPECT_EQ(4, smartlist_len(q->hsdirs_fp));
    smartlist_free(dirs);
}

// Every query is given the cookie, but only stealth authorization may mix it into the descriptor
// id. For the other two kinds the expected id is computed with a null cookie, so a cookie that
// leaked in would change the id and fail the comparison.
TEST_F(RendClientFetch, OnlyStealthQueriesUseTheirCookie)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    const std::string cookie(REND_DESC_COOKIE_LEN, '\x44');
    const time_t now = time(nullptr);
    struct {
        rend_auth_type_t auth;
        bool with_cookie;
    } cases[] = {{REND_NO_AUTH, false}, {REND_BASIC_AUTH, false}, {REND_STEALTH_AUTH, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.auth);
        // The history is kept between cases. The first two cases share their descriptor ids, but
        // each uses up one directory at most, so the second still finds one to ask.
        rend_data_ptr q = query_for(sid, cookie.data(), c.auth);
        ASSERT_TRUE(q);
        rend_client_fetch_v2_desc(q.get(), nullptr);
        for (uint8_t replica = 0; replica < 2; ++replica) {
            char expect[DIGEST_LEN];
            ASSERT_EQ(0, rend_compute_v2_desc_id(expect, sid.c_str(),
                                                 c.with_cookie ? cookie.data() : nullptr, now,
                                                 replica));
            /* The replica fetched first is always recomputed; both are for a one-shot pick. */
            if (b32(q->descriptor_id[replica]) == hsdesc_requests().back().resource) {
                EXPECT_EQ(0, memcmp(expect, q->descriptor_id[replica], DIGEST_LEN));
            }
        }
        // Either replica may be asked first, so the directory has to be responsible for one of the
        // two ids. Requests pile up over the cases, and the last one belongs to the current case.
        EXPECT_TRUE(
            responsible(q->descriptor_id[0]).count(hsdesc_requests().back().server_digest) ||
            responsible(q->descriptor_id[1]).count(hsdesc_requests().back().server_digest));
    }
}

TEST_F(RendClientFetch, DirectoryWithoutDescriptorIsNeverAsked)
{
    const std::string desc_id(DIGEST_LEN, '\x5a');
    // The consensus alone makes the relays responsible, as the size check shows, but a relay whose
    // descriptor the client lacks cannot be picked. The pick returns 0 and sends nothing.
    ASSERT_NO_FATAL_FAILURE(install_hsdirs(false));
    ASSERT_EQ(3u, responsible(desc_id.data()).size());
    rend_data_ptr q = query_for(sid);
    EXPECT_EQ(0, directory_get_from_hs_dir(desc_id.data(), q.get(), nullptr));
    EXPECT_TRUE(hsdesc_requests().empty());
}

// Excludes exactly the three responsible directories. The five other relays are no substitute,
// since they are not responsible for the id, so the outcome depends on StrictNodes alone: 0 and a
// warning when set, one request to an excluded directory when not.
TEST_F(RendClientFetch, ExcludedDirectoriesOnlyWithoutStrictNodes)
{
    const std::string desc_id(DIGEST_LEN, '\x5a');
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    ASSERT_EQ(3u, responsible(desc_id.data()).size());
    std::string excluded;
    for (const std::string &id : responsible(desc_id.data()))
        excluded += (excluded.empty() ? "" : ",") + hex_id(id);
    routerset_t *rs = routerset_new();
    ASSERT_EQ(0, routerset_parse(rs, excluded.c_str(), "ExcludeNodes"));
    // The options hold the set from here on, and TearDown frees it, so the test must not.
    get_options_mutable()->ExcludeNodes = rs;
    get_options_mutable()->StrictNodes = 1;
    rend_data_ptr q = query_for(sid);
    {
        log_capture logs;
        EXPECT_EQ(0, directory_get_from_hs_dir(desc_id.data(), q.get(), nullptr));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_REND, STRICT_WARN));
    }
    EXPECT_TRUE(hsdesc_requests().empty());
    get_options_mutable()->StrictNodes = 0;
    EXPECT_EQ(1, directory_get_from_hs_dir(desc_id.data(), q.get(), nullptr));
    ASSERT_EQ(1u, hsdesc_requests().size());
    EXPECT_TRUE(responsible(desc_id.data()).count(hsdesc_requests()[0].server_digest));
}

// The same query is refused with the option off and sent with it on. The refusal has to come
// first, because its helper expects that no request was recorded before.
TEST_F(RendClientFetch, RefetchHonoursTheOptionAndAUsableCachedDescriptor)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    rend_data_ptr q = query_for(sid);
    get_options_mutable()->FetchHidServDescriptors = 0;
    refetch_sends_nothing(q.get(), LOG_WARN,
                          "We received an onion address for a v2 rendezvous service "
                          "descriptor, but are not fetching service descriptors.");
    get_options_mutable()->FetchHidServDescriptors = 1;
    rend_client_refetch_v2_renddesc(q.get());
    EXPECT_EQ(1u, hsdesc_requests().size());
}

/* A signed descriptor of pooled key 5, published ten minutes ago, with n introduction points;
 * its base32 id goes to *id. */
std::string fresh_descriptor(int n, std::string *id)
{
    rend_test_desc d;
    d.permanent_key = doc_pooled_key(5);
    char when[ISO_TIME_LEN + 1];
    // Ten minutes in the past keeps the publication time recent without placing it in the future.
    format_iso_time(when, time(nullptr) - 600);
    d.publication_time = when;
    std::vector<rend_test_intro> pts;
    // Each point gets a distinct argument: for n = 2 these are 20 and 22. With n = 0 the list
    // stays empty.
    for (int i = 0; i < n; ++i)
        pts.push_back(rend_test_intro_for(20 + 2 * i));
    d.intro_block = rend_test_intro_points(pts);
    *id = rend_test_desc_id(d.permanent_key, d.secret_id_part);
    // The id was computed from the same permanent key and secret part that go into this text, so
    // the pair can be handed to the store call together.
    return rend_test_descriptor(d);
}

// Adds streams backed by real sockets. The far end of each pair is kept in peers, since the
// connection list knows only the near end and would not close it.
class RendClientStreams : public RendClientFetch
{
  protected:
    std::vector<mox_socket_t> peers;
    // The base tear-down frees the connections first, so the far ends stay open while a stream
    // still exists.
    void TearDown() override
    {
        RendClientFetch::TearDown();
        for (mox_socket_t s : peers)
            (void)mox_close_socket(s);
    }
    /* A stream waiting for the descriptor of service_id. */
    entry_connection_t *waiting_stream(const std::string &service_id)
    {
        mox_socket_t peer;
        entry_connection_t *e = client_stream_registered(AP_CONN_STATE_RENDDESC_WAIT, 5, 1,
                                                         (service_id + ".onion").c_str(), &peer);
        peers.push_back(peer);
        // The stream owns this data and frees it when it is freed itself, so it is a plain pointer
        // here and not a rend_data_ptr.
        ENTRY_TO_EDGE_CONN(e)->rend_data = rend_data_client_create(
            service_id.c_str(), nullptr, nullptr, REND_NO_AUTH);
        return e;
    }
};

// Runs one stream for the service and one for another through three situations: two usable points
// release the stream, a single timed-out point closes it, and an empty cache closes it too. The
// other service's stream must stay untouched each time.
TEST_F(RendClientStreams, StoredDescriptorReleasesOrClosesWaitingStreams)
{
    /* n_points 0: nothing is cached for the service. */
    struct {
        int n_points;
        bool timed_out;
        bool released;
    } cases[] = {{2, false, true}, {1, true, false}, {0, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.n_points);
        // Drops the descriptor of the previous case; otherwise the case without points would still
        // find one.
        rend_cache_purge();
        rend_cache_entry_t *e = nullptr;
        if (c.n_points) {
            std::string id;
            const std::string text = fresh_descriptor(c.n_points, &id);
            rend_data_ptr q = query_for(sid);
            char got_sid[REND_SERVICE_ID_LEN_BASE32 + 1] = {0};
            ASSERT_EQ(0,
                      rend_client_store_fetched_desc(text.c_str(), id.c_str(), q.get(), got_sid));
            EXPECT_EQ(sid, got_sid);
            // Version -1 accepts any version. The entry belongs to the cache, so changing its
            // points below changes what the client sees, and it must not be freed here.
            ASSERT_EQ(0, rend_cache_lookup_entry(sid.c_str(), -1, &e));
        }
        if (c.timed_out) {
            for (rend_intro_point_t *ip : smartlist_items<rend_intro_point_t>(e->parsed->intro_nodes))
                ip->timed_out = 1;
        }
        entry_connection_t *mine = waiting_stream(sid);
        entry_connection_t *other = waiting_stream(service_id_of(doc_pooled_key(6)));
        // The address is passed in upper case to check that streams are matched without regard to
        // case.
        std::string upper = sid;
        for (char &ch : upper)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        log_capture logs;
        rend_client_desc_trynow(upper.c_str());
        if (c.released) {
            EXPECT_EQ(AP_CONN_STATE_CIRCUIT_WAIT, ENTRY_TO_CONN(mine)->state);
            EXPECT_FALSE(ENTRY_TO_CONN(mine)->marked_for_close);
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, "Rend desc is usable. Launching circuits."));
        } else {
            EXPECT_TRUE(ENTRY_TO_CONN(mine)->marked_for_close);
            // Only the low byte is compared, so flags set above the reason code do not disturb the
            // check.
            EXPECT_EQ(END_STREAM_REASON_RESOLVEFAILED,
                      ENTRY_TO_EDGE_CONN(mine)->end_reason & 0xff);
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND,
                                    "Connection attempt for " + sid +
                                        " has ended; cleaning up temporary state."));
            if (c.timed_out) {
                /* The attempt's end gives the timed-out points another chance. */
                EXPECT_EQ(1, rend_client_any_intro_points_usable(e));
            }
        }
        EXPECT_EQ(AP_CONN_STATE_RENDDESC_WAIT, ENTRY_TO_CONN(other)->state);
        EXPECT_FALSE(ENTRY_TO_CONN(other)->marked_for_close);
        // Frees both streams before the next case, so that its call finds only the streams created
        // for it.
        connection_free_all();
    }
}

TEST_F(RendClientStreams, RefusedDescriptorIsNotStored)
{
    std::string id;
    std::string text = fresh_descriptor(1, &id);
    // Flipping one bit in the middle leaves a text that no longer fits its signature. The store
    // must return -1 and leave the cache as it was, so the lookup reports no entry with -2.
    text[text.size() / 2] ^= 1;
    rend_data_ptr q = query_for(sid);
    char got_sid[REND_SERVICE_ID_LEN_BASE32 + 1] = {0};
    EXPECT_EQ(-1, rend_client_store_fetched_desc(text.c_str(), id.c_str(), q.get(), got_sid));
    rend_cache_entry_t *e = nullptr;
    EXPECT_EQ(-2, rend_cache_lookup_entry(sid.c_str(), -1, &e));
}

// Builds up every kind of client state first, namely a cached descriptor, a history entry and
// running fetches, and then checks that one purge removes them all.
TEST_F(RendClientStreams, NewIdentitiesCancelFetchesAndEmptyTheCaches)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    std::string id;
    const std::string text = fresh_descriptor(1, &id);
    rend_data_ptr q = query_for(sid);
    char got_sid[REND_SERVICE_ID_LEN_BASE32 + 1] = {0};
    ASSERT_EQ(0, rend_client_store_fetched_desc(text.c_str(), id.c_str(), q.get(), got_sid));
    refetch_sends_nothing(q.get(), LOG_INFO,
                          "We would fetch a v2 rendezvous descriptor, but we already have a "
                          "usable descriptor here. Not fetching.");
    // Unlike the refetch above, this call does not stop at the cached descriptor, so it sends a
    // request and puts the one entry into the history that the purge has to remove.
    rend_client_fetch_v2_desc(q.get(), nullptr);
    ASSERT_EQ(1, rend_client_n_last_hid_serv_requests());

    fake_dir_conn_add(DIR_PURPOSE_FETCH_HSDESC, "anonymous");
    fake_dir_conn_add(DIR_PURPOSE_FETCH_HSDESC, "known");
    fake_dir_conn_add(DIR_PURPOSE_FETCH_CONSENSUS, nullptr);
    std::vector<connection_t *> conns;
    for (connection_t *c : smartlist_items<connection_t>(get_connection_array()))
        conns.push_back(c);
    // Guards the fixed indexes below: the array must hold just the three connections, in the order
    // they were added.
    ASSERT_EQ(3u, conns.size());
    // The connection gets its own copy because q still owns the original. The first connection
    // stays without data, which produces the unknown-service warning.
    TO_DIR_CONN(conns[1])->rend_data = rend_data_dup(q.get());
    {
        log_capture logs;
        rend_client_purge_state();
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_REND,
                                "Marking for close dir conn fetching rendezvous descriptor for "
                                "unknown service!"));
        EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_REND,
                                "Marking for close dir conn fetching rendezvous descriptor for "
                                "service " + sid));
    }
    EXPECT_TRUE(conns[0]->marked_for_close);
    EXPECT_TRUE(conns[1]->marked_for_close);
    // The consensus download has another purpose and must survive the purge.
    EXPECT_FALSE(conns[2]->marked_for_close);
    rend_cache_entry_t *e = nullptr;
    EXPECT_EQ(-2, rend_cache_lookup_entry(sid.c_str(), -1, &e));
    EXPECT_EQ(0, rend_client_n_last_hid_serv_requests());
    /* The next stream's fetch starts anew. */
    directory_clear_recorded_requests();
    // This request needs both effects of the purge: a cached descriptor would stop the refetch,
    // and the record was cleared so that the count covers this request only.
    rend_client_refetch_v2_renddesc(q.get());
    EXPECT_EQ(1u, hsdesc_requests().size());
}

/* Once every responsible directory was asked in vain, no answer is coming: the refetch that
 * finds none left closes the streams that wait for the descriptor instead of leaving them to
 * their timeout; while one is left they keep waiting. */
TEST_F(RendClientStreams, RefetchWithNoDirectoryLeftClosesTheWaitingStreams)
{
    ASSERT_NO_FATAL_FAILURE(install_hsdirs());
    rend_data_ptr q = query_for(sid);
    entry_connection_t *mine = waiting_stream(sid);
    entry_connection_t *other = waiting_stream(service_id_of(doc_pooled_key(6)));
    /* Six responsible directories over the two replicas: the sixth refetch asks the last. */
    for (int i = 0; i < 6; ++i) {
        rend_client_refetch_v2_renddesc(q.get());
        // Checked after every round, because a stream closed while a directory is still left would
        // have given up too early.
        ASSERT_FALSE(ENTRY_TO_CONN(mine)->marked_for_close) << i;
    }
    ASSERT_EQ(6u, hsdesc_requests().size());
    EXPECT_EQ(AP_CONN_STATE_RENDDESC_WAIT, ENTRY_TO_CONN(mine)->state);
    // The seventh refetch finds all six used up. It sends nothing, so the count stays at six, and
    // closes only the stream that waits for this service.
    rend_client_refetch_v2_renddesc(q.get());
    EXPECT_TRUE(ENTRY_TO_CONN(mine)->marked_for_close);
    EXPECT_EQ(END_STREAM_REASON_RESOLVEFAILED, ENTRY_TO_EDGE_CONN(mine)->end_reason & 0xff);
    EXPECT_FALSE(ENTRY_TO_CONN(other)->marked_for_close);
    EXPECT_EQ(6u, hsdesc_requests().size());
    connection_free_all();
}

} // namespace
