/*
 * Keeps onion services supplied with introduction points: picks relays, launches circuits to them,
 * sends ESTABLISH_INTRO and retires points that are used up. A pass over a service launches the
 * circuits; when one opens, it sends the cell or is given up as surplus, and the relay's reply
 * makes it a serving circuit and marks the descriptor dirty. Points sit in intro_nodes while in
 * use and move to expiring_nodes when retired, staying there until a descriptor upload releases
 * them. Circuits and points are matched here by introduction key or by relay identity.
 */
#include "or/rend/rendservice_ip.h"

#include <cstring>
#include <ctime>
#include <memory>

#include "common/crypto/crypto.h"
#include "common/di_ops.h"
#include "common/crypto/crypto_rsa.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/node_select.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerset.h"
#include "or/history/predict_ports.h"
#include "or/history/rephist.h"
#include "or/rend/rend_msg.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice.h"

namespace
{

/* Which point a circuit serves is told by the relay it ends at and the key it carries. */
bool circuit_serves_point(const origin_circuit_t *circ, const rend_intro_point_t *intro)
{
    // A circuit without service data or a chosen last hop cannot be matched, so it counts as
    // serving no point.
    if (!circ->rend_data || !circ->build_state || !circ->build_state->chosen_exit)
        return false;
    return mox_memeq(circ->build_state->chosen_exit->identity_digest,
                     intro->extend_info->identity_digest, DIGEST_LEN);
}

// Walks the circuits that carry the service's key digest and the given purpose, and returns the
// first that ends at the point's relay, or null. One service may have several such circuits, so
// the digest alone does not pick one out.
origin_circuit_t *find_intro_circuit_of_purpose(const rend_intro_point_t *intro,
                                                const char *pk_digest, uint8_t purpose)
{
    origin_circuit_t *circ = nullptr;
    while ((circ = circuit_get_next_by_pk_and_purpose(circ, pk_digest, purpose))) {
        if (circuit_serves_point(circ, intro))
            return circ;
    }
    return nullptr;
}

/* The open, unmarked introduction circuits (purposes 14 and 15) of the service. */
int count_established_intro_circuits(const rend_service_t *service)
{
    int n = 0;
    for (circuit_t *c : smartlist_items<circuit_t>(circuit_get_global_list())) {
        // The purpose test also guards the cast below: both purposes belong to circuits that start
        // here, while the global list holds relayed circuits too.
        if (c->marked_for_close || c->state != CIRCUIT_STATE_OPEN ||
            (c->purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO &&
             c->purpose != CIRCUIT_PURPOSE_S_INTRO))
            continue;
        const origin_circuit_t *oc = TO_ORIGIN_CIRCUIT(c);
        if (oc->rend_data &&
            mox_memeq(oc->rend_data->rend_pk_digest, service->pk_digest, DIGEST_LEN))
            ++n;
    }
    return n;
}

/* Drops the point of circ from the service's points in use, if it is there. */
void remove_point_of_circuit(rend_service_t *service, origin_circuit_t *circ)
{
    // The look-up searches the retired points as well, so membership in intro_nodes is checked
    // before anything is freed. A point in expiring_nodes is left for
    // rend_service_release_expiring_points.
    rend_intro_point_t *intro = rend_service_find_intro_point_of(service, circ);
    if (intro && service->intro_nodes && smartlist_contains(service->intro_nodes, intro)) {
        smartlist_remove(service->intro_nodes, intro);
        rend_intro_point_free(intro);
    }
}

/* The service has enough points already: circ becomes a general internal circuit, or is closed
 * when ExcludeNodes might have shaped it for this use only. */
void repurpose_surplus_intro_circuit(rend_service_t *service, origin_circuit_t *circ)
{
    // This has to come first, because the point is found through circ->intro_key, which is
    // released further down.
    remove_point_of_circuit(service, circ);
    if (!get_options()->ExcludeNodes) {
        log_info(LD_CIRC | LD_REND,
                 "We have just finished an introduction circuit, but we already have enough. "
                 "Redefining purpose to general; leaving as internal.");
        // The purpose changes before circuit_has_opened runs, so the circuit is announced as a
        // general one and not as an introduction circuit again.
        circuit_change_purpose(circ, CIRCUIT_PURPOSE_C_GENERAL);
        rend_data_free(circ->rend_data);
        crypto_pk_free(circ->intro_key);
        circuit_has_opened(circ);
        return;
    }
    log_info(LD_CIRC | LD_REND,
             "We have just finished an introduction circuit, but we already have enough.  "
             "Closing it.");
    circuit_mark_for_close(circ, END_CIRC_REASON_NONE);
}

/* Builds ESTABLISH_INTRO for circ's key and last hop and sends it. */
void send_establish_intro(rend_service_t *service, origin_circuit_t *circ)
{
    log_info(LD_REND, "Established circuit %u as introduction point for service %s",
             (unsigned)circ->n_circ_id, service->service_id);
    uint8_t body[RELAY_PAYLOAD_SIZE];
    note_crypto_pk_op(REND_SERVER);
    // Without a key or a path there is nothing to sign, and len becomes -1 like any other encoding
    // failure; -2 is kept apart for a failed signature. The path is a ring, so cpath->prev is the
    // last hop, and its nonce ties the cell to this very circuit.
    const ssize_t len =
        circ->intro_key && circ->cpath
            ? rend_msg_encode_establish_intro(
                  body, sizeof(body), circ->intro_key,
                  reinterpret_cast<const uint8_t *>(circ->cpath->prev->rend_circ_nonce))
            : -1;
    if (len < 0) {
        if (len == -2)
            log_warn(LD_BUG, "Internal error: couldn't sign introduction request.");
        else
            log_warn(LD_BUG, "Internal error; failed to establish intro point.");
        circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
        return;
    }
    if (relay_send_command_from_edge(0, circ, RELAY_COMMAND_ESTABLISH_INTRO,
                                     reinterpret_cast<const char *>(body),
                                     static_cast<size_t>(len), circ->cpath->prev) < 0) {
        log_info(LD_GENERAL, "Couldn't send introduction request for service %s on circuit %u",
                 service->service_id, (unsigned)circ->n_circ_id);
        circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
        return;
    }
    // Counted once the cell is sent; the matching success is recorded in
    // rend_service_intro_established_for when the relay answers.
    pathbias_count_use_attempt(circ);
}

/* Step 2 of the pass: drops or queues points whose circuit went, retires used-up ones.
 * Every point's node goes to exclude. */
void review_intro_points(rend_service_t *service, time_t now, smartlist_t *exclude,
                         smartlist_t *retry)
{
    // Entries are deleted during the walk, which is allowed only through SMARTLIST_DEL_CURRENT, as
    // it also corrects the loop's index. Each branch that deletes or queues a point must not touch
    // it afterwards as one in use.
    SMARTLIST_FOREACH_BEGIN(service->intro_nodes, rend_intro_point_t *, intro)
    {
        const node_t *node = node_get_by_id(intro->extend_info->identity_digest);
        if (node)
            smartlist_add(exclude, const_cast<node_t *>(node));
        // Circuits still being built have the ESTABLISH_INTRO purpose and are found too, so a
        // point whose launch is under way is not queued a second time.
        if (!find_intro_circuit(intro, service->pk_digest)) {
            log_info(LD_REND,
                     "Attempting to retry on %s as intro point for %s (circuit disappeared).",
                     safe_str_client(extend_info_describe(intro->extend_info)),
                     safe_str_client(service->service_id));
            intro->circuit_established = 0;
            // A point is given up when its relay has left the node list or its retries exceed the
            // limit. The comparison is strict: with a limit of 3, a count of 3 still earns another
            // try and a count of 4 does not.
            if (!node || intro->circuit_retries > MAX_INTRO_POINT_CIRCUIT_RETRIES) {
                rend_intro_point_free(intro);
                SMARTLIST_DEL_CURRENT(service->intro_nodes, intro);
                continue;
            }
            // The point stays in intro_nodes, which still owns it; retry merely borrows the
            // pointer for the rest of the pass.
            smartlist_add(retry, intro);
            continue;
        }
        // The value -1 means not yet published. Such a point neither gets an expiry time nor is
        // retired for its use count.
        if (intro->time_published == -1)
            continue;
        // The lifetime is drawn once, on the first pass that sees the point published. Later
        // passes find a real time here and leave it alone.
        if (intro->time_to_expire == -1)
            intro->time_to_expire =
                now + crypto_rand_time_range(INTRO_POINT_LIFETIME_MIN_SECONDS,
                                             INTRO_POINT_LIFETIME_MAX_SECONDS);
        // Either limit retires the point: the number of accepted introductions reaching its
        // maximum, or an expiry time that lies before now. A point whose expiry equals now lasts
        // until a later pass.
        if (intro->accepted_introduce2_count >= intro->max_introductions ||
            intro->time_to_expire < now) {
            log_info(LD_REND, "Expiring %s as intro point for %s.",
                     safe_str_client(extend_info_describe(intro->extend_info)),
                     safe_str_client(service->service_id));
            intro->circuit_established = 0;
            // Ownership moves to expiring_nodes and the circuit is left open, so introductions
            // arriving on it can still be matched to the point.
            smartlist_add(service->expiring_nodes, intro);
            SMARTLIST_DEL_CURRENT(service->intro_nodes, intro);
        }
    }
    SMARTLIST_FOREACH_END(intro);
}

// The counter is raised by rend_service_launch_establish_intro before it tries, so failed launches
// use up the window's allowance too.
bool intro_window_full(const rend_service_t *service)
{
    return service->n_intro_circuits_launched >= MAX_INTRO_CIRCS_PER_WINDOW;
}

/* Step 5: picks one relay and makes a new point on it. 0, or -1 when no relay is left. */
int add_new_intro_point(rend_service_t *service, smartlist_t *exclude)
{
    const or_options_t *options = get_options();
    unsigned flags = CRN_NEED_UPTIME | CRN_NEED_DESC;
    if (options->AllowInvalid_ & ALLOW_INVALID_INTRODUCTION)
        flags |= CRN_ALLOW_INVALID;
    const node_t *node = router_choose_random_node(exclude, options->ExcludeNodes, flags);
    if (!node) {
        log_warn(LD_REND, "We only have %d introduction points established for %s; wanted %u.",
                 smartlist_len(service->intro_nodes), safe_str_client(service->service_id),
                 service->n_intro_points_wanted);
        // The caller stops adding points on -1, since another draw from the same exclusion list
        // would fare no better.
        return -1;
    }
    extend_info_t *info = extend_info_from_node(node, 0);
    if (!info) {
        /* Chosen with a descriptor, so this is not expected; try another relay next time. */
        smartlist_add(exclude, const_cast<node_t *>(node));
        // Returning 0 lets the caller's loop go on, but this turn is spent, so the pass may end
        // one point short.
        return 0;
    }
    // Excluding the relay at once keeps later turns of the same pass from putting a second point
    // on it.
    smartlist_add(exclude, const_cast<node_t *>(node));
    rend_intro_point_t *intro = rend_service_intro_point_new(info);
    if (!intro)
        return -1;
    // The point must be in the list before the launch: the circuit may be open already, and its
    // handler then looks the point up straight away.
    smartlist_add(service->intro_nodes, intro);
    log_info(LD_REND, "Picked router %s as an intro point for %s.",
             safe_str_client(node_describe(node)), safe_str_client(service->service_id));
    // A failed launch leaves the point in the list and still returns 0. The next review finds it
    // without a circuit and queues it for a retry or drops it.
    if (rend_service_launch_establish_intro(service, intro) < 0)
        log_warn(LD_REND, "Error launching circuit to node %s for service %s.",
                 safe_str_client(extend_info_describe(intro->extend_info)),
                 safe_str_client(service->service_id));
    return 0;
}

} // namespace

// Makes a point with a fresh key of its own, which later identifies it among the service's
// circuits. The info pointer is stored as it is, not copied. Returns null if no key could be
// generated.
rend_intro_point_t *rend_service_intro_point_new(extend_info_t *info)
{
    auto *intro = static_cast<rend_intro_point_t *>(mox_malloc_zero(sizeof(rend_intro_point_t)));
    intro->extend_info = info;
    intro->intro_key = crypto_pk_new();
    if (crypto_pk_generate_key(intro->intro_key) < 0) {
        log_warn(LD_BUG, "Couldn't generate a key for an introduction point.");
        rend_intro_point_free(intro);
        return nullptr;
    }
    // Both times start at -1, for not set. Zero would read as a real time long past, and the point
    // would be retired on its first review.
    intro->time_published = -1;
    intro->time_to_expire = -1;
    intro->max_introductions =
        crypto_rand_int_range(INTRO_POINT_MIN_INTRODUCTIONS, INTRO_POINT_MAX_INTRODUCTIONS);
    return intro;
}

// One maintenance pass: renew the launch window, collect the relays to avoid, review the existing
// points, relaunch lost circuits, then add points up to the wanted number.
void rend_service_consider_intro_points_of(rend_service_t *service, time_t now)
{
    if (!service->intro_nodes || !service->expiring_nodes)
        return;
    // A new window opens once the old one has fully passed. While the current one is full the
    // whole pass is skipped, so expiry of points waits as well.
    if (service->intro_period_started + INTRO_CIRC_WINDOW_SECONDS < now) {
        service->intro_period_started = now;
        service->n_intro_circuits_launched = 0;
    } else if (intro_window_full(service)) {
        return;
    }
    smartlist_t *exclude = smartlist_new();
    smartlist_t *retry = smartlist_new();
    for (const rend_intro_point_t *old :
         smartlist_items<const rend_intro_point_t>(service->expiring_nodes)) {
        /* A retired point keeps its circuit until the next upload: a new one on the same relay
         * could not be told apart from it. */
        const node_t *node = node_get_by_id(old->extend_info->identity_digest);
        if (node)
            smartlist_add(exclude, const_cast<node_t *>(node));
    }
    // Must run before any relay is chosen, because it completes exclude with the relays of the
    // current points and fills retry.
    review_intro_points(service, now, exclude, retry);
    for (rend_intro_point_t *intro : smartlist_items<rend_intro_point_t>(retry)) {
        /* The window's limit holds within one pass too: the rest wait for the next window. */
        if (intro_window_full(service))
            break;
        if (rend_service_launch_establish_intro(service, intro) < 0) {
            log_warn(LD_REND, "Error launching circuit to node %s for service %s.",
                     safe_str_client(extend_info_describe(intro->extend_info)),
                     safe_str_client(service->service_id));
            // The point leaves the owning list before it is freed. The count taken below is then
            // one lower, so a replacement can be picked in this same pass.
            smartlist_remove(service->intro_nodes, intro);
            rend_intro_point_free(intro);
            continue;
        }
        ++intro->circuit_retries;
    }
    // Frees the list alone; the points in it still belong to the service.
    smartlist_free(retry);
    // Counts points whose circuits are pending or still waiting for a retry, not just established
    // ones, so they are not replaced while they have a chance.
    const int n_points = smartlist_len(service->intro_nodes);
    const int wanted = static_cast<int>(service->n_intro_points_wanted);
    if (!smartlist_len(service->expiring_nodes) && n_points >= wanted) {
        smartlist_free(exclude);
        return;
    }
    // With 3 wanted and 1 present, 2 are added. With none present the extra ones are launched on
    // top, and circuits beyond the wanted number are given up as they open. A result of zero or
    // less adds nothing.
    int n_new = wanted - n_points;
    if (n_points == 0)
        n_new += NUM_EXTRA_INTRO_POINTS_WHEN_NONE;
    for (int i = 0; i < n_new && !intro_window_full(service); ++i) {
        if (add_new_intro_point(service, exclude) < 0)
            break;
    }
    smartlist_free(exclude);
}

// Does nothing until some circuit has been completed, since launches before that would use up the
// window with little hope of success.
void rend_consider_services_intro_points(void)
{
    if (!have_completed_a_circuit())
        return;
    smartlist_t *services = rend_service_list_get();
    if (!services)
        return;
    const time_t now = time(nullptr);
    for (rend_service_t *service : smartlist_items<rend_service_t>(services))
        rend_service_consider_intro_points_of(service, now);
}

// Returns 0 when a circuit was launched or was already open, else -1. The point should already be
// in the service's list, because an open circuit is handled before this returns.
int rend_service_launch_establish_intro(rend_service_t *service, rend_intro_point_t *intro)
{
    log_info(LD_REND, "Launching circuit to introduction point %s for service %s",
             safe_str_client(extend_info_describe(intro->extend_info)), service->service_id);
    rep_hist_note_used_internal(time(nullptr), 1, 0);
    ++service->n_intro_circuits_launched;
    origin_circuit_t *circ =
        circuit_launch_by_extend_info(CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, intro->extend_info,
                                      CIRCLAUNCH_NEED_UPTIME | CIRCLAUNCH_IS_INTERNAL);
    if (!circ) {
        log_info(LD_REND, "Can't launch circuit to establish introduction at %s.",
                 safe_str_client(extend_info_describe(intro->extend_info)));
        return -1;
    }
    // The service data and the key are set before the open state is looked at: the handler finds
    // the service through rend_data and the point through intro_key.
    rend_data_free(circ->rend_data);
    circ->rend_data =
        rend_data_service_create(service->service_id, service->pk_digest, nullptr,
                                 service->auth_type);
    crypto_pk_free(circ->intro_key);
    // The circuit gets its own hold on the key, as circuit and point are freed at different times.
    circ->intro_key = crypto_pk_dup_key(intro->intro_key);
    // The launcher may hand back a circuit that is open already, in which case the opening step is
    // run from here.
    if (circ->state == CIRCUIT_STATE_OPEN)
        rend_service_intro_has_opened(circ);
    return 0;
}

// Retired points keep their circuits open, so they are subtracted before comparing. With 3 wanted
// and 1 expiring, 4 open circuits give 3 and the cell is sent; 5 give 4 and this circuit is
// surplus.
void rend_service_intro_has_opened_for(rend_service_t *service, origin_circuit_t *circuit)
{
    const int n_open = count_established_intro_circuits(service);
    const int n_expiring = smartlist_len(service->expiring_nodes);
    if (n_open - n_expiring > static_cast<int>(service->n_intro_points_wanted)) {
        repurpose_surplus_intro_circuit(service, circuit);
        return;
    }
    send_establish_intro(service, circuit);
}

void rend_service_intro_has_opened(origin_circuit_t *circuit)
{
    mox_assert(circuit->purpose == CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
    rend_service_t *service =
        circuit->rend_data ? rend_service_get_by_pk_digest(circuit->rend_data->rend_pk_digest)
                           : nullptr;
    // Without a matching service there is no key or point to speak for, so the circuit is closed.
    if (!service) {
        log_warn(LD_REND, "Unrecognized service ID %s on introduction circuit %u.",
                 circuit->rend_data ? safe_str_client(circuit->rend_data->onion_address) : "",
                 (unsigned)circuit->n_circ_id);
        circuit_mark_for_close(circuit, END_CIRC_REASON_NOSUCHSERVICE);
        return;
    }
    rend_service_intro_has_opened_for(service, circuit);
}

// Accepts the relay's confirmation, returning 0, or closes the circuit and returns -1. The service
// may be null, which is handled after the purpose check.
int rend_service_intro_established_for(rend_service_t *service, origin_circuit_t *circuit)
{
    // This also rejects a second confirmation on the same circuit, because the first one changed
    // the purpose to S_INTRO.
    if (circuit->purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO) {
        log_warn(LD_PROTOCOL, "received INTRO_ESTABLISHED cell on non-intro circuit.");
        circuit_mark_for_close(circuit, END_CIRC_REASON_MOXPROTOCOL);
        return -1;
    }
    if (!service) {
        log_warn(LD_REND, "Unknown service on introduction circuit %u.",
                 (unsigned)circuit->n_circ_id);
        circuit_mark_for_close(circuit, END_CIRC_REASON_MOXPROTOCOL);
        return -1;
    }
    rend_intro_point_t *intro = rend_service_find_intro_point_of(service, circuit);
    if (!intro) {
        log_warn(LD_REND,
                 "Introduction circuit established without a rend_intro_point_t object for "
                 "service %s on circuit %u",
                 safe_str_client(service->service_id), (unsigned)circuit->n_circ_id);
        circuit_mark_for_close(circuit, END_CIRC_REASON_MOXPROTOCOL);
        return -1;
    }
    intro->circuit_established = 1;
    // The set of usable points has changed, so the descriptor is marked with the time from which
    // it is out of date.
    service->desc_is_dirty = time(nullptr);
    circuit_change_purpose(circuit, CIRCUIT_PURPOSE_S_INTRO);
    log_info(LD_REND, "Received INTRO_ESTABLISHED cell on circuit %u for service %s",
             (unsigned)circuit->n_circ_id, safe_str_client(service->service_id));
    pathbias_mark_use_success(circuit);
    return 0;
}

// The cell's arrival is the whole message, so its body is ignored. An unknown service is passed on
// as null for the callee to reject.
int rend_service_intro_established(origin_circuit_t *circuit, const uint8_t *request,
                                   size_t request_len)
{
    (void)request;
    (void)request_len;
    rend_service_t *service =
        circuit->rend_data ? rend_service_get_by_pk_digest(circuit->rend_data->rend_pk_digest)
                           : nullptr;
    return rend_service_intro_established_for(service, circuit);
}

// Closes the circuits of the retired points and frees the points. Run after a descriptor upload,
// when the service no longer needs to keep them reachable.
void rend_service_release_expiring_points(rend_service_t *service)
{
    if (!service->expiring_nodes)
        return;
    for (rend_intro_point_t *intro : smartlist_items<rend_intro_point_t>(service->expiring_nodes)) {
        // The circuit is looked up first, because the search reads the point's relay identity,
        // which is gone once the point is freed.
        origin_circuit_t *circ = find_intro_circuit(intro, service->pk_digest);
        if (circ)
            circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
        rend_intro_point_free(intro);
    }
    // Clearing drops the pointers to the points freed above; the empty list itself is kept for
    // later retirements.
    smartlist_clear(service->expiring_nodes);
}

void rend_service_desc_has_uploaded(const rend_data_t *rend_data)
{
    if (!rend_data)
        return;
    rend_service_t *service = rend_service_get_by_service_id(rend_data->onion_address);
    if (service)
        rend_service_release_expiring_points(service);
}

// Prefers an established circuit over one still being set up. Returns null if the point has
// neither, or has no relay information.
origin_circuit_t *find_intro_circuit(rend_intro_point_t *intro, const char *pk_digest)
{
    if (!intro || !intro->extend_info)
        return nullptr;
    origin_circuit_t *circ =
        find_intro_circuit_of_purpose(intro, pk_digest, CIRCUIT_PURPOSE_S_INTRO);
    if (circ)
        return circ;
    return find_intro_circuit_of_purpose(intro, pk_digest, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
}

rend_intro_point_t *rend_service_find_intro_point_of(rend_service_t *service,
                                                     const origin_circuit_t *circ)
{
    if (!service || !circ->intro_key)
        return nullptr;
    // Points in use are searched first, then retired ones, so a circuit whose point is retired
    // still resolves. The key decides, since each point has its own.
    for (smartlist_t *list : {service->intro_nodes, service->expiring_nodes}) {
        if (!list)
            continue;
        for (rend_intro_point_t *intro : smartlist_items<rend_intro_point_t>(list)) {
            if (crypto_pk_eq_keys(intro->intro_key, circ->intro_key))
                return intro;
        }
    }
    return nullptr;
}

// Finds the service by its onion address and then the point by the circuit's key. An unknown
// service gives null, as the callee accepts a null service.
rend_intro_point_t *find_intro_point(origin_circuit_t *circ)
{
    if (!circ || !circ->rend_data)
        return nullptr;
    return rend_service_find_intro_point_of(
        rend_service_get_by_service_id(circ->rend_data->onion_address), circ);
}

void rend_service_dump_stats_of(const rend_service_t *service, int severity)
{
    mox_log(severity, LD_GENERAL, "Service configured in \"%s\":",
            service->directory ? service->directory : "[EPHEMERAL]");
    if (!service->intro_nodes)
        return;
    int i = 0;
    // Lists the points in use, numbered from 0; retired ones are left out even while their
    // circuits remain open.
    for (rend_intro_point_t *intro : smartlist_items<rend_intro_point_t>(service->intro_nodes)) {
        const char *where = safe_str_client(extend_info_describe(intro->extend_info));
        const origin_circuit_t *circ = find_intro_circuit(intro, service->pk_digest);
        if (!circ)
            mox_log(severity, LD_GENERAL, "  Intro point %d at %s: no circuit", i, where);
        else
            mox_log(severity, LD_GENERAL, "  Intro point %d at %s: circuit is %s", i, where,
                    circuit_state_to_string(circ->state));
        ++i;
    }
}

void rend_service_dump_stats(int severity)
{
    smartlist_t *services = rend_service_list_get();
    if (!services)
        return;
    for (const rend_service_t *service : smartlist_items<const rend_service_t>(services))
        rend_service_dump_stats_of(service, severity);
}
