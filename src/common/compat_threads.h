/* Threads and locks on pthreads. */
#ifndef MOX_COMMON_COMPAT_THREADS_H
#define MOX_COMMON_COMPAT_THREADS_H

#include <pthread.h>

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

#endif
