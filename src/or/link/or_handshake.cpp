/*
 * Carries a TLS link from a fresh socket to the open state under the v1, v2 or v3 handshake. The
 * TLS functions drive the library; an initiator then sends VERSIONS, while a server opens at once
 * (v1) or waits for a renegotiation (v2) or a first variable-length cell (v3). The filters check
 * arriving cells against conn->state and feed the v3 digests, and the VERSIONS and NETINFO
 * handlers settle the protocol and open the link. These steps share conn->handshake_state, which
 * must exist before VERSIONS is sent and is freed on opening. The TLS and sending functions report
 * failure as -1 for the caller to close; the two handlers close the link themselves.
 */
#include "or/link/or_handshake.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/crypto/x509.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuitstats.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/link/cell_st.h"
#include "or/link/channeltls.h"
#include "or/link/command.h"
#include "or/link/connection_or.h"
#include "or/link/link_auth.h"
#include "or/link/or_connection_st.h"
#include "or/link/relay.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/history/rephist.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

/* ---- The handshake-state record ---- */

int connection_init_or_handshake_state(or_connection_t *conn, int started_here)
{
    // A second call keeps the existing record, including its started_here and digests, and still
    // reports success, so a repeated call cannot reset a handshake that is under way.
    if (conn->handshake_state) {
        log_warn(LD_BUG, "Duplicate call to connection_init_or_handshake_state!");
        return 0;
    }
    // Later checks rely on the zero fill: sent_versions_at 0 means VERSIONS has not been sent,
    // authenticated 0 means the peer is unproven, and authenticated_peer_id stays all zero for an
    // anonymous peer.
    auto *s = static_cast<or_handshake_state_t *>(mox_malloc_zero(sizeof(or_handshake_state_t)));
    s->started_here = started_here ? 1 : 0;
    // Both directions are recorded from the first cell on. connection_or_send_netinfo clears the
    // sending flag, which freezes that digest.
    s->digest_sent_data = 1;
    s->digest_received_data = 1;
    conn->handshake_state = s;
    return 0;
}

// Releases the record with the digests and certificates it owns. Null is accepted, which a v1 link
// needs: it opens without ever having made a handshake state.
void or_handshake_state_free_(or_handshake_state_t *state)
{
    if (!state)
        return;
    crypto_digest_free(state->digest_sent);
    crypto_digest_free(state->digest_received);
    mox_x509_cert_free(state->auth_cert);
    mox_x509_cert_free(state->id_cert);
    // The wipe must follow the frees above, since it overwrites the pointers they read, and must
    // precede the release of the memory itself.
    memwipe(state, 0xbe, sizeof(*state));
    mox_free_(state);
}

/* The running digest of a direction, made at its first cell; null once the direction is no
 * longer recorded. */
static crypto_digest_t *or_handshake_state_digest(or_handshake_state_t *state, int incoming)
{
    crypto_digest_t **dptr;
    if (incoming) {
        // The flag is tested before the pointer, so a digest that already exists is withheld as
        // well once recording has stopped. It stays in the record until that is freed.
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

// Adds a fixed-length cell to the digest of its direction, in the form it has on the wire. Both
// ends must hash identical bytes, so the cell is packed again instead of hashing the cell_t in
// memory. Nothing happens once the direction is no longer recorded.
void or_handshake_state_record_cell(or_connection_t *conn, or_handshake_state_t *state,
                                    const cell_t *cell, int incoming)
{
    crypto_digest_t *d = or_handshake_state_digest(state, incoming);
    if (!d)
        return;
    // Reached only while the sent direction is still recorded, when only variable-length cells are
    // expected to go out. The cell is logged but hashed all the same.
    if (!incoming) {
        log_warn(LD_BUG,
                 "We shouldn't be sending any non-variable-length cells while making a "
                 "handshake digest.  But we think we are sending one with type %d.",
                 (int)cell->command);
    }
    packed_cell_t packed;
    cell_pack(&packed, cell, conn->wide_circ_ids);
    // The circuit-id width decides how much is hashed: 512 bytes with 2-byte ids, 514 with 4-byte
    // ids. A wrong wide_circ_ids would therefore change the digest.
    crypto_digest_add_bytes(d, packed.body, get_cell_network_size(conn->wide_circ_ids));
    memwipe(&packed, 0, sizeof(packed));
}

// Adds a variable-length cell to the digest of its direction. Header and payload go in one after
// the other, which gives the same digest as hashing them as one block. The header is packed with
// the width in force now, so this must run before a VERSIONS cell being received changes that
// width.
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

/* ---- TLS ---- */

int connection_tls_start_handshake(or_connection_t *conn, int receiving)
{
    // An incoming link gets its channel before TLS begins, because connection_tls_finish_handshake
    // asserts that conn->chan is there. The listener is made on the first incoming link and given
    // its handlers before a channel is queued on it.
    if (receiving) {
        mox_assert(!conn->chan);
        channel_listener_t *listener = channel_tls_get_listener();
        if (!listener) {
            listener = channel_tls_start_listener();
            command_setup_listener(listener);
        }
        channel_t *chan = channel_tls_handle_incoming(conn);
        channel_listener_queue_incoming(listener, chan);
    }

    /* The TLS object comes before the state that says there is one: a library that cannot make
     * it (a cipher list it refuses, no memory) fails this link the way a failed handshake does,
     * and must not end the process on the connection checks of the close path. */
    mox_assert(!conn->tls);
    conn->tls = mox_tls_new(conn->s, receiving);
    if (!conn->tls) {
        log_warn(LD_NET, "mox_tls_new failed. Closing.");
        // Only an outgoing attempt is reported as a failed connect; for an incoming link the -1 is
        // all the caller gets.
        if (!receiving)
            connection_or_connect_failed(conn, END_OR_CONN_REASON_MISC, "Couldn't start TLS");
        return -1;
    }
    connection_or_change_state(conn, OR_CONN_STATE_TLS_HANDSHAKING);
    mox_tls_set_logged_address(conn->tls, escaped_safe_str(conn->address ? conn->address : ""));
    // Reading has to be on before the first handshake step, since the want-read case in
    // connection_tls_continue_handshake returns without enabling it.
    connection_start_reading(TO_CONN(conn));
    log_debug(LD_HANDSHAKE, "starting TLS handshake on fd %d", (int)conn->s);
    note_crypto_pk_op(receiving ? TLS_HANDSHAKE_S : TLS_HANDSHAKE_C);
    // The first step is taken at once instead of waiting for an event, so an early failure already
    // shows in this return value.
    if (connection_tls_continue_handshake(conn) < 0)
        return -1;
    return 0;
}

// Advances the TLS handshake by one step and, when it is done, picks the path for the handshake
// generation. A return of 0 may mean either that more input or output is awaited or that the next
// stage has begun; conn->state tells which. It may be called only in the TLS_HANDSHAKING state.
int connection_tls_continue_handshake(or_connection_t *conn)
{
    mox_assert(conn->state == OR_CONN_STATE_TLS_HANDSHAKING);
    check_no_tls_errors();
    const int result = mox_tls_handshake(conn->tls);
    switch (result) {
    case MOX_TLS_WANT_READ:
        log_debug(LD_OR, "wanted read");
        return 0;
    case MOX_TLS_WANT_WRITE:
        connection_start_writing(TO_CONN(conn));
        log_debug(LD_OR, "wanted write");
        return 0;
    case MOX_TLS_CLOSED:
        log_info(LD_OR, "tls closed. breaking connection.");
        return -1;
    case MOX_TLS_DONE:
        break;
    default:
        // Error codes lie at or below MOX_TLS_ERR_TIMED_OUT, so one comparison covers them. Any
        // other unlisted result leaves the link as it is, to be tried again on a later event.
        if (result <= MOX_TLS_ERR_TIMED_OUT) {
            log_info(LD_OR, "tls error [%s]. breaking connection.", mox_tls_err_to_string(result));
            return -1;
        }
        return 0;
    }

    if (mox_tls_used_v1_handshake(conn->tls)) {
        /* Only a server tells the generations apart; a client always speaks v3. */
        mox_assert(mox_tls_is_server(conn->tls));
        return connection_tls_finish_handshake(conn);
    }
    if (mox_tls_is_server(conn->tls)) {
        log_debug(LD_OR, "Done with initial SSL handshake (server-side). Expecting renegotiation "
                         "or VERSIONS cell");
        // The server cannot yet tell v2 from v3. A renegotiation fires this callback and leads to
        // v2; a permitted variable-length cell reaches or_handshake_filter_var_cell first and
        // leads to v3.
        mox_tls_set_renegotiate_callback(conn->tls, connection_or_tls_renegotiated_cb, conn);
        connection_or_change_state(conn, OR_CONN_STATE_TLS_SERVER_RENEGOTIATING);
        // A want-write result may have left the write event on. From here the server waits for the
        // peer, so only reading is needed.
        connection_stop_writing(TO_CONN(conn));
        connection_start_reading(TO_CONN(conn));
        return 0;
    }
    mox_assert(connection_or_nonopen_was_started_here(conn));
    circuit_build_times_network_is_live(get_circuit_build_times_mutable());
    connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V3);
    // The handshake state must be in place before the next call, as connection_or_send_versions
    // asserts it.
    if (connection_init_or_handshake_state(conn, 1) < 0)
        return -1;
    return connection_or_send_versions(conn, 1);
}

// Completes the server side of a v1 or v2 handshake; v3 links do not come through here. It takes
// the peer's identity from its TLS certificate, then opens a v1 link directly or starts VERSIONS
// negotiation for v2. A missing certificate or one that fails verification does not end the link.
int connection_tls_finish_handshake(or_connection_t *conn)
{
    mox_assert(conn->chan);
    mox_assert(!connection_or_nonopen_was_started_here(conn));
    channel_t *chan = channel_tls_to_base(conn->chan);
    log_debug(LD_HANDSHAKE, "%s tls handshake on %p with %s done, using ciphersuite %s. verifying.",
              "incoming", (void *)conn, safe_str_client(conn->address ? conn->address : ""),
              mox_tls_get_ciphersuite_name(conn->tls));

    crypto_pk_t *identity_rcvd = nullptr;
    check_no_tls_errors();
    if (mox_tls_peer_has_cert(conn->tls)) {
        if (mox_tls_verify(LOG_INFO, conn->tls, &identity_rcvd) < 0) {
            log_info(LD_HANDSHAKE, "Incoming connection gave us an invalid cert chain; ignoring.");
        } else {
            log_debug(LD_HANDSHAKE, "The certificate seems to be valid on %s connection with %s:%d",
                      "incoming", safe_str_client(conn->address ? conn->address : ""), conn->port);
        }
        check_no_tls_errors();
    } else {
        log_debug(LD_HANDSHAKE, "Got incoming connection with no certificate. That's ok.");
    }

    char digest_rcvd[DIGEST_LEN];
    memset(digest_rcvd, 0, sizeof(digest_rcvd));
    // A digest that cannot be computed is cleared again, so that no partial result is taken for an
    // identity. All zero is the record's mark for an unknown identity.
    if (identity_rcvd && crypto_pk_get_digest(identity_rcvd, digest_rcvd) < 0)
        memset(digest_rcvd, 0, sizeof(digest_rcvd));
    // The key is needed here for the last time; what follows uses only digest_rcvd, so it can be
    // freed right after.
    channel_set_circid_type(chan, identity_rcvd, 1);
    crypto_pk_free(identity_rcvd);
    circuit_build_times_network_is_live(get_circuit_build_times_mutable());

    // A copy, so that the address handed to connection_or_init_conn_from_address does not point
    // into the very record that call sets up.
    const mox_addr_t peer_addr = conn->addr;
    if (mox_tls_used_v1_handshake(conn->tls)) {
        conn->link_proto = 1;
        connection_or_init_conn_from_address(conn, &peer_addr, conn->port, digest_rcvd, 0);
        // A v1 link arrives straight from connection_tls_continue_handshake, so renegotiation is
        // still permitted and is blocked here. On the v2 path the callback has already done so.
        mox_tls_block_renegotiation(conn->tls);
        rep_hist_note_negotiated_link_proto(1, 0);
        return connection_or_set_state_open(conn);
    }
    connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V2);
    // No NETINFO or CERTS goes out yet: a v2 server sends its VERSIONS below and goes on when the
    // peer's list arrives.
    if (connection_init_or_handshake_state(conn, 0) < 0)
        return -1;
    connection_or_init_conn_from_address(conn, &peer_addr, conn->port, digest_rcvd, 0);
    return connection_or_send_versions(conn, 0);
}

// Runs when the peer has renegotiated, which marks a v2 handshake. Renegotiation is blocked first,
// so the finishing step runs once per link. The callback has no return value to pass a failure on
// with, so it closes the connection itself.
void connection_or_tls_renegotiated_cb(mox_tls_t *tls, void *arg)
{
    (void)tls;
    auto *conn = static_cast<or_connection_t *>(arg);
    connection_or_block_renegotiation(conn);
    if (connection_tls_finish_handshake(conn) < 0)
        connection_or_close_for_error(conn, 0);
}

// Removes the callback as well as forbidding renegotiation, so the TLS object keeps no pointer to
// conn for this purpose. Does nothing on a link without a TLS object.
void connection_or_block_renegotiation(or_connection_t *conn)
{
    if (!conn->tls)
        return;
    mox_tls_set_renegotiate_callback(conn->tls, nullptr, nullptr);
    mox_tls_block_renegotiation(conn->tls);
}

/* ---- VERSIONS, NETINFO and opening ---- */

int is_or_protocol_version_known(uint16_t v)
{
    for (uint16_t known : or_protocol_versions)
        if (known == v)
            return 1;
    return 0;
}

// Sends the list of protocol versions this side offers. The caller must have made the handshake
// state, and a second call on the same link is fatal.
int connection_or_send_versions(or_connection_t *conn, int v3_plus)
{
    or_handshake_state_t *state = conn->handshake_state;
    mox_assert(state);
    mox_assert(!state->sent_versions_at);
    uint16_t versions[std::size(or_protocol_versions)];
    size_t n = 0;
    for (uint16_t v : or_protocol_versions) {
        // The two lists never overlap: a v3 handshake offers the versions from
        // MIN_LINK_PROTO_FOR_V3_HANDSHAKE up, a v2 handshake only those below it. Each version
        // takes two bytes in network order, so three of them make a 6-byte payload.
        if (v3_plus ? v >= MIN_LINK_PROTO_FOR_V3_HANDSHAKE : v < MIN_LINK_PROTO_FOR_V3_HANDSHAKE)
            versions[n++] = v;
    }
    var_cell_t *cell = var_cell_new((uint16_t)(n * 2));
    cell->command = CELL_VERSIONS;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t v = htons(versions[i]);
        memcpy(cell->payload + 2 * i, &v, 2);
    }
    connection_or_write_var_cell_to_buf(cell, conn);
    // Kept for two purposes: it marks VERSIONS as sent, and channel_tls_process_netinfo_cell
    // measures from it how long the peer's NETINFO took to come.
    state->sent_versions_at = approx_time();
    var_cell_free(cell);
    return 0;
}

/* The address the connection actually reached: real_addr, or addr before that is set. */
static const mox_addr_t *conn_real_or_head_addr(const or_connection_t *conn)
{
    return mox_addr_family(&conn->real_addr) != AF_UNSPEC ? &conn->real_addr : &conn->addr;
}

// Builds and sends NETINFO: a 4-byte time, the peer's address as seen from here, a count, then
// that many of our own addresses. With IPv4 entries of 6 bytes (type, length, address), the peer's
// fills bytes 4 to 9, the count is byte 10 and our first address starts at byte 11. A second call
// logs a bug and returns 0 without sending.
int connection_or_send_netinfo(or_connection_t *conn)
{
    or_handshake_state_t *state = conn->handshake_state;
    mox_assert(state);
    if (state->sent_netinfo) {
        log_warn(LD_BUG, "Attempted to send an extra netinfo cell on a connection where we "
                         "already sent one.");
        return 0;
    }
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.command = CELL_NETINFO;

    /* A client tells neither its clock nor its addresses on the connections it opens. */
    const int tell_about_us = public_server_mode(get_options()) || !state->started_here;
    if (tell_about_us) {
        const uint32_t now = htonl((uint32_t)approx_time());
        memcpy(cell.payload, &now, 4);
    }
    uint8_t *out = cell.payload + 4;
    int len = append_address_to_payload(out, conn_real_or_head_addr(conn));
    if (len < 0)
        return -1;
    out += len;

    // A side that may speak about itself can still lack a descriptor. It then sends its clock but
    // an address count of 0, as a client does.
    const routerinfo_t *me = tell_about_us ? router_get_my_routerinfo() : nullptr;
    if (me) {
        // The count is written ahead of the addresses, so it must be settled first: IPv4 is
        // included each time, IPv6 only when it is set and not null. The order below has to match.
        const int have_ipv6 =
            mox_addr_family(&me->ipv6_addr) == AF_INET6 && !mox_addr_is_null(&me->ipv6_addr);
        *out++ = have_ipv6 ? 2 : 1;
        mox_addr_t my_addr;
        mox_addr_from_ipv4h(&my_addr, me->addr);
        len = append_address_to_payload(out, &my_addr);
        if (len < 0)
            return -1;
        out += len;
        // The write position is not advanced after this address, as nothing follows it; the rest
        // of the payload stays zero from the memset.
        if (have_ipv6 && append_address_to_payload(out, &me->ipv6_addr) < 0)
            return -1;
    } else {
        *out = 0;
    }

    // Cleared before the cell is written, not after: NETINFO must stay out of the sent digest, and
    // as a fixed-length cell it would otherwise draw the warning in
    // or_handshake_state_record_cell.
    state->digest_sent_data = 0;
    state->sent_netinfo = 1;
    connection_or_write_cell_to_buf(&cell, conn);
    return 0;
}

// Ends the handshake, whichever generation it was. The handshake state is freed here, so a caller
// that holds a pointer to it must not use it afterwards. A v1 link has none, which the free
// accepts.
int connection_or_set_state_open(or_connection_t *conn)
{
    connection_or_change_state(conn, OR_CONN_STATE_OPEN);
    (void)control_event_or_conn_status(conn, OR_CONN_EVENT_CONNECTED, 0);
    or_handshake_state_free(conn->handshake_state);
    connection_start_reading(TO_CONN(conn));
    return 0;
}

/* ---- Filters ---- */

/* The commands a client may send before its TLS handshake tells which generation it speaks. */
static int command_allowed_before_handshake(uint8_t command)
{
    return command == CELL_VERSIONS || command == CELL_VPADDING || command == CELL_AUTHORIZE;
}

/* The first cell of a v3 handshake arrived: the connection enters the v3 state. 0, or -1 after
 * closing it. */
static int enter_v3_handshake_with_cell(or_connection_t *conn, var_cell_t *cell)
{
    const int started_here = connection_or_nonopen_was_started_here(conn);
    if (started_here)
        log_fn(protocol_warn_severity(), LD_OR,
               "Received a cell while TLS-handshaking, not in OR_HANDSHAKING_V3, on a connection "
               "we originated.");
    // The peer has chosen v3, so the v2 path is shut before the state changes; a later
    // renegotiation could otherwise call connection_tls_finish_handshake on a v3 link.
    connection_or_block_renegotiation(conn);
    /* Set directly: the channel stays OPENING through the whole handshake. */
    conn->state = OR_CONN_STATE_OR_HANDSHAKING_V3;
    if (connection_init_or_handshake_state(conn, started_here) < 0) {
        connection_or_close_for_error(conn, 0);
        return -1;
    }
    // This cell arrived before the v3 state, so the recording in that state's case of
    // or_handshake_filter_var_cell does not cover it. Without this line the digest would lack the
    // first received cell.
    or_handshake_state_record_var_cell(conn, conn->handshake_state, cell, 1);
    return 0;
}

/* The channel's state text, or "(none)". */
static const char *chan_state_text(const or_connection_t *conn)
{
    return conn->chan ? channel_state_to_string(conn->chan->base_.state) : "(none)";
}
static int chan_state_num(const or_connection_t *conn)
{
    return conn->chan ? (int)conn->chan->base_.state : -1;
}

/* A variable cell that the connection's handshake state does not allow: closes it. */
static void refuse_var_cell_in_state(or_connection_t *conn, const var_cell_t *var_cell)
{
    log_fn(protocol_warn_severity(), LD_PROTOCOL,
           "Received a cell with command %d in unexpected orconn state \"%s\" [%d], channel "
           "state \"%s\" [%d]; closing the connection.",
           (int)var_cell->command, conn_state_to_string(CONN_TYPE_OR, conn->state),
           (int)conn->state, chan_state_text(conn), chan_state_num(conn));
    connection_or_close_for_error(conn, 0);
}

// Decides whether a variable-length cell may go on to its handler: 1 lets it through, 0 drops it.
// After a 0 the connection may already be closing, as some refusals close it and others only
// ignore the cell. In the v3 case the cell is hashed here, before a handler can change the
// circuit-id width.
int or_handshake_filter_var_cell(or_connection_t *conn, var_cell_t *var_cell)
{
    switch (conn->state) {
    case OR_CONN_STATE_OR_HANDSHAKING_V2:
        // A v2 handshake has no other variable-length cell than VERSIONS, and it keeps no digest,
        // so nothing is recorded.
        if (var_cell->command != CELL_VERSIONS) {
            refuse_var_cell_in_state(conn, var_cell);
            return 0;
        }
        return 1;
    case OR_CONN_STATE_TLS_HANDSHAKING:
    case OR_CONN_STATE_TLS_SERVER_RENEGOTIATING:
        if (!command_allowed_before_handshake(var_cell->command)) {
            refuse_var_cell_in_state(conn, var_cell);
            return 0;
        }
        return enter_v3_handshake_with_cell(conn, var_cell) < 0 ? 0 : 1;
    case OR_CONN_STATE_OR_HANDSHAKING_V3:
        /* The responder computes what the AUTHENTICATE cell covers without it. */
        if (var_cell->command != CELL_AUTHENTICATE)
            or_handshake_state_record_var_cell(conn, conn->handshake_state, var_cell, 1);
        return 1;
    case OR_CONN_STATE_OPEN:
        // Open links of protocol 1 or 2 do not use variable-length cells; one that turns up is
        // dropped while the link stays up.
        if (conn->link_proto < MIN_LINK_PROTO_FOR_V3_HANDSHAKE) {
            log_fn(protocol_warn_severity(), LD_PROTOCOL,
                   "Received a variable-length cell with command %d in orconn state %s [%d], "
                   "channel state %s [%d] with link protocol %d; ignoring it.",
                   (int)var_cell->command, conn_state_to_string(CONN_TYPE_OR, conn->state),
                   (int)conn->state, chan_state_text(conn), chan_state_num(conn),
                   (int)conn->link_proto);
            return 0;
        }
        return 1;
    default:
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Received var-length cell with command %d in unexpected orconn state \"%s\" [%d], "
               "channel state \"%s\" [%d]; ignoring it.",
               (int)var_cell->command, conn_state_to_string(CONN_TYPE_OR, conn->state),
               (int)conn->state, chan_state_text(conn), chan_state_num(conn));
        return 0;
    }
}

// The counterpart for fixed-length cells: on an open link all pass, before that only VERSIONS and
// NETINFO do, and any other command closes the connection. Returns 1 to go on, 0 to drop.
int or_handshake_filter_cell(or_connection_t *conn, cell_t *cell)
{
    if (conn->state == OR_CONN_STATE_OPEN)
        return 1;
    if (cell->command != CELL_VERSIONS && cell->command != CELL_NETINFO) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Received unexpected cell command %d in chan state %s / conn state %s; closing the "
               "connection.",
               (int)cell->command, chan_state_text(conn),
               conn_state_to_string(CONN_TYPE_OR, conn->state));
        connection_or_close_for_error(conn, 0);
        return 0;
    }
    // Only the v3 handshake signs over its digests, so a NETINFO cell of a v2 handshake passes
    // unrecorded.
    if (conn->state == OR_CONN_STATE_OR_HANDSHAKING_V3)
        or_handshake_state_record_cell(conn, conn->handshake_state, cell, 1);
    return 1;
}

/* ---- Processing VERSIONS and NETINFO ---- */

/* Closes conn for error after logging msg (a protocol warning in the OR domain). */
#define VERSIONS_REFUSE(conn, ...)                                                                 \
    do {                                                                                           \
        log_fn(protocol_warn_severity(), LD_OR, __VA_ARGS__);                                   \
        connection_or_close_for_error((conn), 0);                                                  \
    } while (0)

// Picks the highest version both sides know, checks that it fits the TLS handshake already done,
// and sends the cells that come next. A repeated or misplaced cell is dropped; a malformed list or
// an unsuitable version closes the link.
void channel_tls_process_versions_cell(var_cell_t *cell, channel_tls_t *chan)
{
    or_connection_t *conn = chan->conn;
    mox_assert(conn);
    if (cell->payload_len % 2 == 1) {
        VERSIONS_REFUSE(conn,
                        "Received a VERSION cell with odd payload length %d; closing connection.",
                        (int)cell->payload_len);
        return;
    }
    const int started_here = connection_or_nonopen_was_started_here(conn);
    // A v1 link has link_proto 1 without any handshake state, so both tests are needed to catch a
    // cell that comes too late.
    if (conn->link_proto != 0 ||
        (conn->handshake_state && conn->handshake_state->received_versions)) {
        log_fn(protocol_warn_severity(), LD_OR,
               "Received a VERSIONS cell on a connection with its version already set to %d; "
               "dropping",
               (int)conn->link_proto);
        return;
    }
    if (conn->state != OR_CONN_STATE_OR_HANDSHAKING_V2 &&
        conn->state != OR_CONN_STATE_OR_HANDSHAKING_V3) {
        log_fn(protocol_warn_severity(), LD_OR, "VERSIONS cell while in unexpected state");
        return;
    }
    mox_assert(conn->handshake_state);

    uint16_t highest = 0;
    // Unknown versions are skipped, not refused: if 3 and 4 are known, a list of 3, 4, 9 gives 4.
    // An empty payload never enters the loop and leaves highest at 0, which is refused below.
    for (size_t i = 0; i + 1 < cell->payload_len; i += 2) {
        uint16_t v;
        memcpy(&v, cell->payload + i, 2);
        v = ntohs(v);
        if (is_or_protocol_version_known(v) && v > highest)
            highest = v;
    }
    if (!highest) {
        VERSIONS_REFUSE(conn, "Couldn't find a version in common between my version list and "
                              "the list in the VERSIONS cell; closing connection.");
        return;
    }
    if (highest == 1) {
        VERSIONS_REFUSE(conn, "Used version negotiation protocol to negotiate a v1 connection. "
                              "That's crazily non-compliant. Closing connection.");
        return;
    }
    if (highest < MIN_LINK_PROTO_FOR_V3_HANDSHAKE &&
        conn->state == OR_CONN_STATE_OR_HANDSHAKING_V3) {
        VERSIONS_REFUSE(conn, "Negotiated link protocol 2 or lower after doing a v3 TLS "
                              "handshake. Closing connection.");
        return;
    }
    // After a v2 handshake only 2 is acceptable, even if the peer also lists higher versions that
    // are known here.
    if (highest != 2 && conn->state == OR_CONN_STATE_OR_HANDSHAKING_V2) {
        log_warn(LD_OR,
                 "Negotiated link with non-2 protocol after doing a v2 TLS handshake with %s. "
                 "Closing connection.",
                 fmt_addr(&conn->addr));
        connection_or_close_for_error(conn, 0);
        return;
    }

    rep_hist_note_negotiated_link_proto(highest, started_here);
    conn->link_proto = highest;
    conn->handshake_state->received_versions = 1;

    // This branch has to return before the sending below: a v2 server sent its VERSIONS when TLS
    // finished, and a second connection_or_send_versions would fail its assertion.
    if (conn->link_proto == 2) {
        log_info(LD_OR, "Negotiated version %d with %s:%d; sending NETINFO.", (int)highest,
                 safe_str_client(conn->address), (int)conn->port);
        if (connection_or_send_netinfo(conn) < 0)
            connection_or_close_for_error(conn, 0);
        return;
    }

    // The initiator sent its VERSIONS right after TLS, so only the responder still owes one. The
    // order of the sends matters: NETINFO comes last because sending it ends the recording of sent
    // cells, and CERTS and AUTH_CHALLENGE belong in that digest.
    const int send_versions = !started_here;
    /* Only a public relay proves who it is; anyone else stays anonymous. */
    const int send_certs = !started_here || public_server_mode(get_options());
    const int send_chall = !started_here;
    const int send_netinfo = !started_here;
    const int send_any = send_versions || send_certs || send_chall || send_netinfo;
    log_info(LD_OR, "Negotiated version %d with %s:%d; %s%s%s%s%s", (int)highest,
             safe_str_client(conn->address), (int)conn->port,
             send_any ? "Sending cells:" : "Waiting for CERTS cell",
             send_versions ? " VERSIONS" : "", send_certs ? " CERTS" : "",
             send_chall ? " AUTH_CHALLENGE" : "", send_netinfo ? " NETINFO" : "");

    if (send_versions && connection_or_send_versions(conn, 1) < 0) {
        log_warn(LD_OR, "Couldn't send versions cell");
        connection_or_close_for_error(conn, 0);
        return;
    }
    /* From here on cells carry the circuit-id width of the negotiated protocol. */
    const int wide = highest >= MIN_LINK_PROTO_FOR_WIDE_CIRC_IDS;
    // Set after VERSIONS, which the peer must read before it knows the version, and before CERTS,
    // which already uses the new width. Connection and channel each hold a copy, and the two must
    // agree.
    conn->wide_circ_ids = (unsigned)wide;
    chan->base_.wide_circ_ids = (unsigned)wide;

    if (send_certs && connection_or_send_certs_cell(conn) < 0) {
        log_warn(LD_OR, "Couldn't send certs cell");
        connection_or_close_for_error(conn, 0);
        return;
    }
    if (send_chall && connection_or_send_auth_challenge_cell(conn) < 0) {
        log_warn(LD_OR, "Couldn't send auth_challenge cell");
        connection_or_close_for_error(conn, 0);
        return;
    }
    if (send_netinfo && connection_or_send_netinfo(conn) < 0) {
        log_warn(LD_OR, "Couldn't send netinfo cell");
        connection_or_close_for_error(conn, 0);
        return;
    }
}

// Takes the peer's NETINFO as the last step of a v2 or v3 handshake: checks authentication,
// compares clocks, looks for a canonical address, replies if needed and opens the link. A cell at
// the wrong protocol or state is dropped without closing.
void channel_tls_process_netinfo_cell(cell_t *cell, channel_tls_t *chan)
{
    or_connection_t *conn = chan->conn;
    mox_assert(conn);
    if (conn->link_proto < 2) {
        log_fn(protocol_warn_severity(), LD_OR,
               "Received a NETINFO cell on %s connection; dropping.",
               conn->link_proto == 0 ? "non-versioned" : "a v1");
        return;
    }
    if (conn->state != OR_CONN_STATE_OR_HANDSHAKING_V2 &&
        conn->state != OR_CONN_STATE_OR_HANDSHAKING_V3) {
        log_fn(protocol_warn_severity(), LD_OR,
               "Received a NETINFO cell on non-handshaking connection; dropping.");
        return;
    }
    or_handshake_state_t *state = conn->handshake_state;
    // Holds because link_proto of 2 or more is set together with received_versions in
    // channel_tls_process_versions_cell.
    mox_assert(state && state->received_versions);

    if (conn->state == OR_CONN_STATE_OR_HANDSHAKING_V3) {
        mox_assert(conn->link_proto >= MIN_LINK_PROTO_FOR_V3_HANDSHAKE);
        if (state->started_here) {
            // The responder must have proved its identity before its NETINFO counts; an initiator
            // never opens a v3 link to an unproven peer.
            if (!state->authenticated) {
                log_fn(protocol_warn_severity(), LD_OR,
                       "Got a NETINFO cell from server, but no authentication.  Closing the "
                       "connection.");
                connection_or_close_for_error(conn, 0);
                return;
            }
        } else if (!state->authenticated) {
            /* A client that sent no AUTHENTICATE stays anonymous. */
            mox_assert(mox_digest_is_zero(state->authenticated_peer_id));
            channel_set_circid_type(channel_tls_to_base(chan), nullptr,
                                    conn->link_proto < MIN_LINK_PROTO_FOR_WIDE_CIRC_IDS);
            const mox_addr_t peer_addr = conn->addr;
            connection_or_init_conn_from_address(conn, &peer_addr, conn->port,
                                                 state->authenticated_peer_id, 0);
        }
    }

    uint32_t their_time;
    memcpy(&their_time, cell->payload, 4);
    their_time = ntohl(their_time);
    const time_t now = approx_time();
    long apparent_skew = 0;
    // The clocks are compared only if NETINFO came soon after our VERSIONS, since a long delay
    // would look like skew. A positive value means our clock is ahead: 1000 here against 900 there
    // gives 100.
    if (labs((long)(now - state->sent_versions_at)) < NETINFO_SKEW_MAX_AGE)
        apparent_skew = (long)(now - (time_t)their_time);

    /* The address the peer sees for us: only ever logged. */
    mox_addr_t my_apparent_addr;
    mox_addr_make_unspec(&my_apparent_addr);
    const uint8_t my_addr_type = cell->payload[4];
    const uint8_t my_addr_len = cell->payload[5];
    // Type and length must agree for the address to be used. A mismatch is not an error: the
    // address stays unspecified, and the length byte still serves to step over it.
    if (my_addr_type == RESOLVED_TYPE_IPV4 && my_addr_len == 4) {
        uint32_t a;
        memcpy(&a, cell->payload + 6, 4);
        mox_addr_from_ipv4n(&my_apparent_addr, a);
    } else if (my_addr_type == RESOLVED_TYPE_IPV6 && my_addr_len == 16) {
        mox_addr_from_ipv6_bytes(&my_apparent_addr, cell->payload + 6);
    }

    // The count follows the address. Even a length byte of 255 puts it at offset 261, inside the
    // payload, so no separate bounds check is needed.
    int n_other_addrs = cell->payload[6 + my_addr_len];
    const uint8_t *cp = cell->payload + 7 + my_addr_len;
    const uint8_t *const end = cell->payload + CELL_PAYLOAD_SIZE;
    // Stops when the count is used up or fewer than 3 bytes remain, so a count too large for the
    // payload cannot lead the reading past its end.
    while (n_other_addrs && cp < end - 2) {
        mox_addr_t addr;
        const uint8_t *next = decode_address_from_payload(&addr, cp, (int)(end - cp));
        if (!next) {
            log_fn(protocol_warn_severity(), LD_OR,
                   "Bad address in netinfo cell; closing connection.");
            connection_or_close_for_error(conn, 0);
            return;
        }
        // The link is canonical if the peer lists the very address this connection reached. One
        // match is enough; entries after it are not decoded.
        if (mox_addr_eq(&addr, &conn->real_addr)) {
            connection_or_set_canonical(conn, 1);
            break;
        }
        cp = next;
        --n_other_addrs;
    }

    channel_t *base = channel_tls_to_base(chan);
    // Peers that are not known relays are left out. A client sends a time of 0, which would
    // otherwise show up as an enormous skew.
    if (labs(apparent_skew) > NETINFO_NOTICE_SKEW &&
        router_get_by_id_digest(base->identity_digest)) {
        const int trusted = router_digest_is_trusted_dir_type(base->identity_digest, NO_DIRINFO);
        clock_skew_warning(TO_CONN(conn), apparent_skew, trusted, LD_GENERAL, "NETINFO cell", "OR");
    }

    // A v2 link and a v3 responder sent theirs while handling VERSIONS; this serves a v3 initiator
    // that has not sent its own yet. It must come before opening, which frees the state it needs.
    if (!state->sent_netinfo && connection_or_send_netinfo(conn) < 0) {
        connection_or_close_for_error(conn, 0);
        return;
    }
    if (connection_or_set_state_open(conn) < 0) {
        log_fn(protocol_warn_severity(), LD_OR,
               "Got good NETINFO cell from %s:%d; but was unable to make the OR connection become "
               "open.",
               safe_str_client(conn->address), (int)conn->port);
        connection_or_close_for_error(conn, 0);
        return;
    }
    log_info(LD_OR,
             "Got good NETINFO cell from %s:%d; OR connection is now open, using protocol "
             "version %d. Its ID digest is %s. Our address is apparently %s.",
             safe_str_client(conn->address), (int)conn->port, (int)conn->link_proto,
             hex_str(base->identity_digest, DIGEST_LEN),
             mox_addr_family(&my_apparent_addr) == AF_UNSPEC
                 ? "<none>"
                 : safe_str_client(fmt_and_decorate_addr(&my_apparent_addr)));
}
