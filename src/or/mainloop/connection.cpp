/* Connection objects, their marking and freeing, and the per-type dispatch of their events. */
#define CONNECTION_PRIVATE
#include "or/mainloop/connection.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <unistd.h>

#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "common/compress.h"
#include "common/crypto/tls.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/buffers_compress.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/config_ports.h"
#include "or/stream/connection_edge.h"
#include "or/link/connection_or.h"
#include "or/control/control.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv.h"
#include "or/stream/dnsserv.h"
#include "or/link/ext_orport.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/policies.h"
#include "or/circuit/bridges.h"
#include "or/config/transports.h"
#include "or/mainloop/proto_control.h"
#include "or/mainloop/proto_http.h"
#include "or/mainloop/proto_socks.h"
#include "or/stream/reasons.h"
#include "or/rend/rendcommon.h"
#include "or/relay/router.h"

/* ---- Clock and test hooks ---- */

static connection_clock_fn_t connection_clock = nullptr;

void connection_set_clock_for_testing(connection_clock_fn_t fn)
{
    connection_clock = fn;
}

/* The wall clock of construction, marking and the hold-open expiry. */
static time_t connection_now(void)
{
    return connection_clock ? connection_clock() : time(nullptr);
}

static connection_process_inbuf_fn_t process_inbuf_override = nullptr;
static connection_reached_eof_fn_t reached_eof_override = nullptr;

void connection_set_inbuf_handlers_for_testing(connection_process_inbuf_fn_t process_fn,
                                               connection_reached_eof_fn_t eof_fn)
{
    process_inbuf_override = process_fn;
    reached_eof_override = eof_fn;
}

/* ---- Types, states and their names ---- */

static constexpr const char *conn_type_names[] = {
    nullptr,
    nullptr,
    nullptr,
    "OR listener",
    "OR",
    "Exit",
    "Socks listener",
    "Socks",
    "Directory listener",
    "Directory",
    nullptr, /* 10 is no type */
    "Control listener",
    "Control",
    "Transparent pf/netfilter listener",
    "Transparent natd listener",
    "DNS listener",
    "Extended OR",
    "Extended OR listener",
};
static_assert(sizeof(conn_type_names) / sizeof(conn_type_names[0]) == CONN_TYPE_MAX_ + 1,
              "one name per connection type number");

/* State names indexed by state number; index 0 is unused where states start at 1. */
static constexpr const char *or_state_names[] = {
    nullptr,
    "connect()ing",
    "handshaking (proxy)",
    "handshaking (TLS)",
    "renegotiating (TLS, v2 handshake)",
    "waiting for renegotiation or V3 handshake",
    "handshaking (Mox, v2 handshake)",
    "handshaking (Mox, v3 handshake)",
    "open",
};
static_assert(sizeof(or_state_names) / sizeof(or_state_names[0]) == OR_CONN_STATE_MAX_ + 1);

static constexpr const char *ext_or_state_names[] = {
    nullptr,
    "waiting for authentication type",
    "waiting for client nonce",
    "waiting for client hash",
    "open",
    "flushing final OKAY",
};
static_assert(sizeof(ext_or_state_names) / sizeof(ext_or_state_names[0]) ==
              EXT_OR_CONN_STATE_MAX_ + 1);

static constexpr const char *exit_state_names[] = {
    nullptr, "waiting for dest info", "connecting", "open", "resolve failed",
};
static_assert(sizeof(exit_state_names) / sizeof(exit_state_names[0]) == EXIT_CONN_STATE_MAX_ + 1);

/* Client-stream states start at AP_CONN_STATE_MIN_; this table is indexed from there. */
static constexpr const char *ap_state_names[] = {
    "waiting for socks info",
    "waiting for rendezvous desc",
    "waiting for controller",
    "waiting for circuit",
    "waiting for connect response",
    "waiting for resolve response",
    "open",
    "waiting for natd dest info",
};
static_assert(sizeof(ap_state_names) / sizeof(ap_state_names[0]) ==
              AP_CONN_STATE_MAX_ - AP_CONN_STATE_MIN_ + 1);

static constexpr const char *dir_state_names[] = {
    nullptr,           "connecting",          "client sending", "client reading",
    "client finished", "waiting for command", "writing",
};
static_assert(sizeof(dir_state_names) / sizeof(dir_state_names[0]) == DIR_CONN_STATE_MAX_ + 1);

static constexpr const char *control_state_names[] = {
    nullptr,
    "open (protocol v1)",
    "waiting for authentication (protocol v1)",
};
static_assert(sizeof(control_state_names) / sizeof(control_state_names[0]) ==
              CONTROL_CONN_STATE_MAX_ + 1);

static int type_is_listener(int type)
{
    switch (type) {
    case CONN_TYPE_OR_LISTENER:
    case CONN_TYPE_AP_LISTENER:
    case CONN_TYPE_DIR_LISTENER:
    case CONN_TYPE_CONTROL_LISTENER:
    case CONN_TYPE_AP_TRANS_LISTENER:
    case CONN_TYPE_AP_NATD_LISTENER:
    case CONN_TYPE_AP_DNS_LISTENER:
    case CONN_TYPE_EXT_OR_LISTENER:
        return 1;
    default:
        return 0;
    }
}

int connection_is_listener(const connection_t *conn)
{
    return type_is_listener(conn->type);
}

int conn_listener_type_supports_af_unix(int type)
{
    return type == CONN_TYPE_AP_LISTENER || type == CONN_TYPE_CONTROL_LISTENER;
}

const char *conn_type_to_string(int type)
{
    static char buf[64];
    if (type >= 0 && type <= CONN_TYPE_MAX_ && conn_type_names[type])
        return conn_type_names[type];
    log_warn(LD_BUG, "unknown connection type %d", type);
    snprintf(buf, sizeof(buf), "unknown [%d]", type);
    return buf;
}

/* The name of state in a table whose first entry stands for state `first`, or null. */
static const char *state_name_from(const char *const *names, size_t n_names, int first, int state)
{
    if (state < first || (size_t)(state - first) >= n_names)
        return nullptr;
    return names[state - first];
}

#define STATE_NAME(table, first, state)                                                            \
    state_name_from((table), sizeof(table) / sizeof((table)[0]), (first), (state))

const char *conn_state_to_string(int type, int state)
{
    static char buf[96];
    const char *name = nullptr;
    switch (type) {
    case CONN_TYPE_OR:
        name = STATE_NAME(or_state_names, 0, state);
        break;
    case CONN_TYPE_EXT_OR:
        name = STATE_NAME(ext_or_state_names, 0, state);
        break;
    case CONN_TYPE_EXIT:
        name = STATE_NAME(exit_state_names, 0, state);
        break;
    case CONN_TYPE_AP:
        name = STATE_NAME(ap_state_names, AP_CONN_STATE_MIN_, state);
        break;
    case CONN_TYPE_DIR:
        name = STATE_NAME(dir_state_names, 0, state);
        break;
    case CONN_TYPE_CONTROL:
        name = STATE_NAME(control_state_names, 0, state);
        break;
    default:
        if (type_is_listener(type) && state == LISTENER_STATE_READY)
            name = "ready";
        break;
    }
    if (name)
        return name;
    log_warn(LD_BUG, "unknown connection state %d (type %d)", state, type);
    snprintf(buf, sizeof(buf), "unknown state [%d] on unknown [%s] connection", state,
             conn_type_to_string(type));
    return buf;
}

int connection_state_is_open(const connection_t *conn)
{
    mox_assert(conn);
    if (conn->marked_for_close)
        return 0;
    switch (conn->type) {
    case CONN_TYPE_OR:
        return conn->state == OR_CONN_STATE_OPEN;
    case CONN_TYPE_EXIT:
        return conn->state == EXIT_CONN_STATE_OPEN;
    case CONN_TYPE_AP:
        return conn->state == AP_CONN_STATE_OPEN;
    case CONN_TYPE_CONTROL:
        return conn->state == CONTROL_CONN_STATE_OPEN;
    case CONN_TYPE_EXT_OR:
        return 1;
    default:
        return 0;
    }
}

int connection_state_is_connecting(const connection_t *conn)
{
    mox_assert(conn);
    if (conn->marked_for_close)
        return 0;
    switch (conn->type) {
    case CONN_TYPE_OR:
        return conn->state == OR_CONN_STATE_CONNECTING;
    case CONN_TYPE_DIR:
        return conn->state == DIR_CONN_STATE_CONNECTING;
    case CONN_TYPE_EXIT:
        return conn->state == EXIT_CONN_STATE_CONNECTING;
    default:
        return 0;
    }
}

/* ---- Downcasts ---- */

or_connection_t *TO_OR_CONN(connection_t *c)
{
    mox_assert(c->magic == OR_CONNECTION_MAGIC);
    return static_cast<or_connection_t *>(c);
}

edge_connection_t *TO_EDGE_CONN(connection_t *c)
{
    mox_assert(c->magic == EDGE_CONNECTION_MAGIC || c->magic == ENTRY_CONNECTION_MAGIC);
    return static_cast<edge_connection_t *>(c);
}

entry_connection_t *TO_ENTRY_CONN(connection_t *c)
{
    mox_assert(c->magic == ENTRY_CONNECTION_MAGIC);
    return static_cast<entry_connection_t *>(c);
}

dir_connection_t *TO_DIR_CONN(connection_t *c)
{
    mox_assert(c->magic == DIR_CONNECTION_MAGIC);
    return static_cast<dir_connection_t *>(c);
}

control_connection_t *TO_CONTROL_CONN(connection_t *c)
{
    mox_assert(c->magic == CONTROL_CONNECTION_MAGIC);
    return static_cast<control_connection_t *>(c);
}

listener_connection_t *TO_LISTENER_CONN(connection_t *c)
{
    mox_assert(c->magic == LISTENER_CONNECTION_MAGIC);
    return static_cast<listener_connection_t *>(c);
}

const or_connection_t *CONST_TO_OR_CONN(const connection_t *c)
{
    return TO_OR_CONN(const_cast<connection_t *>(c));
}

const edge_connection_t *CONST_TO_EDGE_CONN(const connection_t *c)
{
    return TO_EDGE_CONN(const_cast<connection_t *>(c));
}

const entry_connection_t *CONST_TO_ENTRY_CONN(const connection_t *c)
{
    return TO_ENTRY_CONN(const_cast<connection_t *>(c));
}

const dir_connection_t *CONST_TO_DIR_CONN(const connection_t *c)
{
    return TO_DIR_CONN(const_cast<connection_t *>(c));
}

const control_connection_t *CONST_TO_CONTROL_CONN(const connection_t *c)
{
    return TO_CONTROL_CONN(const_cast<connection_t *>(c));
}

const listener_connection_t *CONST_TO_LISTENER_CONN(const connection_t *c)
{
    return TO_LISTENER_CONN(const_cast<connection_t *>(c));
}

entry_connection_t *EDGE_TO_ENTRY_CONN(edge_connection_t *c)
{
    mox_assert(c->magic == ENTRY_CONNECTION_MAGIC);
    return static_cast<entry_connection_t *>(c);
}

/* ---- Construction ---- */

/* Identifiers are never reused, so logs and controllers can tell connections apart. */
static uint64_t n_connections_allocated = 1;

static uint32_t magic_for_type(int type)
{
    switch (type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR:
        return OR_CONNECTION_MAGIC;
    case CONN_TYPE_EXIT:
        return EDGE_CONNECTION_MAGIC;
    case CONN_TYPE_AP:
        return ENTRY_CONNECTION_MAGIC;
    case CONN_TYPE_DIR:
        return DIR_CONNECTION_MAGIC;
    case CONN_TYPE_CONTROL:
        return CONTROL_CONNECTION_MAGIC;
    default:
        return type_is_listener(type) ? LISTENER_CONNECTION_MAGIC : BASE_CONNECTION_MAGIC;
    }
}

size_t connection_record_size(int type)
{
    switch (magic_for_type(type)) {
    case OR_CONNECTION_MAGIC:
        return sizeof(or_connection_t);
    case EDGE_CONNECTION_MAGIC:
        return sizeof(edge_connection_t);
    case ENTRY_CONNECTION_MAGIC:
        return sizeof(entry_connection_t);
    case DIR_CONNECTION_MAGIC:
        return sizeof(dir_connection_t);
    case CONTROL_CONNECTION_MAGIC:
        return sizeof(control_connection_t);
    case LISTENER_CONNECTION_MAGIC:
        return sizeof(listener_connection_t);
    default:
        return sizeof(connection_t);
    }
}

void connection_init(time_t now, connection_t *conn, int type, int socket_family)
{
    conn->magic = magic_for_type(type);
    conn->s = MOX_INVALID_SOCKET;
    conn->conn_array_index = -1;
    conn->global_identifier = n_connections_allocated++;
    conn->type = (unsigned)type;
    conn->socket_family = socket_family;
    if (!type_is_listener(type)) {
        conn->inbuf = buf_new();
        conn->outbuf = buf_new();
    }
    conn->timestamp_created = now;
    conn->timestamp_lastread = now;
    conn->timestamp_lastwritten = now;
}

template <typename T> static T *alloc_connection_record(void)
{
    return static_cast<T *>(mox_malloc_zero(sizeof(T)));
}

or_connection_t *or_connection_new(int type, int socket_family)
{
    mox_assert(type == CONN_TYPE_OR || type == CONN_TYPE_EXT_OR);
    auto *or_conn = alloc_connection_record<or_connection_t>();
    connection_init(connection_now(), or_conn, type, socket_family);
    connection_or_set_canonical(or_conn, 0);
    if (type == CONN_TYPE_EXT_OR)
        connection_or_set_ext_or_identifier(or_conn);
    return or_conn;
}

entry_connection_t *entry_connection_new(int type, int socket_family)
{
    mox_assert(type == CONN_TYPE_AP);
    auto *entry_conn = alloc_connection_record<entry_connection_t>();
    connection_init(connection_now(), entry_conn, type, socket_family);
    entry_conn->socks_request = socks_request_new();
    if (socket_family == AF_INET)
        entry_conn->entry_cfg.ipv4_traffic = 1;
    else if (socket_family == AF_INET6)
        entry_conn->entry_cfg.ipv6_traffic = 1;
    else if (socket_family == AF_UNIX)
        entry_conn->is_socks_socket = 1;
    return entry_conn;
}

edge_connection_t *edge_connection_new(int type, int socket_family)
{
    mox_assert(type == CONN_TYPE_EXIT);
    auto *edge_conn = alloc_connection_record<edge_connection_t>();
    connection_init(connection_now(), edge_conn, type, socket_family);
    return edge_conn;
}

dir_connection_t *dir_connection_new(int socket_family)
{
    auto *dir_conn = alloc_connection_record<dir_connection_t>();
    connection_init(connection_now(), dir_conn, CONN_TYPE_DIR, socket_family);
    return dir_conn;
}

control_connection_t *control_connection_new(int socket_family)
{
    auto *control_conn = alloc_connection_record<control_connection_t>();
    connection_init(connection_now(), control_conn, CONN_TYPE_CONTROL, socket_family);
    return control_conn;
}

listener_connection_t *listener_connection_new(int type, int socket_family)
{
    auto *listener = alloc_connection_record<listener_connection_t>();
    connection_init(connection_now(), listener, type, socket_family);
    return listener;
}

connection_t *connection_new(int type, int socket_family)
{
    switch (type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR:
        return or_connection_new(type, socket_family);
    case CONN_TYPE_EXIT:
        return edge_connection_new(type, socket_family);
    case CONN_TYPE_AP:
        return entry_connection_new(type, socket_family);
    case CONN_TYPE_DIR:
        return dir_connection_new(socket_family);
    case CONN_TYPE_CONTROL:
        return control_connection_new(socket_family);
    default:
        if (type_is_listener(type))
            return listener_connection_new(type, socket_family);
        {
            auto *conn = alloc_connection_record<connection_t>();
            connection_init(connection_now(), conn, type, socket_family);
            return conn;
        }
    }
}

void connection_link_connections(connection_t *conn_a, connection_t *conn_b)
{
    mox_assert(!SOCKET_OK(conn_a->s));
    mox_assert(!SOCKET_OK(conn_b->s));
    conn_a->linked = 1;
    conn_b->linked = 1;
    conn_a->linked_conn = conn_b;
    conn_b->linked_conn = conn_a;
}

/* ---- Invariants ---- */

/* Every type has one record layout; a magic that does not match it means a corrupted record. */
static void assert_connection_magic(const connection_t *conn)
{
    switch (conn->type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR:
        mox_assert(conn->magic == OR_CONNECTION_MAGIC);
        break;
    case CONN_TYPE_EXIT:
        mox_assert(conn->magic == EDGE_CONNECTION_MAGIC);
        break;
    case CONN_TYPE_AP:
        mox_assert(conn->magic == ENTRY_CONNECTION_MAGIC);
        break;
    case CONN_TYPE_DIR:
        mox_assert(conn->magic == DIR_CONNECTION_MAGIC);
        break;
    case CONN_TYPE_CONTROL:
        mox_assert(conn->magic == CONTROL_CONNECTION_MAGIC);
        break;
    default:
        if (type_is_listener(conn->type))
            mox_assert(conn->magic == LISTENER_CONNECTION_MAGIC);
        else
            mox_assert(conn->magic == BASE_CONNECTION_MAGIC);
        break;
    }
}

void assert_connection_ok(const connection_t *conn, time_t now)
{
    (void)now;
    mox_assert(conn);
    mox_assert(conn->type >= CONN_TYPE_MIN_);
    mox_assert(conn->type <= CONN_TYPE_MAX_);
    assert_connection_magic(conn);

    if (conn->linked_conn) {
        mox_assert(conn->linked_conn->linked_conn == conn);
        mox_assert(conn->linked);
    }
    if (conn->linked)
        mox_assert(!SOCKET_OK(conn->s));

    if (conn->outbuf_flushlen > 0) {
        /* Optimistic data may be queued on a resolving exit stream before it writes. */
        mox_assert((conn->type == CONN_TYPE_EXIT && conn->state == EXIT_CONN_STATE_RESOLVING) ||
                   connection_is_writing(conn) || conn->write_blocked_on_bw ||
                   (CONN_IS_EDGE(conn) && CONST_TO_EDGE_CONN(conn)->edge_blocked_on_circ));
    }

    if (conn->hold_open_until_flushed)
        mox_assert(conn->marked_for_close);

    if (conn->inbuf)
        assert_buf_ok(conn->inbuf);
    if (conn->outbuf)
        assert_buf_ok(conn->outbuf);

    if (conn->type == CONN_TYPE_OR) {
        const or_connection_t *or_conn = CONST_TO_OR_CONN(conn);
        mox_assert(conn->address);
        if (conn->state >= OR_CONN_STATE_TLS_HANDSHAKING)
            mox_assert(or_conn->tls);
    }

    if (conn->type == CONN_TYPE_AP) {
        const entry_connection_t *entry_conn = CONST_TO_ENTRY_CONN(conn);
        if (entry_conn->chosen_exit_optional || entry_conn->chosen_exit_retries)
            mox_assert(entry_conn->chosen_exit_name);
        mox_assert(entry_conn->socks_request);
        if (conn->state == AP_CONN_STATE_OPEN) {
            mox_assert(entry_conn->socks_request->has_finished);
            if (!conn->marked_for_close) {
                mox_assert(entry_conn->cpath_layer);
                assert_cpath_layer_ok(entry_conn->cpath_layer);
            }
        }
    }

    if (conn->type == CONN_TYPE_EXIT) {
        mox_assert(conn->purpose == EXIT_PURPOSE_CONNECT || conn->purpose == EXIT_PURPOSE_RESOLVE);
    } else if (conn->type != CONN_TYPE_AP && conn->type != CONN_TYPE_DIR) {
        mox_assert(!conn->purpose);
    }

    switch (conn->type) {
    case CONN_TYPE_OR:
        mox_assert(conn->state >= OR_CONN_STATE_MIN_);
        mox_assert(conn->state <= OR_CONN_STATE_MAX_);
        break;
    case CONN_TYPE_EXT_OR:
        mox_assert(conn->state >= EXT_OR_CONN_STATE_MIN_);
        mox_assert(conn->state <= EXT_OR_CONN_STATE_MAX_);
        break;
    case CONN_TYPE_EXIT:
        mox_assert(conn->state >= EXIT_CONN_STATE_MIN_);
        mox_assert(conn->state <= EXIT_CONN_STATE_MAX_);
        mox_assert(conn->purpose >= EXIT_PURPOSE_MIN_);
        mox_assert(conn->purpose <= EXIT_PURPOSE_MAX_);
        break;
    case CONN_TYPE_AP:
        mox_assert(conn->state >= AP_CONN_STATE_MIN_);
        mox_assert(conn->state <= AP_CONN_STATE_MAX_);
        mox_assert(CONST_TO_ENTRY_CONN(conn)->socks_request);
        break;
    case CONN_TYPE_DIR:
        mox_assert(conn->state >= DIR_CONN_STATE_MIN_);
        mox_assert(conn->state <= DIR_CONN_STATE_MAX_);
        mox_assert(conn->purpose >= DIR_PURPOSE_MIN_);
        mox_assert(conn->purpose <= DIR_PURPOSE_MAX_);
        break;
    case CONN_TYPE_CONTROL:
        mox_assert(conn->state >= CONTROL_CONN_STATE_MIN_);
        mox_assert(conn->state <= CONTROL_CONN_STATE_MAX_);
        break;
    default:
        if (type_is_listener(conn->type))
            mox_assert(conn->state == LISTENER_STATE_READY);
        else
            mox_assert(0); /* no record lives under type 10 */
        break;
    }
}

/* ---- Marking and closing ---- */

static void check_mark_position(const connection_t *conn, int line, const char *file)
{
    assert_connection_ok(conn, 0);
    mox_assert(line);
    mox_assert(line < 1 << 16);
    mox_assert(file);
}

void connection_mark_for_close_(connection_t *conn, int line, const char *file)
{
    check_mark_position(conn, line, file);
    if (conn->type == CONN_TYPE_OR) {
        /* The channel above the link must learn of the close, so it goes through the channel
         * code, which marks the connection itself. */
        log_warn(LD_CHANNEL | LD_BUG,
                 "Something tried to close an or_connection_t without going through channels at "
                 "%s:%d",
                 file, line);
        connection_or_close_for_error(TO_OR_CONN(conn), 0);
        return;
    }
    connection_mark_for_close_internal_(conn, line, file);
}

void connection_mark_for_close_internal_(connection_t *conn, int line, const char *file)
{
    check_mark_position(conn, line, file);
    if (conn->marked_for_close) {
        log_warn(LD_BUG, "Duplicate call to connection_mark_for_close at %s:%d (first at %s:%d)",
                 file, line, conn->marked_for_close_file, conn->marked_for_close);
        return;
    }
    if (conn->type == CONN_TYPE_OR)
        log_debug(LD_CHANNEL,
                  "Calling connection_mark_for_close_internal_() on an OR conn at %s:%d", file,
                  line);
    conn->marked_for_close = (uint16_t)line;
    conn->marked_for_close_file = file;
    add_connection_to_closeable_list(conn);
    /* The hold-open period starts now. */
    conn->timestamp_lastwritten = connection_now();
}

void connection_mark_and_flush_(connection_t *conn, int line, const char *file)
{
    connection_mark_for_close_(conn, line, file);
    if (conn->marked_for_close)
        conn->hold_open_until_flushed = 1;
}

/* Whether the connection can no longer send: its socket or its link is gone. */
static int connection_is_closed(const connection_t *conn)
{
    return conn->linked ? conn->linked_conn_is_closed : !SOCKET_OK(conn->s);
}

void connection_close_immediate(connection_t *conn)
{
    assert_connection_ok(conn, 0);
    if (connection_is_closed(conn)) {
        log_err(LD_BUG, "Attempt to close already-closed connection.");
        return;
    }
    if (conn->outbuf_flushlen) {
        log_info(LD_NET, "fd %d, type %s, state %s, %d bytes on outbuf.", (int)conn->s,
                 conn_type_to_string(conn->type), conn_state_to_string(conn->type, conn->state),
                 (int)conn->outbuf_flushlen);
    }
    /* Events go before the socket: the back end keeps per-descriptor change lists. */
    connection_unregister_events(conn);
    if (SOCKET_OK(conn->s))
        (void)mox_close_socket(conn->s);
    conn->s = MOX_INVALID_SOCKET;
    if (conn->linked)
        conn->linked_conn_is_closed = 1;
    if (conn->outbuf)
        buf_clear(conn->outbuf);
    conn->outbuf_flushlen = 0;
}

void connection_about_to_close_connection(connection_t *conn)
{
    mox_assert(conn->marked_for_close);
    switch (conn->type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR:
        (void)connection_or_about_to_close(TO_OR_CONN(conn));
        break;
    case CONN_TYPE_EXIT:
        connection_exit_about_to_close(TO_EDGE_CONN(conn));
        break;
    case CONN_TYPE_AP:
        connection_ap_about_to_close(TO_ENTRY_CONN(conn));
        break;
    case CONN_TYPE_DIR:
        connection_dir_about_to_close(TO_DIR_CONN(conn));
        break;
    default:
        /* Listeners and control connections leave nothing behind to tell. */
        break;
    }
}

void connection_expire_held_open(void)
{
    time_t now = connection_now();
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn)
    {
        if (!conn->hold_open_until_flushed)
            continue;
        mox_assert(conn->marked_for_close);
        if (now - conn->timestamp_lastwritten < CONNECTION_HOLD_OPEN_SECONDS)
            continue;
        /* Exits and directory answers stall on slow clients all the time; that is no news. */
        int severity = (conn->type == CONN_TYPE_EXIT ||
                        (conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_SERVER))
                           ? LOG_INFO
                           : LOG_NOTICE;
        log_fn(severity, LD_NET,
               "Giving up on marked_for_close conn that's been flushing for 15s (fd %d, type %s, "
               "state %s).",
               (int)conn->s, conn_type_to_string(conn->type),
               conn_state_to_string(conn->type, conn->state));
        conn->hold_open_until_flushed = 0;
    }
    SMARTLIST_FOREACH_END(conn);
}

/* ---- Freeing ---- */

void connection_free(connection_t *conn)
{
    if (!conn)
        return;
    mox_assert(!connection_is_on_closeable_list(conn));
    mox_assert(!connection_in_array(conn));
    if (conn->linked_conn) {
        log_err(LD_BUG, "Called with conn->linked_conn still set.");
        connection_t *partner = conn->linked_conn;
        partner->linked_conn = nullptr;
        /* The partner must see the end of its link. */
        if (!partner->marked_for_close && partner->reading_from_linked_conn)
            connection_start_reading(partner);
        conn->linked_conn = nullptr;
    }
    if (conn->type == CONN_TYPE_OR && !mox_digest_is_zero(TO_OR_CONN(conn)->identity_digest))
        connection_or_remove_from_identity_map(TO_OR_CONN(conn));
    if (conn->type == CONN_TYPE_CONTROL)
        connection_control_closed(TO_CONTROL_CONN(conn));
    if (conn->type == CONN_TYPE_AP)
        connection_ap_warn_and_unmark_if_pending_circ(TO_ENTRY_CONN(conn), "connection_free");
    connection_unregister_events(conn);
    connection_free_(conn);
}

void connection_free_(connection_t *conn)
{
    if (!conn)
        return;

    assert_connection_magic(conn);
    const size_t memlen = connection_record_size(conn->type);

    if (conn->linked) {
        log_info(LD_GENERAL,
                 "Freeing linked %s connection [%s] with %d bytes on inbuf, %d on outbuf.",
                 conn_type_to_string(conn->type), conn_state_to_string(conn->type, conn->state),
                 conn->inbuf ? (int)buf_datalen(conn->inbuf) : 0,
                 conn->outbuf ? (int)buf_datalen(conn->outbuf) : 0);
    }

    if (!connection_is_listener(conn)) {
        buf_free(conn->inbuf);
        buf_free(conn->outbuf);
        conn->inbuf = conn->outbuf = nullptr;
    } else if (conn->socket_family == AF_UNIX) {
        /* A local listening socket leaves its file behind unless removed. */
        mox_assert(conn_listener_type_supports_af_unix(conn->type));
        if (conn->address && unlink(conn->address) < 0 && errno != ENOENT)
            log_warn(LD_NET, "Could not unlink %s: %s", conn->address, strerror(errno));
    }

    mox_free(conn->address);

    if (conn->type == CONN_TYPE_OR || conn->type == CONN_TYPE_EXT_OR) {
        or_connection_t *or_conn = TO_OR_CONN(conn);
        mox_tls_free(or_conn->tls);
        or_handshake_state_free(or_conn->handshake_state);
        mox_free(or_conn->nickname);
        if (or_conn->chan) {
            channel_t *chan = channel_tls_to_base(or_conn->chan);
            log_info(LD_CHANNEL,
                     "Freeing orconn at %p, saw channel %p with ID %" PRIu64 " left un-NULLed",
                     (void *)or_conn, (void *)chan, chan->global_identifier);
            if (chan->state != CHANNEL_STATE_CLOSED && chan->state != CHANNEL_STATE_ERROR)
                channel_close_for_error(chan);
            or_conn->chan->conn = nullptr;
            or_conn->chan = nullptr;
        }
    }

    if (conn->type == CONN_TYPE_AP) {
        entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
        mox_free(entry_conn->chosen_exit_name);
        mox_free(entry_conn->original_dest_address);
        socks_request_free(entry_conn->socks_request);
        entry_conn->socks_request = nullptr;
        buf_free(entry_conn->pending_optimistic_data);
        buf_free(entry_conn->sending_optimistic_data);
        entry_conn->pending_optimistic_data = entry_conn->sending_optimistic_data = nullptr;
    }
    if (CONN_IS_EDGE(conn))
        rend_data_free(TO_EDGE_CONN(conn)->rend_data);

    if (conn->type == CONN_TYPE_CONTROL) {
        control_connection_t *control_conn = TO_CONTROL_CONN(conn);
        mox_free(control_conn->safecookie_client_hash);
        mox_free(control_conn->incoming_cmd);
        if (control_conn->ephemeral_onion_services) {
            /* Service identifiers name what a controller set up; leave no copy behind. */
            SMARTLIST_FOREACH(control_conn->ephemeral_onion_services, char *, cp, {
                memwipe(cp, 0, strlen(cp));
                mox_free_(cp);
            });
            smartlist_free(control_conn->ephemeral_onion_services);
            control_conn->ephemeral_onion_services = nullptr;
        }
    }

    mox_event_free(conn->read_event);
    mox_event_free(conn->write_event);
    conn->read_event = conn->write_event = nullptr;

    if (conn->type == CONN_TYPE_DIR) {
        dir_connection_t *dir_conn = TO_DIR_CONN(conn);
        mox_free(dir_conn->requested_resource);
        mox_zlib_free(dir_conn->zlib_state);
        dir_conn->zlib_state = nullptr;
        if (dir_conn->fingerprint_stack) {
            SMARTLIST_FOREACH(dir_conn->fingerprint_stack, char *, cp, mox_free_(cp));
            smartlist_free(dir_conn->fingerprint_stack);
            dir_conn->fingerprint_stack = nullptr;
        }
        cached_dir_decref(dir_conn->cached_dir);
        dir_conn->cached_dir = nullptr;
        rend_data_free(dir_conn->rend_data);
    }

    if (SOCKET_OK(conn->s)) {
        log_debug(LD_NET, "closing fd %d.", (int)conn->s);
        (void)mox_close_socket(conn->s);
        conn->s = MOX_INVALID_SOCKET;
    }

    if (conn->type == CONN_TYPE_OR && !mox_digest_is_zero(TO_OR_CONN(conn)->identity_digest)) {
        log_warn(LD_BUG, "called on OR conn with non-zeroed identity_digest");
        connection_or_remove_from_identity_map(TO_OR_CONN(conn));
    }
    if (conn->type == CONN_TYPE_OR || conn->type == CONN_TYPE_EXT_OR) {
        or_connection_t *or_conn = TO_OR_CONN(conn);
        connection_or_remove_from_ext_or_id_map(or_conn);
        mox_free(or_conn->ext_or_conn_id);
        mox_free(or_conn->ext_or_auth_correct_client_hash);
        mox_free(or_conn->ext_or_transport);
    }

    /* A dangling pointer to a freed connection then reads an impossible magic. */
    memset(static_cast<void *>(conn), 0xCC, memlen);
    mox_free_(conn);
}

/* The local addresses our outgoing connections were seen to use, and the interface addresses
 * they were compared against; see client_check_address_changed. */
static smartlist_t *outgoing_addrs = nullptr;
static mox_addr_t *last_interface_ipv4 = nullptr;
static mox_addr_t *last_interface_ipv6 = nullptr;

static void connection_free_outgoing_address_state(void)
{
    if (outgoing_addrs) {
        SMARTLIST_FOREACH(outgoing_addrs, mox_addr_t *, a, mox_free_(a));
        smartlist_free(outgoing_addrs);
        outgoing_addrs = nullptr;
    }
    mox_free(last_interface_ipv4);
    mox_free(last_interface_ipv6);
}

void connection_free_all(void)
{
    smartlist_t *conns = get_connection_array();

    /* No event may reach a controller that is about to go away. */
    SMARTLIST_FOREACH(conns, connection_t *, conn, {
        if (conn->type == CONN_TYPE_CONTROL)
            TO_CONTROL_CONN(conn)->event_mask = 0;
    });
    control_update_global_event_mask();

    connection_or_clear_identity_map();
    connection_or_clear_ext_or_id_map();
    clear_broken_connection_map(1);

    SMARTLIST_FOREACH(conns, connection_t *, conn, connection_free_(conn));
    /* The lists must not point at what was just released. */
    connection_lists_clear();

    connection_free_outgoing_address_state();
}

void connection_mark_all_noncontrol_listeners(void)
{
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn)
    {
        if (conn->marked_for_close)
            continue;
        if (conn->type == CONN_TYPE_CONTROL_LISTENER)
            continue;
        if (connection_is_listener(conn))
            connection_mark_for_close(conn);
    }
    SMARTLIST_FOREACH_END(conn);
}

void connection_mark_all_noncontrol_connections(void)
{
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn)
    {
        if (conn->marked_for_close)
            continue;
        switch (conn->type) {
        case CONN_TYPE_CONTROL_LISTENER:
        case CONN_TYPE_CONTROL:
            break;
        case CONN_TYPE_AP:
            connection_mark_unattached_ap(TO_ENTRY_CONN(conn), END_STREAM_REASON_HIBERNATING);
            break;
        case CONN_TYPE_OR: {
            or_connection_t *or_conn = TO_OR_CONN(conn);
            if (or_conn->chan)
                connection_or_close_normally(or_conn, 0);
            else
                connection_mark_for_close(conn);
            break;
        }
        default:
            connection_mark_for_close(conn);
            break;
        }
    }
    SMARTLIST_FOREACH_END(conn);
}

/* ---- Per-type dispatch ---- */

int connection_process_inbuf(connection_t *conn, int package_partial)
{
    mox_assert(conn);
    if (process_inbuf_override)
        return process_inbuf_override(conn, package_partial);
    switch (conn->type) {
    case CONN_TYPE_OR:
        return connection_or_process_inbuf(TO_OR_CONN(conn));
    case CONN_TYPE_EXT_OR:
        return connection_ext_or_process_inbuf(TO_OR_CONN(conn));
    case CONN_TYPE_EXIT:
    case CONN_TYPE_AP:
        return connection_edge_process_inbuf(TO_EDGE_CONN(conn), package_partial);
    case CONN_TYPE_DIR:
        return connection_dir_process_inbuf(TO_DIR_CONN(conn));
    case CONN_TYPE_CONTROL:
        return connection_control_process_inbuf(TO_CONTROL_CONN(conn));
    default:
        log_err(LD_BUG, "got unexpected conn type %d.", conn->type);
        return -1;
    }
}

int connection_flushed_some(connection_t *conn)
{
    mox_assert(!conn->in_flushed_some);
    conn->in_flushed_some = 1;
    int r = 0;
    if (conn->type == CONN_TYPE_OR)
        r = connection_or_flushed_some(TO_OR_CONN(conn));
    else if (CONN_IS_EDGE(conn))
        r = connection_edge_flushed_some(TO_EDGE_CONN(conn));
    else if (conn->type == CONN_TYPE_DIR && conn->state == DIR_CONN_STATE_SERVER_WRITING)
        r = connection_dirserv_flushed_some(TO_DIR_CONN(conn));
    conn->in_flushed_some = 0;
    return r;
}

int connection_finished_flushing(connection_t *conn)
{
    mox_assert(conn);
    if (connection_is_closed(conn))
        return 0;
    connection_stop_writing(conn);
    switch (conn->type) {
    case CONN_TYPE_OR:
        return connection_or_finished_flushing(TO_OR_CONN(conn));
    case CONN_TYPE_EXT_OR:
        return connection_ext_or_finished_flushing(TO_OR_CONN(conn));
    case CONN_TYPE_EXIT:
    case CONN_TYPE_AP:
        return connection_edge_finished_flushing(TO_EDGE_CONN(conn));
    case CONN_TYPE_DIR:
        return connection_dir_finished_flushing(TO_DIR_CONN(conn));
    case CONN_TYPE_CONTROL:
        return connection_control_finished_flushing(TO_CONTROL_CONN(conn));
    default:
        log_err(LD_BUG, "got unexpected conn type %d.", conn->type);
        return -1;
    }
}

int connection_reached_eof(connection_t *conn)
{
    int r;
    if (reached_eof_override) {
        r = reached_eof_override(conn);
    } else {
        switch (conn->type) {
        case CONN_TYPE_OR:
        case CONN_TYPE_EXT_OR:
            r = connection_or_reached_eof(TO_OR_CONN(conn));
            break;
        case CONN_TYPE_EXIT:
        case CONN_TYPE_AP:
            r = connection_edge_reached_eof(TO_EDGE_CONN(conn));
            break;
        case CONN_TYPE_DIR:
            r = connection_dir_reached_eof(TO_DIR_CONN(conn));
            break;
        case CONN_TYPE_CONTROL:
            r = connection_control_reached_eof(TO_CONTROL_CONN(conn));
            break;
        default:
            log_err(LD_BUG, "got unexpected conn type %d.", conn->type);
            return -1;
        }
    }
    return r < 0 ? -1 : 0;
}

int connection_wants_to_flush(const connection_t *conn)
{
    return conn->outbuf_flushlen > 0;
}

/* Ten cell payloads: past this, streams hold back their flow-control acknowledgements. */
static constexpr size_t OUTBUF_TOO_FULL_LEN = 10 * CELL_PAYLOAD_SIZE;

int connection_outbuf_too_full(const connection_t *conn)
{
    return conn->outbuf_flushlen > OUTBUF_TOO_FULL_LEN;
}

/* ---- Queueing output ---- */

void connection_write_to_buf_impl_(const char *string, size_t len, connection_t *conn, int zlib)
{
    /* The final piece of a compressed answer must go through even when empty: it flushes the
     * compression state. */
    if (!len && !(zlib < 0))
        return;
    if (conn->marked_for_close && !conn->hold_open_until_flushed)
        return;

    const size_t old_datalen = buf_datalen(conn->outbuf);
    int r;
    if (zlib) {
        dir_connection_t *dir_conn = TO_DIR_CONN(conn);
        r = write_to_buf_zlib(conn->outbuf, dir_conn->zlib_state, string, len, zlib < 0);
    } else if (conn->type == CONN_TYPE_CONTROL) {
        /* A log line about this append must not become a control event queued on the same
         * connection. */
        disable_control_logging();
        r = write_to_buf(string, len, conn->outbuf);
        enable_control_logging();
    } else {
        r = write_to_buf(string, len, conn->outbuf);
    }

    if (r < 0) {
        if (CONN_IS_EDGE(conn)) {
            log_warn(LD_NET, "write_to_buf failed. Closing circuit (fd %d).", (int)conn->s);
            circuit_t *circ = circuit_get_by_edge_conn(TO_EDGE_CONN(conn));
            if (circ)
                circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
        } else if (conn->type == CONN_TYPE_OR) {
            log_warn(LD_NET, "write_to_buf failed on an orconn; notifying of error (fd %d)",
                     (int)conn->s);
            connection_or_close_for_error(TO_OR_CONN(conn), 0);
        } else {
            log_warn(LD_NET, "write_to_buf failed. Closing connection (fd %d).", (int)conn->s);
            connection_mark_for_close(conn);
        }
        return;
    }

    /* A resolving exit stream has no write event yet; its optimistic data waits. */
    if (conn->write_event)
        connection_start_writing(conn);
    if (zlib)
        conn->outbuf_flushlen += buf_datalen(conn->outbuf) - old_datalen;
    else
        conn->outbuf_flushlen += len;
}

/* ---- The input buffer ---- */

int connection_fetch_from_buf(char *string, size_t len, connection_t *conn)
{
    return fetch_from_buf(string, len, conn->inbuf);
}

int connection_fetch_from_buf_line(connection_t *conn, char *data, size_t *data_len)
{
    return fetch_from_buf_line(conn->inbuf, data, data_len);
}

int connection_fetch_from_buf_http(connection_t *conn, char **headers_out, size_t max_headerlen,
                                   char **body_out, size_t *body_used, size_t max_bodylen,
                                   int force_complete)
{
    return fetch_from_buf_http(conn->inbuf, headers_out, max_headerlen, body_out, body_used,
                               max_bodylen, force_complete);
}

/* ---- Reading and writing ---- */

/* A read smaller than this into the tail of the inbuf is not worth splitting off. */
static constexpr size_t MIN_SPLIT_READ_SLACK = 1024;

/* Counters of 32 bits stop at their top instead of wrapping. */
static void add_saturating_u32(uint32_t *counter, size_t n)
{
    const uint64_t sum = (uint64_t)*counter + (uint64_t)n;
    *counter = sum > UINT32_MAX ? UINT32_MAX : (uint32_t)sum;
}

/* The per-connection bandwidth events count only links, streams and directory traffic. */
static int conn_counts_conn_bw(const connection_t *conn)
{
    return (conn->type == CONN_TYPE_OR || conn->type == CONN_TYPE_EXIT ||
            conn->type == CONN_TYPE_DIR) &&
           get_options()->TestingEnableConnBwEvent;
}

static void connection_count_read(connection_t *conn, size_t n_read)
{
    if (conn->type == CONN_TYPE_AP) {
        edge_connection_t *edge_conn = TO_EDGE_CONN(conn);
        add_saturating_u32(&edge_conn->n_read, n_read);
        circuit_t *circ = circuit_get_by_edge_conn(edge_conn);
        if (circ && CIRCUIT_IS_ORIGIN(circ))
            add_saturating_u32(&TO_ORIGIN_CIRCUIT(circ)->n_read_circ_bw, n_read);
    }
    if (conn_counts_conn_bw(conn))
        add_saturating_u32(&conn->n_read_conn_bw, n_read);
}

static void connection_count_written(connection_t *conn, size_t n_written)
{
    if (conn->type == CONN_TYPE_AP) {
        edge_connection_t *edge_conn = TO_EDGE_CONN(conn);
        add_saturating_u32(&edge_conn->n_written, n_written);
        circuit_t *circ = circuit_get_by_edge_conn(edge_conn);
        if (circ && CIRCUIT_IS_ORIGIN(circ))
            add_saturating_u32(&TO_ORIGIN_CIRCUIT(circ)->n_written_circ_bw, n_written);
    }
    if (conn_counts_conn_bw(conn))
        add_saturating_u32(&conn->n_written_conn_bw, n_written);
}

/* The TLS states of a link: everything from the TLS handshake on goes through TLS. */
static int or_conn_speaks_tls(const connection_t *conn)
{
    return conn->type == CONN_TYPE_OR && conn->state > OR_CONN_STATE_PROXY_HANDSHAKING;
}

static const char *or_conn_nickname_for_log(const or_connection_t *or_conn)
{
    return or_conn->nickname ? or_conn->nickname : "not set";
}

/* One TLS read of at most at_most plaintext bytes into the inbuf, and whatever TLS still holds
 * decrypted. 0 with the raw bytes moved in *n_read and *n_written, 1 when nothing must be
 * counted (the TLS layer wants to write first), or -1 on failure. */
static int connection_read_tls(or_connection_t *or_conn, size_t at_most, size_t *n_read,
                               size_t *n_written)
{
    connection_t *conn = TO_CONN(or_conn);
    log_debug(LD_NET, "%d: starting, inbuf_datalen %ld (%d pending in tls object). at_most %ld.",
              (int)conn->s, (long)buf_datalen(conn->inbuf), mox_tls_get_pending_bytes(or_conn->tls),
              (long)at_most);
    const size_t initial_size = buf_datalen(conn->inbuf);
    const int result = read_to_buf_tls(or_conn->tls, at_most, conn->inbuf);
    or_conn->tls_error = result <= MOX_TLS_CLOSED ? result : 0;

    switch (result) {
    case MOX_TLS_CLOSED:
    case MOX_TLS_ERR_UNEXPECTED_CLOSE:
        log_debug(LD_NET, "TLS connection closed %son read. Closing. (Nickname %s, address %s)",
                  result == MOX_TLS_CLOSED ? "cleanly " : "", or_conn_nickname_for_log(or_conn),
                  conn->address);
        return -1;
    case MOX_TLS_ERR_TIMED_OUT:
    case MOX_TLS_ERR_HOST_UNREACHABLE:
    case MOX_TLS_ERR_CONN_RESET:
    case MOX_TLS_ERR_CONN_REFUSED:
    case MOX_TLS_ERR_MISC:
        log_debug(LD_NET, "tls error [%s]. breaking (nickname %s, address %s).",
                  mox_tls_err_to_string(result), or_conn_nickname_for_log(or_conn), conn->address);
        return -1;
    case MOX_TLS_WANT_WRITE:
        connection_start_writing(conn);
        return 1;
    case MOX_TLS_WANT_READ:
        /* The write handler asked TLS to read: stop writing until the peer sends. */
        if (conn->in_connection_handle_write) {
            connection_stop_writing(conn);
            if (!connection_is_reading(conn))
                connection_start_reading(conn);
        }
        break;
    default:
        if (result < MOX_TLS_ERR_MISC) {
            log_debug(LD_NET, "tls error [%s]. breaking (nickname %s, address %s).",
                      mox_tls_err_to_string(result), or_conn_nickname_for_log(or_conn),
                      conn->address);
            return -1;
        }
        break;
    }

    const int pending = mox_tls_get_pending_bytes(or_conn->tls);
    if (pending > 0 && read_to_buf_tls(or_conn->tls, (size_t)pending, conn->inbuf) < 0) {
        log_warn(LD_BUG, "apparently, reading pending bytes can fail.");
        return -1;
    }
    const int plaintext = (int)(buf_datalen(conn->inbuf) - initial_size);
    mox_tls_get_n_raw_bytes(or_conn->tls, n_read, n_written);
    log_debug(LD_GENERAL, "After TLS read of %d: %ld read, %ld written", plaintext, (long)*n_read,
              (long)*n_written);
    return 0;
}

/* One read into conn's inbuf of at most *max_to_read bytes (-1: what the buckets allow); lowers
 * *max_to_read by what was read. 0, or -1 on failure with *socket_error set when the socket gave
 * an error. */
static int connection_read_to_buf(connection_t *conn, ssize_t *max_to_read, int *socket_error)
{
    ssize_t at_most = *max_to_read;
    if (at_most == -1)
        at_most = connection_bucket_read_limit(conn, approx_time());
    if (at_most < 0)
        at_most = 0;

    size_t slack_in_buf = buf_slack(conn->inbuf);
    size_t n_read = 0, n_written = 0;
    for (;;) {
        /* Filling the tail chunk first saves allocating a chunk for a short read. */
        size_t more_to_read = 0;
        if ((size_t)at_most > slack_in_buf && slack_in_buf >= MIN_SPLIT_READ_SLACK) {
            more_to_read = (size_t)at_most - slack_in_buf;
            at_most = (ssize_t)slack_in_buf;
        }

        size_t step_read = 0, step_written = 0;
        if (or_conn_speaks_tls(conn)) {
            or_connection_t *or_conn = TO_OR_CONN(conn);
            if (conn->state == OR_CONN_STATE_TLS_HANDSHAKING ||
                conn->state == OR_CONN_STATE_TLS_CLIENT_RENEGOTIATING)
                return connection_tls_continue_handshake(or_conn) < 0 ? -1 : 0;
            const int r = connection_read_tls(or_conn, (size_t)at_most, &step_read, &step_written);
            if (r < 0)
                return -1;
            if (r > 0)
                return 0;
        } else if (conn->linked) {
            connection_t *partner = conn->linked_conn;
            if (partner) {
                const int r =
                    move_buf_to_buf(conn->inbuf, partner->outbuf, &partner->outbuf_flushlen);
                if (r < 0)
                    return -1;
                step_read = (size_t)r;
            }
            if (!partner || (partner->marked_for_close && buf_datalen(partner->outbuf) == 0))
                conn->inbuf_reached_eof = 1;
        } else {
            int reached_eof = 0;
            int r;
            CONN_LOG_PROTECT(conn, r = read_to_buf(conn->s, (size_t)at_most, conn->inbuf,
                                                   &reached_eof, socket_error));
            if (reached_eof)
                conn->inbuf_reached_eof = 1;
            if (r < 0)
                return -1;
            step_read = (size_t)r;
        }

        if (step_read > 0) {
            *max_to_read = at_most - (ssize_t)step_read;
            connection_count_read(conn, step_read);
        }
        connection_buckets_decrement(conn, approx_time(), step_read, step_written);
        n_read += step_read;
        n_written += step_written;

        if (more_to_read && step_read == (size_t)at_most) {
            slack_in_buf = buf_slack(conn->inbuf);
            at_most = (ssize_t)more_to_read;
            continue;
        }
        break;
    }

    /* Another connection may have emptied a bucket too, so look even after reading nothing. */
    connection_consider_empty_read_buckets(conn);
    if (n_written > 0 && connection_is_writing(conn))
        connection_consider_empty_write_buckets(conn);
    return 0;
}

/* The read side failed: tell whoever is above the connection, and close it now. */
static int connection_read_failed(connection_t *conn, int socket_error)
{
    if (conn->type == CONN_TYPE_OR) {
        if (socket_error)
            connection_or_notify_error(TO_OR_CONN(conn), errno_to_orconn_end_reason(socket_error),
                                       mox_socket_strerror(socket_error));
        else
            connection_or_notify_error(TO_OR_CONN(conn), END_OR_CONN_REASON_CONNRESET,
                                       "(unknown, errno was 0)");
    } else if (CONN_IS_EDGE(conn)) {
        errno = socket_error;
        (void)connection_edge_end_errno(TO_EDGE_CONN(conn));
        /* The application must not get a SOCKS reply after its connection broke. */
        if (conn->type == CONN_TYPE_AP)
            TO_ENTRY_CONN(conn)->socks_request->has_finished = 1;
    }
    connection_close_immediate(conn);
    /* The channel was told already; going through it again would report twice. */
    connection_mark_for_close_internal(conn);
    return -1;
}

/* The type of connection a listener makes; 0 for a listener that is not read here. */
static int listener_accepts_type(int listener_type)
{
    switch (listener_type) {
    case CONN_TYPE_OR_LISTENER:
        return CONN_TYPE_OR;
    case CONN_TYPE_EXT_OR_LISTENER:
        return CONN_TYPE_EXT_OR;
    case CONN_TYPE_AP_LISTENER:
    case CONN_TYPE_AP_TRANS_LISTENER:
    case CONN_TYPE_AP_NATD_LISTENER:
        return CONN_TYPE_AP;
    case CONN_TYPE_DIR_LISTENER:
        return CONN_TYPE_DIR;
    case CONN_TYPE_CONTROL_LISTENER:
        return CONN_TYPE_CONTROL;
    default:
        return 0; /* the DNS listener belongs to the DNS server */
    }
}

static int connection_handle_read_impl(connection_t *conn)
{
    if (conn->marked_for_close)
        return 0;
    conn->timestamp_lastread = approx_time();

    if (connection_is_listener(conn)) {
        const int new_type = listener_accepts_type(conn->type);
        return new_type ? connection_handle_listener_read(conn, new_type) : 0;
    }

    ssize_t max_to_read = -1;
    size_t n_read = 0;
    for (;;) {
        const ssize_t try_to_read = max_to_read;
        mox_assert(!conn->marked_for_close);
        const size_t before = buf_datalen(conn->inbuf);
        int socket_error = 0;
        if (connection_read_to_buf(conn, &max_to_read, &socket_error) < 0)
            return connection_read_failed(conn, socket_error);
        n_read += buf_datalen(conn->inbuf) - before;

        /* Streams package whole cells as the bytes come, and only the rest at the end. */
        if (!CONN_IS_EDGE(conn) || try_to_read == max_to_read)
            break;
        if (connection_process_inbuf(conn, 0) < 0)
            return -1;
        if (conn->marked_for_close || !connection_is_reading(conn) || conn->inbuf_reached_eof ||
            max_to_read <= 0)
            break;
    }

    if (!conn->marked_for_close && connection_process_inbuf(conn, 1) < 0)
        return -1;

    connection_t *partner = conn->linked_conn;
    if (partner) {
        if (n_read) {
            /* What came over the link left the partner's output: charge it there. */
            connection_buckets_decrement(partner, approx_time(), 0, n_read);
            if (connection_flushed_some(partner) < 0)
                connection_mark_for_close(partner);
            if (!connection_wants_to_flush(partner))
                (void)connection_finished_flushing(partner);
        }
        if (buf_datalen(partner->outbuf) == 0 && conn->active_on_link)
            connection_stop_reading_from_linked_conn(conn);
    }

    if (!conn->marked_for_close && conn->inbuf_reached_eof && connection_reached_eof(conn) < 0)
        return -1;
    return 0;
}

int connection_handle_read(connection_t *conn)
{
    mox_gettimeofday_cache_clear();
    return connection_handle_read_impl(conn);
}

static void client_check_address_changed(mox_socket_t sock);

/* The type's reaction to its outgoing connect having completed. 0 or -1. */
static int connection_finished_connecting(connection_t *conn)
{
    switch (conn->type) {
    case CONN_TYPE_EXIT:
        return connection_edge_finished_connecting(TO_EDGE_CONN(conn));
    case CONN_TYPE_DIR:
        return connection_dir_finished_connecting(TO_DIR_CONN(conn));
    case CONN_TYPE_OR:
        return connection_or_finished_connecting(TO_OR_CONN(conn));
    default:
        log_err(LD_BUG, "got unexpected conn type %d.", conn->type);
        return -1;
    }
}

/* Whether a pending connect finished: 1 connected (and handed on), 0 still in progress, -1
 * failed (the connection is closed and marked). */
static int connection_complete_connect(connection_t *conn)
{
    int e = 0;
    socklen_t len = (socklen_t)sizeof(e);
    if (getsockopt(conn->s, SOL_SOCKET, SO_ERROR, &e, &len) < 0) {
        log_warn(LD_BUG, "getsockopt() syscall failed");
        if (conn->type == CONN_TYPE_OR) {
            connection_or_close_for_error(TO_OR_CONN(conn), 0);
        } else {
            if (CONN_IS_EDGE(conn))
                (void)connection_edge_end_errno(TO_EDGE_CONN(conn));
            connection_mark_for_close(conn);
        }
        return -1;
    }
    if (e) {
        if (ERRNO_IS_CONN_EINPROGRESS(e) || e == EINVAL)
            return 0;
        log_info(LD_NET, "in-progress connect failed. Removing. (%s)", mox_socket_strerror(e));
        if (CONN_IS_EDGE(conn)) {
            errno = e;
            (void)connection_edge_end_errno(TO_EDGE_CONN(conn));
        }
        if (conn->type == CONN_TYPE_OR)
            connection_or_notify_error(TO_OR_CONN(conn), errno_to_orconn_end_reason(e),
                                       mox_socket_strerror(e));
        connection_close_immediate(conn);
        connection_mark_for_close_internal(conn);
        return -1;
    }
    if (!server_mode(get_options()))
        client_check_address_changed(conn->s);
    return connection_finished_connecting(conn) < 0 ? -1 : 1;
}

/* An OR connection's TLS failed on the write side: report it and close now. */
static int or_conn_write_failed(connection_t *conn, const char *msg)
{
    connection_or_notify_error(TO_OR_CONN(conn), END_OR_CONN_REASON_MISC, msg);
    connection_close_immediate(conn);
    connection_mark_for_close_internal(conn);
    return -1;
}

static int connection_handle_write_impl(connection_t *conn, int force)
{
    mox_assert(!connection_is_listener(conn));
    if (conn->marked_for_close || !SOCKET_OK(conn->s))
        return 0;
    if (conn->in_flushed_some) {
        log_warn(LD_BUG, "called recursively from inside conn->in_flushed_some");
        return 0;
    }
    const time_t now = approx_time();
    conn->timestamp_lastwritten = now;

    if (connection_state_is_connecting(conn)) {
        const int r = connection_complete_connect(conn);
        if (r <= 0)
            return r;
    }

    const ssize_t max_to_write =
        force ? (ssize_t)conn->outbuf_flushlen : connection_bucket_write_limit(conn, now);
    size_t n_read = 0, n_written = 0;
    int result;
    int dont_stop_writing = 0;

    if (or_conn_speaks_tls(conn)) {
        or_connection_t *or_conn = TO_OR_CONN(conn);
        if (conn->state == OR_CONN_STATE_TLS_HANDSHAKING ||
            conn->state == OR_CONN_STATE_TLS_CLIENT_RENEGOTIATING) {
            connection_stop_writing(conn);
            if (connection_tls_continue_handshake(or_conn) < 0)
                return or_conn_write_failed(conn,
                                            "TLS error in connection_tls_continue_handshake()");
            return 0;
        }
        if (conn->state == OR_CONN_STATE_TLS_SERVER_RENEGOTIATING)
            return connection_handle_read(conn);

        result =
            flush_buf_tls(or_conn->tls, conn->outbuf, (size_t)max_to_write, &conn->outbuf_flushlen);
        if (buf_datalen(conn->outbuf) == 0 && or_conn->chan)
            channel_notify_flushed(channel_tls_to_base(or_conn->chan));
        switch (result) {
        case MOX_TLS_CLOSED:
            log_info(LD_NET, "TLS connection closed on flush");
            return or_conn_write_failed(conn, "TLS closed during flush");
        case MOX_TLS_WANT_READ:
            log_debug(LD_NET, "wanted read.");
            /* TLS must hear from the peer first; the refill starts writing again. */
            if (!connection_is_reading(conn)) {
                connection_stop_writing(conn);
                conn->write_blocked_on_bw = 1;
            }
            return 0;
        case MOX_TLS_WANT_WRITE:
            log_debug(LD_NET, "wanted write.");
            dont_stop_writing = 1;
            break;
        default:
            if (result < MOX_TLS_CLOSED) {
                log_info(LD_NET, "tls error. breaking.");
                return or_conn_write_failed(conn, "TLS error in during flush");
            }
            break;
        }
        mox_tls_get_n_raw_bytes(or_conn->tls, &n_read, &n_written);
        log_debug(LD_GENERAL, "After TLS write of %d: %ld read, %ld written", result, (long)n_read,
                  (long)n_written);
        /* A wanted write moved nothing; it must not count as a byte taken away. */
        if (result > 0)
            or_conn->bytes_xmitted += (uint64_t)result;
        or_conn->bytes_xmitted_by_tls += n_written;
    } else {
        CONN_LOG_PROTECT(conn, result = flush_buf(conn->s, conn->outbuf, (size_t)max_to_write,
                                                  &conn->outbuf_flushlen));
        if (result < 0) {
            if (CONN_IS_EDGE(conn)) {
                (void)connection_edge_end_errno(TO_EDGE_CONN(conn));
                if (conn->type == CONN_TYPE_AP)
                    TO_ENTRY_CONN(conn)->socks_request->has_finished = 1;
            }
            connection_close_immediate(conn);
            connection_mark_for_close(conn);
            return -1;
        }
        n_written = (size_t)result;
    }

    if (n_written)
        connection_count_written(conn, n_written);
    connection_buckets_decrement(conn, approx_time(), n_read, n_written);

    if (result > 0 && connection_flushed_some(conn) < 0) {
        if (conn->type == CONN_TYPE_OR)
            connection_or_notify_error(TO_OR_CONN(conn), END_OR_CONN_REASON_MISC,
                                       "Got error back from connection_flushed_some()");
        /* The socket stays open until the close pass: the output may still go. */
        connection_mark_for_close_internal(conn);
    }

    if (!connection_wants_to_flush(conn) && !dont_stop_writing)
        return connection_finished_flushing(conn) < 0 ? -1 : 0;

    /* Another connection may have emptied a bucket too, so look even after writing nothing. */
    connection_consider_empty_write_buckets(conn);
    if (n_read > 0 && connection_is_reading(conn))
        connection_consider_empty_read_buckets(conn);
    return 0;
}

int connection_handle_write(connection_t *conn, int force)
{
    mox_gettimeofday_cache_clear();
    conn->in_connection_handle_write = 1;
    const int r = connection_handle_write_impl(conn, force);
    conn->in_connection_handle_write = 0;
    return r;
}

int connection_flush(connection_t *conn)
{
    return connection_handle_write(conn, 1);
}

/* ---- Listeners ---- */

/* Sessions groups given out to listeners with isolation flags and no group: -4, -5, ... */
static constexpr int SESSION_GROUP_FIRST_AUTO = -4;
static int next_automatic_session_group = SESSION_GROUP_FIRST_AUTO;
/* Seconds between two warnings that the socket limit was hit. */
static constexpr int WARN_TOO_MANY_CONNS_INTERVAL = 6 * 60 * 60;
/* Whatever the platform allows: it caps the backlog at its own maximum. */
static constexpr int LISTEN_BACKLOG = INT_MAX;

int connection_next_automatic_session_group(void)
{
    return next_automatic_session_group;
}

void warn_too_many_conns(void)
{
    static ratelim_t last_warned = RATELIM_INIT(WARN_TOO_MANY_CONNS_INTERVAL);
    char *m = rate_limit_log(&last_warned, approx_time());
    if (!m)
        return;
    const int n_conns = get_n_open_sockets();
    log_warn(LD_NET,
             "Failing because we have %d connections already. Please read doc/TUNING for "
             "guidance.%s",
             n_conns, m);
    mox_free(m);
    (void)control_event_general_status(LOG_WARN, "TOO_MANY_CONNECTIONS CURRENT=%d", n_conns);
}

void set_constrained_socket_buffers(mox_socket_t sock, int size)
{
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, (socklen_t)sizeof(size)) < 0) {
        const int e = mox_socket_errno(sock);
        log_warn(LD_NET, "setsockopt() to constrain send buffer to %d bytes failed: %s", size,
                 mox_socket_strerror(e));
    }
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, (socklen_t)sizeof(size)) < 0) {
        const int e = mox_socket_errno(sock);
        log_warn(LD_NET, "setsockopt() to constrain recv buffer to %d bytes failed: %s", size,
                 mox_socket_strerror(e));
    }
}

/* Lets a restarted daemon bind its TCP ports while old connections linger in TIME_WAIT. Here
 * SO_REUSEADDR does that; it does not let two listeners share a port, which on the original
 * platform SO_EXCLUSIVEADDRUSE has to forbid. */
static void make_listener_reuseable(mox_socket_t s, int type)
{
    const int one = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, (socklen_t)sizeof(one)) < 0) {
        const int e = mox_socket_errno(s);
        log_warn(LD_NET, "Error setting SO_REUSEADDR flag on %s: %s", conn_type_to_string(type),
                 mox_socket_strerror(e));
    }
}

/* An IPv6 listener takes IPv6 only, as it does by default on the original platform, so that
 * IPv4 and IPv6 listeners on the same port do not collide. */
static void make_listener_ipv6_only(mox_socket_t s, int type)
{
    const int one = 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, (socklen_t)sizeof(one)) < 0) {
        const int e = mox_socket_errno(s);
        log_warn(LD_NET, "Error setting IPV6_V6ONLY flag on %s: %s", conn_type_to_string(type),
                 mox_socket_strerror(e));
    }
}

/* Opens, binds and registers one listener of type on addr:port (port 0: the system
 * chooses). The listener (owned by the connection array), or null after a warning. */
static connection_t *connection_listener_new(const mox_addr_t *addr, uint16_t port, int type,
                                             const port_cfg_t *port_cfg)
{
    struct sockaddr_storage ss;
    const socklen_t sslen =
        mox_addr_to_sockaddr(addr, port, reinterpret_cast<struct sockaddr *>(&ss), sizeof(ss));
    if (!sslen) {
        log_err(LD_BUG, "Got unexpected address family %d.", (int)mox_addr_family(addr));
        mox_assert(0);
        return nullptr;
    }
    const int family = mox_addr_family(addr);
    const int is_stream = type != CONN_TYPE_AP_DNS_LISTENER;
    char address[MOX_ADDR_BUF_LEN];
    if (!mox_addr_to_str(address, addr, sizeof(address), 0))
        strlcpy(address, "???", sizeof(address));

    log_notice(LD_NET, "Opening %s on %s", conn_type_to_string(type), fmt_addrport(addr, port));

    mox_socket_t s = mox_open_socket_nonblocking(family, is_stream ? SOCK_STREAM : SOCK_DGRAM,
                                                 is_stream ? IPPROTO_TCP : IPPROTO_UDP);
    if (!SOCKET_OK(s)) {
        const int e = errno;
        if (ERRNO_IS_RESOURCE_LIMIT(e))
            warn_too_many_conns();
        else
            log_warn(LD_NET, "Socket creation failed: %s", mox_socket_strerror(e));
        return nullptr;
    }
    /* A datagram socket that allowed reuse would share its port with any other taker. */
    if (is_stream)
        make_listener_reuseable(s, type);
    if (family == AF_INET6)
        make_listener_ipv6_only(s, type);

    if (bind(s, reinterpret_cast<const struct sockaddr *>(&ss), sslen) < 0) {
        const int e = mox_socket_errno(s);
        log_warn(LD_NET, "Could not bind to %s:%u: %s%s", address, (unsigned)port,
                 mox_socket_strerror(e), ERRNO_IS_EADDRINUSE(e) ? ". Is Mox already running?" : "");
        (void)mox_close_socket(s);
        return nullptr;
    }
    if (is_stream && listen(s, LISTEN_BACKLOG) < 0) {
        const int e = mox_socket_errno(s);
        log_warn(LD_NET, "Could not listen on %s:%u: %s", address, (unsigned)port,
                 mox_socket_strerror(e));
        (void)mox_close_socket(s);
        return nullptr;
    }

    uint16_t got_port = port;
    if (port == 0) {
        struct sockaddr_storage bound;
        socklen_t boundlen = (socklen_t)sizeof(bound);
        mox_addr_t bound_addr;
        if (mox_getsockname(s, reinterpret_cast<struct sockaddr *>(&bound), &boundlen) < 0 ||
            mox_addr_from_sockaddr(&bound_addr, reinterpret_cast<struct sockaddr *>(&bound),
                                   &got_port) < 0) {
            const int e = mox_socket_errno(s);
            log_warn(LD_NET, "getsockname() couldn't learn address for %s: %s",
                     conn_type_to_string(type), mox_socket_strerror(e));
            got_port = 0;
        }
    }

    listener_connection_t *lis_conn = listener_connection_new(type, family);
    connection_t *conn = TO_CONN(lis_conn);
    conn->s = s;
    conn->address = mox_strdup(address);
    conn->port = got_port;
    mox_addr_copy(&conn->addr, addr);
    lis_conn->entry_cfg = port_cfg->entry_cfg;
    if (port_cfg->entry_cfg.isolation_flags && port_cfg->entry_cfg.session_group < 0)
        lis_conn->entry_cfg.session_group = next_automatic_session_group--;
    /* Only SOCKS clients choose their address families; every other stream may use both. */
    if (type != CONN_TYPE_AP_LISTENER) {
        lis_conn->entry_cfg.ipv4_traffic = 1;
        lis_conn->entry_cfg.ipv6_traffic = 1;
        lis_conn->entry_cfg.prefer_ipv6 = 0;
    }

    if (connection_add(conn) < 0) {
        log_warn(LD_NET, "connection_add for listener failed. Giving up.");
        connection_free(conn);
        return nullptr;
    }
    log_fn(got_port == port ? LOG_DEBUG : LOG_NOTICE, LD_NET, "%s listening on port %u.",
           conn_type_to_string(type), (unsigned)got_port);
    conn->state = LISTENER_STATE_READY;
    if (is_stream) {
        connection_start_reading(conn);
    } else {
        mox_assert(type == CONN_TYPE_AP_DNS_LISTENER);
        dnsserv_configure_listener(conn);
    }
    return conn;
}

/* Whether an open listener serves a wanted port. */
static int listener_serves_port(const connection_t *conn, const port_cfg_t *wanted)
{
    if (conn->type != wanted->type || wanted->server_cfg.no_listen)
        return 0;
    if ((conn->socket_family == AF_UNIX) != (wanted->is_unix_addr != 0))
        return 0;
    if (wanted->is_unix_addr)
        return conn->address && !strcmp(wanted->unix_addr, conn->address);
    /* An "auto" port keeps whatever port its listener got. */
    const int port_matches = wanted->port == CFG_AUTO_PORT || wanted->port == conn->port;
    return port_matches && mox_addr_eq(&wanted->addr, &conn->addr);
}

int retry_listener_ports(smartlist_t *old_conns, const smartlist_t *ports, smartlist_t *new_conns,
                         int control_listeners_only)
{
    smartlist_t *launch = smartlist_new();
    SMARTLIST_FOREACH(ports, port_cfg_t *, p, {
        if (!control_listeners_only || p->type == CONN_TYPE_CONTROL_LISTENER)
            smartlist_add(launch, p);
    });

    SMARTLIST_FOREACH_BEGIN(old_conns, connection_t *, conn)
    {
        const port_cfg_t *found = nullptr;
        SMARTLIST_FOREACH_BEGIN(launch, const port_cfg_t *, wanted)
        {
            if (listener_serves_port(conn, wanted)) {
                found = wanted;
                break;
            }
        }
        SMARTLIST_FOREACH_END(wanted);
        if (found) {
            smartlist_remove(launch, found);
            SMARTLIST_DEL_CURRENT(old_conns, conn);
        }
    }
    SMARTLIST_FOREACH_END(conn);

    int r = 0;
    SMARTLIST_FOREACH_BEGIN(launch, const port_cfg_t *, port)
    {
        const int real_port = port->port == CFG_AUTO_PORT ? 0 : port->port;
        mox_assert(real_port <= UINT16_MAX);
        if (port->server_cfg.no_listen)
            continue;
        if (port->is_unix_addr) {
            log_err(LD_BUG, "Unix domain sockets not supported, yet we tried to create one.");
            r = -1;
            continue;
        }
        connection_t *conn =
            connection_listener_new(&port->addr, (uint16_t)real_port, port->type, port);
        if (!conn)
            r = -1;
        else if (new_conns)
            smartlist_add(new_conns, conn);
    }
    SMARTLIST_FOREACH_END(port);

    smartlist_free(launch);
    return r;
}

int retry_all_listeners(smartlist_t *replaced_conns, smartlist_t *new_conns,
                        int close_all_noncontrol)
{
    const or_options_t *options = get_options();
    const uint16_t old_or_port = router_get_advertised_or_port(options);
    const uint16_t old_or_port_ipv6 = router_get_advertised_or_port_by_af(options, AF_INET6);
    const uint16_t old_dir_port = router_get_advertised_dir_port(options, 0);

    smartlist_t *listeners = smartlist_new();
    SMARTLIST_FOREACH(get_connection_array(), connection_t *, conn, {
        if (connection_is_listener(conn) && !conn->marked_for_close)
            smartlist_add(listeners, conn);
    });

    int retval = 0;
    if (retry_listener_ports(listeners, get_configured_ports(), new_conns,
                             close_all_noncontrol) < 0)
        retval = -1;

    SMARTLIST_FOREACH_BEGIN(listeners, connection_t *, conn)
    {
        log_notice(LD_NET, "Closing no-longer-configured %s on %s:%d",
                   conn_type_to_string(conn->type), conn->address, (int)conn->port);
        if (replaced_conns) {
            smartlist_add(replaced_conns, conn);
        } else {
            connection_close_immediate(conn);
            connection_mark_for_close(conn);
        }
    }
    SMARTLIST_FOREACH_END(conn);
    smartlist_free(listeners);

    if (old_or_port != router_get_advertised_or_port(options) ||
        old_or_port_ipv6 != router_get_advertised_or_port_by_af(options, AF_INET6) ||
        old_dir_port != router_get_advertised_dir_port(options, 0))
        mark_my_descriptor_dirty("Chosen Or/DirPort changed");
    return retval;
}

int check_sockaddr(const struct sockaddr *sa, socklen_t len, int severity)
{
    int ok = 1;
    if (sa->sa_family == AF_INET) {
        struct sockaddr_in sin;
        memcpy(&sin, sa, sizeof(sin));
        if (len != (socklen_t)sizeof(struct sockaddr_in)) {
            log_fn(severity, LD_NET, "Length of address not as expected: %d vs %d", (int)len,
                   (int)sizeof(struct sockaddr_in));
            ok = 0;
        }
        if (sin.sin_addr.s_addr == 0 || sin.sin_port == 0) {
            log_fn(severity, LD_NET, "Address for new connection has address/port equal to zero.");
            ok = 0;
        }
    } else if (sa->sa_family == AF_INET6) {
        struct sockaddr_in6 sin6;
        memcpy(&sin6, sa, sizeof(sin6));
        if (len != (socklen_t)sizeof(struct sockaddr_in6)) {
            log_fn(severity, LD_NET, "Length of address not as expected: %d vs %d", (int)len,
                   (int)sizeof(struct sockaddr_in6));
            ok = 0;
        }
        if (mox_mem_is_zero(reinterpret_cast<const char *>(sin6.sin6_addr.s6_addr), 16) ||
            sin6.sin6_port == 0) {
            log_fn(severity, LD_NET, "Address for new connection has address/port equal to zero.");
            ok = 0;
        }
    } else if (sa->sa_family != AF_UNIX) {
        ok = 0;
    }
    return ok ? 0 : -1;
}

/* Gives a just-accepted connection its type's first state. 0, or -1 when it must be marked. */
static int connection_init_accepted_conn(connection_t *conn, const listener_connection_t *listener)
{
    connection_start_reading(conn);
    switch (conn->type) {
    case CONN_TYPE_EXT_OR:
        return connection_ext_or_start_auth(TO_OR_CONN(conn)) < 0 ? -1 : 0;
    case CONN_TYPE_OR:
        (void)control_event_or_conn_status(TO_OR_CONN(conn), OR_CONN_EVENT_NEW, 0);
        if (connection_tls_start_handshake(TO_OR_CONN(conn), 1) < 0) {
            connection_or_close_for_error(TO_OR_CONN(conn), 0);
            return -1;
        }
        return 0;
    case CONN_TYPE_AP: {
        entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
        entry_conn->entry_cfg = listener->entry_cfg;
        entry_conn->nym_epoch = get_signewnym_epoch();
        entry_conn->socks_request->listener_type = (uint8_t)listener->type;
        switch (listener->type) {
        case CONN_TYPE_AP_TRANS_LISTENER:
            entry_conn->is_transparent_ap = 1;
            conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
            return connection_ap_process_transparent(entry_conn) < 0 ? -1 : 0;
        case CONN_TYPE_AP_NATD_LISTENER:
            entry_conn->is_transparent_ap = 1;
            conn->state = AP_CONN_STATE_NATD_WAIT;
            return 0;
        default:
            conn->state = AP_CONN_STATE_SOCKS_WAIT;
            entry_conn->socks_request->socks_prefer_no_auth =
                listener->entry_cfg.socks_prefer_no_auth;
            return 0;
        }
    }
    case CONN_TYPE_DIR:
        conn->purpose = DIR_PURPOSE_SERVER;
        conn->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
        return 0;
    case CONN_TYPE_CONTROL:
        conn->state = CONTROL_CONN_STATE_NEEDAUTH;
        return 0;
    default:
        return 0;
    }
}

int connection_handle_listener_read(connection_t *conn, int new_type)
{
    struct sockaddr_storage addrbuf;
    memset(&addrbuf, 0, sizeof(addrbuf));
    auto *remote = reinterpret_cast<struct sockaddr *>(&addrbuf);
    socklen_t remotelen = (socklen_t)sizeof(addrbuf);
    static_assert(sizeof(addrbuf) >= 128, "room for any peer address");

    const mox_socket_t news = mox_accept_socket_nonblocking(conn->s, remote, &remotelen);
    if (!SOCKET_OK(news)) {
        const int e = mox_socket_errno(conn->s);
        if (ERRNO_IS_ACCEPT_EAGAIN(e))
            return 0;
        if (ERRNO_IS_RESOURCE_LIMIT(e)) {
            warn_too_many_conns();
            return 0;
        }
        log_warn(LD_NET, "accept() failed: %s. Closing listener.", mox_socket_strerror(e));
        connection_mark_for_close(conn);
        return -1;
    }
    log_debug(LD_NET, "Connection accepted on socket %d (child of fd %d).", (int)news,
              (int)conn->s);

    const or_options_t *options = get_options();
    if (options->ConstrainedSockets)
        set_constrained_socket_buffers(news, (int)options->ConstrainedSockSize);

    if (remote->sa_family != conn->socket_family) {
        log_info(LD_BUG,
                 "A listener connection returned a socket with a mismatched family. %s for "
                 "addr_family %d gave us a socket with address family %d.  Dropping.",
                 conn_type_to_string(conn->type), conn->socket_family, (int)remote->sa_family);
        (void)mox_close_socket(news);
        return 0;
    }

    connection_t *newconn = nullptr;
    if (conn->socket_family == AF_INET || conn->socket_family == AF_INET6) {
        mox_addr_t addr;
        uint16_t port = 0;
        if (check_sockaddr(remote, remotelen, LOG_INFO) < 0 ||
            mox_addr_from_sockaddr(&addr, remote, &port) < 0) {
            log_info(LD_NET, "accept() returned a strange address; closing connection.");
            (void)mox_close_socket(news);
            return 0;
        }
        if (new_type == CONN_TYPE_DIR && !dir_policy_permits_address(&addr)) {
            log_notice(LD_DIRSERV, "Denying dir connection from address %s.", fmt_addr(&addr));
            (void)mox_close_socket(news);
            return 0;
        }
        if (new_type == CONN_TYPE_AP && !socks_policy_permits_address(&addr)) {
            log_notice(LD_APP, "Denying socks connection from untrusted address %s.",
                       fmt_and_decorate_addr(&addr));
            (void)mox_close_socket(news);
            return 0;
        }
        newconn = connection_new(new_type, conn->socket_family);
        newconn->s = news;
        mox_addr_copy(&newconn->addr, &addr);
        newconn->port = port;
        newconn->address = mox_dup_addr(&addr);
        if (new_type == CONN_TYPE_AP)
            log_info(LD_NET, "New SOCKS connection opened from %s.", fmt_and_decorate_addr(&addr));
        else if (new_type == CONN_TYPE_CONTROL)
            log_notice(LD_CONTROL, "New control connection opened from %s.",
                       fmt_and_decorate_addr(&addr));
    } else if (conn->socket_family == AF_UNIX && conn->type == CONN_TYPE_AP_LISTENER) {
        mox_assert(new_type == CONN_TYPE_AP);
        mox_addr_t addr;
        mox_addr_make_null(&addr, AF_UNIX);
        if (!socks_policy_permits_address(&addr)) {
            log_notice(LD_APP, "Denying socks connection from untrusted address %s.",
                       fmt_and_decorate_addr(&addr));
            (void)mox_close_socket(news);
            return 0;
        }
        log_info(LD_NET, "New SOCKS AF_UNIX connection opened");
        newconn = connection_new(new_type, conn->socket_family);
        newconn->s = news;
        newconn->port = 0;
        newconn->address = mox_strdup(conn->address);
    } else {
        /* Only SOCKS and control listeners may sit on a local socket. */
        mox_assert(conn->socket_family == AF_UNIX);
        mox_assert(conn->type == CONN_TYPE_CONTROL_LISTENER);
        mox_assert(new_type == CONN_TYPE_CONTROL);
        log_notice(LD_CONTROL, "New control connection opened.");
        newconn = connection_new(new_type, conn->socket_family);
        newconn->s = news;
        mox_addr_make_unspec(&newconn->addr);
        newconn->port = 1;
        newconn->address = mox_strdup(conn->address);
    }

    if (connection_add(newconn) < 0) {
        connection_free(newconn);
        return 0;
    }
    if (connection_init_accepted_conn(newconn, TO_LISTENER_CONN(conn)) < 0 &&
        !newconn->marked_for_close)
        connection_mark_for_close(newconn);
    return 0;
}

/* ---- Outgoing connections ---- */

static get_interface_address_fn_t interface_address_fn = nullptr;

void connection_set_interface_address_fn_for_testing(get_interface_address_fn_t fn)
{
    interface_address_fn = fn;
}

static int connection_get_interface_address(sa_family_t family, mox_addr_t *out)
{
    if (interface_address_fn)
        return interface_address_fn(family, out);
    return get_interface_address6(LOG_INFO, family, out);
}

/* interim: the relay's own-address module does not keep a last resolved address yet, so there
 * is nothing to forget. */
static void connection_reset_last_resolved_addr(void) {}

/* interim: the per-second module cannot announce an address change yet, so a client does not
 * rotate its keys; the notice above is all that happens. */
static void connection_announce_ip_address_changed(void) {}

static void client_check_address_changed(mox_socket_t sock)
{
    struct sockaddr_storage ss;
    socklen_t len = (socklen_t)sizeof(ss);
    memset(&ss, 0, sizeof(ss));
    if (mox_getsockname(sock, reinterpret_cast<struct sockaddr *>(&ss), &len) < 0) {
        const int e = mox_socket_errno(sock);
        log_warn(LD_NET, "getsockname() to check for address change failed: %s",
                 mox_socket_strerror(e));
        return;
    }
    mox_addr_t out_addr;
    if (mox_addr_from_sockaddr(&out_addr, reinterpret_cast<struct sockaddr *>(&ss), nullptr) < 0)
        return;
    const sa_family_t family = mox_addr_family(&out_addr);
    mox_addr_t **last_iface;
    if (family == AF_INET)
        last_iface = &last_interface_ipv4;
    else if (family == AF_INET6)
        last_iface = &last_interface_ipv6;
    else
        return;

    if (!outgoing_addrs)
        outgoing_addrs = smartlist_new();

    if (!*last_iface) {
        mox_addr_t learned;
        if (connection_get_interface_address(family, &learned) < 0)
            return;
        log_info(LD_NET, "Learned interface address %s", fmt_addr(&learned));
        *last_iface = static_cast<mox_addr_t *>(mox_memdup(&learned, sizeof(learned)));
    }

    SMARTLIST_FOREACH(outgoing_addrs, const mox_addr_t *, seen, {
        if (mox_addr_eq(seen, &out_addr))
            return;
    });

    mox_addr_t iface_addr;
    if (connection_get_interface_address(family, &iface_addr) < 0)
        return;
    mox_addr_t *copy = static_cast<mox_addr_t *>(mox_memdup(&out_addr, sizeof(out_addr)));
    if (mox_addr_eq(&iface_addr, *last_iface)) {
        smartlist_add(outgoing_addrs, copy);
        return;
    }

    log_notice(LD_NET, "Our IP address has changed.  Rotating keys...");
    mox_addr_copy(*last_iface, &iface_addr);
    SMARTLIST_FOREACH(outgoing_addrs, mox_addr_t *, a, mox_free_(a));
    smartlist_clear(outgoing_addrs);
    smartlist_add(outgoing_addrs, copy);
    connection_reset_last_resolved_addr();
    connection_announce_ip_address_changed();
}

int connection_outgoing_addrs_count_for_testing(void)
{
    return outgoing_addrs ? smartlist_len(outgoing_addrs) : 0;
}

void connection_check_address_changed_for_testing(mox_socket_t sock)
{
    client_check_address_changed(sock);
}

/* The client-only diagnostics of connection_connect: they change nothing, they only make a
 * connection that breaks the address-family options visible. */
static void connection_connect_log_client_use_ip_version(const connection_t *conn)
{
    const or_options_t *options = get_options();
    if (server_mode(options))
        return;
    if (conn->type != CONN_TYPE_OR && conn->type != CONN_TYPE_DIR)
        return;
    const mox_addr_t *real_addr =
        conn->type == CONN_TYPE_OR ? &CONST_TO_OR_CONN(conn)->real_addr : &conn->addr;
    const sa_family_t family = mox_addr_family(real_addr);
    const int must_ipv4 = !fascist_firewall_use_ipv6(options);
    const int must_ipv6 = options->ClientUseIPv4 == 0;
    const char *kind = conn->type == CONN_TYPE_OR ? "OR" : "Dir";

    if ((family == AF_INET6 && must_ipv4) || (family == AF_INET && must_ipv6)) {
        static int logged_backtrace = 0;
        log_info(LD_BUG, "Outgoing %s connection to %s violated ClientUseIPv%s 0.", kind,
                 fmt_addr(real_addr), options->ClientUseIPv4 ? "6" : "4");
        if (!logged_backtrace) {
            log_backtrace(LOG_INFO, LD_BUG, "Address came from");
            logged_backtrace = 1;
        }
    }

    if (conn->type == CONN_TYPE_OR && options->UseBridges && options->ClientPreferIPv6ORPort == -1)
        return;
    const int prefer_ipv6 = conn->type == CONN_TYPE_OR
                                ? fascist_firewall_prefer_ipv6_orport(options)
                                : fascist_firewall_prefer_ipv6_dirport(options);
    const sa_family_t wanted = prefer_ipv6 ? AF_INET6 : AF_INET;
    if (family != wanted) {
        log_info(LD_NET,
                 "Outgoing connection to %s doesn't satisfy ClientPreferIPv6%sPort %d, with "
                 "ClientUseIPv4 %d, and fascist_firewall_use_ipv6 %d (ClientUseIPv6 %d and "
                 "UseBridges %d).",
                 fmt_addr(real_addr), kind,
                 conn->type == CONN_TYPE_OR ? options->ClientPreferIPv6ORPort
                                            : options->ClientPreferIPv6DirPort,
                 options->ClientUseIPv4, fascist_firewall_use_ipv6(options), options->ClientUseIPv6,
                 options->UseBridges);
    }
}

const mox_addr_t *connection_choose_bind_address(const or_options_t *options,
                                                 const mox_addr_t *dest)
{
    /* A loopback destination cannot be reached from an outside address. */
    if (mox_addr_is_loopback(dest))
        return nullptr;
    const mox_addr_t *ext = mox_addr_family(dest) == AF_INET6 ? &options->OutboundBindAddressIPv6_
                                                              : &options->OutboundBindAddressIPv4_;
    return mox_addr_family(ext) == AF_UNSPEC ? nullptr : ext;
}

int connection_connect(connection_t *conn, const char *address, const mox_addr_t *addr,
                       uint16_t port, int *socket_error)
{
    mox_assert(conn);
    mox_assert(socket_error);
    *socket_error = 0;
    const or_options_t *options = get_options();

    connection_connect_log_client_use_ip_version(conn);

    struct sockaddr_storage bind_ss;
    socklen_t bind_len = 0;
    const mox_addr_t *ext = connection_choose_bind_address(options, addr);
    if (ext) {
        {
            memset(&bind_ss, 0, sizeof(bind_ss));
            bind_len = mox_addr_to_sockaddr(ext, 0, reinterpret_cast<struct sockaddr *>(&bind_ss),
                                            (socklen_t)sizeof(bind_ss));
            if (bind_len == 0)
                log_warn(LD_CONFIG,
                         "Error converting OutboundBindAddress %s into sockaddr. "
                         "Ignoring.",
                         fmt_and_decorate_addr(ext));
        }
    }

    struct sockaddr_storage dest_ss;
    memset(&dest_ss, 0, sizeof(dest_ss));
    const socklen_t dest_len = mox_addr_to_sockaddr(
        addr, port, reinterpret_cast<struct sockaddr *>(&dest_ss), (socklen_t)sizeof(dest_ss));
    mox_assert(dest_len > 0);
    log_debug(LD_NET, "Connecting to %s:%u.", escaped_safe_str_client(address), port);

    if (options->DisableNetwork) {
        static ratelim_t disablenet_violated = RATELIM_INIT(1800);
        *socket_error = ENETUNREACH;
        log_fn_ratelim(&disablenet_violated, LOG_WARN, LD_BUG,
                       "Tried to open a socket with DisableNetwork set.");
        return -1;
    }

    const int family = dest_ss.ss_family;
    const mox_socket_t s = mox_open_socket_nonblocking(family, SOCK_STREAM, IPPROTO_TCP);
    if (!SOCKET_OK(s)) {
        *socket_error = errno;
        if (ERRNO_IS_RESOURCE_LIMIT(*socket_error))
            warn_too_many_conns();
        else
            log_warn(LD_NET, "Error creating network socket: %s",
                     mox_socket_strerror(*socket_error));
        return -1;
    }

    if (bind_len > 0 && bind(s, reinterpret_cast<struct sockaddr *>(&bind_ss), bind_len) < 0) {
        *socket_error = errno;
        log_warn(LD_NET, "Error binding network socket: %s", mox_socket_strerror(*socket_error));
        (void)mox_close_socket(s);
        return -1;
    }

    if (options->ConstrainedSockets)
        set_constrained_socket_buffers(s, (int)options->ConstrainedSockSize);

    int inprogress = 0;
    if (mox_connect_socket(s, reinterpret_cast<struct sockaddr *>(&dest_ss), dest_len) < 0) {
        const int e = errno;
        if (!ERRNO_IS_CONN_EINPROGRESS(e) && e != EINVAL) {
            *socket_error = e;
            log_info(LD_NET, "connect() to socket failed: %s", mox_socket_strerror(e));
            (void)mox_close_socket(s);
            return -1;
        }
        inprogress = 1;
    }

    if (inprogress)
        log_debug(LD_NET, "Connection to socket %s (sock %d).", "in progress", (int)s);
    else
        log_info(LD_NET, "Connection to socket %s (sock %d).", "established", (int)s);

    conn->s = s;
    if (connection_add_connecting(conn) < 0) {
        *socket_error = ENOBUFS;
        return -1;
    }
    /* A pending connect is finished by the write handler, so its write event must be waited
     * for; registering does not add it. */
    if (inprogress)
        connection_start_writing(conn);
    return inprogress ? 0 : 1;
}

int get_proxy_type(void)
{
    const or_options_t *options = get_options();
    if (options->ClientTransportPlugin)
        return PROXY_PLUGGABLE;
    if (options->HTTPSProxy)
        return PROXY_CONNECT;
    if (options->Socks4Proxy)
        return PROXY_SOCKS4;
    if (options->Socks5Proxy)
        return PROXY_SOCKS5;
    return PROXY_TYPE_NONE;
}

int get_proxy_addrport(mox_addr_t *addr, uint16_t *port, int *proxy_type, const connection_t *conn)
{
    const or_options_t *options = get_options();
    mox_addr_make_unspec(addr);
    *port = 0;
    *proxy_type = PROXY_TYPE_NONE;

    if (options->ClientTransportPlugin) {
        const transport_t *transport = nullptr;
        if (get_transport_by_bridge_addrport(&conn->addr, conn->port, &transport) < 0)
            return -1;
        if (transport) {
            mox_addr_copy(addr, &transport->addr);
            *port = transport->port;
            *proxy_type = transport->socks_version;
            return 0;
        }
        /* No transport for this bridge: the ordinary proxy options still apply. */
    }

    if (options->HTTPSProxy) {
        mox_addr_copy(addr, &options->HTTPSProxyAddr);
        *port = options->HTTPSProxyPort;
        *proxy_type = PROXY_CONNECT;
    } else if (options->Socks4Proxy) {
        mox_addr_copy(addr, &options->Socks4ProxyAddr);
        *port = options->Socks4ProxyPort;
        *proxy_type = PROXY_SOCKS4;
    } else if (options->Socks5Proxy) {
        mox_addr_copy(addr, &options->Socks5ProxyAddr);
        *port = options->Socks5ProxyPort;
        *proxy_type = PROXY_SOCKS5;
    }
    return 0;
}

/* The proxy's name in the failed-proxy warning. */
static const char *proxy_type_to_string(int proxy_type)
{
    switch (proxy_type) {
    case PROXY_CONNECT:
        return "HTTP";
    case PROXY_SOCKS4:
        return "SOCKS4";
    case PROXY_SOCKS5:
        return "SOCKS5";
    case PROXY_PLUGGABLE:
        return "pluggable transports SOCKS";
    case PROXY_TYPE_NONE:
        return "NULL";
    default:
        mox_assert(0);
        return nullptr;
    }
}

void log_failed_proxy_connection(connection_t *conn)
{
    mox_addr_t proxy_addr;
    uint16_t proxy_port;
    int proxy_type;
    if (get_proxy_addrport(&proxy_addr, &proxy_port, &proxy_type, conn) != 0)
        return;
    log_warn(LD_NET,
             "The connection to the %s proxy server at %s just failed. Make sure that the "
             "proxy server is up and running.",
             proxy_type_to_string(proxy_type), fmt_addrport(&proxy_addr, proxy_port));
}

/* ---- Look-ups and reports ---- */

connection_t *connection_get_by_global_id(uint64_t id)
{
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array()))
        if (conn->global_identifier == id && !conn->marked_for_close)
            return conn;
    return nullptr;
}

connection_t *connection_get_by_type(int type)
{
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array()))
        if (conn->type == type && !conn->marked_for_close)
            return conn;
    return nullptr;
}

connection_t *connection_get_by_type_state(int type, int state)
{
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array()))
        if (conn->type == type && conn->state == state && !conn->marked_for_close)
            return conn;
    return nullptr;
}

connection_t *connection_get_by_type_addr_port_purpose(int type, const mox_addr_t *addr,
                                                       uint16_t port, int purpose)
{
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array()))
        if (conn->type == type && mox_addr_eq(&conn->addr, addr) && conn->port == port &&
            (int)conn->purpose == purpose && !conn->marked_for_close)
            return conn;
    return nullptr;
}

/* The onion-service data a directory connection or a stream carries, or null. */
static const rend_data_t *connection_rend_data(const connection_t *conn)
{
    if (conn->type == CONN_TYPE_DIR)
        return CONST_TO_DIR_CONN(conn)->rend_data;
    return CONST_TO_EDGE_CONN(conn)->rend_data;
}

connection_t *connection_get_by_type_state_rendquery(int type, int state, const char *rendquery)
{
    mox_assert(type == CONN_TYPE_DIR || type == CONN_TYPE_AP || type == CONN_TYPE_EXIT);
    mox_assert(rendquery);
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array())) {
        if (conn->type != type || conn->marked_for_close || (state && conn->state != state))
            continue;
        const rend_data_t *rd = connection_rend_data(conn);
        if (rd && !rend_cmp_service_ids(rendquery, rd->onion_address))
            return conn;
    }
    return nullptr;
}

static smartlist_t *dir_list_matching(int purpose, const char *resource, bool any_state, int state)
{
    smartlist_t *out = smartlist_new();
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array())) {
        if (conn->type != CONN_TYPE_DIR || conn->marked_for_close ||
            (int)conn->purpose != purpose || (!any_state && conn->state != state))
            continue;
        if (!strcmp_opt(resource, CONST_TO_DIR_CONN(conn)->requested_resource))
            smartlist_add(out, conn);
    }
    return out;
}

smartlist_t *connection_dir_list_by_purpose_and_resource(int purpose, const char *resource)
{
    return dir_list_matching(purpose, resource, true, 0);
}

smartlist_t *connection_dir_list_by_purpose_resource_and_state(int purpose, const char *resource,
                                                               int state)
{
    return dir_list_matching(purpose, resource, false, state);
}

int any_other_active_or_conns(const or_connection_t *this_conn)
{
    for (connection_t *conn : smartlist_items<connection_t>(get_connection_array())) {
        if (conn->type != CONN_TYPE_OR || conn->marked_for_close || conn == TO_CONN(this_conn))
            continue;
        log_debug(LD_DIR, "%s: Found an OR connection: %s", __func__,
                  conn->address ? conn->address : "(null)");
        return 1;
    }
    return 0;
}

void connection_dump_buffer_mem_stats(int severity)
{
    uint64_t used_by_type[CONN_TYPE_MAX_ + 1] = {};
    uint64_t alloc_by_type[CONN_TYPE_MAX_ + 1] = {};
    int n_conns_by_type[CONN_TYPE_MAX_ + 1] = {};
    uint64_t total_used = 0, total_alloc = 0;
    const smartlist_t *conns = get_connection_array();

    for (const connection_t *conn : smartlist_items<const connection_t>(conns)) {
        uint64_t used = 0, alloc = 0;
        if (conn->inbuf) {
            used += buf_datalen(conn->inbuf);
            alloc += buf_allocation(conn->inbuf);
        }
        if (conn->outbuf) {
            used += buf_datalen(conn->outbuf);
            alloc += buf_allocation(conn->outbuf);
        }
        total_used += used;
        total_alloc += alloc;
        /* A bare head of no known type still counts in the totals, but has no row. */
        if (conn->type < CONN_TYPE_MIN_ || conn->type > CONN_TYPE_MAX_)
            continue;
        ++n_conns_by_type[conn->type];
        used_by_type[conn->type] += used;
        alloc_by_type[conn->type] += alloc;
    }
    log_fn_(severity, LD_GENERAL, nullptr,
            "In buffers for %d connections: %" PRIu64 " used/%" PRIu64 " allocated",
            smartlist_len(conns), total_used, total_alloc);
    for (int type = CONN_TYPE_MIN_; type <= CONN_TYPE_MAX_; ++type) {
        if (!n_conns_by_type[type])
            continue;
        log_fn_(severity, LD_GENERAL, nullptr,
                "  For %d %s connections: %" PRIu64 " used/%" PRIu64 " allocated",
                n_conns_by_type[type], conn_type_to_string(type), used_by_type[type],
                alloc_by_type[type]);
    }
}

void clock_skew_warning(const connection_t *conn, long apparent_skew, int trusted,
                        log_domain_mask_t domain, const char *received, const char *source)
{
    char dbuf[64];
    (void)format_time_interval(dbuf, sizeof(dbuf), apparent_skew);
    char *ext_source = nullptr;
    if (conn)
        mox_asprintf(&ext_source, "%s:%s:%d", source ? source : "(null)",
                     conn->address ? conn->address : "(null)", (int)conn->port);
    else
        ext_source = mox_strdup(source ? source : "(null)");
    log_fn(trusted ? LOG_WARN : LOG_INFO, domain,
           "Received %s with skewed time (%s): It seems that our clock is %s by %s, or that "
           "theirs is %s%s. Mox requires an accurate clock to work: please check your time, "
           "timezone, and date settings.",
           received ? received : "(null)", ext_source, apparent_skew > 0 ? "ahead" : "behind", dbuf,
           apparent_skew > 0 ? "behind" : "ahead",
           (!conn || trusted) ? "" : ", or they are sending us the wrong time");
    if (trusted)
        (void)control_event_general_status(LOG_WARN, "CLOCK_SKEW SKEW=%ld SOURCE=%s", apparent_skew,
                                           ext_source);
    mox_free(ext_source);
}
