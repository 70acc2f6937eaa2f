/* The retry bookkeeping of downloaded documents: when a document may be fetched again after a
 * failure or an attempt, along the schedule that its status names. Main thread only. */
#ifndef MOX_OR_MAINLOOP_DOWNLOAD_STATUS_H
#define MOX_OR_MAINLOOP_DOWNLOAD_STATUS_H

#include <ctime>

#include "or/directory/download_status_st.h"
#include "or/or.h"

/* What the consensus schedule depends on in the node list, asked in this order. An unset
 * question answers 0. */
struct download_status_consensus_hooks_t {
    /* Whether consensus fetches may go to several directories at once. */
    int (*can_use_multiple_directories)(const or_options_t *options);
    /* Whether no reasonably live consensus is held or waits for its certificates. */
    int (*is_bootstrapping)(time_t now);
    /* Whether there are fallback directories besides the authorities to ask. */
    int (*can_use_extra_fallbacks)(const or_options_t *options);
};
/* Installs the questions (copied); null clears them. */
void download_status_set_consensus_hooks(const download_status_consensus_hooks_t *hooks);

/* Unless the download is impossible: both counts to 0, the next attempt at the first interval
 * of its schedule (from the cached time). */
void download_status_reset(download_status_t *dls);
/* Counts a failure (HTTP status status_code, 0 for none) and moves the next attempt; returns
 * it. item names the document in logs and may be null. */
time_t download_status_increment_failure(download_status_t *dls, int status_code, const char *item,
                                         int server, time_t now);
/* Counts an attempt on an attempt-counted status and moves the next attempt; returns it
 * (TIME_MAX, and nothing changes, on a failure-counted status). */
time_t download_status_increment_attempt(download_status_t *dls, const char *item, time_t now);
/* Whether the status allows an attempt now within max_failures. */
int download_status_is_ready(const download_status_t *dls, time_t now, int max_failures);
int download_status_get_n_failures(const download_status_t *dls);
int download_status_get_n_attempts(const download_status_t *dls);
time_t download_status_get_next_attempt_at(const download_status_t *dls);

#endif
