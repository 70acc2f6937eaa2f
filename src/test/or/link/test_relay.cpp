/*
 * Checks how relay cells are packed, digested, encrypted in layers and recognized hop by hop.
 * Circuit tests build a relay_path_t, an origin and its relays joined by fake channels, and carry
 * cells by hand: send_to_hop takes one off the origin's channel, and the test passes it to
 * relay_crypt or circuit_receive_relay_cell at each hop in turn. Digests and cipher counters run
 * on from cell to cell, so each hop must see the cells that carry its layer, in the order sent.
 * The header, command name and address tests work on plain values and buffers.
 */
#define RELAY_PRIVATE
#include "or/link/relay.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"

namespace
{

class RelayTest : public ::testing::Test
{
  protected:
    void SetUp() override { fake_channel_test_setup(); }
    void TearDown() override { fake_channel_test_teardown(); }
};

/* The 20-byte digest value so far, without changing the running state. */
std::string digest_now(crypto_digest_t *d)
{
    char out[DIGEST_LEN];
    crypto_digest_get_digest(d, out, sizeof(out));
    // The length is explicit because a digest may contain zero bytes.
    return std::string(out, sizeof(out));
}

// Looks for the text as a substring and ignores severity and domain, unlike the counting calls of
// log_capture.
bool saw(const log_capture &capture, const std::string &text)
{
    for (const auto &l : capture.lines())
        if (l.msg.find(text) != std::string::npos)
            return true;
    return false;
}

std::string payload_of(const cell_t &cell)
{
    return std::string(reinterpret_cast<const char *>(cell.payload), CELL_PAYLOAD_SIZE);
}

/* A relay cell as the origin sends it to hop number `hop` (0-based), taken off the wire. */
cell_t send_to_hop(relay_path_t *path, int hop, uint8_t command, const char *body, size_t len)
{
    // These are EXPECT checks because a fatal ASSERT can be used only in a function that returns
    // void. The stream id is always 7, which the recognition test relies on.
    EXPECT_EQ(0,
              relay_send_command_from_edge(7, path->origin, command, body, len, path->hops[hop]));
    cell_t cell;
    // Taking the cell off at once leaves nothing behind for the next call to pick up by mistake.
    EXPECT_TRUE(relay_path_take_cell(path->client_chan, &cell));
    return cell;
}

TEST_F(RelayTest, HeaderRoundTripsInNetworkOrder)
{
    // The header is the command in byte 0, recognized in 1 and 2, the stream id in 3 and 4, the
    // digest in 5 to 8 and the length in 9 and 10. A length of 0x1234 puts 0x12 in wire[9]. It
    // also exceeds what a cell can hold, which shows that packing and unpacking do not limit it.
    const relay_header_t cases[] = {
        {RELAY_COMMAND_DATA, 0, 1, {1, 2, 3, 4}, 498},
        {RELAY_COMMAND_SENDME, 0xBEEF, 0xFFFF, {0, 0, 0, 0}, 0},
        {RELAY_COMMAND_EXTEND2, 1, 0, {'\xff', 0, '\x7f', 9}, 0x1234},
    };
    for (const auto &rh : cases) {
        uint8_t wire[RELAY_HEADER_SIZE];
        relay_header_pack(wire, &rh);
        EXPECT_EQ(rh.command, wire[0]);
        EXPECT_EQ(rh.recognized >> 8, wire[1]);
        EXPECT_EQ(rh.stream_id & 0xff, wire[4]);
        EXPECT_EQ(0, memcmp(rh.integrity, wire + 5, 4));
        EXPECT_EQ(rh.length >> 8, wire[9]);
        relay_header_t back;
        relay_header_unpack(&back, wire);
        EXPECT_EQ(rh.command, back.command);
        EXPECT_EQ(rh.recognized, back.recognized);
        EXPECT_EQ(rh.stream_id, back.stream_id);
        EXPECT_EQ(0, memcmp(rh.integrity, back.integrity, 4));
        EXPECT_EQ(rh.length, back.length);
    }
}

TEST_F(RelayTest, CommandNames)
{
    EXPECT_STREQ("BEGIN", relay_command_to_string(RELAY_COMMAND_BEGIN));
    EXPECT_STREQ("EXTENDED2", relay_command_to_string(RELAY_COMMAND_EXTENDED2));
    EXPECT_STREQ("INTRODUCE_ACK", relay_command_to_string(RELAY_COMMAND_INTRODUCE_ACK));
    // An unknown command still gets a text with its number, so a log line can show it.
    EXPECT_STREQ("Unrecognized relay command 16", relay_command_to_string(16));
    EXPECT_STREQ("Unrecognized relay command 255", relay_command_to_string(255));
}

/* Every hop recognizes exactly the cells meant for it, in both directions, and a cell that
 * passes a hop leaves that hop's running digest where it was: the next cell for that hop is
 * still recognized. */
TEST_F(RelayTest, CellForHopNIsRecognizedExactlyAtHopN)
{
    relay_path_t path;
    relay_path_build(&path, 3);

    // The second round repeats all targets after every digest and counter has moved on, so a state
    // that slipped in the first round shows up here.
    for (int round = 0; round < 2; ++round) {
        for (int target = 0; target < 3; ++target) {
            // The body differs for each cell, so a match proves that this very cell came out, not
            // a leftover one.
            const std::string body =
                "round " + std::to_string(round) + " hop " + std::to_string(target);
            cell_t cell = send_to_hop(&path, target, RELAY_COMMAND_DROP, body.data(), body.size());
            for (int hop = 0; hop < 3; ++hop) {
                const std::string n_before = digest_now(path.relays[hop]->n_digest);
                crypt_path_t *layer = nullptr;
                char recognized = 0;
                // relay_crypt works on the cell in place. The same variable therefore goes from
                // hop to hop with one layer fewer each time.
                ASSERT_EQ(0, relay_crypt(path.relays[hop], &cell, CELL_DIRECTION_OUT, &layer,
                                         &recognized));
                // For target 2, hops 0 and 1 remove a layer and report 0, and hop 2 reports 1. A
                // passing cell must not enter n_digest, or the next cell really meant for this hop
                // would no longer match.
                if (hop < target) {
                    EXPECT_EQ(0, recognized) << "hop " << hop << " target " << target;
                    EXPECT_EQ(n_before, digest_now(path.relays[hop]->n_digest));
                    continue;
                }
                EXPECT_EQ(1, recognized) << "hop " << hop << " target " << target;
                relay_header_t rh;
                // The header can be read only now, after the last layer has come off.
                relay_header_unpack(&rh, cell.payload);
                EXPECT_EQ(RELAY_COMMAND_DROP, rh.command);
                EXPECT_EQ(7, rh.stream_id);
                EXPECT_EQ(body,
                          std::string(reinterpret_cast<char *>(cell.payload) + RELAY_HEADER_SIZE,
                                      rh.length));
                // Hops beyond the target never get the cell. The origin added no layer for them,
                // so their counters stay in step with it.
                break;
            }
        }
        /* Back toward the origin: hop n adds its layer, the hops before it add theirs, and the
         * origin peels them and names hop n. */
        for (int from = 0; from < 3; ++from) {
            const char body[] = "back";
            // A relay has only its own layer, so the last argument is null. The size includes the
            // terminating zero, which makes the body 5 bytes.
            ASSERT_EQ(0, relay_send_command_from_edge(0, path.relays[from], RELAY_COMMAND_DROP,
                                                      body, sizeof(body), nullptr));
            cell_t cell;
            ASSERT_TRUE(relay_path_take_cell(path.in_chans[from], &cell));
            // From hop 2 the cell passes hop 1 and then hop 0. Each adds its layer on the way in
            // and must not claim the cell.
            for (int hop = from - 1; hop >= 0; --hop) {
                crypt_path_t *layer = nullptr;
                char recognized = 0;
                ASSERT_EQ(0, relay_crypt(path.relays[hop], &cell, CELL_DIRECTION_IN, &layer,
                                         &recognized));
                EXPECT_EQ(0, recognized);
            }
            std::vector<std::string> b_before;
            // Taken after the relays are done and just before the origin peels the layers, so a
            // difference can come only from the origin's own call.
            for (int hop = 0; hop < 3; ++hop)
                b_before.push_back(digest_now(path.hops[hop]->b_digest));
            crypt_path_t *layer = nullptr;
            char recognized = 0;
            ASSERT_EQ(0, relay_crypt(path.origin, &cell, CELL_DIRECTION_IN, &layer, &recognized));
            EXPECT_EQ(1, recognized);
            EXPECT_EQ(path.hops[from], layer);
            // The origin tried these nearer hops first, and a failed try must leave their digests
            // alone. The digest of hop `from` is left out because the accepted cell does advance
            // it.
            for (int hop = 0; hop < from; ++hop)
                EXPECT_EQ(b_before[hop], digest_now(path.hops[hop]->b_digest));
        }
    }
}

/* A change of any one byte of the payload stops recognition and leaves the digest state and the
 * cell exactly as they were, so that the unchanged cell is still recognized afterwards. */
TEST_F(RelayTest, AnyOneByteChangeIsNotRecognizedAndRestoresTheDigest)
{
    // The two digests start from the same seed and play the two ends of one hop, so they agree as
    // long as both have taken in the same cells.
    crypto_digest_t *sender = crypto_digest_new();
    crypto_digest_t *receiver = crypto_digest_new();
    crypto_digest_add_bytes(sender, "seed", 4);
    crypto_digest_add_bytes(receiver, "seed", 4);

    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    relay_header_t rh;
    // The digest field has to be zero before relay_set_digest runs, because both ends compute the
    // digest over the payload with that field zeroed.
    memset(&rh, 0, sizeof(rh));
    rh.command = RELAY_COMMAND_DATA;
    rh.stream_id = 3;
    rh.length = RELAY_PAYLOAD_SIZE;
    relay_header_pack(cell.payload, &rh);
    crypto_rand(reinterpret_cast<char *>(cell.payload) + RELAY_HEADER_SIZE, RELAY_PAYLOAD_SIZE);
    relay_set_digest(sender, &cell);

    const std::string before = digest_now(receiver);
    for (int pos = 0; pos < CELL_PAYLOAD_SIZE; ++pos) {
        // Each position changes a fresh copy, so exactly one byte differs from the original. The
        // loop covers the header and the digest field as well as the body.
        cell_t changed = cell;
        changed.payload[pos] ^= 0x01;
        const std::string sent = payload_of(changed);
        EXPECT_EQ(0, relay_digest_matches(receiver, &changed)) << "byte " << pos;
        // The check needs the digest field cleared while it computes, so on a mismatch it must put
        // the bytes back. Otherwise a cell that is passed on would reach the next hop damaged.
        EXPECT_EQ(sent, payload_of(changed)) << "byte " << pos;
        EXPECT_EQ(before, digest_now(receiver)) << "byte " << pos;
    }
    // After 509 failed tries the original still matches, and only this success moves the receiver
    // forward to the sender's state.
    EXPECT_EQ(1, relay_digest_matches(receiver, &cell));
    EXPECT_EQ(digest_now(sender), digest_now(receiver));
    const uint8_t zero[RELAY_HEADER_DIGEST_LEN] = {0};
    // On a match the digest field stays zeroed, unlike after a mismatch.
    EXPECT_EQ(0, memcmp(zero, cell.payload + RELAY_HEADER_DIGEST_OFFSET, sizeof(zero)));
    crypto_digest_free(sender);
    crypto_digest_free(receiver);
}

/* The same through the layers: a changed byte in an encrypted cell for the last hop is
 * recognized nowhere, and the cells after it still are. */
TEST_F(RelayTest, ChangedEncryptedCellIsRecognizedNowhere)
{
    relay_path_t path;
    relay_path_build(&path, 3);
    // The positions touch the command, both recognized bytes, the digest, the length, and the
    // first, a middle and the last body byte.
    for (int pos : {0, 1, 2, 5, 8, 10, 11, 300, 508}) {
        cell_t cell = send_to_hop(&path, 2, RELAY_COMMAND_DROP, "x", 1);
        // In counter mode a flipped ciphertext bit flips the same bit of the plaintext and nothing
        // else, so the change arrives at this position under all three layers.
        cell.payload[pos] ^= 0x80;
        for (int hop = 0; hop < 3; ++hop) {
            crypt_path_t *layer = nullptr;
            char recognized = 0;
            ASSERT_EQ(
                0, relay_crypt(path.relays[hop], &cell, CELL_DIRECTION_OUT, &layer, &recognized));
            EXPECT_EQ(0, recognized) << "byte " << pos << " hop " << hop;
        }
        /* The first hop's layer and digest are still in step with the origin. */
        cell_t ok = send_to_hop(&path, 0, RELAY_COMMAND_DROP, "y", 1);
        crypt_path_t *layer = nullptr;
        char recognized = 0;
        ASSERT_EQ(0, relay_crypt(path.relays[0], &ok, CELL_DIRECTION_OUT, &layer, &recognized));
        EXPECT_EQ(1, recognized) << "byte " << pos;
    }
}

/* The key stream runs on from cell to cell: three cells through one layer equal one raw
 * AES-128-CTR pass over 1527 bytes with the same key and a zero counter. */
TEST_F(RelayTest, CounterModeContinuesAcrossCells)
{
    relay_path_t path;
    relay_path_build(&path, 1);
    std::string ours;
    // A cell is 509 bytes, or 31 AES blocks and 13 bytes. The second cell must therefore start 13
    // bytes into a block, and a layer that began each cell on a fresh block would fail the
    // comparison.
    for (int i = 0; i < 3; ++i) {
        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell.payload[1] = 0xff; /* never recognized: only the layer is removed */
        // The index makes the cells differ, so a swapped order would be noticed.
        cell.payload[CELL_PAYLOAD_SIZE - 1] = (uint8_t)i;
        crypt_path_t *layer = nullptr;
        char recognized = 0;
        ASSERT_EQ(0, relay_crypt(path.relays[0], &cell, CELL_DIRECTION_OUT, &layer, &recognized));
        EXPECT_EQ(0, recognized);
        ours += payload_of(cell);
    }

    // The same three inputs laid end to end, to be encrypted in one piece.
    std::vector<uint8_t> plain(3 * CELL_PAYLOAD_SIZE, 0), raw(plain.size());
    for (int i = 0; i < 3; ++i) {
        plain[i * CELL_PAYLOAD_SIZE + 1] = 0xff;
        plain[i * CELL_PAYLOAD_SIZE + CELL_PAYLOAD_SIZE - 1] = (uint8_t)i;
    }
    const uint8_t iv[16] = {0};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // Encrypting serves for comparison with removing a layer, because counter mode XORs the same
    // key stream both ways. The key for the outward direction starts at offset 40 of the hop's key
    // material.
    ASSERT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, path.keys[0] + 40, iv));
    int outl = 0;
    ASSERT_EQ(1, EVP_EncryptUpdate(ctx, raw.data(), &outl, plain.data(), (int)plain.size()));
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(std::string(raw.begin(), raw.end()), ours);
}

TEST_F(RelayTest, ReceivePathPassesOnDeliversAndRefuses)
{
    relay_path_t path;
    relay_path_build(&path, 2);
    // The counter is global, so later checks compare against this starting value.
    const uint64_t delivered = stats_n_relay_cells_delivered;

    /* For hop 2: hop 1 passes it on to its next channel with the next circuit id, keeping
     * RELAY_EARLY. */
    cell_t cell = send_to_hop(&path, 1, RELAY_COMMAND_DROP, "z", 1);
    ASSERT_EQ(CELL_RELAY_EARLY, cell.command);
    ASSERT_EQ(0, circuit_receive_relay_cell(&cell, path.relays[0], CELL_DIRECTION_OUT));
    cell_t passed;
    ASSERT_TRUE(relay_path_take_cell(path.out_chans[0], &passed));
    EXPECT_EQ(CELL_RELAY_EARLY, passed.command);
    EXPECT_EQ(path.relays[0]->n_circ_id, passed.circ_id);
    // The second relay finds the cell is its own. The delivered count rises by one for the whole
    // trip, so passing a cell on at the first relay does not count as delivery.
    EXPECT_EQ(0, circuit_receive_relay_cell(&passed, path.relays[1], CELL_DIRECTION_OUT));
    EXPECT_EQ(delivered + 1, stats_n_relay_cells_delivered);
    EXPECT_FALSE(path.relays[1]->marked_for_close);

    /* Not recognized at the last hop: the circuit stops there. */
    cell_t junk;
    memset(&junk, 0, sizeof(junk));
    junk.command = CELL_RELAY;
    // Random bytes could pass only if two recognized bytes and four digest bytes all fitted by
    // chance, about 1 in 2^48.
    crypto_rand(reinterpret_cast<char *>(junk.payload), sizeof(junk.payload));
    log_capture capture;
    // Refusals come back as negated circuit end reasons. The last relay has no next hop to pass an
    // unknown cell to, so it reports a protocol error.
    EXPECT_EQ(-END_CIRC_REASON_MOXPROTOCOL,
              circuit_receive_relay_cell(&junk, path.relays[1], CELL_DIRECTION_OUT));

    /* At the origin nothing recognizes random bytes. */
    crypto_rand(reinterpret_cast<char *>(junk.payload), sizeof(junk.payload));
    EXPECT_EQ(-END_CIRC_REASON_INTERNAL,
              circuit_receive_relay_cell(&junk, path.origin, CELL_DIRECTION_IN));
    EXPECT_TRUE(saw(capture, "Incoming cell at client not recognized. Closing."));
    EXPECT_TRUE(saw(capture, "relay crypt failed. Dropping connection."));

    /* A marked circuit takes nothing. */
    circuit_mark_for_close(path.relays[0], END_CIRC_REASON_FINISHED);
    // Only the relay's circuit is marked, so the origin can still send. The relay returns 0 and
    // leaves the delivered count as it was, which means the cell is dropped without an error.
    cell = send_to_hop(&path, 0, RELAY_COMMAND_DROP, "m", 1);
    EXPECT_EQ(0, circuit_receive_relay_cell(&cell, path.relays[0], CELL_DIRECTION_OUT));
    EXPECT_EQ(delivered + 1, stats_n_relay_cells_delivered);
}

TEST_F(RelayTest, OriginWithoutOpenHopRefusesCells)
{
    relay_path_t path;
    relay_path_build(&path, 1);
    // The only hop is put back to waiting for its keys, so the origin has no open layer to try and
    // must fail before decrypting.
    path.hops[0]->state = CPATH_STATE_AWAITING_KEYS;
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    log_capture capture;
    get_options_mutable()->ProtocolWarnings = 1;
    crypt_path_t *layer = nullptr;
    char recognized = 0;
    EXPECT_EQ(-1, relay_crypt(path.origin, &cell, CELL_DIRECTION_IN, &layer, &recognized));
    // The options are shared state, so the setting is put back here. The check above is an EXPECT,
    // which lets this line run even if it fails.
    get_options_mutable()->ProtocolWarnings = 0;
    EXPECT_TRUE(saw(capture, "Relay cell before first created cell? Closing."));
}

TEST_F(RelayTest, AddressItems)
{
    mox_addr_t v4, v6, unspec;
    mox_addr_from_ipv4h(&v4, 0xc0000207u);
    const uint8_t v6_bytes[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    mox_addr_from_ipv6_bytes(&v6, v6_bytes);
    mox_addr_make_unspec(&unspec);

    // Room for the longest item: type, length and 16 bytes of IPv6 address.
    uint8_t buf[18];
    ASSERT_EQ(6, append_address_to_payload(buf, &v4));
    const uint8_t want_v4[] = {4, 4, 192, 0, 2, 7};
    EXPECT_EQ(0, memcmp(want_v4, buf, sizeof(want_v4)));
    mox_addr_t back;
    // The result points just past the item, which lets a caller walk a list of items one after
    // another.
    EXPECT_EQ(buf + 6, decode_address_from_payload(&back, buf, 6));
    EXPECT_TRUE(mox_addr_eq(&v4, &back));

    ASSERT_EQ(18, append_address_to_payload(buf, &v6));
    EXPECT_EQ(buf + 18, decode_address_from_payload(&back, buf, 18));
    EXPECT_TRUE(mox_addr_eq(&v6, &back));

    // The fill pattern would reveal a write. An unspecified address has no wire form, so the call
    // returns -1 and the first byte must keep 0xEE.
    memset(buf, 0xEE, sizeof(buf));
    EXPECT_EQ(-1, append_address_to_payload(buf, &unspec));
    EXPECT_EQ(0xEE, buf[0]);

    // The consumed size is 2 plus the length byte. {9, 2, 1, 2, 0xAA} uses 4 bytes and leaves 0xAA
    // for the next item.
    struct {
        std::vector<uint8_t> item;
        int consumed; /* -1: malformed */
    } cases[] = {
        {{4, 4}, -1},             /* length without its bytes */
        {{4}, -1},                /* no length */
        {{4, 3, 1, 2, 3}, -1},    /* IPv4 of the wrong length */
        {{6, 4, 1, 2, 3, 4}, -1}, /* IPv6 of the wrong length */
        {{5, 0}, 2},              /* unknown type, skipped */
        {{9, 2, 1, 2, 0xAA}, 4},  /* unknown type with a body */
    };
    for (const auto &c : cases) {
        const uint8_t *end = decode_address_from_payload(&back, c.item.data(), (int)c.item.size());
        if (c.consumed < 0) {
            EXPECT_EQ(nullptr, end);
        } else {
            EXPECT_EQ(c.item.data() + c.consumed, end);
        }
        // Malformed and skipped items both leave the result unspecified. On the first row `back`
        // still holds the IPv6 address from above, so this also shows that an old value is cleared
        // and cannot be taken for a new one.
        EXPECT_EQ(AF_UNSPEC, mox_addr_family(&back));
    }
}

} // namespace
