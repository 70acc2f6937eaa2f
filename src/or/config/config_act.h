/* Installing options: a validated record becomes the current one and the process follows it, in
 * a reversible stage (event base, descriptor limit, data directory and its lock, listeners,
 * logs) that rolls back on failure and an acting stage that configures everything else. */
#ifndef MOX_OR_CONFIG_CONFIG_ACT_H
#define MOX_OR_CONFIG_CONFIG_ACT_H

#include "common/util.h"
#include "or/or.h"

/* Makes new_val the current options and makes the process follow it; takes ownership on success
 * and frees the previous record. 0, or -1 with *msg set (caller frees) when the reversible stage
 * failed: new_val is still the caller's and the previous record, its listeners and ports are
 * current again. A failure of the acting stage ends the process with exit code 1. */
MOX_MUST_CHECK int set_options(or_options_t *new_val, char **msg);
/* The text of DirPortFrontPage, or null. Borrowed; valid until the next set_options. */
const char *get_dirportfrontpage(void);
/* Frees the front page; config_free_all calls it. */
void config_act_free_all(void);

#endif
