#include "common/files.h"
#include "common/util.h"

#include <cerrno>
#include <climits>
#include <sys/socket.h>
#include <unistd.h>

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
