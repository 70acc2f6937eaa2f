#include "or/stream/reasons.h"

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "or/or.h"

int errno_to_orconn_end_reason(int e)
{
    switch (e) {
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
    case EBADF:
    case ENOMEM:
    case EACCES:
    case EFAULT:
    case EINVAL:
    case ENFILE:
    case EMFILE:
    case ENOBUFS:
        return END_OR_CONN_REASON_RESOURCE_LIMIT;
    default:
        log_info(LD_OR, "Didn't recognize errno %d (%s).", e, strerror(e));
        return END_OR_CONN_REASON_MISC;
    }
}

const char *socks4_response_code_to_string(uint8_t code)
{
    switch (code) {
    case 0x5a:
        return "connection accepted";
    case 0x5b:
        return "server rejected connection";
    case 0x5c:
        return "server cannot connect to identd on this client";
    case 0x5d:
        return "user id does not match identd";
    default:
        return "invalid SOCKS 4 response code";
    }
}

const char *socks5_response_code_to_string(uint8_t code)
{
    static const char *const texts[] = {
        "connection accepted",
        "general SOCKS server failure",
        "connection not allowed by ruleset",
        "Network unreachable",
        "Host unreachable",
        "Connection refused",
        "TTL expired",
        "Command not supported",
        "Address type not supported",
    };
    static_assert(sizeof(texts) / sizeof(texts[0]) == 9, "one text per SOCKS 5 code 0..8");
    if (code < sizeof(texts) / sizeof(texts[0]))
        return texts[code];
    return "unknown reason";
}
