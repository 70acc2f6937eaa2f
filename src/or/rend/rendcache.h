/* The caches of onion-service descriptors (client, service and directory side), and the
 * client's memory of introduction points that failed. */
#ifndef MOX_OR_REND_RENDCACHE_H
#define MOX_OR_REND_RENDCACHE_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "common/util.h"

struct rend_data_t;
struct rend_service_descriptor_t;

enum rend_cache_type_t {
    REND_CACHE_TYPE_CLIENT = 1,
    REND_CACHE_TYPE_SERVICE = 2,
};

/* Oldest publication time any cache accepts, before now; and how far ahead of now. */
constexpr time_t REND_CACHE_MAX_AGE = 3 * 24 * 60 * 60;
constexpr time_t REND_CACHE_MAX_SKEW = 24 * 60 * 60;
/* A fetched descriptor with more introduction points than this is refused. */
constexpr int MAX_INTRO_POINTS = 10;
/* How long a failed introduction point is remembered. */
constexpr time_t REND_CACHE_FAILURE_MAX_AGE = 5 * 60;
/* Bytes counted for one entry on top of its text. */
constexpr size_t REND_CACHE_ENTRY_OVERHEAD = 44;
/* A new directory entry counts as served this long before it was stored. */
constexpr time_t REND_CACHE_DIR_NEW_LAST_SERVED = 60 * 60;
/* The directory clean-up's step in last-served time when it must free bytes. */
constexpr time_t REND_CACHE_DIR_CUTOFF_STEP = 30 * 60;

/* One cached descriptor. */
struct rend_cache_entry_t {
    size_t len;                        /* length of desc */
    time_t last_served;                /* directory cache: when it was last served */
    char *desc;                        /* owned, NUL-terminated */
    rend_service_descriptor_t *parsed; /* owned */
};

/* One failed introduction point of a service. */
struct rend_cache_failure_intro_t {
    time_t created_ts;
    int failure_type; /* INTRO_POINT_FAILURE_* */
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
/* The same figure in place, exact after every change, for the memory check that every queued
 * cell makes to read without a call. Borrowed; valid for the process's life. */
const size_t *rend_cache_total_allocation_counter(void);
void rend_cache_free_all(void);
/* Empties the client cache / the introduction-failure cache. */
void rend_cache_purge(void);
void rend_cache_failure_purge(void);

/* Notes that the introduction point with that 20-byte relay identity failed for service_id. */
void rend_cache_intro_failure_note(int failure, const uint8_t *identity, const char *service_id);
/* The failure record of that relay for service_id; borrowed, valid until the failure cache
 * changes. Null when there is none. */
const rend_cache_failure_intro_t *rend_cache_intro_failure_lookup(const char *service_id,
                                                                  const uint8_t *identity);

/* Client cache: 0 with *e (borrowed; valid until the cache changes) for the service id query;
 * -2 when absent (and for version 0); -22 for an invalid service id. */
MOX_MUST_CHECK int rend_cache_lookup_entry(const char *query, int version,
                                           rend_cache_entry_t **e);
/* Service cache: the same, without the version. */
MOX_MUST_CHECK int rend_cache_lookup_v2_desc_as_service(const char *query,
                                                        rend_cache_entry_t **e);
/* Directory cache: 1 with *desc (borrowed; valid until the cache changes) for the 32-character
 * base32 descriptor id, which counts as served now; 0 when absent; -1 for an id that does not
 * decode. */
MOX_MUST_CHECK int rend_cache_lookup_v2_desc_as_dir(const char *desc_id, const char **desc);

/* Stores every descriptor of an uploaded body as a directory. 0, or -1 when not even the first
 * one parses. */
MOX_MUST_CHECK int rend_cache_store_v2_desc_as_dir(const char *desc);
/* Stores a descriptor this process's own service encoded. 0 or -1. */
MOX_MUST_CHECK int rend_cache_store_v2_desc_as_service(const char *desc);
/* Stores a descriptor fetched by descriptor id desc_id_base32 for rend_query (borrowed). 0 with
 * *entry (borrowed; valid until the cache changes) when it was stored or an equal or newer one
 * is kept; -1 with *entry null. */
MOX_MUST_CHECK int rend_cache_store_v2_desc_as_client(const char *desc,
                                                      const char *desc_id_base32,
                                                      const rend_data_t *rend_query,
                                                      rend_cache_entry_t **entry);
/* The same with the query's parts given one by one: service_id may be null or empty (the query
 * names only a descriptor id); descriptor_cookie (16 bytes) may be null. */
MOX_MUST_CHECK int rend_cache_store_v2_desc_as_client_query(
    const char *desc, const char *desc_id_base32, const char *service_id,
    const char *descriptor_cookie, int auth_type, rend_cache_entry_t **entry);

#ifdef RENDCACHE_PRIVATE
/* The wall clock the stores read; tests replace it. */
extern time_t (*rend_cache_wallclock)(void);
/* The byte counter's steps, saturating at both ends. */
void rend_cache_increment_allocation(size_t n);
void rend_cache_decrement_allocation(size_t n);
/* The directory cache's entry for a 20-byte descriptor id; borrowed. Null when absent. */
rend_cache_entry_t *rend_cache_dir_entry(const char *desc_id);
/* Service ids with a failure set, and the size of one set (-1 when it has none). */
int rend_cache_failure_n_services(void);
int rend_cache_failure_n_intros(const char *service_id);
#endif

#endif
