/* The connection record of a controller's connection, and its checked downcasts. */
#ifndef MOX_OR_CONTROL_CONTROL_CONNECTION_ST_H
#define MOX_OR_CONTROL_CONTROL_CONNECTION_ST_H

#include <cstddef>
#include <cstdint>

#include "common/smartlist.h"
#include "common/util.h"
#include "or/mainloop/connection_st.h"
#include "or/or.h"

/* States of a control connection. */
#define CONTROL_CONN_STATE_MIN_ 1
#define CONTROL_CONN_STATE_OPEN 1
#define CONTROL_CONN_STATE_NEEDAUTH 2
#define CONTROL_CONN_STATE_MAX_ 2

/* A controller's connection (type CONTROL). */
struct control_connection_t : connection_t {
    uint64_t event_mask;
    unsigned int have_sent_protocolinfo : 1;
    unsigned int is_owning_control_connection : 1;
    /* Owned list of owned service identifiers of the ephemeral services this connection made. */
    smartlist_t *ephemeral_onion_services;
    char *safecookie_client_hash; /* owned */
    uint32_t incoming_cmd_len;
    uint32_t incoming_cmd_cur_len;
    char *incoming_cmd; /* owned */
    /* What this connection adds to the count of input held for connections that have not
     * authenticated, as last taken. */
    size_t unauthenticated_input_counted;
};

/* Checked downcast: a record of another kind is fatal. */
inline control_connection_t *TO_CONTROL_CONN(connection_t *c)
{
    mox_assert(c->magic == CONTROL_CONNECTION_MAGIC);
    return static_cast<control_connection_t *>(c);
}
inline const control_connection_t *CONST_TO_CONTROL_CONN(const connection_t *c)
{
    return TO_CONTROL_CONN(const_cast<connection_t *>(c));
}

#endif
