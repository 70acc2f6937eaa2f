/* The file layer: whole-descriptor writes and reads, atomic replacement, configuration lines. */
#ifndef MOX_COMMON_FILES_H
#define MOX_COMMON_FILES_H

#include <cstddef>
#include <sys/types.h>

/* Writes all count bytes to fd (send() when is_socket, else write()), retrying short writes.
 * Returns count, or -1 at the first error (errno kept). count must be below SSIZE_MAX. */
[[nodiscard]] ssize_t write_all(int fd, const char *buf, size_t count, int is_socket);

#endif
