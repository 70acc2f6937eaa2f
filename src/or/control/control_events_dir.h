/* Directory, address, configuration and other events. The raisers are declared in
 * control_events.h, which every folder may include; this header holds what tests reach. */
#ifndef MOX_OR_CONTROL_CONTROL_EVENTS_DIR_H
#define MOX_OR_CONTROL_CONTROL_EVENTS_DIR_H

#ifdef CONTROL_EVENTS_PRIVATE
/* Back to the start's liveness (down, nothing reported). */
void control_network_liveness_reset_for_testing(void);
#endif

#endif
