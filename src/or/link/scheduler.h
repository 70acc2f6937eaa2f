/* The cell scheduler: which channels may write cells, and how many at a time. */
#ifndef MOX_OR_LINK_SCHEDULER_H
#define MOX_OR_LINK_SCHEDULER_H

#include <cstdint>

/* Sets the scheduler up; once, when options are first applied for a running process. */
void scheduler_init(void);
/* Stores the queue marks and the most cells flushed per channel at a time. lo > 0, hi > lo and
 * max_flush > 0 are required. */
void scheduler_set_watermarks(uint32_t lo, uint32_t hi, uint32_t max_flush);
void scheduler_free_all(void);

#ifdef SCHEDULER_PRIVATE
void scheduler_get_watermarks(uint32_t *lo, uint32_t *hi, uint32_t *max_flush);
#endif

#endif
