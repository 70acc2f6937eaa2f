#include "support/client_stream.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "common/util_string.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/socks_request_st.h"
#include "or/stream/entry_connection_st.h"
#include "support/fake_channel.h"
#include "support/relay_path.h"

entry_connection_t *client_stream_new(std::vector<mox_socket_t> *peers, int state,
                                      uint8_t command)
{
    mox_socket_t fds[2];
    EXPECT_EQ(0, mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    connection_t *c = connection_new(CONN_TYPE_AP, AF_INET);
    c->s = fds[0];
    c->address = mox_strdup("127.0.0.1");
    mox_addr_from_ipv4h(&c->addr, 0x7f000001);
    c->state = (uint8_t)state;
    connection_add(c);
    peers->push_back(fds[1]);
    entry_connection_t *e = TO_ENTRY_CONN(c);
    e->socks_request->socks_version = 5;
    e->socks_request->command = command;
    strlcpy(e->socks_request->address, "example.com", MAX_SOCKS_ADDR_LEN);
    e->socks_request->port = 80;
    return e;
}

std::string client_stream_written(entry_connection_t *conn)
{
    connection_t *base = ENTRY_TO_CONN(conn);
    std::string out(buf_datalen(base->outbuf), '\0');
    if (!out.empty())
        peek_from_buf(out.data(), out.size(), base->outbuf);
    return out;
}

void client_stream_teardown(std::vector<mox_socket_t> *peers)
{
    relay_path_detach_streams();
    fake_channel_test_teardown();
    connection_free_all();
    for (mox_socket_t s : *peers)
        (void)mox_close_socket(s);
    peers->clear();
}
