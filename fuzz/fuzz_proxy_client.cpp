/* The answers of an outgoing proxy, as an OR connection reads them before its TLS handshake. The
 * first input byte chooses the proxy (HTTP CONNECT with or without an authenticator, SOCKS 4,
 * SOCKS 5 without credentials or with a username and password) and the relay's address family;
 * the second the size of the pieces in which the rest arrives. The handshake goes on through
 * every message the proxy's answers call for (method choice, RFC 1929 request, CONNECT).
 * Afterwards: a failure leaves a state that is not connected, a success leaves PROXY_CONNECTED,
 * and nothing is read past the end of the input. */
#include "fuzz_doc_setup.h"

#include "common/address.h"
#include "common/compat_socket.h"
#include "common/log.h"
#include "common/util.h"
#include "or/config/or_options_st.h"
#include "or/link/connection_or.h"
#include "or/link/or_connection_st.h"
#include "or/mainloop/buffers.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_st.h"
#include "or/mainloop/main_loop.h"
#include "or/mainloop/proxy_client.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

void set_up()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzz_doc_setup_quiet();
    connection_lists_init();
}

/* The options a proxy of this kind reads; cleared after each input. */
void set_credentials(int kind)
{
    or_options_t *o = get_options_mutable();
    if (kind == 1)
        o->HTTPSProxyAuthenticator = mox_strdup("user:secret");
    if (kind == 4) {
        o->Socks5ProxyUsername = mox_strdup("user");
        o->Socks5ProxyPassword = mox_strdup("secret");
    }
}

void clear_credentials()
{
    or_options_t *o = get_options_mutable();
    mox_free(o->HTTPSProxyAuthenticator);
    mox_free(o->Socks5ProxyUsername);
    mox_free(o->Socks5ProxyPassword);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up();
    if (size < 2)
        return 0;
    const int kind = data[0] % 5;
    const bool ipv6 = data[0] & 0x80;
    const size_t piece = (size_t)(data[1] % 32) + 1;
    data += 2;
    size -= 2;
    static const int types[5] = {PROXY_CONNECT, PROXY_CONNECT, PROXY_SOCKS4, PROXY_SOCKS5,
                                 PROXY_SOCKS5};
    set_credentials(kind);

    mox_socket_t fds[2];
    if (mox_socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        abort();
    or_connection_t *conn = or_connection_new(CONN_TYPE_OR, ipv6 ? AF_INET6 : AF_INET);
    connection_t *c = TO_CONN(conn);
    c->s = fds[0];
    if (ipv6)
        (void)mox_addr_parse(&c->addr, "[2001:db8::1]");
    else
        mox_addr_from_ipv4h(&c->addr, 0xc0000201);
    c->port = 9001;
    c->address = mox_strdup(ipv6 ? "2001:db8::1" : "192.0.2.1");
    if (connection_add(c) != 0)
        abort();
    c->state = OR_CONN_STATE_PROXY_HANDSHAKING;
    /* SOCKS 4 has no IPv6 request: the connection refuses to start, which is its answer. */
    const int started = connection_proxy_connect(c, types[kind]);
    if (started == 0 && c->proxy_state == PROXY_NONE)
        abort();

    int r = started == 0 ? 0 : -1;
    for (size_t off = 0; r == 0 && off < size; off += piece) {
        const size_t n = size - off < piece ? size - off : piece;
        if (write_to_buf(reinterpret_cast<const char *>(data + off), n, c->inbuf) < 0)
            abort();
        buf_clear(c->outbuf);
        c->outbuf_flushlen = 0;
        r = connection_read_proxy_handshake(c);
        if (r < -1 || r > 1)
            abort();
        if (r == 1 && c->proxy_state != PROXY_CONNECTED)
            abort();
        if (r == 0 && c->proxy_state == PROXY_CONNECTED)
            abort();
    }

    clear_credentials();
    buf_clear(c->outbuf);
    c->outbuf_flushlen = 0;
    connection_mark_for_close(c);
    close_closeable_connections();
    if (smartlist_len(get_connection_array()) != 0)
        abort();
    (void)mox_close_socket(fds[1]);
    return 0;
}
