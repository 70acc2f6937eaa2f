/* Connection objects: creation, marking, closing and freeing. */
#ifndef MOX_OR_CONNECTION_H
#define MOX_OR_CONNECTION_H

/* The shutdown sweep: frees every registered connection. */
void connection_free_all(void);

#endif
