/* The configuration engine: key/value lines, and the table-driven records built from them. A
 * config_format_t describes one record kind (the options, the state file); the engine parses
 * text into such a record, resets, compares, copies and frees it, and writes it back as text. */
#ifndef MOX_OR_CONFIG_CONFPARSE_H
#define MOX_OR_CONFIG_CONFPARSE_H

#include "common/util.h"

#include <cstddef>
#include <cstdint>

struct routerset_t;

/* How a line came to be written: "key value", "+key value" or "/key". */
#define CONFIG_LINE_NORMAL 0
#define CONFIG_LINE_APPEND 1
#define CONFIG_LINE_CLEAR 2

/* One key/value line of a configuration text, the command line or the state file. */
struct config_line_t {
    char *key;   /* owned */
    char *value; /* owned */
    config_line_t *next;
    unsigned int command : 2;
    /* On the first line of a list held in a record: a later plain assignment replaces the list. */
    unsigned int fragile : 1;
};

/* The stored form of a port given as "auto"; listeners bind port 0 for it. */
#ifndef CFG_AUTO_PORT
#define CFG_AUTO_PORT 0xc4005e
#endif

/* The value types of table rows. The member each one sets:
 *   STRING, FILENAME: char * (owned)           UINT, INT, PORT, INTERVAL, MSEC_INTERVAL: int
 *   MEMUNIT: uint64_t                          DOUBLE: double
 *   BOOL: int (0 or 1)                         AUTOBOOL: int (0, 1, or -1 for "auto")
 *   ISOTIME: time_t                            CSV: smartlist_t * of owned char *
 *   CSV_INTERVAL: smartlist_t * of owned int * LINELIST, LINELIST_S, LINELIST_V: config_line_t *
 *   ROUTERSET: routerset_t *                   OBSOLETE: no member
 * LINELIST_S rows share one list (a group); the LINELIST_V row names the whole group. */
enum config_type_t {
    CONFIG_TYPE_STRING = 0,
    CONFIG_TYPE_FILENAME = 1,
    CONFIG_TYPE_UINT = 2,
    CONFIG_TYPE_INT = 3,
    CONFIG_TYPE_PORT = 4,
    CONFIG_TYPE_INTERVAL = 5,
    CONFIG_TYPE_MSEC_INTERVAL = 6,
    CONFIG_TYPE_MEMUNIT = 7,
    CONFIG_TYPE_DOUBLE = 8,
    CONFIG_TYPE_BOOL = 9,
    CONFIG_TYPE_AUTOBOOL = 10,
    CONFIG_TYPE_ISOTIME = 11,
    CONFIG_TYPE_CSV = 12,
    CONFIG_TYPE_CSV_INTERVAL = 13,
    CONFIG_TYPE_LINELIST = 14,
    CONFIG_TYPE_LINELIST_S = 15,
    CONFIG_TYPE_LINELIST_V = 16,
    CONFIG_TYPE_ROUTERSET = 17,
    CONFIG_TYPE_OBSOLETE = 18,
};

/* An old or short name that stands for a full option name. */
struct config_abbrev_t {
    const char *abbreviated;
    const char *full;
    int commandline_only; /* applies only to keys from the command line */
    int warn;             /* log a deprecation warning when used */
};

/* One table row: an option name, its type, where its member sits in the record, and its default
 * as text (null: none). Tables end with a row whose name is null. */
struct config_var_t {
    const char *name;
    config_type_t type;
    size_t var_offset;
    const char *initvalue;
};

/* Checks new_options (and may fill derived members or correct values in it) against old_options
 * (or null) and default_options; negative on failure with *msg set (caller frees). */
typedef int (*validate_fn_t)(void *old_options, void *new_options, void *default_options,
                             int from_setconf, char **msg);

/* Describes one record kind to the engine. */
struct config_format_t {
    size_t size;                    /* bytes of the record */
    uint32_t magic;                 /* stored in every record of this kind */
    size_t magic_offset;            /* where the magic sits in the record */
    const config_abbrev_t *abbrevs; /* ends in a row with a null name; may be null */
    config_var_t *vars;             /* ends in a row with a null name */
    validate_fn_t validate_fn;      /* may be null */
    const config_var_t *extra;      /* a LINELIST row keeping lines of unknown keys, or null */
};

/* Byte offset of a member, for table rows; and the member's address in a record. */
#define STRUCT_OFFSET(tp, member) offsetof(tp, member)
#define STRUCT_VAR_P(st, off) ((void *)(((char *)(st)) + (off)))

/* ---- Records ---- */

/* A zeroed record of fmt->size bytes with its magic set. Caller frees with config_free. */
void *config_new(const config_format_t *fmt);
/* Resets every row that has a default to that default. */
void config_init(const config_format_t *fmt, void *options);
/* Clears every member, frees the extra lines and the record; null is ignored. */
void config_free(const config_format_t *fmt, void *options);
/* A new record with the same values; extra lines are not copied. Caller frees with config_free. */
void *config_dup(const config_format_t *fmt, const void *old);

/* Assigns the lines to the record in order. Keys are rewritten in place to the full row names.
 * With clear_first, every named row is reset first (to its default when use_defaults); without
 * it, an empty value resets its row. Afterwards every stored line list is fragile. Returns 0; -1
 * for an unknown key, -2 for a bad value; on failure *msg is set (caller frees), and lines
 * assigned before the failing one stay assigned. */
MOX_MUST_CHECK int config_assign(const config_format_t *fmt, void *options, config_line_t *list,
                                 int use_defaults, int clear_first, char **msg);
/* Parses c->value into the member of the row named c->key (the row must exist). 0, or -1 with
 * *msg set (caller frees). */
MOX_MUST_CHECK int config_assign_value(const config_format_t *fmt, void *options,
                                       const config_line_t *c, char **msg);
/* Clears var's member and, with use_defaults and a default, assigns the default. */
void config_reset(const config_format_t *fmt, void *options, const config_var_t *var,
                  int use_defaults);

/* The value of key in options as lines named after the row (for line lists, the lines
 * themselves), or null when there is no value or no such row. With escape_val, values that would
 * not read back unchanged are written as quoted strings. Caller frees with config_free_lines. */
config_line_t *config_get_assigned_option(const config_format_t *fmt, const void *options,
                                          const char *key, int escape_val);
/* 1 when key has the same value in both records, else 0. */
int config_is_same(const config_format_t *fmt, const void *o1, const void *o2, const char *key);
/* The record as configuration text, in table order. With minimal, rows equal to the defaults are
 * left out; with comment_defaults they are written behind "# ". default_options null: the
 * built-in defaults. Caller frees. */
char *config_dump(const config_format_t *fmt, const void *default_options, const void *options,
                  int minimal, int comment_defaults);

/* The row for key: the exact name without regard to case, else the first row whose name begins
 * with key (logging a deprecation warning); null when none or key is empty. Borrowed; valid as
 * long as the table. */
const config_var_t *config_find_option(const config_format_t *fmt, const char *key);
config_var_t *config_find_option_mutable(const config_format_t *fmt, const char *key);
/* The full name that the abbreviation table gives for option, else option itself. Borrowed: into
 * the table or option. */
const char *config_expand_abbrev(const config_format_t *fmt, const char *option, int command_line,
                                 int warn_obsolete);

/* ---- Lines ---- */

/* Splits text into lines. With extended, "+key" gives CONFIG_LINE_APPEND and "/key" gives
 * CONFIG_LINE_CLEAR with an empty value. 0 with *result set (caller frees with
 * config_free_lines; null for a text without lines), or -1 on a syntax error (*result null). */
MOX_MUST_CHECK int config_get_lines(const char *string, config_line_t **result, int extended);
/* Appends a line with copies of key and val (command CONFIG_LINE_NORMAL) to *lst. */
void config_line_append(config_line_t **lst, const char *key, const char *val);
/* The first line whose key equals key exactly, or null. Borrowed; points into lines. */
const config_line_t *config_line_find(const config_line_t *lines, const char *key);
/* A copy of keys and values (commands and marks are not copied). Caller frees. */
config_line_t *config_lines_dup(const config_line_t *inp);
/* 1 when both lists have the same length, keys equal without regard to case and values equal. */
int config_lines_eq(const config_line_t *a, const config_line_t *b);
/* The number of lines whose key equals key without regard to case. */
int config_count_key(const config_line_t *a, const char *key);
/* Frees every line of front; null is ignored. */
void config_free_lines(config_line_t *front);

/* The lines as text that config_get_lines reads back to the same keys and values: one
 * "key value\n" per line, values quoted where needed. Keys must be non-empty and hold no white
 * space or '#' (asserted). Caller frees. */
char *config_lines_to_string(const config_line_t *lines);
/* value, or its quoted form when it would not read back unchanged as an unquoted value. Caller
 * frees. */
char *config_value_escape_if_needed(const char *value);

/* Seconds for an interval text such as "90 minutes" (at most 2147483647). *ok is 1 on success;
 * on failure 0 with *ok = 0. */
int config_parse_interval(const char *s, int *ok);

#ifdef CONFPARSE_PRIVATE
/* A unit word and its multiplier; tables end in a row with a null word. */
struct unit_table_t {
    const char *unit;
    uint64_t multiplier;
};
extern const unit_table_t memory_units[];
extern const unit_table_t time_units[];
extern const unit_table_t time_msec_units[];
/* Number (integer or decimal fraction) with one unit word of u; *ok is 1 on success. A product
 * that does not fit 64 bits fails. */
uint64_t config_parse_units(const char *val, const unit_table_t *u, int *ok);
/* Milliseconds for an interval text (at most 2147483647); *ok as for config_parse_interval. */
int config_parse_msec_interval(const char *s, int *ok);
#endif

#endif
