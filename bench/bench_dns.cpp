/* The exit resolver's cache hit: a connect stream whose name is cached, against a look-up of the
 * same names in std::unordered_map<std::string, ...>. The ratio is our time over the map's.
 * Its cache miss: a RESOLVE stream for a fresh name, launched and awaited on the event loop until
 * the RESOLVED went out, against raw evdns asking the same local dnsmasq for the same name. */
#define DNS_PRIVATE
#include "or/stream/dns.h"

#include <benchmark/benchmark.h>

#include "bench_pair.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/event.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/compat_libevent.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/mainloop/connection.h"
#include "or/stream/edge_connection_st.h"
#include "support/fake_channel.h"
#include "support/local_dnsmasq.h"
#include "support/relay_path.h"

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
    int misses = 0;
    for (auto _ : state) {
        strlcpy(f.conn->address, f.names[i].c_str(), MAX_ADDRESSLEN);
        char *hostname = nullptr;
        int made_pending = 0;
        cached_resolve_t *resolve = nullptr;
        misses += dns_resolve_impl(f.conn, 0, f.circ, &hostname, &made_pending, &resolve) != 1;
        if (++i == f.names.size())
            i = 0;
    }
    /* An early refusal would be timed as a hit otherwise. */
    if (misses)
        state.SkipWithError("a cached name was not answered from the cache");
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

/* ---- Cache misses ---- */

/* What the local name server answers for every name. */
constexpr char kMissAnswer[] = "192.0.2.9";
/* A lookup that takes longer than this counts as lost. */
constexpr auto kLookupLimit = std::chrono::seconds(5);

struct miss_fixture {
    char dir[32] = "/tmp/mox_bench_dns_XXXXXX";
    local_dnsmasq_t server;
    relay_path_t path;
    evdns_base *raw = nullptr;
    uint32_t answer_n = 0; /* kMissAnswer in network order */
    /* Both sides walk the same sequence of fresh names. */
    uint64_t n_ours = 0, n_raw = 0;
    streamid_t next_stream_id = 1;
    bool raw_done = false, raw_ok = false;
    bool failed = false;
};

miss_fixture &miss()
{
    static miss_fixture m;
    return m;
}

void miss_name(char *buf, size_t len, uint64_t n)
{
    snprintf(buf, len, "m%llu.bench.example", (unsigned long long)n);
}

/* Runs the event loop, blocking for events, until done() holds; false once kLookupLimit passes. */
bool loop_until(bool (*done)(void))
{
    const auto deadline = std::chrono::steady_clock::now() + kLookupLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        event_base_loop(mox_libevent_get_base(), EVLOOP_ONCE);
    }
    return true;
}

bool exit_circuit_idle(void)
{
    return miss().path.relays[0]->resolving_streams == nullptr;
}

bool raw_answered(void)
{
    return miss().raw_done;
}

/* Whether the cache now holds an IPv4 answer for name. */
bool cached_ok(const char *name)
{
    static cached_resolve_t query;
    strlcpy(query.address, name, sizeof(query.address));
    const cached_resolve_t *r = dns_get_cache_entry(&query);
    return r && r->state == CACHE_STATE_CACHED && r->res_status_ipv4 == RES_STATUS_DONE_OK;
}

/* One RESOLVE at the exit, as a RESOLVE cell makes it, awaited until its RESOLVED went out
 * toward the client. A RESOLVE stream never connects, so only the resolver is measured. */
void miss_ours()
{
    miss_fixture &m = miss();
    char name[64];
    miss_name(name, sizeof(name), m.n_ours++);
    edge_connection_t *e = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    e->stream_id = m.next_stream_id++;
    if (!m.next_stream_id)
        m.next_stream_id = 1;
    e->address = mox_strdup(name);
    e->state = EXIT_CONN_STATE_RESOLVEFAILED;
    e->purpose = EXIT_PURPOSE_RESOLVE;
    e->on_circuit = m.path.relays[0];
    const int r = dns_resolve(e);
    if (r == 1)
        connection_free(e);
    if (r != 0 || !loop_until(exit_circuit_idle)) {
        m.failed = true;
        return;
    }
    /* The RESOLVED leaves through the channel; the client's side of it is not measured. */
    cell_t cell;
    int n_cells = 0;
    while (relay_path_take_cell(m.path.in_chans[0], &cell))
        ++n_cells;
    if (n_cells != 1 || !cached_ok(name))
        m.failed = true;
}

void raw_callback(int result, char type, int count, int, void *addresses, void *)
{
    miss_fixture &m = miss();
    m.raw_done = true;
    m.raw_ok = result == DNS_ERR_NONE && type == DNS_IPv4_A && count >= 1 &&
               static_cast<uint32_t *>(addresses)[0] == m.answer_n;
}

/* The same name asked of the same server through evdns alone, awaited the same way. */
void miss_raw()
{
    miss_fixture &m = miss();
    char name[64];
    miss_name(name, sizeof(name), m.n_raw++);
    m.raw_done = m.raw_ok = false;
    if (!evdns_base_resolve_ipv4(m.raw, name, DNS_QUERY_NO_SEARCH, raw_callback, nullptr) ||
        !loop_until(raw_answered) || !m.raw_ok)
        m.failed = true;
}

void BM_CacheMiss(benchmark::State &state)
{
    BM_Pair(state, miss_ours, miss_raw);
    if (miss().failed)
        state.SkipWithError("a lookup failed or got a wrong answer");
}

/* Starts the name server and points both resolvers at it; a text on why not, or null. */
const char *miss_setup()
{
    miss_fixture &m = miss();
    if (!local_dnsmasq_available())
        return "dnsmasq is not installed";
    if (!mkdtemp(m.dir))
        return "no temporary folder";
    const std::string answer = std::string("--address=/#/") + kMissAnswer;
    if (!local_dnsmasq_start(&m.server, 71, m.dir, {answer}))
        return "dnsmasq did not start";
    inet_pton(AF_INET, kMissAnswer, &m.answer_n);
    relay_path_build(&m.path, 1);

    or_options_t *o = get_options_mutable();
    o->DisableNetwork = 0;
    o->IPv6Exit = 0;
    mox_free(o->ServerDNSResolvConfFile);
    o->ServerDNSResolvConfFile = mox_strdup(m.server.resolv_conf.c_str());
    if (dns_init() < 0 || configure_nameservers(1) < 0)
        return "the exit resolver could not be configured";

    m.raw = evdns_base_new(mox_libevent_get_base(), 0);
    const std::string ns = m.server.address + ":" + std::to_string(m.server.port);
    if (!m.raw || evdns_base_nameserver_ip_add(m.raw, ns.c_str()) != 0)
        return "raw evdns could not be configured";

    /* One lookup on each side first, so that a broken set-up is not timed. */
    miss_ours();
    miss_raw();
    return m.failed ? "the first lookups failed" : nullptr;
}

void miss_teardown()
{
    miss_fixture &m = miss();
    relay_path_detach_streams();
    if (m.raw)
        evdns_base_free(m.raw, 1);
    m.raw = nullptr;
    local_dnsmasq_stop(&m.server);
    if (!m.server.resolv_conf.empty())
        unlink(m.server.resolv_conf.c_str());
    (void)rmdir(m.dir);
}

/* The hit ratios beside the miss pair's counters, kept by name without its arguments. */
class DnsReporter : public RatioReporter
{
  public:
    struct pair {
        double ours_per_s = 0, raw_per_s = 0;
    };
    std::map<std::string, pair> pairs;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.iterations > 0 && r.run_type == Run::RT_Iteration && !r.error_occurred &&
                r.counters.count("ours/s") && r.counters.count("raw/s"))
                pairs[r.benchmark_name().substr(0, r.benchmark_name().find('/'))] = {
                    r.counters.at("ours/s"), r.counters.at("raw/s")};
        RatioReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    fake_channel_test_setup();
    /* The relay's own exit policy is not under test: without hooks every address is
     * acceptable, where the program's hooks would find a relay that exits nowhere. */
    dns_set_hooks(nullptr);
    update_approx_time(time(nullptr));
    fixture &f = data();
    fill(f);
    const char *miss_skipped = miss_setup();
    if (!miss_skipped)
        benchmark::RegisterBenchmark("BM_CacheMiss", BM_CacheMiss)
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(2.0);
    benchmark::Initialize(&argc, argv);
    DnsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto &t = reporter.ns_per_iter;
    if (t.count("BM_CacheHit") && t.count("BM_UnorderedMap") && t["BM_UnorderedMap"] > 0)
        printf("exit cache hit vs std::unordered_map look-up of the same %d names (time ratio, "
               "limit 3): ratio: %.2f\n",
               kNames, t["BM_CacheHit"] / t["BM_UnorderedMap"]);
    if (miss_skipped) {
        printf("miss benchmark: skipped (%s)\n", miss_skipped);
    } else if (reporter.pairs.count("BM_CacheMiss")) {
        const DnsReporter::pair &p = reporter.pairs["BM_CacheMiss"];
        const double ours_us = 1e6 / p.ours_per_s, raw_us = 1e6 / p.raw_per_s;
        printf("exit cache miss (RESOLVE of a fresh name until its RESOLVED is sent) vs raw evdns "
               "of the same names on a local dnsmasq: %.1f us vs %.1f us per lookup (time "
               "ratio, goal within 1.2x): ratio: %.2f\n",
               ours_us, raw_us, ours_us / raw_us);
    } else {
        printf("miss benchmark: no result (a lookup failed, or it was filtered out)\n");
    }
    miss_teardown();
    connection_free(f.conn);
    mox_free(f.circ);
    dns_free_all();
    fake_channel_test_teardown();
    return 0;
}
