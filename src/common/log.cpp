#define LOG_PRIVATE
#include "common/log.h"
#include "common/compat_threads.h"
#include "common/files.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"

#include <initializer_list>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>

namespace
{

/* One log target. */
struct logfile_t {
    logfile_t *next; /* newest first */
    char *filename;  /* "<temp>", "<callback>", a stream name or the file name */
    int fd;          /* -1 for callbacks */
    int seems_dead;  /* a write failed: the target gets nothing more */
    int needs_close; /* we opened fd, so we close it */
    int is_temporary;
    int is_syslog; /* never set here; kept so that delivery skips such targets */
    log_callback callback;
    log_severity_list_t *severities;
};

/* A line held back for later delivery. */
struct pending_log_message_t {
    int severity;
    log_domain_mask_t domain;
    char *fullmsg; /* the whole line, or null for a queued callback line */
    char *msg;     /* the line after time, severity and domains */
};

} // namespace

#define SEVERITY_MASK_IDX(sev) ((sev)-LOG_ERR)

static const char *const sev_names[] = {"err", "warn", "notice", "info", "debug"};
static_assert(sizeof(sev_names) / sizeof(sev_names[0]) == LOG_DEBUG - LOG_ERR + 1);

static const char *const domain_list[] = {
    "GENERAL", "CRYPTO",  "NET",  "CONFIG",    "FS",        "PROTOCOL", "MM",      "HTTP",
    "APP",     "CONTROL", "CIRC", "REND",      "BUG",       "DIR",      "DIRSERV", "OR",
    "EDGE",    "ACCT",    "HIST", "HANDSHAKE", "HEARTBEAT", "CHANNEL",  "SCHED",   nullptr};
static_assert(sizeof(domain_list) / sizeof(domain_list[0]) == N_LOGGING_DOMAINS + 1);

static const char *const month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

static const char bug_suffix[] = " (on Mox " MOX_VERSION " )";
static const char truncated_marker[] = "[...truncated]";

static logfile_t *logfiles = nullptr;
static mox_mutex_t log_mutex;
static pthread_once_t log_mutex_once = PTHREAD_ONCE_INIT;
/* Set by init_logging. Before it, and while no target exists, lines go to standard error so that
 * a program (or a test) that never sets logging up still shows its warnings. */
static bool logging_initialized = false;

int log_global_min_severity_ = LOG_NOTICE;
static int log_time_granularity = 1;
static int queue_startup_messages = 1;
static smartlist_t *pending_startup_messages = nullptr;
static size_t pending_startup_messages_len = 0;
static smartlist_t *pending_cb_messages = nullptr;
static int log_domains_are_logged = 0;
static char *appname = nullptr;

static int sigsafe_log_fds[LOG_MAX_SIGSAFE_FDS] = {STDERR_FILENO};
static int n_sigsafe_log_fds = 1;

/* clock_gettime rather than the time module's clock: it may run on the crash path, and the time
 * module logs (and exits) on a clock before 1970, which would recurse into us. */
static void log_default_clock(struct timeval *out)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    out->tv_sec = ts.tv_sec;
    out->tv_usec = (suseconds_t)(ts.tv_nsec / 1000);
}
log_clock_fn_t log_clock_fn = log_default_clock;

static void log_mutex_init_once(void)
{
    mox_mutex_init(&log_mutex);
}

static void lock_logs(void)
{
    pthread_once(&log_mutex_once, log_mutex_init_once);
    mox_mutex_acquire(&log_mutex);
}

static void unlock_logs(void)
{
    mox_mutex_release(&log_mutex);
}

/* ASCII only: level and domain names never depend on the locale. */
static bool ascii_strcaseeq(const char *a, const char *b)
{
    return strlen(a) == strlen(b) && strcasecmpstart(a, b) == 0;
}

static void pending_log_message_free(pending_log_message_t *msg)
{
    if (!msg)
        return;
    mox_free(msg->fullmsg);
    mox_free(msg->msg);
    mox_free_(msg);
}

static pending_log_message_t *pending_log_message_new(int severity, log_domain_mask_t domain,
                                                      const char *fullmsg, const char *msg)
{
    auto *m = static_cast<pending_log_message_t *>(mox_malloc_zero(sizeof(pending_log_message_t)));
    m->severity = severity;
    m->domain = domain;
    m->fullmsg = fullmsg ? mox_strdup(fullmsg) : nullptr;
    m->msg = mox_strdup(msg);
    return m;
}

static void log_free(logfile_t *lf)
{
    if (!lf)
        return;
    mox_free(lf->filename);
    mox_free(lf->severities);
    mox_free_(lf);
}

static void close_log(logfile_t *lf)
{
    if (lf->needs_close && lf->fd >= 0)
        close(lf->fd);
    lf->fd = -1;
}

/* Caller holds the lock. */
static int get_min_log_level_locked(void)
{
    int min = LOG_ERR;
    for (logfile_t *lf = logfiles; lf; lf = lf->next) {
        for (int i = LOG_DEBUG; i > min; --i)
            if (lf->severities->masks[SEVERITY_MASK_IDX(i)]) {
                min = i;
                break;
            }
    }
    return min;
}

int get_min_log_level(void)
{
    return get_min_log_level_locked();
}

static void update_global_min_severity(void)
{
    log_global_min_severity_ = get_min_log_level_locked();
}

/* Whether lf is to receive a line of this severity and domain. */
static bool logfile_wants_message(const logfile_t *lf, int severity, log_domain_mask_t domain)
{
    if (!(lf->severities->masks[SEVERITY_MASK_IDX(severity)] & domain))
        return false;
    if (lf->fd < 0 && !lf->is_syslog && !lf->callback)
        return false;
    if (lf->seems_dead)
        return false;
    return true;
}

static bool should_log_function_name(log_domain_mask_t domain, int severity)
{
    if (domain & LD_NOFUNCNAME)
        return false;
    if (severity >= LOG_INFO)
        return true;
    return (domain & LD_BUG) != 0;
}

/* Writes the time and severity part of a line into buf; returns its length (buf_len - 1 when it
 * did not fit). The time is rounded down to the granularity. */
static size_t log_prefix_(char *buf, size_t buf_len, int severity)
{
    struct timeval now;
    log_clock_fn(&now);
    time_t t = now.tv_sec;
    int ms;
    int granularity = log_time_granularity > 0 ? log_time_granularity : 1;
    if (granularity >= 1000) {
        t -= t % (granularity / 1000);
        ms = 0;
    } else {
        ms = (int)(now.tv_usec / 1000);
        ms -= ms % granularity;
    }
    struct tm tm;
    /* Not the time module's conversion: its failure path logs, which would recurse here. */
    if (!localtime_r(&t, &tm))
        memset(&tm, 0, sizeof(tm));
    const char *month = (tm.tm_mon >= 0 && tm.tm_mon < 12) ? month_names[tm.tm_mon] : "???";
    int r = snprintf(buf, buf_len, "%s %02d %02d:%02d:%02d.%.3i [%s] ", month, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms, sev_names[SEVERITY_MASK_IDX(severity)]);
    if (r < 0 || (size_t)r >= buf_len)
        return buf_len - 1;
    return (size_t)r;
}

/* Writes the comma-separated names of the domains in mask, highest bit first. Returns the end of
 * the text, or null when not even the error text fits. */
static char *domain_to_string(log_domain_mask_t domain, char *buf, size_t buflen)
{
    domain &= ~(LD_NOFUNCNAME | LD_NOCB);
    char *cp = buf;
    char *eos = buf + buflen;
    if (buflen == 0)
        return nullptr;
    *cp = '\0';
    for (int bit = 31; bit >= 0; --bit) {
        log_domain_mask_t b = 1u << bit;
        if (!(domain & b))
            continue;
        const char *complaint = nullptr;
        if (bit >= N_LOGGING_DOMAINS) {
            complaint = "<BUG:Unknown domain %lx>";
        } else {
            size_t len = strlen(domain_list[bit]);
            size_t need = len + (cp != buf ? 1 : 0);
            if (need >= (size_t)(eos - cp)) {
                complaint = "<BUG:Truncating domain %lx>";
            } else {
                if (cp != buf)
                    *cp++ = ',';
                memcpy(cp, domain_list[bit], len);
                cp += len;
                *cp = '\0';
                domain &= ~b;
                continue;
            }
        }
        int r = snprintf(buf, buflen, complaint, (unsigned long)domain);
        if (r < 0 || (size_t)r >= buflen)
            return nullptr;
        return buf + r;
    }
    return cp;
}

/* Builds one line into buf (LOG_LINE_BUF_LEN bytes). Returns its length including the newline;
 * *msg_out points at the part after time, severity and domains. */
static size_t format_msg(char *buf, int severity, log_domain_mask_t domain, const char *funcname,
                         const char *suffix, const char *format, va_list ap, const char **msg_out)
{
    const size_t room_end = LOG_MAX_LINE_TEXT;
    size_t n = log_prefix_(buf, room_end, severity);
    const char *end_of_prefix = buf + n;

    if (log_domains_are_logged) {
        /* Whatever of the braces does not fit is overwritten by what follows. */
        size_t pos = n;
        bool fits = false;
        if (pos < room_end) {
            buf[pos++] = '{';
            char *end =
                pos < room_end ? domain_to_string(domain, buf + pos, room_end - pos) : nullptr;
            if (end) {
                pos = (size_t)(end - buf);
                if (pos + 2 <= room_end - 1) {
                    buf[pos++] = '}';
                    buf[pos++] = ' ';
                    fits = true;
                }
            }
        }
        if (fits) {
            n = pos;
            end_of_prefix = buf + n;
        }
        buf[n] = '\0';
    }

    if (funcname && should_log_function_name(domain, severity)) {
        int r = snprintf(buf + n, room_end - n, "%s(): ", funcname);
        if (r < 0 || (size_t)r >= room_end - n)
            n = strlen(buf);
        else
            n += (size_t)r;
    }

    if (domain == LD_BUG && room_end - n > 6) {
        memcpy(buf + n, "Bug: ", 5);
        n += 5;
        buf[n] = '\0';
    }

    int r = vsnprintf(buf + n, room_end - n, format, ap);
    if (r < 0) {
        buf[n] = '\0';
    } else if ((size_t)r >= room_end - n) {
        const size_t mlen = sizeof(truncated_marker) - 1;
        memcpy(buf + room_end - mlen, truncated_marker, mlen);
        n = room_end;
    } else {
        n += (size_t)r;
        if (suffix) {
            size_t slen = strlen(suffix);
            if (slen <= room_end - n) {
                memcpy(buf + n, suffix, slen);
                n += slen;
            }
        }
        if (domain == LD_BUG && room_end - n > sizeof(bug_suffix) - 1 + 1) {
            memcpy(buf + n, bug_suffix, sizeof(bug_suffix) - 1);
            n += sizeof(bug_suffix) - 1;
        }
    }
    buf[n++] = '\n';
    buf[n] = '\0';
    *msg_out = end_of_prefix;
    return n;
}

static void queue_callback_message(int severity, log_domain_mask_t domain, const char *msg)
{
    if (!pending_cb_messages)
        pending_cb_messages = smartlist_new();
    smartlist_add(pending_cb_messages, pending_log_message_new(severity, domain, nullptr, msg));
}

static void logv(int severity, log_domain_mask_t domain, const char *funcname, const char *suffix,
                 const char *format, va_list ap)
{
    char buf[LOG_LINE_BUF_LEN];
    size_t msg_len = 0;
    const char *end_of_prefix = nullptr;
    bool formatted = false;
    bool callbacks_deferred = false;

    raw_assert(format);
    raw_assert(severity >= LOG_ERR && severity <= LOG_DEBUG);

    lock_logs();

    if (!logging_initialized && !logfiles) {
        msg_len = format_msg(buf, severity, domain, funcname, suffix, format, ap, &end_of_prefix);
        (void)write_all(STDERR_FILENO, buf, msg_len, 0);
        unlock_logs();
        return;
    }

    if (!(domain & LD_NOCB) && pending_cb_messages && smartlist_len(pending_cb_messages))
        flush_pending_log_callbacks();

    if (queue_startup_messages && pending_startup_messages &&
        pending_startup_messages_len <= LOG_MAX_STARTUP_BYTES) {
        msg_len = format_msg(buf, severity, domain, funcname, suffix, format, ap, &end_of_prefix);
        formatted = true;
        smartlist_add(pending_startup_messages,
                      pending_log_message_new(severity, domain, buf, end_of_prefix));
        pending_startup_messages_len += msg_len;
    }

    for (logfile_t *lf = logfiles; lf; lf = lf->next) {
        if (!logfile_wants_message(lf, severity, domain))
            continue;
        if (!formatted) {
            msg_len =
                format_msg(buf, severity, domain, funcname, suffix, format, ap, &end_of_prefix);
            formatted = true;
        }
        if (lf->is_syslog)
            continue;
        if (lf->callback) {
            if (!(domain & LD_NOCB)) {
                lf->callback(severity, domain, end_of_prefix);
            } else if (!callbacks_deferred) {
                queue_callback_message(severity, domain, end_of_prefix);
                callbacks_deferred = true;
            }
            continue;
        }
        if (write_all(lf->fd, buf, msg_len, 0) < 0)
            lf->seems_dead = 1;
    }

    unlock_logs();
}

void log_fn_(int severity, log_domain_mask_t domain, const char *funcname, const char *format, ...)
{
    if (severity > log_global_min_severity_)
        return;
    va_list ap;
    va_start(ap, format);
    logv(severity, domain, funcname, nullptr, format, ap);
    va_end(ap);
}

void mox_log(int severity, log_domain_mask_t domain, const char *format, ...)
{
    if (severity > log_global_min_severity_)
        return;
    va_list ap;
    va_start(ap, format);
    logv(severity, domain, nullptr, nullptr, format, ap);
    va_end(ap);
}

void log_fn_ratelim_(ratelim_t *ratelim, int severity, log_domain_mask_t domain,
                     const char *funcname, const char *format, ...)
{
    if (severity > log_global_min_severity_)
        return;
    char *suffix = rate_limit_log(ratelim, approx_time());
    if (!suffix)
        return;
    va_list ap;
    va_start(ap, format);
    logv(severity, domain, funcname, suffix, format, ap);
    va_end(ap);
    mox_free(suffix);
}

void log_backtrace(int severity, log_domain_mask_t domain, const char *msg)
{
    log_fn_(severity, domain, nullptr, "%s. (Stack trace not available)", msg);
}

void init_logging(int disable_startup_queue)
{
    lock_logs();
    logging_initialized = true;
    if (!pending_cb_messages)
        pending_cb_messages = smartlist_new();
    if (disable_startup_queue)
        queue_startup_messages = 0;
    if (queue_startup_messages && !pending_startup_messages)
        pending_startup_messages = smartlist_new();
    unlock_logs();
}

/* Caller holds the lock. The new target becomes the head of the list. */
static logfile_t *add_stream_log_locked(const log_severity_list_t *severity, const char *name,
                                        int fd)
{
    auto *lf = static_cast<logfile_t *>(mox_malloc_zero(sizeof(logfile_t)));
    lf->fd = fd;
    lf->filename = mox_strdup(name);
    lf->severities = static_cast<log_severity_list_t *>(mox_memdup(severity, sizeof(*severity)));
    lf->next = logfiles;
    logfiles = lf;
    update_global_min_severity();
    return lf;
}

void add_stream_log(const log_severity_list_t *severity, const char *name, int fd)
{
    lock_logs();
    add_stream_log_locked(severity, name, fd);
    unlock_logs();
}

int add_callback_log(const log_severity_list_t *severity, log_callback cb)
{
    lock_logs();
    logfile_t *lf = add_stream_log_locked(severity, "<callback>", -1);
    lf->callback = cb;
    unlock_logs();
    return 0;
}

void change_callback_log_severity(int loglevelMin, int loglevelMax, log_callback cb)
{
    log_severity_list_t severities;
    set_log_severity_config(loglevelMin, loglevelMax, &severities);
    lock_logs();
    for (logfile_t *lf = logfiles; lf; lf = lf->next)
        if (lf->callback == cb)
            memcpy(lf->severities, &severities, sizeof(severities));
    update_global_min_severity();
    unlock_logs();
}

void add_temp_log(int min_severity)
{
    log_severity_list_t severities;
    set_log_severity_config(min_severity, LOG_ERR, &severities);
    lock_logs();
    logfile_t *lf = add_stream_log_locked(&severities, "<temp>", STDOUT_FILENO);
    lf->is_temporary = 1;
    unlock_logs();
}

/* Caller holds the lock. Unlinks lf and frees it; its descriptor is the caller's to close. */
static void delete_log(logfile_t *victim)
{
    for (logfile_t **p = &logfiles; *p; p = &(*p)->next) {
        if (*p == victim) {
            *p = victim->next;
            break;
        }
    }
    log_free(victim);
    update_global_min_severity();
}

/* Writes the "opening log file" banner to lf alone; 0 or -1. Caller holds the lock. */
static int write_log_banner(logfile_t *lf, int is_new)
{
    char buf[256];
    size_t n = log_prefix_(buf, sizeof(buf), LOG_NOTICE);
    const char *new_word = is_new ? "new " : "";
    int r;
    if (appname)
        r = snprintf(buf + n, sizeof(buf) - n, "%s opening %slog file.\n", appname, new_word);
    else
        r = snprintf(buf + n, sizeof(buf) - n, "Mox %s opening %slog file.\n", MOX_VERSION,
                     new_word);
    if (r < 0)
        return -1;
    if (write_all(lf->fd, buf, strlen(buf), 0) < 0)
        return -1;
    return 0;
}

int add_file_log(const log_severity_list_t *severity, const char *filename, int truncate_log)
{
    /* O_APPEND even when truncating: after truncate_logs the next line lands at the start of the
     * file, not past a hole. */
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate_log ? O_TRUNC : 0);
    int fd = open(filename, flags, 0644);
    if (fd < 0)
        return -1;
    off_t pos = lseek(fd, 0, SEEK_END);
    if (pos < 0) {
        close(fd);
        return -1;
    }

    lock_logs();
    logfile_t *lf = add_stream_log_locked(severity, filename, fd);
    lf->needs_close = 1;
    if (!lf->is_temporary && write_log_banner(lf, pos == 0) < 0) {
        /* A log that cannot take its first line is no log: say so rather than lose it silently. */
        delete_log(lf);
        close(fd);
        unlock_logs();
        return -1;
    }
    unlock_logs();
    return 0;
}

void set_log_severity_config(int loglevelMin, int loglevelMax, log_severity_list_t *severity_out)
{
    mox_assert(loglevelMin >= loglevelMax);
    mox_assert(loglevelMin >= LOG_ERR && loglevelMin <= LOG_DEBUG);
    mox_assert(loglevelMax >= LOG_ERR && loglevelMax <= LOG_DEBUG);
    memset(severity_out, 0, sizeof(*severity_out));
    for (int i = loglevelMin; i >= loglevelMax; --i)
        severity_out->masks[SEVERITY_MASK_IDX(i)] = ~0u;
}

int parse_log_level(const char *level)
{
    for (int i = LOG_ERR; i <= LOG_DEBUG; ++i)
        if (ascii_strcaseeq(level, sev_names[SEVERITY_MASK_IDX(i)]))
            return i;
    return -1;
}

const char *log_level_to_string(int level)
{
    mox_assert(level >= LOG_ERR && level <= LOG_DEBUG);
    return sev_names[SEVERITY_MASK_IDX(level)];
}

/* The bit of a domain name in any case, or 0. */
static log_domain_mask_t parse_log_domain(const char *domain)
{
    for (int i = 0; domain_list[i]; ++i)
        if (ascii_strcaseeq(domain, domain_list[i]))
            return 1u << i;
    return 0;
}

/* Parses the inside of "[...]" (len bytes at s) into *out; 0 or -1. */
static int parse_domain_list(const char *s, size_t len, log_domain_mask_t *out)
{
    char *text = mox_strndup(s, len);
    smartlist_t *names = smartlist_new();
    smartlist_split_string(names, text, ",", SPLIT_TRIM_SPACE, 0);
    mox_free(text);

    log_domain_mask_t domains = 0, excluded = 0;
    int err = 0;
    SMARTLIST_FOREACH_BEGIN(names, char *, name)
    {
        if (!strcmp(name, "*")) {
            domains = ~0u;
        } else {
            bool negate = name[0] == '~';
            const char *bare = negate ? name + 1 : name;
            log_domain_mask_t d = parse_log_domain(bare);
            if (!d) {
                log_warn(LD_CONFIG, "No such logging domain as %s", bare);
                err = 1;
            } else if (negate) {
                excluded |= d;
            } else {
                domains |= d;
            }
        }
    }
    SMARTLIST_FOREACH_END(name);
    SMARTLIST_FOREACH(names, char *, name, mox_free(name));
    smartlist_free(names);
    if (err)
        return -1;
    /* Only exclusions: everything else. */
    *out = domains ? (domains & ~excluded) : ~excluded;
    return 0;
}

static bool starts_destination(const char *cfg)
{
    return !strcasecmpstart(cfg, "file") || !strcasecmpstart(cfg, "stderr") ||
           !strcasecmpstart(cfg, "stdout") || !strcasecmpstart(cfg, "syslog");
}

int parse_log_severity_config(const char **cfg_ptr, log_severity_list_t *severity_out)
{
    const char *cfg = *cfg_ptr;
    bool got_anything = false;
    bool got_unqualified_range = false;
    memset(severity_out, 0, sizeof(*severity_out));

    cfg = eat_whitespace(cfg);
    while (*cfg) {
        if (starts_destination(cfg))
            break;

        log_domain_mask_t domains = ~0u;
        if (*cfg == '[') {
            const char *close_bracket = strchr(cfg, ']');
            if (!close_bracket)
                return -1;
            if (parse_domain_list(cfg + 1, (size_t)(close_bracket - cfg - 1), &domains) < 0)
                return -1;
            cfg = eat_whitespace(close_bracket + 1);
        } else {
            if (got_unqualified_range)
                return -1;
            got_unqualified_range = true;
        }

        /* A range word ends at a blank; a tab is part of it. */
        const char *space = strchr(cfg, ' ');
        if (!space)
            space = cfg + strlen(cfg);
        const char *dash = strchr(cfg, '-');
        int low, high;
        if (dash && dash < space) {
            char *lo = mox_strndup(cfg, (size_t)(dash - cfg));
            char *hi = mox_strndup(dash + 1, (size_t)(space - dash - 1));
            low = parse_log_level(lo);
            high = parse_log_level(hi);
            mox_free(lo);
            mox_free(hi);
        } else {
            char *one = mox_strndup(cfg, (size_t)(space - cfg));
            low = parse_log_level(one);
            high = LOG_ERR;
            mox_free(one);
        }
        if (low < 0 || high < 0)
            return -1;
        for (int i = low; i >= high; --i)
            severity_out->masks[SEVERITY_MASK_IDX(i)] |= domains;

        got_anything = true;
        cfg = eat_whitespace(space);
    }

    if (!got_anything)
        return -1;
    *cfg_ptr = cfg;
    return 0;
}

void set_log_time_granularity(int granularity_msec)
{
    log_time_granularity = granularity_msec;
}

void logs_set_domain_logging(int enabled)
{
    log_domains_are_logged = enabled;
}

void log_set_application_name(const char *name)
{
    lock_logs();
    mox_free(appname);
    appname = name ? mox_strdup(name) : nullptr;
    unlock_logs();
}

void mark_logs_temp(void)
{
    lock_logs();
    for (logfile_t *lf = logfiles; lf; lf = lf->next)
        lf->is_temporary = 1;
    unlock_logs();
}

void close_temp_logs(void)
{
    lock_logs();
    logfile_t **p = &logfiles;
    while (*p) {
        logfile_t *lf = *p;
        if (lf->is_temporary) {
            *p = lf->next;
            close_log(lf);
            log_free(lf);
        } else {
            p = &lf->next;
        }
    }
    update_global_min_severity();
    unlock_logs();
}

void rollback_log_changes(void)
{
    lock_logs();
    for (logfile_t *lf = logfiles; lf; lf = lf->next)
        lf->is_temporary = !lf->is_temporary;
    close_temp_logs();
    unlock_logs();
}

void flush_pending_log_callbacks(void)
{
    lock_logs();
    if (!pending_cb_messages || !smartlist_len(pending_cb_messages)) {
        unlock_logs();
        return;
    }
    /* Lines that the callbacks log meanwhile go to the fresh list and make another round. */
    smartlist_t *messages = pending_cb_messages;
    pending_cb_messages = smartlist_new();
    do {
        SMARTLIST_FOREACH_BEGIN(messages, pending_log_message_t *, msg)
        {
            for (logfile_t *lf = logfiles; lf; lf = lf->next) {
                if (lf->callback && !lf->seems_dead &&
                    (lf->severities->masks[SEVERITY_MASK_IDX(msg->severity)] & msg->domain))
                    lf->callback(msg->severity, msg->domain, msg->msg);
            }
            pending_log_message_free(msg);
        }
        SMARTLIST_FOREACH_END(msg);
        smartlist_clear(messages);
        smartlist_t *next_round = pending_cb_messages;
        pending_cb_messages = messages;
        messages = next_round;
    } while (smartlist_len(messages));
    smartlist_free(messages);
    unlock_logs();
}

void flush_log_messages_from_startup(void)
{
    lock_logs();
    queue_startup_messages = 0;
    pending_startup_messages_len = 0;
    smartlist_t *messages = pending_startup_messages;
    pending_startup_messages = nullptr;
    if (!messages) {
        unlock_logs();
        return;
    }
    SMARTLIST_FOREACH_BEGIN(messages, pending_log_message_t *, msg)
    {
        bool callbacks_deferred = false;
        for (logfile_t *lf = logfiles; lf; lf = lf->next) {
            if (!logfile_wants_message(lf, msg->severity, msg->domain))
                continue;
            /* The start-up target already showed these lines on standard output and error. */
            if (lf->fd == STDOUT_FILENO || lf->fd == STDERR_FILENO)
                continue;
            if (lf->is_syslog)
                continue;
            if (lf->callback) {
                if (!(msg->domain & LD_NOCB)) {
                    lf->callback(msg->severity, msg->domain, msg->msg);
                } else if (!callbacks_deferred) {
                    queue_callback_message(msg->severity, msg->domain, msg->msg);
                    callbacks_deferred = true;
                }
                continue;
            }
            if (write_all(lf->fd, msg->fullmsg, strlen(msg->fullmsg), 0) < 0)
                lf->seems_dead = 1;
        }
        pending_log_message_free(msg);
    }
    SMARTLIST_FOREACH_END(msg);
    smartlist_free(messages);
    unlock_logs();
}

void switch_logs_debug(void)
{
    lock_logs();
    for (logfile_t *lf = logfiles; lf; lf = lf->next)
        for (int i = LOG_ERR; i <= LOG_DEBUG; ++i)
            lf->severities->masks[SEVERITY_MASK_IDX(i)] = ~0u;
    update_global_min_severity();
    unlock_logs();
}

void truncate_logs(void)
{
    for (logfile_t *lf = logfiles; lf; lf = lf->next) {
        if (lf->fd < 0)
            continue;
        /* Descriptors handed to add_stream_log may lack O_APPEND: rewind them too. */
        if (ftruncate(lf->fd, 0) < 0)
            continue;
        (void)lseek(lf->fd, 0, SEEK_SET);
    }
}

void mox_log_get_logfile_names(smartlist_t *out)
{
    mox_assert(out);
    lock_logs();
    for (logfile_t *lf = logfiles; lf; lf = lf->next) {
        if (lf->is_temporary || lf->callback)
            continue;
        if (lf->filename)
            smartlist_add(out, mox_strdup(lf->filename));
    }
    unlock_logs();
}

void mox_log_update_sigsafe_err_fds(void)
{
    bool found_real_stderr = false;
    lock_logs();
    sigsafe_log_fds[0] = STDERR_FILENO;
    int n = 1;
    for (logfile_t *lf = logfiles; lf && n < LOG_MAX_SIGSAFE_FDS; lf = lf->next) {
        if (lf->is_temporary || lf->is_syslog || lf->callback || lf->seems_dead || lf->fd < 0)
            continue;
        if (!(lf->severities->masks[SEVERITY_MASK_IDX(LOG_ERR)] & (LD_BUG | LD_GENERAL)))
            continue;
        if (lf->fd == STDERR_FILENO)
            found_real_stderr = true;
        bool dup = false;
        for (int i = 0; i < n; ++i)
            if (sigsafe_log_fds[i] == lf->fd)
                dup = true;
        if (!dup)
            sigsafe_log_fds[n++] = lf->fd;
    }
    if (!found_real_stderr) {
        bool have_stdout = false;
        for (int i = 1; i < n; ++i)
            if (sigsafe_log_fds[i] == STDOUT_FILENO)
                have_stdout = true;
        /* Standard error is only a last resort; standard output already gets the err lines. */
        if (have_stdout) {
            sigsafe_log_fds[0] = sigsafe_log_fds[n - 1];
            --n;
        }
    }
    n_sigsafe_log_fds = n;
    unlock_logs();
}

int mox_log_get_sigsafe_err_fds(const int **out)
{
    lock_logs();
    *out = sigsafe_log_fds;
    int n = n_sigsafe_log_fds;
    unlock_logs();
    return n;
}

void mox_log_err_sigsafe(const char *m, ...)
{
    static const char header[] =
        "\n============================================================ T=";
    struct timeval now;
    log_clock_fn(&now);
    time_t t = now.tv_sec;
    if (log_time_granularity >= 2000)
        t -= t % (log_time_granularity / 1000);
    char timebuf[33];
    timebuf[0] = t < 0 ? '-' : ' ';
    uint64_t mag = t < 0 ? (uint64_t)0 - (uint64_t)t : (uint64_t)t;
    size_t tlen = 1 + (size_t)format_dec_number_sigsafe((unsigned long)mag, timebuf + 1,
                                                        (int)sizeof(timebuf) - 1);
    int n_errors = 0;
    for (int i = 0; i < n_sigsafe_log_fds; ++i) {
        int fd = sigsafe_log_fds[i];
        if (write_all(fd, header, sizeof(header) - 1, 0) < 0)
            ++n_errors;
        if (write_all(fd, timebuf, tlen, 0) < 0)
            ++n_errors;
        if (write_all(fd, "\n", 1, 0) < 0)
            ++n_errors;
        if (write_all(fd, m, strlen(m), 0) < 0)
            ++n_errors;
        va_list ap;
        va_start(ap, m);
        const char *x;
        while ((x = va_arg(ap, const char *)) != nullptr)
            if (write_all(fd, x, strlen(x), 0) < 0)
                ++n_errors;
        va_end(ap);
    }
    /* Nowhere to report them: this is the path of last resort. */
    (void)n_errors;
}

void logs_free_all(void)
{
    lock_logs();
    logfile_t *victims = logfiles;
    logfiles = nullptr;
    smartlist_t *cb_messages = pending_cb_messages;
    pending_cb_messages = nullptr;
    smartlist_t *startup_messages = pending_startup_messages;
    pending_startup_messages = nullptr;
    pending_startup_messages_len = 0;
    char *name = appname;
    appname = nullptr;
    update_global_min_severity();
    unlock_logs();

    while (victims) {
        logfile_t *next = victims->next;
        close_log(victims);
        log_free(victims);
        victims = next;
    }
    mox_free(name);
    for (smartlist_t *list : {cb_messages, startup_messages}) {
        if (!list)
            continue;
        SMARTLIST_FOREACH(list, pending_log_message_t *, msg, pending_log_message_free(msg));
        smartlist_free(list);
    }
}

void logs_reset_for_testing(void)
{
    logs_free_all();
    lock_logs();
    logging_initialized = false;
    queue_startup_messages = 1;
    log_time_granularity = 1;
    log_domains_are_logged = 0;
    sigsafe_log_fds[0] = STDERR_FILENO;
    n_sigsafe_log_fds = 1;
    log_global_min_severity_ = LOG_NOTICE;
    log_clock_fn = log_default_clock;
    unlock_logs();
}
