/*
 * Keeps client streams in a list while they wait for a circuit, and offers them to the circuit
 * layer in queue order. A stream joins through the mark call, which raises the untried flag and
 * ends the current turn of the event loop; the attach pass then swaps in an empty list, tries the
 * old entries and carries over those still waiting. A stream that no circuit will carry is closed
 * by connection_mark_unattached_ap_, which answers the application before the socket is flushed
 * and closed. The list, the flag, the hooks and the attach function are plain file statics without
 * a lock.
 */
#define CONNECTION_AP_PENDING_PRIVATE
#include "or/stream/connection_ap_pending.h"

#include "common/address.h"
#include "common/binascii.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/circuit/circuituse.h"
#include "or/config/config.h"
#include "or/control/control_events.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/connection_ap_reply.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"

#include <cstring>

/* Client streams waiting for a circuit, in the order they were queued. Borrowed: a stream
 * leaves the list before it is freed. */
static smartlist_t *pending_entry_connections = nullptr;
/* Set whenever a stream joins the list; a pass without retry runs only then. */
static int untried_pending_connections = 0;

// Starts zeroed, so its entry is null until hooks are installed; the call site tests it before
// use.
static connection_ap_pending_hooks_t pending_hooks;
// Not null at any time, because the setter turns null back into the default. The attach pass
// therefore calls it without a test.
static connection_ap_attach_fn_t attach_fn = connection_ap_handshake_attach_circuit;

void connection_ap_pending_set_hooks(const connection_ap_pending_hooks_t *hooks)
{
    pending_hooks = hooks ? *hooks : connection_ap_pending_hooks_t{};
}

void connection_ap_set_attach_for_testing(connection_ap_attach_fn_t fn)
{
    attach_fn = fn ? fn : connection_ap_handshake_attach_circuit;
}

const smartlist_t *connection_ap_pending_list_for_testing(void)
{
    return pending_entry_connections;
}

static void clear_pending_mark(entry_connection_t *conn)
{
    conn->marked_pending_circ_line = 0;
    conn->marked_pending_circ_file = nullptr;
}

void connection_ap_mark_as_pending_circuit_(entry_connection_t *entry_conn, const char *file,
                                            int line)
{
    connection_t *conn = ENTRY_TO_CONN(entry_conn);
    // The caller has to set the state before queueing. The attach pass drops a stream found in
    // another state, so a wrong order is stopped here instead.
    mox_assert(conn->state == AP_CONN_STATE_CIRCUIT_WAIT);
    mox_assert(conn->magic == ENTRY_CONNECTION_MAGIC);
    if (conn->marked_for_close)
        return;
    if (!pending_entry_connections)
        pending_entry_connections = smartlist_new();
    // On a duplicate the marks of the first call are kept, so that the second warning can name
    // where the stream was queued before. The list, the untried flag and the event loop are left
    // as they were.
    if (smartlist_contains(pending_entry_connections, entry_conn)) {
        log_warn(LD_BUG, "What?? pending_entry_connections already contains %p! (Called from %s:%d.)",
                 (void *)entry_conn, file, line);
        log_warn(LD_BUG, "(Previously called from %s:%d.)\n",
                 entry_conn->marked_pending_circ_file ? entry_conn->marked_pending_circ_file
                                                      : "<NULL>",
                 entry_conn->marked_pending_circ_line);
        log_backtrace(LOG_WARN, LD_BUG, "To debug, this may help");
        return;
    }
    entry_conn->marked_pending_circ_line = (uint16_t)line;
    entry_conn->marked_pending_circ_file = file;
    untried_pending_connections = 1;
    smartlist_add(pending_entry_connections, entry_conn);
    /* The attach pass runs after the turn of the loop, so the stream need not wait a second. */
    tell_event_loop_to_finish();
}

// Does no harm for a stream that is not queued: its marks are cleared and the list stays as it is.
// During an attach pass this works on the new list, so the walk over the old one is not disturbed.
void connection_ap_mark_as_non_pending_circuit(entry_connection_t *entry_conn)
{
    if (!pending_entry_connections)
        return;
    clear_pending_mark(entry_conn);
    /* Kept in order: the pass serves streams first come, first served. */
    const int idx = smartlist_pos(pending_entry_connections, entry_conn);
    if (idx >= 0)
        smartlist_del_keeporder(pending_entry_connections, idx);
}

// Compares pointers by a linear search, and gives false before the list exists. The stream itself
// is not read, so its marks play no part in the answer.
bool connection_ap_is_pending_for_testing(const entry_connection_t *conn)
{
    return pending_entry_connections && smartlist_contains(pending_entry_connections, conn);
}

// Silent for a stream that is not queued, so it can be called without a check first. The removal
// matters because the list borrows its streams, and a stream freed while queued would leave a
// dangling pointer.
void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *entry_conn,
                                                   const char *where)
{
    if (!connection_ap_is_pending_for_testing(entry_conn))
        return;
    log_warn(LD_BUG, "What was %p doing in pending_entry_connections in %s?", (void *)entry_conn,
             where);
    connection_ap_mark_as_non_pending_circuit(entry_conn);
}

/* One entry of the old list in an attach pass: whether it may still wait, after trying it. */
static bool attach_pending_one(connection_t *conn)
{
    /* The magic is read before anything else: a foreign record must not be written to. */
    if (conn->magic != ENTRY_CONNECTION_MAGIC) {
        log_warn(LD_BUG, "%p has impossible magic value %u.", (void *)conn, (unsigned)conn->magic);
        return false;
    }
    entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
    // Something else closed the stream while it waited. It was answered or given up there, so it
    // just leaves the list.
    if (conn->marked_for_close) {
        clear_pending_mark(entry_conn);
        return false;
    }
    // Dropped from the list but not closed: whoever moved the stream to its new state is
    // responsible for it now.
    if (conn->state != AP_CONN_STATE_CIRCUIT_WAIT) {
        log_warn(LD_BUG,
                 "%p is no longer in circuit_wait. Its current state is %s. Why is it on "
                 "pending_entry_connections?",
                 (void *)entry_conn, conn_state_to_string(conn->type, conn->state));
        clear_pending_mark(entry_conn);
        return false;
    }
    // The attempt may have closed the stream itself before it returned a negative value. Closing
    // it again would only log a repeated close, hence the second test.
    if (attach_fn(entry_conn) < 0 && !conn->marked_for_close)
        connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_CANT_ATTACH);
    // The fields are read afresh because the attempt may have changed them. The state decides, not
    // the return value: a result of 0 with the stream still in circuit wait means that no circuit
    // was ready, and the stream stays queued.
    if (!conn->marked_for_close && conn->type == CONN_TYPE_AP &&
        conn->state == AP_CONN_STATE_CIRCUIT_WAIT)
        return true;
    clear_pending_mark(entry_conn);
    return false;
}

void connection_ap_attach_pending(int retry)
{
    if (!pending_entry_connections)
        return;
    // Streams that were already tried cost nothing here. With three of them waiting, a pass
    // without retry returns at once until a fourth joins, and then all four are tried.
    if (!retry && !untried_pending_connections)
        return;
    /* Streams that an attempt queues again land on the new list, so none is tried twice. */
    smartlist_t *pending = pending_entry_connections;
    // Must be in place before the first attempt, since an attempt may reach the mark call, which
    // appends to whatever list this pointer names.
    pending_entry_connections = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(pending, connection_t *, conn)
    {
        if (!attach_pending_one(conn))
            continue;
        entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
        // An attempt may have queued its own stream again, and a second entry would have it tried
        // twice in the next pass. Survivors keep their order: from A, B, C with B attached, the
        // new list is A, C.
        if (!smartlist_contains(pending_entry_connections, entry_conn))
            smartlist_add(pending_entry_connections, entry_conn);
    }
    SMARTLIST_FOREACH_END(conn);
    // Frees the list alone; the streams it pointed to belong to the connection array.
    smartlist_free(pending);
    // Cleared after the loop, which also covers streams queued by an attempt during this pass.
    // They are offered a circuit in the next pass with retry, or when another stream joins.
    untried_pending_connections = 0;
}

void connection_ap_rescan_and_attach_pending(void)
{
    if (!pending_entry_connections)
        pending_entry_connections = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, conn)
    {
        // The same conditions that let a stream stay queued after an attempt, so a stream added
        // here is not thrown out by the pass below.
        if (conn->marked_for_close || conn->type != CONN_TYPE_AP ||
            conn->state != AP_CONN_STATE_CIRCUIT_WAIT)
            continue;
        entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
        if (smartlist_contains(pending_entry_connections, entry_conn))
            continue;
        log_warn(LD_BUG,
                 "Found a connection %p that was supposed to be in pending_entry_connections, "
                 "but wasn't. No worries; adding it.",
                 (void *)entry_conn);
        untried_pending_connections = 1;
        connection_ap_mark_as_pending_circuit(entry_conn);
    }
    SMARTLIST_FOREACH_END(conn);
    // With retry, so streams that were queued correctly are offered a circuit as well, even when
    // the scan found none missing.
    connection_ap_attach_pending(1);
}

/* The application's one answer when its stream closes unanswered. */
static void answer_unattached(entry_connection_t *conn, int endreason, int line, const char *file)
{
    socks_request_t *req = conn->socks_request;
    if (endreason & END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED)
        log_warn(LD_BUG, "stream (marked at %s:%d) sending two socks replies?", file, line);
    // A null reply leaves the bytes to the reply code, which picks them by SOCKS version; an
    // in-process stream has version 0 and gets none. For the resolve commands, the TTL of -1 keeps
    // the failure out of the address map.
    if (req->command == SOCKS_CMD_CONNECT)
        connection_ap_handshake_socks_reply(conn, nullptr, 0, endreason);
    else if (req->command == SOCKS_CMD_RESOLVE || req->command == SOCKS_CMD_RESOLVE_PTR)
        connection_ap_handshake_socks_resolved(conn, RESOLVED_TYPE_ERROR_TRANSIENT, 0, nullptr,
                                               -1);
    /* Whatever the kind (some get no answer at all), the stream is answered from now on. */
    req->has_finished = 1;
}

void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason, int line,
                                    const char *file)
{
    connection_t *base = ENTRY_TO_CONN(conn);
    mox_assert(base->type == CONN_TYPE_AP);
    edge_connection_t *edge = ENTRY_TO_EDGE_CONN(conn);
    /* No circuit carries the stream: there is nobody to send an END to. */
    edge->edge_has_sent_end = 1;
    if (edge->rend_data && pending_hooks.note_connection_attempt_ended)
        pending_hooks.note_connection_attempt_ended(edge->rend_data);
    // The return also keeps the end_reason stored by the first close from being overwritten.
    if (base->marked_for_close) {
        /* Reports the repeated close; the first answer stands. */
        connection_mark_for_close_(base, line, file);
        return;
    }
    if (conn->socks_request && !conn->socks_request->has_finished)
        answer_unattached(conn, endreason, line, file);
    /* The answer must reach the application before the socket closes. */
    connection_mark_and_flush_(base, line, file);
    // Stored without END_STREAM_REASON_MASK, so flag bits that fit in 16 bits are kept along with
    // the reason.
    edge->end_reason = (uint16_t)endreason;
}

// Leaves the same state as before first use, so a later mark call would simply create a new list.
void connection_ap_pending_free_all(void)
{
    smartlist_free(pending_entry_connections);
    pending_entry_connections = nullptr;
    untried_pending_connections = 0;
}

// Fills in the SOCKS request by hand, as if an application had sent a CONNECT, so that the stream
// can join the list without the request parser. The caller's strings are copied.
entry_connection_t *connection_ap_make_link(connection_t *partner, char *address, uint16_t port,
                                            const char *digest, int session_group,
                                            int isolation_flags, int use_begindir,
                                            int want_onehop)
{
    log_info(LD_APP, "Making internal %s tunnel to %s:%d ...", want_onehop ? "direct" : "anonymized",
             safe_str_client(address), port);
    entry_connection_t *conn = entry_connection_new(CONN_TYPE_AP, partner->socket_family);
    connection_t *base = ENTRY_TO_CONN(conn);
    base->linked = 1;

    socks_request_t *req = conn->socks_request;
    req->socks_version = 0;
    req->has_finished = 0;
    // Cuts an address that is longer than the request's buffer, while original_dest_address below
    // keeps the full text.
    strlcpy(req->address, address, sizeof(req->address));
    req->port = port;
    req->command = SOCKS_CMD_CONNECT;
    req->listener_type = CONN_TYPE_DIR_LISTENER;
    conn->want_onehop = want_onehop ? 1 : 0;
    conn->use_begindir = use_begindir ? 1 : 0;
    if (use_begindir) {
        mox_assert(digest);
        char hex[HEX_DIGEST_LEN + 1];
        // The 20 digest bytes become 40 hex digits and a terminator, which fills the buffer of 41.
        // The leading "$" marks the exit name as a fingerprint rather than a nickname.
        base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
        mox_asprintf(&conn->chosen_exit_name, "$%s", hex);
    }
    conn->original_dest_address = mox_strdup(address);
    conn->entry_cfg.session_group = session_group;
    conn->entry_cfg.isolation_flags = (uint8_t)isolation_flags;

    mox_free(base->address);
    // A label in place of a peer address, as no socket stands behind this stream. The destination
    // is in the SOCKS request.
    base->address = mox_strdup("(Mox_internal)");
    mox_addr_make_unspec(&base->addr);
    base->port = 0;

    connection_link_connections(partner, base);
    if (connection_add(base) < 0) {
        /* The partner must not keep a link to a stream that never existed. */
        partner->linked_conn = nullptr;
        base->linked_conn = nullptr;
        connection_free(base);
        return nullptr;
    }
    // Set before the mark call, which asserts this state, and after registration, so that a stream
    // that failed to register is not queued.
    base->state = AP_CONN_STATE_CIRCUIT_WAIT;
    (void)control_event_stream_status(conn, STREAM_EVENT_NEW, 0);
    connection_ap_mark_as_pending_circuit(conn);
    log_info(LD_APP, "... application connection created and linked.");
    return conn;
}
