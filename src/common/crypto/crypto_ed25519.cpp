/* The ed25519 front end: back-end choice, keys, signatures, batch checks, blinding, conversion
 * of curve25519 pairs and key files. */
#define CRYPTO_ED25519_PRIVATE
#include "common/crypto/crypto_ed25519.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <sodium.h>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_format.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "ext/ed25519_common.h"
#include "ext/ed25519_openssl.h"
#include "ext/ed25519_sodium.h"

// The slots are filled by position, in the order ed25519_impl_t declares them. blind_secret_key
// and blind_public_key share one signature, so swapping their two entries would still compile and
// give wrong keys. The public functions below reach a back end only through such a table, fetched
// with get_ed_impl or handed in by the caller.
const ed25519_impl_t impl_donna = {
    ed25519_sodium_selftest,
    ed25519_sodium_seckey_expand,
    ed25519_sodium_pubkey,
    ed25519_sodium_open,
    ed25519_sodium_sign,
    ed25519_sodium_open_batch,
    ed25519_sodium_blind_secret_key,
    ed25519_sodium_blind_public_key,
    ed25519_sodium_pubkey_from_curve25519_pubkey,
};

// Only the two null slots here may be null: impl_passes_checks skips a missing selftest, and
// ed25519_checksig_batch checks entries one by one when open_batch is missing. The other slots are
// called without a test, so a new table must fill them.
const ed25519_impl_t impl_ref10 = {
    nullptr,
    ed25519_openssl_seckey_expand,
    ed25519_openssl_pubkey,
    ed25519_openssl_open,
    ed25519_openssl_sign,
    nullptr,
    ed25519_openssl_blind_secret_key,
    ed25519_openssl_blind_public_key,
    ed25519_openssl_pubkey_from_curve25519_pubkey,
};

namespace
{

// These names go into the key files and are asked for again on reading, so changing one makes
// files already written unreadable.
constexpr char SECKEY_TYPE[] = "ed25519v1-secret";
constexpr char PUBKEY_TYPE[] = "ed25519v1-public";

/* Chosen once on the main thread before workers exist; atomic so that a lazy first choice on
 * another thread is still a clean publication. */
std::atomic<const ed25519_impl_t *> ed25519_impl{nullptr};

/* TEST 3 of RFC 8032, section 7.1. */
constexpr uint8_t KAT_SEED[32] = {0xc5, 0xaa, 0x8d, 0xf4, 0x3f, 0x9f, 0x83, 0x7b, 0xed, 0xb7, 0x44,
                                  0x2f, 0x31, 0xdc, 0xb7, 0xb1, 0x66, 0xd3, 0x85, 0x35, 0x07, 0x6f,
                                  0x09, 0x4b, 0x85, 0xce, 0x3a, 0x2e, 0x0b, 0x44, 0x58, 0xf7};
constexpr uint8_t KAT_PUBKEY[32] = {
    0xfc, 0x51, 0xcd, 0x8e, 0x62, 0x18, 0xa1, 0xa3, 0x8d, 0xa4, 0x7e, 0xd0, 0x02, 0x30, 0xf0, 0x58,
    0x08, 0x16, 0xed, 0x13, 0xba, 0x33, 0x03, 0xac, 0x5d, 0xeb, 0x91, 0x15, 0x48, 0x90, 0x80, 0x25};
constexpr uint8_t KAT_MSG[2] = {0xaf, 0x82};
// Ed25519 signatures are deterministic: the nonce comes from the key and the message, not from a
// generator. A correct back end must therefore give exactly these 64 bytes.
constexpr uint8_t KAT_SIG[64] = {
    0x62, 0x91, 0xd6, 0x57, 0xde, 0xec, 0x24, 0x02, 0x48, 0x27, 0xe6, 0x9c, 0x3a, 0xbe, 0x01, 0xa3,
    0x0c, 0xe5, 0x48, 0xa2, 0x84, 0x74, 0x3a, 0x44, 0x5e, 0x36, 0x80, 0xd7, 0xdb, 0x5a, 0xc3, 0xac,
    0x18, 0xff, 0x9b, 0x53, 0x8d, 0x16, 0xf2, 0x90, 0xae, 0x67, 0xf7, 0x60, 0x98, 0x4d, 0xc6, 0x59,
    0x4a, 0x7c, 0x15, 0xe9, 0x71, 0x6e, 0xd2, 0x8d, 0xc0, 0x27, 0xbe, 0xce, 0xea, 0x1e, 0xc4, 0x0a};

// Runs the back end's own self-test, if it has one, then takes the known seed through expansion,
// public key, signing and checking.
bool impl_passes_checks(const ed25519_impl_t *impl)
{
    if (impl->selftest && impl->selftest() != 0)
        return false;
    uint8_t sk[ED25519_SECKEY_LEN], pk[ED25519_PUBKEY_LEN], sig[ED25519_SIG_LEN];
    // The order matters, since each step uses what an earlier one wrote: sk feeds pubkey and sign,
    // and pk feeds sign and open. The chain stops at the first failure, so unset output is not
    // passed on.
    bool ok = impl->seckey_expand(sk, KAT_SEED) == 0 && impl->pubkey(pk, sk) == 0 &&
              !memcmp(pk, KAT_PUBKEY, sizeof(pk)) &&
              impl->sign(sig, KAT_MSG, sizeof(KAT_MSG), sk, pk) == 0 &&
              !memcmp(sig, KAT_SIG, sizeof(sig)) &&
              impl->open(sig, KAT_MSG, sizeof(KAT_MSG), pk) == 0;
    memwipe(sk, 0, sizeof(sk));
    return ok;
}

} // namespace

// Both paths store a non-null table. get_ed_impl relies on this when it loads the pointer again
// after ed25519_init. libsodium is initialised first because the candidate's checks may already
// use it.
void ed25519_pick_impl_from(const ed25519_impl_t *candidate)
{
    mox_assert(candidate);
    /* Safe to repeat: later calls only report 1. */
    if (sodium_init() < 0)
        log_warn(LD_CRYPTO, "libsodium could not initialise; using its portable code.");
    if (impl_passes_checks(candidate)) {
        ed25519_impl.store(candidate);
        return;
    }
    log_warn(LD_CRYPTO, "The Ed25519-donna implementation seems broken; using the ref10 "
                        "implementation.");
    ed25519_impl.store(&impl_ref10);
}

const ed25519_impl_t *get_ed_impl(void)
{
    const ed25519_impl_t *impl = ed25519_impl.load();
    // Normally the choice was made during set-up and this branch is not taken. If two threads get
    // here together, both run the checks and both store a pointer to a static table, so nothing is
    // leaked or left half set.
    if (__builtin_expect(impl == nullptr, 0)) {
        ed25519_init();
        impl = ed25519_impl.load();
    }
    return impl;
}

void ed25519_init(void)
{
    ed25519_pick_impl_from(&impl_donna);
}

// Replaces an earlier choice at once and does not run impl_passes_checks. It initialises libsodium
// itself because it may be called without ed25519_init having run.
void ed25519_set_impl_params(int use_donna)
{
    if (sodium_init() < 0)
        log_warn(LD_CRYPTO, "libsodium could not initialise; using its portable code.");
    ed25519_impl.store(use_donna ? &impl_donna : &impl_ref10);
}

// Reads ED25519_SECKEY_SEED_LEN bytes of seed. The same seed gives the same key, so the caller
// must keep the seed as secret as the key itself.
int ed25519_secret_key_from_seed(ed25519_secret_key_t *seckey_out, const uint8_t *seed)
{
    mox_assert(seckey_out && seed);
    if (get_ed_impl()->seckey_expand(seckey_out->seckey, seed) != 0) {
        memwipe(seckey_out, 0, sizeof(*seckey_out));
        return -1;
    }
    return 0;
}

/* Seeds come from here for every back end: ext/ only derives keys from them. */
static void ed25519_draw_seed(uint8_t *seed, int extra_strong)
{
    if (extra_strong)
        crypto_strongest_rand(seed, ED25519_SECKEY_SEED_LEN);
    else
        crypto_rand(seed, ED25519_SECKEY_SEED_LEN);
}

int ed25519_secret_key_generate(ed25519_secret_key_t *seckey_out, int extra_strong)
{
    mox_assert(seckey_out);
    uint8_t seed[ED25519_SECKEY_SEED_LEN];
    ed25519_draw_seed(seed, extra_strong);
    const int r = ed25519_secret_key_from_seed(seckey_out, seed);
    // The seed alone is enough to rebuild the key, so it is wiped whether or not the expansion
    // worked; the result is kept in r until then.
    memwipe(seed, 0, sizeof(seed));
    return r;
}

// Uses the table it is given, not the one in use, so a particular back end can be exercised
// without changing the global choice. Unlike ed25519_secret_key_generate, it does not zero pk and
// sk on failure.
int ed25519_impl_keygen(const ed25519_impl_t *impl, uint8_t *pk, uint8_t *sk)
{
    mox_assert(impl && pk && sk);
    uint8_t seed[ED25519_SECKEY_SEED_LEN];
    ed25519_draw_seed(seed, 1);
    const int r = impl->seckey_expand(sk, seed) == 0 && impl->pubkey(pk, sk) == 0 ? 0 : -1;
    memwipe(seed, 0, sizeof(seed));
    return r;
}

int ed25519_public_key_generate(ed25519_public_key_t *pubkey_out,
                                const ed25519_secret_key_t *seckey)
{
    mox_assert(pubkey_out && seckey);
    if (get_ed_impl()->pubkey(pubkey_out->pubkey, seckey->seckey) != 0) {
        memwipe(pubkey_out, 0, sizeof(*pubkey_out));
        return -1;
    }
    return 0;
}

int ed25519_keypair_generate(ed25519_keypair_t *keypair_out, int extra_strong)
{
    mox_assert(keypair_out);
    // The secret half must come first, as the public half is derived from it. If only the second
    // step fails, the wipe below also removes the secret key already made.
    if (ed25519_secret_key_generate(&keypair_out->seckey, extra_strong) < 0 ||
        ed25519_public_key_generate(&keypair_out->pubkey, &keypair_out->seckey) < 0) {
        memwipe(keypair_out, 0, sizeof(*keypair_out));
        return -1;
    }
    return 0;
}

// The public half is hashed into the signature along with the message, so both halves of keypair
// must belong together; with a mismatched public key the signature would not verify.
int ed25519_sign(ed25519_signature_t *signature_out, const uint8_t *msg, size_t len,
                 const ed25519_keypair_t *keypair)
{
    mox_assert(signature_out && keypair && (msg || len == 0));
    // Stands in for a null msg, so that the back end gets a valid pointer even when len is 0. No
    // byte of it belongs to the message.
    static const uint8_t empty[1] = {0};
    if (get_ed_impl()->sign(signature_out->sig, msg ? msg : empty, len, keypair->seckey.seckey,
                            keypair->pubkey.pubkey) != 0) {
        memwipe(signature_out, 0, sizeof(*signature_out));
        return -1;
    }
    return 0;
}

int ed25519_checksig(const ed25519_signature_t *signature, const uint8_t *msg, size_t len,
                     const ed25519_public_key_t *pubkey)
{
    mox_assert(signature && pubkey && (msg || len == 0));
    static const uint8_t empty[1] = {0};
    return get_ed_impl()->open(signature->sig, msg ? msg : empty, len, pubkey->pubkey) == 0 ? 0
                                                                                            : -1;
}

// The result counts failures and does not say where they are: for three entries with only the
// middle one invalid it returns -1, and okay_out, if given, holds 1, 0, 1.
int ed25519_checksig_batch(int *okay_out, const ed25519_checkable_t *checkable, int n_checkable)
{
    mox_assert(n_checkable >= 0 && (checkable || n_checkable == 0));
    if (n_checkable == 0)
        return 0;
    const ed25519_impl_t *impl = get_ed_impl();

    // Without a batch slot each entry goes through ed25519_checksig, with the same return value
    // and flags as the batch path.
    if (!impl->open_batch) {
        int n_bad = 0;
        for (int i = 0; i < n_checkable; ++i) {
            const ed25519_checkable_t *ch = &checkable[i];
            const int good = ed25519_checksig(&ch->signature, ch->msg, ch->len, ch->pubkey) == 0;
            if (!good)
                ++n_bad;
            if (okay_out)
                okay_out[i] = good;
        }
        return -n_bad;
    }

    const size_t n = (size_t)n_checkable;
    static const uint8_t empty[1] = {0};
    auto **ms = static_cast<const uint8_t **>(mox_calloc(n, sizeof(uint8_t *)));
    auto *lens = static_cast<size_t *>(mox_calloc(n, sizeof(size_t)));
    auto **pks = static_cast<const uint8_t **>(mox_calloc(n, sizeof(uint8_t *)));
    auto **sigs = static_cast<const uint8_t **>(mox_calloc(n, sizeof(uint8_t *)));
    // The flags are needed for counting even when the caller wants none, so a private array then
    // takes the place of okay_out.
    int *oks = okay_out ? okay_out : static_cast<int *>(mox_calloc(n, sizeof(int)));
    for (size_t i = 0; i < n; ++i) {
        const ed25519_checkable_t *ch = &checkable[i];
        mox_assert(ch->pubkey && (ch->msg || ch->len == 0));
        ms[i] = ch->msg ? ch->msg : empty;
        lens[i] = ch->len;
        pks[i] = ch->pubkey->pubkey;
        sigs[i] = ch->signature.sig;
        // Starting from 0 means that an entry the back end leaves untouched counts as invalid.
        oks[i] = 0;
    }
    const int res = impl->open_batch(ms, lens, pks, sigs, n, oks);
    int n_bad = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!oks[i])
            ++n_bad;
    }
    /* The back end's overall answer and its flags must tell the same story. */
    mox_assert((res == 0 && n_bad == 0) || (res != 0 && n_bad > 0));

    mox_free(ms);
    mox_free(lens);
    mox_free(pks);
    mox_free(sigs);
    // Frees the flags only when they were allocated here; otherwise the array belongs to the
    // caller.
    if (oks != okay_out)
        mox_free(oks);
    return -n_bad;
}

// A curve25519 public key holds only one coordinate, which fits two Edwards points that differ in
// the sign of x. signbit picks one of them, so the wrong bit gives a valid-looking but different
// key.
int ed25519_public_key_from_curve25519_public_key(ed25519_public_key_t *pubkey_out,
                                                  const curve25519_public_key_t *pubkey_in,
                                                  int signbit)
{
    mox_assert(pubkey_out && pubkey_in);
    if (get_ed_impl()->pubkey_from_curve25519_pubkey(pubkey_out->pubkey, pubkey_in->public_key,
                                                     signbit) != 0) {
        memwipe(pubkey_out, 0, sizeof(*pubkey_out));
        return -1;
    }
    return 0;
}

// The curve25519 secret becomes the scalar half unchanged. The nonce prefix, which curve25519 has
// no use for, is the first 32 bytes of SHA-512 over that secret and a label. Nothing random
// enters, so the same input pair gives the same ed25519 pair each time.
int ed25519_keypair_from_curve25519_keypair(ed25519_keypair_t *out, int *signbit_out,
                                            const curve25519_keypair_t *inp)
{
    mox_assert(out && signbit_out && inp);
    *signbit_out = 0;
    ed25519_keypair_t kp;
    ed25519_public_key_t check;
    uint8_t hash[DIGEST512_LEN];
    int result = -1;

    memcpy(kp.seckey.seckey, inp->seckey.secret_key, CURVE25519_SECKEY_LEN);
    crypto_digest_t *d = crypto_digest512_new(DIGEST_SHA512);
    crypto_digest_add_bytes(d, reinterpret_cast<const char *>(inp->seckey.secret_key),
                            CURVE25519_SECKEY_LEN);
    // sizeof takes in the whole array, including the terminating zero of a string literal. Hashing
    // a different length would change the nonce prefix of every converted key.
    crypto_digest_add_bytes(d, ED25519_CONVERSION_LABEL, sizeof(ED25519_CONVERSION_LABEL));
    crypto_digest_get_digest(d, reinterpret_cast<char *>(hash), sizeof(hash));
    crypto_digest_free(d);
    memcpy(kp.seckey.seckey + CURVE25519_SECKEY_LEN, hash,
           ED25519_SECKEY_LEN - CURVE25519_SECKEY_LEN);

    if (ed25519_public_key_generate(&kp.pubkey, &kp.seckey) == 0) {
        // The top bit of the last byte of an encoded point is the sign of x. A last byte of 0x25,
        // as in KAT_PUBKEY, gives 0; 0xa5 would give 1.
        const int signbit = kp.pubkey.pubkey[31] >> 7;
        const int conv =
            ed25519_public_key_from_curve25519_public_key(&check, &inp->pubkey, signbit);
        /* Both halves of inp come from one secret; if they disagree the pair is corrupt. */
        mox_assert(conv == 0 && ed25519_pubkey_eq(&check, &kp.pubkey));
        memcpy(out, &kp, sizeof(kp));
        *signbit_out = signbit;
        result = 0;
    } else {
        memwipe(out, 0, sizeof(*out));
    }
    memwipe(hash, 0, sizeof(hash));
    memwipe(&check, 0, sizeof(check));
    memwipe(&kp, 0, sizeof(kp));
    return result;
}

int ed25519_public_blind(ed25519_public_key_t *out, const ed25519_public_key_t *inp,
                         const uint8_t *param)
{
    mox_assert(out && inp && param);
    // The result is built in a local because out may be inp. In that case a failure zeroes the
    // input key too, so a caller that still needs it must pass a separate out.
    ed25519_public_key_t blinded;
    if (get_ed_impl()->blind_public_key(blinded.pubkey, inp->pubkey, param) != 0) {
        memwipe(out, 0, sizeof(*out));
        return -1;
    }
    memcpy(out, &blinded, sizeof(blinded));
    memwipe(&blinded, 0, sizeof(blinded));
    return 0;
}

// The two halves are blinded independently, then the public key is derived again from the blinded
// secret and compared. As with ed25519_public_blind, a failure with out equal to inp wipes the
// input pair.
int ed25519_keypair_blind(ed25519_keypair_t *out, const ed25519_keypair_t *inp,
                          const uint8_t *param)
{
    mox_assert(out && inp && param);
    const ed25519_impl_t *impl = get_ed_impl();
    ed25519_keypair_t kp;
    ed25519_public_key_t check;
    int result = -1;
    if (impl->blind_secret_key(kp.seckey.seckey, inp->seckey.seckey, param) == 0 &&
        impl->blind_public_key(kp.pubkey.pubkey, inp->pubkey.pubkey, param) == 0 &&
        impl->pubkey(check.pubkey, kp.seckey.seckey) == 0) {
        /* A pair whose halves belong together blinds to a pair whose halves belong together. */
        mox_assert(ed25519_pubkey_eq(&check, &kp.pubkey));
        memcpy(out, &kp, sizeof(kp));
        result = 0;
    } else {
        memwipe(out, 0, sizeof(*out));
    }
    memwipe(&kp, 0, sizeof(kp));
    memwipe(&check, 0, sizeof(check));
    return result;
}

int ed25519_seckey_write_to_file(const ed25519_secret_key_t *seckey, const char *filename,
                                 const char *tag)
{
    mox_assert(seckey && filename && tag);
    return crypto_write_tagged_contents_to_file(filename, SECKEY_TYPE, tag, seckey->seckey,
                                                sizeof(seckey->seckey));
}

int ed25519_pubkey_write_to_file(const ed25519_public_key_t *pubkey, const char *filename,
                                 const char *tag)
{
    mox_assert(pubkey && filename && tag);
    return crypto_write_tagged_contents_to_file(filename, PUBKEY_TYPE, tag, pubkey->pubkey,
                                                sizeof(pubkey->pubkey));
}

namespace
{

/* Reads exactly len key bytes of typestring into out. */
int read_exact_key(uint8_t *out, size_t len, char **tag_out, const char *filename,
                   const char *typestring)
{
    mox_assert(out && tag_out && filename);
    *tag_out = nullptr;
    // Gives the key size as the room in out; a shorter key comes back as a smaller count, not as
    // an error, and is turned down below.
    const ssize_t n =
        crypto_read_tagged_contents_from_file(filename, typestring, tag_out, out, (ssize_t)len);
    if (n >= 0 && (size_t)n == len)
        return 0;
    // errno is saved first because the wipe and the free may change it. A file with 20 key bytes
    // where 32 are wanted is no read error, so it gets EINVAL.
    const int err = n < 0 ? errno : EINVAL;
    memwipe(out, 0, len);
    mox_free(*tag_out);
    errno = err;
    return -1;
}

} // namespace

int ed25519_seckey_read_from_file(ed25519_secret_key_t *seckey_out, char **tag_out,
                                  const char *filename)
{
    mox_assert(seckey_out);
    // The size and the type name go together: 64 bytes here, 32 in ed25519_pubkey_read_from_file.
    // A file of the other kind is refused.
    return read_exact_key(seckey_out->seckey, sizeof(seckey_out->seckey), tag_out, filename,
                          SECKEY_TYPE);
}

int ed25519_pubkey_read_from_file(ed25519_public_key_t *pubkey_out, char **tag_out,
                                  const char *filename)
{
    mox_assert(pubkey_out);
    return read_exact_key(pubkey_out->pubkey, sizeof(pubkey_out->pubkey), tag_out, filename,
                          PUBKEY_TYPE);
}

void ed25519_keypair_free_(ed25519_keypair_t *kp)
{
    if (!kp)
        return;
    // Must come before the free, since the memory may not be touched afterwards.
    memwipe(kp, 0, sizeof(*kp));
    mox_free(kp);
}

// Returns 1 for equal keys, the opposite sense of memcmp and of the functions here that return 0
// on success.
int ed25519_pubkey_eq(const ed25519_public_key_t *key1, const ed25519_public_key_t *key2)
{
    mox_assert(key1 && key2);
    return mox_memeq(key1->pubkey, key2->pubkey, ED25519_PUBKEY_LEN);
}
