/* OR connections: the TLS links under TLS channels. This module holds their states, launching
 * outgoing connections (directly or through a proxy), their reactions to the connection events,
 * filling a connection's identity, address and nickname, the two ways of closing with their
 * channel notifications, what a connection leaves behind when it goes, the initiator's check of
 * the peer's identity, the counts of states in which connections died, and moving cells between
 * the buffers and the TLS channel. The identity map, canonical marking and token buckets are
 * connection_or_map.h; the TLS and link handshakes are or_handshake.h and link_auth.h. Main
 * thread only. */
#ifndef MOX_OR_LINK_CONNECTION_OR_H
#define MOX_OR_LINK_CONNECTION_OR_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/log.h"
#include "common/util.h"
#include "or/link/cell.h"
#include "or/link/or_connection_st.h"
#include "or/link/or_handshake.h"
#include "or/or.h"

struct or_connection_t;
struct channel_tls_t;
struct mox_tls_t;

/* Output beyond the high-water mark takes no more cells; below the low one the scheduler is told
 * that the channel can write again. */
#define OR_CONN_HIGHWATER 32768
#define OR_CONN_LOWWATER 16384

/* ---- Set-up and events (called by the connection layer unless said otherwise) ---- */

/* Installs what is told when a TLS handshake with a relay proved the identity we expected of it
 * while this authority tests reachability (the relay's address, OR port and identity digest,
 * borrowed for the call). Null clears it. */
void connection_or_set_tls_done_hook(void (*hook)(const mox_addr_t *addr, uint16_t or_port,
                                                  const char *digest_rcvd));

/* Launches an outgoing connection to addr:port for the TLS channel chan, linking the two. The
 * connection (borrowed: the connection array owns it), or null when it could not be started;
 * conn and chan are then not linked. */
or_connection_t *connection_or_connect(const mox_addr_t *addr, uint16_t port, const char *id_digest,
                                       channel_tls_t *chan);
/* The TCP connect completed. 0, or -1 after closing the connection for error. */
MOX_MUST_CHECK int connection_or_finished_connecting(or_connection_t *conn);
/* New input. What the proxy or cell reader returned, or -1 after closing. */
MOX_MUST_CHECK int connection_or_process_inbuf(or_connection_t *conn);
/* Output progress: part of the buffer left, or all of it. 0, or -1 (unexpected state). */
MOX_MUST_CHECK int connection_or_flushed_some(or_connection_t *conn);
MOX_MUST_CHECK int connection_or_finished_flushing(or_connection_t *conn);
/* The peer closed its side: closes normally, flushing. 0. */
MOX_MUST_CHECK int connection_or_reached_eof(or_connection_t *conn);
/* Fixed cells that still fit below the high-water mark (rounded up). */
int connection_or_num_cells_writeable(or_connection_t *conn);
/* Moves conn to state, telling its channel. */
void connection_or_change_state(or_connection_t *conn, uint8_t state);

/* ---- Identity and peer ---- */

/* Sets conn's identity, token buckets, address, port, real address, canonical flag and nickname
 * from addr:port and the identity (and the node of that identity when one is known). */
void connection_or_init_conn_from_address(or_connection_t *conn, const mox_addr_t *addr,
                                          uint16_t port, const char *id_digest, int started_here);
/* The initiator learned the peer's identity from its certificates. 0, or -1 (logged, reported)
 * when it is not the identity this side meant to reach. */
MOX_MUST_CHECK int connection_or_client_learned_peer_id(or_connection_t *conn, const char *peer_id);
/* Whether this side started a connection that is not open yet. */
int connection_or_nonopen_was_started_here(or_connection_t *conn);

/* ---- Closing and reporting ---- */

/* Mark conn for close (held open until flushed with flush set) and close its channel from below,
 * or for error; nothing more for a channel already condemned. */
void connection_or_close_normally(or_connection_t *conn, int flush);
void connection_or_close_for_error(or_connection_t *conn, int flush);
/* Reading or writing failed with an OR end reason; the caller marks conn. */
void connection_or_notify_error(or_connection_t *conn, int reason, const char *msg);
/* An outgoing connection failed: controller event and bootstrap report. */
void connection_or_connect_failed(or_connection_t *conn, int reason, const char *msg);
/* The close pass is about to free conn. 0. */
int connection_or_about_to_close(or_connection_t *conn);

/* ---- Queries ---- */

/* Circuits on conn's channel; 0 without one. */
int connection_or_get_num_circuits(or_connection_t *conn);
/* When a client last used the connection's channel, or 0 without a channel. */
time_t connection_or_client_used(or_connection_t *conn);

/* ---- Statistics of failed connections ---- */

/* Counts the state conn died in (its state and the TLS state, as text), unless counting stopped. */
void connection_or_note_state_when_broken(or_connection_t *conn);
/* Logs the counts of states in which connections died, most frequent first (at most 10). */
void connection_or_report_broken_states(int severity, log_domain_mask_t domain);
/* Frees the counts; with stop_recording 1 also stops counting for good. */
void clear_broken_connection_map(int stop_recording);

/* ---- Cells ---- */

/* Cuts every whole cell from the input buffer and hands it to the TLS channel; 0 when it stops
 * for lack of data or because the connection was marked. */
int connection_or_process_cells_from_inbuf(or_connection_t *conn);
/* Packs a fixed cell, or a variable cell, onto the connection's output buffer; in the v3
 * handshake it is added to the digest of sent cells. */
void connection_or_write_cell_to_buf(const cell_t *cell, or_connection_t *conn);
void connection_or_write_var_cell_to_buf(const var_cell_t *cell, or_connection_t *conn);

#ifdef CONNECTION_OR_PRIVATE
/* How many different broken-connection states are recorded. */
int connection_or_broken_state_count(void);
/* Records one connection that broke in the state described by text. */
void connection_or_note_state_text_when_broken(const char *text);
#endif

/* The identity map, canonical flag and token buckets, which every user of OR connections needs
 * too. */
#include "or/link/connection_or_map.h"

#endif
