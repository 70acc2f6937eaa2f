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

/* The bandwidth (kB/s) the authority believes for the relay (ri not null). */
uint32_t dirserv_get_credible_bandwidth_kb(const routerinfo_t *ri);
/* The measured bandwidth (kB/s) of the relay, else its uncapped advertised bandwidth / 1000;
 * 0 for a null relay. */
uint32_t dirserv_get_bandwidth_for_router_kb(const routerinfo_t *ri);
/* Whether the relay counts as active. */
int router_is_active(const routerinfo_t *ri, const node_t *node, time_t now);
/* Whether the node takes part in the threshold computation. */
int router_counts_toward_thresholds(const node_t *node, time_t now,
                                    const digestmap_t *omit_as_sybil, int require_mbw);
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

#ifdef DIRSERV_FLAGS_PRIVATE
/* The thresholds of the last computation. */
struct dirserv_thresholds_t {
    uint32_t stable_uptime;
    double stable_mtbf;
    uint32_t fast_bandwidth_kb;
    uint32_t guard_bandwidth_including_exits_kb;
    uint32_t guard_bandwidth_excluding_exits_kb;
    int32_t guard_tk;
    double guard_wfu;
    int enough_mtbf_info;
};
/* Borrowed; tests may change the values before computing flags. */
dirserv_thresholds_t *dirserv_get_thresholds_mutable(void);
#endif

#endif
