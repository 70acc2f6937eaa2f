/* Address policies: the accept and reject rules of exit, SOCKS, directory and reachability
 * policies, and the rules of one text. */
#ifndef MOX_OR_NODELIST_POLICIES_H
#define MOX_OR_NODELIST_POLICIES_H

#include <cstdint>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

/* Reads one rule ("accept PATTERN", "reject6 PATTERN", or a bare pattern beginning with "*", "["
 * or a digit when assume_action is not negative, which supplies "accept" for ADDR_POLICY_ACCEPT
 * and "reject" otherwise). Caller frees with addr_policy_free; null when the rule is dropped,
 * with *malformed_list 1 when the whole list must be refused and 0 when the rest may be used. */
addr_policy_t *router_parse_addr_policy_item_from_string(const char *s, int assume_action,
                                                         int *malformed_list);
/* Releases a rule; null is a no-op. */
void addr_policy_free_(addr_policy_t *p);
#define addr_policy_free(p)                                                                        \
    do {                                                                                           \
        addr_policy_free_(p);                                                                      \
        (p) = nullptr;                                                                             \
    } while (0)
/* Whether the rule covers addr and port (port 0 matches every port range). */
int addr_policy_rule_matches(const addr_policy_t *rule, const mox_addr_t *addr, uint16_t port);

/* Installs every policy of the options. 0 or -1. */
MOX_MUST_CHECK int policies_parse_from_options(const or_options_t *options);
/* Checks the policies of options without installing them. 0, or -1 with *msg set (caller
 * frees). */
MOX_MUST_CHECK int validate_addr_policies(const or_options_t *options, char **msg);
/* Non-zero when SocksPolicy accepts the peer address. */
int socks_policy_permits_address(const mox_addr_t *addr);
/* Non-zero when DirPolicy accepts the peer address. */
int dir_policy_permits_address(const mox_addr_t *addr);
/* Whether OR connections should go over IPv6 when both families are possible. */
int fascist_firewall_prefer_ipv6_orport(const or_options_t *options);
/* The same for directory connections. */
int fascist_firewall_prefer_ipv6_dirport(const or_options_t *options);
/* ClientUseIPv6, UseBridges, or not ClientUseIPv4. */
int fascist_firewall_use_ipv6(const or_options_t *options);
void policies_free_all(void);

#endif
