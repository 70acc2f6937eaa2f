/* Installing a consensus of 7,000 entries signed by five authorities (parse, signature checks,
 * the node-list join and its consistency sweep, the nickname maps), and the node-list join alone,
 * each against the floor of what the join must do: 7,000 inserts of node-sized records into an
 * std::unordered_map keyed by the 20-byte identity, in the same run. Figures per consensus; the
 * ratio is our time / the inserts' time. Tearing down the state between runs is timed on neither
 * side.
 *
 * And one weighted random choice of a relay (router_choose_random_node) from those 7,000 nodes,
 * for the middle, guard and exit positions, against a plain linear scan of 7,000 doubles with
 * one random draw, timed in the same loop. */
#include "common/binascii.h"
#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_rsa.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/authcert.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/node_select.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/routerlist.h"
#include "or/nodelist/sigcommon.h"
#include "or/or.h"
#include "tools/authkeys.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace
{

// Shared by the consensus text, the insert floor and the scan floor, so both sides of each ratio
// handle the same number of relays.
constexpr int N_RELAYS = 7000;
constexpr int N_AUTHORITIES = 5;
// All times in the certificates and the consensus are offsets from this one, and set_up moves the
// approximate clock to just after it, so the validity checks do not depend on the day of the run.
constexpr time_t VALID_AFTER = 1700000000;

// Written once by set_up, signatures included, and only read by the benchmarks.
std::string consensus_text;
// A writable array, since mkdtemp replaces the X characters in place; main uses the resulting name
// to remove the directory.
char data_dir[] = "/tmp/mox_bench_nodelist_XXXXXX";
std::vector<std::array<char, DIGEST_LEN>> identities;

// Two digits per byte plus the terminator: a 20-byte digest needs 41 bytes and gives 40 digits.
std::string hex(const char *d, size_t n)
{
    std::vector<char> b(n * 2 + 1);
    base16_encode(b.data(), b.size(), d, n);
    return b.data();
}

std::string iso(time_t t)
{
    char buf[ISO_TIME_LEN + 1];
    format_iso_time(buf, t);
    return buf;
}

// Builds the whole world the benchmarks need, in a fixed order: options, authorities with their
// certificates, relay identities, the consensus text, its signatures, and last the clock. False
// means a step failed, and main then runs no benchmark.
bool set_up()
{
    mox_libevent_cfg cfg = {1, 1, 100};
    mox_libevent_initialize(&cfg);
    or_options_t *o = options_new();
    options_init(o);
    o->command = CMD_VERIFY_CONFIG;
    if (!mkdtemp(data_dir))
        return false;
    o->DataDirectory = mox_strdup(data_dir);
    // Goes with the "ns" flavour of consensus that the benchmarks install.
    o->UseMicrodescriptors = 0;
    char *msg = nullptr;
    if (set_options(o, &msg) < 0)
        return false;
    // Drops the directory servers known so far, so that the authorities added below are the only
    // ones and their signatures are the ones that count.
    clear_dir_servers();

    // One authority's two key pairs, with id the digest of the identity key and sk the digest of
    // the signing key. Copies share the key pointers, which stay owned by the auths vector until
    // the signature loop frees them.
    struct authority {
        crypto_pk_t *identity, *signing;
        char id[DIGEST_LEN], sk[DIGEST_LEN];
    };
    std::vector<authority> auths;
    std::string certs;
    for (int i = 0; i < N_AUTHORITIES; ++i) {
        authority a;
        a.identity = crypto_pk_new();
        a.signing = crypto_pk_new();
        if (crypto_pk_generate_key(a.identity) < 0 || crypto_pk_generate_key(a.signing) < 0 ||
            crypto_pk_get_digest(a.identity, a.id) < 0 || crypto_pk_get_digest(a.signing, a.sk) < 0)
            return false;
        // Valid from a day before VALID_AFTER to 365 days after it, which covers the whole life of
        // the consensus.
        char *cert = authkeys_make_certificate(a.identity, a.signing, VALID_AFTER - 86400,
                                               VALID_AFTER + 365 * 86400, "192.0.2.1:80");
        if (!cert)
            return false;
        certs += cert;
        mox_free(cert);
        const std::string nick = "auth" + std::to_string(i);
        // The identity digest registered here is the same one that the dir-source and
        // directory-signature lines name further down.
        dir_server_t *ds = trusted_dir_server_new(nick.c_str(), "192.0.2.1", 80, 443, nullptr, a.sk,
                                                  a.id, V3_DIRINFO, 1.0);
        if (!ds)
            return false;
        dir_server_add(ds);
        auths.push_back(a);
    }
    // All certificates go in as one string, after every authority has been registered. They carry
    // the signing keys against which the consensus signatures are checked.
    if (trusted_dirs_load_certs_from_string(certs.c_str(), CERT_SOURCE_STORE, 0) < 0)
        return false;

    identities.resize(N_RELAYS);
    for (auto &id : identities)
        crypto_rand(id.data(), DIGEST_LEN);
    // Entries in a consensus must ascend by identity. Comparing with memcmp treats the bytes as
    // unsigned, so 0x80 sorts after 0x7f; the array's own operator< would compare plain chars,
    // which are signed on many platforms.
    std::sort(identities.begin(), identities.end(), [](const auto &a, const auto &b) {
        return memcmp(a.data(), b.data(), DIGEST_LEN) < 0;
    });

    std::string &t = consensus_text;
    t = "network-status-version 3\nvote-status consensus\nconsensus-method 20\n";
    // Fresh for one hour and valid for three, counted from VALID_AFTER.
    t += "valid-after " + iso(VALID_AFTER) + "\nfresh-until " + iso(VALID_AFTER + 3600) +
         "\nvalid-until " + iso(VALID_AFTER + 3 * 3600) + "\nvoting-delay 300 300\n";
    t += "client-versions 1.0.0-alpha-dev\nserver-versions 1.0.0-alpha-dev\n"
         "known-flags Authority BadExit Exit Fast Guard HSDir Running Stable V2Dir Valid\n"
         "params bwweightscale=10000 circwindow=1000\n";
    // No votes exist here, so the signing-key digest fills the vote-digest field with a value of
    // the right length.
    for (const authority &a : auths) {
        t += "dir-source auth " + hex(a.id, DIGEST_LEN) + " 192.0.2.1 192.0.2.1 80 443\n";
        t += "contact auth@example.invalid\nvote-digest " + hex(a.sk, DIGEST_LEN) + "\n";
    }
    for (int i = 0; i < N_RELAYS; ++i) {
        char id64[BASE64_DIGEST_LEN + 1], d64[BASE64_DIGEST_LEN + 1], d[DIGEST_LEN];
        digest_to_base64(id64, identities[(size_t)i].data());
        // A random descriptor digest is enough, as no router descriptors are loaded.
        crypto_rand(d, DIGEST_LEN);
        digest_to_base64(d64, d);
        // The last part of the address runs from 1 to 250 and then repeats, so relay 0 and relay
        // 250 share one, and each address serves 28 relays. Nicknames are unique through the
        // index.
        t += "r relay" + std::to_string(i) + " " + id64 + " " + d64 + " " +
             iso(VALID_AFTER - 7200) + " 192.0.2." + std::to_string(i % 250 + 1) + " 9001 0\n";
        // Every seventh relay, starting with relay 0, is both Exit and Guard: 1,000 of the 7,000.
        // The guard and exit choices therefore have a real subset to pick from.
        t += i % 7 ? "s Fast Running Stable Valid\n" : "s Exit Fast Guard Running Stable Valid\n";
        // Bandwidths run from 100 to 7099; BM_ChooseRandomNode gives its floor the same numbers as
        // weights.
        t += "v Mox 1.0.0-alpha-dev\nw Bandwidth=" + std::to_string(100 + i) + "\n";
        t += "p accept 80,443\n";
    }
    // These weights are fractions of the bwweightscale parameter above: 4194 out of 10000 is about
    // 0.42.
    t += "directory-footer\nbandwidth-weights Wbd=0 Wbe=0 Wbg=4194 Wbm=10000 Wdb=10000 Web=10000 "
         "Wed=3500 Wee=10000 Weg=3500 Wem=10000 Wgb=10000 Wgd=3000 Wgg=5806 Wgm=5806 Wmb=10000 "
         "Wmd=3500 Wme=0 Wmg=4194 Wmm=10000\n";
    // The signed digest covers the text from its start through the first "directory-signature" and
    // the space after it. That keyword is therefore appended just for the hashing and cut off
    // again, since each signature below writes its own.
    t += "directory-signature ";
    common_digests_t digests;
    if (router_get_networkstatus_v3_hashes(t.c_str(), &digests) < 0)
        return false;
    t.resize(t.size() - strlen("directory-signature "));
    // Every authority signs the same SHA-1 digest, taken before any signature was added, so the
    // order of the signatures does not matter. The private keys are needed for nothing else and
    // are freed here; the pointers left in auths must not be used afterwards.
    for (authority &a : auths) {
        t += "directory-signature " + hex(a.id, DIGEST_LEN) + " " + hex(a.sk, DIGEST_LEN) + "\n";
        char *block = router_get_dirobj_signature(digests.d[DIGEST_SHA1], DIGEST_LEN, a.signing);
        if (!block)
            return false;
        t += block;
        mox_free(block);
        crypto_pk_free(a.identity);
        crypto_pk_free(a.signing);
    }
    // One minute into the fresh hour, so the consensus counts as current when it is installed.
    update_approx_time(VALID_AFTER + 60);
    return true;
}

using clk = std::chrono::steady_clock;

/* The floor: every identity into a hash map, each with a node-sized record. */
struct id_hash {
    // Identities are random bytes, so their first sizeof(size_t) bytes already spread well and no
    // real hashing is needed, which keeps the floor low. The memcpy avoids an unaligned read.
    size_t operator()(const std::array<char, DIGEST_LEN> &a) const
    {
        size_t h;
        memcpy(&h, a.data(), sizeof(h));
        return h;
    }
};
using floor_map = std::unordered_map<std::array<char, DIGEST_LEN>, node_t *, id_hash>;

// Returns the time for one round of inserts. The map starts empty without a reserve, so its growth
// is part of the floor, as are the zeroed allocation and the identity copy for each record.
std::chrono::duration<double> floor_inserts()
{
    floor_map m;
    const auto a = clk::now();
    for (const auto &id : identities) {
        auto *n = static_cast<node_t *>(calloc(1, sizeof(node_t)));
        memcpy(n->identity, id.data(), DIGEST_LEN);
        m.emplace(id, n);
    }
    const auto b = clk::now();
    benchmark::DoNotOptimize(m.size());
    // The clock has already stopped: neither these frees nor the destruction of the map is
    // counted. The map holds plain pointers, so the records must be freed by hand.
    for (auto &kv : m)
        free(kv.second);
    return b - a;
}

// Milliseconds per consensus, kept for the lines main prints; they stay zero if the benchmark did
// not run to its end.
struct result {
    double ours_ms = 0, floor_ms = 0;
};
result install_result, join_result;

// Turns the summed times into figures per iteration: 2 s over 100 iterations is 20 ms. The library
// may call a benchmark several times with growing iteration counts, and each call overwrites r, so
// the last one remains. The ratio needs no division by n because it cancels out.
void record(benchmark::State &state, result &r, std::chrono::duration<double> ours,
            std::chrono::duration<double> floor_t)
{
    const double n = (double)state.iterations();
    r.ours_ms = ours.count() * 1000 / n;
    r.floor_ms = floor_t.count() * 1000 / n;
    state.counters["ours_ms"] = r.ours_ms;
    state.counters["inserts_ms"] = r.floor_ms;
    state.counters["ratio"] = ours.count() / floor_t.count();
}

// The state loop also contains the teardown and the floor inserts, so the library's own time
// column covers more than the install. The figures to read are the counters, summed from the clock
// readings around the one call.
void BM_InstallConsensus(benchmark::State &state)
{
    std::chrono::duration<double> ours{0}, floor_t{0};
    for (auto _ : state) {
        // Both modules are emptied first so that each iteration installs into a clean state
        // instead of replacing the consensus of the previous one.
        networkstatus_free_all();
        nodelist_free_all();
        const auto a = clk::now();
        const int r =
            networkstatus_set_current_consensus(consensus_text.c_str(), "ns", CONSENSUS_FROM_CACHE);
        const auto b = clk::now();
        // A rejected consensus or an incomplete node list would give a meaninglessly short time,
        // so either one ends the benchmark without recording a result.
        if (r != 0 || smartlist_len(nodelist_get_list()) != N_RELAYS) {
            state.SkipWithError("the consensus did not install");
            return;
        }
        ours += b - a;
        floor_t += floor_inserts();
    }
    record(state, install_result, ours, floor_t);
}
BENCHMARK(BM_InstallConsensus)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_JoinAlone(benchmark::State &state)
{
    networkstatus_free_all();
    nodelist_free_all();
    if (networkstatus_set_current_consensus(consensus_text.c_str(), "ns", CONSENSUS_FROM_CACHE)) {
        state.SkipWithError("the consensus did not install");
        return;
    }
    // This pointer belongs to the networkstatus module. The loop empties only the node list, so
    // the parsed consensus stays in place and can be joined again in each iteration.
    networkstatus_t *ns = networkstatus_get_latest_consensus();
    std::chrono::duration<double> ours{0}, floor_t{0};
    for (auto _ : state) {
        nodelist_free_all();
        const auto a = clk::now();
        nodelist_set_consensus(ns);
        const auto b = clk::now();
        ours += b - a;
        floor_t += floor_inserts();
    }
    record(state, join_result, ours, floor_t);
}
BENCHMARK(BM_JoinAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/* The floor of a weighted choice: one random draw and a linear scan of N_RELAYS weights, as
 * doubles, for the first running sum above it. */
std::vector<double> floor_weights;
// Returns the index of the chosen weight, or -1 if there are none. With weights 100, 101 and 102
// the total is 303; a draw of r = 150 passes over the first sum, 100, and stops at the second,
// 201, giving index 1.
int floor_choice()
{
    double total = 0;
    for (double w : floor_weights)
        total += w;
    // A double holds 53 significant bits, so the quotient is an exact fraction from 0 up to but
    // not including 1, which is then scaled to the total.
    const double r = (double)crypto_rand_uint64(UINT64_C(1) << 53) / (double)(UINT64_C(1) << 53) *
                     total;
    double sum = 0;
    int chosen = -1;
    for (size_t i = 0; i < floor_weights.size(); ++i) {
        sum += floor_weights[i];
        // The loop runs on after a match, so each call costs the same whatever was drawn; the test
        // on chosen keeps the first match.
        if (sum > r && chosen < 0)
            chosen = (int)i;
    }
    return chosen;
}

struct choice_result {
    double ours_us = 0, floor_us = 0;
};
// The three arrays share one index, the benchmark's argument: 0 for middle, 1 for guard, 2 for
// exit. A new position needs an entry in each, another Arg at the registration and a higher bound
// in main's loop.
choice_result choice_results[3], after_change_result;
const char *const choice_names[3] = {"middle", "guard", "exit"};
const unsigned choice_flags[3] = {0, CRN_NEED_GUARD, CRN_WEIGHT_AS_EXIT};

/* One router_choose_random_node over the whole node list, for the position of state.range(0),
 * against the floor in the same loop. */
void BM_ChooseRandomNode(benchmark::State &state)
{
    const int which = (int)state.range(0);
    networkstatus_free_all();
    nodelist_free_all();
    if (networkstatus_set_current_consensus(consensus_text.c_str(), "ns", CONSENSUS_FROM_CACHE)) {
        state.SkipWithError("the consensus did not install");
        return;
    }
    floor_weights.assign(N_RELAYS, 0.0);
    // The same values as the Bandwidth figures in the consensus. BM_ChooseAfterChange uses these
    // weights too.
    for (int i = 0; i < N_RELAYS; ++i)
        floor_weights[(size_t)i] = 100.0 + i;
    std::chrono::duration<double> ours{0}, floor_t{0};
    for (auto _ : state) {
        const auto a = clk::now();
        const node_t *node = router_choose_random_node(nullptr, nullptr, choice_flags[which]);
        // One reading ends our span and starts the floor's, so both are measured back to back
        // within the same iteration.
        const auto b = clk::now();
        benchmark::DoNotOptimize(node);
        benchmark::DoNotOptimize(floor_choice());
        const auto c = clk::now();
        if (!node) {
            state.SkipWithError("no node chosen");
            return;
        }
        ours += b - a;
        floor_t += c - b;
    }
    const double n = (double)state.iterations();
    choice_result &r = choice_results[which];
    r.ours_us = ours.count() * 1e6 / n;
    r.floor_us = floor_t.count() * 1e6 / n;
    state.counters["ours_us"] = r.ours_us;
    state.counters["scan_us"] = r.floor_us;
    state.counters["ratio"] = ours.count() / floor_t.count();
}
BENCHMARK(BM_ChooseRandomNode)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

/* The same middle choice when a node changed since the last one, so that the choice first
 * makes its copy of the node list again. */
void BM_ChooseAfterChange(benchmark::State &state)
{
    // Installs nothing itself: it works on the node list and the floor weights that
    // BM_ChooseRandomNode leaves behind, so it has to stay registered after it and run together
    // with it.
    std::chrono::duration<double> ours{0}, floor_t{0};
    for (auto _ : state) {
        // Called before the first clock reading: the marking is not timed, while the new copy it
        // forces falls inside our span.
        nodelist_note_changed();
        const auto a = clk::now();
        const node_t *node = router_choose_random_node(nullptr, nullptr, 0);
        const auto b = clk::now();
        benchmark::DoNotOptimize(node);
        benchmark::DoNotOptimize(floor_choice());
        const auto c = clk::now();
        ours += b - a;
        floor_t += c - b;
    }
    const double n = (double)state.iterations();
    after_change_result.ours_us = ours.count() * 1e6 / n;
    after_change_result.floor_us = floor_t.count() * 1e6 / n;
    state.counters["ratio"] = ours.count() / floor_t.count();
}
BENCHMARK(BM_ChooseAfterChange)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

} // namespace

int main(int argc, char **argv)
{
    // The crypto library comes first because set_up generates keys and random identities; if it
    // fails, set_up is not called.
    if (crypto_global_init(0, nullptr, nullptr) < 0 || !set_up()) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever is left is a mistake on the command
    // line and ends the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    // The figures come from the result variables the benchmarks filled in, so these lines describe
    // a run in which all of them took part.
    printf("installing a %d-entry consensus (%zu bytes, %d signatures) with its node-list join: "
           "%.2f ms vs %d hash-map inserts %.3f ms, ratio: %.1f\n",
           N_RELAYS, consensus_text.size(), N_AUTHORITIES, install_result.ours_ms, N_RELAYS,
           install_result.floor_ms, install_result.ours_ms / install_result.floor_ms);
    printf("the node-list join alone: %.3f ms vs %d hash-map inserts %.3f ms, ratio: %.2f\n",
           join_result.ours_ms, N_RELAYS, join_result.floor_ms,
           join_result.ours_ms / join_result.floor_ms);
    for (int i = 0; i < 3; ++i)
        printf("one router_choose_random_node (%s) over %d nodes: %.2f us vs a scan of %d doubles "
               "with one random draw %.2f us, ratio: %.2f\n",
               choice_names[i], N_RELAYS, choice_results[i].ours_us, N_RELAYS,
               choice_results[i].floor_us, choice_results[i].ours_us / choice_results[i].floor_us);
    printf("the same (middle) right after a node changed: %.2f us vs %.2f us, ratio: %.2f\n",
           after_change_result.ours_us, after_change_result.floor_us,
           after_change_result.ours_us / after_change_result.floor_us);
    (void)rmdir(data_dir);
    return 0;
}
