#define CRYPTO_RSA_PRIVATE
#include "common/crypto/crypto_rsa.h"

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/log.h"
#include "common/util.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using pk_ptr = std::unique_ptr<crypto_pk_t, c_deleter<crypto_pk_free_>>;
using bn_ptr = std::unique_ptr<BIGNUM, c_deleter<BN_free>>;
using evp_ptr = std::unique_ptr<EVP_PKEY, c_deleter<EVP_PKEY_free>>;
using bytes = std::vector<uint8_t>;

log_capture *g_log = nullptr; /* created once logging is up, kept for the run */

bool captured_has(const char *text)
{
    for (const auto &l : g_log->lines())
        if (l.msg.find(text) != std::string::npos)
            return true;
    return false;
}

class CryptoEnv : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        init_logging(1);
        g_log = new log_capture;
        ASSERT_EQ(crypto_early_init(), 0);
    }
    void TearDown() override { logs_free_all(); }
};
const auto *const env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);

const char *cstr(const bytes &b)
{
    return reinterpret_cast<const char *>(b.data());
}
char *str(bytes &b)
{
    return reinterpret_cast<char *>(b.data());
}

bytes sha(const EVP_MD *md, const bytes &in)
{
    bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr), 1);
    out.resize(len);
    return out;
}

std::string hex(const bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

bn_ptr key_bn(const crypto_pk_t *k, const char *name)
{
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(crypto_pk_get0_evp_pkey_(k), name, &bn), 1);
    return bn_ptr(bn);
}

/* DER of RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }, built by hand so
 * that the module's encoder is checked against the structure itself. */
bytes der_length(size_t n)
{
    if (n < 0x80)
        return {(uint8_t)n};
    if (n < 0x100)
        return {0x81, (uint8_t)n};
    return {0x82, (uint8_t)(n >> 8), (uint8_t)n};
}
bytes der_integer(const BIGNUM *bn)
{
    bytes v((size_t)BN_num_bytes(bn));
    BN_bn2bin(bn, v.data());
    if (v.empty() || (v[0] & 0x80))
        v.insert(v.begin(), 0);
    bytes out = {0x02};
    const bytes len = der_length(v.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), v.begin(), v.end());
    return out;
}
bytes expected_public_der(const crypto_pk_t *k)
{
    bytes body = der_integer(key_bn(k, OSSL_PKEY_PARAM_RSA_N).get());
    const bytes e = der_integer(key_bn(k, OSSL_PKEY_PARAM_RSA_E).get());
    body.insert(body.end(), e.begin(), e.end());
    bytes out = {0x30};
    const bytes len = der_length(body.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

/* s^e mod n: the encoded message a signature carries. */
bytes raw_public_op(const crypto_pk_t *k, const bytes &sig)
{
    bn_ptr n = key_bn(k, OSSL_PKEY_PARAM_RSA_N), e = key_bn(k, OSSL_PKEY_PARAM_RSA_E);
    bn_ptr s(BN_bin2bn(sig.data(), (int)sig.size(), nullptr)), m(BN_new());
    BN_CTX *ctx = BN_CTX_new();
    EXPECT_EQ(BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx), 1);
    BN_CTX_free(ctx);
    bytes out((size_t)BN_num_bytes(n.get()));
    BN_bn2binpad(m.get(), out.data(), (int)out.size());
    return out;
}

/* A public key with modulus n and exponent e, made through the library directly. */
pk_ptr public_key_from(const BIGNUM *n, unsigned long e_word)
{
    bn_ptr e(BN_new());
    EXPECT_EQ(BN_set_word(e.get(), e_word), 1);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n), 1);
    EXPECT_EQ(OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()), 1);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return pk_ptr(crypto_new_pk_from_evp_pkey_(key));
}

/* The DER RSAPrivateKey of good with its private exponent changed, so that it fails the
 * consistency check. Caller frees with OPENSSL_free. */
bytes inconsistent_private_der(const crypto_pk_t *good)
{
    OSSL_PARAM *params = nullptr;
    EXPECT_EQ(EVP_PKEY_todata(crypto_pk_get0_evp_pkey_(good), EVP_PKEY_KEYPAIR, &params), 1);
    bn_ptr d = key_bn(good, OSSL_PKEY_PARAM_RSA_D);
    EXPECT_EQ(BN_add_word(d.get(), 2), 1);
    OSSL_PARAM *p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_RSA_D);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(OSSL_PARAM_set_BN(p, d.get()), 1);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    unsigned char *der = nullptr;
    const int len = i2d_PrivateKey(key, &der);
    EXPECT_GT(len, 0);
    bytes out(der, der + len);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return out;
}

std::string pem_of(const char *name, const bytes &der)
{
    BIO *bio = BIO_new(BIO_s_mem());
    EXPECT_GT(PEM_write_bio(bio, name, "", der.data(), (long)der.size()), 0);
    char *mem = nullptr;
    const long len = BIO_get_mem_data(bio, &mem);
    std::string s(mem, (size_t)len);
    BIO_free(bio);
    return s;
}

std::string public_pem(crypto_pk_t *k)
{
    char *s = nullptr;
    size_t len = 0;
    EXPECT_EQ(crypto_pk_write_public_key_to_string(k, &s, &len), 0);
    std::string out(s, len);
    EXPECT_EQ(strlen(s), len);
    mox_free(s);
    return out;
}

std::string private_pem(crypto_pk_t *k)
{
    char *s = nullptr;
    size_t len = 0;
    EXPECT_EQ(crypto_pk_write_private_key_to_string(k, &s, &len), 0);
    std::string out(s, len);
    EXPECT_EQ(strlen(s), len);
    memwipe(s, 0, len);
    mox_free(s);
    return out;
}

pk_ptr public_copy(crypto_pk_t *k)
{
    pk_ptr pub(crypto_pk_new());
    const std::string pem = public_pem(k);
    EXPECT_EQ(crypto_pk_read_public_key_from_string(pub.get(), pem.data(), pem.size()), 0);
    return pub;
}

/* A key with no key inside: every read of a key fails while it is so. */
bool is_keyless(const crypto_pk_t *k)
{
    return crypto_pk_get0_evp_pkey_(k) == nullptr && !crypto_pk_key_is_private(k) &&
           crypto_pk_cmp_keys(k, nullptr) == 0;
}

class CryptoRsa : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        for (crypto_pk_t **k : {&key1, &key2}) {
            *k = crypto_pk_new();
            ASSERT_EQ(crypto_pk_generate_key(*k), 0);
        }
        key_big = crypto_pk_new();
        ASSERT_EQ(crypto_pk_generate_key_with_bits(key_big, 2048), 0);
    }
    static void TearDownTestSuite()
    {
        crypto_pk_free(key1);
        crypto_pk_free(key2);
        crypto_pk_free(key_big);
    }
    static crypto_pk_t *key1, *key2, *key_big;
};
crypto_pk_t *CryptoRsa::key1 = nullptr;
crypto_pk_t *CryptoRsa::key2 = nullptr;
crypto_pk_t *CryptoRsa::key_big = nullptr;

} // namespace

TEST_F(CryptoRsa, GeneratedKeys)
{
    EXPECT_EQ(crypto_pk_keysize(key1), (size_t)PK_BYTES);
    EXPECT_EQ(crypto_pk_num_bits(key1), 1024);
    EXPECT_EQ(crypto_pk_keysize(key_big), 256u);
    EXPECT_EQ(crypto_pk_num_bits(key_big), 2048);
    EXPECT_TRUE(crypto_pk_key_is_private(key1));
    EXPECT_TRUE(crypto_pk_public_exponent_ok(key1));
    EXPECT_EQ(crypto_pk_check_key(key1), 1);
    EXPECT_EQ(crypto_pk_check_key(key_big), 1);
    EXPECT_FALSE(crypto_pk_eq_keys(key1, key2));

    /* Generating again replaces the key. */
    pk_ptr k(crypto_pk_copy_full(key1));
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(crypto_pk_generate_key(k.get()), 0);
    EXPECT_FALSE(crypto_pk_eq_keys(k.get(), key1));
    EXPECT_EQ(crypto_pk_check_key(k.get()), 1);

    /* A failed generation leaves no key behind. */
    g_log->clear();
    EXPECT_EQ(crypto_pk_generate_key_with_bits(k.get(), 64), -1);
    EXPECT_TRUE(is_keyless(k.get()));
    EXPECT_TRUE(captured_has("crypto error while generating RSA key"));

    pk_ptr pub = public_copy(key1);
    EXPECT_FALSE(crypto_pk_key_is_private(pub.get()));
    EXPECT_TRUE(crypto_pk_public_exponent_ok(pub.get()));
    EXPECT_LT(crypto_pk_check_key(pub.get()), 1);
}

TEST_F(CryptoRsa, SignaturesAreRawType1OverTheDigest)
{
    const bytes msg = {'h', 'e', 'l', 'l', 'o'};
    const bytes digest = sha(EVP_sha1(), msg);
    bytes sig(PK_BYTES);
    ASSERT_EQ(crypto_pk_private_sign(key1, str(sig), sig.size(), cstr(digest), digest.size()),
              PK_BYTES);

    /* 00 01 FF .. FF 00 followed by the bare digest: no DigestInfo. */
    bytes block = {0x00, 0x01};
    block.insert(block.end(), PK_BYTES - 3 - digest.size(), 0xff);
    block.push_back(0x00);
    block.insert(block.end(), digest.begin(), digest.end());
    EXPECT_EQ(raw_public_op(key1, sig), block);

    /* The digest form signs the same bytes; PKCS#1 v1.5 is deterministic. */
    bytes sig2(PK_BYTES);
    ASSERT_EQ(crypto_pk_private_sign_digest(key1, str(sig2), sig2.size(), cstr(msg), msg.size()),
              PK_BYTES);
    EXPECT_EQ(sig, sig2);

    bytes recovered(PK_BYTES);
    pk_ptr pub = public_copy(key1);
    EXPECT_EQ(crypto_pk_public_checksig(pub.get(), str(recovered), recovered.size(), cstr(sig),
                                        sig.size()),
              DIGEST_LEN);
    recovered.resize(DIGEST_LEN);
    EXPECT_EQ(recovered, digest);
    EXPECT_EQ(
        crypto_pk_public_checksig_digest(pub.get(), cstr(msg), msg.size(), cstr(sig), sig.size()),
        0);

    /* A public key cannot sign, and says nothing about it. */
    g_log->clear();
    EXPECT_EQ(crypto_pk_private_sign(pub.get(), str(sig2), sig2.size(), cstr(digest), 20), -1);
    EXPECT_TRUE((g_log->size() == 0));
}

TEST_F(CryptoRsa, BadSignaturesAreRefused)
{
    const bytes msg = {'d', 'o', 'c'};
    bytes sig(PK_BYTES);
    ASSERT_EQ(crypto_pk_private_sign_digest(key1, str(sig), sig.size(), cstr(msg), msg.size()),
              PK_BYTES);

    const bytes other = {'d', 'o', 'g'};
    g_log->clear();
    EXPECT_EQ(
        crypto_pk_public_checksig_digest(key1, cstr(other), other.size(), cstr(sig), sig.size()),
        -1);
    EXPECT_TRUE(captured_has("Signature mismatched with digest."));

    g_log->clear();
    EXPECT_EQ(crypto_pk_public_checksig_digest(key2, cstr(msg), msg.size(), cstr(sig), sig.size()),
              -1);
    EXPECT_TRUE(captured_has("Invalid signature"));

    /* A good signature over 19 bytes is no signature of a digest. */
    const bytes nineteen(19, 0x42);
    bytes sig19(PK_BYTES);
    ASSERT_EQ(crypto_pk_private_sign(key1, str(sig19), sig19.size(), cstr(nineteen), 19), PK_BYTES);
    bytes rec(PK_BYTES);
    EXPECT_EQ(crypto_pk_public_checksig(key1, str(rec), rec.size(), cstr(sig19), sig19.size()), 19);
    g_log->clear();
    EXPECT_EQ(
        crypto_pk_public_checksig_digest(key1, cstr(msg), msg.size(), cstr(sig19), sig19.size()),
        -1);
    EXPECT_TRUE(captured_has("Invalid signature"));

    /* A flipped bit and a short signature. */
    bytes bad = sig;
    bad[70] ^= 1;
    EXPECT_EQ(crypto_pk_public_checksig(key1, str(rec), rec.size(), cstr(bad), bad.size()), -1);
    EXPECT_EQ(crypto_pk_public_checksig_digest(key1, cstr(msg), msg.size(), cstr(sig), 10), -1);
}

TEST_F(CryptoRsa, OaepWithSha1AndNoLabel)
{
    pk_ptr pub = public_copy(key1);
    for (size_t len : {(size_t)0, (size_t)1, (size_t)20, (size_t)PK_BYTES - 42}) {
        SCOPED_TRACE(len);
        bytes in(len + 1);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = (uint8_t)(i * 7 + 1);
        bytes ct(PK_BYTES), out(PK_BYTES);
        ASSERT_EQ(
            crypto_pk_public_encrypt(pub.get(), str(ct), ct.size(), cstr(in), len, PK_OAEP_PADDING),
            PK_BYTES);
        EXPECT_EQ(crypto_pk_private_decrypt(key1, str(out), out.size(), cstr(ct), ct.size(),
                                            PK_OAEP_PADDING, 1),
                  (int)len);
        EXPECT_EQ(0, memcmp(out.data(), in.data(), len));

        /* The library, told the parameters outright, reads the same ciphertext. */
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(crypto_pk_get0_evp_pkey_(key1), nullptr);
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()), 1);
        size_t out_len = out.size();
        EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &out_len, ct.data(), ct.size()), 1);
        EXPECT_EQ(out_len, len);
        EVP_PKEY_CTX_free(ctx);
    }

    /* 87 bytes do not fit a 1024-bit OAEP block. */
    bytes in(PK_BYTES - 41, 1), ct(PK_BYTES);
    EXPECT_EQ(
        crypto_pk_public_encrypt(key1, str(ct), ct.size(), cstr(in), in.size(), PK_OAEP_PADDING),
        -1);

    /* A ciphertext made with another hash, or for another key, does not decrypt. */
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(crypto_pk_get0_evp_pkey_(key1), nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()), 1);
    size_t ct_len = ct.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, ct.data(), &ct_len, in.data(), 10), 1);
    EVP_PKEY_CTX_free(ctx);
    bytes out(PK_BYTES);
    EXPECT_EQ(crypto_pk_private_decrypt(key1, str(out), out.size(), cstr(ct), ct.size(),
                                        PK_OAEP_PADDING, 0),
              -1);
    ASSERT_EQ(crypto_pk_public_encrypt(key2, str(ct), ct.size(), cstr(in), 10, PK_OAEP_PADDING),
              PK_BYTES);
    EXPECT_EQ(crypto_pk_private_decrypt(key1, str(out), out.size(), cstr(ct), ct.size(),
                                        PK_OAEP_PADDING, 0),
              -1);
    /* A public key cannot decrypt, and says nothing about it. */
    g_log->clear();
    pk_ptr pub2 = public_copy(key2);
    EXPECT_EQ(crypto_pk_private_decrypt(pub2.get(), str(out), out.size(), cstr(ct), ct.size(),
                                        PK_OAEP_PADDING, 1),
              -1);
    EXPECT_TRUE((g_log->size() == 0));
}

TEST_F(CryptoRsa, HybridSizesAtTheBoundaries)
{
    const struct {
        crypto_pk_t *key;
        size_t in_len;
        int force;
        int out_len;
    } cases[] = {
        {key1, 86, 0, 128},     {key1, 87, 0, 145},     {key1, 128, 1, 186},
        {key1, 71, 1, 129},     {key1, 200, 0, 258},    {key1, 1000, 1, 1058},
        {key_big, 214, 0, 256}, {key_big, 215, 0, 273}, {key_big, 199, 1, 257},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in_len);
        const size_t k = crypto_pk_keysize(c.key);
        bytes in(c.in_len);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = (uint8_t)(i ^ 0x5a);
        bytes ct(c.in_len + PK_HYBRID_OVERHEAD + k);
        ASSERT_EQ(crypto_pk_public_hybrid_encrypt(c.key, str(ct), ct.size(), cstr(in), in.size(),
                                                  PK_OAEP_PADDING, c.force),
                  c.out_len);
        bytes out(ct.size());
        ASSERT_EQ(crypto_pk_private_hybrid_decrypt(c.key, str(out), out.size(), cstr(ct),
                                                   (size_t)c.out_len, PK_OAEP_PADDING, 1),
                  (int)c.in_len);
        out.resize(c.in_len);
        EXPECT_EQ(out, in);
        if ((size_t)c.out_len == k)
            continue;

        /* The layout: OAEP(AES key | first K-58 bytes), then the rest under AES-128-CTR with the
         * zero IV. */
        bytes head(k);
        ASSERT_EQ(crypto_pk_private_decrypt(c.key, str(head), head.size(), cstr(ct), k,
                                            PK_OAEP_PADDING, 1),
                  (int)(k - 42));
        EXPECT_EQ(0, memcmp(head.data() + 16, in.data(), k - 58));
        const size_t tail = c.in_len - (k - 58);
        bytes plain(tail);
        EVP_CIPHER_CTX *aes = EVP_CIPHER_CTX_new();
        const uint8_t iv[16] = {0};
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(aes, EVP_aes_128_ctr(), nullptr, head.data(), iv), 1);
        ASSERT_EQ(EVP_EncryptUpdate(aes, plain.data(), &n, ct.data() + k, (int)tail), 1);
        EVP_CIPHER_CTX_free(aes);
        EXPECT_EQ(0, memcmp(plain.data(), in.data() + (k - 58), tail));
    }
}

TEST_F(CryptoRsa, HybridDecryptionRefusals)
{
    bytes in(170, 0x33), ct(170 + PK_HYBRID_OVERHEAD), out(300);
    ASSERT_EQ(crypto_pk_public_hybrid_encrypt(key1, str(ct), ct.size(), cstr(in), in.size(),
                                              PK_OAEP_PADDING, 0),
              228);
    /* The output must hold everything; one byte short is refused, not overrun. */
    g_log->clear();
    EXPECT_EQ(crypto_pk_private_hybrid_decrypt(key1, str(out), 169, cstr(ct), ct.size(),
                                               PK_OAEP_PADDING, 1),
              -1);
    EXPECT_TRUE(captured_has("too long for its buffer"));
    EXPECT_EQ(crypto_pk_private_hybrid_decrypt(key1, str(out), 170, cstr(ct), ct.size(),
                                               PK_OAEP_PADDING, 1),
              170);

    /* The wrong key. */
    g_log->clear();
    EXPECT_EQ(crypto_pk_private_hybrid_decrypt(key2, str(out), out.size(), cstr(ct), ct.size(),
                                               PK_OAEP_PADDING, 1),
              -1);
    EXPECT_TRUE(captured_has("Error decrypting public-key data"));

    /* An RSA block too short to hold the AES key. */
    bytes shortblock(PK_BYTES + 20, 0);
    ASSERT_EQ(
        crypto_pk_public_encrypt(key1, str(shortblock), PK_BYTES, cstr(in), 10, PK_OAEP_PADDING),
        PK_BYTES);
    g_log->clear();
    EXPECT_EQ(crypto_pk_private_hybrid_decrypt(key1, str(out), out.size(), cstr(shortblock),
                                               shortblock.size(), PK_OAEP_PADDING, 1),
              -1);
    EXPECT_TRUE(captured_has("No room for a symmetric key"));

    /* Exactly one block is a plain decryption. */
    EXPECT_EQ(crypto_pk_private_hybrid_decrypt(key1, str(out), out.size(), cstr(shortblock),
                                               PK_BYTES, PK_OAEP_PADDING, 1),
              10);
}

TEST_F(CryptoRsa, PemRoundTrips)
{
    const std::string pub_pem = public_pem(key1);
    EXPECT_EQ(pub_pem.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
    EXPECT_NE(pub_pem.find("-----END RSA PUBLIC KEY-----\n"), std::string::npos);
    pk_ptr pub(crypto_pk_new());
    ASSERT_EQ(crypto_pk_read_public_key_from_string(pub.get(), pub_pem.data(), pub_pem.size()), 0);
    EXPECT_TRUE(crypto_pk_eq_keys(pub.get(), key1));
    EXPECT_FALSE(crypto_pk_key_is_private(pub.get()));
    /* The same text comes out again. */
    EXPECT_EQ(public_pem(pub.get()), pub_pem);

    const std::string priv_pem = private_pem(key1);
    EXPECT_EQ(priv_pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);

    /* The library's own PKCS#1 encoder writes the same texts. */
    auto encoder_pem = [](const crypto_pk_t *k, int selection) {
        OSSL_ENCODER_CTX *e = OSSL_ENCODER_CTX_new_for_pkey(crypto_pk_get0_evp_pkey_(k), selection,
                                                            "PEM", "type-specific", nullptr);
        unsigned char *out = nullptr;
        size_t out_len = 0;
        EXPECT_EQ(OSSL_ENCODER_to_data(e, &out, &out_len), 1);
        std::string text(reinterpret_cast<char *>(out), out_len);
        OPENSSL_clear_free(out, out_len);
        OSSL_ENCODER_CTX_free(e);
        return text;
    };
    EXPECT_EQ(pub_pem, encoder_pem(key1, EVP_PKEY_PUBLIC_KEY));
    EXPECT_EQ(priv_pem, encoder_pem(key1, EVP_PKEY_KEYPAIR));
    for (ssize_t len : {(ssize_t)priv_pem.size(), (ssize_t)-1}) {
        pk_ptr priv(crypto_pk_new());
        ASSERT_EQ(crypto_pk_read_private_key_from_string(priv.get(), priv_pem.c_str(), len), 0);
        EXPECT_TRUE(crypto_pk_eq_keys(priv.get(), key1));
        EXPECT_TRUE(crypto_pk_key_is_private(priv.get()));
        EXPECT_EQ(crypto_pk_check_key(priv.get()), 1);
        EXPECT_EQ(private_pem(priv.get()), priv_pem);
    }

    /* A public key has no private form. */
    char *s = reinterpret_cast<char *>(1);
    size_t len = 1;
    EXPECT_EQ(crypto_pk_write_private_key_to_string(pub.get(), &s, &len), -1);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(CryptoRsa, PemRefusals)
{
    const std::string pub_pem = public_pem(key1), priv_pem = private_pem(key1);
    unsigned char *der = nullptr;
    int der_len = i2d_PUBKEY(crypto_pk_get0_evp_pkey_(key1), &der);
    ASSERT_GT(der_len, 0);
    const std::string spki_pem = pem_of("PUBLIC KEY", bytes(der, der + der_len));
    OPENSSL_free(der);
    der = nullptr;
    /* PKCS#8 and an encrypted traditional key: neither is ours, and nothing may ask for a
     * passphrase. */
    BIO *bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(bio, crypto_pk_get0_evp_pkey_(key1), nullptr, nullptr,
                                            0, nullptr, nullptr),
              1);
    char *mem = nullptr;
    long mem_len = BIO_get_mem_data(bio, &mem);
    const std::string pkcs8_pem(mem, (size_t)mem_len);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    static unsigned char pass[] = "secret";
    ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio, crypto_pk_get0_evp_pkey_(key1),
                                                   EVP_aes_128_cbc(), pass, 6, nullptr, nullptr),
              1);
    mem_len = BIO_get_mem_data(bio, &mem);
    const std::string encrypted_pem(mem, (size_t)mem_len);
    BIO_free(bio);
    ASSERT_NE(encrypted_pem.find("ENCRYPTED"), std::string::npos);

    const std::string bad_public[] = {spki_pem, priv_pem, "", "hello", pkcs8_pem};
    for (const auto &text : bad_public) {
        pk_ptr k(crypto_pk_copy_full(key2));
        g_log->clear();
        EXPECT_EQ(crypto_pk_read_public_key_from_string(k.get(), text.data(), text.size()), -1);
        EXPECT_TRUE(is_keyless(k.get()));
    }
    const std::string bad_private[] = {pub_pem, spki_pem, pkcs8_pem, encrypted_pem, "", "x"};
    for (const auto &text : bad_private) {
        pk_ptr k(crypto_pk_copy_full(key2));
        EXPECT_EQ(crypto_pk_read_private_key_from_string(k.get(), text.c_str(), -1), -1);
        EXPECT_TRUE(is_keyless(k.get()));
    }

    /* Every truncation fails (short of the final newline, which the armour does not need). */
    pk_ptr k(crypto_pk_new());
    for (size_t n = 0; n + 1 < pub_pem.size(); ++n)
        ASSERT_EQ(crypto_pk_read_public_key_from_string(k.get(), pub_pem.data(), n), -1) << n;
    for (size_t n = 0; n + 1 < priv_pem.size(); ++n)
        ASSERT_EQ(crypto_pk_read_private_key_from_string(k.get(), priv_pem.data(), (ssize_t)n), -1)
            << n;
}

TEST_F(CryptoRsa, DerRoundTripsAndTruncations)
{
    const bytes expect = expected_public_der(key1);
    EXPECT_EQ(expect.size(), 140u);
    bytes der(expect.size());
    ASSERT_EQ(crypto_pk_asn1_encode(key1, str(der), der.size()), (int)expect.size());
    EXPECT_EQ(der, expect);
    EXPECT_EQ(crypto_pk_asn1_encode(key1, str(der), der.size() - 1), -1);

    pk_ptr k(crypto_pk_asn1_decode(cstr(der), der.size()));
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(crypto_pk_eq_keys(k.get(), key1));
    EXPECT_FALSE(crypto_pk_key_is_private(k.get()));

    for (size_t n = 0; n < der.size(); ++n) {
        crypto_pk_t *t = crypto_pk_asn1_decode(cstr(der), n);
        EXPECT_EQ(t, nullptr) << n;
        crypto_pk_free(t);
    }
    bytes longer = der;
    longer.push_back(0);
    EXPECT_EQ(crypto_pk_asn1_decode(cstr(longer), longer.size()), nullptr);

    /* Neither the private structure nor SubjectPublicKeyInfo is a public key here. */
    unsigned char *other = nullptr;
    int other_len = i2d_PUBKEY(crypto_pk_get0_evp_pkey_(key1), &other);
    ASSERT_GT(other_len, 0);
    EXPECT_EQ(crypto_pk_asn1_decode(reinterpret_cast<char *>(other), (size_t)other_len), nullptr);
    OPENSSL_free(other);
    other = nullptr;
    other_len = i2d_PrivateKey(crypto_pk_get0_evp_pkey_(key1), &other);
    ASSERT_GT(other_len, 0);
    EXPECT_EQ(crypto_pk_asn1_decode(reinterpret_cast<char *>(other), (size_t)other_len), nullptr);
    OPENSSL_clear_free(other, (size_t)other_len);
}

/* What the decoder makes of der must be what the library makes of it: the same texts accepted
 * (keys in canonical DER are read without the library until first use), and for each the same
 * size, exponent check, encoding and key. */
void expect_decode_agrees(const bytes &der, const std::string &what)
{
    SCOPED_TRACE(what);
    const unsigned char *p = der.data();
    evp_ptr lib(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, (long)der.size()));
    /* Beyond the library: trailing bytes and a zero modulus (no size) are refused. */
    if (lib && (p != der.data() + der.size() || EVP_PKEY_get_size(lib.get()) <= 0))
        lib.reset();
    pk_ptr ours(crypto_pk_asn1_decode(cstr(der), der.size()));
    ASSERT_EQ(ours != nullptr, lib != nullptr);
    if (!lib)
        return;
    /* The checks that parsers make first, before anything else can make the library key. */
    const int bits = crypto_pk_num_bits(ours.get());
    const size_t size = crypto_pk_keysize(ours.get());
    const int exponent_ok = crypto_pk_public_exponent_ok(ours.get());
    EXPECT_FALSE(crypto_pk_key_is_private(ours.get()));
    EXPECT_EQ(bits, EVP_PKEY_get_bits(lib.get()));
    EXPECT_EQ(size, (size_t)EVP_PKEY_get_size(lib.get()));
    BIGNUM *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(lib.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(exponent_ok, (int)BN_is_word(e, 65537));
    BN_free(e);
    unsigned char *lib_der = nullptr;
    const int lib_len = i2d_PublicKey(lib.get(), &lib_der);
    bytes enc(der.size() + 16);
    const int len = crypto_pk_asn1_encode(ours.get(), str(enc), enc.size());
    EXPECT_EQ(bytes(enc.begin(), enc.begin() + std::max(len, 0)),
              bytes(lib_der, lib_der + std::max(lib_len, 0)));
    OPENSSL_free(lib_der);
    EVP_PKEY_up_ref(lib.get());
    pk_ptr wrapped(crypto_new_pk_from_evp_pkey_(lib.get()));
    EXPECT_TRUE(crypto_pk_eq_keys(ours.get(), wrapped.get()));
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &b : parts)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST_F(CryptoRsa, DecodedKeysAgreeWithTheLibrary)
{
    const bytes der1 = expected_public_der(key1);
    const bytes n1 = der_integer(key_bn(key1, OSSL_PKEY_PARAM_RSA_N).get());
    bn_ptr small(BN_new());
    ASSERT_EQ(BN_set_word(small.get(), 0x8001), 1);
    const bytes n_small = der_integer(small.get()); /* 02 03 00 80 01: a padded top bit */
    const bytes e3 = {0x02, 0x01, 0x03}, e65537 = {0x02, 0x03, 0x01, 0x00, 0x01};
    auto seq = [](const bytes &body) { return concat({{0x30}, der_length(body.size()), body}); };
    struct {
        const char *what;
        bytes der;
    } cases[] = {
        {"1024-bit key", der1},
        {"2048-bit key", expected_public_der(key_big)},
        {"exponent 3", seq(concat({n1, e3}))},
        {"exponent with its top bit set", seq(concat({n1, {0x02, 0x02, 0x00, 0x81}}))},
        {"small modulus", seq(concat({n_small, e65537}))},
        {"modulus 1", seq(concat({{0x02, 0x01, 0x01}, e65537}))},
        {"modulus 0", seq(concat({{0x02, 0x01, 0x00}, e65537}))},
        {"empty modulus", seq(concat({{0x02, 0x00}, e65537}))},
        {"negative modulus", seq(concat({{0x02, 0x02, 0x80, 0x01}, e65537}))},
        {"padded modulus", seq(concat({{0x02, 0x03, 0x00, 0x00, 0x81}, e65537}))},
        {"padded small modulus", seq(concat({{0x02, 0x02, 0x00, 0x11}, e65537}))},
        {"padded exponent", seq(concat({n1, {0x02, 0x04, 0x00, 0x01, 0x00, 0x01}}))},
        {"long-form lengths where short ones do",
         concat({{0x30, 0x81, 0x0a, 0x02, 0x81, 0x02, 0x11, 0x01}, e65537})},
        {"two-byte length where one does",
         concat({{0x30, 0x82, 0x00, 0x08, 0x02, 0x01, 0x11}, e65537})},
        {"indefinite length", concat({{0x30, 0x80}, n_small, e65537, {0x00, 0x00}})},
        {"three integers", seq(concat({n1, e65537, e3}))},
        {"one integer", seq(n1)},
        {"set instead of sequence", concat({{0x31}, bytes(der1.begin() + 1, der1.end())})},
        {"trailing byte", concat({der1, {0x00}})},
        {"bytes after the integers inside", seq(concat({n1, e65537, {0x05, 0x00}}))},
    };
    for (const auto &c : cases)
        expect_decode_agrees(c.der, c.what);
    /* The library reads a zero modulus, whose key has no size: refused here. */
    for (const bytes &zero : {cases[6].der, cases[7].der}) {
        const unsigned char *p = zero.data();
        evp_ptr lib(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, (long)zero.size()));
        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(EVP_PKEY_get_size(lib.get()), 0);
        EXPECT_EQ(crypto_pk_asn1_decode(cstr(zero), zero.size()), nullptr);
    }

    /* Damage anywhere, above all in the tags and lengths. */
    std::srand(15);
    for (int i = 0; i < 3000; ++i) {
        bytes d = i % 2 ? expected_public_der(key1) : concat({{0x30, 0x08}, n_small, e65537});
        const size_t at = (size_t)std::rand() % (i % 3 ? 8 : d.size());
        switch (std::rand() % 3) {
        case 0:
            d[at] = (uint8_t)std::rand();
            break;
        case 1:
            d[at] ^= (uint8_t)(1u << (std::rand() % 8));
            break;
        default:
            d.insert(d.begin() + (long)at, (uint8_t)std::rand());
            break;
        }
        expect_decode_agrees(d, "damaged #" + std::to_string(i));
    }
}

TEST_F(CryptoRsa, Base64PrivateKeys)
{
    char *b64 = nullptr;
    ASSERT_EQ(crypto_pk_base64_encode(key1, &b64), 0);
    const std::string text(b64);
    memwipe(b64, 0, text.size());
    mox_free(b64);
    EXPECT_EQ(text.find('\n'), std::string::npos);

    /* Independently: base64 of the DER RSAPrivateKey. */
    unsigned char *der = nullptr;
    const int der_len = i2d_PrivateKey(crypto_pk_get0_evp_pkey_(key1), &der);
    ASSERT_GT(der_len, 0);
    std::string expect((size_t)(4 * ((der_len + 2) / 3)), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(expect.data()), der, der_len);
    OPENSSL_clear_free(der, (size_t)der_len);
    EXPECT_EQ(text, expect);

    pk_ptr k(crypto_pk_base64_decode(text.data(), text.size()));
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(crypto_pk_eq_keys(k.get(), key1));
    EXPECT_TRUE(crypto_pk_key_is_private(k.get()));

    g_log->clear();
    EXPECT_EQ(crypto_pk_base64_decode("!!!!", 4), nullptr);
    EXPECT_TRUE(captured_has("Stored RSA private key seems corrupted (base64)."));
    EXPECT_EQ(crypto_pk_base64_decode("", 0), nullptr);
    EXPECT_EQ(crypto_pk_base64_decode("aGVsbG8=", 8), nullptr);

    /* A public key, and a private key that fails the consistency check. */
    const bytes pub_der = expected_public_der(key1);
    const bytes bad_der = inconsistent_private_der(key1);
    for (const bytes *d : {&pub_der, &bad_der}) {
        std::string enc(base64_encode_size(d->size(), 0) + 1, '\0');
        ASSERT_GT(base64_encode(enc.data(), enc.size(), cstr(*d), d->size(), 0), 0);
        g_log->clear();
        EXPECT_EQ(crypto_pk_base64_decode(enc.c_str(), strlen(enc.c_str())), nullptr);
    }
    EXPECT_TRUE(captured_has("checking RSA key"));
}

TEST_F(CryptoRsa, DigestsAndFingerprints)
{
    const bytes der = expected_public_der(key1);
    const bytes digest = sha(EVP_sha1(), der);

    bytes got(DIGEST_LEN);
    ASSERT_EQ(crypto_pk_get_digest(key1, str(got)), 0);
    EXPECT_EQ(got, digest);
    /* Over RSAPublicKey, not SubjectPublicKeyInfo. */
    unsigned char *spki = nullptr;
    const int spki_len = i2d_PUBKEY(crypto_pk_get0_evp_pkey_(key1), &spki);
    ASSERT_GT(spki_len, 0);
    EXPECT_NE(got, sha(EVP_sha1(), bytes(spki, spki + spki_len)));
    OPENSSL_free(spki);

    common_digests_t ds;
    memset(&ds, 0x77, sizeof(ds));
    ASSERT_EQ(crypto_pk_get_common_digests(key1, &ds), 0);
    EXPECT_EQ(0, memcmp(ds.d[DIGEST_SHA1], digest.data(), DIGEST_LEN));
    const bytes zeros(DIGEST256_LEN - DIGEST_LEN, 0);
    EXPECT_EQ(0, memcmp(ds.d[DIGEST_SHA1] + DIGEST_LEN, zeros.data(), zeros.size()));
    const bytes d256 = sha(EVP_sha256(), der);
    EXPECT_EQ(0, memcmp(ds.d[DIGEST_SHA256], d256.data(), DIGEST256_LEN));

    char fp[FINGERPRINT_LEN + 1];
    ASSERT_EQ(crypto_pk_get_fingerprint(key1, fp, 0), 0);
    EXPECT_EQ(std::string(fp), hex(digest));
    ASSERT_EQ(crypto_pk_get_fingerprint(key1, fp, 1), 0);
    std::string spaced;
    for (size_t i = 0; i < 40; i += 4)
        spaced += (i ? " " : "") + hex(digest).substr(i, 4);
    EXPECT_EQ(std::string(fp), spaced);
    EXPECT_EQ(strlen(fp), (size_t)FINGERPRINT_LEN);

    char hfp[HEX_DIGEST_LEN + 1];
    ASSERT_EQ(crypto_pk_get_hashed_fingerprint(key1, hfp), 0);
    EXPECT_EQ(std::string(hfp), hex(sha(EVP_sha1(), digest)));

    /* A public copy has the same digests. */
    pk_ptr pub = public_copy(key1);
    ASSERT_EQ(crypto_pk_get_digest(pub.get(), str(got)), 0);
    EXPECT_EQ(got, digest);
}

TEST(CryptoRsaFp, AddSpaces)
{
    const struct {
        const char *in;
        size_t outlen;
        const char *out;
    } cases[] = {
        {"", 10, ""},
        {"ABC", 10, "ABC"},
        {"ABCD", 10, "ABCD"},
        {"ABCDE", 10, "ABCD E"},
        {"ABCDEFGH", 20, "ABCD EFGH"},
        {"ABCDEFGHI", 20, "ABCD EFGH I"},
        {"ABCDEFGH", 1, ""},
        {"ABCDEFGH", 5, "ABCD"},
        {"ABCDEFGH", 7, "ABCD E"},
    };
    for (const auto &c : cases) {
        char out[32];
        memset(out, 'z', sizeof(out));
        crypto_add_spaces_to_fp(out, c.outlen, c.in);
        EXPECT_STREQ(out, c.out) << c.in << " " << c.outlen;
        EXPECT_EQ(out[c.outlen], 'z');
    }
}

TEST_F(CryptoRsa, Comparison)
{
    pk_ptr keyless(crypto_pk_new());
    pk_ptr pub1 = public_copy(key1);
    bn_ptr n1 = key_bn(key1, OSSL_PKEY_PARAM_RSA_N), n2 = key_bn(key2, OSSL_PKEY_PARAM_RSA_N);
    const int n_order = BN_cmp(n1.get(), n2.get());
    pk_ptr e3 = public_key_from(n1.get(), 3);
    EXPECT_FALSE(crypto_pk_public_exponent_ok(e3.get()));

    auto sign = [](int v) { return (v > 0) - (v < 0); };
    const struct {
        const crypto_pk_t *a, *b;
        int expect;
    } cases[] = {
        {nullptr, nullptr, 0},
        {nullptr, key1, -1},
        {key1, nullptr, 1},
        {keyless.get(), nullptr, 0},
        {keyless.get(), key1, -1},
        {key1, keyless.get(), 1},
        {key1, key1, 0},
        {key1, pub1.get(), 0},
        {key1, key2, sign(n_order)},
        {key2, key1, -sign(n_order)},
        {e3.get(), pub1.get(), -1},
        {pub1.get(), e3.get(), 1},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(sign(crypto_pk_cmp_keys(cases[i].a, cases[i].b)), cases[i].expect) << i;
        EXPECT_EQ(crypto_pk_eq_keys(cases[i].a, cases[i].b), cases[i].expect == 0) << i;
    }
}

TEST_F(CryptoRsa, ReferencesAndCopies)
{
    crypto_pk_t *k = crypto_pk_copy_full(key1);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(crypto_pk_get_refs_(k), 1);
    crypto_pk_t *same = crypto_pk_dup_key(k);
    EXPECT_EQ(same, k);
    EXPECT_EQ(crypto_pk_get_refs_(k), 2);
    crypto_pk_free(same);
    EXPECT_EQ(crypto_pk_get_refs_(k), 1);
    EXPECT_EQ(crypto_pk_check_key(k), 1); /* still alive */

    /* A full copy is independent: replacing its key leaves the source alone. */
    crypto_pk_t *copy = crypto_pk_copy_full(k);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, k);
    EXPECT_TRUE(crypto_pk_key_is_private(copy));
    EXPECT_NE(crypto_pk_get0_evp_pkey_(copy), crypto_pk_get0_evp_pkey_(k));
    ASSERT_EQ(crypto_pk_generate_key(copy), 0);
    EXPECT_TRUE(crypto_pk_eq_keys(k, key1));
    crypto_pk_free(copy);
    crypto_pk_free(k);
    EXPECT_EQ(k, nullptr);
    crypto_pk_free(k);

    pk_ptr pub = public_copy(key1);
    pk_ptr pub_copy(crypto_pk_copy_full(pub.get()));
    ASSERT_NE(pub_copy, nullptr);
    EXPECT_FALSE(crypto_pk_key_is_private(pub_copy.get()));
    EXPECT_TRUE(crypto_pk_eq_keys(pub_copy.get(), key1));
}

TEST_F(CryptoRsa, LibraryKeysForTls)
{
    evp_ptr priv(crypto_pk_get_evp_pkey_(key1, 1));
    evp_ptr pub(crypto_pk_get_evp_pkey_(key1, 0));
    ASSERT_NE(priv, nullptr);
    ASSERT_NE(pub, nullptr);
    EXPECT_NE(priv.get(), crypto_pk_get0_evp_pkey_(key1));
    EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1);
    BIGNUM *d = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(priv.get(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
    BN_clear_free(d);
    d = nullptr;
    EXPECT_NE(EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_D, &d), 1);
    BN_clear_free(d);

    pk_ptr public_only = public_copy(key1);
    EXPECT_EQ(crypto_pk_get_evp_pkey_(public_only.get(), 1), nullptr);
    pk_ptr keyless(crypto_pk_new());
    EXPECT_EQ(crypto_pk_get_evp_pkey_(keyless.get(), 0), nullptr);

    pk_ptr wrapped(crypto_new_pk_from_evp_pkey_(priv.release()));
    EXPECT_TRUE(crypto_pk_key_is_private(wrapped.get()));
    EXPECT_TRUE(crypto_pk_eq_keys(wrapped.get(), key1));
}

TEST_F(CryptoRsa, KeyFiles)
{
    char dir_template[] = "/tmp/mox-test-rsa-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string fname = dir + "/secret_key";

    /* An existing file is replaced, and the key ends up private to us whatever was there. */
    int fd = open(fname.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "old\n", 4), 4);
    close(fd);
    ASSERT_EQ(crypto_pk_write_private_key_to_filename(key1, fname.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(fname.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access((fname + ".tmp").c_str(), F_OK), 0);
    std::string contents((size_t)st.st_size, '\0');
    fd = open(fname.c_str(), O_RDONLY);
    ASSERT_EQ(read(fd, contents.data(), contents.size()), (ssize_t)contents.size());
    close(fd);
    EXPECT_EQ(contents, private_pem(key1));

    pk_ptr k(crypto_pk_new());
    ASSERT_EQ(crypto_pk_read_private_key_from_filename(k.get(), fname.c_str()), 0);
    EXPECT_TRUE(crypto_pk_eq_keys(k.get(), key1));
    EXPECT_TRUE(crypto_pk_key_is_private(k.get()));

    g_log->clear();
    EXPECT_EQ(crypto_pk_read_private_key_from_filename(k.get(), (dir + "/missing").c_str()), -1);
    EXPECT_TRUE(captured_has("Error reading private key from \""));

    /* Files holding a public key, or a private key that fails the consistency check. */
    const std::string bad_files[] = {public_pem(key1),
                                     pem_of("RSA PRIVATE KEY", inconsistent_private_der(key1))};
    for (const auto &text : bad_files) {
        fd = open(fname.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
        EXPECT_EQ(crypto_pk_read_private_key_from_filename(k.get(), fname.c_str()), -1);
    }

    /* A directory that does not exist. */
    g_log->clear();
    EXPECT_EQ(crypto_pk_write_private_key_to_filename(key1, (dir + "/no/such").c_str()), -1);
    EXPECT_FALSE((g_log->size() == 0));

    unlink(fname.c_str());
    rmdir(dir.c_str());
}

TEST_F(CryptoRsa, FreeingNothing)
{
    crypto_pk_t *none = nullptr;
    crypto_pk_free(none);
    crypto_pk_free_(nullptr);
}

TEST_F(CryptoRsa, MisuseIsFatal)
{
    bytes in(10, 1), out(PK_BYTES);
    EXPECT_DEATH(
        { (void)crypto_pk_public_encrypt(key1, str(out), out.size(), cstr(in), in.size(), 1); },
        "padding == PK_OAEP_PADDING");
    EXPECT_DEATH(
        {
            (void)crypto_pk_public_encrypt(key1, str(out), PK_BYTES - 1, cstr(in), in.size(),
                                           PK_OAEP_PADDING);
        },
        "tolen >= crypto_pk_keysize");
    bytes big(200);
    EXPECT_DEATH(
        {
            (void)crypto_pk_public_hybrid_encrypt(key1, str(big), big.size(), cstr(big), 70,
                                                  PK_OAEP_PADDING, 1);
        },
        "fromlen > head_len");
    EXPECT_DEATH(
        {
            char o[4];
            crypto_add_spaces_to_fp(o, 0, "AB");
        },
        "outlen > 0");
}

TEST_F(CryptoRsa, WorkerThreadsDecryptWithFullCopies)
{
    /* Each worker owns a full copy of the onion key, as the handshake workers do. */
    std::atomic<int> ok{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        crypto_pk_t *copy = crypto_pk_copy_full(key1);
        ASSERT_NE(copy, nullptr);
        workers.emplace_back([copy, &ok] {
            for (int i = 0; i < 20; ++i) {
                char in[128], ct[186], out[186];
                memset(in, i, sizeof(in));
                if (crypto_pk_public_hybrid_encrypt(copy, ct, sizeof(ct), in, sizeof(in),
                                                    PK_OAEP_PADDING, 1) == 186 &&
                    crypto_pk_private_hybrid_decrypt(copy, out, sizeof(out), ct, sizeof(ct),
                                                     PK_OAEP_PADDING, 1) == 128 &&
                    memcmp(in, out, sizeof(in)) == 0)
                    ++ok;
            }
            crypto_pk_t *mine = copy;
            crypto_pk_free(mine);
        });
    }
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(ok.load(), 80);
}
