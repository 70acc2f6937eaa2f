/* The authority's voting schedule, and the votes, consensuses and signatures of the current
 * voting period that its steps pass to each other. */
#ifndef MOX_OR_DIRECTORY_DIRVOTE_H
#define MOX_OR_DIRECTORY_DIRVOTE_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct authority_cert_t;
struct cached_dir_t;
struct crypto_pk_t;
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

/* When each step of the current voting period is due, and which have run. A zero voting_starts
 * means that no schedule has been made yet. */
struct voting_schedule_t {
    time_t voting_starts;
    time_t fetch_missing_votes;
    time_t voting_ends;
    time_t fetch_missing_signatures;
    time_t interval_starts;
    int have_voted;
    int have_fetched_missing_votes;
    int have_built_consensus;
    int have_fetched_missing_signatures;
    int have_published_consensus;
};

/* What the voting steps take from the authority's keys and from the modules that build, sign,
 * send and install the period's documents. An entry left null in a table handed to
 * dirvote_set_step_hooks keeps the real function, so a test replaces only what it fakes. */
struct dirvote_step_hooks_t {
    authority_cert_t *(*get_cert)(void);
    crypto_pk_t *(*get_signing_key)(void);
    authority_cert_t *(*get_legacy_cert)(void);
    crypto_pk_t *(*get_legacy_signing_key)(void);
    networkstatus_t *(*generate_vote_obj)(crypto_pk_t *key, authority_cert_t *cert);
    char *(*compute_consensus)(smartlist_t *votes, int total_authorities,
                               crypto_pk_t *identity_key, crypto_pk_t *signing_key,
                               const char *legacy_id_key_digest, crypto_pk_t *legacy_signing_key,
                               consensus_flavor_t flavor);
    char *(*get_detached_signatures)(pending_consensus_t *pending, int n_flavors);
    int (*add_signatures_to_all_pending)(const char *body, const char *source,
                                         const char **msg_out);
    void (*post_to_dirservers)(uint8_t dir_purpose, uint8_t router_purpose, dirinfo_type_t type,
                               const char *payload, size_t payload_len, size_t extrainfo_len);
    void (*get_from_all_authorities)(uint8_t dir_purpose, uint8_t router_purpose,
                                     const char *resource);
    int (*check_consensus_signature)(networkstatus_t *consensus, int warn);
    int (*set_current_consensus)(const char *consensus, const char *flavor_name, unsigned flags);
    networkstatus_t *(*get_live_consensus)(time_t now);
};
/* Replaces the collaborators of the voting steps (copied; null restores all the real ones). */
void dirvote_set_step_hooks(const dirvote_step_hooks_t *hooks);
/* The collaborators in force. Borrowed; valid until the next dirvote_set_step_hooks. */
const dirvote_step_hooks_t *dirvote_step_hooks(void);

/* The current voting schedule. Borrowed; valid until dirvote_free_all. */
const voting_schedule_t *dirvote_voting_schedule(void);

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

/* Frees every vote, consensus, signature document and the schedule of the voting period. */
void dirvote_free_all(void);

#ifdef DIRVOTE_PRIVATE
/* The steps of a voting period, as dirvote_act runs them. */
void dirvote_perform_vote(void);
void dirvote_fetch_missing_votes(void);
/* 0 when new pending consensuses were made, else -1. */
int dirvote_compute_consensuses(void);
void dirvote_fetch_missing_signatures(void);
void dirvote_publish_consensus(void);
/* Drops the previous votes, then frees (all_votes) or keeps as previous the pending ones, and
 * clears the signatures and consensuses of the period. */
void dirvote_clear_votes(int all_votes);
void dirvote_clear_pending_consensuses(void);
#endif

#endif
