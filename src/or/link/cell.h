/* The wire forms of cells: packing and unpacking fixed cells, the header of variable cells, the
 * variable-cell record and the names of the cell commands. */
#ifndef MOX_OR_LINK_CELL_H
#define MOX_OR_LINK_CELL_H

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "or/link/cell_st.h"
#include "or/or.h"

/* Bytes of a fixed cell on the wire: 514 with 4-byte circuit ids, 512 with 2-byte ones. */
constexpr size_t get_cell_network_size(int wide_circ_ids)
{
    return wide_circ_ids ? CELL_MAX_NETWORK_SIZE : CELL_MAX_NETWORK_SIZE - 2;
}
/* Bytes of a variable cell's header: 7 with 4-byte circuit ids, 5 with 2-byte ones. */
constexpr size_t get_var_cell_header_size(int wide_circ_ids)
{
    return wide_circ_ids ? VAR_CELL_MAX_HEADER_SIZE : VAR_CELL_MAX_HEADER_SIZE - 2;
}

/* Copies n bytes through the library's memcpy: for a few hundred bytes it is several times faster
 * than the string instructions the compiler inlines for a constant length, so n is hidden. */
inline void cell_copy_bytes(void *dst, const void *src, size_t n)
{
    __asm__("" : "+r"(n));
    memcpy(dst, src, n);
}
/* Copies a cell payload, as cell_copy_bytes. */
inline void cell_copy_payload(void *dst, const void *src)
{
    cell_copy_bytes(dst, src, CELL_PAYLOAD_SIZE);
}

/* Writes src into dst->body in wire form: the circuit id in 4 bytes when wide_circ_ids is set,
 * else its low 16 bits in 2 bytes; then the command and the 509 payload bytes. Inline: every
 * queued cell is packed. */
inline void cell_pack(packed_cell_t *dst, const cell_t *src, int wide_circ_ids)
{
    char *dest = dst->body;
    if (wide_circ_ids) {
        /* The record lays out the command and the payload as the wire does, so after the id in
         * network order one copy of the record's next 510 bytes writes the cell; the copy comes
         * last, so that it can be the caller's last call. */
        static_assert(sizeof(src->circ_id) == 4 && offsetof(cell_t, command) == 4 &&
                      offsetof(cell_t, payload) == 5 &&
                      offsetof(cell_t, payload) + CELL_PAYLOAD_SIZE == CELL_MAX_NETWORK_SIZE);
        const uint32_t id = htonl(src->circ_id);
        memcpy(dest, &id, 4);
        cell_copy_bytes(dest + 4, reinterpret_cast<const char *>(src) + offsetof(cell_t, command),
                        CELL_MAX_NETWORK_SIZE - 4);
        return;
    }
    const uint16_t id = htons((uint16_t)(src->circ_id & 0xffffu));
    memcpy(dest, &id, 2);
    /* The two bytes a 512-byte cell leaves unused stay defined. */
    memset(dest + CELL_MAX_NETWORK_SIZE - 2, 0, 2);
    dest[2] = (char)src->command;
    cell_copy_payload(dest + 3, src->payload);
}
/* Reads a fixed cell of get_cell_network_size(wide_circ_ids) bytes from src into dest. */
void cell_unpack(cell_t *dest, const char *src, int wide_circ_ids);
/* Writes the circuit id, the command and the payload length to hdr_out (room for
 * VAR_CELL_MAX_HEADER_SIZE bytes); returns the bytes written, 7 or 5. */
int var_cell_pack_header(const var_cell_t *cell, char *hdr_out, int wide_circ_ids);

/* A zeroed variable-length cell with room for payload_len bytes; command and circuit id 0.
 * Caller frees with var_cell_free. Never fails. */
var_cell_t *var_cell_new(uint16_t payload_len);
/* A copy of src, or null for null. Caller frees with var_cell_free. */
var_cell_t *var_cell_copy(const var_cell_t *src);
/* Null is a no-op. */
void var_cell_free_(var_cell_t *cell);
#define var_cell_free(c)                                                                           \
    do {                                                                                           \
        var_cell_free_(c);                                                                         \
        (c) = nullptr;                                                                             \
    } while (0)

/* The name of a cell command; "unrecognized" for a value without one. Static text. */
const char *cell_command_to_string(uint8_t command);

#endif
