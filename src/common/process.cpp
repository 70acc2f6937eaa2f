/* Child processes over posix_spawn, their pipes, environments and the port-forwarding helper. */
#define PROCESS_PRIVATE
#include "common/process.h"

#include "common/compat.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

/* Where a bare program name is looked for when this process has no PATH. */
static const char DEFAULT_PROGRAM_PATH[] = "/usr/local/bin:/usr/bin:/bin";
/* The most that one read of a child's pipe takes, as the Windows pipe reader did. */
constexpr size_t MAX_READ_ALL_COUNT = 2147483631;
/* Bytes taken from a child's output and error pipes per call. */
constexpr size_t STDOUT_LINES_READ = 599;
constexpr size_t HELPER_STDERR_READ = 255;
/* How long mox_read_all_handle sleeps in poll() between checks on a silent child. */
constexpr int READ_ALL_POLL_MSEC = 100;
/* Rounds of reading an ended helper's pipes, so that lines written just before it exited are not
 * lost; bounded because a grandchild may still hold the pipe. */
constexpr int ENDED_HELPER_READ_ROUNDS = 16;
/* Seconds before the helper may run again after a start, and after a failure. */
constexpr time_t HELPER_RERUN_INTERVAL = 300;
constexpr time_t HELPER_RETRY_AFTER_FAILURE = 60;

// The results are string literals, so callers must not free them.
const char *stream_status_to_string(enum stream_status stream_status)
{
    switch (stream_status) {
    case IO_STREAM_OKAY:
        return "okay";
    case IO_STREAM_EAGAIN:
        return "temporarily unavailable";
    case IO_STREAM_TERM:
        return "terminated";
    case IO_STREAM_CLOSED:
        return "closed";
    default:
        return "unknown";
    }
}

/* ---- Command lines ---- */

/* One argument with the runtime library's quoting, appended to out; always_quote encloses it in
 * double quotes even when it has no blank. */
static void append_win_cmdline_argument(std::string &out, const char *arg, bool always_quote)
{
    // An empty argument needs the quotes too, or it would vanish between the blanks around it.
    const bool quote = always_quote || arg[0] == '\0' || strchr(arg, ' ') || strchr(arg, '\t');
    if (quote)
        out += '"';
    // Backslashes are held back until the next character is known, because they are special only
    // in front of a double quote. C:\dir therefore passes through unchanged.
    size_t backslashes = 0;
    for (const char *c = arg; *c; ++c) {
        if (*c == '\\') {
            ++backslashes;
        } else if (*c == '"') {
            // Doubles the held backslashes and adds one more to escape the quote: a\"b becomes
            // a\\\"b.
            out.append(backslashes * 2, '\\');
            out += "\\\"";
            backslashes = 0;
        } else {
            out.append(backslashes, '\\');
            out += *c;
            backslashes = 0;
        }
    }
    /* Doubled before a closing quote, so that the quote still ends the argument. */
    out.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote)
        out += '"';
}

// argv ends at a null pointer. Arguments are quoted only where needed, so that {"a b", "c"} gives
// "a b" c. The result is a fresh string that the caller owns.
char *mox_join_win_cmdline(const char *const *argv)
{
    mox_assert(argv);
    std::string out;
    for (size_t i = 0; argv[i]; ++i) {
        if (i)
            out += ' ';
        append_win_cmdline_argument(out, argv[i], false);
    }
    return mox_strdup(out.c_str());
}

char *mox_quote_win_cmdline_argument(const char *arg)
{
    mox_assert(arg);
    std::string out;
    append_win_cmdline_argument(out, arg, true);
    return mox_strdup(out.c_str());
}

// The inverse of mox_join_win_cmdline. Blanks separate arguments outside double quotes, and a
// quote that is not closed runs to the end of the line. The list and its strings are newly
// allocated and pass to the caller.
smartlist_t *mox_split_win_cmdline(const char *cmdline)
{
    mox_assert(cmdline);
    smartlist_t *args = smartlist_new();
    const char *c = cmdline;
    for (;;) {
        while (*c == ' ' || *c == '\t')
            ++c;
        if (!*c)
            break;
        std::string arg;
        bool quoted = false;
        for (; *c && (quoted || (*c != ' ' && *c != '\t')); ++c) {
            if (*c == '\\') {
                size_t backslashes = 0;
                while (c[backslashes] == '\\')
                    ++backslashes;
                if (c[backslashes] == '"') {
                    /* 2n backslashes and a quote: n backslashes and a delimiter; 2n+1: n
                     * backslashes and a literal quote. */
                    arg.append(backslashes / 2, '\\');
                    // Lands on the quote itself, which the loop's own step then passes. Three
                    // backslashes and a quote thus yield one backslash and a literal quote.
                    c += backslashes;
                    if (backslashes % 2)
                        arg += '"';
                    else
                        quoted = !quoted;
                } else {
                    arg.append(backslashes, '\\');
                    // Stops on the last backslash, so that the loop's step reaches the character
                    // after the run.
                    c += backslashes - 1;
                }
            } else if (*c == '"') {
                quoted = !quoted;
            } else {
                arg += *c;
            }
        }
        // Reached for an empty quoted argument as well, so "" yields an empty string instead of
        // being dropped.
        smartlist_add(args, mox_strdup(arg.c_str()));
    }
    return args;
}

/* ---- Finding the program ---- */

static int is_executable_file(const char *path, int *err_out)
{
    struct stat st;
    if (stat(path, &st) < 0) {
        *err_out = errno;
        return 0;
    }
    // Directories usually carry execute permission and would pass the access() test below.
    if (!S_ISREG(st.st_mode)) {
        *err_out = EACCES;
        return 0;
    }
    if (access(path, X_OK) < 0) {
        *err_out = errno;
        return 0;
    }
    return 1;
}

// Turns a program name into a path that posix_spawn can use without a search of its own. An
// absolute name is returned without a look at the file, so a missing one shows up only when the
// spawn fails. A bare name is tried in each absolute PATH entry in order. The caller owns the
// returned string; on null, *err_out holds an errno value.
char *process_find_program_(const char *name, int *err_out)
{
    *err_out = 0;
    if (!name || !*name) {
        *err_out = ENOENT;
        return nullptr;
    }
    if (strchr(name, '/')) {
        /* A relative path would depend on our working directory. */
        if (name[0] != '/') {
            *err_out = EINVAL;
            return nullptr;
        }
        return mox_strdup(name);
    }
    const char *path = getenv("PATH");
    if (!path || !*path)
        path = DEFAULT_PROGRAM_PATH;
    int err = ENOENT;
    const char *dir = path;
    while (true) {
        const char *end = strchr(dir, ':');
        const size_t dirlen = end ? (size_t)(end - dir) : strlen(dir);
        /* Empty and relative entries stand for the working directory: never search there. */
        if (dirlen > 0 && dir[0] == '/') {
            std::string candidate(dir, dirlen);
            candidate += '/';
            candidate += name;
            int e = 0;
            if (is_executable_file(candidate.c_str(), &e))
                return mox_strdup(candidate.c_str());
            // A file that exists but cannot be run says more than a missing one. If /a/prog is not
            // executable and /b/prog does not exist, the caller gets EACCES, not ENOENT.
            if (e != ENOENT && e != ENOTDIR)
                err = e;
        }
        if (!end)
            break;
        dir = end + 1;
    }
    *err_out = err;
    return nullptr;
}

/* ---- Reaping ---- */

/* Children whose handles are gone while they still ran; reaped as they end. Main thread only. */
static pid_t *unreaped_pids = nullptr;
static int n_unreaped = 0;
static int unreaped_capacity = 0;

// The array starts at 8 entries and doubles when full. A pid in it has no handle any more, so
// process_reap_pending_children_ is what collects it.
static void remember_unreaped(pid_t pid)
{
    if (n_unreaped == unreaped_capacity) {
        unreaped_capacity = unreaped_capacity ? unreaped_capacity * 2 : 8;
        unreaped_pids = static_cast<pid_t *>(
            mox_reallocarray(unreaped_pids, (size_t)unreaped_capacity, sizeof(pid_t)));
    }
    unreaped_pids[n_unreaped++] = pid;
}

void process_reap_pending_children_(void)
{
    // There is no increment in the loop header: removing an entry moves the last one into slot i,
    // and that one must be looked at next.
    for (int i = 0; i < n_unreaped;) {
        int st;
        pid_t r = waitpid(unreaped_pids[i], &st, WNOHANG);
        // Zero means that the child still runs. It and an interrupted call keep the entry for a
        // later round.
        if (r == 0 || (r < 0 && errno == EINTR)) {
            ++i;
            continue;
        }
        /* Reaped, or no longer our child (ECHILD): either way nothing is left to wait for. */
        unreaped_pids[i] = unreaped_pids[--n_unreaped];
    }
    // The capacity has to go back to zero together with the array, so that the next
    // remember_unreaped allocates anew.
    if (n_unreaped == 0) {
        mox_free(unreaped_pids);
        unreaped_capacity = 0;
    }
}

int process_n_unreaped_children_(void)
{
    return n_unreaped;
}

/* Stores a wait status in the handle. */
static void note_reaped(process_handle_t *h, int wstatus)
{
    // From here on the pid may be given to another process, so waited must keep the other
    // functions from waiting for it or signalling it. An exit code of 3 is stored as 3, and death
    // by SIGTERM (15) as 128 + 15 = 143.
    h->waited = 1;
    if (WIFEXITED(wstatus))
        h->exit_code = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        h->exit_code = 128 + WTERMSIG(wstatus);
    else
        h->exit_code = -1;
}

/* ---- Starting ---- */

static void close_fd(int *fd)
{
    // Setting the descriptor to -1 makes a second call harmless and stops a later close from
    // hitting a reused number.
    if (*fd >= 0) {
        (void)close(*fd);
        *fd = -1;
    }
}

/* Makes a pipe whose ends are close-on-exec; the child's end is kept above the standard
 * descriptors so that putting it in place cannot overwrite another. Our end is non-blocking. */
static int make_child_pipe(int fds[2], int parent_end, const char *name)
{
    if (pipe2(fds, O_CLOEXEC) < 0) {
        log_warn(LD_GENERAL, "Failed to create pipe for %s communication with child process: %s",
                 name, strerror(errno));
        return -1;
    }
    // parent_end is the index of the end we keep: 0 where we read the child's output, 1 where we
    // write its input.
    const int child_end = 1 - parent_end;
    // The copy gets the lowest free number from 3 upward. This happens when this process runs with
    // a standard descriptor closed, as pipe2 then hands out 0, 1 or 2.
    if (fds[child_end] < 3) {
        int moved = fcntl(fds[child_end], F_DUPFD_CLOEXEC, 3);
        if (moved < 0)
            goto configure_failed;
        (void)close(fds[child_end]);
        fds[child_end] = moved;
    }
    {
        // The enclosing braces end the scope of flags before the label, since C++ forbids a goto
        // past an initialised variable into its scope.
        int flags = fcntl(fds[parent_end], F_GETFL);
        if (flags < 0 || fcntl(fds[parent_end], F_SETFL, flags | O_NONBLOCK) < 0)
            goto configure_failed;
    }
    return 0;
configure_failed:
    log_warn(LD_GENERAL, "Failed to configure pipe for %s communication with child process: %s",
             name, strerror(errno));
    close_fd(&fds[0]);
    close_fd(&fds[1]);
    return -1;
}

// Starts a program with its three standard streams on pipes. On success *process_handle_out
// receives a handle that the caller must give to mox_process_handle_destroy; on failure it stays
// null and the pipes are closed again. With a null filename argv[0] names the program. A null env
// passes on this process's own environment.
int mox_spawn_background(const char *const filename, const char *const *argv,
                         process_environment_t *env, process_handle_t **process_handle_out)
{
    mox_assert(process_handle_out);
    *process_handle_out = nullptr;
    mox_assert(argv && argv[0]);
    const char *name = filename ? filename : argv[0];

    // Collects children left over from destroyed handles, so that zombies do not pile up between
    // starts.
    process_reap_pending_children_();

    int err = 0;
    char *path = process_find_program_(name, &err);
    if (!path) {
        log_warn(LD_GENERAL, "Failed to create child process %s: %s", name,
                 err == EINVAL ? "a program name must be absolute or found on PATH"
                               : strerror(err));
        return PROCESS_STATUS_ERROR;
    }

    // The -1 entries let the failure branch below close all six descriptors, however many pipes
    // were made.
    int out_fds[2] = {-1, -1}, err_fds[2] = {-1, -1}, in_fds[2] = {-1, -1};
    if (make_child_pipe(out_fds, 0, "stdout") < 0 || make_child_pipe(err_fds, 0, "stderr") < 0 ||
        make_child_pipe(in_fds, 1, "stdin") < 0) {
        close_fd(&out_fds[0]);
        close_fd(&out_fds[1]);
        close_fd(&err_fds[0]);
        close_fd(&err_fds[1]);
        close_fd(&in_fds[0]);
        close_fd(&in_fds[1]);
        mox_free(path);
        return PROCESS_STATUS_ERROR;
    }

    // r carries the first error through the whole set-up: each later step runs only while it is 0.
    // The objects are destroyed only after their init has succeeded.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int r = posix_spawn_file_actions_init(&actions);
    if (r == 0) {
        r = posix_spawnattr_init(&attr);
        if (r != 0)
            (void)posix_spawn_file_actions_destroy(&actions);
    }
    pid_t pid = -1;
    if (r == 0) {
        /* Every signal at its default and none blocked: we ignore SIGPIPE, and an ignored signal
         * would stay ignored across exec. */
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        // dup2 leaves the new descriptor without close-on-exec, so 0, 1 and 2 survive the exec
        // while the pipe ends they came from do not.
        r = posix_spawn_file_actions_adddup2(&actions, in_fds[0], STDIN_FILENO);
        if (!r)
            r = posix_spawn_file_actions_adddup2(&actions, out_fds[1], STDOUT_FILENO);
        if (!r)
            r = posix_spawn_file_actions_adddup2(&actions, err_fds[1], STDERR_FILENO);
        /* Descriptors other modules opened without close-on-exec must not reach the child. */
        if (!r)
            r = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        if (!r)
            r = posix_spawnattr_setsigdefault(&attr, &all);
        if (!r)
            r = posix_spawnattr_setsigmask(&attr, &none);
        if (!r)
            r = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        // A null env->unixoid_environment_block is not expected here: process_environment_make
        // allocates it even for an empty list.
        char *const *envp = env ? env->unixoid_environment_block : get_environment();
        if (!r)
            r = posix_spawn(&pid, path, &actions, &attr, const_cast<char *const *>(argv), envp);
        (void)posix_spawn_file_actions_destroy(&actions);
        (void)posix_spawnattr_destroy(&attr);
    }
    mox_free(path);
    // Our copies of the child's ends must go. While we held the write end of its output, reads
    // would not see end of file, and while we held the read end of its input, writes would not
    // fail after it had gone.
    close_fd(&in_fds[0]);
    close_fd(&out_fds[1]);
    close_fd(&err_fds[1]);

    if (r != 0) {
        // The posix_spawn functions return their error number instead of setting errno, hence
        // strerror(r).
        log_warn(LD_GENERAL, "Failed to create child process %s: %s", name, strerror(r));
        close_fd(&in_fds[1]);
        close_fd(&out_fds[0]);
        close_fd(&err_fds[0]);
        return PROCESS_STATUS_ERROR;
    }

    // The zeroed memory means not yet waited for, no partial line kept and no end of file seen on
    // either output pipe.
    auto *h = static_cast<process_handle_t *>(mox_calloc(1, sizeof(process_handle_t)));
    h->stdin_pipe = in_fds[1];
    h->stdout_pipe = out_fds[0];
    h->stderr_pipe = err_fds[0];
    h->pid = pid;
    h->exit_code = -1;
    h->status = PROCESS_STATUS_RUNNING;
    *process_handle_out = h;
    return PROCESS_STATUS_RUNNING;
}

/* ---- Exit codes, termination, destruction ---- */

int mox_get_exit_code(process_handle_t *process_handle, int block, int *exit_code_out)
{
    // Set first, so that the caller finds -1 when the child still runs or the wait fails.
    if (exit_code_out)
        *exit_code_out = -1;
    mox_assert(process_handle);
    if (!process_handle->waited) {
        int wstatus = 0;
        pid_t r;
        // With block set this waits until the child ends; otherwise WNOHANG makes waitpid return 0
        // for a running child. Only a signal that interrupts the call repeats it.
        do {
            r = waitpid(process_handle->pid, &wstatus, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0)
            return PROCESS_EXIT_RUNNING;
        if (r < 0) {
            /* Names the call that failed here; there is no exit-code call after it to fail. */
            log_warn(LD_GENERAL, "waitpid() failed (%d): %s", (int)process_handle->pid,
                     strerror(errno));
            return PROCESS_EXIT_ERROR;
        }
        note_reaped(process_handle, wstatus);
    }
    // A child can be reaped only once, so this and later calls answer from the code that
    // note_reaped stored in the handle.
    if (exit_code_out)
        *exit_code_out = process_handle->exit_code;
    return PROCESS_EXIT_EXITED;
}

// Sends SIGTERM and returns without waiting for the child to end. Returns 0 when the signal was
// sent or the child had already ended, and -1 with errno from kill() otherwise.
int mox_terminate_process(process_handle_t *process_handle)
{
    mox_assert(process_handle);
    if (process_handle->waited)
        return 0;
    /* A child that has ended is reaped rather than signalled. */
    int wstatus = 0;
    if (waitpid(process_handle->pid, &wstatus, WNOHANG) == process_handle->pid) {
        note_reaped(process_handle, wstatus);
        return 0;
    }
    return kill(process_handle->pid, SIGTERM) < 0 ? -1 : 0;
}

// Releases the handle without blocking. The child is signalled only if also_terminate_process is
// set; otherwise it runs on with its pipes closed on our side. Null is accepted. The pointer must
// not be used afterwards.
void mox_process_handle_destroy(process_handle_t *process_handle, int also_terminate_process)
{
    if (!process_handle)
        return;
    if (also_terminate_process) {
        if (mox_terminate_process(process_handle) < 0) {
            log_notice(LD_GENERAL, "Failed to terminate process with PID '%d' ('%s').",
                       (int)process_handle->pid, strerror(errno));
        } else {
            log_info(LD_GENERAL, "Terminated process with PID '%d'.", (int)process_handle->pid);
        }
    }
    process_handle->status = PROCESS_STATUS_NOTRUNNING;
    close_fd(&process_handle->stdin_pipe);
    close_fd(&process_handle->stdout_pipe);
    close_fd(&process_handle->stderr_pipe);
    // A child just sent SIGTERM has often not ended yet. Its pid outlives the handle in the
    // unreaped list, so that it can still be collected.
    if (!process_handle->waited) {
        int wstatus;
        if (waitpid(process_handle->pid, &wstatus, WNOHANG) == 0)
            remember_unreaped(process_handle->pid);
    }
    process_reap_pending_children_();
    mox_free(process_handle->stdout_lines.partial);
    mox_free(process_handle->stderr_lines.partial);
    mox_free_(process_handle);
}

int mox_process_get_pid(process_handle_t *process_handle)
{
    mox_assert(process_handle);
    return (int)process_handle->pid;
}

int mox_process_get_stdout_pipe(process_handle_t *process_handle)
{
    mox_assert(process_handle);
    return process_handle->stdout_pipe;
}

int mox_process_get_stderr_pipe(process_handle_t *process_handle)
{
    mox_assert(process_handle);
    return process_handle->stderr_pipe;
}

// -1 after mox_process_close_stdin. The handle keeps ownership of the descriptor, so callers must
// not close it themselves.
int mox_process_get_stdin_pipe(process_handle_t *process_handle)
{
    mox_assert(process_handle);
    return process_handle->stdin_pipe;
}

/* ---- Writing to the child ---- */

ssize_t mox_write_to_process_stdin(process_handle_t *process_handle, const char *buf, size_t count)
{
    // Returns the number of bytes written, which may be less than count, or 0 when the pipe is
    // full, so the caller has to keep the rest and try again. -1 comes with errno set, EPIPE if
    // the child's input is closed on either side.
    mox_assert(process_handle);
    mox_assert(buf || count == 0);
    if (process_handle->stdin_pipe < 0) {
        errno = EPIPE;
        return -1;
    }
    if (count == 0)
        return 0;
    /* Keep a child that closed its input from raising SIGPIPE here, whatever the process-wide
     * setting: block it, and take away the one this write raised. */
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    (void)sigpending(&pending);
    // Noted before the write: a SIGPIPE that was already pending is not ours to remove.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    (void)pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    ssize_t n;
    do {
        n = write(process_handle->stdin_pipe, buf, count);
    } while (n < 0 && errno == EINTR);
    // The signal calls below may change errno, and the caller is to see the value from write().
    const int saved_errno = errno;
    // The signal must be taken while it is still blocked; restoring the old mask first would
    // deliver it. The zero timeout keeps sigtimedwait from blocking if none is pending.
    if (n < 0 && saved_errno == EPIPE && !was_pending) {
        const struct timespec zero = {0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    (void)pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (n < 0) {
        if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)
            return 0;
        errno = saved_errno;
        return -1;
    }
    return n;
}

// Gives the child an end of file on its input, unless another process still holds the write end.
// Later writes through the handle fail with EPIPE.
void mox_process_close_stdin(process_handle_t *process_handle)
{
    mox_assert(process_handle);
    close_fd(&process_handle->stdin_pipe);
}

/* ---- Environments ---- */

smartlist_t *get_current_process_environment_variables(void)
{
    // The entries are copies, so the caller may change or free them without touching the real
    // environment.
    smartlist_t *sl = smartlist_new();
    char **environ_tmp = get_environment();
    for (; environ_tmp && *environ_tmp; ++environ_tmp)
        smartlist_add(sl, mox_strdup(*environ_tmp));
    return sl;
}

int environment_variable_names_equal(const char *s1, const char *s2)
{
    mox_assert(s1 && s2);
    // The name ends at the first = or at the end of the string, so PATH and PATH=/bin compare
    // equal. The comparison is case-sensitive.
    const size_t len1 = strcspn(s1, "=");
    const size_t len2 = strcspn(s2, "=");
    return len1 == len2 && !memcmp(s1, s2, len1);
}

// Replaces or removes a variable. Every entry with the same name is taken out, then new_var is
// added if it holds an =: "A=2" sets A and a bare "A" just removes it. The list stores the pointer
// new_var itself, not a copy, so it must live as long as the entry. free_old is called only when
// free_p is set.
void set_environment_variable_in_smartlist(smartlist_t *env_vars, const char *new_var,
                                           void (*free_old)(void *), int free_p)
{
    mox_assert(env_vars && new_var);
    SMARTLIST_FOREACH_BEGIN(env_vars, const char *, s)
    {
        if (environment_variable_names_equal(s, new_var)) {
            SMARTLIST_DEL_CURRENT_KEEPORDER(env_vars, s);
            /* new_var may already be in the list; it must survive its own replacement. */
            if (free_p && s != new_var)
                free_old(const_cast<char *>(s));
        }
    }
    SMARTLIST_FOREACH_END(s);
    if (strchr(new_var, '='))
        smartlist_add(env_vars, const_cast<char *>(new_var));
}

// Builds both forms of an environment from one list: a single block of zero-terminated strings
// with a further zero byte at its end, and an array of pointers into that block. The strings are
// copied, so env_vars may be freed afterwards. Duplicate names and entries without = are logged
// but kept.
process_environment_t *process_environment_make(smartlist_t *env_vars)
{
    mox_assert(env_vars);
    auto *env = static_cast<process_environment_t *>(mox_calloc(1, sizeof(process_environment_t)));
    const int n = smartlist_len(env_vars);
    size_t total = 1; /* the final zero byte */
    for (int i = 0; i < n; ++i) {
        const size_t len = strlen(smartlist_get_as<const char>(env_vars, i));
        // Keeps the running total from overflowing, and with it the size of the block that is
        // filled below. "A=1" and "BC=2" need 1 + 4 + 5 = 10 bytes.
        mox_assert(len < SIZE_T_CEILING - total - 1);
        total += len + 1;
    }
    // Sorting a second list leaves the caller's order alone. It also brings entries starting with
    // the same NAME= next to each other, so comparing with the previous one finds them.
    smartlist_t *sorted = smartlist_new();
    smartlist_add_all(sorted, env_vars);
    smartlist_sort_strings(sorted);

    env->windows_environment_block = static_cast<char *>(mox_malloc(total));
    // The extra slot stays zero and is the null pointer that ends the array.
    env->unixoid_environment_block =
        static_cast<char **>(mox_calloc((size_t)n + 1, sizeof(char *)));
    char *cp = env->windows_environment_block;
    const char *prev = nullptr;
    for (int i = 0; i < n; ++i) {
        const char *s = smartlist_get_as<const char>(sorted, i);
        if (!strchr(s, '='))
            log_warn(LD_GENERAL,
                     "Preparing an environment containing a variable without a value: %s", s);
        if (prev && environment_variable_names_equal(prev, s))
            log_warn(LD_GENERAL,
                     "Preparing an environment containing two variables with the same name: %s "
                     "and %s",
                     prev, s);
        const size_t len = strlen(s);
        memcpy(cp, s, len + 1);
        // Points into the block and is no allocation of its own, so process_environment_free
        // releases the two arrays and not the strings one by one.
        env->unixoid_environment_block[i] = cp;
        cp += len + 1;
        prev = s;
    }
    *cp = '\0';
    mox_assert(cp + 1 == env->windows_environment_block + total);
    smartlist_free(sorted);
    return env;
}

void process_environment_free(process_environment_t *env)
{
    if (!env)
        return;
    mox_free(env->unixoid_environment_block);
    mox_free(env->windows_environment_block);
    mox_free_(env);
}

/* ---- Reading ---- */

/* Reads what fd holds now, up to count. The bytes read, or -1 when nothing could be read because
 * of an error; *eof_out is set when the writer has closed its end. */
static ssize_t read_available(int fd, char *buf, size_t count, int *eof_out)
{
    *eof_out = 0;
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, buf + got, count - got);
        if (n > 0) {
            got += (size_t)n;
        } else if (n == 0) {
            *eof_out = 1;
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else {
            // After some bytes have come, an error is held back: the caller gets those bytes now,
            // and a lasting error shows up again on the next call.
            if (got == 0)
                return -1;
            break;
        }
    }
    return (ssize_t)got;
}

// Without a process it takes what is there and returns at once, possibly with 0. With one it waits
// until bytes arrive, the pipe closes or the child ends. The result can be shorter than count in
// either case, and 0 does not tell end of file from silence.
ssize_t mox_read_all_handle(int fd, char *buf, size_t count, process_handle_t *process)
{
    if (count > MAX_READ_ALL_COUNT)
        return -1;
    if (count == 0)
        return 0;
    size_t got = 0;
    // Set when the child has been seen to end; the next pass then reads once more, because output
    // may have arrived between the last read and the exit.
    bool child_ended = false;
    while (got < count) {
        int eof = 0;
        ssize_t n = read_available(fd, buf + got, count - got, &eof);
        if (n < 0) {
            log_warn(LD_GENERAL, "Failed to read from handle: %s", strerror(errno));
            return -1;
        }
        got += (size_t)n;
        /* With a child, return as soon as something has come: waiting for the whole count
         * could hold the main thread for as long as the child likes. */
        if (eof || got > 0 || !process || child_ended)
            break;
        /* Nothing yet: wait for data, or look whether the child is gone (a grandchild may hold
         * the pipe open after it). */
        struct pollfd pfd = {fd, POLLIN, 0};
        (void)poll(&pfd, 1, READ_ALL_POLL_MSEC);
        // The exit check also reaps an ended child and stores its code in the handle, so a later
        // mox_get_exit_code still reports it.
        if (!(pfd.revents & (POLLIN | POLLHUP)) &&
            mox_get_exit_code(process, 0, nullptr) != PROCESS_EXIT_RUNNING)
            child_ended = true; /* one more look, then return */
    }
    return (ssize_t)got;
}

ssize_t mox_read_all_from_process_stdout(process_handle_t *process_handle, char *buf, size_t count)
{
    mox_assert(process_handle);
    return mox_read_all_handle(process_handle->stdout_pipe, buf, count, process_handle);
}

ssize_t mox_read_all_from_process_stderr(process_handle_t *process_handle, char *buf, size_t count)
{
    mox_assert(process_handle);
    return mox_read_all_handle(process_handle->stderr_pipe, buf, count, process_handle);
}

// Cuts buf in place and adds pointers into it to sl, so buf must outlive the entries and they must
// not be freed singly. It needs room for len + 1 bytes. The return value is the length of sl,
// entries from before included.
int mox_split_lines(smartlist_t *sl, char *buf, int len)
{
    mox_assert(sl && buf && len >= 0);
    buf[len] = '\0';
    char *start = nullptr;
    for (int i = 0; i < len; ++i) {
        char *cur = buf + i;
        if (*cur == '\r' || *cur == '\n') {
            // start is null between lines, so a run of line ends, such as \r\n or a blank line,
            // adds no empty entry.
            if (start) {
                *cur = '\0';
                smartlist_add(sl, start);
                start = nullptr;
            }
            continue;
        }
        if (!start)
            start = cur;
        // Keeps control characters from the child out of the log. A zero byte becomes a dot too,
        // so it cannot cut the line short.
        if (!MOX_ISPRINT(*cur))
            *cur = '.';
    }
    if (start)
        smartlist_add(sl, start);
    return smartlist_len(sl);
}

/* Where the last line end (carriage return or newline) in buf[0..len) is, plus one; 0 if none. */
static size_t end_of_complete_lines(const char *buf, size_t len)
{
    for (size_t i = len; i > 0; --i) {
        if (buf[i - 1] == '\n' || buf[i - 1] == '\r')
            return i;
    }
    return 0;
}

// Reads once from one of the child's output pipes and returns the complete lines as a list of
// copies owned by the caller, or null if there are none. An unfinished line waits in the handle
// for the next call: "ab\ncd" gives "ab", and "ef\n" later gives "cdef". The status tells an error
// (IO_STREAM_TERM) from a closed pipe and from having no line yet.
smartlist_t *process_get_lines_(process_handle_t *process_handle, int fd, size_t max_read,
                                enum stream_status *stream_status_out, ssize_t *n_read_out)
{
    mox_assert(stream_status_out);
    *stream_status_out = IO_STREAM_TERM;
    if (n_read_out)
        *n_read_out = 0;
    mox_assert(process_handle);
    // Each pipe has its own buffer, so halves of lines from stdout and stderr do not mix. A
    // descriptor that belongs to neither is refused.
    process_line_buf_t *lb = nullptr;
    if (fd >= 0 && fd == process_handle->stdout_pipe)
        lb = &process_handle->stdout_lines;
    else if (fd >= 0 && fd == process_handle->stderr_pipe)
        lb = &process_handle->stderr_lines;
    if (MOX_BUG(lb == nullptr))
        return nullptr;

    // The read that met end of file may still have returned lines with IO_STREAM_OKAY; the closed
    // state is then reported here, on the following call.
    if (lb->at_eof) {
        *stream_status_out = IO_STREAM_CLOSED;
        return nullptr;
    }
    // Bounds the buffer. Less than PROCESS_MAX_LINE_LEN bytes stay behind after a call, so adding
    // at most that many and cutting one piece off brings the rest below the limit again.
    mox_assert(max_read <= PROCESS_MAX_LINE_LEN);
    /* Room for what is kept, the new bytes and the zero byte that mox_split_lines writes. */
    lb->partial = static_cast<char *>(mox_realloc(lb->partial, lb->partial_len + max_read + 1));
    int eof = 0;
    ssize_t n = read_available(fd, lb->partial + lb->partial_len, max_read, &eof);
    if (n < 0)
        return nullptr;
    if (n_read_out)
        *n_read_out = n;
    lb->partial_len += (size_t)n;
    lb->at_eof = eof;

    // Bytes up to cut are handed out now. At end of file this takes in a last line without a line
    // end, since nothing more can complete it.
    size_t cut = end_of_complete_lines(lb->partial, lb->partial_len);
    if (eof)
        cut = lb->partial_len;
    else if (lb->partial_len - cut >= PROCESS_MAX_LINE_LEN)
        cut += PROCESS_MAX_LINE_LEN; /* an overlong line goes out as a piece of its own */
    smartlist_t *lines = nullptr;
    if (cut > 0) {
        // The pieces point into text, so they are copied before text is freed. The tail moves to
        // the front of partial with memmove because the two ranges may overlap.
        char *text = static_cast<char *>(mox_malloc(cut + 1));
        memcpy(text, lb->partial, cut);
        memmove(lb->partial, lb->partial + cut, lb->partial_len - cut);
        lb->partial_len -= cut;
        smartlist_t *pieces = smartlist_new();
        mox_split_lines(pieces, text, (int)cut);
        if (smartlist_len(pieces) > 0) {
            lines = smartlist_new();
            SMARTLIST_FOREACH(pieces, const char *, line, smartlist_add(lines, mox_strdup(line)));
        }
        smartlist_free(pieces);
        mox_free(text);
    }
    if (lb->partial_len == 0)
        mox_free(lb->partial);
    if (lines)
        *stream_status_out = IO_STREAM_OKAY;
    else
        *stream_status_out = lb->at_eof ? IO_STREAM_CLOSED : IO_STREAM_EAGAIN;
    return lines;
}

smartlist_t *mox_get_lines_from_handle(process_handle_t *process_handle, int fd,
                                       enum stream_status *stream_status_out)
{
    return process_get_lines_(process_handle, fd, STDOUT_LINES_READ, stream_status_out, nullptr);
}

// Reads one line into buf_out and strips its newline. A longer line comes in pieces of at most
// count - 1 characters, one per call. A last line without a newline is returned as IO_STREAM_OKAY,
// and the end shows on the next call.
enum stream_status get_string_from_pipe(FILE *stream, char *buf_out, size_t count)
{
    mox_assert(stream && buf_out);
    mox_assert(count > 0 && count <= INT_MAX);
    buf_out[0] = '\0';
    // Cleared so that a value left from an earlier call is not taken for the reason fgets failed.
    errno = 0;
    if (!fgets(buf_out, (int)count, stream)) {
        if (feof(stream))
            return IO_STREAM_CLOSED;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Clears the stream's error mark, so that having no data for now does not look like a
            // lasting error later.
            clearerr(stream);
            return IO_STREAM_EAGAIN;
        }
        return IO_STREAM_TERM;
    }
    const size_t len = strlen(buf_out);
    if (len == 0)
        return IO_STREAM_EAGAIN;
    if (buf_out[len - 1] == '\n')
        buf_out[len - 1] = '\0';
    else if (!feof(stream))
        log_info(LD_GENERAL, "Line from stream was truncated: %s", buf_out);
    return IO_STREAM_OKAY;
}

/* ---- The port-forwarding helper ---- */

/* Main thread only. */
static process_handle_t *child_handle = nullptr;
// The earliest time at which mox_check_port_forwarding may start the helper again; 0 allows it at
// once.
static time_t time_to_run_helper = 0;

static const char SPAWN_ERROR_PREFIX[] = "ERR: Failed to spawn background process - code ";

/* A port word of a helper line: 1 to 65535. */
static bool helper_port_ok(const char *s)
{
    int ok = 0;
    (void)mox_parse_long(s, 10, 1, 65535, &ok, nullptr);
    return ok;
}

// Logs one line of the helper's output at a level that fits its meaning and changes no state. An
// example that parses is "mox-fw-helper tcp-forward 9001 443 SUCCESS", with the internal port
// first; words after the result are treated as a message.
void handle_fw_helper_line(const char *executable, const char *line)
{
    mox_assert(executable && line);
    if (!strcmpstart(line, SPAWN_ERROR_PREFIX)) {
        unsigned child_state = 0, saved_errno = 0;
        // Both numbers are hexadecimal: "code 9/2" gives state 9 and errno 2.
        if (mox_sscanf(line, "ERR: Failed to spawn background process - code %x/%x", &child_state,
                       &saved_errno) == 2) {
            log_warn(LD_GENERAL, "Failed to start child process \"%s\" in state %d: %s", executable,
                     (int)child_state, strerror((int)saved_errno));
        } else {
            log_warn(LD_GENERAL, "Unexpected message from port forwarding helper \"%s\": %s",
                     executable, line);
        }
        return;
    }

    smartlist_t *tokens = smartlist_new();
    smartlist_split_string(tokens, line, nullptr, SPLIT_SKIP_EMPTY, 0);
    const int n = smartlist_len(tokens);
    bool parsed = false;
    // The count is tested first, so that the lookups of tokens 0 to 4 stay inside the list.
    if (n >= 5 && !strcmp(smartlist_get_as<const char>(tokens, 0), "mox-fw-helper") &&
        !strcmp(smartlist_get_as<const char>(tokens, 1), "tcp-forward") &&
        helper_port_ok(smartlist_get_as<const char>(tokens, 2)) &&
        helper_port_ok(smartlist_get_as<const char>(tokens, 3))) {
        const char *internal_port = smartlist_get_as<const char>(tokens, 2);
        const char *external_port = smartlist_get_as<const char>(tokens, 3);
        const char *result = smartlist_get_as<const char>(tokens, 4);
        char *message_for_log = nullptr;
        if (n > 5) {
            // Borrows the strings from tokens, so only the list itself is freed here. The tokens
            // go at the end of the function.
            smartlist_t *words = smartlist_new();
            for (int i = 5; i < n; ++i)
                smartlist_add(words, smartlist_get(tokens, i));
            char *message = smartlist_join_strings(words, " ", 0, nullptr);
            mox_asprintf(&message_for_log, " ('%s')", message);
            mox_free(message);
            smartlist_free(words);
        }
        const char *shown = message_for_log ? message_for_log : "";
        if (!strcmp(result, "SUCCESS")) {
            log_info(LD_GENERAL, "Mox successfully forwarded TCP port '%s' to '%s'%s.",
                     internal_port, external_port, shown);
            parsed = true;
        } else if (!strcmp(result, "FAIL")) {
            log_warn(LD_GENERAL,
                     "Mox was unable to forward TCP port '%s' to '%s'%s. Please make sure that "
                     "your router supports port forwarding protocols (like NAT-PMP). Note that if "
                     "'%s' is your ORPort, your relay will be unable to receive inbound traffic.",
                     internal_port, external_port, shown, external_port);
            parsed = true;
        }
        mox_free(message_for_log);
    }
    // Also reached by a well-formed line whose fifth word is neither SUCCESS nor FAIL.
    if (!parsed)
        log_warn(LD_GENERAL, "mox-fw-helper sent us a string we could not parse (%s).", line);
    SMARTLIST_FOREACH(tokens, char *, t, mox_free(t));
    smartlist_free(tokens);
}

/* Logs what the helper wrote on its error pipe; -1 when reading it failed. */
static int log_helper_stderr(process_handle_t *h)
{
    enum stream_status st;
    ssize_t n_read = 0;
    // The byte count is asked for because a read may bring bytes without completing a line, and
    // the debug message below tells that case from silence.
    smartlist_t *lines = process_get_lines_(h, h->stderr_pipe, HELPER_STDERR_READ, &st, &n_read);
    if (st == IO_STREAM_TERM) {
        log_warn(LD_GENERAL, "Failed to read data from subprocess");
        return -1;
    }
    if (n_read > 0)
        log_debug(LD_GENERAL, "Subprocess had %d bytes to say", (int)n_read);
    else
        log_debug(LD_GENERAL, "Subprocess had nothing to say");
    if (lines) {
        SMARTLIST_FOREACH_BEGIN(lines, char *, line)
        {
            log_info(LD_GENERAL, "Port forwarding helper says: %s", line);
            mox_free(line);
        }
        SMARTLIST_FOREACH_END(line);
        smartlist_free(lines);
    }
    // 1 tells the caller that lines came and another read may bring more; 0 ends its loop.
    return st == IO_STREAM_OKAY ? 1 : 0;
}

/* Handles the helper's output lines; -1 when reading them failed, 1 when lines came, else 0. */
static int handle_fw_helper_output(const char *executable, process_handle_t *h)
{
    enum stream_status st;
    smartlist_t *lines = mox_get_lines_from_handle(h, h->stdout_pipe, &st);
    if (st == IO_STREAM_TERM)
        return -1;
    if (!lines)
        return 0;
    // The list and its strings belong to this function, so each line is freed once it has been
    // handled.
    SMARTLIST_FOREACH_BEGIN(lines, char *, line)
    {
        handle_fw_helper_line(executable, line);
        mox_free(line);
    }
    SMARTLIST_FOREACH_END(line);
    smartlist_free(lines);
    return 1;
}

// Meant to be called repeatedly: one call starts the helper if it is due, reads what it has
// written so far and notes its end, without waiting for it. The ports are strings handed on as
// "-p" arguments, and there must be at least one when a start is due. All state between calls is
// in child_handle and time_to_run_helper.
void mox_check_port_forwarding(const char *filename, const smartlist_t *ports_to_forward,
                               time_t now)
{
    mox_assert(filename && ports_to_forward);
    const bool running = child_handle && child_handle->status == PROCESS_STATUS_RUNNING;
    if (!running && now >= time_to_run_helper) {
        const int n_ports = smartlist_len(ports_to_forward);
        mox_assert(n_ports > 0);
        // One slot for the program, two for each port and one for the closing null: three ports
        // need 8. Only the array is owned here; the strings are borrowed from the arguments.
        auto **argv =
            static_cast<const char **>(mox_calloc((size_t)n_ports * 2 + 2, sizeof(char *)));
        int argv_index = 0;
        argv[argv_index++] = filename;
        for (int i = 0; i < n_ports; ++i) {
            argv[argv_index++] = "-p";
            argv[argv_index++] = smartlist_get_as<const char>(ports_to_forward, i);
        }
        argv[argv_index] = nullptr;

        // Counted from the start, not the end, of the helper. With now = 1000 the next start is
        // possible from 1300, or from 1060 if this one fails. A helper that still runs by then is
        // left alone.
        time_to_run_helper = now + HELPER_RERUN_INTERVAL;
        // The old handle is kept after its helper ended or failed, and is released only here.
        // After a failed read its process may still run, hence the request to terminate it; null
        // is accepted on the first start.
        mox_process_handle_destroy(child_handle, 1);
        child_handle = nullptr;
        const int status = mox_spawn_background(nullptr, argv, nullptr, &child_handle);
        mox_free(argv);
        if (status == PROCESS_STATUS_ERROR) {
            log_warn(LD_GENERAL, "Failed to start port forwarding helper %s", filename);
            time_to_run_helper = now + HELPER_RETRY_AFTER_FAILURE;
            return;
        }
        log_info(LD_GENERAL, "Started port forwarding helper (%s) with pid '%d'", filename,
                 mox_process_get_pid(child_handle));
    } else if (!running) {
        return;
    }

    /* Looked at before the pipes, so that everything an ended helper wrote is read below. */
    const bool ended = mox_get_exit_code(child_handle, 0, nullptr) != PROCESS_EXIT_RUNNING;
    // A running helper gets one read of each pipe per call, which keeps the caller from being held
    // up by one that writes without pause.
    const int rounds = ended ? ENDED_HELPER_READ_ROUNDS : 1;

    bool stderr_failed = false;
    for (int i = 0; i < rounds; ++i) {
        int r = log_helper_stderr(child_handle);
        // Remembered instead of returned, so that the result lines on the output pipe are still
        // handled before the failure is recorded.
        if (r < 0)
            stderr_failed = true;
        if (r <= 0)
            break;
    }
    for (int i = 0; i < rounds; ++i) {
        int r = handle_fw_helper_output(filename, child_handle);
        if (r < 0) {
            log_warn(LD_GENERAL, "Failed to handle fw helper output.");
            time_to_run_helper = now + HELPER_RETRY_AFTER_FAILURE;
            log_warn(LD_GENERAL, "Failed to read from port forwarding helper");
            // Any status other than running makes a later call replace this handle once the retry
            // time has come.
            child_handle->status = PROCESS_STATUS_ERROR;
            return;
        }
        if (r == 0)
            break;
    }

    // Recorded after both pipes have been read, since the status decides whether the next call
    // looks at them again. A failed stderr read leaves the next start time as it was.
    if (stderr_failed) {
        log_warn(LD_GENERAL, "Failed to read from port forwarding helper");
        child_handle->status = PROCESS_STATUS_ERROR;
    } else if (ended) {
        log_info(LD_GENERAL, "Port forwarding helper terminated");
        child_handle->status = PROCESS_STATUS_NOTRUNNING;
    }
}

process_handle_t *port_forwarding_helper_handle_(void)
{
    return child_handle;
}

time_t port_forwarding_time_to_run_(void)
{
    return time_to_run_helper;
}

// Brings the helper state back to what it is at program start. The handle has to be cleared after
// its destruction, or the next check would use freed memory.
void port_forwarding_reset_for_testing_(void)
{
    mox_process_handle_destroy(child_handle, 1);
    child_handle = nullptr;
    time_to_run_helper = 0;
}
