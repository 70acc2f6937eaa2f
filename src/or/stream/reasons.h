/* Reason codes: socket errors as end reasons, and the texts of SOCKS proxy answers. */
#ifndef MOX_OR_STREAM_REASONS_H
#define MOX_OR_STREAM_REASONS_H

#include <cstdint>

/* The OR end reason (END_OR_CONN_REASON_*) for a socket error number; MISC when unknown. */
int errno_to_orconn_end_reason(int e);
/* The OR end reason for a TLS result code (MOX_TLS_*); MISC for anything unexpected. */
int tls_error_to_orconn_end_reason(int e);
/* The controller's word for an OR end reason ("UNKNOWN" after a BUG warning for a value
 * without one). Borrowed; static. */
const char *orconn_end_reason_to_control_string(int r);
/* The log phrase of a stream end reason as received in an END (no flags); -1 stands for an END
 * without a body ("MALFORMED"). Unknown values give "unknown" after a protocol warning.
 * Borrowed; static. */
const char *stream_end_reason_to_string(int reason);
/* The SOCKS 5 reply code of a stored stream end reason (flags ignored); reasons without one give
 * SOCKS5_GENERAL_ERROR after a protocol warning. */
uint8_t stream_end_reason_to_socks5_response(int reason);

#endif
