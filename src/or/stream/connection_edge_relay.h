/* The stream side of recognized relay messages: BEGIN and BEGIN_DIR at an exit, DATA, END and
 * stream SENDMEs at both edges, RESOLVE at an exit, and a client stream's reaction to the exit's
 * first answer (END, CONNECTED or RESOLVED), with the retry rules and the address-map updates
 * those answers bring. link/relay_edge hands these messages here through its handler table.
 * Main thread only. */
#ifndef MOX_OR_STREAM_CONNECTION_EDGE_RELAY_H
#define MOX_OR_STREAM_CONNECTION_EDGE_RELAY_H

#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

struct connection_t;
struct relay_header_t;
struct smartlist_t;

/* Handles a stream's message (rh already unpacked from cell and checked) on circ; conn is the
 * stream it names (borrowed; may be null) and layer_hint the hop it came from at an origin
 * circuit (null at a relay). 0 when the message was handled or dropped, or a negated circuit
 * close reason. */
MOX_MUST_CHECK int connection_edge_process_stream_relay_cell(const relay_header_t *rh,
                                                             cell_t *cell, circuit_t *circ,
                                                             edge_connection_t *conn,
                                                             crypt_path_t *layer_hint);
/* Installs what is told when a client stream's CONNECTED arrives, with the connection linked to
 * the stream (a directory request over BEGIN_DIR; null when none). Null clears it. */
void connection_edge_relay_set_connected_hook(void (*hook)(connection_t *linked));

/* One answer of a RESOLVED message. */
struct address_ttl_t {
    mox_addr_t addr; /* unspecified for a host name */
    char *hostname;  /* owned; null for an address */
    int ttl;
};
/* Frees the host name and the record; null is a no-op. */
void address_ttl_free_(address_ttl_t *addr);
#define address_ttl_free(a)                                                                        \
    do {                                                                                           \
        address_ttl_free_(a);                                                                      \
        (a) = nullptr;                                                                             \
    } while (0)

/* Writes new_addr as text (IPv6 in brackets) into the client stream's request address and
 * tells controllers of the remap (source: an exit's answer). */
void remap_event_helper(entry_connection_t *conn, const mox_addr_t *new_addr);

#ifdef CONNECTION_EDGE_RELAY_PRIVATE
/* Reads a CONNECTED body of length bytes: *addr_out (unspecified when the body names none) and
 * *ttl_out (-1 when none or above 2^31 - 1). 0, or -1 when malformed. */
MOX_MUST_CHECK int connected_cell_parse(const uint8_t *body, size_t length, mox_addr_t *addr_out,
                                        int *ttl_out);
/* Reads a RESOLVED body into answers (address_ttl_t, owned by the list) and *errcode_out (the
 * last error answer's type, kept only when no address or host name came; else 0). 0, or -1 when
 * malformed, with the list left empty. */
MOX_MUST_CHECK int resolved_cell_parse(const uint8_t *body, size_t length, smartlist_t *answers,
                                       int *errcode_out);
#endif

#endif
