/*
 * Finds a line's end before copying, so a refused or incomplete line stays buffered, and tests the
 * binary protocol by peeking alone.
 */
#include "or/mainloop/proto_control.h"

#include "common/util.h"
#include "or/mainloop/buffers.h"

#include <arpa/inet.h>
#include <cstring>

int fetch_from_buf_line(buf_t *buf, char *data_out, size_t *data_len)
{
    const int offset = buf_find_offset_of_char(buf, '\n');
    if (offset < 0)
        return 0;
    const size_t line_len = (size_t)offset + 1;
    // The room asked for exceeds line and NUL by one: "OK\r\n" gives line_len 4 and needs 6.
    if (*data_len < line_len + 2) {
        *data_len = line_len + 2;
        return -1;
    }
    fetch_from_buf(data_out, line_len, buf);
    data_out[line_len] = '\0';
    *data_len = line_len;
    return 1;
}

bool peek_buf_has_control0_command(buf_t *buf)
{
    if (buf_datalen(buf) < 4)
        return false;
    char hdr[4];
    peek_from_buf(hdr, sizeof(hdr), buf);
    uint16_t type;
    memcpy(&type, hdr + 2, 2);
    return ntohs(type) <= CONTROL0_MAX_TYPE;
}
