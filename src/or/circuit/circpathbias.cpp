/*
 * Tallies, for each entry guard, how many circuits were tried, built, closed well and used with
 * success, and judges the guard by the resulting ratios. A circuit carries its own path_state from
 * new through build and use to "already counted", and the counters rise as it moves on, so the
 * numeric order of those states matters throughout. An attempt is counted while building, but the
 * successes that decide the ratios are credited at close; until then open circuits are added in by
 * walking the global circuit list. pathbias_should_count gates nearly every step. A circuit whose
 * use never succeeded is probed before its close is accepted.
 */
#define CIRCPATHBIAS_PRIVATE
#include "or/circuit/circpathbias.h"

#include <cstring>

#include "common/address.h"
#include "common/crypto/crypto.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/circuit/circuitlist.h"
#include "or/circuit/circuitstats.h"
#include "or/circuit/circuituse.h"
#include "or/circuit/cpath_build_state_st.h"
#include "or/circuit/crypt_path_st.h"
#include "or/circuit/entrynodes.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/link/cell_st.h"
#include "or/link/channel.h"
#include "or/link/relay.h"
#include "or/link/relay_send.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/vote_routerstatus_st.h"
#include "or/stream/connection_edge.h"

/* The one-hop and strange-state notes come at most this often. */
constexpr int PATHBIAS_RATELIM_SECONDS = 600;
/* The probe's port: a refusal by exit policy is what a working circuit answers. */
constexpr int PATHBIAS_PROBE_PORT = 25;

// The one source of network-wide parameters here, held as a pointer so that it can be swapped.
// Passing null to the setter below restores networkstatus_get_param.
static pathbias_param_fn_t param_fn = networkstatus_get_param;

void pathbias_set_param_fn_for_testing(pathbias_param_fn_t fn)
{
    param_fn = fn ? fn : networkstatus_get_param;
}

// Single route to param_fn, so a replacement function sees each lookup together with its default
// and bounds.
static int32_t pb_param(const char *name, int32_t dflt, int32_t min, int32_t max)
{
    return param_fn(nullptr, name, dflt, min, max);
}

/* ---- Thresholds ---- */

int pathbias_get_min_circs(const or_options_t *options)
{
    // A configured value below 5, zero and negatives included, counts as unset and falls through
    // to the network parameter, whose lower bound is also 5.
    if (options->PathBiasCircThreshold >= 5)
        return options->PathBiasCircThreshold;
    return pb_param("pb_mincircs", 150, 5, INT32_MAX);
}

double pathbias_get_notice_rate(const or_options_t *options)
{
    // Zero is a valid setting that turns this level off, since no rate is below 0; only a negative
    // value means unset.
    if (options->PathBiasNoticeRate >= 0.0)
        return options->PathBiasNoticeRate;
    // The parameter is a whole percentage. Dividing by 100.0 and not 100 keeps the fraction: the
    // default 70 becomes 0.7, where integer division would give 0.
    return pb_param("pb_noticepct", 70, 0, 100) / 100.0;
}

double pathbias_get_warn_rate(const or_options_t *options)
{
    if (options->PathBiasWarnRate >= 0.0)
        return options->PathBiasWarnRate;
    return pb_param("pb_warnpct", 50, 0, 100) / 100.0;
}

double pathbias_get_extreme_rate(const or_options_t *options)
{
    if (options->PathBiasExtremeRate >= 0.0)
        return options->PathBiasExtremeRate;
    return pb_param("pb_extremepct", 30, 0, 100) / 100.0;
}

// Decides whether an extremely bad rate disables the guard or only logs a warning. Negative means
// unset, and the parameter's default of 0 leaves guards in use.
int pathbias_get_dropguards(const or_options_t *options)
{
    if (options->PathBiasDropGuards >= 0)
        return options->PathBiasDropGuards;
    return pb_param("pb_dropguards", 0, 0, 1);
}

// Once a guard has more attempts than this, its counts are shrunk, so old circuits weigh less and
// less against recent ones.
int pathbias_get_scale_threshold(const or_options_t *options)
{
    if (options->PathBiasScaleThreshold >= 10)
        return options->PathBiasScaleThreshold;
    return pb_param("pb_scalecircs", 300, 10, INT32_MAX);
}

int pathbias_get_min_use(const or_options_t *options)
{
    if (options->PathBiasUseThreshold >= 3)
        return options->PathBiasUseThreshold;
    return pb_param("pb_minuse", 20, 3, INT32_MAX);
}

// The use rates have two levels, notice and extreme, where the close rates have a warn level
// between them.
double pathbias_get_notice_use_rate(const or_options_t *options)
{
    if (options->PathBiasNoticeUseRate >= 0.0)
        return options->PathBiasNoticeUseRate;
    return pb_param("pb_noticeusepct", 80, 0, 100) / 100.0;
}

double pathbias_get_extreme_use_rate(const or_options_t *options)
{
    if (options->PathBiasExtremeUseRate >= 0.0)
        return options->PathBiasExtremeUseRate;
    return pb_param("pb_extremeusepct", 60, 0, 100) / 100.0;
}

int pathbias_get_scale_use_threshold(const or_options_t *options)
{
    if (options->PathBiasScaleUseThreshold >= 10)
        return options->PathBiasScaleUseThreshold;
    return pb_param("pb_scaleuse", 100, 10, INT32_MAX);
}

// Gives the factor that old counts are multiplied by, with the defaults 1 / 2 = 0.5. No
// configuration option overrides it.
double pathbias_get_scale_ratio(const or_options_t *options)
{
    (void)options;
    // The denominator is read first because it is the upper bound for the numerator. That keeps
    // the ratio at 1 or less, so scaling never inflates a count. The cast below makes the division
    // a floating-point one; as integers, 1 / 2 would be 0 and scaling would wipe the history.
    const int32_t denominator = pb_param("pb_scalefactor", 2, 2, INT32_MAX);
    const int32_t numerator = pb_param("pb_multfactor", 1, 1, denominator);
    return (double)numerator / denominator;
}

/* ---- Names ---- */

static constexpr const char *path_state_names[] = {
    "new",           "build attempted", "build succeeded", "use attempted",
    "use succeeded", "use failed",      "already counted",
};
// The names are indexed by state number, so the table must end exactly at the last state: seven
// names, with PATH_STATE_ALREADY_COUNTED equal to 6. A state added without a name stops the build
// here.
static_assert(sizeof(path_state_names) / sizeof(path_state_names[0]) ==
              PATH_STATE_ALREADY_COUNTED + 1);

const char *pathbias_state_to_string(int state)
{
    // The argument is a plain int, so it is checked on both sides before it indexes the table.
    if (state < 0 || state > PATH_STATE_ALREADY_COUNTED)
        return "unknown";
    return path_state_names[state];
}

/* ---- Which circuits count ---- */

static uint32_t circ_id(const origin_circuit_t *circ)
{
    return circ->global_identifier;
}

static const char *circ_purpose(const origin_circuit_t *circ)
{
    return circuit_purpose_to_string(circ->purpose);
}

static const char *circ_state(const origin_circuit_t *circ)
{
    return circuit_state_to_string(circ->state);
}

static int circ_path_len(const origin_circuit_t *circ)
{
    // A circuit without a build state reports length 0, which lets log lines call this without a
    // check of their own.
    return circ->build_state ? circ->build_state->desired_path_len : 0;
}

// Says whether a circuit belongs in the tallies, 1 or 0. The answer is worked out afresh on each
// call, because a circuit's purpose can change during its life. pathbias_shouldcount stores the
// last answer only so that a change of mind can be logged; it does not influence the result. The
// call therefore writes to the circuit, even when it is made from a counting loop.
int pathbias_should_count(origin_circuit_t *circ)
{
    // Being static, the limit is shared by all circuits, so a note about one can hold back the
    // note about another.
    static ratelim_t count_limit = RATELIM_INIT(PATHBIAS_RATELIM_SECONDS);
    const or_options_t *options = get_options();
    const uint8_t purpose = circ->purpose;

    /* Onion-service circuits of these kinds are closed by the other side's choices, and
     * testing and controller circuits are not the client's own traffic. */
    if (!options->UseEntryGuards || purpose == CIRCUIT_PURPOSE_C_INTRODUCING ||
        purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT ||
        purpose == CIRCUIT_PURPOSE_C_INTRODUCE_ACKED || purpose == CIRCUIT_PURPOSE_S_CONNECT_REND ||
        purpose == CIRCUIT_PURPOSE_S_REND_JOINED || purpose == CIRCUIT_PURPOSE_TESTING ||
        purpose == CIRCUIT_PURPOSE_CONTROLLER) {
        // A circuit whose tallying is finished may change purpose without harm, so only one still
        // in progress is worth a note.
        if (circ->pathbias_shouldcount == PATHBIAS_SHOULDCOUNT_COUNTED &&
            circ->path_state != PATH_STATE_ALREADY_COUNTED) {
            log_info(LD_BUG,
                     "Circuit %d is now being ignored despite being counted in the past. "
                     "Purpose is %s, path state is %s",
                     (int)circ_id(circ), circ_purpose(circ),
                     pathbias_state_to_string(circ->path_state));
        }
        circ->pathbias_shouldcount = PATHBIAS_SHOULDCOUNT_IGNORED;
        return 0;
    }

    /* A one-hop circuit says nothing about its guard's honesty: the guard sees both ends. A
     * circuit without a plan cannot be judged either. */
    if (!circ->build_state || circ->build_state->onehop_tunnel ||
        circ->build_state->desired_path_len == 1) {
        // The one-hop flag and the length should agree. A flagged circuit with length 3, or an
        // unflagged one with length 1, is noted; a flagged one with length 1 passes quietly. All
        // of them are ignored for counting.
        if (circ->build_state &&
            (!circ->build_state->onehop_tunnel || circ->build_state->desired_path_len != 1)) {
            // A null result means the limit suppresses this message. Otherwise the string is
            // appended to the log line and has to be freed here.
            if (char *m = rate_limit_log(&count_limit, approx_time())) {
                log_info(LD_BUG,
                         "One-hop circuit has length %d. Path state is %s. Circuit is a %s "
                         "currently %s.%s",
                         circ->build_state->desired_path_len,
                         pathbias_state_to_string(circ->path_state), circ_purpose(circ),
                         circ_state(circ), m);
                mox_free(m);
            }
        }
        if (circ->pathbias_shouldcount == PATHBIAS_SHOULDCOUNT_COUNTED) {
            log_info(LD_CIRC,
                     "One-hop circuit %d is now being ignored despite being counted in the "
                     "past. Purpose is %s, path state is %s",
                     (int)circ_id(circ), circ_purpose(circ),
                     pathbias_state_to_string(circ->path_state));
        }
        circ->pathbias_shouldcount = PATHBIAS_SHOULDCOUNT_IGNORED;
        return 0;
    }

    // Reached when an earlier call ignored the circuit and its purpose or the options have since
    // changed. Steps missed in the meantime are not made up for, which is one way a circuit comes
    // to be in a "strange" path state later on.
    if (circ->pathbias_shouldcount == PATHBIAS_SHOULDCOUNT_IGNORED) {
        log_info(LD_CIRC,
                 "Circuit %d is now being counted despite being ignored in the past. Purpose "
                 "is %s, path state is %s",
                 (int)circ_id(circ), circ_purpose(circ),
                 pathbias_state_to_string(circ->path_state));
    }
    circ->pathbias_shouldcount = PATHBIAS_SHOULDCOUNT_COUNTED;
    return 1;
}

/* The guard of the circuit's first hop, or null. */
static entry_guard_t *circ_guard(const origin_circuit_t *circ)
{
    // Looks the guard up by identity on each call; no pointer to it is stored in the circuit.
    // Callers must handle null, which also covers a first hop that is not a known guard.
    if (circ->cpath && circ->cpath->extend_info)
        return entry_guard_get_by_id_digest(circ->cpath->extend_info->identity_digest);
    return nullptr;
}

// Counts the open circuits through this guard whose path_state lies between from and to, both
// included; passing the same state twice selects just that state. It relies on the states being
// numbered in order of progress. Each call walks the complete global circuit list, so it is better
// kept out of tight loops.
int pathbias_count_circs_in_states(const entry_guard_t *guard, int from, int to)
{
    int open_circuits = 0;
    for (circuit_t *c : smartlist_items<circuit_t>(circuit_get_global_list())) {
        // Circuits marked for close are left out: they are on their way to being tallied in the
        // guard's own counters, and adding them here as well could count them twice.
        if (!CIRCUIT_IS_ORIGIN(c) || c->marked_for_close)
            continue;
        origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(c);
        if (!ocirc->cpath || !ocirc->cpath->extend_info)
            continue;
        // The cheap range test comes first, so that pathbias_should_count, which writes to the
        // circuit and may log, runs only for circuits in the wanted states.
        if ((int)ocirc->path_state >= from && (int)ocirc->path_state <= to &&
            pathbias_should_count(ocirc) &&
            mox_memeq(guard->identity, ocirc->cpath->extend_info->identity_digest, DIGEST_LEN)) {
            log_debug(LD_CIRC, "Found opened circuit %d in path_state %s", (int)circ_id(ocirc),
                      pathbias_state_to_string(ocirc->path_state));
            ++open_circuits;
        }
    }
    return open_circuits;
}

// Numerator of the close rate. Circuits that are built and still open are taken as good until they
// end, because their attempts are already in circ_attempts; without them a guard with many
// long-lived circuits would look bad. With 120 closed well and 4 open the result is 124. Circuits
// in the use-failed state are left out.
double pathbias_get_close_success_count(const entry_guard_t *guard)
{
    return guard->successful_circuits_closed +
           pathbias_count_circs_in_states(guard, PATH_STATE_BUILD_SUCCEEDED,
                                          PATH_STATE_USE_SUCCEEDED);
}

// Numerator of the use rate. Like the close count it gives open circuits the benefit of the doubt:
// one with a use merely attempted counts as a success until its close settles the matter.
double pathbias_get_use_success_count(const entry_guard_t *guard)
{
    return guard->use_successes + pathbias_count_circs_in_states(guard, PATH_STATE_USE_ATTEMPTED,
                                                                 PATH_STATE_USE_SUCCEEDED);
}

/* ---- Judging and scaling ---- */

/* The figures every judgement message ends with, after the two pairs of counts. */
struct pb_figures_t {
    long close_successes, circ_attempts, use_successes, use_attempts, circ_successes, unusable,
        collapsed, timeouts, close_seconds;
};

// Takes a rounded snapshot for the log. The counters are doubles because scaling leaves fractions,
// so 150.5 attempts must become a whole number to fit the %ld formats. It walks the circuit list
// twice, which is why callers build it only once they know they will log.
static pb_figures_t pb_figures(const entry_guard_t *guard)
{
    pb_figures_t f;
    f.close_successes = mox_lround(pathbias_get_close_success_count(guard));
    f.circ_attempts = mox_lround(guard->circ_attempts);
    f.use_successes = mox_lround(pathbias_get_use_success_count(guard));
    f.use_attempts = mox_lround(guard->use_attempts);
    f.circ_successes = mox_lround(guard->circ_successes);
    f.unusable = mox_lround(guard->unusable_circuits);
    f.collapsed = mox_lround(guard->collapsed_circuits);
    f.timeouts = mox_lround(guard->timeouts);
    f.close_seconds = mox_lround(get_circuit_build_close_time_ms() / 1000);
    return f;
}

/* Disables a guard for path bias. */
static void pathbias_disable_guard(entry_guard_t *guard)
{
    // This flag makes entry_guard_inc_circ_attempt_count refuse further circuits through the
    // guard. Nothing here clears it again.
    guard->path_bias_disabled = 1;
    guard->bad_since = approx_time();
    entry_guards_changed();
}

// The format and the argument list below it must keep the same order and number of items, nine
// longs. The format is a literal so that it can be joined to the message text in front of it.
#define PB_CLOSE_FIGURES                                                                           \
    "Success counts are %ld/%ld. Use counts are %ld/%ld. %ld circuits completed, %ld were "        \
    "unusable, %ld collapsed, and %ld timed out. For reference, your timeout cutoff is %ld "       \
    "seconds."
// The argument is expanded nine times, so pass a plain variable and not a call such as
// pb_figures(guard).
#define PB_CLOSE_ARGS(f)                                                                           \
    (f).close_successes, (f).circ_attempts, (f).use_successes, (f).use_attempts,                   \
        (f).circ_successes, (f).unusable, (f).collapsed, (f).timeouts, (f).close_seconds
// Same figures as the close variant with the first two pairs swapped, so that the counts that
// caused the message come first. Pair it only with PB_USE_ARGS; with the other list the numbers
// would print under the wrong labels.
#define PB_USE_FIGURES                                                                             \
    "Use counts are %ld/%ld. Success counts are %ld/%ld. %ld circuits completed, %ld were "        \
    "unusable, %ld collapsed, and %ld timed out. For reference, your timeout cutoff is %ld "       \
    "seconds."
#define PB_USE_ARGS(f)                                                                             \
    (f).use_successes, (f).use_attempts, (f).close_successes, (f).circ_attempts,                   \
        (f).circ_successes, (f).unusable, (f).collapsed, (f).timeouts, (f).close_seconds

// Compares the share of attempted circuits that ended well with three thresholds and acts on the
// worst level reached. Each level has a flag on the guard, so its message appears once and not on
// every new circuit. With the default thresholds, 75 successes in 151 attempts give about 0.497,
// which is below 0.5 and above 0.3, so the warn level applies.
void pathbias_measure_close_rate(entry_guard_t *guard)
{
    const or_options_t *options = get_options();
    // The comparison is strict: with the default minimum of 150, judging starts at more than 150
    // attempts. It also keeps a zero count away from the division below.
    if (guard->circ_attempts <= pathbias_get_min_circs(options))
        return;
    const double rate = pathbias_get_close_success_count(guard) / guard->circ_attempts;
    const char *hex = hex_str(guard->identity, DIGEST_LEN);
    // The levels are tested from the lowest threshold upwards, so a rate under several of them
    // takes only the most severe branch.
    if (rate < pathbias_get_extreme_rate(options)) {
        // With dropping enabled the disabled flag itself keeps the message from repeating, and
        // path_bias_extreme stays untouched. If dropping is switched off later, the plain extreme
        // warning can therefore still appear.
        if (pathbias_get_dropguards(options)) {
            if (!guard->path_bias_disabled) {
                const pb_figures_t f = pb_figures(guard);
                log_warn(LD_CIRC,
                         "Your Guard %s ($%s) is failing an extremely large amount of circuits. "
                         "To avoid potential route manipulation attacks, Mox has disabled use "
                         "of this guard. " PB_CLOSE_FIGURES,
                         guard->nickname, hex, PB_CLOSE_ARGS(f));
                pathbias_disable_guard(guard);
            }
        } else if (!guard->path_bias_extreme) {
            guard->path_bias_extreme = 1;
            const pb_figures_t f = pb_figures(guard);
            log_warn(LD_CIRC,
                     "Your Guard %s ($%s) is failing an extremely large amount of circuits. This "
                     "could indicate a route manipulation attack, extreme network overload, or "
                     "a bug. " PB_CLOSE_FIGURES,
                     guard->nickname, hex, PB_CLOSE_ARGS(f));
        }
    } else if (rate < pathbias_get_warn_rate(options)) {
        if (!guard->path_bias_warned) {
            guard->path_bias_warned = 1;
            const pb_figures_t f = pb_figures(guard);
            log_warn(LD_CIRC,
                     "Your Guard %s ($%s) is failing a very large amount of circuits. Most "
                     "likely this means the Mox network is overloaded, but it could also mean "
                     "an attack against you or potentially the guard itself. " PB_CLOSE_FIGURES,
                     guard->nickname, hex, PB_CLOSE_ARGS(f));
        }
    } else if (rate < pathbias_get_notice_rate(options)) {
        if (!guard->path_bias_noticed) {
            guard->path_bias_noticed = 1;
            const pb_figures_t f = pb_figures(guard);
            log_notice(LD_CIRC,
                       "Your Guard %s ($%s) is failing more circuits than usual. Most likely "
                       "this means the Mox network is overloaded. " PB_CLOSE_FIGURES,
                       guard->nickname, hex, PB_CLOSE_ARGS(f));
        }
    }
}

// Shrinks a guard's close counts once attempts exceed the threshold, keeping their proportions
// while making room for newer evidence. For ratio 0.5, 301 attempts, 208 built, 3 open unbuilt
// circuits and 8 open built ones: attempts become (301 - 11) * 0.5 + 11 = 156 and successes (208 -
// 8) * 0.5 + 8 = 108.
void pathbias_scale_close_rates(entry_guard_t *guard)
{
    const or_options_t *options = get_options();
    if (guard->circ_attempts <= pathbias_get_scale_threshold(options))
        return;
    const double ratio = pathbias_get_scale_ratio(options);
    /* Open circuits will still be counted when they end; they are kept out of the scaling so
     * that the counts stay consistent afterwards. */
    const int opened_attempts = pathbias_count_circs_in_states(guard, PATH_STATE_BUILD_ATTEMPTED,
                                                               PATH_STATE_BUILD_ATTEMPTED);
    // The range runs to use-failed so that it takes in each state after a successful build and
    // before the final tally. Such circuits have gone through both the attempt and the success
    // count, so they are held out of both below.
    const int opened_built =
        pathbias_count_circs_in_states(guard, PATH_STATE_BUILD_SUCCEEDED, PATH_STATE_USE_FAILED);
    // Sampled before anything changes, so that the notice at the end blames scaling only for a
    // disorder that was not there already.
    const int counts_are_sane = guard->circ_attempts >= guard->circ_successes;

    guard->circ_attempts = (guard->circ_attempts - opened_attempts - opened_built) * ratio +
                           opened_attempts + opened_built;
    guard->circ_successes = (guard->circ_successes - opened_built) * ratio + opened_built;
    // These counters hold events that have already happened to circuits, not circuits still
    // pending, so they are scaled whole.
    guard->timeouts *= ratio;
    guard->successful_circuits_closed *= ratio;
    guard->collapsed_circuits *= ratio;
    guard->unusable_circuits *= ratio;
    entry_guards_changed();

    const char *hex = hex_str(guard->identity, DIGEST_LEN);
    log_info(LD_CIRC, "Scaled pathbias counts to (%f,%f)/%f (%d/%d open) for guard %s ($%s)",
             guard->circ_successes, guard->successful_circuits_closed, guard->circ_attempts,
             opened_built, opened_attempts, guard->nickname, hex);
    if (counts_are_sane && guard->circ_attempts < guard->circ_successes) {
        log_notice(LD_BUG,
                   "Scaling has mangled pathbias counts to %f/%f (%d/%d open) for guard %s ($%s)",
                   guard->circ_successes, guard->circ_attempts, opened_built, opened_attempts,
                   guard->nickname, hex);
    }
}

// Counterpart of pathbias_measure_close_rate for circuits that were asked to carry streams. It has
// its own once-only flags but shares path_bias_disabled, so a guard already dropped for its close
// rate gets no second message here when dropping is on.
void pathbias_measure_use_rate(entry_guard_t *guard)
{
    const or_options_t *options = get_options();
    // Strictly more than the minimum, by default 20, must have been used. This also rules out a
    // division by zero.
    if (guard->use_attempts <= pathbias_get_min_use(options))
        return;
    const double rate = pathbias_get_use_success_count(guard) / guard->use_attempts;
    const char *hex = hex_str(guard->identity, DIGEST_LEN);
    if (rate < pathbias_get_extreme_use_rate(options)) {
        if (pathbias_get_dropguards(options)) {
            if (!guard->path_bias_disabled) {
                const pb_figures_t f = pb_figures(guard);
                log_warn(LD_CIRC,
                         "Your Guard %s ($%s) is failing to carry an extremely large amount of "
                         "stream on its circuits. To avoid potential route manipulation "
                         "attacks, Mox has disabled use of this guard. " PB_USE_FIGURES,
                         guard->nickname, hex, PB_USE_ARGS(f));
                pathbias_disable_guard(guard);
            }
        } else if (!guard->path_bias_use_extreme) {
            guard->path_bias_use_extreme = 1;
            const pb_figures_t f = pb_figures(guard);
            log_warn(LD_CIRC,
                     "Your Guard %s ($%s) is failing to carry an extremely large amount of "
                     "streams on its circuits. This could indicate a route manipulation attack, "
                     "network overload, bad local network connectivity, or a bug. " PB_USE_FIGURES,
                     guard->nickname, hex, PB_USE_ARGS(f));
        }
    } else if (rate < pathbias_get_notice_use_rate(options)) {
        if (!guard->path_bias_use_noticed) {
            guard->path_bias_use_noticed = 1;
            const pb_figures_t f = pb_figures(guard);
            log_notice(LD_CIRC,
                       "Your Guard %s ($%s) is failing to carry more streams on its circuits "
                       "than usual. Most likely this means the Mox network is overloaded or "
                       "your network connection is poor. " PB_USE_FIGURES,
                       guard->nickname, hex, PB_USE_ARGS(f));
        }
    }
}

// Shrinks the use counts like pathbias_scale_close_rates does the others. For ratio 0.5, 101
// attempts with 5 of them open and 90 successes: attempts become (101 - 5) * 0.5 + 5 = 53 and
// successes 45.
void pathbias_scale_use_rates(entry_guard_t *guard)
{
    const or_options_t *options = get_options();
    if (guard->use_attempts <= pathbias_get_scale_use_threshold(options))
        return;
    const double ratio = pathbias_get_scale_ratio(options);
    // Open circuits have raised use_attempts but not yet use_successes, which is credited at
    // close. So they are held out of the attempts only, and the successes are scaled whole.
    const int opened_attempts =
        pathbias_count_circs_in_states(guard, PATH_STATE_USE_ATTEMPTED, PATH_STATE_USE_SUCCEEDED);
    const int counts_are_sane = guard->use_attempts >= guard->use_successes;
    guard->use_attempts = (guard->use_attempts - opened_attempts) * ratio + opened_attempts;
    guard->use_successes *= ratio;

    const char *hex = hex_str(guard->identity, DIGEST_LEN);
    log_info(LD_CIRC, "Scaled pathbias use counts to %f/%f (%d open) for guard %s ($%s)",
             guard->use_successes, guard->use_attempts, opened_attempts, guard->nickname, hex);
    if (counts_are_sane && guard->use_attempts < guard->use_successes) {
        log_notice(LD_BUG,
                   "Scaling has mangled pathbias usage counts to %f/%f (%d open) for guard %s "
                   "($%s)",
                   guard->use_successes, guard->use_attempts, opened_attempts, guard->nickname,
                   hex);
    }
    entry_guards_changed();
}

/* ---- Building ---- */

/* Counts an attempt on guard. 0, or -1 when the guard is disabled. */
static int entry_guard_inc_circ_attempt_count(entry_guard_t *guard)
{
    // The order matters. Judging comes first, on the full counts, and a guard disabled by that
    // very judgement is refused before the new attempt is added. Scaling follows, and the new
    // attempt then goes in at full weight: 301 attempts with nothing open shrink to 150.5 and end
    // as 151.5.
    entry_guards_changed();
    pathbias_measure_close_rate(guard);
    if (guard->path_bias_disabled)
        return -1;
    pathbias_scale_close_rates(guard);
    guard->circ_attempts += 1;
    log_info(LD_CIRC, "Got success count %f/%f for guard %s ($%s)", guard->circ_successes,
             guard->circ_attempts, guard->nickname, hex_str(guard->identity, DIGEST_LEN));
    return 0;
}

// Counts a circuit's build attempt against its guard, at most once. Returns 0 to carry on
// building, also when nothing was counted, or a negated close reason when the guard is disabled
// and the circuit should be given up.
int pathbias_count_build_attempt(origin_circuit_t *circ)
{
    // One limit serves the three notes in this function, so whichever comes first silences the
    // others for the period.
    static ratelim_t circ_attempt_notice_limit = RATELIM_INIT(PATHBIAS_RATELIM_SECONDS);
    // The hops form a ring, so a hop that is its own successor means a single-hop path. Waiting
    // for the second hop means that failures to reach the guard itself stay out of the tally.
    if (!pathbias_should_count(circ))
        return 0;
    /* Once per circuit: when the answer for its second hop arrives. */
    if (!circ->cpath || circ->cpath->next == circ->cpath ||
        circ->cpath->next->state != CPATH_STATE_AWAITING_KEYS)
        return 0;

    if (circ->has_opened) {
        /* A reused circuit was counted when it was built. */
        if (circ->path_state != PATH_STATE_BUILD_ATTEMPTED) {
            if (char *m = rate_limit_log(&circ_attempt_notice_limit, approx_time())) {
                log_info(LD_BUG,
                         "Opened circuit is in strange path state %s. Circuit is a %s currently "
                         "%s.%s",
                         pathbias_state_to_string(circ->path_state), circ_purpose(circ),
                         circ_state(circ), m);
                mox_free(m);
            }
        }
        return 0;
    }

    // The first hop's own identity is preferred; the peer of the outgoing channel stands in when
    // that hop has no extend_info. If neither names a known guard, path_state stays at new and the
    // circuit adds nothing to the tallies.
    entry_guard_t *guard = nullptr;
    if (circ->cpath->extend_info)
        guard = entry_guard_get_by_id_digest(circ->cpath->extend_info->identity_digest);
    else if (circ->n_chan)
        guard = entry_guard_get_by_id_digest(circ->n_chan->identity_digest);
    if (!guard) {
        if (char *m = rate_limit_log(&circ_attempt_notice_limit, approx_time())) {
            log_info(LD_CIRC,
                     "Unopened circuit has no known guard. Circuit is a %s currently %s.%s",
                     circ_purpose(circ), circ_state(circ), m);
            mox_free(m);
        }
        return 0;
    }
    // Only a circuit in the new state may be counted; any other state would mean a second count
    // for the same circuit.
    if (circ->path_state != PATH_STATE_NEW_CIRC) {
        if (char *m = rate_limit_log(&circ_attempt_notice_limit, approx_time())) {
            log_info(LD_BUG,
                     "Unopened circuit has strange path state %s. Circuit is a %s currently %s.%s",
                     pathbias_state_to_string(circ->path_state), circ_purpose(circ),
                     circ_state(circ), m);
            mox_free(m);
        }
        return 0;
    }
    // The state moves on before the guard is judged, so the attempt cannot be repeated even if the
    // guard turns out to be disabled.
    circ->path_state = PATH_STATE_BUILD_ATTEMPTED;
    if (entry_guard_inc_circ_attempt_count(guard) < 0)
        return -END_CIRC_REASON_MOXPROTOCOL;
    return 0;
}

// Credits the guard when a circuit finishes building. It has to run before has_opened is set,
// because an opened circuit returns early without being counted.
void pathbias_count_build_success(origin_circuit_t *circ)
{
    static ratelim_t success_notice_limit = RATELIM_INIT(PATHBIAS_RATELIM_SECONDS);
    if (!pathbias_should_count(circ))
        return;

    if (circ->has_opened) {
        if (circ->path_state < PATH_STATE_BUILD_SUCCEEDED) {
            if (char *m = rate_limit_log(&success_notice_limit, approx_time())) {
                log_info(LD_BUG,
                         "Opened circuit is in strange path state %s. Circuit is a %s currently "
                         "%s.%s",
                         pathbias_state_to_string(circ->path_state), circ_purpose(circ),
                         circ_state(circ), m);
                mox_free(m);
            }
        }
        return;
    }

    entry_guard_t *guard = circ_guard(circ);
    if (!guard) {
        // Circuits that only measure timeouts may lack a known guard as a matter of course, so
        // they are passed over without a note.
        if (circ->purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT) {
            if (char *m = rate_limit_log(&success_notice_limit, approx_time())) {
                log_info(LD_CIRC,
                         "Completed circuit has no known guard. Circuit is a %s currently %s.%s",
                         circ_purpose(circ), circ_state(circ), m);
                mox_free(m);
            }
        }
        return;
    }
    const char *hex = hex_str(guard->identity, DIGEST_LEN);
    // Only a circuit whose attempt was counted can count as built. This keeps circ_successes from
    // outrunning circ_attempts, and moving the state on stops a second call from adding to it
    // again.
    if (circ->path_state == PATH_STATE_BUILD_ATTEMPTED) {
        circ->path_state = PATH_STATE_BUILD_SUCCEEDED;
        guard->circ_successes += 1;
        entry_guards_changed();
        log_info(LD_CIRC, "Got success count %f/%f for guard %s ($%s)", guard->circ_successes,
                 guard->circ_attempts, guard->nickname, hex);
    } else if (char *m = rate_limit_log(&success_notice_limit, approx_time())) {
        log_info(LD_BUG,
                 "Succeeded circuit is in strange path state %s. Circuit is a %s currently %s.%s",
                 pathbias_state_to_string(circ->path_state), circ_purpose(circ), circ_state(circ),
                 m);
        mox_free(m);
    }
    if (guard->circ_attempts < guard->circ_successes) {
        log_notice(LD_BUG, "Unexpectedly high successes counts (%f/%f) for guard %s ($%s)",
                   guard->circ_successes, guard->circ_attempts, guard->nickname, hex);
    }
}

/* ---- Using ---- */

void pathbias_count_use_attempt(origin_circuit_t *circ)
{
    // Records that a built circuit is being given a stream. Only the first use counts: once the
    // state is at use attempted or beyond, further streams just log, so one circuit adds one use
    // attempt however many streams it carries.
    if (!pathbias_should_count(circ))
        return;
    if (circ->path_state < PATH_STATE_BUILD_SUCCEEDED) {
        log_notice(
            LD_BUG, "Used circuit is in strange path state %s. Circuit is a %s currently %s.",
            pathbias_state_to_string(circ->path_state), circ_purpose(circ), circ_state(circ));
    } else if (circ->path_state < PATH_STATE_USE_ATTEMPTED) {
        if (entry_guard_t *guard = circ_guard(circ)) {
            // Judge, then scale, then add, as for build attempts. The circuit is still in the
            // built state here, so scaling does not yet hold it out as open. A guard disabled by
            // this judgement does not stop the current circuit.
            pathbias_measure_use_rate(guard);
            pathbias_scale_use_rates(guard);
            guard->use_attempts += 1;
            entry_guards_changed();
            log_debug(LD_CIRC, "Marked circuit %d (%f/%f) as used for guard %s ($%s).",
                      (int)circ_id(circ), guard->use_successes, guard->use_attempts,
                      guard->nickname, hex_str(guard->identity, DIGEST_LEN));
        }
        // The state advances even when no guard was found, so the close check later still treats
        // the circuit as used.
        circ->path_state = PATH_STATE_USE_ATTEMPTED;
    } else {
        log_info(LD_CIRC,
                 "Used circuit %d is already in path state %s. Circuit is a %s currently %s.",
                 (int)circ_id(circ), pathbias_state_to_string(circ->path_state), circ_purpose(circ),
                 circ_state(circ));
    }
}

// Records that a stream worked on the circuit. It only changes the state; pathbias_check_close
// turns that into a credit for the guard.
void pathbias_mark_use_success(origin_circuit_t *circ)
{
    if (!pathbias_should_count(circ))
        return;
    if (circ->path_state < PATH_STATE_USE_ATTEMPTED) {
        log_notice(LD_BUG,
                   "Used circuit %d is in strange path state %s. Circuit is a %s currently %s.",
                   (int)circ_id(circ), pathbias_state_to_string(circ->path_state),
                   circ_purpose(circ), circ_state(circ));
        // A built circuit that succeeded without its use being announced gets the attempt counted
        // now, so the later success has an attempt to match.
        pathbias_count_use_attempt(circ);
    }
    /* The guard is credited only when the circuit closes. */
    circ->path_state = PATH_STATE_USE_SUCCEEDED;
}

// Takes back a success when a stream is detached from the circuit. The use attempt stays counted,
// so unless another stream succeeds the circuit is probed at close. Since nothing was credited to
// the guard yet, no counter needs correcting.
void pathbias_mark_use_rollback(origin_circuit_t *circ)
{
    if (circ->path_state == PATH_STATE_USE_SUCCEEDED) {
        log_info(LD_CIRC, "Rolling back pathbias use state to 'attempted' for detached circuit %d",
                 (int)circ_id(circ));
        circ->path_state = PATH_STATE_USE_ATTEMPTED;
    }
}

static void pathbias_count_use_success(origin_circuit_t *circ)
{
    if (!pathbias_should_count(circ))
        return;
    // Needs the state as it was before the close check overwrites it with already counted.
    if (circ->path_state != PATH_STATE_USE_SUCCEEDED) {
        log_notice(LD_BUG,
                   "Successfully used circuit %d is in strange path state %s. Circuit is a %s "
                   "currently %s.",
                   (int)circ_id(circ), pathbias_state_to_string(circ->path_state),
                   circ_purpose(circ), circ_state(circ));
        return;
    }
    entry_guard_t *guard = circ_guard(circ);
    if (!guard)
        return;
    guard->use_successes += 1;
    entry_guards_changed();
    const char *hex = hex_str(guard->identity, DIGEST_LEN);
    // Each success should follow a counted attempt, so more successes than attempts points to an
    // error in the bookkeeping and not to the guard.
    if (guard->use_attempts < guard->use_successes) {
        log_notice(LD_BUG, "Unexpectedly high use successes counts (%f/%f) for guard %s=%s",
                   guard->use_successes, guard->use_attempts, guard->nickname, hex);
    }
    log_debug(LD_CIRC, "Marked circuit %d (%f/%f) as used successfully for guard %s ($%s).",
              (int)circ_id(circ), guard->use_successes, guard->use_attempts, guard->nickname, hex);
}

/* ---- Closing ---- */

/* Adds 1 to one counter of the circuit's guard; without a guard, logs no_guard_text. */
static void pathbias_count_on_guard(origin_circuit_t *circ, double entry_guard_t::*counter,
                                    const char *no_guard_text)
{
    if (entry_guard_t *guard = circ_guard(circ)) {
        // counter is a pointer to a member of entry_guard_t, which lets one routine raise
        // whichever tally the three wrappers below name.
        guard->*counter += 1;
        entry_guards_changed();
    } else if (circ->purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT) {
        log_info(LD_CIRC, "%s Circuit is a %s currently %s", no_guard_text, circ_purpose(circ),
                 circ_state(circ));
    }
}

// A collapse is not subtracted from any count. It lowers the close rate simply because the circuit
// stops being counted as open and never reaches successful_circuits_closed; the collapsed figure
// itself serves the log messages.
static void pathbias_count_collapse(origin_circuit_t *circ)
{
    pathbias_count_on_guard(circ, &entry_guard_t::collapsed_circuits,
                            "Destroyed circuit has no known guard.");
}

// Raises the stored half of the close rate's numerator, taking over from the open-circuit count
// that covered this circuit until now.
static void pathbias_count_successful_close(origin_circuit_t *circ)
{
    pathbias_count_on_guard(circ, &entry_guard_t::successful_circuits_closed,
                            "Successfully closed circuit has no known guard.");
}

// Like a collapse, this lowers the rates by omission: neither the close success nor the use
// success is credited.
static void pathbias_count_use_failed(origin_circuit_t *circ)
{
    pathbias_count_on_guard(circ, &entry_guard_t::unusable_circuits,
                            "Stream-failing circuit has no known guard.");
}

// Timeouts appear in the log figures but not in the rates. path_state is left alone, so the
// ordinary close check still decides how the circuit is tallied.
void pathbias_count_timeout(origin_circuit_t *circ)
{
    if (!pathbias_should_count(circ))
        return;
    /* An onion-service circuit can be used and then time out because the other side declined
     * to go on with it. */
    if (circ->path_state == PATH_STATE_USE_SUCCEEDED)
        return;
    if (entry_guard_t *guard = circ_guard(circ)) {
        guard->timeouts += 1;
        entry_guards_changed();
    }
}

/* Sends the probe on circ. 0 when it was sent (the circuit is now a testing circuit), -1 when
 * no probe could be sent. */
static int pathbias_send_usable_probe(origin_circuit_t *ocirc)
{
    // In the ring of hops, the one before the first is the last. Since hops open in order, an open
    // last hop means the complete path is ready.
    if (!ocirc->cpath || ocirc->cpath->prev->state != CPATH_STATE_OPEN) {
        log_info(LD_CIRC, "Got pathbias probe request for unopened circuit %d. Opened %d, len %d",
                 (int)circ_id(ocirc), (int)ocirc->has_opened, circ_path_len(ocirc));
        return -1;
    }
    crypt_path_t *cpath_layer = ocirc->cpath->prev;
    // A second request while a probe is out means the circuit is closing before a valid answer
    // arrived. Refusing here makes pathbias_check_close count it as unusable, where sending again
    // could put off the close without end.
    if (ocirc->purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING && ocirc->pathbias_probe_id) {
        log_info(LD_CIRC, "Got pathbias probe request for circuit %d with outstanding probe",
                 (int)circ_id(ocirc));
        return -1;
    }
    if (!ocirc->n_chan || (ocirc->n_chan->state != CHANNEL_STATE_OPEN &&
                           ocirc->n_chan->state != CHANNEL_STATE_MAINT)) {
        log_info(LD_CIRC, "Skipping pathbias probe for circuit %d: Channel is not open.",
                 (int)circ_id(ocirc));
        return -1;
    }

    // pathbias_check_probe_response asserts this purpose. pathbias_should_count does not exclude
    // it, so the circuit stays in the tallies while it is being tested.
    circuit_change_purpose(ocirc, CIRCUIT_PURPOSE_PATH_BIAS_TESTING);
    /* The expiry of building circuits gives the probe the close time to come back. */
    mox_gettimeofday(&ocirc->timestamp_began);

    uint32_t nonce;
    crypto_rand(reinterpret_cast<char *>(&nonce), sizeof(nonce));
    /* 0.0.0.0/8 is never a real destination, so an honest exit always refuses it. */
    ocirc->pathbias_probe_nonce = nonce & 0x00ffffffu;
    // The mask clears the top byte and leaves 24 random bits: 0xC0A81234 becomes 0x00A81234, which
    // reads as 0.168.18.52. The value is kept in host byte order for comparison with the reply.
    char *probe_nonce = mox_dup_ip(ocirc->pathbias_probe_nonce);
    char payload[RELAY_PAYLOAD_SIZE];
    mox_snprintf(payload, sizeof(payload), "%s:%d", probe_nonce, PATHBIAS_PROBE_PORT);
    // The terminating zero byte is sent as part of the payload, hence the extra one.
    const size_t payload_len = strlen(payload) + 1;

    // Zero stands for "no stream ID", which is also why the test for an outstanding probe can
    // treat a nonzero ID as a probe in flight.
    ocirc->pathbias_probe_id = get_unique_stream_id_by_circ(ocirc);
    if (ocirc->pathbias_probe_id == 0) {
        log_warn(LD_CIRC, "Ran out of stream IDs on circuit %u during pathbias probe attempt.",
                 (unsigned)circ_id(ocirc));
        mox_free(probe_nonce);
        return -1;
    }
    log_info(LD_CIRC, "Sending pathbias testing cell to %s:25 on stream %d for circ %d.",
             probe_nonce, (int)ocirc->pathbias_probe_id, (int)circ_id(ocirc));
    // The payload holds its own copy of the address, so the string can go before the cell is sent.
    // The early return above frees it separately.
    mox_free(probe_nonce);

    // Addressed to the last hop, so the reply has to come from the far end of the circuit and not
    // from the guard.
    if (relay_send_command_from_edge(ocirc->pathbias_probe_id, ocirc, RELAY_COMMAND_BEGIN, payload,
                                     payload_len, cpath_layer) < 0) {
        log_notice(LD_CIRC, "Failed to send pathbias probe cell on circuit %d.",
                   (int)circ_id(ocirc));
        return -1;
    }
    /* Freshly dirty, so that the idle-circuit expiry leaves it alone meanwhile. */
    ocirc->timestamp_dirty = approx_time();
    return 0;
}

// Settles a circuit's tally when it is about to close. Returns 0 when the close may go ahead, or
// -1 when a probe was just sent and the circuit must stay open for the answer. In the latter case
// the state remains use attempted, so the next call either finds the success that the probe
// brought or counts the circuit as unusable.
int pathbias_check_close(origin_circuit_t *ocirc, int reason)
{
    if (!pathbias_should_count(ocirc))
        return 0;
    switch (ocirc->path_state) {
    case PATH_STATE_BUILD_SUCCEEDED:
        /* Built, never used. */
        if (reason & END_CIRC_REASON_FLAG_REMOTE) {
            log_info(LD_CIRC,
                     "Circuit %d remote-closed without successful use for reason %d. Circuit "
                     "purpose %d currently %d,%s. Len %d.",
                     (int)circ_id(ocirc), reason, ocirc->purpose, (int)ocirc->has_opened,
                     circ_state(ocirc), circ_path_len(ocirc));
            // A built circuit torn down from the other side before any use is held against the
            // guard.
            pathbias_count_collapse(ocirc);
        } else if ((reason & ~END_CIRC_REASON_FLAG_REMOTE) == END_CIRC_REASON_CHANNEL_CLOSED &&
                   ocirc->n_chan && ocirc->n_chan->reason_for_closing != CHANNEL_CLOSE_REQUESTED) {
            log_info(LD_CIRC,
                     "Circuit %d's channel closed without successful use for reason %d, channel "
                     "reason %d. Circuit purpose %d currently %d,%s. Len %d.",
                     (int)circ_id(ocirc), reason, (int)ocirc->n_chan->reason_for_closing,
                     ocirc->purpose, (int)ocirc->has_opened, circ_state(ocirc),
                     circ_path_len(ocirc));
            pathbias_count_collapse(ocirc);
        } else {
            pathbias_count_successful_close(ocirc);
        }
        break;
    case PATH_STATE_USE_ATTEMPTED:
        /* Streams were tried and none worked: the probe tells whether the circuit did. */
        if (pathbias_send_usable_probe(ocirc) == 0)
            return -1;
        // Reached when no probe could be sent, or when an earlier one is still unanswered.
        pathbias_count_use_failed(ocirc);
        log_info(LD_CIRC,
                 "Circuit %d closed without successful use for reason %d. Circuit purpose %d "
                 "currently %d,%s. Len %d.",
                 (int)circ_id(ocirc), reason, ocirc->purpose, (int)ocirc->has_opened,
                 circ_state(ocirc), circ_path_len(ocirc));
        break;
    case PATH_STATE_USE_SUCCEEDED:
        // A working circuit scores twice, once for the close rate and once for the use rate.
        pathbias_count_successful_close(ocirc);
        pathbias_count_use_success(ocirc);
        break;
    case PATH_STATE_USE_FAILED:
        pathbias_count_use_failed(ocirc);
        break;
    // A circuit that died while building adds nothing here; its attempt was counted earlier and
    // now stands without a success. One already counted lands here too, which makes repeated calls
    // harmless to the tallies.
    default:
        break;
    }
    // Must come after the switch, since pathbias_count_use_success checks the state again.
    ocirc->path_state = PATH_STATE_ALREADY_COUNTED;
    return 0;
}

// Checks a cell that arrived on a circuit under test. The expected answer is an END cell on the
// probe's stream, refusing by exit policy and repeating the random address. Returns 0 for that
// answer, after marking the circuit used and closing it, and a negative value for anything else.
int pathbias_check_probe_response(circuit_t *circ, const cell_t *cell)
{
    mox_assert(cell);
    mox_assert(circ->purpose == CIRCUIT_PURPOSE_PATH_BIAS_TESTING);
    origin_circuit_t *ocirc = TO_ORIGIN_CIRCUIT(circ);
    relay_header_t rh;
    relay_header_unpack(&rh, cell->payload);
    // The reason is the first byte after the relay header. An empty body has none, so it is read
    // as a miscellaneous reason, which cannot pass for the exit policy refusal below.
    const int reason = rh.length > 0 ? cell->payload[RELAY_HEADER_SIZE] : END_STREAM_REASON_MISC;

    if (rh.command == RELAY_COMMAND_END && reason == END_STREAM_REASON_EXITPOLICY &&
        ocirc->pathbias_probe_id == rh.stream_id) {
        /* reason, IPv4 address, TTL */
        if (rh.length < 9) {
            log_notice(LD_PROTOCOL, "Short path bias probe response length field (%d).",
                       (int)rh.length);
            return -END_CIRC_REASON_MOXPROTOCOL;
        }
        // The length check leaves room for 1 + 4 + 4 bytes. The address starts one byte into the
        // body and may be unaligned, so it is copied out and not read through a cast pointer.
        uint32_t ipv4_net;
        memcpy(&ipv4_net, cell->payload + RELAY_HEADER_SIZE + 1, 4);
        const uint32_t ipv4_host = ntohl(ipv4_net);
        // Network bytes 00 A8 12 34 become 0x00A81234 in host order and match the nonce kept when
        // the probe was sent. Repeating the random value shows that the probe really reached the
        // far end.
        if (ipv4_host == ocirc->pathbias_probe_nonce) {
            // The success is recorded before the close is requested, so that the close check finds
            // it and credits the guard instead of seeing an unanswered probe.
            pathbias_mark_use_success(ocirc);
            circuit_mark_for_close(circ, END_CIRC_REASON_FINISHED);
            log_info(LD_CIRC, "Got valid path bias probe back for circ %d, stream %d.",
                     (int)circ_id(ocirc), (int)ocirc->pathbias_probe_id);
            return 0;
        }
        // No counter changes here. The state stays at use attempted with the probe outstanding, so
        // a later close check counts the circuit as unusable.
        log_notice(LD_CIRC, "Got strange probe value 0x%x vs 0x%x back for circ %d, stream %d.",
                   ipv4_host, ocirc->pathbias_probe_nonce, (int)circ_id(ocirc),
                   (int)ocirc->pathbias_probe_id);
        return -1;
    }
    log_info(LD_CIRC,
             "Got another cell back back on pathbias probe circuit %d: Command: %d, Reason: %d, "
             "Stream-id: %d",
             (int)circ_id(ocirc), rh.command, reason, (int)rh.stream_id);
    return -1;
}
