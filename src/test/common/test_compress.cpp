/*
 * Runs the zlib and gzip wrapper through its one-shot calls and its incremental states, and checks
 * the results against zlib called directly. Data made by one implementation is decoded by the
 * other, so a mistake that the wrapper makes alike in both directions still shows. The one-shot
 * helpers turn buffers into strings and release them, while run_incremental feeds cut input
 * through a state until the stream ends. The allocation total is shared by the whole process, so a
 * test that creates a state has to free it, or the accounting test would not start at zero.
 */
#define COMPRESS_PRIVATE
#include "common/compress.h"
#include "common/log.h"
#include "common/util.h"

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace
{

/* Text that compresses the way directory documents do: repeated keywords, varying values. */
std::string directory_text(size_t approx_len, unsigned seed = 1)
{
    // A fixed seed makes the text the same on each call within one build, so tests may compare
    // separate runs.
    std::mt19937 rng(seed);
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int n = 0;
    // The length is checked only between entries, so the text may run past approx_len by part of
    // one entry; a length of 0 gives an empty string.
    while (out.size() < approx_len) {
        out += "r relay" + std::to_string(n++) + " ";
        // These 27 random characters hardly compress, which keeps the factor of the whole text far
        // below what counts as a bomb.
        for (int i = 0; i < 27; ++i)
            out += b64[rng() % 64];
        // The day digit is 1 to 9, so the fixed 0 before it always gives a two-digit day.
        out += " 2024-01-0" + std::to_string(1 + rng() % 9) + " 12:00:00 192.0.2." +
               std::to_string(rng() % 256) + " 9001 0\ns Fast Running Stable Valid\n";
        out += "w Bandwidth=" + std::to_string(rng() % 100000) + "\n";
    }
    return out;
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // Each draw keeps its low 8 bits, so zero bytes occur as well and the result has to be handled
    // by length, not as a C string.
    for (char &c : s)
        c = (char)rng();
    return s;
}

/* Deflates with zlib directly, as another implementation of the format would. */
std::string raw_deflate(const std::string &in, int windowbits)
{
    z_stream s;
    // The zeroed allocator fields make zlib use its own malloc and free; deflateInit2 reads them,
    // so this has to come first.
    memset(&s, 0, sizeof(s));
    // A windowbits of 15 writes a zlib header; adding 16, which gives 31, writes a gzip header
    // around the same deflate data.
    EXPECT_EQ(Z_OK, deflateInit2(&s, 9, Z_DEFLATED, windowbits, 8, Z_DEFAULT_STRATEGY));
    // The bound depends on the parameters set at init, so it is asked for afterwards. With that
    // much room a single Z_FINISH call must reach the end of the stream.
    std::string out(deflateBound(&s, in.size()), '\0');
    s.next_in = (Bytef *)in.data();
    s.avail_in = (uInt)in.size();
    s.next_out = (Bytef *)out.data();
    s.avail_out = (uInt)out.size();
    EXPECT_EQ(Z_STREAM_END, deflate(&s, Z_FINISH));
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

std::string raw_inflate(const std::string &in, int windowbits)
{
    z_stream s;
    memset(&s, 0, sizeof(s));
    // The window given here may be larger than the one the stream was made with, so 15 or 31 also
    // reads what the lower compression levels write with smaller windows.
    EXPECT_EQ(Z_OK, inflateInit2(&s, windowbits));
    std::string out;
    char tmp[4096];
    s.next_in = (Bytef *)in.data();
    s.avail_in = (uInt)in.size();
    int r;
    do {
        s.next_out = (Bytef *)tmp;
        s.avail_out = sizeof(tmp);
        // When the input runs out before the end of the stream, inflate can make no progress and
        // returns Z_BUF_ERROR. That leaves the loop, and the check below it reports the
        // truncation.
        r = inflate(&s, Z_NO_FLUSH);
        // Takes just the filled part of tmp: 10000 bytes of text arrive as 4096, 4096 and 1808.
        out.append(tmp, sizeof(tmp) - s.avail_out);
    } while (r == Z_OK);
    EXPECT_EQ(Z_STREAM_END, r);
    inflateEnd(&s);
    return out;
}

/* One-shot results as strings; ok is false when the call failed. */
struct result {
    bool ok;
    // Empty after a failed one-shot call, but run_incremental also returns here what came out
    // before a failure.
    std::string data;
};

result compress(const std::string &in, compress_method_t method)
{
    // Starts as a non-null pointer so that the check on the failure path proves that the call
    // itself cleared it. The same is done in uncompress.
    char *out = (char *)"not touched";
    size_t out_len = 99;
    int r = mox_gzip_compress(&out, &out_len, in.data(), in.size(), method);
    if (r < 0) {
        EXPECT_EQ(nullptr, out);
        return {false, ""};
    }
    // Copied by length because compressed data can hold zero bytes. The buffer belongs to the
    // caller and is released right after the copy.
    std::string s(out, out_len);
    mox_free(out);
    return {true, s};
}

// A non-zero complete_only demands a finished stream, while 0 also accepts the part that could be
// decoded. The warn_level lets a test that expects many failures keep them below LOG_WARN.
result uncompress(const std::string &in, compress_method_t method, int complete_only,
                  int warn_level = LOG_WARN)
{
    char *out = (char *)"not touched";
    size_t out_len = 99;
    int r = mox_gzip_uncompress(&out, &out_len, in.data(), in.size(), method, complete_only,
                                warn_level);
    if (r < 0) {
        EXPECT_EQ(nullptr, out);
        return {false, ""};
    }
    // The buffer has one more byte than out_len counts, and it must be NUL so that decompressed
    // text can be used as a C string.
    EXPECT_EQ('\0', out[out_len]);
    std::string s(out, out_len);
    mox_free(out);
    return {true, s};
}

/* Feeds the pieces of in (cut at the given offsets) through a new state, with out_room bytes of
 * output space per call, and returns what came out. */
result run_incremental(int do_compress, compress_method_t method, zlib_compression_level_t level,
                       const std::string &in, const std::vector<size_t> &cuts, size_t out_room)
{
    mox_zlib_state_t *st = mox_zlib_new(do_compress, method, level);
    EXPECT_NE(nullptr, st);
    if (!st)
        return {false, ""};
    std::string out;
    // out_room must be at least 1, since with no room a call could never hand over output.
    std::vector<char> room(out_room);
    // The cuts must ascend and stay within the input, because piece lengths are unsigned
    // differences. Cuts of 100 and 5000 give the pieces 0 to 100, 100 to 5000 and 5000 to the end;
    // a cut at 0 or at the very end gives an empty piece.
    std::vector<size_t> ends = cuts;
    ends.push_back(in.size());
    size_t start = 0;
    bool ok = true, done = false;
    for (size_t p = 0; p < ends.size() && ok && !done; ++p) {
        // Set for the last piece alone. Setting it earlier would end a compressed stream before
        // all input was in.
        const int finish = p + 1 == ends.size();
        const char *ip = in.data() + start;
        size_t ilen = ends[p] - start;
        /* Bounded: every call either takes input, makes output, or ends the piece. */
        for (int guard = 0; guard < 1000000; ++guard) {
            // The output window is reset for each call, as its content has already been appended
            // to out. In contrast, ip and ilen live outside the loop, so the next call goes on
            // where the last one stopped reading.
            char *op = room.data();
            size_t olen = room.size();
            mox_zlib_output_t r = mox_zlib_process(st, &op, &olen, &ip, &ilen, finish);
            // olen comes back as the room left over: 4096 bytes of room with 4000 left means that
            // 96 were written.
            out.append(room.data(), room.size() - olen);
            if (r == MOX_ZLIB_ERR) {
                ok = false;
                break;
            }
            // Ends the outer loop too, so pieces after the end of the stream are not fed.
            if (r == MOX_ZLIB_DONE) {
                done = true;
                break;
            }
            // With a full buffer, or with input left, the same piece is tried again with fresh
            // room. Only an OK with nothing left moves on to the next piece.
            if (r == MOX_ZLIB_OK && ilen == 0)
                break;
        }
        start = ends[p];
    }
    mox_zlib_free(st);
    // Without done, a stream that ran out of input but never reached its end would pass as a
    // success.
    return {ok && done, out};
}

const compress_method_t kMethods[] = {ZLIB_METHOD, GZIP_METHOD};
const zlib_compression_level_t kLevels[] = {HIGH_COMPRESSION, MEDIUM_COMPRESSION, LOW_COMPRESSION};

TEST(Compress, DetectMethod)
{
    // The lengths are explicit because a literal with \x00 in it would otherwise stop at the zero
    // and test a two-byte input. A zlib header read as a big-endian number is a multiple of 31:
    // 0x789c is 30876, or 31 * 996, and 0x081d is 2077, or 31 * 67, while 0x789d leaves a
    // remainder of 1.
    struct {
        std::string in;
        compress_method_t want;
    } cases[] = {
        {std::string("\x1f\x8b\x08", 3), GZIP_METHOD},
        {std::string("\x78\x9c\x00", 3), ZLIB_METHOD},
        {std::string("\x78\xda\x00", 3), ZLIB_METHOD},
        {std::string("\x78\x01\x00", 3), ZLIB_METHOD},
        {std::string("\x08\x1d\x00", 3), ZLIB_METHOD}, /* smallest window, still a header */
        {std::string("\x78\x9c", 2), UNKNOWN_METHOD},  /* two bytes are never enough */
        {std::string("\x1f\x8b", 2), UNKNOWN_METHOD},
        {std::string("\x78\x9d\x00", 3), UNKNOWN_METHOD}, /* check value off by one */
        {std::string("\x79\x9c\x00", 3), UNKNOWN_METHOD}, /* not the deflate method */
        {std::string("\x1f\x8c\x08", 3), UNKNOWN_METHOD},
        {"network-status-version 3", UNKNOWN_METHOD},
        {"", UNKNOWN_METHOD},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, detect_compression_method(c.in.data(), c.in.size()))
            << testing::PrintToString(c.in);

    const std::string text = directory_text(2000);
    for (compress_method_t m : kMethods) {
        result r = compress(text, m);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(m, detect_compression_method(r.data.data(), r.data.size()));
    }
}

TEST(Compress, OneShotRoundTripsAndInteroperates)
{
    // The set covers no data, a single byte, text, noise that grows when deflated, and zeros,
    // which would be lost if a length were taken with strlen.
    const std::string inputs[] = {
        "",
        "x",
        "hello, directory\n",
        directory_text(50000),
        random_bytes(10000, 3),
        std::string(1000, '\0') + "tail",
    };
    for (compress_method_t m : kMethods) {
        // 31 is the full window of 15 plus the 16 that selects the gzip wrapper in zlib.
        const int bits = m == GZIP_METHOD ? 31 : 15;
        for (const std::string &in : inputs) {
            SCOPED_TRACE(testing::Message() << "method " << m << " len " << in.size());
            result c = compress(in, m);
            ASSERT_TRUE(c.ok);
            // Plain zlib reads the wrapper's output first, so a failure here points at
            // compression, and one further down at decompression.
            EXPECT_EQ(in, raw_inflate(c.data, bits));
            result u = uncompress(c.data, m, 1);
            ASSERT_TRUE(u.ok);
            EXPECT_EQ(in, u.data);
            /* And what another deflater wrote. */
            result u2 = uncompress(raw_deflate(in, bits), m, 1);
            ASSERT_TRUE(u2.ok);
            EXPECT_EQ(in, u2.data);
        }
    }
}

TEST(Compress, OneShotRefusesTheOtherFormat)
{
    log_capture cap;
    const std::string text = directory_text(3000);
    result z = compress(text, ZLIB_METHOD);
    result g = compress(text, GZIP_METHOD);
    ASSERT_TRUE(z.ok && g.ok);
    EXPECT_FALSE(uncompress(z.data, GZIP_METHOD, 1).ok);
    EXPECT_FALSE(uncompress(g.data, ZLIB_METHOD, 1).ok);
    // Counted before the garbage call below, so the 2 stands for the two mismatched formats, one
    // warning each.
    EXPECT_EQ(2, cap.count(LOG_WARN, LD_GENERAL, "Gzip decompression returned an error: "));
    // Even with complete_only at 0, input without a valid header is a failure and not an empty
    // partial result.
    EXPECT_FALSE(uncompress("this is not compressed at all", ZLIB_METHOD, 0).ok);
}

TEST(Compress, ConcatenatedStreams)
{
    // Different seeds and lengths make sure that a repeated, swapped or dropped stream cannot
    // equal a + b.
    const std::string a = directory_text(3000, 1), b = directory_text(5000, 2);
    for (compress_method_t m : kMethods) {
        result ca = compress(a, m), cb = compress(b, m);
        ASSERT_TRUE(ca.ok && cb.ok);
        for (int complete_only : {0, 1}) {
            result u = uncompress(ca.data + cb.data, m, complete_only);
            ASSERT_TRUE(u.ok);
            EXPECT_EQ(a + b, u.data);
        }
    }
}

TEST(Compress, TruncationSweep)
{
    log_capture cap;
    const std::string text = directory_text(4000);
    for (compress_method_t m : kMethods) {
        result c = compress(text, m);
        ASSERT_TRUE(c.ok);
        // n stops one short of the full size, so each cut lacks at least the last byte of the
        // stream's trailer.
        for (size_t n = 0; n < c.data.size(); ++n) {
            const std::string cut = c.data.substr(0, n);
            SCOPED_TRACE(n);
            /* A stream that stops early is never taken for a complete one... */
            EXPECT_FALSE(uncompress(cut, m, 1, LOG_INFO).ok);
            /* ...but what arrived can be used when the caller accepts a partial body. */
            result partial = uncompress(cut, m, 0, LOG_INFO);
            // A very short cut may fail or give nothing. Whatever does come out has to be an exact
            // prefix of the text, since a longer or altered result makes compare return non-zero.
            if (partial.ok) {
                EXPECT_EQ(0u, text.compare(0, partial.data.size(), partial.data));
            }
        }
        /* Half of the stream certainly yields something. */
        result half = uncompress(c.data.substr(0, c.data.size() / 2), m, 0);
        ASSERT_TRUE(half.ok);
        EXPECT_GT(half.data.size(), 0u);
    }
    EXPECT_GT(cap.count(LOG_INFO, LD_PROTOCOL, "possible truncated or corrupt zlib data"), 0);
    // The half-stream calls above ran with the default LOG_WARN, so this zero also shows that
    // accepting a partial body does not raise the warning.
    EXPECT_EQ(0, cap.count(LOG_WARN, LD_ALL_DOMAINS, "possible truncated"));
}

TEST(Compress, CompressionBombTest)
{
    // A pair is a bomb when the output is at least 65536 bytes, the input is not empty and the
    // integer quotient is above 25. The sizes sit on the edge: 38461 * 26 is 999986, which still
    // fits in 1000000, while 38462 * 26 would not.
    struct {
        size_t in, out;
        int bomb;
    } cases[] = {
        {0, 1000000, 0}, /* nothing to compare with */
        {1, 65535, 0},   /* small outputs are never bombs */
        {1000, 65535, 0},    {1000, 65536, 1},
        {2621, 65536, 0},                         /* 65536 / 2621 = 25, not above the factor */
        {2520, 65536, 1},                         /* 26 */
        {40000, 1000000, 0}, {39999, 1000000, 0}, /* 25 after integer division */
        {38461, 1000000, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.bomb, is_compression_bomb(c.in, c.out)) << c.in << " -> " << c.out;
}

TEST(Compress, OneShotBombs)
{
    log_capture cap;
    // 65536 is the smallest output that is judged at all; the same call with 65535 zeros succeeds
    // below, whatever its factor.
    const std::string zeros(65536, '\0');
    /* Our own compressor refuses to make what our decompressors would refuse. */
    EXPECT_FALSE(compress(zeros, ZLIB_METHOD).ok);
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_BUG,
                           "We compressed something and got an insanely high compression "
                           "factor; other Mox instances would think this was a zlib bomb."));
    EXPECT_TRUE(compress(std::string(65535, '\0'), ZLIB_METHOD).ok);

    for (compress_method_t m : kMethods) {
        // Made with zlib directly, because the wrapper refuses to produce such data. Below 1000
        // bytes for 65536 zeros, the factor is at least 65.
        const std::string bomb = raw_deflate(zeros, m == GZIP_METHOD ? 31 : 15);
        ASSERT_LT(bomb.size(), 1000u);
        for (int complete_only : {0, 1})
            EXPECT_FALSE(uncompress(bomb, m, complete_only).ok);
    }
    // Two methods times two values of complete_only give four refusals with one warning each.
    EXPECT_EQ(4, cap.count(LOG_WARN, LD_GENERAL,
                           "Input looks like a possible zlib bomb; not proceeding."));

    /* Below the ratio, large outputs are fine: random text barely compresses. */
    const std::string big = random_bytes(300000, 9);
    result c = compress(big, ZLIB_METHOD);
    ASSERT_TRUE(c.ok);
    result u = uncompress(c.data, ZLIB_METHOD, 1);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(big, u.data);
}

TEST(Compress, OneShotRefusesAHugeInputAtOnce)
{
    /* The output would start at twice the input: at or above 2^31 - 17 (the old 32-bit size
     * ceiling, kept because results travel with int lengths) nothing is read or allocated. */
    const char tiny[4] = {0x78, (char)0x9c, 0, 0};
    char *out = nullptr;
    size_t out_len = 7;
    // Adding one before halving rounds up, so that twice the length is never below the limit. The
    // length claimed goes far beyond the four bytes of tiny, so the refusal has to come before any
    // input is read.
    EXPECT_EQ(-1, mox_gzip_uncompress(&out, &out_len, tiny, (MAX_UNCOMPRESSED_SIZE + 1) / 2,
                                      ZLIB_METHOD, 0, LOG_WARN));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0u, out_len);
}

TEST(Compress, IncrementalRoundTripEveryLevelAndSplit)
{
    // Kept short because the loops below run the whole stream once for each possible cut, for two
    // methods and three levels.
    const std::string text = directory_text(700, 5);
    for (compress_method_t m : kMethods) {
        for (zlib_compression_level_t lvl : kLevels) {
            SCOPED_TRACE(testing::Message() << "method " << m << " level " << lvl);
            // With no cuts there is one piece, fed with finish set from the start; this is the
            // reference for all the split runs.
            result whole = run_incremental(1, m, lvl, text, {}, 4096);
            ASSERT_TRUE(whole.ok);
            EXPECT_EQ(text, raw_inflate(whole.data, m == GZIP_METHOD ? 31 : 15));
            /* Where the input is cut changes nothing about the result. */
            for (size_t cut = 0; cut <= text.size(); ++cut) {
                // The outputs can match byte for byte only while calls without finish do not
                // flush, since a flush at the cut would add bytes to the stream.
                result r = run_incremental(1, m, lvl, text, {cut}, 4096);
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(whole.data, r.data) << cut;
            }
            /* A decompression state takes the stream cut anywhere. */
            for (size_t cut = 0; cut <= whole.data.size(); ++cut) {
                result r = run_incremental(0, m, lvl, whole.data, {cut}, 4096);
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(text, r.data) << cut;
            }
        }
    }
}

TEST(Compress, IncrementalWithTinyOutputRoom)
{
    const std::string text = directory_text(20000, 7);
    for (compress_method_t m : kMethods) {
        // One byte of room makes the state report a full buffer over and over, and no byte may be
        // lost or repeated between those calls.
        result c = run_incremental(1, m, MEDIUM_COMPRESSION, text, {100, 5000, 12000}, 1);
        ASSERT_TRUE(c.ok);
        result one_shot = uncompress(c.data, m, 1);
        ASSERT_TRUE(one_shot.ok);
        EXPECT_EQ(text, one_shot.data);
        // The early cuts split the stream's header between calls. The level differs from the one
        // used to compress, which must not matter to a decompression state.
        result d = run_incremental(0, m, HIGH_COMPRESSION, c.data, {1, 2, 3, 50}, 3);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(text, d.data);
    }
}

TEST(Compress, IncrementalResults)
{
    /* Compression without finish holds its output back and asks for more input. */
    mox_zlib_state_t *st = mox_zlib_new(1, ZLIB_METHOD, HIGH_COMPRESSION);
    ASSERT_NE(nullptr, st);
    const std::string text = directory_text(1000);
    char room[8192];
    char *op = room;
    size_t olen = sizeof(room);
    const char *ip = text.data();
    size_t ilen = text.size();
    EXPECT_EQ(MOX_ZLIB_OK, mox_zlib_process(st, &op, &olen, &ip, &ilen, 0));
    // All input has been taken although much of the output may still be inside the state, so a
    // caller cannot judge from the output how much was read.
    EXPECT_EQ(0u, ilen);
    EXPECT_EQ(text.data() + text.size(), ip);
    /* Finishing with one byte of room at a time reports a full buffer until the end. */
    std::string out(room, (size_t)(op - room));
    mox_zlib_output_t r;
    int calls = 0;
    do {
        char one;
        op = &one;
        olen = 1;
        r = mox_zlib_process(st, &op, &olen, &ip, &ilen, 1);
        // Appends one byte or none, as olen is 0 after a write and 1 otherwise.
        out.append(&one, 1 - olen);
        ASSERT_LT(++calls, 100000);
        if (r != MOX_ZLIB_DONE) {
            EXPECT_EQ(MOX_ZLIB_BUF_FULL, r);
        }
    } while (r != MOX_ZLIB_DONE);
    // out starts with what the first call had already written to room; without those bytes the
    // stream would lack its beginning.
    EXPECT_EQ(text, raw_inflate(out, 15));
    mox_zlib_free(st);

    /* Garbage makes a decompression state fail. */
    log_capture cap;
    st = mox_zlib_new(0, ZLIB_METHOD, HIGH_COMPRESSION);
    ASSERT_NE(nullptr, st);
    const char junk[] = "definitely not a zlib stream";
    ip = junk;
    // Counts the terminating NUL as well, which does no harm: the first two bytes already fail as
    // a zlib header.
    ilen = sizeof(junk);
    op = room;
    olen = sizeof(room);
    EXPECT_EQ(MOX_ZLIB_ERR, mox_zlib_process(st, &op, &olen, &ip, &ilen, 0));
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_GENERAL, "Gzip returned an error: "));
    mox_zlib_free(st);
}

TEST(Compress, IncrementalBomb)
{
    log_capture cap;
    // One MiB of a single letter shrinks below 2000 bytes, a factor above 500.
    const std::string bomb = raw_deflate(std::string(1 << 20, 'A'), 15);
    ASSERT_LT(bomb.size(), 2000u);
    mox_zlib_state_t *st = mox_zlib_new(0, ZLIB_METHOD, HIGH_COMPRESSION);
    ASSERT_NE(nullptr, st);
    const char *ip = bomb.data();
    size_t ilen = bomb.size();
    std::vector<char> room(4096);
    size_t total = 0;
    mox_zlib_output_t r = MOX_ZLIB_OK;
    // The full MiB needs about 256 rooms of 4096 bytes, so 1000 rounds would suffice to decode it
    // all. A missed bomb therefore ends in DONE and fails the check below.
    for (int i = 0; i < 1000 && r != MOX_ZLIB_ERR && r != MOX_ZLIB_DONE; ++i) {
        char *op = room.data();
        size_t olen = room.size();
        r = mox_zlib_process(st, &op, &olen, &ip, &ilen, 0);
        total += room.size() - olen;
    }
    EXPECT_EQ(MOX_ZLIB_ERR, r);
    /* Stopped within one output room of the limit. */
    EXPECT_LT(total, CHECK_FOR_COMPRESSION_BOMB_AFTER + room.size());
    EXPECT_EQ(1, cap.count(LOG_WARN, LD_DIR, "Possible zlib bomb; abandoning stream."));
    mox_zlib_free(st);
}

TEST(Compress, MemoryAccounting)
{
    // An ASSERT, because each later total is computed from zero; a state left over from an earlier
    // test would shift them all.
    ASSERT_EQ(0u, mox_zlib_get_total_allocation());
    struct {
        int compress;
        compress_method_t method;
        zlib_compression_level_t level;
        // The charges follow from the window bits and memory levels in the Parameters test. For
        // bits 13 and level 7, 2^15 + 2^16 is 98304, and 100480 is 2176 more. Decompression takes
        // 2^15 plus the same 2176, which is 34944 at either level.
        size_t charge;
    } cases[] = {
        {0, ZLIB_METHOD, HIGH_COMPRESSION, 34944},  {0, GZIP_METHOD, LOW_COMPRESSION, 34944},
        {1, ZLIB_METHOD, HIGH_COMPRESSION, 264320}, {1, ZLIB_METHOD, MEDIUM_COMPRESSION, 100480},
        {1, ZLIB_METHOD, LOW_COMPRESSION, 43136},   {1, GZIP_METHOD, HIGH_COMPRESSION, 264320},
        {1, GZIP_METHOD, LOW_COMPRESSION, 43136},
    };
    std::vector<mox_zlib_state_t *> live;
    size_t sum = 0;
    for (const auto &c : cases) {
        mox_zlib_state_t *st = mox_zlib_new(c.compress, c.method, c.level);
        ASSERT_NE(nullptr, st);
        EXPECT_EQ(c.charge, mox_zlib_state_size(st));
        sum += c.charge;
        EXPECT_EQ(sum, mox_zlib_get_total_allocation());
        live.push_back(st);
    }
    /* Freeing removes exactly each state's charge, in any order. */
    for (size_t i = 0; i < live.size(); i += 2) {
        // The size has to be read while the state still exists. The seven charges add up to
        // 785280, and freeing the even positions takes off 385536, which leaves 399744.
        sum -= mox_zlib_state_size(live[i]);
        mox_zlib_free(live[i]);
        EXPECT_EQ(sum, mox_zlib_get_total_allocation());
    }
    for (size_t i = 1; i < live.size(); i += 2)
        mox_zlib_free(live[i]);
    EXPECT_EQ(0u, mox_zlib_get_total_allocation());
    mox_zlib_free(nullptr);

    /* A state that ended in an error still gives its charge back. */
    mox_zlib_state_t *st = mox_zlib_new(0, GZIP_METHOD, HIGH_COMPRESSION);
    ASSERT_NE(nullptr, st);
    const char *ip = "garbage!";
    size_t ilen = 8;
    char room[64];
    char *op = room;
    size_t olen = sizeof(room);
    log_capture cap;
    EXPECT_EQ(MOX_ZLIB_ERR, mox_zlib_process(st, &op, &olen, &ip, &ilen, 1));
    // An error does not release the state, so the caller still has to free it.
    mox_zlib_free(st);
    EXPECT_EQ(0u, mox_zlib_get_total_allocation());
}

TEST(Compress, Versions)
{
    EXPECT_TRUE(is_gzip_supported());
    // The header version is fixed when compiling and the other is asked of the library at run
    // time. They can differ with a shared zlib, so each is compared with its own source.
    EXPECT_STREQ(ZLIB_VERSION, mox_zlib_get_header_version_str());
    EXPECT_STREQ(zlibVersion(), mox_zlib_get_version_str());
}

TEST(Compress, Parameters)
{
    // The gzip rows are the zlib rows plus 16, with the same memory levels. The windows are 32, 8
    // and 2 KiB.
    struct {
        compress_method_t m;
        zlib_compression_level_t l;
        int bits, memlevel;
    } cases[] = {
        {ZLIB_METHOD, HIGH_COMPRESSION, 15, 8},   {ZLIB_METHOD, MEDIUM_COMPRESSION, 13, 7},
        {ZLIB_METHOD, LOW_COMPRESSION, 11, 6},    {GZIP_METHOD, HIGH_COMPRESSION, 31, 8},
        {GZIP_METHOD, MEDIUM_COMPRESSION, 29, 7}, {GZIP_METHOD, LOW_COMPRESSION, 27, 6},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.bits, method_bits(c.m, c.l));
        EXPECT_EQ(c.memlevel, get_memlevel(c.l));
    }
}

} // namespace
