#define FILES_PRIVATE
#include "common/files.h"
#include "common/compat.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <string>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

void (*files_step_hook_for_testing)(files_step_t step) = nullptr;

static inline void files_step(files_step_t step)
{
    if (files_step_hook_for_testing)
        files_step_hook_for_testing(step);
}

ssize_t write_all(int fd, const char *buf, size_t count, int is_socket)
{
    mox_assert(count < SSIZE_MAX);
    size_t written = 0;
    while (written != count) {
        ssize_t r;
        /* MSG_NOSIGNAL: a peer that went away must give an error here, not a SIGPIPE. */
        if (is_socket)
            r = send(fd, buf + written, count - written, MSG_NOSIGNAL);
        else
            r = write(fd, buf + written, count - written);
        if (r < 0) {
            /* An interrupted call wrote nothing; it is not a failure of the descriptor. */
            if (errno == EINTR)
                continue;
            return -1;
        }
        written += (size_t)r;
    }
    return (ssize_t)count;
}

ssize_t read_all(int fd, char *buf, size_t count, int is_socket)
{
    if (count > SIZE_T_CEILING) {
        errno = EINVAL;
        return -1;
    }
    size_t numread = 0;
    while (numread < count) {
        ssize_t r;
        if (is_socket)
            r = recv(fd, buf + numread, count - numread, 0);
        else
            r = read(fd, buf + numread, count - numread);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (r == 0)
            break;
        numread += (size_t)r;
    }
    return (ssize_t)numread;
}

/* ---- What a path is ---- */

file_status_t file_status(const char *fname)
{
    if (!fname || !*fname)
        return FN_ERROR;
    char *f = mox_strdup(fname);
    (void)clean_name_for_stat(f);
    log_debug(LD_FS, "stat()ing %s", f);
    struct stat st;
    const int r = stat(f, &st);
    mox_free(f);
    if (r) {
        if (errno == ENOENT)
            return FN_NOENT;
        return FN_ERROR;
    }
    if (S_ISDIR(st.st_mode))
        return FN_DIR;
    if (S_ISREG(st.st_mode))
        return st.st_size ? FN_FILE : FN_EMPTY;
    return FN_ERROR;
}

int check_private_dir(const char *dirname, cpd_check_t check)
{
    mox_assert(dirname);
    const int group_read = (check & CPD_GROUP_READ) != 0;
    const mode_t want_mode = group_read ? 0750 : 0700;
    char *f = mox_strdup(dirname);
    (void)clean_name_for_stat(f);
    log_debug(LD_FS, "stat()ing %s", f);

    struct stat st;
    if (stat(f, &st) < 0) {
        if (errno != ENOENT) {
            log_warn(LD_FS, "Directory %s cannot be read: %s", dirname, strerror(errno));
            mox_free(f);
            return -1;
        }
        if (check & CPD_CREATE) {
            log_info(LD_GENERAL, "Creating directory %s", dirname);
            if (mkdir(f, want_mode) < 0) {
                log_warn(LD_FS, "Error creating directory %s: %s", dirname, strerror(errno));
                mox_free(f);
                return -1;
            }
            /* The umask may have taken bits away that group-readable asks for. */
            if (chmod(f, want_mode) < 0) {
                log_warn(LD_FS, "Could not set the mode of directory %s: %s", dirname,
                         strerror(errno));
                mox_free(f);
                return -1;
            }
            mox_free(f);
            return 0;
        }
        mox_free(f);
        if (check & CPD_CHECK)
            return 0;
        log_warn(LD_FS, "Directory %s does not exist.", dirname);
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_warn(LD_FS, "%s is not a directory", dirname);
        mox_free(f);
        return -1;
    }
    /* Keys and state live here: a directory someone else owns could be read or swapped by them. */
    const uid_t me = geteuid();
    if (st.st_uid != me) {
        log_warn(LD_FS, "%s is not owned by this user (uid %u) but by uid %u.", dirname,
                 (unsigned)me, (unsigned)st.st_uid);
        mox_free(f);
        return -1;
    }
    /* Others get nothing; the group may read and enter only when that is asked for. The owner's
     * bits and the special bits (a setgid directory for a shared group) stay as they are. */
    const mode_t cur = st.st_mode & 07777;
    mode_t fixed = cur & ~(mode_t)(group_read ? 0027 : 0077);
    if (group_read)
        fixed |= 0050;
    if (fixed != cur && (check & CPD_KEEP_MODE)) {
        log_notice(LD_FS, "Directory %s has mode %03o; running would change it to %03o.", dirname,
                   (unsigned)cur, (unsigned)fixed);
    } else if (fixed != cur) {
        log_notice(LD_FS, "Changing the mode of directory %s from %03o to %03o.", dirname,
                   (unsigned)cur, (unsigned)fixed);
        if (chmod(f, fixed) < 0) {
            log_warn(LD_FS, "Could not change the mode of directory %s: %s", dirname,
                     strerror(errno));
            mox_free(f);
            return -1;
        }
    }
    mox_free(f);
    return 0;
}

int path_is_relative(const char *filename)
{
    if (!filename)
        return 1;
    return filename[0] == '/' ? 0 : 1;
}

char *expand_filename(const char *filename)
{
    mox_assert(filename);
    return mox_strdup(filename);
}

/* ---- Writing files ---- */

static void open_file_free(open_file_t *f)
{
    mox_free(f->tempname);
    mox_free(f->filename);
    mox_free_(f);
}

int start_writing_to_file(const char *fname, int open_flags, int mode, open_file_t **data_out)
{
    mox_assert(fname);
    mox_assert(data_out);
    mox_assert(((open_flags & O_TEXT) != 0) != ((open_flags & O_BINARY) != 0));
    *data_out = nullptr;

    auto *f = static_cast<open_file_t *>(mox_malloc_zero(sizeof(open_file_t)));
    f->fd = -1;
    f->filename = mox_strdup(fname);
    const char *open_name;
    if (open_flags & O_APPEND) {
        open_name = fname;
        f->rename_on_close = 0;
        open_flags &= ~O_APPEND;
    } else {
        mox_asprintf(&f->tempname, "%s.tmp", fname);
        open_name = f->tempname;
        f->rename_on_close = 1;
        open_flags &= ~(O_CREAT | O_TRUNC | O_EXCL);
        open_flags |= O_CREAT | O_TRUNC;
    }
    f->binary = (open_flags & O_BINARY) ? 1 : 0;
    open_flags &= ~(O_TEXT | O_BINARY);

    f->fd = mox_open_cloexec(open_name, open_flags, (unsigned)mode);
    if (f->fd < 0) {
        log_warn(LD_FS, "Couldn't open \"%s\" (%s) for writing: %s", open_name, fname,
                 strerror(errno));
        open_file_free(f);
        return -1;
    }
    if (f->rename_on_close) {
        /* A temporary file left by an earlier run keeps its old mode through O_TRUNC, and the
         * umask may have narrowed a group-readable one: give it exactly the mode asked for before
         * anything is written into it. */
        if (fchmod(f->fd, (mode_t)mode) < 0) {
            log_warn(LD_FS, "Couldn't set the mode of \"%s\": %s", open_name, strerror(errno));
            close(f->fd);
            (void)unlink(open_name);
            open_file_free(f);
            return -1;
        }
    } else if (mox_fd_seekend(f->fd) < 0) {
        log_warn(LD_FS, "Couldn't seek to end of file \"%s\": %s", open_name, strerror(errno));
        close(f->fd);
        open_file_free(f);
        return -1;
    }
    *data_out = f;
    files_step(FILES_STEP_OPENED);
    return f->fd;
}

FILE *start_writing_to_stdio_file(const char *fname, int open_flags, int mode,
                                  open_file_t **data_out)
{
    if (start_writing_to_file(fname, open_flags, mode, data_out) < 0)
        return nullptr;
    FILE *res = fdopen_file(*data_out);
    if (!res) {
        (void)abort_writing_to_file(*data_out);
        *data_out = nullptr;
    }
    return res;
}

FILE *fdopen_file(open_file_t *file_data)
{
    mox_assert(file_data);
    if (file_data->stdio_file)
        return file_data->stdio_file;
    mox_assert(file_data->fd >= 0);
    file_data->stdio_file = fdopen(file_data->fd, file_data->binary ? "ab" : "a");
    if (!file_data->stdio_file) {
        log_warn(LD_FS, "Couldn't fdopen \"%s\" [%d]: %s", file_data->filename, file_data->fd,
                 strerror(errno));
        return nullptr;
    }
    file_data->fd = -1;
    return file_data->stdio_file;
}

/* Flushes the directory holding fname, so that a rename into it survives a crash. */
static int sync_parent_directory(const char *fname)
{
    char *dir = mox_strdup(fname);
    if (get_parent_directory(dir) < 0) {
        mox_free(dir);
        dir = mox_strdup(".");
    }
    int fd = mox_open_cloexec(dir, O_RDONLY | O_DIRECTORY, 0);
    int r = -1;
    if (fd >= 0) {
        r = fsync(fd);
        const int e = errno;
        close(fd);
        errno = e;
    }
    mox_free(dir);
    return r < 0 ? -1 : 0;
}

/* Closes the file; a temporary file is first flushed to disk. 0, or -1 after a warning. */
static int close_open_file(open_file_t *f)
{
    int r = 0;
    if (f->stdio_file) {
        if (fflush(f->stdio_file) != 0 ||
            (f->rename_on_close && fsync(fileno(f->stdio_file)) < 0)) {
            log_warn(LD_FS, "Error flushing \"%s\": %s", f->filename, strerror(errno));
            r = -1;
        }
        if (fclose(f->stdio_file) != 0 && r == 0) {
            log_warn(LD_FS, "Error closing \"%s\": %s", f->filename, strerror(errno));
            r = -1;
        }
        f->stdio_file = nullptr;
    } else if (f->fd >= 0) {
        if (f->rename_on_close && fsync(f->fd) < 0) {
            log_warn(LD_FS, "Error flushing \"%s\": %s", f->filename, strerror(errno));
            r = -1;
        }
        if (close(f->fd) < 0 && r == 0) {
            log_warn(LD_FS, "Error closing \"%s\": %s", f->filename, strerror(errno));
            r = -1;
        }
        f->fd = -1;
    }
    return r;
}

static int finish_or_abort(open_file_t *f, int abort_write)
{
    mox_assert(f);
    int r = 0;
    if (close_open_file(f) < 0) {
        abort_write = 1;
        r = -1;
    }
    if (f->rename_on_close) {
        mox_assert(f->tempname && f->filename);
        if (abort_write) {
            if (unlink(f->tempname) < 0) {
                log_warn(LD_FS, "Failed to unlink %s: %s", f->tempname, strerror(errno));
                r = -1;
            }
        } else {
            files_step(FILES_STEP_SYNCED);
            mox_assert(strcmp(f->filename, f->tempname));
            /* rename() puts the new file in place in one step: the target is never deleted
             * first, so a crash leaves either the old or the new content. */
            if (replace_file(f->tempname, f->filename) < 0) {
                log_warn(LD_FS, "Error replacing \"%s\": %s", f->filename, strerror(errno));
                (void)unlink(f->tempname);
                r = -1;
            } else {
                files_step(FILES_STEP_RENAMED);
                if (sync_parent_directory(f->filename) < 0) {
                    log_warn(LD_FS, "Error flushing the directory of \"%s\": %s", f->filename,
                             strerror(errno));
                    r = -1;
                }
                files_step(FILES_STEP_DIR_SYNCED);
            }
        }
    }
    open_file_free(f);
    return r;
}

int finish_writing_to_file(open_file_t *file_data)
{
    return finish_or_abort(file_data, 0);
}

int abort_writing_to_file(open_file_t *file_data)
{
    return finish_or_abort(file_data, 1);
}

/* The one routine of the convenience writers. */
static int write_chunks_impl(const char *fname, const sized_chunk_t *chunks, size_t n_chunks,
                             int open_flags, int mode)
{
    open_file_t *file = nullptr;
    const int fd = start_writing_to_file(fname, open_flags, mode, &file);
    if (fd < 0)
        return -1;
    for (size_t i = 0; i < n_chunks; ++i) {
        if (write_all(fd, chunks[i].bytes, chunks[i].len, 0) < 0) {
            log_warn(LD_FS, "Error writing to \"%s\": %s", fname, strerror(errno));
            (void)abort_writing_to_file(file);
            return -1;
        }
        files_step(FILES_STEP_CHUNK_WRITTEN);
    }
    return finish_writing_to_file(file);
}

static int write_one_chunk(const char *fname, const char *str, size_t len, int open_flags, int mode)
{
    const sized_chunk_t c = {str, len};
    return write_chunks_impl(fname, &c, 1, open_flags, mode);
}

int write_chunks_to_file(const char *fname, const smartlist_t *chunks, int bin, int no_tempfile)
{
    const int flags =
        O_WRONLY | O_CREAT | O_TRUNC | (bin ? O_BINARY : O_TEXT) | (no_tempfile ? O_APPEND : 0);
    const int n = smartlist_len(chunks);
    sized_chunk_t *arr = static_cast<sized_chunk_t *>(mox_calloc(n ? (size_t)n : 1, sizeof(*arr)));
    for (int i = 0; i < n; ++i)
        arr[i] = *smartlist_get_as<const sized_chunk_t>(chunks, i);
    const int r = write_chunks_impl(fname, arr, (size_t)n, flags, OPEN_MODE_PRIVATE);
    mox_free(arr);
    return r;
}

int write_bytes_to_file_mode(const char *fname, const char *str, size_t len, int bin, int mode)
{
    /* Private files are never for others; only the group may be let in. */
    mox_assert(mode == OPEN_MODE_PRIVATE || mode == OPEN_MODE_GROUP_READ);
    return write_one_chunk(fname, str, len,
                           O_WRONLY | O_CREAT | O_TRUNC | (bin ? O_BINARY : O_TEXT), mode);
}

int write_bytes_to_file(const char *fname, const char *str, size_t len, int bin)
{
    return write_bytes_to_file_mode(fname, str, len, bin, OPEN_MODE_PRIVATE);
}

int write_str_to_file(const char *fname, const char *str, int bin)
{
    mox_assert(str);
    if (!bin && strchr(str, '\r')) {
        log_warn(LD_BUG, "We're writing a text string that already contains a CR to %s",
                 escaped(fname));
    }
    return write_bytes_to_file(fname, str, strlen(str), bin);
}

int append_bytes_to_file(const char *fname, const char *str, size_t len, int bin)
{
    return write_one_chunk(fname, str, len,
                           O_WRONLY | O_CREAT | O_APPEND | (bin ? O_BINARY : O_TEXT),
                           OPEN_MODE_PRIVATE);
}

int write_bytes_to_new_file(const char *fname, const char *str, size_t len, int bin)
{
    return write_one_chunk(fname, str, len,
                           O_WRONLY | O_CREAT | O_EXCL | O_APPEND | (bin ? O_BINARY : O_TEXT),
                           OPEN_MODE_PRIVATE);
}

/* ---- Reading files ---- */

char *read_file_to_str(const char *filename, int flags, struct stat *stat_out)
{
    mox_assert(filename);
    const int bin = (flags & RFTS_BIN) != 0;
    const int fd = mox_open_cloexec(filename, O_RDONLY, 0);
    if (fd < 0) {
        const int e = errno;
        const int severity = (e == ENOENT && (flags & RFTS_IGNORE_MISSING)) ? LOG_INFO : LOG_WARN;
        log_fn(severity, LD_FS, "Could not open \"%s\": %s", filename, strerror(e));
        errno = e;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        const int e = errno;
        log_warn(LD_FS, "Could not fstat \"%s\".", filename);
        close(fd);
        errno = e;
        return nullptr;
    }
    if (st.st_size < 0 || (uint64_t)st.st_size + 1 >= SIZE_T_CEILING) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    const size_t size = (size_t)st.st_size;
    char *string = static_cast<char *>(mox_malloc(size + 1));
    const ssize_t r = read_all(fd, string, size, 0);
    if (r < 0) {
        const int e = errno;
        log_warn(LD_FS, "Error reading from file \"%s\": %s", filename, strerror(e));
        mox_free(string);
        close(fd);
        errno = e;
        return nullptr;
    }
    string[r] = '\0';
    size_t len = (size_t)r;
    if (bin && len != size) {
        log_warn(LD_FS, "Could read only %zd of %lld bytes of file \"%s\".", r,
                 (long long)st.st_size, filename);
        mox_free(string);
        close(fd);
        errno = EIO;
        return nullptr;
    }
    if (!bin && memchr(string, '\r', len)) {
        log_debug(LD_FS,
                  "We didn't convert CRLF to LF as well as we hoped when reading %s. Coping.",
                  filename);
        size_t out = 0;
        for (size_t i = 0; i < len; ++i) {
            if (string[i] != '\r')
                string[out++] = string[i];
        }
        string[out] = '\0';
        len = out;
    }
    close(fd);
    if (stat_out) {
        *stat_out = st;
        stat_out->st_size = (off_t)len;
    }
    return string;
}

char *read_file_to_str_until_eof(int fd, size_t max_bytes_to_read, size_t *sz_out)
{
    mox_assert(sz_out);
    *sz_out = 0;
    if (max_bytes_to_read >= SIZE_T_CEILING - 1) {
        errno = EINVAL;
        return nullptr;
    }
    /* The buffer grows geometrically from 1024 bytes so that a long input costs few copies; it
     * never holds more than the maximum and the terminator. */
    size_t cap = 0, pos = 0;
    char *string = nullptr;
    ssize_t r;
    do {
        if (pos + 1 >= cap) {
            size_t want = cap ? cap * 2 : 1024;
            if (want > max_bytes_to_read + 1)
                want = max_bytes_to_read + 1;
            cap = want;
            string = static_cast<char *>(mox_realloc(string, cap));
        }
        do {
            r = read(fd, string + pos, cap - pos - 1);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            const int e = errno;
            mox_free(string);
            errno = e;
            return nullptr;
        }
        pos += (size_t)r;
    } while (r > 0 && pos < max_bytes_to_read);
    mox_assert(pos < cap);
    string[pos] = '\0';
    *sz_out = pos;
    return string;
}

/* ---- Configuration-line syntax ---- */

static inline bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    return MOX_TOLOWER(c) - 'a' + 10;
}

/* Decodes the quoted string at s (which begins with '"') into *out (caller frees). Returns the
 * position after the closing quote, or null on a bad escape or a missing closing quote. */
static const char *unquote_config_value(const char *s, char **out)
{
    mox_assert(*s == '"');
    std::string v;
    const char *cp = s + 1;
    for (;;) {
        const char c = *cp;
        if (c == '\0' || c == '\n')
            return nullptr;
        if (c == '"')
            break;
        if (c != '\\') {
            v.push_back(c);
            ++cp;
            continue;
        }
        int decoded;
        switch (cp[1]) {
        case 'n':
            decoded = '\n';
            cp += 2;
            break;
        case 'r':
            decoded = '\r';
            cp += 2;
            break;
        case 't':
            decoded = '\t';
            cp += 2;
            break;
        case '\\':
        case '"':
        case '\'':
            decoded = cp[1];
            cp += 2;
            break;
        case 'x':
        case 'X':
            if (!MOX_ISXDIGIT(cp[2]) || !MOX_ISXDIGIT(cp[3]))
                return nullptr;
            decoded = hex_value(cp[2]) * 16 + hex_value(cp[3]);
            cp += 4;
            break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
            decoded = 0;
            int n = 0;
            cp += 1;
            while (n < 3 && *cp >= '0' && *cp <= '7') {
                decoded = decoded * 8 + (*cp - '0');
                ++cp;
                ++n;
            }
            if (decoded > 255)
                return nullptr;
            break;
        }
        default:
            return nullptr;
        }
        /* A NUL would silently cut the value short where it is used as a string. */
        if (decoded == 0)
            return nullptr;
        v.push_back((char)decoded);
    }
    *out = mox_strndup(v.data(), v.size());
    return cp + 1;
}

/* Removes, in place, every comment (from '#' through its newline) and every backslash-newline
 * pair of a value that was continued over several lines. */
static void clean_continued_value(char *v)
{
    char *in = v, *out = v;
    while (*in) {
        if (*in == '#') {
            while (*in && *in != '\n')
                ++in;
            if (*in == '\n')
                ++in;
        } else if (in[0] == '\\' && in[1] == '\n') {
            in += 2;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

const char *parse_config_line_from_str_verbose(const char *line, char **key_out, char **value_out,
                                               const char **err_out)
{
    mox_assert(key_out);
    mox_assert(value_out);
    mox_assert(line);
    *key_out = *value_out = nullptr;

    /* White space, and whole lines of comment, before the key. */
    for (;;) {
        while (MOX_ISSPACE(*line))
            ++line;
        if (*line != '#')
            break;
        while (*line && *line != '\n')
            ++line;
    }
    if (!*line)
        return line;

    const char *key = line;
    while (*line && !MOX_ISSPACE(*line) && *line != '#' && !(line[0] == '\\' && line[1] == '\n'))
        ++line;
    if (line == key) {
        /* Only a continuation can stand where a key should: such a line has nothing that could
         * be written back as a key. */
        if (err_out)
            *err_out = "Line with an empty key";
        return nullptr;
    }
    *key_out = mox_strndup(key, (size_t)(line - key));

    while (is_blank(*line))
        ++line;

    if (*line == '"') {
        line = unquote_config_value(line, value_out);
        if (!line) {
            if (err_out)
                *err_out = "Invalid escape sequence in quoted string";
            return nullptr;
        }
        while (is_blank(*line))
            ++line;
        if (*line && *line != '#' && *line != '\n') {
            if (err_out)
                *err_out = "Excess data after quoted string";
            return nullptr;
        }
    } else {
        const char *val = line;
        bool continued = false;
        while (*line && *line != '\n' && (*line != '#' || continued)) {
            if (line[0] == '\\' && line[1] == '\n') {
                continued = true;
                line += 2;
            } else if (*line == '#') {
                while (*line && *line != '\n')
                    ++line;
                if (*line == '\n')
                    ++line;
            } else {
                ++line;
            }
        }
        const char *end = line;
        if (*line == '\n')
            ++line;
        char *v = mox_strndup(val, (size_t)(end - val));
        /* Comments and continuations go before the trailing white space is cut: a continuation
         * that ends the value must not leave its backslash behind. */
        if (continued)
            clean_continued_value(v);
        size_t n = strlen(v);
        while (n > 0 && MOX_ISSPACE(v[n - 1]))
            v[--n] = '\0';
        *value_out = v;
    }

    if (*line == '#') {
        while (*line && *line != '\n')
            ++line;
    }
    while (MOX_ISSPACE(*line))
        ++line;
    return line;
}

/* ---- Directories, processes, small helpers ---- */

smartlist_t *mox_listdir(const char *dirname)
{
    mox_assert(dirname);
    DIR *d = opendir(dirname);
    if (!d)
        return nullptr;
    smartlist_t *result = smartlist_new();
    for (;;) {
        errno = 0;
        const struct dirent *de = readdir(d);
        if (!de) {
            if (errno)
                log_warn(LD_FS, "Error reading directory '%s': %s", dirname, strerror(errno));
            break;
        }
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, ".."))
            continue;
        smartlist_add(result, mox_strdup(de->d_name));
    }
    closedir(d);
    return result;
}

int write_pidfile(const char *filename)
{
    mox_assert(filename);
    FILE *pidfile = mox_fopen_cloexec(filename, "w");
    if (!pidfile) {
        log_warn(LD_FS, "Unable to open \"%s\" for writing: %s", filename, strerror(errno));
        return -1;
    }
    int r = 0;
    if (fprintf(pidfile, "%d\n", (int)getpid()) < 0)
        r = -1;
    if (fclose(pidfile) != 0)
        r = -1;
    if (r < 0)
        log_warn(LD_FS, "Unable to write \"%s\": %s", filename, strerror(errno));
    return r;
}

/* ---- Running in the background ---- */

/* What the detached child writes to the waiting parent once it serves. */
#define DAEMON_READY_BYTE '.'

/* The write end of the pipe to the waiting parent while a detached start is under way, else -1. */
static int daemon_ready_fd = -1;
static int start_daemon_called = 0;

/* The parent's side of a detached start: it ends with 0 once the child says it serves, or, when
 * the child ends first, with the child's exit code (1 if that was 0 or a signal). Its own
 * clean-up would undo what the child now owns, so it leaves without any. */
[[noreturn]] static void wait_for_daemon_child(pid_t child, int ready_fd)
{
    char c = 0;
    for (;;) {
        const ssize_t n = read(ready_fd, &c, 1);
        if (n == 1 && c == DAEMON_READY_BYTE)
            _exit(0);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR)
            _exit(1);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            _exit(1);
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    _exit(code ? code : 1);
}

void start_daemon(void)
{
    if (start_daemon_called)
        return;
    start_daemon_called = 1;
    /* Close-on-exec: a program the child starts must not keep the parent waiting. */
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        log_err(LD_GENERAL, "Couldn't make a pipe to run in the background: %s", strerror(errno));
        exit(1);
    }
    /* Whatever stdio holds would otherwise be written twice. */
    (void)fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        log_err(LD_GENERAL, "Couldn't fork to run in the background: %s", strerror(errno));
        exit(1);
    }
    if (pid > 0) {
        close(fds[1]);
        wait_for_daemon_child(pid, fds[0]);
    }
    close(fds[0]);
    /* Away from the terminal's session: its hang-up and keyboard signals no longer reach us. */
    if (setsid() < 0) {
        log_err(LD_GENERAL, "Couldn't start a session of our own: %s", strerror(errno));
        exit(1);
    }
    daemon_ready_fd = fds[1];
}

void finish_daemon(void)
{
    if (daemon_ready_fd < 0)
        return;
    /* The standard streams stay open on /dev/null, so that no file opened later takes their
     * numbers and receives what is meant for them. */
    const int nullfd = mox_open_cloexec("/dev/null", O_RDWR, 0);
    if (nullfd < 0) {
        log_err(LD_GENERAL, "Couldn't open /dev/null: %s", strerror(errno));
        exit(1);
    }
    (void)fflush(nullptr);
    if (dup2(nullfd, STDIN_FILENO) < 0 || dup2(nullfd, STDOUT_FILENO) < 0 ||
        dup2(nullfd, STDERR_FILENO) < 0) {
        log_err(LD_GENERAL, "Couldn't put the standard streams on /dev/null: %s", strerror(errno));
        exit(1);
    }
    if (nullfd > STDERR_FILENO)
        close(nullfd);
    const char c = DAEMON_READY_BYTE;
    /* A parent that went away has no one to tell: the daemon runs on all the same. */
    if (write(daemon_ready_fd, &c, 1) != 1)
        log_info(LD_GENERAL, "Couldn't tell the starting process that we run: %s", strerror(errno));
    close(daemon_ready_fd);
    daemon_ready_fd = -1;
}

void smartlist_add_vasprintf(smartlist_t *sl, const char *pattern, va_list args)
{
    char *str = nullptr;
    const int r = mox_vasprintf(&str, pattern, args);
    mox_assert(r >= 0 && str);
    smartlist_add(sl, str);
}

void smartlist_add_asprintf(smartlist_t *sl, const char *pattern, ...)
{
    va_list ap;
    va_start(ap, pattern);
    smartlist_add_vasprintf(sl, pattern, ap);
    va_end(ap);
}
