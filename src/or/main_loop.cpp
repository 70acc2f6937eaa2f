/*
 * Owns the daemon's connection lists and drives the libevent base. do_main_loop installs a
 * one-second timer that keeps the cached approximate time fresh, then re-enters the base until the
 * service is stopping or libevent fails. The lists are created on demand, and main_loop_free_all
 * releases them together with the timer.
 */
#include "or/main_loop.h"
#include "common/compat_libevent.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/ntmain.h"

#include <event2/event.h>

#include <cerrno>
#include <cstring>
#include <ctime>

static smartlist_t *connection_array = nullptr;
static smartlist_t *closeable_connection_lst = nullptr;
static smartlist_t *active_linked_connection_lst = nullptr;
static periodic_timer_t *second_timer = nullptr;

smartlist_t *get_connection_array(void)
{
    if (!connection_array)
        connection_array = smartlist_new();
    return connection_array;
}

// Lists that already exist keep their contents, so this may follow get_connection_array, which can
// have made the first one.
void connection_lists_init(void)
{
    if (!connection_array)
        connection_array = smartlist_new();
    if (!closeable_connection_lst)
        closeable_connection_lst = smartlist_new();
    if (!active_linked_connection_lst)
        active_linked_connection_lst = smartlist_new();
}

/* interim: refreshes the approximate time only; none of the per-second work runs yet. */
static void second_elapsed_callback(periodic_timer_t *timer, void *arg)
{
    (void)timer;
    (void)arg;
    update_approx_time(time(nullptr));
}

/* interim: sets up only the one-second timer (no periodic events, resolver, keys, buckets,
 * cached documents or workers) and then runs the base until the service stops or it fails. */
int do_main_loop(void)
{
    if (!second_timer) {
        struct timeval one_second = {1, 0};
        second_timer = periodic_timer_new(mox_libevent_get_base(), &one_second,
                                          second_elapsed_callback, nullptr);
        mox_assert(second_timer);
    }

    for (;;) {
        // Tested only between runs of the base, so a stop request takes effect once
        // event_base_loop returns.
        if (nt_service_is_stopping())
            return 0;
        update_approx_time(time(nullptr));
        int loop_result = event_base_loop(mox_libevent_get_base(), 0);
        if (loop_result < 0) {
            // Saved at once, because the logging calls below could overwrite errno.
            int e = errno;
            // An interrupting signal is no failure; the loop simply enters the base again.
            if (e != EINTR) {
                log_err(LD_NET, "libevent call with %s failed: %s [%d]", mox_libevent_get_method(),
                        strerror(e), e);
                return -1;
            }
            log_debug(LD_NET, "libevent call interrupted.");
        }
    }
}

void main_loop_free_all(void)
{
    smartlist_free(connection_array);
    smartlist_free(closeable_connection_lst);
    smartlist_free(active_linked_connection_lst);
    periodic_timer_free(second_timer);
    // do_main_loop tests this pointer, so clearing it makes a later call create a new timer.
    second_timer = nullptr;
}
