/* Cuts LF-terminated lines out of a buffer, for the control port and other line protocols, and
 * recognises the obsolete binary control protocol. */
#ifndef MOX_OR_MAINLOOP_PROTO_CONTROL_H
#define MOX_OR_MAINLOOP_PROTO_CONTROL_H

#include "common/util.h"

#include <cstddef>
#include <cstdint>

struct buf_t;

/* The highest message type of the binary control protocol. */
constexpr uint16_t CONTROL0_MAX_TYPE = 20;

/* Takes the first line (through its LF; a CR before it stays) into data_out, which has room for
 * *data_len bytes. 1 with the line and a NUL stored, *data_len set to the line's length (LF
 * included, NUL not), and the line removed; 0 when no LF is buffered; -1 when the room is too
 * small, with *data_len set to the room needed and nothing removed. */
MOX_MUST_CHECK int fetch_from_buf_line(buf_t *buf, char *data_out, size_t *data_len);

/* True when buf starts like a message of the binary control protocol: at least 4 bytes, the
 * 16-bit type at offset 2 no higher than CONTROL0_MAX_TYPE. */
bool peek_buf_has_control0_command(buf_t *buf);

#endif
