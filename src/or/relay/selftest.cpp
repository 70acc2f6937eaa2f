#define SELFTEST_PRIVATE
#include "or/relay/selftest.h"

#include <cinttypes>

#include "common/address.h"
#include "common/log.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitpath.h"
#include "or/circuit/circuituse.h"
#include "or/config/config.h"
#include "or/config/config_services.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/directory/directory.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/hibernate.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/periodic.h"
#include "or/nodelist/routerset.h"
#include "or/relay/router.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/or_options_st.h"
#include "or/directory/dir_connection_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/routerinfo_st.h"

/* Whether the self-tests succeeded since the last reset. */
static int can_reach_or_port = 0;
static int can_reach_dir_port = 0;
/* The address a directory server last reported for us (AF_UNSPEC while none was). */
static mox_addr_t last_guessed_ip;
/* Tests stand in their own descriptor here; null asks the descriptor code. */
static const routerinfo_t *routerinfo_override = nullptr;

/* The self-test circuits need capacity and are never used for client traffic. */
static constexpr int SELFTEST_CIRCLAUNCH_FLAGS = CIRCLAUNCH_NEED_CAPACITY | CIRCLAUNCH_IS_INTERNAL;
/* The bandwidth self-test sends ten seconds' worth of cells at BandwidthRate, at most this many. */
static constexpr uint64_t BANDWIDTH_TEST_MAX_CELLS = 1000;
static constexpr uint64_t BANDWIDTH_TEST_SECONDS = 10;
/* The bytes one cell costs on the wire, as the rate counts them. */
static constexpr uint64_t BANDWIDTH_TEST_CELL_BYTES = CELL_MAX_NETWORK_SIZE;

static const routerinfo_t *selftest_my_routerinfo(void)
{
    return routerinfo_override ? routerinfo_override : router_get_my_routerinfo();
}

/* ---- What is known ---- */

int check_whether_orport_reachable(const or_options_t *options)
{
    return options->AssumeReachable || net_is_disabled() || can_reach_or_port;
}

int check_whether_dirport_reachable(const or_options_t *options)
{
    return options->AssumeReachable || net_is_disabled() || !options->DirPort_set ||
           can_reach_dir_port;
}

void router_reset_reachability(void)
{
    can_reach_or_port = can_reach_dir_port = 0;
}

/* ---- Launching the tests ---- */

/* A circuit to ourselves: the first CREATE that reaches us from outside proves the ORPort. */
static void selftest_launch_orport_test(const routerinfo_t *me, const char *kind)
{
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, me->addr);
    extend_info_t *ei = extend_info_new(me->nickname, me->cache_info.identity_digest,
                                        me->onion_pkey, me->onion_curve25519_pkey, &addr,
                                        me->or_port);
    log_info(LD_CIRC, "Testing %s of my ORPort: %s:%d.", kind, fmt_addr32(me->addr),
             me->or_port);
    (void)circuit_launch_by_extend_info(CIRCUIT_PURPOSE_TESTING, ei, SELFTEST_CIRCLAUNCH_FLAGS);
    extend_info_free(ei);
}

/* An anonymous fetch from our own DirPort, unless one is already under way. */
static void selftest_launch_dirport_test(const routerinfo_t *me)
{
    mox_addr_t addr;
    mox_addr_from_ipv4h(&addr, me->addr);
    if (connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, &addr, me->dir_port,
                                                 DIR_PURPOSE_FETCH_SERVERDESC))
        return;
    directory_initiate_command(&addr, me->or_port, &addr, me->dir_port,
                               me->cache_info.identity_digest, DIR_PURPOSE_FETCH_SERVERDESC,
                               ROUTER_PURPOSE_GENERAL, DIRIND_ANON_DIRPORT, "authority.z",
                               nullptr, 0, 0);
}

void consider_testing_reachability(int test_or, int test_dir)
{
    const routerinfo_t *me = selftest_my_routerinfo();
    if (!me)
        return;
    const or_options_t *options = get_options();
    const int orport_reachable = check_whether_orport_reachable(options);
    if (options->StrictNodes && routerset_contains_router(options->ExcludeNodes, me, -1)) {
        if (test_or || test_dir) {
            static ratelim_t warning_limit = RATELIM_INIT(3600);
            log_fn_ratelim(&warning_limit, LOG_WARN, LD_CIRC,
                           "Can't peform self-tests for this relay: we have listed ourself in "
                           "ExcludeNodes, and StrictNodes is set. We cannot learn whether we "
                           "are usable, and will not be able to advertise ourself.");
        }
        return;
    }
    if (test_or) {
        if (!orport_reachable)
            selftest_launch_orport_test(me, "reachability");
        else if (!circuit_enough_testing_circs())
            selftest_launch_orport_test(me, "bandwidth");
    }
    if (test_dir && !check_whether_dirport_reachable(options))
        selftest_launch_dirport_test(me);
}

/* ---- Recording a success ---- */

/* " Publishing server descriptor." when this success completes what publishing waits for. */
static const char *selftest_publish_suffix(const or_options_t *options, int other_port_ok)
{
    return options->PublishServerDescriptor_ != NO_DIRINFO && other_port_ok
               ? " Publishing server descriptor."
               : "";
}

/* The descriptor changed because of a test result; a testing network publishes it at once. */
static void selftest_mark_descriptor_dirty(const or_options_t *options, const char *reason)
{
    mark_my_descriptor_dirty(reason);
    if (options->TestingMoxNetwork == 1 && periodic_events_are_initialized())
        reschedule_descriptor_update_check();
}

/* Records the first success of the port_kind test (once, and only with a descriptor that
 * could be published): logs it and sets *flag. Our descriptor when this call recorded it,
 * else null. */
static const routerinfo_t *selftest_note_success(int *flag, log_domain_mask_t domain,
                                                 const char *port_kind, int other_port_ok)
{
    const routerinfo_t *me = selftest_my_routerinfo();
    if (*flag || !me)
        return nullptr;
    log_notice(domain, "Self-testing indicates your %s is reachable from the outside. Excellent.%s",
               port_kind, selftest_publish_suffix(get_options(), other_port_ok));
    *flag = 1;
    return me;
}

void router_orport_found_reachable(void)
{
    const or_options_t *options = get_options();
    const routerinfo_t *me = selftest_note_success(&can_reach_or_port, LD_OR, "ORPort",
                                                   check_whether_dirport_reachable(options));
    if (!me)
        return;
    selftest_mark_descriptor_dirty(options, "ORPort found reachable");
    (void)control_event_server_status(LOG_NOTICE, "REACHABILITY_SUCCEEDED ORADDRESS=%s:%d",
                                      fmt_addr32(me->addr), me->or_port);
}

void router_dirport_found_reachable(void)
{
    const or_options_t *options = get_options();
    const routerinfo_t *me = selftest_note_success(&can_reach_dir_port, LD_DIRSERV, "DirPort",
                                                   check_whether_orport_reachable(options));
    if (!me)
        return;
    if (me->dir_port && decide_to_advertise_dir_impl(options, me->dir_port, 0))
        selftest_mark_descriptor_dirty(options, "DirPort found reachable");
    (void)control_event_server_status(LOG_NOTICE, "REACHABILITY_SUCCEEDED DIRADDRESS=%s:%d",
                                      fmt_addr32(me->addr), me->dir_port);
}

/* ---- The bandwidth self-test ---- */

int selftest_bandwidth_test_cells_per_circ(uint64_t bandwidth_rate, int num_circs)
{
    if (num_circs <= 0)
        return 0;
    uint64_t cells = bandwidth_rate * BANDWIDTH_TEST_SECONDS / BANDWIDTH_TEST_CELL_BYTES;
    if (cells > BANDWIDTH_TEST_MAX_CELLS)
        cells = BANDWIDTH_TEST_MAX_CELLS;
    return (int)(cells / (uint64_t)num_circs);
}

void router_perform_bandwidth_test(int num_circs, time_t now)
{
    const int per_circ = selftest_bandwidth_test_cells_per_circ(get_options()->BandwidthRate,
                                                                num_circs);
    log_notice(LD_OR, "Performing bandwidth self-test...done.");
    /* Sending can close a circuit but never frees one, so the list holds still. */
    SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, circ)
    {
        if (circ->marked_for_close || !CIRCUIT_IS_ORIGIN(circ) ||
            circ->purpose != CIRCUIT_PURPOSE_TESTING || circ->state != CIRCUIT_STATE_OPEN)
            continue;
        origin_circuit_t *oc = TO_ORIGIN_CIRCUIT(circ);
        circ->timestamp_dirty = now;
        for (int i = 0; i < per_circ; ++i) {
            /* A circuit that closed under us ends the whole test: the others would only feed
             * a history that is already wrong. */
            if (relay_send_command_from_edge(0, circ, RELAY_COMMAND_DROP, nullptr, 0,
                                             oc->cpath->prev) < 0 ||
                circ->marked_for_close)
                return;
        }
    }
    SMARTLIST_FOREACH_END(circ);
}

/* ---- The published address ---- */

void log_addr_has_changed(const mox_addr_t *prev, const mox_addr_t *cur, const char *source)
{
    char addrbuf_prev[MOX_ADDR_BUF_LEN];
    char addrbuf_cur[MOX_ADDR_BUF_LEN];
    if (!mox_addr_to_str(addrbuf_cur, cur, sizeof(addrbuf_cur), 1))
        strlcpy(addrbuf_cur, "???", sizeof(addrbuf_cur));
    if (!prev || mox_addr_is_null(prev)) {
        log_notice(LD_GENERAL, "Guessed our IP address as %s (source: %s).", addrbuf_cur, source);
        return;
    }
    if (!mox_addr_to_str(addrbuf_prev, prev, sizeof(addrbuf_prev), 1))
        strlcpy(addrbuf_prev, "???", sizeof(addrbuf_prev));
    log_notice(LD_GENERAL,
               "Our IP Address has changed from %s to %s; rebuilding descriptor (source: %s).",
               addrbuf_prev, addrbuf_cur, source);
}

int router_pick_published_address(const or_options_t *options, uint32_t *addr_out)
{
    *addr_out = get_last_resolved_addr();
    if (!*addr_out && resolve_my_address(LOG_INFO, options, addr_out, nullptr, nullptr) < 0) {
        *addr_out = 0;
        log_info(LD_CONFIG, "Could not determine our address locally. Checking if directory "
                            "headers provide any hints.");
        /* An IPv6 hint gives no IPv4 address to publish: 0.0.0.0 would be no better than
         * none. */
        if (mox_addr_family(&last_guessed_ip) != AF_INET || mox_addr_is_null(&last_guessed_ip)) {
            log_info(LD_CONFIG, "No hints from directory headers either. Will try again later.");
            return -1;
        }
        *addr_out = mox_addr_to_ipv4h(&last_guessed_ip);
    }
    log_info(LD_CONFIG, "Success: chose address '%s'.", fmt_addr32(*addr_out));
    return 0;
}

void router_new_address_suggestion(const char *suggestion, const dir_connection_t *d_conn)
{
    mox_addr_t addr;
    if (mox_addr_parse(&addr, suggestion) < 0) {
        log_debug(LD_DIR, "Malformed X-Your-Address-Is header %s. Ignoring.", escaped(suggestion));
        return;
    }
    log_debug(LD_DIR, "Got X-Your-Address-Is: %s.", suggestion);
    const or_options_t *options = get_options();
    if (!server_mode(options)) {
        mox_addr_copy(&last_guessed_ip, &addr);
        return;
    }
    /* What we find ourselves beats what a server tells us. */
    uint32_t cur = get_last_resolved_addr();
    if (cur || resolve_my_address(LOG_INFO, options, &cur, nullptr, nullptr) >= 0) {
        mox_addr_from_ipv4h(&last_guessed_ip, cur);
        return;
    }
    if (mox_addr_is_internal(&addr, 0))
        return;
    if (mox_addr_eq(&d_conn->addr, &addr)) {
        log_debug(LD_DIR,
                  "A directory server told us our IP address is %s, but they are just "
                  "reporting their own IP address. Ignoring.",
                  suggestion);
        return;
    }
    if (mox_addr_eq(&last_guessed_ip, &addr))
        return;
    (void)control_event_server_status(LOG_NOTICE, "EXTERNAL_ADDRESS ADDRESS=%s METHOD=DIRSERV",
                                      suggestion);
    log_addr_has_changed(&last_guessed_ip, &addr, d_conn->address);
    /* Stored first: whatever the change sets off must already see the new address. */
    mox_addr_copy(&last_guessed_ip, &addr);
    ip_address_changed(0);
}

/* ---- Tests ---- */

void selftest_set_routerinfo_for_testing(const routerinfo_t *ri)
{
    routerinfo_override = ri;
}

void selftest_reset_for_testing(void)
{
    router_reset_reachability();
    mox_addr_make_unspec(&last_guessed_ip);
    routerinfo_override = nullptr;
}

const mox_addr_t *selftest_get_last_guessed_ip_for_testing(void)
{
    return &last_guessed_ip;
}
