/*
 * Drives the socket wrappers against real loopback sockets and checks their results, their error
 * codes and the running count of open sockets. That count and the socket limit are shared by the
 * whole process, so the counting tests take a baseline n0 first and judge by the difference, and
 * tests that change the limit hold a max_sockets_guard. A socket therefore has to be closed in the
 * same counted or uncounted way it was opened, or later tests see a shifted count.
 * CountBelowZeroWarns depends on this most, since it starts only from a count of exactly zero. The
 * define comes before the includes so that the header sees it.
 */
#define COMPAT_SOCKET_PRIVATE
#include "common/compat_socket.h"
#include "common/address.h"
#include "common/log.h"
#include "common/util.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Needs an open descriptor: on failure fcntl returns -1, which has all bits set and would read as
// true. The callers check the socket first.
bool is_nonblocking(int fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}
// Close-on-exec belongs to the descriptor and not to the open file, hence F_GETFD here where
// is_nonblocking uses F_GETFL. The same need for an open descriptor applies.
bool is_cloexec(int fd)
{
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

/* Restores the socket limit when a test changed it. */
struct max_sockets_guard {
    // The limit is read at construction, so the guard has to be declared before the test changes
    // it.
    max_sockets_guard() : saved(get_max_sockets()) {}
    // Also runs when a failed ASSERT returns early from the test, so a lowered limit does not
    // reach the tests that follow.
    ~max_sockets_guard() { compat_socket_set_max_sockets_(saved); }
    int saved;
};

/* A loopback listener on a port the system picks. */
mox_socket_t open_listener(struct sockaddr_in *bound)
{
    mox_socket_t s = mox_open_socket(AF_INET, SOCK_STREAM, 0);
    if (!SOCKET_OK(s))
        return s;
    struct sockaddr_in sin;
    // Zeroing leaves sin_port at 0, which makes bind choose a free port.
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    // The steps stop at the first failure. The name is read after bind because the port is not
    // known earlier, and callers connect to the address left in bound.
    if (bind(s, (struct sockaddr *)&sin, sizeof(sin)) != 0 || listen(s, 8) != 0 ||
        mox_getsockname(s, (struct sockaddr *)bound, &len) != 0) {
        (void)mox_close_socket(s);
        return MOX_INVALID_SOCKET;
    }
    return s;
}

/* A byte written into either end comes out of the other. */
void expect_pair_passes_bytes(mox_socket_t a, mox_socket_t b)
{
    // Starts as a letter that is never sent, so a receive that reports 1 without storing anything
    // is noticed.
    char c = 'x';
    // A failed ASSERT leaves only this helper; the calling test goes on and still closes its
    // sockets.
    ASSERT_EQ(mox_socket_send(a, "m", 1, 0), 1);
    ASSERT_EQ(mox_socket_recv(b, &c, 1, 0), 1);
    EXPECT_EQ(c, 'm');
    ASSERT_EQ(mox_socket_send(b, "n", 1, 0), 1);
    ASSERT_EQ(mox_socket_recv(a, &c, 1, 0), 1);
    EXPECT_EQ(c, 'n');
}

} // namespace

TEST(CompatSocket, NetworkInit)
{
    EXPECT_EQ(network_init(), 0);
}

TEST(CompatSocket, OpenAndCloseCount)
{
    int n0 = get_n_open_sockets();
    mox_socket_t s = mox_open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(SOCKET_OK(s));
    EXPECT_EQ(get_n_open_sockets(), n0 + 1);
    EXPECT_FALSE(is_nonblocking(s));
    EXPECT_TRUE(is_cloexec(s));

    mox_socket_t t = mox_open_socket_nonblocking(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_TRUE(SOCKET_OK(t));
    EXPECT_EQ(get_n_open_sockets(), n0 + 2);
    EXPECT_TRUE(is_nonblocking(t));
    EXPECT_TRUE(is_cloexec(t));

    /* Even a caller that asks for an inheritable socket gets a close-on-exec one. */
    mox_socket_t u = mox_open_socket_with_extensions(AF_INET, SOCK_STREAM, 0, 0, 0);
    ASSERT_TRUE(SOCKET_OK(u));
    EXPECT_TRUE(is_cloexec(u));

    EXPECT_EQ(mox_close_socket(s), 0);
    EXPECT_EQ(mox_close_socket(t), 0);
    EXPECT_EQ(mox_close_socket(u), 0);
    EXPECT_EQ(get_n_open_sockets(), n0);

    /* A failed open leaves the platform's error and the count alone. */
    errno = 0;
    // No such protocol exists, so the open fails. Only a non-zero errno is asked for, because the
    // exact code is the platform's choice.
    EXPECT_EQ(mox_open_socket(AF_INET, SOCK_STREAM, 12345), MOX_INVALID_SOCKET);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(get_n_open_sockets(), n0);
}

TEST(CompatSocket, AcceptCountsAndReportsPeer)
{
    int n0 = get_n_open_sockets();
    struct sockaddr_in bound;
    mox_socket_t l = open_listener(&bound);
    ASSERT_TRUE(SOCKET_OK(l));

    /* Nothing pending: a non-blocking accept would block and counts nothing. */
    set_socket_nonblocking(l);
    EXPECT_EQ(mox_accept_socket_nonblocking(l, nullptr, nullptr), MOX_INVALID_SOCKET);
    EXPECT_TRUE(ERRNO_IS_ACCEPT_EAGAIN(errno));
    EXPECT_EQ(get_n_open_sockets(), n0 + 1);

    mox_socket_t c = mox_open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(SOCKET_OK(c));
    // This blocking connect finishes although nobody has accepted yet: the kernel completes the
    // handshake and queues the connection on the listener.
    ASSERT_EQ(mox_connect_socket(c, (struct sockaddr *)&bound, sizeof(bound)), 0);

    struct sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    mox_socket_t a = MOX_INVALID_SOCKET;
    /* The connection is queued by the time connect returns on loopback, but allow a moment. */
    struct pollfd pfd = {l, POLLIN, 0};
    // The listener is non-blocking by now, so accepting too early would fail with would-block. The
    // wait is bounded at five seconds so that a lost connection fails the test and does not hang
    // it.
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    a = mox_accept_socket_nonblocking(l, (struct sockaddr *)&peer, &peer_len);
    ASSERT_TRUE(SOCKET_OK(a));
    // Listener, connector and accepted socket make three.
    EXPECT_EQ(get_n_open_sockets(), n0 + 3);
    EXPECT_TRUE(is_nonblocking(a));
    EXPECT_TRUE(is_cloexec(a));

    struct sockaddr_storage local;
    socklen_t local_len = sizeof(local);
    // What accept reported as the peer must be the connector's own name. Both ends sit on the
    // loopback address, so it is the port that really tells them apart.
    ASSERT_EQ(mox_getsockname(c, (struct sockaddr *)&local, &local_len), 0);
    ASSERT_EQ(peer_len, local_len);
    mox_addr_t pa, la;
    uint16_t pport, lport;
    ASSERT_EQ(mox_addr_from_sockaddr(&pa, (struct sockaddr *)&peer, &pport), 0);
    ASSERT_EQ(mox_addr_from_sockaddr(&la, (struct sockaddr *)&local, &lport), 0);
    EXPECT_TRUE(mox_addr_eq(&pa, &la));
    EXPECT_EQ(pport, lport);
    expect_pair_passes_bytes(c, a);

    EXPECT_EQ(mox_close_socket(a), 0);
    EXPECT_EQ(mox_close_socket(c), 0);
    EXPECT_EQ(mox_close_socket(l), 0);
    EXPECT_EQ(get_n_open_sockets(), n0);
}

/* With the limit at 1024 and 1023 sockets open, the next one is refused with "too many open
 * files" and the count stays. */
TEST(CompatSocket, LimitRefusesBeforeThePlatform)
{
    max_sockets_guard guard;
    compat_socket_set_max_sockets_(1024);
    int n0 = get_n_open_sockets();
    // Guarantees that the loop below opens at least one socket, which socks.back() relies on
    // later.
    ASSERT_LT(n0, 1023);
    std::vector<mox_socket_t> socks;
    // With n0 at 3, for example, this opens 1020 sockets. The bound on the vector ends the loop if
    // the count fails to move, and the ASSERT after it then reports that.
    while (get_n_open_sockets() < 1023 && socks.size() < 1100) {
        mox_socket_t s = mox_open_socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_TRUE(SOCKET_OK(s)) << socks.size();
        socks.push_back(s);
    }
    ASSERT_EQ(get_n_open_sockets(), 1023);
    EXPECT_TRUE(socket_limit_is_reached());
    // Cleared so that EMFILE below can only come from the refused open.
    errno = 0;
    EXPECT_EQ(mox_open_socket(AF_INET, SOCK_DGRAM, 0), MOX_INVALID_SOCKET);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(get_n_open_sockets(), 1023);
    mox_socket_t pair[2] = {-1, -1};
    // The pair functions return the negated error code, unlike the open functions, which return an
    // invalid socket and set errno.
    EXPECT_EQ(mox_socketpair(AF_UNIX, SOCK_STREAM, 0, pair), -EMFILE);
    EXPECT_EQ(pair[0], -1);
    EXPECT_EQ(get_n_open_sockets(), 1023);

    /* One closed socket makes room for the next. */
    EXPECT_EQ(mox_close_socket(socks.back()), 0);
    // Dropped from the list so that the final loop does not close it a second time.
    socks.pop_back();
    EXPECT_FALSE(socket_limit_is_reached());

    for (mox_socket_t s : socks)
        EXPECT_EQ(mox_close_socket(s), 0);
    EXPECT_EQ(get_n_open_sockets(), n0);
}

TEST(CompatSocket, LimitAppliesToAcceptAndPairs)
{
    max_sockets_guard guard;
    int n0 = get_n_open_sockets();
    struct sockaddr_in bound;
    mox_socket_t l = open_listener(&bound);
    ASSERT_TRUE(SOCKET_OK(l));
    mox_socket_t c = mox_open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(SOCKET_OK(c));
    ASSERT_EQ(mox_connect_socket(c, (struct sockaddr *)&bound, sizeof(bound)), 0);

    /* Two open, limit three: the pending connection stays queued. */
    compat_socket_set_max_sockets_(n0 + 3);
    errno = 0;
    // With n0 + 2 open, one more would make n0 + 3, which equals the limit. The count has to stay
    // below the limit, so the accept is refused.
    EXPECT_EQ(mox_accept_socket(l, nullptr, nullptr), MOX_INVALID_SOCKET);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(get_n_open_sockets(), n0 + 2);

    /* A pair needs room for both ends. */
    compat_socket_set_max_sockets_(n0 + 4);
    mox_socket_t pair[2];
    // Two more sockets would make n0 + 4, again equal to the limit, although a single one would
    // still fit.
    EXPECT_EQ(mox_socketpair(AF_UNIX, SOCK_STREAM, 0, pair), -EMFILE);
    /* The ersatz pair's listener fits but its connector does not: all it opened is closed. */
    EXPECT_EQ(mox_ersatz_socketpair(AF_UNIX, SOCK_STREAM, 0, pair), -EMFILE);
    EXPECT_EQ(get_n_open_sockets(), n0 + 2);

    // One more socket gives n0 + 3, below the limit of n0 + 4. This takes the same connection that
    // was refused above, and the bytes passed below show that it survived the refusal.
    mox_socket_t a = mox_accept_socket(l, nullptr, nullptr);
    ASSERT_TRUE(SOCKET_OK(a));
    EXPECT_EQ(get_n_open_sockets(), n0 + 3);
    expect_pair_passes_bytes(c, a);

    EXPECT_EQ(mox_close_socket(a), 0);
    EXPECT_EQ(mox_close_socket(c), 0);
    EXPECT_EQ(mox_close_socket(l), 0);
    EXPECT_EQ(get_n_open_sockets(), n0);
}

TEST(CompatSocket, ClosingInvalidSockets)
{
    int n0 = get_n_open_sockets();
    log_capture cap;
    errno = 0;
    EXPECT_EQ(mox_close_socket(-1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(get_n_open_sockets(), n0);
    EXPECT_EQ(
        cap.count(LOG_INFO, LD_NET, std::string("Close returned an error: ") + strerror(EBADF)), 1);

    /* A descriptor number that was open once and is closed now. */
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Nothing may open a descriptor between this close and the next one: the number could be
    // reused, and the second close would then succeed on an unrelated file.
    ASSERT_EQ(close(fd), 0);
    EXPECT_EQ(mox_close_socket(fd), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(get_n_open_sockets(), n0);

    // This variant returns the error code itself, not -1.
    EXPECT_EQ(mox_close_socket_simple(-1), EBADF);

    /* The plain close does not count. */
    mox_socket_t s = mox_open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(SOCKET_OK(s));
    int raw = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(raw, 0);
    // The raw socket was never counted, so it needs the close that does not count. Only s remains
    // in the count, hence n0 + 1.
    EXPECT_EQ(mox_close_socket_simple(raw), 0);
    EXPECT_EQ(get_n_open_sockets(), n0 + 1);
    EXPECT_EQ(mox_close_socket(s), 0);
    EXPECT_EQ(get_n_open_sockets(), n0);
}

/* Closing a socket that was never counted drives the count below zero: a BUG warning, and the
 * count stays where it went. */
TEST(CompatSocket, CountBelowZeroWarns)
{
    // The warning text checked below contains the number -1, so a baseline will not do here; the
    // count must really start at zero.
    ASSERT_EQ(get_n_open_sockets(), 0);
    log_capture cap;
    int raw = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(raw, 0);
    EXPECT_EQ(mox_close_socket(raw), 0);
    EXPECT_EQ(get_n_open_sockets(), -1);
    EXPECT_EQ(cap.count(LOG_WARN, LD_BUG,
                        "Our socket count is below zero: -1. Please submit a bug report."),
              1);
    /* Put the count right again: a counted open whose descriptor goes away uncounted. */
    mox_socket_t s = mox_open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(SOCKET_OK(s));
    // The counted open brought the count from -1 to 0, and the plain close leaves it there.
    EXPECT_EQ(close(s), 0);
    EXPECT_EQ(get_n_open_sockets(), 0);
}

TEST(CompatSocket, SetMaxFileDescriptors)
{
    // Puts back the socket limit only. The process's own descriptor limit, raised by the
    // successful calls below, stays raised after this test.
    max_sockets_guard guard;
    // A value the function would not produce, so the 0 expected after a failure proves that max
    // was written.
    int max = -7;
    log_capture cap;
    EXPECT_EQ(set_max_file_descriptors(31, &max), -1);
    EXPECT_EQ(cap.count(LOG_WARN, LD_CONFIG, "ConnLimit must be at least 32. Failing."), 1);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(set_max_file_descriptors(-5, &max), -1);
    EXPECT_EQ(get_max_sockets(), guard.saved);

    /* The limit is what the process may open less a reserve of 32 (on the original 32-bit
     * target that was a fixed 15000 less 32); the configured value is only the least we need. */
    for (int limit : {32, 1000}) {
        ASSERT_EQ(set_max_file_descriptors(limit, &max), 0) << limit;
        struct rlimit rl;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
        // The platform's limit is wider than int and may be infinite, so it is capped at INT_MAX
        // before the subtraction. A limit of 4096 gives 4096 - 32 = 4064, whether 32 or 1000 was
        // asked for.
        rlim_t expect = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (rlim_t)INT_MAX
                            ? (rlim_t)INT_MAX
                            : rl.rlim_cur;
        EXPECT_EQ(max, (int)expect - ULIMIT_BUFFER) << limit;
        EXPECT_EQ(get_max_sockets(), max);
        /* We took what the hard limit allows. */
        EXPECT_EQ(rl.rlim_cur, rl.rlim_max);
    }

    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    // Asking for more than the hard limit is only possible when that limit is finite, and the
    // bound keeps rlim_max + 1 within int.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < (rlim_t)INT_MAX) {
        int before = get_max_sockets();
        EXPECT_EQ(set_max_file_descriptors((int)rl.rlim_max + 1, &max), -1);
        EXPECT_EQ(get_max_sockets(), before);
    }
}

TEST(CompatSocket, SocketpairArguments)
{
    mox_socket_t fd[2] = {-1, -1};
    int n0 = get_n_open_sockets();
    // Both functions share one signature and must refuse the same arguments with the same codes,
    // leaving fd as it was.
    for (auto fn : {mox_socketpair, mox_ersatz_socketpair}) {
        EXPECT_EQ(fn(AF_INET, SOCK_STREAM, 0, fd), -EAFNOSUPPORT);
        EXPECT_EQ(fn(AF_UNIX, SOCK_STREAM, 6, fd), -EAFNOSUPPORT);
        EXPECT_EQ(fn(AF_UNIX, SOCK_STREAM, 0, nullptr), -EINVAL);
        EXPECT_EQ(fd[0], -1);
        EXPECT_EQ(fd[1], -1);
    }
    EXPECT_EQ(get_n_open_sockets(), n0);
}

TEST(CompatSocket, SocketpairsPassBytes)
{
    for (auto fn : {mox_socketpair, mox_ersatz_socketpair}) {
        // Taken anew for each function, so that a leak in the first is not blamed on the second.
        int n0 = get_n_open_sockets();
        mox_socket_t fd[2] = {-1, -1};
        ASSERT_EQ(fn(AF_UNIX, SOCK_STREAM, 0, fd), 0);
        // The ersatz version also opens a listener to join the two ends; a rise of exactly 2 shows
        // that it was closed and uncounted again.
        EXPECT_EQ(get_n_open_sockets(), n0 + 2);
        EXPECT_NE(fd[0], fd[1]);
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(is_nonblocking(fd[i]));
            EXPECT_TRUE(is_cloexec(fd[i]));
        }
        expect_pair_passes_bytes(fd[0], fd[1]);
        EXPECT_EQ(mox_close_socket(fd[0]), 0);
        EXPECT_EQ(mox_close_socket(fd[1]), 0);
        EXPECT_EQ(get_n_open_sockets(), n0);
    }
}

TEST(CompatSocket, ErsatzPairEndsArePeersOnLoopback)
{
    mox_socket_t fd[2];
    ASSERT_EQ(mox_ersatz_socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    struct sockaddr_storage own, peer;
    socklen_t own_len = sizeof(own), peer_len = sizeof(peer);
    // The pair was asked for as AF_UNIX but is made of IP sockets on loopback, so its ends have
    // addresses and ports. The name of one end must be the peer name of the other.
    ASSERT_EQ(mox_getsockname(fd[0], (struct sockaddr *)&own, &own_len), 0);
    ASSERT_EQ(getpeername(fd[1], (struct sockaddr *)&peer, &peer_len), 0);
    mox_addr_t a, b;
    uint16_t pa, pb;
    ASSERT_EQ(mox_addr_from_sockaddr(&a, (struct sockaddr *)&own, &pa), 0);
    ASSERT_EQ(mox_addr_from_sockaddr(&b, (struct sockaddr *)&peer, &pb), 0);
    EXPECT_TRUE(mox_addr_is_loopback(&a));
    EXPECT_TRUE(mox_addr_eq(&a, &b));
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(mox_close_socket(fd[0]), 0);
    EXPECT_EQ(mox_close_socket(fd[1]), 0);
}

TEST(CompatSocket, CountIsExactUnderConcurrency)
{
    int n0 = get_n_open_sockets();
    auto worker = [] {
        for (int i = 0; i < 200; ++i) {
            mox_socket_t s = mox_open_socket(AF_INET, SOCK_DGRAM, 0);
            // A failed open adds nothing to the count, so skipping the close keeps the balance.
            if (SOCKET_OK(s))
                (void)mox_close_socket(s);
        }
    };
    // The three threads make up to 600 open and close pairs. An update lost between them would
    // leave the count off n0 at the end.
    std::thread t1(worker), t2(worker), t3(worker);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(get_n_open_sockets(), n0);
}

TEST(CompatSocket, SocketErrnoPrefersPendingError)
{
    /* A UDP socket connected to a loopback port nobody listens on gets "connection refused"
     * queued as its pending error after a send. */
    mox_socket_t probe = mox_open_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_TRUE(SOCKET_OK(probe));
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(bind(probe, (struct sockaddr *)&sin, sizeof(sin)), 0);
    // Replaces the zero port in sin with the one the system picked. Closing probe then leaves a
    // port that was just free, and s connects to it below.
    ASSERT_EQ(mox_getsockname(probe, (struct sockaddr *)&sin, &len), 0);
    EXPECT_EQ(mox_close_socket(probe), 0);

    mox_socket_t s = mox_open_socket_nonblocking(AF_INET, SOCK_DGRAM, 0);
    ASSERT_TRUE(SOCKET_OK(s));
    // Connecting a UDP socket sends nothing; it fixes the peer, which lets the kernel hand a later
    // refusal back to this socket.
    ASSERT_EQ(mox_connect_socket(s, (struct sockaddr *)&sin, sizeof(sin)), 0);

    /* No pending error: the would-block error stays. */
    errno = EAGAIN;
    EXPECT_EQ(mox_socket_errno(s), EAGAIN);

    ASSERT_EQ(mox_socket_send(s, "x", 1, 0), 1);
    // No events are requested because POLLERR is reported regardless. Polling does not consume the
    // pending error, so it is still there for the checks below.
    struct pollfd pfd = {s, 0, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    ASSERT_TRUE(pfd.revents & POLLERR);

    /* Another error is never replaced. */
    errno = ETIMEDOUT;
    // Must run while the refusal is pending. It also shows that the error is not consumed here,
    // since the later call still finds ECONNREFUSED.
    EXPECT_EQ(mox_socket_errno(s), ETIMEDOUT);
    /* Without a valid socket there is nothing to ask. */
    errno = EAGAIN;
    EXPECT_EQ(mox_socket_errno(MOX_INVALID_SOCKET), EAGAIN);
    errno = EWOULDBLOCK;
    EXPECT_EQ(mox_socket_errno(s), ECONNREFUSED);
    /* Reading the pending error clears it. */
    errno = EAGAIN;
    EXPECT_EQ(mox_socket_errno(s), EAGAIN);
    EXPECT_EQ(mox_close_socket(s), 0);
}

TEST(CompatSocket, ErrorTexts)
{
    struct {
        int e;
        const char *text;
    } cases[] = {
        {EAGAIN, "Resource temporarily unavailable [WSAEWOULDBLOCK ]"},
        {EWOULDBLOCK, "Resource temporarily unavailable [WSAEWOULDBLOCK ]"},
        {EINTR, "Interrupted function call [WSAEINTR ]"},
        {EINVAL, "Invalid argument [WSAEINVAL ]"},
        {EMFILE, "Too many open files [WSAEMFILE ]"},
        {EINPROGRESS, "Operation now in progress [WSAEINPROGRESS ]"},
        {ENOTSOCK, "Socket operation on nonsocket [WSAENOTSOCK ]"},
        {EAFNOSUPPORT, "Address family not supported by protocol family [WSAEAFNOSUPPORT ]"},
        {EADDRINUSE, "Address already in use [WSAEADDRINUSE ]"},
        {ENETUNREACH, "Network is unreachable [WSAENETUNREACH ]"},
        {ECONNABORTED, "Software caused connection abort [WSAECONNABORTED ]"},
        {ECONNRESET, "Connection reset by peer [WSAECONNRESET ]"},
        {ENOBUFS, "No buffer space available [WSAENOBUFS ]"},
        {ETIMEDOUT, "Connection timed out [WSAETIMEDOUT ]"},
        {ECONNREFUSED, "Connection refused [WSAECONNREFUSED ]"},
        {EHOSTUNREACH, "No route to host [WSAEHOSTUNREACH ]"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(mox_socket_strerror(c.e), c.text) << c.e;

    /* Numbers outside the table get the C library's text. */
    EXPECT_STREQ(mox_socket_strerror(ENOENT), strerror(ENOENT));
    EXPECT_STREQ(mox_socket_strerror(EPERM), strerror(EPERM));
    // Copied because strerror may reuse its buffer on the next call, which would change the
    // expected text during the comparison.
    std::string unknown = strerror(9999);
    EXPECT_EQ(mox_socket_strerror(9999), unknown);

    // The returned string belongs to the caller and is released with mox_free.
    char *s = format_win32_error(ENOENT);
    EXPECT_STREQ(s, "No such file or directory");
    mox_free(s);
    s = format_win32_error(9999);
    // The wording for an unknown number is left open; it only has to be some non-empty text.
    EXPECT_NE(s, nullptr);
    EXPECT_GT(strlen(s), 0u);
    mox_free(s);
}

TEST(CompatSocket, SetSocketNonblocking)
{
    mox_socket_t s = mox_open_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_TRUE(SOCKET_OK(s));
    EXPECT_FALSE(is_nonblocking(s));
    EXPECT_EQ(set_socket_nonblocking(s), 0);
    EXPECT_TRUE(is_nonblocking(s));
    EXPECT_EQ(mox_close_socket(s), 0);
    EXPECT_EQ(set_socket_nonblocking(-1), -1);
}
