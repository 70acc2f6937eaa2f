/* Reads the first byte as a cell command and the rest as its payload (cut or zero-filled to a
 * cell), parses it as a CREATE, CREATE_FAST or CREATE2, and checks that what parses writes back
 * into a cell that parses to the same record. */
#include "or/circuit/create_cell_st.h"
#include "or/circuit/onion.h"
#include "or/link/cell_st.h"
#include "or/or.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    cell_t cell;
    memset(&cell, 0, sizeof(cell));
    cell.command = data[0];
    memcpy(cell.payload, data + 1, size - 1 < CELL_PAYLOAD_SIZE ? size - 1 : CELL_PAYLOAD_SIZE);

    create_cell_t parsed;
    if (create_cell_parse(&parsed, &cell) < 0)
        return 0;
    if (parsed.cell_type != cell.command || parsed.handshake_type > MAX_ONION_HANDSHAKE_TYPE)
        abort();
    cell_t again;
    memset(&again, 0, sizeof(again));
    if (create_cell_format(&again, &parsed) < 0)
        abort();
    create_cell_t reparsed;
    if (create_cell_parse(&reparsed, &again) < 0 || memcmp(&parsed, &reparsed, sizeof(parsed)))
        abort();
    return 0;
}
