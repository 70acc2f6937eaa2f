/* A service's introduction points: launching within the window, retries, expiry and the
 * circuits' steps. */
#include "or/rend/rendservice_ip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "common/crypto/crypto_rsa.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/connection.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/routerset.h"
#include "support/log_capture.h"
#include "support/rend_service_fixture.h"
#include "support/test_network.h"

namespace
{

// Drives the upkeep of a service's introduction points against relays that cannot be reached, and
// checks lists, counters, close marks and log lines. A test puts points on service->intro_nodes,
// gives some of them a circuit of a chosen purpose, sets the times and counters a rule depends on,
// and calls one step directly. Points move from intro_nodes to expiring_nodes when they retire,
// while circuits sit apart in the global circuit list. Tests that loop over cases on the one
// service therefore free points, clear lists and free circuits between cases.
class RendServiceIp : public RendServiceTest
{
  protected:
    void SetUp() override
    {
        RendServiceTest::SetUp();
        install_consensus(FLAV_NS);
        // A fatal failure in SetUp keeps the test body from running, so the tests can count on
        // relay descriptors being present.
        ASSERT_GT(download_descriptors(net->all_descriptors()), 0);
    }
    void TearDown() override
    {
        // Freed here and not in the test that sets it, so an early return from that test cannot
        // leave the set behind.
        routerset_free(get_options_mutable()->ExcludeNodes);
        RendServiceTest::TearDown();
    }
    const char *relay_id(int i) const { return net->relays[i]->identity_digest; }
    /* A point with an open circuit of purpose 15. */
    rend_intro_point_t *live_point(int relay, origin_circuit_t **circ_out = nullptr)
    {
        rend_intro_point_t *ip = rend_test_add_point(service, relay_id(relay));
        origin_circuit_t *c = rend_test_intro_circuit(service, ip, CIRCUIT_PURPOSE_S_INTRO);
        if (circ_out)
            *circ_out = c;
        return ip;
    }
};

TEST_F(RendServiceIp, FailingLaunchesStayWithinTenPerWindow)
{
    /* The test relays cannot be reached, so circuits fail and points keep being relaunched or
     * replaced. */
    const time_t start = time(nullptr);
    // Anchors the launch window at start. The passes below run at start + 0 to start + 5, so they
    // all share one window and one launch budget.
    service->intro_period_started = start;
    constexpr char LAUNCHING[] = "Launching circuit to introduction point";
    {
        log_capture logs;
        for (int pass = 0; pass < 6; ++pass) {
            // With its circuits gone, a point looks lost to the next pass, which relaunches or
            // replaces it. That keeps up the demand for launches until the budget stops it.
            circuit_free_all(); /* every circuit of the last pass failed */
            rend_service_consider_intro_points_of(service, start + pass);
            EXPECT_LE(service->n_intro_circuits_launched, MAX_INTRO_CIRCS_PER_WINDOW) << pass;
        }
        // The bound in the loop would also hold if nothing were launched. The exact count over the
        // six passes shows that the budget is used up and then respected.
        EXPECT_EQ(MAX_INTRO_CIRCS_PER_WINDOW, logs.count(LOG_INFO, LD_REND, LAUNCHING));
    }
    /* A new window opens once 300 seconds have passed. */
    log_capture logs;
    circuit_free_all();
    // One second past the 300-second window. The period must restart at the time passed in, and
    // launches must resume although the previous window's budget was spent.
    rend_service_consider_intro_points_of(service, start + 301);
    EXPECT_EQ(start + 301, service->intro_period_started);
    EXPECT_GT(logs.count(LOG_INFO, LD_REND, LAUNCHING), 0);
    EXPECT_LE(service->n_intro_circuits_launched, MAX_INTRO_CIRCS_PER_WINDOW);
}

// Starts from an empty intro_nodes list. The two spare points allow for some circuits failing, and
// five picks here mean that the fixture asks for three.
TEST_F(RendServiceIp, ServiceWithoutPointsPicksTwoMoreThanWanted)
{
    service->intro_period_started = time(nullptr);
    log_capture logs;
    rend_service_consider_intro_points_of(service, time(nullptr));
    EXPECT_EQ(5, smartlist_len(service->intro_nodes));
    EXPECT_EQ(5, service->n_intro_circuits_launched);
    /* Five different relays, each with its own key and limit. */
    for (int i = 0; i < 5; ++i) {
        const rend_intro_point_t *a = smartlist_get_as<rend_intro_point_t>(service->intro_nodes, i);
        // The limit is drawn from a half-open range: the minimum may occur, the maximum may not.
        EXPECT_GE(a->max_introductions, INTRO_POINT_MIN_INTRODUCTIONS);
        EXPECT_LT(a->max_introductions, INTRO_POINT_MAX_INTRODUCTIONS);
        // -1 marks a point that has not been listed in a descriptor yet. The expiry rules depend
        // on this value.
        EXPECT_EQ(-1, a->time_published);
        // Comparing with the earlier points only covers each pair once, ten pairs for five points.
        for (int j = 0; j < i; ++j) {
            const rend_intro_point_t *b =
                smartlist_get_as<rend_intro_point_t>(service->intro_nodes, j);
            EXPECT_NE(0, memcmp(a->extend_info->identity_digest, b->extend_info->identity_digest,
                                DIGEST_LEN));
        }
    }
    EXPECT_EQ(5, logs.count(LOG_INFO, LD_REND, "Picked router "));
}

// Each case pairs a point that has a working circuit with one that has lost its circuit, and
// checks whether the lost one gets another launch.
TEST_F(RendServiceIp, PointWithoutCircuitIsRetriedAtMostThreeTimes)
{
    // The live point alone satisfies a wanted count of one, so no replacements are picked and the
    // launch counter reflects the lost point only.
    service->n_intro_points_wanted = 1;
    service->intro_period_started = time(nullptr);
    struct {
        // Compared with a limit of 2: a point with 2 retries behind it still gets one more launch,
        // a point with 3 gets none.
        unsigned retries;
        bool known_relay;
        int launches;
    } cases[] = {
        {0, true, 1},
        {2, true, 1},
        {3, true, 0}, /* above 2: dropped without a launch */
        {0, false, 0}, /* its relay left the node list */
    };
    for (const auto &k : cases) {
        (void)live_point(0);
        // Built with an explicit length because the point is identified by DIGEST_LEN raw bytes.
        // The string outlives the call that reads it.
        const std::string unknown(DIGEST_LEN, '\x77');
        rend_intro_point_t *lost =
            rend_test_add_point(service, k.known_relay ? relay_id(1) : unknown.data());
        lost->circuit_retries = k.retries;
        // Claims an established circuit although none exists, which is the state of a point whose
        // circuit has gone away.
        lost->circuit_established = 1;
        service->n_intro_circuits_launched = 0;
        log_capture logs;
        rend_service_consider_intro_points_of(service, time(nullptr));
        EXPECT_EQ(k.launches, service->n_intro_circuits_launched) << k.retries;
        // Logged once in the dropped cases too, so this message shows that the lost point was
        // noticed, not that a circuit was launched.
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, "Attempting to retry on")) << k.retries;
        /* A failed relaunch drops it as well: only the live point is left. */
        EXPECT_EQ(1, smartlist_len(service->intro_nodes)) << k.retries;
        // The loop frees the points but leaves their pointers in the list, so the list has to be
        // cleared before the next case or the teardown walks it.
        SMARTLIST_FOREACH(service->intro_nodes, rend_intro_point_t *, ip,
                          rend_intro_point_free_(ip));
        smartlist_clear(service->intro_nodes);
        circuit_free_all();
    }
}

// First checks the range of the randomly chosen lifetime, then which published points are retired
// and what happens to their circuits.
TEST_F(RendServiceIp, PublishedPointsExpireByTimeOrByIntroductions)
{
    const time_t now = time(nullptr);
    service->intro_period_started = now;
    service->n_intro_points_wanted = 1;
    // The lifetime is random, so the bounds are sampled thirty times, with a fresh point each
    // round.
    for (int i = 0; i < 30; ++i) {
        rend_intro_point_t *ip = live_point(0);
        // The point counts as published ten seconds ago, yet the expected expiry is measured from
        // now, the time of the check that picks it.
        ip->time_published = now - 10;
        rend_service_consider_intro_points_of(service, now);
        ASSERT_EQ(1, smartlist_len(service->intro_nodes));
        EXPECT_GE(ip->time_to_expire, now + INTRO_POINT_LIFETIME_MIN_SECONDS);
        EXPECT_LT(ip->time_to_expire, now + INTRO_POINT_LIFETIME_MAX_SECONDS);
        // The list is emptied before the point is freed, so it does not hold a dangling pointer.
        smartlist_clear(service->intro_nodes);
        rend_intro_point_free(ip);
        circuit_free_all();
    }
    // The cases change one condition at a time. The unpublished point is past its expiry and has
    // used 20000 introductions, yet stays, so publication is a precondition for both rules. The
    // next two fix the limit of these points: 20000 accepted retires one, 19999 does not.
    struct {
        const char *what;
        time_t published, expires;
        int accepted;
        bool expired;
    } cases[] = {
        {"unpublished", -1, now - 1, 20000, false},
        {"all introductions used", now - 10, now + 1000, 20000, true},
        {"one introduction left", now - 10, now + 1000, 19999, false},
        {"lifetime over", now - 10, now - 1, 0, true},
    };
    for (const auto &k : cases) {
        origin_circuit_t *circ = nullptr;
        rend_intro_point_t *ip = live_point(0, &circ);
        ip->time_published = k.published;
        ip->time_to_expire = k.expires;
        ip->accepted_introduce2_count = k.accepted;
        ip->circuit_established = 1;
        rend_service_consider_intro_points_of(service, now);
        // Retirement is a move between the two lists, so the point must be in exactly one of them.
        EXPECT_EQ(k.expired, smartlist_contains(service->expiring_nodes, ip)) << k.what;
        EXPECT_EQ(!k.expired, smartlist_contains(service->intro_nodes, ip)) << k.what;
        // Retiring a point also clears its established flag, though the circuit itself is still
        // open.
        EXPECT_EQ(k.expired ? 0u : 1u, ip->circuit_established) << k.what;
        /* A retired point keeps its circuit until the next upload. */
        EXPECT_FALSE(circ->marked_for_close) << k.what;
        if (k.expired) {
            // Releasing empties expiring_nodes and closes the circuits of the retired points. The
            // test does not touch ip after this call.
            rend_service_release_expiring_points(service);
            EXPECT_EQ(0, smartlist_len(service->expiring_nodes));
            EXPECT_TRUE(circ->marked_for_close);
            EXPECT_EQ(END_CIRC_REASON_FINISHED, circ->marked_for_close_orig_reason);
        }
        // Both lists are emptied, because retiring the one wanted point can make the same call
        // pick new ones that would leak into the next case.
        for (smartlist_t *l : {service->intro_nodes, service->expiring_nodes}) {
            SMARTLIST_FOREACH(l, rend_intro_point_t *, p, rend_intro_point_free_(p));
            smartlist_clear(l);
        }
        circuit_free_all();
    }
}

// Looks up in both directions: from a point to its circuit, and from a circuit back to its point.
TEST_F(RendServiceIp, FindsCircuitsAndPointsOfTheService)
{
    rend_intro_point_t *a = rend_test_add_point(service, relay_id(0));
    rend_intro_point_t *b = rend_test_add_point(service, relay_id(1));
    EXPECT_EQ(nullptr, find_intro_circuit(a, service->pk_digest));
    origin_circuit_t *building = rend_test_intro_circuit(service, a, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
    EXPECT_EQ(building, find_intro_circuit(a, service->pk_digest));
    // The open circuit is added after the building one and still wins, so the choice follows the
    // purpose and not the order of creation.
    origin_circuit_t *open = rend_test_intro_circuit(service, a, CIRCUIT_PURPOSE_S_INTRO);
    EXPECT_EQ(open, find_intro_circuit(a, service->pk_digest)) << "purpose 15 comes first";
    EXPECT_EQ(nullptr, find_intro_circuit(b, service->pk_digest));
    // The right point with another service's digest finds nothing, as both have to match.
    const std::string other(DIGEST_LEN, '\x01');
    EXPECT_EQ(nullptr, find_intro_circuit(a, other.data()));
    EXPECT_EQ(a, rend_service_find_intro_point_of(service, open));
    origin_circuit_t *to_b = rend_test_intro_circuit(service, b, CIRCUIT_PURPOSE_S_INTRO);
    EXPECT_EQ(b, rend_service_find_intro_point_of(service, to_b));
    // A circuit is tied to its point through intro_key. Without the key the search fails, although
    // to_b was made for b.
    crypto_pk_free(to_b->intro_key);
    EXPECT_EQ(nullptr, rend_service_find_intro_point_of(service, to_b));
}

// One accepted acknowledgement, followed by three refusals that each close the circuit: wrong
// purpose, no matching point, no service.
TEST_F(RendServiceIp, IntroEstablishedOnlyOnABuildingCircuitOfAKnownPoint)
{
    rend_intro_point_t *a = rend_test_add_point(service, relay_id(0));
    origin_circuit_t *good = rend_test_intro_circuit(service, a, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
    EXPECT_EQ(0, rend_service_intro_established_for(service, good));
    EXPECT_EQ(CIRCUIT_PURPOSE_S_INTRO, good->purpose);
    EXPECT_EQ(1u, a->circuit_established);
    // desc_is_dirty holds a time and not a flag, so the check is for non-zero. A newly established
    // point makes the descriptor due for another upload.
    EXPECT_NE(0, service->desc_is_dirty);
    EXPECT_FALSE(good->marked_for_close);
    /* Again on the now established circuit: refused and closed. */
    {
        log_capture logs;
        // The first call changed the purpose to CIRCUIT_PURPOSE_S_INTRO, and a cell is accepted
        // only while the circuit is still establishing.
        EXPECT_EQ(-1, rend_service_intro_established_for(service, good));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL,
                                "received INTRO_ESTABLISHED cell on non-intro circuit."));
        EXPECT_TRUE(good->marked_for_close);
    }
    origin_circuit_t *stray = rend_test_intro_circuit(service, a, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
    // The purpose is right here, but without its key the circuit cannot be matched to a point.
    crypto_pk_free(stray->intro_key);
    EXPECT_EQ(-1, rend_service_intro_established_for(service, stray));
    EXPECT_TRUE(stray->marked_for_close);
    origin_circuit_t *orphan = rend_test_intro_circuit(service, a, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
    EXPECT_EQ(-1, rend_service_intro_established_for(nullptr, orphan));
    EXPECT_TRUE(orphan->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_MOXPROTOCOL, orphan->marked_for_close_orig_reason);
}

TEST_F(RendServiceIp, SurplusCircuitBecomesGeneralOrIsClosed)
{
    // The first round runs without ExcludeNodes and the second with it, since that option decides
    // whether a spare circuit may be reused.
    for (int excluded : {0, 1}) {
        if (excluded) {
            // Nothing is added to the set, so its presence alone is enough to have the circuit
            // closed instead of reused.
            get_options_mutable()->ExcludeNodes = routerset_new();
        }
        origin_circuit_t *last = nullptr;
        for (int i = 0; i < 4; ++i)
            (void)rend_test_intro_circuit(service, rend_test_add_point(service, relay_id(i)),
                                          CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
        // Index 3 is the fourth circuit created, which holds as long as the global list was empty
        // when the round began and new circuits are appended.
        last = TO_ORIGIN_CIRCUIT(smartlist_get_as<circuit_t>(circuit_get_global_list(), 3));
        rend_service_intro_has_opened_for(service, last);
        EXPECT_EQ(3, smartlist_len(service->intro_nodes)) << "the surplus point goes";
        if (!excluded) {
            // A reused circuit must carry nothing of the service any more, so its rend_data and
            // intro_key go with the purpose.
            EXPECT_EQ(CIRCUIT_PURPOSE_C_GENERAL, last->purpose);
            EXPECT_EQ(nullptr, last->rend_data);
            EXPECT_EQ(nullptr, last->intro_key);
        } else {
            EXPECT_TRUE(last->marked_for_close);
            EXPECT_EQ(END_CIRC_REASON_NONE, last->marked_for_close_orig_reason);
        }
        SMARTLIST_FOREACH(service->intro_nodes, rend_intro_point_t *, p,
                          rend_intro_point_free_(p));
        smartlist_clear(service->intro_nodes);
        circuit_free_all();
    }
}

TEST_F(RendServiceIp, RetiredPointsDoNotCountTowardEnough)
{
    /* Four open circuits, but two belong to retired points: the newest still serves. */
    for (int i = 0; i < 4; ++i)
        (void)rend_test_intro_circuit(service, rend_test_add_point(service, relay_id(i)),
                                      CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
    // Removing index 0 twice while keeping the order retires the points of relays 0 and 1. Those
    // of relays 2 and 3 stay, and none of the circuits is touched.
    for (int i = 0; i < 2; ++i) {
        rend_intro_point_t *old = smartlist_get_as<rend_intro_point_t>(service->intro_nodes, 0);
        smartlist_del_keeporder(service->intro_nodes, 0);
        smartlist_add(service->expiring_nodes, old);
    }
    origin_circuit_t *last =
        TO_ORIGIN_CIRCUIT(smartlist_get_as<circuit_t>(circuit_get_global_list(), 3));
    log_capture logs;
    // Four circuits were a surplus in the previous test. With two of them on retired points only
    // two count, so the last one keeps its introduction role.
    rend_service_intro_has_opened_for(service, last);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_REND, "Established circuit"));
    EXPECT_EQ(2, smartlist_len(service->intro_nodes)) << "its point stays";
    EXPECT_NE(CIRCUIT_PURPOSE_C_GENERAL, last->purpose);
}

// One point has an open circuit and the other has none, so both endings of the per-point line
// appear once.
TEST_F(RendServiceIp, StatisticsDumpNamesEachPointAndItsCircuit)
{
    service->directory = mox_strdup("/srv/hs");
    (void)live_point(0);
    (void)rend_test_add_point(service, relay_id(1));
    log_capture logs;
    rend_service_dump_stats_of(service, LOG_NOTICE);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, "Service configured in \"/srv/hs\":"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, "  Intro point 0 at "));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, ": circuit is open"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, ": no circuit"));
    mox_free(service->directory);
}

/* An opened circuit whose ESTABLISH_INTRO cannot be made is closed as an internal failure, and
 * the warning names the step that failed. */
TEST_F(RendServiceIp, UnbuildableEstablishIntroNamesTheFailedStep)
{
    struct failure_case {
        const char *what;
        bool with_path;       /* a last hop whose nonce the request is bound to */
        bool public_key_only; /* the key can be written out but cannot sign */
        const char *warning;
    };
    // The second case needs a hop to get past the check that the first case fails. Otherwise both
    // would end in the same warning.
    const failure_case cases[] = {
        {"no last hop", false, false, "Internal error; failed to establish intro point."},
        {"key that cannot sign", true, true,
         "Internal error: couldn't sign introduction request."},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        rend_intro_point_t *point = rend_test_add_point(service, relay_id(0));
        origin_circuit_t *circ =
            rend_test_intro_circuit(service, point, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
        if (c.with_path) {
            auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
            hop->magic = CRYPT_PATH_MAGIC;
            // The hops form a ring in which the first hop's prev is the last hop. A single hop
            // therefore points to itself both ways.
            hop->next = hop->prev = hop;
            circ->cpath = hop;
        }
        if (c.public_key_only) {
            char der[1024];
            // Writing the key out and reading it back keeps just its public half, which gives a
            // valid key that cannot sign.
            const int n = crypto_pk_asn1_encode(circ->intro_key, der, sizeof(der));
            ASSERT_GT(n, 0);
            crypto_pk_free(circ->intro_key);
            circ->intro_key = crypto_pk_asn1_decode(der, (size_t)n);
            ASSERT_NE(nullptr, circ->intro_key);
        }
        log_capture logs;
        rend_service_intro_has_opened_for(service, circ);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, c.warning));
        // Both failures must close the circuit, as it could not serve as an introduction circuit
        // without the request.
        EXPECT_TRUE(circ->marked_for_close);
        EXPECT_EQ(END_CIRC_REASON_INTERNAL, circ->marked_for_close_orig_reason);
        SMARTLIST_FOREACH(service->intro_nodes, rend_intro_point_t *, p,
                          rend_intro_point_free_(p));
        smartlist_clear(service->intro_nodes);
        circuit_free_all();
    }
}

} // namespace
