/* Small services on the options: saving the configuration back to its file (SAVECONF), files and
 * subdirectories of the data directory, removing obsolete files, the random authentication
 * cookies, and the control port's questions config/names and config/defaults. */
#ifndef MOX_OR_CONFIG_CONFIG_FILES_H
#define MOX_OR_CONFIG_CONFIG_FILES_H

#include "common/util.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

struct control_connection_t;
struct or_options_t;

/* Writes the current options (what differs from the defaults file) to the configuration file in
 * use, which is replaced atomically; a hand-written file is kept as "FILE.orig.N" (the first free
 * N from 1). 0 or -1 (logged). */
MOX_MUST_CHECK int options_save_current(void);

/* Makes sure subdir exists in the data directory as a private directory, creating it. 0, or -1
 * after a warning. */
MOX_MUST_CHECK int check_or_create_data_subdir(const char *subdir);
/* Replaces the file fname in the data directory's subdir (which must exist) with str. descr (or
 * fname) names it in the warning on failure. 0 or -1. */
MOX_MUST_CHECK int write_to_data_subdir(const char *subdir, const char *fname, const char *str,
                                        const char *descr);
/* Removes fname when it was last modified more than 28 days before now. */
void remove_file_if_very_old(const char *fname, time_t now);

/* Writes header then the cookie_len bytes of cookie to fname in one replacing write (a temporary
 * file renamed into place), mode 0600, or 0640 with group_readable. 0, or -1 after the warning
 * "Error writing auth cookie to %s.". */
MOX_MUST_CHECK int write_cookie_file(const char *fname, const char *header, const uint8_t *cookie,
                                     int cookie_len, int group_readable);
/* Makes a cookie once per process: unless *cookie_is_set_out, draws cookie_len random bytes into
 * a new *cookie_out (the previous one freed; caller owns it) and writes header then cookie to
 * fname, readable by the group when asked, then sets *cookie_is_set_out. 0, or -1 after a
 * warning. */
MOX_MUST_CHECK int init_cookie_authentication(const char *fname, const char *header, int cookie_len,
                                              int group_readable, uint8_t **cookie_out,
                                              int *cookie_is_set_out);

/* Answers "config/names" and "config/defaults" with an owned text in *answer; leaves *answer
 * alone for any other question. Always 0; errmsg is not used. */
int getinfo_helper_config(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg);


/* Takes the data directory's lock unless held. 0 or -1; when another process holds it and
 * err_if_locked is set, waits once for 5 seconds and then ends the process with exit code 1. */
MOX_MUST_CHECK int try_locking(const or_options_t *options, int err_if_locked);
/* Whether this process holds the data directory's lock. */
int have_lockfile(void);
/* Releases the lock if held. */
void release_lockfile(void);

#ifdef CONFIG_FILES_PRIVATE
/* The wait of try_locking before its second attempt; null restores the real sleep. */
typedef void (*try_locking_sleep_fn)(int msec);
void try_locking_set_sleep_for_testing(try_locking_sleep_fn fn);
#endif

#endif
