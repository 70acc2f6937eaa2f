/*
 * Frames one command at the front of a buffer by peeking at its header, and removes bytes only
 * once the whole body has arrived, so an incomplete command can be tried again later.
 */
#include "or/mainloop/proto_ext_or.h"

#include "common/util.h"
#include "or/link/ext_or_cmd_st.h"
#include "or/mainloop/buffers.h"
#include "or/or.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstring>

int fetch_ext_or_command_from_buf(buf_t *buf, ext_or_cmd_t **out)
{
    *out = nullptr;
    if (buf_datalen(buf) < EXT_OR_CMD_HEADER_SIZE)
        return 0;
    char hdr[EXT_OR_CMD_HEADER_SIZE];
    peek_from_buf(hdr, sizeof(hdr), buf);
    uint16_t type, len;
    memcpy(&type, hdr, 2);
    memcpy(&len, hdr + 2, 2);
    type = ntohs(type);
    len = ntohs(len);
    // The header check above keeps this subtraction from wrapping. With len 10, 13 buffered bytes
    // leave 9 and the command waits.
    if (buf_datalen(buf) - EXT_OR_CMD_HEADER_SIZE < len)
        return 0;

    ext_or_cmd_t *cmd = ext_or_cmd_new(len);
    cmd->cmd = type;
    buf_remove_from_front(buf, EXT_OR_CMD_HEADER_SIZE);
    if (len)
        fetch_from_buf(cmd->body, len, buf);
    *out = cmd;
    return 1;
}

/* ---- The command record ---- */

ext_or_cmd_t *ext_or_cmd_new(uint16_t len)
{
    size_t size = offsetof(ext_or_cmd_t, body) + len;
    auto *cmd = static_cast<ext_or_cmd_t *>(mox_malloc(size));
    cmd->cmd = 0;
    cmd->len = len;
    return cmd;
}

void ext_or_cmd_free_(ext_or_cmd_t *cmd)
{
    mox_free_(cmd);
}
