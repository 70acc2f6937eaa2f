/*
 * Rebuilds a store file through a temporary one, and appends to its journal, undoing an append
 * that fails. Both operations call through the table current_io points to, the real one or a
 * test's. A rebuild writes the chunks, moves the result over the old file and only then maps it.
 * errno is carried past the cleanup so that it still names the step that failed.
 */
#define STORE_IO_PRIVATE
#include "or/nodelist/store_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/compat.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"

/* Writes every chunk to fname (created or emptied, mode 0600) and flushes it to disk. */
static int real_write_chunks(const char *fname, const smartlist_t *chunks)
{
    const int fd = mox_open_cloexec(fname, O_WRONLY | O_CREAT | O_TRUNC, OPEN_MODE_PRIVATE);
    if (fd < 0)
        return -1;
    // The mode passed to open applies only to a file it creates, and the umask narrows it; this
    // also covers a leftover temporary file.
    int r = fchmod(fd, OPEN_MODE_PRIVATE);
    for (int i = 0; r == 0 && i < smartlist_len(chunks); ++i) {
        const auto *c = smartlist_get_as<const sized_chunk_t>(chunks, i);
        if (write_all(fd, c->bytes, c->len, 0) < 0)
            r = -1;
    }
    if (r == 0)
        r = fsync(fd);
    // close() may overwrite errno, so the cause of an earlier failure is kept; a failing close
    // counts only when everything before it worked.
    const int e = errno;
    if (close(fd) < 0 && r == 0)
        return -1;
    errno = e;
    return r < 0 ? -1 : 0;
}

/* Moves from over to and flushes the directory, so that the new file survives a crash. */
static int real_replace(const char *from, const char *to)
{
    if (replace_file(from, to) < 0)
        return -1;
    char *dir = mox_strdup(to);
    if (get_parent_directory(dir) == 0) {
        const int fd = mox_open_cloexec(dir, O_RDONLY | O_DIRECTORY, 0);
        if (fd >= 0) {
            // Only logged: the move is already done, and -1 would make store_io_rewrite() report a
            // failed replacement.
            if (fsync(fd) < 0)
                log_info(LD_FS, "Couldn't flush the directory of %s: %s", to, strerror(errno));
            close(fd);
        }
    }
    mox_free(dir);
    return 0;
}

static mox_mmap_t *real_map(const char *fname)
{
    return mox_mmap_file(fname);
}

static int real_append(const char *fname, const char *bytes, size_t len)
{
    return append_bytes_to_file(fname, bytes, len, 1);
}

const store_io_t store_io_real = {real_write_chunks, real_replace, real_map, real_append};
static const store_io_t *current_io = &store_io_real;

void store_io_set_for_testing(const store_io_t *io)
{
    current_io = io ? io : &store_io_real;
}

const store_io_t *store_io_get(void)
{
    return current_io;
}

int store_io_append_journal(const char *fname, const char *bytes, size_t len, size_t journal_len)
{
    if (current_io->append(fname, bytes, len) == 0)
        return 0;
    const int e = errno;
    // If 300 bytes were to follow 1000 and the append stopped after 120, this cuts 1120 back to
    // 1000. journal_len must be exact, since truncate() can also lengthen a file.
    if (truncate(fname, (off_t)journal_len) < 0 && errno != ENOENT)
        log_info(LD_FS, "Couldn't cut %s back to %lu bytes: %s", fname, (unsigned long)journal_len,
                 strerror(errno));
    errno = e;
    return -1;
}

int store_io_rewrite(const char *fname, const smartlist_t *chunks, mox_mmap_t **map_out)
{
    *map_out = nullptr;
    char *fname_tmp = nullptr;
    mox_asprintf(&fname_tmp, "%s.tmp", fname);
    int r = STORE_REWRITE_OK;
    if (current_io->write_chunks(fname_tmp, chunks) < 0)
        r = STORE_REWRITE_WRITE_FAILED;
    else if (current_io->replace(fname_tmp, fname) < 0)
        r = STORE_REWRITE_REPLACE_FAILED;
    if (r != STORE_REWRITE_OK) {
        const int e = errno;
        (void)unlink(fname_tmp);
        errno = e;
    } else {
        *map_out = current_io->map(fname);
    }
    mox_free(fname_tmp);
    return r;
}
