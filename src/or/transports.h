/* Managed pluggable-transport proxies. */
#ifndef MOX_OR_TRANSPORTS_H
#define MOX_OR_TRANSPORTS_H

/* Frees the transport registry, then stops and frees every managed proxy. */
void pt_free_all(void);

#endif
