/* Parses arbitrary bytes as an ed25519 certificate, as its codec record and as a certificate
 * object, and as a cross-certificate. A record that parses must encode back to the bytes it
 * consumed; an object that parses must survive a signature check against its own key. */
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/util.h"
#include "or/mox_cert.h"
#include "wirepak/ed25519_cert.h"
#include "wirepak/rsa_ed_crosscert.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool initialised = false;
    if (!initialised) {
        if (crypto_early_init() < 0)
            abort();
        ed25519_init();
        initialised = true;
    }

    ed25519_cert_t *rec = nullptr;
    ssize_t r = ed25519_cert_parse(&rec, data, size);
    if (r < 0) {
        if (rec || (r != -1 && r != -2))
            abort();
    } else {
        if (!rec || (size_t)r > size)
            abort();
        /* The stored lengths are rewritten from the bodies, which parsing made equal. */
        const ssize_t want = ed25519_cert_encoded_len(rec);
        if (want != r)
            abort();
        std::vector<uint8_t> out((size_t)want);
        if (ed25519_cert_encode(out.data(), out.size(), rec) != want ||
            memcmp(out.data(), data, (size_t)want) != 0)
            abort();
        ed25519_cert_free(rec);
    }

    mox_cert_t *cert = mox_cert_parse(data, size);
    if (cert) {
        if (cert->encoded_len != size || memcmp(cert->encoded, data, size) != 0)
            abort();
        mox_cert_t *dup = mox_cert_dup(cert);
        if (!mox_cert_eq(cert, dup))
            abort();
        mox_cert_free(dup);
        const ed25519_public_key_t key = cert->signed_key;
        (void)mox_cert_checksig(cert, cert->signing_key_included ? nullptr : &key, 1);
        if (cert->sig_ok && cert->sig_bad)
            abort();
        mox_cert_free(cert);
    }

    rsa_ed_crosscert_t *cc = nullptr;
    r = rsa_ed_crosscert_parse(&cc, data, size);
    if (r < 0) {
        if (cc || (r != -1 && r != -2))
            abort();
    } else {
        if (!cc || rsa_ed_crosscert_get_end_of_signed(cc) != data + 36)
            abort();
        std::vector<uint8_t> out((size_t)r);
        if (rsa_ed_crosscert_encode(out.data(), out.size(), cc) != r ||
            memcmp(out.data(), data, (size_t)r) != 0)
            abort();
        rsa_ed_crosscert_free(cc);
    }
    return 0;
}
