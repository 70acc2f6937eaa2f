/* Log lines with severities and domains, delivered to files, streams and callbacks. */
#ifndef MOX_COMMON_LOG_H
#define MOX_COMMON_LOG_H

#include <cstdarg>
#include <cstdint>

#define LOG_ERR 3
#define LOG_WARN 4
#define LOG_NOTICE 5
#define LOG_INFO 6
#define LOG_DEBUG 7

typedef uint32_t log_domain_mask_t;

#define LD_GENERAL (1u << 0)
#define LD_CRYPTO (1u << 1)
#define LD_NET (1u << 2)
#define LD_CONFIG (1u << 3)
#define LD_FS (1u << 4)
#define LD_PROTOCOL (1u << 5)
#define LD_MM (1u << 6)
#define LD_HTTP (1u << 7)
#define LD_APP (1u << 8)
#define LD_CONTROL (1u << 9)
#define LD_CIRC (1u << 10)
#define LD_REND (1u << 11)
#define LD_BUG (1u << 12)
#define LD_DIR (1u << 13)
#define LD_DIRSERV (1u << 14)
#define LD_OR (1u << 15)
#define LD_EDGE (1u << 16)
#define LD_EXIT LD_EDGE
#define LD_ACCT (1u << 17)
#define LD_HIST (1u << 18)
#define LD_HANDSHAKE (1u << 19)
#define LD_HEARTBEAT (1u << 20)
#define LD_CHANNEL (1u << 21)
#define LD_SCHED (1u << 22)
#define N_LOGGING_DOMAINS 23
#define LD_ALL_DOMAINS (~0u)
/* Flag bits, not domains. */
/* Never print the function name, whatever the severity. */
#define LD_NOFUNCNAME (1u << 30)
/* Do not call callback targets from inside this call; queue the line for the next flush. */
#define LD_NOCB (1u << 31)

/* masks[severity - LOG_ERR]: the domains a target accepts at each severity. */
struct log_severity_list_t {
    log_domain_mask_t masks[LOG_DEBUG - LOG_ERR + 1];
};

/* msg is borrowed for the call: the line without time, severity and domains, newline included. */
typedef void (*log_callback)(int severity, log_domain_mask_t domain, const char *msg);

struct ratelim_t;
struct smartlist_t;
struct timeval;

#ifdef __GNUC__
#define MOX_CHECK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define MOX_CHECK_SENTINEL __attribute__((sentinel))
#else
#define MOX_CHECK_PRINTF(fmt, args)
#define MOX_CHECK_SENTINEL
#endif

/* Creates the log lock once and the queues. With disable_startup_queue, lines are no longer held
 * back for the logs configured later. Before the first call, while no target exists, lines go
 * straight to standard error. */
void init_logging(int disable_startup_queue);
void log_fn_(int severity, log_domain_mask_t domain, const char *funcname, const char *format, ...)
    MOX_CHECK_PRINTF(4, 5);
void mox_log(int severity, log_domain_mask_t domain, const char *format, ...)
    MOX_CHECK_PRINTF(3, 4);
/* Logs unless ratelim says to suppress; a line that follows suppressed ones says how many. */
void log_fn_ratelim_(ratelim_t *ratelim, int severity, log_domain_mask_t domain,
                     const char *funcname, const char *format, ...) MOX_CHECK_PRINTF(5, 6);
/* Logs msg followed by ". (Stack trace not available)". */
void log_backtrace(int severity, log_domain_mask_t domain, const char *msg);

/* Adds a target writing to fd, which stays open when the target goes. name and severity are
 * copied. */
void add_stream_log(const log_severity_list_t *severity, const char *name, int fd);
/* Opens (creating, 0644; emptied when truncate_log) and adds a file target; 0, or -1 when the file
 * cannot be opened, positioned or written. */
[[nodiscard]] int add_file_log(const log_severity_list_t *severity, const char *filename,
                               int truncate_log);
/* severity is copied. Returns 0. */
int add_callback_log(const log_severity_list_t *severity, log_callback cb);
/* Every target calling cb accepts loglevelMax (most severe) .. loglevelMin, all domains. */
void change_callback_log_severity(int loglevelMin, int loglevelMax, log_callback cb);
/* The start-up target: standard output, min_severity .. LOG_ERR, all domains, temporary. */
void add_temp_log(int min_severity);
/* Clears severity_out, then all domains from maxSeverity (most severe) down to minSeverity. */
void set_log_severity_config(int minSeverity, int maxSeverity, log_severity_list_t *severity_out);
/* Parses the severity part of a Log value; 0 with *cfg moved to the destination word (or the
 * end), -1 on a bad or empty text (*cfg unchanged). */
[[nodiscard]] int parse_log_severity_config(const char **cfg, log_severity_list_t *severity_out);
/* LOG_ERR .. LOG_DEBUG for "err" .. "debug" in any case, -1 otherwise. */
[[nodiscard]] int parse_log_level(const char *level);
/* Static text; level must be LOG_ERR .. LOG_DEBUG. */
const char *log_level_to_string(int level);
/* The most verbose severity any target accepts, at least LOG_ERR. */
int get_min_log_level(void);
void set_log_time_granularity(int granularity_msec);
void logs_set_domain_logging(int enabled);
/* name (or null) is copied; it heads the banner of a newly opened log file. */
void log_set_application_name(const char *name);
/* Reconfiguration: mark the current targets temporary, add the new ones, then either close the
 * temporary ones or roll back (the new ones go, the old ones stay). */
void mark_logs_temp(void);
void close_temp_logs(void);
void rollback_log_changes(void);
/* Ends start-up queuing and gives the held-back lines to the targets that did not show them. */
void flush_log_messages_from_startup(void);
/* Calls the callback targets for the lines queued with LD_NOCB. */
void flush_pending_log_callbacks(void);
void switch_logs_debug(void);
void truncate_logs(void);
/* Appends copies of the names; caller frees them. */
void mox_log_get_logfile_names(smartlist_t *out);
void mox_log_update_sigsafe_err_fds(void);
/* *out is borrowed; valid until the next mox_log_update_sigsafe_err_fds. Returns the count. */
int mox_log_get_sigsafe_err_fds(const int **out);
/* Crash-path output: no lock, no allocation, no formatter. Further texts end with a null. */
void mox_log_err_sigsafe(const char *m, ...) MOX_CHECK_SENTINEL;
void logs_free_all(void);

/* The quick filter: a line no target wants costs this one comparison. */
extern int log_global_min_severity_;

#ifdef LOG_PRIVATE
/* Room for one line: 10238 characters of text, the newline and the terminator. */
#define LOG_MAX_LINE_TEXT 10238
#define LOG_LINE_BUF_LEN (LOG_MAX_LINE_TEXT + 2)
/* Start-up lines stop being held back once this many bytes are queued. */
#define LOG_MAX_STARTUP_BYTES 65535
#define LOG_MAX_SIGSAFE_FDS 8
/* The wall clock of line prefixes; tests replace it. */
typedef void (*log_clock_fn_t)(struct timeval *out);
extern log_clock_fn_t log_clock_fn;
/* Back to the state of a fresh process, with the lock kept and start-up queuing on again. */
void logs_reset_for_testing(void);
#endif

#define log_fn(severity, domain, ...)                                                              \
    do {                                                                                           \
        if ((severity) <= log_global_min_severity_)                                                \
            log_fn_(severity, domain, __func__, __VA_ARGS__);                                      \
    } while (0)
#define log_fn_ratelim(ratelim, severity, domain, ...)                                             \
    do {                                                                                           \
        if ((severity) <= log_global_min_severity_)                                                \
            log_fn_ratelim_(ratelim, severity, domain, __func__, __VA_ARGS__);                     \
    } while (0)
#define log_err(domain, ...) log_fn(LOG_ERR, domain, __VA_ARGS__)
#define log_warn(domain, ...) log_fn(LOG_WARN, domain, __VA_ARGS__)
#define log_notice(domain, ...) log_fn(LOG_NOTICE, domain, __VA_ARGS__)
#define log_info(domain, ...) log_fn(LOG_INFO, domain, __VA_ARGS__)
#define log_debug(domain, ...) log_fn(LOG_DEBUG, domain, __VA_ARGS__)

#endif
