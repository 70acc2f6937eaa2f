#define CONNECTION_OR_PRIVATE
#include "or/link/connection_or.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/crypto/tls.h"
#include "or/circuit/circuitstats.h"
#include "or/link/cell_queue.h"
#include "or/link/channel_cells.h"
#include "or/link/channeltls.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/proto_cell.h"

/* State description to the number of connections that broke in it. */
static strmap_t *broken_connection_counts = nullptr;
static int disable_broken_connection_counts = 0;

void or_handshake_state_free_(or_handshake_state_t *state)
{
    if (!state)
        return;
    crypto_digest_free(state->digest_sent);
    crypto_digest_free(state->digest_received);
    memwipe(state, 0xf0, sizeof(*state));
    mox_free_(state);
}

/* interim: links cannot be made yet (no TLS contexts); every attempt fails at once. */
or_connection_t *connection_or_connect(const mox_addr_t *addr, uint16_t port, const char *id_digest,
                                       channel_tls_t *chan)
{
    (void)id_digest;
    (void)chan;
    log_info(LD_OR, "Not connecting to %s: links are not supported by this build yet.",
             fmt_addrport(addr, port));
    return nullptr;
}

/* interim: links are never started, so a completed connect is closed. */
int connection_or_finished_connecting(or_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: channels are not told yet. */
void connection_or_connect_failed(or_connection_t *conn, int reason, const char *msg)
{
    (void)conn;
    (void)reason;
    (void)msg;
}

/* interim: channels are not told yet. */
void connection_or_notify_error(or_connection_t *conn, int reason, const char *msg)
{
    (void)conn;
    (void)reason;
    (void)msg;
}

/* interim: cells cannot be processed yet, so an OR connection with input is closed. */
int connection_or_process_inbuf(or_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: closes the connection. */
int connection_or_reached_eof(or_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: nothing waits for an empty output buffer. */
int connection_or_finished_flushing(or_connection_t *conn)
{
    (void)conn;
    return 0;
}

/* interim: nothing waits for a partial flush. */
int connection_or_flushed_some(or_connection_t *conn)
{
    (void)conn;
    return 0;
}

/* interim: OR connections hold no channel or map entries yet. */
int connection_or_about_to_close(or_connection_t *conn)
{
    (void)conn;
    return 0;
}

/* interim: OR connections are never opened, so there is none to close. */
void connection_or_close_for_error(or_connection_t *conn, int flush)
{
    (void)conn;
    (void)flush;
}

/* interim: OR connections are never opened, so there is none to close. */
void connection_or_close_normally(or_connection_t *conn, int flush)
{
    (void)conn;
    (void)flush;
}

/* interim: OR connections never have a channel yet. */
time_t connection_or_client_used(or_connection_t *conn)
{
    (void)conn;
    return 0;
}

/* interim: there is no consensus or router list yet. */
int connection_or_digest_is_known_relay(const char *id_digest)
{
    (void)id_digest;
    return 0;
}

/* interim: OR connections are never opened yet. */
void connection_or_set_bad_connections(const char *digest, int force)
{
    (void)digest;
    (void)force;
}

/* interim: OR connections are never opened yet. */
void connection_or_set_canonical(or_connection_t *conn, int is_canonical)
{
    (void)conn;
    (void)is_canonical;
}

/* interim: the identity map is never filled yet. */
void connection_or_remove_from_identity_map(or_connection_t *conn)
{
    (void)conn;
}

/* interim: the identity map does not exist yet. */
void connection_or_clear_identity_map(void) {}

void connection_or_note_state_when_broken(const char *state)
{
    if (disable_broken_connection_counts)
        return;
    if (!broken_connection_counts)
        broken_connection_counts = strmap_new();
    auto count = reinterpret_cast<uintptr_t>(strmap_get(broken_connection_counts, state));
    strmap_set(broken_connection_counts, state, reinterpret_cast<void *>(count + 1));
}

int connection_or_broken_state_count(void)
{
    return broken_connection_counts ? strmap_size(broken_connection_counts) : 0;
}

void clear_broken_connection_map(int stop_recording)
{
    strmap_free(broken_connection_counts, nullptr);
    if (stop_recording)
        disable_broken_connection_counts = 1;
}

/* interim: OR connections are never opened yet. */
void connection_or_update_token_buckets(smartlist_t *conns, const or_options_t *options)
{
    (void)conns;
    (void)options;
}

/* ---- Cells ---- */

/* The running digest of a direction, made at its first cell; null once the direction is no
 * longer recorded. */
static crypto_digest_t *or_handshake_state_digest(or_handshake_state_t *state, int incoming)
{
    crypto_digest_t **dptr;
    if (incoming) {
        if (!state->digest_received_data)
            return nullptr;
        dptr = &state->digest_received;
    } else {
        if (!state->digest_sent_data)
            return nullptr;
        dptr = &state->digest_sent;
    }
    if (!*dptr)
        *dptr = crypto_digest256_new(DIGEST_SHA256);
    return *dptr;
}

void or_handshake_state_record_cell(or_connection_t *conn, or_handshake_state_t *state,
                                    const cell_t *cell, int incoming)
{
    crypto_digest_t *d = or_handshake_state_digest(state, incoming);
    if (!d)
        return;
    if (!incoming) {
        log_warn(LD_BUG,
                 "We shouldn't be sending any non-variable-length cells while making a "
                 "handshake digest.  But we think we are sending one with type %d.",
                 (int)cell->command);
    }
    packed_cell_t packed;
    cell_pack(&packed, cell, conn->wide_circ_ids);
    crypto_digest_add_bytes(d, packed.body, get_cell_network_size(conn->wide_circ_ids));
    memwipe(&packed, 0, sizeof(packed));
}

void or_handshake_state_record_var_cell(or_connection_t *conn, or_handshake_state_t *state,
                                        const var_cell_t *cell, int incoming)
{
    crypto_digest_t *d = or_handshake_state_digest(state, incoming);
    if (!d)
        return;
    char buf[VAR_CELL_MAX_HEADER_SIZE];
    const int n = var_cell_pack_header(cell, buf, conn->wide_circ_ids);
    crypto_digest_add_bytes(d, buf, (size_t)n);
    crypto_digest_add_bytes(d, reinterpret_cast<const char *>(cell->payload), cell->payload_len);
    memwipe(buf, 0, sizeof(buf));
}

int connection_or_process_cells_from_inbuf(or_connection_t *conn)
{
    while (true) {
        log_debug(LD_OR, "%d: starting, inbuf_datalen %d (%d pending in tls object).", (int)conn->s,
                  (int)buf_datalen(conn->inbuf),
                  conn->tls ? mox_tls_get_pending_bytes(conn->tls) : 0);
        var_cell_t *var_cell = nullptr;
        if (fetch_var_cell_from_buf(conn->inbuf, &var_cell, conn->link_proto)) {
            if (!var_cell)
                return 0; /* The payload has not all arrived. */
            if (conn->chan)
                channel_timestamp_active(channel_tls_to_base(conn->chan));
            circuit_build_times_network_is_live(get_circuit_build_times_mutable());
            channel_tls_handle_var_cell(var_cell, conn);
            var_cell_free(var_cell);
        } else {
            const int wide_circ_ids = conn->wide_circ_ids;
            const size_t cell_network_size = get_cell_network_size(wide_circ_ids);
            if (buf_datalen(conn->inbuf) < cell_network_size)
                return 0;
            if (conn->chan)
                channel_timestamp_active(channel_tls_to_base(conn->chan));
            circuit_build_times_network_is_live(get_circuit_build_times_mutable());
            char buf[CELL_MAX_NETWORK_SIZE];
            connection_fetch_from_buf(buf, cell_network_size, conn);
            cell_t cell;
            cell_unpack(&cell, buf, wide_circ_ids);
            channel_tls_handle_cell(&cell, conn);
        }
    }
}

void connection_or_write_cell_to_buf(const cell_t *cell, or_connection_t *conn)
{
    mox_assert(cell);
    mox_assert(conn);
    packed_cell_t networkcell;
    cell_pack(&networkcell, cell, conn->wide_circ_ids);
    connection_write_to_buf(networkcell.body, get_cell_network_size(conn->wide_circ_ids), conn);
    if (conn->chan)
        channel_timestamp_active(channel_tls_to_base(conn->chan));
    if (conn->state == OR_CONN_STATE_OR_HANDSHAKING_V3 && conn->handshake_state)
        or_handshake_state_record_cell(conn, conn->handshake_state, cell, 0);
}

void connection_or_write_var_cell_to_buf(const var_cell_t *cell, or_connection_t *conn)
{
    mox_assert(cell);
    mox_assert(conn);
    char hdr[VAR_CELL_MAX_HEADER_SIZE];
    const int n = var_cell_pack_header(cell, hdr, conn->wide_circ_ids);
    connection_write_to_buf(hdr, (size_t)n, conn);
    connection_write_to_buf(reinterpret_cast<const char *>(cell->payload), cell->payload_len, conn);
    if (conn->state == OR_CONN_STATE_OR_HANDSHAKING_V3 && conn->handshake_state &&
        conn->handshake_state->digest_sent_data)
        or_handshake_state_record_var_cell(conn, conn->handshake_state, cell, 0);
    if (conn->chan)
        channel_timestamp_active(channel_tls_to_base(conn->chan));
}

/* interim: no TLS context exists yet. */
int connection_tls_start_handshake(or_connection_t *conn, int receiving)
{
    (void)conn;
    (void)receiving;
    log_info(LD_OR, "Links are not supported by this build yet.");
    return -1;
}

/* interim: no handshake is ever started. */
int connection_tls_continue_handshake(or_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: never installed, since no server-side handshake runs yet. */
void connection_or_tls_renegotiated_cb(mox_tls_t *tls, void *conn)
{
    (void)tls;
    (void)conn;
}
