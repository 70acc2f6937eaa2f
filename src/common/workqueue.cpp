#define WORKQUEUE_PRIVATE
#include "common/workqueue.h"
#include "common/compat_threads.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_time.h"

#include <atomic>
#include <cerrno>
#include <cstring>

static workqueue_spawn_fn_t spawn_fn = spawn_func;
static std::atomic<workqueue_thread_exit_fn_t> thread_exit_fn{nullptr};

void workqueue_set_thread_exit_fn(workqueue_thread_exit_fn_t fn)
{
    thread_exit_fn.store(fn);
}

void workqueue_set_spawn_fn_for_testing(workqueue_spawn_fn_t fn)
{
    spawn_fn = fn ? fn : spawn_func;
}

static workqueue_entry_t *workqueue_entry_new(workqueue_threadfn_t fn, workqueue_replyfn_t reply_fn,
                                              void *arg)
{
    auto *ent = static_cast<workqueue_entry_t *>(mox_malloc_zero(sizeof(workqueue_entry_t)));
    ent->fn = fn;
    ent->reply_fn = reply_fn;
    ent->arg = arg;
    return ent;
}

void workqueue_entry_free(workqueue_entry_t *ent)
{
    if (!ent)
        return;
    memset(ent, 0xf0, sizeof(*ent));
    mox_free_(ent);
}

void *workqueue_entry_cancel(workqueue_entry_t *ent)
{
    mox_assert(ent);
    threadpool_t *pool = ent->on_pool;
    mox_assert(pool);
    bool cancelled = false;
    void *result = nullptr;
    mox_mutex_acquire(&pool->lock);
    /* Read under the lock: a worker clears it when it takes the item. */
    if (ent->pending) {
        TAILQ_REMOVE(&pool->work, ent, next_work);
        cancelled = true;
        result = ent->arg;
    }
    mox_mutex_release(&pool->lock);
    if (cancelled)
        workqueue_entry_free(ent);
    return result;
}

/* Hands a finished item to the main thread. Only the first reply of a batch writes to the
 * socket: the main thread drains it before it empties the list, so nothing is left unseen. */
static void queue_reply(replyqueue_t *queue, workqueue_entry_t *work)
{
    mox_mutex_acquire(&queue->lock);
    const bool was_empty = TAILQ_EMPTY(&queue->answers);
    TAILQ_INSERT_TAIL(&queue->answers, work, next_work);
    mox_mutex_release(&queue->lock);
    /* A full socket already counts as sent; only a broken pair fails, and a worker can do
     * nothing about that. */
    if (was_empty)
        (void)queue->alert.alert_fn(queue->alert.write_fd);
}

/* Ends a worker: its state goes with it, and the pool learns that one fewer thread refers to it.
 * Nothing of the pool is touched after the last release, so the pool may be freed at once. */
static void worker_thread_exit(workerthread_t *thread)
{
    threadpool_t *pool = thread->in_pool;
    const int index = thread->index;
    if (pool->free_thread_state_fn)
        pool->free_thread_state_fn(thread->state);
    mox_free_(thread);
    /* Before the pool hears of it: the threads are detached, and their own destructors may run
     * after threadpool_free has returned and the process has gone on, or ended. */
    if (workqueue_thread_exit_fn_t fn = thread_exit_fn.load())
        fn();

    mox_mutex_acquire(&pool->lock);
    pool->threads[index] = nullptr;
    if (--pool->n_live == 0)
        mox_cond_signal_all(&pool->threads_gone);
    mox_mutex_release(&pool->lock);
}

static void worker_thread_main(void *thread_)
{
    auto *thread = static_cast<workerthread_t *>(thread_);
    threadpool_t *pool = thread->in_pool;

    mox_mutex_acquire(&pool->lock);
    for (;;) {
        /* A pending update comes before any further work, even when items wait. */
        if (pool->generation != thread->generation) {
            void *arg = pool->update_args[thread->index];
            pool->update_args[thread->index] = nullptr;
            workqueue_threadfn_t fn = pool->update_fn;
            thread->generation = pool->generation;
            mox_mutex_release(&pool->lock);

            workqueue_reply_t result = fn(thread->state, arg);
            if (result != WQ_RPL_REPLY)
                break;
            mox_mutex_acquire(&pool->lock);
            continue;
        }
        workqueue_entry_t *work = TAILQ_FIRST(&pool->work);
        if (work) {
            TAILQ_REMOVE(&pool->work, work, next_work);
            work->pending = 0;
            mox_mutex_release(&pool->lock);

            workqueue_reply_t result = work->fn(thread->state, work->arg);
            /* Queued even when the thread ends, so that the caller still gets its argument. */
            queue_reply(thread->reply_queue, work);
            if (result != WQ_RPL_REPLY)
                break;
            mox_mutex_acquire(&pool->lock);
            continue;
        }
        if (mox_cond_wait(&pool->condition, &pool->lock, nullptr) < 0)
            log_warn(LD_GENERAL, "Fail mox_cond_wait.");
    }
    worker_thread_exit(thread);
}

/* Called with the pool's lock held. The record is set up before the thread starts, since the
 * thread reads it at once. */
static int threadpool_start_thread(threadpool_t *pool)
{
    void *state =
        pool->new_thread_state_fn ? pool->new_thread_state_fn(pool->new_thread_state_arg) : nullptr;
    auto *thread = static_cast<workerthread_t *>(mox_malloc_zero(sizeof(workerthread_t)));
    thread->index = pool->n_threads;
    thread->in_pool = pool;
    thread->state = state;
    thread->reply_queue = pool->reply_queue;
    thread->generation = 0;
    if (spawn_fn(worker_thread_main, thread) < 0) {
        log_err(LD_GENERAL, "Can't launch worker thread.");
        if (pool->free_thread_state_fn)
            pool->free_thread_state_fn(state);
        mox_free_(thread);
        return -1;
    }
    pool->threads[pool->n_threads++] = thread;
    ++pool->n_live;
    return 0;
}

/* Releases what threadpool_new made before any thread started. */
static void threadpool_free_unstarted(threadpool_t *pool)
{
    mox_cond_uninit(&pool->threads_gone);
    mox_cond_uninit(&pool->condition);
    mox_mutex_uninit(&pool->lock);
    mox_free_(pool);
}

threadpool_t *threadpool_new(int n_threads, replyqueue_t *replyqueue,
                             void *(*new_thread_state_fn)(void *),
                             void (*free_thread_state_fn)(void *), void *arg)
{
    mox_assert(replyqueue);
    auto *pool = static_cast<threadpool_t *>(mox_malloc_zero(sizeof(threadpool_t)));
    mox_mutex_init_nonrecursive(&pool->lock);
    if (mox_cond_init(&pool->condition) < 0) {
        mox_mutex_uninit(&pool->lock);
        mox_free_(pool);
        return nullptr;
    }
    if (mox_cond_init(&pool->threads_gone) < 0) {
        mox_cond_uninit(&pool->condition);
        mox_mutex_uninit(&pool->lock);
        mox_free_(pool);
        return nullptr;
    }
    TAILQ_INIT(&pool->work);
    pool->new_thread_state_fn = new_thread_state_fn;
    pool->free_thread_state_fn = free_thread_state_fn;
    pool->new_thread_state_arg = arg;
    pool->reply_queue = replyqueue;

    if (n_threads < 0) {
        threadpool_free_unstarted(pool);
        return nullptr;
    }
    if (n_threads > MAX_THREADPOOL_THREADS)
        n_threads = MAX_THREADPOOL_THREADS;

    mox_mutex_acquire(&pool->lock);
    pool->threads = static_cast<workerthread_t **>(
        mox_calloc(n_threads ? (size_t)n_threads : 1, sizeof(workerthread_t *)));
    while (pool->n_threads < n_threads) {
        if (threadpool_start_thread(pool) < 0) {
            mox_mutex_release(&pool->lock);
            /* The threads already running refer to the pool: stop them before it goes. */
            threadpool_free(pool);
            return nullptr;
        }
    }
    mox_mutex_release(&pool->lock);
    return pool;
}

static workqueue_reply_t shutdown_threadfn(void *state, void *arg)
{
    (void)state;
    (void)arg;
    return WQ_RPL_SHUTDOWN;
}

void threadpool_free(threadpool_t *pool)
{
    if (!pool)
        return;
    (void)threadpool_queue_update(pool, nullptr, shutdown_threadfn, nullptr, nullptr);

    mox_mutex_acquire(&pool->lock);
    while (pool->n_live > 0) {
        if (mox_cond_wait(&pool->threads_gone, &pool->lock, nullptr) < 0)
            log_warn(LD_GENERAL, "Fail mox_cond_wait.");
    }
    mox_mutex_release(&pool->lock);

    /* No thread is left, so nothing below races. */
    while (workqueue_entry_t *ent = TAILQ_FIRST(&pool->work)) {
        TAILQ_REMOVE(&pool->work, ent, next_work);
        workqueue_entry_free(ent);
    }
    if (pool->update_args) {
        if (pool->free_update_arg_fn) {
            for (int i = 0; i < pool->n_threads; ++i) {
                if (pool->update_args[i])
                    pool->free_update_arg_fn(pool->update_args[i]);
            }
        }
        mox_free_(pool->update_args);
    }
    mox_free_(pool->threads);
    threadpool_free_unstarted(pool);
}

replyqueue_t *threadpool_get_replyqueue(threadpool_t *pool)
{
    mox_assert(pool);
    return pool->reply_queue;
}

workqueue_entry_t *threadpool_queue_work(threadpool_t *pool, workqueue_threadfn_t fn,
                                         workqueue_replyfn_t reply_fn, void *arg)
{
    mox_assert(pool);
    mox_assert(fn);
    workqueue_entry_t *ent = workqueue_entry_new(fn, reply_fn, arg);
    ent->on_pool = pool;
    ent->pending = 1;

    mox_mutex_acquire(&pool->lock);
    TAILQ_INSERT_TAIL(&pool->work, ent, next_work);
    mox_cond_signal_one(&pool->condition);
    mox_mutex_release(&pool->lock);
    return ent;
}

int threadpool_queue_update(threadpool_t *pool, void *(*dup_fn)(void *), workqueue_threadfn_t fn,
                            void (*free_fn)(void *), void *arg)
{
    mox_assert(pool);
    mox_assert(fn);

    mox_mutex_acquire(&pool->lock);
    const int n_threads = pool->n_threads;
    auto **new_args =
        static_cast<void **>(mox_calloc(n_threads ? (size_t)n_threads : 1, sizeof(void *)));
    for (int i = 0; i < n_threads; ++i)
        new_args[i] = dup_fn ? dup_fn(arg) : arg;
    void **old_args = pool->update_args;
    void (*old_free_fn)(void *) = pool->free_update_arg_fn;
    pool->update_args = new_args;
    pool->update_fn = fn;
    pool->free_update_arg_fn = free_fn;
    ++pool->generation;
    mox_cond_signal_all(&pool->condition);
    mox_mutex_release(&pool->lock);

    /* Left by threads that had not applied the replaced update yet; n_threads never changes
     * once the pool is made, so the old array has as many entries. */
    if (old_args) {
        if (old_free_fn) {
            for (int i = 0; i < n_threads; ++i) {
                if (old_args[i])
                    old_free_fn(old_args[i]);
            }
        }
        mox_free_(old_args);
    }
    return 0;
}

replyqueue_t *replyqueue_new(uint32_t alertsocks_flags)
{
    auto *rq = static_cast<replyqueue_t *>(mox_malloc_zero(sizeof(replyqueue_t)));
    if (alert_sockets_create(&rq->alert, alertsocks_flags) < 0) {
        mox_free_(rq);
        return nullptr;
    }
    mox_mutex_init(&rq->lock);
    TAILQ_INIT(&rq->answers);
    return rq;
}

void replyqueue_free(replyqueue_t *queue)
{
    if (!queue)
        return;
    while (workqueue_entry_t *ent = TAILQ_FIRST(&queue->answers)) {
        TAILQ_REMOVE(&queue->answers, ent, next_work);
        workqueue_entry_free(ent);
    }
    (void)alert_sockets_close(&queue->alert);
    mox_mutex_uninit(&queue->lock);
    mox_free_(queue);
}

mox_socket_t replyqueue_get_socket(replyqueue_t *queue)
{
    mox_assert(queue);
    return queue->alert.read_fd;
}

void replyqueue_process(replyqueue_t *queue)
{
    mox_assert(queue);
    if (queue->alert.drain_fn(queue->alert.read_fd) < 0) {
        const int e = errno;
        static ratelim_t warn_limit = RATELIM_INIT(7200);
        log_fn_ratelim(&warn_limit, LOG_WARN, LD_GENERAL, "Failure from drain_fd: %s",
                       mox_socket_strerror(e));
    }

    for (;;) {
        mox_mutex_acquire(&queue->lock);
        workqueue_entry_t *work = TAILQ_FIRST(&queue->answers);
        if (work)
            TAILQ_REMOVE(&queue->answers, work, next_work);
        mox_mutex_release(&queue->lock);
        if (!work)
            break;
        work->on_pool = nullptr;
        if (work->reply_fn)
            work->reply_fn(work->arg);
        workqueue_entry_free(work);
    }
}
