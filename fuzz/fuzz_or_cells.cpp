/* Cuts cells out of arbitrary bytes on an OR connection under every link protocol, as the input
 * path does, and checks that exactly the whole cells a plain walk of the bytes finds reach the
 * channel, and that what is left is less than one cell. */
#include "common/util.h"
#include "or/link/cell.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/link/connection_or.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/proto_cell.h"
#include "or/or.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static size_t n_delivered;
static void count_cell(channel_t *, cell_t *)
{
    ++n_delivered;
}

/* Whether the TLS channel hands a fixed cell with this command to the channel layer. */
static bool is_circuit_command(uint8_t c)
{
    return (c >= CELL_CREATE && c <= CELL_CREATED_FAST) ||
           (c >= CELL_RELAY_EARLY && c <= CELL_CREATED2);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const struct {
        int link_proto, wide;
    } links[] = {{0, 0}, {2, 0}, {3, 0}, {4, 1}};
    for (const auto &l : links) {
        or_connection_t *conn = or_connection_new(CONN_TYPE_OR, AF_INET);
        auto *tls = static_cast<channel_tls_t *>(mox_malloc_zero(sizeof(channel_tls_t)));
        channel_init(&tls->base_);
        tls->base_.magic = TLS_CHAN_MAGIC;
        tls->base_.state = CHANNEL_STATE_OPEN;
        tls->base_.cell_handler = count_cell;
        tls->base_.wide_circ_ids = (unsigned)l.wide;
        tls->conn = conn;
        conn->chan = tls;
        conn->link_proto = (uint16_t)l.link_proto;
        conn->wide_circ_ids = (unsigned)l.wide;

        if (write_to_buf(reinterpret_cast<const char *>(data), size, conn->inbuf) < 0)
            abort();
        n_delivered = 0;
        if (connection_or_process_cells_from_inbuf(conn) != 0)
            abort();

        /* The same walk by hand. */
        const size_t idlen = l.link_proto >= 4 ? 4 : 2;
        const size_t fixed = get_cell_network_size(l.wide);
        size_t off = 0, expected = 0;
        for (;;) {
            const size_t left = size - off;
            if (left >= idlen + 3 && cell_command_is_var_length(data[off + idlen], l.link_proto)) {
                const size_t len = (size_t)data[off + idlen + 1] << 8 | data[off + idlen + 2];
                if (left - (idlen + 3) < len)
                    break;
                off += idlen + 3 + len;
                continue;
            }
            if (left < fixed)
                break;
            if (is_circuit_command(data[off + (l.wide ? 4 : 2)]))
                ++expected;
            off += fixed;
        }
        if (n_delivered != expected || buf_datalen(conn->inbuf) != size - off)
            abort();

        conn->chan = nullptr;
        connection_free(conn);
        mox_free_(tls);
    }
    return 0;
}
