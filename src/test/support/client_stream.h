/* Client streams for tests that drive them without a listener: registered connections over one
 * end of a socket pair, what they wrote to their application, and the teardown that frees them
 * with the circuits they rode. */
#ifndef MOX_TEST_SUPPORT_CLIENT_STREAM_H
#define MOX_TEST_SUPPORT_CLIENT_STREAM_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/compat_socket.h"

struct connection_t;
struct entry_connection_t;

/* A connection of type in the connection array over one end of a non-blocking socket pair,
 * from an IPv4 peer at 127.0.0.1. The other end goes to *peer_out; the caller closes it after
 * connection_free_all(). */
connection_t *connection_registered(int type, mox_socket_t *peer_out);

/* The bytes of a list of byte values. */
std::string byte_string(std::initializer_list<int> values);
/* A client stream in the connection array, from an IPv4 application at 127.0.0.1, in state,
 * with the request's SOCKS version, command and address. The other end of its socket pair goes
 * to *peer_out; the caller closes it after connection_free_all(). */
entry_connection_t *client_stream_registered(int state, int socks_version, uint8_t command,
                                             const char *address, mox_socket_t *peer_out);
/* A registered SOCKS 5 stream in state, for command to example.com:80; the application's end
 * of the pair joins peers. */
entry_connection_t *client_stream_new(std::vector<mox_socket_t> *peers, int state,
                                      uint8_t command);
/* What the stream has queued for its application, left in its output buffer. */
std::string client_stream_written(const entry_connection_t *conn);
/* Detaches every stream from its circuit, frees the fake channels (with their circuits) and
 * every connection, and closes the application ends in peers. */
void client_stream_teardown(std::vector<mox_socket_t> *peers);

#endif
