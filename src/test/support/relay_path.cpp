/*
 * Builds an origin circuit and its relay circuits in one process, then lets a test carry cells
 * between them by hand. relay_path_build gives hop i and relay i the same key bytes, so what one
 * side encrypts the other can decrypt. A cell is taken from a fake channel's record, which is
 * filled from the circuit queues on demand, and relay_path_origin_reads runs such a cell through
 * the origin's decryption.
 */
#include "support/relay_path.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/smartlist.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/crypt_path_st.h"
#include "or/link/cell.h"
#include "or/link/cell_queue.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/link/circuitmap.h"

void relay_path_set_relay_keys(or_circuit_t *circ, const uint8_t *keys)
{
    crypt_path_t tmp;
    memset(&tmp, 0, sizeof(tmp));
    tmp.magic = CRYPT_PATH_MAGIC;
    EXPECT_EQ(0, circuit_init_cpath_crypto(&tmp, reinterpret_cast<const char *>(keys), 0));
    // Forward keys serve cells moving away from the client, which is a relay's next side; backward
    // keys serve the previous side. The pointers move to circ, so tmp is dropped without being
    // torn down.
    circ->n_digest = tmp.f_digest;
    circ->n_crypto = tmp.f_crypto;
    circ->p_digest = tmp.b_digest;
    circ->p_crypto = tmp.b_crypto;
}

void relay_path_build(relay_path_t *path, int n_hops)
{
    memset(path, 0, sizeof(*path));
    path->n_hops = n_hops;
    path->client_chan = fake_channel_new_open();
    origin_circuit_t *origin = origin_circuit_new();
    origin->purpose = CIRCUIT_PURPOSE_C_GENERAL;
    circuit_set_state(origin, CIRCUIT_STATE_OPEN);
    circuit_set_n_circid_chan(origin, 0x1001, &path->client_chan->base_);
    path->origin = origin;

    crypt_path_t *prev = nullptr;
    for (int i = 0; i < n_hops; ++i) {
        auto *hop = static_cast<crypt_path_t *>(mox_malloc_zero(sizeof(crypt_path_t)));
        hop->magic = CRYPT_PATH_MAGIC;
        hop->state = CPATH_STATE_OPEN;
        hop->package_window = 1000;
        hop->deliver_window = 1000;
        crypto_rand(reinterpret_cast<char *>(path->keys[i]), sizeof(path->keys[i]));
        EXPECT_EQ(0,
                  circuit_init_cpath_crypto(hop, reinterpret_cast<const char *>(path->keys[i]), 0));
        // The hops form a ring with the first as its head. One hop points to itself; with three,
        // hops[2]->next is hops[0] and hops[0]->prev is hops[2].
        if (!prev) {
            origin->cpath = hop;
            hop->next = hop->prev = hop;
        } else {
            hop->prev = prev;
            hop->next = origin->cpath;
            prev->next = hop;
            origin->cpath->prev = hop;
        }
        prev = hop;
        path->hops[i] = hop;

        path->in_chans[i] = fake_channel_new_open();
        // Circuit ids follow the hop: for three hops the previous sides get 0x2001 to 0x2003 and
        // the next sides 0x3001 and 0x3002.
        or_circuit_t *relay = or_circuit_new((circid_t)(0x2001 + i), &path->in_chans[i]->base_);
        relay->purpose = CIRCUIT_PURPOSE_OR;
        circuit_set_state(relay, CIRCUIT_STATE_OPEN);
        relay_path_set_relay_keys(relay, path->keys[i]);
        path->relays[i] = relay;
        if (i + 1 < n_hops) {
            path->out_chans[i] = fake_channel_new_open();
            circuit_set_n_circid_chan(relay, (circid_t)(0x3001 + i), &path->out_chans[i]->base_);
        }
    }
}

bool relay_path_take_cell(fake_channel_t *chan, cell_t *out)
{
    // A reference, so the second check for emptiness sees a cell that the flush has just added.
    auto &written = fake_channel_written(chan);
    if (written.empty())
        channel_flush_from_first_active_circuit(&chan->base_, 1);
    if (written.empty())
        return false;
    cell_unpack(out, written.front().bytes.data(), chan->base_.wide_circ_ids);
    written.erase(written.begin());
    return true;
}

void relay_path_detach_streams(void)
{
    // Only the list heads are cleared; the streams themselves are neither freed nor closed here.
    for (circuit_t *c : smartlist_items<circuit_t>(circuit_get_global_list())) {
        if (CIRCUIT_IS_ORIGIN(c))
            TO_ORIGIN_CIRCUIT(c)->p_streams = nullptr;
        else
            TO_OR_CIRCUIT(c)->n_streams = TO_OR_CIRCUIT(c)->resolving_streams = nullptr;
    }
}

bool relay_path_origin_reads(relay_path_t *path, relay_header_t *rh, std::string *body)
{
    cell_t cell;
    if (!relay_path_take_cell(path->in_chans[0], &cell))
        return false;
    crypt_path_t *layer = nullptr;
    char recognized = 0;
    // Decryption works on the payload in place, so the header and body can be read only after this
    // call.
    EXPECT_EQ(0, relay_crypt(path->origin, &cell, CELL_DIRECTION_IN, &layer, &recognized));
    EXPECT_EQ(1, recognized);
    relay_header_unpack(rh, cell.payload);
    body->assign(reinterpret_cast<const char *>(cell.payload) + RELAY_HEADER_SIZE, rh->length);
    return true;
}
