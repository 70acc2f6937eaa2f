/* The queue of packed cells that circuits and channels keep. */
#ifndef MOX_OR_LINK_CELL_QUEUE_ST_H
#define MOX_OR_LINK_CELL_QUEUE_ST_H

#include "or/or.h"

/* A first-in first-out queue of packed cells, which it owns. All zero is a valid empty queue. */
struct cell_queue_t {
    packed_cell_t *head;
    packed_cell_t *tail; /* the last cell; null when empty */
    int n;
};

#endif
