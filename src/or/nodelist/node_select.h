/* Choosing relays at random by their bandwidth: the per-relay weights of each position (guard,
 * middle, exit, directory) from the consensus's bandwidth weights, the draw that takes the same
 * time whichever relay it picks, the filters of the general random-node choice, and a
 * descriptor's advertised bandwidth. */
#ifndef MOX_OR_NODELIST_NODE_SELECT_H
#define MOX_OR_NODELIST_NODE_SELECT_H

#include <cstdint>

#include "common/util.h"
#include "or/or.h"

struct node_t;
struct routerset_t;
struct smartlist_t;

/* Which position a relay is weighed for. */
enum bandwidth_weight_rule_t {
    NO_WEIGHTING = 0,
    WEIGHT_FOR_EXIT = 1,
    WEIGHT_FOR_MID = 2,
    WEIGHT_FOR_GUARD = 3,
    WEIGHT_FOR_DIR = 4,
};
/* The name of a bandwidth_weight_rule_t value for logs ("unknown rule" for others). Borrowed;
 * static. */
const char *bandwidth_weight_rule_to_string(int rule);

/* Flags of router_choose_random_node. */
enum router_crn_flags_t : unsigned {
    CRN_NEED_UPTIME = 1u,     /* only stable relays */
    CRN_NEED_CAPACITY = 2u,   /* only fast relays */
    CRN_NEED_GUARD = 4u,      /* only possible guards; weight as guard */
    CRN_ALLOW_INVALID = 8u,   /* relays without the Valid flag are allowed */
    CRN_WEIGHT_AS_EXIT = 32u, /* weight as exit (not with CRN_NEED_GUARD) */
    CRN_NEED_DESC = 64u,      /* only relays with a descriptor or a microdescriptor */
    CRN_PREF_ADDR = 128u,     /* apply the IPv4/IPv6 preference when testing reachability */
    CRN_DIRECT_CONN = 256u,   /* the relay will be connected to directly: it must be reachable */
};

/* One slot of a choice's working array: a weight as a double while weights are computed, then
 * as an integer after scaling. */
union u64_dbl_t {
    uint64_t u64;
    double dbl;
};

/* The smaller of the descriptor's rate and capacity (bytes per second); and that, at most
 * 10000000. */
uint32_t router_get_advertised_bandwidth(const routerinfo_t *router);
uint32_t router_get_advertised_bandwidth_capped(const routerinfo_t *router);

/* One weight (a double) per node (node_t) of nodes for the rule, in list order: 0 with
 * *weights_out a new array (caller frees), or -1 for an empty list (nothing allocated). */
MOX_MUST_CHECK int compute_weighted_bandwidths(const smartlist_t *nodes,
                                               bandwidth_weight_rule_t rule,
                                               double **weights_out);
/* Turns the n doubles into integers in place, in proportion, summing to about 2^61. */
void scale_array_elements_to_u64(u64_dbl_t *entries, int n);
/* An index drawn with probability proportional to the n scaled entries (uniform when all are
 * 0), visiting every entry whichever is drawn; -1 when n < 1. */
int choose_array_element_by_weight(const u64_dbl_t *entries, int n);
/* A node of nodes (node_t) drawn by its weight for the rule, or null for an empty list.
 * Borrowed from the list. */
const node_t *node_sl_choose_by_bandwidth(const smartlist_t *nodes, bandwidth_weight_rule_t rule);
/* The weighted share (0.0 to 1.0) of the nodes (node_t) that have a descriptor; 0 when the
 * weights sum to less than 1. */
double frac_nodes_with_descriptors(const smartlist_t *nodes, bandwidth_weight_rule_t rule);

/* Appends to sl (borrowed node_t pointers) every running node that passes the filters. */
void router_add_running_nodes_to_smartlist(smartlist_t *sl, int allow_invalid, int need_uptime,
                                           int need_capacity, int need_guard, int need_desc,
                                           int pref_addr, int direct_conn);
/* A running node drawn by bandwidth for the position the flags (router_crn_flags_t) ask for,
 * not in excluded_nodes (node_t, may be null) nor in excluded_set (may be null); without a
 * match, once more without the uptime, capacity, guard and address-preference needs; null when
 * there is none. Borrowed; valid until the node list changes. */
const node_t *router_choose_random_node(const smartlist_t *excluded_nodes,
                                        const routerset_t *excluded_set, unsigned flags);
/* Whether OR reachability need not be tested: a relay, or no OR firewall without the address
 * preference. */
int router_skip_or_reachability(const or_options_t *options, int try_ip_pref);

#endif
