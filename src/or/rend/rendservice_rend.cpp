/*
 * Handles the service's end of a rendezvous: finishing the circuit to the rendezvous point,
 * relaunching it after a failure, and mapping a client's stream to a local address. The client's
 * hop waits behind a reference-counted holder that an old circuit and its relaunched successor
 * share, so whichever opens first takes the hop and a later one closes. Once RENDEZVOUS1 is sent,
 * the hop joins the circuit's path and the circuit becomes a joined one. Services are looked up by
 * key digest through rend_service_answer_ops.
 */
#include "or/rend/rendservice_rend.h"

#include <cstring>
#include <ctime>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_dh.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rend_msg.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice_intro.h"
#include "or/rend/rendservice_st.h"
#include "or/stream/edge_connection_st.h"

/* How far a service-side rendezvous may be relaunched: a relaunch happens while the failure
 * count is below this. */
constexpr int MAX_REND_FAILURES = 2;
/* How often the stream-limit warning may appear. */
constexpr int REND_MAX_STREAMS_WARN_INTERVAL = 600;

/* The first four bytes of a rendezvous cookie in hexadecimal, for logs. */
static void cookie_prefix_hex(char *out, size_t outlen, const char *cookie)
{
    // Four bytes give 8 digits and a NUL, hence the 9-byte buffer of the caller.
    base16_encode(out, outlen, cookie, 4);
}

/* Sends RENDEZVOUS1 for hop on circuit: 0, or -1 (logged). */
static int send_rendezvous1(origin_circuit_t *circuit, crypt_path_t *hop)
{
    uint8_t dh_public[REND_MSG_DH_LEN];
    if (crypto_dh_get_public(hop->rend_dh_handshake_state, reinterpret_cast<char *>(dh_public),
                             sizeof(dh_public)) < 0) {
        log_warn(LD_GENERAL, "Couldn't get DH public key.");
        return -1;
    }
    uint8_t body[REND_MSG_RENDEZVOUS1_LEN];
    rend_msg_encode_rendezvous1(body, reinterpret_cast<const uint8_t *>(circuit->rend_data->rend_cookie),
                                dh_public, reinterpret_cast<const uint8_t *>(hop->rend_circ_nonce));
    // The path is a ring, so cpath->prev is its last hop, here the rendezvous point. The client's
    // hop must not have been appended yet, or the cell would be addressed to the client instead.
    const int r = relay_send_command_from_edge(0, circuit, RELAY_COMMAND_RENDEZVOUS1,
                                               reinterpret_cast<const char *>(body), sizeof(body),
                                               circuit->cpath->prev);
    // Done before the result is examined, so that the cookie and key material leave the stack on
    // both paths.
    memwipe(body, 0, sizeof(body));
    if (r < 0) {
        log_warn(LD_GENERAL, "Couldn't send RENDEZVOUS1 cell.");
        return -1;
    }
    return 0;
}

// Completes an opened circuit to the rendezvous point: takes the waiting client hop, sends
// RENDEZVOUS1, then appends the hop and changes the purpose. Each failure on the way closes the
// circuit. The circuit must still have purpose S_CONNECT_REND and carry its path, build state and
// rendezvous data.
void rend_service_rendezvous_has_opened(origin_circuit_t *circuit)
{
    mox_assert(circuit->purpose == CIRCUIT_PURPOSE_S_CONNECT_REND);
    mox_assert(circuit->cpath && circuit->build_state && circuit->rend_data);
    const time_t now = time(nullptr);
    // Set only when still zero, so an earlier first-use time is kept.
    if (!circuit->timestamp_dirty)
        circuit->timestamp_dirty = now;
    pathbias_count_use_attempt(circuit);

    char cookie_hex[9];
    cookie_prefix_hex(cookie_hex, sizeof(cookie_hex), circuit->rend_data->rend_cookie);
    log_info(LD_REND, "Done building circuit %u to rendezvous with cookie %s for service %s",
             (unsigned)circuit->n_circ_id, cookie_hex,
             safe_str_client(circuit->rend_data->onion_address));
    circuit->hs_circ_has_timed_out = 0;

    cpath_build_state_t *state = circuit->build_state;
    // The holder outlives its content: the first circuit to open empties it, and a sibling that
    // opens later finds null and closes itself.
    crypt_path_reference_t *ref = state->service_pending_final_cpath_ref;
    crypt_path_t *hop = ref ? ref->cpath : nullptr;
    if (!hop) {
        log_info(LD_REND, "Another rend circ has already reached this rend point; closing this "
                          "rend circ.");
        circuit_mark_for_close(circuit, END_CIRC_REASON_NONE);
        return;
    }
    /* Ours now: the circuit frees it with its build state if anything below fails. */
    ref->cpath = nullptr;
    circuit_free_cpath_node(state->pending_final_cpath);
    state->pending_final_cpath = hop;

    // The result is used as an existence test only: no answer goes out for a service that is no
    // longer known.
    if (!rend_service_answer_ops()->get_by_pk_digest(circuit->rend_data->rend_pk_digest)) {
        log_warn(LD_GENERAL, "Internal error: unrecognized service ID on rendezvous circuit.");
        circuit_mark_for_close(circuit, END_CIRC_REASON_INTERNAL);
        return;
    }
    if (send_rendezvous1(circuit, hop) < 0) {
        // A failed send may already have marked the circuit, and it must not be marked twice.
        if (!circuit->marked_for_close)
            circuit_mark_for_close(circuit, END_CIRC_REASON_INTERNAL);
        return;
    }
    // The handshake state was needed for the public value in RENDEZVOUS1, so it can go only after
    // the send.
    crypto_dh_free(hop->rend_dh_handshake_state);
    hop->state = CPATH_STATE_OPEN;
    hop->package_window = circuit_initial_package_window();
    hop->deliver_window = CIRCWINDOW_START;
    // Cleared before the append because the hop now belongs to the path; left in both places, it
    // would be freed twice.
    state->pending_final_cpath = nullptr;
    onion_append_to_cpath(&circuit->cpath, hop);
    circuit_change_purpose(circuit, CIRCUIT_PURPOSE_S_REND_JOINED);
}

// Tries again after a rendezvous circuit failed, passing the waiting client hop, the deadline and
// the raised failure count to a new circuit. It gives up without a relaunch when the count or the
// deadline is exceeded, or when there is no hop to pass on.
void rend_service_relaunch_rendezvous(origin_circuit_t *oldcirc)
{
    mox_assert(oldcirc->purpose == CIRCUIT_PURPOSE_S_CONNECT_REND);
    cpath_build_state_t *oldstate = oldcirc->build_state;
    const char *where =
        oldstate && oldstate->chosen_exit ? safe_str_client(oldstate->chosen_exit->nickname) : "?";
    if (oldcirc->hs_service_side_rend_circ_has_been_relaunched) {
        log_info(LD_REND, "Rendezvous circuit to %s has already been relaunched; not "
                          "relaunching it again.",
                 where);
        return;
    }
    // Set before the checks, so a circuit that is given up below is not considered again either.
    oldcirc->hs_service_side_rend_circ_has_been_relaunched = 1;
    if (!oldstate || !oldstate->chosen_exit || oldstate->failure_count >= MAX_REND_FAILURES ||
        oldstate->expiry_time < time(nullptr)) {
        log_info(LD_REND, "Attempt to build circuit to %s for rendezvous has failed too many "
                          "times or expired; giving up.",
                 where);
        return;
    }
    if (!oldstate->service_pending_final_cpath_ref) {
        log_info(LD_REND, "Skipping relaunch of circ that failed on its first hop. Initiator "
                          "will retry.");
        return;
    }
    log_info(LD_REND, "Reattempting rendezvous circuit to '%s'", where);
    origin_circuit_t *newcirc = rend_service_answer_ops()->launch(
        CIRCUIT_PURPOSE_S_CONNECT_REND, oldstate->chosen_exit,
        CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL);
    if (!newcirc || !newcirc->build_state) {
        log_warn(LD_REND, "Couldn't relaunch rendezvous circuit to '%s'.", where);
        if (newcirc)
            circuit_mark_for_close(newcirc, END_CIRC_REASON_INTERNAL);
        return;
    }
    cpath_build_state_t *newstate = newcirc->build_state;
    // The count travels along the chain of circuits: starting from 0, relaunches carry 1 and then
    // 2, and the circuit with 2 is not relaunched. The expiry time is copied unchanged, so all
    // attempts share one deadline.
    newstate->failure_count = oldstate->failure_count + 1;
    newstate->expiry_time = oldstate->expiry_time;
    newstate->service_pending_final_cpath_ref = oldstate->service_pending_final_cpath_ref;
    // Both build states now point to the same holder. Without the extra count, releasing the old
    // circuit would free it under the new one.
    ++newstate->service_pending_final_cpath_ref->refcount;
    rend_data_free(newcirc->rend_data);
    // A copy, since each circuit frees its own data; the new circuit needs the cookie and key
    // digest when it opens.
    newcirc->rend_data = rend_data_dup(oldcirc->rend_data);
}

/* The service's mappings of port into out (borrowed entries); warns once about Unix paths. */
static void matching_port_mappings(const rend_service_t *service, uint16_t port, smartlist_t *out)
{
    bool warned = false;
    for (auto *p : smartlist_items<rend_service_port_config_t>(service->ports)) {
        if (p->virtual_port != port)
            continue;
        // A skipped entry is not a match, so a port mapped to Unix paths alone is treated by the
        // caller like an unmapped one.
        if (p->is_unix_addr) {
            if (!warned)
                log_warn(LD_REND,
                         "Saw AF_UNIX virtual port mapping for port %d on service %s, which is "
                         "unsupported on this platform. Ignoring it.",
                         (int)port, service->service_id);
            warned = true;
            continue;
        }
        smartlist_add(out, p);
    }
}

// Replaces the stream's requested virtual port by the service's real address and port. Returns 0
// on success, -1 to refuse just this stream and -2 to have the whole circuit closed; conn is
// changed on success only.
int rend_service_set_connection_addr_port(edge_connection_t *conn, origin_circuit_t *circ)
{
    log_debug(LD_REND, "beginning to hunt for addr/port");
    mox_assert(circ->rend_data);
    const rend_service_t *service =
        rend_service_answer_ops()->get_by_pk_digest(circ->rend_data->rend_pk_digest);
    if (!service) {
        char id[REND_SERVICE_ID_LEN_BASE32 + 1];
        base32_encode(id, sizeof(id), circ->rend_data->rend_pk_digest, REND_SERVICE_ID_LEN);
        log_warn(LD_REND,
                 "Couldn't find any service associated with pk %s on rendezvous circuit %u; "
                 "closing.",
                 id, (unsigned)circ->n_circ_id);
        return -2;
    }
    const int max_streams = service->max_streams_per_circuit;
    // A limit of 0 means none. With a limit of 5, a request that finds 5 streams counted is the
    // first to be turned down.
    if (max_streams > 0 && circ->rend_data->nr_streams >= max_streams) {
        static ratelim_t stream_ratelim = RATELIM_INIT(REND_MAX_STREAMS_WARN_INTERVAL);
        log_fn_ratelim(&stream_ratelim, LOG_WARN, LD_REND,
                       "Maximum streams per circuit limit reached on rendezvous circuit %u; "
                       "%s.  Circuit has %d out of %d streams.",
                       (unsigned)circ->n_circ_id,
                       service->max_streams_close_circuit ? "closing circuit"
                                                          : "ignoring open stream request",
                       circ->rend_data->nr_streams, max_streams);
        return service->max_streams_close_circuit ? -2 : -1;
    }
    smartlist_t *matching = smartlist_new();
    matching_port_mappings(service, conn->port, matching);
    // Several mappings of one virtual port share the load by a random pick. The length test comes
    // first because an index can be drawn only from a non-empty list.
    const rend_service_port_config_t *chosen =
        smartlist_len(matching) > 0
            ? static_cast<const rend_service_port_config_t *>(
                  smartlist_get(matching, crypto_rand_int((unsigned)smartlist_len(matching))))
            : nullptr;
    // Frees the list but not its entries, which belong to service->ports, so chosen stays valid.
    smartlist_free(matching);
    if (!chosen) {
        log_info(LD_REND, "No virtual port mapping exists for port %d on service %s",
                 (int)conn->port, service->service_id);
        return service->allow_unknown_ports ? -1 : -2;
    }
    mox_addr_copy(&conn->addr, &chosen->real_addr);
    // Overwrites the virtual port that the matching was based on, so the mapping can be applied to
    // a stream only once.
    conn->port = chosen->real_port;
    return 0;
}
