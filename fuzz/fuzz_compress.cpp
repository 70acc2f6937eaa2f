/* Decompresses arbitrary bytes, whole and incrementally, in both formats, and checks that no
 * output ever passes the decompression-bomb limit and that every state's charge is given back. */
#define COMPRESS_PRIVATE
#include "common/compress.h"
#include "common/log.h"
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/buffers_compress.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

/* Output room offered per call in the incremental run. */
constexpr size_t kRoom = 4096;

void check_one_shot(const char *in, size_t len, compress_method_t method, int complete_only)
{
    char *out = nullptr;
    size_t out_len = 0;
    if (mox_gzip_uncompress(&out, &out_len, in, len, method, complete_only, LOG_INFO) == 0) {
        if (!out || out[out_len] != '\0' || is_compression_bomb(len, out_len))
            abort();
        mox_free(out);
    } else if (out || out_len) {
        abort();
    }
}

void check_incremental(const char *in, size_t len, compress_method_t method)
{
    mox_zlib_state_t *st = mox_zlib_new(0, method, HIGH_COMPRESSION);
    if (!st)
        abort();
    char room[kRoom];
    const char *ip = in;
    size_t ilen = len;
    size_t produced = 0;
    for (int i = 0; i < 100000; ++i) {
        char *op = room;
        size_t olen = sizeof(room);
        const size_t ilen_before = ilen;
        mox_zlib_output_t r = mox_zlib_process(st, &op, &olen, &ip, &ilen, 1);
        produced += sizeof(room) - olen;
        if (r == MOX_ZLIB_ERR || r == MOX_ZLIB_DONE)
            break;
        /* Still going: the stream is within its limit. */
        if (is_compression_bomb(len - ilen, produced))
            abort();
        /* A stream cut short makes no more progress. */
        if (olen == sizeof(room) && ilen == ilen_before)
            break;
    }
    /* Abandoned within one call's room of the limit. */
    if (is_compression_bomb(len - ilen, produced > kRoom ? produced - kRoom : 0))
        abort();
    mox_zlib_free(st);
}

void check_buffer_write(const char *in, size_t len, compress_method_t method)
{
    mox_zlib_state_t *st = mox_zlib_new(0, method, LOW_COMPRESSION);
    buf_t *buf = buf_new();
    const size_t half = len / 2;
    if (write_to_buf_zlib(buf, st, in, half, 0) == 0)
        (void)write_to_buf_zlib(buf, st, in + half, len - half, 1);
    /* Whatever happened, the output is bounded by the input. */
    if (buf_datalen(buf) >
        CHECK_FOR_COMPRESSION_BOMB_AFTER + (MAX_UNCOMPRESSION_FACTOR + 1) * len + (size_t)65536 * 2)
        abort();
    assert_buf_ok(buf);
    buf_free(buf);
    mox_zlib_free(st);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    /* Bad input warns; the warnings of millions of inputs would only fill the disk. */
    static const bool quiet = (init_logging(1), true);
    (void)quiet;
    const char *in = (const char *)data;
    (void)detect_compression_method(in, size);
    for (compress_method_t m : {ZLIB_METHOD, GZIP_METHOD}) {
        check_one_shot(in, size, m, 0);
        check_one_shot(in, size, m, 1);
        check_incremental(in, size, m);
        check_buffer_write(in, size, m);
    }
    if (mox_zlib_get_total_allocation() != 0)
        abort();
    return 0;
}
