/* The event loop, the connection array, connection events and the close pass. */
#define MAIN_LOOP_PRIVATE
#include "or/mainloop/main_loop.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <event2/event.h>

#include "common/compat.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/crypto/tls.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/roles.h"
#include "or/mainloop/buffers.h"
#include "or/config/config.h"
#include "or/config/config_load.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_handlers.h"
#include "or/mainloop/connection_listener.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_rw.h"
#include "or/control/control_events.h"
#include "or/mainloop/cpuworker.h"
#include "or/mainloop/ntmain.h"
#include "or/mainloop/periodic.h"
#include "or/mainloop/hibernate.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/or.h"
#include "or/config/statefile.h"
#include "or/mainloop/status.h"
#include "or/mainloop/token_bucket.h"
#include "common/address.h"
#include "or/config/transports.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/directory/dir_purpose_st.h"

/* Every registered connection; each knows its slot. */
static smartlist_t *connection_array = nullptr;
/* Marked connections waiting for the close pass, each once. */
static smartlist_t *closeable_connection_lst = nullptr;
/* Linked connections whose read event the next turn makes active; exactly those with
 * active_on_link set. */
static smartlist_t *active_linked_connection_lst = nullptr;
/* The current turn runs a single pass, or the loop was already asked to return. */
static int called_loop_once = 0;

// Both timers are made once by do_main_loop and freed by main_loop_free_all. Null means not
// running, so a repeated do_main_loop keeps a timer it already has.
static periodic_timer_t *second_timer = nullptr;
static periodic_timer_t *refill_timer = nullptr;

/* ---- The process ---- */

time_t time_of_process_start = 0;

// Empty until main_loop_set_process_hooks fills it. main_loop_process_init then fails, and
// main_loop_process_cleanup does nothing.
static process_hooks_t process_hooks = {};

// Copies the struct, so the caller's copy need not outlive the call. Null puts the empty set back.
void main_loop_set_process_hooks(const process_hooks_t *hooks)
{
    process_hooks = hooks ? *hooks : process_hooks_t{};
}

// With no init hook the result is -1, so a process whose hooks were never set cannot pass for
// initialized.
int main_loop_process_init(int argc, char *argv[])
{
    return process_hooks.init ? process_hooks.init(argc, argv) : -1;
}

void main_loop_process_cleanup(void)
{
    if (process_hooks.cleanup)
        process_hooks.cleanup();
}

// The way up into modules that the loop does not call directly. Every member may be null, and each
// use tests it first, so a partly filled set simply skips those reactions.
static main_loop_hooks_t main_loop_hooks = {};

void main_loop_set_hooks(const main_loop_hooks_t *hooks)
{
    main_loop_hooks = hooks ? *hooks : main_loop_hooks_t{};
}

/* ---- The lists ---- */

smartlist_t *get_connection_array(void)
{
    // Made on first use, so callers need no prior connection_lists_init. After main_loop_free_all
    // has nulled the pointer, the next call starts a fresh list.
    if (!connection_array)
        connection_array = smartlist_new();
    return connection_array;
}

/* Made on first use like the array, so that marking or freeing never meets a missing list. */
static smartlist_t *get_closeable_connection_list(void)
{
    if (!closeable_connection_lst)
        closeable_connection_lst = smartlist_new();
    return closeable_connection_lst;
}

// Membership must change together with active_on_link, so additions and removals belong in the
// start and stop functions for linked reading. run_main_loop_once walks this list at the start of
// each turn.
smartlist_t *get_active_linked_connection_list(void)
{
    if (!active_linked_connection_lst)
        active_linked_connection_lst = smartlist_new();
    return active_linked_connection_lst;
}

// Non-zero while the loop is going to return by itself after this pass. In that state
// tell_event_loop_to_finish has nothing left to request.
int main_loop_called_once(void)
{
    return called_loop_once;
}

void connection_lists_init(void)
{
    (void)get_connection_array();
    (void)get_closeable_connection_list();
    (void)get_active_linked_connection_list();
}

// Empties the lists but keeps them allocated. The connections are neither freed nor updated:
// conn_array_index and active_on_link keep their old values.
void connection_lists_clear(void)
{
    if (connection_array)
        smartlist_clear(connection_array);
    if (closeable_connection_lst)
        smartlist_clear(closeable_connection_lst);
    if (active_linked_connection_lst)
        smartlist_clear(active_linked_connection_lst);
}

// The index alone proves nothing, since it may be left over from a cleared array. Only when the
// slot is in range and holds this very pointer is the connection registered.
int connection_in_array(const connection_t *conn)
{
    const int idx = conn->conn_array_index;
    smartlist_t *conns = get_connection_array();
    return idx >= 0 && idx < smartlist_len(conns) && smartlist_get(conns, idx) == conn;
}

// conn must already be marked and must not be listed yet; both are fatal otherwise. A double entry
// would leave a dangling pointer behind once the first one was unlinked and freed.
void add_connection_to_closeable_list(connection_t *conn)
{
    smartlist_t *closeable = get_closeable_connection_list();
    mox_assert(!smartlist_contains(closeable, conn));
    mox_assert(conn->marked_for_close);
    assert_connection_ok(conn, time(nullptr));
    smartlist_add(closeable, conn);
}

int connection_is_on_closeable_list(const connection_t *conn)
{
    return smartlist_contains(get_closeable_connection_list(), conn);
}

/* ---- Registration ---- */

static int is_dns_port_stream(const connection_t *conn)
{
    // The type is tested first because the downcast to an edge connection is valid only for a
    // record of that kind.
    return conn->type == CONN_TYPE_AP && CONST_TO_EDGE_CONN(conn)->is_dns_request;
}

// Registers a connection that has a socket, a link partner, or is a DNS-port stream, and that
// holds no slot yet (index -1). The events are only created here, not added: nothing is watched
// until connection_start_reading or connection_start_writing is called.
int connection_add_impl(connection_t *conn, int is_connecting)
{
    (void)is_connecting;
    mox_assert(conn);
    mox_assert(SOCKET_OK(conn->s) || conn->linked ||
               (conn->type == CONN_TYPE_AP && TO_EDGE_CONN(conn)->is_dns_request));
    mox_assert(conn->conn_array_index == -1);

    smartlist_t *conns = get_connection_array();
    // The length before the append is the new slot: with three connections registered, the fourth
    // gets index 3. The two lines must stay in this order.
    conn->conn_array_index = smartlist_len(conns);
    smartlist_add(conns, conn);

    /* A DNS-port stream has neither a socket nor a partner, so nothing could wake its events. */
    if (SOCKET_OK(conn->s) || conn->linked) {
        struct event_base *base = mox_libevent_get_base();
        // EV_PERSIST keeps an added event pending after it fires, so the callback need not add it
        // again. For a linked connection without a socket the event is never added, only made
        // active by run_main_loop_once.
        conn->read_event = event_new(base, conn->s, EV_READ | EV_PERSIST, conn_read_callback, conn);
        conn->write_event =
            event_new(base, conn->s, EV_WRITE | EV_PERSIST, conn_write_callback, conn);
        mox_assert(conn->read_event);
        mox_assert(conn->write_event);
    }

    log_debug(LD_NET, "new conn type %s, socket %d, address %s, n_conns %d.",
              conn_type_to_string(conn->type), (int)conn->s,
              conn->address ? conn->address : "(null)", smartlist_len(conns));
    return 0;
}

// Deletes and frees both events and nulls the pointers, so a second call finds nothing to free and
// an unlinked connection then counts as neither reading nor writing. The type's events_released
// handler runs in any case, even when there were no events.
void connection_unregister_events(connection_t *conn)
{
    if (conn->read_event) {
        if (event_del(conn->read_event))
            log_warn(LD_BUG, "Error removing read event for %d", (int)conn->s);
        mox_event_free(conn->read_event);
        conn->read_event = nullptr;
    }
    if (conn->write_event) {
        if (event_del(conn->write_event))
            log_warn(LD_BUG, "Error removing write event for %d", (int)conn->s);
        mox_event_free(conn->write_event);
        conn->write_event = nullptr;
    }
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->events_released)
        h->events_released(conn);
}

// Undoes connection_add_impl without freeing the record or closing its socket. conn must be in the
// array. The bandwidth event is sent first, while the connection is still registered.
int connection_remove(connection_t *conn)
{
    mox_assert(conn);
    smartlist_t *conns = get_connection_array();
    log_debug(LD_NET, "removing socket %d (type %s), n_conns now %d", (int)conn->s,
              conn_type_to_string(conn->type), smartlist_len(conns));
    if (conn->type == CONN_TYPE_AP && conn->socket_family == AF_UNIX)
        log_info(LD_NET, "Closing SOCKS SocksSocket connection");

    (void)control_event_conn_bandwidth(conn);

    mox_assert(conn->conn_array_index >= 0);
    const int current_index = conn->conn_array_index;
    connection_unregister_events(conn);
    /* The last element fills the hole: constant time, and only its slot changes. */
    smartlist_del(conns, current_index);
    // Removing slot 1 of 4 moves the connection of slot 3 into slot 1, and its index must follow.
    // Removing slot 3 of 4 leaves length 3, so the test 3 < 3 fails and there is nothing to
    // correct.
    if (current_index < smartlist_len(conns))
        smartlist_get_as<connection_t>(conns, current_index)->conn_array_index = current_index;
    // -1 marks the record as unregistered. connection_add_impl demands it, and
    // close_closeable_connections reads it as leave to free without flushing.
    conn->conn_array_index = -1;
    return 0;
}

/* ---- Interest in events ---- */

/* 0 when conn carries the event it must have; 1 when it rightly has none (a DNS-port stream,
 * whose interest cannot change); -1, logged with a backtrace, when the event is wrongly missing
 * or present. */
static int connection_check_event(connection_t *conn, struct event *ev)
{
    const int dns_request = is_dns_port_stream(conn);
    // The expectation is reversed for a DNS-port stream: connection_add_impl gave it no events, so
    // there a present event is the error.
    const int bad = dns_request ? ev != nullptr : ev == nullptr;
    if (bad) {
        log_warn(LD_BUG,
                 "Event missing on connection %p [%s;%s]. socket=%d. linked=%d. "
                 "is_dns_request=%d. Marked_for_close=%s:%d",
                 (void *)conn, conn_type_to_string(conn->type),
                 conn_state_to_string(conn->type, conn->state), (int)conn->s, (int)conn->linked,
                 dns_request, conn->marked_for_close_file ? conn->marked_for_close_file : "-",
                 (int)conn->marked_for_close);
        log_backtrace(LOG_WARN, LD_BUG, "Backtrace attached.");
        return -1;
    }
    // The 1 for a DNS-port stream is non-zero like the error, so the start and stop functions
    // return early in both cases, but silently in this one.
    return ev ? 0 : 1;
}

// A linked connection has no socket for libevent to watch, so its interest lives in a flag. For
// the others libevent's own pending state is the answer, and a missing event counts as not
// reading.
int connection_is_reading(const connection_t *conn)
{
    mox_assert(conn);
    if (conn->linked)
        return conn->reading_from_linked_conn;
    return conn->read_event && event_pending(conn->read_event, EV_READ, nullptr);
}

int connection_is_writing(const connection_t *conn)
{
    mox_assert(conn);
    if (conn->linked)
        return conn->writing_to_linked_conn;
    return conn->write_event && event_pending(conn->write_event, EV_WRITE, nullptr);
}

// For a linked connection this records the interest first and then queues it for the next turn if
// there is something to read. connection_should_read_from_linked_conn tests that flag, so setting
// it later would make the check fail.
void connection_start_reading(connection_t *conn)
{
    mox_assert(conn);
    if (connection_check_event(conn, conn->read_event))
        return;
    if (conn->linked) {
        conn->reading_from_linked_conn = 1;
        if (connection_should_read_from_linked_conn(conn))
            connection_start_reading_from_linked_conn(conn);
    } else if (event_add(conn->read_event, nullptr)) {
        log_warn(LD_NET, "Error from libevent setting read event state for %d to watched: %s",
                 (int)conn->s, mox_socket_strerror(errno));
    }
}

// A linked connection loses both its interest and its place on the active list. Clearing only the
// flag would still let the next turn activate its read event.
void connection_stop_reading(connection_t *conn)
{
    mox_assert(conn);
    if (connection_check_event(conn, conn->read_event))
        return;
    if (conn->linked) {
        conn->reading_from_linked_conn = 0;
        connection_stop_reading_from_linked_conn(conn);
    } else if (event_del(conn->read_event)) {
        log_warn(LD_NET, "Error from libevent setting read event state for %d to unwatched: %s",
                 (int)conn->s, mox_socket_strerror(errno));
    }
}

// On a link, writing means letting the partner read. The flag is set before the partner is
// examined, because connection_should_read_from_linked_conn(partner) looks at it through the
// partner's linked_conn.
void connection_start_writing(connection_t *conn)
{
    mox_assert(conn);
    if (connection_check_event(conn, conn->write_event))
        return;
    if (conn->linked) {
        conn->writing_to_linked_conn = 1;
        connection_t *partner = conn->linked_conn;
        // The partner is woken only if it wants to read and conn already has bytes in its outbuf.
        // With an empty outbuf, nothing is queued here.
        if (partner && partner->linked && partner->reading_from_linked_conn &&
            connection_should_read_from_linked_conn(partner))
            connection_start_reading_from_linked_conn(partner);
    } else if (event_add(conn->write_event, nullptr)) {
        log_warn(LD_NET, "Error from libevent setting write event state for %d to watched: %s",
                 (int)conn->s, mox_socket_strerror(errno));
    }
}

// The counterpart on a link: once conn no longer offers its output, the partner leaves the active
// list, though it keeps its own reading_from_linked_conn flag and can be queued again later.
void connection_stop_writing(connection_t *conn)
{
    mox_assert(conn);
    if (connection_check_event(conn, conn->write_event))
        return;
    if (conn->linked) {
        conn->writing_to_linked_conn = 0;
        if (conn->linked_conn)
            connection_stop_reading_from_linked_conn(conn->linked_conn);
    } else if (event_del(conn->write_event)) {
        log_warn(LD_NET, "Error from libevent setting write event state for %d to unwatched: %s",
                 (int)conn->s, mox_socket_strerror(errno));
    }
}

// Sets the complete interest, not an addition to it: a bit missing from events stops that
// direction. With READ_EVENT alone, writing is switched off.
void connection_watch_events(connection_t *conn, int events)
{
    if (events & READ_EVENT)
        connection_start_reading(conn);
    else
        connection_stop_reading(conn);
    if (events & WRITE_EVENT)
        connection_start_writing(conn);
    else
        connection_stop_writing(conn);
}

/* ---- Linked connections ---- */

int connection_should_read_from_linked_conn(const connection_t *conn)
{
    // A reader that is not linked or has lost interest never qualifies. Otherwise the partner must
    // be gone, or be willing to write and hold at least one byte.
    if (!conn->linked || !conn->reading_from_linked_conn)
        return 0;
    const connection_t *partner = conn->linked_conn;
    /* A vanished partner is news too: the reader must see the end of its input. */
    return !partner || (partner->writing_to_linked_conn && buf_datalen(partner->outbuf) > 0);
}

// Makes event_base_loop return after the callbacks that are already active, so that
// run_main_loop_once can start a new turn and activate the linked connections. The flag keeps
// repeated calls in one turn from scheduling the exit again; the next turn recomputes it.
void tell_event_loop_to_finish(void)
{
    if (called_loop_once)
        return;
    struct timeval no_wait = {0, 0};
    (void)event_base_loopexit(mox_libevent_get_base(), &no_wait);
    called_loop_once = 1;
}

// Puts conn on the active list at most once, and may be called repeatedly. It does not test
// whether there is anything to read; that is up to the caller.
void connection_start_reading_from_linked_conn(connection_t *conn)
{
    mox_assert(conn);
    mox_assert(conn->linked == 1);
    smartlist_t *active = get_active_linked_connection_list();
    if (!conn->active_on_link) {
        conn->active_on_link = 1;
        smartlist_add(active, conn);
        /* The partner is served in the very next pass, not when some timer fires. */
        tell_event_loop_to_finish();
    } else {
        // The flag and the list must agree. This catches a change made to one without the other.
        mox_assert(smartlist_contains(active, conn));
    }
}

// Harmless when conn is not active; then it only asserts that the list agrees. The record must be
// linked, as for the start function.
void connection_stop_reading_from_linked_conn(connection_t *conn)
{
    mox_assert(conn);
    mox_assert(conn->linked == 1);
    smartlist_t *active = get_active_linked_connection_list();
    if (conn->active_on_link) {
        conn->active_on_link = 0;
        smartlist_remove(active, conn);
    } else {
        mox_assert(!smartlist_contains(active, conn));
    }
}

/* ---- Event callbacks ---- */

void conn_read_callback(int fd, short event, void *arg)
{
    (void)fd;
    (void)event;
    auto *conn = static_cast<connection_t *>(arg);
    log_debug(LD_NET, "socket %d wants to read.", (int)conn->s);

    // A failed read on a connection that nobody has marked yet is reported to its type's handler
    // before the mark, so the handler still sees it unmarked. One that was marked during the read
    // needs neither step.
    if (connection_handle_read(conn) < 0 && !conn->marked_for_close) {
        const connection_handlers_t *h = connection_handlers_get(conn->type);
        if (h->event_read_failed)
            h->event_read_failed(conn);
        connection_mark_for_close(conn);
    }
    assert_connection_ok(conn, time(nullptr));

    // Must stay last: the close pass may free conn, so nothing after it may touch the record.
    if (smartlist_len(get_closeable_connection_list()))
        close_closeable_connections();
}

void conn_write_callback(int fd, short event, void *arg)
{
    (void)fd;
    (void)event;
    auto *conn = static_cast<connection_t *>(arg);
    /* A controller must not get an event for every write on its own connection. */
    const int quiet_for_control = conn->type == CONN_TYPE_CONTROL;
    if (quiet_for_control)
        disable_control_logging();
    log_debug(LD_NET, "socket %d wants to write.", (int)conn->s);
    if (quiet_for_control)
        enable_control_logging();

    // Other than after a failed read, the connection is closed at once and then marked. The
    // handler runs before both, while the connection is still as the failed write left it.
    if (connection_handle_write(conn, 0) < 0 && !conn->marked_for_close) {
        log_warn(LD_BUG, "unhandled error on write for %s connection (fd %d); removing",
                 conn_type_to_string(conn->type), (int)conn->s);
        const connection_handlers_t *h = connection_handlers_get(conn->type);
        if (h->event_write_failed)
            h->event_write_failed(conn);
        connection_close_immediate(conn);
        connection_mark_for_close(conn);
    }
    assert_connection_ok(conn, time(nullptr));

    // As in the read callback, conn may be gone after this pass, so no use of it may follow.
    if (smartlist_len(get_closeable_connection_list()))
        close_closeable_connections();
}

/* ---- The close pass ---- */

static const char *conn_address_for_log(const connection_t *conn)
{
    return conn->address ? escaped(conn->address) : "(null)";
}

/* Takes conn out of every list, tells its module, and frees it. */
static void connection_unlink(connection_t *conn)
{
    // The type's module is told first, while the connection is still registered and linked. The
    // steps below then take away its slot, partner and list entries one by one.
    connection_about_to_close_connection(conn);
    // A connection that was never registered, or was removed earlier, has index -1, and
    // connection_remove would stop on its assertion.
    if (conn->conn_array_index >= 0)
        connection_remove(conn);
    if (conn->linked_conn) {
        connection_t *partner = conn->linked_conn;
        // Cleared before the partner is started: connection_should_read_from_linked_conn takes a
        // null partner as a reason to read, and so the partner gets activated and notices the end.
        // It also keeps the partner from holding a pointer to freed memory.
        partner->linked_conn = nullptr;
        /* The partner learns of the end only by reading from its link. */
        if (!partner->marked_for_close && partner->reading_from_linked_conn)
            connection_start_reading(partner);
        conn->linked_conn = nullptr;
    }
    // Both lists hold plain pointers, so conn has to leave them before it is freed. Removing an
    // absent entry changes nothing.
    smartlist_remove(get_closeable_connection_list(), conn);
    smartlist_remove(get_active_linked_connection_list(), conn);
    // The handler still gets a complete record, but one that is in no list and has no partner.
    const connection_handlers_t *h = connection_handlers_get(conn->type);
    if (h->unlinked)
        h->unlinked(conn);
    connection_free(conn);
}

/* Flushes what a marked conn may still flush; 1 when conn was freed, 0 when it stays. */
static int conn_close_if_marked(connection_t *conn)
{
    // An entry that is not marked stays untouched. The 0 makes the caller step over it.
    if (!conn->marked_for_close)
        return 0;
    const time_t now = time(nullptr);
    assert_connection_ok(conn, now);
    log_debug(LD_NET, "Cleaning up connection (fd %d).", (int)conn->s);

    if (conn->proxy_state == PROXY_INFANT)
        log_failed_proxy_connection(conn);

    // The flush needs somewhere to go: a socket or a partner that still exists. Without either,
    // pending output is dropped and the connection is unlinked below.
    if ((SOCKET_OK(conn->s) || conn->linked_conn) && connection_wants_to_flush(conn)) {
        ssize_t sz = connection_bucket_write_limit(conn, now);
        if (sz < 0)
            sz = 0;
        // The bandwidth limit is cut to what is due for flushing: a limit of 16000 with 500 bytes
        // due gives 500. Only the socket branch uses the result; between linked partners the whole
        // flushlen is moved, whatever the buckets say.
        if ((size_t)sz > conn->outbuf_flushlen)
            sz = (ssize_t)conn->outbuf_flushlen;
        if (!conn->hold_open_until_flushed) {
            log_info(LD_NET,
                     "Conn (addr %s, fd %d, type %s, state %d) marked, but wants to flush %d "
                     "bytes. (Marked at %s:%d)",
                     conn_address_for_log(conn), (int)conn->s, conn_type_to_string(conn->type),
                     (int)conn->state, (int)conn->outbuf_flushlen, conn->marked_for_close_file,
                     (int)conn->marked_for_close);
        }

        int retval;
        if (conn->linked_conn) {
            connection_t *partner = conn->linked_conn;
            // On a link, flushing means moving the bytes straight into the partner's inbuf. The
            // partner is then queued, so that it processes them in the next turn.
            retval = move_buf_to_buf(partner->inbuf, conn->outbuf, &conn->outbuf_flushlen);
            if (retval >= 0)
                connection_start_reading_from_linked_conn(partner);
            log_debug(LD_GENERAL,
                      "Flushed last %d bytes from a linked conn; %d left; flushlen %d; "
                      "wants-to-flush==%d",
                      retval, (int)buf_datalen(conn->outbuf), (int)conn->outbuf_flushlen,
                      connection_wants_to_flush(conn));
        } else {
            const connection_handlers_t *h = connection_handlers_get(conn->type);
            // A type whose bytes cannot simply be written to the socket supplies flush_on_close.
            // The others write the buffer directly, up to sz bytes.
            retval = h->flush_on_close
                         ? h->flush_on_close(conn, (size_t)sz)
                         : flush_buf(conn->s, conn->outbuf, (size_t)sz, &conn->outbuf_flushlen);
        }

        // The connection stays only if the write did not fail, it asked to be held until flushed,
        // and bytes are still due. If any of the three is missing, it is unlinked below, even with
        // output left.
        if (retval >= 0 && conn->hold_open_until_flushed && connection_wants_to_flush(conn)) {
            // Progress renews the write timestamp. No progress with sz 0 means the bandwidth limit
            // stopped it. No progress with sz above 0 changes nothing, and the connection just
            // waits for a later pass.
            if (retval > 0) {
                const int quiet_for_control = conn->type == CONN_TYPE_CONTROL;
                if (quiet_for_control)
                    disable_control_logging();
                log_info(LD_NET, "Holding conn (fd %d) open for more flushing.", (int)conn->s);
                if (quiet_for_control)
                    enable_control_logging();
                conn->timestamp_lastwritten = now;
            } else if (sz == 0) {
                /* The buckets are empty; the refill wakes the connection again. */
                if (connection_is_writing(conn)) {
                    // Interest is switched off so that a ready socket does not wake the loop over
                    // and over while no byte may be sent. The blocked flag records that bandwidth
                    // was the reason, and is set only if the connection really was writing.
                    connection_stop_writing(conn);
                    conn->write_blocked_on_bw = 1;
                }
                if (connection_is_reading(conn)) {
                    connection_stop_reading(conn);
                    conn->read_blocked_on_bw = 1;
                }
            }
            return 0;
        }
        // Reached with bytes still due when the write failed or the connection was not to be held
        // open. Those bytes are lost, which is why the message is logged.
        if (connection_wants_to_flush(conn)) {
            log_info(LD_NET,
                     "We stalled too much while trying to write %d bytes to address %s.  If this "
                     "happens a lot, either something is wrong with your network connection, or "
                     "something is wrong with theirs. (fd %d, type %s, state %d, marked at "
                     "%s:%d).",
                     (int)buf_datalen(conn->outbuf), conn_address_for_log(conn), (int)conn->s,
                     conn_type_to_string(conn->type), (int)conn->state, conn->marked_for_close_file,
                     (int)conn->marked_for_close);
        }
    }

    connection_unlink(conn);
    return 1;
}

void close_closeable_connections(void)
{
    // The length is read again on every round because unlinking shortens this same list. A held
    // connection stays listed and gets its next try in the next pass.
    smartlist_t *closeable = get_closeable_connection_list();
    /* Unlinking removes the entry, so the index advances only past connections that stay. */
    for (int i = 0; i < smartlist_len(closeable);) {
        auto *conn = smartlist_get_as<connection_t>(closeable, i);
        // Already out of the connection array, so its events are gone as well: it is freed
        // directly, without a flush.
        if (conn->conn_array_index < 0) {
            connection_unlink(conn);
        } else if (!conn_close_if_marked(conn)) {
            ++i;
        }
    }
    /* This pass runs every second too, so sockets closed anywhere are noticed here. */
    connection_listeners_resume_if_sockets_free();
}

/* ---- Internal signals ---- */

/* TERM and INT from the operating system end the process in order, as the control port's
 * HALT and an interrupt at the console would; HUP, USR1 and USR2 reload, dump and switch to debug
 * logging as an operator expects of a daemon here (left uncaught, HUP and the USR signals would
 * end the process). The internal signals are only made active by hand. */
struct signal_handler_t {
    // The number given to process_signal. A negative value ends the table.
    int signal_value;
    // 1 for a signal caught from the operating system, 0 for one that runs only through
    // activate_signal.
    int try_to_register;
    // Null until handle_signals creates it; freed and nulled again by signals_free_all.
    struct event *signal_event;
};

// The loops over this table stop at the first negative signal_value, so new rows go before the
// last one. A signal also needs its case in process_signal, or it ends in the warning there.
static signal_handler_t signal_handlers[] = {
    {SIGINT, 1, nullptr},           {SIGTERM, 1, nullptr},      {SIGUSR1, 1, nullptr},
    {SIGUSR2, 1, nullptr},          {SIGHUP, 1, nullptr},       {SIGNEWNYM, 0, nullptr},
    {SIGCLEARDNSCACHE, 0, nullptr}, {SIGHEARTBEAT, 0, nullptr}, {-1, -1, nullptr},
};

/* NEWNYM bookkeeping: at most one carried out per 10 seconds, the rest collapse into one. */
static time_t time_of_last_signewnym = 0;
// A flag, not a count: five requests within the waiting time lead to one delayed NEWNYM.
// signewnym_impl clears it.
static int signewnym_is_pending = 0;
// Grows by one with each NEWNYM actually carried out, not with each request. A caller can compare
// two readings to learn whether one happened in between.
static uint32_t newnym_epoch = 0;
/* The seconds after one NEWNYM during which the next one waits. */
static constexpr int NEWNYM_RATE_LIMIT_SECS = 9;

// Null means the real behaviour: clean-up and exit, and the system clock.
static signal_exit_fn_t signal_exit_fn = nullptr;
static signal_clock_fn_t signal_clock_fn = nullptr;

time_t signal_now(void)
{
    return signal_clock_fn ? signal_clock_fn() : time(nullptr);
}

/* Clean-up and exit; tests divert it so that the test process survives. */
static void signal_clean_exit(int exit_code)
{
    // With a diverted exit this function does return, so callers such as process_signal must
    // return themselves and not fall into the next case.
    if (signal_exit_fn) {
        signal_exit_fn(exit_code);
        return;
    }
    // The clean-up has to come first, since exit does not return.
    main_loop_process_cleanup();
    exit(exit_code);
}

void signal_set_exit_fn_for_testing(signal_exit_fn_t fn)
{
    signal_exit_fn = fn;
}

void signal_set_clock_for_testing(signal_clock_fn_t fn)
{
    signal_clock_fn = fn;
}

int signewnym_is_pending_for_testing(void)
{
    return signewnym_is_pending;
}

uint32_t get_signewnym_epoch(void)
{
    return newnym_epoch;
}

void signewnym_impl(time_t now)
{
    const or_options_t *options = get_options();
    // Without client functionality nothing is done and none of the bookkeeping below changes:
    // neither the epoch nor the time of the last NEWNYM.
    if (!proxy_mode(options)) {
        log_info(LD_CONTROL, "Ignoring SIGNAL NEWNYM because client functionality is disabled.");
        return;
    }
    // The work comes before the epoch and the control event, so whoever sees either can rely on
    // the hook having run.
    if (main_loop_hooks.newnym)
        main_loop_hooks.newnym();
    time_of_last_signewnym = now;
    signewnym_is_pending = 0;
    ++newnym_epoch;
    (void)control_event_signal(SIGNEWNYM);
}

void signewnym_run_pending(time_t now)
{
    // Strictly less, so with a NEWNYM at second 100 the next may run when 109 < now, that is from
    // second 110 on: ten seconds apart.
    if (signewnym_is_pending && time_of_last_signewnym + NEWNYM_RATE_LIMIT_SECS < now) {
        log_info(LD_CONTROL, "Honoring delayed NEWNYM request");
        signewnym_impl(now);
    }
}

/* The verbosity of the statistics dump: the most verbose any log takes, capped at info. */
static int dumpstats_severity(void)
{
    const int min = get_min_log_level();
    // A higher number is more verbose. Debug (7) is cut to info (6), while notice (5) stays
    // notice, so the dump appears in at least one log.
    return min > LOG_INFO ? LOG_INFO : min;
}

// Runs as an ordinary libevent callback and not inside an operating system signal handler, so
// logging, allocating and calling hooks are allowed here. Signals from the system and those from
// activate_signal take the same path.
void process_signal(int sig)
{
    switch (sig) {
    case SIGTERM:
        // TERM ends the process at once, even on a relay. Only INT takes a relay through the
        // orderly shutdown below.
        log_notice(LD_GENERAL, "Catching signal TERM, exiting cleanly.");
        signal_clean_exit(0);
        return;
    case SIGINT:
        if (!server_mode(get_options())) {
            log_notice(LD_GENERAL, "Interrupt: exiting cleanly.");
            signal_clean_exit(0);
            return;
        }
        // A relay does not exit here: the hibernation code takes over and ends the process later,
        // or at once if it is already hibernating or exiting.
        hibernate_begin_shutdown();
        return;
    case SIGUSR1:
        if (main_loop_hooks.dumpstats)
            main_loop_hooks.dumpstats(dumpstats_severity());
        (void)control_event_signal((uintptr_t)sig);
        return;
    case SIGUSR2:
        // Switched before the message is logged; at debug level it would otherwise be lost in a
        // less verbose log.
        switch_logs_debug();
        log_debug(LD_GENERAL, "Caught USR2, going to loglevel debug. Send HUP to change back.");
        (void)control_event_signal((uintptr_t)sig);
        return;
    case SIGHUP:
        /* A configuration file broken while the daemon runs must not take it down: the
         * installed options stay, and the warnings above say what is wrong with the file. */
        if (main_loop_hooks.reload && main_loop_hooks.reload() < 0) {
            // Returns without the control event, so controllers are told of a HUP only when the
            // reload succeeded or no reload hook is set.
            log_warn(LD_CONFIG, "Restart failed (config error?). Keeping the current "
                                "configuration.");
            return;
        }
        (void)control_event_signal((uintptr_t)sig);
        return;
    case SIGNEWNYM: {
        const time_t now = signal_now();
        // The same test as in signewnym_run_pending. After a start the last time is 0, so with a
        // real clock the first request passes at once. signewnym_impl sends the control event
        // itself, hence none here.
        if (time_of_last_signewnym + NEWNYM_RATE_LIMIT_SECS < now) {
            signewnym_impl(now);
        } else {
            signewnym_is_pending = 1;
            // With the last NEWNYM at 100 and now at 103, the delay is 100 + 9 + 1 - 103 = 7
            // seconds, which gives 110, the first second that signewnym_run_pending accepts.
            log_notice(LD_CONTROL, "Rate limiting NEWNYM request: delaying by %d second(s)",
                       (int)(time_of_last_signewnym + NEWNYM_RATE_LIMIT_SECS + 1 - now));
        }
        return;
    }
    case SIGCLEARDNSCACHE:
        if (main_loop_hooks.clear_dns_cache)
            main_loop_hooks.clear_dns_cache();
        (void)control_event_signal((uintptr_t)sig);
        return;
    case SIGHEARTBEAT:
        (void)log_heartbeat(signal_now());
        (void)control_event_signal((uintptr_t)sig);
        return;
    default:
        log_warn(LD_BUG, "Unhandled internal signal %d.", sig);
        return;
    }
}

static void signal_callback(evutil_socket_t fd, short events, void *arg)
{
    (void)fd;
    (void)events;
    // arg points into the static signal_handlers table, so it stays valid as long as the event
    // does.
    const auto *row = static_cast<const signal_handler_t *>(arg);
    process_signal(row->signal_value);
}

// Gives every table row its event. May be called again: rows that have one are skipped. The
// libevent base must exist.
void handle_signals(int is_parent)
{
    if (!is_parent)
        return;
    struct event_base *base = mox_libevent_get_base();
    for (signal_handler_t *row = signal_handlers; row->signal_value >= 0; ++row) {
        if (row->signal_event)
            continue;
        if (row->try_to_register) {
            // evsignal_new makes a persistent event, so the signal is caught each time and not
            // just the first. A failure here only warns, and the process goes on without that
            // handler.
            struct event *os_event = evsignal_new(base, row->signal_value, signal_callback, row);
            if (!os_event || event_add(os_event, nullptr) < 0)
                log_warn(LD_BUG, "Error from libevent when adding event for signal %d",
                         row->signal_value);
            row->signal_event = os_event;
            continue;
        }
        /* Never added: only activate_signal makes it run. */
        row->signal_event = event_new(base, -1, EV_SIGNAL, signal_callback, row);
        mox_assert(row->signal_event);
    }
}

// Runs the signal through the event loop instead of calling process_signal directly, so the caller
// finishes its own work first. An unknown number, or a row without an event, is silently ignored.
void activate_signal(int signal_num)
{
    for (signal_handler_t *row = signal_handlers; row->signal_value >= 0; ++row) {
        if (row->signal_value == signal_num) {
            if (row->signal_event)
                event_active(row->signal_event, EV_SIGNAL, 1);
            return;
        }
    }
}

// event_free also takes a pending event out of the base. With the pointers nulled, handle_signals
// can register everything afresh, and the NEWNYM rate limit starts over.
void signals_free_all(void)
{
    for (signal_handler_t *row = signal_handlers; row->signal_value >= 0; ++row) {
        if (row->signal_event) {
            event_free(row->signal_event);
            row->signal_event = nullptr;
        }
    }
    time_of_last_signewnym = 0;
    signewnym_is_pending = 0;
    newnym_epoch = 0;
}

/* ---- The refill timer ---- */

/* Bytes moved since start, counted from the falls of the global buckets between refills. */
static uint64_t stats_n_bytes_read = 0;
static uint64_t stats_n_bytes_written = 0;
/* The global bucket levels right after the previous refill. */
static int32_t stats_prev_global_read_bucket = 0;
static int32_t stats_prev_global_write_bucket = 0;
/* When the previous refill ran; all zero before the first. */
static struct timeval refill_last_time = {0, 0};

uint64_t get_bytes_read(void)
{
    return stats_n_bytes_read;
}

uint64_t get_bytes_written(void)
{
    return stats_n_bytes_written;
}

/* The buckets' levels become the starting point of the byte counting. */
static void refill_note_bucket_levels(void)
{
    // Has to be called after each refill or initialization. Levels noted before a refill would
    // hide that many bytes from the next count, because the refill raises the bucket again.
    stats_prev_global_read_bucket = connection_bucket_global_read_level();
    stats_prev_global_write_bucket = connection_bucket_global_write_level();
}

// The levels are noted right after the buckets are filled. Left at 0, they would make the first
// refill see a rise instead of a fall and count none of the bytes moved until then.
void main_loop_init_buckets(void)
{
    connection_bucket_init();
    refill_note_bucket_levels();
}

/* The bytes a bucket lost since the previous level; it only falls between refills. */
static uint64_t bucket_fall(int32_t prev, int32_t now)
{
    // From 1000 down to -200 is a fall of 1200. Computed in 64 bits because the difference of two
    // 32-bit levels may not fit in 32. A rise, for instance after a change of the limits, counts
    // as 0.
    const int64_t fall = (int64_t)prev - (int64_t)now;
    return fall > 0 ? (uint64_t)fall : 0;
}

void refill_callback(periodic_timer_t *timer, void *arg)
{
    (void)timer;
    (void)arg;
    struct timeval now;
    mox_gettimeofday(&now);

    int milliseconds_elapsed = 0;
    // On the first run there is no earlier time to measure from, so the elapsed time stays 0 and
    // nothing is refilled.
    if (refill_last_time.tv_sec || refill_last_time.tv_usec) {
        long mdiff = tv_mdiff(&refill_last_time, &now);
        // Clamped while still a long: where long is wider than int, a big clock jump could
        // otherwise change its value, even its sign, in the conversion.
        if (mdiff > INT_MAX)
            mdiff = INT_MAX;
        if (mdiff < INT_MIN)
            mdiff = INT_MIN;
        milliseconds_elapsed = (int)mdiff;
    }

    // The levels must be read before the refill below, as only then does the fall since the last
    // noted level equal the bytes used.
    const uint64_t bytes_read =
        bucket_fall(stats_prev_global_read_bucket, connection_bucket_global_read_level());
    const uint64_t bytes_written =
        bucket_fall(stats_prev_global_write_bucket, connection_bucket_global_write_level());
    stats_n_bytes_read += bytes_read;
    stats_n_bytes_written += bytes_written;
    // When the clock went back, the bytes still enter the totals above, but accounting is not told
    // of them.
    if (accounting_is_enabled(get_options()) && milliseconds_elapsed >= 0) {
        // Counts crossed second boundaries rather than elapsed time: from 10.9 to 11.0 gives 1,
        // from 11.0 to 11.9 gives 0. Over many short intervals the sum is right, where rounding
        // each one down would give 0 forever.
        const int seconds_rolled_over =
            refill_last_time.tv_sec ? (int)(now.tv_sec - refill_last_time.tv_sec) : 0;
        accounting_add_bytes((size_t)bytes_read, (size_t)bytes_written, seconds_rolled_over);
    }

    /* A clock that went back refills nothing rather than a wrong amount. */
    if (milliseconds_elapsed > 0)
        connection_bucket_refill(milliseconds_elapsed, (time_t)now.tv_sec);

    // After the refill, so that the bytes just granted are not mistaken for a change in usage next
    // time.
    refill_note_bucket_levels();
    refill_last_time = now;
}

/* ---- The per-second work ---- */

/* Seconds of uptime, advanced by the per-second work only, so jumps of the clock are skipped. */
static long stats_n_seconds_working = 0;
/* Set once a circuit completed; cleared when circuits may no longer be buildable. */
static int can_complete_circuits = 0;
/* When the previous per-second run happened; 0 before the first. */
static time_t current_second = 0;
/* Byte totals at the previous per-second run, for the per-second bandwidth event. */
static uint64_t stats_prev_n_read = 0;
static uint64_t stats_prev_n_written = 0;
static second_elapsed_hook_fn_t second_elapsed_hook = nullptr;
/* The registered steps; none until the top registers them. */
static const second_elapsed_step_t *second_elapsed_steps = nullptr;
static signal_clock_fn_t second_elapsed_clock = nullptr;

long get_uptime(void)
{
    return stats_n_seconds_working;
}

void reset_uptime(void)
{
    stats_n_seconds_working = 0;
}

// The per-second callback passes the elapsed seconds to its steps but does not add them itself;
// the uptime grows only through this call.
void add_uptime(long seconds)
{
    stats_n_seconds_working += seconds;
}

int have_completed_a_circuit(void)
{
    return can_complete_circuits;
}

void note_that_we_completed_a_circuit(void)
{
    can_complete_circuits = 1;
}

void note_that_we_maybe_cant_complete_circuits(void)
{
    can_complete_circuits = 0;
}

void second_elapsed_set_hook_for_testing(second_elapsed_hook_fn_t fn)
{
    second_elapsed_hook = fn;
}

void second_elapsed_set_clock_for_testing(signal_clock_fn_t fn)
{
    second_elapsed_clock = fn;
}

// The previous byte totals are set to the current ones, not to 0, so the next bandwidth event
// reports only new bytes. The hook, the clock and the registered steps are kept.
void second_elapsed_reset_for_testing(void)
{
    stats_n_seconds_working = 0;
    can_complete_circuits = 0;
    current_second = 0;
    stats_prev_n_read = stats_n_bytes_read;
    stats_prev_n_written = stats_n_bytes_written;
}

void second_elapsed_note_duty(const char *duty)
{
    if (second_elapsed_hook)
        second_elapsed_hook(duty);
}

// Keeps the pointer and copies nothing, so the table must outlive the timer. It ends with an entry
// whose run is null; a null table means no steps.
void second_elapsed_register_steps(const second_elapsed_step_t *steps)
{
    second_elapsed_steps = steps;
}

void second_elapsed_callback(periodic_timer_t *timer, void *arg)
{
    (void)timer;
    (void)arg;
    const or_options_t *options = get_options();
    const time_t now = second_elapsed_clock ? second_elapsed_clock() : time(nullptr);
    update_approx_time(now);
    // 0 on the first run, as there is nothing to compare with. A late run gives more than 1, for
    // example 60 after a pause from second 100 to 160, and a clock set back gives a negative
    // number, so steps must cope with both.
    const long seconds_elapsed = current_second ? (long)(now - current_second) : 0;

    const uint64_t bytes_read = stats_n_bytes_read - stats_prev_n_read;
    const uint64_t bytes_written = stats_n_bytes_written - stats_prev_n_written;
    // Moved up to the totals before anything is reported, so each byte is in exactly one bandwidth
    // event.
    stats_prev_n_read = stats_n_bytes_read;
    stats_prev_n_written = stats_n_bytes_written;
    second_elapsed_note_duty("bandwidth_events");
    /* The event carries 32-bit counts; a second never moves more than that. */
    (void)control_event_bandwidth_used((uint32_t)std::min(bytes_read, (uint64_t)UINT32_MAX),
                                       (uint32_t)std::min(bytes_written, (uint64_t)UINT32_MAX));
    (void)control_event_stream_bandwidth_used();
    (void)control_event_conn_bandwidth_used();
    (void)control_event_circ_bandwidth_used();
    (void)control_event_circuit_cell_stats();

    // All steps of one run share the same time, elapsed seconds and options, and run in table
    // order.
    const second_elapsed_ctx_t ctx = {now, seconds_elapsed, options};
    for (const second_elapsed_step_t *step = second_elapsed_steps; step && step->run; ++step) {
        // A null applies means the step runs every second. The test is made just before the step,
        // so it sees what earlier steps have changed.
        if (step->applies && !step->applies(&ctx))
            continue;
        if (step->duty)
            second_elapsed_note_duty(step->duty);
        step->run(&ctx);
    }
    // Set last, once the steps are done, from the time taken at the start; the time spent in the
    // steps thus counts towards the next run.
    current_second = now;
}

/* ---- Reactions that other modules trigger ---- */

void directory_info_has_arrived(time_t now, int from_cache, int suppress_logs)
{
    if (main_loop_hooks.directory_info_has_arrived)
        main_loop_hooks.directory_info_has_arrived(now, from_cache, suppress_logs);
}

// Created on the first report and then reused; main_loop_free_all frees it.
static struct event *directory_all_unreachable_cb_event = nullptr;

/* In a callback of its own, so that the reporter's own connection is not failed under it. */
static void directory_all_unreachable_cb(evutil_socket_t fd, short event, void *arg)
{
    (void)fd;
    (void)event;
    (void)arg;
    if (main_loop_hooks.directory_all_unreachable)
        main_loop_hooks.directory_all_unreachable();
}

void directory_all_unreachable(time_t now)
{
    (void)now;
    // The uptime restarts here, at the report itself, and not in the deferred callback.
    stats_n_seconds_working = 0;
    if (!directory_all_unreachable_cb_event) {
        // Has no descriptor and is never added, so it fires only through event_active below.
        // Several reports before the loop gets to it lead to one callback.
        directory_all_unreachable_cb_event =
            event_new(mox_libevent_get_base(), -1, EV_READ, directory_all_unreachable_cb, nullptr);
        mox_assert(directory_all_unreachable_cb_event);
    }
    event_active(directory_all_unreachable_cb_event, EV_READ, 1);
}

void dns_servers_relaunch_checks(void)
{
    if (main_loop_hooks.dns_servers_relaunch_checks)
        main_loop_hooks.dns_servers_relaunch_checks();
}

void ip_address_changed(int at_interface)
{
    if (main_loop_hooks.ip_address_changed)
        main_loop_hooks.ip_address_changed(at_interface);
}

/* ---- The loop ---- */

int run_main_loop_once(void)
{
    // The 1 makes do_main_loop return 0, the normal end, in contrast to the -1 of a failed loop.
    if (nt_service_is_stopping())
        return 1;

    /* Events made active here run in this pass; libevent defers the callbacks, so the list
     * holds still while it is walked. */
    smartlist_t *active = get_active_linked_connection_list();
    // The index does not advance after a removal, since another entry has then moved into this
    // place or the list has become shorter.
    for (int i = 0; i < smartlist_len(active);) {
        auto *conn = smartlist_get_as<connection_t>(active, i);
        if (MOX_BUG(!conn->read_event)) {
            /* Closed at once while its partner still wrote: nothing can read for it. */
            connection_stop_reading_from_linked_conn(conn);
            continue;
        }
        event_active(conn->read_event, EV_READ, 1);
        ++i;
    }
    // With linked work active, EVLOOP_ONCE makes a single pass and the list is looked at again
    // straight after. Otherwise the flag is 0 and libevent keeps looping until
    // tell_event_loop_to_finish or something else ends it.
    called_loop_once = smartlist_len(active) ? 1 : 0;

    update_approx_time(time(nullptr));

    const int loop_result =
        event_base_loop(mox_libevent_get_base(), called_loop_once ? EVLOOP_ONCE : 0);
    if (loop_result < 0) {
        // Saved at once, because the logging calls below may change errno.
        const int e = errno;
        if (e != EINTR && e != EINPROGRESS) {
            log_err(LD_NET, "libevent call with %s failed: %s [%d]", mox_libevent_get_method(),
                    mox_socket_strerror(e), e);
            return -1;
        }
        if (e == EINPROGRESS)
            log_warn(LD_BUG, "libevent call returned EINPROGRESS? Please report.");
        // An interruption is no failure: the turn ends with 0 and do_main_loop starts another, but
        // the after_turn hook is skipped.
        log_debug(LD_NET, "libevent call interrupted.");
        return 0;
    }

    if (main_loop_hooks.after_turn)
        main_loop_hooks.after_turn();
    return 0;
}

// Runs until the service is stopping (0) or until start-up or libevent fails (-1). The subsystems
// start before the timers exist, so no per-second or refill callback can run ahead of them.
int do_main_loop(void)
{
    if (!periodic_events_are_initialized())
        initialize_periodic_events();

    if (main_loop_hooks.start_subsystems && main_loop_hooks.start_subsystems() < 0)
        return -1;

    const or_options_t *options = get_options();
    struct event_base *base = mox_libevent_get_base();
    if (!second_timer) {
        const struct timeval one_second = {1, 0};
        second_timer = periodic_timer_new(base, &one_second, second_elapsed_callback, nullptr);
        mox_assert(second_timer);
    }
    if (!refill_timer) {
        const int msecs = options->TokenBucketRefillInterval;
        // Splits milliseconds into seconds and microseconds: 100 gives {0, 100000} and 1500 gives
        // {1, 500000}. The option is read only when the timer is made, so a later change does not
        // affect a running timer.
        const struct timeval refill_interval = {msecs / 1000, (msecs % 1000) * 1000};
        refill_timer = periodic_timer_new(base, &refill_interval, refill_callback, nullptr);
        mox_assert(refill_timer);
    }

    for (;;) {
        const int r = run_main_loop_once();
        if (r < 0)
            return -1;
        if (r > 0)
            return 0;
    }
}

// Frees the lists but not the connections in them. It must run while the libevent base still
// exists, because the events and timers freed here belong to that base.
void main_loop_free_all(void)
{
    smartlist_free(connection_array);
    smartlist_free(closeable_connection_lst);
    smartlist_free(active_linked_connection_lst);
    // Nulled so that the getters make new lists if one is asked for later, instead of using freed
    // memory.
    connection_array = closeable_connection_lst = active_linked_connection_lst = nullptr;
    signals_free_all();
    mox_event_free(directory_all_unreachable_cb_event);
    directory_all_unreachable_cb_event = nullptr;
    periodic_timer_free(second_timer);
    periodic_events_free_all();
    periodic_timer_free(refill_timer);
    second_timer = refill_timer = nullptr;
    called_loop_once = 0;
    // All zero again means no refill yet, so after a restart the first refill does not grant
    // bandwidth for the time in between.
    refill_last_time = {0, 0};
    stats_n_bytes_read = stats_n_bytes_written = 0;
    stats_prev_global_read_bucket = stats_prev_global_write_bucket = 0;
}
