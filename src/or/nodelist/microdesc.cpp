#include "or/nodelist/microdesc.h"

#include <cstring>

#include "common/binascii.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/directory/directory.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/microdesc_parse.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/policies.h"
#include "or/relay/router.h"

static unsigned microdesc_hash(const microdesc_t *md)
{
    return (unsigned)siphash24g(md->digest, DIGEST256_LEN);
}

static int microdesc_eq(const microdesc_t *a, const microdesc_t *b)
{
    return mox_memeq(a->digest, b->digest, DIGEST256_LEN);
}

using microdesc_map_t = ht_table<microdesc_t, &microdesc_t::node, microdesc_hash, microdesc_eq>;

/* interim: the cache lives in memory only; "cached-microdescs" and its journal come with the
 * microdescriptor downloads, so nothing is read or written and nothing is cleaned by age. */
struct microdesc_cache_t {
    microdesc_map_t map;
    uint64_t total_len_seen; /* body bytes of everything ever added */
    unsigned n_seen;         /* records ever added */
    int is_loaded;
};

static microdesc_cache_t *the_microdesc_cache = nullptr;

microdesc_cache_t *get_microdesc_cache_noload(void)
{
    if (!the_microdesc_cache) {
        the_microdesc_cache =
            static_cast<microdesc_cache_t *>(mox_malloc_zero(sizeof(microdesc_cache_t)));
        the_microdesc_cache->map.init();
    }
    return the_microdesc_cache;
}

microdesc_cache_t *get_microdesc_cache(void)
{
    microdesc_cache_t *cache = get_microdesc_cache_noload();
    cache->is_loaded = 1;
    return cache;
}

microdesc_t *microdesc_cache_lookup_by_digest256(microdesc_cache_t *cache, const char *d)
{
    if (!cache)
        cache = get_microdesc_cache();
    microdesc_t search;
    memcpy(search.digest, d, DIGEST256_LEN);
    return cache->map.find(&search);
}

/* Removes from digests the first 32-byte digest equal to d (freeing it); whether one was. */
static bool remove_digest256(smartlist_t *digests, const char *d)
{
    for (int i = 0; i < smartlist_len(digests); ++i) {
        char *cur = smartlist_get_as<char>(digests, i);
        if (fast_memeq(cur, d, DIGEST256_LEN)) {
            mox_free(cur);
            smartlist_del_keeporder(digests, i);
            return true;
        }
    }
    return false;
}

static bool contains_digest256(const smartlist_t *digests, const char *d)
{
    for (const char *cur : smartlist_items<const char>(digests)) {
        if (fast_memeq(cur, d, DIGEST256_LEN))
            return true;
    }
    return false;
}

smartlist_t *microdescs_add_to_cache(microdesc_cache_t *cache, const char *s, const char *eos,
                                     saved_location_t where, int no_save, time_t listed_at,
                                     smartlist_t *requested_digests256)
{
    smartlist_t *invalid_digests = smartlist_new();
    smartlist_t *descriptors =
        microdescs_parse_from_string(s, eos, where != SAVED_NOWHERE, where, invalid_digests);
    if (listed_at != (time_t)-1) {
        for (microdesc_t *md : smartlist_items<microdesc_t>(descriptors))
            md->last_listed = listed_at;
    }
    if (requested_digests256) {
        const int severity = get_options()->ProtocolWarnings ? LOG_WARN : LOG_INFO;
        for (int i = 0; i < smartlist_len(invalid_digests); ++i) {
            char *d = smartlist_get_as<char>(invalid_digests, i);
            if (!remove_digest256(requested_digests256, d)) {
                mox_free(d);
                smartlist_del_keeporder(invalid_digests, i--);
            }
        }
        for (int i = 0; i < smartlist_len(descriptors); ++i) {
            microdesc_t *md = smartlist_get_as<microdesc_t>(descriptors, i);
            if (!remove_digest256(requested_digests256, md->digest)) {
                log_fn(severity, LD_DIR, "Received non-requested microdesc");
                microdesc_free(md);
                smartlist_del_keeporder(descriptors, i--);
            }
        }
    }
    if (smartlist_len(invalid_digests)) {
        networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
        if (ns) {
            for (const routerstatus_t *rs :
                 smartlist_items<const routerstatus_t>(ns->routerstatus_list)) {
                if (contains_digest256(invalid_digests, rs->descriptor_digest)) {
                    auto *mrs = const_cast<routerstatus_t *>(rs);
                    mrs->dl_status.n_download_failures = IMPOSSIBLE_TO_DOWNLOAD;
                    mrs->dl_status.n_download_attempts = IMPOSSIBLE_TO_DOWNLOAD;
                }
            }
        }
    }
    SMARTLIST_FOREACH(invalid_digests, char *, d, mox_free(d));
    smartlist_free(invalid_digests);
    smartlist_t *added = microdescs_add_list_to_cache(cache, descriptors, where, no_save);
    smartlist_free(descriptors);
    return added;
}

smartlist_t *microdescs_add_list_to_cache(microdesc_cache_t *cache, smartlist_t *descriptors,
                                          saved_location_t where, int no_save)
{
    if (!cache)
        cache = get_microdesc_cache();
    smartlist_t *added = smartlist_new();
    for (microdesc_t *md : smartlist_items<microdesc_t>(descriptors)) {
        microdesc_t *md2 = cache->map.find(md);
        if (md2) {
            if (md2->last_listed < md->last_listed)
                md2->last_listed = md->last_listed;
            microdesc_free(md);
            continue;
        }
        md->saved_location = where;
        md->no_save = no_save;
        cache->map.insert(md);
        md->held_in_map = 1;
        smartlist_add(added, md);
        ++cache->n_seen;
        cache->total_len_seen += md->bodylen;
    }
    const networkstatus_t *ns = networkstatus_get_latest_consensus();
    if (ns && ns->flavor == FLAV_MICRODESC) {
        for (microdesc_t *md : smartlist_items<microdesc_t>(added))
            (void)nodelist_add_microdesc(md);
    }
    if (smartlist_len(added))
        router_dir_info_changed();
    return added;
}

/* Unlinks one record from the table, for a clear; frees it. */
static int microdesc_drop_from_map(microdesc_t *md, void *arg)
{
    (void)arg;
    md->held_in_map = 0;
    microdesc_free(md);
    return 1;
}

void microdesc_cache_clear(microdesc_cache_t *cache)
{
    cache->map.foreach_fn(microdesc_drop_from_map, nullptr);
    cache->map.clear();
    cache->total_len_seen = 0;
    cache->n_seen = 0;
}

/* interim: nothing is stored on disk yet, so there is nothing to rebuild. */
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force)
{
    (void)cache;
    (void)force;
    return 0;
}

void update_microdescs_from_networkstatus(time_t now)
{
    microdesc_cache_t *cache = get_microdesc_cache();
    const networkstatus_t *ns = networkstatus_get_reasonably_live_consensus(now, FLAV_MICRODESC);
    if (!ns)
        return;
    for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(ns->routerstatus_list)) {
        microdesc_t *md = microdesc_cache_lookup_by_digest256(cache, rs->descriptor_digest);
        if (md && ns->valid_after > md->last_listed)
            md->last_listed = ns->valid_after;
    }
}

size_t microdesc_average_size(microdesc_cache_t *cache)
{
    if (!cache)
        cache = get_microdesc_cache();
    if (!cache->n_seen)
        return 512;
    return (size_t)(cache->total_len_seen / cache->n_seen);
}

static int check_one_count(microdesc_t *md, void *arg)
{
    (void)arg;
    smartlist_t *nodes = nodelist_find_nodes_with_microdesc(md);
    mox_assert((unsigned)smartlist_len(nodes) == md->held_by_nodes);
    smartlist_free(nodes);
    return 0;
}

void microdesc_check_counts(void)
{
    if (the_microdesc_cache)
        the_microdesc_cache->map.foreach_fn(check_one_count, nullptr);
}

int we_use_microdescriptors_for_circuits(const or_options_t *options)
{
    if (options->UseMicrodescriptors == 0 || options->UseMicrodescriptors == 1)
        return options->UseMicrodescriptors;
    /* interim: bridge descriptors are not tracked yet, so no bridge is known to serve
     * microdescriptors. */
    if (options->UseBridges)
        return 0;
    return !server_mode(options) && !options->FetchUselessDescriptors;
}

int we_fetch_microdescriptors(const or_options_t *options)
{
    if (directory_caches_dir_info(options) || options->FetchUselessDescriptors)
        return 1;
    return we_use_microdescriptors_for_circuits(options);
}

int we_fetch_router_descriptors(const or_options_t *options)
{
    if (directory_caches_dir_info(options) || options->FetchUselessDescriptors)
        return 1;
    return !we_use_microdescriptors_for_circuits(options);
}

consensus_flavor_t usable_consensus_flavor(void)
{
    return we_use_microdescriptors_for_circuits(get_options()) ? FLAV_MICRODESC : FLAV_NS;
}

void microdesc_free_all(void)
{
    if (!the_microdesc_cache)
        return;
    microdesc_cache_clear(the_microdesc_cache);
    mox_free(the_microdesc_cache);
    the_microdesc_cache = nullptr;
}

void microdesc_free_(microdesc_t *md, const char *fname, int line)
{
    if (!md)
        return;
    if (md->held_in_map) {
        if (the_microdesc_cache && the_microdesc_cache->map.find(md) == md) {
            log_warn(LD_BUG,
                     "microdesc_free() called from %s:%d, but md was still in microdesc_map", fname,
                     line);
            the_microdesc_cache->map.remove(md);
        } else {
            log_warn(LD_BUG,
                     "microdesc_free() called from %s:%d with held_in_map set, but microdesc was "
                     "not in the map.",
                     fname, line);
        }
    }
    if (md->held_by_nodes) {
        const int ht_badness = the_microdesc_cache ? the_microdesc_cache->map.rep_is_bad() : 0;
        smartlist_t *nodes = nodelist_find_nodes_with_microdesc(md);
        const int found = smartlist_len(nodes);
        for (node_t *node : smartlist_items<node_t>(nodes))
            node->md = nullptr;
        smartlist_free(nodes);
        if (found)
            log_warn(LD_BUG,
                     "microdesc_free() called from %s:%d, but md was still referenced %d node(s); "
                     "held_by_nodes == %u, ht_badness == %d",
                     fname, line, found, md->held_by_nodes, ht_badness);
        else
            log_warn(LD_BUG,
                     "microdesc_free() called from %s:%d with held_by_nodes set to %u, but md was "
                     "not referenced by any nodes. ht_badness == %d",
                     fname, line, md->held_by_nodes, ht_badness);
    }
    crypto_pk_free(md->onion_pkey);
    mox_free(md->onion_curve25519_pkey);
    mox_free(md->ed25519_identity_pkey);
    if (md->body && md->saved_location != SAVED_IN_CACHE)
        mox_free(md->body);
    if (md->family) {
        SMARTLIST_FOREACH(md->family, char *, s, mox_free(s));
        smartlist_free(md->family);
    }
    short_policy_free(md->exit_policy);
    short_policy_free(md->ipv6_exit_policy);
    memwipe(md, 0xdd, sizeof(*md));
    mox_free(md);
}
