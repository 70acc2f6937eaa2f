#define CONNECTION_OR_PRIVATE
#include "or/link/connection_or.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/maps.h"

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

var_cell_t *var_cell_new(uint16_t payload_len)
{
    size_t size = offsetof(var_cell_t, payload) + payload_len;
    auto *cell = static_cast<var_cell_t *>(mox_malloc_zero(size));
    cell->payload_len = payload_len;
    cell->command = 0;
    cell->circ_id = 0;
    return cell;
}

void var_cell_free_(var_cell_t *cell)
{
    mox_free_(cell);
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

/* interim: OR connections are never opened yet. */
void connection_or_write_cell_to_buf(const cell_t *cell, or_connection_t *conn)
{
    (void)cell;
    (void)conn;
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
