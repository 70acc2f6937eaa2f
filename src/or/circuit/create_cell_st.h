/* The CREATE and CREATED bodies that a relay's handshake jobs carry to the worker threads and
 * back, with their cell commands, handshake types and lengths. */
#ifndef MOX_OR_CIRCUIT_CREATE_CELL_ST_H
#define MOX_OR_CIRCUIT_CREATE_CELL_ST_H

#include <cstdint>

#include "common/crypto/crypto_digest.h"
#include "or/or.h"

#define CELL_CREATE 1
#define CELL_CREATED 2
#define CELL_CREATE_FAST 5
#define CELL_CREATED_FAST 6
#define CELL_CREATE2 10
#define CELL_CREATED2 11

#define ONION_HANDSHAKE_TYPE_TAP 0x0000
#define ONION_HANDSHAKE_TYPE_FAST 0x0001
#define ONION_HANDSHAKE_TYPE_NMOX 0x0002
#define MAX_ONION_HANDSHAKE_TYPE 0x0002

/* Bytes of key material a handshake yields, and of the rendezvous nonce. */
#define ONIONSKIN_KEYS_LEN 72
#define ONIONSKIN_NONCE_LEN DIGEST_LEN

/* Room for the handshake bytes in each body. */
#define CREATE_CELL_MAX_HANDSHAKE_LEN (CELL_PAYLOAD_SIZE - 4)
#define CREATED_CELL_MAX_REPLY_LEN (CELL_PAYLOAD_SIZE - 2)

/* A parsed CREATE, CREATE_FAST or CREATE2 body. */
struct create_cell_t {
    uint8_t cell_type; /* CELL_CREATE, CELL_CREATE_FAST or CELL_CREATE2 */
    uint16_t handshake_type;
    uint16_t handshake_len;
    uint8_t onionskin[CREATE_CELL_MAX_HANDSHAKE_LEN];
};

/* A parsed CREATED, CREATED_FAST or CREATED2 body. */
struct created_cell_t {
    uint8_t cell_type; /* CELL_CREATED, CELL_CREATED_FAST or CELL_CREATED2 */
    uint16_t handshake_len;
    uint8_t reply[CREATED_CELL_MAX_REPLY_LEN];
};

#endif
