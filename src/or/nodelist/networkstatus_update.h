/* What the rest of the process does with a new consensus: which descriptors it still lists,
 * the version check, the bridge authority's status file; and the control port's answers about
 * consensus entries. */
#ifndef MOX_OR_NODELIST_NETWORKSTATUS_UPDATE_H
#define MOX_OR_NODELIST_NETWORKSTATUS_UPDATE_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct control_connection_t;
struct smartlist_t;

/* With a reasonably live full consensus: updates the router list from it and checks this
 * build's version against the recommended ones (once, until the warnings are reset). */
void routers_update_all_from_networkstatus(time_t now, int dir_version);
/* Marks the descriptors (routerinfo_t; the list is sorted by identity) the latest consensus
 * lists; with reset_failures, resets their entries' download failures. */
void routers_update_status_from_consensus_networkstatus(smartlist_t *routers, int reset_failures);
/* The same for bare records (signed_descriptor_t) against the full consensus. */
void signed_descs_update_status_from_consensus_networkstatus(smartlist_t *descs);
/* Forgets which nickname and version warnings were given. */
void networkstatus_reset_warnings(void);

/* GETINFO "ns/..." and "consensus/...": 0 with *answer (caller frees; may stay null for no
 * answer), or -1 with *errmsg (static; may stay null). */
int getinfo_helper_networkstatus(control_connection_t *conn, const char *question, char **answer,
                                 const char **errmsg);
/* One entry in the control-port form. Caller frees. */
char *networkstatus_getinfo_helper_single(const routerstatus_t *rs);
/* The control-port form of every current descriptor of a purpose ("general", "bridge", ...)
 * published in the last 24 hours, or null for an unknown purpose. Caller frees. */
char *networkstatus_getinfo_by_purpose(const char *purpose_string, time_t now);
/* The bridge authority writes "networkstatus-bridges". */
void networkstatus_dump_bridge_status_to_file(time_t now);

#endif
