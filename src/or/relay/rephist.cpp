#define REPHIST_PRIVATE
#include "or/relay/rephist.h"

#include "common/log.h"
#include "common/smartlist.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/onion.h"

#include <atomic>

uint64_t rephist_total_alloc = 0;
uint32_t rephist_total_num = 0;

static uint64_t total_bytes_read = 0;
static uint64_t total_bytes_written = 0;
static uint64_t total_dir_bytes_read = 0;
static uint64_t total_dir_bytes_written = 0;
/* Handshakes handed to workers since the last heartbeat, by type. */
static uint64_t onion_handshakes_assigned[MAX_ONION_HANDSHAKE_TYPE + 1];
static uint64_t onion_handshakes_requested[MAX_ONION_HANDSHAKE_TYPE + 1];

/* interim: only the byte totals are kept; no per-relay history exists yet. */
void rep_hist_init(void)
{
    total_bytes_read = total_bytes_written = 0;
    total_dir_bytes_read = total_dir_bytes_written = 0;
}

void rep_hist_free_all(void)
{
    rephist_total_alloc = 0;
    rephist_total_num = 0;
}

/* interim: kept as totals; the per-interval history is not built yet. */
void rep_hist_note_bytes_read(size_t num_bytes, time_t when)
{
    (void)when;
    total_bytes_read += num_bytes;
}

/* interim: kept as totals; the per-interval history is not built yet. */
void rep_hist_note_bytes_written(size_t num_bytes, time_t when)
{
    (void)when;
    total_bytes_written += num_bytes;
}

/* interim: kept as totals; the per-interval history is not built yet. */
void rep_hist_note_dir_bytes_read(size_t num_bytes, time_t when)
{
    (void)when;
    total_dir_bytes_read += num_bytes;
}

/* interim: kept as totals; the per-interval history is not built yet. */
void rep_hist_note_dir_bytes_written(size_t num_bytes, time_t when)
{
    (void)when;
    total_dir_bytes_written += num_bytes;
}

uint64_t rep_hist_get_total_bytes_read(void)
{
    return total_bytes_read;
}

uint64_t rep_hist_get_total_bytes_written(void)
{
    return total_bytes_written;
}

/* interim: the history rows of the state record are not read yet. */
int rep_hist_load_state(or_state_t *state, char **err)
{
    (void)state;
    *err = nullptr;
    return 0;
}

/* interim: the history rows of the state record are not written yet. */
void rep_hist_update_state(or_state_t *state)
{
    (void)state;
}

/* interim: exit-port statistics are not collected yet. */
void rep_hist_note_exit_bytes(uint16_t port, size_t num_written, size_t num_read)
{
    (void)port;
    (void)num_written;
    (void)num_read;
}

/* interim: connection statistics are not collected yet. */
void rep_hist_note_or_conn_bytes(uint64_t conn_id, size_t num_read, size_t num_written, time_t when)
{
    (void)conn_id;
    (void)num_read;
    (void)num_written;
    (void)when;
}

/* interim: the stability file is not read yet. */
int rep_hist_load_mtbf_data(time_t now)
{
    (void)now;
    return 0;
}

/* interim: the stability history does not exist yet, so nothing is written. */
int rep_hist_record_mtbf_data(time_t now, int missing_means_down)
{
    (void)now;
    (void)missing_means_down;
    return 0;
}

/* interim: there is no stability history to decay; asks again in an hour. */
time_t rep_hist_downrate_old_runs(time_t now)
{
    return now + 3600;
}

/* interim: there is no per-relay history to clean. */
void rep_history_clean(time_t before)
{
    (void)before;
}

/* interim: there is no per-relay history to log. */
void rep_hist_dump_stats(time_t now, int severity)
{
    (void)now;
    mox_log(severity, LD_HIST, "--------------- Dumping history information:");
}

void rep_hist_note_circuit_handshake_assigned(uint16_t type)
{
    if (type <= MAX_ONION_HANDSHAKE_TYPE)
        ++onion_handshakes_assigned[type];
}

void rep_hist_note_circuit_handshake_requested(uint16_t type)
{
    if (type <= MAX_ONION_HANDSHAKE_TYPE)
        ++onion_handshakes_requested[type];
}

/* interim: the onion-service statistics are not collected yet. */
void rep_hist_seen_new_rp_cell(void) {}

/* interim: logs only the assigned counts; the requested counts are kept but not reported yet. */
void rep_hist_log_circuit_handshake_stats(time_t now)
{
    (void)now;
    log_notice(LD_HEARTBEAT,
               "Circuit handshake stats since last time: %llu TAP, %llu NMOX handshakes "
               "assigned.",
               (unsigned long long)onion_handshakes_assigned[ONION_HANDSHAKE_TYPE_TAP],
               (unsigned long long)onion_handshakes_assigned[ONION_HANDSHAKE_TYPE_NMOX]);
    for (auto &n : onion_handshakes_assigned)
        n = 0;
}

/* Negotiated link protocols 0 to 4, by whether this side started the connection. */
static uint64_t link_proto_count[MAX_LINK_PROTO_TO_LOG + 1][2];

void rep_hist_note_negotiated_link_proto(unsigned link_proto, int started_here)
{
    started_here = !!started_here;
    if (link_proto > MAX_LINK_PROTO_TO_LOG) {
        log_warn(LD_BUG, "Can't log link protocol %u", link_proto);
        return;
    }
    ++link_proto_count[link_proto][started_here];
}

void rep_hist_log_link_protocol_counts(void)
{
    log_notice(
        LD_HEARTBEAT,
        "Since startup, we have initiated %llu v1 connections, %llu v2 connections, "
        "%llu v3 connections, and %llu v4 connections; and received %llu v1 connections, "
        "%llu v2 connections, %llu v3 connections, and %llu v4 connections.",
        (unsigned long long)link_proto_count[1][1], (unsigned long long)link_proto_count[2][1],
        (unsigned long long)link_proto_count[3][1], (unsigned long long)link_proto_count[4][1],
        (unsigned long long)link_proto_count[1][0], (unsigned long long)link_proto_count[2][0],
        (unsigned long long)link_proto_count[3][0], (unsigned long long)link_proto_count[4][0]);
}

uint64_t rep_hist_get_link_proto_count(unsigned link_proto, int started_here)
{
    return link_proto <= MAX_LINK_PROTO_TO_LOG ? link_proto_count[link_proto][!!started_here] : 0;
}

/* interim: ports are not predicted yet. */
int any_predicted_circuits(time_t now)
{
    (void)now;
    return 0;
}

/* interim: ports are not predicted yet, so building is always dormant. */
int rep_hist_circbuilding_dormant(time_t now)
{
    (void)now;
    return 1;
}

/* Worker threads count the relay side of the circuit handshakes. */
static std::atomic<uint64_t> pk_op_counts[N_PK_OPS];

void note_crypto_pk_op(pk_op_t operation)
{
    const int op = (int)operation;
    if (op < 0 || op >= N_PK_OPS) {
        log_warn(LD_BUG, "Unknown pk operation %d", op);
        return;
    }
    pk_op_counts[op].fetch_add(1, std::memory_order_relaxed);
}

uint64_t rep_hist_get_pk_op_count(pk_op_t operation)
{
    return pk_op_counts[(int)operation].load(std::memory_order_relaxed);
}

/* interim: the operations are counted, but the dump does not report the counts yet. */
void dump_pk_ops(int severity)
{
    mox_log(severity, LD_HIST,
            "PK operations: 0 directory objects signed, 0 directory objects "
            "verified.");
}

/* interim: buffer statistics are not collected yet. */
void rep_hist_buffer_stats_init(time_t now)
{
    (void)now;
}
/* interim: nothing is collected yet, so there is nothing to stop. */
void rep_hist_buffer_stats_term(void) {}
/* interim: nothing is collected, so no file is ever due. */
time_t rep_hist_buffer_stats_write(time_t now)
{
    (void)now;
    return 0;
}
/* interim: exit statistics are not collected yet. */
void rep_hist_exit_stats_init(time_t now)
{
    (void)now;
}
/* interim: nothing is collected yet, so there is nothing to stop. */
void rep_hist_exit_stats_term(void) {}
/* interim: nothing is collected, so no file is ever due. */
time_t rep_hist_exit_stats_write(time_t now)
{
    (void)now;
    return 0;
}
/* interim: connection statistics are not collected yet. */
void rep_hist_conn_stats_init(time_t now)
{
    (void)now;
}
/* interim: nothing is collected yet, so there is nothing to stop. */
void rep_hist_conn_stats_term(void) {}
/* interim: nothing is collected, so no file is ever due. */
time_t rep_hist_conn_stats_write(time_t now)
{
    (void)now;
    return 0;
}
/* interim: onion-service statistics are not collected yet. */
void rep_hist_hs_stats_init(time_t now)
{
    (void)now;
}
/* interim: nothing is collected yet, so there is nothing to stop. */
void rep_hist_hs_stats_term(void) {}
/* interim: nothing is collected, so no file is ever due. */
time_t rep_hist_hs_stats_write(time_t now)
{
    (void)now;
    return 0;
}
/* interim: descriptor statistics are not collected yet. */
void rep_hist_desc_stats_init(time_t now)
{
    (void)now;
}
/* interim: nothing is collected yet, so there is nothing to stop. */
void rep_hist_desc_stats_term(void) {}
/* interim: nothing is collected, so no file is ever due. */
time_t rep_hist_desc_stats_write(time_t now)
{
    (void)now;
    return 0;
}

/* interim: per-relay connection history is not kept yet. */
void rep_hist_note_connect_succeeded(const char *id, time_t when)
{
    (void)id;
    (void)when;
}

/* interim: no per-relay history is kept yet, so there is no uptime run to end. */
void rep_hist_note_router_unreachable(const char *id, time_t when)
{
    (void)id;
    (void)when;
}

/* interim: there is no per-relay history yet. */
void rep_hist_note_connect_failed(const char *id, time_t when)
{
    (void)id;
    (void)when;
}

/* interim: there is no per-relay history yet. */
void rep_hist_note_disconnect(const char *id, time_t when)
{
    (void)id;
    (void)when;
}

/* interim: there is no per-relay history yet. */
void rep_hist_note_connection_died(const char *id, time_t when)
{
    (void)id;
    (void)when;
}

/* interim: buffer statistics are not collected yet. */
void rep_hist_buffer_stats_add_circ(const circuit_t *circ, time_t end_of_interval)
{
    (void)circ;
    (void)end_of_interval;
}

/* interim: no port use is recorded yet, so nothing is predicted. */
smartlist_t *rep_hist_get_predicted_ports(time_t now)
{
    (void)now;
    return smartlist_new();
}

/* interim: nothing is predicted, so there is nothing to forget. */
void rep_hist_remove_predicted_ports(const smartlist_t *ports)
{
    (void)ports;
}

/* interim: internal circuit use is not recorded yet. */
void rep_hist_note_used_internal(time_t now, int need_uptime, int need_capacity)
{
    (void)now;
    (void)need_uptime;
    (void)need_capacity;
}

/* interim: internal circuit use is not recorded yet, so none is predicted. */
int rep_hist_get_predicted_internal(time_t now, int *need_uptime, int *need_capacity)
{
    (void)now;
    *need_uptime = *need_capacity = 0;
    return 0;
}

/* interim: there is no per-relay history of extends yet. */
void rep_hist_note_extend_succeeded(const char *from_id, const char *to_id)
{
    (void)from_id;
    (void)to_id;
}

/* interim: there is no per-relay history of extends yet. */
void rep_hist_note_extend_failed(const char *from_id, const char *to_id)
{
    (void)from_id;
    (void)to_id;
}
