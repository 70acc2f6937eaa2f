/* The running total of the memory that holds queued data (buffer chunks, packed cells and
 * compression states), kept by each of them as it allocates and frees, so that the memory check
 * made on every queued cell reads one number instead of asking every module. Each module keeps
 * its own figure too, for its own reports. Main thread only. */
#ifndef MOX_COMMON_QUEUED_MEM_H
#define MOX_COMMON_QUEUED_MEM_H

#include <cstddef>

#include "common/util.h"

inline size_t queued_mem_bytes_ = 0;

inline void queued_mem_add(size_t n)
{
    queued_mem_bytes_ += n;
}

inline void queued_mem_sub(size_t n)
{
    mox_assert(queued_mem_bytes_ >= n);
    queued_mem_bytes_ -= n;
}

/* The bytes held now. */
inline size_t queued_mem_total(void)
{
    return queued_mem_bytes_;
}

#endif
