/* Cuts variable-length cells out of arbitrary bytes under every link protocol and checks each
 * cell against the bytes it came from. */
#include "common/util.h"
#include "or/mainloop/buffers.h"
#include "or/or.h"
#include "or/mainloop/proto_cell.h"
#include "or/link/cell_st.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Loads the whole input into a new buffer for each proto value and fetches until no cell comes
// out, while off walks the raw input in step with what the buffer has lost. A mismatch between a
// cell, the bytes at off and the drop in buffer length aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (int proto = 0; proto <= 5; ++proto) {
        buf_t *buf = buf_new_with_capacity(1);
        if (write_to_buf((const char *)data, size, buf) < 0)
            abort();
        const size_t idlen = proto >= 4 ? 4 : 2;
        size_t off = 0;
        for (;;) {
            // Starts as a non-null junk pointer, so a fetch that yields nothing must set it to
            // null itself.
            var_cell_t *cell = (var_cell_t *)1;
            const size_t before = buf_datalen(buf);
            int r = fetch_var_cell_from_buf(buf, &cell, proto);
            if (r == 0 || !cell) {
                if ((r != 0 && r != 1) || cell || buf_datalen(buf) != before)
                    abort();
                break;
            }
            const uint8_t *p = data + off;
            // The length test comes first: it keeps the reads of p within the input. With a 4-byte
            // id the header takes 4 + 3 = 7 bytes.
            if (before < idlen + 3 || cell->command != p[idlen] ||
                !cell_command_is_var_length(cell->command, proto))
                abort();
            uint32_t id =
                idlen == 4
                    ? ((uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3])
                    : ((uint32_t)p[0] << 8 | p[1]);
            uint16_t plen = (uint16_t)(p[idlen + 1] << 8 | p[idlen + 2]);
            if (cell->circ_id != id || cell->payload_len != plen)
                abort();
            if (before - buf_datalen(buf) != idlen + 3 + plen)
                abort();
            if (plen && memcmp(cell->payload, p + idlen + 3, plen))
                abort();
            off += idlen + 3 + plen;
            mox_free(cell);
        }
        assert_buf_ok(buf);
        buf_free(buf);
    }
    return 0;
}
