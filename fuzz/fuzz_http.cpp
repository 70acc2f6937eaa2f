/* Cuts HTTP messages out of arbitrary bytes, arriving in arbitrary pieces, and checks that what
 * comes out is exactly what went in, within the limits. */
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/proto_http.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr size_t kMaxHeader = 2048;
constexpr size_t kMaxBody = 4096;

std::string contents(const buf_t *b)
{
    std::string s(buf_datalen(b), '\0');
    if (!s.empty())
        peek_from_buf(s.data(), s.size(), b);
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    /* The first byte picks the chunk size and the options, the rest is the stream. */
    const uint8_t ctl = data[0];
    const int force_complete = ctl & 1;
    const bool want_headers = !(ctl & 2);
    const size_t step = 1 + (ctl >> 2) * 7;
    const char *in = (const char *)data + 1;
    const size_t len = size - 1;

    buf_t *buf = buf_new_with_capacity(1);
    std::string taken;
    size_t fed = 0;
    for (int round = 0; round < 10000; ++round) {
        if (fed < len) {
            size_t n = len - fed < step ? len - fed : step;
            if (write_to_buf(in + fed, n, buf) < 0)
                abort();
            fed += n;
        }
        const std::string before = contents(buf);
        /* Reading the header block alone takes nothing and agrees with the whole message. */
        char *peeked = nullptr;
        int has_length = 0;
        size_t length = 0;
        const int p =
            peek_buf_http_headers(buf, kMaxHeader, kMaxBody, &peeked, &has_length, &length);
        if (contents(buf) != before || (p == 1) != (peeked != nullptr) ||
            (p == 1 && (length >= kMaxBody || before.compare(0, strlen(peeked), peeked) != 0)))
            abort();
        char *headers = nullptr, *body = nullptr;
        size_t used = 0;
        int r = fetch_from_buf_http(buf, want_headers ? &headers : nullptr, kMaxHeader, &body,
                                    &used, kMaxBody, force_complete);
        /* Done needs the header block; a refused block refuses the message. */
        if ((r == 1 && p != 1) || ((p == -1) != (r == -1)) ||
            (r == 1 && has_length && !force_complete && used != length))
            abort();
        mox_free(peeked);
        if (r == 1) {
            if (!body || body[used] != '\0' || used >= kMaxBody)
                abort();
            const size_t consumed = before.size() - buf_datalen(buf);
            if (consumed < used + 4 || consumed - used >= kMaxHeader)
                abort();
            const size_t hl = consumed - used;
            std::string msg = before.substr(0, hl);
            if (msg.compare(hl - 4, 4, "\r\n\r\n") != 0)
                abort();
            if (want_headers && (memcmp(headers, msg.data(), hl) || headers[hl] != '\0'))
                abort();
            msg.append(body, used);
            if (before != msg + contents(buf))
                abort();
            taken += msg;
            mox_free(headers);
            mox_free(body);
        } else {
            if (r != 0 && r != -1)
                abort();
            if (headers || body || used || contents(buf) != before)
                abort();
            if (r == -1 || fed == len)
                break;
        }
        assert_buf_ok(buf);
    }
    if (taken + contents(buf) != std::string(in, fed))
        abort();
    buf_free(buf);
    return 0;
}
