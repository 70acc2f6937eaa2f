#include "or/nodelist/microdesc.h"

/* interim: microdescriptors are not stored yet; there is nothing to rebuild. */
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force)
{
    (void)cache;
    (void)force;
    return 0;
}

void microdesc_free_all(void) {}
