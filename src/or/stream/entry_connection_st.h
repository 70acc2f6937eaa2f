/* The connection record of a client stream, and its checked downcasts. */
#ifndef MOX_OR_STREAM_ENTRY_CONNECTION_ST_H
#define MOX_OR_STREAM_ENTRY_CONNECTION_ST_H

#include <cstdint>

#include "common/util.h"
#include "or/config/port_cfg_st.h"
#include "or/mainloop/connection_st.h"
#include "or/or.h"
#include "or/stream/edge_connection_st.h"

struct buf_t;
struct evdns_server_request;

/* The client side of a stream (type AP). */
struct entry_connection_t : edge_connection_t {
    char *chosen_exit_name;         /* owned */
    socks_request_t *socks_request; /* owned */
    entry_port_cfg_t entry_cfg;     /* copied from the accepting listener */
    uint32_t nym_epoch;
    char *original_dest_address; /* owned */
    uint8_t num_socks_retries;
    buf_t *pending_optimistic_data;           /* owned */
    buf_t *sending_optimistic_data;           /* owned */
    evdns_server_request *dns_server_request; /* the pending DNS-port request; borrowed */
    uint16_t marked_pending_circ_line;
    const char *marked_pending_circ_file; /* static text */
    unsigned int num_circuits_launched : 4;
    unsigned int want_onehop : 1;
    unsigned int use_begindir : 1;
    unsigned int chosen_exit_optional : 1;
    unsigned int chosen_exit_retries : 3;
    unsigned int is_transparent_ap : 1;
    unsigned int may_use_optimistic_data : 1;
    unsigned int is_socks_socket : 1;
};

/* Checked downcast: a record of another kind is fatal. */
inline entry_connection_t *TO_ENTRY_CONN(connection_t *c)
{
    mox_assert(c->magic == ENTRY_CONNECTION_MAGIC);
    return static_cast<entry_connection_t *>(c);
}
inline const entry_connection_t *CONST_TO_ENTRY_CONN(const connection_t *c)
{
    return TO_ENTRY_CONN(const_cast<connection_t *>(c));
}
/* The client stream behind a stream; fatal unless it is one. */
inline entry_connection_t *EDGE_TO_ENTRY_CONN(edge_connection_t *c)
{
    mox_assert(c->magic == ENTRY_CONNECTION_MAGIC);
    return static_cast<entry_connection_t *>(c);
}
inline edge_connection_t *ENTRY_TO_EDGE_CONN(entry_connection_t *c)
{
    return static_cast<edge_connection_t *>(c);
}
inline connection_t *ENTRY_TO_CONN(entry_connection_t *c)
{
    return static_cast<connection_t *>(c);
}

#endif
