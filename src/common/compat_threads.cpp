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
