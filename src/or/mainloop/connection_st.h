/* The head of every connection record, and the magic numbers of each kind. */
#ifndef MOX_OR_MAINLOOP_CONNECTION_ST_H
#define MOX_OR_MAINLOOP_CONNECTION_ST_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/compat_socket.h"
#include "or/or.h"

struct buf_t;
struct event;

/* The first field of every connection record; the checked downcasts test it. */
#define OR_CONNECTION_MAGIC 0x7D31FF03u
#define EDGE_CONNECTION_MAGIC 0xF0374013u
#define ENTRY_CONNECTION_MAGIC 0xBB4A5703u
#define DIR_CONNECTION_MAGIC 0x9988FFEEu
#define CONTROL_CONNECTION_MAGIC 0x8ABC765Du
#define LISTENER_CONNECTION_MAGIC 0x1A1AC741u
/* A bare head: type 10, or a type number outside the table. */
#define BASE_CONNECTION_MAGIC 0x7C3C304Eu

/* The outgoing-proxy handshake state kept in a connection's proxy_state. */
#define PROXY_NONE 0
#define PROXY_INFANT 1
#define PROXY_HTTPS_WANT_CONNECT_OK 2
#define PROXY_SOCKS4_WANT_CONNECT_OK 3
#define PROXY_SOCKS5_WANT_AUTH_METHOD_NONE 4
#define PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929 5
#define PROXY_SOCKS5_WANT_AUTH_RFC1929_OK 6
#define PROXY_SOCKS5_WANT_CONNECT_OK 7
#define PROXY_CONNECTED 8

/* The head of every connection record. The connection array owns each registered connection;
 * a connection owns its buffers, events, address text and socket. */
struct connection_t {
    uint32_t magic;
    uint8_t state; /* meaning by type */
    unsigned int type : 5;
    unsigned int purpose : 5; /* EXIT and DIR connections only; 0 elsewhere */
    /* Reading or writing was stopped because a token bucket ran empty. */
    unsigned int read_blocked_on_bw : 1;
    unsigned int write_blocked_on_bw : 1;
    /* Marked, but kept open until the output buffer is flushed. */
    unsigned int hold_open_until_flushed : 1;
    unsigned int inbuf_reached_eof : 1;
    /* The flushed-some handler is running; stops it from being entered again. */
    unsigned int in_flushed_some : 1;
    unsigned int in_connection_handle_write : 1;
    /* One end of an in-process pair: no socket, bytes move between the two buffers. */
    unsigned int linked : 1;
    unsigned int reading_from_linked_conn : 1;
    unsigned int writing_to_linked_conn : 1;
    /* The read event is made active by hand because the partner wrote. */
    unsigned int active_on_link : 1;
    unsigned int linked_conn_is_closed : 1;
    unsigned int proxy_state : 4; /* PROXY_* */

    mox_socket_t s;       /* -1 when there is none */
    int conn_array_index; /* slot in the connection array; -1 when not registered */
    struct event *read_event;
    struct event *write_event;
    buf_t *inbuf;           /* null for listeners */
    buf_t *outbuf;          /* null for listeners */
    size_t outbuf_flushlen; /* bytes of outbuf that should be flushed now */
    time_t timestamp_lastread;
    /* Also set when the connection is marked: the start of the hold-open period. */
    time_t timestamp_lastwritten;
    time_t timestamp_created;
    int socket_family;
    mox_addr_t addr; /* the peer; for a listener, the bound address */
    uint16_t port;
    /* 0 while alive; otherwise the source line of the code that marked it. */
    uint16_t marked_for_close;
    const char *marked_for_close_file; /* static text */
    char *address; /* owned: the printable peer address, or a listener's configured address */
    /* The other end of a linked pair. Borrowed; cleared when either end is freed. */
    connection_t *linked_conn;
    uint64_t global_identifier;
    /* Bytes since the last per-connection bandwidth event; saturate at 2^32 - 1. */
    uint32_t n_read_conn_bw;
    uint32_t n_written_conn_bw;
};

/* The head of any record; null stays null. */
template <typename T> inline connection_t *TO_CONN(T *c)
{
    return static_cast<connection_t *>(c);
}
template <typename T> inline const connection_t *TO_CONN(const T *c)
{
    return static_cast<const connection_t *>(c);
}

#endif
