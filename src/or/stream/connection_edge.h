/* Streams: client streams (SOCKS, transparent, NATD and DNS requests) and exit streams, from
 * their first bytes to their END. */
#ifndef MOX_OR_STREAM_CONNECTION_EDGE_H
#define MOX_OR_STREAM_CONNECTION_EDGE_H

#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

struct edge_connection_t;
struct entry_connection_t;
struct node_t;

/* Handles a stream's input by its state: request parsing, DATA cells on an open stream (only
 * whole cells unless package_partial), or leaving it buffered until the stream opens. 0, or -1
 * when the stream was closed (marked). */
MOX_MUST_CHECK int connection_edge_process_inbuf(edge_connection_t *conn, int package_partial);
/* Sends a RELAY END with reason (MISC on a client circuit), once, and records the reason. 0
 * (nothing sent for a marked stream or one without a live circuit), or -1 for a stream that was
 * already ended. */
int connection_edge_end(edge_connection_t *conn, uint8_t reason);
/* Sends the END whose reason matches the socket's current error. */
int connection_edge_end_errno(edge_connection_t *conn);
/* The peer closed its side: once no input waits to go out, END DONE and the stream is marked.
 * 0. */
MOX_MUST_CHECK int connection_edge_reached_eof(edge_connection_t *conn);
/* Output progress: stream SENDMEs of an open stream when due. finished_flushing is -1 for an
 * exit stream that is not open; the others 0. finished_connecting: 0 or -1. */
MOX_MUST_CHECK int connection_edge_finished_flushing(edge_connection_t *conn);
MOX_MUST_CHECK int connection_edge_finished_connecting(edge_connection_t *conn);
MOX_MUST_CHECK int connection_edge_flushed_some(edge_connection_t *conn);
/* Last steps before a marked stream is freed: warnings for a careless close, leaving the
 * pending list and the circuit, and (client streams) the CLOSED report unless one was made. */
void connection_exit_about_to_close(edge_connection_t *conn);
void connection_ap_about_to_close(entry_connection_t *conn);
/* Tries to attach every client stream waiting for a circuit. */
void connection_ap_attach_pending(int retry);
/* Times out client streams that wait too long. */
void connection_ap_expire_beginning(void);
/* Moves on a stream accepted on the transparent listener. 0 or -1. */
MOX_MUST_CHECK int connection_ap_process_transparent(entry_connection_t *conn);
/* Warns (BUG) and removes a stream that is still waiting for a circuit. */
void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *conn, const char *where);
/* Closes a client stream not attached to a circuit, answering the application first. */
void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason, int line,
                                    const char *file);
#define connection_mark_unattached_ap(conn, endreason)                                             \
    connection_mark_unattached_ap_((conn), (endreason), __LINE__, __FILE__)
/* The circuit of conn is going away: the stream is closed (a client stream with end reason
 * DESTROY, answered and reported once; an exit stream as already ended, held open until what it
 * got is flushed) and loses its circuit. */
void connection_edge_destroy(circid_t circ_id, edge_connection_t *conn);
/* Frees the pending list at shutdown; the streams on it are not freed. */
void connection_edge_free_all(void);
/* A stream id that no stream of circ uses, or 0 when none is free. */
streamid_t get_unique_stream_id_by_circ(origin_circuit_t *circ);

/* ---- Retrying client streams ---- */

/* Takes conn off circ so that another circuit may carry it, keeping a copy of its optimistic
 * data to send again, and puts it on the pending list. 0. */
int connection_ap_detach_retriable(entry_connection_t *conn, origin_circuit_t *circ, int reason);
/* Puts a stream waiting for a circuit on the pending list (once). */
void connection_ap_mark_as_pending_circuit(entry_connection_t *conn);
/* Takes a stream off the pending list. */
void connection_ap_mark_as_non_pending_circuit(entry_connection_t *conn);

/* ---- Exit side ---- */

/* A BEGIN or BEGIN_DIR arrived on circ for this hop. 0, or a negated circuit close reason. */
MOX_MUST_CHECK int connection_exit_begin_conn(cell_t *cell, circuit_t *circ);
/* A RESOLVE arrived on circ for this hop. 0, or -1 when nothing could be answered. */
int connection_exit_begin_resolve(cell_t *cell, or_circuit_t *circ);

#ifdef CONNECTION_EDGE_PRIVATE
/* Whether conn is on the pending list. */
bool connection_ap_is_pending_for_testing(const entry_connection_t *conn);
#endif
/* Sends the stream's BEGIN (BEGIN_DIR for a directory tunnel), or its RESOLVE. 0, or -1. */
MOX_MUST_CHECK int connection_ap_handshake_send_begin(entry_connection_t *conn);
MOX_MUST_CHECK int connection_ap_handshake_send_resolve(entry_connection_t *conn);

#endif
