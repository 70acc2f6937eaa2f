/* The per-cell cryptography against the library used directly, in the same run:
 *  - AES-128-CTR over 509-byte cells in place (goal: at least 0.95 of raw EVP);
 *  - a running SHA-1 that takes a cell and is read (4 bytes) per cell;
 *  - copying a running SHA-1 state: our flat copy of the low-level context against
 *    EVP_MD_CTX_copy_ex, which decides which one the running digests hold.
 * Each ratio is raw time / our time, so above 1 means we are faster. */
#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"

#include <benchmark/benchmark.h>

#include "bench_pair.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace
{

// Times cell encryption, running SHA-1 and the copying of SHA-1 state, each once through the
// crypto wrappers and once through OpenSSL's EVP calls. Both sides of a pair get the same input
// and do their set-up outside the timed loop, so the loops differ only in the calls under
// comparison. main() initializes the crypto library before the benchmarks run, and print_ratio()
// then pairs the collected times by benchmark name.
constexpr size_t CELL_PAYLOAD = 509;
// Both AES benchmarks take the same key and IV, so they work through the same keystream.
const char kKey[CIPHER_KEY_LEN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const char kIv[CIPHER_IV_LEN] = {0};

void BM_AesCell_Ours(benchmark::State &state)
{
    crypto_cipher_t *c = crypto_cipher_new_with_iv(kKey, kIv);
    char cell[CELL_PAYLOAD];
    memset(cell, 'c', sizeof(cell));
    for (auto _ : state) {
        // The cipher keeps its counter position between cells. As 509 = 31 * 16 + 13, the second
        // cell starts 13 bytes into a keystream block, so the cost of partial blocks is part of
        // the measurement.
        crypto_cipher_crypt_inplace(c, cell, sizeof(cell));
        benchmark::DoNotOptimize(cell);
        // Tells the compiler that memory may be read here, so it cannot drop the writes to the
        // cell.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)CELL_PAYLOAD);
    crypto_cipher_free(c);
}
BENCHMARK(BM_AesCell_Ours);

void BM_AesCell_RawEvp(benchmark::State &state)
{
    // Fetched once, before the loop, so that the algorithm lookup does not count against the raw
    // side.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, reinterpret_cast<const unsigned char *>(kKey),
                       reinterpret_cast<const unsigned char *>(kIv));
    unsigned char cell[CELL_PAYLOAD];
    memset(cell, 'c', sizeof(cell));
    int outl = 0;
    for (auto _ : state) {
        // Input and output are the same buffer, as in the wrapper's benchmark. CTR acts as a
        // stream cipher, so each call writes all 509 bytes and no final call is needed.
        EVP_EncryptUpdate(ctx, cell, &outl, cell, (int)sizeof(cell));
        benchmark::DoNotOptimize(cell);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)CELL_PAYLOAD);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_AesCell_RawEvp);

void BM_Sha1Cell_Ours(benchmark::State &state)
{
    crypto_digest_t *d = crypto_digest_new();
    char cell[CELL_PAYLOAD];
    memset(cell, 'c', sizeof(cell));
    char out[4];
    for (auto _ : state) {
        crypto_digest_add_bytes(d, cell, sizeof(cell));
        // The digest goes on running after the read, so each iteration's 4 bytes cover every cell
        // added so far, not just the last one.
        crypto_digest_get_digest(d, out, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    crypto_digest_free(d);
}
BENCHMARK(BM_Sha1Cell_Ours);

void BM_Sha1Cell_RawEvp(benchmark::State &state)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Allocated once and overwritten in each iteration, so the raw side pays for copying the state
    // but not for a new context per cell.
    EVP_MD_CTX *tmp = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    unsigned char cell[CELL_PAYLOAD];
    memset(cell, 'c', sizeof(cell));
    // EVP_DigestFinal_ex writes the whole digest, 20 bytes for SHA-1, so it needs this larger
    // buffer before the 4 wanted bytes are copied out.
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned char out[4];
    for (auto _ : state) {
        EVP_DigestUpdate(ctx, cell, sizeof(cell));
        /* Reading without ending: finish a copy, as the running digest must. */
        EVP_MD_CTX_copy_ex(tmp, ctx);
        // Finishing hashes the padding too, at least 9 bytes. After the first cell 61 bytes are
        // pending (509 = 7 * 64 + 61), and 61 + 9 exceeds 64, so that read costs two more blocks.
        EVP_DigestFinal_ex(tmp, full, nullptr);
        memcpy(out, full, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_CTX_free(tmp);
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}
BENCHMARK(BM_Sha1Cell_RawEvp);

void BM_Sha1Copy_LowLevel(benchmark::State &state)
{
    crypto_digest_t *a = crypto_digest_new();
    crypto_digest_t *b = crypto_digest_new();
    // Five bytes leave a partly filled block, so the copied state is not a fresh one. The other
    // copy and dup benchmarks start from the same input.
    crypto_digest_add_bytes(a, "state", 5);
    for (auto _ : state) {
        // The target exists already and is overwritten, which matches EVP_MD_CTX_copy_ex into an
        // existing context in the counterpart.
        crypto_digest_assign(b, a);
        benchmark::DoNotOptimize(b);
        benchmark::ClobberMemory();
    }
    crypto_digest_free(a);
    crypto_digest_free(b);
}
BENCHMARK(BM_Sha1Copy_LowLevel);

void BM_Sha1Copy_EvpCopyEx(benchmark::State &state)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD_CTX *a = EVP_MD_CTX_new();
    EVP_MD_CTX *b = EVP_MD_CTX_new();
    EVP_DigestInit_ex(a, md, nullptr);
    EVP_DigestUpdate(a, "state", 5);
    for (auto _ : state) {
        EVP_MD_CTX_copy_ex(b, a);
        benchmark::DoNotOptimize(b);
        benchmark::ClobberMemory();
    }
    EVP_MD_CTX_free(a);
    EVP_MD_CTX_free(b);
    EVP_MD_free(md);
}
BENCHMARK(BM_Sha1Copy_EvpCopyEx);

void BM_Sha1Dup_LowLevel(benchmark::State &state)
{
    crypto_digest_t *a = crypto_digest_new();
    crypto_digest_add_bytes(a, "state", 5);
    for (auto _ : state) {
        // Unlike the copy pair, this one times the whole life of a duplicate: allocation, copy and
        // release.
        crypto_digest_t *b = crypto_digest_dup(a);
        benchmark::DoNotOptimize(b);
        crypto_digest_free(b);
    }
    crypto_digest_free(a);
}
BENCHMARK(BM_Sha1Dup_LowLevel);

void BM_Sha1Dup_EvpCopyEx(benchmark::State &state)
{
    EVP_MD *md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    EVP_MD_CTX *a = EVP_MD_CTX_new();
    EVP_DigestInit_ex(a, md, nullptr);
    EVP_DigestUpdate(a, "state", 5);
    for (auto _ : state) {
        // The context is created and freed inside the loop to match what the wrapper's duplicate
        // has to do.
        EVP_MD_CTX *b = EVP_MD_CTX_new();
        EVP_MD_CTX_copy_ex(b, a);
        benchmark::DoNotOptimize(b);
        EVP_MD_CTX_free(b);
    }
    EVP_MD_CTX_free(a);
    EVP_MD_free(md);
}
BENCHMARK(BM_Sha1Dup_EvpCopyEx);

/* Keeps the console output and remembers each benchmark's time per iteration. */
void print_ratio(const RatioReporter &rep, const char *what, const char *ours, const char *raw)
{
    auto o = rep.ns_per_iter.find(ours);
    auto r = rep.ns_per_iter.find(raw);
    // If either benchmark was filtered out, the pair is passed over without a message. The test
    // for a positive time also protects the division below.
    if (o == rep.ns_per_iter.end() || r == rep.ns_per_iter.end() || o->second <= 0)
        return;
    // The wrapper's time comes first, but it is the divisor: 100 ns for ours against 95 ns raw
    // gives 0.95.
    printf("%s: %.1f ns vs %.1f ns, ratio: %.2f\n", what, o->second, r->second,
           r->second / o->second);
}

} // namespace

int main(int argc, char **argv)
{
    if (crypto_global_init(0, nullptr, nullptr) < 0)
        return 1;
    // Takes the library's own flags out of argv, so whatever is left for the next check is unknown
    // and ends the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // The names must equal the registered ones exactly. These benchmarks set no options, so their
    // names carry no suffix; adding a minimum time to one would make its ratio vanish from the
    // output.
    print_ratio(rep, "AES-128-CTR per 509-byte cell (ours / raw EVP)", "BM_AesCell_Ours",
                "BM_AesCell_RawEvp");
    print_ratio(rep, "running SHA-1 add + read per cell (ours / raw EVP)", "BM_Sha1Cell_Ours",
                "BM_Sha1Cell_RawEvp");
    print_ratio(rep, "SHA-1 state copy (low-level flat copy / EVP_MD_CTX_copy_ex)",
                "BM_Sha1Copy_LowLevel", "BM_Sha1Copy_EvpCopyEx");
    print_ratio(rep, "SHA-1 state dup (low-level / EVP_MD_CTX_new + copy_ex)",
                "BM_Sha1Dup_LowLevel", "BM_Sha1Dup_EvpCopyEx");
    benchmark::Shutdown();
    (void)crypto_global_cleanup();
    return 0;
}
