/* The node list: one record per relay known from the consensus or from descriptors. */
#ifndef MOX_OR_NODELIST_NODELIST_H
#define MOX_OR_NODELIST_NODELIST_H

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

/* One relay as known to this process.
 * interim: only the members the policy, reachability and router-set code read; the node list
 * adds the consensus flags, its map link and its index. */
struct node_t {
    char identity[DIGEST_LEN];
    microdesc_t *md;    /* borrowed from the microdescriptor cache; may be null */
    routerinfo_t *ri;   /* borrowed from the router list; may be null */
    routerstatus_t *rs; /* borrowed from the current consensus; may be null */
    unsigned int is_running : 1;
    /* The relay answered that it rejects all exit traffic, whatever its policy says. */
    unsigned int rejects_all : 1;
    /* OR connections to this relay go to its IPv6 address. */
    unsigned int ipv6_preferred : 1;
    int country; /* GeoIP country number, -1 unknown */
};

/* The node with that 20-byte identity, or null. Borrowed; valid until the node list changes. */
const node_t *node_get_by_id(const char *identity_digest);
/* The node with that nickname or "$hex" identity, or null. Borrowed; as node_get_by_id. */
const node_t *node_get_by_nickname(const char *nickname, int warn_if_unnamed);
/* Every node, in no particular order. Borrowed; valid until the node list changes. */
smartlist_t *nodelist_get_list(void);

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
/* Whether the IPv6 getters above give a valid address and port. */
int node_has_ipv6_orport(const node_t *node);
int node_has_ipv6_dirport(const node_t *node);
/* Whether OR (directory) connections to the node should use its IPv6 address. */
int node_ipv6_or_preferred(const node_t *node);
int node_ipv6_dir_preferred(const node_t *node);

/* Whether enough directory information is present to build circuits. */
int router_have_minimum_dir_info(void);
/* Notes that directory information must be checked again. */
void router_dir_info_changed(void);
/* What directory information is still missing. Borrowed; static text. */
const char *get_dir_info_status_string(void);
/* Marks the relay with that identity up (1) or down (0). */
void router_set_status(const char *digest, int up);
/* Whether the two relays declare each other as family. */
int nodes_in_same_family(const node_t *node1, const node_t *node2);
void nodelist_free_all(void);

#endif
