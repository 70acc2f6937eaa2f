/* The event loop of the daemon and the lists of registered, closeable and linked connections. */
#ifndef MOX_OR_MAIN_LOOP_H
#define MOX_OR_MAIN_LOOP_H

#include "common/util.h"

struct smartlist_t;

/* Finishes start-up and runs the loop. 0 when the service was stopped, -1 on failure. */
MOX_MUST_CHECK int do_main_loop(void);
/* Every registered connection, created on first use. Borrowed; valid until main_loop_free_all. */
smartlist_t *get_connection_array(void);
/* Creates the connection array, the closeable list and the active-linked list where missing. */
void connection_lists_init(void);
/* Frees the three connection lists (not the connections) and the loop's timers. */
void main_loop_free_all(void);

#endif
