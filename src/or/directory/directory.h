/* The directory protocol at the client and at the HTTP server side: requests, responses and the
 * roles that decide where directory information is fetched from. */
#ifndef MOX_OR_DIRECTORY_DIRECTORY_H
#define MOX_OR_DIRECTORY_DIRECTORY_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/directory/download_status_st.h"
#include "or/or.h"

struct connection_t;
struct dir_connection_t;
struct smartlist_t;

/* Directory-connection purposes 4 to 19 belong to the directory protocol. */
#define DIR_PURPOSE_MIN_ 4
#define DIR_PURPOSE_FETCH_SERVERDESC 6
#define DIR_PURPOSE_FETCH_EXTRAINFO 7
#define DIR_PURPOSE_FETCH_STATUS_VOTE 12
#define DIR_PURPOSE_FETCH_DETACHED_SIGNATURES 13
#define DIR_PURPOSE_FETCH_CONSENSUS 14
#define DIR_PURPOSE_FETCH_CERTIFICATE 15
/* A connection accepted on the DirPort. */
#define DIR_PURPOSE_SERVER 16
#define DIR_PURPOSE_FETCH_MICRODESC 19
#define DIR_PURPOSE_MAX_ 19

/* How a request reaches its server. */
enum dir_indirection_t {
    DIRIND_ONEHOP = 0,       /* a one-hop tunnel to the ORPort */
    DIRIND_ANONYMOUS = 1,    /* a three-hop circuit ending in BEGIN_DIR */
    DIRIND_DIRECT_CONN = 2,  /* a plain connection to the DirPort */
    DIRIND_ANON_DIRPORT = 3, /* a three-hop circuit to the DirPort */
};

/* Body compression declared by an HTTP response. */
#define HTTP_COMPRESS_NONE 0
#define HTTP_COMPRESS_GZIP 1
#define HTTP_COMPRESS_ZLIB 2
#define HTTP_COMPRESS_UNKNOWN 3

/* Parses an HTTP status line and headers. 0, or -1 when unparseable. date, compression and
 * reason may be null; *reason is an owned phrase (caller frees) or null. */
MOX_MUST_CHECK int parse_http_response(const char *headers, int *code, time_t *date,
                                       int *compression, char **reason);

/* Reactions to connection events; each 0 or -1. */
MOX_MUST_CHECK int connection_dir_process_inbuf(dir_connection_t *conn);
MOX_MUST_CHECK int connection_dir_reached_eof(dir_connection_t *conn);
MOX_MUST_CHECK int connection_dir_finished_flushing(dir_connection_t *conn);
MOX_MUST_CHECK int connection_dir_finished_connecting(dir_connection_t *conn);
/* Last step before a directory connection is removed. */
void connection_dir_about_to_close(dir_connection_t *conn);
/* Reports bootstrap progress when a client stream that carries a directory fetch (linked, the
 * stream's linked connection; may be null or another type, which is ignored) got CONNECTED. */
void connection_dir_note_stream_connected(connection_t *linked);

/* Whether this process downloads directly from the authorities. */
int directory_fetches_from_authorities(const or_options_t *options);
/* The same answer: fetches directory information early. */
int directory_fetches_dir_info_early(const or_options_t *options);
/* UseBridges is set. */
int directory_fetches_dir_info_later(const or_options_t *options);
/* A bridge relay, a directory server, or a relay that refuses unknown exits. */
int directory_caches_dir_info(const or_options_t *options);
/* A directory server or a bridge relay: keeps certificates of authorities it does not know. */
int directory_caches_unknown_auth_certs(const or_options_t *options);
/* Not a cache, FetchUselessDescriptors off, and circuit building dormant. */
int directory_too_idle_to_fetch_descriptors(const or_options_t *options, time_t now);

/* Requests must be tunnelled (BEGIN_DIR): true unless this is a public relay. */
int directory_must_use_begindir(const or_options_t *options);
/* Whether the directory of that identity can serve extra-info documents: its descriptor says it
 * caches them; without a node, is_authority. */
int router_supports_extrainfo(const char *identity_digest, int is_authority);
/* The purpose's name for logs ("(unknown)" for a value without one). Borrowed; static. */
const char *dir_conn_purpose_to_string(int purpose);

/* ---- Directory requests ---- */

/* Chooses a server for a fetch of resource (may be null) with purpose dir_purpose (a
 * DIR_PURPOSE_FETCH_* value) and starts the request; pds_flags are the directory-choice flags
 * (PDS_*), want_authority asks for an authority. */
void directory_get_from_dirserver(uint8_t dir_purpose, uint8_t router_purpose,
                                  const char *resource, int pds_flags,
                                  download_want_authority_t want_authority);
/* Starts a request to the server of status (a consensus entry, or a directory server's
 * fake_status). resource and payload may be null; if_modified_since 0 for none. */
void directory_initiate_command_routerstatus(const routerstatus_t *status, uint8_t dir_purpose,
                                             uint8_t router_purpose,
                                             dir_indirection_t indirection, const char *resource,
                                             const char *payload, size_t payload_len,
                                             time_t if_modified_since);
/* Starts a request to the server at or_addr:or_port (tunnelled, with DIRIND_ONEHOP) or at
 * dir_addr:dir_port whose identity is digest (all zero when unknown). resource and payload may
 * be null; if_modified_since 0 for none. */
void directory_initiate_command(const mox_addr_t *or_addr, uint16_t or_port,
                                const mox_addr_t *dir_addr, uint16_t dir_port, const char *digest,
                                uint8_t dir_purpose, uint8_t router_purpose,
                                dir_indirection_t indirection, const char *resource,
                                const char *payload, size_t payload_len,
                                time_t if_modified_since);
/* The bridge descriptor requests (the circuit code's bridge fetch hooks): whether a descriptor
 * fetch from addr:port is under way; a fetch from the bridge itself over a one-hop tunnel
 * (identity all zero when unknown); a fetch of resource from a bridge authority. */
int directory_bridge_fetch_pending(const mox_addr_t *addr, uint16_t port);
void directory_fetch_bridge_descriptor(const mox_addr_t *addr, uint16_t port,
                                       const char *identity);
void directory_fetch_bridge_descriptor_from_authority(const char *resource);
/* A server of that identity answered "busy" (503) at now: its consensus entry and its fallback
 * entry remember the time, and the server choice avoids it for an hour. */
void directory_note_server_busy(const char *identity_digest, time_t now);

/* One request the directory client started. */
struct dir_request_record_t {
    uint8_t dir_purpose;
    uint8_t router_purpose;
    char *resource;                    /* owned; may be null */
    char server_digest[DIGEST_LEN];    /* identity of the server asked */
    char server_nickname[MAX_NICKNAME_LEN + 1]; /* empty without one */
    dir_indirection_t indirection;
    mox_addr_t or_addr; /* the OR address asked, for requests made by address */
    uint16_t or_port;
};
/* The requests started since the last clear (the latest 4096), oldest first
 * (dir_request_record_t). Borrowed; valid until the next request or clear. */
const smartlist_t *directory_get_recorded_requests(void);
/* Forgets the recorded requests. */
void directory_clear_recorded_requests(void);

/* ---- Resource lists ---- */

/* Flags of dir_split_resource_into_fingerprints. */
#define SPLIT_DECODE_HEX 1    /* decode each item from hex */
#define SPLIT_DECODE_BASE64 2 /* decode each item from base64; items are joined by "-" */
#define SPLIT_DIGEST256 4     /* items are 32-byte digests */
#define SPLIT_SORT_UNIQ 8     /* sort the items and drop duplicates */

/* An authority identity and a signing-key digest, as one "fp-sk/" item names them. */
struct fp_pair_t {
    char first[DIGEST_LEN];
    char second[DIGEST_LEN];
};

/* Splits a "+"-joined (with SPLIT_DECODE_BASE64 "-"-joined) list, an optional ".z" cut off,
 * and appends the items to fp_out (the list owns them: strings, or 20- or 32-byte buffers when
 * decoded). *compressed_out (may be null) says whether ".z" ended it. Items that do not decode
 * are dropped. 0. */
int dir_split_resource_into_fingerprints(const char *resource, smartlist_t *fp_out,
                                         int *compressed_out, int flags);
/* Splits "+"-joined items "HEX40-HEX40" (an optional ".z" cut off) into new fp_pair_t records
 * appended to pairs_out (the list owns them), sorted, without duplicates. 0. */
int dir_split_resource_into_fingerprint_pairs(const char *res, smartlist_t *pairs_out);

#endif
