/* A relay payload from a peer, as the hop it is meant for sees it: the input after its first byte
 * is the clear payload of up to four cells (509 bytes each; the last is padded); each is stamped
 * with the sender's running digest and encrypted with the sender's key stream, so that it passes
 * recognition and reaches the per-command handling with arbitrary header and body bytes. The
 * process is a relay with an ORPort, so EXTEND bodies are parsed and acted on (outgoing sockets
 * are bound to loopback). The first byte:
 *   bit 0      the cell command is RELAY_EARLY (else RELAY)
 *   bits 1-2   the circuit: a relay circuit at its last hop (from the client), an origin circuit
 *              (from its hop), an origin circuit with an open client stream, a relay circuit with
 *              an open exit stream
 *   bit 3      the stream id of every cell is the attached stream's
 * A refusal closes the circuit as the cell handler's caller does; the input then ends. Also reads
 * the input as a list of address items. */
#include "fuzz_circ_setup.h"

#include "or/link/relay_edge.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

enum circ_mode { OR_CIRC, ORIGIN_CIRC, ORIGIN_WITH_STREAM, OR_WITH_STREAM };
constexpr streamid_t the_stream = 7;
constexpr int max_cells = 4;

void address_items(const uint8_t *data, size_t size)
{
    const uint8_t *p = data;
    size_t left = size;
    while (left) {
        mox_addr_t addr;
        const uint8_t *next =
            decode_address_from_payload(&addr, p, (int)(left > 512 ? 512 : left));
        if (!next)
            break;
        if (next <= p || (size_t)(next - p) > left)
            abort();
        left -= (size_t)(next - p);
        p = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_circ::setup_process();
    address_items(data, size);
    if (!size)
        return 0;
    const auto mode = static_cast<circ_mode>((data[0] >> 1) & 3);
    const bool at_origin = mode == ORIGIN_CIRC || mode == ORIGIN_WITH_STREAM;
    const bool force_stream = data[0] & 8;
    update_approx_time(time(nullptr));

    const int stream_state = mode == ORIGIN_WITH_STREAM ? AP_CONN_STATE_OPEN
                             : mode == OR_WITH_STREAM   ? EXIT_CONN_STATE_OPEN
                                                        : -1;
    fuzz_circ::circ_case c(at_origin, stream_state, the_stream);
    circuit_t *circ = c.circ;

    size_t off = 1;
    for (int n = 0; n < max_cells && off < size && !circ->marked_for_close; ++n) {
        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell.command = (data[0] & 1) ? CELL_RELAY_EARLY : CELL_RELAY;
        cell.circ_id = at_origin ? 0x1001 : 0x2001;
        const size_t len = size - off < CELL_PAYLOAD_SIZE ? size - off : CELL_PAYLOAD_SIZE;
        memcpy(cell.payload, data + off, len);
        off += len;
        if (force_stream) {
            cell.payload[3] = (uint8_t)(the_stream >> 8);
            cell.payload[4] = (uint8_t)(the_stream & 0xff);
        }
        /* The sender writes zeros where the recognized and digest fields go. */
        memset(cell.payload + 1, 0, 2);
        memset(cell.payload + RELAY_HEADER_DIGEST_OFFSET, 0, RELAY_HEADER_DIGEST_LEN);
        fuzz_circ::seal(&cell, &c.sender, at_origin);
        const int r = circuit_receive_relay_cell(&cell, circ,
                                                 at_origin ? CELL_DIRECTION_IN : CELL_DIRECTION_OUT);
        if (r > 0)
            abort();
        if (r < 0 && !circ->marked_for_close)
            circuit_mark_for_close(circ, -r);
    }
    return 0;
}
