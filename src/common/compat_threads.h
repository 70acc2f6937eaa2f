/* Threads, locks, condition variables and thread-local values on pthreads, and the alert sockets
 * through which any thread wakes the event loop. */
#ifndef MOX_COMMON_COMPAT_THREADS_H
#define MOX_COMMON_COMPAT_THREADS_H

#include <pthread.h>
#include <cstdint>
#include <sys/time.h>

#define MOX_THREADS_MUST_CHECK [[nodiscard]]

/* A recursive mutex: the owning thread may take it again and releases it as often. */
struct mox_mutex_t {
    pthread_mutex_t mutex;
};

mox_mutex_t *mox_mutex_new(void); /* caller frees with mox_mutex_free */
mox_mutex_t *mox_mutex_new_nonrecursive(void);
void mox_mutex_init(mox_mutex_t *m);
void mox_mutex_init_nonrecursive(mox_mutex_t *m);
void mox_mutex_uninit(mox_mutex_t *m);
void mox_mutex_acquire(mox_mutex_t *m);
void mox_mutex_release(mox_mutex_t *m);
void mox_mutex_free(mox_mutex_t *m);

/* Records the calling thread as the main (event-loop) thread; called once at start-up, before any
 * other thread exists. */
void mox_threads_init(void);
void set_main_thread(void);
/* True when the caller is the thread that called set_main_thread. */
int in_main_thread(void);
unsigned long mox_get_thread_id(void);
/* Starts a detached thread running func(data). 0, or -1 when it cannot be started. */
MOX_THREADS_MUST_CHECK int spawn_func(void (*func)(void *), void *data);
/* Ends the calling thread. */
[[noreturn]] void spawn_exit(void);

/* A condition variable whose waits can time out. A wait returns 0 only for a signal given while
 * it was waiting: a signal_one given while nobody waits is dropped, not kept for a later waiter,
 * and a spurious wake-up of the platform is never reported as a signal. */
struct mox_cond_t {
    pthread_cond_t event; /* waiters block here; timed against CLOCK_MONOTONIC */
    pthread_mutex_t lock; /* guards the three counters below */
    int n_waiting;        /* threads inside mox_cond_wait */
    int n_to_wake;        /* wake-ups granted and not yet taken; never above n_waiting */
    unsigned generation;  /* bumped by every signal */
};

/* 0, or -1 when the platform refused (nothing is left to destroy then). */
MOX_THREADS_MUST_CHECK int mox_cond_init(mox_cond_t *cond);
void mox_cond_uninit(mox_cond_t *cond);
/* An initialised condition, or null when initialisation fails. Caller frees with
 * mox_cond_free. */
MOX_THREADS_MUST_CHECK mox_cond_t *mox_cond_new(void);
/* Destroys and frees cond; null is accepted. */
void mox_cond_free(mox_cond_t *cond);
/* Waits for a signal. lock_ must be held by the caller; it is released once while waiting and
 * held again on return. tv is a relative timeout (null: none), counted in whole milliseconds
 * rounded up. 0 when signalled, 1 on timeout, -1 on a platform error. */
MOX_THREADS_MUST_CHECK int mox_cond_wait(mox_cond_t *cond, mox_mutex_t *lock_,
                                         const struct timeval *tv);
/* Wakes one thread that is waiting now, if any. May be called with or without the waiters'
 * lock held. */
void mox_cond_signal_one(mox_cond_t *cond);
/* Wakes every thread that is waiting now. */
void mox_cond_signal_all(mox_cond_t *cond);

/* A value kept apart for every thread. */
struct mox_threadlocal_t {
    pthread_key_t index;
};
/* Allocates the slot. 0, or -1 when the platform has none left. */
MOX_THREADS_MUST_CHECK int mox_threadlocal_init(mox_threadlocal_t *threadlocal);
/* Frees the slot and sets index to 0. The values themselves are not freed. */
void mox_threadlocal_destroy(mox_threadlocal_t *threadlocal);
/* The calling thread's value, or null when it never set one. Borrowed. */
void *mox_threadlocal_get(mox_threadlocal_t *threadlocal);
/* Sets the calling thread's value (not owned). A platform failure is fatal. */
void mox_threadlocal_set(mox_threadlocal_t *threadlocal, void *value);

/* A connected socket pair through which any thread wakes the event loop: alert_fn(write_fd)
 * writes one byte, drain_fn(read_fd) empties the reading end. Both return 0 or -1. */
struct alert_sockets_t {
    int read_fd;
    int write_fd;
    int (*alert_fn)(int fd);
    int (*drain_fn)(int fd);
};
/* Flag of alert_sockets_create: refuse the socket pair, the only wake-up method there is. */
#define ALERT_SOCKETS_NO_SOCKETPAIR 0x10u
/* Makes a non-blocking, counted pair in *socks_out; flags holds the methods the caller does not
 * want. 0, or -1 with both descriptors at -1. Close it with alert_sockets_close. */
MOX_THREADS_MUST_CHECK int alert_sockets_create(alert_sockets_t *socks_out, uint32_t flags);
/* Closes both ends and sets both descriptors to -1. The result of the last close. */
int alert_sockets_close(alert_sockets_t *socks);

#endif
