/* The Extended ORPort: the port through which a server transport proxy hands in its clients,
 * after proving it knows the authentication cookie. */
#ifndef MOX_OR_LINK_EXT_ORPORT_H
#define MOX_OR_LINK_EXT_ORPORT_H

#include <cstdint>

#include "common/util.h"
#include "or/or.h"

struct or_connection_t;

/* A command record with room for len body bytes (not cleared). Caller frees with
 * ext_or_cmd_free. Never fails. */
ext_or_cmd_t *ext_or_cmd_new(uint16_t len);
/* Null is a no-op. */
void ext_or_cmd_free_(ext_or_cmd_t *cmd);
#define ext_or_cmd_free(c)                                                                         \
    do {                                                                                           \
        ext_or_cmd_free_(c);                                                                       \
        (c) = nullptr;                                                                             \
    } while (0)

/* ExtORPortCookieAuthFile when set and not empty, else "extended_orport_auth_cookie" in the data
 * directory. Caller frees. */
char *get_ext_or_auth_cookie_file_name(void);
/* Forgets the cookie when not enabled (0); otherwise makes and writes it. 0 or -1. */
MOX_MUST_CHECK int init_ext_or_cookie_authentication(int is_enabled);

/* Starts the authentication on an accepted Extended-OR connection; negative on failure. */
MOX_MUST_CHECK int connection_ext_or_start_auth(or_connection_t *conn);
/* Processes Extended-ORPort commands from the input. 0 or -1. */
MOX_MUST_CHECK int connection_ext_or_process_inbuf(or_connection_t *conn);
/* Reaction to an empty output buffer. 0 or -1. */
MOX_MUST_CHECK int connection_ext_or_finished_flushing(or_connection_t *conn);
void ext_orport_free_all(void);

#endif
