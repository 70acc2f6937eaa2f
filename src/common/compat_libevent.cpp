/* The single event base and the small services built on it. */
#define COMPAT_LIBEVENT_PRIVATE
#include "common/compat_libevent.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"

#include <event2/event.h>
#include <event2/util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Owns the process's one libevent event base, which must be created before anything asks for it.
// Libevent's messages pass through a callback into the log, and version texts are reduced to
// classes of binary interface so that headers and library can be compared. Repeating timers wrap a
// persistent event whose callback forwards to the caller's function. The cached clock does not
// need the base: the first read fills it and it then stands still until it is cleared. The base,
// the suppressed text and the clock are plain globals without locks.
static struct event_base *the_event_base = nullptr;

/* ---- Creating the base ---- */

void mox_libevent_initialize(mox_libevent_cfg *mox_cfg)
{
    mox_assert(the_event_base == nullptr);
    mox_assert(mox_cfg);

    struct event_config *cfg = event_config_new();
    mox_assert(cfg);
    /* One thread uses the base; locks would only cost. */
    event_config_set_flag(cfg, EVENT_BASE_FLAG_NOLOCK);
    // A count of zero or less leaves the hint out.
    if (mox_cfg->num_cpus > 0)
        event_config_set_num_cpus_hint(cfg, mox_cfg->num_cpus);
    // Collects changes to the epoll set and applies them together before the next wait, which
    // saves system calls. Descriptors cloned with dup do not work with this flag, so two copies of
    // one open file must not be watched on this base.
    event_config_set_flag(cfg, EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
    the_event_base = event_base_new_with_config(cfg);
    event_config_free(cfg);

    if (!the_event_base) {
        log_err(LD_GENERAL, "Unable to initialize Libevent: cannot continue.");
        exit(1);
    }
    // The method's name is read through the_event_base, so this must come after the assignment
    // above.
    log_info(LD_GENERAL, "Initialized libevent version %s using method %s. Good.",
             event_get_version(), mox_libevent_get_method());
}

struct event_base *mox_libevent_get_base(void)
{
    mox_assert(the_event_base != nullptr);
    return the_event_base;
}

int mox_libevent_base_exists(void)
{
    return the_event_base != nullptr;
}

struct event_base *mox_libevent_forget_base_for_testing(void)
{
    struct event_base *b = the_event_base;
    the_event_base = nullptr;
    return b;
}

const char *mox_libevent_get_method(void)
{
    /* Also asked for error messages, which must not fail for want of a base. */
    if (!the_event_base)
        return "<no event base>";
    return event_base_get_method(the_event_base);
}

const char *mox_libevent_get_version_str(void)
{
    return event_get_version();
}

const char *mox_libevent_get_header_version_str(void)
{
    /* The headers we were really built with: a fixed text would make the check below compare
     * the library with a version we never saw, and log that we were built with it. */
    return LIBEVENT_VERSION;
}

/* ---- Versions ---- */

static constexpr le_version_t le_v(unsigned major, unsigned minor, unsigned patch)
{
    return (major << 24) | (minor << 16) | (patch << 8);
}

static bool is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Tries the three-number form first, then the letter form. 2.1.12-stable fills five fields with
// '-' as the fourth and gives 0x02010C00; 1.4.14b-stable is accepted because the '-' follows one
// letter.
le_version_t mox_decode_libevent_version(const char *v)
{
    unsigned major = 0, minor = 0, patchlevel = 0;
    char c = 0, e = 0;
    int fields = mox_sscanf(v, "%u.%u.%u%c%c", &major, &minor, &patchlevel, &c, &e);
    if (fields == 3 || ((fields == 4 || fields == 5) && (c == '-' || c == '_')) ||
        (fields == 5 && is_ascii_alpha(c) && (e == '-' || e == '_')))
        return le_v(major, minor, patchlevel);

    /* Old releases spelled the patch level as a letter: 1.3e. */
    c = e = 0;
    // 1.3e stops the first scan after the minor number, so it is scanned again here: 'e' is 0x65,
    // less 0x60 makes patch level 5, and the result is 0x01030500. Plain 1.4 fills two fields and
    // gets patch level 0.
    fields = mox_sscanf(v, "%u.%u%c%c", &major, &minor, &c, &e);
    if (fields == 3 && is_ascii_alpha(c))
        return le_v(major, minor, (unsigned)(unsigned char)c - 0x60u);
    if (fields == 2)
        return le_v(major, minor, 0);
    return LE_OTHER;
}

int le_versions_compatibility(le_version_t v)
{
    /* Each class is one generation of libevent's binary interface. */
    if (v == LE_OTHER)
        return 0;
    // The tests run from oldest to newest, so each bound only needs its upper end: 1.3e falls in
    // class 2, 1.4.14 in class 3 and 2.1.12 in class 5.
    if (v < le_v(1, 0, 3))
        return 1;
    if (v < le_v(1, 4, 0))
        return 2;
    if (v < le_v(1, 4, 99))
        return 3;
    if (v < le_v(2, 0, 1))
        return 4;
    return 5;
}

void check_libevent_versions_(const char *header_version, const char *library_version)
{
    if (!strcmp(header_version, library_version))
        return;
    int compat_h = le_versions_compatibility(mox_decode_libevent_version(header_version));
    int compat_l = le_versions_compatibility(mox_decode_libevent_version(library_version));
    // Different texts of one class, such as 2.1.11-stable and 2.1.12-stable, are only worth a
    // notice; 1.4.14b-stable against 2.1.12-stable is class 3 against 5 and gives a warning.
    int sev = compat_h == compat_l ? LOG_NOTICE : LOG_WARN;
    mox_log(sev, LD_GENERAL,
            "We were compiled with headers from version %s of Libevent, but we're using a "
            "Libevent library that says it's version %s.",
            header_version, library_version);
    if (compat_h == compat_l)
        mox_log(LOG_INFO, LD_GENERAL, "I think these versions are binary-compatible.");
    else
        mox_log(LOG_WARN, LD_GENERAL, "This will almost certainly make Mox crash.");
}

void mox_check_libevent_header_compatibility(void)
{
    check_libevent_versions_(mox_libevent_get_header_version_str(), mox_libevent_get_version_str());
}

/* ---- Logging bridge ---- */

static const char *suppress_msg = nullptr;

void libevent_logging_callback(int severity, const char *msg)
{
    // Searches the whole message before it is cut to the buffer, so a match far into a long text
    // still counts.
    if (suppress_msg && strstr(msg, suppress_msg))
        return;
    char buf[1024];
    int n = snprintf(buf, sizeof(buf), "%s", msg);
    // snprintf returns the length it wanted, not the length it stored: a message of 2000 bytes
    // gives n = 2000, but len must be 1023 for the newline test to look inside buf.
    size_t len = n < 0 ? 0 : ((size_t)n < sizeof(buf) ? (size_t)n : sizeof(buf) - 1);
    if (len >= 1 && len <= sizeof(buf) - 1 && buf[len - 1] == '\n')
        buf[len - 1] = '\0';

    /* libevent may call us from deep inside the loop: callback targets get the line later. */
    switch (severity) {
    case EVENT_LOG_DEBUG:
        log_debug(LD_NOCB | LD_NET, "Message from libevent: %s", buf);
        break;
    case EVENT_LOG_MSG:
        log_info(LD_NOCB | LD_NET, "Message from libevent: %s", buf);
        break;
    case EVENT_LOG_WARN:
        log_warn(LD_NOCB | LD_GENERAL, "Warning from libevent: %s", buf);
        break;
    case EVENT_LOG_ERR:
        log_err(LD_NOCB | LD_GENERAL, "Error from libevent: %s", buf);
        break;
    default:
        log_warn(LD_NOCB | LD_GENERAL, "Message [%d] from libevent: %s", severity, buf);
        break;
    }
}

void configure_libevent_logging(void)
{
    event_set_log_callback(libevent_logging_callback);
}

void suppress_libevent_log_msg(const char *msg)
{
    suppress_msg = msg;
}

/* ---- Events and timers ---- */

void mox_event_free(struct event *ev)
{
    if (!ev)
        return;
    event_free(ev);
}

static void periodic_timer_cb_(evutil_socket_t fd, short what, void *arg)
{
    (void)fd;
    (void)what;
    auto *timer = static_cast<periodic_timer_t *>(arg);
    // Nothing reads timer after this call, so cb may free its own timer.
    timer->cb(timer, timer->data);
}

periodic_timer_t *periodic_timer_new(struct event_base *base, const struct timeval *tv,
                                     periodic_timer_cb cb, void *data)
{
    mox_assert(base);
    mox_assert(tv);
    mox_assert(cb);
    auto *timer = static_cast<periodic_timer_t *>(mox_malloc_zero(sizeof(periodic_timer_t)));
    // Descriptor -1 makes this a pure timeout event, and EV_PERSIST arms it again after each run.
    // The timer itself is the argument, so it must stay at this address until the event is freed.
    timer->ev = event_new(base, -1, EV_PERSIST, periodic_timer_cb_, timer);
    if (!timer->ev) {
        mox_free(timer);
        return nullptr;
    }
    timer->cb = cb;
    timer->data = data;
    // The event can fire only once it is added, so cb and data are already set by then. On failure
    // both allocations are undone and the caller gets null.
    if (event_add(timer->ev, tv) < 0) {
        event_free(timer->ev);
        mox_free(timer);
        return nullptr;
    }
    return timer;
}

void periodic_timer_free(periodic_timer_t *timer)
{
    if (!timer)
        return;
    // The event goes first, because while it is pending it still points to timer.
    mox_event_free(timer->ev);
    mox_free_(timer);
}

/* ---- Cached time ---- */

static cached_time_clock_fn cached_time_clock = mox_gettimeofday;

void mox_gettimeofday_cached_set_clock_for_testing(cached_time_clock_fn fn)
{
    // The cache is emptied as well; otherwise readers would keep getting a time taken from the
    // previous clock.
    cached_time_clock = fn ? fn : mox_gettimeofday;
    mox_cached_time_hires_.tv_sec = 0;
    mox_cached_time_hires_.tv_usec = 0;
}

void mox_gettimeofday_cache_fill_(void)
{
    cached_time_clock(&mox_cached_time_hires_);
}

void mox_gettimeofday_cache_clear(void)
{
    // Clearing the seconds is enough: readers test only tv_sec, and the next fill overwrites both
    // fields.
    mox_cached_time_hires_.tv_sec = 0;
}

