/* Parsing and verifying what a client downloads at start-up: a microdescriptor consensus of 7,000
 * entries with nine authority signatures, and the 7,000 microdescriptors it names. The floor is
 * SHA-256 over the same bytes plus the nine RSA signature checks through a reused library
 * context: the hashing and public-key work no parser can avoid. The ratio is our time / floor
 * time (the goal is at most 3); freeing the records afterwards is timed on neither side.
 * Allocations per consensus entry and per microdescriptor are counted in builds without sanitizers,
 * by wrapping the C allocator. */
#include "common/binascii.h"
#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_format.h"
#include "common/crypto/crypto_rsa.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/microdesc_parse.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_parse.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/sigcommon.h"
#include "or/or.h"

#include <benchmark/benchmark.h>

#include "bench_pair.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define COUNT_ALLOCATIONS 0
#else
#define COUNT_ALLOCATIONS 1
#endif

#if COUNT_ALLOCATIONS
/* Every allocation of the process, OpenSSL's included, goes through these. */
static std::atomic<uint64_t> n_allocations{0};
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *malloc(size_t n)
{
    n_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
void *calloc(size_t a, size_t b)
{
    n_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(a, b);
}
void *realloc(void *p, size_t n)
{
    n_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}
void free(void *p)
{
    __libc_free(p);
}
}
#endif

namespace
{

constexpr int N_RELAYS = 7000;
constexpr int N_AUTHORITIES = 9;

struct authority {
    crypto_pk_t *signing = nullptr;
    char id[DIGEST_LEN];
    char sk[DIGEST_LEN];
    EVP_PKEY_CTX *raw_ctx = nullptr; /* the floor's reused context */
};
std::vector<authority> auths;
std::string consensus_text, microdescs_text;

std::string hex(const char *d, size_t n)
{
    std::vector<char> b(n * 2 + 1);
    base16_encode(b.data(), b.size(), d, n);
    return b.data();
}

/* A 1024-bit RSA public key with exponent 65537 as PEM. Only its form matters to the parser, so
 * the modulus is a random odd number of the right size rather than a product of primes. */
std::string fake_onion_key_pem()
{
    unsigned char n_bytes[128];
    crypto_rand(reinterpret_cast<char *>(n_bytes), sizeof(n_bytes));
    n_bytes[0] |= 0x80;
    n_bytes[127] |= 1;
    BIGNUM *n = BN_bin2bn(n_bytes, sizeof(n_bytes), nullptr);
    BIGNUM *e = BN_new();
    BN_set_word(e, 65537);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pk = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &pk, EVP_PKEY_PUBLIC_KEY, params);
    crypto_pk_t *k = crypto_new_pk_from_evp_pkey_(pk);
    char *pem = nullptr;
    size_t len = 0;
    std::string out;
    if (crypto_pk_write_public_key_to_string(k, &pem, &len) == 0)
        out.assign(pem, len);
    mox_free(pem);
    crypto_pk_free(k);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    return out;
}

std::string b64_random(size_t nbytes, bool pad)
{
    std::vector<char> raw(nbytes);
    crypto_rand(raw.data(), nbytes);
    std::vector<char> out(nbytes * 2 + 8);
    const int r = base64_encode(out.data(), out.size(), raw.data(), nbytes, 0);
    std::string s(out.data(), r > 0 ? (size_t)r : 0);
    if (!pad)
        while (!s.empty() && s.back() == '=')
            s.pop_back();
    return s;
}

bool set_up()
{
    mox_libevent_cfg cfg = {1, 1, 100};
    mox_libevent_initialize(&cfg);
    or_options_t *o = options_new();
    o->command = CMD_VERIFY_CONFIG;
    char dir[] = "/tmp/mox_bench_docs_XXXXXX";
    if (!mkdtemp(dir))
        return false;
    o->DataDirectory = mox_strdup(dir);
    char *msg = nullptr;
    if (set_options(o, &msg) < 0)
        return false;
    rmdir(dir);

    for (int i = 0; i < N_AUTHORITIES; ++i) {
        authority a;
        a.signing = crypto_pk_new();
        if (crypto_pk_generate_key(a.signing) < 0)
            return false;
        crypto_rand(a.id, DIGEST_LEN);
        if (crypto_pk_get_digest(a.signing, a.sk) < 0)
            return false;
        a.raw_ctx =
            EVP_PKEY_CTX_new_from_pkey(nullptr, crypto_pk_get0_evp_pkey_(a.signing), nullptr);
        if (!a.raw_ctx || EVP_PKEY_verify_recover_init(a.raw_ctx) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(a.raw_ctx, RSA_PKCS1_PADDING) != 1)
            return false;
        auths.push_back(a);
    }

    /* The microdescriptors, and the consensus entries that name them by digest. */
    struct relay {
        std::array<char, DIGEST_LEN> id;
        std::string md_digest64;
    };
    std::vector<relay> relays(N_RELAYS);
    for (int i = 0; i < N_RELAYS; ++i) {
        std::string md = "onion-key\n" + fake_onion_key_pem();
        md += "nmox-onion-key " + b64_random(32, true) + "\n";
        if (i % 4 == 0)
            md += "family $" + hex(relays[(size_t)i].id.data(), 4) + std::string(32, 'A') + "\n";
        md += i % 3 ? "p accept 80,443,8080\n" : "p reject 1-65535\n";
        md += "id ed25519 " + b64_random(32, false) + "\n";
        microdescs_text += md;
        char d[DIGEST256_LEN], d64[BASE64_DIGEST256_LEN + 1];
        if (crypto_digest256(d, md.data(), md.size(), DIGEST_SHA256) < 0)
            return false;
        digest256_to_base64(d64, d);
        crypto_rand(relays[(size_t)i].id.data(), DIGEST_LEN);
        relays[(size_t)i].md_digest64 = d64;
    }
    std::sort(relays.begin(), relays.end(), [](const relay &a, const relay &b) {
        return memcmp(a.id.data(), b.id.data(), DIGEST_LEN) < 0;
    });

    std::string &t = consensus_text;
    t = "network-status-version 3 microdesc\nvote-status consensus\nconsensus-method 20\n"
        "valid-after 2023-11-14 22:00:00\nfresh-until 2023-11-14 23:00:00\n"
        "valid-until 2023-11-15 01:00:00\nvoting-delay 300 300\n"
        "client-versions 0.2.4.8,1.0.0\nserver-versions 0.2.4.8,1.0.0\n"
        "known-flags Authority BadExit Exit Fast Guard HSDir Running Stable V2Dir Valid\n"
        "params CircuitPriorityHalflifeMsec=30000 bwweightscale=10000 circwindow=1000\n";
    for (const authority &a : auths) {
        t += "dir-source auth " + hex(a.id, DIGEST_LEN) + " 192.0.2.1 192.0.2.1 80 443\n";
        t += "contact auth@example.invalid\nvote-digest " + hex(a.sk, DIGEST_LEN) + "\n";
    }
    int i = 0;
    for (const relay &r : relays) {
        char id64[BASE64_DIGEST_LEN + 1];
        digest_to_base64(id64, r.id.data());
        t += "r relay" + std::to_string(i) + " " + id64 + " 2023-11-14 12:00:00 192.0.2." +
             std::to_string(i % 250 + 1) + " 9001 0\n";
        if (i % 5 == 0)
            t += "a [2001:db8::" + std::to_string(i % 9999) + "]:9001\n";
        t += "m " + r.md_digest64 + "\n";
        t += i % 7 ? "s Fast Running Stable Valid\n" : "s Exit Fast Guard Running Stable Valid\n";
        t += "v Mox 1.0.0-alpha-dev\n";
        t += "w Bandwidth=" + std::to_string(100 + i) + "\n";
        t += "p accept 80,443\n";
        ++i;
    }
    t += "directory-footer\nbandwidth-weights Wbd=0 Wbe=0 Wbg=0 Wbm=10000 Wdb=10000 Wed=3334 "
         "Wee=10000 Weg=3334 Wem=10000 Wgb=10000 Wgd=3333 Wgg=10000 Wgm=10000 Wmb=10000 "
         "Wmd=3333 Wme=0 Wmg=0 Wmm=10000\ndirectory-signature ";
    common_digests_t digests;
    if (router_get_networkstatus_v3_hashes(t.c_str(), &digests) < 0)
        return false;
    t.resize(t.size() - strlen("directory-signature "));
    for (const authority &a : auths) {
        t += "directory-signature " + hex(a.id, DIGEST_LEN) + " " + hex(a.sk, DIGEST_LEN) + "\n";
        char *block = router_get_dirobj_signature(digests.d[DIGEST_SHA1], DIGEST_LEN, a.signing);
        if (!block)
            return false;
        t += block;
        mox_free(block);
    }
    return true;
}

/* The microdescriptor digests a consensus names, in an open-addressed table of pointers into its
 * entries. SHA-256 digests are uniform, so their first bytes are the hash. The table is made once
 * and refilled, so that the timed runs allocate nothing for it. */
class named_digests
{
  public:
    named_digests() : slots(SLOTS, nullptr) {}
    void fill(const smartlist_t *entries)
    {
        std::fill(slots.begin(), slots.end(), nullptr);
        for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(entries)) {
            size_t i = slot_of(rs->descriptor_digest);
            while (slots[i] && memcmp(slots[i], rs->descriptor_digest, DIGEST256_LEN) != 0)
                i = (i + 1) % SLOTS;
            slots[i] = rs->descriptor_digest;
        }
    }
    bool contains(const char *digest) const
    {
        for (size_t i = slot_of(digest); slots[i]; i = (i + 1) % SLOTS) {
            if (!memcmp(slots[i], digest, DIGEST256_LEN))
                return true;
        }
        return false;
    }

  private:
    static constexpr size_t SLOTS = 4 * N_RELAYS; /* never full: every probe ends */
    static size_t slot_of(const char *digest)
    {
        uint64_t h;
        memcpy(&h, digest, sizeof(h));
        return (size_t)(h % SLOTS);
    }
    std::vector<const char *> slots;
};

named_digests wanted;

using clk = std::chrono::steady_clock;
/* Time spent on the consensus and on the microdescriptors, over all runs. */
std::chrono::duration<double> t_consensus{0}, t_microdescs{0};

/* Parses and verifies everything; false when anything does not check. */
bool ours(uint64_t *allocs_consensus, uint64_t *allocs_mds)
{
    const auto t0 = clk::now();
#if COUNT_ALLOCATIONS
    const uint64_t a0 = n_allocations.load();
#endif
    networkstatus_t *ns =
        networkstatus_parse_vote_from_string(consensus_text.c_str(), nullptr, NS_TYPE_CONSENSUS);
    if (!ns || smartlist_len(ns->routerstatus_list) != N_RELAYS)
        return false;
    /* Each authority's signature against its signing key: the whole recovered digest. */
    int good = 0;
    for (const networkstatus_voter_info_t *v :
         smartlist_items<const networkstatus_voter_info_t>(ns->voters)) {
        for (const document_signature_t *sig :
             smartlist_items<const document_signature_t>(v->sigs)) {
            for (const authority &a : auths) {
                if (memcmp(a.sk, sig->signing_key_digest, DIGEST_LEN) != 0)
                    continue;
                char out[PK_BYTES];
                const int r = crypto_pk_public_checksig(a.signing, out, sizeof(out), sig->signature,
                                                        sig->signature_len);
                good += r == DIGEST_LEN && !memcmp(out, ns->digests.d[DIGEST_SHA1], DIGEST_LEN);
            }
        }
    }
#if COUNT_ALLOCATIONS
    const uint64_t a1 = n_allocations.load();
#endif
    const auto t1 = clk::now();
    smartlist_t *mds = microdescs_parse_from_string(microdescs_text.data(),
                                                    microdescs_text.data() + microdescs_text.size(),
                                                    0, SAVED_NOWHERE, nullptr);
    /* Each microdescriptor must be one the consensus names. The check is the benchmark's own,
     * so it allocates nothing per entry that the figures would blame on the parsers. */
    wanted.fill(ns->routerstatus_list);
    int named = 0;
    for (const microdesc_t *md : smartlist_items<const microdesc_t>(mds))
        named += wanted.contains(md->digest);
#if COUNT_ALLOCATIONS
    const uint64_t a2 = n_allocations.load();
    *allocs_consensus = a1 - a0;
    *allocs_mds = a2 - a1;
#else
    *allocs_consensus = *allocs_mds = 0;
#endif
    const bool ok = good == N_AUTHORITIES && named == N_RELAYS && smartlist_len(mds) == N_RELAYS;
    const auto t2 = clk::now();
    SMARTLIST_FOREACH(mds, microdesc_t *, md, microdesc_free(md));
    smartlist_free(mds);
    networkstatus_vote_free(ns);
    /* Freeing is the stores' work, not the parser's: counted on neither side. */
    t_consensus += t1 - t0;
    t_microdescs += t2 - t1;
    return ok;
}

/* The floor: the same bytes through SHA-256, and the signature checks through reused contexts
 * (over the consensus's signature objects as found by a plain search). Timed by document: the
 * consensus's part (its bytes and the checks) ends at *mid. */
std::vector<std::string> raw_signatures;
void floor_work(clk::time_point *mid)
{
    char d[DIGEST256_LEN];
    benchmark::DoNotOptimize(
        crypto_digest256(d, consensus_text.data(), consensus_text.size(), DIGEST_SHA256));
    for (size_t i = 0; i < auths.size(); ++i) {
        unsigned char out[PK_BYTES];
        size_t len = sizeof(out);
        const std::string &sig = raw_signatures[i];
        benchmark::DoNotOptimize(EVP_PKEY_verify_recover(
            auths[i].raw_ctx, out, &len, reinterpret_cast<const unsigned char *>(sig.data()),
            sig.size()));
    }
    *mid = clk::now();
    benchmark::DoNotOptimize(
        crypto_digest256(d, microdescs_text.data(), microdescs_text.size(), DIGEST_SHA256));
}

bool extract_raw_signatures()
{
    size_t pos = 0;
    for (size_t i = 0; i < auths.size(); ++i) {
        pos = consensus_text.find("-----BEGIN SIGNATURE-----\n", pos);
        if (pos == std::string::npos)
            return false;
        pos += 26;
        const size_t end = consensus_text.find("-----END SIGNATURE-----", pos);
        std::vector<char> out(end - pos);
        const int r = base64_decode(out.data(), out.size(), consensus_text.data() + pos, end - pos);
        if (r != PK_BYTES)
            return false;
        raw_signatures.emplace_back(out.data(), (size_t)r);
    }
    return true;
}

double last_ratio = 0, last_ours_ms = 0, last_floor_ms = 0;
double allocs_per_entry = 0, allocs_per_md = 0;
double last_consensus_ms = 0, last_microdescs_ms = 0;
double last_floor_consensus_ms = 0, last_floor_microdescs_ms = 0;

/* Each figure is the median over the iterations, so that a burst of other load on a shared
 * machine, falling on our parse or on the floor, moves neither much. */
void BM_DocsVersusFloor(benchmark::State &state)
{
    std::vector<double> s_ours, s_floor, s_consensus, s_microdescs, s_floor_consensus,
        s_floor_microdescs;
    uint64_t ac = 0, am = 0;
    for (auto _ : state) {
        t_consensus = t_microdescs = std::chrono::duration<double>{0};
        if (!ours(&ac, &am)) {
            state.SkipWithError("documents did not parse and verify");
            return;
        }
        const auto b = clk::now();
        clk::time_point mid;
        floor_work(&mid);
        const auto c = clk::now();
        s_consensus.push_back(t_consensus.count());
        s_microdescs.push_back(t_microdescs.count());
        s_ours.push_back((t_consensus + t_microdescs).count());
        s_floor.push_back(std::chrono::duration<double>(c - b).count());
        s_floor_consensus.push_back(std::chrono::duration<double>(mid - b).count());
        s_floor_microdescs.push_back(std::chrono::duration<double>(c - mid).count());
    }
    last_ours_ms = bench_median(s_ours) * 1000;
    last_floor_ms = bench_median(s_floor) * 1000;
    last_ratio = last_ours_ms / last_floor_ms;
    allocs_per_entry = (double)ac / N_RELAYS;
    allocs_per_md = (double)am / N_RELAYS;
    state.counters["ours_ms"] = last_ours_ms;
    state.counters["floor_ms"] = last_floor_ms;
    state.counters["ratio"] = last_ratio;
    last_consensus_ms = bench_median(s_consensus) * 1000;
    last_microdescs_ms = bench_median(s_microdescs) * 1000;
    last_floor_consensus_ms = bench_median(s_floor_consensus) * 1000;
    last_floor_microdescs_ms = bench_median(s_floor_microdescs) * 1000;
}
BENCHMARK(BM_DocsVersusFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char **argv)
{
    /* A daemon keeps its heap between downloads. Without this, whether freeing one run's records
     * hands the top of the heap back to the system (for the next run to fault in again, page by
     * page) depends on what else the run happened to allocate, and the figures with it. */
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    if (crypto_global_init(0, nullptr, nullptr) < 0 || !set_up() || !extract_raw_signatures()) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    printf(
        "consensus of %d entries (%zu bytes) and %d microdescriptors (%zu bytes), parsed and "
        "verified: %.2f ms vs floor (SHA-256 + %d RSA checks) %.2f ms, ratio: %.2f (goal <= 3)\n",
        N_RELAYS, consensus_text.size(), N_RELAYS, microdescs_text.size(), last_ours_ms,
        N_AUTHORITIES, last_floor_ms, last_ratio);
    printf("of which the consensus %.2f ms and the microdescriptors %.2f ms\n", last_consensus_ms,
           last_microdescs_ms);
    printf("by document: consensus %.2f ms vs floor %.2f ms, ratio %.2f; microdescriptors %.2f ms "
           "vs floor %.2f ms, ratio %.2f\n",
           last_consensus_ms, last_floor_consensus_ms, last_consensus_ms / last_floor_consensus_ms,
           last_microdescs_ms, last_floor_microdescs_ms,
           last_microdescs_ms / last_floor_microdescs_ms);
#if COUNT_ALLOCATIONS
    printf("allocations: %.2f per consensus entry, %.2f per microdescriptor\n", allocs_per_entry,
           allocs_per_md);
#else
    printf("allocations: not counted in a sanitizer build\n");
#endif
    benchmark::Shutdown();
    for (authority &a : auths) {
        EVP_PKEY_CTX_free(a.raw_ctx);
        crypto_pk_free(a.signing);
    }
    (void)crypto_global_cleanup();
    return 0;
}
