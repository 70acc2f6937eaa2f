/* The periodic events' callbacks and their table. */
#include "or/config/roles.h"
#include "or/app/app_periodic.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/process.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/circuit/circuituse.h"
#include "or/config/config.h"
#include "or/config/config_ports.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv.h"
#include "or/mainloop/connection_listener.h"
#include "or/mainloop/cpuworker.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/periodic.h"
#include "or/mainloop/status.h"
#include "or/nodelist/desc_download.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_update.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/routerlist_admit.h"
#include "or/or.h"
#include "or/history/geoip.h"
#include "or/history/predict_ports.h"
#include "or/history/rephist.h"
#include "or/relay/router.h"
#include "or/identity/routerkeys.h"
#include "or/rend/rendcache.h"
#include "or/stream/dns.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerinfo_st.h"

/* ---- The first-run flags ---- */

static int heartbeat_first_time = 1;
// Stays 1 until a run of the DNS check finds this process acting as an exit; runs refused before
// that do not use up the first-run delay.
static int dns_honesty_first_time = 1;
// Cleared by the first run after the self-test phase, so the comparison of measured capacity
// starts one period later.
static int reachability_bw_first_time = 1;
// Makes the first run of the TLS callback wait out a full period without rebuilding anything.
static int tls_rotation_first_time = 1;
// Unlike the flags above, this one is set again during normal running, whenever bridge statistics
// are not to be recorded, so each new spell of recording begins with a fresh start.
static int should_init_bridge_stats = 1;
// Counts runs within the self-test phase, going from 0 to DIRPORT_TEST_EVERY and back to 0; the
// DirPort is tested when it is 0.
static int dirport_reachability_count = 0;

/* ---- The callbacks, in table order ---- */

/* A relay's onion key lives a week. */
static constexpr int MIN_ONION_KEY_LIFETIME = 7 * 86400;

// Returns the seconds to wait before the next run, as the other callbacks do, or -1 where it does
// not apply. The order matters: the key is replaced first, then the CPU workers are told, then the
// descriptor is rebuilt, so that what gets uploaded is built after the change.
static int rotate_onion_key_callback(time_t now, const or_options_t *options)
{
    if (!server_mode(options))
        return -1;
    const time_t rotation_time = get_onion_key_set_at() + MIN_ONION_KEY_LIFETIME;
    // Too early, so wait only for the remainder: with a key set six days ago, the difference is
    // one day, 86400 seconds.
    if (rotation_time > now)
        return safe_timer_diff(now, rotation_time);
    log_info(LD_GENERAL, "Rotating onion key.");
    rotate_onion_key();
    cpuworkers_rotate_keyinfo();
    if (router_rebuild_descriptor(1) < 0)
        log_info(LD_CONFIG, "Couldn't rebuild router descriptor");
    // With the network disabled the key is still rotated and the descriptor rebuilt; only the
    // upload is left out. A failed rebuild does not stop the upload call either.
    if (advertised_server_mode() && !options->DisableNetwork)
        router_upload_dir_desc_to_dirservers(0);
    return MIN_ONION_KEY_LIFETIME;
}

static int check_ed_keys_callback(time_t now, const or_options_t *options)
{
    if (!server_mode(options))
        return -1;
    if (should_make_new_ed_keys(options, now)) {
        // The link certificate is made only after the keys have loaded; if loading fails, the
        // second call is not made. Either failure leads to the exit below.
        if (load_ed_keys(options, now) < 0 || generate_ed_link_cert(options, now) < 0) {
            log_err(LD_OR, "Unable to update Ed25519 keys!  Exiting.");
            /* A relay that cannot renew its keys did not end as it should: exit code 1. */
            periodic_clean_exit(1);
            return 30;
        }
    }
    return 30;
}

// While directory information is too thin to work with, the fetches are retried every 10 seconds,
// and every 60 once there is enough. Both updates are skipped when directory fetches are to be
// delayed.
static int launch_descriptor_fetches_callback(time_t now, const or_options_t *options)
{
    if (should_delay_dir_fetches(options, nullptr))
        return -1;
    update_all_descriptor_downloads(now);
    update_extrainfo_downloads(now);
    return router_have_minimum_dir_info() ? 60 : 10;
}

static int reset_descriptor_failures_callback(time_t now, const or_options_t *options)
{
    (void)now;
    (void)options;
    router_reset_descriptor_download_failures();
    return 3600;
}

static int rotate_x509_certificate_callback(time_t now, const or_options_t *options)
{
    (void)now;
    (void)options;
    if (tls_rotation_first_time) {
        tls_rotation_first_time = 0;
        return 7200;
    }
    log_info(LD_GENERAL, "Rotating tls context.");
    /* A failed rebuild leaves the current contexts in place; a transient failure must not end
     * a relay, and the next run tries again. */
    if (router_initialize_tls_context() < 0)
        log_warn(LD_BUG, "Error reinitializing TLS context");
    return 7200;
}

static int add_entropy_callback(time_t now, const or_options_t *options)
{
    (void)now;
    (void)options;
    if (crypto_seed_rng() < 0)
        log_warn(LD_GENERAL, "Tried to re-seed RNG, but failed. We already seeded once, though, "
                             "so we won't exit here.");
    return 3600;
}

static int launch_reachability_tests_callback(time_t now, const or_options_t *options)
{
    // The interval is 10 seconds whether or not a test was launched, so a change of role or of
    // network state is noticed at the next run.
    if (authdir_mode_tests_reachability(options) && !net_is_disabled())
        dirserv_test_reachability(now);
    return 10;
}

static int downrate_stability_callback(time_t now, const or_options_t *options)
{
    (void)options;
    // The history code returns the absolute time of its next downrating, which is turned into a
    // delay here.
    return safe_timer_diff(now, rep_hist_downrate_old_runs(now));
}

static int save_stability_callback(time_t now, const or_options_t *options)
{
    // The role is tested first, so a process that is not such an authority writes no data and logs
    // no failure.
    if (authdir_mode_tests_reachability(options) && rep_hist_record_mtbf_data(now, 1) < 0)
        log_warn(LD_GENERAL, "Couldn't store mtbf data.");
    return 1800;
}

static int check_authority_cert_callback(time_t now, const or_options_t *options)
{
    (void)now;
    (void)options;
    v3_authority_check_key_expiry();
    return 300;
}

static int check_expired_networkstatus_callback(time_t now, const or_options_t *options)
{
    (void)options;
    const networkstatus_t *ns = networkstatus_get_latest_consensus();
    if (ns && ns->valid_until < now + 86400 && router_have_minimum_dir_info())
        router_dir_info_changed();
    return 120;
}

// Runs the enabled statistics writers and sleeps until the earliest time one of them is due again,
// but no longer than an hour.
static int write_stats_file_callback(time_t now, const or_options_t *options)
{
    time_t next = now + 3600;
    struct writer_t {
        int enabled;
        time_t (*write)(time_t now);
    };
    // Built afresh on each run, so a changed option takes effect at the next run. A new kind of
    // statistics needs one more row here.
    const writer_t writers[] = {
        {options->CellStatistics, rep_hist_buffer_stats_write},
        {options->DirReqStatistics, geoip_dirreq_stats_write},
        {options->EntryStatistics, geoip_entry_stats_write},
        {options->HiddenServiceStatistics, rep_hist_hs_stats_write},
        {options->ExitPortStatistics, rep_hist_exit_stats_write},
        {options->ConnDirectionStatistics, rep_hist_conn_stats_write},
        {options->BridgeAuthoritativeDir, rep_hist_desc_stats_write},
    };
    for (const writer_t &w : writers) {
        if (!w.enabled)
            continue;
        const time_t due = w.write(now);
        // A writer returning 0 sets no time. For example, with now at 1000 next starts at 4600;
        // writers returning 0, 2800 and 9000 leave it at 2800, a wait of 1800 seconds.
        if (due && due < next)
            next = due;
    }
    return safe_timer_diff(now, next);
}

static int record_bridge_stats_callback(time_t now, const or_options_t *options)
{
    if (!should_record_bridge_info(options)) {
        // Forgetting the start here makes a later return to recording initialise again instead of
        // writing at once from the old interval.
        should_init_bridge_stats = 1;
        return -1;
    }
    // The first run only opens the interval and waits its full length; writing starts with the run
    // after that.
    if (should_init_bridge_stats) {
        geoip_bridge_stats_init(now);
        should_init_bridge_stats = 0;
        return (int)rep_hist_stats_interval();
    }
    return safe_timer_diff(now, geoip_bridge_stats_write(now));
}

static int clean_caches_callback(time_t now, const or_options_t *options)
{
    // The history call takes a cutoff time, not an age: with RephistTrackTime at 86400 the cutoff
    // is one day before now.
    rep_history_clean(now - options->RephistTrackTime);
    rend_cache_clean(now, REND_CACHE_TYPE_CLIENT);
    rend_cache_clean(now, REND_CACHE_TYPE_SERVICE);
    rend_cache_clean_v2_descs_as_dir(now, 0);
    (void)microdesc_cache_rebuild(nullptr, 0);
    return 1800;
}

static int rend_cache_failure_clean_callback(time_t now, const or_options_t *options)
{
    (void)options;
    rend_cache_failure_clean(now);
    return 30;
}

static int retry_dns_callback(time_t now, const or_options_t *options)
{
    (void)now;
    /* A failed set-up already logged why; the next try is in ten minutes either way. */
    if (server_mode(options) && has_dns_init_failed())
        (void)dns_init();
    return 600;
}

static int check_descriptor_callback(time_t now, const or_options_t *options)
{
    // The publishing step follows the three checks, so that whatever they find about the
    // descriptor can be acted on in the same run. With the network disabled nothing is done, but
    // the event still comes back every minute.
    if (!options->DisableNetwork) {
        check_descriptor_bandwidth_changed(now);
        check_descriptor_ipaddress_changed(now);
        mark_my_descriptor_dirty_if_too_old(now);
        consider_publishable_server(0);
        routerlist_remove_old_routers();
    }
    return 60;
}

/* Below this measured capacity (bytes per second) a relay tests its bandwidth again. */
static constexpr uint32_t MIN_BW_TO_ADVERTISE = 51200;
/* The self-tests run every second for the first 20 minutes of uptime. */
static constexpr long REACHABILITY_TEST_PHASE_SECS = 1199;
/* The DirPort is tested every sixth run of that phase. */
static constexpr int DIRPORT_TEST_EVERY = 5;

// Works in two phases by uptime: self-tests every second at first, then a check of the measured
// bandwidth every 12 hours. Neither happens while hibernating, or while no circuit has been
// completed although some are predicted.
static int check_for_reachability_bw_callback(time_t now, const or_options_t *options)
{
    if (!server_mode(options) || (!have_completed_a_circuit() && any_predicted_circuits(now)) ||
        we_are_hibernating())
        return 60;
    if (get_uptime() <= REACHABILITY_TEST_PHASE_SECS) {
        consider_testing_reachability(1, dirport_reachability_count == 0);
        // The count is 0 on the first run, then 1 to 5; the sixth run raises it to 6, which resets
        // it. The DirPort is therefore tested on runs 1, 7, 13 and so on.
        if (++dirport_reachability_count > DIRPORT_TEST_EVERY)
            dirport_reachability_count = 0;
        return 1;
    }
    if (!reachability_bw_first_time) {
        const routerinfo_t *me = router_get_my_routerinfo();
        // There may be no descriptor yet, hence the null test. The capacity must be below both the
        // configured rate and the minimum: 40000 against a rate of 100000 restarts the test, but
        // against a rate of 30000 it does not.
        if (me && me->bandwidthcapacity < me->bandwidthrate &&
            me->bandwidthcapacity < MIN_BW_TO_ADVERTISE)
            reset_bandwidth_test();
    }
    reachability_bw_first_time = 0;
    return 43200;
}

static int fetch_networkstatus_callback(time_t now, const or_options_t *options)
{
    // A testing network polls every second in any case; otherwise that needs a bootstrapping
    // consensus and a process that does not fetch from the authorities.
    const int prefer_quickly =
        options->TestingMoxNetwork || (!directory_fetches_from_authorities(options) &&
                                       networkstatus_consensus_is_bootstrapping(now));
    const int interval = prefer_quickly ? 1 : 60;
    if (should_delay_dir_fetches(options, nullptr))
        return -1;
    update_networkstatus_downloads(now);
    return interval;
}

static int retry_listeners_callback(time_t now, const or_options_t *options)
{
    (void)now;
    (void)options;
    if (net_is_disabled())
        return -1;
    /* A listener that cannot be opened was logged; it is tried again in a minute. */
    (void)retry_all_listeners(nullptr, nullptr, 0);
    return 60;
}

static int expire_old_ciruits_serverside_callback(time_t now, const or_options_t *options)
{
    (void)options;
    circuit_expire_old_circuits_serverside(now);
    return 11;
}

/* The honesty checks of the exit resolver run about twice a day. */
static constexpr int DNS_HONESTY_PERIOD = 12 * 3600;

static int check_dns_honesty_callback(time_t now, const or_options_t *options)
{
    (void)now;
    if (net_is_disabled() || !public_server_mode(options) || router_my_exit_policy_is_reject_star())
        return -1;
    // The first eligible run launches no checks and waits a random one to three minutes.
    if (dns_honesty_first_time) {
        dns_honesty_first_time = 0;
        return crypto_rand_int_range(60, 180);
    }
    dns_launch_correctness_checks();
    // The random part spreads later checks: the wait lies between 12 and 24 hours.
    return DNS_HONESTY_PERIOD + crypto_rand_int_range(0, DNS_HONESTY_PERIOD);
}

static int write_bridge_ns_callback(time_t now, const or_options_t *options)
{
    if (!options->BridgeAuthoritativeDir)
        return -1;
    networkstatus_dump_bridge_status_to_file(now);
    return 1800;
}

static int check_fw_helper_app_callback(time_t now, const or_options_t *options)
{
    if (net_is_disabled() || !server_mode(options) || !options->PortForwarding)
        return -1;
    // This function owns the list and the strings in it. The strings are freed before the list
    // that holds them, and both are freed even when the list is empty and the helper is not run.
    smartlist_t *ports = get_list_of_ports_to_forward();
    if (ports) {
        if (smartlist_len(ports))
            mox_check_port_forwarding(options->PortForwardingHelper, ports, now);
        SMARTLIST_FOREACH(ports, char *, cp, mox_free_(cp));
        smartlist_free(ports);
    }
    return 5;
}

static int heartbeat_callback(time_t now, const or_options_t *options)
{
    // A period of 0 turns the heartbeat off. The first-run flag is untouched in that case, so
    // switching it on later still waits one period before the first message.
    if (!options->HeartbeatPeriod)
        return -1;
    if (heartbeat_first_time) {
        heartbeat_first_time = 0;
        return options->HeartbeatPeriod;
    }
    (void)log_heartbeat(now);
    return options->HeartbeatPeriod;
}

/* ---- The table ---- */

#define PERIODIC_EVENT(name)                                                                       \
    {                                                                                              \
        name##_callback, 0, nullptr, #name                                                         \
    }
// The macro pastes each name into its callback's name and also keeps it as text, so an entry must
// match a function called name_callback. The entry with a null callback marks the end and must
// stay last.
static periodic_event_item_t periodic_events[] = {
    PERIODIC_EVENT(rotate_onion_key),
    PERIODIC_EVENT(check_ed_keys),
    PERIODIC_EVENT(launch_descriptor_fetches),
    PERIODIC_EVENT(reset_descriptor_failures),
    PERIODIC_EVENT(rotate_x509_certificate),
    PERIODIC_EVENT(add_entropy),
    PERIODIC_EVENT(launch_reachability_tests),
    PERIODIC_EVENT(downrate_stability),
    PERIODIC_EVENT(save_stability),
    PERIODIC_EVENT(check_authority_cert),
    PERIODIC_EVENT(check_expired_networkstatus),
    PERIODIC_EVENT(write_stats_file),
    PERIODIC_EVENT(record_bridge_stats),
    PERIODIC_EVENT(clean_caches),
    PERIODIC_EVENT(rend_cache_failure_clean),
    PERIODIC_EVENT(retry_dns),
    PERIODIC_EVENT(check_descriptor),
    PERIODIC_EVENT(check_for_reachability_bw),
    PERIODIC_EVENT(fetch_networkstatus),
    PERIODIC_EVENT(retry_listeners),
    PERIODIC_EVENT(expire_old_ciruits_serverside),
    PERIODIC_EVENT(check_dns_honesty),
    PERIODIC_EVENT(write_bridge_ns),
    PERIODIC_EVENT(check_fw_helper_app),
    PERIODIC_EVENT(heartbeat),
    {nullptr, 0, nullptr, nullptr},
};
#undef PERIODIC_EVENT
// Adding or removing an event stops the build until the count here is changed too.
static_assert(sizeof(periodic_events) / sizeof(periodic_events[0]) == 25 + 1,
              "25 periodic events and the end of the table");

// Hands out the static table itself, not a copy, so changes made through the pointer persist for
// later callers.
periodic_event_item_t *app_periodic_table(void)
{
    return periodic_events;
}

// Puts every first-run flag and the DirPort count back to its starting value, so the callbacks
// behave as in a new process. A new flag of this kind must be reset here as well; the table's
// entries are not touched.
void app_periodic_forget_first_runs(void)
{
    heartbeat_first_time = dns_honesty_first_time = 1;
    reachability_bw_first_time = tls_rotation_first_time = 1;
    should_init_bridge_stats = 1;
    dirport_reachability_count = 0;
}
