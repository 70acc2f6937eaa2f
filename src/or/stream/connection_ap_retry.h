/* Client streams that waited too long: giving up, moving a stream whose exit does not answer to
 * another circuit, and releasing streams tied to an exit or a relay that failed. */
#ifndef MOX_OR_STREAM_CONNECTION_AP_RETRY_H
#define MOX_OR_STREAM_CONNECTION_AP_RETRY_H

struct cpath_build_state_t;
struct entry_connection_t;
struct extend_info_t;
struct origin_circuit_t;

/* Once a second: times out or retries client streams that wait too long. */
void connection_ap_expire_beginning(void);
/* Takes conn off circ so that another circuit may carry it (or the controller decides),
 * keeping a copy of its optimistic data to send again. 0. */
int connection_ap_detach_retriable(entry_connection_t *conn, origin_circuit_t *circ, int reason);
/* A connection to the relay with identity failed_digest failed: closes the one-hop streams
 * that wanted it. */
void connection_ap_fail_onehop(const char *failed_digest, cpath_build_state_t *build_state);
/* A circuit to the exit of info failed: streams only loosely bound to it let it go. */
void circuit_discard_optional_exit_enclaves(extend_info_t *info);

#endif
