/* Parses arbitrary bytes as each link-handshake body; whatever parses must encode back to exactly
 * the bytes it consumed. */
#include "common/util.h"
#include "wirepak/link_handshake.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

/* Encodes into a buffer of the reported size and compares with what the parser consumed. */
template <typename LenFn, typename EncFn>
static void expect_same(const uint8_t *data, ssize_t consumed, LenFn len_fn, EncFn enc_fn)
{
    const ssize_t len = len_fn();
    if (len != consumed)
        abort();
    std::vector<uint8_t> out((size_t)len + 1);
    if (len > 0 && enc_fn(out.data(), (size_t)len - 1) != -2)
        abort();
    if (enc_fn(out.data(), out.size()) != len)
        abort();
    if (len && memcmp(out.data(), data, (size_t)len))
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    certs_cell_t *certs = nullptr;
    ssize_t r = certs_cell_parse(&certs, data, size);
    if (r >= 0) {
        if ((size_t)r > size || !certs)
            abort();
        expect_same(
            data, r, [&] { return certs_cell_encoded_len(certs); },
            [&](uint8_t *o, size_t a) { return certs_cell_encode(o, a, certs); });
    } else if (certs || r != -2) {
        abort(); /* no certs input can be invalid, only short */
    }
    certs_cell_free(certs);

    auth_challenge_cell_t *chal = nullptr;
    r = auth_challenge_cell_parse(&chal, data, size);
    if (r >= 0) {
        if ((size_t)r > size || !chal)
            abort();
        expect_same(
            data, r, [&] { return auth_challenge_cell_encoded_len(chal); },
            [&](uint8_t *o, size_t a) { return auth_challenge_cell_encode(o, a, chal); });
    } else if (chal || r != -2) {
        abort();
    }
    auth_challenge_cell_free(chal);

    auth_ctx_t *ctx = auth_ctx_new();
    for (uint8_t is_ed = 0; is_ed <= 2; ++is_ed) {
        auth_ctx_set_is_ed(ctx, is_ed);
        auth1_t *a = nullptr;
        r = auth1_parse(&a, data, size, ctx);
        if (is_ed == 2) {
            if (r != -1 || a)
                abort();
            continue;
        }
        if (r >= 0) {
            const size_t fixed = is_ed ? AUTH1_FIXED_LEN_ED : AUTH1_FIXED_LEN;
            if ((size_t)r != size || auth1_get_end_of_signed(a) != data + fixed ||
                auth1_get_end_of_fixed_part(a) != data + fixed - AUTH1_RAND_LEN)
                abort();
            expect_same(
                data, r, [&] { return auth1_encoded_len(a, ctx); },
                [&](uint8_t *o, size_t av) { return auth1_encode(o, av, a, ctx); });
        } else if (a || r != -2) {
            abort();
        }
        auth1_free(a);
    }
    auth_ctx_free(ctx);
    return 0;
}
