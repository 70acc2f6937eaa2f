/* Who we are on the network: the slot that holds our current descriptor and extra-info document
 * with their getters, the ports we advertise, and whether the last publishing decision was to
 * publish. relay/ builds the pair and puts it here; a getter finds the slot dirty and asks relay/
 * through identity_hooks.h to rebuild it first. */
#ifndef MOX_OR_IDENTITY_ROUTER_SELF_H
#define MOX_OR_IDENTITY_ROUTER_SELF_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

struct extrainfo_t;
struct or_options_t;
struct routerinfo_t;

/* The last publishing decision was to publish a descriptor. */
int advertised_server_mode(void);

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
/* Whether the own descriptor's exit policy rejects everything (1 or 0); -1 without one. */
int router_my_exit_policy_is_reject_star(void);

/* ---- Advertised ports (0 when none) ---- */

/* The first advertised ORPort of IPv4; an "auto" port is the one its open listener got. */
uint16_t router_get_advertised_or_port(const or_options_t *options);
/* The same for family (AF_INET or AF_INET6). */
uint16_t router_get_advertised_or_port_by_af(const or_options_t *options, int family);
/* The first advertised IPv4 DirPort ("auto": its open listener's port); `dirport` when no
 * directory port is configured. */
uint16_t router_get_advertised_dir_port(const or_options_t *options, uint16_t dirport);

#ifdef ROUTER_PRIVATE
/* Sets what advertised_server_mode() reports. */
void router_set_server_is_advertised_for_testing(int advertised);
#endif

#ifdef ROUTER_SELF_PRIVATE
/* The slot itself, for relay/ that fills it: the current pair, when it was last rebuilt (or
 * found impossible to build; 0: dirty), why it must be rebuilt, why the current pair was built,
 * and the last publishing decision. */
namespace router_self
{
extern routerinfo_t *desc_routerinfo;
extern extrainfo_t *desc_extrainfo;
extern time_t desc_clean_since;
extern const char *desc_gen_reason;
extern const char *desc_dirty_reason;
extern int server_is_advertised;
} // namespace router_self
#endif

#endif
