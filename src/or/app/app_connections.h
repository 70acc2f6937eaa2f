/* The handlers of each connection type, installed into mainloop/connection_handlers: links and
 * the Extended ORPort (link/), streams (stream/), directory connections (directory/) and
 * controllers (control/). */
#ifndef MOX_OR_APP_APP_CONNECTIONS_H
#define MOX_OR_APP_APP_CONNECTIONS_H

/* Installs the handlers of every connection type that has any, and the bandwidth history that
 * the token buckets note bytes in, and the answers that outgoing proxies and the SOCKS parser
 * ask for. */
void app_connections_install(void);

#endif
