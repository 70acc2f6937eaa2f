/* Tests of the client's introduction and rendezvous: the INTRODUCE1 it builds for each
 * protocol version, the acknowledgement handlers, the failure reports against the cached
 * descriptor, the join on RENDEZVOUS2 and the re-extension of an introduction circuit. Circuits
 * that send cells are one-hop test paths; the others are bare origin circuits. */
#define RENDCLIENT_PRIVATE
#define RENDCACHE_PRIVATE
#include "or/rend/rendclient.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_dh.h"
#include "common/crypto/crypto_rsa.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rend_msg.h"
#include "or/rend/rendcache.h"
#include "or/rend/rendcommon.h"
#include "support/doc_writer.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"
#include "support/rend_writer.h"
#include "support/test_options.h"

namespace
{

using bytes = std::vector<uint8_t>;

// The tests' only clock: SetUp sets it, fake_now() hands it to the cache and store() counts
// publication times back from it. A test that needs time to pass adds to it.
time_t now_value = 0;
time_t fake_now(void)
{
    return now_value;
}

// The buffer has one byte beyond ISO_TIME_LEN for the terminating nul.
std::string iso(time_t t)
{
    char buf[ISO_TIME_LEN + 1];
    format_iso_time(buf, t);
    return buf;
}

/* The pooled keys of the service, of its introduction keys and of the relays. */
constexpr int SERVICE_KEY = 5, INTRO_KEY = 1, FIRST_RELAY_KEY = 20;

/* Introduction points on relays whose onion keys are pooled keys from FIRST_RELAY_KEY on. */
std::vector<rend_test_intro> points(int n)
{
    std::vector<rend_test_intro> out;
    for (int i = 0; i < n; ++i) {
        rend_test_intro ip;
        // Point i gets pooled key 20 + i as its onion key, so its identity is the same in every
        // descriptor built here. The refusal test depends on this when it stores the service again
        // and looks for the same point. The service key is shared, so one private key opens an
        // INTRODUCE1 made for any of the points.
        ip.onion_key = doc_pooled_key(FIRST_RELAY_KEY + i);
        ip.service_key = doc_pooled_key(INTRO_KEY);
        ip.identifier = rend_test_base32(rend_test_key_digest(ip.onion_key));
        out.push_back(ip);
    }
    return out;
}

// Fixture that puts the cache on the fake clock and builds the descriptor and circuits by hand. A
// test normally calls store() first, then passes the points' extend infos to circ(), so that a
// circuit's chosen exit matches a point in the cached descriptor.
class RendClientIntro : public ::testing::Test
{
  protected:
    std::string sid = rend_test_service_id(doc_pooled_key(SERVICE_KEY));
    // The clock hook found by SetUp, put back by TearDown so that later tests in the process do
    // not run on now_value.
    time_t (*saved_wallclock)(void) = nullptr;
    // Owns the paths that circ() allocates for circuits with hops; TearDown deletes them.
    std::vector<relay_path_t *> paths;

    void SetUp() override
    {
        install_test_options_once();
        fake_channel_test_setup();
        // The clock has to be set before the two lines that use it: the hook returns now_value and
        // update_approx_time() copies it. A test that later moves now_value leaves the approximate
        // time where it was.
        ASSERT_EQ(0, parse_iso_time("2015-06-01 13:00:00", &now_value));
        saved_wallclock = rend_cache_wallclock;
        rend_cache_wallclock = fake_now;
        update_approx_time(now_value);
        rend_cache_init();
        /* No descriptor fetch may leave the process. */
        get_options_mutable()->FetchHidServDescriptors = 0;
    }
    void TearDown() override
    {
        // The fake channels go first, then the relay paths, then the cache, which is freed while
        // the fake clock is still installed.
        fake_channel_test_teardown();
        for (relay_path_t *p : paths)
            delete p;
        rend_cache_free_all();
        rend_cache_wallclock = saved_wallclock;
        get_options_mutable()->FetchHidServDescriptors = 1;
    }

    /* Stores a descriptor of the service with n points, published published_ago seconds ago;
     * the cached entry, or null. */
    rend_cache_entry_t *store(int n, time_t published_ago = 600)
    {
        rend_test_desc d;
        d.permanent_key = doc_pooled_key(SERVICE_KEY);
        d.publication_time = iso(now_value - published_ago);
        d.intro_block = rend_test_intro_points(points(n));
        // The lookup id is computed from the same key and secret part as the descriptor, so the
        // text is stored as the answer to a query for this service.
        const std::string id = rend_test_desc_id(d.permanent_key, d.secret_id_part);
        rend_cache_entry_t *e = nullptr;
        // The entry comes back through the last argument. The store leaves out points that the
        // failure cache lists for this service, so the entry can hold fewer than n points; the
        // refusal test relies on that.
        if (rend_cache_store_v2_desc_as_client_query(rend_test_descriptor(d).c_str(), id.c_str(),
                                                     sid.c_str(), nullptr, 0, &e) < 0)
            return nullptr;
        return e;
    }
    // The result belongs to the caller, who either frees it with rend_data_free() or, as circ()
    // does, gives it to a circuit.
    rend_data_t *query() const
    {
        return rend_data_client_create(sid.c_str(), nullptr, nullptr, REND_NO_AUTH);
    }
    // Counts the live list of the cached descriptor, so a removal made by the client code shows up
    // through the same entry pointer.
    static int n_points(const rend_cache_entry_t *e)
    {
        return smartlist_len(e->parsed->intro_nodes);
    }
    // Borrowed from the descriptor. After a removal the same index can name another point, so
    // tests copy an identity out before they trigger one.
    static rend_intro_point_t *point(const rend_cache_entry_t *e, int i)
    {
        return smartlist_get_as<rend_intro_point_t>(e->parsed->intro_nodes, i);
    }
    /* An origin circuit of purpose for the service, whose chosen exit is a copy of exit. With
     * hops, a one-hop test path that can send cells. */
    origin_circuit_t *circ(uint8_t purpose, const extend_info_t *exit, bool hops = false)
    {
        origin_circuit_t *c;
        if (hops) {
            auto *p = new relay_path_t;
            relay_path_build(p, 1);
            // Recorded at once, because the circuit returned is only the origin end of a larger
            // path that must live until TearDown.
            paths.push_back(p);
            c = p->origin;
        } else {
            c = origin_circuit_new();
        }
        // The purpose is written straight into the field, which puts the circuit in the state
        // under test without passing through the earlier ones.
        c->purpose = purpose;
        if (!c->build_state)
            c->build_state =
                static_cast<cpath_build_state_t *>(mox_calloc(1, sizeof(cpath_build_state_t)));
        // The copy leaves the caller's extend info with its owner, and it outlives the point when
        // a failure report removes that point from the descriptor.
        if (exit)
            c->build_state->chosen_exit = extend_info_dup(exit);
        c->rend_data = query();
        return c;
    }
    /* A rendezvous circuit of purpose 10 to rendezvous_point() with a fresh cookie. */
    origin_circuit_t *ready_rendcirc()
    {
        extend_info_t *rp = rendezvous_point();
        origin_circuit_t *c = circ(CIRCUIT_PURPOSE_C_REND_READY, rp);
        extend_info_free(rp);
        // Random bytes make the later comparisons meaningful: an all-zero cookie would match one
        // that was never copied.
        crypto_rand(c->rend_data->rend_cookie, DIGEST_LEN);
        return c;
    }
    /* A rendezvous point with a nickname, an IPv4 address and an onion key. */
    static extend_info_t *rendezvous_point()
    {
        mox_addr_t addr;
        EXPECT_EQ(AF_INET, mox_addr_parse(&addr, "192.0.2.77"));
        // Key 30 serves as both identity and onion key, and lies beyond the keys from 20 on that
        // the tests' few introduction points use, so the rendezvous point is never mistaken for
        // one of them.
        const std::string id = rend_test_key_digest(doc_pooled_key(30));
        return extend_info_new("rendPoint", id.data(), doc_pooled_key(30), nullptr, &addr, 9011);
    }
};

// Marking a circuit only flags it, so its fields can still be read here after the handler has
// closed it. The reason is compared as 16 bits, the cast matching the stored field.
void expect_closed(const origin_circuit_t *c, int reason)
{
    EXPECT_TRUE(c->marked_for_close);
    /* An origin circuit's own reason is kept for controllers, not sent. */
    EXPECT_EQ((uint16_t)reason, c->marked_for_close_orig_reason);
}

/* ---- INTRODUCE1 ---- */

TEST_F(RendClientIntro, Introduce1VersionFollowsTheDescriptorsProtocols)
{
    rend_cache_entry_t *e = store(1);
    ASSERT_NE(nullptr, e);
    origin_circuit_t *rendcirc = ready_rendcirc();
    const std::string cookie(REND_DESC_COOKIE_LEN, '\x5c');
    memcpy(rendcirc->rend_data->descriptor_cookie, cookie.data(), cookie.size());
    // Without an authorization type the cookie would have no reason to travel; the version 3 case
    // below checks that both arrive.
    rendcirc->rend_data->auth_type = REND_BASIC_AUTH;
    crypto_dh_t *dh = crypto_dh_new(DH_TYPE_REND);
    ASSERT_EQ(0, crypto_dh_generate_public(dh));
    // The public value is taken once, before the loop, and each case must carry exactly these
    // bytes, since all of them use the same handshake.
    uint8_t gx[REND_MSG_DH_LEN];
    ASSERT_EQ(0, crypto_dh_get_public(dh, reinterpret_cast<char *>(gx), sizeof(gx)));
    crypto_pk_t *intro_key = doc_pooled_key(INTRO_KEY);
    char key_digest[DIGEST_LEN];
    ASSERT_EQ(0, crypto_pk_get_digest(intro_key, key_digest));

    // Bit v of protocols stands for version v, and the highest of 3 and 2 that is set wins. So 12
    // (bits 2 and 3) gives 3, 4 gives 2, and both 0 and 2 (bit 1 alone) fall back to version 0.
    const struct {
        uint16_t protocols;
        uint8_t version;
    } cases[] = {{(1 << 2) | (1 << 3), 3}, {1 << 3, 3}, {1 << 2, 2}, {0, 0}, {1 << 1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protocols);
        bytes body(RELAY_PAYLOAD_SIZE);
        const ssize_t n = rend_client_build_introduce1(body.data(), body.size(), point(e, 0),
                                                       c.protocols, rendcirc, dh);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, RELAY_PAYLOAD_SIZE);
        // The body opens with the digest of the introduction key in the clear, which tells the
        // receiver which key the rest is encrypted to.
        EXPECT_EQ(0, memcmp(key_digest, body.data(), DIGEST_LEN));
        bytes plain(RELAY_PAYLOAD_SIZE);
        // The span is cut to the n bytes that were built; the buffer is a full relay payload and
        // its tail is not part of the message.
        const ssize_t pn = rend_msg_decrypt_introduce(
            plain.data(), plain.size(), intro_key, std::span<const uint8_t>(body.data(), n));
        ASSERT_GT(pn, 0);
        rend_msg_introduce_t got;
        ASSERT_EQ(0, rend_msg_parse_introduce_plaintext(
                         &got, std::span<const uint8_t>(plain.data(), (size_t)pn)));
        EXPECT_EQ(c.version, got.version);
        EXPECT_EQ(0, memcmp(rendcirc->rend_data->rend_cookie, got.rend_cookie, DIGEST_LEN));
        EXPECT_EQ(0, memcmp(gx, got.dh_public, sizeof(gx)));
        // Version 0 names the rendezvous point by nickname alone, so there is no address, identity
        // or onion key to compare and the case ends here.
        if (c.version == 0) {
            EXPECT_STREQ("rendPoint", got.rp_nickname);
            continue;
        }
        EXPECT_EQ(0xc000024du, got.rp_ipv4);
        EXPECT_EQ(9011, got.rp_port);
        EXPECT_EQ(rend_test_key_digest(doc_pooled_key(30)),
                  std::string(reinterpret_cast<const char *>(got.rp_identity), DIGEST_LEN));
        crypto_pk_t *onion = crypto_pk_asn1_decode(
            reinterpret_cast<const char *>(got.rp_onion_key), got.rp_onion_key_len);
        ASSERT_NE(nullptr, onion);
        EXPECT_EQ(0, crypto_pk_cmp_keys(onion, doc_pooled_key(30)));
        crypto_pk_free(onion);
        if (c.version == 3) {
            EXPECT_EQ(REND_BASIC_AUTH, got.auth_type);
            // Asserted before the data is read, because the string below takes its length from
            // this field.
            ASSERT_EQ(REND_DESC_COOKIE_LEN, got.auth_len);
            EXPECT_EQ(cookie, std::string(reinterpret_cast<const char *>(got.auth_data),
                                          got.auth_len));
            // The client sends zero in the timestamp field and so does not reveal its clock.
            EXPECT_EQ(0u, got.timestamp);
        }
    }
    // The builder only borrows the handshake, which is why one object can serve the whole table
    // and is freed here.
    crypto_dh_free(dh);
}

TEST_F(RendClientIntro, SendIntroductionReusesThePendingHopAndMovesThePurpose)
{
    rend_cache_entry_t *e = store(2);
    ASSERT_NE(nullptr, e);
    origin_circuit_t *rendcirc = ready_rendcirc();

    crypto_dh_t *first_dh = nullptr;
    for (int i = 0; i < 2; ++i) {
        // Each introduction needs a path with a hop, because this call really sends a cell; the
        // rendezvous circuit sends nothing here and can stay bare.
        origin_circuit_t *intro =
            circ(CIRCUIT_PURPOSE_C_INTRODUCING, point(e, i)->extend_info, true);
        ASSERT_EQ(0, rend_client_send_introduction(intro, rendcirc));
        EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, intro->purpose);
        EXPECT_NE(0, intro->timestamp_dirty);
        // The cookie is copied to the introduction circuit, where the acknowledgement handler
        // later uses it to find the matching rendezvous circuit.
        EXPECT_EQ(0, memcmp(rendcirc->rend_data->rend_cookie, intro->rend_data->rend_cookie,
                            DIGEST_LEN));
        ASSERT_NE(nullptr, rendcirc->build_state->pending_final_cpath);
        crypto_dh_t *dh = rendcirc->build_state->pending_final_cpath->rend_dh_handshake_state;
        // The first pass only records the pointer, so its comparison below is trivially true; the
        // second pass proves that the pending hop was kept. A new handshake would make a reply to
        // the first introduction impossible to complete.
        if (i == 0)
            first_dh = dh;
        EXPECT_EQ(first_dh, dh); /* the same g^x for the second introduction */
        EXPECT_FALSE(intro->marked_for_close);
    }
    EXPECT_FALSE(rendcirc->marked_for_close);
}

TEST_F(RendClientIntro, SendIntroductionWithoutADescriptorWaitsForOne)
{
    extend_info_t *rp = rendezvous_point();
    // Nothing was stored, so the cache has no entry for the service. The rendezvous point merely
    // fills the chosen exit of both circuits.
    origin_circuit_t *rendcirc = circ(CIRCUIT_PURPOSE_C_REND_READY, rp);
    origin_circuit_t *intro = circ(CIRCUIT_PURPOSE_C_INTRODUCING, rp, true);
    extend_info_free(rp);
    log_capture logs;
    // A failure return here does not close anything: both circuits stay open and the purpose stays
    // put, so the introduction can be tried again once a descriptor arrives.
    EXPECT_EQ(-1, rend_client_send_introduction(intro, rendcirc));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, "didn't have valid rend desc in cache. "
                                               "Refetching descriptor."));
    EXPECT_FALSE(intro->marked_for_close);
    EXPECT_FALSE(rendcirc->marked_for_close);
    EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCING, intro->purpose);
}

/* ---- Acknowledgements ---- */

TEST_F(RendClientIntro, RendezvousAckOnlyOnAnEstablishingCircuit)
{
    origin_circuit_t *good = circ(CIRCUIT_PURPOSE_C_ESTABLISH_REND, nullptr);
    EXPECT_EQ(0, rend_client_rendezvous_acked(good, nullptr, 0));
    EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_READY, good->purpose);
    EXPECT_FALSE(good->marked_for_close);
    // Capture starts after the accepted acknowledgement, so the count below covers only the
    // unexpected one.
    log_capture logs;
    origin_circuit_t *bad = circ(CIRCUIT_PURPOSE_C_REND_READY, nullptr);
    EXPECT_EQ(-1, rend_client_rendezvous_acked(bad, nullptr, 0));
    expect_closed(bad, END_CIRC_REASON_MOXPROTOCOL);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, "Got a rendezvous ack when we weren't "
                                                   "expecting one. Closing circ."));
}

TEST_F(RendClientIntro, IntroduceAckTellsTheRendCircAndClosesTheParallelOnes)
{
    rend_cache_entry_t *e = store(3);
    ASSERT_NE(nullptr, e);
    origin_circuit_t *intro = circ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, point(e, 0)->extend_info);
    origin_circuit_t *rendcirc = circ(CIRCUIT_PURPOSE_C_REND_READY, nullptr);
    crypto_rand(rendcirc->rend_data->rend_cookie, DIGEST_LEN);
    // The shared cookie is the link between the two circuits; each got its own rendezvous data
    // from circ(), so it has to be copied by hand.
    memcpy(intro->rend_data->rend_cookie, rendcirc->rend_data->rend_cookie, DIGEST_LEN);
    origin_circuit_t *parallel = circ(CIRCUIT_PURPOSE_C_INTRODUCING, point(e, 1)->extend_info);
    // Same purpose as the parallel circuit but another address, which shows that the clean-up is
    // limited to the service that answered.
    origin_circuit_t *other_service = circ(CIRCUIT_PURPOSE_C_INTRODUCING, nullptr);
    strlcpy(other_service->rend_data->onion_address, "abcdefghijklmnop",
            sizeof(other_service->rend_data->onion_address));

    // An empty body means the introduction was accepted; the refusal tests pass a one-byte body
    // instead.
    EXPECT_EQ(0, rend_client_introduction_acked(intro, nullptr, 0));
    EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED, rendcirc->purpose);
    EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, intro->purpose);
    expect_closed(intro, END_CIRC_REASON_FINISHED);
    expect_closed(parallel, END_CIRC_REASON_IP_NOW_REDUNDANT);
    EXPECT_FALSE(other_service->marked_for_close);
    EXPECT_FALSE(rendcirc->marked_for_close);
    EXPECT_EQ(3, n_points(e));

    log_capture logs;
    // Created only after the successful acknowledgement, which would otherwise have closed it as a
    // redundant parallel circuit.
    origin_circuit_t *wrong = circ(CIRCUIT_PURPOSE_C_INTRODUCING, point(e, 2)->extend_info);
    EXPECT_EQ(-1, rend_client_introduction_acked(wrong, nullptr, 0));
    expect_closed(wrong, END_CIRC_REASON_MOXPROTOCOL);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, "Received REND_INTRODUCE_ACK on unexpected"));
}

TEST_F(RendClientIntro, RefusalDropsThePointAndTheFailureCacheKeepsItFiveMinutes)
{
    rend_cache_entry_t *e = store(2);
    ASSERT_NE(nullptr, e);
    // Copied out because the refusal removes the point from the descriptor. The explicit length
    // matters: a digest is binary and may contain a zero byte.
    const std::string refused(point(e, 0)->extend_info->identity_digest, DIGEST_LEN);
    origin_circuit_t *intro = circ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, point(e, 0)->extend_info);
    /* A test circuit cannot extend: with no RELAY_EARLY left, the re-extension closes it. */
    intro->remaining_relay_early_cells = 0;
    const uint8_t nack = REND_MSG_INTRODUCE_NACK;
    EXPECT_EQ(0, rend_client_introduction_acked(intro, &nack, 1));
    ASSERT_EQ(1, n_points(e));
    EXPECT_NE(refused, std::string(point(e, 0)->extend_info->identity_digest, DIGEST_LEN));
    const uint8_t *id = reinterpret_cast<const uint8_t *>(refused.data());
    const rend_cache_failure_intro_t *f = rend_cache_intro_failure_lookup(sid.c_str(), id);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(INTRO_POINT_FAILURE_GENERIC, f->failure_type);
    // The refusal was handled, hence the return of 0 above, although the circuit ended up closed.
    expect_closed(intro, END_CIRC_REASON_FINISHED);

    /* A newer descriptor fetched within five minutes is stored without the refused point... */
    now_value += REND_CACHE_FAILURE_MAX_AGE;
    // At exactly the maximum age the entry must survive the cleaning; only an older one is
    // dropped.
    rend_cache_failure_clean(now_value);
    // Each stored descriptor must be newer than the last. With T as the start and an age limit of
    // 300 seconds, the first was published at T - 600, this one at T + 300 - 300 = T, and the last
    // one at T + 301 - 200 = T + 101.
    e = store(2, 300);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(1, n_points(e));
    /* ...and one after them lists it again. */
    now_value += 1;
    rend_cache_failure_clean(now_value);
    EXPECT_EQ(nullptr, rend_cache_intro_failure_lookup(sid.c_str(), id));
    e = store(2, 200);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(2, n_points(e));
}

TEST_F(RendClientIntro, RefusalOfTheLastPointFinishesTheCircuit)
{
    rend_cache_entry_t *e = store(1);
    ASSERT_NE(nullptr, e);
    // The RELAY_EARLY count is left alone here: with no point remaining, the handler finishes the
    // circuit without attempting to extend it.
    origin_circuit_t *intro = circ(CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, point(e, 0)->extend_info);
    const uint8_t nack = REND_MSG_INTRODUCE_NACK;
    log_capture logs;
    EXPECT_EQ(0, rend_client_introduction_acked(intro, &nack, 1));
    // The entry stays in the cache with an empty list, so e can still be read.
    EXPECT_EQ(0, n_points(e));
    EXPECT_EQ(CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, intro->purpose);
    expect_closed(intro, END_CIRC_REASON_FINISHED);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, "No more intro points remain for "));
}

/* ---- Failure reports ---- */

TEST_F(RendClientIntro, FailureReportsByType)
{
    /* remembered: the failure cache lists the point afterwards, so that a descriptor fetched
     * again soon does not offer it. */
    struct {
        unsigned type;
        // Consecutive reports against the same point. An unreachable point survives four of them
        // and is removed at the fifth; the other types act on the first.
        int reports;
        // Out of the two points stored for each case.
        int points_left;
        // A timeout only flags the point and keeps it in the descriptor, so the flag is checked
        // only while both points are left; after a removal index 0 would be the other one.
        bool timed_out;
        bool remembered;
    } cases[] = {
        {INTRO_POINT_FAILURE_UNREACHABLE, 4, 2, false, false},
        {INTRO_POINT_FAILURE_UNREACHABLE, 5, 1, false, true},
        {INTRO_POINT_FAILURE_TIMEOUT, 1, 2, true, false},
        {INTRO_POINT_FAILURE_GENERIC, 1, 1, false, true},
        {77, 1, 1, false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " x" + std::to_string(c.reports));
        // Both caches must be emptied. A failure remembered from the previous case would make the
        // next store drop the first point, and the case would start with one point instead of two.
        rend_cache_purge();
        rend_cache_failure_purge();
        rend_cache_entry_t *e = store(2);
        ASSERT_NE(nullptr, e);
        // A copy, since the reports may remove the original while it is still needed for the next
        // report and the lookup below.
        extend_info_t *failed = extend_info_dup(point(e, 0)->extend_info);
        rend_data_t *rd = query();
        log_capture logs;
        for (int i = 0; i < c.reports; ++i)
            EXPECT_EQ(1, rend_client_report_intro_point_failure(failed, rd, c.type));
        ASSERT_EQ(c.points_left, n_points(e));
        if (c.points_left == 2) {
            EXPECT_EQ(c.timed_out, (bool)point(e, 0)->timed_out);
        }
        if (c.type == INTRO_POINT_FAILURE_UNREACHABLE) {
            EXPECT_EQ(c.reports == 5 ? 1 : 0,
                      logs.count(LOG_INFO, LD_REND, "Removing from descriptor."));
        }
        // An unknown type is logged as a bug but otherwise handled like a generic failure: the
        // point goes, and 77 is recorded as the failure type.
        if (c.type == 77) {
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Unknown failure type 77."));
        }
        const rend_cache_failure_intro_t *f = rend_cache_intro_failure_lookup(
            sid.c_str(), reinterpret_cast<const uint8_t *>(failed->identity_digest));
        EXPECT_EQ(c.remembered, f != nullptr);
        if (f) {
            EXPECT_EQ((int)c.type, f->failure_type);
        }
        extend_info_free(failed);
        rend_data_free(rd);
    }
}

TEST_F(RendClientIntro, FailureReportsWithoutAUsableDescriptor)
{
    extend_info_t *ei = rendezvous_point();
    rend_data_t *rd = query();
    log_capture logs;
    // A well-formed address with no cached descriptor gives 0, unlike the malformed one below,
    // which gives -1.
    EXPECT_EQ(0, rend_client_report_intro_point_failure(ei, rd, INTRO_POINT_FAILURE_GENERIC));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, "Unknown service "));
    // An asterisk is not a base32 character, so the address fails validation before any lookup can
    // succeed.
    strlcpy(rd->onion_address, "not*valid", sizeof(rd->onion_address));
    EXPECT_EQ(-1, rend_client_report_intro_point_failure(ei, rd, INTRO_POINT_FAILURE_GENERIC));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Malformed service ID"));
    rend_data_free(rd);
    extend_info_free(ei);
}

/* ---- RENDEZVOUS2 ---- */

/* The client's pending hop on rendcirc and the service's RENDEZVOUS2 body for it; with
 * break_kh, the KH is off by one bit. */
bytes rendezvous2_for(origin_circuit_t *rendcirc, bool break_kh)
{
    auto *hop = static_cast<crypt_path_t *>(mox_calloc(1, sizeof(crypt_path_t)));
    hop->magic = CRYPT_PATH_MAGIC;
    hop->rend_dh_handshake_state = crypto_dh_new(DH_TYPE_REND);
    EXPECT_EQ(0, crypto_dh_generate_public(hop->rend_dh_handshake_state));
    // The circuit takes over the hop, as it would after a sent introduction, and with it the
    // client's half of the handshake.
    rendcirc->build_state->pending_final_cpath = hop;
    uint8_t gx[REND_MSG_DH_LEN];
    EXPECT_EQ(0, crypto_dh_get_public(hop->rend_dh_handshake_state, reinterpret_cast<char *>(gx),
                                      sizeof(gx)));

    crypto_dh_t *service = crypto_dh_new(DH_TYPE_REND);
    EXPECT_EQ(0, crypto_dh_generate_public(service));
    // The body is the service's public value followed by the key hash: 148 bytes, of which the
    // last 20 are the hash.
    bytes body(REND_MSG_RENDEZVOUS2_LEN);
    EXPECT_EQ(0, crypto_dh_get_public(service, reinterpret_cast<char *>(body.data()),
                                      REND_MSG_DH_LEN));
    // The hash goes into the body, so this buffer holds only the rest of the derived material. It
    // is then discarded, because the tests need the client to accept the hash and never encrypt as
    // the service.
    uint8_t keys[REND_MSG_JOINED_KEY_LEN - DIGEST_LEN];
    // The service combines its own secret with the client's public value; the client reaches the
    // same hash from the body and its pending handshake.
    EXPECT_EQ(0, rend_msg_derive_joined_keys(LOG_WARN, service, gx,
                                             body.data() + REND_MSG_DH_LEN, keys));
    if (break_kh)
        body[REND_MSG_DH_LEN] ^= 1;
    crypto_dh_free(service);
    return body;
}

TEST_F(RendClientIntro, Rendezvous2JoinsOnlyWithTheRightKeyHash)
{
    const struct {
        uint8_t purpose;
        bool break_kh;
        bool joined;
    } cases[] = {
        {CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED, false, true},
        {CIRCUIT_PURPOSE_C_REND_READY, false, true}, /* RENDEZVOUS2 overtook the ack */
        {CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.purpose) + (c.break_kh ? " bad KH" : ""));
        origin_circuit_t *rendcirc = circ(c.purpose, nullptr, true);
        // Set beforehand so that the join can be seen to clear it.
        rendcirc->hs_circ_has_timed_out = 1;
        crypt_path_t *first = rendcirc->cpath;
        const bytes body = rendezvous2_for(rendcirc, c.break_kh);
        // Saved now, because a successful join clears the pending pointer and the test still has
        // to find the hop in the path.
        crypt_path_t *hop = rendcirc->build_state->pending_final_cpath;
        log_capture logs;
        const int r = rend_client_receive_rendezvous(rendcirc, body.data(), body.size());
        if (c.joined) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(CIRCUIT_PURPOSE_C_REND_JOINED, rendcirc->purpose);
            EXPECT_FALSE(rendcirc->marked_for_close);
            EXPECT_EQ(nullptr, rendcirc->build_state->pending_final_cpath);
            // The path is a circular list, so the hop before the first is the last one. With a
            // single hop, first->prev is first itself; after the join the new hop sits between the
            // two ends.
            EXPECT_EQ(hop, first->prev);
            EXPECT_EQ(first, hop->next);
            EXPECT_EQ(CPATH_STATE_OPEN, hop->state);
            EXPECT_EQ(nullptr, hop->rend_dh_handshake_state);
            // A joined hop starts with a full window of 1000 cells.
            EXPECT_EQ(1000, hop->deliver_window);
            EXPECT_EQ(0u, rendcirc->hs_circ_has_timed_out);
        } else {
            EXPECT_EQ(-1, r);
            expect_closed(rendcirc, END_CIRC_REASON_MOXPROTOCOL);
            EXPECT_EQ(c.purpose, rendcirc->purpose);
            EXPECT_EQ(first, first->prev); /* no hop was added */
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, "Incorrect digest of key material."));
        }
    }
}

TEST_F(RendClientIntro, Rendezvous2RefusedOnTheWrongCircuitOrLength)
{
    origin_circuit_t *early = circ(CIRCUIT_PURPOSE_C_ESTABLISH_REND, nullptr, true);
    // The body and the pending hop are both valid, so only the circuit's purpose can cause the
    // refusal.
    const bytes body = rendezvous2_for(early, false);
    log_capture logs;
    EXPECT_EQ(-1, rend_client_receive_rendezvous(early, body.data(), body.size()));
    expect_closed(early, END_CIRC_REASON_MOXPROTOCOL);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, "Got rendezvous2 cell from hidden service, but "
                                                   "not expecting it. Closing."));

    origin_circuit_t *no_hop = circ(CIRCUIT_PURPOSE_C_REND_READY, nullptr, true);
    // Here the purpose is right and the length is right, but no handshake is pending. The body
    // made for the other circuit will do, since there is nothing to check it against.
    EXPECT_EQ(-1, rend_client_receive_rendezvous(no_hop, body.data(), body.size()));
    expect_closed(no_hop, END_CIRC_REASON_MOXPROTOCOL);

    origin_circuit_t *short_body = circ(CIRCUIT_PURPOSE_C_REND_READY, nullptr, true);
    const bytes good = rendezvous2_for(short_body, false);
    // The full body is 148 bytes and one less is passed, which gives the 147 in the log message.
    EXPECT_EQ(-1, rend_client_receive_rendezvous(short_body, good.data(), good.size() - 1));
    expect_closed(short_body, END_CIRC_REASON_MOXPROTOCOL);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL, "Incorrect length (147) on RENDEZVOUS2 cell."));
}

/* ---- Re-extension ---- */

TEST_F(RendClientIntro, ReextendWithoutRelayEarlyClosesAndWithoutPointsFails)
{
    rend_cache_entry_t *e = store(2);
    ASSERT_NE(nullptr, e);
    origin_circuit_t *spent = circ(CIRCUIT_PURPOSE_C_INTRODUCING, point(e, 0)->extend_info);
    spent->remaining_relay_early_cells = 0;
    log_capture logs;
    // Running out of RELAY_EARLY cells counts as handled: the circuit is closed, yet the result is
    // 0. Only the lack of any usable point, further down, returns -1.
    EXPECT_EQ(0, rend_client_reextend_intro_circuit(spent));
    expect_closed(spent, END_CIRC_REASON_FINISHED);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, "(out of RELAY_EARLY cells)."));

    // Built before the purge, because e and its points are gone afterwards; the circuit keeps its
    // own copy of the extend info.
    origin_circuit_t *lost = circ(CIRCUIT_PURPOSE_C_INTRODUCING, point(e, 0)->extend_info);
    rend_cache_purge();
    EXPECT_EQ(-1, rend_client_reextend_intro_circuit(lost));
    expect_closed(lost, END_CIRC_REASON_INTERNAL);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_REND, "No usable introduction points left for "));
}

TEST_F(RendClientIntro, RandomIntroSkipsTimedOutPoints)
{
    rend_cache_entry_t *e = store(2);
    ASSERT_NE(nullptr, e);
    rend_data_t *rd = query();
    point(e, 0)->timed_out = 1;
    const std::string second(point(e, 1)->extend_info->identity_digest, DIGEST_LEN);
    // The choice is random, so one draw would prove little. If the flag were ignored, an even
    // choice between two points would pass all eight rounds only once in 256 runs.
    for (int i = 0; i < 8; ++i) {
        extend_info_t *ei = rend_client_get_random_intro(rd);
        ASSERT_NE(nullptr, ei);
        EXPECT_EQ(second, std::string(ei->identity_digest, DIGEST_LEN));
        // Each call returns an extend info that the caller must free.
        extend_info_free(ei);
    }
    // With both points flagged, the result is the same as with no descriptor at all, although the
    // entry is still cached.
    point(e, 1)->timed_out = 1;
    log_capture logs;
    EXPECT_EQ(nullptr, rend_client_get_random_intro(rd));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_REND, "didn't have valid rend desc in cache. Failing."));
    rend_data_free(rd);
}

} // namespace
