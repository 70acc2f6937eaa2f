#include "or/link/channeltls.h"

#include "common/log.h"
#include "or/link/channel_cells.h"
#include "or/link/command.h"
#include "or/or.h"

channel_t *channel_tls_to_base(channel_tls_t *tlschan)
{
    return tlschan ? &tlschan->base_ : nullptr;
}

channel_tls_t *channel_tls_from_base(channel_t *chan)
{
    if (!chan)
        return nullptr;
    mox_assert(chan->magic == TLS_CHAN_MAGIC);
    return reinterpret_cast<channel_tls_t *>(chan);
}

/* interim: OR connections cannot be opened yet (no link handshake), so no outgoing channel can
 * be made. */
channel_t *channel_tls_connect(const mox_addr_t *addr, uint16_t port, const char *id_digest)
{
    (void)id_digest;
    log_info(LD_CHANNEL, "Not opening a channel to %s: links are not supported by this build yet.",
             fmt_addrport(addr, port));
    return nullptr;
}

/* interim: without the link handshake no connection opens, so there is no filter by handshake
 * state yet: circuit cells reach an open channel, padding is counted, the rest is dropped. */
void channel_tls_handle_cell(cell_t *cell, or_connection_t *conn)
{
    channel_tls_t *chan = conn->chan;
    if (!chan) {
        log_warn(LD_CHANNEL, "Got a cell_t on an OR connection with no channel");
        return;
    }
    if (conn->marked_for_close)
        return;
    switch (cell->command) {
    case CELL_PADDING:
        ++stats_n_padding_cells_processed;
        break;
    case CELL_CREATE:
    case CELL_CREATED:
    case CELL_RELAY:
    case CELL_DESTROY:
    case CELL_CREATE_FAST:
    case CELL_CREATED_FAST:
    case CELL_RELAY_EARLY:
    case CELL_CREATE2:
    case CELL_CREATED2:
        if (CHANNEL_IS_OPEN(&chan->base_))
            channel_queue_cell(&chan->base_, cell);
        break;
    case CELL_VERSIONS:
    case CELL_NETINFO:
        break;
    default:
        log_info(LD_PROTOCOL, "Cell of unknown type (%d) received in channeltls.  Dropping.",
                 cell->command);
        break;
    }
}

/* interim: variable cells belong to the link handshake, which is not built yet; they are
 * dropped. */
void channel_tls_handle_var_cell(var_cell_t *var_cell, or_connection_t *conn)
{
    if (!conn->chan) {
        log_warn(LD_CHANNEL, "Got a var_cell_t on an OR connection with no channel");
        return;
    }
    if (conn->marked_for_close)
        return;
    log_info(LD_PROTOCOL, "Variable-length cell of type (%d) dropped: no link handshake yet.",
             var_cell->command);
}

void channel_tls_free_all(void) {}
