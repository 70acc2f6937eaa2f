/* Parses arbitrary bytes as a sealed box; whatever parses must encode back to the same bytes.
 * Boxes with a cheap specifier are also opened, which must fail cleanly or give a secret that fits
 * the box. */
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_pwbox.h"
#include "common/util.h"
#include "wirepak/pwbox.h"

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
        initialised = true;
    }
    pwbox_encoded_t *box = nullptr;
    ssize_t r = pwbox_encoded_parse(&box, data, size);
    if (r < 0) {
        if (box || (r != -1 && r != -2))
            abort();
        return 0;
    }
    if ((size_t)r != size || !box)
        abort();
    const ssize_t len = pwbox_encoded_encoded_len(box);
    if (len != r)
        abort();
    std::vector<uint8_t> out((size_t)len);
    if (pwbox_encoded_encode(out.data(), out.size() - 1, box) != -2)
        abort();
    if (pwbox_encoded_encode(out.data(), out.size(), box) != len)
        abort();
    if (memcmp(out.data(), data, size))
        abort();

    /* Only type-0 specifiers with a modest count: others may ask for billions of rounds. */
    const size_t h = pwbox_encoded_getlen_skey_header(box);
    const uint8_t *hdr = pwbox_encoded_getconstarray_skey_header(box);
    const bool cheap = (h == 9 && hdr[8] <= 0x60) || (h == 10 && hdr[0] == 0 && hdr[9] <= 0x60);
    const size_t datalen = pwbox_encoded_getlen_data(box);
    pwbox_encoded_free(box);
    if (cheap) {
        uint8_t *secret = nullptr;
        size_t secret_len = 0;
        int o = crypto_unpwbox(&secret, &secret_len, data, size, "fuzz", 4);
        if (o == PWBOX_OPEN_OK) {
            if (!secret || secret_len + 4 > datalen)
                abort();
            mox_free(secret);
        } else if (secret || (o != PWBOX_OPEN_BAD_SECRET && o != PWBOX_OPEN_CORRUPTED)) {
            abort();
        }
    }
    return 0;
}
