/* The controller's circuit, stream, address and descriptor commands: EXTENDCIRCUIT,
 * SETCIRCUITPURPOSE, SETROUTERPURPOSE, ATTACHSTREAM, REDIRECTSTREAM, CLOSESTREAM, CLOSECIRCUIT,
 * MAPADDRESS, RESOLVE, +POSTDESCRIPTOR and DROPGUARDS. Each handler takes the connection, the
 * length of the argument body and the body (NUL-terminated after len bytes), appends its reply
 * to the connection's output and returns 0; none of them closes the connection. A refused
 * command leaves circuits, streams, mappings and descriptors as they were. Main thread only. */
#ifndef MOX_OR_CONTROL_CONTROL_CMD_CIRC_H
#define MOX_OR_CONTROL_CONTROL_CMD_CIRC_H

#include <cstdint>

#include "common/util.h"

struct control_connection_t;
struct entry_connection_t;
struct origin_circuit_t;

MOX_MUST_CHECK int handle_control_extendcircuit(control_connection_t *conn, uint32_t len,
                                                const char *body);
MOX_MUST_CHECK int handle_control_setcircuitpurpose(control_connection_t *conn, uint32_t len,
                                                    const char *body);
MOX_MUST_CHECK int handle_control_setrouterpurpose(control_connection_t *conn, uint32_t len,
                                                   const char *body);
MOX_MUST_CHECK int handle_control_attachstream(control_connection_t *conn, uint32_t len,
                                               const char *body);
MOX_MUST_CHECK int handle_control_redirectstream(control_connection_t *conn, uint32_t len,
                                                 const char *body);
MOX_MUST_CHECK int handle_control_closestream(control_connection_t *conn, uint32_t len,
                                              const char *body);
MOX_MUST_CHECK int handle_control_closecircuit(control_connection_t *conn, uint32_t len,
                                               const char *body);
MOX_MUST_CHECK int handle_control_mapaddress(control_connection_t *conn, uint32_t len,
                                             const char *body);
MOX_MUST_CHECK int handle_control_resolve(control_connection_t *conn, uint32_t len,
                                          const char *body);
MOX_MUST_CHECK int handle_control_postdescriptor(control_connection_t *conn, uint32_t len,
                                                 const char *body);
MOX_MUST_CHECK int handle_control_dropguards(control_connection_t *conn, uint32_t len,
                                             const char *body);

/* The origin circuit not marked for close whose global identifier is the decimal text id, or
 * null. Borrowed; valid until the one-second pass frees it. */
origin_circuit_t *get_circ(const char *id);
/* The client stream not marked for close whose global identifier is the decimal text id, or
 * null. Borrowed; valid until the close pass frees it. */
entry_connection_t *get_stream(const char *id);
/* The circuit purpose a controller names: an optional "purpose=" (any case), then "general"
 * (5) or "controller" (19) in any case. The purpose, or -1 for anything else. */
int circuit_purpose_from_string(const char *string);

#endif
