/* The node list: one record per relay identity known from the consensus or from a descriptor,
 * joining its descriptor, its consensus entry and its microdescriptor; the accessors that
 * decide which document wins for each fact; families; and marking relays up or down. */
#ifndef MOX_OR_NODELIST_NODELIST_H
#define MOX_OR_NODELIST_NODELIST_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/ht.h"
#include "common/util.h"
#include "or/or.h"
#include "or/history/geoip.h"

struct smartlist_t;

/* One relay as known to this process. The node list owns the record; the three documents
 * belong to the router list, the consensus and the microdescriptor cache. */
struct node_t {
    HT_ENTRY(node_t) ht_ent; /* link of the identity map */
    int nodelist_idx;        /* position in the node list's array; -1 in none */
    char identity[DIGEST_LEN];
    microdesc_t *md;    /* counted in md->held_by_nodes while set; may be null */
    routerinfo_t *ri;   /* borrowed from the router list; may be null */
    routerstatus_t *rs; /* borrowed from the current consensus; may be null */
    unsigned int is_running : 1;
    unsigned int is_valid : 1;
    unsigned int is_fast : 1;
    unsigned int is_stable : 1;
    unsigned int is_possible_guard : 1;
    unsigned int is_exit : 1;
    unsigned int is_bad_exit : 1;
    unsigned int is_hs_dir : 1;
    /* A warning about looking this relay up by an unregistered nickname was given. */
    unsigned int name_lookup_warned : 1;
    /* The relay answered that it rejects all exit traffic, whatever its policy says. */
    unsigned int rejects_all : 1;
    /* The relay is one of this client's entry guards. */
    unsigned int using_as_guard : 1;
    /* OR connections to this relay go to its IPv6 address. */
    unsigned int ipv6_preferred : 1;
    country_t country;
    time_t last_reachable;  /* the authority last reached it over IPv4 */
    time_t last_reachable6; /* ... over IPv6 */
};

/* ---- Creation, joining and removal ---- */

/* A node, its documents or its flags changed: copies kept of what nodes say (the weighted
 * choice's) must be made again. Every change to a node_t goes with a call. */
void nodelist_note_changed(void);
/* How many changes have been noted; compared, never interpreted. */
uint64_t nodelist_get_change_count(void);

/* The node of an identity, made when missing. Borrowed; valid until the node is dropped. */
node_t *node_get_or_create(const char *identity_digest);
/* ri became the current descriptor of its identity; *ri_old_out (when given) gets the one the
 * node held before, or null. The node. */
node_t *nodelist_set_routerinfo(routerinfo_t *ri, routerinfo_t **ri_old_out);
/* ri leaves the router list; a node left with no document goes. */
void nodelist_remove_routerinfo(routerinfo_t *ri);
/* md arrived: the node whose entry of the microdescriptor consensus names it takes it. The
 * node, or null. */
node_t *nodelist_add_microdesc(microdesc_t *md);
/* The node of identity drops md if it holds it. The node, or null. */
node_t *nodelist_remove_microdesc(const char *identity_digest, microdesc_t *md);
/* A new list of the nodes whose microdescriptor is md. Caller frees the list. */
smartlist_t *nodelist_find_nodes_with_microdesc(const microdesc_t *md);
/* Joins a consensus that became current into the node list. */
void nodelist_set_consensus(networkstatus_t *ns);
/* Drops microdescriptors of nodes without an entry and nodes without documents. */
void nodelist_purge(void);
/* Frees every node at shutdown. */
void nodelist_free_all(void);
/* Every node, in no particular order. Borrowed; valid until the node list changes. */
smartlist_t *nodelist_get_list(void);
/* Looks every node's country up again. */
void nodelist_refresh_countries(void);
/* The first broken invariant of the node list as a static text, or null when it is sound. */
const char *nodelist_check_invariants(void);
/* Checks the invariants; a broken one ends the process. */
void nodelist_assert_ok(void);

/* ---- Lookups ---- */

/* The node of a 20-byte identity, or null. Borrowed; valid until the node list changes. */
node_t *node_get_mutable_by_id(const char *identity_digest);
const node_t *node_get_by_id(const char *identity_digest);
/* The node named by "$" HEX40 [("="|"~") NICKNAME], or null. Borrowed; as above. */
const node_t *node_get_by_hex_id(const char *hex_id);
/* The node of a nickname or hex identity, or null. Borrowed; as above. */
const node_t *node_get_by_nickname(const char *nickname, int warn_if_unnamed);
/* The first running node at that dotted IPv4 address whose exit policy surely accepts the port
 * and that is not excluded as an exit, or null. Borrowed; as above. */
const node_t *router_find_exact_exit_enclave(const char *address, uint16_t port);
/* True unless some running (and, with need_uptime, stable) node accepts or probably accepts. */
int router_exit_policy_all_nodes_reject(const mox_addr_t *addr, uint16_t port, int need_uptime);

/* ---- Accessors ---- */

/* The consensus entry's nickname, else the descriptor's, else null. Borrowed. */
const char *node_get_nickname(const node_t *node);
int node_is_named(const node_t *node);
int node_nickname_matches(const node_t *node, const char *nickname);
/* "$" HEX40 ["=" or "~" NICKNAME] into verbose_name_out (MAX_VERBOSE_NICKNAME_LEN + 1 bytes). */
void node_get_verbose_nickname(const node_t *node, char *verbose_name_out);
void node_get_verbose_nickname_by_id(const char *id_digest, char *verbose_name_out);
int node_get_purpose(const node_t *node);
int node_is_dir(const node_t *node);
/* A descriptor, or a consensus entry with its microdescriptor. */
int node_has_descriptor(const node_t *node);
/* Borrowed from the descriptor; null without one. */
const char *node_get_platform(const node_t *node);
time_t node_get_published_on(const node_t *node);
long node_get_declared_uptime(const node_t *node);
/* The descriptor's family, else the microdescriptor's, else null. Borrowed. */
const smartlist_t *node_get_declared_family(const node_t *node);
int node_allows_single_hop_exits(const node_t *node);
int node_is_me(const node_t *node);
int node_exit_policy_rejects_all(const node_t *node);
int node_exit_policy_is_exact(const node_t *node, sa_family_t family);
int node_has_curve25519_onion_key(const node_t *node);
int node_is_unreliable(const node_t *node, int need_uptime, int need_capacity, int need_guard);
/* The primary IPv4 address in host order, or 0. */
uint32_t node_get_prim_addr_ipv4h(const node_t *node);
/* The primary IPv4 address as dotted text into buf (len bytes); empty without one. */
void node_get_address_string(const node_t *node, char *buf, size_t len);
/* The address of node_get_prim_orport; the null IPv4 address without one. */
void node_get_addr(const node_t *node, mox_addr_t *addr_out);
int node_has_ipv6_addr(const node_t *node);
/* A new list of owned mox_addr_port_t: the IPv4 OR address, then the IPv6 one, when valid.
 * Caller frees the list and its items. */
smartlist_t *node_get_all_orports(const node_t *node);
/* A new list of owned mox_addr_port_t: the descriptor's usable IPv4 OR address, then its IPv6
 * one, by the node list's rules. Caller frees the list and its items. */
smartlist_t *router_get_all_orports(const routerinfo_t *ri);
void node_set_country(node_t *node);

/* The node's primary IPv4 OR address and port (descriptor, else consensus entry). 0, or -1 with
 * *ap_out untouched when neither has a valid one. The node needs a descriptor or an entry. */
int node_get_prim_orport(const node_t *node, mox_addr_port_t *ap_out);
/* The same with the directory port. */
int node_get_prim_dirport(const node_t *node, mox_addr_port_t *ap_out);
/* The node's IPv6 OR address and port (descriptor, consensus entry, microdescriptor); the null
 * IPv6 address and port 0 when none is valid. */
void node_get_pref_ipv6_orport(const node_t *node, mox_addr_port_t *ap_out);
/* The node's IPv6 address with its directory port (descriptor, consensus entry); the null IPv6
 * address and port 0 when none is valid. */
void node_get_pref_ipv6_dirport(const node_t *node, mox_addr_port_t *ap_out);
/* The preferred address and port of each kind; the IPv4 getter's failure leaves *ap_out as it
 * was. */
void node_get_pref_orport(const node_t *node, mox_addr_port_t *ap_out);
void node_get_pref_dirport(const node_t *node, mox_addr_port_t *ap_out);
/* Whether the IPv6 getters above give a valid address and port. */
int node_has_ipv6_orport(const node_t *node);
int node_has_ipv6_dirport(const node_t *node);
/* Whether OR (directory) connections to the node should use its IPv6 address. */
int node_ipv6_or_preferred(const node_t *node);
int node_ipv6_dir_preferred(const node_t *node);

/* ---- Families and status ---- */

/* Whether the two relays must not share a circuit. */
int nodes_in_same_family(const node_t *node1, const node_t *node2);
/* Appends node and every node of its family (borrowed; duplicates kept) to sl. */
void nodelist_add_node_and_family(smartlist_t *sl, const node_t *node);
/* Marks the relay (and directory servers) of that identity up (1) or down (0). */
void router_set_status(const char *digest, int up);

#endif
