/* What the main loop starts in the subsystems: their start-up before the loop, the reactions to
 * directory information and address changes, and the work of the signals. */
#include "or/config/roles.h"
#include "or/app/app_main_loop.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "common/compat.h"
#include "common/crypto/tls.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/entrynodes.h"
#include "or/config/config.h"
#include "or/config/config_load.h"
#include "or/config/or_options_st.h"
#include "or/config/statefile.h"
#include "or/control/control.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv.h"
#include "or/directory/keypin.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/link/command.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/link/relay.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/cpuworker.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/periodic.h"
#include "or/mainloop/socks_request_st.h"
#include "or/mainloop/status.h"
#include "or/nodelist/desc_download.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/sigcommon.h"
#include "or/or.h"
#include "or/history/geoip.h"
#include "or/history/predict_ports.h"
#include "or/history/rephist.h"
#include "or/relay/router.h"
#include "or/identity/routerkeys.h"
#include "or/rend/rendclient.h"
#include "or/rend/rendservice.h"
#include "or/rend/rendservice_ip.h"
#include "or/stream/addressmap.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_ap_pending.h"
#include "or/stream/dns.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

/* A relay that worked this long re-tests its bandwidth after its address changed. */
#define BANDWIDTH_RETEST_UPTIME 21600

/* ---- Start-up of the subsystems, in order, before the loop's timers ---- */

static int app_start_subsystems(void)
{
    // The steps run in a fixed order and the first fatal one returns -1. What each step leaves
    // behind, such as keys, signal handlers and loaded directory files, is not undone, so a caller
    // that gets -1 has a half-started process and should end it.
    const or_options_t *options = get_options();
    // A failed resolver set-up ends the start unless ServerDNSAllowBrokenConfig is set. With that
    // option the failure is only a warning, and the rest of the start-up goes on without working
    // nameservers.
    if (dns_init() < 0) {
        if (options->ServerDNSAllowBrokenConfig) {
            log_warn(LD_GENERAL, "Couldn't set up any working nameservers. Network not up yet?  "
                                 "Will try again soon.");
        } else {
            log_err(LD_GENERAL, "Error initializing dns subsystem; exiting.  To retry instead, "
                                "set the ServerDNSAllowBrokenResolvConf option.");
            return -1;
        }
    }

    handle_signals(1);

    // At the first installation of options, app_options_keys calls init_keys only for a v3
    // authority, because there is no old record to compare with. For other roles the keys are made
    // here. The test skips the work when a client identity key is already set.
    if (!client_identity_key_is_set()) {
        if (init_keys() < 0) {
            log_err(LD_OR, "Error initializing keys; exiting");
            return -1;
        }
    }

    main_loop_init_buckets();
    channel_tls_open_testing_links();

    (void)control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);

    // Only a v3 directory authority keeps the key-pinning journal. Loading and opening are both
    // tried even when the first fails, so one start logs both problems. The path is freed before
    // the failure returns, so neither outcome leaks it.
    if (authdir_mode_v3(options)) {
        char *fname = options_get_datadir_fname(options, "key-pinning-journal");
        int failed = 0;
        if (keypin_load_journal(fname) < 0) {
            log_err(LD_DIR, "Error loading key-pinning journal: %s", strerror(errno));
            failed = 1;
        }
        if (keypin_open_journal(fname) < 0) {
            log_err(LD_DIR, "Error opening key-pinning journal: %s", strerror(errno));
            failed = 1;
        }
        mox_free(fname);
        if (failed)
            return -1;
    }
    {
        // Every role that gets this far removes this file from the data directory. The result of
        // unlink is ignored because the file usually does not exist, and its absence is no error.
        char *fname = options_get_datadir_fname(options, "key-pinning-entries");
        (void)unlink(fname);
        mox_free(fname);
    }

    // Certificates are loaded before the consensus because its signatures are checked against
    // them, and the router list follows the consensus that refers to it. Missing certificates only
    // cause a warning, while a failure of either later load ends the start.
    if (trusted_dirs_reload_certs())
        log_warn(LD_DIR, "Couldn't load all cached v3 certificates. Starting anyway.");
    if (router_reload_consensus_networkstatus())
        return -1;
    if (router_reload_router_list())
        return -1;

    // The second argument says that the information came from the cache. In
    // app_directory_info_has_arrived this lowers the "not enough" message to info level and holds
    // back the reachability test, since nothing has been heard from the network yet.
    directory_info_has_arrived(time(nullptr), 1, 0);

    // Only a relay needs the workers at this point. A process that turns into a relay later,
    // through a change of options, gets them from react_to_changes instead.
    if (server_mode(options))
        cpu_init();
    /* Everything that can fail at start-up is done: a start in the background ends here. */
    finish_daemon();
    return 0;
}

/* ---- Reactions ---- */

static void app_directory_info_has_arrived(time_t now, int from_cache, int suppress_logs)
{
    const or_options_t *options = get_options();
    // Too little information to build circuits ends the work here: the reason is logged, the
    // missing descriptors are requested, and neither the guards nor reachability is considered.
    // The function runs again when more information arrives.
    if (!router_have_minimum_dir_info()) {
        // The message is a notice only for information that is fresh, not suppressed by the
        // caller, and wanted by a process active enough to fetch descriptors. Any one of the three
        // quiet conditions lowers it to info.
        const int quiet =
            from_cache || suppress_logs || directory_too_idle_to_fetch_descriptors(options, now);
        log_fn_(quiet ? LOG_INFO : LOG_NOTICE, LD_DIR | LD_NOFUNCNAME, __func__,
                "I learned some more directory information, but not enough to build a "
                "circuit: %s",
                get_dir_info_status_string());
        update_all_descriptor_downloads(now);
        return;
    }
    // Once there is enough information, this path goes on asking for descriptors only when the
    // process fetches from the authorities. The branch above asks for them in every role, because
    // there circuits cannot be built at all.
    if (directory_fetches_from_authorities(options))
        update_all_descriptor_downloads(now);
    entry_guards_compute_status(options, now);
    if (options->DownloadExtraInfo)
        update_extrainfo_downloads(now);
    // A relay tests itself only on information from the network and with the network enabled. It
    // also needs a completed circuit or no predicted circuits: a relay with predicted circuits but
    // none completed waits, so its tests do not come before circuits that are wanted for streams.
    if (server_mode(options) && !from_cache && !net_is_disabled() &&
        (have_completed_a_circuit() || !any_predicted_circuits(now)))
        consider_testing_reachability(1, 1);
}

/* Fails every stream that waits for a circuit: with no directory in reach none will come. */
static void app_directory_all_unreachable(void)
{
    smartlist_t *conns = get_connection_array();
    for (int i = 0; i < smartlist_len(conns); ++i) {
        auto *conn = smartlist_get_as<connection_t>(conns, i);
        // The type must be tested before TO_ENTRY_CONN, which is valid for AP connections only.
        // Streams in other states are left alone, and those already marked are skipped so that
        // none is marked for close twice.
        if (conn->type != CONN_TYPE_AP || conn->state != AP_CONN_STATE_CIRCUIT_WAIT ||
            conn->marked_for_close)
            continue;
        entry_connection_t *entry_conn = TO_ENTRY_CONN(conn);
        log_notice(LD_NET, "Is your network connection down? Failing connection to '%s:%d'.",
                   safe_str_client(entry_conn->socks_request->address),
                   entry_conn->socks_request->port);
        connection_mark_unattached_ap(entry_conn, END_STREAM_REASON_NET_UNREACHABLE);
    }
    (void)control_event_general_error("DIR_ALL_UNREACHABLE");
}

// Forgets the earlier verdicts on the nameservers and schedules new honesty checks. It serves both
// as a main loop hook and as the last step of app_ip_address_changed, and does nothing on a
// process that is not a relay.
static void app_dns_servers_relaunch_checks(void)
{
    if (server_mode(get_options())) {
        dns_reset_correctness_checks();
        reschedule_dns_honesty_check();
    }
}

// A nonzero at_interface means the change was seen on a local interface. A client then renews its
// client keys, and a relay republishes only if its exit policy rejects private addresses. With
// zero, a relay restarts its reachability and uptime bookkeeping, while a client has nothing to
// do.
static void app_ip_address_changed(int at_interface)
{
    const or_options_t *options = get_options();
    const int server = server_mode(options);
    const int exit_reject_private = options->ExitRelay != 0 && options->ExitPolicyRejectPrivate;

    if (at_interface) {
        if (!server) {
            if (init_keys_client() < 0)
                log_warn(LD_GENERAL, "Unable to rotate keys after IP change!");
        } else if (exit_reject_private) {
            mark_my_descriptor_dirty("IP address changed");
        }
    } else if (server) {
        // The uptime must be read before reset_uptime clears it, or the bandwidth would never be
        // tested again. A relay up for 25200 seconds (7 hours) is tested again, while one up for
        // 18000 seconds (5 hours) keeps its measurement.
        if (get_uptime() > BANDWIDTH_RETEST_UPTIME)
            reset_bandwidth_test();
        reset_uptime();
        router_reset_reachability();
        mark_my_descriptor_dirty("IP address changed");
    }
    app_dns_servers_relaunch_checks();
}

/* ---- The work of the signals ---- */

/* Re-reads (or re-applies) the configuration and resets the state a reload should reset. 0, or
 * -1 when the new configuration cannot be used. */
static int app_reload(void)
{
    const time_t now = signal_now();
    log_notice(LD_GENERAL,
               "Received reload signal (hup). Reloading config and resetting internal state.");
    const or_options_t *options = get_options();
    // The usage so far is recorded before the reload, while the options it was counted under are
    // still installed. Without a loaded state there is nothing to record it in.
    if (accounting_is_enabled(options) && or_state_loaded())
        (void)accounting_record_bandwidth_usage(now, get_or_state());

    router_reset_warnings();
    routerlist_reset_warnings();

    if (options->ReloadZovorOnSIGHUP) {
        // A configuration that cannot be used returns here, before circuits, download failures,
        // keys and workers are touched, so the resets below happen only under options that were
        // accepted.
        if (options_init_from_zovor(0, nullptr) < 0) {
            log_err(LD_CONFIG, "Reading config failed--see warnings above. For usage, try -h.");
            return -1;
        }
        // The pointer taken at the top may refer to a record that the reload has replaced and
        // freed, so it must be fetched again before any use. The other branch does the same after
        // its trial assignment.
        options = get_options();
        if (options->TruncateLogFile)
            truncate_logs();
    } else {
        log_notice(LD_GENERAL, "Not reloading config file: the controller told us not to.");
        /* set_options frees the record it replaces, so handing it the installed record would
         * leave the process on freed options: an empty trial assignment installs a validated
         * copy of it instead. */
        char *msg = nullptr;
        // A refusal here is only a warning: the reload continues with the options that are
        // installed, and the resets below still take place.
        if (options_trial_assign(nullptr, 0, 0, &msg) != SETOPT_OK)
            log_warn(LD_GENERAL, "Unable to re-set previous options: %s",
                     msg ? msg : "Unknown error");
        mox_free(msg);
        options = get_options();
    }

    if (authdir_mode_handles_descs(options, -1)) {
        if (dirserv_load_fingerprint_file() < 0)
            log_info(LD_GENERAL, "Error reloading fingerprints. Continuing with old list.");
    }

    // Circuits that have already carried streams finish those but take no new ones, so later
    // streams go over circuits built under the reloaded options.
    circuit_mark_all_dirty_circs_as_unusable();
    // The failure counts are cleared before the downloads are started below, so that items given
    // up after repeated failures can be requested again at once.
    router_reset_status_download_failures();
    router_reset_descriptor_download_failures();
    if (!options->DisableNetwork)
        update_networkstatus_downloads(now);

    if (server_mode(options)) {
        // The link certificate is made only if the keys loaded, since the || stops at the first
        // failure. Either failure leaves the old keys in use and does not fail the reload.
        if (load_ed_keys(options, approx_time()) < 0 ||
            generate_ed_link_cert(options, approx_time()) < 0)
            log_warn(LD_OR, "Problem reloading Ed25519 keys; still using old keys.");
        // This follows the key loading so that the workers pick up the keys as they now stand. The
        // result of dns_reset is ignored here, whereas react_to_changes treats its failure as a
        // failed step.
        cpuworkers_rotate_keyinfo();
        (void)dns_reset();
    }
    return 0;
}

// Writes the whole report at the caller's severity. The time is read once, so all ages in a report
// refer to the same moment.
static void app_dumpstats(int severity)
{
    const time_t now = signal_now();
    log_fn_(severity, LD_GENERAL, nullptr, "Dumping stats:");
    smartlist_t *conns = get_connection_array();
    for (int i = 0; i < smartlist_len(conns); ++i) {
        auto *conn = smartlist_get_as<connection_t>(conns, i);
        log_fn_(severity, LD_GENERAL, nullptr,
                "Conn %d (socket %d) type %d (%s), state %d (%s), created %d secs ago", i,
                (int)conn->s, (int)conn->type, conn_type_to_string(conn->type), (int)conn->state,
                conn_state_to_string(conn->type, conn->state),
                (int)(now - conn->timestamp_created));
        // A listener has no peer and moves no data, so only its first line and its circuit dump
        // are written.
        if (!connection_is_listener(conn)) {
            log_fn_(severity, LD_GENERAL, nullptr, "Conn %d is to %s:%d.", i,
                    safe_str_client(conn->address ? conn->address : "(null)"), (int)conn->port);
            log_fn_(severity, LD_GENERAL, nullptr,
                    "Conn %d: %d bytes waiting on inbuf (len %d, last read %d secs ago)", i,
                    (int)buf_datalen(conn->inbuf), (int)buf_allocation(conn->inbuf),
                    (int)(now - conn->timestamp_lastread));
            log_fn_(severity, LD_GENERAL, nullptr,
                    "Conn %d: %d bytes waiting on outbuf (len %d, last written %d secs ago)", i,
                    (int)buf_datalen(conn->outbuf), (int)buf_allocation(conn->outbuf),
                    (int)(now - conn->timestamp_lastwritten));
            if (conn->type == CONN_TYPE_OR) {
                or_connection_t *or_conn = TO_OR_CONN(conn);
                size_t rbuf_cap = 0, rbuf_len = 0, wbuf_cap = 0, wbuf_len = 0;
                // A connection may not have a TLS object yet, and the sizes are meaningful only
                // when the call returns 0. In either other case the line is left out.
                if (or_conn->tls && mox_tls_get_buffer_sizes(or_conn->tls, &rbuf_cap, &rbuf_len,
                                                             &wbuf_cap, &wbuf_len) == 0)
                    log_fn_(severity, LD_GENERAL, nullptr,
                            "Conn %d: %d/%d bytes used on OpenSSL read buffer; %d/%d bytes "
                            "used on write buffer.",
                            i, (int)rbuf_len, (int)rbuf_cap, (int)wbuf_len, (int)wbuf_cap);
            }
        }
        circuit_dump_by_conn(conn, severity);
    }
    channel_dumpstats(severity);
    channel_listener_dumpstats(severity);

    log_fn_(severity, LD_NET, nullptr,
            "Cells processed: %" PRIu64 " padding\n"
            "                 %" PRIu64 " create\n"
            "                 %" PRIu64 " created\n"
            "                 %" PRIu64 " relay\n"
            "                        (%" PRIu64 " relayed)\n"
            "                        (%" PRIu64 " delivered)\n"
            "                 %" PRIu64 " destroy",
            stats_n_padding_cells_processed, stats_n_create_cells_processed,
            stats_n_created_cells_processed, stats_n_relay_cells_processed,
            stats_n_relay_cells_relayed, stats_n_relay_cells_delivered,
            stats_n_destroy_cells_processed);
    // The test avoids dividing by zero before any data cell was packaged. Fullness is the share of
    // 498 bytes per cell: 10 cells carrying 2490 bytes give 100 * 2490 / 4980, printed as 50.000%.
    // Received cells are treated alike.
    if (stats_n_data_cells_packaged)
        log_fn_(severity, LD_NET, nullptr, "Average packaged cell fullness: %2.3f%%",
                100.0 * (double)stats_n_data_bytes_packaged /
                    ((double)stats_n_data_cells_packaged * 498.0));
    if (stats_n_data_cells_received)
        log_fn_(severity, LD_NET, nullptr, "Average delivered cell fullness: %2.3f%%",
                100.0 * (double)stats_n_data_bytes_received /
                    ((double)stats_n_data_cells_received * 498.0));

    cpuworker_log_onionskin_overhead(severity, 0, "TAP");
    cpuworker_log_onionskin_overhead(severity, 2, "nmox");

    const time_t elapsed = now - time_of_process_start;
    // Besides zero, this excludes a negative span after the clock was set back, which would turn
    // into a huge divisor when cast to uint64_t. The division drops fractions: 10000 bytes in 3
    // seconds print as 3333 bytes/sec.
    if (elapsed > 0) {
        log_fn_(severity, LD_NET, nullptr,
                "Average bandwidth: %" PRIu64 "/%d = %d bytes/sec reading", get_bytes_read(),
                (int)elapsed, (int)(get_bytes_read() / (uint64_t)elapsed));
        log_fn_(severity, LD_NET, nullptr,
                "Average bandwidth: %" PRIu64 "/%d = %d bytes/sec writing", get_bytes_written(),
                (int)elapsed, (int)(get_bytes_written() / (uint64_t)elapsed));
    }

    log_fn_(severity, LD_NET, nullptr, "--------------- Dumping memory information:");
    connection_dump_buffer_mem_stats(severity);
    log_fn_(severity, LD_GENERAL, nullptr, "In rephist: %" PRIu64 " used by %d relays.",
            rephist_total_alloc, (int)rephist_total_num);
    dump_routerlist_mem_usage(severity);
    dump_cell_pool_usage(severity);
    dump_dns_mem_usage(severity);
    mox_log_mallinfo(severity);
    rep_hist_dump_stats(now, severity);
    rend_service_dump_stats(severity);
    dump_pk_ops(severity);
    dump_distinct_digest_count(severity);
}

// Separates later activity from earlier: used circuits take no new streams, transient address
// mappings go, and cached rendezvous client state is purged. CLEARDNSCACHE does only the middle
// step and leaves the circuits as they are.
static void app_newnym(void)
{
    circuit_mark_all_dirty_circs_as_unusable();
    addressmap_clear_transient();
    rend_client_purge_state();
}

static void app_clear_dns_cache(void)
{
    addressmap_clear_transient();
}

/* Streams that a handler made ready are attached in this same turn. */
static void app_after_turn(void)
{
    connection_ap_attach_pending(0);
}

/* ---- The heartbeat's figures ---- */

static int heartbeat_check_own_descriptor(void)
{
    // -1 means that there is no own descriptor to look up, as on a client. Not being found among
    // the known nodes only produces a notice, and the result is still 0.
    const routerinfo_t *me = router_get_my_routerinfo();
    if (!me)
        return -1;
    if (!node_get_by_id(me->cache_info.identity_digest))
        log_fn(LOG_NOTICE, LD_HEARTBEAT,
               "Heartbeat: It seems like we are not in the cached consensus.");
    return 0;
}

static int heartbeat_n_circuits_open(void)
{
    // The figure is the length of the global circuit list; no circuit's state is examined.
    return smartlist_len(circuit_get_global_list());
}

// Hands over the same running totals that app_dumpstats uses for packaged cells. The cell count
// can be 0, so a caller that computes an average must test it first.
static void heartbeat_packaged_cells(uint64_t *cells, uint64_t *bytes)
{
    *cells = stats_n_data_cells_packaged;
    *bytes = stats_n_data_bytes_packaged;
}

static void heartbeat_log_relay_figures(time_t now)
{
    rep_hist_log_circuit_handshake_stats(now);
    rep_hist_log_link_protocol_counts();
}

const heartbeat_hooks_t *app_heartbeat_hooks(void)
{
    // The entries are matched to the fields of heartbeat_hooks_t by position, so a change of order
    // there must be repeated here. Being static, the table stays valid after the return.
    static const heartbeat_hooks_t hooks = {
        heartbeat_check_own_descriptor,
        heartbeat_n_circuits_open,
        heartbeat_packaged_cells,
        heartbeat_log_relay_figures,
        circuit_log_ancient_one_hop_circuits,
        format_client_stats_heartbeat,
    };
    return &hooks;
}

/* ---- The main loop's hooks ---- */

const main_loop_hooks_t *app_main_loop_hooks(void)
{
    // These entries are also matched by position. app_after_turn, app_newnym and
    // app_clear_dns_cache, among others, have the same signature, so swapping two of them would
    // compile without complaint and run the wrong work.
    static const main_loop_hooks_t hooks = {
        app_start_subsystems,
        app_after_turn,
        app_directory_info_has_arrived,
        app_directory_all_unreachable,
        app_ip_address_changed,
        app_dns_servers_relaunch_checks,
        app_reload,
        app_dumpstats,
        app_newnym,
        app_clear_dns_cache,
    };
    return &hooks;
}
