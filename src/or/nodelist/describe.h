/* Texts that name a relay in log lines, from whichever node-list record the caller holds. */
#ifndef MOX_OR_NODELIST_DESCRIBE_H
#define MOX_OR_NODELIST_DESCRIBE_H

#include "or/or.h"

struct node_t;

/* Texts naming a relay for logs: "$" and the hexadecimal identity, "~" (or "=" for a named
 * consensus entry) and the nickname, " at " and the IPv4 address. Borrowed; each function's
 * static buffer is overwritten by its next call. "<null>" for null. */
const char *router_describe(const routerinfo_t *ri);
const char *routerstatus_describe(const routerstatus_t *rs);
/* The same for a node (from its descriptor, else its consensus entry) and for an extend_info_t.
 * Static buffers: valid until the next call of the same function. */
const char *node_describe(const node_t *node);
const char *extend_info_describe(const extend_info_t *ei);

#endif
