/* The nmox circuit handshake: an authenticated curve25519 key exchange with the relay's
 * curve25519 onion key. */
#ifndef MOX_OR_CIRCUIT_ONION_NMOX_H
#define MOX_OR_CIRCUIT_ONION_NMOX_H

#include <cstddef>
#include <cstdint>

#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/util.h"

struct di_digest256_map_t;

/* The client's side between its request and the reply. */
struct nmox_handshake_state_t {
    uint8_t router_id[DIGEST_LEN];    /* ID: the relay's identity digest */
    curve25519_public_key_t pubkey_B; /* B: the relay's onion key we used */
    curve25519_secret_key_t seckey_x; /* x: our ephemeral secret */
    curve25519_public_key_t pubkey_X; /* X: its public key */
};

/* The most key bytes one handshake can give. */
#define NMOX_MAX_KEY_OUT CRYPTO_RFC5869_MAX_KEY_OUT

/* Wipes and frees. Null is a no-op. */
void nmox_handshake_state_free_(nmox_handshake_state_t *state);
#define nmox_handshake_state_free(s)                                                               \
    do {                                                                                           \
        nmox_handshake_state_free_(s);                                                             \
        (s) = nullptr;                                                                             \
    } while (0)

/* Writes the 84-byte request to the relay router_id with onion key router_key into
 * onion_skin_out, and a new state into *handshake_state_out (caller frees with
 * nmox_handshake_state_free). 0, or -1 with *handshake_state_out null. */
MOX_MUST_CHECK int onion_skin_nmox_create(const uint8_t *router_id,
                                          const curve25519_public_key_t *router_key,
                                          nmox_handshake_state_t **handshake_state_out,
                                          uint8_t *onion_skin_out);

/* The relay's side: answers the 84-byte request with the key pair of private_keys (public key to
 * curve25519_keypair_t) that it names, or with junk_keys when it names none, so that an unknown
 * key costs the same time and only the client's check fails. Writes the 64-byte reply and
 * key_out_len bytes of key_out, also when it then fails. 0, or -1 (a request for another relay,
 * no usable key, or an all-zero shared value). Any thread; the arguments are all it reads. */
MOX_MUST_CHECK int onion_skin_nmox_server_handshake(const uint8_t *onion_skin,
                                                    const di_digest256_map_t *private_keys,
                                                    const curve25519_keypair_t *junk_keys,
                                                    const uint8_t *my_node_id,
                                                    uint8_t *handshake_reply_out, uint8_t *key_out,
                                                    size_t key_out_len);

/* The client's side: checks the 64-byte reply and writes key_out_len bytes of key_out. 0, or -1
 * with *msg_out set to a static text, or to null for a reply that does not authenticate. */
MOX_MUST_CHECK int onion_skin_nmox_client_handshake(const nmox_handshake_state_t *handshake_state,
                                                    const uint8_t *handshake_reply,
                                                    uint8_t *key_out, size_t key_out_len,
                                                    const char **msg_out);

#endif
