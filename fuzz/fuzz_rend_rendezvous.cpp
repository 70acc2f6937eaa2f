/* ESTABLISH_RENDEZVOUS and RENDEZVOUS1 bodies as a rendezvous point reads them. A client's
 * circuit waits under a fixed cookie (all 0x42); a second last-hop circuit, the service's, then
 * reads the input's messages, each a command byte, a length byte and the body:
 *   command & 1     RENDEZVOUS1 (else ESTABLISH_RENDEZVOUS)
 *   command & 2     the body's first 20 bytes become the waiting cookie
 *   command & 4     the length is twice the length byte (up to a relay message's size)
 * Once joined, every further body also crosses the splice as a relay cell. Whatever the messages
 * are, the process goes on. */
#include "fuzz_rend_setup.h"

#include "or/link/cell_st.h"

#include <algorithm>

namespace
{

constexpr int max_messages = 8;

/* A relay cell that the service's circuit cannot recognize, so that it crosses the splice. */
void cross_splice(or_circuit_t *service, const uint8_t *body, size_t len)
{
    cell_t cell;
    memset(&cell, 0xA5, sizeof(cell));
    cell.command = CELL_RELAY;
    cell.circ_id = service->p_circ_id;
    memcpy(cell.payload, body, std::min(len, sizeof(cell.payload)));
    const int r = circuit_receive_relay_cell(&cell, service, CELL_DIRECTION_OUT);
    if (r < 0 && !service->marked_for_close)
        circuit_mark_for_close(service, -r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_rend::setup_once();
    fuzz_rend::link l = fuzz_rend::open_link();
    uint8_t cookie[DIGEST_LEN];
    memset(cookie, 0x42, sizeof(cookie));
    or_circuit_t *client = fuzz_rend::new_edge_circuit(l.chan, 0x2101);
    rend_process_relay_cell(client, nullptr, RELAY_COMMAND_ESTABLISH_RENDEZVOUS, sizeof(cookie),
                            cookie);
    fuzz_or::check(client->purpose == CIRCUIT_PURPOSE_REND_POINT_WAITING, "waiting circuit");
    or_circuit_t *service = fuzz_rend::new_edge_circuit(l.chan, 0x2001);

    size_t off = 0;
    for (int n = 0; n < max_messages && size - off >= 2 && !service->marked_for_close; ++n) {
        const uint8_t command = data[off];
        size_t length = data[off + 1];
        off += 2;
        if (command & 4)
            length *= 2;
        length = std::min(length, (size_t)RELAY_PAYLOAD_SIZE);
        uint8_t body[RELAY_PAYLOAD_SIZE] = {0};
        const size_t have = std::min(length, size - off);
        memcpy(body, data + off, have);
        off += have;
        if ((command & 2) && length >= DIGEST_LEN)
            memcpy(body, cookie, DIGEST_LEN);
        if (service->rend_splice)
            cross_splice(service, body, length);
        else
            rend_process_relay_cell(service, nullptr,
                                    (command & 1) ? RELAY_COMMAND_RENDEZVOUS1
                                                  : RELAY_COMMAND_ESTABLISH_RENDEZVOUS,
                                    length, body);
    }

    fuzz_rend::close_link(l);
    return 0;
}
