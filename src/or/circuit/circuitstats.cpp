/*
 * Learns how long circuit building takes, and derives from it when a circuit counts as too slow
 * (timeout_ms) and how long it is still measured (close_ms). Completed times and abandoned marks
 * enter one ring through circuit_build_times_add_time; circuit_build_times_set_timeout fits a
 * Pareto curve to that ring and reads both limits off it. A second ring of recent circuits reveals
 * a changed network and resets the learner, while a counter of non-live closes suspends recording.
 * circuit_build_times_update_state saves the times as a histogram, and
 * circuit_build_times_parse_state starts the record afresh and loads them back.
 */
#define CIRCUITSTATS_PRIVATE
#include "or/circuit/circuitstats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/confparse.h"
#include "or/config/or_options_st.h"
#include "or/config/statefile.h"
#include "or/control/control_events.h"
#include "or/mainloop/periodic.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"

// Starts zeroed, so both limits read as 0 ms until circuit_build_times_init or
// circuit_build_times_parse_state sets them. The two accessors below hand out this one object and
// not a copy.
static circuit_build_times_t circ_times;

const circuit_build_times_t *get_circuit_build_times(void)
{
    return &circ_times;
}

circuit_build_times_t *get_circuit_build_times_mutable(void)
{
    return &circ_times;
}

double get_circuit_build_timeout_ms(void)
{
    return circ_times.timeout_ms;
}

double get_circuit_build_close_time_ms(void)
{
    return circ_times.close_ms;
}

/* ---- Consensus parameters ---- */

static cbt_param_fn_t param_fn = nullptr;

// Null goes back to networkstatus_get_param. A replacement receives the default and the bounds but
// has to apply them itself, because cbt_param returns its result unchecked.
void circuit_build_times_set_param_fn_for_testing(cbt_param_fn_t fn)
{
    param_fn = fn;
}

/* The parameter from ns (null: the current consensus), logged at debug when learning is switched
 * off by option, as a reminder that the value goes unused. */
static int32_t cbt_param(const networkstatus_t *ns, const char *caller, const char *name,
                         int32_t default_val, int32_t min_val, int32_t max_val)
{
    const int32_t v = param_fn ? param_fn(ns, name, default_val, min_val, max_val)
                               : networkstatus_get_param(ns, name, default_val, min_val, max_val);
    const or_options_t *options = get_options();
    if (options && !options->LearnCircuitBuildTimeout)
        log_debug(LD_BUG, "%s() called, %s is %d", caller, name, (int)v);
    return v;
}

static int32_t circuit_build_times_max_timeouts(void)
{
    return cbt_param(nullptr, __func__, "cbtmaxtimeouts", CBT_DEFAULT_MAX_RECENT_TIMEOUT_COUNT,
                     CBT_MIN_MAX_RECENT_TIMEOUT_COUNT, CBT_MAX_MAX_RECENT_TIMEOUT_COUNT);
}

static int32_t circuit_build_times_default_num_xm_modes(void)
{
    return cbt_param(nullptr, __func__, "cbtnummodes", CBT_DEFAULT_NUM_XM_MODES,
                     CBT_MIN_NUM_XM_MODES, CBT_MAX_NUM_XM_MODES);
}

int32_t circuit_build_times_min_circs_to_observe(void)
{
    return cbt_param(nullptr, __func__, "cbtmincircs", CBT_DEFAULT_MIN_CIRCUITS_TO_OBSERVE,
                     CBT_MIN_MIN_CIRCUITS_TO_OBSERVE, CBT_MAX_MIN_CIRCUITS_TO_OBSERVE);
}

// The parameter is a whole percentage, so 80 becomes 0.8. The divisor has to stay a double:
// integer division would turn 80 into 0.
double circuit_build_times_quantile_cutoff(void)
{
    return cbt_param(nullptr, __func__, "cbtquantile", CBT_DEFAULT_QUANTILE_CUTOFF,
                     CBT_MIN_QUANTILE_CUTOFF, CBT_MAX_QUANTILE_CUTOFF) /
           100.0;
}

// Never below the timeout quantile, so that the close time read off the curve is not shorter than
// the timeout. With a cutoff of 80 and a close parameter of 75, the result is 0.8.
double circuit_build_times_close_quantile(void)
{
    // The percentage is rounded and not truncated because it went through a double: 57 / 100.0 *
    // 100 comes out just under 57, and a plain cast would give 56.
    const int32_t min = (int32_t)mox_lround(100 * circuit_build_times_quantile_cutoff());
    int32_t param = cbt_param(nullptr, __func__, "cbtclosequantile", CBT_DEFAULT_CLOSE_QUANTILE,
                              CBT_MIN_CLOSE_QUANTILE, CBT_MAX_CLOSE_QUANTILE);
    if (param < min) {
        log_warn(LD_DIR, "Consensus parameter cbtclosequantile is too small, raising to %d",
                 (int)min);
        param = min;
    }
    return param / 100.0;
}

static int32_t circuit_build_times_test_frequency(void)
{
    return cbt_param(nullptr, __func__, "cbttestfreq", CBT_DEFAULT_TEST_FREQUENCY,
                     CBT_MIN_TEST_FREQUENCY, CBT_MAX_TEST_FREQUENCY);
}

int32_t circuit_build_times_min_timeout(void)
{
    return cbt_param(nullptr, __func__, "cbtmintimeout", CBT_DEFAULT_TIMEOUT_MIN_VALUE,
                     CBT_MIN_TIMEOUT_MIN_VALUE, CBT_MAX_TIMEOUT_MIN_VALUE);
}

// In milliseconds, and never below the minimum timeout: a minimum of 10000 with a parameter of
// 5000 gives 10000. circuit_build_times_set_timeout_worker also uses this value as the floor of
// close_ms.
int32_t circuit_build_times_initial_timeout(void)
{
    const int32_t min = circuit_build_times_min_timeout();
    int32_t param =
        cbt_param(nullptr, __func__, "cbtinitialtimeout", CBT_DEFAULT_TIMEOUT_INITIAL_VALUE,
                  CBT_MIN_TIMEOUT_INITIAL_VALUE, CBT_MAX_TIMEOUT_INITIAL_VALUE);
    if (param < min) {
        log_warn(LD_DIR, "Consensus parameter cbtinitialtimeout is too small, raising to %d",
                 (int)min);
        param = min;
    }
    return param;
}

int32_t circuit_build_times_recent_circuit_count(const networkstatus_t *ns)
{
    return cbt_param(ns, __func__, "cbtrecentcount", CBT_DEFAULT_RECENT_CIRCUITS,
                     CBT_MIN_RECENT_CIRCUITS, CBT_MAX_RECENT_CIRCUITS);
}

// Any one of the four causes switches learning off, and having no options loaded counts as
// switched off by configuration. Nothing is cached, so the answer can change between two calls
// when the consensus, the options or the outcome of the last state write changes; code that
// records results has to ask each time.
int circuit_build_times_disabled(void)
{
    const or_options_t *options = get_options();
    const int consensus_disabled =
        cbt_param(nullptr, __func__, "cbtdisabled", CBT_DEFAULT_LEARNING_DISABLED,
                  CBT_MIN_LEARNING_DISABLED, CBT_MAX_LEARNING_DISABLED);
    const int config_disabled = !options || !options->LearnCircuitBuildTimeout;
    const int dirauth_disabled = options && options->AuthoritativeDir;
    const int state_disabled = did_last_state_file_write_fail() ? 1 : 0;
    if (consensus_disabled || config_disabled || dirauth_disabled || state_disabled) {
        log_debug(LD_CIRC,
                  "CircuitBuildTime learning is disabled. Consensus=%d, Config=%d, AuthDir=%d, "
                  "StateFile=%d",
                  consensus_disabled, config_disabled, dirauth_disabled, state_disabled);
        return 1;
    }
    return 0;
}

// CircuitBuildTimeout is in seconds and the result in milliseconds: 30 gives 30000. The minimum is
// imposed on the configured value only while learning is on; with learning off a low setting
// stands as it is. An unset or zero option falls through to the consensus value.
double circuit_build_times_get_initial_timeout(void)
{
    const or_options_t *options = get_options();
    if (options && options->CircuitBuildTimeout) {
        double timeout = options->CircuitBuildTimeout * 1000.0;
        if (!circuit_build_times_disabled() && timeout < circuit_build_times_min_timeout()) {
            log_warn(LD_CIRC, "Config CircuitBuildTimeout too low. Setting to %ds",
                     (int)(circuit_build_times_min_timeout() / 1000));
            timeout = circuit_build_times_min_timeout();
        }
        return timeout;
    }
    return circuit_build_times_initial_timeout();
}

/* ---- The record ---- */

void circuit_build_times_free_timeouts(circuit_build_times_t *cbt)
{
    if (!cbt)
        return;
    mox_free(cbt->liveness.timeouts_after_firsthop);
    // A length of zero means that there is no ring. It also differs from every usable length, so
    // circuit_build_times_new_consensus_params allocates a new ring once learning is on again.
    cbt->liveness.num_recent_circs = 0;
    cbt->liveness.after_firsthop_idx = 0;
}

void circuit_build_times_init(circuit_build_times_t *cbt)
{
    // The record must be zeroed or already initialised, because its old ring is released here.
    // This has to come before the memset, which would wipe the pointer and leak the ring.
    circuit_build_times_free_timeouts(cbt);
    memset(cbt, 0, sizeof(*cbt));
    // With learning off no ring is allocated, and the functions that use it return early on the
    // missing ring.
    if (!circuit_build_times_disabled()) {
        cbt->liveness.num_recent_circs = circuit_build_times_recent_circuit_count(nullptr);
        cbt->liveness.timeouts_after_firsthop =
            static_cast<int8_t *>(mox_calloc((size_t)cbt->liveness.num_recent_circs, 1));
    }
    // Until there are enough results for a fit, both limits share the same starting value.
    cbt->close_ms = cbt->timeout_ms = circuit_build_times_get_initial_timeout();
    cbt_control_event_buildtimeout_set(cbt, BUILDTIMEOUT_SET_EVENT_RESET);
}

/* Forgets every result; the recent-circuit ring stays. */
static void circuit_build_times_reset(circuit_build_times_t *cbt)
{
    memset(cbt->circuit_build_times, 0, sizeof(cbt->circuit_build_times));
    cbt->total_build_times = 0;
    cbt->build_times_idx = 0;
    cbt->have_computed_timeout = 0;
}

// Resizes the ring of recent circuits to the length in ns, keeping what fits. The build times and
// the limits are not touched.
void circuit_build_times_new_consensus_params(circuit_build_times_t *cbt, const networkstatus_t *ns)
{
    if (circuit_build_times_disabled()) {
        circuit_build_times_free_timeouts(cbt);
        return;
    }
    const int32_t num = circuit_build_times_recent_circuit_count(ns);
    network_liveness_t *l = &cbt->liveness;
    if (num <= 0 || num == l->num_recent_circs)
        return;
    log_notice(LD_CIRC,
               "The Mox Directory Consensus has changed how many circuits we must track to "
               "detect network failures from %d to %d.",
               l->num_recent_circs, (int)num);
    mox_assert(l->timeouts_after_firsthop || l->num_recent_circs == 0);
    auto *recent = static_cast<int8_t *>(mox_calloc((size_t)num, 1));
    if (l->timeouts_after_firsthop && l->num_recent_circs > 0)
        memcpy(recent, l->timeouts_after_firsthop, (size_t)std::min(num, l->num_recent_circs));
    // Shrinking drops the entries past the new length, so the write position must be pulled back
    // inside: going from 20 entries to 10 with the index at 15 leaves it at 9. When the ring grows
    // the index stays, and the added slots hold 0, which reads as no timeout.
    if (num < l->num_recent_circs)
        l->after_firsthop_idx = std::min(num - 1, l->after_firsthop_idx);
    mox_free(l->timeouts_after_firsthop);
    l->timeouts_after_firsthop = recent;
    l->num_recent_circs = num;
}

// The total counts abandoned marks as well as completed times, so it can be reached without one
// completed circuit. circuit_build_times_update_alpha handles that case by refusing to fit.
int circuit_build_times_enough_to_compute(const circuit_build_times_t *cbt)
{
    return cbt->total_build_times >= circuit_build_times_min_circs_to_observe();
}

int circuit_build_times_needs_circuits(const circuit_build_times_t *cbt)
{
    return !circuit_build_times_enough_to_compute(cbt);
}

// The wait is in seconds since circuit_build_times_update_last_circ last ran. Initialisation
// leaves last_circ_at at zero, so the first check afterwards finds the wait already over.
int circuit_build_times_needs_circuits_now(const circuit_build_times_t *cbt)
{
    return circuit_build_times_needs_circuits(cbt) &&
           approx_time() - cbt->last_circ_at > circuit_build_times_test_frequency();
}

void circuit_build_times_update_last_circ(circuit_build_times_t *cbt)
{
    cbt->last_circ_at = approx_time();
}

/* ---- Results ---- */

/* Asks for a state save soon, unless disk writes are to be avoided or no state is loaded. */
static void cbt_mark_state_dirty(void)
{
    const or_options_t *options = get_options();
    if (options && !options->AvoidDiskWrites && or_state_loaded())
        or_state_mark_dirty(get_or_state(), 0);
}

// Zero is refused because it marks an empty slot throughout the ring; a stored zero would make the
// count of used slots disagree with total_build_times. CBT_BUILD_ABANDONED has to pass this range
// check, as closes and loaded abandoned counts are stored through here too. On -1 the ring is
// unchanged.
int circuit_build_times_add_time(circuit_build_times_t *cbt, build_time_t btime)
{
    if (btime == 0 || btime > CBT_BUILD_TIME_MAX) {
        log_warn(LD_BUG, "Circuit build time is too large (%u).This is probably a bug.", btime);
        return -1;
    }
    log_debug(LD_CIRC, "Adding circuit build time %u", btime);
    // The index wraps while the total stops at the ring's size, so a full ring overwrites its
    // oldest result. With 5 slots, the sixth result would replace the first and the total would
    // stay 5.
    cbt->circuit_build_times[cbt->build_times_idx] = btime;
    cbt->build_times_idx = (cbt->build_times_idx + 1) % CBT_NCIRCUITS_TO_OBSERVE;
    if (cbt->total_build_times < CBT_NCIRCUITS_TO_OBSERVE)
        ++cbt->total_build_times;
    if (cbt->total_build_times % CBT_SAVE_STATE_EVERY == 0)
        cbt_mark_state_dirty();
    return 0;
}

/* The largest completed result, 0 when there is none. */
static build_time_t circuit_build_times_max(const circuit_build_times_t *cbt)
{
    build_time_t max = 0;
    for (build_time_t t : cbt->circuit_build_times) {
        if (t > max && t != CBT_BUILD_ABANDONED)
            max = t;
    }
    return max;
}

// Counts the completed times per bin; the caller frees the array. If bins were 10 ms wide and the
// largest time 237, there would be 24 bins, with 237 counted in bin 23. With no completed time the
// result is a single bin holding 0, so callers need no special case for an empty ring.
uint32_t *circuit_build_times_create_histogram(const circuit_build_times_t *cbt,
                                               build_time_t *nbins_out)
{
    /* Sized by completed results only: the abandoned mark would ask for millions of bins. */
    const build_time_t nbins = circuit_build_times_max(cbt) / CBT_BIN_WIDTH + 1;
    auto *histogram = static_cast<uint32_t *>(mox_calloc(nbins, sizeof(uint32_t)));
    for (build_time_t t : cbt->circuit_build_times) {
        if (t == 0 || t == CBT_BUILD_ABANDONED)
            continue;
        const build_time_t bin = t / CBT_BIN_WIDTH;
        mox_assert(bin < nbins);
        ++histogram[bin];
    }
    *nbins_out = nbins;
    return histogram;
}

/* The midpoint of a bin in milliseconds. */
static build_time_t cbt_bin_to_ms(build_time_t bin)
{
    return bin * CBT_BIN_WIDTH + CBT_BIN_WIDTH / 2;
}

// Estimates the scale of the Pareto curve, the point where its tail begins, as the mean of the
// chosen bins' midpoints weighted by their counts. Returns 0 when no completed time exists, which
// callers must treat as nothing to fit.
build_time_t circuit_build_times_get_xm(const circuit_build_times_t *cbt)
{
    int num_modes = circuit_build_times_default_num_xm_modes();
    /* A few modes only average well over a full ring. */
    if (cbt->total_build_times < CBT_NCIRCUITS_TO_OBSERVE)
        num_modes = 1;
    mox_assert(num_modes >= 1 && num_modes <= CBT_MAX_NUM_XM_MODES);

    build_time_t nbins = 0;
    uint32_t *histogram = circuit_build_times_create_histogram(cbt, &nbins);
    build_time_t nth_max_bin[CBT_MAX_NUM_XM_MODES] = {0};
    for (build_time_t i = 0; i < nbins; ++i) {
        // With >= the later of two equally full bins wins, so a tie gives the slower time and a
        // larger Xm.
        if (histogram[i] >= histogram[nth_max_bin[0]])
            nth_max_bin[0] = i;
        for (int n = 1; n < num_modes; ++n) {
            if (histogram[i] >= histogram[nth_max_bin[n]] &&
                (!histogram[nth_max_bin[n - 1]] || histogram[i] < histogram[nth_max_bin[n - 1]]))
                nth_max_bin[n] = i;
        }
    }

    // Products are summed in 64 bits, since a long time multiplied by its count can exceed 32.
    // Midpoints of 205 ms counted 30 times and 305 ms counted 10 times give (6150 + 3050) / 40 =
    // 230.
    uint64_t weighted = 0, bin_counts = 0;
    for (int n = 0; n < num_modes; ++n) {
        const uint32_t count = histogram[nth_max_bin[n]];
        log_info(LD_CIRC, "Xm mode #%d: %u %u", n, cbt_bin_to_ms(nth_max_bin[n]), count);
        weighted += (uint64_t)cbt_bin_to_ms(nth_max_bin[n]) * count;
        bin_counts += count;
    }
    mox_free(histogram);
    /* Only abandoned results: there is nothing to fit, and the caller computes no timeout. */
    if (bin_counts == 0)
        return 0;
    return (build_time_t)(weighted / bin_counts);
}

// Fits the curve's shape as the number of completed times divided by the summed logarithms of time
// / Xm. Returns 1 when alpha is usable and 0 when there is nothing to fit; alpha then keeps its
// old value, but Xm has already been replaced, possibly by 0.
int circuit_build_times_update_alpha(circuit_build_times_t *cbt)
{
    cbt->Xm = circuit_build_times_get_xm(cbt);
    if (cbt->Xm == 0) {
        log_info(LD_CIRC, "No completed circuit build time to fit; keeping the timeout.");
        return 0;
    }
    const double log_xm = mox_mathlog(cbt->Xm);
    double a = 0;
    int n = 0, abandoned = 0;
    build_time_t max_time = 0;
    for (build_time_t t : cbt->circuit_build_times) {
        if (t == 0)
            continue;
        ++n;
        if (t == CBT_BUILD_ABANDONED) {
            ++abandoned;
        } else if (t < cbt->Xm) {
            // A time below the scale counts as Xm itself, so it adds nothing once n * log_xm is
            // subtracted, yet it still counts as completed in the numerator.
            a += log_xm;
        } else {
            /* The largest time counts only among those at or above Xm: a fit whose scale lies
             * above every completed time has no tail to measure. */
            if (t > max_time)
                max_time = t;
            a += mox_mathlog(t);
        }
    }
    // Used slots and total_build_times must agree, since n scales the subtraction below. A
    // mismatch means that the ring was changed without its count, and that is fatal.
    if (n != cbt->total_build_times) {
        log_err(LD_CIRC, "Discrepancy in build times count: %d vs %d", n, cbt->total_build_times);
        mox_assert(n == cbt->total_build_times);
    }
    if (max_time == 0) {
        log_warn(LD_BUG,
                 "Could not determine largest build time (%d). Xm is %dms and we've abandoned %d "
                 "out of %d circuits.",
                 (int)max_time, (int)cbt->Xm, abandoned, n);
        return 0;
    }
    // How long an abandoned circuit would have taken is unknown, only that it was slow, so each
    // one enters the sum at the largest completed time but stays out of the numerator. For Xm 100,
    // times 100, 200 and 400 and one abandoned circuit, the sum is 0 + 0.69 + 1.39 + 1.39 = 3.47,
    // and alpha is 3 / 3.47, about 0.87. More abandoned circuits mean a smaller alpha and longer
    // timeouts.
    a += abandoned * mox_mathlog(max_time);
    a -= n * log_xm;
    /* Every completed time at Xm gives a zero denominator: an infinitely steep curve. */
    cbt->alpha = a != 0 ? (n - abandoned) / a : HUGE_VAL;
    return 1;
}

// The time within which the given share of circuits should finish, from the inverse of the Pareto
// distribution: Xm / (1 - quantile)^(1 / alpha). For Xm 500, alpha 2 and quantile 0.75, the power
// is 0.5 and the result 1000 ms. Needs a successful circuit_build_times_update_alpha first, and a
// quantile from 0 to just under 1. An infinite alpha makes the power 1 and yields Xm.
double circuit_build_times_calculate_timeout(const circuit_build_times_t *cbt, double quantile)
{
    mox_assert(quantile >= 0);
    mox_assert(1.0 - quantile > 0);
    mox_assert(cbt->Xm > 0);
    /* A zero shape or power would divide by zero; the result is the cap either way. */
    double ret = INT32_MAX;
    if (cbt->alpha > 0) {
        const double p = pow(1.0 - quantile, 1.0 / cbt->alpha);
        if (p > 0)
            ret = cbt->Xm / p;
    }
    if (ret > INT32_MAX)
        ret = INT32_MAX;
    mox_assert(ret > 0);
    return ret;
}

/* Steps 1 to 6 of a recomputation: 1 when new times were set. */
static int circuit_build_times_set_timeout_worker(circuit_build_times_t *cbt)
{
    if (!circuit_build_times_enough_to_compute(cbt))
        return 0;
    if (!circuit_build_times_update_alpha(cbt))
        return 0;
    // Both limits come from the same fit and differ only in quantile, so Xm and alpha must have
    // been refreshed above before either is read.
    cbt->timeout_ms =
        circuit_build_times_calculate_timeout(cbt, circuit_build_times_quantile_cutoff());
    cbt->close_ms =
        circuit_build_times_calculate_timeout(cbt, circuit_build_times_close_quantile());

    // The curve can run far past anything measured, so the limits are tied to the slowest
    // completed circuit. If that took 1500 ms, a timeout of 1800 becomes 1500 and a close time of
    // 5000 becomes 3000, before the floor below is applied.
    const build_time_t max_time = circuit_build_times_max(cbt);
    if (cbt->timeout_ms > max_time) {
        log_info(LD_CIRC,
                 "Circuit build timeout of %dms is beyond the maximum build time we have ever "
                 "observed. Capping it to %dms.",
                 (int)cbt->timeout_ms, (int)max_time);
        cbt->timeout_ms = max_time;
    }
    // The first test keeps 2 * max_time within the range of an int.
    if (max_time < INT32_MAX / 2 && cbt->close_ms > 2.0 * max_time) {
        log_info(LD_CIRC,
                 "Circuit build measurement period of %dms is more than twice the maximum build "
                 "time we have ever observed. Capping it to %dms.",
                 (int)cbt->close_ms, (int)(2 * max_time));
        cbt->close_ms = 2.0 * max_time;
    }
    /* Very fast first hops can make the curve so steep that the measurement period would end
     * almost with the timeout. */
    cbt->close_ms = std::max(cbt->close_ms, (double)circuit_build_times_initial_timeout());
    cbt->have_computed_timeout = 1;
    return 1;
}

// Recomputes both limits from the ring. Nothing changes and no event is sent when learning is off,
// too few results are held or the fit fails.
void circuit_build_times_set_timeout(circuit_build_times_t *cbt)
{
    // Taken before the worker overwrites timeout_ms, for the comparison at the end.
    const long prev_timeout = mox_lround(cbt->timeout_ms / 1000);
    if (circuit_build_times_disabled())
        return;
    if (!circuit_build_times_set_timeout_worker(cbt))
        return;

    const int32_t min_timeout = circuit_build_times_min_timeout();
    // The consensus minimum is applied after the cap at the slowest circuit and so wins over it:
    // on a very fast network the timeout may exceed every time measured.
    if (cbt->timeout_ms < min_timeout) {
        log_info(LD_CIRC, "Set buildtimeout to low value %fms. Setting to %dms", cbt->timeout_ms,
                 (int)min_timeout);
        cbt->timeout_ms = min_timeout;
        if (cbt->close_ms < cbt->timeout_ms)
            cbt->close_ms = circuit_build_times_initial_timeout();
    }

    // Sent after all caps and floors, so the controller sees the limits that are really in force.
    cbt_control_event_buildtimeout_set(cbt, BUILDTIMEOUT_SET_EVENT_COMPUTED);

    const double timeout_rate = circuit_build_times_timeout_rate(cbt);
    const long new_timeout = mox_lround(cbt->timeout_ms / 1000);
    // Compared in whole seconds, so small shifts are not logged as a change: 1600 ms and 2400 ms
    // both round to 2.
    if (prev_timeout != new_timeout) {
        log_info(LD_CIRC,
                 "Based on %d circuit times, it looks like we %s to finish. We will now assume a "
                 "circuit is too slow to use after waiting %ld seconds.",
                 cbt->total_build_times,
                 prev_timeout > new_timeout ? "don't need to wait so long for circuits"
                                            : "need to wait longer for circuits",
                 new_timeout);
        log_info(LD_CIRC, "Circuit timeout data: %fms, %fms, Xm: %d, a: %f, r: %f", cbt->timeout_ms,
                 cbt->close_ms, (int)cbt->Xm, cbt->alpha, timeout_rate);
    } else {
        log_info(LD_CIRC,
                 "Set circuit build timeout to %lds (%fms, %fms, Xm: %d, a: %f, r: %f) based on "
                 "%d circuit times",
                 new_timeout, cbt->timeout_ms, cbt->close_ms, (int)cbt->Xm, cbt->alpha,
                 timeout_rate, cbt->total_build_times);
    }
}

// The share of held results at or above the current timeout. Empty slots hold 0 and stay below any
// positive timeout; abandoned marks are compared as plain numbers, so the mark has to be larger
// than a usable timeout in order to count.
double circuit_build_times_timeout_rate(const circuit_build_times_t *cbt)
{
    if (!cbt->total_build_times)
        return 0;
    int timeouts = 0;
    for (build_time_t t : cbt->circuit_build_times) {
        if (t >= cbt->timeout_ms)
            ++timeouts;
    }
    return (double)timeouts / cbt->total_build_times;
}

// The share of held results that carry the abandoned mark, whatever the current limits are. An
// empty ring gives 0 and avoids the division by zero.
double circuit_build_times_close_rate(const circuit_build_times_t *cbt)
{
    if (!cbt->total_build_times)
        return 0;
    int closed = 0;
    for (build_time_t t : cbt->circuit_build_times) {
        if (t == CBT_BUILD_ABANDONED)
            ++closed;
    }
    return (double)closed / cbt->total_build_times;
}

/* ---- Timeouts, closes and liveness ---- */

static cbt_recheck_fn_t recheck_fn = nullptr;

void circuit_build_times_set_recheck_fn_for_testing(cbt_recheck_fn_t fn)
{
    recheck_fn = fn;
}

// Notes that traffic was seen just now and lets closes be recorded again by clearing
// nonlive_timeouts. The length of the outage has to be worked out before network_last_live is
// overwritten.
void circuit_build_times_network_is_live(circuit_build_times_t *cbt)
{
    const time_t now = approx_time();
    network_liveness_t *l = &cbt->liveness;
    if (l->nonlive_timeouts > 0) {
        const time_t down_for = now - l->network_last_live;
        log_notice(LD_CIRC,
                   "Mox now sees network activity. Restoring circuit build timeout recording. "
                   "Network was down for %d seconds during %d circuit attempts.",
                   (int)down_for, l->nonlive_timeouts);
        // After a long outage the directory information may be stale, so a descriptor check is
        // scheduled; a shorter one passes without it.
        if (down_for > CBT_NETWORK_DOWN_RECHECK_SECONDS)
            (recheck_fn ? recheck_fn : reschedule_descriptor_update_check)();
    }
    l->network_last_live = now;
    l->nonlive_timeouts = 0;
    (void)control_event_network_liveness_update(1);
}

/* Moves the recent-circuit ring on by one entry holding value; nothing without a ring. */
static void cbt_note_recent_circ(network_liveness_t *l, int8_t value)
{
    if (!l->timeouts_after_firsthop || l->num_recent_circs <= 0)
        return;
    l->timeouts_after_firsthop[l->after_firsthop_idx] = value;
    l->after_firsthop_idx = (l->after_firsthop_idx + 1) % l->num_recent_circs;
}

// Successes push old timeouts out of the ring, so scattered timeouts among working circuits need
// not add up to a network change.
void circuit_build_times_network_circ_success(circuit_build_times_t *cbt)
{
    cbt_note_recent_circ(&cbt->liveness, 0);
}

int circuit_build_times_network_check_live(const circuit_build_times_t *cbt)
{
    return cbt->liveness.nonlive_timeouts <= 0;
}

/* Resets the learner when too many recent circuits timed out after their first hop. 1 when
 * it did. */
static int circuit_build_times_network_check_changed(circuit_build_times_t *cbt)
{
    network_liveness_t *l = &cbt->liveness;
    if (!l->timeouts_after_firsthop || l->num_recent_circs <= 0)
        return 0;
    // Entries are 1 for a timeout after the first hop and 0 otherwise, so their sum is the number
    // of timeouts.
    int timeout_count = 0;
    for (int i = 0; i < l->num_recent_circs; ++i)
        timeout_count += l->timeouts_after_firsthop[i];
    if (timeout_count < circuit_build_times_max_timeouts())
        return 0;

    // Saved for the log message, as the reset sets it to zero. The reset leaves timeout_ms and
    // close_ms alone, which the choice below depends on.
    const int total_build_times = cbt->total_build_times;
    circuit_build_times_reset(cbt);
    // Without clearing the ring, the same old timeouts would trigger another reset at the next
    // call.
    memset(l->timeouts_after_firsthop, 0, (size_t)l->num_recent_circs);
    l->after_firsthop_idx = 0;

    constexpr double MAX_TIMEOUT = INT32_MAX / 2;
    const double initial = circuit_build_times_get_initial_timeout();
    // A timeout already at or above the starting value was still too short, so it is doubled:
    // 60000 becomes 120000. A learned one below it, say 1500, goes back to 60000. Doubling stops
    // once a limit passes half of INT32_MAX, which keeps the result within that range.
    if (cbt->timeout_ms >= initial) {
        if (cbt->timeout_ms > MAX_TIMEOUT || cbt->close_ms > MAX_TIMEOUT) {
            log_warn(LD_CIRC,
                     "Insanely large circuit build timeout value. (timeout = %fmsec, close = "
                     "%fmsec)",
                     cbt->timeout_ms, cbt->close_ms);
        } else {
            cbt->timeout_ms *= 2;
            cbt->close_ms *= 2;
        }
    } else {
        cbt->close_ms = cbt->timeout_ms = initial;
    }
    cbt_control_event_buildtimeout_set(cbt, BUILDTIMEOUT_SET_EVENT_RESET);
    log_notice(LD_CIRC,
               "Your network connection speed appears to have changed. Resetting timeout to %lds "
               "after %d timeouts and %d buildtimes.",
               mox_lround(cbt->timeout_ms / 1000), timeout_count, total_build_times);
    return 1;
}

// Called for a circuit that exceeded the timeout. Only one that completed its first hop enters the
// recent ring. No build time is recorded here; that is left to circuit_build_times_count_close.
// Returns 1 when the learner was reset, after which the limits differ and earlier results are
// gone.
int circuit_build_times_count_timeout(circuit_build_times_t *cbt, int did_onehop)
{
    // Learning may have been switched off since the last fit, so learned limits are dropped in
    // favour of the starting value.
    if (circuit_build_times_disabled()) {
        cbt->close_ms = cbt->timeout_ms = circuit_build_times_get_initial_timeout();
        return 0;
    }
    if (did_onehop)
        cbt_note_recent_circ(&cbt->liveness, 1);
    return circuit_build_times_network_check_changed(cbt);
}

/* A measurement circuit launched at start_time closed: counts it as non-live when no traffic
 * was seen since it started. */
static void circuit_build_times_network_close(circuit_build_times_t *cbt, int did_onehop,
                                              time_t start_time)
{
    network_liveness_t *l = &cbt->liveness;
    const time_t now = approx_time();
    // Traffic at or after the launch shows that the network worked while the circuit was being
    // built. With a launch at 120, a last sign of life at 130 returns here, while one at 100
    // counts as non-live.
    if (l->network_last_live >= start_time)
        return;
    if (did_onehop) {
        char last_live_buf[ISO_TIME_LEN + 1], start_buf[ISO_TIME_LEN + 1],
            now_buf[ISO_TIME_LEN + 1];
        format_local_iso_time(last_live_buf, l->network_last_live);
        format_local_iso_time(start_buf, start_time);
        format_local_iso_time(now_buf, now);
        log_notice(LD_CIRC,
                   "A circuit somehow completed a hop while the network was not live. The "
                   "network was last live at %s, but the circuit launched at %s. It's now %s. "
                   "This could mean your clock changed.",
                   last_live_buf, start_buf, now_buf);
    }
    ++l->nonlive_timeouts;
    // The notice and the event mark only the first non-live close; later ones are logged at info
    // until circuit_build_times_network_is_live clears the counter.
    if (l->nonlive_timeouts == 1) {
        log_notice(LD_CIRC,
                   "Mox has not observed any network activity for the past %d seconds. "
                   "Disabling circuit build timeout recording.",
                   (int)(now - l->network_last_live));
        (void)control_event_network_liveness_update(0);
    } else {
        log_info(LD_CIRC, "Got non-live timeout. Current count is: %d", l->nonlive_timeouts);
    }
}

// Ends the measurement of a circuit that never completed and stores it as abandoned. Returns 1
// when the mark was stored, and 0 when learning is off or the network looks dead.
int circuit_build_times_count_close(circuit_build_times_t *cbt, int did_onehop, time_t start_time)
{
    if (circuit_build_times_disabled()) {
        cbt->close_ms = cbt->timeout_ms = circuit_build_times_get_initial_timeout();
        return 0;
    }
    // Must come before the liveness check, as it may raise the very counter that check reads.
    // Otherwise the first close of an outage would be stored as a slow circuit.
    circuit_build_times_network_close(cbt, did_onehop, start_time);
    /* While the network looks dead, a close says nothing about build times. */
    if (!circuit_build_times_network_check_live(cbt))
        return 0;
    if (circuit_build_times_add_time(cbt, CBT_BUILD_ABANDONED) < 0)
        return 0;
    return 1;
}

/* ---- Controller event ---- */

char *cbt_buildtimeout_event_args(const circuit_build_times_t *cbt, buildtimeout_set_event_t type)
{
    double qnt;
    switch (type) {
    case BUILDTIMEOUT_SET_EVENT_RESET:
    case BUILDTIMEOUT_SET_EVENT_SUSPENDED:
    case BUILDTIMEOUT_SET_EVENT_DISCARD:
        // These types report a fixed 1.0 whatever the consensus says; the others, unknown types
        // included, report the quantile in use.
        qnt = 1.0;
        break;
    case BUILDTIMEOUT_SET_EVENT_COMPUTED:
    case BUILDTIMEOUT_SET_EVENT_RESUME:
    default:
        qnt = circuit_build_times_quantile_cutoff();
        break;
    }
    char *args = nullptr;
    // The limits are cut to whole milliseconds, so 1500.7 is shown as 1500. The string is
    // allocated, and the caller frees it.
    mox_asprintf(&args,
                 "TOTAL_TIMES=%lu TIMEOUT_MS=%lu XM=%lu ALPHA=%f CUTOFF_QUANTILE=%f "
                 "TIMEOUT_RATE=%f CLOSE_MS=%lu CLOSE_RATE=%f",
                 (unsigned long)cbt->total_build_times, (unsigned long)cbt->timeout_ms,
                 (unsigned long)cbt->Xm, cbt->alpha, qnt, circuit_build_times_timeout_rate(cbt),
                 (unsigned long)cbt->close_ms, circuit_build_times_close_rate(cbt));
    return args;
}

void cbt_control_event_buildtimeout_set(const circuit_build_times_t *cbt,
                                        buildtimeout_set_event_t type)
{
    char *args = cbt_buildtimeout_event_args(cbt, type);
    (void)control_event_buildtimeout_set(type, args);
    mox_free(args);
}

/* ---- State file ---- */

void circuit_build_times_update_state(const circuit_build_times_t *cbt, or_state_t *state)
{
    build_time_t nbins = 0;
    uint32_t *histogram = circuit_build_times_create_histogram(cbt, &nbins);

    config_free_lines(state->BuildtimeHistogram);
    state->BuildtimeHistogram = nullptr;
    // The total includes abandoned results, so it equals the sum of the bin counts plus
    // CircuitBuildAbandonedCount. circuit_build_times_parse_state rejects a history for which this
    // does not hold.
    state->TotalBuildTimes = (unsigned)cbt->total_build_times;
    state->CircuitBuildAbandonedCount = 0;
    for (build_time_t t : cbt->circuit_build_times) {
        if (t == CBT_BUILD_ABANDONED)
            ++state->CircuitBuildAbandonedCount;
    }
    for (build_time_t i = 0; i < nbins; ++i) {
        if (histogram[i] == 0)
            continue;
        char value[32];
        // A line holds a bin's midpoint and its count, and empty bins are left out. Exact times
        // and their order are lost: if bins were 10 ms wide, 231 and 237 would be saved together
        // as 235 2.
        mox_snprintf(value, sizeof(value), "%u %u", cbt_bin_to_ms(i), histogram[i]);
        config_line_append(&state->BuildtimeHistogram, "CircuitBuildTimeBin", value);
    }
    mox_free(histogram);
    cbt_mark_state_dirty();
}

/* Shuffles the n loaded results (the bins lost their order) and records them. */
static void circuit_build_times_shuffle_and_store_array(circuit_build_times_t *cbt,
                                                        build_time_t *raw_times, uint32_t n)
{
    if (n > (uint32_t)CBT_NCIRCUITS_TO_OBSERVE) {
        log_notice(LD_CIRC,
                   "The number of circuit times that this Mox version uses to calculate build "
                   "times is less than the number stored in your state file. Decreasing the "
                   "circuit time history from %lu to %d.",
                   (unsigned long)n, CBT_NCIRCUITS_TO_OBSERVE);
    }
    // A Fisher-Yates shuffle: each position, from the last down, is swapped with a random one at
    // or before it. Unshuffled, the bins would sit in ascending order and new results would push
    // out all the fast times first, skewing the fit. The start value avoids n - 1 wrapping around
    // when n is 0.
    for (uint32_t i = n > 0 ? n - 1 : 0; i > 0; --i) {
        const uint32_t j = (uint32_t)crypto_rand_int(i + 1);
        const build_time_t tmp = raw_times[j];
        raw_times[j] = raw_times[i];
        raw_times[i] = tmp;
    }
    for (uint32_t i = 0; i < std::min(n, (uint32_t)CBT_NCIRCUITS_TO_OBSERVE); ++i)
        (void)circuit_build_times_add_time(cbt, raw_times[i]);
}

/* Replaces every stored time above the close time by the abandoned mark: a history written
 * without abandoned counts kept its timeouts as times. */
static void circuit_build_times_filter_timeouts(circuit_build_times_t *cbt)
{
    const double timeout_rate = circuit_build_times_timeout_rate(cbt);
    // Relies on close_ms having been set for the loaded history. The limits are not recomputed
    // here, so the new marks take effect at the next fit.
    const build_time_t max_timeout = (build_time_t)cbt->close_ms;
    int num_filtered = 0;
    for (build_time_t &t : cbt->circuit_build_times) {
        if (t > max_timeout) {
            const build_time_t replaced = t;
            t = CBT_BUILD_ABANDONED;
            ++num_filtered;
            log_debug(LD_CIRC, "Replaced timeout %d with %d", (int)replaced, (int)t);
        }
    }
    log_info(LD_CIRC,
             "We had %d timeouts out of %d build times, and filtered %d above the max of %u",
             (int)(cbt->total_build_times * timeout_rate), cbt->total_build_times, num_filtered,
             max_timeout);
}

// Replaces the whole learner with the history in state. Returns 0 on success or when learning is
// off, and -1 for a corrupt history; the record stays usable in that case too, with no results or
// with those that could still be accepted.
int circuit_build_times_parse_state(circuit_build_times_t *cbt, or_state_t *state)
{
    // Emptying the ring first matters: the results must fill it from slot 0 for the count of
    // loaded values below to work.
    circuit_build_times_init(cbt);
    if (circuit_build_times_disabled())
        return 0;

    /* The count sizes what is read: a file that claims more than the ring holds is corrupt, and
     * its history is not used. */
    if (state->TotalBuildTimes > (unsigned)CBT_NCIRCUITS_TO_OBSERVE) {
        log_warn(LD_GENERAL,
                 "Corrupt state file? TotalBuildTimes is %u, but at most %d build times are "
                 "kept. Ignoring the circuit build time history.",
                 state->TotalBuildTimes, CBT_NCIRCUITS_TO_OBSERVE);
        return -1;
    }
    const uint32_t total = state->TotalBuildTimes;
    const uint64_t abandoned = state->CircuitBuildAbandonedCount;
    build_time_t loaded_times[CBT_NCIRCUITS_TO_OBSERVE];
    uint32_t loaded_cnt = 0;
    int err = 0, n_lines = 0;

    for (const config_line_t *line = state->BuildtimeHistogram; line; line = line->next) {
        ++n_lines;
        smartlist_t *args = smartlist_new();
        smartlist_split_string(args, line->value, " ", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 3);
        int ok_ms = 0, ok_count = 0;
        unsigned long ms = 0, count = 0;
        if (smartlist_len(args) < 2) {
            log_warn(LD_GENERAL,
                     "Unable to parse circuit build times: Too few arguments to CircuitBuildTime");
        } else {
            ms = mox_parse_ulong(smartlist_get_as<const char>(args, 0), 0, 0, CBT_BUILD_TIME_MAX,
                                 &ok_ms, nullptr);
            if (!ok_ms)
                log_warn(LD_GENERAL, "Unable to parse circuit build times: Unparsable bin number");
            else
                count = mox_parse_ulong(smartlist_get_as<const char>(args, 1), 0, 0, UINT32_MAX,
                                        &ok_count, nullptr);
            if (ok_ms && !ok_count)
                log_warn(LD_GENERAL, "Unable to parse circuit build times: Unparsable bin count");
        }
        SMARTLIST_FOREACH(args, char *, cp, mox_free_(cp));
        smartlist_free(args);
        if (!ok_ms || !ok_count) {
            // A malformed line ends the reading and makes the final result -1, even if the lines
            // before it already form a complete history that is then used.
            err = 1;
            break;
        }
        // The abandoned marks are reserved in advance, so bins and marks together cannot exceed
        // total, which was checked against the size of loaded_times. With a total of 100, 20
        // abandoned and 70 loaded, a line with 15 more would make 105 and is not copied; the
        // mismatch of 90 against 100 then discards the history. The 64-bit sum keeps huge counts
        // from wrapping past this test.
        if ((uint64_t)loaded_cnt + count + abandoned > total) {
            log_warn(LD_GENERAL, "Too many build times in state file. Stopping short before %d",
                     (int)(loaded_cnt + count));
            break;
        }
        for (unsigned long k = 0; k < count; ++k)
            loaded_times[loaded_cnt++] = (build_time_t)ms;
    }

    log_info(LD_GENERAL, "Adding %d timeouts.", (int)abandoned);
    /* The abandoned count is checked as the bins are: what does not fit is a mismatch, never a
     * write past what the total allows. */
    if ((uint64_t)loaded_cnt + abandoned != total) {
        log_warn(LD_GENERAL,
                 "Corrupt state file? Build times count mismatch. Read %d times, but file says %d",
                 (int)std::min((uint64_t)loaded_cnt + abandoned, (uint64_t)INT32_MAX), (int)total);
        circuit_build_times_reset(cbt);
        return -1;
    }
    for (uint64_t k = 0; k < abandoned; ++k)
        loaded_times[loaded_cnt++] = CBT_BUILD_ABANDONED;

    circuit_build_times_shuffle_and_store_array(cbt, loaded_times, loaded_cnt);

    int tot_values = 0;
    // The used slots form an unbroken run from slot 0, so the first zero marks their end.
    while (tot_values < CBT_NCIRCUITS_TO_OBSERVE && cbt->circuit_build_times[tot_values])
        ++tot_values;
    log_info(LD_CIRC, "Loaded %d/%d values from %d lines in circuit time histogram", tot_values,
             cbt->total_build_times, n_lines);
    /* Measured against what the ring took, not the file's count: a time the ring refused (a
     * bin 0 reads as 0 ms) is dropped alone and the rest of the history stands. */
    if (cbt->total_build_times != tot_values) {
        log_warn(LD_GENERAL,
                 "Corrupt state file? Shuffled build times mismatch. Read %d times, but file "
                 "says %d",
                 tot_values, (int)total);
        circuit_build_times_reset(cbt);
        return -1;
    }

    // Must precede the filter, which needs the close time that belongs to these results. With too
    // few of them the starting limits remain.
    circuit_build_times_set_timeout(cbt);
    // Any abandoned count in the file shows that timeouts were stored as marks, so its long times
    // are genuine completed ones and are kept.
    if (!abandoned && cbt->total_build_times)
        circuit_build_times_filter_timeouts(cbt);
    return err ? -1 : 0;
}
