/*
 * Exercises the worker pool and its reply queue with real threads. A test queues jobs on a pool, a
 * worker runs each one and records what it saw, and the answer returns through the reply queue,
 * whose socket wakes the event loop so that the reply function runs on the main thread. The
 * recorders and counters are global, and each test resets them by building a loop_fixture first. A
 * pool must be freed before its fixture goes, because its workers post to the fixture's queue.
 */
#define WORKQUEUE_PRIVATE
#include "common/workqueue.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/compat_threads.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_time.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <event2/event.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

namespace
{

// Polls about once a millisecond until the predicate holds or the time is up, and returns false on
// a timeout. The predicate reads data that workers change, so it has to use atomics or take the
// lock itself.
template <typename Pred> bool wait_until(Pred pred, int max_ms = 2000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Sets up libevent on the first call only, and all tests then share that event base. The flag has
// no lock, so this belongs on the main thread.
struct event_base *test_base()
{
    static bool made = false;
    if (!made) {
        mox_libevent_cfg cfg = {1, 2, 100};
        mox_libevent_initialize(&cfg);
        made = true;
    }
    return mox_libevent_get_base();
}

/* Holds workers inside a work function until the test lets them go; every wait is bounded. */
struct gate_t {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int n_inside = 0;

    // Announces the arrival, then blocks until release or for five seconds at most. The wait gives
    // up the mutex, so others can still enter or open the gate. Worker and test wait on the same
    // condition variable for different things, hence notify_all.
    void pass()
    {
        std::unique_lock<std::mutex> l(m);
        ++n_inside;
        cv.notify_all();
        cv.wait_for(l, std::chrono::seconds(5), [this] { return open; });
    }
    bool wait_inside(int n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(5), [&] { return n_inside >= n; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(m);
        // The gate is not closed again, so a worker that arrives later walks straight through.
        open = true;
        cv.notify_all();
    }
};

/* One worker's own state. */
struct thread_state_t {
    int id;
    // Needs no lock, because only the worker that owns this state touches it.
    std::vector<int> updates; /* update values applied, in order */
};

std::atomic<int> n_states_made{0};
std::atomic<int> n_states_freed{0};

// Numbers the states from 0 in the order they are made. The argument check proves that the pool
// hands on the pointer it was given.
void *new_state(void *arg)
{
    EXPECT_EQ(arg, &n_states_made);
    return new thread_state_t{n_states_made++, {}};
}
void free_state(void *state)
{
    // Deletes before counting, so a test that sees the count knows that the state is really gone.
    delete static_cast<thread_state_t *>(state);
    ++n_states_freed;
}

/* A work item's argument: what ran where. */
struct job_t {
    int id = 0;
    gate_t *gate = nullptr;
    workqueue_reply_t result = WQ_RPL_REPLY;
    std::atomic<int> ran_in_main{-1};
    std::atomic<int> state_id{-1};
    std::vector<int> seen_updates;
    int replied_in_main = -1;
};

// Guards work_order, which several workers append to. Replies run on the main thread, so
// reply_order can be filled and read there without the lock.
std::mutex order_lock;
std::vector<int> work_order;
std::vector<int> reply_order;

workqueue_reply_t job_fn(void *state_, void *arg)
{
    auto *state = static_cast<thread_state_t *>(state_);
    auto *job = static_cast<job_t *>(arg);
    job->ran_in_main = in_main_thread();
    job->state_id = state->id;
    // Taken before the gate, so a job that is held up keeps the updates known when it started.
    job->seen_updates = state->updates;
    {
        // The inner block drops the lock before the gate. A worker waiting there with the lock
        // held would stop every other worker from recording its job.
        std::lock_guard<std::mutex> l(order_lock);
        work_order.push_back(job->id);
    }
    if (job->gate)
        job->gate->pass();
    return job->result;
}

void job_reply(void *arg)
{
    auto *job = static_cast<job_t *>(arg);
    job->replied_in_main = in_main_thread();
    reply_order.push_back(job->id);
}

/* An update's argument, one per thread. */
struct update_t {
    int value;
};
std::atomic<int> n_updates_applied{0};
std::atomic<int> n_update_dups{0};
// One counter for each free function, so a test can tell which queued update a released copy
// belonged to.
std::atomic<int> n_update_frees[3];

// Makes the copy that one thread will own. Each copy ends either in apply_update, which deletes it
// after use, or in free_update if no thread took it.
void *dup_update(void *arg)
{
    ++n_update_dups;
    return new update_t(*static_cast<update_t *>(arg));
}
workqueue_reply_t apply_update(void *state_, void *arg)
{
    auto *state = static_cast<thread_state_t *>(state_);
    auto *u = static_cast<update_t *>(arg);
    state->updates.push_back(u->value);
    delete u;
    ++n_updates_applied;
    return WQ_RPL_REPLY;
}
// The callback receives nothing but the copy, so the counter it belongs to is fixed at compile
// time through the template number.
template <int I> void free_update(void *arg)
{
    delete static_cast<update_t *>(arg);
    ++n_update_frees[I];
}

/* The reply queue watched on the process's event base, as the main loop watches it. */
struct loop_fixture {
    replyqueue_t *rq = nullptr;
    struct event *reply_ev = nullptr;
    struct event *tick = nullptr;

    loop_fixture()
    {
        mox_threads_init();
        rq = replyqueue_new(0);
        EXPECT_NE(rq, nullptr);
        // EV_PERSIST keeps the event active after it fires. Without it only the first alert would
        // be noticed.
        reply_ev = event_new(test_base(), replyqueue_get_socket(rq), EV_READ | EV_PERSIST,
                             on_readable, rq);
        event_add(reply_ev, nullptr);
        /* Keeps each loop turn short when no reply comes. */
        tick = event_new(
            test_base(), -1, EV_PERSIST, [](evutil_socket_t, short, void *) {}, nullptr);
        // A tick of 5 milliseconds. run_until_replies can check its deadline only between loop
        // turns, and without the tick a lost reply would leave it blocked.
        struct timeval tv = {0, 5000};
        event_add(tick, &tv);
        std::lock_guard<std::mutex> l(order_lock);
        work_order.clear();
        reply_order.clear();
        n_states_made = 0;
        n_states_freed = 0;
        n_updates_applied = 0;
        n_update_dups = 0;
        for (auto &n : n_update_frees)
            n = 0;
    }
    ~loop_fixture()
    {
        // The event goes before the queue, since it watches a socket that the queue closes.
        mox_event_free(reply_ev);
        mox_event_free(tick);
        replyqueue_free(rq);
    }
    static void on_readable(evutil_socket_t, short, void *arg)
    {
        replyqueue_process(static_cast<replyqueue_t *>(arg));
    }
    /* Runs the event loop until n replies have been handled in all. */
    bool run_until_replies(size_t n)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (reply_order.size() < n) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            event_base_loop(test_base(), EVLOOP_ONCE);
        }
        return true;
    }
};

// Unread bytes in the socket stand for alerts that have been sent but not yet drained.
int bytes_waiting(int fd)
{
    int n = -1;
    if (ioctl(fd, FIONREAD, &n) < 0)
        return -1;
    return n;
}

size_t n_answers(replyqueue_t *rq)
{
    // Workers append to the list at any time, so it may only be walked under the queue's lock.
    mox_mutex_acquire(&rq->lock);
    size_t n = 0;
    for (workqueue_entry_t *ent = TAILQ_FIRST(&rq->answers); ent; ent = TAILQ_NEXT(ent, next_work))
        ++n;
    mox_mutex_release(&rq->lock);
    return n;
}

} // namespace

TEST(Workqueue, ItemsRunAndReplyInQueueOrder)
{
    loop_fixture f;
    // With a single worker the order of work is fixed, which makes the exact sequences below valid
    // expectations.
    threadpool_t *pool = threadpool_new(1, f.rq, new_state, free_state, &n_states_made);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(threadpool_get_replyqueue(pool), f.rq);
    job_t jobs[3];
    for (int i = 0; i < 3; ++i) {
        jobs[i].id = i + 1;
        threadpool_queue_work(pool, job_fn, job_reply, &jobs[i]);
    }
    ASSERT_TRUE(f.run_until_replies(3));
    EXPECT_EQ(work_order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(reply_order, (std::vector<int>{1, 2, 3}));
    for (auto &j : jobs) {
        EXPECT_EQ(j.ran_in_main.load(), 0);
        EXPECT_EQ(j.replied_in_main, 1);
        EXPECT_EQ(j.state_id.load(), 0);
    }
    threadpool_free(pool);
    // The counts can be checked at once, because threadpool_free returns only after the workers
    // have ended and their states are freed.
    EXPECT_EQ(n_states_made.load(), 1);
    EXPECT_EQ(n_states_freed.load(), 1);
}

TEST(Workqueue, ManyItemsOnManyThreadsAllReplyOnce)
{
    loop_fixture f;
    threadpool_t *pool = threadpool_new(4, f.rq, new_state, free_state, &n_states_made);
    ASSERT_NE(pool, nullptr);
    std::vector<job_t> jobs(300);
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].id = (int)i;
        threadpool_queue_work(pool, job_fn, job_reply, &jobs[i]);
    }
    ASSERT_TRUE(f.run_until_replies(jobs.size()));
    // Four workers finish in no fixed order, so only the set is compared. 300 different ids
    // together with 300 entries mean that each job was answered exactly once.
    std::set<int> replied(reply_order.begin(), reply_order.end());
    EXPECT_EQ(replied.size(), jobs.size());
    EXPECT_EQ(reply_order.size(), jobs.size());
    std::set<int> states;
    for (auto &j : jobs) {
        EXPECT_EQ(j.replied_in_main, 1);
        EXPECT_EQ(j.ran_in_main.load(), 0);
        states.insert(j.state_id.load());
    }
    // The scheduler may leave a worker without any job, so the test asks for valid state ids and
    // not for all four.
    for (int s : states)
        EXPECT_TRUE(s >= 0 && s < 4) << s;
    threadpool_free(pool);
    EXPECT_EQ(n_states_freed.load(), 4);
}

TEST(Workqueue, BusyMainThreadGetsOneAlertForManyReplies)
{
    loop_fixture f;
    std::vector<job_t> jobs(20);
    // The event loop does not run here, so answers pile up unread. The second batch shows that
    // draining arms the alert again, and that the reply queue can outlive one pool and serve the
    // next.
    for (int batch = 0; batch < 2; ++batch) {
        threadpool_t *pool = threadpool_new(2, f.rq, new_state, free_state, &n_states_made);
        ASSERT_NE(pool, nullptr);
        for (size_t i = 0; i < jobs.size(); ++i) {
            jobs[i].id = (int)i;
            threadpool_queue_work(pool, job_fn, job_reply, &jobs[i]);
        }
        ASSERT_TRUE(wait_until([&] { return n_answers(f.rq) == jobs.size(); }));
        /* Once the workers are gone, every alert they were going to send has been sent. */
        threadpool_free(pool);
        // Only the answer that finds the list empty needs to wake the main thread. The other 19
        // add no byte.
        EXPECT_EQ(bytes_waiting(replyqueue_get_socket(f.rq)), 1);
        replyqueue_process(f.rq);
        EXPECT_EQ(reply_order.size(), jobs.size() * (batch + 1));
        EXPECT_EQ(bytes_waiting(replyqueue_get_socket(f.rq)), 0);
        EXPECT_EQ(n_answers(f.rq), 0u);
    }
}

TEST(Workqueue, CancelOnlyWhilePending)
{
    loop_fixture f;
    threadpool_t *pool = threadpool_new(1, f.rq, new_state, free_state, &n_states_made);
    ASSERT_NE(pool, nullptr);
    gate_t gate;
    job_t blocker, waiting;
    blocker.id = 1;
    blocker.gate = &gate;
    waiting.id = 2;
    workqueue_entry_t *taken = threadpool_queue_work(pool, job_fn, job_reply, &blocker);
    ASSERT_TRUE(gate.wait_inside(1));
    workqueue_entry_t *pending = threadpool_queue_work(pool, job_fn, job_reply, &waiting);

    /* The worker is inside the first item: that one is no longer ours to cancel. */
    EXPECT_EQ(workqueue_entry_cancel(taken), nullptr);
    // A successful cancel returns the job's argument, which is the caller's again.
    EXPECT_EQ(workqueue_entry_cancel(pending), &waiting);
    gate.release();
    ASSERT_TRUE(f.run_until_replies(1));
    /* Let a wrongly kept second item show itself. */
    job_t last;
    last.id = 3;
    // The one worker takes jobs in order, so job 2, had it stayed queued, would run before job 3
    // and appear in both lists.
    threadpool_queue_work(pool, job_fn, job_reply, &last);
    ASSERT_TRUE(f.run_until_replies(2));
    EXPECT_EQ(work_order, (std::vector<int>{1, 3}));
    EXPECT_EQ(reply_order, (std::vector<int>{1, 3}));
    EXPECT_EQ(waiting.ran_in_main.load(), -1);
    EXPECT_EQ(waiting.replied_in_main, -1);
    threadpool_free(pool);
}

TEST(Workqueue, UpdatesReachEveryThreadState)
{
    loop_fixture f;
    threadpool_t *pool = threadpool_new(4, f.rq, new_state, free_state, &n_states_made);
    ASSERT_NE(pool, nullptr);
    update_t u = {7};
    EXPECT_EQ(threadpool_queue_update(pool, dup_update, apply_update, free_update<0>, &u), 0);
    // All four copies exist when the call returns, so the caller's u is not needed by the workers.
    EXPECT_EQ(n_update_dups.load(), 4);
    // Waiting here ensures that the jobs queued next find the update applied, whichever worker
    // takes them.
    ASSERT_TRUE(wait_until([] { return n_updates_applied == 4; }));
    /* Every thread's own state got its own copy; no copy was left to release. */
    std::vector<job_t> jobs(40);
    for (auto &j : jobs)
        threadpool_queue_work(pool, job_fn, job_reply, &j);
    ASSERT_TRUE(f.run_until_replies(jobs.size()));
    for (auto &j : jobs)
        EXPECT_EQ(j.seen_updates, std::vector<int>{7});
    threadpool_free(pool);
    EXPECT_EQ(n_update_frees[0].load(), 0);
    EXPECT_EQ(n_states_freed.load(), 4);
}

TEST(Workqueue, BusyThreadAppliesOnlyTheLatestUpdate)
{
    loop_fixture f;
    threadpool_t *pool = threadpool_new(1, f.rq, new_state, free_state, &n_states_made);
    ASSERT_NE(pool, nullptr);
    gate_t gate;
    job_t blocker, after_queued_first, probe;
    blocker.gate = &gate;
    threadpool_queue_work(pool, job_fn, job_reply, &blocker);
    // The worker must be inside the blocker before the updates are queued, or it could take the
    // first one before the second replaces it.
    ASSERT_TRUE(gate.wait_inside(1));
    /* Items waiting before the updates still come after them. */
    threadpool_queue_work(pool, job_fn, job_reply, &after_queued_first);

    update_t first = {1}, second = {2};
    EXPECT_EQ(threadpool_queue_update(pool, dup_update, apply_update, free_update<1>, &first), 0);
    EXPECT_EQ(threadpool_queue_update(pool, dup_update, apply_update, free_update<2>, &second), 0);
    /* The busy thread never took the first one's copy: released with the first free function. */
    EXPECT_EQ(n_update_frees[1].load(), 1);
    EXPECT_EQ(n_update_frees[2].load(), 0);
    EXPECT_EQ(pool->generation, 2u);

    gate.release();
    threadpool_queue_work(pool, job_fn, job_reply, &probe);
    ASSERT_TRUE(f.run_until_replies(3));
    // The blocker noted its updates before it stopped at the gate. The job queued behind it
    // already sees 2, because a waiting update goes ahead of waiting jobs, and value 1 was not
    // applied at all.
    EXPECT_EQ(blocker.seen_updates, std::vector<int>{});
    EXPECT_EQ(after_queued_first.seen_updates, std::vector<int>{2});
    EXPECT_EQ(probe.seen_updates, std::vector<int>{2});
    // The worker writes its own generation, so reading it takes the pool's lock.
    mox_mutex_acquire(&pool->lock);
    EXPECT_EQ(pool->threads[0]->generation, 2u);
    mox_mutex_release(&pool->lock);
    threadpool_free(pool);
    EXPECT_EQ(n_update_frees[2].load(), 0);
}

TEST(Workqueue, PoolSizeLimits)
{
    loop_fixture f;
    EXPECT_EQ(threadpool_new(-1, f.rq, new_state, free_state, &n_states_made), nullptr);
    EXPECT_EQ(n_states_made.load(), 0);

    /* No threads: items wait until cancelled, or until the pool goes. */
    threadpool_t *none = threadpool_new(0, f.rq, nullptr, nullptr, nullptr);
    ASSERT_NE(none, nullptr);
    job_t a, b;
    workqueue_entry_t *ea = threadpool_queue_work(none, job_fn, job_reply, &a);
    threadpool_queue_work(none, job_fn, job_reply, &b);
    // Item a is taken back here, while b stays queued and is left for threadpool_free to release.
    EXPECT_EQ(workqueue_entry_cancel(ea), &a);
    // With no threads there is nobody to copy for, so dup_update is not called and the type of the
    // argument does not matter. The zero count below confirms it.
    EXPECT_EQ(threadpool_queue_update(none, dup_update, apply_update, free_update<0>, &a), 0);
    threadpool_free(none);
    threadpool_free(nullptr);
    EXPECT_EQ(n_update_dups.load(), 0);

    threadpool_t *big = threadpool_new(2000, f.rq, new_state, free_state, &n_states_made);
    ASSERT_NE(big, nullptr);
    // An oversized request is reduced to the maximum and does not fail.
    EXPECT_EQ(big->n_threads, MAX_THREADPOOL_THREADS);
    threadpool_free(big);
    EXPECT_EQ(n_states_made.load(), MAX_THREADPOOL_THREADS);
    EXPECT_EQ(n_states_freed.load(), MAX_THREADPOOL_THREADS);
}

TEST(Workqueue, ThreadEndsOnShutdownResultAndPoolStillFrees)
{
    loop_fixture f;
    threadpool_t *pool = threadpool_new(1, f.rq, new_state, free_state, &n_states_made);
    ASSERT_NE(pool, nullptr);
    job_t last_words, never;
    last_words.id = 1;
    last_words.result = WQ_RPL_SHUTDOWN;
    never.id = 2;
    threadpool_queue_work(pool, job_fn, job_reply, &last_words);
    /* The item that ended the thread still gets its reply. */
    ASSERT_TRUE(f.run_until_replies(1));
    // The reply can arrive while the thread is still winding down. Once its state is freed, it
    // cannot take the items queued next.
    ASSERT_TRUE(wait_until([] { return n_states_freed == 1; }));
    threadpool_queue_work(pool, job_fn, job_reply, &never);
    update_t u = {5};
    EXPECT_EQ(threadpool_queue_update(pool, dup_update, apply_update, free_update<0>, &u), 0);
    /* Nobody is left to run these: the pool releases them (under the leak checker). */
    threadpool_free(pool);
    EXPECT_EQ(never.ran_in_main.load(), -1);
    // The update was still copied for the thread that had ended, and the pool releases that copy
    // with the update's own free function.
    EXPECT_EQ(n_update_frees[0].load(), 1);
    EXPECT_EQ(n_states_freed.load(), 1);
}

namespace
{
std::atomic<int> spawn_budget{0};
int limited_spawn(void (*func)(void *), void *data)
{
    // The old value is tested: with a budget of 2 the first two calls see 2 and 1 and start a
    // thread, and the third sees 0 and fails.
    if (spawn_budget-- <= 0)
        return -1;
    return spawn_func(func, data);
}
} // namespace

TEST(Workqueue, FailedThreadStartStopsTheOthers)
{
    loop_fixture f;
    log_capture logs;
    spawn_budget = 2;
    workqueue_set_spawn_fn_for_testing(limited_spawn);
    threadpool_t *pool = threadpool_new(4, f.rq, new_state, free_state, &n_states_made);
    // Put back before anything is checked, so that later tests start threads normally whatever the
    // outcome here.
    workqueue_set_spawn_fn_for_testing(nullptr);
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(logs.count(LOG_ERR, LD_GENERAL, "Can't launch worker thread."), 1);
    /* Two started and stopped again, one never started: every state is gone. */
    EXPECT_EQ(n_states_made.load(), 3);
    EXPECT_EQ(n_states_freed.load(), 3);
}

namespace
{
// Reports an error without reading anything, so the alert byte stays in the socket.
int failing_drain(int)
{
    errno = EBADF;
    return -1;
}
} // namespace

TEST(Workqueue, FailedDrainIsLoggedRarelyAndRepliesStillRun)
{
    loop_fixture f;
    log_capture logs;
    threadpool_t *pool = threadpool_new(1, f.rq, new_state, free_state, &n_states_made);
    ASSERT_NE(pool, nullptr);
    /* The limiter reads the cached time, which the main loop would have set; each run starts
     * past the window an earlier run opened. */
    static time_t fake_now = time(nullptr);
    fake_now += 7200;
    update_approx_time(fake_now);
    int (*real_drain)(int) = f.rq->alert.drain_fn;
    f.rq->alert.drain_fn = failing_drain;
    for (size_t round = 1; round <= 2; ++round) {
        job_t j;
        threadpool_queue_work(pool, job_fn, job_reply, &j);
        // The event loop is not run here, so the answer has to be in the list before the queue is
        // processed by hand.
        ASSERT_TRUE(wait_until([&] { return n_answers(f.rq) == 1; }));
        replyqueue_process(f.rq);
        EXPECT_EQ(reply_order.size(), round);
    }
    // Both rounds fail to drain, but they share one cached time, so the limiter lets only the
    // first warning through.
    EXPECT_EQ(logs.count(LOG_WARN, LD_GENERAL, "Failure from drain_fd: "), 1);
    f.rq->alert.drain_fn = real_drain;
    threadpool_free(pool);
}

TEST(Workqueue, ReplyQueueNeedsItsSockets)
{
    const int open_before = get_n_open_sockets();
    EXPECT_EQ(replyqueue_new(ALERT_SOCKETS_NO_SOCKETPAIR), nullptr);
    replyqueue_t *rq = replyqueue_new(0);
    ASSERT_NE(rq, nullptr);
    EXPECT_GE(replyqueue_get_socket(rq), 0);
    // The queue holds both ends of its alert channel. The count was taken before the refused
    // attempt above, so a socket left open by that attempt would show here as well.
    EXPECT_EQ(get_n_open_sockets(), open_before + 2);
    replyqueue_free(rq);
    replyqueue_free(nullptr);
    EXPECT_EQ(get_n_open_sockets(), open_before);
}

namespace
{
std::atomic<int> n_exits{0};
std::atomic<int> n_exits_in_main{0};

/* Slow on purpose: a pool that counted its thread gone before running it would be freed first. */
void slow_thread_exit()
{
    if (in_main_thread())
        ++n_exits_in_main;
    // The count goes up only after the pause, so a threadpool_free that returned too early would
    // find fewer than three exits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++n_exits;
}
} // namespace

TEST(Workqueue, ThreadExitFunctionRunsOnEveryWorkerBeforeThePoolIsFreed)
{
    loop_fixture f;
    n_exits = 0;
    n_exits_in_main = 0;
    workqueue_set_thread_exit_fn(slow_thread_exit);
    // The exit function is global. The destructor clears it even when a failed ASSERT leaves the
    // test early, so it does not reach the pools of other tests.
    struct reset_t {
        ~reset_t() { workqueue_set_thread_exit_fn(nullptr); }
    } reset;
    threadpool_t *pool = threadpool_new(3, f.rq, new_state, free_state, &n_states_made);
    ASSERT_NE(pool, nullptr);
    job_t j;
    threadpool_queue_work(pool, job_fn, job_reply, &j);
    ASSERT_TRUE(f.run_until_replies(1));
    // Finishing a job does not end a worker: the exits come only when the pool is freed.
    EXPECT_EQ(n_exits.load(), 0);
    threadpool_free(pool);
    EXPECT_EQ(n_exits.load(), 3);
    EXPECT_EQ(n_exits_in_main.load(), 0);
    EXPECT_EQ(n_states_freed.load(), 3);
}
