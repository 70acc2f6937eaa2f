/* The grouping of a voting period's vote entries by relay: by RSA identity, and from the
 * consensus method that votes on ed25519 keys, by the RSA identity and ed25519 key together, so
 * that a relay enters with a key only when a majority of the authorities agree on it. */
#ifndef MOX_OR_DIRECTORY_DIRCOLLATOR_H
#define MOX_OR_DIRECTORY_DIRCOLLATOR_H

#include "common/util.h"
#include "or/or.h"

struct dircollator_t;
struct vote_routerstatus_t;

/* A new, empty collator for n_votes votes of n_authorities authorities. Caller frees with
 * dircollator_free. */
dircollator_t *dircollator_new(int n_votes, int n_authorities);
/* Frees the collator and every array it made; null is accepted. */
void dircollator_free_(dircollator_t *dc);
#define dircollator_free(dc)                                                                       \
    do {                                                                                           \
        dircollator_free_(dc);                                                                     \
        (dc) = nullptr;                                                                            \
    } while (0)
/* Adds v (a vote) as the next vote number. v is borrowed; it must outlive the collator. */
void dircollator_add_vote(dircollator_t *dc, networkstatus_t *v);
/* Decides the relays that enter the consensus with consensus_method, and their entries. Once. */
void dircollator_collate(dircollator_t *dc, int consensus_method);
/* The number of relays that enter (after collation). */
int dircollator_n_routers(dircollator_t *dc);
/* The entries of the idx-th relay (ascending identity), one slot per vote number, null where
 * the vote does not count for it. Borrowed; valid until the collator is freed. */
vote_routerstatus_t **dircollator_get_votes_for_router(dircollator_t *dc, int idx);

#endif
