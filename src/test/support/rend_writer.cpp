/*
 * Writes onion-service descriptors and client key entries as text, piece by piece, so that a test
 * can make correct ones or change one part. Introduction points become a text block, which may be
 * encrypted for basic or stealth clients and then goes into a rend_test_desc as intro_block. From
 * that, rend_test_descriptor_unsigned writes the fields up to the signature keyword and
 * rend_test_sign appends the signature. Keys come from the shared document pool, except for the
 * one with public exponent 3, which is generated here.
 */
#include "support/rend_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "common/binascii.h"
#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_rsa.h"
#include "common/util.h"
#include "or/rend/rendcommon.h"
#include "support/doc_writer.h"

namespace
{

/* Encrypts data under key from the counter block iv (16 bytes). */
std::string aes_ctr(const std::string &key, const std::string &iv, const std::string &data)
{
    // Counter mode XORs the data with a key stream, so the output is as long as the input and the
    // same call also decrypts. Empty data skips the cipher call and gives an empty string.
    crypto_cipher_t *c = crypto_cipher_new_with_iv(key.data(), iv.data());
    std::string out(data.size(), '\0');
    if (!data.empty()) {
        EXPECT_EQ(0, crypto_cipher_encrypt(c, out.data(), data.data(), data.size()));
    }
    crypto_cipher_free(c);
    return out;
}

std::string random_bytes(size_t n)
{
    std::string out(n, '\0');
    crypto_rand(out.data(), n);
    return out;
}

std::string sha1(const std::string &data)
{
    char d[DIGEST_LEN];
    EXPECT_EQ(0, crypto_digest(d, data.data(), data.size()));
    return std::string(d, DIGEST_LEN);
}

} // namespace

crypto_pk_t *rend_test_key_e3(void)
{
    // Generated on the first call and kept for the life of the process, so later calls return the
    // same pointer and do not pay for key generation again.
    static crypto_pk_t *key = nullptr;
    if (key)
        return key;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    BIGNUM *e = BN_new();
    EXPECT_EQ(1, BN_set_word(e, 3));
    EXPECT_EQ(1, EVP_PKEY_keygen_init(ctx));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024));
    // The set1 form leaves the exponent with the caller, which is why e is freed below.
    EXPECT_EQ(1, EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e));
    EVP_PKEY *pkey = nullptr;
    EXPECT_EQ(1, EVP_PKEY_keygen(ctx, &pkey));
    BN_free(e);
    EVP_PKEY_CTX_free(ctx);
    key = crypto_new_pk_from_evp_pkey_(pkey);
    return key;
}

std::string rend_test_base32(const std::string &bytes20)
{
    // Base32 carries 5 bits a character: 20 bytes are 160 bits and give 32 characters, plus one
    // for the closing zero.
    char out[REND_DESC_ID_V2_LEN_BASE32 + 1];
    base32_encode(out, sizeof(out), bytes20.data(), bytes20.size());
    return out;
}

std::string rend_test_key_digest(crypto_pk_t *key)
{
    char d[DIGEST_LEN];
    EXPECT_EQ(0, crypto_pk_get_digest(key, d));
    return std::string(d, DIGEST_LEN);
}

std::string rend_test_service_id(crypto_pk_t *key)
{
    // Sixteen base32 characters hold 80 bits, so the service id covers just the first 10 bytes of
    // the key digest.
    return rend_test_base32(rend_test_key_digest(key)).substr(0, 16);
}

rend_test_intro rend_test_intro_for(int key_index)
{
    rend_test_intro ip;
    ip.onion_key = doc_pooled_key(key_index);
    // Takes two neighbouring pool keys: index 3 uses keys 3 and 4, and index 4 uses 4 and 5.
    // Points that must not share a key need indexes at least two apart.
    ip.service_key = doc_pooled_key(key_index + 1);
    ip.identifier = rend_test_base32(rend_test_key_digest(ip.onion_key));
    return ip;
}

std::string rend_test_intro_points(const std::vector<rend_test_intro> &points)
{
    std::string out;
    for (const rend_test_intro &ip : points) {
        out += "introduction-point " + ip.identifier + "\n";
        out += "ip-address " + ip.address + "\n";
        out += "onion-port " + ip.port + "\n";
        out += "onion-key\n" + doc_public_pem(ip.onion_key);
        out += "service-key\n" + doc_public_pem(ip.service_key);
    }
    return out;
}

std::string rend_test_desc_id(crypto_pk_t *permanent_key, const std::string &secret_id_part)
{
    const std::string service_id = rend_test_key_digest(permanent_key);
    char id[DIGEST_LEN];
    // No length goes with either pointer, so secret_id_part must be a full digest of DIGEST_LEN
    // bytes.
    rend_get_descriptor_id_bytes(id, service_id.data(), secret_id_part.data());
    return rend_test_base32(std::string(id, DIGEST_LEN));
}

std::string rend_test_descriptor_unsigned(const rend_test_desc &d)
{
    // An id given in d wins over the derived one, which lets a test write a descriptor whose id
    // does not fit its key.
    const std::string id =
        d.desc_id.empty() ? rend_test_desc_id(d.permanent_key, d.secret_id_part) : d.desc_id;
    std::string text = "rendezvous-service-descriptor " + id + "\n";
    text += "version " + d.version + "\n";
    text += "permanent-key\n" + doc_public_pem(d.permanent_key);
    text += "secret-id-part " + rend_test_base32(d.secret_id_part) + "\n";
    text += "publication-time " + d.publication_time + "\n";
    text += "protocol-versions " + d.protocol_versions + "\n";
    // An empty block leaves out the keyword as well as the object, so the descriptor then has no
    // introduction-points field at all.
    if (!d.intro_block.empty()) {
        text += "introduction-points\n";
        text += doc_object(d.intro_block_type.c_str(),
                           reinterpret_cast<const uint8_t *>(d.intro_block.data()),
                           d.intro_block.size());
    }
    // Extra lines are copied as they are and must bring their own newline. They stand before the
    // signature keyword, so the signature covers them.
    for (const std::string &l : d.extra_lines)
        text += l;
    text += "signature\n";
    return text;
}

std::string rend_test_sign(const std::string &text, crypto_pk_t *key)
{
    // The digest runs over the whole text, including the final "signature" line and its newline.
    // The key is a parameter, so a test can also sign with one that is not the descriptor's
    // permanent key.
    const std::string digest = sha1(text);
    return text + doc_signature_block(key, digest.data(), digest.size());
}

std::string rend_test_descriptor(const rend_test_desc &d)
{
    return rend_test_sign(rend_test_descriptor_unsigned(d), d.permanent_key);
}

std::string rend_test_basic_entry(const std::string &cookie, const std::string &iv,
                                  const std::string &session_key)
{
    // The iv goes into the client id, so one cookie gets a different id under each iv. A client
    // finds its entry by this id and decrypts the session key with its cookie, from an all-zero
    // counter.
    const std::string client_id = sha1(cookie + iv).substr(0, REND_BASIC_AUTH_CLIENT_ID_LEN);
    return client_id + aes_ctr(cookie, std::string(CIPHER_IV_LEN, '\0'), session_key);
}

std::string rend_test_basic_block(const std::string &plain, const std::string &session_key,
                                  const std::string &iv, std::vector<std::string> entries,
                                  int groups)
{
    // Fills up to the number of entries that groups announces; entries beyond that number are
    // kept, not cut.
    while ((int)entries.size() < groups * REND_BASIC_AUTH_CLIENT_MULTIPLE)
        entries.push_back(random_bytes(REND_BASIC_AUTH_CLIENT_ENTRY_LEN));
    std::string out;
    // Layout: type byte, group count byte, entries, iv, then the encrypted text. The count has a
    // single byte, so groups must stay at 255 or below.
    out += (char)REND_BASIC_AUTH;
    out += (char)groups;
    for (const std::string &e : entries)
        out += e;
    out += iv;
    out += aes_ctr(session_key, iv, plain);
    return out;
}

std::string rend_test_encrypt_basic(const std::string &plain,
                                    const std::vector<std::string> &cookies)
{
    const std::string session_key = random_bytes(CIPHER_KEY_LEN);
    const std::string iv = random_bytes(CIPHER_IV_LEN);
    std::vector<std::string> entries;
    for (const std::string &c : cookies)
        entries.push_back(rend_test_basic_entry(c, iv, session_key));
    // Rounds up to whole groups. Taking a multiple of 16, 16 cookies give 1 + 15/16 = 1 and 17
    // give 1 + 16/16 = 2; no cookies give 1 as well, since -1/16 truncates to 0.
    const int groups = 1 + ((int)cookies.size() - 1) / REND_BASIC_AUTH_CLIENT_MULTIPLE;
    // The random entries are added before the sort so that they mix with the real ones; the same
    // loop in rend_test_basic_block then has nothing left to add.
    while ((int)entries.size() < groups * REND_BASIC_AUTH_CLIENT_MULTIPLE)
        entries.push_back(random_bytes(REND_BASIC_AUTH_CLIENT_ENTRY_LEN));
    /* Sorted, so that the order says nothing about which client is which. */
    std::sort(entries.begin(), entries.end());
    return rend_test_basic_block(plain, session_key, iv, entries, groups);
}

std::string rend_test_encrypt_stealth(const std::string &plain, const std::string &cookie)
{
    const std::string iv = random_bytes(CIPHER_IV_LEN);
    // Here the cookie itself is the key, with no session key or client entries: a type byte, the
    // iv and the encrypted text.
    return std::string(1, (char)REND_STEALTH_AUTH) + iv + aes_ctr(cookie, iv, plain);
}

std::string rend_test_cookie_base64(const std::string &cookie)
{
    char out[64];
    const int n = base64_encode(out, sizeof(out), cookie.data(), cookie.size(), 0);
    EXPECT_GT(n, 0);
    // A negative result fails the expectation above and becomes 0 here; cast directly to size_t it
    // would be a huge length.
    return std::string(out, (size_t)std::max(n, 0));
}

std::string rend_test_client_keys_entry(const std::string &name, const std::string &cookie,
                                        crypto_pk_t *client_key)
{
    std::string out = "client-name " + name + "\n";
    out += "descriptor-cookie " + rend_test_cookie_base64(cookie) + "\n";
    // Without a key the entry ends after the cookie line.
    if (client_key) {
        char *pem = nullptr;
        size_t len = 0;
        EXPECT_EQ(0, crypto_pk_write_private_key_to_string(client_key, &pem, &len));
        out += "client-key\n" + std::string(pem, len);
        // Ends the entry with a newline whatever the PEM text ends with, so that entries can be
        // joined one after another.
        if (out.back() != '\n')
            out += '\n';
        // The buffer holds a private key in plain text, so it is wiped before its memory is given
        // back.
        memwipe(pem, 0, len);
        mox_free(pem);
    }
    return out;
}
