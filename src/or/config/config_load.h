/* The command line and loading: splitting argv, finding and reading the configuration files (or
 * standard input), building a record from them and installing it, and trial assignments. */
#ifndef MOX_OR_CONFIG_CONFIG_LOAD_H
#define MOX_OR_CONFIG_CONFIG_LOAD_H

#include "common/util.h"
#include "or/config/config.h"

struct config_line_t;

/* 0 normal, 1 quieter start-up, 2 silent start-up; set by mox_init from the command line. */
extern int quiet_level;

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
/* Frees the command-line lists and the remembered file names and standard-input text;
 * config_free_all calls it. */
void config_load_free_all(void);

#ifdef CONFIG_LOAD_PRIVATE
/* The defaults file (defaults_file 1) or the configuration file (0) as text: its contents, ""
 * when it may be and is missing, or null after a warning. Caller frees. */
char *load_zovor_from_disk(const config_line_t *cmdline_only, int defaults_file);
/* The default name of the configuration file (0) or defaults file (1). Borrowed; static. */
const char *get_default_conf_file(int defaults_file);
#endif

#endif
