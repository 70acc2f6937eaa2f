/* Relay cells: the 11-byte relay header and its codec, the table of relay commands, the running
 * digests by which a hop recognizes a cell meant for it, the layer of AES-CTR that each hop adds
 * or removes, the receive path that delivers a recognized cell to edge processing or passes it
 * on toward the next channel, and the address items of NETINFO and RESOLVED bodies. Sending
 * relay cells and the flow-control windows are relay_send.h. Main thread only. */
#ifndef MOX_OR_LINK_RELAY_H
#define MOX_OR_LINK_RELAY_H

#include <cstddef>
#include <cstdint>

#include "common/address.h"
#include "common/util.h"
#include "or/link/cell_queue.h"
#include "or/or.h"

struct crypto_digest_t;

extern uint64_t stats_n_relay_cells_relayed;
extern uint64_t stats_n_relay_cells_delivered;
extern uint64_t stats_n_data_cells_packaged;
extern uint64_t stats_n_data_bytes_packaged;
extern uint64_t stats_n_data_cells_received;
extern uint64_t stats_n_data_bytes_received;

/* The relay header at the start of a RELAY or RELAY_EARLY payload. */
#define RELAY_HEADER_SIZE 11
static_assert(RELAY_HEADER_SIZE + RELAY_PAYLOAD_SIZE == CELL_PAYLOAD_SIZE);
/* Where the digest field sits in the header, and its length. */
#define RELAY_HEADER_DIGEST_OFFSET 5
#define RELAY_HEADER_DIGEST_LEN 4

/* Relay commands. */
#define RELAY_COMMAND_BEGIN 1
#define RELAY_COMMAND_DATA 2
#define RELAY_COMMAND_END 3
#define RELAY_COMMAND_CONNECTED 4
#define RELAY_COMMAND_SENDME 5
#define RELAY_COMMAND_EXTEND 6
#define RELAY_COMMAND_EXTENDED 7
#define RELAY_COMMAND_TRUNCATE 8
#define RELAY_COMMAND_TRUNCATED 9
#define RELAY_COMMAND_DROP 10
#define RELAY_COMMAND_RESOLVE 11
#define RELAY_COMMAND_RESOLVED 12
#define RELAY_COMMAND_BEGIN_DIR 13
#define RELAY_COMMAND_EXTEND2 14
#define RELAY_COMMAND_EXTENDED2 15
#define RELAY_COMMAND_ESTABLISH_INTRO 32
#define RELAY_COMMAND_ESTABLISH_RENDEZVOUS 33
#define RELAY_COMMAND_INTRODUCE1 34
#define RELAY_COMMAND_INTRODUCE2 35
#define RELAY_COMMAND_RENDEZVOUS1 36
#define RELAY_COMMAND_RENDEZVOUS2 37
#define RELAY_COMMAND_INTRO_ESTABLISHED 38
#define RELAY_COMMAND_RENDEZVOUS_ESTABLISHED 39
#define RELAY_COMMAND_INTRODUCE_ACK 40

/* The relay header in host byte order; the digest bytes stay in wire order. */
struct relay_header_t {
    uint8_t command;
    uint16_t recognized;
    streamid_t stream_id;
    char integrity[RELAY_HEADER_DIGEST_LEN];
    uint16_t length;
};

/* Writes the 11 header bytes of src to dest. */
void relay_header_pack(uint8_t *dest, const relay_header_t *src);
/* Reads the 11 header bytes at src. */
void relay_header_unpack(relay_header_t *dest, const uint8_t *src);
/* The name of a relay command ("BEGIN", ...), or "Unrecognized relay command %u". Borrowed: a
 * static text, or for unknown commands one static buffer that the next such call overwrites. */
const char *relay_command_to_string(uint8_t command);

/* Adds the 509 payload bytes of an outgoing cell, whose digest field is still zero, to the
 * running digest and stamps the field with the first 4 bytes of the digest so far. */
void relay_set_digest(crypto_digest_t *digest, cell_t *cell);
/* 1 when the digest field of a received cell matches the running digest over the payload (with
 * the field zeroed): the digest keeps its new state and the field stays zero. Else 0, and the
 * digest and the cell are exactly as they were. */
int relay_digest_matches(crypto_digest_t *digest, cell_t *cell);

/* Removes one layer (away from the origin at a relay), adds one (toward the origin at a relay),
 * or peels the layers of the open hops in order (at the origin, until one recognizes the cell).
 * *recognized becomes 1 when the cell is meant for this hop; at the origin *layer_hint then names
 * the hop (borrowed). 0, or -1 (logged) when a cell at the origin matches no hop. */
MOX_MUST_CHECK int relay_crypt(circuit_t *circ, cell_t *cell, cell_direction_t cell_direction,
                               crypt_path_t **layer_hint, char *recognized);
/* Handles a RELAY or RELAY_EARLY cell received on circ: OUT for cells from the previous hop, IN
 * from the next. The cell stays the caller's. 0, or a negated circuit close reason that the
 * caller closes circ with. */
MOX_MUST_CHECK int circuit_receive_relay_cell(cell_t *cell, circuit_t *circ,
                                              cell_direction_t cell_direction);

/* Address item types. */
#define RESOLVED_TYPE_IPV4 4
#define RESOLVED_TYPE_IPV6 6

/* Writes an address item (type, length, address bytes) to payload_out, which has room for 18
 * bytes: 6 bytes for IPv4, 18 for IPv6, or -1 without writing for any other family. */
int append_address_to_payload(uint8_t *payload_out, const mox_addr_t *addr);
/* Reads one address item from payload_len bytes: a type other than IPv4 and IPv6 gives the
 * unspecified address. The position just after the item (borrowed from payload), or null when
 * the item is malformed (*addr_out is then unspecified). */
const uint8_t *decode_address_from_payload(mox_addr_t *addr_out, const uint8_t *payload,
                                           int payload_len);

#ifdef RELAY_PRIVATE
/* The stream that a recognized cell belongs to, or null. Borrowed. */
edge_connection_t *relay_lookup_conn(circuit_t *circ, const cell_t *cell,
                                     cell_direction_t cell_direction, crypt_path_t *layer_hint);
#endif

/* Sending relay cells, which every user of the receive path needs too. */
#include "or/link/relay_send.h"

#endif
