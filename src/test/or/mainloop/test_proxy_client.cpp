/* Outgoing connections and the client side of outgoing proxies, against listeners and fake
 * proxies on loopback. */
#define CONNECTION_OUTGOING_PRIVATE
#define PROXY_CLIENT_PRIVATE
#include "or/mainloop/proxy_client.h"

#include "common/address.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/bridges.h"
#include "or/mainloop/buffers.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_rw.h"
#include "or/link/connection_or.h"
#include "or/directory/directory.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "or/config/transports.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/config/bridge_line_st.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/link/or_connection_st.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

mox_addr_t addr_of(const char *s)
{
    mox_addr_t a;
    EXPECT_NE(-1, mox_addr_parse(&a, s));
    return a;
}

/* A listening TCP socket on 127.0.0.1 and its port. */
mox_socket_t open_listener(uint16_t *port_out)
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

/* The fake interface address the address-change check sees, and how often it asked. */
mox_addr_t fake_iface;
int fake_iface_calls = 0;
int fake_interface_address(sa_family_t family, mox_addr_t *out)
{
    ++fake_iface_calls;
    if (mox_addr_family(&fake_iface) != family) {
        mox_addr_make_unspec(out);
        return -1;
    }
    mox_addr_copy(out, &fake_iface);
    return 0;
}

class OutgoingTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_test_options_once();
        connection_lists_init();
        or_options_t *o = get_options_mutable();
        o->DisableNetwork = 0;
        o->ConstrainedSockets = 0;
        o->ClientUseIPv4 = 1;
        mox_addr_make_unspec(&o->OutboundBindAddressIPv4_);
        mox_addr_make_unspec(&o->OutboundBindAddressIPv6_);
        fake_iface = addr_of("192.0.2.1");
        fake_iface_calls = 0;
        connection_set_interface_address_fn_for_testing(fake_interface_address);
    }
    void TearDown() override
    {
        or_options_t *o = get_options_mutable();
        mox_free(o->HTTPSProxy);
        mox_free(o->HTTPSProxyAuthenticator);
        mox_free(o->Socks4Proxy);
        mox_free(o->Socks5Proxy);
        mox_free(o->Socks5ProxyUsername);
        mox_free(o->Socks5ProxyPassword);
        config_free_lines(o->ClientTransportPlugin);
        o->ClientTransportPlugin = nullptr;
        for (connection_t *c : unregistered)
            connection_free(c);
        connection_free_all();
        connection_set_interface_address_fn_for_testing(nullptr);
        for (mox_socket_t s : sockets)
            (void)mox_close_socket(s);
    }

    /* An unregistered OR connection to the relay at relay:port in its proxy handshake, whose
     * socket is one end of a loopback TCP connection; the fake proxy's end is returned. */
    connection_t *make_proxied_or_conn(const char *relay, uint16_t port, mox_socket_t *proxy)
    {
        uint16_t lport;
        const mox_socket_t l = open_listener(&lport);
        mox_socket_t c = mox_open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(lport);
        EXPECT_EQ(0, connect(c, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
        *proxy = mox_accept_socket(l, nullptr, nullptr);
        (void)mox_close_socket(l);
        EXPECT_EQ(0, set_socket_nonblocking(c));
        sockets.push_back(*proxy);

        connection_t *conn = connection_new(CONN_TYPE_OR, AF_INET);
        conn->s = c;
        conn->state = OR_CONN_STATE_PROXY_HANDSHAKING;
        conn->addr = addr_of(relay);
        conn->port = port;
        conn->address = mox_strdup(relay);
        conn->proxy_state = PROXY_INFANT;
        unregistered.push_back(conn);
        return conn;
    }

    /* Sends what conn queued over its socket and returns what the fake proxy received. */
    std::string proxy_receives(connection_t *conn, mox_socket_t proxy)
    {
        size_t flushlen = buf_datalen(conn->outbuf);
        const size_t want = flushlen;
        EXPECT_EQ((int)want, flush_buf(conn->s, conn->outbuf, flushlen, &flushlen));
        std::string got;
        for (int i = 0; i < 100 && got.size() < want; ++i) {
            struct pollfd p = {proxy, POLLIN, 0};
            if (poll(&p, 1, 1000) != 1)
                break;
            char tmp[2048];
            const ssize_t n = recv(proxy, tmp, sizeof(tmp), 0);
            if (n <= 0)
                break;
            got.append(tmp, (size_t)n);
        }
        return got;
    }

    /* The fake proxy answers; conn reads it all into its inbuf. */
    void proxy_answers(connection_t *conn, mox_socket_t proxy, const std::string &reply)
    {
        ASSERT_EQ((ssize_t)reply.size(), send(proxy, reply.data(), reply.size(), 0));
        size_t have = 0;
        for (int i = 0; i < 100 && have < reply.size(); ++i) {
            struct pollfd p = {conn->s, POLLIN, 0};
            ASSERT_EQ(1, poll(&p, 1, 1000));
            int eof = 0;
            int socket_error = 0;
            const int n = read_to_buf(conn->s, 4096, conn->inbuf, &eof, &socket_error);
            ASSERT_GE(n, 0);
            have += (size_t)n;
        }
        ASSERT_EQ(reply.size(), have);
    }

    std::string outbuf_text(connection_t *conn)
    {
        std::string s(buf_datalen(conn->outbuf), '\0');
        (void)fetch_from_buf(s.data(), s.size(), conn->outbuf);
        return s;
    }

    std::vector<mox_socket_t> sockets;
    std::vector<connection_t *> unregistered;
};

std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s.push_back((char)c);
    return s;
}

/* ---- Opening outgoing connections ---- */

TEST_F(OutgoingTest, ConnectCompletesThroughTheEventLoop)
{
    uint16_t port;
    const mox_socket_t l = open_listener(&port);
    sockets.push_back(l);

    connection_t *conn = connection_new(CONN_TYPE_DIR, AF_INET);
    conn->state = DIR_CONN_STATE_CONNECTING;
    conn->purpose = DIR_PURPOSE_MIN_;
    conn->address = mox_strdup("127.0.0.1");
    conn->addr = addr_of("127.0.0.1");
    conn->port = port;
    int err = -1;
    const mox_addr_t dest = addr_of("127.0.0.1");
    const int r = connection_connect(conn, conn->address, &dest, port, &err);
    ASSERT_TRUE(r == 0 || r == 1) << r;
    EXPECT_EQ(0, err);
    EXPECT_TRUE(connection_in_array(conn));

    /* The listener has the peer; the write event then runs the completion step, whose
     * address-change check asks for the interface address. */
    mox_socket_t accepted = MOX_INVALID_SOCKET;
    for (int i = 0; i < 50 && (!SOCKET_OK(accepted) || fake_iface_calls == 0); ++i) {
        if (!SOCKET_OK(accepted)) {
            struct pollfd p = {l, POLLIN, 0};
            if (poll(&p, 1, 100) == 1)
                accepted = mox_accept_socket(l, nullptr, nullptr);
        }
        event_base_loop(mox_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
        close_closeable_connections();
    }
    ASSERT_TRUE(SOCKET_OK(accepted));
    sockets.push_back(accepted);
    EXPECT_GT(fake_iface_calls, 0);
}

/* Cells and stream data leave in whole pieces: a piece held back for the peer's delayed
 * acknowledgement would stall every stream of a link. */
TEST_F(OutgoingTest, ConnectedSocketsSendSmallPiecesAtOnce)
{
    uint16_t port;
    const mox_socket_t l = open_listener(&port);
    sockets.push_back(l);
    const mox_addr_t dest = addr_of("127.0.0.1");
    for (int type : {CONN_TYPE_OR, CONN_TYPE_EXIT, CONN_TYPE_DIR}) {
        connection_t *conn = connection_new(type, AF_INET);
        conn->address = mox_strdup("127.0.0.1");
        int err = -1;
        const int r = connection_connect(conn, conn->address, &dest, port, &err);
        ASSERT_TRUE(r == 0 || r == 1) << type;
        int nodelay = 0;
        socklen_t len = sizeof(nodelay);
        ASSERT_EQ(0, getsockopt(conn->s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len));
        EXPECT_EQ(1, nodelay) << conn_type_to_string(type);
    }
}

TEST(SocketNodelay, OnlyInternetFamiliesAreTouched)
{
    log_capture logs;
    const struct {
        int family;
        int expect;
    } cases[] = {{AF_INET, 1}, {AF_INET6, 1}, {AF_UNIX, -1}};
    for (const auto &c : cases) {
        const int s = socket(c.family, SOCK_STREAM, 0);
        if (s < 0) {
            EXPECT_EQ(AF_INET6, c.family) << "no socket of family " << c.family;
            continue;
        }
        connection_socket_set_nodelay(s, c.family);
        int nodelay = 0;
        socklen_t len = sizeof(nodelay);
        const int r = getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
        EXPECT_EQ(c.expect, r < 0 ? -1 : nodelay) << c.family;
        (void)close(s);
    }
    /* Nothing failed, so nothing was said. */
    EXPECT_EQ(0, logs.count(LOG_INFO, LD_NET, "Could not set TCP_NODELAY"));
}

TEST_F(OutgoingTest, RefusedConnectFailsOrCompletesWithOneLine)
{
    uint16_t port;
    const mox_socket_t l = open_listener(&port);
    (void)mox_close_socket(l);

    log_capture logs;
    connection_t *conn = connection_new(CONN_TYPE_DIR, AF_INET);
    conn->state = DIR_CONN_STATE_CONNECTING;
    conn->purpose = DIR_PURPOSE_MIN_;
    conn->address = mox_strdup("127.0.0.1");
    int err = 0;
    const mox_addr_t dest = addr_of("127.0.0.1");
    const int r = connection_connect(conn, conn->address, &dest, port, &err);
    if (r < 0) {
        /* Refused at once: the caller still owns the connection. */
        EXPECT_EQ(ECONNREFUSED, err);
        EXPECT_EQ(1, logs.count(LOG_INFO, LD_NET, "connect() to socket failed: "));
        EXPECT_FALSE(connection_in_array(conn));
        connection_free(conn);
        return;
    }
    struct pollfd p = {conn->s, POLLOUT, 0};
    ASSERT_EQ(1, poll(&p, 1, 5000));
    EXPECT_EQ(-1, connection_handle_write(conn, 0));
    EXPECT_EQ(1, logs.count(LOG_INFO, LD_NET, "in-progress connect failed. Removing. ("));
    EXPECT_TRUE(conn->marked_for_close);
}

TEST_F(OutgoingTest, DisabledNetworkFailsAndWarnsOnce)
{
    get_options_mutable()->DisableNetwork = 1;
    /* The warning's rate limit counts from the cached clock. */
    update_approx_time(time(nullptr));
    log_capture logs;
    const mox_addr_t dest = addr_of("127.0.0.1");
    for (int i = 0; i < 5; ++i) {
        connection_t *conn = connection_new(CONN_TYPE_DIR, AF_INET);
        conn->address = mox_strdup("127.0.0.1");
        int err = 0;
        EXPECT_EQ(-1, connection_connect(conn, conn->address, &dest, 9, &err));
        EXPECT_EQ(ENETUNREACH, err);
        EXPECT_FALSE(SOCKET_OK(conn->s));
        connection_free(conn);
    }
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_BUG, "Tried to open a socket with DisableNetwork set."));
}

TEST_F(OutgoingTest, BindAddressChoice)
{
    or_options_t *o = get_options_mutable();
    o->OutboundBindAddressIPv4_ = addr_of("192.0.2.10");
    o->OutboundBindAddressIPv6_ = addr_of("[2001:db8::10]");
    struct {
        const char *dest;
        const char *bind; /* null: nothing bound */
    } cases[] = {
        {"198.51.100.1", "192.0.2.10"},
        {"[2001:db8::1]", "2001:db8::10"},
        {"127.0.0.1", nullptr},
        {"127.3.4.5", nullptr},
        {"[::1]", nullptr},
    };
    for (const auto &c : cases) {
        const mox_addr_t dest = addr_of(c.dest);
        const mox_addr_t *b = connection_choose_bind_address(o, &dest);
        if (!c.bind) {
            EXPECT_EQ(nullptr, b) << c.dest;
        } else {
            ASSERT_NE(nullptr, b) << c.dest;
            EXPECT_STREQ(c.bind, fmt_addr(b)) << c.dest;
        }
    }
    mox_addr_make_unspec(&o->OutboundBindAddressIPv6_);
    const mox_addr_t v6 = addr_of("[2001:db8::1]");
    EXPECT_EQ(nullptr, connection_choose_bind_address(o, &v6));

    /* A real connect to loopback is not bound to the (non-local) configured address, so it
     * succeeds from 127.0.0.1. */
    uint16_t port;
    const mox_socket_t l = open_listener(&port);
    sockets.push_back(l);
    connection_t *conn = connection_new(CONN_TYPE_DIR, AF_INET);
    conn->state = DIR_CONN_STATE_CONNECTING;
    conn->purpose = DIR_PURPOSE_MIN_;
    conn->address = mox_strdup("127.0.0.1");
    int err = 0;
    const mox_addr_t dest = addr_of("127.0.0.1");
    ASSERT_GE(connection_connect(conn, conn->address, &dest, port, &err), 0);
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    ASSERT_EQ(0, getsockname(conn->s, reinterpret_cast<struct sockaddr *>(&sin), &len));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), sin.sin_addr.s_addr);
}

/* A connected loopback socket whose local address is local_ip. */
mox_socket_t connected_from(const char *local_ip, uint16_t port)
{
    mox_socket_t c = mox_open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, local_ip, &sin.sin_addr);
    EXPECT_EQ(0, bind(c, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    EXPECT_EQ(0, connect(c, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)));
    return c;
}

TEST_F(OutgoingTest, AddressChangeCheck)
{
    uint16_t port;
    const mox_socket_t l = open_listener(&port);
    sockets.push_back(l);
    log_capture logs;
    const char *changed = "Our IP address has changed.  Rotating keys...";

    const mox_socket_t a = connected_from("127.0.0.1", port);
    const mox_socket_t b = connected_from("127.0.0.1", port);
    const mox_socket_t c = connected_from("127.0.0.3", port);
    sockets.insert(sockets.end(), {a, b, c});

    /* Two connections from one local address: one entry, no notice. */
    connection_check_address_changed_for_testing(a);
    connection_check_address_changed_for_testing(b);
    EXPECT_EQ(1, connection_outgoing_addrs_count_for_testing());
    /* A new local address with the same interface address is only remembered. */
    connection_check_address_changed_for_testing(c);
    EXPECT_EQ(2, connection_outgoing_addrs_count_for_testing());
    EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_NET, changed));

    /* Seen addresses are not checked again, even though the interface moved. */
    fake_iface = addr_of("192.0.2.2");
    connection_check_address_changed_for_testing(a);
    EXPECT_EQ(0, logs.count(LOG_NOTICE, LD_NET, changed));

    /* A new local address with a moved interface: one notice, the list starts again. */
    const mox_socket_t d = connected_from("127.0.0.4", port);
    sockets.push_back(d);
    connection_check_address_changed_for_testing(d);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_NET, changed));
    EXPECT_EQ(1, connection_outgoing_addrs_count_for_testing());
    connection_check_address_changed_for_testing(a);
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_NET, changed));
    EXPECT_EQ(2, connection_outgoing_addrs_count_for_testing());
}

/* ---- Choosing the proxy ---- */

TEST_F(OutgoingTest, ProxyChoice)
{
    or_options_t *o = get_options_mutable();
    connection_t *conn = connection_new(CONN_TYPE_OR, AF_INET);
    unregistered.push_back(conn);
    conn->addr = addr_of("198.51.100.7");
    conn->port = 443;
    mox_addr_t addr;
    uint16_t port;
    int type;

    EXPECT_EQ(PROXY_TYPE_NONE, get_proxy_type());
    ASSERT_EQ(0, get_proxy_addrport(&addr, &port, &type, conn));
    EXPECT_EQ(PROXY_TYPE_NONE, type);
    EXPECT_EQ(0, port);
    EXPECT_EQ(AF_UNSPEC, mox_addr_family(&addr));

    o->Socks5Proxy = mox_strdup("127.0.0.5:1085");
    o->Socks5ProxyAddr = addr_of("127.0.0.5");
    o->Socks5ProxyPort = 1085;
    EXPECT_EQ(PROXY_SOCKS5, get_proxy_type());
    o->Socks4Proxy = mox_strdup("127.0.0.4:1084");
    o->Socks4ProxyAddr = addr_of("127.0.0.4");
    o->Socks4ProxyPort = 1084;
    EXPECT_EQ(PROXY_SOCKS4, get_proxy_type());
    o->HTTPSProxy = mox_strdup("127.0.0.3:8080");
    o->HTTPSProxyAddr = addr_of("127.0.0.3");
    o->HTTPSProxyPort = 8080;
    EXPECT_EQ(PROXY_CONNECT, get_proxy_type());
    ASSERT_EQ(0, get_proxy_addrport(&addr, &port, &type, conn));
    EXPECT_EQ(PROXY_CONNECT, type);
    EXPECT_STREQ("127.0.0.3:8080", fmt_addrport(&addr, port));

    /* A transport plugin without a transport for this relay falls through. */
    config_line_append(&o->ClientTransportPlugin, "ClientTransportPlugin",
                       "obfs exec /nonexistent");
    EXPECT_EQ(PROXY_PLUGGABLE, get_proxy_type());
    ASSERT_EQ(0, get_proxy_addrport(&addr, &port, &type, conn));
    EXPECT_EQ(PROXY_CONNECT, type);

    mox_free(o->HTTPSProxy);
    log_capture logs;
    log_failed_proxy_connection(conn);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET,
                            "The connection to the SOCKS4 proxy server at 127.0.0.4:1084 just "
                            "failed. Make sure that the proxy server is up and running."));
}

/* ---- HTTP CONNECT ---- */

TEST_F(OutgoingTest, HttpConnectWithoutAuthentication)
{
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
    ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_CONNECT));
    EXPECT_EQ(PROXY_HTTPS_WANT_CONNECT_OK, conn->proxy_state);
    EXPECT_EQ("CONNECT 198.51.100.7:443 HTTP/1.0\r\n\r\n", proxy_receives(conn, proxy));

    /* The TLS bytes behind the answer stay for the TLS handshake. */
    proxy_answers(conn, proxy, "HTTP/1.0 200 Connection established\r\nX-A: b\r\n\r\n\x16\x03\x01");
    EXPECT_EQ(1, connection_read_proxy_handshake(conn));
    EXPECT_EQ(PROXY_CONNECTED, conn->proxy_state);
    EXPECT_EQ(3u, buf_datalen(conn->inbuf));
}

TEST_F(OutgoingTest, HttpConnectWithAuthenticationNeverLogsIt)
{
    or_options_t *o = get_options_mutable();
    o->HTTPSProxy = mox_strdup("127.0.0.1:8080");
    o->HTTPSProxyAuthenticator = mox_strdup("alice:s3cret");
    log_capture logs;
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("2001:db8::7", 443, &proxy);
    ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_CONNECT));
    EXPECT_EQ("CONNECT [2001:db8::7]:443 HTTP/1.1\r\nHost: [2001:db8::7]:443\r\n"
              "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n",
              proxy_receives(conn, proxy));
    for (const auto &line : logs.lines()) {
        EXPECT_EQ(std::string::npos, line.msg.find("s3cret")) << line.msg;
        EXPECT_EQ(std::string::npos, line.msg.find("YWxpY2U6czNjcmV0")) << line.msg;
    }
}

TEST_F(OutgoingTest, HttpConnectAnswers)
{
    struct {
        const char *reply;
        int result;
        const char *warning; /* null: none expected */
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", 1, nullptr},
        {"HTTP/1.1 200\r\n\r\n", 1, nullptr},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", -1,
         "The https proxy refused to allow connection to 198.51.100.7 (status code 403, "
         "\"Forbidden\"). Closing."},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -1,
         "The https proxy sent back an unexpected status code 407 (\"Proxy Authentication "
         "Required\"). Closing."},
        {"HTTP/1.1 502\r\n\r\n", -1,
         "The https proxy sent back an unexpected status code 502 (\"[no reason given]\")."},
        {"garbage\r\n\r\n", -1,
         "Unparseable headers from proxy (connecting to '198.51.100.7'). Closing."},
    };
    for (const auto &c : cases) {
        mox_socket_t proxy;
        connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
        ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_CONNECT));
        (void)outbuf_text(conn);
        log_capture logs;
        proxy_answers(conn, proxy, c.reply);
        EXPECT_EQ(c.result, connection_read_proxy_handshake(conn)) << c.reply;
        if (c.warning)
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, c.warning)) << c.reply;
        else
            EXPECT_EQ(0, logs.count_at(LOG_WARN)) << c.reply;
    }

    /* An oversized answer. */
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
    ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_CONNECT));
    std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(60000, 'a');
    ASSERT_LE(0, write_to_buf(big.data(), big.size(), conn->inbuf));
    log_capture logs;
    EXPECT_EQ(-1, connection_read_proxy_handshake(conn));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_PROTOCOL,
                            "Your https proxy sent back an oversized response. Closing."));
}

TEST_F(OutgoingTest, HttpAnswerSplitAtEveryByte)
{
    const std::string reply = "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n";
    for (size_t cut = 0; cut < reply.size(); ++cut) {
        mox_socket_t proxy;
        connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
        ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_CONNECT));
        ASSERT_LE(0, write_to_buf(reply.data(), cut, conn->inbuf));
        EXPECT_EQ(0, connection_read_proxy_handshake(conn)) << cut;
        ASSERT_LE(0, write_to_buf(reply.data() + cut, reply.size() - cut, conn->inbuf));
        EXPECT_EQ(1, connection_read_proxy_handshake(conn)) << cut;
        EXPECT_EQ(0u, buf_datalen(conn->inbuf));
    }
}

/* ---- SOCKS 4 ---- */

TEST_F(OutgoingTest, Socks4Handshake)
{
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
    ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_SOCKS4));
    EXPECT_EQ(PROXY_SOCKS4_WANT_CONNECT_OK, conn->proxy_state);
    const std::string req = bytes({4, 1, 0x01, 0xbb, 198, 51, 100, 7, 0});
    EXPECT_EQ(SOCKS4_STANDARD_BUFFER_SIZE, req.size());
    EXPECT_EQ(req, proxy_receives(conn, proxy));
    proxy_answers(conn, proxy, bytes({0, 90, 0, 0, 0, 0, 0, 0, 0x16}));
    EXPECT_EQ(1, connection_read_proxy_handshake(conn));
    EXPECT_EQ(PROXY_CONNECTED, conn->proxy_state);
    EXPECT_EQ(1u, buf_datalen(conn->inbuf));
}

TEST_F(OutgoingTest, Socks4RefusalsAndIpv6)
{
    struct {
        int code;
        const char *text;
    } cases[] = {
        {91, "server rejected connection"},
        {92, "server cannot connect to identd on this client"},
        {93, "user id does not match identd"},
        {0, "invalid SOCKS 4 response code"},
    };
    for (const auto &c : cases) {
        mox_socket_t proxy;
        connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
        ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_SOCKS4));
        log_capture logs;
        proxy_answers(conn, proxy, bytes({0, c.code, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(-1, connection_read_proxy_handshake(conn));
        const std::string want =
            std::string("Proxy Client: unable to connect to 198.51.100.7:443 (") + escaped(c.text) +
            ")";
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, want)) << c.code;
    }

    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("2001:db8::7", 443, &proxy);
    log_capture logs;
    EXPECT_EQ(-1, connection_proxy_connect(conn, PROXY_SOCKS4));
    EXPECT_EQ(0u, buf_datalen(conn->outbuf));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, "SOCKS4 client is incompatible with IPv6"));
}

TEST_F(OutgoingTest, InvalidProxyTypeAndState)
{
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
    log_capture logs;
    EXPECT_EQ(-1, connection_proxy_connect(conn, 4));
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_BUG, "Invalid proxy protocol, 4"));
    conn->proxy_state = PROXY_CONNECTED;
    EXPECT_EQ(-1, connection_read_proxy_handshake(conn));
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_BUG, "Invalid proxy_state for reading, 8"));
    EXPECT_STREQ("???", connection_proxy_state_to_string(9));
    EXPECT_STREQ("PROXY_SOCKS5_WANT_CONNECT_OK", connection_proxy_state_to_string(7));
}

/* ---- SOCKS 5 ---- */

TEST_F(OutgoingTest, Socks5WithoutAuthentication)
{
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
    ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_SOCKS5));
    EXPECT_EQ(PROXY_SOCKS5_WANT_AUTH_METHOD_NONE, conn->proxy_state);
    EXPECT_EQ(bytes({5, 1, 0}), proxy_receives(conn, proxy));
    proxy_answers(conn, proxy, bytes({5, 0}));
    EXPECT_EQ(0, connection_read_proxy_handshake(conn));
    EXPECT_EQ(PROXY_SOCKS5_WANT_CONNECT_OK, conn->proxy_state);
    EXPECT_EQ(bytes({5, 1, 0, 1, 198, 51, 100, 7, 0x01, 0xbb}), proxy_receives(conn, proxy));
    proxy_answers(conn, proxy, bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80, 0x16}));
    EXPECT_EQ(1, connection_read_proxy_handshake(conn));
    EXPECT_EQ(PROXY_CONNECTED, conn->proxy_state);
    EXPECT_EQ(1u, buf_datalen(conn->inbuf));
}

TEST_F(OutgoingTest, Socks5WithUsernameAndPassword)
{
    or_options_t *o = get_options_mutable();
    o->Socks5ProxyUsername = mox_strdup("bob");
    o->Socks5ProxyPassword = mox_strdup("hunter22");
    log_capture logs;
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("2001:db8::7", 9001, &proxy);
    ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_SOCKS5));
    EXPECT_EQ(PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929, conn->proxy_state);
    EXPECT_EQ(bytes({5, 2, 0, 2}), proxy_receives(conn, proxy));
    proxy_answers(conn, proxy, bytes({5, 2}));
    EXPECT_EQ(0, connection_read_proxy_handshake(conn));
    EXPECT_EQ(PROXY_SOCKS5_WANT_AUTH_RFC1929_OK, conn->proxy_state);
    EXPECT_EQ(bytes({1, 3}) + "bob" + bytes({8}) + "hunter22", proxy_receives(conn, proxy));
    proxy_answers(conn, proxy, bytes({1, 0}));
    EXPECT_EQ(0, connection_read_proxy_handshake(conn));
    EXPECT_EQ(PROXY_SOCKS5_WANT_CONNECT_OK, conn->proxy_state);
    std::string connect_req = bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8});
    connect_req += std::string(11, '\0') + bytes({7, 0x23, 0x29});
    EXPECT_EQ(connect_req, proxy_receives(conn, proxy));
    proxy_answers(conn, proxy, bytes({5, 0, 0, 3, 10}) + "abcdefghij" + bytes({0, 80}));
    EXPECT_EQ(1, connection_read_proxy_handshake(conn));
    EXPECT_EQ(0u, buf_datalen(conn->inbuf));
    for (const auto &line : logs.lines())
        EXPECT_EQ(std::string::npos, line.msg.find("hunter22")) << line.msg;
}

TEST_F(OutgoingTest, Socks5WithCredentialsButNoneNeeded)
{
    or_options_t *o = get_options_mutable();
    o->Socks5ProxyUsername = mox_strdup("bob");
    o->Socks5ProxyPassword = mox_strdup("pw");
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
    ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_SOCKS5));
    (void)outbuf_text(conn);
    proxy_answers(conn, proxy, bytes({5, 0}));
    EXPECT_EQ(0, connection_read_proxy_handshake(conn));
    EXPECT_EQ(PROXY_SOCKS5_WANT_CONNECT_OK, conn->proxy_state);
}

TEST_F(OutgoingTest, Socks5Refusals)
{
    struct {
        int state;
        std::string reply;
        const char *text;
    } cases[] = {
        {PROXY_SOCKS5_WANT_AUTH_METHOD_NONE, bytes({5, 2}),
         "server doesn't support any of our available authentication methods"},
        {PROXY_SOCKS5_WANT_AUTH_METHOD_NONE, bytes({5, 0xff}),
         "server doesn't support any of our available authentication methods"},
        {PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929, bytes({5, 0xff}),
         "server doesn't support any of our available authentication methods"},
        {PROXY_SOCKS5_WANT_AUTH_RFC1929_OK, bytes({1, 1}), "authentication failed"},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}),
         "general SOCKS server failure"},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}),
         "connection not allowed by ruleset"},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
         "Network unreachable"},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}), "Host unreachable"},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "Connection refused"},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 6, 0, 1, 0, 0, 0, 0, 0, 0}), "TTL expired"},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}),
         "Command not supported"},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}),
         "Address type not supported"},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0}), "unknown reason"},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 0, 0, 2}), "invalid response to connect request"},
    };
    for (const auto &c : cases) {
        mox_socket_t proxy;
        connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
        conn->proxy_state = (unsigned)c.state;
        log_capture logs;
        proxy_answers(conn, proxy, c.reply);
        EXPECT_EQ(-1, connection_read_proxy_handshake(conn)) << c.text;
        const std::string want =
            std::string("Proxy Client: unable to connect to 198.51.100.7:443 (") + escaped(c.text) +
            ")";
        EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, want)) << c.text;
    }
}

/* Every reply the client parser accepts, with the state it is read in, its result and the bytes
 * it takes; each prefix must ask for more and leave the buffer untouched. */
TEST_F(OutgoingTest, SocksRepliesSplitAtEveryByte)
{
    std::string v6reply = bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80});
    struct {
        int state;
        std::string reply;
        int result;
        size_t left; /* bytes of a trailing 'X' left behind */
    } cases[] = {
        {PROXY_SOCKS4_WANT_CONNECT_OK, bytes({0, 90, 1, 2, 3, 4, 5, 6}), 1, 1},
        {PROXY_SOCKS5_WANT_AUTH_METHOD_NONE, bytes({5, 0}), 1, 0},
        {PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929, bytes({5, 0}), 1, 0},
        {PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929, bytes({5, 2}), 2, 0},
        {PROXY_SOCKS5_WANT_AUTH_RFC1929_OK, bytes({1, 0}), 1, 0},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}), 1, 1},
        {PROXY_SOCKS5_WANT_CONNECT_OK, v6reply, 1, 1},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 0, 0, 3, 10}) + "abcdefghij" + bytes({0, 80}), 1,
         1},
        {PROXY_SOCKS5_WANT_CONNECT_OK, bytes({5, 0, 0, 3, 0, 0, 80}), 1, 1},
    };
    for (const auto &c : cases) {
        for (size_t cut = 0; cut < c.reply.size(); ++cut) {
            buf_t *buf = buf_new();
            ASSERT_LE(0, write_to_buf(c.reply.data(), cut, buf));
            char *reason = nullptr;
            EXPECT_EQ(0, fetch_from_buf_socks_client(buf, c.state, &reason))
                << c.state << " cut " << cut;
            EXPECT_EQ(nullptr, reason);
            EXPECT_EQ(cut, buf_datalen(buf));
            buf_free(buf);
        }
        buf_t *buf = buf_new();
        ASSERT_LE(0, write_to_buf(c.reply.data(), c.reply.size(), buf));
        ASSERT_LE(0, write_to_buf("X", 1, buf));
        char *reason = nullptr;
        EXPECT_EQ(c.result, fetch_from_buf_socks_client(buf, c.state, &reason)) << c.state;
        EXPECT_EQ(nullptr, reason);
        EXPECT_EQ(c.left, buf_datalen(buf)) << c.state;
        buf_free(buf);
    }
}

/* ---- Pluggable-transport arguments as SOCKS 5 credentials ---- */

TEST_F(OutgoingTest, Socks5AuthFromTransportArguments)
{
    /* Without a bridge for the relay there are no arguments: a request for credentials is
     * then refused. */
    or_options_t *o = get_options_mutable();
    config_line_append(&o->ClientTransportPlugin, "ClientTransportPlugin",
                       "obfs exec /nonexistent");
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
    ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_SOCKS5));
    EXPECT_EQ(PROXY_SOCKS5_WANT_AUTH_METHOD_NONE, conn->proxy_state);
    conn->proxy_state = PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929;
    (void)outbuf_text(conn);
    log_capture logs;
    ASSERT_LE(0, write_to_buf("\x05\x02", 2, conn->inbuf));
    EXPECT_EQ(-1, connection_read_proxy_handshake(conn));
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_NET, "Could not create SOCKS args string."));
}

TEST_F(OutgoingTest, Socks5AuthWithoutCredentialsIsABug)
{
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
    conn->proxy_state = PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929;
    log_capture logs;
    ASSERT_LE(0, write_to_buf("\x05\x02", 2, conn->inbuf));
    EXPECT_EQ(-1, connection_read_proxy_handshake(conn));
    EXPECT_EQ(1, logs.count(LOG_ERR, LD_BUG,
                            "We entered connection_read_proxy_handshake for no reason!"));
}

TEST(ProxyClientAuthenticator, Base64WithoutLineBreaks)
{
    char *a = alloc_http_authenticator("Aladdin:open sesame");
    EXPECT_STREQ("QWxhZGRpbjpvcGVuIHNlc2FtZQ==", a);
    mox_free(a);
    const std::string longer(100, 'u');
    a = alloc_http_authenticator(longer.c_str());
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(nullptr, strchr(a, '\n'));
    EXPECT_EQ(136u, strlen(a));
    mox_free(a);
}

} // namespace

namespace
{

/* A bridge at relay:443 using transport "obfs" (SOCKS 5 at 127.0.0.9:4000) with one argument of
 * exactly len bytes ("k=" and letters). */
void add_transport_bridge(const char *relay, size_t len)
{
    bridge_line_t *bl = static_cast<bridge_line_t *>(mox_calloc(1, sizeof(bridge_line_t)));
    bl->addr = addr_of(relay);
    bl->port = 443;
    bl->transport_name = mox_strdup("obfs");
    bl->socks_args = smartlist_new();
    smartlist_add(bl->socks_args, mox_strdup(("k=" + std::string(len - 2, 'a')).c_str()));
    bridge_add_from_config(bl);
    const mox_addr_t paddr = addr_of("127.0.0.9");
    ASSERT_EQ(0, transport_add_from_config(&paddr, 4000, "obfs", PROXY_SOCKS5));
}

TEST_F(OutgoingTest, TransportArgumentsBecomeSocks5Credentials)
{
    config_line_append(&get_options_mutable()->ClientTransportPlugin, "ClientTransportPlugin",
                       "obfs exec /nonexistent");
    struct {
        size_t len;
        size_t user_len;
        size_t pass_len;
    } cases[] = {{255, 255, 1}, {300, 255, 45}, {3, 3, 1}};
    for (const auto &c : cases) {
        add_transport_bridge("198.51.100.7", c.len);
        mox_socket_t proxy;
        connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
        mox_addr_t paddr;
        uint16_t pport;
        int ptype;
        ASSERT_EQ(0, get_proxy_addrport(&paddr, &pport, &ptype, conn));
        EXPECT_EQ(PROXY_SOCKS5, ptype);
        EXPECT_STREQ("127.0.0.9:4000", fmt_addrport(&paddr, pport));

        ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_SOCKS5));
        EXPECT_EQ(bytes({5, 2, 0, 2}), proxy_receives(conn, proxy));
        log_capture logs;
        proxy_answers(conn, proxy, bytes({5, 2}));
        ASSERT_EQ(0, connection_read_proxy_handshake(conn));
        const std::string args = "k=" + std::string(c.len - 2, 'a');
        const std::string pass = c.len > 255 ? args.substr(255) : std::string(1, '\0');
        EXPECT_EQ(bytes({1, (int)c.user_len}) + args.substr(0, c.user_len) +
                      bytes({(int)c.pass_len}) + pass,
                  proxy_receives(conn, proxy))
            << c.len;
        for (const auto &line : logs.lines())
            EXPECT_EQ(std::string::npos, line.msg.find("k=aaa")) << line.msg;
        bridges_free_all();
        pt_free_all();
    }
}

TEST_F(OutgoingTest, TransportArgumentsBecomeTheSocks4UserId)
{
    config_line_append(&get_options_mutable()->ClientTransportPlugin, "ClientTransportPlugin",
                       "obfs exec /nonexistent");
    add_transport_bridge("198.51.100.7", 5);
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
    ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_SOCKS4));
    EXPECT_EQ(bytes({4, 1, 0x01, 0xbb, 198, 51, 100, 7}) + "k=aaa" + bytes({0}),
              proxy_receives(conn, proxy));
    bridges_free_all();
    pt_free_all();
}

TEST_F(OutgoingTest, OverlongTransportArgumentsAreRefused)
{
    config_line_append(&get_options_mutable()->ClientTransportPlugin, "ClientTransportPlugin",
                       "obfs exec /nonexistent");
    add_transport_bridge("198.51.100.7", 511);
    mox_socket_t proxy;
    connection_t *conn = make_proxied_or_conn("198.51.100.7", 443, &proxy);
    ASSERT_EQ(0, connection_proxy_connect(conn, PROXY_SOCKS5));
    (void)outbuf_text(conn);
    ASSERT_LE(0, write_to_buf("\x05\x02", 2, conn->inbuf));
    EXPECT_EQ(-1, connection_read_proxy_handshake(conn));
    EXPECT_EQ(0u, buf_datalen(conn->outbuf));
    bridges_free_all();
    pt_free_all();
}

/* ---- Real proxies ---- */

/* The handshakes against real proxy programs, which test_real_proxies.sh starts on loopback and
 * describes in MOX_REAL_PROXY_CASES, one case a line:
 *   label|http, socks4 or socks5|proxy port|user|password|target port|"ok" or the expected warning
 * (user and password are the HTTP basic credentials for http). The target answers every
 * connection at once with MOX_REAL_PROXY_GREETING, so those bytes follow the proxy's reply. */
struct RealProxyCase {
    std::string label, type, user, pass, expect;
    uint16_t proxy_port = 0, target_port = 0;
};

std::vector<RealProxyCase> real_proxy_cases(const char *spec)
{
    std::vector<RealProxyCase> cases;
    smartlist_t *lines = smartlist_new();
    smartlist_split_string(lines, spec, "\n", SPLIT_SKIP_EMPTY, 0);
    SMARTLIST_FOREACH_BEGIN(lines, char *, line)
    {
        smartlist_t *f = smartlist_new();
        smartlist_split_string(f, line, "|", 0, 0);
        if (smartlist_len(f) == 7) {
            RealProxyCase c;
            c.label = smartlist_get_as<char>(f, 0);
            c.type = smartlist_get_as<char>(f, 1);
            c.proxy_port = (uint16_t)atoi(smartlist_get_as<char>(f, 2));
            c.user = smartlist_get_as<char>(f, 3);
            c.pass = smartlist_get_as<char>(f, 4);
            c.target_port = (uint16_t)atoi(smartlist_get_as<char>(f, 5));
            c.expect = smartlist_get_as<char>(f, 6);
            cases.push_back(c);
        } else {
            ADD_FAILURE() << "bad case line: " << line;
        }
        SMARTLIST_FOREACH(f, char *, x, mox_free_(x));
        smartlist_free(f);
        mox_free(line);
    }
    SMARTLIST_FOREACH_END(line);
    smartlist_free(lines);
    return cases;
}

TEST_F(OutgoingTest, HandshakesThroughRealProxies)
{
    const char *spec = getenv("MOX_REAL_PROXY_CASES");
    const char *greeting = getenv("MOX_REAL_PROXY_GREETING");
    if (!spec || !greeting)
        GTEST_SKIP() << "run by test_real_proxies.sh, which starts the proxies";
    const std::vector<RealProxyCase> cases = real_proxy_cases(spec);
    ASSERT_FALSE(cases.empty());
    const mox_addr_t loopback = addr_of("127.0.0.1");

    for (const RealProxyCase &c : cases) {
        SCOPED_TRACE(c.label);
        or_options_t *o = get_options_mutable();
        mox_free(o->HTTPSProxyAuthenticator);
        mox_free(o->Socks5ProxyUsername);
        mox_free(o->Socks5ProxyPassword);
        o->HTTPSProxyAuthenticator = o->Socks5ProxyUsername = o->Socks5ProxyPassword = nullptr;
        int type = PROXY_CONNECT;
        if (c.type == "http") {
            if (!c.user.empty())
                o->HTTPSProxyAuthenticator = mox_strdup((c.user + ":" + c.pass).c_str());
        } else if (c.type == "socks4") {
            type = PROXY_SOCKS4;
        } else {
            ASSERT_EQ(c.type, "socks5");
            type = PROXY_SOCKS5;
            if (!c.user.empty()) {
                o->Socks5ProxyUsername = mox_strdup(c.user.c_str());
                o->Socks5ProxyPassword = mox_strdup(c.pass.c_str());
            }
        }

        /* The connection goes to the proxy; its own address and port are the relay's. */
        connection_t *conn = connection_new(CONN_TYPE_OR, AF_INET);
        conn->state = OR_CONN_STATE_CONNECTING;
        conn->addr = loopback;
        conn->port = c.target_port;
        conn->address = mox_strdup("127.0.0.1");
        conn->proxy_state = PROXY_INFANT;
        int err = 0;
        const int r = connection_connect(conn, conn->address, &loopback, c.proxy_port, &err);
        ASSERT_GE(r, 0) << "connect to the proxy: " << err;
        struct pollfd pw = {conn->s, POLLOUT, 0};
        ASSERT_EQ(1, poll(&pw, 1, 5000));
        int so_error = 0;
        socklen_t len = sizeof(so_error);
        ASSERT_EQ(0, getsockopt(conn->s, SOL_SOCKET, SO_ERROR, &so_error, &len));
        ASSERT_EQ(0, so_error);

        conn->state = OR_CONN_STATE_PROXY_HANDSHAKING;
        log_capture logs;
        ASSERT_EQ(0, connection_proxy_connect(conn, type));
        int result = 0, eof = 0;
        for (int round = 0; round < 100 && result == 0 && !eof; ++round) {
            const size_t queued = buf_datalen(conn->outbuf);
            size_t flushlen = queued;
            if (queued) {
                ASSERT_EQ((int)queued, flush_buf(conn->s, conn->outbuf, queued, &flushlen));
            }
            struct pollfd pr = {conn->s, POLLIN, 0};
            if (poll(&pr, 1, 100) != 1)
                continue;
            int socket_error = 0;
            ASSERT_GE(read_to_buf(conn->s, 4096, conn->inbuf, &eof, &socket_error), 0);
            result = connection_read_proxy_handshake(conn);
        }

        if (c.expect == "ok") {
            ASSERT_EQ(1, result);
            EXPECT_EQ(PROXY_CONNECTED, conn->proxy_state);
            /* Exactly the relay's first bytes are left, whether they came with the reply or
             * after it. */
            const size_t want = strlen(greeting);
            for (int i = 0; i < 50 && buf_datalen(conn->inbuf) < want && !eof; ++i) {
                struct pollfd pr = {conn->s, POLLIN, 0};
                if (poll(&pr, 1, 100) == 1) {
                    int socket_error = 0;
                    ASSERT_GE(read_to_buf(conn->s, 4096, conn->inbuf, &eof, &socket_error), 0);
                }
            }
            std::string left(buf_datalen(conn->inbuf), '\0');
            peek_from_buf(left.data(), left.size(), conn->inbuf);
            EXPECT_EQ(greeting, left);
            EXPECT_EQ(1, logs.count(LOG_INFO, LD_ALL_DOMAINS, "Proxy Client: connection to"));
        } else {
            EXPECT_EQ(-1, result) << "eof " << eof;
            EXPECT_EQ(1, logs.count(LOG_WARN, LD_ALL_DOMAINS, c.expect))
                << "no warning containing: " << c.expect;
        }
        /* No channel was ever made for it, so it is closed directly. */
        connection_close_immediate(conn);
        connection_mark_for_close_internal(conn);
        close_closeable_connections();
    }
}

} // namespace
