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

/* ---- Keys ---- */

/* Whether this process is a relay and its RSA identity key is loaded. */
int server_identity_key_is_set(void);
/* Borrowed; valid until the keys are replaced or freed. Only in server mode with a key (fatal
 * otherwise). */
crypto_pk_t *get_server_identity_key(void);
/* Takes ownership of k (null forgets the key) and recomputes the identity digest. */
void set_server_identity_key(crypto_pk_t *k);
/* Whether the client-side link identity key exists. */
int client_identity_key_is_set(void);
/* The RSA identity key this process shows on the links it opens. Borrowed; only when
 * client_identity_key_is_set() (fatal otherwise). */
crypto_pk_t *get_tlsclient_identity_key(void);
/* Takes ownership of k (null forgets the key). */
void set_client_identity_key(crypto_pk_t *k);
/* The SHA-1 digest of the identity key (all zero without one). Borrowed; static. */
const char *router_get_my_id_digest(void);
/* Whether the 20 bytes are this relay's identity digest; 0 without an identity key. */
int router_digest_is_me(const char *digest);
/* The RSA private key in fname; when it is missing or empty and generate is set, a new 1024-bit
 * key written there (only while this process holds or can take the data directory's lock; with
 * log_greeting the first such key logs a note for the operator of a new relay). Failures are
 * logged at severity. Caller frees; null on failure or, without generate, when there is no key. */
MOX_MUST_CHECK crypto_pk_t *init_key_from_file(const char *fname, int generate, int severity,
                                               int log_greeting);
/* Writes "fingerprint" (or "hashed-fingerprint") in the data directory unless it already holds
 * the right line. 0, or -1 (logged). Only with a server identity key. */
MOX_MUST_CHECK int router_write_fingerprint(int hashed);
/* Loads or makes the keys of the current role and builds the TLS contexts from them. 0, or -1
 * (logged) on failure. */
MOX_MUST_CHECK int init_keys(void);
/* For a process that is not a relay: a fresh link key and TLS contexts. 0, or -1 (logged). */
MOX_MUST_CHECK int init_keys_client(void);
/* When the current onion key was made. */
time_t get_onion_key_set_at(void);
/* Makes new onion keys and keeps the old ones as the previous keys. */
void rotate_onion_key(void);
/* Makes new TLS contexts with new link certificates from the current keys (the client key must
 * exist). 0, or negative. */
MOX_MUST_CHECK int router_initialize_tls_context(void);

/* ---- The relay's own descriptor ---- */

/* Borrowed; valid until the descriptor is rebuilt. Null when there is none. */
const routerinfo_t *router_get_my_routerinfo(void);
/* This relay's own extra-info document, or null. Borrowed; as above. */
const extrainfo_t *router_get_my_extrainfo(void);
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
/* Rebuilds the own descriptor. 0, or negative on failure. */
MOX_MUST_CHECK int router_rebuild_descriptor(int force);
/* Publishes the descriptor when it is dirty and the relay is publishable. */
void consider_publishable_server(int force);
/* Uploads the own descriptor to the authorities. */
void router_upload_dir_desc_to_dirservers(int force);
/* Launches the relay's reachability self-tests. */
void consider_testing_reachability(int test_or, int test_dir);
/* Whether the port was confirmed reachable or needs no test. */
int check_whether_orport_reachable(const or_options_t *options);
int check_whether_dirport_reachable(const or_options_t *options);
/* Forgets which ports were confirmed reachable. */
void router_reset_reachability(void);
/* Forgets which warnings about the own descriptor were given. */
void router_reset_warnings(void);
/* 0 when the relay's exit policy accepts addr:port, -1 when it refuses it. */
MOX_MUST_CHECK int router_compare_to_my_exit_policy(const mox_addr_t *addr, uint16_t port);
/* Whether the relay's exit policy rejects everything. */
int router_my_exit_policy_is_reject_star(void);
/* The descriptor's exit-policy lines as its descriptor carries them, with the IPv4 rules, the
 * IPv6 rules or both; "reject *:*" for a policy that rejects everything. Caller frees; null when
 * a rule does not fit its line. */
char *router_dump_exit_policy_to_string(const routerinfo_t *router, int include_ipv4,
                                        int include_ipv6);
/* 0 with the relay's public IPv4 address (host order) in *addr_out, -1 when none is known. */
MOX_MUST_CHECK int router_pick_published_address(const or_options_t *options, uint32_t *addr_out);
/* Warns when the authority's key certificate nears expiry. */
void v3_authority_check_key_expiry(void);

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

/* Releases the keys and the own descriptor. */
void router_free_all(void);

#ifdef ROUTER_PRIVATE
/* Sets what advertised_server_mode() reports. */
void router_set_server_is_advertised_for_testing(int advertised);
#endif

#endif
