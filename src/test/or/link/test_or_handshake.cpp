/*
 * Exercises OR link handshakes at two levels. The V3Link tests connect two ends inside one
 * process, pump the pair until it opens or closes, and then compare connection state, link
 * counters and log text. The Handshake tests place a single connection in a chosen state with
 * handshaking_conn, pass a crafted VERSIONS or NETINFO cell straight to the channel code, and read
 * the outcome from marked_for_close, link_proto, handshake_state and the queued output. Link setup
 * has to run before a connection is made, and the fixtures tear it down after each test.
 */
#define REPHIST_PRIVATE
#define CONNECTION_OR_PRIVATE
#define TLS_PRIVATE
#include "or/link/or_handshake.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "common/crypto/crypto_digest.h"
#include "common/crypto/tls.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/link/channeltls.h"
#include "or/link/connection_or.h"
#include "common/util_time.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/history/rephist.h"
#include "support/link_pair.h"
#include "support/log_capture.h"
#include "or/link/cell_st.h"
#include "or/link/or_connection_st.h"

namespace
{

// There is no shared SetUp because each test passes its own argument to link_test_setup. The
// teardown sits in the fixture so that it also runs when an ASSERT ends a test early.
class V3Link : public ::testing::Test
{
  protected:
    void TearDown() override { link_test_teardown(); }
};

TEST_F(V3Link, RelaysAuthenticateEachOther)
{
    // A fatal failure inside a helper returns only from that helper. The wrapper makes the test
    // stop as well, so it does not go on with a half-built setup.
    ASSERT_NO_FATAL_FAILURE(link_test_setup(0));
    log_capture logs;
    link_pair p;
    ASSERT_NO_FATAL_FAILURE(p.connect());
    // The wait has to come before the checks below, because they describe the end of the
    // handshake, such as a null handshake_state and an open channel.
    ASSERT_TRUE(p.pump_until([&] { return p.open(); }));
    or_connection_t *i = p.initiator(), *r = p.responder();
    for (or_connection_t *c : {i, r}) {
        EXPECT_EQ(4, c->link_proto);
        EXPECT_EQ(1u, c->wide_circ_ids);
        // The handshake record lives only as long as the handshake. Once a link is open, both ends
        // must have dropped it.
        EXPECT_EQ(nullptr, c->handshake_state);
        // This is an ASSERT because the next lines dereference chan.
        ASSERT_NE(nullptr, c->chan);
        EXPECT_EQ(CHANNEL_STATE_OPEN, c->chan->base_.state);
        EXPECT_EQ(1u, c->chan->base_.wide_circ_ids);
        /* Both ends are this process: each learned the other's identity as ours. */
        EXPECT_EQ(0, memcmp(c->identity_digest, link_test_identity(), DIGEST_LEN));
        EXPECT_EQ(0, memcmp(c->chan->base_.identity_digest, link_test_identity(), DIGEST_LEN));
    }
    // The two "Sending cells" texts belong to different ends. The shorter one is not contained in
    // the longer one, where VERSIONS comes before CERTS, so each count of 1 stands for one end's
    // line.
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, "Sending cells: CERTS"));
    EXPECT_EQ(1,
              logs.count(LOG_INFO, LD_OR, "Sending cells: VERSIONS CERTS AUTH_CHALLENGE NETINFO"));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, ": Authenticated it."));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, ": Looks good."));
    // Both ends log into the same capture, so one opened link gives this line twice.
    EXPECT_EQ(2,
              logs.count(LOG_INFO, LD_OR, "OR connection is now open, using protocol version 4"));
    EXPECT_EQ(0, logs.count_at(LOG_WARN));
}

TEST_F(V3Link, AnonymousInitiatorShowsNothing)
{
    ASSERT_NO_FATAL_FAILURE(link_test_setup(1));
    log_capture logs;
    // These counters are read before connecting and later compared as differences, so links
    // counted earlier in the process do not matter. As both ends are in this process, one link
    // adds one to each direction.
    const uint64_t started = rep_hist_get_link_proto_count(4, 1);
    const uint64_t received = rep_hist_get_link_proto_count(4, 0);
    link_pair p;
    ASSERT_NO_FATAL_FAILURE(p.connect());
    ASSERT_TRUE(p.pump_until([&] { return p.open(); }));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, "Waiting for CERTS cell"));
    EXPECT_EQ(0, logs.count(LOG_INFO, LD_OR, "Sending authentication"));
    /* The responder knows no identity; the initiator knows the relay's. */
    EXPECT_TRUE(mox_digest_is_zero(p.responder()->identity_digest));
    EXPECT_EQ(0, memcmp(p.initiator()->identity_digest, link_test_identity(), DIGEST_LEN));
    // An end with no identity to compare cannot settle the choice by key, so the initiator takes
    // the higher half of the circuit ids and the responder the lower. The types must differ, or
    // both ends could pick the same id for different circuits.
    EXPECT_EQ(CIRC_ID_TYPE_HIGHER, p.initiator()->chan->base_.circ_id_type);
    EXPECT_EQ(CIRC_ID_TYPE_LOWER, p.responder()->chan->base_.circ_id_type);
    EXPECT_EQ(started + 1, rep_hist_get_link_proto_count(4, 1));
    EXPECT_EQ(received + 1, rep_hist_get_link_proto_count(4, 0));
}

/* A TLS object that the library cannot make fails its own link the way a failed handshake
 * does, whichever end it is, and the next link opens. */
TEST_F(V3Link, TlsObjectThatCannotBeMadeFailsOnlyItsLink)
{
    ASSERT_NO_FATAL_FAILURE(link_test_setup(0));
    for (const int server_side : {1, 0}) {
        SCOPED_TRACE(server_side ? "accepted link" : "outgoing link");
        log_capture logs;
        // The array is indexed by role: 1 for the accepting end, 0 for the connecting end. A count
        // of 1 makes just one TLS object fail, so the other end of the same pair still gets its
        // own.
        mox_tls_new_failures_to_inject[server_side] = 1;
        {
            // The inner scope destroys the failed pair before the next one is built, so the second
            // link starts without it.
            link_pair p;
            ASSERT_NO_FATAL_FAILURE(p.connect());
            /* An accepted link that goes this early is closed before the pair sees it; its
             * peer then finds the socket closed. */
            ASSERT_TRUE(p.pump_until([&] { return p.initiator_closed(); }));
            EXPECT_FALSE(p.open());
        }
        // Zero shows that the injected failure was really used up. If it were still pending, it
        // would hit the next link instead and the test would prove nothing about this one.
        EXPECT_EQ(0, mox_tls_new_failures_to_inject[server_side]);
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, "mox_tls_new failed. Closing."));
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, "TLS error while setting ciphers"));
        EXPECT_EQ(0, logs.count(LOG_WARN, LD_BUG, ""));
        link_pair next;
        ASSERT_NO_FATAL_FAILURE(next.connect());
        EXPECT_TRUE(next.pump_until([&] { return next.open(); }));
    }
}

// Every test here starts from link_test_setup(1). If that fails fatally in SetUp, the framework
// skips the test body but still runs TearDown.
class Handshake : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(link_test_setup(1)); }
    void TearDown() override { link_test_teardown(); }

    // Returns a newly allocated cell that the caller must release with var_cell_free. The payload
    // is copied in as raw bytes, of odd length too, and its size has to fit in 16 bits because of
    // the cast.
    static var_cell_t *versions_cell(const std::string &payload)
    {
        var_cell_t *c = var_cell_new((uint16_t)payload.size());
        c->command = CELL_VERSIONS;
        memcpy(c->payload, payload.data(), payload.size());
        return c;
    }
    // Writes each value high byte first, as on the wire: {3, 4} becomes the bytes 00 03 00 04.
    static std::string u16s(std::initializer_list<uint16_t> vs)
    {
        std::string s;
        for (uint16_t v : vs)
            s += std::string{(char)(v >> 8), (char)(v & 0xff)};
        return s;
    }
};

TEST_F(Handshake, VersionsNegotiation)
{
    // The list 4, 9, 2, 3, 4 settles on 4, because 9 is unknown and neither order nor repetition
    // counts. The list 1, 2 settles on 2, which a v3 handshake refuses, while 1, 2, 3 settles on
    // 3, which a v2 handshake refuses. The odd payload is built with an explicit length because
    // its zero bytes would otherwise cut the string short.
    struct {
        const char *what;
        uint8_t state;
        std::string payload;
        int link_proto; /* 0: closed */
        const char *message;
    } cases[] = {
        {"none in common", OR_CONN_STATE_OR_HANDSHAKING_V3, u16s({5, 6}), 0,
         "Couldn't find a version in common"},
        {"empty", OR_CONN_STATE_OR_HANDSHAKING_V3, "", 0, "Couldn't find a version in common"},
        {"the highest known, in any order", OR_CONN_STATE_OR_HANDSHAKING_V3, u16s({4, 9, 2, 3, 4}),
         4, "Negotiated version 4 with 127.0.0.1:9001; Waiting for CERTS cell"},
        {"v3 alone", OR_CONN_STATE_OR_HANDSHAKING_V3, u16s({3}), 3, "Negotiated version 3"},
        {"v1 by VERSIONS", OR_CONN_STATE_OR_HANDSHAKING_V3, u16s({1}), 0,
         "That's crazily non-compliant. Closing connection."},
        {"v2 after a v3 handshake", OR_CONN_STATE_OR_HANDSHAKING_V3, u16s({1, 2}), 0,
         "Negotiated link protocol 2 or lower after doing a v3 TLS handshake."},
        {"v3 after a v2 handshake", OR_CONN_STATE_OR_HANDSHAKING_V2, u16s({1, 2, 3}), 0,
         "Negotiated link with non-2 protocol after doing a v2 TLS handshake with 127.0.0.1."},
        {"odd length, before any state check", OR_CONN_STATE_TLS_HANDSHAKING,
         std::string("\x00\x04\x00", 3), 0,
         "Received a VERSION cell with odd payload length 3; closing connection."},
        {"a wrong state", OR_CONN_STATE_OPEN, u16s({4}), -1,
         "VERSIONS cell while in unexpected state"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        log_capture logs;
        // Each row gets a new connection, since a version settled by one row would make the next
        // VERSIONS cell count as a second one.
        or_connection_t *conn = handshaking_conn(tc.state, 1);
        var_cell_t *cell = versions_cell(tc.payload);
        channel_tls_process_versions_cell(cell, conn->chan);
        var_cell_free(cell);
        // A row with link_proto -1 expects the connection to stay unmarked, and the version checks
        // below are skipped for it.
        EXPECT_EQ(tc.link_proto == 0, conn->marked_for_close != 0);
        if (tc.link_proto > 0) {
            EXPECT_EQ(tc.link_proto, conn->link_proto);
            // Wide circuit ids begin with link protocol 4, so 3 must leave the bit clear and 4
            // must set it. The connection and its channel each hold a copy, and the two have to
            // agree.
            EXPECT_EQ(tc.link_proto >= 4, (int)conn->wide_circ_ids);
            EXPECT_EQ(tc.link_proto >= 4, (int)conn->chan->base_.wide_circ_ids);
        }
        // A wrong version after a v2 handshake is logged as a warning. The other rows log at info
        // level.
        EXPECT_EQ(1, logs.count(tc.state == OR_CONN_STATE_OR_HANDSHAKING_V2 ? LOG_WARN : LOG_INFO,
                                LD_OR, tc.message));
    }
}

TEST_F(Handshake, SecondVersionsIsDropped)
{
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 1);
    var_cell_t *cell = versions_cell(u16s({3, 4}));
    channel_tls_process_versions_cell(cell, conn->chan);
    // The capture begins after the first cell has settled version 4, so the line counted below
    // comes from the second cell alone. The same cell object serves both calls and is freed once.
    log_capture logs;
    channel_tls_process_versions_cell(cell, conn->chan);
    var_cell_free(cell);
    EXPECT_EQ(0, conn->marked_for_close);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, "with its version already set to 4; dropping"));
}

/* A fixed NETINFO cell: time, the address the sender sees for us, then its own items. */
cell_t netinfo(uint32_t when, const std::string &own_items, int n_own)
{
    cell_t c;
    // Zeroing first gives the payload a known tail: whatever the items do not fill reads as zero
    // bytes.
    memset(&c, 0, sizeof(c));
    c.command = CELL_NETINFO;
    const uint32_t t = htonl(when);
    memcpy(c.payload, &t, 4);
    // Bytes 0 to 3 hold the time in network order. Bytes 4 to 9 hold one address item: type 4,
    // length 4, then 192.0.2.7. Byte 10 is the item count, and the sender's own items start at
    // byte 11.
    memcpy(c.payload + 4, "\x04\x04\xc0\x00\x02\x07", 6);
    // The count is written as given and not derived from own_items, so a test can claim more items
    // than it supplies. Only the low 8 bits survive the cast.
    c.payload[10] = (uint8_t)n_own;
    // The copy has no bound of its own, so own_items must fit in the CELL_PAYLOAD_SIZE - 11 bytes
    // that are left.
    memcpy(c.payload + 11, own_items.data(), own_items.size());
    return c;
}

/* A responder that negotiated link protocol 4 with an anonymous initiator. */
or_connection_t *netinfo_ready_responder()
{
    // The 0 makes this the end that did not start the link. The lines below fill in by hand what a
    // VERSIONS exchange would have left, because the tests call the NETINFO code directly.
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 0);
    conn->link_proto = 4;
    conn->wide_circ_ids = conn->chan->base_.wide_circ_ids = 1;
    conn->handshake_state->received_versions = 1;
    conn->handshake_state->sent_versions_at = approx_time();
    return conn;
}

TEST_F(Handshake, NetinfoOpensAndMarksCanonical)
{
    // Both items contain or may contain zero bytes, hence the explicit lengths. The first is 2 +
    // 16 = 18 bytes and the second 2 + 4 = 6, so with both in a cell the IPv4 item starts at
    // payload byte 11 + 18 = 29.
    const std::string v6_item = std::string("\x06\x10", 2) + std::string(16, '\x01');
    const std::string own_v4 = std::string("\x04\x04\x7f\x00\x00\x01", 6);
    struct {
        const char *what;
        std::string items;
        int n;
        bool canonical, closed;
    } cases[] = {
        {"our address second", v6_item + own_v4, 2, true, false},
        {"another address", std::string("\x04\x04\x0a\x00\x00\x01", 6), 1, false, false},
        {"an unknown type skipped", std::string("\x05\x00", 2) + own_v4, 2, true, false},
        {"a malformed item first", std::string("\x04\x03\x7f\x00\x00", 5) + own_v4, 2, false, true},
        {"a count beyond the items", own_v4, 200, true, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        log_capture logs;
        or_connection_t *conn = netinfo_ready_responder();
        // Cleared so that a canonical result can come only from the cell.
        conn->is_canonical = 0;
        cell_t c = netinfo((uint32_t)approx_time(), tc.items, tc.n);
        channel_tls_process_netinfo_cell(&c, conn->chan);
        EXPECT_EQ(tc.closed, conn->marked_for_close != 0);
        if (tc.closed) {
            EXPECT_EQ(
                1, logs.count(LOG_INFO, LD_OR, "Bad address in netinfo cell; closing connection."));
            // A refused connection never opens, so the checks below do not apply to it.
            continue;
        }
        EXPECT_EQ((unsigned)tc.canonical, conn->is_canonical);
        EXPECT_EQ(OR_CONN_STATE_OPEN, conn->state);
        EXPECT_EQ(CHANNEL_STATE_OPEN, conn->chan->base_.state);
        EXPECT_EQ(nullptr, conn->handshake_state);
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR,
                                "Got good NETINFO cell from 127.0.0.1:9001; OR connection is now "
                                "open, using protocol version 4. Its ID digest is "
                                "0000000000000000000000000000000000000000. Our address is "
                                "apparently 192.0.2.7."));
    }
}

TEST_F(Handshake, NetinfoRefusals)
{
    log_capture logs;
    cell_t c = netinfo(0, "", 0);
    /* An initiator whose peer never proved an identity. */
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 1);
    // Version 4 and received_versions take the cell past the version checks, which leaves the
    // missing authentication as the reason for closing.
    conn->link_proto = 4;
    conn->handshake_state->received_versions = 1;
    channel_tls_process_netinfo_cell(&c, conn->chan);
    EXPECT_TRUE(conn->marked_for_close);
    EXPECT_EQ(
        1, logs.count(LOG_INFO, LD_OR, "Got a NETINFO cell from server, but no authentication."));
    /* Before link protocol 2, and after the handshake: dropped. */
    for (int lp : {0, 1}) {
        // Both values only drop the cell and leave the connection unmarked. They differ in the
        // message, which the two counts after the loop tell apart.
        or_connection_t *early = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 0);
        early->link_proto = (uint16_t)lp;
        channel_tls_process_netinfo_cell(&c, early->chan);
        EXPECT_FALSE(early->marked_for_close);
    }
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR,
                            "Received a NETINFO cell on non-versioned connection; dropping."));
    EXPECT_EQ(1,
              logs.count(LOG_INFO, LD_OR, "Received a NETINFO cell on a v1 connection; dropping."));
    // The protocol is set to 4 here so that the open state alone is what makes the cell unwelcome.
    or_connection_t *open = handshaking_conn(OR_CONN_STATE_OPEN, 0);
    open->link_proto = 4;
    channel_tls_process_netinfo_cell(&c, open->chan);
    EXPECT_FALSE(open->marked_for_close);
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_OR, "on non-handshaking connection; dropping."));
}

TEST_F(Handshake, ClientNetinfoTellsNothingAboutItself)
{
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 1);
    conn->link_proto = 4;
    conn->wide_circ_ids = 1;
    ASSERT_EQ(0, connection_or_send_netinfo(conn));
    // A client that will not authenticate has no use for a digest of the handshake, so sending
    // this cell must not switch that recording on.
    EXPECT_FALSE(conn->handshake_state->digest_sent_data);
    std::vector<queued_cell> cells = outbuf_cells(conn);
    ASSERT_EQ(1u, cells.size());
    EXPECT_EQ(CELL_NETINFO, cells[0].command);
    // With wide ids a fixed cell is 4 bytes of circuit id, 1 of command and 509 of payload, 514 in
    // all. That is why wide_circ_ids was set above.
    EXPECT_EQ(514u, cells[0].wire.size());
    /* No clock, the address we reached, no address of our own, zeros to the end. */
    EXPECT_EQ(std::string("\x00\x00\x00\x00\x04\x04\x7f\x00\x00\x01\x00", 11),
              cells[0].payload.substr(0, 11));
    EXPECT_EQ(std::string(CELL_PAYLOAD_SIZE - 11, '\0'), cells[0].payload.substr(11));
    log_capture logs;
    // The second call still returns 0 but queues nothing. The cell count stays at 1 because
    // outbuf_cells reads the buffer without emptying it.
    ASSERT_EQ(0, connection_or_send_netinfo(conn));
    EXPECT_EQ(1u, outbuf_cells(conn).size());
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Attempted to send an extra netinfo cell"));
}

TEST_F(Handshake, SentCellsEnterTheDigestUntilNetinfo)
{
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 0);
    or_handshake_state_t *hs = conn->handshake_state;
    log_capture logs;
    cell_t padding;
    memset(&padding, 0, sizeof(padding));
    connection_or_write_cell_to_buf(&padding, conn);
    // A padding cell draws a warning at this stage of the handshake, yet it is still written and
    // recorded. That creates digest_sent and gives the baseline taken next.
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "sending one with type 0"));
    ASSERT_NE(nullptr, hs->digest_sent);
    char before[DIGEST256_LEN], after[DIGEST256_LEN];
    // Reading the digest leaves the running state as it is, so the two readings can be compared.
    crypto_digest_get_digest(hs->digest_sent, before, sizeof(before));
    // The first reading comes before this call and the second after NETINFO and one more cell.
    // Their equality shows that neither was added, so NETINFO itself already lies outside the
    // digest.
    ASSERT_EQ(0, connection_or_send_netinfo(conn));
    var_cell_t *v = var_cell_new(2);
    v->command = CELL_VPADDING;
    connection_or_write_var_cell_to_buf(v, conn);
    var_cell_free(v);
    crypto_digest_get_digest(hs->digest_sent, after, sizeof(after));
    EXPECT_EQ(0, memcmp(before, after, sizeof(before)));
    /* Received cells are recorded in the other direction. */
    EXPECT_EQ(nullptr, hs->digest_received);
    // The last argument, 1, marks the cell as incoming. The digest for that direction is created
    // only when a first cell is recorded.
    or_handshake_state_record_cell(conn, hs, &padding, 1);
    EXPECT_NE(nullptr, hs->digest_received);
}

TEST_F(Handshake, StateRecord)
{
    or_connection_t *conn = handshaking_conn(OR_CONN_STATE_OR_HANDSHAKING_V3, 1);
    or_handshake_state_t *first = conn->handshake_state;
    log_capture logs;
    // The repeated call asks for started_here 0 where the first had 1. It returns 0 all the same
    // but must keep the existing record and its value, since replacing it would lose handshake
    // progress.
    EXPECT_EQ(0, connection_init_or_handshake_state(conn, 0));
    EXPECT_EQ(first, conn->handshake_state);
    EXPECT_EQ(1u, conn->handshake_state->started_here);
    EXPECT_EQ(
        1, logs.count(LOG_WARN, LD_BUG, "Duplicate call to connection_init_or_handshake_state!"));
    EXPECT_TRUE(is_or_protocol_version_known(4));
    EXPECT_FALSE(is_or_protocol_version_known(0));
    EXPECT_FALSE(is_or_protocol_version_known(5));
    // Freeing a null record has to be harmless.
    or_handshake_state_free_(nullptr);
}

} // namespace
