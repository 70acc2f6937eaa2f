/* The controller's onion-service commands: ADD_ONION and DEL_ONION (ephemeral services and who
 * owns them), HSFETCH and +HSPOST (fetching and publishing descriptors), and the GETINFO items
 * onions/current and onions/detached. Each handler takes the connection, the length of the
 * argument body and the body (NUL-terminated after len bytes), appends its reply to the
 * connection's output and returns 0; none closes the connection. Main thread only. */
#ifndef MOX_OR_CONTROL_CONTROL_CMD_ONION_H
#define MOX_OR_CONTROL_CONTROL_CMD_ONION_H

#include <cstdint>

#include "common/util.h"

struct control_connection_t;
struct smartlist_t;

MOX_MUST_CHECK int handle_control_add_onion(control_connection_t *conn, uint32_t len,
                                            const char *body);
MOX_MUST_CHECK int handle_control_del_onion(control_connection_t *conn, uint32_t len,
                                            const char *body);
MOX_MUST_CHECK int handle_control_hsfetch(control_connection_t *conn, uint32_t len,
                                          const char *body);
MOX_MUST_CHECK int handle_control_hspost(control_connection_t *conn, uint32_t len,
                                         const char *body);

/* GETINFO onions/current (the asking connection's services) and onions/detached: the ids
 * joined with CR LF in *answer (caller frees); -1 with *errmsg when there are none. */
int getinfo_helper_onions(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg);

/* The connection is closing: the services it owns (created without Detach) are removed. */
void control_onion_connection_closed(control_connection_t *conn);
/* The ids of the detached services (borrowed; null until the first one). */
const smartlist_t *control_onion_detached_services(void);
/* Forgets the detached list (the services themselves are freed with the others). */
void control_onion_free_all(void);

#endif
