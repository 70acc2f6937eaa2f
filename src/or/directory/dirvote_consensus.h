/* Turning a voting period's votes into a signed consensus of one flavor. */
#ifndef MOX_OR_DIRECTORY_DIRVOTE_CONSENSUS_H
#define MOX_OR_DIRECTORY_DIRVOTE_CONSENSUS_H

#include "common/util.h"
#include "or/or.h"

struct crypto_pk_t;
struct smartlist_t;

/* The signed consensus text of flavor computed from votes (re-ordered in place), or null.
 * Caller frees. The legacy pair is used only when both are given. */
char *networkstatus_compute_consensus(smartlist_t *votes, int total_authorities,
                                      crypto_pk_t *identity_key, crypto_pk_t *signing_key,
                                      const char *legacy_id_key_digest,
                                      crypto_pk_t *legacy_signing_key, consensus_flavor_t flavor);

#endif
