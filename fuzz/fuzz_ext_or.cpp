/* Cuts Extended ORPort commands out of arbitrary bytes and checks each one against its bytes. */
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/or.h"
#include "or/mainloop/proto_ext_or.h"
#include "or/link/ext_or_cmd_st.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Loads the input into one buffer and takes commands off its front until no complete one is left.
// The offset off follows along in data, so each command is compared with the bytes it came from.
// At the end, consumed and leftover bytes must add up to the input size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    buf_t *buf = buf_new_with_capacity(1);
    if (write_to_buf((const char *)data, size, buf) < 0)
        abort();
    size_t off = 0;
    for (;;) {
        // Starts non-null to prove that a fetch returning 0 clears it.
        ext_or_cmd_t *cmd = (ext_or_cmd_t *)1;
        const size_t before = buf_datalen(buf);
        int r = fetch_ext_or_command_from_buf(buf, &cmd);
        if (r != 1) {
            if (r != 0 || cmd || buf_datalen(buf) != before)
                abort();
            break;
        }
        const uint8_t *p = data + off;
        uint16_t type = (uint16_t)(p[0] << 8 | p[1]);
        // Big-endian, like the type: 00 01 00 03 means type 1 with 3 body bytes, consuming 7.
        uint16_t len = (uint16_t)(p[2] << 8 | p[3]);
        if (!cmd || cmd->cmd != type || cmd->len != len || before - buf_datalen(buf) != 4u + len)
            abort();
        if (len && memcmp(cmd->body, p + 4, len))
            abort();
        off += 4u + len;
        mox_free(cmd);
    }
    if (off + buf_datalen(buf) != size)
        abort();
    buf_free(buf);
    return 0;
}
