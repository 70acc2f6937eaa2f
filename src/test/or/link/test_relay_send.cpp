/*
 * Exercises how relay cells are built, counted and sent, on a three-hop circuit whose channels are
 * fakes. A test calls a send, packaging or SENDME function on one end of the path, then takes the
 * queued cells off a fake channel or reads the windows and the captured log. Cells from the first
 * relay are decrypted as the origin would do it; cells from the origin are checked by command or
 * by count. Windows are often set by hand to stand one step from a limit. Exit streams are freed
 * by the fixture, client streams by their own tests.
 */
#define RELAY_SEND_PRIVATE
#include "or/link/relay_send.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/config/config.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/circuitmap.h"
#include "or/link/relay.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/relay_path.h"

namespace
{

// Matches a substring at whatever level it was logged; the first hit is enough, so repeats of a
// message go unnoticed.
bool saw(const log_capture &capture, const std::string &text)
{
    for (const auto &l : capture.lines())
        if (l.msg.find(text) != std::string::npos)
            return true;
    return false;
}

class RelaySendTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake_channel_test_setup();
        relay_path_build(&path, 3);
    }
    void TearDown() override
    {
        for (edge_connection_t *conn : streams) {
            conn->on_circuit = nullptr;
            connection_free(conn);
        }
        // The streams freed above were linked into n_streams by exit_stream and never unlinked, so
        // the list heads must be cleared before the teardown below, or they would point at freed
        // connections.
        for (or_circuit_t *relay : path.relays)
            if (relay)
                relay->n_streams = nullptr;
        fake_channel_test_teardown();
    }

    /* An exit stream on relay circuit circ with input bytes waiting to be sent. */
    edge_connection_t *exit_stream(or_circuit_t *circ, streamid_t id, size_t input)
    {
        edge_connection_t *conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
        conn->stream_id = id;
        conn->on_circuit = circ;
        conn->package_window = STREAMWINDOW_START;
        conn->deliver_window = STREAMWINDOW_START;
        conn->next_stream = circ->n_streams;
        circ->n_streams = conn;
        std::string bytes(input, 'd');
        EXPECT_EQ(0, write_to_buf(bytes.data(), bytes.size(), conn->inbuf) < 0);
        streams.push_back(conn);
        return conn;
    }

    /* The relay header of every cell that hop 1 queued toward the origin, as the origin reads
     * them. */
    std::vector<relay_header_t> headers_at_origin(void)
    {
        // A cell taken is gone from the channel, so each call reports only what was sent since the
        // last one. The header is readable only after relay_crypt has decrypted the payload in
        // place.
        std::vector<relay_header_t> out;
        cell_t cell;
        while (relay_path_take_cell(path.in_chans[0], &cell)) {
            crypt_path_t *layer = nullptr;
            char recognized = 0;
            EXPECT_EQ(0, relay_crypt(path.origin, &cell, CELL_DIRECTION_IN, &layer, &recognized));
            EXPECT_EQ(1, recognized);
            relay_header_t rh;
            relay_header_unpack(&rh, cell.payload);
            out.push_back(rh);
        }
        return out;
    }

    // The origin's circuit with its crypt layers in hops, and the relays' own circuits in relays;
    // index 0 is the hop nearest the origin.
    relay_path_t path;
    std::vector<edge_connection_t *> streams;
};

// While the budget lasts, extend commands and cells for hops past the first go out as RELAY_EARLY,
// each taking 1 off remaining_relay_early_cells; a BEGIN to the first hop goes as plain RELAY.
TEST_F(RelaySendTest, RelayEarlyBudgetIsSpentOnExtendsAndLaterHops)
{
    origin_circuit_t *origin = path.origin;
    // The first EXTEND spends this single unit. The EXTEND2 after it finds 0 and is still sent,
    // but as plain RELAY and with a warning that lists the earlier command.
    origin->remaining_relay_early_cells = 1;
    cell_t cell;

    ASSERT_EQ(0,
              relay_send_command_from_edge(0, origin, RELAY_COMMAND_EXTEND, "e", 1, path.hops[1]));
    ASSERT_TRUE(relay_path_take_cell(path.client_chan, &cell));
    EXPECT_EQ(CELL_RELAY_EARLY, cell.command);
    EXPECT_EQ(0u, origin->remaining_relay_early_cells);
    EXPECT_EQ(1, origin->relay_early_cells_sent);

    {
        log_capture capture;
        ASSERT_EQ(0, relay_send_command_from_edge(0, origin, RELAY_COMMAND_EXTEND2, "e", 1,
                                                  path.hops[1]));
        EXPECT_EQ(1, capture.count(LOG_WARN, LD_BUG,
                                   "we have run out of RELAY_EARLY cells on that circuit. "
                                   "Commands sent before: EXTEND"));
    }
    ASSERT_TRUE(relay_path_take_cell(path.client_chan, &cell));
    EXPECT_EQ(CELL_RELAY, cell.command);

    // With 2 units, the BEGIN to the first hop costs nothing, while the same command to the third
    // hop takes one and leaves 1.
    origin->remaining_relay_early_cells = 2;
    ASSERT_EQ(0,
              relay_send_command_from_edge(1, origin, RELAY_COMMAND_BEGIN, "b", 1, path.hops[0]));
    ASSERT_TRUE(relay_path_take_cell(path.client_chan, &cell));
    EXPECT_EQ(CELL_RELAY, cell.command);
    EXPECT_EQ(2u, origin->remaining_relay_early_cells);
    ASSERT_EQ(0,
              relay_send_command_from_edge(1, origin, RELAY_COMMAND_BEGIN, "b", 1, path.hops[2]));
    ASSERT_TRUE(relay_path_take_cell(path.client_chan, &cell));
    EXPECT_EQ(CELL_RELAY_EARLY, cell.command);
    EXPECT_EQ(1u, origin->remaining_relay_early_cells);
    EXPECT_EQ(RELAY_COMMAND_BEGIN, origin->relay_early_commands[1]);
}

// The largest body a relay cell can carry must survive packing, encryption at the first relay and
// decryption at the origin. Random bytes make a lost, shifted or zeroed part show in the
// comparison.
TEST_F(RelaySendTest, FullBodyArrives)
{
    std::string body(RELAY_PAYLOAD_SIZE, '\0');
    crypto_rand(body.data(), body.size());
    ASSERT_EQ(0, relay_send_command_from_edge(9, path.relays[0], RELAY_COMMAND_DATA, body.data(),
                                              body.size(), nullptr));
    cell_t cell;
    ASSERT_TRUE(relay_path_take_cell(path.in_chans[0], &cell));
    EXPECT_EQ(path.relays[0]->p_circ_id, cell.circ_id);
    crypt_path_t *layer = nullptr;
    char recognized = 0;
    ASSERT_EQ(0, relay_crypt(path.origin, &cell, CELL_DIRECTION_IN, &layer, &recognized));
    ASSERT_EQ(1, recognized);
    EXPECT_EQ(path.hops[0], layer);
    EXPECT_EQ(body, std::string(reinterpret_cast<char *>(cell.payload) + RELAY_HEADER_SIZE,
                                RELAY_PAYLOAD_SIZE));
}

// The result tells the cases apart: -1 when there is no hop or channel to send to, 0 when the
// circuit is already marked for close. Each relay case spoils its circuit, so each takes another
// one.
TEST_F(RelaySendTest, SendsThatCannotGoAnywhere)
{
    const uint64_t relayed = stats_n_relay_cells_relayed;
    /* An origin circuit needs a hop. */
    EXPECT_EQ(
        -1, relay_send_command_from_edge(0, path.origin, RELAY_COMMAND_DROP, nullptr, 0, nullptr));
    EXPECT_EQ(relayed, stats_n_relay_cells_relayed);

    /* No next channel: dropped, and the caller hears of it. */
    circuit_set_n_circid_chan(path.origin, 0, nullptr);
    {
        log_capture capture;
        EXPECT_EQ(-1, relay_send_command_from_edge(0, path.origin, RELAY_COMMAND_DROP, nullptr, 0,
                                                   path.hops[0]));
        EXPECT_EQ(1, capture.count(LOG_WARN, LD_BUG, "has n_chan==NULL. Dropping."));
    }

    /* A marked circuit queues nothing but the send is no failure. */
    circuit_mark_for_close(path.relays[1], END_CIRC_REASON_FINISHED);
    EXPECT_EQ(0, relay_send_command_from_edge(0, path.relays[1], RELAY_COMMAND_DROP, nullptr, 0,
                                              nullptr));
    EXPECT_EQ(0, path.relays[1]->p_chan_cells.n);

    /* A relay circuit whose previous side is gone. */
    circuit_set_p_circid_chan(path.relays[2], 0, nullptr);
    {
        log_capture capture;
        EXPECT_EQ(-1, relay_send_command_from_edge(0, path.relays[2], RELAY_COMMAND_DROP, nullptr,
                                                   0, nullptr));
        EXPECT_EQ(1, capture.count(LOG_WARN, LD_BUG, "has p_chan==NULL. Dropping."));
    }
}

/* What the stream layer's close of an unattached client stream was asked. */
entry_connection_t *closed_unattached = nullptr;
int closed_unattached_reason = -1;
// Records the call without closing anything, so the stream stays unmarked and the test can still
// inspect and free it.
void record_close_unattached(entry_connection_t *conn, int endreason, int, const char *)
{
    closed_unattached = conn;
    closed_unattached_reason = endreason;
}

/* A client stream without a circuit fails the send and is handed to the stream layer, which
 * closes it with an answer to the application. */
TEST_F(RelaySendTest, ClientStreamWithoutCircuitIsClosedAbove)
{
    relay_send_set_close_unattached_hook(record_close_unattached);
    entry_connection_t *ap = entry_connection_new(CONN_TYPE_AP, AF_INET);
    edge_connection_t *ap_edge = ENTRY_TO_EDGE_CONN(ap);
    EXPECT_EQ(-1, connection_edge_send_command(ap_edge, RELAY_COMMAND_DATA, "x", 1));
    EXPECT_EQ(ap, closed_unattached);
    EXPECT_EQ(END_STREAM_REASON_INTERNAL, closed_unattached_reason);
    EXPECT_FALSE(ap_edge->marked_for_close);

    /* With no hook the stream is left alone, and the send still fails. */
    closed_unattached = nullptr;
    relay_send_set_close_unattached_hook(nullptr);
    EXPECT_EQ(-1, connection_edge_send_command(ap_edge, RELAY_COMMAND_DATA, "x", 1));
    EXPECT_EQ(nullptr, closed_unattached);
    EXPECT_FALSE(ap_edge->marked_for_close);
    // The hook outlives the test, so the usual one must be put back. The checks above are EXPECT,
    // not ASSERT, so a failed one cannot skip this line.
    relay_send_set_close_unattached_hook(connection_mark_unattached_ap_);
    connection_free(ap_edge);
}

// 1000 bytes fill two cells and leave 4, so one cell carries 498. With the second argument at 1
// those 4 bytes go out in a third cell; with 0 they stay in inbuf, and only whole cells are sent.
TEST_F(RelaySendTest, PackagingCutsInputIntoDataCells)
{
    or_circuit_t *circ = path.relays[0];
    edge_connection_t *partial = exit_stream(circ, 5, 1000);
    ASSERT_EQ(0, connection_edge_package_raw_inbuf(partial, 1, nullptr));
    auto headers = headers_at_origin();
    ASSERT_EQ(3u, headers.size());
    EXPECT_EQ(RELAY_PAYLOAD_SIZE, headers[0].length);
    EXPECT_EQ(RELAY_PAYLOAD_SIZE, headers[1].length);
    EXPECT_EQ(4, headers[2].length);
    EXPECT_EQ(RELAY_COMMAND_DATA, headers[2].command);
    EXPECT_EQ(5, headers[2].stream_id);
    EXPECT_EQ(STREAMWINDOW_START - 3, partial->package_window);
    EXPECT_EQ(CIRCWINDOW_START - 3, circ->package_window);

    edge_connection_t *whole = exit_stream(circ, 6, 1000);
    ASSERT_EQ(0, connection_edge_package_raw_inbuf(whole, 0, nullptr));
    EXPECT_EQ(2u, headers_at_origin().size());
    EXPECT_EQ(4u, buf_datalen(whole->inbuf));

    /* A budget stops it early. */
    edge_connection_t *budgeted = exit_stream(circ, 7, 5000);
    // 5000 bytes would need 11 cells, 10 full ones and one of 20 bytes, but only 2 are allowed.
    // The count is lowered in place, so the caller can see what is left of it.
    int max_cells = 2;
    ASSERT_EQ(0, connection_edge_package_raw_inbuf(budgeted, 1, &max_cells));
    EXPECT_EQ(0, max_cells);
    EXPECT_EQ(2u, headers_at_origin().size());
}

// A window that reaches 0 ends packaging with a return of 0, not an error, and the unsent bytes
// stay in inbuf. Of 2000 bytes the first run sends one cell and keeps 1502.
TEST_F(RelaySendTest, PackageWindowsStopPackaging)
{
    or_circuit_t *circ = path.relays[0];
    edge_connection_t *conn = exit_stream(circ, 5, 2000);
    conn->package_window = 1;
    {
        log_capture capture;
        ASSERT_EQ(0, connection_edge_package_raw_inbuf(conn, 1, nullptr));
        EXPECT_TRUE(saw(capture, "conn->package_window reached 0."));
    }
    EXPECT_EQ(1u, headers_at_origin().size());

    conn->package_window = 10;
    // The remaining 1502 bytes would take 4 cells and the stream allows 10, so the circuit's
    // window of 2 is what stops this run.
    circ->package_window = 2;
    ASSERT_EQ(0, connection_edge_package_raw_inbuf(conn, 1, nullptr));
    EXPECT_EQ(2u, headers_at_origin().size());
    EXPECT_EQ(0, circ->package_window);
    EXPECT_EQ(1, circuit_consider_stop_edge_reading(circ, nullptr));

    // At the origin each hop has a window of its own: a closed one at the second hop must not stop
    // streams that end at the first.
    path.hops[1]->package_window = 0;
    EXPECT_EQ(1, circuit_consider_stop_edge_reading(path.origin, path.hops[1]));
    EXPECT_EQ(0, circuit_consider_stop_edge_reading(path.origin, path.hops[0]));
}

// A SENDME is due once a full increment has been used up. With a start of 1000 and an increment of
// 100, a window of 901 sends nothing, while 900 sends one and returns to 1000.
TEST_F(RelaySendTest, CircuitSendmeEveryHundredCells)
{
    or_circuit_t *circ = path.relays[0];
    circ->deliver_window = CIRCWINDOW_START - CIRCWINDOW_INCREMENT + 1;
    circuit_consider_sending_sendme(circ, nullptr);
    EXPECT_TRUE(headers_at_origin().empty());

    circ->deliver_window = CIRCWINDOW_START - CIRCWINDOW_INCREMENT;
    circuit_consider_sending_sendme(circ, nullptr);
    EXPECT_EQ(CIRCWINDOW_START, circ->deliver_window);
    auto headers = headers_at_origin();
    ASSERT_EQ(1u, headers.size());
    EXPECT_EQ(RELAY_COMMAND_SENDME, headers[0].command);
    EXPECT_EQ(0, headers[0].stream_id);
    EXPECT_EQ(0, headers[0].length);

    /* At the origin the hop's window counts, and the SENDME goes to that hop. */
    path.hops[2]->deliver_window = 800;
    circuit_consider_sending_sendme(path.origin, path.hops[2]);
    EXPECT_EQ(1000, path.hops[2]->deliver_window);
    int sendmes = 0;
    cell_t cell;
    while (relay_path_take_cell(path.client_chan, &cell))
        ++sendmes;
    EXPECT_EQ(2, sendmes);
}

// The circuit rule again, per stream, with 500 and 50: 451 is too early, 450 sends one.
TEST_F(RelaySendTest, StreamSendmeEveryFiftyCells)
{
    or_circuit_t *circ = path.relays[0];
    edge_connection_t *conn = exit_stream(circ, 8, 0);
    conn->deliver_window = STREAMWINDOW_START - STREAMWINDOW_INCREMENT + 1;
    connection_edge_consider_sending_sendme(conn);
    EXPECT_TRUE(headers_at_origin().empty());

    conn->deliver_window = STREAMWINDOW_START - STREAMWINDOW_INCREMENT;
    connection_edge_consider_sending_sendme(conn);
    EXPECT_EQ(STREAMWINDOW_START, conn->deliver_window);
    auto headers = headers_at_origin();
    ASSERT_EQ(1u, headers.size());
    EXPECT_EQ(RELAY_COMMAND_SENDME, headers[0].command);
    EXPECT_EQ(8, headers[0].stream_id);

    /* While the stream's output holds more than ten cells' worth, the SENDME waits. */
    std::string lots(6000, 'o');
    ASSERT_GE(write_to_buf(lots.data(), lots.size(), conn->outbuf), 0);
    // write_to_buf knows only the buffer, so the connection's own count of bytes to flush is set
    // to match by hand.
    conn->outbuf_flushlen = lots.size();
    // A window 400 below the start would be worth eight SENDMEs, yet 6000 waiting bytes exceed the
    // 4980 of ten cells, so the window must keep its value.
    conn->deliver_window = 100;
    connection_edge_consider_sending_sendme(conn);
    EXPECT_EQ(100, conn->deliver_window);
}

/* A client circuit that a hop tore down: marked, and its first hop's channel gone. Its stream
 * still flushes data to the application and is ended after; neither sends anything, and none
 * of it is a fault worth a warning. */
TEST_F(RelaySendTest, MarkedCircuitWithoutFirstHopSendsNothingQuietly)
{
    origin_circuit_t *origin = path.origin;
    entry_connection_t *ap = entry_connection_new(CONN_TYPE_AP, AF_INET);
    edge_connection_t *stream = ENTRY_TO_EDGE_CONN(ap);
    stream->stream_id = 3;
    stream->on_circuit = origin;
    stream->cpath_layer = path.hops[2];
    stream->package_window = STREAMWINDOW_START;
    stream->deliver_window = STREAMWINDOW_START - 2 * STREAMWINDOW_INCREMENT;
    ASSERT_EQ(0, write_to_buf("request", 7, stream->inbuf) < 0);

    circuit_set_n_circid_chan(origin, 0, nullptr);
    circuit_mark_for_close(origin, END_CIRC_REASON_CHANNEL_CLOSED | END_CIRC_REASON_FLAG_REMOTE);
    {
        log_capture capture;
        connection_edge_consider_sending_sendme(stream);
        EXPECT_EQ(STREAMWINDOW_START - 2 * STREAMWINDOW_INCREMENT, stream->deliver_window)
            << "no credit is given for data that cannot be asked for";
        // This succeeds where the unmarked origin circuit without a channel, in
        // SendsThatCannotGoAnywhere, gives -1 and a warning; the mark makes the difference.
        EXPECT_EQ(0, relay_send_command_from_edge(3, origin, RELAY_COMMAND_SENDME, nullptr, 0,
                                                  path.hops[2]));
        circuit_consider_sending_sendme(origin, path.hops[2]);
        EXPECT_EQ(0, connection_edge_package_raw_inbuf(stream, 1, nullptr));
        EXPECT_EQ(0, connection_edge_end(stream, END_STREAM_REASON_DESTROY));
        EXPECT_EQ(1, stream->edge_has_sent_end);
        EXPECT_EQ(0, capture.count_at(LOG_WARN));
        EXPECT_EQ(0, capture.count_at(LOG_ERR));
    }
    cell_t cell;
    EXPECT_FALSE(relay_path_take_cell(path.client_chan, &cell));
    EXPECT_EQ(0, origin->n_chan_cells.n);

    // This stream was not made by exit_stream, so TearDown does not know it and the test must
    // detach and free it.
    stream->on_circuit = nullptr;
    connection_free(stream);
}

// The queue starts at 200 cells and stops at 256, which leaves room for 56, shared as 28 and 28.
// Each stream has 100 full cells of input and open windows, so the queue alone sets the limit.
TEST_F(RelaySendTest, ResumeKeepsTheQueueUnderItsLimitAndSharesTheBudget)
{
    or_circuit_t *circ = path.relays[0];
    edge_connection_t *a = exit_stream(circ, 1, 100 * RELAY_PAYLOAD_SIZE);
    edge_connection_t *b = exit_stream(circ, 2, 100 * RELAY_PAYLOAD_SIZE);
    fake_queue_cells(circ, &path.in_chans[0]->base_, CELL_DIRECTION_IN, 200);
    ASSERT_EQ(200, circ->p_chan_cells.n);

    circuit_resume_edge_reading(circ, nullptr);
    EXPECT_EQ(256, circ->p_chan_cells.n);
    EXPECT_EQ(STREAMWINDOW_START - 28, a->package_window);
    EXPECT_EQ(STREAMWINDOW_START - 28, b->package_window);
    EXPECT_EQ(CIRCWINDOW_START - 56, circ->package_window);

    /* With the queue's block on, a circuit SENDME resumes nothing. */
    ASSERT_TRUE(circ->streams_blocked_on_p_chan);
    // Reaching 256 switched the block on. Both streams still have input and window, so an
    // unchanged queue shows that the block alone holds them back.
    log_capture capture;
    circuit_resume_edge_reading(circ, nullptr);
    EXPECT_TRUE(saw(capture, "Too big queue, no resuming"));
    EXPECT_EQ(256, circ->p_chan_cells.n);
}

} // namespace
