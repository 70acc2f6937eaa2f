/* Watching another process by its id and calling back when it has ended. The watch is polled
 * every 15 seconds from a timer on the event base, on the main thread. */
#ifndef MOX_COMMON_PROCMON_H
#define MOX_COMMON_PROCMON_H

#include "common/log.h"
#include "common/util.h"

#include <sys/types.h>

struct event_base;
struct periodic_timer_t;
struct timeval;

typedef void (*mox_procmon_callback_t)(void *);

struct mox_process_monitor_t;

/* 0 when process_spec is a process id (decimal, hex after "0x", octal after a leading "0"; 1 to
 * 2147483647) ending the text or followed by " " or ":"; otherwise -1 with *msg set. *msg is
 * null on success. Borrowed; static text. */
MOX_MUST_CHECK int mox_validate_process_specifier(const char *process_spec, const char **msg);

/* Starts watching the process named by process_spec; base is borrowed and must outlive the
 * monitor. cb(cb_arg) runs at each poll that finds the process gone; the watch goes on until
 * freed. Log lines go to log_domain. Caller frees with mox_process_monitor_free; null with *msg
 * set (borrowed; static text) for a bad specifier or when the timer cannot be made. */
MOX_MUST_CHECK mox_process_monitor_t *mox_process_monitor_new(struct event_base *base,
                                                              const char *process_spec,
                                                              log_domain_mask_t log_domain,
                                                              mox_procmon_callback_t cb,
                                                              void *cb_arg, const char **msg);

/* Stops the watch and frees it; null is accepted. */
void mox_process_monitor_free_(mox_process_monitor_t *procmon);
#define mox_process_monitor_free(procmon)                                                          \
    do {                                                                                           \
        mox_process_monitor_free_(procmon);                                                        \
        (procmon) = nullptr;                                                                       \
    } while (0)

#ifdef PROCMON_PRIVATE
struct mox_process_monitor_t {
    log_domain_mask_t log_domain;
    pid_t pid;
    int poll_hproc;      /* hproc is open and can be polled */
    int hproc;           /* a process descriptor (pidfd) for pid, or -1 */
    periodic_timer_t *e; /* the repeating poll */
    mox_procmon_callback_t cb;
    void *cb_arg;
};
/* One poll: looks whether the process is alive and calls back when it is not. */
void mox_process_monitor_poll_cb(periodic_timer_t *timer, void *procmon_);
/* The interval of monitors made from now on (null restores 15 seconds). */
void mox_process_monitor_set_poll_interval_for_testing(const struct timeval *tv);
/* The opener of process descriptors: returns one, or -1 with errno set (null restores the
 * system call). */
typedef int (*procmon_pidfd_open_fn)(pid_t pid);
void mox_process_monitor_set_pidfd_open_for_testing(procmon_pidfd_open_fn fn);
#endif

#endif
