/* Reports of the cryptographic library's error queue. It sits in the foundation, not with the
 * rest of the cryptographic layer, so that the thin library wrappers in ext/ can report what the
 * library refused without reaching up. */
#ifndef MOX_COMMON_CRYPTO_LOG_H
#define MOX_COMMON_CRYPTO_LOG_H

/* Pops and logs, at severity in the CRYPTO domain, every error queued in the library. doing
 * (may be null) says what we were trying to do. */
void crypto_log_errors(int severity, const char *doing);

#endif
