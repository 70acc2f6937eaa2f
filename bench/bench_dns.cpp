/* The exit resolver's cache hit: a connect stream whose name is cached, against a look-up of the
 * same names in std::unordered_map<std::string, ...>. The ratio is our time over the map's. */
#define DNS_PRIVATE
#include "or/stream/dns.h"

#include <benchmark/benchmark.h>

#include "bench_pair.h"
#include "bench_setup.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/util_string.h"
#include "or/circuit/circuit_st.h"
#include "or/mainloop/connection.h"
#include "or/stream/edge_connection_st.h"

namespace
{

constexpr int kNames = 2000;

struct fixture {
    std::vector<std::string> names;
    std::unordered_map<std::string, uint32_t> map;
    edge_connection_t *conn = nullptr;
    or_circuit_t *circ = nullptr;
};

fixture &data()
{
    static fixture f;
    return f;
}

void fill(fixture &f)
{
    const time_t far = approx_time() + 86400;
    for (int i = 0; i < kNames; ++i) {
        f.names.push_back("host" + std::to_string(i) + ".example");
        f.map.emplace(f.names.back(), (uint32_t)(0xC0000200u + (uint32_t)i));
        cached_resolve_t *r =
            static_cast<cached_resolve_t *>(mox_malloc_zero(sizeof(cached_resolve_t)));
        r->magic = CACHED_RESOLVE_MAGIC;
        r->state = CACHE_STATE_CACHED;
        r->minheap_idx = -1;
        strlcpy(r->address, f.names.back().c_str(), sizeof(r->address));
        r->res_status_ipv4 = RES_STATUS_DONE_OK;
        r->result_ipv4.addr_ipv4 = 0xC0000200u + (uint32_t)i;
        r->ttl_ipv4 = 600;
        r->expire = far;
        dns_insert_cache_entry(r);
    }
    f.conn = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    f.conn->purpose = EXIT_PURPOSE_CONNECT;
    f.conn->address = static_cast<char *>(mox_malloc_zero(MAX_ADDRESSLEN));
    f.circ = static_cast<or_circuit_t *>(mox_malloc_zero(sizeof(or_circuit_t)));
}

void BM_CacheHit(benchmark::State &state)
{
    fixture &f = data();
    size_t i = 0;
    for (auto _ : state) {
        strlcpy(f.conn->address, f.names[i].c_str(), MAX_ADDRESSLEN);
        char *hostname = nullptr;
        int made_pending = 0;
        cached_resolve_t *resolve = nullptr;
        benchmark::DoNotOptimize(dns_resolve_impl(f.conn, 0, f.circ, &hostname, &made_pending,
                                                  &resolve));
        if (++i == f.names.size())
            i = 0;
    }
}
BENCHMARK(BM_CacheHit);

void BM_UnorderedMap(benchmark::State &state)
{
    fixture &f = data();
    size_t i = 0;
    char buf[MAX_ADDRESSLEN];
    for (auto _ : state) {
        /* The same copy of the name, so that only the look-ups differ. */
        strlcpy(buf, f.names[i].c_str(), sizeof(buf));
        benchmark::DoNotOptimize(f.map.find(buf));
        if (++i == f.names.size())
            i = 0;
    }
}
BENCHMARK(BM_UnorderedMap);

} // namespace

int main(int argc, char **argv)
{
    bench_install_options(true);
    update_approx_time(time(nullptr));
    fixture &f = data();
    fill(f);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto &t = reporter.ns_per_iter;
    if (t.count("BM_CacheHit") && t.count("BM_UnorderedMap") && t["BM_UnorderedMap"] > 0)
        printf("exit cache hit vs std::unordered_map look-up of the same %d names (time ratio, "
               "limit 3): ratio: %.2f\n",
               kNames, t["BM_CacheHit"] / t["BM_UnorderedMap"]);
    /* The miss benchmark against raw evdns on a local dnsmasq is not built yet. */
    printf("miss benchmark: skipped (not built)\n");
    connection_free(f.conn);
    mox_free(f.circ);
    dns_free_all();
    return 0;
}
