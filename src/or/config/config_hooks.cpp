#define CONFIG_HOOKS_PRIVATE
#include "or/config/config_hooks.h"
#include "or/config/or_options_st.h"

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

void config_set_validate_hooks(const config_validate_hooks_t *hooks)
{
    config_hooks.validate = hooks ? *hooks : config_validate_hooks_t{};
}

int config_hook_accounting_parse_options(const or_options_t *options, int validate_only)
{
    const auto fn = config_hooks.validate.accounting;
    return fn ? fn(options, validate_only) : 0;
}

int config_hook_rend_config_services(const or_options_t *options, int validate_only)
{
    const auto fn = config_hooks.validate.rend_services;
    return fn ? fn(options, validate_only) : 0;
}

int config_hook_rend_parse_service_authorization(const or_options_t *options, int validate_only)
{
    const auto fn = config_hooks.validate.rend_client_auth;
    return fn ? fn(options, validate_only) : 0;
}

int config_hook_parse_virtual_addr_network(const char *val, sa_family_t family, int validate_only,
                                           char **msg)
{
    const auto fn = config_hooks.validate.virtual_addr_network;
    return fn ? fn(val, family, validate_only, msg) : 0;
}

int config_hook_validate_addr_policies(const or_options_t *options, char **msg)
{
    const auto fn = config_hooks.validate.addr_policies;
    return fn ? fn(options, msg) : 0;
}

int config_hook_read_measured_bandwidths(const char *fname, void *routerstatuses)
{
    const auto fn = config_hooks.validate.read_measured_bandwidths;
    return fn ? fn(fname, routerstatuses) : 0;
}

int config_hook_read_guardfraction_file(const char *fname, void *vote_routerstatuses)
{
    const auto fn = config_hooks.validate.read_guardfraction_file;
    return fn ? fn(fname, vote_routerstatuses) : 0;
}

void config_set_transport_hooks(const config_transport_hooks_t *hooks)
{
    config_hooks.transport = hooks ? *hooks : config_transport_hooks_t{};
}

const smartlist_t *config_hook_bridge_socks_args(const mox_addr_t *addr, uint16_t port)
{
    const auto fn = config_hooks.transport.bridge_socks_args;
    return fn ? fn(addr, port) : nullptr;
}

void config_hook_descriptor_changed(const char *reason)
{
    if (config_hooks.transport.descriptor_changed)
        config_hooks.transport.descriptor_changed(reason);
}

int config_hook_published_address(const or_options_t *options, uint32_t *addr_out)
{
    const auto fn = config_hooks.transport.published_address;
    return fn ? fn(options, addr_out) : -1;
}
