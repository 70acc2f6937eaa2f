/* The authority's consensus computation against the parsing of its input, in the same run:
 * both flavors computed from 9 votes of 7,000 relays each, against parsing those 9 votes. The
 * computation reads every entry of every vote a few times (collation, the per-relay choices,
 * the microdescriptor digests) and signs and parses back its two results, so a few parses'
 * worth of work is its honest cost; the goal is a ratio of at most 3. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <string>
#include <vector>

#include "bench_pair.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_format.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "or/directory/dirvote_consensus.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_parse.h"
#include "support/doc_writer.h"
#include "support/test_options.h"

namespace
{

// Builds nine synthetic votes once, then times two jobs over the same texts: parsing all of them,
// and computing both consensus flavors from the parsed votes. main() has to run set_up() before
// the benchmarks, since both get their input through parse_votes(), which reads the shared
// vote_texts. RatioReporter keeps the time of each benchmark by name, and main() divides the
// compute time by the parse time at the end.
constexpr int N_VOTES = 9;
constexpr int N_RELAYS = 7000;

// auths[k] writes vote k, and auths[0] also lends its identity and signing keys to the
// computation. main() empties the list before returning, so these objects do not wait for static
// destruction.
std::vector<std::unique_ptr<doc_authority>> auths;
std::vector<std::string> vote_texts;

// The result depends on the seed alone, so votes that name the same relay and descriptor carry
// identical key and digest text without sharing any state.
std::string b64_256_of(const std::string &seed)
{
    char d[DIGEST256_LEN], b64[BASE64_DIGEST256_LEN + 1];
    (void)crypto_digest256(d, seed.data(), seed.size(), DIGEST_SHA256);
    digest256_to_base64(b64, d);
    return b64;
}

/* Vote k's entry for relay i: most votes agree, a few differ in bandwidth, measurement, flags
 * and descriptor, and each relay is missing from one vote in ten. */
bool make_entry(int k, int i, doc_entry *e)
{
    // Relay 3 is left out of vote 7 (3 + 7 = 10), while relay 1 would need k = 9 and so appears in
    // all nine votes. On false the entry is untouched, and the caller drops it.
    if ((i + k) % 10 == 0)
        return false;
    const std::string nick = "relay" + std::to_string(i);
    e->nickname = nick;
    (void)crypto_digest(e->identity, nick.data(), nick.size());
    // Vote 8 alone sees another descriptor for every seventh relay: "relay7-new" against "relay7"
    // elsewhere. Both the descriptor digest and the microdescriptor digest below derive from this
    // text, so they change together, while the identity stays that of the nickname.
    const std::string desc = nick + (k == 8 && i % 7 == 0 ? "-new" : "");
    (void)crypto_digest(e->descriptor_digest, desc.data(), desc.size());
    e->published = 1700000000 - 600 - (i % 3600);
    e->address = "10." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + ".1";
    e->or_port = 9001;
    e->dir_port = i % 3 ? 0 : 9030;
    const bool exit = i % 5 == 0, guard = i % 4 == 0;
    e->flags = std::string(exit ? "Exit " : "") + "Fast " + (guard ? "Guard " : "") +
               (i % 6 == 0 ? "HSDir " : "") + "Running Stable " + (i % 3 ? "" : "V2Dir ") +
               "Valid";
    e->version = i % 9 ? "Mox 1.0.0" : "Mox 0.9.9";
    // Adding k makes the votes disagree slightly: relay 10 has Bandwidth=110 in vote 0 and 113 in
    // vote 3. Votes 0 to 5 add a measurement, which for relay 10 in vote 3 is 90 + 10 + 9 = 109.
    e->w = "Bandwidth=" + std::to_string(100 + i % 5000 + k);
    if (k < 6)
        e->w += " Measured=" + std::to_string(90 + i % 4000 + 3 * k);
    e->p = exit ? "accept 80,443" : "reject 1-65535";
    e->extra_lines.clear();
    // The remainder has at most four digits, so it fits one group of the IPv6 address.
    if (i % 8 == 0)
        e->extra_lines.push_back("a [2001:db8::" + std::to_string(i % 9999) + "]:9001\n");
    e->extra_lines.push_back("id ed25519 " + b64_256_of("ed" + nick) + "\n");
    e->extra_lines.push_back("m 13,14,15,16,17,18,19,20,22 sha256=" + b64_256_of("md" + desc) +
                             "\n");
    return true;
}

bool set_up()
{
    for (int k = 0; k < N_VOTES; ++k) {
        auths.push_back(std::make_unique<doc_authority>());
        auths.back()->nickname = "bench" + std::to_string(k);
    }
    for (int k = 0; k < N_VOTES; ++k) {
        doc_ns_header h;
        h.consensus_methods = "13 14 15 16 17 18 19 20 22";
        h.known_flags = "Authority BadExit Exit Fast Guard HSDir Running Stable V2Dir Valid";
        h.params = "bwweightscale=10000 circwindow=1000";
        std::vector<doc_entry> entries;
        // An upper bound: each vote leaves out 700 relays and ends up with 6,300 entries.
        entries.reserve(N_RELAYS);
        for (int i = 0; i < N_RELAYS; ++i) {
            doc_entry e;
            if (make_entry(k, i, &e))
                entries.push_back(std::move(e));
        }
        doc_sort_entries(entries);
        vote_texts.push_back(doc_vote(*auths[(size_t)k], h, entries));
    }
    return true;
}

// Stops at the first vote that fails and returns the shorter list, so callers must compare its
// length with N_VOTES. The caller owns the list and the votes in it, and gives both back through
// free_votes().
smartlist_t *parse_votes()
{
    smartlist_t *votes = smartlist_new();
    for (const std::string &t : vote_texts) {
        networkstatus_t *v = networkstatus_parse_vote_from_string(t.c_str(), nullptr,
                                                                  NS_TYPE_VOTE);
        if (!v)
            break;
        smartlist_add(votes, v);
    }
    return votes;
}

void free_votes(smartlist_t *votes)
{
    SMARTLIST_FOREACH(votes, networkstatus_t *, v, networkstatus_vote_free(v));
    smartlist_free(votes);
}

void BM_ParseVotes(benchmark::State &state)
{
    for (auto _ : state) {
        smartlist_t *votes = parse_votes();
        if (smartlist_len(votes) != N_VOTES) {
            free_votes(votes);
            state.SkipWithError("a vote did not parse");
            return;
        }
        // Freeing the votes is kept out of the figure, which covers parsing and its allocations.
        state.PauseTiming();
        free_votes(votes);
        state.ResumeTiming();
    }
}
// The minimum time becomes part of the reported name ("/min_time:2.000"), and main() looks the
// result up by that full name. A change here needs the same change there.
BENCHMARK(BM_ParseVotes)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ComputeBothFlavors(benchmark::State &state)
{
    // Parsed once, outside the timed loop, so every iteration computes from the same vote objects
    // and no parsing of the votes enters the figure.
    smartlist_t *votes = parse_votes();
    if (smartlist_len(votes) != N_VOTES) {
        free_votes(votes);
        state.SkipWithError("a vote did not parse");
        return;
    }
    doc_authority &a = *auths[0];
    for (auto _ : state) {
        // One iteration covers both flavors, which makes its time directly comparable with one
        // parse of all nine votes.
        for (consensus_flavor_t flav : {FLAV_NS, FLAV_MICRODESC}) {
            char *c = networkstatus_compute_consensus(votes, N_VOTES, a.identity, a.signing,
                                                      nullptr, nullptr, flav);
            if (!c) {
                state.SkipWithError("no consensus");
                break;
            }
            benchmark::DoNotOptimize(c);
            // Each result is a separate allocation that must be released here, within the timed
            // section.
            mox_free(c);
        }
    }
    free_votes(votes);
}
BENCHMARK(BM_ComputeBothFlavors)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    install_test_options_once();
    if (!set_up()) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    /* The computation's notices and warnings would drown the figures. */
    log_severity_list_t errors_only;
    set_log_severity_config(LOG_ERR, LOG_ERR, &errors_only);
    // The order matters: the logs that exist already are marked first, so that closing the
    // temporary ones leaves the stderr log added in between. Errors go to stderr, apart from the
    // ratio printed on stdout.
    mark_logs_temp();
    add_stream_log(&errors_only, "<stderr>", STDERR_FILENO);
    close_temp_logs();
    flush_log_messages_from_startup();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter; /* times in milliseconds, the benchmarks' unit */
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark that was filtered out has no entry, so the lookup yields 0 and the summary below
    // is not printed.
    const double parse = reporter.ns_per_iter["BM_ParseVotes/min_time:2.000"];
    const double compute = reporter.ns_per_iter["BM_ComputeBothFlavors/min_time:2.000"];
    if (parse > 0 && compute > 0)
        printf("both flavors from %d votes of %d relays: %.1f ms vs parsing the votes %.1f ms, "
               "ratio: %.2f (goal <= 3)\n",
               N_VOTES, N_RELAYS, compute, parse, compute / parse);
    benchmark::Shutdown();
    auths.clear();
    return 0;
}
