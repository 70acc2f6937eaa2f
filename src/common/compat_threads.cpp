#include "common/compat_threads.h"
#include "common/compat_socket.h"
#include "common/log.h"
#include "common/util.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

void mox_mutex_init(mox_mutex_t *m)
{
    pthread_mutexattr_t attr;
    mox_assert(pthread_mutexattr_init(&attr) == 0);
    mox_assert(pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0);
    mox_assert(pthread_mutex_init(&m->mutex, &attr) == 0);
    pthread_mutexattr_destroy(&attr);
}

/* The non-recursive forms make the same kind of lock: callers may rely on re-entry either way. */
void mox_mutex_init_nonrecursive(mox_mutex_t *m)
{
    mox_mutex_init(m);
}

mox_mutex_t *mox_mutex_new(void)
{
    auto *m = static_cast<mox_mutex_t *>(mox_malloc_zero(sizeof(mox_mutex_t)));
    mox_mutex_init(m);
    return m;
}

mox_mutex_t *mox_mutex_new_nonrecursive(void)
{
    return mox_mutex_new();
}

void mox_mutex_uninit(mox_mutex_t *m)
{
    pthread_mutex_destroy(&m->mutex);
}

void mox_mutex_acquire(mox_mutex_t *m)
{
    mox_assert(m);
    mox_assert(pthread_mutex_lock(&m->mutex) == 0);
}

void mox_mutex_release(mox_mutex_t *m)
{
    mox_assert(m);
    mox_assert(pthread_mutex_unlock(&m->mutex) == 0);
}

void mox_mutex_free(mox_mutex_t *m)
{
    if (!m)
        return;
    mox_mutex_uninit(m);
    mox_free_(m);
}

static pthread_t main_thread_id;
static bool main_thread_set = false;

void set_main_thread(void)
{
    main_thread_id = pthread_self();
    main_thread_set = true;
}

void mox_threads_init(void)
{
    set_main_thread();
}

int in_main_thread(void)
{
    return main_thread_set && pthread_equal(main_thread_id, pthread_self());
}

unsigned long mox_get_thread_id(void)
{
    return (unsigned long)pthread_self();
}

namespace
{
struct spawn_args_t {
    void (*func)(void *);
    void *data;
};
} // namespace

static void *spawn_trampoline(void *arg)
{
    spawn_args_t args = *static_cast<spawn_args_t *>(arg);
    mox_free_(arg);
    args.func(args.data);
    return nullptr;
}

int spawn_func(void (*func)(void *), void *data)
{
    auto *args = static_cast<spawn_args_t *>(mox_malloc(sizeof(spawn_args_t)));
    args->func = func;
    args->data = data;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        mox_free_(args);
        return -1;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int r = pthread_create(&thread, &attr, spawn_trampoline, args);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        mox_free_(args);
        return -1;
    }
    return 0;
}

void spawn_exit(void)
{
    pthread_exit(nullptr);
}

/* Waits longer than this are as good as endless, and keep the deadline arithmetic in range. */
static constexpr int64_t COND_MAX_TIMEOUT_SEC = INT64_C(100) * 365 * 24 * 3600;

int mox_cond_init(mox_cond_t *cond)
{
    mox_assert(cond);
    memset(cond, 0, sizeof(*cond));
    if (pthread_mutex_init(&cond->lock, nullptr) != 0)
        return -1;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0) {
        pthread_mutex_destroy(&cond->lock);
        return -1;
    }
    /* Timeouts are durations: a wall-clock step must neither cut them short nor stretch them. */
    int r = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (r == 0)
        r = pthread_cond_init(&cond->event, &attr);
    pthread_condattr_destroy(&attr);
    if (r != 0) {
        pthread_mutex_destroy(&cond->lock);
        return -1;
    }
    return 0;
}

void mox_cond_uninit(mox_cond_t *cond)
{
    mox_assert(cond);
    pthread_cond_destroy(&cond->event);
    pthread_mutex_destroy(&cond->lock);
}

mox_cond_t *mox_cond_new(void)
{
    auto *cond = static_cast<mox_cond_t *>(mox_malloc(sizeof(mox_cond_t)));
    if (mox_cond_init(cond) < 0) {
        mox_free_(cond);
        return nullptr;
    }
    return cond;
}

void mox_cond_free(mox_cond_t *cond)
{
    if (!cond)
        return;
    mox_cond_uninit(cond);
    mox_free_(cond);
}

/* The monotonic deadline tv from now, in whole milliseconds rounded up. False when the wait is
 * so long that it is endless. */
static bool cond_deadline(const struct timeval *tv, struct timespec *deadline)
{
    int64_t sec = tv->tv_sec > 0 ? (int64_t)tv->tv_sec : 0;
    int64_t usec = tv->tv_usec > 0 ? (int64_t)tv->tv_usec : 0;
    sec += usec / 1000000;
    usec %= 1000000;
    if (sec > COND_MAX_TIMEOUT_SEC)
        return false;
    int64_t msec = sec * 1000 + (usec + 999) / 1000;
    struct timespec now;
    mox_assert(clock_gettime(CLOCK_MONOTONIC, &now) == 0);
    int64_t nsec = (int64_t)now.tv_nsec + (msec % 1000) * 1000000;
    deadline->tv_sec = now.tv_sec + (time_t)(msec / 1000) + (time_t)(nsec / 1000000000);
    deadline->tv_nsec = (long)(nsec % 1000000000);
    return true;
}

int mox_cond_wait(mox_cond_t *cond, mox_mutex_t *lock_, const struct timeval *tv)
{
    mox_assert(cond);
    mox_assert(lock_);
    struct timespec deadline;
    const bool timed = tv && cond_deadline(tv, &deadline);

    mox_assert(pthread_mutex_lock(&cond->lock) == 0);
    ++cond->n_waiting;
    const unsigned generation_at_start = cond->generation;
    /* Released only once we are counted as waiting under the internal lock, so that a signal
     * given by a holder of lock_ after it sees us wait cannot be missed. */
    mox_mutex_release(lock_);

    int result;
    for (;;) {
        int r = timed ? pthread_cond_timedwait(&cond->event, &cond->lock, &deadline)
                      : pthread_cond_wait(&cond->event, &cond->lock);
        /* Checked before the timeout, so a signal that races the deadline is still taken. A
         * wake-up granted before this wait began is left for the threads it was meant for. */
        if (cond->n_to_wake > 0 && cond->generation != generation_at_start) {
            --cond->n_to_wake;
            result = 0;
            break;
        }
        if (r == ETIMEDOUT) {
            result = 1;
            break;
        }
        if (r != 0) {
            result = -1;
            break;
        }
        /* A platform wake-up with nothing for us (spurious, or another thread's): block again. */
    }
    --cond->n_waiting;
    mox_assert(pthread_mutex_unlock(&cond->lock) == 0);
    mox_mutex_acquire(lock_);
    return result;
}

void mox_cond_signal_one(mox_cond_t *cond)
{
    mox_assert(cond);
    mox_assert(pthread_mutex_lock(&cond->lock) == 0);
    /* A wake-up nobody can take would linger and later let one signal wake two threads. */
    if (cond->n_to_wake < cond->n_waiting)
        ++cond->n_to_wake;
    ++cond->generation;
    /* Every waiter must look: the platform might otherwise wake one that may not take it. */
    pthread_cond_broadcast(&cond->event);
    mox_assert(pthread_mutex_unlock(&cond->lock) == 0);
}

void mox_cond_signal_all(mox_cond_t *cond)
{
    mox_assert(cond);
    mox_assert(pthread_mutex_lock(&cond->lock) == 0);
    cond->n_to_wake = cond->n_waiting;
    ++cond->generation;
    pthread_cond_broadcast(&cond->event);
    mox_assert(pthread_mutex_unlock(&cond->lock) == 0);
}

int mox_threadlocal_init(mox_threadlocal_t *threadlocal)
{
    mox_assert(threadlocal);
    return pthread_key_create(&threadlocal->index, nullptr) == 0 ? 0 : -1;
}

void mox_threadlocal_destroy(mox_threadlocal_t *threadlocal)
{
    mox_assert(threadlocal);
    pthread_key_delete(threadlocal->index);
    memset(&threadlocal->index, 0, sizeof(threadlocal->index));
}

/* The platform cannot fail a read of a valid slot: null only ever means "never set". */
void *mox_threadlocal_get(mox_threadlocal_t *threadlocal)
{
    mox_assert(threadlocal);
    return pthread_getspecific(threadlocal->index);
}

void mox_threadlocal_set(mox_threadlocal_t *threadlocal, void *value)
{
    mox_assert(threadlocal);
    int r = pthread_setspecific(threadlocal->index, value);
    bool ok = (r == 0);
    if (!ok)
        log_err(LD_GENERAL, "Error adjusting thread-local value: %s", mox_socket_strerror(r));
    mox_assert(ok);
}

/* One byte is enough: the reader only needs to become readable. A full pipe already holds a
 * pending wake-up, so a send that would block has done its job. */
static int sock_alert(int fd)
{
    static const char byte = 'x';
    for (;;) {
        ssize_t r = mox_socket_send(fd, &byte, 1, 0);
        if (r == 1)
            return 0;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && ERRNO_IS_EAGAIN(errno))
            return 0;
        return -1;
    }
}

static int sock_drain(int fd)
{
    char buf[32];
    for (;;) {
        ssize_t r = mox_socket_recv(fd, buf, sizeof(buf), 0);
        if (r > 0)
            continue;
        if (r == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (ERRNO_IS_EAGAIN(errno))
            return 0;
        return -1;
    }
}

int alert_sockets_create(alert_sockets_t *socks_out, uint32_t flags)
{
    mox_assert(socks_out);
    socks_out->read_fd = socks_out->write_fd = -1;
    socks_out->alert_fn = nullptr;
    socks_out->drain_fn = nullptr;
    if (flags & ALERT_SOCKETS_NO_SOCKETPAIR)
        return -1;

    mox_socket_t fds[2];
    if (mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0)
        return -1;
    if (set_socket_nonblocking(fds[0]) < 0 || set_socket_nonblocking(fds[1]) < 0) {
        (void)mox_close_socket(fds[0]);
        (void)mox_close_socket(fds[1]);
        return -1;
    }
    socks_out->read_fd = fds[0];
    socks_out->write_fd = fds[1];
    socks_out->alert_fn = sock_alert;
    socks_out->drain_fn = sock_drain;
    return 0;
}

int alert_sockets_close(alert_sockets_t *socks)
{
    mox_assert(socks);
    int r = 0;
    /* A second close must not take the open-socket count down again. */
    if (socks->alert_fn == sock_alert) {
        if (socks->read_fd >= 0)
            r = mox_close_socket(socks->read_fd);
        if (socks->write_fd >= 0)
            r = mox_close_socket(socks->write_fd);
    } else {
        if (socks->read_fd >= 0)
            r = close(socks->read_fd);
        if (socks->write_fd >= 0 && socks->write_fd != socks->read_fd)
            r = close(socks->write_fd);
    }
    socks->read_fd = socks->write_fd = -1;
    return r;
}
