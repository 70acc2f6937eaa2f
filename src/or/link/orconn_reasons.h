/* Why an OR connection ended: the end reasons of socket errors and TLS results, and their
 * words for controllers. */
#ifndef MOX_OR_LINK_ORCONN_REASONS_H
#define MOX_OR_LINK_ORCONN_REASONS_H

/* The OR end reason (END_OR_CONN_REASON_*) for a socket error number; MISC when unknown. */
int errno_to_orconn_end_reason(int e);
/* The OR end reason for a TLS result code (MOX_TLS_*); MISC for anything unexpected. */
int tls_error_to_orconn_end_reason(int e);
/* The controller's word for an OR end reason: "" for 0, no reason; "UNKNOWN" after a BUG
 * warning for a value without one. Borrowed; static. */
const char *orconn_end_reason_to_control_string(int r);

#endif
