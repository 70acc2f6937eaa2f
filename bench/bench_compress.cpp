/* Compression of a directory-like text of about 1 MB through our interface (one-shot, incremental
 * states, and the compressed write into a buffer) against zlib called directly with the same
 * settings (level 9, window bits 15, memory level 8) in the same run. Each ratio is raw time /
 * our time, so 1 means no overhead and above 0.95 is the goal. */
#include "common/compress.h"
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/buffers_compress.h"

#include <benchmark/benchmark.h>

#include "bench_pair.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

namespace
{

/* Input handed over per call in the incremental runs, as a spooling server hands it over. */
constexpr size_t kPiece = 4096;
/* Output room per call in the incremental runs. */
constexpr size_t kRoom = 16384;

/* A consensus-like text: keywords repeat, names, keys, addresses and numbers vary. */
const std::string &directory_text()
{
    // The function-local static is built on the first call and shared by every benchmark in the
    // process, so both sides of a ratio compress identical bytes. Each benchmark takes its
    // reference before its timing loop, which keeps the building of the text out of the measured
    // time.
    static const std::string text = [] {
        std::mt19937 rng(2024);
        static const char b64[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string s = "network-status-version 3 microdesc\nvote-status consensus\n";
        // The size is tested only between records, so the text ends on a whole record, at or a
        // little past 1,048,576 bytes.
        for (int n = 0; s.size() < (1u << 20); ++n) {
            auto key = [&](int len) {
                std::string k;
                // 64 divides the generator's 32-bit range evenly, so each character is equally
                // likely. Such keys carry 6 random bits per 8-bit character, which limits how far
                // they can shrink, unlike the repeated keywords.
                for (int i = 0; i < len; ++i)
                    k += b64[rng() % 64];
                return k;
            };
            s += "r relay" + std::to_string(n) + " " + key(27) + " 2024-05-" +
                 std::to_string(10 + rng() % 20) + " " + std::to_string(rng() % 24) + ":" +
                 std::to_string(10 + rng() % 50) + ":00 198.51." + std::to_string(rng() % 256) +
                 "." + std::to_string(rng() % 256) + " " + std::to_string(443 + rng() % 9000) +
                 " 0\nm " + key(43) + "\ns Fast Guard HSDir Running Stable V2Dir Valid\n" +
                 "v Mox 0.1." + std::to_string(rng() % 9) + "\npr Cons=1-2 Desc=1-2 Link=1-5\n" +
                 "w Bandwidth=" + std::to_string(rng() % 90000) + "\n";
        }
        return s;
    }();
    return text;
}

void set_bytes(benchmark::State &state)
{
    // Throughput counts input bytes, not compressed output, so the figures of all the benchmarks
    // here can be compared directly.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)directory_text().size());
}

void BM_OneShot_Ours(benchmark::State &state)
{
    const std::string &in = directory_text();
    for (auto _ : state) {
        char *out = nullptr;
        size_t out_len = 0;
        if (mox_gzip_compress(&out, &out_len, in.data(), in.size(), ZLIB_METHOD) < 0) {
            state.SkipWithError("compression failed");
            return;
        }
        benchmark::DoNotOptimize(out);
        // The output is released inside the loop, so each iteration pays for its own result
        // buffer, as the raw run does with its vector.
        mox_free(out);
    }
    set_bytes(state);
}
BENCHMARK(BM_OneShot_Ours)->Unit(benchmark::kMillisecond);

void BM_OneShot_RawZlib(benchmark::State &state)
{
    const std::string &in = directory_text();
    for (auto _ : state) {
        z_stream s;
        // Zeroed zalloc, zfree and opaque fields make zlib use its default allocator; deflateInit2
        // reads them, so the clearing must come first.
        memset(&s, 0, sizeof(s));
        deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        // deflateBound needs the initialised stream, because its answer depends on the settings.
        // With that much room a single Z_FINISH call can take all the input and return
        // Z_STREAM_END.
        std::vector<char> out(deflateBound(&s, in.size()));
        s.next_in = (Bytef *)in.data();
        s.avail_in = (uInt)in.size();
        s.next_out = (Bytef *)out.data();
        s.avail_out = (uInt)out.size();
        if (deflate(&s, Z_FINISH) != Z_STREAM_END)
            state.SkipWithError("deflate failed");
        benchmark::DoNotOptimize(out.data());
        deflateEnd(&s);
    }
    set_bytes(state);
}
BENCHMARK(BM_OneShot_RawZlib)->Unit(benchmark::kMillisecond);

void BM_Incremental_Ours(benchmark::State &state)
{
    const std::string &in = directory_text();
    std::vector<char> room(kRoom);
    for (auto _ : state) {
        // The state is made and freed in every iteration, so setup cost is counted here just as
        // deflateInit2 and deflateEnd are in the raw run.
        mox_zlib_state_t *st = mox_zlib_new(1, ZLIB_METHOD, HIGH_COMPRESSION);
        size_t produced = 0;
        for (size_t off = 0; off < in.size(); off += kPiece) {
            const char *ip = in.data() + off;
            size_t ilen = std::min(kPiece, in.size() - off);
            // Set for the last piece alone. A text of 1,048,700 bytes gives 256 full pieces and
            // then one of 124 bytes at offset 1,048,576, where off + ilen reaches the size. It is
            // computed before the calls below change ilen.
            const int finish = off + ilen == in.size();
            for (;;) {
                // Output room is reset on every pass and earlier output is overwritten, as only
                // its length matters. ip and ilen are not reset, so a further pass carries on with
                // what is left of the piece.
                char *op = room.data();
                size_t olen = room.size();
                mox_zlib_output_t r = mox_zlib_process(st, &op, &olen, &ip, &ilen, finish);
                // olen comes back as the room left over: 16,000 left of 16,384 means 384 bytes
                // were produced.
                produced += room.size() - olen;
                if (r == MOX_ZLIB_DONE || (r == MOX_ZLIB_OK && ilen == 0))
                    break;
                if (r == MOX_ZLIB_ERR) {
                    state.SkipWithError("compression failed");
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(produced);
        mox_zlib_free(st);
    }
    set_bytes(state);
}
BENCHMARK(BM_Incremental_Ours)->Unit(benchmark::kMillisecond);

void BM_Incremental_RawZlib(benchmark::State &state)
{
    const std::string &in = directory_text();
    std::vector<char> room(kRoom);
    for (auto _ : state) {
        z_stream s;
        memset(&s, 0, sizeof(s));
        deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
        size_t produced = 0;
        for (size_t off = 0; off < in.size(); off += kPiece) {
            const size_t n = std::min(kPiece, in.size() - off);
            const int flush = off + n == in.size() ? Z_FINISH : Z_NO_FLUSH;
            s.next_in = (Bytef *)in.data() + off;
            s.avail_in = (uInt)n;
            int r;
            // Repeats while input remains or the room was filled, since a full room may mean more
            // output is pending. On the last piece it goes on after each Z_OK until Z_STREAM_END.
            // A repeat that finds nothing to do returns Z_BUF_ERROR, which also ends the loop.
            do {
                s.next_out = (Bytef *)room.data();
                s.avail_out = (uInt)room.size();
                r = deflate(&s, flush);
                produced += room.size() - s.avail_out;
            } while (r == Z_OK && (s.avail_in > 0 || s.avail_out == 0 || flush == Z_FINISH));
        }
        benchmark::DoNotOptimize(produced);
        deflateEnd(&s);
    }
    set_bytes(state);
}
BENCHMARK(BM_Incremental_RawZlib)->Unit(benchmark::kMillisecond);

/* The spooling path: pieces compressed straight into a connection's output buffer. */
void BM_BufferWrite_Ours(benchmark::State &state)
{
    const std::string &in = directory_text();
    buf_t *buf = buf_new();
    for (auto _ : state) {
        mox_zlib_state_t *st = mox_zlib_new(1, ZLIB_METHOD, HIGH_COMPRESSION);
        for (size_t off = 0; off < in.size(); off += kPiece) {
            const size_t n = std::min(kPiece, in.size() - off);
            // The buffer stores the output itself, so there is no loop over output room here.
            if (write_to_buf_zlib(buf, st, in.data() + off, n, off + n == in.size()) < 0) {
                state.SkipWithError("compressed write failed");
                break;
            }
        }
        benchmark::DoNotOptimize(buf_datalen(buf));
        // Emptied after each iteration; otherwise the one buffer would gather the output of all
        // iterations.
        buf_clear(buf);
        mox_zlib_free(st);
    }
    buf_free(buf);
    set_bytes(state);
}
BENCHMARK(BM_BufferWrite_Ours)->Unit(benchmark::kMillisecond);

/* Keeps the console output and remembers each benchmark's time per iteration. */
void print_ratio(const RatioReporter &rep, const char *what, const char *ours, const char *raw)
{
    // find leaves the const map unchanged, and a benchmark that did not run, for example because
    // of a filter flag, just gets no line. The ratio is raw over ours: 40 against 42 gives 0.952.
    auto o = rep.ns_per_iter.find(ours);
    auto r = rep.ns_per_iter.find(raw);
    if (o == rep.ns_per_iter.end() || r == rep.ns_per_iter.end() || o->second <= 0)
        return;
    printf("%s: %.2f ms vs %.2f ms, ratio: %.3f\n", what, o->second, r->second,
           r->second / o->second);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so whatever is left in argv is a mistake
    // and stops the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // The names must match the registered function names exactly; a mismatch prints nothing
    // instead of failing.
    print_ratio(rep, "one-shot compression of 1 MB (ours / raw zlib)", "BM_OneShot_Ours",
                "BM_OneShot_RawZlib");
    print_ratio(rep, "incremental compression in 4 KiB pieces (ours / raw zlib)",
                "BM_Incremental_Ours", "BM_Incremental_RawZlib");
    // The baseline is the incremental raw run, which discards its output, so the cost of storing
    // the bytes in the buffer counts against our side.
    print_ratio(rep, "compressed writes into a buffer (ours / raw zlib incremental)",
                "BM_BufferWrite_Ours", "BM_Incremental_RawZlib");
    benchmark::Shutdown();
    return 0;
}
