/*
 * Checks the TLS transport beneath a channel: its operations, the filtering of cells during a
 * handshake, keepalives, testing links and the listener. Most tests make a connection in a chosen
 * state, reach its channel through base(), then call the channel's function pointers or feed in
 * cells. Results are read from the channel and connection states, the connection's outbuf, the
 * padding counters and the captured log. Connection and channel point at each other, and state
 * changes are followed in both directions.
 */
#define CHANNELTLS_PRIVATE
#include "or/link/channeltls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/util_string.h"
#include "or/circuit/create_cell_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/command.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/main_loop.h"
#include "support/link_pair.h"
#include "support/log_capture.h"

namespace
{

class ChannelTls : public ::testing::Test
{
  protected:
    // A fatal assertion inside a helper only returns from that helper. The wrapper makes it stop
    // SetUp too, and the test body is then skipped.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(link_test_setup(1)); }
    void TearDown() override { link_test_teardown(); }
    // Reads conn->chan, so it works only while the connection is still linked to its channel.
    static channel_t *base(or_connection_t *conn) { return channel_tls_to_base(conn->chan); }
};

TEST_F(ChannelTls, OperationsWithoutAConnection)
{
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 0);
    channel_t *chan = base(conn);
    // Both directions are cut, leaving a channel with nothing below it. Its pointer had to be
    // fetched first, because base() goes through conn->chan.
    conn->chan->conn = nullptr;
    conn->chan = nullptr;
    log_capture logs;
    EXPECT_STREQ("TLS channel (no connection)", chan->describe_transport(chan));
    EXPECT_STREQ("(No connection)", chan->get_remote_descr(chan, 0));
    EXPECT_EQ(0, chan->has_queued_writes(chan));
    EXPECT_EQ(0, chan->is_canonical(chan, 0));
    mox_addr_t a;
    EXPECT_EQ(0, chan->get_remote_addr(chan, &a));
    // The address was not initialized, so AF_UNSPEC shows that the failed call still filled it in.
    // That makes it usable as the argument of matches_target below.
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&a));
    EXPECT_EQ(0, chan->matches_target(chan, &a));
    cell_t cell{};
    EXPECT_EQ(0, chan->write_cell(chan, &cell));
    var_cell_t *var = var_cell_new(0);
    EXPECT_EQ(0, chan->write_var_cell(chan, var));
    // write_var_cell() does not take the cell over, so the test frees it.
    var_cell_free(var);
    // Each of these four operations logs its own name, exactly once. The descriptions and the
    // address and canonical queries above are not part of this check.
    for (const char *op : {"has_queued_writes", "matches_target", "write_cell", "write_var_cell"})
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_CHANNEL,
                                std::string("something called ") + op + " on a tlschan"))
            << op;
    /* Closing from above with nothing below: the channel is simply done. */
    chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
    // close() is called on a channel already in CLOSING, so the test sets the reason and the state
    // by hand.
    channel_change_state(chan, CHANNEL_STATE_CLOSING);
    chan->close(chan);
    // The channel ends in ERROR although its reason says the close was requested.
    EXPECT_EQ(CHANNEL_STATE_ERROR, chan->state);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_CHANNEL, "with NULL conn"));
}

/* What the scheduler queued leaves at once on an open link; a link still handshaking keeps its
 * output for its own write event. */
TEST_F(ChannelTls, WriteNowSendsWhatIsQueuedOnOpenLinks)
{
    link_pair pair;
    pair.connect();
    // A real handshake between the two ends is needed here, since the write has to pass through a
    // working TLS link.
    ASSERT_TRUE(pair.pump_until([&] { return pair.open(); }));
    or_connection_t *conn = pair.initiator();
    channel_t *chan = base(conn);
    cell_t cell{};
    cell.command = CELL_PADDING;
    ASSERT_EQ(0, chan->write_cell(chan, &cell) < 0);
    // Without this check the empty buffer expected below could simply mean that nothing had ever
    // been queued.
    ASSERT_GT(buf_datalen(conn->outbuf), 0u);
    channel_tls_write_now(chan);
    EXPECT_EQ(0u, buf_datalen(conn->outbuf));
    // outbuf_flushlen tracks how much of the buffer is due to go out, so it must fall to zero
    // together with the buffer.
    EXPECT_EQ(0u, conn->outbuf_flushlen);

    or_connection_t *shaking = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 0);
    connection_write_to_buf("pending", 7, TO_CONN(shaking));
    channel_tls_write_now(base(shaking));
    EXPECT_EQ(7u, buf_datalen(shaking->outbuf));
    // A null channel is accepted; the call only has to return.
    channel_tls_write_now(nullptr);
}

TEST_F(ChannelTls, DescriptionsAndQueries)
{
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_OPEN, 0);
    channel_t *chan = base(conn);
    EXPECT_EQ("TLS channel (connection " + std::to_string(conn->global_identifier) + ")",
              std::string(chan->describe_transport(chan)));
    // real_addr and address are given different values so that each description shows which of
    // them it used.
    ASSERT_EQ(AF_INET6,
              mox_addr_parse(&conn->real_addr, "[2001:db8:1234:5678:9abc:def0:1234:5678]"));
    // The connection owns this string, so the old one is freed and a heap copy takes its place.
    mox_free(conn->address);
    conn->address = mox_strdup("192.0.2.5");
    conn->port = 65535;
    // The second argument works as two bits: 1 picks real_addr over address, and 2 leaves out the
    // port. Requests 1 and 3 give the same text here because the cut at 32 characters falls before
    // the port. Any higher value, such as 4, yields nullptr.
    EXPECT_STREQ("192.0.2.5:65535", chan->get_remote_descr(chan, 0));
    /* At most 32 characters. */
    EXPECT_STREQ("[2001:db8:1234:5678:9abc:def0:12", chan->get_remote_descr(chan, 1));
    EXPECT_STREQ("192.0.2.5", chan->get_remote_descr(chan, 2));
    EXPECT_STREQ("[2001:db8:1234:5678:9abc:def0:12", chan->get_remote_descr(chan, 3));
    EXPECT_EQ(nullptr, chan->get_remote_descr(chan, 4));

    // Request 0 reads the plain flag. Request 1 also wants a link protocol of at least 2, so the
    // same flag gives 0 on protocol 1 and 1 on protocol 2. Request 2 is not a known query and
    // gives 0.
    conn->link_proto = 1;
    conn->is_canonical = 1;
    EXPECT_EQ(1, chan->is_canonical(chan, 0));
    EXPECT_EQ(0, chan->is_canonical(chan, 1));
    conn->link_proto = 2;
    EXPECT_EQ(1, chan->is_canonical(chan, 1));
    EXPECT_EQ(0, chan->is_canonical(chan, 2));

    // The estimate is bytes sent by TLS over bytes of cells, held between 1 and 2: 5000/1000 = 5
    // is cut to 2, 1500/1000 stays 1.5 and 900/1000 is raised to 1. With no cell bytes the answer
    // is 1, which avoids a division by zero.
    struct {
        uint64_t cells, by_tls;
        double want;
    } overheads[] = {{1000, 5000, 2.0}, {0, 5000, 1.0}, {1000, 1500, 1.5}, {1000, 900, 1.0}};
    for (const auto &o : overheads) {
        conn->bytes_xmitted = o.cells;
        conn->bytes_xmitted_by_tls = o.by_tls;
        EXPECT_DOUBLE_EQ(o.want, chan->get_overhead_estimate(chan)) << o.cells << "/" << o.by_tls;
    }

    // The room is what is left below 32768 bytes, in cells, rounded up. An empty buffer gives
    // 32768/514 = 63.75, so 64, with wide ids and exactly 64 with narrow ones. One byte of room
    // still counts as one cell. At or above the mark the answer is 0 and does not wrap around.
    struct {
        size_t buffered;
        int wide, want;
    } writeable[] = {{0, 1, 64}, {0, 0, 64}, {32767, 1, 1}, {32768, 1, 0}, {40000, 0, 0}};
    for (const auto &w : writeable) {
        // Writing appends, so each row must start from an empty buffer.
        buf_clear(conn->outbuf);
        const std::string bytes(w.buffered, 'x');
        ASSERT_EQ(0, write_to_buf(bytes.data(), bytes.size(), conn->outbuf) < 0);
        conn->wide_circ_ids = (unsigned)w.wide;
        EXPECT_EQ(w.want, chan->num_cells_writeable(chan)) << w.buffered;
    }
    buf_clear(conn->outbuf);
}

TEST_F(ChannelTls, HandshakeFiltersAndPadding)
{
    log_capture logs;
    cell_t padding{};
    padding.command = CELL_PADDING;

    /* On an open link padding only counts. */
    or_connection_t *open = handshaking_conn(OR_CONN_STATE_OPEN, 0);
    open->link_proto = 4;
    // The counter is global, so only its movement from here is checked.
    const uint64_t before = stats_n_padding_cells_processed;
    channel_tls_handle_cell(&padding, open);
    EXPECT_EQ(before + 1, stats_n_padding_cells_processed);
    EXPECT_FALSE(open->marked_for_close);

    /* During the handshake it is refused. */
    or_connection_t *shaking = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 0);
    channel_tls_handle_cell(&padding, shaking);
    EXPECT_TRUE(shaking->marked_for_close);
    // The channel is still opening while its connection is in the handshake, and the message
    // reports both states. Command 0 is PADDING.
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL,
                            "Received unexpected cell command 0 in chan state opening / conn state "
                            "handshaking (Mox, v3 handshake); closing the connection."));
    // Still only the one from the open link: the refused cell was turned away before it could be
    // counted.
    EXPECT_EQ(before + 1, stats_n_padding_cells_processed);

    /* A marked connection drops circuit cells before any counting. */
    cell_t create{};
    create.command = CELL_CREATE;
    // This step depends on the padding above having marked the connection. The count is read
    // afterwards, so it would show the CREATE cell if that got through.
    const uint64_t recved = base(shaking)->n_cells_recved;
    channel_tls_handle_cell(&create, shaking);
    EXPECT_EQ(recved, base(shaking)->n_cells_recved);

    /* VPADDING while waiting for a renegotiation starts the v3 handshake, and is counted. */
    or_connection_t *waiting = handshaking_conn(OR_CONN_STATE_TLS_SERVER_RENEGOTIATING, 0);
    var_cell_t *vpad = var_cell_new(3);
    vpad->command = CELL_VPADDING;
    const uint64_t vbefore = stats_n_vpadding_cells_processed;
    channel_tls_handle_var_cell(vpad, waiting);
    EXPECT_EQ(vbefore + 1, stats_n_vpadding_cells_processed);
    EXPECT_EQ(OR_CONN_STATE_OR_HANDSHAKING_V3, waiting->state);
    ASSERT_NE(nullptr, waiting->handshake_state);
    // The arriving cell has to set up the handshake state together with the digest over received
    // cells, which the v3 handshake needs from its start.
    EXPECT_NE(nullptr, waiting->handshake_state->digest_received);
    /* The channel was not told: it stays opening through the handshake. */
    EXPECT_EQ(CHANNEL_STATE_OPENING, base(waiting)->state);

    /* Anything but VERSIONS, VPADDING and AUTHORIZE there closes. */
    or_connection_t *waiting2 = handshaking_conn(OR_CONN_STATE_TLS_SERVER_RENEGOTIATING, 0);
    // The handler leaves the cell with its caller, so it is reused with just the command changed;
    // 129 in the message below is CERTS.
    vpad->command = CELL_CERTS;
    channel_tls_handle_var_cell(vpad, waiting2);
    EXPECT_TRUE(waiting2->marked_for_close);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_PROTOCOL,
                            "Received a cell with command 129 in unexpected "
                            "orconn state \"waiting for renegotiation or "
                            "V3 handshake\" [5]"));
    var_cell_free(vpad);
}

TEST_F(ChannelTls, ChannelFollowsTheConnection)
{
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 1);
    channel_t *chan = base(conn);
    EXPECT_EQ(CHANNEL_STATE_OPENING, chan->state);
    ASSERT_EQ(0, connection_or_set_state_open(conn));
    EXPECT_EQ(CHANNEL_STATE_OPEN, chan->state);
    // A connection that leaves OPEN takes its channel to MAINT and not back to OPENING, because
    // the channel has been open before.
    connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V3);
    EXPECT_EQ(CHANNEL_STATE_MAINT, chan->state);
    /* Closed from above: the connection closes, flushing, and the channel with it. */
    channel_mark_for_close(chan);
    EXPECT_TRUE(conn->marked_for_close);
    // Lets output already in the buffer go out before the connection is dropped.
    EXPECT_TRUE(conn->hold_open_until_flushed);
    // Asks only whether the channel is on its way out or gone, without fixing which of those
    // states it is in.
    EXPECT_TRUE(CHANNEL_CONDEMNED(chan));
}

TEST_F(ChannelTls, KeepalivePadsBothWaysOnATestingNetwork)
{
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_OPEN, 0);
    conn->link_proto = 4;
    // The protocol and the id width are set as a pair, here and again below for protocol 2, so
    // that the cells in the outbuf have the layout which that link would use.
    conn->wide_circ_ids = 1;
    channel_tls_send_keepalive(conn);
    std::vector<queued_cell> cells = outbuf_cells(conn);
    ASSERT_EQ(1u, cells.size());
    EXPECT_EQ(CELL_PADDING, cells[0].command);
    or_options_t *o = get_options_mutable();
    o->TestingMoxNetwork = 1;
    // Each keepalive appends to the outbuf, so the earlier padding must go before the cells are
    // counted again.
    buf_clear(conn->outbuf);
    channel_tls_send_keepalive(conn);
    cells = outbuf_cells(conn);
    ASSERT_EQ(2u, cells.size());
    EXPECT_EQ(CELL_PADDING, cells[0].command);
    EXPECT_EQ(CELL_VPADDING, cells[1].command);
    // Only the upper bound is checked, and an empty payload would pass.
    EXPECT_LE(cells[1].payload.size(), 64u);
    /* Without variable cells on the link, only the fixed one. */
    conn->link_proto = 2;
    conn->wide_circ_ids = 0;
    buf_clear(conn->outbuf);
    channel_tls_send_keepalive(conn);
    // Exactly one narrow fixed cell. TestingMoxNetwork is still on, so it is the link protocol
    // that keeps the variable cell away.
    EXPECT_EQ(512u, buf_datalen(conn->outbuf));
    // The options are global, so the switch is put back.
    o->TestingMoxNetwork = 0;
    buf_clear(conn->outbuf);
}

TEST_F(ChannelTls, TestingLinks)
{
    // An entry is address:port/fingerprint. IPv6 goes in brackets, a $ may precede the
    // fingerprint, and its hex digits may be of either case. The refused rows lack a port, give
    // port 0, have 39 digits, contain a digit that is not hex, use a host name, or lack the
    // fingerprint.
    struct {
        const char *entry;
        bool ok;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:9001/0123456789ABCDEF0123456789ABCDEF01234567", true, 9001},
        {"[::1]:5/$0123456789abcdef0123456789abcdef01234567", true, 5},
        {"127.0.0.1/0123456789ABCDEF0123456789ABCDEF01234567", false, 0},
        {"127.0.0.1:0/0123456789ABCDEF0123456789ABCDEF01234567", false, 0},
        {"127.0.0.1:9001/0123456789ABCDEF0123456789ABCDEF0123456", false, 0},
        {"127.0.0.1:9001/0123456789ABCDEF0123456789ABCDEF0123456X", false, 0},
        {"example.com:9001/0123456789ABCDEF0123456789ABCDEF01234567", false, 0},
        {"127.0.0.1:9001", false, 0},
    };
    for (const auto &tc : cases) {
        mox_addr_t addr;
        uint16_t port = 0;
        char digest[DIGEST_LEN];
        EXPECT_EQ(tc.ok ? 0 : -1, channel_tls_parse_testing_link(tc.entry, &addr, &port, digest))
            << tc.entry;
        if (tc.ok) {
            EXPECT_EQ(tc.port, port);
            // Forty hex digits become twenty bytes, so the leading 01 lands in byte 0 and the
            // trailing 67 in byte 19. The casts matter where char is signed.
            EXPECT_EQ(0x01, (uint8_t)digest[0]);
            EXPECT_EQ(0x67, (uint8_t)digest[19]);
        }
    }
    /* Only a testing network reads the variable. */
    setenv(MOX_TESTING_LINKS_ENV, "127.0.0.1:1/0123456789ABCDEF0123456789ABCDEF01234567", 1);
    log_capture logs;
    // An unchanged number of connections shows that the variable was not acted on, beyond the
    // warning.
    const int before = smartlist_len(get_connection_array());
    channel_tls_open_testing_links();
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_CONFIG, "it is only read on a testing network"));
    EXPECT_EQ(before, smartlist_len(get_connection_array()));
    // The environment belongs to the whole process, so a value left behind would reach later
    // tests.
    unsetenv(MOX_TESTING_LINKS_ENV);
}

TEST_F(ChannelTls, OneListener)
{
    // Asking for the listener does not create one. Starting it twice returns the same object, so
    // callers need not check first.
    EXPECT_EQ(nullptr, channel_tls_get_listener());
    channel_listener_t *l = channel_tls_start_listener();
    EXPECT_EQ(l, channel_tls_start_listener());
    EXPECT_EQ(l, channel_tls_get_listener());
    EXPECT_EQ(CHANNEL_LISTENER_STATE_LISTENING, l->state);
    EXPECT_STREQ("TLS channel (listening)", l->describe_transport(l));
    channel_tls_free_all();
    // The pointer is cleared along with the listener, so a later query cannot return freed memory;
    // l must not be used past this point.
    EXPECT_EQ(nullptr, channel_tls_get_listener());
}

} // namespace
