/* The file layer: whole-descriptor writes and reads, what a path is, private directories, files
 * replaced atomically through a temporary file, whole-file reads, the configuration-line syntax,
 * directory listings and the pid file. */
#ifndef MOX_COMMON_FILES_H
#define MOX_COMMON_FILES_H

#include "common/util.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

struct smartlist_t;

/* Writes all count bytes to fd (send() when is_socket, else write()), retrying short writes.
 * Returns count, or -1 at the first error (errno kept). count must be below SSIZE_MAX. */
[[nodiscard]] ssize_t write_all(int fd, const char *buf, size_t count, int is_socket);
/* Reads until count bytes or end of input (recv() when is_socket). The number of bytes read, or
 * -1 on an error (errno kept) or a count above SIZE_T_CEILING (errno EINVAL). */
MOX_MUST_CHECK ssize_t read_all(int fd, char *buf, size_t count, int is_socket);

/* ---- What a path is ---- */

enum file_status_t {
    FN_ERROR = 0, /* empty name, or stat failed for another reason than a missing file */
    FN_NOENT = 1,
    FN_FILE = 2, /* a regular file with content */
    FN_DIR = 3,
    FN_EMPTY = 4, /* a regular file of size 0 */
};
/* What fname names (one trailing '/' is ignored). */
file_status_t file_status(const char *fname);

/* Flags of check_private_dir. */
typedef unsigned cpd_check_t;
#define CPD_NONE 0u
#define CPD_CREATE 1u     /* create the directory (mode 0700) when missing */
#define CPD_CHECK 2u      /* a missing directory is accepted */
#define CPD_GROUP_READ 4u /* the directory may be, and is created, group-readable (0750) */
#define CPD_KEEP_MODE 8u  /* an existing directory's mode is only reported, never changed */

/* 0 when dirname is an existing directory owned by this user, or was created, or is missing and
 * CPD_CHECK allows it; -1 otherwise. An existing directory's mode is corrected, with a notice:
 * others lose all access, the group too unless CPD_GROUP_READ, which gives it read and search;
 * with CPD_KEEP_MODE the notice says what would change and the mode stays. */
MOX_MUST_CHECK int check_private_dir(const char *dirname, cpd_check_t check);

/* 1 when filename is relative (null counts as relative), 0 when it begins with '/'. */
int path_is_relative(const char *filename);
/* A copy of filename; no home-directory expansion is done. Caller frees. */
char *expand_filename(const char *filename);

/* ---- Writing files ---- */

/* Line-end mode of a written or read file, one of them required by the writers. Files are the
 * same in both modes here; text mode only states that the content is lines. */
#ifndef O_BINARY
#define O_BINARY 0x20000000
#endif
#ifndef O_TEXT
#define O_TEXT 0x40000000
#endif

/* Modes of private files. */
#define OPEN_MODE_PRIVATE 0600
#define OPEN_MODE_GROUP_READ 0640

/* A file being written: either a temporary sibling that replaces the target when finished, or
 * the target itself (O_APPEND). */
struct open_file_t;

/* Starts writing fname. Without O_APPEND, writes go to fname".tmp" (created with exactly mode,
 * emptied) which replaces fname when finished; with O_APPEND, to the end of fname itself.
 * open_flags hold exactly one of O_TEXT and O_BINARY. Returns the descriptor (owned by *data_out,
 * which the caller finishes or aborts), or -1 with *data_out null. */
MOX_MUST_CHECK int start_writing_to_file(const char *fname, int open_flags, int mode,
                                         open_file_t **data_out);
/* As start_writing_to_file, but a stdio stream (owned by *data_out), or null. */
MOX_MUST_CHECK FILE *start_writing_to_stdio_file(const char *fname, int open_flags, int mode,
                                                 open_file_t **data_out);
/* The stdio stream of file_data, made on the first call. Borrowed; valid until the file is
 * finished or aborted. Null on failure. */
FILE *fdopen_file(open_file_t *file_data);
/* Flushes the file to disk and, for a temporary file, renames it over the target and flushes the
 * directory. 0 or -1 (then the temporary file is removed and the target untouched, unless only
 * the final directory flush failed). Always frees file_data. */
MOX_MUST_CHECK int finish_writing_to_file(open_file_t *file_data);
/* Closes and removes the temporary file; the target stays as it was. 0 or -1. Frees file_data. */
int abort_writing_to_file(open_file_t *file_data);

/* A piece of a file being written. */
struct sized_chunk_t {
    const char *bytes; /* borrowed */
    size_t len;
};

/* Replaces fname whole with str (through fname".tmp"), mode 0600. 0 or -1; on failure the
 * target is untouched. */
MOX_MUST_CHECK int write_str_to_file(const char *fname, const char *str, int bin);
MOX_MUST_CHECK int write_bytes_to_file(const char *fname, const char *str, size_t len, int bin);
/* As write_bytes_to_file with a mode of OPEN_MODE_PRIVATE or OPEN_MODE_GROUP_READ. */
MOX_MUST_CHECK int write_bytes_to_file_mode(const char *fname, const char *str, size_t len, int bin,
                                            int mode);
/* Writes every chunk (sized_chunk_t *) of chunks in order; with no_tempfile the target itself is
 * emptied and written. 0 or -1. */
MOX_MUST_CHECK int write_chunks_to_file(const char *fname, const smartlist_t *chunks, int bin,
                                        int no_tempfile);
/* Appends to fname, creating it (mode 0600) when missing. 0 or -1. */
MOX_MUST_CHECK int append_bytes_to_file(const char *fname, const char *str, size_t len, int bin);
/* Creates fname (mode 0600) with the bytes; fails when it exists. 0 or -1. */
MOX_MUST_CHECK int write_bytes_to_new_file(const char *fname, const char *str, size_t len, int bin);

/* ---- Reading files ---- */

#define RFTS_BIN 1            /* binary mode: no line-end clean-up */
#define RFTS_IGNORE_MISSING 2 /* a missing file is logged at info, not warn */

/* The whole file as a zero-terminated string (in text mode without any CR), or null with errno
 * kept. stat_out (if given) gets the file's status, with st_size the length of the result.
 * Caller frees. */
char *read_file_to_str(const char *filename, int flags, struct stat *stat_out);
/* Everything readable from fd up to max_bytes_to_read, zero-terminated, with its length in
 * *sz_out; null with errno kept on a read error or too large a maximum. Caller frees. */
char *read_file_to_str_until_eof(int fd, size_t max_bytes_to_read, size_t *sz_out);

/* ---- Configuration-line syntax ---- */

/* Reads the next key/value line of line: *key_out and *value_out get the key and value (caller
 * frees both), or null at the end of the text. Returns where the next line starts (borrowed;
 * points into line), or null on a syntax error with *err_out (if given) set to a static text; the
 * caller frees what was already stored in *key_out and *value_out. */
const char *parse_config_line_from_str_verbose(const char *line, char **key_out, char **value_out,
                                               const char **err_out);

/* ---- Directories, processes, small helpers ---- */

/* The names in dirname except "." and "..", or null when it cannot be listed. Caller frees the
 * list and the names. */
smartlist_t *mox_listdir(const char *dirname);
/* Writes the process id and a newline to filename (in place). 0 or -1. */
MOX_MUST_CHECK int write_pidfile(const char *filename);
/* Running in the background. start_daemon (once per process; later calls do nothing) forks: the
 * parent waits and ends, with 0 once the child has called finish_daemon, or with the child's
 * exit code when the child ends first; the child returns in a session of its own. Its start-up
 * messages still reach the caller's standard streams until finish_daemon puts them on
 * /dev/null and tells the parent; finish_daemon does nothing unless a start is under way. A
 * failure of either call ends the process with code 1. */
void start_daemon(void);
void finish_daemon(void);
/* Appends a newly formatted string to sl (the list's user frees it); a formatting failure is a
 * fatal internal error. */
void smartlist_add_asprintf(smartlist_t *sl, const char *pattern, ...)
    __attribute__((format(printf, 2, 3)));
void smartlist_add_vasprintf(smartlist_t *sl, const char *pattern, va_list args)
    __attribute__((format(printf, 2, 0)));

#ifdef FILES_PRIVATE
struct open_file_t {
    char *tempname;               /* owned; fname".tmp", or null when writing in place */
    char *filename;               /* owned */
    unsigned rename_on_close : 1; /* the temporary file replaces the target when finished */
    unsigned binary : 1;
    int fd;           /* -1 until open, and once stdio_file owns it */
    FILE *stdio_file; /* the stream once one was made, else null */
};

/* The points of an atomic replacement at which a test may stop the process. */
enum files_step_t {
    FILES_STEP_OPENED = 0,    /* the temporary file exists, empty */
    FILES_STEP_CHUNK_WRITTEN, /* after each chunk */
    FILES_STEP_SYNCED,        /* the temporary file is complete on disk */
    FILES_STEP_RENAMED,       /* the target has been replaced */
    FILES_STEP_DIR_SYNCED,    /* all done */
};
/* Called at each step when set; tests use it to kill the writer in between. */
extern void (*files_step_hook_for_testing)(files_step_t step);
#endif

#endif
