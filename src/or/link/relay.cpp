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

void stream_choice_seed_weak_rng(void)
{
    crypto_seed_weak_rng(&stream_choice_rng);
}
