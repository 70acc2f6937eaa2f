/* The notifications that nodelist/ sends to the subsystems above it without naming them. The
 * top of the ladder (app/) installs them at start-up; an unset hook does nothing, as in a
 * process where the subsystem that would listen is idle. */
#ifndef MOX_OR_NODELIST_NODELIST_HOOKS_H
#define MOX_OR_NODELIST_NODELIST_HOOKS_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "or/or.h"

struct common_digests_t;
struct networkstatus_t;
struct or_options_t;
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
};

/* Installs the hooks; a copy is kept. Null clears them all. */
void nodelist_set_hooks(const nodelist_hooks_t *hooks);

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

#ifdef NODELIST_HOOKS_PRIVATE
/* Zero-initialized until app/ installs the hooks. */
extern nodelist_hooks_t nodelist_hooks;
#endif

#endif
