/* Relay circuit handshakes handed to the worker threads: bounded job counts, per-thread onion-key
 * snapshots, answering finished jobs on the main thread, and handshake timing statistics. All
 * functions here run on the main thread. */
#ifndef MOX_OR_MAINLOOP_CPUWORKER_H
#define MOX_OR_MAINLOOP_CPUWORKER_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

struct or_circuit_t;
struct create_cell_t;
struct created_cell_t;
struct server_onion_keys_t;

/* What a handshake job needs of the circuit code (circuit/, above this folder): the relay's key
 * snapshot for each worker, the handshake itself (run on a worker thread), the queue of requests
 * waiting for a worker, the answer to a finished handshake, closing a circuit, and whether the
 * previous hop is a known relay (for the handshake statistics). The top installs it. Unset:
 * workers hold no keys, every handshake fails, nothing waits, answers fail, circuits are not
 * closed and no previous hop is a known relay. */
struct cpuworker_circuit_hooks_t {
    server_onion_keys_t *(*onion_keys_new)(void);
    void (*onion_keys_free)(server_onion_keys_t *keys);
    int (*server_handshake)(int type, const uint8_t *onion_skin, size_t onionskin_len,
                            const server_onion_keys_t *keys, uint8_t *reply_out, uint8_t *keys_out,
                            size_t key_out_len, uint8_t *rend_nonce_out);
    int (*pending_add)(or_circuit_t *circ, create_cell_t *onionskin);
    or_circuit_t *(*next_task)(create_cell_t **onionskin_out);
    int (*answer)(or_circuit_t *circ, const created_cell_t *created_cell, const char *keys,
                  size_t keys_len, const uint8_t *rend_circ_nonce);
    void (*mark_for_close)(or_circuit_t *circ, int reason);
    int (*prev_hop_is_known_relay)(const or_circuit_t *circ);
};
/* Copies hooks; null forgets them. Only while no job is outstanding. */
void cpuworker_set_circuit_hooks(const cpuworker_circuit_hooks_t *hooks);

/* Makes the reply queue, its event and the worker pool if they are missing, and sizes the job
 * limit to the processor count. The event base must exist. When the pool cannot start, none is
 * left (logged) and handshakes cannot be queued. */
void cpu_init(void);
/* Gives every worker a fresh snapshot of the onion keys, applied before its next job. */
void cpuworkers_rotate_keyinfo(void);
/* Queues the server handshake for circ (borrowed; it must outlive the job or be handled as
 * onion_pending_remove does), or hands it to the pending-onion queue when too many jobs are
 * outstanding. Takes ownership of onionskin in every case. 0, or -1 when there is no worker
 * pool, circ's previous hop is gone or the pending queue refuses (the caller closes circ). */
MOX_MUST_CHECK int assign_onionskin_to_cpuworker(or_circuit_t *circ, create_cell_t *onionskin);
/* Drops circ's job if no worker took it yet; otherwise its reply still comes. */
void cpuworker_cancel_circ_handshake(or_circuit_t *circ);
/* Expected worker time in microseconds for n handshakes of type. */
uint64_t estimated_usec_for_onionskins(uint32_t n, uint16_t onionskin_type);
/* Logs at severity the average queueing overhead measured for type, when there is any. name is
 * borrowed. */
void cpuworker_log_onionskin_overhead(int severity, int onionskin_type,
                                      const char *onionskin_type_name);
/* Stops the pool and releases the reply queue, its event and every outstanding job (dropping
 * their replies, and the memory of circuits freed while their job ran). cpu_init may run again
 * afterwards. */
void cpuworker_free_all(void);

#ifdef CPUWORKER_PRIVATE
#include <cstddef>
#include <sys/time.h>

#include "common/workqueue.h"
#include "or/circuit/create_cell_st.h"

#define CPUWORKER_REQUEST_MAGIC 0xDA4AFEEDu
#define CPUWORKER_REPLY_MAGIC 0x5EEDF00Du

/* Jobs allowed per processor, and before the pool is sized. */
constexpr int CPUWORKER_TASKS_PER_CPU = 64;
constexpr int CPUWORKER_DEFAULT_MAX_PENDING = 128;
/* Worker and round-trip times at or above this are not plausible. */
constexpr long MAX_BELIEVABLE_ONIONSKIN_DELAY = 2 * 1000 * 1000;

struct cpuworker_request_t {
    uint32_t magic;
    unsigned timed : 1;
    struct timeval started_at; /* set only when timed */
    create_cell_t create_cell;
};

struct cpuworker_reply_t {
    uint32_t magic;
    uint8_t success;
    unsigned timed : 1;
    uint16_t handshake_type;
    struct timeval started_at;
    uint32_t n_usec;
    created_cell_t created_cell;
    uint8_t keys[ONIONSKIN_KEYS_LEN];
    uint8_t rend_auth_material[ONIONSKIN_NONCE_LEN];
};

struct cpuworker_job_t {
    or_circuit_t *circ; /* borrowed */
    union {
        cpuworker_request_t request;
        cpuworker_reply_t reply;
    } u;
    /* Every outstanding job, so that shutdown can release them; main thread only. */
    cpuworker_job_t *prev_job;
    cpuworker_job_t *next_job;
};

struct worker_state_t {
    int generation;
    server_onion_keys_t *onion_keys; /* owned */
};

/* What the pool runs; exposed so that tests can drive them directly. */
void *worker_state_new(void *arg);
void worker_state_free(void *arg);
workqueue_reply_t update_state_threadfn(void *state, void *update);
workqueue_reply_t cpuworker_onion_handshake_threadfn(void *state, void *job);
void cpuworker_onion_handshake_replyfn(void *job);

/* Whether a new job of type is timed; draws from the sampling generator. */
int should_time_request(uint16_t onionskin_type);

/* The neighbours this module calls, replaceable by tests. A null member means the installed one
 * (cpuworker_set_circuit_hooks). */
struct cpuworker_hooks_t {
    int (*server_handshake)(int type, const uint8_t *onion_skin, size_t onionskin_len,
                            const server_onion_keys_t *keys, uint8_t *reply_out, uint8_t *keys_out,
                            size_t key_out_len, uint8_t *rend_nonce_out);
    int (*pending_add)(or_circuit_t *circ, create_cell_t *onionskin);
    or_circuit_t *(*next_task)(create_cell_t **onionskin_out);
    int (*answer)(or_circuit_t *circ, const created_cell_t *created_cell, const char *keys,
                  size_t keys_len, const uint8_t *rend_circ_nonce);
    void (*gettimeofday)(struct timeval *tv); /* called from workers too */
};
/* Copies hooks (null: all real). Only while no job is outstanding. */
void cpuworker_set_hooks_for_testing(const cpuworker_hooks_t *hooks);

/* Module state. Borrowed; valid until cpuworker_free_all. */
struct cpuworker_stats_t {
    uint64_t onionskins_n_processed[MAX_ONION_HANDSHAKE_TYPE + 1];
    uint64_t onionskins_usec_internal[MAX_ONION_HANDSHAKE_TYPE + 1];
    uint64_t onionskins_usec_roundtrip[MAX_ONION_HANDSHAKE_TYPE + 1];
};
cpuworker_stats_t *cpuworker_get_stats_for_testing(void);
mox_weak_rng_t *cpuworker_get_sample_rng_for_testing(void);
int cpuworker_get_max_pending_tasks_for_testing(void);
int cpuworker_get_total_pending_tasks_for_testing(void);
int cpuworker_has_pool_for_testing(void);
#endif

#endif
