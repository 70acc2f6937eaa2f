/* The multiplexer's choice of the next circuit and its notice that the circuit sent a cell, under
 * the EWMA policy, with 1, 100 and 10,000 active circuits on one channel. The cost must grow like
 * log n (a heap pop and push per cell); the baseline is the same pop and push on a
 * std::priority_queue of n doubles, measured in the same run. Printed: each size's time over the
 * baseline's, and each size's time over the time with one circuit, beside log2(n). */
#define DI_OPS_PRIVATE
#include "common/compat_libevent.h"
#include "common/di_ops.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_queue_st.h"
#include "or/link/channel.h"
#include "or/link/circuitmux.h"
#include "or/link/circuitmux_ewma.h"
#include "or/link/scheduler.h"

#include <benchmark/benchmark.h>

#include "bench_pair.h"
#include "bench_setup.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

void setup_process()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    bench_install_options(false);
    scheduler_init();
    or_options_t halflife;
    memset(&halflife, 0, sizeof(halflife));
    halflife.CircuitPriorityHalflife = 30.0;
    cell_ewma_set_scale_factor(&halflife, nullptr);
}

int has_queued(channel_t *)
{
    return 1;
}
void no_close(channel_t *) {}

void BM_EwmaPickAndNotify(benchmark::State &state)
{
    setup_process();
    const int n = (int)state.range(0);
    auto *chan = static_cast<channel_t *>(mox_malloc_zero(sizeof(channel_t)));
    channel_init(chan);
    chan->state = CHANNEL_STATE_OPENING;
    chan->has_queued_writes = has_queued;
    chan->close = no_close;
    chan->cmux = circuitmux_alloc();
    circuitmux_set_policy(chan->cmux, &ewma_policy);
    channel_register(chan);
    circuitmux_t *cmux = chan->cmux;

    std::mt19937 rng(7);
    for (int i = 0; i < n; ++i) {
        or_circuit_t *circ = or_circuit_new((circid_t)(i + 1), chan);
        circ->purpose = CIRCUIT_PURPOSE_OR;
        /* Plenty of cells, as the multiplexer is told them; none needs to exist for this. */
        circuitmux_set_num_cells(cmux, circ, 1u << 30);
        /* Different pasts, so the heap is not trivially ordered. */
        for (unsigned j = rng() % 8; j > 0; --j) {
            cell_queue_t *dq = nullptr;
            circuit_t *c = circuitmux_get_first_active_circuit(cmux, &dq);
            circuitmux_notify_xmit_cells(cmux, c, 1);
        }
    }
    for (auto _ : state) {
        cell_queue_t *dq = nullptr;
        circuit_t *c = circuitmux_get_first_active_circuit(cmux, &dq);
        circuitmux_notify_xmit_cells(cmux, c, 1);
        benchmark::DoNotOptimize(c);
    }
    state.SetItemsProcessed(state.iterations());

    circuit_free_all();
    chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
    channel_change_state(chan, CHANNEL_STATE_CLOSING);
    channel_closed(chan);
    channel_run_cleanup();
}
BENCHMARK(BM_EwmaPickAndNotify)->Arg(1)->Arg(100)->Arg(10000);

/* The log n baseline: the smallest of n doubles taken, grown and put back. */
void BM_PriorityQueuePopPush(benchmark::State &state)
{
    const int n = (int)state.range(0);
    std::priority_queue<double, std::vector<double>, std::greater<double>> pq;
    std::mt19937 rng(7);
    for (int i = 0; i < n; ++i)
        pq.push((double)(rng() % 8));
    for (auto _ : state) {
        double top = pq.top();
        pq.pop();
        pq.push(top + 1.0);
        benchmark::DoNotOptimize(top);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PriorityQueuePopPush)->Arg(1)->Arg(100)->Arg(10000);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto &t = reporter.ns_per_iter;
    const double one = t["BM_EwmaPickAndNotify/1"];
    for (int n : {1, 100, 10000}) {
        const std::string ours = "BM_EwmaPickAndNotify/" + std::to_string(n);
        const std::string base = "BM_PriorityQueuePopPush/" + std::to_string(n);
        if (!t.count(ours) || !t.count(base) || t[base] <= 0 || one <= 0)
            continue;
        printf("EWMA pick and notify, %d active circuits: %.1f ns; ratio to std::priority_queue "
               "pop+push: %.2f; growth over 1 circuit: %.2f (log2(n) = %.1f)\n",
               n, t[ours], t[ours] / t[base], t[ours] / one, std::log2((double)n));
    }
    return 0;
}
