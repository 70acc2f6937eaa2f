/*
 * Handles the relay's side of onion-service introductions and rendezvous, where this relay is the
 * meeting place and not an end. A service's circuit is registered under its key digest, and a
 * client's INTRODUCE1 is passed on to it; a client's circuit is registered under a cookie, and a
 * service's RENDEZVOUS1 joins the two circuits. The state lives in the circuits: their purpose,
 * the registered digest or cookie, and the splice pointers. The handlers return 0 on success and
 * -1 on refusal, which in most cases also closes the requesting circuit. Replies are queued before
 * a circuit takes on its new role, so a failed send leaves no half-registered circuit.
 */
#include "or/rend/rendmid.h"

#include <cstring>
#include <memory>

#include "common/binascii.h"
#include "common/di_ops.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/history/rephist.h"
#include "or/rend/rend_msg.h"
#include "or/rend/rendcommon.h"

namespace
{

/* Both roles live on the last hop of a plain relay circuit that someone else built to us. */
bool is_fresh_edge(const or_circuit_t *circ)
{
    // A set n_chan means the circuit goes on to another relay, so we are not its last hop. Taking
    // a role changes the purpose, so this test also keeps a circuit from taking a second one.
    return circ->purpose == CIRCUIT_PURPOSE_OR && !circ->n_chan;
}

int refuse(or_circuit_t *circ, int reason)
{
    // Gives back -1 so that a handler can close the circuit and leave in one return statement.
    circuit_mark_for_close(circ, reason);
    return -1;
}

/* 0 when an empty message of command was queued toward the circuit's creator, else -1. */
int send_empty(or_circuit_t *circ, uint8_t command)
{
    return relay_send_command_from_edge(0, circ, command, "", 0, nullptr) < 0 ? -1 : 0;
}

/* The service id of a 20-byte key digest, for the logs. */
void service_id_of(char out[REND_SERVICE_ID_LEN_BASE32 + 1], const uint8_t *digest)
{
    // Uses only the first REND_SERVICE_ID_LEN bytes of the digest, which make the 16 characters of
    // a service id. The caller must already know that those bytes are there.
    base32_encode(out, REND_SERVICE_ID_LEN_BASE32 + 1, reinterpret_cast<const char *>(digest),
                  REND_SERVICE_ID_LEN);
}

/* Checks the key, the handshake digest and the signature of an ESTABLISH_INTRO body and puts the
 * key's digest into key_digest. 0, or the circuit reason to close with (logged). */
int check_establish_intro(const or_circuit_t *circ, std::span<const uint8_t> body,
                          uint8_t *key_digest)
{
    rend_msg_establish_intro_t msg;
    if (rend_msg_parse_establish_intro(&msg, body) < 0) {
        log_warn(LD_PROTOCOL, "Rejecting truncated ESTABLISH_INTRO cell.");
        return END_CIRC_REASON_MOXPROTOCOL;
    }
    // The owner frees the key on each of the returns below.
    std::unique_ptr<crypto_pk_t, c_deleter<crypto_pk_free_>> pk(
        crypto_pk_asn1_decode(reinterpret_cast<const char *>(msg.key), msg.key_len));
    if (!pk) {
        log_warn(LD_PROTOCOL, "Couldn't decode public key.");
        return END_CIRC_REASON_MOXPROTOCOL;
    }
    uint8_t expected_hs[DIGEST_LEN];
    // The expected digest is derived from this circuit's own nonce. A message recorded on one
    // circuit therefore fails on another, even though its signature is still valid. This cheap
    // comparison also comes before the costly signature check.
    if (rend_msg_intro_handshake_digest(expected_hs,
                                        reinterpret_cast<const uint8_t *>(circ->rend_circ_nonce)) <
        0) {
        log_warn(LD_BUG, "Internal error computing digest.");
        return END_CIRC_REASON_INTERNAL;
    }
    if (!mox_memeq(expected_hs, msg.handshake_digest, DIGEST_LEN)) {
        log_warn(LD_PROTOCOL, "Hash of session info was not as expected.");
        return END_CIRC_REASON_MOXPROTOCOL;
    }
    // Counted before the check, so operations on bad signatures are included.
    note_crypto_pk_op(REND_MID);
    // The key comes from the message itself, so a good signature shows that the sender holds the
    // private key, and the digest of that key is then the identity it may register. The signature
    // covers the first msg.signed_len bytes of the body.
    if (crypto_pk_public_checksig_digest(pk.get(), reinterpret_cast<const char *>(body.data()),
                                         msg.signed_len, reinterpret_cast<const char *>(msg.sig),
                                         msg.sig_len) < 0) {
        log_warn(LD_PROTOCOL, "Incorrect signature on ESTABLISH_INTRO cell; rejecting.");
        return END_CIRC_REASON_MOXPROTOCOL;
    }
    // Written as the last step, so key_digest holds a usable value only when 0 is returned.
    if (crypto_pk_get_digest(pk.get(), reinterpret_cast<char *>(key_digest)) < 0) {
        log_warn(LD_BUG, "Internal error: couldn't hash public key.");
        return END_CIRC_REASON_INTERNAL;
    }
    return 0;
}

/* Answers a refused INTRODUCE1 without closing the circuit, so that the client may try another
 * introduction point over it. Always -1. */
int send_nack(or_circuit_t *circ)
{
    // The one-byte body is what marks a refusal: a successful INTRODUCE1 is answered with the same
    // command and an empty body.
    const char nack = (char)REND_MSG_INTRODUCE_NACK;
    if (relay_send_command_from_edge(0, circ, RELAY_COMMAND_INTRODUCE_ACK, &nack, 1, nullptr) <
        0) {
        log_warn(LD_REND, "Unable to send NAK to Mox client.");
        // If even the refusal cannot be queued, the circuit is of no more use to the client and is
        // closed after all.
        circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
    }
    return -1;
}

} // namespace

int rend_mid_establish_intro(or_circuit_t *circ, const uint8_t *request, size_t request_len)
{
    log_info(LD_REND, "Received an ESTABLISH_INTRO request on circuit %u", (unsigned)circ->p_circ_id);
    if (!is_fresh_edge(circ)) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Rejecting ESTABLISH_INTRO on non-OR or non-edge circuit.");
        return refuse(circ, END_CIRC_REASON_MOXPROTOCOL);
    }
    uint8_t key_digest[DIGEST_LEN];
    // Until this returns 0, nothing about other circuits is touched, so a forged request cannot
    // push out a service's existing introduction circuit.
    const int reason = check_establish_intro(circ, {request, request_len}, key_digest);
    if (reason)
        return refuse(circ, reason);

    char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
    service_id_of(service_id, key_digest);
    /* A service keeps at most one introduction circuit per relay: the newest wins. */
    while (or_circuit_t *old = circuit_get_intro_point(key_digest)) {
        log_info(LD_REND, "Replacing old circuit for service %s", safe_str(service_id));
        // The loop relies on a marked circuit no longer being found by its digest; otherwise the
        // same one would come back forever.
        circuit_mark_for_close(old, END_CIRC_REASON_FINISHED);
    }
    // Sent before the circuit is registered. If it fails, the circuit is closed without having
    // been an introduction point, though the older ones are already marked by then.
    if (send_empty(circ, RELAY_COMMAND_INTRO_ESTABLISHED) < 0) {
        log_info(LD_REND, "Couldn't send INTRO_ESTABLISHED cell.");
        return refuse(circ, END_CIRC_REASON_INTERNAL);
    }
    // From here is_fresh_edge is false for this circuit, so further requests of that kind on it
    // are turned down. The digest set next is the key by which rend_mid_introduce finds it.
    circuit_change_purpose(circ, CIRCUIT_PURPOSE_INTRO_POINT);
    circuit_set_intro_point_digest(circ, key_digest);
    log_info(LD_REND, "Established introduction point on circuit %u for service %s",
             (unsigned)circ->p_circ_id, safe_str(service_id));
    return 0;
}

int rend_mid_introduce(or_circuit_t *circ, const uint8_t *request, size_t request_len)
{
    log_info(LD_REND, "Received an INTRODUCE1 request on circuit %u", (unsigned)circ->p_circ_id);
    if (!is_fresh_edge(circ)) {
        log_warn(LD_PROTOCOL, "Rejecting INTRODUCE1 on non-OR or non-edge circuit %u.",
                 (unsigned)circ->p_circ_id);
        return send_nack(circ);
    }
    /* One introduction per circuit, answered or not: a client that could send many over one
     * circuit could flood a service through us. */
    if (circ->already_received_introduce1) {
        log_fn(protocol_warn_severity(), LD_REND,
               "Blocking multiple introductions on the same circuit. Someone might be trying to "
               "attack a hidden service through this relay.");
        return refuse(circ, END_CIRC_REASON_MOXPROTOCOL);
    }
    // Set before the length and lookup checks, so an attempt that ends in a nack below also uses
    // up the circuit's one introduction.
    circ->already_received_introduce1 = 1;
    // Has to come before the request is read as a digest: service_id_of and
    // circuit_get_intro_point take a bare pointer and no length.
    if (request_len < REND_MSG_INTRODUCE1_MIN_LEN) {
        log_warn(LD_PROTOCOL, "Impossibly short INTRODUCE1 cell on circuit %u; responding with nack.",
                 (unsigned)circ->p_circ_id);
        return send_nack(circ);
    }
    char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
    service_id_of(service_id, request);
    // The request starts with the digest of the service's key, the same value that
    // rend_mid_establish_intro registered.
    or_circuit_t *intro_circ = circuit_get_intro_point(request);
    if (!intro_circ) {
        log_info(LD_REND,
                 "No intro circ found for INTRODUCE1 cell (%s) from circuit %u; responding with "
                 "nack.",
                 safe_str(service_id), (unsigned)circ->p_circ_id);
        return send_nack(circ);
    }
    log_info(LD_REND, "Sending introduction request for service %s from circ %u to circ %u",
             safe_str(service_id), (unsigned)circ->p_circ_id, (unsigned)intro_circ->p_circ_id);
    // The body is passed on whole and unchanged, with the digest still at its front. It goes out
    // on the service's circuit, while the answers go to circ.
    if (relay_send_command_from_edge(0, intro_circ, RELAY_COMMAND_INTRODUCE2,
                                     reinterpret_cast<const char *>(request), request_len,
                                     nullptr) < 0) {
        log_warn(LD_REND, "Unable to send INTRODUCE2 cell to Mox client.");
        return send_nack(circ);
    }
    // Follows the INTRODUCE2, so the client hears of success only once the request was queued
    // toward the service. It does not say that the service received or accepted it.
    if (send_empty(circ, RELAY_COMMAND_INTRODUCE_ACK) < 0) {
        log_warn(LD_REND, "Unable to send INTRODUCE_ACK cell to Mox client.");
        // The INTRODUCE2 is already queued and cannot be taken back, so the circuit is closed here
        // and no nack is sent.
        return refuse(circ, END_CIRC_REASON_INTERNAL);
    }
    return 0;
}

int rend_mid_establish_rendezvous(or_circuit_t *circ, const uint8_t *request, size_t request_len)
{
    log_info(LD_REND, "Received an ESTABLISH_RENDEZVOUS request on circuit %u",
             (unsigned)circ->p_circ_id);
    // The same two conditions as is_fresh_edge, tested one by one so that the log can tell them
    // apart.
    if (circ->purpose != CIRCUIT_PURPOSE_OR) {
        log_warn(LD_PROTOCOL, "Tried to establish rendezvous on non-OR circuit with purpose %s",
                 circuit_purpose_to_string(circ->purpose));
        return refuse(circ, END_CIRC_REASON_MOXPROTOCOL);
    }
    if (circ->n_chan) {
        log_warn(LD_PROTOCOL, "Tried to establish rendezvous on non-edge circuit");
        return refuse(circ, END_CIRC_REASON_MOXPROTOCOL);
    }
    // The body is the cookie and nothing else. The exact length matters because the lookup and the
    // registration below read the cookie through a bare pointer.
    if (request_len != REND_MSG_COOKIE_LEN) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL, "Invalid length on ESTABLISH_RENDEZVOUS.");
        return refuse(circ, END_CIRC_REASON_MOXPROTOCOL);
    }
    // The cookie is all a service presents to find the waiting client, so two circuits under one
    // cookie could not be told apart. Unlike with introduction points, the newcomer loses and the
    // older circuit stays.
    if (circuit_get_rendezvous(request)) {
        log_warn(LD_PROTOCOL, "Duplicate rendezvous cookie in ESTABLISH_RENDEZVOUS.");
        return refuse(circ, END_CIRC_REASON_MOXPROTOCOL);
    }
    if (send_empty(circ, RELAY_COMMAND_RENDEZVOUS_ESTABLISHED) < 0) {
        log_warn(LD_PROTOCOL, "Couldn't send RENDEZVOUS_ESTABLISHED cell.");
        return refuse(circ, END_CIRC_REASON_INTERNAL);
    }
    // The circuit now waits for a service. With the cookie registered next, rend_mid_rendezvous
    // can find it.
    circuit_change_purpose(circ, CIRCUIT_PURPOSE_REND_POINT_WAITING);
    circuit_set_rendezvous_cookie(circ, request);
    // Just the first four bytes of the cookie go to the log, enough to match lines without writing
    // out the whole value.
    log_info(LD_REND, "Established rendezvous point on circuit %u for cookie %s",
             (unsigned)circ->p_circ_id, hex_str(request, 4));
    return 0;
}

int rend_mid_rendezvous(or_circuit_t *circ, const uint8_t *request, size_t request_len)
{
    // Here circ is the service's circuit, and rend_circ below is the client's, left waiting by
    // rend_mid_establish_rendezvous.
    if (!is_fresh_edge(circ)) {
        log_info(LD_REND, "Tried to complete rendezvous on non-OR or non-edge circuit %u.",
                 (unsigned)circ->p_circ_id);
        return refuse(circ, END_CIRC_REASON_MOXPROTOCOL);
    }
    // Checked before the request is used, since the log line, the cookie lookup and the cut into
    // an answer all depend on the full length.
    if (request_len != REND_MSG_RENDEZVOUS1_LEN) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Rejecting RENDEZVOUS1 cell with bad length (%d) on circuit %u.", (int)request_len,
               (unsigned)circ->p_circ_id);
        return refuse(circ, END_CIRC_REASON_MOXPROTOCOL);
    }
    // Four bytes make eight hex digits, and the ninth place is for the NUL.
    char cookie_hex[9];
    base16_encode(cookie_hex, sizeof(cookie_hex), reinterpret_cast<const char *>(request), 4);
    log_info(LD_REND, "Got request for rendezvous from circuit %u to cookie %s.",
             (unsigned)circ->p_circ_id, cookie_hex);
    or_circuit_t *rend_circ = circuit_get_rendezvous(request);
    if (!rend_circ) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Rejecting RENDEZVOUS1 cell with unrecognized rendezvous cookie %s.", cookie_hex);
        return refuse(circ, END_CIRC_REASON_MOXPROTOCOL);
    }
    // With the statistics option on, the mark goes on the service's circuit alone; rend_circ is
    // left as it is.
    if (get_options()->HiddenServiceStatistics)
        circ->circuit_carries_hs_traffic_stats = 1;

    const std::span<const uint8_t> answer =
        rend_msg_rendezvous2_from_rendezvous1({request, request_len});
    if (relay_send_command_from_edge(0, rend_circ, RELAY_COMMAND_RENDEZVOUS2,
                                     reinterpret_cast<const char *>(answer.data()), answer.size(),
                                     nullptr) < 0) {
        log_warn(LD_GENERAL, "Unable to send RENDEZVOUS2 cell to client on circuit %u.",
                 (unsigned)rend_circ->p_circ_id);
        // Only the service's circuit is closed. The client's keeps its waiting purpose, because
        // nothing about it changes until the answer has been queued.
        return refuse(circ, END_CIRC_REASON_INTERNAL);
    }
    log_info(LD_REND, "Completing rendezvous: circuit %u joins circuit %u (cookie %s)",
             (unsigned)circ->p_circ_id, (unsigned)rend_circ->p_circ_id, cookie_hex);
    // Both circuits leave their earlier purposes, so neither passes the checks for a new role
    // again.
    circuit_change_purpose(circ, CIRCUIT_PURPOSE_REND_ESTABLISHED);
    circuit_change_purpose(rend_circ, CIRCUIT_PURPOSE_REND_ESTABLISHED);
    // The two pointers must name each other: each circuit finds its partner through its own, so
    // setting one alone would leave the pair joined from one side.
    rend_circ->rend_splice = circ;
    circ->rend_splice = rend_circ;
    return 0;
}
