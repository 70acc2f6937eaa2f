/* Installing options. The reversible stage does what can still be undone (event base, descriptor
 * limit, data directory, listeners, logs) and rolls back on failure; the acting stage configures
 * the rest, and a failure there leaves a process that cannot be trusted, so it ends. A one-shot
 * command stops after the transports. Both stages are tables of steps (config_hooks.h) that the
 * top of the ladder fills: the steps below are config's own, the others reach higher
 * subsystems. */
#define CONFIG_PRIVATE
#define CONFIG_PORTS_PRIVATE
#define CONFIG_HOOKS_PRIVATE
#include "or/config/config_act.h"

#include "or/config/config_files.h"

#include "common/compat.h"
#include "common/compat_socket.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/bridge_line_st.h"
#include "or/config/config.h"
#include "or/config/config_dirlines.h"
#include "or/config/config_hooks.h"
#include "or/config/config_ports.h"
#include "or/config/config_services.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/config/transports.h"
#include "or/control/control_events.h"
#include "or/mainloop/connection_st.h"
#include "or/nodelist/networkstatus_st.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

/* The text of DirPortFrontPage. */
static char *global_dirfrontpagecontents = nullptr;
// Set once the disabling has succeeded and kept for the life of the process, so later
// installations don't repeat the call. After a failure it stays 0 and the next set_options tries
// again.
static int disabled_debugger_attach = 0;
// Set once the notice about leaving attachment possible has been logged, so that it appears a
// single time. It also decides whether a later successful disabling is worth a notice of its own.
static int warned_debugger_attach = 0;

// Borrowed; null when no page is configured or its file could not be read. The text is freed and
// read again while options are installed, so the pointer must not be kept across a set_options.
const char *get_dirportfrontpage(void)
{
    return global_dirfrontpagecontents;
}

void config_act_free_all(void)
{
    mox_free(global_dirfrontpagecontents);
}

/* ---- The reversible stage ---- */

/* Creates the missing parents of path with the user's usual mode, so that a first run on a
 * machine without (say) ~/.local/share finds its default data directory's home. The directory
 * itself is left to check_private_dir. 0 or -1 (logged). */
static int create_parent_directories(const char *path)
{
    // Trailing slashes go first: with "/a/b/" the last component must be b, which is left to the
    // caller, and not an empty name that would make b count as a parent.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    // The search starts at 1, so the root itself is not tried. For "/home/u/.local/share/mox" the
    // loop visits "/home", "/home/u", "/home/u/.local" and "/home/u/.local/share", each one
    // existing before the next is created.
    for (size_t slash = p.find('/', 1); slash != std::string::npos;
         slash = p.find('/', slash + 1)) {
        const std::string parent = p.substr(0, slash);
        struct stat st;
        if (stat(parent.c_str(), &st) == 0)
            continue;
        // Only a missing parent is created; any other stat error ends the walk. EEXIST counts as
        // success because another process may create the directory between the stat and the mkdir.
        // The umask narrows 0777.
        if (errno != ENOENT || (mkdir(parent.c_str(), 0777) < 0 && errno != EEXIST)) {
            log_warn(LD_FS, "Error creating directory %s: %s", parent.c_str(), strerror(errno));
            return -1;
        }
    }
    return 0;
}

/* Step 7: the data directory, created with its parents when running, only checked for a one-shot
 * command, which changes nothing there: its mode stays as it is. 0 or -1 with *msg set. */
static int check_data_directory(const or_options_t *options, int running, char **msg)
{
    cpd_check_t cpd = running ? CPD_CREATE : CPD_CHECK | CPD_KEEP_MODE;
    if (options->DataDirectoryGroupReadable)
        cpd |= CPD_GROUP_READ;
    // Parents are made only when the directory itself is missing, and before check_private_dir,
    // which creates just the last component. Either failure gives the caller the same message; the
    // failing parent is named in the log.
    if ((running && file_status(options->DataDirectory) == FN_NOENT &&
         create_parent_directories(options->DataDirectory) < 0) ||
        check_private_dir(options->DataDirectory, cpd) < 0) {
        mox_asprintf(msg, "Couldn't access/create private data directory \"%s\"",
                     options->DataDirectory);
        return -1;
    }
    return 0;
}

/* Step 9. */
static void warn_about_safe_logging(const or_options_t *old_options, const or_options_t *options,
                                    int old_min_log_level)
{
    // Read after the new logs were kept, so this is the level now in force. Larger numbers are
    // more verbose, which is why LOG_INFO and above count as more than notice.
    const int new_min_log_level = get_min_log_level();
    const int more_than_notice = new_min_log_level >= LOG_INFO;
    const int level_changed = new_min_log_level != old_min_log_level;
    const char *badness = nullptr;
    // Any setting but SAFELOG_SCRUB_ALL counts as disabled. That is reported at the first
    // installation and whenever the setting changes; otherwise a warning needs a level that both
    // changed and lies above notice. Reloading the same configuration therefore stays silent,
    // while going from notice to info warns.
    if (options->SafeLogging_ != SAFELOG_SCRUB_ALL) {
        if (!old_options || old_options->SafeLogging_ != options->SafeLogging_)
            badness = more_than_notice ? "you disabled SafeLogging, and you're logging more than "
                                         "\"notice\""
                                       : "you disabled SafeLogging";
        else if (more_than_notice && level_changed)
            badness = "you disabled SafeLogging, and you're logging more than \"notice\"";
    } else if (more_than_notice && level_changed) {
        badness = "you're logging more than \"notice\"";
    }
    if (badness)
        log_warn(LD_GENERAL,
                 "Your log may contain sensitive information - %s. Don't log unless it serves "
                 "an important reason. Overwrite the log afterwards.",
                 badness);
}

// A one-shot command stays in the foreground even when RunAsDaemon is set.
int config_act_start_daemon(const or_options_t *, or_options_t *options, char **)
{
    if (options->command == CMD_RUN_MOX && options->RunAsDaemon)
        start_daemon();
    return 0;
}

int config_act_refuse_control_socket(const or_options_t *, or_options_t *options, char **msg)
{
    if (options->ControlSocket || options->ControlSocketsGroupWritable) {
        *msg = mox_strdup("Unix domain sockets (ControlSocket) not supported on this OS/with this "
                          "build.");
        return -1;
    }
    return 0;
}

/* The data directory comes before the listeners: a second process on the same directory must
 * stop at its lock before it binds ports that the first one holds. */
int config_act_data_directory(const or_options_t *, or_options_t *options, char **msg)
{
    /* Hashing a password reads no configuration and needs no data directory. */
    if (options->command == CMD_HASH_PASSWORD)
        return 0;
    const int running = options->command == CMD_RUN_MOX;
    if (check_data_directory(options, running, msg) < 0)
        return -1;
    // On a later set_options the process already holds the lock, so it is not taken again.
    // One-shot commands don't take it and can work beside a running daemon.
    if (running && !have_lockfile() && try_locking(options, 1) < 0) {
        mox_asprintf(msg, "Couldn't lock the data directory \"%s\"", options->DataDirectory);
        return -1;
    }
    return 0;
}

int config_act_conn_limit(const or_options_t *, or_options_t *options, char **msg)
{
    if (options->command != CMD_RUN_MOX)
        return 0;
    // The limit obtained is stored in the new record's ConnLimit_, a derived value beside the
    // configured ConnLimit.
    if (set_max_file_descriptors(options->ConnLimit, &options->ConnLimit_) < 0) {
        *msg = mox_strdup("Problem with ConnLimit value. See logs for details.");
        return -1;
    }
    return 0;
}

// Applies the previous record's ConnLimit again. At the first installation there is no earlier
// limit to return to. The result is ignored because the change is already being refused.
void config_act_conn_limit_rollback(const or_options_t *old_options, or_options_t *options)
{
    if (options->command == CMD_RUN_MOX && old_options)
        (void)set_max_file_descriptors(old_options->ConnLimit, &options->ConnLimit_);
}

int config_act_ports(const or_options_t *, or_options_t *options, char **msg)
{
    if (options->command != CMD_RUN_MOX)
        return 0;
    int n_ports = 0;
    if (parse_ports(options, 0, msg, &n_ports, nullptr) < 0) {
        // options_act_reversible asserts that a failing step has set *msg, so a parse failure
        // without a text gets a general one here.
        if (!*msg)
            *msg = mox_strdup("Unexpected problem parsing port config");
        return -1;
    }
    return 0;
}

// The command test mirrors the one in config_act_ports: a one-shot command opened no listeners, so
// there is nothing to undo or, in the commit, to keep.
void config_act_ports_rollback(const or_options_t *, or_options_t *options)
{
    if (options->command == CMD_RUN_MOX)
        config_ports_rollback();
}

void config_act_ports_commit(const or_options_t *, or_options_t *options)
{
    if (options->command == CMD_RUN_MOX)
        config_ports_commit();
}

int config_act_lock_memory(const or_options_t *, or_options_t *options, char **msg)
{
    if (options->DisableAllSwap && mox_mlockall() < 0) {
        *msg = mox_strdup("DisableAllSwap failure. Do you have proper permissions?");
        return -1;
    }
    return 0;
}

int config_act_switch_user(const or_options_t *, or_options_t *options, char **msg)
{
    if (options->User) {
        // The question of low ports must be settled, that is not -1, before the process changes
        // its user.
        mox_assert(config_have_low_ports() != -1);
        if (switch_id(options->User) < 0) {
            *msg = mox_strdup("Problem with User value. See logs for details.");
            return -1;
        }
    }
    return 0;
}

/* The most verbose level in use before the Log lines being installed, for the SafeLogging
 * warnings once they are kept. */
static int min_log_level_before_logs = LOG_ERR;

/* The new logs are opened beside the old ones, which stay until every later step has applied:
 * a change that a later step refuses keeps the old logs. */
int config_act_logs(const or_options_t *old_options, or_options_t *options, char **msg)
{
    // Must be read before the new logs are opened, and before the command test, because the commit
    // compares against it for one-shot commands too.
    min_log_level_before_logs = get_min_log_level();
    if (options->command != CMD_RUN_MOX)
        return 0;
    // Marks the logs that are open now, so that the commit can close just these once the new ones
    // are kept.
    mark_logs_temp();
    if (options_init_logs(old_options, options, 0) < 0) {
        *msg = mox_strdup("Failed to init Log options. See logs for details.");
        // The stage rolls back only the steps before the failing one, so this step has to undo its
        // own marking and any logs it already opened.
        config_act_logs_rollback(old_options, options);
        return -1;
    }
    return 0;
}

void config_act_logs_rollback(const or_options_t *, or_options_t *options)
{
    if (options->command != CMD_RUN_MOX)
        return;
    rollback_log_changes();
    control_adjust_event_log_severity();
}

void config_act_logs_commit(const or_options_t *old_options, or_options_t *options)
{
    if (options->command == CMD_RUN_MOX) {
        // The order matters: the old logs close first, then the controller callback is registered,
        // and only then are the messages saved since startup flushed, so that they reach the logs
        // that stay.
        close_temp_logs();
        // The callback starts with an empty severity mask; control_adjust_event_log_severity then
        // sets it to what the controllers want.
        log_severity_list_t none;
        memset(&none, 0, sizeof(none));
        (void)add_callback_log(&none, control_event_logmsg);
        control_adjust_event_log_severity();
        mox_log_update_sigsafe_err_fds();
        flush_log_messages_from_startup();
    }
    // Outside the command test, so one-shot commands give the warning as well.
    warn_about_safe_logging(old_options, options, min_log_level_before_logs);
}

/* Runs the reversible steps; on a failure, rolls back the ones that applied, the last first. */
static int options_act_reversible(const or_options_t *old_options, char **msg)
{
    // set_options has already installed the new record, so this is the new one, and steps may
    // write derived values such as ConnLimit_ into it.
    or_options_t *options = get_options_mutable();
    const config_reversible_step_t *steps = config_hooks.reversible_steps;
    const size_t n = config_hooks.n_reversible_steps;
    // Counts the steps that applied and, after a break, is also the index of the failing step. If
    // step 3 of 5 (counting from 0) fails, steps 2, 1 and 0 are rolled back and step 3 is not, so
    // a failing step must clean up after itself. A row without an apply function counts as
    // applied.
    size_t applied = 0;
    for (; applied < n; ++applied) {
        if (steps[applied].apply && steps[applied].apply(old_options, options, msg) < 0)
            break;
    }
    if (applied < n) {
        mox_assert(*msg);
        while (applied-- > 0) {
            if (steps[applied].rollback)
                steps[applied].rollback(old_options, options);
        }
        return -1;
    }
    // Commits run only when every step has applied, and also from the last row to the first. They
    // return nothing, so a commit has no way to refuse the change.
    while (applied-- > 0) {
        if (steps[applied].commit)
            steps[applied].commit(old_options, options);
    }
    return 0;
}

/* ---- The acting stage ---- */

/* Step 2. */
static void consider_debugger_attachment(const or_options_t *options, int running)
{
    // Attachment is disabled only in a running daemon; a one-shot command with the option set does
    // and logs nothing. The success notice appears only if the opposite was announced earlier.
    if (options->DisableDebuggerAttachment && !disabled_debugger_attach && running) {
        const int ok = mox_disable_debugger_attach() == 0;
        if (ok && warned_debugger_attach)
            log_notice(LD_CONFIG, "Disabled attaching debuggers for unprivileged users.");
        disabled_debugger_attach = ok;
    } else if (!options->DisableDebuggerAttachment && !warned_debugger_attach) {
        log_notice(LD_CONFIG, "Not disabling debugger attaching for unprivileged users.");
        warned_debugger_attach = 1;
    }
}

config_act_result_t config_act_debugger_attachment(const or_options_t *, or_options_t *options)
{
    consider_debugger_attachment(options, options->command == CMD_RUN_MOX);
    return CONFIG_ACT_NEXT;
}

// Normally passes at once, because config_act_data_directory has already taken the lock. A failure
// here ends the process, whereas there it only refuses the new options.
config_act_result_t config_act_lock(const or_options_t *, or_options_t *options)
{
    if (options->command == CMD_RUN_MOX && !have_lockfile() && try_locking(options, 1) < 0)
        return CONFIG_ACT_FAIL;
    return CONFIG_ACT_NEXT;
}

config_act_result_t config_act_refuse_webgate(const or_options_t *, or_options_t *options)
{
    if (options->WebgateMode) {
        log_err(LD_CONFIG, "This copy of Mox was not compiled to run in 'webgate mode'. It "
                           "cannot be run with the WebgateMode moxrc option enabled. To enable "
                           "WebgateMode recompile with the --enable-webgate-mode option.");
        return CONFIG_ACT_FAIL;
    }
    return CONFIG_ACT_NEXT;
}

config_act_result_t config_act_note_ext_orport(const or_options_t *, or_options_t *options)
{
    if (server_mode(options) && options->ServerTransportPlugin && !options->ExtORPort_lines)
        log_notice(LD_CONFIG,
                   "We use pluggable transports but the Extended ORPort is disabled. Mox and "
                   "your pluggable transports proxy communicate with each other via the Extended "
                   "ORPort so it is suggested you enable it: it will also allow your Bridge to "
                   "collect statistics about its clients that use pluggable transports. Please "
                   "enable it using the ExtORPort moxrc option (e.g. set 'ExtORPort auto').");
    return CONFIG_ACT_NEXT;
}

/* Step 12. */
static int configure_transports(const or_options_t *options)
{
    // Mark, parse and sweep belong together in this order: what is known is marked, the lines
    // parsed next claim what they still name, and the sweeps drop the rest. Sweeping earlier would
    // drop transports that are still configured.
    mark_transport_list();
    pt_prepare_proxy_list_for_config_read();
    if (!options->DisableNetwork) {
        for (const config_line_t *cl = options->ClientTransportPlugin; cl; cl = cl->next) {
            // The last argument tells client lines (0) from server lines (1).
            if (parse_transport_line(options, cl->value, 0, 0) < 0) {
                log_warn(LD_BUG, "Previously validated ClientTransportPlugin line could not be "
                                 "added!");
                return -1;
            }
        }
        if (server_mode(options)) {
            for (const config_line_t *cl = options->ServerTransportPlugin; cl; cl = cl->next) {
                if (parse_transport_line(options, cl->value, 0, 1) < 0) {
                    log_warn(LD_BUG, "Previously validated ServerTransportPlugin line could not "
                                     "be added!");
                    return -1;
                }
            }
        }
    }
    sweep_transport_list();
    sweep_proxy_list();
    /* Verifying a configuration starts none of its programs, and a process whose network is off
     * (DisableNetwork, or hibernation) starts them later; the proxies stay registered. */
    if (options->command == CMD_RUN_MOX && pt_proxies_configuration_pending() &&
        !options->DisableNetwork && !config_hook_we_are_hibernating())
        pt_configure_remaining_proxies();
    return 0;
}

config_act_result_t config_act_transports(const or_options_t *, or_options_t *options)
{
    return configure_transports(options) < 0 ? CONFIG_ACT_FAIL : CONFIG_ACT_NEXT;
}

// CONFIG_ACT_DONE ends options_act with success. The steps for the PID file and the front page
// don't test the command themselves, so they must come after this one in the table.
config_act_result_t config_act_stop_unless_running(const or_options_t *, or_options_t *options)
{
    return options->command == CMD_RUN_MOX ? CONFIG_ACT_NEXT : CONFIG_ACT_DONE;
}

config_act_result_t config_act_pidfile(const or_options_t *, or_options_t *options)
{
    // A PID file that can't be written is only a warning; the daemon runs on without it.
    if (options->PidFile && write_pidfile(options->PidFile) < 0)
        log_warn(LD_CONFIG, "Unable to write PIDFile %s", escaped(options->PidFile));
    return CONFIG_ACT_NEXT;
}

config_act_result_t config_act_outbound_addresses(const or_options_t *, or_options_t *options)
{
    // Acting steps have no message parameter, so the text is logged and freed here. It may be null
    // even on failure.
    char *msg = nullptr;
    if (parse_outbound_addresses(options, 0, &msg) < 0) {
        log_warn(LD_BUG, "Failed parsing outbound bind addresses: %s", msg ? msg : "");
        mox_free(msg);
        return CONFIG_ACT_FAIL;
    }
    return CONFIG_ACT_NEXT;
}

/* Step 34. */
static void load_front_page(const or_options_t *options)
{
    // The file is read at each installation, even if its path is unchanged, so a reload picks up
    // an edited page.
    mox_free(global_dirfrontpagecontents);
    if (!options->DirPortFrontPage)
        return;
    global_dirfrontpagecontents = read_file_to_str(options->DirPortFrontPage, 0, nullptr);
    if (!global_dirfrontpagecontents)
        log_warn(LD_CONFIG, "DirPortFrontPage file '%s' not found. Continuing anyway.",
                 options->DirPortFrontPage);
}

config_act_result_t config_act_front_page(const or_options_t *, or_options_t *options)
{
    load_front_page(options);
    return CONFIG_ACT_NEXT;
}

/* Runs the acting steps until one fails or says the rest do not apply. 0 or -1. */
static int options_act(const or_options_t *old_options)
{
    or_options_t *options = get_options_mutable();
    // CONFIG_ACT_DONE and reaching the end of the table both return 0; only CONFIG_ACT_FAIL gives
    // -1, on which set_options ends the process.
    for (size_t i = 0; i < config_hooks.n_act_steps; ++i) {
        const config_act_result_t r = config_hooks.act_steps[i](old_options, options);
        if (r == CONFIG_ACT_FAIL)
            return -1;
        if (r == CONFIG_ACT_DONE)
            break;
    }
    return 0;
}

/* Tells controllers which options differ between old_options and the new record. */
static void send_conf_changed(const or_options_t *old_options, const or_options_t *new_options)
{
    // A flat list of pairs, key then value. An option that now has two lines adds four elements;
    // one that is now unset adds its name and a null, so the length is always even.
    smartlist_t *elements = smartlist_new();
    for (const config_var_t *var = options_format.vars; var->name; ++var) {
        if (var->type == CONFIG_TYPE_OBSOLETE || var->type == CONFIG_TYPE_LINELIST_S)
            continue;
        if (config_is_same(&options_format, new_options, old_options, var->name))
            continue;
        config_line_t *lines =
            config_get_assigned_option(&options_format, new_options, var->name, 1);
        if (!lines) {
            smartlist_add(elements, mox_strdup(var->name));
            smartlist_add(elements, nullptr);
        }
        for (const config_line_t *line = lines; line; line = line->next) {
            // The key comes from the line and not from the table row, so a row whose lines carry
            // other names is reported under those names.
            smartlist_add(elements, mox_strdup(line->key));
            smartlist_add(elements, mox_strdup(line->value));
        }
        config_free_lines(lines);
    }
    (void)control_event_conf_changed(elements);
    // The list owns its copies of the strings, which live only until the event has been sent.
    SMARTLIST_FOREACH(elements, char *, cp, mox_free(cp));
    smartlist_free(elements);
}

static void options_act_exit(void)
{
    log_err(LD_BUG, "Acting on config options left us in a broken state. Dying.");
    exit(1);
}

// Returns 0 and takes ownership of new_val, or returns -1 with the previous record back in place,
// new_val still the caller's and *msg a text the caller frees. A failure in the acting stage
// doesn't return.
int set_options(or_options_t *new_val, char **msg)
{
    mox_assert(msg);
    *msg = nullptr;
    // Swapped in before any step runs, because the steps and the code they call read the options
    // through get_options.
    or_options_t *old_options = options_swap_current_(new_val);
    if (options_act_reversible(old_options, msg) < 0) {
        mox_assert(*msg);
        (void)options_swap_current_(old_options);
        return -1;
    }
    if (options_act(old_options) < 0)
        options_act_exit();
    // The first installation has no earlier record to compare with, so controllers are told
    // nothing.
    if (old_options)
        send_conf_changed(old_options, new_val);
    // Freed last, since the steps and the comparison above still read it. Pointers obtained from
    // get_options before this call are invalid from here on.
    or_options_free(old_options);
    return 0;
}
