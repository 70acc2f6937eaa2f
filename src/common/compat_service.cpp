/* The service manager of our own: records under the application-data folder, detached launches,
 * the stop control as SIGTERM, and the control dispatcher of the service's process. */
#define COMPAT_SERVICE_PRIVATE
#include "common/compat_service.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.h"
#include "common/process.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"

// Runs background services without a system service manager, using a folder that holds a record, a
// status file and a log for each service. The manager's side creates and edits records, launches
// the recorded command detached, and judges a service by its status file together with whether its
// process lives. The launched process learns its name and folder from the environment, runs its
// main function on a second thread and turns SIGTERM into calls of the registered handler. Both
// sides meet only in the status file and that signal. Failures leave a code in a per-thread
// variable.
struct mox_service_manager_t {
    char *dir;
};

struct mox_service_t {
    char *dir;
    char *name;
};

// Set on failure and not reset on success, so it means something only right after a call has
// failed. Each thread has its own.
static thread_local int last_error = 0;

/* The environment through which a launched service knows its manager. */
static const char SERVICE_NAME_ENV[] = "MOX_SERVICE_NAME";
static const char SERVICE_DIR_ENV[] = "MOX_SERVICE_DIR";
/* Service names are file names in the manager's folder. */
static constexpr size_t MAX_SERVICE_NAME_LEN = 64;

// Returns -1 so that a caller can record the error and leave in one statement. Passing errno is
// fine, since it is read before anything here runs.
static int fail_with(int err)
{
    last_error = err;
    return -1;
}

int mox_service_last_error(void)
{
    return last_error;
}

char *mox_service_strerror(int err)
{
    static const struct {
        int err;
        const char *text;
    } texts[] = {
        {MOX_ERROR_ACCESS_DENIED, "Access is denied."},
        {MOX_ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
        {MOX_ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running."},
        {MOX_ERROR_SERVICE_DOES_NOT_EXIST,
         "The specified service does not exist as an installed service."},
        {MOX_ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
        {MOX_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
         "The service process could not connect to the service controller."},
        {MOX_ERROR_EXCEPTION_IN_SERVICE,
         "An exception occurred in the service when handling the control request."},
        {MOX_ERROR_SERVICE_EXISTS, "The specified service already exists."},
    };
    // The module's own codes are looked up first, then 0, and what is left is taken as an errno
    // value. Each way out returns a fresh copy, so the caller can free the result without knowing
    // where it came from.
    for (const auto &t : texts)
        if (t.err == err)
            return mox_strdup(t.text);
    if (err == 0)
        return mox_strdup("The operation completed successfully.");
    return mox_strdup(strerror(err));
}

/* ---- The folder and the records ---- */

char *mox_service_folder(void)
{
    // With XDG_DATA_HOME unset and HOME=/home/u the folder is /home/u/.local/share/services. When
    // neither variable holds an absolute path there is no folder, and the result is null.
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    std::string base;
    /* A relative XDG_DATA_HOME is to be ignored, as the base-directory rules say. */
    if (xdg && xdg[0] == '/')
        base = xdg;
    else if (home && home[0] == '/')
        base = std::string(home) + "/.local/share";
    else
        return nullptr;
    return mox_strdup((base + "/services").c_str());
}

/* Creates dir and its missing parents: the parents with the user's usual mode, dir itself
 * private. 0 or -1 with errno. */
static int make_dir_with_parents(const std::string &dir)
{
    // Starts at 1 to step over the leading slash. For /a/b/services it makes /a and then /a/b; the
    // last part has no slash after it and is left to the mkdir below.
    for (size_t pos = 1; (pos = dir.find('/', pos)) != std::string::npos; ++pos) {
        const std::string parent = dir.substr(0, pos);
        if (mkdir(parent.c_str(), 0777) < 0 && errno != EEXIST)
            return -1;
    }
    if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST)
        return -1;
    // EEXIST above says only that the name is taken, perhaps by a plain file, so the kind is
    // checked here.
    struct stat st;
    if (stat(dir.c_str(), &st) < 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

// Returns 1 for 1 to 64 letters, digits, '-', '_' or '.', not starting with '.'. Names are pasted
// into paths, so a slash or the name .. would lead out of the manager's folder. Null counts as
// empty and is refused.
static int service_name_ok(const char *name)
{
    const size_t len = name ? strlen(name) : 0;
    if (!len || len > MAX_SERVICE_NAME_LEN || name[0] == '.')
        return 0;
    for (const char *c = name; *c; ++c)
        if (!MOX_ISALNUM(*c) && *c != '-' && *c != '_' && *c != '.')
            return 0;
    return 1;
}

// The suffixes in use are .service for the record, .status for the state and .log for the output.
static std::string service_file(const mox_service_t *svc, const char *suffix)
{
    return std::string(svc->dir) + "/" + svc->name + suffix;
}

/* The value of key in the record text, or "". */
static std::string record_get(const char *record, const char *key)
{
    const size_t klen = strlen(key);
    for (const char *line = record; line && *line;) {
        const char *eol = strchr(line, '\n');
        const size_t len = eol ? (size_t)(eol - line) : strlen(line);
        // The space after the key must match too, so a key never matches a longer one that begins
        // with it. For key Account and line "Account bob", klen is 7 and the value is the 3 bytes
        // from offset 8. The first matching line wins.
        if (len > klen && !strncmp(line, key, klen) && line[klen] == ' ')
            return std::string(line + klen + 1, len - klen - 1);
        line = eol ? eol + 1 : nullptr;
    }
    return "";
}

// A record holds one value per line, so a line break inside a value would begin a new line and
// could be read back as another key. Null is accepted; callers put a default in its place.
static int value_ok(const char *v)
{
    return !v || (!strchr(v, '\n') && !strchr(v, '\r'));
}

/* Writes the record atomically. 0 or -1. */
static int write_record(const mox_service_t *svc, const std::string &text)
{
    // EIO stands in when the write failed without setting errno, so that a failure never reports
    // code 0.
    if (write_str_to_file(service_file(svc, ".service").c_str(), text.c_str(), 0) < 0)
        return fail_with(errno ? errno : EIO);
    return 0;
}

/* The record's text, or null with the error set. Caller frees. */
static char *read_record(const mox_service_t *svc)
{
    char *text = read_file_to_str(service_file(svc, ".service").c_str(), 0, nullptr);
    if (!text)
        last_error = errno == ENOENT ? MOX_ERROR_SERVICE_DOES_NOT_EXIST : errno;
    return text;
}

/* The status record: one line of fixed fields, written in place with one write so that the
 * service can still update it after it gave up the rights to its folder. */
static int write_status_file(const char *path, const mox_service_status_t *st, long pid)
{
    char line[256];
    const int n =
        snprintf(line, sizeof(line),
                 "state=%d pid=%010ld exit=%010d svcexit=%010d checkpoint=%010d "
                 "wait=%010d type=%04d accepted=%04d\n",
                 st->current_state, pid, st->win32_exit_code, st->service_specific_exit_code,
                 st->check_point, st->wait_hint, st->service_type, st->controls_accepted);
    // O_TRUNC is left out on purpose: the zero-padded fields let a new line cover the old one, and
    // a reader does not meet an emptied file between two steps. Pid 1234 is written as 0000001234.
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail_with(errno);
    const ssize_t w = pwrite(fd, line, (size_t)n, 0);
    // Saved before close, which may change errno. A short write sets no errno and is reported as
    // EIO.
    const int e = errno;
    close(fd);
    if (w != n)
        return fail_with(w < 0 ? e : EIO);
    return 0;
}

/* Reads the status record; a missing one is a stopped service. 0 or -1. */
static int read_status_file(const char *path, mox_service_status_t *st, long *pid)
{
    // The defaults describe a stopped service with pid 0. They stand when the file is missing,
    // empty or does not parse.
    memset(st, 0, sizeof(*st));
    st->service_type = MOX_SERVICE_WIN32_OWN_PROCESS;
    st->current_state = MOX_SERVICE_STOPPED;
    *pid = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : fail_with(errno);
    char line[256];
    const ssize_t r = read(fd, line, sizeof(line) - 1);
    close(fd);
    if (r <= 0)
        return 0;
    line[r] = '\0';
    mox_service_status_t got;
    memset(&got, 0, sizeof(got));
    long got_pid = 0;
    // Parsed into a separate struct and copied only when all eight fields were read, so a damaged
    // line cannot leave a half-filled status. %d and %ld read decimal in spite of leading zeros,
    // so type=0016 comes back as 16.
    if (sscanf(line,
               "state=%d pid=%ld exit=%d svcexit=%d checkpoint=%d wait=%d type=%d accepted=%d",
               &got.current_state, &got_pid, &got.win32_exit_code, &got.service_specific_exit_code,
               &got.check_point, &got.wait_hint, &got.service_type, &got.controls_accepted) != 8)
        return 0;
    *st = got;
    *pid = got_pid;
    return 0;
}

/* Whether pid names a live process (an ended one that nobody reaped yet does not count). */
static int process_is_alive(long pid)
{
    if (pid <= 0)
        return 0;
    // Signal 0 sends nothing and only tests that the process exists. EPERM means it exists but
    // belongs to another user, so it counts as alive.
    if (kill((pid_t)pid, 0) < 0 && errno != EPERM)
        return 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
    FILE *f = fopen(path, "re");
    // Without a readable /proc entry the answer of kill stands.
    if (!f)
        return 1;
    char state = 0;
    // Skips the pid and the name in parentheses and takes the state letter: "1234 (mox) S 1" gives
    // S. Z marks a process that has ended and waits to be reaped.
    const int n = fscanf(f, "%*d (%*[^)]) %c", &state);
    fclose(f);
    return !(n == 1 && state == 'Z');
}

/* ---- The manager's side ---- */

mox_service_manager_t *mox_service_open_manager(int create)
{
    char *dir = mox_service_folder();
    if (!dir) {
        last_error = ENOENT;
        return nullptr;
    }
    /* Like the system's manager, this one is there before anything is installed: a folder not
     * made yet holds no services, and opening a service in it says so. */
    struct stat st;
    // A path that exists but is not a directory fails the test below without any call setting
    // errno. Clearing it first lets that case be told apart and reported as ENOTDIR.
    errno = 0;
    if (create ? make_dir_with_parents(dir) < 0
               : (stat(dir, &st) < 0 ? errno != ENOENT : !S_ISDIR(st.st_mode))) {
        last_error = errno ? errno : ENOTDIR;
        mox_free(dir);
        return nullptr;
    }
    auto *mgr = static_cast<mox_service_manager_t *>(mox_calloc(1, sizeof(mox_service_manager_t)));
    // The manager takes over dir and frees it when closed.
    mgr->dir = dir;
    return mgr;
}

void mox_service_close_manager(mox_service_manager_t *mgr)
{
    if (!mgr)
        return;
    mox_free(mgr->dir);
    mox_free_(mgr);
}

// Copies both texts, so a service handle stays usable after its manager is closed. It touches no
// file; callers check or write the record themselves.
static mox_service_t *service_handle(const mox_service_manager_t *mgr, const char *name)
{
    auto *svc = static_cast<mox_service_t *>(mox_calloc(1, sizeof(mox_service_t)));
    svc->dir = mox_strdup(mgr->dir);
    svc->name = mox_strdup(name);
    return svc;
}

void mox_service_close(mox_service_t *svc)
{
    if (!svc)
        return;
    mox_free(svc->dir);
    mox_free(svc->name);
    mox_free_(svc);
}

// Falls back to the number, such as 1000, when the user has no passwd entry. The result is a copy,
// so later passwd lookups cannot change it.
static std::string current_user_name(void)
{
    const struct passwd *pw = getpwuid(geteuid());
    return pw && pw->pw_name ? pw->pw_name : std::to_string((long)geteuid());
}

mox_service_t *mox_service_create(mox_service_manager_t *mgr, const char *name,
                                  const char *display_name, const char *command_line,
                                  const char *account)
{
    // Display name and account may be null: the service's name and the current user are used
    // instead. The command line is required, but whether its program has a full path is checked
    // only at start.
    if (!service_name_ok(name) || !command_line || !*command_line || !value_ok(display_name) ||
        !value_ok(command_line) || !value_ok(account)) {
        last_error = MOX_ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    mox_service_t *svc = service_handle(mgr, name);
    struct stat st;
    if (stat(service_file(svc, ".service").c_str(), &st) == 0) {
        last_error = MOX_ERROR_SERVICE_EXISTS;
        mox_service_close(svc);
        return nullptr;
    }
    // Each line is a key, one space and the value, which is what record_get expects. Only the
    // record is written here; with no status file yet, a query reports a stopped service.
    std::string text = std::string("Name ") + name + "\n";
    text += std::string("DisplayName ") + (display_name ? display_name : name) + "\n";
    text += "Description \n";
    text += "Account " + (account && *account ? std::string(account) : current_user_name()) + "\n";
    text += std::string("CommandLine ") + command_line + "\n";
    text += "StartType auto\n";
    if (write_record(svc, text) < 0) {
        mox_service_close(svc);
        return nullptr;
    }
    return svc;
}

int mox_service_set_description(mox_service_t *svc, const char *description)
{
    if (!value_ok(description))
        return fail_with(MOX_ERROR_INVALID_PARAMETER);
    char *record = read_record(svc);
    if (!record)
        return -1;
    // The record is rebuilt from this list and not edited in place, so a key missing here is lost
    // when a description is set. A new kind of line must be added both here and in
    // mox_service_create. Description is left out because it is written anew after DisplayName.
    static const char *const keys[] = {"Name", "DisplayName", "Account", "CommandLine",
                                       "StartType"};
    std::string text;
    for (const char *k : keys) {
        text += std::string(k) + " " + record_get(record, k) + "\n";
        if (!strcmp(k, "DisplayName"))
            text += std::string("Description ") + (description ? description : "") + "\n";
    }
    mox_free(record);
    return write_record(svc, text);
}

mox_service_t *mox_service_open(mox_service_manager_t *mgr, const char *name)
{
    if (!service_name_ok(name)) {
        last_error = MOX_ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // Only the record's presence is tested; its contents are read when they are needed.
    mox_service_t *svc = service_handle(mgr, name);
    struct stat st;
    if (stat(service_file(svc, ".service").c_str(), &st) < 0) {
        last_error = errno == ENOENT ? MOX_ERROR_SERVICE_DOES_NOT_EXIST : errno;
        mox_service_close(svc);
        return nullptr;
    }
    return svc;
}

int mox_service_delete(mox_service_t *svc)
{
    // The record decides whether the service exists, so it goes first and its failure is the one
    // reported. A missing status file is no error. The log stays, a running process is not
    // stopped, and the caller must still close svc.
    if (unlink(service_file(svc, ".service").c_str()) < 0)
        return fail_with(errno == ENOENT ? MOX_ERROR_SERVICE_DOES_NOT_EXIST : errno);
    (void)unlink(service_file(svc, ".status").c_str());
    return 0;
}

int mox_service_query_status(mox_service_t *svc, mox_service_status_t *status)
{
    long pid = 0;
    if (read_status_file(service_file(svc, ".status").c_str(), status, &pid) < 0)
        return -1;
    // The file holds what the service last said and the process table what is true now. For
    // example, a recorded running state with a dead pid becomes stopped, while a recorded stop
    // with a live pid becomes stop pending. A failed launch records pid 0 and so reads as stopped
    // at once.
    const int alive = process_is_alive(pid);
    if (status->current_state != MOX_SERVICE_STOPPED && !alive) {
        /* Ended without saying so: the manager sees a stopped service. */
        status->current_state = MOX_SERVICE_STOPPED;
        status->controls_accepted = 0;
    } else if (status->current_state == MOX_SERVICE_STOPPED && alive) {
        /* Said it stopped but is still cleaning up. */
        status->current_state = MOX_SERVICE_STOP_PENDING;
    }
    return 0;
}

static long status_pid(const mox_service_t *svc)
{
    mox_service_status_t st;
    long pid = 0;
    (void)read_status_file(service_file(svc, ".status").c_str(), &st, &pid);
    return pid;
}

// The status is filled in before the control is examined, so interrogation needs nothing more. For
// a stop it shows the state from before the signal; callers who want to see the service end must
// query again.
int mox_service_control(mox_service_t *svc, int control, mox_service_status_t *status)
{
    if (mox_service_query_status(svc, status) < 0)
        return -1;
    if (control == MOX_SERVICE_CONTROL_INTERROGATE)
        return 0;
    if (control != MOX_SERVICE_CONTROL_STOP && control != MOX_SERVICE_CONTROL_SHUTDOWN)
        return fail_with(MOX_ERROR_INVALID_PARAMETER);
    if (status->current_state == MOX_SERVICE_STOPPED)
        return fail_with(MOX_ERROR_SERVICE_NOT_ACTIVE);
    if (kill((pid_t)status_pid(svc), SIGTERM) < 0)
        return fail_with(errno == EPERM ? MOX_ERROR_ACCESS_DENIED : errno);
    return 0;
}

/* Splits the recorded command line back into arguments. Caller frees the list and its items. */
static smartlist_t *command_line_arguments(const char *cmdline)
{
    // The list comes back with at least the program's path in it. An empty command line or a
    // relative program gives null, and the list is freed here.
    smartlist_t *args = mox_split_win_cmdline(cmdline);
    if (!smartlist_len(args) || smartlist_get_as<char>(args, 0)[0] != '/') {
        /* The program must be named by its full path: a search would depend on who starts it. */
        SMARTLIST_FOREACH(args, char *, a, mox_free_(a));
        smartlist_free(args);
        return nullptr;
    }
    return args;
}

// Success means the program was executed, not that the service is ready: the state stays start
// pending until the service reports another. The caller's thread waits for that execution or its
// failure.
int mox_service_start(mox_service_t *svc)
{
    mox_service_status_t st;
    if (mox_service_query_status(svc, &st) < 0)
        return -1;
    if (st.current_state != MOX_SERVICE_STOPPED)
        return fail_with(MOX_ERROR_SERVICE_ALREADY_RUNNING);
    char *record = read_record(svc);
    if (!record)
        return -1;
    const std::string cmdline = record_get(record, "CommandLine");
    const std::string account = record_get(record, "Account");
    mox_free(record);

    /* Another account needs the rights to become it, and its own identity. */
    const struct passwd *pw = nullptr;
    uid_t uid = geteuid();
    gid_t gid = getegid();
    std::string home;
    if (!account.empty() && account != current_user_name()) {
        // Only root can take on another user's identity, so this is refused before any process is
        // made.
        if (geteuid() != 0)
            return fail_with(MOX_ERROR_ACCESS_DENIED);
        // pw points to storage that the next passwd lookup may overwrite, and the grandchild still
        // uses it. No such lookup may be added between here and the fork.
        pw = getpwnam(account.c_str());
        if (!pw)
            return fail_with(MOX_ERROR_INVALID_PARAMETER);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        home = pw->pw_dir ? pw->pw_dir : "/";
    }

    smartlist_t *args = command_line_arguments(cmdline.c_str());
    if (!args)
        return fail_with(MOX_ERROR_INVALID_PARAMETER);
    // execv needs a null pointer after the last argument. With it added, the list's own array can
    // serve as argv.
    smartlist_add(args, nullptr);
    char **argv = reinterpret_cast<char **>(args->list);

    const std::string status_path = service_file(svc, ".status");
    const std::string log_path = service_file(svc, ".log");
    mox_service_status_t pending;
    memset(&pending, 0, sizeof(pending));
    pending.service_type = MOX_SERVICE_WIN32_OWN_PROCESS;
    pending.current_state = MOX_SERVICE_START_PENDING;
    pending.wait_hint = 1000;

    int result = -1;
    int err = 0;
    int report[2];
    // Carries one error number back from the grandchild. Close-on-exec is what signals success: a
    // working execv closes the writing end, and the parent reads end of file.
    if (pipe2(report, O_CLOEXEC) < 0) {
        err = errno;
    } else {
        const pid_t child = fork();
        if (child < 0) {
            err = errno;
        } else if (child == 0) {
            /* Detached: a session of its own and a grandchild that init adopts. */
            close(report[0]);
            (void)setsid();
            // The first child exits at once and the parent reaps it, so the service is never the
            // caller's child and leaves no zombie there. The exit code tells only whether this
            // second fork worked.
            const pid_t grandchild = fork();
            if (grandchild != 0)
                _exit(grandchild < 0 ? 1 : 0);
            int e = 0;
            const int null_fd = open("/dev/null", O_RDONLY);
            const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (null_fd < 0 || log_fd < 0)
                e = errno;
            if (!e && pw &&
                (fchown(log_fd, uid, gid) < 0 || chown(status_path.c_str(), uid, gid) < 0))
                e = errno;
            // The copies made by dup2 stay open across execv, so the program reads nothing from
            // input and both its output and its errors go to the log.
            if (!e && (dup2(null_fd, 0) < 0 || dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0))
                e = errno;
            // The order matters: groups can be changed only while still root, so setuid comes
            // last. HOME then points to the new user's directory.
            if (!e && pw &&
                (initgroups(pw->pw_name, gid) < 0 || setgid(gid) < 0 || setuid(uid) < 0 ||
                 setenv("HOME", home.c_str(), 1) < 0))
                e = errno;
            // The inherited value belongs to whoever started the service; without it the data
            // folder follows the new HOME.
            if (!e && pw)
                (void)unsetenv("XDG_DATA_HOME");
            if (!e && (setenv(SERVICE_NAME_ENV, svc->name, 1) < 0 ||
                       setenv(SERVICE_DIR_ENV, svc->dir, 1) < 0 || chdir("/") < 0))
                e = errno;
            // Written here because the parent never learns the grandchild's pid. execv keeps the
            // pid, so the program finds its own number in the file, and started_by_manager relies
            // on that. It must come before execv, or the program could look too early.
            if (!e && write_status_file(status_path.c_str(), &pending, (long)getpid()) < 0)
                e = last_error;
            if (!e) {
                // Returns only on failure; on success nothing below runs.
                execv(argv[0], argv);
                e = errno;
            }
            // Replaces the start pending entry with a stopped one, pid 0 and the error as exit
            // code.
            mox_service_status_t stopped = pending;
            stopped.current_state = MOX_SERVICE_STOPPED;
            stopped.win32_exit_code = e;
            (void)write_status_file(status_path.c_str(), &stopped, 0);
            // last_error set in this process is not seen by the caller, so the number travels
            // through the pipe. A write this small arrives whole, which lets the parent test for
            // exactly sizeof(e) bytes.
            ssize_t w = write(report[1], &e, sizeof(e));
            (void)w;
            // Leaves without running exit handlers or flushing stdio buffers, both of which were
            // copied from the caller's process.
            _exit(127);
        } else {
            // The parent's own copy of the writing end must go first, or the read below would
            // never see end of file. The -1 keeps the cleanup from closing the number twice.
            close(report[1]);
            report[1] = -1;
            int wstatus = 0;
            while (waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
            }
            /* The reporting end closes on a successful exec: nothing to read means it runs. */
            int e = 0;
            ssize_t r;
            // Blocks until the grandchild has executed the program or given up. If the program is
            // missing, the 2 bytes-wide question is settled by the error number: ENOENT arrives
            // and becomes err.
            while ((r = read(report[0], &e, sizeof(e))) < 0 && errno == EINTR) {
            }
            if (r == (ssize_t)sizeof(e))
                err = e;
            else if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
                err = ECHILD;
            else
                result = 0;
        }
        close(report[0]);
        if (report[1] >= 0)
            close(report[1]);
    }
    // Takes the terminating null off again, so that the loop frees only real strings.
    smartlist_del_keeporder(args, smartlist_len(args) - 1);
    SMARTLIST_FOREACH(args, char *, a, mox_free_(a));
    smartlist_free(args);
    if (result < 0)
        return fail_with(err);
    return 0;
}

/* ---- The service's side ---- */

static std::atomic<mox_service_handler_fn_t> service_handler{nullptr};
// Atomic because the service's thread sets it while the dispatcher polls it.
static std::atomic<int> service_main_done{0};
// The name and the main function are set before the service's thread is created, and creating a
// thread makes earlier writes visible to it, so they need no lock. An empty name means that no
// dispatcher has been started.
static std::string running_service_name;
static mox_service_main_fn_t running_main_fn = nullptr;

static void *service_main_thread(void *arg)
{
    (void)arg;
    // The main function gets the service's name as its only argument, followed by the usual null.
    char *argv[2] = {const_cast<char *>(running_service_name.c_str()), nullptr};
    running_main_fn(1, argv);
    // Set only once the main function has returned; this is what ends the dispatcher's loop.
    service_main_done = 1;
    return nullptr;
}

/* Whether the manager started this very process as the service name. */
static int started_by_manager(const char *name)
{
    const char *env_name = getenv(SERVICE_NAME_ENV);
    const char *env_dir = getenv(SERVICE_DIR_ENV);
    // A process started by hand has neither variable and is refused here.
    if (!env_name || !env_dir || strcmp(env_name, name) != 0)
        return 0;
    const std::string path = std::string(env_dir) + "/" + name + ".status";
    mox_service_status_t st;
    long pid = 0;
    if (read_status_file(path.c_str(), &st, &pid) < 0)
        return 0;
    // The variables pass on to the service's own child processes too, so they prove little alone.
    // A child has another pid than the recorded one, and a service that has already reported a
    // later state fails the second test.
    return pid == (long)getpid() && st.current_state == MOX_SERVICE_START_PENDING;
}

/* How often the dispatcher looks whether the service's main function has returned. */
static constexpr long DISPATCHER_POLL_NSEC = 200L * 1000 * 1000;

// Blocks until main_fn has returned and gives 0, or gives -1 at once when the manager did not
// start this process. A program can use that failure to tell that it was run in the ordinary way.
int mox_service_start_dispatcher(const char *name, mox_service_main_fn_t main_fn)
{
    if (!service_name_ok(name) || !started_by_manager(name))
        return fail_with(MOX_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    running_service_name = name;
    running_main_fn = main_fn;
    service_main_done = 0;

    /* The stop control arrives as SIGTERM; only this thread takes it, so the service's own
     * threads (which inherit the mask) never see it. */
    sigset_t term, old_mask;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Must come before pthread_create, because a new thread inherits the mask of its creator.
    // Threads that already run keep theirs, so call this before starting others. sigtimedwait also
    // needs the signal blocked, or its default action would end the process.
    if (pthread_sigmask(SIG_BLOCK, &term, &old_mask) != 0)
        return fail_with(EINVAL);
    pthread_t thread;
    const int e = pthread_create(&thread, nullptr, service_main_thread, nullptr);
    if (e != 0) {
        (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
        return fail_with(e);
    }
    int pending_stop = 0;
    while (!service_main_done) {
        const struct timespec wait = {0, DISPATCHER_POLL_NSEC};
        // Sleeps until SIGTERM arrives or 200 ms pass, so a finished main function is noticed
        // within about that time. A timeout or an interruption returns -1 and simply goes round
        // again.
        if (sigtimedwait(&term, nullptr, &wait) == SIGTERM)
            pending_stop = 1;
        mox_service_handler_fn_t handler = service_handler.load();
        /* A stop that came before the handler was registered waits for it. */
        if (pending_stop && handler) {
            pending_stop = 0;
            // Runs on the dispatcher's thread while the main function is still working on its own,
            // so a handler shares its data across threads. While it runs, the loop does not notice
            // that the main function has ended.
            handler(MOX_SERVICE_CONTROL_STOP);
        }
    }
    (void)pthread_join(thread, nullptr);
    (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return 0;
}

int mox_service_register_handler(const char *name, mox_service_handler_fn_t handler)
{
    // Works only after the dispatcher has stored the name, which means from within the service's
    // main function or later. A null handler is refused.
    if (running_service_name.empty() || running_service_name != name || !handler) {
        last_error = MOX_ERROR_SERVICE_DOES_NOT_EXIST;
        return 0;
    }
    // From here on a stop that came early can be delivered, at the dispatcher's next round.
    service_handler = handler;
    // The handle is the constant 1, the only value mox_service_set_status accepts; 0 means
    // failure.
    return 1;
}

int mox_service_set_status(int handle, const mox_service_status_t *status)
{
    const char *env_dir = getenv(SERVICE_DIR_ENV);
    if (handle != 1 || !env_dir)
        return fail_with(MOX_ERROR_INVALID_PARAMETER);
    // The folder comes from the environment and not from HOME, which may have changed with the
    // account.
    const std::string path = std::string(env_dir) + "/" + running_service_name + ".status";
    // The live pid goes in with each report, even a final stopped one, so the manager shows stop
    // pending until the process has really ended.
    return write_status_file(path.c_str(), status, (long)getpid());
}
