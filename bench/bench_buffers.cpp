/* Moving bytes through buf_t against a memcpy-based copy and against std::deque<uint8_t>: 514-byte
 * cells added and fetched one at a time (through an emptied buffer, and with a backlog of queued
 * cells as an output buffer has), 64 KiB blocks, and 64 KiB reads from a local socket. Ratios are
 * baseline time over buf_t time: above 1 means buf_t is faster. */
#define BUFFERS_PRIVATE
#include "common/compat_socket.h"
#include "common/util.h"
#include "or/mainloop/buffers.h"

#include <benchmark/benchmark.h>

#include "bench_pair.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace
{

constexpr size_t kCell = 514;
constexpr size_t kBlock = 65536;
constexpr int kBacklogCells = 16;

std::vector<char> make_bytes(size_t n)
{
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (char)(i * 131 + 7);
    return v;
}

/* One cell in, one cell out; the buffer is empty between cells. */
void BM_BufCellEmpty(benchmark::State &state)
{
    auto cell = make_bytes(kCell);
    std::vector<char> out(kCell);
    buf_t *buf = buf_new();
    for (auto _ : state) {
        benchmark::DoNotOptimize(write_to_buf(cell.data(), kCell, buf));
        fetch_from_buf(out.data(), kCell, buf);
        benchmark::DoNotOptimize(out.data());
    }
    buf_free(buf);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCell);
}
BENCHMARK(BM_BufCellEmpty);

/* With the constant length the compiler inlines the copies; with the length hidden from it they
 * are calls of the library's memcpy, which buf_t's own copies are. Both are printed. */
template <bool HideLength> void BM_MemcpyCellEmpty(benchmark::State &state)
{
    auto cell = make_bytes(kCell);
    std::vector<char> stage(kCell), out(kCell);
    size_t len = kCell;
    if (HideLength)
        benchmark::DoNotOptimize(len);
    for (auto _ : state) {
        memcpy(stage.data(), cell.data(), len);
        benchmark::ClobberMemory();
        memcpy(out.data(), stage.data(), len);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCell);
}
BENCHMARK(BM_MemcpyCellEmpty<false>)->Name("BM_MemcpyCellEmpty");
BENCHMARK(BM_MemcpyCellEmpty<true>)->Name("BM_LibraryMemcpyCellEmpty");

/* The library memcpy baseline with its staging area where a chunk's data starts: an allocation
 * of the default chunk size, CHUNK_HEADER_LEN bytes in. The header leaves the data 4 bytes off
 * an 8-byte boundary, which costs the copies themselves; this is the most buf_t can reach. */
void BM_LibraryMemcpyCellChunkStage(benchmark::State &state)
{
    auto cell = make_bytes(kCell);
    std::vector<char> out(kCell);
    char *block = static_cast<char *>(mox_malloc(4096));
    char *stage = block + CHUNK_HEADER_LEN;
    size_t len = kCell;
    benchmark::DoNotOptimize(len);
    for (auto _ : state) {
        memcpy(stage, cell.data(), len);
        benchmark::ClobberMemory();
        memcpy(out.data(), stage, len);
        benchmark::DoNotOptimize(out.data());
    }
    mox_free_(block);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCell);
}
BENCHMARK(BM_LibraryMemcpyCellChunkStage);

void BM_DequeCellEmpty(benchmark::State &state)
{
    auto cell = make_bytes(kCell);
    std::vector<char> out(kCell);
    std::deque<uint8_t> q;
    for (auto _ : state) {
        q.insert(q.end(), cell.begin(), cell.end());
        std::copy(q.begin(), q.begin() + kCell, out.begin());
        q.erase(q.begin(), q.begin() + kCell);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCell);
}
BENCHMARK(BM_DequeCellEmpty);

/* One cell in, one cell out, with cells queued ahead: chunks are made and freed as the data moves
 * through them. */
void BM_BufCellBacklog(benchmark::State &state)
{
    auto cell = make_bytes(kCell);
    std::vector<char> out(kCell);
    buf_t *buf = buf_new();
    for (int i = 0; i < kBacklogCells; ++i)
        benchmark::DoNotOptimize(write_to_buf(cell.data(), kCell, buf));
    for (auto _ : state) {
        benchmark::DoNotOptimize(write_to_buf(cell.data(), kCell, buf));
        fetch_from_buf(out.data(), kCell, buf);
        benchmark::DoNotOptimize(out.data());
    }
    buf_free(buf);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCell);
}
BENCHMARK(BM_BufCellBacklog);

/* The memcpy baseline with a backlog: a ring of whole cells. */
void BM_MemcpyCellBacklog(benchmark::State &state)
{
    auto cell = make_bytes(kCell);
    constexpr size_t slots = 128;
    std::vector<char> ring(slots * kCell), out(kCell);
    size_t head = 0, tail = kBacklogCells;
    for (auto _ : state) {
        memcpy(&ring[tail * kCell], cell.data(), kCell);
        tail = (tail + 1) % slots;
        benchmark::ClobberMemory();
        memcpy(out.data(), &ring[head * kCell], kCell);
        head = (head + 1) % slots;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCell);
}
BENCHMARK(BM_MemcpyCellBacklog);

void BM_DequeCellBacklog(benchmark::State &state)
{
    auto cell = make_bytes(kCell);
    std::vector<char> out(kCell);
    std::deque<uint8_t> q;
    for (int i = 0; i < kBacklogCells; ++i)
        q.insert(q.end(), cell.begin(), cell.end());
    for (auto _ : state) {
        q.insert(q.end(), cell.begin(), cell.end());
        std::copy(q.begin(), q.begin() + kCell, out.begin());
        q.erase(q.begin(), q.begin() + kCell);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCell);
}
BENCHMARK(BM_DequeCellBacklog);

/* 64 KiB in, 64 KiB out. */
void BM_BufBlock(benchmark::State &state)
{
    auto block = make_bytes(kBlock);
    std::vector<char> out(kBlock);
    buf_t *buf = buf_new();
    for (auto _ : state) {
        benchmark::DoNotOptimize(write_to_buf(block.data(), kBlock, buf));
        fetch_from_buf(out.data(), kBlock, buf);
        benchmark::DoNotOptimize(out.data());
    }
    buf_free(buf);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBlock);
}
BENCHMARK(BM_BufBlock);

void BM_MemcpyBlock(benchmark::State &state)
{
    auto block = make_bytes(kBlock);
    std::vector<char> stage(kBlock), out(kBlock);
    for (auto _ : state) {
        memcpy(stage.data(), block.data(), kBlock);
        benchmark::ClobberMemory();
        memcpy(out.data(), stage.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBlock);
}
BENCHMARK(BM_MemcpyBlock);

void BM_DequeBlock(benchmark::State &state)
{
    auto block = make_bytes(kBlock);
    std::vector<char> out(kBlock);
    std::deque<uint8_t> q;
    for (auto _ : state) {
        q.insert(q.end(), block.begin(), block.end());
        std::copy(q.begin(), q.begin() + kBlock, out.begin());
        q.erase(q.begin(), q.begin() + kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBlock);
}
BENCHMARK(BM_DequeBlock);

/* 64 KiB sent into a local socket pair, then read into buf_t and consumed; the baseline reads
 * with recv into a flat array and copies out. */
struct local_pair {
    mox_socket_t fd[2];
    local_pair()
    {
        if (mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0 ||
            set_socket_nonblocking(fd[0]) != 0) {
            fprintf(stderr, "socket pair failed\n");
            abort();
        }
        int sz = 1 << 20;
        setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof(sz));
        setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &sz, sizeof(sz));
    }
    ~local_pair()
    {
        (void)mox_close_socket(fd[0]);
        (void)mox_close_socket(fd[1]);
    }
    void send_block(const std::vector<char> &block)
    {
        size_t off = 0;
        while (off < block.size()) {
            ssize_t r = mox_socket_send(fd[1], block.data() + off, block.size() - off, 0);
            if (r <= 0)
                abort();
            off += (size_t)r;
        }
    }
};

void BM_BufSocketRead(benchmark::State &state)
{
    auto block = make_bytes(kBlock);
    std::vector<char> out(kBlock);
    local_pair sp;
    buf_t *buf = buf_new();
    for (auto _ : state) {
        sp.send_block(block);
        int eof = 0, err = 0;
        while (buf_datalen(buf) < kBlock)
            if (read_to_buf(sp.fd[0], kBlock - buf_datalen(buf), buf, &eof, &err) <= 0)
                abort();
        fetch_from_buf(out.data(), kBlock, buf);
        benchmark::DoNotOptimize(out.data());
    }
    buf_free(buf);
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBlock);
}
BENCHMARK(BM_BufSocketRead);

void BM_RecvSocketRead(benchmark::State &state)
{
    auto block = make_bytes(kBlock);
    std::vector<char> stage(kBlock), out(kBlock);
    local_pair sp;
    for (auto _ : state) {
        sp.send_block(block);
        size_t got = 0;
        while (got < kBlock) {
            ssize_t r = mox_socket_recv(sp.fd[0], stage.data() + got, kBlock - got, 0);
            if (r <= 0)
                abort();
            got += (size_t)r;
        }
        memcpy(out.data(), stage.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kBlock);
}
BENCHMARK(BM_RecvSocketRead);

/* Keeps the time per iteration of every benchmark for the ratios printed at the end. */
} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &t = reporter.ns_per_iter;
    const struct {
        const char *what, *ours, *baseline;
    } pairs[] = {
        {"514-byte cell, empty buffer, buf_t vs memcpy", "BM_BufCellEmpty", "BM_MemcpyCellEmpty"},
        {"514-byte cell, empty buffer, buf_t vs library memcpy (goal: at least 0.8)",
         "BM_BufCellEmpty", "BM_LibraryMemcpyCellEmpty"},
        {"514-byte cell, empty buffer, buf_t vs std::deque", "BM_BufCellEmpty",
         "BM_DequeCellEmpty"},
        {"514-byte cell, empty buffer, buf_t vs library memcpy through a chunk's data area",
         "BM_BufCellEmpty", "BM_LibraryMemcpyCellChunkStage"},
        {"514-byte cell, library memcpy through a chunk's data area vs through an array (the "
         "ceiling of the goal above)",
         "BM_LibraryMemcpyCellChunkStage", "BM_LibraryMemcpyCellEmpty"},
        {"514-byte cell, with backlog, buf_t vs memcpy", "BM_BufCellBacklog",
         "BM_MemcpyCellBacklog"},
        {"514-byte cell, with backlog, buf_t vs std::deque", "BM_BufCellBacklog",
         "BM_DequeCellBacklog"},
        {"64 KiB block, buf_t vs memcpy", "BM_BufBlock", "BM_MemcpyBlock"},
        {"64 KiB block, buf_t vs std::deque", "BM_BufBlock", "BM_DequeBlock"},
        {"64 KiB socket read, read_to_buf vs recv+memcpy", "BM_BufSocketRead", "BM_RecvSocketRead"},
    };
    for (const auto &p : pairs) {
        if (t.count(p.ours) && t.count(p.baseline) && t[p.ours] > 0)
            printf("%s: ratio: %.2f\n", p.what, t[p.baseline] / t[p.ours]);
    }
    return 0;
}
