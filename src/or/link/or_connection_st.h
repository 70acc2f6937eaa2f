/* The connection record of a TLS link, and its checked downcasts. */
#ifndef MOX_OR_LINK_OR_CONNECTION_ST_H
#define MOX_OR_LINK_OR_CONNECTION_ST_H

#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/mainloop/connection_st.h"
#include "or/or.h"

struct channel_tls_t;
struct mox_tls_t;
struct or_handshake_state_t;

/* The length of ext_or_auth_correct_client_hash (an HMAC-SHA256). */
#define EXT_OR_AUTH_HASH_LEN 32

/* States of a link. */
#define OR_CONN_STATE_MIN_ 1
#define OR_CONN_STATE_CONNECTING 1
#define OR_CONN_STATE_PROXY_HANDSHAKING 2
#define OR_CONN_STATE_TLS_HANDSHAKING 3
#define OR_CONN_STATE_TLS_CLIENT_RENEGOTIATING 4
#define OR_CONN_STATE_TLS_SERVER_RENEGOTIATING 5
#define OR_CONN_STATE_OR_HANDSHAKING_V2 6
#define OR_CONN_STATE_OR_HANDSHAKING_V3 7
#define OR_CONN_STATE_OPEN 8
#define OR_CONN_STATE_MAX_ 8

/* States of an Extended-OR connection. */
#define EXT_OR_CONN_STATE_MIN_ 1
#define EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE 1
#define EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE 2
#define EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH 3
#define EXT_OR_CONN_STATE_OPEN 4
#define EXT_OR_CONN_STATE_FLUSHING 5
#define EXT_OR_CONN_STATE_MAX_ 5

/* A TLS link to a relay or a client (types OR and EXT_OR). */
struct or_connection_t : connection_t {
    char identity_digest[DIGEST_LEN];      /* all zero until known */
    char *ext_or_conn_id;                  /* owned */
    char *ext_or_auth_correct_client_hash; /* owned */
    char *ext_or_transport;                /* owned */
    char *nickname;                        /* owned */
    mox_tls_t *tls;                        /* owned */
    int tls_error;                         /* the last TLS error of -3 or below, else 0 */
    /* A failure met after the first record of a read batch, reported by the next read event
     * once the cells read before it are handled; 0 when none. */
    int tls_deferred_read_result;
    channel_tls_t *chan;                   /* the channel carried by this link; borrowed */
    mox_addr_t real_addr;                  /* the address actually connected to */
    unsigned int is_canonical : 1;
    unsigned int is_connection_with_client : 1;
    unsigned int is_outgoing : 1;
    unsigned int proxy_type : 2; /* 0 none, 1 HTTP CONNECT, 2 SOCKS4, 3 SOCKS5 */
    /* 4-byte circuit ids: a cell is 514 bytes on the wire instead of 512. */
    unsigned int wide_circ_ids : 1;
    unsigned int have_noted_bootstrap_problem : 1;
    uint16_t link_proto;
    uint16_t idle_timeout;                 /* seconds */
    or_handshake_state_t *handshake_state; /* owned */
    time_t timestamp_lastempty;
    /* The per-connection token buckets. */
    int32_t bandwidthrate;
    int32_t bandwidthburst;
    int32_t read_bucket;
    int32_t write_bucket;
    or_connection_t *next_with_same_id; /* borrowed */
    /* Milliseconds of the UTC day at which the buckets last ran empty. */
    uint32_t read_emptied_time;
    uint32_t write_emptied_time;
    uint64_t bytes_xmitted;        /* taken from the outbuf */
    uint64_t bytes_xmitted_by_tls; /* written by TLS */
};

/* Checked downcast: a record of another kind is fatal. */
inline or_connection_t *TO_OR_CONN(connection_t *c)
{
    mox_assert(c->magic == OR_CONNECTION_MAGIC);
    return static_cast<or_connection_t *>(c);
}
inline const or_connection_t *CONST_TO_OR_CONN(const connection_t *c)
{
    return TO_OR_CONN(const_cast<connection_t *>(c));
}

#endif
