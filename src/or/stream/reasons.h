/* Reason codes: stream end reasons, and the texts of SOCKS proxy answers. */
#ifndef MOX_OR_STREAM_REASONS_H
#define MOX_OR_STREAM_REASONS_H

#include <cstdint>

/* The log phrase of a stream end reason as received in an END (no flags); -1 stands for an END
 * without a body ("MALFORMED"). Unknown values give "unknown" after a protocol warning.
 * Borrowed; static. */
const char *stream_end_reason_to_string(int reason);
/* The SOCKS 5 reply code of a stored stream end reason (flags ignored); reasons without one give
 * SOCKS5_GENERAL_ERROR after a protocol warning. */
uint8_t stream_end_reason_to_socks5_response(int reason);

#endif
