/*
 * Holds the single table of function pointers through which config/ calls upwards, the setters
 * that fill it and the wrappers that call through it. The setters for steps and state owners keep
 * the caller's pointer, while those for hook structs copy the struct, so only the former need a
 * table that stays alive. A wrapper looks its pointer up at the moment of the call and gives a
 * fixed neutral answer when it is null. Nothing here takes a lock, so the tables have to be in
 * place before another thread uses them.
 */
#define CONFIG_HOOKS_PRIVATE
#include "or/config/config_hooks.h"
#include "or/config/or_options_st.h"

// Not static, because the step and owner tables have no accessor here: code that defines
// CONFIG_HOOKS_PRIVATE reads them straight from this object.
config_hooks_t config_hooks = {};

void config_set_reversible_steps(const config_reversible_step_t *steps, size_t n)
{
    config_hooks.reversible_steps = steps;
    // A null table forces the count to 0 whatever n says, so a loop bounded by the count cannot
    // reach the null pointer.
    config_hooks.n_reversible_steps = steps ? n : 0;
}

void config_set_act_steps(const config_act_step_fn *steps, size_t n)
{
    config_hooks.act_steps = steps;
    config_hooks.n_act_steps = steps ? n : 0;
}

void or_state_set_owners(const or_state_owner_t *owners, size_t n)
{
    // A second call replaces the earlier table; owners do not add up.
    config_hooks.state_owners = owners;
    config_hooks.n_state_owners = owners ? n : 0;
}

void config_set_address_changed_hook(void (*fn)(int at_interface))
{
    // This hook has no wrapper, so whoever calls it reads the member and must check it for null
    // first.
    config_hooks.address_changed = fn;
}

void config_set_validate_hooks(const config_validate_hooks_t *hooks)
{
    // The struct is replaced whole: a member left null in the new one switches off a hook that was
    // set before.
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
    // With the hook unset, *msg is not written, so the caller must have initialized it.
    const auto fn = config_hooks.validate.virtual_addr_network;
    return fn ? fn(val, family, validate_only, msg) : 0;
}

int config_hook_validate_addr_policies(const or_options_t *options, char **msg)
{
    const auto fn = config_hooks.validate.addr_policies;
    return fn ? fn(options, msg) : 0;
}

int config_hook_read_measured_bandwidths(const char *fname, smartlist_t *routerstatuses)
{
    // Unset, this returns 0 and leaves routerstatuses as it was; the result alone does not tell
    // that from a file that was read.
    const auto fn = config_hooks.validate.read_measured_bandwidths;
    return fn ? fn(fname, routerstatuses) : 0;
}

int config_hook_read_guardfraction_file(const char *fname, smartlist_t *vote_routerstatuses)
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
    // Unlike its neighbours this one fails when unset: 0 would promise that *addr_out was filled
    // in, and here it is left untouched.
    return fn ? fn(options, addr_out) : -1;
}

int config_hook_we_are_hibernating(void)
{
    const auto fn = config_hooks.transport.we_are_hibernating;
    return fn ? fn() : 0;
}

int config_hook_transport_is_needed(const char *transport_name)
{
    const auto fn = config_hooks.transport.transport_is_needed;
    return fn ? fn(transport_name) : 0;
}

void or_state_set_clock_skew_hook(config_clock_skew_fn fn)
{
    config_hooks.clock_skew = fn;
}

void config_hook_clock_skew_warning(long apparent_skew, int trusted, log_domain_mask_t domain,
                                    const char *received, const char *source)
{
    // The connection argument is null because the time checked here did not come from a peer's
    // connection.
    if (config_hooks.clock_skew)
        config_hooks.clock_skew(nullptr, apparent_skew, trusted, domain, received, source);
}

/* ---- Directory servers ---- */

void config_set_dirserver_hooks(const config_dirserver_hooks_t *hooks)
{
    config_hooks.dirserver = hooks ? *hooks : config_dirserver_hooks_t{};
}

int config_hook_add_trusted_dir_server(const char *nickname, const char *address, uint16_t dir_port,
                                       uint16_t or_port, const mox_addr_port_t *ipv6_addrport,
                                       const char *digest, const char *v3_digest,
                                       dirinfo_type_t type, double weight)
{
    const auto fn = config_hooks.dirserver.add_trusted_dir_server;
    // The 0 of an unset hook lets a well-formed line pass even though no server is added.
    return fn ? fn(nickname, address, dir_port, or_port, ipv6_addrport, digest, v3_digest, type,
                   weight)
              : 0;
}

int config_hook_add_fallback_dir_server(const mox_addr_t *addr, uint16_t dir_port, uint16_t or_port,
                                        const mox_addr_port_t *ipv6_addrport, const char *id_digest,
                                        double weight)
{
    const auto fn = config_hooks.dirserver.add_fallback_dir_server;
    return fn ? fn(addr, dir_port, or_port, ipv6_addrport, id_digest, weight) : 0;
}

/* ---- Ports ---- */

void config_set_port_hooks(const config_port_hooks_t *hooks)
{
    config_hooks.port = hooks ? *hooks : config_port_hooks_t{};
}

uint16_t config_hook_active_listener_port(int listener_type, int family)
{
    const auto fn = config_hooks.port.active_listener_port;
    return fn ? fn(listener_type, family) : 0;
}

uint16_t config_hook_advertised_or_port(const or_options_t *options)
{
    const auto fn = config_hooks.port.advertised_or_port;
    return fn ? fn(options) : 0;
}

uint16_t config_hook_advertised_dir_port(const or_options_t *options, uint16_t dirport)
{
    const auto fn = config_hooks.port.advertised_dir_port;
    return fn ? fn(options, dirport) : 0;
}

/* ---- Router sets ---- */

void config_set_routerset_hooks(const config_routerset_hooks_t *hooks)
{
    config_hooks.routerset = hooks ? *hooks : config_routerset_hooks_t{};
}

routerset_t *config_routerset_new(void)
{
    const auto fn = config_hooks.routerset.new_set;
    // Null is a normal result while no hooks are installed, so callers have to cope with a null
    // set.
    return fn ? fn() : nullptr;
}

void config_routerset_free_(routerset_t *set)
{
    // The hook never sees a null set. A set has to be freed while the hooks that made it are still
    // installed; once they are cleared, this call does nothing and the set leaks.
    if (set && config_hooks.routerset.free_set)
        config_hooks.routerset.free_set(set);
}

int config_routerset_parse(routerset_t *set, const char *text, const char *description)
{
    const auto fn = config_hooks.routerset.parse;
    return fn ? fn(set, text, description) : 0;
}

void config_routerset_union(routerset_t *target, const routerset_t *source)
{
    if (config_hooks.routerset.union_sets)
        config_hooks.routerset.union_sets(target, source);
}

char *config_routerset_to_string(const routerset_t *set)
{
    const auto fn = config_hooks.routerset.to_string;
    // The empty text is allocated too, so the caller can free the result in either case.
    return fn ? fn(set) : mox_strdup("");
}

int config_routerset_len(const routerset_t *set)
{
    const auto fn = config_hooks.routerset.len;
    return fn ? fn(set) : 0;
}

int config_routerset_is_list(const routerset_t *set)
{
    const auto fn = config_hooks.routerset.is_list;
    return fn ? fn(set) : 0;
}

int config_routerset_needs_geoip(const routerset_t *set)
{
    const auto fn = config_hooks.routerset.needs_geoip;
    return fn ? fn(set) : 0;
}
