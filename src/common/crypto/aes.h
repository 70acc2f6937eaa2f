/* AES-128 in counter mode as a stream cipher: a thin layer over the library's cipher context, and
 * crypto_cipher_t, a key stream that continues from call to call (also inside a 16-byte block).
 * The counter block is one 128-bit big-endian integer, incremented after every 16 bytes. An object
 * is used by one thread at a time. */
#ifndef MOX_COMMON_CRYPTO_AES_H
#define MOX_COMMON_CRYPTO_AES_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/util.h"

#define CIPHER_KEY_LEN 16
#define CIPHER_IV_LEN 16

/* The library's cipher context, set up for AES-128-CTR encryption. */
typedef struct evp_cipher_ctx_st aes_cnt_cipher_t;

/* A context for key (16 bytes) and the initial counter block iv (16 bytes). Caller frees with
 * aes_cipher_free. */
aes_cnt_cipher_t *aes_new_cipher(const char *key, const char *iv);
/* XORs the next len (below INT_MAX) key-stream bytes into data. */
void aes_crypt_inplace(aes_cnt_cipher_t *cipher, char *data, size_t len);
/* Null is a no-op. */
void aes_cipher_free_(aes_cnt_cipher_t *cipher);
#define aes_cipher_free(c)                                                                         \
    do {                                                                                           \
        aes_cipher_free_(c);                                                                       \
        (c) = nullptr;                                                                             \
    } while (0)

/* Both log which implementation serves and return 0; crypto_global_init calls them once. */
int evaluate_evp_for_aes(int force_val);
int evaluate_ctr_for_aes(void);

struct crypto_cipher_t;

/* A stream with key (16 bytes) and an all-zero counter block. Caller frees. */
crypto_cipher_t *crypto_cipher_new(const char *key);
/* A stream with key and iv; a null key or iv is replaced by 16 random bytes. Caller frees. */
crypto_cipher_t *crypto_cipher_new_with_iv(const char *key, const char *iv);
/* The 16 key bytes. Borrowed; valid until the cipher is freed. */
const char *crypto_cipher_get_key(crypto_cipher_t *env);
/* to = from XOR the next fromlen key-stream bytes; fromlen must be at least 1. Always 0. */
int crypto_cipher_encrypt(crypto_cipher_t *env, char *to, const char *from, size_t fromlen);
/* The same operation; fromlen may be 0. Always 0. */
int crypto_cipher_decrypt(crypto_cipher_t *env, char *to, const char *from, size_t fromlen);
/* The same, in place, without allocation or copy. */
void crypto_cipher_crypt_inplace(crypto_cipher_t *env, char *buf, size_t len);
/* A fresh random IV into the first 16 bytes of to, then the encrypted input. fromlen + 16, or -1
 * when fromlen is 0 or tolen < fromlen + 16. */
MOX_MUST_CHECK ssize_t crypto_cipher_encrypt_with_iv(const char *key, char *to, size_t tolen,
                                                     const char *from, size_t fromlen);
/* Takes the IV from the first 16 bytes of from and decrypts the rest. fromlen - 16, or -1 when
 * fromlen <= 16 or tolen < fromlen - 16. */
MOX_MUST_CHECK ssize_t crypto_cipher_decrypt_with_iv(const char *key, char *to, size_t tolen,
                                                     const char *from, size_t fromlen);
/* Releases the context, wipes key and IV and frees. Null is a no-op. */
void crypto_cipher_free_(crypto_cipher_t *env);
#define crypto_cipher_free(c)                                                                      \
    do {                                                                                           \
        crypto_cipher_free_(c);                                                                    \
        (c) = nullptr;                                                                             \
    } while (0)

#ifdef AES_PRIVATE
struct crypto_cipher_t {
    char key[CIPHER_KEY_LEN];
    char iv[CIPHER_IV_LEN];
    aes_cnt_cipher_t *cipher;
};
#endif

#endif
