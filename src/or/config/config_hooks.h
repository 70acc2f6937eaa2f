/* The tables through which config/ reaches the subsystems above it without naming them: the
 * steps of installing options, the modules that own rows of the state file, the subsystems'
 * own option checks, and what the option lines ask of higher subsystems (router sets, directory
 * servers, bridges, listeners, the relay's ports). The top of the ladder (app/) fills them at
 * start-up, in the order the steps must run; an empty table makes config/ act as a process
 * whose other subsystems are idle. */
#ifndef MOX_OR_CONFIG_CONFIG_HOOKS_H
#define MOX_OR_CONFIG_CONFIG_HOOKS_H

#include "common/address.h"
#include "common/log.h"
#include "common/util.h"
#include "or/or.h"

#include <cstddef>
#include <ctime>
#include <sys/socket.h>

struct connection_t;
struct or_options_t;
struct or_state_t;
struct routerset_t;
struct smartlist_t;

/* A step of the reversible stage of set_options. apply returns 0, or -1 with *msg set (caller
 * frees) after undoing its own partial work. When a later step fails, the steps that applied are
 * rolled back, the last one first; when every step applied, they are committed in the same
 * order. rollback and commit may be null. old_options is null on the first installation. */
struct config_reversible_step_t {
    int (*apply)(const or_options_t *old_options, or_options_t *options, char **msg);
    void (*rollback)(const or_options_t *old_options, or_options_t *options);
    void (*commit)(const or_options_t *old_options, or_options_t *options);
};

/* What a step of the acting stage returns. */
enum config_act_result_t {
    /* The process cannot follow the options any more: it ends. */
    CONFIG_ACT_FAIL = -1,
    CONFIG_ACT_NEXT = 0,
    /* Success, and the remaining steps do not apply (a one-shot command). */
    CONFIG_ACT_DONE = 1,
};

/* A step of the acting stage, run after the reversible stage succeeded. */
using config_act_step_fn = config_act_result_t (*)(const or_options_t *old_options,
                                                   or_options_t *options);

/* The steps of each stage, in order; both are borrowed and must outlive the process (static
 * tables). A null table with a count of 0 runs nothing. */
void config_set_reversible_steps(const config_reversible_step_t *steps, size_t n);
void config_set_act_steps(const config_act_step_fn *steps, size_t n);

/* A module that owns rows of the state file. Every member may be null. validate checks the rows
 * of a record being loaded: 0, or -1 with *msg set (caller frees). load copies the rows of the
 * installed record into the module: 0, or -1 after logging why. save copies the module's data
 * into the record before a write. */
struct or_state_owner_t {
    int (*validate)(or_state_t *state, char **msg);
    int (*load)(or_state_t *state);
    void (*save)(or_state_t *state, time_t now);
};

/* The owners of state rows, in the order they load and save; borrowed like the steps. */
void or_state_set_owners(const or_state_owner_t *owners, size_t n);

/* Warns that a time received from source is apparent_skew seconds off ours (negative: theirs is
 * ahead), as the outgoing connections warn of a peer's clock; conn may be null. */
using config_clock_skew_fn = void (*)(const connection_t *conn, long apparent_skew, int trusted,
                                      log_domain_mask_t domain, const char *received,
                                      const char *source);
/* The state file warns through fn when it was written in the future. Null (the default) stays
 * silent. */
void or_state_set_clock_skew_hook(config_clock_skew_fn fn);
void config_hook_clock_skew_warning(long apparent_skew, int trusted, log_domain_mask_t domain,
                                    const char *received, const char *source);

/* Called when resolve_my_address finds that the relay's address changed; at_interface is 0
 * there. Null (the default) does nothing. */
void config_set_address_changed_hook(void (*fn)(int at_interface));

/* The parts of validation that belong to subsystems above config/: each checks its own
 * options, with validate_only 1 so that nothing is applied. Each returns 0, or -1 after logging
 * why (with *msg set, caller frees, where a msg is passed). An unset hook accepts. */
struct config_validate_hooks_t {
    int (*accounting)(const or_options_t *options, int validate_only);
    int (*rend_services)(const or_options_t *options, int validate_only);
    int (*rend_client_auth)(const or_options_t *options, int validate_only);
    int (*virtual_addr_network)(const char *val, sa_family_t family, int validate_only,
                                char **msg);
    int (*addr_policies)(const or_options_t *options, char **msg);
    /* An authority reads its measured-bandwidths and guard-fraction files at start-up, so that
     * their faults show early; the result is not used. */
    int (*read_measured_bandwidths)(const char *fname, smartlist_t *routerstatuses);
    int (*read_guardfraction_file)(const char *fname, smartlist_t *vote_routerstatuses);
};

/* Installs the validation hooks; a copy is kept. Null clears them all. */
void config_set_validate_hooks(const config_validate_hooks_t *hooks);

/* Calls to the validation hooks; 0 while the hook is unset. */
MOX_MUST_CHECK int config_hook_accounting_parse_options(const or_options_t *options,
                                                        int validate_only);
MOX_MUST_CHECK int config_hook_rend_config_services(const or_options_t *options,
                                                    int validate_only);
MOX_MUST_CHECK int config_hook_rend_parse_service_authorization(const or_options_t *options,
                                                                int validate_only);
MOX_MUST_CHECK int config_hook_parse_virtual_addr_network(const char *val, sa_family_t family,
                                                          int validate_only, char **msg);
MOX_MUST_CHECK int config_hook_validate_addr_policies(const or_options_t *options, char **msg);
MOX_MUST_CHECK int config_hook_read_measured_bandwidths(const char *fname, smartlist_t *routerstatuses);
MOX_MUST_CHECK int config_hook_read_guardfraction_file(const char *fname,
                                                       smartlist_t *vote_routerstatuses);

/* What the pluggable transports ask of the relay and bridge sides. Unset: no bridge has SOCKS
 * arguments, a change of the descriptor goes nowhere, and no published address is known. */
struct config_transport_hooks_t {
    /* The SOCKS arguments of the configured bridge at addr:port. Borrowed; null for none. */
    const smartlist_t *(*bridge_socks_args)(const mox_addr_t *addr, uint16_t port);
    /* The transports that the relay's descriptor lists changed (reason for logs). */
    void (*descriptor_changed)(const char *reason);
    /* The relay's published IPv4 address (host order): 0 with *addr_out set, or -1. */
    int (*published_address)(const or_options_t *options, uint32_t *addr_out);
    /* Whether the process hibernates: managed proxies wait while it does. */
    int (*we_are_hibernating)(void);
    /* Whether some configured bridge uses the transport name. */
    int (*transport_is_needed)(const char *transport_name);
};

/* Installs the transport hooks; a copy is kept. Null clears them all. */
void config_set_transport_hooks(const config_transport_hooks_t *hooks);

const smartlist_t *config_hook_bridge_socks_args(const mox_addr_t *addr, uint16_t port);
void config_hook_descriptor_changed(const char *reason);
MOX_MUST_CHECK int config_hook_published_address(const or_options_t *options,
                                                 uint32_t *addr_out);
int config_hook_we_are_hibernating(void);
int config_hook_transport_is_needed(const char *transport_name);

/* Where the directory-server lines go. Each adds what one line describes to the list of
 * directory servers, with the arguments of trusted_dir_server_new and fallback_dir_server_new:
 * 0, or -1 when the server cannot be made (an address that does not resolve). Unset, the
 * lines are checked and go nowhere. */
struct config_dirserver_hooks_t {
    int (*add_trusted_dir_server)(const char *nickname, const char *address, uint16_t dir_port,
                                  uint16_t or_port, const mox_addr_port_t *ipv6_addrport,
                                  const char *digest, const char *v3_digest, dirinfo_type_t type,
                                  double weight);
    int (*add_fallback_dir_server)(const mox_addr_t *addr, uint16_t dir_port, uint16_t or_port,
                                   const mox_addr_port_t *ipv6_addrport, const char *id_digest,
                                   double weight);
};

/* Installs the directory-server hooks; a copy is kept. Null clears them. */
void config_set_dirserver_hooks(const config_dirserver_hooks_t *hooks);

MOX_MUST_CHECK int config_hook_add_trusted_dir_server(const char *nickname, const char *address,
                                                      uint16_t dir_port, uint16_t or_port,
                                                      const mox_addr_port_t *ipv6_addrport,
                                                      const char *digest, const char *v3_digest,
                                                      dirinfo_type_t type, double weight);
MOX_MUST_CHECK int config_hook_add_fallback_dir_server(const mox_addr_t *addr, uint16_t dir_port,
                                                       uint16_t or_port,
                                                       const mox_addr_port_t *ipv6_addrport,
                                                       const char *id_digest, double weight);

/* What the port lines ask of the live listeners and of the relay. Unset, no listener is open
 * and no port is advertised. */
struct config_port_hooks_t {
    /* The port that an open listener of listener_type and address family is bound to; 0 when
     * there is none. */
    uint16_t (*active_listener_port)(int listener_type, int family);
    /* The ORPort and the DirPort (dirport: the configured one) that the relay advertises; 0 for
     * none. */
    uint16_t (*advertised_or_port)(const or_options_t *options);
    uint16_t (*advertised_dir_port)(const or_options_t *options, uint16_t dirport);
};

/* Installs the port hooks; a copy is kept. Null clears them. */
void config_set_port_hooks(const config_port_hooks_t *hooks);

uint16_t config_hook_active_listener_port(int listener_type, int family);
uint16_t config_hook_advertised_or_port(const or_options_t *options);
uint16_t config_hook_advertised_dir_port(const or_options_t *options, uint16_t dirport);

/* The router-set option type (ExcludeNodes, EntryNodes, NodeFamily...): the option engine keeps
 * routerset_t opaque, and the node list, which owns the policy parser and the GeoIP table that
 * an entry needs, parses, formats and frees the sets through these. Unset, every set is
 * empty: it parses without an entry and formats as "". */
struct config_routerset_hooks_t {
    /* A new empty set; caller frees with free_set. */
    routerset_t *(*new_set)(void);
    /* Null is a no-op. */
    void (*free_set)(routerset_t *set);
    /* Adds the comma-separated entries of text to set: 0, or -1 after a warning naming
     * description when an entry is malformed. */
    int (*parse)(routerset_t *set, const char *text, const char *description);
    /* Adds the entries of source (may be null) to target. */
    void (*union_sets)(routerset_t *target, const routerset_t *source);
    /* The entries joined with ","; "" for null. Caller frees. */
    char *(*to_string)(const routerset_t *set);
    /* Number of entries; 0 for null. */
    int (*len)(const routerset_t *set);
    /* Names no country and no address pattern. */
    int (*is_list)(const routerset_t *set);
    /* Non-null and names a country. */
    int (*needs_geoip)(const routerset_t *set);
};

/* Installs the router-set hooks; a copy is kept. Null clears them. */
void config_set_routerset_hooks(const config_routerset_hooks_t *hooks);

/* Calls to the router-set hooks, with the meanings above. Unset: new gives null, parse gives 0,
 * to_string gives "" (caller frees), the tests give 0. */
routerset_t *config_routerset_new(void);
void config_routerset_free_(routerset_t *set);
#define config_routerset_free(set)                                                                 \
    do {                                                                                           \
        config_routerset_free_(set);                                                               \
        (set) = nullptr;                                                                           \
    } while (0)
MOX_MUST_CHECK int config_routerset_parse(routerset_t *set, const char *text,
                                          const char *description);
void config_routerset_union(routerset_t *target, const routerset_t *source);
char *config_routerset_to_string(const routerset_t *set);
int config_routerset_len(const routerset_t *set);
int config_routerset_is_list(const routerset_t *set);
int config_routerset_needs_geoip(const routerset_t *set);

#ifdef CONFIG_HOOKS_PRIVATE
struct config_hooks_t {
    const config_reversible_step_t *reversible_steps;
    size_t n_reversible_steps;
    const config_act_step_fn *act_steps;
    size_t n_act_steps;
    const or_state_owner_t *state_owners;
    size_t n_state_owners;
    void (*address_changed)(int at_interface);
    config_clock_skew_fn clock_skew;
    config_validate_hooks_t validate;
    config_transport_hooks_t transport;
    config_dirserver_hooks_t dirserver;
    config_port_hooks_t port;
    config_routerset_hooks_t routerset;
};
/* Zero-initialized until app/ installs the tables. */
extern config_hooks_t config_hooks;
#endif

#endif
