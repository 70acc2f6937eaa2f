/* The authority's voting schedule, and the votes, consensuses and signatures of the current
 * voting period that its steps pass to each other. */
#ifndef MOX_OR_DIRECTORY_DIRVOTE_H
#define MOX_OR_DIRECTORY_DIRVOTE_H

#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct cached_dir_t;
struct smartlist_t;

/* One vote held for the current voting period: its exact text and the parsed vote. */
struct pending_vote_t {
    cached_dir_t *vote_body; /* one reference owned */
    networkstatus_t *vote;   /* owned */
};

/* A consensus of one flavor computed in this voting period, collecting signatures. */
struct pending_consensus_t {
    char *body;                 /* owned */
    networkstatus_t *consensus; /* owned */
};

/* The timing an authority proposes in its vote. */
struct vote_timing_t {
    int vote_interval;
    int n_intervals_valid;
    int vote_delay;
    int dist_delay;
};

/* The authority's timed voting steps; called once a second. */
void dirvote_act(const or_options_t *options, time_t now);
/* Recomputes the voting schedule (v3 authorities only). */
void dirvote_recalculate_timing(const or_options_t *options, time_t now);
/* The start of the next voting interval after now. */
time_t dirvote_get_start_of_next_interval(time_t now, int interval, int offset);
/* The timing this authority proposes, from its options. */
void dirvote_get_preferred_voting_intervals(vote_timing_t *timing_out);
/* The text of the pending consensus of flav, or null. Borrowed. */
const char *dirvote_get_pending_consensus(consensus_flavor_t flav);
/* The pending detached-signatures document, or null. Borrowed. */
const char *dirvote_get_pending_detached_signatures(void);

/* ---- The period's state, for the vote store and the signature merger ---- */

/* The votes of the current period (pending_vote_t, in order of arrival); created on first use. */
smartlist_t *dirvote_pending_vote_list(void);
/* The votes of the period that ended last; created on first use. */
smartlist_t *dirvote_previous_vote_list(void);
/* The pending consensuses, indexed by flavor (N_CONSENSUS_FLAVORS entries). */
pending_consensus_t *dirvote_pending_consensuses(void);
/* Replaces the pending detached-signatures document (takes ownership; null clears it). */
void dirvote_set_pending_detached_signatures(char *sigs);
/* Detached-signature documents (owned texts) that came before our consensus; created on first
 * use. */
smartlist_t *dirvote_pending_consensus_signature_list(void);

void dirvote_free_all(void);

#endif
