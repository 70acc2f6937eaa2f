#include "or/directory/dirvote_consensus.h"

/* interim: no consensus is computed yet. */
char *networkstatus_compute_consensus(smartlist_t *votes, int total_authorities,
                                      crypto_pk_t *identity_key, crypto_pk_t *signing_key,
                                      const char *legacy_id_key_digest,
                                      crypto_pk_t *legacy_signing_key, consensus_flavor_t flavor)
{
    (void)votes;
    (void)total_authorities;
    (void)identity_key;
    (void)signing_key;
    (void)legacy_id_key_digest;
    (void)legacy_signing_key;
    (void)flavor;
    return nullptr;
}
