/* Differential fuzzer for byte buffers: the input is a program of operations run on two buf_t
 * and, side by side, on two plain byte queues; any difference aborts.
 *
 * Each operation is one opcode byte (low bit: which buffer; the rest, modulo 12: the operation)
 * and a 16-bit little-endian length N: add N counter bytes, drain N, fetch N, move up to N bytes
 * to the other buffer, pull up N, peek N, look for a byte, look for the N % 8 bytes that follow,
 * copy over the other buffer, clear, swap the two, add the N % 64 bytes that follow. */
#define BUFFERS_PRIVATE
#include "or/link/cell_st.h"
#include "or/mainloop/buffers.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace
{

constexpr size_t MAX_HELD = 256u * 1024; /* per buffer, so that every step stays quick */

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "buffer differs from the oracle: %s\n", what);
        abort();
    }
}

struct side {
    buf_t *buf;
    std::deque<uint8_t> q;
};

void compare_shape(const side &s)
{
    assert_buf_ok(s.buf);
    check(buf_datalen(s.buf) == s.q.size(), "length");
}

void compare_whole(const side &s)
{
    compare_shape(s);
    size_t n = s.q.size();
    check(s.buf->head || n == 0, "chunks");
    size_t i = 0;
    for (const chunk_t *ch = s.buf->head; ch; ch = ch->next)
        for (size_t k = 0; k < ch->datalen; ++k, ++i)
            check(i < n && (uint8_t)ch->data[k] == s.q[i], "contents");
    check(i == n, "contents length");
}

int oracle_find(const std::deque<uint8_t> &q, const uint8_t *s, size_t n)
{
    if (n == 0)
        return 0;
    auto it = std::search(q.begin(), q.end(), s, s + n);
    return it == q.end() ? -1 : (int)(it - q.begin());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    side sides[2] = {{buf_new(), {}}, {buf_new_with_capacity(100), {}}};
    const size_t total_before = buf_get_total_allocation();
    std::vector<uint8_t> tmp;
    uint8_t fill = 0;
    size_t i = 0;
    while (i + 3 <= size) {
        uint8_t op = data[i];
        size_t n = ((size_t)data[i + 1] | ((size_t)data[i + 2] << 8));
        i += 3;
        side &a = sides[op & 1];
        side &b = sides[(op & 1) ^ 1];
        switch ((op >> 1) % 12) {
        case 0: { /* add N bytes of a running counter */
            n = std::min(n, MAX_HELD - std::min(MAX_HELD, a.q.size()));
            tmp.resize(n);
            for (size_t k = 0; k < n; ++k)
                tmp[k] = fill++;
            int r = write_to_buf((const char *)tmp.data(), n, a.buf);
            check(r == (int)(a.q.size() + n), "write result");
            a.q.insert(a.q.end(), tmp.begin(), tmp.end());
            break;
        }
        case 1: /* drain */
            n = std::min(n, a.q.size());
            buf_remove_from_front(a.buf, n);
            a.q.erase(a.q.begin(), a.q.begin() + (ptrdiff_t)n);
            break;
        case 2: { /* fetch */
            n = std::min(n, a.q.size());
            tmp.resize(n + 1);
            int r = fetch_from_buf((char *)tmp.data(), n, a.buf);
            check(std::equal(tmp.begin(), tmp.begin() + (ptrdiff_t)n, a.q.begin()), "fetch");
            a.q.erase(a.q.begin(), a.q.begin() + (ptrdiff_t)n);
            check(r == (int)a.q.size(), "fetch result");
            break;
        }
        case 3: { /* move to the other buffer */
            size_t flushlen = std::min(n, MAX_HELD - std::min(MAX_HELD, b.q.size()));
            size_t want = std::min(flushlen, a.q.size());
            size_t before = flushlen;
            int r = move_buf_to_buf(b.buf, a.buf, &flushlen);
            check(r == (int)want && flushlen == before - want, "move result");
            b.q.insert(b.q.end(), a.q.begin(), a.q.begin() + (ptrdiff_t)want);
            a.q.erase(a.q.begin(), a.q.begin() + (ptrdiff_t)want);
            break;
        }
        case 4: { /* pull-up: the prefix must then be contiguous in the head */
            buf_pullup(a.buf, n);
            size_t want = std::min(n, a.q.size());
            if (want) {
                check(a.buf->head && a.buf->head->datalen >= want, "pullup length");
                check(std::equal(a.q.begin(), a.q.begin() + (ptrdiff_t)want,
                                 (const uint8_t *)a.buf->head->data),
                      "pullup contents");
            }
            break;
        }
        case 5: { /* peek */
            n = std::min(n, a.q.size());
            tmp.resize(n + 1);
            peek_from_buf((char *)tmp.data(), n, a.buf);
            check(std::equal(tmp.begin(), tmp.begin() + (ptrdiff_t)n, a.q.begin()), "peek");
            break;
        }
        case 6: { /* find a byte */
            char ch = (char)(n & 0xff);
            auto it = std::find(a.q.begin(), a.q.end(), (uint8_t)ch);
            int want = it == a.q.end() ? -1 : (int)(it - a.q.begin());
            check(buf_find_offset_of_char(a.buf, ch) == want, "find char");
            break;
        }
        case 7: { /* find up to 7 bytes that follow in the input */
            size_t len = std::min<size_t>(n % 8, size - i);
            const uint8_t *needle = data + i;
            i += len;
            check(buf_find_string_offset(a.buf, (const char *)needle, len) ==
                      oracle_find(a.q, needle, len),
                  "find string");
            break;
        }
        case 8: { /* copy replaces the other buffer */
            check(generic_buffer_set_to_copy(&b.buf, a.buf) == 0, "copy result");
            b.q = a.q;
            check(buf_allocation(b.buf) == buf_allocation(a.buf), "copy allocation");
            break;
        }
        case 9:
            buf_clear(a.buf);
            a.q.clear();
            break;
        case 10:
            std::swap(a.buf, b.buf);
            std::swap(a.q, b.q);
            break;
        case 11: { /* add up to 63 bytes that follow in the input */
            size_t len = std::min<size_t>(n % 64, size - i);
            int r = write_to_buf((const char *)data + i, len, a.buf);
            check(r == (int)(a.q.size() + len), "write result");
            a.q.insert(a.q.end(), data + i, data + i + len);
            i += len;
            break;
        }
        }
        /* Each operation checks the bytes it touched; the rest is compared at the end. */
        compare_shape(sides[0]);
        compare_shape(sides[1]);
        check(buf_get_total_allocation() - total_before ==
                  buf_allocation(sides[0].buf) + buf_allocation(sides[1].buf),
              "process-wide total");
    }
    compare_whole(sides[0]);
    compare_whole(sides[1]);
    buf_free(sides[0].buf);
    buf_free(sides[1].buf);
    check(buf_get_total_allocation() == total_before, "total after free");
    return 0;
}
