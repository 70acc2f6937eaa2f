/* Reads the first byte as a relay command and the rest as its body, parses it as an EXTENDED or
 * EXTENDED2, and checks that what parses writes back into a body that parses to the same record. */
#include "or/circuit/onion.h"
#include "or/or.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    extended_cell_t parsed;
    if (extended_cell_parse(&parsed, data[0], data + 1, size - 1) < 0)
        return 0;
    if (size - 1 > RELAY_PAYLOAD_SIZE || parsed.cell_type != data[0])
        abort();
    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t body[RELAY_PAYLOAD_SIZE];
    if (extended_cell_format(&command, &len, body, &parsed) < 0 || command != parsed.cell_type ||
        len > size - 1)
        abort();
    extended_cell_t reparsed;
    if (extended_cell_parse(&reparsed, command, body, len) < 0 ||
        memcmp(&parsed, &reparsed, sizeof(parsed)))
        abort();
    return 0;
}
