/* What identity/ asks of the folders above it without naming them: relay/ rebuilds the
 * descriptor held in the slot and loads the keys, the main loop knows which port an "auto"
 * listener got, and the node list frees authority certificates. The top of the ladder (app/)
 * installs them at start-up; an unset hook answers as a process with nothing to rebuild, no keys
 * to load and no open listeners. */
#ifndef MOX_OR_IDENTITY_IDENTITY_HOOKS_H
#define MOX_OR_IDENTITY_IDENTITY_HOOKS_H

#include <cstdint>

#include "common/util.h"

struct authority_cert_t;

struct identity_hooks_t {
    /* Rebuilds our descriptor when it is dirty or force is set. 0, or -1 (the previous pair
     * stays). */
    int (*rebuild_descriptor)(int force);
    /* Loads or makes the keys of the current role. 0, or -1 (logged). */
    int (*init_keys)(void);
    /* The local port of the first open (not marked) listener of listener_type and family, or 0. */
    uint16_t (*active_listener_port)(int listener_type, int family);
    /* Frees an authority certificate; null is a no-op. */
    void (*authority_cert_free)(authority_cert_t *cert);
};

/* Installs the hooks; a copy is kept. Null clears them all. */
void identity_set_hooks(const identity_hooks_t *hooks);

/* Calls to the hooks. Unset: -1, -1, 0, and a certificate that is not freed. */
MOX_MUST_CHECK int identity_rebuild_descriptor(int force);
MOX_MUST_CHECK int identity_init_keys(void);
uint16_t identity_active_listener_port(int listener_type, int family);
void identity_authority_cert_free(authority_cert_t *cert);

#endif
