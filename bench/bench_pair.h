/* Paired timing for benchmarks that compare one of our operations with the raw library work it
 * is built on: each iteration runs one call of each side, in alternating order so that neither
 * always runs with a warm cache. Each side's figure is the median of its calls, so that a burst
 * of a neighbour's load on a shared machine moves neither side's figure much, whichever side it
 * happened to fall on. The counters give both rates and their ratio (raw time / our time, so
 * above 1 means we are faster); the reporter keeps them for a summary printed after the run. */
#ifndef MOX_BENCH_BENCH_PAIR_H
#define MOX_BENCH_BENCH_PAIR_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

/* The median of samples (which it reorders); 0 for none. */
inline double bench_median(std::vector<double> &samples)
{
    if (samples.empty())
        return 0;
    const size_t mid = samples.size() / 2;
    std::nth_element(samples.begin(), samples.begin() + (std::ptrdiff_t)mid, samples.end());
    return samples[mid];
}

inline void BM_Pair(benchmark::State &state, void (*ours)(), void (*raw)())
{
    using clk = std::chrono::steady_clock;
    std::vector<double> s_ours, s_raw;
    bool ours_first = true;
    for (auto _ : state) {
        const auto a = clk::now();
        ours_first ? ours() : raw();
        const auto b = clk::now();
        ours_first ? raw() : ours();
        const auto c = clk::now();
        (ours_first ? s_ours : s_raw).push_back(std::chrono::duration<double>(b - a).count());
        (ours_first ? s_raw : s_ours).push_back(std::chrono::duration<double>(c - b).count());
        ours_first = !ours_first;
    }
    const double m_ours = bench_median(s_ours), m_raw = bench_median(s_raw);
    state.counters["ours/s"] = 1 / m_ours;
    state.counters["raw/s"] = 1 / m_raw;
    state.counters["ratio"] = m_raw / m_ours;
}

/* Keeps the console output and remembers each pair's counters. */
class PairReporter : public benchmark::ConsoleReporter
{
  public:
    struct figures {
        double ours, raw, ratio;
    };
    std::vector<std::pair<std::string, figures>> results;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0)
                continue;
            results.push_back(
                {r.benchmark_name(),
                 {r.counters.at("ours/s"), r.counters.at("raw/s"), r.counters.at("ratio")}});
        }
        ConsoleReporter::ReportRuns(runs);
    }
    /* One line per pair: "<name> (<what>): ours/s vs raw/s, ratio: r". */
    void print_summary(const char *what) const
    {
        for (const auto &[name, f] : results)
            printf("%s (%s): %.0f/s vs %.0f/s, ratio: %.2f\n", name.c_str(), what, f.ours, f.raw,
                   f.ratio);
    }
};

/* Keeps the console output and remembers each benchmark's time per iteration, for the ratios
 * that a benchmark's main() prints after the run. Run with repetitions, it keeps each
 * benchmark's fastest: the run the least disturbed by other load, for ours and the baseline
 * alike. */
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> ns_per_iter;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.iterations > 0 && r.run_type == Run::RT_Iteration && !r.error_occurred) {
                const double t = r.GetAdjustedRealTime();
                auto [it, fresh] = ns_per_iter.try_emplace(r.benchmark_name(), t);
                if (!fresh && t < it->second)
                    it->second = t;
            }
        ConsoleReporter::ReportRuns(runs);
    }
};

#endif
