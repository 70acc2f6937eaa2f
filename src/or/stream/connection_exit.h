/* The exit side of streams: BEGIN, BEGIN_DIR and RESOLVE at the end of a circuit, the
 * connection to the destination, and its CONNECTED. */
#ifndef MOX_OR_STREAM_CONNECTION_EXIT_H
#define MOX_OR_STREAM_CONNECTION_EXIT_H

#include <cstdint>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

struct cell_t;
struct circuit_t;
struct edge_connection_t;
struct or_circuit_t;
struct origin_circuit_t;

/* What the exit side asks of the relay, directory and onion-service layers above it. A null
 * entry gives the cautious answer noted beside it. */
struct connection_exit_hooks_t {
    /* 0 when the relay's exit policy accepts addr:port. Null: every destination is refused. */
    int (*compare_to_my_exit_policy)(const mox_addr_t *addr, uint16_t port);
    /* Whether BEGIN from a relay missing from the consensus is refused. Null: refused. */
    int (*should_refuse_unknown_exits)(const or_options_t *options);
    /* Whether this process answers directory requests over BEGIN_DIR. Null: it does not. */
    int (*directory_permits_begindir_requests)(const or_options_t *options);
    /* Counts an exit stream that opened to port. Null: not counted. */
    void (*note_exit_stream_opened)(uint16_t port);
    /* Sets the local target of an onion-service stream on circ: 0, -1 when the service has no
     * target for the port, -2 when the circuit should close. Null: no target for any port. */
    int (*rend_service_set_connection_addr_port)(edge_connection_t *conn, origin_circuit_t *circ);
};
/* Installs the entries (copied); null clears them. */
void connection_exit_set_hooks(const connection_exit_hooks_t *hooks);

/* A BEGIN or BEGIN_DIR arrived on circ for this hop. 0 when handled (served or refused with an
 * END), -1 for an over-long relay header or when the circuit must close. */
MOX_MUST_CHECK int connection_exit_begin_conn(cell_t *cell, circuit_t *circ);
/* A RESOLVE arrived on circ for this hop: the resolver answers it. 0, or -1 for an over-long
 * relay header. */
int connection_exit_begin_resolve(cell_t *cell, or_circuit_t *circ);
/* Opens the TCP connection of an exit stream whose destination address is known. A stream the
 * exit policy refuses, or whose connect fails at once, is sent its END, detached and freed. */
void connection_exit_connect(edge_connection_t *conn);
/* A non-blocking connect of an exit stream completed: CONNECTED goes out and any input already
 * read is packaged. 0, or -1 when the stream cannot go on. */
MOX_MUST_CHECK int connection_edge_finished_connecting(edge_connection_t *conn);

#endif
