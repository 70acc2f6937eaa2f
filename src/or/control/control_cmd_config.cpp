/*
 * Answers a controller's requests to read, change, reload and save the options, to choose events
 * and to raise signals. SETCONF and RESETCONF share one path: the body becomes configuration text,
 * the text becomes config lines, and a trial assignment accepts or refuses them. Commands that
 * load or set options take a snapshot of the watched ones first and log the differences once the
 * change is accepted. Word-based commands split the body, check the words and reply before freeing
 * the list, since error replies quote words from it. The define makes the header declare
 * control_setconf_body_to_text.
 */
#define CONTROL_CMD_CONFIG_PRIVATE
#include "or/control/control_cmd_config.h"

#include <cstdarg>
#include <cstring>
#include <strings.h>

#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/config_load.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/control/control.h"
#include "or/control/control_connection_st.h"
#include "or/control/control_events.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"

/* The body's words between spaces, empty ones dropped and the line end trimmed. Caller frees
 * the list and its strings. */
static smartlist_t *split_body_words(uint32_t len, const char *body)
{
    char *copy = mox_strndup(body, len);
    smartlist_t *words = smartlist_new();
    // The space is the only separator; trimming then takes the line end off the last word. " BW
    // CIRC\r\n" gives "BW" and "CIRC".
    smartlist_split_string(words, copy, " ", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    mox_free(copy);
    return words;
}

// For lists that own their strings. A list of borrowed pointers, such as unrecognized in GETCONF,
// is released with smartlist_free alone.
static void free_words(smartlist_t *words)
{
    SMARTLIST_FOREACH(words, char *, w, mox_free_(w));
    smartlist_free(words);
}

/* ---- Options whose change is worth a notice ---- */

/* Options that name a file or folder, or a program to run: a controller that changes them
 * changes what this process reads, writes or starts, so the operator hears of it. */
static const char *const watched_options[] = {
    "AccelDir",          "ClientTransportPlugin", "ControlPortWriteToFile", "CookieAuthFile",
    "DataDirectory",     "DirPortFrontPage",      "ExtORPortCookieAuthFile", "GeoIPFile",
    "GeoIPv6File",       "GuardfractionFile",     "Log",                     "PidFile",
    "PortForwardingHelper", "ServerDNSResolvConfFile", "ServerTransportPlugin",
    "V3BandwidthsFile",
};

/* The option's value lines joined by LF, or null when unset. Caller frees. */
static char *watched_value(const or_options_t *options, const char *name)
{
    config_line_t *lines = option_get_assignment(options, name);
    if (!lines)
        return nullptr;
    smartlist_t *values = smartlist_new();
    // An option given several times has one line for each, so values "a" and "b" become "a\nb",
    // and a change in their number or order counts as a change of the option.
    for (const config_line_t *l = lines; l; l = l->next)
        smartlist_add(values, l->value);
    // values only borrows the strings inside lines, so the join has to come before
    // config_free_lines.
    char *joined = smartlist_join_strings(values, "\n", 0, nullptr);
    smartlist_free(values);
    config_free_lines(lines);
    return joined;
}

/* The current values of the watched options, in table order. Caller frees with
 * free_watched. */
static smartlist_t *snapshot_watched(void)
{
    smartlist_t *out = smartlist_new();
    // An unset option is stored as null rather than left out. That keeps each position in the list
    // matched to the same position in watched_options, which note_watched_changes depends on.
    for (const char *name : watched_options)
        smartlist_add(out, watched_value(get_options(), name));
    return out;
}

static void free_watched(smartlist_t *values)
{
    SMARTLIST_FOREACH(values, char *, v, mox_free(v));
    smartlist_free(values);
}

/* Logs at notice every watched option whose value differs from the snapshot. */
static void note_watched_changes(const smartlist_t *before)
{
    int idx = 0;
    // Runs after the new options are in force: the new value comes from get_options(), the old one
    // from the snapshot at the same position.
    for (const char *name : watched_options) {
        const char *old_value = static_cast<const char *>(smartlist_get(before, idx++));
        char *new_value = watched_value(get_options(), name);
        // Null stands for unset: two nulls are equal, null against a string is a change, and two
        // strings are compared exactly, case included.
        const int same = (!old_value && !new_value) ||
                         (old_value && new_value && !strcmp(old_value, new_value));
        if (!same)
            log_notice(LD_CONTROL, "Controller changed %s to %s.", name,
                       new_value ? escaped(new_value) : "no value");
        mox_free(new_value);
    }
}

/* ---- SETCONF and RESETCONF ---- */

int control_setconf_body_to_text(const char *body, size_t len, char **text_out)
{
    *text_out = nullptr;
    const char *p = body, *end = body + len;
    smartlist_t *entries = smartlist_new();
    int r = 0;
    // Each pass consumes at least one character, be it a key character, the '=' or white space, so
    // the loop ends. The body ORPort=9001 Nickname="a b" Log gives three entries: ORPort 9001,
    // then Nickname "a b" with its quotes, then Log.
    while (p < end && *p) {
        const char *key = p;
        while (p < end && *p && !MOX_ISSPACE(*p) && *p != '=')
            ++p;
        const size_t key_len = (size_t)(p - key);
        char *entry = nullptr;
        if (p < end && *p == '=') {
            ++p;
            const char *value = p;
            if (p < end && *p == '"') {
                /* The quotes stay: the configuration parser unquotes the value. */
                const char *q = p + 1;
                // A backslash protects the character after it, so \" does not end the value. A
                // backslash as the very last character runs q to end and counts as a missing
                // quote.
                while (q < end && *q != '"') {
                    if (*q == '\\' && ++q == end)
                        break;
                    ++q;
                }
                // No closing quote was met. entry is not allocated yet, so leaving here leaks
                // nothing; the entries gathered so far are freed below.
                if (q >= end) {
                    r = -1;
                    break;
                }
                p = q + 1;
            } else {
                while (p < end && *p && !MOX_ISSPACE(*p))
                    ++p;
            }
            // Key and value are slices of body without their own terminators, so the precision
            // bounds each one: for ORPort=9001 the lengths are 6 and 4. ORPort= alone has a value
            // length of 0.
            mox_asprintf(&entry, "%.*s %.*s", (int)key_len, key, (int)(p - value), value);
        } else {
            entry = mox_strndup(key, key_len);
        }
        smartlist_add(entries, entry);
        while (p < end && MOX_ISSPACE(*p))
            ++p;
    }
    if (r == 0)
        *text_out = smartlist_join_strings(entries, "\n", 1, nullptr);
    free_words(entries);
    return r;
}

/* The status text of a refused trial assignment. */
static const char *setconf_status_text(int result)
{
    // +LOADCONF maps the same codes differently: a parse error is 513 here and 552 there.
    // SETOPT_ERR_SETTING has no case here and takes the default text.
    switch (result) {
    case SETOPT_ERR_TRANSITION:
        return "553 Transition not allowed";
    case SETOPT_ERR_PARSE:
        return "513 Unacceptable option value";
    case SETOPT_ERR_MISC:
        return "552 Unrecognized option";
    default:
        return "553 Unable to set option";
    }
}

// A body that can't be split or parsed is answered with 551 before the options are touched. Every
// path returns 0, so a refusal leaves the connection open.
int control_setconf_helper(control_connection_t *conn, uint32_t len, const char *body,
                           int use_defaults)
{
    char *text = nullptr;
    if (control_setconf_body_to_text(body, len, &text) < 0) {
        connection_write_str_to_buf("551 Couldn't parse string\r\n", conn);
        return 0;
    }
    config_line_t *lines = nullptr;
    const int parsed = config_get_lines(text, &lines, 0);
    mox_free(text);
    if (parsed < 0) {
        log_warn(LD_CONTROL, "Controller gave us config lines we can't parse.");
        connection_write_str_to_buf("551 Couldn't parse configuration\r\n", conn);
        return 0;
    }
    // Has to precede the trial assignment, because get_options() shows the new values once that
    // succeeds.
    smartlist_t *before = snapshot_watched();
    char *msg = nullptr;
    const int r = options_trial_assign(lines, use_defaults, 1, &msg);
    config_free_lines(lines);
    if (r != SETOPT_OK) {
        log_warn(LD_CONTROL, "Controller gave us config lines that didn't validate: %s",
                 msg ? msg : "");
        connection_printf_to_buf(conn, "%s: %s\r\n", setconf_status_text(r), msg ? msg : "");
    } else {
        note_watched_changes(before);
        connection_write_str_to_buf("250 OK\r\n", conn);
    }
    mox_free(msg);
    free_watched(before);
    return 0;
}

int handle_control_setconf(control_connection_t *conn, uint32_t len, const char *body)
{
    return control_setconf_helper(conn, len, body, 0);
}

int handle_control_resetconf(control_connection_t *conn, uint32_t len, const char *body)
{
    return control_setconf_helper(conn, len, body, 1);
}

/* ---- GETCONF ---- */

/* Appends the "250-" lines of one recognized key to answers. */
static void getconf_key_lines(const char *key, smartlist_t *answers)
{
    // The name is used without a null check, so the caller must have passed the key through
    // option_is_recognized first.
    const char *name = option_get_canonical_name(key);
    config_line_t *lines = option_get_assignment(get_options(), name);
    // An unset option is reported without an equals sign ("250-Name"), which tells it apart from
    // one set to an empty value ("250-Name=").
    if (!lines) {
        char *line = nullptr;
        mox_asprintf(&line, "250-%s\r\n", name);
        smartlist_add(answers, line);
        return;
    }
    for (const config_line_t *l = lines; l; l = l->next) {
        char *line = nullptr;
        mox_asprintf(&line, "250-%s=%s\r\n", l->key, l->value);
        smartlist_add(answers, line);
    }
    config_free_lines(lines);
}

int handle_control_getconf(control_connection_t *conn, uint32_t len, const char *body)
{
    smartlist_t *keys = split_body_words(len, body);
    smartlist_t *answers = smartlist_new();
    smartlist_t *unrecognized = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(keys, const char *, key)
    {
        if (option_is_recognized(key))
            getconf_key_lines(key, answers);
        else
            smartlist_add(unrecognized, (void *)key);
    }
    SMARTLIST_FOREACH_END(key);

    // One unknown key refuses the whole request: only the 552 lines are sent, and the values
    // already gathered are dropped.
    if (smartlist_len(unrecognized)) {
        const int last = smartlist_len(unrecognized) - 1;
        SMARTLIST_FOREACH_BEGIN(unrecognized, const char *, key)
        {
            // A dash after the code marks a line with more to follow and a space marks the last.
            // Of two unknown keys the first gets "552-" and the second "552 ".
            connection_printf_to_buf(conn, "552%cUnrecognized configuration key \"%s\"\r\n",
                         key_sl_idx == last ? ' ' : '-', key);
        }
        SMARTLIST_FOREACH_END(key);
    } else if (smartlist_len(answers)) {
        char *last = static_cast<char *>(smartlist_get(answers, smartlist_len(answers) - 1));
        // Index 3 is the dash of "250-"; turning it into a space ends the reply. "250-A=1" and
        // "250-B=2" go out as "250-A=1" and "250 B=2".
        last[3] = ' ';
        SMARTLIST_FOREACH(answers, const char *, line, connection_write_str_to_buf(line, conn));
    } else {
        connection_write_str_to_buf("250 OK\r\n", conn);
    }
    // answers owns its lines, while unrecognized points into keys and is freed without its
    // strings.
    free_words(answers);
    smartlist_free(unrecognized);
    free_words(keys);
    return 0;
}

/* ---- +LOADCONF and SAVECONF ---- */

int handle_control_loadconf(control_connection_t *conn, uint32_t len, const char *body)
{
    (void)len;
    char *msg = nullptr;
    // Taken before loading, and freed on both outcomes; the comparison is made only after success.
    smartlist_t *before = snapshot_watched();
    /* What the process was asked to do carries over from its own command line. */
    const or_options_t *options = get_options();
    const setopt_err_t r =
        options_init_from_string(nullptr, body, options->command, options->command_arg, &msg);
    if (r == SETOPT_OK) {
        note_watched_changes(before);
        connection_write_str_to_buf("250 OK\r\n", conn);
    } else {
        log_warn(LD_CONTROL, "Controller gave us config file that didn't validate: %s",
                 msg ? msg : "");
        const char *status;
        // SETOPT_ERR_MISC has no case of its own and ends in the 550 text.
        switch (r) {
        case SETOPT_ERR_SETTING:
            status = "553 Unable to set option";
            break;
        case SETOPT_ERR_TRANSITION:
            status = "553 Transition not allowed";
            break;
        case SETOPT_ERR_PARSE:
            status = "552 Invalid config file";
            break;
        default:
            status = "550 Unable to load config";
            break;
        }
        if (msg)
            connection_printf_to_buf(conn, "%s: %s\r\n", status, msg);
        else
            connection_printf_to_buf(conn, "%s\r\n", status);
    }
    mox_free(msg);
    free_watched(before);
    return 0;
}

int handle_control_saveconf(control_connection_t *conn, uint32_t len, const char *body)
{
    (void)len;
    (void)body;
    if (options_save_current() < 0)
        connection_write_str_to_buf("551 Unable to write configuration to disk.\r\n", conn);
    else
        connection_write_str_to_buf("250 OK\r\n", conn);
    return 0;
}

/* ---- SETEVENTS ---- */

/* The code of an event name (any case), or -1. */
static int event_code_by_name(const char *name)
{
    // The table ends at the entry whose event_name is null.
    for (const control_event_t *e = control_event_table; e->event_name; ++e)
        if (!strcasecmp(e->event_name, name))
            return e->event_code;
    return -1;
}

int handle_control_setevents(control_connection_t *conn, uint32_t len, const char *body)
{
    smartlist_t *words = split_body_words(len, body);
    event_mask_t mask = 0;
    const char *bad = nullptr;
    SMARTLIST_FOREACH_BEGIN(words, const char *, word)
    {
        // Accepted as a word but sets no bit in the mask.
        if (!strcasecmp(word, "EXTENDED"))
            continue;
        const int code = event_code_by_name(word);
        if (code < 0) {
            bad = word;
            break;
        }
        // The cast comes first so that the shift is done in the mask's own type. Code 3, for
        // example, sets the value 8.
        mask |= ((event_mask_t)1) << code;
    }
    SMARTLIST_FOREACH_END(word);
    if (bad) {
        connection_printf_to_buf(conn, "552 Unrecognized event \"%s\"\r\n", bad);
    } else {
        // The mask is replaced, not added to, and only when every word was recognized: one bad
        // name keeps the old choice, and an empty body stores 0, which selects no events. The
        // global mask is updated after the store so that it can take in the new value.
        conn->event_mask = mask;
        control_update_global_event_mask();
        connection_write_str_to_buf("250 OK\r\n", conn);
    }
    free_words(words);
    return 0;
}

/* ---- USEFEATURE ---- */

int handle_control_usefeature(control_connection_t *conn, uint32_t len, const char *body)
{
    smartlist_t *words = split_body_words(len, body);
    const char *bad = nullptr;
    SMARTLIST_FOREACH_BEGIN(words, const char *, word)
    {
        /* Both features are always in force: asking for them changes nothing. */
        if (strcasecmp(word, "VERBOSE_NAMES") && strcasecmp(word, "EXTENDED_EVENTS")) {
            bad = word;
            break;
        }
    }
    SMARTLIST_FOREACH_END(word);
    if (bad)
        connection_printf_to_buf(conn, "552 Unrecognized feature \"%s\"\r\n", bad);
    else
        connection_write_str_to_buf("250 OK\r\n", conn);
    free_words(words);
    return 0;
}

/* ---- SIGNAL ---- */

/* Internal signals by the names SIGNAL accepts, in the order they are tried. */
static const struct {
    // Several names may share one number: HALT, TERM and INT all give 15, while SHUTDOWN gives 2.
    // handle_control_signal tests these two numbers directly, so a renumbering has to reach it
    // too.
    const char *name;
    int sig;
} signal_table[] = {
    {"RELOAD", 1},      {"HUP", 1},    {"SHUTDOWN", 2}, {"DUMP", 10},
    {"USR1", 10},       {"DEBUG", 12}, {"USR2", 12},    {"HALT", 15},
    {"TERM", 15},       {"INT", 15},   {"NEWNYM", 129}, {"CLEARDNSCACHE", 130},
    {"HEARTBEAT", 131},
};

char *control_signal_names(void)
{
    smartlist_t *names = smartlist_new();
    // The list borrows the table's names, so only the list itself is freed after the join.
    for (const auto &row : signal_table)
        smartlist_add(names, const_cast<char *>(row.name));
    char *joined = smartlist_join_strings(names, " ", 0, nullptr);
    smartlist_free(names);
    return joined;
}

int control_signal_by_name(const char *name)
{
    for (const auto &row : signal_table)
        if (!strcasecmp(row.name, name))
            return row.sig;
    return -1;
}

int handle_control_signal(control_connection_t *conn, uint32_t len, const char *body)
{
    size_t n = 0;
    // Only the first word counts; anything after white space is ignored. An empty body gives an
    // empty name, which no row matches, and so a 552 reply.
    while (n < len && body[n] && !MOX_ISSPACE(body[n]))
        ++n;
    char *name = mox_strndup(body, n);
    const int sig = control_signal_by_name(name);
    if (sig < 0) {
        connection_printf_to_buf(conn, "552 Unrecognized signal code \"%s\"\r\n", name);
        mox_free(name);
        return 0;
    }
    mox_free(name);
    connection_write_str_to_buf("250 OK\r\n", conn);
    if (sig == 15 || sig == 2) {
        /* The signal may end the process before the event loop writes again. */
        connection_t *c = TO_CONN(conn);
        if (!c->marked_for_close && connection_flush(c) < 0)
            log_info(LD_CONTROL, "Couldn't flush the reply on control connection (%d).", (int)c->s);
    }
    // Raised last, once the reply is queued or flushed, and conn is not used afterwards.
    control_raise_signal(sig);
    return 0;
}
