/* Operations that differ between operating systems: files and paths, the data directory's lock,
 * whole-file mapping, facts about the machine, passphrase input and stubs for missing features. */
#ifndef MOX_COMMON_COMPAT_H
#define MOX_COMMON_COMPAT_H

#include "common/util.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

/* Files and paths. */

/* Opens path close-on-exec. Returns the descriptor or -1 with errno set. */
MOX_MUST_CHECK int mox_open_cloexec(const char *path, int flags, unsigned mode);
/* Opens path close-on-exec with fopen's mode text. Caller closes; null with errno on failure. */
MOX_MUST_CHECK FILE *mox_fopen_cloexec(const char *path, const char *mode);
/* Renames path_old to path_new, which must not exist yet (an existing one gives -1 with errno
 * EEXIST and changes nothing; replace_file replaces). 0 or -1 with errno set. */
MOX_MUST_CHECK int mox_rename(const char *path_old, const char *path_new);
/* Moves from over to (missing, or a plain file) in one step; a directory as target gives -1 with
 * errno EISDIR, any other kind of file -1 with errno EINVAL, and both change nothing. 0 or -1. */
MOX_MUST_CHECK int replace_file(const char *from, const char *to);
/* Sets the file's access and modification times to now. 0 or -1. */
MOX_MUST_CHECK int touch_file(const char *fname);

/* The descriptor's current offset, or -1. */
MOX_MUST_CHECK off_t mox_fd_getpos(int fd);
/* Moves to the end of the file. 0 or -1. */
MOX_MUST_CHECK int mox_fd_seekend(int fd);
/* Moves to offset pos. 0 or -1. */
MOX_MUST_CHECK int mox_fd_setpos(int fd, off_t pos);
/* Moves to offset 0 and empties the file. 0 or -1. */
MOX_MUST_CHECK int mox_ftruncate(int fd);

/* The held exclusive lock on a file, which other processes see. */
struct mox_lockfile_t {
    char *filename; /* owned */
    int fd;         /* holds the lock while open */
};

/* Locks filename, creating it when missing; waits for the lock only when blocking is set. A file
 * held by another process gives null with *locked_out = 1. Caller releases with
 * mox_lockfile_unlock; null on failure. */
MOX_MUST_CHECK mox_lockfile_t *mox_lockfile_lock(const char *filename, int blocking,
                                                 int *locked_out);
/* Releases the lock and frees lockfile (which must not be null); the file stays on disk. */
void mox_lockfile_unlock(mox_lockfile_t *lockfile);

/* A read-only mapping of a whole file. Callers must not expect a terminating zero. */
struct mox_mmap_t {
    const char *data;  /* borrowed; valid until mox_munmap_file */
    size_t size;       /* bytes of the file */
    void *mmap_handle; /* start of the mapped pages */
};

/* Maps the whole file read-only. Caller releases with mox_munmap_file; null with errno ERANGE for
 * an empty file, ENOENT for a missing one, EINVAL for other failures. */
MOX_MUST_CHECK mox_mmap_t *mox_mmap_file(const char *filename);
/* Unmaps and frees handle; null is accepted. Returns 0. */
int mox_munmap_file(mox_mmap_t *handle);

/* Cuts fname in place to its parent directory (the parent of /a is /). 0, or -1 when fname has no
 * directory part. */
MOX_MUST_CHECK int get_parent_directory(char *fname);
/* The absolute form of fname, or a plain copy when it cannot be made. Caller frees. */
char *make_path_absolute(const char *fname);
/* Removes one trailing '/' in place unless name is "/" alone, so that stat sees the object itself.
 * Returns the length name had on entry. */
size_t clean_name_for_stat(char *name);
/* Bytes available to the calling user on the volume holding path, or -1 when unknown. */
int64_t mox_get_avail_disk_space(const char *path);

/* System facts. */

/* The operating system's description. Borrowed; valid for the life of the process. */
const char *get_uname(void);
/* The number of processors for automatic sizing, at most 16; -1 when it cannot be known. */
int compute_num_cpus(void);
/* Physical memory in bytes into *mem_out. 0, or -1 with *mem_out = 0 when it was never known. */
MOX_MUST_CHECK int get_total_system_memory(size_t *mem_out);
/* The host name into name (namelen bytes). 0 or -1. */
MOX_MUST_CHECK int mox_gethostname(char *name, size_t namelen);
/* The process's NAME=value strings, null-terminated. Borrowed; valid until the environment
 * changes. */
char **get_environment(void);
/* Reads a passphrase from the terminal without echo into output (buflen bytes, terminated).
 * Returns its length in bytes, or -1 on an empty line, Ctrl-C, invalid text or a read error. */
MOX_MUST_CHECK ssize_t mox_getpass(const char *prompt, char *output, size_t buflen);
/* Reads one secret line from standard input, without echo and after the prompt (on standard
 * error) when that is a terminal; results as mox_getpass. */
MOX_MUST_CHECK ssize_t mox_read_secret_from_stdin(const char *prompt, char *output, size_t buflen);

/* Features this build does not offer; callers handle the results. */

/* Always -1: switching users is not supported. */
MOX_MUST_CHECK int switch_id(const char *user);
/* Always 0: no capability system. */
int have_capability_support(void);
/* Always -1: debugger attachment is left as the system has it. */
int mox_disable_debugger_attach(void);
/* -1 on the first call, 1 on every later one: memory pages are never locked. */
int mox_mlockall(void);
/* Keeps "Mox <version>" for crash reports; no handler is installed. Returns 0. */
int configure_backtrace_handler(const char *mox_version);
/* Frees the text kept by configure_backtrace_handler. */
void clean_up_backtrace_handler(void);

/* Hands the heap's free pages back to the system, where the allocator can (after a large free
 * the allocator may keep them mapped for reuse). Nothing where it cannot. */
void mox_give_back_free_heap(void);

/* The system-call sandbox is not built: configuration calls accept and ignore their rules. */
struct sandbox_cfg_t;
/* Always null: an empty configuration. */
sandbox_cfg_t *sandbox_cfg_new(void);
/* Each accepts the rule (the names stay the caller's) and returns 0. */
int sandbox_cfg_allow_open_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_openat_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_stat_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_chown_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_chmod_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_rename(sandbox_cfg_t **cfg, const char *file1, const char *file2);
/* Logs that sandboxing is unavailable; returns 0. */
int sandbox_init(sandbox_cfg_t *cfg);
/* Always 0. */
int sandbox_is_active(void);
void sandbox_disable_getaddrinfo_cache(void);

#ifdef COMPAT_PRIVATE
/* The processor count computed from a detected value, with the cap and its notice. */
int compute_num_cpus_from_detected_(long detected);
/* The passphrase reader on given descriptors; the terminal mode is changed only when in_fd is a
 * terminal. */
ssize_t mox_getpass_fd_(int in_fd, int out_fd, const char *prompt, char *output, size_t buflen);
/* The cached memory size is forgotten and the query replaced (null restores the real one). */
void set_total_system_memory_query_for_testing_(int (*query)(uint64_t *mem_out));
#endif

#endif
