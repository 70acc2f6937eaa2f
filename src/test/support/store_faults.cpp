/*
 * Stands between the document stores and the real file operations: each wrapper fails its call
 * when the live store_faults object says so, with errno set as a real failure would leave it, and
 * otherwise passes the call on to store_io_real. The shared pointer is set before the table is
 * installed and cleared after it is removed, because the wrappers read it without a check.
 */
#define STORE_IO_PRIVATE
#include "support/store_faults.h"

#include <cerrno>

#include "or/nodelist/store_io.h"

static store_faults *active = nullptr;

static int inj_write(const char *fname, const smartlist_t *chunks)
{
    ++active->n_writes;
    if (active->write_fails) {
        errno = ENOSPC;
        return -1;
    }
    return store_io_real.write_chunks(fname, chunks);
}

static int inj_replace(const char *from, const char *to)
{
    if (active->replace_fails) {
        errno = EXDEV;
        return -1;
    }
    return store_io_real.replace(from, to);
}

static mox_mmap_t *inj_map(const char *fname)
{
    if (active->map_fails) {
        errno = ENOMEM;
        return nullptr;
    }
    return store_io_real.map(fname);
}

static int inj_append(const char *fname, const char *bytes, size_t len)
{
    ++active->n_appends;
    // Half the bytes go to the file before the failure, so a later read meets a torn record: of
    // 101 bytes, 50 are passed on.
    if (active->append_fails) {
        (void)store_io_real.append(fname, bytes, len / 2);
        errno = ENOSPC;
        return -1;
    }
    return store_io_real.append(fname, bytes, len);
}

static const store_io_t injecting_io = {inj_write, inj_replace, inj_map, inj_append};

store_faults::store_faults()
{
    active = this;
    store_io_set_for_testing(&injecting_io);
}

store_faults::~store_faults()
{
    store_io_set_for_testing(nullptr);
    active = nullptr;
}
