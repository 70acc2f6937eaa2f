/*
 * Moves each channel between four states according to two facts: whether it has cells to send and
 * whether its transport has room. When both hold, the channel becomes pending, joins a heap, and a
 * libevent event is activated. That event's callback later runs a pass that pops channels in
 * order, flushes cells in batches and files each channel under a new state. The pass is throttled
 * by a decaying estimate of queued bytes: it starts below the low mark and goes on until the
 * estimate exceeds the high mark. scheduler_init must come before the calls that move channels
 * between states, since those assert that the heap exists.
 */
#define SCHEDULER_PRIVATE
#include "or/link/scheduler.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <event2/event.h>

#include "common/compat_libevent.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_time.h"
#include "or/link/channel.h"
#include "or/link/channel_cells.h"
#include "or/link/channeltls.h"
#include "or/link/circuitmux.h"

/* Pending channels: a min-heap under scheduler_compare_channels; each channel keeps its slot in
 * sched_heap_idx. */
static smartlist_t *channels_pending = nullptr;
/* Made active by hand only. */
static struct event *run_sched_ev = nullptr;
static uint64_t run_sched_ev_activations = 0;
/* Estimated bytes queued for transmission, halved every second. */
static uint64_t queue_heuristic = 0;
// The time up to which queue_heuristic has been decayed; 0 means no time is recorded yet.
static time_t queue_heuristic_timestamp = 0;

/* Until the options are first applied. */
static uint32_t sched_q_low_water = 16384;
// A pass that has started goes on while the heuristic is at or below this mark, so the gap above
// the low mark lets it do a useful amount of work.
static uint32_t sched_q_high_water = 32768;
// Limits one flush call, not a channel's whole turn: with room for 40 cells, a channel is asked
// for 16, 16 and then 8.
static uint32_t sched_max_flush_cells = 16;

// The heap handles untyped pointers, so each heap call must pass this same offset, and the same
// comparator, to find the slot index inside a channel.
static constexpr ptrdiff_t SCHED_HEAP_IDX_OFFSET = offsetof(channel_t, sched_heap_idx);

// Channels sharing a circuitmux policy are ranked by that policy's comparison of their muxes;
// those with different policies have no common measure and are ordered by policy address.
int scheduler_compare_channels(const void *c1_v, const void *c2_v)
{
    mox_assert(c1_v);
    mox_assert(c2_v);
    auto *c1 = const_cast<channel_t *>(static_cast<const channel_t *>(c1_v));
    auto *c2 = const_cast<channel_t *>(static_cast<const channel_t *>(c2_v));
    if (c1 == c2)
        return 0;
    const circuitmux_policy_t *p1 = c1->cmux ? circuitmux_get_policy(c1->cmux) : nullptr;
    const circuitmux_policy_t *p2 = c2->cmux ? circuitmux_get_policy(c2->cmux) : nullptr;
    if (p1 == p2) {
        // Equal policies can both be null because a channel has no circuitmux, and then there is
        // nothing to compare, so the two tie.
        if (!c1->cmux || !c2->cmux)
            return 0;
        return circuitmux_compare_muxes(c1->cmux, c2->cmux);
    }
    /* Different policies: any fixed order serves. */
    return reinterpret_cast<uintptr_t>(p1) < reinterpret_cast<uintptr_t>(p2) ? -1 : 1;
}

// Only queues the callback for the event loop, so callers return before any cell is flushed.
// Activations made before the callback runs merge into one run, though each is counted.
static void scheduler_retrigger(void)
{
    mox_assert(run_sched_ev);
    ++run_sched_ev_activations;
    event_active(run_sched_ev, EV_TIMEOUT, 1);
}

static void pending_add(channel_t *chan)
{
    smartlist_pqueue_add(channels_pending, scheduler_compare_channels, SCHED_HEAP_IDX_OFFSET, chan);
}

// Valid only for a channel that is on the heap; callers test for the pending state first.
static void pending_remove(channel_t *chan)
{
    smartlist_pqueue_remove(channels_pending, scheduler_compare_channels, SCHED_HEAP_IDX_OFFSET,
                            chan);
}

/* ---- The heuristic ---- */

void scheduler_update_queue_heuristic(time_t now)
{
    if (queue_heuristic_timestamp == 0) {
        queue_heuristic_timestamp = now;
        return;
    }
    // Nothing to decay within the same second, and a clock that stepped back leaves both the value
    // and its time alone.
    if (queue_heuristic_timestamp >= now)
        return;
    const time_t diff = now - queue_heuristic_timestamp;
    // One halving per elapsed second: 40000 after 3 seconds becomes 5000. Shifting a 64-bit value
    // by 64 or more is undefined, so longer gaps set zero directly.
    if (diff <= 63)
        queue_heuristic >>= diff;
    else
        queue_heuristic = 0;
    queue_heuristic_timestamp = now;
    log_debug(LD_SCHED, "Queue heuristic is now %" PRIu64, queue_heuristic);
}

void scheduler_adjust_queue_size(channel_t *chan, int dir, uint64_t adj)
{
    log_debug(LD_SCHED, "Queue size adjustment by %s%" PRIu64 " for channel %" PRIu64,
              dir >= 0 ? "+" : "-", adj, chan ? chan->global_identifier : 0);
    // Decay comes first so that new bytes are not halved for seconds before they were queued: 1000
    // left for 2 seconds plus 500 gives 750, not 375.
    scheduler_update_queue_heuristic(approx_time());
    // Halving may already have removed bytes that are now reported as sent, so subtraction stops
    // at zero: 300 less 512 gives 0 instead of wrapping to a huge value that would block each
    // pass.
    if (dir >= 0)
        queue_heuristic += adj;
    else if (queue_heuristic > adj)
        queue_heuristic -= adj;
    else
        queue_heuristic = 0;
    log_debug(LD_SCHED, "Queue heuristic is now %" PRIu64, queue_heuristic);
}

/* The heuristic decayed to the cached time. */
static uint64_t scheduler_get_queue_heuristic_now(void)
{
    scheduler_update_queue_heuristic(approx_time());
    return queue_heuristic;
}

// Returns the stored value without decaying it, so it can be seconds behind what a pass would see.
uint64_t scheduler_get_queue_heuristic(void)
{
    return queue_heuristic;
}

// With a timestamp of 0, the next update only records the time and leaves the value undecayed.
void scheduler_set_queue_heuristic(uint64_t value, time_t timestamp)
{
    queue_heuristic = value;
    queue_heuristic_timestamp = timestamp;
}

/* ---- State moves ---- */

void scheduler_channel_has_waiting_cells(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(channels_pending);
    // Room was already known and cells were the missing half, so the channel can now be served.
    if (chan->scheduler_state == SCHED_CHAN_WAITING_FOR_CELLS) {
        chan->scheduler_state = SCHED_CHAN_PENDING;
        pending_add(chan);
        log_debug(LD_SCHED, "Channel %" PRIu64 " at %p went from waiting_for_cells to pending",
                  chan->global_identifier, (void *)chan);
        scheduler_retrigger();
    } else if (chan->scheduler_state == SCHED_CHAN_IDLE) {
        // Cells exist but no room has been reported; scheduler_channel_wants_writes completes the
        // move. In the other two states the cells are already accounted for, so nothing changes.
        chan->scheduler_state = SCHED_CHAN_WAITING_TO_WRITE;
        log_debug(LD_SCHED, "Channel %" PRIu64 " at %p entered waiting_to_write",
                  chan->global_identifier, (void *)chan);
    }
}

// Mirror of scheduler_channel_has_waiting_cells: here room is the news, and a channel already
// known to have cells becomes pending.
void scheduler_channel_wants_writes(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(channels_pending);
    if (chan->scheduler_state == SCHED_CHAN_WAITING_TO_WRITE) {
        chan->scheduler_state = SCHED_CHAN_PENDING;
        pending_add(chan);
        log_debug(LD_SCHED, "Channel %" PRIu64 " at %p went from waiting_to_write to pending",
                  chan->global_identifier, (void *)chan);
        scheduler_retrigger();
    } else if (chan->scheduler_state == SCHED_CHAN_IDLE) {
        chan->scheduler_state = SCHED_CHAN_WAITING_FOR_CELLS;
        log_debug(LD_SCHED, "Channel %" PRIu64 " at %p entered waiting_for_cells",
                  chan->global_identifier, (void *)chan);
    }
}

// Withdraws only the room half of the state: a pending channel still has its cells, while one that
// was waiting for cells is left with neither. The other two states already mean no room.
void scheduler_channel_doesnt_want_writes(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(channels_pending);
    if (chan->scheduler_state == SCHED_CHAN_PENDING) {
        pending_remove(chan);
        chan->scheduler_state = SCHED_CHAN_WAITING_TO_WRITE;
        log_debug(LD_SCHED, "Channel %" PRIu64 " at %p went from pending to waiting_to_write",
                  chan->global_identifier, (void *)chan);
    } else if (chan->scheduler_state == SCHED_CHAN_WAITING_FOR_CELLS) {
        chan->scheduler_state = SCHED_CHAN_IDLE;
        log_debug(LD_SCHED, "Channel %" PRIu64 " at %p left waiting_for_cells",
                  chan->global_identifier, (void *)chan);
    }
}

// The heap holds bare pointers, so a pending channel has to leave it before its memory is freed.
void scheduler_release_channel(channel_t *chan)
{
    mox_assert(chan);
    mox_assert(channels_pending);
    if (chan->scheduler_state == SCHED_CHAN_PENDING)
        pending_remove(chan);
    chan->scheduler_state = SCHED_CHAN_IDLE;
}

// The heap does not notice a changed priority by itself, so the channel is taken out and inserted
// again. Without a heap this does nothing, where the state moves would assert.
void scheduler_touch_channel(channel_t *chan)
{
    mox_assert(chan);
    if (chan->scheduler_state == SCHED_CHAN_PENDING && channels_pending) {
        pending_remove(chan);
        pending_add(chan);
    }
}

/* ---- Running ---- */

void scheduler_run(void)
{
    log_debug(LD_SCHED, "We have a chance to run the scheduler");
    // Also brings the heuristic up to date, so the value saved below for the log is already
    // decayed.
    if (scheduler_get_queue_heuristic_now() >= sched_q_low_water)
        return;

    const int n_chans_before = smartlist_len(channels_pending);
    const uint64_t q_len_before = channel_get_global_queue_estimate();
    const uint64_t q_heur_before = queue_heuristic;
    smartlist_t *to_readd = nullptr;
    smartlist_t *to_write = nullptr;

    while (scheduler_get_queue_heuristic_now() <= sched_q_high_water &&
           smartlist_len(channels_pending) > 0) {
        auto *chan = static_cast<channel_t *>(smartlist_pqueue_pop(
            channels_pending, scheduler_compare_channels, SCHED_HEAP_IDX_OFFSET));
        mox_assert(chan);

        const int n_cells = channel_num_cells_writeable(chan);
        // Cells but no room after all; the channel stays off the heap until its transport reports
        // room again.
        if (n_cells <= 0) {
            log_info(LD_SCHED,
                     "Scheduler saw pending channel %" PRIu64 " at %p with no cells writeable",
                     chan->global_identifier, (void *)chan);
            chan->scheduler_state = SCHED_CHAN_WAITING_TO_WRITE;
            continue;
        }
        log_debug(LD_SCHED,
                  "Scheduler saw pending channel %" PRIu64 " at %p with %d cells writeable",
                  chan->global_identifier, (void *)chan, n_cells);

        int flushed = 0;
        while (flushed < n_cells) {
            // Tested before each batch, so that one channel with much room cannot run far past the
            // high mark.
            if (scheduler_get_queue_heuristic_now() > sched_q_high_water)
                break;
            const int want = std::min(n_cells - flushed, (int)sched_max_flush_cells);
            const int r = channel_flush_some_cells(chan, want);
            if (r <= 0)
                break;
            flushed += r;
        }

        if (flushed < n_cells) {
            chan->scheduler_state = SCHED_CHAN_WAITING_FOR_CELLS;
            log_debug(LD_SCHED, "Channel %" PRIu64 " at %p entered waiting_for_cells from pending",
                      chan->global_identifier, (void *)chan);
        } else {
            // Flushing has changed both answers, so they are asked afresh; the four combinations
            // map onto the four states.
            const int more = channel_more_to_flush(chan);
            const int writeable = channel_num_cells_writeable(chan);
            if (more && writeable > 0) {
                /* Back into the heap after the pass, so it is served once per pass. */
                if (!to_readd)
                    to_readd = smartlist_new();
                smartlist_add(to_readd, chan);
                log_debug(LD_SCHED, "Channel %" PRIu64 " at %p is still pending",
                          chan->global_identifier, (void *)chan);
            } else if (more) {
                chan->scheduler_state = SCHED_CHAN_WAITING_TO_WRITE;
                log_debug(LD_SCHED,
                          "Channel %" PRIu64 " at %p entered waiting_to_write from pending",
                          chan->global_identifier, (void *)chan);
            } else if (writeable > 0) {
                chan->scheduler_state = SCHED_CHAN_WAITING_FOR_CELLS;
                log_debug(LD_SCHED,
                          "Channel %" PRIu64 " at %p entered waiting_for_cells from pending",
                          chan->global_identifier, (void *)chan);
            } else {
                chan->scheduler_state = SCHED_CHAN_IDLE;
                log_debug(LD_SCHED, "Channel %" PRIu64 " at %p become idle from pending",
                          chan->global_identifier, (void *)chan);
            }
        }
        log_debug(LD_SCHED, "Scheduler flushed %d cells onto pending channel %" PRIu64 " at %p",
                  flushed, chan->global_identifier, (void *)chan);
        if (flushed > 0) {
            if (!to_write)
                to_write = smartlist_new();
            smartlist_add(to_write, chan);
        }
    }

    if (to_readd) {
        SMARTLIST_FOREACH_BEGIN(to_readd, channel_t *, readd_chan)
        {
            readd_chan->scheduler_state = SCHED_CHAN_PENDING;
            // Inserting now sorts the channel by its circuitmux as it stands after the flush, not
            // as it stood when popped.
            pending_add(readd_chan);
        }
        SMARTLIST_FOREACH_END(readd_chan);
        smartlist_free(to_readd);
    }

    // Channels put back count as not handled: if all 5 were served and 2 returned, with no others
    // joining, the log says 3 of 5.
    const int n_chans_after = smartlist_len(channels_pending);
    log_debug(LD_SCHED,
              "Scheduler handled %d of %d pending channels, queue size from %" PRIu64 " to %" PRIu64
              ", queue heuristic from %" PRIu64 " to %" PRIu64,
              n_chans_before - n_chans_after, n_chans_before, q_len_before,
              channel_get_global_queue_estimate(), q_heur_before, queue_heuristic);

    /* The cells go to the sockets in this pass, once the heap is settled: a write may move a
     * channel between states, and waiting for the write events would cost every hop a pass of
     * the loop. */
    if (to_write) {
        SMARTLIST_FOREACH(to_write, channel_t *, written, channel_tls_write_now(written));
        smartlist_free(to_write);
    }
}

void scheduler_evt_callback(int fd, short events, void *arg)
{
    (void)fd;
    (void)events;
    (void)arg;
    log_debug(LD_SCHED, "Scheduler event callback called");
    mox_assert(run_sched_ev);
    scheduler_run();
    // Remaining work gets another activation instead of a loop here, so other events can run
    // between passes. At or above the low mark a pass would return at once, so none is requested.
    if (channels_pending && scheduler_get_queue_heuristic_now() < sched_q_low_water &&
        smartlist_len(channels_pending) > 0)
        scheduler_retrigger();
}

/* ---- Set-up ---- */

void scheduler_init(void)
{
    log_debug(LD_SCHED, "Initting scheduler");
    mox_assert(!run_sched_ev);
    // No descriptor and no event flags, and it is not added to the base, so only
    // scheduler_retrigger fires it.
    run_sched_ev = event_new(mox_libevent_get_base(), -1, 0, scheduler_evt_callback, nullptr);
    mox_assert(run_sched_ev);
    run_sched_ev_activations = 0;
    channels_pending = smartlist_new();
    queue_heuristic = 0;
    queue_heuristic_timestamp = approx_time();
}

void scheduler_free_all(void)
{
    log_debug(LD_SCHED, "Shutting down scheduler");
    if (run_sched_ev) {
        // Also cancels an activation that is queued but has not run yet.
        if (event_del(run_sched_ev) < 0)
            log_warn(LD_BUG, "Problem deleting run_sched_ev");
        mox_event_free(run_sched_ev);
        run_sched_ev = nullptr;
    }
    if (channels_pending) {
        smartlist_free(channels_pending);
        channels_pending = nullptr;
    }
}

// A low mark of 0 would stop each pass at its first test, and a batch of 0 would ask for no cells.
// New values apply from the next test and do not start a pass.
void scheduler_set_watermarks(uint32_t lo, uint32_t hi, uint32_t max_flush)
{
    mox_assert(lo > 0);
    mox_assert(hi > lo);
    mox_assert(max_flush > 0);
    sched_q_low_water = lo;
    sched_q_high_water = hi;
    sched_max_flush_cells = max_flush;
}

void scheduler_get_watermarks(uint32_t *lo, uint32_t *hi, uint32_t *max_flush)
{
    *lo = sched_q_low_water;
    *hi = sched_q_high_water;
    *max_flush = sched_max_flush_cells;
}

int scheduler_num_pending(void)
{
    return channels_pending ? smartlist_len(channels_pending) : -1;
}

// Only scheduler_init resets the count, so it can still be read after scheduler_free_all.
uint64_t scheduler_num_retriggers(void)
{
    return run_sched_ev_activations;
}
