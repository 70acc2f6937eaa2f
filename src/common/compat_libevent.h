/* The process's single event base, repeating timers on it, libevent's messages in our log, and
 * the cached high-resolution time. Only the event-loop thread may use any of this. */
#ifndef MOX_COMMON_COMPAT_LIBEVENT_H
#define MOX_COMMON_COMPAT_LIBEVENT_H

#include "common/util.h"

#include <cstdint>
#include <sys/time.h>

struct event;
struct event_base;

/* Settings for creating the base. Only num_cpus is applied; the others are carried. */
struct mox_libevent_cfg {
    int disable_iocp;
    int num_cpus;
    int msec_per_tick;
};

/* Creates the process's event base; may run only once. Ends the process with exit code 1 when no
 * base can be made. */
void mox_libevent_initialize(mox_libevent_cfg *cfg);
/* The event base. Borrowed; valid for the life of the process. The base must exist. */
struct event_base *mox_libevent_get_base(void);
/* Whether the event base has been made (and not forgotten by a test). */
int mox_libevent_base_exists(void);
/* The back end's name. Borrowed; static text. */
const char *mox_libevent_get_method(void);
/* The running library's version. Borrowed; static text. */
const char *mox_libevent_get_version_str(void);
/* The version of the headers the program was built with. Borrowed; static text. */
const char *mox_libevent_get_header_version_str(void);
/* Logs when the running library differs from the one the program was built against. */
void mox_check_libevent_header_compatibility(void);

/* A libevent version: major, minor and patch in the top three bytes; LE_OTHER when the text does
 * not parse. */
typedef uint32_t le_version_t;
#define LE_OTHER 0x6300u
le_version_t mox_decode_libevent_version(const char *v);

/* Routes libevent's own messages into our log. */
void configure_libevent_logging(void);
/* Drops libevent messages containing msg (null: none). msg is borrowed; it must stay alive until
 * replaced. */
void suppress_libevent_log_msg(const char *msg);

/* Frees a libevent event; null is accepted. */
void mox_event_free(struct event *ev);

/* A timer on the base that calls cb(timer, data) every interval until freed. */
struct periodic_timer_t;
typedef void (*periodic_timer_cb)(periodic_timer_t *timer, void *data);
/* base, tv and cb must be given; data is not owned. Caller frees with periodic_timer_free; null
 * when the event cannot be made. */
MOX_MUST_CHECK periodic_timer_t *periodic_timer_new(struct event_base *base,
                                                    const struct timeval *tv, periodic_timer_cb cb,
                                                    void *data);
/* Stops and frees timer; null is accepted. */
void periodic_timer_free(periodic_timer_t *timer);

/* The cached time; empty while tv_sec is 0. Read inline because every queued cell and buffer
 * chunk is stamped with it; only this module writes it. */
inline struct timeval mox_cached_time_hires_ = {0, 0};
/* Fills the empty cache from the clock. */
void mox_gettimeofday_cache_fill_(void);
/* The cached wall-clock time, read from the clock only when the cache is empty. */
inline void mox_gettimeofday_cached(struct timeval *tv)
{
    if (mox_cached_time_hires_.tv_sec == 0)
        mox_gettimeofday_cache_fill_();
    *tv = mox_cached_time_hires_;
}
/* Empties the cache so that the next read takes a fresh time. */
void mox_gettimeofday_cache_clear(void);
/* As mox_gettimeofday_cached, but never before 1970. */
inline void mox_gettimeofday_cached_monotonic(struct timeval *tv)
{
    mox_gettimeofday_cached(tv);
    if (tv->tv_sec < 0 || (tv->tv_sec == 0 && tv->tv_usec < 0)) {
        tv->tv_sec = 0;
        tv->tv_usec = 0;
    }
}

#ifdef COMPAT_LIBEVENT_PRIVATE
struct periodic_timer_t {
    struct event *ev;
    periodic_timer_cb cb;
    void *data;
};
/* The bridge libevent calls; severity is libevent's (0 debug .. 3 error). */
void libevent_logging_callback(int severity, const char *msg);
/* The compatibility class of a version, as used by the header check. */
int le_versions_compatibility(le_version_t v);
/* The header check with both texts given. */
void check_libevent_versions_(const char *header_version, const char *library_version);
/* The clock that fills the cache; null restores the wall clock. */
typedef void (*cached_time_clock_fn)(struct timeval *tv);
void mox_gettimeofday_cached_set_clock_for_testing(cached_time_clock_fn fn);
/* Forgets the base without freeing it, so that a test may create another. Caller frees the old
 * base (returned) with event_base_free. */
struct event_base *mox_libevent_forget_base_for_testing(void);
#endif

#endif
