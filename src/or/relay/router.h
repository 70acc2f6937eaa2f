/* The roles that depend on relay state (the tests that read only the options are in
 * config/roles.h), the relay's keys and its own descriptor; the nickname rules are in
 * config/nickname.h. */
#ifndef MOX_OR_RELAY_ROUTER_H
#define MOX_OR_RELAY_ROUTER_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"
#include "or/relay/router_keys.h"
/* The reachability self-tests and the published address, which the descriptor depends on. */
#include "or/relay/selftest.h"

struct crypto_pk_t;

/* The value a port given as "auto" is stored as. */
#define CFG_AUTO_PORT 0xc4005e

/* ---- Role tests that read relay state: each is 0 or 1 ---- */

/* The last publishing decision was to publish a descriptor. */
int advertised_server_mode(void);
/* DisableNetwork is set or the process hibernates. */
int net_is_disabled(void);
/* RefuseUnknownExits when it is 0 or 1; for "auto", the consensus parameter
 * "refuseunknownexits" (default 1). */
int should_refuse_unknown_exits(const or_options_t *options);

/* ---- Purposes and descriptions ---- */

/* "general", "controller" or "bridge". Borrowed; static. Any other purpose is fatal. */
const char *router_purpose_to_string(uint8_t p);
/* The purpose named exactly by s, or ROUTER_PURPOSE_UNKNOWN. */
uint8_t router_purpose_from_string(const char *s);

/* ---- The relay's own descriptor ---- */

/* Borrowed; valid until the descriptor is rebuilt. Null when there is none. */
const routerinfo_t *router_get_my_routerinfo(void);
/* This relay's own extra-info document, or null. Borrowed; as above. */
const extrainfo_t *router_get_my_extrainfo(void);
/* The text of the own descriptor, held in memory and ending at its stated length; null when
 * there is none. Borrowed; valid until the descriptor is rebuilt. */
const char *router_get_my_descriptor(void);
/* Whether the own extra-info document exists and its SHA-1 digest is the 20 bytes. */
int router_extrainfo_digest_is_me(const char *digest);
/* Why the current descriptor was built, or null. Borrowed; a static text. */
const char *router_get_descriptor_gen_reason(void);
/* Whether the descriptor is of this relay. */
int router_is_me(const routerinfo_t *router);
/* Fills *ap_out (not null) with the descriptor's IPv4 address and ORPort. */
void router_get_prim_orport(const routerinfo_t *router, mox_addr_port_t *ap_out);
/* A new list of owned mox_addr_port_t: the descriptor's usable IPv4 OR address, then its IPv6
 * one, by the node list's rules. Caller frees the list and its items. */
smartlist_t *router_get_all_orports(const routerinfo_t *ri);
/* Whether addr is the descriptor's IPv4 address or its (set) IPv6 address. */
int router_has_addr(const routerinfo_t *router, const mox_addr_t *addr);
/* Whether orport is the descriptor's IPv4 address and ORPort, or its IPv6 address and IPv6
 * ORPort. */
int router_has_orport(const routerinfo_t *router, const mox_addr_port_t *orport);
/* Schedules the own descriptor to be rebuilt; `reason` is kept, not copied (a static text). */
void mark_my_descriptor_dirty(const char *reason);
/* The reason given to the first mark_my_descriptor_dirty since the last rebuild, or null.
 * Borrowed. */
const char *router_get_descriptor_dirty_reason(void);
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
/* Whether the own descriptor's exit policy rejects everything (1 or 0); -1 without one. */
int router_my_exit_policy_is_reject_star(void);
/* The descriptor's exit-policy lines as its descriptor carries them, with the IPv4 rules, the
 * IPv6 rules or both; "reject *:*" for a policy that rejects everything. Caller frees; null when
 * a rule does not fit its line. */
char *router_dump_exit_policy_to_string(const routerinfo_t *router, int include_ipv4,
                                        int include_ipv6);

/* ---- Advertised ports (0 when none) ---- */

/* The local port of the first open (not marked) listener of listener_type and family. */
uint16_t router_get_active_listener_port_by_type_af(int listener_type, int family);
/* The first advertised ORPort of IPv4; an "auto" port is the one its open listener got. */
uint16_t router_get_advertised_or_port(const or_options_t *options);
/* The same for family (AF_INET or AF_INET6). */
uint16_t router_get_advertised_or_port_by_af(const or_options_t *options, int family);
/* The first advertised IPv4 DirPort ("auto": its open listener's port); `dirport` when no
 * directory port is configured. */
uint16_t router_get_advertised_dir_port(const or_options_t *options, uint16_t dirport);

/* Whether the descriptor offers directory service: with dir_port non-zero and no tunnelling,
 * on its DirPort; with dir_port 0, by tunnelled requests over the ORPort. A change of the
 * answer is logged at notice. */
int decide_to_advertise_dir_impl(const or_options_t *options, uint16_t dir_port,
                                 int supports_tunnelled_dir_requests);

/* Releases the keys (router_keys_free_all), the own descriptor and extra-info document, and the
 * family entries warned about. */
void router_free_all(void);

#ifdef ROUTER_PRIVATE
/* Sets what advertised_server_mode() reports. */
void router_set_server_is_advertised_for_testing(int advertised);
#endif

#endif
