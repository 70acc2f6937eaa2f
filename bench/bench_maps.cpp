/* Look-up costs of digestmap_t and strmap_t, hits and misses, against std::unordered_map with the
 * same keyed SipHash, so that only the tables differ. Ratios above 1 mean our map is faster. */
#define DI_OPS_PRIVATE
#include "common/di_ops.h"
#include "common/maps.h"

#include <benchmark/benchmark.h>

#include "bench_pair.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{

// Number of keys in each map and in each list of absent keys, so a hit loop and a miss loop walk
// the same number of keys before starting again.
constexpr int kEntries = 20000;

using digest20 = std::array<char, 20>;

// Hashes all 20 bytes with the process-wide SipHash key and keeps the low 32 bits. The result
// depends on that key, so main sets it before a map is filled.
struct siphash_digest {
    size_t operator()(const digest20 &d) const { return (uint32_t)siphash24g(d.data(), d.size()); }
};
// The same hash for strings, over size() bytes, so the terminating zero is not part of the input.
struct siphash_string {
    size_t operator()(const std::string &s) const
    {
        return (uint32_t)siphash24g(s.data(), s.size());
    }
};

/* Keys present in the maps, and keys that are not, fixed across runs. */
struct fixture {
    // The digests are random and not checked against each other; with 160 random bits, a present
    // digest that equals an absent one is not a practical concern.
    std::vector<digest20> digests, absent_digests;
    std::vector<std::string> names, absent_names;
    std::vector<int> values;
    // Everything comes from one generator with a fixed seed, so the order of the draws is part of
    // the result: a draw added or moved changes all the keys made after it.
    fixture()
    {
        std::mt19937_64 rng(77);
        auto fill = [&](std::vector<digest20> &v) {
            v.resize(kEntries);
            // One 64-bit draw per byte, of which the cast keeps the low 8 bits.
            for (auto &d : v)
                for (char &c : d)
                    c = (char)rng();
        };
        fill(digests);
        fill(absent_digests);
        // The index at the end makes each present name unique even when two random numbers agree:
        // entry 5 is "relay", up to eight digits, then "-5".
        for (int i = 0; i < kEntries; ++i) {
            /* Names like the ones the maps hold: nicknames, option names, transport names. */
            names.push_back("relay" + std::to_string(rng() % 100000000) + "-" + std::to_string(i));
            // A different first word guarantees a miss, as no present name starts with "other".
            absent_names.push_back("other" + std::to_string(i) + "-" +
                                   std::to_string(rng() % 1000));
        }
        // The maps store only the addresses of these ints. The vector gets its final size here,
        // before an address is taken, so the pointers stay valid.
        values.resize(kEntries);
    }
};

// Built on the first call and shared by every benchmark after that. Main makes that first call
// itself, before the benchmarks start.
const fixture &keys()
{
    static fixture f;
    return f;
}

void BM_DigestmapHit(benchmark::State &state)
{
    const fixture &f = keys();
    digestmap_t *map = digestmap_new();
    // Filling happens before the state loop, so it is not timed. The const_cast only satisfies the
    // map's pointer type; nothing here writes through it.
    for (int i = 0; i < kEntries; ++i)
        digestmap_set(map, f.digests[i].data(), const_cast<int *>(&f.values[i]));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(digestmap_get(map, f.digests[i].data()));
        // Wrapping by comparison keeps a division out of the timed loop.
        if (++i == f.digests.size())
            i = 0;
    }
    // No free function is passed because the values belong to the fixture.
    digestmap_free(map, nullptr);
}
BENCHMARK(BM_DigestmapHit);

void BM_DigestmapMiss(benchmark::State &state)
{
    const fixture &f = keys();
    digestmap_t *map = digestmap_new();
    for (int i = 0; i < kEntries; ++i)
        digestmap_set(map, f.digests[i].data(), const_cast<int *>(&f.values[i]));
    size_t i = 0;
    for (auto _ : state) {
        // The map holds f.digests while the look-ups use the other list, so the expected result is
        // null each time.
        benchmark::DoNotOptimize(digestmap_get(map, f.absent_digests[i].data()));
        if (++i == f.absent_digests.size())
            i = 0;
    }
    digestmap_free(map, nullptr);
}
BENCHMARK(BM_DigestmapMiss);

void BM_UnorderedDigestHit(benchmark::State &state)
{
    const fixture &f = keys();
    // The table grows by itself, with the default load factor and no reserve call.
    std::unordered_map<digest20, const int *, siphash_digest> map;
    for (int i = 0; i < kEntries; ++i)
        map.emplace(f.digests[i], &f.values[i]);
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(f.digests[i]);
        // Turning end() into a null pointer gives the same kind of result as digestmap_get, and
        // using it->second makes a hit read the stored entry.
        benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
        if (++i == f.digests.size())
            i = 0;
    }
}
BENCHMARK(BM_UnorderedDigestHit);

void BM_UnorderedDigestMiss(benchmark::State &state)
{
    const fixture &f = keys();
    std::unordered_map<digest20, const int *, siphash_digest> map;
    for (int i = 0; i < kEntries; ++i)
        map.emplace(f.digests[i], &f.values[i]);
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(f.absent_digests[i]);
        benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
        if (++i == f.absent_digests.size())
            i = 0;
    }
}
BENCHMARK(BM_UnorderedDigestMiss);

void BM_StrmapHit(benchmark::State &state)
{
    const fixture &f = keys();
    strmap_t *map = strmap_new();
    for (int i = 0; i < kEntries; ++i)
        strmap_set(map, f.names[i].c_str(), const_cast<int *>(&f.values[i]));
    size_t i = 0;
    for (auto _ : state) {
        // Only a pointer is handed over here, without a length, while the std::unordered_map side
        // hashes strings that already know their size.
        benchmark::DoNotOptimize(strmap_get(map, f.names[i].c_str()));
        if (++i == f.names.size())
            i = 0;
    }
    strmap_free(map, nullptr);
}
BENCHMARK(BM_StrmapHit);

void BM_StrmapMiss(benchmark::State &state)
{
    const fixture &f = keys();
    strmap_t *map = strmap_new();
    for (int i = 0; i < kEntries; ++i)
        strmap_set(map, f.names[i].c_str(), const_cast<int *>(&f.values[i]));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(strmap_get(map, f.absent_names[i].c_str()));
        if (++i == f.absent_names.size())
            i = 0;
    }
    strmap_free(map, nullptr);
}
BENCHMARK(BM_StrmapMiss);

void BM_UnorderedStringHit(benchmark::State &state)
{
    const fixture &f = keys();
    std::unordered_map<std::string, const int *, siphash_string> map;
    for (int i = 0; i < kEntries; ++i)
        map.emplace(f.names[i], &f.values[i]);
    size_t i = 0;
    for (auto _ : state) {
        // The key is an existing std::string, so no temporary string is built inside the timing.
        auto it = map.find(f.names[i]);
        benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
        if (++i == f.names.size())
            i = 0;
    }
}
BENCHMARK(BM_UnorderedStringHit);

void BM_UnorderedStringMiss(benchmark::State &state)
{
    const fixture &f = keys();
    std::unordered_map<std::string, const int *, siphash_string> map;
    for (int i = 0; i < kEntries; ++i)
        map.emplace(f.names[i], &f.values[i]);
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(f.absent_names[i]);
        benchmark::DoNotOptimize(it == map.end() ? nullptr : it->second);
        if (++i == f.absent_names.size())
            i = 0;
    }
}
BENCHMARK(BM_UnorderedStringMiss);

/* Keeps the time per iteration of every benchmark for the ratios printed at the end. */
} // namespace

int main(int argc, char **argv)
{
    // The key must be in place before the first insert: a key changed later would send look-ups to
    // other buckets than the ones the entries went into. A fixed key also keeps the hashes the
    // same across runs.
    sipkey k = {0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull};
    siphash_set_global_key(&k);
    (void)keys();

    // Takes the library's own flags out of argc and argv, among them the filter that can leave
    // some benchmarks out.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &t = reporter.ns_per_iter;
    // The last two strings must equal the registered benchmark names, which are the function
    // names; a pair with an unknown name is skipped without a message.
    const struct {
        const char *what, *ours, *baseline;
    } pairs[] = {
        {"digestmap_t hits vs std::unordered_map", "BM_DigestmapHit", "BM_UnorderedDigestHit"},
        {"digestmap_t misses vs std::unordered_map", "BM_DigestmapMiss", "BM_UnorderedDigestMiss"},
        {"strmap_t hits vs std::unordered_map", "BM_StrmapHit", "BM_UnorderedStringHit"},
        {"strmap_t misses vs std::unordered_map", "BM_StrmapMiss", "BM_UnorderedStringMiss"},
    };
    for (const auto &p : pairs) {
        // Count is asked first because operator[] would insert a zero for a benchmark that did not
        // run. The times are per look-up, so baseline over ours gives the speed ratio: 30 ns
        // against 20 ns prints 1.50.
        if (t.count(p.ours) && t.count(p.baseline) && t[p.ours] > 0)
            printf("%s (look-ups per second): ratio: %.2f\n", p.what, t[p.baseline] / t[p.ours]);
    }
    return 0;
}
