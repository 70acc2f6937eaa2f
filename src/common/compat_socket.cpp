/*
 * Wraps the socket calls so that the process knows how many sockets it holds and refuses new ones
 * before descriptors run out. Opening, accepting and pairing first ask whether the limit leaves
 * room, then make the system call, and add to a shared count only on success; mox_close_socket
 * takes one off again. The count and the limit are guarded by one mutex, and the limit stays at
 * its default until set_max_file_descriptors derives it from the process's descriptor limit.
 * Sockets obtained here must be closed with mox_close_socket, or the count drifts upwards until
 * opens are refused.
 */
#define COMPAT_SOCKET_PRIVATE
#include "common/compat_socket.h"

#include "common/address.h"
#include "common/compat_threads.h"
#include "common/log.h"
#include "common/util.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

/* The check before opening and the increment after it are separate critical sections, so two
 * threads opening at once may both pass the check: the limit is a soft one by one socket. */
static int n_sockets_open = 0;
// Read and written under the same mutex as n_sockets_open, so that a limit check sees a matching
// pair of values.
static int max_sockets = DEFAULT_MAX_SOCKETS;

static mox_mutex_t *socket_accounting_mutex(void)
{
    /* Created on first use; the first use is on the event-loop thread before any worker runs,
     * and the initialisation of a local static is thread-safe anyway. */
    static mox_mutex_t *m = mox_mutex_new();
    return m;
}

static void socket_accounting_lock(void)
{
    mox_mutex_acquire(socket_accounting_mutex());
}
static void socket_accounting_unlock(void)
{
    mox_mutex_release(socket_accounting_mutex());
}

int network_init(void)
{
    /* The socket layer needs no start-up here; SIGPIPE is handled at process start and sends
     * pass MSG_NOSIGNAL. */
    return 0;
}

/* Whether n_new more sockets would pass the limit. */
static bool socket_limit_would_pass(int n_new)
{
    socket_accounting_lock();
    // The count can reach max_sockets - 1 at most through single opens. With a limit of 100, one
    // more socket passes at 98 open (98 > 98 is false) and is refused at 99; a pair passes at 97
    // and is refused at 98. Subtracting from the limit, not adding to the count, keeps the sum
    // small.
    const bool full = n_sockets_open > max_sockets - 1 - n_new;
    socket_accounting_unlock();
    return full;
}

/* True when n_new more sockets would pass the limit; sets errno as the platform would. */
static bool socket_limit_reached(int n_new)
{
    // EMFILE is what socket() and accept() themselves report when the process is out of
    // descriptors, so callers handle our limit and the system's the same way.
    const bool full = socket_limit_would_pass(n_new);
    if (full)
        errno = EMFILE;
    return full;
}

// For callers that want to know beforehand: it asks about a single socket and, unlike
// socket_limit_reached, does not set EMFILE.
int socket_limit_is_reached(void)
{
    return socket_limit_would_pass(1);
}

// Adds n, which is negative for a close. A count below zero means more closes than counted opens,
// for example a descriptor made elsewhere but closed with mox_close_socket. That is only logged:
// the count is not reset.
static void socket_count_add(int n)
{
    socket_accounting_lock();
    n_sockets_open += n;
    if (n_sockets_open < 0) {
        int now = n_sockets_open;
        // Release before logging, so that the mutex is not held while the log code runs; the value
        // to print was copied while still locked.
        socket_accounting_unlock();
        // Callers may still need the errno of the socket call that came before, and logging can
        // overwrite it.
        int saved = errno;
        log_warn(LD_BUG, "Our socket count is below zero: %d. Please submit a bug report.", now);
        errno = saved;
        return;
    }
    socket_accounting_unlock();
}

mox_socket_t mox_open_socket_with_extensions(int domain, int type, int protocol, int cloexec,
                                             int nonblock)
{
    /* Every socket is close-on-exec: a child process must never hold a link or a listener. */
    (void)cloexec;
    if (socket_limit_reached(1))
        return MOX_INVALID_SOCKET;
    // Passing the flags in the type sets them atomically with the creation. A later fcntl would
    // leave a gap in which another thread could fork and exec with the descriptor still
    // inheritable.
    int flags = SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0);
    mox_socket_t s = socket(domain, type | flags, protocol);
    if (!SOCKET_OK(s))
        return MOX_INVALID_SOCKET;
    // Counted only once the socket exists, so a failed socket() needs no undoing.
    socket_count_add(1);
    return s;
}

mox_socket_t mox_open_socket(int domain, int type, int protocol)
{
    return mox_open_socket_with_extensions(domain, type, protocol, 1, 0);
}

mox_socket_t mox_open_socket_nonblocking(int domain, int type, int protocol)
{
    return mox_open_socket_with_extensions(domain, type, protocol, 1, 1);
}

mox_socket_t mox_accept_socket_with_extensions(mox_socket_t sockfd, struct sockaddr *addr,
                                               socklen_t *len, int cloexec, int nonblock)
{
    (void)cloexec;
    // When refused here, the pending connection is not taken off the listener's queue: the
    // listener stays readable, and the caller sees EMFILE.
    if (socket_limit_reached(1))
        return MOX_INVALID_SOCKET;
    int flags = SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0);
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are given explicitly for the new descriptor.
    mox_socket_t s = accept4(sockfd, addr, len, flags);
    if (!SOCKET_OK(s))
        return MOX_INVALID_SOCKET;
    socket_count_add(1);
    return s;
}

mox_socket_t mox_accept_socket(mox_socket_t sockfd, struct sockaddr *addr, socklen_t *len)
{
    return mox_accept_socket_with_extensions(sockfd, addr, len, 1, 0);
}

mox_socket_t mox_accept_socket_nonblocking(mox_socket_t sockfd, struct sockaddr *addr,
                                           socklen_t *len)
{
    return mox_accept_socket_with_extensions(sockfd, addr, len, 1, 1);
}

int mox_connect_socket(mox_socket_t socket, const struct sockaddr *address, socklen_t address_len)
{
    return connect(socket, address, address_len);
}

int mox_getsockname(mox_socket_t socket, struct sockaddr *address, socklen_t *address_len)
{
    return getsockname(socket, address, address_len);
}

int set_socket_nonblocking(mox_socket_t socket)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags == -1 || fcntl(socket, F_SETFL, flags | O_NONBLOCK) == -1) {
        int e = errno;
        log_warn(LD_NET, "Couldn't set file status flags: %s", mox_socket_strerror(e));
        errno = e;
        return -1;
    }
    return 0;
}

// A snapshot: other threads may open or close sockets as soon as the lock is released.
int get_n_open_sockets(void)
{
    socket_accounting_lock();
    int n = n_sockets_open;
    socket_accounting_unlock();
    return n;
}

int get_max_sockets(void)
{
    socket_accounting_lock();
    int n = max_sockets;
    socket_accounting_unlock();
    return n;
}

// Returns the previous limit so that a caller can put it back. The value is stored without a range
// check, and sockets already open above a lowered limit stay open; only new ones are refused.
int compat_socket_set_max_sockets_(int n)
{
    socket_accounting_lock();
    int old = max_sockets;
    max_sockets = n;
    socket_accounting_unlock();
    return old;
}

// Makes sure the process may hold at least limit descriptors, raises its soft limit as far as
// allowed and sets our socket limit from the outcome. Returns 0 with the new limit in *max_out, or
// -1 with *max_out at 0 and the socket limit unchanged. With limit 1000, soft 1024 and hard 4096,
// the soft limit becomes 4096 and the socket limit 4096 - ULIMIT_BUFFER.
int set_max_file_descriptors(int limit, int *max_out)
{
    mox_assert(max_out);
    *max_out = 0;
    if (limit < ULIMIT_BUFFER) {
        log_warn(LD_CONFIG, "ConnLimit must be at least %d. Failing.", ULIMIT_BUFFER);
        return -1;
    }

    struct rlimit rlim;
    if (getrlimit(RLIMIT_NOFILE, &rlim) != 0) {
        log_warn(LD_NET, "Could not get maximum number of file descriptors: %s", strerror(errno));
        return -1;
    }
    // The hard limit is the ceiling for the soft one, so a hard limit below the request is final
    // and nothing is changed.
    if (rlim.rlim_max != RLIM_INFINITY && rlim.rlim_max < (rlim_t)limit) {
        log_warn(LD_CONFIG,
                 "We do not support more than %lu file descriptors on %s. Tried to raise to %lu.",
                 (unsigned long)rlim.rlim_max, "Linux", (unsigned long)limit);
        return -1;
    }

    /* Take all the descriptors we are allowed: the configured limit is the least we need, and
     * a busy relay runs out of sockets long before it runs out of anything else. */
    if (rlim.rlim_cur != rlim.rlim_max) {
        struct rlimit raised = rlim;
        raised.rlim_cur = rlim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            rlim.rlim_cur = raised.rlim_cur;
        } else {
            // Not fatal by itself: the old soft limit may still cover the request. With limit
            // 1000, a soft limit of 1024 goes on to success, while 512 is turned down by the next
            // check.
            log_info(LD_NET, "Couldn't raise the limit on file descriptors to %lu: %s",
                     (unsigned long)raised.rlim_cur, strerror(errno));
        }
    }
    if (rlim.rlim_cur != RLIM_INFINITY && rlim.rlim_cur < (rlim_t)limit) {
        log_warn(LD_CONFIG,
                 "We do not support more than %lu file descriptors on %s. Tried to raise to %lu.",
                 (unsigned long)rlim.rlim_cur, "Linux", (unsigned long)limit);
        return -1;
    }

    // Brought into int range before the cast below; an unlimited or very large value counts as
    // INT_MAX.
    rlim_t usable = rlim.rlim_cur;
    if (usable == RLIM_INFINITY || usable > (rlim_t)INT_MAX)
        usable = INT_MAX;
    // ULIMIT_BUFFER descriptors are held back for uses other than counted sockets. The result
    // cannot be negative, since usable is at least limit and limit was checked against
    // ULIMIT_BUFFER.
    int n = (int)usable - ULIMIT_BUFFER;
    compat_socket_set_max_sockets_(n);
    *max_out = n;
    return 0;
}

// Closes without touching the socket count, for descriptors that were never counted. Returns 0 or
// the positive errno value, not -1.
int mox_close_socket_simple(mox_socket_t s)
{
    if (close(s) == 0)
        return 0;
    int e = errno;
    log_info(LD_NET, "Close returned an error: %s", mox_socket_strerror(e));
    errno = e;
    return e;
}

// Closes a counted socket; 0, or -1 with errno set. A close that fails with EIO, say, still lowers
// the count, while one with EBADF leaves it alone.
int mox_close_socket(mox_socket_t s)
{
    int e = mox_close_socket_simple(s);
    /* Only EBADF means nothing was open: after any other failure the descriptor is gone. */
    if (e != EBADF)
        socket_count_add(-1);
    if (e != 0) {
        // Set again because the accounting in between may have changed errno.
        errno = e;
        return -1;
    }
    return 0;
}

// Gives the error behind a failed call on sock. When errno only says "try again", the socket may
// hold a pending error that tells more: EAGAIN with a pending ECONNREFUSED yields ECONNREFUSED.
// Reading SO_ERROR also clears it, so a second call would no longer find it.
int mox_socket_errno(mox_socket_t sock)
{
    int e = errno;
    if (ERRNO_IS_EAGAIN(e) && SOCKET_OK(sock)) {
        int pending = 0;
        socklen_t optlen = sizeof(pending);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &optlen) == 0 && pending != 0)
            e = pending;
    }
    return e;
}

// One errno value with its text; a negative code ends the table.
struct socket_error_entry_t {
    int code;
    const char *msg;
};

/* The texts name the classic socket error symbols, which operators search for. */
static const socket_error_entry_t socket_error_table[] = {
    {EINTR, "Interrupted function call [WSAEINTR ]"},
    {EACCES, "Permission denied [WSAEACCES ]"},
    {EFAULT, "Bad address [WSAEFAULT ]"},
    {EINVAL, "Invalid argument [WSAEINVAL ]"},
    {EMFILE, "Too many open files [WSAEMFILE ]"},
    {EAGAIN, "Resource temporarily unavailable [WSAEWOULDBLOCK ]"},
    {EINPROGRESS, "Operation now in progress [WSAEINPROGRESS ]"},
    {EALREADY, "Operation already in progress [WSAEALREADY ]"},
    {ENOTSOCK, "Socket operation on nonsocket [WSAENOTSOCK ]"},
    {EDESTADDRREQ, "Destination address required [WSAEDESTADDRREQ ]"},
    {EMSGSIZE, "Message too long [WSAEMSGSIZE ]"},
    {EPROTOTYPE, "Protocol wrong for socket [WSAEPROTOTYPE ]"},
    {ENOPROTOOPT, "Bad protocol option [WSAENOPROTOOPT ]"},
    {EPROTONOSUPPORT, "Protocol not supported [WSAEPROTONOSUPPORT ]"},
    {ESOCKTNOSUPPORT, "Socket type not supported [WSAESOCKTNOSUPPORT ]"},
    {EOPNOTSUPP, "Operation not supported [WSAEOPNOTSUPP ]"},
    {EPFNOSUPPORT, "Protocol family not supported [WSAEPFNOSUPPORT ]"},
    {EAFNOSUPPORT, "Address family not supported by protocol family [WSAEAFNOSUPPORT ]"},
    {EADDRINUSE, "Address already in use [WSAEADDRINUSE ]"},
    {EADDRNOTAVAIL, "Cannot assign requested address [WSAEADDRNOTAVAIL ]"},
    {ENETDOWN, "Network is down [WSAENETDOWN ]"},
    {ENETUNREACH, "Network is unreachable [WSAENETUNREACH ]"},
    {ENETRESET, "Network dropped connection on reset [WSAENETRESET ]"},
    {ECONNABORTED, "Software caused connection abort [WSAECONNABORTED ]"},
    {ECONNRESET, "Connection reset by peer [WSAECONNRESET ]"},
    {ENOBUFS, "No buffer space available [WSAENOBUFS ]"},
    {EISCONN, "Socket is already connected [WSAEISCONN ]"},
    {ENOTCONN, "Socket is not connected [WSAENOTCONN ]"},
    {ESHUTDOWN, "Cannot send after socket shutdown [WSAESHUTDOWN ]"},
    {ETIMEDOUT, "Connection timed out [WSAETIMEDOUT ]"},
    {ECONNREFUSED, "Connection refused [WSAECONNREFUSED ]"},
    {EHOSTDOWN, "Host is down [WSAEHOSTDOWN ]"},
    {EHOSTUNREACH, "No route to host [WSAEHOSTUNREACH ]"},
    {-1, nullptr},
};

// The result must not be freed. Codes outside the table fall back to strerror, whose text a later
// call may overwrite.
const char *mox_socket_strerror(int e)
{
    for (const socket_error_entry_t *ent = socket_error_table; ent->code >= 0; ++ent) {
        if (ent->code == e)
            return ent->msg;
    }
    return strerror(e);
}

char *format_win32_error(int err)
{
    char buf[256];
    /* The GNU form returns either buf or a static text. */
    const char *msg = strerror_r(err, buf, sizeof(buf));
    if (!msg || !*msg)
        return mox_strdup("<unformattable error>");
    // Copied because msg may point into buf, which ends with this call; the caller owns the copy.
    return mox_strdup(msg);
}

// Returns 0 or a negative errno value, not -1. Both ends are counted, so each has to be closed
// with mox_close_socket.
int mox_socketpair(int family, int type, int protocol, mox_socket_t fd[2])
{
    if (family != AF_UNIX || protocol != 0)
        return -EAFNOSUPPORT;
    if (!fd)
        return -EINVAL;
    if (socket_limit_reached(2))
        return -EMFILE;
    // A local array, so that fd is written only on success.
    int pair[2];
    if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0)
        return -errno;
    socket_count_add(2);
    fd[0] = pair[0];
    fd[1] = pair[1];
    return 0;
}

/* Opens the loopback listener of the pair: IPv4, or IPv6 on a host without IPv4. */
static mox_socket_t ersatz_open_listener(int type, int *family_out, int *err_out)
{
    mox_socket_t s = mox_open_socket(AF_INET, type, 0);
    if (SOCKET_OK(s)) {
        *family_out = AF_INET;
        return s;
    }
    // Only a missing protocol family leads to IPv6. Other errors, such as EMFILE from our own
    // limit, would hit the second attempt as well and are reported at once, as positive values the
    // caller negates.
    int e = errno;
    if (e == EAFNOSUPPORT || e == EPROTONOSUPPORT) {
        s = mox_open_socket(AF_INET6, type, 0);
        if (SOCKET_OK(s)) {
            *family_out = AF_INET6;
            return s;
        }
        e = errno;
        if (e == EAFNOSUPPORT || e == EPROTONOSUPPORT)
            e = EPROTONOSUPPORT;
    }
    *err_out = e;
    return MOX_INVALID_SOCKET;
}

// Builds a connected pair from loopback sockets: listen, connect to the listener, accept, check
// the peer, drop the listener. Returns 0 or a negative errno value. It holds three counted sockets
// for a while, so it needs more room than mox_socketpair: with a limit of 100 and 97 open, the
// listener and connector fit but the accept fails with EMFILE.
int mox_ersatz_socketpair(int family, int type, int protocol, mox_socket_t fd[2])
{
    if (family != AF_UNIX || protocol != 0)
        return -EAFNOSUPPORT;
    if (!fd)
        return -EINVAL;

    // Everything is declared ahead of the first goto, since C++ does not allow a jump past an
    // initialisation. The invalid values tell the clean-up which sockets were really opened.
    mox_socket_t listener = MOX_INVALID_SOCKET;
    mox_socket_t connector = MOX_INVALID_SOCKET;
    mox_socket_t acceptor = MOX_INVALID_SOCKET;
    int result = 0;
    int ss_family = AF_INET;

    struct sockaddr_storage listen_addr;
    struct sockaddr_storage connect_addr;
    struct sockaddr_storage accepted_addr;
    socklen_t size;
    socklen_t want_size;
    mox_addr_t listen_mox_addr;
    mox_addr_t connect_mox_addr;
    mox_addr_t accepted_mox_addr;
    uint16_t connect_port = 0;
    uint16_t accepted_port = 0;

    listener = ersatz_open_listener(type, &ss_family, &result);
    if (!SOCKET_OK(listener)) {
        result = -result;
        goto done;
    }

    if (ss_family == AF_INET)
        mox_addr_from_ipv4h(&listen_mox_addr, INADDR_LOOPBACK);
    else
        mox_addr_from_in6(&listen_mox_addr, &in6addr_loopback);
    mox_assert(mox_addr_is_loopback(&listen_mox_addr));

    // Port 0 lets the kernel pick a free port. want_size is the address length for the chosen
    // family, and later results are compared with it.
    want_size = mox_addr_to_sockaddr(&listen_mox_addr, 0, (struct sockaddr *)&listen_addr,
                                     sizeof(listen_addr));
    mox_assert(want_size > 0);
    if (bind(listener, (struct sockaddr *)&listen_addr, want_size) == -1 ||
        listen(listener, 1) == -1) {
        result = -errno;
        goto done;
    }

    connector = mox_open_socket(ss_family, type, 0);
    if (!SOCKET_OK(connector)) {
        result = -errno;
        goto done;
    }

    // Fetches the port the kernel assigned, which the connector needs; listen_addr still holds
    // port 0 until then.
    size = sizeof(listen_addr);
    if (mox_getsockname(listener, (struct sockaddr *)&listen_addr, &size) == -1) {
        result = -errno;
        goto done;
    }
    if (size != want_size) {
        result = -ECONNABORTED;
        goto done;
    }
    // One thread can connect before it accepts, because the kernel completes the connection into
    // the listen queue.
    if (mox_connect_socket(connector, (struct sockaddr *)&listen_addr, size) == -1) {
        result = -errno;
        goto done;
    }

    size = sizeof(accepted_addr);
    acceptor = mox_accept_socket(listener, (struct sockaddr *)&accepted_addr, &size);
    if (!SOCKET_OK(acceptor)) {
        result = -errno;
        goto done;
    }
    if (size != want_size) {
        result = -ECONNABORTED;
        goto done;
    }

    /* Make sure the accepted end is our connector and not some other local process that
     * found the listener first. */
    size = sizeof(connect_addr);
    if (mox_getsockname(connector, (struct sockaddr *)&connect_addr, &size) == -1) {
        result = -errno;
        goto done;
    }
    if (size != want_size ||
        mox_addr_from_sockaddr(&connect_mox_addr, (struct sockaddr *)&connect_addr, &connect_port) <
            0 ||
        mox_addr_from_sockaddr(&accepted_mox_addr, (struct sockaddr *)&accepted_addr,
                               &accepted_port) < 0 ||
        mox_addr_compare(&connect_mox_addr, &accepted_mox_addr, CMP_SEMANTIC) != 0 ||
        connect_port != accepted_port) {
        result = -ECONNABORTED;
        goto done;
    }

    (void)mox_close_socket(listener);
    // From here the caller owns both ends. The return skips the clean-up below, which would close
    // them.
    fd[0] = connector;
    fd[1] = acceptor;
    return 0;

done:
    // Reached on failure only. result was taken from errno before the jump, so these closes cannot
    // disturb it, and fd has not been written.
    if (SOCKET_OK(listener))
        (void)mox_close_socket(listener);
    if (SOCKET_OK(connector))
        (void)mox_close_socket(connector);
    if (SOCKET_OK(acceptor))
        (void)mox_close_socket(acceptor);
    return result;
}
