/* Choosing a circuit's path: route length, exit, entry and middle hops; the record that says how
 * to reach one relay (extend_info_t); the hop ring; the texts that list a path; and the questions
 * that circuit launching asks about pending streams and predicted ports. */
#ifndef MOX_OR_CIRCUIT_CIRCUITPATH_H
#define MOX_OR_CIRCUIT_CIRCUITPATH_H

#include <cstdint>
#include <ctime>

#include "common/log.h"
#include "common/util.h"
#include "or/circuit/circuitlist.h"
#include "or/or.h"

struct node_t;
struct curve25519_public_key_t;
struct crypto_pk_t;

/* Hops of an ordinary circuit. */
constexpr int DEFAULT_ROUTE_LEN = 3;

/* Attempts at a path of which some hop supports the nmox handshake. */
constexpr int MAX_NMOX_PATH_TRIES = 32;

/* ---- extend_info_t ---- */

/* A new record (caller frees with extend_info_free). nickname may be null (truncated to 41
 * characters); onion_key (may be null) gets a new reference; curve25519_key (may be null) is
 * copied. */
extend_info_t *extend_info_new(const char *nickname, const char *digest, crypto_pk_t *onion_key,
                               const curve25519_public_key_t *curve25519_key,
                               const mox_addr_t *addr, uint16_t port);
/* How to reach node (for_direct_connect: its preferred reachable address), or null when it has
 * no descriptor or no usable address. Caller frees. */
extend_info_t *extend_info_from_node(const node_t *node, int for_direct_connect);
/* A full copy of info (required). Caller frees. */
extend_info_t *extend_info_dup(const extend_info_t *info);
/* Releases the onion-key reference and frees the record; null is a no-op. */
void extend_info_free_(extend_info_t *info);
#define extend_info_free(i)                                                                        \
    do {                                                                                           \
        extend_info_free_(i);                                                                      \
        (i) = nullptr;                                                                             \
    } while (0)
/* False for an internal or multicast address unless ExtendAllowPrivateAddresses is on. */
int extend_info_addr_is_allowed(const mox_addr_t *addr);

/* ---- Hops ---- */

/* Puts new_hop at the end of the ring at *head_ptr (takes ownership). */
void onion_append_to_cpath(crypt_path_t **head_ptr, crypt_path_t *new_hop);
/* Appends a CLOSED hop for a copy of choice. 0. */
int onion_append_hop(crypt_path_t **head_ptr, const extend_info_t *choice);
/* The node of the chosen exit, or null. Borrowed; valid until the node list changes. */
const node_t *build_state_get_exit_node(const cpath_build_state_t *state);
/* The chosen exit's nickname, or null. Borrowed from state. */
const char *build_state_get_exit_nickname(const cpath_build_state_t *state);

/* ---- Path texts ---- */

/* The hops of circ as text (verbose: with a header and each hop's state). Caller frees. */
char *circuit_list_path(origin_circuit_t *circ, int verbose);
/* The hops as the controller shows them: "$HEX~nick" names joined by ",". Caller frees. */
char *circuit_list_path_for_controller(origin_circuit_t *circ);
/* Logs the verbose hop list at severity in domain. */
void circuit_log_path(int severity, log_domain_mask_t domain, origin_circuit_t *circ);

/* ---- Questions ---- */

/* Whether circuits may use the nmox handshake (option, else consensus). */
int circuits_can_use_nmox(void);
/* Whether the stream waits for an exit and fewer than two circuits could take it. */
int ap_stream_wants_exit_attention(connection_t *conn);
/* Whether every predicted port has circuits; *need_uptime_out and *need_capacity_out say what a
 * circuit for the remaining ports needs. */
int circuit_all_predicted_ports_handled(time_t now, int *need_uptime_out, int *need_capacity_out);

/* ---- Path choice ---- */

/* Sets circ's desired_path_len. 0, or -1 when too few relays are usable. */
MOX_MUST_CHECK int onion_pick_route_len(origin_circuit_t *circ, const extend_info_t *exit);
/* Chooses (or copies exit) the last hop into the build state. 0, or -1 (logged). */
MOX_MUST_CHECK int onion_pick_cpath_exit(origin_circuit_t *circ, const extend_info_t *exit);
/* Fills the ring up to desired_path_len hops. 0, or -1 (logged). */
MOX_MUST_CHECK int onion_populate_cpath(origin_circuit_t *circ);
/* A first hop for a circuit of purpose (state may be null). Borrowed node, or null. */
const node_t *choose_good_entry_server(uint8_t purpose, cpath_build_state_t *state);
/* Warns when an imposed exit is in the excluded set for circ's purpose. */
void warn_if_last_router_excluded(origin_circuit_t *circ, const extend_info_t *exit);

#ifdef CIRCUITPATH_PRIVATE
int new_route_len(uint8_t purpose, const extend_info_t *exit, smartlist_t *nodes);
const node_t *choose_good_exit_server_general(int need_uptime, int need_capacity);
const node_t *choose_good_middle_server(uint8_t purpose, cpath_build_state_t *state,
                                        crypt_path_t *head, int cur_len);
int node_handles_some_port(const node_t *node, smartlist_t *needed_ports);
#endif

#endif
