/* Client streams that wait for a circuit, the attach pass that offers them circuits, the one
 * close for streams that no circuit carries, and linked in-process streams. */
#ifndef MOX_OR_STREAM_CONNECTION_AP_PENDING_H
#define MOX_OR_STREAM_CONNECTION_AP_PENDING_H

#include <cstdint>

#include "common/util.h"

struct connection_t;
struct entry_connection_t;
struct rend_data_t;

/* Puts a stream in AP_CONN_STATE_CIRCUIT_WAIT on the pending list (once; a second add is a BUG
 * warning) and ends the current turn of the event loop so that the attach pass runs at once. A
 * stream marked for close is not added. */
void connection_ap_mark_as_pending_circuit_(entry_connection_t *conn, const char *file, int line);
#define connection_ap_mark_as_pending_circuit(conn)                                                \
    connection_ap_mark_as_pending_circuit_((conn), __FILE__, __LINE__)
/* Takes a stream off the pending list and forgets where it was put there. */
void connection_ap_mark_as_non_pending_circuit(entry_connection_t *conn);
/* Warns (BUG, naming where) and removes a stream that is still on the pending list. */
void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *conn, const char *where);
/* Offers every pending stream a circuit: when streams were added since the last pass, or
 * always with retry. Streams the circuit layer refuses are closed with CANT_ATTACH. */
void connection_ap_attach_pending(int retry);
/* Puts every waiting stream that is missing from the pending list back on it (BUG warning),
 * then runs the attach pass with retry. */
void connection_ap_rescan_and_attach_pending(void);
/* Closes a client stream not attached to a circuit: no END is sent, the application is
 * answered once unless it was answered, and the connection is marked to flush that answer.
 * endreason is stored in end_reason. */
void connection_mark_unattached_ap_(entry_connection_t *conn, int endreason, int line,
                                    const char *file);
#define connection_mark_unattached_ap(conn, endreason)                                             \
    connection_mark_unattached_ap_((conn), (endreason), __LINE__, __FILE__)
/* An in-process client stream linked to partner (a directory connection), registered and on
 * the pending list; digest (20 bytes) is required with use_begindir. Borrowed: the connection
 * array owns it. Null on failure. */
entry_connection_t *connection_ap_make_link(connection_t *partner, char *address, uint16_t port,
                                            const char *digest, int session_group,
                                            int isolation_flags, int use_begindir,
                                            int want_onehop);
/* Frees the pending list at shutdown; the streams on it are not freed. */
void connection_ap_pending_free_all(void);
/* Whether conn is on the pending list. */
bool connection_ap_is_pending_for_testing(const entry_connection_t *conn);

/* What the pending-list code tells the onion-service client above this folder. A null entry
 * does nothing. */
struct connection_ap_pending_hooks_t {
    /* A stream to the service of rend_data closed before a circuit carried it. */
    void (*note_connection_attempt_ended)(const rend_data_t *rend_data);
};
/* Installs the entries (copied); null clears them. */
void connection_ap_pending_set_hooks(const connection_ap_pending_hooks_t *hooks);

#ifdef CONNECTION_AP_PENDING_PRIVATE
/* What the attach pass asks of the circuit layer for one stream: negative to refuse it. Null
 * restores connection_ap_handshake_attach_circuit. */
typedef int (*connection_ap_attach_fn_t)(entry_connection_t *conn);
void connection_ap_set_attach_for_testing(connection_ap_attach_fn_t fn);
/* The pending list in its order (borrowed; null before first use). */
const struct smartlist_t *connection_ap_pending_list_for_testing(void);
#endif

#endif
