/* Hashes: one-shot and running SHA-1, SHA-256, SHA-512, SHA3-256 and SHA3-512, digests of string
 * lists, HMAC-SHA256, the SHAKE256 extendable output, and the two key expansions of the circuit
 * handshakes. Objects belong to one thread at a time. Misuse (null pointers, a wrong algorithm, an
 * output longer than the algorithm gives, lengths over the stated limits) is fatal. */
#ifndef MOX_COMMON_CRYPTO_CRYPTO_DIGEST_H
#define MOX_COMMON_CRYPTO_CRYPTO_DIGEST_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

struct smartlist_t;

/* Output lengths in bytes. */
#define DIGEST_LEN 20
#define DIGEST256_LEN 32
#define DIGEST512_LEN 64
/* A SHA-1 or SHA-256 digest as hex text, without the terminator. */
#define HEX_DIGEST_LEN 40
#define HEX_DIGEST256_LEN 64

/* The largest output of the SHA-1 counter expansion. */
#define CRYPTO_TAP_MAX_KEY_OUT (DIGEST_LEN * 256)
/* The limits of the HKDF-SHA256 expansion. */
#define CRYPTO_RFC5869_MAX_INFO 128
#define CRYPTO_RFC5869_MAX_KEY_OUT (DIGEST256_LEN * 255)

enum digest_algorithm_t {
    DIGEST_SHA1 = 0,
    DIGEST_SHA256 = 1,
    DIGEST_SHA512 = 2,
    DIGEST_SHA3_256 = 3,
    DIGEST_SHA3_512 = 4,
};
#define N_DIGEST_ALGORITHMS (DIGEST_SHA3_512 + 1)
#define N_COMMON_DIGEST_ALGORITHMS (DIGEST_SHA256 + 1)

/* The SHA-1 (first 20 bytes, then 12 zero bytes) and SHA-256 digests of one object. */
struct common_digests_t {
    char d[N_COMMON_DIGEST_ALGORITHMS][DIGEST256_LEN];
};

/* A running digest; its size follows its algorithm. */
struct crypto_digest_t;
/* A SHAKE256 extendable-output object. */
struct crypto_xof_t;

/* One-shot digests: 0 on success, -1 when the library fails. */
/* SHA-1 into 20 bytes. */
MOX_MUST_CHECK int crypto_digest(char *digest, const char *m, size_t len);
/* DIGEST_SHA256 or DIGEST_SHA3_256 into 32 bytes. */
MOX_MUST_CHECK int crypto_digest256(char *digest, const char *m, size_t len,
                                    digest_algorithm_t algorithm);
/* DIGEST_SHA512 or DIGEST_SHA3_512 into 64 bytes. */
MOX_MUST_CHECK int crypto_digest512(char *digest, const char *m, size_t len,
                                    digest_algorithm_t algorithm);
/* Zeroes ds_out, then fills its SHA-1 and SHA-256 slots. */
MOX_MUST_CHECK int crypto_common_digests(common_digests_t *ds_out, const char *m, size_t len);

/* "sha1", "sha256", "sha512", "sha3-256", "sha3-512", or "??unknown_digest??". Static text. */
const char *crypto_digest_algorithm_get_name(digest_algorithm_t alg);
/* The algorithm whose name is exactly name (case matters), or -1. */
int crypto_digest_algorithm_parse_name(const char *name);
/* 20, 32, 64, 32 or 64; any other value is fatal. */
size_t crypto_digest_algorithm_get_length(digest_algorithm_t alg);

/* Running digests; each caller frees with crypto_digest_free. */
crypto_digest_t *crypto_digest_new(void);
/* DIGEST_SHA256 or DIGEST_SHA3_256. */
crypto_digest_t *crypto_digest256_new(digest_algorithm_t algorithm);
/* DIGEST_SHA512 or DIGEST_SHA3_512. */
crypto_digest_t *crypto_digest512_new(digest_algorithm_t algorithm);
/* Wipes and frees. Null is a no-op. */
void crypto_digest_free_(crypto_digest_t *digest);
#define crypto_digest_free(d)                                                                      \
    do {                                                                                           \
        crypto_digest_free_(d);                                                                    \
        (d) = nullptr;                                                                             \
    } while (0)
void crypto_digest_add_bytes(crypto_digest_t *digest, const char *data, size_t len);
/* The first out_len bytes of the digest of everything added so far. The object goes on: more
 * bytes may be added and the digest read again. */
void crypto_digest_get_digest(crypto_digest_t *digest, char *out, size_t out_len);
/* A new object in the same state. Caller frees. */
crypto_digest_t *crypto_digest_dup(const crypto_digest_t *digest);
/* Puts into in the state of from; both must have the same algorithm. */
void crypto_digest_assign(crypto_digest_t *into, const crypto_digest_t *from);

/* A saved state of a running SHA-1 or SHA-256 digest, held by value: a check that may have to
 * undo what it added (a relay cell's digest) then costs no allocation. */
#define CRYPTO_DIGEST_CHECKPOINT_BYTES 128
struct crypto_digest_checkpoint_t {
    alignas(8) uint8_t mem[CRYPTO_DIGEST_CHECKPOINT_BYTES];
};
/* Saves the state of digest (SHA-1 or SHA-256; others are fatal) into checkpoint. */
void crypto_digest_checkpoint(crypto_digest_checkpoint_t *checkpoint,
                              const crypto_digest_t *digest);
/* Puts digest back into the state saved from it. */
void crypto_digest_restore(crypto_digest_t *digest, const crypto_digest_checkpoint_t *checkpoint);

/* The first len_out bytes of the digest of prepend (may be null), every string of lst in order
 * and append (may be null). An unknown algorithm fills digest_out with 0xFF after a BUG warning. */
void crypto_digest_smartlist(char *digest_out, size_t len_out, const smartlist_t *lst,
                             const char *append, digest_algorithm_t alg);
void crypto_digest_smartlist_prefix(char *digest_out, size_t len_out, const char *prepend,
                                    const smartlist_t *lst, const char *append,
                                    digest_algorithm_t alg);

/* HMAC-SHA256 into 32 bytes of hmac_out. Both lengths below INT_MAX. */
void crypto_hmac_sha256(char *hmac_out, const char *key, size_t key_len, const char *msg,
                        size_t msg_len);

/* SHA1(key_in | 0) | SHA1(key_in | 1) | ... cut to key_out_len (at most CRYPTO_TAP_MAX_KEY_OUT).
 * 0, or -1 when a digest fails. */
MOX_MUST_CHECK int crypto_expand_key_material_TAP(const uint8_t *key_in, size_t key_in_len,
                                                  uint8_t *key_out, size_t key_out_len);
/* HKDF-SHA256 (RFC 5869) into key_out_len (at most CRYPTO_RFC5869_MAX_KEY_OUT) bytes, with
 * info_in_len at most CRYPTO_RFC5869_MAX_INFO. Always 0; a library failure is fatal. */
int crypto_expand_key_material_rfc5869_sha256(const uint8_t *key_in, size_t key_in_len,
                                              const uint8_t *salt_in, size_t salt_in_len,
                                              const uint8_t *info_in, size_t info_in_len,
                                              uint8_t *key_out, size_t key_out_len);

/* HMAC-SHA256 under a key fixed once: the states after the padded key are kept, so each use costs
 * only the message's blocks and two finals. Read-only after creation, so threads may share one. */
struct crypto_hmac_sha256_key_t;
/* Caller frees with crypto_hmac_sha256_key_free. key may be null when key_len is 0. */
crypto_hmac_sha256_key_t *crypto_hmac_sha256_key_new(const uint8_t *key, size_t key_len);
/* Wipes the states; null is a no-op. */
void crypto_hmac_sha256_key_free_(crypto_hmac_sha256_key_t *key);
#define crypto_hmac_sha256_key_free(k)                                                             \
    do {                                                                                           \
        crypto_hmac_sha256_key_free_(k);                                                           \
        (k) = nullptr;                                                                             \
    } while (0)
/* The same 32 bytes as crypto_hmac_sha256 with the key that made key. */
void crypto_hmac_sha256_with_key(uint8_t *hmac_out, const crypto_hmac_sha256_key_t *key,
                                 const uint8_t *msg, size_t msg_len);
/* crypto_expand_key_material_rfc5869_sha256 with the salt given as its HMAC key; the same bytes
 * under the same limits. The extracted key's states serve every expansion block. Always 0. */
int crypto_expand_key_material_rfc5869_sha256_with_salt(const crypto_hmac_sha256_key_t *salt,
                                                        const uint8_t *key_in, size_t key_in_len,
                                                        const uint8_t *info_in, size_t info_in_len,
                                                        uint8_t *key_out, size_t key_out_len);

/* SHAKE256. Caller frees with crypto_xof_free. */
crypto_xof_t *crypto_xof_new(void);
/* Adding after the first squeeze is fatal. */
void crypto_xof_add_bytes(crypto_xof_t *xof, const uint8_t *data, size_t len);
/* The next len bytes of the output stream; successive calls continue it. */
void crypto_xof_squeeze_bytes(crypto_xof_t *xof, uint8_t *out, size_t len);
/* Wipes and frees. Null is a no-op. */
void crypto_xof_free_(crypto_xof_t *xof);
#define crypto_xof_free(x)                                                                         \
    do {                                                                                           \
        crypto_xof_free_(x);                                                                       \
        (x) = nullptr;                                                                             \
    } while (0)

#ifdef CRYPTO_DIGEST_PRIVATE
/* The bytes a running digest of alg occupies; copies and wipes cover exactly this. */
size_t crypto_digest_alloc_bytes(digest_algorithm_t alg);
digest_algorithm_t crypto_digest_get_algorithm(const crypto_digest_t *digest);
#endif

#endif
