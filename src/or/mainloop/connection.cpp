/* Connection objects: construction, names, invariants and downcasts; marking, closing and
 * freeing. */
#define CONNECTION_PRIVATE
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_handlers.h"
#include "or/config/config_ports.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/compress.h"
#include "common/crypto/crypto.h"
#include "common/crypto/tls.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/circuit/crypt_path_st.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/listener_connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/proto_socks.h"
#include "or/mainloop/socks_request_st.h"
#include "or/or.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/directory/dir_purpose_st.h"

/* ---- Clock and test hooks ---- */

static connection_clock_fn_t connection_clock = nullptr;

// Passing nullptr goes back to the real clock, since connection_now looks at this pointer on every
// call. The hook is shared by the whole process, so a test that sets it should clear it again.
void connection_set_clock_for_testing(connection_clock_fn_t fn)
{
    connection_clock = fn;
}

/* The wall clock of construction, marking and the hold-open expiry. */
static time_t connection_now(void)
{
    return connection_clock ? connection_clock() : time(nullptr);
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
// The table is indexed by the type number itself, so a new type needs its name at exactly its own
// position. This check catches a missing or extra entry, but not two names in the wrong order.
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
// States start at 1 here, so the null entry 0 accounts for the extra one: six entries mean that
// the highest state is 5.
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
// Both ends of the range count, hence the + 1: the eight names require AP_CONN_STATE_MAX_ to lie
// exactly 7 above AP_CONN_STATE_MIN_.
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

// Takes a bare number, so it also works before a record exists: magic_for_type and connection_init
// rely on it. A listener type left out of this list would be given buffers and the base magic, and
// assert_connection_ok would then reject its records.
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

// Known types give constant strings. Unknown ones share one static buffer that the next unknown
// type overwrites, so the result must be neither freed nor kept.
const char *conn_type_to_string(int type)
{
    static char buf[64];
    // The range test comes before the indexing, and the null test covers the holes inside the
    // range: type 10 passes the first two conditions but has no name, so it ends up as "unknown
    // [10]".
    if (type >= 0 && type <= CONN_TYPE_MAX_ && conn_type_names[type])
        return conn_type_names[type];
    log_warn(LD_BUG, "unknown connection type %d", type);
    snprintf(buf, sizeof(buf), "unknown [%d]", type);
    return buf;
}

/* The name of state in a table whose first entry stands for state `first`, or null. */
static const char *state_name_from(const char *const *names, size_t n_names, int first, int state)
{
    // The lower bound is tested first, so the difference is never negative when it is cast to
    // size_t. With the eight client-stream names, state first + 7 gives "waiting for natd dest
    // info" and first + 8 gives null. The result may also be a null table entry, as for state 0 of
    // a link.
    if (state < first || (size_t)(state - first) >= n_names)
        return nullptr;
    return names[state - first];
}

// This is a macro because sizeof must see the array itself; inside a function the parameter would
// be a plain pointer and the entry count would be lost.
#define STATE_NAME(table, first, state)                                                            \
    state_name_from((table), sizeof(table) / sizeof((table)[0]), (first), (state))

// Each connection type numbers its states on its own, so a state means something only together
// with its type. An unknown pair is described in a static buffer, valid until the next unknown
// pair. That buffer is separate from the one in conn_type_to_string, whose result is copied into
// it below.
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
        // Listeners have a single valid state and therefore no table. Any other state, or a type
        // without a table, falls through to the "unknown state" text and a logged bug.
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

// A connection marked for close counts as not open whatever its state field says, because marking
// leaves that field as it was.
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
        // The state is not looked at here: an Extended OR connection counts as open from its
        // construction until it is marked, also while it still waits for authentication.
        return 1;
    default:
        return 0;
    }
}

// Covers just the wait for the connect itself. A link that has moved on to its proxy or TLS
// handshake is no longer connecting by this test, though it is not open yet either.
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

/* ---- Construction ---- */

/* Identifiers are never reused, so logs and controllers can tell connections apart. */
static uint64_t n_connections_allocated = 1;

// The magic stands for the record layout, not for the type. OR and Extended OR connections share
// one, so a record can change from the second type to the first and still pass
// assert_connection_magic without being reallocated.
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

// Goes through magic_for_type so that size and magic cannot disagree. A new record type needs a
// case in both functions, or its size falls back to that of the plain base record.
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

/* Output is written one head chunk per send (and one TLS record per chunk on a link), so links
 * and streams, which carry the bulk of the bytes, get chunks as large as a full TLS record: a
 * quarter of the system calls of the ordinary chunk size, and whole records on the wire. */
static constexpr size_t BULK_OUTBUF_CHUNK_ALLOC = 16384;

static bool type_carries_bulk_data(int type)
{
    return type == CONN_TYPE_OR || type == CONN_TYPE_EXIT || type == CONN_TYPE_AP;
}

// Expects a zeroed record and sets just the fields whose starting value is not zero; state,
// purpose, flags and events stay 0 or null. Owner-specific values come later, from the constructed
// handler.
void connection_init(time_t now, connection_t *conn, int type, int socket_family)
{
    conn->magic = magic_for_type(type);
    // Zero is a valid descriptor and a valid array index, so "none" must be written explicitly in
    // both fields. Otherwise a fresh record that gets freed would close descriptor 0.
    conn->s = MOX_INVALID_SOCKET;
    conn->conn_array_index = -1;
    // The counter starts at 1 and is read before it is raised, so the first connection gets 1 and
    // 0 can stand for no connection.
    conn->global_identifier = n_connections_allocated++;
    conn->type = (unsigned)type;
    conn->socket_family = socket_family;
    // Listeners carry no data, so both their buffers stay null. Code that handles connections of
    // all types must allow for that, as assert_connection_ok and connection_free_ do.
    if (!type_is_listener(type)) {
        conn->inbuf = buf_new();
        conn->outbuf = type_carries_bulk_data(type) ? buf_new_with_chunk_alloc(BULK_OUTBUF_CHUNK_ALLOC)
                                                    : buf_new();
    }
    conn->timestamp_created = now;
    conn->timestamp_lastread = now;
    conn->timestamp_lastwritten = now;
}

/* The owner's own starting values of a new record. */
static void connection_constructed(connection_t *conn)
{
    // The constructors run this as their last step, so a handler sees a record whose common fields
    // are filled in. A null handler pointer means that the type has nothing to add.
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->constructed)
        h->constructed(conn);
}

// The memory is zeroed but no C++ constructor runs, and connection_free_ releases it without a
// destructor. Record types must therefore be valid when all their bytes are zero and must not hold
// members that need construction.
template <typename T> static T *alloc_connection_record(void)
{
    return static_cast<T *>(mox_malloc_zero(sizeof(T)));
}

or_connection_t *or_connection_new(int type, int socket_family)
{
    // The magic is derived from type while the record allocated is always an or_connection_t; the
    // assertion keeps the two in step.
    mox_assert(type == CONN_TYPE_OR || type == CONN_TYPE_EXT_OR);
    auto *or_conn = alloc_connection_record<or_connection_t>();
    connection_init(connection_now(), or_conn, type, socket_family);
    connection_constructed(or_conn);
    return or_conn;
}

entry_connection_t *entry_connection_new(int type, int socket_family)
{
    mox_assert(type == CONN_TYPE_AP);
    auto *entry_conn = alloc_connection_record<entry_connection_t>();
    connection_init(connection_now(), entry_conn, type, socket_family);
    // assert_connection_ok requires a SOCKS request on every client stream, so it is made here and
    // lives until connection_free_.
    entry_conn->socks_request = socks_request_new();
    if (socket_family == AF_INET)
        entry_conn->entry_cfg.ipv4_traffic = 1;
    else if (socket_family == AF_INET6)
        entry_conn->entry_cfg.ipv6_traffic = 1;
    else if (socket_family == AF_UNIX)
        entry_conn->is_socks_socket = 1;
    connection_constructed(entry_conn);
    return entry_conn;
}

edge_connection_t *edge_connection_new(int type, int socket_family)
{
    mox_assert(type == CONN_TYPE_EXIT);
    auto *edge_conn = alloc_connection_record<edge_connection_t>();
    connection_init(connection_now(), edge_conn, type, socket_family);
    connection_constructed(edge_conn);
    return edge_conn;
}

dir_connection_t *dir_connection_new(int socket_family)
{
    auto *dir_conn = alloc_connection_record<dir_connection_t>();
    connection_init(connection_now(), dir_conn, CONN_TYPE_DIR, socket_family);
    connection_constructed(dir_conn);
    return dir_conn;
}

control_connection_t *control_connection_new(int socket_family)
{
    auto *control_conn = alloc_connection_record<control_connection_t>();
    connection_init(connection_now(), control_conn, CONN_TYPE_CONTROL, socket_family);
    connection_constructed(control_conn);
    return control_conn;
}

// type must be a listener type: the magic follows from type, but the memory is always that of a
// listener_connection_t.
listener_connection_t *listener_connection_new(int type, int socket_family)
{
    auto *listener = alloc_connection_record<listener_connection_t>();
    connection_init(connection_now(), listener, type, socket_family);
    connection_constructed(listener);
    return listener;
}

// Picks the constructor for type and returns the base part of the full record, so the caller can
// downcast it. A number that is neither a known type nor a listener gets a bare connection_t with
// the base magic, which assert_connection_ok does not accept.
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
            connection_constructed(conn);
            return conn;
        }
    }
}

// Joins two connections inside the process that pass data to each other instead of using sockets,
// which is why neither may own one. The pointers must always mirror each other. The linked flag
// outlives them: connection_free clears linked_conn but leaves linked set, and
// connection_is_closed depends on that.
void connection_link_connections(connection_t *conn_a, connection_t *conn_b)
{
    /* The blank after "!" is kept: it is part of the assertion text that a failure logs. */
    // clang-format off
    mox_assert(! SOCKET_OK(conn_a->s));
    mox_assert(! SOCKET_OK(conn_b->s));
    // clang-format on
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

// Checks the rules that hold for a record between operations and changes nothing. It runs on entry
// to marking and closing, so a record must be consistent before either is called. The time is not
// used, and callers here pass 0.
void assert_connection_ok(const connection_t *conn, time_t now)
{
    (void)now;
    mox_assert(conn);
    mox_assert(conn->type >= CONN_TYPE_MIN_);
    mox_assert(conn->type <= CONN_TYPE_MAX_);
    assert_connection_magic(conn);

    // The reverse does not hold: linked may be set while linked_conn is null, which is the case
    // once the partner has been freed.
    if (conn->linked_conn) {
        mox_assert(conn->linked_conn->linked_conn == conn);
        mox_assert(conn->linked);
    }
    if (conn->linked)
        mox_assert(!SOCKET_OK(conn->s));

    // Bytes waiting to be flushed need something that will move them on: an active write event, or
    // a block on bandwidth or on the circuit that will be lifted later. Without one of these they
    // would sit in the buffer for good.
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
        // This relies on the numeric order of the states. Connecting (1) and the proxy handshake
        // (2) lie below the TLS handshake (3), so a link in one of them may still have no TLS
        // object, while every later state needs one.
        if (conn->state >= OR_CONN_STATE_TLS_HANDSHAKING)
            mox_assert(or_conn->tls);
    }

    if (conn->type == CONN_TYPE_AP) {
        const entry_connection_t *entry_conn = CONST_TO_ENTRY_CONN(conn);
        if (entry_conn->chosen_exit_optional || entry_conn->chosen_exit_retries)
            mox_assert(entry_conn->chosen_exit_name);
        mox_assert(entry_conn->socks_request);
        // An open stream has completed its SOCKS exchange and is attached to a hop. The hop is
        // demanded only until the stream is marked, since closing may already have detached it.
        if (conn->state == AP_CONN_STATE_OPEN) {
            mox_assert(entry_conn->socks_request->has_finished);
            if (!conn->marked_for_close)
                mox_assert(entry_conn->cpath_layer);
        }
    }

    if (conn->type == CONN_TYPE_EXIT) {
        mox_assert(conn->purpose == EXIT_PURPOSE_CONNECT || conn->purpose == EXIT_PURPOSE_RESOLVE);
    } else if (conn->type != CONN_TYPE_AP && conn->type != CONN_TYPE_DIR) {
        // Purposes exist for exit, client and directory connections alone. The directory range is
        // checked in the switch below; for the remaining types a nonzero purpose means the field
        // was set by mistake.
        mox_assert(!conn->purpose);
    }

    switch (conn->type) {
    case CONN_TYPE_OR:
        /* An accepted link (or an Extended ORPort connection turned into one) gets its first
         * state with its TLS object; until then, and for good when that object cannot be made,
         * its state is 0. */
        if (conn->state != 0)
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

    // The owner's check comes last, so it can take the common rules above as given.
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->check)
        h->check(conn);
}

/* ---- Marking and closing ---- */

static void check_mark_position(const connection_t *conn, int line, const char *file)
{
    assert_connection_ok(conn, 0);
    mox_assert(line);
    mox_assert(line < 1 << 16);
    mox_assert(file);
}

// Marking only queues the connection: its socket, buffers and record stay in place until later
// steps close and free it. When the type has a close_for_error handler, the request is handed over
// and this function does no marking of its own, so a caller that depends on the mark must test
// marked_for_close afterwards.
void connection_mark_for_close_(connection_t *conn, int line, const char *file)
{
    check_mark_position(conn, line, file);
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->close_for_error) {
        /* The channel above the link must learn of the close, so it goes through the channel
         * code, which marks the connection itself. */
        log_warn(LD_CHANNEL | LD_BUG,
                 "Something tried to close an or_connection_t without going through channels at "
                 "%s:%d",
                 file, line);
        h->close_for_error(conn);
        return;
    }
    connection_mark_for_close_internal_(conn, line, file);
}

// Marks without consulting close_for_error. Such a handler must end up here and not in
// connection_mark_for_close_, which would lead straight back to the handler.
void connection_mark_for_close_internal_(connection_t *conn, int line, const char *file)
{
    check_mark_position(conn, line, file);
    // The first mark wins. A repeated call neither queues the connection again nor restarts its
    // hold-open period, and the log names both places.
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
    // connection_free asserts that a connection is off this list, so whoever closes it has to take
    // it off before freeing it.
    add_connection_to_closeable_list(conn);
    /* The hold-open period starts now. */
    conn->timestamp_lastwritten = connection_now();
}

void connection_mark_and_flush_(connection_t *conn, int line, const char *file)
{
    connection_mark_for_close_(conn, line, file);
    // The close may have gone to a handler that left the connection unmarked, and holding open is
    // allowed only for marked ones. If the connection was marked before this call, the flag is
    // still set, but the period counts from the first mark.
    if (conn->marked_for_close)
        conn->hold_open_until_flushed = 1;
}

int connection_is_closed(const connection_t *conn)
{
    // A linked connection never has a socket, so a missing one says nothing about it; a flag of
    // its own records the close.
    return conn->linked ? conn->linked_conn_is_closed : !SOCKET_OK(conn->s);
}

// Shuts the transport and drops unsent output at once. The record, its input buffer and its link
// to a partner remain, and connection_free must still release them. A second call logs a bug and
// changes nothing.
void connection_close_immediate(connection_t *conn)
{
    assert_connection_ok(conn, 0);
    if (connection_is_closed(conn)) {
        log_err(LD_BUG, "Attempt to close already-closed connection.");
        return;
    }
    // Logged first, because the descriptor and the byte count are gone after the steps below.
    if (conn->outbuf_flushlen) {
        log_info(LD_NET, "fd %d, type %s, state %s, %d bytes on outbuf.", (int)conn->s,
                 conn_type_to_string(conn->type), conn_state_to_string(conn->type, conn->state),
                 (int)conn->outbuf_flushlen);
    }
    /* Events go before the socket: the back end keeps per-descriptor change lists. */
    connection_unregister_events(conn);
    if (SOCKET_OK(conn->s))
        (void)mox_close_socket(conn->s);
    // This makes connection_is_closed true for connections with a socket, and keeps
    // connection_free_ from closing the same number again after the system may have given it to
    // another socket.
    conn->s = MOX_INVALID_SOCKET;
    if (conn->linked)
        conn->linked_conn_is_closed = 1;
    if (conn->outbuf)
        buf_clear(conn->outbuf);
    // The events are already unregistered, so a nonzero count would break the flush rule in
    // assert_connection_ok.
    conn->outbuf_flushlen = 0;
}

void connection_about_to_close_connection(connection_t *conn)
{
    mox_assert(conn->marked_for_close);
    /* Listeners and control connections leave nothing behind to tell: no handler. */
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->about_to_close)
        h->about_to_close(conn);
}

// Ends the wait for connections that were marked with a flush but cannot get their output out.
// Only the hold-open flag is cleared; the connection stays marked and nothing is closed here.
void connection_expire_held_open(void)
{
    time_t now = connection_now();
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn)
    {
        if (!conn->hold_open_until_flushed)
            continue;
        mox_assert(conn->marked_for_close);
        // The age counts from timestamp_lastwritten, which marking sets, and an age equal to the
        // limit already expires. If the clock steps back, the difference turns negative and the
        // connection is simply held longer.
        if (now - conn->timestamp_lastwritten < CONNECTION_HOLD_OPEN_SECONDS)
            continue;
        /* Exits and directory answers stall on slow clients all the time; that is no news. */
        int severity = (conn->type == CONN_TYPE_EXIT ||
                        (conn->type == CONN_TYPE_DIR && conn->purpose == DIR_PURPOSE_SERVER))
                           ? LOG_INFO
                           : LOG_NOTICE;
        // The 15 seconds in the text are written out by hand and do not follow
        // CONNECTION_HOLD_OPEN_SECONDS.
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
    // Both lists hold plain pointers, so a record freed while still on one would leave a dangling
    // entry behind.
    mox_assert(!connection_is_on_closeable_list(conn));
    mox_assert(!connection_in_array(conn));
    if (conn->linked_conn) {
        log_err(LD_BUG, "Called with conn->linked_conn still set.");
        // The pair should have been separated before this point. If it was not, the partner's
        // pointer is cleared first, since it would otherwise refer to freed memory.
        connection_t *partner = conn->linked_conn;
        partner->linked_conn = nullptr;
        /* The partner must see the end of its link. */
        if (!partner->marked_for_close && partner->reading_from_linked_conn)
            connection_start_reading(partner);
        conn->linked_conn = nullptr;
    }
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    // Runs while the record is still complete. Only this path calls it: connection_free_all goes
    // directly to connection_free_, so nothing that must also happen at shutdown belongs in this
    // handler.
    if (h->before_free)
        h->before_free(conn);
    connection_unregister_events(conn);
    connection_free_(conn);
}

// Releases what the record owns and then the record, without looking at the connection lists or at
// a linked partner; connection_free deals with those. The type must stay unchanged until the end,
// because each block below is chosen by it.
void connection_free_(connection_t *conn)
{
    if (!conn)
        return;

    assert_connection_magic(conn);
    // This must match the size that was allocated, as the final memset covers memlen bytes: a
    // larger value would write past the end of the record.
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
        // For a local listener the address is the path of its socket file, so this has to come
        // before the address is freed. A file that is already gone is no cause for a warning.
        if (conn->address && unlink(conn->address) < 0 && errno != ENOENT)
            log_warn(LD_NET, "Could not unlink %s: %s", conn->address, strerror(errno));
    }

    mox_free(conn->address);

    // These go before the free_fields handler runs, so that handler must not use the TLS object or
    // the nickname.
    if (conn->type == CONN_TYPE_OR || conn->type == CONN_TYPE_EXT_OR) {
        or_connection_t *or_conn = TO_OR_CONN(conn);
        mox_tls_free(or_conn->tls);
        mox_free(or_conn->nickname);
    }
    /* Before the events and the socket go: a link's channel still points at the record. */
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->free_fields)
        h->free_fields(conn);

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

    // The events refer to the descriptor, so they are released before the socket is closed further
    // down.
    mox_event_free(conn->read_event);
    mox_event_free(conn->write_event);
    conn->read_event = conn->write_event = nullptr;

    if (conn->type == CONN_TYPE_DIR) {
        dir_connection_t *dir_conn = TO_DIR_CONN(conn);
        mox_free(dir_conn->requested_resource);
        mox_zlib_free(dir_conn->zlib_state);
        dir_conn->zlib_state = nullptr;
        // The list owns its strings, so they are freed one by one before the list itself.
        if (dir_conn->fingerprint_stack) {
            SMARTLIST_FOREACH(dir_conn->fingerprint_stack, char *, cp, mox_free_(cp));
            smartlist_free(dir_conn->fingerprint_stack);
            dir_conn->fingerprint_stack = nullptr;
        }
    }

    // The socket is still open here when connection_close_immediate never ran, as can happen for
    // connections released by connection_free_all.
    if (SOCKET_OK(conn->s)) {
        log_debug(LD_NET, "closing fd %d.", (int)conn->s);
        (void)mox_close_socket(conn->s);
        conn->s = MOX_INVALID_SOCKET;
    }

    if (conn->type == CONN_TYPE_OR || conn->type == CONN_TYPE_EXT_OR) {
        or_connection_t *or_conn = TO_OR_CONN(conn);
        mox_free(or_conn->ext_or_conn_id);
        // The expected hash belongs to the authentication exchange, so its bytes are erased before
        // the memory is given back. It is null on connections that never got that far.
        if (or_conn->ext_or_auth_correct_client_hash)
            memwipe(or_conn->ext_or_auth_correct_client_hash, 0, EXT_OR_AUTH_HASH_LEN);
        mox_free(or_conn->ext_or_auth_correct_client_hash);
        mox_free(or_conn->ext_or_transport);
    }

    /* A dangling pointer to a freed connection then reads an impossible magic. */
    memset(static_cast<void *>(conn), 0xCC, memlen);
    mox_free_(conn);
}

// Tears everything down at shutdown: first controllers are silenced, then each type's own state
// goes, then the records, and last the lists and the outgoing address state.
void connection_free_all(void)
{
    smartlist_t *conns = get_connection_array();

    /* No event may reach a controller that is about to go away. */
    SMARTLIST_FOREACH(conns, connection_t *, conn, {
        if (conn->type == CONN_TYPE_CONTROL)
            TO_CONTROL_CONN(conn)->event_mask = 0;
    });
    control_update_global_event_mask();

    // The loop visits every number in the range, including the unused 10, and uses the result
    // unchecked, so connection_handlers_get must return a table for each of them.
    for (int type = CONN_TYPE_MIN_; type <= CONN_TYPE_MAX_; ++type) {
        const connection_handlers_t *h = connection_handlers_get(type);
        if (h->free_all)
            h->free_all();
    }

    // connection_free would fail its assertions here, because the records are still in the array.
    // connection_free_ does not follow linked_conn either, so it does not matter which end of a
    // pair goes first.
    SMARTLIST_FOREACH(conns, connection_t *, conn, connection_free_(conn));
    /* The lists must not point at what was just released. */
    connection_lists_clear();

    connection_free_outgoing_address_state();
}

// Control listeners are spared, so a controller can still connect afterwards. Connections already
// marked are skipped, as marking them again would log a bug.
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
        default: {
            // A type may need more than a plain mark when the network goes off. One with a
            // close_for_error handler should also supply close_for_network_off, or the plain mark
            // would log the warning in connection_mark_for_close_. Listeners other than the
            // control listener are closed here too.
            const connection_handlers_t *h = connection_handlers_get(conn->type);
            if (h->close_for_network_off)
                h->close_for_network_off(conn);
            else
                connection_mark_for_close(conn);
            break;
        }
        }
    }
    SMARTLIST_FOREACH_END(conn);
}
