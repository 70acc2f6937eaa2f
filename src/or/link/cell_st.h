/* Cells in their unpacked and packed forms. */
#ifndef MOX_OR_LINK_CELL_ST_H
#define MOX_OR_LINK_CELL_ST_H

#include <cstdint>

#include "or/or.h"

/* A fixed-size cell, unpacked. */
struct cell_t {
    circid_t circ_id;
    uint8_t command;
    uint8_t payload[CELL_PAYLOAD_SIZE];
};

/* A variable-length cell; payload_len bytes of payload follow the header in the same allocation. */
struct var_cell_t {
    uint8_t command;
    circid_t circ_id;
    uint16_t payload_len;
    uint8_t payload[]; /* NOLINT: flexible array member */
};

/* A fixed-size cell in wire form, waiting in a queue. With 2-byte circuit ids only the first 512
 * bytes of the body are used. */
struct packed_cell_t {
    packed_cell_t *next; /* toward the tail of its queue; null at the tail */
    char body[CELL_MAX_NETWORK_SIZE];
    uint32_t inserted_time; /* low 32 bits of the cached monotonic milliseconds when queued */
};

#endif
