#include "or/link/relay.h"

#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util.h"

uint64_t stats_n_relay_cells_relayed = 0;
uint64_t stats_n_relay_cells_delivered = 0;
uint64_t stats_n_data_cells_packaged = 0;
uint64_t stats_n_data_bytes_packaged = 0;
uint64_t stats_n_data_cells_received = 0;
uint64_t stats_n_data_bytes_received = 0;

static mox_weak_rng_t stream_choice_rng;

/* interim: no cell queue exists yet, so the pool is always empty. */
void dump_cell_pool_usage(int severity)
{
    mox_log(severity, LD_MM, "0 cells allocated on 0 circuits. 0 cells leaked.");
}

void stream_choice_seed_weak_rng(void)
{
    crypto_seed_weak_rng(&stream_choice_rng);
}
