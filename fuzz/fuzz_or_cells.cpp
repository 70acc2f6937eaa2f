/* Cuts cells out of arbitrary bytes on an open OR connection under every link protocol, as the
 * input path does, and checks that exactly the whole circuit cells a plain walk of the bytes
 * finds reach the channel, up to the first link-handshake cell that closes the link, and that
 * what is left is what the walk leaves. */
#include "fuzz_or_setup.h"

#include "or/circuit/create_cell_st.h"
#include "or/link/cell.h"
#include "or/link/cell_st.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/proto_cell.h"

#include <cstddef>
#include <cstdint>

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

/* Whether an open link with this protocol is closed by a variable cell of this command and
 * payload length: the authentication cells belong to the handshake only, and a VERSIONS cell of
 * odd length is refused before anything else is looked at. */
static bool closes_open_link(uint8_t command, size_t len, int link_proto)
{
    if (link_proto < 3)
        return false;
    return command == CELL_CERTS || command == CELL_AUTH_CHALLENGE ||
           command == CELL_AUTHENTICATE || (command == CELL_VERSIONS && len % 2 == 1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_or::setup_process();
    static const struct {
        int link_proto, wide;
    } links[] = {{0, 0}, {2, 0}, {3, 0}, {4, 1}};
    for (const auto &l : links) {
        mox_socket_t peer;
        or_connection_t *conn = fuzz_or::new_conn(0, &peer);
        conn->link_proto = (uint16_t)l.link_proto;
        conn->wide_circ_ids = (unsigned)l.wide;
        channel_t *chan = channel_tls_to_base(conn->chan);
        chan->wide_circ_ids = (unsigned)l.wide;
        connection_or_change_state(conn, OR_CONN_STATE_OPEN);
        channel_set_cell_handlers(chan, count_cell, nullptr);

        if (write_to_buf(reinterpret_cast<const char *>(data), size, conn->inbuf) < 0)
            abort();
        n_delivered = 0;
        if (connection_or_process_inbuf(conn) != 0)
            abort();

        /* The same walk by hand. */
        const size_t idlen = l.link_proto >= 4 ? 4 : 2;
        const size_t fixed = get_cell_network_size(l.wide);
        size_t off = 0, expected = 0;
        bool closed = false;
        while (!closed) {
            const size_t left = size - off;
            if (left >= idlen + 3 && cell_command_is_var_length(data[off + idlen], l.link_proto)) {
                const size_t len = (size_t)data[off + idlen + 1] << 8 | data[off + idlen + 2];
                if (left - (idlen + 3) < len)
                    break;
                closed = closes_open_link(data[off + idlen], len, l.link_proto);
                off += idlen + 3 + len;
                continue;
            }
            if (left < fixed)
                break;
            if (is_circuit_command(data[off + (l.wide ? 4 : 2)]))
                ++expected;
            off += fixed;
        }
        if (n_delivered != expected || buf_datalen(conn->inbuf) != size - off ||
            closed != (conn->marked_for_close != 0))
            abort();
        fuzz_or::finish_conn(conn, peer);
    }
    return 0;
}
