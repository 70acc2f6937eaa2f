/* A service's rendezvous circuits and the streams its clients open on them. */
#ifndef MOX_OR_REND_RENDSERVICE_REND_H
#define MOX_OR_REND_RENDSERVICE_REND_H

#include "common/util.h"
#include "or/or.h"

/* A purpose 16 circuit was built: sends RENDEZVOUS1 and adds the virtual hop. */
void rend_service_rendezvous_has_opened(origin_circuit_t *circuit);
/* A purpose 16 circuit failed to build or timed out: launches a replacement once. */
void rend_service_relaunch_rendezvous(origin_circuit_t *oldcirc);
/* A stream arriving on a purpose 17 circuit: sets its address and port. 0 connect, -1 refuse
 * the stream, -2 close the circuit. */
int rend_service_set_connection_addr_port(edge_connection_t *conn, origin_circuit_t *circ);

#endif
