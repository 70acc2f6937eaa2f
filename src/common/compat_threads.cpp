#include "common/compat_threads.h"
#include "common/util.h"

#include <cstring>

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
