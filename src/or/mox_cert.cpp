/* Ed25519 certificate objects: parsing into checked objects, signature checks, and making signed
 * certificates and RSA-to-ed25519 cross-certificates. The byte codecs are in wirepak/. */
#include "or/mox_cert.h"

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"

#include <cstring>

// The memcpy calls below move keys and signatures between codec arrays and crypto structs by the
// ED25519 lengths alone. A codec array of another size would make those copies overrun it or leave
// part of it unset, so a mismatch stops the build.
static_assert(ED25519_CERT_KEY_LEN == ED25519_PUBKEY_LEN &&
                  ED25519_CERT_SIG_LEN == ED25519_SIG_LEN &&
                  RSA_ED_CROSSCERT_KEY_LEN == ED25519_PUBKEY_LEN,
              "the codecs carry ed25519 keys and signatures of these sizes");

/* ---- Certificate objects ---- */

mox_cert_t *mox_cert_parse(const uint8_t *encoded, size_t len)
{
    ed25519_cert_t *parsed = nullptr;
    const ssize_t got = ed25519_cert_parse(&parsed, encoded, len);
    // The exact match matters later too: the signature is found by counting back from the end of
    // the stored bytes, which trailing data would shift.
    if (got < 0 || (size_t)got != len) {
        ed25519_cert_free(parsed);
        return nullptr;
    }
    auto *cert = static_cast<mox_cert_t *>(mox_calloc(1, sizeof(mox_cert_t)));
    // The object keeps its own copy of the exact bytes, because the signature covers them as they
    // were received. Checks and comparisons then need no second encoding, and the caller's buffer
    // may go away.
    cert->encoded = static_cast<uint8_t *>(mox_memdup(encoded, len));
    cert->encoded_len = len;
    memcpy(cert->signed_key.pubkey, ed25519_cert_getconstarray_certified_key(parsed),
           ED25519_PUBKEY_LEN);
    // The field counts hours since the epoch: 500000 becomes 1800000000 seconds. Casting before
    // the multiplication computes the product in the width of time_t.
    cert->valid_until = (time_t)ed25519_cert_get_exp_field(parsed) * 3600;
    cert->cert_type = ed25519_cert_get_cert_type(parsed);
    // A second signing-key extension refuses the certificate, since it would leave open which key
    // is meant. An extension of another type is skipped unless its flags say that it affects
    // validation; then the certificate cannot be judged without understanding it and is refused.
    for (size_t i = 0; i < ed25519_cert_getlen_ext(parsed); ++i) {
        const ed25519_cert_extension_t *ext = ed25519_cert_getconst_ext(parsed, i);
        if (ed25519_cert_extension_get_ext_type(ext) == ED25519_EXT_SIGNING_KEY) {
            if (cert->signing_key_included)
                goto err;
            cert->signing_key_included = 1;
            memcpy(cert->signing_key.pubkey,
                   ed25519_cert_extension_getconstarray_un_signing_key(ext), ED25519_PUBKEY_LEN);
        } else if (ed25519_cert_extension_get_ext_flags(ext) &
                   ED25519_EXT_FLAG_AFFECTS_VALIDATION) {
            goto err;
        }
    }
    ed25519_cert_free(parsed);
    return cert;
err:
    ed25519_cert_free(parsed);
    mox_cert_free(cert);
    return nullptr;
}

void mox_cert_free_(mox_cert_t *cert)
{
    if (!cert)
        return;
    if (cert->encoded)
        memwipe(cert->encoded, 0, cert->encoded_len);
    mox_free(cert->encoded);
    // This wipe comes after the encoding is wiped and released, because it also clears the pointer
    // and the length needed for that.
    memwipe(cert, 0, sizeof(*cert));
    mox_free_(cert);
}

int mox_cert_get_checkable_sig(ed25519_checkable_t *checkable_out, const mox_cert_t *cert,
                               const ed25519_public_key_t *pubkey)
{
    // A key given by the caller takes precedence over an included one, and the two are not
    // compared here.
    if (!pubkey) {
        if (!cert->signing_key_included)
            return -1;
        pubkey = &cert->signing_key;
    }
    checkable_out->pubkey = pubkey;
    // Guards the unsigned subtraction below, which would wrap for a shorter encoding. With 104
    // bytes, the first 40 are the signed message and the last 64 the signature.
    mox_assert(cert->encoded_len > ED25519_SIG_LEN);
    const size_t signed_len = cert->encoded_len - ED25519_SIG_LEN;
    checkable_out->msg = cert->encoded;
    checkable_out->len = signed_len;
    memcpy(checkable_out->signature.sig, cert->encoded + signed_len, ED25519_SIG_LEN);
    return 0;
}

int mox_cert_checksig(mox_cert_t *cert, const ed25519_public_key_t *pubkey, time_t now)
{
    // Expiry is tested first, so an expired certificate returns with sig_ok and sig_bad as they
    // were. A now equal to valid_until still passes. The flags are only set here, never cleared,
    // so results of earlier calls remain visible.
    if (now && now > cert->valid_until) {
        cert->cert_expired = 1;
        return -1;
    }
    ed25519_checkable_t checkable;
    if (mox_cert_get_checkable_sig(&checkable, cert, pubkey) < 0)
        return -1;
    int okay = 0;
    if (ed25519_checksig_batch(&okay, &checkable, 1) < 0) {
        cert->sig_bad = 1;
        return -1;
    }
    cert->sig_ok = 1;
    /* The key may be the included one itself, so copy through a temporary. */
    const ed25519_public_key_t verified = *checkable.pubkey;
    // signing_key_included stays as parsed, so a later check of a certificate without the
    // extension must still be given the key.
    cert->signing_key = verified;
    cert->cert_valid = 1;
    return 0;
}

// Encodes the record with an empty signature, signs everything before it, writes the signature
// over the tail, then parses and checks the result like a foreign certificate. Expiry rounds up: a
// sum of 7201 seconds plus 3599 gives hour 3, while 7200 gives hour 2.
mox_cert_t *mox_cert_create(const ed25519_keypair_t *signing_key, uint8_t cert_type,
                            const ed25519_public_key_t *signed_key, time_t now, time_t lifetime,
                            uint32_t flags)
{
    mox_cert_t *cert = nullptr;
    uint8_t *encoded = nullptr;
    ssize_t real_len;
    size_t alloc_len;
    ed25519_signature_t sig;
    ed25519_cert_t *rec = ed25519_cert_new();
    (void)ed25519_cert_set_cert_type(rec, cert_type);
    (void)ed25519_cert_set_cert_key_type(rec, CERTIFIED_KEY_ED25519);
    (void)ed25519_cert_set_exp_field(rec, (uint32_t)((now + lifetime + 3599) / 3600));
    memcpy(ed25519_cert_getarray_certified_key(rec), signed_key->pubkey, ED25519_PUBKEY_LEN);

    if (flags & MOX_CERT_INCLUDE_SIGNING_KEY) {
        ed25519_cert_extension_t *ext = ed25519_cert_extension_new();
        (void)ed25519_cert_extension_set_ext_type(ext, ED25519_EXT_SIGNING_KEY);
        (void)ed25519_cert_extension_set_ext_length(ext, ED25519_PUBKEY_LEN);
        memcpy(ed25519_cert_extension_getarray_un_signing_key(ext), signing_key->pubkey.pubkey,
               ED25519_PUBKEY_LEN);
        if (ed25519_cert_add_ext(rec, ext) < 0)
            goto err;
        (void)ed25519_cert_set_n_extensions(rec, 1);
    }

    {
        const ssize_t want = ed25519_cert_encoded_len(rec);
        mox_assert(want > 0);
        alloc_len = (size_t)want;
    }
    encoded = static_cast<uint8_t *>(mox_calloc(1, alloc_len));
    real_len = ed25519_cert_encode(encoded, alloc_len, rec);
    if (real_len < 0)
        goto err;
    mox_assert((size_t)real_len == alloc_len);
    mox_assert(alloc_len > ED25519_SIG_LEN);
    {
        static const uint8_t zeros[ED25519_SIG_LEN] = {0};
        // No signature was set in the record, so the tail must still be zero. This confirms that
        // the bytes overwritten below are the signature field.
        mox_assert(memcmp(encoded + alloc_len - ED25519_SIG_LEN, zeros, ED25519_SIG_LEN) == 0);
    }
    if (ed25519_sign(&sig, encoded, alloc_len - ED25519_SIG_LEN, signing_key) < 0) {
        log_warn(LD_BUG, "Can't sign certificate");
        goto err;
    }
    memcpy(encoded + alloc_len - ED25519_SIG_LEN, sig.sig, ED25519_SIG_LEN);

    cert = mox_cert_parse(encoded, alloc_len);
    if (!cert) {
        log_warn(LD_BUG, "Generated a certificate we cannot parse");
        goto err;
    }
    // Besides testing the new signature, this sets the validity flags and records the signing key
    // in the returned object.
    if (mox_cert_checksig(cert, &signing_key->pubkey, now) < 0) {
        log_warn(LD_BUG, "Generated a certificate whose signature we can't check");
        goto err;
    }
    mox_free(encoded);
    ed25519_cert_free(rec);
    return cert;

// cert and encoded start as null, so this label can be reached from any step.
err:
    mox_cert_free(cert);
    mox_free(encoded);
    ed25519_cert_free(rec);
    return nullptr;
}

mox_cert_t *mox_cert_dup(const mox_cert_t *cert)
{
    if (!cert)
        return nullptr;
    auto *dup = static_cast<mox_cert_t *>(mox_memdup(cert, sizeof(mox_cert_t)));
    // The byte-wise copy still shares the original's encoding; without a buffer of its own, both
    // objects would free the same memory.
    dup->encoded = static_cast<uint8_t *>(mox_memdup(cert->encoded, cert->encoded_len));
    return dup;
}

// Flags and recorded keys play no part, so a checked and an unchecked copy are equal.
int mox_cert_eq(const mox_cert_t *cert1, const mox_cert_t *cert2)
{
    mox_assert(cert1);
    mox_assert(cert2);
    if (cert1->encoded_len != cert2->encoded_len)
        return 0;
    return mox_memeq(cert1->encoded, cert2->encoded, cert1->encoded_len) ? 1 : 0;
}

int mox_cert_opt_eq(const mox_cert_t *cert1, const mox_cert_t *cert2)
{
    if (!cert1 && !cert2)
        return 1;
    if (!cert1 || !cert2)
        return 0;
    return mox_cert_eq(cert1, cert2);
}

ssize_t mox_make_rsa_ed25519_crosscert(const ed25519_public_key_t *ed_key,
                                       const crypto_pk_t *rsa_key, time_t expires, uint8_t **cert)
{
    *cert = nullptr;
    rsa_ed_crosscert_t *cc = rsa_ed_crosscert_new();
    memcpy(rsa_ed_crosscert_getarray_ed_key(cc), ed_key->pubkey, ED25519_PUBKEY_LEN);
    (void)rsa_ed_crosscert_set_expiration(cc, (uint32_t)((expires + 3599) / 3600));
    const size_t keysize = crypto_pk_keysize(rsa_key);
    /* A key above 2040 bits cannot be described by the one-byte length. */
    mox_assert(keysize <= RSA_ED_CROSSCERT_MAX_SIG);
    (void)rsa_ed_crosscert_set_sig_len(cc, (uint8_t)keysize);
    {
        // The signature array is first sized for the largest possible signature, which gives the
        // signing call room and makes the buffer below large enough for the final encoding.
        const int r = rsa_ed_crosscert_setlen_sig(cc, keysize);
        mox_assert(r == 0);
    }

    const ssize_t alloc_sz = rsa_ed_crosscert_encoded_len(cc);
    mox_assert(alloc_sz > 0);
    auto *res = static_cast<uint8_t *>(mox_calloc(1, (size_t)alloc_sz));
    ssize_t sz = rsa_ed_crosscert_encode(res, (size_t)alloc_sz, cc);
    mox_assert(sz > 0 && sz <= alloc_sz);

    // The first encoding exists to supply the signed bytes at its start. The signature goes
    // straight into the record's array, not into res.
    const int siglen = crypto_pk_private_sign(
        rsa_key, reinterpret_cast<char *>(rsa_ed_crosscert_getarray_sig(cc)), keysize,
        reinterpret_cast<const char *>(res), RSA_ED_CROSSCERT_SIGNED_LEN);
    mox_assert(siglen > 0 && (size_t)siglen <= keysize &&
               (size_t)siglen <= RSA_ED_CROSSCERT_MAX_SIG);
    {
        // The signature may be shorter than the key, so the array and its length byte are both set
        // to the real size before the second encoding replaces the first.
        const int r = rsa_ed_crosscert_setlen_sig(cc, (size_t)siglen);
        mox_assert(r == 0);
    }
    (void)rsa_ed_crosscert_set_sig_len(cc, (uint8_t)siglen);
    sz = rsa_ed_crosscert_encode(res, (size_t)alloc_sz, cc);
    mox_assert(sz > 0 && sz <= alloc_sz);
    rsa_ed_crosscert_free(cc);
    *cert = res;
    return sz;
}
