/*
 * Turns key and value text into members of an option record and back, driven by a format's table
 * of rows. Text is split into a list of lines, each key is matched to a row, and the row's type
 * picks the parser that writes the member. Reading an option back gives a fresh list of lines;
 * comparing, copying and dumping records all work on that text form, so a value has to survive the
 * trip both ways. Records start in config_new, which stamps the magic, and each completed
 * assignment marks the lists so that the next one replaces them.
 */
#define CONFPARSE_PRIVATE
#include "or/config/confparse.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config_hooks.h"

#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>
#include <vector>

/* Every record carries its format's magic, so that a record of one kind is never read through
 * the table of another. A function, so that a failure names the check in the same words
 * whichever record was handed over. */
static void config_check(const config_format_t *fmt, const void *options)
{
    mox_assert(fmt);
    mox_assert(options);
    // clang-format off
    mox_assert((fmt)->magic == *(uint32_t*)STRUCT_VAR_P(options,fmt->magic_offset));
    // clang-format on
}
#define CONFIG_CHECK(fmt, options) config_check(fmt, options)

/* ---- Units ---- */

/* The empty word stands for a bare number. */
const unit_table_t memory_units[] = {
    {"", 1},
    {"b", 1},
    {"byte", 1},
    {"bytes", 1},
    {"kb", 1024},
    {"kbyte", 1024},
    {"kbytes", 1024},
    {"kilobyte", 1024},
    {"kilobytes", 1024},
    {"kilobits", 128},
    {"kilobit", 128},
    {"kbits", 128},
    {"kbit", 128},
    {"m", 1ull << 20},
    {"mb", 1ull << 20},
    {"mbyte", 1ull << 20},
    {"mbytes", 1ull << 20},
    {"megabyte", 1ull << 20},
    {"megabytes", 1ull << 20},
    {"megabits", 1ull << 17},
    {"megabit", 1ull << 17},
    {"mbits", 1ull << 17},
    {"mbit", 1ull << 17},
    {"gb", 1ull << 30},
    {"gbyte", 1ull << 30},
    {"gbytes", 1ull << 30},
    {"gigabyte", 1ull << 30},
    {"gigabytes", 1ull << 30},
    {"gigabits", 1ull << 27},
    {"gigabit", 1ull << 27},
    {"gbits", 1ull << 27},
    {"gbit", 1ull << 27},
    {"tb", 1ull << 40},
    {"terabyte", 1ull << 40},
    {"terabytes", 1ull << 40},
    {"terabits", 1ull << 37},
    {"terabit", 1ull << 37},
    {"tbits", 1ull << 37},
    {"tbit", 1ull << 37},
    {nullptr, 0},
};
// The last row must have a null unit, which ends the search in config_parse_units. The bit words
// are an eighth of the byte words: a kilobit is 1024 / 8 = 128 bytes.
static_assert(sizeof(memory_units) / sizeof(memory_units[0]) == 39 + 1);

/* A month is a twelfth of 365.24 days. */
const unit_table_t time_units[] = {
    {"", 1},
    {"second", 1},
    {"seconds", 1},
    {"minute", 60},
    {"minutes", 60},
    {"hour", 60 * 60},
    {"hours", 60 * 60},
    {"day", 24 * 60 * 60},
    {"days", 24 * 60 * 60},
    {"week", 7 * 24 * 60 * 60},
    {"weeks", 7 * 24 * 60 * 60},
    {"month", 2629728},
    {"months", 2629728},
    {nullptr, 0},
};
// The month rows are 365.24 * 86400 / 12 = 2629728 seconds.
static_assert(sizeof(time_units) / sizeof(time_units[0]) == 13 + 1);

// A bare number here counts milliseconds, not seconds. The largest row, a week, is 604800000 and
// still fits an int; a month would be 2629728000, more than config_parse_msec_interval can return.
const unit_table_t time_msec_units[] = {
    {"", 1},
    {"msec", 1},
    {"millisecond", 1},
    {"milliseconds", 1},
    {"second", 1000},
    {"seconds", 1000},
    {"minute", 60 * 1000},
    {"minutes", 60 * 1000},
    {"hour", 60 * 60 * 1000},
    {"hours", 60 * 60 * 1000},
    {"day", 24 * 60 * 60 * 1000},
    {"days", 24 * 60 * 60 * 1000},
    {"week", 7 * 24 * 60 * 60 * 1000},
    {"weeks", 7 * 24 * 60 * 60 * 1000},
    {nullptr, 0},
};
static_assert(sizeof(time_msec_units) / sizeof(time_msec_units[0]) == 14 + 1);

// Reads a number, skips blanks and looks the rest up as a whole word in u, ignoring case: "5 KB"
// gives 5120, and "10" leaves the empty word, whose multiplier is 1. *ok tells failure from a true
// 0, so callers must look at it before using the result.
uint64_t config_parse_units(const char *val, const unit_table_t *u, int *ok)
{
    mox_assert(val);
    mox_assert(u);
    mox_assert(ok);
    *ok = 0;
    int num_ok = 0;
    char *cp = nullptr;
    uint64_t v = mox_parse_uint64(val, 10, 0, UINT64_MAX, &num_ok, &cp);
    double d = 0;
    bool use_float = false;
    // Whole numbers stay in 64-bit integers, because a double is exact only up to 2^53. The text
    // is read again from its start as a double when it is no whole number or when a point follows
    // the digits, as in "1.5 kb".
    if (!num_ok || (cp && *cp == '.')) {
        d = mox_parse_double(val, 0, (double)UINT64_MAX, &num_ok, &cp);
        if (!num_ok)
            return 0;
        use_float = true;
    }
    while (MOX_ISSPACE(*cp))
        ++cp;
    for (; u->unit; ++u) {
        if (strcasecmp(u->unit, cp))
            continue;
        if (use_float) {
            /* 2^64 exactly, the first value that no longer fits. */
            const double r = d * (double)u->multiplier;
            // The negated comparison also refuses a NaN, for which every ordering test is false;
            // converting a value out of range to uint64_t would be undefined.
            if (!(r < 18446744073709551616.0))
                return 0;
            // The fraction is dropped after the multiplication, not before: "1.5 kb" gives 1536,
            // and "0.3 kb" gives 307 from 307.2.
            v = (uint64_t)r;
        } else {
            /* Wrapping would turn a huge size into a small one: refuse instead. */
            if (v > UINT64_MAX / u->multiplier)
                return 0;
            // With a multiplier of 1024 the largest v let through is 2^54 - 1; 2^54 would wrap to
            // 0.
            v *= u->multiplier;
        }
        *ok = 1;
        return v;
    }
    log_warn(LD_CONFIG, "Unknown unit '%s'.", cp);
    return 0;
}

// Seconds, limited by the int return type: "3550 weeks" is 2147040000 and fits, "3551 weeks" is
// 2147644800 and is refused. On failure the result is 0 with *ok 0.
int config_parse_interval(const char *s, int *ok)
{
    const uint64_t r = config_parse_units(s, time_units, ok);
    if (!*ok)
        return 0;
    if (r > INT_MAX) {
        log_warn(LD_CONFIG, "Interval '%s' is too long", s);
        *ok = 0;
        return 0;
    }
    return (int)r;
}

// Milliseconds use up an int much sooner than seconds do: "24 days" is 2073600000 and fits, "25
// days" is 2160000000 and does not.
int config_parse_msec_interval(const char *s, int *ok)
{
    const uint64_t r = config_parse_units(s, time_msec_units, ok);
    if (!*ok)
        return 0;
    if (r > INT_MAX) {
        log_warn(LD_CONFIG, "Msec interval '%s' is too long", s);
        *ok = 0;
        return 0;
    }
    return (int)r;
}

/* ---- Lines ---- */

static config_line_t *config_line_new(const char *key, const char *val)
{
    // Zeroed memory leaves next null and fragile off, so the line is a complete list of one. Key
    // and value are copies that config_free_lines releases with it.
    auto *line = static_cast<config_line_t *>(mox_malloc_zero(sizeof(config_line_t)));
    line->key = mox_strdup(key);
    line->value = mox_strdup(val);
    return line;
}

void config_line_append(config_line_t **lst, const char *key, const char *val)
{
    mox_assert(lst);
    config_line_t *newline = config_line_new(key, val);
    // lst steps from the caller's head pointer to each next member in turn, so an empty list needs
    // no case of its own. The walk covers the whole list for each append.
    while (*lst)
        lst = &((*lst)->next);
    *lst = newline;
}

// The key must match in case, unlike in config_count_key and config_lines_eq. The line returned
// still belongs to the list.
const config_line_t *config_line_find(const config_line_t *lines, const char *key)
{
    for (const config_line_t *cl = lines; cl; cl = cl->next) {
        if (!strcmp(cl->key, key))
            return cl;
    }
    return nullptr;
}

// Copies keys and values in order but not command or fragile, so lines from a '+' or '/' entry
// become plain ones. next_out holds the place for the next line, which saves walking the copy.
config_line_t *config_lines_dup(const config_line_t *inp)
{
    config_line_t *result = nullptr, **next_out = &result;
    for (; inp; inp = inp->next) {
        *next_out = config_line_new(inp->key, inp->value);
        next_out = &(*next_out)->next;
    }
    return result;
}

// Order counts: the same lines in another order are unequal. Keys are compared without case and
// values with it; two null lists are equal.
int config_lines_eq(const config_line_t *a, const config_line_t *b)
{
    while (a && b) {
        if (strcasecmp(a->key, b->key) || strcmp(a->value, b->value))
            return 0;
        a = a->next;
        b = b->next;
    }
    // A list left over here means that one is a longer version of the other.
    return (a || b) ? 0 : 1;
}

int config_count_key(const config_line_t *a, const char *key)
{
    int n = 0;
    for (; a; a = a->next) {
        if (!strcasecmp(a->key, key))
            ++n;
    }
    return n;
}

void config_free_lines(config_line_t *front)
{
    while (front) {
        config_line_t *tmp = front;
        // next has to be read before the line that holds it is freed.
        front = tmp->next;
        mox_free(tmp->key);
        mox_free(tmp->value);
        mox_free_(tmp);
    }
}

// Gives the caller a list to free with config_free_lines, in the order of the text. The prefixes
// '+' (append) and '/' (clear) are read only when extended is set; otherwise they stay part of the
// key. On a parse error the lines read so far are freed and *result stays null.
int config_get_lines(const char *string, config_line_t **result, int extended)
{
    mox_assert(string);
    mox_assert(result);
    *result = nullptr;
    config_line_t *list = nullptr, **next = &list;
    do {
        char *k = nullptr, *v = nullptr;
        const char *err = nullptr;
        string = parse_config_line_from_str_verbose(string, &k, &v, &err);
        if (!string) {
            log_warn(LD_CONFIG, "Error while parsing configuration: %s", err ? err : "<unknown>");
            config_free_lines(list);
            mox_free(k);
            mox_free(v);
            return -1;
        }
        // A piece of text may hold no key. continue goes on to the while test, so the loop still
        // ends if that was the last of the text.
        if (!k) {
            mox_free(v);
            continue;
        }
        unsigned command = CONFIG_LINE_NORMAL;
        if (extended && k[0] == '+') {
            // Moving strlen(k) bytes from k + 1 takes the terminating null along: for "+Key" these
            // are the four bytes of "Key" and its null.
            memmove(k, k + 1, strlen(k));
            command = CONFIG_LINE_APPEND;
        } else if (extended && k[0] == '/') {
            memmove(k, k + 1, strlen(k));
            /* A clearing line takes no value, whatever was written after it. */
            mox_free(v);
            v = mox_strdup("");
            command = CONFIG_LINE_CLEAR;
        }
        auto *line = static_cast<config_line_t *>(mox_malloc_zero(sizeof(config_line_t)));
        // The line takes over k and v without copying; they must not be freed here.
        line->key = k;
        line->value = v;
        line->command = command;
        *next = line;
        next = &line->next;
    } while (*string);
    *result = list;
    return 0;
}

/* 1 when value would not read back unchanged if written unquoted after a key. */
static int value_needs_quoting(const char *value)
{
    const size_t n = strlen(value);
    if (n == 0)
        return 0;
    /* A leading blank would be skipped, a trailing one cut, and a final backslash would join the
     * next line. */
    if (value[0] == '"' || value[0] == ' ' || value[n - 1] == ' ' || value[n - 1] == '\\')
        return 1;
    for (size_t i = 0; i < n; ++i) {
        // Blanks inside a value are fine unquoted, but a '#' or an unprintable byte is not. A
        // newline counts as unprintable, so no value can spill over into a second line of the
        // output.
        const char c = value[i];
        if (c == '#' || !MOX_ISPRINT(c))
            return 1;
    }
    return 0;
}

// The result is a new string in both cases, so the caller can free it without asking whether it
// was quoted.
char *config_value_escape_if_needed(const char *value)
{
    mox_assert(value);
    return value_needs_quoting(value) ? esc_for_log(value) : mox_strdup(value);
}

// Rewrites values in place, so it must be given lines owned by the caller, never a record's own
// list. It is meant to run once per list, since a value that starts with a quote mark is itself in
// need of quoting.
static void escape_line_values(config_line_t *lines)
{
    for (config_line_t *l = lines; l; l = l->next) {
        if (value_needs_quoting(l->value)) {
            char *v = esc_for_log(l->value);
            mox_free(l->value);
            l->value = v;
        }
    }
}

char *config_lines_to_string(const config_line_t *lines)
{
    std::string out;
    for (const config_line_t *l = lines; l; l = l->next) {
        // A key is written unquoted, so an empty one, or one with a blank or '#', could not be
        // read back as the same key. Such a key stops the program instead of producing altered
        // text.
        mox_assert(l->key && l->key[0]);
        for (const char *k = l->key; *k; ++k)
            mox_assert(!MOX_ISSPACE(*k) && *k != '#');
        char *v = config_value_escape_if_needed(l->value);
        out += l->key;
        out += ' ';
        out += v;
        out += '\n';
        mox_free(v);
    }
    return mox_strdup(out.c_str());
}

/* ---- Finding rows ---- */

config_var_t *config_find_option_mutable(const config_format_t *fmt, const char *key)
{
    mox_assert(fmt);
    // An empty key is a prefix of every name and would otherwise match the first row.
    if (!key || !*key)
        return nullptr;
    for (config_var_t *v = fmt->vars; v->name; ++v) {
        if (!strcasecmp(key, v->name))
            return v;
    }
    // Prefixes are tried only after the whole table has been searched for the full name, so a name
    // that begins another is still found quietly. With rows Foo and FooBar, "foo" finds Foo and
    // "foob" finds FooBar with a warning. When several names fit, the first in table order wins,
    // so moving rows can change what a prefix means.
    const size_t keylen = strlen(key);
    for (config_var_t *v = fmt->vars; v->name; ++v) {
        if (!strncasecmp(key, v->name, keylen)) {
            log_warn(LD_CONFIG, "The abbreviation '%s' is deprecated. Please use '%s' instead", key,
                     v->name);
            return v;
        }
    }
    return nullptr;
}

const config_var_t *config_find_option(const config_format_t *fmt, const char *key)
{
    return config_find_option_mutable(fmt, key);
}

// The result is option itself or a string of the table, never new memory: callers copy it before
// they keep it and do not free it.
const char *config_expand_abbrev(const config_format_t *fmt, const char *option, int command_line,
                                 int warn_obsolete)
{
    mox_assert(fmt);
    if (!fmt->abbrevs)
        return option;
    // The search goes on after a match, so rows can chain, but only downwards: a replacement that
    // an earlier row abbreviates is not expanded again.
    for (const config_abbrev_t *a = fmt->abbrevs; a->abbreviated; ++a) {
        if (strcasecmp(option, a->abbreviated))
            continue;
        if (a->commandline_only && !command_line)
            continue;
        if (warn_obsolete && a->warn) {
            log_warn(LD_CONFIG, "The configuration option '%s' is deprecated; use '%s' instead.",
                     a->abbreviated, a->full);
        }
        /* Later rows are compared with the replacement. */
        option = a->full;
    }
    return option;
}

/* ---- Members ---- */

static void free_string_list(smartlist_t *sl)
{
    if (!sl)
        return;
    // Each element is one heap block of its own, either a string or, for CSV_INTERVAL, an int, so
    // one loop serves both.
    for (int i = 0; i < smartlist_len(sl); ++i)
        mox_free_(smartlist_get(sl, i));
    smartlist_free_(sl);
}

/* Clears var's member as the type says, without assigning any default. */
static void config_clear(void *options, const config_var_t *var)
{
    void *lvalue = STRUCT_VAR_P(options, var->var_offset);
    switch (var->type) {
    case CONFIG_TYPE_STRING:
    case CONFIG_TYPE_FILENAME:
        mox_free(*(char **)lvalue);
        break;
    case CONFIG_TYPE_DOUBLE:
        *(double *)lvalue = 0.0;
        break;
    case CONFIG_TYPE_ISOTIME:
        *(time_t *)lvalue = 0;
        break;
    case CONFIG_TYPE_INTERVAL:
    case CONFIG_TYPE_MSEC_INTERVAL:
    case CONFIG_TYPE_UINT:
    case CONFIG_TYPE_INT:
    case CONFIG_TYPE_PORT:
    case CONFIG_TYPE_BOOL:
        *(int *)lvalue = 0;
        break;
    // The unset state is -1, which means auto; 0 would be a definite no.
    case CONFIG_TYPE_AUTOBOOL:
        *(int *)lvalue = -1;
        break;
    case CONFIG_TYPE_MEMUNIT:
        *(uint64_t *)lvalue = 0;
        break;
    case CONFIG_TYPE_ROUTERSET:
        config_routerset_free(*(routerset_t **)lvalue);
        break;
    case CONFIG_TYPE_CSV:
    case CONFIG_TYPE_CSV_INTERVAL:
        free_string_list(*(smartlist_t **)lvalue);
        *(smartlist_t **)lvalue = nullptr;
        break;
    case CONFIG_TYPE_LINELIST:
    case CONFIG_TYPE_LINELIST_S:
        // The LINELIST_S rows of a group share one member, so clearing any of them empties the
        // list for all. Storing null afterwards lets the next row of the group be cleared without
        // freeing the list twice.
        config_free_lines(*(config_line_t **)lvalue);
        *(config_line_t **)lvalue = nullptr;
        break;
    case CONFIG_TYPE_LINELIST_V:
    case CONFIG_TYPE_OBSOLETE:
        /* The group's list goes with its LINELIST_S rows; obsolete rows have no member. */
        break;
    }
}

/* The numeric types: whole numbers, ports, intervals, memory units and doubles. */
static int assign_number_to_var(void *lvalue, const config_var_t *var, const config_line_t *c,
                                char **msg)
{
    // Each case writes the member only after its text has parsed, so a failure leaves the earlier
    // value in place.
    int ok = 0;
    switch (var->type) {
    case CONFIG_TYPE_PORT:
        // The word is tried before the number and in any case of letters; other text falls through
        // and is read as an integer.
        if (!strcasecmp(c->value, "auto")) {
            *(int *)lvalue = CFG_AUTO_PORT;
            break;
        }
        [[fallthrough]];
    case CONFIG_TYPE_INT:
    case CONFIG_TYPE_UINT: {
        // Only INT may be negative. UINT stops at INT_MAX because its member is an int as well,
        // and a port may be 0 to 65535.
        const long min = var->type == CONFIG_TYPE_INT ? INT_MIN : 0;
        const long max = var->type == CONFIG_TYPE_PORT ? 65535 : INT_MAX;
        const long i = mox_parse_long(c->value, 10, min, max, &ok, nullptr);
        if (!ok) {
            mox_asprintf(msg, "Int keyword '%s %s' is malformed or out of bounds.", c->key,
                         c->value);
            return -1;
        }
        *(int *)lvalue = (int)i;
        break;
    }
    case CONFIG_TYPE_INTERVAL: {
        const int i = config_parse_interval(c->value, &ok);
        if (!ok) {
            mox_asprintf(msg, "Interval '%s %s' is malformed or out of bounds.", c->key, c->value);
            return -1;
        }
        *(int *)lvalue = i;
        break;
    }
    case CONFIG_TYPE_MSEC_INTERVAL: {
        const int i = config_parse_msec_interval(c->value, &ok);
        if (!ok) {
            mox_asprintf(msg, "Msec interval '%s %s' is malformed or out of bounds.", c->key,
                         c->value);
            return -1;
        }
        *(int *)lvalue = i;
        break;
    }
    case CONFIG_TYPE_MEMUNIT: {
        const uint64_t u64 = config_parse_units(c->value, memory_units, &ok);
        if (!ok) {
            mox_asprintf(msg, "Value '%s %s' is malformed or out of bounds.", c->key, c->value);
            return -1;
        }
        *(uint64_t *)lvalue = u64;
        break;
    }
    case CONFIG_TYPE_DOUBLE: {
        /* Text that is no number must not quietly become 0. */
        const double d = mox_parse_double(c->value, -DBL_MAX, DBL_MAX, &ok, nullptr);
        if (!ok) {
            mox_asprintf(msg, "Value '%s %s' is malformed or out of bounds.", c->key, c->value);
            return -1;
        }
        *(double *)lvalue = d;
        break;
    }
    // A numeric type added to the dispatch in assign_value_to_var needs a case here too, or its
    // first use stops the program.
    default:
        mox_assert_unreached();
    }
    return 0;
}

static int assign_boolean_to_var(void *lvalue, const config_var_t *var, const config_line_t *c,
                                 char **msg)
{
    int ok = 0;
    switch (var->type) {
    case CONFIG_TYPE_BOOL: {
        const long i = mox_parse_long(c->value, 10, 0, 1, &ok, nullptr);
        if (!ok) {
            mox_asprintf(msg, "Boolean '%s %s' expects 0 or 1.", c->key, c->value);
            return -1;
        }
        *(int *)lvalue = (int)i;
        break;
    }
    case CONFIG_TYPE_AUTOBOOL:
        // The three words are compared as exact text, so "Auto" and "01" are refused.
        if (!strcmp(c->value, "auto")) {
            *(int *)lvalue = -1;
        } else if (!strcmp(c->value, "0")) {
            *(int *)lvalue = 0;
        } else if (!strcmp(c->value, "1")) {
            *(int *)lvalue = 1;
        } else {
            mox_asprintf(msg, "Boolean '%s %s' expects 0, 1, or 'auto'.", c->key, c->value);
            return -1;
        }
        break;
    default:
        mox_assert_unreached();
    }
    return 0;
}

/* On a bad piece the pieces before it stay in the member. */
static int assign_csv_interval_to_var(void *lvalue, const config_line_t *c, char **msg)
{
    int ok = 0;
    smartlist_t **slp = (smartlist_t **)lvalue;
    // The old list goes before anything is parsed, so a failure does not bring it back. "10, 2
    // minutes" stores 10 and 120.
    free_string_list(*slp);
    *slp = smartlist_new();
    smartlist_t *pieces = smartlist_new();
    smartlist_split_string(pieces, c->value, ",", SPLIT_TRIM_SPACE | SPLIT_SKIP_EMPTY, 0);
    int r = 0;
    for (int idx = 0; idx < smartlist_len(pieces); ++idx) {
        const char *piece = smartlist_get_as<const char>(pieces, idx);
        // After the first bad piece the others are passed over, which keeps *msg from being set
        // twice and its first string from being lost. For "5,x,y" the member holds just 5.
        const int i = r == 0 ? config_parse_interval(piece, &ok) : 0;
        if (r == 0 && !ok) {
            mox_asprintf(msg, "Interval in '%s %s' is malformed or out of bounds.", c->key,
                         c->value);
            r = -1;
        }
        if (r == 0) {
            int *ip = static_cast<int *>(mox_malloc(sizeof(int)));
            *ip = i;
            smartlist_add(*slp, ip);
        }
    }
    free_string_list(pieces);
    return r;
}

static void assign_line_to_list_var(void *lvalue, const config_line_t *c)
{
    // The fragile mark on the head separates one assignment from the next. If A and B are marked,
    // assigning C and D frees both at C, and D then finds an unmarked list and joins it, giving C,
    // D. If C comes with '+', the mark is taken off and the list becomes A, B, C, D.
    config_line_t **lst = (config_line_t **)lvalue;
    /* A list from an earlier assignment gives way to a new one unless this line appends. */
    if (*lst && (*lst)->fragile) {
        if (c->command == CONFIG_LINE_APPEND) {
            (*lst)->fragile = 0;
        } else {
            config_free_lines(*lst);
            *lst = nullptr;
        }
    }
    // The line's own key is stored, which is how entries from different rows of a group stay apart
    // in their shared list.
    config_line_append(lst, c->key, c->value);
}

/* Parses c->value into var's member. 0, or -1 with *msg set (caller frees); on failure the
 * member keeps its value, except that a CSV_INTERVAL keeps the pieces before the bad one. */
static int assign_value_to_var(void *options, const config_var_t *var, const config_line_t *c,
                               char **msg)
{
    void *lvalue = STRUCT_VAR_P(options, var->var_offset);
    switch (var->type) {
    case CONFIG_TYPE_PORT:
    case CONFIG_TYPE_INT:
    case CONFIG_TYPE_UINT:
    case CONFIG_TYPE_INTERVAL:
    case CONFIG_TYPE_MSEC_INTERVAL:
    case CONFIG_TYPE_MEMUNIT:
    case CONFIG_TYPE_DOUBLE:
        return assign_number_to_var(lvalue, var, c, msg);
    case CONFIG_TYPE_BOOL:
    case CONFIG_TYPE_AUTOBOOL:
        return assign_boolean_to_var(lvalue, var, c, msg);
    case CONFIG_TYPE_STRING:
    case CONFIG_TYPE_FILENAME: {
        // The copy comes first, so c->value may even be the string the member holds now.
        char *s = mox_strdup(c->value);
        mox_free(*(char **)lvalue);
        *(char **)lvalue = s;
        break;
    }
    case CONFIG_TYPE_ISOTIME: {
        time_t t = 0;
        if (parse_iso_time(c->value, &t) < 0) {
            mox_asprintf(msg, "Invalid time '%s' for keyword '%s'", c->value, c->key);
            return -1;
        }
        *(time_t *)lvalue = t;
        break;
    }
    case CONFIG_TYPE_ROUTERSET: {
        // Parsing goes into a new set that replaces the old one only on success.
        routerset_t *set = config_routerset_new();
        if (config_routerset_parse(set, c->value, c->key) < 0) {
            config_routerset_free(set);
            mox_asprintf(msg, "Invalid exit list '%s' for option '%s'", c->value, c->key);
            return -1;
        }
        config_routerset_free(*(routerset_t **)lvalue);
        *(routerset_t **)lvalue = set;
        break;
    }
    case CONFIG_TYPE_CSV: {
        smartlist_t *sl = smartlist_new();
        smartlist_split_string(sl, c->value, ",", SPLIT_TRIM_SPACE | SPLIT_SKIP_EMPTY, 0);
        free_string_list(*(smartlist_t **)lvalue);
        *(smartlist_t **)lvalue = sl;
        break;
    }
    case CONFIG_TYPE_CSV_INTERVAL:
        return assign_csv_interval_to_var(lvalue, c, msg);
    case CONFIG_TYPE_LINELIST:
    case CONFIG_TYPE_LINELIST_S:
        assign_line_to_list_var(lvalue, c);
        break;
    // A virtual row is a view of its group's list for reading; entries get in through the
    // LINELIST_S rows.
    case CONFIG_TYPE_LINELIST_V:
        mox_asprintf(msg, "You may not provide a value for virtual option '%s'", c->key);
        return -1;
    // Counts as success, so a configuration that still has the option can be loaded.
    case CONFIG_TYPE_OBSOLETE:
        log_warn(LD_CONFIG, "Skipping obsolete configuration option '%s'", c->key);
        break;
    default:
        mox_assert_unreached();
    }
    return 0;
}

// Sets one option without the table's abbreviations and without marking lists as fragile. The key
// has to name a row, or be a prefix of one: an unknown key fails the assertion instead of setting
// *msg.
int config_assign_value(const config_format_t *fmt, void *options, const config_line_t *c,
                        char **msg)
{
    CONFIG_CHECK(fmt, options);
    mox_assert(c && c->key && c->value);
    mox_assert(msg);
    *msg = nullptr;
    const config_var_t *var = config_find_option(fmt, c->key);
    mox_assert(var);
    return assign_value_to_var(options, var, c, msg);
}

// The default is text and goes through the same parser as a configured value. Without
// use_defaults, or for a row with no initvalue, the member is left cleared.
void config_reset(const config_format_t *fmt, void *options, const config_var_t *var,
                  int use_defaults)
{
    CONFIG_CHECK(fmt, options);
    mox_assert(var);
    // Clearing has to come first, because assigning to a list adds to what is there. For a
    // LINELIST_S row it empties the list of the whole group.
    config_clear(options, var);
    if (!use_defaults || !var->initvalue)
        return;
    config_line_t c = {};
    c.key = mox_strdup(var->name);
    c.value = mox_strdup(var->initvalue);
    char *msg = nullptr;
    // A default that does not parse is only logged; the caller is not told.
    if (assign_value_to_var(options, var, &c, &msg) < 0) {
        log_warn(LD_BUG, "Failed to assign default: %s", msg);
        mox_free(msg);
    }
    mox_free(c.key);
    mox_free(c.value);
}

/* ---- Records ---- */

void *config_new(const config_format_t *fmt)
{
    mox_assert(fmt);
    // The stamp below is written at magic_offset and must lie inside the record.
    mox_assert(fmt->size >= fmt->magic_offset + sizeof(uint32_t));
    void *opts = mox_malloc_zero(fmt->size);
    *(uint32_t *)STRUCT_VAR_P(opts, fmt->magic_offset) = fmt->magic;
    CONFIG_CHECK(fmt, opts);
    return opts;
}

// Rows without an initvalue keep the zeros of config_new. That includes AUTOBOOL rows, which start
// as auto only if their initvalue says so.
void config_init(const config_format_t *fmt, void *options)
{
    CONFIG_CHECK(fmt, options);
    for (const config_var_t *var = fmt->vars; var->name; ++var) {
        if (var->initvalue)
            config_reset(fmt, options, var, 1);
    }
}

void config_free(const config_format_t *fmt, void *options)
{
    if (!options)
        return;
    CONFIG_CHECK(fmt, options);
    for (const config_var_t *var = fmt->vars; var->name; ++var)
        config_clear(options, var);
    // Unrecognized lines sit outside the rows of the table, so the loop above does not reach them.
    if (fmt->extra) {
        config_line_t **extra = (config_line_t **)STRUCT_VAR_P(options, fmt->extra->var_offset);
        config_free_lines(*extra);
        *extra = nullptr;
    }
    mox_free_(options);
}

/* config_assign, with the abbreviation step only when expand is set. */
static int assign_lines(const config_format_t *fmt, void *options, config_line_t *list,
                        int use_defaults, int clear_first, int expand, char **msg)
{
    // Runs in fixed steps: expand keys, find rows, reset if asked, assign in order, mark the
    // lists. Returns 0, -1 for an unknown option or -2 for a bad value. Lines before the failing
    // one stay applied, so a caller who needs all or nothing must work on a copy. Keys in list are
    // rewritten as it goes.
    CONFIG_CHECK(fmt, options);
    mox_assert(msg);
    *msg = nullptr;

    if (expand) {
        for (config_line_t *p = list; p; p = p->next) {
            const char *full = config_expand_abbrev(fmt, p->key, 0, 1);
            if (strcmp(full, p->key)) {
                char *k = mox_strdup(full);
                mox_free(p->key);
                p->key = k;
            }
        }
    }

    /* Each key is looked up once, so that a deprecated prefix warns once. */
    std::vector<const config_var_t *> rows;
    // rows runs parallel to list and holds null for an unknown key. It stays valid because later
    // steps change keys but not the order or number of lines.
    for (config_line_t *p = list; p; p = p->next)
        rows.push_back(config_find_option(fmt, p->key));

    // All resets are done before the first assignment. If each line reset its own option just
    // before being assigned, the second of two lines for one list would wipe out the first.
    if (clear_first) {
        for (const config_var_t *var : rows) {
            if (var)
                config_reset(fmt, options, var, use_defaults);
        }
    }

    size_t n_vars = 0;
    while (fmt->vars[n_vars].name)
        ++n_vars;
    std::vector<char> seen(n_vars, 0);

    size_t idx = 0;
    for (config_line_t *p = list; p; p = p->next, ++idx) {
        const config_var_t *var = rows[idx];
        if (!var) {
            // A format with an extra member keeps unknown lines there for config_dump to write out
            // again; without one, the first unknown key ends the assignment.
            if (fmt->extra) {
                log_info(LD_CONFIG, "Found unrecognized option '%s'; saving it.", p->key);
                config_line_append((config_line_t **)STRUCT_VAR_P(options, fmt->extra->var_offset),
                                   p->key, p->value);
                continue;
            }
            mox_asprintf(msg, "Unknown option '%s'.  Failing.", p->key);
            return -1;
        }
        // Puts the table's spelling in place of a prefix or other letter case. List members store
        // the key, and config_line_find compares it with case.
        if (strcmp(var->name, p->key)) {
            char *k = mox_strdup(var->name);
            mox_free(p->key);
            p->key = k;
        }
        if (p->value[0]) {
            // config_get_lines gives clearing lines an empty value, so this serves lists built in
            // another way. With clear_first the reset has been done already.
            if (p->command == CONFIG_LINE_CLEAR && !clear_first)
                config_reset(fmt, options, var, use_defaults);
            // Lists may repeat, each line adding an entry. For other types the last line wins:
            // values 1 and then 2 leave 2, with one warning.
            if (var->type != CONFIG_TYPE_LINELIST && var->type != CONFIG_TYPE_LINELIST_S) {
                const size_t vi = (size_t)(var - fmt->vars);
                if (seen[vi]) {
                    log_warn(LD_CONFIG,
                             "Option '%s' used more than once; all but the last value will be "
                             "ignored.",
                             var->name);
                }
                seen[vi] = 1;
            }
            if (assign_value_to_var(options, var, p, msg) < 0)
                return -2;
        } else if (!clear_first) {
            // An empty value puts the option back to its default or cleared state. For a list only
            // a clearing line does that; a plain or appending line without a value is skipped with
            // a warning.
            if ((var->type == CONFIG_TYPE_LINELIST || var->type == CONFIG_TYPE_LINELIST_S) &&
                p->command != CONFIG_LINE_CLEAR) {
                log_warn(LD_CONFIG, "Linelist option '%s' has no value. Skipping.", p->key);
            } else {
                config_reset(fmt, options, var, use_defaults);
            }
        }
    }

    // Marks every non-empty list in the record, whether or not this assignment touched it.
    // LINELIST_S rows are passed over because the virtual row reaches the same list. The error
    // returns above leave before this step.
    for (const config_var_t *var = fmt->vars; var->name; ++var) {
        if (var->type != CONFIG_TYPE_LINELIST && var->type != CONFIG_TYPE_LINELIST_V)
            continue;
        config_line_t *lst = *(config_line_t **)STRUCT_VAR_P(options, var->var_offset);
        if (lst)
            lst->fragile = 1;
    }
    return 0;
}

int config_assign(const config_format_t *fmt, void *options, config_line_t *list, int use_defaults,
                  int clear_first, char **msg)
{
    return assign_lines(fmt, options, list, use_defaults, clear_first, 1, msg);
}

// Returns new lines that the caller frees. Null can mean an unset string or time, an empty list,
// an unknown or obsolete name, or a LINELIST_S row, so it is not a sure sign of an error.
config_line_t *config_get_assigned_option(const config_format_t *fmt, const void *options,
                                          const char *key, int escape_val)
{
    CONFIG_CHECK(fmt, options);
    mox_assert(key);
    const config_var_t *var = config_find_option(fmt, key);
    if (!var) {
        log_warn(LD_CONFIG, "Unknown option '%s'.  Failing.", key);
        return nullptr;
    }
    const void *value = STRUCT_VAR_P(const_cast<void *>(options), var->var_offset);
    char *text = nullptr;
    switch (var->type) {
    case CONFIG_TYPE_STRING:
    case CONFIG_TYPE_FILENAME:
        if (!*(char *const *)value)
            return nullptr;
        text = mox_strdup(*(char *const *)value);
        break;
    case CONFIG_TYPE_ISOTIME: {
        const time_t t = *(const time_t *)value;
        // 0 is the cleared state of a time and reads as unset.
        if (!t)
            return nullptr;
        text = static_cast<char *>(mox_malloc(ISO_TIME_LEN + 1));
        format_iso_time(text, t);
        break;
    }
    case CONFIG_TYPE_PORT:
        // The marker is written as the word, so that assigning the text sets the same marker
        // again.
        if (*(const int *)value == CFG_AUTO_PORT) {
            text = mox_strdup("auto");
            break;
        }
        [[fallthrough]];
    case CONFIG_TYPE_INTERVAL:
    case CONFIG_TYPE_MSEC_INTERVAL:
    case CONFIG_TYPE_UINT:
    case CONFIG_TYPE_INT:
        // Intervals come out as bare numbers in their base unit, which the empty word in the unit
        // tables reads back unchanged: "2 hours" on a seconds option gives 7200.
        mox_asprintf(&text, "%d", *(const int *)value);
        break;
    case CONFIG_TYPE_MEMUNIT:
        mox_asprintf(&text, "%" PRIu64, *(const uint64_t *)value);
        break;
    case CONFIG_TYPE_DOUBLE:
        mox_asprintf(&text, "%f", *(const double *)value);
        break;
    case CONFIG_TYPE_AUTOBOOL:
        if (*(const int *)value == -1) {
            text = mox_strdup("auto");
            break;
        }
        [[fallthrough]];
    case CONFIG_TYPE_BOOL:
        text = mox_strdup(*(const int *)value ? "1" : "0");
        break;
    case CONFIG_TYPE_ROUTERSET:
        text = config_routerset_to_string(*(routerset_t *const *)value);
        break;
    case CONFIG_TYPE_CSV: {
        const smartlist_t *sl = *(smartlist_t *const *)value;
        // A null list and an empty one both give "", so config_is_same takes them as equal.
        text = sl ? smartlist_join_strings(sl, ",", 0, nullptr) : mox_strdup("");
        break;
    }
    case CONFIG_TYPE_CSV_INTERVAL: {
        const smartlist_t *sl = *(smartlist_t *const *)value;
        std::string s;
        for (int i = 0; sl && i < smartlist_len(sl); ++i) {
            if (i)
                s += ',';
            s += std::to_string(*smartlist_get_as<const int>(sl, i));
        }
        text = mox_strdup(s.c_str());
        break;
    }
    case CONFIG_TYPE_OBSOLETE:
        log_info(LD_CONFIG, "You asked me for the value of an obsolete config option '%s'.", key);
        return nullptr;
    // The shared list mixes entries of several rows and their order may matter, so it is given out
    // only whole, through the virtual row.
    case CONFIG_TYPE_LINELIST_S:
        log_warn(LD_CONFIG, "Can't return context-sensitive '%s' on its own", key);
        return nullptr;
    case CONFIG_TYPE_LINELIST:
    case CONFIG_TYPE_LINELIST_V: {
        config_line_t *result = config_lines_dup(*(config_line_t *const *)value);
        if (escape_val)
            escape_line_values(result);
        return result;
    }
    default:
        log_warn(LD_BUG, "Unknown type %d for known key '%s'", (int)var->type, key);
        return nullptr;
    }
    // Types that made a text end here with a single line. Its key is the row's full name even if
    // the caller asked with a prefix.
    auto *result = static_cast<config_line_t *>(mox_malloc_zero(sizeof(config_line_t)));
    result->key = mox_strdup(var->name);
    result->value = text;
    if (escape_val)
        escape_line_values(result);
    return result;
}

// Compares the text forms, so "1 hour" and "60 minutes" are the same. A null string gives no line
// and an empty string gives one, so those two differ.
int config_is_same(const config_format_t *fmt, const void *o1, const void *o2, const char *key)
{
    CONFIG_CHECK(fmt, o1);
    CONFIG_CHECK(fmt, o2);
    config_line_t *c1 = config_get_assigned_option(fmt, o1, key, 0);
    config_line_t *c2 = config_get_assigned_option(fmt, o2, key, 0);
    const int r = config_lines_eq(c1, c2);
    config_free_lines(c1);
    config_free_lines(c2);
    return r;
}

void *config_dup(const config_format_t *fmt, const void *old)
{
    CONFIG_CHECK(fmt, old);
    void *newopts = config_new(fmt);
    for (const config_var_t *var = fmt->vars; var->name; ++var) {
        // The lines of a group are copied once, through its virtual row: they carry the LINELIST_S
        // keys, and assigning them fills the shared list.
        if (var->type == CONFIG_TYPE_LINELIST_S || var->type == CONFIG_TYPE_OBSOLETE)
            continue;
        // Values are taken unescaped, because assign_lines stores them as they stand and quotes
        // would become part of the value.
        config_line_t *line = config_get_assigned_option(fmt, old, var->name, 0);
        if (!line)
            continue;
        char *msg = nullptr;
        /* The keys are row names already: no abbreviation may rewrite them. */
        if (assign_lines(fmt, newopts, line, 0, 0, 0, &msg) < 0) {
            // The text came from a valid record, so a refusal means that the writer and the parser
            // of some type disagree. That stops the program, as a copy with options missing would
            // be worse.
            log_err(LD_BUG,
                    "config_get_assigned_option() generated something we couldn't "
                    "config_assign(): %s",
                    msg);
            mox_free(msg);
            mox_assert(0);
        }
        config_free_lines(line);
    }
    return newopts;
}

char *config_dump(const config_format_t *fmt, const void *default_options, const void *options,
                  int minimal, int comment_defaults)
{
    CONFIG_CHECK(fmt, options);
    void *defaults_tmp = nullptr;
    if (!default_options) {
        defaults_tmp = config_new(fmt);
        config_init(fmt, defaults_tmp);
        // Validation may fill in or adjust members. The built-in defaults go through it as well,
        // so that they are compared in that same state.
        if (fmt->validate_fn) {
            char *msg = nullptr;
            if (fmt->validate_fn(nullptr, defaults_tmp, defaults_tmp, 1, &msg) < 0) {
                log_err(LD_BUG, "Failed to validate default config: %s", msg);
                mox_free(msg);
                mox_assert(0);
            }
            mox_free(msg);
        }
        default_options = defaults_tmp;
    }

    std::string out;
    for (const config_var_t *var = fmt->vars; var->name; ++var) {
        if (var->type == CONFIG_TYPE_LINELIST_S || var->type == CONFIG_TYPE_OBSOLETE)
            continue;
        /* Hidden options are for controllers, never written out. */
        if (!strcmpstart(var->name, "__"))
            continue;
        const int is_default = config_is_same(fmt, options, default_options, var->name);
        // Under minimal, default values are left out altogether, so comment_defaults has an effect
        // only in a full dump.
        if (minimal && is_default)
            continue;
        // The values come back already quoted where needed and are written as they are; quoting
        // them again would change them.
        config_line_t *line = config_get_assigned_option(fmt, options, var->name, 1);
        for (const config_line_t *l = line; l; l = l->next) {
            if (comment_defaults && is_default)
                out += "# ";
            out += l->key;
            out += ' ';
            out += l->value;
            out += '\n';
        }
        config_free_lines(line);
    }

    if (fmt->extra) {
        const config_line_t *extra = *(config_line_t *const *)STRUCT_VAR_P(
            const_cast<void *>(options), fmt->extra->var_offset);
        /* Kept lines are quoted where needed too, so that they read back as they were read. */
        for (const config_line_t *l = extra; l; l = l->next) {
            char *v = config_value_escape_if_needed(l->value);
            out += l->key;
            out += ' ';
            out += v;
            out += '\n';
            mox_free(v);
        }
    }

    // Null when the caller supplied the defaults, which config_free accepts; the caller's own
    // record is not freed.
    config_free(fmt, defaults_tmp);
    return mox_strdup(out.c_str());
}
