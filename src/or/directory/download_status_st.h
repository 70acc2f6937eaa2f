/* The retry bookkeeping of one document that is downloaded. */
#ifndef MOX_OR_DIRECTORY_DOWNLOAD_STATUS_ST_H
#define MOX_OR_DIRECTORY_DOWNLOAD_STATUS_ST_H

#include <cstdint>
#include <ctime>

#include "or/or.h"

enum download_schedule_t { DL_SCHED_GENERIC = 0, DL_SCHED_CONSENSUS = 1, DL_SCHED_BRIDGE = 2 };
enum download_want_authority_t { DL_WANT_ANY_DIRSERVER = 0, DL_WANT_AUTHORITY = 1 };
enum download_schedule_increment_t {
    DL_SCHED_INCREMENT_FAILURE = 0,
    DL_SCHED_INCREMENT_ATTEMPT = 1
};
/* Failure and attempt counts of 255 both mark a download as impossible. */
#define IMPOSSIBLE_TO_DOWNLOAD 255

/* When a document may be fetched again, and how often fetching it failed. */
struct download_status_t {
    time_t next_attempt_at;
    uint8_t n_download_failures;
    uint8_t n_download_attempts;
    download_schedule_t schedule;
    download_want_authority_t want_authority;
    download_schedule_increment_t increment_on;
};

#endif
