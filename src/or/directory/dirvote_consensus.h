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

/* Unmeasured relays' bandwidth cap (kB/s) when the "maxunmeasuredbw" parameter is absent. */
constexpr uint32_t DEFAULT_MAX_UNMEASURED_BW_KB = 20;
/* A parameter enters the consensus with this many votes, or a majority of the authorities. */
constexpr int MIN_VOTES_FOR_PARAM = 3;

#ifdef DIRVOTE_CONSENSUS_PRIVATE
struct vote_routerstatus_t;

/* One line of the consensus's voter list. */
struct dir_src_ent_t {
    networkstatus_t *v; /* borrowed */
    const char *digest; /* borrowed: the digest to print */
    int is_legacy;
};

/* The versions (owned strings, sorted in place) listed more than n_versioning/2 times, joined
 * by ",". Caller frees. */
char *compute_consensus_versions_list(smartlist_t *lst, int n_versioning);
/* Appends to out (borrowed from in) each distinct text of the sorted in that occurs more than
 * min times. */
void get_frequent_members(smartlist_t *out, smartlist_t *in, int min);
/* Orders decimal texts (passed as char **) by value; unparseable ones as 0, then byte-wise. */
int cmp_int_strings_(const void **a, const void **b);
/* Orders votes (passed as networkstatus_t **) by voter identity. */
int compare_votes_by_authority_id_(const void **a, const void **b);
/* Orders dir_src_ent_t (passed as pointers) by the digest each prints. */
int compare_dir_src_ents_by_authority_id_(const void **a, const void **b);
/* Zero when a and b describe a relay the same way. */
int compare_vote_rs(const vote_routerstatus_t *a, const vote_routerstatus_t *b);
int compare_vote_rs_(const void **a, const void **b);
/* Orders mox_addr_port_t (passed as pointers) by address, then higher port first. */
int compare_orports_(const void **a, const void **b);
/* The highest method more than two thirds of votes list (1 when none). */
int compute_consensus_method(smartlist_t *votes);
/* The consensus parameters (owned "key=value" strings) from the votes' medians. Caller frees. */
smartlist_t *dirvote_compute_params(smartlist_t *votes, int method, int total_authorities);
#endif

#endif
