#include "or/stream/reasons.h"

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/mainloop/socks_request_st.h"
#include "or/or.h"

namespace
{

/* What one stream end reason means to controllers, logs and SOCKS 5 clients. A null word or
 * phrase means the reason has none; socks5_unexpected marks reasons that should never reach a
 * SOCKS reply, so the generic error sent for them is logged. */
struct stream_reason_row {
    int reason;
    const char *control_word;
    const char *log_phrase;
    uint8_t socks5;
    bool socks5_unexpected;
};

constexpr stream_reason_row stream_reasons[] = {
    {0, nullptr, nullptr, SOCKS5_SUCCEEDED, false},
    {END_STREAM_REASON_MISC, "MISC", "misc error", SOCKS5_GENERAL_ERROR, false},
    {END_STREAM_REASON_RESOLVEFAILED, "RESOLVEFAILED", "resolve failed", SOCKS5_HOST_UNREACHABLE,
     false},
    {END_STREAM_REASON_CONNECTREFUSED, "CONNECTREFUSED", "connection refused",
     SOCKS5_CONNECTION_REFUSED, false},
    {END_STREAM_REASON_EXITPOLICY, "EXITPOLICY", "exit policy failed", SOCKS5_NOT_ALLOWED, false},
    {END_STREAM_REASON_DESTROY, "DESTROY", "destroyed", SOCKS5_GENERAL_ERROR, false},
    {END_STREAM_REASON_DONE, "DONE", "closed normally", SOCKS5_CONNECTION_REFUSED, false},
    {END_STREAM_REASON_TIMEOUT, "TIMEOUT", "gave up (timeout)", SOCKS5_TTL_EXPIRED, false},
    {END_STREAM_REASON_NOROUTE, "NOROUTE", "no route to host", SOCKS5_HOST_UNREACHABLE, false},
    {END_STREAM_REASON_HIBERNATING, "HIBERNATING", "server is hibernating", SOCKS5_GENERAL_ERROR,
     false},
    {END_STREAM_REASON_INTERNAL, "INTERNAL", "internal error at server", SOCKS5_GENERAL_ERROR,
     false},
    {END_STREAM_REASON_RESOURCELIMIT, "RESOURCELIMIT", "server out of resources",
     SOCKS5_GENERAL_ERROR, false},
    {END_STREAM_REASON_CONNRESET, "CONNRESET", "connection reset", SOCKS5_CONNECTION_REFUSED,
     false},
    {END_STREAM_REASON_MOXPROTOCOL, "MOXPROTOCOL", "Mox protocol error", SOCKS5_GENERAL_ERROR,
     false},
    /* Only BEGIN_DIR streams end so, and they have no SOCKS client. */
    {END_STREAM_REASON_NOTDIRECTORY, "NOTDIRECTORY", "not a directory", SOCKS5_GENERAL_ERROR, true},
    {END_STREAM_REASON_ENTRYPOLICY, nullptr, nullptr, SOCKS5_NOT_ALLOWED, false},
    {END_STREAM_REASON_CANT_ATTACH, "CANT_ATTACH", nullptr, SOCKS5_GENERAL_ERROR, false},
    {END_STREAM_REASON_NET_UNREACHABLE, "NET_UNREACHABLE", nullptr, SOCKS5_NET_UNREACHABLE, false},
    {END_STREAM_REASON_SOCKSPROTOCOL, "SOCKS_PROTOCOL", nullptr, SOCKS5_GENERAL_ERROR, false},
    /* Transparent and NATD streams have no SOCKS client either. */
    {END_STREAM_REASON_CANT_FETCH_ORIG_DEST, nullptr, nullptr, SOCKS5_GENERAL_ERROR, true},
    {END_STREAM_REASON_INVALID_NATD_REQ, nullptr, nullptr, SOCKS5_GENERAL_ERROR, true},
    {END_STREAM_REASON_PRIVATE_ADDR, "PRIVATE_ADDR", nullptr, SOCKS5_GENERAL_ERROR, false},
};
static_assert(sizeof(stream_reasons) / sizeof(stream_reasons[0]) == 22,
              "one row per stream end reason: 0 to 15 and 257 to 262");

/* The row of a reason without flags; null when there is none. */
const stream_reason_row *stream_reason_find(int reason)
{
    for (const auto &row : stream_reasons)
        if (row.reason == reason)
            return &row;
    return nullptr;
}

/* The circuit words, indexed by reason + circuit_reason_offset: the local reasons -4 to -1,
 * then the wire reasons 0 to END_CIRC_REASON_MAX_. */
constexpr int circuit_reason_offset = 4;
constexpr const char *circuit_reason_words[] = {
    "IP_NOW_REDUNDANT",
    "MEASUREMENT_EXPIRED",
    "NOPATH",
    "ORIGIN",
    "NONE",
    "MOXPROTOCOL",
    "INTERNAL",
    "REQUESTED",
    "HIBERNATING",
    "RESOURCELIMIT",
    "CONNECTFAILED",
    "OR_IDENTITY",
    "CHANNEL_CLOSED",
    "FINISHED",
    "TIMEOUT",
    "DESTROYED",
    "NOSUCHSERVICE",
};
static_assert(sizeof(circuit_reason_words) / sizeof(circuit_reason_words[0]) ==
                  END_CIRC_REASON_MAX_ + circuit_reason_offset + 1,
              "one word per circuit end reason from -4 to END_CIRC_REASON_MAX_");
static_assert(END_CIRC_REASON_IP_NOW_REDUNDANT == -circuit_reason_offset,
              "the local circuit reasons start the table");

/* The word of a circuit reason between `low` and END_CIRC_REASON_MAX_, or null. */
const char *circuit_reason_word(int reason, int low)
{
    if (reason < low || reason > END_CIRC_REASON_MAX_)
        return nullptr;
    return circuit_reason_words[reason + circuit_reason_offset];
}

/* A relay that keeps sending bogus codes should not fill the log. */
constexpr int bogus_remote_reason_warn_interval = 60 * 60;

} // namespace

const char *stream_end_reason_to_control_string(int reason)
{
    const stream_reason_row *row = stream_reason_find(reason & END_STREAM_REASON_MASK);
    return row ? row->control_word : nullptr;
}

const char *stream_end_reason_to_string(int reason)
{
    if (reason == -1) {
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "End cell arrived with length 0. Should be at least 1.");
        return "MALFORMED";
    }
    const stream_reason_row *row = stream_reason_find(reason);
    if (row && row->log_phrase)
        return row->log_phrase;
    log_fn(protocol_warn_severity(), LD_PROTOCOL, "Reason for ending (%d) not recognized.", reason);
    return "unknown";
}

uint8_t stream_end_reason_to_socks5_response(int reason)
{
    const stream_reason_row *row = stream_reason_find(reason & END_STREAM_REASON_MASK);
    if (row && !row->socks5_unexpected)
        return row->socks5;
    log_fn(protocol_warn_severity(), LD_PROTOCOL,
           "Reason for ending (%d) not recognized; sending generic socks error.", reason);
    return SOCKS5_GENERAL_ERROR;
}

/* Socket errors arrive as the C library's numbers; the Windows Sockets numbers that name the
 * same conditions are the same numbers here. */
int errno_to_stream_end_reason(int e)
{
    switch (e) {
    case EPERM:
    case EACCES:
    case ENETUNREACH:
    case EHOSTUNREACH:
        return END_STREAM_REASON_NOROUTE;
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
    case EISCONN:
    case ENOTCONN:
        return END_STREAM_REASON_INTERNAL;
    case ENOMEM:
    case ENFILE:
    case EMFILE:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ENOBUFS:
        return END_STREAM_REASON_RESOURCELIMIT;
    case EPIPE:
        return END_STREAM_REASON_DONE;
    case ECONNRESET:
        return END_STREAM_REASON_CONNRESET;
    case ETIMEDOUT:
        return END_STREAM_REASON_TIMEOUT;
    case ECONNREFUSED:
        return END_STREAM_REASON_CONNECTREFUSED;
    default:
        log_info(LD_EDGE,
                 "Didn't recognize errno %d (%s); telling the client that we are ending a "
                 "stream for 'misc' reason.",
                 e, strerror(e));
        return END_STREAM_REASON_MISC;
    }
}

const char *circuit_end_reason_to_control_string(int reason)
{
    if (reason >= 0 && (reason & END_CIRC_REASON_FLAG_REMOTE)) {
        const int theirs = reason & ~END_CIRC_REASON_FLAG_REMOTE;
        const char *word = circuit_reason_word(theirs, END_CIRC_REASON_MIN_);
        if (!word) {
            static ratelim_t bogus_limit = RATELIM_INIT(bogus_remote_reason_warn_interval);
            log_fn_ratelim(&bogus_limit, LOG_WARN, LD_PROTOCOL,
                           "Remote server sent bogus reason code %d", theirs);
        }
        return word;
    }
    const char *word = circuit_reason_word(reason, END_CIRC_REASON_IP_NOW_REDUNDANT);
    if (!word)
        log_warn(LD_BUG, "Unrecognized reason code %d", reason);
    return word;
}
