/* The relay's onion keys: the current and previous RSA keys of the TAP handshake and curve25519
 * key pairs of the nmox handshake, their files in keys/ and their weekly rotation. The worker
 * threads never read them directly: they take copies, the TAP keys under the onion-key lock. Only
 * the main thread changes them. */
#ifndef MOX_OR_IDENTITY_ONION_KEYS_H
#define MOX_OR_IDENTITY_ONION_KEYS_H

#include <ctime>

#include "common/crypto/crypto_curve25519.h"
#include "common/util.h"
#include "or/or.h"

struct crypto_pk_t;
struct di_digest256_map_t;

/* Loads the onion keys of both generations from keys/ (making the current ones when missing)
 * and notes when they were made: from the state file on a normal run, else now. A TAP key equal
 * to the one held is kept without marking the descriptor dirty. 0, or -1 (logged). Main
 * thread. */
MOX_MUST_CHECK int onion_keys_load(const or_options_t *options, time_t now);
/* Makes in-memory onion keys when there are none, without touching any file (for processes and
 * tests that answer handshakes without relay keys on disk). 0, or -1 (logged). */
MOX_MUST_CHECK int init_onion_keys(void);
/* Makes new onion keys and keeps the current ones as the previous generation. The new keys are
 * written under temporary names and take their place only when every step succeeded; otherwise
 * the keys in memory and on disk stay as they were (warned). Uses approx_time(). Main thread. */
void rotate_onion_key(void);
/* The current TAP key. Borrowed; valid until the next rotation. Must exist. */
crypto_pk_t *get_onion_key(void);
/* When the current onion keys were made (0 before any). */
time_t get_onion_key_set_at(void);
/* Copies of the current TAP key into *key_out and of the previous one into *last_out (null when
 * there is none); caller frees both with crypto_pk_free. Both null when no key exists. Any
 * thread. */
void dup_onion_keys(crypto_pk_t **key_out, crypto_pk_t **last_out);
/* A map from curve25519 public key to a copy of its key pair, for the current nmox key and the
 * previous one when it is not all zero; null when no key exists. Caller frees with
 * nmox_key_map_free. */
di_digest256_map_t *construct_nmox_key_map(void);
/* Wipes and frees every key pair of the map, and the map; null is a no-op. */
void nmox_key_map_free(di_digest256_map_t *map);
/* Copies the current nmox public key into *key_out: 0, or -1 (key zeroed) when there is none. */
MOX_MUST_CHECK int get_current_nmox_onion_public_key(curve25519_public_key_t *key_out);
/* Forgets and wipes every onion key. */
void onion_keys_free_all(void);

#endif
