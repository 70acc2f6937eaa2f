/* The options record: its option table, the installed record and the accessors the rest of the
 * daemon reads the options through. The command line and loading (config_load.h), validation
 * (config_validate.h, config_checks.h), installation (config_act.h), the port lines
 * (config_ports.h), the directory-server, bridge and transport lines (config_dirlines.h), the
 * log, address-map and own-address services (config_services.h) and SAVECONF with the
 * data-directory files (config_files.h) have their own modules. */
#ifndef MOX_OR_CONFIG_CONFIG_H
#define MOX_OR_CONFIG_CONFIG_H

#include "common/util.h"
#include "or/config/config_act.h" /* set_options, long declared here */
#include "or/or.h"

#include <cstdint>

struct config_line_t;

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

/* The installed record, which only this module writes. Like the record itself it belongs to
 * the thread that installs options (see protocol_warn_severity); get_options is inline because
 * every queued cell's memory check reads it. */
inline or_options_t *config_installed_options_ = nullptr;

/* The installed options. Borrowed; valid until the next successful set_options. A record must
 * be installed. */
inline const or_options_t *get_options(void)
{
    const or_options_t *const global_options = config_installed_options_;
    mox_assert(global_options);
    return global_options;
}
/* The same record, writable; only the command line's key-generation settings use it. */
or_options_t *get_options_mutable(void);

/* LOG_WARN with ProtocolWarnings, else LOG_INFO: the severity of what a misbehaving peer causes.
 * Safe from any thread: the thread that installs options reads the record, the others (the
 * workers, under which the record may be replaced and freed) a copy taken when options were
 * installed or config_note_protocol_warnings last ran. */
int protocol_warn_severity(void);
/* Copies ProtocolWarnings from the installed record for the other threads, after a change made
 * to the record in place. Does nothing off the thread that installs options. */
void config_note_protocol_warnings(void);

/* Frees both option records and the state of the configuration modules (the command line and
 * the remembered file names, the configured ports). */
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
/* Whether the test-network defaults replaced the row defaults. */
int options_using_testing_network_defaults(void);
/* Gives every row its built-in default again. */
void options_restore_builtin_defaults_for_testing(void);
/* Replaces the row defaults by those of a test network, for the rest of the process's life. */
void apply_testing_network_defaults(void);

/* The installed options, or null before the first installation. Borrowed; valid until the next
 * successful set_options. */
const or_options_t *options_get_current_or_null(void);
/* The record built from the defaults file when options were last loaded, or null. Borrowed;
 * valid until the next options_set_defaults. */
const or_options_t *options_get_defaults(void);
/* Replaces the defaults-file record; takes ownership of defaults (null is accepted). */
void options_set_defaults(or_options_t *defaults);
/* Makes new_val (or null) the installed record and returns the previous one (caller owns it);
 * only set_options installs records. */
or_options_t *options_swap_current_(or_options_t *new_val);

#endif

#endif
