/* The notifications that nodelist/ sends to the subsystems above it without naming them. The
 * top of the ladder (app/) installs them at start-up; an unset hook does nothing, as in a
 * process where the subsystem that would listen is idle. */
#ifndef MOX_OR_NODELIST_NODELIST_HOOKS_H
#define MOX_OR_NODELIST_NODELIST_HOOKS_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/directory/download_status_st.h"
#include "or/or.h"

struct common_digests_t;
struct networkstatus_t;
struct node_t;
struct or_options_t;
struct routerinfo_t;
struct routerstatus_t;

struct nodelist_hooks_t {
    /* The directory information changed: routers, their descriptors or the consensus. */
    void (*dir_info_changed)(void);
    /* A directory cache keeps the text of a consensus it installed, to serve it. */
    void (*consensus_to_serve)(const char *consensus, const char *flavor_name,
                               const common_digests_t *digests, time_t valid_after);
    /* Starts a directory request for resource (may be null) with purpose dir_purpose (a
     * DIR_PURPOSE_FETCH_* value): to source over a one-hop tunnel, or, when source is null, to
     * a server that the directory client chooses with pds_flags (PDS_*) and want_authority. */
    void (*fetch)(const routerstatus_t *source, uint8_t dir_purpose, uint8_t router_purpose,
                  const char *resource, int pds_flags, download_want_authority_t want_authority);

    /* The configured bridges, which a client with UseBridges fetches from. */
    /* Whether the descriptor is of a configured bridge. */
    int (*router_is_a_configured_bridge)(const routerinfo_t *ri);
    /* A bridge descriptor was added. */
    void (*learned_bridge_descriptor)(routerinfo_t *ri, int from_cache);
    /* Whether some usable bridge has a known descriptor; serves microdescriptors. */
    int (*any_bridge_descriptors_known)(void);
    int (*any_bridge_supports_microdescriptors)(void);
};

/* What a directory authority decides about the relays that nodelist/ lists. Unset, a relay is
 * accepted and gets no verdict, as in a process that is no authority. */
struct nodelist_dirauth_hooks_t {
    /* Non-zero when the authority refuses the descriptor (*msg gets a static reason); *valid_out
     * says whether it considers the relay valid. complain: warn about the refusal. */
    int (*wants_to_reject_router)(routerinfo_t *ri, const char **msg, int complain,
                                  int *valid_out);
    /* Whether the authority would refuse the relay of a consensus entry. */
    int (*would_reject_router)(const routerstatus_t *rs);
    /* Whether the relay of ri must be tested again (ri_old: the descriptor it replaces); the
     * test itself, started when the descriptor was added. */
    int (*should_launch_reachability_test)(const routerinfo_t *ri, const routerinfo_t *ri_old);
    void (*single_reachability_test)(time_t now, routerinfo_t *router);
    /* The verdict flags on a descriptor (*msg may get a static reason), and their effect on the
     * node's validity and bad-exit flags. */
    uint32_t (*router_get_status)(const routerinfo_t *router, const char **msg, int severity);
    void (*set_node_flags_from_status)(node_t *node, uint32_t authstatus);
    /* The bridge authority's reachability verdict on the relay. */
    void (*set_router_is_running)(routerinfo_t *router, time_t now);
    /* Fills rs from a descriptor as the authority would vote it. 0 or -1. */
    int (*set_routerstatus_from_routerinfo)(routerstatus_t *rs, node_t *node, routerinfo_t *ri,
                                            time_t now, int listbadexits);
    /* The entry's lines as the control port shows them. Caller frees; null on failure. */
    char *(*format_routerstatus_for_control)(const routerstatus_t *rs);
    /* Recomputes the bridge authority's flag thresholds; their "flag-thresholds" values
     * (caller frees). */
    void (*compute_bridge_flag_thresholds)(void);
    char *(*flag_thresholds_line)(void);
    /* Authority certificates arrived: signatures held back for want of them can be checked
     * and merged into the pending consensuses now, not only when the next detached document
     * comes. */
    void (*certs_arrived)(void);
};

/* Installs the hooks; a copy is kept. Null clears them all. */
void nodelist_set_hooks(const nodelist_hooks_t *hooks);
void nodelist_set_dirauth_hooks(const nodelist_dirauth_hooks_t *hooks);

/* A step run when a consensus of the flavor we use was installed, after the node list, the
 * next fetch time and the nickname maps follow it: the subsystems that take parameters from
 * the consensus. c is the new consensus, borrowed for the call. */
using nodelist_consensus_step_fn = void (*)(const networkstatus_t *c, time_t now,
                                            const or_options_t *options);
/* The steps, in the order they run; borrowed and must outlive the process (a static table). A
 * null table with a count of 0 runs nothing. */
void nodelist_set_consensus_steps(const nodelist_consensus_step_fn *steps, size_t n);

/* Calls to the hooks; each does nothing while its hook is unset. */
void nodelist_run_consensus_steps(const networkstatus_t *c, time_t now,
                                  const or_options_t *options);
void nodelist_consensus_to_serve(const char *consensus, const char *flavor_name,
                                 const common_digests_t *digests, time_t valid_after);
void nodelist_fetch(const routerstatus_t *source, uint8_t dir_purpose, uint8_t router_purpose,
                    const char *resource, int pds_flags, download_want_authority_t want_authority);
/* Unset, these answer as though no bridge were configured. */
int nodelist_router_is_a_configured_bridge(const routerinfo_t *ri);
void nodelist_learned_bridge_descriptor(routerinfo_t *ri, int from_cache);
int nodelist_any_bridge_descriptors_known(void);
int nodelist_any_bridge_supports_microdescriptors(void);
/* Unset, these accept every relay and give no verdict; the formatting calls return null, the
 * flag-thresholds line an empty string (caller frees), and filling a status fails (-1). */
int nodelist_dirauth_wants_to_reject_router(routerinfo_t *ri, const char **msg, int complain,
                                            int *valid_out);
int nodelist_dirauth_would_reject_router(const routerstatus_t *rs);
int nodelist_dirauth_should_launch_reachability_test(const routerinfo_t *ri,
                                                     const routerinfo_t *ri_old);
void nodelist_dirauth_single_reachability_test(time_t now, routerinfo_t *router);
uint32_t nodelist_dirauth_router_get_status(const routerinfo_t *router, const char **msg,
                                            int severity);
void nodelist_dirauth_set_node_flags_from_status(node_t *node, uint32_t authstatus);
void nodelist_dirauth_set_router_is_running(routerinfo_t *router, time_t now);
MOX_MUST_CHECK int nodelist_dirauth_set_routerstatus_from_routerinfo(routerstatus_t *rs,
                                                                     node_t *node,
                                                                     routerinfo_t *ri, time_t now,
                                                                     int listbadexits);
char *nodelist_dirauth_format_routerstatus_for_control(const routerstatus_t *rs);
void nodelist_dirauth_compute_bridge_flag_thresholds(void);
char *nodelist_dirauth_flag_thresholds_line(void);
void nodelist_dirauth_certs_arrived(void);

#ifdef NODELIST_HOOKS_PRIVATE
/* Zero-initialized until app/ installs the hooks. */
extern nodelist_hooks_t nodelist_hooks;
extern nodelist_dirauth_hooks_t nodelist_dirauth_hooks;
/* The installed table of consensus steps, so that a test can put it back. */
void nodelist_get_consensus_steps(const nodelist_consensus_step_fn **steps_out, size_t *n_out);
#endif

#endif
