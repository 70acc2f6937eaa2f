/* The microdescriptor cache and its store on disk. */
#ifndef MOX_OR_NODELIST_MICRODESC_H
#define MOX_OR_NODELIST_MICRODESC_H

#include "common/util.h"

struct microdesc_cache_t;

/* Rewrites the store when its journal has grown (always with force). cache may be null for the
 * process's cache. 0 or -1. */
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force);
void microdesc_free_all(void);

#endif
