/* Outgoing proxy handshakes. The credentials they carry (the HTTP authenticator, the SOCKS 5
 * username and password, and a transport's SOCKS arguments, which may hold a shared secret)
 * are never logged and are wiped from every buffer that held them. */
#define PROXY_CLIENT_PRIVATE
#include "or/mainloop/proxy_client.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "common/address.h"
#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/util_string.h"
#include "or/mainloop/buffers.h"
#include "or/config/config.h"
#include "or/mainloop/connection.h"
#include "or/mainloop/connection_outgoing.h"
#include "or/mainloop/connection_rw.h"
#include "or/mainloop/proto_http.h"
#include "or/or.h"
#include "or/mainloop/proto_socks.h"
#include "or/config/transports.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/connection_st.h"

/* Limits on an HTTP proxy's answer to CONNECT. */
static constexpr size_t MAX_PROXY_HEADERS_SIZE = 50000;
static constexpr size_t MAX_PROXY_BODY_SIZE = 10000;
/* The part of the buffer that is made contiguous before a SOCKS reply is judged. */
static constexpr size_t SOCKS_CLIENT_PULLUP = 512;

// Indexed directly by conn->proxy_state, so the order must follow the numeric order of the PROXY_*
// states.
static const char *const proxy_state_names[] = {
    "PROXY_NONE",
    "PROXY_INFANT",
    "PROXY_HTTPS_WANT_CONNECT_OK",
    "PROXY_SOCKS4_WANT_CONNECT_OK",
    "PROXY_SOCKS5_WANT_AUTH_METHOD_NONE",
    "PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929",
    "PROXY_SOCKS5_WANT_AUTH_RFC1929_OK",
    "PROXY_SOCKS5_WANT_CONNECT_OK",
    "PROXY_CONNECTED",
};
// Catches a state added without a name, since PROXY_CONNECTED must be the last index. It checks
// the count only, so two swapped names would still compile.
static_assert(sizeof(proxy_state_names) / sizeof(proxy_state_names[0]) == PROXY_CONNECTED + 1,
              "one name per proxy state");

const char *connection_proxy_state_to_string(int state)
{
    if (state < 0 || state > PROXY_CONNECTED)
        return "???";
    return proxy_state_names[state];
}

// Returns the authenticator in base64 as a heap string. The caller owns it and, as it is still a
// credential, wipes it before freeing it.
char *alloc_http_authenticator(const char *authenticator)
{
    const size_t authenticator_length = strlen(authenticator);
    // The extra byte holds the terminating NUL, which the caller relies on for both %s and strlen.
    const size_t base64_authenticator_length = base64_encode_size(authenticator_length, 0) + 1;
    char *base64_authenticator = static_cast<char *>(mox_malloc(base64_authenticator_length));
    if (base64_encode(base64_authenticator, base64_authenticator_length, authenticator,
                      authenticator_length, 0) < 0) {
        memwipe(base64_authenticator, 0, base64_authenticator_length);
        mox_free(base64_authenticator);
    }
    return base64_authenticator;
}

/* Queues len bytes of a message and wipes the caller's copy, which may hold credentials. */
static void proxy_write_and_wipe(connection_t *conn, void *msg, size_t len, size_t bufsize)
{
    // len is what goes on the wire and bufsize is what gets wiped. They differ for the HTTP
    // request, which sends n bytes but clears the whole 1024-byte array.
    connection_write_to_buf(static_cast<const char *>(msg), len, conn);
    memwipe(msg, 0, bufsize);
}

// Builds the CONNECT request, queues it and moves to the state that waits for the HTTP answer.
// Returns -1 with nothing queued and the state unchanged if the request does not fit.
static int connection_https_proxy_connect(connection_t *conn)
{
    const or_options_t *options = get_options();
    char *base64_authenticator = nullptr;
    if (options->HTTPSProxyAuthenticator) {
        base64_authenticator = alloc_http_authenticator(options->HTTPSProxyAuthenticator);
        if (!base64_authenticator)
            log_warn(LD_OR, "Encoding https authenticator failed");
    }

    char buf[1024];
    /* fmt_addrport's result lasts only until the next call, so the target is copied. */
    char target[MOX_ADDR_BUF_LEN + 8];
    strlcpy(target, fmt_addrport(&conn->addr, conn->port), sizeof(target));
    int n;
    if (base64_authenticator) {
        // With an authenticator the request is HTTP/1.1, a version that requires the Host header;
        // without one a bare HTTP/1.0 request line is enough.
        n = snprintf(buf, sizeof(buf),
                     "CONNECT %s HTTP/1.1\r\nHost: %s\r\nProxy-Authorization: Basic %s\r\n\r\n",
                     target, target, base64_authenticator);
        memwipe(base64_authenticator, 0, strlen(base64_authenticator));
        mox_free(base64_authenticator);
    } else {
        n = snprintf(buf, sizeof(buf), "CONNECT %s HTTP/1.0\r\n\r\n", target);
    }
    // snprintf returns the length it wanted to write, without the NUL. A result of 1023 still fits
    // in the 1024 bytes, while 1024 or more means the text was cut.
    if (n < 0 || (size_t)n >= sizeof(buf)) {
        /* A truncated request would reach the proxy without its final blank line. */
        log_warn(LD_OR, "The https proxy request for %s is too long; not sending it.", target);
        // Even a cut request may already contain the base64 credentials.
        memwipe(buf, 0, sizeof(buf));
        return -1;
    }
    proxy_write_and_wipe(conn, buf, (size_t)n, sizeof(buf));
    conn->proxy_state = PROXY_HTTPS_WANT_CONNECT_OK;
    return 0;
}

// Sends the whole SOCKS 4 request in one message. A pluggable transport's arguments, if there are
// any, travel in the user id field, because this version has no separate authentication step.
static int connection_socks4_proxy_connect(connection_t *conn)
{
    // A SOCKS 4 request has exactly four bytes for the address, so an IPv6 target cannot be
    // expressed.
    if (mox_addr_family(&conn->addr) != AF_INET) {
        log_warn(LD_NET, "SOCKS4 client is incompatible with IPv6");
        return -1;
    }

    char *socks_args_string = nullptr;
    if (get_proxy_type() == PROXY_PLUGGABLE) {
        // The returned string belongs to this function, which wipes and frees it once it is copied
        // into the request. Null means there are no arguments and the user id stays empty.
        socks_args_string = pt_get_socks_args_for_proxy_addrport(&conn->addr, conn->port);
        /* The arguments may carry a transport's shared secret: only their size is logged. */
        if (socks_args_string)
            log_debug(LD_NET, "Sending out a %zu-byte SOCKS argument string.",
                      strlen(socks_args_string));
    }
    size_t user_len = 0;
    if (socks_args_string) {
        user_len = strlen(socks_args_string);
        mox_assert(user_len > 0);
    }

    // The fixed part of the request plus the user id. The id starts at offset 8, after version,
    // command, two port bytes and four address bytes.
    const size_t buf_size = SOCKS4_STANDARD_BUFFER_SIZE + user_len;
    uint8_t *buf = static_cast<uint8_t *>(mox_calloc(1, buf_size));
    const uint16_t portn = htons(conn->port);
    const uint32_t ip4n = mox_addr_to_ipv4n(&conn->addr);
    buf[0] = 4; /* version */
    buf[1] = 1; /* CONNECT */
    memcpy(buf + 2, &portn, 2);
    memcpy(buf + 4, &ip4n, 4);
    if (socks_args_string) {
        memcpy(buf + 8, socks_args_string, user_len);
        memwipe(socks_args_string, 0, user_len);
        mox_free(socks_args_string);
    }
    // The user id has no length field: the proxy finds its end by this NUL, which must therefore
    // be the last byte sent.
    buf[buf_size - 1] = '\0';
    proxy_write_and_wipe(conn, buf, buf_size, buf_size);
    mox_free(buf);
    conn->proxy_state = PROXY_SOCKS4_WANT_CONNECT_OK;
    return 0;
}

// Process-wide hook that tells whether a bridge has SOCKS arguments. While it is unset the answer
// is 0, so a pluggable transport is offered username/password only if Socks5ProxyUsername is set.
static proxy_bridge_has_socks_args_fn bridge_has_socks_args_fn = nullptr;

void proxy_client_set_bridge_has_socks_args_fn(proxy_bridge_has_socks_args_fn fn)
{
    bridge_has_socks_args_fn = fn;
}

static int bridge_has_socks_args(const mox_addr_t *addr, uint16_t port)
{
    return bridge_has_socks_args_fn ? bridge_has_socks_args_fn(addr, port) : 0;
}

// Opens the SOCKS 5 exchange by listing the authentication methods. Username/password is listed
// only when a username is configured or the bridge has arguments, so the proxy is not invited to
// pick a method with nothing to send. The bytes are 5,2,0,2 or 5,1,0.
static int connection_socks5_proxy_connect(connection_t *conn)
{
    const or_options_t *options = get_options();
    uint8_t buf[4];
    size_t len;
    buf[0] = 5; /* version */
    if (options->Socks5ProxyUsername ||
        (get_proxy_type() == PROXY_PLUGGABLE &&
         bridge_has_socks_args(&conn->addr, conn->port))) {
        buf[1] = 2; /* two methods: */
        buf[2] = 0; /* no authentication */
        buf[3] = 2; /* username and password */
        len = 4;
        // The state records which methods were offered. Only in this state is a reply choosing
        // method 2 accepted; in PROXY_SOCKS5_WANT_AUTH_METHOD_NONE the same reply is a failure.
        conn->proxy_state = PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929;
    } else {
        buf[1] = 1;
        buf[2] = 0;
        len = 3;
        conn->proxy_state = PROXY_SOCKS5_WANT_AUTH_METHOD_NONE;
    }
    connection_write_to_buf(reinterpret_cast<const char *>(buf), len, conn);
    return 0;
}

// Starts the handshake by queueing the first message for the given protocol. 0 means only that the
// request was queued; the outcome comes later from connection_read_proxy_handshake, which picks
// its parser by the proxy_state set here. On -1 nothing was queued and proxy_state is unchanged.
int connection_proxy_connect(connection_t *conn, int type)
{
    mox_assert(conn);
    int r;
    switch (type) {
    case PROXY_CONNECT:
        r = connection_https_proxy_connect(conn);
        break;
    case PROXY_SOCKS4:
        r = connection_socks4_proxy_connect(conn);
        break;
    case PROXY_SOCKS5:
        r = connection_socks5_proxy_connect(conn);
        break;
    default:
        log_err(LD_BUG, "Invalid proxy protocol, %d", type);
        return -1;
    }
    if (r < 0)
        return -1;
    log_debug(LD_NET, "set state %s", connection_proxy_state_to_string(conn->proxy_state));
    return 0;
}

// Asks the SOCKS 5 proxy to connect to conn's address and port. connection_read_proxy_handshake
// calls it once the method choice, and the login if one is needed, has succeeded; the proxy
// expects this message only then.
void connection_send_socks5_connect(connection_t *conn)
{
    // Sized for the longer form: 4 header bytes, 16 for an IPv6 address and 2 for the port make
    // 22. The IPv4 form uses 4 + 4 + 2 = 10.
    uint8_t buf[22];
    size_t len;
    const uint16_t portn = htons(conn->port);
    buf[0] = 5; /* version */
    buf[1] = 1; /* CONNECT */
    buf[2] = 0; /* reserved */
    if (mox_addr_family(&conn->addr) == AF_INET) {
        const uint32_t ip4n = mox_addr_to_ipv4n(&conn->addr);
        buf[3] = 1;
        memcpy(buf + 4, &ip4n, 4);
        memcpy(buf + 8, &portn, 2);
        len = 10;
    } else {
        // Anything that is not AF_INET is sent as address type 4, so the address must be IPv6
        // here.
        buf[3] = 4;
        memcpy(buf + 4, mox_addr_to_in6_addr8(&conn->addr), 16);
        memcpy(buf + 20, &portn, 2);
        len = 22;
    }
    connection_write_to_buf(reinterpret_cast<const char *>(buf), len, conn);
    conn->proxy_state = PROXY_SOCKS5_WANT_CONNECT_OK;
}

// Judges one proxy reply according to state. Returns 1 when the step succeeded, 2 when the proxy
// wants the username and password, 0 when more bytes are needed, and -1 on refusal, with *reason
// set to a heap string the caller frees. Bytes are removed only on 1 or 2, so an incomplete reply
// is read again from its start on the next call.
int fetch_from_buf_socks_client(buf_t *buf, int state, char **reason)
{
    *reason = nullptr;
    const size_t datalen = buf_datalen(buf);
    // Two bytes, version and status, are the shortest reply handled below, so each case may read
    // head[1] without a check of its own.
    if (datalen < 2)
        return 0;
    buf_pullup(buf, SOCKS_CLIENT_PULLUP);
    uint8_t head[SOCKS_CLIENT_PULLUP];
    // Peeking copies without consuming. have is capped at 512, which is enough because the longest
    // reply handled below is 262 bytes.
    const size_t have = datalen < sizeof(head) ? datalen : sizeof(head);
    peek_from_buf(reinterpret_cast<char *>(head), have, buf);

    switch (state) {
    case PROXY_SOCKS4_WANT_CONNECT_OK:
        if (have < 8)
            return 0;
        // 90 is the one SOCKS 4 code that grants the request; any other is turned into text for
        // the warning.
        if (head[1] != 90) {
            *reason = mox_strdup(socks4_response_code_to_string(head[1]));
            return -1;
        }
        // Removes just the fixed 8-byte reply. Bytes behind it already belong to the connection
        // made through the proxy and must stay in the buffer.
        buf_remove_from_front(buf, 8);
        return 1;
    case PROXY_SOCKS5_WANT_AUTH_METHOD_NONE:
        if (head[1] == 0) {
            log_info(LD_NET, "SOCKS 5 client: continuing without authentication");
            // The whole buffer can be dropped at this step because the proxy has nothing more to
            // say until it receives the client's next message.
            buf_clear(buf);
            return 1;
        }
        *reason = mox_strdup("server doesn't support any of our available authentication methods");
        return -1;
    case PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929:
        if (head[1] == 0) {
            log_info(LD_NET, "SOCKS 5 client: we have auth details but server doesn't require "
                             "authentication.");
            buf_clear(buf);
            return 1;
        }
        if (head[1] == 2) {
            log_info(LD_NET, "SOCKS 5 client: need authentication.");
            buf_clear(buf);
            // 2 is distinct from 1 so that the caller sends the credentials before the connect
            // request.
            return 2;
        }
        *reason = mox_strdup("server doesn't support any of our available authentication methods");
        return -1;
    case PROXY_SOCKS5_WANT_AUTH_RFC1929_OK:
        if (head[1] == 0) {
            log_info(LD_NET, "SOCKS 5 client: authentication successful.");
            buf_clear(buf);
            return 1;
        }
        *reason = mox_strdup("authentication failed");
        return -1;
    case PROXY_SOCKS5_WANT_CONNECT_OK: {
        // The fourth byte gives the address type, which decides how long the reply is.
        if (have < 4)
            return 0;
        size_t needed;
        switch (head[3]) {
        case 1:
            needed = 10;
            break;
        case 4:
            needed = 22;
            break;
        case 3:
            if (have < 5)
                return 0;
            // A host name reply is 4 header bytes, 1 length byte, the name and 2 port bytes. An
            // 11-byte name gives 18 bytes in all, and the longest, 255 bytes, gives 262.
            needed = 7 + (size_t)head[4];
            break;
        default:
            *reason = mox_strdup("invalid response to connect request");
            return -1;
        }
        if (have < needed)
            return 0;
        // Checked after the length test, so a refusal too is reported only once its whole reply
        // has arrived.
        if (head[1] != 0) {
            *reason = mox_strdup(socks5_response_code_to_string(head[1]));
            return -1;
        }
        // Exactly the reply is removed, not the whole buffer: once the connect has succeeded, what
        // follows is data from the far end, such as the start of its TLS answer.
        buf_remove_from_front(buf, needed);
        return 1;
    }
    default:
        // Reaching this is a programming error: connection_read_proxy_handshake passes only the
        // SOCKS states handled above.
        mox_assert(0);
        return -1;
    }
}

/* The HTTP proxy's answer to CONNECT: 1 success, 0 incomplete, -1 failure (warned). */
static int connection_read_https_proxy_response(connection_t *conn)
{
    char *headers = nullptr;
    // Allocates headers once a full answer is there, and it is then freed on both the parse
    // failure and the normal path. The body is not asked for, hence the null arguments.
    const int r = fetch_from_buf_http(conn->inbuf, &headers, MAX_PROXY_HEADERS_SIZE, nullptr,
                                      nullptr, MAX_PROXY_BODY_SIZE, 0);
    if (r == -1) {
        log_warn(LD_PROTOCOL, "Your https proxy sent back an oversized response. Closing.");
        return -1;
    }
    if (r == 0) {
        log_info(LD_NET, "https proxy response not all here yet. Waiting.");
        return 0;
    }

    int status_code = 0;
    char *reason = nullptr;
    if (parse_http_response(headers, &status_code, nullptr, nullptr, &reason) < 0) {
        log_warn(LD_NET, "Unparseable headers from proxy (connecting to '%s'). Closing.",
                 conn->address);
        mox_free(headers);
        return -1;
    }
    mox_free(headers);
    if (!reason)
        reason = mox_strdup("[no reason given]");

    int result;
    // Only 200 opens the tunnel. 403 differs from other codes just in its warning, which names the
    // target. The reason text comes from the proxy, so it is logged through escaped().
    if (status_code == 200) {
        log_info(LD_NET, "HTTPS connect to '%s' successful! (200 %s) Starting TLS.", conn->address,
                 escaped(reason));
        result = 1;
    } else if (status_code == 403) {
        log_warn(LD_NET,
                 "The https proxy refused to allow connection to %s (status code %d, %s). Closing.",
                 conn->address, status_code, escaped(reason));
        result = -1;
    } else {
        log_warn(LD_NET, "The https proxy sent back an unexpected status code %d (%s). Closing.",
                 status_code, escaped(reason));
        result = -1;
    }
    mox_free(reason);
    return result;
}

/* Sends the RFC 1929 username and password request. 0, or -1 when there is nothing to send. */
static int connection_send_socks5_auth(connection_t *conn)
{
    const or_options_t *options = get_options();
    const char *user = nullptr;
    const char *pass = nullptr;
    size_t usize = 0;
    size_t psize = 0;
    char *socks_args_string = nullptr;
    static const char nul_password[1] = {'\0'};

    // A pluggable transport's arguments take precedence over Socks5ProxyUsername: with this proxy
    // type the configured username is not used.
    if (get_proxy_type() == PROXY_PLUGGABLE) {
        socks_args_string = pt_get_socks_args_for_proxy_addrport(&conn->addr, conn->port);
        if (!socks_args_string) {
            log_warn(LD_NET, "Could not create SOCKS args string.");
            return -1;
        }
        const size_t total = strlen(socks_args_string);
        /* The arguments may carry a transport's shared secret: only their size is logged. */
        log_debug(LD_NET, "SOCKS5 arguments: %zu bytes", total);
        mox_assert(total > 0);
        /* The arguments come from a Bridge line: too many of them is a configuration problem,
         * not a reason to stop the process. */
        if (total > MAX_SOCKS5_AUTH_SIZE_TOTAL) {
            log_warn(LD_NET,
                     "The SOCKS arguments of the bridge at %s are %zu bytes; at most %zu "
                     "fit in a SOCKS 5 username and password.",
                     fmt_addrport(&conn->addr, conn->port), total, MAX_SOCKS5_AUTH_SIZE_TOTAL);
            memwipe(socks_args_string, 0, total);
            mox_free(socks_args_string);
            return -1;
        }
        user = socks_args_string;
        // Arguments too long for one field fill the username first and continue in the password,
        // so joining the two gives the string back. With a field limit of 255, for example, 300
        // bytes split into 255 and 45.
        if (total <= MAX_SOCKS5_AUTH_FIELD_SIZE) {
            usize = total;
            /* The protocol has no empty password, so the whole string goes in the username. */
            pass = nul_password;
            psize = 1;
        } else {
            usize = MAX_SOCKS5_AUTH_FIELD_SIZE;
            // Points into the same allocation as user, so socks_args_string must stay alive until
            // both fields are copied into the request.
            pass = socks_args_string + MAX_SOCKS5_AUTH_FIELD_SIZE;
            psize = total - MAX_SOCKS5_AUTH_FIELD_SIZE;
        }
    } else if (options->Socks5ProxyUsername) {
        user = options->Socks5ProxyUsername;
        pass = options->Socks5ProxyPassword;
        // The username and password options must be set together and each fit in one field by the
        // time they get here; otherwise the process stops on an assertion.
        mox_assert(user && pass);
        usize = strlen(user);
        psize = strlen(pass);
        mox_assert(usize <= MAX_SOCKS5_AUTH_FIELD_SIZE && psize <= MAX_SOCKS5_AUTH_FIELD_SIZE);
    } else {
        log_err(LD_BUG, "We entered %s for no reason!", "connection_read_proxy_handshake");
        return -1;
    }

    // The 3 covers the version byte and two length bytes. A 5-byte argument string with the
    // one-byte NUL password makes 9: version, 5, five bytes, 1, NUL.
    const size_t reqsize = 3 + usize + psize;
    uint8_t *buf = static_cast<uint8_t *>(mox_malloc(reqsize));
    buf[0] = 1; /* the version of the username/password exchange */
    // Each length goes in a single byte, so the casts here and below are exact only while
    // MAX_SOCKS5_AUTH_FIELD_SIZE is at most 255.
    buf[1] = (uint8_t)usize;
    memcpy(buf + 2, user, usize);
    buf[2 + usize] = (uint8_t)psize;
    memcpy(buf + 3 + usize, pass, psize);
    if (socks_args_string) {
        memwipe(socks_args_string, 0, strlen(socks_args_string));
        mox_free(socks_args_string);
    }
    proxy_write_and_wipe(conn, buf, reqsize, reqsize);
    mox_free(buf);
    conn->proxy_state = PROXY_SOCKS5_WANT_AUTH_RFC1929_OK;
    return 0;
}

// Advances the handshake by one reply and is called again as more input arrives. Returns 1 when
// the proxy connection is ready, 0 while waiting for more, -1 on failure. A SOCKS 5 login passes
// through method choice, credentials and connect request, each sent from here after the previous
// reply was accepted.
int connection_read_proxy_handshake(connection_t *conn)
{
    char *reason = nullptr;
    int ret = 0;
    log_debug(LD_NET, "enter state %s", connection_proxy_state_to_string(conn->proxy_state));

    switch (conn->proxy_state) {
    case PROXY_HTTPS_WANT_CONNECT_OK:
        ret = connection_read_https_proxy_response(conn);
        break;
    case PROXY_SOCKS4_WANT_CONNECT_OK:
        ret = fetch_from_buf_socks_client(conn->inbuf, conn->proxy_state, &reason);
        break;
    case PROXY_SOCKS5_WANT_AUTH_METHOD_NONE:
        ret = fetch_from_buf_socks_client(conn->inbuf, conn->proxy_state, &reason);
        if (ret == 1) {
            connection_send_socks5_connect(conn);
            // The 1 meant only that this step succeeded. It becomes 0 because the connect reply is
            // still to come; left at 1, the code below would mark the connection PROXY_CONNECTED
            // too early.
            ret = 0;
        }
        break;
    case PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929:
        ret = fetch_from_buf_socks_client(conn->inbuf, conn->proxy_state, &reason);
        if (ret == 1) {
            connection_send_socks5_connect(conn);
            ret = 0;
        } else if (ret == 2) {
            // Turns the 2 into 0 or -1, so callers never see it. On success the state has moved to
            // PROXY_SOCKS5_WANT_AUTH_RFC1929_OK.
            ret = connection_send_socks5_auth(conn) < 0 ? -1 : 0;
        }
        break;
    case PROXY_SOCKS5_WANT_AUTH_RFC1929_OK:
        ret = fetch_from_buf_socks_client(conn->inbuf, conn->proxy_state, &reason);
        if (ret == 1) {
            connection_send_socks5_connect(conn);
            ret = 0;
        }
        break;
    case PROXY_SOCKS5_WANT_CONNECT_OK:
        // Here 1 is passed on unchanged, as the connect reply is the last one of the SOCKS 5
        // handshake.
        ret = fetch_from_buf_socks_client(conn->inbuf, conn->proxy_state, &reason);
        break;
    default:
        log_err(LD_BUG, "Invalid proxy_state for reading, %d", conn->proxy_state);
        ret = -1;
        break;
    }

    log_debug(LD_NET, "leaving state %s", connection_proxy_state_to_string(conn->proxy_state));

    if (ret < 0) {
        // reason is set only by the SOCKS reply parser. HTTP failures and unsendable credentials
        // have logged their own message by now and get the plain warning.
        if (reason) {
            log_warn(LD_NET, "Proxy Client: unable to connect to %s:%d (%s)", conn->address,
                     conn->port, escaped(reason));
            mox_free(reason);
        } else {
            log_warn(LD_NET, "Proxy Client: unable to connect to %s:%d", conn->address, conn->port);
        }
    } else if (ret == 1) {
        log_info(LD_NET, "Proxy Client: connection to %s:%d successful", conn->address, conn->port);
        // The one place that sets PROXY_CONNECTED, shared by the HTTP, SOCKS 4 and SOCKS 5 paths.
        conn->proxy_state = PROXY_CONNECTED;
    }
    return ret;
}
