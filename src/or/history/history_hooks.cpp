/*
 * Forwards each question through one static table of function pointers, testing only the pointer
 * that call needs, so a partly filled table works.
 */
#include "or/history/history_hooks.h"

/* Zero-initialized until app/ installs the hooks. */
static history_hooks_t history_hooks = {};

void history_set_hooks(const history_hooks_t *hooks)
{
    // Assignment replaces the whole table: a member left null in the new one becomes unset even if
    // an earlier call had set it.
    history_hooks = hooks ? *hooks : history_hooks_t{};
}

const char *history_node_nickname_by_id(const char *id)
{
    return history_hooks.node_nickname_by_id ? history_hooks.node_nickname_by_id(id) : nullptr;
}

int history_router_is_known(const char *id)
{
    return history_hooks.router_is_known ? history_hooks.router_is_known(id) : 0;
}

const networkstatus_t *history_latest_consensus(void)
{
    return history_hooks.latest_consensus ? history_hooks.latest_consensus() : nullptr;
}

void history_country_table_changed(void)
{
    if (history_hooks.country_table_changed)
        history_hooks.country_table_changed();
}

smartlist_t *history_circuit_list(void)
{
    return history_hooks.circuit_list ? history_hooks.circuit_list() : nullptr;
}

int history_orport_reachable(const or_options_t *options)
{
    // The fallback is 1, unlike the lookups above, because rep_hist_circbuilding_dormant negates
    // the answer: with 0, a relay without hooks would never count as dormant.
    return history_hooks.orport_reachable ? history_hooks.orport_reachable(options) : 1;
}

int history_dirport_reachable(const or_options_t *options)
{
    return history_hooks.dirport_reachable ? history_hooks.dirport_reachable(options) : 1;
}

int history_enough_testing_circs(void)
{
    return history_hooks.enough_testing_circs ? history_hooks.enough_testing_circs() : 1;
}
