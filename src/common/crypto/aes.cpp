/* AES-128-CTR over the library's EVP cipher contexts. */
#define AES_PRIVATE
#include "common/crypto/aes.h"

#include <climits>
#include <cstring>

#include <openssl/evp.h>

#include "common/crypto/crypto.h"
#include "common/log.h"

namespace
{

/* Fetched once: an implicit fetch per new stream costs a lock and a table look-up, and a
 * stream is made per circuit hop. Never freed; the library releases its providers at exit. */
const EVP_CIPHER *aes_128_ctr(void)
{
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    return cipher;
}

/* The largest piece handed to the library at once: its lengths are ints. */
constexpr size_t AES_MAX_CHUNK = (size_t)INT_MAX - 15;

} // namespace

aes_cnt_cipher_t *aes_new_cipher(const char *key, const char *iv)
{
    mox_assert(key);
    mox_assert(iv);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER *cipher = aes_128_ctr();
    if (!ctx || !cipher ||
        EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char *>(key),
                           reinterpret_cast<const unsigned char *>(iv)) != 1) {
        crypto_log_errors(LOG_ERR, "setting up AES-128-CTR");
        mox_assert_unreached();
    }
    return ctx;
}

void aes_crypt_inplace(aes_cnt_cipher_t *cipher, char *data, size_t len)
{
    mox_assert(cipher);
    mox_assert(data);
    mox_assert(len < INT_MAX);
    int outl = 0;
    auto *p = reinterpret_cast<unsigned char *>(data);
    /* Counter mode cannot fail once set up; a failure here means a broken library. */
    if (EVP_EncryptUpdate(cipher, p, &outl, p, (int)len) != 1) {
        crypto_log_errors(LOG_ERR, "encrypting with AES-128-CTR");
        mox_assert_unreached();
    }
}

void aes_cipher_free_(aes_cnt_cipher_t *cipher)
{
    /* Resetting the context cleanses the key schedule and the counter state. */
    EVP_CIPHER_CTX_free(cipher);
}

int evaluate_evp_for_aes(int force_val)
{
    (void)force_val;
    log_info(LD_CRYPTO, "This version of OpenSSL has a known-good EVP counter-mode "
                        "implementation. Using it.");
    return 0;
}

int evaluate_ctr_for_aes(void)
{
    return 0;
}

crypto_cipher_t *crypto_cipher_new_with_iv(const char *key, const char *iv)
{
    auto *env = static_cast<crypto_cipher_t *>(mox_malloc_zero(sizeof(crypto_cipher_t)));
    if (key)
        memcpy(env->key, key, CIPHER_KEY_LEN);
    else
        crypto_rand(env->key, CIPHER_KEY_LEN);
    if (iv)
        memcpy(env->iv, iv, CIPHER_IV_LEN);
    else
        crypto_rand(env->iv, CIPHER_IV_LEN);
    env->cipher = aes_new_cipher(env->key, env->iv);
    return env;
}

crypto_cipher_t *crypto_cipher_new(const char *key)
{
    static const char zero_iv[CIPHER_IV_LEN] = {0};
    return crypto_cipher_new_with_iv(key, zero_iv);
}

const char *crypto_cipher_get_key(crypto_cipher_t *env)
{
    mox_assert(env);
    return env->key;
}

void crypto_cipher_crypt_inplace(crypto_cipher_t *env, char *buf, size_t len)
{
    mox_assert(env);
    mox_assert(buf);
    mox_assert(len < SIZE_T_CEILING);
    /* The key stream continues across pieces, so any split gives the same bytes. */
    while (len > AES_MAX_CHUNK) {
        aes_crypt_inplace(env->cipher, buf, AES_MAX_CHUNK);
        buf += AES_MAX_CHUNK;
        len -= AES_MAX_CHUNK;
    }
    aes_crypt_inplace(env->cipher, buf, len);
}

int crypto_cipher_encrypt(crypto_cipher_t *env, char *to, const char *from, size_t fromlen)
{
    mox_assert(env);
    mox_assert(to);
    mox_assert(from);
    mox_assert(fromlen);
    mox_assert(fromlen < SIZE_T_CEILING);
    if (to != from)
        memmove(to, from, fromlen);
    crypto_cipher_crypt_inplace(env, to, fromlen);
    return 0;
}

int crypto_cipher_decrypt(crypto_cipher_t *env, char *to, const char *from, size_t fromlen)
{
    mox_assert(env);
    mox_assert(to);
    mox_assert(from);
    mox_assert(fromlen < SIZE_T_CEILING);
    if (fromlen == 0)
        return 0;
    if (to != from)
        memmove(to, from, fromlen);
    crypto_cipher_crypt_inplace(env, to, fromlen);
    return 0;
}

ssize_t crypto_cipher_encrypt_with_iv(const char *key, char *to, size_t tolen, const char *from,
                                      size_t fromlen)
{
    mox_assert(key);
    mox_assert(to);
    mox_assert(from);
    mox_assert(fromlen < INT_MAX);
    mox_assert(tolen < INT_MAX);
    if (fromlen < 1)
        return -1;
    if (tolen < fromlen + CIPHER_IV_LEN)
        return -1;

    crypto_cipher_t *cipher = crypto_cipher_new_with_iv(key, nullptr);
    /* The input may start where the IV goes; move it out of the way first. */
    memmove(to + CIPHER_IV_LEN, from, fromlen);
    memcpy(to, cipher->iv, CIPHER_IV_LEN);
    crypto_cipher_crypt_inplace(cipher, to + CIPHER_IV_LEN, fromlen);
    crypto_cipher_free(cipher);
    return (ssize_t)(fromlen + CIPHER_IV_LEN);
}

ssize_t crypto_cipher_decrypt_with_iv(const char *key, char *to, size_t tolen, const char *from,
                                      size_t fromlen)
{
    mox_assert(key);
    mox_assert(to);
    mox_assert(from);
    mox_assert(fromlen < INT_MAX);
    mox_assert(tolen < INT_MAX);
    if (fromlen <= CIPHER_IV_LEN)
        return -1;
    if (tolen < fromlen - CIPHER_IV_LEN)
        return -1;

    crypto_cipher_t *cipher = crypto_cipher_new_with_iv(key, from);
    memmove(to, from + CIPHER_IV_LEN, fromlen - CIPHER_IV_LEN);
    crypto_cipher_crypt_inplace(cipher, to, fromlen - CIPHER_IV_LEN);
    crypto_cipher_free(cipher);
    return (ssize_t)(fromlen - CIPHER_IV_LEN);
}

void crypto_cipher_free_(crypto_cipher_t *env)
{
    if (!env)
        return;
    aes_cipher_free(env->cipher);
    memwipe(env, 0, sizeof(*env));
    mox_free_(env);
}
