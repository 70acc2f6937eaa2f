/* Reads the first byte as a relay command and the rest as its body, parses it as an EXTEND or
 * EXTEND2, and checks that what parses writes back (when the written form has room) into a body
 * that parses to the same record, less the IPv6 address that this process does not write. */
#include "common/address.h"
#include "or/circuit/create_cell_st.h"
#include "or/circuit/onion.h"
#include "or/or.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static bool same_target(const extend_cell_t &a, const extend_cell_t &b)
{
    return a.cell_type == b.cell_type &&
           mox_addr_compare(&a.orport_ipv4.addr, &b.orport_ipv4.addr, CMP_EXACT) == 0 &&
           a.orport_ipv4.port == b.orport_ipv4.port && !memcmp(a.node_id, b.node_id, DIGEST_LEN) &&
           !memcmp(&a.create_cell, &b.create_cell, sizeof(a.create_cell));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    extend_cell_t parsed;
    if (extend_cell_parse(&parsed, data[0], data + 1, size - 1) < 0)
        return 0;
    if (size - 1 > RELAY_PAYLOAD_SIZE || parsed.cell_type != data[0] ||
        parsed.create_cell.handshake_type == ONION_HANDSHAKE_TYPE_FAST)
        abort();

    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t body[RELAY_PAYLOAD_SIZE];
    const bool fits = parsed.cell_type == RELAY_COMMAND_EXTEND ||
                      parsed.create_cell.handshake_len <= EXTEND2_MAX_WRITTEN_HANDSHAKE_LEN;
    if ((extend_cell_format(&command, &len, body, &parsed) == 0) != fits)
        abort();
    if (!fits)
        return 0;
    if (command != parsed.cell_type || len > RELAY_PAYLOAD_SIZE)
        abort();
    extend_cell_t reparsed;
    if (extend_cell_parse(&reparsed, command, body, len) < 0 || !same_target(parsed, reparsed) ||
        mox_addr_family(&reparsed.orport_ipv6.addr) != AF_UNSPEC)
        abort();
    return 0;
}
