/*
 * Matches streams to origin circuits and keeps the stock of circuits in order: it launches or
 * reuses circuits, predicts which will be wanted, expires old or slow ones and picks the best one
 * for a stream. Periodic calls do the upkeep. A stream's attach call looks for an open circuit,
 * then for one still building, then launches; it then waits until circuit_has_opened offers
 * pending streams their turn again. Failure counters kept here throttle launches across periods.
 * Onion-service and relay self-test steps run through hook tables whose entries may be null.
 */
#define CIRCUITUSE_PRIVATE
#include "or/circuit/circuituse.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/di_ops.h"
#include "common/binascii.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/bridges.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/circuitstats.h"
#include "or/circuit/entrynodes.h"
#include "or/config/config.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/link/channel.h"
#include "or/link/channel_cells.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/nodelist/desc_download.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerlist.h"
#include "or/history/predict_ports.h"
#include "or/history/rephist.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/connection_ap_retry.h"
#include "or/stream/connection_isolation.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/rend/rend_data_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

/* The onion-service sides' steps; null entries until the top installs them. */
static circuit_rend_hooks_t rend_hooks = {};

namespace
{

// Failures counted since the last reset. circuit_build_failed raises it through
// circuit_increment_failure_count, and circuit_reset_failure_count returns it to zero at each
// period's end.
int n_circuit_failures = 0;
// Verdict carried over from the period before, so that a single bad period does not stop launches
// by itself: circuit_launch_by_extend_info wants this flag and a high current count together.
int did_circs_fail_last_period = 0;
// Set when the bandwidth test has been started. From then on testing circuits are closed as soon
// as they open, until reset_bandwidth_test clears it.
int have_performed_bandwidth_test = 0;
time_t last_expired_clientside_circuits = 0;
// Zero at start, so the first periodic call with a real clock value runs the upkeep at once.
time_t time_to_expire_and_reset = 0;

// A timestamp_dirty of 0 means no stream has used the circuit yet, so it is not past its time
// however old it is. With MaxCircuitDirtiness at 600 and a circuit dirty since 1000, the answer
// turns true at 1600 and is still false at 1599.
bool circuit_is_dirty_past(const circuit_t *circ, time_t now)
{
    return circ->timestamp_dirty &&
           circ->timestamp_dirty + get_options()->MaxCircuitDirtiness <= now;
}

// Used for log lines, where -1 stands for a circuit that has no build state.
int num_hops_or_minus_one(const origin_circuit_t *circ)
{
    return circ->build_state ? circ->build_state->desired_path_len : -1;
}

} // namespace

/* ---- Launching ---- */

origin_circuit_t *circuit_launch(uint8_t purpose, int flags)
{
    // With no last hop given, a general-purpose launch never takes the reuse path in the callee:
    // that needs either an extend_info or some other purpose.
    return circuit_launch_by_extend_info(purpose, nullptr, flags);
}

// Works in a fixed order: check the directory information, try to reuse an existing circuit, apply
// the failure throttle, and only then build a new one. Null means nothing was launched, and
// callers have to cope with it. The extend_info stays the caller's, who frees it afterwards.
origin_circuit_t *circuit_launch_by_extend_info(uint8_t purpose, const extend_info_t *extend_info,
                                                int flags)
{
    const or_options_t *options = get_options();
    const int onehop = (flags & CIRCLAUNCH_ONEHOP_TUNNEL) != 0;
    // One-hop tunnels skip this check, because directory fetches travel over them and they must
    // work before any consensus is there. Requiring directory information here would keep a fresh
    // client from ever getting it.
    if (!onehop) {
        const consensus_path_type_t path = router_have_consensus_path();
        // An internal circuit is content with any known consensus path, while one that leaves the
        // network needs a consensus with exits. With CONSENSUS_PATH_INTERNAL the first kind is
        // launched and the second is refused.
        const bool have_path = (flags & CIRCLAUNCH_IS_INTERNAL) ? path != CONSENSUS_PATH_UNKNOWN
                                                                : path == CONSENSUS_PATH_EXIT;
        if (!router_have_minimum_dir_info() || !have_path) {
            log_debug(LD_CIRC, "Haven't %s yet; canceling circuit launch.",
                      !router_have_minimum_dir_info() ? "fetched enough directory info"
                                                      : "received a consensus with exits");
            return nullptr;
        }
    }

    // Reuse pays only if there is a hop to add or a purpose to change, so a plain general launch
    // is left out. Testing circuits and one-hop tunnels always get a circuit of their own, and so
    // do client rendezvous circuits when WebgateRendezvousPoints is set, since a reused circuit
    // would keep the last hop it already has.
    if ((extend_info || purpose != CIRCUIT_PURPOSE_C_GENERAL) &&
        purpose != CIRCUIT_PURPOSE_TESTING && !onehop &&
        !(purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND && options->WebgateRendezvousPoints)) {
        origin_circuit_t *circ =
            circuit_find_to_cannibalize(purpose, const_cast<extend_info_t *>(extend_info), flags);
        if (circ) {
            const uint8_t old_purpose = circ->purpose;
            log_info(LD_CIRC, "Cannibalizing circ '%s' for purpose %d (%s)",
                     build_state_get_exit_nickname(circ->build_state), (int)purpose,
                     circuit_purpose_to_string(purpose));
            // For these two purposes the path that was already built is settled with the path-bias
            // accounting before the purpose changes and another hop is added. The result is
            // ignored: the reuse goes ahead either way.
            if ((purpose == CIRCUIT_PURPOSE_S_CONNECT_REND ||
                 purpose == CIRCUIT_PURPOSE_C_INTRODUCING) &&
                circ->path_state == PATH_STATE_BUILD_SUCCEEDED)
                (void)pathbias_check_close(circ, END_CIRC_REASON_FINISHED);
            // Saved before the start time is overwritten below, because the control event reports
            // the earlier start and purpose next to the new ones.
            const struct timeval old_began = circ->timestamp_began;
            circuit_change_purpose(circ, purpose);
            // Restarts the build clock. circuit_expire_building measures from timestamp_began, so
            // a circuit that sat idle for five minutes before being reused would otherwise count
            // as timed out while its extra hop is still being added.
            mox_gettimeofday(&circ->timestamp_began);
            (void)control_event_circuit_cannibalized(circ, old_purpose, &old_began);
            switch (purpose) {
            case CIRCUIT_PURPOSE_C_GENERAL:
            case CIRCUIT_PURPOSE_C_INTRODUCING:
            case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
            case CIRCUIT_PURPOSE_S_CONNECT_REND:
                // A general launch gets here only with an extend_info, by the condition above. For
                // the other three purposes the caller has to pass one, as there is no hop to
                // extend to without it.
                mox_assert(extend_info);
                if (circuit_extend_to_new_exit(circ, extend_info) < 0)
                    return nullptr;
                break;
            case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
                break; /* its last hop becomes the rendezvous point */
            default:
                log_warn(LD_BUG, "unexpected purpose %d when cannibalizing a circ.", (int)purpose);
                return nullptr;
            }
            return circ;
        }
    }

    // Launching stops only when the last period and the current one both went over the limit. It
    // resumes once the next reset clears the count. Reusing a circuit, handled above, is not held
    // back by this throttle.
    if (did_circs_fail_last_period && n_circuit_failures > MAX_CIRCUIT_FAILURES)
        return nullptr;
    return circuit_establish_circuit(purpose, extend_info, flags);
}

/* ---- Upkeep ---- */

namespace
{

// Launches at most one circuit per call. The needs are tried in order: an exit for predicted
// ports, internal circuits for a local onion service, internal circuits for onion-service clients,
// and last the circuits that build-time learning asks for. Returning after each launch lets the
// next call count the new circuit before deciding again.
void circuit_predict_and_launch_new(void)
{
    const time_t now = time(nullptr);
    int num = 0, num_internal = 0, num_uptime_internal = 0;
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        // The state is not looked at, so circuits still being built count as well. Without that,
        // every call would launch another one until the first had opened. Circuits that have
        // carried a stream are left out, as they are no longer spares.
        if (!CIRCUIT_IS_ORIGIN(circ) || circ->marked_for_close || circ->timestamp_dirty ||
            circ->purpose != CIRCUIT_PURPOSE_C_GENERAL)
            continue;
        const origin_circuit_t *ocirc = CONST_TO_ORIGIN_CIRCUIT(circ);
        if (ocirc->unusable_for_new_conns || ocirc->build_state->onehop_tunnel)
            continue;
        ++num;
        if (ocirc->build_state->is_internal) {
            ++num_internal;
            if (ocirc->build_state->need_uptime)
                ++num_uptime_internal;
        }
    }
    SMARTLIST_FOREACH_END(circ);

    // Upper bound for the spare stock, put ahead of all the needs below: once it is reached, none
    // of them gets a circuit.
    if (num >= MAX_UNUSED_OPEN_CIRCUITS)
        return;
    const consensus_path_type_t path = router_have_consensus_path();
    int port_needs_uptime = 0, port_needs_capacity = 1;
    if (!circuit_all_predicted_ports_handled(now, &port_needs_uptime, &port_needs_capacity) &&
        path == CONSENSUS_PATH_EXIT) {
        int flags = 0;
        if (port_needs_uptime)
            flags |= CIRCLAUNCH_NEED_UPTIME;
        if (port_needs_capacity)
            flags |= CIRCLAUNCH_NEED_CAPACITY;
        log_info(LD_CIRC, "Have %d clean circs (%d internal), need another exit circ.", num,
                 num_internal);
        (void)circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, flags);
        return;
    }
    // With no hook installed this branch is skipped, as if no service were configured. A service
    // wants three clean internal circuits of the uptime kind; internal circuits without uptime do
    // not count towards them.
    if (rend_hooks.num_rend_services && rend_hooks.num_rend_services() > 0 &&
        num_uptime_internal < 3 && path != CONSENSUS_PATH_UNKNOWN) {
        log_info(LD_CIRC, "Have %d clean circs (%d internal), need another internal circ for my "
                          "hidden service.",
                 num, num_internal);
        (void)circuit_launch(CIRCUIT_PURPOSE_C_GENERAL,
                             CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_NEED_UPTIME |
                                 CIRCLAUNCH_IS_INTERNAL);
        return;
    }
    int hs_needs_uptime = 0, hs_needs_capacity = 1;
    // Clients want two internal circuits, and two with uptime when the prediction asks for it. For
    // example, two internal circuits of which one has uptime are enough for an ordinary
    // prediction, but cause a launch when hs_needs_uptime is set.
    if (rep_hist_get_predicted_internal(now, &hs_needs_uptime, &hs_needs_capacity) &&
        ((num_uptime_internal < 2 && hs_needs_uptime) || num_internal < 2) &&
        path != CONSENSUS_PATH_UNKNOWN) {
        int flags = CIRCLAUNCH_IS_INTERNAL;
        if (hs_needs_uptime)
            flags |= CIRCLAUNCH_NEED_UPTIME;
        if (hs_needs_capacity)
            flags |= CIRCLAUNCH_NEED_CAPACITY;
        log_info(LD_CIRC, "Have %d clean circs (%d uptime-internal, %d internal), need another "
                          "hidden service circ.",
                 num, num_uptime_internal, num_internal);
        (void)circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, flags);
        return;
    }
    // Learning launches stop two circuits short of the limit, which leaves the last two places to
    // the predicted needs above.
    if (num < MAX_UNUSED_OPEN_CIRCUITS - 2 && !circuit_build_times_disabled() &&
        circuit_build_times_needs_circuits_now(get_circuit_build_times())) {
        int flags = CIRCLAUNCH_NEED_CAPACITY;
        // A consensus without exits allows internal circuits only; without this flag the launch
        // would be refused by the consensus check in circuit_launch_by_extend_info.
        if (path == CONSENSUS_PATH_INTERNAL)
            flags |= CIRCLAUNCH_IS_INTERNAL;
        log_info(LD_CIRC, "Have %d clean circs need another buildtime test circ.", num);
        (void)circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, flags);
    }
}

// Closes two groups: circuits whose time since first use has run out and that carry no stream, and
// open circuits that were never used and have been idle past a cutoff. Circuits that are still
// building belong to circuit_expire_building instead.
void circuit_expire_old_circuits_clientside(void)
{
    struct timeval now;
    mox_gettimeofday(&now);
    last_expired_clientside_circuits = now.tv_sec;
    struct timeval cutoff = now;
    // While build times are still being learned, idle circuits get ten minutes, whatever
    // CircuitIdleTimeout says. At a clock of 10000 the cutoff is then 9400, and an unused circuit
    // that began at 9399 is due.
    if (circuit_build_times_needs_circuits(get_circuit_build_times()) &&
        !circuit_build_times_disabled())
        cutoff.tv_sec -= 600; /* the learner still wants circuits around */
    else
        cutoff.tv_sec -= get_options()->CircuitIdleTimeout;

    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        if (circ->marked_for_close || !CIRCUIT_IS_ORIGIN(circ))
            continue;
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
        // The comparison is strict, whereas circuit_is_dirty_past also accepts equality. A circuit
        // dirty since 1000 with a limit of 600 takes no new streams from 1600 on and is closed
        // from 1601 on, provided its last stream is gone.
        if (circ->timestamp_dirty &&
            circ->timestamp_dirty + get_options()->MaxCircuitDirtiness < now.tv_sec &&
            !ocirc->p_streams) {
            log_debug(LD_CIRC, "Closing n_circ_id %u (dirty %ld sec ago, purpose %d)",
                      (unsigned)circ->n_circ_id, (long)(now.tv_sec - circ->timestamp_dirty),
                      circ->purpose);
            // A circuit being probed for path bias is left open here; circuit_expire_building ends
            // it by the close-time cutoff.
            if (circ->purpose != CIRCUIT_PURPOSE_PATH_BIAS_TESTING)
                circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
        } else if (!circ->timestamp_dirty && circ->state == CIRCUIT_STATE_OPEN &&
                   timercmp(&circ->timestamp_began, &cutoff, <)) {
            // Purposes listed here may be closed when idle. The rest fall to the default case,
            // which only reports them. Idle time runs from timestamp_began, which reuse sets anew,
            // not from the circuit's creation.
            switch (circ->purpose) {
            case CIRCUIT_PURPOSE_C_GENERAL:
            case CIRCUIT_PURPOSE_C_INTRODUCING:
            case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
            case CIRCUIT_PURPOSE_C_INTRODUCE_ACKED:
            case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
            case CIRCUIT_PURPOSE_C_REND_READY:
            case CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED:
            case CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT:
            case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
            case CIRCUIT_PURPOSE_S_CONNECT_REND:
            case CIRCUIT_PURPOSE_TESTING:
                log_debug(LD_CIRC, "Closing circuit that has been unused for %ld msec.",
                          tv_mdiff(&circ->timestamp_began, &now));
                circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
                break;
            default:
                // Introduction and joined rendezvous circuits of a service are expected to last,
                // so they are passed over in silence. The flag limits the notice to one per
                // circuit, since this loop meets the same circuit again in each pass.
                if (!ocirc->is_ancient && circ->purpose != CIRCUIT_PURPOSE_S_INTRO &&
                    circ->purpose != CIRCUIT_PURPOSE_S_REND_JOINED) {
                    log_notice(LD_CIRC,
                               "Ancient non-dirty circuit %d is still around after %ld "
                               "milliseconds. Purpose: %d (%s)",
                               (int)ocirc->global_identifier,
                               tv_mdiff(&circ->timestamp_began, &now), circ->purpose,
                               circuit_purpose_to_string(circ->purpose));
                    ocirc->is_ancient = 1;
                }
                break;
            }
        }
    }
    SMARTLIST_FOREACH_END(circ);
}

} // namespace

namespace
{

/* The script of MOX_TESTING_CIRCUITS and how far it got. */
struct testing_script_t {
    // Set at the first call, before the environment is examined, so that an absent or refused
    // script is not looked up again.
    bool loaded = false;
    smartlist_t *actions = nullptr; /* owned strings */
    // Index of the action being run. It moves on only after the circuit of that step has been
    // dealt with.
    int next = 0;
    // Zero means that no step is under way and the next call may launch. An identifier is kept
    // rather than a pointer, because the circuit can be freed between two calls.
    uint32_t circ_id = 0; /* global identifier of the circuit of the current step */
    // Tells an open circuit that still has to receive its action from one whose action has been
    // carried out and whose outcome is awaited.
    bool applied = false;
    time_t quiet_until = 0; /* steps are two seconds apart, so that observers can keep up */
};
testing_script_t testing_script;

/* A relay with a descriptor that is not on circ, as a target for one more hop; null if none. */
extend_info_t *testing_new_hop_for(origin_circuit_t *circ)
{
    SMARTLIST_FOREACH_BEGIN(nodelist_get_list(), const node_t *, node)
    {
        if (!node_has_descriptor(node) || !node->is_running)
            continue;
        bool on_circ = false;
        // The path is a ring, so the loop tests for the head after each step and thus looks at the
        // head once. It needs a circuit with at least one hop; a null cpath would be dereferenced.
        crypt_path_t *hop = circ->cpath;
        do {
            if (hop->extend_info &&
                mox_memeq(hop->extend_info->identity_digest, node->identity, DIGEST_LEN))
                on_circ = true;
            hop = hop->next;
        } while (hop != circ->cpath);
        if (!on_circ)
            return extend_info_from_node(node, 0);
    }
    SMARTLIST_FOREACH_END(node);
    return nullptr;
}

/* Applies action to the open circuit circ. */
void testing_apply(origin_circuit_t *circ, const char *action)
{
    // The path text is allocated for this call and has to be freed after logging.
    char *path = circuit_list_path(circ, 0);
    log_notice(LD_CIRC, "Testing: circuit %u (n_circ_id %u) is open with %d hops: %s; %s.",
               (unsigned)circ->global_identifier, (unsigned)circ->n_circ_id,
               circuit_get_cpath_len(circ), path, action);
    mox_free(path);
    if (!strcmp(action, "cannibalize")) {
        extend_info_t *target = testing_new_hop_for(circ);
        if (!target) {
            log_warn(LD_CIRC, "Testing: no relay is left for a fourth hop.");
            return;
        }
        // The search for a reusable circuit is free to pick a different one, or a new circuit may
        // be launched, so the result is compared with circ before the log claims that this circuit
        // is being extended.
        origin_circuit_t *c = circuit_launch_by_extend_info(CIRCUIT_PURPOSE_C_GENERAL, target,
                                                            CIRCLAUNCH_NEED_CAPACITY);
        log_notice(LD_CIRC, "Testing: cannibalizing circuit %u for a hop to %s: %s.",
                   (unsigned)circ->global_identifier, extend_info_describe(target),
                   c == circ ? "extending it" : "another circuit was chosen");
        // Freed only after the log line, which still describes the target.
        extend_info_free(target);
    } else if (!strcmp(action, "truncate")) {
        // The command goes to cpath->next, the second hop, with a one-byte reason. On a three-hop
        // circuit that asks the second relay to drop the third. The driver afterwards waits for
        // the circuit to close.
        const char reason = END_CIRC_REASON_REQUESTED;
        (void)relay_send_command_from_edge(0, circ, RELAY_COMMAND_TRUNCATE, &reason, 1,
                                           circ->cpath->next);
    } else if (!strcmp(action, "destroy")) {
        circuit_mark_for_close(circ, END_CIRC_REASON_REQUESTED);
    }
}

} // namespace

// A small state machine that advances by at most one step per call. For the script "open": a call
// launches the circuit; a later one at time 12 finds it open, applies the action and stays quiet
// until 14; the call at 14 logs that it is still open, moves to the next action and stays quiet
// until 16.
void circuit_testing_drive(time_t now)
{
    testing_script_t &ts = testing_script;
    if (!ts.loaded) {
        ts.loaded = true;
        const char *spec = getenv(MOX_TESTING_CIRCUITS_ENV);
        if (!spec || !*spec)
            return;
        if (!get_options()->TestingMoxNetwork) {
            log_warn(LD_CONFIG, "%s is only read on a testing network; ignoring it.",
                     MOX_TESTING_CIRCUITS_ENV);
            return;
        }
        ts.actions = smartlist_new();
        smartlist_split_string(ts.actions, spec, ",", SPLIT_TRIM_SPACE | SPLIT_SKIP_EMPTY, 0);
    }
    // The usual way out on an ordinary run, where no script was loaded and the list is null.
    if (!ts.actions || now < ts.quiet_until)
        return;
    if (ts.circ_id) {
        origin_circuit_t *circ = circuit_get_by_global_id(ts.circ_id);
        const char *action = static_cast<const char *>(smartlist_get(ts.actions, ts.next));
        // These two actions leave the circuit standing, so their step ends with a look at the
        // circuit. The other actions are finished only when the circuit is gone.
        const bool keeps = !strcmp(action, "open") || !strcmp(action, "cannibalize");
        // Also taken when the circuit failed before it ever opened. The action is then skipped and
        // the script goes on, rather than waiting for a circuit that will not come back.
        if (!circ || circ->marked_for_close) {
            log_notice(LD_CIRC, "Testing: circuit %u is closed.", (unsigned)ts.circ_id);
        } else if (circ->state != CIRCUIT_STATE_OPEN) {
            return;
        } else if (!ts.applied) {
            ts.applied = true;
            testing_apply(circ, action);
            ts.quiet_until = now + 2;
            return;
        } else if (!keeps) {
            return; /* waiting for it to close */
        } else {
            char *path = circuit_list_path(circ, 0);
            log_notice(LD_CIRC, "Testing: circuit %u stays open with %d hops: %s.",
                       (unsigned)circ->global_identifier, circuit_get_cpath_len(circ), path);
            mox_free(path);
        }
        ts.circ_id = 0;
        ts.applied = false;
        ++ts.next;
        ts.quiet_until = now + 2;
        return;
    }
    if (ts.next >= smartlist_len(ts.actions))
        return;
    origin_circuit_t *circ = circuit_launch(CIRCUIT_PURPOSE_C_GENERAL, CIRCLAUNCH_NEED_CAPACITY);
    // If the launch gave nothing, for example for want of directory information, circ_id stays
    // zero and the following call tries the same step again.
    if (circ) {
        ts.circ_id = circ->global_identifier;
        log_notice(LD_CIRC, "Testing: launched circuit %u.", (unsigned)ts.circ_id);
    }
}

void circuit_build_needed_circs(time_t now)
{
    const or_options_t *options = get_options();
    circuit_testing_drive(now);
    /* Streams first, so that the circuits they take are not launched a second time. */
    if (router_have_consensus_path() != CONSENSUS_PATH_UNKNOWN)
        connection_ap_rescan_and_attach_pending();
    if (router_have_consensus_path() != CONSENSUS_PATH_UNKNOWN &&
        rend_hooks.consider_services_intro_points)
        rend_hooks.consider_services_intro_points();
    // Expiry comes before prediction, because the count of spare circuits passes over those marked
    // for close. The other way round, circuits about to be closed would be taken for usable
    // spares.
    circuit_expire_old_circs_as_needed(now);
    // This option stops only the predictive launches. Waiting streams, service introduction points
    // and expiry above are handled regardless.
    if (!options->DisablePredictedCircuits)
        circuit_predict_and_launch_new();
}

time_t circuit_expire_old_circuits_clientside_last_run(void)
{
    return last_expired_clientside_circuits;
}

void circuit_expire_old_circs_as_needed(time_t now)
{
    // Equality still means waiting: with a period of 30 and a run at 100, the mark is 130, the
    // call at 130 returns, and the one at 131 does the work. The failure count, the address map
    // and circuit expiry thus share one rhythm.
    if (time_to_expire_and_reset >= now)
        return;
    // The nonzero argument makes the reset turn this period's count into the verdict for the next
    // one before clearing it.
    circuit_reset_failure_count(1);
    time_to_expire_and_reset = now + get_options()->NewCircuitPeriod;
    if (proxy_mode(get_options()))
        addressmap_clean(now);
    circuit_expire_old_circuits_clientside();
}

// Takes over the handled entries: each port that enough circuits already serve is removed and
// freed, so what is left is the list of ports that still need a circuit. Entries must be
// allocated, nonzero 16-bit ports.
void circuit_remove_handled_ports(smartlist_t *needed_ports)
{
    for (int i = 0; i < smartlist_len(needed_ports); ++i) {
        auto *port = static_cast<uint16_t *>(smartlist_get(needed_ports, i));
        mox_assert(*port);
        if (circuit_stream_is_being_handled(nullptr, *port, MIN_CIRCUITS_HANDLING_STREAM)) {
            // Removing an element puts another one into slot i, so the index steps back to have
            // that one examined too.
            smartlist_del(needed_ports, i--);
            mox_free(port);
        } else {
            log_debug(LD_CIRC, "Port %d is not handled.", *port);
        }
    }
}

/* ---- Building too long ---- */

namespace
{

// Rounds to whole milliseconds and splits them: 1500.4 becomes 1500, that is 1 second and 500000
// microseconds. timersub does the borrow when now has fewer microseconds than are taken away.
struct timeval cutoff_before(const struct timeval &now, double msec)
{
    const long ms = lround(msec);
    struct timeval d;
    d.tv_sec = ms / 1000;
    d.tv_usec = (ms % 1000) * 1000;
    struct timeval out;
    timersub(&now, &d, &out);
    return out;
}

// Strictly later: a circuit that began exactly at the cutoff counts as due.
bool began_after(const circuit_t *circ, const struct timeval &cutoff)
{
    return timercmp(&circ->timestamp_began, &cutoff, >);
}

const char *first_chan_state(const circuit_t *circ)
{
    return circ->n_chan ? channel_state_to_string(circ->n_chan->state) : "none";
}

} // namespace

/* A general circuit that opened shows the network is reachable; without one, timeouts are
 * relaxed rather than trusted. */
static bool expire_any_opened_general_circ(void)
{
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, c)
    {
        if (!CIRCUIT_IS_ORIGIN(c) || c->marked_for_close)
            continue;
        const origin_circuit_t *oc = CONST_TO_ORIGIN_CIRCUIT(c);
        // Purpose is not checked here; what counts is a path of the default length that has opened
        // and is still open. One-hop tunnels do not qualify, since reaching a first relay does not
        // show that whole paths can be built.
        if (oc->has_opened && c->state == CIRCUIT_STATE_OPEN && oc->build_state &&
            oc->build_state->desired_path_len == DEFAULT_ROUTE_LEN)
            return true;
    }
    SMARTLIST_FOREACH_END(c);
    return false;
}

namespace
{

/* The start times before which a circuit of each kind counts as building too long. */
struct expire_cutoffs_t {
    // Kept as a number beside the cutoffs because the log in expire_relaxed_instead prints it.
    double close_ms;
    struct timeval general, begindir, fourhop, c_rend, stream, c_intro, s_intro, close,
        extremely_old, hs_extremely_old;
};

} // namespace

// Turns durations into points in time once per pass, so that all circuits are judged by the same
// clock. With T at 3000 ms the general cutoff lies 3 s back, four hops 6 s, a client introduction
// 8 s and a service introduction 5.5 s. The larger factors allow for additional hops or round
// trips.
static expire_cutoffs_t expire_compute_cutoffs(const struct timeval &now,
                                               const or_options_t *options)
{
    const double T = get_circuit_build_timeout_ms();
    const double C = get_circuit_build_close_time_ms();
    expire_cutoffs_t k;
    k.close_ms = C;
    k.general = cutoff_before(now, T);
    k.begindir = k.general;
    k.fourhop = cutoff_before(now, T * (10.0 / 6.0) + 1000);
    // The option has a floor of 15 seconds and one more is added, so a CircuitStreamTimeout of 0
    // gives 16 seconds and a setting of 60 gives 61.
    k.c_rend = cutoff_before(now, (std::max(options->CircuitStreamTimeout, 15) + 1) * 1000.0);
    // With C at 60000 ms and no CircuitStreamTimeout this is 40000 + 1000, or 41 seconds. A longer
    // configured stream timeout takes over from the two-thirds share.
    k.stream = cutoff_before(now, std::max(C * (4.0 / 6.0), options->CircuitStreamTimeout * 1000.0) +
                                      1000);
    k.c_intro = cutoff_before(now, T * (14.0 / 6.0) + 1000);
    k.s_intro = cutoff_before(now, T * 1.5 + 1000);
    k.close = cutoff_before(now, C);
    k.extremely_old = cutoff_before(now, C * 2 + 1000);
    // Never shorter than SocksTimeout, so a timed-out onion-service circuit that was kept may
    // still complete while a stream could be waiting for it.
    k.hs_extremely_old =
        cutoff_before(now, std::max(C * 2 + 1000, options->SocksTimeout * 1000.0));
    return k;
}

/* Which cutoff applies depends on what the circuit is for and how far it got. */
static struct timeval expire_cutoff_for(const expire_cutoffs_t &k, const origin_circuit_t *ocirc)
{
    const circuit_t *victim = ocirc;
    // Tested first, because these circuits have already missed the cutoff for their purpose.
    // Without this they would be found due again on the next pass and the second chance would be
    // worth nothing.
    if (ocirc->hs_circ_has_timed_out)
        return k.hs_extremely_old;
    if (ocirc->build_state && ocirc->build_state->onehop_tunnel)
        return k.begindir;
    switch (victim->purpose) {
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
        return k.c_intro;
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
        return k.s_intro;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
        return k.c_rend;
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING:
    case CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT:
        return k.close;
    default:
        break;
    }
    // Opened once but building again, as happens when a finished circuit is extended by another
    // hop. It gets the stream cutoff rather than that of a fresh build.
    if (ocirc->has_opened && victim->state != CIRCUIT_STATE_OPEN)
        return k.stream;
    if (ocirc->build_state && ocirc->build_state->desired_path_len > DEFAULT_ROUTE_LEN)
        return k.fourhop;
    return k.general;
}

/* With no circuit opened, a circuit younger than the close time gets a relaxed timeout (counted
 * once) instead of being expired. Returns true when the circuit is kept. */
static bool expire_relaxed_instead(origin_circuit_t *ocirc, const expire_cutoffs_t &k,
                                   circuit_build_times_t *cbt, bool first_hop_succeeded)
{
    circuit_t *victim = ocirc;
    // Younger than the close time, so it is kept. The flag makes the timeout count once however
    // often the loop returns to this circuit, and expire_unopened_circ_kept reads it for the same
    // reason. It also makes circuit_is_better rank the circuit below those that built in time.
    if (began_after(victim, k.close)) {
        if (!ocirc->relaxed_timeout) {
            log_info(LD_CIRC,
                     "No circuits are opened. Relaxing timeout for circuit %d (a %s "
                     "%d-hop circuit in state %s with channel state %s). %d guards are "
                     "live.",
                     (int)ocirc->global_identifier, circuit_purpose_to_string(victim->purpose),
                     num_hops_or_minus_one(ocirc), circuit_state_to_string(victim->state),
                     first_chan_state(victim), num_live_entry_guards(0));
            (void)circuit_build_times_count_timeout(cbt, first_hop_succeeded);
            ocirc->relaxed_timeout = 1;
        }
        return true;
    }
    // Static, so the limit of one notice per hour is shared by all circuits, not counted for each.
    // Returning false lets the caller go on to expire the circuit.
    static ratelim_t relax_timeout_limit = RATELIM_INIT(3600);
    log_fn_ratelim(&relax_timeout_limit, LOG_NOTICE, LD_CIRC,
                   "No circuits are opened. Relaxed timeout for circuit %d (a %s %d-hop "
                   "circuit in state %s with channel state %s) to %ldms. However, it "
                   "appears the circuit has timed out anyway. %d guards are live.",
                   (int)ocirc->global_identifier, circuit_purpose_to_string(victim->purpose),
                   num_hops_or_minus_one(ocirc), circuit_state_to_string(victim->state),
                   first_chan_state(victim), (long)k.close_ms, num_live_entry_guards(0));
    return false;
}

/* An open circuit only expires while it still waits on an onion-service step. */
static bool expire_open_circ_due(origin_circuit_t *ocirc, const struct timeval &cutoff)
{
    const circuit_t *victim = ocirc;
    // Every purpose not listed is finished once it is open, and stays. For those compared by
    // timestamp_dirty the wait is measured from that mark, not from the start of the build; a mark
    // of 0 passes the comparison.
    switch (victim->purpose) {
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
        return true;
    case CIRCUIT_PURPOSE_C_REND_READY:
        return !ocirc->rend_data && victim->timestamp_dirty <= cutoff.tv_sec;
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED:
        return victim->timestamp_dirty <= cutoff.tv_sec;
    case CIRCUIT_PURPOSE_PATH_BIAS_TESTING:
        // This query has a side effect: a probe that was not answered in time is recorded as a
        // failed use before the circuit is closed.
        ocirc->path_state = PATH_STATE_USE_FAILED;
        return true;
    default:
        return false;
    }
}

/* A circuit still building that timed out teaches build-time learning; one that has streams is
 * a bug and is kept, and a counted one may be kept building for measurement. Returns true when
 * the circuit is kept. */
static bool expire_unopened_circ_kept(origin_circuit_t *ocirc, const expire_cutoffs_t &k,
                                      circuit_build_times_t *cbt, bool first_hop_succeeded,
                                      const struct timeval &now)
{
    circuit_t *victim = ocirc;
    // A circuit that is not open should have no streams yet, so this is reported as a bug, and the
    // circuit is kept because closing it would take the streams along.
    if (ocirc->p_streams) {
        log_warn(LD_BUG,
                 "Circuit %d (purpose %d, %s) has timed out, yet has attached "
                 "streams!",
                 (int)ocirc->global_identifier, victim->purpose,
                 circuit_purpose_to_string(victim->purpose));
        return true;
    }
    // Circuits that do not count for learning, or a learner without enough data so far, need no
    // measurement. False sends them on to be closed.
    if (!circuit_timeout_want_to_count_circ(ocirc) || !circuit_build_times_enough_to_compute(cbt))
        return false;
    // First timeout of a counted circuit: the controller hears that it failed, but the build goes
    // on under the measuring purpose so that its true build time can be learned. From the next
    // pass expire_cutoff_for gives it the close cutoff instead of the general one.
    if (victim->purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT) {
        (void)control_event_circuit_status(ocirc, CIRC_EVENT_FAILED, END_CIRC_REASON_TIMEOUT);
        circuit_change_purpose(victim, CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT);
        // A circuit that was relaxed earlier has had its timeout counted already; counting it
        // again would skew the learner.
        if (!ocirc->relaxed_timeout)
            (void)circuit_build_times_count_timeout(cbt, first_hop_succeeded);
        return true; /* left to finish building, for measurement */
    }
    // Second visit, now as a measuring circuit. With C at 60000 ms, anything begun over 121
    // seconds ago is blamed on a clock jump and kept out of the statistics. Otherwise the close is
    // counted, and when that count asks for it the timeout is computed anew. Either way the
    // circuit is then closed.
    if (timercmp(&victim->timestamp_began, &k.extremely_old, <)) {
        log_notice(LD_CIRC,
                   "Extremely large value for circuit build timeout: %lds. Assuming "
                   "clock jump. Purpose %d (%s)",
                   (long)(now.tv_sec - victim->timestamp_began.tv_sec), victim->purpose,
                   circuit_purpose_to_string(victim->purpose));
    } else if (circuit_build_times_count_close(cbt, first_hop_succeeded,
                                               victim->timestamp_created.tv_sec)) {
        circuit_build_times_set_timeout(cbt);
    }
    return false;
}

/* Onion-service circuits may be kept past their first timeout, marked, instead of closed.
 * Returns true when the circuit is kept. */
static bool expire_kept_as_timed_out_hs(origin_circuit_t *ocirc, const or_options_t *options)
{
    circuit_t *victim = ocirc;
    // Only the first timeout is forgiven, as the flag set below fails this test the next time. A
    // ready rendezvous circuit qualifies if its last handshake is still pending or it has no build
    // state. While the flag is set, circuit_is_acceptable refuses the circuit, so a waiting stream
    // can start another in parallel.
    if (!options->CloseHSClientCircuitsImmediatelyOnTimeout && !ocirc->hs_circ_has_timed_out &&
        (victim->purpose == CIRCUIT_PURPOSE_C_INTRODUCING ||
         victim->purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT ||
         victim->purpose == CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED ||
         (victim->purpose == CIRCUIT_PURPOSE_C_REND_READY &&
          (!ocirc->build_state || ocirc->build_state->pending_final_cpath)))) {
        log_info(LD_CIRC, "Marking circ %u (state %d:%s, purpose %d) as timed-out HS circ",
                 (unsigned)victim->n_circ_id, victim->state,
                 circuit_state_to_string(victim->state), victim->purpose);
        ocirc->hs_circ_has_timed_out = 1;
        return true;
    }
    // On the service side the slow circuit is left to finish while the hook starts a second
    // attempt beside it. Having set the flag, a later timeout does not relaunch again from here.
    if (!options->CloseHSServiceRendCircuitsImmediatelyOnTimeout &&
        !ocirc->hs_circ_has_timed_out && victim->purpose == CIRCUIT_PURPOSE_S_CONNECT_REND) {
        log_info(LD_CIRC,
                 "Marking circ %u (state %d:%s, purpose %d) as timed-out HS circ; "
                 "relaunching rendezvous attempt.",
                 (unsigned)victim->n_circ_id, victim->state,
                 circuit_state_to_string(victim->state), victim->purpose);
        ocirc->hs_circ_has_timed_out = 1;
        if (rend_hooks.service_relaunch_rendezvous)
            rend_hooks.service_relaunch_rendezvous(ocirc);
        return true;
    }
    return false;
}

static void expire_abandon_circ(origin_circuit_t *ocirc)
{
    circuit_t *victim = ocirc;
    if (victim->n_chan)
        log_info(LD_CIRC, "Abandoning circ %u %s:%u (state %d,%d:%s, purpose %d, len %d)",
                 (unsigned)ocirc->global_identifier,
                 channel_get_canonical_remote_descr(victim->n_chan), (unsigned)victim->n_circ_id,
                 ocirc->has_opened, victim->state, circuit_state_to_string(victim->state),
                 victim->purpose, num_hops_or_minus_one(ocirc));
    else
        log_info(LD_CIRC, "Abandoning circ %u %u (state %d,%d:%s, purpose %d, len %d)",
                 (unsigned)ocirc->global_identifier, (unsigned)victim->n_circ_id,
                 ocirc->has_opened, victim->state, circuit_state_to_string(victim->state),
                 victim->purpose, num_hops_or_minus_one(ocirc));
    circuit_log_path(LOG_INFO, LD_CIRC, ocirc);
    // A measuring circuit was reported as timed out when its purpose changed, so its close carries
    // a different reason. Closing only marks the circuit, which is why ocirc can still be handed
    // to the path-bias count afterwards.
    if (victim->purpose == CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT)
        circuit_mark_for_close(victim, END_CIRC_REASON_MEASUREMENT_EXPIRED);
    else
        circuit_mark_for_close(victim, END_CIRC_REASON_TIMEOUT);
    pathbias_count_timeout(ocirc);
}

// Passes each origin circuit through a row of tests, any of which may keep it; what gets through
// all of them is closed. Suppose T is 3 s and the close time 60 s, and another circuit has opened:
// a counted three-hop circuit still building after 4 s becomes a measuring circuit, is skipped
// until 60 s, and is then counted and closed.
void circuit_expire_building(void)
{
    const or_options_t *options = get_options();
    struct timeval now;
    mox_gettimeofday(&now);
    circuit_build_times_t *cbt = get_circuit_build_times_mutable();
    // Worked out once before the loop, so circuits closed during the pass do not change how later
    // ones are judged.
    const bool any_opened_circs = expire_any_opened_general_circ();
    const expire_cutoffs_t k = expire_compute_cutoffs(now, options);

    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, victim)
    {
        if (victim->marked_for_close || !CIRCUIT_IS_ORIGIN(victim))
            continue;
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(victim);
        /* Until the first hop has been started the circuit's time does not run. */
        if (!ocirc->cpath || ocirc->cpath->state == CPATH_STATE_CLOSED)
            continue;
        // Tells the learner whether the first relay answered at all, which separates a slow path
        // from a network that cannot be reached.
        const bool first_hop_succeeded = ocirc->cpath->state == CPATH_STATE_OPEN;

        const struct timeval cutoff = expire_cutoff_for(k, ocirc);
        if (began_after(victim, cutoff))
            continue;
        // Comes before the learning step, so that a network outage is met by waiting and not by
        // turning every circuit into a failed one.
        if (!any_opened_circs && victim->state != CIRCUIT_STATE_OPEN &&
            expire_relaxed_instead(ocirc, k, cbt, first_hop_succeeded))
            continue;
        if (victim->state == CIRCUIT_STATE_OPEN) {
            if (!expire_open_circ_due(ocirc, cutoff))
                continue;
        } else if (expire_unopened_circ_kept(ocirc, k, cbt, first_hop_succeeded, now)) {
            continue;
        }
        // Applies to open and unopened circuits alike and has to stay the last test: beyond it the
        // circuit is closed.
        if (expire_kept_as_timed_out_hs(ocirc, options))
            continue;
        expire_abandon_circ(ocirc);
    }
    SMARTLIST_FOREACH_END(victim);
}

void circuit_expire_old_circuits_serverside(time_t now)
{
    // One minute without traffic. The time comes from the channel to the previous hop, so other
    // circuits on the same channel postpone the close of this one.
    const time_t cutoff = now - 60;
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        if (circ->marked_for_close || CIRCUIT_IS_ORIGIN(circ))
            continue;
        or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
        // Only circuits that go no further are closed: this relay is their first hop, no next
        // channel exists, and no exit stream or name lookup is in progress. A circuit that was
        // extended is left to its origin.
        if (or_circ->is_first_hop && !circ->n_chan && !or_circ->n_streams &&
            !or_circ->resolving_streams && or_circ->p_chan &&
            channel_when_last_xmit(or_circ->p_chan) <= cutoff) {
            log_info(LD_CIRC, "Closing circ_id %u (empty %d secs ago)",
                     (unsigned)or_circ->p_circ_id,
                     (int)(now - channel_when_last_xmit(or_circ->p_chan)));
            circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
        }
    }
    SMARTLIST_FOREACH_END(circ);
}

/* ---- Onion-service steps ---- */

void circuit_set_rend_hooks(const circuit_rend_hooks_t *hooks)
{
    // The table is copied, so the caller's own need not outlive the call. Null empties all
    // entries, and each place that runs a hook tests its entry first.
    rend_hooks = hooks ? *hooks : circuit_rend_hooks_t{};
}

const circuit_rend_hooks_t *circuit_get_rend_hooks(void)
{
    // Points at the live table, not at a copy: a later circuit_set_rend_hooks shows through a
    // pointer taken earlier.
    return &rend_hooks;
}

static circuit_selftest_hooks_t selftest_hooks = {};

void circuit_set_selftest_hooks(const circuit_selftest_hooks_t *hooks)
{
    selftest_hooks = hooks ? *hooks : circuit_selftest_hooks_t{};
}

int circuit_selftest_orport_reachable(const or_options_t *options)
{
    // With no hook the answer is 1, reachable, so a testing circuit that opens is not closed on
    // this ground.
    return selftest_hooks.orport_reachable ? selftest_hooks.orport_reachable(options) : 1;
}

void circuit_selftest_consider_testing(int test_or, int test_dir)
{
    if (selftest_hooks.consider_testing_reachability)
        selftest_hooks.consider_testing_reachability(test_or, test_dir);
}

void circuit_selftest_orport_found_reachable(void)
{
    if (selftest_hooks.orport_found_reachable)
        selftest_hooks.orport_found_reachable();
}

void circuit_selftest_bandwidth_test(int num_circs, time_t now)
{
    if (selftest_hooks.perform_bandwidth_test)
        selftest_hooks.perform_bandwidth_test(num_circs, now);
}

/* ---- Circuit events ---- */

void circuit_has_opened(origin_circuit_t *circ)
{
    (void)control_event_circuit_status(circ, CIRC_EVENT_BUILT, 0);
    // Stays set when the circuit is later extended; expire_cutoff_for combines it with the state
    // to recognise a circuit that is building for a second time.
    circ->has_opened = 1;
    switch (circ->purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
        circuit_try_attaching_streams(circ);
        break;
    case CIRCUIT_PURPOSE_C_INTRODUCING:
        if (rend_hooks.client_introcirc_has_opened)
            rend_hooks.client_introcirc_has_opened(circ);
        break;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
        /* Streams attach to it only once it has joined the rendezvous. */
        if (rend_hooks.client_rendcirc_has_opened)
            rend_hooks.client_rendcirc_has_opened(circ);
        connection_ap_attach_pending(1);
        break;
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
        if (rend_hooks.service_intro_has_opened)
            rend_hooks.service_intro_has_opened(circ);
        break;
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
        if (rend_hooks.service_rendezvous_has_opened)
            rend_hooks.service_rendezvous_has_opened(circ);
        break;
    case CIRCUIT_PURPOSE_TESTING:
        // Three outcomes for a testing circuit: closed if the bandwidth test has already run or
        // the ORPort is not reachable; used to start the test if enough of them are open in
        // parallel; otherwise the self-test is asked to consider more. The flag is set right after
        // the start, so circuits that open later do not start the test again.
        if (have_performed_bandwidth_test || !circuit_selftest_orport_reachable(get_options()))
            circuit_mark_for_close(circ, END_CIRC_AT_ORIGIN);
        else if (circuit_enough_testing_circs()) {
            circuit_selftest_bandwidth_test(NUM_PARALLEL_TESTING_CIRCS, time(nullptr));
            have_performed_bandwidth_test = 1;
        }
        else
            circuit_selftest_consider_testing(1, 0);
        break;
    default:
        /* A controller's circuits need nothing. */
        break;
    }
}

void circuit_build_failed(origin_circuit_t *circ)
{
    /* A one-hop circuit's only hop is also its first, whose own previous hop is itself: it
     * never counts as a failure at the last hop. */
    const bool failed_at_last_hop = circ->cpath && circ->cpath->prev->state != CPATH_STATE_OPEN &&
                                    circ->cpath->prev->prev->state == CPATH_STATE_OPEN;
    // The first hop never opened and no destroy came back, so the suspicion falls on the first
    // relay or the connection to it rather than on the path beyond.
    if (circ->cpath && circ->cpath->state != CPATH_STATE_OPEN && !circ->received_destroy) {
        bool already_marked = false;
        if (channel_t *n_chan = circ->n_chan) {
            log_info(LD_OR,
                     "Our circuit failed to get a response from the first hop (%s). I'm going "
                     "to try to rotate to a better connection.",
                     channel_get_canonical_remote_descr(n_chan));
            // Read before the channel is marked just below. When several circuits die on one
            // channel, the first marks it and reports the relay, and the others find the mark and
            // leave the relay's record alone. A circuit without a channel always reports.
            if (channel_is_bad_for_new_circs(n_chan))
                already_marked = true;
            channel_mark_bad_for_new_circs(n_chan);
        } else {
            log_info(LD_OR, "Our circuit died before the first hop with no connection");
        }
        if (!already_marked && circ->cpath->extend_info) {
            (void)entry_guard_register_connect_status(circ->cpath->extend_info->identity_digest, 0,
                                                      1, time(nullptr));
            /* One-hop streams to that relay would only wait for the same failure again. */
            connection_ap_fail_onehop(circ->cpath->extend_info->identity_digest,
                                      circ->build_state);
        }
    }
    switch (circ->purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
        circuit_increment_failure_count();
        // On a three-hop circuit this is the case where the second hop is open and the third is
        // not, which points at the exit itself.
        if (failed_at_last_hop && circ->cpath->prev->extend_info)
            circuit_discard_optional_exit_enclaves(circ->cpath->prev->extend_info);
        break;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
        circuit_increment_failure_count();
        break;
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
        // A circuit that did open and failed afterwards does not speak against building circuits,
        // so it is not counted.
        if (circ->state != CIRCUIT_STATE_OPEN)
            circuit_increment_failure_count();
        break;
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
        log_info(LD_REND, "Couldn't connect to the client's chosen rend point %s (%s hop failed).",
                 circ->build_state && circ->build_state->chosen_exit
                     ? safe_str(extend_info_describe(circ->build_state->chosen_exit))
                     : "*unknown*",
                 failed_at_last_hop ? "last" : "non-last");
        // The client is still waiting at its rendezvous point, so the service side gets the chance
        // to try again over another circuit.
        if (rend_hooks.service_relaunch_rendezvous)
            rend_hooks.service_relaunch_rendezvous(circ);
        break;
    case CIRCUIT_PURPOSE_TESTING:
        if (!server_mode(get_options()) || !circuit_selftest_orport_reachable(get_options()))
            log_info(LD_GENERAL, "Our testing circuit (to see if your ORPort is reachable) has "
                                 "failed. I'll try again later.");
        break;
    default:
        break;
    }
}

void circuit_change_purpose(circuit_t *circ, uint8_t new_purpose)
{
    // A circuit cannot cross between the origin and the relay kind: the two are different
    // structures, and the purpose decides which cast is valid.
    mox_assert(!!(CIRCUIT_IS_ORIGIN(circ)) == !!(CIRCUIT_PURPOSE_IS_ORIGIN(new_purpose)));
    if (circ->purpose == new_purpose)
        return;
    if (CIRCUIT_IS_ORIGIN(circ))
        log_debug(LD_CIRC, "changing purpose of origin circ %d from \"%s\" (%d) to \"%s\" (%d)",
                  (int)TO_ORIGIN_CIRCUIT(circ)->global_identifier,
                  circuit_purpose_to_string(circ->purpose), circ->purpose,
                  circuit_purpose_to_string(new_purpose), new_purpose);
    // The event goes out after the field has changed, so its handler finds the new purpose in the
    // circuit and needs the old one as an argument.
    const uint8_t old_purpose = circ->purpose;
    circ->purpose = new_purpose;
    if (CIRCUIT_IS_ORIGIN(circ))
        (void)control_event_circuit_purpose_changed(TO_ORIGIN_CIRCUIT(circ), old_purpose);
}

void mark_circuit_unusable_for_new_conns(origin_circuit_t *circ)
{
    const or_options_t *options = get_options();
    // A clean circuit is made dirty first, since the ageing below needs a time to start from.
    if (!circ->timestamp_dirty)
        circ->timestamp_dirty = approx_time();
    // Moves the first use back by the whole allowed time. With a mark of 5000 and a limit of 600
    // it becomes 4400, so the circuit is past its time at once and is closed after its last stream
    // leaves. A limit at least as large as the mark would give zero or less, hence the fixed value
    // 1.
    if (options->MaxCircuitDirtiness >= circ->timestamp_dirty)
        circ->timestamp_dirty = 1; /* 0 would read as clean */
    else
        circ->timestamp_dirty -= options->MaxCircuitDirtiness;
    // Needed beside the aged mark: the mark depends on the option's value at this moment, while
    // the flag still keeps new streams away if the option is raised later.
    circ->unusable_for_new_conns = 1;
}

void circuit_increment_failure_count(void)
{
    ++n_circuit_failures;
    log_debug(LD_CIRC, "n_circuit_failures now %d.", n_circuit_failures);
}

void circuit_reset_failure_count(int timeout)
{
    // Exactly the limit still passes; one more failure sets the verdict. A zero argument clears
    // the verdict along with the count, so launching may resume at once.
    if (timeout && n_circuit_failures > MAX_CIRCUIT_FAILURES)
        did_circs_fail_last_period = 1;
    else
        did_circs_fail_last_period = 0;
    n_circuit_failures = 0;
}

int circuit_get_failure_count_for_testing(void)
{
    return n_circuit_failures;
}

int circuit_did_fail_last_period_for_testing(void)
{
    return did_circs_fail_last_period;
}

/* ---- Relay self-test ---- */

int circuit_enough_testing_circs(void)
{
    // After the test has started the answer is yes for good, or until reset_bandwidth_test, so
    // that nobody builds more testing circuits.
    if (have_performed_bandwidth_test)
        return 1;
    int num = 0;
    SMARTLIST_FOREACH(circuit_get_global_list(), circuit_t *, circ, {
        if (!circ->marked_for_close && CIRCUIT_IS_ORIGIN(circ) &&
            circ->purpose == CIRCUIT_PURPOSE_TESTING && circ->state == CIRCUIT_STATE_OPEN)
            ++num;
    });
    return num >= NUM_PARALLEL_TESTING_CIRCS;
}

void reset_bandwidth_test(void)
{
    have_performed_bandwidth_test = 0;
}

/* ---- Streams ---- */

int circuit_stream_is_being_handled(entry_connection_t *conn, uint16_t port, int min)
{
    const time_t now = time(nullptr);
    const smartlist_t *long_lived = get_options()->LongLivedPorts;
    // When a stream is given, its own port decides and the port argument is ignored; with a null
    // stream only the port is known.
    const uint16_t the_port = conn ? conn->socks_request->port : port;
    const int need_uptime = long_lived && smartlist_contains_int_as_string(long_lived, the_port);
    int num = 0;
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        // Circuits still being built count as handling the port, as there is no test of the state.
        // This keeps port prediction from launching again while a suitable circuit is on its way.
        if (!CIRCUIT_IS_ORIGIN(circ) || circ->marked_for_close ||
            circ->purpose != CIRCUIT_PURPOSE_C_GENERAL || circuit_is_dirty_past(circ, now))
            continue;
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
        const cpath_build_state_t *bs = ocirc->build_state;
        if (bs->is_internal || bs->onehop_tunnel || ocirc->unusable_for_new_conns)
            continue;
        const node_t *exit = build_state_get_exit_node(bs);
        if (!exit || (need_uptime && !bs->need_uptime))
            continue;
        bool ok;
        if (conn) {
            ok = connection_ap_can_use_exit(conn, exit);
        } else {
            // With no address the policy is judged by port alone. Only a reject or a probable
            // reject rules the exit out; an uncertain accept is good enough for a prediction.
            const addr_policy_result_t r = compare_mox_addr_to_node_policy(nullptr, port, exit);
            ok = r != ADDR_POLICY_REJECTED && r != ADDR_POLICY_PROBABLY_REJECTED;
        }
        // Stops at the count asked for: with min at 2, the first fitting circuit only raises num
        // to 1 and the second one ends the search.
        if (ok && ++num >= min)
            return 1;
    }
    SMARTLIST_FOREACH_END(circ);
    return 0;
}

void circuit_detach_stream(circuit_t *circ, edge_connection_t *conn)
{
    mox_assert(circ);
    mox_assert(conn);
    if (conn->type == CONN_TYPE_AP)
        EDGE_TO_ENTRY_CONN(conn)->may_use_optimistic_data = 0;
    // Cleared before the lists are searched, so the stream no longer points to the circuit even if
    // it is not found in them.
    conn->cpath_layer = nullptr;
    conn->on_circuit = nullptr;

    // An origin circuit has one stream list and a relay circuit two, for exit streams and for
    // lookups in progress. An unused place stays null and is skipped.
    edge_connection_t **list_heads[2] = {nullptr, nullptr};
    if (CIRCUIT_IS_ORIGIN(circ)) {
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
        list_heads[0] = &ocirc->p_streams;
    } else {
        or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
        list_heads[0] = &or_circ->n_streams;
        list_heads[1] = &or_circ->resolving_streams;
    }
    for (edge_connection_t **head : list_heads) {
        if (!head)
            continue;
        // Walks the links rather than the elements: pp is the address of the pointer that leads to
        // the current stream. Unlinking is then one assignment, with no special case for the first
        // element.
        for (edge_connection_t **pp = head; *pp; pp = &(*pp)->next_stream) {
            if (*pp != conn)
                continue;
            *pp = conn->next_stream;
            if (CIRCUIT_IS_ORIGIN(circ)) {
                log_debug(LD_APP, "Removing stream %d from circ %u", conn->stream_id,
                          (unsigned)circ->n_circ_id);
                origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
                // A joined service circuit keeps a tally of its streams. The test for a positive
                // value keeps the tally from dropping below zero.
                if (circ->purpose == CIRCUIT_PURPOSE_S_REND_JOINED && ocirc->rend_data &&
                    ocirc->rend_data->nr_streams > 0)
                    --ocirc->rend_data->nr_streams;
            }
            return;
        }
    }
    log_warn(LD_BUG, "Edge connection not in circuit's list.");
}

void circuit_try_attaching_streams(origin_circuit_t *circ)
{
    connection_ap_attach_pending(1);
    /* Choosing this circuit for a stream recorded that stream's values, but the stream went
     * elsewhere: a circuit nobody uses should not stay isolated to it, so forget them and let
     * the waiting streams try once more. */
    if (circ->state == CIRCUIT_STATE_OPEN && circ->isolation_values_set &&
        !circ->isolation_any_streams_attached) {
        circuit_clear_isolation(circ);
        connection_ap_attach_pending(1);
    }
}

int hostname_in_track_host_exits(const or_options_t *options, const char *address)
{
    if (!options->TrackHostExits)
        return 0;
    SMARTLIST_FOREACH_BEGIN(options->TrackHostExits, const char *, cp)
    {
        if (cp[0] == '.') {
            if (cp[1] == '\0' || !strcasecmpend(address, cp) || !strcasecmp(address, cp + 1))
                return 1;
        } else if (!strcasecmp(cp, address)) {
            return 1;
        }
    }
    SMARTLIST_FOREACH_END(cp);
    return 0;
}

/* ---- Choosing and attaching circuits for streams ---- */

namespace
{

/* Whether circ may carry conn (the acceptability rules for circuit_get_best). */
bool circuit_is_acceptable(const origin_circuit_t *origin_circ, const entry_connection_t *conn,
                           int must_be_open, uint8_t purpose, int need_uptime, int need_internal,
                           time_t now)
{
    const circuit_t *circ = origin_circ;
    mox_assert(conn->socks_request);
    if (must_be_open && (circ->state != CIRCUIT_STATE_OPEN || !circ->n_chan))
        return false;
    if (circ->marked_for_close)
        return false;
    // When circuits still on their way are allowed, the earlier stages of the wanted purpose are
    // accepted too, so a stream finds the rendezvous or introduction circuit already started for
    // it and does not launch another. When the circuit must be open, the purpose has to match
    // exactly.
    if (!must_be_open && purpose == CIRCUIT_PURPOSE_C_REND_JOINED) {
        if (circ->purpose != CIRCUIT_PURPOSE_C_ESTABLISH_REND &&
            circ->purpose != CIRCUIT_PURPOSE_C_REND_READY &&
            circ->purpose != CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED &&
            circ->purpose != CIRCUIT_PURPOSE_C_REND_JOINED)
            return false;
    } else if (!must_be_open && purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT) {
        if (circ->purpose != CIRCUIT_PURPOSE_C_INTRODUCING &&
            circ->purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT)
            return false;
    } else if (purpose != circ->purpose) {
        return false;
    }
    if (origin_circ->hs_circ_has_timed_out)
        return false;
    // Introduction circuits are exempt: their dirty mark records when the introduction was sent
    // and does not make them unfit.
    if ((purpose == CIRCUIT_PURPOSE_C_GENERAL || purpose == CIRCUIT_PURPOSE_C_REND_JOINED) &&
        circuit_is_dirty_past(circ, now))
        return false;
    if (origin_circ->unusable_for_new_conns)
        return false;
    const cpath_build_state_t *bs = origin_circ->build_state;
    // Uptime works one way, as a circuit with it may also serve a stream that does not ask for it.
    // The internal flag has to agree in both directions: an internal circuit was not built to end
    // at an exit, and an onion-service stream must not take one that was.
    if ((need_uptime && !bs->need_uptime) || (int)bs->is_internal != need_internal)
        return false;

    if (purpose == CIRCUIT_PURPOSE_C_GENERAL) {
        mox_addr_t addr;
        // False for a hostname. The tests that need a numeric address are then skipped, or fail
        // where the address is the only identity there is.
        const bool addr_parsed = mox_addr_parse(&addr, conn->socks_request->address) >= 0;
        const node_t *exitnode = build_state_get_exit_node(bs);
        if (!bs->onehop_tunnel) {
            if (!exitnode) {
                log_debug(LD_CIRC, "Not considering circuit with unknown router.");
                return false;
            }
            if (conn->want_onehop)
                return false;
        } else {
            if (!conn->want_onehop) {
                log_debug(LD_CIRC, "Skipping one-hop circuit.");
                return false;
            }
            // A one-hop tunnel fits only if it leads to the very relay the stream names by digest;
            // a stream without a valid hex digest is turned away.
            if (bs->chosen_exit) {
                char digest[DIGEST_LEN];
                if (!conn->chosen_exit_name ||
                    hexdigest_to_digest(conn->chosen_exit_name, digest) < 0)
                    return false;
                if (mox_memneq(digest, bs->chosen_exit->identity_digest, DIGEST_LEN))
                    return false;
                if (mox_digest_is_zero(digest)) {
                    /* No identity: the address and port decide. */
                    if (!addr_parsed || !mox_addr_eq(&addr, &bs->chosen_exit->addr) ||
                        conn->socks_request->port != bs->chosen_exit->port)
                        return false;
                }
            }
        }
        // The policy attached to the circuit can be checked only against a numeric address, so a
        // stream with a hostname passes at this point.
        if (addr_parsed && origin_circ->prepend_policy &&
            compare_mox_addr_to_addr_policy(&addr, conn->socks_request->port,
                                            origin_circ->prepend_policy) == ADDR_POLICY_REJECTED)
            return false;
        if (exitnode && !connection_ap_can_use_exit(conn, exitnode))
            return false;
    } else {
        // Both must belong to an onion service or neither, which also makes the read of the
        // circuit's rend_data below valid whenever the stream has some.
        if (!!conn->rend_data != !!origin_circ->rend_data)
            return false;
        if (conn->rend_data &&
            rend_cmp_service_ids(conn->rend_data->onion_address,
                                 origin_circ->rend_data->onion_address))
            return false;
    }
    return connection_edge_compatible_with_circuit(conn, origin_circ) != 0;
}

/* Whether candidate beats best for conn. */
bool circuit_is_better(const origin_circuit_t *candidate, const origin_circuit_t *best,
                       const entry_connection_t *conn, uint8_t purpose)
{
    // Outranks everything else: a circuit that built within its timeout beats one that was only
    // kept by relaxing it.
    if (best->relaxed_timeout != candidate->relaxed_timeout)
        return !candidate->relaxed_timeout;
    const circuit_t *a = candidate;
    const circuit_t *b = best;
    switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
        // Circuits already in use come before clean ones, which saves the spares. Between two used
        // ones the later mark wins, since it has more time left: marks of 2000 and 1500 favour
        // 2000. Between two clean ones the later start wins.
        if (b->timestamp_dirty) {
            if (a->timestamp_dirty && a->timestamp_dirty > b->timestamp_dirty)
                return true;
        } else {
            if (a->timestamp_dirty || timercmp(&a->timestamp_began, &b->timestamp_began, >) ||
                best->build_state->is_internal)
                return true;
        }
        break;
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
    case CIRCUIT_PURPOSE_C_REND_JOINED:
        // Relies on the numeric order of the purpose constants, in which a later stage has the
        // higher value. Renumbering them would change which circuit is picked.
        if (a->purpose > b->purpose)
            return true;
        break;
    default:
        break;
    }
    /* Neither decided: the one this stream would isolate least wins. */
    auto *mutable_candidate = const_cast<origin_circuit_t *>(candidate);
    // The const is cast away only to fit the signature. The final argument of 1 in the calls below
    // asks what would change without recording it; the calls that commit pass 0.
    auto *mutable_best = const_cast<origin_circuit_t *>(best);
    int a_bits = connection_edge_update_circuit_isolation(conn, mutable_candidate, 1);
    const int b_bits = connection_edge_update_circuit_isolation(conn, mutable_best, 1);
    // A negative result means the stream cannot share the circuit at all. Such a candidate never
    // wins, and such a best always loses.
    if (a_bits < 0)
        return false;
    if (b_bits < 0)
        return true;
    a_bits &= ~(candidate->isolation_flags_mixed | best->isolation_flags_mixed);
    return __builtin_popcount((unsigned)a_bits) < __builtin_popcount((unsigned)b_bits);
}

bool port_is_long_lived(uint16_t port)
{
    const smartlist_t *ports = get_options()->LongLivedPorts;
    return ports && smartlist_contains_int_as_string(ports, port);
}

/* conn's chosen exit cannot serve it (why: a format with the name and the verdict): a stream
 * that only preferred the exit gives it up (true: try again without it); one that required it
 * is to be closed (false). */
bool drop_optional_exit(entry_connection_t *conn, const char *why)
{
    // The format in why must take two strings, the exit's name and the verdict, in that order.
    // Logging comes first because the name is freed further down.
    const bool optional = conn->chosen_exit_optional;
    log_fn(optional ? LOG_INFO : LOG_WARN, LD_APP, why, conn->chosen_exit_name,
           optional ? "Trying others" : "Closing");
    if (!optional)
        return false;
    // Flag and name are cleared together, so the stream looks like one that never asked for an
    // exit. This is what keeps the retry from arriving here a second time.
    conn->chosen_exit_optional = 0;
    mox_free(conn->chosen_exit_name);
    conn->chosen_exit_name = nullptr;
    return true;
}

} // namespace

// Scans all circuits once and holds on to the best so far. A candidate has to beat it outright, so
// on a tie the one met first stays. Null means that nothing fits.
origin_circuit_t *circuit_get_best(const entry_connection_t *conn, int must_be_open,
                                   uint8_t purpose, int need_uptime, int need_internal)
{
    mox_assert(conn);
    mox_assert(purpose == CIRCUIT_PURPOSE_C_GENERAL ||
               purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT ||
               purpose == CIRCUIT_PURPOSE_C_REND_JOINED);
    const time_t now = time(nullptr);
    origin_circuit_t *best = nullptr;
    bool intro_going_on_but_too_old = false;
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        if (!CIRCUIT_IS_ORIGIN(circ))
            continue;
        origin_circuit_t *origin_circ = TO_ORIGIN_CIRCUIT(circ);
        // Slow introduction circuits kept alive after a timeout are passed over, which makes the
        // caller launch a parallel one. The flag only serves the log line after the loop.
        if (!must_be_open && purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT &&
            origin_circ->hs_circ_has_timed_out) {
            intro_going_on_but_too_old = true;
            continue;
        }
        if (!circuit_is_acceptable(origin_circ, conn, must_be_open, purpose, need_uptime,
                                   need_internal, now))
            continue;
        if (!best || circuit_is_better(origin_circ, best, conn, purpose))
            best = origin_circ;
    }
    SMARTLIST_FOREACH_END(circ);
    if (!best && intro_going_on_but_too_old)
        log_info(LD_REND | LD_CIRC,
                 "There is an intro circuit being created right now, but it has already taken "
                 "quite a while. Starting one in parallel.");
    return best;
}

namespace
{

/* What a step of circuit_get_open_circ_or_launch decided for the stream. */
/* wait: the stream went back to waiting for something other than a circuit. */
enum class launch_step_t { proceed, retry, fail, wait };

} // namespace

/* Without enough directory information no circuit can be built: nudge the directory fetches
 * (or the known entries) and let the stream wait. Returns true when the stream must wait. */
static bool launch_waits_for_dir_info(bool need_internal, const or_options_t *options, time_t now)
{
    // Mirrors the test in circuit_launch_by_extend_info, so that the stream waits here and does
    // not run into a refused launch.
    const consensus_path_type_t path = router_have_consensus_path();
    const bool have_path =
        need_internal ? path != CONSENSUS_PATH_UNKNOWN : path == CONSENSUS_PATH_EXIT;
    if (router_have_minimum_dir_info() && have_path)
        return false;
    // If a directory connection already exists, it may bring what is missing, and a further nudge
    // would only add load.
    if (!connection_get_by_type(CONN_TYPE_DIR)) {
        const char *what = router_have_minimum_dir_info() ? "received a consensus with exits"
                                                          : "used client functionality lately";
        // When entries are restricted and all known ones are down, directory fetches have no way
        // out, so the entries are retried first. The other branch is skipped when bridges are in
        // use but no bridge descriptor is known.
        if (entry_list_is_constrained(options) && entries_known_but_down(options)) {
            log_notice(LD_APP | LD_DIR,
                       "Application request when we haven't %s. Optimistically "
                       "trying known %s again.",
                       what, options->UseBridges ? "bridges" : "entrynodes");
            (void)entries_retry_all(options);
        } else if (!options->UseBridges || any_bridge_descriptors_known()) {
            log_notice(LD_APP | LD_DIR,
                       "Application request when we haven't %s. Optimistically "
                       "trying directory fetches again.",
                       what);
            routerlist_retry_directory_downloads(now);
        }
    }
    return true;
}

/* A connect stream needs an exit that would take it: its chosen one, or any at all. */
static launch_step_t launch_check_exit_policy(entry_connection_t *conn, int need_uptime)
{
    const socks_request_t *req = conn->socks_request;
    if (conn->chosen_exit_name) {
        const node_t *node = node_get_by_nickname(conn->chosen_exit_name, 1);
        // A name that matches no node passes this step; launch_choose_target deals with it, since
        // a one-hop tunnel may reach a relay without a descriptor.
        if (node && !connection_ap_can_use_exit(conn, node)) {
            if (!drop_optional_exit(conn, "Requested exit point '%s' is excluded or "
                                          "would refuse request. %s."))
                return launch_step_t::fail;
            return launch_step_t::retry;
        }
        return launch_step_t::proceed;
    }
    mox_addr_t addr;
    // Only a numeric IPv4 address is checked as an address. For hostnames and other families the
    // question is reduced to whether some exit allows the port.
    const bool parsed =
        mox_addr_parse(&addr, req->address) >= 0 && mox_addr_family(&addr) == AF_INET;
    if (router_exit_policy_all_nodes_reject(parsed ? &addr : nullptr, req->port, need_uptime)) {
        log_notice(LD_APP, "No Mox server allows exit to %s:%d. Rejecting.",
                   safe_str_client(req->address), req->port);
        return launch_step_t::fail;
    }
    return launch_step_t::proceed;
}

/* Too many general circuits still building: the stream waits rather than adding another. */
static bool launch_too_many_pending(const or_options_t *options, time_t now)
{
    static ratelim_t delay_limit = RATELIM_INIT(600);
    int n_pending = 0;
    SMARTLIST_FOREACH(circuit_get_global_list(), circuit_t *, c, {
        if (CIRCUIT_IS_ORIGIN(c) && !c->marked_for_close &&
            c->purpose == CIRCUIT_PURPOSE_C_GENERAL && c->state != CIRCUIT_STATE_OPEN)
            ++n_pending;
    });
    // With a limit of 32, a stream that finds 31 circuits pending may launch one more, and one
    // that finds 32 has to wait. Circuits for onion services and testing are not in the count.
    if (n_pending < options->MaxClientCircuitsPending)
        return false;
    // Null while the ten-minute limit holds the message back. Otherwise it is an allocated suffix
    // for the message, to be freed here.
    if (char *m = rate_limit_log(&delay_limit, now)) {
        log_notice(LD_APP,
                   "We'd like to launch a circuit to handle a connection, but we "
                   "already have %d general-purpose client circuits pending. Waiting "
                   "until some finish.%s",
                   n_pending, m);
        mox_free(m);
    }
    return true;
}

/* A one-hop tunnel may name its relay by "$digest" and reach it at the stream's address,
 * without a descriptor. */
static launch_step_t launch_unknown_exit_info(entry_connection_t *conn,
                                              extend_info_t **extend_info_out)
{
    const socks_request_t *req = conn->socks_request;
    log_debug(LD_DIR, "considering %d, %s", (int)conn->want_onehop, conn->chosen_exit_name);
    // Only a one-hop stream naming a digest can go on without a descriptor. Otherwise the exit is
    // given up if it was just a preference, and the stream fails if it was required.
    if (!conn->want_onehop || conn->chosen_exit_name[0] != '$') {
        if (!drop_optional_exit(conn, "Requested exit point '%s' is not known. %s."))
            return launch_step_t::fail;
        return launch_step_t::retry;
    }
    const char *hex = conn->chosen_exit_name + 1;
    char digest[DIGEST_LEN];
    mox_addr_t addr;
    // The length is checked first, as the decoder reads exactly HEX_DIGEST_LEN characters.
    // Characters after those are not looked at by this step.
    if (strlen(hex) < HEX_DIGEST_LEN ||
        base16_decode(digest, DIGEST_LEN, hex, HEX_DIGEST_LEN) < 0) {
        log_info(LD_DIR, "Broken exit digest on tunnel conn. Closing.");
        return launch_step_t::fail;
    }
    // No descriptor can supply an address here, so the stream's own target has to be numeric.
    if (mox_addr_parse(&addr, req->address) < 0) {
        log_info(LD_DIR, "Broken address %s on tunnel conn. Closing.",
                 safe_str_client(req->address));
        return launch_step_t::fail;
    }
    *extend_info_out = extend_info_new(hex, digest, nullptr, nullptr, &addr, req->port);
    return launch_step_t::proceed;
}

/* An introduction point of the stream's service to launch to; without one, the stream goes
 * back to waiting for a descriptor. */
static launch_step_t launch_choose_intro_point(entry_connection_t *conn,
                                               uint8_t *new_circ_purpose_out,
                                               extend_info_t **extend_info_out)
{
    const rend_data_t *rend_data = conn->rend_data;
    mox_assert(rend_data);
    *extend_info_out =
        rend_hooks.client_get_random_intro ? rend_hooks.client_get_random_intro(rend_data)
                                           : nullptr;
    if (!*extend_info_out) {
        log_info(LD_REND, "No intro points for '%s': re-fetching service descriptor.",
                 safe_str_client(rend_data->onion_address));
        if (rend_hooks.client_refetch_renddesc)
            rend_hooks.client_refetch_renddesc(conn->rend_data);
        // The stream is taken off the list of those waiting for a circuit before its state
        // changes, as circuit_get_open_circ_or_launch insists on the circuit-wait state.
        // attach_rend_stream checks the state afterwards and stops there.
        connection_ap_mark_as_non_pending_circuit(conn);
        conn->state = AP_CONN_STATE_RENDDESC_WAIT;
        return launch_step_t::wait;
    }
    log_info(LD_REND, "Chose %s as intro point for '%s'.",
             extend_info_describe(*extend_info_out), safe_str_client(rend_data->onion_address));
    *new_circ_purpose_out = CIRCUIT_PURPOSE_C_INTRODUCING;
    return launch_step_t::proceed;
}

/* The purpose of the circuit to launch, and its last hop when the stream chose one (caller
 * frees *extend_info_out). */
static launch_step_t launch_choose_target(entry_connection_t *conn,
                                          uint8_t desired_circuit_purpose,
                                          uint8_t *new_circ_purpose_out,
                                          extend_info_t **extend_info_out)
{
    *extend_info_out = nullptr;
    // An introduction chooses its last hop from the service's points, whereas a rendezvous circuit
    // leaves it open, because whichever relay ends the path becomes the meeting point.
    if (desired_circuit_purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT)
        return launch_choose_intro_point(conn, new_circ_purpose_out, extend_info_out);
    if (desired_circuit_purpose == CIRCUIT_PURPOSE_C_REND_JOINED) {
        *new_circ_purpose_out = CIRCUIT_PURPOSE_C_ESTABLISH_REND;
        return launch_step_t::proceed;
    }
    *new_circ_purpose_out = desired_circuit_purpose;
    if (!conn->chosen_exit_name)
        return launch_step_t::proceed;
    const node_t *r = node_get_by_nickname(conn->chosen_exit_name, 1);
    // A node that is listed but has no descriptor is treated like an unknown one, since there are
    // no keys to extend to it with.
    if (!r || !node_has_descriptor(r))
        return launch_unknown_exit_info(conn, extend_info_out);
    *extend_info_out = extend_info_from_node(r, conn->want_onehop);
    if (!*extend_info_out) {
        log_warn(LD_APP,
                 "Could not make a one-hop connection to %s. Discarding this "
                 "circuit.",
                 conn->chosen_exit_name);
        return launch_step_t::fail;
    }
    return launch_step_t::proceed;
}

static origin_circuit_t *launch_circ_for_conn(entry_connection_t *conn,
                                              uint8_t desired_circuit_purpose,
                                              uint8_t new_circ_purpose, extend_info_t *extend_info,
                                              int need_uptime, int need_internal, time_t now)
{
    const socks_request_t *req = conn->socks_request;
    int flags = CIRCLAUNCH_NEED_CAPACITY;
    if (conn->want_onehop)
        flags |= CIRCLAUNCH_ONEHOP_TUNNEL;
    if (need_uptime)
        flags |= CIRCLAUNCH_NEED_UPTIME;
    if (need_internal)
        flags |= CIRCLAUNCH_IS_INTERNAL;
    origin_circuit_t *circ = circuit_launch_by_extend_info(new_circ_purpose, extend_info, flags);

    if (desired_circuit_purpose == CIRCUIT_PURPOSE_C_GENERAL) {
        // The counter stops at 10. The step from 9 to 10 logs the message, and after that the
        // first test fails, so it appears once per stream.
        if (conn->num_circuits_launched < 10 && ++conn->num_circuits_launched == 10)
            log_info(LD_CIRC,
                     "The application request to %s:%d has launched %d circuits without "
                     "finding one it likes.",
                     safe_str_client(req->address), req->port, 10);
    } else {
        // Records the use of an internal circuit so that the prediction in
        // circuit_predict_and_launch_new has spares ready for the next one.
        rep_hist_note_used_internal(now, need_uptime, 1);
        if (circ && conn->rend_data) {
            // The circuit gets a copy of its own, because stream and circuit may be freed at
            // different times. Whatever a reused circuit held before is released first.
            rend_data_free(circ->rend_data);
            circ->rend_data = rend_data_dup(conn->rend_data);
            /* A cannibalized circuit is already open: it will not open again. */
            if (circ->purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND &&
                circ->state == CIRCUIT_STATE_OPEN)
                circuit_has_opened(circ);
        }
    }
    return circ;
}

// Returns 1 with an open circuit, 0 when the stream has to wait and -1 when it should be closed.
// With 0, *circp holds the circuit being built for it, or null if there is none.
int circuit_get_open_circ_or_launch(entry_connection_t *conn, uint8_t desired_circuit_purpose,
                                    origin_circuit_t **circp)
{
    const or_options_t *options = get_options();
    const time_t now = time(nullptr);
    mox_assert(circp);
    *circp = nullptr;
    if (conn->state != AP_CONN_STATE_CIRCUIT_WAIT) {
        log_err(LD_BUG,
                "Connection state mismatch: wanted AP_CONN_STATE_CIRCUIT_WAIT, but got %d "
                "(%s)",
                conn->state, conn_state_to_string(conn->type, conn->state));
        mox_assert(0);
    }
    // Runs twice at most. A retry comes only after an optional exit was dropped, and without a
    // chosen exit neither step below can ask for another round.
    for (;;) {
        const socks_request_t *req = conn->socks_request;
        // Only ordinary connect streams depend on an exit policy. Directory streams end at the
        // relay itself and rendezvous streams at a service.
        const bool check_exit_policy = req->command == SOCKS_CMD_CONNECT && !conn->use_begindir &&
                                       !connection_edge_is_rendezvous_stream(conn);
        const int need_uptime =
            !conn->want_onehop && !conn->use_begindir && port_is_long_lived(req->port);
        // One-hop and directory streams do not leave through an exit, so they look for internal
        // circuits even under the general purpose.
        const int need_internal = desired_circuit_purpose != CIRCUIT_PURPOSE_C_GENERAL ||
                                  conn->want_onehop || conn->use_begindir;

        origin_circuit_t *circ =
            circuit_get_best(conn, 1, desired_circuit_purpose, need_uptime, need_internal);
        if (circ) {
            *circp = circ;
            return 1;
        }
        if (!conn->want_onehop && launch_waits_for_dir_info(need_internal, options, now))
            return 0;
        if (check_exit_policy) {
            const launch_step_t step = launch_check_exit_policy(conn, need_uptime);
            if (step == launch_step_t::fail)
                return -1;
            if (step == launch_step_t::wait)
                return 0;
            if (step == launch_step_t::retry)
                continue;
        }

        // The second search admits circuits that are still building. If it finds one, the stream
        // waits for it and nothing is launched, which lets several streams share one build.
        circ = circuit_get_best(conn, 0, desired_circuit_purpose, need_uptime, need_internal);
        if (circ) {
            log_debug(LD_CIRC, "one on the way!");
        } else {
            if (launch_too_many_pending(options, now))
                return 0;
            extend_info_t *extend_info = nullptr;
            uint8_t new_circ_purpose = 0;
            const launch_step_t step = launch_choose_target(conn, desired_circuit_purpose,
                                                            &new_circ_purpose, &extend_info);
            if (step == launch_step_t::fail)
                return -1;
            if (step == launch_step_t::wait)
                return 0;
            if (step == launch_step_t::retry)
                continue;
            circ = launch_circ_for_conn(conn, desired_circuit_purpose, new_circ_purpose,
                                        extend_info, need_uptime, need_internal, now);
            extend_info_free(extend_info);
        }
        // Recorded even though the stream is not attached yet, so that streams which must be kept
        // apart from it do not count on the same circuit. If it ends up elsewhere,
        // circuit_try_attaching_streams clears the record.
        if (circ)
            (void)connection_edge_update_circuit_isolation(conn, circ, 0);
        else
            log_info(LD_APP, "No safe circuit (purpose %d) ready for edge connection; delaying.",
                     desired_circuit_purpose);
        *circp = circ;
        return 0;
    }
}

void link_apconn_to_circ(entry_connection_t *apconn, origin_circuit_t *circ, crypt_path_t *cpath)
{
    edge_connection_t *edge = apconn;
    log_debug(LD_APP | LD_CIRC, "attaching new conn to circ. n_circ_id %u.",
              (unsigned)circ->n_circ_id);
    apconn->timestamp_lastread = time(nullptr);
    edge->on_circuit = circ;
    // The stream is pushed to the front of the circuit's list, the same list that
    // circuit_detach_stream searches to take it off.
    edge->next_stream = circ->p_streams;
    circ->p_streams = edge;
    if (cpath) {
        // A hop given by the caller has to belong to this circuit. The ring is walked once to
        // prove it, because a foreign hop would lead to the wrong keys for the stream's cells.
        bool on_ring = false;
        crypt_path_t *hop = circ->cpath;
        do {
            on_ring |= hop == cpath;
            hop = hop->next;
        } while (hop != circ->cpath);
        mox_assert(on_ring);
        edge->cpath_layer = cpath;
    } else {
        mox_assert(circ->cpath->prev);
        mox_assert(circ->cpath->prev->state == CPATH_STATE_OPEN);
        // In the ring, the element before the first hop is the last one, so this is the far end of
        // the circuit. The assertion above makes sure that it is open.
        edge->cpath_layer = circ->cpath->prev;
    }
    if (edge->rend_data && rend_hooks.client_note_connection_attempt_ended)
        rend_hooks.client_note_connection_attempt_ended(edge->rend_data);
    // Marks the isolation values as really in use, so that circuit_try_attaching_streams no longer
    // clears them.
    circ->isolation_any_streams_attached = 1;
    (void)connection_edge_update_circuit_isolation(apconn, circ, 0);

    // A negative option leaves the choice to the consensus parameter, which defaults to 0 and is
    // held between 0 and 1.
    const int optimistic = get_options()->OptimisticData >= 0
                               ? get_options()->OptimisticData
                               : networkstatus_get_param(nullptr, "UseOptimisticData", 0, 0, 1);
    apconn->may_use_optimistic_data =
        optimistic && (circ->purpose == CIRCUIT_PURPOSE_C_GENERAL ||
                       circ->purpose == CIRCUIT_PURPOSE_C_REND_JOINED);
    log_info(LD_APP,
             "Looks like completed circuit to %s %s allow optimistic data for connection "
             "to %s",
             circ->purpose == CIRCUIT_PURPOSE_C_GENERAL && circ->build_state->chosen_exit
                 ? extend_info_describe(circ->build_state->chosen_exit)
                 : "hidden service",
             apconn->may_use_optimistic_data ? "does" : "doesn't",
             safe_str_client(apconn->socks_request->address));
}

int connection_ap_handshake_attach_chosen_circuit(entry_connection_t *conn, origin_circuit_t *circ,
                                                  crypt_path_t *cpath)
{
    mox_assert(conn->state == AP_CONN_STATE_CIRCUIT_WAIT ||
               conn->state == AP_CONN_STATE_CONTROLLER_WAIT);
    mox_assert(conn->socks_request);
    mox_assert(circ->state == CIRCUIT_STATE_OPEN);
    conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
    const socks_request_t *req = conn->socks_request;
    // The first stream starts the circuit's limited lifetime, and later ones normally do not
    // extend it. The exception is a stream isolated by SOCKS credentials with keep-alive set that
    // did send a username or password: it restarts the clock.
    if (!circ->timestamp_dirty) {
        circ->timestamp_dirty = approx_time();
    } else if ((conn->entry_cfg.isolation_flags & ISOLATE_SOCKS_AUTH) &&
               conn->entry_cfg.socks_iso_keep_alive && (req->usernamelen || req->passwordlen)) {
        /* Keeps the circuit alive for this user. */
        circ->timestamp_dirty = approx_time();
    }
    pathbias_count_use_attempt(circ);
    link_apconn_to_circ(conn, circ, cpath);
    mox_assert(conn->socks_request);
    if (req->command == SOCKS_CMD_CONNECT) {
        const or_options_t *options = get_options();
        // Pins a tracked host to the exit it just got, unless a mapping is already in place.
        // Directory streams are left out, as they do not reach the host through an exit.
        if (!conn->use_begindir && options->TrackHostExits &&
            !addressmap_have_mapping(req->address, options->TrackHostExitsExpire) &&
            hostname_in_track_host_exits(options, req->address) && circ->build_state->chosen_exit) {
            char hex[HEX_DIGEST_LEN + 1];
            base16_encode(hex, sizeof(hex), circ->build_state->chosen_exit->identity_digest,
                          DIGEST_LEN);
            char *mapped = nullptr;
            mox_asprintf(&mapped, "%s.%s.exit", req->address, hex);
            addressmap_register(req->address, mapped, time(nullptr) + options->TrackHostExitsExpire,
                                ADDRMAPSRC_TRACKEXIT, 0, 0);
        }
        if (connection_ap_handshake_send_begin(conn) < 0)
            return -1;
    } else if (connection_ap_handshake_send_resolve(conn) < 0) {
        return -1;
    }
    return 1;
}

/* Sends INTRODUCE1 on the open introcirc for the ready rendcirc. 0: wait; -1: close the
 * stream. */
static int attach_send_introduction(origin_circuit_t *introcirc, origin_circuit_t *rendcirc,
                                    int conn_age)
{
    log_info(LD_REND, "found open intro circ %u (rend %u); sending introduction. (stream %d sec "
                      "old)",
             (unsigned)introcirc->n_circ_id, (unsigned)rendcirc->n_circ_id, conn_age);
    // Without a hook the result is -2, which ends in closing the stream, since no introduction
    // could ever be sent.
    const int r = rend_hooks.client_send_introduction
                      ? rend_hooks.client_send_introduction(introcirc, rendcirc)
                      : -2;
    if (r == 0) {
        const time_t now = time(nullptr);
        // Both marks are set to the moment of sending. expire_open_circ_due measures the wait for
        // an answer from them, so an older mark would end that wait too soon.
        introcirc->timestamp_dirty = rendcirc->timestamp_dirty = now;
        pathbias_count_use_attempt(introcirc);
        pathbias_count_use_attempt(rendcirc);
        return 0;
    }
    // Here -1 is a failure that may pass, and the stream stays pending; other nonzero results
    // close it.
    return r == -1 ? 0 : -1;
}

/* A stream to an onion service: the joined rendezvous circuit when there is one; otherwise the
 * rendezvous and introduction circuits are got or launched, and the introduction goes out once
 * both are ready. 1 attached, 0 wait, -1 close. */
static int attach_rend_stream(entry_connection_t *conn, int conn_age)
{
    mox_assert(!ENTRY_TO_EDGE_CONN(conn)->cpath_layer);
    origin_circuit_t *rendcirc = nullptr, *introcirc = nullptr;
    if (circuit_get_open_circ_or_launch(conn, CIRCUIT_PURPOSE_C_REND_JOINED, &rendcirc) < 0)
        return -1;
    // The search may also return a rendezvous circuit in an earlier stage, so the purpose is
    // checked before the stream is attached.
    if (rendcirc && rendcirc->purpose == CIRCUIT_PURPOSE_C_REND_JOINED) {
        log_info(LD_REND, "rend joined circ %u already here. attaching. (stream %d sec old)",
                 (unsigned)rendcirc->n_circ_id, conn_age);
        rendcirc->timestamp_dirty = time(nullptr);
        pathbias_count_use_attempt(rendcirc);
        link_apconn_to_circ(conn, rendcirc, nullptr);
        return connection_ap_handshake_send_begin(conn) < 0 ? 0 : 1;
    }
    // The call above may have sent the stream back to wait for a descriptor. Going on would trip
    // the state check at the start of the next call.
    if (conn->state != AP_CONN_STATE_CIRCUIT_WAIT) {
        log_info(LD_REND, "This connection is no longer ready to attach; its state changed.(We "
                          "probably have to re-fetch its descriptor.)");
        return 0;
    }
    // The service has acknowledged the introduction, so only its arrival at the rendezvous point
    // is missing. Looking for an introduction circuit now would start a needless second one.
    if (rendcirc && rendcirc->purpose == CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED) {
        log_info(LD_REND, "pending-join circ %u already here, with intro ack. Stalling. (stream "
                          "%d sec old)",
                 (unsigned)rendcirc->n_circ_id, conn_age);
        return 0;
    }
    const int r =
        circuit_get_open_circ_or_launch(conn, CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, &introcirc);
    if (r < 0)
        return -1;
    // A result of 1 means an open circuit whose purpose is exactly the wait for an
    // acknowledgement, so the introduction has been sent and must not be repeated.
    if (r > 0 && introcirc) {
        log_info(LD_REND, "Intro circ %u present and awaiting ack (rend %u). Stalling. (stream %d "
                          "sec old)",
                 (unsigned)introcirc->n_circ_id, rendcirc ? (unsigned)rendcirc->n_circ_id : 0u,
                 conn_age);
        return 0;
    }
    // Introduce only once the rendezvous circuit is ready; otherwise the service would be sent to
    // a meeting point that has not been set up. If the introduction circuit is still building,
    // control falls through to the stall below.
    if (rendcirc && introcirc && rendcirc->purpose == CIRCUIT_PURPOSE_C_REND_READY) {
        log_info(LD_REND, "ready rend circ %u already here (no intro-ack yet on intro %u). "
                          "(stream %d sec old)",
                 (unsigned)rendcirc->n_circ_id, (unsigned)introcirc->n_circ_id, conn_age);
        mox_assert(introcirc->purpose == CIRCUIT_PURPOSE_C_INTRODUCING);
        if (introcirc->state == CIRCUIT_STATE_OPEN)
            return attach_send_introduction(introcirc, rendcirc, conn_age);
    }
    log_info(LD_REND, "Intro (%u) and rend (%u) circs are not both ready. Stalling conn. (%d sec "
                      "old)",
             introcirc ? (unsigned)introcirc->n_circ_id : 0u,
             rendcirc ? (unsigned)rendcirc->n_circ_id : 0u, conn_age);
    return 0;
}

/* Whether the stream carries a consensus fetch while another one of the same resource already
 * runs on its circuit: bootstrapping starts several, and the first to get a circuit wins. */
static int is_extra_consensus_fetch(entry_connection_t *conn)
{
    // Only streams linked to a directory connection inside this process can be extra fetches;
    // streams from outside applications leave at the next test.
    const connection_t *linked = ENTRY_TO_CONN(conn)->linked_conn;
    if (!linked || linked->type != CONN_TYPE_DIR ||
        linked->purpose != DIR_PURPOSE_FETCH_CONSENSUS)
        return 0;
    const char *resource = CONST_TO_DIR_CONN(linked)->requested_resource;
    if (!networkstatus_consensus_is_already_downloading(resource))
        return 0;
    log_info(LD_CIRC, "Closing extra consensus fetch (to %s) since one is already downloading.",
             linked->address);
    return 1;
}

// Returns 1 when the stream was attached, 0 to keep it pending for another attempt and -1 to have
// it closed. The age limit is tested before anything else, so a stream cannot be retried forever.
int connection_ap_handshake_attach_circuit(entry_connection_t *conn)
{
    mox_assert(conn->state == AP_CONN_STATE_CIRCUIT_WAIT);
    mox_assert(conn->socks_request);
    const time_t now = time(nullptr);
    const int conn_age = (int)(now - conn->timestamp_created);
    const socks_request_t *req = conn->socks_request;
    if (conn_age >= get_options()->SocksTimeout) {
        // A stream with neither address nor port has no outside client behind it, so its timeout
        // is logged at the quieter level.
        const int severity = (mox_addr_is_null(&conn->addr) && !conn->port) ? LOG_INFO : LOG_NOTICE;
        log_fn(severity, LD_APP, "Tried for %d seconds to get a connection to %s:%d. Giving up.",
               conn_age, safe_str_client(req->address), req->port);
        return -1;
    }
    if (connection_edge_is_rendezvous_stream(conn))
        return attach_rend_stream(conn, conn_age);
    if (is_extra_consensus_fetch(conn))
        return -1;
    // An unknown name is tolerated for a one-hop stream, which may describe its relay by digest
    // alone. If an optional exit is dropped here, the stream returns to waiting and the next
    // attempt goes ahead without it.
    if (conn->chosen_exit_name) {
        const node_t *node = node_get_by_nickname(conn->chosen_exit_name, 1);
        const char *text = nullptr;
        if (!node && !conn->want_onehop)
            text = "Requested exit point '%s' is not known. %s.";
        else if (node && !connection_ap_can_use_exit(conn, node))
            text = "Requested exit point '%s' is excluded or would refuse request. %s.";
        if (text)
            return drop_optional_exit(conn, text) ? 0 : -1;
    }
    origin_circuit_t *circ = nullptr;
    const int r = circuit_get_open_circ_or_launch(conn, CIRCUIT_PURPOSE_C_GENERAL, &circ);
    // Zero and -1 have the same meaning for this function's caller and are passed straight on.
    // Past this line circ is set and open, as connection_ap_handshake_attach_chosen_circuit
    // asserts.
    if (r <= 0)
        return r;
    log_debug(LD_APP | LD_CIRC, "Attaching apconn to circ %u (stream %d sec old).",
              (unsigned)circ->n_circ_id, conn_age);
    circuit_log_path(LOG_INFO, LD_APP | LD_CIRC, circ);
    return connection_ap_handshake_attach_chosen_circuit(conn, circ, nullptr);
}
