#define NODELIST_HOOKS_PRIVATE
#include "or/nodelist/nodelist_hooks.h"

nodelist_hooks_t nodelist_hooks = {};

/* Zero until app/ installs the table. */
static const nodelist_consensus_step_fn *consensus_steps = nullptr;
static size_t n_consensus_steps = 0;

void nodelist_set_hooks(const nodelist_hooks_t *hooks)
{
    nodelist_hooks = hooks ? *hooks : nodelist_hooks_t{};
}

void nodelist_set_consensus_steps(const nodelist_consensus_step_fn *steps, size_t n)
{
    consensus_steps = steps;
    n_consensus_steps = steps ? n : 0;
}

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

void nodelist_fetch(const routerstatus_t *source, uint8_t dir_purpose, uint8_t router_purpose,
                    const char *resource, int pds_flags, download_want_authority_t want_authority)
{
    if (nodelist_hooks.fetch)
        nodelist_hooks.fetch(source, dir_purpose, router_purpose, resource, pds_flags,
                             want_authority);
}
