/*
 * Checks Ed25519 key derivation, signing, verification, blinding, conversion from curve25519 and
 * key files against RFC 8032 vectors, OpenSSL's signer and libsodium. The back end in use is
 * process-wide state set by ed25519_set_impl_params, so tests that switch it hold an ImplGuard,
 * directly or through with_each_impl, which runs a test body once for each back end. Results that
 * must not depend on the back end are compared across the two, or with bytes made outside the
 * module. The file tests use a fixture that owns a temporary directory and a fresh key pair, and
 * feed the readers both written and hand-damaged files.
 */
#define CRYPTO_ED25519_PRIVATE
#include "common/crypto/crypto_ed25519.h"

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_format.h"
#include "common/di_ops.h"
#include "common/util.h"
#include "ext/ed25519_common.h"
#include "ext/ed25519_openssl.h"
#include "ext/ed25519_sodium.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using bytes = std::vector<uint8_t>;

// gtest runs SetUp of a registered environment before the first test, so the crypto library is
// initialised before any test draws random bytes or touches a back end.
class Ed25519Env : public ::testing::Environment
{
  public:
    void SetUp() override { ASSERT_EQ(crypto_early_init(), 0); }
};
// gtest takes ownership of the environment and deletes it. The variable exists so that
// registration runs during static initialisation, ahead of RUN_ALL_TESTS.
const auto *const env = ::testing::AddGlobalTestEnvironment(new Ed25519Env);

// Two digits make one byte, so "af82" gives a 2-byte vector. Failures are reported with EXPECT
// because ASSERT macros return void and can't be used in a function that returns a value.
bytes unhex(const char *hex)
{
    bytes b(strlen(hex) / 2);
    // RFC 8032's first vector has an empty message. data() of an empty vector may be null, so the
    // decoder isn't called for it.
    if (b.empty())
        return b;
    EXPECT_EQ(0, base16_decode(reinterpret_cast<char *>(b.data()), b.size(), hex, strlen(hex)));
    return b;
}

// A vector lets EXPECT_EQ compare and print contents. Raw arrays would decay to pointers and be
// compared by address.
bytes to_bytes(const uint8_t *p, size_t n)
{
    return bytes(p, p + n);
}

/* The back end in use at start-up comes back after each test. */
class ImplGuard
{
  public:
    ImplGuard() : saved_(get_ed_impl()) {}
    // The setter takes a flag and not a table, so the saved pointer is turned back into one: 1 for
    // impl_donna, 0 for anything else.
    ~ImplGuard() { ed25519_set_impl_params(saved_ == &impl_donna); }

  private:
    // Compared by address only and never dereferenced or freed here.
    const ed25519_impl_t *saved_;
};

/* Runs body once with each back end forced. */
template <typename F> void with_each_impl(F body)
{
    // An ASSERT that fails inside body returns from the lambda only. The loop then still runs the
    // other back end, and the guard restores the selection when this function returns.
    ImplGuard guard;
    for (int use_donna : {1, 0}) {
        // Adds the back end's name to each failure message from body, since the same source line
        // runs twice.
        SCOPED_TRACE(use_donna ? "libsodium back end" : "OpenSSL back end");
        ed25519_set_impl_params(use_donna);
        body();
    }
}

/* RFC 8032, section 7.1: TEST 1, TEST 2, TEST 3 and TEST SHA(abc). */
struct rfc8032_vector {
    // All hex text: 64 digits for seed and public key, 128 for the signature, and any even number,
    // including none, for the message.
    const char *seed, *pubkey, *msg, *sig;
};
const rfc8032_vector RFC8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// Walks the whole path for each vector: seed to expanded secret key, to public key, to signature,
// to check. Signing is deterministic, so every stage can be compared byte for byte with the
// published values.
TEST(Ed25519, Rfc8032FromSeed)
{
    with_each_impl([] {
        for (const auto &v : RFC8032) {
            const bytes seed = unhex(v.seed), msg = unhex(v.msg);
            ed25519_keypair_t kp;
            ASSERT_EQ(ed25519_secret_key_from_seed(&kp.seckey, seed.data()), 0);
            ASSERT_EQ(ed25519_public_key_generate(&kp.pubkey, &kp.seckey), 0);
            EXPECT_EQ(to_bytes(kp.pubkey.pubkey, 32), unhex(v.pubkey)) << v.seed;
            ed25519_signature_t sig;
            // The empty message goes in as a null pointer with length 0, so the signer must cope
            // with null when there is nothing to read.
            ASSERT_EQ(ed25519_sign(&sig, msg.empty() ? nullptr : msg.data(), msg.size(), &kp), 0);
            EXPECT_EQ(to_bytes(sig.sig, 64), unhex(v.sig)) << v.seed;
            EXPECT_EQ(ed25519_checksig(&sig, msg.data(), msg.size(), &kp.pubkey), 0);
            /* Any other message, or a flipped bit anywhere in the signature, fails. */
            const uint8_t other = 0x01;
            // None of the four messages is the single byte 0x01, so this is a wrong message for
            // each vector.
            EXPECT_EQ(ed25519_checksig(&sig, &other, 1, &kp.pubkey), -1);
            // A stride of 37 picks 14 bits, 0 to 481: seven in the first half of the signature and
            // seven in the second. As 37 is odd, the position within the byte changes too; bit 37
            // is byte 4, bit 5.
            for (int bit = 0; bit < 512; bit += 37) {
                // A fresh copy each round keeps exactly one bit wrong. Flipping in place would
                // pile up the damage and hide which bit was accepted.
                ed25519_signature_t bad = sig;
                bad.sig[bit / 8] ^= (uint8_t)(1 << (bit % 8));
                EXPECT_EQ(ed25519_checksig(&bad, msg.data(), msg.size(), &kp.pubkey), -1) << bit;
            }
        }
    });
}

// Signing must work from the 64-byte expanded key alone, since the seed is never handed to the
// module here. Matching the same vectors also shows which layout the module expects in seckey.
TEST(Ed25519, Rfc8032FromExpandedKey)
{
    /* The expanded key made here, outside the module: SHA-512 of the seed, first half clamped. */
    with_each_impl([] {
        for (const auto &v : RFC8032) {
            const bytes seed = unhex(v.seed), msg = unhex(v.msg);
            ed25519_keypair_t kp;
            // The 64-byte digest fills the whole secret key. The first half becomes the scalar
            // once clamped; the second half stays as it is and feeds the nonce when signing.
            ASSERT_EQ(crypto_digest512(reinterpret_cast<char *>(kp.seckey.seckey),
                                       reinterpret_cast<const char *>(seed.data()), 32,
                                       DIGEST_SHA512),
                      0);
            // Clears the three lowest bits, which makes the scalar a multiple of 8, the curve's
            // cofactor.
            kp.seckey.seckey[0] &= 248;
            // The scalar is little-endian, so byte 31 is its top: bit 255 is cleared and bit 254
            // set. For example 0xff becomes 0x7f and 0x00 becomes 0x40.
            kp.seckey.seckey[31] = (uint8_t)((kp.seckey.seckey[31] & 127) | 64);
            ASSERT_EQ(ed25519_public_key_generate(&kp.pubkey, &kp.seckey), 0);
            EXPECT_EQ(to_bytes(kp.pubkey.pubkey, 32), unhex(v.pubkey));
            ed25519_signature_t sig;
            ASSERT_EQ(ed25519_sign(&sig, msg.data(), msg.size(), &kp), 0);
            EXPECT_EQ(to_bytes(sig.sig, 64), unhex(v.sig));
        }
    });
}

using pkey_ptr = std::unique_ptr<EVP_PKEY, c_deleter<EVP_PKEY_free>>;
using mdctx_ptr = std::unique_ptr<EVP_MD_CTX, c_deleter<EVP_MD_CTX_free>>;

/* OpenSSL's own one-shot signature from a seed. */
bytes openssl_sign_from_seed(const uint8_t *seed, const bytes &msg)
{
    // OpenSSL's raw Ed25519 private key is the 32-byte seed and not the 64-byte expanded key,
    // which is why the tests that use this signer must start from a seed.
    pkey_ptr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, 32));
    mdctx_ptr ctx(EVP_MD_CTX_new());
    bytes sig(64);
    size_t siglen = sig.size();
    EXPECT_TRUE(key && ctx);
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL takes no separate
    // digest for this key type.
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
    // siglen goes in as the room in sig and comes back as the length written, 64 for Ed25519.
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &siglen, msg.data(), msg.size()), 1);
    return sig;
}

// Random keys and messages extend the fixed vectors. Three signers, OpenSSL and the two back ends,
// must produce identical bytes, which is possible because Ed25519 signatures hold no randomness.
TEST(Ed25519, BothBackEndsMatchAnIndependentSigner)
{
    ImplGuard guard;
    for (int round = 0; round < 8; ++round) {
        uint8_t seed[32];
        crypto_rand(seed, sizeof(seed));
        // Lengths run 0, 97, 194 and so on up to 679, so the messages cover the empty case and
        // both sides of SHA-512's 128-byte block size.
        bytes msg((size_t)(round * 97));
        if (!msg.empty())
            crypto_rand(msg.data(), msg.size());
        const bytes want = openssl_sign_from_seed(seed, msg);
        for (int use_donna : {1, 0}) {
            ed25519_set_impl_params(use_donna);
            ed25519_keypair_t kp;
            ASSERT_EQ(ed25519_secret_key_from_seed(&kp.seckey, seed), 0);
            ASSERT_EQ(ed25519_public_key_generate(&kp.pubkey, &kp.seckey), 0);
            ed25519_signature_t sig;
            ASSERT_EQ(ed25519_sign(&sig, msg.data(), msg.size(), &kp), 0);
            EXPECT_EQ(to_bytes(sig.sig, 64), want) << round << " " << use_donna;
            /* And each back end accepts what the other signed. */
            ed25519_set_impl_params(!use_donna);
            EXPECT_EQ(ed25519_checksig(&sig, msg.data(), msg.size(), &kp.pubkey), 0);
        }
    }
}

/* S + order: the same equation, but S is not reduced. */
void add_order(uint8_t *s)
{
    // The order of the base point's group, 2^252 plus a smaller number, stored lowest byte first
    // like S itself. That is why the highest byte, 0x10, comes last.
    static const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0,    0,    0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. For example 0x20 + 0xed
        // gives 0x10d: 0x0d is stored and 1 carried. A reduced S is below the order, so the total
        // stays below 2^254 and nothing is lost after the last byte.
        const unsigned v = s[i] + order[i] + carry;
        s[i] = (uint8_t)v;
        carry = v >> 8;
    }
}

// Starts from a vector that verifies and changes one thing at a time, so each refusal can only
// come from that change.
TEST(Ed25519, MalformedSignaturesAndKeysAreRefused)
{
    with_each_impl([] {
        const auto &v = RFC8032[2];
        const bytes msg = unhex(v.msg);
        ed25519_public_key_t pk;
        memcpy(pk.pubkey, unhex(v.pubkey).data(), 32);
        ed25519_signature_t good;
        memcpy(good.sig, unhex(v.sig).data(), 64);
        ASSERT_EQ(ed25519_checksig(&good, msg.data(), msg.size(), &pk), 0);

        // A reduced S is below 2^253, so the top three bits of the last byte must be clear. Here
        // that byte is 0x0a, and 0x20 turns it into 0x2a. The bits are tried one by one and then
        // all together.
        for (uint8_t top : {0x20, 0x40, 0x80, 0xe0}) {
            ed25519_signature_t bad = good;
            bad.sig[63] |= top;
            EXPECT_EQ(ed25519_checksig(&bad, msg.data(), msg.size(), &pk), -1) << (int)top;
        }
        ed25519_signature_t unreduced = good;
        add_order(unreduced.sig + 32);
        // Proves that the next check tests something new: 0x0a + 0x10 is 0x1a, so the top three
        // bits are still clear. Looking at those bits alone would let this signature through; S
        // has to be compared with the order.
        ASSERT_LT(unreduced.sig[63], 0x20);
        EXPECT_EQ(ed25519_checksig(&unreduced, msg.data(), msg.size(), &pk), -1);

        /* y = 2 is not on the curve. */
        ed25519_public_key_t not_point;
        memset(&not_point, 0, sizeof(not_point));
        // Coordinates are stored lowest byte first, so a 2 in byte 0 with zeros elsewhere is y = 2
        // with the sign bit clear.
        not_point.pubkey[0] = 2;
        EXPECT_EQ(ed25519_checksig(&good, msg.data(), msg.size(), &not_point), -1);
    });
}

// The batch result is zero or minus the number of bad signatures, and okay gets 1 or 0 for each
// entry in order. The damage builds up through the test, so the order of the steps matters.
TEST(Ed25519, BatchCheck)
{
    with_each_impl([] {
        ed25519_keypair_t kp[3];
        const char *msgs[3] = {"first", "second", "third"};
        ed25519_checkable_t ch[3];
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(ed25519_keypair_generate(&kp[i], 0), 0);
            // The entry borrows the key and the message by pointer, so kp and msgs must outlive
            // ch. The signature is held in the entry itself.
            ch[i].pubkey = &kp[i].pubkey;
            ch[i].msg = reinterpret_cast<const uint8_t *>(msgs[i]);
            ch[i].len = strlen(msgs[i]);
            ASSERT_EQ(ed25519_sign(&ch[i].signature, ch[i].msg, ch[i].len, &kp[i]), 0);
        }
        // -7 is neither verdict, so a slot that the batch check leaves unwritten would spoil the
        // sum below.
        int okay[3] = {-7, -7, -7};
        EXPECT_EQ(ed25519_checksig_batch(okay, ch, 3), 0);
        EXPECT_EQ(okay[0] + okay[1] + okay[2], 3);
        // Without an okay array only the count comes back. The call must still give the same count
        // as with one.
        EXPECT_EQ(ed25519_checksig_batch(nullptr, ch, 3), 0);

        // The middle entry is damaged so that the neighbours on both sides show that one bad
        // signature doesn't spoil the others' verdicts.
        ch[1].signature.sig[5] ^= 0x10;
        EXPECT_EQ(ed25519_checksig_batch(okay, ch, 3), -1);
        EXPECT_EQ(okay[0], 1);
        EXPECT_EQ(okay[1], 0);
        EXPECT_EQ(okay[2], 1);
        EXPECT_EQ(ed25519_checksig_batch(nullptr, ch, 3), -1);

        /* A valid signature checked against another key counts as bad too. */
        ch[2].pubkey = &kp[0].pubkey;
        // Entry 1 is still damaged, so with entry 2 now under the wrong key two are bad and only
        // entry 0 passes.
        EXPECT_EQ(ed25519_checksig_batch(okay, ch, 3), -2);
        EXPECT_EQ(okay[0], 1);
        EXPECT_EQ(okay[2], 0);

        // An empty batch succeeds, and null pointers are accepted because there is nothing to
        // read.
        EXPECT_EQ(ed25519_checksig_batch(nullptr, nullptr, 0), 0);
    });
}

TEST(Ed25519, GeneratedKeysSignAndAreClamped)
{
    with_each_impl([] {
        for (int strong : {0, 1}) {
            ed25519_keypair_t kp;
            ASSERT_EQ(ed25519_keypair_generate(&kp, strong), 0);
            EXPECT_EQ(kp.seckey.seckey[0] & 7, 0);
            // The mask covers bits 254 and 255 of the scalar: the first must be set and the second
            // clear, as clamping leaves them.
            EXPECT_EQ(kp.seckey.seckey[31] & 0xc0, 0x40);
            ed25519_public_key_t again;
            // Deriving the public key again from the secret half shows that the generated halves
            // belong together.
            ASSERT_EQ(ed25519_public_key_generate(&again, &kp.seckey), 0);
            EXPECT_TRUE(ed25519_pubkey_eq(&again, &kp.pubkey));
            ed25519_signature_t sig;
            ASSERT_EQ(ed25519_sign(&sig, nullptr, 0, &kp), 0);
            EXPECT_EQ(ed25519_checksig(&sig, nullptr, 0, &kp.pubkey), 0);
        }
    });
}

// Each call names its table, so the selection isn't changed and no ImplGuard is needed. The same
// input goes through both tables and every intermediate result must match, which pins down the
// step where they would part.
TEST(Ed25519, BackEndSlotsAgree)
{
    /* The slots the front end does not reach on its own, called side by side. */
    uint8_t seed[32], param[32];
    crypto_rand(seed, sizeof(seed));
    crypto_rand(param, sizeof(param));
    uint8_t sk1[64], sk2[64], pk1[32], pk2[32];
    ASSERT_EQ(impl_donna.seckey_expand(sk1, seed), 0);
    ASSERT_EQ(impl_ref10.seckey_expand(sk2, seed), 0);
    EXPECT_EQ(to_bytes(sk1, 64), to_bytes(sk2, 64));
    // Input and output are the same buffer, so both back ends must allow blinding in place. From
    // here on sk1 and sk2 hold blinded keys, and the public keys below are derived from those.
    ASSERT_EQ(impl_donna.blind_secret_key(sk1, sk1, param), 0);
    ASSERT_EQ(impl_ref10.blind_secret_key(sk2, sk2, param), 0);
    EXPECT_EQ(to_bytes(sk1, 64), to_bytes(sk2, 64));
    ASSERT_EQ(impl_donna.pubkey(pk1, sk1), 0);
    ASSERT_EQ(impl_ref10.pubkey(pk2, sk2), 0);
    EXPECT_EQ(to_bytes(pk1, 32), to_bytes(pk2, 32));

    // Key generation overwrites both buffers with a new random pair, public key first in the
    // argument list.
    ASSERT_EQ(ed25519_impl_keygen(&impl_donna, pk1, sk1), 0);
    ASSERT_EQ(ed25519_impl_keygen(&impl_ref10, pk2, sk2), 0);
    // These keys are random and must differ, so they can't be compared with each other. Instead
    // each back end derives the public key from the secret key that the other one generated.
    EXPECT_NE(to_bytes(sk1, 64), to_bytes(sk2, 64));
    uint8_t check[32];
    ASSERT_EQ(impl_ref10.pubkey(check, sk1), 0);
    EXPECT_EQ(to_bytes(check, 32), to_bytes(pk1, 32));
    ASSERT_EQ(impl_donna.pubkey(check, sk2), 0);
    EXPECT_EQ(to_bytes(check, 32), to_bytes(pk2, 32));

    EXPECT_EQ(impl_donna.selftest(), 0);
    // The OpenSSL table leaves these two slots null, so code that goes through a table must test
    // them before calling.
    EXPECT_EQ(impl_ref10.selftest, nullptr);
    EXPECT_EQ(impl_ref10.open_batch, nullptr);
}

// The property under test is that someone who holds only the public key and the parameter reaches
// the same blinded public key as the owner of the secret key, and can check signatures made with
// it.
TEST(Ed25519, Blinding)
{
    uint8_t param[ED25519_BLIND_PARAM_LEN];
    crypto_rand(param, sizeof(param));
    ed25519_keypair_t kp;
    ASSERT_EQ(ed25519_keypair_generate(&kp, 0), 0);
    // Lives outside the lambda so that the key from the first back end is still there to compare
    // when the second one runs.
    bytes first_pub;
    with_each_impl([&] {
        ed25519_keypair_t blinded;
        ASSERT_EQ(ed25519_keypair_blind(&blinded, &kp, param), 0);
        ed25519_public_key_t pub_only, derived;
        ASSERT_EQ(ed25519_public_blind(&pub_only, &kp.pubkey, param), 0);
        ASSERT_EQ(ed25519_public_key_generate(&derived, &blinded.seckey), 0);
        EXPECT_TRUE(ed25519_pubkey_eq(&pub_only, &blinded.pubkey));
        // Three routes must meet: blinding the pair, blinding the public key alone, and deriving
        // the public key from the blinded secret key.
        EXPECT_TRUE(ed25519_pubkey_eq(&derived, &blinded.pubkey));
        EXPECT_FALSE(ed25519_pubkey_eq(&blinded.pubkey, &kp.pubkey));
        // The second half of the secret key, which feeds the nonce, must change along with the
        // scalar. Otherwise the blinded and the original key would share nonce input.
        EXPECT_NE(0, memcmp(blinded.seckey.seckey + 32, kp.seckey.seckey + 32, 32));

        const uint8_t msg[] = "descriptor";
        ed25519_signature_t sig;
        // sizeof counts the terminating zero, so 11 bytes are signed. The checks below must use
        // the same length.
        ASSERT_EQ(ed25519_sign(&sig, msg, sizeof(msg), &blinded), 0);
        EXPECT_EQ(ed25519_checksig(&sig, msg, sizeof(msg), &pub_only), 0);
        EXPECT_EQ(ed25519_checksig(&sig, msg, sizeof(msg), &kp.pubkey), -1);

        /* Another parameter, another key; the same one, the same key on both back ends. */
        uint8_t param2[ED25519_BLIND_PARAM_LEN];
        memcpy(param2, param, sizeof(param2));
        param2[0] ^= 1;
        ed25519_public_key_t other;
        ASSERT_EQ(ed25519_public_blind(&other, &kp.pubkey, param2), 0);
        EXPECT_FALSE(ed25519_pubkey_eq(&other, &pub_only));
        if (first_pub.empty())
            first_pub = to_bytes(pub_only.pubkey, 32);
        else
            EXPECT_EQ(to_bytes(pub_only.pubkey, 32), first_pub);

        /* In place. */
        ed25519_keypair_t inplace = kp;
        // Works on a copy, because kp is needed unchanged when the second back end runs. The whole
        // pair is compared, so reading the input after overwriting it would show.
        ASSERT_EQ(ed25519_keypair_blind(&inplace, &inplace, param), 0);
        EXPECT_EQ(0, memcmp(&inplace, &blinded, sizeof(inplace)));
    });
}

// Blinding must refuse a public key that has any part outside the prime-order group, and must
// leave zeros in the output.
TEST(Ed25519, BlindingRefusesPointsOutsideTheGroup)
{
    uint8_t param[ED25519_BLIND_PARAM_LEN] = {7};
    // All but "not on the curve" decode to real curve points, so a check that the point decodes is
    // not enough to refuse them.
    struct {
        const char *name, *hex;
    } cases[] = {
        {"identity", "0100000000000000000000000000000000000000000000000000000000000000"},
        {"order 4", "0000000000000000000000000000000000000000000000000000000000000000"},
        {"not on the curve", "0200000000000000000000000000000000000000000000000000000000000000"},
        {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
    };
    with_each_impl([&] {
        for (const auto &c : cases) {
            ed25519_public_key_t in, out;
            memcpy(in.pubkey, unhex(c.hex).data(), 32);
            // A non-zero fill makes the later zero check meaningful: the refusal itself must have
            // cleared the output.
            memset(&out, 0x55, sizeof(out));
            EXPECT_EQ(ed25519_public_blind(&out, &in, param), -1) << c.name;
            EXPECT_TRUE(safe_mem_is_zero(&out, sizeof(out))) << c.name;
        }
        /* A real key plus a point of order 8. */
        ed25519_keypair_t kp;
        ASSERT_EQ(ed25519_keypair_generate(&kp, 0), 0);
        ed25519_public_key_t mixed, out;
        // The sum is a valid point and is not of small order, so a list of known small-order
        // points would miss it. Only a check of membership in the prime-order group finds the
        // added part.
        ASSERT_EQ(
            crypto_core_ed25519_add(mixed.pubkey, kp.pubkey.pubkey, unhex(cases[3].hex).data()), 0);
        EXPECT_EQ(ed25519_public_blind(&out, &mixed, param), -1);
        // The same key without the added point is accepted with the same parameter, so the refusal
        // above is due to that point alone.
        EXPECT_EQ(ed25519_public_blind(&out, &kp.pubkey, param), 0);
    });
}

TEST(Ed25519, CurveKeyConversion)
{
    with_each_impl([] {
        // Each random key has about an even chance of either sign, so six rounds will usually meet
        // both.
        for (int round = 0; round < 6; ++round) {
            curve25519_keypair_t ckp;
            ASSERT_EQ(curve25519_keypair_generate(&ckp, 0), 0);
            ed25519_keypair_t ekp;
            int signbit = -1;
            ASSERT_EQ(ed25519_keypair_from_curve25519_keypair(&ekp, &signbit, &ckp), 0);
            EXPECT_TRUE(signbit == 0 || signbit == 1);
            // The sign of x is kept in the top bit of the last public key byte.
            EXPECT_EQ(signbit, ekp.pubkey.pubkey[31] >> 7);
            // The scalar carries over unchanged, so both key pairs rest on the same secret number.
            EXPECT_EQ(0, memcmp(ekp.seckey.seckey, ckp.seckey.secret_key, 32));

            ed25519_public_key_t conv;
            // A curve25519 public key holds no sign, so the caller has to supply the bit that came
            // out of the pair conversion.
            ASSERT_EQ(ed25519_public_key_from_curve25519_public_key(&conv, &ckp.pubkey, signbit),
                      0);
            EXPECT_TRUE(ed25519_pubkey_eq(&conv, &ekp.pubkey));
            /* The other sign is the negated point: another key. */
            ed25519_public_key_t neg;
            ASSERT_EQ(ed25519_public_key_from_curve25519_public_key(&neg, &ckp.pubkey, !signbit),
                      0);
            EXPECT_FALSE(ed25519_pubkey_eq(&neg, &ekp.pubkey));
            // Negating a point changes x and keeps y. The first 31 bytes are therefore equal, and
            // the keys differ only through the sign bit in byte 31.
            EXPECT_EQ(0, memcmp(neg.pubkey, conv.pubkey, 31));

            /* libsodium's own map back to curve25519 gives the original key. */
            uint8_t back[32];
            ASSERT_EQ(crypto_sign_ed25519_pk_to_curve25519(back, ekp.pubkey.pubkey), 0);
            EXPECT_EQ(0, memcmp(back, ckp.pubkey.public_key, 32));

            const uint8_t msg[] = "cross-certificate";
            ed25519_signature_t sig;
            ASSERT_EQ(ed25519_sign(&sig, msg, sizeof(msg), &ekp), 0);
            EXPECT_EQ(ed25519_checksig(&sig, msg, sizeof(msg), &conv), 0);
        }
    });
}

TEST(Ed25519, ConversionOfMinusOneIsRefused)
{
    /* u = p - 1 would need a division by zero. */
    curve25519_public_key_t u;
    // The prime is 2^255 - 19 and its lowest byte is 0xed, so this little-endian text ending in 7f
    // is p - 1. The map is y = (u - 1) / (u + 1), and u + 1 is then 0 modulo p.
    memcpy(u.public_key,
           unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").data(), 32);
    with_each_impl([&] {
        ed25519_public_key_t out;
        memset(&out, 0x55, sizeof(out));
        EXPECT_EQ(ed25519_public_key_from_curve25519_public_key(&out, &u, 0), -1);
        EXPECT_TRUE(safe_mem_is_zero(&out, sizeof(out)));
    });
    /* The base point: u = 9 maps to y = 4/5 with x positive. */
    curve25519_public_key_t nine;
    // With u = 9 the map gives (9 - 1) / (9 + 1) = 8/10 = 4/5, whose encoding is the known base
    // point. The last argument, 0, asks for positive x.
    memset(&nine, 0, sizeof(nine));
    nine.public_key[0] = 9;
    ed25519_public_key_t base;
    ASSERT_EQ(ed25519_public_key_from_curve25519_public_key(&base, &nine, 0), 0);
    EXPECT_EQ(to_bytes(base.pubkey, 32),
              unhex("5866666666666666666666666666666666666666666666666666666666666666"));
}

int failing_selftest(void)
{
    return -1;
}

// Makes a real signature and then flips one bit, keeping the return code. The fault can be found
// only by looking at the signature, not at the result of the call.
int wrong_sign(uint8_t *sig, const uint8_t *m, size_t mlen, const uint8_t *sk, const uint8_t *pk)
{
    const int r = ed25519_sodium_sign(sig, m, mlen, sk, pk);
    sig[0] ^= 1;
    return r;
}

// Covers both ways of choosing a back end: by testing a candidate, which falls back to impl_ref10
// with a warning, and by a forced flag. The guard is needed because every step changes the
// process-wide selection.
TEST(Ed25519, BackEndChoice)
{
    ImplGuard guard;
    {
        // The inner scope ends this capture before the loop below opens its own, so warnings are
        // counted for each case separately.
        log_capture logs;
        ed25519_init();
        EXPECT_EQ(get_ed_impl(), &impl_donna);
        EXPECT_EQ(logs.count(LOG_WARN, LD_CRYPTO, "seems broken"), 0);
    }
    // Each broken table is a copy of impl_donna with one slot replaced, which leaves the real
    // table intact for other tests.
    ed25519_impl_t no_selftest = impl_donna;
    no_selftest.selftest = failing_selftest;
    ed25519_impl_t bad_signer = impl_donna;
    bad_signer.sign = wrong_sign;
    // One candidate reports its own failure; the other passes its self-test and signs wrongly.
    // Both must be rejected, so the self-test alone can't decide.
    for (const ed25519_impl_t *broken : {&no_selftest, &bad_signer}) {
        log_capture logs;
        ed25519_pick_impl_from(broken);
        EXPECT_EQ(get_ed_impl(), &impl_ref10);
        EXPECT_EQ(logs.count(LOG_WARN, LD_CRYPTO,
                             "The Ed25519-donna implementation seems broken; using the ref10 "
                             "implementation."),
                  1);
    }
    ed25519_set_impl_params(1);
    EXPECT_EQ(get_ed_impl(), &impl_donna);
    ed25519_set_impl_params(0);
    EXPECT_EQ(get_ed_impl(), &impl_ref10);
}

// Gives each test its own directory, a key file path that doesn't exist yet and a new key pair.
// Tests either write through the module or use put to store exact bytes.
class Ed25519File : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/mox_ed25519_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/key";
        ASSERT_EQ(ed25519_keypair_generate(&kp_, 0), 0);
    }
    void TearDown() override
    {
        // Results are ignored because a test may not have created either file. Both go first,
        // since rmdir removes only an empty directory.
        unlink(file_.c_str());
        unlink((file_ + ".tmp").c_str());
        rmdir(dir_.c_str());
    }
    std::string raw() const
    {
        std::ifstream in(file_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    void put(const std::string &content) const
    {
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out.write(content.data(), (std::streamsize)content.size());
    }
    /* Both readers must refuse the file with EINVAL, a zeroed key and a null tag. */
    void expect_refused(const std::string &what)
    {
        ed25519_secret_key_t sk;
        ed25519_public_key_t pk;
        // Both outputs start non-zero, so the zero checks pass only if the readers cleared them.
        memset(&sk, 0x33, sizeof(sk));
        memset(&pk, 0x33, sizeof(pk));
        // A non-null marker that is never dereferenced. It shows that the reader itself sets the
        // tag to null on failure.
        char *tag = reinterpret_cast<char *>(1);
        // errno is cleared before each call, so an EINVAL left by an earlier one can't satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(ed25519_seckey_read_from_file(&sk, &tag, file_.c_str()), -1) << what;
        EXPECT_EQ(errno, EINVAL) << what;
        EXPECT_EQ(tag, nullptr);
        EXPECT_TRUE(safe_mem_is_zero(&sk, sizeof(sk))) << what;
        tag = reinterpret_cast<char *>(1);
        errno = 0;
        EXPECT_EQ(ed25519_pubkey_read_from_file(&pk, &tag, file_.c_str()), -1) << what;
        EXPECT_EQ(errno, EINVAL) << what;
        EXPECT_EQ(tag, nullptr);
        EXPECT_TRUE(safe_mem_is_zero(&pk, sizeof(pk))) << what;
    }

    std::string dir_, file_;
    ed25519_keypair_t kp_;
};

TEST_F(Ed25519File, SecretKeyRoundTrip)
{
    ASSERT_EQ(ed25519_seckey_write_to_file(&kp_.seckey, file_.c_str(), "type0"), 0);
    EXPECT_EQ(raw().size(), 96u);
    // The text is 3 + 16 + 2 + 5 + 3 = 29 characters, so three zero bytes fill the 32-byte header.
    // With the 64-byte key that makes the 96 above.
    EXPECT_EQ(raw().substr(0, 32), "== ed25519v1-secret: type0 ==" + std::string(3, '\0'));
    ed25519_secret_key_t sk;
    char *tag = nullptr;
    ASSERT_EQ(ed25519_seckey_read_from_file(&sk, &tag, file_.c_str()), 0);
    EXPECT_STREQ(tag, "type0");
    EXPECT_EQ(0, memcmp(&sk, &kp_.seckey, sizeof(sk)));
    // The tag is allocated by the reader and belongs to the caller after a successful read.
    mox_free(tag);

    /* The public-key reader refuses a secret-key file. */
    ed25519_public_key_t pk;
    EXPECT_EQ(ed25519_pubkey_read_from_file(&pk, &tag, file_.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Ed25519File, PublicKeyRoundTrip)
{
    ASSERT_EQ(ed25519_pubkey_write_to_file(&kp_.pubkey, file_.c_str(), "type0"), 0);
    EXPECT_EQ(raw().size(), 64u);
    ed25519_public_key_t pk;
    char *tag = nullptr;
    ASSERT_EQ(ed25519_pubkey_read_from_file(&pk, &tag, file_.c_str()), 0);
    EXPECT_STREQ(tag, "type0");
    EXPECT_TRUE(ed25519_pubkey_eq(&pk, &kp_.pubkey));
    mox_free(tag);
}

TEST_F(Ed25519File, WrongSizesAreRefused)
{
    std::string hdr = "== ed25519v1-public: t ==";
    hdr.resize(32, '\0');
    // One byte too many, and further down one too few. The header is valid in both, so only the
    // key length can cause the refusal.
    put(hdr + std::string(33, 'k'));
    ed25519_public_key_t pk;
    char *tag = nullptr;
    EXPECT_EQ(ed25519_pubkey_read_from_file(&pk, &tag, file_.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    put(hdr + std::string(31, 'k'));
    EXPECT_EQ(ed25519_pubkey_read_from_file(&pk, &tag, file_.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);

    std::string shdr = "== ed25519v1-secret: t ==";
    shdr.resize(32, '\0');
    // Covers no key at all, the length of a public key, and one byte either side of the right 64.
    for (size_t n : {0, 32, 63, 65}) {
        put(shdr + std::string(n, 'k'));
        ed25519_secret_key_t sk;
        EXPECT_EQ(ed25519_seckey_read_from_file(&sk, &tag, file_.c_str()), -1) << n;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(tag, nullptr);
    }
}

// Cuts a valid file at every length short of the full one: 96 cuts for the secret key and 64 for
// the public key. Below 32 bytes the header is broken; from 32 on it is whole and the key is
// short.
TEST_F(Ed25519File, TruncationSweep)
{
    for (int secret : {1, 0}) {
        if (secret)
            ASSERT_EQ(ed25519_seckey_write_to_file(&kp_.seckey, file_.c_str(), "sweep"), 0);
        else
            ASSERT_EQ(ed25519_pubkey_write_to_file(&kp_.pubkey, file_.c_str(), "sweep"), 0);
        // Taken before the inner loop, because put overwrites the same file on each pass.
        const std::string full = raw();
        for (size_t len = 0; len < full.size(); ++len) {
            put(full.substr(0, len));
            expect_refused((secret ? "secret " : "public ") + std::to_string(len));
        }
    }
}

// SetUp creates the directory but no key file. The cause, ENOENT, must reach the caller and not be
// replaced by the EINVAL used for malformed contents.
TEST_F(Ed25519File, MissingFileKeepsReaderError)
{
    ed25519_public_key_t pk;
    char *tag = nullptr;
    errno = 0;
    EXPECT_EQ(ed25519_pubkey_read_from_file(&pk, &tag, file_.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(Ed25519, KeypairFreeAndEquality)
{
    ed25519_keypair_t *kp = nullptr;
    // Freeing a null pointer must be harmless.
    ed25519_keypair_free(kp);
    kp = static_cast<ed25519_keypair_t *>(mox_malloc(sizeof(*kp)));
    ASSERT_EQ(ed25519_keypair_generate(kp, 0), 0);
    ed25519_public_key_t copy = kp->pubkey;
    EXPECT_TRUE(ed25519_pubkey_eq(&copy, &kp->pubkey));
    // Only the sign bit differs, so equality must cover the last byte in full and not just the y
    // coordinate.
    copy.pubkey[31] ^= 0x80;
    EXPECT_FALSE(ed25519_pubkey_eq(&copy, &kp->pubkey));
    ed25519_keypair_free(kp);
    // The free also resets the caller's own variable, which guards against later use of the old
    // pointer.
    EXPECT_EQ(kp, nullptr);
}

} // namespace
