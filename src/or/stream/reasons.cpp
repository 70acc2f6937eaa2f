#include "or/stream/reasons.h"

#include <cstring>

#include "common/log.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/socks_request_st.h"
#include "or/or.h"

const char *stream_end_reason_to_string(int reason)
{
    switch (reason) {
    case -1:
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "End cell arrived with length 0. Should be at least 1.");
        return "MALFORMED";
    case END_STREAM_REASON_MISC:
        return "misc error";
    case END_STREAM_REASON_RESOLVEFAILED:
        return "resolve failed";
    case END_STREAM_REASON_CONNECTREFUSED:
        return "connection refused";
    case END_STREAM_REASON_EXITPOLICY:
        return "exit policy failed";
    case END_STREAM_REASON_DESTROY:
        return "destroyed";
    case END_STREAM_REASON_DONE:
        return "closed normally";
    case END_STREAM_REASON_TIMEOUT:
        return "gave up (timeout)";
    case END_STREAM_REASON_NOROUTE:
        return "no route to host";
    case END_STREAM_REASON_HIBERNATING:
        return "server is hibernating";
    case END_STREAM_REASON_INTERNAL:
        return "internal error at server";
    case END_STREAM_REASON_RESOURCELIMIT:
        return "server out of resources";
    case END_STREAM_REASON_CONNRESET:
        return "connection reset";
    case END_STREAM_REASON_MOXPROTOCOL:
        return "Mox protocol error";
    case END_STREAM_REASON_NOTDIRECTORY:
        return "not a directory";
    default:
        log_fn(protocol_warn_severity(), LD_PROTOCOL, "Reason for ending (%d) not recognized.",
               reason);
        return "unknown";
    }
}

uint8_t stream_end_reason_to_socks5_response(int reason)
{
    switch (reason & END_STREAM_REASON_MASK) {
    case 0:
        return SOCKS5_SUCCEEDED;
    case END_STREAM_REASON_MISC:
    case END_STREAM_REASON_DESTROY:
    case END_STREAM_REASON_HIBERNATING:
    case END_STREAM_REASON_INTERNAL:
    case END_STREAM_REASON_RESOURCELIMIT:
    case END_STREAM_REASON_MOXPROTOCOL:
    case END_STREAM_REASON_CANT_ATTACH:
    case END_STREAM_REASON_SOCKSPROTOCOL:
    case END_STREAM_REASON_PRIVATE_ADDR:
        return SOCKS5_GENERAL_ERROR;
    case END_STREAM_REASON_RESOLVEFAILED:
    case END_STREAM_REASON_NOROUTE:
        return SOCKS5_HOST_UNREACHABLE;
    case END_STREAM_REASON_CONNECTREFUSED:
    case END_STREAM_REASON_DONE:
    case END_STREAM_REASON_CONNRESET:
        return SOCKS5_CONNECTION_REFUSED;
    case END_STREAM_REASON_EXITPOLICY:
    case END_STREAM_REASON_ENTRYPOLICY:
        return SOCKS5_NOT_ALLOWED;
    case END_STREAM_REASON_TIMEOUT:
        return SOCKS5_TTL_EXPIRED;
    case END_STREAM_REASON_NET_UNREACHABLE:
        return SOCKS5_NET_UNREACHABLE;
    default:
        log_fn(protocol_warn_severity(), LD_PROTOCOL,
               "Reason for ending (%d) not recognized; sending generic socks error.", reason);
        return SOCKS5_GENERAL_ERROR;
    }
}

