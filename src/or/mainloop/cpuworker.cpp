/*
 * Hands create cells to a pool of worker threads and passes the finished handshake replies to the
 * waiting circuits. A job carries a copy of the request to a worker, which writes its reply back
 * into the same job; the reply callback then answers or closes the circuit and starts further
 * waiting cells. The count of pending jobs caps how many are in flight, and a linked list of them
 * lets shutdown release jobs whose replies were never handled. Until cpu_init has started the
 * pool, new handshakes are refused. Circuit work goes through hook tables, where a test hook wins
 * over the circuit hook of the same name.
 */
#define CPUWORKER_PRIVATE
#include "or/mainloop/cpuworker.h"

#include <event2/event.h>

#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util_time.h"
#include "common/workqueue.h"
#include "or/config/config.h"
#include "or/or.h"
#include "or/history/rephist.h"
#include "or/circuit/circuit_st.h"
#include "or/config/or_options_st.h"
#include "or/circuit/create_cell_st.h"

#include <cstring>

static threadpool_t *threadpool = nullptr;
static replyqueue_t *replyqueue = nullptr;
static struct event *reply_event = nullptr;
// Cap on jobs in flight. At this value assign_onionskin_to_cpuworker sends further cells to the
// waiting list instead of the pool.
static int max_pending_tasks = CPUWORKER_DEFAULT_MAX_PENDING;
// Jobs handed to the pool and neither answered nor cancelled. It must change together with
// membership of outstanding_jobs.
static int total_pending_tasks = 0;
static mox_weak_rng_t request_sample_rng;
// Per handshake type: a sample count and the summed times of those samples. All three move
// together, or the averages go wrong.
static cpuworker_stats_t stats;
// Head of the doubly linked list of jobs in flight, newest first.
static cpuworker_job_t *outstanding_jobs = nullptr;
static cpuworker_hooks_t hooks;
static cpuworker_circuit_hooks_t circuit_hooks;

/* Before this many measured handshakes of a type every job is timed; afterwards one in
 * REQUEST_SAMPLE_ONE_IN. */
static constexpr uint64_t MIN_SAMPLES_BEFORE_SAMPLING = 4096;
static constexpr int32_t REQUEST_SAMPLE_ONE_IN = 128;
/* Halving the sums past this count keeps recent behaviour dominant and the sums from
 * overflowing. */
static constexpr uint64_t MAX_SAMPLES_BEFORE_HALVING = 500000;
/* Below this many samples the averages are not trusted. */
static constexpr uint64_t MIN_SAMPLES_FOR_ESTIMATE = 100;
static constexpr uint64_t DEFAULT_USEC_PER_ONIONSKIN = 1000;

// Called on the worker threads, which read the hook tables without a lock, so the hooks need to be
// in place before jobs are queued. With no hook the handshake counts as failed.
static int call_server_handshake(int type, const uint8_t *onion_skin, size_t onionskin_len,
                                 const server_onion_keys_t *keys, uint8_t *reply_out,
                                 uint8_t *keys_out, size_t key_out_len, uint8_t *rend_nonce_out)
{
    auto fn = hooks.server_handshake ? hooks.server_handshake : circuit_hooks.server_handshake;
    if (!fn)
        return -1;
    return fn(type, onion_skin, onionskin_len, keys, reply_out, keys_out, key_out_len,
              rend_nonce_out);
}

// On success the waiting list has taken onionskin; on a negative result, including a missing hook,
// the caller still owns it and frees it.
static int call_pending_add(or_circuit_t *circ, create_cell_t *onionskin)
{
    auto fn = hooks.pending_add ? hooks.pending_add : circuit_hooks.pending_add;
    return fn ? fn(circ, onionskin) : -1;
}

static or_circuit_t *call_next_task(create_cell_t **onionskin_out)
{
    auto fn = hooks.next_task ? hooks.next_task : circuit_hooks.next_task;
    return fn ? fn(onionskin_out) : nullptr;
}

static int call_answer(or_circuit_t *circ, const created_cell_t *created_cell, const char *keys,
                       size_t keys_len, const uint8_t *rend_circ_nonce)
{
    auto fn = hooks.answer ? hooks.answer : circuit_hooks.answer;
    return fn ? fn(circ, created_cell, keys, keys_len, rend_circ_nonce) : -1;
}

static void mark_circuit_for_close(or_circuit_t *circ, int reason)
{
    if (circuit_hooks.mark_for_close)
        circuit_hooks.mark_for_close(circ, reason);
}

// The table is copied, so h need not outlive the call. Null clears the hooks, and callers here
// test each pointer before using it.
void cpuworker_set_circuit_hooks(const cpuworker_circuit_hooks_t *h)
{
    circuit_hooks = h ? *h : cpuworker_circuit_hooks_t{};
}

static void get_now(struct timeval *tv)
{
    if (hooks.gettimeofday)
        hooks.gettimeofday(tv);
    else
        mox_gettimeofday(tv);
}

static void job_link(cpuworker_job_t *job)
{
    job->prev_job = nullptr;
    job->next_job = outstanding_jobs;
    if (outstanding_jobs)
        outstanding_jobs->prev_job = job;
    outstanding_jobs = job;
}

// The job must be in the list: a job already unlinked has a null prev_job, so unlinking it again
// would set the head to null and lose the remaining jobs.
static void job_unlink(cpuworker_job_t *job)
{
    if (job->prev_job)
        job->prev_job->next_job = job->next_job;
    else
        outstanding_jobs = job->next_job;
    if (job->next_job)
        job->next_job->prev_job = job->prev_job;
    job->prev_job = job->next_job = nullptr;
}

/* ---- Per-thread state ---- */

void *worker_state_new(void *arg)
{
    (void)arg;
    // Used both for a worker's first state and for the replacement state of a key update. The
    // zeroed memory makes generation start at 0.
    worker_state_t *ws = static_cast<worker_state_t *>(mox_calloc(1, sizeof(worker_state_t)));
    ws->onion_keys = circuit_hooks.onion_keys_new ? circuit_hooks.onion_keys_new() : nullptr;
    return ws;
}

void worker_state_free(void *arg)
{
    worker_state_t *ws = static_cast<worker_state_t *>(arg);
    if (!ws)
        return;
    // The hook has to accept null, because update_state_threadfn empties an update before freeing
    // it through here.
    if (circuit_hooks.onion_keys_free)
        circuit_hooks.onion_keys_free(ws->onion_keys);
    ws->onion_keys = nullptr;
    mox_free_(ws);
}

workqueue_reply_t update_state_threadfn(void *state_, void *update_)
{
    worker_state_t *state = static_cast<worker_state_t *>(state_);
    worker_state_t *update = static_cast<worker_state_t *>(update_);
    // The worker's old keys go first, then it takes over the pointer from the update rather than
    // copying the keys.
    if (circuit_hooks.onion_keys_free)
        circuit_hooks.onion_keys_free(state->onion_keys);
    state->onion_keys = update->onion_keys;
    // Without this, freeing the update would also free the keys the worker has just taken over.
    update->onion_keys = nullptr;
    worker_state_free(update);
    ++state->generation;
    return WQ_RPL_REPLY;
}

static void replyqueue_process_cb(evutil_socket_t sock, short events, void *arg)
{
    (void)sock;
    (void)events;
    replyqueue_process(static_cast<replyqueue_t *>(arg));
}

void cpu_init(void)
{
    // Each piece is created only if absent, so a call after a failed one resumes where that one
    // stopped.
    if (!replyqueue) {
        replyqueue = replyqueue_new(0);
        if (!replyqueue) {
            log_warn(LD_OR, "Unable to make the reply queue for worker threads.");
            return;
        }
    }
    if (!reply_event) {
        // EV_PERSIST keeps the event pending after each callback; otherwise only the first batch
        // of replies would be noticed.
        reply_event = event_new(mox_libevent_get_base(), replyqueue_get_socket(replyqueue),
                                EV_READ | EV_PERSIST, replyqueue_process_cb, replyqueue);
        if (!reply_event || event_add(reply_event, nullptr) < 0) {
            log_warn(LD_OR, "Unable to watch the reply queue of the worker threads.");
            mox_event_free(reply_event);
            reply_event = nullptr;
            return;
        }
    }
    const int n_cpus = get_num_cpus(get_options());
    if (!threadpool) {
        /* The handshakes draw randomness on the workers, which gives each one the TLS library's
         * per-thread generators: freed as each worker ends, before cpuworker_free_all returns. */
        workqueue_set_thread_exit_fn(crypto_thread_cleanup);
        threadpool =
            threadpool_new(n_cpus, replyqueue, worker_state_new, worker_state_free, nullptr);
        if (!threadpool) {
            log_warn(LD_OR, "Unable to start the worker threads; relay handshakes cannot be "
                            "answered.");
            return;
        }
    }
    // Reached only with a running pool; after an early return the previous cap stays in force.
    max_pending_tasks = n_cpus * CPUWORKER_TASKS_PER_CPU;
    crypto_seed_weak_rng(&request_sample_rng);
}

void cpuworkers_rotate_keyinfo(void)
{
    if (!threadpool)
        return;
    // worker_state_new supplies the states carrying new keys, update_state_threadfn swaps them in
    // on the workers, and worker_state_free disposes of unused ones.
    if (threadpool_queue_update(threadpool, worker_state_new, update_state_threadfn,
                                worker_state_free, nullptr)) {
        log_warn(LD_OR, "Failed to queue key update for worker threads.");
    }
}

/* ---- Statistics ---- */

uint64_t estimated_usec_for_onionskins(uint32_t n, uint16_t onionskin_type)
{
    // With 99 samples, 5 onionskins are estimated at 5 * 1000 = 5000 usec. The sample test also
    // keeps the divisor below from being zero.
    if (onionskin_type > MAX_ONION_HANDSHAKE_TYPE ||
        stats.onionskins_n_processed[onionskin_type] < MIN_SAMPLES_FOR_ESTIMATE)
        return DEFAULT_USEC_PER_ONIONSKIN * (uint64_t)n;
    // Multiplying first keeps the fraction of the average: 50150 usec over 100 samples gives 1504
    // for 3 onionskins, where dividing first would give 1503.
    return (stats.onionskins_usec_internal[onionskin_type] * (uint64_t)n) /
           stats.onionskins_n_processed[onionskin_type];
}

void cpuworker_log_onionskin_overhead(int severity, int onionskin_type,
                                      const char *onionskin_type_name)
{
    // The type is signed here, so negative values must be refused before it indexes the arrays.
    if (onionskin_type < 0 || onionskin_type > MAX_ONION_HANDSHAKE_TYPE)
        return;
    const uint64_t count = stats.onionskins_n_processed[onionskin_type];
    const uint64_t internal = stats.onionskins_usec_internal[onionskin_type];
    const uint64_t roundtrip = stats.onionskins_usec_roundtrip[onionskin_type];
    if (!count || !internal || !roundtrip)
        return;
    /* A round trip can only come out below the work inside it after a clock step; unsigned
     * subtraction would then report an absurd overhead. */
    if (roundtrip <= internal)
        return;
    // With 200 samples, 60000 usec of work and 80000 usec of round trips, this is 100 usec each
    // and the relative overhead is 33.33%. An average below 1 usec truncates to 0 and is not
    // logged.
    const uint64_t overhead = (roundtrip - internal) / count;
    if (!overhead)
        return;
    const double relative = ((double)roundtrip - (double)internal) / (double)internal;
    mox_log(severity, LD_OR,
            "%s onionskins have averaged %u usec overhead (%.2f%%) in cpuworker code ",
            onionskin_type_name, (unsigned)overhead, relative * 100);
}

int should_time_request(uint16_t onionskin_type)
{
    if (onionskin_type > MAX_ONION_HANDSHAKE_TYPE)
        return 0;
    if (stats.onionskins_n_processed[onionskin_type] < MIN_SAMPLES_BEFORE_SAMPLING)
        return 1;
    // The draw lies in 0 to 127, so about one request in 128 is timed.
    return mox_weak_random_range(&request_sample_rng, REQUEST_SAMPLE_ONE_IN) == 0;
}

static void note_timing(const cpuworker_reply_t *rpl)
{
    // Failed handshakes stay out of the averages; the worker clears timed along with the rest of a
    // failed reply.
    if (!rpl->timed || !rpl->success || rpl->handshake_type > MAX_ONION_HANDSHAKE_TYPE)
        return;
    struct timeval now;
    get_now(&now);
    const long usec_roundtrip = tv_udiff(&rpl->started_at, &now);
    // A clock step during the job can make the difference negative or huge. A negative value would
    // also become enormous in the unsigned sum.
    if (usec_roundtrip < 0 || usec_roundtrip >= MAX_BELIEVABLE_ONIONSKIN_DELAY)
        return;
    const uint16_t t = rpl->handshake_type;
    ++stats.onionskins_n_processed[t];
    stats.onionskins_usec_internal[t] += rpl->n_usec;
    stats.onionskins_usec_roundtrip[t] += (uint64_t)usec_roundtrip;
    // At 500000 samples the count drops to 250000 and the sums halve with it, so the averages hold
    // while later samples weigh more. The count stays above the sampling threshold, so timing does
    // not return to every job.
    if (stats.onionskins_n_processed[t] >= MAX_SAMPLES_BEFORE_HALVING) {
        stats.onionskins_n_processed[t] /= 2;
        stats.onionskins_usec_internal[t] /= 2;
        stats.onionskins_usec_roundtrip[t] /= 2;
    }
}

/* ---- Jobs ---- */

workqueue_reply_t cpuworker_onion_handshake_threadfn(void *state_, void *work_)
{
    worker_state_t *state = static_cast<worker_state_t *>(state_);
    cpuworker_job_t *job = static_cast<cpuworker_job_t *>(work_);

    cpuworker_request_t req;
    // The worker uses a local copy, because the job itself receives the reply at the end.
    memcpy(&req, &job->u.request, sizeof(req));
    mox_assert(req.magic == CPUWORKER_REQUEST_MAGIC);

    cpuworker_reply_t rpl;
    memset(&rpl, 0, sizeof(rpl));
    // The timing fields travel back with the reply so that note_timing can compute the round trip.
    rpl.timed = req.timed;
    rpl.started_at = req.started_at;
    rpl.handshake_type = req.create_cell.handshake_type;

    struct timeval tv_start = {0, 0};
    if (req.timed)
        get_now(&tv_start);

    const create_cell_t *cc = &req.create_cell;
    // Starting at -1 sends a cell with an oversized length down the failure path without calling
    // the handshake.
    int n = -1;
    /* The parser bounds the length already; a job must still never read past the body. */
    if (cc->handshake_len <= sizeof(cc->onionskin))
        n = call_server_handshake(cc->handshake_type, cc->onionskin, cc->handshake_len,
                                  state->onion_keys, rpl.created_cell.reply, rpl.keys,
                                  sizeof(rpl.keys), rpl.rend_auth_material);
    // The negative test comes first, since a negative n cast to size_t would be meaningless as a
    // length.
    if (n < 0 || (size_t)n > sizeof(rpl.created_cell.reply)) {
        log_debug(LD_OR, "onion_skin_server_handshake failed.");
        // Removes whatever the handshake had written, key material included, and leaves success at
        // 0.
        memset(&rpl, 0, sizeof(rpl));
    } else {
        log_debug(LD_OR, "onion_skin_server_handshake succeeded.");
        rpl.created_cell.handshake_len = (uint16_t)n;
        // The answer matches the form of the request, so a CREATE2 gets a CREATED2. Another cell
        // type here is a programming error.
        switch (cc->cell_type) {
        case CELL_CREATE:
            rpl.created_cell.cell_type = CELL_CREATED;
            break;
        case CELL_CREATE_FAST:
            rpl.created_cell.cell_type = CELL_CREATED_FAST;
            break;
        case CELL_CREATE2:
            rpl.created_cell.cell_type = CELL_CREATED2;
            break;
        default:
            mox_assert(0);
        }
        rpl.success = 1;
    }
    // Set after both branches because the failure branch zeroes the whole reply.
    rpl.magic = CPUWORKER_REPLY_MAGIC;
    if (req.timed) {
        struct timeval tv_end;
        get_now(&tv_end);
        const long usec = tv_udiff(&tv_start, &tv_end);
        if (usec < 0 || usec > MAX_BELIEVABLE_ONIONSKIN_DELAY)
            rpl.n_usec = (uint32_t)MAX_BELIEVABLE_ONIONSKIN_DELAY;
        else
            rpl.n_usec = (uint32_t)usec;
    }

    memcpy(&job->u.reply, &rpl, sizeof(rpl));
    // Both copies can hold handshake secrets and would otherwise linger on the worker's stack.
    memwipe(&req, 0, sizeof(req));
    memwipe(&rpl, 0, sizeof(rpl));
    return WQ_RPL_REPLY;
}

static void queue_pending_tasks(void)
{
    // This is the same limit that assign_onionskin_to_cpuworker tests, so a cell taken here is not
    // put back on the waiting list. A failed assignment leaves the count alone and the loop tries
    // the next circuit.
    while (total_pending_tasks < max_pending_tasks) {
        create_cell_t *onionskin = nullptr;
        or_circuit_t *circ = call_next_task(&onionskin);
        if (!circ)
            return;
        if (assign_onionskin_to_cpuworker(circ, onionskin))
            log_warn(LD_OR, "assign_to_cpuworker failed. Ignoring.");
    }
}

void cpuworker_onion_handshake_replyfn(void *work_)
{
    cpuworker_job_t *job = static_cast<cpuworker_job_t *>(work_);
    or_circuit_t *circ = nullptr;

    mox_assert(total_pending_tasks > 0);
    // Frees the slot first, so that queue_pending_tasks at the end can fill it.
    --total_pending_tasks;
    job_unlink(job);

    cpuworker_reply_t rpl;
    memcpy(&rpl, &job->u.reply, sizeof(rpl));
    mox_assert(rpl.magic == CPUWORKER_REPLY_MAGIC);

    note_timing(&rpl);

    circ = job->circ;
    log_debug(LD_OR, "Unpacking cpuworker reply %p, circ=%p, success=%d", (void *)job, (void *)circ,
              rpl.success);

    // A circuit that died while its job was out is kept as a bare allocation because the job still
    // points to it. This must be tested before other fields are used, and the memory is released
    // here.
    if (circ->magic == DEAD_CIRCUIT_MAGIC) {
        log_debug(LD_OR, "Circuit died while reply was pending. Freeing memory.");
        circ->magic = 0;
        mox_free_(circ);
        goto done;
    }

    // The work item is finished, so its handle must not be left for
    // cpuworker_cancel_circ_handshake to use.
    circ->workqueue_entry = nullptr;
    if (circ->marked_for_close) {
        log_debug(LD_OR, "circuit is already marked.");
        goto done;
    }

    if (!rpl.success) {
        log_debug(LD_OR, "decoding onionskin failed. (Old key or bad software.) Closing.");
        mark_circuit_for_close(circ, END_CIRC_REASON_MOXPROTOCOL);
        goto done;
    }
    {
        // The inner block confines r, as C++ does not let the earlier jumps to done cross its
        // initialization.
        const int r = call_answer(circ, &rpl.created_cell, (const char *)rpl.keys,
                                  sizeof(rpl.keys), rpl.rend_auth_material);
        if (r < 0) {
            log_warn(LD_OR, "onionskin_answer failed. Closing.");
            mark_circuit_for_close(circ, END_CIRC_REASON_INTERNAL);
            goto done;
        }
        log_debug(LD_OR, "onionskin_answer succeeded. Yay.");
    }

done:
    memwipe(&rpl, 0, sizeof(rpl));
    memwipe(job, 0, sizeof(*job));
    mox_free_(job);
    // Runs on every path to done, failures and dead circuits too; otherwise a freed slot could
    // leave waiting cells idle.
    queue_pending_tasks();
}

int assign_onionskin_to_cpuworker(or_circuit_t *circ, create_cell_t *onionskin)
{
    // onionskin is consumed whatever the result: freed here, or handed to the waiting list. 0
    // means queued or waiting, -1 that the circuit cannot be served.
    if (!threadpool) {
        /* The pool could not start (that was logged); a peer's CREATE must not bring the
         * relay down. */
        log_info(LD_OR, "No worker threads to answer a create request. Failing circ.");
        mox_free_(onionskin);
        return -1;
    }

    if (!circ->p_chan) {
        log_info(LD_OR, "circ->p_chan gone. Failing circ.");
        mox_free_(onionskin);
        return -1;
    }

    if (total_pending_tasks >= max_pending_tasks) {
        log_debug(LD_OR, "No idle cpuworkers. Queuing.");
        const int r = call_pending_add(circ, onionskin);
        if (r < 0) {
            mox_free_(onionskin);
            return -1;
        }
        return 0;
    }

    // Placed after the capacity test, so a cell that has to wait is counted once, when it actually
    // goes to a worker.
    if (circuit_hooks.prev_hop_is_known_relay && circuit_hooks.prev_hop_is_known_relay(circ))
        rep_hist_note_circuit_handshake_assigned(onionskin->handshake_type);

    const int should_time = should_time_request(onionskin->handshake_type);

    cpuworker_request_t req;
    memset(&req, 0, sizeof(req));
    req.magic = CPUWORKER_REQUEST_MAGIC;
    req.timed = should_time ? 1 : 0;
    memcpy(&req.create_cell, onionskin, sizeof(create_cell_t));
    // The request now has its own copy. The handshake type had to be read before this wipe.
    memwipe(onionskin, 0, sizeof(*onionskin));
    mox_free_(onionskin);
    if (should_time)
        get_now(&req.started_at);

    cpuworker_job_t *job = static_cast<cpuworker_job_t *>(mox_calloc(1, sizeof(cpuworker_job_t)));
    job->circ = circ;
    memcpy(&job->u.request, &req, sizeof(req));
    memwipe(&req, 0, sizeof(req));
    // The job is listed and counted before the pool gets it; from then on the reply callback, a
    // cancellation or shutdown releases it.
    job_link(job);

    ++total_pending_tasks;
    workqueue_entry_t *queue_entry = threadpool_queue_work(
        threadpool, cpuworker_onion_handshake_threadfn, cpuworker_onion_handshake_replyfn, job);
    log_debug(LD_OR, "Queued task %p (qe=%p, circ=%p)", (void *)job, (void *)queue_entry,
              (void *)circ);
    // Kept so that the handshake can be cancelled while it is still queued.
    circ->workqueue_entry = queue_entry;
    return 0;
}

void cpuworker_cancel_circ_handshake(or_circuit_t *circ)
{
    if (!circ->workqueue_entry)
        return;
    cpuworker_job_t *job =
        static_cast<cpuworker_job_t *>(workqueue_entry_cancel(circ->workqueue_entry));
    // Null means the job could not be withdrawn. It stays listed and counted, and the entry stays
    // set until the reply callback clears it.
    if (!job)
        return;
    job_unlink(job);
    memwipe(job, 0xE0, sizeof(*job));
    mox_free_(job);
    mox_assert(total_pending_tasks > 0);
    --total_pending_tasks;
    circ->workqueue_entry = nullptr;
}

void cpuworker_free_all(void)
{
    /* Workers finish what they hold; their replies are dropped with the queue below. */
    threadpool_free(threadpool);
    threadpool = nullptr;
    // The event goes before the queue, since it watches the queue's socket and passes the queue to
    // its callback.
    mox_event_free(reply_event);
    reply_event = nullptr;
    replyqueue_free(replyqueue);
    replyqueue = nullptr;

    // What remains are jobs whose reply callback never ran. Dead circuits are freed as that
    // callback would have done; live ones lose their entry, so a later cancel returns at once.
    while (outstanding_jobs) {
        cpuworker_job_t *job = outstanding_jobs;
        job_unlink(job);
        or_circuit_t *circ = job->circ;
        if (circ->magic == DEAD_CIRCUIT_MAGIC) {
            circ->magic = 0;
            mox_free_(circ);
        } else {
            circ->workqueue_entry = nullptr;
        }
        memwipe(job, 0, sizeof(*job));
        mox_free_(job);
    }
    // Puts the counters back to their starting values, so a later cpu_init begins with an empty
    // pipeline and no old averages.
    total_pending_tasks = 0;
    max_pending_tasks = CPUWORKER_DEFAULT_MAX_PENDING;
    memset(&stats, 0, sizeof(stats));
}

/* ---- Test access ---- */

void cpuworker_set_hooks_for_testing(const cpuworker_hooks_t *h)
{
    // The table is copied; null removes the test hooks, so calls fall through to the circuit hooks
    // and the real clock.
    if (h)
        hooks = *h;
    else
        memset(&hooks, 0, sizeof(hooks));
}

// Returns the live statistics, not a copy, so changes made through it affect the estimates and the
// sampling.
cpuworker_stats_t *cpuworker_get_stats_for_testing(void)
{
    return &stats;
}

// The live generator: seeding it makes the choices of should_time_request repeatable.
mox_weak_rng_t *cpuworker_get_sample_rng_for_testing(void)
{
    return &request_sample_rng;
}

int cpuworker_get_max_pending_tasks_for_testing(void)
{
    return max_pending_tasks;
}

int cpuworker_get_total_pending_tasks_for_testing(void)
{
    return total_pending_tasks;
}

int cpuworker_has_pool_for_testing(void)
{
    return threadpool != nullptr;
}
