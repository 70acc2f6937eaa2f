/*
 * Compresses and decompresses data in zlib or gzip format, either as a whole buffer in one call or
 * piece by piece through a state object. The one-shot functions own a growing output buffer and
 * hand it to the caller only on success; on failure the output pointer is null and the length 0. A
 * streaming state is created first, then fed repeatedly with the caller's own buffers, and finally
 * freed. Its estimated memory is added to a running total and to the queued-memory accounting at
 * creation and taken off again at freeing. Both decompression paths compare output with input to
 * stop suspiciously expanding data.
 */
#define COMPRESS_PRIVATE
#include "common/compress.h"

#include "common/log.h"
#include "common/queued_mem.h"
#include "common/util.h"

#include <algorithm>
#include <climits>
#include <cstring>

/* The sum of `allocation` over every live state. */
static size_t total_zlib_allocation = 0;
/* -1 until first asked, then 0 or 1. */
static int gzip_is_supported = -1;

/* What zlib's own memory formula leaves out: the stream and state records themselves. */
static constexpr size_t ZLIB_STATE_OVERHEAD = 2176;

int is_gzip_supported(void)
{
    // The answer depends only on the header version fixed at build time, so it is worked out once
    // and cached.
    if (gzip_is_supported >= 0)
        return gzip_is_supported;
    /* Versions before 1.2 cannot wrap deflate output in a gzip header. */
    const char *v = ZLIB_VERSION;
    if (!strncmp(v, "0.", 2) || !strncmp(v, "1.0", 3) || !strncmp(v, "1.1", 3))
        gzip_is_supported = 0;
    else
        gzip_is_supported = 1;
    return gzip_is_supported;
}

const char *mox_zlib_get_version_str(void)
{
    // This is the version of the library in use at run time, which can differ from the header
    // version the program was built with.
    return zlibVersion();
}

const char *mox_zlib_get_header_version_str(void)
{
    return ZLIB_VERSION;
}

// Gives the windowBits argument for zlib: the base-2 logarithm of the window size, where adding 16
// selects a gzip wrapper instead of a zlib one. MEDIUM_COMPRESSION gives 13 for zlib and 29 for
// gzip.
int method_bits(compress_method_t method, zlib_compression_level_t level)
{
    int bits;
    switch (level) {
    case HIGH_COMPRESSION:
        bits = 15;
        break;
    case MEDIUM_COMPRESSION:
        bits = 13;
        break;
    case LOW_COMPRESSION:
        bits = 11;
        break;
    default:
        MOX_BUG(1);
        bits = 15;
        break;
    }
    return method == GZIP_METHOD ? bits + 16 : bits;
}

int get_memlevel(zlib_compression_level_t level)
{
    switch (level) {
    case HIGH_COMPRESSION:
        return 8;
    case MEDIUM_COMPRESSION:
        return 7;
    case LOW_COMPRESSION:
        return 6;
    default:
        MOX_BUG(1);
        return 8;
    }
}

// Estimates a state's memory from the parameters instead of measuring it. Compressing at
// HIGH_COMPRESSION (window 15, memlevel 8) gives 131072 + 131072 + 2176 = 264320 bytes.
size_t mox_zlib_state_size_precalc(int inflate, int windowbits, int memlevel)
{
    // Strips the gzip marker added by method_bits, so 31 becomes 15 again; without this the shift
    // below would give a hugely inflated size.
    if (windowbits > 15)
        windowbits -= 16;
    // An inflating state is counted with a full 32 KiB window whatever windowbits says, giving
    // 32768 + 2176 = 34944 bytes.
    if (inflate)
        return ((size_t)1 << 15) + ZLIB_STATE_OVERHEAD;
    return ((size_t)1 << (windowbits + 2)) + ((size_t)1 << (memlevel + 9)) + ZLIB_STATE_OVERHEAD;
}

// True when the output is too many times larger than the input. Empty input and output below the
// threshold never count, since small texts can compress extremely well. The division truncates, so
// a ratio only slightly above the factor still passes.
int is_compression_bomb(size_t in_size, size_t out_size)
{
    if (in_size == 0 || out_size < CHECK_FOR_COMPRESSION_BOMB_AFTER)
        return 0;
    return out_size / in_size > MAX_UNCOMPRESSION_FACTOR;
}

static const char *zlib_msg(const z_stream *stream)
{
    // zlib leaves msg null for some errors, and a null must not reach a %s format.
    return stream->msg ? stream->msg : "<no message>";
}

/* Refuses gzip where the library cannot do it. */
static int method_is_usable(compress_method_t method)
{
    if (method == GZIP_METHOD && !is_gzip_supported()) {
        log_warn(LD_BUG, "Gzip not supported with zlib %s", ZLIB_VERSION);
        return 0;
    }
    return 1;
}

/* zlib counts in 32-bit units; a larger room is offered in pieces. */
static uInt zlib_len(size_t n)
{
    return (uInt)std::min<size_t>(n, UINT_MAX);
}

// Guesses the format from the first two bytes; input of two bytes or fewer is always
// UNKNOWN_METHOD.
compress_method_t detect_compression_method(const char *in, size_t in_len)
{
    if (in_len <= 2)
        return UNKNOWN_METHOD;
    const unsigned char *p = (const unsigned char *)in;
    if (p[0] == 0x1f && p[1] == 0x8b)
        return GZIP_METHOD;
    // A zlib header has 8 (deflate) in the low four bits of its first byte, and its two bytes read
    // as a big-endian number are a multiple of 31. For 0x78 0x9c that number is 30876 = 31 * 996,
    // so it matches.
    if ((p[0] & 0x0f) == 8 && ((p[0] << 8) | p[1]) % 31 == 0)
        return ZLIB_METHOD;
    return UNKNOWN_METHOD;
}

int mox_gzip_compress(char **out, size_t *out_len, const char *in, size_t in_len,
                      compress_method_t method)
{
    mox_assert(out);
    mox_assert(out_len);
    mox_assert(in);
    mox_assert(in_len < UINT_MAX);

    *out = nullptr;
    *out_len = 0;
    if (!method_is_usable(method))
        return -1;

    z_stream stream;
    // Zeroed allocator fields make zlib use its default allocation functions, and a null msg keeps
    // zlib_msg valid if initialisation fails.
    memset(&stream, 0, sizeof(stream));
    stream.next_in = (Bytef *)in;
    stream.avail_in = (uInt)in_len;

    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, method_bits(method, HIGH_COMPRESSION),
                     get_memlevel(HIGH_COMPRESSION), Z_DEFAULT_STRATEGY) != Z_OK) {
        log_warn(LD_GENERAL, "Error from deflateInit2: %s", zlib_msg(&stream));
        return -1;
    }

    // A first guess of half the input, with a floor of 1024 bytes so that tiny inputs do not cause
    // repeated doubling.
    size_t out_size = std::max<size_t>(in_len / 2, 1024);
    char *buf = (char *)mox_malloc(out_size);
    stream.next_out = (Bytef *)buf;
    stream.avail_out = zlib_len(out_size);

    // All input is already present, so every call uses Z_FINISH and only Z_STREAM_END ends the
    // loop successfully. Z_BUF_ERROR is not fatal here: it means that more output room is needed.
    for (;;) {
        int r = deflate(&stream, Z_FINISH);
        if (r == Z_STREAM_END)
            break;
        if (r != Z_OK && r != Z_BUF_ERROR) {
            log_warn(LD_GENERAL, "Gzip compression didn't finish: %s", zlib_msg(&stream));
            goto err;
        }
        // Growth is skipped while the room left exceeds the remaining input by at least 16 bytes;
        // with 100 input bytes left, 116 free bytes are enough to go on.
        if (r == Z_OK && (size_t)stream.avail_out >= (size_t)stream.avail_in + 16)
            continue;
        /* Out of room: double the buffer. */
        {
            // Reallocation may move the buffer, so the write position is kept as an offset and the
            // pointer rebuilt from it.
            size_t offset = (size_t)((char *)stream.next_out - buf);
            if (out_size >= SIZE_T_CEILING / 2) {
                log_warn(LD_GENERAL, "Size overflow in compression.");
                goto err;
            }
            out_size *= 2;
            buf = (char *)mox_realloc(buf, out_size);
            stream.next_out = (Bytef *)(buf + offset);
            stream.avail_out = zlib_len(out_size - offset);
        }
    }

    *out_len = (size_t)((char *)stream.next_out - buf);
    if (out_size > *out_len + 4097) {
        /* Most callers keep the result for a long time; give back what it does not use. */
        out_size = *out_len + 1;
        buf = (char *)mox_realloc(buf, out_size);
    }
    if (deflateEnd(&stream) != Z_OK) {
        log_warn(LD_BUG, "Error freeing gzip structures");
        mox_free(buf);
        *out_len = 0;
        return -1;
    }

    // The arguments are swapped on purpose: the compressed length is the input a receiver would
    // see, and the original length is what it would expand to.
    if (is_compression_bomb(*out_len, in_len)) {
        log_warn(LD_BUG, "We compressed something and got an insanely high compression factor; "
                         "other Mox instances would think this was a zlib bomb.");
        mox_free(buf);
        *out_len = 0;
        return -1;
    }
    *out = buf;
    return 0;

err:
    deflateEnd(&stream);
    mox_free(buf);
    *out_len = 0;
    return -1;
}

int mox_gzip_uncompress(char **out, size_t *out_len, const char *in, size_t in_len,
                        compress_method_t method, int complete_only, int protocol_warn_level)
{
    mox_assert(out);
    mox_assert(out_len);
    mox_assert(in);

    *out = nullptr;
    *out_len = 0;
    if (!method_is_usable(method))
        return -1;
    /* The first output buffer is twice the input; one that large is refused outright. This also
     * keeps the input within zlib's 32-bit counts. */
    if (in_len > (MAX_UNCOMPRESSED_SIZE - 1) / 2)
        return -1;

    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    stream.next_in = (Bytef *)in;
    stream.avail_in = (uInt)in_len;

    const int bits = method_bits(method, HIGH_COMPRESSION);
    if (inflateInit2(&stream, bits) != Z_OK) {
        log_warn(LD_GENERAL, "Error from inflateInit2: %s", zlib_msg(&stream));
        return -1;
    }

    size_t out_size = std::max<size_t>(in_len * 2, 1024);
    char *buf = (char *)mox_malloc(out_size);
    stream.next_out = (Bytef *)buf;
    stream.avail_out = zlib_len(out_size);

    for (;;) {
        // With complete_only, Z_FINISH demands the end of the stream. Otherwise Z_SYNC_FLUSH lets
        // a stream that stops early succeed with what was decoded.
        int r = inflate(&stream, complete_only ? Z_FINISH : Z_SYNC_FLUSH);
        bool full = false;
        if (r == Z_STREAM_END) {
            if (stream.avail_in == 0)
                break;
            /* Another stream follows this one. */
            if (inflateEnd(&stream) != Z_OK) {
                log_warn(LD_BUG, "Error freeing gzip structures");
                goto err_ended;
            }
            // Only the decoder is restarted: next_in and next_out keep their places, so the next
            // stream's output is appended directly after the previous one's.
            if (inflateInit2(&stream, bits) != Z_OK) {
                log_warn(LD_GENERAL, "Error from second inflateInit2: %s", zlib_msg(&stream));
                goto err_ended;
            }
            continue;
        } else if (r == Z_OK) {
            if (!complete_only && stream.avail_in == 0)
                break;
            if ((size_t)stream.avail_out >= (size_t)stream.avail_in + 16)
                continue;
            full = true;
        } else if (r == Z_BUF_ERROR) {
            full = true;
        } else {
            log_warn(LD_GENERAL, "Gzip decompression returned an error: %s", zlib_msg(&stream));
            goto err;
        }

        if (full) {
            // No progress although output room remains means that the input ran out or is damaged,
            // and a larger buffer would not help.
            if (stream.avail_out > 0) {
                log_fn(protocol_warn_level, LD_PROTOCOL, "possible truncated or corrupt zlib data");
                goto err;
            }
            size_t offset = (size_t)((char *)stream.next_out - buf);
            if (out_size >= SIZE_T_CEILING / 2) {
                log_warn(LD_GENERAL, "Size overflow in uncompression.");
                goto err;
            }
            out_size *= 2;
            // Tested on the doubled capacity rather than on the bytes produced, so the limit
            // applies before the memory is requested.
            if (is_compression_bomb(in_len, out_size)) {
                log_warn(LD_GENERAL, "Input looks like a possible zlib bomb; not proceeding.");
                goto err;
            }
            if (out_size >= MAX_UNCOMPRESSED_SIZE) {
                log_warn(LD_BUG, "Hit SIZE_T_CEILING limit while uncompressing.");
                goto err;
            }
            buf = (char *)mox_realloc(buf, out_size);
            stream.next_out = (Bytef *)(buf + offset);
            stream.avail_out = zlib_len(out_size - offset);
        }
    }

    /* Counted from the pointer: a following stream restarts zlib's own total. */
    *out_len = (size_t)((char *)stream.next_out - buf);
    if (inflateEnd(&stream) != Z_OK) {
        log_warn(LD_BUG, "Error freeing gzip structures");
        goto err_ended;
    }
    // Makes room for a terminating NUL when the output fills the buffer exactly. The NUL is not
    // counted in *out_len.
    if (*out_len == out_size)
        buf = (char *)mox_realloc(buf, out_size + 1);
    buf[*out_len] = '\0';
    *out = buf;
    return 0;

err:
    // A failed inflateEnd or re-initialisation jumps past this line, because the stream has then
    // already been ended.
    inflateEnd(&stream);
err_ended:
    mox_free(buf);
    *out_len = 0;
    return -1;
}

mox_zlib_state_t *mox_zlib_new(int compress, compress_method_t method,
                               zlib_compression_level_t compression_level)
{
    if (!method_is_usable(method))
        return nullptr;

    mox_zlib_state_t *state = (mox_zlib_state_t *)mox_malloc_zero(sizeof(mox_zlib_state_t));
    state->compress = compress;
    const int bits = method_bits(method, compression_level);
    const int memlevel = get_memlevel(compression_level);
    if (compress) {
        // Nothing has been counted yet at this point, so a failure only has to free the record.
        if (deflateInit2(&state->stream, Z_BEST_COMPRESSION, Z_DEFLATED, bits, memlevel,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            mox_free(state);
            return nullptr;
        }
    } else {
        /* Decompression takes whatever window the sender chose. */
        if (inflateInit2(&state->stream, method_bits(method, HIGH_COMPRESSION)) != Z_OK) {
            mox_free(state);
            return nullptr;
        }
    }
    state->allocation = mox_zlib_state_size_precalc(!compress, bits, memlevel);
    total_zlib_allocation += state->allocation;
    queued_mem_add(state->allocation);
    return state;
}

// Runs one step and advances the caller's pointers and lengths by what was consumed and produced,
// even when it returns an error. MOX_ZLIB_OK asks for more input, MOX_ZLIB_BUF_FULL for another
// call with more output room, and MOX_ZLIB_DONE means the stream ended, with any bytes after it
// left in *in.
mox_zlib_output_t mox_zlib_process(mox_zlib_state_t *state, char **out, size_t *out_len,
                                   const char **in, size_t *in_len, int finish)
{
    mox_assert(state);
    mox_assert(out && out_len && in && in_len);

    z_stream *s = &state->stream;
    s->next_in = (Bytef *)*in;
    s->avail_in = zlib_len(*in_len);
    s->next_out = (Bytef *)*out;
    s->avail_out = zlib_len(*out_len);
    // The offered amounts are remembered because they may be smaller than the caller's lengths,
    // and zlib reports only what is left of them.
    const uInt in_offered = s->avail_in;
    const uInt out_offered = s->avail_out;

    int err;
    if (state->compress)
        err = deflate(s, finish ? Z_FINISH : Z_NO_FLUSH);
    else
        err = inflate(s, finish ? Z_FINISH : Z_SYNC_FLUSH);

    const size_t consumed = in_offered - s->avail_in;
    const size_t produced = out_offered - s->avail_out;
    state->input_so_far += consumed;
    state->output_so_far += produced;
    *in += consumed;
    *in_len -= consumed;
    *out += produced;
    *out_len -= produced;

    // Uses totals over the whole stream, so expansion spread over many small calls is noticed too.
    // It comes before the result is examined, so a stream that has just ended can still be
    // refused.
    if (!state->compress && is_compression_bomb(state->input_so_far, state->output_so_far)) {
        log_warn(LD_DIR, "Possible zlib bomb; abandoning stream.");
        return MOX_ZLIB_ERR;
    }

    switch (err) {
    case Z_STREAM_END:
        return MOX_ZLIB_DONE;
    case Z_BUF_ERROR:
        // Z_BUF_ERROR only says that no progress was possible. With no input left and no finish
        // requested, that is merely a wait for more data.
        if (*in_len == 0 && !finish)
            return MOX_ZLIB_OK;
        return MOX_ZLIB_BUF_FULL;
    case Z_OK:
        // When finishing, Z_OK means the end has not been reached, so the caller must call again
        // even if some output room is left.
        if (*out_len == 0 || finish)
            return MOX_ZLIB_BUF_FULL;
        return MOX_ZLIB_OK;
    default:
        log_warn(LD_GENERAL, "Gzip returned an error: %s", zlib_msg(s));
        return MOX_ZLIB_ERR;
    }
}

void mox_zlib_free(mox_zlib_state_t *state)
{
    if (!state)
        return;
    // Guards the unsigned total against wrapping below zero. The stored allocation is subtracted,
    // so exactly what mox_zlib_new added is removed.
    mox_assert(total_zlib_allocation >= state->allocation);
    total_zlib_allocation -= state->allocation;
    queued_mem_sub(state->allocation);
    // The result is ignored because a stream may be dropped halfway, which deflateEnd reports as
    // an error although it frees the memory.
    if (state->compress)
        deflateEnd(&state->stream);
    else
        inflateEnd(&state->stream);
    mox_free(state);
}

size_t mox_zlib_state_size(const mox_zlib_state_t *state)
{
    mox_assert(state);
    return state->allocation;
}

size_t mox_zlib_get_total_allocation(void)
{
    return total_zlib_allocation;
}
