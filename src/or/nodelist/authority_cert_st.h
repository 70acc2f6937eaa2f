/* An authority's key certificate. */
#ifndef MOX_OR_NODELIST_AUTHORITY_CERT_ST_H
#define MOX_OR_NODELIST_AUTHORITY_CERT_ST_H

#include <cstdint>
#include <ctime>

#include "or/nodelist/signed_descriptor_st.h"
#include "or/or.h"

struct crypto_pk_t;

/* An authority's key certificate: its signing key certified by its identity key. */
struct authority_cert_t {
    signed_descriptor_t cache_info;
    crypto_pk_t *identity_key; /* owned */
    crypto_pk_t *signing_key;  /* owned */
    char signing_key_digest[DIGEST_LEN];
    time_t expires;
    uint32_t addr; /* IPv4 of the directory port, host order; 0 when not given */
    uint16_t dir_port;
};

#endif
