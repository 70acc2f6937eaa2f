#include "or/nodelist/nodelist.h"

#include "common/smartlist.h"
#include "or/config/config.h"
#include "or/nodelist/policies.h"

static int need_to_update_have_min_dir_info = 1;
/* interim: the node list is never filled until the consensus and the router list are built. */
static smartlist_t *the_nodes = nullptr;

/* interim: no node is known until the consensus and the router list are built. */
const node_t *node_get_by_id(const char *identity_digest)
{
    (void)identity_digest;
    return nullptr;
}

/* interim: no node is known until the consensus and the router list are built. */
const node_t *node_get_by_nickname(const char *nickname, int warn_if_unnamed)
{
    (void)nickname;
    (void)warn_if_unnamed;
    return nullptr;
}

/* interim: always the empty list, for the reason above. */
smartlist_t *nodelist_get_list(void)
{
    if (!the_nodes)
        the_nodes = smartlist_new();
    return the_nodes;
}

/* ---- Addresses ---- */

/* Whether an IPv4 address (host order) and a port can be connected to. */
static bool ipv4_usable(uint32_t ipv4h, uint16_t port)
{
    return mox_addr_is_valid_ipv4n(htonl(ipv4h), 0) && mox_port_is_valid(port, 0);
}

/* Whether an IPv6 address and a port can be connected to. */
static bool ipv6_usable(const mox_addr_t *addr, uint16_t port)
{
    return mox_addr_is_valid(addr, 0) && mox_port_is_valid(port, 0);
}

/* The first of the descriptor's and the consensus entry's IPv4 addresses that is usable with
 * the port picked by `dir`. */
static int node_get_prim_port(const node_t *node, bool dir, mox_addr_port_t *ap_out)
{
    mox_assert(node->ri || node->rs);
    mox_assert(ap_out);
    if (node->ri && ipv4_usable(node->ri->addr, dir ? node->ri->dir_port : node->ri->or_port)) {
        mox_addr_from_ipv4h(&ap_out->addr, node->ri->addr);
        ap_out->port = dir ? node->ri->dir_port : node->ri->or_port;
        return 0;
    }
    if (node->rs && ipv4_usable(node->rs->addr, dir ? node->rs->dir_port : node->rs->or_port)) {
        mox_addr_from_ipv4h(&ap_out->addr, node->rs->addr);
        ap_out->port = dir ? node->rs->dir_port : node->rs->or_port;
        return 0;
    }
    return -1;
}

int node_get_prim_orport(const node_t *node, mox_addr_port_t *ap_out)
{
    return node_get_prim_port(node, false, ap_out);
}

int node_get_prim_dirport(const node_t *node, mox_addr_port_t *ap_out)
{
    return node_get_prim_port(node, true, ap_out);
}

void node_get_pref_ipv6_orport(const node_t *node, mox_addr_port_t *ap_out)
{
    mox_assert(node->ri || node->rs);
    mox_assert(ap_out);
    const mox_addr_t *addr = nullptr;
    uint16_t port = 0;
    if (node->ri && ipv6_usable(&node->ri->ipv6_addr, node->ri->ipv6_orport)) {
        addr = &node->ri->ipv6_addr;
        port = node->ri->ipv6_orport;
    } else if (node->rs && ipv6_usable(&node->rs->ipv6_addr, node->rs->ipv6_orport)) {
        addr = &node->rs->ipv6_addr;
        port = node->rs->ipv6_orport;
    } else if (node->md && ipv6_usable(&node->md->ipv6_addr, node->md->ipv6_orport)) {
        addr = &node->md->ipv6_addr;
        port = node->md->ipv6_orport;
    }
    if (addr) {
        mox_addr_copy(&ap_out->addr, addr);
        ap_out->port = port;
    } else {
        mox_addr_make_null(&ap_out->addr, AF_INET6);
        ap_out->port = 0;
    }
}

void node_get_pref_ipv6_dirport(const node_t *node, mox_addr_port_t *ap_out)
{
    mox_assert(node->ri || node->rs);
    mox_assert(ap_out);
    if (node->ri && ipv6_usable(&node->ri->ipv6_addr, node->ri->dir_port)) {
        mox_addr_copy(&ap_out->addr, &node->ri->ipv6_addr);
        ap_out->port = node->ri->dir_port;
    } else if (node->rs && ipv6_usable(&node->rs->ipv6_addr, node->rs->dir_port)) {
        mox_addr_copy(&ap_out->addr, &node->rs->ipv6_addr);
        ap_out->port = node->rs->dir_port;
    } else {
        mox_addr_make_null(&ap_out->addr, AF_INET6);
        ap_out->port = 0;
    }
}

int node_has_ipv6_orport(const node_t *node)
{
    mox_addr_port_t ap;
    node_get_pref_ipv6_orport(node, &ap);
    return ipv6_usable(&ap.addr, ap.port);
}

int node_has_ipv6_dirport(const node_t *node)
{
    mox_addr_port_t ap;
    node_get_pref_ipv6_dirport(node, &ap);
    return ipv6_usable(&ap.addr, ap.port);
}

int node_ipv6_or_preferred(const node_t *node)
{
    mox_assert(node->ri || node->rs);
    if (!fascist_firewall_use_ipv6(get_options()))
        return 0;
    mox_addr_port_t ap;
    if (node->ipv6_preferred || node_get_prim_orport(node, &ap) < 0)
        return node_has_ipv6_orport(node);
    return 0;
}

int node_ipv6_dir_preferred(const node_t *node)
{
    mox_assert(node->ri || node->rs);
    const or_options_t *options = get_options();
    if (!fascist_firewall_use_ipv6(options))
        return 0;
    mox_addr_port_t ap;
    if (node_get_prim_dirport(node, &ap) < 0)
        return node_has_ipv6_dirport(node);
    if (fascist_firewall_prefer_ipv6_dirport(options))
        return node_has_ipv6_dirport(node);
    return 0;
}

/* ---- Sufficiency ---- */

/* interim: without a consensus there is never enough directory information. */
int router_have_minimum_dir_info(void)
{
    return 0;
}

/* interim: only notes the change; nothing re-evaluates it yet. */
void router_dir_info_changed(void)
{
    need_to_update_have_min_dir_info = 1;
}

/* interim: nothing is downloaded yet, so everything is missing. */
const char *get_dir_info_status_string(void)
{
    return "We have no usable consensus.";
}

void nodelist_free_all(void)
{
    smartlist_free(the_nodes);
    the_nodes = nullptr;
    need_to_update_have_min_dir_info = 1;
}

/* interim: no node is known yet, so there is no status to set. */
void router_set_status(const char *digest, int up)
{
    (void)digest;
    (void)up;
}

/* interim: families are not parsed yet; no two relays share one. */
int nodes_in_same_family(const node_t *node1, const node_t *node2)
{
    (void)node1;
    (void)node2;
    return 0;
}
