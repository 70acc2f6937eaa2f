#include "or/mainloop/proto_cell.h"

#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/or.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstring>

/* The same record as link/'s var_cell_new (one zeroed allocation, released with var_cell_free),
 * made here because the buffer parsers sit below link/ and may not call up into it. */
static var_cell_t *proto_var_cell_new(uint16_t payload_len)
{
    var_cell_t *cell =
        (var_cell_t *)mox_malloc_zero(offsetof(var_cell_t, payload) + (size_t)payload_len);
    cell->payload_len = payload_len;
    return cell;
}

bool cell_command_is_var_length(uint8_t command, int linkproto)
{
    switch (linkproto) {
    case 1:
        /* The first protocol had fixed-size cells only. */
        return false;
    case 2:
        /* The second allowed variable length only for the negotiation itself. */
        return command == CELL_COMMAND_VERSIONS;
    case 0:
    default:
        return command == CELL_COMMAND_VERSIONS || command >= CELL_COMMAND_FIRST_VAR_LENGTH;
    }
}

int fetch_var_cell_from_buf(buf_t *buf, var_cell_t **out, int linkproto)
{
    *out = nullptr;
    const bool wide_circ_ids = linkproto >= 4;
    const size_t circ_id_len = wide_circ_ids ? 4 : 2;
    const size_t header_len = circ_id_len + 3;
    static_assert(VAR_CELL_MAX_HEADER_SIZE == 7);

    if (buf_datalen(buf) < header_len)
        return 0;
    char hdr[VAR_CELL_MAX_HEADER_SIZE];
    peek_from_buf(hdr, header_len, buf);

    const uint8_t command = (uint8_t)hdr[circ_id_len];
    if (!cell_command_is_var_length(command, linkproto))
        return 0;

    uint16_t length;
    memcpy(&length, hdr + circ_id_len + 1, 2);
    length = ntohs(length);
    if (buf_datalen(buf) - header_len < length)
        return 1;

    var_cell_t *cell = proto_var_cell_new(length);
    cell->command = command;
    if (wide_circ_ids) {
        uint32_t id;
        memcpy(&id, hdr, 4);
        cell->circ_id = ntohl(id);
    } else {
        uint16_t id;
        memcpy(&id, hdr, 2);
        cell->circ_id = ntohs(id);
    }
    buf_remove_from_front(buf, header_len);
    if (length)
        fetch_from_buf((char *)cell->payload, length, buf);
    *out = cell;
    return 1;
}
