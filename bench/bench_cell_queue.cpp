/* One cell's road from a circuit to a channel's output buffer: queued on the circuit (packed, with
 * the memory check and the multiplexer told), then flushed by the multiplexer to a channel whose
 * transport appends it to a buf_t as the TLS channel does (an empty buffer takes the packed cell's
 * block as its chunk; one holding data gets a copy). The baseline is what that road cannot
 * do without: one pool allocation and a 514-byte memcpy into a flat buffer, the copy inlined or
 * the library's. The ratio printed is ours over the baseline (the goals: at most 2 and at most 4),
 * each side's fastest of the repetitions. */
#define DI_OPS_PRIVATE
#include "common/compat_libevent.h"
#include "common/di_ops.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/circuitmux.h"
#include "or/link/scheduler.h"
#include "or/mainloop/buffers.h"

#include <benchmark/benchmark.h>

#include "bench_pair.h"
#include "bench_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr size_t kCell = 514;

/* A channel whose transport is an output buffer, as the TLS channel's. */
struct buf_channel_t {
    channel_t base_;
    buf_t *outbuf;
};
constexpr uint32_t BUF_CHAN_MAGIC = 0xb0fc4a11u;

buf_channel_t *BUFCHAN(channel_t *chan)
{
    return reinterpret_cast<buf_channel_t *>(chan);
}
int bc_write_packed(channel_t *chan, packed_cell_t *cell)
{
    if (packed_cell_write_to_buf(cell, get_cell_network_size(chan->wide_circ_ids),
                                 BUFCHAN(chan)->outbuf) < 0)
        abort();
    return 1;
}
int bc_write_cell(channel_t *, cell_t *)
{
    return 1;
}
int bc_write_var(channel_t *, var_cell_t *)
{
    return 1;
}
size_t bc_queued(channel_t *chan)
{
    return buf_datalen(BUFCHAN(chan)->outbuf);
}
int bc_writeable(channel_t *)
{
    return 64;
}
int bc_has_queued(channel_t *chan)
{
    return buf_datalen(BUFCHAN(chan)->outbuf) > 0;
}
int bc_canonical(channel_t *, int)
{
    return 1;
}
void bc_close(channel_t *) {}
void bc_free(channel_t *chan)
{
    buf_free(BUFCHAN(chan)->outbuf);
}

void setup_process()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    bench_install_options(false);
    or_options_t *opt = get_options_mutable();
    opt->MaxMemInQueues = UINT64_C(8) << 30;
    opt->MaxMemInQueues_low_threshold = opt->MaxMemInQueues / 4 * 3;
    scheduler_init();
}

buf_channel_t *buf_channel_new()
{
    auto *bc = static_cast<buf_channel_t *>(mox_malloc_zero(sizeof(buf_channel_t)));
    channel_t *chan = &bc->base_;
    channel_init(chan);
    chan->magic = BUF_CHAN_MAGIC;
    chan->state = CHANNEL_STATE_OPENING;
    chan->write_packed_cell = bc_write_packed;
    chan->write_cell = bc_write_cell;
    chan->write_var_cell = bc_write_var;
    chan->num_bytes_queued = bc_queued;
    chan->num_cells_writeable = bc_writeable;
    chan->has_queued_writes = bc_has_queued;
    chan->is_canonical = bc_canonical;
    chan->close = bc_close;
    chan->free = bc_free;
    chan->wide_circ_ids = 1;
    chan->cmux = circuitmux_alloc();
    bc->outbuf = buf_new();
    channel_register(chan);
    channel_change_state(chan, CHANNEL_STATE_OPEN);
    return bc;
}

/* One channel with one relay circuit and a relay cell to queue on it; torn down as shutdown
 * does. */
struct road {
    buf_channel_t *bc;
    channel_t *chan;
    or_circuit_t *circ;
    cell_t cell;
    road()
    {
        setup_process();
        bc = buf_channel_new();
        chan = &bc->base_;
        circ = or_circuit_new(7, chan);
        circ->purpose = CIRCUIT_PURPOSE_OR;
        memset(&cell, 0x5a, sizeof(cell));
        cell.circ_id = 7;
        cell.command = CELL_RELAY;
    }
    road(const road &) = delete;
    road &operator=(const road &) = delete;
    ~road()
    {
        circuit_free_all();
        chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
        channel_change_state(chan, CHANNEL_STATE_CLOSING);
        channel_closed(chan);
        channel_run_cleanup();
    }
};

void BM_QueueAndFlushCell(benchmark::State &state)
{
    road r;
    buf_channel_t *bc = r.bc;
    channel_t *chan = r.chan;
    or_circuit_t *circ = r.circ;
    const cell_t &cell = r.cell;
    for (auto _ : state) {
        append_cell_to_circuit_queue(circ, chan, &cell, CELL_DIRECTION_IN, 0);
        benchmark::DoNotOptimize(channel_flush_from_first_active_circuit(chan, 1));
        /* The TLS layer takes the bytes. */
        buf_clear(bc->outbuf);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCell);
}
BENCHMARK(BM_QueueAndFlushCell);

/* The steady state of a busy circuit: cells wait on it and in the output buffer, so it stays
 * active and buffer chunks are made and freed only as data moves through them. */
void BM_QueueAndFlushCellBacklog(benchmark::State &state)
{
    road r;
    buf_channel_t *bc = r.bc;
    channel_t *chan = r.chan;
    or_circuit_t *circ = r.circ;
    const cell_t &cell = r.cell;
    for (int i = 0; i < 16; ++i)
        append_cell_to_circuit_queue(circ, chan, &cell, CELL_DIRECTION_IN, 0);
    benchmark::DoNotOptimize(channel_flush_from_first_active_circuit(chan, 8));
    for (auto _ : state) {
        append_cell_to_circuit_queue(circ, chan, &cell, CELL_DIRECTION_IN, 0);
        benchmark::DoNotOptimize(channel_flush_from_first_active_circuit(chan, 1));
        /* The TLS layer takes one cell's bytes from the front. */
        buf_remove_from_front(bc->outbuf, kCell);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCell);
}
BENCHMARK(BM_QueueAndFlushCellBacklog);

/* As the scheduler flushes a busy channel: cells waiting on the circuit leave in runs, each run
 * one flush call. The time is per cell. */
void BM_QueueAndFlushCellsInRuns(benchmark::State &state)
{
    constexpr int kRun = 16;
    road r;
    buf_channel_t *bc = r.bc;
    channel_t *chan = r.chan;
    or_circuit_t *circ = r.circ;
    const cell_t &cell = r.cell;
    for (auto _ : state) {
        for (int i = 0; i < kRun; ++i)
            append_cell_to_circuit_queue(circ, chan, &cell, CELL_DIRECTION_IN, 0);
        benchmark::DoNotOptimize(channel_flush_from_first_active_circuit(chan, kRun));
        buf_remove_from_front(bc->outbuf, kRun * kCell);
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kRun);
    state.SetBytesProcessed((int64_t)state.iterations() * kRun * (int64_t)kCell);
    state.counters["ns/cell"] =
        benchmark::Counter((double)state.iterations() * kRun,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QueueAndFlushCellsInRuns);

/* The baseline: a record from a pool, the 514 bytes copied, the record back to the pool. With
 * the length hidden from the compiler the copy is the library's memcpy, the fastest there is;
 * with the constant length it is what the compiler makes of an ordinary memcpy call (string
 * instructions, slower at this size). Both are printed. */
struct pool_item {
    pool_item *next;
    char body[kCell];
};
template <bool HideLength> void BM_PoolAllocAndMemcpy(benchmark::State &state)
{
    std::vector<pool_item> storage(16);
    pool_item *pool = nullptr;
    for (auto &it : storage) {
        it.next = pool;
        pool = &it;
    }
    std::vector<char> src(kCell, 0x5a), out(kCell * 2);
    size_t len = kCell;
    if (HideLength)
        benchmark::DoNotOptimize(len);
    for (auto _ : state) {
        pool_item *it = pool;
        pool = it->next;
        benchmark::DoNotOptimize(it);
        memcpy(out.data(), src.data(), len);
        benchmark::ClobberMemory();
        it->next = pool;
        pool = it;
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kCell);
}
BENCHMARK(BM_PoolAllocAndMemcpy<true>)->Name("BM_PoolAllocAndLibraryMemcpy");
BENCHMARK(BM_PoolAllocAndMemcpy<false>)->Name("BM_PoolAllocAndInlineMemcpy");

} // namespace

int main(int argc, char **argv)
{
    /* One run of loops this short swings with other load on a shared machine, by far more than
     * the goals' margins. Unless told otherwise, every benchmark runs eight times, interleaved
     * with the others, and the ratios use each one's fastest run (see RatioReporter). */
    std::vector<char *> args(argv, argv + argc);
    static char repetitions[] = "--benchmark_repetitions=8";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    bool repetitions_given = false;
    for (int i = 1; i < argc; ++i)
        if (strncmp(argv[i], "--benchmark_repetitions", strlen("--benchmark_repetitions")) == 0)
            repetitions_given = true;
    if (!repetitions_given)
        args.insert(args.begin() + 1, {repetitions, interleave});
    int n_args = (int)args.size();
    args.push_back(nullptr);
    benchmark::Initialize(&n_args, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto &t = reporter.ns_per_iter;
    const struct {
        const char *what, *name;
    } rows[] = {
        {"cell queued and flushed to an empty output buffer", "BM_QueueAndFlushCell"},
        {"cell queued and flushed with cells waiting", "BM_QueueAndFlushCellBacklog"},
    };
    /* The library's memcpy is the faster copy, so the road may cost more times it. */
    const struct {
        const char *what, *name;
        int goal;
    } bases[] = {
        {"library", "BM_PoolAllocAndLibraryMemcpy", 4},
        {"inline", "BM_PoolAllocAndInlineMemcpy", 2},
    };
    for (const auto &r : rows)
        for (const auto &b : bases)
            if (t.count(b.name) && t[b.name] > 0 && t.count(r.name))
                printf("%s vs pool allocation + 514-byte %s memcpy: ratio: %.2f (goal: at most "
                       "%d)\n",
                       r.what, b.what, t[r.name] / t[b.name], b.goal);
    /* The runs variant's time is per run of 16 cells. */
    const char *runs = "BM_QueueAndFlushCellsInRuns";
    for (const auto &b : bases)
        if (t.count(b.name) && t[b.name] > 0 && t.count(runs))
            printf("cell queued and flushed in runs of 16 vs pool allocation + 514-byte %s memcpy: "
                   "ratio: %.2f (goal: at most %d)\n",
                   b.what, t[runs] / 16 / t[b.name], b.goal);
    return 0;
}
