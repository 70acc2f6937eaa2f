#define SCHEDULER_PRIVATE
#include "or/link/scheduler.h"

#include "common/util.h"

static uint32_t sched_q_low_water = 16384;
static uint32_t sched_q_high_water = 32768;
static uint32_t sched_max_flush_cells = 16;
static int scheduler_is_initialised = 0;

/* interim: no channel is ever scheduled, so there is no event to create. */
void scheduler_init(void)
{
    scheduler_is_initialised = 1;
}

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

void scheduler_free_all(void)
{
    scheduler_is_initialised = 0;
}
