/* The CREATE, CREATED, EXTEND and EXTENDED bodies, the queue of create requests waiting for a
 * worker, and the server side of the circuit handshakes. */
#ifndef MOX_OR_CIRCUIT_ONION_H
#define MOX_OR_CIRCUIT_ONION_H

#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "common/util.h"
#include "or/circuit/create_cell_st.h"
#include "or/or.h"

struct crypto_pk_t;
struct di_digest256_map_t;

#define RELAY_COMMAND_EXTEND 6
#define RELAY_COMMAND_EXTENDED 7
#define RELAY_COMMAND_EXTEND2 14
#define RELAY_COMMAND_EXTENDED2 15

/* Request and reply lengths of each handshake. */
#define TAP_ONIONSKIN_CHALLENGE_LEN 186
#define TAP_ONIONSKIN_REPLY_LEN 148
#define CREATE_FAST_LEN 20
#define CREATED_FAST_LEN 40
#define NMOX_ONIONSKIN_LEN 84
#define NMOX_REPLY_LEN 64

/* A CREATED2 reply must also fit an EXTENDED2 body. */
#define CREATED2_MAX_HANDSHAKE_LEN (RELAY_PAYLOAD_SIZE - 2)
/* The fixed length of an EXTEND body, and the largest handshake an EXTEND2 we write can carry
 * beside its two link specifiers. */
#define EXTEND_CELL_LEN 212
#define EXTEND2_WRITTEN_OVERHEAD 35
#define EXTEND2_MAX_WRITTEN_HANDSHAKE_LEN (RELAY_PAYLOAD_SIZE - EXTEND2_WRITTEN_OVERHEAD)

/* Link specifier types of an EXTEND2 body and their data lengths. */
#define LS_IPV4 0
#define LS_IPV6 1
#define LS_LEGACY_ID 2
#define LS_IPV4_LEN 6
#define LS_IPV6_LEN 18
#define LS_LEGACY_ID_LEN DIGEST_LEN

/* A parsed EXTEND or EXTEND2 body. */
struct extend_cell_t {
    uint8_t cell_type;           /* RELAY_COMMAND_EXTEND or RELAY_COMMAND_EXTEND2 */
    mox_addr_port_t orport_ipv4; /* AF_UNSPEC when absent */
    mox_addr_port_t orport_ipv6; /* AF_UNSPEC when absent */
    uint8_t node_id[DIGEST_LEN]; /* the next relay's identity digest */
    create_cell_t create_cell;
};

/* A parsed EXTENDED or EXTENDED2 body. */
struct extended_cell_t {
    uint8_t cell_type; /* RELAY_COMMAND_EXTENDED or RELAY_COMMAND_EXTENDED2 */
    created_cell_t created_cell;
};

/* ---- Bodies: every parser and writer returns 0, or -1 without logging ---- */

/* Zeroes cell_out and fills it; handshake_len must be at most CREATE_CELL_MAX_HANDSHAKE_LEN. */
void create_cell_init(create_cell_t *cell_out, uint8_t cell_type, uint16_t handshake_type,
                      uint16_t handshake_len, const uint8_t *onionskin);
/* Reads a CREATE, CREATE_FAST or CREATE2 cell. Handshake types we do not know are refused. */
MOX_MUST_CHECK int create_cell_parse(create_cell_t *cell_out, const cell_t *cell_in);
/* Reads a CREATED, CREATED_FAST or CREATED2 cell. */
MOX_MUST_CHECK int created_cell_parse(created_cell_t *cell_out, const cell_t *cell_in);
/* Reads the body of an EXTEND or EXTEND2 relay message. */
MOX_MUST_CHECK int extend_cell_parse(extend_cell_t *cell_out, uint8_t command,
                                     const uint8_t *payload, size_t payload_length);
/* Reads the body of an EXTENDED or EXTENDED2 relay message. */
MOX_MUST_CHECK int extended_cell_parse(extended_cell_t *cell_out, uint8_t command,
                                       const uint8_t *payload, size_t payload_len);

/* Writes the command and the whole payload of cell_out (the circuit id is left alone). */
MOX_MUST_CHECK int create_cell_format(cell_t *cell_out, const create_cell_t *cell_in);
/* As create_cell_format, for a CREATE2 taken from an EXTEND2: unknown handshake types pass. */
MOX_MUST_CHECK int create_cell_format_relayed(cell_t *cell_out, const create_cell_t *cell_in);
MOX_MUST_CHECK int created_cell_format(cell_t *cell_out, const created_cell_t *cell_in);
/* Writes the relay command, the body length and RELAY_PAYLOAD_SIZE bytes of payload_out. */
MOX_MUST_CHECK int extend_cell_format(uint8_t *command_out, uint16_t *len_out, uint8_t *payload_out,
                                      const extend_cell_t *cell_in);
MOX_MUST_CHECK int extended_cell_format(uint8_t *command_out, uint16_t *len_out,
                                        uint8_t *payload_out, const extended_cell_t *cell_in);

#ifdef ONION_PRIVATE
/* The consistency checks every parser runs on its result and every writer on its input. */
MOX_MUST_CHECK int check_create_cell(const create_cell_t *cell, int unknown_ok);
MOX_MUST_CHECK int check_created_cell(const created_cell_t *cell);
MOX_MUST_CHECK int check_extend_cell(const extend_cell_t *cell);
MOX_MUST_CHECK int check_extended_cell(const extended_cell_t *cell);
#endif

/* A snapshot of the relay's keys for one handshake job, owned by the worker that uses it. */
struct server_onion_keys_t {
    uint8_t my_identity[DIGEST_LEN];        /* all zero when the relay has no identity key */
    crypto_pk_t *onion_key;                 /* owned; null when there is none */
    crypto_pk_t *last_onion_key;            /* owned; may be null */
    di_digest256_map_t *curve25519_key_map; /* owned: public key to curve25519_keypair_t */
    curve25519_keypair_t *junk_keypair;     /* owned: answers requests for an unknown key */
};

/* Caller frees with server_onion_keys_free. Main thread (it reads the relay's keys). */
server_onion_keys_t *server_onion_keys_new(void);
/* Releases the keys, wipes and frees. Null is a no-op. */
void server_onion_keys_free_(server_onion_keys_t *keys);
#define server_onion_keys_free(k)                                                                  \
    do {                                                                                           \
        server_onion_keys_free_(k);                                                                \
        (k) = nullptr;                                                                             \
    } while (0)

/* The client's request of handshake type to node (borrowed): writes it to onion_skin_out (room
 * for CREATE_CELL_MAX_HANDSHAKE_LEN bytes) and the client's state into *state_out (freed with
 * onion_handshake_state_release; its tag is set only on success). The request length, or -1
 * when node lacks the key the type needs or the type is unknown. */
MOX_MUST_CHECK int onion_skin_create(int type, const extend_info_t *node,
                                     onion_handshake_state_t *state_out, uint8_t *onion_skin_out);
/* Runs the relay's side of a handshake on a worker thread, using only its arguments: writes the
 * reply, keys_out_len bytes of keys and the 20-byte rendezvous nonce. The reply length, or -1. */
MOX_MUST_CHECK int onion_skin_server_handshake(int type, const uint8_t *onion_skin,
                                               size_t onionskin_len,
                                               const server_onion_keys_t *keys, uint8_t *reply_out,
                                               uint8_t *keys_out, size_t keys_out_len,
                                               uint8_t *rend_nonce_out);
/* Completes the client's side from the reply: keys_out_len bytes of keys and the 20-byte
 * authenticator. 0, or -1 with *msg_out (when given) set to a static text for some failures.
 * type must be the state's tag. */
MOX_MUST_CHECK int onion_skin_client_handshake(int type,
                                               const onion_handshake_state_t *handshake_state,
                                               const uint8_t *reply, size_t reply_len,
                                               uint8_t *keys_out, size_t keys_out_len,
                                               uint8_t *rend_authenticator_out,
                                               const char **msg_out);

/* Frees a client's handshake state by its type and clears it; an unknown type is logged as a
 * bug. */
void onion_handshake_state_release(onion_handshake_state_t *state);

/* The queue of requests waiting for a worker. */
#include "or/circuit/onion_queue.h"

#endif
