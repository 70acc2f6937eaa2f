/* Which address families a client reaches relays over, as its options say (ClientUseIPv4,
 * ClientUseIPv6, the IPv6 preferences, bridges). These read only the options, so the option
 * checks and the outgoing connections ask them without the policies; the reachable-address
 * policies themselves are in nodelist/policies.h. */
#ifndef MOX_OR_CONFIG_REACHABLE_ADDR_H
#define MOX_OR_CONFIG_REACHABLE_ADDR_H

struct or_options_t;

/* ClientUseIPv6, UseBridges, or not ClientUseIPv4. */
int fascist_firewall_use_ipv6(const or_options_t *options);
/* Whether OR (directory) connections should prefer IPv6 when nothing node-specific decides. */
int fascist_firewall_prefer_ipv6_orport(const or_options_t *options);
int fascist_firewall_prefer_ipv6_dirport(const or_options_t *options);

#endif
