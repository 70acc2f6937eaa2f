/* INTRODUCE1 bodies as an introduction point reads them, on a client's last-hop circuit, with an
 * introduction circuit established for the relay's own service key. The first byte:
 *   flags & 1  the body's first 20 bytes become that key's digest, so the body is forwarded
 *   flags & 2  the same body comes twice on the client's circuit
 *   flags & 4  the client's circuit goes on past this relay (it is no edge)
 * The rest of the input is the body. Whatever the body is, the process goes on. */
#include "fuzz_rend_setup.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_rend::setup_once();
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    fuzz_rend::link l = fuzz_rend::open_link();

    or_circuit_t *intro = fuzz_rend::new_edge_circuit(l.chan, 0x2101);
    uint8_t body[RELAY_PAYLOAD_SIZE] = {0};
    const size_t n = fuzz_rend::establish_intro(intro, body, sizeof(body));
    rend_process_relay_cell(intro, nullptr, RELAY_COMMAND_ESTABLISH_INTRO, n, body);
    fuzz_or::check(intro->purpose == CIRCUIT_PURPOSE_INTRO_POINT, "introduction point");

    or_circuit_t *client = fuzz_rend::new_edge_circuit(l.chan, 0x2001);
    if (flags & 4)
        fuzz_rend::extend_past_us(l, client, 0x3001);
    memset(body, 0, sizeof(body));
    const size_t len = std::min(size - 1, sizeof(body));
    memcpy(body, data + 1, len);
    if ((flags & 1) && len >= DIGEST_LEN)
        fuzz_or::check(crypto_pk_get_digest(fuzz_rend::service_key(),
                                            reinterpret_cast<char *>(body)) == 0,
                       "key digest");
    for (int i = 0; i < ((flags & 2) ? 2 : 1) && !client->marked_for_close; ++i)
        rend_process_relay_cell(client, nullptr, RELAY_COMMAND_INTRODUCE1, len, body);

    fuzz_rend::close_link(l);
    return 0;
}
