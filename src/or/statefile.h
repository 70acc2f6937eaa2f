/* The persistent state file of the data directory. */
#ifndef MOX_OR_STATEFILE_H
#define MOX_OR_STATEFILE_H

#include "common/util.h"

#include <ctime>

#define OR_STATE_MAGIC 0x57a73f57u

/* The persistent state. interim: holds only the save schedule until the state rows land. */
struct or_state_t {
    uint32_t magic_;
    /* The next save is due at or after this time; modules lower it, never raise it. */
    time_t next_write;
};

/* The current record. Borrowed; valid until or_state_free_all. A record must be loaded. */
or_state_t *get_or_state(void);
/* Whether a record is loaded. */
int or_state_loaded(void);
/* Saves the record when its next write time has come. 0 (also when not due) or -1. */
MOX_MUST_CHECK int or_state_save(time_t now);
/* Frees the record. */
void or_state_free_all(void);

#endif
