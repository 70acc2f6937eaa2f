#include "or/stream/dnsserv.h"

#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <event2/util.h>

#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

#include "common/address.h"
#include "common/compat_socket.h"
#include "common/compat_libevent.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/port_cfg_st.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/listener_connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/policies.h"
#include "or/or.h"
#include "or/stream/connection_ap.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/connection_ap_reply.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

/* Answers below this are held this long anyway, so that resolvers do not hammer us. */
static constexpr int DNSSERV_MIN_TTL = 60;
/* The reply flag that says recursion is available (the library's name for it is misleading). */
static constexpr int DNS_FLAG_RECURSION_AVAILABLE = 0x80;
/* The printable source of a resolve asked for over a local control socket. */
static const char CONTROL_LOCAL_SOURCE[] = "(Mox_internal)";

/* The DNS server library reads a datagram shorter than a DNS header as a request it never
 * allocated and crashes; the kernel drops such datagrams before the library sees any. The
 * filter sees the UDP header too. */
static constexpr uint32_t DNS_HEADER_LEN = 12;
static constexpr uint32_t UDP_HEADER_LEN = 8;

/* 0, or -1 when the socket could not be given the filter. */
static int dns_drop_short_datagrams(int fd)
{
    static struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, UDP_HEADER_LEN + DNS_HEADER_LEN, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof(code) / sizeof(code[0])), code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof(prog));
}

void dnsserv_configure_listener(connection_t *conn)
{
    mox_assert(conn);
    mox_assert(conn->type == CONN_TYPE_AP_DNS_LISTENER);
    mox_assert(SOCKET_OK(conn->s));
    listener_connection_t *listener = TO_LISTENER_CONN(conn);

    /* The library closes the socket it was given when the server port is freed, which may be
     * after the listener itself closed its socket (a query still held by a stream keeps the
     * port alive): it gets a descriptor of its own so that it never closes ours. */
    if (dns_drop_short_datagrams(conn->s) < 0) {
        log_warn(LD_APP, "Not answering DNS requests on %s: couldn't filter its socket: %s",
                 fmt_addrport(&conn->addr, conn->port), strerror(errno));
        return;
    }
    const evutil_socket_t fd = dup(conn->s);
    if (fd < 0 || evutil_make_socket_nonblocking(fd) < 0 ||
        evutil_make_socket_closeonexec(fd) < 0) {
        log_warn(LD_APP, "Couldn't set up the DNS server port on %s: %s",
                 fmt_addrport(&conn->addr, conn->port), strerror(errno));
        if (fd >= 0)
            close(fd);
        return;
    }
    listener->dns_server_port = evdns_add_server_port_with_base(
        mox_libevent_get_base(), fd, 0, evdns_server_callback, listener);
    if (!listener->dns_server_port) {
        log_warn(LD_APP, "Couldn't set up the DNS server port on %s.",
                 fmt_addrport(&conn->addr, conn->port));
        close(fd);
        return;
    }
    if (!mox_addr_is_loopback(&conn->addr))
        log_warn(LD_CONFIG,
                 "Your DNSPort listens on %s, which is not a loopback address: programs on other "
                 "machines can use it to resolve names through the network. Please make sure "
                 "this is what you wanted.",
                 fmt_addrport(&conn->addr, conn->port));
}

void dnsserv_close_listener(connection_t *conn)
{
    mox_assert(conn);
    mox_assert(conn->type == CONN_TYPE_AP_DNS_LISTENER);
    listener_connection_t *listener = TO_LISTENER_CONN(conn);
    if (listener->dns_server_port) {
        evdns_close_server_port(listener->dns_server_port);
        listener->dns_server_port = nullptr;
    }
}

/* A new internal resolve stream in AP_CONN_STATE_RESOLVE_WAIT, not yet registered. */
static entry_connection_t *dns_stream_new(void)
{
    entry_connection_t *entry_conn = entry_connection_new(CONN_TYPE_AP, AF_INET);
    connection_t *conn = ENTRY_TO_CONN(entry_conn);
    if (conn->state == AP_CONN_STATE_CIRCUIT_WAIT) {
        log_warn(LD_BUG, "At %s:%d: %p was unexpectedly in circuit_wait.", __FILE__, __LINE__,
                 (void *)entry_conn);
        connection_ap_mark_as_non_pending_circuit(entry_conn);
    }
    conn->state = AP_CONN_STATE_RESOLVE_WAIT;
    ENTRY_TO_EDGE_CONN(entry_conn)->is_dns_request = 1;
    return entry_conn;
}

/* Registers a resolve stream and hands it to the stream decision; the decision closes (and so
 * answers) the streams it refuses. -1 when it could not be registered; nothing was freed. */
static int dns_stream_launch(entry_connection_t *entry_conn, const char *failure)
{
    if (connection_add_impl(ENTRY_TO_CONN(entry_conn), 0) < 0) {
        log_warn(LD_APP, "%s", failure);
        return -1;
    }
    socks_request_t *req = entry_conn->socks_request;
    (void)control_event_stream_status(entry_conn, STREAM_EVENT_NEW_RESOLVE, 0);
    log_info(LD_APP, "Passing request for %s to rewrite_and_attach.",
             escaped_safe_str_client(req->address));
    /* A refused stream has been closed and answered by the decision itself. */
    (void)connection_ap_rewrite_and_attach_if_allowed(entry_conn, nullptr, nullptr);
    log_info(LD_APP, "Passed request for %s to rewrite_and_attach_if_allowed.",
             escaped_safe_str_client(req->address));
    return 0;
}

/* The requester of a query, or a response code when it cannot be told. */
static int dns_requester(evdns_server_request *req, mox_addr_t *addr, uint16_t *port)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    if (evdns_server_request_get_requesting_addr(req, reinterpret_cast<struct sockaddr *>(&ss),
                                                 (int)sizeof(ss)) < 0) {
        log_warn(LD_APP, "Couldn't get requesting address.");
        return DNS_ERR_SERVERFAILED;
    }
    if (mox_addr_from_sockaddr(addr, reinterpret_cast<struct sockaddr *>(&ss), port) < 0 ||
        (mox_addr_family(addr) != AF_INET && mox_addr_family(addr) != AF_INET6)) {
        log_warn(LD_APP, "Requesting address wasn't recognized.");
        return DNS_ERR_SERVERFAILED;
    }
    return DNS_ERR_NONE;
}

/* The first question this port answers, or null with a log line saying why. */
static const evdns_server_question *dns_pick_question(const evdns_server_request *req)
{
    if (req->nquestions > 1)
        log_info(LD_APP, "Got a DNS request with more than one question; I only handle one "
                         "question at a time for now.  Skipping the extras.");
    for (int i = 0; i < req->nquestions; ++i) {
        const evdns_server_question *q = req->questions[i];
        if (q->dns_question_class != EVDNS_CLASS_INET)
            continue;
        if (q->type == EVDNS_TYPE_A || q->type == EVDNS_TYPE_AAAA || q->type == EVDNS_TYPE_PTR)
            return q;
    }
    log_info(LD_APP, "None of the questions we got were ones we're willing to support. Sending "
                     "NOTIMPL.");
    return nullptr;
}

/* Fills a new DNS-port stream from its query and its requester. */
static void dns_stream_fill(entry_connection_t *entry_conn, const evdns_server_question *q,
                            const listener_connection_t *listener, const mox_addr_t *addr,
                            uint16_t port)
{
    connection_t *conn = ENTRY_TO_CONN(entry_conn);
    mox_addr_copy(&conn->addr, addr);
    conn->port = port;
    char text[MOX_ADDR_BUF_LEN];
    conn->address = mox_strdup(mox_addr_to_str(text, addr, sizeof(text), 0) ? text : "???");

    socks_request_t *req = entry_conn->socks_request;
    entry_port_cfg_t *cfg = &entry_conn->entry_cfg;
    if (q->type == EVDNS_TYPE_PTR) {
        req->command = SOCKS_CMD_RESOLVE_PTR;
    } else {
        const bool v6 = q->type == EVDNS_TYPE_AAAA;
        req->command = SOCKS_CMD_RESOLVE;
        cfg->ipv4_traffic = !v6;
        cfg->ipv6_traffic = v6;
        cfg->prefer_ipv6 = v6;
    }
    strlcpy(req->address, q->name, sizeof(req->address));
    req->listener_type = CONN_TYPE_AP_DNS_LISTENER;
    cfg->isolation_flags = listener->entry_cfg.isolation_flags;
    cfg->session_group = listener->entry_cfg.session_group;
    entry_conn->nym_epoch = get_signewnym_epoch();
}

void evdns_server_callback(evdns_server_request *req, void *data_)
{
    const listener_connection_t *listener = static_cast<const listener_connection_t *>(data_);
    log_info(LD_APP, "Got a new DNS request!");
    req->flags |= DNS_FLAG_RECURSION_AVAILABLE;

    mox_addr_t addr;
    uint16_t port = 0;
    const int err = dns_requester(req, &addr, &port);
    if (err != DNS_ERR_NONE) {
        evdns_server_request_respond(req, err);
        return;
    }
    if (!socks_policy_permits_address(&addr)) {
        log_warn(LD_APP, "Rejecting DNS request from disallowed IP.");
        evdns_server_request_respond(req, DNS_ERR_REFUSED);
        return;
    }
    if (req->nquestions <= 0) {
        log_info(LD_APP, "No questions in DNS request; sending back nil reply.");
        evdns_server_request_respond(req, DNS_ERR_NONE);
        return;
    }
    const evdns_server_question *q = dns_pick_question(req);
    if (!q) {
        evdns_server_request_respond(req, DNS_ERR_NOTIMPL);
        return;
    }
    if (strlen(q->name) >= MAX_SOCKS_ADDR_LEN) {
        evdns_server_request_respond(req, DNS_ERR_FORMAT);
        return;
    }

    entry_connection_t *entry_conn = dns_stream_new();
    dns_stream_fill(entry_conn, q, listener, &addr, port);
    entry_conn->dns_server_request = req;
    if (dns_stream_launch(entry_conn, "Couldn't register dummy connection for DNS request") < 0) {
        entry_conn->dns_server_request = nullptr;
        evdns_server_request_respond(req, DNS_ERR_SERVERFAILED);
        connection_free(ENTRY_TO_CONN(entry_conn));
    }
}

int dnsserv_launch_request(const char *name, int reverse, control_connection_t *control_conn)
{
    mox_assert(name);
    mox_assert(control_conn);
    const connection_t *ctl = control_conn;
    entry_connection_t *entry_conn = dns_stream_new();
    connection_t *conn = ENTRY_TO_CONN(entry_conn);
    mox_addr_copy(&conn->addr, &ctl->addr);
    if (ctl->socket_family == AF_UNIX) {
        conn->port = 0;
        conn->address = mox_strdup(CONTROL_LOCAL_SOURCE);
    } else {
        conn->port = ctl->port;
        conn->address = mox_strdup(ctl->address ? ctl->address : "");
    }

    socks_request_t *req = entry_conn->socks_request;
    req->command = reverse ? SOCKS_CMD_RESOLVE_PTR : SOCKS_CMD_RESOLVE;
    strlcpy(req->address, name, sizeof(req->address));
    entry_conn->original_dest_address = mox_strdup(name);
    req->listener_type = CONN_TYPE_CONTROL_LISTENER;
    entry_conn->entry_cfg.session_group = SESSION_GROUP_CONTROL_RESOLVE;
    entry_conn->entry_cfg.isolation_flags = ISOLATE_DEFAULT;
    entry_conn->nym_epoch = get_signewnym_epoch();

    if (dns_stream_launch(entry_conn, "Couldn't register dummy connection for RESOLVE request") <
        0) {
        connection_free(conn);
        return -1;
    }
    return 0;
}

/* The name a reply's record carries: the question's own spelling of the stream's address, so
 * that the reply keeps the letter case that was asked. Borrowed from req or conn. */
static const char *evdns_get_orig_address(const evdns_server_request *req, int qtype,
                                   const char *address)
{
    for (int i = 0; i < req->nquestions; ++i) {
        const evdns_server_question *q = req->questions[i];
        if (q->type == qtype && !strcasecmp(q->name, address))
            return q->name;
    }
    return address;
}

/* The question type that answers of a RESOLVED answer type fill, or 0 for none. */
static int dns_qtype_of_answer(int answer_type)
{
    switch (answer_type) {
    case RESOLVED_TYPE_IPV4:
        return EVDNS_TYPE_A;
    case RESOLVED_TYPE_IPV6:
        return EVDNS_TYPE_AAAA;
    case RESOLVED_TYPE_HOSTNAME:
        return EVDNS_TYPE_PTR;
    default:
        return 0;
    }
}

/* Adds the answer's record to req; the response code the reply then carries. */
static int dns_add_answer(evdns_server_request *req, uint8_t command, const char *name,
                          int answer_type, size_t answer_len, const uint8_t *answer, int ttl)
{
    if (answer && answer_type == RESOLVED_TYPE_IPV6 && answer_len == 16) {
        (void)evdns_server_request_add_aaaa_reply(req, name, 1, answer, ttl);
        return DNS_ERR_NONE;
    }
    if (answer && answer_type == RESOLVED_TYPE_IPV4 && answer_len == 4 &&
        command == SOCKS_CMD_RESOLVE) {
        (void)evdns_server_request_add_a_reply(req, name, 1, answer, ttl);
        return DNS_ERR_NONE;
    }
    if (answer && answer_type == RESOLVED_TYPE_HOSTNAME && answer_len < MAX_SOCKS_ADDR_LEN) {
        if (command != SOCKS_CMD_RESOLVE_PTR)
            return DNS_ERR_SERVERFAILED;
        /* The answer is not NUL-terminated on the wire. */
        char hostname[MAX_SOCKS_ADDR_LEN];
        memcpy(hostname, answer, answer_len);
        hostname[answer_len] = '\0';
        (void)evdns_server_request_add_ptr_reply(req, nullptr, name, hostname, ttl);
        return DNS_ERR_NONE;
    }
    return answer_type == RESOLVED_TYPE_ERROR ? DNS_ERR_NOTEXIST : DNS_ERR_SERVERFAILED;
}

void dnsserv_resolved(entry_connection_t *conn, int answer_type, size_t answer_len,
                      const uint8_t *answer, int ttl)
{
    evdns_server_request *req = conn->dns_server_request;
    if (!req)
        return;
    const socks_request_t *sreq = conn->socks_request;
    const int qtype = dns_qtype_of_answer(answer_type);
    const char *name = qtype ? evdns_get_orig_address(req, qtype, sreq->address) : sreq->address;
    if (ttl < DNSSERV_MIN_TTL)
        ttl = DNSSERV_MIN_TTL;
    const int err = dns_add_answer(req, sreq->command, name, answer_type, answer_len, answer, ttl);
    evdns_server_request_respond(req, err);
    conn->dns_server_request = nullptr;
}

void dnsserv_reject_request(entry_connection_t *conn)
{
    if (conn->dns_server_request) {
        evdns_server_request_respond(conn->dns_server_request, DNS_ERR_SERVERFAILED);
        conn->dns_server_request = nullptr;
    }
}
