/* The relay's ed25519 keys and certificates. */
#ifndef MOX_OR_RELAY_ROUTERKEYS_H
#define MOX_OR_RELAY_ROUTERKEYS_H

#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/or.h"

/* Loads or makes and certifies the ed25519 keys as the options and key-generation switches ask.
 * 0, or negative on failure. */
MOX_MUST_CHECK int load_ed_keys(const or_options_t *options, time_t now);
/* Whether the signing key or its certificates are due for renewal. */
int should_make_new_ed_keys(const or_options_t *options, time_t now);
/* Makes the ed25519 link certificate. 0, or non-zero on failure. */
MOX_MUST_CHECK int generate_ed_link_cert(const or_options_t *options, time_t now);
void routerkeys_free_all(void);

struct crypto_pk_t;
struct ed25519_public_key_t;
/* 0 when crosscert is the RSA onion key's signature over the relay's 20-byte RSA identity
 * digest followed by its 32-byte ed25519 master identity key, else -1 after a warning. */
MOX_MUST_CHECK int check_tap_onion_key_crosscert(const uint8_t *crosscert, int crosscert_len,
                                                 const crypto_pk_t *onion_pkey,
                                                 const ed25519_public_key_t *master_id_pkey,
                                                 const uint8_t *rsa_id_digest);

#endif
