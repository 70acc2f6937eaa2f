/*
 * Exercises OR connections from the wire format up to their closing: how bytes are cut into cells
 * and written back, how a peer's identity is learned or refused, and how failed links are tallied
 * and reported. CellIo builds a connection and an open TLS channel by hand, so that raw bytes
 * pushed through the input buffer come out at a recording handler. OrConn relies on
 * link_test_setup instead and checks fields, return values and captured log text. Options and the
 * tally of broken states are shared between calls, so the order of changes and checks matters.
 */
#define CONNECTION_OR_PRIVATE
#include "or/link/connection_or.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/mainloop/main_loop.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/link/ext_orport.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "support/fake_channel.h"
#include "support/link_pair.h"
#include "support/log_capture.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/ext_or_cmd_st.h"
#include "or/link/or_connection_st.h"

#include <string>
#include <vector>

namespace
{

// gtest runs SetUp once before the first test and TearDown once after the last, so crypto is
// initialized a single time for the whole binary and no test may shut it down itself.
class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
    void TearDown() override { crypto_global_cleanup(); }
};
// The variable exists only so that its initializer registers the environment before main runs the
// tests. gtest takes ownership of the object, so it must not be deleted here.
const auto *crypto_env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

TEST(ExtOrCmd, NewHasRoomForItsBody)
{
    // Covers an empty body, a short one and the largest length a uint16_t can hold. Filling all
    // len bytes makes a memory checker notice an allocation that is too small.
    for (uint16_t len : {0, 3, 65535}) {
        ext_or_cmd_t *cmd = ext_or_cmd_new(len);
        EXPECT_EQ(len, cmd->len);
        if (len)
            memset(cmd->body, 'x', len);
        ext_or_cmd_free(cmd);
    }
    // The function behind the freeing macro has to accept null.
    ext_or_cmd_free_(nullptr);
}

TEST(HandshakeState, FreeReleasesDigests)
{
    auto *st = static_cast<or_handshake_state_t *>(mox_calloc(1, sizeof(or_handshake_state_t)));
    st->digest_sent = crypto_digest256_new(DIGEST_SHA256);
    st->digest_received = crypto_digest256_new(DIGEST_SHA256);
    or_handshake_state_free(st);
    // The macro also resets the caller's variable, so it needs an assignable pointer and not a
    // temporary.
    EXPECT_EQ(nullptr, st);
    or_handshake_state_free_(nullptr);
}

TEST(BrokenConnections, MapIsClearedAndRecordingCanStop)
{
    connection_or_note_state_text_when_broken("connecting");
    connection_or_note_state_text_when_broken("connecting");
    connection_or_note_state_text_when_broken("tls handshaking");
    // Three failures were noted but only two distinct texts, so the count is of states and not of
    // failures.
    EXPECT_EQ(2, connection_or_broken_state_count());
    // With 0 the map is emptied and recording goes on, as the next note shows; with 1, at the end
    // of this test, recording stops too.
    clear_broken_connection_map(0);
    EXPECT_EQ(0, connection_or_broken_state_count());
    connection_or_note_state_text_when_broken("open");
    EXPECT_EQ(1, connection_or_broken_state_count());
    /* The report: the most frequent first, ten at most. */
    for (int i = 0; i < 10; ++i)
        for (int n = 0; n <= i; ++n)
            connection_or_note_state_text_when_broken(("state " + std::to_string(i)).c_str());
    {
        // State i was noted i + 1 times, which makes 1 + 2 + ... + 10 = 55, and the earlier "open"
        // brings the total to 56. That is eleven distinct states, so one has to be left out of the
        // list of ten.
        log_capture logs;
        connection_or_report_broken_states(LOG_WARN, LD_HANDSHAKE);
        EXPECT_EQ(1,
                  logs.count(LOG_WARN, LD_HANDSHAKE, "56 connections have failed. Top reasons:"));
        EXPECT_EQ(10, logs.count(LOG_WARN, LD_HANDSHAKE, " connections died in state "));
        ASSERT_GE(logs.lines().size(), 2u);
        EXPECT_EQ(0u, logs.lines()[1].msg.find(" 10 connections died in state state 9"));
        // "state 1" was seen twice and must make the list. "state 0" and "open" tie at one failure
        // each for the last place, so neither can be asserted.
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_HANDSHAKE, "died in state state 1\n"));
    }
    clear_broken_connection_map(0);
    connection_or_note_state_text_when_broken("open");
    {
        log_capture logs;
        connection_or_report_broken_states(LOG_INFO, LD_HANDSHAKE);
        // With a single state the heading has no "Top reasons" part.
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_HANDSHAKE, "1 connections have failed:"));
    }
    clear_broken_connection_map(1);
    connection_or_note_state_text_when_broken("open");
    // The note made after the final clear is dropped. The test ends with recording switched off.
    EXPECT_EQ(0, connection_or_broken_state_count());
}

/* An OR connection whose TLS channel is open and records the fixed cells it is handed. */
class CellIo : public ::testing::Test
{
  protected:
    // Static because the cell handler is a plain function without a context argument. It outlives
    // each fixture object and therefore has to be cleared by hand.
    static std::vector<cell_t> got;
    // Stores a copy, so the checks don't depend on how long the caller's cell lives.
    static void record(channel_t *, cell_t *cell) { got.push_back(*cell); }

    or_connection_t *conn = nullptr;
    channel_tls_t *tls = nullptr;

    void SetUp() override
    {
        fake_channel_test_setup();
        got.clear();
        conn = or_connection_new(CONN_TYPE_OR, AF_INET);
        tls = static_cast<channel_tls_t *>(mox_malloc_zero(sizeof(channel_tls_t)));
        channel_init(&tls->base_);
        tls->base_.magic = TLS_CHAN_MAGIC;
        tls->base_.state = CHANNEL_STATE_OPEN;
        tls->base_.cell_handler = record;
        // Connection and channel must point at each other: input arrives on the connection, while
        // the handler that receives the cells sits on the channel.
        tls->conn = conn;
        conn->chan = tls;
        conn->state = OR_CONN_STATE_OPEN;
        conn->address = mox_strdup("127.0.0.1");
    }
    void TearDown() override
    {
        // Detached first, so that freeing the connection can't reach the channel through it. The
        // fixture allocated the channel and frees it separately.
        conn->chan = nullptr;
        connection_free(conn);
        mox_free_(tls);
        fake_channel_test_teardown();
    }
    // Appends to whatever is already buffered and then processes it, so a cell may be spread over
    // several calls. A failed ASSERT leaves only this helper, not the test that called it.
    void feed(const std::string &bytes)
    {
        ASSERT_GE(write_to_buf(bytes.data(), bytes.size(), conn->inbuf), 0);
        EXPECT_EQ(0, connection_or_process_cells_from_inbuf(conn));
    }
    static std::string fixed_cell(int wide, circid_t id, uint8_t command)
    {
        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell.circ_id = id;
        cell.command = command;
        cell.payload[0] = 0x42;
        packed_cell_t p;
        cell_pack(&p, &cell, wide);
        // The explicit length is needed because a packed cell contains zero bytes.
        return std::string(p.body, get_cell_network_size(wide));
    }
};
std::vector<cell_t> CellIo::got;

TEST_F(CellIo, FixedCellIsCutOnlyWhenWhole)
{
    for (int wide : {0, 1}) {
        got.clear();
        conn->wide_circ_ids = (unsigned)wide;
        conn->link_proto = wide ? 4 : 3;
        const std::string cell = fixed_cell(wide, 0x01020304u, CELL_RELAY);
        // Holding back the last byte leaves 511 of 512 bytes, or 513 of 514 with wide ids. Nothing
        // may be consumed until the cell is complete.
        feed(cell.substr(0, cell.size() - 1));
        EXPECT_TRUE(got.empty()) << wide;
        EXPECT_EQ(cell.size() - 1, buf_datalen(conn->inbuf));
        feed(cell.substr(cell.size() - 1));
        ASSERT_EQ(1u, got.size()) << wide;
        // A narrow link carries just the low 16 bits of the circuit id, so 0x01020304 comes back
        // as 0x0304.
        EXPECT_EQ(wide ? 0x01020304u : 0x0304u, got[0].circ_id);
        EXPECT_EQ(CELL_RELAY, got[0].command);
        EXPECT_EQ(0x42, got[0].payload[0]);
        EXPECT_EQ(0u, buf_datalen(conn->inbuf));
    }
}

TEST_F(CellIo, VariableOrFixedByLinkProtocol)
{
    log_capture logs;
    const char *ignored = "Received a variable-length cell with command 7 in orconn state open";
    /* Before negotiation VERSIONS always has a 2-byte circuit id, and an empty payload is
     * complete with its header. An open link without link protocol 3 ignores it. */
    feed(std::string("\x00\x00\x07\x00\x00", 5));
    EXPECT_EQ(0u, buf_datalen(conn->inbuf));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL, ignored));
    feed(std::string("\x00\x00\x07\x00\x04\x00\x03\x00", 8));
    // The header announces four payload bytes and three have come: 5 + 3 = 8 bytes, all of which
    // must stay buffered, header included.
    EXPECT_EQ(8u, buf_datalen(conn->inbuf)); /* one payload byte still to come */
    feed(std::string("\x04", 1));
    EXPECT_EQ(0u, buf_datalen(conn->inbuf));
    // The capture covers the whole test, so this count includes the empty cell above.
    EXPECT_EQ(2, logs.count(LOG_INFO, LD_PROTOCOL, ignored));

    /* Link protocol 2 has no variable cells but VERSIONS: 129 is a 512-byte fixed cell. */
    conn->link_proto = 2;
    // Were this read as a variable cell, the payload's first bytes 0x42 0x00 would be taken for a
    // length of 16896 and the 512 bytes would sit in the buffer waiting for more.
    feed(fixed_cell(0, 5, CELL_CERTS));
    EXPECT_EQ(0u, buf_datalen(conn->inbuf));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL, "Cell of unknown type (129)"));

    /* From link protocol 4: a 7-byte header. */
    conn->link_proto = 4;
    conn->wide_circ_ids = 1;
    // The counter is global, so only its difference can be checked.
    const uint64_t vpadding_before = stats_n_vpadding_cells_processed;
    // Four bytes of circuit id, command 0x80, length 0x0001 and one payload byte: 7 + 1 = 8.
    feed(std::string("\x00\x00\x00\x09\x80\x00\x01\x7f", 8));
    EXPECT_EQ(0u, buf_datalen(conn->inbuf));
    EXPECT_EQ(vpadding_before + 1, stats_n_vpadding_cells_processed);
    // Variable cells don't pass through the handler for fixed ones.
    EXPECT_TRUE(got.empty());
}

TEST_F(CellIo, WritesTheWireForms)
{
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.circ_id = 0x00010203u;
    cell.command = CELL_DESTROY;
    var_cell_t *var = var_cell_new(3);
    var->command = CELL_VERSIONS;
    memcpy(var->payload, "\x00\x03\x00", 3);
    for (int wide : {0, 1}) {
        buf_clear(conn->outbuf);
        // Clearing the buffer leaves the connection's own count of bytes to flush untouched, so
        // both are reset before each round.
        conn->outbuf_flushlen = 0;
        conn->wide_circ_ids = (unsigned)wide;
        connection_or_write_cell_to_buf(&cell, conn);
        connection_or_write_var_cell_to_buf(var, conn);
        const size_t fixed = wide ? 514 : 512, hdr = wide ? 7 : 5;
        // Narrow gives 512 + 5 + 3 = 520 bytes and wide 514 + 7 + 3 = 524.
        ASSERT_EQ(fixed + hdr + 3, buf_datalen(conn->outbuf));
        std::string out(buf_datalen(conn->outbuf), '\0');
        // Peeking copies without draining; the buffer is emptied at the top of the next round.
        peek_from_buf(out.data(), out.size(), conn->outbuf);
        // Compares circuit id and command only, 2 + 1 or 4 + 1 bytes, because fixed_cell puts 0x42
        // in the payload and this cell's payload is all zero.
        EXPECT_EQ(fixed_cell(wide, 0x00010203u, CELL_DESTROY).substr(0, wide ? 5 : 3),
                  out.substr(0, wide ? 5 : 3));
        EXPECT_EQ(wide ? std::string("\x00\x00\x00\x00\x07\x00\x03\x00\x03\x00", 10)
                       : std::string("\x00\x00\x07\x00\x03\x00\x03\x00", 8),
                  out.substr(fixed));
    }
    // Writing doesn't take ownership: the same cell served both rounds and is freed here.
    var_cell_free(var);
}

/* OR connections of a relay process with its keys and TLS contexts. */
class OrConn : public ::testing::Test
{
  protected:
    // A fatal failure inside the helper becomes one of SetUp, which makes gtest skip the test
    // body; TearDown still runs.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(link_test_setup(0)); }
    void TearDown() override { link_test_teardown(); }
};

TEST_F(OrConn, FilledFromAnAddressWithoutANode)
{
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_CONNECTING, 1);
    char id[DIGEST_LEN];
    memset(id, 0xab, sizeof(id));
    mox_addr_t addr;
    ASSERT_EQ(AF_INET, mox_addr_parse(&addr, "192.0.2.44"));
    // Zero means unset, so the rate falls back to BandwidthRate.
    get_options_mutable()->PerConnBWRate = 0;
    connection_or_init_conn_from_address(conn, &addr, 443, id, 1);
    // With no node to supply a name, the nickname is "$" and the identity in hex: twenty bytes of
    // 0xab give forty digits.
    EXPECT_STREQ("$ABABABABABABABABABABABABABABABABABABABAB", conn->nickname);
    EXPECT_STREQ("192.0.2.44", conn->address);
    EXPECT_EQ(443, conn->port);
    EXPECT_TRUE(mox_addr_eq(&addr, &conn->real_addr));
    EXPECT_EQ(0, memcmp(id, conn->identity_digest, DIGEST_LEN));
    EXPECT_EQ(0, memcmp(id, conn->chan->base_.identity_digest, DIGEST_LEN));
    /* An unknown peer gets the per-connection rate, by default BandwidthRate. */
    EXPECT_EQ((int32_t)get_options()->BandwidthRate, conn->bandwidthrate);
    // Both buckets start full.
    EXPECT_EQ(conn->bandwidthburst, conn->read_bucket);
    EXPECT_EQ(conn->bandwidthburst, conn->write_bucket);
}

TEST_F(OrConn, LearnedPeerIdentity)
{
    log_capture logs;
    char mine[DIGEST_LEN], other[DIGEST_LEN];
    memcpy(mine, link_test_identity(), DIGEST_LEN);
    memset(other, 0x11, sizeof(other));
    /* Without an expected key the first one is learned. */
    or_connection_t *unknown = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 1);
    EXPECT_EQ(0, connection_or_client_learned_peer_id(unknown, mine));
    EXPECT_EQ(0, memcmp(mine, unknown->identity_digest, DIGEST_LEN));
    EXPECT_EQ(1,
              logs.count(LOG_NOTICE, LD_HANDSHAKE,
                         "Connected to router $" + std::string(hex_str(mine, DIGEST_LEN)) +
                             " at 127.0.0.1:9001 without knowing its key. Hoping for the best."));
    /* The expected one passes; another one fails, a protocol warning on a relay and a warning
     * on a client. */
    or_connection_t *expecting = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 1);
    connection_or_set_identity_digest(expecting, other);
    EXPECT_EQ(-1, connection_or_client_learned_peer_id(expecting, mine));
    const std::string other_hex = hex_str(other, DIGEST_LEN);
    const std::string mine_hex = hex_str(mine, DIGEST_LEN);
    const std::string mismatch =
        "Tried connecting to router at 127.0.0.1:9001, but identity key was not as expected: "
        "wanted " +
        other_hex + " but got " + mine_hex + ".";
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_HANDSHAKE, mismatch));
    // Clearing ORPort_set turns the process into a client, which raises the same message from info
    // to warning. It is set again before the last check.
    get_options_mutable()->ORPort_set = 0;
    or_connection_t *client = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 1);
    connection_or_set_identity_digest(client, other);
    EXPECT_EQ(-1, connection_or_client_learned_peer_id(client, mine));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_HANDSHAKE, mismatch));
    EXPECT_TRUE(client->have_noted_bootstrap_problem);
    get_options_mutable()->ORPort_set = 1;
    connection_or_set_identity_digest(client, mine);
    EXPECT_EQ(0, connection_or_client_learned_peer_id(client, mine));
}

TEST_F(OrConn, EventsInTheirStates)
{
    log_capture logs;
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_TLS_HANDSHAKING, 1);
    // Flushing is not expected during the TLS handshake; the 3 in the message is the number of
    // that state.
    EXPECT_EQ(-1, connection_or_finished_flushing(conn));
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_BUG, "Called in unexpected state 3."));
    ASSERT_EQ(0, write_to_buf("abc", 3, conn->inbuf) < 0);
    // Before the link is open even three buffered bytes are too many, and the connection is marked
    // for closing.
    EXPECT_EQ(-1, connection_or_process_inbuf(conn));
    EXPECT_TRUE(conn->marked_for_close);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_NET,
                            "Accumulated too much data (3 bytes) on nonopen OR connection to "
                            "127.0.0.1:9001 in state handshaking (TLS); closing."));
    or_connection_t *open = handshaking_conn(OR_CONN_STATE_OPEN, 0);
    EXPECT_EQ(0, connection_or_finished_flushing(open));
    // End of input on an open link is no error: the call returns 0, queued output may still go
    // out, and the channel moves to closing.
    EXPECT_EQ(0, connection_or_reached_eof(open));
    EXPECT_TRUE(open->marked_for_close);
    EXPECT_TRUE(open->hold_open_until_flushed);
    EXPECT_EQ(CHANNEL_STATE_CLOSING, open->chan->base_.state);
}

/* Before a connection has a TLS object, only the connection knows who launched it: an accepted
 * link or an Extended ORPort connection that closes early is no failed outgoing link. */
TEST_F(OrConn, OnlyOurLaunchesCountAsStartedHereBeforeTls)
{
    struct {
        int type;
        int outgoing;
        int started_here;
    } cases[] = {
        {CONN_TYPE_OR, 1, 1},
        {CONN_TYPE_OR, 0, 0},
        {CONN_TYPE_EXT_OR, 0, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.type == CONN_TYPE_OR ? (tc.outgoing ? "outgoing" : "accepted")
                                             : "extended orport");
        or_connection_t *conn = or_connection_new(tc.type, AF_INET);
        // The first two rows differ in this flag alone, so it decides the answer for plain OR
        // connections.
        conn->is_outgoing = tc.outgoing ? 1 : 0;
        conn->address = mox_strdup("127.0.0.1");
        EXPECT_EQ(tc.started_here, connection_or_nonopen_was_started_here(conn));
        connection_free(conn);
    }

    /* An Extended ORPort client that goes while we wait for its hash: no trace of a failed
     * outgoing link, no bootstrap problem. */
    log_capture logs;
    or_connection_t *ext = or_connection_new(CONN_TYPE_EXT_OR, AF_INET);
    ext->address = mox_strdup("127.0.0.1");
    ext->state = EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH;
    // Called directly, ahead of the free, since this is the step that might report a failed
    // launch.
    EXPECT_EQ(0, connection_or_about_to_close(ext));
    connection_free(ext);
    // Scans each captured line, whatever its severity or domain.
    for (const auto &line : logs.lines())
        EXPECT_EQ(std::string::npos, line.msg.find("Problem bootstrapping")) << line.msg;
}

TEST_F(OrConn, RelayDoesNotConnectToItself)
{
    log_capture logs;
    mox_addr_t lo;
    mox_addr_from_ipv4h(&lo, 0x7f000001);
    // The address is plain loopback; what gives the target away is the identity, which is the
    // relay's own. The refusal shows as a null channel.
    EXPECT_EQ(nullptr, channel_tls_connect(&lo, 9, link_test_identity()));
    EXPECT_EQ(1,
              logs.count(LOG_INFO, LD_PROTOCOL, "Client asked me to connect to myself. Refusing."));
}

} // namespace
