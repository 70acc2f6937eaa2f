/* The current consensus, its parameters and its downloads. */
#ifndef MOX_OR_NODELIST_NETWORKSTATUS_H
#define MOX_OR_NODELIST_NETWORKSTATUS_H

#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/or.h"

/* A network-status document (a consensus or a vote). */
struct networkstatus_t {
    time_t valid_after;
    time_t fresh_until;
    time_t valid_until;
};

/* The current consensus of the flavor used for circuits, or null. Borrowed; valid until the
 * next consensus is installed. */
networkstatus_t *networkstatus_get_latest_consensus(void);
/* The parameter's value in ns (or the current consensus when ns is null), clipped to
 * [min_val, max_val]; default_val when absent. */
int32_t networkstatus_get_param(const networkstatus_t *ns, const char *param_name,
                                int32_t default_val, int32_t min_val, int32_t max_val);
/* Whether the process still lacks a usable consensus. */
int networkstatus_consensus_is_bootstrapping(time_t now);
/* The bridge authority writes its network-status file. */
void networkstatus_dump_bridge_status_to_file(time_t now);
/* Recomputes when each wanted consensus flavor is fetched next. */
void update_consensus_networkstatus_fetch_time(time_t now);
/* Launches the due consensus downloads. */
void update_networkstatus_downloads(time_t now);
/* Loads the cached consensus documents at start-up. 0, or non-zero on failure. */
MOX_MUST_CHECK int router_reload_consensus_networkstatus(void);
/* Whether directory fetches must wait; *msg_out (when given) gets the reason (borrowed,
 * static) or null. */
int should_delay_dir_fetches(const or_options_t *options, const char **msg_out);
void networkstatus_free_all(void);

#endif
