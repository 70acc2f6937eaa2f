/*
 * Seals a byte string under a passphrase and opens it again. Sealing makes a new key-derivation
 * specifier and a random IV, encrypts the padded contents, encodes the box and fills in an HMAC
 * over the encoding. Opening parses the box, derives the same keys from the specifier it carries,
 * checks the HMAC and only then decrypts. Both directions split the derived bytes alike, cipher
 * key first and MAC key after it, and wipe their key buffer before returning.
 */
#include "common/crypto/crypto_pwbox.h"

#include <cstring>
#include <memory>

#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_s2k.h"
#include "common/di_ops.h"
#include "common/util.h"
#include "ext/codec_rt.h"
#include "wirepak/pwbox.h"

/* The encrypted portion is padded to a multiple of this, so that a box hides the exact length of
 * what it holds. */
#define PWBOX_DATA_BLOCK 128
/* A 4-byte length before the secret. */
#define PWBOX_LENGTH_FIELD 4
/* AES-128 key, then HMAC-SHA256 key. */
#define PWBOX_CIPHER_KEY_LEN CIPHER_KEY_LEN
#define PWBOX_MAC_KEY_LEN DIGEST256_LEN
#define PWBOX_KEYS_LEN (PWBOX_CIPHER_KEY_LEN + PWBOX_MAC_KEY_LEN)

using pwbox_ptr = std::unique_ptr<pwbox_encoded_t, c_deleter<pwbox_encoded_free>>;

int crypto_pwbox(uint8_t **out, size_t *outlen_out, const uint8_t *input, size_t input_len,
                 const char *secret, size_t secret_len, unsigned s2k_flags)
{
    mox_assert(out);
    mox_assert(outlen_out);
    mox_assert(input || input_len == 0);
    *out = nullptr;
    *outlen_out = 0;
    /* The length must survive its 32-bit field and the padding arithmetic below. */
    if (input_len > PWBOX_MAX_INPUT_LEN)
        return -1;

    // The smart pointer frees the box on every return; result is a plain pointer and is released
    // at the end unless it has been handed to the caller.
    pwbox_ptr enc(pwbox_encoded_new());
    uint8_t keys[PWBOX_KEYS_LEN];
    uint8_t *result = nullptr;
    int rv = -1;

    // The specifier is written straight into the box, so the field is first made as large as a
    // specifier can be and then cut to the length really used.
    if (pwbox_encoded_setlen_skey_header(enc.get(), S2K_MAXLEN) < 0)
        goto done;
    {
        int spec_len = secret_to_key_make_specifier(pwbox_encoded_getarray_skey_header(enc.get()),
                                                    S2K_MAXLEN, s2k_flags);
        if (spec_len < 0 || spec_len > S2K_MAXLEN)
            goto done;
        if (pwbox_encoded_setlen_skey_header(enc.get(), (size_t)spec_len) < 0)
            goto done;
        // The box carries the specifier's length in a field of its own, which has to agree with
        // the array just resized.
        pwbox_encoded_set_header_len(enc.get(), (uint8_t)spec_len);
    }
    // Counter mode must not use the same key and IV for two plaintexts, so each box draws its own
    // IV.
    crypto_rand(pwbox_encoded_getarray_iv(enc.get()), PWBOX_ENCODED_IV_LEN);

    /* The keys come before the secret is copied in, so that a failed derivation never leaves the
     * plaintext in a box that is freed without wiping. */
    if (secret_to_key_derivekey(keys, sizeof(keys), pwbox_encoded_getarray_skey_header(enc.get()),
                                pwbox_encoded_getlen_skey_header(enc.get()), secret,
                                secret_len) < 0)
        goto done;
    {
        // Rounds length field plus secret up to whole blocks: 124 bytes give 255 / 128 * 128 =
        // 128, while 125 give 256. An empty secret still fills one block. The braces are needed
        // because C++ forbids the earlier goto to jump past initialised variables that are still
        // in scope at the label.
        const size_t n = (input_len + PWBOX_LENGTH_FIELD + PWBOX_DATA_BLOCK - 1) /
                         PWBOX_DATA_BLOCK * PWBOX_DATA_BLOCK;
        if (pwbox_encoded_setlen_data(enc.get(), n) < 0)
            goto done;
        uint8_t *data = pwbox_encoded_getarray_data(enc.get());
        wirepak_put_u32(data, (uint32_t)input_len);
        if (input_len)
            memcpy(data + PWBOX_LENGTH_FIELD, input, input_len);
        crypto_cipher_t *cipher = crypto_cipher_new_with_iv(
            reinterpret_cast<const char *>(keys),
            reinterpret_cast<const char *>(pwbox_encoded_getconstarray_iv(enc.get())));
        // All n bytes are encrypted, length and padding included, so the box holds no plaintext
        // from here on.
        crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(data), n);
        crypto_cipher_free(cipher);
    }
    {
        const ssize_t enclen = pwbox_encoded_encoded_len(enc.get());
        mox_assert(enclen > PWBOX_ENCODED_HMAC_LEN);
        result = static_cast<uint8_t *>(mox_malloc_zero((size_t)enclen));
        // The HMAC is the last field of the encoding. Its place is written here along with the
        // rest and then overwritten below.
        const ssize_t written = pwbox_encoded_encode(result, (size_t)enclen, enc.get());
        mox_assert(written == enclen);
        // The HMAC covers everything before itself: specifier, IV and ciphertext.
        const size_t maclen = (size_t)enclen - PWBOX_ENCODED_HMAC_LEN;
        crypto_hmac_sha256(reinterpret_cast<char *>(result + maclen),
                           reinterpret_cast<const char *>(keys + PWBOX_CIPHER_KEY_LEN),
                           PWBOX_MAC_KEY_LEN, reinterpret_cast<const char *>(result), maclen);
        *out = result;
        *outlen_out = (size_t)enclen;
        // The caller owns the buffer now; without this the cleanup below would free it.
        result = nullptr;
        rv = 0;
    }
done:
    memwipe(keys, 0, sizeof(keys));
    mox_free(result);
    return rv;
}

int crypto_unpwbox(uint8_t **out, size_t *outlen_out, const uint8_t *inp, size_t input_len,
                   const char *secret, size_t secret_len)
{
    mox_assert(out);
    mox_assert(outlen_out);
    mox_assert(inp || input_len == 0);
    *out = nullptr;
    *outlen_out = 0;

    pwbox_encoded_t *parsed = nullptr;
    const ssize_t got = pwbox_encoded_parse(&parsed, inp, input_len);
    // Takes ownership before the result is looked at, so that a box parsed with bytes left over is
    // freed on the early return too.
    pwbox_ptr enc(parsed);
    // The parser must have used up the whole input: trailing bytes make the box corrupted.
    if (got < 0 || (size_t)got != input_len)
        return PWBOX_OPEN_CORRUPTED;

    uint8_t keys[PWBOX_KEYS_LEN];
    uint8_t mac[DIGEST256_LEN];
    crypto_cipher_t *cipher = nullptr;
    // The default for each jump to done below; only a mismatched HMAC and success change it.
    int rv = PWBOX_OPEN_CORRUPTED;

    // This has to run before anything is authenticated, since the MAC key itself comes out of the
    // derivation.
    if (secret_to_key_derivekey(
            keys, sizeof(keys), pwbox_encoded_getconstarray_skey_header(enc.get()),
            pwbox_encoded_getlen_skey_header(enc.get()), secret, secret_len) < 0)
        goto done;
    {
        /* parse consumed everything, so the HMAC covers all but the final 32 input bytes. */
        mox_assert(input_len >= PWBOX_ENCODED_HMAC_LEN);
        // Computed over the bytes as received, not over a new encoding of the parsed box.
        crypto_hmac_sha256(reinterpret_cast<char *>(mac),
                           reinterpret_cast<const char *>(keys + PWBOX_CIPHER_KEY_LEN),
                           PWBOX_MAC_KEY_LEN, reinterpret_cast<const char *>(inp),
                           input_len - PWBOX_ENCODED_HMAC_LEN);
        if (!mox_memeq(mac, pwbox_encoded_getconstarray_hmac(enc.get()), sizeof(mac))) {
            rv = PWBOX_OPEN_BAD_SECRET;
            goto done;
        }
    }
    {
        /* Only now, with the HMAC matched, is the length inside worth reading, and it is still
         * held against the size of the portion that carries it. */
        const size_t n = pwbox_encoded_getlen_data(enc.get());
        // Keeps the four-byte copy inside the data and the later n - PWBOX_LENGTH_FIELD from
        // wrapping.
        if (n < PWBOX_LENGTH_FIELD)
            goto done;
        const uint8_t *data = pwbox_encoded_getconstarray_data(enc.get());
        cipher = crypto_cipher_new_with_iv(
            reinterpret_cast<const char *>(keys),
            reinterpret_cast<const char *>(pwbox_encoded_getconstarray_iv(enc.get())));
        uint8_t lenbuf[PWBOX_LENGTH_FIELD];
        memcpy(lenbuf, data, sizeof(lenbuf));
        // Decrypting the length moves the cipher's key stream on by four bytes, so the same cipher
        // object must go on to the secret that follows; a new one would start again at byte 0.
        crypto_cipher_crypt_inplace(cipher, reinterpret_cast<char *>(lenbuf), sizeof(lenbuf));
        const uint32_t secret_out_len = wirepak_get_u32(lenbuf);
        // A portion of 128 bytes can hold a secret of at most 124. The padding after the secret is
        // never decrypted.
        if (secret_out_len > n - PWBOX_LENGTH_FIELD)
            goto done;
        auto *result = static_cast<uint8_t *>(mox_malloc_zero(secret_out_len));
        if (secret_out_len)
            crypto_cipher_decrypt(cipher, reinterpret_cast<char *>(result),
                                  reinterpret_cast<const char *>(data + PWBOX_LENGTH_FIELD),
                                  secret_out_len);
        *out = result;
        *outlen_out = secret_out_len;
        rv = PWBOX_OPEN_OK;
    }
done:
    crypto_cipher_free(cipher);
    memwipe(keys, 0, sizeof(keys));
    memwipe(mac, 0, sizeof(mac));
    return rv;
}
