/* Path-bias accounting: how often the circuits through each entry guard are built, closed
 * normally and used successfully, judged against thresholds that warn about (and optionally
 * disable) a guard whose circuits fail too often; and the probe that tests a circuit whose
 * streams all failed before it is counted as unusable. */
#ifndef MOX_OR_CIRCUIT_CIRCPATHBIAS_H
#define MOX_OR_CIRCUIT_CIRCPATHBIAS_H

#include "common/util.h"
#include "or/or.h"

struct entry_guard_t;

/* pathbias_shouldcount values. */
#define PATHBIAS_SHOULDCOUNT_UNDECIDED 0
#define PATHBIAS_SHOULDCOUNT_IGNORED 1
#define PATHBIAS_SHOULDCOUNT_COUNTED 2

/* 1 when circ is counted for path bias (the decision is recorded on the circuit), else 0. */
int pathbias_should_count(origin_circuit_t *circ);
/* The answer for a circuit's second hop arrived: counts one build attempt on its guard, once.
 * 0, or -1 when the guard is disabled (the caller closes the circuit with that reason). */
MOX_MUST_CHECK int pathbias_count_build_attempt(origin_circuit_t *circ);
/* The circuit completed; call before it is marked as opened. */
void pathbias_count_build_success(origin_circuit_t *circ);
/* A stream or an onion-service step was attempted on circ. */
void pathbias_count_use_attempt(origin_circuit_t *circ);
/* A stream on circ succeeded; the guard is credited when the circuit closes. */
void pathbias_mark_use_success(origin_circuit_t *circ);
/* The streams of circ detached: a success goes back to an attempt. */
void pathbias_mark_use_rollback(origin_circuit_t *circ);
/* Asked before an origin circuit is marked for close (or reused for another purpose): -1 when
 * a probe was sent and the circuit must stay open until it is answered, else 0 after counting
 * the circuit. */
int pathbias_check_close(origin_circuit_t *ocirc, int reason);
/* A recognized relay cell arrived on a path-bias testing circuit: checks it as the answer to
 * the circuit's probe. 0 when it was the expected answer (the circuit is then closed as
 * finished), else negative. */
int pathbias_check_probe_response(circuit_t *circ, const cell_t *cell);
/* circ was abandoned after its build timeout. */
void pathbias_count_timeout(origin_circuit_t *circ);

/* Closed successes plus the guard's open circuits that are built and not failed. */
double pathbias_get_close_success_count(const entry_guard_t *guard);
/* Use successes plus the guard's open circuits in use. */
double pathbias_get_use_success_count(const entry_guard_t *guard);
/* The thresholds: an option with a valid value, else the consensus parameter. */
double pathbias_get_extreme_rate(const or_options_t *options);
double pathbias_get_extreme_use_rate(const or_options_t *options);
int pathbias_get_dropguards(const or_options_t *options);
/* "new", "build attempted", ... "already counted"; "unknown" for other values. Static. */
const char *pathbias_state_to_string(int state);

#ifdef CIRCPATHBIAS_PRIVATE
int pathbias_get_min_circs(const or_options_t *options);
double pathbias_get_notice_rate(const or_options_t *options);
double pathbias_get_warn_rate(const or_options_t *options);
int pathbias_get_scale_threshold(const or_options_t *options);
int pathbias_get_min_use(const or_options_t *options);
double pathbias_get_notice_use_rate(const or_options_t *options);
int pathbias_get_scale_use_threshold(const or_options_t *options);
double pathbias_get_scale_ratio(const or_options_t *options);
/* The guard's unmarked counted origin circuits whose path state lies in [from, to]. */
int pathbias_count_circs_in_states(const entry_guard_t *guard, int from, int to);
/* Judges and scales guard's counts as a new build attempt (use attempt) does. */
void pathbias_measure_close_rate(entry_guard_t *guard);
void pathbias_scale_close_rates(entry_guard_t *guard);
void pathbias_measure_use_rate(entry_guard_t *guard);
void pathbias_scale_use_rates(entry_guard_t *guard);
/* Replaces the consensus-parameter source (null restores networkstatus_get_param). */
typedef int32_t (*pathbias_param_fn_t)(const networkstatus_t *ns, const char *name,
                                       int32_t default_val, int32_t min_val, int32_t max_val);
void pathbias_set_param_fn_for_testing(pathbias_param_fn_t fn);
#endif

#endif
