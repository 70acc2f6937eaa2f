/* Create-cell bodies, the queue of create requests waiting for a worker, and the server side of
 * the circuit handshakes. */
#ifndef MOX_OR_CIRCUIT_ONION_H
#define MOX_OR_CIRCUIT_ONION_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"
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

/* A parsed CREATE, CREATE_FAST or CREATE2 body. */
struct create_cell_t {
    uint8_t cell_type; /* CELL_CREATE, CELL_CREATE_FAST or CELL_CREATE2 */
    uint16_t handshake_type;
    uint16_t handshake_len;
    uint8_t onionskin[CELL_PAYLOAD_SIZE - 4];
};

/* A parsed CREATED, CREATED_FAST or CREATED2 body. */
struct created_cell_t {
    uint8_t cell_type; /* CELL_CREATED, CELL_CREATED_FAST or CELL_CREATED2 */
    uint16_t handshake_len;
    uint8_t reply[CELL_PAYLOAD_SIZE - 2];
};

/* A snapshot of the relay's onion keys for one handshake job. */
struct server_onion_keys_t;

/* Caller frees with server_onion_keys_free. */
server_onion_keys_t *server_onion_keys_new(void);
/* Null is a no-op. */
void server_onion_keys_free_(server_onion_keys_t *keys);
#define server_onion_keys_free(k)                                                                  \
    do {                                                                                           \
        server_onion_keys_free_(k);                                                                \
        (k) = nullptr;                                                                             \
    } while (0)

/* Queues a create request to wait for a worker. 0 when queued (the queue then owns onionskin);
 * -1 when refused (the caller keeps and frees it). */
MOX_MUST_CHECK int onion_pending_add(or_circuit_t *circ, create_cell_t *onionskin);
/* The circuit of the next waiting request with its cell in *onionskin_out (caller frees), or
 * null when none waits. Borrowed circuit. */
or_circuit_t *onion_next_task(create_cell_t **onionskin_out);
/* Removes circ from the waiting queue and cancels its worker job if one is queued. */
void onion_pending_remove(or_circuit_t *circ);
/* Frees the waiting queue. */
void clear_pending_onions(void);

/* Runs the server side of a handshake on a worker thread, using only its arguments. The reply
 * length, or negative on failure. */
MOX_MUST_CHECK int onion_skin_server_handshake(int type, const uint8_t *onion_skin,
                                               size_t onionskin_len,
                                               const server_onion_keys_t *keys, uint8_t *reply_out,
                                               uint8_t *keys_out, size_t key_out_len,
                                               uint8_t *rend_nonce_out);

#endif
