/* The sizes, constants and enums that most of the daemon's modules share, and a forward
 * declaration of every record. The records themselves live in record headers (*_st.h) beside
 * their owners; this header holds no function declarations. */
#ifndef MOX_OR_OR_H
#define MOX_OR_OR_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include <limits>
#include <sys/types.h>

#include "common/address.h"
#include "common/compat_socket.h"
#include "common/crypto/crypto_curve25519.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_ed25519.h"
#include "common/ht.h"
#include "common/smartlist.h"
#include "common/util.h"

struct config_line_t;
struct routerset_t;

/* ---- Sizes ---- */

/* Longest relay nickname. */
#define MAX_NICKNAME_LEN 19
/* "$", forty hexadecimal digits, "=" or "~", and a nickname. */
#define MAX_VERBOSE_NICKNAME_LEN (1 + HEX_DIGEST_LEN + 1 + MAX_NICKNAME_LEN)
/* Length of a v2 onion-service identifier in base32. */
#define REND_SERVICE_ID_LEN_BASE32 16

/* ---- Connection types and purposes ---- */

#define CONN_TYPE_MIN_ 3
#define CONN_TYPE_OR_LISTENER 3
#define CONN_TYPE_OR 4
#define CONN_TYPE_EXIT 5
#define CONN_TYPE_AP_LISTENER 6
#define CONN_TYPE_AP 7
#define CONN_TYPE_DIR_LISTENER 8
#define CONN_TYPE_DIR 9
/* 10 is no type. */
#define CONN_TYPE_CONTROL_LISTENER 11
#define CONN_TYPE_CONTROL 12
#define CONN_TYPE_AP_TRANS_LISTENER 13
#define CONN_TYPE_AP_NATD_LISTENER 14
#define CONN_TYPE_AP_DNS_LISTENER 15
#define CONN_TYPE_EXT_OR 16
#define CONN_TYPE_EXT_OR_LISTENER 17
#define CONN_TYPE_MAX_ 17

/* OR end reasons: why an OR connection ended, as reported to the channel and control layers. */
#define END_OR_CONN_REASON_DONE 1
#define END_OR_CONN_REASON_REFUSED 2
#define END_OR_CONN_REASON_OR_IDENTITY 3
#define END_OR_CONN_REASON_CONNRESET 4
#define END_OR_CONN_REASON_TIMEOUT 5
#define END_OR_CONN_REASON_NO_ROUTE 6
#define END_OR_CONN_REASON_IO_ERROR 7
#define END_OR_CONN_REASON_RESOURCE_LIMIT 8
#define END_OR_CONN_REASON_PT_MISSING 9
#define END_OR_CONN_REASON_MISC 10

/* Stream end reasons: 1 to 15 travel in END messages; 257 to 262 are the client's own and
 * never leave the process. */
#define END_STREAM_REASON_MISC 1
#define END_STREAM_REASON_RESOLVEFAILED 2
#define END_STREAM_REASON_CONNECTREFUSED 3
#define END_STREAM_REASON_EXITPOLICY 4
#define END_STREAM_REASON_DESTROY 5
#define END_STREAM_REASON_DONE 6
#define END_STREAM_REASON_TIMEOUT 7
#define END_STREAM_REASON_NOROUTE 8
#define END_STREAM_REASON_HIBERNATING 9
#define END_STREAM_REASON_INTERNAL 10
#define END_STREAM_REASON_RESOURCELIMIT 11
#define END_STREAM_REASON_CONNRESET 12
#define END_STREAM_REASON_MOXPROTOCOL 13
#define END_STREAM_REASON_NOTDIRECTORY 14
/* The reason bits of a stored end reason, without its flags. */
#define END_STREAM_REASON_MASK 511
/* Bit set on a stream end reason that came from the other side. */
#define END_STREAM_REASON_FLAG_REMOTE 512
/* Bit set on a stream end reason when the reply to the application was already sent. */
#define END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED 2048
/* Bit set on a stream end reason when the closing was already reported. */
#define END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED 1024
/* A client stream that could not be attached to a circuit. */
#define END_STREAM_REASON_CANT_ATTACH 257
/* The network cannot be reached. */
#define END_STREAM_REASON_NET_UNREACHABLE 258
/* A bad SOCKS request or a refused resolve. */
#define END_STREAM_REASON_SOCKSPROTOCOL 259
/* A transparent connection whose original destination is unknown. */
#define END_STREAM_REASON_CANT_FETCH_ORIG_DEST 260
/* A bad NATD request line. */
#define END_STREAM_REASON_INVALID_NATD_REQ 261
/* A client refusal by port or address family. */
#define END_STREAM_REASON_ENTRYPOLICY 15
/* A private destination address. */
#define END_STREAM_REASON_PRIVATE_ADDR 262

/* ---- Cells ---- */

/* A circuit identifier: 4 bytes on the wire from link protocol 4 on, 2 bytes before. */
typedef uint32_t circid_t;
/* A stream identifier within one circuit. */
typedef uint16_t streamid_t;

#define CELL_PAYLOAD_SIZE 509
/* A fixed-size cell on the wire with 4-byte circuit ids. */
#define CELL_MAX_NETWORK_SIZE 514
/* Command byte, 4-byte circuit id and 2-byte length. */
#define VAR_CELL_MAX_HEADER_SIZE 7
/* Bytes of a relay cell's payload after its 11-byte relay header. */
#define RELAY_PAYLOAD_SIZE 498

/* Cell commands. 12 to 127 travel as fixed cells and 133 to 255 as variable cells; none of
 * them is known. */
#define CELL_PADDING 0
#define CELL_CREATE 1
#define CELL_CREATED 2
#define CELL_RELAY 3
#define CELL_DESTROY 4
#define CELL_CREATE_FAST 5
#define CELL_CREATED_FAST 6
#define CELL_VERSIONS 7
#define CELL_NETINFO 8
#define CELL_RELAY_EARLY 9
#define CELL_CREATE2 10
#define CELL_CREATED2 11
#define CELL_VPADDING 128
#define CELL_CERTS 129
#define CELL_AUTH_CHALLENGE 130
#define CELL_AUTHENTICATE 131
#define CELL_AUTHORIZE 132
#define CELL_COMMAND_MAX_ 132

/* Which way a cell travels along a circuit: IN toward the origin on the previous channel, OUT
 * away from it on the next channel. */
enum cell_direction_t { CELL_DIRECTION_IN = 1, CELL_DIRECTION_OUT = 2 };

/* ---- Directory information ---- */

/* Bit set of kinds of directory information a server offers or a process wants. */
enum dirinfo_type_t : unsigned {
    NO_DIRINFO = 0,
    V3_DIRINFO = 1u << 2,
    BRIDGE_DIRINFO = 1u << 4,
    EXTRAINFO_DIRINFO = 1u << 5,
    MICRODESC_DIRINFO = 1u << 6,
    /* Every kind: what a fallback directory serves. */
    ALL_DIRINFO = 0x7fu,
};

/* ---- Relay descriptors ---- */

#define ROUTER_PURPOSE_GENERAL 0
#define ROUTER_PURPOSE_CONTROLLER 1
#define ROUTER_PURPOSE_BRIDGE 2
#define ROUTER_PURPOSE_UNKNOWN 255

/* The largest time value: "never". */
inline constexpr time_t TIME_MAX = std::numeric_limits<time_t>::max();

/* ---- Signed documents ---- */

/* Where the text of a stored document is. */
enum saved_location_t {
    SAVED_NOWHERE = 0,    /* memory only */
    SAVED_IN_CACHE = 1,   /* inside the mapped store file */
    SAVED_IN_JOURNAL = 2, /* appended to the store's ".new" journal; the text is also in memory */
};

/* ---- Votes and consensuses ---- */

enum networkstatus_type_t { NS_TYPE_VOTE = 0, NS_TYPE_CONSENSUS = 1, NS_TYPE_OPINION = 2 };
enum consensus_flavor_t { FLAV_NS = 0, FLAV_MICRODESC = 1 };
#define N_CONSENSUS_FLAVORS 2

/* ---- Circuits ---- */

/* Circuit purposes: 1 to 4 are circuits at a relay, 5 to 20 circuits that started here. */
#define CIRCUIT_PURPOSE_MIN_ 1
#define CIRCUIT_PURPOSE_OR_MIN_ 1
#define CIRCUIT_PURPOSE_OR 1
#define CIRCUIT_PURPOSE_INTRO_POINT 2
#define CIRCUIT_PURPOSE_REND_POINT_WAITING 3
#define CIRCUIT_PURPOSE_REND_ESTABLISHED 4
#define CIRCUIT_PURPOSE_OR_MAX_ 4
#define CIRCUIT_PURPOSE_C_GENERAL 5
#define CIRCUIT_PURPOSE_C_INTRODUCING 6
#define CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT 7
#define CIRCUIT_PURPOSE_C_INTRODUCE_ACKED 8
#define CIRCUIT_PURPOSE_C_ESTABLISH_REND 9
#define CIRCUIT_PURPOSE_C_REND_READY 10
#define CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED 11
#define CIRCUIT_PURPOSE_C_REND_JOINED 12
#define CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT 13
#define CIRCUIT_PURPOSE_S_ESTABLISH_INTRO 14
#define CIRCUIT_PURPOSE_S_INTRO 15
#define CIRCUIT_PURPOSE_S_CONNECT_REND 16
#define CIRCUIT_PURPOSE_S_REND_JOINED 17
#define CIRCUIT_PURPOSE_TESTING 18
#define CIRCUIT_PURPOSE_CONTROLLER 19
#define CIRCUIT_PURPOSE_PATH_BIAS_TESTING 20
#define CIRCUIT_PURPOSE_MAX_ 20

/* Circuit close reasons. 0..12 go into DESTROY cells; the remote flag marks a reason that came
 * from the other side; negative reasons never go on the wire. */
#define END_CIRC_REASON_FLAG_REMOTE 512
#define END_CIRC_AT_ORIGIN -1
#define END_CIRC_REASON_NOPATH -2
#define END_CIRC_REASON_MEASUREMENT_EXPIRED -3 /* a measurement circuit ran out of time */
#define END_CIRC_REASON_IP_NOW_REDUNDANT -4    /* an introduction point no longer needed */
#define END_CIRC_REASON_MIN_ 0
#define END_CIRC_REASON_NONE 0
#define END_CIRC_REASON_MOXPROTOCOL 1
#define END_CIRC_REASON_INTERNAL 2
#define END_CIRC_REASON_REQUESTED 3
#define END_CIRC_REASON_HIBERNATING 4
#define END_CIRC_REASON_RESOURCELIMIT 5
#define END_CIRC_REASON_CONNECTFAILED 6
#define END_CIRC_REASON_OR_IDENTITY 7
#define END_CIRC_REASON_CHANNEL_CLOSED 8
#define END_CIRC_REASON_FINISHED 9
#define END_CIRC_REASON_TIMEOUT 10
#define END_CIRC_REASON_DESTROYED 11
#define END_CIRC_REASON_NOSUCHSERVICE 12
#define END_CIRC_REASON_MAX_ 12

/* Types of other modules that many records point to. */
struct buf_t;
struct cached_dir_t;
struct channel_t;
struct channel_tls_t;
struct circuitmux_t;
struct create_cell_t;
struct crypto_cipher_t;
struct crypto_dh_t;
struct crypto_pk_t;
struct digestmap_t;
struct evdns_server_port;
struct evdns_server_request;
struct event;
struct fast_handshake_state_t;
struct mox_cert_t;
struct mox_tls_t;
struct mox_zlib_state_t;
struct nmox_handshake_state_t;
struct onion_queue_t;
struct or_handshake_state_t;
struct short_policy_t;
struct strmap_t;
struct workqueue_entry_t;

/* ---- Records ----
 * Each lives in a record header named after it beside its owner (circuit_t: circuit/circuit_st.h);
 * modules that only point to one need no more than these. */
struct testing_cell_stats_entry_t; /* circuit/circuit_st.h */
struct or_circuit_rendinfo_t;      /* circuit/circuit_st.h */
struct circuit_t;                  /* circuit/circuit_st.h */
struct origin_circuit_t;           /* circuit/circuit_st.h */
struct or_circuit_t;               /* circuit/circuit_st.h */
struct cpath_build_state_t;        /* circuit/cpath_build_state_st.h */
struct onion_handshake_state_t;    /* circuit/crypt_path_st.h */
struct crypt_path_t;               /* circuit/crypt_path_st.h */
struct crypt_path_reference_t;     /* circuit/crypt_path_st.h */
struct extend_info_t;              /* circuit/extend_info_st.h */
struct bridge_line_t;              /* config/bridge_line_st.h */
struct or_options_t;               /* config/or_options_st.h */
struct entry_port_cfg_t;           /* config/port_cfg_st.h */
struct server_port_cfg_t;          /* config/port_cfg_st.h */
struct port_cfg_t;                 /* config/port_cfg_st.h */
struct control_connection_t;       /* control/control_connection_st.h */
struct dir_connection_t;           /* directory/dir_connection_st.h */
struct download_status_t;          /* directory/download_status_st.h */
struct cell_queue_t;               /* link/cell_queue_st.h */
struct cell_t;                     /* link/cell_st.h */
struct var_cell_t;                 /* link/cell_st.h */
struct packed_cell_t;              /* link/cell_st.h */
struct ext_or_cmd_t;               /* link/ext_or_cmd_st.h */
struct or_connection_t;            /* link/or_connection_st.h */
struct connection_t;               /* mainloop/connection_st.h */
struct listener_connection_t;      /* mainloop/listener_connection_st.h */
struct socks_request_t;            /* mainloop/socks_request_st.h */
struct addr_policy_t;              /* nodelist/addr_policy_st.h */
struct authority_cert_t;           /* nodelist/authority_cert_st.h */
struct dir_server_t;               /* nodelist/dir_server_st.h */
struct extrainfo_t;                /* nodelist/extrainfo_st.h */
struct microdesc_t;                /* nodelist/microdesc_st.h */
struct document_signature_t;       /* nodelist/networkstatus_st.h */
struct networkstatus_voter_info_t; /* nodelist/networkstatus_st.h */
struct networkstatus_t;            /* nodelist/networkstatus_st.h */
struct ns_detached_signatures_t;   /* nodelist/ns_detached_signatures_st.h */
struct routerinfo_t;               /* nodelist/routerinfo_st.h */
struct routerstatus_t;             /* nodelist/routerstatus_st.h */
struct signed_descriptor_t;        /* nodelist/signed_descriptor_st.h */
struct vote_microdesc_hash_t;      /* nodelist/vote_routerstatus_st.h */
struct vote_routerstatus_t;        /* nodelist/vote_routerstatus_st.h */
struct rend_data_t;                /* rend/rend_data_st.h */
struct edge_connection_t;          /* stream/edge_connection_st.h */
struct entry_connection_t;         /* stream/entry_connection_st.h */

#endif
