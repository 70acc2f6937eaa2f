/* The relay's history: what this process knows of other relays (connection outcomes,
 * extensions, and on authorities their stability as MTBF and weighted fractional uptime, kept in
 * "router-stability"), public-key operation and handshake counts, and the statistics files.
 * The bandwidth history lives in bwhist.h, the predicted ports in predict_ports.h. */
#ifndef MOX_OR_HISTORY_REPHIST_H
#define MOX_OR_HISTORY_REPHIST_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

struct digestmap_t;

/* Bytes held by the history's records and arrays, and the number of relay records. */
extern uint64_t rephist_total_alloc;
extern uint32_t rephist_total_num;

/* Creates the history tables, the bandwidth histories and the predicted ports; once, at
 * start-up (tests call it again: it frees what exists first). */
void rep_hist_init(void);
void rep_hist_free_all(void);
/* The history's clock: the cached time, or the wall clock before the main loop sets it. */
time_t rep_hist_now(void);


/* Discount of the weighted stability values: by STABILITY_ALPHA every STABILITY_INTERVAL. */
inline constexpr time_t STABILITY_INTERVAL = 12 * 60 * 60;
inline constexpr double STABILITY_ALPHA = 0.95;
/* Run weights below this count as none. */
inline constexpr double STABILITY_EPSILON = 0.0001;
/* Stability counts as measured once tracking began this long ago. */
inline constexpr time_t STABILITY_MEASURED_ENOUGH = 4 * 60 * 60;

/* Connection history, noted by the link layer; a null or all-zero identity is ignored. */
/* A connection to the relay opened at when. */
void rep_hist_note_connect_succeeded(const char *id, time_t when);
/* A connection attempt to the relay failed. */
void rep_hist_note_connect_failed(const char *id, time_t when);
/* An open connection was closed cleanly. */
void rep_hist_note_disconnect(const char *id, time_t when);
/* An open connection died. */
void rep_hist_note_connection_died(const char *id, time_t when);
/* One extend from the relay from_id to to_id succeeded or failed. */
void rep_hist_note_extend_succeeded(const char *from_id, const char *to_id);
void rep_hist_note_extend_failed(const char *from_id, const char *to_id);

/* Relay stability, kept by authorities that test reachability. */
/* The relay was found reachable at when; at_addr and at_port are given together or not at
 * all. */
void rep_hist_note_router_reachable(const char *id, const mox_addr_t *at_addr, uint16_t at_port,
                                    time_t when);
/* The relay is not Running from when on (unreachable, or gone from the relay list). */
void rep_hist_note_router_unreachable(const char *id, time_t when);
/* Gives the relay the worst history: unreachable and failed at when, no weighted run or
 * uptime. */
void rep_hist_make_router_pessimal(const char *id, time_t when);
/* Discounts the weighted values once for every whole interval passed; when the next is due. */
time_t rep_hist_downrate_old_runs(time_t now);
/* Seconds of the current run at when; 0 when not Running. */
long rep_hist_get_uptime(const char *id, time_t when);
/* Weighted mean time between failures at when, in seconds. */
double rep_hist_get_stability(const char *id, time_t when);
/* Weighted fractional uptime at when, in [0, 1]. */
double rep_hist_get_weighted_fractional_uptime(const char *id, time_t when);
/* Weighted seconds observed, including the current run or downtime. */
long rep_hist_get_weighted_time_known(const char *id, time_t when);
/* Whether stability has been tracked long enough to be trusted. */
int rep_hist_have_measured_enough_stability(void);

/* Drops history older than before (on authorities: relays without any run). */
void rep_history_clean(time_t before);
/* Logs the per-relay history at severity. */
void rep_hist_dump_stats(time_t now, int severity);
/* Writes "router-stability"; with missing_means_down, Running relays no longer in the relay
 * list are first made non-Running. 0, or -1 with the old file untouched. */
MOX_MUST_CHECK int rep_hist_record_mtbf_data(time_t now, int missing_means_down);
/* Reads "router-stability" into the history. 0, or -1 for a missing or unusable file. */
int rep_hist_load_mtbf_data(time_t now);

/* Handshakes and link protocols (for the heartbeat). */
void rep_hist_note_circuit_handshake_assigned(uint16_t type);
/* Counts a create request of that handshake type from a known relay. */
void rep_hist_note_circuit_handshake_requested(uint16_t type);
void rep_hist_log_circuit_handshake_stats(time_t now);
void rep_hist_log_link_protocol_counts(void);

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


#ifdef REPHIST_PRIVATE
/* Extensions from one relay to another. */
struct link_history_t {
    time_t since;
    time_t changed;
    unsigned long n_extend_ok;
    unsigned long n_extend_fail;
};

/* What this process knows of one relay. */
struct or_history_t {
    time_t since;
    /* When a connection event last touched the record. */
    time_t changed;
    unsigned long n_conn_ok;
    unsigned long n_conn_fail;
    /* Seconds connected, and disconnected after a failure. */
    unsigned long uptime;
    unsigned long downtime;
    time_t up_since;
    time_t down_since;
    mox_addr_t last_reached_addr;
    uint16_t last_reached_port;
    /* Finished runs, discounted over time. */
    unsigned long weighted_run_length;
    time_t start_of_run;
    double total_run_weights;
    time_t start_of_downtime;
    unsigned long weighted_uptime;
    unsigned long total_weighted_time;
    /* Identity of the next relay to link_history_t. */
    digestmap_t *link_history_map;
};

/* The record of a relay, made on first use; null for the all-zero digest. Borrowed; valid until
 * the record is cleaned or freed. */
or_history_t *get_or_history(const char *id);
/* The record of extensions from one relay to another, made on first use; null when either
 * digest is all zero. Borrowed likewise. */
link_history_t *get_link_history(const char *from_id, const char *to_id);
/* Free a relay record (with its link records) and a link record; for the digest maps. */
void free_or_history(void *hist);
void free_link_history_(void *hist);
/* The text of "router-stability" as written at now. Caller frees. */
char *rep_hist_format_mtbf_data(time_t now);
/* How many operations of that kind were counted since start-up. */
uint64_t rep_hist_get_pk_op_count(pk_op_t operation);
/* How many links negotiated that protocol on that side (0 above the highest counted). */
uint64_t rep_hist_get_link_proto_count(unsigned link_proto, int started_here);
#endif

/* The highest link protocol counted. */
#define MAX_LINK_PROTO_TO_LOG 4
/* Counts a negotiated link protocol by side; above MAX_LINK_PROTO_TO_LOG it is a BUG warning. */
void rep_hist_note_negotiated_link_proto(unsigned link_proto, int started_here);

#include "or/history/rephist_stats.h"

#endif
