/* A parsed SOCKS or NATD request and the reply being built for it. */
#ifndef MOX_OR_MAINLOOP_SOCKS_REQUEST_ST_H
#define MOX_OR_MAINLOOP_SOCKS_REQUEST_ST_H

#include <cstddef>
#include <cstdint>

#include "or/or.h"

#define SOCKS_CMD_CONNECT 0x01
#define SOCKS_CMD_RESOLVE 0xF0
#define SOCKS_CMD_RESOLVE_PTR 0xF1

/* Room for the longest reply prepared for an application (the HTML page with its NUL). */
#define MAX_SOCKS_REPLY_LEN 1024
/* Room for a target address with its NUL: host names of up to 255 bytes. */
#define MAX_SOCKS_ADDR_LEN 256

/* The status byte of a SOCKS 5 reply. */
enum socks5_reply_status_t : uint8_t {
    SOCKS5_SUCCEEDED = 0x00,
    SOCKS5_GENERAL_ERROR = 0x01,
    SOCKS5_NOT_ALLOWED = 0x02,
    SOCKS5_NET_UNREACHABLE = 0x03,
    SOCKS5_HOST_UNREACHABLE = 0x04,
    SOCKS5_CONNECTION_REFUSED = 0x05,
    SOCKS5_TTL_EXPIRED = 0x06,
    SOCKS5_COMMAND_NOT_SUPPORTED = 0x07,
    SOCKS5_ADDRESS_TYPE_NOT_SUPPORTED = 0x08,
};

/* A parsed SOCKS or NATD request and the reply being built for it. Made by socks_request_new
 * and freed by socks_request_free; the record owns its credentials. */
struct socks_request_t {
    uint8_t socks_version; /* 0 until known, then 4 (also for 4a) or 5 */
    uint8_t auth_type;     /* SOCKS 5 method chosen: 0 none, 2 username/password */
    uint8_t command;       /* SOCKS_CMD_* */
    uint8_t listener_type; /* CONN_TYPE_* of the accepting listener; set by the caller */
    /* A reply for the caller to send first; 0 means none. The caller clears it once sent. */
    size_t replylen;
    char reply[MAX_SOCKS_REPLY_LEN];
    /* NUL-terminated: a host name, a dotted IPv4 address or a bracketed IPv6 address. */
    char address[MAX_SOCKS_ADDR_LEN];
    uint16_t port;                         /* host order */
    unsigned int has_finished : 1;         /* the final reply was sent; set by the caller */
    unsigned int got_auth : 1;             /* credentials were received */
    unsigned int socks_prefer_no_auth : 1; /* from the port: prefer method 0 to method 2 */
    /* Owned copies of the credentials, not NUL-terminated; null when empty. */
    size_t usernamelen;
    uint8_t passwordlen;
    char *username;
    char *password;
};

#endif
