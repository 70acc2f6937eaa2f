/*
 * Proves the identity of each end of an OR link during the v3 handshake by building and checking
 * the CERTS, AUTH_CHALLENGE and AUTHENTICATE cells. The initiator accepts the responder on its
 * CERTS cell alone, while the responder only stores the initiator's certificates and waits for a
 * signed AUTHENTICATE cell. Both ends build the AUTHENTICATE body with one function, so the
 * responder can compare its own version with the one received. The handshake state carries the
 * certificates, running digests and progress flags from one cell to the next, and those flags
 * enforce the order CERTS, then AUTH_CHALLENGE or AUTHENTICATE. A cell that fails a check closes
 * the connection.
 */
#include "or/link/link_auth.h"

#include <arpa/inet.h>
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/crypto/tls.h"
#include "common/crypto/x509.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/wire_labels.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/link/cell_st.h"
#include "or/link/channeltls.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/routerlist.h"
#include "wirepak/link_handshake.h"

/* ---- Sending ---- */

int connection_or_send_certs_cell(or_connection_t *conn)
{
    // Calling this in another connection state is a programming error and asserts, while a missing
    // handshake state or certificate is an ordinary failure that returns -1 with nothing queued.
    mox_assert(conn->state == OR_CONN_STATE_OR_HANDSHAKING_V3);
    if (!conn->handshake_state)
        return -1;
    // The role decides which certificate goes beside the identity one: the responder shows its
    // link certificate, the initiator its authentication certificate.
    const int server_side = !conn->handshake_state->started_here;
    const mox_x509_cert_t *first = nullptr, *id_cert = nullptr;
    if (mox_tls_get_my_certs(server_side, &first, &id_cert) < 0 || !first || !id_cert)
        return -1;
    const uint8_t *first_der, *id_der;
    size_t first_len, id_len;
    mox_x509_cert_get_der(first, &first_der, &first_len);
    mox_x509_cert_get_der(id_cert, &id_der, &id_len);
    // The 7 bytes are one count byte plus a type byte and a two-byte length for each of the two
    // entries. Certificates of 500 and 450 bytes give a payload of 957. The total must fit in 16
    // bits, because the cast below would otherwise cut it short and the copies would run past the
    // payload.
    if (first_len > CERTS_CELL_CERT_MAX_BODY || id_len > CERTS_CELL_CERT_MAX_BODY ||
        7 + first_len + id_len > UINT16_MAX)
        return -1;

    var_cell_t *cell = var_cell_new((uint16_t)(7 + first_len + id_len));
    cell->command = CELL_CERTS;
    uint8_t *p = cell->payload;
    *p++ = 2;
    const struct {
        uint8_t type;
        const uint8_t *der;
        size_t len;
    } entries[] = {
        {(uint8_t)(server_side ? CERT_TYPE_LINK : CERT_TYPE_AUTHENTICATION), first_der, first_len},
        {CERT_TYPE_IDENTITY, id_der, id_len},
    };
    for (const auto &e : entries) {
        *p++ = e.type;
        // Lengths go out in network byte order. They are copied bytewise because p has no
        // alignment guarantee: the first length already starts at offset 2, and the second one's
        // place depends on the size of the first certificate.
        const uint16_t len = htons((uint16_t)e.len);
        memcpy(p, &len, 2);
        p += 2;
        memcpy(p, e.der, e.len);
        p += e.len;
    }
    // Writing does not take the cell over, so it is freed here afterwards. The other two senders
    // treat their cells the same way.
    connection_or_write_var_cell_to_buf(cell, conn);
    var_cell_free(cell);
    return 0;
}

// Fills a challenge with fresh random bytes and offers AUTH_METHOD_RSA_TLSSECRET as the single
// method. Every failure after the allocation leaves through done with r still -1, so both the
// parsed form and the wire cell are released on each path.
int connection_or_send_auth_challenge_cell(or_connection_t *conn)
{
    mox_assert(conn->state == OR_CONN_STATE_OR_HANDSHAKING_V3);
    if (!conn->handshake_state)
        return -1;
    auth_challenge_cell_t *ac = auth_challenge_cell_new();
    int r = -1;
    var_cell_t *cell = nullptr;
    crypto_rand(auth_challenge_cell_getarray_challenge(ac), AUTH_CHALLENGE_CHALLENGE_LEN);
    if (auth_challenge_cell_add_methods(ac, AUTH_METHOD_RSA_TLSSECRET) < 0)
        goto done;
    (void)auth_challenge_cell_set_n_methods(ac, (uint16_t)auth_challenge_cell_getlen_methods(ac));
    {
        // The encoded length is asked for first so that the cell can be allocated to fit exactly;
        // an encoding of any other length counts as failure. The braces end the scope of len
        // before done, since C++ rejects a goto that jumps forward past an initialised variable
        // into its scope.
        const ssize_t len = auth_challenge_cell_encoded_len(ac);
        if (len < 0 || len > UINT16_MAX)
            goto done;
        cell = var_cell_new((uint16_t)len);
        cell->command = CELL_AUTH_CHALLENGE;
        if (auth_challenge_cell_encode(cell->payload, (size_t)len, ac) != len)
            goto done;
    }
    connection_or_write_var_cell_to_buf(cell, conn);
    r = 0;
done:
    var_cell_free(cell);
    auth_challenge_cell_free(ac);
    return r;
}

// Builds the AUTH1 body in out and returns a length or -1. With server 0 it is the initiator's
// body, signed when signing_key is given. With server 1 it is the responder's expectation of that
// body, and the result counts only the fixed part, which both ends can compute alike. It needs the
// peer's identity certificate in the handshake state, so the CERTS cell must have been accepted
// before.
ssize_t connection_or_compute_authenticate_cell_body(or_connection_t *conn, uint8_t *out,
                                                     size_t outlen, crypto_pk_t *signing_key,
                                                     int server)
{
    or_handshake_state_t *hs = conn->handshake_state;
    if (!hs)
        return -1;
    ssize_t result = -1;
    auth1_t *auth = auth1_new();
    auth_ctx_t *ctx = auth_ctx_new();
    (void)auth_ctx_set_is_ed(ctx, 0);
    const mox_x509_cert_t *my_id_cert = nullptr;
    const common_digests_t *my_digests, *their_digests;

    if (mox_tls_get_my_certs(server, nullptr, &my_id_cert) < 0 || !my_id_cert)
        goto done;
    my_digests = mox_x509_cert_get_id_digests(my_id_cert);
    their_digests = hs->id_cert ? mox_x509_cert_get_id_digests(hs->id_cert) : nullptr;
    if (!my_digests || !their_digests)
        goto done;
    // Both running digests are needed, since the body commits to the handshake traffic in each
    // direction.
    if (!hs->digest_sent || !hs->digest_received)
        goto done;

    memcpy(auth1_getarray_type(auth), AUTH1_METHOD_LABEL, AUTH1_METHOD_LABEL_LEN);
    {
        // cid is the initiator's identity digest and sid the responder's, whoever computes them.
        // If the initiator's digest is A and the responder's is B, the initiator writes its own A
        // then the peer's B, and the responder writes the peer's A then its own B, so the bytes
        // agree.
        const char *my_id = my_digests->d[DIGEST_SHA256];
        const char *their_id = their_digests->d[DIGEST_SHA256];
        memcpy(auth1_getarray_cid(auth), server ? their_id : my_id, DIGEST256_LEN);
        memcpy(auth1_getarray_sid(auth), server ? my_id : their_id, DIGEST256_LEN);
    }
    /* slog is what the responder sent, clog what the initiator sent. */
    crypto_digest_get_digest(server ? hs->digest_sent : hs->digest_received,
                             reinterpret_cast<char *>(auth1_getarray_slog(auth)), DIGEST256_LEN);
    // The directions cross over in the same way: what the initiator has sent is what the responder
    // has received. Choosing by role makes both ends fill clog from the same stream.
    crypto_digest_get_digest(server ? hs->digest_received : hs->digest_sent,
                             reinterpret_cast<char *>(auth1_getarray_clog(auth)), DIGEST256_LEN);

    // Both branches name the same certificate, the responder's link certificate. The responder
    // takes its own, while the initiator takes the one the peer presented in TLS. That ties the
    // body to this TLS connection.
    if (server) {
        const mox_x509_cert_t *my_link = nullptr;
        if (mox_tls_get_my_certs(1, &my_link, nullptr) < 0 || !my_link) {
            log_warn(LD_OR, "Unable to find cert when making AUTH1 data.");
            goto done;
        }
        memcpy(auth1_getarray_scert(auth),
               mox_x509_cert_get_cert_digests(my_link)->d[DIGEST_SHA256], DIGEST256_LEN);
    } else {
        mox_x509_cert_t *peer = mox_tls_get_peer_cert(conn->tls);
        if (!peer) {
            log_warn(LD_OR, "Unable to find cert when making AUTH1 data.");
            goto done;
        }
        memcpy(auth1_getarray_scert(auth), mox_x509_cert_get_cert_digests(peer)->d[DIGEST_SHA256],
               DIGEST256_LEN);
        // The peer certificate is a reference owned by this function and must be released, unlike
        // the certificates from mox_tls_get_my_certs, which are only borrowed.
        mox_x509_cert_free(peer);
    }
    (void)mox_tls_get_tlssecrets(conn->tls, auth1_getarray_tlssecrets(auth));
    // Each end draws its own random bytes, so they can never be part of the comparison. This is
    // why the responder's result stops at the end of the fixed part.
    crypto_rand(auth1_getarray_rand(auth), AUTH1_RAND_LEN);

    {
        ssize_t len = auth1_encode(out, outlen, auth, ctx);
        if (len < 0) {
            log_warn(LD_OR, "Unable to encode signed part of AUTH1 data.");
            goto done;
        }
        // The responder parses its own encoding back to find where the fixed part ends, and
        // returns that offset from out. A parse that consumed a different number of bytes than
        // were encoded overrides the result with -1.
        if (server) {
            auth1_t *tmp = nullptr;
            const ssize_t len2 = auth1_parse(&tmp, out, (size_t)len, ctx);
            if (!tmp) {
                log_warn(LD_OR, "Unable to parse signed part of AUTH1 data.");
                goto done;
            }
            result = auth1_get_end_of_fixed_part(tmp) - out;
            auth1_free(tmp);
            if (len2 != len) {
                log_warn(LD_OR, "Mismatched length when re-parsing AUTH1 data.");
                result = -1;
            }
            goto done;
        }
        if (signing_key) {
            const size_t keysize = crypto_pk_keysize(signing_key);
            // The signature field is first sized to the whole key so the signing call has room to
            // write, then cut to the length actually produced.
            if (auth1_setlen_sig(auth, keysize) < 0)
                goto done;
            // At this point out holds the body without a signature, and that is what gets hashed.
            // The receiver hashes the first V3_AUTH_BODY_LEN bytes and takes the rest as
            // signature, so a field added to the body must change that constant too.
            char d[DIGEST256_LEN];
            if (crypto_digest256(d, reinterpret_cast<const char *>(out), (size_t)len,
                                 DIGEST_SHA256) < 0)
                goto done;
            const int siglen = crypto_pk_private_sign(
                signing_key, reinterpret_cast<char *>(auth1_getarray_sig(auth)), keysize, d,
                sizeof(d));
            if (siglen < 0) {
                log_warn(LD_OR, "Unable to sign AUTH1 data.");
                goto done;
            }
            if (auth1_setlen_sig(auth, (size_t)siglen) < 0)
                goto done;
            // The second encoding overwrites the first from the start of out, now with the
            // signature at the end. The earlier fields, random bytes included, are unchanged, so
            // the digest just signed still matches them.
            len = auth1_encode(out, outlen, auth, ctx);
            if (len < 0) {
                log_warn(LD_OR, "Unable to encode signed AUTH1 data.");
                goto done;
            }
        }
        result = len;
    }
done:
    auth1_free(auth);
    auth_ctx_free(ctx);
    return result;
}

// Sends the initiator's proof of identity. The body is built straight into the cell after a
// four-byte header of type and length, and an unknown authtype or a missing key returns -1 before
// anything is allocated.
int connection_or_send_authenticate_cell(or_connection_t *conn, int authtype)
{
    crypto_pk_t *pk = mox_tls_get_my_client_auth_key();
    if (!pk) {
        log_warn(LD_BUG, "Can't compute authenticate cell: no client auth key");
        return -1;
    }
    if (authtype != AUTH_METHOD_RSA_TLSSECRET) {
        log_warn(LD_BUG, "Tried to send authenticate cell with unknown authentication type %d",
                 authtype);
        return -1;
    }
    const size_t keysize = crypto_pk_keysize(pk);
    // The cell is allocated for the largest case and trimmed later. For a 128-byte key the payload
    // is V3_AUTH_BODY_LEN + 148 bytes, of which 4 are the header and V3_AUTH_BODY_LEN + 144 are
    // offered to the encoder.
    var_cell_t *cell = var_cell_new((uint16_t)(keysize + V3_AUTH_BODY_LEN + 20));
    cell->command = CELL_AUTHENTICATE;
    const uint16_t type = htons((uint16_t)authtype);
    memcpy(cell->payload, &type, 2);
    const ssize_t authlen = connection_or_compute_authenticate_cell_body(
        conn, cell->payload + 4, keysize + V3_AUTH_BODY_LEN + 16, pk, 0);
    if (authlen < 0 || authlen > UINT16_MAX - 4) {
        log_warn(LD_BUG, "Unable to compute authenticate cell!");
        var_cell_free(cell);
        return -1;
    }
    const uint16_t len = htons((uint16_t)authlen);
    memcpy(cell->payload + 2, &len, 2);
    // The payload shrinks to the bytes really used, so the unused tail of the allocation is not
    // sent.
    cell->payload_len = (uint16_t)(authlen + 4);
    connection_or_write_var_cell_to_buf(cell, conn);
    var_cell_free(cell);
    return 0;
}

/* ---- Checking ---- */

/* The peer's address text for the refusal messages. */
static const char *peer_text(const or_connection_t *conn)
{
    return safe_str(conn->address ? conn->address : "(null)");
}

/* Logs that cell of kind was refused for reason and closes conn for error. */
static void refuse_auth_cell(or_connection_t *conn, const char *kind, const char *reason)
{
    log_fn(protocol_warn_severity(), LD_PROTOCOL, "Received a bad %s cell from %s:%d: %s", kind,
           peer_text(conn), (int)conn->port, reason);
    connection_or_close_for_error(conn, 0);
}

/* Why a CERTS cell may not come now or cannot be read; null once it is parsed into *cc, which the
 * caller frees in either case. */
static const char *certs_cell_refusal(const var_cell_t *cell, const or_connection_t *conn,
                                      certs_cell_t **cc)
{
    // The state and null test has to stay first, because the later tests read through hs. The
    // caller also relies on it when it reads started_here without a check of its own. Parsing
    // comes last, so cc stays null when an earlier test refuses the cell.
    const or_handshake_state_t *hs = conn->handshake_state;
    if (conn->state != OR_CONN_STATE_OR_HANDSHAKING_V3 || !hs)
        return "We're not doing a v3 handshake!";
    if (conn->link_proto < 3)
        return "We're not using link protocol >= 3";
    if (hs->received_certs_cell)
        return "We already got one";
    if (hs->authenticated)
        return "We're already authenticated!";
    if (cell->payload_len < 1)
        return "It had no body";
    if (cell->circ_id)
        return "It had a nonzero circuit ID";
    if (certs_cell_parse(cc, cell->payload, cell->payload_len) < 0)
        return "It couldn't be parsed.";
    return nullptr;
}

/* Decodes the X.509 certificates of cc into x509_certs by type, which the caller frees. An
 * undecodable one is logged and skipped. Null, or why the cell is refused. */
static const char *collect_x509_certs(certs_cell_t *cc, const or_connection_t *conn,
                                      mox_x509_cert_t **x509_certs)
{
    for (size_t i = 0; i < certs_cell_getlen_certs(cc); ++i) {
        certs_cell_cert_t *c = certs_cell_get_certs(cc, i);
        const uint8_t type = certs_cell_cert_get_cert_type(c);
        // Types above CERT_TYPE_MAX_X509 are passed over without an error. The test also keeps
        // type within the caller's array, which has CERT_TYPE_MAX_X509 + 1 slots.
        if (type > CERT_TYPE_MAX_X509)
            continue;
        const size_t len = certs_cell_cert_getlen_body(c);
        /* An empty entry has no bytes to point at, and is no certificate either. */
        mox_x509_cert_t *x509 =
            len ? mox_x509_cert_decode(certs_cell_cert_getconstarray_body(c), len) : nullptr;
        if (!x509) {
            log_fn(protocol_warn_severity(), LD_PROTOCOL,
                   "Received undecodable certificate in CERTS cell from %s:%d", peer_text(conn),
                   (int)conn->port);
            continue;
        }
        // Only a second certificate that decodes counts as a duplicate. Two good link certificates
        // refuse the cell, but an undecodable one followed by a good one leaves the good one in
        // place. The new certificate is not in the array yet, so it must be freed here.
        if (x509_certs[type]) {
            mox_x509_cert_free(x509);
            return "Duplicate x509 certificate";
        }
        x509_certs[type] = x509;
    }
    return nullptr;
}

/* As the initiator: the responder's link and identity certificates authenticate it. The identity
 * certificate moves from x509_certs to the handshake state. Sets *send_netinfo when we have
 * nothing to show in return. Null, or why the cell is refused. */
static const char *accept_responder_certs(channel_tls_t *chan, mox_x509_cert_t **x509_certs,
                                          int *send_netinfo)
{
    or_connection_t *conn = chan->conn;
    or_handshake_state_t *hs = conn->handshake_state;
    mox_x509_cert_t *link_cert = x509_certs[CERT_TYPE_LINK];
    mox_x509_cert_t *id_cert = x509_certs[CERT_TYPE_IDENTITY];
    if (!link_cert || !id_cert)
        return "The certs we wanted were missing";
    // A valid chain alone says nothing about this connection. Matching the link certificate to the
    // key used in TLS shows that the peer at the other end is the one the certificates describe.
    if (!mox_tls_cert_matches_key(conn->tls, link_cert))
        return "The link certificate didn't match the TLS public key";
    /* An authority that shows a bad certificate is worth a warning whatever the options. */
    const int severity = router_digest_is_trusted_dir_type(chan->base_.identity_digest, NO_DIRINFO)
                             ? LOG_WARN
                             : protocol_warn_severity();
    // The link certificate is checked against the identity certificate, and then the identity
    // certificate against itself, so the chain ends at the peer's own identity key.
    if (!mox_tls_cert_is_valid(severity, link_cert, id_cert, 0))
        return "The link certificate was not valid";
    if (!mox_tls_cert_is_valid(severity, id_cert, id_cert, 1))
        return "The ID certificate was not valid";
    hs->authenticated = 1;
    const common_digests_t *id_digests = mox_x509_cert_get_id_digests(id_cert);
    if (!id_digests)
        return "Couldn't compute digests for key in ID cert";
    crypto_pk_t *identity_rcvd = mox_tls_cert_get_key(id_cert);
    if (!identity_rcvd)
        return "Internal error: Couldn't get RSA key from ID cert.";
    memcpy(hs->authenticated_peer_id, id_digests->d[DIGEST_SHA1], DIGEST_LEN);
    channel_set_circid_type(channel_tls_to_base(chan), identity_rcvd,
                            conn->link_proto < MIN_LINK_PROTO_FOR_WIDE_CIRC_IDS);
    crypto_pk_free(identity_rcvd);
    // This step can still refuse the peer, so it runs before the identity certificate changes
    // hands. On refusal the certificate is still in the array and the caller frees it.
    if (connection_or_client_learned_peer_id(conn, hs->authenticated_peer_id) < 0)
        return "Problem setting or checking peer id";
    log_info(LD_OR, "Got some good certificates from %s:%d: Authenticated it.", peer_text(conn),
             (int)conn->port);
    // The handshake state now owns the certificate, and the slot must be cleared or the caller's
    // cleanup would free it while hs still points at it. The link certificate stays in the array
    // and is released there.
    hs->id_cert = id_cert;
    x509_certs[CERT_TYPE_IDENTITY] = nullptr;
    hs->received_certs_cell = 1;
    /* Anyone but a public relay stays anonymous and has nothing more to show. */
    if (!public_server_mode(get_options()))
        *send_netinfo = 1;
    return nullptr;
}

/* As the responder: the initiator's authentication and identity certificates are kept in the
 * handshake state, moved from x509_certs, for its AUTHENTICATE cell. Null, or why the cell is
 * refused. */
static const char *accept_initiator_certs(or_connection_t *conn, mox_x509_cert_t **x509_certs)
{
    // Valid certificates do not yet show that the initiator holds the matching private key, so
    // authenticated is left unset here. The AUTHENTICATE cell provides that proof.
    or_handshake_state_t *hs = conn->handshake_state;
    mox_x509_cert_t *auth_cert = x509_certs[CERT_TYPE_AUTHENTICATION];
    mox_x509_cert_t *id_cert = x509_certs[CERT_TYPE_IDENTITY];
    if (!auth_cert || !id_cert)
        return "The certs we wanted were missing";
    if (!mox_tls_cert_is_valid(protocol_warn_severity(), auth_cert, id_cert, 1))
        return "The authentication certificate was not valid";
    if (!mox_tls_cert_is_valid(protocol_warn_severity(), id_cert, id_cert, 1))
        return "The ID certificate was not valid";
    log_info(LD_OR, "Got some good certificates from %s:%d: Waiting for AUTHENTICATE.",
             peer_text(conn), (int)conn->port);
    hs->id_cert = id_cert;
    hs->auth_cert = auth_cert;
    x509_certs[CERT_TYPE_IDENTITY] = x509_certs[CERT_TYPE_AUTHENTICATION] = nullptr;
    hs->received_certs_cell = 1;
    return nullptr;
}

// Runs the refusal tests, the decoding and the step for our role in turn, each only if no reason
// has been given so far. All outcomes meet at the cleanup at the end, so a new step should set
// reason rather than return.
void channel_tls_process_certs_cell(var_cell_t *cell, channel_tls_t *chan)
{
    or_connection_t *conn = chan->conn;
    mox_assert(conn);
    /* Owned here whatever the steps decide; only those kept in the handshake state leave the
     * array, by type. */
    mox_x509_cert_t *x509_certs[CERT_TYPE_MAX_X509 + 1] = {nullptr, nullptr, nullptr, nullptr};
    certs_cell_t *cc = nullptr;
    int send_netinfo = 0;

    const char *reason = certs_cell_refusal(cell, conn, &cc);
    if (!reason)
        reason = collect_x509_certs(cc, conn, x509_certs);
    if (!reason)
        reason = conn->handshake_state->started_here
                     ? accept_responder_certs(chan, x509_certs, &send_netinfo)
                     : accept_initiator_certs(conn, x509_certs);

    if (reason) {
        refuse_auth_cell(conn, "CERTS", reason);
    } else if (send_netinfo && connection_or_send_netinfo(conn) < 0) {
        log_warn(LD_OR, "Couldn't send netinfo cell");
        connection_or_close_for_error(conn, 0);
    }
    // Certificates moved to the handshake state have left null slots behind, so this releases just
    // those that nobody kept.
    for (mox_x509_cert_t *&x : x509_certs)
        mox_x509_cert_free(x);
    certs_cell_free(cc);
}

// As the initiator, answers the responder's challenge. The CERTS cell must have been accepted
// first, because the AUTHENTICATE body includes the responder's identity digest. A public relay
// sends AUTHENTICATE when it can and then NETINFO; other initiators only note that the challenge
// arrived.
void channel_tls_process_auth_challenge_cell(var_cell_t *cell, channel_tls_t *chan)
{
    or_connection_t *conn = chan->conn;
    mox_assert(conn);
    or_handshake_state_t *hs = conn->handshake_state;
    auth_challenge_cell_t *ac = nullptr;
    const char *reason = nullptr;

    if (conn->state != OR_CONN_STATE_OR_HANDSHAKING_V3 || !hs)
        reason = "We're not currently doing a v3 handshake";
    else if (conn->link_proto < 3)
        reason = "We're not using link protocol >= 3";
    else if (!hs->started_here)
        reason = "We didn't originate this connection";
    else if (hs->received_auth_challenge)
        reason = "We already received one";
    else if (!hs->received_certs_cell)
        reason = "We haven't gotten a CERTS cell yet";
    else if (cell->circ_id)
        reason = "It had a nonzero circuit ID";
    else if (auth_challenge_cell_parse(&ac, cell->payload, cell->payload_len) < 0)
        reason = "It was not well-formed.";
    if (reason) {
        refuse_auth_cell(conn, "AUTH_CHALLENGE", reason);
        auth_challenge_cell_free(ac);
        return;
    }

    // Unknown methods are ignored, and the order of the list does not matter. An empty list, or
    // one without AUTH_METHOD_RSA_TLSSECRET, leaves -1: the relay then skips AUTHENTICATE but
    // still sends NETINFO, so the link goes on unauthenticated.
    int use_type = -1;
    for (size_t i = 0; i < auth_challenge_cell_getlen_methods(ac); ++i) {
        if (auth_challenge_cell_get_methods(ac, i) == AUTH_METHOD_RSA_TLSSECRET)
            use_type = AUTH_METHOD_RSA_TLSSECRET;
    }
    auth_challenge_cell_free(ac);
    // Set before the early return below, so that a second challenge is refused for anonymous
    // initiators as well.
    hs->received_auth_challenge = 1;

    /* An anonymous initiator sent its NETINFO after the CERTS cell. */
    if (!public_server_mode(get_options()))
        return;
    if (use_type >= 0) {
        log_info(LD_OR, "Got an AUTH_CHALLENGE cell from %s:%d: Sending authentication",
                 peer_text(conn), (int)conn->port);
        if (connection_or_send_authenticate_cell(conn, use_type) < 0) {
            log_warn(LD_OR, "Couldn't send authenticate cell");
            connection_or_close_for_error(conn, 0);
            return;
        }
    } else {
        log_info(LD_OR,
                 "Got an AUTH_CHALLENGE cell from %s:%d, but we don't know any of its "
                 "authentication types. Not authenticating.",
                 peer_text(conn), (int)conn->port);
    }
    // NETINFO goes out after AUTHENTICATE, and a failed AUTHENTICATE has already returned, so the
    // two are never sent in the other order.
    if (connection_or_send_netinfo(conn) < 0) {
        log_warn(LD_OR, "Couldn't send netinfo cell");
        connection_or_close_for_error(conn, 0);
    }
}

/* Whether the checks of an AUTHENTICATE cell before its signature pass; null, or the reason. */
static const char *authenticate_precheck(const or_connection_t *conn, const var_cell_t *cell)
{
    const or_handshake_state_t *hs = conn->handshake_state;
    if (conn->state != OR_CONN_STATE_OR_HANDSHAKING_V3 || !hs)
        return "We're not doing a v3 handshake";
    if (conn->link_proto < 3)
        return "We're not using link protocol >= 3";
    if (hs->started_here)
        return "We originated this connection";
    if (hs->received_authenticate)
        return "We already got one!";
    if (hs->authenticated)
        return "The peer is already authenticated";
    if (!hs->received_certs_cell)
        return "We never got a certs cell";
    if (!hs->auth_cert)
        return "We never got an authentication certificate";
    if (!hs->id_cert)
        return "We never got an identity certificate";
    // The four header bytes must be present before type and authlen are read, and this also keeps
    // the subtraction below from going negative. With a payload of 100 bytes, authlen may be at
    // most 96.
    if (cell->payload_len < 4)
        return "Cell was way too short";
    uint16_t type, authlen;
    memcpy(&type, cell->payload, 2);
    memcpy(&authlen, cell->payload + 2, 2);
    type = ntohs(type);
    authlen = ntohs(authlen);
    if (authlen > cell->payload_len - 4)
        return "Authenticator was truncated";
    if (type != AUTH_METHOD_RSA_TLSSECRET)
        return "Authenticator type was not recognized";
    // Equality is refused too, since a body of exactly V3_AUTH_BODY_LEN bytes would leave nothing
    // for the signature. The caller depends on this when it hashes that many bytes and subtracts
    // the same length to get the signature's size.
    if (authlen <= V3_AUTH_BODY_LEN)
        return "Authenticator was too short";
    return nullptr;
}

// As the responder, checks the initiator's proof in two stages: the fixed part must equal what we
// compute ourselves, and the signature must verify with the key of the stored authentication
// certificate. Only then is the peer marked authenticated and its identity attached to the
// connection.
void channel_tls_process_authenticate_cell(var_cell_t *cell, channel_tls_t *chan)
{
    or_connection_t *conn = chan->conn;
    mox_assert(conn);
    const char *reason = authenticate_precheck(conn, cell);
    if (reason) {
        refuse_auth_cell(conn, "AUTHENTICATE", reason);
        return;
    }
    or_handshake_state_t *hs = conn->handshake_state;
    uint16_t authlen;
    memcpy(&authlen, cell->payload + 2, 2);
    authlen = ntohs(authlen);
    const uint8_t *auth = cell->payload + 4;

    {
        uint8_t expected[V3_AUTH_EXPECTED_MAX_LEN];
        const ssize_t bodylen = connection_or_compute_authenticate_cell_body(
            conn, expected, sizeof(expected), nullptr, 1);
        // This covers both the -1 of a failed computation and a fixed part of unexpected size, so
        // the comparison below always runs over exactly V3_AUTH_FIXED_PART_LEN bytes.
        if (bodylen != V3_AUTH_FIXED_PART_LEN) {
            refuse_auth_cell(conn, "AUTHENTICATE",
                             "Couldn't compute expected AUTHENTICATE cell body");
            return;
        }
        if (mox_memneq(expected, auth, (size_t)bodylen)) {
            refuse_auth_cell(conn, "AUTHENTICATE",
                             "Some field in the AUTHENTICATE cell body was not as expected");
            return;
        }
    }

    {
        crypto_pk_t *pk = mox_tls_cert_get_key(hs->auth_cert);
        if (!pk) {
            refuse_auth_cell(conn, "AUTHENTICATE",
                             "Internal error: couldn't get RSA key from AUTH cert.");
            return;
        }
        // The digest covers the whole body as received, including the initiator's random bytes
        // that the comparison above could not check.
        char d[DIGEST256_LEN];
        if (crypto_digest256(d, reinterpret_cast<const char *>(auth), V3_AUTH_BODY_LEN,
                             DIGEST_SHA256) < 0) {
            crypto_pk_free(pk);
            refuse_auth_cell(conn, "AUTHENTICATE", "Signature wasn't valid");
            return;
        }
        const size_t keysize = crypto_pk_keysize(pk);
        auto *signed_data = static_cast<char *>(mox_malloc(keysize));
        // Everything after the body is the signature: an authlen of V3_AUTH_BODY_LEN + 128 gives
        // 128 bytes. The recovered value cannot be longer than the key, so a buffer of keysize
        // bytes is enough.
        const int signed_len = crypto_pk_public_checksig(
            pk, signed_data, keysize, reinterpret_cast<const char *>(auth) + V3_AUTH_BODY_LEN,
            (size_t)authlen - V3_AUTH_BODY_LEN);
        crypto_pk_free(pk);
        /* The whole recovered value must be the digest: trailing bytes would be a different
         * signed message. */
        if (signed_len < 0)
            reason = "Signature wasn't valid";
        else if (signed_len < DIGEST256_LEN)
            reason = "Not enough data was signed";
        else if (signed_len != DIGEST256_LEN || mox_memneq(signed_data, d, DIGEST256_LEN))
            reason = "Signature did not match data to be signed.";
        // The buffer is wiped and freed before reason is looked at, so the accepting and refusing
        // paths share one cleanup. reason was null on entry to this block and stays null only if
        // every signature test passed.
        memwipe(signed_data, 0, keysize);
        mox_free(signed_data);
        if (reason) {
            refuse_auth_cell(conn, "AUTHENTICATE", reason);
            return;
        }
    }

    hs->received_authenticate = 1;
    hs->authenticated = 1;
    // The received digest has served its purpose here: with received_authenticate set, the
    // precheck refuses another AUTHENTICATE cell, so the expected body is not computed again.
    hs->digest_received_data = 0;
    {
        crypto_pk_t *identity_rcvd = mox_tls_cert_get_key(hs->id_cert);
        const common_digests_t *id_digests = mox_x509_cert_get_id_digests(hs->id_cert);
        if (!identity_rcvd || !id_digests) {
            crypto_pk_free(identity_rcvd);
            refuse_auth_cell(conn, "AUTHENTICATE",
                             "Internal error: couldn't get RSA key from ID cert.");
            return;
        }
        // The peer's identity comes from the identity certificate, not from the authentication
        // certificate whose key made the signature. The two were tied together when the CERTS cell
        // was accepted.
        memcpy(hs->authenticated_peer_id, id_digests->d[DIGEST_SHA1], DIGEST_LEN);
        channel_set_circid_type(channel_tls_to_base(chan), identity_rcvd,
                                conn->link_proto < MIN_LINK_PROTO_FOR_WIDE_CIRC_IDS);
        crypto_pk_free(identity_rcvd);
    }
    // The address is copied so that the call does not receive a pointer into the same connection
    // it is given to modify.
    const mox_addr_t peer_addr = conn->addr;
    connection_or_init_conn_from_address(conn, &peer_addr, conn->port, hs->authenticated_peer_id,
                                         0);
    log_info(LD_OR, "Got an AUTHENTICATE cell from %s:%d: Looks good.", peer_text(conn),
             (int)conn->port);
}
