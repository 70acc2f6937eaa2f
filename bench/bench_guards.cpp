/* Path-bias bookkeeping over one circuit's life (build attempt, build success, use attempt, use
 * success, close) while 1,000 other origin circuits are open through three guards. The judging
 * of rates counts the guard's open circuits by walking the circuit list, so the cost grows with
 * that list; the baseline is one plain walk over the same list comparing each circuit's first
 * hop with the guard's identity, measured in the same run. Printed: how many plain walks one
 * circuit's bookkeeping costs. */
#include "common/compat_libevent.h"
#include "common/di_ops.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circpathbias.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/entrynodes.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/statefile.h"
#include "or/link/cell_st.h"
#include "or/nodelist/vote_routerstatus_st.h"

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

constexpr int kOpenCircuits = 1000;
constexpr int kGuards = 3;

char guard_ids[kGuards][DIGEST_LEN];

/* An origin circuit of three hops whose first hop is guard g, in path state `state`. */
origin_circuit_t *make_circ(int g, int state)
{
    origin_circuit_t *c = origin_circuit_new();
    c->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    c->build_state =
        static_cast<cpath_build_state_t *>(mox_malloc_zero(sizeof(cpath_build_state_t)));
    c->build_state->desired_path_len = 3;
    crypt_path_t *prev = nullptr;
    for (int i = 0; i < 3; ++i) {
        auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
        hop->magic = CRYPT_PATH_MAGIC;
        hop->state = i == 0 ? CPATH_STATE_OPEN : CPATH_STATE_AWAITING_KEYS;
        if (!prev) {
            c->cpath = hop;
            hop->next = hop->prev = hop;
        } else {
            hop->prev = prev;
            hop->next = c->cpath;
            prev->next = hop;
            c->cpath->prev = hop;
        }
        prev = hop;
    }
    c->cpath->extend_info = static_cast<extend_info_t *>(mox_malloc_zero(sizeof(extend_info_t)));
    memcpy(c->cpath->extend_info->identity_digest, guard_ids[g], DIGEST_LEN);
    c->path_state = (unsigned)state;
    return c;
}

origin_circuit_t *subject = nullptr;

void setup_process()
{
    bench_install_options(true);
    char *msg = nullptr;

    /* Three guards with enough history that every step judges and scales their rates. */
    or_state_t st{};
    st.MoxVersion = mox_strdup("Mox 1.0.0");
    for (int g = 0; g < kGuards; ++g) {
        memset(guard_ids[g], 0x31 + g, DIGEST_LEN);
        const std::string v = "g" + std::to_string(g) + " " + hex_str(guard_ids[g], DIGEST_LEN);
        config_line_append(&st.EntryGuards, "EntryGuard", v.c_str());
        config_line_append(&st.EntryGuards, "EntryGuardPathBias", "400 380 360 5 5 5");
        config_line_append(&st.EntryGuards, "EntryGuardPathUseBias", "150 140");
    }
    if (entry_guards_parse_state(&st, 1, &msg) < 0)
        abort();
    config_free_lines(st.EntryGuards);
    mox_free(st.MoxVersion);

    const int states[] = {PATH_STATE_BUILD_ATTEMPTED, PATH_STATE_BUILD_SUCCEEDED,
                          PATH_STATE_USE_ATTEMPTED, PATH_STATE_USE_SUCCEEDED};
    for (int i = 0; i < kOpenCircuits; ++i)
        (void)make_circ(i % kGuards, states[i % 4]);
    subject = make_circ(0, PATH_STATE_NEW_CIRC);
}

/* One circuit's life; the circuit is made new again for the next round. */
void BM_PathBiasCircuitLife(benchmark::State &state)
{
    for (auto _ : state) {
        subject->path_state = PATH_STATE_NEW_CIRC;
        subject->has_opened = 0;
        subject->cpath->next->state = CPATH_STATE_AWAITING_KEYS;
        benchmark::DoNotOptimize(pathbias_count_build_attempt(subject));
        pathbias_count_build_success(subject);
        subject->has_opened = 1;
        pathbias_count_use_attempt(subject);
        pathbias_mark_use_success(subject);
        benchmark::DoNotOptimize(pathbias_check_close(subject, END_CIRC_REASON_FINISHED));
    }
}
BENCHMARK(BM_PathBiasCircuitLife);

/* One walk over the circuit list counting the open circuits of guard 0. */
void BM_PlainWalk(benchmark::State &state)
{
    for (auto _ : state) {
        int n = 0;
        for (circuit_t *c : smartlist_items<circuit_t>(circuit_get_global_list())) {
            if (!CIRCUIT_IS_ORIGIN(c) || c->marked_for_close)
                continue;
            const origin_circuit_t *o = TO_ORIGIN_CIRCUIT(c);
            if (o->cpath && o->cpath->extend_info &&
                !memcmp(o->cpath->extend_info->identity_digest, guard_ids[0], DIGEST_LEN))
                ++n;
        }
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_PlainWalk);

} // namespace

int main(int argc, char **argv)
{
    setup_process();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &t = reporter.ns_per_iter;
    if (t.count("BM_PathBiasCircuitLife") && t.count("BM_PlainWalk") && t["BM_PlainWalk"] > 0)
        printf("path-bias bookkeeping of one circuit's life vs one plain walk over %d open "
               "circuits (time per operation): ratio: %.2f\n",
               kOpenCircuits + 1, t["BM_PathBiasCircuitLife"] / t["BM_PlainWalk"]);
    return 0;
}
