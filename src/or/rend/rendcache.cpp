#include "or/rend/rendcache.h"

/* interim: no descriptor is ever cached yet. */
void rend_cache_init(void) {}

/* interim: no descriptor is ever cached yet. */
void rend_cache_clean(time_t now, rend_cache_type_t cache_type)
{
    (void)now;
    (void)cache_type;
}

/* interim: no descriptor is ever cached yet. */
void rend_cache_clean_v2_descs_as_dir(time_t now, size_t force_remove)
{
    (void)now;
    (void)force_remove;
}

/* interim: no failure is ever cached yet. */
void rend_cache_failure_clean(time_t now)
{
    (void)now;
}

void rend_cache_free_all(void) {}

/* interim: the caches hold no descriptors yet. */
size_t rend_cache_get_total_allocation(void)
{
    return 0;
}
