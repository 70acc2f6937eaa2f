/* The TAP circuit handshake: a Diffie-Hellman value in the 1024-bit circuit group, encrypted to
 * the relay's RSA onion key. */
#ifndef MOX_OR_CIRCUIT_ONION_TAP_H
#define MOX_OR_CIRCUIT_ONION_TAP_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

struct crypto_dh_t;
struct crypto_pk_t;

/* The most key bytes one handshake can give besides its check value. */
#define TAP_MAX_KEY_OUT (5119 - 20)

/* Writes the 186-byte request to the 1024-bit dest_router_key into onion_skin_out and the client's
 * key pair into *handshake_state_out (caller frees with crypto_dh_free). 0, or -1 with
 * *handshake_state_out null. */
MOX_MUST_CHECK int onion_skin_TAP_create(crypto_pk_t *dest_router_key,
                                         crypto_dh_t **handshake_state_out,
                                         uint8_t *onion_skin_out);

/* The relay's side: decrypts the 186-byte request with private_key, or else with
 * prev_private_key (may be null), writes the 148-byte reply and key_out_len bytes of key_out.
 * 0, or -1 (logged). Any thread; the arguments are all it reads. */
MOX_MUST_CHECK int onion_skin_TAP_server_handshake(const uint8_t *onion_skin,
                                                   crypto_pk_t *private_key,
                                                   crypto_pk_t *prev_private_key,
                                                   uint8_t *handshake_reply_out, uint8_t *key_out,
                                                   size_t key_out_len);

/* The client's side: checks the 148-byte reply against handshake_state and writes key_out_len
 * bytes of key_out. 0, or -1 with *msg_out set to a static text. */
MOX_MUST_CHECK int onion_skin_TAP_client_handshake(crypto_dh_t *handshake_state,
                                                   const uint8_t *handshake_reply, uint8_t *key_out,
                                                   size_t key_out_len, const char **msg_out);

#endif
