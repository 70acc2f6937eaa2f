/*
 * Keeps one process-wide table of function pointers and forwards each call to its entry when that
 * is set, else gives a fixed fallback, so callers need not check whether start-up has installed
 * the table yet.
 */
#include "or/identity/identity_hooks.h"

/* Zero-initialized until app/ installs the hooks. */
static identity_hooks_t identity_hooks = {};

void identity_set_hooks(const identity_hooks_t *hooks)
{
    // The whole table is replaced, so an entry that is null in the new one becomes unset even if
    // it was set before.
    identity_hooks = hooks ? *hooks : identity_hooks_t{};
}

int identity_rebuild_descriptor(int force)
{
    return identity_hooks.rebuild_descriptor ? identity_hooks.rebuild_descriptor(force) : -1;
}

int identity_init_keys(void)
{
    return identity_hooks.init_keys ? identity_hooks.init_keys() : -1;
}

uint16_t identity_active_listener_port(int listener_type, int family)
{
    return identity_hooks.active_listener_port
               ? identity_hooks.active_listener_port(listener_type, family)
               : 0;
}

void identity_authority_cert_free(authority_cert_t *cert)
{
    if (identity_hooks.authority_cert_free)
        identity_hooks.authority_cert_free(cert);
}
