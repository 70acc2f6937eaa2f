/*
 * Tests how an origin circuit gets its path: how many hops it needs, which relays fill them, and
 * how the path is printed. The fixture brings up a generated relay network with consensus and
 * descriptors, and its helper runs length, exit and hop selection in that order on a new circuit.
 * Tests then bend shared state, namely the global options, the running flags and the relays' keys,
 * and check the resulting path or the logged refusal. Two plain tests at the end need no network
 * and cover extend info ownership and the hop ring.
 */
#define CIRCUITPATH_PRIVATE
#include "or/circuit/circuitpath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "common/binascii.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_rsa.h"
#include "common/smartlist.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "support/log_capture.h"
#include "support/test_network.h"

namespace
{

class CircuitPath : public DirTest
{
  protected:
    static void SetUpTestSuite()
    {
        // Must precede the base suite setup, so that the count is already in place when that code
        // runs.
        n_relays = 8;
        DirTest::SetUpTestSuite();
    }
    void SetUp() override
    {
        DirTest::SetUp();
        install_consensus(FLAV_NS);
        // Later tests dereference each node's routerinfo, so a network with a descriptor missing
        // stops the test here.
        ASSERT_EQ((int)net->descriptors.size(), download_descriptors(net->all_descriptors()));
        get_options_mutable()->UseEntryGuards = 0;
        /* Every relay of the generated network is at 127.0.0.1. */
        get_options_mutable()->EnforceDistinctSubnets = 0;
    }
    void TearDown() override
    {
        // The options object is global, so values changed by a test would otherwise carry over
        // into the next one.
        get_options_mutable()->UseNMoxHandshake = -1;
        get_options_mutable()->EnforceDistinctSubnets = 1;
        // Frees the circuits that tests leave behind, including those only marked for close.
        circuit_free_all();
        DirTest::TearDown();
    }

    /* A new circuit with its whole path chosen, or null (it is then marked). */
    static origin_circuit_t *choose_path(uint8_t purpose, int flags, const extend_info_t *exit)
    {
        // The steps are chained with ||, so the first negative result skips the rest. On failure
        // the circuit is marked here and the caller gets null, so callers have nothing left to
        // close.
        origin_circuit_t *circ = origin_circuit_init(purpose, flags);
        if (onion_pick_route_len(circ, exit) < 0 || onion_pick_cpath_exit(circ, exit) < 0 ||
            onion_populate_cpath(circ) < 0) {
            circuit_mark_for_close(circ, END_CIRC_REASON_NOPATH);
            return nullptr;
        }
        return circ;
    }
};

TEST_F(CircuitPath, RouteLengthByPurposeAndExit)
{
    extend_info_t *exit = extend_info_from_node(node_get_by_id(net->relays[0]->identity_digest), 0);
    ASSERT_NE(nullptr, exit);
    // A requested exit raises the general and rendezvous cases from 3 hops to 4, while the intro
    // and testing purposes stay at 3 even with an exit given.
    struct {
        uint8_t purpose;
        bool with_exit;
        int want;
    } cases[] = {
        {CIRCUIT_PURPOSE_C_GENERAL, false, 3},        {CIRCUIT_PURPOSE_C_GENERAL, true, 4},
        {CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, true, 3}, {CIRCUIT_PURPOSE_TESTING, true, 3},
        {CIRCUIT_PURPOSE_C_ESTABLISH_REND, true, 4},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want,
                  new_route_len(c.purpose, c.with_exit ? exit : nullptr, nodelist_get_list()))
            << (int)c.purpose << c.with_exit;

    /* Only two relays still run: no three-hop circuit. */
    for (size_t i = 2; i < net->relays.size(); ++i)
        node_get_mutable_by_id(net->relays[i]->identity_digest)->is_running = 0;
    // Relays 0 and 1 are still running, which gives the 2 in the expected "(2/3)"; the 3 is the
    // length wanted without an exit.
    log_capture capture;
    EXPECT_EQ(-1, new_route_len(CIRCUIT_PURPOSE_C_GENERAL, nullptr, nodelist_get_list()));
    EXPECT_EQ(1, capture.count(LOG_INFO, LD_CIRC,
                               "Not enough acceptable routers (2/3). Discarding this circuit."));

    /* A one-hop tunnel's only hop is the requested exit. */
    for (size_t i = 2; i < net->relays.size(); ++i)
        node_get_mutable_by_id(net->relays[i]->identity_digest)->is_running = 1;
    origin_circuit_t *tunnel =
        choose_path(CIRCUIT_PURPOSE_C_GENERAL, CIRCLAUNCH_ONEHOP_TUNNEL, exit);
    ASSERT_NE(nullptr, tunnel);
    EXPECT_EQ(1, circuit_get_cpath_len(tunnel));
    EXPECT_EQ(
        0, memcmp(exit->identity_digest, tunnel->cpath->extend_info->identity_digest, DIGEST_LEN));
    extend_info_free(exit);
}

TEST_F(CircuitPath, HopsAreDistinctWithAGuardFirstAndTheExitLast)
{
    /* All relays share one /16: with distinct subnets enforced no second hop can be found. */
    get_options_mutable()->EnforceDistinctSubnets = 1;
    {
        log_capture capture;
        EXPECT_EQ(nullptr, choose_path(CIRCUIT_PURPOSE_C_GENERAL, 0, nullptr));
        EXPECT_EQ(1, capture.count(LOG_WARN, LD_CIRC, "Failed to find node for hop"));
    }
    get_options_mutable()->EnforceDistinctSubnets = 0;
    get_options_mutable()->UseNMoxHandshake = 1;
    // Relay choice is random, so one good path proves little; thirty rounds make a broken
    // constraint likely to show.
    for (int round = 0; round < 30; ++round) {
        origin_circuit_t *circ =
            choose_path(CIRCUIT_PURPOSE_C_GENERAL, CIRCLAUNCH_NEED_CAPACITY, nullptr);
        ASSERT_NE(nullptr, circ);
        ASSERT_EQ(3, circuit_get_cpath_len(circ));
        std::set<std::string> ids;
        const crypt_path_t *hop = circ->cpath;
        // The hops form a ring without a null end, so the walk is bounded by the count, not by a
        // null check.
        for (int i = 0; i < 3; ++i, hop = hop->next) {
            EXPECT_EQ(CPATH_STATE_CLOSED, hop->state);
            // The digest is binary and may hold zero bytes, so the length is passed explicitly.
            // The set drops repeats, and its size reaches 3 only if the hops differ.
            ids.insert(std::string(hop->extend_info->identity_digest, DIGEST_LEN));
        }
        EXPECT_EQ(3u, ids.size());
        const node_t *first = node_get_by_id(circ->cpath->extend_info->identity_digest);
        ASSERT_NE(nullptr, first);
        EXPECT_TRUE(first->is_possible_guard);
        // In the ring, the head's prev is the last hop.
        const extend_info_t *last = circ->cpath->prev->extend_info;
        EXPECT_EQ(0, memcmp(circ->build_state->chosen_exit->identity_digest, last->identity_digest,
                            DIGEST_LEN));
        EXPECT_FALSE(node_exit_policy_rejects_all(node_get_by_id(last->identity_digest)));
        circuit_mark_for_close(circ, END_CIRC_AT_ORIGIN);
    }
}

TEST_F(CircuitPath, NmoxPathsNeedOneHopWithACurveKey)
{
    /* No relay offers a curve25519 key: with nmox allowed, the choice gives up. */
    std::vector<curve25519_public_key_t *> saved;
    // The keys are set aside, not freed; saved keeps them in relay order so that the last loop can
    // put each back in its own routerinfo.
    for (const auto &r : net->relays) {
        routerinfo_t *ri = node_get_mutable_by_id(r->identity_digest)->ri;
        saved.push_back(ri->onion_curve25519_pkey);
        ri->onion_curve25519_pkey = nullptr;
    }
    get_options_mutable()->UseNMoxHandshake = 1;
    {
        log_capture capture;
        EXPECT_EQ(nullptr, choose_path(CIRCUIT_PURPOSE_C_GENERAL, 0, nullptr));
        EXPECT_EQ(1, capture.count(LOG_WARN, LD_CIRC,
                                   "I tried for 32 times, but I couldn't build a 3-hop circuit "
                                   "with at least one node that supports nmox."));
    }
    /* Without nmox the same relays make a path. */
    get_options_mutable()->UseNMoxHandshake = 0;
    origin_circuit_t *circ = choose_path(CIRCUIT_PURPOSE_C_GENERAL, 0, nullptr);
    // Deliberately not an ASSERT: a failure must not return before the keys are restored below.
    EXPECT_NE(nullptr, circ);
    for (size_t i = 0; i < net->relays.size(); ++i)
        node_get_mutable_by_id(net->relays[i]->identity_digest)->ri->onion_curve25519_pkey =
            saved[i];
}

TEST_F(CircuitPath, NmoxChoiceFollowsTheOption)
{
    or_options_t *options = get_options_mutable();
    // The value -1, which TearDown puts back, gives 0 under the consensus installed here.
    const struct {
        int opt, want;
    } cases[] = {{0, 0}, {1, 1}, {-1, 0}};
    for (const auto &c : cases) {
        options->UseNMoxHandshake = c.opt;
        EXPECT_EQ(c.want, circuits_can_use_nmox()) << c.opt;
    }
}

TEST_F(CircuitPath, PathTexts)
{
    origin_circuit_t *circ = choose_path(CIRCUIT_PURPOSE_C_GENERAL, 0, nullptr);
    ASSERT_NE(nullptr, circ);
    std::string hex[3];
    const crypt_path_t *hop = circ->cpath;
    for (auto &h : hex) {
        char buf[HEX_DIGEST_LEN + 1];
        base16_encode(buf, sizeof(buf), hop->extend_info->identity_digest, DIGEST_LEN);
        h = buf;
        hop = hop->next;
    }
    // States are set by hand so that one path shows three different state texts; the third hop
    // keeps its initial closed state.
    circ->cpath->state = CPATH_STATE_OPEN;
    circ->cpath->next->state = CPATH_STATE_AWAITING_KEYS;
    char *verbose = circuit_list_path(circ, 1);
    EXPECT_EQ("exit circ (length 3, last hop " +
                  std::string(circ->build_state->chosen_exit->nickname) + "): $" + hex[0] +
                  "(open) $" + hex[1] + "(waiting for keys) $" + hex[2] + "(closed)",
              std::string(verbose));
    mox_free(verbose);
    /* The short list stops at the first hop that is not open. */
    char *brief = circuit_list_path(circ, 0);
    EXPECT_EQ("$" + hex[0], std::string(brief));
    mox_free(brief);
    char *controller = circuit_list_path_for_controller(circ);
    // Compares 42 characters: "$", 40 hex digits and "~". What follows the "~" is left unchecked.
    EXPECT_EQ(0, strncmp(controller, ("$" + hex[0] + "~").c_str(), 42)) << controller;
    mox_free(controller);
}

TEST(ExtendInfo, DupHoldsItsOwnKeyReference)
{
    crypto_pk_t *key = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key(key));
    curve25519_public_key_t curve;
    memset(&curve, 0x5a, sizeof(curve));
    char id[DIGEST_LEN];
    memset(id, 0x11, sizeof(id));
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, 0x7f000001u);
    // The nickname has 56 characters and is cut to 41, as checked below.
    extend_info_t *a = extend_info_new("a-nickname-that-is-much-longer-than-forty-one-characters",
                                       id, key, &curve, &addr, 9001);
    // Drops the test's own reference at once, so from here on the key lives only through the
    // extend info.
    crypto_pk_free(key);
    EXPECT_EQ(41u, strlen(a->nickname));
    extend_info_t *b = extend_info_dup(a);
    // The original goes before the copy is inspected, so the checks on b fail if it merely
    // borrowed the key. The call also nulls the pointer passed in, which is why freeing b twice
    // below is harmless.
    extend_info_free(a);
    EXPECT_EQ(nullptr, a);
    ASSERT_NE(nullptr, b->onion_key);
    EXPECT_EQ(1024u, (unsigned)crypto_pk_num_bits(b->onion_key));
    EXPECT_EQ(0, memcmp(&curve, &b->curve25519_onion_key, sizeof(curve)));
    extend_info_free(b);
    extend_info_free(b); /* null: nothing */
}

TEST(HopRing, AppendKeepsTheRingClosed)
{
    crypt_path_t *head = nullptr;
    crypt_path_t hops[3];
    memset(hops, 0, sizeof(hops));
    // The hops live on the stack and are only linked, so nothing is freed. The first append sets
    // head, and later ones must leave it alone.
    for (auto &h : hops)
        onion_append_to_cpath(&head, &h);
    EXPECT_EQ(&hops[0], head);
    for (int i = 0; i < 3; ++i) {
        // For i = 2, next is (2+1)%3 = 0, back to the head, and prev is (2+2)%3 = 1. For i = 0,
        // prev is 2, the tail.
        EXPECT_EQ(&hops[(i + 1) % 3], hops[i].next);
        EXPECT_EQ(&hops[(i + 2) % 3], hops[i].prev);
    }
}

} // namespace
