#define CONFIG_HOOKS_PRIVATE
#include "or/config/config_hooks.h"

config_hooks_t config_hooks = {};

void config_set_reversible_steps(const config_reversible_step_t *steps, size_t n)
{
    config_hooks.reversible_steps = steps;
    config_hooks.n_reversible_steps = steps ? n : 0;
}

void config_set_act_steps(const config_act_step_fn *steps, size_t n)
{
    config_hooks.act_steps = steps;
    config_hooks.n_act_steps = steps ? n : 0;
}

void or_state_set_owners(const or_state_owner_t *owners, size_t n)
{
    config_hooks.state_owners = owners;
    config_hooks.n_state_owners = owners ? n : 0;
}

void config_set_address_changed_hook(void (*fn)(int at_interface))
{
    config_hooks.address_changed = fn;
}
