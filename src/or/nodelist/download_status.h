/* The retry bookkeeping of documents that are downloaded: when each may be fetched again, on
 * the schedule of its kind, and how often fetching it failed. */
#ifndef MOX_OR_NODELIST_DOWNLOAD_STATUS_H
#define MOX_OR_NODELIST_DOWNLOAD_STATUS_H

#include <ctime>

#include "or/or.h"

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
