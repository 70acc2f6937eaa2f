/* The client's DNS port: answering DNS requests from applications. */
#ifndef MOX_OR_STREAM_DNSSERV_H
#define MOX_OR_STREAM_DNSSERV_H

struct connection_t;

/* Registers a DNS listener's UDP socket with the DNS server library. */
void dnsserv_configure_listener(connection_t *conn);
/* Closes a DNS listener's server port. */
void dnsserv_close_listener(connection_t *conn);

#endif
