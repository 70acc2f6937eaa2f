/* Relay messages that a hop recognized as its own: the per-command work of the circuit and
 * stream protocols at a client, an exit or any relay, and a client stream's reaction to the
 * exit's first answer (END, CONNECTED or RESOLVED). Main thread only. */
#ifndef MOX_OR_LINK_RELAY_EDGE_H
#define MOX_OR_LINK_RELAY_EDGE_H

#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "common/util.h"
#include "or/or.h"

struct smartlist_t;

/* Handles the recognized relay cell on circ; conn is the stream it names (borrowed; may be
 * null) and layer_hint the hop it came from at an origin circuit (null at a relay). 0 when the
 * message was handled or dropped, or a negated circuit close reason. */
MOX_MUST_CHECK int connection_edge_process_relay_cell(cell_t *cell, circuit_t *circ,
                                                      edge_connection_t *conn,
                                                      crypt_path_t *layer_hint);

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

/* Relay circuits and origin circuits count these; printed with the statistics dump. */
extern uint64_t stats_n_extend_cells_received;
extern uint64_t stats_n_extend_cells_refused_nonearly;

#ifdef RELAY_EDGE_PRIVATE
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
