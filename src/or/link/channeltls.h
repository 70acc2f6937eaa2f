/* The TLS channel: a channel carried by an OR connection. */
#ifndef MOX_OR_LINK_CHANNELTLS_H
#define MOX_OR_LINK_CHANNELTLS_H

#include <cstdint>

#include "common/address.h"
#include "or/link/channel.h"

struct or_connection_t;

#define TLS_CHAN_MAGIC 0x8a192427u

struct channel_tls_t {
    channel_t base_;
    /* Borrowed; null once the OR connection was freed before its channel. */
    or_connection_t *conn;
};

/* The generic channel of a TLS channel (the same object); null for null. */
channel_t *channel_tls_to_base(channel_tls_t *tlschan);
/* The TLS channel of a generic one; null for null. A channel of another transport is fatal. */
channel_tls_t *channel_tls_from_base(channel_t *chan);
/* A new outgoing channel to addr:port and the identity, registered; or null. Borrowed. */
channel_t *channel_tls_connect(const mox_addr_t *addr, uint16_t port, const char *id_digest);
/* A cell read from conn: link cells are handled here, circuit cells go to the channel layer.
 * The cell stays the caller's. */
void channel_tls_handle_cell(cell_t *cell, or_connection_t *conn);
void channel_tls_handle_var_cell(var_cell_t *var_cell, or_connection_t *conn);
void channel_tls_free_all(void);

#endif
