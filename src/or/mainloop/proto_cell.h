/* Cuts variable-length cells of the link protocol out of a buffer. */
#ifndef MOX_OR_MAINLOOP_PROTO_CELL_H
#define MOX_OR_MAINLOOP_PROTO_CELL_H

#include "common/util.h"

#include <cstdint>

struct buf_t;
struct var_cell_t;

/* The command of a version negotiation, the one variable-length command every protocol knows. */
constexpr uint8_t CELL_COMMAND_VERSIONS = 7;
/* From this command on, cells are variable-length where the link protocol allows it. */
constexpr uint8_t CELL_COMMAND_FIRST_VAR_LENGTH = 128;

/* True when cells with this command have variable length under link protocol linkproto (0 while
 * it is not negotiated yet). */
bool cell_command_is_var_length(uint8_t command, int linkproto);

/* 0 when buf does not start with the header of a variable-length cell (or holds less than a
 * header: 5 bytes, 7 from link protocol 4 on). 1 when it does: *out is then the cell, removed
 * from buf (caller frees), or null while its payload is still incomplete. */
MOX_MUST_CHECK int fetch_var_cell_from_buf(buf_t *buf, var_cell_t **out, int linkproto);

#endif
