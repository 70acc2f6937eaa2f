#define CONTROL_PRIVATE
#include "or/control/control.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/binascii.h"
#include "common/compat.h"
#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_s2k.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/procmon.h"
#include "common/smartlist.h"
#include "or/config/config.h"
#include "or/config/config_files.h"
#include "or/config/confparse.h"
#include "or/config/hashed_password.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/hibernate.h"
#include "or/link/connection_or.h"
#include "or/stream/reasons.h"
#include "or/circuit/circuit_st.h"
#include "or/config/or_options_st.h"
#include "or/control/control_cmd_config.h"
#include "or/control/control_connection_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/stream/entry_connection_st.h"

/* Raises an internal signal; the main loop's signal code handles it. */
void activate_signal(int signal_num);

/* ---- Module state ---- */

static uint8_t authentication_cookie[AUTHENTICATION_COOKIE_LEN];
static int authentication_cookie_is_set = 0;
static char *owning_controller_process_spec = nullptr;
static control_signal_fn_t signal_fn_for_testing = nullptr;

/* The refusal sent to a controller of the obsolete binary protocol. */
static const char V0_REFUSAL_TEXT[] =
    "The v0 control protocol is not supported by Mox 0.1.2.17 and later; upgrade your "
    "controller.";
static_assert(sizeof(V0_REFUSAL_TEXT) - 1 == 92, "the v0 refusal carries 92 bytes of text");

static void raise_signal(int sig)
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

/* ---- Sessions ---- */

control_session_t *control_session_new(int sock)
{
    auto *s = static_cast<control_session_t *>(mox_calloc(1, sizeof(control_session_t)));
    s->state = CONTROL_CONN_STATE_NEEDAUTH;
    s->sock = sock;
    return s;
}

void control_session_free_(control_session_t *s)
{
    if (!s)
        return;
    if (s->incoming_cmd)
        memwipe(s->incoming_cmd, 0, s->incoming_cmd_len);
    mox_free(s->incoming_cmd);
    mox_free(s->outbuf);
    mox_free_(s);
}

static void session_write(control_session_t *s, const char *data, size_t len)
{
    if (s->outbuf_cap - s->outbuf_len < len + 1) {
        size_t cap = s->outbuf_cap ? s->outbuf_cap : 256;
        while (cap - s->outbuf_len < len + 1)
            cap *= 2;
        s->outbuf = static_cast<char *>(mox_realloc(s->outbuf, cap));
        s->outbuf_cap = cap;
    }
    memcpy(s->outbuf + s->outbuf_len, data, len);
    s->outbuf_len += len;
    s->outbuf[s->outbuf_len] = '\0';
}

static void session_write_str(control_session_t *s, const char *str)
{
    session_write(s, str, strlen(str));
}

static void session_printf(control_session_t *s, const char *format, ...) MOX_CHECK_PRINTF(2, 3);
static void session_printf(control_session_t *s, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *buf = nullptr;
    va_list ap2;
    va_copy(ap2, ap);
    int n = vsnprintf(nullptr, 0, format, ap2);
    va_end(ap2);
    if (n < 0) {
        va_end(ap);
        log_err(LD_BUG, "Unable to format string for controller.");
        mox_assert(0);
    }
    buf = static_cast<char *>(mox_malloc((size_t)n + 1));
    vsnprintf(buf, (size_t)n + 1, format, ap);
    va_end(ap);
    session_write(s, buf, (size_t)n);
    mox_free(buf);
}

char *control_session_take_output(control_session_t *s, size_t *len_out)
{
    *len_out = s->outbuf_len;
    if (!s->outbuf_len)
        return nullptr;
    char *out = s->outbuf;
    s->outbuf = nullptr;
    s->outbuf_len = s->outbuf_cap = 0;
    return out;
}

static void session_mark_for_close(control_session_t *s, int after_flush)
{
    s->marked_for_close = 1;
    if (after_flush)
        s->hold_open_until_flushed = 1;
}

/* ---- Quoted strings and secrets ---- */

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

void control_secret_to_key_rfc2440(char *key_out, const char *secret, size_t secret_len,
                                   const char *s2k_specifier)
{
    secret_to_key_rfc2440(key_out, DIGEST_LEN, secret, secret_len, s2k_specifier);
}

static void free_password_list(smartlist_t *sl)
{
    if (!sl)
        return;
    SMARTLIST_FOREACH(sl, char *, p, {
        memwipe(p, 0, HASHED_PASSWORD_LEN);
        mox_free_(p);
    });
    smartlist_free(sl);
}

/* ---- Files ---- */

char *get_controller_cookie_file_name(void)
{
    const or_options_t *options = get_options();
    if (options->CookieAuthFile && options->CookieAuthFile[0])
        return mox_strdup(options->CookieAuthFile);
    return options_get_datadir_fname(options, "control_auth_cookie");
}

int init_control_cookie_authentication(int enabled)
{
    if (!enabled) {
        authentication_cookie_is_set = 0;
        return 0;
    }
    if (authentication_cookie_is_set)
        return 0;
    char *fname = get_controller_cookie_file_name();
    uint8_t cookie[AUTHENTICATION_COOKIE_LEN];
    crypto_rand(cookie, sizeof(cookie));
    int mode =
        get_options()->CookieAuthFileGroupReadable ? OPEN_MODE_GROUP_READ : OPEN_MODE_PRIVATE;
    if (write_bytes_to_file_mode(fname, reinterpret_cast<const char *>(cookie), sizeof(cookie), 1,
                                 mode) < 0) {
        log_warn(LD_FS, "Error writing auth cookie to %s.", escaped(fname));
        memwipe(cookie, 0, sizeof(cookie));
        mox_free(fname);
        return -1;
    }
    memcpy(authentication_cookie, cookie, sizeof(cookie));
    memwipe(cookie, 0, sizeof(cookie));
    authentication_cookie_is_set = 1;
    mox_free(fname);
    return 0;
}

const uint8_t *control_get_cookie_for_testing(void)
{
    return authentication_cookie_is_set ? authentication_cookie : nullptr;
}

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

static mox_process_monitor_t *owning_controller_process_monitor = nullptr;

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
        owning_controller_procmon_cb(nullptr);
    }
}

void owning_controller_procmon_cb(void *unused)
{
    (void)unused;
    log_notice(LD_CONTROL, "Owning controller %s has %s -- exiting now.", "process", "vanished");
    raise_signal(15);
}

/* ---- Commands ---- */

static int handle_signal(control_session_t *s, const char *body, size_t len)
{
    size_t n = 0;
    while (n < len && !MOX_ISSPACE(body[n]))
        ++n;
    char *name = mox_strndup(body, n);
    const int sig = control_signal_by_name(name);
    if (sig < 0) {
        session_printf(s, "552 Unrecognized signal code \"%s\"\r\n", name);
        mox_free(name);
        return 0;
    }
    mox_free(name);
    session_write_str(s, "250 OK\r\n");
    if (sig == 15 || sig == 2)
        s->flush_now = 1;
    raise_signal(sig);
    return 0;
}

static int handle_protocolinfo(control_session_t *s, const char *body, size_t len)
{
    const or_options_t *options = get_options();
    s->have_sent_protocolinfo = 1;
    char *b = mox_strndup(body, len);
    smartlist_t *args = smartlist_new();
    smartlist_split_string(args, b, " ", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    mox_free(b);
    const char *bad = nullptr;
    SMARTLIST_FOREACH_BEGIN(args, const char *, arg)
    {
        int ok = 0;
        (void)mox_parse_long(arg, 10, 0, INT_MAX, &ok, nullptr);
        if (!ok) {
            bad = arg;
            break;
        }
    }
    SMARTLIST_FOREACH_END(arg);
    if (bad) {
        session_printf(s, "513 No such version %s\r\n", escaped(bad));
        if (s->state == CONTROL_CONN_STATE_NEEDAUTH)
            session_mark_for_close(s, 0);
    } else {
        int cookies = options->CookieAuthentication;
        int passwords = options->HashedControlPassword || options->HashedControlSessionPassword;
        smartlist_t *methods = smartlist_new();
        /* interim: SAFECOOKIE is not offered until AUTHCHALLENGE exists. */
        if (cookies)
            smartlist_add(methods, (void *)"COOKIE");
        if (passwords)
            smartlist_add(methods, (void *)"HASHEDPASSWORD");
        if (!cookies && !passwords)
            smartlist_add(methods, (void *)"NULL");
        char *methods_str = smartlist_join_strings(methods, ",", 0, nullptr);
        smartlist_free(methods);
        char *esc_cfile = nullptr;
        if (cookies) {
            char *cfile = get_controller_cookie_file_name();
            char *abs_cfile = make_path_absolute(cfile);
            esc_cfile = esc_for_log(abs_cfile);
            mox_free(abs_cfile);
            mox_free(cfile);
        }
        session_printf(s,
                       "250-PROTOCOLINFO 1\r\n"
                       "250-AUTH METHODS=%s%s%s\r\n"
                       "250-VERSION Mox=%s\r\n"
                       "250 OK\r\n",
                       methods_str, cookies ? " COOKIEFILE=" : "", cookies ? esc_cfile : "",
                       escaped(get_version()));
        mox_free(methods_str);
        mox_free(esc_cfile);
    }
    SMARTLIST_FOREACH(args, char *, a, mox_free_(a));
    smartlist_free(args);
    return 0;
}

/* Whether the credential matches one of the decoded hashed passwords. */
static int password_matches(const smartlist_t *hashes, const char *password, size_t len)
{
    int found = 0;
    SMARTLIST_FOREACH_BEGIN(hashes, const char *, h)
    {
        char received[DIGEST_LEN];
        control_secret_to_key_rfc2440(received, password, len, h);
        if (mox_memeq(h + S2K_RFC2440_SPECIFIER_LEN, received, DIGEST_LEN))
            found = 1;
        memwipe(received, 0, sizeof(received));
    }
    SMARTLIST_FOREACH_END(h);
    return found;
}

static int handle_authenticate(control_session_t *s, const char *body, size_t len)
{
    const or_options_t *options = get_options();
    char *password = nullptr;
    size_t password_len = 0;
    int used_quoted_string = 0;
    const char *errstr = nullptr;
    int bad_cookie = 0, bad_password = 0;
    smartlist_t *sl = nullptr;

    if (len == 0) {
        password = mox_strdup("");
    } else if (MOX_ISXDIGIT(*body)) {
        size_t i = 0;
        while (i < len && MOX_ISXDIGIT(body[i]))
            ++i;
        password = static_cast<char *>(mox_malloc(i / 2 + 1));
        if (base16_decode(password, i / 2 + 1, body, i) < 0) {
            session_write_str(s, "551 Invalid hexadecimal encoding.  Maybe you tried a plain "
                                 "text password?  If so, the standard requires that you put it "
                                 "in double quotes.\r\n");
            session_mark_for_close(s, 0);
            mox_free(password);
            return 0;
        }
        password_len = i / 2;
    } else {
        if (!decode_escaped_string(body, len, &password, &password_len)) {
            session_write_str(s, "551 Invalid quoted string.  You need to put the password in "
                                 "double quotes.\r\n");
            session_mark_for_close(s, 0);
            return 0;
        }
        used_quoted_string = 1;
    }

    const int cookie_auth = options->CookieAuthentication;
    const int has_passwords =
        options->HashedControlPassword != nullptr || options->HashedControlSessionPassword;

    if (cookie_auth) {
        int authenticated = authentication_cookie_is_set &&
                            password_len == AUTHENTICATION_COOKIE_LEN &&
                            mox_memeq(authentication_cookie, password, password_len);
        if (!has_passwords) {
            if (password_len != AUTHENTICATION_COOKIE_LEN) {
                log_warn(LD_CONTROL, "Got authentication cookie with wrong length (%d)",
                         (int)password_len);
                errstr = "Wrong length on authentication cookie.";
                goto err;
            }
            if (!authenticated) {
                log_warn(LD_CONTROL, "Got mismatched authentication cookie");
                errstr = "Authentication cookie did not match expected value.";
                goto err;
            }
            goto ok;
        }
        if (authenticated)
            goto ok;
        bad_cookie = 1;
    } else if (!has_passwords) {
        goto ok;
    }

    {
        smartlist_t *sl_tmp;
        sl = smartlist_new();
        int decode_failed = 0;
        const config_line_t *lists[] = {options->HashedControlPassword,
                                        options->HashedControlSessionPassword};
        for (const config_line_t *lines : lists) {
            if (!lines)
                continue;
            sl_tmp = decode_hashed_passwords(lines);
            if (!sl_tmp) {
                decode_failed = 1;
                break;
            }
            smartlist_add_all(sl, sl_tmp);
            smartlist_free(sl_tmp);
        }
        if (decode_failed) {
            if (bad_cookie)
                goto both_failed;
            log_warn(LD_BUG, "Couldn't decode HashedControlPassword: invalid base16");
            errstr = "Couldn't decode HashedControlPassword value in configuration.";
            goto err;
        }
        if (password_matches(sl, password, password_len))
            goto ok;
        bad_password = 1;
        if (bad_cookie)
            goto both_failed;
        errstr = used_quoted_string
                     ? "Password did not match HashedControlPassword value from configuration"
                     : "Password did not match HashedControlPassword value from configuration. "
                       "Maybe you tried a plain text password? If so, the standard requires "
                       "that you put it in double quotes.";
        goto err;
    }

both_failed:
    (void)bad_password;
    log_warn(LD_CONTROL, "Bad password or authentication cookie on controller.");
    errstr = "Password did not match HashedControlPassword *or* authentication cookie.";

err:
    session_printf(s, "515 Authentication failed: %s\r\n", errstr);
    session_mark_for_close(s, 0);
    goto done;

ok:
    log_info(LD_CONTROL, "Authenticated control connection (%d)", s->sock);
    session_write_str(s, "250 OK\r\n");
    s->state = CONTROL_CONN_STATE_OPEN;

done:
    free_password_list(sl);
    if (password) {
        memwipe(password, 0, password_len);
        mox_free(password);
    }
    return 0;
}

static int handle_saveconf(control_session_t *s, const char *body, size_t len)
{
    (void)body;
    (void)len;
    if (options_save_current() < 0)
        session_write_str(s, "551 Unable to write configuration to disk.\r\n");
    else
        session_write_str(s, "250 OK\r\n");
    return 0;
}

/* A command handler: 0, or -1 when the connection must be closed. */
typedef int (*control_cmd_handler_fn)(control_session_t *s, const char *body, size_t len);

/* The command table. A null handler marks a command not built yet. */
static const struct {
    const char *keyword;
    int allowed_before_auth;
    control_cmd_handler_fn handler;
} control_commands[] = {
    {"QUIT", 1, nullptr},
    {"SETCONF", 0, nullptr},
    {"RESETCONF", 0, nullptr},
    {"GETCONF", 0, nullptr},
    {"+LOADCONF", 0, nullptr},
    {"SETEVENTS", 0, nullptr},
    {"AUTHENTICATE", 1, handle_authenticate},
    {"SAVECONF", 0, handle_saveconf},
    {"SIGNAL", 0, handle_signal},
    {"TAKEOWNERSHIP", 0, nullptr},
    {"MAPADDRESS", 0, nullptr},
    {"GETINFO", 0, nullptr},
    {"EXTENDCIRCUIT", 0, nullptr},
    {"SETCIRCUITPURPOSE", 0, nullptr},
    {"SETROUTERPURPOSE", 0, nullptr},
    {"ATTACHSTREAM", 0, nullptr},
    {"+POSTDESCRIPTOR", 0, nullptr},
    {"REDIRECTSTREAM", 0, nullptr},
    {"CLOSESTREAM", 0, nullptr},
    {"CLOSECIRCUIT", 0, nullptr},
    {"USEFEATURE", 0, nullptr},
    {"RESOLVE", 0, nullptr},
    {"PROTOCOLINFO", 1, handle_protocolinfo},
    {"AUTHCHALLENGE", 1, nullptr},
    {"DROPGUARDS", 0, nullptr},
    {"HSFETCH", 0, nullptr},
    {"+HSPOST", 0, nullptr},
    {"ADD_ONION", 0, nullptr},
    {"DEL_ONION", 0, nullptr},
};

/* Handles one assembled command (keyword, white space, body). 0 or -1. */
static int handle_command(control_session_t *s)
{
    char *cmd = s->incoming_cmd;
    size_t cmd_len = s->incoming_cmd_cur_len;
    size_t kw_len = 0;
    while (kw_len < cmd_len && !MOX_ISSPACE(cmd[kw_len]))
        ++kw_len;
    if (kw_len < cmd_len)
        cmd[kw_len] = '\0';
    const char *keyword = cmd;
    size_t body_off = kw_len < cmd_len ? kw_len + 1 : cmd_len;
    while (body_off < cmd_len && MOX_ISSPACE(cmd[body_off]))
        ++body_off;
    const char *body = cmd + body_off;
    size_t body_len = cmd_len - body_off;

    if (s->marked_for_close)
        return 0;

    if (!strcasecmp(keyword, "QUIT")) {
        session_write_str(s, "250 closing connection\r\n");
        session_mark_for_close(s, 1);
        return 0;
    }

    int idx = -1;
    for (size_t i = 0; i < sizeof(control_commands) / sizeof(control_commands[0]); ++i) {
        if (!strcasecmp(keyword, control_commands[i].keyword)) {
            idx = (int)i;
            break;
        }
    }

    if (s->state == CONTROL_CONN_STATE_NEEDAUTH) {
        int allowed = idx >= 0 && control_commands[idx].allowed_before_auth;
        if (allowed && !strcasecmp(keyword, "PROTOCOLINFO") && s->have_sent_protocolinfo)
            allowed = 0;
        if (!allowed) {
            session_write_str(s, "514 Authentication required.\r\n");
            session_mark_for_close(s, 0);
            return 0;
        }
    }

    /* interim: only QUIT, AUTHENTICATE, PROTOCOLINFO, SIGNAL and SAVECONF are built; the other
     * commands of the table answer as unrecognized until their handlers exist. */
    if (idx < 0 || !control_commands[idx].handler) {
        session_printf(s, "510 Unrecognized command \"%s\"\r\n", keyword);
        return 0;
    }
    return control_commands[idx].handler(s, body, body_len);
}

/* Whether the input starts like a message of the obsolete binary protocol. */
static int looks_like_v0(const char *data, size_t len)
{
    if (len < 4)
        return 0;
    uint16_t type = (uint16_t)(((uint8_t)data[2] << 8) | (uint8_t)data[3]);
    return type <= 20;
}

static void send_v0_refusal(control_session_t *s)
{
    char buf[99];
    const size_t textlen = sizeof(V0_REFUSAL_TEXT) - 1;
    set_uint16(buf, htons((uint16_t)(2 + textlen + 1)));
    set_uint16(buf + 2, htons(0));
    set_uint16(buf + 4, htons(1));
    memcpy(buf + 6, V0_REFUSAL_TEXT, textlen + 1);
    static_assert(sizeof(buf) == 6 + sizeof(V0_REFUSAL_TEXT), "the v0 refusal is 99 bytes");
    session_write(s, buf, sizeof(buf));
}

/* Appends one line (its line feed included) to the command being assembled. 0, or -1 when the
 * command would pass the length limit. */
static int append_line(control_session_t *s, const char *line, size_t line_len)
{
    size_t need = (size_t)s->incoming_cmd_cur_len + line_len + 1;
    if (need > MAX_COMMAND_LINE_LENGTH)
        return -1;
    if (!s->incoming_cmd) {
        s->incoming_cmd_len = 1024;
        s->incoming_cmd = static_cast<char *>(mox_malloc(s->incoming_cmd_len));
        s->incoming_cmd_cur_len = 0;
    }
    if (need > s->incoming_cmd_len) {
        uint32_t newlen = s->incoming_cmd_len;
        while (newlen < need)
            newlen *= 2;
        s->incoming_cmd = static_cast<char *>(mox_realloc(s->incoming_cmd, newlen));
        s->incoming_cmd_len = newlen;
    }
    memcpy(s->incoming_cmd + s->incoming_cmd_cur_len, line, line_len);
    s->incoming_cmd_cur_len += (uint32_t)line_len;
    s->incoming_cmd[s->incoming_cmd_cur_len] = '\0';
    return 0;
}

int control_session_process_input(control_session_t *s, const char *data, size_t len,
                                  size_t *consumed)
{
    size_t pos = 0;
    *consumed = 0;
    if (s->reading_stopped) {
        *consumed = len;
        return 0;
    }
    if (s->state == CONTROL_CONN_STATE_NEEDAUTH && s->incoming_cmd_cur_len == 0 &&
        looks_like_v0(data, len)) {
        send_v0_refusal(s);
        session_mark_for_close(s, 1);
        s->reading_stopped = 1;
        *consumed = len;
        return 0;
    }
    while (pos < len) {
        const char *nl = static_cast<const char *>(memchr(data + pos, '\n', len - pos));
        size_t avail = len - pos;
        if (!nl) {
            /* A partial line stays with the caller, unless it can never fit. */
            if ((size_t)s->incoming_cmd_cur_len + avail + 1 > MAX_COMMAND_LINE_LENGTH) {
                session_write_str(s, "500 Line too long.\r\n");
                session_mark_for_close(s, 1);
                s->reading_stopped = 1;
                pos = len;
            }
            break;
        }
        size_t line_len = (size_t)(nl - (data + pos)) + 1;
        const char *line = data + pos;
        int first_line = s->incoming_cmd_cur_len == 0;
        pos += line_len;
        if (append_line(s, line, line_len) < 0) {
            session_write_str(s, "500 Line too long.\r\n");
            session_mark_for_close(s, 1);
            s->reading_stopped = 1;
            s->incoming_cmd_cur_len = 0;
            pos = len;
            break;
        }
        if (first_line && s->incoming_cmd[0] != '+') {
            /* A one-line command is complete. */
        } else if ((line_len == 3 && !memcmp(line, ".\r\n", 3)) ||
                   (line_len == 2 && !memcmp(line, ".\n", 2))) {
            s->incoming_cmd_cur_len -= (uint32_t)line_len;
            s->incoming_cmd[s->incoming_cmd_cur_len] = '\0';
        } else {
            continue;
        }
        int r = handle_command(s);
        s->incoming_cmd_cur_len = 0;
        if (r < 0) {
            *consumed = pos;
            return -1;
        }
    }
    *consumed = pos;
    return 0;
}

/* ---- Connection callbacks ---- */

/* Moves the session's replies to the connection's output and carries out what the session
 * decided about the connection: open after authentication, an immediate flush before a
 * terminating signal, and closing (after the replies when asked). */
static void control_conn_sync_session(control_connection_t *conn)
{
    connection_t *c = TO_CONN(conn);
    control_session_t *s = conn->session;
    size_t out_len = 0;
    char *out = control_session_take_output(s, &out_len);
    if (out) {
        connection_write_to_buf(out, out_len, c);
        mox_free(out);
    }
    if (s->state == CONTROL_CONN_STATE_OPEN)
        c->state = CONTROL_CONN_STATE_OPEN;
    if (s->flush_now) {
        /* The signal handler may end the process before the loop writes again. */
        s->flush_now = 0;
        if (!c->marked_for_close && connection_flush(c) < 0)
            log_info(LD_CONTROL, "Couldn't flush the reply on control connection (%d).", (int)c->s);
    }
    if (s->marked_for_close && !c->marked_for_close) {
        if (s->hold_open_until_flushed)
            connection_mark_and_flush(c);
        else
            connection_mark_for_close(c);
    }
}

int connection_control_process_inbuf(control_connection_t *conn)
{
    connection_t *c = TO_CONN(conn);
    if (!conn->session)
        conn->session = control_session_new((int)c->s);
    const size_t len = buf_datalen(c->inbuf);
    if (!len || c->marked_for_close)
        return 0;
    /* A trailing partial line stays in the input buffer until its line end arrives. */
    char *data = static_cast<char *>(mox_malloc(len));
    peek_from_buf(data, len, c->inbuf);
    size_t consumed = 0;
    const int r = control_session_process_input(conn->session, data, len, &consumed);
    /* The input may have held a password or a cookie. */
    memwipe(data, 0, len);
    mox_free(data);
    buf_remove_from_front(c->inbuf, consumed);
    control_conn_sync_session(conn);
    return r < 0 ? -1 : 0;
}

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

/* interim: no events or ephemeral services are kept per connection yet. */
void connection_control_closed(control_connection_t *conn)
{
    (void)conn;
    control_update_global_event_mask();
}

void control_free_all(void)
{
    memwipe(authentication_cookie, 0, sizeof(authentication_cookie));
    authentication_cookie_is_set = 0;
    monitor_owning_controller_process(nullptr);
    control_events_free_all();
}
