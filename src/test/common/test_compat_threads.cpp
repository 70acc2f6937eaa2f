#include "common/compat_threads.h"
#include "common/compat_socket.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace
{

/* Bounded polling for the state of other threads; never a timing assertion. */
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

int cond_n_waiting(mox_cond_t *cond)
{
    pthread_mutex_lock(&cond->lock);
    int n = cond->n_waiting;
    pthread_mutex_unlock(&cond->lock);
    return n;
}

/* A condition with its lock, and waiter threads that record how their wait ended. */
struct cond_fixture {
    mox_mutex_t *lock = mox_mutex_new();
    mox_cond_t *cond = mox_cond_new();
    std::atomic<int> n_done{0};
    std::atomic<int> n_signalled{0};
    std::atomic<int> n_timed_out{0};
    std::vector<std::thread> threads;

    ~cond_fixture()
    {
        for (auto &t : threads)
            t.join();
        mox_cond_free(cond);
        mox_mutex_free(lock);
    }

    /* Starts a thread waiting up to wait_ms; unless told not to, returns once it is inside the
     * wait. */
    void start_waiter(int wait_ms, bool until_waiting = true)
    {
        int before = cond_n_waiting(cond);
        threads.emplace_back([this, wait_ms] {
            mox_mutex_acquire(lock);
            struct timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
            int r = mox_cond_wait(cond, lock, &tv);
            mox_mutex_release(lock);
            if (r == 0)
                ++n_signalled;
            else if (r == 1)
                ++n_timed_out;
            ++n_done;
        });
        if (until_waiting) {
            ASSERT_TRUE(wait_until([&] { return cond_n_waiting(cond) == before + 1; }));
        }
    }
};

} // namespace

TEST(CompatThreads, CondWaitTimesOut)
{
    mox_mutex_t *lock = mox_mutex_new();
    mox_cond_t *cond = mox_cond_new();
    ASSERT_NE(cond, nullptr);
    /* 1 microsecond rounds up to a whole millisecond; 0 returns at once. */
    const struct timeval cases[] = {{0, 1}, {0, 0}, {0, 999}, {0, 1001}, {-5, 0}};
    for (const auto &tv : cases) {
        mox_mutex_acquire(lock);
        EXPECT_EQ(mox_cond_wait(cond, lock, &tv), 1) << tv.tv_sec << "." << tv.tv_usec;
        /* The lock is held again on return: a recursive re-entry and two releases balance. */
        mox_mutex_acquire(lock);
        mox_mutex_release(lock);
        mox_mutex_release(lock);
        EXPECT_EQ(cond->n_waiting, 0);
    }
    mox_cond_free(cond);
    mox_cond_free(nullptr);
    mox_mutex_free(lock);
}

TEST(CompatThreads, SignalOneWakesExactlyOne)
{
    cond_fixture f;
    f.start_waiter(2000);
    f.start_waiter(2000);
    mox_cond_signal_one(f.cond);
    ASSERT_TRUE(wait_until([&] { return f.n_done == 1; }));
    /* Give a wrong second wake-up the chance to show. */
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.n_done.load(), 1);
    EXPECT_EQ(cond_n_waiting(f.cond), 1);
    mox_cond_signal_one(f.cond);
    ASSERT_TRUE(wait_until([&] { return f.n_done == 2; }));
    EXPECT_EQ(f.n_signalled.load(), 2);
}

TEST(CompatThreads, SignalAllWakesEveryWaiter)
{
    cond_fixture f;
    f.start_waiter(2000);
    f.start_waiter(2000);
    mox_cond_signal_all(f.cond);
    ASSERT_TRUE(wait_until([&] { return f.n_done == 2; }));
    EXPECT_EQ(f.n_signalled.load(), 2);
    /* Nobody is left to take a wake-up, and none lingers. */
    EXPECT_EQ(f.cond->n_to_wake, 0);
}

TEST(CompatThreads, SignalBeforeWaitIsNotTaken)
{
    cond_fixture f;
    mox_cond_signal_all(f.cond);
    mox_cond_signal_one(f.cond);
    mox_cond_signal_one(f.cond);
    /* Alone, a later waiter only times out. */
    mox_mutex_acquire(f.lock);
    struct timeval tv = {0, 30000};
    EXPECT_EQ(mox_cond_wait(f.cond, f.lock, &tv), 1);
    mox_mutex_release(f.lock);

    /* Nor do the early signals add up to extra wake-ups: one signal still wakes one of two. */
    f.start_waiter(2000);
    f.start_waiter(2000);
    mox_cond_signal_one(f.cond);
    ASSERT_TRUE(wait_until([&] { return f.n_done == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.n_done.load(), 1);
    mox_cond_signal_all(f.cond);
    ASSERT_TRUE(wait_until([&] { return f.n_done == 2; }));
    EXPECT_EQ(f.n_signalled.load(), 2);
}

TEST(CompatThreads, WaiterArrivingAfterSignalLeavesItToEarlierOne)
{
    cond_fixture f;
    f.start_waiter(2000);
    /* Signal and a new waiter race on purpose: whichever order they come in, exactly one
     * wait ends signalled and the other ends only by its timeout. */
    mox_mutex_acquire(f.lock);
    mox_cond_signal_one(f.cond);
    mox_mutex_release(f.lock);
    f.start_waiter(100, false);
    ASSERT_TRUE(wait_until([&] { return f.n_done == 2; }, 3000));
    EXPECT_EQ(f.n_signalled.load(), 1);
    EXPECT_EQ(f.n_timed_out.load(), 1);
}

TEST(CompatThreads, PendingWakeUpBelongsToEarlierWaiters)
{
    cond_fixture f;
    /* A waiter that was woken but has not run yet, stood in for by its count: the wake-up
     * granted to it stays pending while a newcomer's wait runs out. */
    pthread_mutex_lock(&f.cond->lock);
    f.cond->n_waiting = 1;
    pthread_mutex_unlock(&f.cond->lock);
    mox_cond_signal_one(f.cond);
    mox_mutex_acquire(f.lock);
    struct timeval tv = {0, 1000};
    EXPECT_EQ(mox_cond_wait(f.cond, f.lock, &tv), 1);
    mox_mutex_release(f.lock);
    pthread_mutex_lock(&f.cond->lock);
    EXPECT_EQ(f.cond->n_to_wake, 1);
    EXPECT_EQ(f.cond->n_waiting, 1);
    f.cond->n_waiting = 0;
    f.cond->n_to_wake = 0;
    pthread_mutex_unlock(&f.cond->lock);
}

TEST(CompatThreads, MutexIsRecursiveInEveryForm)
{
    mox_mutex_t *kinds[] = {mox_mutex_new(), mox_mutex_new_nonrecursive()};
    mox_mutex_t in_place;
    mox_mutex_init_nonrecursive(&in_place);
    for (mox_mutex_t *m : {kinds[0], kinds[1], &in_place}) {
        mox_mutex_acquire(m);
        mox_mutex_acquire(m);
        int busy_after_one = -1, busy_after_two = -1;
        mox_mutex_release(m);
        std::thread([&] { busy_after_one = pthread_mutex_trylock(&m->mutex) != 0; }).join();
        mox_mutex_release(m);
        std::thread([&] {
            int r = pthread_mutex_trylock(&m->mutex);
            busy_after_two = r != 0;
            if (r == 0)
                pthread_mutex_unlock(&m->mutex);
        }).join();
        EXPECT_EQ(busy_after_one, 1);
        EXPECT_EQ(busy_after_two, 0);
    }
    mox_mutex_uninit(&in_place);
    mox_mutex_free(kinds[0]);
    mox_mutex_free(kinds[1]);
    mox_mutex_free(nullptr);
}

TEST(CompatThreads, ThreadLocalValuesArePerThread)
{
    mox_threadlocal_t tl;
    ASSERT_EQ(mox_threadlocal_init(&tl), 0);
    EXPECT_EQ(mox_threadlocal_get(&tl), nullptr);
    int mine = 1, theirs = 2;
    mox_threadlocal_set(&tl, &mine);
    void *seen_before = &mine, *seen_after = nullptr;
    std::thread([&] {
        seen_before = mox_threadlocal_get(&tl);
        mox_threadlocal_set(&tl, &theirs);
        seen_after = mox_threadlocal_get(&tl);
    }).join();
    EXPECT_EQ(seen_before, nullptr);
    EXPECT_EQ(seen_after, &theirs);
    EXPECT_EQ(mox_threadlocal_get(&tl), &mine);
    mox_threadlocal_set(&tl, nullptr);
    EXPECT_EQ(mox_threadlocal_get(&tl), nullptr);
    mox_threadlocal_destroy(&tl);
    EXPECT_EQ(tl.index, 0u);
}

namespace
{
std::atomic<int> worker_in_main{-1};
std::atomic<unsigned long> worker_thread_id{0};
void report_thread(void *)
{
    worker_thread_id = mox_get_thread_id();
    worker_in_main = in_main_thread();
}
} // namespace

TEST(CompatThreads, MainThreadIsTheOneThatInitialised)
{
    mox_threads_init();
    EXPECT_TRUE(in_main_thread());
    ASSERT_EQ(spawn_func(report_thread, nullptr), 0);
    ASSERT_TRUE(wait_until([&] { return worker_in_main != -1; }));
    EXPECT_EQ(worker_in_main.load(), 0);
    EXPECT_NE(worker_thread_id.load(), mox_get_thread_id());
}

namespace
{
int bytes_waiting(int fd)
{
    int n = -1;
    if (ioctl(fd, FIONREAD, &n) < 0)
        return -1;
    return n;
}
} // namespace

TEST(CompatThreads, AlertSocketsCarryWakeUps)
{
    const int open_before = get_n_open_sockets();
    alert_sockets_t socks;
    ASSERT_EQ(alert_sockets_create(&socks, 0), 0);
    EXPECT_EQ(get_n_open_sockets(), open_before + 2);
    EXPECT_NE(socks.read_fd, socks.write_fd);
    EXPECT_TRUE(fcntl(socks.read_fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(socks.write_fd, F_GETFL) & O_NONBLOCK);

    /* An empty pair drains at once (a blocking read would hang here). */
    EXPECT_EQ(socks.drain_fn(socks.read_fd), 0);
    EXPECT_EQ(socks.alert_fn(socks.write_fd), 0);
    EXPECT_EQ(socks.alert_fn(socks.write_fd), 0);
    EXPECT_EQ(bytes_waiting(socks.read_fd), 2);
    EXPECT_EQ(socks.drain_fn(socks.read_fd), 0);
    EXPECT_EQ(bytes_waiting(socks.read_fd), 0);

    /* More than one read's worth, from another thread, is emptied by one drain. */
    std::thread([&] {
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(socks.alert_fn(socks.write_fd), 0);
    }).join();
    EXPECT_EQ(bytes_waiting(socks.read_fd), 100);
    EXPECT_EQ(socks.drain_fn(socks.read_fd), 0);
    EXPECT_EQ(bytes_waiting(socks.read_fd), 0);

    EXPECT_EQ(alert_sockets_close(&socks), 0);
    EXPECT_EQ(socks.read_fd, -1);
    EXPECT_EQ(socks.write_fd, -1);
    EXPECT_EQ(get_n_open_sockets(), open_before);
    /* Closing again closes nothing and counts nothing. */
    EXPECT_EQ(alert_sockets_close(&socks), 0);
    EXPECT_EQ(get_n_open_sockets(), open_before);
}

TEST(CompatThreads, AlertWhenPairIsFullOrClosed)
{
    alert_sockets_t socks;
    ASSERT_EQ(alert_sockets_create(&socks, 0), 0);
    /* A full pair already holds a wake-up: more alerts still succeed. */
    int n = 0;
    while (n < 10000000 && mox_socket_send(socks.write_fd, "x", 1, 0) == 1)
        ++n;
    ASSERT_TRUE(ERRNO_IS_EAGAIN(errno));
    EXPECT_EQ(socks.alert_fn(socks.write_fd), 0);
    EXPECT_EQ(socks.drain_fn(socks.read_fd), 0);
    EXPECT_EQ(bytes_waiting(socks.read_fd), 0);

    /* A closed writer ends the drain with success; an alert to a closed reader fails. */
    EXPECT_EQ(socks.alert_fn(socks.write_fd), 0);
    EXPECT_EQ(mox_close_socket(socks.write_fd), 0);
    socks.write_fd = -1;
    EXPECT_EQ(socks.drain_fn(socks.read_fd), 0);
    EXPECT_EQ(alert_sockets_close(&socks), 0);

    ASSERT_EQ(alert_sockets_create(&socks, 0), 0);
    EXPECT_EQ(mox_close_socket(socks.read_fd), 0);
    socks.read_fd = -1;
    EXPECT_EQ(socks.alert_fn(socks.write_fd), -1);
    EXPECT_EQ(alert_sockets_close(&socks), 0);
}

TEST(CompatThreads, AlertSocketFlags)
{
    const int open_before = get_n_open_sockets();
    alert_sockets_t socks;
    socks.read_fd = socks.write_fd = 7;
    EXPECT_EQ(alert_sockets_create(&socks, ALERT_SOCKETS_NO_SOCKETPAIR), -1);
    EXPECT_EQ(socks.read_fd, -1);
    EXPECT_EQ(socks.write_fd, -1);
    EXPECT_EQ(alert_sockets_create(&socks, 0xffffffffu), -1);
    EXPECT_EQ(get_n_open_sockets(), open_before);
    /* The other bits name methods this platform does not have: they change nothing. */
    ASSERT_EQ(alert_sockets_create(&socks, ~ALERT_SOCKETS_NO_SOCKETPAIR), 0);
    EXPECT_EQ(socks.alert_fn(socks.write_fd), 0);
    EXPECT_EQ(socks.drain_fn(socks.read_fd), 0);
    EXPECT_EQ(alert_sockets_close(&socks), 0);
}

TEST(CompatThreads, AlertSocketsCloseForeignDescriptorsOnce)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    alert_sockets_t socks = {p[0], p[1], nullptr, nullptr};
    const int open_before = get_n_open_sockets();
    EXPECT_EQ(alert_sockets_close(&socks), 0);
    EXPECT_EQ(get_n_open_sockets(), open_before);
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(p[1], F_GETFD), -1);

    /* One descriptor in both places is closed once: a second close would fail. */
    int fd = dup(STDERR_FILENO);
    ASSERT_GE(fd, 0);
    socks = {fd, fd, nullptr, nullptr};
    EXPECT_EQ(alert_sockets_close(&socks), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(socks.read_fd, -1);
    EXPECT_EQ(socks.write_fd, -1);
}
