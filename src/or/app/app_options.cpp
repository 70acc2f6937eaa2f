/* The steps of installing options that reach the subsystems above config/: config_act runs
 * them through its tables, in the order app_hooks lists them. The moved parts keep the step
 * numbers they had in config_act. */
#define CONFIG_PRIVATE
#include "or/app/app_options.h"

#include "or/config/roles.h"

#include "common/compat.h"
#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/circuit/bridges.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/entrynodes.h"
#include "or/config/bridge_line_st.h"
#include "or/config/config.h"
#include "or/config/config_dirlines.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/statefile.h"
#include "or/control/control.h"
#include "or/control/control_auth.h"
#include "or/directory/directory.h"
#include "or/directory/dirvote.h"
#include "or/link/channel.h"
#include "or/link/circuitmux_ewma.h"
#include "or/link/connection_or.h"
#include "or/link/ext_orport.h"
#include "or/link/scheduler.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_listener.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/cpuworker.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/proxy_client.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerset.h"
#include "or/history/geoip.h"
#include "or/history/predict_ports.h"
#include "or/history/rephist.h"
#include "or/relay/router.h"
#include "or/rend/rendclient.h"
#include "or/rend/rendservice.h"
#include "or/stream/addressmap.h"
#include "or/stream/dns.h"

#include <cstring>
#include <string>
#include <ctime>
#include <sys/socket.h>

/* The event base, the control-event queue and the scheduler exist once per process. */
static int libevent_initialized = 0;

/* A relay that has kept its ORPort waits this long before counting bridge clients, so that it is
 * not counting the clients it had as a public relay. */
static constexpr int BRIDGE_STATS_DELAY = 6 * 60 * 60;

/* The time the acting stage started and whether its transition needs the workers rebuilt, both
 * taken once by app_options_begin so that every later step sees the same values. */
static time_t act_now = 0;
static int act_affects_workers = 0;

/* The listeners that the reversible stage replaced and opened, between its listener step and
 * the commit or rollback. */
static smartlist_t *replaced_listeners = nullptr;
static smartlist_t *new_listeners = nullptr;

/* ---- Address maps and GeoIP, which the acting stage installs ---- */

void config_register_addressmaps(const or_options_t *options)
{
    // The configured mappings are rebuilt from nothing at each call, so a line removed from the
    // configuration loses its mapping as well.
    addressmap_clear_configured();
    smartlist_t *elts = smartlist_new();
    for (const config_line_t *opt = options->AddressMap; opt; opt = opt->next) {
        // At most three pieces are made: "a b c d" gives "a", "b" and "c d". Two is the correct
        // number, fewer means an incomplete line, and a third piece is enough to show that there
        // was something extra.
        smartlist_split_string(elts, opt->value, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 3);
        // A bad line is skipped with a warning and the next one is tried, so one mistake does not
        // cost the user the other mappings.
        if (smartlist_len(elts) < 2) {
            log_warn(LD_CONFIG, "MapAddress '%s' has too few arguments. Ignoring.", opt->value);
        } else {
            const char *from = smartlist_get_as<const char>(elts, 0);
            const char *to = smartlist_get_as<const char>(elts, 1);
            if (from[0] == '.' || to[0] == '.') {
                log_warn(LD_CONFIG,
                         "MapAddress '%s' is ambiguous - address starts with a'.'. Ignoring.",
                         opt->value);
            } else {
                const char *msg = nullptr;
                // Extra arguments are mentioned only after the mapping itself was registered. A
                // line that is refused gets the single warning with the reason.
                if (addressmap_register_auto(from, to, 0, ADDRMAPSRC_ZOVOR, &msg) < 0) {
                    log_warn(LD_CONFIG, "MapAddress '%s' failed: %s. Ignoring.", opt->value, msg);
                } else if (smartlist_len(elts) > 2) {
                    log_warn(LD_CONFIG, "Ignoring extra arguments to MapAddress.");
                }
            }
        }
        // The split pieces belong to this function and are freed after each line. The emptied list
        // is then used again for the next line.
        SMARTLIST_FOREACH(elts, char *, cp, mox_free(cp));
        smartlist_clear(elts);
    }
    smartlist_free(elts);
}

// The value "<default>" stands for default_fname inside the configuration root: with a root of
// /conf and the default "geoip6", the file is /conf/geoip6. Any other name is passed on unchanged.
// fname must not be null.
int config_load_geoip_file_(int family, const char *fname, const char *default_fname)
{
    mox_assert(fname);
    if (!strcmp(fname, "<default>")) {
        std::string name = std::string(get_conf_root()) + "/" + default_fname;
        return geoip_load_file(family, name.c_str());
    }
    return geoip_load_file(family, fname);
}

/* ---- The reversible stage ---- */

/* Step 4, once per process: the event base, the control-event queue and the scheduler. */
static void initialize_event_base_once(const or_options_t *options)
{
    // Later changes of options stop here, so new values of DisableIOCP, NumCPUs or
    // TokenBucketRefillInterval do not reach the event base until the process is restarted.
    if (libevent_initialized)
        return;
    configure_libevent_logging();
    // The message is silenced only while the event base is being set up; the call with nullptr
    // after initialization lifts this, so later occurrences are logged again. Logging is connected
    // before both, to catch what libevent says during the set-up.
    suppress_libevent_log_msg("Function not implemented");
    mox_check_libevent_header_compatibility();
    mox_libevent_cfg cfg;
    cfg.disable_iocp = options->DisableIOCP;
    cfg.num_cpus = get_num_cpus(options);
    cfg.msec_per_tick = options->TokenBucketRefillInterval;
    mox_libevent_initialize(&cfg);
    suppress_libevent_log_msg(nullptr);
    libevent_initialized = 1;
    // The control-event queue and the scheduler place their events on the event base, so they can
    // only be set up once it exists. They share its once-per-process guard.
    control_initialize_event_queue();
    scheduler_init();
}

/* Closes every listener in conns at once, marking it unless it already is, with a notice that
 * begins with what. */
static void close_listener_list(smartlist_t *conns, const char *what)
{
    // Closing at once gives up the socket now, instead of when the main loop gets round to it.
    // Marking then lets the loop remove the connection itself, and the test avoids marking it
    // twice.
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

// Only a process that will run the main loop needs an event base. One-shot commands skip it and
// the step still succeeds.
int app_options_event_base(const or_options_t *, or_options_t *options, char **)
{
    if (options->command == CMD_RUN_MOX)
        initialize_event_base_once(options);
    return 0;
}

/* Frees the listener lists of the stage; their connections stay with the connection array. */
static void free_listener_lists(void)
{
    smartlist_free(new_listeners);
    smartlist_free(replaced_listeners);
    new_listeners = replaced_listeners = nullptr;
}

// Opens the listeners that the new options ask for while those they replace stay open. The two
// lists record both groups: the commit closes the replaced ones, the rollback the new ones, and a
// failure in this step cleans up after itself.
int app_options_listeners(const or_options_t *, or_options_t *options, char **msg)
{
    if (options->command != CMD_RUN_MOX)
        return 0;
    // Lists from an earlier run are dropped first, so that the commit or rollback acts only on
    // what this run replaced and opened.
    free_listener_lists();
    replaced_listeners = smartlist_new();
    new_listeners = smartlist_new();
    // The decision about hibernation comes first because a hibernating process must not open its
    // listeners. The lists then stay empty, and the commit or rollback has nothing to close.
    consider_hibernation(time(nullptr));
    if (!we_are_hibernating() &&
        retry_all_listeners(replaced_listeners, new_listeners, options->DisableNetwork) < 0) {
        *msg = mox_strdup("Failed to bind one of the listener ports.");
        // The new listeners that did open are closed here, and the lists are set back to null, so
        // a later rollback finds nothing to do. The listeners recorded as replaced are not closed,
        // so they remain as they were.
        close_listener_list(new_listeners, "Closing partially-constructed");
        free_listener_lists();
        return -1;
    }
    if (options->DisableNetwork) {
        log_notice(LD_NET, "DisableNetwork is set. Mox will not make or accept non-control "
                           "network connections. Shutting down all existing connections.");
        // Control connections are spared, so a controller can still reach the process and enable
        // the network again.
        connection_mark_all_noncontrol_connections();
        note_that_we_maybe_cant_complete_circuits();
    }
    return 0;
}

void app_options_listeners_rollback(const or_options_t *, or_options_t *)
{
    // The list is null when the listener step returned early, as for a one-shot command, or after
    // it has cleaned up its own failure.
    if (new_listeners)
        close_listener_list(new_listeners, "Closing partially-constructed");
    free_listener_lists();
}

void app_options_listeners_commit(const or_options_t *, or_options_t *)
{
    // The old listeners are closed only now, when the new options can no longer be rolled back.
    // Until this point they are what a rollback falls back on.
    if (replaced_listeners)
        close_listener_list(replaced_listeners, "Closing old");
    free_listener_lists();
}

/* Last, so that nothing after it can undo the options that name the new file. A one-shot
 * command writes no cookie file. */
int app_options_control_cookie(const or_options_t *, or_options_t *options, char **msg)
{
    if (options->command != CMD_RUN_MOX)
        return 0;
    return control_cookie_follow_options(options, msg);
}

/* ---- The acting stage ---- */

/* Whether the change from old to new needs the workers' keys and state rebuilt. */
static int transition_affects_workers(const or_options_t *old_options,
                                      const or_options_t *new_options)
{
    // At the first installation there are no workers to rebuild, so the answer is no. The keys and
    // workers of a fresh process are set up in app_start_subsystems.
    if (!old_options)
        return 0;
    // One difference is enough. The answer is stored by app_options_begin and used twice:
    // app_options_keys initializes the keys again, and react_to_changes rotates the workers. An
    // option that workers or keys come to depend on must be added here to take effect without a
    // restart.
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
    // Unlike the workers, the descriptor counts as out of date at the first installation, since
    // none has been made from these options yet.
    if (!old_options)
        return 1;
    // Bandwidth is compared by its effective rate and burst, so an edit that leaves both unchanged
    // does not cause a new descriptor by itself. Line lists need config_lines_eq, because
    // comparing the pointers of two separate records would say nothing about their contents.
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

// This must run before the other acting steps: those that use act_now or act_affects_workers would
// otherwise see the values of the previous change of options.
config_act_result_t app_options_begin(const or_options_t *old_options, or_options_t *options)
{
    act_now = time(nullptr);
    act_affects_workers = transition_affects_workers(old_options, options);
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_control_ports_file(const or_options_t *, or_options_t *options)
{
    /* A one-shot command has no listeners: it would overwrite a running process's file. */
    if (options->command == CMD_RUN_MOX)
        control_ports_write_to_file();
    return CONFIG_ACT_NEXT;
}

/* Adds the built-in server lines (authorities with the kinds `type`, fallbacks first when asked),
 * logging a line that does not parse. */
static void add_default_dir_servers(dirinfo_type_t type, int add_fallbacks)
{
    // The built-in tables end with a null pointer. A line that does not parse is logged as a bug
    // and passed over, in contrast to configured lines, where it fails the step.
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
    // The servers are kept when nothing that defines them has changed. An empty list or a first
    // installation always causes a rebuild. The test for !old_options must stay ahead of the
    // comparisons, which read from the old record and rely on the || stopping there.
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
        // The kinds say which built-in authorities are still wanted. With no alternates it is all
        // four; with AlternateDirAuthority alone only BRIDGE_DIRINFO remains; with
        // AlternateBridgeAuthority alone the other three remain. With both, the type stays
        // NO_DIRINFO and no built-in line is added.
        unsigned type = NO_DIRINFO;
        if (!options->AlternateBridgeAuthority)
            type |= BRIDGE_DIRINFO;
        if (!options->AlternateDirAuthority)
            type |= V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO;
        if (type != NO_DIRINFO) {
            // The built-in fallbacks go with the built-in v3 authorities. They are left out when
            // the user names other directory authorities, gives FallbackDir lines of their own, or
            // turns UseDefaultFallbackDirs off.
            const int add_fallbacks =
                (type & V3_DIRINFO) && !options->FallbackDir && options->UseDefaultFallbackDirs;
            add_default_dir_servers(static_cast<dirinfo_type_t>(type), add_fallbacks);
        }
    }
    // DirAuthorities is never set together with an alternate list, as asserted above, so this loop
    // adds either the full replacement or the alternates. Lists that are not configured are null
    // and are simply passed over.
    const config_line_t *const authority_lists[] = {
        options->DirAuthorities, options->AlternateBridgeAuthority, options->AlternateDirAuthority};
    for (const config_line_t *lines : authority_lists) {
        for (const config_line_t *cl = lines; cl; cl = cl->next) {
            if (parse_dir_authority_line(cl->value, NO_DIRINFO, 0) < 0)
                return -1;
        }
    }
    // Configured fallbacks are added whichever authorities are in use, also beside DirAuthority
    // lines. As with those, the first line that does not parse fails the step.
    for (const config_line_t *cl = options->FallbackDir; cl; cl = cl->next) {
        if (parse_dir_fallback_line(cl->value, 0) < 0)
            return -1;
    }
    return 0;
}

config_act_result_t app_options_dir_servers(const or_options_t *old_options, or_options_t *options)
{
    return consider_adding_dir_servers(options, old_options) < 0 ? CONFIG_ACT_FAIL
                                                                 : CONFIG_ACT_NEXT;
}

/* Step 8. */
static int configure_bridges(const or_options_t *options)
{
    if (!options->Bridges)
        return 0;
    // Marks the bridges known so far, adds the configured ones, then removes what is still marked.
    // If A and B were known and B and C are configured, B and C remain. The sweep has to come
    // last, or the marked bridges would be gone before the new lines were compared with them.
    mark_bridge_list();
    for (const config_line_t *cl = options->Bridges; cl; cl = cl->next) {
        bridge_line_t *bl = parse_bridge_line(cl->value);
        if (!bl) {
            log_warn(LD_BUG, "Previously validated Bridge line could not be added!");
            return -1;
        }
        // The parsed line is handed over here and is neither used nor freed afterwards in this
        // loop.
        bridge_add_from_config(bl);
    }
    sweep_bridge_list();
    return 0;
}

config_act_result_t app_options_bridges(const or_options_t *, or_options_t *options)
{
    return configure_bridges(options) < 0 ? CONFIG_ACT_FAIL : CONFIG_ACT_NEXT;
}

config_act_result_t app_options_rend_services(const or_options_t *, or_options_t *options)
{
    if (options->command != CMD_RUN_MOX)
        return CONFIG_ACT_NEXT;
    // The same lines were accepted when the options were validated, so a failure here is logged as
    // a bug rather than as a user's mistake. The authorizations are read only after the services
    // were configured successfully.
    if (rend_config_services(options, 0) < 0) {
        log_warn(LD_BUG, "Previously validated hidden services line could not be added!");
        return CONFIG_ACT_FAIL;
    }
    if (rend_parse_service_authorization(options, 0) < 0) {
        log_warn(LD_BUG, "Previously validated client authorization for hidden services "
                         "could not be added!");
        return CONFIG_ACT_FAIL;
    }
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_load_state(const or_options_t *, or_options_t *options)
{
    // The state is loaded once per process. Loading it again on a later change of options would
    // replace the live state with the older copy on disk. Failing to load it fails the step, while
    // the result of loading the reliability data is ignored.
    if (options->command != CMD_RUN_MOX || or_state_loaded())
        return CONFIG_ACT_NEXT;
    if (or_state_load() < 0)
        return CONFIG_ACT_FAIL;
    (void)rep_hist_load_mtbf_data(act_now);
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_ext_or_cookie(const or_options_t *, or_options_t *options)
{
    if (options->command != CMD_RUN_MOX)
        return CONFIG_ACT_NEXT;
    if (init_ext_or_cookie_authentication(options->ExtORPort_lines != nullptr) < 0) {
        log_warn(LD_CONFIG, "Error creating Extended ORPort cookie file.");
        return CONFIG_ACT_FAIL;
    }
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_keys(const or_options_t *old_options, or_options_t *options)
{
    // Full key initialization is needed when the workers are affected or when the process becomes
    // a v3 authority, which includes starting as one. At the first start of any other role neither
    // branch applies, and app_start_subsystems makes the keys.
    if (act_affects_workers ||
        (options->V3AuthoritativeDir && (!old_options || !old_options->V3AuthoritativeDir))) {
        if (init_keys() < 0) {
            log_warn(LD_BUG, "Error initializing keys; exiting");
            return CONFIG_ACT_FAIL;
        }
    } else if (old_options && strcmp_opt(old_options->TLSECGroup, options->TLSECGroup)) {
        if (router_initialize_tls_context() < 0) {
            log_warn(LD_BUG, "Error initializing TLS context.");
            return CONFIG_ACT_FAIL;
        }
    }
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_addressmaps(const or_options_t *, or_options_t *options)
{
    // The configured mappings are replaced first, then the virtual address ranges are installed.
    // Problems in any of these are logged and never fail the step, so options already in force are
    // not abandoned over a mapping.
    config_register_addressmaps(options);
    if (options->VirtualAddrNetworkIPv4 &&
        parse_virtual_addr_network(options->VirtualAddrNetworkIPv4, AF_INET, 0, nullptr) < 0)
        log_warn(LD_BUG, "Previously validated VirtualAddrNetworkIPv4 could not be installed.");
    if (options->VirtualAddrNetworkIPv6 &&
        parse_virtual_addr_network(options->VirtualAddrNetworkIPv6, AF_INET6, 0, nullptr) < 0)
        log_warn(LD_BUG, "Previously validated VirtualAddrNetworkIPv6 could not be installed.");
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_policies(const or_options_t *, or_options_t *options)
{
    if (policies_parse_from_options(options) < 0) {
        log_warn(LD_BUG, "Error parsing already-validated policy options.");
        return CONFIG_ACT_FAIL;
    }
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_control_auth(const or_options_t *, or_options_t *options)
{
    if (init_control_cookie_authentication(options->CookieAuthentication) < 0) {
        log_warn(LD_CONFIG, "Error creating control cookie authentication file.");
        return CONFIG_ACT_FAIL;
    }
    monitor_owning_controller_process(options->OwningControllerProcess);
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_rend_keys(const or_options_t *, or_options_t *)
{
    // This loads keys for the services that app_options_rend_services configured, so it must come
    // after that step.
    if (rend_service_load_all_keys() < 0) {
        log_warn(LD_GENERAL, "Error loading rendezvous service keys");
        return CONFIG_ACT_FAIL;
    }
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_scheduler(const or_options_t *, or_options_t *options)
{
    // A maximum that is zero or negative is replaced by 1000: 0 becomes 1000, while 250 stays 250.
    // The test comes before the cast, which would otherwise turn a negative value into a huge
    // unsigned one.
    scheduler_set_watermarks(static_cast<uint32_t>(options->SchedulerLowWaterMark__),
                             static_cast<uint32_t>(options->SchedulerHighWaterMark__),
                             options->SchedulerMaxFlushCells__ > 0
                                 ? static_cast<uint32_t>(options->SchedulerMaxFlushCells__)
                                 : 1000);
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_accounting(const or_options_t *, or_options_t *options)
{
    // The accounting options are parsed on every change, but an accounting interval is configured
    // only when accounting is enabled. It is reckoned from act_now, the same moment the other
    // acting steps use.
    if (accounting_parse_options(options, 0) < 0) {
        log_warn(LD_CONFIG, "Error in accounting options");
        return CONFIG_ACT_FAIL;
    }
    if (accounting_is_enabled(options))
        configure_accounting(act_now);
    return CONFIG_ACT_NEXT;
}

// Whether EWMA is in use can depend on the options and on the latest consensus. The state is read
// before and after the update, and the channels are touched only when it flips: off to on installs
// ewma_policy, on to off removes it with nullptr, and no change leaves their queues undisturbed.
void app_options_follow_ewma(const or_options_t *options)
{
    const int was_ewma = cell_ewma_enabled();
    cell_ewma_set_scale_factor(options, networkstatus_get_latest_consensus());
    const int is_ewma = cell_ewma_enabled();
    if (!was_ewma && is_ewma)
        channel_set_cmux_policy_everywhere(&ewma_policy);
    else if (was_ewma && !is_ewma)
        channel_set_cmux_policy_everywhere(nullptr);
}

config_act_result_t app_options_ewma(const or_options_t *, or_options_t *options)
{
    app_options_follow_ewma(options);
    return CONFIG_ACT_NEXT;
}

/* Step 26. 0 or -1. */
static int configure_bridge_password(or_options_t *options)
{
    // The old digest is released before anything else, so that one made from an earlier password
    // is not leaked or kept when BridgePassword is now unset.
    mox_free(options->BridgePassword_AuthDigest_);
    if (!options->BridgePassword)
        return 0;
    char *http_authenticator = alloc_http_authenticator(options->BridgePassword);
    if (!http_authenticator) {
        log_warn(LD_BUG, "Unable to allocate HTTP authenticator. Not setting BridgePassword.");
        return -1;
    }
    // What is kept is the SHA-256 digest of the complete HTTP authenticator, not of the bare
    // password, so a comparison must digest the authenticator in the same form.
    options->BridgePassword_AuthDigest_ = static_cast<char *>(mox_malloc(DIGEST256_LEN));
    const int r = crypto_digest256(options->BridgePassword_AuthDigest_, http_authenticator,
                                   strlen(http_authenticator), DIGEST_SHA256);
    // The authenticator contains the password in a readable encoding, so it is wiped before its
    // memory is released. The digest's result is held in r so that the wiping takes place even
    // when digesting failed.
    memwipe(http_authenticator, 0, strlen(http_authenticator));
    mox_free(http_authenticator);
    return r < 0 ? -1 : 0;
}

config_act_result_t app_options_bridge_password(const or_options_t *, or_options_t *options)
{
    return configure_bridge_password(options) < 0 ? CONFIG_ACT_FAIL : CONFIG_ACT_NEXT;
}

/* Step 28. */
static void configure_geoip(or_options_t *options, const or_options_t *old_options)
{
    // The file is read at the first installation, when its name changes, or when no IPv4 database
    // is loaded. The last case retries a file that failed earlier, even under an unchanged name. A
    // failed load does not fail the step. The IPv6 file follows the same rule.
    if (options->GeoIPFile &&
        (!old_options || strcmp_opt(old_options->GeoIPFile, options->GeoIPFile) ||
         !geoip_is_loaded(AF_INET)))
        (void)config_load_geoip_file_(AF_INET, options->GeoIPFile, "geoip");
    if (options->GeoIPv6File &&
        (!old_options || strcmp_opt(old_options->GeoIPv6File, options->GeoIPv6File) ||
         !geoip_is_loaded(AF_INET6)))
        (void)config_load_geoip_file_(AF_INET6, options->GeoIPv6File, "geoip6");
    // A value of -1 adds the unknown countries only to sets that already list some country, 1 adds
    // them to both sets, and 0 skips this. It needs a loaded IPv4 database, because without one
    // every address would count as unknown.
    if (geoip_is_loaded(AF_INET) && options->GeoIPExcludeUnknown) {
        const int only_if_cc = options->GeoIPExcludeUnknown == -1;
        // The single | is deliberate in effect: both calls must run. With || the exit set would be
        // left without the unknown countries whenever the first set had changed.
        const int changed = routerset_add_unknown_ccs(&options->ExcludeNodes, only_if_cc) |
                            routerset_add_unknown_ccs(&options->ExcludeExitNodes, only_if_cc);
        if (changed) {
            // The union was formed before the unknown countries were added, so both sets are
            // merged into it again. It may not exist yet if neither set was configured with
            // anything.
            if (!options->ExcludeExitNodesUnion_)
                options->ExcludeExitNodesUnion_ = routerset_new();
            routerset_union(options->ExcludeExitNodesUnion_, options->ExcludeNodes);
            routerset_union(options->ExcludeExitNodesUnion_, options->ExcludeExitNodes);
        }
    }
}

config_act_result_t app_options_geoip(const or_options_t *old_options, or_options_t *options)
{
    configure_geoip(options, old_options);
    return CONFIG_ACT_NEXT;
}

/* Step 29. 0, or -1 when the exit resolver cannot be reset. */
static int react_to_changes(const or_options_t *old_options, const or_options_t *options,
                            int transition_affects_workers_, time_t now)
{
    // Each of these changes alters which relays a circuit may use. Some count in one direction or
    // role only: turning UseEntryGuards off abandons nothing, and edited Bridge lines matter only
    // while UseBridges is set.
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
        // The two calls cover different circuits. Unused ones are given up, since they were built
        // under the old choice of relays; used ones keep their present streams but accept no new
        // ones.
        circuit_mark_all_unused_circs();
        circuit_mark_all_dirty_circs_as_unusable();
        addressmap_clear_excluded_trackexithosts(options);
    } else if (!smartlist_strings_eq(old_options->TrackHostExits, options->TrackHostExits)) {
        // The branch above already clears these mappings, so this one only covers a change of
        // TrackHostExits on its own, where the circuits can stay.
        addressmap_clear_excluded_trackexithosts(options);
    }

    // Turning AutomapHostsOnResolve on makes no existing mapping invalid, so only turning it off
    // counts. A change of suffixes or of a virtual range can leave mappings that the new options
    // would not have produced.
    if ((!options->AutomapHostsOnResolve && old_options->AutomapHostsOnResolve) ||
        !smartlist_strings_eq(old_options->AutomapHostsSuffixes, options->AutomapHostsSuffixes) ||
        strcmp_opt(old_options->VirtualAddrNetworkIPv4, options->VirtualAddrNetworkIPv4) ||
        strcmp_opt(old_options->VirtualAddrNetworkIPv6, options->VirtualAddrNetworkIPv6))
        addressmap_clear_invalid_automaps(options);

    if (options->BridgeRelay && !old_options->BridgeRelay) {
        const int same_orports = config_lines_eq(old_options->ORPort_lines, options->ORPort_lines);
        // With the same ORPort, clients from the public period may still connect, so counting
        // starts 21600 seconds later: at 1000 it is set to 22600. With a changed ORPort it starts
        // at once.
        geoip_bridge_stats_init(same_orports ? now + BRIDGE_STATS_DELAY : now);
        log_info(LD_CONFIG, "We are acting as a bridge now.  Starting new GeoIP stats interval%s.",
                 same_orports ? " in 6 hours from now" : "");
    } else if (!options->BridgeRelay && old_options->BridgeRelay) {
        log_info(LD_GENERAL, "We are no longer acting as a bridge.  Forgetting GeoIP stats.");
        geoip_bridge_stats_term();
    }

    if (transition_affects_workers_) {
        log_info(LD_GENERAL, "Worker-related options changed. Rotating workers.");
        // The workers must exist before their keys are rotated below, so a process that has just
        // become a relay starts them first. A process that was already a relay goes straight to
        // the rotation.
        if (server_mode(options) && !server_mode(old_options)) {
            cpu_init();
            /* A new relay starts its reachability and uptime bookkeeping afresh. */
            ip_address_changed(0);
            if (have_completed_a_circuit() || !any_predicted_circuits(now))
                inform_testing_reachability();
        }
        cpuworkers_rotate_keyinfo();
    }

    // The resolver is reset on every change of options, whether or not a DNS option changed. A
    // failure makes the whole step fail, and the bandwidth update below is then not reached.
    if (dns_reset() < 0)
        return -1;

    // Open connections keep the limits they were given earlier, so a new rate or burst has to be
    // applied to them explicitly.
    if (old_options->PerConnBWRate != options->PerConnBWRate ||
        old_options->PerConnBWBurst != options->PerConnBWBurst)
        connection_or_update_token_buckets(get_connection_array(), options);
    return 0;
}

config_act_result_t app_options_react_to_changes(const or_options_t *old_options,
                                                 or_options_t *options)
{
    // react_to_changes reads the old record without testing it, so this check is what keeps the
    // first installation, which has none, away from it.
    if (old_options && react_to_changes(old_options, options, act_affects_workers, act_now) < 0)
        return CONFIG_ACT_FAIL;
    return CONFIG_ACT_NEXT;
}

/* Step 30. */
static void configure_statistics(or_options_t *options, const or_options_t *old_options, time_t now)
{
    // DirReqStatistics_option keeps what the user asked for, and DirReqStatistics is the value in
    // effect, worked out anew each time. When a missing GeoIP database sets the latter to 0, the
    // request survives, and a later change of options tries again.
    options->DirReqStatistics = options->DirReqStatistics_option && server_mode(options);
    if (options->CellStatistics || options->DirReqStatistics || options->EntryStatistics ||
        options->ExitPortStatistics || options->ConnDirectionStatistics ||
        options->HiddenServiceStatistics || options->BridgeAuthoritativeDir) {
        int print_notice = 0;
        // A client or bridge has these five turned off even if configured. DirReqStatistics is not
        // among them, so a bridge can still measure directory requests.
        if (!public_server_mode(options)) {
            options->ExitPortStatistics = 0;
            options->ConnDirectionStatistics = 0;
            options->CellStatistics = 0;
            options->EntryStatistics = 0;
            options->HiddenServiceStatistics = 0;
        }
        // A measurement is started only when it goes from off to on. A reload that leaves it on
        // must not start it again, since that would begin a new interval in the middle of the
        // current one. The blocks below use the same test.
        if (options->CellStatistics && (!old_options || !old_options->CellStatistics)) {
            rep_hist_buffer_stats_init(now);
            print_notice = 1;
        }
        if (options->DirReqStatistics && (!old_options || !old_options->DirReqStatistics)) {
            // Directory requests need the IPv4 database in particular. If it is missing, the
            // effective option is set to 0 so the rest of the program does not record into
            // statistics that were never started.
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
                // A database for either address family is enough here, whereas the directory
                // request statistics insist on the IPv4 one.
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
        // Neither this nor the hidden service statistics set print_notice, so enabling just these
        // two starts them without the notice below.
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

    // The comparisons below use the values as adjusted above, so a measurement is also ended when
    // it was forced off. If CellStatistics stays 1 in the configuration but the relay becomes a
    // client, it is now 0 and is terminated. At the first installation nothing can be running yet.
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

config_act_result_t app_options_statistics(const or_options_t *old_options, or_options_t *options)
{
    configure_statistics(options, old_options, act_now);
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_entry_nodes(const or_options_t *old_options, or_options_t *options)
{
    // The exclusions count as well as the entry nodes themselves, since excluding a relay can
    // change which of the listed entry nodes are usable. Without EntryNodes there is nothing to
    // add.
    if (options->EntryNodes &&
        (!old_options || !routerset_equal(old_options->EntryNodes, options->EntryNodes) ||
         !routerset_equal(old_options->ExcludeNodes, options->ExcludeNodes)))
        entry_nodes_should_be_added();
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_descriptor(const or_options_t *old_options, or_options_t *options)
{
    // This is also true at the first installation, so a relay's descriptor starts out marked for
    // building.
    if (transition_affects_descriptor(old_options, options))
        mark_my_descriptor_dirty("config change");
    return CONFIG_ACT_NEXT;
}

config_act_result_t app_options_dir_timing(const or_options_t *old_options, or_options_t *options)
{
    if (!old_options)
        return CONFIG_ACT_NEXT;
    // The voting schedule is worked out only when the process becomes a v3 authority. One that
    // already was keeps its present timing.
    if (authdir_mode_v3(options) && !authdir_mode_v3(old_options))
        dirvote_recalculate_timing(options, act_now);
    // When to fetch the next consensus depends on whether the process is an early or a late
    // fetcher. If either answer changes, the planned time no longer fits, so the directory state
    // is looked at afresh and the fetch time chosen again from act_now.
    if (directory_fetches_dir_info_early(options) !=
            directory_fetches_dir_info_early(old_options) ||
        directory_fetches_dir_info_later(options) != directory_fetches_dir_info_later(old_options)) {
        router_dir_info_changed();
        update_consensus_networkstatus_fetch_time(act_now);
    }
    return CONFIG_ACT_NEXT;
}
