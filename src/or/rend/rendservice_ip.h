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

/* At most this many introduction circuits per service within one window of this length. */
constexpr int MAX_INTRO_CIRCS_PER_WINDOW = 10;
constexpr time_t INTRO_CIRC_WINDOW_SECONDS = 300;
/* A point whose circuit went is relaunched while its retries are at most this. */
constexpr unsigned MAX_INTRO_POINT_CIRCUIT_RETRIES = 2;
/* A published point lives a random time in [MIN, MAX) seconds... */
constexpr time_t INTRO_POINT_LIFETIME_MIN_SECONDS = 18 * 3600;
constexpr time_t INTRO_POINT_LIFETIME_MAX_SECONDS = 24 * 3600;
/* ...or serves a random number of introductions in [MIN, MAX). */
constexpr int INTRO_POINT_MIN_INTRODUCTIONS = 16384;
constexpr int INTRO_POINT_MAX_INTRODUCTIONS = 32768;
/* A service without any point opens this many more than it wants. */
constexpr int NUM_EXTRA_INTRO_POINTS_WHEN_NONE = 2;

/* The steps for one service, for callers that already hold it (the service list's look-ups
 * are in rendservice.h). */
/* The periodic pass over service's points at now. */
void rend_service_consider_intro_points_of(rend_service_t *service, time_t now);
/* The opened step of circuit (purpose 14) of service. */
void rend_service_intro_has_opened_for(rend_service_t *service, origin_circuit_t *circuit);
/* INTRO_ESTABLISHED on circuit of service (null: unknown). 0, or -1 with circuit closed. */
int rend_service_intro_established_for(rend_service_t *service, origin_circuit_t *circuit);
/* Closes the circuits of service's retired points and frees them. */
void rend_service_release_expiring_points(rend_service_t *service);
/* The point of service (in use or retired) whose key is circ's introduction key, or null.
 * Borrowed. */
rend_intro_point_t *rend_service_find_intro_point_of(rend_service_t *service,
                                                     const origin_circuit_t *circ);
/* Logs service's points at severity. */
void rend_service_dump_stats_of(const rend_service_t *service, int severity);
/* A new point on info (taken) with a fresh key and its introduction limit drawn, never
 * published; null when the key cannot be made. Caller frees. */
rend_intro_point_t *rend_service_intro_point_new(extend_info_t *info);

#endif
