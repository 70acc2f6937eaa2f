/* The microdescriptor cache: every microdescriptor the process holds, by its SHA-256 digest,
 * and the tests of which documents this process uses and fetches. */
#ifndef MOX_OR_NODELIST_MICRODESC_H
#define MOX_OR_NODELIST_MICRODESC_H

#include <cstddef>
#include <ctime>

#include "common/util.h"
#include "or/or.h"

struct crypto_pk_t;
struct digest256map_t;
struct microdesc_cache_t;
struct smartlist_t;

/* The cache, created (and loaded) on first use. Borrowed; valid until microdesc_free_all. */
microdesc_cache_t *get_microdesc_cache(void);
/* The cache record, created but not loaded. Borrowed; as above. */
microdesc_cache_t *get_microdesc_cache_noload(void);

/* Parses the microdescriptors between s and eos (its NUL when eos is null) and adds those that
 * are new. where: SAVED_NOWHERE for a download. listed_at: the time to record as last listed,
 * or -1 to keep the annotations'. requested_digests256 (32-byte digests, may be null): only
 * those are taken, and what arrived is removed from it. A new list of the records added
 * (caller frees the list, not the records). */
smartlist_t *microdescs_add_to_cache(microdesc_cache_t *cache, const char *s, const char *eos,
                                     saved_location_t where, int no_save, time_t listed_at,
                                     smartlist_t *requested_digests256);
/* Adds parsed records (takes ownership of each; a duplicate is freed). A new list of those
 * added (caller frees the list). */
smartlist_t *microdescs_add_list_to_cache(microdesc_cache_t *cache, smartlist_t *descriptors,
                                          saved_location_t where, int no_save);
/* The cached microdescriptor with that 32-byte digest, or null; a null cache is the process's.
 * Borrowed; valid until the cache drops it. */
microdesc_t *microdesc_cache_lookup_by_digest256(microdesc_cache_t *cache, const char *d);
/* Drops every record and releases the cache file's mapping. */
void microdesc_cache_clear(microdesc_cache_t *cache);
/* Drops the records last listed before cutoff (0 or less: 7 days ago) that no node holds;
 * without force, only while a microdescriptor consensus is reasonably live. A null cache is the
 * process's. */
void microdesc_cache_clean(microdesc_cache_t *cache, time_t cutoff, int force);
/* Cleans, then rewrites "cached-microdescs" from memory and empties the journal when the
 * journal or the dead bytes have grown (always with force, or after a failed write). A null
 * cache is the process's (nothing to do without one). 0, or -1 when the file could not be
 * written, moved into place or mapped: every body is then still held (in memory or the old
 * file) and the next rebuild tries again. */
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force);
/* Clears the cache and loads the cache file and its journal, then rebuilds if worth it. */
void microdesc_cache_reload(microdesc_cache_t *cache);
/* Marks every cached microdescriptor the live consensus lists as listed at its valid-after. */
void update_microdescs_from_networkstatus(time_t now);
/* The 32-byte digests (borrowed from ns's entries) that ns (of the microdescriptor flavor)
 * names and cache lacks: with downloadable_only only those whose download status is ready;
 * none in skip (may be null). Caller frees the list. */
smartlist_t *microdesc_list_missing_digest256(networkstatus_t *ns, microdesc_cache_t *cache,
                                              int downloadable_only, digest256map_t *skip);
/* Fetches the missing microdescriptors of the live microdescriptor consensus. */
void update_microdesc_downloads(time_t now);
/* The average body length of what was ever added, or 512 when nothing was. */
size_t microdesc_average_size(microdesc_cache_t *cache);
/* Asserts that every record's held_by_nodes counts the nodes that point to it. */
void microdesc_check_counts(void);

/* Whether circuits are built from microdescriptors. */
int we_use_microdescriptors_for_circuits(const or_options_t *options);
/* Whether microdescriptors (router descriptors) are fetched. */
int we_fetch_microdescriptors(const or_options_t *options);
int we_fetch_router_descriptors(const or_options_t *options);
/* FLAV_MICRODESC when microdescriptors are used for circuits, else FLAV_NS. */
consensus_flavor_t usable_consensus_flavor(void);

void microdesc_free_all(void);

/* md's onion key, made from its body now when it was deferred. Borrowed; valid until md is
 * freed. Null only when md has no key (a record not made by the parser). */
crypto_pk_t *microdesc_get_onion_pkey(microdesc_t *md);

/* Frees a microdescriptor and what it owns (its body unless that lies in the mapped cache
 * file); a record still in the cache or still used by nodes is first unlinked, with a warning
 * naming file and line. Null is a no-op. */
void microdesc_free_(microdesc_t *md, const char *fname, int line);
#define microdesc_free(md)                                                                         \
    do {                                                                                           \
        microdesc_free_((md), __FILE__, __LINE__);                                                 \
        (md) = nullptr;                                                                            \
    } while (0)

#endif
