/* The TLS handshake and the link-version handshake of OR connections: starting and driving TLS,
 * telling the three link-handshake generations apart on the responder's side, the renegotiation
 * of the middle one, the handshake-state record with its running digests of the handshake cells,
 * VERSIONS and NETINFO in both directions, the filters that decide which cells each handshake
 * state lets through, and the step that opens a connection. The authentication cells are
 * link_auth.h. Main thread only. */
#ifndef MOX_OR_LINK_OR_HANDSHAKE_H
#define MOX_OR_LINK_OR_HANDSHAKE_H

#include <cstdint>
#include <ctime>

#include "common/crypto/crypto_digest.h"
#include "common/util.h"
#include "or/or.h"

struct channel_tls_t;
struct crypto_digest_t;
struct mox_tls_t;
struct mox_x509_cert_t;

/* The link protocols this side knows, in the order its VERSIONS cells list them. */
inline constexpr uint16_t or_protocol_versions[] = {1, 2, 3, 4};
/* The first version negotiated by VERSIONS after a v3 TLS handshake, and the first with 4-byte
 * circuit ids. */
#define MIN_LINK_PROTO_FOR_V3_HANDSHAKE 3
#define MIN_LINK_PROTO_FOR_WIDE_CIRC_IDS 4
/* A peer's clock may differ this much from ours (seconds) before NETINFO warns about it. */
#define NETINFO_NOTICE_SKEW 3600
/* NETINFO's time is only trusted within this many seconds of our VERSIONS cell. */
#define NETINFO_SKEW_MAX_AGE 180

/* The link-handshake state of an OR connection that is not open yet; owned by the connection. */
struct or_handshake_state_t {
    time_t sent_versions_at; /* 0 before this side sent VERSIONS */
    unsigned int started_here : 1;
    unsigned int received_versions : 1;
    unsigned int received_auth_challenge : 1;
    unsigned int received_certs_cell : 1;
    unsigned int received_authenticate : 1;
    unsigned int authenticated : 1; /* the peer proved its identity */
    unsigned int sent_netinfo : 1;
    /* Cells sent (received) are still added to digest_sent (digest_received). */
    unsigned int digest_sent_data : 1;
    unsigned int digest_received_data : 1;
    char authenticated_peer_id[DIGEST_LEN]; /* zero until proved */
    /* Running SHA-256 digests of the handshake cells in each direction, made at the first cell
     * recorded; owned. */
    crypto_digest_t *digest_sent;
    crypto_digest_t *digest_received;
    /* The peer's authentication and identity certificates; owned. */
    mox_x509_cert_t *auth_cert;
    mox_x509_cert_t *id_cert;
};

/* ---- The handshake-state record ---- */

/* Gives conn a fresh handshake state. 0; a second call logs a BUG warning and keeps the first. */
MOX_MUST_CHECK int connection_init_or_handshake_state(or_connection_t *conn, int started_here);
/* Frees the digests and certificates, wipes and frees the record; null is a no-op. */
void or_handshake_state_free_(or_handshake_state_t *state);
#define or_handshake_state_free(s)                                                                 \
    do {                                                                                           \
        or_handshake_state_free_(s);                                                               \
        (s) = nullptr;                                                                             \
    } while (0)
/* Adds a sent (incoming 0) or received (incoming 1) cell to the digest of its direction while
 * that direction is still recorded, packed with conn's current circuit-id width. */
void or_handshake_state_record_cell(or_connection_t *conn, or_handshake_state_t *state,
                                    const cell_t *cell, int incoming);
void or_handshake_state_record_var_cell(or_connection_t *conn, or_handshake_state_t *state,
                                        const var_cell_t *cell, int incoming);

/* ---- TLS ---- */

/* Creates the TLS object and takes the first handshake step; receiving is 1 for an accepted
 * connection, which also gets its incoming channel here. 0, or -1 when conn must be closed. */
MOX_MUST_CHECK int connection_tls_start_handshake(or_connection_t *conn, int receiving);
/* One TLS handshake step, in OR_CONN_STATE_TLS_HANDSHAKING. 0, or -1 when conn must be closed. */
MOX_MUST_CHECK int connection_tls_continue_handshake(or_connection_t *conn);
/* The responder's step after a v1 TLS handshake or a v2 renegotiation. 0 or -1. */
MOX_MUST_CHECK int connection_tls_finish_handshake(or_connection_t *conn);
/* The TLS layer's callback after the client renegotiated; conn is the or_connection_t. */
void connection_or_tls_renegotiated_cb(mox_tls_t *tls, void *conn);
/* Forgets the renegotiation callback and has the TLS layer refuse any further renegotiation. */
void connection_or_block_renegotiation(or_connection_t *conn);

/* ---- VERSIONS, NETINFO and opening ---- */

/* Whether this side knows link protocol v (1 to 4). */
int is_or_protocol_version_known(uint16_t v);
/* Sends VERSIONS listing the known versions from 3 up (v3_plus) or up to 2. 0. The handshake
 * state must exist and this side must not have sent VERSIONS yet. */
MOX_MUST_CHECK int connection_or_send_versions(or_connection_t *conn, int v3_plus);
/* Sends NETINFO (once; a second call is a BUG warning). 0, or -1 when an address cannot be
 * encoded. The handshake state must exist. */
MOX_MUST_CHECK int connection_or_send_netinfo(or_connection_t *conn);
/* Moves conn to OR_CONN_STATE_OPEN (the channel follows) and frees its handshake state. 0. */
MOX_MUST_CHECK int connection_or_set_state_open(or_connection_t *conn);

/* ---- Inside the TLS channel's cell entry points ---- */

/* The handshake filter for a variable cell: 1 when the cell is to be processed, 0 when it was
 * dropped or the connection was closed. May move conn into the v3 handshake. */
MOX_MUST_CHECK int or_handshake_filter_var_cell(or_connection_t *conn, var_cell_t *var_cell);
/* The same for a fixed cell. */
MOX_MUST_CHECK int or_handshake_filter_cell(or_connection_t *conn, cell_t *cell);
/* A received VERSIONS or NETINFO cell; refusals close the connection. */
void channel_tls_process_versions_cell(var_cell_t *cell, channel_tls_t *chan);
void channel_tls_process_netinfo_cell(cell_t *cell, channel_tls_t *chan);

#endif
