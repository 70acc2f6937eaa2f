/* How to reach and extend to one relay. */
#ifndef MOX_OR_CIRCUIT_EXTEND_INFO_ST_H
#define MOX_OR_CIRCUIT_EXTEND_INFO_ST_H

#include <cstdint>

#include "common/address.h"
#include "common/crypto/crypto_curve25519.h"
#include "or/or.h"

struct crypto_pk_t;

/* How to reach and extend to one relay. */
struct extend_info_t {
    /* The nickname, or "$" and 40 hexadecimal digits, or empty. */
    char nickname[HEX_DIGEST_LEN + 2];
    char identity_digest[DIGEST_LEN]; /* all zero when not given */
    uint16_t port;
    mox_addr_t addr;
    crypto_pk_t *onion_key;                       /* one reference held; may be null */
    curve25519_public_key_t curve25519_onion_key; /* all zero when the relay has none */
};

#endif
