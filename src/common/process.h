/* Child processes: starting a program with pipes on its standard input, output and error, reading
 * those pipes without blocking and cutting what arrives into lines, exit codes, termination,
 * environment blocks, and the driver of the port-forwarding helper. A program is always run from
 * an argument vector, never through a shell, and its name is absolute or found on PATH. Only the
 * main thread starts, polls and destroys children. */
#ifndef MOX_COMMON_PROCESS_H
#define MOX_COMMON_PROCESS_H

#include "common/util.h"

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

struct smartlist_t;

#define PROCESS_STATUS_NOTRUNNING 0
#define PROCESS_STATUS_RUNNING 1
#define PROCESS_STATUS_ERROR -1

#define PROCESS_EXIT_RUNNING 1
#define PROCESS_EXIT_EXITED 0
#define PROCESS_EXIT_ERROR -1

/* What a read from a child's pipe found. */
enum stream_status {
    IO_STREAM_OKAY = 0,
    IO_STREAM_EAGAIN = 1,
    IO_STREAM_TERM = 2,
    IO_STREAM_CLOSED = 3,
};
/* "okay", "temporarily unavailable", "terminated", "closed", or "unknown". Borrowed; static text.
 */
const char *stream_status_to_string(enum stream_status stream_status);

/* The longest line kept back while its end has not arrived; a longer one is handed out in pieces
 * of this size so that a child that never ends its line cannot grow our memory. */
constexpr size_t PROCESS_MAX_LINE_LEN = 4096;

/* Text read from one pipe after its last line end, kept until the line is complete. */
struct process_line_buf_t {
    char *partial;      /* owned; null while empty */
    size_t partial_len; /* bytes in partial */
    int at_eof;         /* the child's end of the pipe is closed */
};

/* One child. status changes only through its owner. */
struct process_handle_t {
    int status;      /* PROCESS_STATUS_* */
    int stdin_pipe;  /* our write end of the child's standard input; -1 once closed */
    int stdout_pipe; /* our read end of its standard output */
    int stderr_pipe; /* our read end of its standard error */
    pid_t pid;
    int waited;    /* reaped: pid no longer names our child and must not be signalled */
    int exit_code; /* valid once waited: the exit status, or 128 + signal for a killed child */
    process_line_buf_t stdout_lines;
    process_line_buf_t stderr_lines;
};

/* The environment handed to a child: the entries in byte order of the whole strings. */
struct process_environment_t {
    /* Every entry with its zero byte, then one more zero byte. Owned. */
    char *windows_environment_block;
    /* Pointers into windows_environment_block, one per entry, then null. Owned (the array). */
    char **unixoid_environment_block;
};

/* argv (ending in null) as one command line with the Windows runtime's quoting rules; the
 * service manager's records keep command lines in this form. Caller frees. */
char *mox_join_win_cmdline(const char *const *argv);
/* One argument in double quotes with the same rules, so that it reads back unchanged. Caller
 * frees. */
char *mox_quote_win_cmdline_argument(const char *arg);
/* The arguments of a command line made by mox_join_win_cmdline (the same quoting rules read
 * back). Caller frees the list and its items. */
smartlist_t *mox_split_win_cmdline(const char *cmdline);

/* Starts filename (null: argv[0]) with argv (ending in null; argv[0] non-null) and env (null: this
 * process's environment). A name without "/" is looked up in the absolute directories of our PATH;
 * a name with one must be absolute. The child gets pipes as its standard input, output and error
 * and inherits no other descriptor. PROCESS_STATUS_RUNNING with *process_handle_out set (caller
 * frees with mox_process_handle_destroy), or PROCESS_STATUS_ERROR with it null. */
MOX_MUST_CHECK int mox_spawn_background(const char *const filename, const char *const *argv,
                                        process_environment_t *env,
                                        process_handle_t **process_handle_out);

/* PROCESS_EXIT_RUNNING, PROCESS_EXIT_EXITED (the exit code into *exit_code_out when given; the
 * child is reaped) or PROCESS_EXIT_ERROR. Waits for the child only when block is set.
 * *exit_code_out is -1 unless the child has exited. */
MOX_MUST_CHECK int mox_get_exit_code(process_handle_t *process_handle, int block,
                                     int *exit_code_out);

/* Sends SIGTERM to the child unless it has already ended. 0, or -1 when that fails. */
MOX_MUST_CHECK int mox_terminate_process(process_handle_t *process_handle);

/* Optionally terminates the child, closes the pipes and frees the handle; null is accepted. A
 * child that has not ended yet is reaped later, by a following start or destroy. */
void mox_process_handle_destroy(process_handle_t *process_handle, int also_terminate_process);

/* The child's process id. */
int mox_process_get_pid(process_handle_t *process_handle);
/* Our ends of the child's pipes. Borrowed; valid until the handle is destroyed. */
int mox_process_get_stdout_pipe(process_handle_t *process_handle);
int mox_process_get_stderr_pipe(process_handle_t *process_handle);
int mox_process_get_stdin_pipe(process_handle_t *process_handle);

/* Writes what the child's input pipe takes now, without blocking and without raising SIGPIPE.
 * The bytes written (0 when the pipe is full), or -1 (errno EPIPE when the child closed it). */
MOX_MUST_CHECK ssize_t mox_write_to_process_stdin(process_handle_t *process_handle, const char *buf,
                                                  size_t count);
/* Closes our end of the child's input, so that it reads end of file. */
void mox_process_close_stdin(process_handle_t *process_handle);

/* A copy of every "name=value" entry of this process's environment. Caller frees the list and
 * its strings. */
smartlist_t *get_current_process_environment_variables(void);

/* Removes every entry of env_vars with new_var's name (calling free_old on each when free_p is
 * set), then appends new_var when it holds "=", and the list takes it; a bare name only removes
 * and stays the caller's. */
void set_environment_variable_in_smartlist(smartlist_t *env_vars, const char *new_var,
                                           void (*free_old)(void *), int free_p);

/* True when the names (the text before "=", or the whole text) are the same bytes. */
int environment_variable_names_equal(const char *s1, const char *s2);

/* The environment of env_vars' entries (which stay the caller's). Caller frees with
 * process_environment_free. */
process_environment_t *process_environment_make(smartlist_t *env_vars);
/* Frees both blocks and the record; null is accepted. */
void process_environment_free(process_environment_t *env);

/* Reads up to count bytes that fd holds now. With process given, waits until data arrives or the
 * child ends. The bytes read (0 also at end of file), or -1. count above 2147483631 gives -1. */
MOX_MUST_CHECK ssize_t mox_read_all_handle(int fd, char *buf, size_t count,
                                           process_handle_t *process);
/* mox_read_all_handle on the child's output or error pipe, waiting for the child. */
MOX_MUST_CHECK ssize_t mox_read_all_from_process_stdout(process_handle_t *process_handle, char *buf,
                                                        size_t count);
MOX_MUST_CHECK ssize_t mox_read_all_from_process_stderr(process_handle_t *process_handle, char *buf,
                                                        size_t count);

/* The complete lines that fd (the handle's output or error pipe) has delivered so far, reading at
 * most 599 new bytes without waiting. A line whose end has not arrived is kept in the handle for
 * a later call; at end of file the rest is a line of its own. Non-printable bytes show as ".".
 * *stream_status_out: IO_STREAM_OKAY with a list (caller frees the list and its strings);
 * otherwise null with IO_STREAM_EAGAIN (no complete line yet), IO_STREAM_CLOSED (end of file,
 * everything handed out) or IO_STREAM_TERM (read error). */
MOX_MUST_CHECK smartlist_t *mox_get_lines_from_handle(process_handle_t *process_handle, int fd,
                                                      enum stream_status *stream_status_out);

/* Cuts buf (len bytes; buf[len] is set to zero, so it must hold len + 1) in place into lines at
 * carriage returns and newlines, skipping empty ones and turning non-printable bytes into ".",
 * and appends them to sl (borrowed; valid while buf lives). The list's new length. */
int mox_split_lines(smartlist_t *sl, char *buf, int len);

/* One line from stream into buf_out (count bytes) without its newline. IO_STREAM_OKAY,
 * IO_STREAM_EAGAIN (nothing available, or an empty read), IO_STREAM_CLOSED (end of input) or
 * IO_STREAM_TERM. */
MOX_MUST_CHECK enum stream_status get_string_from_pipe(FILE *stream, char *buf_out, size_t count);

/* Runs and supervises the port-forwarding helper filename for ports_to_forward (texts
 * "external:internal"; at least one), and logs what it reports. Called periodically. */
void mox_check_port_forwarding(const char *filename, const smartlist_t *ports_to_forward,
                               time_t now);

#ifdef PROCESS_PRIVATE
/* The full path of the program name would run, or null with *err_out set to an errno value
 * (EINVAL for a relative name with "/"). Caller frees. */
char *process_find_program_(const char *name, int *err_out);
/* Children destroyed before they were reaped, not reaped yet. */
int process_n_unreaped_children_(void);
/* Reaps whichever of those have ended. */
void process_reap_pending_children_(void);
/* The line reader with the read size given; *n_read_out gets the new bytes read. */
smartlist_t *process_get_lines_(process_handle_t *process_handle, int fd, size_t max_read,
                                enum stream_status *stream_status_out, ssize_t *n_read_out);
/* One output line of the port-forwarding helper. */
void handle_fw_helper_line(const char *executable, const char *line);
/* The helper's handle (borrowed; valid until the next check) and its next start time. */
process_handle_t *port_forwarding_helper_handle_(void);
time_t port_forwarding_time_to_run_(void);
/* Destroys the helper (terminating it) and forgets the start time. */
void port_forwarding_reset_for_testing_(void);
#endif

#endif
