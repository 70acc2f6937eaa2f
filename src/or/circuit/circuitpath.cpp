/*
 * Chooses the relays a circuit will pass through and keeps them as a ring of hops on the origin
 * circuit. onion_pick_route_len and onion_pick_cpath_exit must first fill desired_path_len and
 * chosen_exit in the build state; onion_populate_cpath then adds hops until the ring has that
 * length. The last hop is copied from chosen_exit, the first comes from the entry choice and those
 * between from the middle choice, which keeps out the families of hops already taken. Extend infos
 * are owned copies, one per hop, while node pointers are borrowed from the node list. Exit choice
 * also weighs waiting client streams and predicted ports, and the text helpers print the ring for
 * logs and the controller.
 */
#define CIRCUITPATH_PRIVATE
#include "or/circuit/circuitpath.h"

#include <cstring>

#include "common/binascii.h"
#include "common/di_ops.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/entrynodes.h"
#include "or/config/config.h"
#include "or/config/roles.h"
#include "or/mainloop/connection.h"
#include "or/link/relay_send.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/describe.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/node_select.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerset.h"
#include "or/history/predict_ports.h"
#include "or/history/rephist.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/stream/connection_edge.h"
#include "or/stream/connection_isolation.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/or_options_st.h"
#include "or/config/nickname.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/stream/edge_connection_st.h"
#include "or/stream/entry_connection_st.h"

/* ---- extend_info_t ---- */

extend_info_t *extend_info_new(const char *nickname, const char *digest, crypto_pk_t *onion_key,
                               const curve25519_public_key_t *curve25519_key,
                               const mox_addr_t *addr, uint16_t port)
{
    // The zeroed allocation gives absent arguments a meaning: no nickname is an empty string, no
    // onion key is null and no curve25519 key is all zero bytes, which path_has_nmox_hop reads as
    // a hop without nmox. The keys are duplicated or copied, so the caller keeps its own.
    auto *info = static_cast<extend_info_t *>(mox_malloc_zero(sizeof(extend_info_t)));
    memcpy(info->identity_digest, digest, DIGEST_LEN);
    if (nickname)
        strlcpy(info->nickname, nickname, sizeof(info->nickname));
    if (onion_key)
        info->onion_key = crypto_pk_dup_key(onion_key);
    if (curve25519_key)
        memcpy(&info->curve25519_onion_key, curve25519_key, sizeof(info->curve25519_onion_key));
    mox_addr_copy(&info->addr, addr);
    info->port = port;
    return info;
}

// Builds an owned extend info from a borrowed node, or returns null when the node lacks a
// descriptor or a usable address. With for_direct_connect the address is the one our firewall
// settings let us reach; otherwise it is the node's primary ORPort, since another relay will make
// the connection.
extend_info_t *extend_info_from_node(const node_t *node, int for_direct_connect)
{
    // A routerinfo is enough by itself. Without one, both a routerstatus and a microdescriptor are
    // needed, because the name comes from the first and the keys from the second. The code below
    // relies on this when it reads node->rs and node->md.
    if (!node->ri && !(node->rs && node->md))
        return nullptr;
    mox_addr_port_t ap;
    // Zeroed so that an address or port left unset by the look-up is caught by the null and zero
    // tests below.
    memset(&ap, 0, sizeof(ap));
    int r;
    if (for_direct_connect)
        r = fascist_firewall_choose_address_node(node, FIREWALL_OR_CONNECTION, 0, &ap);
    else
        r = node_get_prim_orport(node, &ap);
    const char *name = node->ri ? node->ri->nickname : node->rs->nickname;
    if (r < 0 || mox_addr_is_null(&ap.addr) || !ap.port) {
        log_warn(LD_CIRC, "Could not choose valid address for %s", name ? name : "?");
        return nullptr;
    }
    log_debug(LD_CIRC, "using %s for %s", fmt_addrport(&ap.addr, ap.port), name ? name : "?");
    if (node->ri)
        return extend_info_new(node->ri->nickname, node->identity, node->ri->onion_pkey,
                               node->ri->onion_curve25519_pkey, &ap.addr, ap.port);
    return extend_info_new(node->rs->nickname, node->identity, microdesc_get_onion_pkey(node->md),
                           node->md->onion_curve25519_pkey, &ap.addr, ap.port);
}

// The struct copy also copies the onion_key pointer, so it is replaced at once by a duplicate of
// its own. Without that, extend_info_free_ on both records would release the same key twice. The
// input must not be null.
extend_info_t *extend_info_dup(const extend_info_t *info)
{
    mox_assert(info);
    auto *copy = static_cast<extend_info_t *>(mox_memdup(info, sizeof(*info)));
    if (info->onion_key)
        copy->onion_key = crypto_pk_dup_key(info->onion_key);
    return copy;
}

void extend_info_free_(extend_info_t *info)
{
    if (!info)
        return;
    crypto_pk_free(info->onion_key);
    mox_free_(info);
}

// Returns 0 for internal and multicast addresses unless ExtendAllowPrivateAddresses is set, and 1
// for the rest.
int extend_info_addr_is_allowed(const mox_addr_t *addr)
{
    mox_assert(addr);
    if ((mox_addr_is_internal(addr, 0) || mox_addr_is_multicast(addr)) &&
        !get_options()->ExtendAllowPrivateAddresses)
        return 0;
    return 1;
}

/* ---- Hops ---- */

void onion_append_to_cpath(crypt_path_t **head_ptr, crypt_path_t *new_hop)
{
    // The path is a circular doubly linked ring, so the last hop is (*head_ptr)->prev and no walk
    // is needed to append. With A and B in the ring, adding C sets C.next to A, C.prev to B,
    // B.next to C and A.prev to C; the head stays A.
    if (*head_ptr) {
        new_hop->next = *head_ptr;
        // The old tail must be read here, before the head's prev is overwritten below.
        new_hop->prev = (*head_ptr)->prev;
        (*head_ptr)->prev->next = new_hop;
        (*head_ptr)->prev = new_hop;
    } else {
        *head_ptr = new_hop;
        // A lone hop points at itself both ways, which lets the do-while walks over the ring stop
        // after one step.
        new_hop->prev = new_hop->next = new_hop;
    }
}

// Adds a hop with a copy of choice, so the caller still has to free its own. The hop starts
// closed, with no keys agreed yet. Its package window follows the consensus parameter, while its
// deliver window starts at the fixed CIRCWINDOW_START.
int onion_append_hop(crypt_path_t **head_ptr, const extend_info_t *choice)
{
    auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
    hop->magic = CRYPT_PATH_MAGIC;
    onion_append_to_cpath(head_ptr, hop);
    hop->state = CPATH_STATE_CLOSED;
    hop->extend_info = extend_info_dup(choice);
    hop->package_window = circuit_initial_package_window();
    hop->deliver_window = CIRCWINDOW_START;
    return 0;
}

// Looks the exit up again by identity instead of holding a node pointer, so the result is whatever
// the node list has now. That can be null even when an exit was chosen.
const node_t *build_state_get_exit_node(const cpath_build_state_t *state)
{
    if (!state || !state->chosen_exit)
        return nullptr;
    return node_get_by_id(state->chosen_exit->identity_digest);
}

const char *build_state_get_exit_nickname(const cpath_build_state_t *state)
{
    if (!state || !state->chosen_exit)
        return nullptr;
    return state->chosen_exit->nickname;
}

/* ---- Path texts ---- */

namespace
{

const char *cpath_state_name(uint8_t state)
{
    switch (state) {
    case CPATH_STATE_CLOSED:
        return "closed";
    case CPATH_STATE_AWAITING_KEYS:
        return "waiting for keys";
    case CPATH_STATE_OPEN:
        return "open";
    default:
        return "unknown";
    }
}

// Collects one text per hop and joins them into a string the caller must free. verbose adds a
// heading and the state of each hop; verbose_names picks the long name form. With neither, a hop
// is shown by its nickname if the node is marked as named, and otherwise as $ and its hex
// identity.
char *circuit_list_path_impl(origin_circuit_t *circ, int verbose, int verbose_names)
{
    smartlist_t *elements = smartlist_new();
    if (verbose) {
        /* Every origin circuit has a plan; a record made by hand may lack one. */
        const cpath_build_state_t *bs = circ->build_state;
        const char *nickname = build_state_get_exit_nickname(bs);
        // For an open three-hop exit circuit the heading reads "exit circ (length 3):". While the
        // circuit is still being built towards an exit called foo it reads "exit circ (length 3,
        // last hop foo):".
        smartlist_add_asprintf(
            elements, "%s%s circ (length %d%s%s):", bs && bs->is_internal ? "internal" : "exit",
            bs && bs->need_uptime ? " (high-uptime)" : "",
            bs ? bs->desired_path_len : circuit_get_cpath_len(circ),
            circ->state == CIRCUIT_STATE_OPEN ? "" : ", last hop ",
            circ->state == CIRCUIT_STATE_OPEN ? ""
                                              : (nickname && *nickname ? nickname : "*unnamed*"));
    }
    crypt_path_t *hop = circ->cpath;
    if (hop) {
        do {
            // The short form lists just the hops already reached: with states open, open, closed
            // it gives two names. The verbose form goes on past closed hops and prints their
            // state.
            if (!verbose && hop->state != CPATH_STATE_OPEN)
                break;
            if (!hop->extend_info)
                break;
            const char *id = hop->extend_info->identity_digest;
            const node_t *node = node_get_by_id(id);
            char name[MAX_VERBOSE_NICKNAME_LEN + 1];
            if (verbose_names) {
                if (node) {
                    node_get_verbose_nickname(node, name);
                } else {
                    // The node is no longer in the node list, so the name is made from the hop's
                    // own copy: $, the hex digits of the identity, then ~ and the nickname if it
                    // is a legal one. base16_encode gets room for the digits and the final zero,
                    // starting after the $.
                    name[0] = '$';
                    base16_encode(name + 1, HEX_DIGEST_LEN + 1, id, DIGEST_LEN);
                    if (is_legal_nickname(hop->extend_info->nickname)) {
                        strlcat(name, "~", sizeof(name));
                        strlcat(name, hop->extend_info->nickname, sizeof(name));
                    }
                }
            } else if (node && node_is_named(node)) {
                strlcpy(name, node_get_nickname(node), sizeof(name));
            } else {
                name[0] = '$';
                base16_encode(name + 1, HEX_DIGEST_LEN + 1, id, DIGEST_LEN);
            }
            if (verbose)
                smartlist_add_asprintf(elements, "%s(%s)", name, cpath_state_name(hop->state));
            else
                smartlist_add(elements, mox_strdup(name));
            hop = hop->next;
        } while (hop != circ->cpath);
    }
    char *s = smartlist_join_strings(elements, verbose ? " " : ",", 0, nullptr);
    // Joining made a new string, so the pieces are freed one by one before the list that held
    // them.
    SMARTLIST_FOREACH(elements, char *, cp, mox_free(cp));
    smartlist_free(elements);
    return s;
}

} // namespace

// The caller frees the result. With verbose 0 it is a comma-separated list of the open hops, which
// is an empty string when the first hop is not open yet.
char *circuit_list_path(origin_circuit_t *circ, int verbose)
{
    return circuit_list_path_impl(circ, verbose, 0);
}

char *circuit_list_path_for_controller(origin_circuit_t *circ)
{
    return circuit_list_path_impl(circ, 0, 1);
}

void circuit_log_path(int severity, log_domain_mask_t domain, origin_circuit_t *circ)
{
    char *s = circuit_list_path(circ, 1);
    log_fn(severity, domain, "%s", s);
    mox_free(s);
}

/* ---- Questions ---- */

int circuits_can_use_nmox(void)
{
    // An explicit 0 or 1 in the configuration wins. Other values leave the decision to the
    // consensus parameter, which is limited to 0..1 and counts as 0 when the consensus does not
    // give it.
    const int opt = get_options()->UseNMoxHandshake;
    if (opt == 0 || opt == 1)
        return opt;
    return networkstatus_get_param(nullptr, "UseNMoxHandshake", 0, 0, 1);
}

// True for a client stream that waits for a circuit and still needs an exit picked for it. The
// type is tested first because TO_ENTRY_CONN is valid for AP connections alone. Streams that want
// one hop, use a directory tunnel, name their exit or go to an onion service are left out, as are
// those that enough circuits already handle.
int ap_stream_wants_exit_attention(connection_t *conn)
{
    if (conn->type != CONN_TYPE_AP || conn->state != AP_CONN_STATE_CIRCUIT_WAIT ||
        conn->marked_for_close)
        return 0;
    entry_connection_t *entry = TO_ENTRY_CONN(conn);
    return !entry->want_onehop && !entry->use_begindir && !entry->chosen_exit_name &&
           !connection_edge_is_rendezvous_stream(entry) &&
           !circuit_stream_is_being_handled(entry, 0, MIN_CIRCUITS_HANDLING_STREAM);
}

// Returns 1 when circuits already cover all predicted ports. Both outputs are written in either
// case: capacity is set to 1, and uptime becomes 1 if a port still uncovered is listed in
// LongLivedPorts. If ports 80 and 22 are uncovered and 22 is long-lived, the result is 0 with both
// needs set.
int circuit_all_predicted_ports_handled(time_t now, int *need_uptime_out, int *need_capacity_out)
{
    mox_assert(need_uptime_out);
    mox_assert(need_capacity_out);
    smartlist_t *ports = rep_hist_get_predicted_ports(now);
    circuit_remove_handled_ports(ports);
    const int enough = smartlist_len(ports) == 0;
    *need_capacity_out = 1;
    *need_uptime_out = 0;
    const smartlist_t *long_lived = get_options()->LongLivedPorts;
    SMARTLIST_FOREACH(ports, uint16_t *, p, {
        if (long_lived && smartlist_contains_int_as_string(long_lived, *p))
            *need_uptime_out = 1;
        mox_free(p);
    });
    smartlist_free(ports);
    return enough;
}

/* ---- Path choice ---- */

int new_route_len(uint8_t purpose, const extend_info_t *exit, smartlist_t *nodes)
{
    int routelen = DEFAULT_ROUTE_LEN;
    // A last hop given by the caller costs one hop more than DEFAULT_ROUTE_LEN, except for testing
    // circuits and for establishing an introduction point, which keep the default length.
    if (exit && purpose != CIRCUIT_PURPOSE_TESTING && purpose != CIRCUIT_PURPOSE_S_ESTABLISH_INTRO)
        ++routelen;
    int num_acceptable = 0;
    SMARTLIST_FOREACH(nodes, const node_t *, node, {
        if (node->is_running && node->is_valid && node_has_descriptor(node))
            ++num_acceptable;
    });
    log_debug(LD_CIRC, "Chosen route length %d (%d/%d routers suitable).", routelen, num_acceptable,
              smartlist_len(nodes));
    // The count takes in nodes that are running, valid and have a descriptor. If four hops are
    // wanted and three nodes qualify, the result is -1. Families and excluded nodes are not
    // considered here, so a path that passes this test can still fail when its hops are chosen.
    if (num_acceptable < routelen) {
        log_info(LD_CIRC, "Not enough acceptable routers (%d/%d). Discarding this circuit.",
                 num_acceptable, routelen);
        return -1;
    }
    return routelen;
}

// Stores the wanted length in the build state, which onion_extend_cpath later compares with the
// ring. On -1 desired_path_len is left as it was. The one-hop case returns before the node count,
// so it does not depend on how many relays are known.
int onion_pick_route_len(origin_circuit_t *circ, const extend_info_t *exit)
{
    cpath_build_state_t *state = circ->build_state;
    if (state->onehop_tunnel) {
        log_debug(LD_CIRC, "Launching a one-hop circuit for dir tunnel.");
        state->desired_path_len = 1;
        return 0;
    }
    const int r = new_route_len(circ->purpose, exit, nodelist_get_list());
    if (r < 1)
        return -1;
    state->desired_path_len = r;
    return 0;
}

namespace
{

/* The predicted ports that no open circuit serves yet: a new list of allocated numbers. */
smartlist_t *circuit_get_unhandled_ports(time_t now)
{
    smartlist_t *ports = rep_hist_get_predicted_ports(now);
    circuit_remove_handled_ports(ports);
    return ports;
}

// The list does not own its numbers, so they are freed before it.
void free_ports(smartlist_t *ports)
{
    SMARTLIST_FOREACH(ports, uint16_t *, p, mox_free(p));
    smartlist_free(ports);
}

} // namespace

// True if the node may accept one or more of the ports. No address is given, so the policy answer
// can be uncertain; anything but rejected or probably rejected counts as a yes. An empty list
// gives 0, and a port of zero is fatal.
int node_handles_some_port(const node_t *node, smartlist_t *needed_ports)
{
    SMARTLIST_FOREACH_BEGIN(needed_ports, uint16_t *, port)
    {
        mox_assert(*port);
        const addr_policy_result_t r = compare_mox_addr_to_node_policy(nullptr, *port, node);
        if (r != ADDR_POLICY_REJECTED && r != ADDR_POLICY_PROBABLY_REJECTED)
            return 1;
    }
    SMARTLIST_FOREACH_END(port);
    return 0;
}

// Picks an exit in two stages. First it scores the suitable nodes by how many waiting streams they
// could carry and chooses among the best by bandwidth. If no node can carry a stream, or none is
// waiting, it turns to predicted ports and then to any suitable node. The result is borrowed, and
// null if nothing fits.
const node_t *choose_good_exit_server_general(int need_uptime, int need_capacity)
{
    const or_options_t *options = get_options();
    smartlist_t *connections = get_connection_array();
    smartlist_t *nodes = nodelist_get_list();
    int n_pending_connections = 0;
    SMARTLIST_FOREACH(connections, connection_t *, conn, {
        if (ap_stream_wants_exit_attention(conn))
            ++n_pending_connections;
    });

    const int n_nodes = smartlist_len(nodes);
    // One score per node, by its position in the node list. The size is at least 1, so an empty
    // node list does not ask for a zero-sized array.
    int *n_supported = static_cast<int *>(mox_calloc((size_t)(n_nodes ? n_nodes : 1), sizeof(int)));
    const node_t *selected = nullptr;
    for (;;) {
        int best_support = -1;
        int n_best_support = 0;
        SMARTLIST_FOREACH_BEGIN(nodes, const node_t *, node)
        {
            const int i = node_sl_idx;
            // -1 marks a node as unsuitable, and it stays so if a test below skips the node. A
            // score of 0 means suitable but able to carry no waiting stream; the fallback further
            // down depends on this difference.
            n_supported[i] = -1;
            if (router_digest_is_me(node->identity))
                continue;
            if (!node_has_descriptor(node))
                continue;
            if (!node->is_running || node->is_bad_exit)
                continue;
            if (node_get_purpose(node) != ROUTER_PURPOSE_GENERAL)
                continue;
            if (routerset_contains_node(options->ExcludeExitNodesUnion_, node))
                continue;
            if (options->ExitNodes && !routerset_contains_node(options->ExitNodes, node))
                continue;
            if (node_is_unreliable(node, need_uptime, need_capacity, 0))
                continue;
            if (!node->is_valid && !(options->AllowInvalid_ & ALLOW_INVALID_EXIT))
                continue;
            if (options->ExcludeSingleHopRelays && node_allows_single_hop_exits(node))
                continue;
            if (node_exit_policy_rejects_all(node))
                continue;
            n_supported[i] = 0;
            SMARTLIST_FOREACH_BEGIN(connections, connection_t *, conn)
            {
                if (!ap_stream_wants_exit_attention(conn))
                    continue;
                if (connection_ap_can_use_exit(TO_ENTRY_CONN(conn), node))
                    ++n_supported[i];
            }
            SMARTLIST_FOREACH_END(conn);
            // Such a node does not raise best_support but keeps its score of 0. So best_support
            // stays -1 either when no node is suitable or when streams wait and no suitable node
            // can take one.
            if (n_pending_connections > 0 && n_supported[i] == 0)
                continue;
            if (n_supported[i] > best_support) {
                best_support = n_supported[i];
                n_best_support = 1;
            } else if (n_supported[i] == best_support) {
                ++n_best_support;
            }
        }
        SMARTLIST_FOREACH_END(node);
        log_info(LD_CIRC, "Found %d servers that might support %d/%d pending connections.",
                 n_best_support, best_support >= 0 ? best_support : 0, n_pending_connections);

        // With scores 2, 2, 1 and -1, best_support is 2 and the bandwidth-weighted choice is
        // between the first two nodes.
        if (best_support > 0) {
            smartlist_t *supporting = smartlist_new();
            SMARTLIST_FOREACH(nodes, const node_t *, node, {
                if (n_supported[node_sl_idx] == best_support)
                    smartlist_add(supporting, const_cast<node_t *>(node));
            });
            selected = node_sl_choose_by_bandwidth(supporting, WEIGHT_FOR_EXIT);
            smartlist_free(supporting);
            break;
        }
        if (best_support == -1) {
            if (need_uptime || need_capacity) {
                log_info(LD_CIRC,
                         "We couldn't find any live%s%s routers; falling back to list of all "
                         "routers.",
                         need_capacity ? ", fast" : "", need_uptime ? ", stable" : "");
                // Both needs are dropped together, so the condition above cannot hold a second
                // time and the loop runs at most twice. The scores are computed afresh in the
                // second round.
                need_uptime = need_capacity = 0;
                continue;
            }
            log_notice(LD_CIRC,
                       "All routers are down or won't exit%s -- choosing a doomed exit at random.",
                       options->ExcludeExitNodesUnion_ ? " or are Excluded" : "");
        }
        smartlist_t *supporting = smartlist_new();
        smartlist_t *needed_ports = circuit_get_unhandled_ports(time(nullptr));
        // The first attempt takes suitable nodes that may serve a predicted port no circuit
        // covers; the second takes any suitable node. With no uncovered ports, the first attempt
        // finds nobody and the second decides.
        for (int attempt = 0; attempt < 2 && !selected; ++attempt) {
            SMARTLIST_FOREACH(nodes, const node_t *, node, {
                if (n_supported[node_sl_idx] != -1 &&
                    (attempt || node_handles_some_port(node, needed_ports)))
                    smartlist_add(supporting, const_cast<node_t *>(node));
            });
            if (smartlist_len(supporting))
                selected = node_sl_choose_by_bandwidth(supporting, WEIGHT_FOR_EXIT);
            // Emptied so that nodes gathered in the first attempt are not added twice in the
            // second.
            smartlist_clear(supporting);
            // If the first attempt chose nobody, the ports it looked for are handed over for
            // removal from the predictions, so that later choices are not steered by them.
            if (!selected && attempt == 0 && smartlist_len(needed_ports))
                rep_hist_remove_predicted_ports(needed_ports);
        }
        free_ports(needed_ports);
        smartlist_free(supporting);
        break;
    }
    mox_free(n_supported);
    if (selected) {
        log_info(LD_CIRC, "Chose exit server '%s'", node_describe(selected));
        return selected;
    }
    if (options->ExitNodes)
        log_warn(LD_CIRC, "No specified %sexit routers seem to be running: can't choose an exit.",
                 options->ExcludeExitNodesUnion_ ? "non-excluded " : "");
    return nullptr;
}

namespace
{

// Chooses a last hop when the caller named none, which works for general and rendezvous circuits.
// Other purposes have to bring their own target; here they are logged as a bug and get null.
const node_t *choose_good_exit_server(uint8_t purpose, int need_uptime, int need_capacity,
                                      int is_internal)
{
    const or_options_t *options = get_options();
    unsigned flags = CRN_NEED_DESC;
    if (need_uptime)
        flags |= CRN_NEED_UPTIME;
    if (need_capacity)
        flags |= CRN_NEED_CAPACITY;
    switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
        if (options->AllowInvalid_ & ALLOW_INVALID_MIDDLE)
            flags |= CRN_ALLOW_INVALID;
        // An internal circuit carries no traffic out of the network, so any random node will do
        // and exit policies are not looked at. That is also why the rule for invalid middle nodes
        // applies here.
        if (is_internal)
            return router_choose_random_node(nullptr, options->ExcludeNodes, flags);
        // This function applies its own filters, including the one for invalid exits, so flags is
        // not passed on.
        return choose_good_exit_server_general(need_uptime, need_capacity);
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND: {
        if (options->AllowInvalid_ & ALLOW_INVALID_RENDEZVOUS)
            flags |= CRN_ALLOW_INVALID;
        const node_t *rp = router_choose_random_node(nullptr, options->ExcludeNodes, flags);
        log_info(LD_REND, "Picked new RP: %s", rp ? node_describe(rp) : "(null)");
        return rp;
    }
    default:
        log_warn(LD_BUG, "Unhandled purpose %d", (int)purpose);
        return nullptr;
    }
}

/* Every node of the path so far, and its family, into excluded. */
void exclude_node_and_family(smartlist_t *excluded, const char *identity)
{
    // An identity missing from the node list adds nothing, not even the node itself.
    if (const node_t *node = node_get_by_id(identity))
        nodelist_add_node_and_family(excluded, node);
}

} // namespace

// This just reports: the circuit goes on with the requested exit even if it is excluded. General
// and controller circuits are checked against the union of ExcludeNodes and ExcludeExitNodes,
// client rendezvous circuits against ExcludeNodes alone. One-hop, internal, introduction,
// service-side and testing circuits are not checked.
void warn_if_last_router_excluded(origin_circuit_t *circ, const extend_info_t *exit)
{
    const or_options_t *options = get_options();
    const routerset_t *rs = options->ExcludeNodes;
    const char *description;
    const uint8_t purpose = circ->purpose;
    if (circ->build_state->onehop_tunnel)
        return;
    switch (purpose) {
    case CIRCUIT_PURPOSE_C_GENERAL:
        if (circ->build_state->is_internal)
            return;
        description = "requested exit node";
        rs = options->ExcludeExitNodesUnion_;
        break;
    case CIRCUIT_PURPOSE_C_ESTABLISH_REND:
    case CIRCUIT_PURPOSE_C_REND_READY:
    case CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED:
    case CIRCUIT_PURPOSE_C_REND_JOINED:
        description = "chosen rendezvous point";
        break;
    case CIRCUIT_PURPOSE_CONTROLLER:
        rs = options->ExcludeExitNodesUnion_;
        description = "controller-selected circuit target";
        break;
    case CIRCUIT_PURPOSE_C_INTRODUCING:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT:
    case CIRCUIT_PURPOSE_C_INTRODUCE_ACKED:
    case CIRCUIT_PURPOSE_S_ESTABLISH_INTRO:
    case CIRCUIT_PURPOSE_S_CONNECT_REND:
    case CIRCUIT_PURPOSE_S_REND_JOINED:
    case CIRCUIT_PURPOSE_TESTING:
        return;
    default:
        log_warn(LD_BUG, "Called on non-origin circuit (purpose %d, %s)", (int)purpose,
                 circuit_purpose_to_string(purpose));
        return;
    }
    if (!routerset_contains_extendinfo(rs, exit))
        return;
    // The pointer tells which of the two lists was checked, so the message names the options that
    // could have caused the match.
    const char *union_text = rs == options->ExcludeNodes ? "" : " or ExcludeExitNodes";
    if (options->StrictNodes)
        log_warn(LD_BUG,
                 "Using %s '%s' which is listed in ExcludeNodes%s, even though StrictNodes is "
                 "set. Please report. (Circuit purpose: %s)",
                 description, extend_info_describe(exit), union_text,
                 circuit_purpose_to_string(purpose));
    else
        log_warn(LD_CIRC,
                 "Using %s '%s' which is listed in ExcludeNodes%s, because no better options "
                 "were available. To prevent this (and possibly break your Mox functionality), "
                 "set the StrictNodes configuration option. (Circuit purpose: %s)",
                 description, extend_info_describe(exit), union_text,
                 circuit_purpose_to_string(purpose));
    circuit_log_path(LOG_WARN, LD_CIRC, circ);
}

// Fills chosen_exit with an owned extend info and returns 0, or returns -1 with chosen_exit
// unchanged. A requested exit is copied, so the caller keeps its own, and it is taken even when
// the warning above it fires.
int onion_pick_cpath_exit(origin_circuit_t *circ, const extend_info_t *exit)
{
    cpath_build_state_t *state = circ->build_state;
    if (exit) {
        warn_if_last_router_excluded(circ, exit);
        log_info(LD_CIRC, "Using requested exit node '%s'", extend_info_describe(exit));
        state->chosen_exit = extend_info_dup(exit);
        return 0;
    }
    const node_t *node = choose_good_exit_server(circ->purpose, state->need_uptime,
                                                 state->need_capacity, state->is_internal);
    if (!node) {
        log_warn(LD_CIRC, "Failed to choose an exit server");
        return -1;
    }
    extend_info_t *info = extend_info_from_node(node, 0);
    if (!info) {
        log_warn(LD_BUG, "The chosen exit %s has no usable address.", node_describe(node));
        return -1;
    }
    state->chosen_exit = info;
    return 0;
}

// Picks a random node outside the families of the exit and of the hops so far, so that no two of
// these share an operator's declared family. The needs for uptime and capacity come from the build
// state. The result is borrowed and can be null.
const node_t *choose_good_middle_server(uint8_t purpose, cpath_build_state_t *state,
                                        crypt_path_t *head, int cur_len)
{
    const or_options_t *options = get_options();
    mox_assert(CIRCUIT_PURPOSE_MIN_ <= purpose && purpose <= CIRCUIT_PURPOSE_MAX_);
    log_debug(LD_CIRC, "Contemplating intermediate hop %d: random choice.", cur_len);
    smartlist_t *excluded = smartlist_new();
    if (state->chosen_exit)
        exclude_node_and_family(excluded, state->chosen_exit->identity_digest);
    if (head) {
        crypt_path_t *cpath = head;
        int i = 0;
        do {
            if (cpath->extend_info)
                exclude_node_and_family(excluded, cpath->extend_info->identity_digest);
            // The walk ends when it is back at the head or has seen cur_len hops. With cur_len 2
            // it visits the first and second hop and stops as i reaches 2.
            cpath = cpath->next;
        } while (cpath != head && ++i < cur_len);
    }
    unsigned flags = CRN_NEED_DESC;
    if (state->need_uptime)
        flags |= CRN_NEED_UPTIME;
    if (state->need_capacity)
        flags |= CRN_NEED_CAPACITY;
    if (options->AllowInvalid_ & ALLOW_INVALID_MIDDLE)
        flags |= CRN_ALLOW_INVALID;
    const node_t *choice = router_choose_random_node(excluded, options->ExcludeNodes, flags);
    // Frees the list alone; the nodes in it belong to the node list.
    smartlist_free(excluded);
    return choice;
}

// Normally delegates to the entry guards. The random choice below serves callers without a build
// state, configurations without guards, and testing circuits on a relay that is not a bridge.
const node_t *choose_good_entry_server(uint8_t purpose, cpath_build_state_t *state)
{
    const or_options_t *options = get_options();
    if (state && options->UseEntryGuards &&
        (purpose != CIRCUIT_PURPOSE_TESTING || options->BridgeRelay))
        return choose_random_entry(state);

    smartlist_t *excluded = smartlist_new();
    if (state && state->chosen_exit)
        exclude_node_and_family(excluded, state->chosen_exit->identity_digest);
    if (options->UseEntryGuards) {
        const smartlist_t *guards = get_entry_guards();
        // In a test network with no more nodes than guards, excluding the guards could leave
        // nothing to choose. With four nodes and four guards the exclusion is skipped; with ten
        // nodes and three guards it applies.
        const bool small_testing_net = options->TestingMoxNetwork &&
                                       smartlist_len(nodelist_get_list()) <= smartlist_len(guards);
        if (!small_testing_net)
            SMARTLIST_FOREACH(guards, const entry_guard_t *, guard,
                              exclude_node_and_family(excluded, guard->identity));
    }
    // The first hop is one we connect to ourselves, hence the flags for a direct connection and a
    // preferred address, which the middle choice does not set.
    unsigned flags = CRN_NEED_GUARD | CRN_NEED_DESC | CRN_PREF_ADDR | CRN_DIRECT_CONN;
    if (state) {
        if (state->need_uptime)
            flags |= CRN_NEED_UPTIME;
        if (state->need_capacity)
            flags |= CRN_NEED_CAPACITY;
    }
    if (options->AllowInvalid_ & ALLOW_INVALID_ENTRY)
        flags |= CRN_ALLOW_INVALID;
    const node_t *choice = router_choose_random_node(excluded, options->ExcludeNodes, flags);
    smartlist_free(excluded);
    return choice;
}

namespace
{

// Counts the hops of the ring whatever their state. An empty path gives 0, tested first because
// the loop reads the head before comparing.
int count_acceptable_hops(crypt_path_t *head)
{
    int n = 0;
    if (!head)
        return 0;
    crypt_path_t *hop = head;
    do {
        ++n;
        hop = hop->next;
    } while (hop != head);
    return n;
}

/* Adds one hop to the path. 0 with the path longer by one, 1 when it is complete, -1. */
int onion_extend_cpath(origin_circuit_t *circ)
{
    cpath_build_state_t *state = circ->build_state;
    const int cur_len = count_acceptable_hops(circ->cpath);
    const uint8_t purpose = circ->purpose;
    if (cur_len >= state->desired_path_len) {
        log_debug(LD_CIRC, "Path is complete: %d steps long", state->desired_path_len);
        return 1;
    }
    log_debug(LD_CIRC, "Path is %d long; we want %d", cur_len, state->desired_path_len);

    extend_info_t *info = nullptr;
    // For a wanted length of 3, cur_len 0 picks an entry, 1 a middle node and 2 copies the exit.
    // This test comes before the one for the entry, so a one-hop path consists of chosen_exit
    // alone. chosen_exit must be set by now, as extend_info_dup asserts on null.
    if (cur_len == state->desired_path_len - 1) {
        info = extend_info_dup(state->chosen_exit);
    } else if (cur_len == 0) {
        // A client takes an address its firewall settings allow, while a relay uses the node's
        // primary ORPort.
        if (const node_t *r = choose_good_entry_server(purpose, state))
            info = extend_info_from_node(r, server_mode(get_options()) ? 0 : 1);
    } else {
        if (const node_t *r = choose_good_middle_server(purpose, state, circ->cpath, cur_len))
            info = extend_info_from_node(r, 0);
    }
    if (!info) {
        log_warn(LD_CIRC, "Failed to find node for hop %d of our path. Discarding this circuit.",
                 cur_len);
        return -1;
    }
    log_debug(LD_CIRC, "Chose router %s for hop %d (exit is %s)", extend_info_describe(info),
              cur_len + 1, build_state_get_exit_nickname(state));
    (void)onion_append_hop(&circ->cpath, info);
    // The hop has its own copy, so this one is released here.
    extend_info_free(info);
    return 0;
}

// True if one or more hops carry a curve25519 key. A key of all zero bytes means absent, as
// extend_info_new leaves it when none was given.
int path_has_nmox_hop(origin_circuit_t *circ)
{
    crypt_path_t *hop = circ->cpath;
    if (!hop)
        return 0;
    do {
        if (hop->extend_info && !safe_mem_is_zero(hop->extend_info->curve25519_onion_key.public_key,
                                                  CURVE25519_PUBKEY_LEN))
            return 1;
        hop = hop->next;
    } while (hop != circ->cpath);
    return 0;
}

} // namespace

// Builds complete paths until one is acceptable, up to MAX_NMOX_PATH_TRIES times. The build state
// needs its length and exit beforehand. Retries keep the same exit and pick the other hops anew.
int onion_populate_cpath(origin_circuit_t *circ)
{
    const int using_nmox = circuits_can_use_nmox();
    for (int tries = 0;;) {
        int r;
        // The work is in the condition: it adds hops while the result is 0 and ends with 1 for a
        // complete path or -1 for a failure.
        while ((r = onion_extend_cpath(circ)) == 0) {
        }
        // Hops added before the failure stay in circ->cpath and still belong to the circuit.
        if (r < 0) {
            log_info(LD_CIRC, "Generating cpath hop failed.");
            return -1;
        }
        // A path of one hop is accepted without an nmox key, since there is no other hop to vary.
        // Longer paths need at least one such hop when nmox is in use.
        if (circ->build_state->desired_path_len < 2 || !using_nmox || path_has_nmox_hop(circ))
            return 0;
        // The ring must be emptied before another try: onion_extend_cpath counts the hops present
        // and would otherwise report the rejected path as complete at once. After the last try
        // cpath is therefore left null.
        circuit_clear_cpath(circ);
        if (++tries >= MAX_NMOX_PATH_TRIES) {
            log_warn(LD_CIRC,
                     "I tried for %d times, but I couldn't build a %d-hop circuit with at least "
                     "one node that supports nmox.",
                     MAX_NMOX_PATH_TRIES, circ->build_state->desired_path_len);
            return -1;
        }
    }
}
