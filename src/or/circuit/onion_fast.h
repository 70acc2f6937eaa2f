/* The CREATE_FAST handshake: random values exchanged in the clear over an already encrypted link,
 * for a circuit's first hop only. */
#ifndef MOX_OR_CIRCUIT_ONION_FAST_H
#define MOX_OR_CIRCUIT_ONION_FAST_H

#include <cstddef>
#include <cstdint>

#include "common/crypto/crypto_digest.h"
#include "common/util.h"

/* The client's side between its request and the reply: its random value X. */
struct fast_handshake_state_t {
    uint8_t state[DIGEST_LEN];
};

/* The most key bytes one handshake can give besides its check value. */
#define FAST_MAX_KEY_OUT (CRYPTO_TAP_MAX_KEY_OUT - DIGEST_LEN)

/* Wipes and frees. Null is a no-op. */
void fast_handshake_state_free_(fast_handshake_state_t *victim);
#define fast_handshake_state_free(s)                                                               \
    do {                                                                                           \
        fast_handshake_state_free_(s);                                                             \
        (s) = nullptr;                                                                             \
    } while (0)

/* Writes the 20-byte request and a new state into *handshake_state_out (caller frees with
 * fast_handshake_state_free). Always 0. */
int fast_onionskin_create(fast_handshake_state_t **handshake_state_out, uint8_t *handshake_out);

/* The relay's side: reads the 20-byte request key_in, writes the 40-byte reply and key_out_len
 * bytes of key_out. 0, or -1 (key_out_len above FAST_MAX_KEY_OUT, or a digest failure). */
MOX_MUST_CHECK int fast_server_handshake(const uint8_t *key_in, uint8_t *handshake_reply_out,
                                         uint8_t *key_out, size_t key_out_len);

/* The client's side: checks the 40-byte reply and writes key_out_len bytes of key_out. 0, or -1
 * with *msg_out set to a static text. */
MOX_MUST_CHECK int fast_client_handshake(const fast_handshake_state_t *handshake_state,
                                         const uint8_t *handshake_reply_out, uint8_t *key_out,
                                         size_t key_out_len, const char **msg_out);

#endif
