/* Client streams on registered connections over socket pairs, for stream tests, and the
 * teardown that frees them with the circuits they rode. */
#ifndef MOX_TEST_SUPPORT_CLIENT_STREAM_H
#define MOX_TEST_SUPPORT_CLIENT_STREAM_H

#include "common/compat_socket.h"
#include "or/or.h"

#include <cstdint>
#include <string>
#include <vector>

/* A registered SOCKS 5 stream from 127.0.0.1 in state, for command to example.com:80. The
 * connection array owns it; the application's end of the pair joins peers. */
entry_connection_t *client_stream_new(std::vector<mox_socket_t> *peers, int state,
                                      uint8_t command);
/* What the stream's connection holds to write to its application. */
std::string client_stream_written(entry_connection_t *conn);
/* Detaches every stream from its circuit, frees the fake channels (with their circuits) and
 * every connection, and closes the application ends in peers. */
void client_stream_teardown(std::vector<mox_socket_t> *peers);

#endif
