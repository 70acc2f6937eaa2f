/* Three-hop circuits built per second through three relays in one process, against the
 * handshakes those circuits need when run alone: one CREATE_FAST exchange and two TAP exchanges
 * (the client's request, the relay's answer and the client's completion each time). The relays
 * answer TAP on their worker threads and every cell crosses the cell dispatcher, the relay-cell
 * crypto and the circuit queues of both sides of each link, so the ratio (handshake time /
 * circuit time, at most 1) says how much of a build is the handshakes' own work. Each built
 * circuit is torn down again (DESTROY through every hop) outside the timed part. */
#include "common/crypto/crypto.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/extend_info_st.h"
#include "or/circuit/onion.h"
#include "or/config/config.h"
#include "support/circuit_net.h"
#include "support/fake_channel.h"

#include "bench_pair.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

circuit_net_t net;
server_onion_keys_t *relay_keys = nullptr;

bool no_cells_left(void *arg)
{
    int *rounds = static_cast<int *>(arg);
    return --*rounds < 0;
}

/* Closes every circuit at once and lets the DESTROY cells go out and be dropped. */
void tear_down_circuits()
{
    SMARTLIST_FOREACH(circuit_get_global_list(), circuit_t *, c, {
        if (!c->marked_for_close)
            circuit_mark_for_close(c, CIRCUIT_IS_ORIGIN(c) ? END_CIRC_AT_ORIGIN
                                                           : END_CIRC_REASON_FINISHED);
    });
    circuit_close_all_marked();
    int rounds = 4;
    (void)circuit_net_pump(&net, no_cells_left, &rounds, 1);
    circuit_close_all_marked();
}

void build_circuit()
{
    origin_circuit_t *circ = circuit_net_launch(&net);
    if (!circ || !circuit_net_pump(&net, circuit_net_circ_settled, circ, 30) ||
        circ->state != CIRCUIT_STATE_OPEN) {
        fprintf(stderr, "a circuit failed to build\n");
        abort();
    }
}

/* One handshake of type, as a circuit's client and relay run it. */
void handshake(int type, const extend_info_t *hop)
{
    onion_handshake_state_t state;
    memset(&state, 0, sizeof(state));
    uint8_t request[CREATE_CELL_MAX_HANDSHAKE_LEN];
    const int len = onion_skin_create(type, hop, &state, request);
    uint8_t reply[CREATED_CELL_MAX_REPLY_LEN], keys[72], nonce[DIGEST_LEN];
    const int rlen = onion_skin_server_handshake(type, request, (size_t)len, relay_keys, reply,
                                                 keys, sizeof(keys), nonce);
    const char *msg = nullptr;
    if (len < 0 || rlen < 0 ||
        onion_skin_client_handshake(type, &state, reply, (size_t)rlen, keys, sizeof(keys), nonce,
                                    &msg) < 0) {
        fprintf(stderr, "a handshake failed\n");
        abort();
    }
    onion_handshake_state_release(&state);
}

void handshakes_alone()
{
    handshake(ONION_HANDSHAKE_TYPE_FAST, net.infos[0]);
    handshake(ONION_HANDSHAKE_TYPE_TAP, net.infos[1]);
    handshake(ONION_HANDSHAKE_TYPE_TAP, net.infos[2]);
}

void BM_ThreeHopCircuit(benchmark::State &state)
{
    using clk = std::chrono::steady_clock;
    std::chrono::duration<double> t_ours{0}, t_raw{0};
    bool ours_first = true;
    for (auto _ : state) {
        const auto a = clk::now();
        ours_first ? build_circuit() : handshakes_alone();
        const auto b = clk::now();
        ours_first ? handshakes_alone() : build_circuit();
        const auto c = clk::now();
        (ours_first ? t_ours : t_raw) += b - a;
        (ours_first ? t_raw : t_ours) += c - b;
        ours_first = !ours_first;
        state.PauseTiming();
        tear_down_circuits();
        state.ResumeTiming();
    }
    const double n = (double)state.iterations();
    state.counters["ours/s"] = n / t_ours.count();
    state.counters["raw/s"] = n / t_raw.count();
    state.counters["ratio"] = t_raw.count() / t_ours.count();
}
BENCHMARK(BM_ThreeHopCircuit)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    if (crypto_global_init(0, nullptr, nullptr) < 0)
        return 1;
    fake_channel_test_setup();
    if (circuit_net_setup(&net, 1) < 0)
        return 1;
    relay_keys = server_onion_keys_new();
    benchmark::Initialize(&argc, argv);
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary("three-hop circuits built vs one CREATE_FAST and two TAP handshakes");
    server_onion_keys_free(relay_keys);
    tear_down_circuits();
    circuit_net_free(&net);
    fake_channel_test_teardown();
    return 0;
}
