/*
 * Builds circuits end to end inside one process and checks what the origin and the relays hold at
 * each stage. A test sets up a small network of fake channels, launches a circuit, and pumps cells
 * until a predicate holds; the relay circuits are then found through the channel they arrived on.
 * Other tests skip the network and hand a hand-made cell or hop straight to the extend, truncate
 * and id-choosing functions. Options, the identity key and the circuit list are process-wide, so a
 * test that changes an option or the key puts it back before the next one runs.
 */
#define CIRCUITBUILD_PRIVATE
#include "or/circuit/circuitbuild.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/circuit/onion.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/command.h"
#include "or/link/circuitmap.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/identity/onion_keys.h"
#include "or/relay/router.h"
#include "support/circuit_net.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"
#include "or/circuit/create_cell_st.h"

namespace
{

// Counts log lines, not occurrences: a line that holds the text twice adds one. Callers that
// expect an exact count create the capture just before the step they watch, so earlier lines stay
// out.
int saw(const log_capture &capture, const std::string &text)
{
    int n = 0;
    for (const auto &l : capture.lines())
        if (l.msg.find(text) != std::string::npos)
            ++n;
    return n;
}

/* The relay circuit whose previous side is chan, or null. */
or_circuit_t *relay_circ_on(fake_channel_t *chan)
{
    // The first match wins, so the answer is unambiguous just while a channel is the previous side
    // of a single relay circuit. Circuits already marked for close are not skipped.
    SMARTLIST_FOREACH(circuit_get_global_list(), circuit_t *, c, {
        if (!CIRCUIT_IS_ORIGIN(c) && TO_OR_CIRCUIT(c)->p_chan == &chan->base_)
            return TO_OR_CIRCUIT(c);
    });
    return nullptr;
}

// Argument of relay_circ_reached, passed through the pump's void pointer. The tests keep it on the
// stack for the whole pump call.
struct relay_circ_state {
    fake_channel_t *chan;
    uint8_t state;
};
// Looks the circuit up again on each call, because the relay has none until the create cell has
// reached it. A missing circuit counts as not there yet, so pumping goes on.
bool relay_circ_reached(void *arg)
{
    auto *want = static_cast<relay_circ_state *>(arg);
    or_circuit_t *c = relay_circ_on(want->chan);
    return c && c->state == want->state;
}

// Callers pass an origin or a relay circuit as a plain pointer, and it is read back as circuit_t.
// That holds while circuit_t is the leading base of both types.
bool circ_marked(void *arg)
{
    return static_cast<circuit_t *>(arg)->marked_for_close;
}

class CircuitBuildTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_channel_test_setup();
        // TearDown hands net to circuit_net_free even after tests that never set up a network, so
        // it must start out as zeros.
        memset(&net, 0, sizeof(net));
    }
    void TearDown() override
    {
        // The network points at fake channels, so it goes before the layer that holds them is torn
        // down.
        circuit_net_free(&net);
        get_options_mutable()->UseNMoxHandshake = -1;
        fake_channel_test_teardown();
    }
    /* A circuit launched over links between relays that are still opening, moved on until the
     * first relay waits for its next channel. */
    void launch_until_first_relay_waits(origin_circuit_t **circ_out, or_circuit_t **first_out)
    {
        // An ASSERT leaves just the function it stands in, which must return void. Hence the out
        // parameters, and hence the callers wrap this in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(0, circuit_net_setup(&net, 0));
        *circ_out = circuit_net_launch(&net);
        ASSERT_NE(nullptr, *circ_out);
        // net.in[0] is the channel on which the first relay receives the client's cells. CHAN_WAIT
        // there means the first hop is done and the relay has taken an extend it cannot forward
        // yet.
        relay_circ_state want = {net.in[0], CIRCUIT_STATE_CHAN_WAIT};
        ASSERT_TRUE(circuit_net_pump(&net, relay_circ_reached, &want, 30));
        *first_out = relay_circ_on(net.in[0]);
    }
    circuit_net_t net;
};

TEST_F(CircuitBuildTest, ThreeHopsWithCreateFastThenTapExtends)
{
    ASSERT_EQ(0, circuit_net_setup(&net, 1));
    log_capture capture;
    origin_circuit_t *circ = circuit_net_launch(&net);
    ASSERT_NE(nullptr, circ);
    EXPECT_EQ(CIRCUIT_STATE_BUILDING, circ->state);
    // A settled circuit is not taken for a built one: the next check rules out a marked circuit
    // and prints its close reason before the state is compared.
    ASSERT_TRUE(circuit_net_pump(&net, circuit_net_circ_settled, circ, 30));
    ASSERT_FALSE(circ->marked_for_close) << circ->marked_for_close_orig_reason;
    EXPECT_EQ(CIRCUIT_STATE_OPEN, circ->state);
    EXPECT_TRUE(circ->has_opened);
    // The hops form a ring, so the loop ends by count; following next until null would never stop.
    const crypt_path_t *hop = circ->cpath;
    for (int i = 0; i < CIRCUIT_NET_RELAYS; ++i, hop = hop->next)
        EXPECT_EQ(CPATH_STATE_OPEN, hop->state) << i;
    // Three hops make one CREATE_FAST for the first and two extends for the others, which gives
    // the counts 1 and 2.
    EXPECT_EQ(1, saw(capture, "First hop: finished sending CREATE_FAST cell"));
    EXPECT_EQ(2, saw(capture, "with EXTEND carrying a TAP handshake."));
    for (int i = 0; i < CIRCUIT_NET_RELAYS; ++i) {
        or_circuit_t *rc = relay_circ_on(net.in[i]);
        ASSERT_NE(nullptr, rc) << i;
        EXPECT_EQ(CIRCUIT_STATE_OPEN, rc->state) << i;
        // Relay 0 is the one with the client as its direct neighbour, so the flag must be set
        // there and clear on relays 1 and 2.
        EXPECT_EQ(i == 0, (int)rc->is_first_hop) << i;
    }
    /* No key material reaches the log. */
    EXPECT_EQ(0, saw(capture, "init digest"));
}

TEST_F(CircuitBuildTest, NmoxBehindAnUnlistedHopTravelsInAPlainExtend)
{
    ASSERT_EQ(0, circuit_net_setup(&net, 1));
    get_options_mutable()->UseNMoxHandshake = 1;
    // The simulated relays share one process and thus one nmox key. Giving it to the client's view
    // of each relay, before the launch, makes nmox possible for the extends.
    for (auto *info : net.infos)
        ASSERT_EQ(0, get_current_nmox_onion_public_key(&info->curve25519_onion_key));
    log_capture capture;
    origin_circuit_t *circ = circuit_net_launch(&net);
    ASSERT_NE(nullptr, circ);
    /* The relays here answer nmox for their own identity, not the made-up ones the client
     * holds, so the second hop never opens (and with no one-second pass to send its DESTROY,
     * the circuit just waits); what matters is the cell that asked for it. */
    (void)circuit_net_pump(&net, circ_marked, circ, 1);
    // One and not two: the third hop is not asked for until the second has opened, which does not
    // happen here.
    EXPECT_EQ(1, saw(capture, "with EXTEND carrying a nmox handshake."));
    EXPECT_EQ(0, saw(capture, "EXTEND2"));
}

TEST_F(CircuitBuildTest, ExtensionWaitsForTheNextChannel)
{
    origin_circuit_t *circ = nullptr;
    or_circuit_t *first = nullptr;
    ASSERT_NO_FATAL_FAILURE(launch_until_first_relay_waits(&circ, &first));
    // A waiting extension has no next channel yet, while n_hop remembers who the circuit is to be
    // extended to. The identity must be that of relay 1, the second in the path.
    EXPECT_EQ(nullptr, first->n_chan);
    ASSERT_NE(nullptr, first->n_hop);
    EXPECT_EQ(0, memcmp(net.ids[1], first->n_hop->identity_digest, DIGEST_LEN));

    /* The second link opens: the waiting create cell goes out and the build goes on until the
     * next relay waits too; then the last link opens and the circuit completes. */
    fake_channel_open(net.in[1]);
    // out[1] is the first relay's end of the link, and its opening releases the saved create cell.
    // The receiving end was opened before it.
    fake_channel_open(net.out[1]);
    relay_circ_state want = {net.in[1], CIRCUIT_STATE_CHAN_WAIT};
    ASSERT_TRUE(circuit_net_pump(&net, relay_circ_reached, &want, 30));
    EXPECT_EQ(CIRCUIT_STATE_OPEN, first->state);
    // Once the channel is there, n_hop has served its purpose and is dropped. The same steps then
    // repeat one link further on, between relays 1 and 2.
    EXPECT_EQ(nullptr, first->n_hop);
    fake_channel_open(net.in[2]);
    fake_channel_open(net.out[2]);
    ASSERT_TRUE(circuit_net_pump(&net, circuit_net_circ_settled, circ, 30));
    EXPECT_EQ(CIRCUIT_STATE_OPEN, circ->state);
}

TEST_F(CircuitBuildTest, TruncateStopsAnExtensionThatWaitsForItsChannel)
{
    origin_circuit_t *circ = nullptr;
    or_circuit_t *first = nullptr;
    ASSERT_NO_FATAL_FAILURE(launch_until_first_relay_waits(&circ, &first));
    // The body of a TRUNCATE is this single reason byte, which comes back to the origin and ends
    // up in its recorded close reason.
    const char reason = END_CIRC_REASON_REQUESTED;
    ASSERT_EQ(
        0, relay_send_command_from_edge(0, circ, RELAY_COMMAND_TRUNCATE, &reason, 1, circ->cpath));
    ASSERT_TRUE(circuit_net_pump(&net, circ_marked, circ, 30));
    // The relay undoes the wait instead of closing: the state returns to open, and both the target
    // and the saved create cell are gone. A leftover create cell could go out when the link opens
    // later.
    EXPECT_EQ(CIRCUIT_STATE_OPEN, first->state);
    EXPECT_EQ(nullptr, first->n_hop);
    EXPECT_EQ(nullptr, first->n_chan_create_cell);
    EXPECT_FALSE(first->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_REQUESTED | END_CIRC_REASON_FLAG_REMOTE,
              circ->marked_for_close_orig_reason);
    /* The link that opens later finds no circuit waiting for it. */
    fake_channel_open(net.out[1]);
    EXPECT_EQ(nullptr, first->n_chan);
}

TEST_F(CircuitBuildTest, AFailedNextChannelClosesTheWaitingCircuit)
{
    origin_circuit_t *circ = nullptr;
    or_circuit_t *first = nullptr;
    ASSERT_NO_FATAL_FAILURE(launch_until_first_relay_waits(&circ, &first));
    // Reports the failure of the link directly, with a zero status, instead of closing the
    // channel. The circuit is marked within the call, so no pumping is needed before the checks.
    circuit_n_chan_done(&net.out[1]->base_, 0, 0);
    EXPECT_TRUE(first->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_CHANNEL_CLOSED, first->marked_for_close_reason);
}

TEST_F(CircuitBuildTest, TruncateCutsAtTheSecondHopAndTheOriginClosesTheCircuit)
{
    ASSERT_EQ(0, circuit_net_setup(&net, 1));
    origin_circuit_t *circ = circuit_net_launch(&net);
    ASSERT_NE(nullptr, circ);
    ASSERT_TRUE(circuit_net_pump(&net, circuit_net_circ_settled, circ, 30));
    ASSERT_EQ(CIRCUIT_STATE_OPEN, circ->state);
    // Both relay circuits are fetched while the whole path is up. Marking just sets fields and no
    // close pass runs in this test, so the pointers stay readable to the end.
    or_circuit_t *second = relay_circ_on(net.in[1]);
    or_circuit_t *third = relay_circ_on(net.in[2]);
    ASSERT_NE(nullptr, third);

    const char reason = END_CIRC_REASON_REQUESTED;
    // The target is cpath->next, the second hop, so the cut falls between relays 1 and 2.
    ASSERT_EQ(0, relay_send_command_from_edge(0, circ, RELAY_COMMAND_TRUNCATE, &reason, 1,
                                              circ->cpath->next));
    // Two messages leave the second hop, one towards each side. The test waits for the third relay
    // to be marked, then for the origin, so neither check depends on which message arrives first.
    ASSERT_TRUE(circuit_net_pump(&net, circ_marked, third, 30));
    ASSERT_TRUE(circuit_net_pump(&net, circ_marked, circ, 30));
    EXPECT_TRUE(circ->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_REQUESTED | END_CIRC_REASON_FLAG_REMOTE,
              circ->marked_for_close_orig_reason);
    /* The second hop forgot its next side and stays open; the third got the DESTROY. */
    EXPECT_FALSE(second->marked_for_close);
    EXPECT_EQ(nullptr, second->n_chan);
    EXPECT_TRUE(third->marked_for_close);
}

TEST_F(CircuitBuildTest, CircuitIdsComeFromTheChannelsHalf)
{
    fake_channel_t *chan = fake_channel_new_open();
    // The top bit of the id tells which side chose it. With 16-bit ids the higher half gives
    // 0x8001 to 0xffff and the lower half 1 to 0x7fff; wide ids do the same with 32 bits. Zero
    // lies outside all four ranges.
    struct {
        int type;
        int wide;
        circid_t lo, hi;
    } cases[] = {
        {CIRC_ID_TYPE_HIGHER, 0, 0x8001, 0xffff},
        {CIRC_ID_TYPE_LOWER, 0, 1, 0x7fff},
        {CIRC_ID_TYPE_HIGHER, 1, 0x80000001u, 0xffffffffu},
        {CIRC_ID_TYPE_LOWER, 1, 1, 0x7fffffffu},
    };
    for (const auto &c : cases) {
        chan->base_.circ_id_type = (unsigned)c.type;
        chan->base_.wide_circ_ids = (unsigned)c.wide;
        // One value inside the range would prove little, so 200 are drawn for each row.
        for (int i = 0; i < 200; ++i) {
            const circid_t id = get_unique_circ_id_by_chan(&chan->base_);
            EXPECT_GE(id, c.lo);
            EXPECT_LE(id, c.hi);
        }
    }
    // A channel with no half of its own has no ids to give out. The call then returns 0, which no
    // row above allows as an id, and logs why.
    chan->base_.circ_id_type = CIRC_ID_TYPE_NEITHER;
    log_capture capture;
    EXPECT_EQ(0u, get_unique_circ_id_by_chan(&chan->base_));
    EXPECT_EQ(1, saw(capture, "client with no identity"));
}

TEST_F(CircuitBuildTest, FirstHopHandshakeChoice)
{
    crypto_pk_t *key = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key(key));
    or_options_t *options = get_options_mutable();
    // With no onion key the answer is 1 even though the option says 0. With a key, an ORPort
    // without BridgeRelay gives 0 although the option says 1. Bridges and clients follow the
    // option, and -1 gives 1 here.
    struct {
        bool has_key;
        int orport, bridge, fast_opt;
        int want;
    } cases[] = {
        {false, 1, 0, 0, 1}, /* no key: nothing but CREATE_FAST works */
        {true, 1, 0, 1, 0},  /* a public relay never uses it */
        {true, 1, 1, 1, 1},  {true, 0, 0, 1, 1},
        {true, 0, 0, 0, 0},  {true, 0, 0, -1, 1}, /* auto: the consensus default */
    };
    for (const auto &c : cases) {
        options->ORPort_set = c.orport;
        options->BridgeRelay = c.bridge;
        options->FastFirstHopPK = c.fast_opt;
        // A fresh circuit for each row, because the decision looks at the first hop and every row
        // needs its own.
        origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
        char id[DIGEST_LEN] = {1};
        mox_addr_t addr;
        mox_addr_from_ipv4h(&addr, 0x7f000001u);
        extend_info_t *ei =
            extend_info_new("hop", id, c.has_key ? key : nullptr, nullptr, &addr, 9001);
        (void)onion_append_hop(&circ->cpath, ei);
        // The circuit goes on using its hop after this call, so appending leaves ei with the
        // caller, who frees it once.
        extend_info_free(ei);
        EXPECT_EQ(c.want, should_use_create_fast_for_circuit(circ))
            << c.has_key << c.orport << c.bridge << c.fast_opt;
        circuit_mark_for_close(circ, END_CIRC_AT_ORIGIN);
    }
    // These options are shared by the whole process; -1 is the automatic setting.
    options->ORPort_set = 0;
    options->BridgeRelay = 0;
    options->FastFirstHopPK = -1;
    crypto_pk_free(key);
}

TEST_F(CircuitBuildTest, RelayRefusesBadExtends)
{
    or_options_t *options = get_options_mutable();
    // Without an ORPort the process counts as a client and circuit_extend refuses before it looks
    // at the destination, as the last part of this test shows.
    options->ORPort_set = 1;
    options->ProtocolWarnings = 1;
    fake_channel_t *prev = fake_channel_new_open();
    char prev_id[DIGEST_LEN];
    // The two identities differ, so the first four rows cannot trip over the check for the
    // previous hop.
    memset(prev_id, 0x22, sizeof(prev_id));
    channel_set_identity_digest(&prev->base_, prev_id);
    char next_id[DIGEST_LEN];
    memset(next_id, 0x33, sizeof(next_id));
    // Every row breaks one rule. The two zero rows allow private addresses, so the refusal must
    // come from the zero port or address. The last row forbids them and still gets the
    // previous-hop message, so its address passed the private check.
    struct {
        uint32_t addr;
        uint16_t port;
        const char *id;
        int allow_private;
        const char *msg;
    } cases[] = {
        {0x7f000001u, 0, next_id, 1, "zero destination port or addr"},
        {0, 9001, next_id, 1, "zero destination port or addr"},
        {0x7f000001u, 9001, next_id, 0, "extend to a private address"},
        {0x0a000001u, 9001, next_id, 0, "extend to a private address"},
        {0xc0000201u, 9001, prev_id, 0, "back to the previous hop"},
    };
    for (const auto &c : cases) {
        options->ExtendAllowPrivateAddresses = c.allow_private;
        or_circuit_t *circ = fake_relay_circuit(prev, 0x51);
        extend_cell_t ec;
        memset(&ec, 0, sizeof(ec));
        ec.cell_type = RELAY_COMMAND_EXTEND2;
        mox_addr_from_ipv4h(&ec.orport_ipv4.addr, c.addr);
        ec.orport_ipv4.port = c.port;
        mox_addr_make_unspec(&ec.orport_ipv6.addr);
        memcpy(ec.node_id, c.id, DIGEST_LEN);
        create_cell_init(&ec.create_cell, CELL_CREATE2, ONION_HANDSHAKE_TYPE_NMOX, 84,
                         ec.create_cell.onionskin);
        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell.command = CELL_RELAY_EARLY;
        relay_header_t rh;
        memset(&rh, 0, sizeof(rh));
        uint8_t command = 0;
        uint16_t len = 0;
        // The body is written behind the space for the relay header. The header is packed
        // afterwards, because its command and length are results of this call.
        ASSERT_EQ(0, extend_cell_format(&command, &len, cell.payload + RELAY_HEADER_SIZE, &ec));
        rh.command = command;
        rh.length = len;
        relay_header_pack(cell.payload, &rh);
        log_capture capture;
        EXPECT_EQ(-1, circuit_extend(&cell, circ)) << c.msg;
        EXPECT_EQ(1, saw(capture, c.msg)) << c.msg;
        // A refused extend must leave no target behind, or the circuit would look as if it were
        // waiting for a channel.
        EXPECT_EQ(nullptr, circ->n_hop);
        circuit_mark_for_close(circ, END_CIRC_REASON_NONE);
        // Frees the circuit and with it the id 0x51 on prev, which the next row uses again.
        circuit_close_all_marked();
    }
    /* A client does not extend at all. */
    options->ORPort_set = 0;
    or_circuit_t *circ = fake_relay_circuit(prev, 0x52);
    cell_t cell;
    // The cell is blank: a client has to refuse before anything in it is parsed.
    memset(&cell, 0, sizeof(cell));
    log_capture capture;
    EXPECT_EQ(-1, circuit_extend(&cell, circ));
    EXPECT_EQ(1, saw(capture, "running as a client"));
    options->ExtendAllowPrivateAddresses = 0;
    options->ProtocolWarnings = 0;
}

/* The relay cannot even start the channel to the next hop (here: the next hop is itself).
 * circuit_extend leaves the closing to the cell handler, which closes the circuit once, with
 * the connect-failed reason. */
TEST_F(CircuitBuildTest, FailedLaunchOfTheNextChannelIsClosedOnceByTheCellHandler)
{
    or_options_t *options = get_options_mutable();
    options->ORPort_set = 1;
    crypto_pk_t *identity = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key(identity));
    // Makes this process's own identity known, so that router_get_my_id_digest below yields a
    // digest for the extend to aim at.
    set_server_identity_key(identity);

    relay_path_t path;
    relay_path_build(&path, 1);
    or_circuit_t *relay = path.relays[0];

    extend_cell_t ec;
    memset(&ec, 0, sizeof(ec));
    ec.cell_type = RELAY_COMMAND_EXTEND2;
    mox_addr_from_ipv4h(&ec.orport_ipv4.addr, 0xc0000207u);
    ec.orport_ipv4.port = 9001;
    mox_addr_make_unspec(&ec.orport_ipv6.addr);
    memcpy(ec.node_id, router_get_my_id_digest(), DIGEST_LEN);
    create_cell_init(&ec.create_cell, CELL_CREATE2, ONION_HANDSHAKE_TYPE_NMOX, 84,
                     ec.create_cell.onionskin);
    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t body[RELAY_PAYLOAD_SIZE];
    ASSERT_EQ(0, extend_cell_format(&command, &len, body, &ec));
    // Sending through the origin encrypts the cell for the hop, so the relay decrypts it the way
    // it would a real one.
    ASSERT_EQ(0, relay_send_command_from_edge(0, path.origin, command,
                                              reinterpret_cast<const char *>(body), len,
                                              path.hops[0]));
    cell_t cell;
    ASSERT_TRUE(relay_path_take_cell(path.client_chan, &cell));
    // The cell was taken off the client's channel by hand. Its command is set to RELAY_EARLY,
    // which extends travel in, and its id to the one under which the relay knows the circuit on
    // its own channel.
    cell.command = CELL_RELAY_EARLY;
    cell.circ_id = relay->p_circ_id;

    log_capture capture;
    // Enters through the cell handler and not circuit_extend, because the handler's reaction to
    // the failure is what is tested.
    command_process_cell(&path.in_chans[0]->base_, &cell);
    EXPECT_EQ(1, saw(capture, "Launching n_chan failed. Closing circuit."));
    EXPECT_EQ(0, saw(capture, "Duplicate call to circuit_mark_for_close"));
    ASSERT_TRUE(relay->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_CONNECTFAILED, relay->marked_for_close_orig_reason);
    EXPECT_EQ(END_CIRC_REASON_CONNECTFAILED, relay->marked_for_close_reason);
    // The circuit records the source file that marked it. A name containing "command" shows that
    // the cell handler did so, not the extend code.
    EXPECT_NE(nullptr, strstr(relay->marked_for_close_file, "command"));

    set_server_identity_key(nullptr);
    options->ORPort_set = 0;
}

TEST_F(CircuitBuildTest, TruncatedClosesTheWholeCircuitWithTheRemoteReason)
{
    origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
    char id[DIGEST_LEN] = {7};
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, 0x7f000001u);
    extend_info_t *ei = extend_info_new("hop", id, nullptr, nullptr, &addr, 9001);
    (void)onion_append_hop(&circ->cpath, ei);
    (void)onion_append_hop(&circ->cpath, ei);
    extend_info_free(ei);
    // The cut is reported for the second hop, yet the origin gives up the whole circuit and keeps
    // no shortened one. The recorded reason carries the remote flag, since a relay and not the
    // client ended it.
    EXPECT_EQ(0, circuit_truncated(circ, circ->cpath->next, END_CIRC_REASON_RESOURCELIMIT));
    EXPECT_TRUE(circ->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_RESOURCELIMIT | END_CIRC_REASON_FLAG_REMOTE,
              circ->marked_for_close_orig_reason);
}

} // namespace
