/* Remembers which byte strings were seen recently, so that a service acts only once on each
 * introduction. */
#ifndef MOX_OR_REND_REPLAYCACHE_H
#define MOX_OR_REND_REPLAYCACHE_H

#include <cstddef>
#include <ctime>

struct digest256map_t;

/* The SHA-256 digests of the strings seen, each with the last time it was seen. */
struct replaycache_t {
    /* Seconds between scrubs of expired entries; 0: at every call. */
    time_t scrub_interval;
    /* When the cache was last scrubbed; 0 until then. */
    time_t scrubbed;
    /* How long a string counts as seen; 0: for ever. */
    time_t horizon;
    /* Owned: SHA-256 digest of a string -> owned time_t, the last time it was seen. */
    digest256map_t *digests_seen;
};

/* A new empty cache, or null for a negative horizon (a negative interval is taken as 0).
 * Caller frees. */
replaycache_t *replaycache_new(time_t horizon, time_t interval);
/* Frees the cache and its entries; null only logs. */
void replaycache_free_(replaycache_t *r);
#define replaycache_free(r)                                                                        \
    do {                                                                                           \
        replaycache_free_(r);                                                                      \
        (r) = nullptr;                                                                             \
    } while (0)

/* 1 when the len bytes of data were seen within the horizon, else 0; records them as seen now
 * in any case. */
int replaycache_add_and_test(replaycache_t *r, const void *data, size_t len);
/* As replaycache_add_and_test; when the answer is 1 and elapsed is not null, *elapsed gets the
 * seconds since the data was last seen (0 when that lies in the future). */
int replaycache_add_test_and_elapsed(replaycache_t *r, const void *data, size_t len,
                                     time_t *elapsed);
/* Removes the expired entries when a scrub is due. */
void replaycache_scrub_if_needed(replaycache_t *r);

#ifdef REPLAYCACHE_PRIVATE
/* The same at the given time instead of the wall clock. */
int replaycache_add_and_test_internal(time_t present, replaycache_t *r, const void *data,
                                      size_t len, time_t *elapsed);
void replaycache_scrub_if_needed_internal(time_t present, replaycache_t *r);
#endif

#endif
