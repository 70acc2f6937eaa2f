/* Feeds arbitrary bytes to OR connections in each state of the link handshake, on both sides:
 * the cells are cut from the input buffer and dispatched through the handshake filters to
 * VERSIONS, NETINFO, CERTS, AUTH_CHALLENGE and AUTHENTICATE processing. Whatever arrives, the
 * connection must stay consistent (no crash, no leak, a refusal marks it for close) and its
 * channel must follow it. */
#include "fuzz_or_setup.h"

#include "common/crypto/x509.h"
#include "or/link/cell_st.h"
#include "or/link/link_auth.h"
#include "or/link/or_connection_st.h"
#include "or/link/or_handshake.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace
{

enum class start {
    responder_before_versions, /* TLS done, waiting for VERSIONS or a renegotiation */
    responder_v2,              /* renegotiated, VERSIONS {1, 2} sent */
    responder_v3,              /* VERSIONS, CERTS, AUTH_CHALLENGE and NETINFO sent */
    responder_v3_with_certs,   /* ... and the initiator's certificates accepted */
    initiator_v3,              /* VERSIONS sent */
    initiator_v3_negotiated,   /* VERSIONS exchanged, CERTS sent, waiting for the responder's */
    open_v4,
    open_v1,
};

/* A copy of one of our own certificates (the shared session's identities are ours). */
mox_x509_cert_t *copy_cert(const mox_x509_cert_t *cert)
{
    const uint8_t *der;
    size_t len;
    mox_x509_cert_get_der(cert, &der, &len);
    return mox_x509_cert_decode(der, len);
}

or_connection_t *conn_in_state(start st, mox_socket_t *peer)
{
    const int outgoing = st == start::initiator_v3 || st == start::initiator_v3_negotiated;
    or_connection_t *conn = fuzz_or::new_conn(outgoing, peer);
    channel_t *chan = channel_tls_to_base(conn->chan);
    switch (st) {
    case start::responder_before_versions:
        connection_or_change_state(conn, OR_CONN_STATE_TLS_SERVER_RENEGOTIATING);
        break;
    case start::responder_v2:
        connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V2);
        fuzz_or::check(connection_init_or_handshake_state(conn, 0) == 0, "state");
        fuzz_or::check(connection_or_send_versions(conn, 0) == 0, "versions");
        break;
    case start::responder_v3:
    case start::responder_v3_with_certs:
        connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V3);
        fuzz_or::check(connection_init_or_handshake_state(conn, 0) == 0, "state");
        conn->handshake_state->received_versions = 1;
        fuzz_or::check(connection_or_send_versions(conn, 1) == 0, "versions");
        conn->link_proto = 4;
        conn->wide_circ_ids = chan->wide_circ_ids = 1;
        fuzz_or::check(connection_or_send_certs_cell(conn) == 0, "certs");
        fuzz_or::check(connection_or_send_auth_challenge_cell(conn) == 0, "auth challenge");
        fuzz_or::check(connection_or_send_netinfo(conn) == 0, "netinfo");
        if (st == start::responder_v3_with_certs) {
            const mox_x509_cert_t *auth = nullptr, *id = nullptr;
            fuzz_or::check(mox_tls_get_my_certs(0, &auth, &id) == 0 && auth && id, "certs");
            conn->handshake_state->auth_cert = copy_cert(auth);
            conn->handshake_state->id_cert = copy_cert(id);
            conn->handshake_state->received_certs_cell = 1;
            /* What an initiator's VERSIONS and CERTS would have added. */
            const uint8_t noise[] = "initiator cells";
            var_cell_t *v = var_cell_new(sizeof(noise));
            memcpy(v->payload, noise, sizeof(noise));
            or_handshake_state_record_var_cell(conn, conn->handshake_state, v, 1);
            var_cell_free(v);
        }
        break;
    case start::initiator_v3:
        connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V3);
        fuzz_or::check(connection_init_or_handshake_state(conn, 1) == 0, "state");
        fuzz_or::check(connection_or_send_versions(conn, 1) == 0, "versions");
        break;
    case start::initiator_v3_negotiated:
        connection_or_change_state(conn, OR_CONN_STATE_OR_HANDSHAKING_V3);
        fuzz_or::check(connection_init_or_handshake_state(conn, 1) == 0, "state");
        fuzz_or::check(connection_or_send_versions(conn, 1) == 0, "versions");
        conn->handshake_state->received_versions = 1;
        conn->link_proto = 4;
        conn->wide_circ_ids = chan->wide_circ_ids = 1;
        fuzz_or::check(connection_or_send_certs_cell(conn) == 0, "certs");
        break;
    case start::open_v4:
        conn->link_proto = 4;
        conn->wide_circ_ids = chan->wide_circ_ids = 1;
        connection_or_change_state(conn, OR_CONN_STATE_OPEN);
        break;
    case start::open_v1:
        conn->link_proto = 1;
        connection_or_change_state(conn, OR_CONN_STATE_OPEN);
        break;
    }
    return conn;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_or::setup_process();
    for (start st : {start::responder_before_versions, start::responder_v2, start::responder_v3,
                     start::responder_v3_with_certs, start::initiator_v3,
                     start::initiator_v3_negotiated, start::open_v4, start::open_v1}) {
        mox_socket_t peer;
        or_connection_t *conn = conn_in_state(st, &peer);
        if (write_to_buf(reinterpret_cast<const char *>(data), size, conn->inbuf) < 0)
            abort();
        const int r = connection_or_process_inbuf(conn);
        channel_t *chan = conn->chan ? channel_tls_to_base(conn->chan) : nullptr;
        /* A refusal marks the connection and condemns its channel; an open connection has an
         * open channel and no handshake state left. */
        if (!chan || (conn->marked_for_close && !CHANNEL_CONDEMNED(chan)))
            abort();
        if (!conn->marked_for_close && conn->state == OR_CONN_STATE_OPEN &&
            (conn->handshake_state || chan->state != CHANNEL_STATE_OPEN))
            abort();
        if (r != 0 && !conn->marked_for_close)
            abort();
        fuzz_or::finish_conn(conn, peer);
    }
    return 0;
}
