/* OR connections: the TLS links that carry channels, their handshakes, their cells and the map
 * of connections by identity. */
#ifndef MOX_OR_LINK_CONNECTION_OR_H
#define MOX_OR_LINK_CONNECTION_OR_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/link/cell.h"
#include "or/or.h"

struct or_connection_t;
struct channel_tls_t;
struct mox_tls_t;
struct crypto_digest_t;

#define OR_CONN_STATE_MIN_ 1
#define OR_CONN_STATE_CONNECTING 1
#define OR_CONN_STATE_PROXY_HANDSHAKING 2
#define OR_CONN_STATE_TLS_HANDSHAKING 3
#define OR_CONN_STATE_TLS_CLIENT_RENEGOTIATING 4
#define OR_CONN_STATE_TLS_SERVER_RENEGOTIATING 5
#define OR_CONN_STATE_OR_HANDSHAKING_V2 6
#define OR_CONN_STATE_OR_HANDSHAKING_V3 7
#define OR_CONN_STATE_OPEN 8
#define OR_CONN_STATE_MAX_ 8

/* The link-handshake state of an OR connection, owned by it. */
struct or_handshake_state_t {
    time_t sent_versions_at;
    unsigned int started_here : 1;
    unsigned int received_versions : 1;
    unsigned int received_auth_challenge : 1;
    unsigned int received_certs_cell : 1;
    unsigned int authenticated : 1;
    unsigned int digest_sent_data : 1;
    unsigned int digest_received_data : 1;
    /* Running digests of the cells sent and received during the handshake; owned. */
    crypto_digest_t *digest_sent;
    crypto_digest_t *digest_received;
    char authenticated_peer_id[DIGEST_LEN];
};

/* Frees a link-handshake state; null is a no-op. */
void or_handshake_state_free_(or_handshake_state_t *state);
#define or_handshake_state_free(s)                                                                 \
    do {                                                                                           \
        or_handshake_state_free_(s);                                                               \
        (s) = nullptr;                                                                             \
    } while (0)

/* Adds a sent (incoming 0) or received (incoming 1) cell of the v3 link handshake to the digest
 * of its direction while that direction is still recorded. */
void or_handshake_state_record_cell(or_connection_t *conn, or_handshake_state_t *state,
                                    const cell_t *cell, int incoming);
void or_handshake_state_record_var_cell(or_connection_t *conn, or_handshake_state_t *state,
                                        const var_cell_t *cell, int incoming);

/* Makes the OR connection of chan to addr:port (directly or through the configured proxy).
 * Borrowed result (the connection array owns it); null on failure. */
or_connection_t *connection_or_connect(const mox_addr_t *addr, uint16_t port, const char *id_digest,
                                       channel_tls_t *chan);
/* The TCP connect completed. 0, or -1 after closing the connection for error. */
MOX_MUST_CHECK int connection_or_finished_connecting(or_connection_t *conn);
/* Reports a failed outgoing connection attempt to the channel and controller layers. */
void connection_or_connect_failed(or_connection_t *conn, int reason, const char *msg);
/* Tells the channel layer that the connection failed with an OR end reason. */
void connection_or_notify_error(or_connection_t *conn, int reason, const char *msg);
/* Reactions to connection events; each 0 or -1. */
MOX_MUST_CHECK int connection_or_process_inbuf(or_connection_t *conn);
MOX_MUST_CHECK int connection_or_reached_eof(or_connection_t *conn);
MOX_MUST_CHECK int connection_or_finished_flushing(or_connection_t *conn);
MOX_MUST_CHECK int connection_or_flushed_some(or_connection_t *conn);
/* Last step before an OR or Extended-OR connection is removed; 0. */
int connection_or_about_to_close(or_connection_t *conn);
/* Marks the connection for close (held open until flushed when flush is 1) and closes its
 * channel for error unless it is closing already. */
void connection_or_close_for_error(or_connection_t *conn, int flush);
/* Closes the channel as closed from below and marks the connection for close. */
void connection_or_close_normally(or_connection_t *conn, int flush);
/* When a client last used the connection's channel, or 0 without a channel. */
time_t connection_or_client_used(or_connection_t *conn);
/* Whether the identity belongs to a relay in the current consensus or router list. */
int connection_or_digest_is_known_relay(const char *id_digest);
/* Marks OR connections that are too old or superseded as bad for new circuits (all when
 * digest is null). */
void connection_or_set_bad_connections(const char *digest, int force);
/* Sets is_canonical and, when it changed or no idle time-out was chosen, the idle time-out. */
void connection_or_set_canonical(or_connection_t *conn, int is_canonical);
/* Removes conn from the identity map and zeroes its identity digest. */
void connection_or_remove_from_identity_map(or_connection_t *conn);
/* Empties the identity map. */
void connection_or_clear_identity_map(void);
/* Frees the map of states in which OR connections broke; with stop_recording 1 also stops
 * recording them. */
void clear_broken_connection_map(int stop_recording);
/* Recomputes the per-connection token buckets of every OR connection in conns. */
void connection_or_update_token_buckets(smartlist_t *conns, const or_options_t *options);
/* Cuts every whole cell from the input buffer and hands it to the TLS channel; 0 when it stops
 * for lack of data. */
int connection_or_process_cells_from_inbuf(or_connection_t *conn);
/* Packs a fixed cell, or a variable cell, onto the connection's output buffer. */
void connection_or_write_cell_to_buf(const cell_t *cell, or_connection_t *conn);
void connection_or_write_var_cell_to_buf(const var_cell_t *cell, or_connection_t *conn);
/* Creates the TLS object and starts the handshake (receiving 1 on accepted connections).
 * 0 or -1. */
MOX_MUST_CHECK int connection_tls_start_handshake(or_connection_t *conn, int receiving);
/* Advances the TLS handshake. 0 or -1. */
MOX_MUST_CHECK int connection_tls_continue_handshake(or_connection_t *conn);
/* The renegotiation callback installed on the server side of a link. Its result is ignored. */
void connection_or_tls_renegotiated_cb(mox_tls_t *tls, void *conn);

#ifdef CONNECTION_OR_PRIVATE
/* How many broken-connection states are recorded. */
int connection_or_broken_state_count(void);
/* Records that a connection broke in state. */
void connection_or_note_state_when_broken(const char *state);
#endif

#endif
