/* Cuts Extended ORPort commands out of a buffer. */
#ifndef MOX_OR_MAINLOOP_PROTO_EXT_OR_H
#define MOX_OR_MAINLOOP_PROTO_EXT_OR_H

#include "common/util.h"

#include <cstddef>
#include <cstdint>

struct buf_t;
struct ext_or_cmd_t;

/* A command's type and body length, both 16-bit, in front of the body. */
constexpr size_t EXT_OR_CMD_HEADER_SIZE = 4;

/* 1 with the command at the front of buf removed into *out (caller frees); 0 with *out null
 * while it is incomplete. */
MOX_MUST_CHECK int fetch_ext_or_command_from_buf(buf_t *buf, ext_or_cmd_t **out);

/* A command record with room for len body bytes (not cleared). Caller frees with
 * ext_or_cmd_free. Never fails. */
ext_or_cmd_t *ext_or_cmd_new(uint16_t len);
/* Null is a no-op. */
void ext_or_cmd_free_(ext_or_cmd_t *cmd);
#define ext_or_cmd_free(c)                                                                         \
    do {                                                                                           \
        ext_or_cmd_free_(c);                                                                       \
        (c) = nullptr;                                                                             \
    } while (0)

#endif
