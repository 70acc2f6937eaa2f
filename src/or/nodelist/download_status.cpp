/*
 * Keeps the retry state of one download: how often it was attempted, how often it failed, and the
 * earliest time of the next try. A reset or counted event first updates the counts, then
 * find_dl_schedule picks the list of delays that applies at that moment, and
 * download_status_schedule_get_delay turns the relevant count into a delay and writes
 * next_attempt_at. The schedule is looked up anew each time, so a status can move to another list
 * while its counts carry on. All state lives in the caller's download_status_t, and
 * download_status_is_ready only reads it.
 */
#include "or/nodelist/download_status.h"

#include "or/config/roles.h"

#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/directory/download_status_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/identity/router_keys.h"
#include "or/identity/router_self.h"

/* A delay in a schedule that means "no further attempt". */
constexpr int DL_DELAY_NEVER = INT32_MAX;
/* Counts stop here when incremented; 255 is kept for "impossible". */
constexpr uint8_t DL_COUNT_MAX = IMPOSSIBLE_TO_DOWNLOAD - 1;

/* The schedule (int * delays in seconds) that the status follows at now. Borrowed from the
 * options. */
static const smartlist_t *find_dl_schedule(const download_status_t *dls,
                                           const or_options_t *options, time_t now)
{
    switch (dls->schedule) {
    case DL_SCHED_GENERIC:
        return dir_server_mode(options) ? options->TestingServerDownloadSchedule
                                        : options->TestingClientDownloadSchedule;
    case DL_SCHED_CONSENSUS:
        // The order of these tests matters: the bootstrap schedules are reached only by an
        // instance that may use multiple directories and is still bootstrapping at now. Among
        // those, want_authority matters only when extra fallbacks may be used; otherwise the
        // authority-only list applies.
        if (!networkstatus_consensus_can_use_multiple_directories(options))
            return options->TestingServerConsensusDownloadSchedule;
        if (!networkstatus_consensus_is_bootstrapping(now))
            return options->TestingClientConsensusDownloadSchedule;
        if (!networkstatus_consensus_can_use_extra_fallbacks(options))
            return options->ClientBootstrapConsensusAuthorityOnlyDownloadSchedule;
        return dls->want_authority == DL_WANT_AUTHORITY
                   ? options->ClientBootstrapConsensusAuthorityDownloadSchedule
                   : options->ClientBootstrapConsensusFallbackDownloadSchedule;
    case DL_SCHED_BRIDGE:
        return options->TestingBridgeDownloadSchedule;
    }
    mox_assert_unreached();
    return nullptr;
}

/* The delay at the status's position in schedule; sets next_attempt_at from it. */
static int download_status_schedule_get_delay(download_status_t *dls, const smartlist_t *schedule,
                                              time_t now)
{
    mox_assert(dls);
    mox_assert(schedule);
    /* The option layer never hands out an empty list; an empty one here would be read past. */
    mox_assert(smartlist_len(schedule) > 0);
    // The position is the count of whichever event this status follows, so the same counts can
    // lead to different entries.
    const int pos = dls->increment_on == DL_SCHED_INCREMENT_ATTEMPT ? dls->n_download_attempts
                                                                    : dls->n_download_failures;
    int delay;
    // With delays 0, 60, 300, position 1 gives 60, and position 7 is past the end and repeats the
    // last entry, 300. Position 255 marks an impossible download and gives DL_DELAY_NEVER instead
    // of that last entry.
    if (pos < smartlist_len(schedule))
        delay = *smartlist_get_as<int>(schedule, pos);
    else if (pos == IMPOSSIBLE_TO_DOWNLOAD)
        delay = DL_DELAY_NEVER;
    else
        delay = *smartlist_get_as<int>(schedule, smartlist_len(schedule) - 1);
    // A negative delay would put the next attempt in the past and make the TIME_MAX - delay below
    // overflow.
    mox_assert(delay >= 0);
    /* A sum that would pass never is never, not a time in the past. */
    if (delay != DL_DELAY_NEVER && now <= TIME_MAX - delay)
        dls->next_attempt_at = now + delay;
    else
        dls->next_attempt_at = TIME_MAX;
    return delay;
}

/* The debug line of an increment: what happened to item, and when it is tried again. */
static void download_status_log_helper(const char *item, int advanced, const char *action,
                                       const char *not_advanced_phrase, int count, int delay,
                                       time_t next, time_t now)
{
    if (!item)
        return;
    // When the schedule did not advance, delay and next say nothing about this event, so only the
    // phrase is logged.
    if (!advanced)
        log_debug(LD_DIR, "%s %s %d time(s); I'll try again %s.", item, action, count,
                  not_advanced_phrase);
    else if (delay == 0)
        log_debug(LD_DIR, "%s %s %d time(s); I'll try again immediately.", item, action, count);
    else if (next < TIME_MAX)
        log_debug(LD_DIR, "%s %s %d time(s); I'll try again in %d seconds.", item, action, count,
                  (int)(next - now));
    else
        log_debug(LD_DIR, "%s %s %d time(s); Giving up for a while.", item, action, count);
}

void download_status_reset(download_status_t *dls)
{
    mox_assert(dls);
    // Either count at the marker value is enough to keep the download impossible; zeroing the
    // counts would make it eligible again.
    if (dls->n_download_failures == IMPOSSIBLE_TO_DOWNLOAD ||
        dls->n_download_attempts == IMPOSSIBLE_TO_DOWNLOAD)
        return;
    const time_t now = approx_time();
    const smartlist_t *schedule = find_dl_schedule(dls, get_options(), now);
    dls->n_download_failures = 0;
    dls->n_download_attempts = 0;
    /* With both counts at 0 the position is entry 0, whichever event the status counts. */
    (void)download_status_schedule_get_delay(dls, schedule, now);
}

// On an attempt-counted status only the failure count can change here: next_attempt_at was already
// set when the attempt was counted, and TIME_MAX is returned in its place.
time_t download_status_increment_failure(download_status_t *dls, int status_code, const char *item,
                                         int server, time_t now)
{
    mox_assert(dls);
    /* A busy directory server is no failure of the document. */
    if (!(status_code == 503 && !server) && dls->n_download_failures < DL_COUNT_MAX)
        ++dls->n_download_failures;
    const int attempt_based = dls->increment_on == DL_SCHED_INCREMENT_ATTEMPT;
    int delay = 0;
    if (!attempt_based) {
        // Attempts are counted here too, because download_status_is_ready limits both counts. A
        // 503 while not a server raises only this one: with 2 failures and 2 attempts it leaves 2
        // and 3, and the delay at position 2 is applied again from now.
        if (dls->n_download_attempts < DL_COUNT_MAX)
            ++dls->n_download_attempts;
        delay =
            download_status_schedule_get_delay(dls, find_dl_schedule(dls, get_options(), now), now);
    }
    download_status_log_helper(item, !attempt_based, "failed", "concurrently",
                               dls->n_download_failures, delay, dls->next_attempt_at, now);
    return attempt_based ? TIME_MAX : dls->next_attempt_at;
}

time_t download_status_increment_attempt(download_status_t *dls, const char *item, time_t now)
{
    mox_assert(dls);
    if (dls->increment_on == DL_SCHED_INCREMENT_FAILURE) {
        log_info(LD_BUG, "Tried to launch an attempt-based connection on a failure-based "
                         "schedule.");
        return TIME_MAX;
    }
    // The count rises before the lookup, so the first attempt after a reset uses entry 1; entry 0
    // was already used by the reset.
    if (dls->n_download_attempts < DL_COUNT_MAX)
        ++dls->n_download_attempts;
    const int delay =
        download_status_schedule_get_delay(dls, find_dl_schedule(dls, get_options(), now), now);
    download_status_log_helper(item, 1, "attempted", "on failure", dls->n_download_attempts, delay,
                               dls->next_attempt_at, now);
    return dls->next_attempt_at;
}

// Both limits are inclusive, and a next attempt due exactly at now counts as ready. An impossible
// download, with a count of 255, is refused for any max_failures below that.
int download_status_is_ready(const download_status_t *dls, time_t now, int max_failures)
{
    return dls->n_download_failures <= max_failures && dls->n_download_attempts <= max_failures &&
           dls->next_attempt_at <= now;
}

int download_status_get_n_failures(const download_status_t *dls)
{
    mox_assert(dls);
    return dls->n_download_failures;
}

int download_status_get_n_attempts(const download_status_t *dls)
{
    mox_assert(dls);
    return dls->n_download_attempts;
}

time_t download_status_get_next_attempt_at(const download_status_t *dls)
{
    mox_assert(dls);
    return dls->next_attempt_at;
}
