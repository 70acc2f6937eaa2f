/* Address policies: the accept and reject rules of exit, SOCKS, directory, authority and
 * reachability policies, the one shared copy of every distinct rule, matching addresses and
 * ports against lists, the short policies (port summaries) of consensus entries,
 * microdescriptors and descriptors, the relay's own exit policy and its summary, and the
 * reachable-address rules a client obeys. One rule's text is read in policy_parse.h. */
#ifndef MOX_OR_NODELIST_POLICIES_H
#define MOX_OR_NODELIST_POLICIES_H

#include <cstdint>

#include "common/address.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "or/or.h"

struct config_line_t;
struct control_connection_t;
struct node_t;

/* The answer of matching an address and port against a policy. The two "probably" answers come
 * when the address or the port is unknown, or only a port summary is known. */
enum addr_policy_result_t {
    ADDR_POLICY_ACCEPTED = 0,
    ADDR_POLICY_REJECTED = -1,
    ADDR_POLICY_PROBABLY_ACCEPTED = 1,
    ADDR_POLICY_PROBABLY_REJECTED = 2,
};

/* The exit policy a relay gets when it configures none. */
#define DEFAULT_EXIT_POLICY                                                                        \
    "reject *:25,reject *:119,reject *:135-139,reject *:445,reject *:563,reject *:1214,"           \
    "reject *:4661-4666,reject *:6346-6429,reject *:6699,reject *:6881-6999,accept *:*"

/* ---- Shared rules ---- */

/* Orders two rules by action, private bit, address (family first), mask bits and ports; 0 when
 * they are the same rule. */
int cmp_single_addr_policy(const addr_policy_t *a, const addr_policy_t *b);
/* Compares two lists rule by rule; null equals an empty list and a prefix sorts first. */
int cmp_addr_policies(const smartlist_t *a, const smartlist_t *b);
/* Whether b can never match anything a does not: same family, b's network inside a's, b's ports
 * inside a's. */
int addr_policy_covers(const addr_policy_t *a, const addr_policy_t *b);
/* The shared copy of a rule equal to e, with one more reference (e itself, unchanged, when it is
 * a shared copy already); e stays the caller's. Release the result with addr_policy_free. */
addr_policy_t *addr_policy_get_canonical_entry(addr_policy_t *e);
/* Drops one reference; the last one removes the rule from the shared map and frees it. Null is a
 * no-op. */
void addr_policy_free_(addr_policy_t *p);
#define addr_policy_free(p)                                                                        \
    do {                                                                                           \
        addr_policy_free_(p);                                                                      \
        (p) = nullptr;                                                                             \
    } while (0)
/* addr_policy_free on every rule of the list, then the list; null is a no-op. */
void addr_policy_list_free_(smartlist_t *lst);
#define addr_policy_list_free(lst)                                                                 \
    do {                                                                                           \
        addr_policy_list_free_(lst);                                                               \
        (lst) = nullptr;                                                                           \
    } while (0)

/* ---- Reading option text ---- */

/* Appends the rules of every line of cfg (comma-separated) to *dest, creating it if needed,
 * with "private" and both-family rules expanded. assume_action is the action of texts that give
 * only an address, or -1 when the text must say. 0; -1 with *dest unchanged when a rule is
 * malformed. */
MOX_MUST_CHECK int parse_addr_policy(const config_line_t *cfg, smartlist_t **dest,
                                     int assume_action);
/* Replaces every "private" rule of *policy by one rule per private network, in table order,
 * with the rule's action and ports. */
void policy_expand_private(smartlist_t **policy);
/* Replaces every rule covering both families by an IPv4 and then an IPv6 rule. */
void policy_expand_unspec(smartlist_t **policy);
/* Installs the SOCKS, directory, authority and reachable-address policies of options. 0, or -1
 * when one failed (that list stays empty). */
MOX_MUST_CHECK int policies_parse_from_options(const or_options_t *options);

/* ---- Matching ---- */

/* The first rule of policy (null accepts everything) that matches addr and port decides; addr
 * may be null or the null address and port may be 0 for unknown, which give the "probably"
 * answers. */
addr_policy_result_t compare_mox_addr_to_addr_policy(const mox_addr_t *addr, uint16_t port,
                                                     const smartlist_t *policy);
/* Accepted or probably accepted. */
int addr_policy_permits_mox_addr(const mox_addr_t *addr, uint16_t port, const smartlist_t *policy);
/* The same for an IPv4 address in host order. */
int addr_policy_permits_address(uint32_t ipv4h_addr, uint16_t port, const smartlist_t *policy);
/* Whether SocksPolicy (DirPolicy) admits a client from addr. */
int socks_policy_permits_address(const mox_addr_t *addr);
int dir_policy_permits_address(const mox_addr_t *addr);
/* An authority's verdicts on a relay at an IPv4 address (host order) and OR port: admitted (not
 * in AuthDirReject or AuthDirRejectCCs), valid (AuthDirInvalid, AuthDirInvalidCCs), a bad exit
 * (AuthDirBadExit, AuthDirBadExitCCs). */
int authdir_policy_permits_address(uint32_t ipv4h_addr, uint16_t port);
int authdir_policy_valid_address(uint32_t ipv4h_addr, uint16_t port);
int authdir_policy_badexit_address(uint32_t ipv4h_addr, uint16_t port);

/* ---- Classification and text ---- */

/* True when the list (null or empty included) rejects every address of family on every port
 * before accepting any. */
int policy_is_reject_star(const smartlist_t *policy, sa_family_t family);
/* Writes one rule ("reject 1.2.3.0/24:80"); in descriptor form IPv6 rules say accept6/reject6
 * and every wildcard is "*". The length written, or -1 when buflen is too small. */
MOX_MUST_CHECK int policy_write_item(char *buf, size_t buflen, const addr_policy_t *rule,
                                     int format_for_desc);
/* The rules in descriptor form, one per line, leaving out IPv4 or IPv6 rules unless asked. Caller
 * frees; null (logged) when a rule does not fit its line. */
char *policy_dump_to_string(const smartlist_t *policy_list, int include_ipv4, int include_ipv6);
/* The descriptor's exit-policy lines as its descriptor carries them, with the IPv4 rules, the
 * IPv6 rules or both; "reject *:*" for a policy that rejects everything. Caller frees; null when
 * a rule does not fit its line. */
char *router_dump_exit_policy_to_string(const routerinfo_t *router, int include_ipv4,
                                        int include_ipv6);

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
/* The longest summary text, keyword included. */
constexpr size_t MAX_EXITPOLICY_SUMMARY_LEN = 1000;
/* The summary of text ("accept 80,443,1000-2000"). Caller frees with short_policy_free; null
 * (logged) when it does not parse. */
short_policy_t *parse_short_policy(const char *summary);
/* The text form of a summary. Caller frees. */
char *write_short_policy(const short_policy_t *policy);
/* Null is a no-op. */
void short_policy_free_(short_policy_t *policy);
#define short_policy_free(p)                                                                       \
    do {                                                                                           \
        short_policy_free_(p);                                                                     \
        (p) = nullptr;                                                                             \
    } while (0)
/* True exactly for a reject list of the one range 1-65535. */
int short_policy_is_reject_star(const short_policy_t *policy);
/* What a summary says of a port (not 0) at addr (may be null): never ADDR_POLICY_ACCEPTED, since
 * a summary does not know the rules for particular addresses. */
addr_policy_result_t compare_mox_addr_to_short_policy(const mox_addr_t *addr, uint16_t port,
                                                      const short_policy_t *policy);
/* What the best document the node has says of addr (may be null) and port. */
addr_policy_result_t compare_mox_addr_to_node_policy(const mox_addr_t *addr, uint16_t port,
                                                     const node_t *node);

/* ---- Exit policies ---- */

/* Flags of policies_parse_exit_policy. */
#define EXIT_PARSE_IPV6_ENABLED 1
#define EXIT_PARSE_REJECT_PRIVATE 2
#define EXIT_PARSE_ADD_DEFAULT 4

/* Appends "reject *4:*" and "reject *6:*" to *dest, creating it if needed. */
void policies_exit_policy_append_reject_star(smartlist_t **dest);
/* The relay's exit policy from options, with local_address (IPv4, host order; 0 for none) and
 * ipv6_local_address (may be null) rejected as the options ask, appended to *result (created
 * when null). The caller frees *result with addr_policy_list_free, also after a failure. 0, or
 * -1 when ExitPolicy is malformed. */
MOX_MUST_CHECK int policies_parse_exit_policy_from_options(const or_options_t *or_options,
                                                           uint32_t local_address,
                                                           const mox_addr_t *ipv6_local_address,
                                                           smartlist_t **result);
/* Builds an exit policy from cfg into *dest with the EXIT_PARSE_* flags; configured_addresses
 * (mox_addr_t *, may be null) are rejected when private addresses are. 0 or -1. */
MOX_MUST_CHECK int policies_parse_exit_policy(const config_line_t *cfg, smartlist_t **dest,
                                              int flags, const smartlist_t *configured_addresses);
/* Appends rejections of the configured addresses, and as asked of the addresses of the
 * configured ports and of the machine's interfaces, leaving out private, null and multicast
 * addresses and IPv6 ones unless ipv6_exit; then removes redundant rules. */
void policies_parse_exit_policy_reject_private(smartlist_t **dest, int ipv6_exit,
                                               const smartlist_t *configured_addresses,
                                               int reject_interface_addresses,
                                               int reject_configured_port_addresses);
/* Appends "reject addr:*" (its full mask) to *dest, creating it if needed. */
void addr_policy_append_reject_addr(smartlist_t **dest, const mox_addr_t *addr);
/* The same unless addr is null, internal or multicast, or is IPv4 without ipv4_rules or IPv6
 * without ipv6_rules. */
void addr_policy_append_reject_addr_filter(smartlist_t **dest, const mox_addr_t *addr,
                                           int ipv4_rules, int ipv6_rules);
/* The two above for every mox_addr_t * of addrs, in order. */
void addr_policy_append_reject_addr_list(smartlist_t **dest, const smartlist_t *addrs);
void addr_policy_append_reject_addr_list_filter(smartlist_t **dest, const smartlist_t *addrs,
                                                int ipv4_rules, int ipv6_rules);
/* Removes, keeping order, the rules of list that can never decide anything. */
void exit_policy_remove_redundancies(smartlist_t *list);
/* Marks the node as rejecting all exit traffic, whatever its policy says. */
void policies_set_node_exitpolicy_to_reject_all(node_t *node);
/* Whether the policy accepts at least two of the ports 80, 443 and 6667 for some whole public
 * /8 network. */
int exit_policy_is_general_exit(const smartlist_t *policy);
/* The port summary of the family's rules (a short policy's text, at most 1000 characters).
 * Caller frees. */
char *policy_summarize(const smartlist_t *policy, sa_family_t family);
/* Checks every address-policy option. 0, or -1 with *msg set (caller frees). */
MOX_MUST_CHECK int validate_addr_policies(const or_options_t *options, char **msg);
/* The GETINFO answers under "exit-policy/". 0 with *answer set (caller frees), or left null for
 * a question it does not know; -1 with *errmsg set (static) when it cannot answer. */
int getinfo_helper_policies(control_connection_t *conn, const char *question, char **answer,
                            const char **errmsg);

/* ---- Reachable addresses ---- */

/* The address families that the options allow are in config/reachable_addr.h. */

/* Which port and reachable-address list a connection uses. */
enum firewall_connection_t {
    FIREWALL_OR_CONNECTION = 0,
    FIREWALL_DIR_CONNECTION = 1,
};

/* Whether OR (directory) connections are restricted at all. */
int firewall_is_fascist_or(void);
int firewall_is_fascist_dir(void);
/* Whether a connection to addr and port is allowed by the options and by policy (null allows
 * every address); with pref_only only the preferred family (IPv6 when pref_ipv6) may be used. */
int fascist_firewall_allows_address(const mox_addr_t *addr, uint16_t port,
                                    const smartlist_t *firewall_policy, int pref_only,
                                    int pref_ipv6);
/* The same with the list of the connection kind. */
int fascist_firewall_allows_address_addr(const mox_addr_t *addr, uint16_t port,
                                         firewall_connection_t fw_connection, int pref_only,
                                         int pref_ipv6);
/* Whether some address of the consensus entry (directory server, node) can be reached for the
 * connection kind. Null gives 0. */
int fascist_firewall_allows_rs(const routerstatus_t *rs, firewall_connection_t fw_connection,
                               int pref_only);
int fascist_firewall_allows_dir_server(const dir_server_t *ds, firewall_connection_t fw_connection,
                                       int pref_only);
int fascist_firewall_allows_node(const node_t *node, firewall_connection_t fw_connection,
                                 int pref_only);
/* Chooses which of the node's (entry's, server's) addresses to connect to for the connection
 * kind: 1 with *ap_out set, or 0 with *ap_out untouched when none is allowed. */
int fascist_firewall_choose_address_node(const node_t *node, firewall_connection_t fw_connection,
                                         int pref_only, mox_addr_port_t *ap_out);
int fascist_firewall_choose_address_rs(const routerstatus_t *rs,
                                       firewall_connection_t fw_connection, int pref_only,
                                       mox_addr_port_t *ap_out);
int fascist_firewall_choose_address_dir_server(const dir_server_t *ds,
                                               firewall_connection_t fw_connection, int pref_only,
                                               mox_addr_port_t *ap_out);

/* Frees every installed policy; the shared map should then be empty. */
void policies_free_all(void);

#ifdef POLICIES_PRIVATE
/* The number of shared rules in the map. */
unsigned policies_n_canonical(void);
/* Borrowed; valid until the next options are applied. */
const smartlist_t *policies_get_reachable_or_addr_policy(void);
const smartlist_t *policies_get_reachable_dir_addr_policy(void);
/* Forgets that the exit-relay warning was given. */
void policies_reset_warnings_for_testing(void);
#endif

#endif
