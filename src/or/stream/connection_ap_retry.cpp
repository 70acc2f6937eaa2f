#include "or/stream/connection_ap_retry.h"

#include "common/address.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/control/control_events.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerlist.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_ap.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/connection_edge.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"
#include "or/stream/reasons.h"

/* The per-attempt cutoffs when CircuitStreamTimeout is 0: the first two attempts are given less
 * time than the later ones. */
constexpr int STREAM_TIMEOUT_EARLY = 10;
constexpr int STREAM_TIMEOUT_LATER = 15;
constexpr int STREAM_EARLY_ATTEMPTS = 2;
/* num_socks_retries stops counting here. */
constexpr uint8_t MAX_COUNTED_SOCKS_RETRIES = 250;

int connection_ap_detach_retriable(entry_connection_t *conn, origin_circuit_t *circ, int reason)
{
    connection_t *base = ENTRY_TO_CONN(conn);
    (void)control_event_stream_status(conn, STREAM_EVENT_FAILED_RETRIABLE, reason);
    base->timestamp_lastread = approx_time();
    pathbias_mark_use_rollback(circ);
    if (conn->pending_optimistic_data) {
        /* What went out before CONNECTED is sent again on the next circuit. */
        buf_free(conn->sending_optimistic_data);
        conn->sending_optimistic_data = buf_copy(conn->pending_optimistic_data);
    }
    if (!get_options()->LeaveStreamsUnattached || conn->use_begindir) {
        base->state = AP_CONN_STATE_CIRCUIT_WAIT;
        circuit_detach_stream(circ, ENTRY_TO_EDGE_CONN(conn));
        connection_ap_mark_as_pending_circuit(conn);
    } else {
        if (base->state == AP_CONN_STATE_CIRCUIT_WAIT) {
            log_warn(LD_BUG, "At %s:%d: %p was unexpectedly in circuit_wait.", __FILE__, __LINE__,
                     (void *)conn);
            connection_ap_mark_as_non_pending_circuit(conn);
        }
        base->state = AP_CONN_STATE_CONTROLLER_WAIT;
        circuit_detach_stream(circ, ENTRY_TO_EDGE_CONN(conn));
    }
    return 0;
}

/* A user whose application just failed must be able to see why: the first stream given up
 * while no circuit can be built for want of directory information says so at notice. */
static void note_given_up_for_dir_info(const connection_t *base, int severity)
{
    static bool noted = false;
    if (router_have_minimum_dir_info()) {
        noted = false;
        return;
    }
    if (noted || severity != LOG_NOTICE || base->state != AP_CONN_STATE_CIRCUIT_WAIT)
        return;
    noted = true;
    log_notice(LD_APP | LD_DIR,
               "Giving up on an application stream because we don't have enough directory "
               "information to build circuits yet: %s",
               get_dir_info_status_string());
}

/* A stream that is not attached yet (states up to circuit wait, and NATD): gives up once it
 * has waited SocksTimeout since it was made. */
static void expire_unattached(entry_connection_t *conn, time_t now, int severity)
{
    connection_t *base = ENTRY_TO_CONN(conn);
    const int age = (int)(now - base->timestamp_created);
    if (age < get_options()->SocksTimeout)
        return;
    log_fn(severity, LD_APP, "Tried for %d seconds to get a connection to %s:%d. Giving up. (%s)",
           age, safe_str_client(conn->socks_request->address), conn->socks_request->port,
           conn_state_to_string(CONN_TYPE_AP, base->state));
    note_given_up_for_dir_info(base, severity);
    connection_mark_unattached_ap(conn, END_STREAM_REASON_TIMEOUT);
}

/* A stream on a joined rendezvous circuit is never moved: it waits out SocksTimeout. */
static void expire_rend_stream(entry_connection_t *conn, origin_circuit_t *circ, int idle,
                               int severity)
{
    if (idle < get_options()->SocksTimeout)
        return;
    const rend_data_t *rend = ENTRY_TO_EDGE_CONN(conn)->rend_data;
    log_fn(severity, LD_REND, "Rend stream is %d seconds late. Giving up on address '%s.onion'.",
           idle, safe_str_client(rend ? rend->onion_address : "[unknown]"));
    pathbias_mark_use_rollback(circ);
    (void)connection_edge_end(ENTRY_TO_EDGE_CONN(conn), END_STREAM_REASON_TIMEOUT);
    connection_mark_unattached_ap(conn, END_STREAM_REASON_TIMEOUT);
}

/* The exit of conn's circuit did not answer within cutoff: the stream moves to a new circuit,
 * and the old one takes no new streams. */
static void retry_on_new_circuit(entry_connection_t *conn, origin_circuit_t *circ, int idle,
                                 int cutoff, int severity)
{
    edge_connection_t *edge = ENTRY_TO_EDGE_CONN(conn);
    const crypt_path_t *hop = edge->cpath_layer;
    log_fn(cutoff < STREAM_TIMEOUT_LATER ? LOG_INFO : severity, LD_APP,
           "We tried for %d seconds to connect to '%s' using exit %s. Retrying on a new circuit.",
           idle, safe_str_client(conn->socks_request->address),
           hop && hop->extend_info ? extend_info_describe(hop->extend_info) : "*unnamed*");
    (void)connection_edge_end(edge, END_STREAM_REASON_TIMEOUT);
    /* The stream lives on: the END was for this attempt only. */
    edge->edge_has_sent_end = 0;
    edge->end_reason = 0;
    mark_circuit_unusable_for_new_conns(circ);
    if (conn->num_socks_retries < MAX_COUNTED_SOCKS_RETRIES)
        conn->num_socks_retries++;
    if (connection_ap_detach_retriable(conn, circ, END_STREAM_REASON_TIMEOUT) < 0 &&
        !ENTRY_TO_CONN(conn)->marked_for_close)
        connection_mark_unattached_ap(conn, END_STREAM_REASON_CANT_ATTACH);
}

/* A stream that sent BEGIN or RESOLVE and still has no answer. */
static void expire_waiting_for_exit(entry_connection_t *conn, time_t now, int severity)
{
    const or_options_t *options = get_options();
    connection_t *base = ENTRY_TO_CONN(conn);
    const int cutoff = options->CircuitStreamTimeout ? options->CircuitStreamTimeout
                       : conn->num_socks_retries < STREAM_EARLY_ATTEMPTS ? STREAM_TIMEOUT_EARLY
                                                                         : STREAM_TIMEOUT_LATER;
    const int idle = (int)(now - base->timestamp_lastread);
    if (idle < cutoff)
        return;
    circuit_t *circ = circuit_get_by_edge_conn(ENTRY_TO_EDGE_CONN(conn));
    if (!circ) {
        log_info(LD_APP, "Conn is waiting (address %s), but lost its circ.",
                 safe_str_client(conn->socks_request->address));
        connection_mark_unattached_ap(conn, END_STREAM_REASON_TIMEOUT);
        return;
    }
    if (circ->purpose == CIRCUIT_PURPOSE_C_REND_JOINED) {
        expire_rend_stream(conn, TO_ORIGIN_CIRCUIT(circ), idle, severity);
        return;
    }
    if (circ->purpose != CIRCUIT_PURPOSE_C_GENERAL &&
        circ->purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT &&
        circ->purpose != CIRCUIT_PURPOSE_PATH_BIAS_TESTING)
        log_warn(LD_BUG,
                 "circuit->purpose == CIRCUIT_PURPOSE_C_GENERAL failed. The purpose on the "
                 "circuit was %s; it was in state %s, path_state %s.",
                 circuit_purpose_to_string(circ->purpose), circuit_state_to_string(circ->state),
                 CIRCUIT_IS_ORIGIN(circ)
                     ? pathbias_state_to_string(TO_ORIGIN_CIRCUIT(circ)->path_state)
                     : "none");
    if (!CIRCUIT_IS_ORIGIN(circ)) {
        /* Nothing to move it from: a client stream only ever rides its own circuits. */
        connection_mark_unattached_ap(conn, END_STREAM_REASON_CANT_ATTACH);
        return;
    }
    const int age = (int)(now - base->timestamp_created);
    if (age >= options->SocksTimeout) {
        /* Another circuit would be refused the stream at once, so this is where it ends. */
        log_fn(severity, LD_APP,
               "Tried for %d seconds to get a connection to %s:%d. Giving up. (%s)", age,
               safe_str_client(conn->socks_request->address), conn->socks_request->port,
               conn_state_to_string(CONN_TYPE_AP, base->state));
        (void)connection_edge_end(ENTRY_TO_EDGE_CONN(conn), END_STREAM_REASON_TIMEOUT);
        connection_mark_unattached_ap(conn, END_STREAM_REASON_TIMEOUT);
        return;
    }
    retry_on_new_circuit(conn, TO_ORIGIN_CIRCUIT(circ), idle, cutoff, severity);
}

void connection_ap_expire_beginning(void)
{
    const time_t now = approx_time();
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, base)
    {
        if (base->type != CONN_TYPE_AP || base->marked_for_close)
            continue;
        entry_connection_t *conn = TO_ENTRY_CONN(base);
        /* Streams made inside the process have no application address and no port. */
        const int severity = mox_addr_is_null(&base->addr) && !base->port ? LOG_INFO : LOG_NOTICE;
        switch (base->state) {
        case AP_CONN_STATE_OPEN:
            break;
        case AP_CONN_STATE_SOCKS_WAIT:
        case AP_CONN_STATE_RENDDESC_WAIT:
        case AP_CONN_STATE_CONTROLLER_WAIT:
        case AP_CONN_STATE_CIRCUIT_WAIT:
        case AP_CONN_STATE_NATD_WAIT:
            expire_unattached(conn, now, severity);
            break;
        case AP_CONN_STATE_CONNECT_WAIT:
        case AP_CONN_STATE_RESOLVE_WAIT:
            expire_waiting_for_exit(conn, now, severity);
            break;
        default:
            break;
        }
    }
    SMARTLIST_FOREACH_END(base);
}

/* Whether a one-hop stream that wanted the relay of failed_digest (all zero: known only by
 * address) is to be given up. */
static bool onehop_wanted_failed_relay(const entry_connection_t *conn, const char *failed_digest,
                                       const cpath_build_state_t *build_state)
{
    char digest[DIGEST_LEN];
    if (!conn->chosen_exit_name || hexdigest_to_digest(conn->chosen_exit_name, digest) < 0)
        return false;
    if (mox_memneq(digest, failed_digest, DIGEST_LEN))
        return false;
    if (!safe_mem_is_zero(digest, DIGEST_LEN))
        return true;
    if (!build_state || !build_state->chosen_exit)
        return false;
    mox_addr_t addr;
    if (mox_addr_parse(&addr, conn->socks_request->address) < 0)
        return false;
    return mox_addr_eq(&addr, &build_state->chosen_exit->addr) &&
           conn->socks_request->port == build_state->chosen_exit->port;
}

void connection_ap_fail_onehop(const char *failed_digest, cpath_build_state_t *build_state)
{
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, base)
    {
        if (base->marked_for_close || base->type != CONN_TYPE_AP ||
            base->state != AP_CONN_STATE_CIRCUIT_WAIT)
            continue;
        entry_connection_t *conn = TO_ENTRY_CONN(base);
        if (!conn->want_onehop || !onehop_wanted_failed_relay(conn, failed_digest, build_state))
            continue;
        log_info(LD_APP, "Closing one-hop stream to '%s/%s' because the OR conn just failed.",
                 conn->chosen_exit_name, safe_str_client(conn->socks_request->address));
        connection_mark_unattached_ap(conn, END_STREAM_REASON_TIMEOUT);
    }
    SMARTLIST_FOREACH_END(base);
}

/* The stream gives up its chosen exit and takes any suitable one. */
static void forget_chosen_exit(entry_connection_t *conn)
{
    mox_free(conn->chosen_exit_name);
    conn->chosen_exit_name = nullptr;
    /* May close the stream: without its exit it is an ordinary plaintext request. */
    (void)consider_plaintext_ports(conn, conn->socks_request->port);
}

void circuit_discard_optional_exit_enclaves(extend_info_t *info)
{
    SMARTLIST_FOREACH_BEGIN(get_connection_array(), connection_t *, base)
    {
        if (base->marked_for_close || base->type != CONN_TYPE_AP ||
            base->state != AP_CONN_STATE_CIRCUIT_WAIT)
            continue;
        entry_connection_t *conn = TO_ENTRY_CONN(base);
        if (!conn->chosen_exit_optional && !conn->chosen_exit_retries)
            continue;
        const node_t *r1 =
            conn->chosen_exit_name ? node_get_by_nickname(conn->chosen_exit_name, 0) : nullptr;
        const node_t *r2 = node_get_by_id(info->identity_digest);
        if (!r1 || !r2 || r1 != r2)
            continue;
        mox_assert(conn->socks_request);
        if (conn->chosen_exit_optional) {
            log_info(LD_APP, "Giving up on enclave exit '%s' for destination %s.",
                     safe_str_client(conn->chosen_exit_name),
                     escaped_safe_str_client(conn->socks_request->address));
            conn->chosen_exit_optional = 0;
            forget_chosen_exit(conn);
        } else if (conn->chosen_exit_retries) {
            if (--conn->chosen_exit_retries == 0) {
                clear_trackexithost_mappings(conn->chosen_exit_name);
                forget_chosen_exit(conn);
            }
        }
    }
    SMARTLIST_FOREACH_END(base);
}
