/* The process monitor, on process descriptors (pidfd) where the kernel has them and on
 * kill(pid, 0) where it has not. */
#define PROCMON_PRIVATE
#include "common/procmon.h"

#include "common/compat_libevent.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

/* How often a monitored process is looked at. */
static const struct timeval poll_interval_tv = {15, 0};
static struct timeval poll_interval_for_testing = {0, 0};
// The flag, not the stored interval, decides whether the override applies, so the interval may
// keep a stale value once the override is dropped.
static bool poll_interval_overridden = false;

static int system_pidfd_open(pid_t pid)
{
#ifdef SYS_pidfd_open
    /* The descriptor comes close-on-exec. */
    return (int)syscall(SYS_pidfd_open, pid, 0);
#else
    (void)pid;
    // The same errno that a kernel without the call gives, so poll_without_handle treats both
    // cases alike and falls back to kill.
    errno = ENOSYS;
    return -1;
#endif
}

// Read at every attempt to open, so replacing it also affects existing monitors that have no
// descriptor yet.
static procmon_pidfd_open_fn pidfd_open_fn = system_pidfd_open;

void mox_process_monitor_set_poll_interval_for_testing(const struct timeval *tv)
{
    poll_interval_overridden = tv != nullptr;
    if (tv)
        poll_interval_for_testing = *tv;
}

void mox_process_monitor_set_pidfd_open_for_testing(procmon_pidfd_open_fn fn)
{
    pidfd_open_fn = fn ? fn : system_pidfd_open;
}

/* The process id of process_spec into *pid_out; 0 or -1. */
static int parse_process_specifier(const char *process_spec, pid_t *pid_out, const char **msg)
{
    *pid_out = 0;
    /* The number must start the text: no blanks or signs before it. */
    if (!MOX_ISDIGIT(process_spec[0])) {
        *msg = "invalid PID";
        return -1;
    }
    int ok = 0;
    char *next = nullptr;
    // The lower bound matters because kill treats zero and negative ids as process groups; the
    // upper one keeps the cast to pid_t from changing the value.
    const long pid = mox_parse_long(process_spec, 0, 1, INT_MAX, &ok, &next);
    // "123:4" and "123 x" both give 123, while "123x" is refused because next stops at "x".
    if (!ok || (*next != '\0' && *next != ' ' && *next != ':')) {
        *msg = "invalid PID";
        return -1;
    }
    *pid_out = (pid_t)pid;
    return 0;
}

// Checks the text only; whether such a process exists is not looked at.
int mox_validate_process_specifier(const char *process_spec, const char **msg)
{
    mox_assert(msg != nullptr);
    *msg = nullptr;
    mox_assert(process_spec);
    pid_t pid;
    return parse_process_specifier(process_spec, &pid, msg);
}

mox_process_monitor_t *mox_process_monitor_new(struct event_base *base, const char *process_spec,
                                               log_domain_mask_t log_domain,
                                               mox_procmon_callback_t cb, void *cb_arg,
                                               const char **msg)
{
    mox_assert(msg != nullptr);
    *msg = nullptr;
    mox_assert(base && process_spec && cb);

    auto *procmon =
        static_cast<mox_process_monitor_t *>(mox_calloc(1, sizeof(mox_process_monitor_t)));
    procmon->log_domain = log_domain;
    // Descriptor 0 is valid, so the zero left by calloc cannot stand for "none".
    procmon->hproc = -1;
    if (parse_process_specifier(process_spec, &procmon->pid, msg) < 0) {
        mox_free_(procmon);
        return nullptr;
    }

    // A failure here is not an error for the caller, even when the process does not exist: the
    // first poll tries again and reports the death then. Once open, the descriptor stays tied to
    // this process even if its id is later reused.
    procmon->hproc = pidfd_open_fn(procmon->pid);
    if (procmon->hproc >= 0) {
        procmon->poll_hproc = 1;
        log_info(procmon->log_domain, "Successfully opened handle to process %d; monitoring it.",
                 (int)procmon->pid);
    } else {
        procmon->hproc = -1;
        log_info(procmon->log_domain, "Failed to open handle to process %d; will try again later.",
                 (int)procmon->pid);
    }

    procmon->cb = cb;
    procmon->cb_arg = cb_arg;
    // The interval is chosen here, once for the life of the monitor.
    procmon->e = periodic_timer_new(
        base, poll_interval_overridden ? &poll_interval_for_testing : &poll_interval_tv,
        mox_process_monitor_poll_cb, procmon);
    if (!procmon->e) {
        *msg = "failed to create the poll timer";
        // A descriptor may be open by now, so freeing the record alone, as after a bad specifier,
        // would leak it.
        mox_process_monitor_free_(procmon);
        return nullptr;
    }
    return procmon;
}

/* Whether the open descriptor says the process has ended: 1 dead, 0 alive. */
static int poll_open_handle(mox_process_monitor_t *procmon)
{
    struct pollfd pfd = {procmon->hproc, POLLIN, 0};
    int r;
    // The zero timeout keeps the event loop from blocking; a signal arriving meanwhile only
    // repeats the call.
    do {
        r = poll(&pfd, 1, 0);
    } while (r < 0 && errno == EINTR);
    const char *error = nullptr;
    if (r < 0)
        error = strerror(errno);
    else if (r > 0 && (pfd.revents & POLLNVAL))
        error = strerror(EBADF);
    else if (r > 0 && (pfd.revents & POLLERR))
        error = strerror(EIO);
    if (error) {
        log_warn(procmon->log_domain,
                 "Error \"%s\" occurred while polling handle for monitored process %d; assuming "
                 "it's dead.",
                 error, (int)procmon->pid);
        return 1;
    }
    /* A process descriptor turns readable when its process has ended. */
    return r > 0 && (pfd.revents & POLLIN) ? 1 : 0;
}

/* Tries to open a descriptor again: 1 dead, 0 alive. */
static int poll_without_handle(mox_process_monitor_t *procmon)
{
    const int fd = pidfd_open_fn(procmon->pid);
    if (fd >= 0) {
        // Later polls go to poll_open_handle. This one answers alive without asking the
        // descriptor, so an end is noticed at the next poll.
        procmon->hproc = fd;
        procmon->poll_hproc = 1;
        log_info(procmon->log_domain, "Successfully opened handle to monitored process %d.",
                 (int)procmon->pid);
        return 0;
    }
    // Saved at once, because the later calls to kill and the logger can overwrite errno.
    const int err = errno;
    if (err == ESRCH)
        return 1;
    // Signal 0 delivers nothing and only checks the id; EPERM still proves that a process has it.
    if (err == ENOSYS) {
        /* No process descriptors on this kernel: only asking whether the id exists is left. */
        if (kill(procmon->pid, 0) == 0 || errno == EPERM)
            return 0;
        return errno == ESRCH ? 1 : 0;
    }
    // Errors such as EMFILE concern our own limits and say nothing about the process, so the next
    // poll tries again.
    log_info(procmon->log_domain,
             "Failed to open handle to monitored process %d, and error code %lu (%s) is not "
             "'invalid parameter' -- assuming the process is still alive.",
             (int)procmon->pid, (unsigned long)err, strerror(err));
    return 0;
}

void mox_process_monitor_poll_cb(periodic_timer_t *timer, void *procmon_)
{
    (void)timer;
    auto *procmon = static_cast<mox_process_monitor_t *>(procmon_);
    mox_assert(procmon != nullptr);

    const int dead = procmon->poll_hproc ? poll_open_handle(procmon) : poll_without_handle(procmon);

    mox_log(dead ? LOG_NOTICE : LOG_INFO, procmon->log_domain | LD_NOFUNCNAME,
            "Monitored process %d is %s.", (int)procmon->pid, dead ? "dead" : "still alive");

    // Kept last: procmon is not touched after the callback, which matters if the callback frees
    // the monitor.
    if (dead)
        procmon->cb(procmon->cb_arg);
}

void mox_process_monitor_free_(mox_process_monitor_t *procmon)
{
    if (!procmon)
        return;
    if (procmon->hproc >= 0)
        (void)close(procmon->hproc);
    // The timer holds procmon as its argument, so it goes before the record does.
    periodic_timer_free(procmon->e);
    mox_free_(procmon);
}
