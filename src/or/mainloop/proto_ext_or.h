/* Cuts Extended ORPort commands out of a buffer. */
#ifndef MOX_OR_MAINLOOP_PROTO_EXT_OR_H
#define MOX_OR_MAINLOOP_PROTO_EXT_OR_H

#include "common/util.h"

#include <cstddef>

struct buf_t;
struct ext_or_cmd_t;

/* A command's type and body length, both 16-bit, in front of the body. */
constexpr size_t EXT_OR_CMD_HEADER_SIZE = 4;

/* 1 with the command at the front of buf removed into *out (caller frees); 0 with *out null
 * while it is incomplete. */
MOX_MUST_CHECK int fetch_ext_or_command_from_buf(buf_t *buf, ext_or_cmd_t **out);

#endif
