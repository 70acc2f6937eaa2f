#define COMPAT_SOCKET_PRIVATE
#define CONNECTION_LISTENER_PRIVATE
#define CONNECTION_RW_PRIVATE
#define MAIN_LOOP_PRIVATE
#define TOKEN_BUCKET_PRIVATE
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_listener.h"
#include "common/address.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/link/connection_or.h"
#include "or/control/control.h"
#include "or/directory/directory.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "or/mainloop/proto_socks.h"
#include "or/relay/router.h"
#include "or/mainloop/token_bucket.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/config/or_options_st.h"
#include "or/config/port_cfg_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/listener_connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/control/control_connection_st.h"
#include "or/directory/dir_purpose_st.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <csignal>
#include <poll.h>
#include <sys/ioctl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

/* What the per-type input processing saw. */
struct ProcessCall {
    connection_t *conn;
    int package_partial;
    size_t inbuf_len;
};
std::vector<ProcessCall> process_calls;
std::vector<connection_t *> eof_calls;

int record_process(connection_t *conn, int package_partial)
{
    process_calls.push_back({conn, package_partial, buf_datalen(conn->inbuf)});
    buf_clear(conn->inbuf);
    return 0;
}

int record_eof(connection_t *conn)
{
    eof_calls.push_back(conn);
    return 0;
}

class ConnectionRwTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        connection_lists_init();
        or_options_t *o = get_options_mutable();
        o->BandwidthRate = 1000000;
        o->BandwidthBurst = 1000000;
        o->CountPrivateBandwidth = 0;
        o->TestingEnableConnBwEvent = 0;
        o->ConstrainedSockets = 0;
        connection_bucket_init();
        process_calls.clear();
        eof_calls.clear();
    }
    void TearDown() override
    {
        connection_set_inbuf_handlers_for_testing(nullptr, nullptr);
        connection_free_all();
        for (mox_socket_t s : sockets)
            (void)mox_close_socket(s);
    }

    /* A registered connection on one end of a non-blocking socket pair; the other end is
     * returned in *peer and closed at tear-down. */
    connection_t *make_socket_conn(int type, int state, int purpose, mox_socket_t *peer)
    {
        mox_socket_t fds[2];
        EXPECT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        EXPECT_EQ(0, set_socket_nonblocking(fds[0]));
        EXPECT_EQ(0, set_socket_nonblocking(fds[1]));
        connection_t *conn = connection_new(type, AF_UNIX);
        conn->state = (uint8_t)state;
        conn->purpose = (unsigned)purpose;
        conn->s = fds[0];
        conn->address = mox_strdup("local");
        connection_add(conn);
        sockets.push_back(fds[1]);
        *peer = fds[1];
        return conn;
    }

    /* A registered connection on a TCP socket that was never connected: every read and write
     * on it fails. */
    connection_t *make_broken_conn(int type, int state, int purpose)
    {
        mox_socket_t s = mox_open_socket_nonblocking(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_TRUE(SOCKET_OK(s));
        connection_t *conn = connection_new(type, AF_INET);
        conn->state = (uint8_t)state;
        conn->purpose = (unsigned)purpose;
        conn->s = s;
        conn->address = mox_strdup("127.0.0.1");
        connection_add(conn);
        return conn;
    }

    std::vector<mox_socket_t> sockets;
};

/* ---- Reading ---- */

TEST_F(ConnectionRwTest, StreamsProcessEachPortionThenPackageTheRest)
{
    connection_set_inbuf_handlers_for_testing(record_process, record_eof);
    mox_socket_t peer;
    connection_t *ap = make_socket_conn(CONN_TYPE_AP, AP_CONN_STATE_OPEN, 0, &peer);
    TO_ENTRY_CONN(ap)->socks_request->has_finished = 1;
    connection_t *dir =
        make_socket_conn(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, DIR_PURPOSE_MIN_, &peer);
    mox_socket_t ap_peer = sockets[0];
    ASSERT_EQ(5, send(ap_peer, "hello", 5, 0));
    ASSERT_EQ(5, send(peer, "hello", 5, 0));

    ASSERT_EQ(0, connection_handle_read(ap));
    ASSERT_EQ(0, connection_handle_read(dir));
    ASSERT_EQ(3u, process_calls.size());
    /* The stream saw the bytes without packaging partial cells, then once with. */
    EXPECT_EQ(ap, process_calls[0].conn);
    EXPECT_EQ(0, process_calls[0].package_partial);
    EXPECT_EQ(5u, process_calls[0].inbuf_len);
    EXPECT_EQ(ap, process_calls[1].conn);
    EXPECT_EQ(1, process_calls[1].package_partial);
    /* Other types process once, packaging whatever came. */
    EXPECT_EQ(dir, process_calls[2].conn);
    EXPECT_EQ(1, process_calls[2].package_partial);
    EXPECT_EQ(5u, process_calls[2].inbuf_len);
    EXPECT_EQ(5u, TO_EDGE_CONN(ap)->n_read);
    EXPECT_TRUE(eof_calls.empty());

    /* The end of input reaches the type's handler once. */
    (void)shutdown(peer, SHUT_WR);
    ASSERT_EQ(0, connection_handle_read(dir));
    EXPECT_TRUE(dir->inbuf_reached_eof);
    ASSERT_EQ(1u, eof_calls.size());
    EXPECT_EQ(dir, eof_calls[0]);
}

TEST_F(ConnectionRwTest, ByteCountersSaturate)
{
    connection_set_inbuf_handlers_for_testing(record_process, record_eof);
    get_options_mutable()->TestingEnableConnBwEvent = 1;
    mox_socket_t ap_peer, dir_peer, ctl_peer;
    connection_t *ap = make_socket_conn(CONN_TYPE_AP, AP_CONN_STATE_OPEN, 0, &ap_peer);
    TO_ENTRY_CONN(ap)->socks_request->has_finished = 1;
    connection_t *dir =
        make_socket_conn(CONN_TYPE_DIR, DIR_CONN_STATE_CLIENT_READING, DIR_PURPOSE_MIN_, &dir_peer);
    connection_t *ctl = make_socket_conn(CONN_TYPE_CONTROL, CONTROL_CONN_STATE_OPEN, 0, &ctl_peer);
    TO_EDGE_CONN(ap)->n_read = UINT32_MAX - 2;
    dir->n_read_conn_bw = UINT32_MAX - 2;
    for (mox_socket_t p : {ap_peer, dir_peer, ctl_peer})
        ASSERT_EQ(5, send(p, "hello", 5, 0));
    ASSERT_EQ(0, connection_handle_read(ap));
    ASSERT_EQ(0, connection_handle_read(dir));
    ASSERT_EQ(0, connection_handle_read(ctl));
    EXPECT_EQ(UINT32_MAX, TO_EDGE_CONN(ap)->n_read);
    EXPECT_EQ(UINT32_MAX, dir->n_read_conn_bw);
    /* Client streams and control connections are not in the per-connection events. */
    EXPECT_EQ(0u, ap->n_read_conn_bw);
    EXPECT_EQ(0u, ctl->n_read_conn_bw);

    get_options_mutable()->TestingEnableConnBwEvent = 0;
    dir->n_read_conn_bw = 0;
    ASSERT_EQ(5, send(dir_peer, "hello", 5, 0));
    ASSERT_EQ(0, connection_handle_read(dir));
    EXPECT_EQ(0u, dir->n_read_conn_bw);

    connection_write_to_buf("abc", 3, ap);
    TO_EDGE_CONN(ap)->n_written = UINT32_MAX - 1;
    ASSERT_EQ(0, connection_handle_write(ap, 0));
    EXPECT_EQ(UINT32_MAX, TO_EDGE_CONN(ap)->n_written);
}

TEST_F(ConnectionRwTest, LinkedReadChargesThePartnerAndSeesItGo)
{
    connection_set_inbuf_handlers_for_testing(record_process, record_eof);
    connection_t *a = connection_new(CONN_TYPE_DIR, AF_INET);
    a->state = DIR_CONN_STATE_SERVER_WRITING;
    a->purpose = DIR_PURPOSE_SERVER;
    connection_t *b = connection_new(CONN_TYPE_EXIT, AF_INET);
    b->state = EXIT_CONN_STATE_OPEN;
    b->purpose = EXIT_PURPOSE_CONNECT;
    connection_link_connections(a, b);
    connection_add(a);
    connection_add(b);
    connection_start_reading(b);
    connection_write_to_buf("answer", 6, a);
    EXPECT_TRUE(connection_is_writing(a));

    ASSERT_EQ(0, connection_handle_read(b));
    ASSERT_EQ(2u, process_calls.size());
    EXPECT_EQ(6u, process_calls[0].inbuf_len);
    /* The partner flushed everything, so it stopped wanting to write. */
    EXPECT_EQ(0u, a->outbuf_flushlen);
    EXPECT_FALSE(connection_is_writing(a));
    EXPECT_FALSE(b->inbuf_reached_eof);

    /* Once the partner is gone, the next read is the end of the input. */
    connection_mark_for_close(a);
    close_closeable_connections();
    ASSERT_EQ(nullptr, b->linked_conn);
    ASSERT_EQ(0, connection_handle_read(b));
    EXPECT_TRUE(b->inbuf_reached_eof);
    ASSERT_EQ(1u, eof_calls.size());
    EXPECT_EQ(b, eof_calls[0]);
}

TEST_F(ConnectionRwTest, FailedReadsCloseAtOnce)
{
    log_capture logs;
    connection_t *ap = make_broken_conn(CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, 0);
    EXPECT_EQ(-1, connection_handle_read(ap));
    /* No SOCKS reply may follow a broken connection. */
    EXPECT_TRUE(TO_ENTRY_CONN(ap)->socks_request->has_finished);
    EXPECT_FALSE(SOCKET_OK(ap->s));
    EXPECT_TRUE(ap->marked_for_close);

    /* An OR connection is marked directly: the channel already heard of the error. */
    connection_t *orc = make_broken_conn(CONN_TYPE_OR, OR_CONN_STATE_PROXY_HANDSHAKING, 0);
    EXPECT_EQ(-1, connection_handle_read(orc));
    EXPECT_TRUE(orc->marked_for_close);
    EXPECT_FALSE(SOCKET_OK(orc->s));
    EXPECT_EQ(0, logs.count(LOG_WARN, LD_CHANNEL, "without going through channels"));
    /* Marked connections are not read again. */
    EXPECT_EQ(0, connection_handle_read(orc));
}

/* ---- Writing ---- */

TEST_F(ConnectionRwTest, WritingFlushesAndFinishes)
{
    mox_socket_t peer;
    connection_t *conn =
        make_socket_conn(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT, &peer);
    connection_write_to_buf("0123456789", 10, conn);
    EXPECT_TRUE(connection_is_writing(conn));
    const time_t before = conn->timestamp_lastwritten;
    update_approx_time(before + 7);
    ASSERT_EQ(0, connection_handle_write(conn, 0));
    EXPECT_EQ(before + 7, conn->timestamp_lastwritten);
    EXPECT_EQ(0u, conn->outbuf_flushlen);
    /* Empty output: the type was told, and write interest is gone. */
    EXPECT_FALSE(connection_is_writing(conn));
    EXPECT_FALSE(conn->in_connection_handle_write);
    char buf[16];
    EXPECT_EQ(10, recv(peer, buf, sizeof(buf), 0));
}

TEST_F(ConnectionRwTest, ForcedFlushIgnoresTheBuckets)
{
    get_options_mutable()->CountPrivateBandwidth = 1;
    mox_socket_t peer;
    connection_t *conn =
        make_socket_conn(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT, &peer);
    token_bucket_levels_t empty = {0, 0, 0, 0};
    token_bucket_set_levels(&empty);
    const std::string data(3000, 'z');
    connection_write_to_buf(data.data(), data.size(), conn);
    ASSERT_EQ(0, connection_handle_write(conn, 0));
    EXPECT_EQ(3000u, conn->outbuf_flushlen);
    EXPECT_TRUE(conn->write_blocked_on_bw);
    ASSERT_EQ(0, connection_flush(conn));
    EXPECT_EQ(0u, conn->outbuf_flushlen);
    /* The forced bytes were charged all the same. */
    EXPECT_EQ(-3000, connection_bucket_global_write_level());
}

TEST_F(ConnectionRwTest, RecursiveWriteIsRefused)
{
    log_capture logs;
    mox_socket_t peer;
    connection_t *conn =
        make_socket_conn(CONN_TYPE_EXIT, EXIT_CONN_STATE_OPEN, EXIT_PURPOSE_CONNECT, &peer);
    connection_write_to_buf("abc", 3, conn);
    conn->in_flushed_some = 1;
    EXPECT_EQ(0, connection_handle_write(conn, 1));
    EXPECT_EQ(3u, conn->outbuf_flushlen);
    EXPECT_EQ(1,
              logs.count(LOG_WARN, LD_BUG, "called recursively from inside conn->in_flushed_some"));
    conn->in_flushed_some = 0;
}

TEST_F(ConnectionRwTest, FailedWritesCloseAtOnce)
{
    connection_t *ap = make_broken_conn(CONN_TYPE_AP, AP_CONN_STATE_CONNECT_WAIT, 0);
    connection_write_to_buf("abc", 3, ap);
    EXPECT_EQ(-1, connection_handle_write(ap, 0));
    EXPECT_TRUE(TO_ENTRY_CONN(ap)->socks_request->has_finished);
    EXPECT_TRUE(ap->marked_for_close);
    EXPECT_FALSE(SOCKET_OK(ap->s));
    /* A connection without a socket is not written. */
    EXPECT_EQ(0, connection_handle_write(ap, 1));
}

/* A loopback listening socket for connects to go to, and its port. */
mox_socket_t open_tcp_listener(uint16_t *port_out)
{
    mox_socket_t s = mox_open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
    EXPECT_EQ(0, listen(s, 16));
    socklen_t len = sizeof(sin);
    EXPECT_EQ(0, getsockname(s, reinterpret_cast<struct sockaddr *>(&sin), &len));
    *port_out = ntohs(sin.sin_port);
    return s;
}

/* Starts a non-blocking connect to 127.0.0.1:port. */
mox_socket_t start_connect(uint16_t port)
{
    mox_socket_t s = mox_open_socket_nonblocking(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    const int r = connect(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
    EXPECT_TRUE(r == 0 || errno == EINPROGRESS);
    return s;
}

/* Waits (bounded) until s is writable, as the write event would. */
void wait_writable(mox_socket_t s)
{
    struct pollfd p = {s, POLLOUT, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
}

TEST_F(ConnectionRwTest, CompletingConnects)
{
    uint16_t port;
    const mox_socket_t lsock = open_tcp_listener(&port);
    sockets.push_back(lsock);

    /* Connected: the type is told, and a directory request goes on to send its request and read. */
    connection_t *dir = connection_new(CONN_TYPE_DIR, AF_INET);
    dir->state = DIR_CONN_STATE_CONNECTING;
    dir->purpose = DIR_PURPOSE_MIN_;
    dir->s = start_connect(port);
    dir->address = mox_strdup("127.0.0.1");
    connection_add_connecting(dir);
    wait_writable(dir->s);
    EXPECT_EQ(0, connection_handle_write(dir, 0));
    /* Nothing was queued, so the request counts as sent at once. */
    EXPECT_EQ(DIR_CONN_STATE_CLIENT_READING, dir->state);
    EXPECT_FALSE(dir->marked_for_close);

    /* Refused: one line, closed and marked. */
    sockets.pop_back();
    (void)mox_close_socket(lsock);
    log_capture logs;
    connection_t *exit_conn = connection_new(CONN_TYPE_EXIT, AF_INET);
    exit_conn->state = EXIT_CONN_STATE_CONNECTING;
    exit_conn->purpose = EXIT_PURPOSE_CONNECT;
    exit_conn->s = start_connect(port);
    exit_conn->address = mox_strdup("127.0.0.1");
    connection_add_connecting(exit_conn);
    wait_writable(exit_conn->s);
    EXPECT_EQ(-1, connection_handle_write(exit_conn, 0));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_NET, "in-progress connect failed. Removing. ("));
    EXPECT_TRUE(exit_conn->marked_for_close);
    EXPECT_FALSE(SOCKET_OK(exit_conn->s));
}

/* ---- Links through TLS ---- */

/* Sets up the TLS contexts once; the key is kept for the life of the process. */
void init_tls_once()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    ASSERT_EQ(0, crypto_early_init());
    signal(SIGPIPE, SIG_IGN);
    mox_tls_init();
    static crypto_pk_t *identity = crypto_pk_new();
    ASSERT_EQ(0, crypto_pk_generate_key_with_bits(identity, 1024));
    ASSERT_EQ(0, mox_tls_context_init(0, nullptr, identity, 2 * 24 * 60 * 60));
}

/* An open OR connection over one end of a TLS link; it takes ownership of tls. */
connection_t *make_open_or_conn(mox_socket_t s, mox_tls_t *tls)
{
    connection_t *conn = connection_new(CONN_TYPE_OR, AF_INET);
    or_connection_t *or_conn = TO_OR_CONN(conn);
    conn->s = s;
    conn->state = OR_CONN_STATE_OPEN;
    conn->address = mox_strdup("198.51.100.7");
    EXPECT_EQ(AF_INET, mox_addr_parse(&conn->addr, "198.51.100.7"));
    or_conn->tls = tls;
    or_conn->read_bucket = or_conn->write_bucket = 1000000;
    connection_add(conn);
    return conn;
}

std::string tls_received;
int take_tls_input(connection_t *conn, int)
{
    const size_t n = buf_datalen(conn->inbuf);
    std::string s(n, '\0');
    (void)fetch_from_buf(s.data(), n, conn->inbuf);
    tls_received += s;
    return 0;
}

/* Two ends of a loopback TLS link, handshake done and its byte counts taken. */
void open_tls_link(mox_socket_t fd[2], mox_tls_t *tls[2])
{
    init_tls_once();
    ASSERT_EQ(0, mox_ersatz_socketpair(AF_UNIX, SOCK_STREAM, 0, fd));
    ASSERT_EQ(0, set_socket_nonblocking(fd[0]));
    ASSERT_EQ(0, set_socket_nonblocking(fd[1]));
    tls[0] = mox_tls_new(fd[0], 0);
    tls[1] = mox_tls_new(fd[1], 1);
    ASSERT_TRUE(tls[0] && tls[1]);
    bool open[2] = {false, false};
    for (int i = 0; i < 2000 && !(open[0] && open[1]); ++i) {
        for (int k = 0; k < 2; ++k) {
            if (open[k])
                continue;
            const int r = mox_tls_handshake(tls[k]);
            ASSERT_TRUE(r == MOX_TLS_DONE || r == MOX_TLS_WANT_READ || r == MOX_TLS_WANT_WRITE);
            open[k] = r == MOX_TLS_DONE;
        }
        struct pollfd p[2] = {{fd[0], POLLIN, 0}, {fd[1], POLLIN, 0}};
        (void)poll(p, 2, 5);
    }
    ASSERT_TRUE(open[0] && open[1]);
    /* What the handshake moved is not the tests' business. */
    size_t ignored_r, ignored_w;
    mox_tls_get_n_raw_bytes(tls[0], &ignored_r, &ignored_w);
    mox_tls_get_n_raw_bytes(tls[1], &ignored_r, &ignored_w);
}

/* Two open OR connections over a fresh TLS link, a writing to b, whose input is collected in
 * tls_received; count_private makes the loopback link rate-limited like any other. */
void open_or_conn_pair(bool count_private, connection_t **a, connection_t **b)
{
    mox_socket_t fd[2];
    mox_tls_t *tls[2];
    ASSERT_NO_FATAL_FAILURE(open_tls_link(fd, tls));
    get_options_mutable()->CountPrivateBandwidth = count_private ? 1 : 0;
    connection_bucket_init();
    connection_set_inbuf_handlers_for_testing(take_tls_input, record_eof);
    tls_received.clear();
    *a = make_open_or_conn(fd[0], tls[0]);
    *b = make_open_or_conn(fd[1], tls[1]);
}

TEST_F(ConnectionRwTest, OrConnectionsMoveBytesThroughTls)
{
    connection_t *a, *b;
    ASSERT_NO_FATAL_FAILURE(open_or_conn_pair(true, &a, &b));
    connection_start_reading(b);

    std::string cells;
    for (int i = 0; i < 12; ++i)
        cells += std::string(CELL_MAX_NETWORK_SIZE, (char)('a' + i));
    connection_write_to_buf(cells.data(), cells.size(), a);
    ASSERT_EQ(0, connection_handle_write(a, 0));
    EXPECT_EQ(0u, a->outbuf_flushlen);
    EXPECT_EQ(cells.size(), TO_OR_CONN(a)->bytes_xmitted);
    /* The records cost more on the wire than they carry. */
    EXPECT_GT(TO_OR_CONN(a)->bytes_xmitted_by_tls, cells.size());
    const int32_t write_level = connection_bucket_global_write_level();
    EXPECT_EQ(1000000 - (int64_t)TO_OR_CONN(a)->bytes_xmitted_by_tls, write_level);
    EXPECT_EQ(1000000 - (int64_t)TO_OR_CONN(a)->bytes_xmitted_by_tls, TO_OR_CONN(a)->write_bucket);

    for (int i = 0; i < 500 && tls_received.size() < cells.size(); ++i) {
        struct pollfd p = {b->s, POLLIN, 0};
        (void)poll(&p, 1, 10);
        ASSERT_EQ(0, connection_handle_read(b));
    }
    EXPECT_EQ(cells, tls_received);
    /* Reads are charged by the raw bytes that arrived, not the plaintext. */
    EXPECT_LT(connection_bucket_global_read_level(), 1000000 - (int64_t)cells.size());
    EXPECT_EQ(0, TO_OR_CONN(b)->tls_error);

    /* The peer goes away: the read fails, the link is closed and marked at once. */
    log_capture logs;
    connection_close_immediate(a);
    int r = 0;
    for (int i = 0; i < 500 && r == 0; ++i) {
        struct pollfd p = {b->s, POLLIN, 0};
        (void)poll(&p, 1, 10);
        r = connection_handle_read(b);
    }
    EXPECT_EQ(-1, r);
    EXPECT_TRUE(b->marked_for_close);
    EXPECT_FALSE(SOCKET_OK(b->s));
    EXPECT_LE(TO_OR_CONN(b)->tls_error, MOX_TLS_CLOSED);
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_NET, "TLS connection closed ") +
                     logs.count(LOG_DEBUG, LD_NET, "tls error ["));
}

/* One record per cell, as a sender that flushes after every cell makes them; returns once the
 * receiving socket's count of waiting bytes stops growing. */
void send_cells_as_separate_records(connection_t *a, mox_socket_t to, int n_cells,
                                    std::string *sent)
{
    for (int i = 0; i < n_cells; ++i) {
        const std::string cell(CELL_MAX_NETWORK_SIZE, (char)('a' + i));
        connection_write_to_buf(cell.data(), cell.size(), a);
        ASSERT_EQ(0, connection_handle_write(a, 0));
        ASSERT_EQ(0u, a->outbuf_flushlen);
        *sent += cell;
    }
    int waiting = -1, stable = 0;
    for (int i = 0; i < 200 && stable < 3; ++i) {
        int now = 0;
        ASSERT_EQ(0, ioctl(to, FIONREAD, &now));
        stable = now == waiting && now > 0 ? stable + 1 : 0;
        waiting = now;
        struct pollfd p = {to, POLLIN, 0};
        (void)poll(&p, 1, 5);
    }
    ASSERT_GT(waiting, 0);
}

int bytes_waiting(mox_socket_t s)
{
    int n = -1;
    EXPECT_EQ(0, ioctl(s, FIONREAD, &n));
    return n;
}

/* A read event takes every record that is waiting, not one: otherwise each pass of the loop
 * moves one record's cells and a busy link costs a pass per record. */
TEST_F(ConnectionRwTest, OneReadTakesEveryRecordWaiting)
{
    connection_t *a, *b;
    ASSERT_NO_FATAL_FAILURE(open_or_conn_pair(false, &a, &b));
    /* A loopback peer is not rate-limited: a read may take what the link's own bucket allows. */
    ASSERT_EQ(AF_INET, mox_addr_parse(&b->addr, "127.0.0.1"));

    /* The first read after the handshake may stop at what TLS still had to say about it. */
    std::string sent;
    ASSERT_NO_FATAL_FAILURE(send_cells_as_separate_records(a, b->s, 1, &sent));
    for (int i = 0; i < 5 && tls_received.size() < sent.size(); ++i)
        ASSERT_EQ(0, connection_handle_read(b));
    ASSERT_EQ(sent, tls_received);
    tls_received.clear();
    sent.clear();

    ASSERT_NO_FATAL_FAILURE(send_cells_as_separate_records(a, b->s, 8, &sent));
    ASSERT_EQ(0, connection_handle_read(b));
    EXPECT_EQ(0, bytes_waiting(b->s));
    EXPECT_EQ(sent, tls_received);

    /* The read limit still holds: with room for three cells, three cells are read. */
    tls_received.clear();
    sent.clear();
    ASSERT_NO_FATAL_FAILURE(send_cells_as_separate_records(a, b->s, 8, &sent));
    TO_OR_CONN(b)->read_bucket = 3 * CELL_MAX_NETWORK_SIZE;
    ASSERT_EQ(0, connection_handle_read(b));
    EXPECT_EQ(sent.substr(0, 3 * CELL_MAX_NETWORK_SIZE), tls_received);
    EXPECT_GT(bytes_waiting(b->s), 0);
}

/* A peer that sends cells and then goes away: the cells read in the same batch as the failure
 * are handled, and the next read reports the failure and closes the link. */
TEST_F(ConnectionRwTest, CellsBeforeAFailureAreHandledFirst)
{
    connection_t *a, *b;
    ASSERT_NO_FATAL_FAILURE(open_or_conn_pair(true, &a, &b));

    std::string sent;
    ASSERT_NO_FATAL_FAILURE(send_cells_as_separate_records(a, b->s, 5, &sent));
    connection_close_immediate(a);
    struct pollfd p = {b->s, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    ASSERT_EQ(0, connection_handle_read(b));
    EXPECT_EQ(sent, tls_received);
    EXPECT_FALSE(b->marked_for_close);

    log_capture logs;
    EXPECT_EQ(-1, connection_handle_read(b));
    EXPECT_TRUE(b->marked_for_close);
    EXPECT_FALSE(SOCKET_OK(b->s));
    EXPECT_LE(TO_OR_CONN(b)->tls_error, MOX_TLS_CLOSED);
}

/* ---- Listeners ---- */

/* A port record as the port configuration makes them. */
port_cfg_t *make_port(int type, const char *addr, int port)
{
    auto *p = static_cast<port_cfg_t *>(mox_malloc_zero(sizeof(port_cfg_t) + 1));
    p->type = type;
    p->port = port;
    EXPECT_LE(0, mox_addr_parse(&p->addr, addr));
    p->entry_cfg.isolation_flags = 0x74;
    p->entry_cfg.session_group = -1;
    p->entry_cfg.ipv4_traffic = 1;
    p->entry_cfg.cache_ipv4_answers = 1;
    p->entry_cfg.prefer_ipv6_virtaddr = 1;
    return p;
}

struct PortList {
    smartlist_t *ports = smartlist_new();
    ~PortList()
    {
        SMARTLIST_FOREACH(ports, port_cfg_t *, p, mox_free_(p));
        smartlist_free(ports);
    }
    port_cfg_t *add(int type, const char *addr, int port)
    {
        port_cfg_t *p = make_port(type, addr, port);
        smartlist_add(ports, p);
        return p;
    }
    void replace(int idx, int type, const char *addr, int port)
    {
        mox_free_(smartlist_get(ports, idx));
        smartlist_set(ports, idx, make_port(type, addr, port));
    }
};

/* The open, unmarked listeners. */
std::vector<connection_t *> open_listeners()
{
    std::vector<connection_t *> v;
    SMARTLIST_FOREACH(get_connection_array(), connection_t *, c, {
        if (connection_is_listener(c) && !c->marked_for_close)
            v.push_back(c);
    });
    return v;
}

/* Reopens against ports as a reload would: the old listeners are those open now. */
int retry(const PortList &pl, smartlist_t *new_conns, std::vector<connection_t *> *left)
{
    smartlist_t *old = smartlist_new();
    for (connection_t *c : open_listeners())
        smartlist_add(old, c);
    const int r = retry_listener_ports(old, pl.ports, new_conns, 0);
    left->clear();
    SMARTLIST_FOREACH(old, connection_t *, c, left->push_back(c));
    smartlist_free(old);
    return r;
}

TEST_F(ConnectionRwTest, AutoPortListenersAreKeptAcrossRetries)
{
    PortList pl;
    pl.add(CONN_TYPE_AP_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    log_capture logs;
    smartlist_t *new_conns = smartlist_new();
    std::vector<connection_t *> left;
    ASSERT_EQ(0, retry(pl, new_conns, &left));
    ASSERT_EQ(1, smartlist_len(new_conns));
    auto *lis = smartlist_get_as<connection_t>(new_conns, 0);
    EXPECT_EQ(CONN_TYPE_AP_LISTENER, lis->type);
    EXPECT_EQ(LISTENER_STATE_READY, lis->state);
    EXPECT_NE(0, lis->port);
    EXPECT_STREQ("127.0.0.1", lis->address);
    EXPECT_TRUE(connection_is_reading(lis));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_NET, "Opening Socks listener on 127.0.0.1:0"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_NET,
                            "Socks listener listening on port " + std::to_string(lis->port) + "."));
    /* The bound port is the one the system reports. */
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    ASSERT_EQ(0, getsockname(lis->s, reinterpret_cast<struct sockaddr *>(&sin), &len));
    EXPECT_EQ(lis->port, ntohs(sin.sin_port));

    /* Unchanged configuration: nothing opens, nothing is left over. */
    smartlist_clear(new_conns);
    ASSERT_EQ(0, retry(pl, new_conns, &left));
    EXPECT_EQ(0, smartlist_len(new_conns));
    EXPECT_TRUE(left.empty());

    /* The auto port now names the port it got: still the same listener. */
    pl.replace(0, CONN_TYPE_AP_LISTENER, "127.0.0.1", lis->port);
    ASSERT_EQ(0, retry(pl, new_conns, &left));
    EXPECT_EQ(0, smartlist_len(new_conns));
    EXPECT_TRUE(left.empty());
    smartlist_free(new_conns);
}

TEST_F(ConnectionRwTest, ChangedPortOpensFirstAndLeavesTheOldOne)
{
    PortList pl;
    pl.add(CONN_TYPE_AP_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    smartlist_t *new_conns = smartlist_new();
    std::vector<connection_t *> left;
    ASSERT_EQ(0, retry(pl, new_conns, &left));
    auto *old_lis = smartlist_get_as<connection_t>(new_conns, 0);
    smartlist_clear(new_conns);

    /* A different type on the same address does not match. */
    pl.replace(0, CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    ASSERT_EQ(0, retry(pl, new_conns, &left));
    ASSERT_EQ(1, smartlist_len(new_conns));
    EXPECT_EQ(CONN_TYPE_CONTROL_LISTENER, smartlist_get_as<connection_t>(new_conns, 0)->type);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(old_lis, left[0]);
    smartlist_free(new_conns);
}

TEST_F(ConnectionRwTest, AllListenersRetryClosesWhatIsNoLongerConfigured)
{
    PortList pl;
    pl.add(CONN_TYPE_AP_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    pl.add(CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    std::vector<connection_t *> left;
    ASSERT_EQ(0, retry(pl, nullptr, &left));
    ASSERT_EQ(2u, open_listeners().size());

    /* Nothing is configured through the options here, so both go: handed back first. */
    log_capture logs;
    smartlist_t *replaced = smartlist_new();
    ASSERT_EQ(0, retry_all_listeners(replaced, nullptr, 0));
    EXPECT_EQ(2, smartlist_len(replaced));
    EXPECT_EQ(2, logs.count(LOG_NOTICE, LD_NET, "Closing no-longer-configured "));
    SMARTLIST_FOREACH(replaced, connection_t *, c, EXPECT_FALSE(c->marked_for_close));
    smartlist_free(replaced);
    /* ...and without a list to take them, closed and marked. */
    ASSERT_EQ(0, retry_all_listeners(nullptr, nullptr, 0));
    EXPECT_TRUE(open_listeners().empty());
}

TEST_F(ConnectionRwTest, DisabledNetworkKeepsOnlyControlListeners)
{
    PortList pl;
    pl.add(CONN_TYPE_AP_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    pl.add(CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    smartlist_t *old = smartlist_new();
    smartlist_t *new_conns = smartlist_new();
    ASSERT_EQ(0, retry_listener_ports(old, pl.ports, new_conns, 1));
    ASSERT_EQ(1, smartlist_len(new_conns));
    EXPECT_EQ(CONN_TYPE_CONTROL_LISTENER, smartlist_get_as<connection_t>(new_conns, 0)->type);
    smartlist_free(old);
    smartlist_free(new_conns);
}

TEST_F(ConnectionRwTest, PortsThatCannotOpenFailButOthersStillOpen)
{
    uint16_t taken;
    const mox_socket_t other = open_tcp_listener(&taken);
    sockets.push_back(other);
    PortList pl;
    pl.add(CONN_TYPE_AP_LISTENER, "127.0.0.1", taken);
    pl.add(CONN_TYPE_DIR_LISTENER, "127.0.0.1", CFG_AUTO_PORT)->server_cfg.no_listen = 1;
    port_cfg_t *unix_port = pl.add(CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", 0);
    unix_port->is_unix_addr = 1;
    mox_addr_make_unspec(&unix_port->addr);
    pl.add(CONN_TYPE_OR_LISTENER, "127.0.0.1", CFG_AUTO_PORT);

    log_capture logs;
    smartlist_t *new_conns = smartlist_new();
    std::vector<connection_t *> left;
    EXPECT_EQ(-1, retry(pl, new_conns, &left));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, ". Is Mox already running?"));
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_BUG,
                            "Unix domain sockets not supported, yet we tried to create one."));
    /* Only the OR listener opened; the NoListen port was skipped. */
    ASSERT_EQ(1, smartlist_len(new_conns));
    EXPECT_EQ(CONN_TYPE_OR_LISTENER, smartlist_get_as<connection_t>(new_conns, 0)->type);
    smartlist_free(new_conns);
}

TEST_F(ConnectionRwTest, ListenerSettingsAndSessionGroups)
{
    PortList pl;
    pl.add(CONN_TYPE_AP_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    pl.add(CONN_TYPE_AP_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    pl.add(CONN_TYPE_AP_LISTENER, "127.0.0.1", CFG_AUTO_PORT)->entry_cfg.session_group = 3;
    pl.add(CONN_TYPE_AP_LISTENER, "127.0.0.1", CFG_AUTO_PORT)->entry_cfg.isolation_flags = 0;
    port_cfg_t *dns = pl.add(CONN_TYPE_AP_DNS_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    dns->entry_cfg.prefer_ipv6 = 1;
    const int first_group = connection_next_automatic_session_group();

    smartlist_t *new_conns = smartlist_new();
    smartlist_t *old = smartlist_new();
    ASSERT_EQ(0, retry_listener_ports(old, pl.ports, new_conns, 0));
    ASSERT_EQ(5, smartlist_len(new_conns));
    auto lis = [&](int i) {
        return TO_LISTENER_CONN(smartlist_get_as<connection_t>(new_conns, i));
    };
    /* The automatic groups count down from where they stood, one per listener needing one. */
    EXPECT_EQ(first_group, lis(0)->entry_cfg.session_group);
    EXPECT_EQ(first_group - 1, lis(1)->entry_cfg.session_group);
    EXPECT_EQ(3, lis(2)->entry_cfg.session_group);
    EXPECT_EQ(-1, lis(3)->entry_cfg.session_group);
    EXPECT_EQ(first_group - 2, lis(4)->entry_cfg.session_group);
    EXPECT_EQ(first_group - 3, connection_next_automatic_session_group());
    /* SOCKS listeners keep the configured families; others take both and prefer neither. */
    EXPECT_TRUE(lis(0)->entry_cfg.ipv4_traffic);
    EXPECT_FALSE(lis(0)->entry_cfg.ipv6_traffic);
    EXPECT_TRUE(lis(4)->entry_cfg.ipv4_traffic);
    EXPECT_TRUE(lis(4)->entry_cfg.ipv6_traffic);
    EXPECT_FALSE(lis(4)->entry_cfg.prefer_ipv6);

    /* The DNS listener is a datagram socket and is not read here. */
    connection_t *dns_lis = TO_CONN(lis(4));
    int sotype = 0;
    socklen_t len = sizeof(sotype);
    ASSERT_EQ(0, getsockopt(dns_lis->s, SOL_SOCKET, SO_TYPE, &sotype, &len));
    EXPECT_EQ(SOCK_DGRAM, sotype);
    EXPECT_FALSE(connection_is_reading(dns_lis));
    EXPECT_EQ(0, connection_handle_read(dns_lis));
    /* Stream listeners may rebind while old connections linger. */
    int reuse = 0;
    len = sizeof(reuse);
    ASSERT_EQ(0, getsockopt(TO_CONN(lis(0))->s, SOL_SOCKET, SO_REUSEADDR, &reuse, &len));
    EXPECT_NE(0, reuse);
    smartlist_free(new_conns);
    smartlist_free(old);
}

TEST_F(ConnectionRwTest, AcceptingGivesEachTypeItsFirstState)
{
    PortList pl;
    port_cfg_t *socks = pl.add(CONN_TYPE_AP_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    socks->entry_cfg.socks_prefer_no_auth = 1;
    pl.add(CONN_TYPE_DIR_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    pl.add(CONN_TYPE_CONTROL_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    pl.add(CONN_TYPE_AP_NATD_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    smartlist_t *new_conns = smartlist_new();
    smartlist_t *old = smartlist_new();
    ASSERT_EQ(0, retry_listener_ports(old, pl.ports, new_conns, 0));
    ASSERT_EQ(4, smartlist_len(new_conns));

    log_capture logs;
    struct Expect {
        int type, state, purpose;
    };
    const Expect expected[] = {
        {CONN_TYPE_AP, AP_CONN_STATE_SOCKS_WAIT, 0},
        {CONN_TYPE_DIR, DIR_CONN_STATE_SERVER_COMMAND_WAIT, DIR_PURPOSE_SERVER},
        {CONN_TYPE_CONTROL, CONTROL_CONN_STATE_NEEDAUTH, 0},
        {CONN_TYPE_AP, AP_CONN_STATE_NATD_WAIT, 0},
    };
    for (int i = 0; i < 4; ++i) {
        connection_t *lis = smartlist_get_as<connection_t>(new_conns, i);
        /* Nothing pending: nothing happens. */
        const int n_before = smartlist_len(get_connection_array());
        ASSERT_EQ(0, connection_handle_read(lis));
        ASSERT_EQ(n_before, smartlist_len(get_connection_array()));

        const mox_socket_t client = start_connect(lis->port);
        sockets.push_back(client);
        struct pollfd p = {lis->s, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000));
        ASSERT_EQ(0, connection_handle_read(lis));
        ASSERT_EQ(n_before + 1, smartlist_len(get_connection_array()));
        connection_t *c = smartlist_get_as<connection_t>(get_connection_array(), n_before);
        EXPECT_EQ(expected[i].type, c->type);
        EXPECT_EQ(expected[i].state, c->state);
        EXPECT_EQ(expected[i].purpose, (int)c->purpose);
        EXPECT_STREQ("127.0.0.1", c->address);
        EXPECT_NE(0, c->port);
        EXPECT_TRUE(connection_is_reading(c));
        assert_connection_ok(c, 0);
        if (c->type == CONN_TYPE_AP) {
            entry_connection_t *e = TO_ENTRY_CONN(c);
            EXPECT_EQ(lis->type, e->socks_request->listener_type);
            EXPECT_EQ(TO_LISTENER_CONN(lis)->entry_cfg.session_group, e->entry_cfg.session_group);
            EXPECT_EQ(i == 0, (bool)e->socks_request->socks_prefer_no_auth);
            EXPECT_EQ(i == 3, (bool)e->is_transparent_ap);
        }
    }
    EXPECT_EQ(2, logs.count(LOG_INFO, LD_NET, "New SOCKS connection opened from 127.0.0.1."));
    EXPECT_EQ(1,
              logs.count(LOG_NOTICE, LD_CONTROL, "New control connection opened from 127.0.0.1."));
    smartlist_free(new_conns);
    smartlist_free(old);
}

TEST_F(ConnectionRwTest, ConstrainedSocketsGetSmallBuffers)
{
    get_options_mutable()->ConstrainedSockets = 1;
    get_options_mutable()->ConstrainedSockSize = 4096;
    PortList pl;
    pl.add(CONN_TYPE_DIR_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    smartlist_t *new_conns = smartlist_new();
    smartlist_t *old = smartlist_new();
    ASSERT_EQ(0, retry_listener_ports(old, pl.ports, new_conns, 0));
    connection_t *lis = smartlist_get_as<connection_t>(new_conns, 0);
    sockets.push_back(start_connect(lis->port));
    struct pollfd p = {lis->s, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    ASSERT_EQ(0, connection_handle_read(lis));
    connection_t *c = smartlist_get_as<connection_t>(get_connection_array(),
                                                     smartlist_len(get_connection_array()) - 1);
    /* The kernel doubles what it is asked for, to leave room for its bookkeeping. */
    for (int opt : {SO_SNDBUF, SO_RCVBUF}) {
        int size = 0;
        socklen_t len = sizeof(size);
        ASSERT_EQ(0, getsockopt(c->s, SOL_SOCKET, opt, &size, &len));
        EXPECT_LE(size, 2 * 4096) << opt;
    }
    smartlist_free(new_conns);
    smartlist_free(old);
}

TEST_F(ConnectionRwTest, StrangePeerAddresses)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(5555);
    struct sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr.s6_addr[15] = 1;
    sin6.sin6_port = htons(5555);
    auto *sa4 = reinterpret_cast<struct sockaddr *>(&sin);
    auto *sa6 = reinterpret_cast<struct sockaddr *>(&sin6);

    log_capture logs;
    EXPECT_EQ(0, check_sockaddr(sa4, sizeof(sin), LOG_INFO));
    EXPECT_EQ(0, check_sockaddr(sa6, sizeof(sin6), LOG_INFO));
    /* The lengths are this platform's: 16 for IPv4, 28 for IPv6. */
    EXPECT_EQ(-1, check_sockaddr(sa4, sizeof(sin) + 4, LOG_INFO));
    EXPECT_EQ(-1, check_sockaddr(sa6, 24, LOG_INFO));
    EXPECT_EQ(2, logs.count(LOG_INFO, LD_NET, "Length of address not as expected"));
    sin.sin_port = 0;
    EXPECT_EQ(-1, check_sockaddr(sa4, sizeof(sin), LOG_INFO));
    sin.sin_port = htons(5555);
    sin.sin_addr.s_addr = 0;
    EXPECT_EQ(-1, check_sockaddr(sa4, sizeof(sin), LOG_INFO));
    memset(&sin6.sin6_addr, 0, sizeof(sin6.sin6_addr));
    EXPECT_EQ(-1, check_sockaddr(sa6, sizeof(sin6), LOG_INFO));
    EXPECT_EQ(3, logs.count(LOG_INFO, LD_NET, "address/port equal to zero."));
    struct sockaddr other;
    memset(&other, 0, sizeof(other));
    other.sa_family = AF_APPLETALK;
    EXPECT_EQ(-1, check_sockaddr(&other, sizeof(other), LOG_INFO));
}

TEST_F(ConnectionRwTest, RunningOutOfSocketsWarnsRarely)
{
    log_capture logs;
    /* Well past any earlier warning of this process, whatever other tests set the time to. */
    static time_t later = 0;
    if (later < approx_time())
        later = approx_time();
    later += 2 * 6 * 60 * 60;
    update_approx_time(later);
    warn_too_many_conns();
    warn_too_many_conns();
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, "Failing because we have "));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, "Please read doc/TUNING for guidance."));
}

/* A listener that cannot accept for want of sockets stops reading, so that its waiting peer does
 * not wake the loop on every turn; the peer keeps its place and is taken once a socket is free.
 * A listener that did not run out goes on reading meanwhile. */
TEST_F(ConnectionRwTest, ListenersAtTheSocketCapWaitForAFreeSocket)
{
    PortList pl;
    pl.add(CONN_TYPE_AP_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    pl.add(CONN_TYPE_DIR_LISTENER, "127.0.0.1", CFG_AUTO_PORT);
    smartlist_t *new_conns = smartlist_new();
    smartlist_t *old = smartlist_new();
    ASSERT_EQ(0, retry_listener_ports(old, pl.ports, new_conns, 0));
    connection_t *socks = smartlist_get_as<connection_t>(new_conns, 0);
    connection_t *dir = smartlist_get_as<connection_t>(new_conns, 1);
    const mox_socket_t client = start_connect(socks->port);
    sockets.push_back(client);
    struct pollfd p = {socks->s, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));

    const int saved_max = compat_socket_set_max_sockets_(get_n_open_sockets() + 1);
    ASSERT_TRUE(socket_limit_is_reached());
    const int n_before = smartlist_len(get_connection_array());
    EXPECT_EQ(0, connection_handle_read(socks));
    EXPECT_EQ(n_before, smartlist_len(get_connection_array()));
    EXPECT_FALSE(connection_is_reading(socks));
    EXPECT_TRUE(connection_is_reading(dir));
    /* A close pass while nothing was freed changes nothing. */
    close_closeable_connections();
    EXPECT_FALSE(connection_is_reading(socks));

    compat_socket_set_max_sockets_(saved_max);
    close_closeable_connections();
    EXPECT_TRUE(connection_is_reading(socks));
    EXPECT_TRUE(connection_is_reading(dir));
    EXPECT_EQ(0, connection_handle_read(socks));
    ASSERT_EQ(n_before + 1, smartlist_len(get_connection_array()));
    EXPECT_EQ(CONN_TYPE_AP, smartlist_get_as<connection_t>(get_connection_array(), n_before)->type);
    smartlist_free(new_conns);
    smartlist_free(old);
}

} // namespace
