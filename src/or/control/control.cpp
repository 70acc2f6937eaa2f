#define CONTROL_PRIVATE
#include "or/control/control.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "common/compat.h"
#include "common/compat_libevent.h"
#include "common/files.h"
#include "common/procmon.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/or_options_st.h"
#include "or/control/control_auth.h"
#include "or/control/control_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/proto_control.h"
#include "or/control/control_cmd_circ.h"
#include "or/control/control_cmd_config.h"
#include "or/control/control_cmd_onion.h"
#include "or/control/control_getinfo.h"

/* ---- Module state ---- */

static char *owning_controller_process_spec = nullptr;
static mox_process_monitor_t *owning_controller_process_monitor = nullptr;
static control_signal_fn_t signal_fn_for_testing = nullptr;

/* The refusal sent to a controller of the obsolete binary protocol. */
static const char V0_REFUSAL_TEXT[] =
    "The v0 control protocol is not supported by Mox 0.1.2.17 and later; upgrade your "
    "controller.";
static_assert(sizeof(V0_REFUSAL_TEXT) - 1 == 92, "the v0 refusal carries 92 bytes of text");

void control_raise_signal(int sig)
{
    if (signal_fn_for_testing) {
        signal_fn_for_testing(sig);
        return;
    }
    activate_signal(sig);
}

void control_set_signal_fn_for_testing(control_signal_fn_t fn)
{
    signal_fn_for_testing = fn;
}

/* ---- Replies ---- */

void connection_write_str_to_buf(const char *s, control_connection_t *conn)
{
    connection_write_to_buf(s, strlen(s), TO_CONN(conn));
}

void connection_printf_to_buf(control_connection_t *conn, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *buf = nullptr;
    const int n = mox_vasprintf(&buf, format, ap);
    va_end(ap);
    if (n < 0 || !buf) {
        /* One lost reply line is better than a daemon stopped by a controller's request. */
        log_err(LD_BUG, "Unable to format string for controller.");
        mox_free(buf);
        return;
    }
    connection_write_to_buf(buf, (size_t)n, TO_CONN(conn));
    mox_free(buf);
}

size_t write_escaped_data(const char *data, size_t len, char **out)
{
    size_t n_lf = 0;
    for (size_t i = 0; i < len; ++i)
        n_lf += data[i] == '\n';
    /* Every LF may gain a CR and the dot after it a twin; then CR LF "." CR LF and a NUL. */
    const size_t cap = len + 2 * n_lf + 8 + 1;
    char *outp = static_cast<char *>(mox_malloc(cap));
    size_t o = 0;
    int at_line_start = 1;
    for (size_t i = 0; i < len; ++i) {
        const char ch = data[i];
        if (ch == '\n' && (i == 0 || data[i - 1] != '\r'))
            outp[o++] = '\r';
        if (ch == '.' && at_line_start)
            outp[o++] = '.';
        outp[o++] = ch;
        at_line_start = ch == '\n';
    }
    if (o < 2 || outp[o - 2] != '\r' || outp[o - 1] != '\n') {
        outp[o++] = '\r';
        outp[o++] = '\n';
    }
    memcpy(outp + o, ".\r\n", 4);
    o += 3;
    mox_assert(o < cap);
    *out = outp;
    return o;
}

size_t read_escaped_data(const char *data, size_t len, char **out)
{
    char *outp = static_cast<char *>(mox_malloc(len + 1));
    size_t o = 0;
    const char *cp = data;
    const char *end = data + len;
    while (cp < end) {
        if (*cp == '.')
            ++cp;
        const char *lf = static_cast<const char *>(memchr(cp, '\n', (size_t)(end - cp)));
        if (!lf) {
            memcpy(outp + o, cp, (size_t)(end - cp));
            o += (size_t)(end - cp);
            break;
        }
        size_t n = (size_t)(lf - cp);
        if (n && cp[n - 1] == '\r')
            --n;
        memcpy(outp + o, cp, n);
        o += n;
        outp[o++] = '\n';
        cp = lf + 1;
    }
    outp[o] = '\0';
    *out = outp;
    return o;
}

const char *decode_escaped_string(const char *start, size_t in_len_max, char **out, size_t *out_len)
{
    if (in_len_max == 0 || *start != '"')
        return nullptr;
    const char *end = start + in_len_max;
    const char *cp = start + 1;
    size_t n = 0;
    /* First pass: find the closing quote and the unescaped length. */
    while (1) {
        if (cp >= end)
            return nullptr;
        if (*cp == '\\') {
            if (cp + 1 >= end)
                return nullptr;
            cp += 2;
            ++n;
        } else if (*cp == '"') {
            break;
        } else {
            ++cp;
            ++n;
        }
    }
    char *outp = static_cast<char *>(mox_malloc(n + 1));
    size_t i = 0;
    for (const char *p = start + 1; p < cp; ++p) {
        if (*p == '\\')
            ++p;
        outp[i++] = *p;
    }
    outp[i] = '\0';
    *out = outp;
    *out_len = i;
    return cp + 1;
}

smartlist_t *getargs_helper(const char *command, control_connection_t *conn, const char *body,
                            uint32_t len, int min_args, int max_args)
{
    char *b = mox_strndup(body, len);
    smartlist_t *args = smartlist_new();
    smartlist_split_string(args, b, " ", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    /* Arguments may carry keys (ADD_ONION). */
    memwipe(b, 0, len);
    mox_free(b);
    const int n = smartlist_len(args);
    if (n >= min_args && (max_args < 0 || n <= max_args))
        return args;
    if (n < min_args)
        connection_printf_to_buf(conn, "512 Missing argument to %s\r\n", command);
    else
        connection_printf_to_buf(conn, "512 Too many arguments to %s\r\n", command);
    SMARTLIST_FOREACH(args, char *, a, mox_free_(a));
    smartlist_free(args);
    return nullptr;
}

/* ---- Files and the owning controller ---- */

char *control_ports_format(const smartlist_t *entries)
{
    smartlist_t *lines = smartlist_new();
    SMARTLIST_FOREACH_BEGIN(entries, const control_port_entry_t *, e)
    {
        char *line = nullptr;
        if (e->is_unix)
            mox_asprintf(&line, "UNIX_PORT=%s\n", e->address);
        else
            mox_asprintf(&line, "PORT=%s:%d\n", e->address, e->port);
        smartlist_add(lines, line);
    }
    SMARTLIST_FOREACH_END(e);
    char *joined = smartlist_join_strings(lines, "", 0, nullptr);
    SMARTLIST_FOREACH(lines, char *, l, mox_free_(l));
    smartlist_free(lines);
    return joined;
}

int control_ports_write_text_to_file(const char *fname, const char *text, int group_readable)
{
    if (write_bytes_to_file_mode(fname, text, strlen(text), 0,
                                 group_readable ? OPEN_MODE_GROUP_READ : OPEN_MODE_PRIVATE) < 0) {
        log_warn(LD_CONTROL, "Writing %s failed: %s", fname, strerror(errno));
        return -1;
    }
    return 0;
}

void control_ports_write_to_file(void)
{
    const or_options_t *options = get_options();
    if (!options->ControlPortWriteToFile)
        return;
    smartlist_t *entries = smartlist_new();
    smartlist_t *conns = get_connection_array();
    SMARTLIST_FOREACH_BEGIN(conns, connection_t *, conn)
    {
        if (conn->type != CONN_TYPE_CONTROL_LISTENER || conn->marked_for_close)
            continue;
        auto *e = static_cast<control_port_entry_t *>(mox_calloc(1, sizeof(control_port_entry_t)));
        e->is_unix = conn->socket_family == AF_UNIX;
        e->address = conn->address ? conn->address : "";
        e->port = conn->port;
        smartlist_add(entries, e);
    }
    SMARTLIST_FOREACH_END(conn);
    char *text = control_ports_format(entries);
    (void)control_ports_write_text_to_file(options->ControlPortWriteToFile, text,
                                           options->ControlPortFileGroupReadable);
    mox_free(text);
    SMARTLIST_FOREACH(entries, control_port_entry_t *, e, mox_free_(e));
    smartlist_free(entries);
}

void monitor_owning_controller_process(const char *process_spec)
{
    if (owning_controller_process_spec && process_spec &&
        !strcmp(owning_controller_process_spec, process_spec))
        return;
    mox_free(owning_controller_process_spec);
    mox_process_monitor_free(owning_controller_process_monitor);
    if (!process_spec)
        return;
    owning_controller_process_spec = mox_strdup(process_spec);
    /* Only a running process has an event loop to poll from; a one-shot command ends anyway. */
    if (get_options()->command != CMD_RUN_MOX)
        return;
    const char *msg = nullptr;
    owning_controller_process_monitor =
        mox_process_monitor_new(mox_libevent_get_base(), process_spec, LD_CONTROL,
                                owning_controller_procmon_cb, nullptr, &msg);
    if (!owning_controller_process_monitor) {
        log_err(LD_BUG,
                "Couldn't create process-termination monitor for owning controller: %s.  "
                "Exiting.",
                msg);
        /* The orderly clean-up, then exit code 0, as for a vanished controller. */
        control_raise_signal(15);
    }
}

void owning_controller_procmon_cb(void *unused)
{
    (void)unused;
    log_notice(LD_CONTROL, "Owning controller %s has %s -- exiting now.", "process", "vanished");
    control_raise_signal(15);
}

/* ---- Commands ---- */

static int handle_control_quit(control_connection_t *conn, uint32_t len, const char *body)
{
    (void)len;
    (void)body;
    connection_write_str_to_buf("250 closing connection\r\n", conn);
    connection_mark_and_flush(TO_CONN(conn));
    return 0;
}

static int handle_control_takeownership(control_connection_t *conn, uint32_t len,
                                        const char *body)
{
    (void)len;
    (void)body;
    conn->is_owning_control_connection = 1;
    log_info(LD_CONTROL, "Control connection %d has taken ownership of this Mox instance.",
             (int)TO_CONN(conn)->s);
    connection_write_str_to_buf("250 OK\r\n", conn);
    return 0;
}

/* The command may run before the connection has authenticated. */
#define CONTROL_CMD_BEFORE_AUTH 1u

struct control_cmd_def_t {
    const char *keyword; /* data commands carry their leading "+" */
    control_cmd_handler_fn handler;
    unsigned flags;
};

static const control_cmd_def_t control_commands[] = {
    {"QUIT", handle_control_quit, CONTROL_CMD_BEFORE_AUTH},
    {"SETCONF", handle_control_setconf, 0},
    {"RESETCONF", handle_control_resetconf, 0},
    {"GETCONF", handle_control_getconf, 0},
    {"+LOADCONF", handle_control_loadconf, 0},
    {"SETEVENTS", handle_control_setevents, 0},
    {"AUTHENTICATE", handle_control_authenticate, CONTROL_CMD_BEFORE_AUTH},
    {"SAVECONF", handle_control_saveconf, 0},
    {"SIGNAL", handle_control_signal, 0},
    {"TAKEOWNERSHIP", handle_control_takeownership, 0},
    {"MAPADDRESS", handle_control_mapaddress, 0},
    {"GETINFO", handle_control_getinfo, 0},
    {"EXTENDCIRCUIT", handle_control_extendcircuit, 0},
    {"SETCIRCUITPURPOSE", handle_control_setcircuitpurpose, 0},
    {"SETROUTERPURPOSE", handle_control_setrouterpurpose, 0},
    {"ATTACHSTREAM", handle_control_attachstream, 0},
    {"+POSTDESCRIPTOR", handle_control_postdescriptor, 0},
    {"REDIRECTSTREAM", handle_control_redirectstream, 0},
    {"CLOSESTREAM", handle_control_closestream, 0},
    {"CLOSECIRCUIT", handle_control_closecircuit, 0},
    {"USEFEATURE", handle_control_usefeature, 0},
    {"RESOLVE", handle_control_resolve, 0},
    {"PROTOCOLINFO", handle_control_protocolinfo, CONTROL_CMD_BEFORE_AUTH},
    {"AUTHCHALLENGE", handle_control_authchallenge, CONTROL_CMD_BEFORE_AUTH},
    {"DROPGUARDS", handle_control_dropguards, 0},
    {"HSFETCH", handle_control_hsfetch, 0},
    {"+HSPOST", handle_control_hspost, 0},
    {"ADD_ONION", handle_control_add_onion, 0},
    {"DEL_ONION", handle_control_del_onion, 0},
};
static_assert(sizeof(control_commands) / sizeof(control_commands[0]) == 29,
              "every command of the protocol has a row");

static const control_cmd_def_t *control_cmd_lookup(const char *keyword)
{
    for (const auto &def : control_commands) {
        if (!strcasecmp(keyword, def.keyword))
            return &def;
    }
    return nullptr;
}

control_cmd_handler_fn control_cmd_lookup_handler(const char *keyword)
{
    const control_cmd_def_t *def = control_cmd_lookup(keyword);
    return def ? def->handler : nullptr;
}

/* Whether an unauthenticated connection may run def: the authentication commands, each
 * challenge at most once, and no PROTOCOLINFO once a challenge is pending. */
static int allowed_before_auth(const control_connection_t *conn, const control_cmd_def_t *def)
{
    if (!def || !(def->flags & CONTROL_CMD_BEFORE_AUTH))
        return 0;
    if (def->handler == handle_control_protocolinfo)
        return !conn->have_sent_protocolinfo && !conn->safecookie_client_hash;
    if (def->handler == handle_control_authchallenge)
        return !conn->safecookie_client_hash;
    return 1;
}

/* Runs the assembled command in incoming_cmd[0..incoming_cmd_cur_len). 0 or -1. */
static int control_dispatch_command(control_connection_t *conn)
{
    char *cmd = conn->incoming_cmd;
    const uint32_t cmd_len = conn->incoming_cmd_cur_len;
    uint32_t kw_len = 0;
    while (kw_len < cmd_len && !MOX_ISSPACE(cmd[kw_len]))
        ++kw_len;
    uint32_t body_off = kw_len;
    if (kw_len < cmd_len) {
        cmd[kw_len] = '\0';
        ++body_off;
    }
    while (body_off < cmd_len && MOX_ISSPACE(cmd[body_off]))
        ++body_off;

    connection_t *c = TO_CONN(conn);
    if (c->marked_for_close)
        return 0;
    const control_cmd_def_t *def = control_cmd_lookup(cmd);
    if (c->state == CONTROL_CONN_STATE_NEEDAUTH && !allowed_before_auth(conn, def)) {
        connection_write_str_to_buf("514 Authentication required.\r\n", conn);
        connection_mark_for_close(c);
        return 0;
    }
    if (!def) {
        connection_printf_to_buf(conn, "510 Unrecognized command \"%s\"\r\n", cmd);
        return 0;
    }
    return def->handler(conn, cmd_len - body_off, cmd + body_off);
}

static void send_v0_refusal(control_connection_t *conn)
{
    char buf[6 + sizeof(V0_REFUSAL_TEXT)];
    static_assert(sizeof(buf) == 99, "the v0 refusal is 99 bytes");
    set_uint16(buf, htons((uint16_t)(sizeof(buf) - 4)));
    set_uint16(buf + 2, htons(0));
    set_uint16(buf + 4, htons(1));
    memcpy(buf + 6, V0_REFUSAL_TEXT, sizeof(V0_REFUSAL_TEXT));
    connection_write_to_buf(buf, sizeof(buf), TO_CONN(conn));
}

/* The most bytes one command of this connection may need: before authentication only what
 * the authentication commands can use. */
static size_t control_command_limit(const control_connection_t *conn)
{
    return TO_CONN(conn)->state == CONTROL_CONN_STATE_NEEDAUTH ? MAX_UNAUTHENTICATED_COMMAND_LEN
                                                                : MAX_COMMAND_LINE_LENGTH;
}

/* A command past its limit: the reply, then no more input. What is buffered would only be
 * ignored, so it is dropped rather than assembled. */
static void control_refuse_long_command(control_connection_t *conn)
{
    connection_t *c = TO_CONN(conn);
    connection_write_str_to_buf("500 Line too long.\r\n", conn);
    if (c->read_event || c->linked)
        connection_stop_reading(c);
    connection_mark_and_flush(c);
    buf_clear(c->inbuf);
    memwipe(conn->incoming_cmd, 0, conn->incoming_cmd_cur_len);
    conn->incoming_cmd_cur_len = 0;
}

/* What the connections still waiting for authentication hold for their commands, kept up to
 * date as each of them reads, since counting it afresh would cost a pass over every
 * connection for each read. */
static size_t unauthenticated_input_total = 0;

size_t control_unauthenticated_input_total(void)
{
    return unauthenticated_input_total;
}

/* Makes holding conn's share of unauthenticated_input_total. */
static void control_set_unauthenticated_share(control_connection_t *conn, size_t holding)
{
    if (MOX_BUG(unauthenticated_input_total < conn->unauthenticated_input_counted))
        unauthenticated_input_total = conn->unauthenticated_input_counted;
    unauthenticated_input_total =
        unauthenticated_input_total - conn->unauthenticated_input_counted + holding;
    conn->unauthenticated_input_counted = holding;
}

/* Takes conn's share afresh: its buffers while it waits for authentication, nothing once it
 * has authenticated or is closing. */
static void control_recount_unauthenticated_input(control_connection_t *conn)
{
    const connection_t *c = TO_CONN(conn);
    size_t holding = 0;
    if (c->state == CONTROL_CONN_STATE_NEEDAUTH && !c->marked_for_close)
        holding = conn->incoming_cmd_len + (c->inbuf ? buf_allocation(c->inbuf) : 0);
    control_set_unauthenticated_share(conn, holding);
}

/* Whether an unfinished line may wait for its end: it must be able to fit, and before
 * authentication the waiting connections together must stay within their share. Every
 * command that waits for input passes here, a data command between its lines too. */
static int control_unfinished_line_may_wait(control_connection_t *conn)
{
    const connection_t *c = TO_CONN(conn);
    if ((size_t)conn->incoming_cmd_cur_len + buf_datalen(c->inbuf) + 2 >
        control_command_limit(conn))
        return 0;
    if (c->state != CONTROL_CONN_STATE_NEEDAUTH)
        return 1;
    control_recount_unauthenticated_input(conn);
    const size_t total = unauthenticated_input_total;
    if (total <= MAX_UNAUTHENTICATED_INPUT_TOTAL)
        return 1;
    static ratelim_t unauth_ratelim = RATELIM_INIT(60);
    log_fn_ratelim(&unauth_ratelim, LOG_NOTICE, LD_CONTROL,
                   "Control connections waiting for authentication hold %zu bytes of unfinished "
                   "commands; refusing a longer line from one of them.",
                   total);
    return 0;
}

/* Grows incoming_cmd to hold need bytes after what it has collected, doubling, but never past
 * what the longest allowed command can use. */
static void control_grow_incoming_cmd(control_connection_t *conn, size_t need)
{
    const size_t want = (size_t)conn->incoming_cmd_cur_len + need;
    const size_t limit = control_command_limit(conn);
    size_t len = conn->incoming_cmd_len;
    while (len < want)
        len *= 2;
    if (len > limit + 1 && want <= limit + 1)
        len = limit + 1;
    conn->incoming_cmd = static_cast<char *>(mox_realloc(conn->incoming_cmd, len));
    conn->incoming_cmd_len = (uint32_t)len;
}

/* Reads the next line of the command being assembled. 1 when a line was added, 0 when none is
 * complete yet, -1 when the command became too long (refused already). */
static int control_read_line(control_connection_t *conn, size_t *line_len_out)
{
    connection_t *c = TO_CONN(conn);
    const int lf = buf_find_offset_of_char(c->inbuf, '\n');
    if (lf < 0) {
        /* What is buffered belongs to one line; once it cannot fit, waiting for its end would
         * only let an unauthenticated peer fill our memory. */
        if (!control_unfinished_line_may_wait(conn)) {
            control_refuse_long_command(conn);
            return -1;
        }
        return 0;
    }
    /* The line, its line feed and a NUL. */
    if ((size_t)conn->incoming_cmd_cur_len + (size_t)lf + 2 > control_command_limit(conn)) {
        control_refuse_long_command(conn);
        return -1;
    }
    for (;;) {
        size_t room = conn->incoming_cmd_len - conn->incoming_cmd_cur_len;
        const int r = connection_fetch_from_buf_line(
            c, conn->incoming_cmd + conn->incoming_cmd_cur_len, &room);
        if (r == 1) {
            *line_len_out = room;
            return 1;
        }
        if (r == 0)
            return 0;
        control_grow_incoming_cmd(conn, room);
    }
}

/* Whether the line of line_len bytes just collected ends a data command. */
static int is_data_terminator(const char *line, size_t line_len)
{
    return (line_len == 3 && !memcmp(line, ".\r\n", 3)) ||
           (line_len == 2 && !memcmp(line, ".\n", 2));
}

/* Assembles and runs the commands in conn's input buffer; connection_control_process_inbuf's
 * result. */
static int control_process_commands(control_connection_t *conn)
{
    connection_t *c = TO_CONN(conn);
    if (c->marked_for_close)
        return 0;
    if (!conn->incoming_cmd) {
        conn->incoming_cmd_len = CONTROL_INCOMING_CMD_INITIAL_LEN;
        conn->incoming_cmd = static_cast<char *>(mox_malloc(conn->incoming_cmd_len));
        conn->incoming_cmd_cur_len = 0;
    }
    if (c->state == CONTROL_CONN_STATE_NEEDAUTH && peek_buf_has_control0_command(c->inbuf)) {
        send_v0_refusal(conn);
        connection_mark_and_flush(c);
        return 0;
    }
    for (;;) {
        size_t line_len = 0;
        const int first_line = conn->incoming_cmd_cur_len == 0;
        const int r = control_read_line(conn, &line_len);
        if (r <= 0)
            return 0;
        char *line = conn->incoming_cmd + conn->incoming_cmd_cur_len;
        conn->incoming_cmd_cur_len += (uint32_t)line_len;
        if (!(first_line && conn->incoming_cmd[0] != '+')) {
            if (first_line || !is_data_terminator(line, line_len))
                continue;
            /* The "." line is not part of the body. */
            conn->incoming_cmd_cur_len -= (uint32_t)line_len;
            *line = '\0';
        }
        const int handled = control_dispatch_command(conn);
        /* The command may have carried a password or a cookie. */
        memwipe(conn->incoming_cmd, 0, conn->incoming_cmd_cur_len);
        conn->incoming_cmd_cur_len = 0;
        if (handled < 0)
            return -1;
        if (c->marked_for_close)
            return 0;
    }
}

int connection_control_process_inbuf(control_connection_t *conn)
{
    const int r = control_process_commands(conn);
    control_recount_unauthenticated_input(conn);
    return r;
}

/* ---- Connection callbacks ---- */

int connection_control_finished_flushing(control_connection_t *conn)
{
    (void)conn;
    return 0;
}

int connection_control_reached_eof(control_connection_t *conn)
{
    log_info(LD_CONTROL, "Control connection reached EOF. Closing.");
    connection_mark_for_close(TO_CONN(conn));
    return 0;
}

void connection_control_closed(control_connection_t *conn)
{
    control_set_unauthenticated_share(conn, 0);
    conn->event_mask = 0;
    control_update_global_event_mask();
    control_onion_connection_closed(conn);
    if (conn->is_owning_control_connection) {
        log_notice(LD_CONTROL, "Owning controller %s has %s -- exiting now.", "connection",
                   "closed");
        control_raise_signal(15);
    }
}

void control_free_all(void)
{
    /* The connections are freed without their close callbacks. */
    unauthenticated_input_total = 0;
    control_auth_free_all();
    monitor_owning_controller_process(nullptr);
    control_events_free_all();
    control_onion_free_all();
}
