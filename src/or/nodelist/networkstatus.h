/* The current consensus, its parameters and its downloads. */
#ifndef MOX_OR_NODELIST_NETWORKSTATUS_H
#define MOX_OR_NODELIST_NETWORKSTATUS_H

#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/or.h"

/* The default scale of the bandwidth weights. */
#define BW_WEIGHT_SCALE 10000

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

/* ---- Records of votes and consensuses ---- */

/* Frees a vote, opinion or consensus with everything it holds; null is a no-op. */
void networkstatus_vote_free_(networkstatus_t *ns);
#define networkstatus_vote_free(ns)                                                                \
    do {                                                                                           \
        networkstatus_vote_free_(ns);                                                              \
        (ns) = nullptr;                                                                            \
    } while (0)
/* Frees a consensus entry; null is a no-op. */
void routerstatus_free_(routerstatus_t *rs);
#define routerstatus_free(rs)                                                                      \
    do {                                                                                           \
        routerstatus_free_(rs);                                                                    \
        (rs) = nullptr;                                                                            \
    } while (0)
/* Frees a vote entry's own allocations and the entry; null is a no-op. */
void vote_routerstatus_free_(vote_routerstatus_t *rs);
#define vote_routerstatus_free(rs)                                                                 \
    do {                                                                                           \
        vote_routerstatus_free_(rs);                                                               \
        (rs) = nullptr;                                                                            \
    } while (0)
/* Frees a signature and its bytes; null is a no-op. */
void document_signature_free_(document_signature_t *sig);
#define document_signature_free(sig)                                                               \
    do {                                                                                           \
        document_signature_free_(sig);                                                             \
        (sig) = nullptr;                                                                           \
    } while (0)
/* A deep copy. Caller frees. */
document_signature_t *document_signature_dup(const document_signature_t *sig);
/* The first voter of ns with that 20-byte identity, or null. Borrowed from ns. */
networkstatus_voter_info_t *networkstatus_get_voter_by_id(networkstatus_t *ns,
                                                          const char *identity);
/* "ns", "microdesc", or "??". Borrowed; static. */
const char *networkstatus_get_flavor_name(consensus_flavor_t flav);
/* FLAV_NS for "ns", FLAV_MICRODESC for "microdesc", else -1. */
int networkstatus_parse_flavor_name(const char *flavname);
/* The "bwweightscale" parameter of ns (or the current consensus): 10000 by default. */
int32_t networkstatus_get_weight_scale_param(const networkstatus_t *ns);
/* The bandwidth weight called weight_name in ns (or the current consensus), at most the weight
 * scale; default_val when there is none. */
int32_t networkstatus_get_bw_weight(const networkstatus_t *ns, const char *weight_name,
                                    int32_t default_val);

#endif
