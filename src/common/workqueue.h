/* A small pool of worker threads. The main thread queues work items; a worker runs each item's
 * work function on its own per-thread state; finished items come back through a reply queue,
 * whose socket wakes the event loop so that the main thread runs each item's reply function.
 * An update can be pushed to every thread's state; each thread applies it before its next item. */
#ifndef MOX_COMMON_WORKQUEUE_H
#define MOX_COMMON_WORKQUEUE_H

#include "common/compat_socket.h"
#include "common/util.h"

#include <cstdint>

/* What a work or update function tells its thread: anything but WQ_RPL_REPLY ends the thread. */
enum workqueue_reply_t {
    WQ_RPL_REPLY = 0,
    WQ_RPL_ERROR = 1,
    WQ_RPL_SHUTDOWN = 2,
};

struct workqueue_entry_t;
struct threadpool_t;
struct replyqueue_t;

/* A work or update function: runs on a worker with that worker's state and the argument. */
typedef workqueue_reply_t (*workqueue_threadfn_t)(void *state, void *arg);
/* A reply function: runs on the main thread with the item's argument. */
typedef void (*workqueue_replyfn_t)(void *arg);

/* Most threads a pool starts, whatever it is asked. */
constexpr int MAX_THREADPOOL_THREADS = 1024;

/* A reply queue with its wake-up sockets (alert_sockets_create with flags), or null when the
 * sockets cannot be made. Caller frees with replyqueue_free. */
MOX_MUST_CHECK replyqueue_t *replyqueue_new(uint32_t alertsocks_flags);
/* Closes the sockets and frees the queue; null is accepted. Replies still queued are dropped
 * without their reply functions. No pool may still use the queue. */
void replyqueue_free(replyqueue_t *queue);
/* The socket that becomes readable when replies wait: the caller watches it on the event loop
 * and then calls replyqueue_process. Borrowed; valid until replyqueue_free. */
mox_socket_t replyqueue_get_socket(replyqueue_t *queue);
/* Main thread only: empties the socket, then runs and frees every queued reply in order. */
void replyqueue_process(replyqueue_t *queue);

/* Starts n_threads workers (at most MAX_THREADPOOL_THREADS), each with the state
 * new_thread_state_fn(arg) makes (null functions: no state). Replies go to replyqueue, which is
 * borrowed and must outlive the pool. Null when n_threads is negative or a thread cannot start.
 * Caller frees with threadpool_free. */
MOX_MUST_CHECK threadpool_t *threadpool_new(int n_threads, replyqueue_t *replyqueue,
                                            void *(*new_thread_state_fn)(void *),
                                            void (*free_thread_state_fn)(void *), void *arg);
/* Stops every thread (each finishes the function it runs, then frees its state) and frees the
 * pool; null is accepted. Items still waiting are freed without running; their arguments stay
 * the caller's. Replies already queued stay on the reply queue. */
void threadpool_free(threadpool_t *pool);
/* What every worker thread of every pool runs last, after freeing its state and before its pool
 * counts it gone, so that threadpool_free returns only once it has run: a library's per-thread
 * data (the TLS library's random generators and error queue) goes there, which the thread's own
 * destructors would free only after threadpool_free has returned, perhaps after the process has
 * ended. Set it before starting pools; null (the default) runs nothing. */
typedef void (*workqueue_thread_exit_fn_t)(void);
void workqueue_set_thread_exit_fn(workqueue_thread_exit_fn_t fn);
/* Borrowed; the queue given to threadpool_new. */
replyqueue_t *threadpool_get_replyqueue(threadpool_t *pool);
/* Queues fn(state, arg) for some worker, then reply_fn(arg) on the main thread (null: none).
 * arg stays the caller's. Never fails. The item is borrowed; it is freed after its reply ran, or
 * by a successful workqueue_entry_cancel. */
workqueue_entry_t *threadpool_queue_work(threadpool_t *pool, workqueue_threadfn_t fn,
                                         workqueue_replyfn_t reply_fn, void *arg);
/* Makes every thread run fn(state, its argument) before its next item. A thread's argument is
 * dup_fn(arg), or arg itself when dup_fn is null (then free_fn must tolerate seeing it once per
 * thread). fn owns the argument it gets; arguments no thread took are released with free_fn
 * (null: not released) when the next update replaces them or the pool is freed. A thread that
 * missed an update applies only the latest one. Returns 0. */
int threadpool_queue_update(threadpool_t *pool, void *(*dup_fn)(void *), workqueue_threadfn_t fn,
                            void (*free_fn)(void *), void *arg);
/* If no worker has taken ent yet, removes and frees it and returns its argument (which the
 * caller gets back); otherwise null, and its reply will still come. */
void *workqueue_entry_cancel(workqueue_entry_t *ent);
/* Frees an item, not its argument; null is accepted. */
void workqueue_entry_free(workqueue_entry_t *ent);

#ifdef WORKQUEUE_PRIVATE
#include "common/compat_threads.h"

#include <sys/queue.h>

struct workqueue_entry_t {
    TAILQ_ENTRY(workqueue_entry_t) next_work; /* on the pool's work queue, then the replies */
    threadpool_t *on_pool;                    /* cleared when the reply is handled */
    uint8_t pending;                          /* 1 while in the work queue */
    workqueue_threadfn_t fn;
    workqueue_replyfn_t reply_fn;
    void *arg; /* the caller's */
};
TAILQ_HEAD(work_tailq_t, workqueue_entry_t);

struct workerthread_t {
    int index; /* slot in threads and update_args */
    threadpool_t *in_pool;
    void *state; /* touched only by this thread */
    replyqueue_t *reply_queue;
    unsigned generation; /* of the last update applied */
};

struct threadpool_t {
    workerthread_t **threads;
    mox_cond_t condition; /* idle workers wait here */
    work_tailq_t work;
    unsigned generation; /* updates queued so far */
    workqueue_threadfn_t update_fn;
    void (*free_update_arg_fn)(void *);
    void **update_args; /* n_threads entries; a thread takes its own and leaves null */
    int n_threads;
    mox_mutex_t lock; /* guards everything above and n_live */
    replyqueue_t *reply_queue;
    void *(*new_thread_state_fn)(void *);
    void (*free_thread_state_fn)(void *);
    void *new_thread_state_arg;
    int n_live;              /* threads started and not yet ended */
    mox_cond_t threads_gone; /* signalled when n_live reaches 0 */
};

struct replyqueue_t {
    mox_mutex_t lock;
    work_tailq_t answers;
    alert_sockets_t alert;
};

/* The thread starter; tests replace it to make starts fail. Null restores spawn_func. */
typedef int (*workqueue_spawn_fn_t)(void (*func)(void *), void *data);
void workqueue_set_spawn_fn_for_testing(workqueue_spawn_fn_t fn);
#endif

#endif
