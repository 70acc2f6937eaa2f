/* The microdescriptor cache and its store on disk. */
#ifndef MOX_OR_NODELIST_MICRODESC_H
#define MOX_OR_NODELIST_MICRODESC_H

#include "common/util.h"
#include "or/or.h"

struct microdesc_cache_t;

/* Rewrites the store when its journal has grown (always with force). cache may be null for the
 * process's cache. 0 or -1. */
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force);
void microdesc_free_all(void);

/* Frees a microdescriptor and what it owns (its body unless that lies in the mapped cache
 * file); null is a no-op. file and line name the caller in warnings. */
void microdesc_free_(microdesc_t *md, const char *fname, int line);
#define microdesc_free(md)                                                                         \
    do {                                                                                           \
        microdesc_free_((md), __FILE__, __LINE__);                                                 \
        (md) = nullptr;                                                                            \
    } while (0)

#endif
