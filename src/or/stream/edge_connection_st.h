/* The connection record of a stream, and its checked downcasts. */
#ifndef MOX_OR_STREAM_EDGE_CONNECTION_ST_H
#define MOX_OR_STREAM_EDGE_CONNECTION_ST_H

#include <cstdint>

#include "common/util.h"
#include "or/mainloop/connection_st.h"
#include "or/or.h"

/* States of an exit stream. */
#define EXIT_CONN_STATE_MIN_ 1
#define EXIT_CONN_STATE_RESOLVING 1
#define EXIT_CONN_STATE_CONNECTING 2
#define EXIT_CONN_STATE_OPEN 3
#define EXIT_CONN_STATE_RESOLVEFAILED 4
#define EXIT_CONN_STATE_MAX_ 4

/* States of a client stream; they follow the exit states so that a stream's state alone tells
 * its side. */
#define AP_CONN_STATE_MIN_ 5
#define AP_CONN_STATE_SOCKS_WAIT 5
#define AP_CONN_STATE_RENDDESC_WAIT 6
#define AP_CONN_STATE_CONTROLLER_WAIT 7
#define AP_CONN_STATE_CIRCUIT_WAIT 8
#define AP_CONN_STATE_CONNECT_WAIT 9
#define AP_CONN_STATE_RESOLVE_WAIT 10
#define AP_CONN_STATE_OPEN 11
#define AP_CONN_STATE_NATD_WAIT 12
#define AP_CONN_STATE_MAX_ 12

/* Purposes of an exit stream. */
#define EXIT_PURPOSE_MIN_ 1
#define EXIT_PURPOSE_CONNECT 1
#define EXIT_PURPOSE_RESOLVE 2
#define EXIT_PURPOSE_MAX_ 2

/* A stream: an exit stream (type EXIT) and the head of every client stream. */
struct edge_connection_t : connection_t {
    edge_connection_t *next_stream; /* borrowed: the next stream on the same circuit */
    int package_window;
    int deliver_window;
    circuit_t *on_circuit;     /* borrowed */
    crypt_path_t *cpath_layer; /* borrowed: the hop of an origin circuit */
    rend_data_t *rend_data;    /* owned */
    uint32_t address_ttl;
    uint32_t begincell_flags;
    uint16_t stream_id;
    uint16_t end_reason;
    /* Bytes of the stream; saturate at 2^32 - 1. */
    uint32_t n_read;
    uint32_t n_written;
    unsigned int is_dns_request : 1;
    unsigned int is_reverse_dns_lookup : 1;
    unsigned int edge_has_sent_end : 1;
    unsigned int edge_blocked_on_circ : 1;
    uint64_t dirreq_id;
};

/* Checked downcast to exit and client streams: a record of another kind is fatal. */
inline edge_connection_t *TO_EDGE_CONN(connection_t *c)
{
    mox_assert(c->magic == EDGE_CONNECTION_MAGIC || c->magic == ENTRY_CONNECTION_MAGIC);
    return static_cast<edge_connection_t *>(c);
}
inline const edge_connection_t *CONST_TO_EDGE_CONN(const connection_t *c)
{
    return TO_EDGE_CONN(const_cast<connection_t *>(c));
}

/* Whether the stream belongs to an onion-service rendezvous circuit. */
inline int connection_edge_is_rendezvous_stream(const edge_connection_t *conn)
{
    mox_assert(conn);
    return conn->rend_data != nullptr;
}

#endif
