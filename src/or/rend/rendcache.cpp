/*
 * Holds onion-service descriptors in three maps (client, own services, directory) and
 * introduction-point failures in a fourth, all created by rend_cache_init. Each store parses the
 * text, weighs it against the entry already cached, and passes the parsed form to entry_fill,
 * which takes ownership. entry_fill and entry_free keep one byte counter in step with the entries,
 * so an entry must not be filled or freed by other means. The client store also strips points with
 * a failure record from a fetched descriptor, and freeing an entry forgets its service's failures.
 * Entries handed to callers are borrowed and die with the next replacement, clean-up or purge.
 */
#define RENDCACHE_PRIVATE
#include "or/rend/rendcache.h"

#include <cstdint>
#include <cstring>

#include "common/binascii.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/circuit/extend_info_st.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/rend/rend_data_st.h"
#include "or/rend/rendcommon.h"
#include "or/rend/rendparse.h"
#include "or/history/rephist_stats.h"

/* The failures of one service's introduction points, by relay identity. */
struct rend_cache_failure_t {
    digestmap_t *intro_failures; /* values: owned rend_cache_failure_intro_t */
};

/* Client cache, by "2" and the service id. */
static strmap_t *rend_cache = nullptr;
/* Descriptors of our own services, by service id. */
static strmap_t *rend_cache_local_service = nullptr;
/* Directory cache, by 20-byte descriptor id. */
static digestmap_t *rend_cache_v2_dir = nullptr;
/* Introduction failures, by service id. */
static strmap_t *rend_cache_failure = nullptr;
// The sum of entry_allocation over the entries of all three descriptor caches; failure records and
// parsed forms are not counted. Its address is handed out by rend_cache_total_allocation_counter,
// so it has to remain this one object.
static size_t rend_cache_total_allocation = 0;

// Wrapped in a function of its own so that rend_cache_wallclock has a default to point at.
static time_t wallclock_now(void)
{
    return time(nullptr);
}
// Read by the directory and client stores and when a failure is noted. The last_served times come
// from approx_time instead, so replacing this pointer does not move them.
time_t (*rend_cache_wallclock)(void) = wallclock_now;

/* ---- Identifiers ---- */

/* The query's cookie and authorization type; a query without authorization has no cookie. */
static void query_authorization(const rend_data_t *query, const char **cookie, int *auth_type)
{
    *auth_type = (int)query->auth_type;
    *cookie = query->auth_type == REND_NO_AUTH ? nullptr : query->descriptor_cookie;
}

/* ---- The byte counter ---- */

void rend_cache_increment_allocation(size_t n)
{
    static bool have_warned = false;
    // Written as a subtraction so the test itself cannot wrap: total + n would overflow exactly
    // when total > SIZE_MAX - n. With n = 100, a total of SIZE_MAX - 100 still fits and becomes
    // SIZE_MAX, while one byte more saturates.
    if (rend_cache_total_allocation > SIZE_MAX - n) {
        rend_cache_total_allocation = SIZE_MAX;
        // The warning is given once per process, since a counter stuck at its limit could
        // otherwise log on every store.
        if (!have_warned) {
            have_warned = true;
            log_warn(LD_BUG, "Overflow in rend_cache_increment_allocation");
        }
        return;
    }
    rend_cache_total_allocation += n;
}

void rend_cache_decrement_allocation(size_t n)
{
    static bool have_warned = false;
    // Without this test the unsigned subtraction would wrap to a huge figure, and whoever reads
    // the counter would see the caches as enormous. Taking 144 from 100 therefore gives 0.
    if (rend_cache_total_allocation < n) {
        rend_cache_total_allocation = 0;
        if (!have_warned) {
            have_warned = true;
            log_warn(LD_BUG, "Underflow in rend_cache_decrement_allocation");
        }
        return;
    }
    rend_cache_total_allocation -= n;
}

size_t rend_cache_get_total_allocation(void)
{
    return rend_cache_total_allocation;
}

const size_t *rend_cache_total_allocation_counter(void)
{
    return &rend_cache_total_allocation;
}

// Both the counting and the uncounting go through this, and it depends on e->len alone. Changing
// len on a counted entry without uncounting it first makes the counter drift. A text of 1000 bytes
// counts as 1044.
static size_t entry_allocation(const rend_cache_entry_t *e)
{
    return e->len + REND_CACHE_ENTRY_OVERHEAD;
}

/* ---- Failure records ---- */

static void failure_intro_free(void *p)
{
    mox_free_(p);
}

// Returns an empty set owned by the caller. An empty set should not stay in rend_cache_failure:
// whoever adds one puts a record in it at once, and rend_cache_failure_clean and
// client_filter_failed_points free sets that end up empty.
static rend_cache_failure_t *failure_new(void)
{
    auto *f = static_cast<rend_cache_failure_t *>(mox_malloc_zero(sizeof(rend_cache_failure_t)));
    f->intro_failures = digestmap_new();
    return f;
}

// Takes a void pointer so that it can serve as the value destructor when the whole failure map is
// freed.
static void failure_free(void *p)
{
    auto *f = static_cast<rend_cache_failure_t *>(p);
    // Null arrives here from failure_remove_service whenever the service has no failure set to
    // remove.
    if (!f)
        return;
    digestmap_free(f->intro_failures, failure_intro_free);
    mox_free_(f);
}

static void failure_remove_service(const char *service_id)
{
    if (rend_cache_failure)
        failure_free(strmap_remove_lc(rend_cache_failure, service_id));
}

// Finds or creates the service's set, then the relay's record in it. A null failure map is created
// on the way, so a failure can be noted before any explicit initialisation.
void rend_cache_intro_failure_note(int failure, const uint8_t *identity, const char *service_id)
{
    if (!rend_cache_failure)
        rend_cache_init();
    const char *key = reinterpret_cast<const char *>(identity);
    auto *f = static_cast<rend_cache_failure_t *>(strmap_get_lc(rend_cache_failure, service_id));
    if (!f) {
        f = failure_new();
        strmap_set_lc(rend_cache_failure, service_id, f);
    }
    auto *intro = static_cast<rend_cache_failure_intro_t *>(digestmap_get(f->intro_failures, key));
    if (!intro) {
        intro = static_cast<rend_cache_failure_intro_t *>(
            mox_malloc_zero(sizeof(rend_cache_failure_intro_t)));
        // The time is set only when the record is created, so a repeated failure does not extend
        // its life. A relay that fails at second 0 and again at second 280 is still dropped by a
        // clean-up at second 301.
        intro->created_ts = rend_cache_wallclock();
        digestmap_set(f->intro_failures, key, intro);
    }
    // Done for old and new records alike: the latest kind of failure replaces the earlier one.
    intro->failure_type = failure;
}

// Age is not examined here, so a record older than REND_CACHE_FAILURE_MAX_AGE is still returned
// until rend_cache_failure_clean has removed it.
const rend_cache_failure_intro_t *rend_cache_intro_failure_lookup(const char *service_id,
                                                                  const uint8_t *identity)
{
    if (!rend_cache_failure)
        return nullptr;
    auto *f = static_cast<rend_cache_failure_t *>(strmap_get_lc(rend_cache_failure, service_id));
    if (!f)
        return nullptr;
    return static_cast<const rend_cache_failure_intro_t *>(
        digestmap_get(f->intro_failures, reinterpret_cast<const char *>(identity)));
}

void rend_cache_failure_clean(time_t now)
{
    if (!rend_cache_failure)
        return;
    // The comparison below is strict: with a maximum age of 300 seconds, a record created at 1000
    // survives a clean-up at 1300 and goes at 1301.
    const time_t cutoff = now - REND_CACHE_FAILURE_MAX_AGE;
    STRMAP_FOREACH_MODIFY (rend_cache_failure, service_id, rend_cache_failure_t *, f) {
        DIGESTMAP_FOREACH_MODIFY (f->intro_failures, identity, rend_cache_failure_intro_t *,
                                  intro) {
            if (intro->created_ts < cutoff) {
                // The record is unlinked from the map before it is freed, so the map never holds a
                // dangling pointer during the walk. The same order is used for the sets below and
                // for cache entries.
                MAP_DEL_CURRENT(identity);
                failure_intro_free(intro);
            }
        }
        DIGESTMAP_FOREACH_END;
        // A service whose last record has expired loses its set too; otherwise the map would keep
        // growing with empty sets, and rend_cache_failure_n_services would count them.
        if (digestmap_isempty(f->intro_failures)) {
            MAP_DEL_CURRENT(service_id);
            failure_free(f);
        }
    }
    STRMAP_FOREACH_END;
}

int rend_cache_failure_n_services(void)
{
    return rend_cache_failure ? strmap_size(rend_cache_failure) : 0;
}

// Gives -1 both when the service has no set and when the failure map does not exist, which keeps
// "no set" distinct from a size.
int rend_cache_failure_n_intros(const char *service_id)
{
    if (!rend_cache_failure)
        return -1;
    auto *f = static_cast<rend_cache_failure_t *>(strmap_get_lc(rend_cache_failure, service_id));
    return f ? digestmap_size(f->intro_failures) : -1;
}

/* ---- Entries ---- */

/* Frees an entry and uncounts its bytes; the failures of its service go with it. */
static void entry_free(rend_cache_entry_t *e)
{
    if (!e)
        return;
    // The size must be read while the entry is still intact. An entry straight from entry_new has
    // not been counted yet, so it has to pass through entry_fill before it may come here.
    rend_cache_decrement_allocation(entry_allocation(e));
    char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
    // The service id is derived from the public key, so this has to happen before parsed is freed.
    // It applies to entries of all three caches: dropping a directory or service entry also
    // forgets the failures noted for that service.
    if (e->parsed && e->parsed->pk && rend_get_service_id(e->parsed->pk, service_id) == 0)
        failure_remove_service(service_id);
    rend_service_descriptor_free(e->parsed);
    mox_free(e->desc);
    mox_free_(e);
}

// Adapts entry_free to the void pointer signature that the map destructors call.
static void entry_free_void(void *e)
{
    entry_free(static_cast<rend_cache_entry_t *>(e));
}

/* Puts parsed and a copy of the first len bytes of text into e (whose old contents are
 * released first) and counts the bytes. Takes ownership of parsed. */
static void entry_fill(rend_cache_entry_t *e, rend_service_descriptor_t *parsed,
                       const char *text, size_t len)
{
    // A fresh entry has neither text nor parsed form and was never counted, so there is nothing to
    // take off. For a replacement, the old bytes must be uncounted while len still describes the
    // old text: going from 1000 to 1200 bytes takes off 1044 and adds 1244.
    if (e->desc || e->parsed)
        rend_cache_decrement_allocation(entry_allocation(e));
    rend_service_descriptor_free(e->parsed);
    // The old text is gone before the new one is copied, so text must not point into e->desc, nor
    // parsed be the form that e already holds.
    mox_free(e->desc);
    e->parsed = parsed;
    // Copies only len bytes and terminates them, because in an uploaded body the text runs
    // straight on into the next descriptor.
    e->desc = mox_strndup(text, len);
    e->len = len;
    rend_cache_increment_allocation(entry_allocation(e));
}

// Zeroed memory is what tells entry_fill that the entry is new. Between insertion in a map and
// entry_fill, parsed is null, and the clean-ups dereference it without a test, so the two steps
// have to follow each other directly.
static rend_cache_entry_t *entry_new(void)
{
    return static_cast<rend_cache_entry_t *>(mox_malloc_zero(sizeof(rend_cache_entry_t)));
}

/* Frees the entries of a string map that are older than cutoff. */
static void clean_strmap_before(strmap_t *cache, time_t cutoff)
{
    STRMAP_FOREACH_MODIFY (cache, key, rend_cache_entry_t *, e) {
        // Age is judged by the publication time inside the descriptor, not by when it was stored.
        // An entry exactly at the cutoff stays.
        if (e->parsed->timestamp < cutoff) {
            MAP_DEL_CURRENT(key);
            entry_free(e);
        }
    }
    STRMAP_FOREACH_END;
}

/* ---- Life of the caches ---- */

void rend_cache_init(void)
{
    if (!rend_cache)
        rend_cache = strmap_new();
    if (!rend_cache_local_service)
        rend_cache_local_service = strmap_new();
    if (!rend_cache_v2_dir)
        rend_cache_v2_dir = digestmap_new();
    if (!rend_cache_failure)
        rend_cache_failure = strmap_new();
}

void rend_cache_free_all(void)
{
    // The failure map is freed last because entry_free looks into it for each descriptor it
    // releases.
    strmap_free(rend_cache, entry_free_void);
    strmap_free(rend_cache_local_service, entry_free_void);
    digestmap_free(rend_cache_v2_dir, entry_free_void);
    strmap_free(rend_cache_failure, failure_free);
    // Set outright because a counter that has once saturated no longer equals the sum of the
    // entries, and uncounting them one by one need not end at zero.
    rend_cache_total_allocation = 0;
}

// Leaves an empty client map ready for use, whether or not one existed. The service and directory
// caches keep their entries, but the failures of each purged service are forgotten through
// entry_free.
void rend_cache_purge(void)
{
    if (rend_cache) {
        log_info(LD_REND, "Purging HS descriptor cache");
        strmap_free(rend_cache, entry_free_void);
    }
    rend_cache = strmap_new();
}

// Forgets the failures of every service, including those without a cached descriptor, so points
// that were being filtered out are accepted again from the next fetched descriptor.
void rend_cache_failure_purge(void)
{
    if (rend_cache_failure) {
        log_info(LD_REND, "Purging HS failure cache");
        strmap_free(rend_cache_failure, failure_free);
    }
    rend_cache_failure = strmap_new();
}

// Handles the two string maps only; the directory cache has its own clean-up, which also weighs
// when an entry was last served. An unknown type is logged and nothing is cleaned.
void rend_cache_clean(time_t now, rend_cache_type_t cache_type)
{
    strmap_t *cache = nullptr;
    switch (cache_type) {
    case REND_CACHE_TYPE_CLIENT:
        cache = rend_cache;
        break;
    case REND_CACHE_TYPE_SERVICE:
        cache = rend_cache_local_service;
        break;
    default:
        log_warn(LD_BUG, "Unknown onion-service cache type %d", (int)cache_type);
        return;
    }
    if (cache)
        clean_strmap_before(cache, now - REND_CACHE_MAX_AGE);
}

/* One pass of the directory clean-up; the bytes it freed. */
static size_t clean_dir_pass(time_t age_cutoff, time_t served_cutoff)
{
    size_t removed = 0;
    DIGESTMAP_FOREACH_MODIFY (rend_cache_v2_dir, key, rend_cache_entry_t *, e) {
        // Either reason is enough. A descriptor stamped one day ahead would take four days to
        // expire by its timestamp, but if nobody asks for it, the last-served test drops it after
        // about three.
        if (e->parsed->timestamp < age_cutoff || e->last_served < served_cutoff) {
            char key_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
            base32_encode(key_base32, sizeof(key_base32), key, DIGEST_LEN);
            log_info(LD_REND, "Removing descriptor with ID '%s' from cache",
                     safe_str_client(key_base32));
            // The size is added up before entry_free, after which e can no longer be read.
            removed += entry_allocation(e);
            MAP_DEL_CURRENT(key);
            entry_free(e);
        }
    }
    DIGESTMAP_FOREACH_END;
    return removed;
}

// Runs at least one pass, which removes what has expired, then raises the last-served cutoff step
// by step until enough bytes are gone. The least recently served entries therefore go first.
void rend_cache_clean_v2_descs_as_dir(time_t now, size_t force_remove)
{
    if (!rend_cache_v2_dir)
        return;
    const time_t age_cutoff = now - REND_CACHE_MAX_AGE;
    time_t served_cutoff = age_cutoff;
    size_t removed = 0;
    do {
        // With force_remove 0 the loop ends after this first pass. Otherwise the cutoff climbs
        // from three days ago in half-hour steps, at most 145 passes, and may stop short of the
        // target. An entry stored this very moment counts as served 3600 seconds ago, so it
        // survives the pass with cutoff now - 3600 and falls in the one with now - 1800. A pass is
        // not cut short, so more than force_remove bytes may go.
        removed += clean_dir_pass(age_cutoff, served_cutoff);
        served_cutoff += REND_CACHE_DIR_CUTOFF_STEP;
    } while (served_cutoff <= now && removed < force_remove);
}

/* ---- Look-ups ---- */

int rend_cache_lookup_entry(const char *query, int version, rend_cache_entry_t **e)
{
    *e = nullptr;
    // This check also bounds the length of query before it is printed into the fixed-size key
    // below.
    if (!rend_valid_service_id(query))
        return -22;
    if (version == 0) {
        log_warn(LD_REND, "Cache lookup of a v0 renddesc is deprecated.");
        return -2;
    }
    // Room for the leading "2", the 16 characters of the service id and the NUL: 18 bytes.
    // Versions other than 0 are all looked up under this same prefix.
    char key[REND_SERVICE_ID_LEN_BASE32 + 2];
    mox_snprintf(key, sizeof(key), "2%s", query);
    *e = rend_cache ? static_cast<rend_cache_entry_t *>(strmap_get_lc(rend_cache, key)) : nullptr;
    return *e ? 0 : -2;
}

// Uses the bare service id as key, without the "2" that the client cache puts in front.
int rend_cache_lookup_v2_desc_as_service(const char *query, rend_cache_entry_t **e)
{
    *e = nullptr;
    if (!rend_valid_service_id(query))
        return -22;
    if (rend_cache_local_service)
        *e = static_cast<rend_cache_entry_t *>(strmap_get_lc(rend_cache_local_service, query));
    return *e ? 0 : -2;
}

// A plain look-up that leaves last_served alone, so the store can inspect an entry without making
// it look requested.
rend_cache_entry_t *rend_cache_dir_entry(const char *desc_id)
{
    return rend_cache_v2_dir
               ? static_cast<rend_cache_entry_t *>(digestmap_get(rend_cache_v2_dir, desc_id))
               : nullptr;
}

int rend_cache_lookup_v2_desc_as_dir(const char *desc_id, const char **desc)
{
    *desc = nullptr;
    char digest[DIGEST_LEN];
    // The length is checked first because exactly 32 base32 characters, at 5 bits each, fill the
    // 20 bytes of digest.
    if (strlen(desc_id) != REND_DESC_ID_V2_LEN_BASE32 ||
        base32_decode(digest, sizeof(digest), desc_id, REND_DESC_ID_V2_LEN_BASE32) < 0) {
        log_fn(protocol_warn_severity(), LD_REND,
               "Rejecting v2 rendezvous descriptor request -- descriptor ID contains illegal "
               "characters: %s",
               safe_str(desc_id));
        return -1;
    }
    rend_cache_entry_t *e = rend_cache_dir_entry(digest);
    if (!e)
        return 0;
    // Being served protects the entry: the forced clean-up removes entries with the oldest
    // last_served first.
    e->last_served = approx_time();
    *desc = e->desc;
    return 1;
}

/* ---- Storing ---- */

/* Whether a timestamp lies in the window every cache accepts; otherwise *too_old says which
 * side it left by. */
static bool timestamp_acceptable(time_t timestamp, time_t now, bool *too_old)
{
    *too_old = timestamp < now - REND_CACHE_MAX_AGE;
    // Both ends of the window are included. With now = 1000000, timestamps from 740800 to 1086400
    // are accepted; 740799 is too old, and 1086401 fails with *too_old false, which the callers
    // report as too far in the future.
    return !*too_old && timestamp <= now + REND_CACHE_MAX_SKEW;
}

/* Stores one parsed directory descriptor (taking ownership) of encoded_size bytes of text.
 * 1 when it was added, 0 when refused. */
static int dir_store_one(rend_service_descriptor_t *parsed, const char *desc_id,
                         const char *text, size_t encoded_size, time_t now)
{
    char desc_id_base32[REND_DESC_ID_V2_LEN_BASE32 + 1];
    base32_encode(desc_id_base32, sizeof(desc_id_base32), desc_id, DIGEST_LEN);
    const char *shown = safe_str_client(desc_id_base32);
    bool too_old = false;
    // Each refusal from here on has to free parsed, since the caller has given it up whatever the
    // result.
    if (!timestamp_acceptable(parsed->timestamp, now, &too_old)) {
        log_info(LD_REND,
                 too_old ? "Service descriptor with desc ID %s is too old."
                         : "Service descriptor with desc ID %s is too far in the future.",
                 shown);
        rend_service_descriptor_free(parsed);
        return 0;
    }
    rend_cache_entry_t *e = rend_cache_dir_entry(desc_id);
    // Only a strictly newer cached descriptor wins. One with the same timestamp but different text
    // falls through and replaces the cached one.
    if (e && e->parsed->timestamp > parsed->timestamp) {
        log_info(LD_REND,
                 "We already have a newer service descriptor with the same desc ID %s and "
                 "version.",
                 shown);
        rend_service_descriptor_free(parsed);
        return 0;
    }
    // The lengths are compared first, and the text only up to encoded_size, because text may
    // continue with further descriptors of the same upload. A repeated upload leaves the entry and
    // its last_served as they were.
    if (e && e->len == encoded_size && !strncmp(text, e->desc, encoded_size)) {
        log_info(LD_REND, "We already have this service descriptor with desc ID %s.", shown);
        rend_service_descriptor_free(parsed);
        return 0;
    }
    if (!e) {
        e = entry_new();
        // Puts a new entry an hour behind those just served, so under memory pressure uploads that
        // nobody has asked for go earlier. A replaced entry keeps the last_served it had.
        e->last_served = approx_time() - REND_CACHE_DIR_NEW_LAST_SERVED;
        digestmap_set(rend_cache_v2_dir, desc_id, e);
    }
    entry_fill(e, parsed, text, encoded_size);
    log_info(LD_REND, "Successfully stored service descriptor with desc ID '%s' and len %d.",
             shown, (int)encoded_size);
    // The key is read through e because parsed now belongs to the entry.
    if (get_options()->HiddenServiceStatistics)
        rep_hist_stored_maybe_new_hs(e->parsed->pk);
    return 1;
}

/* What the descriptor parser gives back for one descriptor. */
struct parsed_desc_t {
    rend_service_descriptor_t *parsed = nullptr; /* owned by the caller */
    char desc_id[DIGEST_LEN] = {0};
    char *intro_content = nullptr; /* owned by the caller */
    size_t intro_size = 0;
    size_t encoded_size = 0;
    const char *next = nullptr; /* borrowed from the text */
};

// With as_hsdir nonzero the text is parsed for the directory cache; the service and client stores
// pass 0. On success the caller has to dispose of both out->parsed and out->intro_content.
static int parse_desc(const char *text, int as_hsdir, parsed_desc_t *out)
{
    return rend_parse_v2_service_descriptor(&out->parsed, out->desc_id, &out->intro_content,
                                            &out->intro_size, &out->encoded_size, &out->next,
                                            text, as_hsdir);
}

int rend_cache_store_v2_desc_as_dir(const char *desc)
{
    if (!rend_cache_v2_dir)
        rend_cache_init();
    // Read once, so that all descriptors of one upload are judged against the same moment.
    const time_t now = rend_cache_wallclock();
    int number_parsed = 0, number_stored = 0;
    const char *current = desc;
    while (current) {
        parsed_desc_t p;
        if (parse_desc(current, 1, &p) < 0) {
            // Only a failure on the very first descriptor rejects the upload. If the third of
            // three is corrupt, the first two stay stored and the result is 0. Descriptors that
            // parse but are refused by dir_store_one do not make it fail either.
            if (number_parsed == 0) {
                log_info(LD_REND, "Could not parse any descriptor.");
                return -1;
            }
            break;
        }
        ++number_parsed;
        // A directory never reads the introduction points.
        mox_free(p.intro_content);
        number_stored += dir_store_one(p.parsed, p.desc_id, current, p.encoded_size, now);
        // Goes on only if the rest begins with another descriptor's opening keyword; any other
        // trailing text ends the loop without an error.
        current = p.next && !strcmpstart(p.next, "rendezvous-service-descriptor ") ? p.next
                                                                                   : nullptr;
    }
    log_info(LD_REND, "Parsed %d and added %d descriptor%s.", number_parsed, number_stored,
             number_stored != 1 ? "s" : "");
    return 0;
}

/* Stores parsed (taking ownership) and its text in e, or in a new entry under key when e is
 * null. The entry; borrowed. */
static rend_cache_entry_t *strmap_store(strmap_t *cache, const char *key, rend_cache_entry_t *e,
                                        rend_service_descriptor_t *parsed, const char *desc,
                                        size_t encoded_size, const char *service_id)
{
    // The existing entry is reused in place, so a borrowed rend_cache_entry_t pointer to it stays
    // valid while its desc and parsed pointers change.
    if (!e) {
        e = entry_new();
        strmap_set_lc(cache, key, e);
    }
    entry_fill(e, parsed, desc, encoded_size);
    log_debug(LD_REND, "Successfully stored rend desc '%s', len %d.", safe_str_client(service_id),
              (int)encoded_size);
    return e;
}

// Unlike the other two stores, this one does not check the timestamp against the accepted window.
// It refuses only a descriptor older than the cached one, and that still returns 0; an equal
// timestamp replaces the entry.
int rend_cache_store_v2_desc_as_service(const char *desc)
{
    if (!rend_cache_local_service)
        rend_cache_init();
    parsed_desc_t p;
    if (parse_desc(desc, 0, &p) < 0) {
        log_warn(LD_REND, "Could not parse descriptor.");
        return -1;
    }
    // The service keeps its own introduction points; the cache keeps the text.
    mox_free(p.intro_content);
    rend_service_descriptor_t *parsed = p.parsed;
    const size_t encoded_size = p.encoded_size;
    char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
    if (rend_get_service_id(parsed->pk, service_id) < 0) {
        log_warn(LD_REND, "Couldn't compute service ID.");
        rend_service_descriptor_free(parsed);
        return -1;
    }
    auto *e = static_cast<rend_cache_entry_t *>(strmap_get_lc(rend_cache_local_service,
                                                              service_id));
    if (e && e->parsed->timestamp > parsed->timestamp) {
        log_info(LD_REND, "We already have a newer service descriptor for service ID %s.",
                 safe_str_client(service_id));
        rend_service_descriptor_free(parsed);
        return 0;
    }
    strmap_store(rend_cache_local_service, service_id, e, parsed, desc, encoded_size, service_id);
    return 0;
}

/* Fills parsed's introduction points from the fetched block, decrypted with the cookie when
 * the query has one. 0 or -1 (logged). */
static int client_parse_intro_points(rend_service_descriptor_t *parsed, const char *intro_content,
                                     size_t intro_size, const char *cookie, int auth_type,
                                     const char *service_id)
{
    if (!intro_content || intro_size == 0) {
        log_info(LD_REND, "Descriptor does not contain any introduction points.");
        // An empty list rather than null, because the caller goes on to walk and count
        // intro_nodes. The client store then discards the descriptor for having no usable points.
        parsed->intro_nodes = smartlist_new();
        return 0;
    }
    char *decrypted = nullptr;
    size_t decrypted_size = 0;
    // Decryption is tried only when the query has an authorization type and a cookie that is not
    // all zero bytes; in other cases the block is parsed as it was fetched.
    if (auth_type != REND_NO_AUTH && cookie && !safe_mem_is_zero(cookie, REND_DESC_COOKIE_LEN)) {
        if (rend_decrypt_introduction_points(&decrypted, &decrypted_size, cookie, intro_content,
                                             intro_size) < 0) {
            log_warn(LD_REND, "Failed to decrypt introduction points. We are probably unable to "
                              "parse the encoded introduction points.");
        } else {
            log_info(LD_REND, "Successfully decrypted introduction points.");
        }
    }
    // After a failed decryption decrypted is expected to be null, and the fetched block itself is
    // parsed; if that was really encrypted, the parser's result decides the outcome below.
    const char *plain = decrypted ? decrypted : intro_content;
    const size_t plain_size = decrypted ? decrypted_size : intro_size;
    const int n_intro_points = rend_parse_introduction_points(parsed, plain, plain_size);
    if (decrypted) {
        // The decrypted points are secret to authorized clients, so they are wiped before the
        // memory goes back to the heap.
        memwipe(decrypted, 0, decrypted_size);
        mox_free(decrypted);
    }
    // Zero points counts as failure here, since an empty block has already been accepted above.
    if (n_intro_points <= 0) {
        log_warn(LD_REND, "Failed to parse introduction points. Either the service has published "
                          "a corrupt descriptor or you have provided invalid authorization data, "
                          "or (maybe!) the server is deliberately serving broken data in an "
                          "attempt to crash you.");
        return -1;
    }
    // Ten points are accepted, eleven are refused; the whole descriptor is rejected rather than
    // cut down to the limit.
    if (n_intro_points > MAX_INTRO_POINTS) {
        log_warn(LD_REND, "Found too many introduction points on a hidden service descriptor for "
                          "%s. This is probably a (misguided) attempt to improve reliability, but "
                          "it could also be an attempt to do a guard enumeration attack. "
                          "Rejecting.",
                 safe_str_client(service_id));
        return -1;
    }
    return 0;
}

/* Moves the failure records of the points parsed still lists into a new set for the service,
 * which replaces its old one, and drops those points from parsed. */
static void client_filter_failed_points(rend_service_descriptor_t *parsed, const char *service_id)
{
    if (!rend_cache_failure)
        rend_cache_init();
    // The old set stays in the map while it is read, and its records are copied, because
    // failure_remove_service below frees it together with everything in it.
    auto *old_set = static_cast<rend_cache_failure_t *>(strmap_get_lc(rend_cache_failure,
                                                                      service_id));
    rend_cache_failure_t *new_set = failure_new();
    SMARTLIST_FOREACH_BEGIN (parsed->intro_nodes, rend_intro_point_t *, intro) {
        const char *identity = intro->extend_info->identity_digest;
        auto *found = old_set ? static_cast<rend_cache_failure_intro_t *>(
                                    digestmap_get(old_set->intro_failures, identity))
                              : nullptr;
        if (!found)
            continue;
        // The copy keeps created_ts, so being listed in another descriptor does not renew the
        // failure. If relays A and B have records and the descriptor lists A and C, A's record is
        // carried over, B's is forgotten and only C stays in parsed.
        auto *copy = static_cast<rend_cache_failure_intro_t *>(
            mox_memdup(found, sizeof(rend_cache_failure_intro_t)));
        digestmap_set(new_set->intro_failures, identity, copy);
        SMARTLIST_DEL_CURRENT(parsed->intro_nodes, intro);
        rend_intro_point_free(intro);
    }
    SMARTLIST_FOREACH_END(intro);
    failure_remove_service(service_id);
    if (digestmap_isempty(new_set->intro_failures))
        failure_free(new_set);
    else
        strmap_set_lc(rend_cache_failure, service_id, new_set);
}

/* Parses a fetched descriptor and checks it against the query: the parsed form with its
 * introduction points and the service id (17 bytes), or null (logged). */
static rend_service_descriptor_t *client_parse_checked(const char *desc, const char *want_desc_id,
                                                       const char *service_id_wanted,
                                                       const char *cookie, int auth_type,
                                                       char *service_id, size_t *encoded_size)
{
    parsed_desc_t p;
    if (parse_desc(desc, 0, &p) < 0) {
        log_warn(LD_REND, "Could not parse descriptor.");
        return nullptr;
    }
    rend_service_descriptor_t *parsed = p.parsed;
    *encoded_size = p.encoded_size;
    // Becomes 1 only if the whole chain passes: an id computed from the descriptor's own key, a
    // match with the wanted service if one is named, a match with the requested descriptor id, and
    // usable introduction points. The points come last, so nothing is decrypted for a descriptor
    // that answers a different query.
    int ok = 0;
    if (rend_get_service_id(parsed->pk, service_id) < 0) {
        log_warn(LD_REND, "Couldn't compute service ID.");
    } else if (service_id_wanted && *service_id_wanted &&
               rend_cmp_service_ids(service_id_wanted, service_id)) {
        log_warn(LD_REND,
                 "Received service descriptor for service ID %s; expected descriptor for "
                 "service ID %s.",
                 service_id, safe_str(service_id_wanted));
    } else if (!mox_memeq(p.desc_id, want_desc_id, DIGEST_LEN)) {
        log_warn(LD_REND, "Received service descriptor for %s with incorrect descriptor ID.",
                 service_id);
    } else {
        ok = client_parse_intro_points(parsed, p.intro_content, p.intro_size, cookie, auth_type,
                                       service_id) == 0;
    }
    // The raw introduction block is no longer needed on any branch; the points now live in parsed.
    mox_free(p.intro_content);
    if (!ok)
        rend_service_descriptor_free(parsed);
    return parsed;
}

int rend_cache_store_v2_desc_as_client_query(const char *desc, const char *desc_id_base32,
                                             const char *service_id_wanted,
                                             const char *descriptor_cookie, int auth_type,
                                             rend_cache_entry_t **entry)
{
    *entry = nullptr;
    if (!rend_cache)
        rend_cache_init();
    const time_t now = rend_cache_wallclock();
    char want_desc_id[DIGEST_LEN];
    if (strlen(desc_id_base32) != REND_DESC_ID_V2_LEN_BASE32 ||
        base32_decode(want_desc_id, sizeof(want_desc_id), desc_id_base32,
                      REND_DESC_ID_V2_LEN_BASE32) < 0) {
        log_warn(LD_BUG, "Couldn't decode base32 %s for descriptor id.", escaped(desc_id_base32));
        return -1;
    }
    char service_id[REND_SERVICE_ID_LEN_BASE32 + 1];
    size_t encoded_size = 0;
    rend_service_descriptor_t *parsed =
        client_parse_checked(desc, want_desc_id, service_id_wanted, descriptor_cookie, auth_type,
                             service_id, &encoded_size);
    if (!parsed)
        return -1;
    bool too_old = false;
    if (!timestamp_acceptable(parsed->timestamp, now, &too_old)) {
        log_warn(LD_REND,
                 too_old ? "Service descriptor with service ID %s is too old."
                         : "Service descriptor with service ID %s is too far in the future.",
                 safe_str_client(service_id));
        rend_service_descriptor_free(parsed);
        return -1;
    }
    char key[REND_SERVICE_ID_LEN_BASE32 + 2];
    // The key uses the id computed from the descriptor's public key, which is known even when the
    // query named only a descriptor id.
    mox_snprintf(key, sizeof(key), "2%s", service_id);
    auto *e = static_cast<rend_cache_entry_t *>(strmap_get_lc(rend_cache, key));
    // Identical text returns the cached entry before any filtering, so failures noted since it was
    // stored do not alter its list of points.
    if (e && e->len == encoded_size && !strncmp(desc, e->desc, encoded_size)) {
        log_info(LD_REND, "We already have this service descriptor %s.",
                 safe_str_client(service_id));
        rend_service_descriptor_free(parsed);
        *entry = e;
        return 0;
    }
    // An older descriptor still counts as success: the caller gets the newer cached entry instead.
    if (e && e->parsed->timestamp > parsed->timestamp) {
        log_info(LD_REND,
                 "We already have a new enough service descriptor for service ID %s with the "
                 "same desc ID and version.",
                 safe_str_client(service_id));
        rend_service_descriptor_free(parsed);
        *entry = e;
        return 0;
    }
    // Runs only once the new text is going to replace or create an entry, because it rewrites the
    // service's failure set. It does not touch the client map, so e remains valid for the store
    // below.
    client_filter_failed_points(parsed, service_id);
    // An entry cached earlier stays in place in this case, although the caller gets -1 and a null
    // entry.
    if (smartlist_len(parsed->intro_nodes) == 0) {
        log_info(LD_REND,
                 "Service descriptor with service ID %s, every intro points are unusable. "
                 "Discarding it.",
                 safe_str_client(service_id));
        rend_service_descriptor_free(parsed);
        return -1;
    }
    *entry = strmap_store(rend_cache, key, e, parsed, desc, encoded_size, service_id);
    return 0;
}

// Takes the query apart and leaves the checks and the storing to
// rend_cache_store_v2_desc_as_client_query. The cookie is borrowed from the query for the length
// of the call; without authorization it is null, so the introduction points are parsed
// unencrypted.
int rend_cache_store_v2_desc_as_client(const char *desc, const char *desc_id_base32,
                                       const rend_data_t *rend_query, rend_cache_entry_t **entry)
{
    const char *cookie = nullptr;
    int auth_type = 0;
    query_authorization(rend_query, &cookie, &auth_type);
    return rend_cache_store_v2_desc_as_client_query(
        desc, desc_id_base32, rend_query ? rend_query->onion_address : nullptr, cookie, auth_type,
        entry);
}
