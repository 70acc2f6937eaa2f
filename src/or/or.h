/* Records and constants that most of the daemon's modules share. Functions live in the modules
 * named after their prefixes; this header holds no function declarations. */
#ifndef MOX_OR_OR_H
#define MOX_OR_OR_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/time.h>
#include <limits>
#include <sys/types.h>

#include "common/address.h"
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

/* Stream end reasons: 1 to 14 travel in END messages. */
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
/* A failure of the SOCKS handshake itself. */
#define END_STREAM_REASON_NET_UNREACHABLE 258
#define END_STREAM_REASON_SOCKSPROTOCOL 259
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

/* A fixed-size cell, unpacked. */
struct cell_t {
    circid_t circ_id;
    uint8_t command;
    uint8_t payload[CELL_PAYLOAD_SIZE];
};

/* A variable-length cell; payload_len bytes of payload follow the header in the same allocation. */
struct var_cell_t {
    uint8_t command;
    circid_t circ_id;
    uint16_t payload_len;
    uint8_t payload[]; /* NOLINT: flexible array member */
};

/* A fixed-size cell in wire form, waiting in a queue. With 2-byte circuit ids only the first 512
 * bytes of the body are used. */
struct packed_cell_t {
    packed_cell_t *next; /* toward the tail of its queue; null at the tail */
    char body[CELL_MAX_NETWORK_SIZE];
    uint32_t inserted_time; /* low 32 bits of the cached monotonic milliseconds when queued */
};

/* A first-in first-out queue of packed cells, which it owns. All zero is a valid empty queue. */
struct cell_queue_t {
    packed_cell_t *head;
    packed_cell_t *tail; /* the last cell; null when empty */
    int n;
};

/* One Extended ORPort command; len bytes of body follow in the same allocation. */
struct ext_or_cmd_t {
    uint16_t cmd;
    uint16_t len;
    char body[]; /* NOLINT: flexible array member */
};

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

/* ---- Download bookkeeping ---- */

enum download_schedule_t { DL_SCHED_GENERIC = 0, DL_SCHED_CONSENSUS = 1, DL_SCHED_BRIDGE = 2 };
enum download_want_authority_t { DL_WANT_ANY_DIRSERVER = 0, DL_WANT_AUTHORITY = 1 };
enum download_schedule_increment_t {
    DL_SCHED_INCREMENT_FAILURE = 0,
    DL_SCHED_INCREMENT_ATTEMPT = 1
};
/* Failure and attempt counts of 255 both mark a download as impossible. */
#define IMPOSSIBLE_TO_DOWNLOAD 255

/* When a document may be fetched again, and how often fetching it failed. */
struct download_status_t {
    time_t next_attempt_at;
    uint8_t n_download_failures;
    uint8_t n_download_attempts;
    download_schedule_t schedule;
    download_want_authority_t want_authority;
    download_schedule_increment_t increment_on;
};

/* ---- Signed documents ---- */

/* Where the text of a stored document is. */
enum saved_location_t {
    SAVED_NOWHERE = 0,    /* memory only */
    SAVED_IN_CACHE = 1,   /* inside the mapped store file */
    SAVED_IN_JOURNAL = 2, /* appended to the store's ".new" journal; the text is also in memory */
};

struct mox_cert_t;

/* The stored form of any signed directory document: the head of routerinfo_t, extrainfo_t and
 * authority_cert_t, and alone an old descriptor whose parsed form was dropped. */
struct signed_descriptor_t {
    char *signed_descriptor_body; /* owned; annotations first; null when in the mapped file */
    size_t annotations_len;
    size_t signed_descriptor_len;
    char signed_descriptor_digest[DIGEST_LEN]; /* SHA-1 of the signed text */
    char identity_digest[DIGEST_LEN];          /* SHA-1 of the relay's identity key */
    time_t published_on;
    char extra_info_digest[DIGEST_LEN];       /* all zero when none is named */
    char extra_info_digest256[DIGEST256_LEN]; /* all zero when none is given */
    mox_cert_t *signing_key_cert;             /* owned; may be null */
    download_status_t ei_dl_status;
    saved_location_t saved_location;
    uint32_t saved_offset; /* where its annotations start in the store file or journal */
    int routerlist_index;  /* -1 while in neither list of the router list */
    time_t last_listed_as_valid_until;
    unsigned int do_not_cache : 1;
    unsigned int is_extrainfo : 1;
    unsigned int extrainfo_is_bogus : 1;
    unsigned int send_unencrypted : 1;
};

struct crypto_pk_t;
struct short_policy_t;

/* A relay's descriptor, as parsed or as built for this relay. */
struct routerinfo_t {
    signed_descriptor_t cache_info;
    char *nickname; /* owned */
    uint32_t addr;  /* IPv4, host order */
    uint16_t or_port;
    uint16_t dir_port;
    mox_addr_t ipv6_addr;
    uint16_t ipv6_orport;
    crypto_pk_t *onion_pkey;                        /* owned; 1024-bit RSA */
    crypto_pk_t *identity_pkey;                     /* owned; 1024-bit RSA */
    curve25519_public_key_t *onion_curve25519_pkey; /* owned; may be null */
    time_t cert_expiration_time; /* earliest expiry of its ed25519 certificates; TIME_MAX: none */
    char *platform;              /* owned */
    uint32_t bandwidthrate;      /* bytes per second the relay will sustain */
    uint32_t bandwidthburst;     /* bytes the relay will allow in a burst */
    uint32_t bandwidthcapacity;  /* the relay's observed capacity in bytes per second */
    smartlist_t *exit_policy;    /* owned list of shared addr_policy_t */
    short_policy_t *ipv6_exit_policy; /* owned; may be null */
    int32_t uptime;
    smartlist_t *declared_family; /* owned strings; may be null */
    char *contact_info;           /* owned; may be null */
    unsigned int is_hibernating : 1;
    unsigned int caches_extra_info : 1;
    unsigned int allow_single_hop_exits : 1;
    unsigned int wants_to_be_hs_dir : 1;
    unsigned int policy_is_reject_star : 1;
    unsigned int needs_retest_if_added : 1;
    unsigned int supports_tunnelled_dir_requests : 1;
    unsigned int omit_from_vote : 1;
    uint8_t purpose; /* ROUTER_PURPOSE_* */
};

/* A relay's extra-info document. */
struct extrainfo_t {
    signed_descriptor_t cache_info;
    char digest256[DIGEST256_LEN]; /* SHA-256 of the whole document */
    char nickname[MAX_NICKNAME_LEN + 1];
    unsigned int bad_sig : 1;
    char *pending_sig; /* owned: the signature kept until the relay's key is known */
    size_t pending_sig_len;
};

/* An authority's key certificate: its signing key certified by its identity key. */
struct authority_cert_t {
    signed_descriptor_t cache_info;
    crypto_pk_t *identity_key; /* owned */
    crypto_pk_t *signing_key;  /* owned */
    char signing_key_digest[DIGEST_LEN];
    time_t expires;
    uint32_t addr; /* IPv4 of the directory port, host order; 0 when not given */
    uint16_t dir_port;
};

/* A microdescriptor: what a client needs of a relay's descriptor. */
struct microdesc_t {
    HT_ENTRY(microdesc_t) node;      /* link of the cache's map */
    time_t last_listed;              /* from "@last-listed"; 0 when absent */
    unsigned int saved_location : 3; /* saved_location_t */
    unsigned int no_save : 1;
    unsigned int held_in_map : 1;
    unsigned int held_by_nodes;
    off_t off;  /* offset of the body from the start of the text it came from */
    char *body; /* owned unless saved_location is SAVED_IN_CACHE; not NUL-terminated then */
    size_t bodylen;
    char digest[DIGEST256_LEN];                     /* SHA-256 of the body */
    crypto_pk_t *onion_pkey;                        /* owned; 1024-bit RSA */
    curve25519_public_key_t *onion_curve25519_pkey; /* owned; may be null */
    ed25519_public_key_t *ed25519_identity_pkey;    /* owned; may be null */
    mox_addr_t ipv6_addr;
    uint16_t ipv6_orport;
    smartlist_t *family;              /* owned strings; may be null */
    short_policy_t *exit_policy;      /* owned; may be null */
    short_policy_t *ipv6_exit_policy; /* owned; may be null */
};

/* ---- Votes and consensuses ---- */

enum networkstatus_type_t { NS_TYPE_VOTE = 0, NS_TYPE_CONSENSUS = 1, NS_TYPE_OPINION = 2 };
enum consensus_flavor_t { FLAV_NS = 0, FLAV_MICRODESC = 1 };
#define N_CONSENSUS_FLAVORS 2

/* One authority's signature on a vote, consensus or detached-signature document. */
struct document_signature_t {
    char identity_digest[DIGEST_LEN];
    char signing_key_digest[DIGEST_LEN];
    digest_algorithm_t alg;
    char *signature; /* owned */
    size_t signature_len;
    unsigned int bad_signature : 1;
    unsigned int good_signature : 1;
};

/* One authority named by a vote or consensus. */
struct networkstatus_voter_info_t {
    char identity_digest[DIGEST_LEN];
    char *nickname; /* owned */
    char legacy_id_digest[DIGEST_LEN];
    char *address; /* owned: the host text of its dir-source line */
    uint32_t addr; /* IPv4, host order */
    uint16_t dir_port;
    uint16_t or_port;
    char *contact;                /* owned; may be null */
    char vote_digest[DIGEST_LEN]; /* digest of its vote */
    smartlist_t *sigs;            /* owned document_signature_t */
};

/* One entry of a consensus. */
struct routerstatus_t {
    time_t published_on;
    char nickname[MAX_NICKNAME_LEN + 1];
    char identity_digest[DIGEST_LEN];
    /* Full flavor: SHA-1 of the descriptor in the first 20 bytes; microdescriptor flavor: SHA-256
     * of the microdescriptor. */
    char descriptor_digest[DIGEST256_LEN];
    uint32_t addr; /* IPv4, host order */
    uint16_t or_port;
    uint16_t dir_port;
    mox_addr_t ipv6_addr;
    uint16_t ipv6_orport;
    unsigned int is_authority : 1;
    unsigned int is_exit : 1;
    unsigned int is_stable : 1;
    unsigned int is_fast : 1;
    unsigned int is_flagged_running : 1;
    unsigned int is_named : 1;
    unsigned int is_unnamed : 1;
    unsigned int is_valid : 1;
    unsigned int is_possible_guard : 1;
    unsigned int is_bad_exit : 1;
    unsigned int is_hs_dir : 1;
    unsigned int is_v2_dir : 1;
    unsigned int version_known : 1;
    unsigned int version_supports_extend2_cells : 1;
    unsigned int has_bandwidth : 1;
    unsigned int has_exitsummary : 1;
    unsigned int bw_is_unmeasured : 1;
    uint32_t bandwidth_kb;
    unsigned int has_guardfraction : 1;
    uint32_t guardfraction_percentage;
    char *exitsummary; /* owned; may be null */
    time_t last_dir_503_at;
    download_status_t dl_status;
};

/* A directory server known in advance: an authority or a fallback directory. */
struct dir_server_t {
    char *description; /* owned */
    char *nickname;    /* owned; may be null */
    char *address;     /* owned: the host name as configured, or the dotted IPv4 address */
    mox_addr_t ipv6_addr;
    uint32_t addr; /* IPv4, host order */
    uint16_t dir_port;
    uint16_t or_port;
    uint16_t ipv6_orport;
    double weight;
    char digest[DIGEST_LEN];
    char v3_identity_digest[DIGEST_LEN]; /* only for servers of the v3 kind */
    unsigned int is_running : 1;
    unsigned int is_authority : 1;
    unsigned int has_accepted_serverdesc : 1;
    dirinfo_type_t type;
    time_t addr_current_at; /* publication time of the certificate that last set its address */
    /* A consensus-like entry for it, so that a chosen server can go where entries are expected;
     * its last_dir_503_at is the time of the server's last "busy" answer. */
    routerstatus_t fake_status;
};

/* One "m" line of a vote entry. */
struct vote_microdesc_hash_t {
    vote_microdesc_hash_t *next;
    char *microdesc_hash_line; /* owned */
};

/* One entry of a vote. */
struct vote_routerstatus_t {
    routerstatus_t status;
    uint64_t flags; /* bit i: the i-th known flag */
    char *version;  /* owned: the "v" line; may be null */
    unsigned int has_measured_bw : 1;
    unsigned int has_ed25519_listing : 1;
    unsigned int ed25519_reflects_consensus : 1;
    uint32_t measured_bw_kb;
    vote_microdesc_hash_t *microdesc;       /* owned; the last "m" line first */
    uint8_t ed25519_id[ED25519_PUBKEY_LEN]; /* zero when none is listed */
};

struct digestmap_t;

/* A vote, opinion or consensus. */
struct networkstatus_t {
    networkstatus_type_t type;
    consensus_flavor_t flavor;
    unsigned int has_measured_bws : 1;
    time_t published; /* votes and opinions */
    time_t valid_after;
    time_t fresh_until;
    time_t valid_until;
    int consensus_method;           /* consensus only */
    smartlist_t *supported_methods; /* owned strings; votes and opinions */
    smartlist_t *package_lines;     /* owned strings */
    int vote_seconds;
    int dist_seconds;
    char *client_versions;      /* owned; may be null */
    char *server_versions;      /* owned; may be null */
    smartlist_t *known_flags;   /* owned strings */
    smartlist_t *net_params;    /* owned "key=value" strings; may be null */
    smartlist_t *weight_params; /* owned "key=value" strings; may be null */
    smartlist_t *voters;        /* owned networkstatus_voter_info_t */
    authority_cert_t *cert;     /* owned; votes and opinions */
    common_digests_t digests;   /* of the signed span */
    /* Owned, sorted by identity: routerstatus_t in a consensus, vote_routerstatus_t otherwise. */
    smartlist_t *routerstatus_list;
    digestmap_t *desc_digest_map; /* built on demand by the consensus cache */
};

/* The signatures on a consensus that an authority sends apart from it. */
struct strmap_t;
struct ns_detached_signatures_t {
    time_t valid_after;
    time_t fresh_until;
    time_t valid_until;
    strmap_t *digests;    /* flavor name -> owned common_digests_t */
    strmap_t *signatures; /* flavor name -> owned list of owned document_signature_t */
};

/* ---- Address policies ---- */

enum addr_policy_action_t { ADDR_POLICY_ACCEPT = 1, ADDR_POLICY_REJECT = 2 };

/* One accept or reject rule of an address policy. */
struct addr_policy_t {
    int refcnt;
    unsigned int policy_type : 2; /* addr_policy_action_t */
    unsigned int is_private : 1;  /* stands for every private address */
    unsigned int is_canonical : 1;
    uint8_t maskbits;
    mox_addr_t addr; /* AF_UNSPEC for a rule that covers both families */
    uint16_t prt_min;
    uint16_t prt_max;
};

/* ---- Bridges ---- */

/* One parsed Bridge line. */
struct bridge_line_t {
    mox_addr_t addr;
    uint16_t port;
    char *transport_name;    /* owned; null when the line names no transport */
    char digest[DIGEST_LEN]; /* all zero when the line gives no identity */
    smartlist_t *socks_args; /* owned strings; null when there are none */
};

/* ---- Onion services ---- */

/* What a client or a service knows about one onion service while it works with it. */
struct rend_data_t {
    /* First member: the look-ups compare it as the start of the record. */
    char onion_address[REND_SERVICE_ID_LEN_BASE32 + 1];
    /* Owned strings: hex fingerprints of the directories asked for the descriptor. */
    smartlist_t *hsdirs_fp;
    /* SHA-1 of the service's permanent key. */
    char rend_pk_digest[DIGEST_LEN];
    /* The rendezvous cookie of a rendezvous circuit. */
    char rend_cookie[DIGEST_LEN];
    /* Streams on a service-side rendezvous circuit. */
    int nr_streams;
};

/* ---- Circuits ---- */

#define ORIGIN_CIRCUIT_MAGIC 0x35315243u
#define OR_CIRCUIT_MAGIC 0x98ABC04Fu
#define CRYPT_PATH_MAGIC 0x70127012u
/* Left in a circuit freed while a worker job still refers to it. */
#define DEAD_CIRCUIT_MAGIC 0xDEADC14Cu

/* Circuit states. */
#define CIRCUIT_STATE_BUILDING 0
#define CIRCUIT_STATE_ONIONSKIN_PENDING 1
#define CIRCUIT_STATE_CHAN_WAIT 2
#define CIRCUIT_STATE_OPEN 3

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

/* Hop states. */
#define CPATH_STATE_CLOSED 0
#define CPATH_STATE_AWAITING_KEYS 1
#define CPATH_STATE_OPEN 2

/* Path-bias states of an origin circuit. */
enum path_state_t {
    PATH_STATE_NEW_CIRC = 0,
    PATH_STATE_BUILD_ATTEMPTED = 1,
    PATH_STATE_BUILD_SUCCEEDED = 2,
    PATH_STATE_USE_ATTEMPTED = 3,
    PATH_STATE_USE_SUCCEEDED = 4,
    PATH_STATE_USE_FAILED = 5,
    PATH_STATE_ALREADY_COUNTED = 6,
};

struct channel_t;
struct circuitmux_t;
struct workqueue_entry_t;
struct onion_queue_t;
struct create_cell_t;
struct crypto_cipher_t;
struct crypto_dh_t;
struct crypto_pk_t;
struct fast_handshake_state_t;
struct nmox_handshake_state_t;
struct edge_connection_t;
struct or_circuit_t;

/* How to reach and extend to one relay. */
struct extend_info_t {
    /* The nickname, or "$" and 40 hexadecimal digits, or empty. */
    char nickname[HEX_DIGEST_LEN + 2];
    char identity_digest[DIGEST_LEN]; /* all zero when not given */
    uint16_t port;
    mox_addr_t addr;
    crypto_pk_t *onion_key; /* one reference held; may be null */
    curve25519_public_key_t curve25519_onion_key; /* all zero when the relay has none */
};

/* A client's state for one hop's handshake: u holds the state of the type in tag. */
struct onion_handshake_state_t {
    uint16_t tag;
    union {
        fast_handshake_state_t *fast;
        crypto_dh_t *tap;
        nmox_handshake_state_t *nmox;
    } u;
};

/* One hop of an origin circuit, in a ring. */
struct crypt_path_t {
    uint32_t magic;
    crypto_cipher_t *f_crypto; /* owned; toward the hop */
    crypto_cipher_t *b_crypto; /* owned; back from the hop */
    crypto_digest_t *f_digest; /* owned */
    crypto_digest_t *b_digest; /* owned */
    onion_handshake_state_t handshake_state;
    crypto_dh_t *rend_dh_handshake_state; /* owned */
    char rend_circ_nonce[DIGEST_LEN];
    extend_info_t *extend_info; /* owned */
    uint8_t state;              /* CPATH_STATE_* */
    crypt_path_t *next;
    crypt_path_t *prev;
    int package_window;
    int deliver_window;
};

/* A hop shared by several service-side circuits; the last release frees it. */
struct crypt_path_reference_t {
    unsigned int refcount;
    crypt_path_t *cpath; /* owned */
};

/* The path plan of an origin circuit. */
struct cpath_build_state_t {
    int desired_path_len;
    extend_info_t *chosen_exit; /* owned */
    unsigned int need_uptime : 1;
    unsigned int need_capacity : 1;
    unsigned int is_internal : 1;
    unsigned int onehop_tunnel : 1;
    crypt_path_t *pending_final_cpath;                       /* owned */
    crypt_path_reference_t *service_pending_final_cpath_ref; /* one reference held */
    int failure_count;
    time_t expiry_time;
};

/* One cell taken from a circuit queue, for the testing-network cell statistics. */
struct testing_cell_stats_entry_t {
    uint8_t command;
    unsigned int waiting_time : 22; /* tens of milliseconds */
    unsigned int removed : 1;
    unsigned int exitward : 1;
};

/* The token under which a relay circuit is registered at a rendezvous or introduction point. */
struct or_circuit_rendinfo_t {
    char rend_token[DIGEST_LEN];
    unsigned int is_rend_circ; /* 1: a rendezvous cookie; 0: an introduction key digest */
};

/* The head every circuit record begins with. The global circuit list owns every circuit; a
 * circuit owns its queues, n_hop and pending create cell, never its channels or streams. */
struct circuit_t {
    uint32_t magic;
    channel_t *n_chan;           /* toward the next hop; borrowed */
    circid_t n_circ_id;          /* 0 while none is chosen */
    circuitmux_t *n_mux;         /* the multiplexer of n_chan this circuit is attached to */
    cell_queue_t n_chan_cells;   /* cells waiting to go out on n_chan */
    extend_info_t *n_hop;        /* owned: the next hop while waiting for a channel to it */
    unsigned int streams_blocked_on_n_chan : 1;
    unsigned int streams_blocked_on_p_chan : 1;
    /* A DESTROY for this circuit's id is queued on that channel. */
    unsigned int p_delete_pending : 1;
    unsigned int n_delete_pending : 1;
    unsigned int received_destroy : 1;
    uint8_t state;   /* CIRCUIT_STATE_* */
    uint8_t purpose; /* CIRCUIT_PURPOSE_* */
    int package_window;
    int deliver_window;
    /* Scratch of the out-of-memory handler: milliseconds the oldest queued data has waited. */
    uint32_t age_tmp;
    create_cell_t *n_chan_create_cell; /* owned: sent once n_chan opens */
    struct timeval timestamp_began;
    struct timeval timestamp_created;
    time_t timestamp_dirty; /* 0 while clean */
    /* Non-zero once marked for close: the source line that marked it. */
    uint16_t marked_for_close;
    const char *marked_for_close_file; /* static text */
    uint16_t marked_for_close_reason;      /* the reason put in DESTROY cells */
    uint16_t marked_for_close_orig_reason; /* the reason given, for controllers */
    uint64_t dirreq_id;
    int global_circuitlist_idx; /* -1 once off the global list */
    /* The multiplexer's list of active circuits on n_chan. */
    circuit_t *next_active_on_n_chan;
    circuit_t *prev_active_on_n_chan;
    smartlist_t *testing_cell_stats; /* owned testing_cell_stats_entry_t */
};

/* A circuit that started here. */
struct origin_circuit_t : circuit_t {
    edge_connection_t *p_streams; /* client streams attached; borrowed */
    /* Bytes that this circuit's client streams read and wrote; saturate at 2^32 - 1. */
    uint32_t n_read_circ_bw;
    uint32_t n_written_circ_bw;
    cpath_build_state_t *build_state; /* owned */
    crypt_path_t *cpath;              /* owned ring; null before a path is chosen */
    rend_data_t *rend_data;           /* owned */
    unsigned int remaining_relay_early_cells : 4;
    unsigned int is_ancient : 1;
    unsigned int has_opened : 1;
    unsigned int path_state : 3; /* path_state_t */
    unsigned int unusable_for_new_conns : 1;
    uint8_t pathbias_shouldcount;
    streamid_t pathbias_probe_id;
    uint32_t pathbias_probe_nonce;
    unsigned int hs_circ_has_timed_out : 1;
    unsigned int relaxed_timeout : 1;
    unsigned int hs_service_side_rend_circ_has_been_relaunched : 1;
    uint8_t relay_early_commands[8];
    int relay_early_cells_sent;
    streamid_t next_stream_id;
    crypto_pk_t *intro_key; /* one reference held */
    uint32_t global_identifier;
    /* Stream-isolation values of the first stream attached. */
    unsigned int isolation_values_set : 1;
    unsigned int isolation_any_streams_attached : 1;
    uint8_t isolation_flags_mixed;
    uint8_t client_proto_type;
    uint8_t client_proto_socksver;
    uint16_t dest_port;
    mox_addr_t client_addr;
    char *dest_address; /* owned */
    int session_group;
    unsigned int nym_epoch;
    size_t socks_username_len;
    uint8_t socks_password_len;
    char *socks_username; /* owned; wiped before it is freed */
    char *socks_password; /* owned; wiped before it is freed */
    uint64_t associated_isolated_stream_global_id;
    smartlist_t *prepend_policy; /* owned addr_policy_t */
};

/* A circuit that passes through or ends here. */
struct or_circuit_t : circuit_t {
    /* The multiplexer's list of active circuits on p_chan. */
    circuit_t *next_active_on_p_chan;
    circuit_t *prev_active_on_p_chan;
    onion_queue_t *onionqueue_entry; /* while its CREATE waits for a worker */
    /* The worker job answering this circuit's create request, or null. */
    workqueue_entry_t *workqueue_entry;
    circid_t p_circ_id;
    cell_queue_t p_chan_cells; /* cells waiting to go out on p_chan */
    /* Borrowed; null once the previous hop's channel is gone. */
    channel_t *p_chan;
    circuitmux_t *p_mux;
    edge_connection_t *n_streams;         /* exit streams; borrowed */
    edge_connection_t *resolving_streams; /* exit streams waiting for a name; borrowed */
    crypto_cipher_t *p_crypto;            /* owned */
    crypto_cipher_t *n_crypto;            /* owned */
    crypto_digest_t *p_digest;            /* owned */
    crypto_digest_t *n_digest;            /* owned */
    or_circuit_t *rend_splice;            /* the circuit joined to this one; borrowed */
    or_circuit_rendinfo_t *rendinfo;      /* owned */
    char rend_circ_nonce[DIGEST_LEN];
    unsigned int remaining_relay_early_cells : 4;
    unsigned int already_received_introduce1 : 1;
    unsigned int is_first_hop : 1;
    unsigned int circuit_carries_hs_traffic_stats : 1;
    uint32_t processed_cells;
    uint64_t total_cell_waiting_time; /* milliseconds */
};

/* ---- Connections ---- */

#include "common/compat_socket.h"

struct buf_t;
struct event;
struct mox_tls_t;
struct channel_tls_t;
struct or_handshake_state_t;
struct crypt_path_t;
struct cached_dir_t;
struct mox_zlib_state_t;
struct evdns_server_request;
struct evdns_server_port;
struct socks_request_t;

/* The first field of every connection record; the checked downcasts test it. */
#define OR_CONNECTION_MAGIC 0x7D31FF03u
#define EDGE_CONNECTION_MAGIC 0xF0374013u
#define ENTRY_CONNECTION_MAGIC 0xBB4A5703u
#define DIR_CONNECTION_MAGIC 0x9988FFEEu
#define CONTROL_CONNECTION_MAGIC 0x8ABC765Du
#define LISTENER_CONNECTION_MAGIC 0x1A1AC741u
/* A bare head: type 10, or a type number outside the table. */
#define BASE_CONNECTION_MAGIC 0x7C3C304Eu

/* States of an Extended-OR connection (OR states: connection_or.h). */
#define EXT_OR_CONN_STATE_MIN_ 1
#define EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE 1
#define EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_NONCE 2
#define EXT_OR_CONN_STATE_AUTH_WAIT_CLIENT_HASH 3
#define EXT_OR_CONN_STATE_OPEN 4
#define EXT_OR_CONN_STATE_FLUSHING 5
#define EXT_OR_CONN_STATE_MAX_ 5

/* States of an exit stream. */
#define EXIT_CONN_STATE_MIN_ 1
#define EXIT_CONN_STATE_RESOLVING 1
#define EXIT_CONN_STATE_CONNECTING 2
#define EXIT_CONN_STATE_OPEN 3
#define EXIT_CONN_STATE_RESOLVEFAILED 4
#define EXIT_CONN_STATE_MAX_ 4

/* States of a client stream; they follow the exit states so that a stream's state alone tells
 * its side. */
#define AP_CONN_STATE_MIN_ 5
#define AP_CONN_STATE_SOCKS_WAIT 5
#define AP_CONN_STATE_RENDDESC_WAIT 6
#define AP_CONN_STATE_CONTROLLER_WAIT 7
#define AP_CONN_STATE_CIRCUIT_WAIT 8
#define AP_CONN_STATE_CONNECT_WAIT 9
#define AP_CONN_STATE_RESOLVE_WAIT 10
#define AP_CONN_STATE_OPEN 11
#define AP_CONN_STATE_NATD_WAIT 12
#define AP_CONN_STATE_MAX_ 12

/* States of a directory connection (purposes: directory.h). */
#define DIR_CONN_STATE_MIN_ 1
#define DIR_CONN_STATE_CONNECTING 1
#define DIR_CONN_STATE_CLIENT_SENDING 2
#define DIR_CONN_STATE_CLIENT_READING 3
#define DIR_CONN_STATE_CLIENT_FINISHED 4
#define DIR_CONN_STATE_SERVER_COMMAND_WAIT 5
#define DIR_CONN_STATE_SERVER_WRITING 6
#define DIR_CONN_STATE_MAX_ 6

/* The range of control-connection states (the states themselves: control.h). */
#define CONTROL_CONN_STATE_MIN_ 1
#define CONTROL_CONN_STATE_MAX_ 2

/* The one state of every listener. */
#define LISTENER_STATE_READY 0

/* Purposes of an exit stream. */
#define EXIT_PURPOSE_MIN_ 1
#define EXIT_PURPOSE_CONNECT 1
#define EXIT_PURPOSE_RESOLVE 2
#define EXIT_PURPOSE_MAX_ 2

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

/* The client-stream settings of a listening port, copied into every stream it accepts. The
 * port configuration holds one per configured port. */
struct entry_port_cfg_t {
    uint8_t isolation_flags;
    int session_group; /* -1 when none */
    unsigned int socks_prefer_no_auth : 1;
    unsigned int socks_iso_keep_alive : 1;
    unsigned int ipv4_traffic : 1;
    unsigned int ipv6_traffic : 1;
    unsigned int prefer_ipv6 : 1;
    unsigned int cache_ipv4_answers : 1;
    unsigned int cache_ipv6_answers : 1;
    unsigned int use_cached_ipv4_answers : 1;
    unsigned int use_cached_ipv6_answers : 1;
    unsigned int prefer_ipv6_virtaddr : 1;
};

/* The relay-port settings of a configured port. */
struct server_port_cfg_t {
    unsigned int no_advertise : 1;
    unsigned int no_listen : 1;
    unsigned int all_addrs : 1; /* always 0 here */
    unsigned int bind_ipv4_only : 1;
    unsigned int bind_ipv6_only : 1;
};

/* One configured listening port. Allocated zeroed with room for the local-socket path after
 * it; the port list owns its records. */
struct port_cfg_t {
    mox_addr_t addr; /* unspecified for a local-socket port */
    int port;        /* 0..65535, or CFG_AUTO_PORT: the system chooses */
    int type;        /* the listener's connection type */
    unsigned int is_unix_addr : 1;
    unsigned int is_group_writable : 1;
    unsigned int is_world_writable : 1;
    unsigned int relax_dirmode_check : 1;
    entry_port_cfg_t entry_cfg;
    server_port_cfg_t server_cfg;
    char unix_addr[]; /* NOLINT: flexible array member; the NUL-terminated path */
};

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

/* A TLS link to a relay or a client (types OR and EXT_OR). */
struct or_connection_t : connection_t {
    char identity_digest[DIGEST_LEN];      /* all zero until known */
    char *ext_or_conn_id;                  /* owned */
    char *ext_or_auth_correct_client_hash; /* owned */
    char *ext_or_transport;                /* owned */
    char *nickname;                        /* owned */
    mox_tls_t *tls;                        /* owned */
    int tls_error;                         /* the last TLS error of -3 or below, else 0 */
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

/* A stream: an exit stream (type EXIT) and the head of every client stream. */
struct edge_connection_t : connection_t {
    edge_connection_t *next_stream; /* borrowed: the next stream on the same circuit */
    int package_window;
    int deliver_window;
    circuit_t *on_circuit;     /* borrowed */
    crypt_path_t *cpath_layer; /* borrowed: the hop of an origin circuit */
    rend_data_t *rend_data;    /* owned */
    uint32_t address_ttl;
    uint32_t begincell_flags;
    uint16_t stream_id;
    uint16_t end_reason;
    /* Bytes of the stream; saturate at 2^32 - 1. */
    uint32_t n_read;
    uint32_t n_written;
    unsigned int is_dns_request : 1;
    unsigned int is_reverse_dns_lookup : 1;
    unsigned int edge_has_sent_end : 1;
    unsigned int edge_blocked_on_circ : 1;
    uint64_t dirreq_id;
};

/* The client side of a stream (type AP). */
struct entry_connection_t : edge_connection_t {
    char *chosen_exit_name;         /* owned */
    socks_request_t *socks_request; /* owned */
    entry_port_cfg_t entry_cfg;     /* copied from the accepting listener */
    uint32_t nym_epoch;
    char *original_dest_address; /* owned */
    uint8_t num_socks_retries;
    buf_t *pending_optimistic_data;           /* owned */
    buf_t *sending_optimistic_data;           /* owned */
    evdns_server_request *dns_server_request; /* the pending DNS-port request; borrowed */
    uint16_t marked_pending_circ_line;
    const char *marked_pending_circ_file; /* static text */
    unsigned int num_circuits_launched : 4;
    unsigned int want_onehop : 1;
    unsigned int use_begindir : 1;
    unsigned int chosen_exit_optional : 1;
    unsigned int chosen_exit_retries : 3;
    unsigned int is_transparent_ap : 1;
    unsigned int may_use_optimistic_data : 1;
    unsigned int is_socks_socket : 1;
};

/* An HTTP directory connection, client or server side (type DIR). */
struct dir_connection_t : connection_t {
    char *requested_resource; /* owned */
    unsigned int dirconn_direct : 1;
    unsigned int dir_spool_src : 3;
    uint8_t router_purpose;
    smartlist_t *fingerprint_stack; /* owned list of owned strings */
    cached_dir_t *cached_dir;       /* one reference held */
    size_t cached_dir_offset;
    mox_zlib_state_t *zlib_state; /* owned */
    rend_data_t *rend_data;       /* owned */
    char identity_digest[DIGEST_LEN];
    uint64_t dirreq_id;
};

/* A controller's connection (type CONTROL). */
struct control_session_t;
struct control_connection_t : connection_t {
    /* The command protocol of this connection, apart from its transport; owned, made on the
     * first input. */
    control_session_t *session;
    uint64_t event_mask;
    unsigned int have_sent_protocolinfo : 1;
    unsigned int is_owning_control_connection : 1;
    /* Owned list of owned service identifiers of the ephemeral services this connection made. */
    smartlist_t *ephemeral_onion_services;
    char *safecookie_client_hash; /* owned */
    uint32_t incoming_cmd_len;
    uint32_t incoming_cmd_cur_len;
    char *incoming_cmd; /* owned */
};

/* A listening socket of any listener type. */
struct listener_connection_t : connection_t {
    evdns_server_port *dns_server_port; /* a DNS listener's server port */
    entry_port_cfg_t entry_cfg;
};
/* ---- SOCKS requests ---- */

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

/* ---- The options record ---- */

#define OR_OPTIONS_MAGIC 9090909u

/* What the process was asked to do. */
enum mox_cmd_t {
    CMD_RUN_MOX = 0,
    CMD_LIST_FINGERPRINT = 1,
    CMD_HASH_PASSWORD = 2,
    CMD_VERIFY_CONFIG = 3,
    CMD_RUN_UNITTESTS = 4,
    CMD_DUMP_CONFIG = 5,
    CMD_KEYGEN = 6,
};

/* Bits of AllowInvalid_. */
#define ALLOW_INVALID_ENTRY 1
#define ALLOW_INVALID_EXIT 2
#define ALLOW_INVALID_MIDDLE 4
#define ALLOW_INVALID_RENDEZVOUS 8
#define ALLOW_INVALID_INTRODUCTION 16

enum { TPT_DEFAULT = 0, TPT_PF_DIVERT = 1, TPT_IPFW = 2, TPT_TPROXY = 3 };
enum { ACCT_MAX = 0, ACCT_SUM = 1, ACCT_IN = 2, ACCT_OUT = 3 };
enum { SAFELOG_SCRUB_ALL = 0, SAFELOG_SCRUB_RELAY = 1, SAFELOG_SCRUB_NONE = 2 };
enum { FORCE_PASSPHRASE_AUTO = 0, FORCE_PASSPHRASE_ON = 1, FORCE_PASSPHRASE_OFF = 2 };

/* The whole configuration. The record owns every text, list and router set in it. The option
 * table in config.cpp sets the first group of members, one per live option in table order (the
 * onion-service rows share RendConfigLines); the members after it are derived or come from the
 * command line. */
struct or_options_t {
    uint32_t magic_; /* OR_OPTIONS_MAGIC */

    /* ---- Members set by option rows ---- */
    uint64_t AccountingMax; /* bytes */
    char *AccountingRule_option;
    char *AccountingStart;
    char *Address;
    int AllowDotExit;
    smartlist_t *AllowInvalidNodes; /* owned strings */
    int AllowNonRFC953Hostnames;
    int AllowSingleHopCircuits;
    int AllowSingleHopExits;
    config_line_t *AlternateBridgeAuthority;
    config_line_t *AlternateDirAuthority;
    int AssumeReachable;
    config_line_t *AuthDirBadExit;
    smartlist_t *AuthDirBadExitCCs; /* owned strings */
    config_line_t *AuthDirInvalid;
    smartlist_t *AuthDirInvalidCCs;   /* owned strings */
    uint64_t AuthDirFastGuarantee;    /* bytes */
    uint64_t AuthDirGuardBWGuarantee; /* bytes */
    int AuthDirPinKeys;
    config_line_t *AuthDirReject;
    smartlist_t *AuthDirRejectCCs; /* owned strings */
    int AuthDirListBadExits;
    int AuthDirMaxServersPerAddr;
    int AuthDirMaxServersPerAuthAddr;
    int AuthDirHasIPv6Connectivity;
    int AuthoritativeDir;
    int AutomapHostsOnResolve;
    smartlist_t *AutomapHostsSuffixes; /* owned strings */
    int AvoidDiskWrites;
    uint64_t BandwidthBurst; /* bytes */
    uint64_t BandwidthRate;  /* bytes */
    int BridgeAuthoritativeDir;
    config_line_t *Bridges;
    char *BridgePassword;
    int BridgeRecordUsageByCountry;
    int BridgeRelay;
    int CellStatistics;
    int LearnCircuitBuildTimeout;
    int CircuitBuildTimeout;  /* seconds */
    int CircuitIdleTimeout;   /* seconds */
    int CircuitStreamTimeout; /* seconds */
    double CircuitPriorityHalflife;
    int ClientDNSRejectInternalAddresses;
    int ClientOnly;
    int ClientPreferIPv6ORPort;  /* -1 for "auto" */
    int ClientPreferIPv6DirPort; /* -1 for "auto" */
    int ClientRejectInternalAddresses;
    config_line_t *ClientTransportPlugin;
    int ClientUseIPv6;
    int ClientUseIPv4;
    char *ConsensusParams;
    int ConnLimit;
    int ConnDirectionStatistics;
    int ConstrainedSockets;
    uint64_t ConstrainedSockSize; /* bytes */
    char *ContactInfo;
    config_line_t *ControlListenAddress;
    config_line_t *ControlPort_lines;
    int ControlPortFileGroupReadable;
    char *ControlPortWriteToFile;
    config_line_t *ControlSocket;
    int ControlSocketsGroupWritable;
    int SocksSocketsGroupWritable;
    int CookieAuthentication;
    int CookieAuthFileGroupReadable;
    char *CookieAuthFile;
    int CountPrivateBandwidth;
    char *DataDirectory;
    int DataDirectoryGroupReadable;
    int DisableNetwork;
    int DirAllowPrivateAddresses;
    int TestingAuthDirTimeToLearnReachability; /* seconds */
    config_line_t *DirListenAddress;
    config_line_t *DirPolicy;
    config_line_t *DirPort_lines;
    char *DirPortFrontPage;
    int DirReqStatistics_option;
    config_line_t *DirAuthorities;
    int DirCache;
    double DirAuthorityFallbackRate;
    int DisableAllSwap;
    int DisableDebuggerAttachment;
    int DisableIOCP;
    config_line_t *DNSPort_lines;
    config_line_t *DNSListenAddress;
    int DownloadExtraInfo;
    int TestingEnableConnBwEvent;
    int TestingEnableCellStatsEvent;
    int TestingEnableTbEmptyEvent;
    int EnforceDistinctSubnets;
    routerset_t *EntryNodes;
    int EntryStatistics;
    int TestingEstimatedDescriptorPropagationTime; /* seconds */
    routerset_t *ExcludeNodes;
    routerset_t *ExcludeExitNodes;
    int ExcludeSingleHopRelays;
    routerset_t *ExitNodes;
    config_line_t *ExitPolicy;
    int ExitPolicyRejectPrivate;
    int ExitPortStatistics;
    int ExtendAllowPrivateAddresses;
    int ExitRelay; /* -1 for "auto" */
    config_line_t *ExtORPort_lines;
    char *ExtORPortCookieAuthFile;
    int ExtORPortCookieAuthFileGroupReadable;
    int ExtraInfoStatistics;
    config_line_t *FallbackDir;
    int UseDefaultFallbackDirs;
    int FascistFirewall;
    smartlist_t *FirewallPorts; /* owned strings */
    int FastFirstHopPK;         /* -1 for "auto" */
    int FetchDirInfoEarly;
    int FetchDirInfoExtraEarly;
    int FetchServerDescriptors;
    int FetchHidServDescriptors;
    int FetchUselessDescriptors;
    int GeoIPExcludeUnknown; /* -1 for "auto" */
    char *GeoIPFile;
    char *GeoIPv6File;
    int GuardLifetime; /* seconds */
    int HardwareAccel;
    int HeartbeatPeriod; /* seconds */
    char *AccelName;
    char *AccelDir;
    config_line_t *HashedControlPassword;
    config_line_t *RendConfigLines; /* the onion-service group, in file order */
    int HiddenServiceStatistics;
    config_line_t *HidServAuth;
    int CloseHSClientCircuitsImmediatelyOnTimeout;
    int CloseHSServiceRendCircuitsImmediatelyOnTimeout;
    char *HTTPProxy;
    char *HTTPProxyAuthenticator;
    char *HTTPSProxy;
    char *HTTPSProxyAuthenticator;
    int IPv6Exit;
    config_line_t *ServerTransportPlugin;
    config_line_t *ServerTransportListenAddr;
    config_line_t *ServerTransportOptions;
    int SigningKeyLifetime; /* seconds */
    char *Socks4Proxy;
    char *Socks5Proxy;
    char *Socks5ProxyUsername;
    char *Socks5ProxyPassword;
    int KeepalivePeriod;      /* seconds */
    int KeepBindCapabilities; /* -1 for "auto" */
    config_line_t *Logs;
    int LogMessageDomains;
    int LogTimeGranularity; /* milliseconds */
    int TruncateLogFile;
    char *SyslogIdentityTag;
    smartlist_t *LongLivedPorts; /* owned strings */
    config_line_t *AddressMap;
    uint64_t MaxAdvertisedBandwidth; /* bytes */
    int MaxCircuitDirtiness;         /* seconds */
    int MaxClientCircuitsPending;
    uint64_t MaxMemInQueues_raw; /* bytes */
    int MaxOnionQueueDelay;      /* milliseconds */
    int MinMeasuredBWsForAuthToIgnoreAdvertised;
    char *MyFamily;
    int NewCircuitPeriod; /* seconds */
    config_line_t *NATDListenAddress;
    config_line_t *NATDPort_lines;
    char *Nickname;
    int PredictedPortsRelevanceTime; /* seconds */
    int WarnUnsafeSocks;
    config_line_t *NodeFamilies;
    int NumCPUs;
    int NumDirectoryGuards;
    int NumEntryGuards;
    int OfflineMasterKey;
    config_line_t *ORListenAddress;
    config_line_t *ORPort_lines;
    config_line_t *OutboundBindAddress;
    int PathBiasCircThreshold;
    double PathBiasNoticeRate;
    double PathBiasWarnRate;
    double PathBiasExtremeRate;
    int PathBiasScaleThreshold;
    int PathBiasDropGuards; /* -1 for "auto" */
    int PathBiasUseThreshold;
    double PathBiasNoticeUseRate;
    double PathBiasExtremeUseRate;
    int PathBiasScaleUseThreshold;
    double PathsNeededToBuildCircuits;
    uint64_t PerConnBWBurst; /* bytes */
    uint64_t PerConnBWRate;  /* bytes */
    char *PidFile;
    int TestingMoxNetwork;
    uint64_t TestingMinExitFlagThreshold; /* bytes */
    uint64_t TestingMinFastFlagThreshold; /* bytes */
    int TestingLinkCertLifetime;          /* seconds */
    int TestingAuthKeyLifetime;           /* seconds */
    int TestingLinkKeySlop;               /* seconds */
    int TestingAuthKeySlop;               /* seconds */
    int TestingSigningKeySlop;            /* seconds */
    int OptimisticData;                   /* -1 for "auto" */
    int PortForwarding;
    char *PortForwardingHelper;
    int ProtocolWarnings;
    smartlist_t *PublishServerDescriptor; /* owned strings */
    int PublishHidServDescriptors;
    config_line_t *ReachableAddresses;
    config_line_t *ReachableDirAddresses;
    config_line_t *ReachableORAddresses;
    config_line_t *RecommendedVersions;
    config_line_t *RecommendedClientVersions;
    config_line_t *RecommendedServerVersions;
    config_line_t *RecommendedPackages;
    int RefuseUnknownExits;            /* -1 for "auto" */
    smartlist_t *RejectPlaintextPorts; /* owned strings */
    uint64_t RelayBandwidthBurst;      /* bytes */
    uint64_t RelayBandwidthRate;       /* bytes */
    int RendPostPeriod;                /* seconds */
    int RephistTrackTime;              /* seconds */
    int RunAsDaemon;
    int Sandbox;
    char *SafeLogging;
    int SafeSocks;
    int ServerDNSAllowBrokenConfig;
    int ServerDNSAllowNonRFC953Hostnames;
    int ServerDNSDetectHijacking;
    int ServerDNSRandomizeCase;
    char *ServerDNSResolvConfFile;
    int ServerDNSSearchDomains;
    smartlist_t *ServerDNSTestAddresses; /* owned strings */
    uint64_t SchedulerLowWaterMark__;    /* bytes */
    uint64_t SchedulerHighWaterMark__;   /* bytes */
    int SchedulerMaxFlushCells__;
    int ShutdownWaitLength; /* seconds */
    config_line_t *SocksListenAddress;
    config_line_t *SocksPolicy;
    config_line_t *SocksPort_lines;
    int SocksTimeout;   /* seconds */
    int SSLKeyLifetime; /* seconds */
    int StrictNodes;
    int TestSocks;
    int TokenBucketRefillInterval; /* milliseconds */
    int WebgateMode;
    routerset_t *WebgateRendezvousPoints;
    char *TLSECGroup;
    smartlist_t *TrackHostExits; /* owned strings */
    int TrackHostExitsExpire;    /* seconds */
    config_line_t *TransListenAddress;
    config_line_t *TransPort_lines;
    char *TransProxyType;
    int UpdateBridgesFromAuthority;
    int UseBridges;
    int UseEntryGuards;
    int UseEntryGuardsAsDirGuards;
    int UseGuardFraction;    /* -1 for "auto" */
    int UseMicrodescriptors; /* -1 for "auto" */
    int UseNMoxHandshake;    /* -1 for "auto" */
    char *User;
    int UserspaceIOCPBuffers;
    int V3AuthoritativeDir;
    int TestingV3AuthInitialVotingInterval; /* seconds */
    int TestingV3AuthInitialVoteDelay;      /* seconds */
    int TestingV3AuthInitialDistDelay;      /* seconds */
    int TestingV3AuthVotingStartOffset;     /* seconds */
    int V3AuthVotingInterval;               /* seconds */
    int V3AuthVoteDelay;                    /* seconds */
    int V3AuthDistDelay;                    /* seconds */
    int V3AuthNIntervalsValid;
    int V3AuthUseLegacyKey;
    char *V3BandwidthsFile;
    char *GuardfractionFile;
    int VersioningAuthoritativeDir;
    char *VirtualAddrNetworkIPv4;
    char *VirtualAddrNetworkIPv6;
    smartlist_t *WarnPlaintextPorts; /* owned strings */
    int UseFilteringSSLBufferevents;
    int ReloadZovorOnSIGHUP;
    int AllDirActionsPrivate;
    int DisablePredictedCircuits;
    int LeaveStreamsUnattached;
    config_line_t *HashedControlSessionPassword;
    char *OwningControllerProcess;
    int MinUptimeHidServDirectoryV2;                                    /* seconds */
    smartlist_t *TestingServerDownloadSchedule;                         /* owned int * (seconds) */
    smartlist_t *TestingClientDownloadSchedule;                         /* owned int * (seconds) */
    smartlist_t *TestingServerConsensusDownloadSchedule;                /* owned int * (seconds) */
    smartlist_t *TestingClientConsensusDownloadSchedule;                /* owned int * (seconds) */
    smartlist_t *ClientBootstrapConsensusAuthorityDownloadSchedule;     /* owned int * (seconds) */
    smartlist_t *ClientBootstrapConsensusFallbackDownloadSchedule;      /* owned int * (seconds) */
    smartlist_t *ClientBootstrapConsensusAuthorityOnlyDownloadSchedule; /* owned int * (seconds) */
    int ClientBootstrapConsensusMaxInProgressTries;
    smartlist_t *TestingBridgeDownloadSchedule; /* owned int * (seconds) */
    int TestingClientMaxIntervalWithoutRequest; /* seconds */
    int TestingDirConnectionMaxStall;           /* seconds */
    int TestingConsensusMaxDownloadTries;
    int ClientBootstrapConsensusMaxDownloadTries;
    int ClientBootstrapConsensusAuthorityOnlyMaxDownloadTries;
    int TestingDescriptorMaxDownloadTries;
    int TestingMicrodescMaxDownloadTries;
    int TestingCertMaxDownloadTries;
    routerset_t *TestingDirAuthVoteExit;
    int TestingDirAuthVoteExitIsStrict;
    routerset_t *TestingDirAuthVoteGuard;
    int TestingDirAuthVoteGuardIsStrict;
    routerset_t *TestingDirAuthVoteHSDir;
    int TestingDirAuthVoteHSDirIsStrict;
    int UsingTestNetworkDefaults_;

    /* ---- Members that no row sets ---- */
    char *Group; /* its option is obsolete: always null */
    mox_cmd_t command;
    /* Owned copy of the argument of --hash-password or --dump-config, or null. */
    char *command_arg;
    /* Union of ExcludeExitNodes and ExcludeNodes, built by validation when either is set. */
    routerset_t *ExcludeExitNodesUnion_;
    /* ALLOW_INVALID_* bits from AllowInvalidNodes. */
    int AllowInvalid_;
    /* The parsed OutboundBindAddress lines; AF_UNSPEC when none. */
    mox_addr_t OutboundBindAddressIPv4_;
    mox_addr_t OutboundBindAddressIPv6_;
    /* TPT_*: always TPT_DEFAULT. */
    int TransProxyType_parsed;
    /* The memory limit for queues, and three quarters of it. */
    uint64_t MaxMemInQueues;
    uint64_t MaxMemInQueues_low_threshold;
    /* At least one port of that kind is configured. */
    unsigned int ORPort_set : 1;
    unsigned int SocksPort_set : 1;
    unsigned int TransPort_set : 1;
    unsigned int NATDPort_set : 1;
    unsigned int ControlPort_set : 1;
    unsigned int DirPort_set : 1;
    unsigned int DNSPort_set : 1;
    unsigned int ExtORPort_set : 1;
    /* Owned DIGEST256_LEN bytes: SHA-256 of the basic-authentication value of BridgePassword; or
     * null. */
    char *BridgePassword_AuthDigest_;
    /* Kinds of directory information this relay publishes to. */
    dirinfo_type_t PublishServerDescriptor_;
    /* The connection limit the system granted. */
    int ConnLimit_;
    /* Owned routerset_t *: one per NodeFamily line that parsed; or null. */
    smartlist_t *NodeFamilySets;
    /* The parsed proxy options; ports in host order. */
    mox_addr_t HTTPProxyAddr;
    uint16_t HTTPProxyPort;
    mox_addr_t HTTPSProxyAddr;
    uint16_t HTTPSProxyPort;
    mox_addr_t Socks4ProxyAddr;
    uint16_t Socks4ProxyPort;
    mox_addr_t Socks5ProxyAddr;
    uint16_t Socks5ProxyPort;
    /* ACCT_*, parsed from AccountingRule_option. */
    int AccountingRule;
    /* SAFELOG_SCRUB_*, parsed from SafeLogging. */
    int SafeLogging_;
    /* The effective directory-request statistics switch. */
    int DirReqStatistics;
    /* Key generation, from the command line: FORCE_PASSPHRASE_*, the passphrase descriptor and
     * whether to use it, whether to change the passphrase, and the master key's file (owned). */
    int keygen_force_passphrase;
    int use_keygen_passphrase_fd;
    int keygen_passphrase_fd;
    int change_key_passphrase;
    char *master_key_fname;
};

#endif
