/* OR connections seen as a whole: the process-wide map from a peer's identity to its connections,
 * the canonical flag of a connection (its peer's address is one the peer advertises) with the
 * idle time-out that depends on it, the periodic pass that marks older or worse connections to
 * one relay as bad for new circuits, the per-connection token buckets, and the map from an
 * Extended ORPort connection's identifier to the connection (the protocol is ext_orport.h). Main
 * thread only. */
#ifndef MOX_OR_LINK_CONNECTION_OR_MAP_H
#define MOX_OR_LINK_CONNECTION_OR_MAP_H

#include <ctime>

#include "or/or.h"

struct smartlist_t;

/* A connection is too old for new circuits this long after it was made (seconds). */
#define TIME_BEFORE_OR_CONN_IS_TOO_OLD (60 * 60 * 24 * 7)
/* Idle time-outs: base plus a uniform random part, canonical or not (seconds). */
#define OR_CONN_IDLE_TIMEOUT_CANONICAL 900
#define OR_CONN_IDLE_TIMEOUT_CANONICAL_RAND 450
#define OR_CONN_IDLE_TIMEOUT_NONCANONICAL 180
#define OR_CONN_IDLE_TIMEOUT_NONCANONICAL_RAND 90

/* ---- Identity map ---- */

/* Sets conn's identity digest (all zero takes it out of the map) and its channel's. */
void connection_or_set_identity_digest(or_connection_t *conn, const char *digest);
/* Takes conn out of the identity map and zeroes its digest. */
void connection_or_remove_from_identity_map(or_connection_t *conn);
/* Zeroes every OR connection's digest and frees the map (shutdown). */
void connection_or_clear_identity_map(void);
/* The newest connection with that identity, the others following through next_with_same_id;
 * null when none. Borrowed; valid until the map changes. */
or_connection_t *connection_or_get_by_identity_digest(const char *digest);
/* Whether the identity is in the current consensus or has a descriptor in the router list. */
int connection_or_digest_is_known_relay(const char *id_digest);

/* ---- Extended ORPort identifiers ---- */

/* Bytes of an Extended ORPort connection identifier. */
#define EXT_OR_CONN_ID_LEN 20

/* Gives conn a fresh random identifier (unique in the map) and maps it to conn. */
void connection_or_set_ext_or_identifier(or_connection_t *conn);
/* Takes conn's identifier out of the map, if it is there, and zeroes it. */
void connection_or_remove_from_ext_or_id_map(or_connection_t *conn);
/* The connection with that identifier, or null. Borrowed; valid until the map changes. */
or_connection_t *connection_or_get_by_ext_or_id(const char *id);
/* Frees the map (shutdown). */
void connection_or_clear_ext_or_id_map(void);

/* ---- Canonical connections and bad connections ---- */

/* Sets is_canonical; when it changed, or no idle time-out was drawn yet, draws a new one. */
void connection_or_set_canonical(or_connection_t *conn, int is_canonical);
/* The bad-for-new-circuits flag of conn's channel; a connection without one is never bad. */
int connection_or_is_bad_for_new_circs(or_connection_t *conn);
void connection_or_mark_bad_for_new_circs(or_connection_t *conn);
/* Marks the connections to one relay (digest), or to every relay (null), that are too old or
 * that another connection to the same relay beats, as bad for new circuits; force marks every
 * one. */
void connection_or_set_bad_connections(const char *digest, int force);

/* ---- Token buckets ---- */

/* Recomputes conn's bucket rate and burst; reset fills both buckets to the burst, else a bucket
 * above the burst is lowered to it. */
void connection_or_update_token_buckets_helper(or_connection_t *conn, int reset,
                                               const or_options_t *options);
/* The same without reset for every OR connection of conns (a list of connection_t). */
void connection_or_update_token_buckets(smartlist_t *conns, const or_options_t *options);

#endif
