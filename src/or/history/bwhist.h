/* Bandwidth history: the bytes relayed and the bytes the directory server moved, second by
 * second. From them come the observed bandwidth of the descriptor (the best ten-second rate),
 * the per-period "*-history" lines of the extra-info document, and the state-file rows that
 * carry the last day across restarts. */
#ifndef MOX_OR_HISTORY_BWHIST_H
#define MOX_OR_HISTORY_BWHIST_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/util.h"

struct or_state_t;

/* Seconds in the rolling window whose best sum is a period's maximum. */
inline constexpr int NUM_SECS_ROLLING_MEASURE = 10;
/* Length of one published period. */
inline constexpr int NUM_SECS_BW_SUM_INTERVAL = 4 * 60 * 60;
/* Finished periods kept: one day. */
inline constexpr int NUM_TOTALS = 24 * 60 * 60 / NUM_SECS_BW_SUM_INTERVAL;
/* State-file groups older than this are not loaded. */
inline constexpr int BWHIST_MAX_STATE_AGE = 24 * 60 * 60;

/* One history of byte counts. */
struct bw_array_t {
    uint64_t obs[NUM_SECS_ROLLING_MEASURE];
    int cur_obs_idx;
    time_t cur_obs_time;
    /* Sum of the ring's slots other than the current one. */
    uint64_t total_obs;
    /* Best ten-second sum of the current period. */
    uint64_t max_total;
    uint64_t total_in_period;
    /* When the current period ends. */
    time_t next_period;
    int next_max_idx;
    int num_maxes_set;
    uint64_t maxima[NUM_TOTALS];
    uint64_t totals[NUM_TOTALS];
};

/* A zeroed history starting at the current time. Caller frees with bw_array_free. */
bw_array_t *bw_array_new(void);
/* Frees b; null is ignored. */
void bw_array_free(bw_array_t *b);
/* Replaces the four histories by new empty ones. */
void bw_arrays_init(void);
/* Frees the four histories. */
void bw_arrays_free_all(void);

/* Counts relayed bytes and directory-server bytes at `when`; an earlier time than the last
 * counted second is ignored. */
void rep_hist_note_bytes_read(size_t num_bytes, time_t when);
void rep_hist_note_bytes_written(size_t num_bytes, time_t when);
void rep_hist_note_dir_bytes_read(size_t num_bytes, time_t when);
void rep_hist_note_dir_bytes_written(size_t num_bytes, time_t when);

/* Observed bandwidth in bytes per second: the smaller of the best read and best write
 * ten-second sums of the finished periods, divided by ten. */
int rep_hist_bandwidth_assess(void);
/* The "write-history", "read-history", "dirreq-write-history" and "dirreq-read-history" lines
 * of the histories that finished a period. Caller frees. */
char *rep_hist_get_bandwidth_lines(void);

/* Writes the four BWHistory groups into state. */
void rep_hist_update_state(or_state_t *state);
/* Reads the four BWHistory groups back. 0, or -1 with *err set (caller frees) and all four
 * histories empty. */
MOX_MUST_CHECK int rep_hist_load_state(or_state_t *state, char **err);

#ifdef BWHIST_PRIVATE
/* Adds n bytes to b at `when`, first closing the seconds (and periods) passed since. */
void add_obs(bw_array_t *b, time_t when, uint64_t n);
/* The four histories, borrowed; null before bw_arrays_init. */
bw_array_t *bwhist_read_array(void);
bw_array_t *bwhist_write_array(void);
bw_array_t *bwhist_dir_read_array(void);
bw_array_t *bwhist_dir_write_array(void);
#endif

#endif
