#include "or/statefile.h"
#include "common/util.h"

static or_state_t *global_state = nullptr;

or_state_t *get_or_state(void)
{
    mox_assert(global_state);
    return global_state;
}

int or_state_loaded(void)
{
    return global_state != nullptr;
}

/* interim: nothing is loaded or written yet, so there is never anything to save. */
int or_state_save(time_t now)
{
    (void)now;
    return 0;
}

void or_state_free_all(void)
{
    mox_free(global_state);
}
