/* Votes, opinions and consensuses of both flavors: the grammar of their header, entries and
 * footer, and their parse into a networkstatus_t with its voters, entries and signatures. A
 * vote's signature is verified here; a consensus's signatures are only collected, for the
 * consensus cache to check against the authorities' certificates. */
#ifndef MOX_OR_NODELIST_NS_PARSE_H
#define MOX_OR_NODELIST_NS_PARSE_H

#include "common/util.h"
#include "or/or.h"

struct memarea_t;
struct smartlist_t;

/* Shortest freshness and liveness intervals of a document, in seconds; the short ones apply in
 * a testing network. */
constexpr int MIN_VOTE_INTERVAL_FRESH = 300;
constexpr int MIN_VOTE_INTERVAL_LIVE = 600;
constexpr int MIN_VOTE_INTERVAL_FRESH_TESTING = 10;
constexpr int MIN_VOTE_INTERVAL_LIVE_TESTING = 20;
constexpr int MIN_VOTE_SECONDS = 2;
constexpr int MIN_DIST_SECONDS = 2;
/* A vote's flags line sets bits of a 64-bit word. */
constexpr int MAX_KNOWN_FLAGS_IN_VOTE = 64;

/* The document at s, as ns_type (NS_TYPE_VOTE, NS_TYPE_CONSENSUS or NS_TYPE_OPINION). When
 * eos_out is given it is null at first and, on success, points after the document's footer (at
 * a following document, or at the end of the text). Caller frees with networkstatus_vote_free;
 * null after a warning. */
networkstatus_t *networkstatus_parse_vote_from_string(const char *s, const char **eos_out,
                                                      networkstatus_type_t ns_type);
/* The entry at *s: into a new routerstatus_t (a consensus: vote and vote_rs null) or into the
 * caller's vote_rs (a vote: both given), read with the document's consensus method (0 for a
 * vote) and flavor. The entry (a new one, caller frees with routerstatus_free; or vote_rs), or
 * null when it is refused. *s always moves past the entry; tokens and area are left empty. */
routerstatus_t *routerstatus_parse_entry_from_string(memarea_t *area, const char **s,
                                                     smartlist_t *tokens, networkstatus_t *vote,
                                                     vote_routerstatus_t *vote_rs,
                                                     int consensus_method, consensus_flavor_t flav);
/* Orders two vote entries (passed as vote_routerstatus_t **) by identity digest. */
int compare_vote_routerstatus_entries(const void **a, const void **b);

#endif
