/*
 * Drives real OR connections inside one process, without the event loop. Setup prepares keys,
 * options and TLS contexts; a link_pair then listens on loopback, connect launches one end, and
 * pump_until accepts the other and runs the callbacks by hand. The two ends are remembered by
 * global id rather than by pointer, since a callback may free a connection. Between callbacks a
 * hook can cut an output buffer into cells, alter them and put them back. For tests of a single
 * state, a connection can instead be built directly on a socket pair.
 */
#define MAIN_LOOP_PRIVATE
#include "support/link_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/link/command.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/listener_connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/relay/router.h"
#include "support/fake_channel.h"

namespace
{

crypto_pk_t *identity_key = nullptr;
crypto_pk_t *bridge_link_key = nullptr;
/* The peer ends of handshaking_conn's socket pairs. */
std::vector<mox_socket_t> peer_sockets;

} // namespace

void link_test_setup(int anonymous)
{
    static bool once = false;
    if (!once) {
        once = true;
        // Tests close one end while the other may still write; the default action of SIGPIPE would
        // kill the whole test process.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(0, crypto_early_init());
        fake_channel_test_setup();
        mox_tls_init();
        identity_key = crypto_pk_new();
        ASSERT_EQ(0, crypto_pk_generate_key_with_bits(identity_key, 1024));
        bridge_link_key = crypto_pk_new();
        ASSERT_EQ(0, crypto_pk_generate_key_with_bits(bridge_link_key, 1024));
    } else {
        fake_channel_test_setup();
    }
    connection_lists_init();
    update_approx_time(time(nullptr));
    or_options_t *o = get_options_mutable();
    o->ORPort_set = 1;
    o->BridgeRelay = anonymous ? 1 : 0;
    /* Tests read the peer's address in the log lines. */
    o->SafeLogging_ = SAFELOG_SCRUB_NONE;
    if (!o->Nickname)
        o->Nickname = mox_strdup("linktest");
    // The setters get duplicates, so the keys generated once remain usable in later tests. A
    // bridge shows a different key as a client than as a server; a public relay uses the same one
    // for both.
    set_server_identity_key(crypto_pk_dup_key(identity_key));
    set_client_identity_key(crypto_pk_dup_key(anonymous ? bridge_link_key : identity_key));
    // Comes last because the TLS contexts depend on the identity keys and options set above.
    ASSERT_EQ(0, router_initialize_tls_context());
}

void link_test_teardown(void)
{
    connection_free_all();
    for (mox_socket_t s : peer_sockets)
        (void)mox_close_socket(s);
    peer_sockets.clear();
    channel_tls_free_all();
    fake_channel_test_teardown();
    mox_tls_free_all();
}

const char *link_test_identity(void)
{
    return router_get_my_id_digest();
}

or_connection_t *handshaking_conn(uint8_t state, int started_here)
{
    mox_socket_t fds[2];
    EXPECT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    peer_sockets.push_back(fds[1]);
    or_connection_t *conn = or_connection_new(CONN_TYPE_OR, AF_INET);
    conn->s = fds[0];
    mox_addr_from_ipv4h(&conn->addr, INADDR_LOOPBACK);
    conn->port = 9001;
    conn->address = mox_strdup("127.0.0.1");
    EXPECT_EQ(0, connection_add(TO_CONN(conn)));
    // The last argument selects the server role, so it is the inverse of started_here.
    conn->tls = mox_tls_new(fds[0], !started_here);
    EXPECT_NE(nullptr, conn->tls);
    // No connection is launched here, so even an outgoing channel is created through the incoming
    // path and then marked.
    channel_t *chan = channel_tls_handle_incoming(conn);
    if (started_here)
        channel_mark_outgoing(chan);
    command_setup_channel(chan);
    connection_or_change_state(conn, state);
    // Relies on the numeric order of the states: those from the v2 handshake onwards need
    // handshake data, except OPEN, where the handshake is over.
    if (state >= OR_CONN_STATE_OR_HANDSHAKING_V2 && state != OR_CONN_STATE_OPEN) {
        EXPECT_EQ(0, connection_init_or_handshake_state(conn, started_here));
    }
    return conn;
}

/* ---- Output buffers ---- */

std::vector<queued_cell> outbuf_cells(or_connection_t *conn)
{
    std::string data(buf_datalen(conn->outbuf), '\0');
    peek_from_buf(data.data(), data.size(), conn->outbuf);
    std::vector<queued_cell> cells;
    size_t off = 0;
    // Three bytes are the least needed to look for a VERSIONS command behind a 2-byte id. Each
    // later read has its own length check, so a partial cell ends the loop.
    while (off + 3 <= data.size()) {
        /* A VERSIONS cell keeps 2 bytes of circuit id; handshake cells otherwise have id 0. */
        const size_t idlen = (data[off + 2] == CELL_VERSIONS || !conn->wide_circ_ids) ? 2 : 4;
        if (off + idlen + 1 > data.size())
            break;
        queued_cell c;
        c.command = (uint8_t)data[off + idlen];
        c.var = c.command == CELL_VERSIONS || c.command >= 128;
        size_t total;
        if (c.var) {
            if (off + idlen + 3 > data.size())
                break;
            // The length is big-endian. The casts to uint8_t stop bytes of 0x80 and above from
            // turning negative: 0x01 0x2c gives 300, and with a 4-byte id the whole cell takes 4 +
            // 3 + 300 = 307 bytes.
            const size_t len =
                (size_t)(uint8_t)data[off + idlen + 1] << 8 | (uint8_t)data[off + idlen + 2];
            total = idlen + 3 + len;
            if (off + total > data.size())
                break;
            c.payload = data.substr(off + idlen + 3, len);
        } else {
            total = idlen + 1 + CELL_PAYLOAD_SIZE;
            if (off + total > data.size())
                break;
            c.payload = data.substr(off + idlen + 1, CELL_PAYLOAD_SIZE);
        }
        c.wire = data.substr(off, total);
        cells.push_back(c);
        off += total;
    }
    return cells;
}

// Only wire is sent. A test that edits command or payload must rebuild wire as well, for example
// with wide_var_cell, or the change has no effect.
void outbuf_replace(or_connection_t *conn, const std::vector<queued_cell> &cells)
{
    std::string all;
    for (const auto &c : cells)
        all += c.wire;
    buf_clear(conn->outbuf);
    ASSERT_EQ(0, write_to_buf(all.data(), all.size(), conn->outbuf) < 0);
    // The buffer was filled directly, so the connection must be told how many bytes are ready to
    // flush.
    conn->outbuf_flushlen = all.size();
}

queued_cell wide_var_cell(uint8_t command, const std::string &payload)
{
    queued_cell c;
    c.command = command;
    c.var = true;
    c.payload = payload;
    c.wire = std::string(4, '\0');
    c.wire += (char)command;
    // The length goes out high byte first, so 300 becomes 0x01 0x2c. Two bytes hold at most 65535,
    // which is the limit for payload.
    c.wire += (char)(payload.size() >> 8);
    c.wire += (char)(payload.size() & 0xff);
    c.wire += payload;
    return c;
}

/* ---- The pair ---- */

link_pair::link_pair()
{
    const mox_socket_t s = mox_open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_TRUE(SOCKET_OK(s));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
    EXPECT_EQ(0, listen(s, 8));
    socklen_t len = sizeof(sin);
    // Binding to port 0 let the kernel choose a free port; it is read back here because connect
    // needs the number.
    EXPECT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len));
    EXPECT_EQ(0, set_socket_nonblocking(s));
    listener_connection_t *l = listener_connection_new(CONN_TYPE_OR_LISTENER, AF_INET);
    listener_ = TO_CONN(l);
    listener_->s = s;
    mox_addr_from_ipv4h(&listener_->addr, INADDR_LOOPBACK);
    listener_->port = ntohs(sin.sin_port);
    listener_->address = mox_strdup("127.0.0.1");
    EXPECT_EQ(0, connection_add(listener_));
}

// The array check lets this run after link_test_teardown too: a listener already removed there is
// not freed again.
link_pair::~link_pair()
{
    /* The connections go with link_test_teardown; the listener goes now. */
    if (connection_in_array(listener_)) {
        connection_remove(listener_);
        connection_free(listener_);
    }
}

void link_pair::connect(const char *expected_id)
{
    mox_addr_t lo;
    mox_addr_from_ipv4h(&lo, INADDR_LOOPBACK);
    /* Both ends are this process, whose relay would refuse to connect to itself. */
    or_options_t *o = get_options_mutable();
    const int saved = o->ORPort_set;
    o->ORPort_set = 0;
    channel_t *chan =
        channel_tls_connect(&lo, listener_->port, expected_id ? expected_id : link_test_identity());
    // Restored before the assertion, which returns on failure and would otherwise leave the option
    // at 0 for later code.
    o->ORPort_set = saved;
    ASSERT_NE(nullptr, chan);
    command_setup_channel(chan);
    initiator_id_ = channel_tls_from_base(chan)->conn->global_identifier;
}

// Picks out the accepted connection by its id: ids grow with each new connection, so with an
// initiator of 5 the accepted end may be 6, while older connections are passed over. The first
// match is kept, so connect must come before pumping.
void link_pair::note_responder()
{
    if (responder_id_ != UINT64_MAX)
        return;
    SMARTLIST_FOREACH(get_connection_array(), connection_t *, c, {
        if (c->type == CONN_TYPE_OR && c->global_identifier != initiator_id_ &&
            c->global_identifier > initiator_id_) {
            responder_id_ = c->global_identifier;
            break;
        }
    });
}

or_connection_t *link_pair::initiator() const
{
    connection_t *c = connection_get_by_global_id(initiator_id_);
    return c ? TO_OR_CONN(c) : nullptr;
}

or_connection_t *link_pair::responder() const
{
    connection_t *c = connection_get_by_global_id(responder_id_);
    return c ? TO_OR_CONN(c) : nullptr;
}

bool link_pair::initiator_closed() const
{
    return !initiator();
}

bool link_pair::responder_closed() const
{
    // UINT64_MAX means nothing has been accepted yet, which must not be taken for a connection
    // that came and went.
    return responder_id_ != UINT64_MAX && !responder();
}

bool link_pair::open() const
{
    or_connection_t *i = initiator(), *r = responder();
    return i && r && i->state == OR_CONN_STATE_OPEN && r->state == OR_CONN_STATE_OPEN;
}

/* Whether the socket has something to read now. */
static bool readable(mox_socket_t s)
{
    struct pollfd p = {s, POLLIN, 0};
    // Hang-up and error count as readable, so that the read callback runs and discovers the
    // closure.
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Each round accepts if it can, then gives each end one read and one write. done is tested between
// rounds, not after each callback, and hook follows reads and writes but not an accept. An idle
// link is retried until the 20-second deadline.
bool link_pair::pump_until(const std::function<bool()> &done, const std::function<void()> &hook)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        update_approx_time(time(nullptr));
        bool acted = false;
        if (connection_in_array(listener_) && readable(listener_->s)) {
            conn_read_callback(listener_->s, 0, listener_);
            note_responder();
            acted = true;
        }
        for (int which = 0; which < 2; ++which) {
            const uint64_t id = which ? responder_id_ : initiator_id_;
            connection_t *c = connection_get_by_global_id(id);
            if (!c)
                continue;
            or_connection_t *oc = TO_OR_CONN(c);
            // TLS may already have taken bytes off the socket and decrypted them; poll cannot see
            // those, so without the second test they could wait forever.
            if (readable(c->s) || (oc->tls && mox_tls_get_pending_bytes(oc->tls) > 0)) {
                conn_read_callback(c->s, 0, c);
                acted = true;
                if (hook)
                    hook();
            }
            // The read callback or the hook may have freed the connection, so the pointer is
            // looked up afresh before writing.
            c = connection_get_by_global_id(id);
            if (c && connection_is_writing(c)) {
                conn_write_callback(c->s, 0, c);
                acted = true;
                if (hook)
                    hook();
            }
        }
        // Waits only after a round without work, for up to 10 ms or until input arrives, which
        // keeps the loop from spinning. Three slots suffice for the two ends and the listener.
        if (!acted) {
            struct pollfd p[3];
            nfds_t n = 0;
            for (uint64_t id : {initiator_id_, responder_id_}) {
                connection_t *c = connection_get_by_global_id(id);
                if (c)
                    p[n++] = {c->s, POLLIN, 0};
            }
            if (connection_in_array(listener_))
                p[n++] = {listener_->s, POLLIN, 0};
            (void)poll(p, n, 10);
        }
    }
    // The last round may have met the condition just as time ran out.
    return done();
}
