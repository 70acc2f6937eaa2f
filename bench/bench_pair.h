/* Paired timing for benchmarks that compare one of our operations with the raw library work it
 * is built on: each iteration runs one call of each side, in alternating order so that neither
 * always runs with a warm cache and the noise of a shared machine falls on both alike. The
 * counters give both rates and their ratio (raw time / our time, so above 1 means we are faster);
 * the reporter keeps them for a summary printed after the run. */
#ifndef MOX_BENCH_BENCH_PAIR_H
#define MOX_BENCH_BENCH_PAIR_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

inline void BM_Pair(benchmark::State &state, void (*ours)(), void (*raw)())
{
    using clk = std::chrono::steady_clock;
    std::chrono::duration<double> t_ours{0}, t_raw{0};
    bool ours_first = true;
    for (auto _ : state) {
        const auto a = clk::now();
        ours_first ? ours() : raw();
        const auto b = clk::now();
        ours_first ? raw() : ours();
        const auto c = clk::now();
        (ours_first ? t_ours : t_raw) += b - a;
        (ours_first ? t_raw : t_ours) += c - b;
        ours_first = !ours_first;
    }
    const double n = (double)state.iterations();
    state.counters["ours/s"] = n / t_ours.count();
    state.counters["raw/s"] = n / t_raw.count();
    state.counters["ratio"] = t_raw.count() / t_ours.count();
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
 * that a benchmark's main() prints after the run. */
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    std::map<std::string, double> ns_per_iter;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.iterations > 0 && r.run_type == Run::RT_Iteration && !r.error_occurred)
                ns_per_iter[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

#endif
