#include "or/directory/keypin.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/compat.h"

static int keypin_journal_fd = -1;

/* interim: only checks that the journal can be read (a missing one is empty); no pin is kept
 * yet. */
int keypin_load_journal(const char *fname)
{
    int fd = mox_open_cloexec(fname, O_RDONLY, 0);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    close(fd);
    return 0;
}

int keypin_open_journal(const char *fname)
{
    int fd = mox_open_cloexec(fname, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return -1;
    if (keypin_journal_fd >= 0)
        close(keypin_journal_fd);
    keypin_journal_fd = fd;
    return 0;
}

int keypin_close_journal(void)
{
    if (keypin_journal_fd >= 0)
        close(keypin_journal_fd);
    keypin_journal_fd = -1;
    return 0;
}
