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
 * exit stream that is not open; the others 0. */
MOX_MUST_CHECK int connection_edge_finished_flushing(edge_connection_t *conn);
MOX_MUST_CHECK int connection_edge_flushed_some(edge_connection_t *conn);
/* Last steps before a marked stream is freed: warnings for a careless close, leaving the
 * pending list and the circuit, and (client streams) the CLOSED report unless one was made. */
void connection_exit_about_to_close(edge_connection_t *conn);
void connection_ap_about_to_close(entry_connection_t *conn);
/* The circuit of conn is going away: the stream is closed (a client stream with end reason
 * DESTROY, answered and reported once; an exit stream as already ended, held open until what it
 * got is flushed) and loses its circuit. */
void connection_edge_destroy(circid_t circ_id, edge_connection_t *conn);
/* Frees what the stream modules keep for the whole process. */
void connection_edge_free_all(void);
/* A stream id that no stream of circ uses, or 0 when none is free. */
streamid_t get_unique_stream_id_by_circ(origin_circuit_t *circ);

/* The BEGIN flags: IPv6 addresses are acceptable, IPv4 ones are not, IPv6 is preferred. */
constexpr uint32_t BEGIN_FLAG_IPV6_OK = 1;
constexpr uint32_t BEGIN_FLAG_IPV4_NOT_OK = 2;
constexpr uint32_t BEGIN_FLAG_IPV6_PREFERRED = 4;
/* The longest CONNECTED body: an IPv6 address with its type and TTL. */
constexpr int CONNECTED_PAYLOAD_MAX_LEN = 25;

/* Sends the stream's BEGIN (BEGIN_DIR for a directory tunnel) on the circuit it was just
 * attached to, or its RESOLVE, and moves it on to wait for the answer. 0, or -1 when the stream
 * was closed (no stream id was free, an ill-formed reverse lookup, or the send failed). */
MOX_MUST_CHECK int connection_ap_handshake_send_begin(entry_connection_t *conn);
MOX_MUST_CHECK int connection_ap_handshake_send_resolve(entry_connection_t *conn);
/* The CONNECTED body for addr with the clipped ttl: 8 or 25 bytes written, or -1 for an address
 * of neither family. payload_out holds at least 25 bytes. */
int connected_cell_format_payload(uint8_t *payload_out, const mox_addr_t *addr, uint32_t ttl);
/* An END for a stream id that has no stream object (a refusal at the exit). */
void relay_send_end_cell_from_edge(streamid_t stream_id, circuit_t *circ, uint8_t reason,
                                   crypt_path_t *cpath_layer);

#ifdef CONNECTION_EDGE_PRIVATE
/* Writes the BEGIN body "address:port", its NUL and, when flags are set and there is room for
 * them within the first 498 bytes, the flags word into payload_out (RELAY_PAYLOAD_SIZE bytes).
 * Returns the body's length. */
size_t begin_cell_format_payload(char *payload_out, const char *address, uint16_t port,
                                 uint32_t flags);
#endif

#endif
