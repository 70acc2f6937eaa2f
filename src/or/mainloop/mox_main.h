/* The process from its entry to its exit code: start-up, the one-shot commands, the data
 * directory's lock and the orderly shutdown. */
#ifndef MOX_OR_MAINLOOP_MOX_MAIN_H
#define MOX_OR_MAINLOOP_MOX_MAIN_H

#include "common/util.h"

#include <ctime>

struct config_line_t;
struct or_options_t;

/* 0 normal, 1 quieter start-up, 2 silent start-up; set by mox_init from the command line. */
extern int quiet_level;
/* When mox_init ran. */
extern time_t time_of_process_start;

/* The whole run: start-up, the command, clean-up. The process's exit code comes from the result
 * through mox_exit_code. */
int mox_main(int argc, char *argv[]);
/* Start-up up to installed options. 0, or -1 (nothing is cleaned up). */
MOX_MUST_CHECK int mox_init(int argc, char *argv[]);
/* The orderly clean-up before a normal exit; the options must be installed. */
void mox_cleanup(void);
/* Releases every module's global state, logs last. postfork skips what a child must not touch. */
void mox_free_all(int postfork);
/* Takes the data directory's lock unless held. 0 or -1; when another process holds it and
 * err_if_locked is set, waits once for 5 seconds and then ends the process with exit code 1. */
MOX_MUST_CHECK int try_locking(const or_options_t *options, int err_if_locked);
/* Whether this process holds the data directory's lock. */
int have_lockfile(void);
/* Releases the lock if held. */
void release_lockfile(void);
/* The exit code for a mox_main result: the result when it lies in 0..255, else 1. */
int mox_exit_code(int result);

#ifdef MOX_MAIN_PRIVATE
/* The quiet level that the command-line-only switches ask for. */
int quiet_level_from_cmdline(const config_line_t *cmdline_only);
/* The wait of try_locking before its second attempt; null restores the real sleep. */
typedef void (*try_locking_sleep_fn)(int msec);
void try_locking_set_sleep_for_testing(try_locking_sleep_fn fn);
#endif

#endif
