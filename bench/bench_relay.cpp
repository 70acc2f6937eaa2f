/* The per-cell work of the relay-cell path against the raw library work it rests on, in pairs
 * (bench_pair.h), on one thread:
 *  - a middle relay: relay_crypt on a cell that is not for it (one AES-CTR pass over the 509
 *    payload bytes and the recognized check) against one raw EVP AES-128-CTR pass over 509
 *    bytes (goal: at least 0.7);
 *  - an exit: relay_crypt on a cell that is for it (the AES-CTR pass, the recognized check, the
 *    running SHA-1 over the payload with its state saved for a mismatch, and the 4-byte
 *    comparison) against a raw AES-CTR pass plus a raw running SHA-1 over the payload read out
 *    as a digest.
 * Both sides copy their input cell first. The ratio is raw time / our time (1: no overhead). */
#define RELAY_PRIVATE
/* The raw side uses the same low-level SHA-1 context as our running digests: EVP would only add
 * its own overhead to the baseline. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/util.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/config/config.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"

#include "bench_pair.h"

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <vector>

namespace
{

/* Cells for the exit, made by a sender in step with it; the exit's state starts over after the
 * last. Few enough to stay in cache. */
constexpr int N_CELLS = 256;

uint8_t key_material[CPATH_KEY_MATERIAL_LEN];
or_circuit_t *middle = nullptr;
or_circuit_t *exit_circ = nullptr;
std::vector<cell_t> exit_cells;
int next_exit_cell = 0;
cell_t middle_cell;

EVP_CIPHER_CTX *raw_aes = nullptr;
SHA_CTX raw_sha;

or_circuit_t *bare_relay_circuit(void)
{
    auto *circ = static_cast<or_circuit_t *>(mox_malloc_zero(sizeof(or_circuit_t)));
    circ->magic = OR_CIRCUIT_MAGIC;
    circ->purpose = CIRCUIT_PURPOSE_OR;
    circ->state = CIRCUIT_STATE_OPEN;
    return circ;
}

void give_keys(or_circuit_t *circ)
{
    crypt_path_t tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.magic = CRYPT_PATH_MAGIC;
    if (circuit_init_cpath_crypto(&tmp, reinterpret_cast<const char *>(key_material), 0) < 0)
        abort();
    crypto_cipher_free(circ->n_crypto);
    crypto_digest_free(circ->n_digest);
    crypto_cipher_free(circ->p_crypto);
    crypto_digest_free(circ->p_digest);
    circ->n_crypto = tmp.f_crypto;
    circ->n_digest = tmp.f_digest;
    circ->p_crypto = tmp.b_crypto;
    circ->p_digest = tmp.b_digest;
}

void middle_ours()
{
    cell_t cell;
    memcpy(&cell, &middle_cell, sizeof(cell));
    crypt_path_t *layer = nullptr;
    char recognized = 0;
    int r = relay_crypt(middle, &cell, CELL_DIRECTION_OUT, &layer, &recognized);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(recognized);
    benchmark::DoNotOptimize(cell);
}

void middle_raw()
{
    cell_t cell;
    memcpy(&cell, &middle_cell, sizeof(cell));
    int outl = 0;
    EVP_EncryptUpdate(raw_aes, cell.payload, &outl, cell.payload, CELL_PAYLOAD_SIZE);
    const bool zero = cell.payload[1] == 0 && cell.payload[2] == 0;
    benchmark::DoNotOptimize(zero);
    benchmark::DoNotOptimize(cell);
}

void exit_ours()
{
    if (next_exit_cell == N_CELLS) {
        give_keys(exit_circ);
        next_exit_cell = 0;
    }
    cell_t cell;
    memcpy(&cell, &exit_cells[next_exit_cell++], sizeof(cell));
    crypt_path_t *layer = nullptr;
    char recognized = 0;
    int r = relay_crypt(exit_circ, &cell, CELL_DIRECTION_OUT, &layer, &recognized);
    if (!recognized)
        abort();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(cell);
}

void raw_aes_and_sha1(cell_t *cell)
{
    int outl = 0;
    EVP_EncryptUpdate(raw_aes, cell->payload, &outl, cell->payload, CELL_PAYLOAD_SIZE);
    SHA1_Update(&raw_sha, cell->payload, CELL_PAYLOAD_SIZE);
    SHA_CTX copy = raw_sha;
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1_Final(md, &copy);
    benchmark::DoNotOptimize(md);
}

void exit_raw()
{
    cell_t cell;
    memcpy(&cell, &exit_cells[next_exit_cell % N_CELLS], sizeof(cell));
    raw_aes_and_sha1(&cell);
    benchmark::DoNotOptimize(cell);
}

BENCHMARK_CAPTURE(BM_Pair, middle_relay_cell_vs_raw_aes_ctr_509, middle_ours, middle_raw);
BENCHMARK_CAPTURE(BM_Pair, exit_relay_cell_vs_raw_aes_ctr_and_sha1, exit_ours, exit_raw);

bool set_up(void)
{
    crypto_rand(reinterpret_cast<char *>(key_material), sizeof(key_material));
    middle = bare_relay_circuit();
    give_keys(middle);
    memset(&middle_cell, 0, sizeof(middle_cell));
    middle_cell.command = CELL_RELAY;
    crypto_rand(reinterpret_cast<char *>(middle_cell.payload), CELL_PAYLOAD_SIZE);

    /* The sender's side of the exit's hop: the mirror image of the exit's keys. */
    crypt_path_t sender;
    memset(&sender, 0, sizeof(sender));
    sender.magic = CRYPT_PATH_MAGIC;
    if (circuit_init_cpath_crypto(&sender, reinterpret_cast<const char *>(key_material), 0) < 0)
        return false;
    exit_cells.resize(N_CELLS);
    for (cell_t &cell : exit_cells) {
        memset(&cell, 0, sizeof(cell));
        cell.command = CELL_RELAY;
        relay_header_t rh;
        memset(&rh, 0, sizeof(rh));
        rh.command = RELAY_COMMAND_DATA;
        rh.stream_id = 1;
        rh.length = RELAY_PAYLOAD_SIZE;
        relay_header_pack(cell.payload, &rh);
        crypto_rand(reinterpret_cast<char *>(cell.payload) + RELAY_HEADER_SIZE, RELAY_PAYLOAD_SIZE);
        relay_set_digest(sender.f_digest, &cell);
        crypto_cipher_crypt_inplace(sender.f_crypto, reinterpret_cast<char *>(cell.payload),
                                    CELL_PAYLOAD_SIZE);
    }
    crypto_cipher_free(sender.f_crypto);
    crypto_cipher_free(sender.b_crypto);
    crypto_digest_free(sender.f_digest);
    crypto_digest_free(sender.b_digest);
    exit_circ = bare_relay_circuit();
    give_keys(exit_circ);

    const unsigned char iv[16] = {0};
    raw_aes = EVP_CIPHER_CTX_new();
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    if (!raw_aes || !cipher || EVP_EncryptInit_ex(raw_aes, cipher, nullptr, key_material, iv) != 1)
        return false;
    EVP_CIPHER_free(cipher);
    SHA1_Init(&raw_sha);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (crypto_global_init(0, nullptr, nullptr) < 0 || !set_up())
        return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    PairReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    rep.print_summary("ours / raw OpenSSL, per cell");
    benchmark::Shutdown();
    EVP_CIPHER_CTX_free(raw_aes);
    return 0;
}
