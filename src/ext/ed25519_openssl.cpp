/* The ed25519 back end whose hashes and verification are OpenSSL's. */
#include "ext/ed25519_openssl.h"

#include <cstring>
#include <initializer_list>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/crypto_log.h"
#include "common/log.h"
#include "common/util.h"
#include "ext/ed25519_common.h"

namespace
{

// Bytes of seed that go into the key hash; the caller must supply all of them.
constexpr size_t SEED_LEN = 32;
// Serves both as the length of each half of an expanded key and as the offset of its second half,
// so sk + HALF is the nonce prefix.
constexpr size_t HALF = 32;
constexpr size_t SHA512_LEN = 64;

using md_ctx_ptr = std::unique_ptr<EVP_MD_CTX, c_deleter<EVP_MD_CTX_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, c_deleter<EVP_PKEY_free>>;

// A borrowed view of bytes: the memory must outlive the hash_pieces call that reads it.
struct piece {
    const uint8_t *p;
    size_t len;
};

/* SHA-512 of the pieces in order. */
int hash_pieces(uint8_t *out64, std::initializer_list<piece> pieces)
{
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    // ok is carried through every step, so after a failed allocation or step the remaining calls
    // are skipped.
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr);
    for (const piece &pc : pieces)
        ok = ok && EVP_DigestUpdate(ctx.get(), pc.p, pc.len);
    unsigned int len = 0;
    ok = ok && EVP_DigestFinal_ex(ctx.get(), out64, &len) && len == SHA512_LEN;
    if (!ok) {
        crypto_log_errors(LOG_WARN, "computing an ed25519 hash");
        return -1;
    }
    return 0;
}

int blinding_factor(uint8_t *factor, const uint8_t *param)
{
    // Zeroed because the clamp and the copy below run even when the hash failed; the factor is
    // then meaningless, and callers must look at the result first.
    uint8_t h[SHA512_LEN] = {0};
    const int r = hash_pieces(h, {{reinterpret_cast<const uint8_t *>(ED25519_BLIND_FACTOR_LABEL),
                                   sizeof(ED25519_BLIND_FACTOR_LABEL) - 1},
                                  {param, 32}});
    ed25519_common_clamp(h);
    memcpy(factor, h, 32);
    memwipe(h, 0, sizeof(h));
    return r;
}

} // namespace

int ed25519_openssl_seckey_expand(uint8_t *sk, const uint8_t *seed)
{
    uint8_t h[SHA512_LEN] = {0};
    if (hash_pieces(h, {{seed, SEED_LEN}}) < 0)
        return -1;
    // Clamping changes only the first 32 bytes; the other 32 stay as hashed and become the nonce
    // prefix.
    ed25519_common_clamp(h);
    memcpy(sk, h, sizeof(h));
    memwipe(h, 0, sizeof(h));
    return 0;
}

int ed25519_openssl_pubkey(uint8_t *pk, const uint8_t *sk)
{
    return ed25519_common_pubkey(pk, sk);
}

// The order is a little over 2^252, so a reduced S has its top three bits clear. A last byte of
// 0x20 is refused at once, while 0x1f passes the mask and is left for OpenSSL to judge.
int ed25519_openssl_open(const uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *pk)
{
    /* S is far too large: no arithmetic needed to refuse it. */
    if (sig[63] & 0xe0)
        return -1;
    pkey_ptr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32));
    md_ctx_ptr ctx(EVP_MD_CTX_new());
    if (!key || !ctx) {
        crypto_log_errors(LOG_WARN, "checking an ed25519 signature");
        return -1;
    }
    // The digest argument is null because Ed25519 fixes its own hash. Results are compared with 1
    // since OpenSSL reports failure as zero or as a negative value.
    int ok = EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
             EVP_DigestVerify(ctx.get(), sig, 64, m, mlen) == 1;
    /* A bad signature or key is the signer's doing, not ours: nothing worth logging. */
    if (!ok)
        ERR_clear_error();
    return ok ? 0 : -1;
}

// The nonce comes from the prefix and the message, so no random source is needed. sig is written
// only after both hashes have succeeded. pk must belong to sk, as it goes into the second hash
// unchecked.
int ed25519_openssl_sign(uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *sk,
                         const uint8_t *pk)
{
    uint8_t nonce[SHA512_LEN], hram[SHA512_LEN], r[32], R[32];
    int res = hash_pieces(nonce, {{sk + HALF, HALF}, {m, mlen}});
    if (res == 0)
        res = ed25519_common_sign_commit(R, r, nonce);
    if (res == 0)
        res = hash_pieces(hram, {{R, sizeof(R)}, {pk, 32}, {m, mlen}});
    if (res == 0) {
        memcpy(sig, R, sizeof(R));
        ed25519_common_sign_finish(sig + 32, r, hram, sk);
    }
    memwipe(nonce, 0, sizeof(nonce));
    memwipe(hram, 0, sizeof(hram));
    memwipe(r, 0, sizeof(r));
    return res;
}

int ed25519_openssl_blind_secret_key(uint8_t *out, const uint8_t *inp, const uint8_t *param)
{
    uint8_t factor[32], prefix[SHA512_LEN], scalar[32];
    int r = blinding_factor(factor, param);
    if (r == 0)
        r = hash_pieces(prefix, {{reinterpret_cast<const uint8_t *>(ED25519_BLIND_NONCE_LABEL),
                                  sizeof(ED25519_BLIND_NONCE_LABEL) - 1},
                                 {inp + HALF, HALF}});
    if (r == 0) {
        // The product goes to a local buffer, and the prefix hash has already read inp, so out may
        // be the same buffer.
        ed25519_common_blind_scalar(scalar, inp, factor);
        memcpy(out, scalar, sizeof(scalar));
        memcpy(out + HALF, prefix, HALF);
    }
    memwipe(factor, 0, sizeof(factor));
    memwipe(prefix, 0, sizeof(prefix));
    memwipe(scalar, 0, sizeof(scalar));
    return r;
}

// The factor is the one used for the secret key, so the pair still matches: factor·(a·B) =
// (a·factor)·B.
int ed25519_openssl_blind_public_key(uint8_t *out, const uint8_t *inp, const uint8_t *param)
{
    uint8_t factor[32];
    int r = blinding_factor(factor, param);
    if (r == 0)
        r = ed25519_common_blind_point(out, inp, factor);
    memwipe(factor, 0, sizeof(factor));
    return r;
}

int ed25519_openssl_pubkey_from_curve25519_pubkey(uint8_t *out, const uint8_t *inp, int signbit)
{
    return ed25519_common_pubkey_from_curve25519_pubkey(out, inp, signbit);
}
