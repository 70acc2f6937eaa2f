/* POSIX implementations of the operations that the rest of the system must not ask the platform
 * for directly. */
#define COMPAT_PRIVATE
#include "common/compat.h"
#include "common/log.h"
#include "common/util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

extern char **environ;

/* ---- Files and paths ---- */

int mox_open_cloexec(const char *path, int flags, unsigned mode)
{
    log_debug(LD_FS, "Opening %s with flags %x", path, (unsigned)flags);
    return open(path, flags | O_CLOEXEC, (mode_t)mode);
}

FILE *mox_fopen_cloexec(const char *path, const char *mode)
{
    /* glibc's "e" makes the descriptor close-on-exec, so no child inherits it. */
    char m[16];
    int n = snprintf(m, sizeof(m), "%se", mode);
    if (n < 0 || (size_t)n >= sizeof(m)) {
        errno = EINVAL;
        return nullptr;
    }
    return fopen(path, m);
}

/* Logs and renames. Only with replace may an existing path_new give way; without it the rename
 * fails with EEXIST and both names stay as they were. 0 or -1 with errno set. */
static int rename_file(const char *path_old, const char *path_new, bool replace)
{
    log_debug(LD_FS, "Renaming %s to %s", path_old, path_new);
    if (replace)
        return rename(path_old, path_new) == 0 ? 0 : -1;
    if (renameat2(AT_FDCWD, path_old, AT_FDCWD, path_new, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    /* A file system without the no-replace flag: look before renaming. Only another process
     * that creates the name in between could still lose it. */
    struct stat st;
    if (lstat(path_new, &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(path_old, path_new) == 0 ? 0 : -1;
}

int mox_rename(const char *path_old, const char *path_new)
{
    /* POSIX rename() silently replaces a target; a caller that moves a file to a name it found
     * free must never destroy one that appeared meanwhile. replace_file replaces on purpose. */
    return rename_file(path_old, path_new, false);
}

int replace_file(const char *from, const char *to)
{
    /* rename() replaces a file in one step, so the target is never deleted first: a crash leaves
     * either the old or the new content. A directory as target is refused, before rename could
     * move a directory over an empty one, and so is anything else that is not a plain file (a
     * FIFO, a socket, a device such as /dev/null): replacing it would destroy what it is. */
    struct stat st;
    if (stat(to, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            return -1;
        }
    } else if (errno != ENOENT) {
        return -1;
    }
    return rename_file(from, to, true);
}

int touch_file(const char *fname)
{
    return utimes(fname, nullptr) == 0 ? 0 : -1;
}

off_t mox_fd_getpos(int fd)
{
    off_t r = lseek(fd, 0, SEEK_CUR);
    return r < 0 ? -1 : r;
}

int mox_fd_seekend(int fd)
{
    return lseek(fd, 0, SEEK_END) < 0 ? -1 : 0;
}

int mox_fd_setpos(int fd, off_t pos)
{
    return lseek(fd, pos, SEEK_SET) < 0 ? -1 : 0;
}

int mox_ftruncate(int fd)
{
    if (mox_fd_setpos(fd, 0) < 0)
        return -1;
    return ftruncate(fd, 0) == 0 ? 0 : -1;
}

mox_lockfile_t *mox_lockfile_lock(const char *filename, int blocking, int *locked_out)
{
    mox_assert(filename);
    mox_assert(locked_out);
    *locked_out = 0;
    log_info(LD_FS, "Locking \"%s\"", filename);

    int fd = mox_open_cloexec(filename, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        log_warn(LD_FS, "Couldn't open \"%s\" for locking: %s", filename, strerror(errno));
        return nullptr;
    }
    /* flock belongs to this open file, so the lock lasts exactly as long as this descriptor; an
     * fcntl lock would vanish when any other descriptor of the file is closed. */
    int r;
    do {
        r = flock(fd, LOCK_EX | (blocking ? 0 : LOCK_NB));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        if (errno == EWOULDBLOCK || errno == EAGAIN || errno == EACCES)
            *locked_out = 1;
        else
            log_warn(LD_FS, "Couldn't lock \"%s\": %s", filename, strerror(errno));
        close(fd);
        return nullptr;
    }

    auto *result = static_cast<mox_lockfile_t *>(mox_malloc_zero(sizeof(mox_lockfile_t)));
    result->filename = mox_strdup(filename);
    result->fd = fd;
    return result;
}

void mox_lockfile_unlock(mox_lockfile_t *lockfile)
{
    mox_assert(lockfile);
    log_info(LD_FS, "Unlocking \"%s\"", lockfile->filename);
    if (flock(lockfile->fd, LOCK_UN) < 0)
        log_warn(LD_FS, "Error unlocking \"%s\": %s", lockfile->filename, strerror(errno));
    close(lockfile->fd);
    lockfile->fd = -1;
    mox_free(lockfile->filename);
    mox_free_(lockfile);
}

/* Logs a failed mapping and sets errno the way callers test it: ENOENT for a missing file (only
 * worth an info line), EINVAL for everything else. */
static void mmap_failed(const char *filename, int err)
{
    if (err == ENOENT || err == ENOTDIR) {
        log_info(LD_FS, "Couldn't mmap file \"%s\": %s", filename, strerror(err));
        errno = ENOENT;
    } else {
        log_warn(LD_FS, "Couldn't mmap file \"%s\": %s", filename, strerror(err));
        errno = EINVAL;
    }
}

mox_mmap_t *mox_mmap_file(const char *filename)
{
    mox_assert(filename);
    int fd = mox_open_cloexec(filename, O_RDONLY, 0);
    if (fd < 0) {
        mmap_failed(filename, errno);
        return nullptr;
    }

    struct stat st;
    if (fstat(fd, &st) < 0) {
        int err = errno;
        log_warn(LD_FS, "Error getting size of \"%s\".", filename);
        close(fd);
        mmap_failed(filename, err);
        return nullptr;
    }
    if (st.st_size == 0) {
        log_info(LD_FS, "File \"%s\" is empty. Ignoring.", filename);
        close(fd);
        errno = ERANGE;
        return nullptr;
    }
    /* The bound is the largest object this build allows, not a 32-bit address space. */
    if ((uint64_t)st.st_size > (uint64_t)SIZE_T_CEILING) {
        log_warn(LD_FS, "File \"%s\" is too big to map; not trying.", filename);
        close(fd);
        errno = EINVAL;
        return nullptr;
    }

    size_t size = (size_t)st.st_size;
    void *mem = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    int err = errno;
    /* The mapping keeps its own reference to the file. */
    close(fd);
    if (mem == MAP_FAILED) {
        mmap_failed(filename, err);
        return nullptr;
    }

    auto *res = static_cast<mox_mmap_t *>(mox_malloc_zero(sizeof(mox_mmap_t)));
    res->data = static_cast<const char *>(mem);
    res->size = size;
    res->mmap_handle = mem;
    return res;
}

int mox_munmap_file(mox_mmap_t *handle)
{
    if (!handle)
        return 0;
    /* The message names the call that failed, which is munmap() here. */
    if (munmap(handle->mmap_handle, handle->size) < 0)
        log_warn(LD_FS, "Failed to munmap() in mox_munmap_file(): %d", errno);
    mox_free_(handle);
    return 0;
}

int get_parent_directory(char *fname)
{
    mox_assert(fname);
    size_t len = strlen(fname);
    size_t end = len;
    while (end > 0 && fname[end - 1] == '/')
        --end;
    if (end == 0) {
        if (len == 0)
            return -1;
        /* Only separators: the root is its own parent. */
        fname[1] = '\0';
        return 0;
    }
    fname[end] = '\0';

    size_t i = end;
    while (i > 0 && fname[i - 1] != '/')
        --i;
    if (i == 0)
        return -1;
    if (i == 1) {
        fname[1] = '\0';
        return 0;
    }
    fname[i - 1] = '\0';
    return 0;
}

char *make_path_absolute(const char *fname)
{
    mox_assert(fname);
    if (fname[0] == '/')
        return mox_strdup(fname);
    char *cwd = getcwd(nullptr, 0);
    if (!cwd)
        return mox_strdup(fname);
    size_t cwdlen = strlen(cwd), flen = strlen(fname);
    bool need_sep = cwdlen == 0 || cwd[cwdlen - 1] != '/';
    size_t total = cwdlen + (need_sep ? 1 : 0) + flen + 1;
    auto *result = static_cast<char *>(mox_malloc(total));
    memcpy(result, cwd, cwdlen);
    size_t off = cwdlen;
    if (need_sep)
        result[off++] = '/';
    memcpy(result + off, fname, flen + 1);
    free(cwd); /* getcwd allocated it with malloc */
    return result;
}

size_t clean_name_for_stat(char *name)
{
    size_t len = strlen(name);
    if (len > 1 && name[len - 1] == '/')
        name[len - 1] = '\0';
    return len;
}

int64_t mox_get_avail_disk_space(const char *path)
{
    struct statvfs st;
    if (statvfs(path, &st) < 0)
        return -1;
    if (st.f_frsize == 0)
        return -1;
    uint64_t blocks = st.f_bavail, bsize = st.f_frsize;
    if (blocks > (uint64_t)INT64_MAX / bsize)
        return INT64_MAX;
    return (int64_t)(blocks * bsize);
}

/* ---- System facts ---- */

static char uname_result[256];
static int uname_result_is_set = 0;

const char *get_uname(void)
{
    if (!uname_result_is_set) {
        struct utsname u;
        /* Kernel name and machine only: the text goes into logs and the published platform
         * line, where the kernel release would only help tell machines apart. */
        if (uname(&u) == 0)
            snprintf(uname_result, sizeof(uname_result), "%s %s", u.sysname, u.machine);
        else
            snprintf(uname_result, sizeof(uname_result), "%s", "Unknown platform");
        uname_result_is_set = 1;
    }
    return uname_result;
}

#define MAX_DETECTABLE_CPUS 16

int compute_num_cpus_from_detected_(long detected)
{
    if (detected < 1 || detected > 2147483646L)
        return -1;
    if (detected > MAX_DETECTABLE_CPUS) {
        log_notice(LD_GENERAL,
                   "Wow!  I detected that you have %d CPUs. I will not autodetect any more than "
                   "%d, though.  If you want to configure more, set NumCPUs in your moxrc",
                   (int)detected, MAX_DETECTABLE_CPUS);
        return MAX_DETECTABLE_CPUS;
    }
    return (int)detected;
}

int compute_num_cpus(void)
{
    static int num_cpus = -2;
    if (num_cpus == -2)
        num_cpus = compute_num_cpus_from_detected_(sysconf(_SC_NPROCESSORS_ONLN));
    return num_cpus;
}

static int query_physical_memory(uint64_t *mem_out)
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pagesize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pagesize <= 0)
        return -1;
    if ((uint64_t)pages > UINT64_MAX / (uint64_t)pagesize)
        *mem_out = UINT64_MAX;
    else
        *mem_out = (uint64_t)pages * (uint64_t)pagesize;
    return 0;
}

static int (*memory_query_fn)(uint64_t *) = query_physical_memory;
static size_t mem_cached = 0;

void set_total_system_memory_query_for_testing_(int (*query)(uint64_t *mem_out))
{
    memory_query_fn = query ? query : query_physical_memory;
    mem_cached = 0;
}

int get_total_system_memory(size_t *mem_out)
{
    mox_assert(mem_out);
    uint64_t m = 0;
    if (memory_query_fn(&m) < 0 || m == 0) {
        *mem_out = mem_cached;
        return mem_cached ? 0 : -1;
    }
    if (m > (uint64_t)SIZE_MAX)
        m = SIZE_MAX;
    mem_cached = (size_t)m;
    *mem_out = mem_cached;
    return 0;
}

int mox_gethostname(char *name, size_t namelen)
{
    if (!name || namelen == 0)
        return -1;
    if (gethostname(name, namelen) < 0)
        return -1;
    /* POSIX does not promise termination on truncation. */
    name[namelen - 1] = '\0';
    return 0;
}

char **get_environment(void)
{
    return environ;
}

/* ---- Passphrase input ---- */

static void write_text(int fd, const char *s)
{
    size_t len = strlen(s), off = 0;
    while (off < len) {
        ssize_t w = write(fd, s + off, len - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        off += (size_t)w;
    }
}

static int read_byte(int fd, unsigned char *c)
{
    for (;;) {
        ssize_t r = read(fd, c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        return (int)r;
    }
}

/* Whether buf holds well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF). */
static bool utf8_is_valid(const unsigned char *buf, size_t len)
{
    size_t i = 0;
    while (i < len) {
        unsigned char c = buf[i];
        size_t need;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (len - i - 1 < need)
            return false;
        for (size_t k = 1; k <= need; ++k) {
            if ((buf[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (buf[i + k] & 0x3F);
        }
        if ((need == 2 && cp < 0x800) || (need == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += need + 1;
    }
    return true;
}

/* The continuation bytes that a UTF-8 lead byte announces; 0 for a single-byte character and
 * for bytes that cannot begin one. */
static size_t utf8_continuation_bytes(unsigned char c)
{
    if (c >= 0xC2 && c <= 0xDF)
        return 1;
    if (c >= 0xE0 && c <= 0xEF)
        return 2;
    if (c >= 0xF0 && c <= 0xF4)
        return 3;
    return 0;
}

/* Where the last character of buf[0..n) (n > 0) begins, counted as the reader counts them: a
 * lead byte with the continuation bytes it announces, or any other single byte. */
static size_t utf8_last_char_start(const unsigned char *buf, size_t n)
{
    size_t last = 0, pending = 0;
    for (size_t i = 0; i < n; ++i) {
        if (pending > 0 && (buf[i] & 0xC0) == 0x80) {
            --pending;
            continue;
        }
        last = i;
        pending = utf8_continuation_bytes(buf[i]);
    }
    return last;
}

/* A terminal sends function and arrow keys as ESC followed by a sequence; drop all of it. */
static void skip_escape_sequence(int fd)
{
    unsigned char c;
    if (read_byte(fd, &c) <= 0)
        return;
    if (c != '[' && c != 'O')
        return;
    for (int i = 0; i < 16; ++i) {
        if (read_byte(fd, &c) <= 0)
            return;
        if (c >= 0x40 && c <= 0x7E)
            return;
    }
}

ssize_t mox_getpass_fd_(int in_fd, int out_fd, const char *prompt, char *output, size_t buflen)
{
    mox_assert(buflen <= SSIZE_MAX);
    mox_assert(buflen >= 1);
    mox_assert(output);

    if (prompt)
        write_text(out_fd, prompt);

    struct termios saved, raw;
    bool restore = false;
    if (isatty(in_fd) && tcgetattr(in_fd, &saved) == 0) {
        raw = saved;
        /* Byte by byte, no echo, and Ctrl-C as a byte so that we can wipe before leaving. */
        raw.c_lflag &= ~(tcflag_t)(ECHO | ICANON | ISIG);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (tcsetattr(in_fd, TCSAFLUSH, &raw) == 0)
            restore = true;
    }

    /* Room for buflen - 1 characters, each at most 4 bytes of UTF-8; whether their text fits
     * the output is decided at the end, so a character removed by backspace frees its room. */
    const size_t max_chars = buflen - 1;
    const size_t cap = max_chars <= (SIZE_T_CEILING - 1) / 4 ? max_chars * 4 : SIZE_T_CEILING - 1;
    auto *buf = static_cast<unsigned char *>(mox_malloc(cap + 1));
    size_t n = 0, n_chars = 0, pending = 0;
    bool failed = false;
    /* Reaching the capacity ends the line, once its last character is complete. */
    while ((n_chars < max_chars || pending > 0) && n < cap) {
        unsigned char c;
        int r = read_byte(in_fd, &c);
        if (r < 0) {
            failed = true;
            break;
        }
        if (r == 0 || c == '\r' || c == '\n')
            break;
        if (c == 3) {
            failed = true;
            break;
        }
        if (c == 8 || c == 127) {
            /* Remove one whole character, continuation bytes included. */
            if (n > 0) {
                n = utf8_last_char_start(buf, n);
                --n_chars;
            }
            pending = 0;
            continue;
        }
        if (c == 0x1B) {
            skip_escape_sequence(in_fd);
            continue;
        }
        if (pending > 0 && (c & 0xC0) == 0x80) {
            buf[n++] = c;
            --pending;
            continue;
        }
        /* A new character; one after a full line leaves an unfinished one behind, which the
         * check below refuses. */
        if (n_chars == max_chars)
            break;
        buf[n++] = c;
        ++n_chars;
        pending = utf8_continuation_bytes(c);
    }

    if (restore) {
        tcsetattr(in_fd, TCSAFLUSH, &saved);
        /* The Enter key was not echoed. */
        write_text(out_fd, "\n");
    }

    ssize_t result = -1;
    if (!failed && n > 0 && n <= buflen - 1 && utf8_is_valid(buf, n)) {
        memcpy(output, buf, n);
        output[n] = '\0';
        mox_assert(n < buflen);
        result = (ssize_t)n;
    }
    memwipe(buf, 0, cap + 1);
    mox_free(buf);
    return result;
}

ssize_t mox_getpass(const char *prompt, char *output, size_t buflen)
{
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    ssize_t r;
    if (tty >= 0) {
        r = mox_getpass_fd_(tty, tty, prompt, output, buflen);
        close(tty);
    } else {
        r = mox_getpass_fd_(STDIN_FILENO, STDERR_FILENO, prompt, output, buflen);
    }
    return r;
}

ssize_t mox_read_secret_from_stdin(const char *prompt, char *output, size_t buflen)
{
    /* A prompt only makes sense to someone typing. */
    return mox_getpass_fd_(STDIN_FILENO, STDERR_FILENO, isatty(STDIN_FILENO) ? prompt : nullptr,
                           output, buflen);
}

/* ---- Features this build does not offer ---- */

int switch_id(const char *user)
{
    (void)user;
    log_warn(LD_CONFIG, "Switching users is unsupported on your OS.");
    return -1;
}

int have_capability_support(void)
{
    return 0;
}

int mox_disable_debugger_attach(void)
{
    log_debug(LD_CONFIG, "Attemping to disable debugger attachment to Mox for unprivileged users.");
    return -1;
}

int mox_mlockall(void)
{
    static int warned = 0;
    if (warned)
        return 1;
    warned = 1;
    log_warn(LD_GENERAL, "Unable to lock memory pages. mlockall() unsupported?");
    return -1;
}

static char *bt_version = nullptr;

int configure_backtrace_handler(const char *mox_version)
{
    mox_free(bt_version);
    if (mox_version) {
        size_t len = strlen("Mox ") + strlen(mox_version) + 1;
        bt_version = static_cast<char *>(mox_malloc(len));
        snprintf(bt_version, len, "Mox %s", mox_version);
    } else {
        bt_version = mox_strdup("Mox");
    }
    return 0;
}

void clean_up_backtrace_handler(void)
{
    mox_free(bt_version);
}

sandbox_cfg_t *sandbox_cfg_new(void)
{
    return nullptr;
}

int sandbox_cfg_allow_open_filename(sandbox_cfg_t **cfg, const char *file)
{
    (void)cfg;
    (void)file;
    return 0;
}

int sandbox_cfg_allow_openat_filename(sandbox_cfg_t **cfg, const char *file)
{
    (void)cfg;
    (void)file;
    return 0;
}

int sandbox_cfg_allow_stat_filename(sandbox_cfg_t **cfg, const char *file)
{
    (void)cfg;
    (void)file;
    return 0;
}

int sandbox_cfg_allow_chown_filename(sandbox_cfg_t **cfg, const char *file)
{
    (void)cfg;
    (void)file;
    return 0;
}

int sandbox_cfg_allow_chmod_filename(sandbox_cfg_t **cfg, const char *file)
{
    (void)cfg;
    (void)file;
    return 0;
}

int sandbox_cfg_allow_rename(sandbox_cfg_t **cfg, const char *file1, const char *file2)
{
    (void)cfg;
    (void)file1;
    (void)file2;
    return 0;
}

int sandbox_init(sandbox_cfg_t *cfg)
{
    (void)cfg;
    log_warn(LD_GENERAL, "Currently, sandboxing is only implemented on Linux. The feature is "
                         "disabled on your platform.");
    return 0;
}

int sandbox_is_active(void)
{
    return 0;
}

void sandbox_disable_getaddrinfo_cache(void) {}

#ifdef __SANITIZE_ADDRESS__
/* The sanitizer's allocator stands in for malloc's and keeps its own pages. */
extern "C" void __sanitizer_purge_allocator(void);
#endif

void mox_give_back_free_heap(void)
{
#ifdef __SANITIZE_ADDRESS__
    __sanitizer_purge_allocator();
#endif
#ifdef __GLIBC__
    /* With no pad kept at the top, every arena's free pages are released, the middle ones too. */
    (void)malloc_trim(0);
#endif
}
