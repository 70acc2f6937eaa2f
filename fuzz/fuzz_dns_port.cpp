/* Sends each input as one datagram to a DNS port on 127.0.0.1, lets the event loop hand it over,
 * then closes whatever streams the queries became. Every query is answered at most once, and
 * only as a response that carries the query's id, and no stream outlives its close. Inputs
 * longer than a datagram the port reads are cut. */
#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/listener_connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/dnsserv.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"

#include <event2/event.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

/* The largest datagram the port reads in one piece. */
constexpr size_t MAX_QUERY = 1500;

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "dns port: %s\n", what);
        abort();
    }
}

int udp_on_loopback(uint16_t *port)
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    check(s >= 0, "socket");
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(bind(s, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0, "bind");
    socklen_t len = sizeof(sin);
    check(getsockname(s, reinterpret_cast<struct sockaddr *>(&sin), &len) == 0, "getsockname");
    *port = ntohs(sin.sin_port);
    return s;
}

struct setup {
    int client = -1;
    uint16_t server_port = 0;
};

setup &setup_once()
{
    static setup s;
    static bool done = false;
    if (done)
        return s;
    done = true;
    /* Logging on, with no targets: the port's lines go nowhere. */
    init_logging(1);
    check(crypto_early_init() == 0, "crypto set-up");
    mox_libevent_cfg cfg = {1, 1, 100};
    mox_libevent_initialize(&cfg);
    or_options_t *o = options_new();
    options_init(o);
    o->command = CMD_VERIFY_CONFIG;
    o->DataDirectory = mox_strdup("/nonexistent/mox-fuzz-dns-port");
    char *msg = nullptr;
    check(set_options(o, &msg) == 0, "cannot install options");
    addressmap_init();

    uint16_t client_port = 0;
    s.client = udp_on_loopback(&client_port);
    listener_connection_t *listener = listener_connection_new(CONN_TYPE_AP_DNS_LISTENER, AF_INET);
    connection_t *conn = listener;
    conn->s = udp_on_loopback(&s.server_port);
    mox_addr_from_ipv4h(&conn->addr, 0x7f000001);
    conn->port = s.server_port;
    dnsserv_configure_listener(conn);
    check(listener->dns_server_port != nullptr, "no server port");
    return s;
}

/* Closes every stream a query became; closing answers the queries still held. */
void close_dns_streams()
{
    for (connection_t *c : smartlist_items<connection_t>(get_connection_array())) {
        if (c->type != CONN_TYPE_AP || !TO_EDGE_CONN(c)->is_dns_request)
            continue;
        if (!c->marked_for_close)
            connection_mark_unattached_ap(TO_ENTRY_CONN(c), END_STREAM_REASON_TIMEOUT);
    }
    close_closeable_connections();
}

/* Runs the event loop a bounded number of turns; the number of replies that reached the
 * client, each checked against the query's id. */
int collect_replies(const setup &s, const uint8_t *query, size_t len, int turns)
{
    int replies = 0;
    for (int i = 0; i < turns; ++i) {
        event_base_loop(mox_libevent_get_base(), EVLOOP_NONBLOCK);
        struct pollfd p = {s.client, POLLIN, 0};
        if (poll(&p, 1, 1) != 1)
            continue;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = recv(s.client, buf, sizeof(buf), 0)) > 0) {
            ++replies;
            check(n >= 12, "a reply shorter than a header");
            check(len >= 12, "a reply to a query shorter than a header");
            check(buf[0] == query[0] && buf[1] == query[1], "a reply with another id");
            check(buf[2] & 0x80, "a reply not marked as a response");
        }
    }
    return replies;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup &s = setup_once();
    if (size > MAX_QUERY)
        size = MAX_QUERY;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(s.server_port);
    const ssize_t sent = sendto(s.client, data, size, 0, reinterpret_cast<struct sockaddr *>(&to),
                                sizeof(to));
    check(sent == (ssize_t)size, "sendto");

    int replies = collect_replies(s, data, size, 4);
    close_dns_streams();
    replies += collect_replies(s, data, size, 4);
    check(replies <= 1, "more than one reply to one query");
    check(smartlist_len(get_connection_array()) == 0, "a stream outlived its close");
    return 0;
}
