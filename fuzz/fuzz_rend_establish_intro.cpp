/* ESTABLISH_INTRO bodies as an introduction point reads them, on a fresh last-hop circuit. The
 * first byte chooses how the body is made:
 *   flags & 1  the relay's own service key signs a valid body for the circuit; the next two
 *              bytes cut it to that length (big-endian) and the rest is XORed over its start
 *   flags & 2  another circuit is already the introduction point for the service key
 *   flags & 4  the circuit goes on past this relay (it is no edge)
 * Without flag 1 the rest of the input is the body. Whatever the body is, the process goes on. */
#include "fuzz_rend_setup.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_rend::setup_once();
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    fuzz_rend::link l = fuzz_rend::open_link();

    if (flags & 2) {
        or_circuit_t *old = fuzz_rend::new_edge_circuit(l.chan, 0x2101);
        uint8_t body[RELAY_PAYLOAD_SIZE];
        const size_t n = fuzz_rend::establish_intro(old, body, sizeof(body));
        rend_process_relay_cell(old, nullptr, RELAY_COMMAND_ESTABLISH_INTRO, n, body);
    }
    or_circuit_t *circ = fuzz_rend::new_edge_circuit(l.chan, 0x2001);
    if (flags & 4)
        fuzz_rend::extend_past_us(l, circ, 0x3001);

    uint8_t body[RELAY_PAYLOAD_SIZE] = {0};
    size_t len;
    if (flags & 1) {
        len = fuzz_rend::establish_intro(circ, body, sizeof(body));
        if (size >= 3)
            len = std::min(len, (size_t)(data[1] << 8 | data[2]));
        for (size_t i = 3; i < size && i - 3 < len; ++i)
            body[i - 3] ^= data[i];
    } else {
        len = std::min(size - 1, sizeof(body));
        memcpy(body, data + 1, len);
    }
    rend_process_relay_cell(circ, nullptr, RELAY_COMMAND_ESTABLISH_INTRO, len, body);

    fuzz_rend::close_link(l);
    return 0;
}
