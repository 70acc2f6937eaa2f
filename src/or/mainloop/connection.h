/* Connection objects: construction, names, invariants and downcasts; marking, closing and
 * freeing; the per-type dispatch of their events and the one way of queueing output. */
#ifndef MOX_OR_MAINLOOP_CONNECTION_H
#define MOX_OR_MAINLOOP_CONNECTION_H

#include <cstddef>
#include <ctime>
#include <sys/types.h>

#include "common/util.h"
#include "or/control/control.h"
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

/* ---- Checked downcasts: a record of another kind is fatal ---- */

or_connection_t *TO_OR_CONN(connection_t *c);
edge_connection_t *TO_EDGE_CONN(connection_t *c); /* exit and client streams */
entry_connection_t *TO_ENTRY_CONN(connection_t *c);
dir_connection_t *TO_DIR_CONN(connection_t *c);
control_connection_t *TO_CONTROL_CONN(connection_t *c);
listener_connection_t *TO_LISTENER_CONN(connection_t *c);
const or_connection_t *CONST_TO_OR_CONN(const connection_t *c);
const edge_connection_t *CONST_TO_EDGE_CONN(const connection_t *c);
const entry_connection_t *CONST_TO_ENTRY_CONN(const connection_t *c);
const dir_connection_t *CONST_TO_DIR_CONN(const connection_t *c);
const control_connection_t *CONST_TO_CONTROL_CONN(const connection_t *c);
const listener_connection_t *CONST_TO_LISTENER_CONN(const connection_t *c);
/* The client stream behind a stream; fatal unless it is one. */
entry_connection_t *EDGE_TO_ENTRY_CONN(edge_connection_t *c);

/* The head of any record; null stays null. */
template <typename T> inline connection_t *TO_CONN(T *c)
{
    return static_cast<connection_t *>(c);
}
template <typename T> inline const connection_t *TO_CONN(const T *c)
{
    return static_cast<const connection_t *>(c);
}
inline edge_connection_t *ENTRY_TO_EDGE_CONN(entry_connection_t *c)
{
    return static_cast<edge_connection_t *>(c);
}
inline connection_t *ENTRY_TO_CONN(entry_connection_t *c)
{
    return static_cast<connection_t *>(c);
}

/* Exit and client streams. */
#define CONN_IS_EDGE(conn) ((conn)->type == CONN_TYPE_EXIT || (conn)->type == CONN_TYPE_AP)

/* ---- Names and classifications ---- */

/* 1 for the listener types 3, 6, 8, 11, 13, 14, 15, 17. */
int connection_is_listener(const connection_t *conn);
/* 1 for the SOCKS and control listeners, the only ones that may listen on a local socket. */
int conn_listener_type_supports_af_unix(int type);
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

/* ---- Events, output and per-type dispatch ---- */

/* The read handler of a readable connection. 0, or -1 when it must be closed. */
MOX_MUST_CHECK int connection_handle_read(connection_t *conn);
/* The write handler of a writable connection; force ignores the token buckets. 0, or -1 when
 * it must be closed. */
MOX_MUST_CHECK int connection_handle_write(connection_t *conn, int force);
/* Writes as much as possible now. 0 or -1, as connection_handle_write. */
MOX_MUST_CHECK int connection_flush(connection_t *conn);
/* Queues len bytes of string (copied) on conn's output; zlib 1 compresses a piece of a DIR
 * connection's answer, -1 its final piece, 0 neither. Failures close what they must. */
void connection_write_to_buf_impl_(const char *string, size_t len, connection_t *conn, int zlib);
inline void connection_write_to_buf(const char *string, size_t len, connection_t *conn)
{
    connection_write_to_buf_impl_(string, len, conn, 0);
}
inline void connection_write_to_buf_zlib(const char *string, size_t len, dir_connection_t *conn,
                                         int done)
{
    connection_write_to_buf_impl_(string, len, TO_CONN(conn), done ? -1 : 1);
}
/* The type's processing of new input. 0, or -1 when the connection must be closed. */
MOX_MUST_CHECK int connection_process_inbuf(connection_t *conn, int package_partial);
/* The type's reaction to part of the output having left. 0 or -1. */
MOX_MUST_CHECK int connection_flushed_some(connection_t *conn);
/* Stops write interest and runs the type's reaction to an empty output. 0 or -1. */
MOX_MUST_CHECK int connection_finished_flushing(connection_t *conn);
/* The type's reaction to the end of input. 0, or -1 when it must be closed. */
MOX_MUST_CHECK int connection_reached_eof(connection_t *conn);
/* Whether some output should be flushed. */
int connection_wants_to_flush(const connection_t *conn);
/* Whether more than ten cell payloads (5090 bytes) wait to be flushed. */
int connection_outbuf_too_full(const connection_t *conn);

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

/* ---- The input buffer ---- */

/* The buffer operations on conn->inbuf; results as fetch_from_buf (the length left),
 * fetch_from_buf_line and fetch_from_buf_http. */
int connection_fetch_from_buf(char *string, size_t len, connection_t *conn);
MOX_MUST_CHECK int connection_fetch_from_buf_line(connection_t *conn, char *data, size_t *data_len);
MOX_MUST_CHECK int connection_fetch_from_buf_http(connection_t *conn, char **headers_out,
                                                  size_t max_headerlen, char **body_out,
                                                  size_t *body_used, size_t max_bodylen,
                                                  int force_complete);

/* ---- Listeners ---- */

/* Brings the open listeners in line with the configured ports: listeners still configured stay
 * open, missing ones are opened (each added to new_conns when given), and the others are
 * appended to replaced_conns when given, else closed and marked. With close_all_noncontrol only
 * control listeners are wanted. 0, or -1 when some wanted listener could not be opened (the
 * others are still tried). The lists are borrowed; the connections stay owned by the array. */
MOX_MUST_CHECK int retry_all_listeners(smartlist_t *replaced_conns, smartlist_t *new_conns,
                                       int close_all_noncontrol);
/* Accepts one pending connection on listener and gives it new_type's first state. 0, or -1
 * when the listener itself failed and was marked. */
MOX_MUST_CHECK int connection_handle_listener_read(connection_t *listener, int new_type);
/* Warns, at most every six hours, that the socket limit was hit. */
void warn_too_many_conns(void);
/* Sets the send and receive buffers of sock to size bytes; failures are only logged. */
void set_constrained_socket_buffers(mox_socket_t sock, int size);

/* ---- Outgoing connections ---- */

/* The outgoing-proxy types; an OR connection stores 1..3, and only get_proxy_type answers 4. */
#define PROXY_TYPE_NONE 0
#define PROXY_CONNECT 1
#define PROXY_SOCKS4 2
#define PROXY_SOCKS5 3
#define PROXY_PLUGGABLE 4

/* Binds (unless the destination is loopback), opens a non-blocking TCP socket to addr:port and
 * registers conn as connecting; address is the name for logs (borrowed). 1 connected at once,
 * 0 in progress, -1 with *socket_error set. Never marks or frees conn. */
MOX_MUST_CHECK int connection_connect(connection_t *conn, const char *address,
                                      const mox_addr_t *addr, uint16_t port, int *socket_error);
/* The proxy type the options ask for (PROXY_*, 4 with ClientTransportPlugin). */
int get_proxy_type(void);
/* The proxy for the OR connection conn (whose addr and port are the relay's): 0 with the
 * proxy's address, port and type (PROXY_TYPE_NONE and an unspecified address when none), or
 * -1 when the bridge's transport is not registered. */
MOX_MUST_CHECK int get_proxy_addrport(mox_addr_t *addr, uint16_t *port, int *proxy_type,
                                      const connection_t *conn);
/* Warns that the connection to the configured outgoing proxy failed. */
void log_failed_proxy_connection(connection_t *conn);

/* ---- Look-ups and reports ---- */

/* The look-ups skip marked connections and answer the first match in array order, or null.
 * Results are borrowed; valid until the connection is freed by the close pass. */
connection_t *connection_get_by_global_id(uint64_t id);
connection_t *connection_get_by_type(int type);
connection_t *connection_get_by_type_state(int type, int state);
/* addr must equal the connection's exactly (family and every byte). */
connection_t *connection_get_by_type_addr_port_purpose(int type, const mox_addr_t *addr,
                                                       uint16_t port, int purpose);
/* type is DIR, AP or EXIT and rendquery (an onion address without its suffix) non-null, both
 * asserted; state 0 matches any state. Connections without onion-service data never match. */
connection_t *connection_get_by_type_state_rendquery(int type, int state, const char *rendquery);
/* Every unmarked DIR connection of the purpose whose requested resource equals resource (two
 * nulls are equal). Caller frees the list; its connections are borrowed as above. */
smartlist_t *connection_dir_list_by_purpose_and_resource(int purpose, const char *resource);
/* The same, restricted to one state. Caller frees the list. */
smartlist_t *connection_dir_list_by_purpose_resource_and_state(int purpose, const char *resource,
                                                               int state);
/* 1 when an unmarked OR connection other than this_conn exists (logged at debug), else 0. */
int any_other_active_or_conns(const or_connection_t *this_conn);
/* Logs at severity the buffer memory of all connections, then of each type that has any. */
void connection_dump_buffer_mem_stats(int severity);
/* Reports that a peer's or a file's time differs from ours by apparent_skew seconds (positive
 * when our clock is ahead): a warning and a controller event when trusted, else an info line.
 * conn may be null; received and source are borrowed texts for the message. */
void clock_skew_warning(const connection_t *conn, long apparent_skew, int trusted,
                        log_domain_mask_t domain, const char *received, const char *source);

#ifdef CONNECTION_PRIVATE
/* The wall clock of construction, marking and the hold-open expiry; null restores time(). */
typedef time_t (*connection_clock_fn_t)(void);
void connection_set_clock_for_testing(connection_clock_fn_t fn);
/* Replace the per-type input processing and end-of-file reaction (null restores the type's own),
 * so that the loop's handling of any connection can be watched. */
typedef int (*connection_process_inbuf_fn_t)(connection_t *conn, int package_partial);
typedef int (*connection_reached_eof_fn_t)(connection_t *conn);
void connection_set_inbuf_handlers_for_testing(connection_process_inbuf_fn_t process_fn,
                                               connection_reached_eof_fn_t eof_fn);
/* The allocation size of the record that serves type. */
size_t connection_record_size(int type);
/* Opens the wanted listeners of ports that old_conns (listeners) does not already serve;
 * removes from old_conns every listener still wanted. Results and new_conns as
 * retry_all_listeners. */
MOX_MUST_CHECK int retry_listener_ports(smartlist_t *old_conns, const smartlist_t *ports,
                                        smartlist_t *new_conns, int control_listeners_only);
/* The machine's interface address of a family, as get_interface_address6; null restores it. */
typedef int (*get_interface_address_fn_t)(sa_family_t family, mox_addr_t *out);
void connection_set_interface_address_fn_for_testing(get_interface_address_fn_t fn);
/* The local address an outgoing connection to dest binds to, or null for none. Borrowed from
 * options. */
const mox_addr_t *connection_choose_bind_address(const or_options_t *options,
                                                 const mox_addr_t *dest);
/* Runs the client's address-change check on a connected socket. */
void connection_check_address_changed_for_testing(mox_socket_t sock);
/* How many local addresses the address-change check has seen since the last change. */
int connection_outgoing_addrs_count_for_testing(void);
/* The session group the next listener with isolation flags and no group of its own gets. */
int connection_next_automatic_session_group(void);
/* 0 when an accepted peer's socket address of len bytes looks real (IP with the family's
 * length, a non-zero address and port; or a local socket), else -1 after logging at severity. */
int check_sockaddr(const struct sockaddr *sa, socklen_t len, int severity);
#endif

#endif
