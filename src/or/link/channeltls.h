/* The TLS channel: a channel carried by an OR connection. */
#ifndef MOX_OR_LINK_CHANNELTLS_H
#define MOX_OR_LINK_CHANNELTLS_H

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
void channel_tls_free_all(void);

#endif
