/* The client's DNS port: each query that the DNS server library hands over becomes an internal
 * resolve stream, and the stream's answer becomes the DNS reply. Also the internal resolve
 * streams of the control port's RESOLVE command. */
#ifndef MOX_OR_STREAM_DNSSERV_H
#define MOX_OR_STREAM_DNSSERV_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

struct connection_t;
struct control_connection_t;
struct entry_connection_t;
struct evdns_server_request;

/* The session group of every control-port resolve stream. */
#define SESSION_GROUP_CONTROL_RESOLVE (-3)

/* Registers a DNS listener's UDP socket with the DNS server library; warns once when the
 * listener is reachable from other machines. The server port is kept in the listener. */
void dnsserv_configure_listener(connection_t *conn);
/* Closes a DNS listener's server port, if it has one. Queries still held by streams stay
 * answerable. */
void dnsserv_close_listener(connection_t *conn);
/* The library's handler for one query; data_ is the listener it arrived on (borrowed). The
 * query is answered at once or handed to a new stream, which then holds it. */
void evdns_server_callback(evdns_server_request *req, void *data_);
/* Starts an internal resolve of name (a reverse lookup when reverse is nonzero) for a
 * controller; the answer is reported as an address-mapped event. 0, or -1 when no stream could
 * be registered. name is copied. */
MOX_MUST_CHECK int dnsserv_launch_request(const char *name, int reverse,
                                          control_connection_t *control_conn);
/* Sends the DNS reply for a finished stream from a RESOLVED answer (answer_type 4, 6, 0 or an
 * error type) and forgets the query; nothing when the stream holds none. answer is borrowed. */
void dnsserv_resolved(entry_connection_t *conn, int answer_type, size_t answer_len,
                      const uint8_t *answer, int ttl);
/* Answers the stream's pending query with a server failure and forgets it; nothing when there
 * is none. */
void dnsserv_reject_request(entry_connection_t *conn);

#endif
