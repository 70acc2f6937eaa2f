/* Predictions of the circuits a client will want: the destination ports of its recent streams
 * and its recent need for internal circuits, each relevant for PredictedPortsRelevanceTime after
 * its last use. */
#ifndef MOX_OR_HISTORY_PREDICT_PORTS_H
#define MOX_OR_HISTORY_PREDICT_PORTS_H

#include <cstdint>
#include <ctime>

struct smartlist_t;

/* Makes the port list with port 80 used at now, so that a fresh client builds an exit circuit
 * at once; forgets every earlier prediction. */
void predicted_ports_init(time_t now);
/* Frees the port list and forgets the internal-circuit times. */
void predicted_ports_free_all(void);

/* Appends a prediction of port, used at now. */
void add_predicted_port(time_t now, uint16_t port);
/* A client stream went to port at now (port 0 is ignored). */
void rep_hist_note_used_port(time_t now, uint16_t port);
/* A client name resolution at now: counts as a use of port 80. */
void rep_hist_note_used_resolve(time_t now);
/* A new list of allocated uint16_t port numbers still predicted at now (caller frees the list
 * and its items); expired entries are dropped on the way. */
smartlist_t *rep_hist_get_predicted_ports(time_t now);
/* Forgets the predictions of the ports in the list (uint16_t *). */
void rep_hist_remove_predicted_ports(const smartlist_t *rmv_ports);

/* An internal circuit was used (or wanted) at now. */
void rep_hist_note_used_internal(time_t now, int need_uptime, int need_capacity);
/* 1 when internal circuits are predicted at now, with *need_uptime set to 1 when uptime is
 * wanted and *need_capacity always set to 1; 0 otherwise. Out-values are only ever set to 1. */
int rep_hist_get_predicted_internal(time_t now, int *need_uptime, int *need_capacity);

/* Whether any circuit is predicted: a port entry exists or internal use is still relevant. */
int any_predicted_circuits(time_t now);
/* Whether circuit building may rest: nothing is predicted and, on a relay, its reachability
 * self-tests are done. */
int rep_hist_circbuilding_dormant(time_t now);

#endif
