/*
 * Makes client streams without a listener by registering connections over one end of a socket pair
 * and filling in the SOCKS request directly. The constructors build on each other, from a bare
 * connection to a stream with a complete request, and the far ends gathered in peers must be
 * handed to the teardown.
 */
#include "support/client_stream.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "common/address.h"
#include "common/util_string.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/entry_connection_st.h"
#include "support/fake_channel.h"
#include "support/relay_path.h"

std::string byte_string(std::initializer_list<int> values)
{
    std::string s;
    for (int c : values)
        s.push_back((char)c);
    return s;
}

connection_t *connection_registered(int type, mox_socket_t *peer_out)
{
    mox_socket_t fds[2];
    EXPECT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // Only the connection's end becomes non-blocking; the end given to the caller keeps the
    // default blocking mode.
    EXPECT_EQ(0, set_socket_nonblocking(fds[0]));
    connection_t *c = connection_new(type, AF_INET);
    c->s = fds[0];
    c->address = mox_strdup("127.0.0.1");
    mox_addr_from_ipv4h(&c->addr, 0x7f000001);
    EXPECT_EQ(0, connection_add(c));
    *peer_out = fds[1];
    return c;
}

// The port is left alone here, so a caller that needs one sets it on the result, as
// client_stream_new does with 80. An address too long for the request is cut to MAX_SOCKS_ADDR_LEN
// - 1 characters.
entry_connection_t *client_stream_registered(int state, int socks_version, uint8_t command,
                                             const char *address, mox_socket_t *peer_out)
{
    connection_t *base = connection_registered(CONN_TYPE_AP, peer_out);
    entry_connection_t *e = TO_ENTRY_CONN(base);
    base->state = (uint8_t)state;
    e->socks_request->socks_version = (uint8_t)socks_version;
    e->socks_request->command = command;
    strlcpy(e->socks_request->address, address, MAX_SOCKS_ADDR_LEN);
    return e;
}

entry_connection_t *client_stream_new(std::vector<mox_socket_t> *peers, int state,
                                      uint8_t command)
{
    mox_socket_t peer;
    entry_connection_t *e = client_stream_registered(state, 5, command, "example.com", &peer);
    peers->push_back(peer);
    e->socks_request->port = 80;
    return e;
}

std::string client_stream_written(const entry_connection_t *conn)
{
    const connection_t *base = conn;
    std::string out(buf_datalen(base->outbuf), '\0');
    if (!out.empty())
        peek_from_buf(out.data(), out.size(), base->outbuf);
    return out;
}

// Streams are detached first, so that circuits freed with their channels no longer refer to them.
// Clearing peers at the end keeps a second call from closing the same descriptors twice.
void client_stream_teardown(std::vector<mox_socket_t> *peers)
{
    relay_path_detach_streams();
    fake_channel_test_teardown();
    connection_free_all();
    for (mox_socket_t s : *peers)
        (void)mox_close_socket(s);
    peers->clear();
}
