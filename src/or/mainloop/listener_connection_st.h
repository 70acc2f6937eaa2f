/* The connection record of a listening socket, and its checked downcasts. */
#ifndef MOX_OR_MAINLOOP_LISTENER_CONNECTION_ST_H
#define MOX_OR_MAINLOOP_LISTENER_CONNECTION_ST_H

#include "common/util.h"
#include "or/config/port_cfg_st.h"
#include "or/mainloop/connection_st.h"
#include "or/or.h"

struct evdns_server_port;

/* The one state of every listener. */
#define LISTENER_STATE_READY 0

/* A listening socket of any listener type. */
struct listener_connection_t : connection_t {
    evdns_server_port *dns_server_port; /* a DNS listener's server port */
    entry_port_cfg_t entry_cfg;
    /* Reading stopped because no socket was left to accept into; a freed socket restarts it. */
    unsigned int paused_for_sockets : 1;
};

/* Checked downcast: a record of another kind is fatal. */
inline listener_connection_t *TO_LISTENER_CONN(connection_t *c)
{
    mox_assert(c->magic == LISTENER_CONNECTION_MAGIC);
    return static_cast<listener_connection_t *>(c);
}
inline const listener_connection_t *CONST_TO_LISTENER_CONN(const connection_t *c)
{
    return TO_LISTENER_CONN(const_cast<connection_t *>(c));
}

#endif
