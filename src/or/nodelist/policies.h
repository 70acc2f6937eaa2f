/* Address policies: the accept and reject rules of exit, SOCKS, directory and reachability
 * policies, the shared copies of rules, and the short policies (port summaries) of consensus
 * entries, microdescriptors and descriptors. One rule's text is read in policy_parse.h. */
#ifndef MOX_OR_NODELIST_POLICIES_H
#define MOX_OR_NODELIST_POLICIES_H

#include <cstdint>

#include "common/address.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/or.h"

/* Releases a rule; null is a no-op. */
void addr_policy_free_(addr_policy_t *p);
#define addr_policy_free(p)                                                                        \
    do {                                                                                           \
        addr_policy_free_(p);                                                                      \
        (p) = nullptr;                                                                             \
    } while (0)
/* The shared copy of a rule equal to e (e itself when it is one already), with one more
 * reference; e stays the caller's. Release the result with addr_policy_free. */
addr_policy_t *addr_policy_get_canonical_entry(addr_policy_t *e);
/* addr_policy_free on every rule of the list, then the list; null is a no-op. */
void addr_policy_list_free_(smartlist_t *lst);
#define addr_policy_list_free(lst)                                                                 \
    do {                                                                                           \
        addr_policy_list_free_(lst);                                                               \
        (lst) = nullptr;                                                                           \
    } while (0)
/* Replaces every "private" rule of *policy by one rule per private network, in table order,
 * with the rule's action and ports. */
void policy_expand_private(smartlist_t **policy);
/* True when the list (none or empty included) rejects every address of family (AF_INET or
 * AF_INET6) on every port before accepting any. */
int policy_is_reject_star(const smartlist_t *policy, sa_family_t family);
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

/* ---- Short policies: "accept" or "reject" and a list of port ranges ---- */

struct short_policy_entry_t {
    uint16_t min_port, max_port;
};
/* One allocation holding its entries, in text order. */
struct short_policy_t {
    unsigned int is_accept : 1;
    unsigned int n_entries : 31;
    short_policy_entry_t entries[]; /* NOLINT: flexible array member; n_entries of them */
};
/* The most entries a summary may have. */
constexpr int MAX_EXITPOLICY_SUMMARY_ENTRIES = 1000;
/* The summary of text ("accept 80,443,1000-2000"). Caller frees with short_policy_free; null
 * (logged) when it does not parse. */
short_policy_t *parse_short_policy(const char *summary);
/* Null is a no-op. */
void short_policy_free_(short_policy_t *policy);
#define short_policy_free(p)                                                                       \
    do {                                                                                           \
        short_policy_free_(p);                                                                     \
        (p) = nullptr;                                                                             \
    } while (0)
/* True exactly for a reject list of the one range 1-65535. */
int short_policy_is_reject_star(const short_policy_t *policy);

#endif
