/* The directory protocol at the client and at the HTTP server side: requests and responses. */
#ifndef MOX_OR_DIRECTORY_DIRECTORY_H
#define MOX_OR_DIRECTORY_DIRECTORY_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "common/util.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/download_status_st.h"
#include "or/mainloop/proto_http.h"
#include "or/or.h"
/* The roles that decide where directory information is fetched from, the resource lists and the
 * download bookkeeping live below, with the lists they serve; the directory client's callers
 * find them here too. */
#include "or/config/dir_roles.h"
#include "or/nodelist/dir_cache_roles.h"
#include "or/nodelist/dir_resource.h"
#include "or/nodelist/download_status.h"

struct connection_t;
struct dir_connection_t;
struct smartlist_t;

/* How a request reaches its server. */
enum dir_indirection_t {
    DIRIND_ONEHOP = 0,       /* a one-hop tunnel to the ORPort */
    DIRIND_ANONYMOUS = 1,    /* a three-hop circuit ending in BEGIN_DIR */
    DIRIND_DIRECT_CONN = 2,  /* a plain connection to the DirPort */
    DIRIND_ANON_DIRPORT = 3, /* a three-hop circuit to the DirPort */
};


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
/* With launch 0 requests are only recorded, and no connection is opened: for the tests of the
 * download logic, which look at what was asked for. 1 (the default) opens them. */
void directory_set_launch_for_testing(int launch);

/* Starts the same fetch (purpose DIR_PURPOSE_FETCH_STATUS_VOTE or
 * DIR_PURPOSE_FETCH_DETACHED_SIGNATURES, asserted) at every v3 authority but this process. */
void directory_get_from_all_authorities(uint8_t dir_purpose, uint8_t router_purpose,
                                        const char *resource);
/* Uploads the first payload_len bytes of payload (plus extrainfo_len more to servers that take
 * extra-info documents) to every authority whose type shares a bit with type. */
void directory_post_to_dirservers(uint8_t dir_purpose, uint8_t router_purpose,
                                  dirinfo_type_t type, const char *payload, size_t payload_len,
                                  size_t extrainfo_len);
/* As directory_initiate_command_routerstatus, with a copy of rend_query (may be null) kept on
 * the connection. */
void directory_initiate_command_routerstatus_rend(const routerstatus_t *status,
                                                  uint8_t dir_purpose, uint8_t router_purpose,
                                                  dir_indirection_t indirection,
                                                  const char *resource, const char *payload,
                                                  size_t payload_len, time_t if_modified_since,
                                                  const rend_data_t *rend_query);
/* Writes the request of purpose for resource (may be null) with payload (may be null) on conn;
 * direct is set for a connection that does not go through a circuit. */
void directory_send_command(dir_connection_t *conn, int purpose, int direct, const char *resource,
                            const char *payload, size_t payload_len, time_t if_modified_since);
/* 1 when a request of the purposes must go through a three-hop circuit, else 0. */
int purpose_needs_anonymity(uint8_t dir_purpose, uint8_t router_purpose);
/* 1 when an authority of a type we publish to accepted our descriptor, else 0. */
int directories_have_accepted_server_descriptor(void);

/* What the directory client asks of the layers above it (relay/, rend/). Null entries: the
 * answer of a process without that layer (no address learned, no descriptor reason, no onion
 * service descriptor taken). */
struct dir_client_hooks_t {
    /* A server told a direct connection the address it saw us at. */
    void (*new_address_suggestion)(const char *suggestion, const dir_connection_t *conn);
    /* Our own DirPort answered our reachability test. */
    void (*dirport_found_reachable)(void);
    /* Why our latest descriptor was made, or null. Borrowed; static. */
    const char *(*descriptor_gen_reason)(void);
    /* Stores a fetched onion-service descriptor: 0 or more with the service id (17 bytes of
     * room) written, below 0 when it is refused. */
    int (*rend_store_desc_as_client)(const char *desc, const char *desc_id_base32,
                                     const rend_data_t *rend_query, char *service_id_out);
    /* A descriptor of the service arrived: its waiting streams may go on. */
    void (*rend_desc_trynow)(const char *service_id);
    /* The fetch of rend_query's descriptor failed: ask another directory. */
    void (*rend_refetch_desc)(rend_data_t *rend_query);
    /* The upload of rend_query's descriptor was accepted. */
    void (*rend_desc_has_uploaded)(const rend_data_t *rend_query);
};
/* Installs the hooks (copied); null forgets them. */
void directory_set_client_hooks(const dir_client_hooks_t *hooks);
/* The installed hooks (all null when none). Borrowed; static. */
const dir_client_hooks_t *directory_client_hooks(void);

#ifdef DIRECTORY_PRIVATE
/* The Host value of a request to address:port (brackets around an IPv6 address, no port for
 * 80) into out (at most 128 bytes with the NUL). */
void directory_format_host(char *out, size_t outlen, const char *address, uint16_t port);
/* The authority part of consensus URLs: the first 3 bytes of each v3 authority's identity in
 * hex, sorted and joined by "+". Caller frees. */
char *directory_get_consensus_url_authorities(void);
#endif

#endif
