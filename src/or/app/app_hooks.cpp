#include "or/app/app_hooks.h"

// ---- link/, circuit/, stream/, directory/ ----

#include "or/circuit/circuit_oom.h"
#include "or/config/or_options_st.h"
#include "or/directory/directory.h"
#include "or/control/control_events.h"
#include "or/directory/dirserv.h"
#include "or/directory/dirserv_flags.h"
#include "or/directory/dirserv_vote.h"
#include "or/directory/dirserv_http.h"
#include "or/directory/download_status_st.h"
#include "or/link/connection_or.h"
#include "or/link/relay_edge.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/rend/rendcache.h"
#include "or/rend/rend_msg.h"
#include "or/rend/rendclient.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice_intro.h"
#include "or/rend/rendservice_ip.h"
#include "or/stream/connection_edge_relay.h"

// The tables that the channel, circuit, stream and directory code reach higher folders through.
static void install_link_hooks(void)
{
    // Memory pressure trims the onion-service descriptor cache before it closes circuits.
    static const circuit_oom_hooks_t oom = {
        rend_cache_get_total_allocation,
        rend_cache_clean_v2_descs_as_dir,
        rend_cache_total_allocation_counter(),
    };
    circuit_oom_set_hooks(&oom);

    // Recognized relay messages for streams and onion services leave the circuit code here.
    static const relay_edge_handlers_t edge = {
        connection_edge_process_stream_relay_cell,
        rend_process_relay_cell,
    };
    relay_edge_set_handlers(&edge);
    // Rendezvous messages that reach a circuit of ours go to the service and client sides.
    static const rend_msg_origin_handlers_t rend_origin = [] {
        rend_msg_origin_handlers_t h = {};
        h.service_receive_introduction = rend_service_receive_introduction;
        h.service_intro_established = rend_service_intro_established;
        h.client_receive_rendezvous = rend_client_receive_rendezvous;
        h.client_rendezvous_acked = rend_client_rendezvous_acked;
        h.client_introduction_acked = rend_client_introduction_acked;
        return h;
    }();
    rend_msg_set_origin_handlers(&rend_origin);
    // A directory fetch over BEGIN_DIR that connected moves bootstrapping on.
    connection_edge_relay_set_connected_hook(connection_dir_note_stream_connected);
    // An authority testing reachability learns of each relay whose handshake proved its key.
    connection_or_set_tls_done_hook(dirserv_orconn_tls_done);
}

// ---- the stream layer, for the relay-cell code below it ----

#include "or/link/relay_send.h"
#include "or/history/predict_ports.h"
#include "or/history/rephist_stats.h"
#include "or/relay/router.h"
#include "or/rend/rendauth.h"
#include "or/rend/rendclient.h"
#include "or/stream/connection_ap.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap_pending.h"
#include "or/nodelist/dir_cache_roles.h"
#include "or/stream/connection_exit.h"
#include "or/stream/dns.h"
#include "or/rend/rendservice_rend.h"

// The stream layer's view of the configured HidServAuth lines.
static int ap_lookup_service_authorization(const char *onion_address, const char **cookie_out,
                                           int *auth_type_out)
{
    const rend_service_authorization_t *auth =
        rend_client_lookup_service_authorization(onion_address);
    if (!auth)
        return 0;
    *cookie_out = auth->descriptor_cookie;
    *auth_type_out = auth->auth_type;
    return 1;
}

static rend_data_t *ap_rend_data_client_create(const char *onion_address, const char *desc_id,
                                               const char *cookie, int auth_type)
{
    return rend_data_client_create(onion_address, desc_id, cookie,
                                   static_cast<rend_auth_type_t>(auth_type));
}

static void install_stream_hooks(void)
{
    // A client stream that lost its circuit before a message could go out is closed here.
    relay_send_set_close_unattached_hook(connection_mark_unattached_ap_);
    // The exit side asks the relay's exit policy and role, and whether its directory server
    // takes BEGIN_DIR; opened exit streams feed the exit-port statistics, and a stream on a
    // joined rendezvous circuit goes to the port its service maps.
    static const connection_exit_hooks_t exit = {
        router_compare_to_my_exit_policy,
        should_refuse_unknown_exits,
        directory_permits_begindir_requests,
        rep_hist_note_exit_stream_opened,
        rend_service_set_connection_addr_port,
    };
    connection_exit_set_hooks(&exit);
    // The exit resolver asks the relay's own policy and descriptor.
    static const dns_hooks_t dns = {
        router_my_exit_policy_is_reject_star,
        router_compare_to_my_exit_policy,
        mark_my_descriptor_dirty,
    };
    dns_set_hooks(&dns);
    // Client stream set-up asks the onion-service client about ".onion" names and tells the
    // usage predictor what circuits are wanted.
    static const connection_ap_hooks_t ap = [] {
        connection_ap_hooks_t h = {};
        h.rend_client_lookup_service_authorization = ap_lookup_service_authorization;
        h.rend_data_client_create = ap_rend_data_client_create;
        h.rend_cache_lookup_entry = rend_cache_lookup_entry;
        h.rend_client_any_intro_points_usable = rend_client_any_intro_points_usable;
        h.rend_client_refetch_v2_renddesc = rend_client_refetch_v2_renddesc;
        h.rend_valid_service_id = rend_valid_service_id;
        h.rep_hist_note_used_port = rep_hist_note_used_port;
        h.rep_hist_note_used_resolve = rep_hist_note_used_resolve;
        h.rep_hist_note_used_internal = rep_hist_note_used_internal;
        return h;
    }();
    connection_ap_set_hooks(&ap);
    // A stream to an onion service that closed while waiting ends the client's attempt.
    static const connection_ap_pending_hooks_t pending = {
        rend_client_note_connection_attempt_ended,
    };
    connection_ap_pending_set_hooks(&pending);
}

// ---- onion services and the directory client, for the circuit code; the node list, for the
// download schedules below it ----

#include "or/circuit/bridges.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/nodelist/download_status.h"
#include "or/nodelist/networkstatus.h"
#include "or/rend/rendclient.h"
#include "or/circuit/circuituse.h"
#include "or/rend/rendservice.h"
#include "or/rend/rendencode.h"

static void report_intro_point_failure(extend_info_t *failed_intro, rend_data_t *rend_data,
                                       unsigned int failure_type)
{
    (void)rend_client_report_intro_point_failure(failed_intro, rend_data, failure_type);
}

static void install_circuit_hooks(void)
{
    // Bridge descriptors are fetched by the directory client.
    static const bridge_fetch_hooks_t bridge_fetch = {
        directory_bridge_fetch_pending,
        directory_fetch_bridge_descriptor,
        directory_fetch_bridge_descriptor_from_authority,
    };
    bridges_set_fetch_hooks(&bridge_fetch);
    // A failed introduction circuit counts against its introduction point in the client's view.
    circuit_set_intro_failure_hook(report_intro_point_failure);
    // The onion-service sides' circuit steps.
    static const circuit_rend_hooks_t rend = [] {
        circuit_rend_hooks_t h = {};
        h.service_rendezvous_has_opened = rend_service_rendezvous_has_opened;
        h.service_relaunch_rendezvous = rend_service_relaunch_rendezvous;
        h.num_rend_services = num_rend_services;
        h.service_intro_has_opened = rend_service_intro_has_opened;
        h.consider_services_intro_points = rend_consider_services_intro_points;
        h.client_introcirc_has_opened = rend_client_introcirc_has_opened;
        h.client_rendcirc_has_opened = rend_client_rendcirc_has_opened;
        h.client_get_random_intro = rend_client_get_random_intro;
        h.client_send_introduction = rend_client_send_introduction;
        h.client_refetch_renddesc = rend_client_refetch_v2_renddesc;
        h.client_note_connection_attempt_ended = rend_client_note_connection_attempt_ended;
        return h;
    }();
    circuit_set_rend_hooks(&rend);
    // Controllers follow descriptors: the fetch asks, the writer creates.
    static const rend_client_hooks_t client_events = {control_event_hs_descriptor_requested};
    rend_client_set_hooks(&client_events);
    static const rend_encode_hooks_t encode_events = {control_event_hs_descriptor_created};
    rend_encode_set_hooks(&encode_events);
}

// ---- the installation ----

#include "or/app/app_options.h"
#include "or/config/config_act.h"
#include "or/circuit/bridges.h"
#include "or/circuit/circuitstats.h"
#include "or/circuit/entrynodes.h"
#include "or/config/config.h"
#include "or/config/config_hooks.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv.h"
#include "or/directory/dirserv_flags.h"
#include "or/directory/dirserv_vote.h"
#include "or/directory/dirvote.h"
#include "or/directory/dirvote_sigs.h"
#include "or/link/channel.h"
#include "or/link/circuitmux_ewma.h"
#include "or/link/connection_or_map.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/nodelist_hooks.h"
#include "or/history/bwhist.h"
#include "or/relay/router.h"
#include "or/rend/rendclient.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice.h"
#include "or/stream/addressmap.h"

#include "common/log.h"
#include "common/util.h"

#include <ctime>
#include <iterator>

/* ---- config/: installing options ---- */

#include "or/mainloop/connection_outgoing.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/routerset.h"

/* The reversible stage, in the order it runs. The data directory and its lock come before the
 * listeners, so that a second process on the same directory stops before it binds the first
 * one's ports. */
static const config_reversible_step_t options_reversible_steps[] = {
    {config_act_start_daemon, nullptr, nullptr},
    {config_act_refuse_control_socket, nullptr, nullptr},
    {config_act_data_directory, nullptr, nullptr},
    {config_act_conn_limit, config_act_conn_limit_rollback, nullptr},
    {app_options_event_base, nullptr, nullptr},
    {config_act_ports, config_act_ports_rollback, config_act_ports_commit},
    {app_options_listeners, app_options_listeners_rollback, app_options_listeners_commit},
    {config_act_lock_memory, nullptr, nullptr},
    {config_act_switch_user, nullptr, nullptr},
    {config_act_logs, config_act_logs_rollback, config_act_logs_commit},
    {app_options_control_cookie, nullptr, nullptr},
};

/* The acting stage, in the order it runs; a one-shot command stops after the transports. A
 * process that runs in the background tells the command that started it that it serves only
 * when the main loop is about to run (app_start_subsystems), not here: the pid file is written
 * by then, and a failure of any later start-up step still reaches the command as its exit code. */
static const config_act_step_fn options_act_steps[] = {
    app_options_begin,
    config_act_debugger_attachment,
    app_options_control_ports_file,
    config_act_lock,
    app_options_dir_servers,
    config_act_refuse_webgate,
    config_act_note_ext_orport,
    app_options_bridges,
    app_options_rend_services,
    app_options_load_state,
    app_options_ext_or_cookie,
    config_act_transports,
    config_act_stop_unless_running,
    app_options_keys,
    config_act_pidfile,
    app_options_addressmaps,
    app_options_policies,
    app_options_control_auth,
    app_options_rend_keys,
    app_options_scheduler,
    app_options_accounting,
    app_options_ewma,
    app_options_bridge_password,
    config_act_outbound_addresses,
    app_options_geoip,
    app_options_react_to_changes,
    app_options_statistics,
    app_options_entry_nodes,
    app_options_descriptor,
    app_options_dir_timing,
    config_act_front_page,
};

/* The owners of rows of the state file. Guards load first; accounting saves last, after the
 * histories it reads are up to date. */
static int entry_guards_validate_state(or_state_t *state, char **msg)
{
    return entry_guards_parse_state(state, 0, msg);
}

static int entry_guards_load_state(or_state_t *state)
{
    char *err = nullptr;
    const int r = entry_guards_parse_state(state, 1, &err);
    if (r < 0)
        log_warn(LD_GENERAL, "%s", err ? err : "Unable to parse entry nodes");
    mox_free(err);
    return r < 0 ? -1 : 0;
}

static void entry_guards_save_state(or_state_t *state, time_t)
{
    entry_guards_update_state(state);
}

static int rep_hist_load_state_logged(or_state_t *state)
{
    char *err = nullptr;
    const int r = rep_hist_load_state(state, &err);
    if (r < 0)
        log_warn(LD_GENERAL, "Unparseable bandwidth history state: %s", err ? err : "");
    mox_free(err);
    return r < 0 ? -1 : 0;
}

static void rep_hist_save_state(or_state_t *state, time_t)
{
    rep_hist_update_state(state);
}

static int circuit_build_times_load_state(or_state_t *state)
{
    return circuit_build_times_parse_state(get_circuit_build_times_mutable(), state) < 0 ? -1 : 0;
}

static void circuit_build_times_save_state(or_state_t *state, time_t)
{
    circuit_build_times_update_state(get_circuit_build_times(), state);
}

static void accounting_save_state(or_state_t *, time_t now)
{
    if (accounting_is_enabled(get_options()))
        accounting_run_housekeeping(now);
}

static const or_state_owner_t state_owners[] = {
    {entry_guards_validate_state, entry_guards_load_state, entry_guards_save_state},
    {nullptr, rep_hist_load_state_logged, rep_hist_save_state},
    {nullptr, circuit_build_times_load_state, circuit_build_times_save_state},
    {nullptr, nullptr, accounting_save_state},
};

/* The subsystems' own checks within validation. */
static const config_validate_hooks_t validate_hooks = {
    .accounting = accounting_parse_options,
    .rend_services = rend_config_services,
    .rend_client_auth = rend_config_service_authorization,
    .virtual_addr_network = parse_virtual_addr_network,
    .addr_policies = validate_addr_policies,
    .read_measured_bandwidths = dirserv_read_measured_bandwidths,
    .read_guardfraction_file = dirserv_read_guardfraction_file,
};

/* The bridges' SOCKS arguments and the relay's descriptor, for the pluggable transports;
 * managed proxies wait while the process hibernates. */
static const config_transport_hooks_t transport_hooks = {
    .bridge_socks_args = get_socks_args_by_bridge_addrport,
    .descriptor_changed = mark_my_descriptor_dirty,
    .published_address = router_pick_published_address,
    .we_are_hibernating = we_are_hibernating,
    .transport_is_needed = transport_is_needed,
};

/* The DirAuthority and FallbackDir lines join the node list's directory servers. */
static int add_trusted_dir_server(const char *nickname, const char *address, uint16_t dir_port,
                                  uint16_t or_port, const mox_addr_port_t *ipv6_addrport,
                                  const char *digest, const char *v3_digest, dirinfo_type_t type,
                                  double weight)
{
    dir_server_t *ds = trusted_dir_server_new(nickname, address, dir_port, or_port, ipv6_addrport,
                                              digest, v3_digest, type, weight);
    if (!ds)
        return -1;
    dir_server_add(ds);
    return 0;
}

static int add_fallback_dir_server(const mox_addr_t *addr, uint16_t dir_port, uint16_t or_port,
                                   const mox_addr_port_t *ipv6_addrport, const char *id_digest,
                                   double weight)
{
    dir_server_t *ds =
        fallback_dir_server_new(addr, dir_port, or_port, ipv6_addrport, id_digest, weight);
    if (!ds)
        return -1;
    dir_server_add(ds);
    return 0;
}

static const config_dirserver_hooks_t dirserver_hooks = {
    .add_trusted_dir_server = add_trusted_dir_server,
    .add_fallback_dir_server = add_fallback_dir_server,
};

/* The open listeners and the relay's advertised ports, for the port lines. */
static const config_port_hooks_t port_hooks = {
    .active_listener_port = router_get_active_listener_port_by_type_af,
    .advertised_or_port = router_get_advertised_or_port,
    .advertised_dir_port = router_get_advertised_dir_port,
};

/* The router-set option type is the node list's router set. */
static const config_routerset_hooks_t routerset_hooks = {
    .new_set = routerset_new,
    .free_set = routerset_free_,
    .parse = routerset_parse,
    .union_sets = routerset_union,
    .to_string = routerset_to_string,
    .len = routerset_len,
    .is_list = routerset_is_list,
    .needs_geoip = routerset_needs_geoip,
};

static void install_config_hooks(void)
{
    or_state_set_owners(state_owners, std::size(state_owners));
    config_set_address_changed_hook(ip_address_changed);
    config_set_validate_hooks(&validate_hooks);
    config_set_transport_hooks(&transport_hooks);
    config_set_dirserver_hooks(&dirserver_hooks);
    config_set_port_hooks(&port_hooks);
    config_set_routerset_hooks(&routerset_hooks);
    or_state_set_clock_skew_hook(clock_skew_warning);
    config_set_reversible_steps(options_reversible_steps, std::size(options_reversible_steps));
    config_set_act_steps(options_act_steps, std::size(options_act_steps));
}

/* ---- end of config/ ---- */

/* ---- nodelist/: notifications ---- */

/* The authorities' voting schedule follows the consensus interval. */
static void consensus_dirvote_timing(const networkstatus_t *, time_t now,
                                     const or_options_t *options)
{
    dirvote_recalculate_timing(options, now);
}

/* The multiplexer's EWMA scale follows the consensus; channels switch policy when EWMA turns on
 * or off. */
static void consensus_cell_ewma(const networkstatus_t *, time_t, const or_options_t *options)
{
    app_options_follow_ewma(options);
}

/* The per-connection token buckets take the consensus's bandwidth parameters. */
static void consensus_token_buckets(const networkstatus_t *, time_t, const or_options_t *options)
{
    connection_or_update_token_buckets(get_connection_array(), options);
}

/* Build-time learning resizes its ring to the consensus's parameters. */
static void consensus_build_times(const networkstatus_t *, time_t, const or_options_t *)
{
    circuit_build_times_new_consensus_params(get_circuit_build_times_mutable(),
                                             networkstatus_get_latest_consensus());
}

/* What follows a new consensus of the flavor we use, in the order it runs. */
static const nodelist_consensus_step_fn consensus_steps[] = {
    consensus_dirvote_timing,
    consensus_cell_ewma,
    consensus_token_buckets,
    consensus_build_times,
};

/* A fetch goes over a one-hop tunnel to the server named, or to one that the directory client
 * chooses. */
static void nodelist_dir_fetch(const routerstatus_t *source, uint8_t dir_purpose,
                               uint8_t router_purpose, const char *resource, int pds_flags,
                               download_want_authority_t want_authority)
{
    if (source)
        directory_initiate_command_routerstatus(source, dir_purpose, router_purpose,
                                                DIRIND_ONEHOP, resource, nullptr, 0, 0);
    else
        directory_get_from_dirserver(dir_purpose, router_purpose, resource, pds_flags,
                                     want_authority);
}

static char *format_routerstatus_for_control(const routerstatus_t *rs)
{
    return routerstatus_format_entry(rs, nullptr, NS_CONTROL_PORT, nullptr);
}

/* Signatures waiting for the certificates that just arrived. */
static void merge_held_signatures(void)
{
    (void)dirvote_add_held_signatures();
}

/* The directory authority's side of the relay lists. */
static const nodelist_dirauth_hooks_t nodelist_dirauth = {
    .wants_to_reject_router = authdir_wants_to_reject_router,
    .would_reject_router = dirserv_would_reject_router,
    .should_launch_reachability_test = dirserv_should_launch_reachability_test,
    .single_reachability_test = dirserv_single_reachability_test,
    .router_get_status = dirserv_router_get_status,
    .set_node_flags_from_status = dirserv_set_node_flags_from_authoritative_status,
    .set_router_is_running = dirserv_set_router_is_running,
    .set_routerstatus_from_routerinfo = set_routerstatus_from_routerinfo,
    .format_routerstatus_for_control = format_routerstatus_for_control,
    .compute_bridge_flag_thresholds = dirserv_compute_bridge_flag_thresholds,
    .flag_thresholds_line = dirserv_get_flag_thresholds_line,
    .certs_arrived = merge_held_signatures,
};

static void install_nodelist_hooks(void)
{
    nodelist_hooks_t hooks = {};
    /* The onion-service directories are chosen from the routers: their ring must follow. */
    hooks.dir_info_changed = rend_hsdir_routers_changed;
    hooks.consensus_to_serve = dirserv_set_cached_consensus_networkstatus;
    hooks.fetch = nodelist_dir_fetch;
    hooks.router_is_a_configured_bridge = routerinfo_is_a_configured_bridge;
    hooks.learned_bridge_descriptor = learned_bridge_descriptor;
    hooks.any_bridge_descriptors_known = any_bridge_descriptors_known;
    hooks.any_bridge_supports_microdescriptors = any_bridge_supports_microdescriptors;
    nodelist_set_hooks(&hooks);
    nodelist_set_dirauth_hooks(&nodelist_dirauth);
    nodelist_set_consensus_steps(consensus_steps, std::size(consensus_steps));
}

/* ---- end of nodelist/ ---- */

/* ---- directory/ ---- */

static const authority_cert_t *my_v3_authority_cert(void)
{
    return get_my_v3_authority_cert();
}

static void report_authdir_new_descriptor(const char *action, const char *desc, size_t desclen,
                                          const char *msg)
{
    (void)control_event_or_authdir_new_descriptor(action, desc, desclen, msg);
}

static void install_directory_hooks(void)
{
    // Controllers hear of every judged descriptor upload.
    static const dirserv_hooks_t admission = {report_authdir_new_descriptor};
    dirserv_set_hooks(&admission);
    // The rendezvous2 URLs of an onion-service directory are served from its descriptor cache.
    dirserv_http_hooks_t hooks = {};
    hooks.rend_valid_descriptor_id = rend_valid_descriptor_id;
    hooks.rend_cache_lookup_v2_desc_as_dir = rend_cache_lookup_v2_desc_as_dir;
    hooks.rend_cache_store_v2_desc_as_dir = rend_cache_store_v2_desc_as_dir;
    hooks.get_my_v3_authority_cert = my_v3_authority_cert;
    dirserv_http_set_hooks(&hooks);
    // Uploads of the relay's descriptor say why it was made; address suggestions and the
    // DirPort's reachability go to the relay's self-tests.
    static const dir_client_hooks_t client = [] {
        dir_client_hooks_t h = {};
        h.new_address_suggestion = router_new_address_suggestion;
        h.dirport_found_reachable = router_dirport_found_reachable;
        h.descriptor_gen_reason = router_get_descriptor_gen_reason;
        // Fetched onion-service descriptors go to the client cache and release their waiting
        // streams; a failed fetch asks another responsible directory.
        h.rend_store_desc_as_client = rend_client_store_fetched_desc;
        h.rend_desc_trynow = rend_client_desc_trynow;
        h.rend_refetch_desc = rend_client_refetch_v2_renddesc;
        // An accepted upload releases the service's retired introduction points.
        h.rend_desc_has_uploaded = rend_service_desc_has_uploaded;
        return h;
    }();
    directory_set_client_hooks(&client);
}

/* ---- end of directory/ ---- */

#include "or/app/app_connections.h"
#include "or/app/app_main_loop.h"
#include "or/app/app_periodic.h"
#include "or/app/app_second.h"
#include "or/app/mox_main.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/onion.h"
#include "or/link/channel.h"
#include "or/link/connection_or_map.h"
#include "or/mainloop/cpuworker.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/periodic.h"
#include "or/mainloop/status.h"

/* ---- mainloop/: the process, the per-second work, the periodic events, the connection types ---- */

static void cpuworker_mark_circuit(or_circuit_t *circ, int reason)
{
    circuit_mark_for_close(circ, reason);
}

static int cpuworker_prev_hop_is_known_relay(const or_circuit_t *circ)
{
    return connection_or_digest_is_known_relay(circ->p_chan->identity_digest);
}

/* The relay's handshake jobs: the circuit code's keys, handshakes, waiting queue and answers. */
static const cpuworker_circuit_hooks_t cpuworker_circuit = {
    .onion_keys_new = server_onion_keys_new,
    .onion_keys_free = server_onion_keys_free_,
    .server_handshake = onion_skin_server_handshake,
    .pending_add = onion_pending_add,
    .next_task = onion_next_task,
    .answer = onionskin_answer,
    .mark_for_close = cpuworker_mark_circuit,
    .prev_hop_is_known_relay = cpuworker_prev_hop_is_known_relay,
};

static void install_mainloop_hooks(void)
{
    static const process_hooks_t process = {mox_init, mox_cleanup};
    main_loop_set_process_hooks(&process);
    main_loop_set_hooks(app_main_loop_hooks());
    heartbeat_set_hooks(app_heartbeat_hooks());
    second_elapsed_register_steps(app_second_steps());
    periodic_events_register_table(app_periodic_table(), app_periodic_forget_first_runs);
    app_connections_install();
    cpuworker_set_circuit_hooks(&cpuworker_circuit);
}

/* ---- identity/ and history/: our descriptor, keys and notes, for the folders above ---- */

#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/history/history_hooks.h"
#include "or/identity/identity_hooks.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/desc_download.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerlist.h"
#include "or/relay/init_keys.h"
#include "or/relay/selftest.h"

static const char *history_node_nickname(const char *id)
{
    const node_t *node = node_get_by_id(id);
    return node ? node_get_nickname(node) : nullptr;
}

static int history_router_known(const char *id)
{
    return router_get_by_id_digest(id) != nullptr;
}

static const networkstatus_t *history_consensus(void)
{
    return networkstatus_get_latest_consensus();
}

static void install_identity_hooks(void)
{
    // The slot asks relay/ to rebuild our descriptor, the main loop asks relay/ for the keys,
    // and an "auto" port is the one its listener got.
    static const identity_hooks_t identity = {
        router_rebuild_descriptor,
        init_keys,
        router_get_active_listener_port_by_type_af,
        authority_cert_free_,
    };
    identity_set_hooks(&identity);
    // The history names relays and follows the consensus from the node list, counts the cells
    // of open circuits, and holds circuit building awake while the relay's self-tests run.
    static const history_hooks_t history = {
        history_node_nickname,
        history_router_known,
        history_consensus,
        refresh_all_country_info,
        circuit_get_global_list,
        check_whether_orport_reachable,
        check_whether_dirport_reachable,
        circuit_enough_testing_circs,
    };
    history_set_hooks(&history);
    // The circuit code starts and feeds the relay's self-tests.
    static const circuit_selftest_hooks_t selftest = {
        check_whether_orport_reachable,
        consider_testing_reachability,
        router_orport_found_reachable,
        router_perform_bandwidth_test,
    };
    circuit_set_selftest_hooks(&selftest);
}

/* ---- Everything, once ---- */

void app_install_hooks(void)
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    install_identity_hooks();
    install_link_hooks();
    install_config_hooks();
    install_nodelist_hooks();
    install_directory_hooks();
    install_mainloop_hooks();
    install_stream_hooks();
    install_circuit_hooks();
}
