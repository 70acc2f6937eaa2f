/* The caches of onion-service descriptors (client, service and directory side). */
#ifndef MOX_OR_REND_RENDCACHE_H
#define MOX_OR_REND_RENDCACHE_H

#include <cstddef>
#include <ctime>

enum rend_cache_type_t {
    REND_CACHE_TYPE_CLIENT = 1,
    REND_CACHE_TYPE_SERVICE = 2,
};

/* Creates the caches; once, at start-up. */
void rend_cache_init(void);
/* Drops expired descriptors from the cache of that type. */
void rend_cache_clean(time_t now, rend_cache_type_t cache_type);
/* Cleans an onion-service directory's cache: expired entries, or force_remove bytes. */
void rend_cache_clean_v2_descs_as_dir(time_t now, size_t force_remove);
/* Drops expired entries of the introduction-failure cache. */
void rend_cache_failure_clean(time_t now);
/* Bytes held by the onion-service descriptor caches. */
size_t rend_cache_get_total_allocation(void);
void rend_cache_free_all(void);

#endif
