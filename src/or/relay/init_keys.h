/* The start-up sequence that loads or makes every key of the current role, and a v3 authority's
 * signing keys and certificates; the keys themselves are held by identity/. Main thread only. */
#ifndef MOX_OR_RELAY_INIT_KEYS_H
#define MOX_OR_RELAY_INIT_KEYS_H

#include "common/util.h"

struct authority_cert_t;
struct crypto_pk_t;

/* Loads or makes the keys of the current role and builds the TLS contexts from them. 0, or -1
 * (logged) on failure. */
MOX_MUST_CHECK int init_keys(void);
/* The authority signing key and certificate ("legacy_" ones with legacy) from keys/ into
 * *key_out and *cert_out, freeing what they held. 0, or -1 (warned; outputs unchanged). */
MOX_MUST_CHECK int load_authority_keyset(int legacy, crypto_pk_t **key_out,
                                         authority_cert_t **cert_out);

#endif
