/*
 * Answers role questions by combining option flags, with some tests built on others: the
 * public-relay and directory-server answers go through server_mode, the v3 and bridge authority
 * ones through authdir_mode. Nothing is cached, so a changed record changes the next answer.
 * proxy_mode instead scans the configured port list, so its answer follows that list and not its
 * argument.
 */
#include "or/config/roles.h"

#include "common/smartlist.h"
#include "or/config/config_ports.h"
#include "or/config/or_options_st.h"
#include "or/config/port_cfg_st.h"

#include "or/or.h"

int server_mode(const or_options_t *options)
{
    if (options->ClientOnly)
        return 0;
    return (options->ORPort_set || options->ORListenAddress) ? 1 : 0;
}

int public_server_mode(const or_options_t *options)
{
    if (!server_mode(options))
        return 0;
    return !options->BridgeRelay;
}

/* The configured ports, not the options' *_set bits, answer: they are what the listeners were
 * opened from, so the answer matches the sockets this process really serves. */
int proxy_mode(const or_options_t *options)
{
    (void)options;
    for (const port_cfg_t *port : smartlist_items<const port_cfg_t>(get_configured_ports())) {
        switch (port->type) {
        case CONN_TYPE_AP_LISTENER:
        case CONN_TYPE_AP_TRANS_LISTENER:
        case CONN_TYPE_AP_NATD_LISTENER:
        case CONN_TYPE_AP_DNS_LISTENER:
            return 1;
        default:
            break;
        }
    }
    return 0;
}

int dir_server_mode(const or_options_t *options)
{
    if (!options->DirCache)
        return 0;
    // A configured DirPort settles the matter before the relay and bandwidth tests, so even a slow
    // or ClientOnly process counts.
    if (options->DirPort_set)
        return 1;
    if (options->ClientOnly || !server_mode(options))
        return 0;
    if (options->BandwidthRate < MIN_BW_TO_ADVERTISE_DIRSERVER)
        return 0;
    // A relay rate of zero is exempt from the minimum; otherwise both rates must reach it, so
    // 100000 with a relay rate of 40000 gives 0.
    if (options->RelayBandwidthRate != 0 &&
        options->RelayBandwidthRate < MIN_BW_TO_ADVERTISE_DIRSERVER)
        return 0;
    return 1;
}

int authdir_mode(const or_options_t *options)
{
    return options->AuthoritativeDir != 0;
}

int authdir_mode_v3(const or_options_t *options)
{
    return authdir_mode(options) && options->V3AuthoritativeDir != 0;
}

int authdir_mode_any_main(const or_options_t *options)
{
    // AuthoritativeDir is not consulted here, unlike in authdir_mode_v3, so the two can differ for
    // the same options.
    return options->V3AuthoritativeDir != 0;
}

int authdir_mode_any_nonhidserv(const or_options_t *options)
{
    return options->BridgeAuthoritativeDir || options->V3AuthoritativeDir;
}

int authdir_mode_handles_descs(const or_options_t *options, int purpose)
{
    if (purpose < 0)
        return authdir_mode_any_nonhidserv(options);
    if (purpose == ROUTER_PURPOSE_GENERAL)
        return options->V3AuthoritativeDir != 0;
    if (purpose == ROUTER_PURPOSE_BRIDGE)
        return options->BridgeAuthoritativeDir != 0;
    // No authority role accepts a purpose other than general or bridge.
    return 0;
}

int authdir_mode_publishes_statuses(const or_options_t *options)
{
    // The bridge authority role takes precedence: with V3AuthoritativeDir also set, the answer is
    // still 0.
    if (authdir_mode_bridge(options))
        return 0;
    return authdir_mode_any_nonhidserv(options);
}

int authdir_mode_tests_reachability(const or_options_t *options)
{
    return authdir_mode_any_nonhidserv(options);
}

int authdir_mode_bridge(const or_options_t *options)
{
    return authdir_mode(options) && options->BridgeAuthoritativeDir != 0;
}

int should_record_bridge_info(const or_options_t *options)
{
    return options->BridgeRelay && options->BridgeRecordUsageByCountry;
}
