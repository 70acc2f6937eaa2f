/* Cuts control-port lines out of arbitrary bytes with a bounded line buffer, the way the control
 * connection reads them, and checks every line and the binary-protocol probe. */
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/proto_control.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    buf_t *buf = buf_new_with_capacity(1);
    if (write_to_buf((const char *)data, size, buf) < 0)
        abort();

    const bool control0 = size >= 4 && ((unsigned)data[2] << 8 | data[3]) <= CONTROL0_MAX_TYPE;
    if (peek_buf_has_control0_command(buf) != control0)
        abort();

    /* Starts small and grows when told to, up to a fixed limit, as the control code does. */
    constexpr size_t kLimit = 1024;
    std::vector<char> line(8 + 2);
    size_t off = 0;
    for (int round = 0; round < 100000; ++round) {
        size_t room = line.size() - 2;
        const size_t before = buf_datalen(buf);
        int r = fetch_from_buf_line(buf, line.data(), &room);
        if (r == 0) {
            if (memchr(data + off, '\n', size - off) || buf_datalen(buf) != before)
                abort();
            break;
        }
        if (r == -1) {
            if (buf_datalen(buf) != before || room <= line.size() - 2)
                abort();
            if (room > kLimit)
                break;
            line.resize(room + 2);
            continue;
        }
        if (r != 1 || room == 0 || line[room - 1] != '\n' || line[room] != '\0')
            abort();
        if (memchr(line.data(), '\n', room - 1) || memcmp(line.data(), data + off, room))
            abort();
        if (before - buf_datalen(buf) != room)
            abort();
        off += room;
    }
    assert_buf_ok(buf);
    buf_free(buf);
    return 0;
}
