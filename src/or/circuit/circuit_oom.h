/* Memory pressure: the check that an append to a cell queue runs, which notes pressure above the
 * low threshold and, past MaxMemInQueues, empties the free-lists, trims the descriptor cache of
 * the layer above and closes the circuits and directory connections whose queued data is oldest.
 * Main thread only. */
#ifndef MOX_OR_CIRCUIT_CIRCUIT_OOM_H
#define MOX_OR_CIRCUIT_CIRCUIT_OOM_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/queued_mem.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/or.h"

/* A cache above the circuits that counts toward queued memory and can give some back (the
 * onion-service descriptor cache). Unset entries count nothing and free nothing. */
struct circuit_oom_hooks_t {
    size_t (*cache_allocation)(void);
    /* Frees at least bytes_to_remove bytes of the cache, oldest first. */
    void (*cache_clean)(time_t now, size_t bytes_to_remove);
    /* The cache's byte count itself, exact after every change, when it keeps one: the memory
     * checks read it in place of calling cache_allocation, which is then never called. Borrowed;
     * valid while the entries stay installed. */
    const size_t *cache_allocation_counter;
};
/* Installs the cache's entries (copied); null clears them. */
void circuit_oom_set_hooks(const circuit_oom_hooks_t *hooks);

/* What an installed cache holds, read without a call: its counter, a zero when no cache counts
 * anything, or null when only its cache_allocation can tell. Only circuit_oom_set_hooks
 * changes it. */
inline constexpr size_t circuit_oom_no_cache_bytes_ = 0;
inline const size_t *circuit_oom_cache_bytes_ = &circuit_oom_no_cache_bytes_;

/* The memory the queued-memory check counts: live queued cells, buffers, compression states and
 * the onion-service descriptor cache. */
size_t cell_queues_get_total_allocation(void);
/* The memory check of an append past its first test, which it repeats: 1 when the
 * out-of-memory handler ran. */
int cell_queues_check_size_full(void);

/* Whether the memory check of an append, made once extra more bytes are counted, would only
 * answer 0 (the total below the low threshold, nothing noted), decided without a call: asked
 * before they are counted, so that nothing need be live across its calls. False when
 * cell_queues_check_size must be made after the counting, or when only the cache's
 * cache_allocation can tell its size. */
inline bool cell_queues_check_size_passes_with(size_t extra)
{
    const size_t *cache = circuit_oom_cache_bytes_;
    if (!cache)
        return false;
    const size_t total = queued_mem_total() + extra + *cache;
    if ((uint64_t)total >= get_options()->MaxMemInQueues_low_threshold)
        return false;
#ifndef NDEBUG
    /* The totals' consistency check that the full path makes. */
    (void)cell_queues_get_total_allocation();
#endif
    return true;
}
/* The memory check of an append. 1 when the out-of-memory handler ran. Every queued cell makes
 * it, and nearly always the total is below the low threshold: that answer needs no call. */
inline int cell_queues_check_size(void)
{
    if (cell_queues_check_size_passes_with(0))
        return 0;
    return cell_queues_check_size_full();
}
/* Closes directory connections still reading their request, those holding the most first,
 * until mem_to_recover bytes are freed or none is left; their buffers are emptied at once. The
 * bytes freed. */
size_t dir_requests_handle_oom(size_t mem_to_recover);
/* Closes circuits and non-linked directory connections, oldest queued data first, until
 * current_allocation is down to 90% of MaxMemInQueues. */
void circuits_handle_oom(size_t current_allocation);

#ifdef CIRCUIT_OOM_PRIVATE
/* The comparators of the out-of-memory handler. */
int circuits_compare_by_oldest_queued_item_(const void **a_, const void **b_);
uint32_t circuit_max_queued_item_age(const circuit_t *c, uint32_t now);
#endif

#endif
