/*
 * Keeps one process-wide table of microdescriptors keyed by digest, backed by a mapped cache file
 * and a journal. Downloads and both files take the same path: parse, filter against what was
 * requested, merge duplicates, insert, and for downloads append to the journal. Cleaning removes
 * old records and counts their bytes as dead; that count and the journal length decide when a
 * rebuild folds memory back into the cache file. A record's saved_location helps decide who frees
 * its body, so it must agree with where the body lies. Consensus listings refresh record ages and
 * yield the digests to fetch.
 */
#include "or/nodelist/microdesc.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/binascii.h"
#include "common/compat.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_rsa.h"
#include "common/di_ops.h"
#include "common/files.h"
#include "common/log.h"
#include "common/maps.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/config/roles.h"
#include "or/directory/dir_purpose_st.h"
#include "or/directory/download_status_st.h"
#include "or/nodelist/download_status.h"
#include "or/nodelist/desc_download.h"
#include "or/nodelist/dir_cache_roles.h"
#include "or/nodelist/dirinfo.h"
#include "or/nodelist/download_status.h"
#include "or/nodelist/microdesc_parse.h"
#include "or/nodelist/microdesc_st.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/networkstatus_st.h"
#include "or/nodelist/nodelist.h"
#include "or/nodelist/nodelist_hooks.h"
#include "or/nodelist/parsecommon.h"
#include "or/nodelist/policies.h"
#include "or/nodelist/routerinfo_st.h"
#include "or/nodelist/routerstatus_st.h"
#include "or/nodelist/store_io.h"

// Hash and equality read the digest and nothing else, so a record's digest must not change while
// it is in the map.
static unsigned microdesc_hash(const microdesc_t *md)
{
    return (unsigned)siphash24g(md->digest, DIGEST256_LEN);
}

static int microdesc_eq(const microdesc_t *a, const microdesc_t *b)
{
    return mox_memeq(a->digest, b->digest, DIGEST256_LEN);
}

using microdesc_map_t = ht_table<microdesc_t, &microdesc_t::node, microdesc_hash, microdesc_eq>;

/* A microdescriptor not listed by any consensus for this long is dropped. */
constexpr time_t TOLERATE_MICRODESC_AGE = 7 * 24 * 60 * 60;
/* A journal shorter than this is never worth a rebuild. */
constexpr size_t MICRODESC_JOURNAL_REBUILD_MIN = 16384;

// Bodies of SAVED_IN_CACHE records can point into cache_content, so those records must be freed or
// given new body pointers before the mapping is released.
struct microdesc_cache_t {
    microdesc_map_t map;
    char *cache_fname;         /* owned: "cached-microdescs" */
    char *journal_fname;       /* owned: "cached-microdescs.new" */
    mox_mmap_t *cache_content; /* owned mapping of the cache file, or null */
    size_t journal_len;        /* bytes in the journal */
    // Grows by body length only, without annotation lines, when cleaning drops a record or a file
    // turns out to hold a duplicate. A rebuild or a clear sets it back to 0.
    size_t bytes_dropped;      /* bytes in the files of records no longer held */
    // Cleaning leaves this and n_seen alone, so the average size still covers records that were
    // dropped since.
    uint64_t total_len_seen;   /* body bytes of everything ever added */
    unsigned n_seen;           /* records ever added */
    int is_loaded;
    /* A write failed: some records are only in memory, and the next rebuild runs whatever the
     * sizes say. */
    int rebuild_pending;
};

static microdesc_cache_t *the_microdesc_cache = nullptr;

microdesc_cache_t *get_microdesc_cache_noload(void)
{
    if (!the_microdesc_cache) {
        // Zeroed memory runs no constructor, so the map needs its own init before use; null and 0
        // are the right start for the remaining counters, flags and mapping.
        auto *cache = static_cast<microdesc_cache_t *>(mox_malloc_zero(sizeof(microdesc_cache_t)));
        cache->map.init();
        cache->cache_fname = options_get_datadir_fname(get_options(), "cached-microdescs");
        cache->journal_fname = options_get_datadir_fname(get_options(), "cached-microdescs.new");
        the_microdesc_cache = cache;
    }
    return the_microdesc_cache;
}

microdesc_cache_t *get_microdesc_cache(void)
{
    microdesc_cache_t *cache = get_microdesc_cache_noload();
    // The flag is tested rather than the pointer, because get_microdesc_cache_noload may have
    // created the record earlier without reading the files.
    if (!cache->is_loaded)
        microdesc_cache_reload(cache);
    return cache;
}

microdesc_t *microdesc_cache_lookup_by_digest256(microdesc_cache_t *cache, const char *d)
{
    if (!cache)
        cache = get_microdesc_cache();
    // Only the digest is filled in. That is enough because the map's hash and equality functions
    // read no other field.
    microdesc_t search;
    memcpy(search.digest, d, DIGEST256_LEN);
    return cache->map.find(&search);
}

/* ---- Adding ---- */

/* What became of a requested digest in one answer. */
enum : uintptr_t { MD_REQUESTED = 1, MD_RECEIVED = 2, MD_INVALID = 3 };

/* Keeps of the parsed descriptors and the unparseable digests only what was requested, and
 * takes out of requested_digests256 every digest the answer delivered (parsed or not). A
 * digest requested once and delivered twice was requested both times. */
static void microdescs_keep_requested(smartlist_t *descriptors, smartlist_t *invalid_digests,
                                      smartlist_t *requested_digests256)
{
    // The states are stored as pointer values and start at 1, so a null lookup can only mean that
    // the digest was not requested.
    digest256map_t *req = digest256map_new();
    auto key = [](const char *d) { return reinterpret_cast<const uint8_t *>(d); };
    for (const char *d : smartlist_items<const char>(requested_digests256))
        digest256map_set(req, key(d), (void *)MD_REQUESTED);
    /* What does not parse matters only when it was asked for. */
    for (int i = 0; i < smartlist_len(invalid_digests); ++i) {
        char *d = smartlist_get_as<char>(invalid_digests, i);
        if (digest256map_get(req, key(d))) {
            digest256map_set(req, key(d), (void *)MD_INVALID);
        } else {
            mox_free(d);
            // Removing index 2 of 5 moves the old element 3 into slot 2; i-- followed by the
            // loop's ++i makes sure it is visited.
            smartlist_del_keeporder(invalid_digests, i--);
        }
    }
    const int severity = protocol_warn_severity();
    for (int i = 0; i < smartlist_len(descriptors); ++i) {
        microdesc_t *md = smartlist_get_as<microdesc_t>(descriptors, i);
        if (digest256map_get(req, key(md->digest))) {
            // The entry is overwritten, not removed, so a second copy of the same digest passes
            // this test too. microdescs_add_list_to_cache then merges the two.
            digest256map_set(req, key(md->digest), (void *)MD_RECEIVED);
        } else {
            log_fn(severity, LD_DIR, "Received non-requested microdesc");
            microdesc_free(md);
            smartlist_del_keeporder(descriptors, i--);
        }
    }
    for (int i = 0; i < smartlist_len(requested_digests256); ++i) {
        char *d = smartlist_get_as<char>(requested_digests256, i);
        // Digests still at MD_REQUESTED stay in the list, which is how the caller learns what the
        // answer lacked.
        const auto state = (uintptr_t)digest256map_get(req, key(d));
        if (state == MD_RECEIVED || state == MD_INVALID) {
            mox_free(d);
            smartlist_del_keeporder(requested_digests256, i--);
        }
    }
    // The values are small integers and not allocations, so no free function is passed.
    digest256map_free(req, nullptr);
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
    // This has to run before the invalid digests are marked below: it strips those nobody asked
    // for, so that unrequested text cannot change the download status of a consensus entry.
    if (requested_digests256)
        microdescs_keep_requested(descriptors, invalid_digests, requested_digests256);
    if (smartlist_len(invalid_digests)) {
        networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
        if (ns) {
            // Collecting the digests in a map lets a single pass over the consensus find the
            // affected entries, instead of one pass per digest.
            digest256map_t *bad = digest256map_new();
            for (const char *d : smartlist_items<const char>(invalid_digests))
                digest256map_set(bad, reinterpret_cast<const uint8_t *>(d), (void *)1);
            for (routerstatus_t *rs : smartlist_items<routerstatus_t>(ns->routerstatus_list)) {
                if (digest256map_get(bad, reinterpret_cast<const uint8_t *>(rs->descriptor_digest))) {
                    // The digest fixes the bytes, so another fetch would bring the same
                    // unparseable text. Both counters get the value that rules out further tries.
                    rs->dl_status.n_download_failures = IMPOSSIBLE_TO_DOWNLOAD;
                    rs->dl_status.n_download_attempts = IMPOSSIBLE_TO_DOWNLOAD;
                }
            }
            digest256map_free(bad, nullptr);
        }
    }
    SMARTLIST_FOREACH(invalid_digests, char *, d, mox_free(d));
    smartlist_free(invalid_digests);
    smartlist_t *added = microdescs_add_list_to_cache(cache, descriptors, where, no_save);
    // By now each record is either in the cache or freed as a duplicate, so only the list itself
    // is released.
    smartlist_free(descriptors);
    return added;
}

/* The "@last-listed" line a record is written with ("" when it was never listed). */
static std::string last_listed_annotation(const microdesc_t *md)
{
    if (!md->last_listed)
        return std::string();
    char buf[ISO_TIME_LEN + 1];
    format_iso_time(buf, md->last_listed);
    return std::string("@last-listed ") + buf + "\n";
}

smartlist_t *microdescs_add_list_to_cache(microdesc_cache_t *cache, smartlist_t *descriptors,
                                          saved_location_t where, int no_save)
{
    if (!cache)
        cache = get_microdesc_cache();
    // Only fresh downloads are journaled: records read from either file are on disk already, and
    // no_save records must stay out of the files.
    const bool to_journal = where == SAVED_NOWHERE && !no_save;
    smartlist_t *added = smartlist_new();
    /* The journal gets the new records in one append: all of them, or none. */
    std::string journal_text;
    // Runs parallel to added, with SIZE_MAX holding the place of a record without a body. Two
    // records with 33-byte annotations, the first with a 400-byte body, get offsets 33 and 466.
    std::vector<size_t> body_offsets;
    for (microdesc_t *md : smartlist_items<microdesc_t>(descriptors)) {
        // Also catches a duplicate within the same batch, since earlier records are already
        // inserted. The held record wins because nodes may point to it; it takes over only a later
        // listing time.
        if (microdesc_t *md2 = cache->map.find(md)) {
            if (md2->last_listed < md->last_listed)
                md2->last_listed = md->last_listed;
            /* A copy read back from the files takes room there for nothing. */
            if (where != SAVED_NOWHERE)
                cache->bytes_dropped += md->bodylen;
            microdesc_free(md);
            continue;
        }
        md->saved_location = where;
        md->no_save = no_save;
        cache->map.insert(md);
        // This flag must follow each insertion and removal: microdesc_free_ relies on it to notice
        // a record that is freed while the map still points to it.
        md->held_in_map = 1;
        smartlist_add(added, md);
        ++cache->n_seen;
        cache->total_len_seen += md->bodylen;
        if (to_journal && md->body) {
            journal_text += last_listed_annotation(md);
            body_offsets.push_back(journal_text.size());
            journal_text.append(md->body, md->bodylen);
        } else if (to_journal) {
            body_offsets.push_back(SIZE_MAX);
        }
    }

    if (to_journal && !journal_text.empty()) {
        if (store_io_append_journal(cache->journal_fname, journal_text.data(), journal_text.size(),
                                    cache->journal_len) == 0) {
            for (int i = 0; i < smartlist_len(added); ++i) {
                microdesc_t *md = smartlist_get_as<microdesc_t>(added, i);
                if (body_offsets[(size_t)i] == SIZE_MAX)
                    continue;
                md->saved_location = SAVED_IN_JOURNAL;
                // The offset is the journal length before the append plus the body's place in the
                // new text: 1000 and 33 give 1033. That is why journal_len grows only after this
                // loop.
                md->off = (off_t)(cache->journal_len + body_offsets[(size_t)i]);
            }
            cache->journal_len += journal_text.size();
        } else {
            /* The records stay in memory; the next rebuild writes them. */
            log_warn(LD_DIR, "Error appending to microdescriptor file: %s", strerror(errno));
            cache->rebuild_pending = 1;
        }
    }

    const networkstatus_t *ns = networkstatus_get_latest_consensus();
    // New records are handed to the node list only while the current consensus is of the
    // microdescriptor flavor.
    if (ns && ns->flavor == FLAV_MICRODESC) {
        for (microdesc_t *md : smartlist_items<microdesc_t>(added))
            (void)nodelist_add_microdesc(md);
    }
    // A batch of nothing but duplicates adds no record, so it does not report a change in
    // directory information.
    if (smartlist_len(added))
        router_dir_info_changed();
    return added;
}

/* ---- Cleaning, clearing and rebuilding ---- */

/* The hours from t to now, rounded down. */
static int hours_since(time_t t, time_t now)
{
    return (int)((now - t) / 3600);
}

/* Warns that an old record is still held by nodes, with what the nodes say. */
static void warn_old_but_held(const microdesc_cache_t *cache, const microdesc_t *md,
                              time_t cutoff, time_t now)
{
    const networkstatus_t *ns = networkstatus_get_latest_consensus();
    // The nodes are searched afresh instead of trusting held_by_nodes, so the log can show the two
    // counts side by side when they disagree.
    smartlist_t *nodes = nodelist_find_nodes_with_microdesc(md);
    log_warn(LD_BUG,
             "Microdescriptor seemed very old (last listed %d hours ago vs %d hour cutoff), but "
             "is still marked as being held by %d node(s). I found %d node(s) holding it. Current "
             "networkstatus is %ld hours old. Hashtable badness is %d.",
             hours_since(md->last_listed, now), hours_since(cutoff, now), (int)md->held_by_nodes,
             smartlist_len(nodes), ns ? (long)hours_since(ns->valid_after, now) : 0L,
             cache->map.rep_is_bad());
    for (int i = 0; i < smartlist_len(nodes); ++i) {
        const node_t *node = smartlist_get_as<const node_t>(nodes, i);
        char id[HEX_DIGEST_LEN + 1];
        base16_encode(id, sizeof(id), node->identity, DIGEST_LEN);
        const char *rs_match = "No RS";
        // Tells whether the node's consensus entry still names this document or has moved on to
        // another digest while the node kept the old record.
        if (node->rs)
            rs_match = fast_memeq(node->rs->descriptor_digest, md->digest, DIGEST256_LEN)
                           ? "Microdesc digest in RS matches"
                           : "Microdesc digest in RS does not match";
        const char *in_ns = "";
        if (ns)
            in_ns = networkstatus_vote_find_entry(const_cast<networkstatus_t *>(ns), node->identity)
                        ? " RS okay in networkstatus."
                        : " RS not present in networkstatus.";
        log_warn(LD_BUG, "  [%d]: ID=%s. md=%p, rs=%p, ri=%p. %s.%s", i, id, (const void *)node->md,
                 (const void *)node->rs, (const void *)node->ri, rs_match, in_ns);
    }
    smartlist_free(nodes);
}

void microdesc_cache_clean(microdesc_cache_t *cache, time_t cutoff, int force)
{
    if (!cache)
        cache = get_microdesc_cache();
    const time_t now = approx_time();
    /* Without a live consensus the listing times say nothing. */
    if (!force && !networkstatus_get_reasonably_live_consensus(now, FLAV_MICRODESC))
        return;
    if (cutoff <= 0)
        cutoff = now - TOLERATE_MICRODESC_AGE;
    int dropped = 0, kept = 0;
    size_t bytes_dropped = 0;
    for (microdesc_t **mdp = cache->map.start(); mdp;) {
        microdesc_t *md = *mdp;
        // The comparison is strict, so a record last listed exactly at cutoff stays. A record
        // never listed has 0 here and goes at the first clean unless a node holds it.
        if (md->last_listed < cutoff) {
            if (!md->held_by_nodes) {
                // next_rmv unlinks the record and yields the following slot, which is why the loop
                // header has no step. Freeing before unlinking would leave the map pointing at
                // released memory.
                mdp = cache->map.next_rmv(mdp);
                md->held_in_map = 0;
                bytes_dropped += md->bodylen;
                microdesc_free(md);
                ++dropped;
                continue;
            }
            warn_old_but_held(cache, md, cutoff, now);
            // Restamping the record gives it a fresh term, so the same warning is not logged again
            // on every clean.
            md->last_listed = now;
        }
        ++kept;
        mdp = cache->map.next(mdp);
    }
    if (dropped) {
        log_info(LD_DIR, "Removed %d/%d microdescriptors as old.", dropped, dropped + kept);
        cache->bytes_dropped += bytes_dropped;
    }
}

void microdesc_cache_clear(microdesc_cache_t *cache)
{
    for (microdesc_t **mdp = cache->map.start(); mdp;) {
        microdesc_t *md = *mdp;
        // The iterator moves past the record before it is freed, and held_in_map is cleared so
        // that microdesc_free_ does not search the map for it.
        mdp = cache->map.next_rmv(mdp);
        md->held_in_map = 0;
        microdesc_free(md);
    }
    cache->map.clear();
    if (cache->cache_content) {
        if (mox_munmap_file(cache->cache_content) < 0)
            log_warn(LD_FS, "mox_munmap_file() failed clearing microdesc cache; we are probably "
                            "about to leak memory.");
        // Dropped even when unmapping failed, so that nothing goes on using the old mapping.
        cache->cache_content = nullptr;
    }
    // journal_len and rebuild_pending are not touched here; microdesc_cache_reload resets them
    // itself after calling this.
    cache->bytes_dropped = 0;
    cache->total_len_seen = 0;
    cache->n_seen = 0;
}

/* Whether the size rule says the cache file is worth rewriting. */
static bool microdesc_cache_wants_rebuild(const microdesc_cache_t *cache)
{
    const size_t prev = cache->cache_content ? cache->cache_content->size : 0;
    if (cache->journal_len < MICRODESC_JOURNAL_REBUILD_MIN)
        return false;
    // With a 60000-byte cache file and a 20000-byte journal, this takes more than 26666 dropped
    // bytes or a journal above 30000 bytes. Without a cache file prev is 0, so a journal that has
    // reached the minimum is enough.
    return cache->bytes_dropped > (prev + cache->journal_len) / 3 ||
           cache->journal_len > prev / 2;
}

/* One record of a rebuild: where its body lands in the new file. */
struct rebuilt_record_t {
    microdesc_t *md;
    size_t off;
};

int microdesc_cache_rebuild(microdesc_cache_t *cache, int force)
{
    if (!cache) {
        // Reads the pointer directly, since get_microdesc_cache would create and load a cache just
        // to rebuild it.
        cache = the_microdesc_cache;
        if (!cache)
            return 0;
    }
    // Cleaning first brings bytes_dropped up to date for the size rule and keeps expired records
    // out of the new file. Without a live consensus it does nothing, and the rebuild can still go
    // ahead.
    microdesc_cache_clean(cache, 0, 0);
    if (!force && !cache->rebuild_pending && !microdesc_cache_wants_rebuild(cache))
        return 0;

    log_info(LD_DIR, "Rebuilding the microdescriptor cache...");
    const size_t orig_size = (cache->cache_content ? cache->cache_content->size : 0) +
                             cache->journal_len;
    std::vector<std::string> annotations;
    std::vector<rebuilt_record_t> records;
    // The chunks below keep pointers into these strings. If the vector grew, its strings would
    // move, and the text of a short one stored inside the string object would change address. At
    // most one string is added per record, so the map's size is enough.
    annotations.reserve(cache->map.size());
    records.reserve(cache->map.size());
    smartlist_t *chunks = smartlist_new();
    size_t pos = 0;
    for (microdesc_t **mdp = cache->map.start(); mdp; mdp = cache->map.next(mdp)) {
        microdesc_t *md = *mdp;
        // Skipped records get no entry in records, so their body and saved_location stay as they
        // are.
        if (md->no_save || !md->body)
            continue;
        annotations.push_back(last_listed_annotation(md));
        const std::string &a = annotations.back();
        auto *ca = static_cast<sized_chunk_t *>(mox_malloc(sizeof(sized_chunk_t)));
        ca->bytes = a.data();
        ca->len = a.size();
        smartlist_add(chunks, ca);
        auto *cb = static_cast<sized_chunk_t *>(mox_malloc(sizeof(sized_chunk_t)));
        cb->bytes = md->body;
        cb->len = md->bodylen;
        smartlist_add(chunks, cb);
        // The offset points past the annotation to the body. With pos at 900, a 33-byte annotation
        // and a 400-byte body, it is 933 and pos becomes 1333.
        records.push_back({md, pos + a.size()});
        pos += a.size() + md->bodylen;
    }

    /* Until the new file is written, in place and mapped, the old mapping and the bodies in
     * memory stay as they are: a failure anywhere loses nothing, and the next rebuild tries
     * again. */
    mox_mmap_t *new_map = nullptr;
    // Starts as failure, so each early jump to done leaves rebuild_pending set without further
    // work.
    int result = -1;
    const int r = store_io_rewrite(cache->cache_fname, chunks, &new_map);
    if (r != STORE_REWRITE_OK) {
        log_warn(LD_DIR, "Error rebuilding microdescriptor cache: %s", strerror(errno));
        goto done;
    }
    // A null mapping is accepted when nothing was written, because then there is no body to point
    // into it.
    if (!new_map && pos > 0) {
        log_err(LD_DIR, "Couldn't map file that we just wrote to %s!", cache->cache_fname);
        goto done;
    }
    // Every offset is checked before the first record is changed. A mismatch can therefore be
    // undone by releasing the new mapping alone.
    for (const rebuilt_record_t &rec : records) {
        const char *body = new_map->data + rec.off;
        if (new_map->size - rec.off < rec.md->bodylen || rec.md->bodylen < 9 ||
            memcmp(body, "onion-key", 9)) {
            char *esc = esc_for_log_len(body, new_map->size - rec.off < 128 ? new_map->size - rec.off
                                                                            : 128);
            log_err(LD_DIR,
                    "After rebuilding microdesc cache, offsets seem wrong.  At offset %d, I "
                    "expected to find a microdescriptor starting  with \"onion-key\".  Instead I "
                    "got %s.",
                    (int)rec.off, esc);
            mox_free(esc);
            (void)mox_munmap_file(new_map);
            new_map = nullptr;
            goto done;
        }
    }

    for (const rebuilt_record_t &rec : records) {
        microdesc_t *md = rec.md;
        /* A body in the record itself stays there: the same bytes, and freeing them is no
         * option. */
        if (!md->body_inline) {
            // A body outside the cache file is the record's own memory and is freed before the
            // pointer is replaced. One in the old mapping goes with the unmapping below. The test
            // needs the old saved_location, so that field is updated afterwards.
            if (md->saved_location != SAVED_IN_CACHE)
                mox_free(md->body);
            md->body = const_cast<char *>(new_map ? new_map->data + rec.off : nullptr);
        }
        md->off = (off_t)rec.off;
        md->saved_location = SAVED_IN_CACHE;
    }
    // The old mapping can go only now that the loop above has moved the bodies that lay in it.
    if (cache->cache_content && mox_munmap_file(cache->cache_content) < 0)
        log_warn(LD_FS, "Failed to unmap old microdescriptor cache while rebuilding");
    cache->cache_content = new_map;

    // The journal is emptied only after the new file is written and checked; until then it may
    // hold the only copy on disk of recent downloads.
    if (write_str_to_file(cache->journal_fname, "", 1) < 0)
        log_info(LD_FS, "Couldn't empty %s; its microdescriptors are in the cache file too.",
                 cache->journal_fname);
    log_info(LD_DIR, "Done rebuilding microdesc cache. Saved %d bytes; %d still used.",
             (int)(orig_size - pos), (int)pos);
    cache->journal_len = 0;
    cache->bytes_dropped = 0;
    result = 0;

done:
    if (result < 0)
        cache->rebuild_pending = 1;
    else
        cache->rebuild_pending = 0;
    // Frees the chunk descriptors but not the bytes they name, which belong to the annotations and
    // to the records or their mapping.
    SMARTLIST_FOREACH(chunks, sized_chunk_t *, c, mox_free(c));
    smartlist_free(chunks);
    return result;
}

void microdesc_cache_reload(microdesc_cache_t *cache)
{
    microdesc_cache_clear(cache);
    // Set before the files are read, so that a get_microdesc_cache call during the load returns
    // this cache instead of starting another reload.
    cache->is_loaded = 1;
    cache->journal_len = 0;
    cache->rebuild_pending = 0;
    int total = 0;
    // The cache file is read before the journal. A record present in both keeps its mapped body,
    // and the journal's copy is freed and counted in bytes_dropped.
    if (mox_mmap_t *mm = store_io_get()->map(cache->cache_fname)) {
        cache->cache_content = mm;
        smartlist_t *added = microdescs_add_to_cache(cache, mm->data, mm->data + mm->size,
                                                     SAVED_IN_CACHE, 0, -1, nullptr);
        total += smartlist_len(added);
        smartlist_free(added);
    }
    struct stat st;
    if (char *journal = read_file_to_str(cache->journal_fname, RFTS_BIN | RFTS_IGNORE_MISSING, &st)) {
        // The size on disk becomes the base from which the offsets of later appends are counted.
        cache->journal_len = (size_t)st.st_size;
        smartlist_t *added = microdescs_add_to_cache(cache, journal, journal + st.st_size,
                                                     SAVED_IN_JOURNAL, 0, -1, nullptr);
        total += smartlist_len(added);
        smartlist_free(added);
        // Releasing the text here means that journal records must not point into it, unlike cache
        // file records, whose bodies may lie in the mapping.
        mox_free(journal);
    }
    log_info(LD_DIR, "Reloaded microdescriptor cache. Found %d descriptors.", total);
    (void)microdesc_cache_rebuild(cache, 0);
}

/* ---- Listing, sizes and downloads ---- */

void update_microdescs_from_networkstatus(time_t now)
{
    microdesc_cache_t *cache = get_microdesc_cache();
    const networkstatus_t *ns = networkstatus_get_reasonably_live_consensus(now, FLAV_MICRODESC);
    if (!ns)
        return;
    for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(ns->routerstatus_list)) {
        microdesc_t *md = microdesc_cache_lookup_by_digest256(cache, rs->descriptor_digest);
        // The listing time only moves forward, so applying an older consensus cannot make a record
        // expire sooner.
        if (md && ns->valid_after > md->last_listed)
            md->last_listed = ns->valid_after;
    }
}

size_t microdesc_average_size(microdesc_cache_t *cache)
{
    if (!cache)
        cache = get_microdesc_cache();
    // Also keeps the division below from dividing by zero. Three records with 1500 body bytes in
    // total would give 500.
    if (!cache->n_seen)
        return 512;
    return (size_t)(cache->total_len_seen / cache->n_seen);
}

smartlist_t *microdesc_list_missing_digest256(networkstatus_t *ns, microdesc_cache_t *cache,
                                              int downloadable_only, digest256map_t *skip)
{
    mox_assert(ns->flavor == FLAV_MICRODESC);
    const time_t now = approx_time();
    const int max_tries = get_options()->TestingMicrodescMaxDownloadTries;
    smartlist_t *result = smartlist_new();
    for (routerstatus_t *rs : smartlist_items<routerstatus_t>(ns->routerstatus_list)) {
        if (microdesc_cache_lookup_by_digest256(cache, rs->descriptor_digest))
            continue;
        if (downloadable_only && !download_status_is_ready(&rs->dl_status, now, max_tries))
            continue;
        if (skip && digest256map_get(skip, reinterpret_cast<const uint8_t *>(rs->descriptor_digest)))
            continue;
        if (mox_digest256_is_zero(rs->descriptor_digest))
            continue;
        smartlist_add(result, rs->descriptor_digest);
    }
    return result;
}

void update_microdesc_downloads(time_t now)
{
    const or_options_t *options = get_options();
    if (should_delay_dir_fetches(options, nullptr))
        return;
    if (directory_too_idle_to_fetch_descriptors(options, now))
        return;
    networkstatus_t *consensus = networkstatus_get_reasonably_live_consensus(now, FLAV_MICRODESC);
    if (!consensus)
        return;
    if (!we_fetch_microdescriptors(options))
        return;
    // Digests already being fetched are passed as the skip set, so that they are not requested a
    // second time. The 1 in the next call further limits the list to entries whose download status
    // is ready.
    digest256map_t *pending = digest256map_new();
    list_pending_microdesc_downloads(pending);
    smartlist_t *missing = microdesc_list_missing_digest256(consensus, get_microdesc_cache(), 1,
                                                            pending);
    digest256map_free(pending, nullptr);
    launch_descriptor_downloads(DIR_PURPOSE_FETCH_MICRODESC, missing, nullptr, now);
    // Only the list is freed, because its digests are part of the consensus entries.
    smartlist_free(missing);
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
    // Tests the bare pointer, so that a consistency check does not itself create or load the
    // cache.
    if (the_microdesc_cache)
        the_microdesc_cache->map.foreach_fn(check_one_count, nullptr);
}

int we_use_microdescriptors_for_circuits(const or_options_t *options)
{
    // An explicit 0 or 1 wins; with any other value the answer follows from bridges, role and
    // FetchUselessDescriptors.
    if (options->UseMicrodescriptors == 0 || options->UseMicrodescriptors == 1)
        return options->UseMicrodescriptors;
    // If no configured bridge supports microdescriptors, the answer is 0 whatever the role, and
    // usable_consensus_flavor then returns FLAV_NS.
    if (options->UseBridges && !nodelist_any_bridge_supports_microdescriptors())
        return 0;
    return !server_mode(options) && !options->FetchUselessDescriptors;
}

int we_fetch_microdescriptors(const or_options_t *options)
{
    // Directory caches and processes with FetchUselessDescriptors fetch both kinds of descriptor.
    // For the others this function and we_fetch_router_descriptors give opposite answers, so
    // exactly one kind is fetched.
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
    // Clearing comes first, while the map and the mapping can still be reached. The pointer is
    // reset at the end so that a later get_microdesc_cache starts with a new record.
    microdesc_cache_clear(the_microdesc_cache);
    mox_free(the_microdesc_cache->cache_fname);
    mox_free(the_microdesc_cache->journal_fname);
    mox_free(the_microdesc_cache);
    the_microdesc_cache = nullptr;
}

void microdesc_free_(microdesc_t *md, const char *fname, int line)
{
    if (!md)
        return;
    if (md->held_in_map) {
        // Compares the pointer and not just the digest: the map may hold a different record with
        // the same digest, and removing by key would then take out that one.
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
    // Nodes that still point here lose their pointer before the memory goes. The number found can
    // differ from held_by_nodes, and the two warnings tell these cases apart.
    if (md->held_by_nodes) {
        const int ht_badness = the_microdesc_cache ? the_microdesc_cache->map.rep_is_bad() : 0;
        smartlist_t *nodes = nodelist_find_nodes_with_microdesc(md);
        const int found = smartlist_len(nodes);
        for (node_t *node : smartlist_items<node_t>(nodes))
            node->md = nullptr;
        nodelist_note_changed();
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
    // Three cases: a body in the mapped file belongs to the cache, an inline body is part of the
    // record itself, and only a separately allocated one is freed here. The inline flags of family
    // and exit_policy are honored in the same way.
    if (md->body && md->saved_location != SAVED_IN_CACHE && !md->body_inline)
        mox_free(md->body);
    if (md->family && !md->family_inline) {
        SMARTLIST_FOREACH(md->family, char *, s, mox_free(s));
        smartlist_free(md->family);
    }
    if (!md->exit_policy_inline)
        short_policy_free(md->exit_policy);
    short_policy_free(md->ipv6_exit_policy);
    // Overwrites the record first, so a stale pointer finds 0xdd bytes and not a plausible record.
    memwipe(md, 0xdd, sizeof(*md));
    mox_free(md);
}

crypto_pk_t *microdesc_get_onion_pkey(microdesc_t *md)
{
    // A key made earlier is returned at once, so decoding happens at most once per record after it
    // succeeds. With nothing deferred or no body, onion_pkey is returned as it is, null included.
    if (md->onion_pkey || !md->onion_key_deferred || !md->body)
        return md->onion_pkey;
    /* The parser checked these bytes: they decode to a canonical key. */
    char der[MICRODESC_ONION_KEY_TEXT_LEN];
    const int len = base64_decode_pem_body(der, sizeof(der), md->body + MICRODESC_ONION_KEY_TEXT_OFF,
                                           MICRODESC_ONION_KEY_TEXT_LEN);
    if (len > 0)
        md->onion_pkey = crypto_pk_asn1_decode_canonical(der, (size_t)len);
    if (MOX_BUG(!md->onion_pkey))
        return nullptr;
    // Cleared only after the key exists; a failed decode leaves the record marked as deferred.
    md->onion_key_deferred = 0;
    return md->onion_pkey;
}
