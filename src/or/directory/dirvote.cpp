#include "or/directory/dirvote.h"

#include <cstring>

#include "common/maps.h"
#include "common/smartlist.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_detached_signatures_st.h"

/* interim: the authority does not vote yet. */
void dirvote_act(const or_options_t *options, time_t now)
{
    (void)options;
    (void)now;
}

/* interim: the authority does not vote yet. */
void dirvote_recalculate_timing(const or_options_t *options, time_t now)
{
    (void)options;
    (void)now;
}

/* interim: no schedule yet. */
time_t dirvote_get_start_of_next_interval(time_t now, int interval, int offset)
{
    (void)offset;
    return now + interval;
}

/* interim: the defaults of the voting options. */
void dirvote_get_preferred_voting_intervals(vote_timing_t *timing_out)
{
    timing_out->vote_interval = 3600;
    timing_out->n_intervals_valid = 3;
    timing_out->vote_delay = 300;
    timing_out->dist_delay = 300;
}

static smartlist_t *pending_votes = nullptr;
static smartlist_t *previous_votes = nullptr;
static pending_consensus_t pending_consensuses[N_CONSENSUS_FLAVORS];
static char *pending_signatures = nullptr;
static smartlist_t *queued_signatures = nullptr;

const char *dirvote_get_pending_consensus(consensus_flavor_t flav)
{
    return pending_consensuses[(int)flav].body;
}

const char *dirvote_get_pending_detached_signatures(void)
{
    return pending_signatures;
}

smartlist_t *dirvote_pending_vote_list(void)
{
    if (!pending_votes)
        pending_votes = smartlist_new();
    return pending_votes;
}

smartlist_t *dirvote_previous_vote_list(void)
{
    if (!previous_votes)
        previous_votes = smartlist_new();
    return previous_votes;
}

pending_consensus_t *dirvote_pending_consensuses(void)
{
    return pending_consensuses;
}

void dirvote_set_pending_detached_signatures(char *sigs)
{
    mox_free(pending_signatures);
    pending_signatures = sigs;
}

smartlist_t *dirvote_pending_consensus_signature_list(void)
{
    if (!queued_signatures)
        queued_signatures = smartlist_new();
    return queued_signatures;
}

/* interim: nothing is held beyond the lists themselves. */
void dirvote_free_all(void)
{
    smartlist_free(pending_votes);
    smartlist_free(previous_votes);
    dirvote_set_pending_detached_signatures(nullptr);
    if (queued_signatures)
        SMARTLIST_FOREACH(queued_signatures, char *, c, mox_free(c));
    smartlist_free(queued_signatures);
    pending_votes = previous_votes = queued_signatures = nullptr;
}
