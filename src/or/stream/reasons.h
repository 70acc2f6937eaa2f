/* Reason codes: stream and circuit end reasons in the words of controllers, logs and SOCKS 5
 * replies, and the stream reasons of socket errors. OR-connection reasons live in
 * link/orconn_reasons.h, the SOCKS proxies' reply texts in mainloop/proto_socks.h and the
 * weight-rule names in nodelist/node_select.h, beside the code below us that needs them. */
#ifndef MOX_OR_STREAM_REASONS_H
#define MOX_OR_STREAM_REASONS_H

#include <cstdint>

/* The controller word of a stored stream end reason (flags ignored), or null for a reason
 * without one (0, 15, 260, 261, values not in the table). Borrowed; static. */
const char *stream_end_reason_to_control_string(int reason);
/* The log phrase of a stream end reason as received in an END (no flags); -1 stands for an END
 * without a body ("MALFORMED"). Unknown values give "unknown" after a protocol warning.
 * Borrowed; static. */
const char *stream_end_reason_to_string(int reason);
/* The SOCKS 5 reply code of a stored stream end reason (flags ignored); reasons without one give
 * SOCKS5_GENERAL_ERROR after a protocol warning. */
uint8_t stream_end_reason_to_socks5_response(int reason);
/* The stream end reason for a socket error number; MISC for one not in the table. */
int errno_to_stream_end_reason(int e);
/* The controller word of a circuit end reason, or null when there is none. A reason with
 * END_CIRC_REASON_FLAG_REMOTE came from the other side, and a bogus one is warned about as the
 * peer's; any other unknown value is our own bug. Borrowed; static. */
const char *circuit_end_reason_to_control_string(int reason);

#endif
