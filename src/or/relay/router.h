/* Building, publishing and refreshing our own descriptor, and deciding whether to advertise
 * directory service. The slot that holds the descriptor and its getters are
 * identity/router_self.h, the keys identity/router_keys.h; the nickname rules are in
 * config/nickname.h. */
#ifndef MOX_OR_RELAY_ROUTER_H
#define MOX_OR_RELAY_ROUTER_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"
#include "or/relay/init_keys.h"
/* The reachability self-tests and the published address, which the descriptor depends on. */
#include "or/relay/selftest.h"

struct crypto_pk_t;

/* ---- The relay's own descriptor ---- */

void mark_my_descriptor_dirty_if_too_old(time_t now);
void check_descriptor_bandwidth_changed(time_t now);
void check_descriptor_ipaddress_changed(time_t now);
/* Rebuilds the own descriptor when it is dirty or force is set. 0, or -1 on failure (the
 * previous pair stays). */
MOX_MUST_CHECK int router_rebuild_descriptor(int force);
/* Publishes the descriptor when it is dirty and the relay is publishable. */
void consider_publishable_server(int force);
/* Uploads the own descriptor to the authorities. */
void router_upload_dir_desc_to_dirservers(int force);
/* Forgets which warnings about the own descriptor were given. */
void router_reset_warnings(void);
/* 0 when the own descriptor's exit policy accepts addr:port, 1 when it refuses it, -1 without a
 * descriptor or for a null address or one of another family than IPv4 and IPv6. */
MOX_MUST_CHECK int router_compare_to_my_exit_policy(const mox_addr_t *addr, uint16_t port);

/* ---- Advertised ports (0 when none) ---- */

/* The local port of the first open (not marked) listener of listener_type and family. */
uint16_t router_get_active_listener_port_by_type_af(int listener_type, int family);

/* Whether the descriptor offers directory service: with dir_port non-zero and no tunnelling,
 * on its DirPort; with dir_port 0, by tunnelled requests over the ORPort. A change of the
 * answer is logged at notice. */
int decide_to_advertise_dir_impl(const or_options_t *options, uint16_t dir_port,
                                 int supports_tunnelled_dir_requests);

/* Releases the keys (router_keys_free_all), the own descriptor and extra-info document, and the
 * family entries warned about. */
void router_free_all(void);

#endif
