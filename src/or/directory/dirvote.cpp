/*
 * Drives one voting period of a directory authority, from casting a vote to publishing the
 * consensus. dirvote_act compares the time it is given with a schedule and runs the steps that
 * have come due: vote, fetch missing votes, compute the consensus, fetch missing signatures,
 * publish. A flag for each step keeps it from running twice in a period, and publishing ends by
 * discarding the period's data and computing the next schedule. The steps share state held in
 * static variables here: the schedule, the votes, the consensus being built for each flavor and
 * its signatures. Keys, consensus computation and network traffic are reached through a table of
 * hooks, whose entries can be replaced one by one.
 */
#define DIRVOTE_PRIVATE
#include "or/directory/dirvote.h"

#include <cstring>

#include "common/binascii.h"
#include "common/crypto/crypto_rsa.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/directory/cached_dir_st.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/directory.h"
#include "or/directory/dirserv_spool.h"
#include "or/directory/dirserv_vote.h"
#include "or/directory/dirvote_consensus.h"
#include "or/directory/dirvote_sigs.h"
#include "or/directory/dirvote_votes.h"
#include "or/nodelist/authority_cert_st.h"
#include "or/nodelist/dir_server_st.h"
#include "or/nodelist/dirlist.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/ns_parse.h"
#include "or/identity/router_keys.h"

/* ---- Collaborators ---- */

static const dirvote_step_hooks_t real_step_hooks = {
    get_my_v3_authority_cert,
    get_my_v3_authority_signing_key,
    get_my_v3_legacy_cert,
    get_my_v3_legacy_signing_key,
    dirserv_generate_networkstatus_vote_obj,
    networkstatus_compute_consensus,
    get_detached_signatures_from_pending_consensuses,
    dirvote_add_signatures_to_all_pending_consensuses,
    directory_post_to_dirservers,
    directory_get_from_all_authorities,
    networkstatus_check_consensus_signature,
    networkstatus_set_current_consensus,
    networkstatus_get_live_consensus,
};
// The table the steps call through. It starts as a copy of the real functions, which stay
// unchanged so that they can be restored.
static dirvote_step_hooks_t step_hooks = real_step_hooks;

/* Takes each entry of hooks that is set, the real function otherwise. */
template <typename F> static void pick_hook(F &dst, F given, F real)
{
    dst = given ? given : real;
}

// Each call sets the whole table afresh. An entry left null goes back to the real function, not to
// a replacement from an earlier call, and a null hooks restores everything. A new member of the
// table needs its own pick_hook line here, or it would keep whatever an earlier call left in it.
void dirvote_set_step_hooks(const dirvote_step_hooks_t *hooks)
{
    if (!hooks) {
        step_hooks = real_step_hooks;
        return;
    }
    const dirvote_step_hooks_t &r = real_step_hooks;
    dirvote_step_hooks_t &d = step_hooks;
    pick_hook(d.get_cert, hooks->get_cert, r.get_cert);
    pick_hook(d.get_signing_key, hooks->get_signing_key, r.get_signing_key);
    pick_hook(d.get_legacy_cert, hooks->get_legacy_cert, r.get_legacy_cert);
    pick_hook(d.get_legacy_signing_key, hooks->get_legacy_signing_key, r.get_legacy_signing_key);
    pick_hook(d.generate_vote_obj, hooks->generate_vote_obj, r.generate_vote_obj);
    pick_hook(d.compute_consensus, hooks->compute_consensus, r.compute_consensus);
    pick_hook(d.get_detached_signatures, hooks->get_detached_signatures,
              r.get_detached_signatures);
    pick_hook(d.add_signatures_to_all_pending, hooks->add_signatures_to_all_pending,
              r.add_signatures_to_all_pending);
    pick_hook(d.post_to_dirservers, hooks->post_to_dirservers, r.post_to_dirservers);
    pick_hook(d.get_from_all_authorities, hooks->get_from_all_authorities,
              r.get_from_all_authorities);
    pick_hook(d.check_consensus_signature, hooks->check_consensus_signature,
              r.check_consensus_signature);
    pick_hook(d.set_current_consensus, hooks->set_current_consensus, r.set_current_consensus);
    pick_hook(d.get_live_consensus, hooks->get_live_consensus, r.get_live_consensus);
}

// Gives the live table, not a snapshot, so a later dirvote_set_step_hooks shows through a pointer
// already handed out.
const dirvote_step_hooks_t *dirvote_step_hooks(void)
{
    return &step_hooks;
}

/* ---- The period's state ---- */

static voting_schedule_t voting_schedule;
// The votes of the current period. The list owns its entries and is created at the first call of
// dirvote_pending_vote_list.
static smartlist_t *pending_votes = nullptr;
// The votes of the period before, moved here by dirvote_clear_votes(0) instead of being freed.
static smartlist_t *previous_votes = nullptr;
// Indexed by consensus flavor. An entry owns both the text and the structure parsed from it.
static pending_consensus_t pending_consensuses[N_CONSENSUS_FLAVORS];
static char *pending_signatures = nullptr;
// Detached-signature documents, as owned strings, waiting for a consensus to be added to.
static smartlist_t *queued_signatures = nullptr;

const voting_schedule_t *dirvote_voting_schedule(void)
{
    return &voting_schedule;
}

// Null until a consensus of this flavor has been built. The text stays owned by the pending entry,
// so the pointer goes stale once the entries are cleared or replaced.
const char *dirvote_get_pending_consensus(consensus_flavor_t flav)
{
    mox_assert(((int)flav) >= 0 && (int)flav < N_CONSENSUS_FLAVORS);
    return pending_consensuses[(int)flav].body;
}

const char *dirvote_get_pending_detached_signatures(void)
{
    return pending_signatures;
}

// Never null: the list is made on demand. Callers get the shared list itself, so whatever they add
// becomes part of the period's votes.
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

// Takes ownership of sigs and frees the document held before, so pointers to the old one go stale
// and sigs must not be the pointer already held. Null just drops the old document.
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

// Drops this entry's reference to the vote's text and frees the parsed vote.
static void pending_vote_free(pending_vote_t *pv)
{
    if (!pv)
        return;
    cached_dir_decref(pv->vote_body);
    networkstatus_vote_free(pv->vote);
    mox_free(pv);
}

static void pending_consensus_clear(pending_consensus_t *pc)
{
    mox_free(pc->body);
    pc->body = nullptr;
    networkstatus_vote_free(pc->consensus);
}

void dirvote_clear_pending_consensuses(void)
{
    for (int i = 0; i < N_CONSENSUS_FLAVORS; ++i)
        pending_consensus_clear(&pending_consensuses[i]);
}

// Ends a period. With all_votes zero the pending votes become the previous ones, so a vote
// survives one further call and is freed by the next; with all_votes set both lists are emptied at
// once. Queued signatures, the detached document and the pending consensuses go in either case.
void dirvote_clear_votes(int all_votes)
{
    smartlist_t *pending = dirvote_pending_vote_list();
    smartlist_t *previous = dirvote_previous_vote_list();
    // The old votes must be freed before the pending ones are moved in, or the votes just moved
    // would be freed with them.
    SMARTLIST_FOREACH(previous, pending_vote_t *, pv, pending_vote_free(pv));
    smartlist_clear(previous);
    if (all_votes)
        SMARTLIST_FOREACH(pending, pending_vote_t *, pv, pending_vote_free(pv));
    else
        smartlist_add_all(previous, pending);
    // Only empties the list. Its entries have by now been freed or belong to the previous list.
    smartlist_clear(pending);
    smartlist_t *queued = dirvote_pending_consensus_signature_list();
    SMARTLIST_FOREACH(queued, char *, c, mox_free(c));
    smartlist_clear(queued);
    dirvote_set_pending_detached_signatures(nullptr);
    dirvote_clear_pending_consensuses();
    /* Held signatures are for this period's consensuses, which are gone. */
    dirvote_sigs_free_all();
}

void dirvote_free_all(void)
{
    // Has to come before the lists are freed, since it walks them and creates any that do not
    // exist yet.
    dirvote_clear_votes(1);
    smartlist_free(pending_votes);
    smartlist_free(previous_votes);
    smartlist_free(queued_signatures);
    // With null pointers the accessors build new lists if they are called again, and the zeroed
    // schedule makes dirvote_act plan a new period.
    pending_votes = previous_votes = queued_signatures = nullptr;
    memset(&voting_schedule, 0, sizeof(voting_schedule));
}

/* ---- The schedule ---- */

time_t dirvote_get_start_of_next_interval(time_t now, int interval, int offset)
{
    // Intervals are counted from midnight UTC, so equal settings give equal start times whenever
    // the process was started.
    struct tm tm;
    time_t midnight_today = 0;
    mox_gmtime_r(&now, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    if (mox_timegm(&tm, &midnight_today) < 0) {
        log_warn(LD_BUG, "Ran into an invalid time when trying to find midnight.");
        midnight_today = 0;
    }
    const time_t midnight_tomorrow = midnight_today + 24 * 60 * 60;
    // The +1 makes the result strictly later than now: with an hour's interval, 12:34 gives 13:00,
    // and 13:00 sharp gives 14:00. The interval must be positive because of the division.
    time_t next = midnight_today + ((now - midnight_today) / interval + 1) * interval;
    // An interval that does not divide the day is cut at midnight. With 7 hours, a call at 15:00
    // first gets 21:00; 21:00 plus 3.5 hours passes midnight, so the result becomes midnight and
    // the period from 14:00 lasts 10 hours.
    if (next > midnight_tomorrow)
        next = midnight_tomorrow;
    /* A last interval shorter than half an interval is folded into the one before. */
    if (next + interval / 2 > midnight_tomorrow)
        next = midnight_tomorrow;
    next += offset;
    // The offset may push the result so far that an earlier start still lies ahead. With an hour's
    // interval and an offset of 10 minutes, 12:05 gives 13:00, then 13:10, and since 12:10 is
    // still to come, 12:10 is returned.
    if (next - interval > now)
        next -= interval;
    return next;
}

// The configured wishes only. dirvote_recalculate_timing does not use them: it goes by the live
// consensus or by the initial testing values.
void dirvote_get_preferred_voting_intervals(vote_timing_t *timing_out)
{
    mox_assert(timing_out);
    const or_options_t *options = get_options();
    timing_out->vote_interval = options->V3AuthVotingInterval;
    timing_out->n_intervals_valid = options->V3AuthNIntervalsValid;
    timing_out->vote_delay = options->V3AuthVoteDelay;
    timing_out->dist_delay = options->V3AuthDistDelay;
}

void dirvote_recalculate_timing(const or_options_t *options, time_t now)
{
    if (!authdir_mode_v3(options))
        return;
    // Also resets the flags of the steps already done, which is what lets dirvote_act run them
    // again in the new period.
    memset(&voting_schedule, 0, sizeof(voting_schedule));
    int interval, vote_delay, dist_delay;
    // Taking the timing from the live consensus lets authorities that hold the same one agree on
    // interval and delays even where their own options differ. The options count only when there
    // is none.
    const networkstatus_t *consensus = step_hooks.get_live_consensus(now);
    if (consensus) {
        interval = (int)(consensus->fresh_until - consensus->valid_after);
        vote_delay = consensus->vote_seconds;
        dist_delay = consensus->dist_seconds;
    } else {
        interval = options->TestingV3AuthInitialVotingInterval;
        vote_delay = options->TestingV3AuthInitialVoteDelay;
        dist_delay = options->TestingV3AuthInitialDistDelay;
    }
    mox_assert(interval > 0);
    // Keeps voting within the second half of the interval. With an interval of 300 seconds and
    // delays of 100 each, 200 exceeds 150, so both become 75 and voting starts 150 seconds before
    // the interval does.
    if (vote_delay + dist_delay > interval / 2)
        vote_delay = dist_delay = interval / 4;
    const int offset = options->TestingV3AuthVotingStartOffset;
    const time_t start = dirvote_get_start_of_next_interval(now, interval, offset);
    // Needed only for the check that the period has a positive length.
    const time_t end = dirvote_get_start_of_next_interval(start + 1, interval, offset);
    mox_assert(end > start);
    // The times are counted back from the start of the interval. For a start at 13:00 and delays
    // of 300 seconds each, voting starts at 12:50, missing votes are fetched at 12:52:30, voting
    // ends at 12:55, missing signatures are fetched at 12:57:30 and the consensus is published at
    // 13:00.
    voting_schedule.interval_starts = start;
    voting_schedule.voting_ends = start - dist_delay;
    voting_schedule.voting_starts = start - dist_delay - vote_delay;
    voting_schedule.fetch_missing_signatures = start - dist_delay / 2;
    voting_schedule.fetch_missing_votes = start - dist_delay - vote_delay / 2;
    char tbuf[ISO_TIME_LEN + 1];
    format_iso_time(tbuf, voting_schedule.interval_starts);
    log_notice(LD_DIR, "Choosing expected valid-after time as %s: consensus_set=%d, interval=%d",
               tbuf, consensus ? 1 : 0, interval);
}

/* The hexadecimal identity of our authority certificate, or "(none)". */
static void my_v3_id_hex(char *hex_out)
{
    // hex_out must hold HEX_DIGEST_LEN + 1 bytes, the size both branches are given.
    const authority_cert_t *cert = step_hooks.get_cert();
    if (cert)
        base16_encode(hex_out, HEX_DIGEST_LEN + 1, cert->cache_info.identity_digest, DIGEST_LEN);
    else
        strlcpy(hex_out, "(none)", HEX_DIGEST_LEN + 1);
}

// Meant to be called again and again. The tests are independent and in schedule order, so a late
// call catches up on several steps at once: with voting due at 12:50 and the votes' fetch at
// 12:52:30, a first call at 12:54 plans the period, votes and asks for missing votes. Times are
// compared strictly, so a step due in this very second waits for a later call.
void dirvote_act(const or_options_t *options, time_t now)
{
    if (!authdir_mode_v3(options))
        return;
    voting_schedule_t &vs = voting_schedule;
    // Zero means that no period has been planned, as at startup or after dirvote_free_all.
    if (!vs.voting_starts) {
        char *keys = list_v3_auth_ids();
        char mine[HEX_DIGEST_LEN + 1];
        my_v3_id_hex(mine);
        log_notice(LD_DIR, "Scheduling voting.  Known authority IDs are %s. Mine is %s.", keys,
                   mine);
        mox_free(keys);
        dirvote_recalculate_timing(options, now);
    }
    if (vs.voting_starts && now > vs.voting_starts && !vs.have_voted) {
        log_notice(LD_DIR, "Time to vote.");
        dirvote_perform_vote();
        // Set whether or not a vote was made, since dirvote_perform_vote reports nothing back. A
        // missing key or an expired certificate therefore costs this period's vote.
        vs.have_voted = 1;
    }
    if (vs.fetch_missing_votes && now > vs.fetch_missing_votes &&
        !vs.have_fetched_missing_votes) {
        log_notice(LD_DIR, "Time to fetch any votes that we're missing.");
        dirvote_fetch_missing_votes();
        vs.have_fetched_missing_votes = 1;
    }
    if (vs.voting_ends && now > vs.voting_ends && !vs.have_built_consensus) {
        log_notice(LD_DIR, "Time to compute a consensus.");
        (void)dirvote_compute_consensuses();
        /* A failed computation is not tried again in this period. */
        vs.have_built_consensus = 1;
    }
    if (vs.fetch_missing_signatures && now > vs.fetch_missing_signatures &&
        !vs.have_fetched_missing_signatures) {
        log_notice(LD_DIR, "Time to fetch any signatures that we're missing.");
        dirvote_fetch_missing_signatures();
        vs.have_fetched_missing_signatures = 1;
    }
    if (vs.interval_starts && now > vs.interval_starts && !vs.have_published_consensus) {
        log_notice(LD_DIR, "Time to publish the consensus and discard old votes");
        dirvote_publish_consensus();
        // Must follow publishing, because it frees the consensus texts that publishing hands on.
        // The argument 0 keeps this period's votes as the previous ones.
        dirvote_clear_votes(0);
        vs.have_published_consensus = 1;
        // Comes after publishing so that a newly published consensus, once live, can set the
        // timing of the next period.
        dirvote_recalculate_timing(options, now);
    }
}

/* ---- The steps ---- */

void dirvote_perform_vote(void)
{
    crypto_pk_t *key = step_hooks.get_signing_key();
    authority_cert_t *cert = step_hooks.get_cert();
    if (!key || !cert) {
        log_warn(LD_NET, "Didn't find key/certificate to generate v3 vote");
        return;
    }
    // Checked against the wall clock, not the time dirvote_act was given.
    if (cert->expires < time(nullptr)) {
        log_warn(LD_NET, "Can't generate v3 vote with expired certificate");
        return;
    }
    networkstatus_t *ns = step_hooks.generate_vote_obj(key, cert);
    if (!ns)
        return;
    char *text = format_networkstatus_vote(key, ns);
    networkstatus_vote_free(ns);
    if (!text)
        return;
    const char *msg = "";
    int status = 0;
    // Our own vote is stored by the same function that yields a pending vote from text, so it
    // counts like any other when the consensus is computed. If it is refused, nothing is posted.
    pending_vote_t *pv = dirvote_add_vote(text, &msg, &status);
    mox_free(text);
    if (!pv) {
        log_warn(LD_DIR, "Couldn't store my own vote! (I told myself, '%s'.)", msg);
        return;
    }
    // Sends the text kept in the stored vote, as the local copy is already freed.
    step_hooks.post_to_dirservers(DIR_PURPOSE_UPLOAD_STATUS_VOTE, ROUTER_PURPOSE_GENERAL,
                                  V3_DIRINFO, pv->vote_body->dir, pv->vote_body->dir_len, 0);
    log_notice(LD_DIR, "Vote posted.");
}

void dirvote_fetch_missing_votes(void)
{
    smartlist_t *missing = smartlist_new();
    for (const dir_server_t *ds : smartlist_items<const dir_server_t>(
             router_get_trusted_dir_servers())) {
        if (!(ds->type & V3_DIRINFO))
            continue;
        // Pending votes count as present, so only authorities with no vote here for this period's
        // computation are asked about.
        if (!dirvote_get_vote(ds->v3_identity_digest, DGV_BY_ID | DGV_INCLUDE_PENDING)) {
            char *hex = static_cast<char *>(mox_malloc(HEX_DIGEST_LEN + 1));
            base16_encode(hex, HEX_DIGEST_LEN + 1, ds->v3_identity_digest, DIGEST_LEN);
            smartlist_add(missing, hex);
        }
    }
    if (smartlist_len(missing)) {
        char *list = smartlist_join_strings(missing, " ", 0, nullptr);
        log_notice(LD_DIR,
                   "We're missing votes from %d authorities (%s). Asking every other authority "
                   "for a copy.",
                   smartlist_len(missing), list);
        mox_free(list);
        // One request names all the missing votes: the identities of two absent authorities A and
        // B are joined as "A+B". The list with spaces above is for the log only.
        char *resource = smartlist_join_strings(missing, "+", 0, nullptr);
        step_hooks.get_from_all_authorities(DIR_PURPOSE_FETCH_STATUS_VOTE, ROUTER_PURPOSE_GENERAL,
                                            resource);
        mox_free(resource);
    }
    SMARTLIST_FOREACH(missing, char *, c, mox_free(c));
    smartlist_free(missing);
}

/* Whether some pending vote knows the Running flag: a consensus without it would make clients
 * treat every relay as down. */
static int some_vote_knows_running(void)
{
    for (const pending_vote_t *pv : smartlist_items<const pending_vote_t>(pending_votes)) {
        if (smartlist_contains_string(pv->vote->known_flags, "Running"))
            return 1;
    }
    return 0;
}

/* Keeps every pending vote's exact text in the data directory, for debugging a consensus. */
static void write_v3_status_votes(void)
{
    smartlist_t *chunks = smartlist_new();
    for (const pending_vote_t *pv : smartlist_items<const pending_vote_t>(pending_votes)) {
        // A chunk only borrows the vote's text. The cleanup below frees the chunks and leaves the
        // bytes to the votes.
        auto *c = static_cast<sized_chunk_t *>(mox_malloc(sizeof(sized_chunk_t)));
        c->bytes = pv->vote_body->dir;
        c->len = pv->vote_body->dir_len;
        smartlist_add(chunks, c);
    }
    char *fname = options_get_datadir_fname(get_options(), "v3-status-votes");
    // A failed write only warns, since the consensus does not depend on this file.
    if (write_chunks_to_file(fname, chunks, 0, 0) < 0)
        log_warn(LD_FS, "Couldn't write the pending votes to %s.", fname);
    mox_free(fname);
    SMARTLIST_FOREACH(chunks, sized_chunk_t *, c, mox_free(c));
    smartlist_free(chunks);
}

/* The legacy pair to sign with, when V3AuthUseLegacyKey asks for one and it is usable. */
static void get_legacy_pair(char *digest_out, const char **digest, crypto_pk_t **key)
{
    *digest = nullptr;
    *key = nullptr;
    // Both results stay null unless the option is set, the legacy certificate exists and its
    // digest can be computed, so the key is never given without its digest.
    if (!get_options()->V3AuthUseLegacyKey)
        return;
    authority_cert_t *legacy = step_hooks.get_legacy_cert();
    if (!legacy)
        return;
    // digest_out needs DIGEST_LEN bytes and must outlive the use of *digest, which points into it.
    if (crypto_pk_get_digest(legacy->identity_key, digest_out) < 0) {
        log_warn(LD_BUG, "Unable to compute digest of legacy v3 identity key");
        return;
    }
    *digest = digest_out;
    *key = step_hooks.get_legacy_signing_key();
}

/* Computes and parses the consensus of each flavor into fresh (both entries empty at first).
 * The number of flavors made. */
static int compute_each_flavor(pending_consensus_t *fresh, int n_voters)
{
    // Used below without a null check: the caller has to make sure there is a certificate, as
    // dirvote_compute_consensuses does.
    const authority_cert_t *cert = step_hooks.get_cert();
    char legacy_digest[DIGEST_LEN];
    const char *legacy_id = nullptr;
    crypto_pk_t *legacy_key = nullptr;
    get_legacy_pair(legacy_digest, &legacy_id, &legacy_key);
    // Holds borrowed pointers to the parsed votes, so only the list itself is freed at the end.
    smartlist_t *votes = smartlist_new();
    for (pending_vote_t *pv : smartlist_items<pending_vote_t>(pending_votes))
        smartlist_add(votes, pv->vote);
    int n_made = 0;
    for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
        const char *name = networkstatus_get_flavor_name((consensus_flavor_t)flav);
        char *body = step_hooks.compute_consensus(
            votes, n_voters, cert->identity_key, step_hooks.get_signing_key(), legacy_id,
            legacy_key, (consensus_flavor_t)flav);
        // A flavor that fails leaves its entry in fresh empty and does not stop the others.
        if (!body) {
            log_warn(LD_DIR, "Couldn't generate a %s consensus at all!", name);
            continue;
        }
        // Reading our own text back proves that it parses before it is offered, and gives the
        // structure that signatures are checked on.
        networkstatus_t *consensus =
            networkstatus_parse_vote_from_string(body, nullptr, NS_TYPE_CONSENSUS);
        if (!consensus) {
            log_warn(LD_DIR, "Couldn't parse %s consensus we generated!", name);
            mox_free(body);
            continue;
        }
        /* Marks our own signature good, so that the detached document carries it. */
        (void)step_hooks.check_consensus_signature(consensus, -1);
        // Ownership of the text and the structure passes to the caller through fresh.
        fresh[flav].body = body;
        fresh[flav].consensus = consensus;
        ++n_made;
    }
    smartlist_free(votes);
    return n_made;
}

/* Offers every detached-signature document that came before our consensus to it. */
static void add_queued_signatures(void)
{
    smartlist_t *queued = dirvote_pending_consensus_signature_list();
    int n_added = 0;
    for (char *body : smartlist_items<char>(queued)) {
        const char *msg = nullptr;
        const int r = step_hooks.add_signatures_to_all_pending(body, "pending", &msg);
        if (r < 0)
            log_warn(LD_DIR, "Could not add queued signature to new consensus: %s",
                     msg ? msg : "???");
        else
            n_added += r;
        // Freed whether or not its signatures were accepted, so a refused document is not offered
        // again. The list is emptied after the loop because its pointers are stale by then.
        mox_free(body);
    }
    if (n_added)
        log_notice(LD_DIR, "Added %d pending signatures while building consensus.", n_added);
    smartlist_clear(queued);
}

// Returns 0 once the consensuses are installed and the signatures handed over for upload, or -1.
// The new results are built apart from the pending ones, so a failure leaves the pending
// consensuses and signatures as they were.
int dirvote_compute_consensuses(void)
{
    const int n_voters = get_n_authorities(V3_DIRINFO);
    const int n_votes = smartlist_len(dirvote_pending_vote_list());
    // Demands more than half of all known authorities, not of those that voted: with 9
    // authorities, 4 votes are refused and 5 are enough, and with 8 it also takes 5. Past this
    // point the list of pending votes exists and is not empty, which the helpers below rely on.
    if (n_votes <= n_voters / 2) {
        log_warn(LD_DIR, "We don't have enough votes to generate a consensus: %d of %d", n_votes,
                 n_voters / 2 + 1);
        return -1;
    }
    if (!some_vote_knows_running()) {
        log_warn(LD_DIR, "Nobody has voted on the Running flag. Generating and publishing a "
                         "consensus without Running nodes would make many clients stop working. "
                         "Not generating a consensus!");
        return -1;
    }
    if (!step_hooks.get_cert()) {
        log_warn(LD_DIR, "Can't generate consensus without a certificate.");
        return -1;
    }
    // Done before the computation, so the votes are on disk even if it fails.
    write_v3_status_votes();
    pending_consensus_t fresh[N_CONSENSUS_FLAVORS];
    // Entries of flavors that fail must read as empty, both when signatures are extracted and when
    // the entries are cleared.
    memset(fresh, 0, sizeof(fresh));
    // One flavor is enough to go on. With none made, fresh holds nothing to free.
    if (!compute_each_flavor(fresh, n_voters)) {
        log_warn(LD_DIR, "Couldn't generate any consensus flavors at all.");
        return -1;
    }
    char *sigs = step_hooks.get_detached_signatures(fresh, N_CONSENSUS_FLAVORS);
    if (!sigs) {
        log_warn(LD_DIR, "Couldn't extract signatures.");
        for (pending_consensus_t &pc : fresh)
            pending_consensus_clear(&pc);
        return -1;
    }
    dirvote_clear_pending_consensuses();
    // Copies the pointers and with them the ownership, so from here on fresh must not be cleared.
    memcpy(pending_consensuses, fresh, sizeof(fresh));
    dirvote_set_pending_detached_signatures(sigs);
    // Needs the new consensuses in place, because the queued signatures are added to the pending
    // ones.
    add_queued_signatures();
    log_notice(LD_DIR, "Consensus computed; uploading signature(s)");
    // Reads pending_signatures rather than sigs: if the document is replaced while queued
    // signatures are added, the replacement is sent and sigs is no longer valid.
    step_hooks.post_to_dirservers(DIR_PURPOSE_UPLOAD_CONSENSUS_SIGS, ROUTER_PURPOSE_GENERAL,
                                  V3_DIRINFO, pending_signatures, strlen(pending_signatures), 0);
    log_notice(LD_DIR, "Signature(s) posted.");
    return 0;
}

void dirvote_fetch_missing_signatures(void)
{
    int need = 0;
    for (pending_consensus_t &pc : pending_consensuses) {
        // Any result but 1 asks for more signatures, while dirvote_publish_consensus accepts
        // whatever is not negative. A result of 0 thus still triggers a fetch but does not block
        // publishing.
        if (pc.consensus && step_hooks.check_consensus_signature(pc.consensus, -1) != 1)
            need = 1;
    }
    // A single request is sent however many flavors lack signatures.
    if (need)
        step_hooks.get_from_all_authorities(DIR_PURPOSE_FETCH_DETACHED_SIGNATURES,
                                            ROUTER_PURPOSE_GENERAL, nullptr);
}

// Flavors are handled separately, so one without a consensus or with too few good signatures does
// not hold back the other. The entries are kept; dirvote_act clears them right afterwards.
void dirvote_publish_consensus(void)
{
    for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
        const char *name = networkstatus_get_flavor_name((consensus_flavor_t)flav);
        mox_assert(name);
        pending_consensus_t &pc = pending_consensuses[flav];
        if (!pc.consensus || step_hooks.check_consensus_signature(pc.consensus, 1) < 0) {
            log_warn(LD_DIR, "Not enough info to publish pending %s consensus", name);
            continue;
        }
        // A nonzero result means that the consensus was not accepted. It is only logged, and
        // dirvote_act still moves on to the next period.
        if (step_hooks.set_current_consensus(pc.body, name, 0))
            log_warn(LD_DIR, "Error publishing %s consensus", name);
        else
            log_notice(LD_DIR, "Published %s consensus", name);
    }
}
