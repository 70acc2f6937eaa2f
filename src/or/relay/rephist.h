/* The relay's history: bandwidth history, relay stability, predicted ports, handshake counts and
 * the statistics files. */
#ifndef MOX_OR_RELAY_REPHIST_H
#define MOX_OR_RELAY_REPHIST_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct or_state_t;
struct smartlist_t;

/* Bytes and count of the history's per-relay records. */
extern uint64_t rephist_total_alloc;
extern uint32_t rephist_total_num;

/* Creates the history tables; once, at start-up. */
void rep_hist_init(void);
void rep_hist_free_all(void);

/* Bandwidth history. */
void rep_hist_note_bytes_read(size_t num_bytes, time_t when);
void rep_hist_note_bytes_written(size_t num_bytes, time_t when);
void rep_hist_note_dir_bytes_read(size_t num_bytes, time_t when);
void rep_hist_note_dir_bytes_written(size_t num_bytes, time_t when);
/* Loads the bandwidth history from the state record. 0, or -1 with *err set (caller frees). */
MOX_MUST_CHECK int rep_hist_load_state(or_state_t *state, char **err);
/* Writes the bandwidth history into the state record. */
void rep_hist_update_state(or_state_t *state);

/* Per-port and per-connection statistics. */
void rep_hist_note_exit_bytes(uint16_t port, size_t num_written, size_t num_read);
void rep_hist_note_or_conn_bytes(uint64_t conn_id, size_t num_read, size_t num_written,
                                 time_t when);

/* Relay stability. */
int rep_hist_load_mtbf_data(time_t now);
/* Writes the stability file. 0, or negative on failure. */
MOX_MUST_CHECK int rep_hist_record_mtbf_data(time_t now, int missing_means_down);
/* Decays the stability history; when it is next due. */
time_t rep_hist_downrate_old_runs(time_t now);
/* Drops history older than before. */
void rep_history_clean(time_t before);
/* Logs the per-relay history at severity. */
void rep_hist_dump_stats(time_t now, int severity);

/* Ports and internal circuits predicted from recent use. A new list of allocated uint16_t port
 * numbers (caller frees the list and its items). */
smartlist_t *rep_hist_get_predicted_ports(time_t now);
/* Forgets the predictions of the ports in the list (uint16_t). */
void rep_hist_remove_predicted_ports(const smartlist_t *ports);
/* Notes that an internal circuit was used (or wanted). */
void rep_hist_note_used_internal(time_t now, int need_uptime, int need_capacity);
/* Whether internal circuits are predicted; *need_uptime and *need_capacity say for what. */
int rep_hist_get_predicted_internal(time_t now, int *need_uptime, int *need_capacity);
/* One extend from the relay from_id to to_id succeeded or failed. */
void rep_hist_note_extend_succeeded(const char *from_id, const char *to_id);
void rep_hist_note_extend_failed(const char *from_id, const char *to_id);

/* Handshakes and link protocols (for the heartbeat). */
void rep_hist_note_circuit_handshake_assigned(uint16_t type);
/* Counts a create request of that handshake type from a known relay. */
void rep_hist_note_circuit_handshake_requested(uint16_t type);
/* Counts one cell on a rendezvous circuit for the onion-service statistics. */
void rep_hist_seen_new_rp_cell(void);
void rep_hist_log_circuit_handshake_stats(time_t now);
void rep_hist_log_link_protocol_counts(void);

/* Predicted ports. */
int any_predicted_circuits(time_t now);
/* Whether circuit building has been dormant long enough to stop fetching descriptors. */
int rep_hist_circbuilding_dormant(time_t now);

/* Public-key operation counters. */
enum pk_op_t {
    SIGN_DIR = 0,
    SIGN_RTR = 1,
    VERIFY_DIR = 2,
    VERIFY_RTR = 3,
    ENC_ONIONSKIN = 4,
    DEC_ONIONSKIN = 5,
    TLS_HANDSHAKE_C = 6,
    TLS_HANDSHAKE_S = 7,
    REND_CLIENT = 8,
    REND_MID = 9,
    REND_SERVER = 10,
};
#define N_PK_OPS 11
/* Counts one operation of that kind; any thread may call it. */
void note_crypto_pk_op(pk_op_t operation);
void dump_pk_ops(int severity);

/* Statistics switches and files; the write functions return when the next write is due, or 0
 * when none. */
void rep_hist_buffer_stats_init(time_t now);
void rep_hist_buffer_stats_term(void);
time_t rep_hist_buffer_stats_write(time_t now);
void rep_hist_exit_stats_init(time_t now);
void rep_hist_exit_stats_term(void);
time_t rep_hist_exit_stats_write(time_t now);
void rep_hist_conn_stats_init(time_t now);
void rep_hist_conn_stats_term(void);
time_t rep_hist_conn_stats_write(time_t now);
void rep_hist_hs_stats_init(time_t now);
void rep_hist_hs_stats_term(void);
time_t rep_hist_hs_stats_write(time_t now);
void rep_hist_desc_stats_init(time_t now);
void rep_hist_desc_stats_term(void);
time_t rep_hist_desc_stats_write(time_t now);

#ifdef REPHIST_PRIVATE
/* Totals since start-up of what the note functions were given. */
uint64_t rep_hist_get_total_bytes_read(void);
uint64_t rep_hist_get_total_bytes_written(void);
/* How many operations of that kind were counted since start-up. */
uint64_t rep_hist_get_pk_op_count(pk_op_t operation);
/* How many links negotiated that protocol on that side (0 above the highest counted). */
uint64_t rep_hist_get_link_proto_count(unsigned link_proto, int started_here);
#endif

/* A connection to the relay with that identity succeeded at when. */
void rep_hist_note_connect_succeeded(const char *id, time_t when);
/* Records that the relay with that identity was found unreachable (its uptime run ends). */
void rep_hist_note_router_unreachable(const char *id, time_t when);
/* A connection this side started to the relay failed, was closed by this side after being open,
 * or died while open. */
void rep_hist_note_connect_failed(const char *id, time_t when);
void rep_hist_note_disconnect(const char *id, time_t when);
void rep_hist_note_connection_died(const char *id, time_t when);
/* The highest link protocol counted. */
#define MAX_LINK_PROTO_TO_LOG 4
/* Counts a negotiated link protocol by side; above MAX_LINK_PROTO_TO_LOG it is a BUG warning. */
void rep_hist_note_negotiated_link_proto(unsigned link_proto, int started_here);
/* Adds a relay circuit's cell statistics to the buffer statistics. */
void rep_hist_buffer_stats_add_circ(const circuit_t *circ, time_t end_of_interval);

#endif
