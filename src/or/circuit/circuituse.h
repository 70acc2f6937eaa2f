/* Launching, choosing and expiring circuits. */
#ifndef MOX_OR_CIRCUIT_CIRCUITUSE_H
#define MOX_OR_CIRCUIT_CIRCUITUSE_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

/* Launches the circuits that are needed. */
void circuit_build_needed_circs(time_t now);
/* Abandons circuits that have been building too long. */
void circuit_expire_building(void);
/* Closes old unused client circuits when due. */
void circuit_expire_old_circs_as_needed(time_t now);
/* Closes idle one-hop circuits that clients opened to this relay. */
void circuit_expire_old_circuits_serverside(time_t now);
/* Restarts the relay's bandwidth self-test. */
void reset_bandwidth_test(void);
/* Whether TrackHostExits covers address: an entry equal to it (either case), or an entry
 * ".suffix" that it ends in or equals without the dot, or the entry ".". */
int hostname_in_track_host_exits(const or_options_t *options, const char *address);

/* An origin circuit that never opened has ended: blames the hop that failed. */
void circuit_build_failed(origin_circuit_t *circ);
/* Gives circ a new purpose. */
void circuit_change_purpose(circuit_t *circ, uint8_t new_purpose);
/* No new stream may use circ. */
void mark_circuit_unusable_for_new_conns(origin_circuit_t *circ);

#endif
