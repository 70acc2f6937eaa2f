/* The exit resolver: name resolution for exit streams, its cache and its hijack tests. */
#ifndef MOX_OR_STREAM_DNS_H
#define MOX_OR_STREAM_DNS_H

#include <cstdint>

#include "common/util.h"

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
/* Sets up the exit resolver. 0, or negative on failure. */
MOX_MUST_CHECK int dns_init(void);
/* Reconfigures the resolver after an option change. 0, or -1 when it cannot be made. */
MOX_MUST_CHECK int dns_reset(void);
/* Whether the last resolver initialisation failed. */
int has_dns_init_failed(void);
/* Forgets the hijack-test results so that they run again. */
void dns_reset_correctness_checks(void);
/* Launches the hijack tests. */
void dns_launch_correctness_checks(void);
/* Logs the resolver cache's memory at severity. */
void dump_dns_mem_usage(int severity);
/* Asserts that an exit stream waits on no resolution. */
void assert_connection_edge_not_dns_pending(edge_connection_t *conn);
void dns_free_all(void);

/* Time-to-live limits of answers given to clients, in seconds. */
constexpr uint32_t MIN_DNS_TTL = 60;
constexpr uint32_t MAX_DNS_TTL = 10800;
/* ttl clipped to MIN_DNS_TTL .. MAX_DNS_TTL. */
uint32_t dns_clip_ttl(uint32_t ttl);

#endif
