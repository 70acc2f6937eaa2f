/* Stream messages from a peer, driven through the receive path of a circuit that carries a
 * stream: each input is one circuit on a fresh link and a run of relay messages, each stamped
 * and encrypted as the far hop would, so that every message is recognized and reaches the stream
 * layer with arbitrary bodies. The first byte chooses the edge: a client stream that waits for
 * CONNECTED, an open client stream (both on an origin circuit, from its exit hop), or an open
 * exit stream on a relay circuit (from the client). Then each message is a command byte, a
 * length byte and the body:
 *   command & 7     BEGIN, DATA, END, CONNECTED, RESOLVED, SENDME, RESOLVE, BEGIN_DIR
 *   command & 0x08  the stream id is 0 (a circuit-level message)
 *   command & 0x10  the stream id names no stream on the circuit
 *   command & 0x20  the length is twice the length byte (up to the payload's size)
 * A refusal closes the circuit as the cell handler's caller does; the input then ends. Whatever
 * the messages are, the process goes on. Exit streams connect to loopback only: outgoing sockets
 * are bound to the loopback addresses, and the resolver names a nameserver on loopback. */
#include "fuzz_circ_setup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

enum edge_mode { CLIENT_CONNECT_WAIT, CLIENT_OPEN, EXIT_OPEN, N_MODES };

constexpr uint8_t stream_commands[8] = {
    RELAY_COMMAND_BEGIN,     RELAY_COMMAND_DATA,   RELAY_COMMAND_END,
    RELAY_COMMAND_CONNECTED, RELAY_COMMAND_RESOLVED, RELAY_COMMAND_SENDME,
    RELAY_COMMAND_RESOLVE,   RELAY_COMMAND_BEGIN_DIR,
};
constexpr streamid_t the_stream = 7;
constexpr int max_messages = 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_circ::setup_process();
    if (size < 1)
        return 0;
    const edge_mode mode = static_cast<edge_mode>(data[0] % N_MODES);
    const bool at_client = mode != EXIT_OPEN;
    update_approx_time(time(nullptr));

    const int stream_state = mode == CLIENT_OPEN          ? AP_CONN_STATE_OPEN
                             : mode == CLIENT_CONNECT_WAIT ? AP_CONN_STATE_CONNECT_WAIT
                                                           : EXIT_CONN_STATE_OPEN;
    fuzz_circ::circ_case c(at_client, stream_state, the_stream);
    circuit_t *circ = c.circ;

    size_t off = 1;
    for (int n = 0; n < max_messages && size - off >= 2 && !circ->marked_for_close; ++n) {
        const uint8_t command = data[off];
        size_t length = data[off + 1];
        off += 2;
        if (command & 0x20)
            length *= 2;
        if (length > RELAY_PAYLOAD_SIZE)
            length = RELAY_PAYLOAD_SIZE;
        const size_t body = length < size - off ? length : size - off;

        cell_t cell;
        memset(&cell, 0, sizeof(cell));
        cell.command = CELL_RELAY;
        cell.circ_id = at_client ? 0x1001 : 0x2001;
        relay_header_t rh;
        memset(&rh, 0, sizeof(rh));
        rh.command = stream_commands[command & 7];
        rh.stream_id = (command & 0x08) ? 0 : (command & 0x10) ? the_stream + 1 : the_stream;
        /* The header claims the length byte's value even when the input ran short of it. */
        rh.length = (uint16_t)length;
        relay_header_pack(cell.payload, &rh);
        memcpy(cell.payload + RELAY_HEADER_SIZE, data + off, body);
        off += body;
        fuzz_circ::seal(&cell, &c.sender, at_client);

        const int r =
            circuit_receive_relay_cell(&cell, circ, at_client ? CELL_DIRECTION_IN
                                                              : CELL_DIRECTION_OUT);
        if (r < 0 && !circ->marked_for_close)
            circuit_mark_for_close(circ, -r);
    }
    return 0;
}
