/* The options record: the command line, loading, installation and the accessors. */
#ifndef MOX_OR_CONFIG_H
#define MOX_OR_CONFIG_H

#include "common/util.h"
#include "or/or.h"

struct config_line_t;

/* Results of building and installing options. */
enum setopt_err_t {
    SETOPT_OK = 0,
    SETOPT_ERR_MISC = -1,
    SETOPT_ERR_PARSE = -2,
    SETOPT_ERR_TRANSITION = -3,
    SETOPT_ERR_SETTING = -4,
};

/* The installed options. Borrowed; valid until the next successful set_options. A record must
 * be installed. */
const or_options_t *get_options(void);
/* The same record, writable; only the command line's key-generation settings use it. */
or_options_t *get_options_mutable(void);

/* Makes new_val the current options and makes the process follow it; takes ownership on success.
 * 0, or -1 with *msg set (caller frees), new_val still the caller's and the previous record
 * current again. */
MOX_MUST_CHECK int set_options(or_options_t *new_val, char **msg);

/* Splits argv into ordinary options (*result) and command-line-only switches (*cmdline_result,
 * keys with their dashes). Caller frees both with config_free_lines. 0, or -1 (both null) for an
 * option without its value unless ignore_errors. */
MOX_MUST_CHECK int config_parse_commandline(int argc, char **argv, int ignore_errors,
                                            config_line_t **result, config_line_t **cmdline_result);
/* Loads, validates and installs the options at start-up. 0 or -1; ends the process after an
 * informational switch (code 0) or a misused key-generation switch (code 1). */
MOX_MUST_CHECK int options_init_from_zovor(int argc, char **argv);
/* Builds, validates and installs options from the two texts and the command line. A setopt_err_t;
 * on failure *msg is set (caller frees). */
MOX_MUST_CHECK setopt_err_t options_init_from_string(const char *cf_defaults, const char *cf,
                                                     int command, const char *command_arg,
                                                     char **msg);
/* Frees both option records, the command-line lists and the remembered names. */
void config_free_all(void);

/* A new record with its magic and every default. Caller frees with or_options_free. */
or_options_t *options_new(void);
/* Frees options and everything it owns; null is accepted. */
void or_options_free(or_options_t *options);
/* The record as configuration text: 1 what differs from the defaults-file record, 2 what differs
 * from the built-in defaults, 3 everything. Caller frees; null for another mode. */
char *options_dump(const or_options_t *options, int how_to_dump);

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

#endif
