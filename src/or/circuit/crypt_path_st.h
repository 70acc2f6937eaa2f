/* The hops of an origin circuit and their handshake state. */
#ifndef MOX_OR_CIRCUIT_CRYPT_PATH_ST_H
#define MOX_OR_CIRCUIT_CRYPT_PATH_ST_H

#include <cstdint>

#include "or/or.h"

struct crypto_cipher_t;
struct crypto_dh_t;
struct crypto_digest_t;
struct fast_handshake_state_t;
struct nmox_handshake_state_t;

#define CRYPT_PATH_MAGIC 0x70127012u

/* Hop states. */
#define CPATH_STATE_CLOSED 0
#define CPATH_STATE_AWAITING_KEYS 1
#define CPATH_STATE_OPEN 2

/* A client's state for one hop's handshake: u holds the state of the type in tag. */
struct onion_handshake_state_t {
    uint16_t tag;
    union {
        fast_handshake_state_t *fast;
        crypto_dh_t *tap;
        nmox_handshake_state_t *nmox;
    } u;
};

/* One hop of an origin circuit, in a ring. */
struct crypt_path_t {
    uint32_t magic;
    crypto_cipher_t *f_crypto; /* owned; toward the hop */
    crypto_cipher_t *b_crypto; /* owned; back from the hop */
    crypto_digest_t *f_digest; /* owned */
    crypto_digest_t *b_digest; /* owned */
    onion_handshake_state_t handshake_state;
    crypto_dh_t *rend_dh_handshake_state; /* owned */
    char rend_circ_nonce[DIGEST_LEN];
    extend_info_t *extend_info; /* owned */
    uint8_t state;              /* CPATH_STATE_* */
    crypt_path_t *next;
    crypt_path_t *prev;
    int package_window;
    int deliver_window;
};

/* A hop shared by several service-side circuits; the last release frees it. */
struct crypt_path_reference_t {
    unsigned int refcount;
    crypt_path_t *cpath; /* owned */
};

#endif
