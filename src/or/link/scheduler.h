/* The cell scheduler: which channels have cells waiting and can write, served one after another
 * by one event on the main loop, a bounded number of cells at a time. A queue heuristic, raised
 * by every growth of the channels' transmit queues and halved every second, holds the scheduler
 * back while much is already queued. Main thread only; the scheduler never runs inside the
 * calls that feed it. */
#ifndef MOX_OR_LINK_SCHEDULER_H
#define MOX_OR_LINK_SCHEDULER_H

#include <cstdint>
#include <ctime>

struct channel_t;

/* Creates the event and the heap; once, when options are first applied for a running
 * process. */
void scheduler_init(void);
/* Frees the event and the heap (not the channels on it). */
void scheduler_free_all(void);
/* Stores the queue marks and the most cells flushed per channel at a time. lo > 0, hi > lo and
 * max_flush > 0 are required. */
void scheduler_set_watermarks(uint32_t lo, uint32_t hi, uint32_t max_flush);

/* A circuit of the channel got a cell to send. */
void scheduler_channel_has_waiting_cells(channel_t *chan);
/* The channel's transport can take more data. */
void scheduler_channel_wants_writes(channel_t *chan);
/* The channel's transport cannot take data. */
void scheduler_channel_doesnt_want_writes(channel_t *chan);
/* Forgets the channel: IDLE, off the heap. */
void scheduler_release_channel(channel_t *chan);
/* Re-sorts a pending channel whose priority changed. */
void scheduler_touch_channel(channel_t *chan);
/* The channel's transmit queue grew (dir >= 0) or shrank (dir < 0) by adj bytes. */
void scheduler_adjust_queue_size(channel_t *chan, int dir, uint64_t adj);
/* The heap's order over two channels. */
int scheduler_compare_channels(const void *c1_v, const void *c2_v);

#ifdef SCHEDULER_PRIVATE
void scheduler_get_watermarks(uint32_t *lo, uint32_t *hi, uint32_t *max_flush);
/* One scheduling pass, as the event runs it. */
void scheduler_run(void);
/* The event's callback, as libevent calls it. */
void scheduler_evt_callback(int fd, short events, void *arg);
/* Decays the heuristic to now. */
void scheduler_update_queue_heuristic(time_t now);
uint64_t scheduler_get_queue_heuristic(void);
void scheduler_set_queue_heuristic(uint64_t value, time_t timestamp);
/* Pending channels; -1 without a heap. */
int scheduler_num_pending(void);
/* Times the event was made active since scheduler_init. */
uint64_t scheduler_num_retriggers(void);
#endif

#endif
