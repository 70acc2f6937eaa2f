/* The relay's onion keys: the current and previous RSA keys of the TAP handshake and curve25519
 * key pairs of the nmox handshake, guarded by the onion-key lock because the worker threads take
 * copies of them.
 * interim: these live here until the relay-key code loads, rotates and publishes them with the
 * rest of the relay's keys. Until then they are made on first use; the current nmox pair is read
 * from, or written to, "secret_onion_key_nmox" in keys/ of the data directory (when that folder
 * exists), the TAP key is kept in memory only, and there is no previous generation of either. */
#ifndef MOX_OR_RELAY_ONION_KEYS_H
#define MOX_OR_RELAY_ONION_KEYS_H

#include "common/crypto/crypto_curve25519.h"
#include "common/util.h"

struct crypto_pk_t;
struct di_digest256_map_t;

/* Makes (or loads) the onion keys if there are none yet. 0, or -1 (logged) when no key could be
 * made. Main thread. */
MOX_MUST_CHECK int init_onion_keys(void);
/* Copies of the current TAP key into *key_out and of the previous one into *last_out (null when
 * there is none); caller frees both with crypto_pk_free. Both null when no key exists. Any
 * thread. */
void dup_onion_keys(crypto_pk_t **key_out, crypto_pk_t **last_out);
/* A map from curve25519 public key to a copy of its key pair, for the current nmox key and the
 * previous one when it is not all zero; null when no key exists. Caller frees with
 * nmox_key_map_free. Any thread. */
di_digest256_map_t *construct_nmox_key_map(void);
/* Wipes and frees every key pair of the map, and the map; null is a no-op. */
void nmox_key_map_free(di_digest256_map_t *map);
/* Copies the current nmox public key into *key_out: 0, or -1 (key zeroed) when there is none. */
MOX_MUST_CHECK int get_current_nmox_onion_public_key(curve25519_public_key_t *key_out);
/* Forgets and wipes every onion key. */
void onion_keys_free_all(void);

#endif
