/*
 * Keeps a heap of circuits with cells to send, ordered by a decaying count of the cells they sent
 * lately, and offers the one with the lowest count. The multiplexer reaches this code through the
 * ewma_policy table: a circuit joins the heap when it becomes active, is picked from the root, is
 * charged for what it sent and sinks to its new place, and leaves when it goes inactive. Counts in
 * one heap are all scaled to the same tick, which makes them comparable. The scale factor, the
 * on/off flag and the weight table are shared by all multiplexers and are set together by
 * cell_ewma_set_scale_factor.
 */
#define CIRCUITMUX_EWMA_PRIVATE
#define CIRCUITMUX_PRIVATE
#include "or/link/circuitmux_ewma.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sys/time.h>

#include "common/compat_libevent.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/circuit/circuit_st.h"
#include "or/config/or_options_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"

/* Half-lives at or below this switch EWMA off. */
static constexpr double EWMA_EPSILON = 0.00001;
/* Options below this leave the choice to the consensus. */
static constexpr double EWMA_OPTION_UNSET_BELOW = -0.00001;
/* The natural logarithm of one half. */
static constexpr double LOG_ONEHALF = -0.69314718055994529;
/* A tick is weighed in steps of 10 milliseconds. */
static constexpr int EWMA_FRACTION_STEPS = 1000;

static constexpr uint32_t EWMA_POL_DATA_MAGIC = 0x2fd8b16au;
static constexpr uint32_t EWMA_POL_CIRC_DATA_MAGIC = 0x761e7747u;

/* One circuit's average. */
struct cell_ewma_t {
    unsigned int last_adjusted_tick; /* the tick cell_count is scaled to */
    double cell_count;               /* weighted cells sent, as of the start of that tick */
    // Set once at allocation: 1 for CELL_DIRECTION_IN, 0 for CELL_DIRECTION_OUT.
    unsigned int is_for_p_chan : 1;
    int heap_index; /* -1 when not in the queue */
};

struct ewma_policy_data_t {
    // Has to stay the first member, because TO_EWMA_POL_DATA casts a pointer to it straight to the
    // whole record.
    circuitmux_policy_data_t base_;
    smartlist_t *active_circuit_pqueue; /* cell_ewma_t of the active circuits, a heap */
    // The tick to which all queued counts are scaled. An entry joining the queue is brought to
    // this tick, not to the clock's.
    unsigned int active_circuit_pqueue_last_recalibrated;
};

// Per-circuit record with the average embedded in it, so the heap stores pointers into these
// records and owns none of them.
struct ewma_policy_circ_data_t {
    circuitmux_policy_circ_data_t base_;
    cell_ewma_t cell_ewma;
    // Borrowed back pointer that lets a heap entry lead to its circuit; freeing the record leaves
    // the circuit alone.
    circuit_t *circ;
};

// Multiplier applied to a count for each tick that passes. It stays between 0 and 1, so counts
// shrink with time.
static double ewma_scale_factor = 0.1;
static int ewma_enabled = 0;
/* ewma_scale_factor to the power -(i / EWMA_FRACTION_STEPS): the weight of a cell sent that far
 * into a tick, computed when the factor changes rather than for every cell. */
static double ewma_fraction_weights[EWMA_FRACTION_STEPS + 1];

static ewma_policy_data_t *TO_EWMA_POL_DATA(circuitmux_policy_data_t *pol)
{
    mox_assert(pol);
    mox_assert(pol->magic == EWMA_POL_DATA_MAGIC);
    return reinterpret_cast<ewma_policy_data_t *>(pol);
}

static ewma_policy_circ_data_t *TO_EWMA_POL_CIRC_DATA(circuitmux_policy_circ_data_t *pol)
{
    mox_assert(pol);
    mox_assert(pol->magic == EWMA_POL_CIRC_DATA_MAGIC);
    return reinterpret_cast<ewma_policy_circ_data_t *>(pol);
}

// Steps back from the embedded average to the record around it. This works only for a cell_ewma_t
// that lives inside an ewma_policy_circ_data_t; the magic check catches other pointers.
static ewma_policy_circ_data_t *cell_ewma_to_circ_data(cell_ewma_t *ewma)
{
    auto *pol = reinterpret_cast<ewma_policy_circ_data_t *>(
        reinterpret_cast<char *>(ewma) - offsetof(ewma_policy_circ_data_t, cell_ewma));
    mox_assert(pol->base_.magic == EWMA_POL_CIRC_DATA_MAGIC);
    return pol;
}

/* ---- Settings ---- */

static void cell_ewma_compute_weights(void)
{
    // The logarithm is negative, so the weights rise from 1 at index 0 to 1 / factor at the last
    // index. With a factor of 0.5, index 500 holds about 1.414; multiplied by 0.5 at the next tick
    // this gives 0.707, the decay due after half a tick.
    const double ln_factor = std::log(ewma_scale_factor);
    for (int i = 0; i <= EWMA_FRACTION_STEPS; ++i)
        ewma_fraction_weights[i] = std::exp(-ln_factor * i / EWMA_FRACTION_STEPS);
}

int cell_ewma_enabled(void)
{
    return ewma_enabled;
}

double cell_ewma_get_scale_factor(void)
{
    return ewma_scale_factor;
}

double cell_ewma_weight_at_fraction(double fraction)
{
    // A filled table has exp(0) = 1 at index 0, so a zero there means that no weights have been
    // computed yet.
    if (ewma_fraction_weights[0] == 0.0)
        cell_ewma_compute_weights();
    // Truncates to the step below: 0.2537 becomes index 253. The clamps that follow keep a
    // fraction outside 0 to 1 within the table, whose last valid index is EWMA_FRACTION_STEPS
    // itself.
    int i = (int)(fraction * EWMA_FRACTION_STEPS);
    if (i < 0)
        i = 0;
    if (i > EWMA_FRACTION_STEPS)
        i = EWMA_FRACTION_STEPS;
    return ewma_fraction_weights[i];
}

void cell_ewma_set_scale_factor(const or_options_t *options, const networkstatus_t *consensus)
{
    double halflife;
    const char *source;
    // The local option wins whenever it is set, and an explicit 0 counts as set: it ends in the
    // disabling branch below without the consensus being asked.
    if (options && options->CircuitPriorityHalflife >= EWMA_OPTION_UNSET_BELOW) {
        halflife = options->CircuitPriorityHalflife;
        source = "CircuitPriorityHalflife in configuration";
    } else if (consensus && networkstatus_get_param(consensus, "CircuitPriorityHalflifeMsec", -1,
                                                    -1, INT32_MAX) >= 0) {
        // The parameter is in milliseconds, so 30000 becomes a half-life of 30.0 seconds. The
        // default of -1 is how an absent parameter is told from a real 0.
        const int32_t halflife_ms =
            networkstatus_get_param(consensus, "CircuitPriorityHalflifeMsec", -1, -1, INT32_MAX);
        halflife = halflife_ms / 1000.0;
        source = "CircuitPriorityHalflifeMsec in consensus";
    } else {
        halflife = 0.0;
        source = "Default value";
    }

    // The factor goes back to its initial value and the table is rebuilt even when the policy is
    // off, so the two still agree if a multiplexer goes on using them.
    if (halflife <= EWMA_EPSILON) {
        ewma_scale_factor = 0.1;
        ewma_enabled = 0;
        cell_ewma_compute_weights();
        log_info(LD_OR, "Disabled cell_ewma algorithm because of value in %s", source);
        return;
    }
    // Solves factor ^ (halflife / EWMA_TICK_LEN) = 1/2. A half-life of 30 seconds is 3 ticks,
    // giving exp(-0.231), about 0.794, whose cube is 0.5.
    ewma_scale_factor = std::exp(LOG_ONEHALF / (halflife / EWMA_TICK_LEN));
    // A half-life of 5 milliseconds would give exp(-1386), which underflows to 0, and the floor
    // replaces it. Written as a negated comparison, the test would also catch a NaN.
    if (!(ewma_scale_factor >= EWMA_MIN_SCALE_FACTOR))
        ewma_scale_factor = EWMA_MIN_SCALE_FACTOR;
    ewma_enabled = 1;
    // Has to follow the final assignment of the factor, since the table is derived from it.
    cell_ewma_compute_weights();
    log_info(LD_OR,
             "Enabled cell_ewma algorithm because of value in %s; scale factor is %f per %d "
             "seconds",
             source, ewma_scale_factor, EWMA_TICK_LEN);
}

unsigned int cell_ewma_get_tick(void)
{
    return (unsigned)(approx_time() / EWMA_TICK_LEN);
}

/* The current tick and how far into it the cached wall clock is, in [0, 1). */
static unsigned int cell_ewma_get_current_tick_and_fraction(double *remainder_out)
{
    struct timeval now;
    mox_gettimeofday_cached(&now);
    const unsigned int tick = (unsigned)(now.tv_sec / EWMA_TICK_LEN);
    // At 1007.5 seconds the tick is 100 and the remainder 7.5 seconds, so the fraction returned is
    // 0.75.
    const double rem = (double)(now.tv_sec % EWMA_TICK_LEN) + (double)now.tv_usec / 1000000.0;
    *remainder_out = rem / EWMA_TICK_LEN;
    return tick;
}

/* The factor that scales an average from tick from_tick to to_tick. Averages never grow from
 * scaling: a tick in the past (the clock went back) leaves them as they are. */
static double get_scale_factor(unsigned int from_tick, unsigned int to_tick)
{
    // Unsigned subtraction read as signed gives the right distance even across a wrap of the tick
    // counter: 100 to 103 is 3, and 100 to 99 is -1.
    const int32_t diff = (int32_t)(to_tick - from_tick);
    if (diff <= 0)
        return 1.0;
    return std::pow(ewma_scale_factor, diff);
}

static void scale_single_cell_ewma(cell_ewma_t *ewma, unsigned int cur_tick)
{
    // If the clock went back the factor is 1, yet the entry is still relabelled with cur_tick, so
    // its tick always matches the one asked for.
    ewma->cell_count *= get_scale_factor(ewma->last_adjusted_tick, cur_tick);
    ewma->last_adjusted_tick = cur_tick;
}

/* ---- The queue ---- */

static int compare_cell_ewma_counts(const void *p1, const void *p2)
{
    // The smaller count sorts first, which puts the circuit that sent least at the root of the
    // heap.
    const auto *e1 = static_cast<const cell_ewma_t *>(p1);
    const auto *e2 = static_cast<const cell_ewma_t *>(p2);
    if (e1->cell_count < e2->cell_count)
        return -1;
    if (e1->cell_count > e2->cell_count)
        return 1;
    return 0;
}

static void add_cell_ewma(ewma_policy_data_t *pol, cell_ewma_t *ewma)
{
    // An index of -1 means the entry is in no queue; adding it twice would corrupt the heap. The
    // scaling comes before the insertion because the count may date from an older tick, and the
    // heap compares raw counts.
    mox_assert(ewma->heap_index == -1);
    scale_single_cell_ewma(ewma, pol->active_circuit_pqueue_last_recalibrated);
    smartlist_pqueue_add(pol->active_circuit_pqueue, compare_cell_ewma_counts,
                         offsetof(cell_ewma_t, heap_index), ewma);
}

static void remove_cell_ewma(ewma_policy_data_t *pol, cell_ewma_t *ewma)
{
    mox_assert(ewma->heap_index != -1);
    smartlist_pqueue_remove(pol->active_circuit_pqueue, compare_cell_ewma_counts,
                            offsetof(cell_ewma_t, heap_index), ewma);
}

static cell_ewma_t *pop_first_cell_ewma(ewma_policy_data_t *pol)
{
    // ewma_notify_xmit_cells adds the popped entry straight back, so the pop has to leave its
    // heap_index at -1.
    return static_cast<cell_ewma_t *>(smartlist_pqueue_pop(
        pol->active_circuit_pqueue, compare_cell_ewma_counts, offsetof(cell_ewma_t, heap_index)));
}

/* Scales every average in the queue to cur_tick. One positive factor keeps the heap order. */
static void scale_active_circuits(ewma_policy_data_t *pol, unsigned int cur_tick)
{
    // Taken before the loop and applied to all entries alike, which is right only because they
    // share one tick; the assertion below checks that.
    const double factor = get_scale_factor(pol->active_circuit_pqueue_last_recalibrated, cur_tick);
    SMARTLIST_FOREACH_BEGIN(pol->active_circuit_pqueue, cell_ewma_t *, e)
    {
        mox_assert(e->last_adjusted_tick == pol->active_circuit_pqueue_last_recalibrated);
        e->cell_count *= factor;
        e->last_adjusted_tick = cur_tick;
    }
    SMARTLIST_FOREACH_END(e);
    // Updated after the loop, as the assertion inside still compares against the old tick.
    pol->active_circuit_pqueue_last_recalibrated = cur_tick;
}

/* ---- The policy operations ---- */

static circuitmux_policy_data_t *ewma_alloc_cmux_data(circuitmux_t *cmux)
{
    mox_assert(cmux);
    auto *pol = static_cast<ewma_policy_data_t *>(mox_malloc_zero(sizeof(ewma_policy_data_t)));
    pol->base_.magic = EWMA_POL_DATA_MAGIC;
    pol->active_circuit_pqueue = smartlist_new();
    pol->active_circuit_pqueue_last_recalibrated = cell_ewma_get_tick();
    return &pol->base_;
}

static void ewma_free_cmux_data(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data)
{
    mox_assert(cmux);
    if (!pol_data)
        return;
    ewma_policy_data_t *pol = TO_EWMA_POL_DATA(pol_data);
    // Releases the list alone. The entries belong to the per-circuit records, which
    // ewma_free_circ_data frees.
    smartlist_free(pol->active_circuit_pqueue);
    memwipe(pol, 0xda, sizeof(*pol));
    mox_free_(pol);
}

static circuitmux_policy_circ_data_t *
ewma_alloc_circ_data(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data, circuit_t *circ,
                     cell_direction_t direction, unsigned int cell_count)
{
    (void)cell_count;
    mox_assert(cmux);
    mox_assert(pol_data);
    mox_assert(circ);
    mox_assert(direction == CELL_DIRECTION_OUT || direction == CELL_DIRECTION_IN);
    (void)TO_EWMA_POL_DATA(pol_data);
    auto *cdata =
        static_cast<ewma_policy_circ_data_t *>(mox_malloc_zero(sizeof(ewma_policy_circ_data_t)));
    cdata->base_.magic = EWMA_POL_CIRC_DATA_MAGIC;
    cdata->circ = circ;
    // A new circuit starts with a count of 0, ahead of any that has sent lately, and stays out of
    // the queue until it is reported active.
    cdata->cell_ewma.last_adjusted_tick = cell_ewma_get_tick();
    cdata->cell_ewma.cell_count = 0.0;
    cdata->cell_ewma.heap_index = -1;
    cdata->cell_ewma.is_for_p_chan = direction == CELL_DIRECTION_IN ? 1 : 0;
    return &cdata->base_;
}

static void ewma_free_circ_data(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                                circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data)
{
    mox_assert(cmux);
    mox_assert(circ);
    mox_assert(pol_data);
    if (!pol_circ_data)
        return;
    ewma_policy_circ_data_t *cdata = TO_EWMA_POL_CIRC_DATA(pol_circ_data);
    // The circuit must have left the queue by now: the heap points into this record and nothing
    // here removes it.
    memwipe(cdata, 0xdc, sizeof(*cdata));
    mox_free_(cdata);
}

static void ewma_notify_circ_active(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                                    circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data)
{
    mox_assert(cmux);
    mox_assert(circ);
    ewma_policy_data_t *pol = TO_EWMA_POL_DATA(pol_data);
    ewma_policy_circ_data_t *cdata = TO_EWMA_POL_CIRC_DATA(pol_circ_data);
    // A circuit returning from idleness keeps its old count, which add_cell_ewma decays for the
    // ticks the queue has moved on meanwhile.
    add_cell_ewma(pol, &cdata->cell_ewma);
}

static void ewma_notify_circ_inactive(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                                      circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data)
{
    mox_assert(cmux);
    mox_assert(circ);
    ewma_policy_data_t *pol = TO_EWMA_POL_DATA(pol_data);
    ewma_policy_circ_data_t *cdata = TO_EWMA_POL_CIRC_DATA(pol_circ_data);
    remove_cell_ewma(pol, &cdata->cell_ewma);
}

static void ewma_notify_xmit_cells(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data,
                                   circuit_t *circ, circuitmux_policy_circ_data_t *pol_circ_data,
                                   unsigned int n_cells)
{
    mox_assert(cmux);
    mox_assert(circ);
    mox_assert(n_cells > 0);
    ewma_policy_data_t *pol = TO_EWMA_POL_DATA(pol_data);
    ewma_policy_circ_data_t *cdata = TO_EWMA_POL_CIRC_DATA(pol_circ_data);

    double fractional_tick;
    const unsigned int tick = cell_ewma_get_current_tick_and_fraction(&fractional_tick);
    // Comes before the new cells are added, so that the old count and the new weight both refer to
    // the start of the same tick.
    if (tick != pol->active_circuit_pqueue_last_recalibrated)
        scale_active_circuits(pol, tick);

    /* A cell sent late in a tick weighs more, which is the same as letting the older cells
     * decay continuously while the stored counts stay referred to the start of the tick. */
    cdata->cell_ewma.cell_count += n_cells * cell_ewma_weight_at_fraction(fractional_tick);

    // The count was raised while the entry sat in the heap, so it is taken out and put back to
    // find its new place. That works only for the root, hence the assertion: cells must be
    // reported for the circuit that ewma_pick_active_circuit returned.
    cell_ewma_t *top = pop_first_cell_ewma(pol);
    mox_assert(top == &cdata->cell_ewma);
    add_cell_ewma(pol, top);
}

static circuit_t *ewma_pick_active_circuit(circuitmux_t *cmux, circuitmux_policy_data_t *pol_data)
{
    mox_assert(cmux);
    ewma_policy_data_t *pol = TO_EWMA_POL_DATA(pol_data);
    if (smartlist_len(pol->active_circuit_pqueue) == 0)
        return nullptr;
    // Looks at the root without removing it; the circuit stays queued until it is charged for its
    // cells or reported inactive.
    auto *top = static_cast<cell_ewma_t *>(smartlist_get(pol->active_circuit_pqueue, 0));
    return cell_ewma_to_circ_data(top)->circ;
}

static int ewma_cmp_cmux(circuitmux_t *cmux_1, circuitmux_policy_data_t *pol_data_1,
                         circuitmux_t *cmux_2, circuitmux_policy_data_t *pol_data_2)
{
    mox_assert(cmux_1);
    mox_assert(pol_data_1);
    mox_assert(cmux_2);
    mox_assert(pol_data_2);
    (void)TO_EWMA_POL_DATA(pol_data_1);
    /* Channels that both use EWMA are not ordered by it: the scheduler's own order decides. */
    return 0;
}

// The entries are positional and must follow the member order of circuitmux_policy_t. The null
// entry leaves that operation without a handler.
const circuitmux_policy_t ewma_policy = {
    ewma_alloc_cmux_data,
    ewma_free_cmux_data,
    ewma_alloc_circ_data,
    ewma_free_circ_data,
    ewma_notify_circ_active,
    ewma_notify_circ_inactive,
    nullptr,
    ewma_notify_xmit_cells,
    ewma_pick_active_circuit,
    ewma_cmp_cmux,
};

/* ---- Test access ---- */

double cell_ewma_get_circuit_count(circuitmux_t *cmux, const circuit_t *circ,
                                   unsigned int *tick_out)
{
    ewma_policy_circ_data_t *cdata =
        TO_EWMA_POL_CIRC_DATA(circuitmux_get_circ_policy_data(cmux, circ));
    if (tick_out)
        *tick_out = cdata->cell_ewma.last_adjusted_tick;
    return cdata->cell_ewma.cell_count;
}

void cell_ewma_set_circuit_count(circuitmux_t *cmux, const circuit_t *circ, double count,
                                 unsigned int tick)
{
    ewma_policy_circ_data_t *cdata =
        TO_EWMA_POL_CIRC_DATA(circuitmux_get_circ_policy_data(cmux, circ));
    // Writes the fields without moving the entry in the heap. For a queued circuit the tick has to
    // equal the queue's own, or the next rescaling fails its assertion.
    cdata->cell_ewma.cell_count = count;
    cdata->cell_ewma.last_adjusted_tick = tick;
}
