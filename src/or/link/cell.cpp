/*
 * Converts link cells between their wire bytes and host structs, and manages the memory of
 * variable-length cells. The circuit id takes 4 or 2 bytes in network order as wide_circ_ids says,
 * so both directions must use the width agreed for the connection. Packing writes only the header;
 * the payload has to be sent separately after it.
 */
#include "or/circuit/create_cell_st.h"
#include "or/link/cell.h"
#include "or/link/cell_st.h"

#include <arpa/inet.h>
#include <cstring>

#include "common/util.h"

void cell_unpack(cell_t *dest, const char *src, int wide_circ_ids)
{
    if (wide_circ_ids) {
        uint32_t id;
        // memcpy, since src need not be aligned for a 32-bit load.
        memcpy(&id, src, 4);
        dest->circ_id = ntohl(id);
        src += 4;
    } else {
        uint16_t id;
        memcpy(&id, src, 2);
        dest->circ_id = ntohs(id);
        src += 2;
    }
    dest->command = (uint8_t)src[0];
    cell_copy_payload(dest->payload, src + 1);
}

// Returns the bytes written, id plus command plus length: 4+1+2 = 7 wide, 2+1+2 = 5 narrow.
// hdr_out must have room for them.
int var_cell_pack_header(const var_cell_t *cell, char *hdr_out, int wide_circ_ids)
{
    int r;
    if (wide_circ_ids) {
        const uint32_t id = htonl(cell->circ_id);
        memcpy(hdr_out, &id, 4);
        hdr_out += 4;
        r = VAR_CELL_MAX_HEADER_SIZE;
    } else {
        // Only the low 16 bits fit: id 0x12345 would go out as 0x2345.
        const uint16_t id = htons((uint16_t)(cell->circ_id & 0xffffu));
        memcpy(hdr_out, &id, 2);
        hdr_out += 2;
        r = VAR_CELL_MAX_HEADER_SIZE - 2;
    }
    hdr_out[0] = (char)cell->command;
    const uint16_t len = htons(cell->payload_len);
    memcpy(hdr_out + 1, &len, 2);
    return r;
}

var_cell_t *var_cell_new(uint16_t payload_len)
{
    // Counted from the payload's offset, so a length of 0 allocates just the fields before it.
    const size_t size = offsetof(var_cell_t, payload) + payload_len;
    auto *cell = static_cast<var_cell_t *>(mox_malloc_zero(size));
    cell->payload_len = payload_len;
    cell->command = 0;
    cell->circ_id = 0;
    return cell;
}

var_cell_t *var_cell_copy(const var_cell_t *src)
{
    if (!src)
        return nullptr;
    // Trusts payload_len, which must not exceed what src was allocated with, or the memcpy reads
    // past its end.
    const size_t size = offsetof(var_cell_t, payload) + src->payload_len;
    auto *copy = static_cast<var_cell_t *>(mox_malloc(size));
    memcpy(copy, src, size);
    return copy;
}

void var_cell_free_(var_cell_t *cell)
{
    mox_free_(cell);
}

const char *cell_command_to_string(uint8_t command)
{
    switch (command) {
    case CELL_PADDING:
        return "padding";
    case CELL_CREATE:
        return "create";
    case CELL_CREATED:
        return "created";
    case CELL_RELAY:
        return "relay";
    case CELL_DESTROY:
        return "destroy";
    case CELL_CREATE_FAST:
        return "create_fast";
    case CELL_CREATED_FAST:
        return "created_fast";
    case CELL_VERSIONS:
        return "versions";
    case CELL_NETINFO:
        return "netinfo";
    case CELL_RELAY_EARLY:
        return "relay_early";
    case CELL_CREATE2:
        return "create2";
    case CELL_CREATED2:
        return "created2";
    case CELL_VPADDING:
        return "vpadding";
    case CELL_CERTS:
        return "certs";
    case CELL_AUTH_CHALLENGE:
        return "auth_challenge";
    case CELL_AUTHENTICATE:
        return "authenticate";
    case CELL_AUTHORIZE:
        return "authorize";
    default:
        return "unrecognized";
    }
}
