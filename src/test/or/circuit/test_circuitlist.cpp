/*
 * Checks the bookkeeping of circuits: the global list, the map from channel and id to circuit, the
 * pending list, the lookups by token, and the way circuits are marked and later freed. Closing has
 * two steps that many tests rely on: marking hides a circuit from most lookups but leaves its
 * memory, and circuit_close_all_marked sends the DESTROY cells and frees it. Two further fixtures
 * build on the first: one replaces the clock to test which queues go first when memory runs out,
 * the other backdates circuits for the heartbeat's diagnostic. The first test depends on running
 * before any other origin circuit exists in the process.
 */
#define CIRCUITLIST_PRIVATE
#define COMPAT_LIBEVENT_PRIVATE
#include "or/circuit/circuitlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/compat_libevent.h"
#include "common/crypto/aes.h"
#include "common/crypto/crypto_digest.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/circuit_oom.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/directory.h"
#include "or/link/cell_queue.h"
#include "or/link/channel.h"
#include "or/link/circuitmap.h"
#include "or/link/circuitmux.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"

namespace
{

class CircuitListTest : public ::testing::Test
{
  protected:
    void SetUp() override { fake_channel_test_setup(); }
    void TearDown() override { fake_channel_test_teardown(); }

    static or_circuit_t *relay(fake_channel_t *prev, circid_t id)
    {
        return fake_relay_circuit(prev, id);
    }
    // A bare origin circuit: it has no hops until a test adds them, so tests set the fields they
    // need by hand.
    static origin_circuit_t *origin(uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL)
    {
        origin_circuit_t *circ = origin_circuit_new();
        circ->purpose = purpose;
        return circ;
    }
    static void cells(circuit_t *circ, channel_t *chan, cell_direction_t dir, int n)
    {
        fake_queue_cells(circ, chan, dir, n);
    }
    // Reduces the cells a channel has sent to pairs of command and circuit id, in the order
    // written.
    static std::vector<std::pair<uint8_t, circid_t>> written(fake_channel_t *f)
    {
        std::vector<std::pair<uint8_t, circid_t>> out;
        for (const auto &w : fake_channel_written(f))
            out.push_back({w.command, w.circ_id});
        return out;
    }
};

/* First in the file: the identifiers of origin circuits start at 1 in a fresh process. */
TEST_F(CircuitListTest, OriginIdentifiersStartAtOneAndRelayEarlyBudgets)
{
    origin_circuit_t *o1 = origin();
    origin_circuit_t *o2 = origin();
    EXPECT_EQ(1u, o1->global_identifier);
    EXPECT_EQ(2u, o2->global_identifier);
    EXPECT_EQ(o2, circuit_get_by_global_id(2));
    // Origin circuits may start with 7 or 8 of these cells, so both values pass; the relay circuit
    // below has exactly 8.
    for (origin_circuit_t *o : {o1, o2})
        EXPECT_TRUE(o->remaining_relay_early_cells == 7 || o->remaining_relay_early_cells == 8);
    EXPECT_EQ(1000, o1->deliver_window);
    EXPECT_EQ(circuit_initial_package_window(), o1->package_window);

    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *r = relay(a, 5);
    EXPECT_EQ(8u, r->remaining_relay_early_cells);
    EXPECT_EQ(3, smartlist_len(circuit_get_global_list()));
    // Indexes count from 0 in order of creation: the two origins hold 0 and 1, so the relay
    // circuit gets 2.
    EXPECT_EQ(2, r->global_circuitlist_idx);
    circuit_mark_for_close(o2, END_CIRC_REASON_FINISHED);
    // Marked but not yet freed, o2 is already invisible to the lookup by identifier.
    EXPECT_EQ(nullptr, circuit_get_by_global_id(2));
}

TEST_F(CircuitListTest, SidesAndTheIdMap)
{
    fake_channel_t *a = fake_channel_new_open();
    fake_channel_t *b = fake_channel_new_open();
    or_circuit_t *r = relay(a, 5);
    // Creating the relay circuit sets its previous side, which has to show in three places: the
    // channel's counter, the id map and the channel's circuitmux.
    EXPECT_EQ(1u, a->base_.num_p_circuits);
    EXPECT_EQ(r, circuit_get_by_circid_channel(5, &a->base_));
    EXPECT_EQ(1, circuit_id_in_use_on_channel(5, &a->base_));
    EXPECT_EQ(0, circuit_id_in_use_on_channel(6, &a->base_));
    EXPECT_TRUE(circuitmux_is_circuit_attached(a->base_.cmux, r));

    /* The same side twice changes nothing, not even the counters. */
    circuit_set_n_circid_chan(r, 9, &b->base_);
    circuit_set_n_circid_chan(r, 9, &b->base_);
    // Two identical calls leave the counter at 1. Counting twice would keep it above zero after
    // the circuit is gone.
    EXPECT_EQ(1u, b->base_.num_n_circuits);
    EXPECT_EQ(r, circuit_get_by_circid_channel(9, &b->base_));

    /* Moving a side frees the old id. */
    circuit_set_n_circid_chan(r, 10, &b->base_);
    EXPECT_EQ(1u, b->base_.num_n_circuits);
    // Id 9 is free at once because no DESTROY is waiting for it. The next test shows what happens
    // when one is.
    EXPECT_EQ(0, circuit_id_in_use_on_channel(9, &b->base_));
    EXPECT_EQ(r, circuit_get_by_circid_channel(10, &b->base_));

    /* Marked circuits are found only by the lookup that wants them. */
    circuit_mark_for_close(r, END_CIRC_REASON_FINISHED);
    EXPECT_EQ(nullptr, circuit_get_by_circid_channel(10, &b->base_));
    EXPECT_EQ(r, circuit_get_by_circid_channel_even_if_marked(10, &b->base_));
    assert_circuit_ok(r);
}

TEST_F(CircuitListTest, PlaceholdersKeepIdsUntilTheDestroyLeaves)
{
    fake_channel_t *a = fake_channel_new_open();
    fake_channel_t *b = fake_channel_new_open();
    or_circuit_t *r = relay(a, 5);
    circuit_set_n_circid_chan(r, 9, &b->base_);

    /* A DESTROY waits for (b, 9): moving the side leaves a placeholder. */
    channel_note_destroy_pending(&b->base_, 9);
    EXPECT_TRUE(r->n_delete_pending);
    circuit_set_n_circid_chan(r, 11, &b->base_);
    // The flag belongs to the old id, so it is cleared when the side moves to 11, and the map
    // takes over the reservation of 9.
    EXPECT_FALSE(r->n_delete_pending);
    // The answer has three values: 0 for a free id, 1 for an id held by a circuit, and 2 for a
    // placeholder that blocks reuse with no circuit behind it.
    EXPECT_EQ(2, circuit_id_in_use_on_channel(9, &b->base_));
    EXPECT_EQ(approx_time(), circuit_id_when_marked_unusable_on_channel(9, &b->base_));
    EXPECT_EQ(nullptr, circuit_get_by_circid_channel(9, &b->base_));
    // With the DESTROY gone the neighbour can no longer confuse the old circuit with a new one, so
    // the placeholder is removed.
    channel_note_destroy_not_pending(&b->base_, 9);
    EXPECT_EQ(0, circuit_id_in_use_on_channel(9, &b->base_));

    /* A new circuit taking over a placeholder clears its time. */
    channel_mark_circid_unusable(&a->base_, 20);
    // Any nonzero time will do: it marks the moment from which the id has been blocked.
    EXPECT_NE(0, circuit_id_when_marked_unusable_on_channel(20, &a->base_));
    or_circuit_t *r2 = relay(a, 20);
    EXPECT_EQ(1, circuit_id_in_use_on_channel(20, &a->base_));
    EXPECT_EQ(0, circuit_id_when_marked_unusable_on_channel(20, &a->base_));

    /* Marking an id held by a circuit is refused. */
    log_capture logs;
    // Id 20 belongs to r2 now. Both calls must leave the map alone and log a warning, since
    // overwriting the entry would make a live circuit unreachable.
    channel_mark_circid_unusable(&a->base_, 20);
    channel_mark_circid_usable(&a->base_, 20);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Tried to mark 20 unusable"));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Tried to mark 20 usable"));
    EXPECT_EQ(r2, circuit_get_by_circid_channel(20, &a->base_));
}

TEST_F(CircuitListTest, StatesAndThePendingList)
{
    fake_channel_t *a = fake_channel_new_open();
    origin_circuit_t *o = origin();
    // Entering CHAN_WAIT is what puts the circuit on the pending list; the test does not add it
    // there itself.
    circuit_set_state(o, CIRCUIT_STATE_CHAN_WAIT);
    EXPECT_TRUE(smartlist_contains(circuit_get_pending_chans_list_for_testing(), o));
    // The target starts with an all-zero identity, which counts as not knowing who the relay is.
    // It then gets the channel's own address and port.
    o->n_hop = static_cast<extend_info_t *>(mox_malloc_zero(sizeof(extend_info_t)));
    o->n_hop->addr = a->addr;
    o->n_hop->port = a->port;
    /* Without an identity the transport decides; with one, the digest must match. */
    EXPECT_EQ(1, circuit_count_pending_on_channel(&a->base_));
    memset(o->n_hop->identity_digest, 'Q', DIGEST_LEN);
    // The address still fits, but now that an identity is given it decides, and the channel's
    // digest is a different one. Giving the channel the same digest below brings the count back to
    // 1.
    EXPECT_EQ(0, circuit_count_pending_on_channel(&a->base_));
    channel_set_identity_digest(&a->base_, o->n_hop->identity_digest);
    EXPECT_EQ(1, circuit_count_pending_on_channel(&a->base_));
    assert_circuit_ok(o);

    /* Freed while waiting: no longer pending anywhere. */
    circuit_mark_for_close(o, END_CIRC_AT_ORIGIN);
    // Marking is enough to drop out of the count. The pending list is checked after the close
    // pass, which must not leave a pointer to freed memory in it.
    EXPECT_EQ(0, circuit_count_pending_on_channel(&a->base_));
    circuit_close_all_marked();
    EXPECT_EQ(0, smartlist_len(circuit_get_pending_chans_list_for_testing()));
}

TEST_F(CircuitListTest, Names)
{
    // States are given as plain numbers on purpose, so a change in their numbering shows up here.
    EXPECT_STREQ("doing handshakes", circuit_state_to_string(0));
    EXPECT_STREQ("open", circuit_state_to_string(3));
    log_capture logs;
    // An unknown state still yields text, with the number in it, and one warning.
    EXPECT_STREQ("unknown state [9]", circuit_state_to_string(9));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Unknown circuit state 9"));

    // Each row pins three texts for one purpose number. A null hs_state means that the purpose has
    // no such state, which is a normal answer and must not be logged.
    struct {
        int purpose;
        const char *description, *controller, *hs_state;
    } cases[] = {
        {1, "Circuit at relay", "SERVER", nullptr},
        {3, "Acting as rendevous (pending)", "SERVER", "OR_HSCR_ESTABLISHED"},
        {5, "General-purpose client", "GENERAL", nullptr},
        {11, "Hidden service client: Pending rendezvous point (ack received)", "HS_CLIENT_REND",
         "HSCR_ESTABLISHED_WAITING"},
        {17, "Hidden service: Active rendezvous point", "HS_SERVICE_REND", "HSSR_JOINED"},
        {20, "Path-bias testing circuit", "PATH_BIAS_TESTING", nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.description, circuit_purpose_to_string((uint8_t)c.purpose));
        EXPECT_STREQ(c.controller, circuit_purpose_to_controller_string((uint8_t)c.purpose));
        const char *hs = circuit_purpose_to_controller_hs_state_string((uint8_t)c.purpose);
        if (c.hs_state) {
            EXPECT_STREQ(c.hs_state, hs);
        } else {
            EXPECT_EQ(nullptr, hs);
        }
    }
    // Taken before the bad values below, so a warning for a valid purpose cannot hide among the
    // expected ones.
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, "Unrecognized circuit purpose"));
    // 21 lies just past the last valid purpose and 0 just before the first, so both ends of the
    // range are covered.
    EXPECT_STREQ("UNKNOWN_21", circuit_purpose_to_string(21));
    EXPECT_STREQ("UNKNOWN_0", circuit_purpose_to_controller_string(0));
    EXPECT_EQ(nullptr, circuit_purpose_to_controller_hs_state_string(0));
    EXPECT_EQ(nullptr, circuit_purpose_to_controller_hs_state_string(21));
    // Four calls with bad purposes, but two warnings: not each of these functions complains.
    EXPECT_EQ(2, logs.count(LOG_WARN, LD_BUG, "Unrecognized circuit purpose"));
}

TEST_F(CircuitListTest, RendezvousTokens)
{
    fake_channel_t *a = fake_channel_new_open();
    uint8_t cookie[DIGEST_LEN];
    memset(cookie, 0x33, sizeof(cookie));
    or_circuit_t *first = relay(a, 1);
    first->purpose = CIRCUIT_PURPOSE_REND_POINT_WAITING;
    circuit_set_rendezvous_cookie(first, cookie);
    EXPECT_EQ(first, circuit_get_rendezvous(cookie));
    // The same bytes looked up as an introduction point find nothing, so the two kinds of token
    // are kept apart.
    EXPECT_EQ(nullptr, circuit_get_intro_point(cookie));

    /* A second circuit under the same cookie takes it over and the first one closes. */
    or_circuit_t *second = relay(a, 2);
    second->purpose = CIRCUIT_PURPOSE_REND_POINT_WAITING;
    circuit_set_rendezvous_cookie(second, cookie);
    // Two circuits cannot share a cookie. The older one is marked, and its rendinfo is cleared so
    // that it no longer claims the cookie.
    EXPECT_TRUE(first->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_FINISHED, first->marked_for_close_reason);
    EXPECT_EQ(nullptr, first->rendinfo);
    EXPECT_EQ(second, circuit_get_rendezvous(cookie));

    or_circuit_t *intro = relay(a, 3);
    intro->purpose = CIRCUIT_PURPOSE_INTRO_POINT;
    // Reuses the cookie's bytes as an introduction digest. Both lookups must keep finding their
    // own circuit.
    circuit_set_intro_point_digest(intro, cookie);
    EXPECT_EQ(intro, circuit_get_intro_point(cookie));
    EXPECT_EQ(second, circuit_get_rendezvous(cookie));
    // Frees the first circuit, whose cookie now belongs to the second. Releasing it must not
    // remove the second circuit's entry.
    circuit_close_all_marked();
    EXPECT_EQ(second, circuit_get_rendezvous(cookie));
}

TEST_F(CircuitListTest, HopsOfTheRing)
{
    origin_circuit_t *o = origin();
    EXPECT_EQ(0, circuit_get_cpath_len(o));
    // A null circuit has length 0, the same as one with no hops.
    EXPECT_EQ(0, circuit_get_cpath_len(nullptr));
    crypt_path_t *hops[3];
    for (auto &h : hops) {
        // Hops are built by hand with the magic number and an extend info, as assert_circuit_ok
        // and circuit_clear_cpath run over them below.
        h = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
        h->magic = CRYPT_PATH_MAGIC;
        h->extend_info = static_cast<extend_info_t *>(mox_malloc_zero(sizeof(extend_info_t)));
    }
    for (int i = 0; i < 3; ++i) {
        // Closes the ring: hop 2 has hop 0 as next, and hop 0 has hop 2 as prev. Adding 2 modulo 3
        // steps back by one without going below zero.
        hops[i]->next = hops[(i + 1) % 3];
        hops[i]->prev = hops[(i + 2) % 3];
    }
    o->cpath = hops[0];
    EXPECT_EQ(3, circuit_get_cpath_len(o));
    // Hops are numbered from 1. Both 0 and 4 give null, so the search does not wrap around the
    // ring to the first hop again.
    EXPECT_EQ(hops[0], circuit_get_cpath_hop(o, 1));
    EXPECT_EQ(hops[2], circuit_get_cpath_hop(o, 3));
    EXPECT_EQ(nullptr, circuit_get_cpath_hop(o, 0));
    EXPECT_EQ(nullptr, circuit_get_cpath_hop(o, 4));
    assert_circuit_ok(o);
    // Releases the hand-built hops together with their extend infos, so the test must not free
    // them.
    circuit_clear_cpath(o);
    EXPECT_EQ(nullptr, o->cpath);
}

TEST_F(CircuitListTest, CannibalizeChoosesAnOpenCleanGeneralCircuit)
{
    // Sets the state field directly instead of calling circuit_set_state, and fills in just the
    // build fields that the choice looks at.
    auto make = [](int need_uptime) {
        origin_circuit_t *o = origin();
        o->build_state =
            static_cast<cpath_build_state_t *>(mox_malloc_zero(sizeof(cpath_build_state_t)));
        o->build_state->desired_path_len = 3;
        o->build_state->need_uptime = (unsigned)need_uptime;
        o->state = CIRCUIT_STATE_OPEN;
        return o;
    };
    origin_circuit_t *with_uptime = make(1);
    origin_circuit_t *without = make(0);
    origin_circuit_t *dirty = make(0);
    dirty->timestamp_dirty = approx_time();
    // Two circuits are clean, but the one built for uptime is held back when uptime was not asked
    // for. The dirty one already carried traffic and is passed over.
    EXPECT_EQ(without, circuit_find_to_cannibalize(CIRCUIT_PURPOSE_C_GENERAL, nullptr, 0));
    EXPECT_EQ(with_uptime, circuit_find_to_cannibalize(CIRCUIT_PURPOSE_C_GENERAL, nullptr,
                                                       CIRCLAUNCH_NEED_UPTIME));
    // None of the three was built as internal, so asking for an internal one finds nothing rather
    // than a near match.
    EXPECT_EQ(nullptr, circuit_find_to_cannibalize(CIRCUIT_PURPOSE_C_GENERAL, nullptr,
                                                   CIRCLAUNCH_IS_INTERNAL));
    // Rules out the two remaining candidates in different ways: one has isolation values set, the
    // other has no RELAY_EARLY cells left and so could not be extended.
    without->isolation_values_set = 1;
    with_uptime->remaining_relay_early_cells = 0;
    EXPECT_EQ(nullptr, circuit_find_to_cannibalize(CIRCUIT_PURPOSE_C_GENERAL, nullptr, 0));
}

TEST_F(CircuitListTest, MarkReasons)
{
    // sent is the reason a neighbour may learn, recorded the full one. Bit 512 is stripped before
    // sending: 517 becomes 5. For 552 the rest is 40, which is not a valid reason, so 0 is sent
    // without a warning. A local 40 also sends 0 but warns. Origin circuits send 0 whatever the
    // reason, and a relay circuit must not use the origin's reason.
    struct {
        bool origin;
        int reason;
        int sent, recorded;
        bool warns;
    } cases[] = {
        {true, END_CIRC_AT_ORIGIN, 0, 0xFFFF, false},
        {true, END_CIRC_REASON_TIMEOUT, 0, END_CIRC_REASON_TIMEOUT, false},
        {false, 512 + 5, 5, 517, false},
        {false, 512 + 40, 0, 552, false},
        {false, 40, 0, 40, true},
        {false, END_CIRC_AT_ORIGIN, 0, 0xFFFF, true},
        {false, END_CIRC_REASON_NOSUCHSERVICE, 12, 12, false},
    };
    fake_channel_t *a = fake_channel_new_open();
    // The relay circuits share one channel and stay on it until teardown, so each one needs an id
    // of its own.
    circid_t id = 1;
    for (const auto &c : cases) {
        circuit_t *circ = c.origin ? static_cast<circuit_t *>(origin())
                                   : static_cast<circuit_t *>(relay(a, id++));
        log_capture logs;
        circuit_mark_for_close(circ, c.reason);
        EXPECT_EQ(c.sent, circ->marked_for_close_reason) << c.reason;
        EXPECT_EQ(c.recorded, circ->marked_for_close_orig_reason) << c.reason;
        EXPECT_EQ(c.warns ? 1 : 0, logs.count(LOG_WARN, LD_BUG, "")) << c.reason;
        /* A second mark is refused. */
        circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
        // The first reason stays in force; the second call changes nothing and logs that it was a
        // duplicate.
        EXPECT_EQ(c.sent, circ->marked_for_close_reason);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Duplicate call to circuit_mark_for_close"));
    }
}

TEST_F(CircuitListTest, SplicedCircuitsCloseTogether)
{
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *r1 = relay(a, 1), *r2 = relay(a, 2);
    r1->purpose = r2->purpose = CIRCUIT_PURPOSE_REND_ESTABLISHED;
    // The splice is set in both directions by hand, as joined rendezvous circuits point at each
    // other.
    r1->rend_splice = r2;
    r2->rend_splice = r1;
    circuit_mark_for_close(r1, END_CIRC_REASON_REQUESTED);
    EXPECT_TRUE(r2->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_REQUESTED, r2->marked_for_close_reason);
    // Both pointers are cleared, so closing the partner does not come back to mark r1 again, and
    // neither circuit points at memory the close pass will free.
    EXPECT_EQ(nullptr, r1->rend_splice);
    EXPECT_EQ(nullptr, r2->rend_splice);
}

TEST_F(CircuitListTest, ClosePassSendsDestroyAndFrees)
{
    fake_channel_t *a = fake_channel_new_open();
    fake_channel_t *b = fake_channel_new_open();
    or_circuit_t *r = relay(a, 5);
    circuit_set_n_circid_chan(r, 9, &b->base_);
    // Queued relay cells on the next side, to show that they are dropped and not flushed ahead of
    // the DESTROY.
    cells(r, &b->base_, CELL_DIRECTION_OUT, 3);
    circuit_mark_for_close(r, 512 + END_CIRC_REASON_DESTROYED);
    EXPECT_EQ(3, r->n_chan_cells.n); /* queues stay until the pass */

    circuit_close_all_marked();
    EXPECT_EQ(0, smartlist_len(circuit_get_global_list()));
    // Proves that the three queued cells were returned to the allocator and not just unlinked.
    EXPECT_EQ(0u, packed_cells_allocated());
    /* Each neighbour got a DESTROY with the reason, and nothing else was sent. */
    ASSERT_EQ(1u, written(a).size());
    EXPECT_EQ(CELL_DESTROY, written(a)[0].first);
    EXPECT_EQ(5u, written(a)[0].second);
    // With narrow ids a cell starts with two bytes of circuit id and one of command, so the
    // reason, the first payload byte, is at index 3. The 512 bit added above is not sent.
    EXPECT_EQ(END_CIRC_REASON_DESTROYED, fake_channel_written(a)[0].bytes[3]);
    ASSERT_EQ(1u, written(b).size());
    EXPECT_EQ(9u, written(b)[0].second);
    // Both DESTROY cells have left already, so the ids are free again with no placeholder, and the
    // counters and the map are back to empty.
    EXPECT_EQ(0, circuit_id_in_use_on_channel(5, &a->base_));
    EXPECT_EQ(0, circuit_id_in_use_on_channel(9, &b->base_));
    EXPECT_EQ(0u, a->base_.num_p_circuits);
    EXPECT_EQ(0u, b->base_.num_n_circuits);
    EXPECT_EQ(0u, circuit_id_map_size_for_testing());
}

TEST_F(CircuitListTest, DestroyThatWaitsKeepsTheIdReserved)
{
    fake_channel_t *a = fake_channel_new_open();
    a->has_queued = 1; /* the DESTROY is not primed */
    or_circuit_t *r = relay(a, 5);
    circuit_mark_for_close(r, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
    // The circuit is gone but its DESTROY is still queued. Reusing id 5 now could let that DESTROY
    // kill the new circuit, so the id stays blocked.
    EXPECT_EQ(2, circuit_id_in_use_on_channel(5, &a->base_));
    a->has_queued = 0;
    // One cell goes out, the DESTROY, and sending it is what gives the id back.
    EXPECT_EQ(1, channel_flush_some_cells(&a->base_, 10));
    EXPECT_EQ(0, circuit_id_in_use_on_channel(5, &a->base_));
}

TEST_F(CircuitListTest, ClosingChannelMarksItsCircuits)
{
    // A close asked for here records the plain reason, while a close from below or after an error
    // adds 512. The reason passed on to the neighbour is the same in all three rows.
    struct {
        void (*close)(channel_t *);
        int reason;
    } cases[] = {
        {channel_mark_for_close, END_CIRC_REASON_CHANNEL_CLOSED},
        {channel_close_from_lower_layer, 512 + END_CIRC_REASON_CHANNEL_CLOSED},
        {channel_close_for_error, 512 + END_CIRC_REASON_CHANNEL_CLOSED},
    };
    for (const auto &c : cases) {
        fake_channel_t *prev = fake_channel_new_open();
        fake_channel_t *next = fake_channel_new_open();
        or_circuit_t *r = relay(prev, 5);
        circuit_set_n_circid_chan(r, 6, &next->base_);
        c.close(&next->base_);
        // The row's call starts the close and this one completes it. The circuits on the channel
        // are marked and detached by the time it returns.
        channel_closed(&next->base_);
        EXPECT_TRUE(r->marked_for_close);
        EXPECT_EQ(c.reason, r->marked_for_close_orig_reason);
        EXPECT_EQ(END_CIRC_REASON_CHANNEL_CLOSED, r->marked_for_close_reason);
        // The pointer has to be cleared here, because the channel may be gone before the close
        // pass reaches the circuit.
        EXPECT_EQ(nullptr, r->n_chan);
        EXPECT_EQ(0u, next->base_.num_n_circuits);
        circuit_close_all_marked();
        /* Only the previous hop hears about it. */
        EXPECT_EQ(1u, fake_channel_written(prev).size());
        EXPECT_EQ(0u, fake_channel_written(next).size());
    }
}

TEST_F(CircuitListTest, WorkerStillHoldingTheJobLeavesADeadRecord)
{
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *r = relay(a, 5);
    // Any non-null value stands for a job that a worker has not returned yet. The pointer is
    // compared but must never be followed.
    r->workqueue_entry = reinterpret_cast<workqueue_entry_t *>(0x1);
    circuit_mark_for_close(r, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
    // The record outlives the close pass, because the worker's reply still refers to it; reading
    // magic here depends on that. The changed magic number tells the reply code that the circuit
    // is dead and that freeing the record is its job.
    EXPECT_EQ(DEAD_CIRCUIT_MAGIC, r->magic);
    /* What the worker-reply code does with it. */
    r->magic = 0;
    mox_free_(r);
}

TEST_F(CircuitListTest, BulkMarks)
{
    origin_circuit_t *clean = origin(), *dirty = origin();
    // A nonzero timestamp_dirty means that the circuit has been used, and that is what separates
    // the two bulk calls.
    dirty->timestamp_dirty = approx_time();
    circuit_mark_all_dirty_circs_as_unusable();
    EXPECT_TRUE(dirty->unusable_for_new_conns);
    EXPECT_FALSE(clean->unusable_for_new_conns);
    // Closes just circuits that never carried a stream. The dirty one stays open for the streams
    // it may have, though it takes no new ones since the call above.
    circuit_mark_all_unused_circs();
    EXPECT_TRUE(clean->marked_for_close);
    EXPECT_FALSE(dirty->marked_for_close);
}

/* ---- Out of memory ---- */

struct timeval fake_mono = {2000000, 0};
// Stands in for the real time source, so the age of queued data depends on advance() alone and not
// on how fast the test runs.
void fake_clock(struct timeval *tv)
{
    *tv = fake_mono;
}

// Adds a controlled clock to the fixture, for tests whose result depends on how old queued data
// is.
class OomTest : public CircuitListTest
{
  protected:
    void SetUp() override
    {
        CircuitListTest::SetUp();
        mox_gettimeofday_cached_set_clock_for_testing(fake_clock);
        // Moves the clock by nothing; what counts is that it drops a time cached from the real
        // clock.
        advance(0);
    }
    void TearDown() override
    {
        mox_gettimeofday_cached_set_clock_for_testing(nullptr);
        mox_gettimeofday_cache_clear();
        or_options_t *options = get_options_mutable();
        // Back to 8 GiB, with the low threshold at three quarters of that, 6 GiB, since the tests
        // set far smaller limits in the shared options.
        options->MaxMemInQueues = UINT64_C(8) << 30;
        options->MaxMemInQueues_low_threshold = options->MaxMemInQueues / 4 * 3;
        CircuitListTest::TearDown();
    }
    static void advance(long ms)
    {
        // Carries whole seconds over: 950000 microseconds plus 100 ms is 1050000, which becomes
        // one second more and 50000 microseconds. Without clearing the cache, readers would go on
        // seeing the old time. The clock is not reset between tests, so it just moves forward.
        fake_mono.tv_usec += ms * 1000;
        fake_mono.tv_sec += fake_mono.tv_usec / 1000000;
        fake_mono.tv_usec %= 1000000;
        mox_gettimeofday_cache_clear();
    }
};

TEST_F(OomTest, OldestQueuesGoFirstUntilNinetyPercent)
{
    fake_channel_t *a = fake_channel_new_open();
    a->has_queued = 1;
    std::vector<or_circuit_t *> circs;
    /* Circuit i gets its cells 100 ms after circuit i-1: circuit 0 is the oldest. */
    for (int i = 0; i < 5; ++i) {
        circs.push_back(relay(a, (circid_t)(10 + i)));
        cells(circs.back(), &a->base_, CELL_DIRECTION_IN, 100);
        advance(100);
    }
    // Holds no cells and so has no age. It must survive and be sorted behind the circuits that
    // have some.
    or_circuit_t *empty = relay(a, 99);

    /* Two circuits' worth above 90%: the two oldest are killed. */
    const size_t cost = packed_cell_mem_cost();
    const size_t total = 500 * cost;
    // Chosen so that 90% of the limit is 350 cells' worth. From 500 cells, 150 have to go: the
    // first circuit gives 100, which is not enough, and the second brings it to 200, where the
    // killing stops.
    get_options_mutable()->MaxMemInQueues = (uint64_t)((total - 150 * cost) / 0.9);
    log_capture logs;
    circuits_handle_oom(total);
    EXPECT_TRUE(circs[0]->marked_for_close);
    EXPECT_TRUE(circs[1]->marked_for_close);
    EXPECT_FALSE(circs[2]->marked_for_close);
    EXPECT_FALSE(empty->marked_for_close);
    // The queues of killed circuits are emptied right away and not at the close pass, since the
    // memory is needed now.
    EXPECT_EQ(0, circs[0]->p_chan_cells.n);
    EXPECT_EQ(100, circs[2]->p_chan_cells.n);
    // Six circuits exist, counting the empty one, so two killed leave four.
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL,
                            "by killing 2 circuits; 4 circuits remain alive. Also killed 0 "
                            "non-linked directory connections."));

    /* The list is left in age order, every index right, the empty circuit last. */
    smartlist_t *list = circuit_get_global_list();
    for (int i = 0; i < smartlist_len(list); ++i) {
        auto *c = static_cast<circuit_t *>(smartlist_get(list, i));
        // Sorting moves circuits within the list, and each one stores its own position. A stale
        // index would make a later removal take out the wrong circuit.
        EXPECT_EQ(i, c->global_circuitlist_idx);
        if (i > 0) {
            EXPECT_GE(static_cast<circuit_t *>(smartlist_get(list, i - 1))->age_tmp, c->age_tmp);
        }
    }
    EXPECT_EQ(empty, smartlist_get(list, smartlist_len(list) - 1));
    EXPECT_EQ(0u, empty->age_tmp);
}

TEST_F(OomTest, NothingHappensAtOrBelowTheTarget)
{
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *r = relay(a, 3);
    cells(r, &a->base_, CELL_DIRECTION_IN, 10);
    // 90% of 10000 is exactly 9000, the amount reported below. Nothing has to be freed, so there
    // is a notice about low memory but none about removal.
    get_options_mutable()->MaxMemInQueues = 10000;
    log_capture logs;
    circuits_handle_oom(9000);
    EXPECT_FALSE(r->marked_for_close);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, "We're low on memory."));
    EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_GENERAL, "Removed"));
}

TEST_F(OomTest, OldDirectoryConnectionsGoBeforeCircuitsButLinkedOnesStay)
{
    fake_channel_t *a = fake_channel_new_open();
    /* Directory connections holding data older than any circuit's. */
    dir_connection_t *dir = dir_connection_new(AF_INET);
    dir_connection_t *linked = dir_connection_new(AF_INET);
    connection_t partner;
    memset(&partner, 0, sizeof(partner));
    // A non-null partner is what makes this connection linked. The partner is a zeroed object on
    // the stack, so the pointer must be cleared before the connection is freed.
    linked->linked_conn = &partner;
    for (dir_connection_t *d : {dir, linked}) {
        ASSERT_GE(write_to_buf(std::string(3000, 'x').data(), 3000, d->outbuf), 0);
        // outbuf_flushlen has to agree with the bytes in the buffer, as the two are used together
        // when the connection is written or emptied.
        d->outbuf_flushlen = 3000;
        d->write_blocked_on_bw = 1; /* as if its bucket were empty */
        d->state = DIR_CONN_STATE_SERVER_WRITING;
        d->purpose = DIR_PURPOSE_SERVER;
        smartlist_add(get_connection_array(), d);
    }
    // Makes the directory data half a second older than the circuit's cells, so by age it comes
    // first.
    advance(500);
    or_circuit_t *r = relay(a, 3);
    cells(r, &a->base_, CELL_DIRECTION_IN, 10);
    advance(10);

    /* Just over the target: the unlinked directory connection's buffer is enough. */
    get_options_mutable()->MaxMemInQueues = 100000;
    circuits_handle_oom(90000 + 100);
    EXPECT_TRUE(dir->marked_for_close);
    EXPECT_EQ(0u, buf_datalen(dir->outbuf));
    // The buffer was emptied under the connection, so the count of bytes still to flush has to
    // drop to zero with it.
    EXPECT_EQ(0u, dir->outbuf_flushlen);
    EXPECT_FALSE(linked->marked_for_close);
    EXPECT_EQ(3000u, buf_datalen(linked->outbuf));
    EXPECT_FALSE(r->marked_for_close);

    /* The marked one goes through the close pass; the other is freed by hand. */
    close_closeable_connections();
    smartlist_remove(get_connection_array(), linked);
    linked->linked_conn = nullptr;
    // Tells connection_free that the connection is no longer in the array, having been taken out
    // by hand above.
    linked->conn_array_index = -1;
    linked->outbuf_flushlen = 0;
    connection_free(linked);
    EXPECT_EQ(0, smartlist_len(get_connection_array()));
}

TEST_F(OomTest, UnfinishedDirectoryRequestsGoFirstLargestFirst)
{
    fake_channel_t *a = fake_channel_new_open();
    or_circuit_t *r = relay(a, 3);
    cells(r, &a->base_, CELL_DIRECTION_IN, 10);
    // The circuit's cells are now older than any directory data. If age alone decided, the circuit
    // would go first.
    advance(500);
    /* Requests still arriving, the oldest the smallest, and an answer being written. */
    std::vector<dir_connection_t *> reading;
    // By age the 100 KiB request would go first, by size the 300 KiB one, so the result shows
    // which order is used.
    for (size_t kib : {100, 300, 200}) {
        dir_connection_t *d = dir_connection_new(AF_INET);
        d->purpose = DIR_PURPOSE_SERVER;
        // Still waiting for the rest of the command, which makes it an unfinished request; its
        // data sits in the input buffer.
        d->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
        const std::string body(kib * 1024, 'p');
        ASSERT_GE(write_to_buf(body.data(), body.size(), d->inbuf), 0);
        smartlist_add(get_connection_array(), d);
        reading.push_back(d);
        advance(10);
    }
    dir_connection_t *answering = dir_connection_new(AF_INET);
    answering->purpose = DIR_PURPOSE_SERVER;
    answering->state = DIR_CONN_STATE_SERVER_WRITING;
    // Larger than any of the requests, but an answer in its output buffer. It must not be taken in
    // the round for unfinished requests.
    ASSERT_GE(write_to_buf(std::string(400 * 1024, 'a').data(), 400 * 1024, answering->outbuf), 0);
    smartlist_add(get_connection_array(), answering);

    /* At the limit, a tenth of it to free: the largest request alone is enough. */
    const size_t total = cell_queues_get_total_allocation();
    or_options_t *options = get_options_mutable();
    options->MaxMemInQueues = total;
    options->MaxMemInQueues_low_threshold = total / 4 * 3;
    log_capture logs;
    // The requests and the answer hold about 1000 KiB, so a tenth is roughly 100 KiB. The 300 KiB
    // request covers that by itself, and the smaller two survive.
    EXPECT_EQ(1, cell_queues_check_size_full());
    EXPECT_FALSE(reading[0]->marked_for_close);
    EXPECT_TRUE(reading[1]->marked_for_close);
    EXPECT_EQ(0u, buf_datalen(reading[1]->inbuf));
    EXPECT_FALSE(reading[2]->marked_for_close);
    EXPECT_FALSE(answering->marked_for_close);
    EXPECT_FALSE(r->marked_for_close);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, "Closed 1 directory connections that held"));
    /* Enough was freed: no circuit was looked at. */
    EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_GENERAL, "Killing circuits"));

    /* Half to free: both remaining requests go, largest first, then the circuit's queue. */
    options->MaxMemInQueues = cell_queues_get_total_allocation() / 2;
    options->MaxMemInQueues_low_threshold = options->MaxMemInQueues / 4 * 3;
    EXPECT_EQ(1, cell_queues_check_size_full());
    EXPECT_TRUE(reading[0]->marked_for_close);
    EXPECT_TRUE(reading[2]->marked_for_close);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_GENERAL, "Closed 2 directory connections that held"));

    close_closeable_connections();
    for (connection_t *c : smartlist_items<connection_t>(get_connection_array())) {
        // The remaining connections are freed without being removed from the array one by one, so
        // each is told it has no place there. The array is cleared afterwards and must not be used
        // in between.
        c->conn_array_index = -1;
        c->outbuf_flushlen = 0;
        connection_free(c);
    }
    smartlist_clear(get_connection_array());
}

/* ---- The heartbeat's ancient one-hop diagnostic ---- */

class AncientOneHopTest : public CircuitListTest
{
  protected:
    void TearDown() override
    {
        // The streams belong to the tests, which free them. Detaching them first keeps the
        // teardown of the circuits from going through pointers to streams that may be gone.
        SMARTLIST_FOREACH(circuit_get_global_list(), circuit_t *, c, {
            if (CIRCUIT_IS_ORIGIN(c))
                TO_ORIGIN_CIRCUIT(c)->p_streams = nullptr;
        });
        CircuitListTest::TearDown();
    }
    /* An origin circuit created age seconds ago, a one-hop tunnel or a three-hop circuit. */
    static origin_circuit_t *created_ago(time_t age, bool onehop)
    {
        origin_circuit_t *o = origin_circuit_init(
            CIRCUIT_PURPOSE_C_GENERAL,
            CIRCLAUNCH_IS_INTERNAL | (onehop ? CIRCLAUNCH_ONEHOP_TUNNEL : 0));
        // Backdates the circuit against the real clock, as this fixture installs no fake one.
        o->timestamp_created.tv_sec = time(nullptr) - age;
        return o;
    }
    static int lines_with(const log_capture &capture, const std::string &text)
    {
        return capture.count(LOG_NOTICE, LD_HEARTBEAT, text);
    }
};

TEST_F(AncientOneHopTest, OnlyOldOneHopTunnelsAreListed)
{
    // Both conditions must hold: the one-hop flag and an age above 1800 seconds. 1801 is just over
    // the limit, 60 is well under it, and the three-hop circuit is old enough but of the wrong
    // kind.
    const struct {
        time_t age;
        bool onehop;
        bool listed;
    } cases[] = {
        {3600, true, true},
        {1801, true, true},
        {60, true, false},
        {3600, false, false},
    };
    for (const auto &c : cases) {
        origin_circuit_t *o = created_ago(c.age, c.onehop);
        log_capture capture;
        circuit_log_ancient_one_hop_circuits(1800);
        // A listed circuit gives two kinds of line, the header with the count and a closing one
        // about the last expiry run. Otherwise neither appears.
        EXPECT_EQ(c.listed ? 1 : 0,
                  lines_with(capture, "Diagnostic: Found 1 one-hop circuits more than 1800 "
                                      "seconds old! Logging 1..."))
            << c.age << " " << c.onehop;
        EXPECT_EQ(c.listed ? 1 : 0, lines_with(capture, "since I last called "
                                                        "circuit_expire_old_circuits_clientside()"))
            << c.age << " " << c.onehop;
        if (!c.listed) {
            EXPECT_EQ(0u, capture.size()) << c.age << " " << c.onehop;
        }
        circuit_mark_for_close(o, END_CIRC_AT_ORIGIN);
        // The header counts every old one-hop circuit in the list, so one left over from this row
        // would turn "Found 1" into "Found 2" in the next.
        circuit_close_all_marked();
    }
}

TEST_F(AncientOneHopTest, ListsTheCircuitItsStreamAndTheLinkedPartner)
{
    origin_circuit_t *o = created_ago(3600, true);
    // Used 700 seconds ago, so past the 600-second cutoff that the line about the circuit prints
    // beside it.
    o->timestamp_dirty = time(nullptr) - 700;
    entry_connection_t *stream = entry_connection_new(CONN_TYPE_AP, AF_INET);
    stream->state = AP_CONN_STATE_OPEN;
    // An unusual value, different from the circuit's own 1000, so the checks can tell the stream's
    // window from the circuit's.
    stream->package_window = 412;
    stream->edge_blocked_on_circ = 1;
    edge_connection_t *partner = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    partner->state = EXIT_CONN_STATE_OPEN;
    // The link is set up on both ends, as the diagnostic goes from the stream to its partner and
    // describes that one too.
    stream->linked = 1;
    stream->linked_conn = partner;
    partner->linked = 1;
    partner->linked_conn = stream;
    // Set on the partner and not on the stream, so the two descriptions differ and a mix-up
    // between them would fail the test.
    partner->hold_open_until_flushed = 1;
    o->p_streams = stream;

    log_capture capture;
    circuit_log_ancient_one_hop_circuits(1800);
    // The texts are matched in pieces, because the parts between them hold times that change from
    // run to run.
    EXPECT_EQ(1, lines_with(capture, "Not marked for close. Package window: 1000. usable for "
                                     "new conns. Dirty since "));
    EXPECT_EQ(1, lines_with(capture, " seconds vs 600-second cutoff)."));
    EXPECT_EQ(1, lines_with(capture, "     Stream#0 created at "));
    EXPECT_EQ(1, lines_with(capture, "It is linked and not reading from a linked connection "));
    EXPECT_EQ(1, lines_with(capture, "Package window 412. Not marked for close (--:0). Hold-open "
                                     "is not set. Has not sent RELAY_END. Blocked on circuit."));
    EXPECT_EQ(1, lines_with(capture, "Socks conn in state open. "));
    EXPECT_EQ(1, lines_with(capture, "        Linked to Exit connection in state open (Purpose "));
    EXPECT_EQ(1, lines_with(capture, "Not marked for close (--:0). Hold-open is set. "));

    // Every pointer between the circuit, the stream and the partner is cut before anything is
    // freed, so no free follows a link to the other object.
    o->p_streams = nullptr;
    stream->linked_conn = nullptr;
    partner->linked_conn = nullptr;
    connection_free(partner);
    connection_free(stream);
}

TEST_F(AncientOneHopTest, KeepsAtMostTenCircuitsAndFourStreamsEach)
{
    for (int i = 0; i < 12; ++i)
        (void)created_ago(3600, true);
    // Created last, so it stands behind the twelve others in the list. That makes 13 in all, of
    // which the log shows the first ten.
    origin_circuit_t *busy = created_ago(3600, true);
    std::vector<entry_connection_t *> streams;
    for (int i = 0; i < 6; ++i) {
        streams.push_back(entry_connection_new(CONN_TYPE_AP, AF_INET));
        streams.back()->state = AP_CONN_STATE_OPEN;
        // Each stream points back to the one made before it, so the list starts at the last:
        // streams[5] leads to streams[4] and so on down to streams[0], which ends it.
        streams.back()->next_stream = i ? streams[i - 1] : nullptr;
    }
    busy->p_streams = streams.back();

    log_capture capture;
    circuit_log_ancient_one_hop_circuits(1800);
    EXPECT_EQ(1, lines_with(capture, "Found 13 one-hop circuits more than 1800 seconds old! "
                                     "Logging 10..."));
    // This text occurs once in each circuit's line, so it counts the circuits shown. They are
    // numbered from 0, so the tenth is #9 and there is no #10.
    EXPECT_EQ(10, lines_with(capture, " for new conns. "));
    EXPECT_EQ(1, lines_with(capture, "  #9 created at "));
    EXPECT_EQ(0, lines_with(capture, "  #10 created at "));
    /* The busy circuit came last: past the ten, so none of its streams shows. */
    EXPECT_EQ(0, lines_with(capture, "Stream#"));

    /* Alone, it shows four of its six streams. */
    SMARTLIST_FOREACH(circuit_get_global_list(), circuit_t *, c, {
        if (c != busy)
            circuit_mark_for_close(c, END_CIRC_AT_ORIGIN);
    });
    // Frees the twelve others, leaving the busy circuit as the sole entry. The capture is then
    // cleared, so that the counts below cover the second call alone.
    circuit_close_all_marked();
    capture.clear();
    circuit_log_ancient_one_hop_circuits(1800);
    EXPECT_EQ(4, lines_with(capture, "Stream#"));
    // Numbered from 0 as well: the four shown are Stream#0 to Stream#3.
    EXPECT_EQ(1, lines_with(capture, "Stream#3 created at "));

    // The circuit lives on until teardown, so it has to let go of its streams before they are
    // freed here.
    busy->p_streams = nullptr;
    for (entry_connection_t *e : streams)
        connection_free(e);
}

} // namespace
