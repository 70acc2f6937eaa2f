/* The process from its entry to its exit code: start-up, the one-shot commands, the data
 * directory's lock and the orderly shutdown. */
#ifndef MOX_OR_APP_MOX_MAIN_H
#define MOX_OR_APP_MOX_MAIN_H

#include "common/util.h"

struct config_line_t;

/* The whole run: fills the hook tables, then start-up, the command, clean-up. The process's exit code comes from the result
 * through mox_exit_code. */
int mox_main(int argc, char *argv[]);
/* Start-up up to installed options. 0, or -1 (nothing is cleaned up). */
MOX_MUST_CHECK int mox_init(int argc, char *argv[]);
/* The orderly clean-up before a normal exit; the options must be installed. */
void mox_cleanup(void);
/* Releases every module's global state, logs last. postfork skips what a child must not touch. */
void mox_free_all(int postfork);
/* The exit code for a mox_main result: the result when it lies in 0..255, else 1. */
int mox_exit_code(int result);

#ifdef MOX_MAIN_PRIVATE
/* The quiet level that the command-line-only switches ask for. */
int quiet_level_from_cmdline(const config_line_t *cmdline_only);
#endif

#endif
