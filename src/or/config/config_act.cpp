/* Installing options. The reversible stage does what can still be undone (event base, descriptor
 * limit, data directory, listeners, logs) and rolls back on failure; the acting stage configures
 * the rest, and a failure there leaves a process that cannot be trusted, so it ends. A one-shot
 * command stops after the transports. */
#define CONFIG_PRIVATE
#define CONFIG_PORTS_PRIVATE
#include "or/config/config_act.h"

#include "common/compat.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/circuit/bridges.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/entrynodes.h"
#include "or/config/config.h"
#include "or/config/config_dirlines.h"
#include "or/config/config_ports.h"
#include "or/config/config_services.h"
#include "or/config/confparse.h"
#include "or/config/statefile.h"
#include "or/config/transports.h"
#include "or/control/control.h"
#include "or/directory/directory.h"
#include "or/directory/dirvote.h"
#include "or/link/channel.h"
#include "or/link/circuitmux_ewma.h"
#include "or/link/connection_or.h"
#include "or/link/ext_orport.h"
#include "or/link/scheduler.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_listener.h"
#include "or/mainloop/cpuworker.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/proxy_client.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerset.h"
#include "or/relay/geoip.h"
#include "or/relay/rephist.h"
#include "or/relay/router.h"
#include "or/rend/rendclient.h"
#include "or/rend/rendservice.h"
#include "or/stream/addressmap.h"
#include "or/stream/dns.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>

/* The event base, the control-event queue and the scheduler exist once per process. */
static int libevent_initialized = 0;
/* The text of DirPortFrontPage. */
static char *global_dirfrontpagecontents = nullptr;
static int disabled_debugger_attach = 0;
static int warned_debugger_attach = 0;

/* A relay that has kept its ORPort waits this long before counting bridge clients, so that it is
 * not counting the clients it had as a public relay. */
static constexpr int BRIDGE_STATS_DELAY = 6 * 60 * 60;

const char *get_dirportfrontpage(void)
{
    return global_dirfrontpagecontents;
}

void config_act_free_all(void)
{
    mox_free(global_dirfrontpagecontents);
}

/* ---- The reversible stage ---- */

/* Creates the missing parents of path with the user's usual mode, so that a first run on a
 * machine without (say) ~/.local/share finds its default data directory's home. The directory
 * itself is left to check_private_dir. 0 or -1 (logged). */
static int create_parent_directories(const char *path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    for (size_t slash = p.find('/', 1); slash != std::string::npos;
         slash = p.find('/', slash + 1)) {
        const std::string parent = p.substr(0, slash);
        struct stat st;
        if (stat(parent.c_str(), &st) == 0)
            continue;
        if (errno != ENOENT || (mkdir(parent.c_str(), 0777) < 0 && errno != EEXIST)) {
            log_warn(LD_FS, "Error creating directory %s: %s", parent.c_str(), strerror(errno));
            return -1;
        }
    }
    return 0;
}

/* Step 7: the data directory, created with its parents when running, only checked for a one-shot
 * command. 0 or -1 with *msg set. */
static int check_data_directory(const or_options_t *options, int running, char **msg)
{
    cpd_check_t cpd = running ? CPD_CREATE : CPD_CHECK;
    if (options->DataDirectoryGroupReadable)
        cpd |= CPD_GROUP_READ;
    if ((running && file_status(options->DataDirectory) == FN_NOENT &&
         create_parent_directories(options->DataDirectory) < 0) ||
        check_private_dir(options->DataDirectory, cpd) < 0) {
        mox_asprintf(msg, "Couldn't access/create private data directory \"%s\"",
                     options->DataDirectory);
        return -1;
    }
    return 0;
}

/* Step 4, once per process: the event base, the control-event queue and the scheduler. */
static void initialize_event_base_once(const or_options_t *options)
{
    if (libevent_initialized)
        return;
    configure_libevent_logging();
    suppress_libevent_log_msg("Function not implemented");
    mox_check_libevent_header_compatibility();
    mox_libevent_cfg cfg;
    cfg.disable_iocp = options->DisableIOCP;
    cfg.num_cpus = get_num_cpus(options);
    cfg.msec_per_tick = options->TokenBucketRefillInterval;
    mox_libevent_initialize(&cfg);
    suppress_libevent_log_msg(nullptr);
    libevent_initialized = 1;
    control_initialize_event_queue();
    scheduler_init();
}

/* Closes every listener in conns at once, marking it unless it already is, with a notice that
 * begins with what. */
static void close_listener_list(smartlist_t *conns, const char *what)
{
    SMARTLIST_FOREACH_BEGIN(conns, connection_t *, conn)
    {
        log_notice(LD_NET, "%s %s on %s:%d", what, conn_type_to_string(conn->type),
                   fmt_addr(&conn->addr), static_cast<int>(conn->port));
        connection_close_immediate(conn);
        if (!conn->marked_for_close)
            connection_mark_for_close(conn);
    }
    SMARTLIST_FOREACH_END(conn);
}

/* Step 9. */
static void warn_about_safe_logging(const or_options_t *old_options, const or_options_t *options,
                                    int old_min_log_level)
{
    const int new_min_log_level = get_min_log_level();
    const int more_than_notice = new_min_log_level >= LOG_INFO;
    const int level_changed = new_min_log_level != old_min_log_level;
    const char *badness = nullptr;
    if (options->SafeLogging_ != SAFELOG_SCRUB_ALL) {
        if (!old_options || old_options->SafeLogging_ != options->SafeLogging_)
            badness = more_than_notice ? "you disabled SafeLogging, and you're logging more than "
                                         "\"notice\""
                                       : "you disabled SafeLogging";
        else if (more_than_notice && level_changed)
            badness = "you disabled SafeLogging, and you're logging more than \"notice\"";
    } else if (more_than_notice && level_changed) {
        badness = "you're logging more than \"notice\"";
    }
    if (badness)
        log_warn(LD_GENERAL,
                 "Your log may contain sensitive information - %s. Don't log unless it serves "
                 "an important reason. Overwrite the log afterwards.",
                 badness);
}

static int options_act_reversible(const or_options_t *old_options, char **msg)
{
    or_options_t *options = get_options_mutable();
    const int running = options->command == CMD_RUN_MOX;
    smartlist_t *replaced_listeners = smartlist_new();
    smartlist_t *new_listeners = smartlist_new();
    int set_conn_limit = 0, ports_replaced = 0, logs_marked = 0;
    const int old_min_log_level = get_min_log_level();
    int r = -1;

    if (running && options->RunAsDaemon)
        start_daemon();

    if (options->ControlSocket || options->ControlSocketsGroupWritable) {
        *msg = mox_strdup("Unix domain sockets (ControlSocket) not supported on this OS/with this "
                          "build.");
        goto rollback;
    }

    /* The data directory comes before the listeners: a second process on the same directory
     * must stop at its lock before it binds ports that the first one holds. */
    if (check_data_directory(options, running, msg) < 0)
        goto rollback;
    if (running && !have_lockfile() && try_locking(options, 1) < 0) {
        mox_asprintf(msg, "Couldn't lock the data directory \"%s\"", options->DataDirectory);
        goto rollback;
    }

    if (running) {
        if (set_max_file_descriptors(options->ConnLimit, &options->ConnLimit_) < 0) {
            *msg = mox_strdup("Problem with ConnLimit value. See logs for details.");
            goto rollback;
        }
        set_conn_limit = 1;

        initialize_event_base_once(options);

        int n_ports = 0;
        if (parse_ports(options, 0, msg, &n_ports, nullptr) < 0) {
            if (!*msg)
                *msg = mox_strdup("Unexpected problem parsing port config");
            goto rollback;
        }
        ports_replaced = 1;

        consider_hibernation(time(nullptr));
        if (!we_are_hibernating() &&
            retry_all_listeners(replaced_listeners, new_listeners, options->DisableNetwork) < 0) {
            *msg = mox_strdup("Failed to bind one of the listener ports.");
            goto rollback;
        }
        if (options->DisableNetwork) {
            log_notice(LD_NET, "DisableNetwork is set. Mox will not make or accept non-control "
                               "network connections. Shutting down all existing connections.");
            connection_mark_all_noncontrol_connections();
            note_that_we_maybe_cant_complete_circuits();
        }
    }

    if (options->DisableAllSwap && mox_mlockall() < 0) {
        *msg = mox_strdup("DisableAllSwap failure. Do you have proper permissions?");
        goto rollback;
    }

    if (options->User) {
        mox_assert(config_have_low_ports() != -1);
        if (switch_id(options->User) < 0) {
            *msg = mox_strdup("Problem with User value. See logs for details.");
            goto rollback;
        }
    }

    if (running) {
        mark_logs_temp();
        logs_marked = 1;
        if (options_init_logs(old_options, options, 0) < 0) {
            *msg = mox_strdup("Failed to init Log options. See logs for details.");
            goto rollback;
        }
        close_temp_logs();
        logs_marked = 0;
        log_severity_list_t none;
        memset(&none, 0, sizeof(none));
        (void)add_callback_log(&none, control_event_logmsg);
        control_adjust_event_log_severity();
        mox_log_update_sigsafe_err_fds();
        flush_log_messages_from_startup();
    }

    warn_about_safe_logging(old_options, options, old_min_log_level);

    close_listener_list(replaced_listeners, "Closing old");
    if (ports_replaced)
        config_ports_commit();
    r = 0;
    goto done;

rollback:
    mox_assert(*msg);
    if (logs_marked) {
        rollback_log_changes();
        control_adjust_event_log_severity();
    }
    if (set_conn_limit && old_options)
        (void)set_max_file_descriptors(old_options->ConnLimit, &options->ConnLimit_);
    close_listener_list(new_listeners, "Closing partially-constructed");
    if (ports_replaced)
        config_ports_rollback();

done:
    smartlist_free(new_listeners);
    smartlist_free(replaced_listeners);
    return r;
}

/* ---- The acting stage ---- */

/* Whether the change from old to new needs the workers' keys and state rebuilt. */
static int transition_affects_workers(const or_options_t *old_options,
                                      const or_options_t *new_options)
{
    if (!old_options)
        return 0;
    return strcmp_opt(old_options->DataDirectory, new_options->DataDirectory) ||
           old_options->NumCPUs != new_options->NumCPUs ||
           !config_lines_eq(old_options->ORPort_lines, new_options->ORPort_lines) ||
           old_options->ServerDNSSearchDomains != new_options->ServerDNSSearchDomains ||
           old_options->SafeLogging_ != new_options->SafeLogging_ ||
           old_options->ClientOnly != new_options->ClientOnly ||
           public_server_mode(old_options) != public_server_mode(new_options) ||
           !config_lines_eq(old_options->Logs, new_options->Logs) ||
           old_options->LogMessageDomains != new_options->LogMessageDomains;
}

/* Whether the change from old to new makes the relay's descriptor out of date. */
static int transition_affects_descriptor(const or_options_t *old_options,
                                         const or_options_t *new_options)
{
    if (!old_options)
        return 1;
    return strcmp_opt(old_options->DataDirectory, new_options->DataDirectory) ||
           strcmp_opt(old_options->Nickname, new_options->Nickname) ||
           strcmp_opt(old_options->Address, new_options->Address) ||
           !config_lines_eq(old_options->ExitPolicy, new_options->ExitPolicy) ||
           old_options->ExitRelay != new_options->ExitRelay ||
           old_options->ExitPolicyRejectPrivate != new_options->ExitPolicyRejectPrivate ||
           old_options->IPv6Exit != new_options->IPv6Exit ||
           !config_lines_eq(old_options->ORPort_lines, new_options->ORPort_lines) ||
           !config_lines_eq(old_options->DirPort_lines, new_options->DirPort_lines) ||
           old_options->ClientOnly != new_options->ClientOnly ||
           old_options->DisableNetwork != new_options->DisableNetwork ||
           old_options->PublishServerDescriptor_ != new_options->PublishServerDescriptor_ ||
           get_effective_bwrate(old_options) != get_effective_bwrate(new_options) ||
           get_effective_bwburst(old_options) != get_effective_bwburst(new_options) ||
           strcmp_opt(old_options->ContactInfo, new_options->ContactInfo) ||
           strcmp_opt(old_options->MyFamily, new_options->MyFamily) ||
           strcmp_opt(old_options->AccountingStart, new_options->AccountingStart) ||
           old_options->AccountingMax != new_options->AccountingMax ||
           old_options->AccountingRule != new_options->AccountingRule ||
           public_server_mode(old_options) != public_server_mode(new_options) ||
           old_options->DirCache != new_options->DirCache ||
           old_options->AssumeReachable != new_options->AssumeReachable;
}

/* Adds the built-in server lines (authorities with the kinds `type`, fallbacks first when asked),
 * logging a line that does not parse. */
static void add_default_dir_servers(dirinfo_type_t type, int add_fallbacks)
{
    if (add_fallbacks) {
        for (const char *const *line = default_fallbacks; *line; ++line) {
            if (parse_dir_fallback_line(*line, 0) < 0)
                log_err(LD_BUG, "Couldn't parse internal FallbackDir line %s", *line);
        }
    }
    for (const char *const *line = default_authorities; *line; ++line) {
        if (parse_dir_authority_line(*line, type, 0) < 0)
            log_err(LD_BUG, "Couldn't parse internal DirAuthority line %s", *line);
    }
}

/* Step 5. 0, or -1 when a configured line cannot be added. */
static int consider_adding_dir_servers(const or_options_t *options, const or_options_t *old_options)
{
    const int need_to_update =
        !smartlist_len(router_get_trusted_dir_servers()) ||
        !smartlist_len(router_get_fallback_dir_servers()) || !old_options ||
        !config_lines_eq(options->DirAuthorities, old_options->DirAuthorities) ||
        !config_lines_eq(options->FallbackDir, old_options->FallbackDir) ||
        options->UseDefaultFallbackDirs != old_options->UseDefaultFallbackDirs ||
        !config_lines_eq(options->AlternateBridgeAuthority,
                         old_options->AlternateBridgeAuthority) ||
        !config_lines_eq(options->AlternateDirAuthority, old_options->AlternateDirAuthority);
    if (!need_to_update)
        return 0;

    /* Validation refuses DirAuthority lines beside alternate authorities. */
    mox_assert(!options->DirAuthorities ||
               (!options->AlternateDirAuthority && !options->AlternateBridgeAuthority));
    clear_dir_servers();
    if (!options->DirAuthorities) {
        unsigned type = NO_DIRINFO;
        if (!options->AlternateBridgeAuthority)
            type |= BRIDGE_DIRINFO;
        if (!options->AlternateDirAuthority)
            type |= V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO;
        if (type != NO_DIRINFO) {
            const int add_fallbacks =
                (type & V3_DIRINFO) && !options->FallbackDir && options->UseDefaultFallbackDirs;
            add_default_dir_servers(static_cast<dirinfo_type_t>(type), add_fallbacks);
        }
    }
    const config_line_t *const authority_lists[] = {
        options->DirAuthorities, options->AlternateBridgeAuthority, options->AlternateDirAuthority};
    for (const config_line_t *lines : authority_lists) {
        for (const config_line_t *cl = lines; cl; cl = cl->next) {
            if (parse_dir_authority_line(cl->value, NO_DIRINFO, 0) < 0)
                return -1;
        }
    }
    for (const config_line_t *cl = options->FallbackDir; cl; cl = cl->next) {
        if (parse_dir_fallback_line(cl->value, 0) < 0)
            return -1;
    }
    return 0;
}

/* Step 8. */
static int configure_bridges(const or_options_t *options)
{
    if (!options->Bridges)
        return 0;
    mark_bridge_list();
    for (const config_line_t *cl = options->Bridges; cl; cl = cl->next) {
        bridge_line_t *bl = parse_bridge_line(cl->value);
        if (!bl) {
            log_warn(LD_BUG, "Previously validated Bridge line could not be added!");
            return -1;
        }
        bridge_add_from_config(bl);
    }
    sweep_bridge_list();
    return 0;
}

/* Step 12. */
static int configure_transports(const or_options_t *options)
{
    mark_transport_list();
    pt_prepare_proxy_list_for_config_read();
    if (!options->DisableNetwork) {
        for (const config_line_t *cl = options->ClientTransportPlugin; cl; cl = cl->next) {
            if (parse_transport_line(options, cl->value, 0, 0) < 0) {
                log_warn(LD_BUG, "Previously validated ClientTransportPlugin line could not be "
                                 "added!");
                return -1;
            }
        }
        if (server_mode(options)) {
            for (const config_line_t *cl = options->ServerTransportPlugin; cl; cl = cl->next) {
                if (parse_transport_line(options, cl->value, 0, 1) < 0) {
                    log_warn(LD_BUG, "Previously validated ServerTransportPlugin line could not "
                                     "be added!");
                    return -1;
                }
            }
        }
    }
    sweep_transport_list();
    sweep_proxy_list();
    /* Verifying a configuration starts none of its programs; the proxies stay registered. */
    if (options->command == CMD_RUN_MOX && pt_proxies_configuration_pending() && !net_is_disabled())
        pt_configure_remaining_proxies();
    return 0;
}

/* Step 26. 0 or -1. */
static int configure_bridge_password(or_options_t *options)
{
    mox_free(options->BridgePassword_AuthDigest_);
    if (!options->BridgePassword)
        return 0;
    char *http_authenticator = alloc_http_authenticator(options->BridgePassword);
    if (!http_authenticator) {
        log_warn(LD_BUG, "Unable to allocate HTTP authenticator. Not setting BridgePassword.");
        return -1;
    }
    options->BridgePassword_AuthDigest_ = static_cast<char *>(mox_malloc(DIGEST256_LEN));
    const int r = crypto_digest256(options->BridgePassword_AuthDigest_, http_authenticator,
                                   strlen(http_authenticator), DIGEST_SHA256);
    memwipe(http_authenticator, 0, strlen(http_authenticator));
    mox_free(http_authenticator);
    return r < 0 ? -1 : 0;
}

/* Step 28. */
static void configure_geoip(or_options_t *options, const or_options_t *old_options)
{
    if (options->GeoIPFile &&
        (!old_options || strcmp_opt(old_options->GeoIPFile, options->GeoIPFile) ||
         !geoip_is_loaded(AF_INET)))
        (void)config_load_geoip_file_(AF_INET, options->GeoIPFile, "geoip");
    if (options->GeoIPv6File &&
        (!old_options || strcmp_opt(old_options->GeoIPv6File, options->GeoIPv6File) ||
         !geoip_is_loaded(AF_INET6)))
        (void)config_load_geoip_file_(AF_INET6, options->GeoIPv6File, "geoip6");
    if (geoip_is_loaded(AF_INET) && options->GeoIPExcludeUnknown) {
        const int only_if_cc = options->GeoIPExcludeUnknown == -1;
        const int changed = routerset_add_unknown_ccs(&options->ExcludeNodes, only_if_cc) |
                            routerset_add_unknown_ccs(&options->ExcludeExitNodes, only_if_cc);
        if (changed) {
            if (!options->ExcludeExitNodesUnion_)
                options->ExcludeExitNodesUnion_ = routerset_new();
            routerset_union(options->ExcludeExitNodesUnion_, options->ExcludeNodes);
            routerset_union(options->ExcludeExitNodesUnion_, options->ExcludeExitNodes);
        }
    }
}

/* Step 29. 0, or -1 when the exit resolver cannot be reset. */
static int react_to_changes(const or_options_t *old_options, const or_options_t *options,
                            int transition_affects_workers_, time_t now)
{
    if ((options->UseEntryGuards && !old_options->UseEntryGuards) ||
        options->UseBridges != old_options->UseBridges ||
        (options->UseBridges && !config_lines_eq(options->Bridges, old_options->Bridges)) ||
        !routerset_equal(old_options->ExcludeNodes, options->ExcludeNodes) ||
        !routerset_equal(old_options->ExcludeExitNodes, options->ExcludeExitNodes) ||
        !routerset_equal(old_options->EntryNodes, options->EntryNodes) ||
        !routerset_equal(old_options->ExitNodes, options->ExitNodes) ||
        !routerset_equal(old_options->WebgateRendezvousPoints, options->WebgateRendezvousPoints) ||
        options->StrictNodes != old_options->StrictNodes) {
        log_info(LD_CIRC, "Changed to using entry guards or bridges, or changed preferred or "
                          "excluded node lists. Abandoning previous circuits.");
        circuit_mark_all_unused_circs();
        circuit_mark_all_dirty_circs_as_unusable();
        addressmap_clear_excluded_trackexithosts(options);
    } else if (!smartlist_strings_eq(old_options->TrackHostExits, options->TrackHostExits)) {
        addressmap_clear_excluded_trackexithosts(options);
    }

    if ((!options->AutomapHostsOnResolve && old_options->AutomapHostsOnResolve) ||
        !smartlist_strings_eq(old_options->AutomapHostsSuffixes, options->AutomapHostsSuffixes) ||
        strcmp_opt(old_options->VirtualAddrNetworkIPv4, options->VirtualAddrNetworkIPv4) ||
        strcmp_opt(old_options->VirtualAddrNetworkIPv6, options->VirtualAddrNetworkIPv6))
        addressmap_clear_invalid_automaps(options);

    if (options->BridgeRelay && !old_options->BridgeRelay) {
        const int same_orports = config_lines_eq(old_options->ORPort_lines, options->ORPort_lines);
        geoip_bridge_stats_init(same_orports ? now + BRIDGE_STATS_DELAY : now);
        log_info(LD_CONFIG, "We are acting as a bridge now.  Starting new GeoIP stats interval%s.",
                 same_orports ? " in 6 hours from now" : "");
    } else if (!options->BridgeRelay && old_options->BridgeRelay) {
        log_info(LD_GENERAL, "We are no longer acting as a bridge.  Forgetting GeoIP stats.");
        geoip_bridge_stats_term();
    }

    if (transition_affects_workers_) {
        log_info(LD_GENERAL, "Worker-related options changed. Rotating workers.");
        if (server_mode(options) && !server_mode(old_options)) {
            cpu_init();
            /* interim: the per-second module does not announce address changes yet. */
            if (have_completed_a_circuit() || !any_predicted_circuits(now))
                inform_testing_reachability();
        }
        cpuworkers_rotate_keyinfo();
    }

    if (dns_reset() < 0)
        return -1;

    if (old_options->PerConnBWRate != options->PerConnBWRate ||
        old_options->PerConnBWBurst != options->PerConnBWBurst)
        connection_or_update_token_buckets(get_connection_array(), options);
    return 0;
}

/* Step 30. */
static void configure_statistics(or_options_t *options, const or_options_t *old_options, time_t now)
{
    options->DirReqStatistics = options->DirReqStatistics_option && server_mode(options);
    if (options->CellStatistics || options->DirReqStatistics || options->EntryStatistics ||
        options->ExitPortStatistics || options->ConnDirectionStatistics ||
        options->HiddenServiceStatistics || options->BridgeAuthoritativeDir) {
        int print_notice = 0;
        if (!public_server_mode(options)) {
            options->ExitPortStatistics = 0;
            options->ConnDirectionStatistics = 0;
            options->CellStatistics = 0;
            options->EntryStatistics = 0;
            options->HiddenServiceStatistics = 0;
        }
        if (options->CellStatistics && (!old_options || !old_options->CellStatistics)) {
            rep_hist_buffer_stats_init(now);
            print_notice = 1;
        }
        if (options->DirReqStatistics && (!old_options || !old_options->DirReqStatistics)) {
            if (geoip_is_loaded(AF_INET)) {
                geoip_dirreq_stats_init(now);
                print_notice = 1;
            } else {
                options->DirReqStatistics = 0;
                if (options->ORPort_set)
                    log_notice(LD_CONFIG, "Configured to measure directory request statistics, "
                                          "but no GeoIP database found. Please specify a GeoIP "
                                          "database using the GeoIPFile option.");
            }
        }
        if (options->EntryStatistics && (!old_options || !old_options->EntryStatistics)) {
            if (should_record_bridge_info(options)) {
                /* Bridges count their clients in the bridge statistics instead. */
            } else if (geoip_is_loaded(AF_INET) || geoip_is_loaded(AF_INET6)) {
                geoip_entry_stats_init(now);
                print_notice = 1;
            } else {
                options->EntryStatistics = 0;
                log_notice(LD_CONFIG, "Configured to measure entry node statistics, but no GeoIP "
                                      "database found. Please specify a GeoIP database using the "
                                      "GeoIPFile option.");
            }
        }
        if (options->ExitPortStatistics && (!old_options || !old_options->ExitPortStatistics)) {
            rep_hist_exit_stats_init(now);
            print_notice = 1;
        }
        if (options->ConnDirectionStatistics &&
            (!old_options || !old_options->ConnDirectionStatistics))
            rep_hist_conn_stats_init(now);
        if (options->HiddenServiceStatistics &&
            (!old_options || !old_options->HiddenServiceStatistics)) {
            log_info(LD_CONFIG, "Configured to measure hidden service statistics.");
            rep_hist_hs_stats_init(now);
        }
        if (options->BridgeAuthoritativeDir &&
            (!old_options || !old_options->BridgeAuthoritativeDir)) {
            rep_hist_desc_stats_init(now);
            print_notice = 1;
        }
        if (print_notice)
            log_notice(LD_CONFIG, "Configured to measure statistics. Look for the *-stats files "
                                  "that will first be written to the data directory in 24 hours "
                                  "from now.");
    }

    if (!old_options)
        return;
    if (old_options->CellStatistics && !options->CellStatistics)
        rep_hist_buffer_stats_term();
    if (old_options->DirReqStatistics && !options->DirReqStatistics)
        geoip_dirreq_stats_term();
    if (old_options->EntryStatistics && !options->EntryStatistics)
        geoip_entry_stats_term();
    if (old_options->HiddenServiceStatistics && !options->HiddenServiceStatistics)
        rep_hist_hs_stats_term();
    if (old_options->ExitPortStatistics && !options->ExitPortStatistics)
        rep_hist_exit_stats_term();
    if (old_options->ConnDirectionStatistics && !options->ConnDirectionStatistics)
        rep_hist_conn_stats_term();
    if (old_options->BridgeAuthoritativeDir && !options->BridgeAuthoritativeDir)
        rep_hist_desc_stats_term();
}

/* Step 34. */
static void load_front_page(const or_options_t *options)
{
    mox_free(global_dirfrontpagecontents);
    if (!options->DirPortFrontPage)
        return;
    global_dirfrontpagecontents = read_file_to_str(options->DirPortFrontPage, 0, nullptr);
    if (!global_dirfrontpagecontents)
        log_warn(LD_CONFIG, "DirPortFrontPage file '%s' not found. Continuing anyway.",
                 options->DirPortFrontPage);
}

/* Step 2. */
static void consider_debugger_attachment(const or_options_t *options, int running)
{
    if (options->DisableDebuggerAttachment && !disabled_debugger_attach && running) {
        const int ok = mox_disable_debugger_attach() == 0;
        if (ok && warned_debugger_attach)
            log_notice(LD_CONFIG, "Disabled attaching debuggers for unprivileged users.");
        disabled_debugger_attach = ok;
    } else if (!options->DisableDebuggerAttachment && !warned_debugger_attach) {
        log_notice(LD_CONFIG, "Not disabling debugger attaching for unprivileged users.");
        warned_debugger_attach = 1;
    }
}

static int options_act(const or_options_t *old_options)
{
    or_options_t *options = get_options_mutable();
    const int running = options->command == CMD_RUN_MOX;
    const time_t now = time(nullptr);
    const int affects_workers = transition_affects_workers(old_options, options);

    consider_debugger_attachment(options, running);
    /* A one-shot command has no listeners: it would overwrite a running process's file. */
    if (running)
        control_ports_write_to_file();
    if (running && !have_lockfile() && try_locking(options, 1) < 0)
        return -1;
    if (consider_adding_dir_servers(options, old_options) < 0)
        return -1;
    if (options->WebgateMode) {
        log_err(LD_CONFIG, "This copy of Mox was not compiled to run in 'webgate mode'. It "
                           "cannot be run with the WebgateMode moxrc option enabled. To enable "
                           "WebgateMode recompile with the --enable-webgate-mode option.");
        return -1;
    }
    if (server_mode(options) && options->ServerTransportPlugin && !options->ExtORPort_lines)
        log_notice(LD_CONFIG,
                   "We use pluggable transports but the Extended ORPort is disabled. Mox and "
                   "your pluggable transports proxy communicate with each other via the Extended "
                   "ORPort so it is suggested you enable it: it will also allow your Bridge to "
                   "collect statistics about its clients that use pluggable transports. Please "
                   "enable it using the ExtORPort moxrc option (e.g. set 'ExtORPort auto').");
    if (configure_bridges(options) < 0)
        return -1;

    if (running) {
        if (rend_config_services(options, 0) < 0) {
            log_warn(LD_BUG, "Previously validated hidden services line could not be added!");
            return -1;
        }
        if (rend_parse_service_authorization(options, 0) < 0) {
            log_warn(LD_BUG, "Previously validated client authorization for hidden services "
                             "could not be added!");
            return -1;
        }
        if (!or_state_loaded()) {
            if (or_state_load() < 0)
                return -1;
            (void)rep_hist_load_mtbf_data(now);
        }
        if (init_ext_or_cookie_authentication(options->ExtORPort_lines != nullptr) < 0) {
            log_warn(LD_CONFIG, "Error creating Extended ORPort cookie file.");
            return -1;
        }
    }

    if (configure_transports(options) < 0)
        return -1;
    if (!running)
        return 0;

    if (options->RunAsDaemon)
        finish_daemon();

    if (affects_workers ||
        (options->V3AuthoritativeDir && (!old_options || !old_options->V3AuthoritativeDir))) {
        if (init_keys() < 0) {
            log_warn(LD_BUG, "Error initializing keys; exiting");
            return -1;
        }
    } else if (old_options && strcmp_opt(old_options->TLSECGroup, options->TLSECGroup)) {
        if (router_initialize_tls_context() < 0) {
            log_warn(LD_BUG, "Error initializing TLS context.");
            return -1;
        }
    }

    if (options->PidFile && write_pidfile(options->PidFile) < 0)
        log_warn(LD_CONFIG, "Unable to write PIDFile %s", escaped(options->PidFile));

    config_register_addressmaps(options);
    if (options->VirtualAddrNetworkIPv4 &&
        parse_virtual_addr_network(options->VirtualAddrNetworkIPv4, AF_INET, 0, nullptr) < 0)
        log_warn(LD_BUG, "Previously validated VirtualAddrNetworkIPv4 could not be installed.");
    if (options->VirtualAddrNetworkIPv6 &&
        parse_virtual_addr_network(options->VirtualAddrNetworkIPv6, AF_INET6, 0, nullptr) < 0)
        log_warn(LD_BUG, "Previously validated VirtualAddrNetworkIPv6 could not be installed.");

    if (policies_parse_from_options(options) < 0) {
        log_warn(LD_BUG, "Error parsing already-validated policy options.");
        return -1;
    }
    if (init_control_cookie_authentication(options->CookieAuthentication) < 0) {
        log_warn(LD_CONFIG, "Error creating control cookie authentication file.");
        return -1;
    }
    monitor_owning_controller_process(options->OwningControllerProcess);
    if (rend_service_load_all_keys() < 0) {
        log_warn(LD_GENERAL, "Error loading rendezvous service keys");
        return -1;
    }

    scheduler_set_watermarks(static_cast<uint32_t>(options->SchedulerLowWaterMark__),
                             static_cast<uint32_t>(options->SchedulerHighWaterMark__),
                             options->SchedulerMaxFlushCells__ > 0
                                 ? static_cast<uint32_t>(options->SchedulerMaxFlushCells__)
                                 : 1000);

    if (accounting_parse_options(options, 0) < 0) {
        log_warn(LD_CONFIG, "Error in accounting options");
        return -1;
    }
    if (accounting_is_enabled(options))
        configure_accounting(now);

    const int was_ewma = cell_ewma_enabled();
    cell_ewma_set_scale_factor(options, networkstatus_get_latest_consensus());
    const int is_ewma = cell_ewma_enabled();
    if (!was_ewma && is_ewma)
        channel_set_cmux_policy_everywhere(&ewma_policy);
    else if (was_ewma && !is_ewma)
        channel_set_cmux_policy_everywhere(nullptr);

    if (configure_bridge_password(options) < 0)
        return -1;
    char *msg = nullptr;
    if (parse_outbound_addresses(options, 0, &msg) < 0) {
        log_warn(LD_BUG, "Failed parsing outbound bind addresses: %s", msg ? msg : "");
        mox_free(msg);
        return -1;
    }
    configure_geoip(options, old_options);

    if (old_options && react_to_changes(old_options, options, affects_workers, now) < 0)
        return -1;
    configure_statistics(options, old_options, now);

    if (options->EntryNodes &&
        (!old_options || !routerset_equal(old_options->EntryNodes, options->EntryNodes) ||
         !routerset_equal(old_options->ExcludeNodes, options->ExcludeNodes)))
        entry_nodes_should_be_added();
    if (transition_affects_descriptor(old_options, options))
        mark_my_descriptor_dirty("config change");

    if (old_options) {
        if (authdir_mode_v3(options) && !authdir_mode_v3(old_options))
            dirvote_recalculate_timing(options, now);
        if (directory_fetches_dir_info_early(options) !=
                directory_fetches_dir_info_early(old_options) ||
            directory_fetches_dir_info_later(options) !=
                directory_fetches_dir_info_later(old_options)) {
            router_dir_info_changed();
            update_consensus_networkstatus_fetch_time(now);
        }
    }
    load_front_page(options);
    return 0;
}

/* Tells controllers which options differ between old_options and the new record. */
static void send_conf_changed(const or_options_t *old_options, const or_options_t *new_options)
{
    smartlist_t *elements = smartlist_new();
    for (const config_var_t *var = options_format.vars; var->name; ++var) {
        if (var->type == CONFIG_TYPE_OBSOLETE || var->type == CONFIG_TYPE_LINELIST_S)
            continue;
        if (config_is_same(&options_format, new_options, old_options, var->name))
            continue;
        config_line_t *lines =
            config_get_assigned_option(&options_format, new_options, var->name, 1);
        if (!lines) {
            smartlist_add(elements, mox_strdup(var->name));
            smartlist_add(elements, nullptr);
        }
        for (const config_line_t *line = lines; line; line = line->next) {
            smartlist_add(elements, mox_strdup(line->key));
            smartlist_add(elements, mox_strdup(line->value));
        }
        config_free_lines(lines);
    }
    (void)control_event_conf_changed(elements);
    SMARTLIST_FOREACH(elements, char *, cp, mox_free(cp));
    smartlist_free(elements);
}

static void options_act_exit(void)
{
    log_err(LD_BUG, "Acting on config options left us in a broken state. Dying.");
    exit(1);
}

int set_options(or_options_t *new_val, char **msg)
{
    mox_assert(msg);
    *msg = nullptr;
    or_options_t *old_options = options_swap_current_(new_val);
    if (options_act_reversible(old_options, msg) < 0) {
        mox_assert(*msg);
        (void)options_swap_current_(old_options);
        return -1;
    }
    if (options_act(old_options) < 0)
        options_act_exit();
    if (old_options)
        send_conf_changed(old_options, new_val);
    or_options_free(old_options);
    return 0;
}
