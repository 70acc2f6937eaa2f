/* Circuit records and their lists: creating origin and relay circuits, the global list that owns
 * them, the list of circuits waiting for a channel, the rendezvous and introduction token maps of
 * a relay, the look-ups, the name tables of states and purposes and the invariants (the map from
 * (channel, circuit id) to circuit is link/circuitmap.h). Then marking circuits for close, the close pass that frees them, unlinking a closed channel's
 * circuits. Main thread only. */
#ifndef MOX_OR_CIRCUIT_CIRCUITLIST_H
#define MOX_OR_CIRCUIT_CIRCUITLIST_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"
#include "or/or.h"

struct connection_t;
struct edge_connection_t;
struct channel_t;

/* Purposes above CIRCUIT_PURPOSE_OR_MAX_ are circuits that started here. */
#define CIRCUIT_PURPOSE_IS_ORIGIN(p) ((p) > CIRCUIT_PURPOSE_OR_MAX_)
#define CIRCUIT_IS_ORIGIN(c) (CIRCUIT_PURPOSE_IS_ORIGIN((c)->purpose))

/* ---- Creation ---- */

/* A new origin circuit on the global list, which owns it. The caller sets purpose and state. */
origin_circuit_t *origin_circuit_new(void);
/* A new relay circuit on the global list with (p_circ_id, p_chan) as its previous side when
 * p_chan is given. */
or_circuit_t *or_circuit_new(circid_t p_circ_id, channel_t *p_chan);
/* The consensus parameter "circwindow" (100..1000, default 1000). */
int circuit_initial_package_window(void);

/* ---- Sides, ids and state ---- */

void circuit_set_state(circuit_t *circ, uint8_t state);
/* Registers a relay circuit under a 20-byte rendezvous cookie or introduction-key digest. */
void circuit_set_rendezvous_cookie(or_circuit_t *circ, const uint8_t *cookie);
void circuit_set_intro_point_digest(or_circuit_t *circ, const uint8_t *digest);

/* ---- Look-ups (borrowed results) ---- */

/* Every circuit. Valid until circuit_free_all. */
smartlist_t *circuit_get_global_list(void);
origin_circuit_t *circuit_get_by_global_id(uint32_t id);
/* Appends to out the live circuits waiting for a channel like chan. */
void circuit_get_all_pending_on_channel(smartlist_t *out, channel_t *chan);
int circuit_count_pending_on_channel(channel_t *chan);
circuit_t *circuit_get_by_edge_conn(edge_connection_t *conn);
or_circuit_t *circuit_get_rendezvous(const uint8_t *cookie);
or_circuit_t *circuit_get_intro_point(const uint8_t *digest);
origin_circuit_t *circuit_get_ready_rend_circ_by_rend_data(const rend_data_t *rend_data);
origin_circuit_t *circuit_get_next_by_pk_and_purpose(origin_circuit_t *start, const char *digest,
                                                     uint8_t purpose);
/* An open, clean general circuit that can take one more hop toward info (may be null), or
 * null. flags are the launch flags (CIRCLAUNCH_*). */
origin_circuit_t *circuit_find_to_cannibalize(uint8_t purpose, extend_info_t *info, int flags);
int circuit_get_cpath_len(const origin_circuit_t *circ);
/* The hop numbered hopnum from 1, or null. */
crypt_path_t *circuit_get_cpath_hop(origin_circuit_t *circ, int hopnum);

/* Launch flags a circuit's plan is made from. */
#define CIRCLAUNCH_ONEHOP_TUNNEL (1 << 0)
#define CIRCLAUNCH_NEED_UPTIME (1 << 1)
#define CIRCLAUNCH_NEED_CAPACITY (1 << 2)
#define CIRCLAUNCH_IS_INTERNAL (1 << 3)

/* ---- Names (static texts) ---- */

const char *circuit_state_to_string(int state);
const char *circuit_purpose_to_string(uint8_t purpose);
const char *circuit_purpose_to_controller_string(uint8_t purpose);
/* Null for purposes without an onion-service state. */
const char *circuit_purpose_to_controller_hs_state_string(uint8_t purpose);

/* ---- Diagnostics ---- */

/* Logs the circuits that use conn at severity. */
void circuit_dump_by_conn(connection_t *conn, int severity);
/* Logs the one-hop circuits older than age seconds. */
void circuit_log_ancient_one_hop_circuits(int age);
/* Fatal unless the records are consistent. */
void assert_circuit_ok(const circuit_t *c);
void assert_cpath_layer_ok(const crypt_path_t *cp);

/* ---- Closing and freeing ---- */

/* Marks circ for close with a circuit reason (END_CIRC_REASON_*, possibly with the remote flag,
 * or END_CIRC_AT_ORIGIN); a circuit already marked stays as it was. */
void circuit_mark_for_close_(circuit_t *circ, int reason, int line, const char *file);
#define circuit_mark_for_close(c, reason) circuit_mark_for_close_((c), (reason), __LINE__, __FILE__)
/* Tells the onion-service client that an introduction circuit to failed_intro for rend_data
 * failed (failure_type: INTRO_POINT_FAILURE_* of rend_data_st.h); both borrowed. */
typedef void (*circuit_intro_failure_fn_t)(extend_info_t *failed_intro, rend_data_t *rend_data,
                                           unsigned int failure_type);
/* Installs the onion-service client's report; null clears it, and a failed introduction
 * circuit is then only closed. */
void circuit_set_intro_failure_hook(circuit_intro_failure_fn_t fn);
/* Sends DESTROY cells for and frees every circuit marked for close (the one-second pass). */
void circuit_close_all_marked(void);
/* A channel is closing: every circuit on it is detached and marked. */
void circuit_unlink_all_from_channel(channel_t *chan, int reason);
/* Marks every clean origin circuit with FINISHED. */
void circuit_mark_all_unused_circs(void);
/* Makes every dirty origin circuit refuse new streams. */
void circuit_mark_all_dirty_circs_as_unusable(void);
/* Frees every hop of the ring and leaves cpath null. */
void circuit_clear_cpath(origin_circuit_t *circ);
void circuit_free_cpath_node(crypt_path_t *hop);
void circuit_clear_testing_cell_stats(circuit_t *circ);
/* Shutdown: frees every circuit without events or DESTROY cells. */
void circuit_free_all(void);

#ifdef CIRCUITLIST_PRIVATE
/* The circuits pending close and waiting for channels (null before first use). */
smartlist_t *circuit_get_pending_close_list_for_testing(void);
smartlist_t *circuit_get_pending_chans_list_for_testing(void);
/* Frees a circuit as the close pass does, without its reports and DESTROY cells. */
void circuit_free_(circuit_t *circ);
#endif

#endif
