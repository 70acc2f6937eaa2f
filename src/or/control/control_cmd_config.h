/* The controller's configuration commands (SETCONF, RESETCONF, GETCONF, +LOADCONF, SAVECONF),
 * its choice of events (SETEVENTS) and SIGNAL. Each handler takes the connection, the length of
 * the argument body and the body (NUL-terminated after len bytes), appends its reply to the
 * connection's output and returns 0, or -1 when it closed the connection. None of them closes
 * it. Main thread only. */
#ifndef MOX_OR_CONTROL_CONTROL_CMD_CONFIG_H
#define MOX_OR_CONTROL_CONTROL_CMD_CONFIG_H

#include <cstdint>

#include "common/util.h"

struct control_connection_t;

MOX_MUST_CHECK int handle_control_setconf(control_connection_t *conn, uint32_t len,
                                          const char *body);
MOX_MUST_CHECK int handle_control_resetconf(control_connection_t *conn, uint32_t len,
                                            const char *body);
MOX_MUST_CHECK int handle_control_getconf(control_connection_t *conn, uint32_t len,
                                          const char *body);
MOX_MUST_CHECK int handle_control_loadconf(control_connection_t *conn, uint32_t len,
                                           const char *body);
MOX_MUST_CHECK int handle_control_saveconf(control_connection_t *conn, uint32_t len,
                                           const char *body);
MOX_MUST_CHECK int handle_control_setevents(control_connection_t *conn, uint32_t len,
                                            const char *body);
MOX_MUST_CHECK int handle_control_usefeature(control_connection_t *conn, uint32_t len,
                                             const char *body);
MOX_MUST_CHECK int handle_control_signal(control_connection_t *conn, uint32_t len,
                                         const char *body);

/* SETCONF (use_defaults 0: named options start empty) and RESETCONF (1: they start at their
 * defaults). 0. */
MOX_MUST_CHECK int control_setconf_helper(control_connection_t *conn, uint32_t len,
                                          const char *body, int use_defaults);

/* The internal signal a SIGNAL name stands for (any case), or -1 for an unknown name. */
int control_signal_by_name(const char *name);
/* The names SIGNAL accepts, in the order they are tried, separated by single spaces. Caller
 * frees. */
char *control_signal_names(void);

#ifdef CONTROL_CMD_CONFIG_PRIVATE
/* SETCONF's entries as configuration text ("key value" lines, each ended by LF). 0 with
 * *text_out set (caller frees), or -1 (*text_out null) for a quoted value without its closing
 * quote. */
MOX_MUST_CHECK int control_setconf_body_to_text(const char *body, size_t len, char **text_out);
#endif

#endif
