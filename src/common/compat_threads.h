/* Threads and locks on pthreads. */
#ifndef MOX_COMMON_COMPAT_THREADS_H
#define MOX_COMMON_COMPAT_THREADS_H

#include <pthread.h>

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

#endif
