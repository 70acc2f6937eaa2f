/* Connection objects: construction, names and invariants; marking, closing and freeing (the
 * checked downcasts sit with each record, in its *_st.h). Reading, writing and the per-type
 * dispatch of their events are in connection_rw.h, listeners in connection_listener.h, outgoing
 * connections and look-ups in connection_outgoing.h. */
#ifndef MOX_OR_MAINLOOP_CONNECTION_H
#define MOX_OR_MAINLOOP_CONNECTION_H

#include <cstddef>
#include <ctime>
#include <sys/types.h>

#include "common/util.h"
#include "or/control/control_events.h"
#include "or/or.h"
#include "or/mainloop/token_bucket.h"

/* ---- Construction ---- */

/* A new connection of the record that type needs (a bare head with the base magic for type 10 or
 * a number outside 3..17), not registered. Caller frees with connection_free, or hands it to
 * connection_add. Never fails. */
connection_t *connection_new(int type, int socket_family);
/* The subtype constructors; the type must be one that the record serves. Same ownership. */
or_connection_t *or_connection_new(int type, int socket_family);
edge_connection_t *edge_connection_new(int type, int socket_family);
entry_connection_t *entry_connection_new(int type, int socket_family);
dir_connection_t *dir_connection_new(int socket_family);
control_connection_t *control_connection_new(int socket_family);
listener_connection_t *listener_connection_new(int type, int socket_family);
/* Fills the head of a zeroed record: magic by type, no socket, not registered, the next global
 * identifier, empty buffers for non-listeners and all three timestamps set to now. */
void connection_init(time_t now, connection_t *conn, int type, int socket_family);

/* Exit and client streams. */
#define CONN_IS_EDGE(conn) ((conn)->type == CONN_TYPE_EXIT || (conn)->type == CONN_TYPE_AP)

/* ---- Names and classifications ---- */

/* 1 for the listener types 3, 6, 8, 11, 13, 14, 15, 17. */
int connection_is_listener(const connection_t *conn);
/* The display name of a type. Borrowed; static text, except that an unknown type (logged) gets
 * "unknown [%d]" in a static buffer valid until the next such call. */
const char *conn_type_to_string(int type);
/* The display name of a state of a type. Borrowed; static text, except that an unknown pair
 * (logged) gets a text in a static buffer valid until the next such call. */
const char *conn_state_to_string(int type, int state);
/* Whether an unmarked connection is in its type's open state (any state for Extended OR). */
int connection_state_is_open(const connection_t *conn);
/* Whether an unmarked OR, DIR or EXIT connection is still connecting. */
int connection_state_is_connecting(const connection_t *conn);
/* Makes two socketless connections the two ends of a linked pair. */
void connection_link_connections(connection_t *conn_a, connection_t *conn_b);
/* Whether the connection can no longer send: its socket or its link is gone. */
int connection_is_closed(const connection_t *conn);
/* Aborts unless every invariant of a connection holds; now is not used. */
void assert_connection_ok(const connection_t *conn, time_t now);

/* ---- Marking, closing and freeing ---- */

/* Marks conn for close at the caller's position; the close pass frees it later. An OR connection
 * is closed through its channel instead. A second mark only logs. */
void connection_mark_for_close_(connection_t *conn, int line, const char *file);
#define connection_mark_for_close(c) connection_mark_for_close_((c), __LINE__, __FILE__)
/* Marks any connection, OR connections included; for the OR-connection and stream code. */
void connection_mark_for_close_internal_(connection_t *conn, int line, const char *file);
#define connection_mark_for_close_internal(c)                                                      \
    connection_mark_for_close_internal_((c), __LINE__, __FILE__)
/* Marks conn and keeps it open until its output is flushed (at most 15 seconds without
 * progress). */
void connection_mark_and_flush_(connection_t *conn, int line, const char *file);
#define connection_mark_and_flush(c) connection_mark_and_flush_((c), __LINE__, __FILE__)
/* Seconds a marked connection may wait without flushing progress. */
#define CONNECTION_HOLD_OPEN_SECONDS 15
/* Closes the socket now and drops unflushed output; does not mark. */
void connection_close_immediate(connection_t *conn);
/* The per-type last words of a marked connection, just before the close pass removes it. */
void connection_about_to_close_connection(connection_t *conn);
/* Lets the close pass take held-open connections that made no progress for 15 seconds. */
void connection_expire_held_open(void);
/* Frees a connection that is neither registered nor on the closeable list; null is a no-op. */
void connection_free(connection_t *conn);
/* Releases a connection's resources and memory without any list checks; null is a no-op. */
void connection_free_(connection_t *conn);
/* The shutdown sweep: releases every registered connection and the module's global state. */
void connection_free_all(void);
/* Marks every unmarked listener except control listeners. */
void connection_mark_all_noncontrol_listeners(void);
/* Marks every unmarked connection except control listeners and control connections. */
void connection_mark_all_noncontrol_connections(void);

/* Runs stmt, which may log about conn, with control-port logging suspended for a control
 * connection: a controller must not get lines about its own connection as events. */
#define CONN_LOG_PROTECT(conn, stmt)                                                               \
    do {                                                                                           \
        const int conn_log_quiet_ = (conn)->type == CONN_TYPE_CONTROL;                             \
        if (conn_log_quiet_)                                                                       \
            disable_control_logging();                                                             \
        stmt;                                                                                      \
        if (conn_log_quiet_)                                                                       \
            enable_control_logging();                                                              \
    } while (0)

#ifdef CONNECTION_PRIVATE
/* The wall clock of construction, marking and the hold-open expiry; null restores time(). */
typedef time_t (*connection_clock_fn_t)(void);
void connection_set_clock_for_testing(connection_clock_fn_t fn);
/* The allocation size of the record that serves type. */
size_t connection_record_size(int type);
#endif

#endif
