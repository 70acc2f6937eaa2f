/*
 * Feeds hand-made cells to the command layer and checks what comes back on fake channels and what
 * becomes of the circuits. The test plays the other end: it builds a create request, hands it to
 * command_process_cell, takes the answer from the channel and derives the same keys, after which
 * it can seal relay cells that the relay recognises. CREATE_FAST is answered within the call,
 * while CREATE2 goes through the CPU workers and needs the event loop. Later tests use a
 * ready-made path for cells from the next hop, and an origin circuit for the CREATED side.
 * Options, hibernation state and counters are shared by the whole process.
 */
#define CPUWORKER_PRIVATE
#define HIBERNATE_PRIVATE
#include "or/link/command.h"

#include <gtest/gtest.h>

#include <event2/event.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/compat_libevent.h"
#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_curve25519.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/onion.h"
#include "or/circuit/onion_fast.h"
#include "or/config/config.h"
#include "or/link/channel.h"
#include "or/link/circuitmap.h"
#include "or/link/relay.h"
#include "or/mainloop/cpuworker.h"
#include "or/mainloop/hibernate.h"
#include "or/identity/onion_keys.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/circuit/create_cell_st.h"

namespace
{

// Substring search at any severity; use the capture's count() where severity and domain matter.
bool saw(const log_capture &capture, const std::string &text)
{
    for (const auto &l : capture.lines())
        if (l.msg.find(text) != std::string::npos)
            return true;
    return false;
}

// The payload starts all zero; callers fill in what the command needs.
cell_t make_cell(uint8_t command, circid_t circ_id)
{
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.command = command;
    cell.circ_id = circ_id;
    return cell;
}

// Runs one relay with one open channel. A circuit marked for close stays readable through the
// pointer a test already holds, which the tests rely on when they look at marked_for_close and its
// reason.
class CommandTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_channel_test_setup();
        or_options_t *options = get_options_mutable();
        // Without an ORPort the process counts as a client and refuses create requests; the
        // refusal test clears this on purpose.
        options->ORPort_set = 1;
        options->BridgeRelay = 0;
        options->ProtocolWarnings = 0;
        relay_chan = fake_channel_new_open();
        // With neither half assigned, no id is refused for lying in the wrong half. The refusal
        // test sets the other types itself.
        relay_chan->base_.circ_id_type = CIRC_ID_TYPE_NEITHER;
        command_setup_channel(&relay_chan->base_);
        /* A relay is live once its first second has passed. */
        hibernate_reset_for_testing();
        consider_hibernation(time(nullptr));
        ASSERT_FALSE(we_are_hibernating());
    }
    void TearDown() override
    {
        // The CREATE2 test starts workers and queues onionskins; neither may reach the next test.
        cpuworker_free_all();
        clear_pending_onions();
        get_options_mutable()->ORPort_set = 0;
        get_options_mutable()->BridgeRelay = 0;
        hibernate_reset_for_testing();
        fake_channel_test_teardown();
    }

    /* The next cell the relay wrote on chan, or a cell of command 255 when none. */
    static cell_t next_written(fake_channel_t *chan)
    {
        // The marker 255 survives when nothing was written. A cell that is returned is also
        // removed, so the next call sees the one after it.
        cell_t cell = make_cell(255, 0);
        (void)relay_path_take_cell(chan, &cell);
        return cell;
    }

    or_circuit_t *relay_circ(circid_t id)
    {
        // Null once a circuit has been closed, not just for an unknown id, so tests that inspect a
        // closed circuit must keep the pointer from before.
        circuit_t *circ = circuit_get_by_circid_channel(id, &relay_chan->base_);
        return circ ? TO_OR_CIRCUIT(circ) : nullptr;
    }

    /* A CREATE_FAST on circ_id, answered; installs the client's view of the hop in hop_out. */
    or_circuit_t *create_fast(circid_t circ_id, crypt_path_t *hop_out)
    {
        // Holds the client's half of the handshake between request and answer; the keys can't be
        // worked out without it.
        fast_handshake_state_t *state = nullptr;
        cell_t cell = make_cell(CELL_CREATE_FAST, circ_id);
        EXPECT_EQ(0, fast_onionskin_create(&state, cell.payload));
        command_process_cell(&relay_chan->base_, &cell);
        // Can be read at once, as CREATE_FAST is answered inside the call above.
        cell_t answer = next_written(relay_chan);
        EXPECT_EQ(CELL_CREATED_FAST, answer.command);
        EXPECT_EQ(circ_id, answer.circ_id);
        uint8_t keys[CPATH_KEY_MATERIAL_LEN];
        const char *msg = nullptr;
        // Fails if the answer does not fit the request, so a 0 here means that both ends hold the
        // same key material.
        EXPECT_EQ(0, fast_client_handshake(state, answer.payload, keys, sizeof(keys), &msg));
        fast_handshake_state_free(state);
        memset(hop_out, 0, sizeof(*hop_out));
        hop_out->magic = CRYPT_PATH_MAGIC;
        // Turns the key material into forward and backward ciphers and digests, which the caller
        // must give back with release_hop.
        EXPECT_EQ(0, circuit_init_cpath_crypto(hop_out, reinterpret_cast<const char *>(keys), 0));
        // Null if the relay made no circuit, so callers test it before going on.
        return relay_circ(circ_id);
    }

    /* A relay cell from the client through hop (its keys), as it arrives on relay_chan. */
    cell_t client_relay_cell(crypt_path_t *hop, circid_t circ_id, uint8_t relay_command,
                             streamid_t stream_id, uint8_t cell_command = CELL_RELAY)
    {
        cell_t cell = make_cell(cell_command, circ_id);
        relay_header_t rh;
        memset(&rh, 0, sizeof(rh));
        rh.command = relay_command;
        rh.stream_id = stream_id;
        // Header first, then digest, then encryption: the digest covers the packed plain cell, and
        // the cipher must cover the digest as well. The hop's f_digest and f_crypto move on with
        // each cell, so cells have to be processed in the order they were made, with none left
        // out, or the relay stops recognising them.
        relay_header_pack(cell.payload, &rh);
        relay_set_digest(hop->f_digest, &cell);
        crypto_cipher_crypt_inplace(hop->f_crypto, reinterpret_cast<char *>(cell.payload),
                                    CELL_PAYLOAD_SIZE);
        return cell;
    }

    // Frees what the hop points to but not the hop itself, which lives on the test's stack. Call
    // it once per hop; the relay has its own ciphers, so its circuit is not affected.
    static void release_hop(crypt_path_t *hop)
    {
        crypto_cipher_free(hop->f_crypto);
        crypto_cipher_free(hop->b_crypto);
        crypto_digest_free(hop->f_digest);
        crypto_digest_free(hop->b_digest);
    }

    fake_channel_t *relay_chan = nullptr;
};

TEST_F(CommandTest, CreateRequestsThatAreRefused)
{
    /* No circuit id: dropped without an answer. */
    cell_t cell = make_cell(CELL_CREATE_FAST, 0);
    command_process_cell(&relay_chan->base_, &cell);
    EXPECT_EQ(255, next_written(relay_chan).command);

    /* An id already in use: dropped without an answer, the circuit untouched. */
    crypt_path_t hop;
    or_circuit_t *circ = create_fast(0x55, &hop);
    ASSERT_NE(nullptr, circ);
    cell = make_cell(CELL_CREATE_FAST, 0x55);
    command_process_cell(&relay_chan->base_, &cell);
    EXPECT_EQ(255, next_written(relay_chan).command);
    EXPECT_FALSE(circ->marked_for_close);
    release_hop(&hop);

    // Each row uses a fresh id, since accepted circuits stay on the channel and a repeated id
    // would be dropped without an answer.
    struct refusal {
        const char *what;
        int server;
        int bridge;
        int outgoing;
        int id_type;
        circid_t id;
        int reason; /* 0: accepted */
    } const cases[] = {
        {"client", 0, 0, 0, CIRC_ID_TYPE_NEITHER, 0x101, END_CIRC_REASON_MOXPROTOCOL},
        {"bridge, channel it opened", 1, 1, 1, CIRC_ID_TYPE_NEITHER, 0x102,
         END_CIRC_REASON_MOXPROTOCOL},
        {"bridge, channel it accepted", 1, 1, 0, CIRC_ID_TYPE_NEITHER, 0x103, 0},
        {"public relay, channel it opened", 1, 0, 1, CIRC_ID_TYPE_NEITHER, 0x104, 0},
        {"own half (higher)", 1, 0, 0, CIRC_ID_TYPE_HIGHER, 0x8105, END_CIRC_REASON_MOXPROTOCOL},
        {"peer's half (higher)", 1, 0, 0, CIRC_ID_TYPE_HIGHER, 0x0106, 0},
        {"own half (lower)", 1, 0, 0, CIRC_ID_TYPE_LOWER, 0x0107, END_CIRC_REASON_MOXPROTOCOL},
        {"peer's half (lower)", 1, 0, 0, CIRC_ID_TYPE_LOWER, 0x8108, 0},
    };
    // The top bit, 0x8000, decides an id's half. With CIRC_ID_TYPE_HIGHER the relay's own ids have
    // it set, so a peer's request with 0x8105 is refused and 0x0106 is taken; with
    // CIRC_ID_TYPE_LOWER it is the other way round.
    for (const auto &c : cases) {
        or_options_t *options = get_options_mutable();
        options->ORPort_set = (unsigned)c.server;
        options->BridgeRelay = c.bridge;
        relay_chan->base_.is_incoming = c.outgoing ? 0 : 1;
        relay_chan->base_.circ_id_type = (unsigned)c.id_type;
        cell = make_cell(CELL_CREATE_FAST, c.id);
        // Random bytes serve as the client's key material. No handshake state is kept, because
        // only the type of the answer is checked here.
        crypto_rand(reinterpret_cast<char *>(cell.payload), CREATE_FAST_LEN);
        command_process_cell(&relay_chan->base_, &cell);
        const cell_t answer = next_written(relay_chan);
        if (c.reason) {
            EXPECT_EQ(CELL_DESTROY, answer.command) << c.what;
            // A DESTROY carries its reason in the first payload byte.
            EXPECT_EQ(c.reason, answer.payload[0]) << c.what;
            EXPECT_EQ(nullptr, circuit_get_by_circid_channel(c.id, &relay_chan->base_)) << c.what;
        } else {
            EXPECT_EQ(CELL_CREATED_FAST, answer.command) << c.what;
        }
        // Holds for both outcomes: a refusal must name the id that was asked for, or the peer
        // could not match it to its request.
        EXPECT_EQ(c.id, answer.circ_id) << c.what;
    }
}

TEST_F(CommandTest, HibernatingRelayAnswersDestroy)
{
    // The exit function does nothing here, so beginning a shutdown can't end the test process.
    hibernate_set_exit_fn_for_testing([] {});
    hibernate_begin_shutdown();
    ASSERT_TRUE(we_are_hibernating());
    cell_t cell = make_cell(CELL_CREATE2, 0x77);
    command_process_cell(&relay_chan->base_, &cell);
    const cell_t answer = next_written(relay_chan);
    EXPECT_EQ(CELL_DESTROY, answer.command);
    EXPECT_EQ(END_CIRC_REASON_HIBERNATING, answer.payload[0]);
    hibernate_set_exit_fn_for_testing(nullptr);
}

TEST_F(CommandTest, CreateFastOpensACircuitThatTakesRelayCells)
{
    crypt_path_t hop;
    or_circuit_t *circ = create_fast(0x21, &hop);
    ASSERT_NE(nullptr, circ);
    EXPECT_EQ(CIRCUIT_STATE_OPEN, circ->state);
    // CREATE_FAST uses no onion key, and the relay takes its sender for a client: the circuit is a
    // first hop and the channel is marked as a client's. In the CREATE2 test is_first_hop stays
    // false.
    EXPECT_TRUE(circ->is_first_hop);
    EXPECT_TRUE(channel_is_client(&relay_chan->base_));
    EXPECT_EQ(CIRCUIT_PURPOSE_OR, circ->purpose);

    // The counter runs for the whole process, so only its change is compared.
    const uint64_t delivered = stats_n_relay_cells_delivered;
    cell_t cell = client_relay_cell(&hop, 0x21, RELAY_COMMAND_DROP, 0);
    command_process_cell(&relay_chan->base_, &cell);
    // Stream 5 does not exist, yet its SENDME is counted as delivered and leaves the circuit open.
    // With stream id 0 the same command concerns the whole circuit.
    cell = client_relay_cell(&hop, 0x21, RELAY_COMMAND_SENDME, 5);
    command_process_cell(&relay_chan->base_, &cell);
    EXPECT_EQ(delivered + 2, stats_n_relay_cells_delivered);
    EXPECT_FALSE(circ->marked_for_close);

    /* A circuit SENDME the relay never asked for is a protocol violation. */
    cell = client_relay_cell(&hop, 0x21, RELAY_COMMAND_SENDME, 0);
    command_process_cell(&relay_chan->base_, &cell);
    EXPECT_TRUE(circ->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_MOXPROTOCOL, circ->marked_for_close_reason);
    release_hop(&hop);
}

TEST_F(CommandTest, Create2GoesThroughTheWorkers)
{
    // Makes the key pair whose public half is copied into node below; without it the client could
    // not build its request.
    ASSERT_EQ(0, init_onion_keys());
    cpu_init();
    ASSERT_TRUE(cpuworker_has_pool_for_testing());

    extend_info_t node;
    memset(&node, 0, sizeof(node));
    /* Without an identity key the relay answers for the all-zero identity. */
    ASSERT_EQ(0, get_current_nmox_onion_public_key(&node.curve25519_onion_key));
    onion_handshake_state_t state;
    memset(&state, 0, sizeof(state));
    create_cell_t create;
    uint8_t onionskin[CREATE_CELL_MAX_HANDSHAKE_LEN];
    // This one onionskin goes out on both circuits, 0x31 and 0x32.
    ASSERT_EQ(NMOX_ONIONSKIN_LEN,
              onion_skin_create(ONION_HANDSHAKE_TYPE_NMOX, &node, &state, onionskin));
    create_cell_init(&create, CELL_CREATE2, ONION_HANDSHAKE_TYPE_NMOX, NMOX_ONIONSKIN_LEN,
                     onionskin);
    // The command 0 is only a filler: create_cell_format writes the real one, taken from create.
    cell_t cell = make_cell(0, 0x31);
    ASSERT_EQ(0, create_cell_format(&cell, &create));
    command_process_cell(&relay_chan->base_, &cell);
    or_circuit_t *circ = relay_circ(0x31);
    ASSERT_NE(nullptr, circ);
    // No answer yet: the circuit waits until the event loop hands over the worker's result.
    EXPECT_EQ(CIRCUIT_STATE_ONIONSKIN_PENDING, circ->state);

    /* A relay cell before the answer closes the circuit; use another circuit for that. */
    cell_t early = make_cell(CELL_CREATE2, 0x32);
    ASSERT_EQ(0, create_cell_format(&early, &create));
    command_process_cell(&relay_chan->base_, &early);
    cell_t rcell = make_cell(CELL_RELAY, 0x32);
    command_process_cell(&relay_chan->base_, &rcell);
    // The lookup misses the circuit as soon as it is closed, without waiting for its worker to
    // finish.
    EXPECT_TRUE(relay_circ(0x32) == nullptr);

    cell_t answer = make_cell(255, 0);
    // The workers' results arrive through the event loop, so it is turned without blocking until
    // an answer is written. The steady clock bounds the wait at 20 seconds, so a lost answer fails
    // the test and does not hang it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answer.command == 255 && std::chrono::steady_clock::now() < end) {
        event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
        answer = next_written(relay_chan);
        if (answer.command == 255)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    /* The second circuit's answer may come first; take the cells until ours. */
    while (answer.command != 255 && answer.circ_id != 0x31)
        answer = next_written(relay_chan);
    ASSERT_EQ(CELL_CREATED2, answer.command);
    created_cell_t created;
    ASSERT_EQ(0, created_cell_parse(&created, &answer));
    uint8_t keys[CPATH_KEY_MATERIAL_LEN], nonce[DIGEST_LEN];
    const char *msg = nullptr;
    // Needs state, the client's secret part of the request, which can therefore be released only
    // after this call.
    ASSERT_EQ(0,
              onion_skin_client_handshake(ONION_HANDSHAKE_TYPE_NMOX, &state, created.reply,
                                          created.handshake_len, keys, sizeof(keys), nonce, &msg));
    onion_handshake_state_release(&state);
    // Both ends derive the nonce together with the keys, so equal nonces show that they agree.
    EXPECT_EQ(0, memcmp(nonce, circ->rend_circ_nonce, DIGEST_LEN));

    crypt_path_t hop;
    memset(&hop, 0, sizeof(hop));
    hop.magic = CRYPT_PATH_MAGIC;
    ASSERT_EQ(0, circuit_init_cpath_crypto(&hop, reinterpret_cast<const char *>(keys), 0));
    const uint64_t delivered = stats_n_relay_cells_delivered;
    // A cell that the relay recognises proves that the forward keys work in use, not only that the
    // nonces match.
    cell = client_relay_cell(&hop, 0x31, RELAY_COMMAND_DROP, 0);
    command_process_cell(&relay_chan->base_, &cell);
    EXPECT_EQ(delivered + 1, stats_n_relay_cells_delivered);
    EXPECT_FALSE(circ->marked_for_close);
    EXPECT_FALSE(circ->is_first_hop);
    release_hop(&hop);
}

// A circuit may take 8 RELAY_EARLY cells. Each lowers remaining_relay_early_cells by one, down to
// 0 after the eighth, and the next one closes the circuit.
TEST_F(CommandTest, NinthRelayEarlyClosesTheCircuit)
{
    crypt_path_t hop;
    or_circuit_t *circ = create_fast(0x41, &hop);
    ASSERT_NE(nullptr, circ);
    for (int i = 0; i < 8; ++i) {
        cell_t cell = client_relay_cell(&hop, 0x41, RELAY_COMMAND_DROP, 0, CELL_RELAY_EARLY);
        command_process_cell(&relay_chan->base_, &cell);
        ASSERT_FALSE(circ->marked_for_close) << "cell " << i + 1;
    }
    EXPECT_EQ(0u, circ->remaining_relay_early_cells);
    /* Plain RELAY cells still pass. */
    cell_t cell = client_relay_cell(&hop, 0x41, RELAY_COMMAND_DROP, 0);
    command_process_cell(&relay_chan->base_, &cell);
    EXPECT_FALSE(circ->marked_for_close);

    // With protocol warnings on, the violation is logged at LOG_WARN, where the count below looks
    // for it. Circuit 65 in that text is 0x41 in decimal. SetUp turns the option off again for the
    // next test.
    get_options_mutable()->ProtocolWarnings = 1;
    log_capture capture;
    cell = client_relay_cell(&hop, 0x41, RELAY_COMMAND_DROP, 0, CELL_RELAY_EARLY);
    command_process_cell(&relay_chan->base_, &cell);
    EXPECT_TRUE(circ->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_MOXPROTOCOL, circ->marked_for_close_reason);
    EXPECT_EQ(1, capture.count(LOG_WARN, LD_OR, "Received too many RELAY_EARLY cells on circ 65"));
    release_hop(&hop);
}

TEST_F(CommandTest, CellsFromTheNextHop)
{
    relay_path_t path;
    relay_path_build(&path, 2);
    or_circuit_t *first = path.relays[0];
    // This channel leads from the first relay to the second, so a cell processed on it counts as
    // coming from the next hop.
    channel_t *next = &path.out_chans[0]->base_;
    command_setup_channel(next);

    /* RELAY_EARLY never travels toward the origin. */
    cell_t cell = make_cell(CELL_RELAY_EARLY, first->n_circ_id);
    command_process_cell(next, &cell);
    EXPECT_TRUE(first->marked_for_close);

    /* A CREATED2 from the next hop goes back as EXTENDED2. */
    relay_path_build(&path, 2);
    first = path.relays[0];
    next = &path.out_chans[0]->base_;
    command_setup_channel(next);
    created_cell_t created;
    memset(&created, 0, sizeof(created));
    created.cell_type = CELL_CREATED2;
    created.handshake_len = NMOX_REPLY_LEN;
    // A filling that is no real handshake reply. The relay passes it on without checking it, and
    // the pattern is looked for again in the EXTENDED2.
    memset(created.reply, 0x5A, NMOX_REPLY_LEN);
    cell = make_cell(0, first->n_circ_id);
    ASSERT_EQ(0, created_cell_format(&cell, &created));
    command_process_cell(next, &cell);
    ASSERT_TRUE(relay_path_take_cell(path.in_chans[0], &cell));
    crypt_path_t *layer = nullptr;
    char recognized = 0;
    // The relay encrypted the cell on its way back, so the origin has to take the layer off before
    // the header can be read. recognized becomes 1 when the cell is found to be meant for it.
    ASSERT_EQ(0, relay_crypt(path.origin, &cell, CELL_DIRECTION_IN, &layer, &recognized));
    ASSERT_EQ(1, recognized);
    relay_header_t rh;
    relay_header_unpack(&rh, cell.payload);
    EXPECT_EQ(RELAY_COMMAND_EXTENDED2, rh.command);
    // The body is a 2-byte length followed by the reply, so the reply's first byte lies at
    // RELAY_HEADER_SIZE + 2.
    EXPECT_EQ(2 + NMOX_REPLY_LEN, rh.length);
    EXPECT_EQ(0x5A, cell.payload[RELAY_HEADER_SIZE + 2]);

    /* A DESTROY from the next hop leaves the circuit open and tells the origin. */
    cell = make_cell(CELL_DESTROY, first->n_circ_id);
    cell.payload[0] = END_CIRC_REASON_FINISHED;
    command_process_cell(next, &cell);
    EXPECT_FALSE(first->marked_for_close);
    EXPECT_EQ(nullptr, first->n_chan);
    EXPECT_TRUE(first->received_destroy);
    ASSERT_TRUE(relay_path_take_cell(path.in_chans[0], &cell));
    // The origin's ciphers run on from the EXTENDED2 above, which had to be decrypted first for
    // this cell to be readable.
    ASSERT_EQ(0, relay_crypt(path.origin, &cell, CELL_DIRECTION_IN, &layer, &recognized));
    relay_header_unpack(&rh, cell.payload);
    EXPECT_EQ(RELAY_COMMAND_TRUNCATED, rh.command);
    // The single body byte is the reason copied from the DESTROY.
    EXPECT_EQ(1, rh.length);
    EXPECT_EQ(END_CIRC_REASON_FINISHED, cell.payload[RELAY_HEADER_SIZE]);

    /* The same DESTROY from the previous hop closes it, marked as the peer's reason. */
    or_circuit_t *second = path.relays[1];
    channel_t *prev = &path.in_chans[1]->base_;
    command_setup_channel(prev);
    // The id is p_circ_id this time, since the cell comes from the origin's side.
    cell = make_cell(CELL_DESTROY, second->p_circ_id);
    cell.payload[0] = END_CIRC_REASON_FINISHED;
    command_process_cell(prev, &cell);
    EXPECT_TRUE(second->marked_for_close);
    // The flag tells a reason sent by the other end from one decided here.
    EXPECT_EQ(END_CIRC_REASON_FINISHED | END_CIRC_REASON_FLAG_REMOTE,
              second->marked_for_close_orig_reason);
    EXPECT_EQ(nullptr, second->p_chan);
}

TEST_F(CommandTest, CreatedOnTheWrongSideAndOtherStrayCells)
{
    crypt_path_t hop;
    or_circuit_t *circ = create_fast(0x61, &hop);
    ASSERT_NE(nullptr, circ);
    // A CREATED answers a CREATE sent toward the next hop. This circuit was made by the peer on
    // this channel, so the cell comes from the wrong side and closes it.
    cell_t cell = make_cell(CELL_CREATED_FAST, 0x61);
    command_process_cell(&relay_chan->base_, &cell);
    EXPECT_TRUE(circ->marked_for_close);
    EXPECT_EQ(END_CIRC_REASON_MOXPROTOCOL, circ->marked_for_close_reason);
    release_hop(&hop);

    const uint64_t destroys = stats_n_destroy_cells_processed;
    log_capture capture;
    // No circuit has this id; the DESTROY is still counted as processed.
    cell = make_cell(CELL_DESTROY, 0x999);
    command_process_cell(&relay_chan->base_, &cell);
    EXPECT_EQ(destroys + 1, stats_n_destroy_cells_processed);
    // VERSIONS, type 7, belongs to the channel layer below, so up here it is a stray that is
    // dropped with a log line.
    cell = make_cell(CELL_VERSIONS, 0);
    command_process_cell(&relay_chan->base_, &cell);
    EXPECT_TRUE(saw(capture, "Cell of unknown or unexpected type (7) received.  Dropping."));
    var_cell_t var;
    memset(&var, 0, sizeof(var));
    // The variable-length counterpart: VPADDING, type 128 in the log text, has no use above the
    // channel layer either.
    var.command = CELL_VPADDING;
    command_process_var_cell(&relay_chan->base_, &var);
    EXPECT_TRUE(saw(capture, "Received unexpected var_cell above the channel layer of type 128"));
}

TEST_F(CommandTest, CreatedFinishesAHopAtTheOrigin)
{
    fake_channel_t *to_guard = fake_channel_new_open();
    command_setup_channel(&to_guard->base_);
    origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, 0);
    // One hop is the whole path, so the circuit opens as soon as this hop has its keys.
    circ->build_state->desired_path_len = 1;
    circuit_set_state(circ, CIRCUIT_STATE_BUILDING);
    circuit_set_n_circid_chan(circ, 0x8071, &to_guard->base_);
    // On the heap because the circuit takes it over through cpath; hence no release_hop at the
    // end.
    auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
    hop->magic = CRYPT_PATH_MAGIC;
    // The path is a ring, and a single hop is its own neighbour on both sides.
    hop->next = hop->prev = hop;
    circ->cpath = hop;
    extend_info_t node;
    memset(&node, 0, sizeof(node));
    uint8_t request[CREATE_CELL_MAX_HANDSHAKE_LEN];
    ASSERT_EQ(CREATE_FAST_LEN,
              onion_skin_create(ONION_HANDSHAKE_TYPE_FAST, &node, &hop->handshake_state, request));
    // Marks the hop as the one the next CREATED belongs to. Once it is open, no hop is left
    // waiting.
    hop->state = CPATH_STATE_AWAITING_KEYS;

    cell_t cell = make_cell(CELL_CREATED_FAST, 0x8071);
    uint8_t relay_keys[CPATH_KEY_MATERIAL_LEN];
    // The test plays the relay here and writes its answer to the request straight into the cell's
    // payload.
    ASSERT_EQ(0, fast_server_handshake(request, cell.payload, relay_keys, sizeof(relay_keys)));
    command_process_cell(&to_guard->base_, &cell);
    EXPECT_EQ(CPATH_STATE_OPEN, hop->state);
    EXPECT_EQ(CIRCUIT_STATE_OPEN, circ->state);
    EXPECT_FALSE(circ->marked_for_close);

    /* A second CREATED finds nothing waiting for keys. */
    command_process_cell(&to_guard->base_, &cell);
    EXPECT_TRUE(circ->marked_for_close);
}

} // namespace
