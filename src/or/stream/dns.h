/* The exit resolver: name resolution for exit streams, its cache and its hijack tests. */
#ifndef MOX_OR_STREAM_DNS_H
#define MOX_OR_STREAM_DNS_H

#include <cstdint>
#include <ctime>

#include "common/address.h"
#include "or/or.h"
#include "common/ht.h"
#include "common/util.h"
#include "or/stream/dns_config.h"

struct edge_connection_t;

/* Resolves the address of a new exit stream (a BEGIN or a RESOLVE) attached to an or_circuit_t.
 * 1: known now (a connect stream has addr and address_ttl set and is on the circuit's n_streams;
 * a resolve stream was sent its RESOLVED and lost its circuit; the caller frees it unless it is
 * marked). 0: the stream waits in EXIT_CONN_STATE_RESOLVING on the circuit's resolving_streams.
 * -1 permanent, -2 transient failure: a resolve stream was sent a RESOLVED error, every stream
 * waiting on the name was failed, and the stream was freed unless it is marked for close. */
MOX_MUST_CHECK int dns_resolve(edge_connection_t *exitconn);
/* Takes an exit stream in EXIT_CONN_STATE_RESOLVING off the list of its pending lookup. */
void connection_dns_remove(edge_connection_t *conn);
/* Sets up the exit resolver: the cache (kept across repeated calls) and, on a relay, a fresh
 * resolver handle with its nameservers. 0, or negative on failure. */
MOX_MUST_CHECK int dns_init(void);
/* Fails every stream waiting on the pending lookup of address and retires the entry. */
void dns_cancel_pending_resolve(const char *address);
/* Logs the resolver cache's memory at severity. */
void dump_dns_mem_usage(int severity);
/* Asserts that an exit stream waits on no resolution. */
void assert_connection_edge_not_dns_pending(edge_connection_t *conn);
/* Asserts that no waiting stream has a socket or sits in the connection array. */
void assert_all_pending_dns_resolves_ok(void);
/* Frees the cache and the resolver's remembered configuration. */
void dns_free_all(void);

/* Time-to-live limits of answers given to clients, in seconds. */
constexpr uint32_t MIN_DNS_TTL = 60;
constexpr uint32_t MAX_DNS_TTL = 10800;
/* ttl clipped to MIN_DNS_TTL .. MAX_DNS_TTL. */
uint32_t dns_clip_ttl(uint32_t ttl);

/* What the resolver asks of the relay above it. A null entry (or no table) answers as a relay
 * whose exit policy accepts everything and whose descriptor needs no rebuild. */
struct dns_hooks_t {
    /* Non-zero when the relay's own exit policy rejects every address. */
    int (*router_my_exit_policy_is_reject_star)(void);
    /* 0 when the relay's own exit policy accepts addr:port. */
    int (*router_compare_to_my_exit_policy)(const mox_addr_t *addr, uint16_t port);
    /* The relay's descriptor must be rebuilt, for reason (borrowed). */
    void (*mark_my_descriptor_dirty)(const char *reason);
};
/* hooks is borrowed and must outlive its use; null removes the table. */
void dns_set_hooks(const dns_hooks_t *hooks);
/* The descriptor must be rebuilt; nothing without a hook. */
void dns_mark_descriptor_dirty(const char *reason);

/* Room for a cached name with its terminator; longer names are cut. */
constexpr size_t MAX_ADDRESSLEN = 256;
/* The cache's lifetime limits of an answer at the exit, in seconds. */
constexpr uint32_t MIN_DNS_ENTRY_AGE = 60;
constexpr uint32_t MAX_DNS_ENTRY_AGE = 1800;
/* How long a pending lookup may wait for its answers. */
constexpr time_t RESOLVE_MAX_TIMEOUT = 300;
constexpr uint32_t CACHED_RESOLVE_MAGIC = 0x1234F00Du;
/* A text with this answer type takes its answers from the cache entry. */
constexpr uint8_t RESOLVED_TYPE_AUTO = 0xff;

#define RES_STATUS_NONE 0
#define RES_STATUS_INFLIGHT 1
#define RES_STATUS_DONE_OK 2
#define RES_STATUS_DONE_ERR 3

#define CACHE_STATE_PENDING 0
#define CACHE_STATE_DONE 1
#define CACHE_STATE_CACHED 2

/* Query types of the resolver library, carried in the first byte of a request argument. */
#define DNS_QTYPE_A 1
#define DNS_QTYPE_PTR 2
#define DNS_QTYPE_AAAA 3

/* Launches one lookup of address (A or AAAA), or of ptr_address (PTR), answered through the
 * resolver's callback. 0, or -1 when it cannot be launched. */
MOX_MUST_CHECK int launch_one_resolve(const char *address, uint8_t query_type,
                                      const mox_addr_t *ptr_address);

#ifdef DNS_PRIVATE
struct pending_connection_t {
    edge_connection_t *conn; /* borrowed */
    pending_connection_t *next;
};

struct cached_resolve_t {
    HT_ENTRY(cached_resolve_t) node;
    uint32_t magic;
    char address[MAX_ADDRESSLEN];
    union {
        uint32_t addr_ipv4; /* host order */
        int err_ipv4;
    } result_ipv4;
    union {
        uint8_t addr_ipv6[16];
        int err_ipv6;
    } result_ipv6;
    union {
        char *hostname; /* owned when res_status_hostname is RES_STATUS_DONE_OK */
        int err_hostname;
    } result_ptr;
    unsigned int res_status_ipv4 : 2;
    unsigned int res_status_ipv6 : 2;
    unsigned int res_status_hostname : 2;
    uint8_t state;
    time_t expire;
    uint32_t ttl_ipv4;
    uint32_t ttl_ipv6;
    uint32_t ttl_hostname;
    pending_connection_t *pending_connections; /* owned elements */
    int minheap_idx;
};

MOX_MUST_CHECK int dns_resolve_impl(edge_connection_t *exitconn, int is_resolve,
                                    or_circuit_t *oncirc, char **hostname_out,
                                    int *made_connection_pending_out,
                                    cached_resolve_t **resolve_out);
MOX_MUST_CHECK int set_exitconn_info_from_resolve(edge_connection_t *exitconn,
                                                  const cached_resolve_t *resolve,
                                                  char **hostname_out);
void send_resolved_cell(edge_connection_t *conn, uint8_t answer_type,
                        const cached_resolve_t *resolve);
void send_resolved_hostname_cell(edge_connection_t *conn, const char *hostname);
/* The resolver library's answer callback. */
void evdns_callback(int result, char type, int count, int ttl, void *addresses, void *arg);
void dns_found_answer(const char *address, uint8_t query_type, int dns_answer,
                      const mox_addr_t *addr, const char *hostname, uint32_t ttl);
void purge_expired_resolves(time_t now);
uint32_t dns_get_expiry_ttl(uint32_t ttl);
void assert_resolve_ok(const cached_resolve_t *resolve);
/* Borrowed: the table's entry for query's address, or null. */
cached_resolve_t *dns_get_cache_entry(const cached_resolve_t *query);
void dns_insert_cache_entry(cached_resolve_t *entry);
/* Entries in the table and in the expiry heap. */
int dns_cache_size_for_testing(void);
int dns_heap_size_for_testing(void);
#endif

#endif
