/* The options record: its option table, the command line, loading from the configuration files,
 * installation, and the accessors the rest of the daemon reads the options through. */
#ifndef MOX_OR_CONFIG_CONFIG_H
#define MOX_OR_CONFIG_CONFIG_H

#include "common/util.h"
#include "or/or.h"

#include <cstdint>

struct config_line_t;
struct smartlist_t;

/* Results of building and installing options. */
enum setopt_err_t {
    SETOPT_OK = 0,
    SETOPT_ERR_MISC = -1,
    SETOPT_ERR_PARSE = -2,
    SETOPT_ERR_TRANSITION = -3,
    SETOPT_ERR_SETTING = -4,
};

/* Modes of options_dump. */
enum {
    OPTIONS_DUMP_MINIMAL = 1,  /* what differs from the record of the defaults file */
    OPTIONS_DUMP_DEFAULTS = 2, /* what differs from the built-in defaults */
    OPTIONS_DUMP_ALL = 3,      /* every option */
};

/* ---- The installed record ---- */

/* The installed options. Borrowed; valid until the next successful set_options. A record must
 * be installed. */
const or_options_t *get_options(void);
/* The same record, writable; only the command line's key-generation settings use it. */
or_options_t *get_options_mutable(void);

/* Makes new_val the current options and makes the process follow it; takes ownership on success.
 * 0, or -1 with *msg set (caller frees), new_val still the caller's and the previous record
 * current again. */
MOX_MUST_CHECK int set_options(or_options_t *new_val, char **msg);

/* Checks options (and fills its derived members) against old_options (the running record, or
 * null at start-up) and default_options (the defaults-file record). 0, or -1 with *msg set
 * (caller frees) or, for a few rules, left null. */
MOX_MUST_CHECK int options_validate(const or_options_t *old_options, or_options_t *options,
                                    const or_options_t *default_options, int from_setconf,
                                    char **msg);
/* 0 when the running process may change from old (null: start-up) to new_val, else -1 with *msg
 * set (caller frees). */
MOX_MUST_CHECK int options_transition_allowed(const or_options_t *old, const or_options_t *new_val,
                                              char **msg);

/* ---- Command line and loading ---- */

/* Splits argv into ordinary options (*result, keys after abbreviation) and command-line-only
 * switches (*cmdline_result, keys with their dashes). Caller frees both with config_free_lines.
 * 0, or -1 (both null) for an option without its value unless ignore_errors. */
MOX_MUST_CHECK int config_parse_commandline(int argc, char **argv, int ignore_errors,
                                            config_line_t **result, config_line_t **cmdline_result);
/* Loads, validates and installs the options at start-up and on every reload. 0 or -1; ends the
 * process after an informational switch (code 0) or a misused key-generation switch (code 1). */
MOX_MUST_CHECK int options_init_from_zovor(int argc, char **argv);
/* Builds, validates and installs options from the two texts (either may be null) and the
 * command line. A setopt_err_t; *msg is null on entry and on failure holds the reason when there
 * is one (caller frees). */
MOX_MUST_CHECK setopt_err_t options_init_from_string(const char *cf_defaults, const char *cf,
                                                     int command, const char *command_arg,
                                                     char **msg);
/* Assigns list (keys are rewritten in place to the row names) to a copy of the current options
 * and installs the copy if it validates. SETOPT_OK; the engine's -1 (unknown key) or -2 (bad
 * value); or a setopt_err_t. On failure *msg is set (caller frees) and nothing changed. */
MOX_MUST_CHECK int options_trial_assign(config_line_t *list, int use_defaults, int clear_first,
                                        char **msg);
/* The configuration file (0) or defaults file (1) in use, else its default name. Borrowed;
 * valid until the next load or config_free_all. */
const char *get_zovor_fname(int defaults_fname);
/* Frees both option records, the command-line lists and the remembered file names. */
void config_free_all(void);

/* ---- Records ---- */

/* A new zeroed record with its magic; no defaults. Caller frees with or_options_free. */
or_options_t *options_new(void);
/* Assigns every option its default. */
void options_init(or_options_t *options);
/* Frees options and everything it owns; null is accepted. */
void or_options_free(or_options_t *options);
/* The record as configuration text (OPTIONS_DUMP_*). Caller frees; null for another mode. */
char *options_dump(const or_options_t *options, int how_to_dump);

/* Whether key names an option (after abbreviations and prefixes). */
int option_is_recognized(const char *key);
/* The row name key stands for, or null. Borrowed; static. */
const char *option_get_canonical_name(const char *key);
/* The option's current value as lines, values quoted where needed; null for an unknown or
 * unset option. Caller frees with config_free_lines. */
config_line_t *option_get_assignment(const or_options_t *options, const char *key);

/* ---- Accessors ---- */

/* address, or "[scrubbed]" unless SafeLogging lets client addresses be logged. Borrowed. */
const char *safe_str_client(const char *address);
/* address, or "[scrubbed]" unless SafeLogging is off. Borrowed. */
const char *safe_str(const char *address);
/* As above, but the quoted form of address. Borrowed; valid until the next escaped() call. */
const char *escaped_safe_str_client(const char *address);
const char *escaped_safe_str(const char *address);

/* BandwidthRate lowered to MaxAdvertisedBandwidth and to a non-zero RelayBandwidthRate. */
uint32_t get_effective_bwrate(const or_options_t *options);
/* BandwidthBurst lowered to a non-zero RelayBandwidthBurst. */
uint32_t get_effective_bwburst(const or_options_t *options);
/* 1 when the options need the GeoIP tables, with the reason in *reason_out (if given; static
 * text); else 0. */
int options_need_geoip_info(const or_options_t *options, const char **reason_out);
/* NumCPUs, or the detected processor count when it is 0; at least 1. */
int get_num_cpus(const or_options_t *options);
/* This build's version text. Borrowed; static. */
const char *get_version(void);
const char *get_short_version(void);
/* The folder that holds the default configuration and data directory. Borrowed; static. */
const char *get_conf_root(void);

/* DataDirectory, then "/" and sub1, then "/" and sub2, then suffix (each if given). Caller
 * frees. options and its DataDirectory must be set; sub2 needs sub1. */
char *options_get_datadir_fname2_suffix(const or_options_t *options, const char *sub1,
                                        const char *sub2, const char *suffix);
#define options_get_datadir_fname(opts, sub1)                                                      \
    options_get_datadir_fname2_suffix((opts), (sub1), nullptr, nullptr)
#define options_get_datadir_fname_suffix(opts, sub1, suffix)                                       \
    options_get_datadir_fname2_suffix((opts), (sub1), nullptr, (suffix))
#define options_get_datadir_fname2(opts, sub1, sub2)                                               \
    options_get_datadir_fname2_suffix((opts), (sub1), (sub2), nullptr)

/* ---- Configured ports ---- */

/* The ports parsed when options were last applied (an empty list before that). Borrowed;
 * valid until the next parse_ports that is not validate_only, or config_free_all. */
const smartlist_t *get_configured_ports(void);
/* Parses every port option of options in a fixed order, checks the relay ports and sets the
 * *Port_set bits of options; unless validate_only, the result replaces the configured ports.
 * *n_ports_out gets the number of records; *world_writable_control_socket (when given) is set
 * to 1 for a world-writable control local socket. 0, or -1 with *msg set (caller frees). */
MOX_MUST_CHECK int parse_ports(or_options_t *options, int validate_only, char **msg,
                               int *n_ports_out, int *world_writable_control_socket);
/* "ADDRESS:PORT" of the first listened-on configured port of listener_type, an unspecified
 * address shown as loopback and an "auto" port as the one its listener got; null when there is
 * no such port or the listener has no port yet. Caller frees. */
char *get_first_listener_addrport_string(int listener_type);
/* The port of the first advertised configured port of listener_type that binds
 * address_family; 0 when none. May be CFG_AUTO_PORT. */
int get_first_advertised_port_by_type_af(int listener_type, int address_family);
/* "PORT:PORT" texts of the ports the port-forwarding helper should forward, or null when none.
 * Caller frees the list and its strings. */
smartlist_t *get_list_of_ports_to_forward(void);
/* Checks the OutboundBindAddress lines and, unless validate_only, stores them in the options'
 * OutboundBindAddressIPv4_/IPv6_. 0, or -1 with *msg set when msg is given (caller frees). */
MOX_MUST_CHECK int parse_outbound_addresses(or_options_t *options, int validate_only, char **msg);
/* Local sockets are unavailable here: -ENOSYS after a warning for a "unix:" address, else
 * -ENOENT (not a local-socket address). *path_out is set to null. */
int config_parse_unix_port(const char *addrport, char **path_out);

/* ---- Directory-server, bridge and transport lines ---- */

/* Parses a DirAuthority-style line; unless validate_only, an authority whose kinds meet
 * required_type (0: any) is added to the directory-server list. 0 (a skipped line too) or -1
 * after a warning. */
MOX_MUST_CHECK int parse_dir_authority_line(const char *line, dirinfo_type_t required_type,
                                            int validate_only);
/* Parses a FallbackDir line; unless validate_only, the fallback is added to the
 * directory-server list. 0, or -1 after a warning. */
MOX_MUST_CHECK int parse_dir_fallback_line(const char *line, int validate_only);
/* The parsed Bridge line, or null after a warning. Caller frees with bridge_line_free. */
bridge_line_t *parse_bridge_line(const char *line);
/* Frees bridge_line, its transport name and its SOCKS arguments; null is accepted. */
void bridge_line_free_(bridge_line_t *bridge_line);
#define bridge_line_free(bl)                                                                       \
    do {                                                                                           \
        bridge_line_free_(bl);                                                                     \
        (bl) = nullptr;                                                                            \
    } while (0)
/* Parses a ClientTransportPlugin (server 0) or ServerTransportPlugin (server 1) line checked
 * against options; unless validate_only, registers the transport or kickstarts the managed
 * proxy. 0, or -1 after a warning. */
MOX_MUST_CHECK int parse_transport_line(const or_options_t *options, const char *line,
                                        int validate_only, int server);
/* The address-and-port text of a ServerTransportListenAddr line for transport (any when
 * null), or null (after a warning when the line is bad). Caller frees. */
char *get_bindaddr_from_transport_listen_line(const char *line, const char *transport);
/* The key=value items of a ServerTransportOptions line for transport (any when null), or null
 * (after a warning when the line is bad). Caller frees the list and its strings. */
smartlist_t *get_options_from_transport_options_line(const char *line, const char *transport);
/* The first address configured for transport among the current ServerTransportListenAddr
 * lines, or null. Caller frees. */
char *get_transport_bindaddr_from_config(const char *transport);
/* The first option list configured for transport among the current ServerTransportOptions
 * lines, or null when none. Caller frees the list and its strings. */
smartlist_t *get_options_for_server_transport(const char *transport);

#ifdef CONFIG_PRIVATE
#include "or/config/confparse.h"

/* Rows of the option table, without the terminating row. */
#define N_OPTION_VARS 337
/* The option table as built: names, types, members and built-in defaults; a row without a name
 * ends it. The engine reads a copy whose defaults the test-network defaults may replace. */
extern const config_var_t option_vars_[N_OPTION_VARS + 1];
/* Old and short names; a row without a name ends it. */
extern const config_abbrev_t option_abbrevs_[];
/* The defaults of a private test network; a row without a name ends it. */
extern const config_var_t testing_mox_network_defaults[];
/* The options record as the engine knows it. */
extern const config_format_t options_format;
/* The built-in directory authorities and fallback directories, as DirAuthority and FallbackDir
 * values; null ends each list. */
extern const char *const default_authorities[];
extern const char *const default_fallbacks[];

/* The engine's validation hook: options_validate on the records. */
int options_validate_cb(void *old_options, void *options, void *default_options, int from_setconf,
                        char **msg);
/* The defaults file (defaults_file 1) or the configuration file (0) as text: its contents, ""
 * when it may be and is missing, or null after a warning. Caller frees. */
char *load_zovor_from_disk(const config_line_t *cmdline_only, int defaults_file);
/* The default name of the configuration file (0) or defaults file (1). Borrowed; static. */
const char *get_default_conf_file(int defaults_file);
/* Whether the test-network defaults replaced the row defaults. */
int options_using_testing_network_defaults(void);
/* Gives every row its built-in default again. */
void options_restore_builtin_defaults_for_testing(void);

/* Flags of parse_port_config. */
#define PORTCFG_NO_STREAM_OPTIONS 1u
#define PORTCFG_WARN_NONLOCAL 2u
#define PORTCFG_ALLOW_PORTLESS_LISTENADDR 4u
#define PORTCFG_SERVER_OPTIONS 8u
#define PORTCFG_FORBID_NONLOCAL 16u
#define PORTCFG_ADDRESS_FAMILY_OPTIONS 32u
#define PORTCFG_IS_UNIX_SOCKET 64u
#define PORTCFG_GROUP_WRITABLE_DEFAULT 128u

/* A zeroed record with room for a path of namelen bytes and its NUL, with the client defaults.
 * Caller frees with port_cfg_free. */
port_cfg_t *port_cfg_new(size_t namelen);
/* Frees port; null is accepted. */
void port_cfg_free(port_cfg_t *port);
/* Parses the lines of one port option (and its old-style address lines) and appends the records
 * to out (null: only check; out keeps ownership). 0; 1 when the address lines were ignored
 * under PORTCFG_ALLOW_PORTLESS_LISTENADDR; -1 after a warning. */
MOX_MUST_CHECK int parse_port_config(smartlist_t *out, const config_line_t *ports,
                                     const config_line_t *listenaddrs, const char *portname,
                                     int listener_type, const char *defaultaddr, int defaultport,
                                     unsigned flags);
/* -1 before the first parse of ports, then 0. */
int config_have_low_ports(void);
#endif

#endif
