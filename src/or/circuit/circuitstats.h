/* Learning how long circuits take to build: a ring of completed build times, a Pareto fit to
 * them, the build timeout and close time taken from its quantiles, the watch on recent timeouts
 * and on network liveness, and the history kept in the state file. */
#ifndef MOX_OR_CIRCUIT_CIRCUITSTATS_H
#define MOX_OR_CIRCUIT_CIRCUITSTATS_H

#include <cstdint>
#include <ctime>

#include "common/util.h"
#include "or/control/control_events.h"
#include "or/or.h"

struct networkstatus_t;
struct or_state_t;

/* A build time in milliseconds; 0 is an empty slot. */
typedef uint32_t build_time_t;

/* Completed results kept in the ring. */
constexpr int CBT_NCIRCUITS_TO_OBSERVE = 1000;
/* Width of a histogram bin in milliseconds. */
constexpr int CBT_BIN_WIDTH = 50;
/* The largest valid build time. */
constexpr build_time_t CBT_BUILD_TIME_MAX = INT32_MAX;
/* The mark of a circuit closed after its close time without completing. */
constexpr build_time_t CBT_BUILD_ABANDONED = INT32_MAX - 1;
/* A state save is asked for whenever the result count is a multiple of this. */
constexpr int CBT_SAVE_STATE_EVERY = 10;
/* Seconds without network activity after which a new liveness asks for a descriptor check. */
constexpr int CBT_NETWORK_DOWN_RECHECK_SECONDS = 180;

/* Consensus parameters: name, default, range. */
#define CBT_DEFAULT_LEARNING_DISABLED 0
#define CBT_MIN_LEARNING_DISABLED 0
#define CBT_MAX_LEARNING_DISABLED 1
#define CBT_DEFAULT_NUM_XM_MODES 3
#define CBT_MIN_NUM_XM_MODES 1
#define CBT_MAX_NUM_XM_MODES 20
#define CBT_DEFAULT_RECENT_CIRCUITS 20
#define CBT_MIN_RECENT_CIRCUITS 3
#define CBT_MAX_RECENT_CIRCUITS 1000
#define CBT_DEFAULT_MAX_RECENT_TIMEOUT_COUNT 18
#define CBT_MIN_MAX_RECENT_TIMEOUT_COUNT 3
#define CBT_MAX_MAX_RECENT_TIMEOUT_COUNT 10000
#define CBT_DEFAULT_MIN_CIRCUITS_TO_OBSERVE 100
#define CBT_MIN_MIN_CIRCUITS_TO_OBSERVE 1
#define CBT_MAX_MIN_CIRCUITS_TO_OBSERVE 10000
#define CBT_DEFAULT_QUANTILE_CUTOFF 80
#define CBT_MIN_QUANTILE_CUTOFF 10
#define CBT_MAX_QUANTILE_CUTOFF 99
#define CBT_DEFAULT_CLOSE_QUANTILE 95
#define CBT_MIN_CLOSE_QUANTILE CBT_MIN_QUANTILE_CUTOFF
#define CBT_MAX_CLOSE_QUANTILE CBT_MAX_QUANTILE_CUTOFF
#define CBT_DEFAULT_TEST_FREQUENCY 60
#define CBT_MIN_TEST_FREQUENCY 1
#define CBT_MAX_TEST_FREQUENCY INT32_MAX
#define CBT_DEFAULT_TIMEOUT_MIN_VALUE 1500
#define CBT_MIN_TIMEOUT_MIN_VALUE 500
#define CBT_MAX_TIMEOUT_MIN_VALUE INT32_MAX
#define CBT_DEFAULT_TIMEOUT_INITIAL_VALUE (60 * 1000)
#define CBT_MIN_TIMEOUT_INITIAL_VALUE CBT_MIN_TIMEOUT_MIN_VALUE
#define CBT_MAX_TIMEOUT_INITIAL_VALUE INT32_MAX

/* Whether the network carries traffic, and how recent circuits fared after their first hop. */
struct network_liveness_t {
    time_t network_last_live; /* last time traffic was seen */
    int nonlive_timeouts;     /* timeouts while no traffic was seen */
    /* Owned ring of num_recent_circs entries: 1 where a recent circuit timed out after its first
     * hop, 0 where it succeeded; null while learning is off. */
    int8_t *timeouts_after_firsthop;
    int num_recent_circs;
    int after_firsthop_idx; /* next entry of that ring */
};

/* The learner. One process-wide record; tests may keep their own (zeroed before the first
 * circuit_build_times_init). */
struct circuit_build_times_t {
    build_time_t circuit_build_times[CBT_NCIRCUITS_TO_OBSERVE]; /* ring of the last results */
    int build_times_idx;                                        /* next slot to write */
    int total_build_times; /* results recorded, at most CBT_NCIRCUITS_TO_OBSERVE */
    network_liveness_t liveness;
    time_t last_circ_at; /* when the last origin circuit was created */
    build_time_t Xm;     /* Pareto scale (ms) */
    double alpha;        /* Pareto shape */
    int have_computed_timeout;
    double timeout_ms; /* current build timeout */
    double close_ms;   /* how long a timed-out circuit may go on building for measurement */
};

/* The process-wide record. Borrowed; static. */
const circuit_build_times_t *get_circuit_build_times(void);
circuit_build_times_t *get_circuit_build_times_mutable(void);
/* The current build timeout and close time of the process-wide record, in milliseconds. */
double get_circuit_build_timeout_ms(void);
double get_circuit_build_close_time_ms(void);

/* Clears the record (freeing a ring it held), makes the recent-circuit ring when learning is on,
 * sets both times to the initial timeout and reports a RESET. */
void circuit_build_times_init(circuit_build_times_t *cbt);
/* Frees the recent-circuit ring; the record keeps no ring afterwards. */
void circuit_build_times_free_timeouts(circuit_build_times_t *cbt);
/* Resizes the recent-circuit ring to ns's "cbtrecentcount" (or frees it when learning is off).
 * ns may be null for the current consensus. */
void circuit_build_times_new_consensus_params(circuit_build_times_t *cbt,
                                              const networkstatus_t *ns);

/* Whether learning is off: a failed state write, "cbtdisabled", LearnCircuitBuildTimeout off, or
 * a directory authority. */
int circuit_build_times_disabled(void);
/* Whether enough results exist to compute a timeout. */
int circuit_build_times_enough_to_compute(const circuit_build_times_t *cbt);
/* Whether learning circuits are still wanted; ..._now also needs the test interval to have
 * passed since the last origin circuit. */
int circuit_build_times_needs_circuits(const circuit_build_times_t *cbt);
int circuit_build_times_needs_circuits_now(const circuit_build_times_t *cbt);

/* The consensus parameters and the initial timeout. */
int32_t circuit_build_times_min_circs_to_observe(void);
int32_t circuit_build_times_min_timeout(void);
int32_t circuit_build_times_recent_circuit_count(const networkstatus_t *ns);
/* The timeout quantile as a fraction. */
double circuit_build_times_quantile_cutoff(void);
/* The close quantile as a fraction, at least the timeout quantile. */
double circuit_build_times_close_quantile(void);
/* "cbtinitialtimeout", at least "cbtmintimeout". */
int32_t circuit_build_times_initial_timeout(void);
/* The timeout before learning: CircuitBuildTimeout when set, else "cbtinitialtimeout". */
double circuit_build_times_get_initial_timeout(void);

/* Records one completed result (or CBT_BUILD_ABANDONED). 0, or -1 for a time out of range. */
MOX_MUST_CHECK int circuit_build_times_add_time(circuit_build_times_t *cbt, build_time_t btime);
/* A circuit timed out (did_onehop: after its first hop). 1 when the learner was reset. */
int circuit_build_times_count_timeout(circuit_build_times_t *cbt, int did_onehop);
/* A measurement circuit created at start_time was closed. 1 when an abandoned result was
 * recorded (the caller then recomputes with circuit_build_times_set_timeout). */
int circuit_build_times_count_close(circuit_build_times_t *cbt, int did_onehop, time_t start_time);

/* A cell or handshake arrived. */
void circuit_build_times_network_is_live(circuit_build_times_t *cbt);
/* A circuit other than a measurement circuit completed. */
void circuit_build_times_network_circ_success(circuit_build_times_t *cbt);
/* True unless timeouts were seen while no traffic arrived. */
int circuit_build_times_network_check_live(const circuit_build_times_t *cbt);
/* An origin circuit was launched. */
void circuit_build_times_update_last_circ(circuit_build_times_t *cbt);

/* Recomputes the timeout and close time from the results, when learning is on and enough
 * results exist. */
void circuit_build_times_set_timeout(circuit_build_times_t *cbt);
/* Share of results at or above the timeout, and of abandoned results; 0 without results. */
double circuit_build_times_timeout_rate(const circuit_build_times_t *cbt);
double circuit_build_times_close_rate(const circuit_build_times_t *cbt);
/* A new array of *nbins_out counts, one per 50 ms bin up to the largest completed time.
 * Caller frees. */
uint32_t *circuit_build_times_create_histogram(const circuit_build_times_t *cbt,
                                               build_time_t *nbins_out);

/* Writes the histogram and the counts into the state record. */
void circuit_build_times_update_state(const circuit_build_times_t *cbt, or_state_t *state);
/* Rebuilds the learner from the state record. 0, or -1 after a warning for a corrupt history
 * (the learner is then reset). */
MOX_MUST_CHECK int circuit_build_times_parse_state(circuit_build_times_t *cbt, or_state_t *state);

/* Sends the BUILDTIMEOUT_SET event of type for cbt. */
void cbt_control_event_buildtimeout_set(const circuit_build_times_t *cbt,
                                        buildtimeout_set_event_t type);

#ifdef CIRCUITSTATS_PRIVATE
/* The argument text of that event. Caller frees. */
char *cbt_buildtimeout_event_args(const circuit_build_times_t *cbt, buildtimeout_set_event_t type);
/* The Pareto scale from the histogram's modes; 0 when no completed result exists. */
build_time_t circuit_build_times_get_xm(const circuit_build_times_t *cbt);
/* Fits alpha (and Xm) to the results. 1, or 0 when no fit is possible. */
int circuit_build_times_update_alpha(circuit_build_times_t *cbt);
/* The build time at quantile of the fitted distribution, in milliseconds. */
double circuit_build_times_calculate_timeout(const circuit_build_times_t *cbt, double quantile);
/* Replaces the consensus-parameter source (null restores networkstatus_get_param). */
typedef int32_t (*cbt_param_fn_t)(const networkstatus_t *ns, const char *name, int32_t default_val,
                                  int32_t min_val, int32_t max_val);
void circuit_build_times_set_param_fn_for_testing(cbt_param_fn_t fn);
/* Replaces the main loop's descriptor re-check (null restores it). */
typedef void (*cbt_recheck_fn_t)(void);
void circuit_build_times_set_recheck_fn_for_testing(cbt_recheck_fn_t fn);
#endif

#endif
