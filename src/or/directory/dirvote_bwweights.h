/* The consensus's "bandwidth-weights" line: the bandwidth totals of guards, middles, exits and
 * relays that are both, the case analysis that balances the three positions of a circuit, and
 * the check of a set of weights against those totals. */
#ifndef MOX_OR_DIRECTORY_DIRVOTE_BWWEIGHTS_H
#define MOX_OR_DIRECTORY_DIRVOTE_BWWEIGHTS_H

#include <cstdint>

#include "common/util.h"
#include "or/or.h"

struct routerstatus_t;
struct smartlist_t;

enum bw_weights_error_t {
    BW_WEIGHTS_NO_ERROR = 0,
    BW_WEIGHTS_RANGE_ERROR = 1,
    BW_WEIGHTS_SUMG_ERROR = 2,
    BW_WEIGHTS_SUME_ERROR = 3,
    BW_WEIGHTS_SUMD_ERROR = 4,
    BW_WEIGHTS_BALANCE_MID_ERROR = 5,
    BW_WEIGHTS_BALANCE_EG_ERROR = 6,
};

/* Adds the consensus bandwidth of rs to the totals: guards (G), middles (M), exits (E), both
 * (D) and all (T). A guard fraction splits a guard's bandwidth. */
void update_total_bandwidth_weights(const routerstatus_t *rs, int is_exit, int is_guard,
                                    int64_t *G, int64_t *M, int64_t *E, int64_t *D, int64_t *T);
/* Appends the "bandwidth-weights" line (owned by chunks) and returns 1, or appends nothing and
 * returns 0 after a warning. */
int networkstatus_compute_bw_weights_v10(smartlist_t *chunks, int64_t G, int64_t M, int64_t E,
                                         int64_t D, int64_t T, int64_t weight_scale);
/* Whether the weights sum up, lie in range and (with do_balance) balance the totals. */
bw_weights_error_t networkstatus_check_weights(int64_t Wgg, int64_t Wgd, int64_t Wmg, int64_t Wme,
                                               int64_t Wmd, int64_t Wee, int64_t Wed,
                                               int64_t weight_scale, int64_t G, int64_t M,
                                               int64_t E, int64_t D, int64_t T, int64_t margin,
                                               int do_balance);

/* Finds "key=" at the start of params or after a blank, and reads its value as an integer
 * from min to max into *out: 1 when found and valid, 0 when absent, -1 when the value is bad
 * (*bad_element_out then points at the element, within params). */
int dirvote_find_param_in_text(const char *params, const char *key, uint64_t min, uint64_t max,
                               uint64_t *out, const char **bad_element_out);
/* The weight scale named in the joined consensus parameters (may be null): the default when
 * absent, and after a warning when bad. */
int64_t dirvote_weight_scale_from_params(const char *params);

#endif
