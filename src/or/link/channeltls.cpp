#include "or/link/channeltls.h"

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

void channel_tls_free_all(void) {}
