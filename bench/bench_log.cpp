/* Logging costs: a call whose severity nobody wants against no call at all, and lines written to
 * a file through the logging module against fprintf to a buffered FILE writing the same lines. */
#include "common/log.h"

#include <benchmark/benchmark.h>

#include "bench_pair.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>

namespace
{

/* Files grow by this many lines at most before they are emptied outside the timing. */
constexpr int64_t kLinesPerFile = 1 << 16;

std::string temp_path(const char *tag)
{
    char tmpl[64];
    snprintf(tmpl, sizeof(tmpl), "/tmp/mox_bench_log_%s_XXXXXX", tag);
    int fd = mkstemp(tmpl);
    if (fd >= 0)
        close(fd);
    return tmpl;
}

void BM_NoCall(benchmark::State &state)
{
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(i);
        ++i;
    }
}
BENCHMARK(BM_NoCall);

void BM_FilteredOutCall(benchmark::State &state)
{
    /* One notice target, so debug lines stop at the quick filter. */
    int fd = open("/dev/null", O_WRONLY);
    log_severity_list_t s;
    set_log_severity_config(LOG_NOTICE, LOG_ERR, &s);
    add_stream_log(&s, "<bench>", fd);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(i);
        log_debug(LD_GENERAL, "value %d and %s", i, "text");
        ++i;
    }
    logs_free_all();
    close(fd);
}
BENCHMARK(BM_FilteredOutCall);

void BM_LogLinesToFile(benchmark::State &state)
{
    std::string path = temp_path("module");
    log_severity_list_t s;
    set_log_severity_config(LOG_NOTICE, LOG_ERR, &s);
    if (add_file_log(&s, path.c_str(), 1) < 0) {
        state.SkipWithError("cannot open the log file");
        return;
    }
    int64_t i = 0;
    for (auto _ : state) {
        log_notice(LD_GENERAL, "circuit %lld built with %d hops in %d ms", (long long)i, 3, 250);
        if (++i % kLinesPerFile == 0) {
            state.PauseTiming();
            truncate_logs();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    logs_free_all();
    unlink(path.c_str());
}
BENCHMARK(BM_LogLinesToFile);

void BM_FprintfLinesToFile(benchmark::State &state)
{
    std::string path = temp_path("stdio");
    FILE *f = fopen(path.c_str(), "w");
    if (!f) {
        state.SkipWithError("cannot open the file");
        return;
    }
    /* The same text as the log line, prefix included. */
    const char *prefix = "Mar 04 05:06:07.000 [notice] ";
    int64_t i = 0;
    for (auto _ : state) {
        fprintf(f, "%scircuit %lld built with %d hops in %d ms\n", prefix, (long long)i, 3, 250);
        if (++i % kLinesPerFile == 0) {
            state.PauseTiming();
            fflush(f);
            if (ftruncate(fileno(f), 0) == 0)
                rewind(f);
            state.ResumeTiming();
        }
    }
    fclose(f);
    state.SetItemsProcessed(state.iterations());
    unlink(path.c_str());
}
BENCHMARK(BM_FprintfLinesToFile);

/* Keeps the time per iteration of every benchmark for the ratios printed at the end. */
} // namespace

int main(int argc, char **argv)
{
    init_logging(1);
    set_log_time_granularity(1000);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto &t = reporter.ns_per_iter;
    if (t.count("BM_NoCall") && t.count("BM_FilteredOutCall") && t["BM_NoCall"] > 0)
        printf("filtered-out log call vs no call (time per call): ratio: %.2f\n",
               t["BM_FilteredOutCall"] / t["BM_NoCall"]);
    if (t.count("BM_LogLinesToFile") && t.count("BM_FprintfLinesToFile") &&
        t["BM_LogLinesToFile"] > 0)
        printf("lines per second to a file, logging vs buffered fprintf: ratio: %.3f\n",
               t["BM_FprintfLinesToFile"] / t["BM_LogLinesToFile"]);
    logs_free_all();
    return 0;
}
