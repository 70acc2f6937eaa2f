/* A SOCKS listener end to end: real loopback clients speak SOCKS 4, 4a, 5 and HTTP to a listener
 * opened from a port record, and ask for what the client refuses by itself (private addresses,
 * ".exit" names, port 0), so every request gets its well-formed refusal at once. With MOX_SOCKS_SERVE_PORT_FILE set, the Serve test instead keeps such a listener
 * open for outside clients (the curl integration test) for a bounded time. */
#define CONNECTION_LISTENER_PRIVATE
#define MAIN_LOOP_PRIVATE
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_listener.h"
#include "common/address.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "or/relay/router.h"
#include "support/log_capture.h"
#include "support/test_options.h"
#include "or/config/or_options_st.h"
#include "or/config/port_cfg_st.h"
#include "or/mainloop/connection_st.h"

#include <gtest/gtest.h>

#include <event2/event.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

/* The shared options record, with the warnings about unsafe SOCKS requests on. */
void install_options()
{
    install_test_options_once();
    get_options_mutable()->WarnUnsafeSocks = 1;
}

/* Opens a SOCKS listener on 127.0.0.1 with a port the system picks, from a port record as the
 * port configuration makes it. The listener, owned by the connection array. */
connection_t *open_socks_listener()
{
    auto *port = static_cast<port_cfg_t *>(mox_malloc_zero(sizeof(port_cfg_t) + 1));
    port->type = CONN_TYPE_AP_LISTENER;
    port->port = CFG_AUTO_PORT;
    EXPECT_EQ(AF_INET, mox_addr_parse(&port->addr, "127.0.0.1"));
    port->entry_cfg.isolation_flags = 0x74;
    port->entry_cfg.session_group = -1;
    port->entry_cfg.ipv4_traffic = 1;
    smartlist_t *ports = smartlist_new();
    smartlist_add(ports, port);
    smartlist_t *old = smartlist_new();
    smartlist_t *new_conns = smartlist_new();
    connection_t *lis = nullptr;
    if (retry_listener_ports(old, ports, new_conns, 0) == 0 && smartlist_len(new_conns) == 1)
        lis = smartlist_get_as<connection_t>(new_conns, 0);
    smartlist_free(new_conns);
    smartlist_free(old);
    smartlist_free(ports);
    mox_free_(port);
    return lis;
}

class SocksListenerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        install_options();
        connection_lists_init();
        connection_bucket_init();
        listener = open_socks_listener();
        ASSERT_NE(nullptr, listener);
    }
    void TearDown() override
    {
        if (SOCKET_OK(client))
            (void)close(client);
        connection_free_all();
    }

    void connect_client()
    {
        client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(client, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(listener->port);
        const int r = connect(client, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
        struct pollfd p = {client, POLLOUT, 0};
        ASSERT_EQ(1, poll(&p, 1, 5000));
    }

    void send_bytes(const std::string &bytes)
    {
        ASSERT_EQ((ssize_t)bytes.size(), send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    }

    /* Runs the loop's ready events and collects what the client receives, until want bytes
     * arrived (0: until the server closes). Bounded by rounds of at most 10 ms each. */
    std::string exchange(size_t want, bool *closed, int rounds = 500)
    {
        std::string got;
        *closed = false;
        for (int i = 0; i < rounds; ++i) {
            (void)event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
            char buf[4096];
            ssize_t n;
            while ((n = recv(client, buf, sizeof(buf), 0)) > 0)
                got.append(buf, (size_t)n);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                *closed = n == 0;
                break;
            }
            if (want && got.size() >= want)
                break;
            struct pollfd p = {client, POLLIN, 0};
            (void)poll(&p, 1, 10);
        }
        return got;
    }

    /* Only the listener is left: every client connection was closed and freed. */
    void expect_only_listener()
    {
        bool closed;
        (void)exchange(0, &closed);
        EXPECT_EQ(1, smartlist_len(get_connection_array()));
        EXPECT_EQ(0, smartlist_len(get_active_linked_connection_list()));
    }

    connection_t *listener = nullptr;
    int client = -1;
};

std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b)
        s.push_back((char)c);
    return s;
}

TEST_F(SocksListenerTest, Socks4WithAnAddressIsRefused)
{
    connect_client();
    send_bytes(bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string("someone", 8));
    bool closed;
    const std::string reply = exchange(0, &closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ(8u, reply.size());
    EXPECT_EQ(0, reply[0]);
    EXPECT_EQ(91, (unsigned char)reply[1]);
    expect_only_listener();
}

TEST_F(SocksListenerTest, Socks4aWithAHostNameIsRefused)
{
    log_capture logs;
    connect_client();
    /* The host name arrives in a second piece. */
    send_bytes(bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "example.");
    bool closed;
    /* Nothing is due yet: a few rounds show the server waits. */
    EXPECT_EQ("", exchange(1, &closed, 20));
    EXPECT_FALSE(closed);
    send_bytes(std::string("exit", 5));
    const std::string reply = exchange(0, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(bytes({0, 91, 0, 0, 0, 0, 0, 0}), reply);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_APP, "notation is disabled"));
    expect_only_listener();
}

TEST_F(SocksListenerTest, Socks5WithAnAddressIsRefused)
{
    connect_client();
    send_bytes(bytes({5, 1, 0}));
    bool closed;
    EXPECT_EQ(bytes({5, 0}), exchange(2, &closed));
    send_bytes(bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80}));
    const std::string reply = exchange(0, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), reply);
    expect_only_listener();
}

TEST_F(SocksListenerTest, Socks5WithPasswordAndHostName)
{
    log_capture logs;
    connect_client();
    /* Both methods offered: the password method wins unless the port prefers none. */
    send_bytes(bytes({5, 2, 0, 2}));
    bool closed;
    EXPECT_EQ(bytes({5, 2}), exchange(2, &closed));
    send_bytes(bytes({1, 4}) + "user" + bytes({6}) + "s3cret");
    EXPECT_EQ(bytes({1, 0}), exchange(2, &closed));
    send_bytes(bytes({5, 1, 0, 3, 15}) + "example.invalid" + bytes({0, 0}));
    const std::string reply = exchange(0, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), reply);
    EXPECT_EQ(1, logs.count(LOG_DEBUG, LD_APP, "socks5: Accepted username/password"));
    EXPECT_EQ(1, logs.count(LOG_NOTICE, LD_APP, "asked to connect to port 0. Refusing."));
    /* The password never reaches a log line. */
    for (const auto &l : logs.lines())
        EXPECT_EQ(std::string::npos, l.msg.find("s3cret")) << l.msg;
    expect_only_listener();
}

TEST_F(SocksListenerTest, AcceptedSocketsSendSmallPiecesAtOnce)
{
    connect_client();
    send_bytes(bytes({5, 1, 0}));
    bool closed;
    EXPECT_EQ(bytes({5, 0}), exchange(2, &closed));
    int checked = 0;
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, c)
    {
        if (c->type != CONN_TYPE_AP)
            continue;
        int nodelay = 0;
        socklen_t len = sizeof(nodelay);
        ASSERT_EQ(0, getsockopt(c->s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len));
        EXPECT_EQ(1, nodelay);
        ++checked;
    }
    SMARTLIST_FOREACH_END(c);
    EXPECT_EQ(1, checked);
}

TEST_F(SocksListenerTest, BrowsersGetTheHtmlPage)
{
    connect_client();
    send_bytes("GET http://example.invalid/ HTTP/1.1\r\nHost: example.invalid\r\n\r\n");
    bool closed;
    const std::string reply = exchange(0, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(0u, reply.find("HTTP/1.0 501 Mox is not an HTTP Proxy\r\n"));
    EXPECT_GT(reply.size(), 512u);
    EXPECT_NE(std::string::npos, reply.find("</html>"));
    expect_only_listener();
}

TEST_F(SocksListenerTest, UnknownProtocolIsClosedWithoutAReply)
{
    log_capture logs;
    connect_client();
    send_bytes(bytes({0x16, 3, 1, 0, 5}));
    bool closed;
    EXPECT_EQ("", exchange(0, &closed));
    EXPECT_TRUE(closed);
    EXPECT_EQ(1, logs.count(LOG_WARN, LD_APP, "Fetching socks handshake failed. Closing."));
    expect_only_listener();
}

TEST_F(SocksListenerTest, ClientThatLeavesEarlyIsFreed)
{
    connect_client();
    send_bytes(bytes({5}));
    bool closed;
    EXPECT_EQ("", exchange(1, &closed, 20));
    EXPECT_EQ(2, smartlist_len(get_connection_array()));
    (void)close(client);
    client = -1;
    for (int i = 0; i < 200 && smartlist_len(get_connection_array()) > 1; ++i) {
        (void)event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
        struct pollfd p = {listener->s, POLLIN, 0};
        (void)poll(&p, 1, 5);
    }
    EXPECT_EQ(1, smartlist_len(get_connection_array()));
}

/* Ends the current run of the loop so that the serving loop can look at its deadline. */
void serve_tick(periodic_timer_t *, void *)
{
    (void)event_base_loopexit(mox_libevent_get_base(), nullptr);
}

TEST(SocksListenerServe, Serve)
{
    const char *port_file = getenv("MOX_SOCKS_SERVE_PORT_FILE");
    if (!port_file || !*port_file)
        GTEST_SKIP() << "serves outside clients only when MOX_SOCKS_SERVE_PORT_FILE is set";
    long seconds = 60;
    if (const char *s = getenv("MOX_SOCKS_SERVE_SECONDS"))
        seconds = strtol(s, nullptr, 10);
    if (seconds <= 0 || seconds > 300)
        seconds = 60;

    install_options();
    log_severity_list_t all;
    set_log_severity_config(LOG_DEBUG, LOG_ERR, &all);
    add_stream_log(&all, "<stderr>", STDERR_FILENO);
    connection_lists_init();
    connection_bucket_init();
    connection_t *lis = open_socks_listener();
    ASSERT_NE(nullptr, lis);

    /* Written whole under another name first, so a reader never sees half a number. */
    const std::string tmp = std::string(port_file) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fprintf(f, "%u\n", (unsigned)lis->port);
    ASSERT_EQ(0, fclose(f));
    ASSERT_EQ(0, rename(tmp.c_str(), port_file));

    const struct timeval tick = {0, 200000};
    periodic_timer_t *timer =
        periodic_timer_new(mox_libevent_get_base(), &tick, serve_tick, nullptr);
    ASSERT_NE(nullptr, timer);
    const time_t deadline = time(nullptr) + seconds;
    while (time(nullptr) < deadline)
        ASSERT_LE(0, run_main_loop_once());
    periodic_timer_free(timer);
    connection_free_all();
}

} // namespace
