/* The client side of outgoing proxies: HTTP CONNECT, SOCKS 4 and SOCKS 5 handshakes that an OR
 * connection runs with its proxy before its TLS handshake. */
#ifndef MOX_OR_MAINLOOP_PROXY_CLIENT_H
#define MOX_OR_MAINLOOP_PROXY_CLIENT_H

#include <cstddef>
#include <cstdint>

#include "common/util.h"

struct mox_addr_t;

struct buf_t;
struct connection_t;

/* Field limits of the SOCKS 5 username/password request. */
constexpr size_t MAX_SOCKS5_AUTH_FIELD_SIZE = 255;
constexpr size_t MAX_SOCKS5_AUTH_SIZE_TOTAL = 2 * MAX_SOCKS5_AUTH_FIELD_SIZE;
/* A SOCKS 4 request without user id: version, command, port, address and the NUL. */
constexpr size_t SOCKS4_STANDARD_BUFFER_SIZE = 1 + 1 + 2 + 4 + 1;

/* Sends the first message of the handshake of proxy type (PROXY_CONNECT, PROXY_SOCKS4,
 * PROXY_SOCKS5) over conn, whose addr and port are the relay's, and sets its proxy_state.
 * 0, or -1 when the handshake cannot be started. */
MOX_MUST_CHECK int connection_proxy_connect(connection_t *conn, int type);
/* Sends the SOCKS 5 CONNECT for the relay at conn's addr and port. */
void connection_send_socks5_connect(connection_t *conn);
/* Reads the proxy's answer from conn's inbuf: 1 the proxy connected us (PROXY_CONNECTED), 0 it
 * needs more bytes or the next message was sent, -1 the handshake failed (warned). */
MOX_MUST_CHECK int connection_read_proxy_handshake(connection_t *conn);
/* Parses a SOCKS server's reply for proxy_state state (3..7) at the front of buf: 1 accepted
 * (the reply is removed), 2 the server wants username and password (buf emptied), 0 more
 * bytes needed, -1 refused or malformed with *reason set (caller frees). */
MOX_MUST_CHECK int fetch_from_buf_socks_client(buf_t *buf, int state, char **reason);
/* The Base64 form of authenticator for a Basic authorization header, or null when it cannot
 * be encoded. Caller frees (it is a credential: wipe it first). */
char *alloc_http_authenticator(const char *authenticator);

/* Whether the bridge at addr:port has SOCKS arguments on its line (circuit/, above this folder):
 * a SOCKS 5 proxy of a pluggable transport is then offered username and password. The top
 * installs it; unset, no bridge has any. */
typedef int (*proxy_bridge_has_socks_args_fn)(const mox_addr_t *addr, uint16_t port);
void proxy_client_set_bridge_has_socks_args_fn(proxy_bridge_has_socks_args_fn fn);

#ifdef PROXY_CLIENT_PRIVATE
/* The name of a proxy_state for debug lines. Borrowed; static. */
const char *connection_proxy_state_to_string(int state);
#endif

#endif
