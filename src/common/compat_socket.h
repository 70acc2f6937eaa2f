/* Sockets: every socket of the process is opened, accepted and closed here so that the count of
 * open sockets stays exact and running out of them is an ordinary error; connected socket pairs;
 * texts for socket error numbers. Socket errors are errno values. */
#ifndef MOX_COMMON_COMPAT_SOCKET_H
#define MOX_COMMON_COMPAT_SOCKET_H

#include "common/util.h"

#include <cerrno>
#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

typedef int mox_socket_t;
#define MOX_INVALID_SOCKET (-1)
#define SOCKET_OK(s) ((s) >= 0)

/* Kept free below the descriptor limit for files, logs and the like. */
constexpr int ULIMIT_BUFFER = 32;
/* The socket limit until set_max_file_descriptors applies the configuration. */
constexpr int DEFAULT_MAX_SOCKETS = 1024;

/* Error classes the connection code acts on. */
#define ERRNO_IS_EAGAIN(e) ((e) == EAGAIN || (e) == EWOULDBLOCK)
#define ERRNO_IS_EINPROGRESS(e) ((e) == EINPROGRESS)
/* A non-blocking connect that has not finished yet (EALREADY: connect called again meanwhile). */
#define ERRNO_IS_CONN_EINPROGRESS(e) ((e) == EINPROGRESS || (e) == EALREADY || ERRNO_IS_EAGAIN(e))
#define ERRNO_IS_ACCEPT_EAGAIN(e) ERRNO_IS_EAGAIN(e)
/* Out of descriptors or of kernel buffers. */
#define ERRNO_IS_RESOURCE_LIMIT(e)                                                                 \
    ((e) == EMFILE || (e) == ENFILE || (e) == ENOBUFS || (e) == ENOMEM)
#define ERRNO_IS_EADDRINUSE(e) ((e) == EADDRINUSE)

/* Starts the socket layer; nothing needs starting here. 0, or -1 after a warning. */
MOX_MUST_CHECK int network_init(void);

/* Opens a counted socket, always close-on-exec (the cloexec argument is kept for callers), and
 * non-blocking when nonblock is set. The socket, or -1 with errno set (EMFILE when the socket
 * limit is reached). Close it with mox_close_socket. */
MOX_MUST_CHECK mox_socket_t mox_open_socket_with_extensions(int domain, int type, int protocol,
                                                            int cloexec, int nonblock);
MOX_MUST_CHECK mox_socket_t mox_open_socket(int domain, int type, int protocol);
MOX_MUST_CHECK mox_socket_t mox_open_socket_nonblocking(int domain, int type, int protocol);
/* Accepts a counted socket; the peer's address and its length come back in addr and len. The
 * socket, or -1 with errno set. Close it with mox_close_socket. */
MOX_MUST_CHECK mox_socket_t mox_accept_socket_with_extensions(mox_socket_t sockfd,
                                                              struct sockaddr *addr, socklen_t *len,
                                                              int cloexec, int nonblock);
MOX_MUST_CHECK mox_socket_t mox_accept_socket(mox_socket_t sockfd, struct sockaddr *addr,
                                              socklen_t *len);
MOX_MUST_CHECK mox_socket_t mox_accept_socket_nonblocking(mox_socket_t sockfd,
                                                          struct sockaddr *addr, socklen_t *len);
/* The platform's connect and getsockname: 0, or -1 with errno set. */
MOX_MUST_CHECK int mox_connect_socket(mox_socket_t socket, const struct sockaddr *address,
                                      socklen_t address_len);
MOX_MUST_CHECK int mox_getsockname(mox_socket_t socket, struct sockaddr *address,
                                   socklen_t *address_len);
/* Switches the socket to non-blocking mode. 0, or -1 after a warning. */
int set_socket_nonblocking(mox_socket_t socket);

/* send and recv; a send to a closed peer fails with EPIPE instead of raising SIGPIPE. */
static inline ssize_t mox_socket_send(mox_socket_t s, const void *buf, size_t len, int flags)
{
    return send(s, buf, len, flags | MSG_NOSIGNAL);
}
static inline ssize_t mox_socket_recv(mox_socket_t s, void *buf, size_t len, int flags)
{
    return recv(s, buf, len, flags);
}

/* The number of sockets opened or accepted here and not yet closed. */
int get_n_open_sockets(void);
/* The socket limit; a new socket is refused once get_n_open_sockets() reaches it less one. */
int get_max_sockets(void);
/* Whether the next open or accept would be refused for the socket limit. */
int socket_limit_is_reached(void);
/* Applies the ConnLimit option: limit is the least number of descriptors needed. Raises the
 * process's descriptor limit as far as allowed and sets the socket limit (and *max_out) to it
 * less ULIMIT_BUFFER. 0, or -1 after a warning. */
MOX_MUST_CHECK int set_max_file_descriptors(int limit, int *max_out);

/* Closes without counting. 0, or the error number when the close failed (logged at info). */
int mox_close_socket_simple(mox_socket_t s);
/* Closes a socket from mox_open_socket, mox_accept_socket or mox_socketpair and counts it.
 * 0, or -1 with errno set. */
int mox_close_socket(mox_socket_t s);

/* The calling thread's last socket error; for a would-block error on a valid socket, the
 * socket's own pending error when it has one, so a failed non-blocking connect says why. */
int mox_socket_errno(mox_socket_t sock);
/* The text for a socket error number. Borrowed; static. */
const char *mox_socket_strerror(int e);
/* The system's text for an error number, or "<unformattable error>". Caller frees. */
char *format_win32_error(int err);

/* Two connected, counted, blocking sockets in fd[0] and fd[1]. family must be AF_UNIX and
 * protocol 0. 0, or a negated errno value: -EAFNOSUPPORT for another family or protocol,
 * -EINVAL for a null fd, -EMFILE at the socket limit. */
MOX_MUST_CHECK int mox_socketpair(int family, int type, int protocol, mox_socket_t fd[2]);
/* The same over the loopback interface: a listener on 127.0.0.1 (or ::1) port 0, a connector
 * and the accepted end, checked to be the connector's peer. Same results, and -ECONNABORTED
 * when the accepted peer is not the connector. */
MOX_MUST_CHECK int mox_ersatz_socketpair(int family, int type, int protocol, mox_socket_t fd[2]);

#ifdef COMPAT_SOCKET_PRIVATE
/* Sets the socket limit directly; returns the old one. */
int compat_socket_set_max_sockets_(int n);
#endif

#endif
