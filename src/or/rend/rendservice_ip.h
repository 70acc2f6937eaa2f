/* A service's introduction points: choosing relays, their circuits, ESTABLISH_INTRO and
 * retirement. Main thread only. */
#ifndef MOX_OR_REND_RENDSERVICE_IP_H
#define MOX_OR_REND_RENDSERVICE_IP_H

#include "common/util.h"
#include "or/or.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendservice_st.h"

/* The periodic pass; does nothing until the process has completed a circuit. */
void rend_consider_services_intro_points(void);
/* Launches a circuit (purpose 14) to the point's relay. 0 or -1. */
MOX_MUST_CHECK int rend_service_launch_establish_intro(rend_service_t *service,
                                                       rend_intro_point_t *intro);
/* A purpose 14 circuit was built: sends ESTABLISH_INTRO. */
void rend_service_intro_has_opened(origin_circuit_t *circuit);
/* Handler of INTRO_ESTABLISHED. 0 or -1. */
int rend_service_intro_established(origin_circuit_t *circuit, const uint8_t *request,
                                   size_t request_len);
/* An upload of the service's descriptor succeeded: retired points go. */
void rend_service_desc_has_uploaded(const rend_data_t *rend_data);
/* The service's circuit for a point (open purpose 15 first, else purpose 14), or null. */
origin_circuit_t *find_intro_circuit(rend_intro_point_t *intro, const char *pk_digest);
/* The point of the circuit's service whose key is the circuit's introduction key, or null. */
rend_intro_point_t *find_intro_point(origin_circuit_t *circ);
/* Logs the introduction points' state at severity. */
void rend_service_dump_stats(int severity);

#endif
