/* A relay payload from a peer, as the hop it is meant for sees it: the input is the clear payload
 * (padded or cut to 509 bytes); it is stamped with the sender's running digest and encrypted with
 * the sender's key stream, so that it passes recognition at a relay circuit and reaches the
 * per-command handling with arbitrary header and body bytes. The first input byte chooses the
 * cell command (RELAY or RELAY_EARLY). Also reads the input as a list of address items. */
#include "common/crypto/aes.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/util.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitbuild.h"
#include "or/circuit/crypt_path_st.h"
#include "or/link/cell_st.h"
#include "or/link/relay.h"
#include "or/link/relay_edge.h"
#include "or/or.h"

#include "fuzz_doc_setup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

uint8_t key_material[CPATH_KEY_MATERIAL_LEN];

/* Fresh state for one input: windows at their start, key streams at their start. */
void keys_for(crypt_path_t *cpath)
{
    memset(cpath, 0, sizeof(*cpath));
    cpath->magic = CRYPT_PATH_MAGIC;
    if (circuit_init_cpath_crypto(cpath, reinterpret_cast<const char *>(key_material), 0) < 0)
        abort();
}

void release(crypt_path_t *cpath)
{
    crypto_cipher_free(cpath->f_crypto);
    crypto_cipher_free(cpath->b_crypto);
    crypto_digest_free(cpath->f_digest);
    crypto_digest_free(cpath->b_digest);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_doc_setup();

    /* Address items, one after the other. */
    const uint8_t *p = data;
    size_t left = size;
    while (left) {
        mox_addr_t addr;
        const uint8_t *next = decode_address_from_payload(&addr, p, (int)(left > 512 ? 512 : left));
        if (!next)
            break;
        if (next <= p || (size_t)(next - p) > left)
            abort();
        left -= (size_t)(next - p);
        p = next;
    }

    if (!size)
        return 0;
    crypt_path_t sender, relay_keys;
    keys_for(&sender);
    keys_for(&relay_keys);

    /* A relay circuit at the last hop: no next channel, no previous one (nothing it sends back
     * can be queued, which the send path reports and survives). */
    or_circuit_t circ;
    memset(&circ, 0, sizeof(circ));
    circ.magic = OR_CIRCUIT_MAGIC;
    circ.purpose = CIRCUIT_PURPOSE_OR;
    circ.state = CIRCUIT_STATE_OPEN;
    circ.package_window = 1000;
    circ.deliver_window = 1000;
    circ.n_crypto = relay_keys.f_crypto;
    circ.n_digest = relay_keys.f_digest;
    circ.p_crypto = relay_keys.b_crypto;
    circ.p_digest = relay_keys.b_digest;

    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.command = (data[0] & 1) ? CELL_RELAY_EARLY : CELL_RELAY;
    const size_t n = size - 1 < CELL_PAYLOAD_SIZE ? size - 1 : CELL_PAYLOAD_SIZE;
    memcpy(cell.payload, data + 1, n);
    /* The sender writes zeros where the recognized and digest fields go. */
    memset(cell.payload + 1, 0, 2);
    memset(cell.payload + RELAY_HEADER_DIGEST_OFFSET, 0, RELAY_HEADER_DIGEST_LEN);
    relay_set_digest(sender.f_digest, &cell);
    crypto_cipher_crypt_inplace(sender.f_crypto, reinterpret_cast<char *>(cell.payload),
                                CELL_PAYLOAD_SIZE);

    crypt_path_t *layer = nullptr;
    char recognized = 0;
    if (relay_crypt(&circ, &cell, CELL_DIRECTION_OUT, &layer, &recognized) != 0 || !recognized)
        abort();
    const int r = connection_edge_process_relay_cell(&cell, &circ, nullptr, nullptr);
    if (r > 0)
        abort();

    release(&sender);
    release(&relay_keys);
    return 0;
}
