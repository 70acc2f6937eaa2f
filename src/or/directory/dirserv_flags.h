/* The authority's flags for the relays it lists, the thresholds behind them, and the text forms
 * of a status entry. */
#ifndef MOX_OR_DIRECTORY_DIRSERV_FLAGS_H
#define MOX_OR_DIRECTORY_DIRSERV_FLAGS_H

#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct digestmap_t;
struct node_t;

/* The bandwidth (kB/s) the authority believes for the relay. */
uint32_t dirserv_get_credible_bandwidth_kb(const routerinfo_t *ri);
/* Whether the relay counts as active. */
int router_is_active(const routerinfo_t *ri, const node_t *node, time_t now);
/* Recomputes the flag thresholds from the node list; omit_as_sybil: identities to leave out. */
void dirserv_compute_performance_thresholds(digestmap_t *omit_as_sybil);
/* Fills rs from a descriptor as the authority would vote it. 0 or -1. */
int set_routerstatus_from_routerinfo(routerstatus_t *rs, node_t *node, routerinfo_t *ri, time_t now,
                                     int listbadexits);
/* Recomputes the bridge authority's flag thresholds. */
void dirserv_compute_bridge_flag_thresholds(void);
/* The "flag-thresholds" values. Caller frees. */
char *dirserv_get_flag_thresholds_line(void);

/* The text forms of a consensus entry. */
enum routerstatus_format_type_t {
    NS_V2 = 0,
    NS_V3_CONSENSUS = 1,
    NS_V3_VOTE = 2,
    NS_CONTROL_PORT = 3,
    NS_V3_CONSENSUS_MICRODESC = 4,
};
/* The entry's lines in that form (version may be null; vrs is used with NS_V3_VOTE only).
 * Caller frees; null on failure. */
char *routerstatus_format_entry(const routerstatus_t *rs, const char *version,
                                routerstatus_format_type_t format, const vote_routerstatus_t *vrs);

#endif
