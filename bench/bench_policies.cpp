/* Matching an IPv4 address and port against the default exit policy, the question every exit
 * stream asks: compare_mox_addr_to_addr_policy over the shared rules, against a plain loop over
 * the same rules copied into a flat array of host-order networks. Ratios above 1 mean the policy
 * engine is faster than the plain loop. */
#include "common/address.h"
#include "common/di_ops.h"
#include "common/smartlist.h"
#include "or/config/confparse.h"
#include "or/nodelist/addr_policy_st.h"
#include "or/nodelist/policies.h"

#include <benchmark/benchmark.h>

#include "bench_pair.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{

constexpr int kQueries = 4096;

/* One rule as the plain loop sees it; IPv6 rules keep their place and never match. */
struct flat_rule {
    bool accept;
    bool ipv4;
    uint32_t net;  /* host order, already masked */
    uint32_t mask; /* host order */
    uint16_t lo, hi;
};

struct fixture {
    smartlist_t *policy = nullptr;
    std::vector<flat_rule> flat;
    std::vector<mox_addr_t> addrs;
    std::vector<uint16_t> ports;
    fixture()
    {
        config_line_t line;
        memset(&line, 0, sizeof(line));
        line.value = const_cast<char *>(DEFAULT_EXIT_POLICY);
        if (parse_addr_policy(&line, &policy, -1) < 0)
            abort();
        for (const addr_policy_t *p : smartlist_items<const addr_policy_t>(policy)) {
            const bool ipv4 = mox_addr_family(&p->addr) == AF_INET;
            const uint32_t mask = ipv4 && p->maskbits ? UINT32_MAX << (32 - p->maskbits) : 0;
            flat.push_back({p->policy_type == ADDR_POLICY_ACCEPT, ipv4,
                            ipv4 ? mox_addr_to_ipv4h(&p->addr) & mask : 0, mask, p->prt_min,
                            p->prt_max});
        }
        /* Mostly web traffic, some of it to the rejected ports, and some to random ports. */
        std::mt19937 rng(16);
        const uint16_t common[] = {80, 443, 25, 6700, 8080, 119, 22, 6881};
        for (int i = 0; i < kQueries; ++i) {
            mox_addr_t a;
            mox_addr_from_ipv4h(&a, (uint32_t)rng());
            addrs.push_back(a);
            ports.push_back(i % 4 == 3 ? (uint16_t)(1 + rng() % 65535) : common[rng() % 8]);
        }
    }
};

const fixture &data()
{
    static fixture f;
    return f;
}

bool plain_match(const std::vector<flat_rule> &rules, uint32_t ipv4h, uint16_t port)
{
    for (const flat_rule &r : rules) {
        if (r.ipv4 && (ipv4h & r.mask) == r.net && port >= r.lo && port <= r.hi)
            return r.accept;
    }
    return true;
}

void BM_PolicyEngine(benchmark::State &state)
{
    const fixture &f = data();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            compare_mox_addr_to_addr_policy(&f.addrs[i], f.ports[i], f.policy));
        if (++i == f.addrs.size())
            i = 0;
    }
}
BENCHMARK(BM_PolicyEngine);

void BM_PlainLoop(benchmark::State &state)
{
    const fixture &f = data();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(plain_match(f.flat, mox_addr_to_ipv4h(&f.addrs[i]), f.ports[i]));
        if (++i == f.addrs.size())
            i = 0;
    }
}
BENCHMARK(BM_PlainLoop);

/* Keeps the time per iteration of every benchmark for the ratio printed at the end. */
} // namespace

int main(int argc, char **argv)
{
    sipkey k = {0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull};
    siphash_set_global_key(&k);
    const fixture &f = data();

    /* Both must give the same verdicts, or the comparison means nothing. */
    for (size_t i = 0; i < f.addrs.size(); ++i) {
        const bool engine = compare_mox_addr_to_addr_policy(&f.addrs[i], f.ports[i], f.policy) ==
                            ADDR_POLICY_ACCEPTED;
        if (engine != plain_match(f.flat, mox_addr_to_ipv4h(&f.addrs[i]), f.ports[i])) {
            fprintf(stderr, "verdicts differ at query %zu\n", i);
            return 1;
        }
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &t = reporter.ns_per_iter;
    if (t.count("BM_PolicyEngine") && t.count("BM_PlainLoop") && t["BM_PolicyEngine"] > 0)
        printf("default exit policy match vs a plain loop over the same %d rules (matches per "
               "second): ratio: %.2f\n",
               smartlist_len(f.policy), t["BM_PlainLoop"] / t["BM_PolicyEngine"]);
    return 0;
}
