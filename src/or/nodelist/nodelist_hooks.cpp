/*
 * Routes calls from the node list code to functions installed at run time, so callers need no
 * link-time dependency on the code that answers them. Two tables of function pointers and one
 * array of consensus steps hold the installed functions, and they start out empty. Each forwarding
 * function tests its own slot on every call, then either passes its arguments through unchanged or
 * falls back to a fixed neutral result. A call made before installation is therefore legal but
 * gets the fallback, so the setters have to run before any caller that depends on the real answer.
 */
#define NODELIST_HOOKS_PRIVATE
#include "or/config/or_options_st.h"
#include "or/directory/download_status_st.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/nodelist_hooks.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"

#include "common/util.h"

nodelist_hooks_t nodelist_hooks = {};
nodelist_dirauth_hooks_t nodelist_dirauth_hooks = {};

/* Zero until app/ installs the table. */
static const nodelist_consensus_step_fn *consensus_steps = nullptr;
static size_t n_consensus_steps = 0;

// Copies the whole table, so the caller's struct may go away afterwards. The call replaces rather
// than merges: a slot left null in the new table loses its earlier function, and a null argument
// empties every slot.
void nodelist_set_hooks(const nodelist_hooks_t *hooks)
{
    nodelist_hooks = hooks ? *hooks : nodelist_hooks_t{};
}

void nodelist_set_dirauth_hooks(const nodelist_dirauth_hooks_t *hooks)
{
    nodelist_dirauth_hooks = hooks ? *hooks : nodelist_dirauth_hooks_t{};
}

// Unlike the two hook tables, the array is borrowed, not copied, so it must stay alive and in
// place until another one is set.
void nodelist_set_consensus_steps(const nodelist_consensus_step_fn *steps, size_t n)
{
    consensus_steps = steps;
    // A null array forces the count to 0 whatever n says, which keeps the loop in
    // nodelist_run_consensus_steps from indexing a null pointer.
    n_consensus_steps = steps ? n : 0;
}

void nodelist_get_consensus_steps(const nodelist_consensus_step_fn **steps_out, size_t *n_out)
{
    *steps_out = consensus_steps;
    *n_out = n_consensus_steps;
}

// Runs the steps synchronously in array order, so a later step can rely on what an earlier one
// did. With {a, null, b} and a count of 3, a runs, the null entry is skipped, then b runs. No step
// can stop the ones after it, as nothing is returned.
void nodelist_run_consensus_steps(const networkstatus_t *c, time_t now,
                                  const or_options_t *options)
{
    for (size_t i = 0; i < n_consensus_steps; ++i)
        if (consensus_steps[i])
            consensus_steps[i](c, now, options);
}

void nodelist_consensus_to_serve(const char *consensus, const char *flavor_name,
                                 const common_digests_t *digests, time_t valid_after)
{
    if (nodelist_hooks.consensus_to_serve)
        nodelist_hooks.consensus_to_serve(consensus, flavor_name, digests, valid_after);
}

// Without the hook the request is dropped silently; the void return gives the caller no sign that
// nothing was started.
void nodelist_fetch(const routerstatus_t *source, uint8_t dir_purpose, uint8_t router_purpose,
                    const char *resource, int pds_flags, download_want_authority_t want_authority)
{
    if (nodelist_hooks.fetch)
        nodelist_hooks.fetch(source, dir_purpose, router_purpose, resource, pds_flags,
                             want_authority);
}

/* ---- Bridges ---- */

int nodelist_router_is_a_configured_bridge(const routerinfo_t *ri)
{
    return nodelist_hooks.router_is_a_configured_bridge
               ? nodelist_hooks.router_is_a_configured_bridge(ri)
               : 0;
}

void nodelist_learned_bridge_descriptor(routerinfo_t *ri, int from_cache)
{
    if (nodelist_hooks.learned_bridge_descriptor)
        nodelist_hooks.learned_bridge_descriptor(ri, from_cache);
}

int nodelist_any_bridge_descriptors_known(void)
{
    return nodelist_hooks.any_bridge_descriptors_known
               ? nodelist_hooks.any_bridge_descriptors_known()
               : 0;
}

int nodelist_any_bridge_supports_microdescriptors(void)
{
    return nodelist_hooks.any_bridge_supports_microdescriptors
               ? nodelist_hooks.any_bridge_supports_microdescriptors()
               : 0;
}

/* ---- Directory authority ---- */

int nodelist_dirauth_wants_to_reject_router(routerinfo_t *ri, const char **msg, int complain,
                                            int *valid_out)
{
    // With no hook nothing is rejected, and *msg and *valid_out are not written. A caller that
    // reads them after a 0 must have set them beforehand.
    if (!nodelist_dirauth_hooks.wants_to_reject_router)
        return 0;
    return nodelist_dirauth_hooks.wants_to_reject_router(ri, msg, complain, valid_out);
}

int nodelist_dirauth_would_reject_router(const routerstatus_t *rs)
{
    return nodelist_dirauth_hooks.would_reject_router
               ? nodelist_dirauth_hooks.would_reject_router(rs)
               : 0;
}

int nodelist_dirauth_should_launch_reachability_test(const routerinfo_t *ri,
                                                     const routerinfo_t *ri_old)
{
    return nodelist_dirauth_hooks.should_launch_reachability_test
               ? nodelist_dirauth_hooks.should_launch_reachability_test(ri, ri_old)
               : 0;
}

void nodelist_dirauth_single_reachability_test(time_t now, routerinfo_t *router)
{
    if (nodelist_dirauth_hooks.single_reachability_test)
        nodelist_dirauth_hooks.single_reachability_test(now, router);
}

uint32_t nodelist_dirauth_router_get_status(const routerinfo_t *router, const char **msg,
                                            int severity)
{
    // The fallback is a status with no bits set, and *msg keeps whatever the caller put there.
    return nodelist_dirauth_hooks.router_get_status
               ? nodelist_dirauth_hooks.router_get_status(router, msg, severity)
               : 0;
}

void nodelist_dirauth_set_node_flags_from_status(node_t *node, uint32_t authstatus)
{
    if (nodelist_dirauth_hooks.set_node_flags_from_status)
        nodelist_dirauth_hooks.set_node_flags_from_status(node, authstatus);
}

void nodelist_dirauth_set_router_is_running(routerinfo_t *router, time_t now)
{
    if (nodelist_dirauth_hooks.set_router_is_running)
        nodelist_dirauth_hooks.set_router_is_running(router, now);
}

int nodelist_dirauth_set_routerstatus_from_routerinfo(routerstatus_t *rs, node_t *node,
                                                      routerinfo_t *ri, time_t now,
                                                      int listbadexits)
{
    // The fallback here is -1, not the 0 used by the other int functions, because rs has not been
    // filled in and the caller must be able to notice that.
    if (!nodelist_dirauth_hooks.set_routerstatus_from_routerinfo)
        return -1;
    return nodelist_dirauth_hooks.set_routerstatus_from_routerinfo(rs, node, ri, now,
                                                                   listbadexits);
}

char *nodelist_dirauth_format_routerstatus_for_control(const routerstatus_t *rs)
{
    // Null stands for no text here, so callers have to check before using the result, unlike with
    // nodelist_dirauth_flag_thresholds_line.
    return nodelist_dirauth_hooks.format_routerstatus_for_control
               ? nodelist_dirauth_hooks.format_routerstatus_for_control(rs)
               : nullptr;
}

void nodelist_dirauth_compute_bridge_flag_thresholds(void)
{
    if (nodelist_dirauth_hooks.compute_bridge_flag_thresholds)
        nodelist_dirauth_hooks.compute_bridge_flag_thresholds();
}

char *nodelist_dirauth_flag_thresholds_line(void)
{
    // The fallback is a fresh copy of the empty string rather than the literal, so the caller gets
    // a non-null string that it can own and free.
    if (!nodelist_dirauth_hooks.flag_thresholds_line)
        return mox_strdup("");
    return nodelist_dirauth_hooks.flag_thresholds_line();
}

void nodelist_dirauth_certs_arrived(void)
{
    if (nodelist_dirauth_hooks.certs_arrived)
        nodelist_dirauth_hooks.certs_arrived();
}
