/*
 * Checks the AES counter-mode stream cipher against published vectors, against single blocks
 * computed directly by OpenSSL, and against itself when the same data is split, transformed in
 * place or carried behind a leading IV. A stream object keeps its position between calls, so a
 * test that wants the key stream from its start has to create a fresh object. The shared key,
 * counter, plain text and cipher text constants serve as the reference, and the block and
 * key-stream helpers supply expected values where no vector exists. The closing death test covers
 * calls that must end the process.
 */
#define AES_PRIVATE
#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/di_ops.h"
#include "common/util.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Turns pairs of hex digits into bytes, so "2b7e" gives the two bytes 0x2b and 0x7e. The result
// may contain zero bytes, which is why it is kept in a std::string with its own length.
std::string unhex(const std::string &h)
{
    std::string out;
    // The bound needs a full pair: an odd digit at the end is dropped, and an empty string gives
    // no bytes without the size underflowing.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}

/* SP 800-38A, F.5.1 CTR-AES128.Encrypt. */
const std::string kKey = unhex("2b7e151628aed2a6abf7158809cf4f3c");
// The last byte is ff, so the step to the second block already carries: the counter goes from
// ...fdfeff to ...fdff00.
const std::string kCounter = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
// Four blocks of 16 bytes, so offsets into this text cover positions inside a block as well as the
// three inner block boundaries.
const std::string kPlain = unhex("6bc1bee22e409f96e93d7e117393172a"
                                 "ae2d8a571e03ac9c9eb76fac45af8e51"
                                 "30c81c46a35ce411e5fbc1191a0a52ef"
                                 "f69f2445df4f9b17ad2b417be66c3710");
const std::string kCipher = unhex("874d6191b620e3261bef6864990db6ce"
                                  "9806f66b7970fdff8617187bb9fffdff"
                                  "5ae4df3edbd5d35e5b4f09020db03eab"
                                  "1e031dda2fbe03d1792170a0f3009cee");

/* One AES block straight from the library, as the reference for key-stream blocks. */
std::string aes_block(const std::string &key, const std::string &block)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    unsigned char out[32];
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char *>(key.data()), nullptr),
              1);
    // Exactly one full block goes in and comes out of the update call, so no padding is wanted and
    // no final call is made.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out, &len,
                                reinterpret_cast<const unsigned char *>(block.data()), 16),
              1);
    EVP_CIPHER_CTX_free(ctx);
    return std::string(reinterpret_cast<char *>(out), 16);
}

/* The first n key-stream bytes of a fresh stream. */
std::string keystream(crypto_cipher_t *c, size_t n)
{
    // Counter mode XORs the key stream into the input, so encrypting zero bytes yields the key
    // stream itself. This advances the stream by n, hence the need for an unused one.
    std::string zeros(n, '\0');
    std::string out(n, '\0');
    EXPECT_EQ(crypto_cipher_encrypt(c, out.data(), zeros.data(), n), 0);
    return out;
}

} // namespace

TEST(Aes, Sp800_38aCtrVectors)
{
    crypto_cipher_t *c = crypto_cipher_new_with_iv(kKey.data(), kCounter.data());
    std::string out(kPlain.size(), '\0');
    EXPECT_EQ(crypto_cipher_encrypt(c, out.data(), kPlain.data(), kPlain.size()), 0);
    EXPECT_EQ(out, kCipher);
    crypto_cipher_free(c);
    // Freeing takes the variable itself and leaves it null, so it can be assigned again below.
    EXPECT_EQ(c, nullptr);

    c = crypto_cipher_new_with_iv(kKey.data(), kCounter.data());
    // Decryption applies the same XOR as encryption, but needs a new object because the first one
    // had already moved 64 bytes on.
    EXPECT_EQ(crypto_cipher_decrypt(c, out.data(), kCipher.data(), kCipher.size()), 0);
    EXPECT_EQ(out, kPlain);
    crypto_cipher_free(c);
}

TEST(Aes, UpdatesSplitAtEveryOffset)
{
    /* The stream position lives in the context, also inside a block. */
    for (size_t a = 0; a <= kPlain.size(); ++a) {
        // Starting b at a makes the middle piece empty once for each a; a = 0 empties the first
        // piece too. With a = 7 and b = 12 the pieces are 7, 5 and 52 bytes long.
        for (size_t b = a; b <= kPlain.size(); b += 5) {
            crypto_cipher_t *c = crypto_cipher_new_with_iv(kKey.data(), kCounter.data());
            std::string buf = kPlain;
            crypto_cipher_crypt_inplace(c, buf.data(), a);
            crypto_cipher_crypt_inplace(c, buf.data() + a, b - a);
            // At b = 64 the length is zero but the pointer is still non-null, as the in-place call
            // demands even for empty input.
            crypto_cipher_crypt_inplace(c, buf.data() + b, buf.size() - b);
            ASSERT_EQ(buf, kCipher) << "split at " << a << " and " << b;
            crypto_cipher_free(c);
        }
    }
    /* 10 then 22 bytes, through the copying forms. */
    crypto_cipher_t *c = crypto_cipher_new_with_iv(kKey.data(), kCounter.data());
    std::string out(32, '\0');
    EXPECT_EQ(crypto_cipher_encrypt(c, out.data(), kPlain.data(), 10), 0);
    // Decrypt can continue where encrypt stopped, since both advance the same position; the 22
    // bytes start at offset 10 of the first block.
    EXPECT_EQ(crypto_cipher_decrypt(c, out.data() + 10, kPlain.data() + 10, 22), 0);
    EXPECT_EQ(out, kCipher.substr(0, 32));
    crypto_cipher_free(c);
}

TEST(Aes, CounterIsOne128BitBigEndianInteger)
{
    struct Case {
        std::string iv;
        std::string next;
    };
    // Each case pairs a starting counter with the value that must follow it after one increment.
    const Case cases[] = {
        {std::string(16, '\0'), unhex("00000000000000000000000000000001")},
        /* The carry runs past the low 64 bits ... */
        {unhex("0000000000000000ffffffffffffffff"), unhex("00000000000000010000000000000000")},
        /* ... and the whole block wraps to zero. */
        {std::string(16, '\xff'), std::string(16, '\0')},
    };
    for (const Case &cs : cases) {
        crypto_cipher_t *c = crypto_cipher_new_with_iv(kKey.data(), cs.iv.data());
        // 32 bytes are two key-stream blocks: the first is the encrypted IV itself, the second the
        // encrypted IV plus one.
        const std::string ks = keystream(c, 32);
        EXPECT_EQ(ks.substr(0, 16), aes_block(kKey, cs.iv));
        EXPECT_EQ(ks.substr(16, 16), aes_block(kKey, cs.next));
        crypto_cipher_free(c);
    }
    /* crypto_cipher_new starts from the all-zero block. */
    crypto_cipher_t *c = crypto_cipher_new(kKey.data());
    EXPECT_EQ(keystream(c, 16), aes_block(kKey, std::string(16, '\0')));
    EXPECT_EQ(memcmp(crypto_cipher_get_key(c), kKey.data(), CIPHER_KEY_LEN), 0);
    crypto_cipher_free(c);
}

TEST(Aes, LowLayerMatchesTheStream)
{
    aes_cnt_cipher_t *raw = aes_new_cipher(kKey.data(), kCounter.data());
    std::string buf = kPlain;
    // Seven bytes leave nine unused key-stream bytes of the first block, which the next call must
    // take up before it computes another block.
    aes_crypt_inplace(raw, buf.data(), 7);
    aes_crypt_inplace(raw, buf.data() + 7, buf.size() - 7);
    EXPECT_EQ(buf, kCipher);
    aes_cipher_free(raw);
    EXPECT_EQ(raw, nullptr);
    aes_cipher_free_(nullptr);
    EXPECT_EQ(evaluate_evp_for_aes(-1), 0);
    EXPECT_EQ(evaluate_ctr_for_aes(), 0);
}

// A null key or IV asks for a random one. No fixed vector can apply, so the drawn values are read
// back from the object and used to rebuild the stream.
TEST(Aes, RandomKeyAndIv)
{
    crypto_cipher_t *a = crypto_cipher_new_with_iv(nullptr, nullptr);
    crypto_cipher_t *b = crypto_cipher_new_with_iv(nullptr, nullptr);
    EXPECT_FALSE(safe_mem_is_zero(a->key, CIPHER_KEY_LEN));
    EXPECT_FALSE(safe_mem_is_zero(a->iv, CIPHER_IV_LEN));
    EXPECT_NE(memcmp(a->key, b->key, CIPHER_KEY_LEN), 0);
    EXPECT_NE(memcmp(a->iv, b->iv, CIPHER_IV_LEN), 0);
    /* The stream follows the drawn key and IV. */
    crypto_cipher_t *again = crypto_cipher_new_with_iv(a->key, a->iv);
    // 40 bytes span two whole blocks and half of a third, so the counter has to agree as well as
    // the first block.
    EXPECT_EQ(keystream(a, 40), keystream(again, 40));
    crypto_cipher_free(a);
    crypto_cipher_free(b);
    crypto_cipher_free(again);
    crypto_cipher_free_(nullptr);
}

TEST(Aes, WithIvForms)
{
    struct Case {
        size_t fromlen, tolen;
        ssize_t expected;
    };
    // The output is a 16-byte IV followed by the cipher text, so 48 bytes need room for 64 and 63
    // is refused. Empty input is refused whatever the room.
    const Case enc_cases[] = {
        {1, 16, -1}, {1, 17, 17}, {0, 64, -1}, {48, 63, -1}, {48, 64, 64}, {48, 100, 64},
    };
    const std::string msg(100, 'm');
    for (const Case &c : enc_cases) {
        // One spare byte behind the stated size serves as a marker that reveals writing past the
        // result.
        std::vector<char> to(c.tolen + 1, 'Z');
        EXPECT_EQ(
            crypto_cipher_encrypt_with_iv(kKey.data(), to.data(), c.tolen, msg.data(), c.fromlen),
            c.expected)
            << c.fromlen << " into " << c.tolen;
        if (c.expected < 0)
            continue;
        EXPECT_EQ(to[c.expected], 'Z') << "wrote past the result";
        /* Round trip, and the IV in front drives the stream. */
        std::vector<char> back(c.fromlen);
        EXPECT_EQ(crypto_cipher_decrypt_with_iv(kKey.data(), back.data(), back.size(), to.data(),
                                                (size_t)c.expected),
                  (ssize_t)c.fromlen);
        EXPECT_EQ(std::string(back.begin(), back.end()), msg.substr(0, c.fromlen));
        // Rebuilds the stream by hand from the first 16 output bytes, proving that they are the IV
        // in use.
        crypto_cipher_t *ref = crypto_cipher_new_with_iv(kKey.data(), to.data());
        std::string manual(c.fromlen, '\0');
        EXPECT_EQ(crypto_cipher_decrypt(ref, manual.data(), to.data() + CIPHER_IV_LEN, c.fromlen),
                  0);
        EXPECT_EQ(manual, msg.substr(0, c.fromlen));
        crypto_cipher_free(ref);
    }

    // Input must be longer than the 16-byte IV, and the output must hold the rest: 40 bytes leave
    // 24, so 23 is too little.
    const Case dec_cases[] = {
        {16, 100, -1}, {15, 100, -1}, {0, 100, -1}, {17, 0, -1},
        {17, 1, 1},    {40, 23, -1},  {40, 24, 24},
    };
    const std::string blob(64, 'b');
    for (const Case &c : dec_cases) {
        std::vector<char> to(c.tolen + 1);
        EXPECT_EQ(
            crypto_cipher_decrypt_with_iv(kKey.data(), to.data(), c.tolen, blob.data(), c.fromlen),
            c.expected)
            << c.fromlen << " into " << c.tolen;
    }

    /* Two encryptions of the same input draw different IVs. */
    char x[32], y[32];
    ASSERT_EQ(crypto_cipher_encrypt_with_iv(kKey.data(), x, sizeof(x), msg.data(), 16), 32);
    ASSERT_EQ(crypto_cipher_encrypt_with_iv(kKey.data(), y, sizeof(y), msg.data(), 16), 32);
    EXPECT_NE(memcmp(x, y, 32), 0);
}

TEST(Aes, InPlaceWithIv)
{
    /* The input may sit where the output goes. */
    char buf[64];
    memcpy(buf, kPlain.data(), 48);
    // The cipher text lands 16 bytes further on than its input in the same buffer, so the two
    // ranges overlap; 48 + 16 fills the buffer exactly.
    ASSERT_EQ(crypto_cipher_encrypt_with_iv(kKey.data(), buf, sizeof(buf), buf, 48), 64);
    ASSERT_EQ(crypto_cipher_decrypt_with_iv(kKey.data(), buf, sizeof(buf), buf, 64), 48);
    EXPECT_EQ(std::string(buf, 48), kPlain.substr(0, 48));
}

TEST(AesDeathTest, Misuse)
{
    crypto_cipher_t *c = crypto_cipher_new(kKey.data());
    char b[4] = {0};
    // Zero length is fatal for encrypt, while decrypt accepts it and returns 0. Death statements
    // run in a child process, so c stays usable here.
    EXPECT_DEATH(crypto_cipher_encrypt(c, b, b, 0), "");
    EXPECT_EQ(crypto_cipher_decrypt(c, b, b, 0), 0);
    EXPECT_DEATH(crypto_cipher_encrypt(c, nullptr, b, 1), "");
    EXPECT_DEATH(crypto_cipher_crypt_inplace(c, b, SIZE_T_CEILING), "");
    /* A null buffer is a caller's fault even when there is nothing to transform. */
    EXPECT_DEATH(crypto_cipher_crypt_inplace(c, nullptr, 0), "Assertion buf failed");
    EXPECT_DEATH(aes_crypt_inplace(c->cipher, nullptr, 0), "");
    EXPECT_DEATH(aes_new_cipher(nullptr, b), "");
    crypto_cipher_free(c);
}
