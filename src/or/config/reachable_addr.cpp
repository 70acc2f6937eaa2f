#include "or/config/reachable_addr.h"

#include "or/config/or_options_st.h"
#include "or/config/roles.h"

int fascist_firewall_use_ipv6(const or_options_t *options)
{
    return options->ClientUseIPv6 == 1 || options->UseBridges == 1 || options->ClientUseIPv4 == 0;
}

/* The preference for IPv6 before the connection kind is known: 1 or 0, or -1 when the option of
 * the connection kind decides. */
static int fascist_firewall_prefer_ipv6_impl(const or_options_t *options)
{
    if (server_mode(options))
        return 0;
    if (options->ClientUseIPv6 == 1 || options->UseBridges == 1)
        return options->ClientUseIPv4 == 0 ? 1 : -1;
    return options->ClientUseIPv4 == 0 ? 1 : 0;
}

int fascist_firewall_prefer_ipv6_orport(const or_options_t *options)
{
    const int pref = fascist_firewall_prefer_ipv6_impl(options);
    return pref >= 0 ? pref : options->ClientPreferIPv6ORPort == 1;
}

int fascist_firewall_prefer_ipv6_dirport(const or_options_t *options)
{
    const int pref = fascist_firewall_prefer_ipv6_impl(options);
    return pref >= 0 ? pref : options->ClientPreferIPv6DirPort == 1;
}
