/* Client streams that wait for a circuit, the attach pass that offers them circuits, the one
 * close for streams that no circuit carries, and linked in-process streams. */
#ifndef MOX_OR_STREAM_CONNECTION_AP_PENDING_H
#define MOX_OR_STREAM_CONNECTION_AP_PENDING_H

#include <cstdint>

#include "common/util.h"

struct connection_t;
struct entry_connection_t;

/* Puts a stream in AP_CONN_STATE_CIRCUIT_WAIT on the pending list (once) and ends the current
 * turn of the event loop so that the attach pass runs at once. */
void connection_ap_mark_as_pending_circuit_(entry_connection_t *conn, const char *file, int line);
#define connection_ap_mark_as_pending_circuit(conn)                                                \
    connection_ap_mark_as_pending_circuit_((conn), __FILE__, __LINE__)
/* Takes a stream off the pending list. */
void connection_ap_mark_as_non_pending_circuit(entry_connection_t *conn);
/* Warns (BUG) and removes a stream that is still on the pending list. */
void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *conn, const char *where);
/* Offers every pending stream a circuit: when streams were added since the last pass, or
 * always with retry. */
void connection_ap_attach_pending(int retry);
/* Puts every waiting stream that is missing from the pending list back on it, then runs the
 * attach pass. */
void connection_ap_rescan_and_attach_pending(void);
/* Closes a client stream not attached to a circuit, answering the application first unless it
 * was answered. */
void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason, int line,
                                    const char *file);
#define connection_mark_unattached_ap(conn, endreason)                                             \
    connection_mark_unattached_ap_((conn), (endreason), __LINE__, __FILE__)
/* An in-process client stream linked to partner (a directory connection), on the pending list.
 * Null on failure. */
entry_connection_t *connection_ap_make_link(connection_t *partner, char *address, uint16_t port,
                                            const char *digest, int session_group,
                                            int isolation_flags, int use_begindir,
                                            int want_onehop);
/* Frees the pending list at shutdown; the streams on it are not freed. */
void connection_ap_pending_free_all(void);
/* Whether conn is on the pending list. */
bool connection_ap_is_pending_for_testing(const entry_connection_t *conn);

#endif
