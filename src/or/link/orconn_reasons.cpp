/*
 * Three switch tables narrow many causes to a few: socket errors and TLS results become
 * END_OR_CONN_REASON_* codes, and those codes become the words a controller sees. The tables share
 * no state and may be called in any order. Each code that the first two return has a word in the
 * third.
 */
#include "or/link/orconn_reasons.h"

#include <cerrno>
#include <cstring>

#include "common/crypto/tls.h"
#include "common/log.h"
#include "or/or.h"

int errno_to_orconn_end_reason(int e)
{
    switch (e) {
    // EPIPE means the peer had already closed when we wrote, so it counts as an ordinary end
    // rather than a failure.
    case EPIPE:
        return END_OR_CONN_REASON_DONE;
    case ENOTCONN:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH:
        return END_OR_CONN_REASON_NO_ROUTE;
    case ECONNRESET:
        return END_OR_CONN_REASON_CONNRESET;
    case ETIMEDOUT:
        return END_OR_CONN_REASON_TIMEOUT;
    case ECONNREFUSED:
        return END_OR_CONN_REASON_REFUSED;
    // Bad arguments and descriptors share this reason with real exhaustion, so RESOURCELIMIT alone
    // does not prove that memory or sockets ran out.
    case EBADF:
    case ENOMEM:
    case EACCES:
    case EFAULT:
    case EINVAL:
    case ENFILE:
    case EMFILE:
    case ENOBUFS:
        return END_OR_CONN_REASON_RESOURCE_LIMIT;
    // MISC loses the number, so the log line is the one place where it survives.
    default:
        log_info(LD_OR, "Didn't recognize errno %d (%s).", e, strerror(e));
        return END_OR_CONN_REASON_MISC;
    }
}

int tls_error_to_orconn_end_reason(int e)
{
    switch (e) {
    case MOX_TLS_ERR_UNEXPECTED_CLOSE:
        return END_OR_CONN_REASON_IO_ERROR;
    case MOX_TLS_ERR_CONN_REFUSED:
        return END_OR_CONN_REASON_REFUSED;
    case MOX_TLS_ERR_CONN_RESET:
        return END_OR_CONN_REASON_CONNRESET;
    case MOX_TLS_ERR_HOST_UNREACHABLE:
        return END_OR_CONN_REASON_NO_ROUTE;
    case MOX_TLS_ERR_TIMED_OUT:
        return END_OR_CONN_REASON_TIMEOUT;
    // The WANT results and DONE are not errors; they end up with the same reason as an orderly
    // close.
    case MOX_TLS_CLOSED:
    case MOX_TLS_WANT_READ:
    case MOX_TLS_WANT_WRITE:
    case MOX_TLS_DONE:
        return END_OR_CONN_REASON_DONE;
    default:
        return END_OR_CONN_REASON_MISC;
    }
}

const char *orconn_end_reason_to_control_string(int r)
{
    switch (r) {
    case 0:
        return ""; /* no reason given: no word */
    case END_OR_CONN_REASON_DONE:
        return "DONE";
    case END_OR_CONN_REASON_REFUSED:
        return "CONNECTREFUSED";
    case END_OR_CONN_REASON_OR_IDENTITY:
        return "IDENTITY";
    case END_OR_CONN_REASON_CONNRESET:
        return "CONNECTRESET";
    case END_OR_CONN_REASON_TIMEOUT:
        return "TIMEOUT";
    case END_OR_CONN_REASON_NO_ROUTE:
        return "NOROUTE";
    case END_OR_CONN_REASON_IO_ERROR:
        return "IOERROR";
    case END_OR_CONN_REASON_RESOURCE_LIMIT:
        return "RESOURCELIMIT";
    case END_OR_CONN_REASON_MISC:
        return "MISC";
    case END_OR_CONN_REASON_PT_MISSING:
        return "PT_MISSING";
    // A newly added reason code needs its own case above, or it lands here.
    default:
        log_warn(LD_BUG, "Unrecognized or_conn reason code %d", r);
        return "UNKNOWN";
    }
}
