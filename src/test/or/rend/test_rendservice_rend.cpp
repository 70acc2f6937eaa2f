/* Tests of a service's rendezvous circuits: RENDEZVOUS1 and the virtual hop, the relaunch of a
 * failed circuit, and the mapping of incoming streams to the service's targets. */
#include "or/rend/rendservice_rend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_dh.h"
#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/mainloop/connection.h"
#include "or/rend/rend_msg.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice_intro.h"
#include "or/stream/edge_connection_st.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"
#include "support/rend_service_fakes.h"

namespace
{

// Exercises the service's side of a rendezvous with a fake service and a fake launcher, both
// reached through the global rend_fakes. Lookups find rend_fakes.service by its key digest, and a
// relaunch is recorded in launch_calls and launched for the test to inspect. The helpers build
// circuits whose pending virtual hop sits behind a counted reference, so that a failed circuit and
// its successors share one hop and the first to open takes it. They read rend_fakes.service, so
// SetUp has to run first.
class RendServiceRend : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_channel_test_setup();
        rend_service_fakes_reset(true);
        // Zeroed memory leaves unknown ports closing the circuit and streams without a limit,
        // until a test sets the fields.
        rend_fakes.service = static_cast<rend_service_t *>(mox_malloc_zero(sizeof(rend_service_t)));
        strlcpy(rend_fakes.service->service_id, "aaaaaaaaaaaaaaaa", sizeof(rend_fakes.service->service_id));
        // A fixed digest lets a test make the service unknown by flipping one bit in the circuit's
        // copy.
        memset(rend_fakes.service->pk_digest, 0x5A, DIGEST_LEN);
        rend_fakes.service->ports = smartlist_new();
    }
    void TearDown() override
    {
        // The port entries are freed before the list that holds them, and the list before the
        // service that owns it.
        SMARTLIST_FOREACH(rend_fakes.service->ports, rend_service_port_config_t *, p, mox_free_(p));
        smartlist_free(rend_fakes.service->ports);
        mox_free(rend_fakes.service);
        // Cleared so that the global does not keep a pointer to freed memory.
        rend_fakes.service = nullptr;
        rend_service_fakes_reset(false);
        fake_channel_test_teardown();
    }
    // The cookie is a constant, so that copies of it in a relaunched circuit or in a sent cell can
    // be compared. The caller gets a new object on each call.
    static rend_data_t *query()
    {
        char cookie[DIGEST_LEN];
        memset(cookie, 0xC0, sizeof(cookie));
        return rend_data_service_create(rend_fakes.service->service_id, rend_fakes.service->pk_digest, cookie,
                                        REND_NO_AUTH);
    }
    /* A purpose 16 circuit toward a rendezvous point, with a fresh shared pending hop. */
    static origin_circuit_t *connecting(time_t expiry)
    {
        origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_S_CONNECT_REND, 0);
        mox_addr_t addr;
        // The address is given as a number in host byte order.
        mox_addr_from_ipv4h(&addr, 0xc6336401);
        char id[DIGEST_LEN] = {7};
        circ->build_state->chosen_exit = extend_info_new("rp", id, nullptr, nullptr, &addr, 9001);
        // The expiry decides whether a failed circuit may still be relaunched, so each caller
        // picks it.
        circ->build_state->expiry_time = expiry;
        circ->build_state->service_pending_final_cpath_ref = new_ref();
        circ->rend_data = query();
        return circ;
    }
    /* Gives circ a (closed) hop to the rendezvous point. */
    static void add_hop(origin_circuit_t *circ)
    {
        ASSERT_EQ(0, onion_append_hop(&circ->cpath, circ->build_state->chosen_exit));
    }
    // Returns a reference that counts one holder. A test that hands it to a second circuit has to
    // raise the count itself.
    static crypt_path_reference_t *new_ref()
    {
        auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
        hop->magic = CRYPT_PATH_MAGIC;
        hop->rend_dh_handshake_state = crypto_dh_new(DH_TYPE_REND);
        // The public value must exist before the circuit opens, because it is sent in RENDEZVOUS1.
        // EXPECT is used since ASSERT cannot return from a function with a result.
        EXPECT_EQ(0, crypto_dh_generate_public(hop->rend_dh_handshake_state));
        char keys[CPATH_KEY_MATERIAL_LEN];
        crypto_rand(keys, sizeof(keys));
        EXPECT_EQ(0, circuit_init_cpath_crypto(hop, keys, 1));
        // A recognizable nonce, looked for later as the last field of the RENDEZVOUS1 body.
        memset(hop->rend_circ_nonce, 0x4B, DIGEST_LEN);
        auto *ref = static_cast<crypt_path_reference_t *>(
            mox_malloc_zero(sizeof(crypt_path_reference_t)));
        ref->refcount = 1;
        ref->cpath = hop;
        return ref;
    }
};

// Runs one lookup per case against two mapped ports and checks the result code and the rewritten
// target.
TEST_F(RendServiceRend, StreamsGoToTheMappedTargets)
{
    smartlist_add(rend_fakes.service->ports, rend_fake_port(80, 0x7f000001, 8080));
    smartlist_add(rend_fakes.service->ports, rend_fake_port(443, 0x7f000002, 8443));
    struct {
        const char *name;
        uint16_t port;
        int allow_unknown, max_streams, close_circuit, nr_streams;
        // 0 means that the stream was mapped, -1 that just the stream is refused, and -2 that the
        // whole circuit should go.
        int want;
        uint16_t real_port;
    } cases[] = {
        {"mapped", 443, 0, 0, 0, 0, 0, 8443},
        {"unknown closes the circuit", 81, 0, 0, 0, 0, -2, 0},
        {"unknown refuses the stream", 81, 1, 0, 0, 0, -1, 0},
        {"below the limit", 80, 0, 2, 0, 1, 0, 8080},
        {"at the limit, stream refused", 80, 0, 2, 0, 2, -1, 0},
        {"at the limit, circuit closed", 80, 0, 2, 1, 2, -2, 0},
        {"no limit", 80, 0, 0, 1, 500, 0, 8080},
    };
    for (const auto &c : cases) {
        rend_fakes.service->allow_unknown_ports = c.allow_unknown;
        rend_fakes.service->max_streams_per_circuit = c.max_streams;
        rend_fakes.service->max_streams_close_circuit = c.close_circuit;
        // A fresh circuit for each case, because the stream count lives in its rend_data.
        origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_S_REND_JOINED, 0);
        circ->rend_data = query();
        circ->rend_data->nr_streams = c.nr_streams;
        edge_connection_t *conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
        conn->port = c.port;
        EXPECT_EQ(c.want, rend_service_set_connection_addr_port(conn, circ)) << c.name;
        if (c.want == 0) {
            EXPECT_EQ(c.real_port, conn->port) << c.name;
            // The two mappings have different addresses, so this also shows that address and port
            // come from the same entry.
            EXPECT_EQ(c.real_port == 8080 ? 0x7f000001u : 0x7f000002u,
                      mox_addr_to_ipv4h(&conn->addr))
                << c.name;
        }
        connection_free(conn);
        circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
    }
}

// With two entries for one port the target is picked at random, so the test draws until both have
// turned up.
TEST_F(RendServiceRend, TwoMappingsOfOnePortShareItsStreams)
{
    smartlist_add(rend_fakes.service->ports, rend_fake_port(80, 0x7f000001, 8080));
    smartlist_add(rend_fakes.service->ports, rend_fake_port(80, 0x7f000001, 8081));
    origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_S_REND_JOINED, 0);
    circ->rend_data = query();
    std::set<uint16_t> seen;
    // Stops as soon as both targets are seen. If they are equally likely, the chance of missing
    // one in 64 draws is 2 in 2^64.
    for (int i = 0; i < 64 && seen.size() < 2; ++i) {
        // The call overwrites the connection's port with the target's, so the virtual port has to
        // be set on a new connection for each draw.
        edge_connection_t *conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
        conn->port = 80;
        EXPECT_EQ(0, rend_service_set_connection_addr_port(conn, circ));
        seen.insert(conn->port);
        connection_free(conn);
    }
    EXPECT_EQ((std::set<uint16_t>{8080, 8081}), seen);
}

TEST_F(RendServiceRend, StreamOfAnUnknownServiceClosesTheCircuit)
{
    origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_S_REND_JOINED, 0);
    circ->rend_data = query();
    // Turns the first byte from 0x5A into 0x5B, so the digest no longer matches the fake service.
    circ->rend_data->rend_pk_digest[0] ^= 1;
    edge_connection_t *conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    conn->port = 80;
    log_capture capture;
    // An unknown service gives the same result as an unmapped port that closes the circuit, so the
    // warning is what tells the two apart.
    EXPECT_EQ(-2, rend_service_set_connection_addr_port(conn, circ));
    EXPECT_EQ(1, capture.count(LOG_WARN, LD_REND, "Couldn't find any service associated with pk"));
    connection_free(conn);
}

// Follows one rendezvous through a chain of circuits: the first is relaunched as the second, the
// second as the third, and there it ends.
TEST_F(RendServiceRend, RelaunchHappensOnceAndNotPastTwoFailures)
{
    const time_t now = time(nullptr);
    origin_circuit_t *first = connecting(now + 30);
    crypt_path_reference_t *ref = first->build_state->service_pending_final_cpath_ref;
    rend_service_relaunch_rendezvous(first);
    ASSERT_EQ(1, rend_fakes.launch_calls);
    origin_circuit_t *second = rend_fakes.launched;
    EXPECT_EQ(1, second->build_state->failure_count);
    // The successor inherits the deadline and does not get a new one, so relaunching cannot
    // stretch the attempt beyond its original expiry.
    EXPECT_EQ(now + 30, second->build_state->expiry_time);
    EXPECT_EQ(ref, second->build_state->service_pending_final_cpath_ref);
    // The pending hop is shared and not copied: the first circuit keeps its hold and the successor
    // adds another.
    EXPECT_EQ(2u, ref->refcount);
    EXPECT_STREQ("rp", second->build_state->chosen_exit->nickname);
    ASSERT_NE(nullptr, second->rend_data);
    // The rendezvous data is a separate object with the same cookie, so either circuit can be
    // freed without harming the other.
    EXPECT_NE(first->rend_data, second->rend_data);
    EXPECT_EQ(0, memcmp(first->rend_data->rend_cookie, second->rend_data->rend_cookie, DIGEST_LEN));

    log_capture capture;
    // A repeated call on the same circuit must not start another. Its failure count and expiry
    // would still allow one, so it is the earlier relaunch that stops it.
    rend_service_relaunch_rendezvous(first);
    EXPECT_EQ(1, rend_fakes.launch_calls) << "a circuit is relaunched once";
    EXPECT_EQ(1, capture.count(LOG_INFO, LD_REND, "has already been relaunched"));

    rend_service_relaunch_rendezvous(second);
    ASSERT_EQ(2, rend_fakes.launch_calls);
    origin_circuit_t *third = rend_fakes.launched;
    // The count travels with the chain, 0 then 1 then 2, and a circuit that carries 2 is refused
    // below.
    EXPECT_EQ(2, third->build_state->failure_count);
    EXPECT_EQ(3u, ref->refcount);
    rend_service_relaunch_rendezvous(third);
    EXPECT_EQ(2, rend_fakes.launch_calls) << "not past two failures";
    EXPECT_EQ(1, capture.count(LOG_INFO, LD_REND, "has failed too many times or expired"));
}

// Each circuit has one reason to be refused: the first has its pending hop but is a second too
// late, the second has time left but no hop.
TEST_F(RendServiceRend, NoRelaunchAfterExpiryOrWithoutThePendingHop)
{
    origin_circuit_t *expired = connecting(time(nullptr) - 1);
    origin_circuit_t *first_hop_failed = connecting(time(nullptr) + 30);
    crypt_path_reference_t *ref = first_hop_failed->build_state->service_pending_final_cpath_ref;
    // The reference counts one holder, so hop and reference can be freed outright. The pointer is
    // then cleared to keep the circuit's own cleanup away from them.
    circuit_free_cpath_node(ref->cpath);
    mox_free(ref);
    first_hop_failed->build_state->service_pending_final_cpath_ref = nullptr;
    log_capture capture;
    rend_service_relaunch_rendezvous(expired);
    rend_service_relaunch_rendezvous(first_hop_failed);
    EXPECT_EQ(0, rend_fakes.launch_calls);
    EXPECT_EQ(1, capture.count(LOG_INFO, LD_REND, "has failed too many times or expired"));
    EXPECT_EQ(1, capture.count(LOG_INFO, LD_REND, "Skipping relaunch of circ that failed"));
}

TEST_F(RendServiceRend, OpenedCircuitSendsRendezvous1AndJoins)
{
    relay_path_t path;
    // A path of one relay makes path.relays[0] the rendezvous point, with working keys on both
    // ends so that the cell can be read there.
    relay_path_build(&path, 1);
    origin_circuit_t *circ = path.origin;
    circ->purpose = CIRCUIT_PURPOSE_S_CONNECT_REND;
    circ->build_state =
        static_cast<cpath_build_state_t *>(mox_malloc_zero(sizeof(cpath_build_state_t)));
    circ->build_state->service_pending_final_cpath_ref = new_ref();
    circ->rend_data = query();
    crypt_path_reference_t *ref = circ->build_state->service_pending_final_cpath_ref;
    // Remembered before the call, because opening the circuit takes the hop out of the reference.
    crypt_path_t *hop = ref->cpath;
    uint8_t gy[REND_MSG_DH_LEN];
    // The public value is read now, since the handshake state is gone once the circuit has joined.
    ASSERT_EQ(0, crypto_dh_get_public(hop->rend_dh_handshake_state, reinterpret_cast<char *>(gy),
                                      sizeof(gy)));
    /* A relaunched twin that shares the pending hop. */
    origin_circuit_t *twin = connecting(time(nullptr) + 30);
    add_hop(twin);
    // The twin came with a pending hop of its own. That one is freed and replaced by the shared
    // reference, whose count rises to two as after a relaunch.
    circuit_free_cpath_node(twin->build_state->service_pending_final_cpath_ref->cpath);
    mox_free(twin->build_state->service_pending_final_cpath_ref);
    twin->build_state->service_pending_final_cpath_ref = ref;
    ++ref->refcount;

    rend_service_rendezvous_has_opened(circ);
    ASSERT_FALSE(circ->marked_for_close);
    EXPECT_EQ(CIRCUIT_PURPOSE_S_REND_JOINED, circ->purpose);
    EXPECT_NE(0, circ->timestamp_dirty);
    // An empty reference is how a later circuit learns that the hop has been taken.
    EXPECT_EQ(nullptr, ref->cpath);
    EXPECT_EQ(hop, circ->cpath->prev) << "the virtual hop is last";
    EXPECT_EQ(CPATH_STATE_OPEN, hop->state);
    // The handshake is finished and the hop's keys were set up beforehand, so the state is
    // released and the hop is open at once.
    EXPECT_EQ(nullptr, hop->rend_dh_handshake_state);
    EXPECT_EQ(CIRCWINDOW_START, hop->deliver_window);
    EXPECT_EQ(circuit_initial_package_window(), hop->package_window);

    /* The rendezvous point reads RENDEZVOUS1: cookie, g^y, KH. */
    cell_t cell;
    ASSERT_TRUE(relay_path_take_cell(path.client_chan, &cell));
    crypt_path_t *layer = nullptr;
    char recognized = 0;
    // Being recognized at the first relay shows that the cell was encrypted for the rendezvous
    // point and not for the virtual hop now at the end of the path.
    ASSERT_EQ(0, relay_crypt(path.relays[0], &cell, CELL_DIRECTION_OUT, &layer, &recognized));
    ASSERT_EQ(1, recognized);
    relay_header_t rh;
    relay_header_unpack(&rh, cell.payload);
    EXPECT_EQ(RELAY_COMMAND_RENDEZVOUS1, rh.command);
    ASSERT_EQ(REND_MSG_RENDEZVOUS1_LEN, rh.length);
    const uint8_t *body = cell.payload + RELAY_HEADER_SIZE;
    EXPECT_EQ(0, memcmp(body, circ->rend_data->rend_cookie, DIGEST_LEN));
    EXPECT_EQ(0, memcmp(body + DIGEST_LEN, gy, sizeof(gy)));
    // The fields follow each other without gaps, so the nonce starts after the cookie and the
    // public value.
    EXPECT_EQ(0, memcmp(body + DIGEST_LEN + REND_MSG_DH_LEN, hop->rend_circ_nonce, DIGEST_LEN));

    /* The twin got there second: it closes without a word. */
    log_capture capture;
    rend_service_rendezvous_has_opened(twin);
    EXPECT_TRUE(twin->marked_for_close);
    // Losing the race is a normal outcome, hence no error reason and a message at info level only.
    EXPECT_EQ(END_CIRC_REASON_NONE, twin->marked_for_close_orig_reason);
    EXPECT_EQ(1, capture.count(LOG_INFO, LD_REND, "Another rend circ has already reached"));
}

TEST_F(RendServiceRend, OpenedCircuitOfAnUnknownServiceCloses)
{
    origin_circuit_t *circ = connecting(time(nullptr) + 30);
    // The circuit gets a real hop, so the missing service remains as the cause of the close.
    add_hop(circ);
    circ->rend_data->rend_pk_digest[0] ^= 1;
    log_capture capture;
    rend_service_rendezvous_has_opened(circ);
    EXPECT_TRUE(circ->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_INTERNAL, circ->marked_for_close_orig_reason);
    EXPECT_EQ(1, capture.count(LOG_WARN, LD_GENERAL, "unrecognized service ID"));
}

} // namespace
