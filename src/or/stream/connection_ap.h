/* Client stream set-up: reading SOCKS and NATD requests, rewriting the destination through the
 * address map, the client's own refusals, local answers, and handing the stream on to wait for
 * a circuit. */
#ifndef MOX_OR_STREAM_CONNECTION_AP_H
#define MOX_OR_STREAM_CONNECTION_AP_H

#include <cstdint>
#include <ctime>

#include "common/util.h"

struct crypt_path_t;
struct entry_connection_t;
struct origin_circuit_t;
struct ratelim_t;
struct rend_cache_entry_t;
struct rend_data_t;

/* What the suffix of a requested name says about it. */
enum hostname_type_t {
    NORMAL_HOSTNAME = 0,
    ONION_HOSTNAME = 1,
    EXIT_HOSTNAME = 2,
    BAD_HOSTNAME = 3,
};

/* Reads the SOCKS request of a stream in AP_CONN_STATE_SOCKS_WAIT and moves it on once
 * complete. 0, or -1 when the stream was closed. */
MOX_MUST_CHECK int connection_ap_handshake_process_socks(entry_connection_t *conn);
/* Reads the one-line request of a NATD stream ("[DEST addr port]"). 0, or -1 when closed. */
MOX_MUST_CHECK int connection_ap_process_natd(entry_connection_t *conn);
/* Moves on a stream accepted on the transparent listener. 0 or -1. */
MOX_MUST_CHECK int connection_ap_process_transparent(entry_connection_t *conn);
/* The decision for a complete request, or with __LeaveStreamsUnattached the hand-over to the
 * controller. circ and cpath are given only by a controller's ATTACHSTREAM. 0 when the stream is
 * on its way or was answered, -1 when it was refused (closed). */
MOX_MUST_CHECK int connection_ap_rewrite_and_attach_if_allowed(entry_connection_t *conn,
                                                               origin_circuit_t *circ,
                                                               crypt_path_t *cpath);
MOX_MUST_CHECK int connection_ap_handshake_rewrite_and_attach(entry_connection_t *conn,
                                                              origin_circuit_t *circ,
                                                              crypt_path_t *cpath);
/* Classifies address by its ".exit" or ".onion" suffix and cuts the suffix off in place. */
hostname_type_t parse_extended_hostname(char *address);
/* Warns about, or refuses (closing the stream), a port listed in WarnPlaintextPorts or
 * RejectPlaintextPorts. 0, or -1 when the stream was closed. */
MOX_MUST_CHECK int consider_plaintext_ports(entry_connection_t *conn, uint16_t port);

/* What the set-up needs of the onion-service client and of the usage predictor, which live above
 * the stream code. A null entry gives the answer of a process without that service: no client
 * authorization, no query record (the onion stream is refused), nothing cached, no usable
 * introduction point, no fetch, and nothing noted; a null service-id check falls back to the
 * base32 alphabet test below. */
struct connection_ap_hooks_t {
    /* 1 with the descriptor cookie (borrowed) and authorization type configured for the service,
     * 0 when none. */
    int (*rend_client_lookup_service_authorization)(const char *onion_address,
                                                    const char **cookie_out, int *auth_type_out);
    /* A new query record for the service (desc_id and cookie may be null), or null. */
    rend_data_t *(*rend_data_client_create)(const char *onion_address, const char *desc_id,
                                            const char *cookie, int auth_type);
    /* 0 with *entry_out (borrowed) when cached, -2 when not, -22 for an invalid id. */
    int (*rend_cache_lookup_entry)(const char *query, int version, rend_cache_entry_t **entry_out);
    int (*rend_client_any_intro_points_usable)(const rend_cache_entry_t *entry);
    void (*rend_client_refetch_v2_renddesc)(rend_data_t *rend_data);
    int (*rend_valid_service_id)(const char *query);
    void (*rep_hist_note_used_port)(time_t now, uint16_t port);
    void (*rep_hist_note_used_resolve)(time_t now);
    void (*rep_hist_note_used_internal)(time_t now, int need_uptime, int need_capacity);
};
/* hooks is borrowed until replaced; null clears every entry. */
void connection_ap_set_hooks(const connection_ap_hooks_t *hooks);

#ifdef CONNECTION_AP_PRIVATE
/* Private-address refusals: one warning per 300 seconds for transparent and NATD streams, and
 * one for SOCKS streams. */
extern ratelim_t connection_ap_transparent_private_ratelim;
extern ratelim_t connection_ap_socks_private_ratelim;
/* Whether query has the form of a service id: 16 characters of the base32 alphabet. */
int connection_ap_service_id_looks_valid(const char *query);
#endif

#endif
